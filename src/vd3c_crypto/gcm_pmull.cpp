/*
 * AES-GCM and GMAC (NIST SP 800-38D, 96-bit IVs, 128- and 256-bit keys) on
 * the ARMv8 Cryptography Extensions: counter mode with AESE/AESMC over four
 * blocks at a time, GHASH with PMULL in the bit-reflected domain of
 * accel_arm.h, four blocks per reduction (Horner's rule regrouped:
 * ((Y ^ X1) H^4) ^ (X2 H^3) ^ (X3 H^2) ^ (X4 H)). Seal encrypts and hashes
 * each run of 512 bytes while it is in the cache; open checks the tag over
 * the whole ciphertext before it decrypts anything, and wipes the buffer
 * when the tag is wrong, as the other paths do.
 */
#include "accel_arm.h"
#include "modes.h"

#if VD3C_ACCEL_ARM

namespace {

using namespace vd3c_arm;

inline uint64_t be64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int k = 0; k < 8; k++)
        v = (v << 8) | p[k];
    return v;
}

/* H^(i+1), i = 0..3, in the reflected form (vd3ck_gcm_ctx.hpow[i]). */
struct Powers {
    const uint8_t (*p)[16];
    uint64x2_t operator[](int i) const { return vreinterpretq_u64_u8(vld1q_u8(p[i])); }
};

/* GHASH of a byte run into y; a partial last block is zero-padded. */
uint64x2_t ghash(uint64x2_t y, const Powers &h, const uint8_t *d, size_t n)
{
    while (n >= 64) {
        Wide w = wide_zero();
        mul_acc(w, veorq_u64(y, to_poly(load16(d))), h[3]);
        mul_acc(w, to_poly(load16(d + 16)), h[2]);
        mul_acc(w, to_poly(load16(d + 32)), h[1]);
        mul_acc(w, to_poly(load16(d + 48)), h[0]);
        y = reduce(w);
        d += 64;
        n -= 64;
    }
    while (n >= 16) {
        y = gf_mul(veorq_u64(y, to_poly(load16(d))), h[0]);
        d += 16;
        n -= 16;
    }
    if (n > 0)
        y = gf_mul(veorq_u64(y, to_poly(load_partial(d, n))), h[0]);
    return y;
}

/* Counter mode over n bytes, the first block with counter ctr. */
template <class K>
void ctr_xor(const K &ks, uint32x4_t base, uint32_t ctr, uint8_t *d, size_t n)
{
    while (n >= 64) {
        uint8x16_t b[4] = {ctr_block(base, ctr), ctr_block(base, ctr + 1),
                           ctr_block(base, ctr + 2), ctr_block(base, ctr + 3)};
        aes_blocks<4>(ks, b);
        VD3C_UNROLL_ARM
        for (int i = 0; i < 4; i++)
            store16(d + 16 * i, veorq_u8(load16(d + 16 * i), b[i]));
        ctr += 4;
        d += 64;
        n -= 64;
    }
    while (n > 0) {
        uint8x16_t s = aes_block(ks, ctr_block(base, ctr));
        size_t len = n < 16 ? n : 16;
        if (len == 16)
            store16(d, veorq_u8(load16(d), s));
        else
            store_partial(d, veorq_u8(load_partial(d, len), s), len);
        ctr++;
        d += len;
        n -= len;
    }
}

inline uint32x4_t iv_words(const uint8_t iv[12])
{
    uint8_t j[16] = {0};
    memcpy(j, iv, 12);
    return vreinterpretq_u32_u8(load16(j));
}

/* Tag from the GHASH of the data (y), the lengths block and E(K, J0). */
template <class K>
void finish_tag(const K &ks, const Powers &h, uint32x4_t base, uint64x2_t y, size_t aadlen,
                size_t n, uint8_t tag[16])
{
    uint8_t lens[16];
    vd3c_gcm_len_block(lens, aadlen, n);
    y = gf_mul(veorq_u64(y, to_poly(load16(lens))), h[0]);
    store16(tag, veorq_u8(from_poly(y), aes_block(ks, ctr_block(base, 1))));
}

template <class K>
void seal_t(const vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad, size_t aadlen,
            uint8_t *d, size_t n, uint8_t tag[16])
{
    const K ks{c->aes.xk};
    const Powers h{c->hpow};
    const uint32x4_t base = iv_words(iv);
    uint64x2_t y = ghash(vdupq_n_u64(0), h, aad, aadlen);
    constexpr size_t kRun = 512;
    for (size_t off = 0; off < n; off += kRun) {
        size_t len = n - off < kRun ? n - off : kRun;
        ctr_xor(ks, base, static_cast<uint32_t>(2 + off / 16), d + off, len);
        y = ghash(y, h, d + off, len);
    }
    finish_tag(ks, h, base, y, aadlen, n, tag);
}

template <class K>
int open_t(const vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad, size_t aadlen,
           uint8_t *d, size_t n, const uint8_t tag[16])
{
    /* The 32-bit block counter limits a message to 2^36 - 32 bytes. */
    if (static_cast<uint64_t>(n) > (UINT64_C(1) << 36) - 32)
        return -1;
    const K ks{c->aes.xk};
    const Powers h{c->hpow};
    const uint32x4_t base = iv_words(iv);
    uint64x2_t y = ghash(vdupq_n_u64(0), h, aad, aadlen);
    y = ghash(y, h, d, n);
    uint8_t want[16];
    finish_tag(ks, h, base, y, aadlen, n, want);
    int ok = equal16(load16(want), load16(tag));
    vd3c_wipe(want, sizeof want);
    if (!ok) {
        vd3c_wipe(d, n); /* as every path does: nothing of a forgery is left */
        return -1;
    }
    ctr_xor(ks, base, 2, d, n);
    return 0;
}

template <class K>
void stream_update(vd3ck_gcm_open_st *st, const uint8_t *in, uint8_t *out, size_t n)
{
    const K ks{st->c->aes.xk};
    const Powers h{st->c->hpow};
    uint64x2_t y = vreinterpretq_u64_u8(load16(st->y));
    y = ghash(y, h, in, n);
    store16(st->y, vreinterpretq_u8_u64(y));
    if (out != in)
        memmove(out, in, n);
    ctr_xor(ks, iv_words(st->iv), st->ctr, out, n);
    st->ctr += static_cast<uint32_t>((n + 15) / 16);
}

template <class K>
void stream_tag(vd3ck_gcm_open_st *st, uint8_t tag[16])
{
    const K ks{st->c->aes.xk};
    const Powers h{st->c->hpow};
    finish_tag(ks, h, iv_words(st->iv), vreinterpretq_u64_u8(load16(st->y)),
               static_cast<size_t>(st->aadlen), static_cast<size_t>(st->n), tag);
}

/* H = E(K, 0) in the portable fields and its powers for the PMULL code. */
void init_hash(vd3ck_gcm_ctx *c)
{
    uint8_t hb[16] = {0};
    vd3ck_aes128_encrypt_armv8(&c->aes, hb, hb);
    c->Hh = be64(hb);
    c->Hl = be64(hb + 8);
    uint64x2_t h1 = to_poly(load16(hb));
    vd3c_wipe(hb, sizeof hb);
    uint64x2_t p = h1;
    for (int i = 0; i < 4; i++) {
        vst1q_u8(c->hpow[i], vreinterpretq_u8_u64(p));
        p = gf_mul(p, h1);
    }
    c->accel = 1;
}

} // namespace

extern "C" {

void vd3ck_gcm_init_pmull(vd3ck_gcm_ctx *c, const uint8_t key[16])
{
    vd3ck_aes128_setkey_armv8(&c->aes, key);
    init_hash(c);
}

void vd3ck_gcm_init256_pmull(vd3ck_gcm_ctx *c, const uint8_t key[32])
{
    vd3ck_aes256_setkey_armv8(&c->aes, key);
    init_hash(c);
}

void vd3ck_gcm_seal_pmull(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                          size_t aadlen, uint8_t *d, size_t n, uint8_t tag[16])
{
    if (c->aes.nr == 14)
        seal_t<Keys256>(c, iv, aad, aadlen, d, n, tag);
    else
        seal_t<Keys>(c, iv, aad, aadlen, d, n, tag);
}

int vd3ck_gcm_open_pmull(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                         size_t aadlen, uint8_t *d, size_t n, const uint8_t tag[16])
{
    if (c->aes.nr == 14)
        return open_t<Keys256>(c, iv, aad, aadlen, d, n, tag);
    return open_t<Keys>(c, iv, aad, aadlen, d, n, tag);
}

void vd3ck_gcm_open_init_pmull(vd3ck_gcm_open_st *st, const uint8_t *aad, size_t aadlen)
{
    const Powers h{st->c->hpow};
    store16(st->y, vreinterpretq_u8_u64(ghash(vdupq_n_u64(0), h, aad, aadlen)));
    st->ctr = 2;
}

void vd3ck_gcm_open_update_pmull(vd3ck_gcm_open_st *st, const uint8_t *in, uint8_t *out,
                                 size_t n)
{
    if (st->c->aes.nr == 14)
        stream_update<Keys256>(st, in, out, n);
    else
        stream_update<Keys>(st, in, out, n);
}

void vd3ck_gcm_open_tag_pmull(vd3ck_gcm_open_st *st, uint8_t tag[16])
{
    if (st->c->aes.nr == 14)
        stream_tag<Keys256>(st, tag);
    else
        stream_tag<Keys>(st, tag);
}

void vd3ck_gcm_tag_only_pmull(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                              size_t aadlen, uint8_t tag[16])
{
    if (c->aes.nr == 14)
        seal_t<Keys256>(c, iv, aad, aadlen, nullptr, 0, tag);
    else
        seal_t<Keys>(c, iv, aad, aadlen, nullptr, 0, tag);
}

} /* extern "C" */

#endif
