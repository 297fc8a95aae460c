/*
 * What a dropped connection costs: a 64 MiB file read from Samba (the test
 * harness's smbd, SMB 3.1.1, signed share "private") with vdsmb3c_read_at in
 * 256 KiB calls and with one vdsmb3c_read_full, once undisturbed and once
 * while the smbd process serving the connection is killed four times (at
 * 20, 40, 60 and 80 % of the READs the undisturbed run sent). Prints the
 * time of one fresh connect plus one CREATE (median of 7), the time each
 * recovery took (the session report's reconnect_ms over reconnects: the new
 * connection, logon, tree, re-open and identity check), the stall the host
 * saw per drop (disturbed minus undisturbed time, over four: recovery plus
 * the data read again), and the rates. Also through a relay on 127.0.0.1
 * that delays each direction by 5 ms (VD3C_BENCH_NO_DELAY=1 skips it) and,
 * as root with vde2 installed, in the latency lab (bench/latency_lab.h) with
 * a wirefilter delay of 5 ms each way (VD3C_BENCH_NO_LAB=1 skips it).
 * Figures, not a test: nothing is asserted. Runs as root (the harness
 * creates its test account); the instance is the program's own, so every
 * smbd it forks serves this program and only those are signalled, by pid.
 *
 * Options: --mib N (file size, default 64), --delay-ms N (default 5).
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "latency_lab.h"
#include "samba.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"
#include "../tests/support/session_ref.h"

namespace {

const char kFile[] = "vd3c-bench-reconnect.bin";

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/* ---- a relay on 127.0.0.1 that delays each direction ------------------- */

class DelayRelay {
public:
    DelayRelay(int upstream, int delay_ms) : up_(upstream), delay_(delay_ms)
    {
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(lfd_, (sockaddr *)&a, sizeof a) == 0 && listen(lfd_, 8) == 0) {
            socklen_t l = sizeof a;
            getsockname(lfd_, (sockaddr *)&a, &l);
            port_ = ntohs(a.sin_port);
        }
        th_ = std::thread([this] { accept_loop(); });
    }
    ~DelayRelay()
    {
        stop_ = true;
        th_.join();
        for (std::thread &t : pumps_)
            t.join();
        close(lfd_);
    }
    int port() const { return port_; }

private:
    struct Pipe {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::pair<double, std::string>> q;
        bool eof = false;
    };
    // Reads from `from`, queues each chunk with its due time; the writer
    // sends it to `to` when due. Either end closing closes both.
    void pump(int from, int to)
    {
        auto p = std::make_shared<Pipe>();
        std::thread writer([this, p, to, from] {
            for (;;) {
                std::unique_lock<std::mutex> lk(p->mu);
                p->cv.wait(lk, [&] { return !p->q.empty() || p->eof; });
                if (p->q.empty())
                    break;
                auto item = std::move(p->q.front());
                p->q.pop_front();
                lk.unlock();
                double wait = item.first - now_s();
                if (wait > 0)
                    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
                size_t off = 0;
                while (off < item.second.size()) {
                    ssize_t w = send(to, item.second.data() + off, item.second.size() - off, MSG_NOSIGNAL);
                    if (w <= 0) {
                        shutdown(from, SHUT_RDWR);
                        return;
                    }
                    off += (size_t)w;
                }
            }
            shutdown(to, SHUT_WR);
        });
        std::vector<char> buf(1 << 20);
        for (;;) {
            pollfd pf{from, POLLIN, 0};
            int pr = poll(&pf, 1, 100);
            if (stop_)
                break;
            if (pr <= 0)
                continue;
            ssize_t n = recv(from, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            std::lock_guard<std::mutex> lk(p->mu);
            p->q.emplace_back(now_s() + delay_ / 1000.0, std::string(buf.data(), (size_t)n));
            p->cv.notify_one();
        }
        {
            std::lock_guard<std::mutex> lk(p->mu);
            p->eof = true;
            p->cv.notify_one();
        }
        writer.join();
        shutdown(to, SHUT_RDWR);
        shutdown(from, SHUT_RDWR);
    }
    void accept_loop()
    {
        while (!stop_) {
            pollfd pf{lfd_, POLLIN, 0};
            if (poll(&pf, 1, 100) <= 0)
                continue;
            int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            int u = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons((uint16_t)up_);
            if (connect(u, (sockaddr *)&a, sizeof a) != 0) {
                close(c);
                close(u);
                continue;
            }
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setsockopt(u, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            pumps_.emplace_back([this, c, u] {
                std::thread back([this, c, u] { pump(u, c); });
                pump(c, u);
                back.join();
                close(c);
                close(u);
            });
        }
    }

    int up_;
    int delay_;
    int lfd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread th_;
    std::vector<std::thread> pumps_;
};

/* ---- the runs ------------------------------------------------------------ */

const vd3ct::Samba *g_sb;
long long g_size;
// Where the runs go: host, share, and the smbd processes serving them.
std::string g_host = "127.0.0.1";
std::string g_share = "private";
std::function<std::vector<pid_t>()> g_serving;

void kill_serving()
{
    for (pid_t p : g_serving())
        kill(p, SIGKILL);
}

long long report_member(const char *key)
{
    std::string j = vdsmb3c_session_json();
    std::string k = std::string("\"") + key + "\":";
    size_t p = j.find(k);
    return p == std::string::npos ? -1 : atoll(j.c_str() + p + k.size());
}

bool connect_to(int port)
{
    int rc = vdsmb3c_connect(g_host.c_str(), port, "", vd3ct::samba_user(), vd3ct::samba_password());
    if (rc != 0)
        fprintf(stderr, "connect: %s\n", vdsmb3c_last_error());
    return rc == 0;
}

/* Median time of a fresh connect plus one CREATE. */
double fresh_connect_ms(int port)
{
    std::vector<double> t;
    for (int i = 0; i < 7; i++) {
        double t0 = now_s();
        if (!connect_to(port))
            return -1;
        int h = vdsmb3c_open(g_share.c_str(), kFile);
        double t1 = now_s();
        if (h <= 0)
            return -1;
        vdsmb3c_disconnect();
        t.push_back((t1 - t0) * 1000);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

struct Result {
    double seconds = -1;
    long long frames = 0;
    long long reconnects = 0;
    long long reconnect_ms = 0;
    bool bytes_ok = false;
};

/* One read of the whole file; kills the serving process when the READs sent
 * pass each of kill_at (frame counts from the start of the read). */
Result read_once(int port, bool full, const std::vector<long long> &kill_at)
{
    Result r;
    if (!connect_to(port))
        return r;
    int h = vdsmb3c_open(g_share.c_str(), kFile);
    if (h <= 0) {
        fprintf(stderr, "open: %s\n", vdsmb3c_last_error());
        return r;
    }
    std::vector<unsigned char> buf((size_t)g_size);
    long long base = vdsmb3c_frame_count();
    std::atomic<bool> done{false};
    std::thread killer([&] {
        long long floor = 0;
        for (size_t k = 0; k < kill_at.size(); k++) {
            // The next kill waits for its point and for the previous recovery
            // (and a READ after it): a kill never lands inside a reconnect.
            while (!done &&
                   __atomic_load_n(&vd3ct_ses()->conn.frames_sent, __ATOMIC_RELAXED) - base <
                       std::max(kill_at[k], floor))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (done)
                return;
            kill_serving();
            for (;;) {
                long long n = 0;
                vd3c_rc_stats(vd3ct_ses(), &n, nullptr);
                if (done || n > (long long)k)
                    break;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            floor = __atomic_load_n(&vd3ct_ses()->conn.frames_sent, __ATOMIC_RELAXED) - base + 2;
        }
    });
    double t0 = now_s();
    bool ok = true;
    if (full) {
        ok = vdsmb3c_read_full(h, 0, buf.data(), g_size) == g_size;
    } else {
        for (long long off = 0; off < g_size && ok;) {
            int n = vdsmb3c_read_at(h, off, buf.data() + off, 256 << 10);
            ok = n > 0;
            off += n > 0 ? n : 0;
        }
    }
    r.seconds = now_s() - t0;
    done = true;
    killer.join();
    if (!ok) {
        fprintf(stderr, "read: %s\n", vdsmb3c_last_error());
        r.seconds = -1;
    }
    r.frames = vdsmb3c_frame_count() - base;
    r.reconnects = report_member("reconnects");
    r.reconnect_ms = report_member("reconnect_ms");
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    r.bytes_ok = ok;
    for (long long i = 0; ok && i < g_size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        if (memcmp(buf.data() + i, &x, 8) != 0)
            r.bytes_ok = false, ok = false;
    }
    vdsmb3c_close(h);
    vdsmb3c_disconnect();
    return r;
}

bool make_file(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size == g_size)
        return true;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    std::vector<uint64_t> chunk(1 << 17);
    for (long long done = 0; done < g_size; done += (long long)(chunk.size() * 8)) {
        for (uint64_t &v : chunk) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        f.write((const char *)chunk.data(), (std::streamsize)(chunk.size() * 8));
    }
    return (bool)f;
}

void run_set(const char *label, int port)
{
    double fresh = fresh_connect_ms(port);
    printf("\n%s\n  fresh connect + CREATE: %.2f ms (median of 7)\n", label, fresh);
    printf("  %-22s %10s %10s %8s %12s %12s %6s\n", "read", "MB/s", "MB/s", "ratio", "recovery", "stall/drop",
           "bytes");
    printf("  %-22s %10s %10s %8s %12s %12s %6s\n", "", "calm", "4 drops", "", "ms (each)", "ms", "");
    for (bool full : {false, true}) {
        Result calm = read_once(port, full, {});
        if (calm.seconds <= 0) {
            printf("  %s: the undisturbed read failed\n", full ? "read_full" : "read_at");
            continue;
        }
        std::vector<long long> at;
        for (int k = 1; k <= 4; k++)
            at.push_back(calm.frames * k / 5);
        Result hit = read_once(port, full, at);
        double mb = (double)g_size / 1e6;
        double per = hit.reconnects > 0 ? (double)hit.reconnect_ms / (double)hit.reconnects : -1;
        printf("  %-22s %10.1f %10.1f %8.2f %12.2f %12.2f %6s   (%lld reconnects)\n",
               full ? "read_full (one call)" : "read_at 256 KiB calls", mb / calm.seconds,
               hit.seconds > 0 ? mb / hit.seconds : 0.0, hit.seconds > 0 ? calm.seconds / hit.seconds : 0.0,
               per, hit.seconds > 0 ? (hit.seconds - calm.seconds) * 1000 / 4 : -1.0,
               hit.bytes_ok && calm.bytes_ok ? "same" : "DIFF", hit.reconnects);
        printf("  %-22s recovery / fresh connect+CREATE: %.2f\n", "", fresh > 0 ? per / fresh : 0.0);
    }
}

} // namespace

int main(int argc, char **argv)
{
    long long mib = 64;
    int delay = 5;
    for (int i = 1; i + 1 < argc; i++) {
        if (strcmp(argv[i], "--mib") == 0)
            mib = atoll(argv[++i]);
        else if (strcmp(argv[i], "--delay-ms") == 0)
            delay = atoi(argv[++i]);
    }
    g_size = mib << 20;
    std::string why;
    g_sb = vd3ct::samba_instance("bench-reconnect", "", &why);
    if (!g_sb) {
        fprintf(stderr, "samba: %s\n", why.c_str());
        return 1;
    }
    if (!make_file(g_sb->share_dir("private") + "/" + kFile)) {
        fprintf(stderr, "cannot write the file\n");
        return 1;
    }
    printf("Reading %lld MiB from Samba (SMB 3.1.1, signed), the serving smbd killed four times\n", mib);
    g_serving = [] { return vd3ct::samba_children(g_sb); };
    run_set("127.0.0.1, direct:", g_sb->port);
    if (!getenv("VD3C_BENCH_NO_DELAY")) {
        DelayRelay relay(g_sb->port, delay);
        char label[96];
        snprintf(label, sizeof label, "through a relay on 127.0.0.1 delaying each direction by %d ms:", delay);
        run_set(label, relay.port());
    }
    if (geteuid() == 0 && !getenv("VD3C_BENCH_NO_LAB")) {
        if (!vd3c_lab::have("vde_switch") || !vd3c_lab::have("wirefilter") || !vd3c_lab::have("ip")) {
            printf("\nlatency lab skipped: vde_switch, wirefilter (Debian vde2) and ip are needed\n");
            return 0;
        }
        vd3c_lab::Lab l;
        if (!vd3c_lab::setup(l, delay, [](const std::string &dir) { return make_file(dir + "/" + kFile); })) {
            printf("\nlatency lab: set-up failed, see the messages above\n");
            vd3c_lab::teardown(l);
            return 0;
        }
        g_host = vd3c_lab::kSrv;
        g_share = "lab";
        g_serving = [&l] { return vd3c_lab::serving(l); };
        char label[96];
        snprintf(label, sizeof label, "latency lab (vde link, wirefilter delay %d ms each way):", delay);
        vd3c_lab::in_ns(l.ns_cli, [&] {
            run_set(label, vd3c_lab::kSmbPort);
            return 0;
        });
        vd3c_lab::teardown(l);
    }
    return 0;
}
