/*
 * Shared inline pieces of the AArch64 accelerated primitives (the ARMv8
 * Cryptography Extensions: AESE/AESMC, PMULL, SHA256H): loads and stores,
 * AES rounds over one or several blocks, counter blocks and the carry-less
 * multiplication behind GHASH.
 *
 * The files that include this header (aes_armv8.cpp, cmac_armv8.cpp,
 * ccm_armv8.cpp, gcm_pmull.cpp, sha256_armv8.cpp) are compiled with
 * -march=armv8-a+crypto on AArch64, and with -march=armv8-a+crypto
 * -mfpu=crypto-neon-fp-armv8 on 32-bit ARM (accel_arm32.h holds the two
 * stand-ins AArch32 needs; CMakeLists.txt); they hold nothing
 * but the accelerated functions, which the selector (select.cpp) calls only
 * after getauxval(AT_HWCAP) (AArch32: AT_HWCAP2) reported the instructions.
 * The base AArch64 instruction set never gains an AES, PMULL or SHA-2
 * instruction from the compiler on its own, so inline functions of other
 * headers compiled there stay runnable everywhere. On 32-bit ARM the flags
 * also allow NEON, which the armhf baseline lacks: these files must include
 * no header with an inline function of external linkage used elsewhere
 * (accel.h, crypto.h and the C headers have none), so that the linker never
 * picks a NEON-built copy for another caller.
 */
#ifndef VD3C_CRYPTO_ACCEL_ARM_H
#define VD3C_CRYPTO_ACCEL_ARM_H

#include "accel.h"

#if VD3C_ACCEL_ARM

#include <arm_neon.h>
#include <string.h>

#include "accel_arm32.h"

#define VD3C_UNROLL_ARM _Pragma("GCC unroll 16")

namespace vd3c_arm {

inline uint8x16_t load16(const uint8_t *p) { return vld1q_u8(p); }
inline void store16(uint8_t *p, uint8x16_t v) { vst1q_u8(p, v); }

/* Up to 16 bytes, zero-padded, without reading past p + n. */
inline uint8x16_t load_partial(const uint8_t *p, size_t n)
{
    uint8_t b[16] = {0};
    memcpy(b, p, n);
    uint8x16_t v = load16(b);
    vd3c_wipe(b, sizeof b);
    return v;
}

/* The first n bytes of v to p. */
inline void store_partial(uint8_t *p, uint8x16_t v, size_t n)
{
    uint8_t b[16];
    store16(b, v);
    memcpy(p, b, n);
    vd3c_wipe(b, sizeof b);
}

/* The nr + 1 round keys of vd3ck_aes_ctx.xk (byte order, as AESE takes
 * them), read where used so that no copy of key material is made on the
 * stack; NR is a compile-time constant, so each key size has its own fully
 * unrolled code. */
template <int NR>
struct KeysN {
    static constexpr int nr = NR;
    const uint8_t *p;
    uint8x16_t operator[](int i) const { return vld1q_u8(p + 16 * i); }
};
using Keys = KeysN<10>;
using Keys256 = KeysN<14>;

/* AESE adds the round key before SubBytes and ShiftRows, AESMC mixes the
 * columns: rounds 0 to nr - 2 are AESE+AESMC, round nr - 1 AESE alone, and
 * the last round key is added at the end. */
template <class K>
inline uint8x16_t aes_block(const K &k, uint8x16_t b)
{
    VD3C_UNROLL_ARM
    for (int r = 0; r < K::nr - 1; r++)
        b = vaesmcq_u8(vaeseq_u8(b, k[r]));
    b = vaeseq_u8(b, k[K::nr - 1]);
    return veorq_u8(b, k[K::nr]);
}

/* N independent blocks, round by round, so that their chains overlap. */
template <int N, class K>
inline void aes_blocks(const K &k, uint8x16_t *b)
{
    VD3C_UNROLL_ARM
    for (int r = 0; r < K::nr - 1; r++) {
        const uint8x16_t rk = k[r];
        VD3C_UNROLL_ARM
        for (int i = 0; i < N; i++)
            b[i] = vaesmcq_u8(vaeseq_u8(b[i], rk));
    }
    const uint8x16_t rl = k[K::nr - 1], last = k[K::nr];
    VD3C_UNROLL_ARM
    for (int i = 0; i < N; i++)
        b[i] = veorq_u8(vaeseq_u8(b[i], rl), last);
}

/* The counter block whose last four bytes hold the 32-bit big-endian
 * counter i (the first twelve from base). */
inline uint8x16_t ctr_block(uint32x4_t base, uint32_t i)
{
    return vreinterpretq_u8_u32(vsetq_lane_u32(__builtin_bswap32(i), base, 3));
}

/* 16 lanes equal: 1, else 0, without a branch on the data. */
inline int equal16(uint8x16_t a, uint8x16_t b)
{
    uint8x16_t x = veorq_u8(a, b);
    uint64x2_t w = vreinterpretq_u64_u8(x);
    uint64_t d = vgetq_lane_u64(w, 0) | vgetq_lane_u64(w, 1);
    return static_cast<int>(((d | (0 - d)) >> 63) ^ 1);
}

/* ---- GHASH in the bit-reflected domain -------------------------------------
 * GCM numbers the bits of a block from the most significant bit of byte 0.
 * Reversing the bits of every byte (RBIT) and reading the block as a
 * little-endian 128-bit integer puts the coefficient of x^i at bit i, so
 * the field product is a plain carry-less product (PMULL) reduced modulo
 * x^128 + x^7 + x^2 + x + 1: the upper half folds back through
 * x^128 = x^7 + x^2 + x + 1 (0x87), twice. */

#if defined(__aarch64__)
inline uint8x16_t rbit16(uint8x16_t v) { return vrbitq_u8(v); }

/* Carry-less products of the low and of the high 64-bit halves. */
inline uint64x2_t pmull_lo(uint64x2_t a, uint64x2_t b)
{
    return vreinterpretq_u64_p128(vmull_p64(static_cast<poly64_t>(vgetq_lane_u64(a, 0)),
                                            static_cast<poly64_t>(vgetq_lane_u64(b, 0))));
}

inline uint64x2_t pmull_hi(uint64x2_t a, uint64x2_t b)
{
    return vreinterpretq_u64_p128(
        vmull_high_p64(vreinterpretq_p64_u64(a), vreinterpretq_p64_u64(b)));
}
#endif /* AArch32: accel_arm32.h */

inline uint64x2_t to_poly(uint8x16_t blk) { return vreinterpretq_u64_u8(rbit16(blk)); }
inline uint8x16_t from_poly(uint64x2_t y) { return rbit16(vreinterpretq_u8_u64(y)); }

/* An unreduced 256-bit product (or a sum of them): lo, mid and hi. */
struct Wide {
    uint64x2_t lo, mid, hi;
};

inline Wide wide_zero()
{
    const uint64x2_t z = vdupq_n_u64(0);
    return {z, z, z};
}

/* w += a * b (unreduced). */
inline void mul_acc(Wide &w, uint64x2_t a, uint64x2_t b)
{
    const uint64x2_t bs = vextq_u64(b, b, 1);
    w.lo = veorq_u64(w.lo, pmull_lo(a, b));
    w.hi = veorq_u64(w.hi, pmull_hi(a, b));
    w.mid = veorq_u64(w.mid, veorq_u64(pmull_lo(a, bs), pmull_hi(a, bs)));
}

/* The 256-bit value lo + mid * x^64 + hi * x^128 modulo the GCM polynomial. */
inline uint64x2_t reduce(const Wide &w)
{
    const uint64x2_t z = vdupq_n_u64(0), r = vdupq_n_u64(0x87);
    uint64x2_t lo = veorq_u64(w.lo, vextq_u64(z, w.mid, 1));
    uint64x2_t hi = veorq_u64(w.hi, vextq_u64(w.mid, z, 1));
    /* Bits 192..255: times x^64 * 0x87, into bits 64..198. */
    uint64x2_t p = pmull_hi(hi, r);
    hi = veorq_u64(hi, vextq_u64(p, z, 1));
    lo = veorq_u64(lo, vextq_u64(z, p, 1));
    /* Bits 128..191 (now holding the carry of the first fold): times 0x87. */
    return veorq_u64(lo, pmull_lo(hi, r));
}

inline uint64x2_t gf_mul(uint64x2_t a, uint64x2_t b)
{
    Wide w = wide_zero();
    mul_acc(w, a, b);
    return reduce(w);
}

} // namespace vd3c_arm

#endif
#endif
