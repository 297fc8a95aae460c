// Network faults of a TCP peer, at the public interface: a peer on
// 127.0.0.1 answers every frame through the in-process fake server until the
// request of one chosen command, which it answers with the fault (a cut
// frame, an oversized or mistyped NBSS header, a reply for another
// MessageId, a close, a reset, or no answer at all). The call must fail with
// its code and a message within the time-out, and the next connect (the
// peer serves later connections without the fault) must work. Without
// reconnection (VDSMB3C_RECONNECT=0) every fault fails its call; with it (the
// default), a fault that loses the connection after the logon is recovered on
// the peer's next connection and the session completes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "peer_io.h"
#include "vdsmb3c.h"
#include "fake_conn.h"
#include "vdsmb3c_internal.h"
#include "session_ref.h"

namespace {

using vd3ct::listen_loopback;
using vd3ct::recv_exact;
using vd3ct::send_exact;

const char *kTree = R"({
  "users": [{"name": "alice", "pass": "wonderland"}],
  "guest": true,
  "dialect_3": 311,
  "shares": [{"name": "media", "root": [
    {"name": "big.bin", "size": 1000000},
    {"name": "Album", "generate": 40, "prefix": "track"}]}]
})";

enum class Fault { Cut, Oversize, BadType, OtherMid, Close, Reset, Silence, EndlessPending, Drip, DripEvery };

struct Case {
    const char *name;
    unsigned cmd; // SMB2 command whose request gets the fault
    Fault fault;
    int code;     // expected code of the failing call without reconnection
    bool resumed; // with reconnection: the session completes after one reconnect
};

// Printed by name (the record has padding bytes gtest would dump).
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class FaultPeer {
public:
    FaultPeer(unsigned cmd, Fault f) : cmd_(cmd), fault_(f)
    {
        lfd_ = listen_loopback(4, &port_);
        th_ = std::thread([this] { run(); });
    }
    ~FaultPeer()
    {
        stop_ = true;
        th_.join();
        close(lfd_);
    }
    int port() const { return port_; }
    int faults() const { return faults_.load(); }

private:
    // Waits up to 10 s for fd to become readable; false on time-out or stop.
    bool wait_in(int fd)
    {
        for (int i = 0; i < 200 && !stop_; i++) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0)
                return true;
        }
        return false;
    }
    bool read_all(int fd, uint8_t *p, size_t n)
    {
        return recv_exact(fd, p, n, [this](int f) { return wait_in(f); });
    }
    static void send_all(int fd, const void *p, size_t n) { send_exact(fd, p, n); }
    void serve(int fd, bool with_fault)
    {
        vd3ct::FakeConn conn;
        for (;;) {
            uint8_t h[4];
            if (!read_all(fd, h, 4))
                return;
            size_t n = ((size_t)h[1] << 16) | ((size_t)h[2] << 8) | h[3];
            std::vector<uint8_t> req(n);
            if (n && !read_all(fd, req.data(), n))
                return;
            vd3c_buf out = {};
            vd3c_fake_handle_frame(conn, req.data(), n, &out, "127.0.0.1");
            unsigned cmd = n >= 64 ? vd3c_r16(req.data() + 12) : 0xFFFF;
            if (with_fault && fault_ == Fault::DripEvery) {
                // Every reply in ten pieces over 600 ms: each one in time.
                faults_++;
                size_t piece = (out.n + 9) / 10;
                bool gone = false;
                for (size_t o = 0; o < out.n && !stop_ && !gone; o += piece) {
                    size_t k = out.n - o < piece ? out.n - o : piece;
                    gone = send(fd, out.p + o, k, MSG_NOSIGNAL) != (ssize_t)k;
                    usleep(60000);
                }
                if (gone) {
                    vd3c_buf_free(&out);
                    return;
                }
                vd3c_buf_free(&out);
                continue;
            }
            if (!with_fault || cmd != cmd_ || out.n < 68) {
                send_all(fd, out.p, out.n);
                vd3c_buf_free(&out);
                continue;
            }
            faults_++;
            size_t len = out.n - 4;
            switch (fault_) {
            case Fault::Cut: // the header promises more than comes
                send_all(fd, out.p, 4 + len / 2);
                break;
            case Fault::Oversize: {
                const uint8_t big[4] = {0, 0xFF, 0xFF, 0xFF};
                send_all(fd, big, 4);
                send_all(fd, out.p + 4, len);
                break;
            }
            case Fault::BadType:
                out.p[0] = (char)0x85;
                send_all(fd, out.p, out.n);
                break;
            case Fault::OtherMid:
                vd3c_put64(out.p + 4 + 24, vd3c_r64(out.p + 4 + 24) + 7);
                send_all(fd, out.p, out.n);
                break;
            case Fault::Close:
                break;
            case Fault::Reset: {
                linger lg{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                break;
            }
            case Fault::EndlessPending: { // interim replies, one after the other
                vd3c_buf im = {};
                vd3c_buf_put(&im, out.p, 4 + 64);
                vd3c_put32(im.p + 4 + 8, VD3C_ST_PENDING);
                vd3c_put32(im.p + 4 + 16, vd3c_r32(im.p + 4 + 16) | 0x2u);
                vd3c_put64(im.p + 4 + 32, 0x77);
                static const uint8_t err9[9] = {9};
                vd3c_buf_put(&im, err9, sizeof err9);
                im.p[1] = 0;
                im.p[2] = 0;
                im.p[3] = (char)(64 + 9);
                for (int i = 0; i < 5000 && !stop_; i++) {
                    ssize_t w = send(fd, im.p, im.n, MSG_NOSIGNAL);
                    if (w <= 0)
                        break;
                    usleep(2000);
                }
                vd3c_buf_free(&im);
                break;
            }
            case Fault::Drip: // one byte every 50 ms
                for (size_t i = 0; i < out.n && !stop_; i++) {
                    if (send(fd, out.p + i, 1, MSG_NOSIGNAL) != 1)
                        break; // the client gave up
                    usleep(50000);
                }
                break;
            case Fault::DripEvery:
                break;
            case Fault::Silence: // hold the connection open, answer nothing
                while (!stop_) {
                    uint8_t sink[4096];
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 50) > 0 && recv(fd, sink, sizeof sink, 0) <= 0)
                        break;
                }
                break;
            }
            vd3c_buf_free(&out);
            return; // the faulty connection ends here
        }
    }
    void run()
    {
        int conns = 0;
        while (!stop_) {
            if (!wait_in(lfd_))
                continue;
            int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            serve(fd, conns++ == 0);
            close(fd);
        }
    }

    unsigned cmd_;
    Fault fault_;
    int lfd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> faults_{0};
    std::thread th_;
};

class PeerFaults : public testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        // The fake server answers for the peer; the client uses sockets.
        ASSERT_EQ(0, vdsmb3c_use_fake(kTree));
        ASSERT_EQ(0, vdsmb3c_use_sockets());
        vd3c_lazy_init(vd3ct_ses());
    }
    void TearDown() override
    {
        vdsmb3c_disconnect();
        unsetenv("VDSMB3C_RECONNECT");
        vd3ct_ses()->set.timeout_ms = 30000;
    }
};

// The "reconnects" member of the session report.
long long reconnects()
{
    std::string j = vdsmb3c_session_json();
    size_t p = j.find("\"reconnects\":");
    return p == std::string::npos ? -1 : atoll(j.c_str() + p + 13);
}

// Runs connect, list, open and read; the first failure's code and message.
int session(int port, std::string *msg)
{
    int rc = vdsmb3c_connect("127.0.0.1", port, "", "alice", "wonderland");
    if (rc == 0) {
        rc = vdsmb3c_list("media", "Album");
        if (rc > 0) {
            int h = vdsmb3c_open("media", "big.bin");
            rc = h;
            if (h > 0) {
                static char buf[65536];
                rc = vdsmb3c_read_at(h, 300000, buf, sizeof buf);
                if (rc > 0) {
                    vdsmb3c_close(h);
                    rc = 0;
                }
            }
        }
    }
    *msg = vdsmb3c_last_error();
    return rc;
}

TEST_P(PeerFaults, FailsWithItsCodeAndTheNextConnectWorks)
{
    const Case &c = GetParam();
    setenv("VDSMB3C_RECONNECT", "0", 1);
    // Short only where the peer stays silent (valgrind slows the others).
    vd3ct_ses()->set.timeout_ms = c.fault == Fault::Silence ? 400 : 20000;
    FaultPeer peer(c.cmd, c.fault);
    ASSERT_NE(0, peer.port());
    std::string msg;
    long long t0 = vd3c_now_ms();
    int rc = session(peer.port(), &msg);
    long long took = vd3c_now_ms() - t0;
    EXPECT_EQ(1, peer.faults());
    EXPECT_EQ(c.code, rc) << msg;
    EXPECT_FALSE(msg.empty());
    EXPECT_EQ(rc, vdsmb3c_last_code());
    EXPECT_LT(took, 15000) << "the failure took " << took << " ms";
    vdsmb3c_disconnect();

    // A new connection to the same peer works.
    vd3ct_ses()->set.timeout_ms = 20000;
    rc = session(peer.port(), &msg);
    EXPECT_EQ(0, rc) << msg;
    vdsmb3c_disconnect();
}

TEST_P(PeerFaults, WithReconnectionALostConnectionIsRecovered)
{
    const Case &c = GetParam();
    vd3ct_ses()->set.timeout_ms = c.fault == Fault::Silence ? 400 : 20000;
    FaultPeer peer(c.cmd, c.fault);
    ASSERT_NE(0, peer.port());
    std::string msg;
    int code_before = vdsmb3c_last_code();
    int rc = session(peer.port(), &msg);
    EXPECT_EQ(1, peer.faults());
    if (c.resumed) {
        EXPECT_EQ(0, rc) << msg;
        EXPECT_EQ(1, reconnects());
        EXPECT_EQ(code_before, vdsmb3c_last_code()) << "a recovered call leaves no failure behind";
    } else {
        EXPECT_EQ(c.code, rc) << msg;
        EXPECT_EQ(0, reconnects());
    }
    vdsmb3c_disconnect();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PeerFaults,
    testing::Values(
        Case{"negotiate_cut", SMB2_NEGOTIATE, Fault::Cut, VD3C_ENET, false},
        Case{"negotiate_oversize", SMB2_NEGOTIATE, Fault::Oversize, VD3C_ELIMIT, false},
        Case{"negotiate_bad_type", SMB2_NEGOTIATE, Fault::BadType, VD3C_EPROTO, false},
        Case{"negotiate_other_mid", SMB2_NEGOTIATE, Fault::OtherMid, VD3C_EPROTO, false},
        Case{"negotiate_silence", SMB2_NEGOTIATE, Fault::Silence, VD3C_ENET, false},
        Case{"setup_close", SMB2_SESSION_SETUP, Fault::Close, VD3C_ENET, false},
        Case{"setup_reset", SMB2_SESSION_SETUP, Fault::Reset, VD3C_ENET, false},
        Case{"tree_reset", SMB2_TREE_CONNECT, Fault::Reset, VD3C_ENET, true},
        Case{"create_reset", SMB2_CREATE, Fault::Reset, VD3C_ENET, true},
        Case{"listing_cut", SMB2_QUERY_DIRECTORY, Fault::Cut, VD3C_ENET, true},
        Case{"listing_reset", SMB2_QUERY_DIRECTORY, Fault::Reset, VD3C_ENET, true},
        Case{"listing_other_mid", SMB2_QUERY_DIRECTORY, Fault::OtherMid, VD3C_EPROTO, false},
        Case{"listing_silence", SMB2_QUERY_DIRECTORY, Fault::Silence, VD3C_ENET, true},
        Case{"read_cut", SMB2_READ, Fault::Cut, VD3C_ENET, true},
        Case{"read_oversize", SMB2_READ, Fault::Oversize, VD3C_ELIMIT, false},
        Case{"read_close", SMB2_READ, Fault::Close, VD3C_ENET, true},
        Case{"read_reset", SMB2_READ, Fault::Reset, VD3C_ENET, true},
        Case{"read_other_mid", SMB2_READ, Fault::OtherMid, VD3C_EPROTO, false},
        Case{"read_silence", SMB2_READ, Fault::Silence, VD3C_ENET, true},
        Case{"read_endless_pending", SMB2_READ, Fault::EndlessPending, VD3C_EPROTO, false},
        Case{"create_endless_pending", SMB2_CREATE, Fault::EndlessPending, VD3C_EPROTO, false}),
    [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// A peer that drips its replies cannot hold a call past its time-out: one
// reply sent a byte at a time (each byte in time, the frame not), or every
// reply of the logon in pieces that each arrive within the time-out, so only
// the call's own deadline ends the connect. The next connect works.
TEST(PeerFaultsDrip, DrippedRepliesEndTheCallWithinItsTimeOut)
{
    struct Case {
        const char *name;
        unsigned cmd;
        Fault fault;
    } cases[] = {
        {"dripped NEGOTIATE reply", SMB2_NEGOTIATE, Fault::Drip},
        {"dripped SESSION_SETUP reply", SMB2_SESSION_SETUP, Fault::Drip},
        {"every reply in slow pieces", SMB2_NEGOTIATE, Fault::DripEvery},
    };
    ASSERT_EQ(0, vdsmb3c_use_fake(kTree));
    ASSERT_EQ(0, vdsmb3c_use_sockets());
    vd3c_lazy_init(vd3ct_ses());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vd3ct_ses()->set.timeout_ms = 1000;
        FaultPeer peer(c.cmd, c.fault);
        ASSERT_NE(0, peer.port());
        long long t0 = vd3c_now_ms();
        int rc = vdsmb3c_connect("127.0.0.1", peer.port(), "", "alice", "wonderland");
        long long took = vd3c_now_ms() - t0;
        EXPECT_EQ(VD3C_ENET, rc) << vdsmb3c_last_error();
        EXPECT_GE(peer.faults(), 1);
        EXPECT_LT(took, 1000 + 3000) << "the call took " << took << " ms";
        vdsmb3c_disconnect();
        vd3ct_ses()->set.timeout_ms = 20000;
        EXPECT_EQ(0, vdsmb3c_connect("127.0.0.1", peer.port(), "", "alice", "wonderland"))
            << vdsmb3c_last_error();
        vdsmb3c_disconnect();
    }
    vd3ct_ses()->set.timeout_ms = 30000;
}

// The pipelined reader gives up on a stream of interim replies as well.
TEST(PeerFaultsPipelined, EndlessInterimRepliesEndTheRead)
{
    ASSERT_EQ(0, vdsmb3c_use_fake(kTree));
    ASSERT_EQ(0, vdsmb3c_use_sockets());
    vd3c_lazy_init(vd3ct_ses());
    vd3ct_ses()->set.timeout_ms = 20000;
    FaultPeer peer(SMB2_READ, Fault::EndlessPending);
    ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", peer.port(), "", "alice", "wonderland"))
        << vdsmb3c_last_error();
    int h = vdsmb3c_open("media", "big.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    static char buf[300000];
    long long t0 = vd3c_now_ms();
    long long got = vdsmb3c_read_full(h, 0, buf, sizeof buf);
    EXPECT_EQ(VD3C_EPROTO, got) << vdsmb3c_last_error();
    EXPECT_NE(nullptr, strstr(vdsmb3c_last_error(), "interim replies")) << vdsmb3c_last_error();
    EXPECT_LT(vd3c_now_ms() - t0, 15000);
    vdsmb3c_disconnect();
    vd3ct_ses()->set.timeout_ms = 30000;
}

} // namespace
