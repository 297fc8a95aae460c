/*
 * The latency lab as a header (the same set-up as bench/read_full.cpp's):
 * root only, with vde2 installed. Two network namespaces of this process's
 * own (names carry the pid), each holding one end of the link: a tap device
 * attached to a vde_switch, the two switches joined by a wirefilter that
 * delays each direction. Addresses 10.213.7.1 (client) and 10.213.7.2
 * (server) exist only inside these namespaces. smbd runs in the server
 * namespace from a configuration of its own (shares "lab", signed, and
 * "secure", encrypted, on one folder filled by the caller); measurements run
 * in a child process that joined the client namespace. teardown() removes
 * everything, also after a failure.
 */
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "bench_util.h"
#include "samba.h"

namespace vd3c_lab {

// setup() gives both addresses a /24 prefix, so either end reaches the other directly over the
// link and needs no gateway.
inline const char *kCli = "10.213.7.1";
inline const char *kSrv = "10.213.7.2";
constexpr int kSmbPort = 4450;

// setup() and start_smbd() fill this in as they go. A string still empty, or smbd still -1, means
// that part was not made, which is how teardown() copes with a set-up that stopped halfway.
struct Lab {
    std::string dir, ns_cli, ns_srv, tap_cli, tap_srv;
    // Also the id of smbd's process group, which teardown() signals as a whole; serving() compares
    // it with parent pids.
    pid_t smbd = -1;
};

// Runs cmd through the shell and returns its exit status, or -1 when popen fails or a signal ended
// the shell. Output is kept back and printed just on failure. The pipe is read to its end before
// pclose, so a command leaving a background process that still holds its stdout would keep this
// call waiting.
inline int sh(const std::string &cmd)
{
    std::string full = cmd + " 2>&1";
    FILE *p = popen(full.c_str(), "r");
    if (!p)
        return -1;
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    int rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (rc != 0)
        fprintf(stderr, "lab: `%s` failed (%d): %s", cmd.c_str(), rc, out.c_str());
    return rc;
}

// "command -v" is a shell builtin, which works because sh() goes through popen. A missing program
// also puts sh()'s failure message on stderr.
inline bool have(const char *prog) { return sh(std::string("command -v ") + prog + " >/dev/null") == 0; }

// "ip netns add" leaves a handle for the namespace under this directory. setns moves the calling
// thread for good, so the callers here do it in a forked child and the parent stays where it was.
// Sockets opened earlier keep their old namespace.
inline bool join_ns(const std::string &ns)
{
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

/* Runs fn in a child that joined namespace ns; its exit status. */
inline int in_ns(const std::string &ns, const std::function<int()> &fn)
{
    // Text still buffered at the fork would exist in both processes and be printed twice, since
    // the child flushes stdout itself before _exit, which flushes nothing.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // A failed join gives 1, the same as an fn that returns 1. An exit status holds 8 bits, so
        // fn must stay within 0 to 255: 256 would arrive as 0.
        int rc = join_ns(ns) ? fn() : 1;
        fflush(stdout);
        _exit(rc);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

using vd3c_bench::write_random_file;

/* Runs fn (returning up to 64 doubles) in a child that joined namespace ns
 * (none when ns is empty); its values, empty on a failure. */
template <typename F> std::vector<double> in_ns_v(const std::string &ns, F fn)
{
    // The child sends the count as one double, then the values. At most 65 doubles (520 bytes) go
    // through, which a pipe buffers, so the child can finish before the parent reads. As fn runs
    // in the child, its changes to captured variables do not reach the caller.
    int p[2];
    if (pipe(p) != 0)
        return {};
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::vector<double> v;
        // When the join fails, v stays empty and a count of 0 is sent, which the caller sees as an
        // empty result.
        if (ns.empty() || join_ns(ns))
            v = fn();
        v.resize(v.size() < 64 ? v.size() : 64);
        double n = (double)v.size();
        ssize_t w = write(p[1], &n, sizeof n);
        if (!v.empty())
            w = write(p[1], v.data(), v.size() * sizeof(double));
        (void)w;
        _exit(0);
    }
    // With the parent's copy of the write end closed, read returns 0 if the child dies without
    // writing; left open, it would block forever.
    close(p[1]);
    std::vector<double> v;
    double n = 0;
    // The range check comes before the resize, so a missing or odd count leaves v empty.
    if (read(p[0], &n, sizeof n) == (ssize_t)sizeof n && n > 0 && n <= 64) {
        v.resize((size_t)n);
        size_t want = v.size() * sizeof(double), got = 0;
        while (got < want) {
            ssize_t r = read(p[0], (char *)v.data() + got, want - got);
            if (r <= 0)
                break;
            got += (size_t)r;
        }
        // A partly received set is dropped whole, so callers get the full set or nothing.
        if (got < want)
            v.clear();
    }
    close(p[0]);
    int st;
    waitpid(pid, &st, 0);
    return v;
}

/* The delays (ms each way) to run: VD3C_BENCH_DELAYS ("5,25"), else dflt. */
inline std::vector<int> bench_delays(const std::vector<int> &dflt)
{
    const char *delays = getenv("VD3C_BENCH_DELAYS");
    if (!delays || !*delays)
        return dflt;
    std::vector<int> ms;
    // "5,25" gives 5, skips to the comma, steps over it and gives 25. An empty or non-numeric item
    // counts as 0 ("5,,25" is 5, 0, 25), while a trailing comma adds nothing.
    for (const char *p = delays; *p;) {
        ms.push_back(atoi(p));
        while (*p && *p != ',')
            p++;
        if (*p == ',')
            p++;
    }
    return ms;
}

/* The q quantile (0..1, nearest rank) of v; 0 when v is empty. */
inline double pct(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // Adding 0.5 before the cut rounds to the nearest index: 4 values with q 0.5 give 0.5 * 3 +
    // 0.5 = 2, the third smallest. v is a copy, so sorting leaves the caller's order alone.
    size_t i = (size_t)(q * (double)(v.size() - 1) + 0.5);
    return v[i < v.size() ? i : v.size() - 1];
}

inline double mono_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* MB/s of bytes of raw TCP sent from namespace srv_ns (listening on
 * srv:port) to namespace cli_ns (empty: this namespace), -1 on a failure. */
inline double raw_tcp_rate(const std::string &cli_ns, const std::string &srv_ns, const char *srv,
                           int port, long long bytes)
{
    // The child is the sender; the receiver runs through in_ns_v() and does the timing.
    pid_t pid = fork();
    if (pid == 0) {
        if (!srv_ns.empty() && !join_ns(srv_ns))
            _exit(1);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // The sender closes first, so its side of the connection lingers in TIME_WAIT; this option
        // lets a following call bind the same port regardless.
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, srv, &a.sin_addr);
        if (bind(s, (sockaddr *)&a, sizeof a) != 0 || listen(s, 1) != 0)
            _exit(1);
        // SIGALRM ends the sender after 120 s if no client connects or the transfer stalls, so the
        // waitpid at the end cannot hang on it.
        alarm(120);
        int c = accept(s, nullptr, nullptr);
        std::vector<char> b(1 << 20, 'x');
        // Data goes out in whole blocks of 1 MiB, so bytes must be a multiple of 1048576. With
        // 1500000, two blocks (2097152 bytes) are sent, the receiver's count differs and the
        // result is -1.
        for (long long n = 0; c >= 0 && n < bytes; n += (long long)b.size())
            if (send(c, b.data(), b.size(), MSG_NOSIGNAL) != (ssize_t)b.size())
                break;
        close(c);
        _exit(0);
    }
    std::string host = srv;
    std::vector<double> v = in_ns_v(cli_ns, [&] {
        // The sender may not be listening yet, so a refused connect is retried up to 50 times, 100
        // ms apart, with a new socket for each attempt.
        for (int attempt = 0; attempt < 50; attempt++) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)port);
            inet_pton(AF_INET, host.c_str(), &a.sin_addr);
            if (connect(s, (sockaddr *)&a, sizeof a) != 0) {
                close(s);
                usleep(100000);
                continue;
            }
            std::vector<char> b(1 << 20);
            long long n = 0;
            // Timing starts after the connect, so the handshake is left out. The sender's close
            // ends the receive loop.
            double t0 = mono_s();
            ssize_t r;
            while ((r = recv(s, b.data(), b.size(), 0)) > 0)
                n += r;
            double secs = mono_s() - t0;
            close(s);
            return std::vector<double>{n == bytes && secs > 0 ? (double)n / secs / 1e6 : -1.0};
        }
        return std::vector<double>{-1.0};
    });
    int st;
    waitpid(pid, &st, 0);
    return v.empty() ? -1 : v[0];
}

inline pid_t pid_of(const std::string &file)
{
    FILE *f = fopen(file.c_str(), "r");
    long v = 0;
    if (f) {
        if (fscanf(f, "%ld", &v) != 1)
            v = 0;
        fclose(f);
    }
    return (pid_t)v;
}

// Pids of 0 or below are not signalled, because kill would take them as process groups; pid_of()
// gives 0 for a missing or unreadable file. Removing the file makes a second call harmless.
inline void stop_pidfile(const std::string &file)
{
    pid_t p = pid_of(file);
    if (p > 0)
        kill(p, SIGTERM);
    unlink(file.c_str());
}

// Can be called again on a running lab: the wirefilter is replaced while the switches and smbd
// stay up. The link carries nothing in between. The delay applies per direction, so 5 adds 10 ms
// to a round trip.
inline void set_delay(Lab &l, int ms)
{
    stop_pidfile(l.dir + "/wf.pid");
    usleep(200000);
    sh("wirefilter -v " + l.dir + "/sw1:" + l.dir + "/sw2 -d " + std::to_string(ms) + " --daemon --pidfile " +
       l.dir + "/wf.pid");
    usleep(300000);
}

// mode takes effect when the file is created, less the umask; an existing file keeps its own. A
// short write counts as a failure.
inline bool write_text(const std::string &path, const std::string &text, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    return close(fd) == 0 && ok;
}

/* The smbd processes serving connections of the lab's smbd (its children
 * that run smbd, found in /proc by their parent). */
inline std::vector<pid_t> serving(const Lab &l)
{
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long p = strtol(e->d_name, &end, 10);
        // Skips entries of /proc that are not purely a number, such as "self".
        if (!end || *end || p <= 0)
            continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/%ld/stat", p);
        FILE *f = fopen(path, "r");
        // The process may have ended since readdir returned its entry.
        if (!f)
            continue;
        char buf[512] = {};
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        // The command name stands in parentheses and may itself hold spaces or brackets, so
        // parsing starts after the last ')'. From "812 (smbd) S 640" come state S and parent 640.
        const char *rp = strrchr(buf, ')');
        char state = 0;
        long ppid = 0;
        if (rp && strstr(buf, "(smbd") && sscanf(rp + 1, " %c %ld", &state, &ppid) == 2 && ppid == l.smbd)
            out.push_back((pid_t)p);
    }
    closedir(d);
    return out;
}

inline bool start_smbd(Lab &l, const std::function<bool(const std::string &dir)> &fixture)
{
    const std::string &b = l.dir;
    for (const char *d : {"private", "state", "lock", "cache", "pid", "ncalrpc", "log", "share"})
        mkdir((b + "/" + d).c_str(), strcmp(d, "private") == 0 ? 0700 : 0755);
    // mkdtemp made the directory 0700; smbd acts as the logged-in user when it opens files and
    // must be able to pass through to share.
    chmod(b.c_str(), 0755);
    if (!fixture(b + "/share"))
        return false;
    std::string c = "[global]\n  server role = standalone server\n  interfaces = " + std::string(kSrv) +
                    "\n  bind interfaces only = yes\n  smb ports = " + std::to_string(kSmbPort) +
                    "\n  disable netbios = yes\n  load printers = no\n  printcap name = /dev/null\n"
                    "  disable spoolss = yes\n  passdb backend = tdbsam:" + b + "/private/passdb.tdb\n";
    // With these directories inside the lab's own, its smbd shares no databases or pid file with
    // one installed on the machine, and teardown() removes them with the rest.
    for (auto [key, sub] : {std::pair<const char *, const char *>{"private dir", "private"},
                            {"state directory", "state"},
                            {"lock directory", "lock"},
                            {"cache directory", "cache"},
                            {"pid directory", "pid"},
                            {"ncalrpc dir", "ncalrpc"}})
        c += std::string("  ") + key + " = " + b + "/" + sub + "\n";
    c += "  log file = " + b + "/log/smbd.log\n  unix password sync = no\n  obey pam restrictions = no\n";
    c += "\n[lab]\n  path = " + b + "/share\n  valid users = " + vd3ct::samba_user() + "\n  read only = yes\n";
    c += "\n[secure]\n  path = " + b + "/share\n  valid users = " + vd3ct::samba_user() +
         "\n  read only = yes\n  smb encrypt = required\n";
    if (!write_text(b + "/smb.conf", c, 0644))
        return false;
    // smbpasswd -s reads the new password twice from stdin. Coming from a file, it stays out of
    // the command line, which sh() prints on failure.
    std::string pw = std::string(vd3ct::samba_password());
    if (!write_text(b + "/private/pw", pw + "\n" + pw + "\n", 0600))
        return false;
    if (sh("smbpasswd -c " + b + "/smb.conf -s -a " + vd3ct::samba_user() + " < " + b + "/private/pw >/dev/null") != 0)
        return false;
    unlink((b + "/private/pw").c_str());
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (!join_ns(l.ns_srv))
            _exit(1);
        int fd = open((b + "/log/smbd.stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::string conf = b + "/smb.conf";
        // -F keeps smbd in the foreground, so the forked pid remains the daemon's; teardown() and
        // serving() rely on that. --no-process-group leaves it in the group set above.
        execl("/usr/sbin/smbd", "smbd", "-F", "--no-process-group", "-s", conf.c_str(), (char *)nullptr);
        _exit(127);
    }
    // Set in parent and child alike, so the group exists whichever runs first.
    setpgid(pid, pid);
    l.smbd = pid;
    // Probes from the client namespace, so success also proves that the taps, switches and
    // wirefilter carry traffic. It allows 200 tries, at least 20 s of waiting, before giving up.
    int up = in_ns(l.ns_cli, [] {
        for (int i = 0; i < 200; i++) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kSmbPort);
            inet_pton(AF_INET, kSrv, &a.sin_addr);
            bool ok = connect(s, (sockaddr *)&a, sizeof a) == 0;
            close(s);
            if (ok)
                return 0;
            usleep(100000);
        }
        return 1;
    });
    return up == 0;
}

inline void teardown(Lab &l)
{
    if (l.smbd > 0) {
        // The negative pid reaches the whole group, including the children that serve connections.
        // Those that outlast SIGTERM by 300 ms are killed.
        kill(-l.smbd, SIGTERM);
        usleep(300000);
        kill(-l.smbd, SIGKILL);
        int st;
        waitpid(l.smbd, &st, 0);
    }
    // The pid files lie in l.dir, so the daemons must be stopped before the directory is removed
    // at the end.
    stop_pidfile(l.dir + "/wf.pid");
    stop_pidfile(l.dir + "/sw1.pid");
    stop_pidfile(l.dir + "/sw2.pid");
    usleep(200000);
    if (!l.ns_cli.empty())
        sh("ip netns del " + l.ns_cli + " 2>/dev/null || true");
    if (!l.ns_srv.empty())
        sh("ip netns del " + l.ns_srv + " 2>/dev/null || true");
    if (!l.dir.empty())
        sh("rm -rf " + l.dir);
}

/* Builds the lab with a delay of delay_ms each way and starts its smbd. */
inline bool setup(Lab &l, int delay_ms, const std::function<bool(const std::string &dir)> &fixture)
{
    char tmpl[] = "/tmp/vd3c-lab-XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    l.dir = tmpl;
    // At most five digits keep the tap names within Linux's 15 characters: pid 1234567 gives
    // "vd3c34567c", 10 characters.
    std::string id = std::to_string(getpid() % 100000);
    l.ns_cli = "vd3c-cli-" + id;
    l.ns_srv = "vd3c-srv-" + id;
    l.tap_cli = "vd3c" + id + "c";
    l.tap_srv = "vd3c" + id + "s";
    const std::string &d = l.dir;
    // The switches create the taps, so they must run before the interfaces can be moved into the
    // namespaces.
    if (sh("vde_switch -s " + d + "/sw1 -t " + l.tap_cli + " -d -p " + d + "/sw1.pid") != 0 ||
        sh("vde_switch -s " + d + "/sw2 -t " + l.tap_srv + " -d -p " + d + "/sw2.pid") != 0)
        return false;
    usleep(300000);
    if (sh("ip netns add " + l.ns_cli) != 0 || sh("ip netns add " + l.ns_srv) != 0)
        return false;
    for (auto [ns, tap, addr] : {std::tuple<std::string, std::string, const char *>{l.ns_cli, l.tap_cli, kCli},
                                 {l.ns_srv, l.tap_srv, kSrv}}) {
        // Moving an interface to another namespace takes it down and drops its addresses, so the
        // move comes before the address and "up".
        if (sh("ip link set " + tap + " netns " + ns) != 0 || sh("ip -n " + ns + " addr add " + addr + "/24 dev " + tap) != 0 ||
            sh("ip -n " + ns + " link set " + tap + " up") != 0 || sh("ip -n " + ns + " link set lo up") != 0)
            return false;
    }
    // The wirefilter needs both switches running, and smbd needs kSrv assigned and the link joined
    // for its connect probe, hence this order.
    set_delay(l, delay_ms);
    return start_smbd(l, fixture);
}

} // namespace vd3c_lab
