// Samba test harness: starts Debian's smbd in the foreground on 127.0.0.1 at a
// free high port, everything it writes kept below one mkdtemp folder.
//
// Account model. smbd needs a Unix account behind every Samba account, so the
// harness creates one dedicated, login-less Unix account once per machine
// ("vd3ctest", useradd -M -s /usr/sbin/nologin; tests run as root in CI) and
// then a Samba account of the same name in each instance's own tdbsam
// database with a password made fresh for the test process. Guests map to
// "nobody". Nothing outside the temporary folder is written except that one
// /etc/passwd entry, which is left in place for later runs.
//
// Lifetime. Each instance's smbd runs in a process group of its own (set up
// between fork and exec) so that helpers smbd starts (samba-dcerpcd for IPC$
// pipes) are stopped with it. At process exit the group is sent SIGTERM, then
// SIGKILL after a grace period, and the temporary folder is removed. When the
// instance is started from the main thread the child also gets
// PR_SET_PDEATHSIG, so a test program that crashes does not leave smbd behind.
#include "samba.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace vd3ct {
namespace {

constexpr const char *kUser = "vd3ctest";
constexpr const char *kSmbd = "/usr/sbin/smbd";
constexpr const char *kSmbpasswd = "/usr/bin/smbpasswd";
constexpr int kStartTimeoutMs = 20000;

struct Instance {
    Samba pub;
    std::string extra;
    std::string secure_encrypt = "required"; // "smb encrypt" of the secure share
    pid_t pid = -1;
};

std::mutex g_mu;
std::map<std::string, std::unique_ptr<Instance>> g_instances;
bool g_atexit = false;
char g_password[40];

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms) {
    timespec ts{ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool write_file(const std::string &path, const std::string &text, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += (size_t)n;
    }
    return close(fd) == 0;
}

std::string read_tail(const std::string &path, size_t max_bytes) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return "(no log at " + path + ")";
    std::string out;
    if (fseek(f, 0, SEEK_END) == 0) {
        long size = ftell(f);
        long from = size > (long)max_bytes ? size - (long)max_bytes : 0;
        fseek(f, from, SEEK_SET);
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

int rm_one(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

// VD3C_SAMBA_KEEP=1 keeps the folders (configuration, logs) for a look after
// a failed run.
void remove_tree(const std::string &dir) {
    if (!dir.empty() && !getenv("VD3C_SAMBA_KEEP"))
        nftw(dir.c_str(), rm_one, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// Runs argv with stdin_text on its standard input and output+errors into
// *out; returns the exit status (-1 when it could not run).
int run_cmd(const char *const *argv, const std::string &stdin_text, std::string *out) {
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]})
            close(fd);
        return -1;
    }
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(out_pipe[1], 2);
        execv(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    // The inputs here are a few bytes: far below the pipe buffer.
    if (!stdin_text.empty()) {
        ssize_t w = write(in_pipe[1], stdin_text.data(), stdin_text.size());
        (void)w;
    }
    close(in_pipe[1]);
    char buf[1024];
    ssize_t n;
    while ((n = read(out_pipe[0], buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (out)
            out->append(buf, (size_t)n);
    }
    close(out_pipe[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The dedicated Unix account behind the Samba test account. Several test
// programs may race to create it; useradd holds a lock on /etc/passwd, so a
// loser either sees "exists" or a busy lock and looks again.
bool ensure_unix_user(std::string *why) {
    for (int attempt = 0; attempt < 50; attempt++) {
        if (getpwnam(kUser))
            return true;
        std::string out;
        const char *argv[] = {"/usr/sbin/useradd", "-M", "-s", "/usr/sbin/nologin", "-d", "/nonexistent",
                              kUser, nullptr};
        int rc = run_cmd(argv, "", &out);
        if (rc == 0 || getpwnam(kUser))
            return true;
        if (rc != 9 && rc != 10 && rc != 1) { // 9: exists, 10/1: /etc/passwd busy
            *why = "useradd " + std::string(kUser) + " failed (exit " + std::to_string(rc) + "): " + out;
            return false;
        }
        sleep_ms(100);
    }
    *why = "could not create the Unix account " + std::string(kUser);
    return false;
}

void make_password() {
    if (g_password[0])
        return;
    unsigned char rnd[8] = {};
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, rnd, sizeof rnd);
        (void)n;
        close(fd);
    }
    // Written in place: the password-wipe tests scan the process for copies,
    // so the harness keeps none but this one.
    static const char hex[] = "0123456789abcdef";
    char *p = g_password;
    memcpy(p, "Vd3c-", 5);
    p += 5;
    for (unsigned char b : rnd) {
        *p++ = hex[b >> 4];
        *p++ = hex[b & 15];
    }
    memcpy(p, "-Pw", 4);
    memset(rnd, 0, sizeof rnd);
}

// A free port below the kernel's ephemeral range (32768 and up by default):
// the relays, scripted peers and clients of the other test programs bind
// port 0 and so can never take it between this check and smbd's bind (which
// once let a start-up check reach a stranger's listener). Chosen at random,
// so two harnesses rarely try the same one; a port lost anyway is detected
// by start_one and another is tried.
int free_port() {
    static unsigned seed = (unsigned)getpid() * 2654435761u ^ (unsigned)time(nullptr);
    for (int attempt = 0; attempt < 200; attempt++) {
        seed = seed * 1103515245u + 12345u;
        int port = 20000 + (int)((seed >> 8) % 12000u);
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        bool ok = bind(s, (sockaddr *)&a, sizeof a) == 0;
        close(s);
        if (ok)
            return port;
    }
    return 0;
}

bool port_accepts(int port, const std::string &addr = "127.0.0.1") {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1)
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    bool ok = connect(s, (sockaddr *)&a, sizeof a) == 0;
    close(s);
    return ok;
}

void stop_pid(pid_t pid) {
    if (pid <= 0)
        return;
    // smbd first, so that it shuts down and reaps its own children; the
    // group (the child leads one, see start_one) only for what is left.
    kill(pid, SIGTERM);
    long long until = now_ms() + 5000;
    bool reaped = false;
    while (now_ms() < until) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            reaped = true;
            break;
        }
        sleep_ms(20);
    }
    if (!reaped) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }
    // Helpers left in the group after smbd itself went away.
    if (kill(-pid, 0) == 0) {
        kill(-pid, SIGTERM);
        sleep_ms(200);
        kill(-pid, SIGKILL);
    }
}

void stop_all() {
    std::lock_guard<std::mutex> lock(g_mu);
    for (auto &kv : g_instances) {
        stop_pid(kv.second->pid);
        kv.second->pid = -1;
        remove_tree(kv.second->pub.base);
    }
    g_instances.clear();
}

std::string config_text(const std::string &base, int port, const std::string &extra,
                        const std::string &secure_encrypt = "required",
                        const std::string &addr = "127.0.0.1") {
    std::string c;
    c += "[global]\n";
    c += "  server role = standalone server\n";
    c += "  workgroup = WORKGROUP\n";
    c += "  netbios name = VD3CTEST\n";
    c += "  interfaces = " + addr + "\n";
    c += "  bind interfaces only = yes\n";
    c += "  smb ports = " + std::to_string(port) + "\n";
    c += "  disable netbios = yes\n";
    c += "  load printers = no\n";
    c += "  printing = bsd\n";
    c += "  printcap name = /dev/null\n";
    c += "  disable spoolss = yes\n";
    c += "  usershare max shares = 0\n";
    c += "  passdb backend = tdbsam:" + base + "/private/passdb.tdb\n";
    c += "  private dir = " + base + "/private\n";
    c += "  binddns dir = " + base + "/bind-dns\n";
    c += "  state directory = " + base + "/state\n";
    c += "  lock directory = " + base + "/lock\n";
    c += "  cache directory = " + base + "/cache\n";
    c += "  pid directory = " + base + "/pid\n";
    c += "  ncalrpc dir = " + base + "/ncalrpc\n";
    c += "  usershare path = " + base + "/usershares\n";
    c += "  log file = " + base + "/log/smbd.log\n";
    c += "  max log size = 0\n";
    c += "  log level = 1\n";
    c += "  map to guest = Bad User\n";
    c += "  guest account = nobody\n";
    c += "  unix password sync = no\n";
    c += "  obey pam restrictions = no\n";
    c += extra;
    if (!extra.empty() && extra.back() != '\n')
        c += "\n";
    c += "\n[public]\n  path = " + base + "/shares/public\n  guest ok = yes\n  read only = yes\n";
    c += "\n[private]\n  path = " + base + "/shares/private\n  valid users = " + std::string(kUser) +
         "\n  read only = yes\n";
    c += "\n[secure]\n  path = " + base + "/shares/secure\n  valid users = " + std::string(kUser) +
         "\n  read only = yes\n  smb encrypt = " + secure_encrypt + "\n";
    return c;
}

// One attempt at starting smbd on a fresh port. Returns 1 on success, 0 when
// the port was lost to someone else (worth another try), -1 on failure.
int start_one(Instance *in, std::string *why, int fixed_port = 0) {
    const std::string &base = in->pub.base;
    int port = fixed_port ? fixed_port : free_port();
    if (port == 0) {
        *why = "no free TCP port on 127.0.0.1";
        return -1;
    }
    std::string conf = base + "/smb.conf";
    if (!write_file(conf, config_text(base, port, in->extra, in->secure_encrypt, in->pub.address), 0644)) {
        *why = "cannot write " + conf;
        return -1;
    }
    std::string out_log = base + "/log/smbd.stdout";
    bool main_thread = syscall(SYS_gettid) == getpid();
    pid_t parent = getpid();

    pid_t pid = fork();
    if (pid < 0) {
        *why = std::string("fork: ") + strerror(errno);
        return -1;
    }
    if (pid == 0) {
        setpgid(0, 0);
        if (main_thread) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(1);
        }
        int devnull = open("/dev/null", O_RDONLY);
        int lf = open(out_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (devnull >= 0)
            dup2(devnull, 0);
        if (lf >= 0) {
            dup2(lf, 1);
            dup2(lf, 2);
        }
        // Leave no inherited descriptor (a test's sockets, say) open in smbd.
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        const char *argv[] = {kSmbd, "-F", "--no-process-group", "-s", conf.c_str(), nullptr};
        execv(kSmbd, const_cast<char *const *>(argv));
        _exit(127);
    }
    setpgid(pid, pid); // also from the parent, so the group exists before any kill
    in->pid = pid;
    in->pub.port = port;

    long long until = now_ms() + kStartTimeoutMs;
    while (now_ms() < until) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            in->pid = -1;
            std::string tail = read_tail(in->pub.log_path, 3000) + read_tail(out_log, 1000);
            if (tail.find("Address already in use") != std::string::npos ||
                tail.find("Failed to listen") != std::string::npos ||
                tail.find("open_sockets_smbd") != std::string::npos)
                return 0;
            *why = "smbd exited (status " + std::to_string(st) + ") during start-up; log tail:\n" + tail;
            return -1;
        }
        if (port_accepts(port, in->pub.address))
            return 1;
        sleep_ms(50);
    }
    std::string tail = read_tail(in->pub.log_path, 3000) + read_tail(out_log, 1000);
    stop_pid(pid);
    in->pid = -1;
    *why = "smbd did not accept connections on 127.0.0.1:" + std::to_string(port) + " within " +
           std::to_string(kStartTimeoutMs / 1000) + " s; log tail:\n" + tail;
    return -1;
}

bool make_dirs(const std::string &base, std::string *why) {
    // Share folders and the base itself are readable by the accounts smbd
    // switches to (the test account and "nobody").
    chmod(base.c_str(), 0755);
    for (const char *d : {"private", "bind-dns", "state", "lock", "cache", "pid", "ncalrpc", "usershares", "log",
                          "shares", "shares/public", "shares/private", "shares/secure"}) {
        std::string p = base + "/" + d;
        mode_t mode = strcmp(d, "private") == 0 ? 0700 : 0755;
        if (mkdir(p.c_str(), mode) != 0 && errno != EEXIST) {
            *why = "mkdir " + p + ": " + strerror(errno);
            return false;
        }
        chmod(p.c_str(), mode);
    }
    return true;
}

bool add_samba_account(const Instance *in, std::string *why) {
    std::string conf = in->pub.base + "/smb.conf";
    std::string out;
    const char *argv[] = {kSmbpasswd, "-c", conf.c_str(), "-s", "-a", kUser, nullptr};
    // One buffer, reserved up front (no reallocation leaves a copy behind),
    // wiped after use.
    std::string pw;
    pw.reserve(2 * sizeof g_password + 4);
    pw.append(g_password).append("\n").append(g_password).append("\n");
    int rc = run_cmd(argv, pw, &out);
    memset(&pw[0], 0, pw.size());
    if (rc != 0) {
        *why = "smbpasswd -a " + std::string(kUser) + " failed (exit " + std::to_string(rc) + "): " + out;
        return false;
    }
    return true;
}

// "<pid> <start time>" of a process, from the stat of its main thread
// (field 22, the process's start time), so a reused pid is not taken for the
// process that wrote an owner file. Read as /proc/<pid>/task/<pid>/stat: a
// test program under qemu-user (a cross build) sees an emulated
// /proc/<own pid>/stat whose start time differs from what other processes
// read, and would have its live instance swept away as stale.
std::string process_identity(pid_t pid) {
    const std::string id = std::to_string(pid);
    std::string stat = read_tail("/proc/" + id + "/task/" + id + "/stat", 4096);
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || stat.compare(0, 4, "(no ") == 0)
        return "";
    // Fields after the command name start with field 3 (state).
    size_t pos = close_paren + 2;
    for (int field = 3; field < 22 && pos != std::string::npos; field++) {
        pos = stat.find(' ', pos);
        if (pos != std::string::npos)
            pos++;
    }
    if (pos == std::string::npos)
        return "";
    size_t end = stat.find(' ', pos);
    return std::to_string(pid) + " " + stat.substr(pos, end - pos);
}

bool smbd_of(pid_t pid, const std::string &base) {
    std::string cmd = read_tail("/proc/" + std::to_string(pid) + "/cmdline", 4096);
    return cmd.find(base + "/smb.conf") != std::string::npos;
}

// Folders left by a test program that was killed before its atexit handler
// ran (a time-out, say): removed when their owner is gone and no smbd of
// theirs still runs. Processes are never touched here.
void sweep_stale() {
    DIR *d = opendir("/tmp");
    if (!d)
        return;
    std::vector<std::string> stale;
    while (dirent *e = readdir(d)) {
        if (strncmp(e->d_name, "vd3c-samba-", 11) != 0)
            continue;
        std::string base = std::string("/tmp/") + e->d_name;
        std::string owner = read_tail(base + "/owner", 256);
        long opid = 0, spid = 0;
        char ident_start[64] = {};
        if (sscanf(owner.c_str(), "%ld %63s %ld", &opid, ident_start, &spid) != 3 || opid <= 0)
            continue; // still starting, or not ours to judge
        std::string ident = std::to_string(opid) + " " + ident_start;
        if (process_identity((pid_t)opid) == ident)
            continue; // owner alive
        if (spid > 0 && smbd_of((pid_t)spid, base))
            continue; // its smbd still runs (and dies with PR_SET_PDEATHSIG)
        stale.push_back(base);
    }
    closedir(d);
    for (const std::string &b : stale)
        remove_tree(b);
}

void write_owner(const Instance *in) {
    std::string text = process_identity(getpid()) + " " + std::to_string(in->pid) + "\n";
    write_file(in->pub.base + "/owner", text, 0644);
}

} // namespace

std::string Samba::share_dir(const std::string &share) const { return base + "/shares/" + share; }

std::string Samba::log_tail(size_t max_bytes) const { return read_tail(log_path, max_bytes); }

const char *samba_user() { return kUser; }

const char *samba_password() {
    std::lock_guard<std::mutex> lock(g_mu);
    make_password();
    return g_password;
}

const Samba *samba_instance(const std::string &name, const std::string &extra_global, std::string *why,
                            int port, const std::string &address) {
    std::string dummy;
    if (!why)
        why = &dummy;
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_instances.find(name);
    if (it != g_instances.end()) {
        if (it->second->extra != extra_global) {
            *why = "samba instance \"" + name + "\" already runs with other [global] lines";
            return nullptr;
        }
        if (it->second->pid > 0)
            return &it->second->pub;
        *why = "samba instance \"" + name + "\" failed to start earlier";
        return nullptr;
    }
    if (!g_atexit) {
        atexit(stop_all);
        g_atexit = true;
        sweep_stale();
    }
    make_password();
    if (access(kSmbd, X_OK) != 0) {
        *why = std::string(kSmbd) + " is not installed";
        return nullptr;
    }
    if (!ensure_unix_user(why))
        return nullptr;

    auto in = std::make_unique<Instance>();
    in->pub.name = name;
    in->pub.address = address;
    in->extra = extra_global;
    char tmpl[] = "/tmp/vd3c-samba-XXXXXX";
    if (!mkdtemp(tmpl)) {
        *why = std::string("mkdtemp: ") + strerror(errno);
        return nullptr;
    }
    in->pub.base = tmpl;
    in->pub.log_path = in->pub.base + "/log/smbd.log";
    Instance *raw = in.get();
    g_instances[name] = std::move(in);

    if (!make_dirs(raw->pub.base, why))
        return nullptr;
    // The account goes into the passdb before smbd starts; the config written
    // here (port 445, never used) is only for smbpasswd and is rewritten by start_one.
    if (!write_file(raw->pub.base + "/smb.conf", config_text(raw->pub.base, 445, raw->extra, "required", raw->pub.address), 0644)) {
        *why = "cannot write " + raw->pub.base + "/smb.conf";
        return nullptr;
    }
    if (!add_samba_account(raw, why))
        return nullptr;
    for (int attempt = 0; attempt < 5; attempt++) {
        int r = start_one(raw, why, port);
        if (r == 1) {
            write_owner(raw);
            return &raw->pub;
        }
        if (r < 0)
            return nullptr;
    }
    if (why->empty())
        *why = "smbd could not get a free port";
    return nullptr;
}

const Samba *samba_default(std::string *why) { return samba_instance("default", "", why); }

bool samba_kill(const std::string &name) {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_instances.find(name);
    if (it == g_instances.end() || it->second->pid <= 0)
        return false;
    pid_t pid = it->second->pid;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    it->second->pid = -1;
    remove_tree(it->second->pub.base);
    g_instances.erase(it);
    return true;
}

bool samba_restart(const std::string &name, const std::string &secure_encrypt, int down_ms,
                   std::string *why) {
    std::string dummy;
    if (!why)
        why = &dummy;
    std::unique_lock<std::mutex> lock(g_mu);
    auto it = g_instances.find(name);
    if (it == g_instances.end() || it->second->pid <= 0) {
        *why = "samba instance \"" + name + "\" does not run";
        return false;
    }
    Instance *in = it->second.get();
    int port = in->pub.port;
    pid_t pid = in->pid;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    in->pid = -1;
    if (down_ms > 0) { // down without the lock: others may look meanwhile
        lock.unlock();
        sleep_ms(down_ms);
        lock.lock();
    }
    in->secure_encrypt = secure_encrypt;
    // The port may linger a moment after the old listener died.
    for (int attempt = 0; attempt < 20; attempt++) {
        int r = start_one(in, why, port);
        if (r == 1) {
            write_owner(in);
            return true;
        }
        if (r < 0)
            return false;
        sleep_ms(100);
    }
    *why = "smbd could not listen on port " + std::to_string(port) + " again";
    return false;
}

pid_t samba_main_pid(const Samba *s) {
    std::lock_guard<std::mutex> lock(g_mu);
    for (auto &kv : g_instances)
        if (&kv.second->pub == s)
            return kv.second->pid;
    return -1;
}

std::vector<pid_t> samba_children(const Samba *s) {
    std::vector<pid_t> out;
    pid_t parent = samba_main_pid(s);
    if (parent <= 0)
        return out;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long p = strtol(e->d_name, &end, 10);
        if (!end || *end || p <= 0)
            continue;
        std::string stat = read_tail(std::string("/proc/") + e->d_name + "/stat", 4096);
        size_t rp = stat.rfind(')');
        if (rp == std::string::npos)
            continue;
        char state = 0;
        long ppid = 0;
        if (sscanf(stat.c_str() + rp + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent &&
            smbd_of((pid_t)p, s->base))
            out.push_back((pid_t)p);
    }
    closedir(d);
    return out;
}

int samba_kill_serving(const Samba *s) {
    std::vector<pid_t> kids = samba_children(s);
    for (pid_t p : kids)
        kill(p, SIGKILL);
    for (int i = 0; i < 300; i++) {
        std::vector<pid_t> now = samba_children(s);
        bool alive = false;
        for (pid_t p : kids)
            alive |= std::find(now.begin(), now.end(), p) != now.end();
        if (!alive)
            break;
        usleep(10000);
    }
    return (int)kids.size();
}

namespace {

// The socket inodes among the open files of pid ("self" for this process).
std::vector<unsigned long> socket_inodes(const std::string &pid) {
    std::vector<unsigned long> out;
    std::string dir = "/proc/" + pid + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        char link[64] = {0};
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
        unsigned long ino = 0;
        if (n > 0 && sscanf(link, "socket:[%lu]", &ino) == 1)
            out.push_back(ino);
    }
    closedir(d);
    return out;
}

struct TcpEnd {
    int local_port, remote_port;
};

// The TCP sockets of this network namespace (/proc/net/tcp and tcp6), by
// inode: their local and remote ports.
std::map<unsigned long, TcpEnd> tcp_sockets() {
    std::map<unsigned long, TcpEnd> out;
    for (const char *path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        FILE *f = fopen(path, "r");
        if (!f)
            continue;
        char line[512];
        if (!fgets(line, sizeof line, f)) { // the column names
            fclose(f);
            continue;
        }
        while (fgets(line, sizeof line, f)) {
            char local[64], remote[64];
            unsigned long ino = 0;
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
            if (sscanf(line, " %*s %63s %63s %*s %*s %*s %*s %*s %*s %lu", local, remote, &ino) != 3 || !ino)
                continue;
            const char *lp = strrchr(local, ':'), *rp = strrchr(remote, ':');
            if (lp && rp)
                out[ino] = {(int)strtol(lp + 1, nullptr, 16), (int)strtol(rp + 1, nullptr, 16)};
        }
        fclose(f);
    }
    return out;
}

} // namespace

std::vector<pid_t> samba_children_serving_us(const Samba *s) {
    std::vector<pid_t> out;
    std::map<unsigned long, TcpEnd> tcp = tcp_sockets();
    // The client ports of this process's connections to the instance.
    std::vector<int> ours;
    for (unsigned long ino : socket_inodes("self")) {
        auto it = tcp.find(ino);
        if (it != tcp.end() && it->second.remote_port == s->port)
            ours.push_back(it->second.local_port);
    }
    for (pid_t p : samba_children(s)) {
        bool serving = false;
        for (unsigned long ino : socket_inodes(std::to_string(p))) {
            auto it = tcp.find(ino);
            if (it != tcp.end() && it->second.local_port == s->port &&
                std::find(ours.begin(), ours.end(), it->second.remote_port) != ours.end())
                serving = true;
        }
        if (serving)
            out.push_back(p);
    }
    return out;
}

bool samba_set_password(const Samba *s, const char *password, std::string *why) {
    std::string dummy;
    if (!why)
        why = &dummy;
    std::string conf = s->base + "/smb.conf";
    std::string out;
    const char *argv[] = {kSmbpasswd, "-c", conf.c_str(), "-s", kUser, nullptr};
    std::string pw;
    pw.reserve(2 * strlen(password) + 4);
    pw.append(password).append("\n").append(password).append("\n");
    int rc = run_cmd(argv, pw, &out);
    memset(&pw[0], 0, pw.size());
    if (rc != 0) {
        *why = "smbpasswd " + std::string(kUser) + " failed (exit " + std::to_string(rc) + "): " + out;
        return false;
    }
    return true;
}

} // namespace vd3ct
