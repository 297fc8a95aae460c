/*
 * Listing a folder of 50,000 entries through the latency lab
 * (bench/latency_lab.h: two network namespaces joined by a vde link whose
 * wirefilter delays each direction by 1, 5 and 25 ms; smbd in one, the
 * client in the other), on the signed share "lab" and the encrypted share
 * "secure". Each listing runs on a fresh connection and is timed alone
 * (vdsmb3c_list, the connect excluded), by:
 *  - one-by-one  the listing as it was before compounds: the CREATE alone,
 *                one QUERY_DIRECTORY of 64 KiB at a time, the CLOSE
 *                (vd3c_list_one_by_one_for_tests)
 *  - compound    the listing of today (directory.cpp)
 *  - smbclient   smbclient -c "ls big/STAR" (its whole session, logon
 *                included), for scale
 * and prints seconds, QUERY_DIRECTORY requests, requests in all (SMB2
 * messages the client sent for the listing, CLOSE included) and round
 * trips, with the ratio of the two listings' times in the same run.
 * Figures, not a test: nothing is asserted. Root only, needs vde2; skips
 * otherwise. Options: the Google Benchmark ones (none is used), and
 * VD3C_BENCH_LAB_FILES (default 50000) for the folder's size.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "latency_lab.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"

namespace {

using namespace vd3c_lab;

int g_files = 50000;

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool write_fixture(const std::string &dir)
{
    std::string big = dir + "/big";
    if (mkdir(big.c_str(), 0755) != 0)
        return false;
    for (int i = 0; i < g_files; i++) {
        char name[64];
        snprintf(name, sizeof name, "/episode-%05d-of-a-long-series.mkv", i);
        int fd = open((big + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        close(fd);
    }
    return true;
}

/* Runs fn in a child that joined namespace ns; up to 8 doubles back. */
template <typename F> std::vector<double> in_ns_v(const std::string &ns, F fn)
{
    int p[2];
    if (pipe(p) != 0)
        return {};
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::vector<double> v = join_ns(ns) ? fn() : std::vector<double>{};
        v.resize(8, -1);
        ssize_t w = write(p[1], v.data(), 8 * sizeof(double));
        (void)w;
        _exit(0);
    }
    close(p[1]);
    std::vector<double> v(8, -1);
    if (read(p[0], v.data(), 8 * sizeof(double)) != (ssize_t)(8 * sizeof(double)))
        v.clear();
    close(p[0]);
    int st;
    waitpid(pid, &st, 0);
    return v;
}

/* {seconds, QUERY_DIRECTORY requests, requests, round trips, entries}. */
std::vector<double> lib_list(Lab &l, const char *share, bool one_by_one)
{
    return in_ns_v(l.ns_cli, [share, one_by_one] {
        std::vector<double> out;
        vdsmb3c_use_sockets();
        if (vdsmb3c_connect(kSrv, kSmbPort, "", vd3ct::samba_user(), vd3ct::samba_password()) != 0)
            return out;
        vd3c_list_one_by_one_for_tests(one_by_one ? 1 : 0);
        long long f0 = vdsmb3c_frame_count();
        double t0 = now_s();
        int n = vdsmb3c_list(share, "big");
        double t = now_s() - t0;
        long long frames = vdsmb3c_frame_count() - f0;
        vd3c_session *ses = vd3c_session_peek(vdsmb3c_session_current());
        out = {n > 0 ? t : -1, (double)ses->s.list.qd_requests, (double)frames,
               (double)ses->s.list.round_trips, (double)n};
        vdsmb3c_disconnect();
        return out;
    });
}

double smbclient_list(Lab &l, const char *share)
{
    std::vector<double> v = in_ns_v(l.ns_cli, [share] {
        std::string auth = std::string("--user=") + vd3ct::samba_user() + "%" + vd3ct::samba_password();
        std::string cmd = std::string("smbclient //") + kSrv + "/" + share + " -p " +
                          std::to_string(kSmbPort) + " " + auth +
                          " -m SMB3 --option='client signing=required'" +
                          (strcmp(share, "secure") == 0 ? " --option='client smb encrypt=required'" : "") +
                          " -c 'ls big/*' >/dev/null 2>&1";
        double t0 = now_s();
        int rc = system(cmd.c_str());
        double t = now_s() - t0;
        return std::vector<double>{rc == 0 ? t : -1};
    });
    return v.empty() ? -1 : v[0];
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (const char *e = getenv("VD3C_BENCH_LAB_FILES"))
        g_files = atoi(e) > 0 ? atoi(e) : g_files;
    if (geteuid() != 0 || !have("vde_switch") || !have("wirefilter") || !have("ip")) {
        printf("listing lab skipped: root, vde_switch, wirefilter (Debian vde2) and ip are needed\n");
        return 0;
    }
    Lab l;
    if (!vd3c_lab::setup(l, 1, write_fixture)) {
        printf("listing lab: set-up failed, see the messages above\n");
        teardown(l);
        return 1;
    }
    printf("Listing a folder of %d entries through the latency lab (delay each way; seconds of\n"
           "vdsmb3c_list alone; QD = QUERY_DIRECTORY requests, req = SMB2 requests of the listing,\n"
           "rt = round trips; smbclient: its whole session)\n",
           g_files);
    printf("%-6s %-9s | %9s %5s %5s %4s | %9s %5s %5s %4s | %7s | %9s\n", "delay", "share",
           "one-by-1", "QD", "req", "rt", "compound", "QD", "req", "rt", "ratio", "smbclient");
    for (int ms : {1, 5, 25}) {
        set_delay(l, ms);
        for (auto [label, share] : {std::pair<const char *, const char *>{"signed", "lab"},
                                    {"encrypted", "secure"}}) {
            std::vector<double> a = lib_list(l, share, true);
            std::vector<double> b = lib_list(l, share, false);
            double cl = smbclient_list(l, share);
            if (a.size() < 5 || b.size() < 5 || a[0] < 0 || b[0] < 0) {
                printf("%3d ms %-9s   listing failed\n", ms, label);
                continue;
            }
            printf("%3d ms %-9s | %8.2fs %5.0f %5.0f %4.0f | %8.2fs %5.0f %5.0f %4.0f | %6.1fx | %8.2fs\n", ms,
                   label, a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3], a[0] / b[0], cl);
            if (a[4] != b[4])
                printf("       entries differ: %.0f against %.0f\n", a[4], b[4]);
            fflush(stdout);
        }
    }
    teardown(l);
    benchmark::Shutdown();
    return 0;
}
