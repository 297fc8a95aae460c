/*
 * A real demuxer as the player: FFmpeg's libavformat reads films the
 * benchmark writes (tests/support/demux.h: synthetic H.264 and MP2 packets
 * in Matroska, MP4 with the index at the end, MPEG-TS; 120 s, about 70 MB
 * each) through an AVIO context over vdsmb3c_read_at (32 KiB buffer, as
 * libavformat's own). Per film: open, read the stream information, then 20
 * seeks (av_seek_frame to random times) each followed by 2 s of packets.
 * On 127.0.0.1 (the harness's smbd) and, as root with vde2, through the
 * latency lab (bench/latency_lab.h) at 5 and 25 ms each way
 * (VD3C_BENCH_DELAYS=1,5,25 to choose; VD3C_BENCH_NO_LAB=1 skips the lab,
 * VD3C_BENCH_NO_LOCAL=1 the 127.0.0.1 run). Printed per link, share,
 * container and read-ahead on / off (VDSMB3C_READAHEAD=0), side by side in
 * one run:
 *
 *   time from av_seek_frame to its first packet (ms: median, p90, max);
 *   MB the server sent during the seeks (TCP bytes received on the
 *   session's connection, TCP_INFO, up to a CREATE after the last seek so
 *   the abandoned window has arrived), MB the demuxer's read callbacks
 *   returned, and their ratio; read-ahead's bytes fetched and never
 *   delivered per seek (the session report's readahead_wasted).
 */
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "demux.h"
#include "latency_lab.h"
#include "readahead_loops.h"
#include "samba.h"
#include "vdsmb3c.h"

namespace {

using namespace vd3c_lab;
using vd3ct::Container;

constexpr int kSeeks = 20;
constexpr double kSpan = 2.0;
constexpr int kFilmSeconds = 120;
const Container kContainers[] = {Container::Mkv, Container::Mp4, Container::Ts};

std::string film_name(Container c) { return std::string("player.") + vd3ct::container_name(c); }

bool write_films(const std::string &dir)
{
    for (Container c : kContainers) {
        vd3ct::Film f;
        f.container = c;
        f.seconds = kFilmSeconds;
        std::string why = vd3ct::make_film(f, dir + "/" + film_name(c));
        if (!why.empty()) {
            fprintf(stderr, "film: %s\n", why.c_str());
            return false;
        }
    }
    return true;
}

/* TCP payload bytes received on this process's TCP connections (the
 * session's: the measuring child holds no other). */
long long tcp_received()
{
    long long sum = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (dirent *e = readdir(d)) {
        int fd = atoi(e->d_name);
        if (fd <= 2)
            continue;
        int type = 0;
        socklen_t tl = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM)
            continue;
        struct tcp_info ti;
        socklen_t il = sizeof ti;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &il) == 0 &&
            il >= offsetof(struct tcp_info, tcpi_bytes_received) + sizeof ti.tcpi_bytes_received)
            sum += (long long)ti.tcpi_bytes_received;
    }
    closedir(d);
    return sum;
}

struct Target {
    std::string ns; /* empty: this namespace */
    std::string host;
    int port;
};

/* {first-packet ms x kSeeks, wire bytes, demuxer bytes, wasted bytes},
 * empty on a failure. */
std::vector<double> play(const Target &t, const char *share, Container c, const char *readahead)
{
    return in_ns_v(t.ns, [&] {
        std::vector<double> out;
        vdsmb3c_use_sockets();
        vdsmb3c_setting_set("VDSMB3C_READAHEAD", readahead);
        if (vdsmb3c_connect(t.host.c_str(), t.port, "", vd3ct::samba_user(), vd3ct::samba_password()) != 0) {
            fprintf(stderr, "connect: %s\n", vdsmb3c_last_error());
            return out;
        }
        std::string name = film_name(c);
        int h = vdsmb3c_open(share, name.c_str());
        if (h <= 0) {
            fprintf(stderr, "open %s: %s\n", name.c_str(), vdsmb3c_last_error());
            return out;
        }
        std::string why;
        std::vector<double> firsts;
        long long wire = 0, read = 0, wasted = 0;
        {
            auto d = vd3ct::Demuxer::open_smb(h, 32 << 10, &why);
            if (!d || d->find_info() < 0) {
                fprintf(stderr, "demuxer: %s\n", why.c_str());
                return out;
            }
            double dur = d->duration();
            long long w0 = tcp_received(), r0 = d->stats().bytes, x0 = rab::report_number("readahead_wasted");
            for (double at : vd3ct::seek_targets(kSeeks, dur - kSpan, 0xB1A5ull)) {
                std::vector<vd3ct::PacketInfo> pk;
                double ms = 0;
                if (!vd3ct::seek_and_play(*d, at, kSpan, &pk, &why, &ms)) {
                    fprintf(stderr, "%s: %s\n", name.c_str(), why.c_str());
                    return out;
                }
                firsts.push_back(ms);
            }
            read = d->stats().bytes - r0;
            vdsmb3c_close(h);
            /* A CREATE's reply comes after every reply of the abandoned
             * window: once it is in, the window's bytes have arrived. */
            int h2 = vdsmb3c_open(share, name.c_str());
            wire = tcp_received() - w0;
            wasted = rab::report_number("readahead_wasted") - x0;
            if (h2 > 0)
                vdsmb3c_close(h2);
        }
        vdsmb3c_disconnect();
        out = firsts;
        out.push_back((double)wire);
        out.push_back((double)read);
        out.push_back((double)wasted);
        return out;
    });
}

void header()
{
    printf("%-9s %-9s %-4s %-14s %8s %8s %8s %9s %9s %6s %11s\n", "link", "share", "film", "client",
           "1st med", "1st p90", "1st max", "wire MB", "read MB", "ratio", "waste/seek");
}

void line(const char *link, const char *label, Container c, const char *mode, const std::vector<double> &p)
{
    if (p.size() != kSeeks + 3) {
        printf("%-9s %-9s %-4s %-14s failed\n", link, label, vd3ct::container_name(c), mode);
        fflush(stdout);
        return;
    }
    std::vector<double> f(p.begin(), p.begin() + kSeeks);
    double wire = p[kSeeks], read = p[kSeeks + 1];
    printf("%-9s %-9s %-4s %-14s %8.2f %8.2f %8.2f %9.1f %9.1f %6.2f %7.2f MiB\n", link, label,
           vd3ct::container_name(c), mode, pct(f, 0.5), pct(f, 0.9), pct(f, 1.0), wire / 1e6, read / 1e6,
           read > 0 ? wire / read : 0, p[kSeeks + 2] / kSeeks / 1048576.0);
    fflush(stdout);
}

void run_link(const char *link, const Target &t, const char *signed_share, const char *sealed_share)
{
    for (auto [label, share] : {std::pair<const char *, const char *>{"signed", signed_share},
                                {"encrypted", sealed_share}})
        for (Container c : kContainers) {
            line(link, label, c, "read-ahead", play(t, share, c, nullptr));
            line(link, label, c, "read-ahead off", play(t, share, c, "0"));
        }
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    std::string why;
    if (!vd3ct::av_available(&why)) {
        printf("demuxer benchmark skipped: %s\n", why.c_str());
        return 0;
    }
    printf("Demuxer (libavformat over vdsmb3c_read_at): %d seeks per film, each followed by %.0f s of\n"
           "packets; time to the first packet after a seek in ms; MB the server sent during the seeks\n"
           "against MB the demuxer read; read-ahead's bytes never delivered per seek\n",
           kSeeks, kSpan);
    header();
    if (!getenv("VD3C_BENCH_NO_LOCAL")) {
        const vd3ct::Samba *s = vd3ct::samba_default(&why);
        if (!s) {
            fprintf(stderr, "cannot start the Samba harness: %s\n", why.c_str());
            return 1;
        }
        if (!write_films(s->share_dir("private")) || !write_films(s->share_dir("secure")))
            return 1;
        run_link("127.0.0.1", Target{"", "127.0.0.1", s->port}, "private", "secure");
    }
    if (geteuid() == 0 && !getenv("VD3C_BENCH_NO_LAB")) {
        if (!have("vde_switch") || !have("wirefilter") || !have("ip")) {
            printf("latency lab skipped: vde_switch, wirefilter (Debian vde2) and ip are needed\n");
        } else {
            Lab l;
            if (!vd3c_lab::setup(l, 5, write_films)) {
                printf("latency lab: set-up failed\n");
            } else {
                for (int d : bench_delays({5, 25})) {
                    set_delay(l, d);
                    std::string link = std::to_string(d) + " ms";
                    run_link(link.c_str(), Target{l.ns_cli, kSrv, kSmbPort}, "lab", "secure");
                }
            }
            teardown(l);
        }
    }
    benchmark::Shutdown();
    return 0;
}
