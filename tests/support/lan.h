// Test harness: a small network of the test's own. Network namespaces joined
// by a bridge that lives in a namespace of its own (a veth pair per host,
// eth0 in the host, its peer on the bridge), hosts running Debian's nmbd,
// wsdd, avahi-daemon (and smbd) with their configuration and state in a
// temporary folder, each started by the harness and stopped by pid. The
// namespaces carry the process id in their names; they are removed when the
// Lan record goes, and stale ones of a crashed earlier run (whose process is
// gone) are removed when a new one is made. Nothing of it reaches any other
// network: the namespaces have no route out.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vd3ct {

class Lan {
public:
    Lan();
    ~Lan();
    Lan(const Lan &) = delete;
    Lan &operator=(const Lan &) = delete;

    // Makes the bridge and the client's namespace (10.77.0.9/24): false with
    // *why when namespaces cannot be made here (the caller skips).
    bool up(std::string *why);
    // A host with eth0 holding the addresses (the first primary, all /24 in
    // 10.77.0.0; none: only its IPv6 link-local address): its index, or -1
    // with *why.
    int add_host(const std::string &tag, const std::vector<std::string> &addrs, std::string *why);

    // The announcers of host h. A false return sets *why.
    bool start_nmbd(int h, const std::string &netbios_name, const std::string &workgroup, std::string *why);
    bool start_smbd(int h, std::string *why); // a guest share "pub" on port 445 (after start_nmbd)
    // ip: "-4" (IPv4 only, the default) or "-6" (IPv6 only).
    bool start_wsdd(int h, const std::string &name, const std::string &workgroup, std::string *why,
                    const char *ip = "-4");
    bool start_avahi(int h, const std::string &host_name, const std::string &instance,
                     const std::string &model, std::string *why);
    // Stops every daemon of host h called daemon ("nmbd", "wsdd", "avahi",
    // "smbd") by its pid; true when one ran.
    bool stop(int h, const std::string &daemon);

    // Runs fn on a thread inside the namespace of host h (-1: the client)
    // and waits for it: sockets fn makes belong to that network.
    void run_in(int h, const std::function<void()> &fn);
    // The namespace name of host h (-1: the client).
    std::string ns(int h) const;
    // The temporary folder of host h, for logs.
    std::string dir(int h) const;
    // The last bytes of a host's daemon log (for failure messages).
    std::string log_tail(int h, const std::string &daemon) const;

private:
    struct Daemon {
        std::string name;
        pid_t pid;
    };
    struct Host {
        std::string ns, dir;
        std::vector<Daemon> daemons;
    };
    bool spawn(int h, const std::string &name, const std::vector<std::string> &argv,
               const std::vector<std::pair<std::string, std::string>> &binds, std::string *why);
    std::string prefix_;
    std::string bridge_ns_;
    std::string base_;
    Host client_;
    std::vector<Host> hosts_;
    bool made_ = false;
};

// Runs a command and returns its exit status (-1 when it could not run);
// its output goes to *out when out is set.
int lan_sh(const std::string &cmd, std::string *out = nullptr);

} // namespace vd3ct
