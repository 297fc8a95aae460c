/*
 * AES-GCM and GMAC (128- and 256-bit keys) with 96-bit IVs (NIST SP 800-38D). GHASH multiplies
 * bit by bit in GF(2^128) with the reduction constant 0xE1 || 0^120, using
 * masks rather than branches on secret bits.
 */
#include <string.h>

#include "accel.h"

namespace {

inline uint64_t be64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int k = 0; k < 8; k++)
        v = (v << 8) | p[k];
    return v;
}

inline void put_be64(uint8_t *p, uint64_t v)
{
    for (int k = 0; k < 8; k++)
        p[k] = static_cast<uint8_t>(v >> (56 - 8 * k));
}

/* (yh, yl) = (yh, yl) * H. */
void gf_mul(uint64_t &yh, uint64_t &yl, uint64_t hh, uint64_t hl)
{
    // Shift and add: v holds H times x^i in round i, and z sums the v of those rounds whose bit of
    // y is set.
    uint64_t zh = 0, zl = 0, vh = hh, vl = hl;
    for (int i = 0; i < 128; i++) {
        uint64_t word = i < 64 ? yh : yl;
        // Bits are taken from the most significant end, as GCM puts the coefficient of x^0 there.
        // Round 0 reads bit 63 of yh, round 64 bit 63 of yl.
        uint64_t bit = (word >> (63 - (i & 63))) & 1;
        // All ones for a set bit, zero for a clear one.
        uint64_t m = 0 - bit;
        zh ^= vh & m;
        zl ^= vl & m;
        uint64_t lsb = vl & 1;
        // vl takes the low bit of vh, so it must be shifted before vh is. The bit that leaves vl
        // stands for x^128 and is folded back into the top of vh.
        vl = (vl >> 1) | (vh << 63);
        vh = (vh >> 1) ^ ((0 - lsb) & 0xE100000000000000ULL);
    }
    // y is replaced only now because every round still reads its bits.
    yh = zh;
    yl = zl;
}

} // namespace

/* GHASH over a byte run; a partial last block is zero-padded. */
static void vd3ck_ghash_blocks(const vd3ck_gcm_ctx *c, uint64_t &yh, uint64_t &yl,
                               const uint8_t *d, size_t n)
{
    while (n > 0) {
        // Each call pads its own last block, so associated data and ciphertext both start on a
        // block boundary. A 20-byte run gives one full block and one of 4 bytes and 12 zeros; an
        // empty run leaves y unchanged.
        uint8_t blk[16] = {0};
        size_t take = n < 16 ? n : 16;
        memcpy(blk, d, take);
        yh ^= be64(blk);
        yl ^= be64(blk + 8);
        gf_mul(yh, yl, c->Hh, c->Hl);
        d += take;
        n -= take;
    }
}

/* Counter mode starting at counter 2 (J0 + 1). */
static void vd3ck_gcm_crypt(const vd3ck_gcm_ctx *c, const uint8_t iv[12], uint8_t *d, size_t n)
{
    uint8_t ctr[16], ks[16];
    memcpy(ctr, iv, 12);
    // Counter 1 is J0, whose encryption masks the tag, so the data must not use it.
    uint32_t i = 2;
    while (n > 0) {
        ctr[12] = static_cast<uint8_t>(i >> 24);
        ctr[13] = static_cast<uint8_t>(i >> 16);
        ctr[14] = static_cast<uint8_t>(i >> 8);
        ctr[15] = static_cast<uint8_t>(i);
        // This call also serves contexts keyed by vd3ck_aes256_setkey.
        vd3ck_aes128_encrypt(&c->aes, ctr, ks);
        size_t take = n < 16 ? n : 16;
        for (size_t k = 0; k < take; k++)
            d[k] ^= ks[k];
        d += take;
        n -= take;
        i++;
    }
    vd3c_wipe(ks, sizeof ks);
}

/* Tag = AES(K, J0) XOR GHASH(aad, ciphertext, lengths). */
static void vd3ck_gcm_tag(const vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                          size_t aadlen, const uint8_t *ct, size_t n, uint8_t tag[16])
{
    uint64_t yh = 0, yl = 0;
    vd3ck_ghash_blocks(c, yh, yl, aad, aadlen);
    vd3ck_ghash_blocks(c, yh, yl, ct, n);
    // The last GHASH block holds both lengths in bits, associated data in the high word: 20 bytes
    // enter as 160.
    yh ^= static_cast<uint64_t>(aadlen) * 8;
    yl ^= static_cast<uint64_t>(n) * 8;
    gf_mul(yh, yl, c->Hh, c->Hl);
    uint8_t j0[16];
    memcpy(j0, iv, 12);
    j0[12] = 0;
    j0[13] = 0;
    j0[14] = 0;
    j0[15] = 1;
    uint8_t ek[16];
    vd3ck_aes128_encrypt(&c->aes, j0, ek);
    put_be64(tag, yh);
    put_be64(tag + 8, yl);
    for (int k = 0; k < 16; k++)
        tag[k] ^= ek[k];
    vd3c_wipe(ek, sizeof ek);
}

extern "C" {

void vd3ck_gcm_init_port(vd3ck_gcm_ctx *c, const uint8_t key[16])
{
    uint8_t h[16] = {0};
    vd3ck_aes128_setkey(&c->aes, key);
    vd3ck_aes128_encrypt(&c->aes, h, h);
    c->Hh = be64(h);
    c->Hl = be64(h + 8);
    vd3c_wipe(h, sizeof h);
}

void vd3ck_gcm_init256_port(vd3ck_gcm_ctx *c, const uint8_t key[32])
{
    uint8_t h[16] = {0};
    vd3ck_aes256_setkey(&c->aes, key);
    vd3ck_aes128_encrypt(&c->aes, h, h);
    c->Hh = be64(h);
    c->Hl = be64(h + 8);
    vd3c_wipe(h, sizeof h);
}

void vd3ck_gcm_seal_port(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad, size_t aadlen,
                    uint8_t *d, size_t n, uint8_t tag[16])
{
    // Encryption runs first, in place, because the tag covers the ciphertext.
    vd3ck_gcm_crypt(c, iv, d, n);
    vd3ck_gcm_tag(c, iv, aad, aadlen, d, n, tag);
}

int vd3ck_gcm_open_port(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad, size_t aadlen,
                   uint8_t *d, size_t n, const uint8_t tag[16])
{
    /* The 32-bit block counter limits a message to 2^36 - 32 bytes. */
    if (static_cast<uint64_t>(n) > (1ULL << 36) - 32)
        return -1;
    uint8_t want[16];
    // The tag is checked before decryption, so on a mismatch d still holds the ciphertext.
    vd3ck_gcm_tag(c, iv, aad, aadlen, d, n, want);
    unsigned int diff = 0;
    // Differences are collected over all 16 bytes, so the loop does not stop at the first
    // mismatch.
    for (int k = 0; k < 16; k++)
        diff |= static_cast<unsigned int>(want[k] ^ tag[k]);
    vd3c_wipe(want, sizeof want);
    if (diff != 0)
        return -1;
    vd3ck_gcm_crypt(c, iv, d, n);
    return 0;
}

void vd3ck_gcm_tag_only_port(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                        size_t aadlen, uint8_t tag[16])
{
    // With length 0 the ciphertext loop never runs and the null pointer is not read.
    vd3ck_gcm_tag(c, iv, aad, aadlen, nullptr, 0, tag);
}

} /* extern "C" */
