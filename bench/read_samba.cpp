/*
 * End-to-end read throughput against a local Samba (the test harness of
 * tests/support/samba.h, linked in by cmake/read_samba.cmake): a 256 MiB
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
 * Options: --mib N (file size, default 256), --passes N (best of N, default
 * 3), --portable-mib N (bytes read on the portable path, default 64).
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

#include "samba.h"
#include "vd3c_crypto/accel.h"
#include "vdsmb3c.h"

extern char **environ;

namespace {

const char kFile[] = "vd3c-bench-read.bin";

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool make_file(const std::string &path, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::vector<uint8_t> chunk(1 << 20);
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    bool ok = true;
    for (size_t done = 0; ok && done < size;) {
        for (size_t i = 0; i < chunk.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(chunk.data() + i, &x, 8);
        }
        size_t n = size - done < chunk.size() ? size - done : chunk.size();
        ok = write(fd, chunk.data(), n) == static_cast<ssize_t>(n);
        done += n;
    }
    return close(fd) == 0 && ok;
}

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
                                         int passes, const std::string &dirs)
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
    std::string get = std::string("get ") + kFile + " /dev/null";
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

int rm_one(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

int arg_int(int argc, char **argv, const char *name, int def)
{
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], name) == 0)
            return atoi(argv[i + 1]);
    return def;
}

} // namespace

int main(int argc, char **argv)
{
    const size_t mib = static_cast<size_t>(arg_int(argc, argv, "--mib", 256));
    const int passes = arg_int(argc, argv, "--passes", 3);
    const size_t port_mib = static_cast<size_t>(arg_int(argc, argv, "--portable-mib", 64));
    const size_t size = mib << 20;
    std::string why;
    const vd3ct::Samba *s = vd3ct::samba_default(&why);
    if (!s) {
        fprintf(stderr, "Samba harness: %s\n", why.c_str());
        return 1;
    }
    for (const char *share : {"private", "secure"})
        if (!make_file(s->share_dir(share) + "/" + kFile, size)) {
            fprintf(stderr, "cannot create the %zu MiB file in %s\n", mib, share);
            return 1;
        }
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
    for (const char *share : {"private", "secure"})
        unlink((s->share_dir(share) + "/" + kFile).c_str());
    /* smbclient leaves its tdb files in the folders given for its state. */
    nftw(dirs, rm_one, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    return 0;
}
