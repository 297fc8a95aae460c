/*
 * Private to the crypto unit (and its tests and benchmarks): the portable
 * and the accelerated implementations behind the vd3ck_* and SHA-256
 * interfaces of vd3c_crypto/crypto.h, and the selector between them.
 *
 * The public entry points (select.cpp) dispatch as follows:
 *  - the set-up functions (vd3ck_aes128_setkey, vd3ck_aes256_setkey,
 *    vd3ck_gcm_init, vd3ck_gcm_init256, vd3ck_ccm_init256) ask the
 *    selector which path the process uses and record in the context which
 *    schedule they filled (vd3ck_aes_ctx.accel, vd3ck_gcm_ctx.accel);
 *  - every function taking a set-up context follows what the context
 *    records, so a context stays usable when the path changes later; the
 *    key size is recorded too (vd3ck_aes_ctx.nr 10 or 14), so seal, open
 *    and encrypt serve both;
 *  - SHA-256 keeps one state layout on both paths; only the block function
 *    is chosen, per call.
 *
 * The accelerated code exists on x86-64 (VD3C_ACCEL_X86 below; its
 * functions carry function-level target attributes) and on AArch64
 * (VD3C_ACCEL_ARM; files of their own built for the Cryptography
 * Extensions), so the library runs on processors without the extensions and
 * the selector never calls them there. On AArch64 a context's accel = 1
 * means the ARMv8 layout (the same xk bytes; GCM's hpow differs).
 * Building with -DVD3C_NO_ACCEL leaves it out as on other architectures.
 */
#ifndef VD3C_CRYPTO_ACCEL_H
#define VD3C_CRYPTO_ACCEL_H

#include "vd3c_crypto/crypto.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(VD3C_NO_ACCEL)
#define VD3C_ACCEL_X86 1
#else
#define VD3C_ACCEL_X86 0
#endif
/* AArch64: the ARMv8 Cryptography Extensions (AES, PMULL, SHA-2), in files
 * of their own compiled with -march=armv8-a+crypto (accel_arm.h). 32-bit
 * ARM with the hard-float ABI (armhf): the same files, compiled for the
 * AArch32 Crypto Extensions (accel_arm32.h), for ARMv8 processors running
 * 32-bit code; the rest of the build stays at the target's baseline. */
#if ((defined(__aarch64__) && defined(__ARM_NEON)) || (defined(__arm__) && defined(__ARM_PCS_VFP))) && \
    (defined(__GNUC__) || defined(__clang__)) && !defined(VD3C_NO_ACCEL)
#define VD3C_ACCEL_ARM 1
#else
#define VD3C_ACCEL_ARM 0
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- selector (select.cpp) ------------------------------------------------ */

/* Feature bits of the accelerated path. */
enum {
    VD3C_ACCEL_AES = 1,    /* AES-NI block cipher: AES, CMAC, CCM */
    VD3C_ACCEL_GCM = 2,    /* AES-NI with PCLMULQDQ: GCM and GMAC */
    VD3C_ACCEL_SHA256 = 4, /* SHA extensions: SHA-256 blocks */
};

/* The feature bits in use now: those the processor offers, or 0 when the
 * environment variable VDSMB3C_CRYPTO_PORTABLE is set (read once, on first
 * use) or vd3c_crypto_force_portable(1) is in force. */
int vd3c_crypto_accel(void);
/* The feature bits this processor offers, whatever is forced. */
int vd3c_crypto_accel_available(void);
/* For tests and benchmarks: 1 makes contexts set up from now on (and SHA-256
 * blocks) use the portable path; 0 returns to the process's own choice. */
void vd3c_crypto_force_portable(int on);
/* Short text naming the path now in use: "portable", or the accelerated
 * pieces such as "aes-ni+pclmul+sha-ni". */
const char *vd3c_crypto_path(void);

/* SHA-256 compression of nblk consecutive 64-byte blocks, by the path in use. */
void vd3c_sha256_blocks(uint32_t h[8], const uint8_t *p, size_t nblk);

/* ---- portable implementations --------------------------------------------- */

void vd3ck_aes128_setkey_port(vd3ck_aes_ctx *c, const uint8_t key[16]);
/* Encrypts with nr 10 or 14, whichever set-up filled c. */
void vd3ck_aes128_encrypt_port(const vd3ck_aes_ctx *c, const uint8_t in[16], uint8_t out[16]);
void vd3ck_aes256_setkey_port(vd3ck_aes_ctx *c, const uint8_t key[32]);
void vd3ck_cmac_init_port(vd3ck_cmac_ctx *c, const uint8_t key[16]);
void vd3ck_cmac_update_port(vd3ck_cmac_ctx *c, const uint8_t *d, size_t n);
void vd3ck_cmac_final_port(vd3ck_cmac_ctx *c, uint8_t out[16]);
void vd3ck_gcm_init_port(vd3ck_gcm_ctx *c, const uint8_t key[16]);
void vd3ck_gcm_init256_port(vd3ck_gcm_ctx *c, const uint8_t key[32]);
void vd3ck_gcm_seal_port(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                         size_t aadlen, uint8_t *d, size_t n, uint8_t tag[16]);
int vd3ck_gcm_open_port(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                        size_t aadlen, uint8_t *d, size_t n, const uint8_t tag[16]);
/* Streaming open (crypto.h), each path its own; the selector checks the
 * piece rule and the length bound, the paths only hash and decrypt. */
void vd3ck_gcm_open_init_port(vd3ck_gcm_open_st *st, const uint8_t *aad, size_t aadlen);
void vd3ck_gcm_open_update_port(vd3ck_gcm_open_st *st, const uint8_t *in, uint8_t *out, size_t n);
void vd3ck_gcm_open_tag_port(vd3ck_gcm_open_st *st, uint8_t tag[16]);
void vd3ck_gcm_tag_only_port(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                             size_t aadlen, uint8_t tag[16]);
void vd3ck_gcm_tag_only_zeroed_port(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                                    size_t aadlen, size_t zero_off, uint8_t tag[16]);
void vd3ck_ccm_init_port(vd3ck_ccm_ctx *c, const uint8_t key[16]);
void vd3ck_ccm_init256_port(vd3ck_ccm_ctx *c, const uint8_t key[32]);
void vd3ck_ccm_seal_port(vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad,
                         size_t alen, uint8_t *d, size_t n, uint8_t tag[16]);
int vd3ck_ccm_open_port(vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad,
                        size_t alen, uint8_t *d, size_t n, const uint8_t tag[16]);
void vd3c_sha256_blocks_port(uint32_t h[8], const uint8_t *p, size_t nblk);
/* The 64 round constants of SHA-256 (FIPS 180-4 4.2.2), 16-byte aligned for
 * the accelerated paths' vector loads; sha256.cpp. */
extern const uint32_t vd3c_sha256_k[64];
/* aes_ct64.cpp: nblk blocks of 16 bytes from in to out (may alias) under c,
 * eight or four per bitsliced pass; a context set up by the accelerated
 * path goes block by block through vd3ck_aes128_encrypt. */
void vd3ck_aes_blocks_port(const vd3ck_aes_ctx *c, const uint8_t *in, uint8_t *out, size_t nblk);
/* mac = AES(mac ^ block) over the nblk 16-byte blocks of d, the CBC-MAC
 * chain of CMAC and CCM: byte-shuffle AES where vd3ck_aes_vperm_ok says so,
 * else one bitsliced pass per block (aes_ct64.cpp). */
void vd3ck_cbcmac_port(const vd3ck_aes_ctx *c, uint8_t mac[16], const uint8_t *d, size_t nblk);
/* aes_vperm.cpp: one block at a time with register shuffles (SSSE3 PSHUFB,
 * AArch64 TBL), for a context set up by the portable path (its xk). ok: 1
 * where the processor has them and no test turned them off. */
int vd3ck_aes_vperm_ok(void);
/* For tests and benchmarks: 1 keeps the portable path on the bitsliced
 * core alone; 0 returns to the default. */
void vd3ck_aes_vperm_disable(int off);
void vd3ck_aes_vperm_blocks(const vd3ck_aes_ctx *c, const uint8_t *in, uint8_t *out, size_t nblk);
void vd3ck_aes_vperm_cbcmac(const vd3ck_aes_ctx *c, uint8_t mac[16], const uint8_t *d,
                            size_t nblk);
/* ghash_ctmul64.cpp: H and H^2, each as its low half, high half and their
 * XOR, plain and bit-reversed, each split into four interleaved parts
 * (h[power][form][part]); made once per message by vd3ck_ghash_port_key
 * from the big-endian halves (hh, hl) of H. Key material: wipe after use. */
typedef struct vd3ck_ghash_key {
    uint64_t h[2][6][4];
} vd3ck_ghash_key;
void vd3ck_ghash_port_key(vd3ck_ghash_key *k, uint64_t hh, uint64_t hl);
/* y = (y + X_1) H^m + ... + X_m H over the n bytes of d as m 16-byte
 * blocks, the last zero-padded; y[0] is the big-endian high half. Two
 * blocks per reduction; carry-less products from masked integer
 * multiplications: no table, no branch on data. */
void vd3ck_ghash_port(uint64_t y[2], const vd3ck_ghash_key *k, const uint8_t *d, size_t n);

/* ---- accelerated implementations (x86-64 only) ---------------------------- */

#if VD3C_ACCEL_X86
/* aes_ni.cpp: fills rk and nr as the portable set-up does, xk, and accel = 1. */
void vd3ck_aes128_setkey_ni(vd3ck_aes_ctx *c, const uint8_t key[16]);
void vd3ck_aes256_setkey_ni(vd3ck_aes_ctx *c, const uint8_t key[32]);
/* Encrypts with nr 10 or 14, whichever set-up filled c. */
void vd3ck_aes128_encrypt_ni(const vd3ck_aes_ctx *c, const uint8_t in[16], uint8_t out[16]);
/* cmac_ni.cpp: the CMAC state of vd3ck_cmac_ctx, blocks through AES-NI. */
void vd3ck_cmac_update_ni(vd3ck_cmac_ctx *c, const uint8_t *d, size_t n);
void vd3ck_cmac_final_ni(vd3ck_cmac_ctx *c, uint8_t out[16]);
/* gcm_clmul.cpp: AES-NI counter mode, PCLMULQDQ GHASH over eight blocks at
 * a time. Init fills the AES context, Hh, Hl, hpow, hkar and accel = 1. */
void vd3ck_gcm_init_clmul(vd3ck_gcm_ctx *c, const uint8_t key[16]);
void vd3ck_gcm_init256_clmul(vd3ck_gcm_ctx *c, const uint8_t key[32]);
void vd3ck_gcm_seal_clmul(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                          size_t aadlen, uint8_t *d, size_t n, uint8_t tag[16]);
int vd3ck_gcm_open_clmul(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                         size_t aadlen, uint8_t *d, size_t n, const uint8_t tag[16]);
void vd3ck_gcm_open_init_clmul(vd3ck_gcm_open_st *st, const uint8_t *aad, size_t aadlen);
void vd3ck_gcm_open_update_clmul(vd3ck_gcm_open_st *st, const uint8_t *in, uint8_t *out,
                                 size_t n);
void vd3ck_gcm_open_tag_clmul(vd3ck_gcm_open_st *st, uint8_t tag[16]);
void vd3ck_gcm_tag_only_clmul(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                              size_t aadlen, uint8_t tag[16]);
void vd3ck_gcm_tag_only_zeroed_clmul(vd3ck_gcm_ctx *c, const uint8_t iv[12],
                                     const uint8_t *aad, size_t aadlen, size_t zero_off,
                                     uint8_t tag[16]);
/* ccm_ni.cpp: CBC-MAC and counter mode interleaved. */
void vd3ck_ccm_seal_ni(vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad,
                       size_t alen, uint8_t *d, size_t n, uint8_t tag[16]);
int vd3ck_ccm_open_ni(vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad,
                      size_t alen, uint8_t *d, size_t n, const uint8_t tag[16]);
/* sha256_shani.cpp */
void vd3c_sha256_blocks_shani(uint32_t h[8], const uint8_t *p, size_t nblk);
#endif

/* ---- accelerated implementations (AArch64 and AArch32) -------------------- */

#if VD3C_ACCEL_ARM
/* aes_armv8.cpp: fills rk and nr as the portable set-up does, xk (the
 * nr + 1 round keys in byte order), and accel = 1. */
void vd3ck_aes128_setkey_armv8(vd3ck_aes_ctx *c, const uint8_t key[16]);
void vd3ck_aes256_setkey_armv8(vd3ck_aes_ctx *c, const uint8_t key[32]);
/* Encrypts with nr 10 or 14, whichever set-up filled c. */
void vd3ck_aes128_encrypt_armv8(const vd3ck_aes_ctx *c, const uint8_t in[16], uint8_t out[16]);
/* cmac_armv8.cpp: the CMAC state of vd3ck_cmac_ctx, blocks through AESE. */
void vd3ck_cmac_update_armv8(vd3ck_cmac_ctx *c, const uint8_t *d, size_t n);
void vd3ck_cmac_final_armv8(vd3ck_cmac_ctx *c, uint8_t out[16]);
/* gcm_pmull.cpp: AESE counter mode, PMULL GHASH over four blocks at a time.
 * Init fills the AES context, Hh, Hl, hpow[0..3] (H^1..H^4 bit-reflected
 * byte by byte) and accel = 1; hkar is not used. */
void vd3ck_gcm_init_pmull(vd3ck_gcm_ctx *c, const uint8_t key[16]);
void vd3ck_gcm_init256_pmull(vd3ck_gcm_ctx *c, const uint8_t key[32]);
void vd3ck_gcm_seal_pmull(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                          size_t aadlen, uint8_t *d, size_t n, uint8_t tag[16]);
int vd3ck_gcm_open_pmull(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                         size_t aadlen, uint8_t *d, size_t n, const uint8_t tag[16]);
void vd3ck_gcm_open_init_pmull(vd3ck_gcm_open_st *st, const uint8_t *aad, size_t aadlen);
void vd3ck_gcm_open_update_pmull(vd3ck_gcm_open_st *st, const uint8_t *in, uint8_t *out,
                                 size_t n);
void vd3ck_gcm_open_tag_pmull(vd3ck_gcm_open_st *st, uint8_t tag[16]);
void vd3ck_gcm_tag_only_pmull(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                              size_t aadlen, uint8_t tag[16]);
/* ccm_armv8.cpp: CBC-MAC and counter mode paired block by block. */
void vd3ck_ccm_seal_armv8(vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad,
                          size_t alen, uint8_t *d, size_t n, uint8_t tag[16]);
int vd3ck_ccm_open_armv8(vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad,
                         size_t alen, uint8_t *d, size_t n, const uint8_t tag[16]);
/* sha256_armv8.cpp */
void vd3c_sha256_blocks_armv8(uint32_t h[8], const uint8_t *p, size_t nblk);
#endif

#ifdef __cplusplus
}
#endif

#endif
