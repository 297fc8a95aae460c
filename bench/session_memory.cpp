/*
 * What a session costs in memory, through the public interface only: the
 * growth of the process's resident set (VmRSS) and address space (VmSize,
 * /proc/self/status) per session when N sessions (default 64, the table's
 * limit besides the default session) are
 *  - created (vdsmb3c_session_new, and for the fake server routed to it
 *    with vdsmb3c_use_io(vdsmb3c_io_fake()); nothing connected), and
 *  - connected and idle: a connect, the share list, one folder listing, a
 *    file opened, one small read and the handle closed, then nothing,
 * against the in-process fake server and against a local Samba (the test
 * harness of tests/support/samba.h, linked in by
 * cmake/samba_benches.cmake), with read-ahead off
 * (VDSMB3C_READAHEAD=0); and once more with read-ahead on (the default
 * bound) after one 64 KiB read per session on a handle left open, so the
 * read-ahead buffers show as the difference.
 *
 * Each run is a child process forked from a fresh parent, so one run's
 * freed memory does not hide the next one's growth. With the fake server
 * the figures include the server's own state per connection (it runs in
 * this process, and it answers each READ at once, so the replies ahead are
 * in memory); with Samba they are the client's alone, and READs still in
 * flight sit in the kernel's socket buffers, which no figure here counts.
 * Pages of a session record that were never written are not resident: the
 * resident figure of an idle session is what its calls so far touched,
 * the address-space figure what it could touch.
 *
 * Prints one line per figure ("name: value"), ready to paste into the
 * README, and the verdicts on the goals: an idle connected session at most
 * 256 KiB (RSS, read-ahead off), 64 connected sessions below 64 MiB RSS;
 * the same two bounds against the address space are printed after them.
 * Figures, not a test: nothing is asserted. Runs as root (the harness
 * creates its test account).
 *
 * Options: --sessions N (1..64, default 64), --no-samba 1 (fake server
 * only).
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "samba.h"
#include "vdsmb3c.h"

namespace {

constexpr int kMaxSessions = 64;
constexpr long long kIdleLimitKiB = 256;
constexpr long long kTotalLimitKiB = 64 * 1024;
const char kDir[] = "vd3c-mem";
const char kSmall[] = "vd3c-mem/small.bin";
const char kLarge[] = "vd3c-mem/large.bin";
constexpr long long kLargeSize = 8ll << 20;

/* The in-process server's tree: the same folder and files as the Samba
 * fixture. */
const char kTree[] = R"({
  "users": [{"name": "alice", "pass": "wonderland"}],
  "guest": false,
  "dialect_3": 311,
  "shares": [
    {"name": "private", "root": [
      {"name": "vd3c-mem", "generate": 30, "prefix": "f", "children": [
        {"name": "small.bin", "size": 65536},
        {"name": "large.bin", "size": 8388608}
      ]}
    ]}
  ]
})";

struct Mem {
    long long rss = -1, vm = -1; // KiB
};

Mem mem_now()
{
    Mem m;
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return m;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        if (!strncmp(line, "VmRSS:", 6))
            m.rss = atoll(line + 6);
        else if (!strncmp(line, "VmSize:", 7))
            m.vm = atoll(line + 7);
    }
    fclose(f);
    return m;
}

/* What one run reports to the parent. */
struct Figures {
    int ok = 0;
    int sessions = 0;
    Mem base, created, idle, freed;
};

struct Run {
    const char *label;
    bool samba;
    bool readahead;
};

/* One session's work before it goes idle. false on failure (printed). */
bool use_session(const Run &r, const vd3ct::Samba *sb, bool keep_open)
{
    int rc = r.samba ? vdsmb3c_connect("127.0.0.1", sb->port, "", vd3ct::samba_user(),
                                       vd3ct::samba_password())
                     : vdsmb3c_connect("fake", 0, "", "alice", "wonderland");
    if (rc != 0) {
        fprintf(stderr, "%s: connect: %s\n", r.label, vdsmb3c_last_error());
        return false;
    }
    if (vdsmb3c_shares() < 1 || vdsmb3c_list("private", kDir) < 1) {
        fprintf(stderr, "%s: shares/list: %s\n", r.label, vdsmb3c_last_error());
        return false;
    }
    int h = vdsmb3c_open("private", r.readahead ? kLarge : kSmall);
    static unsigned char buf[65536];
    int want = r.readahead ? 65536 : 4096;
    if (h <= 0 || vdsmb3c_read_at(h, 0, buf, want) != want) {
        fprintf(stderr, "%s: open/read: %s\n", r.label, vdsmb3c_last_error());
        return false;
    }
    if (!keep_open)
        vdsmb3c_close(h);
    return true;
}

Figures run_child(const Run &r, const vd3ct::Samba *sb, int n)
{
    Figures f;
    f.sessions = n;
    setenv("VDSMB3C_READAHEAD", r.readahead ? "16777216" : "0", 1);
    if (!r.samba && vdsmb3c_use_fake(kTree) != 0) {
        fprintf(stderr, "%s: fake tree: %s\n", r.label, vdsmb3c_last_error());
        return f;
    }
    /* The same work once on the default session first, so what the process
     * sets up once (the crypto selection, the resolver, first buffers) is
     * not counted per session. */
    if (!use_session(r, sb, false))
        return f;
    vdsmb3c_disconnect();
    std::vector<int> ids;
    f.base = mem_now();
    for (int i = 0; i < n; i++) {
        int id = vdsmb3c_session_new();
        if (id <= 0 || vdsmb3c_session_select(id) != 0 ||
            (!r.samba && vdsmb3c_use_io(vdsmb3c_io_fake()) != 0)) {
            fprintf(stderr, "%s: session %d: %s\n", r.label, i, vdsmb3c_last_error());
            return f;
        }
        ids.push_back(id);
    }
    vdsmb3c_session_select(0);
    f.created = mem_now();
    for (int id : ids) {
        vdsmb3c_session_select(id);
        /* With read-ahead on, the handle stays open so its window is held. */
        if (!use_session(r, sb, r.readahead))
            return f;
    }
    usleep(300000); /* idle a moment, no call in progress */
    f.idle = mem_now();
    for (int id : ids)
        vdsmb3c_session_free(id);
    f.freed = mem_now();
    f.ok = 1;
    return f;
}

/* Runs r in a child process; the figures come back through a pipe. The
 * child ends with _exit so the harness's exit handler (which stops smbd)
 * runs in the parent only. */
Figures run(const Run &r, const vd3ct::Samba *sb, int n)
{
    Figures f;
    int p[2];
    if (pipe(p) != 0)
        return f;
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        Figures g = run_child(r, sb, n);
        ssize_t w = write(p[1], &g, sizeof g);
        _exit(w == (ssize_t)sizeof g ? 0 : 1);
    }
    close(p[1]);
    if (pid < 0 || read(p[0], &f, sizeof f) != (ssize_t)sizeof f)
        f.ok = 0;
    close(p[0]);
    int st = 0;
    if (pid > 0)
        waitpid(pid, &st, 0);
    return f;
}

double per(long long a, long long b, int n) { return n > 0 ? (double)(a - b) / n : 0; }

void print_run(const Run &r, const Figures &f)
{
    if (!f.ok) {
        printf("%s: failed (see the messages above)\n", r.label);
        return;
    }
    int n = f.sessions;
    printf("%s: created, RSS per session: %.1f KiB\n", r.label, per(f.created.rss, f.base.rss, n));
    printf("%s: created, address space per session: %.1f KiB\n", r.label,
           per(f.created.vm, f.base.vm, n));
    printf("%s: connected idle, RSS per session: %.1f KiB\n", r.label,
           per(f.idle.rss, f.base.rss, n));
    printf("%s: connected idle, address space per session: %.1f KiB\n", r.label,
           per(f.idle.vm, f.base.vm, n));
    printf("%s: connecting, RSS per session beyond created: %.1f KiB\n", r.label,
           per(f.idle.rss, f.created.rss, n));
    printf("%s: process RSS before the sessions: %lld KiB\n", r.label, f.base.rss);
    printf("%s: process RSS with %d connected: %lld KiB (%.1f MiB)\n", r.label, n, f.idle.rss,
           (double)f.idle.rss / 1024);
    printf("%s: process address space with %d connected: %lld KiB (%.1f MiB)\n", r.label, n,
           f.idle.vm, (double)f.idle.vm / 1024);
    printf("%s: process RSS after freeing them: %lld KiB\n", r.label, f.freed.rss);
}

/* The goals on the resident set, and the same bounds held against the
 * address space (which counts the pages of a session never touched). */
void verdicts(const Run &r, const Figures &f)
{
    if (!f.ok)
        return;
    for (int vm = 0; vm < 2; vm++) {
        const char *what = vm ? ", address space" : "";
        long long base = vm ? f.base.vm : f.base.rss;
        double idle = per(vm ? f.idle.vm : f.idle.rss, base, f.sessions);
        printf("%s: limit 256 KiB per idle session%s: %s (%.1f KiB)\n", r.label, what,
               idle <= kIdleLimitKiB ? "ok" : "over", idle);
        /* The goal is stated for 64 sessions; with fewer the total scales. */
        long long total = base + (long long)(idle * kMaxSessions);
        printf("%s: 64 sessions < 64 MiB%s: %s (%.1f MiB%s)\n", r.label, what,
               total < kTotalLimitKiB ? "ok" : "over", (double)total / 1024,
               f.sessions == kMaxSessions ? "" : ", scaled from fewer sessions");
    }
}

bool make_file(const std::string &path, long long size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::vector<unsigned char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); i++)
        chunk[i] = (unsigned char)(i * 7 + (i >> 8));
    bool ok = true;
    for (long long done = 0; ok && done < size;) {
        long long n = size - done < (long long)chunk.size() ? size - done : (long long)chunk.size();
        ok = write(fd, chunk.data(), (size_t)n) == (ssize_t)n;
        done += n;
    }
    return close(fd) == 0 && ok;
}

bool make_fixture(const vd3ct::Samba *sb)
{
    std::string dir = sb->share_dir("private") + "/" + kDir;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    bool ok = make_file(dir + "/small.bin", 65536) && make_file(dir + "/large.bin", kLargeSize);
    for (int i = 0; ok && i < 30; i++)
        ok = make_file(dir + "/f" + std::to_string(i), 0);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    int n = kMaxSessions;
    bool samba = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--sessions"))
            n = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--no-samba"))
            samba = atoi(argv[i + 1]) == 0;
    }
    if (n < 1 || n > kMaxSessions) {
        fprintf(stderr, "usage: %s [--sessions 1..64] [--no-samba 1]\n", argv[0]);
        return 2;
    }
    const vd3ct::Samba *sb = nullptr;
    if (samba) {
        std::string why;
        sb = vd3ct::samba_instance("bench-memory", "", &why);
        if (!sb || !make_fixture(sb)) {
            fprintf(stderr, "samba: %s\n", sb ? "cannot write the fixture" : why.c_str());
            return 1;
        }
    }
    const Run runs[] = {
        {"fake, read-ahead off", false, false},
        {"samba, read-ahead off", true, false},
        {"fake, read-ahead on", false, true},
        {"samba, read-ahead on", true, true},
    };
    printf("session memory: %d sessions besides the default one; KiB = 1024 bytes; "
           "growth of /proc/self/status VmRSS and VmSize\n",
           n);
    Figures got[4];
    for (int i = 0; i < 4; i++) {
        if (runs[i].samba && !sb)
            continue;
        got[i] = run(runs[i], sb, n);
        print_run(runs[i], got[i]);
    }
    for (int i = 0; i < 2; i++) {
        const Figures &off = got[i], &on = got[i + 2];
        if (off.ok && on.ok)
            printf("%s: read-ahead buffers per session (on minus off, RSS): %.1f KiB\n",
                   runs[i].samba ? "samba" : "fake",
                   per(on.idle.rss, off.idle.rss, n) - per(on.base.rss, off.base.rss, n));
    }
    for (int i = 0; i < 2; i++)
        verdicts(runs[i], got[i]);
    return 0;
}
