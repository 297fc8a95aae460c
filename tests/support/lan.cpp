// The test network of lan.h: ip(8) makes the namespaces and links; the
// daemons are forked, moved into their host's namespace with setns(2) (and,
// for avahi-daemon, which keeps its pid file and services in fixed places,
// into a mount namespace of their own with a private /run and the host's
// services folder over /etc/avahi/services), then exec'd.
#include "lan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace vd3ct {

namespace {

const char kPrefix[] = "vd3clan";

bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
    return bool(f);
}

void sleep_ms(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Removes the namespaces of earlier runs whose process is gone.
void clean_stale()
{
    DIR *d = opendir("/run/netns");
    if (!d)
        return;
    std::vector<std::string> gone;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.compare(0, strlen(kPrefix), kPrefix) != 0)
            continue;
        long pid = strtol(n.c_str() + strlen(kPrefix), nullptr, 10);
        if (pid > 0 && kill((pid_t)pid, 0) != 0)
            gone.push_back(n);
    }
    closedir(d);
    for (const std::string &n : gone)
        lan_sh("ip netns del " + n + " 2>/dev/null");
}

} // namespace

int lan_sh(const std::string &cmd, std::string *out)
{
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[512];
    std::string text;
    while (fgets(buf, sizeof buf, p))
        text += buf;
    int st = pclose(p);
    if (out)
        *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

Lan::Lan() { prefix_ = std::string(kPrefix) + std::to_string(getpid()) + "_"; }

Lan::~Lan()
{
    for (size_t h = 0; h < hosts_.size(); h++)
        for (const char *d : {"wsdd", "avahi", "smbd", "nmbd"})
            stop((int)h, d);
    if (made_) {
        for (const Host &h : hosts_)
            lan_sh("ip netns del " + h.ns);
        lan_sh("ip netns del " + client_.ns);
        lan_sh("ip netns del " + bridge_ns_);
    }
    if (!base_.empty())
        lan_sh("rm -rf '" + base_ + "'");
}

std::string Lan::ns(int h) const { return h < 0 ? client_.ns : hosts_[(size_t)h].ns; }
std::string Lan::dir(int h) const { return h < 0 ? client_.dir : hosts_[(size_t)h].dir; }

bool Lan::up(std::string *why)
{
    if (geteuid() != 0) {
        *why = "network namespaces need root";
        return false;
    }
    clean_stale();
    char tmpl[] = "/tmp/vd3c_lan_XXXXXX";
    if (!mkdtemp(tmpl)) {
        *why = "cannot make a temporary folder";
        return false;
    }
    base_ = tmpl;
    bridge_ns_ = prefix_ + "br";
    client_.ns = prefix_ + "c";
    client_.dir = base_ + "/c";
    mkdir(client_.dir.c_str(), 0755);
    std::string out;
    if (lan_sh("ip netns add " + bridge_ns_, &out) != 0) {
        *why = "cannot make a network namespace (ip netns add): " + out;
        return false;
    }
    made_ = true;
    std::string br = "ip -n " + bridge_ns_ + " ";
    if (lan_sh(br + "link add br0 type bridge mcast_snooping 0", &out) != 0 ||
        lan_sh(br + "link set br0 up", &out) != 0 ||
        lan_sh("ip netns add " + client_.ns, &out) != 0) {
        *why = "cannot make the bridge: " + out;
        return false;
    }
    std::string c = "ip -n " + client_.ns + " ";
    if (lan_sh(c + "link add eth0 type veth peer name pc netns " + bridge_ns_, &out) != 0 ||
        lan_sh(br + "link set pc master br0 up", &out) != 0 || lan_sh(c + "link set lo up", &out) != 0 ||
        lan_sh(c + "addr add 10.77.0.9/24 brd + dev eth0", &out) != 0 ||
        lan_sh(c + "link set eth0 up", &out) != 0) {
        *why = "cannot link the client: " + out;
        return false;
    }
    return true;
}

int Lan::add_host(const std::string &tag, const std::vector<std::string> &addrs, std::string *why)
{
    Host h;
    int idx = (int)hosts_.size();
    h.ns = prefix_ + tag;
    h.dir = base_ + "/" + tag;
    mkdir(h.dir.c_str(), 0755);
    std::string out, peer = "p" + std::to_string(idx);
    std::string n = "ip -n " + h.ns + " ", br = "ip -n " + bridge_ns_ + " ";
    if (lan_sh("ip netns add " + h.ns, &out) != 0) {
        *why = "ip netns add " + h.ns + ": " + out;
        return -1;
    }
    hosts_.push_back(h);
    if (lan_sh(n + "link add eth0 type veth peer name " + peer + " netns " + bridge_ns_, &out) != 0 ||
        lan_sh(br + "link set " + peer + " master br0 up", &out) != 0 ||
        lan_sh(n + "link set lo up", &out) != 0) {
        *why = "cannot link host " + tag + ": " + out;
        return -1;
    }
    for (const std::string &a : addrs)
        if (lan_sh(n + "addr add " + a + "/24 brd + dev eth0", &out) != 0) {
            *why = "cannot give " + tag + " the address " + a + ": " + out;
            return -1;
        }
    if (lan_sh(n + "link set eth0 up", &out) != 0) {
        *why = out;
        return -1;
    }
    return idx;
}

bool Lan::spawn(int h, const std::string &name, const std::vector<std::string> &argv,
                const std::vector<std::pair<std::string, std::string>> &binds, std::string *why)
{
    Host &host = hosts_[(size_t)h];
    std::string nspath = "/run/netns/" + host.ns;
    std::string log = host.dir + "/" + name + ".out";
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        *why = "fork failed";
        return false;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int fd = open(nspath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
            _exit(120);
        if (!binds.empty()) {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                _exit(121);
            for (const auto &b : binds) {
                int r = b.first == "tmpfs" ? mount("tmpfs", b.second.c_str(), "tmpfs", 0, nullptr)
                                           : mount(b.first.c_str(), b.second.c_str(), nullptr, MS_BIND, nullptr);
                if (r != 0)
                    _exit(122);
            }
        }
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0)
            dup2(in, 0);
        setpgid(0, 0);
        execvp(args[0], args.data());
        _exit(127);
    }
    host.daemons.push_back({name, pid});
    sleep_ms(50);
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
        host.daemons.pop_back();
        *why = name + " ended at once (status " + std::to_string(st) + "): " + log_tail(h, name);
        return false;
    }
    return true;
}

bool Lan::start_nmbd(int h, const std::string &netbios_name, const std::string &workgroup, std::string *why)
{
    std::string d = hosts_[(size_t)h].dir;
    for (const char *sub : {"/lock", "/state", "/cache", "/priv", "/log", "/pid", "/pub"})
        mkdir((d + sub).c_str(), 0755);
    std::string conf = "[global]\n"
                       "netbios name = " + netbios_name + "\n"
                       "workgroup = " + workgroup + "\n"
                       "server string = vdsmb3c test host\n"
                       "interfaces = eth0\nbind interfaces only = yes\n"
                       "lock directory = " + d + "/lock\nstate directory = " + d + "/state\n"
                       "cache directory = " + d + "/cache\nprivate dir = " + d + "/priv\n"
                       "pid directory = " + d + "/pid\nlog file = " + d + "/log/%m.log\n"
                       "ncalrpc dir = " + d + "/lock/ncalrpc\n"
                       "dns proxy = no\nlocal master = yes\nos level = 20\n"
                       "disable spoolss = yes\nload printers = no\n"
                       "map to guest = Bad User\nserver min protocol = SMB2_10\n"
                       "passdb backend = tdbsam:" + d + "/priv/passdb.tdb\n"
                       "[pub]\npath = " + d + "/pub\nguest ok = yes\nread only = yes\n";
    if (!write_file(d + "/smb.conf", conf)) {
        *why = "cannot write smb.conf";
        return false;
    }
    return spawn(h, "nmbd", {"/usr/sbin/nmbd", "-F", "--no-process-group", "-s", d + "/smb.conf", "-d1"}, {},
                 why);
}

bool Lan::start_smbd(int h, std::string *why)
{
    std::string d = hosts_[(size_t)h].dir;
    write_file(d + "/pub/hello.txt", "hello from the test network\n");
    return spawn(h, "smbd", {"/usr/sbin/smbd", "-F", "--no-process-group", "-s", d + "/smb.conf", "-d1"}, {},
                 why);
}

bool Lan::start_wsdd(int h, const std::string &name, const std::string &workgroup, std::string *why,
                     const char *ip)
{
    if (access("/usr/sbin/wsdd", X_OK) != 0) {
        *why = "wsdd is not installed (scripts/deps installs it)";
        return false;
    }
    // wsdd derives its endpoint UUID from the machine's host name, the same
    // for every host of this network: each gets one of its own.
    char uuid[40];
    unsigned long long hsh = 1469598103934665603ull;
    for (char c : name + hosts_[(size_t)h].ns)
        hsh = (hsh ^ (unsigned char)c) * 1099511628211ull;
    snprintf(uuid, sizeof uuid, "%08llx-%04llx-4%03llx-8%03llx-%012llx", hsh >> 32, (hsh >> 16) & 0xffff,
             hsh & 0xfff, (hsh >> 52) & 0xfff, hsh & 0xffffffffffffull);
    return spawn(h, "wsdd",
                 {"/usr/sbin/wsdd", "-i", "eth0", ip, "-U", uuid, "-n", name, "-w", workgroup, "-s", "-p"}, {},
                 why);
}

bool Lan::start_avahi(int h, const std::string &host_name, const std::string &instance,
                      const std::string &model, std::string *why)
{
    if (access("/usr/sbin/avahi-daemon", X_OK) != 0) {
        *why = "avahi-daemon is not installed (scripts/deps installs it)";
        return false;
    }
    std::string d = hosts_[(size_t)h].dir;
    mkdir((d + "/services").c_str(), 0755);
    std::string conf = "[server]\nhost-name=" + host_name +
                       "\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=yes\n"
                       "allow-interfaces=eth0\nenable-dbus=no\n"
                       "[wide-area]\nenable-wide-area=no\n"
                       "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    std::string svc = "<?xml version=\"1.0\" standalone='no'?>\n"
                      "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
                      "<service-group><name>" + instance + "</name>\n"
                      "<service><type>_smb._tcp</type><port>445</port></service>\n";
    if (!model.empty())
        svc += "<service><type>_device-info._tcp</type><port>0</port><txt-record>model=" + model +
               "</txt-record></service>\n";
    svc += "</service-group>\n";
    if (!write_file(d + "/avahi.conf", conf) || !write_file(d + "/services/smb.service", svc)) {
        *why = "cannot write avahi's configuration";
        return false;
    }
    return spawn(h, "avahi",
                 {"/usr/sbin/avahi-daemon", "-f", d + "/avahi.conf", "--no-drop-root", "--no-chroot",
                  "--no-rlimits", "--no-proc-title"},
                 {{"tmpfs", "/run"}, {d + "/services", "/etc/avahi/services"}}, why);
}

bool Lan::stop(int h, const std::string &daemon)
{
    Host &host = hosts_[(size_t)h];
    bool any = false;
    for (size_t i = 0; i < host.daemons.size();) {
        if (host.daemons[i].name != daemon) {
            i++;
            continue;
        }
        pid_t pid = host.daemons[i].pid;
        kill(pid, SIGTERM);
        int st;
        bool done = false;
        for (int k = 0; k < 100 && !done; k++) {
            done = waitpid(pid, &st, WNOHANG) == pid;
            if (!done)
                sleep_ms(20);
        }
        if (!done) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
        host.daemons.erase(host.daemons.begin() + (long)i);
        any = true;
    }
    return any;
}

void Lan::run_in(int h, const std::function<void()> &fn)
{
    std::string path = "/run/netns/" + ns(h);
    std::thread t([&] {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            fprintf(stderr, "lan: cannot enter %s\n", path.c_str());
            if (fd >= 0)
                close(fd);
            return;
        }
        close(fd);
        fn();
    });
    t.join();
}

std::string Lan::log_tail(int h, const std::string &daemon) const
{
    std::ifstream f(dir(h) + "/" + daemon + ".out");
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

} // namespace vd3ct
