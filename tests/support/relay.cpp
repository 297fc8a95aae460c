// Tampering relay: see relay.h.
//
// Layout of one connection: the serving thread connects to the target, runs
// the client-to-server direction itself and a second thread runs the
// server-to-client direction; each writes to one socket only (the client is
// written by the server-to-client thread alone, forged and reflected frames
// included). A rule that replaces a reply leaves a pending entry on the
// connection before its request is forwarded, so the reply cannot overtake it.
#include "relay.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vd3ct {

namespace {

constexpr size_t kHdr = 64;         // SMB2 header (MS-SMB2 2.2.1)
constexpr size_t kTfHdr = 52;       // TRANSFORM_HEADER (MS-SMB2 2.2.41)
constexpr uint32_t kStPending = 0x00000103u;
constexpr uint32_t kFlagAsync = 0x00000002u;
constexpr uint32_t kCtlValidateNegotiate = 0x00140204u;
// OriginalMessageSize of the client's sealed READ (header + 49-byte body)
// and CLOSE (header + 24).
constexpr size_t kSealedReadSize = kHdr + 49;
constexpr size_t kSealedCloseSize = kHdr + 24;

// Uses the steady clock, so a change of the wall clock can neither stretch nor cut short a
// deadline built from it.
long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// SMB2 fields are little-endian, so the low byte comes first: bytes 34 12 give 0x1234. These
// readers do no bounds check; the caller must have checked the payload size.
uint16_t r16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t r32(const uint8_t *p) { return (uint32_t)r16(p) | ((uint32_t)r16(p + 2) << 16); }
uint64_t r64(const uint8_t *p) { return (uint64_t)r32(p) | ((uint64_t)r32(p + 4) << 32); }
void w16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void w32(uint8_t *p, uint32_t v)
{
    w16(p, v & 0xFFFF);
    w16(p + 2, v >> 16);
}
void w64(uint8_t *p, uint64_t v)
{
    w32(p, (uint32_t)v);
    w32(p + 4, (uint32_t)(v >> 32));
}
// The put functions append and may reallocate the vector, so a pointer taken into it earlier must
// not be used afterwards. The w functions overwrite bytes that already exist.
void put16(Bytes &b, uint32_t v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}
void put32(Bytes &b, uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// Requires a whole 64-byte header besides the magic, which is why callers may read header fields
// up to offset 63 without another size check.
bool is_smb2(const Bytes &p) { return p.size() >= kHdr && p[0] == 0xFE && p[1] == 'S' && p[2] == 'M' && p[3] == 'B'; }
// Same guarantee for the 52-byte transform header: the signature at 4, the original size at 36 and
// the session id at 44 are all present once this returns true.
bool is_sealed(const Bytes &p) { return p.size() >= kTfHdr && p[0] == 0xFD && p[1] == 'S' && p[2] == 'M' && p[3] == 'B'; }

// Polls fd in slices so that stop is seen. 1 ready, 0 timed out or stopped,
// -1 error. ms < 0 waits until stop.
int wait_fd(int fd, short ev, int ms, const std::atomic<bool> &stop)
{
    long long end = ms < 0 ? 0 : now_ms() + ms;
    while (!stop.load()) {
        // A stop request is noticed within about 100 ms even when the descriptor stays quiet,
        // because the flag is tested again after each slice.
        int slice = 100;
        if (ms >= 0) {
            long long left = end - now_ms();
            if (left <= 0)
                return 0;
            // The last slice is shortened to the time left: with ms at 250 and no event, the waits
            // are about 100, 100 and 50.
            if (left < slice)
                slice = (int)left;
        }
        struct pollfd p = {fd, ev, 0};
        int r = poll(&p, 1, slice);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        // Error and hangup events count as ready too, so a socket that was shut down wakes the
        // caller, whose next recv or send then reports the end.
        if (r > 0)
            return 1;
    }
    return 0;
}

// Reads exactly n bytes; the first byte may take until stop (idle_ok), the
// rest at most timeout_ms each wait.
bool read_exact(int fd, uint8_t *p, size_t n, bool idle_ok, int timeout_ms, const std::atomic<bool> &stop)
{
    size_t got = 0;
    while (got < n) {
        // The unlimited wait holds only while nothing has arrived. After the first byte the
        // timeout applies, and it starts anew for each wait, so a slow but steady sender is not
        // cut off.
        int w = wait_fd(fd, POLLIN, (idle_ok && got == 0) ? -1 : timeout_ms, stop);
        if (w != 1)
            return false;
        ssize_t r = recv(fd, p + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += (size_t)r;
    }
    return true;
}

// One NBSS frame: 0 ok, 1 the peer closed or the relay stops, -1 a broken
// frame (a non-session-message header or a read that timed out mid-frame).
int read_frame(int fd, Bytes *payload, uint8_t *type, int timeout_ms, const std::atomic<bool> &stop)
{
    uint8_t h[4];
    // The first byte is read alone to tell a quiet end from a broken frame: failing here means the
    // stream ended between frames, failing on a later byte means it ended inside one.
    if (!read_exact(fd, h, 1, true, timeout_ms, stop))
        return 1;
    if (!read_exact(fd, h + 1, 3, false, timeout_ms, stop))
        return -1;
    *type = h[0];
    // The length is 24 bits, big-endian, unlike the SMB2 fields: bytes 00 01 02 mean 258. The
    // largest possible payload is therefore 16777215 bytes.
    size_t len = ((size_t)h[1] << 16) | ((size_t)h[2] << 8) | h[3];
    payload->assign(len, 0);
    if (len && !read_exact(fd, payload->data(), len, false, timeout_ms, stop))
        return -1;
    return 0;
}

bool send_all(int fd, const uint8_t *p, size_t n, int timeout_ms, const std::atomic<bool> &stop)
{
    size_t done = 0;
    while (done < n) {
        // MSG_DONTWAIT turns a full socket buffer into EAGAIN, so the waiting happens in wait_fd,
        // where stop and the timeout are seen. MSG_NOSIGNAL makes a closed peer an error return
        // instead of a SIGPIPE that would end the process.
        ssize_t r = ::send(fd, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_fd(fd, POLLOUT, timeout_ms, stop) != 1)
                return false;
            continue;
        }
        if (r <= 0)
            return false;
        done += (size_t)r;
    }
    return true;
}

bool send_frame(int fd, uint8_t type, const Bytes &payload, int timeout_ms, const std::atomic<bool> &stop)
{
    size_t n = payload.size();
    // A longer payload does not fit the 24-bit length field; its size would be truncated and the
    // peer would lose the frame boundaries.
    if (n > 0xFFFFFF)
        return false;
    uint8_t h[4] = {type, (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n};
    return send_all(fd, h, 4, timeout_ms, stop) && send_all(fd, payload.data(), n, timeout_ms, stop);
}

int connect_local(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (connect(s, (struct sockaddr *)&a, sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// The NEGOTIATE request rewritten as the rule says; false when it is not a
// NEGOTIATE request the relay can read (payload unchanged then).
bool rewrite_negotiate(Bytes *payload, const Relay::Rule &rule)
{
    const Bytes &p = *payload;
    // The size test also protects the subtraction below: with fewer than 100 bytes, p.size() -
    // kHdr - 36 would wrap around to a huge value.
    if (!is_smb2(p) || r16(p.data() + 12) != kSmb2Negotiate || p.size() < kHdr + 36)
        return false;
    const uint8_t *b = p.data() + kHdr;
    size_t count = r16(b + 2);
    // Compares by division so that the dialect list is known to lie inside the payload before it
    // is read. A 110-byte payload has 10 bytes after the fixed part and so can hold at most 5
    // dialects.
    if (count > (p.size() - kHdr - 36) / 2)
        return false;
    std::vector<uint16_t> dialects;
    for (size_t i = 0; i < count; i++)
        dialects.push_back(r16(b + 36 + 2 * i));
    bool had_311 = false;
    for (uint16_t d : dialects)
        had_311 = had_311 || d == 0x0311;
    // These eight bytes hold the negotiate context offset and count only when 3.1.1 is offered;
    // otherwise they are ClientStartTime, so they are not trusted as an offset without had_311.
    uint32_t ctx_off = r32(b + 28);
    uint16_t ctx_count = r16(b + 32);
    bool has_ctx = had_311 && ctx_count > 0 && ctx_off >= kHdr + 36 && ctx_off <= p.size();

    // An empty list in the rule means the client's own dialects are kept, which lets a rule change
    // just the capabilities or the security mode.
    std::vector<uint16_t> out = rule.dialects.empty() ? dialects : rule.dialects;
    bool keep_ctx = false;
    for (uint16_t d : out)
        keep_ctx = keep_ctx || d == 0x0311;
    // Contexts survive only if the client sent them and the outgoing list still has 3.1.1. Adding
    // 3.1.1 to a request without contexts does not create any.
    keep_ctx = keep_ctx && has_ctx;

    Bytes n(p.begin(), p.begin() + kHdr + 36);
    uint8_t *nb = n.data() + kHdr;
    w16(nb + 2, (uint32_t)out.size());
    if (rule.security_mode >= 0)
        w16(nb + 4, (uint32_t)rule.security_mode);
    // Bits are cleared first and set second, so a bit named in both masks ends up set.
    w32(nb + 8, (r32(nb + 8) & ~rule.caps_clear) | rule.caps_set);
    for (uint16_t d : out)
        put16(n, d);
    if (keep_ctx) {
        // Contexts must start on an 8-byte boundary. Three dialects end at 100 + 6 = 106, so six
        // zero bytes follow and the new offset is 112.
        while (n.size() % 8)
            n.push_back(0);
        // Goes through n.data() again because the appends above may have moved the buffer and left
        // nb dangling.
        w32(n.data() + kHdr + 28, (uint32_t)n.size());
        n.insert(n.end(), p.begin() + ctx_off, p.end());
    } else {
        // ClientStartTime (MS-SMB2 2.2.3): zero without 3.1.1.
        memset(n.data() + kHdr + 28, 0, 8);
    }
    *payload = std::move(n);
    return true;
}

// Builds a 72-byte body: 48 fixed bytes and the 24-byte info, which therefore starts at 64 + 48 =
// 112 from the header. If the NEGOTIATE reply is missing or too short, the info stays all zero.
Bytes validate_body(const Bytes &neg_reply)
{
    // IOCTL response (MS-SMB2 2.2.32) carrying VALIDATE_NEGOTIATE_INFO
    // (2.2.32.6): Capabilities, Guid, SecurityMode, Dialect of the NEGOTIATE
    // reply (2.2.4) the client was given.
    Bytes b;
    put16(b, 49);
    put16(b, 0);
    put32(b, kCtlValidateNegotiate);
    for (int i = 0; i < 16; i++)
        b.push_back(0xFF);
    put32(b, (uint32_t)(kHdr + 48)); // InputOffset
    put32(b, 0);
    put32(b, (uint32_t)(kHdr + 48)); // OutputOffset
    put32(b, 24);
    put32(b, 0);
    put32(b, 0);
    uint8_t info[24] = {};
    if (neg_reply.size() >= kHdr + 28) {
        const uint8_t *nb = neg_reply.data() + kHdr;
        memcpy(info, nb + 24, 4);     // Capabilities
        memcpy(info + 4, nb + 8, 16); // ServerGuid
        memcpy(info + 20, nb + 2, 2); // SecurityMode
        memcpy(info + 22, nb + 4, 2); // DialectRevision
    }
    b.insert(b.end(), info, info + 24);
    return b;
}

std::string hex32(uint32_t v)
{
    char t[16];
    snprintf(t, sizeof t, "0x%08x", v);
    return t;
}

} // namespace

// The fixed part is 16 bytes, so the data starts at 64 + 16 = 80 = 0x50. The structure size of 17
// counts one byte of the variable part, hence the single filler byte when data is empty; the
// length field still says 0.
Bytes read_reply_body(const Bytes &data)
{
    Bytes b;
    put16(b, 17);
    b.push_back(0x50); // DataOffset: right after the 16 fixed bytes
    b.push_back(0);
    put32(b, (uint32_t)data.size());
    put32(b, 0);
    put32(b, 0);
    b.insert(b.end(), data.begin(), data.end());
    if (data.empty())
        b.push_back(0);
    return b;
}

// Everything but the structure size is zero, so the times, sizes and attributes in this reply
// carry no information.
Bytes close_reply_body()
{
    Bytes b(60, 0);
    w16(b.data(), 60);
    return b;
}

Bytes simple_reply_body()
{
    Bytes b(4, 0);
    w16(b.data(), 4);
    return b;
}

// Nine bytes are the eight fixed ones with a zero ByteCount plus the one byte of error data that
// the structure size counts.
Bytes error_reply_body()
{
    Bytes b(9, 0);
    w16(b.data(), 9);
    return b;
}

struct Relay::Pending {
    Action action;
    int rule;
    bool sealed;
    uint64_t mid;       // of the request (predicted when sealed)
    uint16_t command;
    uint16_t charge;
    uint32_t pid;       // header bytes 32..35 of the request
    uint32_t tid;
    uint64_t sid;
    Bytes request;      // the request payload as the client sent it
    long flip_sealed_at = -1; // the rule's, for an EditReply of a sealed reply
};

// State shared by the two threads of one connection. Its mu guards pending, next_mid, last_tid and
// neg_reply, while the closing of the sockets is guarded by the relay's mu_. No code holds both
// mutexes at once; keep it so, or a lock order has to be defined.
struct Relay::Conn {
    int cfd = -1;
    int sfd = -1;
    int index = 0;
    std::mutex mu;
    std::vector<Pending> pending;
    uint64_t next_mid = 0;  // predicted MessageId of the next request
    uint32_t last_tid = 0;  // of the last clear TREE_CONNECT reply
    Bytes neg_reply;        // the server's NEGOTIATE reply on this connection
    std::atomic<bool> done{false};
};

// Binds to port 0 on loopback, so the system picks a free port, which getsockname then reads back.
// The accept thread starts last, when lfd_ and port_ are final; on failure no thread runs and
// error_ tells why.
Relay::Relay(int target_port) : target_(target_port)
{
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd_ < 0) {
        error_ = "socket failed";
        return;
    }
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    if (bind(lfd_, (struct sockaddr *)&a, sizeof a) != 0 || listen(lfd_, 16) != 0 ||
        getsockname(lfd_, (struct sockaddr *)&a, &al) != 0) {
        error_ = "bind/listen failed";
        ::close(lfd_);
        lfd_ = -1;
        return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. The acceptor is joined first, so no connection or thread can be added
// afterwards; then the sockets are shut down to wake blocked threads; lfd_ is closed only when
// nothing polls it any more.
Relay::~Relay()
{
    stop_ = true;
    if (acceptor_.joinable())
        acceptor_.join();
    std::vector<std::thread> ths;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto &c : conns_) {
            if (c->cfd >= 0)
                shutdown(c->cfd, SHUT_RDWR);
            if (c->sfd >= 0)
                shutdown(c->sfd, SHUT_RDWR);
        }
        // The threads are taken out so that they can be joined without mu_, since serve needs that
        // mutex for its cleanup and joining under it would deadlock.
        ths.swap(threads_);
    }
    for (auto &t : ths)
        if (t.joinable())
            t.join();
    if (lfd_ >= 0)
        ::close(lfd_);
}

// The returned index names the rule for fired() until clear_rules(), after which numbering starts
// at 0 again.
int Relay::add(const Rule &r)
{
    std::lock_guard<std::mutex> g(mu_);
    rules_.push_back({r, 0, 0});
    return (int)rules_.size() - 1;
}

void Relay::clear_rules()
{
    std::lock_guard<std::mutex> g(mu_);
    rules_.clear();
}

// Counts matched requests, not replaced replies: for rules that act on the reply it rises before
// the reply exists, while changed_ rises once the reply is changed. An index out of range gives 0.
int Relay::fired(int i) const
{
    std::lock_guard<std::mutex> g(mu_);
    return i >= 0 && i < (int)rules_.size() ? rules_[(size_t)i].fired : 0;
}

int Relay::requests_total() const
{
    std::lock_guard<std::mutex> g(mu_);
    return (int)requests_.size();
}

int Relay::replies_total() const
{
    std::lock_guard<std::mutex> g(mu_);
    return (int)replies_.size();
}

int Relay::changed_total() const
{
    std::lock_guard<std::mutex> g(mu_);
    return changed_;
}

std::vector<RelayRequest> Relay::requests() const
{
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

std::vector<RelayReply> Relay::replies() const
{
    std::lock_guard<std::mutex> g(mu_);
    return replies_;
}

std::string Relay::error() const
{
    std::lock_guard<std::mutex> g(mu_);
    return error_;
}

std::string Relay::log() const
{
    std::lock_guard<std::mutex> g(mu_);
    return log_;
}

void Relay::note(const std::string &line)
{
    std::lock_guard<std::mutex> g(mu_);
    log_ += line + "\n";
}

// Keeps the first reason in error_, as later failures are often consequences of it; the log
// receives them all.
void Relay::fail(const std::string &why)
{
    std::lock_guard<std::mutex> g(mu_);
    if (error_.empty())
        error_ = why;
    log_ += "error: " + why + "\n";
}

void Relay::accept_loop()
{
    while (!stop_.load() && lfd_ >= 0) {
        if (wait_fd(lfd_, POLLIN, -1, stop_) != 1)
            continue;
        int cfd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0)
            continue;
        int one = 1; // a reply cut in two must not wait for an ACK
        setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_shared<Conn>();
        c->cfd = cfd;
        c->index = ++connections_;
        std::lock_guard<std::mutex> g(mu_);
        conns_.push_back(c);
        threads_.emplace_back([this, c] { serve(c); });
    }
}

// Owns the connection's sockets: they are closed here only, after both directions have ended.
// Neither direction closes a descriptor itself, because the other may still be using it.
void Relay::serve(std::shared_ptr<Conn> c)
{
    int sfd = connect_local(target_);
    if (sfd < 0) {
        fail("cannot connect to 127.0.0.1:" + std::to_string(target_));
    } else {
        {
            // Published under mu_ because the destructor reads sfd under that mutex to shut it
            // down.
            std::lock_guard<std::mutex> g(mu_);
            c->sfd = sfd;
        }
        std::thread back([this, c] { server_to_client(c); });
        client_to_server(c);
        back.join();
    }
    // Closing and resetting to -1 happen in one locked step; otherwise the destructor could shut
    // down a descriptor number the system has already given to something else.
    std::lock_guard<std::mutex> g(mu_);
    if (c->sfd >= 0)
        ::close(c->sfd);
    ::close(c->cfd);
    c->sfd = c->cfd = -1;
}

void Relay::client_to_server(std::shared_ptr<Conn> c)
{
    Bytes p;
    uint8_t type = 0;
    for (;;) {
        int rf = read_frame(c->cfd, &p, &type, io_timeout_ms_, stop_);
        if (rf != 0) {
            if (rf < 0)
                fail("client frame cut short on connection " + std::to_string(c->index));
            break;
        }
        RelayRequest seen;
        seen.size = p.size();
        Pending pend{};
        bool want_pending = false;
        if (type == 0 && is_sealed(p)) {
            seen.sealed = true;
            seen.size = r32(p.data() + 36);
            {
                std::lock_guard<std::mutex> g(c->mu);
                seen.message_id = c->next_mid++;
            }
            pend.sid = r64(p.data() + 44);
            pend.charge = 1;
        } else if (type == 0 && is_smb2(p)) {
            seen.command = r16(p.data() + 12);
            seen.flags = r32(p.data() + 16);
            seen.message_id = r64(p.data() + 24);
            seen.body.assign(p.begin() + kHdr, p.begin() + std::min(p.size(), kHdr + 64));
            // Every request of a compound chain advances the prediction.
            size_t off = 0;
            uint64_t next = 0;
            while (off + kHdr <= p.size()) {
                const uint8_t *h = p.data() + off;
                uint16_t charge = r16(h + 6);
                next = r64(h + 24) + (charge ? charge : 1);
                uint32_t nc = r32(h + 20);
                if (nc == 0 || nc > p.size() - off)
                    break;
                off += nc;
            }
            {
                std::lock_guard<std::mutex> g(c->mu);
                c->next_mid = next;
            }
            pend.charge = r16(p.data() + 6);
            pend.pid = r32(p.data() + 32);
            pend.tid = r32(p.data() + 36);
            pend.sid = r64(p.data() + 40);
        }
        pend.mid = seen.message_id;
        pend.sealed = seen.sealed;

        // Rules.
        if (type == 0 && (seen.sealed || seen.command >= 0)) {
            std::lock_guard<std::mutex> g(mu_);
            for (size_t i = 0; i < rules_.size(); i++) {
                RuleState &rs = rules_[i];
                const Rule &r = rs.rule;
                bool match;
                if (seen.sealed) {
                    size_t want = r.sealed_size;
                    if (!want && r.command == kSmb2Read)
                        want = kSealedReadSize;
                    if (!want && r.command == kSmb2Close)
                        want = kSealedCloseSize;
                    match = !r.clear_only && (r.command < 0 || seen.size == want) &&
                            r.action != Action::RewriteNegotiate &&
                            (r.action != Action::EditReply || r.flip_sealed_at >= 0);
                } else {
                    match = !r.sealed_only && (r.command < 0 || r.command == seen.command);
                }
                if (!match)
                    continue;
                rs.seen++;
                if (rs.seen < r.nth || (r.times >= 0 && rs.fired >= r.times) || want_pending)
                    continue;
                if (r.action == Action::RewriteNegotiate) {
                    if (!rewrite_negotiate(&p, r))
                        continue;
                    rs.fired++;
                    changed_++;
                    log_ += "conn " + std::to_string(c->index) + ": NEGOTIATE rewritten (rule " +
                            std::to_string(i) + ")\n";
                    break;
                }
                rs.fired++;
                want_pending = true;
                pend.action = r.action;
                pend.rule = (int)i;
                pend.flip_sealed_at = r.flip_sealed_at;
                pend.command = (uint16_t)(r.command >= 0 ? r.command : (seen.command >= 0 ? seen.command : 0));
                if (seen.sealed)
                    pend.tid = 0; // filled from the connection below
                pend.request = p;
            }
        }
        if (want_pending) {
            std::lock_guard<std::mutex> g(c->mu);
            if (pend.sealed)
                pend.tid = c->last_tid;
            c->pending.push_back(pend);
        }
        {
            std::lock_guard<std::mutex> g(mu_);
            requests_.push_back(seen);
        }
        if (!send_frame(c->sfd, type, p, io_timeout_ms_, stop_))
            break;
    }
    c->done = true;
    shutdown(c->sfd, SHUT_RDWR);
    shutdown(c->cfd, SHUT_RDWR);
}

void Relay::server_to_client(std::shared_ptr<Conn> c)
{
    Bytes p;
    uint8_t type = 0;
    for (;;) {
        int rf = read_frame(c->sfd, &p, &type, io_timeout_ms_, stop_);
        if (rf != 0) {
            // A frame cut by the relay's own shutdown (the client went away
            // while the server was answering) is no fault of the server's.
            if (rf < 0 && !c->done.load())
                fail("server frame cut short on connection " + std::to_string(c->index));
            break;
        }
        RelayReply seen;
        seen.size = p.size();
        bool found = false;
        Pending pend{};
        uint16_t credits = 1;
        if (type == 0 && is_sealed(p)) {
            seen.sealed = true;
            seen.session_id = r64(p.data() + 44);
            memcpy(seen.signature, p.data() + 4, 16);
            std::lock_guard<std::mutex> g(c->mu);
            for (size_t i = 0; i < c->pending.size(); i++) {
                if (c->pending[i].sealed) {
                    // A bit to flip past the end of this reply: it is an
                    // interim STATUS_PENDING one, the final reply follows.
                    if (c->pending[i].action == Action::EditReply &&
                        c->pending[i].flip_sealed_at >= (long)p.size())
                        break;
                    pend = c->pending[i];
                    c->pending.erase(c->pending.begin() + (long)i);
                    found = true;
                    break;
                }
            }
        } else if (type == 0 && is_smb2(p)) {
            seen.command = r16(p.data() + 12);
            seen.status = r32(p.data() + 8);
            seen.flags = r32(p.data() + 16);
            seen.message_id = r64(p.data() + 24);
            seen.session_id = r64(p.data() + 40);
            memcpy(seen.signature, p.data() + 48, 16);
            credits = r16(p.data() + 14);
            std::lock_guard<std::mutex> g(c->mu);
            if (seen.command == kSmb2Negotiate && p.size() >= kHdr + 6) {
                c->neg_reply = p;
                seen.dialect = r16(p.data() + kHdr + 4);
            }
            if (seen.command == kSmb2TreeConnect && seen.status == 0 && !(seen.flags & kFlagAsync))
                c->last_tid = r32(p.data() + 36);
            bool interim = seen.status == kStPending && (seen.flags & kFlagAsync);
            for (size_t i = 0; !interim && i < c->pending.size(); i++) {
                if (!c->pending[i].sealed && c->pending[i].mid == seen.message_id) {
                    pend = c->pending[i];
                    c->pending.erase(c->pending.begin() + (long)i);
                    found = true;
                    break;
                }
            }
        }
        if (found) {
            Rule r;
            {
                std::lock_guard<std::mutex> g(mu_);
                r = rules_.size() > (size_t)pend.rule ? rules_[(size_t)pend.rule].rule : Rule{};
            }
            std::string what;
            if (pend.action == Action::Withhold) {
                std::lock_guard<std::mutex> g(mu_);
                changed_++;
                log_ += "conn " + std::to_string(c->index) + ": reply mid " + std::to_string(pend.mid) +
                        " withheld (rule " + std::to_string(pend.rule) + ")\n";
                continue;
            }
            if (pend.action == Action::InjectBefore) {
                if (!send_frame(c->cfd, 0, r.body, io_timeout_ms_, stop_))
                    break;
                std::lock_guard<std::mutex> g(mu_);
                changed_++;
                log_ += "conn " + std::to_string(c->index) + ": a frame of " +
                        std::to_string(r.body.size()) + " bytes injected before the reply to mid " +
                        std::to_string(pend.mid) + " (rule " + std::to_string(pend.rule) + ")\n";
                replies_.push_back(seen);
                if (!send_frame(c->cfd, type, p, io_timeout_ms_, stop_))
                    break;
                continue;
            }
            if (pend.action == Action::Reflect) {
                p = pend.request;
                what = "request reflected";
            } else if (pend.action == Action::ForgeReply) {
                Bytes f(kHdr, 0);
                uint8_t *h = f.data();
                h[0] = 0xFE;
                h[1] = 'S';
                h[2] = 'M';
                h[3] = 'B';
                w16(h + 4, 64);
                w16(h + 6, pend.charge);
                w32(h + 8, r.status);
                w16(h + 12, pend.command);
                w16(h + 14, credits ? credits : 1);
                w32(h + 16, r.forged_flags);
                w64(h + 24, pend.mid);
                w32(h + 32, pend.pid);
                w32(h + 36, pend.tid);
                w64(h + 40, pend.sid);
                Bytes body;
                if (!r.body.empty()) {
                    body = r.body;
                } else if (r.validate_from_negotiate) {
                    std::lock_guard<std::mutex> g(c->mu);
                    body = validate_body(c->neg_reply);
                } else {
                    body = error_reply_body();
                }
                f.insert(f.end(), body.begin(), body.end());
                what = std::string(pend.sealed ? "sealed reply replaced by a clear forged " : "forged ") +
                       "reply status " + hex32(r.status) + " mid " + std::to_string(pend.mid);
                p = std::move(f);
            } else if (pend.action == Action::EditReply && !seen.sealed) {
                w32(p.data() + 16, r32(p.data() + 16) & ~r.flags_clear);
                if (r.zero_signature)
                    memset(p.data() + 48, 0, 16);
                uint16_t cmd = r16(p.data() + 12);
                if (cmd == kSmb2SessionSetup && r.session_flags_clear && p.size() >= kHdr + 4)
                    w16(p.data() + kHdr + 2, r16(p.data() + kHdr + 2) & ~r.session_flags_clear);
                if (cmd == kSmb2TreeConnect && r.share_flags_clear && p.size() >= kHdr + 8)
                    w32(p.data() + kHdr + 4, r32(p.data() + kHdr + 4) & ~r.share_flags_clear);
                if (r.credit_response >= 0)
                    w16(p.data() + 14, (uint16_t)r.credit_response);
                for (const auto &pv : r.put32)
                    if (pv.first + 4 <= p.size())
                        w32(p.data() + pv.first, pv.second);
                what = "reply edited, flags now " + hex32(r32(p.data() + 16)) + ", CreditResponse " +
                       std::to_string(r16(p.data() + 14));
                size_t second = r32(p.data() + 20);
                bool chained = second >= kHdr && second + kHdr <= p.size();
                if (r.chain == Rule::Chain::SetNextCommand) {
                    w32(p.data() + 20, r.chain_next);
                    what += ", NextCommand " + std::to_string(r.chain_next);
                } else if (r.chain == Rule::Chain::FlipSecondSignature && chained) {
                    p[second + 48] ^= 0x01;
                    what += ", second signature broken";
                } else if (r.chain == Rule::Chain::CutSecond && chained) {
                    p.resize(second + 32);
                    what += ", cut inside the second message";
                } else if (r.chain != Rule::Chain::None) {
                    what += ", not a compound: passed on";
                }
            } else if (pend.action == Action::EditReply && seen.sealed && r.flip_sealed_at >= 0 &&
                       static_cast<size_t>(r.flip_sealed_at) < p.size()) {
                p[static_cast<size_t>(r.flip_sealed_at)] ^= 0x01;
                what = "sealed reply: bit flipped at " + std::to_string(r.flip_sealed_at);
            } else {
                what = "sealed reply cannot be edited: passed on";
                found = false;
            }
            std::lock_guard<std::mutex> g(mu_);
            if (found)
                changed_++;
            log_ += "conn " + std::to_string(c->index) + ": " + what + " (rule " + std::to_string(pend.rule) + ")\n";
            if (found && is_smb2(p)) {
                seen.sealed = false;
                seen.command = r16(p.data() + 12);
                seen.status = r32(p.data() + 8);
                seen.flags = r32(p.data() + 16);
                seen.message_id = r64(p.data() + 24);
                seen.session_id = r64(p.data() + 40);
                memcpy(seen.signature, p.data() + 48, 16);
            } else if (found) {
                seen.sealed = is_sealed(p);
            }
            seen.forged = found;
            seen.size = p.size();
        }
        {
            std::lock_guard<std::mutex> g(mu_);
            replies_.push_back(seen);
        }
        int pause = split_pause_ms_.load();
        if (pause > 0 && p.size() >= 2) {
            // The reply in two parts with a pause between: a cancel or a
            // time-out of the client then lands inside the frame.
            uint8_t h[4] = {type, (uint8_t)(p.size() >> 16), (uint8_t)(p.size() >> 8),
                            (uint8_t)p.size()};
            size_t half = p.size() / 2;
            bool ok = send_all(c->cfd, h, 4, io_timeout_ms_, stop_) &&
                      send_all(c->cfd, p.data(), half, io_timeout_ms_, stop_);
            if (ok) {
                split_.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                ok = send_all(c->cfd, p.data() + half, p.size() - half, io_timeout_ms_, stop_);
            }
            if (!ok)
                break;
            continue;
        }
        if (!send_frame(c->cfd, type, p, io_timeout_ms_, stop_))
            break;
    }
    shutdown(c->sfd, SHUT_RDWR);
    shutdown(c->cfd, SHUT_RDWR);
}

} // namespace vd3ct
