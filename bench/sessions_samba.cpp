/*
 * Aggregate read throughput of several sessions in parallel against a local
 * Samba (the test harness of tests/support/samba.h, linked in by
 * cmake/samba_benches.cmake): 1, 2, 4 and 8 threads, each with a session
 * of its own reading a file of its own with vdsmb3c_read_full, on the signed
 * "private" share (3.1.1, AES-GMAC) and the sealed "secure" share
 * (AES-128-GCM); also the same read on the default session and with
 * vdsmb3c_read_at in 64 KiB calls (the case where the per-call lock would
 * show), and the cost of one guarded call that does no I/O. Prints MB/s
 * (10^6 bytes per second) and the ratios to one session. Figures, not a
 * test: nothing is asserted. Runs as root (the harness creates its account).
 *
 * Options: --mib N (file size per session, default 128), --passes N (best of
 * N, default 3).
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "samba.h"
#include "vdsmb3c.h"

namespace {

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

bool make_file(const std::string &path, size_t size, uint64_t seed)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::vector<uint8_t> chunk(1 << 20);
    uint64_t x = 0x9e3779b97f4a7c15ULL ^ seed;
    bool ok = true;
    for (size_t done = 0; ok && done < size;) {
        for (size_t i = 0; i < chunk.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(&chunk[i], &x, 8);
        }
        size_t n = size - done < chunk.size() ? size - done : chunk.size();
        ok = write(fd, chunk.data(), n) == (ssize_t)n;
        done += n;
    }
    return close(fd) == 0 && ok;
}

const vd3ct::Samba *g_sb;
long long g_size;

std::string file_of(int k) { return "vd3c-bench-sess" + std::to_string(k) + ".bin"; }

enum Mode { kFull, kAt };

// One reader on the calling thread's current session: connect, read the
// whole file, disconnect. false on any failure (printed).
bool read_one(const char *share, int k, Mode mode, std::vector<unsigned char> &buf)
{
    if (vdsmb3c_connect("127.0.0.1", g_sb->port, "", vd3ct::samba_user(),
                        vd3ct::samba_password()) != 0) {
        fprintf(stderr, "connect: %s\n", vdsmb3c_last_error());
        return false;
    }
    int h = vdsmb3c_open(share, file_of(k).c_str());
    bool ok = h > 0;
    long long piece = mode == kFull ? (long long)buf.size() : 65536;
    for (long long off = 0; ok && off < g_size; off += piece) {
        long long want = g_size - off < piece ? g_size - off : piece;
        long long got = mode == kFull ? vdsmb3c_read_full(h, off, buf.data(), want)
                                      : vdsmb3c_read_at(h, off, buf.data(), (int)want);
        ok = got == want;
    }
    if (!ok)
        fprintf(stderr, "read %s/%s: %s\n", share, file_of(k).c_str(), vdsmb3c_last_error());
    vdsmb3c_close(h);
    vdsmb3c_disconnect();
    return ok;
}

// n threads, each on a new session (or the default one when n is 1 and
// use_default), read their files at once; aggregate MB/s, best of passes.
double aggregate(const char *share, int n, Mode mode, bool use_default, int passes)
{
    double best = 0;
    for (int p = 0; p < passes; p++) {
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::atomic<bool> failed{false};
        std::vector<double> done(n);
        std::vector<std::thread> ts;
        double t0 = 0;
        for (int k = 0; k < n; k++)
            ts.emplace_back([&, k] {
                int id = 0;
                if (!use_default) {
                    id = vdsmb3c_session_new();
                    if (id <= 0 || vdsmb3c_session_select(id) != 0) {
                        failed = true;
                    }
                }
                std::vector<unsigned char> buf(8u << 20);
                ready++;
                while (!go)
                    std::this_thread::yield();
                if (!failed && !read_one(share, k, mode, buf))
                    failed = true;
                done[k] = now_s();
                if (id > 0)
                    vdsmb3c_session_free(id);
            });
        while (ready.load() < n)
            std::this_thread::yield();
        t0 = now_s();
        go = true;
        for (auto &t : ts)
            t.join();
        if (failed)
            return -1;
        double end = 0;
        for (double d : done)
            end = d > end ? d : end;
        double mbs = (double)g_size * n / (end - t0) / 1e6;
        best = mbs > best ? mbs : best;
    }
    return best;
}

// The same read by n separate processes (fork), each on a session of its
// own: what the machine and Samba give with nothing shared at all, the
// ceiling the threads are compared with.
double processes(const char *share, int n, int passes)
{
    double best = 0;
    for (int p = 0; p < passes; p++) {
        int go[2], back[2];
        if (pipe(go) != 0 || pipe(back) != 0)
            return -1;
        std::vector<pid_t> kids;
        for (int k = 0; k < n; k++) {
            pid_t pid = fork();
            if (pid == 0) {
                close(go[1]);
                close(back[0]);
                std::vector<unsigned char> buf(8u << 20);
                /* A session of its own: a forked child's default session
                 * would offer the parent's ClientGuid, and a server takes
                 * connections with one ClientGuid for one client's. */
                int id = vdsmb3c_session_new();
                if (id <= 0 || vdsmb3c_session_select(id) != 0)
                    _exit(1);
                char c;
                if (read(go[0], &c, 1) != 1)
                    _exit(1);
                bool ok = read_one(share, k, kFull, buf);
                double end = now_s();
                ssize_t w = write(back[1], &end, sizeof end);
                _exit(ok && w == (ssize_t)sizeof end ? 0 : 1);
            }
            kids.push_back(pid);
        }
        close(go[0]);
        close(back[1]);
        usleep(200000);
        double t0 = now_s();
        std::string gos((size_t)n, 'g');
        if (write(go[1], gos.data(), gos.size()) != (ssize_t)gos.size())
            return -1;
        double end = 0;
        bool ok = true;
        for (int k = 0; k < n; k++) {
            double e = 0;
            ok = ok && read(back[0], &e, sizeof e) == (ssize_t)sizeof e;
            end = e > end ? e : end;
        }
        for (pid_t pid : kids) {
            int st = 0;
            waitpid(pid, &st, 0);
            ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
        }
        close(go[1]);
        close(back[0]);
        if (!ok)
            return -1;
        double mbs = (double)g_size * n / (end - t0) / 1e6;
        best = mbs > best ? mbs : best;
    }
    return best;
}

// Calls per second of a guarded call that does no I/O.
double guarded_calls_per_s()
{
    const int kCalls = 2000000;
    double t0 = now_s();
    long long sink = 0;
    for (int i = 0; i < kCalls; i++)
        sink += vdsmb3c_frame_count();
    double s = now_s() - t0;
    if (sink == -1)
        printf("\n");
    return kCalls / s;
}

} // namespace

int main(int argc, char **argv)
{
    int mib = 128, passes = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--mib"))
            mib = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--passes"))
            passes = atoi(argv[i + 1]);
    }
    if (mib < 1 || passes < 1) {
        fprintf(stderr, "usage: %s [--mib N] [--passes N]\n", argv[0]);
        return 2;
    }
    g_size = (long long)mib << 20;
    std::string why;
    g_sb = vd3ct::samba_instance("bench-sessions", "", &why);
    if (!g_sb) {
        fprintf(stderr, "samba: %s\n", why.c_str());
        return 1;
    }
    for (const char *share : {"private", "secure"})
        for (int k = 0; k < 8; k++)
            if (!make_file(g_sb->share_dir(share) + "/" + file_of(k), (size_t)g_size, (uint64_t)k)) {
                fprintf(stderr, "cannot write the fixture\n");
                return 1;
            }
    unsigned cores = std::thread::hardware_concurrency();
    printf("sessions in parallel: %d MiB per session, best of %d, %u cores, Samba on 127.0.0.1\n",
           mib, passes, cores);
    for (const char *share : {"private", "secure"}) {
        const char *what = strcmp(share, "private") == 0 ? "signed (3.1.1, AES-GMAC)"
                                                         : "sealed (3.1.1, AES-128-GCM)";
        double one = aggregate(share, 1, kFull, false, passes);
        double dflt = aggregate(share, 1, kFull, true, passes);
        printf("\n%s, vdsmb3c_read_full in 8 MiB pieces\n", what);
        printf("  default session, 1 thread   %8.1f MB/s  (%.2fx a new session)\n", dflt,
               one > 0 ? dflt / one : 0);
        for (int n : {1, 2, 4, 8}) {
            double v = n == 1 ? one : aggregate(share, n, kFull, false, passes);
            double pr = processes(share, n, passes);
            printf("  %d session%s in parallel     %8.1f MB/s  %.2fx one session;  %d process%s: "
                   "%8.1f MB/s (threads/processes %.2f)\n",
                   n, n == 1 ? " " : "s", v, one > 0 ? v / one : 0, n, n == 1 ? "  " : "es", pr,
                   pr > 0 ? v / pr : 0);
        }
        double at1 = aggregate(share, 1, kAt, false, passes);
        double at4 = aggregate(share, 4, kAt, false, passes);
        printf("  vdsmb3c_read_at, 64 KiB calls: 1 session %.1f MB/s, 4 sessions %.1f MB/s "
               "(%.2fx)\n",
               at1, at4, at1 > 0 ? at4 / at1 : 0);
    }
    printf("\none guarded call without I/O (vdsmb3c_frame_count): %.0f ns\n",
           1e9 / guarded_calls_per_s());
    return 0;
}
