/*
 * SHA-256 compression (FIPS 180-4) with the ARMv8 SHA-2 instructions. The
 * state words a..h of vd3c_sha256_ctx are the instructions' ABCD and EFGH
 * registers as they lie in memory; each SHA256H/SHA256H2 pair does four
 * rounds, SHA256SU0/SHA256SU1 extend the message schedule four words at a
 * time.
 */
#include "accel_arm.h"

#if VD3C_ACCEL_ARM

namespace {

alignas(16) constexpr uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

} // namespace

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
            const uint32x4_t wk = vaddq_u32(m[t % 4], vld1q_u32(K256 + 4 * t));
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
