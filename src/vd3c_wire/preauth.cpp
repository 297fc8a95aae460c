/*
 * SMB 3.1.1 preauthentication integrity (MS-SMB2 3.2.5.2, 3.3.5.4): the
 * running SHA-512 hash over the negotiate and session-setup messages.
 *
 *   H(0) = 64 zero bytes, H(i) = SHA-512(H(i-1) || message i)
 *
 * The callers decide which messages are hashed. The traces show only the
 * public message bytes and the first eight hash bytes.
 */
#include <stdio.h>
#include <string.h>

#include "vd3c_wire/wire.h"

namespace {

/* Writes up to n bytes as lower-case hex into out (room for 2 * n + 1). */
void hex_into(char *out, const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    out[2 * n] = 0;
}

} // namespace

extern "C" {

void vd3c_preauth_update(vd3c_preauth *pa, const unsigned char *p, size_t n)
{
    if (!pa || !p || n == 0)
        return;
    if (vd3c_trace_on()) {
        size_t show = n < 24 ? n : 24;
        char hex[2 * 24 + 1];
        hex_into(hex, p, show);
        unsigned cmd = n >= 14 ? vd3c_r16(p + 12) : 0;
        vd3c_trace("[preauth] += %zu bytes (cmd=%u) head=%s\n", n, cmd, hex);
    }
    uint8_t prev[64];
    if (pa->known)
        memcpy(prev, pa->hash, sizeof prev);
    else
        memset(prev, 0, sizeof prev);
    vd3c_sha512_ctx c;
    vd3c_sha512_init(&c);
    vd3c_sha512_update(&c, prev, sizeof prev);
    vd3c_sha512_update(&c, p, n);
    vd3c_sha512_final(&c, pa->hash);
    vd3c_wipe(&c, sizeof c);
    pa->known = 1;
    pa->active = 1;
    if (vd3c_trace_on()) {
        char hex[2 * 8 + 1];
        hex_into(hex, pa->hash, 8);
        vd3c_trace("[preauth-hash] %s\n", hex);
    }
}

} /* extern "C" */
