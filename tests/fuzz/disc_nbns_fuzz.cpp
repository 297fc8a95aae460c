// The NetBIOS name service reader (a node status or name query response,
// RFC 1002 4.2.13/4.2.18) over any datagram, and its result merged into a
// server list: every name kept is cleaned, every count within its bound.
#include <string.h>

#include "vd3c_disc/disc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vd3c_nbns_reply r;
    if (vd3c_nbns_parse(data, size, &r) != 0)
        return 0;
    if (r.n_addr < 0 || r.n_addr > VD3C_DISC_MAX_ADDRS || strlen(r.name) >= sizeof r.name)
        __builtin_trap();
    for (const char *c = r.name; *c; c++)
        if ((unsigned char)*c < 0x20)
            __builtin_trap();
    static vd3c_disc_list l;
    if (l.n == VD3C_DISC_MAX_SERVERS)
        l.n = 0;
    vd3c_disc_addr a = {4, {}, 0};
    if (r.n_addr)
        memcpy(a.a, r.addr[0], 4);
    vd3c_disc_answer ans = {VD3C_DISC_NETBIOS, r.name, nullptr, r.workgroup, nullptr, nullptr, 0, 1, &a};
    vd3c_disc_merge(&l, &ans, 0);
    if (l.n > VD3C_DISC_MAX_SERVERS)
        __builtin_trap();
    return 0;
}
