/*
 * crypto.h - the cryptographic primitives (vd3c_crypto): hashes, MACs, AES
 * and its modes, the key derivations and the self-test. Pure functions of
 * their arguments.
 */
#ifndef VD3C_CRYPTO_H
#define VD3C_CRYPTO_H

#include "vd3c_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ===================================================================== */
/* Cryptographic primitives (vd3c_crypto)                                */
/* ===================================================================== */

typedef struct vd3c_sha256_ctx {
    uint32_t h[8];
    uint64_t len;
    uint8_t buf[64];
    size_t n;
} vd3c_sha256_ctx;

typedef struct vd3c_hmac256_ctx {
    vd3c_sha256_ctx in;
    vd3c_sha256_ctx out;
    uint8_t opad[64];
} vd3c_hmac256_ctx;

typedef struct vd3c_md5_ctx {
    uint32_t a, b, c, d;
    uint64_t len;
    uint8_t buf[64];
    size_t n;
} vd3c_md5_ctx;

typedef struct vd3c_hmacmd5_ctx {
    uint8_t ipad[64];
    uint8_t opad[64];
    vd3c_md5_ctx in;
    vd3c_md5_ctx out;
} vd3c_hmacmd5_ctx;

typedef struct vd3c_rc4_ctx {
    uint8_t s[256];
    uint8_t i, j;
} vd3c_rc4_ctx;

typedef struct vd3c_sha512_ctx {
    uint64_t h[8];
    uint64_t len;
    uint8_t buf[128];
    size_t n;
} vd3c_sha512_ctx;

typedef struct vd3c_hmac512_ctx {
    uint8_t ipad[128];
    uint8_t opad[128];
    vd3c_sha512_ctx in;
    vd3c_sha512_ctx out;
} vd3c_hmac512_ctx;

void vd3c_sha256_init(vd3c_sha256_ctx *c);
void vd3c_sha256_update(vd3c_sha256_ctx *c, const void *d, size_t n);
void vd3c_sha256_final(vd3c_sha256_ctx *c, uint8_t out[32]);
void vd3c_sha256(const void *d, size_t n, uint8_t out[32]);
void vd3c_sha512_init(vd3c_sha512_ctx *c);
void vd3c_sha512_update(vd3c_sha512_ctx *c, const void *d, size_t n);
void vd3c_sha512_final(vd3c_sha512_ctx *c, uint8_t out[64]);
void vd3c_sha512(const void *d, size_t n, uint8_t out[64]);
void vd3c_md5_init(vd3c_md5_ctx *c);
void vd3c_md5_update(vd3c_md5_ctx *c, const void *d, size_t n);
void vd3c_md5_final(vd3c_md5_ctx *c, uint8_t out[16]);
void vd3c_md5(const void *d, size_t n, uint8_t out[16]);
void vd3c_md4(const void *d, size_t n, uint8_t out[16]);

void vd3c_hmac256_init(vd3c_hmac256_ctx *c, const void *key, size_t klen);
void vd3c_hmac256_update(vd3c_hmac256_ctx *c, const void *d, size_t n);
void vd3c_hmac256_final(vd3c_hmac256_ctx *c, uint8_t out[32]);
void vd3c_hmac256(const void *key, size_t klen, const void *d, size_t n, uint8_t out[32]);
void vd3c_hmacmd5_init(vd3c_hmacmd5_ctx *c, const void *key, size_t klen);
void vd3c_hmacmd5_update(vd3c_hmacmd5_ctx *c, const void *d, size_t n);
void vd3c_hmacmd5_final(vd3c_hmacmd5_ctx *c, uint8_t out[16]);
void vd3c_hmacmd5(const void *key, size_t klen, const void *d, size_t n, uint8_t out[16]);
void vd3c_hmac512_init(vd3c_hmac512_ctx *c, const void *key, size_t klen);
void vd3c_hmac512_update(vd3c_hmac512_ctx *c, const void *d, size_t n);
void vd3c_hmac512_final(vd3c_hmac512_ctx *c, uint8_t out[64]);
void vd3c_hmac512(const void *key, size_t klen, const void *d, size_t n, uint8_t out[64]);

void vd3c_rc4_init(vd3c_rc4_ctx *c, const void *key, size_t klen);
void vd3c_rc4(vd3c_rc4_ctx *c, void *buf, size_t n);

void vd3c_kdf_ctr_hmacsha256_lbl(const uint8_t *key, size_t klen, const uint8_t *label,
                                 size_t label_len, const uint8_t *context, size_t clen,
                                 uint8_t *out, size_t outlen);
/* As vd3c_kdf_ctr_hmacsha256_lbl, with L the output length in bits
 * (outlen * 8) instead of the fixed 128: 256 for 32-byte keys. */
void vd3c_kdf_ctr_hmacsha256_lbl_l(const uint8_t *key, size_t klen, const uint8_t *label,
                                   size_t label_len, const uint8_t *context, size_t clen,
                                   uint8_t *out, size_t outlen);
void vd3c_kdf_ctr_hmacsha256(const uint8_t *key, size_t klen, const char *label,
                             const uint8_t *context, size_t clen, uint8_t *out, size_t outlen);
void vd3c_kdf3_0_ctr_hmacsha256(const uint8_t *key, size_t klen, const char *label,
                                const uint8_t *context, size_t clen, uint8_t *out,
                                size_t outlen);

/* 1 when the n bytes are equal (also for n 0), else 0; constant time. */
int vd3c_ct_equal(const void *a, const void *b, size_t n);
/* Zeroes n bytes; never elided (memset behind a compiler barrier). */
void vd3c_wipe(void *p, size_t n);

typedef struct vd3ck_aes_ctx {
    /* The schedule as big-endian words: 44 for AES-128 (nr 10), 60 for
     * AES-256 (nr 14). */
    uint32_t rk[60];
    int nr;
    /* Accelerated path (vd3c_crypto/accel.h): 1 when xk holds the same
     * schedule as nr + 1 round keys in byte order; set by
     * vd3ck_aes128_setkey and vd3ck_aes256_setkey. */
    int accel;
    uint8_t xk[240];
    /* Portable path: the nr + 1 round keys in the bitsliced layout of
     * vd3c_crypto/aes_ct64.h (eight words each, the key replicated in the
     * four block slots); filled by the portable set-up only. */
    uint64_t bsk[15 * 8];
} vd3ck_aes_ctx;

typedef struct vd3ck_cmac_ctx {
    vd3ck_aes_ctx aes;
    uint8_t k1[16];
    uint8_t k2[16];
    uint8_t mac[16];
    uint8_t buf[16];
    size_t n;
} vd3ck_cmac_ctx;

typedef struct vd3ck_gcm_ctx {
    vd3ck_aes_ctx aes;
    uint64_t Hh, Hl;
    /* Accelerated path: 1 when hpow holds H^1..H^8 in the carry-less
     * multiplier's bit-reflected form and hkar the XOR of each power's two
     * halves; set by vd3ck_gcm_init. */
    int accel;
    uint8_t hpow[8][16];
    uint8_t hkar[8][16];
} vd3ck_gcm_ctx;

typedef struct vd3ck_ccm_ctx {
    vd3ck_aes_ctx aes;
} vd3ck_ccm_ctx;

void vd3ck_aes128_setkey(vd3ck_aes_ctx *c, const uint8_t key[16]);
/* Encrypts one block with the schedule in c, AES-128 or AES-256 alike. */
void vd3ck_aes128_encrypt(const vd3ck_aes_ctx *c, const uint8_t in[16], uint8_t out[16]);
/* AES-256 key schedule (FIPS 197, nr 14); vd3ck_aes128_encrypt then
 * encrypts with it. */
void vd3ck_aes256_setkey(vd3ck_aes_ctx *c, const uint8_t key[32]);
void vd3ck_cmac_init(vd3ck_cmac_ctx *c, const uint8_t key[16]);
void vd3ck_cmac_update(vd3ck_cmac_ctx *c, const uint8_t *d, size_t n);
void vd3ck_cmac_final(vd3ck_cmac_ctx *c, uint8_t out[16]);
void vd3ck_cmac(const uint8_t key[16], const uint8_t *d, size_t n, uint8_t out[16]);
void vd3ck_gcm_init(vd3ck_gcm_ctx *c, const uint8_t key[16]);
void vd3ck_gcm_seal(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad, size_t aadlen,
                    uint8_t *d, size_t n, uint8_t tag[16]);
/* Open (GCM and CCM alike) decrypts d in place and returns 0 when the tag
 * matches; else -1 with d wiped to zeros (decryption runs in the same pass
 * as the check, so nothing unauthenticated is ever left in d). */
int vd3ck_gcm_open(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad, size_t aadlen,
                   uint8_t *d, size_t n, const uint8_t tag[16]);
void vd3ck_gcm_tag_only(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                        size_t aadlen, uint8_t tag[16]);
/* As vd3ck_gcm_tag_only with the 16 bytes of aad at zero_off taken as
 * zeros whatever they hold (an SMB2 signature field), without a copy:
 * zero_off a multiple of 16 and zero_off + 16 <= aadlen, else the tag is
 * computed over aad as it is. */
void vd3ck_gcm_tag_only_zeroed(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                               size_t aadlen, size_t zero_off, uint8_t tag[16]);
void vd3ck_ccm_init(vd3ck_ccm_ctx *c, const uint8_t key[16]);
void vd3ck_ccm_seal(vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad, size_t alen,
                    uint8_t *d, size_t n, uint8_t tag[16]);
int vd3ck_ccm_open(vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad, size_t alen,
                   uint8_t *d, size_t n, const uint8_t tag[16]);
/* Streaming GCM open, out of place: the ciphertext goes through in pieces
 * to wherever each piece's plaintext belongs, the tag is checked at the end.
 *
 *   vd3ck_gcm_open_init(&st, ctx, iv, aad, aadlen);
 *   vd3ck_gcm_open_update(&st, in, out, n);   (any number of times)
 *   ok = vd3ck_gcm_open_final(&st, tag);      (0, or -1)
 *
 * Every piece but the last must be a multiple of 16 bytes (update returns
 * -1 and does nothing for a piece after a shorter one); in and out may be
 * the same buffer or apart, not overlapping otherwise. The plaintext is
 * written before the tag is known: when final returns -1 the caller must
 * wipe every out it gave (the plaintext of a forgery). ctx must outlive the
 * state; the state holds key material and final wipes it. */
typedef struct vd3ck_gcm_open_st {
    vd3ck_gcm_ctx *c;
    uint8_t iv[12];
    uint32_t ctr;
    int ended;
    uint8_t y[16];   /* GHASH so far, in the form of the path that opens */
    uint64_t aadlen, n;
    uint64_t gk[48]; /* portable path: the GHASH key of the message */
} vd3ck_gcm_open_st;

void vd3ck_gcm_open_init(vd3ck_gcm_open_st *st, vd3ck_gcm_ctx *c, const uint8_t iv[12],
                         const uint8_t *aad, size_t aadlen);
int vd3ck_gcm_open_update(vd3ck_gcm_open_st *st, const uint8_t *in, uint8_t *out, size_t n);
int vd3ck_gcm_open_final(vd3ck_gcm_open_st *st, const uint8_t tag[16]);

/* AES-256-GCM and AES-256-CCM: set up with a 32-byte key, then sealed and
 * opened by the same vd3ck_gcm_* and vd3ck_ccm_* functions. */
void vd3ck_gcm_init256(vd3ck_gcm_ctx *c, const uint8_t key[32]);
void vd3ck_ccm_init256(vd3ck_ccm_ctx *c, const uint8_t key[32]);
/* Either key size: klen 16 or 32 (anything else sets up nothing and
 * returns -1), else 0. */
int vd3ck_gcm_init_key(vd3ck_gcm_ctx *c, const uint8_t *key, size_t klen);
int vd3ck_ccm_init_key(vd3ck_ccm_ctx *c, const uint8_t *key, size_t klen);

/* 0 when every known-answer vector holds, else -k for the first failing k. */
int vd3c_selftest_run(void);

#ifdef __cplusplus
}
#endif

#endif
