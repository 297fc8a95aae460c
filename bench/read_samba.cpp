/*
 * End-to-end read throughput against a local Samba (the test harness of
 * tests/support/samba.h, linked in by cmake/samba_benches.cmake): a 256 MiB
 * file in the "private" and "secure" shares, read
 *  - by the library with vdsmb3c_read_at in a loop (one 64 KiB READ per
 *    call), on the accelerated and on the portable crypto path,
 *  - by the library with vdsmb3c_read_full (large READs, several in flight),
 *  - by smbclient ("get file /dev/null") with matching dialect, signing or
 *    encryption and algorithms,
 * on a 3.1.1 signed session (AES-GMAC), a 3.1.1 sealed tree (AES-128-GCM),
 * a 3.0.2 signed session (AES-CMAC) and a 3.0.2 sealed tree (AES-128-CCM).
 * Prints MB/s (10^6 bytes per second) and the ratios. Figures, not a test:
 * nothing is asserted. Runs as root (the harness creates its test account).
 *
 * A second table reads a 64 MiB file with the read-ahead loops and the
 * player pattern of bench/readahead_loops.h (one connect per loop), against
 * smbclient's rate with the same protection and one whole-file
 * vdsmb3c_read_full; goals: every loop at least smbclient's rate and 0.8 of
 * the whole-file read.
 *
 * Options: --mib N (file size, default 256), --passes N (best of N, default
 * 3), --portable-mib N (bytes read on the portable path, default 64),
 * --ra-only 1 (only the read-ahead table).
 */
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "readahead_loops.h"
#include "samba.h"
#include "vd3c_crypto/accel.h"
#include "vdsmb3c.h"

extern char **environ;

namespace {

using namespace vd3c_bench;

const char kFile[] = "vd3c-bench-read.bin";
const char kRaFile[] = "vd3c-bench-ra.bin";
constexpr long long kRaSize = 64ll << 20;

int sc_port;

struct Scenario {
    const char *label;
    const char *dialects; /* VDSMB3C_DIALECTS */
    const char *share;
    const char *smb_proto;   /* smbclient -m */
    const char *protection;  /* smbclient --client-protection */
    const char *sign_algos;  /* client smb3 signing algorithms */
    const char *enc_algos;   /* client smb3 encryption algorithms */
};

const Scenario kScenarios[] = {
    {"3.1.1 signed (GMAC)", "311", "private", "SMB3_11", "sign", "AES-128-GMAC", "AES-128-GCM"},
    {"3.1.1 sealed (GCM)", "311", "secure", "SMB3_11", "encrypt", "AES-128-GMAC", "AES-128-GCM"},
    {"3.0.2 signed (CMAC)", "302", "private", "SMB3_02", "sign", "AES-128-CMAC", "AES-128-CCM"},
    {"3.0.2 sealed (CCM)", "302", "secure", "SMB3_02", "encrypt", "AES-128-CMAC", "AES-128-CCM"},
};

/* Bytes per second reading `bytes` of the file with the library, best of
 * `passes`; 0 on failure (message printed). */
double lib_read(const vd3ct::Samba *s, const Scenario &sc, size_t bytes, int passes, bool full)
{
    setenv("VDSMB3C_DIALECTS", sc.dialects, 1);
    vdsmb3c_use_sockets();
    if (vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(), vd3ct::samba_password()) !=
        0) {
        fprintf(stderr, "connect: %s\n", vdsmb3c_last_error());
        return 0;
    }
    int h = vdsmb3c_open(sc.share, kFile);
    if (h <= 0) {
        fprintf(stderr, "open: %s\n", vdsmb3c_last_error());
        vdsmb3c_disconnect();
        return 0;
    }
    const size_t step = full ? (8u << 20) : 65536;
    std::vector<uint8_t> buf(step);
    double best = 0;
    for (int p = 0; p < passes; p++) {
        double t0 = now_s();
        size_t got = 0;
        while (got < bytes) {
            size_t want = bytes - got < step ? bytes - got : step;
            long long n = full ? vdsmb3c_read_full(h, static_cast<long long>(got), buf.data(),
                                                   static_cast<long long>(want))
                               : vdsmb3c_read_at(h, static_cast<long long>(got), buf.data(),
                                                 static_cast<int>(want));
            if (n <= 0) {
                fprintf(stderr, "read at %zu: %lld %s\n", got, n, vdsmb3c_last_error());
                vdsmb3c_close(h);
                vdsmb3c_disconnect();
                return 0;
            }
            got += static_cast<size_t>(n);
        }
        double rate = static_cast<double>(bytes) / (now_s() - t0);
        if (rate > best)
            best = rate;
    }
    vdsmb3c_close(h);
    vdsmb3c_disconnect();
    return best;
}

/* Wall time of one smbclient run with the given command, -1 on failure. */
double smbclient_run(const vd3ct::Samba *s, const Scenario &sc, const std::string &cmd,
                     const std::string &dirs)
{
    std::string service = std::string("//127.0.0.1/") + sc.share;
    std::string port = std::to_string(s->port);
    std::string cred = std::string(vd3ct::samba_user()) + "%" + vd3ct::samba_password();
    std::string prot = std::string("--client-protection=") + sc.protection;
    std::string sign = std::string("--option=client smb3 signing algorithms=") + sc.sign_algos;
    std::string enc = std::string("--option=client smb3 encryption algorithms=") + sc.enc_algos;
    std::string conf = dirs + "/smb.conf";
    std::string o1 = "--option=cache directory=" + dirs, o2 = "--option=lock directory=" + dirs,
                o3 = "--option=state directory=" + dirs, o4 = "--option=private dir=" + dirs;
    std::vector<std::string> args = {"smbclient", service, "-p", port, "-U", cred, "-m",
                                     sc.smb_proto, prot, sign, enc, "-s", conf, o1, o2, o3, o4,
                                     "-c", cmd};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = dirs + "/smbclient.log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    double t0 = now_s();
    int rc = posix_spawnp(&pid, "smbclient", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        fprintf(stderr, "smbclient: %s\n", strerror(rc));
        return -1;
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    double t = now_s() - t0;
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        fprintf(stderr, "smbclient failed (see %s)\n", log.c_str());
        return -1;
    }
    return t;
}

/* smbclient's transfer rate, best of passes: the whole run's time less the
 * time of a run that only connects. Returns {raw rate, adjusted rate}. */
std::pair<double, double> smbclient_read(const vd3ct::Samba *s, const Scenario &sc, size_t bytes,
                                         int passes, const std::string &dirs,
                                         const char *file = kFile)
{
    double base = 1e9;
    for (int p = 0; p < passes; p++) {
        double t = smbclient_run(s, sc, "exit", dirs);
        if (t < 0)
            return {0, 0};
        if (t < base)
            base = t;
    }
    double best = 1e9;
    std::string get = std::string("get ") + file + " /dev/null";
    for (int p = 0; p < passes; p++) {
        double t = smbclient_run(s, sc, get, dirs);
        if (t < 0)
            return {0, 0};
        if (t < best)
            best = t;
    }
    double b = static_cast<double>(bytes);
    return {b / best, best > base ? b / (best - base) : 0};
}

bool lib_open(const Scenario &sc, const char *file, int *h)
{
    setenv("VDSMB3C_DIALECTS", sc.dialects, 1);
    vdsmb3c_use_sockets();
    if (vdsmb3c_connect("127.0.0.1", sc_port, "", vd3ct::samba_user(), vd3ct::samba_password()) !=
        0) {
        fprintf(stderr, "connect: %s\n", vdsmb3c_last_error());
        return false;
    }
    *h = vdsmb3c_open(sc.share, file);
    if (*h <= 0) {
        fprintf(stderr, "open: %s\n", vdsmb3c_last_error());
        vdsmb3c_disconnect();
        return false;
    }
    return true;
}

/* The read-ahead loops and the player on the 64 MiB file, one scenario per
 * row; best of passes for each loop. */
void readahead_table(const vd3ct::Samba *s, int passes, const std::string &dirs)
{
    sc_port = s->port;
    std::vector<unsigned char> buf((size_t)kRaSize);
    printf("\nRead-ahead, 64 MiB file on 127.0.0.1 (MB/s, best of %d; one connect per loop)\n", passes);
    printf("%-22s", "session");
    for (const rab::Loop &l : rab::kLoops)
        printf(" %10s", l.label);
    printf(" %10s %8s %8s  %s\n", "smbclient", "min/cl", "min/once", "goals (>= smbclient, >= 0.8 once)");
    std::string players;
    for (const Scenario &sc : kScenarios) {
        double r[rab::kNLoops];
        long long peak = 0, bound = 0;
        for (int i = 0; i < rab::kNLoops; i++) {
            r[i] = -1;
            int h = 0;
            if (!lib_open(sc, kRaFile, &h))
                continue;
            for (int p = 0; p < passes; p++) {
                double v = rab::run_loop(h, rab::kLoops[i], kRaSize, buf.data());
                if (v > r[i])
                    r[i] = v;
            }
            long long pk = rab::report_number("readahead_peak");
            if (pk > peak)
                peak = pk;
            bound = rab::report_number("readahead_bound");
            vdsmb3c_close(h);
            vdsmb3c_disconnect();
        }
        std::pair<double, double> sm = smbclient_read(s, sc, (size_t)kRaSize, passes, dirs, kRaFile);
        double cl = (sm.second > 0 ? sm.second : sm.first) / 1e6; /* MB/s, as the loops */
        double once = r[rab::kNLoops - 1];
        double lo = 1e30;
        for (int i = 0; i < rab::kNLoops - 1; i++)
            lo = r[i] < lo ? r[i] : lo;
        printf("%-22s", sc.label);
        for (int i = 0; i < rab::kNLoops; i++)
            printf(" %10.1f", r[i]);
        printf(" %10.1f %7.2fx %7.2fx  %s, %s\n", cl, cl > 0 ? lo / cl : 0.0,
               once > 0 ? lo / once : 0.0, lo >= cl ? "met" : "NOT met",
               lo >= 0.8 * once ? "met" : "NOT met");
        fflush(stdout);

        int h = 0;
        if (!lib_open(sc, kRaFile, &h))
            continue;
        rab::Player pl = rab::run_player(h, kRaSize);
        vdsmb3c_close(h);
        vdsmb3c_disconnect();
        char line[1024];
        snprintf(line, sizeof line,
                 "%-22s first byte after each seek (ms): %s\n%-22s sustained %.1f MB/s, %lld seeks, "
                 "wasted %.2f MiB (%.2f MiB per seek, window bound %.0f MiB: %s); peak held %.2f "
                 "MiB of the %.0f MiB bound over the loops (%s)\n",
                 sc.label, rab::ms_list(pl.first_ms).c_str(), "", pl.sustained, pl.seeks,
                 (double)pl.wasted / 1048576.0,
                 pl.seeks ? (double)pl.wasted / (double)pl.seeks / 1048576.0 : 0.0,
                 (double)pl.bound / 1048576.0,
                 pl.seeks && pl.wasted <= pl.seeks * pl.bound ? "at most one window per seek, met"
                                                             : "NOT met",
                 (double)peak / 1048576.0, (double)bound / 1048576.0,
                 peak <= bound ? "within" : "OVER");
        players += line;
    }
    printf("\nPlayer pattern (256 KiB calls, probes at start, end, middle; seek +8 MiB every 16 MiB):\n%s",
           players.c_str());
}

int rm_one(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const size_t mib = static_cast<size_t>(arg_int(argc, argv, "--mib", 256));
    const int passes = arg_int(argc, argv, "--passes", 3);
    const size_t port_mib = static_cast<size_t>(arg_int(argc, argv, "--portable-mib", 64));
    const size_t size = mib << 20;
    const bool ra_only = arg_int(argc, argv, "--ra-only", 0) != 0;
    std::vector<std::pair<std::string, long long>> files = {{kRaFile, kRaSize}};
    if (!ra_only)
        files.push_back({kFile, (long long)size});
    const vd3ct::Samba *s = samba_with_files(files);
    if (!s)
        return 1;
    char dirs[] = "/tmp/vd3c-bench-smbclient-XXXXXX";
    if (!mkdtemp(dirs)) {
        perror("mkdtemp");
        return 1;
    }
    std::string conf = std::string(dirs) + "/smb.conf";
    if (FILE *f = fopen(conf.c_str(), "w")) {
        fputs("[global]\n", f);
        fclose(f);
    }
    unsetenv("VDSMB3C_SIGN_CMAC");
    unsetenv("VDSMB3C_NOSIGN");
    unsetenv("VDSMB3C_TRACE");

    printf("file %zu MiB, best of %d passes, crypto path %s; MB/s = 10^6 bytes/s\n", mib, passes,
           vd3c_crypto_path());
    printf("smbclient figures: whole run (connect included) / transfer only (less a connect-only "
           "run)\n\n");
    printf("%-22s %12s %12s %12s %22s %12s %12s\n", "session", "read_at", "read_at",
           "read_full", "smbclient", "read_at/", "read_full/");
    printf("%-22s %12s %12s %12s %22s %12s %12s\n", "", "accel", "portable", "accel",
           "run / transfer", "smbclient", "smbclient");
    for (const Scenario &sc : kScenarios) {
        if (ra_only)
            break;
        vd3c_crypto_force_portable(0);
        double at = lib_read(s, sc, size, passes, false);
        double full = lib_read(s, sc, size, passes, true);
        vd3c_crypto_force_portable(1);
        double port = lib_read(s, sc, port_mib << 20 < size ? port_mib << 20 : size, 1, false);
        vd3c_crypto_force_portable(0);
        std::pair<double, double> sm = smbclient_read(s, sc, size, passes, dirs);
        double ref = sm.second > 0 ? sm.second : sm.first;
        printf("%-22s %12.1f %12.1f %12.1f %10.1f / %9.1f %11.2fx %11.2fx\n", sc.label, at / 1e6,
               port / 1e6, full / 1e6, sm.first / 1e6, sm.second / 1e6, ref > 0 ? at / ref : 0.0,
               ref > 0 ? full / ref : 0.0);
        fflush(stdout);
    }
    readahead_table(s, passes, dirs);
    remove_files(s, {kFile, kRaFile});
    /* smbclient leaves its tdb files in the folders given for its state. */
    nftw(dirs, rm_one, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    return 0;
}
