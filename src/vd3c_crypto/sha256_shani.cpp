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

/* Four rounds: w holds W[t..t+3], the constants are added here. */
VD3C_TGT_SHA inline void rounds4(__m128i &abef, __m128i &cdgh, __m128i w, int t)
{
    __m128i m = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i *>(vd3c_sha256_k + t)));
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
