/*
 * Listing large folders: folders of 1000, 10000, 50000 and 60000 files on
 * the fake server and on a local Samba (the test harness of
 * tests/support/samba.h, linked in by cmake/samba_benches.cmake), each
 * listed by every path a host or a user takes:
 *  - list       vdsmb3c_list
 *  - list_json  vdsmb3c_list and the whole document read once
 *  - item_json  vdsmb3c_list and vdsmb3c_item_json for every entry
 *  - handler    the content handler's list (a new session per call)
 *  - backend    the file-access backend, open and every page of 1000
 *  - tool ls -l the command-line tool, output to /dev/null
 *  - smbclient  smbclient -c "ls FOLDER/STAR" with STAR the asterisk (Samba only)
 * Every figure is the best wall time of --passes runs (default 3), each run
 * in a child process of its own so that its peak resident set (ru_maxrss)
 * is its own. Prints seconds, MiB, and the ratio of the 50000 to the 10000
 * figure. Figures, not a test: nothing is asserted.
 *
 * A second table lists a hostile server's folder of 50001 entries on the
 * fake server (its name_pad switches): names of 1020 units, letters (about
 * 107 MB on the wire) or control characters (each a 6-byte escape in the
 * document), every entry a bad one, of 255 control characters (the largest
 * document: every unit escaped, cut at the document bound) and of 255 CJK
 * characters (3 bytes a unit), by the library's, the handler's and the
 * backend's paths.
 *
 * Options: --passes N, --fake-only, --hostile-only.
 */
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "samba.h"
#include "vdffa.h"
#include "vdrch.h"
#include "vdsmb3c.h"

extern char **environ;

namespace {

const int kSizes[] = {1000, 10000, 50000, 60000};
constexpr int kNSizes = 4;

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

struct Target {
    bool fake;
    int port;
    std::string share;  /* "media" on the fake server, "public" on Samba */
    std::string tree;   /* the fake tree's file, for the tool */
    int name_pad = 0;   /* the fake's name_pad and name_pad_char switches */
    int name_pad_char = 0;
};

constexpr int kHostileN = 50001;

/* A hostile folder lists what its names allow: any count is a result. */
bool count_ok(const Target &t, long long got, int n)
{
    if (t.name_pad > 0)
        return got >= 0;
    return got == (n < 50000 ? n : 50000);
}

std::string folder_of(int n) { return "bench" + std::to_string(n); }

int connect_to(const Target &t)
{
    if (t.fake)
        return vdsmb3c_connect("fake", 0, "", "", "");
    return vdsmb3c_connect("127.0.0.1", t.port, "", "", "");
}

std::string settings(const Target &t)
{
    if (t.fake)
        return "{\"HostName\":\"fake\",\"Path\":\"" + t.share + "\"}";
    return "{\"HostName\":\"127.0.0.1\",\"Port\":" + std::to_string(t.port) + ",\"Path\":\"" + t.share +
           "\"}";
}

/* Runs a program (argv[0] looked up in PATH) with its output to /dev/null. */
bool spawn_quiet(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    std::vector<std::string> copy = args;
    for (auto &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return false;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

/* One measured operation of path p on folder n; true when it worked. */
bool run_path(const Target &t, const char *p, int n)
{
    const std::string folder = folder_of(n);
    const std::string name = p;
    if (name == "list" || name == "list_json" || name == "item_json") {
        if (connect_to(t) != 0)
            return false;
        int got = vdsmb3c_list(t.share.c_str(), folder.c_str());
        if (got < 0)
            return false;
        size_t bytes = 0;
        if (name == "list_json")
            bytes = strlen(vdsmb3c_list_json());
        if (name == "item_json")
            for (int i = 0; i < got; i++)
                bytes += strlen(vdsmb3c_item_json(i));
        vdsmb3c_disconnect();
        return count_ok(t, got, n) && (name == "list" || bytes > 0 || t.name_pad > 0);
    }
    if (name == "handler") {
        /* Left untouched until written, so only what the answer needs is
         * resident. */
        const int cap = t.name_pad > 0 ? 256 << 20 : 64 << 20;
        char *out = (char *)malloc((size_t)cap);
        std::string s = settings(t);
        std::string f = t.share + "/" + folder;
        bool ok = out && vdrch_get()->list(nullptr, s.c_str(), f.c_str(), out, cap) == VDRCH_OK;
        free(out);
        return ok;
    }
    if (name == "backend") {
        const vdffa_backend *b = (const vdffa_backend *)vdsmb3c_vdffa_backend();
        if (b->open(b->ctx, settings(t).c_str()) != VDFFA_OK)
            return false;
        std::vector<vdffa_item> items(1000);
        std::string cursor;
        size_t total = 0;
        for (;;) {
            vdffa_page pg;
            memset(&pg, 0, sizeof pg);
            pg.struct_size = sizeof pg;
            pg.cursor = cursor.empty() ? nullptr : cursor.c_str();
            pg.items = items.data();
            pg.cap = items.size();
            if (b->list(b->ctx, folder.c_str(), &pg) != VDFFA_OK)
                return false;
            total += pg.count;
            if (!pg.more)
                break;
            cursor = pg.next_cursor;
        }
        b->close(b->ctx);
        return count_ok(t, (long long)total, n);
    }
    if (name == "tool ls -l") {
        if (t.fake)
            return spawn_quiet({VD3C_TOOL_PATH, "--fake", t.tree, "ls", "-l", t.share + "/" + folder});
        return spawn_quiet({VD3C_TOOL_PATH, "ls", "-l",
                            "smb://127.0.0.1:" + std::to_string(t.port) + "/" + t.share + "/" + folder});
    }
    if (name == "smbclient") {
        return spawn_quiet({"smbclient", "//127.0.0.1/" + t.share, "-N", "-p", std::to_string(t.port),
                            "-c", "ls " + folder + "/*"});
    }
    return false;
}

struct Figure {
    double secs = -1;
    double mib = -1;
};

/* Best of passes, each pass a child process. */
Figure measure(const Target &t, const char *p, int n, int passes)
{
    Figure f;
    for (int k = 0; k < passes; k++) {
        int pfd[2];
        if (pipe(pfd) != 0)
            return f;
        pid_t pid = fork();
        if (pid == 0) {
            close(pfd[0]);
            if (t.fake && vdsmb3c_use_fake(getenv("VD3C_BENCH_TREE_TEXT")) != 0)
                _exit(2);
            if (t.name_pad > 0 && (vdsmb3c_fake_set_fault("name_pad", t.name_pad) != 0 ||
                                   vdsmb3c_fake_set_fault("name_pad_char", t.name_pad_char) != 0 ||
                                   vdsmb3c_fake_set_fault("page", 1000) != 0))
                _exit(2);
            double t0 = now_s();
            bool ok = run_path(t, p, n);
            double dt = now_s() - t0;
            if (!ok) {
                fprintf(stderr, "  %s\n", vdsmb3c_last_error());
                _exit(3);
            }
            ssize_t w = write(pfd[1], &dt, sizeof dt);
            _exit(w == (ssize_t)sizeof dt ? 0 : 4);
        }
        close(pfd[1]);
        double dt = -1;
        ssize_t r = read(pfd[0], &dt, sizeof dt);
        close(pfd[0]);
        int st = 0;
        struct rusage ru;
        while (wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
        }
        if (r != (ssize_t)sizeof dt || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            fprintf(stderr, "%s %d: failed (%d)\n", p, n, WIFEXITED(st) ? WEXITSTATUS(st) : -1);
            return Figure{};
        }
        if (f.secs < 0 || dt < f.secs)
            f.secs = dt;
        double mib = (double)ru.ru_maxrss / 1024.0;
        if (f.mib < 0 || mib > f.mib)
            f.mib = mib;
    }
    return f;
}

void table(const char *title, const Target &t, const std::vector<const char *> &paths, int passes)
{
    printf("\n%s (best of %d; seconds, peak MiB of the process)\n", title, passes);
    printf("%-12s", "path");
    for (int n : kSizes)
        printf(" %16d", n);
    printf(" %11s %11s\n", "50k/10k t", "50k/10k mem");
    for (const char *p : paths) {
        Figure f[kNSizes];
        for (int i = 0; i < kNSizes; i++)
            f[i] = measure(t, p, kSizes[i], passes);
        printf("%-12s", p);
        for (int i = 0; i < kNSizes; i++)
            printf("   %7.3f %5.1fM", f[i].secs, f[i].mib);
        double rt = f[1].secs > 0 ? f[2].secs / f[1].secs : -1;
        double rm = f[1].mib > 0 ? f[2].mib / f[1].mib : -1;
        printf(" %11.2f %11.2f\n", rt, rm);
        fflush(stdout);
    }
}

/* The hostile folder by each path, one row per kind of name. */
void hostile_table(const std::string &tree_file, int passes)
{
    static const struct {
        const char *what;
        int pad, fill;
    } kinds[] = {{"1020 x", 1020, 'x'},
                 {"1020 \\u0001", 1020, 1},
                 {"255 \\u0001", 255, 1},
                 {"255 CJK", 255, 0x4E2D}};
    const char *paths[] = {"list", "list_json", "item_json", "handler", "backend"};
    printf("\nHostile server: %d entries (fake; best of %d; seconds, peak MiB of the process)\n",
           kHostileN, passes);
    printf("%-12s", "names");
    for (const char *p : paths)
        printf(" %16s", p);
    printf("\n");
    for (const auto &k : kinds) {
        Target t{true, 0, "media", tree_file};
        t.name_pad = k.pad;
        t.name_pad_char = k.fill;
        printf("%-12s", k.what);
        for (const char *p : paths) {
            Figure f = measure(t, p, kHostileN, passes);
            printf("   %7.3f %5.1fM", f.secs, f.mib);
            fflush(stdout);
        }
        printf("\n");
    }
}

} // namespace

int main(int argc, char **argv)
{
    int passes = 3;
    bool fake_only = false;
    bool hostile_only = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--passes") && i + 1 < argc)
            passes = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--fake-only"))
            fake_only = true;
        else if (!strcmp(argv[i], "--hostile-only"))
            hostile_only = true;
    }
    if (passes < 1)
        passes = 1;

    /* The fake tree, in memory for the library and in a file for the tool. */
    std::string tree = "{\"guest\":true,\"dialect_3\":311,\"shares\":[{\"name\":\"media\",\"root\":[";
    for (int i = 0; i < kNSizes; i++)
        tree += std::string(i ? "," : "") + "{\"name\":\"" + folder_of(kSizes[i]) + "\",\"generate\":" +
                std::to_string(kSizes[i]) + ",\"prefix\":\"movie_\"}";
    tree += ",{\"name\":\"" + folder_of(kHostileN) + "\",\"generate\":" + std::to_string(kHostileN) +
            ",\"prefix\":\"m\"}";
    tree += "]}]}";
    char tdir[] = "/tmp/vd3c-bench-folders-XXXXXX";
    if (!mkdtemp(tdir)) {
        perror("mkdtemp");
        return 1;
    }
    std::string tree_file = std::string(tdir) + "/tree.json";
    FILE *tf = fopen(tree_file.c_str(), "w");
    if (!tf || fputs(tree.c_str(), tf) < 0 || fclose(tf) != 0) {
        perror("tree file");
        return 1;
    }
    setenv("VD3C_BENCH_TREE_TEXT", tree.c_str(), 1);

    std::vector<const char *> lib_paths = {"list", "list_json", "item_json", "handler", "backend",
                                           "tool ls -l"};
    hostile_table(tree_file, passes);
    if (!hostile_only)
        table("Fake server", Target{true, 0, "media", tree_file}, lib_paths, passes);

    if (!fake_only && !hostile_only) {
        std::string why;
        const vd3ct::Samba *s = vd3ct::samba_default(&why);
        if (!s) {
            fprintf(stderr, "Samba: %s\n", why.c_str());
        } else {
            /* The same folders in the guest share, made once. */
            std::string pub = s->share_dir("public");
            double t0 = now_s();
            for (int n : kSizes) {
                std::string dir = pub + "/" + folder_of(n);
                mkdir(dir.c_str(), 0755);
                for (int i = 0; i < n; i++) {
                    std::string f = dir + "/movie_" + std::to_string(i);
                    int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                    if (fd >= 0)
                        close(fd);
                }
            }
            printf("\n(Samba folders created in %.1f s)\n", now_s() - t0);
            std::vector<const char *> samba_paths = lib_paths;
            samba_paths.push_back("smbclient");
            table("Samba on 127.0.0.1 (guest, public share)", Target{false, s->port, "public", ""},
                  samba_paths, passes);
        }
    }
    std::string rm = std::string("rm -rf '") + tdir + "'";
    int rc = system(rm.c_str());
    (void)rc;
    return 0;
}
