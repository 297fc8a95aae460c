/*
 * GHASH (NIST SP 800-38D 6.4) in constant time with integer multiplications
 * (the technique of BearSSL's ghash_ctmul64, written from its description).
 *
 * Carry-less products. Splitting x and y into four interleaved parts
 * (x & 0x1111..., x & 0x2222..., ...) leaves three zero bits between the set
 * bits of each part, so an integer product of two parts gathers at any bit
 * at most 16 terms of the same residue modulo 4 and its carries never reach
 * the next bit of that residue: masking the XOR of the four matching
 * products yields the carry-less product, low 64 bits. The high 63 bits
 * come from the same operation on the bit-reversed operands.
 *
 * Field elements are kept as two big-endian 64-bit halves (the high half
 * holds x^0 .. x^63, each bit-reflected), so a 128 x 128 product by
 * Karatsuba (three 64 x 64 products) gives the 255-bit reflected product;
 * shifted left by one, its low 128 bits (x^128 .. x^255) are folded back
 * with x^128 = 1 + x + x^2 + x^7, which on reflected words is a shift right.
 */
#include "accel.h"

namespace {

inline uint64_t be64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int k = 0; k < 8; k++)
        v = (v << 8) | p[k];
    return v;
}

constexpr uint64_t kM0 = 0x1111111111111111ULL;
constexpr uint64_t kM1 = 0x2222222222222222ULL;
constexpr uint64_t kM2 = 0x4444444444444444ULL;
constexpr uint64_t kM3 = 0x8888888888888888ULL;

/* One operand split into its four interleaved parts. */
struct Split {
    uint64_t p0, p1, p2, p3;
};

inline Split split(uint64_t y)
{
    return Split{y & kM0, y & kM1, y & kM2, y & kM3};
}

/* Low 64 bits of the carry-less product of x and y. */
inline uint64_t bmul64(uint64_t x, const Split &y)
{
    const uint64_t x0 = x & kM0, x1 = x & kM1, x2 = x & kM2, x3 = x & kM3;
    uint64_t z0 = (x0 * y.p0) ^ (x1 * y.p3) ^ (x2 * y.p2) ^ (x3 * y.p1);
    uint64_t z1 = (x0 * y.p1) ^ (x1 * y.p0) ^ (x2 * y.p3) ^ (x3 * y.p2);
    uint64_t z2 = (x0 * y.p2) ^ (x1 * y.p1) ^ (x2 * y.p0) ^ (x3 * y.p3);
    uint64_t z3 = (x0 * y.p3) ^ (x1 * y.p2) ^ (x2 * y.p1) ^ (x3 * y.p0);
    return (z0 & kM0) | (z1 & kM1) | (z2 & kM2) | (z3 & kM3);
}

inline uint64_t rev64(uint64_t x)
{
    x = ((x >> 1) & 0x5555555555555555ULL) | ((x & 0x5555555555555555ULL) << 1);
    x = ((x >> 2) & 0x3333333333333333ULL) | ((x & 0x3333333333333333ULL) << 2);
    x = ((x >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((x & 0x0F0F0F0F0F0F0F0FULL) << 4);
    return __builtin_bswap64(x);
}

/* H in the six split forms the product needs: low half, high half, their
 * XOR, each plain and bit-reversed. */
struct Key {
    Split h0, h1, h2, r0, r1, r2;
};

inline Key make_key(uint64_t hh, uint64_t hl)
{
    return Key{split(hl),         split(hh),         split(hl ^ hh),
               split(rev64(hl)), split(rev64(hh)), split(rev64(hl) ^ rev64(hh))};
}

/* (y1, y0) = (y1, y0) H, y1 the high (first) half. */
inline void mul_h(uint64_t &y1, uint64_t &y0, const Key &k)
{
    const uint64_t y2 = y0 ^ y1;
    const uint64_t r0 = rev64(y0), r1 = rev64(y1), r2 = r0 ^ r1;
    uint64_t z0 = bmul64(y0, k.h0);
    uint64_t z1 = bmul64(y1, k.h1);
    uint64_t z2 = bmul64(y2, k.h2);
    uint64_t z0h = bmul64(r0, k.r0);
    uint64_t z1h = bmul64(r1, k.r1);
    uint64_t z2h = bmul64(r2, k.r2);
    z2 ^= z0 ^ z1;
    z2h ^= z0h ^ z1h;
    z0h = rev64(z0h) >> 1;
    z1h = rev64(z1h) >> 1;
    z2h = rev64(z2h) >> 1;

    /* The 255-bit product, w0 the least significant word. */
    uint64_t w0 = z0, w1 = z0h ^ z2, w2 = z1 ^ z2h, w3 = z1h;
    w3 = (w3 << 1) | (w2 >> 63);
    w2 = (w2 << 1) | (w1 >> 63);
    w1 = (w1 << 1) | (w0 >> 63);
    w0 <<= 1;

    w2 ^= w0 ^ (w0 >> 1) ^ (w0 >> 2) ^ (w0 >> 7);
    w1 ^= (w0 << 63) ^ (w0 << 62) ^ (w0 << 57);
    w3 ^= w1 ^ (w1 >> 1) ^ (w1 >> 2) ^ (w1 >> 7);
    w2 ^= (w1 << 63) ^ (w1 << 62) ^ (w1 << 57);
    y1 = w3;
    y0 = w2;
}

} // namespace

extern "C" {

void vd3ck_ghash_port(uint64_t y[2], uint64_t hh, uint64_t hl, const uint8_t *d, size_t n)
{
    Key k = make_key(hh, hl);
    uint64_t y1 = y[0], y0 = y[1];
    while (n >= 16) {
        y1 ^= be64(d);
        y0 ^= be64(d + 8);
        mul_h(y1, y0, k);
        d += 16;
        n -= 16;
    }
    if (n > 0) {
        uint8_t blk[16] = {0};
        for (size_t i = 0; i < n; i++)
            blk[i] = d[i];
        y1 ^= be64(blk);
        y0 ^= be64(blk + 8);
        mul_h(y1, y0, k);
        vd3c_wipe(blk, sizeof blk);
    }
    y[0] = y1;
    y[1] = y0;
    vd3c_wipe(&k, sizeof k);
}

} /* extern "C" */
