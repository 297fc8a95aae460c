// Time bounds of the exported calls (docs/guide.md, "Time bounds of every call"): a
// table of rows call × server behaviour, each driven against a TCP peer on
// 127.0.0.1 that answers through the in-process fake server until the test
// arms it, then treats the first request of one command as the row says:
//
//   stall  reads it and never answers
//   drip   sends the reply a byte every 20 ms, far slower than the time-out
//   pend   answers STATUS_PENDING (async) at once and again every 0.9 T, and
//          never the final reply, until a CANCEL for it arrives, which it
//          answers with the final STATUS_CANCELLED, as a server does
//
// With a time-out T of 400 ms and reconnection off, each call must end
// within its bound (T for a stalled or dripped reply, the pending bound of
// 2 T from the request after an interim reply, plus the quick replies of
// the call's other requests) and a generous allowance for a loaded machine;
// after a pending request the connection stays and the next call works,
// after a stall or a drip the session reports the dead server at once. The
// calls are the library's own, the content handler's (vdrch_get) and the
// file-access backend's (open, list, stat, close), whose bound is the sum
// of the calls they make.
//
// A second table drives the loops a server's answers drive: the share
// enumeration's pipe READs (the peer answers the first fragment as not the
// last, then every READ as its row says) and a listing the fake server
// never ends (its endless_listing and listing_drip_ms switches), each
// ending within its count or time bound.
#include <gtest/gtest.h>

#include "time_scale.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fake_conn.h"
#include "peer_io.h"
#include "vd3c_fake/fake.h"
#include "vdffa.h"
#include "vdrch.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"

namespace {

using vd3ct::listen_loopback;
using vd3ct::recv_exact;
using vd3ct::send_exact;

const char *kTree = R"({
  "users": [{"name": "alice", "pass": "wonderland"}],
  "dialect_3": 311,
  "shares": [{"name": "media", "root": [
    {"name": "big.bin", "size": 1000000},
    {"name": "Album", "generate": 40, "prefix": "track"}]}]
})";

constexpr int kT = 400;          // the calls' time-out
constexpr int kAllowance = 1500; // a loaded machine's scheduling, generous
constexpr uint64_t kAsyncId = 0x77;

enum class Behaviour { Stall, Drip, Pend };

// What the peer makes of a share enumeration whose first fragment it has
// answered as not the last: every later pipe READ gets
enum class Loop {
    None,
    Overflow1,     // 1 byte and BUFFER_OVERFLOW
    OneByte,       // 1 byte of a fragment that never ends, with success
    TinyFragments, // a whole fragment of 1 stub byte, never the last
    FullFragments, // a whole fragment of 65535 bytes, never the last
    Slow,          // after 0.1 T, 1024 bytes of a fragment and BUFFER_OVERFLOW
};

constexpr uint32_t kCtlPipeTransceive = 0x0011C017u;
constexpr uint32_t kStBufferOverflow = 0x80000005u;

// A DCE/RPC response fragment (MS-RPCE 2.2.2.6) of stub bytes of filler,
// the first or not, never the last.
std::vector<uint8_t> rpc_fragment(size_t stub, bool first)
{
    std::vector<uint8_t> f(24 + stub, 0x41);
    memset(f.data(), 0, 24);
    f[0] = 5;
    f[2] = 2; // response
    f[3] = first ? 1 : 0;
    f[4] = 0x10;
    vd3c_put16(f.data() + 8, (uint16_t)f.size());
    vd3c_put32(f.data() + 12, 2);
    return f;
}

const char *name_of(Behaviour b)
{
    switch (b) {
    case Behaviour::Stall:
        return "stall";
    case Behaviour::Drip:
        return "drip";
    case Behaviour::Pend:
        return "pend";
    }
    return "?";
}

class BoundPeer {
public:
    BoundPeer()
    {
        lfd_ = listen_loopback(4, &port_);
        th_ = std::thread([this] { run(); });
    }
    ~BoundPeer()
    {
        stop_ = true;
        th_.join();
        close(lfd_);
    }
    int port() const { return port_; }
    // The first request of cmd from now on gets behaviour b.
    void arm(unsigned cmd, Behaviour b, bool every = false)
    {
        cmd_ = cmd;
        behaviour_ = b;
        every_ = every;
        armed_ = true;
    }
    // From now on the srvsvc NetShareEnumAll transceive is answered with a
    // first fragment that is not the last, and every pipe READ after it as
    // l says.
    void set_loop(Loop l)
    {
        pipe_looping_ = false;
        loop_ = l;
    }
    int loop_reads() const { return loop_reads_.load(); }
    int hits() const { return hits_.load(); }
    int cancels() const { return cancels_.load(); }
    // MessageId and AsyncId flag of the last CANCEL, and the MessageId it
    // should name.
    unsigned long long cancel_mid() const { return cancel_mid_.load(); }
    bool cancel_async() const { return cancel_async_.load(); }
    bool cancel_signed() const { return cancel_signed_.load(); }
    unsigned long long pended_mid() const { return pended_mid_.load(); }

private:
    bool wait_in(int fd, int ms)
    {
        for (int left = ms; left > 0 && !stop_; left -= 20) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, left < 20 ? left : 20) > 0)
                return true;
        }
        return false;
    }
    bool read_all(int fd, uint8_t *p, size_t n)
    {
        return recv_exact(fd, p, n, [this](int f) { return wait_in(f, 10000); });
    }
    static bool send_all(int fd, const void *p, size_t n) { return send_exact(fd, p, n); }
    bool read_frame(int fd, std::vector<uint8_t> *req)
    {
        uint8_t h[4];
        if (!read_all(fd, h, 4))
            return false;
        size_t n = ((size_t)h[1] << 16) | ((size_t)h[2] << 8) | h[3];
        req->assign(n, 0);
        return !n || read_all(fd, req->data(), n);
    }
    // The NBSS frame of a header-only reply built from the header h of the
    // fake's reply (its MessageId, Command), async with kAsyncId, status st.
    static std::vector<uint8_t> async_reply(const uint8_t *h0, uint32_t st, unsigned credits)
    {
        std::vector<uint8_t> f(4 + 64 + 9, 0);
        memcpy(f.data() + 4, h0, 64);
        f[3] = 64 + 9;
        uint8_t *h = f.data() + 4;
        vd3c_put32(h + 8, st);
        vd3c_put16(h + 14, credits);
        vd3c_put32(h + 16, (vd3c_r32(h + 16) | 0x2u) & ~VD3C_FLAG_SIGNED);
        vd3c_put64(h + 32, kAsyncId);
        memset(h + 48, 0, 16);
        h[64] = 9;
        return f;
    }
    // The fake's reply to a request, its body replaced by body and its
    // status by st; signed again, with the fake server's own key, when the
    // fake signed it.
    static std::vector<uint8_t> rebody(const vd3c_buf &fake, uint32_t st,
                                       const std::vector<uint8_t> &body)
    {
        std::vector<uint8_t> f(4 + 64 + body.size());
        memcpy(f.data() + 4, fake.p + 4, 64);
        if (!body.empty())
            memcpy(f.data() + 68, body.data(), body.size());
        size_t n = f.size() - 4;
        f[1] = (uint8_t)(n >> 16);
        f[2] = (uint8_t)(n >> 8);
        f[3] = (uint8_t)n;
        uint8_t *h = f.data() + 4;
        vd3c_put32(h + 8, st);
        vd3c_put32(h + 20, 0); // NextCommand
        memset(h + 48, 0, 16);
        if (vd3c_r32(h + 16) & VD3C_FLAG_SIGNED)
            vd3c_sign_frame(vd3c_sign_kind(vd3c_fake::st.dialect, vd3c_fake::st.sign_algo),
                            vd3c_fake::st.signing_key, h, n);
        return f;
    }
    // The next n bytes of a stream of fragments of 65535 bytes, none the
    // last, for the loops that deliver a fragment a piece at a time.
    std::vector<uint8_t> piece(size_t n)
    {
        static const std::vector<uint8_t> big = rpc_fragment(65535 - 24, false);
        std::vector<uint8_t> p(n);
        for (size_t i = 0; i < n; i++, stream_at_++)
            p[i] = big[stream_at_ % big.size()];
        return p;
    }
    // The srvsvc transceive of the enumeration, or a pipe READ after it,
    // answered as loop_ says; false when req is neither.
    bool loop_answer(int fd, const std::vector<uint8_t> &req, const vd3c_buf &out, bool *ok)
    {
        if (loop_ == Loop::None || req.size() < 64 + 48 || out.n < 68)
            return false;
        unsigned cmd = vd3c_r16(req.data() + 12);
        const uint8_t *b = req.data() + 64;
        if (cmd == SMB2_IOCTL && vd3c_r32(b + 4) == kCtlPipeTransceive) {
            uint32_t in_off = vd3c_r32(b + 24), in_n = vd3c_r32(b + 28);
            if (in_n < 24 || in_off > req.size() || in_n > req.size() - in_off ||
                req[in_off + 2] != 0) // the bind (11) goes to the fake
                return false;
            std::vector<uint8_t> frag = rpc_fragment(100, true);
            std::vector<uint8_t> body(48, 0);
            vd3c_put16(body.data(), 49);
            vd3c_put32(body.data() + 4, kCtlPipeTransceive);
            memcpy(body.data() + 8, b + 8, 16); // the pipe's FileId
            vd3c_put32(body.data() + 24, 112);
            vd3c_put32(body.data() + 32, 112);
            vd3c_put32(body.data() + 36, (uint32_t)frag.size());
            body.insert(body.end(), frag.begin(), frag.end());
            memcpy(pipe_fid_, b + 8, 16);
            pipe_looping_ = true;
            std::vector<uint8_t> f = rebody(out, 0, body);
            *ok = send_all(fd, f.data(), f.size());
            return true;
        }
        if (cmd != SMB2_READ || !pipe_looping_ || memcmp(b + 16, pipe_fid_, 16) != 0)
            return false;
        loop_reads_++;
        uint32_t st = 0;
        std::vector<uint8_t> data;
        switch (loop_.load()) {
        case Loop::None:
            return false;
        case Loop::Overflow1:
            st = kStBufferOverflow;
            data.assign(1, 0x41);
            break;
        case Loop::OneByte:
            data = piece(1);
            break;
        case Loop::TinyFragments:
            data = rpc_fragment(1, false);
            break;
        case Loop::FullFragments:
            data = rpc_fragment(65535 - 24, false);
            break;
        case Loop::Slow:
            usleep(kT * 100); // 0.1 T
            st = kStBufferOverflow;
            data = piece(1024);
            break;
        }
        std::vector<uint8_t> body(16, 0);
        vd3c_put16(body.data(), 17);
        body[2] = 80; // DataOffset
        vd3c_put32(body.data() + 4, (uint32_t)data.size());
        body.insert(body.end(), data.begin(), data.end());
        std::vector<uint8_t> f = rebody(out, st, body);
        *ok = send_all(fd, f.data(), f.size());
        return true;
    }
    // The request under Behaviour::Pend: an interim reply now and every
    // 0.9 T until its CANCEL, while other requests are answered.
    struct Pending {
        bool active = false;
        uint8_t hdr[64];
        long long next_ms = 0;
    };
    bool answer(vd3c_fake_conn *conn, int fd, const std::vector<uint8_t> &req, Pending *pd)
    {
        unsigned cmd = req.size() >= 64 ? vd3c_r16(req.data() + 12) : 0xFFFF;
        if (pd->active && cmd == SMB2_CANCEL && vd3c_r64(req.data() + 24) == pended_mid_) {
            cancel_mid_ = vd3c_r64(req.data() + 24);
            cancel_async_ =
                (vd3c_r32(req.data() + 16) & 0x2u) != 0 && vd3c_r64(req.data() + 32) == kAsyncId;
            cancel_signed_ = (vd3c_r32(req.data() + 16) & VD3C_FLAG_SIGNED) != 0;
            cancels_++;
            pd->active = false;
            // MS-SMB2 3.3.5.16: the cancelled request ends with
            // STATUS_CANCELLED; the CANCEL itself gets no reply.
            std::vector<uint8_t> fin = async_reply(pd->hdr, 0xC0000120u, 0);
            return send_all(fd, fin.data(), fin.size());
        }
        vd3c_buf out = {};
        vd3c_fake_handle_frame(conn, req.data(), req.size(), &out, "127.0.0.1");
        bool ok = true;
        if (loop_answer(fd, req, out, &ok)) {
        } else if (!armed_ || cmd != cmd_ || out.n < 68) {
            ok = out.n == 0 || send_all(fd, out.p, out.n);
        } else {
            armed_ = every_.load();
            hits_++;
            switch (behaviour_) {
            case Behaviour::Stall:
                while (!stop_) {
                    uint8_t sink[4096];
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 50) > 0 && recv(fd, sink, sizeof sink, 0) <= 0)
                        break;
                }
                ok = false;
                break;
            case Behaviour::Drip:
                for (size_t i = 0; i < out.n && !stop_ && ok; i++) {
                    ok = send(fd, out.p + i, 1, MSG_NOSIGNAL) == 1;
                    usleep(20000);
                }
                ok = false;
                break;
            case Behaviour::Pend: {
                memcpy(pd->hdr, out.p + 4, 64);
                pended_mid_ = vd3c_r64(pd->hdr + 24);
                // The interim reply carries the grant (MS-SMB2 3.3.4.2).
                std::vector<uint8_t> im =
                    async_reply(pd->hdr, VD3C_ST_PENDING, vd3c_r16(pd->hdr + 14));
                ok = send_all(fd, im.data(), im.size());
                vd3c_put16(pd->hdr + 14, 0); // later interim replies grant nothing
                pd->active = true;
                pd->next_ms = vd3c_now_ms() + kT * 9 / 10;
                break;
            }
            }
        }
        vd3c_buf_free(&out);
        return ok;
    }
    void serve(int fd)
    {
        vd3ct::FakeConn conn;
        Pending pd;
        std::vector<uint8_t> req;
        while (!stop_) {
            long long now = vd3c_now_ms();
            if (pd.active && now >= pd.next_ms) {
                std::vector<uint8_t> im = async_reply(pd.hdr, VD3C_ST_PENDING, 0);
                if (!send_all(fd, im.data(), im.size()))
                    return;
                pd.next_ms += kT * 9 / 10;
                continue;
            }
            int wait = pd.active ? (int)(pd.next_ms - now) : 50;
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, wait < 50 ? wait : 50);
            if (r <= 0)
                continue;
            if (!read_frame(fd, &req) || !answer(conn, fd, req, &pd))
                return;
        }
    }
    void run()
    {
        while (!stop_) {
            if (!wait_in(lfd_, 50))
                continue;
            int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            serve(fd);
            close(fd);
        }
    }

    std::atomic<unsigned> cmd_{0};
    std::atomic<Behaviour> behaviour_{Behaviour::Stall};
    std::atomic<bool> armed_{false};
    std::atomic<bool> every_{false}; // every request of cmd_, not the first only
    int lfd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> hits_{0};
    std::atomic<int> cancels_{0};
    std::atomic<unsigned long long> cancel_mid_{0};
    std::atomic<bool> cancel_async_{false};
    std::atomic<bool> cancel_signed_{false};
    std::atomic<unsigned long long> pended_mid_{0};
    std::atomic<Loop> loop_{Loop::None};
    std::atomic<bool> pipe_looping_{false};
    std::atomic<int> loop_reads_{0};
    size_t stream_at_ = 0;  // the peer's thread only
    uint8_t pipe_fid_[16]{}; // the peer's thread only
    std::thread th_;
};

// The exported call is the library's own (on a session the test connects
// first), the content handler's (each call connects, works, disconnects)
// or the file-access backend's (open connects, close disconnects).
enum class Layer { Session, Handler, Backend };

// One exported call and what it needs before the fault is armed.
struct Call {
    const char *name;
    unsigned cmd;                 // the request the behaviour hits
    bool connects;                // the call is the connect itself
    int (*prepare)();             // after the connect: a handle or 0
    long long (*run)(int h);      // the call; its result (0 for void calls); the
                                  // connect rows call connect_to instead
    int timeouts_pending;         // its bound after an interim reply, in T
    Layer layer = Layer::Session; // whose call it is
};

int warm_tree()
{
    int n = vdsmb3c_list("media", "");
    return n >= 0 ? 0 : n;
}
int open_big()
{
    int h = vdsmb3c_open("media", "big.bin");
    return h > 0 ? h : (h ? h : -1);
}
char g_buf[300000];

// The handler's and the backend's settings name the peer's port.
int g_port = 0;
char g_settings[256];
char g_out[1 << 16];
const char *settings()
{
    snprintf(g_settings, sizeof g_settings,
             "{\"HostName\":\"127.0.0.1\",\"Port\":%d,\"UserName\":\"alice\","
             "\"Password\":\"wonderland\",\"Path\":\"media\"}",
             g_port);
    return g_settings;
}
long long handler_validate()
{
    return vdrch_get()->validate(nullptr, settings(), g_out, sizeof g_out);
}
long long handler_list()
{
    return vdrch_get()->list(nullptr, settings(), "media/Album", g_out, sizeof g_out);
}
const vdffa_backend *backend() { return (const vdffa_backend *)vdsmb3c_vdffa_backend(); }
vdffa_item g_items[64];
long long backend_list()
{
    vdffa_page p;
    memset(&p, 0, sizeof p);
    p.struct_size = sizeof p;
    p.items = g_items;
    p.cap = 64;
    return backend()->list(backend()->ctx, "Album", &p);
}
// The backend open on the share, its tree connected.
int backend_open_tree()
{
    int rc = backend()->open(backend()->ctx, settings());
    if (rc != VDFFA_OK)
        return -rc;
    vdffa_page p;
    memset(&p, 0, sizeof p);
    p.struct_size = sizeof p;
    p.items = g_items;
    p.cap = 64;
    rc = backend()->list(backend()->ctx, "", &p);
    return rc == VDFFA_OK ? 0 : -rc;
}

const Call kCalls[] = {
    // The connect's whole call ends within T, an interim reply or not.
    {"connect_negotiate", SMB2_NEGOTIATE, true, nullptr, nullptr, 1},
    {"connect_session_setup", SMB2_SESSION_SETUP, true, nullptr, nullptr, 1},
    {"list_create", SMB2_CREATE, false, warm_tree,
     [](int) -> long long { return vdsmb3c_list("media", "Album"); }, 2},
    {"list_query_directory", SMB2_QUERY_DIRECTORY, false, warm_tree,
     [](int) -> long long { return vdsmb3c_list("media", "Album"); }, 2},
    {"list_tree_connect", SMB2_TREE_CONNECT, false, nullptr,
     [](int) -> long long { return vdsmb3c_list("media", "Album"); }, 2},
    {"open", SMB2_CREATE, false, warm_tree,
     [](int) -> long long { return vdsmb3c_open("media", "big.bin"); }, 2},
    {"read_at", SMB2_READ, false, open_big,
     [](int h) -> long long { return vdsmb3c_read_at(h, 4096, g_buf, 65536); }, 2},
    {"read_full", SMB2_READ, false, open_big,
     [](int h) -> long long { return vdsmb3c_read_full(h, 1000, g_buf, sizeof g_buf); }, 2},
    {"shares", SMB2_CREATE, false, nullptr, [](int) -> long long { return vdsmb3c_shares(); }, 2},
    {"close", SMB2_CLOSE, false, open_big,
     [](int h) -> long long {
         vdsmb3c_close(h);
         return 0;
     },
     2},
    // The goodbye of a disconnect ends within T, all of it.
    {"disconnect", SMB2_TREE_DISCONNECT, false, warm_tree,
     [](int) -> long long {
         vdsmb3c_disconnect();
         return 0;
     },
     1},
    // The content handler: its bound is the sum of the bounds of the calls
    // it makes, the connect's T, then T (2 T after an interim reply) for the
    // request the server holds, the others answered at once.
    {"handler_validate_session_setup", SMB2_SESSION_SETUP, false, nullptr,
     [](int) -> long long { return handler_validate(); }, 1, Layer::Handler},
    {"handler_validate", SMB2_CREATE, false, nullptr,
     [](int) -> long long { return handler_validate(); }, 2, Layer::Handler},
    {"handler_list", SMB2_QUERY_DIRECTORY, false, nullptr,
     [](int) -> long long { return handler_list(); }, 2, Layer::Handler},
    {"handler_stream_url", SMB2_CREATE, false, nullptr,
     [](int) -> long long {
         return vdrch_get()->stream_url(nullptr, settings(), "{\"path\":\"media/big.bin\"}", g_out,
                                        sizeof g_out);
     },
     2, Layer::Handler},
    // The file-access backend.
    {"backend_open", SMB2_SESSION_SETUP, false, nullptr,
     [](int) -> long long { return backend()->open(backend()->ctx, settings()); }, 1,
     Layer::Backend},
    {"backend_list", SMB2_QUERY_DIRECTORY, false, backend_open_tree,
     [](int) -> long long { return backend_list(); }, 2, Layer::Backend},
    {"backend_stat", SMB2_CREATE, false, backend_open_tree,
     [](int) -> long long {
         vdffa_item it;
         memset(&it, 0, sizeof it);
         it.struct_size = sizeof it;
         return backend()->stat(backend()->ctx, "big.bin", &it);
     },
     2, Layer::Backend},
    // Its close is a disconnect: the goodbye ends within T.
    {"backend_close", SMB2_TREE_DISCONNECT, false, backend_open_tree,
     [](int) -> long long {
         backend()->close(backend()->ctx);
         return 0;
     },
     1, Layer::Backend},
};

// What a failed call of a layer returns when its connection failed.
long long net_code(Layer l)
{
    switch (l) {
    case Layer::Session:
        return VD3C_ENET;
    case Layer::Handler:
        return VDRCH_E_NETWORK;
    case Layer::Backend:
        return VDFFA_E_IO;
    }
    return 0;
}

struct Row {
    const Call *call;
    Behaviour behaviour;
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.call->name << "_" << name_of(r.behaviour); }

std::vector<Row> rows()
{
    std::vector<Row> v;
    for (const Call &c : kCalls)
        for (Behaviour b : {Behaviour::Stall, Behaviour::Drip, Behaviour::Pend})
            v.push_back({&c, b});
    return v;
}

class CallBounds : public testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, vdsmb3c_use_fake(kTree));
        ASSERT_EQ(0, vdsmb3c_use_sockets());
        setenv("VDSMB3C_RECONNECT", "0", 1);
        ASSERT_EQ(0, vdsmb3c_set_timeout(kT));
    }
    void TearDown() override
    {
        vdsmb3c_disconnect();
        unsetenv("VDSMB3C_RECONNECT");
        vdsmb3c_set_timeout(30000);
    }
};

int connect_to(int port) { return vdsmb3c_connect("127.0.0.1", port, "", "alice", "wonderland"); }

TEST_P(CallBounds, EndsWithinItsBound)
{
    const Row &row = GetParam();
    const Call &c = *row.call;
    BoundPeer peer;
    ASSERT_NE(0, peer.port());
    g_port = peer.port();
    int h = 0;
    if (!c.connects && c.layer == Layer::Session) {
        ASSERT_EQ(0, connect_to(peer.port())) << vdsmb3c_last_error();
    }
    if (c.prepare) {
        h = c.prepare();
        ASSERT_GE(h, 0) << vdsmb3c_last_error();
    }
    peer.arm(c.cmd, row.behaviour);
    g_out[0] = '\0';
    long long t0 = vd3c_now_ms();
    long long rc = c.connects ? connect_to(peer.port()) : c.run(h);
    long long took = vd3c_now_ms() - t0;
    // The handler's message is its error document; the others leave it in
    // the session.
    std::string msg = c.layer == Layer::Handler ? g_out : vdsmb3c_last_error();
    EXPECT_EQ(1, peer.hits()) << "the behaviour met its request";

    long long bound = (row.behaviour == Behaviour::Pend ? c.timeouts_pending : 1) * (long long)kT;
    EXPECT_LT(took, bound + kAllowance) << "the call took " << took << " ms: " << msg;
    bool returns_code = c.cmd != SMB2_CLOSE && c.cmd != SMB2_TREE_DISCONNECT;
    if (returns_code) {
        EXPECT_EQ(net_code(c.layer), rc) << msg;
        if (c.layer == Layer::Session) {
            EXPECT_EQ(VD3C_ENET, vdsmb3c_last_code());
        }
    }
    if (row.behaviour == Behaviour::Pend && c.timeouts_pending == 2) {
        // Held to the pending bound, not failed at the first time-out, then
        // cancelled with the request's MessageId and the interim's AsyncId.
        EXPECT_GE(took, 2 * kT - 50);
        for (int i = 0; i < 200 && peer.cancels() == 0; i++)
            usleep(10000); // the peer's thread reads it
        EXPECT_EQ(peer.pended_mid(), peer.cancel_mid());
        EXPECT_TRUE(peer.cancel_async());
        EXPECT_TRUE(peer.cancel_signed()) << "the session signs: so does its CANCEL";
        if (returns_code) {
            EXPECT_NE(std::string::npos, msg.find("pending for ")) << msg;
            EXPECT_NE(std::string::npos, msg.find("; the request was cancelled")) << msg;
        }
        if (c.layer == Layer::Session) {
            // The connection stayed in step: the next call works.
            int n = vdsmb3c_list("media", "Album");
            EXPECT_GT(n, 0) << vdsmb3c_last_error();
            int h2 = vdsmb3c_open("media", "big.bin");
            EXPECT_GT(h2, 0) << vdsmb3c_last_error();
            if (h2 > 0) {
                EXPECT_EQ(65536, vdsmb3c_read_at(h2, 0, g_buf, 65536)) << vdsmb3c_last_error();
                vdsmb3c_close(h2);
            }
        } else if (c.layer == Layer::Backend) {
            // The backend's connection stayed: its next list works.
            EXPECT_EQ(VDFFA_OK, backend_list()) << vdsmb3c_last_error();
        }
    } else if (c.layer == Layer::Session && !c.connects && c.cmd != SMB2_TREE_DISCONNECT) {
        // The server stopped answering: the next call says so at once.
        long long t1 = vd3c_now_ms();
        EXPECT_EQ(VD3C_ENET, vdsmb3c_list("media", "Album"));
        EXPECT_LT(vd3c_now_ms() - t1, kAllowance);
    } else if (c.layer == Layer::Backend && c.cmd != SMB2_TREE_DISCONNECT &&
               c.cmd != SMB2_SESSION_SETUP) {
        // The backend's connection is ended: its next list says so at once.
        long long t1 = vd3c_now_ms();
        EXPECT_EQ(VDFFA_E_IO, backend_list());
        EXPECT_LT(vd3c_now_ms() - t1, kAllowance);
    }
    if (c.layer == Layer::Handler) {
        // Nothing of the handler's connection survives its call: the next
        // one connects again and works.
        vdsmb3c_set_timeout(20000);
        EXPECT_EQ(VDRCH_OK, handler_list()) << g_out;
    }
    if (c.layer == Layer::Backend)
        backend()->close(backend()->ctx);
    vdsmb3c_disconnect();
    // A new connection to the same peer works.
    vdsmb3c_set_timeout(20000);
    EXPECT_EQ(0, connect_to(peer.port())) << vdsmb3c_last_error();
}

INSTANTIATE_TEST_SUITE_P(Rows, CallBounds, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row> &i) {
                             return std::string(i.param.call->name) + "_" +
                                    name_of(i.param.behaviour);
                         });

// The backend's stat opens the entry and, when that fails, lists it as a
// folder; a failure of the server (here a CREATE cancelled after its
// pending bound) is the answer, so a server that keeps every CREATE pending
// holds stat for one pending bound, not one per request.
TEST(CallBoundsBackend, StatOfAFileEveryCreatePended)
{
    constexpr int kT2 = 1000; // long enough that 4 T is past 2 T + the allowance
    ASSERT_EQ(0, vdsmb3c_use_fake(kTree));
    ASSERT_EQ(0, vdsmb3c_use_sockets());
    setenv("VDSMB3C_RECONNECT", "0", 1);
    ASSERT_EQ(0, vdsmb3c_set_timeout(kT2));
    BoundPeer peer;
    g_port = peer.port();
    ASSERT_EQ(0, backend_open_tree()) << vdsmb3c_last_error();
    peer.arm(SMB2_CREATE, Behaviour::Pend, true);
    vdffa_item it;
    memset(&it, 0, sizeof it);
    it.struct_size = sizeof it;
    long long t0 = vd3c_now_ms();
    int rc = backend()->stat(backend()->ctx, "big.bin", &it);
    long long took = vd3c_now_ms() - t0;
    std::string msg = vdsmb3c_last_error();
    peer.arm(SMB2_CREATE, Behaviour::Pend, false);
    backend()->close(backend()->ctx);
    vdsmb3c_disconnect();
    unsetenv("VDSMB3C_RECONNECT");
    vdsmb3c_set_timeout(30000);
    EXPECT_EQ(VDFFA_E_IO, rc) << msg;
    EXPECT_LT(took, 2 * kT2 + kAllowance) << "stat took " << took << " ms over " << peer.hits()
                                          << " pended CREATEs: " << msg;
}

// Loops a server's answers drive: a share enumeration whose pipe READs
// never finish the answer, a folder listing the server never ends. Each
// ends within its count bound or its time bound (docs/security.md, "Limits on what a
// server sends"; docs/guide.md, "Large folders"), whichever comes first, through the
// exported call and over TCP.
const char *kLoopTree = R"({
  "users": [{"name": "alice", "pass": "wonderland"}],
  "dialect_3": 311,
  "shares": [{"name": "media", "root": [
    {"name": "Album", "generate": 40, "prefix": "track"},
    {"name": "full", "generate": 50000, "prefix": "f"}]}]
})";

struct LoopRow {
    const char *name;
    Loop loop;           // a share enumeration's READs, or None for a listing
    const char *folder;  // the listing's folder (endless_listing)
    int t_ms;            // the call's time-out
    int page;            // entries a listing reply (the fake's page switch)
    int drip_ms;         // hold of each listing reply (listing_drip_ms)
    int bound_t;         // the documented bound, in time-outs: 0 = at once
    int min_t;           // the least the call must take, in time-outs
    long long rc;        // what the call returns
    const char *msg;     // start of its message, or NULL (a listing cut)
};

// The counts' rows run with a time-out of 2 s so that the count bound,
// not the time bound of 2 T, is the one that ends them on a loaded machine.
const LoopRow kLoopRows[] = {
    {"shares_overflow_1_byte", Loop::Overflow1, nullptr, kT, 0, 0, 0, 0, VD3C_EPROTO,
     "srvsvc: the server answered a pipe READ of 65536 bytes with 1 byte and BUFFER_OVERFLOW: "
     "the share list makes no progress"},
    {"shares_4096_reads", Loop::OneByte, nullptr, 2000, 0, 0, 2, 0, VD3C_EPROTO,
     "srvsvc: the server did not complete the share list within 4096 pipe READs"},
    {"shares_2048_fragments", Loop::TinyFragments, nullptr, 2000, 0, 0, 2, 0, VD3C_EPROTO,
     "srvsvc: the server did not complete the share list within 2048 fragments"},
    // Full-size fragments reach the 4 MiB of answer after 64 of them.
    {"shares_full_fragments", Loop::FullFragments, nullptr, 2000, 0, 0, 2, 0, VD3C_ELIMIT,
     "srvsvc answer larger than 4194304 bytes"},
    {"shares_slow_reads", Loop::Slow, nullptr, kT, 0, 0, 2, 2, VD3C_EPROTO,
     "srvsvc: the server did not complete the share list within 800 ms ("},
    // A reply every 0.3 T of one entry: the time bound of 8 T ends it long
    // before the 65536 requests or the 50000 entries would.
    {"list_endless", Loop::None, "Album", kT, 1, kT * 3 / 10, 9, 8, VD3C_EPROTO,
     "QUERY_DIRECTORY: the server did not end the folder's listing within 3200 ms "
     "(8 times the time-out)"},
    // Past the cap of 50000 entries the same bound ends the count of what
    // is left out: the listing is cut, the rest unknown.
    {"list_endless_past_the_cap", Loop::None, "full", kT, 1000, 10, 9, 8, 50000, nullptr},
};

void PrintTo(const LoopRow &r, std::ostream *os) { *os << r.name; }

class CallLoops : public testing::TestWithParam<LoopRow> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, vdsmb3c_use_fake(kLoopTree));
        ASSERT_EQ(0, vdsmb3c_use_sockets());
        setenv("VDSMB3C_RECONNECT", "0", 1);
    }
    void TearDown() override
    {
        vdsmb3c_disconnect();
        for (const char *f : {"endless_listing", "page", "listing_drip_ms"})
            vdsmb3c_fake_set_fault(f, 0);
        unsetenv("VDSMB3C_RECONNECT");
        vdsmb3c_set_timeout(30000);
    }
};

TEST_P(CallLoops, EndsWithinItsBound)
{
    const LoopRow &row = GetParam();
    // Slow runs (VD3C_TEST_TIME_SCALE) stretch the time-out, except in the
    // rows whose expected message names it.
    const int t_ms =
        row.msg && strstr(row.msg, " ms") ? row.t_ms : row.t_ms * vd3ct::time_scale();
    ASSERT_EQ(0, vdsmb3c_set_timeout(t_ms));
    BoundPeer peer;
    ASSERT_NE(0, peer.port());
    ASSERT_EQ(0, connect_to(peer.port())) << vdsmb3c_last_error();
    ASSERT_EQ(0, warm_tree()) << vdsmb3c_last_error();
    long long t0 = 0, rc = 0;
    if (row.loop != Loop::None) {
        peer.set_loop(row.loop);
        t0 = vd3c_now_ms();
        rc = vdsmb3c_shares();
    } else {
        ASSERT_EQ(0, vdsmb3c_fake_set_fault("endless_listing", 1));
        ASSERT_EQ(0, vdsmb3c_fake_set_fault("page", row.page));
        ASSERT_EQ(0, vdsmb3c_fake_set_fault("listing_drip_ms", row.drip_ms));
        t0 = vd3c_now_ms();
        rc = vdsmb3c_list("media", row.folder);
    }
    long long took = vd3c_now_ms() - t0;
    std::string msg = vdsmb3c_last_error();
    for (const char *f : {"endless_listing", "page", "listing_drip_ms"})
        vdsmb3c_fake_set_fault(f, 0);
    peer.set_loop(Loop::None);

    EXPECT_EQ(row.rc, rc) << msg;
    EXPECT_LT(took, (long long)row.bound_t * t_ms + kAllowance) << "the call took " << took
                                                                     << " ms: " << msg;
    EXPECT_GE(took, (long long)row.min_t * t_ms - 50) << msg;
    if (row.msg) {
        EXPECT_EQ(0u, msg.rfind(row.msg, 0)) << msg;
    } else {
        long long rest = 0;
        EXPECT_EQ(1, vdsmb3c_list_truncated(&rest));
        EXPECT_EQ(-1, rest) << "the server never said how many are left";
    }
    if (row.loop == Loop::Overflow1) {
        EXPECT_EQ(1, peer.loop_reads());
    }
    // The loop was the server's answers, not the connection: the session
    // goes on.
    EXPECT_GT(vdsmb3c_list("media", "Album"), 0) << vdsmb3c_last_error();
    if (row.loop != Loop::None) {
        EXPECT_EQ(1, vdsmb3c_shares()) << vdsmb3c_last_error();
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CallLoops, testing::ValuesIn(kLoopRows),
                         [](const testing::TestParamInfo<LoopRow> &i) {
                             return std::string(i.param.name);
                         });

// A cancel by the host ends a pending wait at once, and the connection
// stays: the CANCEL is not needed for that, the orphaned MessageId's late
// reply is dropped.
TEST(CallBoundsCancel, AHostCancelEndsAPendingWaitAtOnce)
{
    ASSERT_EQ(0, vdsmb3c_use_fake(kTree));
    ASSERT_EQ(0, vdsmb3c_use_sockets());
    setenv("VDSMB3C_RECONNECT", "0", 1);
    ASSERT_EQ(0, vdsmb3c_set_timeout(5000));
    BoundPeer peer;
    ASSERT_EQ(0, connect_to(peer.port())) << vdsmb3c_last_error();
    ASSERT_EQ(0, warm_tree()) << vdsmb3c_last_error();
    peer.arm(SMB2_CREATE, Behaviour::Pend);
    int sid = vdsmb3c_session_current();
    std::thread canceller([sid] {
        usleep(300000);
        vdsmb3c_cancel(sid);
    });
    long long t0 = vd3c_now_ms();
    int h = vdsmb3c_open("media", "big.bin");
    long long took = vd3c_now_ms() - t0;
    canceller.join();
    EXPECT_EQ(VD3C_ENET, h);
    EXPECT_STREQ("cancelled", vdsmb3c_last_error());
    EXPECT_LT(took, 300 + kAllowance);
    EXPECT_EQ(1, peer.hits());
    // The connection stays: the next calls work.
    EXPECT_GT(vdsmb3c_list("media", "Album"), 0) << vdsmb3c_last_error();
    EXPECT_GT(vdsmb3c_open("media", "big.bin"), 0) << vdsmb3c_last_error();
    vdsmb3c_disconnect();
    unsetenv("VDSMB3C_RECONNECT");
    vdsmb3c_set_timeout(30000);
}

// With reconnection on (the default), a request the server keeps pending
// is cancelled and the call fails once: the connection is in step, so the
// failure is not a lost connection and nothing reconnects for it (a new
// connection would meet the same server), and the session goes on.
TEST(CallBoundsReconnect, ACancelledPendingRequestIsNotRetried)
{
    ASSERT_EQ(0, vdsmb3c_use_fake(kTree));
    ASSERT_EQ(0, vdsmb3c_use_sockets());
    setenv("VDSMB3C_RECONNECT_MS", "2000", 1);
    ASSERT_EQ(0, vdsmb3c_set_timeout(kT));
    BoundPeer peer;
    ASSERT_EQ(0, connect_to(peer.port())) << vdsmb3c_last_error();
    ASSERT_EQ(0, warm_tree()) << vdsmb3c_last_error();
    peer.arm(SMB2_CREATE, Behaviour::Pend, false);
    long long t0 = vd3c_now_ms();
    int h = vdsmb3c_open("media", "big.bin");
    long long took = vd3c_now_ms() - t0;
    std::string msg = vdsmb3c_last_error();
    EXPECT_EQ(VD3C_ENET, h) << msg;
    EXPECT_NE(std::string::npos, msg.find("pending for ")) << msg;
    EXPECT_EQ(1, peer.hits());
    EXPECT_GE(took, 2 * kT - 50);
    EXPECT_LT(took, 2 * kT + kAllowance) << took << " ms over " << peer.hits() << " tries";
    std::string report = vdsmb3c_session_json();
    EXPECT_NE(std::string::npos, report.find("\"reconnects\":0")) << report;
    EXPECT_GT(vdsmb3c_list("media", "Album"), 0) << vdsmb3c_last_error();
    vdsmb3c_disconnect();
    unsetenv("VDSMB3C_RECONNECT_MS");
    vdsmb3c_set_timeout(30000);
}

} // namespace
