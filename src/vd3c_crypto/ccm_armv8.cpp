/*
 * AES-CCM (NIST SP 800-38C) with an 11-byte nonce and a 16-byte tag on the
 * ARMv8 AES instructions, for AES-128 and AES-256 keys (templates over the
 * round count), with the same formatting as the portable code (ccm.cpp):
 * B0 flags 0x7B or 0x3B, the 2-byte associated-data length below 0xFF00
 * and the 0xFFFE form with 32 bits above, counter blocks with flags 0x03.
 *
 * The CBC-MAC is one long dependency chain; each of its blocks is
 * encrypted together with one counter block, round by round, so the counter
 * mode runs in the gaps of the chain. Seal pairs the MAC of block i with the
 * key stream of block i; open needs each plaintext block before the chain
 * reaches it, so its key stream runs one block ahead.
 */
#include "accel_arm.h"
#include "modes.h"

#if VD3C_ACCEL_ARM

namespace {

using namespace vd3c_arm;

/* One step of the CBC-MAC chain. */
template <class K>
struct MacStep {
    const K &ks;
    uint8x16_t x;
    void operator()(const uint8_t *blk) { x = aes_block(ks, veorq_u8(x, load16(blk))); }
};

/* CBC-MAC over B0 and the encoded associated data: the chaining value. */
template <class K>
uint8x16_t mac_head(const K &ks, const uint8_t nonce[11], const uint8_t *aad, size_t alen,
                    size_t n)
{
    MacStep<K> m{ks, vdupq_n_u8(0)};
    vd3c_ccm_head_blocks(nonce, aad, alen, n, m);
    return m.x;
}

/* Counter block 0 (flags 0x03, the nonce, counter 0) as four words. */
inline uint32x4_t a0_words(const uint8_t nonce[11])
{
    uint8_t a[16];
    vd3c_ccm_ctr(a, nonce, 0);
    return vreinterpretq_u32_u8(load16(a));
}

template <class K>
void seal_t(const vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad, size_t alen,
            uint8_t *d, size_t n, uint8_t tag[16])
{
    const K ks{c->aes.xk};
    uint8x16_t x = mac_head(ks, nonce, aad, alen, n);
    const uint32x4_t a0 = a0_words(nonce);
    for (size_t off = 0, i = 1; off < n; off += 16, i++) {
        size_t len = n - off < 16 ? n - off : 16;
        uint8x16_t p = len == 16 ? load16(d + off) : load_partial(d + off, len);
        uint8x16_t b[2] = {veorq_u8(x, p), ctr_block(a0, static_cast<uint32_t>(i))};
        aes_blocks<2>(ks, b);
        x = b[0];
        if (len == 16)
            store16(d + off, veorq_u8(p, b[1]));
        else
            store_partial(d + off, veorq_u8(p, b[1]), len);
    }
    store16(tag, veorq_u8(x, aes_block(ks, vreinterpretq_u8_u32(a0))));
}

template <class K>
int open_t(const vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad, size_t alen,
           uint8_t *d, size_t n, const uint8_t tag[16])
{
    /* The 4-byte length field cannot describe more. */
    if ((static_cast<uint64_t>(n) >> 32) != 0) {
        vd3c_wipe(d, n);
        return -1;
    }
    const K ks{c->aes.xk};
    const uint32x4_t a0 = a0_words(nonce);
    uint8x16_t b[2] = {vreinterpretq_u8_u32(a0), ctr_block(a0, 1)};
    aes_blocks<2>(ks, b);
    const uint8x16_t s0 = b[0];
    uint8x16_t s = b[1];
    uint8x16_t x = mac_head(ks, nonce, aad, alen, n);
    for (size_t off = 0, i = 2; off < n; off += 16, i++) {
        size_t len = n - off < 16 ? n - off : 16;
        uint8x16_t p;
        if (len == 16) {
            p = veorq_u8(load16(d + off), s);
            store16(d + off, p);
        } else {
            store_partial(d + off, veorq_u8(load_partial(d + off, len), s), len);
            p = load_partial(d + off, len);
        }
        /* The MAC of this block with the key stream of the next. */
        uint8x16_t m[2] = {veorq_u8(x, p), ctr_block(a0, static_cast<uint32_t>(i))};
        aes_blocks<2>(ks, m);
        x = m[0];
        s = m[1];
    }
    const int ok = equal16(veorq_u8(x, s0), load16(tag));
    return vd3c_ccm_verdict(ok, d, n);
}

} // namespace

extern "C" {

void vd3ck_ccm_seal_armv8(vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad,
                          size_t alen, uint8_t *d, size_t n, uint8_t tag[16])
{
    if (c->aes.nr == 14)
        seal_t<Keys256>(c, nonce, aad, alen, d, n, tag);
    else
        seal_t<Keys>(c, nonce, aad, alen, d, n, tag);
}

int vd3ck_ccm_open_armv8(vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad,
                         size_t alen, uint8_t *d, size_t n, const uint8_t tag[16])
{
    if (c->aes.nr == 14)
        return open_t<Keys256>(c, nonce, aad, alen, d, n, tag);
    return open_t<Keys>(c, nonce, aad, alen, d, n, tag);
}

} /* extern "C" */

#endif
