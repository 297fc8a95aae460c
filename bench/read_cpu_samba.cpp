/*
 * CPU time of the client process per GiB read from a local Samba (the test
 * harness of tests/support/samba.h): a file in the "private" share on a
 * 3.1.1 signed session (AES-GMAC) and in the "secure" share on a 3.1.1
 * sealed tree (AES-128-GCM), read with vdsmb3c_read_at in 64 KiB and 1 MiB
 * calls and with one vdsmb3c_read_full of the whole file. CPU is the
 * process's own user + system time (getrusage RUSAGE_SELF: every thread of
 * the client, not smbd), best of the passes. Figures, not a test.
 *
 * The last column is smbclient's `get` of the same file on the same share
 * (3.1.1, signing or encryption required), the CPU of its process (0 when
 * smbclient is absent).
 *
 * Options: --mib N (file size, default 128), --passes N (default 3). The
 * crypto path follows VDSMB3C_CRYPTO_PORTABLE as in any process.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "samba.h"
#include "vd3c_crypto/accel.h"
#include "vdsmb3c.h"

namespace {

using namespace vd3c_bench;

const char kFile[] = "vd3c-bench-cpu.bin";

struct Result {
    double cpu_per_gib, mbps;
};

/* step 0: one vdsmb3c_read_full of the whole file. */
Result lib_read(const vd3ct::Samba *s, const char *share, size_t bytes, size_t step, int passes)
{
    Result best{0, 0};
    if (vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(), vd3ct::samba_password()) !=
        0) {
        fprintf(stderr, "connect: %s\n", vdsmb3c_last_error());
        return best;
    }
    int h = vdsmb3c_open(share, kFile);
    if (h <= 0) {
        fprintf(stderr, "open: %s\n", vdsmb3c_last_error());
        vdsmb3c_disconnect();
        return best;
    }
    std::vector<uint8_t> buf(step ? step : bytes);
    for (int p = 0; p < passes; p++) {
        double t0 = now_s(), c0 = cpu_s();
        size_t got = 0;
        while (got < bytes) {
            size_t want = step && bytes - got > step ? step : bytes - got;
            long long n = step ? vdsmb3c_read_at(h, static_cast<long long>(got), buf.data(),
                                                 static_cast<int>(want))
                               : vdsmb3c_read_full(h, static_cast<long long>(got),
                                                   buf.data() + got, static_cast<long long>(want));
            if (n <= 0) {
                fprintf(stderr, "read at %zu: %lld %s\n", got, n, vdsmb3c_last_error());
                vdsmb3c_close(h);
                vdsmb3c_disconnect();
                return Result{0, 0};
            }
            got += static_cast<size_t>(n);
        }
        double t = now_s() - t0, c = cpu_s() - c0;
        double gib = static_cast<double>(bytes) / static_cast<double>(1ull << 30);
        if (best.cpu_per_gib == 0 || c / gib < best.cpu_per_gib)
            best = Result{c / gib, static_cast<double>(bytes) / t / 1e6};
    }
    vdsmb3c_close(h);
    vdsmb3c_disconnect();
    return best;
}

/* The same file fetched by smbclient (another client, as a comparison
 * command: `get` to /dev/null) on a 3.1.1 session signed or sealed as the
 * share asks; CPU is the child's user + system time (wait4), best of the
 * passes. {0, 0} when smbclient is absent or fails. */
Result smbclient_read(const vd3ct::Samba *s, const char *share, size_t bytes, int passes)
{
    Result best{0, 0};
    const std::string svc = std::string("//127.0.0.1/") + share;
    const std::string port = std::to_string(s->port);
    const std::string user = std::string(vd3ct::samba_user()) + "%" + vd3ct::samba_password();
    const std::string get = std::string("get ") + kFile + " /dev/null";
    const bool sealed = strcmp(share, "secure") == 0;
    for (int p = 0; p < passes; p++) {
        double t0 = now_s();
        pid_t pid = fork();
        if (pid < 0)
            return best;
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
            execlp("smbclient", "smbclient", svc.c_str(), "-p", port.c_str(), "-U", user.c_str(),
                   "-s", "/dev/null", "-m", "SMB3_11", "--option=client min protocol=SMB3_11",
                   sealed ? "--option=client smb encrypt=required"
                          : "--option=client signing=required",
                   "-c", get.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        struct rusage ru;
        if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return Result{0, 0};
        double t = now_s() - t0;
        double c = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
        double gib = static_cast<double>(bytes) / static_cast<double>(1ull << 30);
        if (best.cpu_per_gib == 0 || c / gib < best.cpu_per_gib)
            best = Result{c / gib, static_cast<double>(bytes) / t / 1e6};
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    const size_t size = static_cast<size_t>(arg_int(argc, argv, "--mib", 128)) << 20;
    const int passes = arg_int(argc, argv, "--passes", 3);
    const vd3ct::Samba *s = samba_with_files({{kFile, (long long)size}});
    if (!s)
        return 1;
    setenv("VDSMB3C_DIALECTS", "311", 1);
    vdsmb3c_use_sockets();
    printf("file %zu MiB, best of %d, crypto path %s; client CPU s/GiB (MB/s)\n", size >> 20,
           passes, vd3c_crypto_path());
    printf("%-22s %18s %18s %18s %18s\n", "session", "read_at 64 KiB", "read_at 1 MiB",
           "whole file", "smbclient get");
    const struct {
        const char *label, *share;
    } rows[] = {{"3.1.1 signed (GMAC)", "private"}, {"3.1.1 sealed (GCM)", "secure"}};
    for (const auto &r : rows) {
        printf("%-22s", r.label);
        for (size_t step : {size_t{65536}, size_t{1} << 20, size_t{0}}) {
            Result x = lib_read(s, r.share, size, step, passes);
            printf("   %6.3f (%7.1f)", x.cpu_per_gib, x.mbps);
        }
        Result o = smbclient_read(s, r.share, size, passes);
        printf("   %6.3f (%7.1f)", o.cpu_per_gib, o.mbps);
        printf("\n");
        fflush(stdout);
    }
    remove_files(s, {kFile});
    return 0;
}
