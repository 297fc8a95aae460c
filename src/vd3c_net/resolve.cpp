/*
 * Name resolution of the socket transport: an address literal as it is;
 * a name through the methods of VDSMB3C_RESOLVE_ORDER (default
 * "dns,netbios,mdns"): DNS (getaddrinfo), a NetBIOS broadcast name query
 * (RFC 1002 4.2.12) and an mDNS query of name.local (RFC 6762), each within
 * what is left of the connect's time-out, the first to answer winning.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "net.h"
#include "vd3c_disc/disc.h"

namespace {

enum method { M_DNS, M_NETBIOS, M_MDNS };

/* The order of VDSMB3C_RESOLVE_ORDER: the known words in their order, each
 * once; the default when the variable is unset or names none of them. */
int read_order(method *out)
{
    const char *v = getenv("VDSMB3C_RESOLVE_ORDER");
    int n = 0;
    bool seen[3] = {};
    while (v && *v && n < 3) {
        const char *e = v + strcspn(v, ", ");
        size_t k = (size_t)(e - v);
        int m = k == 3 && strncmp(v, "dns", 3) == 0       ? M_DNS
                : k == 7 && strncmp(v, "netbios", 7) == 0 ? M_NETBIOS
                : k == 4 && strncmp(v, "mdns", 4) == 0    ? M_MDNS
                                                          : -1;
        if (m >= 0 && !seen[m]) {
            seen[m] = true;
            out[n++] = (method)m;
        }
        v = *e ? e + 1 : e;
    }
    if (n == 0) {
        out[0] = M_DNS;
        out[1] = M_NETBIOS;
        out[2] = M_MDNS;
        n = 3;
    }
    return n;
}

int stop_test(void *ctx) { return vd3c_wake_cancelled((vd3c_wake *)ctx); }

/* getaddrinfo with flags, IPv4 preferred: 0 with out set, -1. */
int lookup(const char *host, int port, int flags, sockaddr_storage *out, socklen_t *len)
{
    char portstr[16];
    snprintf(portstr, sizeof portstr, "%d", port);
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo *list = NULL;
    if (getaddrinfo(host, portstr, &hints, &list) != 0 || !list) {
        if (list)
            freeaddrinfo(list);
        return -1;
    }
    addrinfo *ai = list;
    for (addrinfo *a = list; a; a = a->ai_next)
        if (a->ai_family == AF_INET) {
            ai = a;
            break;
        }
    memcpy(out, ai->ai_addr, ai->ai_addrlen);
    *len = ai->ai_addrlen;
    freeaddrinfo(list);
    return 0;
}

} // namespace

extern "C" {

int vd3c_net_resolve(const char *host, int port, vd3c_wake *wk, long long deadline,
                     sockaddr_storage *out, socklen_t *len, const char **via)
{
    *via = "address";
    if (lookup(host, port, AI_NUMERICHOST, out, len) == 0)
        return 0;
    method order[3];
    int n = read_order(order);
    vd3c_disc_stop st = {vd3c_wake_fd(wk), stop_test, wk};
    char tried[40] = "";
    for (int i = 0; i < n; i++) {
        const char *name = order[i] == M_DNS ? "dns" : order[i] == M_NETBIOS ? "netbios" : "mdns";
        snprintf(tried + strlen(tried), sizeof tried - strlen(tried), "%s%s", i ? "," : "", name);
        if (order[i] == M_DNS) {
            if (lookup(host, port, 0, out, len) == 0) {
                *via = "dns";
                return 0;
            }
            continue;
        }
        vd3c_disc_addr a;
        int r = order[i] == M_NETBIOS ? vd3c_disc_resolve_netbios(host, deadline, &st, &a)
                                      : vd3c_disc_resolve_mdns(host, deadline, &st, &a);
        if (r == -3) {
            vd3c_set_error("cancelled");
            return -3;
        }
        if (r != 0)
            continue;
        memset(out, 0, sizeof *out);
        if (a.family == 4) {
            sockaddr_in *s4 = (sockaddr_in *)out;
            s4->sin_family = AF_INET;
            s4->sin_port = htons((uint16_t)port);
            memcpy(&s4->sin_addr, a.a, 4);
            *len = sizeof *s4;
        } else {
            sockaddr_in6 *s6 = (sockaddr_in6 *)out;
            s6->sin6_family = AF_INET6;
            s6->sin6_port = htons((uint16_t)port);
            memcpy(&s6->sin6_addr, a.a, 16);
            *len = sizeof *s6;
        }
        *via = name;
        return 0;
    }
    vd3c_set_error("cannot resolve %.200s (tried %s)", host, tried);
    return -1;
}

} /* extern "C" */
