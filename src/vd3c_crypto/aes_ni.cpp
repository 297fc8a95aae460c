/*
 * AES-128 and AES-256 key expansion and block encryption with AES-NI
 * (FIPS 197; the key expansion through AESKEYGENASSIST). The schedule is kept twice: as
 * round keys in byte order for the instructions (xk) and as the big-endian
 * words of the portable layout (rk), so a context means the same on both
 * paths.
 */
#include "accel_x86.h"

#if VD3C_ACCEL_X86

namespace {

/* One step of the schedule: the next four words from the four Nk words
 * back (k), with SubWord(RotWord) of the last word made (prev: k itself for
 * AES-128, the odd round key for AES-256) and the round constant, from the
 * assist instruction. */
template <int Rcon>
VD3C_TGT_AES inline __m128i expand(__m128i k, __m128i prev)
{
    __m128i t = _mm_aeskeygenassist_si128(prev, Rcon);
    t = _mm_shuffle_epi32(t, 0xff);
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    return _mm_xor_si128(k, t);
}

/* The second half of an AES-256 step: w[i+4..i+7] from w[i..i+3] (in k)
 * and SubWord of the word just made (lane 2 of the assist's result, which
 * applies no rotation and no round constant to it). */
VD3C_TGT_AES inline __m128i expand256_odd(__m128i k, __m128i prev)
{
    __m128i t = _mm_aeskeygenassist_si128(prev, 0x00);
    t = _mm_shuffle_epi32(t, 0xaa);
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    return _mm_xor_si128(k, t);
}

inline uint32_t be32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

} // namespace

extern "C" {

VD3C_TGT_AES void vd3ck_aes128_setkey_ni(vd3ck_aes_ctx *c, const uint8_t key[16])
{
    using namespace vd3c_x86;
    /* Each round key goes straight to the context. */
    __m128i k = load16(key);
    store16(c->xk, k);
    k = expand<0x01>(k, k);
    store16(c->xk + 16, k);
    k = expand<0x02>(k, k);
    store16(c->xk + 32, k);
    k = expand<0x04>(k, k);
    store16(c->xk + 48, k);
    k = expand<0x08>(k, k);
    store16(c->xk + 64, k);
    k = expand<0x10>(k, k);
    store16(c->xk + 80, k);
    k = expand<0x20>(k, k);
    store16(c->xk + 96, k);
    k = expand<0x40>(k, k);
    store16(c->xk + 112, k);
    k = expand<0x80>(k, k);
    store16(c->xk + 128, k);
    k = expand<0x1b>(k, k);
    store16(c->xk + 144, k);
    k = expand<0x36>(k, k);
    store16(c->xk + 160, k);
    for (int i = 0; i < 44; i++)
        c->rk[i] = be32(c->xk + 4 * i);
    c->nr = 10;
    c->accel = 1;
}

/* Round keys 0 and 1 are the key; each later pair comes from the pair
 * before it, the even one through expand (RotWord, SubWord, Rcon), the odd
 * one through expand256_odd (SubWord alone). */
VD3C_TGT_AES void vd3ck_aes256_setkey_ni(vd3ck_aes_ctx *c, const uint8_t key[32])
{
    using namespace vd3c_x86;
    __m128i a = load16(key), b = load16(key + 16);
    store16(c->xk, a);
    store16(c->xk + 16, b);
    a = expand<0x01>(a, b);
    store16(c->xk + 32, a);
    b = expand256_odd(b, a);
    store16(c->xk + 48, b);
    a = expand<0x02>(a, b);
    store16(c->xk + 64, a);
    b = expand256_odd(b, a);
    store16(c->xk + 80, b);
    a = expand<0x04>(a, b);
    store16(c->xk + 96, a);
    b = expand256_odd(b, a);
    store16(c->xk + 112, b);
    a = expand<0x08>(a, b);
    store16(c->xk + 128, a);
    b = expand256_odd(b, a);
    store16(c->xk + 144, b);
    a = expand<0x10>(a, b);
    store16(c->xk + 160, a);
    b = expand256_odd(b, a);
    store16(c->xk + 176, b);
    a = expand<0x20>(a, b);
    store16(c->xk + 192, a);
    b = expand256_odd(b, a);
    store16(c->xk + 208, b);
    a = expand<0x40>(a, b);
    store16(c->xk + 224, a);
    for (int i = 0; i < 60; i++)
        c->rk[i] = be32(c->xk + 4 * i);
    c->nr = 14;
    c->accel = 1;
}

VD3C_TGT_AES void vd3ck_aes128_encrypt_ni(const vd3ck_aes_ctx *c, const uint8_t in[16],
                                          uint8_t out[16])
{
    using namespace vd3c_x86;
    if (c->nr == 14) {
        Keys256 ks;
        load_keys(c, ks);
        store16(out, aes_block(ks, load16(in)));
        return;
    }
    Keys ks;
    load_keys(c, ks);
    store16(out, aes_block(ks, load16(in)));
}

} /* extern "C" */

#endif
