/*
 * MD4 (RFC 1320), one-shot only: the NT password hash.
 */
#include <string.h>

#include "vd3c_crypto/crypto.h"

namespace {

// Chaining words and the padded tail; full blocks are compressed directly from the input and never
// pass through buf.
struct md4_state {
    uint32_t h[4];
    uint8_t buf[64];
};

// r must lie in 1..31, since a shift by 32 is undefined; the tables below use 3 to 19.
inline uint32_t rol(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Mixes one 64-byte block into h in place, in three rounds of 16 steps.
void compress(uint32_t h[4], const uint8_t *blk)
{
    uint32_t x[16];
    for (int i = 0; i < 16; i++)
        x[i] = le32(blk + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];

    static constexpr int s1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; i++) {
        // Selects the bit of c where b is set and of d where it is clear.
        uint32_t f = (b & c) | (~b & d);
        uint32_t t = rol(a + f + x[i], s1[i & 3]);
        // The variables rotate instead of the step formula; after every four steps each is back in
        // its own role, so the final additions to h match up.
        a = d;
        d = c;
        c = b;
        b = t;
    }
    static constexpr int s2[4] = {3, 5, 9, 13};
    static constexpr int o2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    for (int i = 0; i < 16; i++) {
        // Bitwise majority of b, c and d.
        uint32_t g = (b & c) | (b & d) | (c & d);
        uint32_t t = rol(a + g + x[o2[i]] + 0x5a827999u, s2[i & 3]);
        a = d;
        d = c;
        c = b;
        b = t;
    }
    static constexpr int s3[4] = {3, 9, 11, 15};
    // Word order is the 4-bit index reversed: step 1 reads x[8], step 3 reads x[12].
    static constexpr int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; i++) {
        uint32_t hh = b ^ c ^ d;
        uint32_t t = rol(a + hh + x[o3[i]] + 0x6ed9eba1u, s3[i & 3]);
        a = d;
        d = c;
        c = b;
        b = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    vd3c_wipe(x, sizeof x);
}

} // namespace

extern "C" {

void vd3c_md4(const void *d, size_t n, uint8_t out[16])
{
    md4_state st = {{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, {}};
    const uint8_t *p = static_cast<const uint8_t *>(d);
    // Taken before the loop below consumes n.
    uint64_t bits = static_cast<uint64_t>(n) * 8;
    while (n >= 64) {
        compress(st.h, p);
        p += 64;
        n -= 64;
    }
    if (n > 0)
        memcpy(st.buf, p, n);
    st.buf[n++] = 0x80;
    // The length needs the last 8 bytes. A 55-byte tail plus the marker fills exactly 56 and fits;
    // a 56-byte tail reaches 57 and spills into a second block.
    if (n > 56) {
        memset(st.buf + n, 0, 64 - n);
        compress(st.h, st.buf);
        n = 0;
    }
    memset(st.buf + n, 0, 56 - n);
    // The bit count is stored least significant byte first, like the digest words.
    for (int k = 0; k < 8; k++)
        st.buf[56 + k] = static_cast<uint8_t>(bits >> (8 * k));
    compress(st.h, st.buf);
    for (int k = 0; k < 4; k++)
        for (int b = 0; b < 4; b++)
            out[4 * k + b] = static_cast<uint8_t>(st.h[k] >> (8 * b));
    vd3c_wipe(&st, sizeof st);
}

} /* extern "C" */
