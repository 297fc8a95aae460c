/*
 * AES-128 and AES-256 encryption (FIPS 197), bitsliced in 64-bit words for
 * constant time (the technique of BearSSL's aes_ct64, written here from its
 * description; layout in aes_ct64.h).
 *
 * The S-box is the Boyar-Peralta circuit ("A depth-16 circuit for the AES
 * S-box", 2011): a linear layer of 23 XORs, a non-linear middle of 32 ANDs
 * and the bottom linear layer, with the constant 0x63 folded in as four
 * complemented outputs. The key schedule runs its SubWord through the same
 * circuit, so no step of the portable path indexes memory by a secret.
 *
 * Entry points: the portable set-up and one-block encryption of accel.h, and
 * vd3ck_aes_blocks_port for runs of blocks (eight per pass in two 64-bit
 * lanes, then four, the rest in one padded pass).
 */
#include <string.h>

#include "aes_ct64.h"

/* The fixed loops over the eight planes and the rounds are unrolled so
 * that the planes stay in registers. */
#define VD3C_CT_UNROLL _Pragma("GCC unroll 16")

namespace vd3c_ct64 {

namespace {

template <class W>
inline W bcast(uint64_t x)
{
    return W{} + x;
}

/* SubBytes on all 64 bytes at once. q[7] holds the most significant bit. */
template <class W>
inline void sbox(W *q)
{
    const W x0 = q[7], x1 = q[6], x2 = q[5], x3 = q[4];
    const W x4 = q[3], x5 = q[2], x6 = q[1], x7 = q[0];

    /* Top linear layer. */
    const W y14 = x3 ^ x5;
    const W y13 = x0 ^ x6;
    const W y9 = x0 ^ x3;
    const W y8 = x0 ^ x5;
    const W t0 = x1 ^ x2;
    const W y1 = t0 ^ x7;
    const W y4 = y1 ^ x3;
    const W y12 = y13 ^ y14;
    const W y2 = y1 ^ x0;
    const W y5 = y1 ^ x6;
    const W y3 = y5 ^ y8;
    const W t1 = x4 ^ y12;
    const W y15 = t1 ^ x5;
    const W y20 = t1 ^ x1;
    const W y6 = y15 ^ x7;
    const W y10 = y15 ^ t0;
    const W y11 = y20 ^ y9;
    const W y7 = x7 ^ y11;
    const W y17 = y10 ^ y11;
    const W y19 = y10 ^ y8;
    const W y16 = t0 ^ y11;
    const W y21 = y13 ^ y16;
    const W y18 = x0 ^ y16;

    /* Non-linear middle: inversion in GF(2^4)^2. */
    const W t2 = y12 & y15;
    const W t3 = y3 & y6;
    const W t4 = t3 ^ t2;
    const W t5 = y4 & x7;
    const W t6 = t5 ^ t2;
    const W t7 = y13 & y16;
    const W t8 = y5 & y1;
    const W t9 = t8 ^ t7;
    const W t10 = y2 & y7;
    const W t11 = t10 ^ t7;
    const W t12 = y9 & y11;
    const W t13 = y14 & y17;
    const W t14 = t13 ^ t12;
    const W t15 = y8 & y10;
    const W t16 = t15 ^ t12;
    const W t17 = t4 ^ t14;
    const W t18 = t6 ^ t16;
    const W t19 = t9 ^ t14;
    const W t20 = t11 ^ t16;
    const W t21 = t17 ^ y20;
    const W t22 = t18 ^ y19;
    const W t23 = t19 ^ y21;
    const W t24 = t20 ^ y18;

    const W t25 = t21 ^ t22;
    const W t26 = t21 & t23;
    const W t27 = t24 ^ t26;
    const W t28 = t25 & t27;
    const W t29 = t28 ^ t22;
    const W t30 = t23 ^ t24;
    const W t31 = t22 ^ t26;
    const W t32 = t31 & t30;
    const W t33 = t32 ^ t24;
    const W t34 = t23 ^ t33;
    const W t35 = t27 ^ t33;
    const W t36 = t24 & t35;
    const W t37 = t36 ^ t34;
    const W t38 = t27 ^ t36;
    const W t39 = t29 & t38;
    const W t40 = t25 ^ t39;

    const W t41 = t40 ^ t37;
    const W t42 = t29 ^ t33;
    const W t43 = t29 ^ t40;
    const W t44 = t33 ^ t37;
    const W t45 = t42 ^ t41;
    const W z0 = t44 & y15;
    const W z1 = t37 & y6;
    const W z2 = t33 & x7;
    const W z3 = t43 & y16;
    const W z4 = t40 & y1;
    const W z5 = t29 & y7;
    const W z6 = t42 & y11;
    const W z7 = t45 & y17;
    const W z8 = t41 & y10;
    const W z9 = t44 & y12;
    const W z10 = t37 & y3;
    const W z11 = t33 & y4;
    const W z12 = t43 & y13;
    const W z13 = t40 & y5;
    const W z14 = t29 & y2;
    const W z15 = t42 & y9;
    const W z16 = t45 & y14;
    const W z17 = t41 & y8;

    /* Bottom linear layer, with the affine constant. */
    const W t46 = z15 ^ z16;
    const W t47 = z10 ^ z11;
    const W t48 = z5 ^ z13;
    const W t49 = z9 ^ z10;
    const W t50 = z2 ^ z12;
    const W t51 = z2 ^ z5;
    const W t52 = z7 ^ z8;
    const W t53 = z0 ^ z3;
    const W t54 = z6 ^ z7;
    const W t55 = z16 ^ z17;
    const W t56 = z12 ^ t48;
    const W t57 = t50 ^ t53;
    const W t58 = z4 ^ t46;
    const W t59 = z3 ^ t54;
    const W t60 = t46 ^ t57;
    const W t61 = z14 ^ t57;
    const W t62 = t52 ^ t58;
    const W t63 = t49 ^ t58;
    const W t64 = z4 ^ t59;
    const W t65 = t61 ^ t62;
    const W t66 = z1 ^ t63;
    const W s0 = t59 ^ t63;
    const W s6 = t56 ^ ~t62;
    const W s7 = t48 ^ ~t60;
    const W t67 = t64 ^ t65;
    const W s3 = t53 ^ t66;
    const W s4 = t51 ^ t66;
    const W s5 = t47 ^ t65;
    const W s1 = t64 ^ ~s3;
    const W s2 = t55 ^ ~t67;

    q[7] = s0;
    q[6] = s1;
    q[5] = s2;
    q[4] = s3;
    q[3] = s4;
    q[2] = s5;
    q[1] = s6;
    q[0] = s7;
}

/* Exchanges bit fields between two words: the bits of a at lo << s move to
 * b's bits at lo, and those of b move to a's. */
template <class W>
inline void swap_bits(W &a, W &b, uint64_t lo, int s)
{
    const W t = ((a >> s) ^ b) & bcast<W>(lo);
    b ^= t;
    a ^= t << s;
}

/* Transposes each 8 x 8 bit matrix formed by byte lane l of the eight words:
 * bit i of word k trades places with bit k of word i. Its own inverse. */
template <class W>
inline void ortho(W *q)
{
    VD3C_CT_UNROLL
    for (int k = 0; k < 8; k += 2)
        swap_bits(q[k], q[k + 1], 0x5555555555555555ULL, 1);
    VD3C_CT_UNROLL
    for (int k = 0; k < 8; k += 4) {
        swap_bits(q[k], q[k + 2], 0x3333333333333333ULL, 2);
        swap_bits(q[k + 1], q[k + 3], 0x3333333333333333ULL, 2);
    }
    VD3C_CT_UNROLL
    for (int k = 0; k < 4; k++)
        swap_bits(q[k], q[k + 4], 0x0F0F0F0F0F0F0F0FULL, 4);
}

/* Bytes 0..3 of a 32-bit word to the even byte lanes of a 64-bit word. */
inline uint64_t spread(uint32_t x)
{
    uint64_t v = x;
    v = (v | (v << 16)) & 0x0000FFFF0000FFFFULL;
    v = (v | (v << 8)) & 0x00FF00FF00FF00FFULL;
    return v;
}

inline uint32_t unspread(uint64_t v)
{
    v &= 0x00FF00FF00FF00FFULL;
    v = (v | (v >> 8)) & 0x0000FFFF0000FFFFULL;
    v = (v | (v >> 16)) & 0x00000000FFFFFFFFULL;
    return static_cast<uint32_t>(v);
}

inline uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

/* Four blocks into the eight words before the transpose: word 4 p + b holds
 * columns p and p + 2 of block b, the bytes of column p in the even lanes.
 * After ortho the byte at row r, column c lands at bit 16 r + 4 c + b. */
inline void load4(const uint8_t *in, uint64_t w[8])
{
    VD3C_CT_UNROLL
    for (int b = 0; b < 4; b++) {
        const uint8_t *blk = in + 16 * b;
        w[b] = spread(le32(blk)) | (spread(le32(blk + 8)) << 8);
        w[4 + b] = spread(le32(blk + 4)) | (spread(le32(blk + 12)) << 8);
    }
}

inline void store4(const uint64_t w[8], uint8_t *out)
{
    VD3C_CT_UNROLL
    for (int b = 0; b < 4; b++) {
        uint8_t *blk = out + 16 * b;
        put_le32(blk, unspread(w[b]));
        put_le32(blk + 8, unspread(w[b] >> 8));
        put_le32(blk + 4, unspread(w[4 + b]));
        put_le32(blk + 12, unspread(w[4 + b] >> 8));
    }
}

/* kBlocks<W> blocks into the bit planes: four blocks per 64-bit lane, lane
 * l from the bytes at 64 l; store is the inverse. */
template <class W>
inline void load(const uint8_t *in, W *q)
{
    constexpr int L = Lanes<W>::n;
    uint64_t a[L][8];
    VD3C_CT_UNROLL
    for (int l = 0; l < L; l++)
        load4(in + 64 * l, a[l]);
    VD3C_CT_UNROLL
    for (int i = 0; i < 8; i++) {
        uint64_t lanes[L];
        VD3C_CT_UNROLL
        for (int l = 0; l < L; l++)
            lanes[l] = a[l][i];
        memcpy(&q[i], lanes, sizeof q[i]);
    }
    ortho(q);
}

template <class W>
inline void store(W *q, uint8_t *out)
{
    constexpr int L = Lanes<W>::n;
    ortho(q);
    uint64_t a[L][8];
    VD3C_CT_UNROLL
    for (int i = 0; i < 8; i++) {
        uint64_t lanes[L];
        memcpy(lanes, &q[i], sizeof q[i]);
        VD3C_CT_UNROLL
        for (int l = 0; l < L; l++)
            a[l][i] = lanes[l];
    }
    VD3C_CT_UNROLL
    for (int l = 0; l < L; l++)
        store4(a[l], out + 64 * l);
}

/* Row r of each word is bits 16 r .. 16 r + 15; within it column c is the
 * nibble at 4 c. Row r rotates left by r columns, that is right by 4 r
 * bits inside its 16-bit group: rows 2 and 3 first turn by 8 (a byte swap
 * inside the group, by a masked exchange), then rows 1 and 3 by 4. */
template <class W>
inline void shift_rows(W *q)
{
    VD3C_CT_UNROLL
    for (int i = 0; i < 8; i++) {
        W x = q[i];
        const W t = ((x >> 8) ^ x) & bcast<W>(0x00FF00FF00000000ULL);
        x ^= t ^ (t << 8);
        q[i] = (x & bcast<W>(0x0000FFFF0000FFFFULL)) |
               ((x >> 4) & bcast<W>(0x0FFF00000FFF0000ULL)) |
               ((x << 12) & bcast<W>(0xF0000000F0000000ULL));
    }
}

template <class W>
inline W rotr16(W x)
{
    return (x >> 16) | (x << 48);
}

template <class W>
inline W rotr32(W x)
{
    return (x >> 32) | (x << 32);
}

/* On the two-lane word both rotations move whole 16-bit pieces inside each
 * lane: one or two shuffles (pshuflw/pshufhw, pshufd; NEON rev/ext)
 * instead of two shifts and an OR. The element order assumes little-endian
 * lanes; big-endian targets keep the shifts. */
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
typedef uint16_t u16x8 __attribute__((vector_size(16)));

template <>
inline u64x2 rotr16<u64x2>(u64x2 x)
{
    const u16x8 v = reinterpret_cast<u16x8>(x);
    return reinterpret_cast<u64x2>(__builtin_shufflevector(v, v, 1, 2, 3, 0, 5, 6, 7, 4));
}

template <>
inline u64x2 rotr32<u64x2>(u64x2 x)
{
    const u16x8 v = reinterpret_cast<u16x8>(x);
    return reinterpret_cast<u64x2>(__builtin_shufflevector(v, v, 2, 3, 0, 1, 6, 7, 4, 5));
}
#endif

/* b_r = 2 (a_r + a_r+1) + a_r+1 + (a_r+2 + a_r+3), each a_r+k one rotation
 * of row groups away; doubling on bit planes moves plane i to i + 1 and
 * folds plane 7 into planes 0, 1, 3 and 4 (x^8 = x^4 + x^3 + x + 1). */
template <class W>
inline void mix_columns(W *q)
{
    W a[8], r[8];
    VD3C_CT_UNROLL
    for (int i = 0; i < 8; i++) {
        r[i] = rotr16(q[i]);
        a[i] = q[i] ^ r[i];
    }
    q[0] = a[7] ^ r[0] ^ rotr32(a[0]);
    q[1] = a[0] ^ a[7] ^ r[1] ^ rotr32(a[1]);
    q[2] = a[1] ^ r[2] ^ rotr32(a[2]);
    q[3] = a[2] ^ a[7] ^ r[3] ^ rotr32(a[3]);
    q[4] = a[3] ^ a[7] ^ r[4] ^ rotr32(a[4]);
    q[5] = a[4] ^ r[5] ^ rotr32(a[5]);
    q[6] = a[5] ^ r[6] ^ rotr32(a[6]);
    q[7] = a[6] ^ r[7] ^ rotr32(a[7]);
}

template <class W>
inline void add_round_key(W *q, const uint64_t *k)
{
    VD3C_CT_UNROLL
    for (int i = 0; i < 8; i++)
        q[i] ^= bcast<W>(k[i]);
}

template <class W, int NR>
inline void rounds(W *q, const uint64_t *bsk)
{
    add_round_key(q, bsk);
    VD3C_CT_UNROLL
    for (int r = 1; r < NR; r++) {
        sbox(q);
        shift_rows(q);
        mix_columns(q);
        add_round_key(q, bsk + 8 * r);
    }
    sbox(q);
    shift_rows(q);
    add_round_key(q, bsk + 8 * NR);
}

/* SubWord of the key schedule: the four bytes of w (big-endian) through the
 * circuit, byte j of the word in bit j of each plane. */
uint32_t sub_word(uint32_t w)
{
    uint64_t q[8] = {0};
    VD3C_CT_UNROLL
    for (int j = 0; j < 4; j++)
        VD3C_CT_UNROLL
        for (int i = 0; i < 8; i++)
            q[i] |= static_cast<uint64_t>((w >> (8 * j + i)) & 1u) << j;
    sbox(q);
    uint32_t out = 0;
    VD3C_CT_UNROLL
    for (int j = 0; j < 4; j++)
        VD3C_CT_UNROLL
        for (int i = 0; i < 8; i++)
            out |= static_cast<uint32_t>((q[i] >> j) & 1u) << (8 * j + i);
    vd3c_wipe(q, sizeof q);
    return out;
}

inline uint32_t load_be32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void store_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

/* FIPS 197 5.2 for nk 4 or 8 words of key, then each round key replicated
 * into the four block slots and bitsliced. */
void expand(vd3ck_aes_ctx *c, const uint8_t *key, int nk)
{
    const int nr = nk + 6, total = 4 * (nr + 1);
    VD3C_CT_UNROLL
    for (int i = 0; i < nk; i++)
        c->rk[i] = load_be32(key + 4 * i);
    uint32_t rcon = 0x01;
    VD3C_CT_UNROLL
    for (int i = nk; i < total; i++) {
        uint32_t t = c->rk[i - 1];
        if (i % nk == 0) {
            t = sub_word((t << 8) | (t >> 24)) ^ (rcon << 24);
            rcon = (rcon << 1) ^ ((rcon >> 7) * 0x11b);
        } else if (nk > 6 && i % nk == 4) {
            t = sub_word(t);
        }
        c->rk[i] = c->rk[i - nk] ^ t;
    }
    c->nr = nr;
    /* The byte-order round keys of the byte-shuffle AES (aes_vperm.cpp). */
    VD3C_CT_UNROLL
    for (int i = 0; i < total; i++)
        store_be32(c->xk + 4 * i, c->rk[i]);
    uint8_t four[64];
    VD3C_CT_UNROLL
    for (int r = 0; r <= nr; r++) {
        VD3C_CT_UNROLL
        for (int j = 0; j < 4; j++)
            store_be32(four + 4 * j, c->rk[4 * r + j]);
        VD3C_CT_UNROLL
        for (int b = 1; b < 4; b++)
            memcpy(four + 16 * b, four, 16);
        load<uint64_t>(four, c->bsk + 8 * r);
    }
    vd3c_wipe(four, sizeof four);
}

} // namespace

template <class W>
void encrypt(const vd3ck_aes_ctx *c, const uint8_t *in, uint8_t *out)
{
    W q[8];
    load(in, q);
    if (c->nr == 14)
        rounds<W, 14>(q, c->bsk);
    else
        rounds<W, 10>(q, c->bsk);
    store(q, out);
    vd3c_wipe(q, sizeof q);
}

template void encrypt<uint64_t>(const vd3ck_aes_ctx *, const uint8_t *, uint8_t *);
template void encrypt<u64x2>(const vd3ck_aes_ctx *, const uint8_t *, uint8_t *);

} // namespace vd3c_ct64

extern "C" {

void vd3ck_aes128_setkey_port(vd3ck_aes_ctx *c, const uint8_t key[16])
{
    vd3c_ct64::expand(c, key, 4);
}

void vd3ck_aes256_setkey_port(vd3ck_aes_ctx *c, const uint8_t key[32])
{
    vd3c_ct64::expand(c, key, 8);
}

void vd3ck_aes128_encrypt_port(const vd3ck_aes_ctx *c, const uint8_t in[16], uint8_t out[16])
{
    if (vd3ck_aes_vperm_ok()) {
        vd3ck_aes_vperm_blocks(c, in, out, 1);
        return;
    }
    uint8_t four[64] = {0};
    memcpy(four, in, 16);
    vd3c_ct64::encrypt<uint64_t>(c, four, four);
    memcpy(out, four, 16);
    vd3c_wipe(four, sizeof four);
}

void vd3ck_aes_blocks_port(const vd3ck_aes_ctx *c, const uint8_t *in, uint8_t *out, size_t nblk)
{
    using namespace vd3c_ct64;
    if (c->accel) {
        /* A context set up for the accelerated path: its block function. */
        for (size_t i = 0; i < nblk; i++)
            vd3ck_aes128_encrypt(c, in + 16 * i, out + 16 * i);
        return;
    }
    while (nblk >= 8) {
        encrypt<u64x2>(c, in, out);
        in += 128;
        out += 128;
        nblk -= 8;
    }
    while (nblk >= 4) {
        encrypt<uint64_t>(c, in, out);
        in += 64;
        out += 64;
        nblk -= 4;
    }
    if (nblk > 0 && vd3ck_aes_vperm_ok()) {
        vd3ck_aes_vperm_blocks(c, in, out, nblk);
    } else if (nblk > 0) {
        uint8_t four[64] = {0};
        memcpy(four, in, 16 * nblk);
        encrypt<uint64_t>(c, four, four);
        memcpy(out, four, 16 * nblk);
        vd3c_wipe(four, sizeof four);
    }
}

void vd3ck_cbcmac_port(const vd3ck_aes_ctx *c, uint8_t mac[16], const uint8_t *d, size_t nblk)
{
    if (!c->accel && vd3ck_aes_vperm_ok()) {
        vd3ck_aes_vperm_cbcmac(c, mac, d, nblk);
        return;
    }
    for (size_t i = 0; i < nblk; i++) {
        for (int k = 0; k < 16; k++)
            mac[k] ^= d[16 * i + k];
        vd3ck_aes_blocks_port(c, mac, mac, 1);
    }
}

} /* extern "C" */
