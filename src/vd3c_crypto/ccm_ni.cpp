/*
 * AES-128-CCM (NIST SP 800-38C) with an 11-byte nonce and a 16-byte tag on
 * AES-NI, with the same formatting as the portable code (ccm.cpp): B0 flags
 * 0x7B or 0x3B, the 2-byte associated-data length below 0xFF00 and the
 * 0xFFFE form with 32 bits above, counter blocks with flags 0x03.
 *
 * The CBC-MAC is one long dependency chain; each of its blocks is encrypted
 * together with one counter block, round by round, so the counter mode runs
 * in the gaps of the chain. Seal pairs the MAC of block i with the key
 * stream of block i; open needs the plaintext before its MAC, so it pairs
 * the MAC of block i with the key stream of block i + 1.
 */
#include "accel_x86.h"

#if VD3C_ACCEL_X86

namespace {

using namespace vd3cx;

/* CBC-MAC over B0 and the encoded associated data: the chaining value. */
VD3C_TGT_AES __m128i mac_head(const Keys &ks, const uint8_t nonce[11], const uint8_t *aad,
                              size_t alen, size_t n)
{
    uint8_t b0[16];
    b0[0] = static_cast<uint8_t>((alen > 0 ? 0x40 : 0x00) | (((16 - 2) / 2) << 3) | (4 - 1));
    memcpy(b0 + 1, nonce, 11);
    b0[12] = static_cast<uint8_t>(n >> 24);
    b0[13] = static_cast<uint8_t>(n >> 16);
    b0[14] = static_cast<uint8_t>(n >> 8);
    b0[15] = static_cast<uint8_t>(n);
    __m128i x = aes_block(ks, load16(b0));
    if (alen == 0)
        return x;
    uint8_t blk[16] = {0};
    size_t hl;
    if (alen < 0xFF00) {
        blk[0] = static_cast<uint8_t>(alen >> 8);
        blk[1] = static_cast<uint8_t>(alen);
        hl = 2;
    } else {
        blk[0] = 0xFF;
        blk[1] = 0xFE;
        blk[2] = static_cast<uint8_t>(alen >> 24);
        blk[3] = static_cast<uint8_t>(alen >> 16);
        blk[4] = static_cast<uint8_t>(alen >> 8);
        blk[5] = static_cast<uint8_t>(alen);
        hl = 6;
    }
    size_t take = alen < 16 - hl ? alen : 16 - hl;
    memcpy(blk + hl, aad, take);
    x = aes_block(ks, _mm_xor_si128(x, load16(blk)));
    aad += take;
    alen -= take;
    while (alen >= 16) {
        x = aes_block(ks, _mm_xor_si128(x, load16(aad)));
        aad += 16;
        alen -= 16;
    }
    if (alen > 0)
        x = aes_block(ks, _mm_xor_si128(x, load_partial(aad, alen)));
    return x;
}

/* Byte-reversed counter block 0: flags 0x03, the nonce, counter 0. */
VD3C_TGT_AES inline __m128i a0_rev(const uint8_t nonce[11])
{
    uint8_t a[16];
    a[0] = 4 - 1;
    memcpy(a + 1, nonce, 11);
    a[12] = a[13] = a[14] = a[15] = 0;
    return bswap128(load16(a));
}

} // namespace

extern "C" {

VD3C_TGT_AES void vd3ck_ccm_seal_ni(vd3ck_ccm_ctx *c, const uint8_t nonce[11],
                                    const uint8_t *aad, size_t alen, uint8_t *d, size_t n,
                                    uint8_t tag[16])
{
    Keys ks;
    load_keys(&c->aes, ks);
    __m128i x = mac_head(ks, nonce, aad, alen, n);
    __m128i ar = a0_rev(nonce);
    uint32_t i = 1;
    while (n >= 16) {
        __m128i p = load16(d);
        __m128i m = _mm_xor_si128(x, p), s = ctr_at(ar, i);
        aes_pair(ks, m, s);
        x = m;
        store16(d, _mm_xor_si128(p, s));
        d += 16;
        n -= 16;
        i++;
    }
    if (n > 0) {
        __m128i p = load_partial(d, n);
        __m128i m = _mm_xor_si128(x, p), s = ctr_at(ar, i);
        aes_pair(ks, m, s);
        x = m;
        store_partial(d, _mm_xor_si128(p, s), n);
    }
    __m128i s0 = aes_block(ks, bswap128(ar));
    store16(tag, _mm_xor_si128(x, s0));
}

VD3C_TGT_AES int vd3ck_ccm_open_ni(vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad,
                                   size_t alen, uint8_t *d, size_t n, const uint8_t tag[16])
{
    /* The 4-byte length field cannot describe more. */
    if (static_cast<uint64_t>(n) > 0xFFFFFFFFULL) {
        vd3c_wipe(d, n);
        return -1;
    }
    Keys ks;
    load_keys(&c->aes, ks);
    __m128i ar = a0_rev(nonce);
    /* S0 and the key stream of block 1 first, the MAC head meanwhile. */
    __m128i s0 = bswap128(ar), s = ctr_at(ar, 1);
    aes_pair(ks, s0, s);
    __m128i x = mac_head(ks, nonce, aad, alen, n);
    uint8_t *q = d;
    size_t left = n;
    uint32_t i = 2;
    while (left >= 16) {
        __m128i p = _mm_xor_si128(load16(q), s);
        store16(q, p);
        __m128i m = _mm_xor_si128(x, p);
        s = ctr_at(ar, i);
        aes_pair(ks, m, s);
        x = m;
        q += 16;
        left -= 16;
        i++;
    }
    if (left > 0) {
        __m128i p = _mm_xor_si128(load_partial(q, left), s);
        /* Bytes beyond the message are zero in the MAC's last block. */
        uint8_t b[16];
        store16(b, p);
        memset(b + left, 0, 16 - left);
        memcpy(q, b, left);
        x = aes_block(ks, _mm_xor_si128(x, load16(b)));
        vd3c_wipe(b, sizeof b);
    }
    int ok = equal16(_mm_xor_si128(x, s0), load16(tag));
#if defined(VD3C_CRYPTO_FAULT) && VD3C_CRYPTO_FAULT == 22
    ok = 1; /* injected fault for the self-test's own test */
#endif
    if (!ok) {
        vd3c_wipe(d, n);
        return -1;
    }
    return 0;
}

} /* extern "C" */

#endif
