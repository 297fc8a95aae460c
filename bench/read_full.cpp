/*
 * Reading a 64 MiB file from Samba on 127.0.0.1 (the test harness's smbd,
 * SMB 3.1.1): vdsmb3c_read_at in a loop (one 64 KiB READ at a time) against
 * vdsmb3c_read_full (large READs, several in flight) against smbclient's
 * "get file /dev/null", on the signed share ("private") and on the encrypted
 * one ("secure"). Prints MB/s and the ratios. The library's figures time the
 * reads of an open file; smbclient's include its start and logon, and its
 * own rate line (transfer only) is printed beside them.
 *
 * Run as root with vde2's vde_switch and wirefilter installed, it then runs
 * the latency lab (below): through a link that delays each direction by 1,
 * 5 and 25 ms, the raw TCP rate of that link, smbclient, and the read-ahead
 * loops and player pattern of bench/readahead_loops.h (goals: every loop at
 * least 0.9 of raw TCP and at least smbclient's rate; VD3C_BENCH_NO_LAB=1
 * skips the lab).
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
#include <tuple>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "latency_lab.h"
#include "readahead_loops.h"
#include "samba.h"
#include "vdsmb3c.h"

namespace {

constexpr long long kSize = 64ll << 20;
const char *kFile = "bench64m.bin";

const vd3ct::Samba *g_srv;
// smbclient_args() takes the host and g_port from these globals rather than as arguments, so a run
// against another server has to change them first, as smbclient_read() does.
std::string g_host = "127.0.0.1";
int g_port;
std::string g_auth; /* smbclient credentials file */
// BM_smbclient() appends a line per share while the benchmarks run; print_table() prints the lines
// and empties the string.
std::string g_smbclient_note;

bool write_fixture(const std::string &dir)
{
    return vd3c_lab::write_random_file(dir + "/" + kFile, kSize, 0x2545F4914F6CDD1Dull);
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
    // smbclient gets the logon through this file, which keeps the password off its command line;
    // mkstemp() creates it readable by its owner only.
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

// On failure the benchmark is already marked as skipped with the library's message, so the caller
// has only to return before its timed loop.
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
            // A call may deliver less than the 1 MiB it is offered, so the offset advances by what
            // came back: at 65,536 bytes a call the file takes 1,024 calls.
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
    // The buffer holds the whole file, so an iteration is one call, and any result other than the
    // full size ends the benchmark with an error.
    std::vector<unsigned char> buf((size_t)kSize);
    for (auto _ : st) {
        if (vdsmb3c_read_full(h, 0, buf.data(), kSize) != kSize) {
            st.SkipWithError(vdsmb3c_last_error());
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    // The benchmark library divides this total by the measured time and stores it as
    // bytes_per_second, the counter that RatioReporter picks up.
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
        // Both streams go into the one pipe, so error texts land in *out as well, and
        // BM_smbclient() can quote them.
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
    // If the parent kept its copy of the write end, the read loop below would never see the end of
    // the output.
    close(p[1]);
    char b[4096];
    ssize_t n;
    // The pipe is drained before the wait, even when out is null: a child facing a full pipe would
    // block in its write and never exit.
    while ((n = read(p[0], b, sizeof b)) > 0)
        if (out)
            out->append(b, (size_t)n);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Signing is required for either share and encryption is added for "secure", so smbclient works
// under the same protection as the library. The lab names its encrypted share "secure" too, which
// lets the same test serve there.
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
    // Cuts out the text between "(average ", 9 characters long, and the next ')': "(average 512.0
    // KiloBytes/sec)" gives "512.0 KiloBytes/sec". Only the last successful iteration is looked
    // at, and without the phrase no note is added.
    size_t p = last.find("(average ");
    if (p != std::string::npos)
        g_smbclient_note += std::string(share) + ": smbclient's own rate " +
                            last.substr(p + 9, last.find(')', p) - p - 9) + "\n";
}

// Stores each run's rate under its benchmark name for print_table(), then hands the runs on so
// that the usual console output still appears. Runs that ended in an error are left out and later
// count as a rate of 0.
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
    // Compares only the start of the name, because the library appends run settings to it, as in
    // BM_read_at/signed/iterations:3/real_time. A benchmark that failed or was filtered out gives
    // 0, and the ratios that would divide by it print as 0.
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
        // The rates are bytes per second here: 1e8 for read_at and 4e8 for read_full print as
        // 100.0 and 400.0 MB/s with a ratio of 4.0x.
        printf("%-10s %7.1f MB/s %7.1f MB/s %7.1f MB/s %11.1fx %11.2fx\n", share, at / 1e6,
               full / 1e6, cl / 1e6, at > 0 ? full / at : 0.0, cl > 0 ? full / cl : 0.0);
    }
    printf("%s", g_smbclient_note.c_str());
    g_smbclient_note.clear();
}

void register_all()
{
    // The labels are what print_table() searches for, so a label changed here has to change there
    // too, or its row shows zeros.
    for (auto [label, share] : {std::pair<const char *, const char *>{"signed", "private"},
                                {"encrypted", "secure"}}) {
        // Real time is used because much of a run is spent waiting for the server or, with
        // smbclient, in another process, and this process's CPU time would miss that.
        benchmark::RegisterBenchmark((std::string("BM_read_at/") + label).c_str(), BM_read_at, share)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
        benchmark::RegisterBenchmark((std::string("BM_read_full/") + label).c_str(), BM_read_full, share)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
        benchmark::RegisterBenchmark((std::string("BM_smbclient/") + label).c_str(), BM_smbclient, share)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
    }
}


/* ---- the latency lab ------------------------------------------------------
 *
 * Root only, with vde2 installed. Two network namespaces of this process's
 * own (names carry the pid), each holding one end of the link: a tap device
 * attached to a vde_switch, the two switches joined by a wirefilter that
 * delays each direction. Addresses 10.213.7.1 (client) and 10.213.7.2
 * (server) exist only inside these namespaces. smbd runs in the server
 * namespace from a configuration of its own; the measurements run in a child
 * process that joined the client namespace. Everything is removed at the end,
 * also after a failure.
 */
namespace lab {

/* The lab itself (namespaces, switches, wirefilter, its smbd) is the shared one of
 * latency_lab.h; what follows measures in it. */
using namespace vd3c_lab;
// Has to differ from kSmbPort: smbd is already listening on the same address while raw_tcp() runs.
constexpr int kTcpPort = 5001;

// A steady clock, so setting the system time during a run cannot distort a rate. Only differences
// between two calls mean anything.
double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/* Runs fn in a child that joined namespace ns; its double result, or -1. */
template <typename F> double in_ns(const std::string &ns, F fn)
{
    // Inside this namespace the template hides vd3c_lab::in_ns(), whose result is an exit status
    // of 8 bits. A double needs more room, so it travels through a pipe. Whatever fn does to
    // globals or to the library's state ends with the child.
    int p[2];
    if (pipe(p) != 0)
        return -1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        double v = join_ns(ns) ? fn() : -1;
        ssize_t w = write(p[1], &v, sizeof v);
        (void)w;
        _exit(0);
    }
    // With the parent's write end closed, a child that dies before writing leaves end of file; the
    // read then comes up short and the result is -1.
    close(p[1]);
    double v = -1;
    if (read(p[0], &v, sizeof v) != (ssize_t)sizeof v)
        v = -1;
    close(p[0]);
    int st;
    waitpid(pid, &st, 0);
    return v;
}

/* MB/s of reading kSize bytes of raw TCP from the server namespace. */
double raw_tcp(Lab &l) { return raw_tcp_rate(l.ns_cli, l.ns_srv, kSrv, kTcpPort, kSize); }

/* MB/s of the library reading the file (read_at: at most cap bytes). */
double lib_read(Lab &l, const char *share, bool full, long long cap)
{
    // The clock starts after connect and open. The rate is taken over the bytes that arrived, so a
    // capped 4 MiB sample and the whole file both give MB/s that can be compared. cap plays no
    // part when full is set.
    return in_ns(l.ns_cli, [share, full, cap] {
        vdsmb3c_use_sockets();
        if (vdsmb3c_connect(kSrv, kSmbPort, "", vd3ct::samba_user(), vd3ct::samba_password()) != 0)
            return -1.0;
        int h = vdsmb3c_open(share, kFile);
        if (h <= 0)
            return -1.0;
        std::vector<unsigned char> buf((size_t)kSize);
        long long n = 0;
        double t0 = now_s();
        if (full) {
            n = vdsmb3c_read_full(h, 0, buf.data(), kSize);
        } else {
            while (n < cap) {
                int got = vdsmb3c_read_at(h, n, buf.data() + n, 1 << 20);
                if (got <= 0)
                    break;
                n += got;
            }
        }
        double t = now_s() - t0;
        vdsmb3c_disconnect();
        return n > 0 && t > 0 ? (double)n / t / 1e6 : -1.0;
    });
}

double smbclient_read(Lab &l, const char *share)
{
    return in_ns(l.ns_cli, [share] {
        // The globals are changed only around smbclient_args(), which copies them into the
        // argument list. As this runs in the child, the parent's values stay as they were.
        std::string saved_host = g_host;
        int saved_port = g_port;
        g_host = kSrv;
        g_port = kSmbPort;
        std::vector<std::string> a = smbclient_args(share);
        g_host = saved_host;
        g_port = saved_port;
        double t0 = now_s();
        std::string out;
        int rc = run(a, &out);
        double t = now_s() - t0;
        return rc == 0 && t > 0 ? (double)kSize / t / 1e6 : -1.0;
    });
}

/* MB/s of one read-ahead loop over the whole file, -1 on a failure. */
double lab_loop(Lab &l, const char *share, int which)
{
    // which is an index into rab::kLoops. Each loop gets a child and a connection of its own, so
    // data read ahead for an earlier loop cannot speed up the next.
    return in_ns(l.ns_cli, [share, which] {
        vdsmb3c_use_sockets();
        if (vdsmb3c_connect(kSrv, kSmbPort, "", vd3ct::samba_user(), vd3ct::samba_password()) != 0)
            return -1.0;
        int h = vdsmb3c_open(share, kFile);
        if (h <= 0)
            return -1.0;
        std::vector<unsigned char> buf((size_t)kSize);
        double v = rab::run_loop(h, rab::kLoops[which], kSize, buf.data());
        vdsmb3c_disconnect();
        return v;
    });
}

/* The player pattern: {sustained MB/s, seeks, wasted bytes, bound, first
 * call times in ms...}, empty on a failure. */
std::vector<double> lab_player(Lab &l, const char *share)
{
    return in_ns_v(l.ns_cli, [share] {
        std::vector<double> out;
        vdsmb3c_use_sockets();
        if (vdsmb3c_connect(kSrv, kSmbPort, "", vd3ct::samba_user(), vd3ct::samba_password()) != 0)
            return out;
        int h = vdsmb3c_open(share, kFile);
        if (h <= 0)
            return out;
        rab::Player p = rab::run_player(h, kSize);
        vdsmb3c_disconnect();
        if (!p.ok)
            return out;
        // run_readahead() relies on this order: four fixed figures, then the times. in_ns_v()
        // passes on at most 64 values, which leaves room for 60 times.
        out = {p.sustained, (double)p.seeks, (double)p.wasted, (double)p.bound};
        out.insert(out.end(), p.first_ms.begin(), p.first_ms.end());
        return out;
    });
}

/* The read-ahead table of the lab. */
void run_readahead(Lab &l)
{
    printf("\nLatency lab, read-ahead: 64 MiB, one connect per loop (MB/s); goals: every loop\n"
           ">= 0.9 x raw TCP and >= smbclient\n");
    printf("%-6s %-9s %8s %9s", "delay", "share", "raw TCP", "smbclient");
    for (const rab::Loop &lp : rab::kLoops)
        printf(" %9s", lp.label);
    printf(" %7s %7s  %s\n", "min/tcp", "min/cl", "goals");
    // The player lines are collected here and printed at the end, because in between they would
    // break up the table.
    std::string players;
    for (int ms : {1, 5, 25}) {
        set_delay(l, ms);
        double tcp = raw_tcp(l);
        for (auto [label, share] : {std::pair<const char *, const char *>{"signed", "lab"},
                                    {"encrypted", "secure"}}) {
            double cl = smbclient_read(l, share);
            double r[rab::kNLoops];
            double lo = 1e30;
            for (int i = 0; i < rab::kNLoops; i++) {
                r[i] = lab_loop(l, share, i);
                // The last entry is kept out of the minimum and so out of the goals;
                // bench/read_samba.cpp takes the same entry as its whole-file reference. A loop
                // that failed gives -1 and becomes the minimum.
                if (i < rab::kNLoops - 1 && r[i] < lo)
                    lo = r[i];
            }
            printf("%3d ms %-9s %8.1f %9.1f", ms, label, tcp, cl);
            for (double v : r)
                printf(" %9.1f", v);
            // With raw TCP at 100, smbclient at 95 and the slowest loop at 93, the row ends in
            // 0.93x and 0.98x: the TCP goal is met, as 93 is above 90, the smbclient goal is not.
            printf(" %6.2fx %6.2fx  %s, %s\n", tcp > 0 ? lo / tcp : 0.0, cl > 0 ? lo / cl : 0.0,
                   lo >= 0.9 * tcp ? "tcp met" : "tcp NOT met", lo >= cl ? "smbclient met" : "smbclient NOT met");
            fflush(stdout);
            std::vector<double> p = lab_player(l, share);
            char line[1024];
            // lab_player() returns nothing on a failure, and the fixed figures at index 0 to 3 are
            // read only past this test.
            if (p.size() < 4) {
                snprintf(line, sizeof line, "%3d ms %-9s player failed\n", ms, label);
            } else {
                std::vector<double> first(p.begin() + 4, p.end());
                double seeks = p[1], wasted = p[2], bound = p[3];
                // The window bound holds per seek: with 4 seeks and a bound of 8 MiB, up to 32 MiB
                // in total may be wasted. A run without seeks is reported as not met.
                snprintf(line, sizeof line,
                         "%3d ms %-9s first byte after each seek (ms): %s; sustained %.1f MB/s; "
                         "wasted %.2f MiB over %.0f seeks (%.2f MiB per seek, window bound %.0f MiB: %s)\n",
                         ms, label, rab::ms_list(first).c_str(), p[0], wasted / 1048576.0, seeks,
                         seeks > 0 ? wasted / seeks / 1048576.0 : 0.0, bound / 1048576.0,
                         seeks > 0 && wasted <= seeks * bound ? "met" : "NOT met");
            }
            players += line;
        }
    }
    printf("\nLatency lab, player pattern (256 KiB calls; probes at start, end, middle; seek +8 MiB\n"
           "every 16 MiB; one round trip is twice the delay):\n%s", players.c_str());
}

void run_lab()
{
    // The tools are looked for before anything is created, so this return has nothing to tear
    // down.
    if (!have("vde_switch") || !have("wirefilter") || !have("ip")) {
        printf("\nlatency lab skipped: vde_switch, wirefilter (Debian vde2) and ip are needed\n");
        return;
    }
    Lab l;
    // The namespace is spelled out because the plain name would find this file's own setup(). The
    // 1 ms only serves the start of smbd; the tables set their own delays.
    bool ok = vd3c_lab::setup(l, 1, write_fixture);
    if (!ok) {
        printf("\nlatency lab: set-up failed, see the messages above\n");
        // A set-up that failed half way may already have started switches or added namespaces, so
        // each way out from here on passes through teardown().
        teardown(l);
        return;
    }
    if (getenv("VD3C_BENCH_LAB_RA_ONLY")) {
        run_readahead(l);
        teardown(l);
        return;
    }
    printf("\nLatency lab: 64 MiB over a vde link with a wirefilter delay on each direction\n"
           "(read_at reads only the first part at larger delays; MB/s of what it read)\n");
    printf("%-8s %-9s %9s %10s %10s %10s %9s %9s\n", "delay", "share", "raw TCP", "smbclient",
           "read_at", "read_full", "full/at", "full/cl");
    for (int ms : {1, 5, 25}) {
        set_delay(l, ms);
        double tcp = raw_tcp(l);
        for (auto [label, share] : {std::pair<const char *, const char *>{"signed", "lab"},
                                    {"encrypted", "secure"}}) {
            double cl = smbclient_read(l, share);
            // With one 64 KiB READ per round trip, 64 MiB takes 1,024 round trips, about 51 s at
            // 25 ms each way. The 4 MiB cap needs 64 of them, about 3.2 s, and 5 ms gets 16 MiB.
            long long cap = ms >= 25 ? (4ll << 20) : ms >= 5 ? (16ll << 20) : kSize;
            double at = lib_read(l, share, false, cap);
            double full = lib_read(l, share, true, 0);
            printf("%3d ms   %-9s %9.1f %10.1f %10.1f %10.1f %8.1fx %8.2fx\n", ms, label, tcp, cl,
                   at, full, at > 0 ? full / at : 0.0, cl > 0 ? full / cl : 0.0);
            fflush(stdout);
        }
    }
    run_readahead(l);
    teardown(l);
}

} // namespace lab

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
    // The lab has no say in the exit status: skipped or failed, the program still returns 0, and
    // only a harness that did not start gives 1.
    if (geteuid() == 0 && !getenv("VD3C_BENCH_NO_LAB"))
        lab::run_lab();
    // Removed only now, because the smbclient runs in the lab log on with the same file.
    unlink(g_auth.c_str());
    benchmark::Shutdown();
    return 0;
}
