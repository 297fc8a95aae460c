/*
 * Reading a 64 MiB file from Samba on 127.0.0.1 (the test harness's smbd,
 * SMB 3.1.1): vdsmb3c_read_at in a loop (one 64 KiB READ at a time) against
 * vdsmb3c_read_full (large READs, several in flight) against smbclient's
 * "get file /dev/null", on the signed share ("private") and on the encrypted
 * one ("secure"). Prints MB/s and the ratios. The library's figures time the
 * reads of an open file; smbclient's include its start and logon, and its
 * own rate line (transfer only) is printed beside them.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "samba.h"
#include "vdsmb3c.h"

namespace {

constexpr long long kSize = 64ll << 20;
const char *kFile = "bench64m.bin";

const vd3ct::Samba *g_srv;
std::string g_host = "127.0.0.1";
int g_port;
std::string g_auth; /* smbclient credentials file */
std::string g_smbclient_note;

bool write_fixture(const std::string &dir)
{
    std::string path = dir + "/" + kFile;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size == kSize)
        return true;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    std::vector<unsigned char> b(1 << 20);
    unsigned long long x = 0x2545F4914F6CDD1Dull;
    for (long long done = 0; done < kSize; done += (long long)b.size()) {
        for (size_t i = 0; i < b.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(&b[i], &x, 8);
        }
        if (fwrite(b.data(), 1, b.size(), f) != b.size()) {
            fclose(f);
            return false;
        }
    }
    return fclose(f) == 0;
}

bool setup(std::string *why)
{
    g_srv = vd3ct::samba_default(why);
    if (!g_srv)
        return false;
    g_port = g_srv->port;
    for (const char *share : {"private", "secure"})
        if (!write_fixture(g_srv->share_dir(share))) {
            *why = std::string("cannot write the fixture on ") + share;
            return false;
        }
    char tmpl[] = "/tmp/vd3c-bench-auth-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) {
        *why = "mkstemp";
        return false;
    }
    std::string text = std::string("username = ") + vd3ct::samba_user() + "\npassword = " +
                       vd3ct::samba_password() + "\n";
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    g_auth = tmpl;
    return ok;
}

bool lib_connect(benchmark::State &st)
{
    vdsmb3c_use_sockets();
    if (vdsmb3c_connect(g_host.c_str(), g_port, "", vd3ct::samba_user(), vd3ct::samba_password()) != 0) {
        st.SkipWithError(vdsmb3c_last_error());
        return false;
    }
    return true;
}

void BM_read_at(benchmark::State &st, const char *share)
{
    if (!lib_connect(st))
        return;
    int h = vdsmb3c_open(share, kFile);
    if (h <= 0) {
        st.SkipWithError(vdsmb3c_last_error());
        vdsmb3c_disconnect();
        return;
    }
    std::vector<unsigned char> buf(1 << 20);
    for (auto _ : st) {
        for (long long off = 0; off < kSize;) {
            int got = vdsmb3c_read_at(h, off, buf.data(), (int)buf.size());
            if (got <= 0) {
                st.SkipWithError(vdsmb3c_last_error());
                break;
            }
            off += got;
        }
    }
    st.SetBytesProcessed((int64_t)st.iterations() * kSize);
    vdsmb3c_close(h);
    vdsmb3c_disconnect();
}

void BM_read_full(benchmark::State &st, const char *share)
{
    if (!lib_connect(st))
        return;
    int h = vdsmb3c_open(share, kFile);
    if (h <= 0) {
        st.SkipWithError(vdsmb3c_last_error());
        vdsmb3c_disconnect();
        return;
    }
    std::vector<unsigned char> buf((size_t)kSize);
    for (auto _ : st) {
        if (vdsmb3c_read_full(h, 0, buf.data(), kSize) != kSize) {
            st.SkipWithError(vdsmb3c_last_error());
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    st.SetBytesProcessed((int64_t)st.iterations() * kSize);
    vdsmb3c_close(h);
    vdsmb3c_disconnect();
}

/* Runs argv, output into *out; exit status or -1. */
int run(const std::vector<std::string> &args, std::string *out)
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        std::vector<char *> av;
        for (const std::string &a : args)
            av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execvp(av[0], av.data());
        _exit(127);
    }
    close(p[1]);
    char b[4096];
    ssize_t n;
    while ((n = read(p[0], b, sizeof b)) > 0)
        if (out)
            out->append(b, (size_t)n);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> smbclient_args(const char *share)
{
    std::vector<std::string> a = {"smbclient", "//" + g_host + "/" + share, "-p",
                                  std::to_string(g_port), "-A", g_auth, "-m", "SMB3",
                                  "--option=client signing=required"};
    if (strcmp(share, "secure") == 0)
        a.push_back("--option=client smb encrypt=required");
    a.push_back("-c");
    a.push_back(std::string("get ") + kFile + " /dev/null");
    return a;
}

void BM_smbclient(benchmark::State &st, const char *share)
{
    std::string last;
    for (auto _ : st) {
        std::string out;
        if (run(smbclient_args(share), &out) != 0) {
            st.SkipWithError(("smbclient failed: " + out).c_str());
            break;
        }
        last = out;
    }
    st.SetBytesProcessed((int64_t)st.iterations() * kSize);
    size_t p = last.find("(average ");
    if (p != std::string::npos)
        g_smbclient_note += std::string(share) + ": smbclient's own rate " +
                            last.substr(p + 9, last.find(')', p) - p - 9) + "\n";
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rate;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end() && !r.error_occurred)
                rate[r.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void print_table(const RatioReporter &rep, const char *title)
{
    auto get = [&rep](const std::string &n) {
        for (const auto &kv : rep.rate)
            if (kv.first.rfind(n, 0) == 0)
                return kv.second;
        return 0.0;
    };
    printf("\n%s\n%-10s %12s %12s %12s %12s %12s\n", title, "share", "read_at", "read_full",
           "smbclient", "full/at", "full/smbcl");
    for (const char *share : {"signed", "encrypted"}) {
        double at = get(std::string("BM_read_at/") + share);
        double full = get(std::string("BM_read_full/") + share);
        double cl = get(std::string("BM_smbclient/") + share);
        printf("%-10s %7.1f MB/s %7.1f MB/s %7.1f MB/s %11.1fx %11.2fx\n", share, at / 1e6,
               full / 1e6, cl / 1e6, at > 0 ? full / at : 0.0, cl > 0 ? full / cl : 0.0);
    }
    printf("%s", g_smbclient_note.c_str());
    g_smbclient_note.clear();
}

void register_all()
{
    for (auto [label, share] : {std::pair<const char *, const char *>{"signed", "private"},
                                {"encrypted", "secure"}}) {
        benchmark::RegisterBenchmark((std::string("BM_read_at/") + label).c_str(), BM_read_at, share)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
        benchmark::RegisterBenchmark((std::string("BM_read_full/") + label).c_str(), BM_read_full, share)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
        benchmark::RegisterBenchmark((std::string("BM_smbclient/") + label).c_str(), BM_smbclient, share)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
    }
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    std::string why;
    if (!setup(&why)) {
        fprintf(stderr, "cannot start the Samba harness: %s\n", why.c_str());
        return 1;
    }
    register_all();
    {
        RatioReporter rep;
        benchmark::RunSpecifiedBenchmarks(&rep);
        print_table(rep, "64 MiB from Samba on 127.0.0.1, SMB 3.1.1 (MB/s, higher is better)");
    }
    unlink(g_auth.c_str());
    benchmark::Shutdown();
    return 0;
}
