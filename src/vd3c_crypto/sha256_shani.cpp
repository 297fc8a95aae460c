/*
 * SHA-256 compression (FIPS 180-4) with the SHA extensions. The state words
 * a..h of vd3c_sha256_ctx are regrouped into the instructions' ABEF and CDGH
 * registers for the run of blocks and back at its end; each SHA256RNDS2 does
 * two rounds, SHA256MSG1/SHA256MSG2 extend the message schedule four words
 * at a time.
 */
#include "accel_x86.h"

#if VD3C_ACCEL_X86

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

/* Four rounds: w holds W[t..t+3], the constants are added here. */
VD3C_TGT_SHA inline void rounds4(__m128i &abef, __m128i &cdgh, __m128i w, int t)
{
    __m128i m = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i *>(K256 + t)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, m);
    m = _mm_shuffle_epi32(m, 0x0E);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, m);
}

/* W[t..t+3] from the four groups before it (w0 oldest):
 * W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16]. */
VD3C_TGT_SHA inline __m128i schedule(__m128i w0, __m128i w1, __m128i w2, __m128i w3)
{
    __m128i x = _mm_sha256msg1_epu32(w0, w1);
    x = _mm_add_epi32(x, _mm_alignr_epi8(w3, w2, 4));
    return _mm_sha256msg2_epu32(x, w3);
}

} // namespace

extern "C" {

VD3C_TGT_SHA void vd3c_sha256_blocks_shani(uint32_t h[8], const uint8_t *p, size_t nblk)
{
    if (nblk == 0)
        return;
    const __m128i bswap32 = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (size_t b = 0; b < nblk; b++, p += 64) {
        const __m128i abef0 = abef, cdgh0 = cdgh;
        __m128i w0 = _mm_shuffle_epi8(vd3c_x86::load16(p), bswap32);
        __m128i w1 = _mm_shuffle_epi8(vd3c_x86::load16(p + 16), bswap32);
        __m128i w2 = _mm_shuffle_epi8(vd3c_x86::load16(p + 32), bswap32);
        __m128i w3 = _mm_shuffle_epi8(vd3c_x86::load16(p + 48), bswap32);
        rounds4(abef, cdgh, w0, 0);
        rounds4(abef, cdgh, w1, 4);
        rounds4(abef, cdgh, w2, 8);
        rounds4(abef, cdgh, w3, 12);
        VD3C_UNROLL
        for (int t = 16; t < 64; t += 16) {
            w0 = schedule(w0, w1, w2, w3);
            rounds4(abef, cdgh, w0, t);
            w1 = schedule(w1, w2, w3, w0);
            rounds4(abef, cdgh, w1, t + 4);
            w2 = schedule(w2, w3, w0, w1);
            rounds4(abef, cdgh, w2, t + 8);
            w3 = schedule(w3, w0, w1, w2);
            rounds4(abef, cdgh, w3, t + 12);
        }
        abef = _mm_add_epi32(abef, abef0);
        cdgh = _mm_add_epi32(cdgh, cdgh0);
    }

    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h + 4), hgfe);
}

} /* extern "C" */

#endif
