/*
 * AES-CCM (NIST SP 800-38C, 128- and 256-bit keys) with an 11-byte nonce (4-byte length field)
 * and a 16-byte tag. Associated data up to 65279 bytes carries the 2-byte
 * length encoding; longer runs use the 0xFFFE form with 32 bits.
 *
 * On the portable path the CBC-MAC chain and counter mode share each pass of
 * the bitsliced AES (aes_ct64.cpp): one pass encrypts the MAC block of data
 * block j together with the counter block that data block needs (j when
 * sealing; j + 1 when opening, since the MAC covers the plaintext). The chain
 * is serial, so this is one pass per 16 bytes whatever the pass width.
 */
#include <string.h>

#include "accel.h"

namespace {

inline void xor_into(uint8_t *d, const uint8_t *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        d[i] ^= s[i];
}

inline void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

/* Scratch of one pass: slot 0 the MAC chain, slots 1.. counter blocks. */
struct Pass {
    uint8_t b[4][16];
    ~Pass() { vd3c_wipe(b, sizeof b); }
};

inline void counter_block(const uint8_t nonce[11], uint32_t i, uint8_t out[16])
{
    out[0] = 4 - 1;
    memcpy(out + 1, nonce, 11);
    put_be32(out + 12, i);
}

/* B0 and the encoded associated data through the chain: x receives the
 * chain value, s0 AES(K, counter 0) and, when want_ks1, ks1 AES(K,
 * counter 1); all from the first pass. */
void prologue(const vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad, size_t alen,
              size_t n, Pass &p, uint8_t s0[16], uint8_t ks1[16])
{
    uint8_t *x = p.b[0];
    x[0] = static_cast<uint8_t>((alen > 0 ? 0x40 : 0x00) | (((16 - 2) / 2) << 3) | (4 - 1));
    memcpy(x + 1, nonce, 11);
    put_be32(x + 12, static_cast<uint32_t>(n));
    counter_block(nonce, 0, p.b[1]);
    counter_block(nonce, 1, p.b[2]);
    vd3ck_aes_blocks_port(&c->aes, p.b[0], p.b[0], 3);
    memcpy(s0, p.b[1], 16);
    memcpy(ks1, p.b[2], 16);

    if (alen > 0) {
        uint8_t blk[16] = {0};
        size_t hl;
        if (alen < 0xFF00) {
            blk[0] = static_cast<uint8_t>(alen >> 8);
            blk[1] = static_cast<uint8_t>(alen);
            hl = 2;
        } else {
            blk[0] = 0xFF;
            blk[1] = 0xFE;
            put_be32(blk + 2, static_cast<uint32_t>(alen));
            hl = 6;
        }
        size_t take = alen < 16 - hl ? alen : 16 - hl;
        memcpy(blk + hl, aad, take);
        xor_into(x, blk, 16);
        vd3ck_aes_blocks_port(&c->aes, x, x, 1);
        aad += take;
        alen -= take;
        while (alen > 0) {
            take = alen < 16 ? alen : 16;
            xor_into(x, aad, take);
            vd3ck_aes_blocks_port(&c->aes, x, x, 1);
            aad += take;
            alen -= take;
        }
    }
}

/* tag = MAC ^ S0, or the OR of its differences from want when checking. */
unsigned int tag_diff(const uint8_t mac[16], const uint8_t s0[16], const uint8_t *want,
                      uint8_t *out)
{
    unsigned int diff = 0;
    for (int k = 0; k < 16; k++) {
        const uint8_t t = static_cast<uint8_t>(mac[k] ^ s0[k]);
        if (out)
            out[k] = t;
        else
            diff |= static_cast<unsigned int>(t ^ want[k]);
    }
    return diff;
}

} // namespace

extern "C" {

void vd3ck_ccm_init_port(vd3ck_ccm_ctx *c, const uint8_t key[16])
{
    vd3ck_aes128_setkey(&c->aes, key);
}

void vd3ck_ccm_init256_port(vd3ck_ccm_ctx *c, const uint8_t key[32])
{
    vd3ck_aes256_setkey(&c->aes, key);
}

void vd3ck_ccm_seal_port(vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad,
                         size_t alen, uint8_t *d, size_t n, uint8_t tag[16])
{
    Pass p;
    uint8_t s0[16], ks[16];
    prologue(c, nonce, aad, alen, n, p, s0, ks);
    uint32_t i = 1;
    for (size_t off = 0; off < n; off += 16, i++) {
        const size_t take = n - off < 16 ? n - off : 16;
        /* Block 1 uses the keystream the prologue made. */
        const bool ctr = i > 1;
        xor_into(p.b[0], d + off, take);
        if (ctr)
            counter_block(nonce, i, p.b[1]);
        vd3ck_aes_blocks_port(&c->aes, p.b[0], p.b[0], ctr ? 2 : 1);
        if (ctr)
            memcpy(ks, p.b[1], 16);
        xor_into(d + off, ks, take);
    }
    (void)tag_diff(p.b[0], s0, nullptr, tag);
    vd3c_wipe(s0, sizeof s0);
    vd3c_wipe(ks, sizeof ks);
}

int vd3ck_ccm_open_port(vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad,
                        size_t alen, uint8_t *d, size_t n, const uint8_t tag[16])
{
    /* The 4-byte length field cannot describe more. */
    if ((static_cast<uint64_t>(n) >> 32) != 0) {
        vd3c_wipe(d, n);
        return -1;
    }
    Pass p;
    uint8_t s0[16], ks[16];
    prologue(c, nonce, aad, alen, n, p, s0, ks);
    uint32_t i = 1;
    for (size_t off = 0; off < n; off += 16, i++) {
        const size_t take = n - off < 16 ? n - off : 16;
        xor_into(d + off, ks, take);
        xor_into(p.b[0], d + off, take);
        const bool more = n - off > 16;
        if (more)
            counter_block(nonce, i + 1, p.b[1]);
        vd3ck_aes_blocks_port(&c->aes, p.b[0], p.b[0], more ? 2 : 1);
        if (more)
            memcpy(ks, p.b[1], 16);
    }
    unsigned int diff = tag_diff(p.b[0], s0, tag, nullptr);
    vd3c_wipe(s0, sizeof s0);
    vd3c_wipe(ks, sizeof ks);
#if defined(VD3C_CRYPTO_FAULT) && VD3C_CRYPTO_FAULT == 22
    diff = 0; /* injected fault for the self-test's own test */
#endif
    if (diff != 0) {
        vd3c_wipe(d, n);
        return -1;
    }
    return 0;
}

} /* extern "C" */
