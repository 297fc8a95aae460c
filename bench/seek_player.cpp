/*
 * A player's pattern against Samba: open, read 2 MiB, then 20 seeks to
 * random offsets, each followed by 4 MiB of 64 KiB vdsmb3c_read_at calls;
 * as fast as the link allows and at a fixed 40 Mbit/s (a 4K film played at
 * its bitrate). On 127.0.0.1 (the harness's smbd) and, as root with vde2,
 * through the latency lab (bench/latency_lab.h) at 1, 5 and 25 ms each way.
 * Printed per link and share, each column measured in the same run:
 *
 *   first byte after a seek (the first call after it, ms: median, p90,
 *   max), bytes fetched and never delivered per seek, overall MB/s, the
 *   client's CPU seconds per GiB delivered; the same with read-ahead off
 *   (VDSMB3C_READAHEAD=0); and sequential 64 KiB and 1 MiB vdsmb3c_read_at
 *   loops and one whole-file vdsmb3c_read_full as ratios to raw TCP on the
 *   same link (VD3C_BENCH_NO_LAB=1 skips the lab, VD3C_BENCH_NO_LOCAL=1
 *   the 127.0.0.1 run).
 */
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "latency_lab.h"
#include "readahead_loops.h"
#include "samba.h"
#include "vdsmb3c.h"

namespace {

using namespace vd3c_lab;

constexpr long long kSize = 96ll << 20;
const char *kFile = "seek96m.bin";
constexpr int kSeeks = 20;
constexpr long long kCall = 64 << 10;
constexpr long long kPlay = 4ll << 20;
constexpr long long kIntro = 2ll << 20;
constexpr int kRawPort = 5002;

bool write_fixture(const std::string &dir)
{
    return write_random_file(dir + "/" + kFile, kSize, 0x9E3779B97F4A7C15ull);
}

using vd3c_bench::cpu_s;

struct Target {
    std::string ns; /* empty: this namespace */
    std::string host;
    int port;
};

bool connect_to(const Target &t, const char *readahead)
{
    if (readahead)
        setenv("VDSMB3C_READAHEAD", readahead, 1);
    vdsmb3c_use_sockets();
    int rc = vdsmb3c_connect(t.host.c_str(), t.port, "", vd3ct::samba_user(), vd3ct::samba_password());
    unsetenv("VDSMB3C_READAHEAD");
    if (rc != 0)
        fprintf(stderr, "connect: %s\n", vdsmb3c_last_error());
    return rc == 0;
}

/* {first-byte ms x kSeeks, wasted per seek, MB/s, CPU s/GiB}, empty on a
 * failure. bitrate: bytes per second to pace at (0: as fast as possible). */
std::vector<double> player(const Target &t, const char *share, const char *readahead, double bitrate)
{
    return in_ns_v(t.ns, [&] {
        std::vector<double> out;
        if (!connect_to(t, readahead))
            return out;
        int h = vdsmb3c_open(share, kFile);
        if (h <= 0)
            return out;
        std::vector<unsigned char> buf((size_t)kCall);
        long long wasted0 = rab::report_number("readahead_wasted");
        double c0 = cpu_s(), t0 = rab::now_s();
        long long bytes = 0;
        double paced = t0;
        auto play = [&](long long off, long long len, double *first) {
            for (long long done = 0; done < len; done += kCall) {
                double a = rab::now_s();
                int n = vdsmb3c_read_at(h, off + done, buf.data(), (int)kCall);
                if (n != (int)kCall) {
                    fprintf(stderr, "player at %lld: %d %s\n", off + done, n, vdsmb3c_last_error());
                    return false;
                }
                if (first && done == 0)
                    *first = (rab::now_s() - a) * 1e3;
                bytes += n;
                if (bitrate > 0) {
                    paced += (double)n / bitrate;
                    double wait = paced - rab::now_s();
                    if (wait > 0)
                        usleep((useconds_t)(wait * 1e6));
                }
            }
            return true;
        };
        if (!play(0, kIntro, nullptr))
            return out;
        unsigned long long x = 0x2545F4914F6CDD1Dull;
        std::vector<double> firsts;
        for (int i = 0; i < kSeeks; i++) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            long long off = (long long)(x % (unsigned long long)((kSize - kPlay) / 4096)) * 4096;
            double f = 0;
            paced = rab::now_s();
            if (!play(off, kPlay, &f))
                return out;
            firsts.push_back(f);
        }
        double secs = rab::now_s() - t0, cpu = cpu_s() - c0;
        long long wasted = rab::report_number("readahead_wasted") - wasted0;
        vdsmb3c_close(h);
        vdsmb3c_disconnect();
        out = firsts;
        out.push_back((double)wasted / kSeeks);
        out.push_back((double)bytes / secs / 1e6);
        out.push_back(cpu / ((double)bytes / (1 << 30)));
        return out;
    });
}

/* MB/s of a sequential loop over the file (rab::kLoops index), -1 on a failure. */
double loop(const Target &t, const char *share, int which)
{
    std::vector<double> v = in_ns_v(t.ns, [&] {
        std::vector<double> out;
        if (!connect_to(t, nullptr))
            return out;
        int h = vdsmb3c_open(share, kFile);
        if (h <= 0)
            return out;
        std::vector<unsigned char> buf((size_t)kSize);
        out.push_back(rab::run_loop(h, rab::kLoops[which], kSize, buf.data()));
        vdsmb3c_disconnect();
        return out;
    });
    return v.empty() ? -1 : v[0];
}

/* MB/s of kSize bytes of raw TCP from srv_ns (server address srv) to t.ns. */
double raw_tcp(const Target &t, const std::string &srv_ns, const char *srv)
{
    return raw_tcp_rate(t.ns, srv_ns, srv, kRawPort, kSize);
}

void player_line(const char *link, const char *label, const char *mode, const std::vector<double> &p)
{
    if (p.size() != kSeeks + 3) {
        printf("%-9s %-9s %-14s failed\n", link, label, mode);
        return;
    }
    std::vector<double> f(p.begin(), p.begin() + kSeeks);
    printf("%-9s %-9s %-14s %8.2f %8.2f %8.2f %11.2f %9.1f %9.3f\n", link, label, mode, pct(f, 0.5),
           pct(f, 0.9), pct(f, 1.0), p[kSeeks] / 1048576.0, p[kSeeks + 1], p[kSeeks + 2]);
    fflush(stdout);
}

void run_link(const char *link, const Target &t, const std::string &srv_ns, const char *srv_addr,
              const char *signed_share, const char *sealed_share)
{
    double tcp = raw_tcp(t, srv_ns, srv_addr);
    for (auto [label, share] : {std::pair<const char *, const char *>{"signed", signed_share},
                                {"encrypted", sealed_share}}) {
        player_line(link, label, "read-ahead", player(t, share, nullptr, 0));
        player_line(link, label, "read-ahead off", player(t, share, "0", 0));
        player_line(link, label, "40 Mbit/s", player(t, share, nullptr, 5e6));
        double at64 = loop(t, share, 0), at1m = loop(t, share, 2), once = loop(t, share, 5);
        printf("%-9s %-9s sequential: raw TCP %.1f MB/s; at 64K %.1f (%.2fx), at 1M %.1f (%.2fx), "
               "read_full once %.1f (%.2fx)\n",
               link, label, tcp, at64, tcp > 0 ? at64 / tcp : 0, at1m, tcp > 0 ? at1m / tcp : 0, once,
               tcp > 0 ? once / tcp : 0);
        fflush(stdout);
    }
}

void header()
{
    printf("%-9s %-9s %-14s %8s %8s %8s %11s %9s %9s\n", "link", "share", "client", "1st med",
           "1st p90", "1st max", "waste MiB/s", "MB/s", "CPU s/GiB");
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    printf("Player: open, read 2 MiB, then %d seeks to random offsets each followed by 4 MiB of\n"
           "64 KiB vdsmb3c_read_at (first byte after a seek in ms; bytes fetched and never\n"
           "delivered per seek; overall MB/s; the client's CPU seconds per GiB)\n",
           kSeeks);
    header();
    if (!getenv("VD3C_BENCH_NO_LOCAL")) {
        std::string why;
        const vd3ct::Samba *s = vd3ct::samba_default(&why);
        if (!s) {
            fprintf(stderr, "cannot start the Samba harness: %s\n", why.c_str());
            return 1;
        }
        for (const char *share : {"private", "secure"})
            if (!write_fixture(s->share_dir(share))) {
                fprintf(stderr, "cannot write the fixture\n");
                return 1;
            }
        run_link("127.0.0.1", Target{"", "127.0.0.1", s->port}, "", "127.0.0.1", "private", "secure");
    }
    if (geteuid() == 0 && !getenv("VD3C_BENCH_NO_LAB")) {
        if (!have("vde_switch") || !have("wirefilter") || !have("ip")) {
            printf("latency lab skipped: vde_switch, wirefilter (Debian vde2) and ip are needed\n");
        } else {
            Lab l;
            if (!vd3c_lab::setup(l, 1, write_fixture)) {
                printf("latency lab: set-up failed\n");
            } else {
                for (int d : bench_delays({1, 5, 25})) {
                    set_delay(l, d);
                    std::string link = std::to_string(d) + " ms";
                    run_link(link.c_str(), Target{l.ns_cli, kSrv, kSmbPort}, l.ns_srv, kSrv, "lab", "secure");
                }
            }
            teardown(l);
        }
    }
    benchmark::Shutdown();
    return 0;
}
