/*
 * The NetBIOS name service (RFC 1002 4.2): a broadcast name query
 * (4.2.12) and a node status request (4.2.17), and their positive
 * responses (4.2.13, 4.2.18). Names are first-level encoded: 16 bytes
 * (15 padded with spaces and a suffix byte) as 32 letters 'A'..'P'.
 */
#include <string.h>

#include "vd3c_disc/disc.h"

namespace {

unsigned be16(const uint8_t *p) { return (unsigned)p[0] << 8 | p[1]; }

void put16(uint8_t *p, unsigned v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

/* Header and question of a request, the encoded name given as 16 bytes. */
size_t request(uint8_t *out, uint16_t id, unsigned flags, const uint8_t raw[16], unsigned type)
{
    memset(out, 0, 12);
    put16(out, id);
    put16(out + 2, flags);
    put16(out + 4, 1);
    out[12] = 32;
    for (int i = 0; i < 16; i++) {
        out[13 + 2 * i] = (uint8_t)('A' + (raw[i] >> 4));
        out[14 + 2 * i] = (uint8_t)('A' + (raw[i] & 15));
    }
    out[45] = 0;
    put16(out + 46, type);
    put16(out + 48, 1);
    return 50;
}

/* Skips a name (a label sequence or a pointer): the offset after it. */
long long skip_name(const uint8_t *p, size_t n, size_t off)
{
    char tmp[256];
    return vd3c_dns_name(p, n, off, tmp, NULL);
}

} // namespace

extern "C" {

size_t vd3c_nbns_query(uint8_t *out, uint16_t id, const char *name, int sfx, int broadcast)
{
    uint8_t raw[16];
    memset(raw, ' ', 15);
    for (size_t i = 0; i < 15 && name[i]; i++) {
        char c = name[i];
        raw[i] = (uint8_t)(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    raw[15] = (uint8_t)sfx;
    /* Opcode 0 (query), RD set, B set for a broadcast. */
    return request(out, id, broadcast ? 0x0110 : 0x0100, raw, 0x20);
}

size_t vd3c_nbns_status(uint8_t *out, uint16_t id)
{
    uint8_t raw[16] = {'*'};
    return request(out, id, 0x0000, raw, 0x21);
}

int vd3c_nbns_parse(const uint8_t *p, size_t n, vd3c_nbns_reply *r)
{
    memset(r, 0, sizeof *r);
    if (n < 12)
        return -1;
    unsigned flags = be16(p + 2);
    /* A response (R), opcode query, rcode 0, one answer. */
    if (!(flags & 0x8000) || ((flags >> 11) & 15) != 0 || (flags & 15) != 0 || be16(p + 6) < 1)
        return -1;
    r->id = (uint16_t)be16(p);
    size_t off = 12;
    for (unsigned q = be16(p + 4); q > 0; q--) {
        long long e = skip_name(p, n, off);
        if (e < 0 || (size_t)e + 4 > n)
            return -1;
        off = (size_t)e + 4;
    }
    long long e = skip_name(p, n, off);
    if (e < 0 || (size_t)e + 10 > n)
        return -1;
    off = (size_t)e;
    unsigned type = be16(p + off);
    size_t rdlen = be16(p + off + 8);
    off += 10;
    if (rdlen > n - off)
        return -1;
    const uint8_t *rd = p + off;
    if (type == 0x20) {
        /* NB: entries of NB_FLAGS and an IPv4 address. */
        for (size_t i = 0; i + 6 <= rdlen && r->n_addr < VD3C_DISC_MAX_ADDRS; i += 6)
            memcpy(r->addr[r->n_addr++], rd + i + 2, 4);
        return r->n_addr > 0 ? 0 : -1;
    }
    if (type != 0x21 || rdlen < 1)
        return -1;
    r->status = 1;
    size_t names = rd[0];
    if (names * 18 > rdlen - 1)
        names = (rdlen - 1) / 18;
    char fallback[VD3C_DISC_NAME] = "";
    for (size_t i = 0; i < names; i++) {
        const uint8_t *e18 = rd + 1 + i * 18;
        unsigned sfx = e18[15];
        bool group = (e18[16] & 0x80) != 0;
        char text[VD3C_DISC_NAME];
        vd3c_disc_clean(text, sizeof text, (const char *)e18, 15);
        if (!text[0] || text[0] == '?')
            continue; /* "\x01\x02__MSBROWSE__\x02" and the like */
        if (!group && sfx == 0x20 && !r->name[0])
            memcpy(r->name, text, sizeof r->name);
        else if (!group && sfx == 0x00 && !fallback[0])
            memcpy(fallback, text, sizeof fallback);
        else if (group && sfx == 0x00 && !r->workgroup[0])
            memcpy(r->workgroup, text, sizeof r->workgroup);
    }
    if (!r->name[0])
        memcpy(r->name, fallback, sizeof r->name);
    return r->name[0] ? 0 : -1;
}

} /* extern "C" */
