/*
 * AES-128 and AES-256 key expansion and block encryption with the ARMv8
 * Cryptography Extensions (FIPS 197). SubWord of the key expansion is AESE
 * with a zero round key on a vector whose four columns hold the same word
 * (ShiftRows then moves nothing), so the expansion runs in constant time
 * as well. The schedule is kept twice, as on the x86-64 path: round keys in
 * byte order for the instructions (xk) and the big-endian words of the
 * portable layout (rk), so a context means the same on every path.
 */
#include "accel_arm.h"

#if VD3C_ACCEL_ARM

namespace {

/* SubWord of a word read little-endian from four key bytes. */
inline uint32_t sub_word(uint32_t w)
{
    uint8x16_t v = vreinterpretq_u8_u32(vdupq_n_u32(w));
    v = vaeseq_u8(v, vdupq_n_u8(0));
    return vgetq_lane_u32(vreinterpretq_u32_u8(v), 0);
}

/* RotWord of the same: bytes b0 b1 b2 b3 become b1 b2 b3 b0. */
inline uint32_t rot_word(uint32_t w) { return (w >> 8) | (w << 24); }

constexpr uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

inline uint32_t be32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

/* The expansion of an nk-word key (4 or 8) into 4 * (nr + 1) words, in the
 * context's byte-order schedule, then its word copy. */
void expand(vd3ck_aes_ctx *c, const uint8_t *key, int nk, int nr)
{
    /* The portable schedule too (the words and the bitsliced keys), so the
     * portable functions that take an AES context (GMAC with a zeroed
     * block, GCM without PMULL) work on one set up here. */
    if (nk == 4)
        vd3ck_aes128_setkey_port(c, key);
    else
        vd3ck_aes256_setkey_port(c, key);
    uint32_t w[60];
    const int total = 4 * (nr + 1);
    memcpy(w, key, 4 * static_cast<size_t>(nk));
    for (int i = nk; i < total; i++) {
        uint32_t t = w[i - 1];
        if (i % nk == 0)
            t = sub_word(rot_word(t)) ^ kRcon[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            t = sub_word(t);
        w[i] = w[i - nk] ^ t;
    }
    memcpy(c->xk, w, 4 * static_cast<size_t>(total));
    vd3c_wipe(w, sizeof w);
    for (int i = 0; i < total; i++)
        c->rk[i] = be32(c->xk + 4 * i);
    c->nr = nr;
    c->accel = 1;
}

} // namespace

extern "C" {

void vd3ck_aes128_setkey_armv8(vd3ck_aes_ctx *c, const uint8_t key[16]) { expand(c, key, 4, 10); }

void vd3ck_aes256_setkey_armv8(vd3ck_aes_ctx *c, const uint8_t key[32]) { expand(c, key, 8, 14); }

void vd3ck_aes128_encrypt_armv8(const vd3ck_aes_ctx *c, const uint8_t in[16], uint8_t out[16])
{
    using namespace vd3c_arm;
    if (c->nr == 14)
        store16(out, aes_block(Keys256{c->xk}, load16(in)));
    else
        store16(out, aes_block(Keys{c->xk}, load16(in)));
}

} /* extern "C" */

#endif
