/*
 * UTF-16LE <-> UTF-8 conversion, ASCII case-insensitive comparison and
 * base64 (RFC 4648). The converters work in one pass into caller buffers
 * with an explicit capacity and fail instead of cutting a result short.
 */
#include <stdlib.h>
#include <string.h>

#include "vd3c_base.h"
#include "vd3c_util/alloc.h"

extern "C" {

// Returns the number of bytes written without the terminating NUL, or -1. After a -1, out may hold
// a partial, unterminated result, so callers must not read it. A cap of 0 fails even for empty
// input, because the NUL needs a byte.
int vd3c_utf16_to_utf8(const uint8_t *u16, size_t u16len, char *out, int cap)
{
    if ((u16len & 1) || cap < 0 || (!out && cap > 0) || (!u16 && u16len))
        return -1;
    size_t w = 0, ucap = (size_t)cap;
    size_t units = u16len / 2;
    for (size_t i = 0; i < units; i++) {
        uint32_t u = (uint32_t)u16[2 * i] | ((uint32_t)u16[2 * i + 1] << 8);
        uint32_t cp;
        // A zero unit would end the C string early and hide whatever follows it, so it fails the
        // whole conversion.
        if (u == 0)
            return -1;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units)
                return -1;
            uint32_t lo = (uint32_t)u16[2 * i + 2] | ((uint32_t)u16[2 * i + 3] << 8);
            if (lo < 0xDC00 || lo > 0xDFFF)
                return -1;
            // Each half carries 10 bits: D83D DE00 gives (0x3D << 10) + 0x200 + 0x10000 = U+1F600.
            // The extra i++ then steps over the low half.
            cp = ((u - 0xD800) << 10) + (lo - 0xDC00) + 0x10000;
            i++;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return -1;
        } else {
            cp = u;
        }
        size_t need = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        // Checked for the whole sequence before its first byte is stored, so a character is never
        // split at the end of out.
        if (w + need > ucap)
            return -1;
        if (need == 1) {
            out[w++] = (char)cp;
        } else if (need == 2) {
            out[w++] = (char)(0xC0 | (cp >> 6));
            out[w++] = (char)(0x80 | (cp & 0x3F));
        } else if (need == 3) {
            // U+20AC becomes E2 82 AC.
            out[w++] = (char)(0xE0 | (cp >> 12));
            out[w++] = (char)(0x80 | ((cp >> 6) & 0x3F));
            out[w++] = (char)(0x80 | (cp & 0x3F));
        } else {
            out[w++] = (char)(0xF0 | (cp >> 18));
            out[w++] = (char)(0x80 | ((cp >> 12) & 0x3F));
            out[w++] = (char)(0x80 | ((cp >> 6) & 0x3F));
            out[w++] = (char)(0x80 | (cp & 0x3F));
        }
    }
    // The loop may fill out completely; "abc" passes it with cap 3 but fails here, and needs cap
    // 4.
    if (w >= ucap)
        return -1;
    out[w] = 0;
    return (int)w;
}

// Unlike the opposite direction, this adds no terminator: the length goes to *u16len in bytes, not
// code units, and the return value is only 0 or -1. On failure *u16len keeps its old value.
int vd3c_utf8_to_utf16le(const char *s, uint8_t *out, int cap, int *u16len)
{
    if (!s || cap < 0 || (!out && cap > 0))
        return -1;
    const unsigned char *p = (const unsigned char *)s;
    size_t w = 0, ucap = (size_t)cap;
    while (*p) {
        uint32_t cp;
        int more;
        unsigned char c = *p;
        if (c < 0x80) {
            cp = c;
            more = 0;
        } else if (c >= 0xC0 && c <= 0xDF) {
            cp = c & 0x1F;
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            more = 2;
        } else if (c >= 0xF0 && c <= 0xF7) {
            cp = c & 0x07;
            more = 3;
        } else {
            // A continuation byte without a lead, or a byte from F8 up.
            return -1;
        }
        p++;
        for (int k = 0; k < more; k++) {
            unsigned char cc = *p;
            if (cc < 0x80 || cc > 0xBF) /* also catches the terminating NUL */
                return -1;
            cp = (cp << 6) | (cc & 0x3F);
            p++;
        }
        // Three-byte forms can spell surrogates (ED A0 80 is U+D800), and lead bytes F4 to F7 can
        // reach past U+10FFFF; neither has a valid UTF-16 form.
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return -1;
        if (cp < 0x10000) {
            if (w + 2 > ucap)
                return -1;
            out[w++] = (uint8_t)(cp & 0xFF);
            out[w++] = (uint8_t)(cp >> 8);
        } else {
            if (w + 4 > ucap)
                return -1;
            uint32_t v = cp - 0x10000;
            // U+1F600 gives v = 0xF600, hence D83D DE00, stored as 3D D8 00 DE.
            uint32_t hi = 0xD800 + (v >> 10), lo = 0xDC00 + (v & 0x3FF);
            out[w++] = (uint8_t)(hi & 0xFF);
            out[w++] = (uint8_t)(hi >> 8);
            out[w++] = (uint8_t)(lo & 0xFF);
            out[w++] = (uint8_t)(lo >> 8);
        }
    }
    if (u16len)
        *u16len = (int)w;
    return 0;
}

// NULL compares like an empty string. Only A to Z are folded, so names that differ in the case of
// a non-ASCII letter count as different. The sign orders by folded unsigned byte.
int vd3c_casecmp(const char *a, const char *b)
{
    const unsigned char *x = (const unsigned char *)(a ? a : "");
    const unsigned char *y = (const unsigned char *)(b ? b : "");
    for (;; x++, y++) {
        int fa = (*x >= 'A' && *x <= 'Z') ? *x + 32 : *x;
        int fb = (*y >= 'A' && *y <= 'Z') ? *y + 32 : *y;
        if (fa != fb)
            return fa - fb;
        if (!*x)
            return 0;
    }
}

static const char b64tab[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The caller owns the result and releases it with free(); NULL means out of memory or an n too
// large to encode.
char *vd3c_b64enc(const void *d, size_t n)
{
    // Keeps the size computation below, including its extra byte for the NUL, from wrapping.
    if (n > ((size_t)-1 / 4) - 3)
        return NULL;
    // Rounds up to whole groups: n = 4 gives 8 characters, n = 0 an empty string.
    size_t olen = 4 * ((n + 2) / 3);
    char *o = (char *)vd3c_malloc(olen + 1);
    if (!o)
        return NULL;
    const unsigned char *s = (const unsigned char *)d;
    size_t w = 0, i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = ((uint32_t)s[i] << 16) | ((uint32_t)s[i + 1] << 8) | s[i + 2];
        o[w++] = b64tab[(v >> 18) & 63];
        o[w++] = b64tab[(v >> 12) & 63];
        o[w++] = b64tab[(v >> 6) & 63];
        o[w++] = b64tab[v & 63];
    }
    if (n - i == 1) {
        // The missing low bits are zero: "M" becomes "TQ==", and in the branch below "Ma" becomes
        // "TWE=".
        uint32_t v = (uint32_t)s[i] << 16;
        o[w++] = b64tab[(v >> 18) & 63];
        o[w++] = b64tab[(v >> 12) & 63];
        o[w++] = '=';
        o[w++] = '=';
    } else if (n - i == 2) {
        uint32_t v = ((uint32_t)s[i] << 16) | ((uint32_t)s[i + 1] << 8);
        o[w++] = b64tab[(v >> 18) & 63];
        o[w++] = b64tab[(v >> 12) & 63];
        o[w++] = b64tab[(v >> 6) & 63];
        o[w++] = '=';
    }
    o[w] = 0;
    return o;
}

// Takes the standard and the URL-safe alphabet alike, even mixed in one input.
static int b64val(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+' || c == '-')
        return 62;
    if (c == '/' || c == '_')
        return 63;
    return -1;
}

// Appends to out, which keeps the bytes decoded so far when a later character fails. Padding is
// skipped rather than required, and leftover bits short of a byte are dropped, so "TQ" and "TQ=="
// both give "M".
int vd3c_b64dec(const char *s, vd3c_buf *out)
{
    if (!s || !out)
        return -1;
    uint32_t acc = 0;
    int bits = 0;
    for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
        unsigned char c = *p;
        if (c == '\n' || c == '\r' || c == ' ' || c == '=')
            continue;
        int v = b64val(c);
        if (v < 0)
            return -1;
        // Old bits may shift out of the top, since at most 12 are still pending. For "TQ", 19 * 64
        // + 16 = 1232 with 12 bits; shifted right by 4 that is 77, "M".
        acc = (acc << 6) | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            vd3c_buf_byte(out, (int)((acc >> bits) & 0xFF));
            if (out->oom)
                return -1;
        }
    }
    // Catches a buffer that arrived with oom already set when no byte was decoded.
    if (out->oom)
        return -1;
    /* Keep the data readable as a string even when nothing was appended. */
    if (!out->p) {
        // A zero-length put still allocates and writes the terminator.
        vd3c_buf_put(out, "", 0);
        if (out->oom)
            return -1;
    }
    return 0;
}

} /* extern "C" */
