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

/* Low 64 bits of the carry-less product of x and y, y given as its four
 * interleaved parts. */
inline uint64_t bmul64(uint64_t x, const uint64_t y[4])
{
    const uint64_t x0 = x & kM0, x1 = x & kM1, x2 = x & kM2, x3 = x & kM3;
    uint64_t z0 = (x0 * y[0]) ^ (x1 * y[3]) ^ (x2 * y[2]) ^ (x3 * y[1]);
    uint64_t z1 = (x0 * y[1]) ^ (x1 * y[0]) ^ (x2 * y[3]) ^ (x3 * y[2]);
    uint64_t z2 = (x0 * y[2]) ^ (x1 * y[1]) ^ (x2 * y[0]) ^ (x3 * y[3]);
    uint64_t z3 = (x0 * y[3]) ^ (x1 * y[2]) ^ (x2 * y[1]) ^ (x3 * y[0]);
    return (z0 & kM0) | (z1 & kM1) | (z2 & kM2) | (z3 & kM3);
}

inline uint64_t rev64(uint64_t x)
{
    x = ((x >> 1) & 0x5555555555555555ULL) | ((x & 0x5555555555555555ULL) << 1);
    x = ((x >> 2) & 0x3333333333333333ULL) | ((x & 0x3333333333333333ULL) << 2);
    x = ((x >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((x & 0x0F0F0F0F0F0F0F0FULL) << 4);
    return __builtin_bswap64(x);
}

inline void split(uint64_t y, uint64_t out[4])
{
    out[0] = y & kM0;
    out[1] = y & kM1;
    out[2] = y & kM2;
    out[3] = y & kM3;
}

/* The six forms of one power: low, high, XOR; then the same reversed. */
void make_power(uint64_t hh, uint64_t hl, uint64_t f[6][4])
{
    split(hl, f[0]);
    split(hh, f[1]);
    split(hl ^ hh, f[2]);
    split(rev64(hl), f[3]);
    split(rev64(hh), f[4]);
    split(rev64(hl) ^ rev64(hh), f[5]);
}

/* Unreduced sum of 128 x 128 products: the three Karatsuba products, low
 * halves and (reversed) high halves. Sums of products are linear in each
 * part, so several products share one Karatsuba fix-up, one reversal and
 * one reduction. */
struct Acc {
    uint64_t z0 = 0, z1 = 0, z2 = 0, r0 = 0, r1 = 0, r2 = 0;
};

/* acc += (y1, y0) times the power f. */
inline void mul_add(Acc &a, uint64_t y1, uint64_t y0, const uint64_t f[6][4])
{
    const uint64_t v0 = rev64(y0), v1 = rev64(y1);
    a.z0 ^= bmul64(y0, f[0]);
    a.z1 ^= bmul64(y1, f[1]);
    a.z2 ^= bmul64(y0 ^ y1, f[2]);
    a.r0 ^= bmul64(v0, f[3]);
    a.r1 ^= bmul64(v1, f[4]);
    a.r2 ^= bmul64(v0 ^ v1, f[5]);
}

/* (y1, y0) = the accumulated product modulo the field polynomial. */
inline void reduce(const Acc &a, uint64_t &y1, uint64_t &y0)
{
    const uint64_t z2 = a.z2 ^ a.z0 ^ a.z1;
    const uint64_t h0 = rev64(a.r0) >> 1, h1 = rev64(a.r1) >> 1;
    const uint64_t h2 = rev64(a.r2 ^ a.r0 ^ a.r1) >> 1;

    /* The 255-bit product, w0 the least significant word. */
    uint64_t w0 = a.z0, w1 = h0 ^ z2, w2 = a.z1 ^ h2, w3 = h1;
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

void vd3ck_ghash_port_key(vd3ck_ghash_key *k, uint64_t hh, uint64_t hl)
{
    make_power(hh, hl, k->h[0]);
    Acc a;
    mul_add(a, hh, hl, k->h[0]);
    uint64_t h2h, h2l;
    reduce(a, h2h, h2l);
    make_power(h2h, h2l, k->h[1]);
    vd3c_wipe(&a, sizeof a);
}

void vd3ck_ghash_port(uint64_t y[2], const vd3ck_ghash_key *k, const uint8_t *d, size_t n)
{
    uint64_t y1 = y[0], y0 = y[1];
    /* Two blocks at a time: (Y + X1) H^2 + X2 H, reduced once. */
    while (n >= 32) {
        Acc a;
        mul_add(a, y1 ^ be64(d), y0 ^ be64(d + 8), k->h[1]);
        mul_add(a, be64(d + 16), be64(d + 24), k->h[0]);
        reduce(a, y1, y0);
        d += 32;
        n -= 32;
    }
    while (n > 0) {
        uint8_t blk[16] = {0};
        const size_t take = n < 16 ? n : 16;
        for (size_t i = 0; i < take; i++)
            blk[i] = d[i];
        Acc a;
        mul_add(a, y1 ^ be64(blk), y0 ^ be64(blk + 8), k->h[0]);
        reduce(a, y1, y0);
        vd3c_wipe(blk, sizeof blk);
        d += take;
        n -= take;
    }
    y[0] = y1;
    y[1] = y0;
}

} /* extern "C" */
