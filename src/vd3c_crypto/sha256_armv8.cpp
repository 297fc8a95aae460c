/*
 * SHA-256 compression (FIPS 180-4) with the ARMv8 SHA-2 instructions. The
 * state words a..h of vd3c_sha256_ctx are the instructions' ABCD and EFGH
 * registers as they lie in memory; each SHA256H/SHA256H2 pair does four
 * rounds, SHA256SU0/SHA256SU1 extend the message schedule four words at a
 * time.
 */
#include "accel_arm.h"

#if VD3C_ACCEL_ARM

extern "C" {

void vd3c_sha256_blocks_armv8(uint32_t h[8], const uint8_t *p, size_t nblk)
{
    uint32x4_t abcd = vld1q_u32(h), efgh = vld1q_u32(h + 4);
    for (size_t k = 0; k < nblk; k++, p += 64) {
        const uint32x4_t abcd0 = abcd, efgh0 = efgh;
        uint32x4_t m[4];
        VD3C_UNROLL_ARM
        for (int i = 0; i < 4; i++)
            m[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p + 16 * i)));
        VD3C_UNROLL_ARM
        for (int t = 0; t < 16; t++) {
            const uint32x4_t wk = vaddq_u32(m[t % 4], vld1q_u32(vd3c_sha256_k + 4 * t));
            const uint32x4_t a = abcd;
            abcd = vsha256hq_u32(abcd, efgh, wk);
            efgh = vsha256h2q_u32(efgh, a, wk);
            /* W[4t+16 .. 4t+19] from the four groups before it. */
            if (t < 12)
                m[t % 4] = vsha256su1q_u32(vsha256su0q_u32(m[t % 4], m[(t + 1) % 4]),
                                           m[(t + 2) % 4], m[(t + 3) % 4]);
        }
        abcd = vaddq_u32(abcd, abcd0);
        efgh = vaddq_u32(efgh, efgh0);
    }
    vst1q_u32(h, abcd);
    vst1q_u32(h + 4, efgh);
}

} /* extern "C" */

#endif
