/*
 * AES-CCM (NIST SP 800-38C) with an 11-byte nonce and a 16-byte tag on
 * AES-NI, for AES-128 and AES-256 keys (templates over the round count), with the same formatting as the portable code (ccm.cpp): B0 flags
 * 0x7B or 0x3B, the 2-byte associated-data length below 0xFF00 and the
 * 0xFFFE form with 32 bits above, counter blocks with flags 0x03.
 *
 * The CBC-MAC is one long dependency chain; each of its blocks is encrypted
 * together with one counter block, round by round, so the counter mode runs
 * in the gaps of the chain, and the chain's XOR with the next block and the
 * first round key is folded into the last round key (aes_tail). Seal pairs
 * the MAC of block i with the key stream of block i; open needs each
 * plaintext block before the chain reaches it, so its key stream runs two
 * blocks ahead.
 */
#include "accel_x86.h"
#include "modes.h"

#if VD3C_ACCEL_X86

namespace {

using namespace vd3c_x86;

/* One step of the CBC-MAC chain. */
template <class K>
struct MacStep {
    const K &ks;
    __m128i x;
    VD3C_TGT_AES void operator()(const uint8_t *blk) { x = aes_block(ks, _mm_xor_si128(x, load16(blk))); }
};

/* CBC-MAC over B0 and the encoded associated data: the chaining value. */
template <class K>
VD3C_TGT_AES __m128i mac_head(const K &ks, const uint8_t nonce[11], const uint8_t *aad,
                              size_t alen, size_t n)
{
    MacStep<K> m{ks, _mm_setzero_si128()};
    vd3c_ccm_head_blocks(nonce, aad, alen, n, m);
    return m.x;
}

/* Byte-reversed counter block 0: flags 0x03, the nonce, counter 0. */
VD3C_TGT_AES inline __m128i a0_rev(const uint8_t nonce[11])
{
    uint8_t a[16];
    vd3c_ccm_ctr(a, nonce, 0);
    return bswap128(load16(a));
}



template <class K>
VD3C_TGT_AES void seal_t(vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad,
                         size_t alen, uint8_t *d, size_t n, uint8_t tag[16])
{
    K ks;
    load_keys(&c->aes, ks);
    const __m128i k0 = ks.k[0], klast = ks.k[K::nr], fold = _mm_xor_si128(k0, klast);
    __m128i x = mac_head(ks, nonce, aad, alen, n);
    __m128i ar = a0_rev(nonce);
    size_t nb = (n + 15) / 16;
    if (nb > 0) {
        /* Block i (counter i + 1): the MAC chain u carries x ^ P_i ^ k0,
         * its last round key folds in P_(i+1). */
        __m128i p = n >= 16 ? load16(d) : load_partial(d, n);
        __m128i u = _mm_xor_si128(_mm_xor_si128(x, p), k0);
        for (size_t i = 0; i < nb; i++) {
            size_t off = 16 * i, len = n - off < 16 ? n - off : 16;
            __m128i pn = _mm_setzero_si128(), last = klast;
            if (i + 1 < nb) {
                size_t o2 = off + 16;
                pn = n - o2 >= 16 ? load16(d + o2) : load_partial(d + o2, n - o2);
                last = _mm_xor_si128(fold, pn);
            }
            __m128i s = _mm_xor_si128(ctr_at(ar, static_cast<uint32_t>(i + 1)), k0);
            aes_pair_tail(ks, u, last, s, klast);
            if (len == 16)
                store16(d + off, _mm_xor_si128(p, s));
            else
                store_partial(d + off, _mm_xor_si128(p, s), len);
            p = pn;
        }
        x = u;
    }
    __m128i s0 = aes_block(ks, bswap128(ar));
    store16(tag, _mm_xor_si128(x, s0));
}

template <class K>
VD3C_TGT_AES int open_t(vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad,
                        size_t alen, uint8_t *d, size_t n, const uint8_t tag[16])
{
    /* The 4-byte length field cannot describe more. */
    if (static_cast<uint64_t>(n) > 0xFFFFFFFFULL) {
        vd3c_wipe(d, n);
        return -1;
    }
    K ks;
    load_keys(&c->aes, ks);
    const __m128i k0 = ks.k[0], klast = ks.k[K::nr], fold = _mm_xor_si128(k0, klast);
    __m128i ar = a0_rev(nonce);
    /* S0 and the key streams of blocks 0 and 1 (counters 1, 2) first. */
    __m128i b[3] = {bswap128(ar), ctr_at(ar, 1), ctr_at(ar, 2)};
    aes_blocks<3>(ks, b);
    __m128i s0 = b[0];
    __m128i x = mac_head(ks, nonce, aad, alen, n);
    size_t nb = (n + 15) / 16;
    if (nb > 0) {
        /* Plaintext block i = C_i ^ S_i, written back at once; the MAC
         * chain needs P_(i+1) for its last round key, so the key stream
         * runs two blocks ahead of the chain. */
        size_t len = n < 16 ? n : 16;
        __m128i p = _mm_and_si128(_mm_xor_si128(len == 16 ? load16(d) : load_partial(d, len), b[1]),
                                  mask_first(len));
        store_partial(d, p, len);
        __m128i ksn = b[2];
        __m128i u = _mm_xor_si128(_mm_xor_si128(x, p), k0);
        for (size_t i = 0; i < nb; i++) {
            __m128i last = klast;
            if (i + 1 < nb) {
                size_t o2 = 16 * (i + 1), l2 = n - o2 < 16 ? n - o2 : 16;
                __m128i pn;
                if (l2 == 16) {
                    pn = _mm_xor_si128(load16(d + o2), ksn);
                    store16(d + o2, pn);
                } else {
                    pn = _mm_and_si128(_mm_xor_si128(load_partial(d + o2, l2), ksn),
                                       mask_first(l2));
                    store_partial(d + o2, pn, l2);
                }
                last = _mm_xor_si128(fold, pn);
            }
            __m128i s = _mm_xor_si128(ctr_at(ar, static_cast<uint32_t>(i + 3)), k0);
            aes_pair_tail(ks, u, last, s, klast);
            ksn = s;
        }
        x = u;
    }
    const int ok = equal16(_mm_xor_si128(x, s0), load16(tag));
    return vd3c_ccm_verdict(ok, d, n);
}

} // namespace

extern "C" {

VD3C_TGT_AES void vd3ck_ccm_seal_ni(vd3ck_ccm_ctx *c, const uint8_t nonce[11],
                                    const uint8_t *aad, size_t alen, uint8_t *d, size_t n,
                                    uint8_t tag[16])
{
    if (c->aes.nr == 14)
        seal_t<Keys256>(c, nonce, aad, alen, d, n, tag);
    else
        seal_t<Keys>(c, nonce, aad, alen, d, n, tag);
}

VD3C_TGT_AES int vd3ck_ccm_open_ni(vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad,
                                   size_t alen, uint8_t *d, size_t n, const uint8_t tag[16])
{
    if (c->aes.nr == 14)
        return open_t<Keys256>(c, nonce, aad, alen, d, n, tag);
    return open_t<Keys>(c, nonce, aad, alen, d, n, tag);
}

} /* extern "C" */

#endif
