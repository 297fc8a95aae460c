// A network namespace of the test process's own (unshare(CLONE_NEWNET))
// with its loopback up: port 139 or 445 and every 127/8 address are free
// there, and nothing leaves it; it ends with the process.
#pragma once
#include <errno.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace vd3ct {

// Moves the calling process into a new network namespace with lo up: "" or
// why not.
inline std::string own_network_namespace()
{
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWNET): ") + strerror(errno) + " (the test needs root)";
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return std::string("socket: ") + strerror(errno);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok ? "" : std::string("cannot bring lo up: ") + strerror(errno);
}

} // namespace vd3ct
