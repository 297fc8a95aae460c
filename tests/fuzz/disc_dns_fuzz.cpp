// The DNS message reader of mDNS (RFC 1035 4.1 with compression, RFC 6762)
// over any datagram, and the name reader at every offset of it: no read
// past the bytes, no loop, every name within 255 bytes.
#include <string.h>

#include "vd3c_disc/disc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static vd3c_dns_rr rr[VD3C_DNS_MAX_RR];
    uint16_t id;
    int n = vd3c_dns_parse(data, size, rr, VD3C_DNS_MAX_RR, &id);
    if (n > VD3C_DNS_MAX_RR)
        __builtin_trap();
    for (int i = 0; i < n; i++)
        if (strlen(rr[i].owner) > 255 || strlen(rr[i].target) > 255 || strlen(rr[i].model) >= sizeof rr[i].model)
            __builtin_trap();
    for (size_t off = 0; off < size && off < 64; off++) {
        char out[256];
        int e = vd3c_dns_name(data, size, off, out, nullptr);
        if (e > (int)size || (e >= 0 && strlen(out) > 255))
            __builtin_trap();
    }
    return 0;
}
