/*
 * MD5 (RFC 1321).
 */
#include <string.h>

#include "vd3c_crypto/crypto.h"

namespace {

// r must stay within 1 to 31: r = 0 would shift right by 32, which is undefined for a 32-bit
// value. The amounts in S run from 4 to 23.
inline uint32_t rol(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// Builds the word byte by byte, so neither the host's byte order nor the alignment of p matters.
// Bytes 01 02 03 04 give 0x04030201.
inline uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

/* T[i] = floor(2^32 * |sin(i + 1)|), RFC 1321 section 3.4. */
constexpr uint32_t T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

constexpr int S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                       5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                       4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                       6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Mixes one 64-byte block into the chaining state; blk may point into the caller's input or at
// c->buf.
void compress(vd3c_md5_ctx *c, const uint8_t *blk)
{
    uint32_t x[16];
    for (int i = 0; i < 16; i++)
        x[i] = le32(blk + 4 * i);
    uint32_t a = c->a, b = c->b, cc = c->c, d = c->d;
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & cc) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (cc & ~d);
            // Each round visits all 16 words in its own order: i = 16, 17 give g = 1, 6 here,
            // while i = 32 gives 5 and i = 49 gives 7 in the later rounds.
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ cc ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = cc ^ (b | ~d);
            g = (7 * i) & 15;
        }
        uint32_t t = d;
        d = cc;
        cc = b;
        b = b + rol(a + f + T[i] + x[g], S[i]);
        a = t;
    }
    // The old state is added to the result, so c must stay unchanged until the 64 steps are done.
    c->a += a;
    c->b += b;
    c->c += cc;
    c->d += d;
    vd3c_wipe(x, sizeof x);
}

} // namespace

extern "C" {

void vd3c_md5_init(vd3c_md5_ctx *c)
{
    c->a = 0x67452301;
    c->b = 0xefcdab89;
    c->c = 0x98badcfe;
    c->d = 0x10325476;
    c->len = 0;
    memset(c->buf, 0, sizeof c->buf);
    c->n = 0;
}

void vd3c_md5_update(vd3c_md5_ctx *c, const void *d, size_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(d);
    c->len += n;
    while (n > 0) {
        // Whole blocks skip the buffer only while it is empty; otherwise they would overtake bytes
        // already waiting there.
        if (c->n == 0 && n >= 64) {
            compress(c, p);
            p += 64;
            n -= 64;
            continue;
        }
        // With 10 bytes held and 100 arriving, 54 complete the block and the other 46 are buffered
        // on the next pass.
        size_t take = 64 - c->n;
        if (take > n)
            take = n;
        memcpy(c->buf + c->n, p, take);
        c->n += take;
        p += take;
        n -= take;
        // A full buffer is flushed at once, so c->n is 0 to 63 between calls and final has room
        // for its 0x80.
        if (c->n == 64) {
            compress(c, c->buf);
            c->n = 0;
        }
    }
}

void vd3c_md5_final(vd3c_md5_ctx *c, uint8_t out[16])
{
    uint64_t bits = c->len * 8;
    c->buf[c->n++] = 0x80;
    // The length needs the last 8 bytes. A 55-byte tail reaches 56 with its marker and fits; a
    // 56-byte tail reaches 57 and takes an extra block.
    if (c->n > 56) {
        memset(c->buf + c->n, 0, 64 - c->n);
        compress(c, c->buf);
        c->n = 0;
    }
    memset(c->buf + c->n, 0, 56 - c->n);
    for (int k = 0; k < 8; k++)
        c->buf[56 + k] = static_cast<uint8_t>(bits >> (8 * k));
    compress(c, c->buf);
    const uint32_t st[4] = {c->a, c->b, c->c, c->d};
    for (int k = 0; k < 4; k++)
        for (int b = 0; b < 4; b++)
            out[4 * k + b] = static_cast<uint8_t>(st[k] >> (8 * b));
    // The wipe clears the chaining state too, so the context needs a new init before reuse.
    vd3c_wipe(c, sizeof *c);
}

void vd3c_md5(const void *d, size_t n, uint8_t out[16])
{
    vd3c_md5_ctx c;
    vd3c_md5_init(&c);
    vd3c_md5_update(&c, d, n);
    vd3c_md5_final(&c, out);
}

} /* extern "C" */
