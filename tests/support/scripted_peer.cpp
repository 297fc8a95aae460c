// Scripted TCP peer: see scripted_peer.h.
#include "scripted_peer.h"

#include <arpa/inet.h>
#include <chrono>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vd3ct {

namespace {

// A test records a list of steps with chained calls, start plays them on a background thread
// against one client connection at a time, and wait collects the outcome. The listening socket
// exists from construction, so a client may connect before the script starts. Steps that need a
// connection accept one themselves when none is open. The first failure ends the script and is the
// error kept; received data and the error are shared with the test under a mutex, while the stop
// and done flags are atomic.
long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Polls fd for ev in slices so that a stop request is seen; 1 ready, 0 timed
// out or stopped, -1 error.
int wait_fd(int fd, short ev, int ms, const std::atomic<bool> &stop)
{
    // The deadline is fixed once, so interrupted polls and slices do not extend the total wait.
    long long end = now_ms() + ms;
    while (!stop.load()) {
        long long left = end - now_ms();
        if (left <= 0)
            return 0;
        struct pollfd p = {fd, ev, 0};
        // Slices of at most 100 ms bound how long a stop request can go unnoticed. With 250 ms
        // left the polls last up to 100, 100 and 50 ms.
        int r = poll(&p, 1, left > 100 ? 100 : (int)left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        // Also reached when poll reports a hang-up or an error on the socket; the caller's next
        // recv or send then shows which.
        if (r > 0)
            return 1;
    }
    return 0;
}

} // namespace

// Prefixes the payload with a zero type byte and its length as 24 bits, high byte first. 70000
// bytes (0x011170) give the header 00 01 11 70. The payload must be shorter than 2^24 bytes for
// the length to fit.
Bytes nbss(const Bytes &payload)
{
    size_t n = payload.size();
    Bytes out(n + 4);
    out[0] = 0;
    out[1] = (uint8_t)((n >> 16) & 0xFF);
    out[2] = (uint8_t)((n >> 8) & 0xFF);
    out[3] = (uint8_t)(n & 0xFF);
    if (n)
        memcpy(out.data() + 4, payload.data(), n);
    return out;
}

// A failure here does not throw. It leaves lfd_ at -1 and a text in error_, which fail will not
// overwrite, so the original cause is what the test sees.
ScriptedPeer::ScriptedPeer()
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
    // Port 0 lets the kernel choose a free port; getsockname then reads back which one it was.
    a.sin_port = 0;
    socklen_t al = sizeof a;
    if (bind(lfd_, (struct sockaddr *)&a, sizeof a) != 0 || listen(lfd_, 16) != 0 ||
        getsockname(lfd_, (struct sockaddr *)&a, &al) != 0) {
        error_ = "bind/listen failed";
        ::close(lfd_);
        lfd_ = -1;
        return;
    }
    port_ = ntohs(a.sin_port);
}

ScriptedPeer::~ScriptedPeer()
{
    // The order matters: the flag makes pending waits return early, the join ends the thread's use
    // of the sockets, and after that they can be closed.
    stop_ = true;
    if (th_.joinable())
        th_.join();
    close_conn();
    if (lfd_ >= 0)
        ::close(lfd_);
}

// Like the other chained calls this just records a step. It is needed for a second connection,
// since run drops the current one here and waits for the next; the first is accepted without it.
ScriptedPeer &ScriptedPeer::accept()
{
    steps_.push_back({Step::Accept});
    return *this;
}

ScriptedPeer &ScriptedPeer::read(size_t n)
{
    Step s{Step::Read};
    s.n = n;
    steps_.push_back(s);
    return *this;
}

ScriptedPeer &ScriptedPeer::read_frame()
{
    steps_.push_back({Step::ReadFrame});
    return *this;
}

ScriptedPeer &ScriptedPeer::send(const Bytes &b)
{
    Step s{Step::Send};
    s.bytes = b;
    steps_.push_back(s);
    return *this;
}

ScriptedPeer &ScriptedPeer::send_frame(const Bytes &payload) { return send(nbss(payload)); }

// Sends a header with no payload, so a test can announce a length that differs from what follows,
// or use another type byte.
ScriptedPeer &ScriptedPeer::send_header(uint32_t len, uint8_t type)
{
    return send(Bytes{type, (uint8_t)((len >> 16) & 0xFF), (uint8_t)((len >> 8) & 0xFF),
                      (uint8_t)(len & 0xFF)});
}

// The function runs on the peer's thread and gets the payload of the latest read_frame step, or an
// empty one if none came before. Its result is framed by nbss before it is sent.
ScriptedPeer &ScriptedPeer::respond(std::function<Bytes(const Bytes &)> fn)
{
    Step s{Step::Respond};
    s.fn = std::move(fn);
    steps_.push_back(s);
    return *this;
}

ScriptedPeer &ScriptedPeer::sleep_ms(int ms)
{
    Step s{Step::Sleep};
    s.ms = ms;
    steps_.push_back(s);
    return *this;
}

ScriptedPeer &ScriptedPeer::wait_close(int ms)
{
    Step s{Step::WaitClose};
    s.ms = ms;
    steps_.push_back(s);
    return *this;
}

ScriptedPeer &ScriptedPeer::close()
{
    steps_.push_back({Step::Close});
    return *this;
}

// The steps are read without a lock, so the script must be complete before this call. Starting
// again requires that wait has joined the earlier thread, because assigning to a joinable
// std::thread terminates the program.
void ScriptedPeer::start()
{
    done_ = false;
    th_ = std::thread([this] { run(); });
}

// True means that the script ran to its end without an error. On a timeout the thread is left
// running, and the destructor stops and joins it.
bool ScriptedPeer::wait(int ms)
{
    long long end = now_ms() + ms;
    while (!done_.load() && now_ms() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done_.load()) {
        fail("script did not finish in time");
        return false;
    }
    if (th_.joinable())
        th_.join();
    return error().empty();
}

// Returns a copy made under the lock, since the script may still be adding frames.
std::vector<Bytes> ScriptedPeer::requests() const
{
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

std::vector<Bytes> ScriptedPeer::raw_reads() const
{
    std::lock_guard<std::mutex> g(mu_);
    return raw_;
}

std::string ScriptedPeer::error() const
{
    std::lock_guard<std::mutex> g(mu_);
    return error_;
}

void ScriptedPeer::fail(const std::string &why)
{
    std::lock_guard<std::mutex> g(mu_);
    // Later errors are usually consequences of the first, so the first one is kept.
    if (error_.empty())
        error_ = why;
}

void ScriptedPeer::close_conn()
{
    if (cfd_ >= 0) {
        ::close(cfd_);
        cfd_ = -1;
    }
}

// Makes cfd_ valid or records why not. After a close step the next step that needs a connection
// therefore waits for a new client.
bool ScriptedPeer::ensure_conn()
{
    if (cfd_ >= 0)
        return true;
    if (lfd_ < 0) {
        fail("not listening");
        return false;
    }
    if (wait_fd(lfd_, POLLIN, step_timeout_ms_, stop_) != 1) {
        fail("no connection arrived");
        return false;
    }
    cfd_ = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd_ < 0) {
        fail("accept failed");
        return false;
    }
    connections_++;
    return true;
}

bool ScriptedPeer::read_exact(uint8_t *p, size_t n)
{
    size_t got = 0;
    while (got < n) {
        // The timeout starts afresh for each chunk, so it limits the silence between chunks and
        // not the whole read. A stop request ends up here as well.
        if (wait_fd(cfd_, POLLIN, step_timeout_ms_, stop_) != 1) {
            fail("read timed out");
            return false;
        }
        ssize_t r = recv(cfd_, p + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            fail(r == 0 ? "client closed the connection" : "recv failed");
            return false;
        }
        got += (size_t)r;
    }
    return true;
}

bool ScriptedPeer::send_all(const Bytes &b)
{
    size_t done = 0;
    while (done < b.size()) {
        // MSG_NOSIGNAL turns a send to a closed connection into an error return; otherwise SIGPIPE
        // could end the test process.
        ssize_t r = ::send(cfd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_fd(cfd_, POLLOUT, step_timeout_ms_, stop_) != 1) {
                fail("send timed out");
                return false;
            }
            continue;
        }
        if (r <= 0) {
            fail("send failed");
            return false;
        }
        done += (size_t)r;
    }
    return true;
}

void ScriptedPeer::run()
{
    // Belongs to the script and not to a connection, so a respond step after a reconnect still
    // sees the frame read before it.
    Bytes last;
    for (const Step &s : steps_) {
        if (stop_.load())
            break;
        bool ok = true;
        switch (s.kind) {
        case Step::Accept:
            close_conn();
            ok = ensure_conn();
            break;
        case Step::Read: {
            Bytes b(s.n);
            ok = ensure_conn() && read_exact(b.data(), b.size());
            if (ok) {
                std::lock_guard<std::mutex> g(mu_);
                raw_.push_back(b);
            }
            break;
        }
        case Step::ReadFrame: {
            uint8_t h[4];
            ok = ensure_conn() && read_exact(h, 4);
            if (ok) {
                // Reverses the length coding of nbss: 01 11 70 becomes 70000. The type byte h[0]
                // is not checked.
                size_t len = ((size_t)h[1] << 16) | ((size_t)h[2] << 8) | h[3];
                Bytes b(len);
                ok = read_exact(b.data(), len);
                if (ok) {
                    last = b;
                    std::lock_guard<std::mutex> g(mu_);
                    requests_.push_back(b);
                }
            }
            break;
        }
        case Step::Send:
            ok = ensure_conn() && send_all(s.bytes);
            break;
        case Step::Respond:
            ok = ensure_conn() && send_all(nbss(s.fn(last)));
            break;
        case Step::Sleep: {
            long long end = now_ms() + s.ms;
            while (!stop_.load() && now_ms() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            break;
        }
        // Collects what the client still sends until it closes, the receive fails or the time is
        // up. None of these counts as an error. The bytes go to raw_reads even when there are
        // none, so the step adds one entry once it has a connection.
        case Step::WaitClose: {
            if (!ensure_conn()) {
                ok = false;
                break;
            }
            long long end = now_ms() + s.ms;
            Bytes seen;
            for (;;) {
                long long left = end - now_ms();
                if (left <= 0 || wait_fd(cfd_, POLLIN, (int)left, stop_) != 1)
                    break;
                uint8_t junk[4096];
                ssize_t r = recv(cfd_, junk, sizeof junk, 0);
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0)
                    break;
                seen.insert(seen.end(), junk, junk + r);
            }
            std::lock_guard<std::mutex> g(mu_);
            raw_.push_back(seen);
            break;
        }
        case Step::Close:
            close_conn();
            break;
        }
        if (!ok)
            break;
    }
    // Runs after a failed or stopped script too. The connection is closed before done_ is set, so
    // it is already gone when wait sees the flag.
    close_conn();
    done_ = true;
}

} // namespace vd3ct
