// Reconnection against the fake server behind a TCP peer on 127.0.0.1: on
// its first connection the peer answers frames through the in-process fake
// server until frame N, which it answers with the fault (the connection
// reset, closed, or the reply's status replaced by NETWORK_SESSION_EXPIRED);
// later connections are served without faults. N runs over every frame of a
// session (logon, shares, listing, open, read_at, read_full with several
// READs in flight, size, close), so every step and every READ of a window
// meets the fault once. A fault during the logon fails the connect (there is
// nothing to resume yet); a fault after it is recovered: every call
// completes with the same results and bytes as an undisturbed run, and the
// report counts one reconnect. A peer that refuses every later connection
// makes the call fail within the reconnection budget. A server that comes
// back less protected (another dialect, no encryption) or refuses the logon
// is refused, once; after a disconnect or a change of transport nothing
// reconnects. A tampering relay in front of the peer that downgrades the
// reconnect's NEGOTIATE (another dialect, the encryption capability removed)
// gets no logon at all: the floor is checked before any SESSION_SETUP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "peer_io.h"
#include "relay.h"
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
    {"name": "big.bin", "size": 400000},
    {"name": "small.txt", "text": "small text"},
    {"name": "Album", "generate": 30, "prefix": "track"}]}]
})";

enum class Fault { None, Reset, Close, Expired };

class DropPeer {
public:
    // fault at frame at (1-based) of the first connection; refuse_later
    // closes every later connection at once.
    DropPeer(Fault f, int at, bool refuse_later = false) : fault_(f), at_(at), refuse_(refuse_later)
    {
        lfd_ = listen_loopback(8, &port_);
        th_ = std::thread([this] { run(); });
    }
    ~DropPeer()
    {
        stop_ = true;
        th_.join();
        close(lfd_);
    }
    int port() const { return port_; }
    int frames() const { return frames_.load(); } // of the first connection
    int faults() const { return faults_.load(); }
    int fault_cmd() const { return fault_cmd_.load(); } // SMB2 command of the faulted request
    int connections() const { return conns_.load(); }
    // Resets the first connection now (while the client is idle) and waits
    // until it is gone.
    void cut()
    {
        cut_ = true;
        for (int i = 0; i < 500 && !first_done_; i++)
            usleep(10000);
    }

private:
    bool wait_in(int fd, bool conn = true)
    {
        for (int i = 0; i < 200 && !stop_; i++) {
            if (conn && cut_ && !first_done_) {
                linger lg{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                return false;
            }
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
    void serve(int fd, bool first)
    {
        vd3ct::FakeConn conn;
        for (int frame = 1;; frame++) {
            uint8_t h[4];
            if (!read_all(fd, h, 4))
                return;
            size_t n = ((size_t)h[1] << 16) | ((size_t)h[2] << 8) | h[3];
            std::vector<uint8_t> req(n);
            if (n && !read_all(fd, req.data(), n))
                return;
            if (first)
                frames_++;
            vd3c_buf out = {};
            vd3c_fake_handle_frame(conn, req.data(), n, &out, "127.0.0.1");
            bool hit = first && frame == at_ && fault_ != Fault::None && out.n >= 68;
            if (!hit) {
                send_all(fd, out.p, out.n);
                vd3c_buf_free(&out);
                continue;
            }
            faults_++;
            fault_cmd_ = n >= 64 ? (int)vd3c_r16(req.data() + (req[0] == 0xFD ? 52 : 0) + 12) : -1;
            if (fault_ == Fault::Reset) {
                linger lg{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            }
            if (fault_ == Fault::Expired) {
                // The server no longer knows the session: an unsigned error
                // reply (MS-SMB2 3.3.5.2.9) with the request's MessageId.
                const uint8_t *p = (const uint8_t *)out.p + 4;
                bool sealed = p[0] == 0xFD;
                std::vector<uint8_t> r(64 + 9, 0);
                const uint8_t *rq = req.data();
                if (sealed || (rq[0] == 0xFD && n >= 52 + 64)) {
                    // A sealed request: the fake's reply is sealed too; the
                    // error goes back in clear, as Samba sends it.
                    rq = req.data() + 52;
                }
                memcpy(r.data(), rq, 64);
                vd3c_put32(r.data() + 8, VD3C_ST_NETWORK_SESSION_EXPIRED);
                vd3c_put32(r.data() + 16, (vd3c_r32(rq + 16) | 0x1u) & ~0x8u); // from the server, unsigned
                memset(r.data() + 48, 0, 16);
                r[64] = 9;
                std::vector<uint8_t> nb = {0, 0, (uint8_t)(r.size() >> 8), (uint8_t)r.size()};
                nb.insert(nb.end(), r.begin(), r.end());
                send_all(fd, nb.data(), nb.size());
                vd3c_buf_free(&out);
                continue; // the connection stays; the client leaves it
            }
            vd3c_buf_free(&out);
            return; // reset or closed
        }
    }
    void run()
    {
        while (!stop_) {
            if (!wait_in(lfd_, false))
                continue;
            int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            int k = conns_++;
            if (k == 0 || !refuse_)
                serve(fd, k == 0);
            close(fd);
            if (k == 0)
                first_done_ = true;
        }
    }

    Fault fault_;
    int at_;
    bool refuse_;
    int lfd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> frames_{0};
    std::atomic<int> faults_{0};
    std::atomic<int> fault_cmd_{-1};
    std::atomic<int> conns_{0};
    std::atomic<bool> cut_{false};
    std::atomic<bool> first_done_{false};
    std::thread th_;
};

long long reconnects()
{
    std::string j = vdsmb3c_session_json();
    size_t p = j.find("\"reconnects\":");
    return p == std::string::npos ? -1 : atoll(j.c_str() + p + 13);
}

// What a session produced: a failure (code and step), or everything it read.
struct Outcome {
    int code = 0;
    std::string step;
    std::string message;
    std::string listing;
    std::string bytes;
    int shares = 0;
    long long size = 0;
};

Outcome session(int port, const char *user)
{
    Outcome r;
    auto failed = [&](long long rc, const char *step) {
        if (rc >= 0)
            return false;
        r.code = (int)rc;
        r.step = step;
        r.message = vdsmb3c_last_error();
        return true;
    };
    if (failed(vdsmb3c_connect("127.0.0.1", port, "", user, user[0] ? "wonderland" : ""), "connect"))
        return r;
    r.shares = vdsmb3c_shares();
    if (failed(r.shares, "shares"))
        return r;
    if (failed(vdsmb3c_list("media", "Album"), "list"))
        return r;
    r.listing = vdsmb3c_list_json();
    int h = vdsmb3c_open("media", "big.bin");
    if (failed(h, "open"))
        return r;
    int t = vdsmb3c_open("media", "small.txt");
    if (failed(t, "open small"))
        return r;
    std::vector<char> buf(400000);
    for (long long off = 0; off < 3 * 65536; off += 65536) {
        int got = vdsmb3c_read_at(h, off, buf.data(), 65536);
        if (failed(got, "read_at"))
            return r;
        r.bytes.append(buf.data(), (size_t)got);
    }
    long long got = vdsmb3c_read_full(h, 3 * 65536, buf.data(), 400000 - 3 * 65536);
    if (failed(got, "read_full"))
        return r;
    r.bytes.append(buf.data(), (size_t)got);
    r.size = vdsmb3c_size(h);
    if (failed(r.size, "size"))
        return r;
    got = vdsmb3c_read_at(t, 0, buf.data(), 100);
    if (failed(got, "read small"))
        return r;
    r.bytes.append(buf.data(), (size_t)got);
    vdsmb3c_close(h);
    vdsmb3c_close(t);
    return r;
}

struct SweepCase {
    const char *name;
    Fault fault;
    const char *user; // "" for a guest
    int leases = 0;   // the fake grants leases and durable handles: 1 and
                      // a reconnect reclaims them, 2 and it refuses the
                      // reclaim (the re-open by path follows)
};

void PrintTo(const SweepCase &c, std::ostream *os) { *os << c.name; }

class ReconnectSweep : public testing::TestWithParam<SweepCase> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, vdsmb3c_use_fake(kTree));
        ASSERT_EQ(0, vdsmb3c_fake_set_fault("leases", GetParam().leases));
        ASSERT_EQ(0, vdsmb3c_use_sockets());
        vd3c_lazy_init(vd3ct_ses());
        vd3ct_ses()->set.timeout_ms = 20000;
    }
    void TearDown() override
    {
        vdsmb3c_disconnect();
        vdsmb3c_fake_set_fault("leases", 0);
    }
};

TEST_P(ReconnectSweep, EveryFrameAfterTheLogonIsRecovered)
{
    const SweepCase &c = GetParam();
    Outcome want;
    int total = 0, logon = 0;
    {
        DropPeer peer(Fault::None, 0);
        ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", peer.port(), "", c.user, c.user[0] ? "wonderland" : ""));
        logon = peer.frames(); // NEGOTIATE and the SESSION_SETUP legs
        vdsmb3c_disconnect();
    }
    {
        DropPeer peer(Fault::None, 0);
        want = session(peer.port(), c.user);
        ASSERT_EQ(0, want.code) << want.step << ": " << want.message;
        total = peer.frames(); // every frame of the session before the disconnect
        vdsmb3c_disconnect();
    }
    ASSERT_GT(logon, 1);
    ASSERT_GT(total, logon + 10);
    int recovered = 0;
    for (int at = 1; at <= total; at++) {
        SCOPED_TRACE("fault at frame " + std::to_string(at));
        DropPeer peer(c.fault, at);
        Outcome got = session(peer.port(), c.user);
        vdsmb3c_disconnect();
        ASSERT_EQ(1, peer.faults());
        SCOPED_TRACE("command " + std::to_string(peer.fault_cmd()));
        if (at <= logon) {
            EXPECT_EQ("connect", got.step) << got.message;
            EXPECT_LT(got.code, 0);
            continue;
        }
        ASSERT_EQ(0, got.code) << got.step << ": " << got.message;
        EXPECT_EQ(want.shares, got.shares);
        EXPECT_EQ(want.listing, got.listing);
        EXPECT_EQ(want.size, got.size);
        EXPECT_TRUE(want.bytes == got.bytes) << "the bytes differ";
        // The result of a CLOSE or a TREE_DISCONNECT is not used by a later
        // call: a fault there costs one reconnect when a request follows it
        // and none at the end of the session. Which frame is the last
        // request varies from run to run (the read-ahead window follows the
        // measured path, so the count of READs ahead does), so either is
        // right here; the data checks above hold for both.
        if (peer.fault_cmd() == SMB2_CLOSE || peer.fault_cmd() == SMB2_TREE_DISCONNECT) {
            EXPECT_LE(reconnects(), 1);
            continue;
        }
        // A READ ahead whose data no later call needs costs nothing either.
        if (peer.fault_cmd() == SMB2_READ && reconnects() == 0)
            continue;
        EXPECT_EQ(1, reconnects()); // counted since the connect
        // One restore: a new connection, or a few when an attempt meets the
        // old one still being torn down on a loaded machine (bounded by the
        // back-off within the budget).
        EXPECT_GE(peer.connections(), 2);
        EXPECT_LE(peer.connections(), 6);
        recovered++;
    }
    EXPECT_GE(recovered, (total - logon) / 2);
    std::printf("[ sweep    ] %s: %d frames, %d faults recovered\n", c.name, total, recovered);
}

INSTANTIATE_TEST_SUITE_P(Faults, ReconnectSweep,
                         testing::Values(SweepCase{"reset", Fault::Reset, "alice"},
                                         SweepCase{"close", Fault::Close, "alice"},
                                         SweepCase{"reset_guest", Fault::Reset, ""},
                                         SweepCase{"session_expired", Fault::Expired, "alice"},
                                         SweepCase{"reset_durable", Fault::Reset, "alice", 1},
                                         SweepCase{"reset_durable_refused", Fault::Reset, "alice", 2}),
                         [](const testing::TestParamInfo<SweepCase> &i) { return std::string(i.param.name); });

// The server never comes back: the call fails within the budget, after more
// than one attempt, and names the lost connection; the next call tries again.
TEST(ReconnectBudget, APeerThatNeverComesBackFailsWithinTheBudget)
{
    ASSERT_EQ(0, vdsmb3c_use_fake(kTree));
    ASSERT_EQ(0, vdsmb3c_use_sockets());
    setenv("VDSMB3C_RECONNECT_MS", "1500", 1);
    DropPeer peer(Fault::Reset, 1000, true); // the fault is never reached: the test resets
    ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", peer.port(), "", "alice", "wonderland")) << vdsmb3c_last_error();
    int h = vdsmb3c_open("media", "small.txt");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    peer.cut(); // the connection is reset while the client is idle
    char buf[16];
    setenv("VDSMB3C_TRACE", "1", 1);
    testing::internal::CaptureStderr();
    long long t0 = vd3c_now_ms();
    EXPECT_EQ(VDSMB3C_E_NETWORK, vdsmb3c_read_at(h, 0, buf, sizeof buf));
    long long took = vd3c_now_ms() - t0;
    std::string trace = testing::internal::GetCapturedStderr();
    unsetenv("VDSMB3C_TRACE");
    // Every attempt is traced; the password never is.
    EXPECT_NE(trace.find("[reconnect] attempt 1 to 127.0.0.1:"), std::string::npos) << trace;
    EXPECT_NE(trace.find("[reconnect] attempt 2 to 127.0.0.1:"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("wonderland"), std::string::npos);
    std::string msg = vdsmb3c_last_error();
    EXPECT_NE(msg.find("was lost and could not be restored"), std::string::npos) << msg;
    EXPECT_GE(peer.connections(), 3) << "a few attempts";
    EXPECT_LT(took, 1500 + 2000) << "within the budget (and one attempt's time-out)";
    int conns = peer.connections();
    EXPECT_EQ(VDSMB3C_E_NETWORK, vdsmb3c_read_at(h, 0, buf, sizeof buf));
    EXPECT_GT(peer.connections(), conns) << "a later call tries again";
    vdsmb3c_disconnect();
    unsetenv("VDSMB3C_RECONNECT_MS");
}

// Off: the first loss fails the call as before, and nothing reconnects.
TEST(ReconnectBudget, TurnedOffNothingReconnects)
{
    ASSERT_EQ(0, vdsmb3c_use_fake(kTree));
    ASSERT_EQ(0, vdsmb3c_use_sockets());
    setenv("VDSMB3C_RECONNECT", "0", 1);
    DropPeer peer(Fault::Reset, 1000);
    ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", peer.port(), "", "alice", "wonderland"));
    int h = vdsmb3c_open("media", "small.txt");
    ASSERT_GT(h, 0);
    peer.cut();
    char buf[16];
    EXPECT_EQ(VDSMB3C_E_NETWORK, vdsmb3c_read_at(h, 0, buf, sizeof buf));
    EXPECT_EQ(1, peer.connections());
    vdsmb3c_disconnect();
    unsetenv("VDSMB3C_RECONNECT");
}

// What the server is like when the client comes back: switched on the fake
// server between the cut and the next call.
struct FloorCase {
    const char *name;
    const char *fault;
    int before, after;
    int code;
    const char *message; // part of the message
    // SESSION_SETUP requests of the reconnect (0: refused from its
    // NEGOTIATE reply, before any logon); -1 not counted.
    int logons = -1;
    // 3.0.2 with VDSMB3C_NOSIGN: the session signs only where the server
    // requires it.
    bool nosign_302 = false;
};

void PrintTo(const FloorCase &c, std::ostream *os) { *os << c.name; }

class ReconnectFloor : public testing::TestWithParam<FloorCase> {
protected:
    void SetUp() override
    {
        if (GetParam().nosign_302) {
            setenv("VDSMB3C_DIALECTS", "302", 1);
            setenv("VDSMB3C_NOSIGN", "1", 1);
        }
    }
    void TearDown() override
    {
        unsetenv("VDSMB3C_DIALECTS");
        unsetenv("VDSMB3C_NOSIGN");
        vdsmb3c_disconnect();
        vdsmb3c_fake_set_fault(GetParam().fault, GetParam().before);
        vdsmb3c_fake_set_fault("logon_fail", 0);
        vdsmb3c_fake_set_fault("guest_map", 0);
    }
};

TEST_P(ReconnectFloor, ALessProtectedOrRefusingServerIsRefusedOnce)
{
    const FloorCase &c = GetParam();
    ASSERT_EQ(0, vdsmb3c_use_fake(kTree));
    ASSERT_EQ(0, vdsmb3c_use_sockets());
    ASSERT_EQ(0, vdsmb3c_fake_set_fault(c.fault, c.before));
    DropPeer peer(Fault::None, 0);
    ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", peer.port(), "", "alice", "wonderland")) << vdsmb3c_last_error();
    int h = vdsmb3c_open("media", "small.txt");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    char buf[16];
    ASSERT_EQ(10, vdsmb3c_read_at(h, 0, buf, sizeof buf));
    peer.cut();
    ASSERT_EQ(0, vdsmb3c_fake_set_fault(c.fault, c.after));
    long long logons = vdsmb3c_fake_calls(SMB2_SESSION_SETUP);
    EXPECT_EQ(c.code, vdsmb3c_read_at(h, 0, buf, sizeof buf));
    EXPECT_NE(std::string(vdsmb3c_last_error()).find(c.message), std::string::npos) << vdsmb3c_last_error();
    if (c.logons >= 0) {
        EXPECT_EQ(c.logons, vdsmb3c_fake_calls(SMB2_SESSION_SETUP) - logons);
    }
    int conns = peer.connections();
    // Once: the session has ended for good.
    EXPECT_EQ(VDSMB3C_E_NOSESSION, vdsmb3c_read_at(h, 0, buf, sizeof buf));
    EXPECT_EQ(VDSMB3C_E_NOSESSION, vdsmb3c_open("media", "small.txt"));
    EXPECT_EQ(conns, peer.connections());
    EXPECT_EQ(0, reconnects());
}

INSTANTIATE_TEST_SUITE_P(
    Floors, ReconnectFloor,
    testing::Values(FloorCase{"other_dialect", "dialect_3", 0x311, 0x302, VDSMB3C_E_UNSUPPORTED, "dialect 0x0302", 0},
                    FloorCase{"no_longer_signed", "sign_required", 1, 0, VDSMB3C_E_UNSUPPORTED,
                              "would not be signed", 0, true},
                    // A 3.1.1 session's own encryption shows only in the logon's reply.
                    FloorCase{"no_longer_encrypted", "require_encrypt", 1, 0, VDSMB3C_E_UNSUPPORTED,
                              "not encrypted", 2},
                    FloorCase{"logon_refused", "logon_fail", 0, 5, VDSMB3C_E_AUTH, "LOGON_FAILURE"},
                    FloorCase{"answered_as_guest", "guest_map", 0, 1, VDSMB3C_E_AUTH,
                              "the server accepted alice only as a guest: it did not check the password", 2}),
    [](const testing::TestParamInfo<FloorCase> &i) { return std::string(i.param.name); });

// The relay leaves the first connection alone and rewrites the NEGOTIATE
// request of the reconnect, so that the server's genuine reply is less than
// the lost session had. The reply alone shows it: the reconnect sends no
// SESSION_SETUP (no AUTHENTICATE travels to a server chosen by the relay),
// fails with -8 once and ends the session.
const char *kEncryptedTree = R"({
  "users": [{"name": "alice", "pass": "wonderland"}],
  "dialect_3": 311,
  "shares": [{"name": "media", "encrypt": true, "root": [{"name": "small.txt", "text": "small text"}]}]
})";

struct DowngradeCase {
    const char *name;
    const char *tree;
    const char *dialects; // VDSMB3C_DIALECTS of the session
    const char *fault;    // switched on for both connections, or nullptr
    std::vector<uint16_t> offer;
    uint32_t caps_clear;
    const char *message; // part of the message
};

void PrintTo(const DowngradeCase &c, std::ostream *os) { *os << c.name; }

class ReconnectDowngrade : public testing::TestWithParam<DowngradeCase> {
protected:
    void TearDown() override
    {
        vdsmb3c_disconnect();
        if (GetParam().fault)
            vdsmb3c_fake_set_fault(GetParam().fault, 0);
        unsetenv("VDSMB3C_DIALECTS");
    }
};

// Requests of one command sent after the nth NEGOTIATE the relay saw.
int after_negotiate(const std::vector<vd3ct::RelayRequest> &reqs, int nth, int command)
{
    int negs = 0, n = 0;
    for (const vd3ct::RelayRequest &r : reqs) {
        if (r.command == vd3ct::kSmb2Negotiate)
            negs++;
        else if (negs >= nth && r.command == command)
            n++;
    }
    return negs >= nth ? n : -1;
}

TEST_P(ReconnectDowngrade, NoLogonAfterADowngradedNegotiate)
{
    const DowngradeCase &c = GetParam();
    ASSERT_EQ(0, vdsmb3c_use_fake(c.tree));
    ASSERT_EQ(0, vdsmb3c_use_sockets());
    if (c.fault) {
        ASSERT_EQ(0, vdsmb3c_fake_set_fault(c.fault, 1));
    }
    if (c.dialects)
        setenv("VDSMB3C_DIALECTS", c.dialects, 1);
    DropPeer peer(Fault::None, 0);
    vd3ct::Relay relay(peer.port());
    ASSERT_GT(relay.port(), 0) << relay.error();
    vd3ct::Relay::Rule rule;
    rule.command = vd3ct::kSmb2Negotiate;
    rule.nth = 2;
    rule.action = vd3ct::Relay::Action::RewriteNegotiate;
    rule.dialects = c.offer;
    rule.caps_clear = c.caps_clear;
    int ri = relay.add(rule);
    ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", relay.port(), "", "alice", "wonderland")) << vdsmb3c_last_error();
    int h = vdsmb3c_open("media", "small.txt");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    char buf[16];
    ASSERT_EQ(10, vdsmb3c_read_at(h, 0, buf, sizeof buf));
    ASSERT_EQ(2, after_negotiate(relay.requests(), 1, vd3ct::kSmb2SessionSetup)) << "the first logon's two legs";
    peer.cut();
    EXPECT_EQ(VDSMB3C_E_UNSUPPORTED, vdsmb3c_read_at(h, 0, buf, sizeof buf));
    std::string msg = vdsmb3c_last_error();
    EXPECT_NE(std::string::npos, msg.find(c.message)) << msg;
    EXPECT_EQ(1, relay.fired(ri)) << relay.log();
    EXPECT_EQ(0, after_negotiate(relay.requests(), 2, vd3ct::kSmb2SessionSetup))
        << "a SESSION_SETUP followed the downgraded NEGOTIATE\n" << relay.log();
    EXPECT_EQ(0, reconnects());
    // Refused once: the session has ended for good.
    EXPECT_EQ(VDSMB3C_E_NOSESSION, vdsmb3c_read_at(h, 0, buf, sizeof buf));
    EXPECT_EQ(2, relay.connections());
}

// A session taken as an insecure guest logon reconnects as a guest session
// again, and only as one.
TEST(ReconnectGuest, AnInsecureGuestSessionStaysGuest)
{
    ASSERT_EQ(0, vdsmb3c_use_fake(kTree));
    ASSERT_EQ(0, vdsmb3c_use_sockets());
    for (int checked_later = 0; checked_later < 2; checked_later++) {
        SCOPED_TRACE(checked_later ? "the server checks the password after the drop" : "guest again");
        ASSERT_EQ(0, vdsmb3c_fake_set_fault("guest_map", 1));
        setenv("VDSMB3C_INSECURE_GUEST", "1", 1);
        DropPeer peer(Fault::None, 0);
        ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", peer.port(), "", "alice", "wonderland")) << vdsmb3c_last_error();
        unsetenv("VDSMB3C_INSECURE_GUEST"); // read at connect: the session keeps it
        int h = vdsmb3c_open("media", "small.txt");
        ASSERT_GT(h, 0) << vdsmb3c_last_error();
        peer.cut();
        if (checked_later) {
            ASSERT_EQ(0, vdsmb3c_fake_set_fault("guest_map", 0));
        }
        char buf[16];
        int rc = vdsmb3c_read_at(h, 0, buf, sizeof buf);
        if (checked_later) {
            EXPECT_EQ(VDSMB3C_E_AUTH, rc);
            EXPECT_NE(nullptr, strstr(vdsmb3c_last_error(), "did not log on as guest again")) << vdsmb3c_last_error();
            EXPECT_EQ(0, reconnects());
        } else {
            EXPECT_EQ(10, rc) << vdsmb3c_last_error();
            EXPECT_EQ(1, reconnects());
            EXPECT_NE(std::string::npos, std::string(vdsmb3c_session_json()).find("\"guest\":true"));
        }
        vdsmb3c_disconnect();
    }
    vdsmb3c_fake_set_fault("guest_map", 0);
}

INSTANTIATE_TEST_SUITE_P(
    Downgrades, ReconnectDowngrade,
    testing::Values(DowngradeCase{"dialect", kTree, nullptr, nullptr, {0x0302, 0x0300, 0x0210}, 0, "dialect 0x0302"},
                    DowngradeCase{"encrypted_share_302", kEncryptedTree, "302", nullptr, {}, vd3ct::kCapEncryption,
                                  "the share media is no longer encrypted"},
                    DowngradeCase{"encrypted_session_302", kTree, "302", "require_encrypt", {},
                                  vd3ct::kCapEncryption, "the session is no longer encrypted"}),
    [](const testing::TestParamInfo<DowngradeCase> &i) { return std::string(i.param.name); });

// A disconnect or a change of transport ends the session for good.
TEST(ReconnectEnds, AfterADisconnectOrATransportChangeNothingReconnects)
{
    for (int change = 0; change < 2; change++) {
        SCOPED_TRACE(change ? "transport change" : "disconnect");
        ASSERT_EQ(0, vdsmb3c_use_fake(kTree));
        ASSERT_EQ(0, vdsmb3c_use_sockets());
        DropPeer peer(Fault::None, 0);
        ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", peer.port(), "", "alice", "wonderland"));
        int h = vdsmb3c_open("media", "small.txt");
        ASSERT_GT(h, 0);
        peer.cut();
        if (change)
            ASSERT_EQ(0, vdsmb3c_use_sockets());
        else
            vdsmb3c_disconnect();
        char buf[16];
        EXPECT_EQ(VDSMB3C_E_NOSESSION, vdsmb3c_read_at(h, 0, buf, sizeof buf));
        EXPECT_EQ(VDSMB3C_E_NOSESSION, vdsmb3c_list("media", ""));
        EXPECT_EQ(1, peer.connections());
    }
}

} // namespace
