/*
 * AArch32 stand-ins for the two AArch64-only instructions that the ARMv8
 * accelerated primitives use (accel_arm.h): a bit reversal in every byte
 * (RBIT on a vector) and the carry-less product of the upper halves
 * (PMULL2); and the carry-less product itself (VMULL.P64), whose intrinsic
 * clang lacks on AArch32. Everything else those files use (AESE/AESMC,
 * SHA256H/H2/SU0/SU1 and the NEON moves) exists in the AArch32 Crypto
 * Extensions under the same intrinsics.
 *
 * Included by accel_arm.h on 32-bit ARM only, in the files compiled with
 * -march=armv8-a+crypto -mfpu=crypto-neon-fp-armv8 (CMakeLists.txt), which
 * the selector calls only after getauxval(AT_HWCAP2) reported AES (and
 * PMULL, SHA2). The bit reversal is two table lookups of 4-bit halves
 * (VTBL), which take the same time whatever the data.
 */
#ifndef VD3C_CRYPTO_ACCEL_ARM32_H
#define VD3C_CRYPTO_ACCEL_ARM32_H

#if defined(__arm__)

#include <arm_neon.h>

namespace vd3c_arm {

/* The bits of every byte of v in reverse order. */
inline uint8x16_t rbit16(uint8x16_t v)
{
    /* 4-bit reversal, rev[n] for n = 0..15 (0, 8, 4, 12, 2, 10, 6, 14, 1,
     * 9, ...), as two little-endian constants: no table in memory, so no
     * symbol shared between files (a function-local static would be a
     * GNU unique symbol, which keeps a library from being unloaded). */
    uint8x8x2_t t;
    t.val[0] = vcreate_u8(0x0E060A020C040800ull);
    t.val[1] = vcreate_u8(0x0F070B030D050901ull);
    const uint8x16_t nib = vdupq_n_u8(0x0F);
    const uint8x16_t lo = vandq_u8(v, nib), hi = vshrq_n_u8(v, 4);
    const uint8x8_t rl = vorr_u8(vshl_n_u8(vtbl2_u8(t, vget_low_u8(lo)), 4), vtbl2_u8(t, vget_low_u8(hi)));
    const uint8x8_t rh = vorr_u8(vshl_n_u8(vtbl2_u8(t, vget_high_u8(lo)), 4), vtbl2_u8(t, vget_high_u8(hi)));
    return vcombine_u8(rl, rh);
}

/* VMULL.P64 of two 64-bit lanes: their 128-bit carry-less product. Written
 * as an instruction, since clang's arm_neon.h has neither poly128_t nor
 * vmull_p64 on AArch32 (GCC's has both); one form for both compilers. */
inline uint64x2_t vmull_p64_lanes(uint64x1_t a, uint64x1_t b)
{
    uint64x2_t r;
    __asm__("vmull.p64 %q0, %P1, %P2" : "=w"(r) : "w"(a), "w"(b));
    return r;
}

/* Carry-less products of the low and of the high 64-bit halves (AArch64's
 * PMULL and PMULL2). */
inline uint64x2_t pmull_lo(uint64x2_t a, uint64x2_t b)
{
    return vmull_p64_lanes(vget_low_u64(a), vget_low_u64(b));
}

inline uint64x2_t pmull_hi(uint64x2_t a, uint64x2_t b)
{
    return vmull_p64_lanes(vget_high_u64(a), vget_high_u64(b));
}

} // namespace vd3c_arm

#endif
#endif
