/*
 * The srvsvc NetrShareEnumAll answer at information level 1 (MS-SRVS
 * 2.2.4.33 SHARE_ENUM_STRUCT, 2.2.4.38 SHARE_INFO_1_CONTAINER, 2.2.4.23
 * SHARE_INFO_1), NDR-encoded (C706 chapter 14) behind the 24-byte DCE/RPC
 * response header, its fragments already joined (vdsmb3c/shares.cpp).
 *
 * Bounds first: the entry count must fit the data (12 bytes of fixed part
 * each) before anything is walked, every string's actual_count must fit what
 * is left, and nothing is sized from a count: names are converted into a
 * fixed buffer and handed to the caller one at a time. Reads only d[0..n).
 */
#include <string.h>

#include "vd3c_wire/wire.h"

namespace {

int parse_fail(void)
{
    return vd3c_fail(VD3C_EPROTO, "srvsvc reply is not a level-1 NetShareEnumAll");
}

/* A NetrShareEnumAll answered with an error: its WERROR (MS-ERREF 2.2),
 * the last 4 bytes of the stub, named. Samba under "restrict anonymous = 1"
 * answers a guest's enumeration so, with WERR_ACCESS_DENIED. */
int werr_fail(unsigned werr)
{
    const char *name = werr == 5      ? "WERR_ACCESS_DENIED"
                       : werr == 8    ? "WERR_NOT_ENOUGH_MEMORY"
                       : werr == 0x57 ? "WERR_INVALID_PARAMETER"
                       : werr == 0x7C ? "WERR_INVALID_LEVEL"
                       : werr == 0xEA ? "WERR_MORE_DATA"
                                      : "an error";
    int code = werr == 5 ? VD3C_EAUTH : VD3C_EPROTO;
    return vd3c_fail(code, "srvsvc NetrShareEnumAll: the server refused the share list: %s (0x%08x)",
                     name, werr);
}

/* One NDR conformant varying string at *pos. With out, its text (without
 * the terminator) is converted into out; *ok tells whether that worked.
 * Returns 0, or -1 when the string does not fit the data. */
int ndr_str(const unsigned char *d, size_t n, size_t *pos, char *out, int cap, bool *ok)
{
    size_t p = *pos;
    if (p > n || 12 > n - p)
        return -1;
    unsigned k = vd3c_r32(d + p + 8);
    p += 12;
    if (k > 65535 || (size_t)k * 2 > n - p)
        return -1;
    if (out) {
        out[0] = 0;
        *ok = true;
        if (k > 0) {
            /* The last unit is the terminator; a string without one is
             * taken whole. */
            size_t units = vd3c_r16(d + p + 2 * (k - 1)) == 0 ? k - 1 : k;
            if (units > 0 && vd3c_utf16_to_utf8(d + p, units * 2, out, cap) < 0) {
                out[0] = 0;
                *ok = false;
            }
        }
    }
    p += (size_t)k * 2;
    if (k & 1)
        p += 2;
    if (p > n)
        return -1;
    *pos = p;
    return 0;
}

int parse_level1(const unsigned char *d, size_t n,
                 void (*keep)(void *ctx, const char *name, unsigned type, const char *comment),
                 void *ctx);

} /* namespace */

/* An answer that is no share list but ends in a WERROR (the last 4 bytes of
 * the stub: an error answer carries no container, e.g. Samba's refusal under
 * "restrict anonymous = 1") is named by that WERROR. */
extern "C" int vd3c_srvsvc_parse_level1(const unsigned char *d, size_t n,
                                        void (*keep)(void *ctx, const char *name, unsigned type,
                                                     const char *comment),
                                        void *ctx)
{
    int rc = parse_level1(d, n, keep, ctx);
    /* The shape of an error answer: Level, the union's switch, a NULL
     * container, TotalEntries, the resume handle (NULL or not), WERROR. */
    bool error_shape = (n == 48 || n == 52) && vd3c_r32(d + 32) == 0;
    if (rc == VD3C_EPROTO && error_shape && vd3c_r32(d + n - 4) != 0)
        return werr_fail(vd3c_r32(d + n - 4));
    return rc;
}

namespace {

int parse_level1(const unsigned char *d, size_t n,
                 void (*keep)(void *ctx, const char *name, unsigned type, const char *comment),
                 void *ctx)
{
    if (vd3c_trace_on()) {
        vd3c_buf t = {};
        vd3c_buf_printf(&t, "[parse-enum] n=%zu:", n);
        for (size_t i = 0; i < n && i < 64; i++)
            vd3c_buf_printf(&t, " %02x", d[i]);
        vd3c_buf_byte(&t, '\n');
        if (!t.oom)
            vd3c_trace("%s", t.p);
        vd3c_buf_free(&t);
    }
    /* The fixed part runs through the array referent at offset 40. */
    if (n < 44) {
        vd3c_trace("[parse-enum] short\n");
        return parse_fail();
    }
    unsigned level = vd3c_r32(d + 24), sw = vd3c_r32(d + 28);
    if (level != 1 || sw != 1) {
        vd3c_trace("[parse-enum] level=%u switch=%u\n", level, sw);
        return parse_fail();
    }
    unsigned count = vd3c_r32(d + 36);
    unsigned kept = 0;
    unsigned array_ref = vd3c_r32(d + 40);
    size_t pos = 44;
    if (array_ref != 0) {
        /* Each entry needs its 12-byte fixed part: a count the data cannot
         * hold is refused before anything is walked. */
        if (n < 48 || count > (n - 48) / 12) {
            vd3c_trace("[parse-enum] fixed parts past end pos=%zu count=%u n=%zu\n", (size_t)48,
                       count, n);
            return parse_fail();
        }
        vd3c_trace("[parse-enum] count=%u\n", count);
        const size_t fixed = 48;
        pos = fixed + 12 * (size_t)count;
        for (unsigned i = 0; i < count; i++) {
            unsigned name_ref = vd3c_r32(d + fixed + 12 * (size_t)i);
            unsigned type = vd3c_r32(d + fixed + 12 * (size_t)i + 4);
            unsigned remark_ref = vd3c_r32(d + fixed + 12 * (size_t)i + 8);
            /* Room for any name the wire can carry that is still short
             * enough to be worth converting; only names of at most 80 bytes
             * can be stored and connected later. */
            char name[256];
            bool ok = false;
            if (name_ref != 0 && ndr_str(d, n, &pos, name, (int)sizeof name, &ok) != 0) {
                vd3c_trace("[parse-enum] name %u failed at pos=%zu\n", i, pos);
                return parse_fail();
            }
            /* The remark is kept when it converts into the room it has
             * (else it is ""): a long or odd remark never costs the
             * enumeration. */
            char remark[VD3C_SHARE_COMMENT_MAX + 1];
            bool rok = false;
            remark[0] = 0;
            if (remark_ref != 0 &&
                ndr_str(d, n, &pos, remark, (int)sizeof remark, &rok) != 0) {
                vd3c_trace("[parse-enum] comment %u failed at pos=%zu\n", i, pos);
                return parse_fail();
            }
            if (name_ref == 0 || !ok || !name[0] || strlen(name) > 80) {
                vd3c_trace("[parse-enum] name %u skipped\n", i);
                continue;
            }
            kept++;
            keep(ctx, name, type, rok ? remark : "");
        }
    } else if (count != 0) {
        vd3c_trace("[parse-enum] count=%u\n", count);
    }
    if (pos > n || 12 > n - pos)
        return parse_fail();
    unsigned total = vd3c_r32(d + pos);
    unsigned werr = vd3c_r32(d + pos + 8);
    vd3c_trace("[parse-enum] total=%u werr=%08x kept=%u\n", total, werr, kept);
    if (werr != 0)
        return werr_fail(werr);
    return 0;
}

} /* namespace */
