/*
 * DNS messages as multicast DNS uses them (RFC 1035 4.1, RFC 6762): a query
 * of one question, and the records of a response. Every count is bounded
 * by the bytes there are; a name is at most 255 bytes of text, and its
 * compression pointers may only point back before the place they are read
 * from, so no name can loop.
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

/* The value of "model=" among the TXT strings of rd (len bytes). */
void txt_model(const uint8_t *rd, size_t len, vd3c_dns_rr *r)
{
    size_t i = 0;
    while (i < len) {
        size_t k = rd[i++];
        if (k > len - i)
            return;
        if (k >= 6 && (memcmp(rd + i, "model=", 6) == 0 || memcmp(rd + i, "MODEL=", 6) == 0)) {
            vd3c_disc_clean(r->model, sizeof r->model, (const char *)rd + i + 6, k - 6);
            r->has_model = 1;
            return;
        }
        i += k;
    }
}

} // namespace

extern "C" {

int vd3c_dns_name(const uint8_t *p, size_t n, size_t off, char *out, int *raw_case_kept)
{
    size_t o = 0;
    long long after = -1;
    size_t limit = off; /* a pointer must go before this */
    int jumps = 0;
    for (;;) {
        if (off >= n)
            return -1;
        unsigned c = p[off];
        if ((c & 0xC0) == 0xC0) {
            if (off + 1 >= n)
                return -1;
            size_t to = ((c & 0x3Fu) << 8) | p[off + 1];
            if (after < 0)
                after = (long long)off + 2;
            if (to >= limit || ++jumps > 32)
                return -1;
            limit = to;
            off = to;
            continue;
        }
        if (c & 0xC0)
            return -1; /* the extended label types are not used */
        off++;
        if (c == 0)
            break;
        if (c > n - off)
            return -1;
        if (o + c + 1 > 255)
            return -1;
        if (o)
            out[o++] = '.';
        for (unsigned i = 0; i < c; i++) {
            uint8_t ch = p[off + i];
            if (!raw_case_kept && ch >= 'A' && ch <= 'Z')
                ch = (uint8_t)(ch + 32);
            /* A dot or NUL inside a label would change the name's meaning
             * as text. */
            out[o++] = (ch == '.' || ch == 0) ? '?' : (char)ch;
        }
        off += c;
    }
    out[o] = 0;
    return (int)(after >= 0 ? after : (long long)off);
}

size_t vd3c_dns_query(uint8_t *out, size_t cap, uint16_t id, const char *name, int type)
{
    size_t len = strlen(name);
    if (len == 0 || len > 253 || cap < 12 + len + 2 + 4)
        return 0;
    memset(out, 0, 12);
    put16(out, id);
    put16(out + 4, 1);
    size_t o = 12;
    const char *s = name;
    while (*s) {
        const char *dot = strchr(s, '.');
        size_t k = dot ? (size_t)(dot - s) : strlen(s);
        if (k == 0 || k > 63)
            return 0;
        out[o++] = (uint8_t)k;
        memcpy(out + o, s, k);
        o += k;
        s += k;
        if (*s == '.')
            s++;
    }
    out[o++] = 0;
    put16(out + o, (unsigned)type);
    put16(out + o + 2, 1); /* class IN, unicast-response bit clear */
    return o + 4;
}

int vd3c_dns_parse(const uint8_t *p, size_t n, vd3c_dns_rr *rr, int max, uint16_t *id)
{
    if (n < 12 || !(p[2] & 0x80))
        return -1; /* not a response */
    if (id)
        *id = (uint16_t)be16(p);
    if ((p[3] & 0x0F) != 0)
        return -1; /* an error response carries nothing to use */
    unsigned qd = be16(p + 4);
    unsigned total = be16(p + 6) + be16(p + 8) + be16(p + 10);
    size_t off = 12;
    char tmp[256];
    for (unsigned i = 0; i < qd; i++) {
        int e = vd3c_dns_name(p, n, off, tmp, NULL);
        if (e < 0 || (size_t)e + 4 > n)
            return -1;
        off = (size_t)e + 4;
    }
    if (max > VD3C_DNS_MAX_RR)
        max = VD3C_DNS_MAX_RR;
    int got = 0;
    for (unsigned i = 0; i < total && got < max; i++) {
        vd3c_dns_rr *r = &rr[got];
        memset(r, 0, sizeof *r);
        int e = vd3c_dns_name(p, n, off, r->owner, NULL);
        if (e < 0 || (size_t)e + 10 > n)
            return -1;
        off = (size_t)e;
        unsigned type = be16(p + off), cls = be16(p + off + 2) & 0x7FFF;
        size_t rdlen = be16(p + off + 8);
        off += 10;
        if (rdlen > n - off)
            return -1;
        const uint8_t *rd = p + off;
        size_t rd_end = off + rdlen;
        bool keep = false;
        if (cls == 1) {
            switch (type) {
            case VD3C_DNS_A:
                if (rdlen == 4) {
                    memcpy(r->addr, rd, 4);
                    keep = true;
                }
                break;
            case VD3C_DNS_AAAA:
                if (rdlen == 16) {
                    memcpy(r->addr, rd, 16);
                    keep = true;
                }
                break;
            case VD3C_DNS_PTR: {
                /* The instance name keeps its case: it is shown. */
                int keep_case = 1;
                keep = vd3c_dns_name(p, rd_end, off, r->target, &keep_case) >= 0;
                break;
            }
            case VD3C_DNS_SRV:
                if (rdlen >= 7) {
                    r->port = (int)be16(rd + 4);
                    keep = vd3c_dns_name(p, rd_end, off + 6, r->target, NULL) >= 0;
                }
                break;
            case VD3C_DNS_TXT:
                txt_model(rd, rdlen, r);
                keep = true;
                break;
            default:
                break;
            }
        }
        if (keep) {
            r->type = (int)type;
            got++;
        }
        off = rd_end;
    }
    return got;
}

} /* extern "C" */
