/*
 * Private to the crypto unit: the formatting that every implementation of a
 * mode shares, whatever carries its blocks (the portable files, AES-NI,
 * ARMv8).
 *
 *  - CCM (NIST SP 800-38C A.2) with an 11-byte nonce, a 4-byte length field
 *    and a 16-byte tag: B0 (flags 0x7B with associated data, 0x3B without),
 *    the first block of the associated data (2-byte length below 0xFF00,
 *    0xFFFE and 32 bits above), counter blocks (flags 0x03).
 *  - CMAC (SP 800-38B 6.2): the last block, complete (XOR K1) or padded
 *    with 0x80 and zeros (XOR K2).
 *  - GCM (SP 800-38D 7.1): the block of the two bit lengths closing GHASH,
 *    and the tag comparison in constant time.
 */
#ifndef VD3C_CRYPTO_MODES_H
#define VD3C_CRYPTO_MODES_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "vd3c_crypto/crypto.h"

static inline void vd3c_put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static inline void vd3c_put_be64(uint8_t *p, uint64_t v)
{
    vd3c_put_be32(p, (uint32_t)(v >> 32));
    vd3c_put_be32(p + 4, (uint32_t)v);
}

/* CCM B0 for a message of n bytes (n below 2^32; callers check). */
static inline void vd3c_ccm_b0(uint8_t b0[16], const uint8_t nonce[11], size_t alen, size_t n)
{
    b0[0] = (uint8_t)((alen > 0 ? 0x40 : 0x00) | (((16 - 2) / 2) << 3) | (4 - 1));
    memcpy(b0 + 1, nonce, 11);
    vd3c_put_be32(b0 + 12, (uint32_t)n);
}

/* CCM counter block i. */
static inline void vd3c_ccm_ctr(uint8_t a[16], const uint8_t nonce[11], uint32_t i)
{
    a[0] = 4 - 1;
    memcpy(a + 1, nonce, 11);
    vd3c_put_be32(a + 12, i);
}

/* The first CBC-MAC block of the associated data (alen > 0): its length
 * encoding and as many bytes of aad as fit, zero-padded. Returns the count
 * of aad bytes it took. */
static inline size_t vd3c_ccm_aad_head(uint8_t blk[16], const uint8_t *aad, size_t alen)
{
    size_t hl;
    memset(blk, 0, 16);
    if (alen < 0xFF00) {
        blk[0] = (uint8_t)(alen >> 8);
        blk[1] = (uint8_t)alen;
        hl = 2;
    } else {
        blk[0] = 0xFF;
        blk[1] = 0xFE;
        vd3c_put_be32(blk + 2, (uint32_t)alen);
        hl = 6;
    }
    size_t take = alen < 16 - hl ? alen : 16 - hl;
    memcpy(blk + hl, aad, take);
    return take;
}

#ifdef __cplusplus
/* B0 and the encoded associated data as the CBC-MAC sees them: step(blk)
 * once for each 16-byte block in order (the last one zero-padded), so each
 * implementation supplies only its chain step x = E(x ^ blk). */
template <class Step>
inline void vd3c_ccm_head_blocks(const uint8_t nonce[11], const uint8_t *aad, size_t alen,
                                 size_t n, Step &&step)
{
    uint8_t b[16];
    vd3c_ccm_b0(b, nonce, alen, n);
    step(static_cast<const uint8_t *>(b));
    if (alen > 0) {
        const size_t take = vd3c_ccm_aad_head(b, aad, alen);
        step(static_cast<const uint8_t *>(b));
        aad += take;
        alen -= take;
        for (; alen >= 16; aad += 16, alen -= 16)
            step(aad);
        if (alen > 0) {
            memset(b, 0, sizeof b);
            memcpy(b, aad, alen);
            step(static_cast<const uint8_t *>(b));
        }
    }
}
#endif

/* CMAC's held block: fills c->buf from *d (at most to 16 bytes), moving
 * *d and *n past what it took. The held block is chained only once more
 * input follows, so the last block of a message stays for final. */
static inline void vd3c_cmac_fill(vd3ck_cmac_ctx *c, const uint8_t **d, size_t *n)
{
    size_t take = 16 - c->n;
    if (take > *n)
        take = *n;
    memcpy(c->buf + c->n, *d, take);
    c->n += take;
    *d += take;
    *n -= take;
}

/* CMAC's last block: the n (0..16) buffered bytes of buf, XOR K1 when
 * complete, else padded and XOR K2; then XOR the chain value mac. */
static inline void vd3c_cmac_last(uint8_t last[16], const uint8_t buf[16], size_t n,
                                  const uint8_t k1[16], const uint8_t k2[16],
                                  const uint8_t mac[16])
{
    const uint8_t *k = k1;
    if (n == 16) {
        memcpy(last, buf, 16);
    } else {
        memset(last, 0, 16);
        if (n > 0)
            memcpy(last, buf, n);
        last[n] = 0x80;
        k = k2;
    }
    for (int i = 0; i < 16; i++)
        last[i] = (uint8_t)(last[i] ^ k[i] ^ mac[i]);
}

/* GCM's closing GHASH block: the bit lengths of the associated data and of
 * the ciphertext, big-endian. */
static inline void vd3c_gcm_len_block(uint8_t blk[16], size_t aadlen, size_t n)
{
    vd3c_put_be64(blk, (uint64_t)aadlen * 8);
    vd3c_put_be64(blk + 8, (uint64_t)n * 8);
}

/* GCM's J0 for a 96-bit IV: IV || 00 00 00 01. */
static inline void vd3c_gcm_j0(uint8_t j0[16], const uint8_t iv[12])
{
    memcpy(j0, iv, 12);
    vd3c_put_be32(j0 + 12, 1);
}

/* 0 when the 16 bytes of a and b agree, else nonzero; no early exit. */
static inline unsigned int vd3c_tag_diff(const uint8_t a[16], const uint8_t b[16])
{
    unsigned int d = 0;
    for (int i = 0; i < 16; i++)
        d |= (unsigned int)(a[i] ^ b[i]);
    return d;
}

/* The end of a CCM open: 0 when ok, else the output wiped and -1 (the
 * self-test's fault 22 accepts every CCM tag, to test the self-test). */
static inline int vd3c_ccm_verdict(int ok, uint8_t *d, size_t n)
{
#if defined(VD3C_CRYPTO_FAULT) && VD3C_CRYPTO_FAULT == 22
    ok = 1;
#endif
    if (!ok) {
        vd3c_wipe(d, n);
        return -1;
    }
    return 0;
}

#endif
