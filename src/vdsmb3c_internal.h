/*
 * vdsmb3c_internal.h - the library's shared internal types and the functions
 * one unit offers another. Nothing declared here is exported from the shared
 * object (the version script exports only vdsmb3c_* and vdrch_get).
 *
 * Units: vd3c_util (error slot, byte buffer, paths, text codecs, random,
 * trace), vd3c_crypto, vd3c_ntlm, vd3c_wire (codec, signing, encryption,
 * preauth, NT status names), vd3c_net (transports), vd3c_sess (SMB2 engine),
 * vd3c_fake (in-process server), vdsmb3c (exported client API),
 * vdsmb3c_adapters (host handler and backend).
 *
 * Conventions: every operation returns int, 0 for success, a negative code
 * for failure, produced as "return vd3c_fail(code, fmt, ...)". No exceptions,
 * no RTTI, no operator new: memory comes from malloc/realloc and vd3c_buf.
 */
#ifndef VDSMB3C_INTERNAL_H
#define VDSMB3C_INTERNAL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "korvane-io.h"
#include "vdffa.h"
#include "vdrch.h"
#include "vdsmb3c.h"

#define VD3C_PRINTF(f, a) __attribute__((format(printf, f, a)))

/* The session record (defined below), passed to every function that uses a
 * session. */
typedef struct vd3c_ctx vd3c_ctx;

#ifdef __cplusplus
extern "C" {
#endif

/* ===================================================================== */
/* Error codes and the per-thread message slot (vd3c_util)               */
/* ===================================================================== */

enum {
    VD3C_OK = 0,
    VD3C_ENET = -1,
    VD3C_EPROTO = -2,
    VD3C_EAUTH = -3,
    VD3C_ENOTFOUND = -4,
    VD3C_ENOSESSION = -5,
    VD3C_EINVAL = -6,
    VD3C_ELIMIT = -7,
    VD3C_EUNSUPP = -8,
    VD3C_EBUFFER = -9,
    VD3C_EEOF = -10,
    VD3C_ENOMEM = -11
};

/* Formats into the calling thread's 512-byte slot (511 characters kept). */
void vd3c_set_error(const char *fmt, ...) VD3C_PRINTF(1, 2);
/* As vd3c_set_error, then returns code unchanged. */
int vd3c_fail(int code, const char *fmt, ...) VD3C_PRINTF(2, 3);
/* The calling thread's slot, never NULL. */
const char *vd3c_error(void);

/* ===================================================================== */
/* Byte buffer (vd3c_util) and little-endian codec (vd3c_wire)           */
/* ===================================================================== */

/* A zeroed record is an empty buffer. While p is non-NULL, p[n] is NUL and
 * n < cap. Once oom is 1 every append is a no-op. The buffer owns p. */
typedef struct vd3c_buf {
    char *p;
    size_t n;
    size_t cap;
    int oom;
} vd3c_buf;

void vd3c_buf_put(vd3c_buf *b, const void *s, size_t n);
void vd3c_buf_str(vd3c_buf *b, const char *s);
void vd3c_buf_byte(vd3c_buf *b, int c);
void vd3c_buf_printf(vd3c_buf *b, const char *fmt, ...) VD3C_PRINTF(2, 3);
void vd3c_buf_free(vd3c_buf *b);

void vd3c_w16(vd3c_buf *b, unsigned int v);
void vd3c_w32(vd3c_buf *b, unsigned int v);
void vd3c_w64(vd3c_buf *b, unsigned long long v);
/* Little-endian reads, no alignment needed; NULL reads as 0. */
unsigned int vd3c_r16(const void *p);
unsigned int vd3c_r32(const void *p);
unsigned long long vd3c_r64(const void *p);
/* Overwrite little-endian fields of an already built message in place. */
void vd3c_put16(void *p, unsigned int v);
void vd3c_put32(void *p, unsigned int v);
void vd3c_put64(void *p, unsigned long long v);

/* ===================================================================== */
/* Small platform helpers (vd3c_util)                                    */
/* ===================================================================== */

/* Fills n bytes from the system random source (getrandom, then
 * /dev/urandom). 0, or -1 when no random bytes can be had; never a weaker
 * source. */
int vd3c_random(void *buf, size_t n);
/* 1 when VDSMB3C_TRACE is set (read at each call). */
int vd3c_trace_on(void);
/* Writes to standard error when tracing is on. Never pass key material or
 * passwords. */
void vd3c_trace(const char *fmt, ...) VD3C_PRINTF(1, 2);

/* ===================================================================== */
/* Paths, patterns and text codecs (vd3c_util)                           */
/* ===================================================================== */

int vd3c_vpath(const char *name_utf8, char *out, int cap);
int vd3c_pat_check(const char *pat_utf8);
int vd3c_glob_match(const char *pat, const char *name);

int vd3c_utf16_to_utf8(const uint8_t *u16, size_t u16len, char *out, int cap);
int vd3c_utf8_to_utf16le(const char *s, uint8_t *out, int cap, int *u16len);
int vd3c_casecmp(const char *a, const char *b);
/* New NUL-terminated base64 text (free with free()), NULL on no memory. */
char *vd3c_b64enc(const void *d, size_t n);
/* Appends the decoded bytes to out; 0, or -1 (bytes so far stay). */
int vd3c_b64dec(const char *s, vd3c_buf *out);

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
/* Zeroes n bytes through a volatile pointer (never elided). */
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
int vd3ck_gcm_open(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad, size_t aadlen,
                   uint8_t *d, size_t n, const uint8_t tag[16]);
void vd3ck_gcm_tag_only(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                        size_t aadlen, uint8_t tag[16]);
void vd3ck_ccm_init(vd3ck_ccm_ctx *c, const uint8_t key[16]);
void vd3ck_ccm_seal(vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad, size_t alen,
                    uint8_t *d, size_t n, uint8_t tag[16]);
int vd3ck_ccm_open(vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad, size_t alen,
                   uint8_t *d, size_t n, const uint8_t tag[16]);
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

/* ===================================================================== */
/* NTLM and SPNEGO (vd3c_ntlm)                                           */
/* ===================================================================== */

typedef struct vd3c_type2 {
    uint8_t challenge[8];
    /* TargetInfo of at most 2048 bytes: the AV pairs a server sends (two
     * NetBIOS names of 15 characters, three DNS names of 255, MsvAvFlags,
     * MsvAvTimestamp, MsvAvEOL: MS-NLMP 2.2.2.1) take at most 1 634. */
    uint8_t target_info[2048];
    unsigned int target_info_len;
    unsigned int flags;
    /* The CHALLENGE message as received, for the AUTHENTICATE's MIC
     * (MS-NLMP 3.1.5.1.2); raw_len 0 when it was longer than raw (the
     * AUTHENTICATE then carries no MIC). Set by vd3c_ntlm_parse_type2. */
    uint8_t raw[4096];
    unsigned int raw_len;
} vd3c_type2;

void vd3c_ntlm_hashes_dom(const char *user, const char *dom, const char *pass,
                          uint8_t ntlmhash[16], uint8_t ntv2hash[16]);
void vd3c_ntlm_hashes(const char *user, const char *pass, uint8_t ntlmhash[16],
                      uint8_t ntv2hash[16]);
/* NEGOTIATE (MS-NLMP 2.2.1.1): NTLM, REQUEST_TARGET, EXTENDED_SESSIONSECURITY,
 * 128, 56, UNICODE, SIGN, ALWAYS_SIGN, VERSION (with the Version field), and
 * KEY_EXCH when VDSMB3C_KEYEXCH is set. With VDSMB3C_NTLM_LEGACY set, the
 * historical message (flags 0xA0080401, no Version). The message depends on
 * those two settings only. */
int vd3c_ntlm_build_type1(vd3c_buf *b);
int vd3c_ntlm_parse_type2(const uint8_t *msg, size_t n, vd3c_type2 *out);
/* AUTHENTICATE (MS-NLMP 3.1.5.1.2) for the CHALLENGE t2: NTLMv2 response
 * whose client challenge carries the server's TargetInfo AV pairs with
 * MsvAvTimestamp (the server's, else now) and MsvAvFlags with the MIC bit,
 * LmChallengeResponse Z(24) when the server gave a timestamp (LMv2
 * otherwise), the Version field, and the MIC over NEGOTIATE, CHALLENGE
 * (t2->raw) and AUTHENTICATE. The NEGOTIATE is the one vd3c_ntlm_build_type1
 * builds under the same settings (it is a function of them alone). With
 * VDSMB3C_NTLM_LEGACY set, the historical message. */
int vd3c_ntlm_build_type3(const vd3c_type2 *t2, const char *domain, const char *user,
                          const char *pass, long long now_unix, vd3c_buf *b,
                          uint8_t session_key[16]);
/* As vd3c_ntlm_build_type3 with the NEGOTIATE given as sent (type1, n1
 * bytes) for the MIC. */
int vd3c_ntlm_build_type3_msgs(const vd3c_type2 *t2, const uint8_t *type1, size_t n1,
                               const char *domain, const char *user, const char *pass,
                               long long now_unix, vd3c_buf *b, uint8_t session_key[16]);
/* 1 when VDSMB3C_NTLM_LEGACY asks for the historical NTLM messages. */
int vd3c_ntlm_legacy(void);
/* 1 when the AUTHENTICATE t3 carries a MIC (its NTLMv2 client challenge's
 * MsvAvFlags have the MIC bit), else 0. */
int vd3c_ntlm_type3_has_mic(const uint8_t *t3, size_t n);
/* NTLMSSP_MESSAGE_SIGNATURE (MS-NLMP 3.4.4.2, extended session security)
 * of msg under the exported session key: Version 1, the first 8 bytes of
 * HMAC_MD5(SigningKey, seq || msg), RC4'd under a fresh sealing-key handle
 * when flags has KEY_EXCH, and seq. server_to_client picks the direction's
 * keys. */
void vd3c_ntlm_sign(const uint8_t exported_key[16], unsigned flags, int server_to_client,
                    uint32_t seq, const uint8_t *msg, size_t n, uint8_t out[16]);
/* The NT hash (MD4 of the UTF-16LE password, MS-NLMP 3.3.1); the UTF-16LE
 * copy is wiped. 0, or -1 (hash all zero) when pass is not valid UTF-8. */
int vd3c_ntlm_nt_hash(const char *pass, uint8_t ntlmhash[16]);
/* vd3c_ntlm_build_type3 from the NT hash of the password; nt_hash NULL
 * means the empty password (an anonymous AUTHENTICATE). */
int vd3c_ntlm_build_type3_nt(const vd3c_type2 *t2, const char *domain, const char *user,
                             const uint8_t *nt_hash, long long now_unix, vd3c_buf *b,
                             uint8_t session_key[16]);
int vd3c_spnego_wrap_type1(const uint8_t *t1, size_t n, vd3c_buf *b);
int vd3c_spnego_wrap_type3(const uint8_t *t3, size_t n, vd3c_buf *b);
/* As vd3c_spnego_wrap_type3, and when t3 carries a MIC also the
 * mechListMIC that MS-SPNG 3.1.5.1 then requires (RFC 4178 5): the NTLM
 * signature (vd3c_ntlm_sign, sequence 0, client to server) over the
 * mechTypes sent in the NegTokenInit, under session_key (the exported
 * session key vd3c_ntlm_build_type3 returned). */
int vd3c_spnego_wrap_type3_mic(const uint8_t *t3, size_t n, const uint8_t session_key[16],
                               vd3c_buf *b);
int vd3c_spnego_unwrap_resp(const uint8_t *tok, size_t n, const uint8_t **ntlm,
                            size_t *ntlm_len, int *raw);
/* A server's state of one NTLM logon (MS-NLMP 3.2): the challenge it sent
 * and the NEGOTIATE (kept[0]) and CHALLENGE (kept[1]) messages the MIC
 * covers. The in-process server keeps one per connection. */
typedef struct vd3c_ntlm_kept {
    uint8_t msg[1024];
    size_t n;
} vd3c_ntlm_kept;
typedef struct vd3c_ntlm_srv {
    uint8_t challenge[8];
    vd3c_ntlm_kept kept[2];
} vd3c_ntlm_srv;
/* Keeps the NEGOTIATE (which 1) or the CHALLENGE (which 2) of the logon in
 * progress; a message longer than 1024 bytes, or NULL, is kept as absent. */
void vd3c_ntlm_srv_keep(vd3c_ntlm_srv *srv, int which, const uint8_t *msg, size_t n);
/* Verdict -1 malformed, 0 authenticated, 1 refused, 2 anonymous. Checks
 * against srv's challenge, and a MIC (when the NTLMv2 response's MsvAvFlags
 * announce one) over the messages srv kept; a MIC that cannot be checked or
 * does not match refuses. */
int vd3c_ntlm_verify_type3(const vd3c_ntlm_srv *srv, const uint8_t *msg, size_t n,
                           const char *user, const char *pass, uint8_t session_key[16]);
/* The same with the challenge and the NEGOTIATE and CHALLENGE messages
 * given. */
int vd3c_ntlm_verify_type3_msgs(const uint8_t challenge[8], const uint8_t *msg, size_t n,
                                const char *user, const char *pass, const uint8_t *type1,
                                size_t n1, const uint8_t *type2, size_t n2,
                                uint8_t session_key[16]);
/* The NTLM message inside a NegTokenInit's mechToken (or a bare NTLM
 * message): 0 with *ntlm, *ntlm_len pointing into tok, or -1. */
int vd3c_spnego_unwrap_init(const uint8_t *tok, size_t n, const uint8_t **ntlm,
                            size_t *ntlm_len);


/* ===================================================================== */
/* SMB2 wire: header, commands, security (vd3c_wire)                     */
/* ===================================================================== */

enum {
    SMB2_NEGOTIATE = 0,
    SMB2_SESSION_SETUP = 1,
    SMB2_LOGOFF = 2,
    SMB2_TREE_CONNECT = 3,
    SMB2_TREE_DISCONNECT = 4,
    SMB2_CREATE = 5,
    SMB2_CLOSE = 6,
    SMB2_FLUSH = 7,
    SMB2_READ = 8,
    SMB2_WRITE = 9,
    SMB2_LOCK = 10,
    SMB2_IOCTL = 11,
    SMB2_CANCEL = 12,
    SMB2_ECHO = 13,
    SMB2_QUERY_DIRECTORY = 14,
    SMB2_CHANGE_NOTIFY = 15,
    SMB2_QUERY_INFO = 16,
    SMB2_SET_INFO = 17,
    SMB2_OPLOCK_BREAK = 18
};

enum { VD3C_SIGN_HMAC = 0, VD3C_SIGN_CMAC = 1, VD3C_SIGN_GMAC = 2 };
enum { VD3C_CIPHER_NONE = 0, VD3C_CIPHER_CCM = 1, VD3C_CIPHER_GCM = 2 };
/* The AES-256 ciphers, numbered as MS-SMB2 2.2.3.1.2 CipherId like the two
 * above (0x0001 AES-128-CCM, 0x0002 AES-128-GCM). */
enum { VD3C_CIPHER_CCM256 = 3, VD3C_CIPHER_GCM256 = 4 };

#define VD3C_HDR_LEN 64
#define VD3C_FLAG_SERVER_TO_REDIR 0x00000001u
#define VD3C_FLAG_SIGNED 0x00000008u
#define VD3C_TF_HDR_LEN 52
#define VD3C_MAX_FRAME 4194304u

/* Frequently named NT statuses. */
#define VD3C_ST_SUCCESS 0x00000000u
#define VD3C_ST_PENDING 0x00000103u
#define VD3C_ST_BUFFER_OVERFLOW 0x80000005u
#define VD3C_ST_NO_MORE_FILES 0x80000006u
#define VD3C_ST_INVALID_INFO_CLASS 0xC0000003u
#define VD3C_ST_INFO_LENGTH_MISMATCH 0xC0000004u
#define VD3C_ST_INVALID_HANDLE 0xC0000008u
#define VD3C_ST_INVALID_PARAMETER 0xC000000Du
#define VD3C_ST_END_OF_FILE 0xC0000011u
#define VD3C_ST_MORE_PROCESSING_REQUIRED 0xC0000016u
#define VD3C_ST_ACCESS_DENIED 0xC0000022u
#define VD3C_ST_OBJECT_NAME_NOT_FOUND 0xC0000034u
#define VD3C_ST_OBJECT_PATH_NOT_FOUND 0xC000003Au
#define VD3C_ST_LOGON_FAILURE 0xC0000064u
/* The status Windows and Samba send for a wrong password (MS-ERREF
 * STATUS_LOGON_FAILURE); 0xC0000064 above is what the fake server sends. */
#define VD3C_ST_LOGON_FAILURE_6D 0xC000006Du
#define VD3C_ST_WRONG_PASSWORD 0xC000006Au
#define VD3C_ST_ACCOUNT_RESTRICTION 0xC000006Eu
#define VD3C_ST_PASSWORD_EXPIRED 0xC0000071u
#define VD3C_ST_ACCOUNT_DISABLED 0xC0000072u
#define VD3C_ST_FILE_IS_A_DIRECTORY 0xC00000BAu
#define VD3C_ST_NOT_SUPPORTED 0xC00000BBu
#define VD3C_ST_BAD_NETWORK_NAME 0xC00000CCu
#define VD3C_ST_USER_SESSION_DELETED 0xC0000203u
#define VD3C_ST_NETWORK_SESSION_EXPIRED 0xC000035Cu

/* The running SHA-512 preauthentication hash of SMB 3.1.1 (MS-SMB2
 * 3.2.5.2): of a connection after its NEGOTIATE, of a session during its
 * SESSION_SETUP exchanges. */
typedef struct vd3c_preauth {
    uint8_t hash[64];
    int known;  /* hash holds a value; 0 means H(0) */
    int active; /* messages are being hashed */
} vd3c_preauth;

/* Short name of an NT status, "UNKNOWN" when not in the table. */
const char *vd3c_ntstatus_name(unsigned int st);

/* The signing key of a session (MS-SMB2 3.2.5.3.1): the session key below
 * 3.0, derived from it from 3.0 on, over the session's preauthentication
 * hash (64 bytes; NULL reads as H(0)) on 3.1.1. */
void vd3c_signing_key(int dialect, const uint8_t session_key[16], const uint8_t preauth[64],
                      uint8_t out[16]);
void vd3c_cipher_keys(int dialect, int gcm, const uint8_t session_key[16],
                      const uint8_t preauth[64], uint8_t server_out[16], uint8_t server_in[16]);
/* Key length of a cipher (VD3C_CIPHER_CCM, _GCM, _CCM256, _GCM256): 16 or
 * 32, 0 for anything else. */
size_t vd3c_cipher_key_len(int cipher);
/* Encryption keys for a cipher (MS-SMB2 3.2.5.3.1 client, 3.3.5.5.3
 * server): server_out encrypts server-to-client messages (the client's
 * decryption key), server_in client-to-server ones. For the AES-128
 * ciphers the key-derivation key is Session.SessionKey (the first 16 bytes
 * of the full session key, zero-padded) and the keys are 16 bytes, as
 * vd3c_cipher_keys derives them; for AES-256-CCM/GCM (3.1.1 only) it is
 * Session.FullSessionKey, all fsk_len bytes, and the keys are 32 bytes with
 * L = 256. preauth is the session's preauthentication hash (64 bytes, 3.1.1;
 * unused and may be NULL before). Returns the key length written to both
 * outputs (16 or 32), or -1 (unknown cipher, AES-256 below 3.1.1, or no
 * key) with both outputs zeroed. */
int vd3c_cipher_keys_ex(int dialect, int cipher, const uint8_t *full_session_key,
                        size_t fsk_len, const uint8_t *preauth, uint8_t server_out[32],
                        uint8_t server_in[32]);
/* The signature a session computes (VD3C_SIGN_HMAC, _CMAC or _GMAC): AES-GMAC
 * on 3.1.1 when negotiated, AES-CMAC from 3.0 on when sign_algo says so,
 * HMAC-SHA256 otherwise. */
int vd3c_sign_kind(int dialect, int sign_algo);
/* Signs frame in place with signature kind (vd3c_sign_kind) under key. */
void vd3c_sign_frame(int kind, const uint8_t key[16], unsigned char *frame, size_t n);
/* 1 match, 0 mismatch, -1 shorter than 64 bytes or without SIGNED. The
 * AES-GMAC nonce takes its role bit from the frame's own flags. */
int vd3c_verify_frame(int kind, const unsigned char *frame, size_t n, const uint8_t key[16]);
/* As vd3c_verify_frame for a message that must come from the server: the
 * AES-GMAC nonce is computed for the server's role whatever the frame's
 * flags say, so that a reflected request never verifies. */
int vd3c_verify_reply(int kind, const unsigned char *frame, size_t n, const uint8_t key[16]);
/* Encrypts body in place and appends TRANSFORM_HEADER + ciphertext to out.
 * 0, or -1 (no nonce, or out ran out of memory). */
int vd3c_encrypt_frame(const uint8_t key[16], int gcm, unsigned long long sid,
                       unsigned char *body, size_t bn, unsigned long long mid, vd3c_buf *out);
/* Checks and decrypts a transform message in place: plaintext length with
 * *body_out = tf + 52, or -1. */
long long vd3c_decrypt_frame(unsigned char *tf, size_t n, const uint8_t key[16], int gcm,
                             unsigned long long sid, unsigned long long *mid_out,
                             unsigned char **body_out, size_t *bn_out);
/* The same for any cipher (VD3C_CIPHER_CCM, _GCM, _CCM256, _GCM256) with a
 * key of klen bytes, which must be the cipher's key length
 * (vd3c_cipher_key_len); -1 otherwise, nothing appended or decrypted. */
int vd3c_encrypt_frame_cipher(int cipher, const uint8_t *key, size_t klen,
                              unsigned long long sid, unsigned char *body, size_t bn,
                              vd3c_buf *out);
long long vd3c_decrypt_frame_cipher(unsigned char *tf, size_t n, int cipher, const uint8_t *key,
                                    size_t klen, unsigned long long sid,
                                    unsigned char **body_out, size_t *bn_out);
/* Parses a NetrShareEnumAll level-1 answer (vd3c_wire/srvsvc.cpp): d[0..n)
 * is the 24-byte DCE/RPC response header and the joined stub data. Every
 * share name that is valid UTF-16 of 1 to 80 bytes of UTF-8 goes to keep,
 * in the server's order. 0, or -2 with the message set (names handed to
 * keep before the failure stay handed). */
int vd3c_srvsvc_parse_level1(const unsigned char *d, size_t n,
                             void (*keep)(void *ctx, const char *name), void *ctx);
/* Extends the hash with one complete SMB2 message (H(0), 64 zero bytes,
 * while known is 0); sets known and active. */
void vd3c_preauth_update(vd3c_preauth *pa, const unsigned char *p, size_t n);

/* ===================================================================== */
/* Transports (vd3c_net)                                                 */
/* ===================================================================== */

/* The wake record of one session's calls: the session table owns one per
 * slot (never freed); every wait of the transport watches it. seq is odd
 * while a call runs; a cancel stores the running call's seq in cancel and
 * wakes efd. hit and timed_out are marked by the waits of the call in
 * progress and cleared when a call begins (vd3c_net/wake.cpp). */
typedef struct vd3c_wake {
    std::atomic<unsigned> seq{0};
    std::atomic<unsigned> cancel{0};
    std::atomic<int> efd{-1};
    int hit;       /* a wait saw the call's cancel */
    int timed_out; /* a wait ran out of time */
} vd3c_wake;
/* The descriptor a wait adds to its poll set (readable when a cancel may
 * be pending), -1 for none or NULL. */
int vd3c_wake_fd(const vd3c_wake *w);
/* 1 (and marks hit) when the call in progress was cancelled, else 0 (also
 * for NULL). */
int vd3c_wake_cancelled(vd3c_wake *w);
/* Marks timed_out when a call is in progress (NULL: nothing). */
void vd3c_wake_timeout(vd3c_wake *w);

/* A transport's write or read that failed with a library code and set the
 * message itself (an in-process transport): VD3C_IO_FAIL(code), read back
 * with VD3C_IO_CODE. */
#define VD3C_IO_FAIL(code) (-100 + (code))
#define VD3C_IO_CODE(r) ((r) + 100)

/* A zeroed record means no transport installed. */
typedef struct vd3c_io {
    void *ctx;
    int (*connect)(void *ctx, const char *host, int port, int timeout_ms);
    /* 0, -1 error, -3 cancelled, or VD3C_IO_FAIL(code) */
    int (*write)(void *ctx, const void *buf, int len);
    /* count, 0 peer closed, -2 time-out, -3 cancelled, -1 other error, or
     * VD3C_IO_FAIL(code) */
    int (*read)(void *ctx, void *buf, int cap, int timeout_ms);
    void (*close)(void *ctx);
    /* Monotonic time (vd3c_now_ms) by which the current call must be done,
     * 0 for none: no wait of vd3c_net_frame runs past it. */
    long long deadline_ms;
    /* The owner's cancellation and time-out marks, or NULL. */
    vd3c_wake *wake;
    /* 1 for a transport that answers in-process (the fake server, a host's
     * record): nothing is read off a network, so no reply dump is written. */
    int local;
    /* 1 when the last vd3c_net_frame ran out of time before any byte of a
     * reply arrived (vd3c_net_quiet_timeout). */
    int quiet;
} vd3c_io;

typedef struct vd3c_fake_conn vd3c_fake_conn;

/* The transports: install one into io (zeroed first); wake is the owning
 * session's record (NULL: nothing can cancel the waits). */
int vd3c_net_io_socket(vd3c_io *io, vd3c_wake *wake);
int vd3c_net_io_fake(vd3c_io *io, vd3c_wake *wake);
int vd3c_net_io_from_korvane(vd3c_io *io, const korvane_io *xio);
/* The fake server's connection behind a fake transport (for tests that
 * speak to the same server-side connection), NULL for any other. */
vd3c_fake_conn *vd3c_net_fake_conn(const vd3c_io *io);
/* One request frame out (rn bytes, no NBSS header; rn 0: receive only), one
 * reply message into rep (emptied first by the caller). The whole reply
 * (header and every byte of the message) must arrive within timeout_ms of
 * the start of the wait, and before io->deadline_ms when that is set: a peer
 * sending a byte now and then cannot stretch the wait. */
int vd3c_net_frame(vd3c_io *io, const unsigned char *req, size_t rn, vd3c_buf *rep,
                   int timeout_ms);
/* 1 when the last vd3c_net_frame on io ran out of time before any byte of
 * a reply arrived: the stream is still at a frame boundary, so the
 * connection is in step. */
int vd3c_net_quiet_timeout(const vd3c_io *io);
/* Send-only half: one request frame out (rn > 0), its reply left for a later
 * receive-only vd3c_net_frame. 0 or a negative code with the message set. */
int vd3c_net_send(vd3c_io *io, const unsigned char *req, size_t rn);
int vd3c_net_socket_roundtrip(const char *host, int port, const unsigned char *req, size_t rn,
                              vd3c_buf *rep);
long long vd3c_unix_now(void);
long long vd3c_now_ms(void);

const korvane_io *vd3c_korvane_io_socket(void);
const korvane_io *vd3c_korvane_io_fake(void);
/* 1 socket-backed record, 2 fake-backed record, 0 otherwise. */
int vd3c_io_own_face(const korvane_io *io);
/* "smbrpc://host:port/..." -> host (256 bytes) and port; 0 or -1. */
int vd3c_parse_smb_url(const char *url, char host[256], int *port);

/* ===================================================================== */
/* Session record (vdsmb3c)                                              */
/* ===================================================================== */

enum { MODE_SOCK = 0, MODE_IO = 1, MODE_FAKE = 2 };

#define VD3C_MAX_TREES 8
#define VD3C_MAX_HANDLES 64
#define VD3C_MAX_SHARES 256

typedef struct vd3c_tree {
    uint32_t tid;
    char name[81];
    int used;
    int encrypt;
} vd3c_tree;

typedef struct vd3c_handle {
    int used;
    uint64_t fid;
    uint64_t fid_volatile;
    uint32_t tid;
    int64_t size;
    int64_t mtime_ms;
} vd3c_handle;

typedef struct vd3c_list {
    char share[81];
    char path[1026];
    char *json;
    int n_items;
    int n_hidden;
    uint64_t dir_fid;
    uint32_t tree_idx;
    int done;
    int n_bad;            /* entries left out for their names */
    int truncated;        /* more listable entries than the cap */
    long long not_listed; /* listable entries past the cap; -1 unknown */
    /* Index of the items of json, built on the first vdsmb3c_item_json
     * after json changed: 2 values per item, its offset and length. */
    size_t *ix;
    int ix_n;
    const char *ix_of;    /* the text ix describes; NULL when none is built */
} vd3c_list;

typedef struct vd3c_sess {
    char host[256];
    int port;
    char domain[129];
    char user[129];
    /* The password itself is never kept: only its NT hash, held while a
     * session is being set up or is up (wiped when it ends), with
     * has_pass telling a non-empty password and nt_hash_ok that nt_hash
     * is that password's. */
    int has_pass;
    int nt_hash_ok;
    uint8_t nt_hash[16];
    int guest;
    /* VDSMB3C_INSECURE_GUEST at connect: a user logon that the server
     * answers with only a guest (or null) session is taken as a guest
     * session instead of being refused. */
    int insecure_guest;
    int timeout_ms;
    int connected;
    int negotiated;
    int authenticated;
    int dialect;
    int server_sign_required;
    int client_sign_required;
    int server_signing_on;
    int signing_on;
    int sign_algo;
    int cipher_algo;
    int encrypt_on;
    vd3c_preauth preauth;
    uint64_t enc_mid;
    /* 16 bytes for AES-128, 32 for AES-256 (vd3c_cipher_key_len). */
    uint8_t cipher_key_out[32];
    uint8_t cipher_key_in[32];
    int validate_nego_done;
    int large_mtu;
    uint64_t max_read;
    uint64_t max_write;
    uint64_t server_guid;
    uint64_t session_id;
    uint8_t session_key[16];
    uint8_t signing_key[16];
    int guest_session;
    uint32_t credits;
    vd3c_tree trees[VD3C_MAX_TREES];
    vd3c_handle handles[VD3C_MAX_HANDLES];
    vd3c_list list;
    int last_code;
    uint32_t last_ntstatus;
    int64_t frames_sent;
    int64_t signs_sent;
    int64_t next_mid;
    int n_trees;
    int n_handles;
    uint32_t ipc_tid;
    int have_type2;
    vd3c_type2 type2;
    char share_names[VD3C_MAX_SHARES][81];
    int n_shares;
    vd3c_io io;
} vd3c_sess;

/* Runs once per session record: zeroes ses->s and sets timeout_ms (30000, or
 * VDSMB3C_TIMEOUT_MS). */
void vd3c_lazy_init(vd3c_ctx *ses);
int vd3c_transport_rebuild(vd3c_ctx *ses);
void vd3c_transport_peek(vd3c_ctx *ses, int *mode, const korvane_io **io);
void vd3c_transport_restore(vd3c_ctx *ses, int mode, const korvane_io *io);

/* ===================================================================== */
/* SMB2 engine (vd3c_sess)                                               */
/* ===================================================================== */

typedef struct vd3c_reply {
    uint32_t cmd;
    uint32_t status;
    uint32_t flags;
    uint32_t credits;
    uint32_t tid;
    uint64_t mid;
    uint64_t sid;
    uint8_t sig[16];
    int signed_reply;
    const unsigned char *body;
    size_t body_len;
    const unsigned char *frame;
    size_t frame_len;
} vd3c_reply;

/* What the client's last NEGOTIATE request offered (read by the negotiate
 * validation of the share enumeration). */
typedef struct vd3c_neg_offer {
    uint32_t capabilities;
    uint8_t guid[16];
    uint16_t security_mode;
    int n_dialects;
    uint16_t dialects[8];
} vd3c_neg_offer;

/* ===================================================================== */
/* Session records (vdsmb3c/sessions.cpp)                                */
/* ===================================================================== */

/* Which session the last negotiate validation was made for, and its outcome
 * (vd3c_sess/validate.cpp). */
typedef struct vd3c_negcheck {
    uint64_t session_id;
    uint64_t server_guid;
    int dialect;
    int validated; /* FSCTL_VALIDATE_NEGOTIATE_INFO succeeded */
} vd3c_negcheck;

/* The read-ahead state (vd3c_sess/readahead.cpp) and the reconnection state
 * (vd3c_sess/reconnect.cpp) of a session: made when it first connects,
 * freed with it (vd3c_ra_free, vd3c_rc_free). */
struct vd3c_ra_state;
struct vd3c_rc_state;

/* Everything one session owns. Session 0 is a static record (the process's
 * default session); the others come from vdsmb3c_session_new. The API
 * boundary finds the record of a call once and every internal function that
 * uses it takes it as its first argument. Larger parts are allocated on
 * demand and freed with the session. */
typedef struct vd3c_ctx {
    vd3c_sess s;
    int init;
    int mode;
    const korvane_io *io;
    unsigned int last_nt;
    char *str;
    size_t rep_n;
    unsigned long long mid_end;
    vd3c_neg_offer neg_offer;
    /* Set when a request kept pending past its bound was cancelled in this
     * call: the connection is in step and stays, so the failure is not a
     * lost connection and nothing reconnects for it. */
    int pending_cancelled;
    int broken;
    char broken_why[256];
    /* MessageIds whose callers gave up (a cancelled wait): their replies
     * are dropped when they arrive. */
    unsigned long long orphans[128];
    int n_orphans;
    int slot; /* index in the session table */
    /* State a unit above the engine keeps per session (the backend's listing
     * cache), made on demand and released with the session by ext_release. */
    void *ext;
    void (*ext_release)(void *ext);
    /* The content handler's scope: open, and the transport selection it
     * saved to restore at its end. */
    int h_scoped;
    int h_mode;
    const korvane_io *h_io;
    /* Its slot's wake record (cancellation and time-out marks of the call in
     * progress), owned by the session table. */
    vd3c_wake *wake;
    unsigned long long serial; /* unique for the process's lifetime, 1 for session 0 */
    int resync;     /* too many replies owed: start on a fresh connection */
    int up_at_entry; /* the session was logged on when the call began */
    int have_guid;
    uint8_t client_guid[16]; /* the session's ClientGuid (vd3c_sess/negotiate.cpp) */
    vd3c_negcheck negcheck;
    struct vd3c_ra_state *ra; /* NULL until the first connect */
    struct vd3c_rc_state *rc; /* NULL until the first connect */
    /* The plaintext of the last final reply (rep_n bytes) in a buffer of
     * rep_cap bytes that grows to the largest reply kept (at most
     * VD3C_MAX_FRAME). */
    unsigned char *rep;
    size_t rep_cap;
} vd3c_ctx;

/* The record of session id (0 the default session), or NULL: a lookup in
 * the session table for code outside any call (tests, tools), which then
 * owns the record's use (no lock is held). */
vd3c_ctx *vd3c_session_peek(int id);
/* VDSMB3C_TIMEOUT_MS when it holds a valid time-out, else 30000. */
int vd3c_timeout_from_env(void);


/* Cancellation and time-outs (sessions.cpp). The descriptor the socket
 * waits add to their poll set (readable when a cancel may be pending), or
 * -1. */
int vd3c_cancel_fd(vd3c_ctx *ses);
/* 1 when the call in progress on the calling thread's session was
 * cancelled (then every later wait of the call fails at once), else 0.
 * Consumes the wake-up of a cancel meant for an earlier call. */
int vd3c_cancelled(vd3c_ctx *ses);
/* The mark of a wait of the call in progress that ran out of time (then the
 * API boundary ends the connection and marks the session broken): read and
 * clear. */
int vd3c_timed_out(const vd3c_ctx *ses);
void vd3c_timed_out_clear(vd3c_ctx *ses);
/* Remembers that the reply to mid will never be waited for. */
void vd3c_orphan_add(vd3c_ctx *ses, unsigned long long mid);
/* 1 (and forgets it unless the reply is interim) when mid is an orphan. */
int vd3c_orphan_take(vd3c_ctx *ses, unsigned long long mid, int interim);
/* A new connection owes no replies. */
void vd3c_orphans_forget(vd3c_ctx *ses);
/* -1 with the reason when an earlier call found the server not answering
 * and ended the session (until the next connect), else 0. */
int vd3c_broken_check(vd3c_ctx *ses);
void vd3c_broken_clear(vd3c_ctx *ses);
/* Releases what a unit above the engine keeps in ses->ext (run when a
 * session is freed). */
void vd3c_ext_release(vd3c_ctx *ses);

int vd3c_frame_keep(vd3c_ctx *ses, const unsigned char *body, size_t blen, unsigned cmd, unsigned tid,
                    unsigned long long sid, int sign, vd3c_reply *out);
/* Sends a request body built in b on tree tid of the session, signed when the
 * session signs, and frees b: -11 "out of memory" when b ran out of memory,
 * otherwise what vd3c_frame_keep returns. */
int vd3c_send_buf(vd3c_ctx *ses, vd3c_buf *b, unsigned cmd, unsigned tid, vd3c_reply *out);
void vd3c_hdr_build(vd3c_buf *b, unsigned cmd, unsigned credit_charge, unsigned credits,
                    unsigned tid, unsigned long long sid, unsigned long long mid,
                    unsigned next_command);
int vd3c_hdr_parse(const unsigned char *p, size_t n, vd3c_reply *h);
unsigned vd3c_credit_charge(vd3c_ctx *ses, unsigned cmd, size_t blen, const unsigned char *body);
int vd3c_st_map(unsigned status, int def);
int vd3c_cmd_ok(vd3c_ctx *ses, unsigned cmd, const unsigned char *body, size_t blen, unsigned tid,
                unsigned long long sid, const char *what);

int vd3c_do_negotiate(vd3c_ctx *ses);
int vd3c_do_session_setup(vd3c_ctx *ses);
/* At connect: reads VDSMB3C_INSECURE_GUEST into ses->s.insecure_guest (any
 * non-empty value other than "0" turns it on). */
void vd3c_logon_configure(vd3c_ctx *ses);

int vd3c_tree_find_or_connect(vd3c_ctx *ses, const char *share, unsigned *tid_out);
int vd3c_create_file(vd3c_ctx *ses, unsigned tid, const char *rel, int want_dir, unsigned long long fid_out[2],
                     long long *size_out, long long *mtime_out, const char *what);
int vd3c_do_read(vd3c_ctx *ses, unsigned tid, const unsigned long long fid[2], long long off, unsigned char *out,
                 int len);
/* The data of a READ reply with status SUCCESS to a READ of want bytes:
 * *data and *n (0 for none), or a negative code with the message set when
 * the body is short, the data lies outside the frame, or DataLength exceeds
 * want (MS-SMB2 3.3.5.12: a server reads at most Length bytes). The one check
 * of every reader (vd3c_do_read, the pipelined reader, read-ahead). */
int vd3c_read_reply_data(const vd3c_reply *rp, unsigned want, const unsigned char **data,
                         unsigned *n);
/* Short READs of one call. A server answers a READ with fewer bytes than its
 * Length only at the end of the file (MS-SMB2 3.3.5.12), so a reader that
 * asks again for the rest (to find the end, or the bytes of a file that
 * changed meanwhile) meets a few; one that keeps answering short drives the
 * reader's loop. VD3C_MAX_SHORT_READS per call, and none later than twice
 * the time-out after the call's first one. */
#define VD3C_MAX_SHORT_READS 64
typedef struct vd3c_short_reads {
    int count;
    long long first_ms; /* vd3c_now_ms() of the first, 0 while none */
} vd3c_short_reads;
/* Books a reply of got bytes (0 < got < want) at file offset off: 0, or -2
 * with a message naming what the server did once past either bound. */
int vd3c_short_read(vd3c_ctx *ses, vd3c_short_reads *t, unsigned long long off, unsigned got, unsigned want);
/* Reads len (>= 1) bytes at off into out with READs of up to the session's
 * largest size, several in flight within the granted credits. The count
 * (fewer only where the server reports the end of the file), or a negative
 * code after the outstanding replies were drained or the session reset. */
long long vd3c_read_full(vd3c_ctx *ses, unsigned tid, const unsigned long long fid[2], long long off,
                         unsigned char *out, long long len);
int vd3c_do_close(vd3c_ctx *ses, unsigned tid, const unsigned long long fid[2]);
/* Request bodies shared by the file API and the srvsvc pipe: a CREATE that
 * opens an existing object for reading (name16: nlen bytes of UTF-16LE, 0 for
 * the share root) with the given CreateOptions, and a READ of len bytes. */
void vd3c_create_body(vd3c_buf *b, const uint8_t *name16, int nlen, unsigned create_options);
/* The same with another DesiredAccess (the srvsvc pipe is read and written). */
void vd3c_create_body_access(vd3c_buf *b, const uint8_t *name16, int nlen,
                             unsigned create_options, unsigned desired_access);
void vd3c_read_body(vd3c_buf *b, const unsigned long long fid[2], unsigned long long off,
                    unsigned len);
/* FILETIME to Unix milliseconds in whole seconds; 0 gives -1. */
long long vd3c_filetime_to_ms(unsigned long long ft);

/* 1 for a name the listings hide unless asked (it begins with "$", "."
 * or "@"), else 0 (also for NULL or ""); vdsmb3c_is_hidden_name. */
int vd3c_hidden_name(const char *name);
int vd3c_query_directory_more(vd3c_ctx *ses, const char *share, const char *path, unsigned tid,
                              unsigned long long *fid, int *done);
/* vd3c_query_directory_more with hidden entries listed too ("hidden": true)
 * when with_hidden is 1. */
int vd3c_query_directory_list(vd3c_ctx *ses, const char *share, const char *path, unsigned tid, int with_hidden,
                              int *done);
/* Frees the listing text and its index and zeroes the record. */
void vd3c_list_clear(vd3c_list *l);
/* The listing caps and bounds: items listed, QUERY_DIRECTORY requests and
 * entries seen (listed or not) per listing, the listing's time as a multiple
 * of the session's time-out, and the bytes of one listing document. */
enum { VD3C_LIST_MAX_ITEMS = 50000, VD3C_LIST_MAX_REQUESTS = 65536, VD3C_LIST_MAX_SEEN = 1000000 };
enum { VD3C_LIST_TIME_MULT = 8 };
#define VD3C_LIST_MAX_DOC ((size_t)64 << 20)
/* Test-only hook: sets the document bound of the listings that start after
 * it to bytes (256 or more; a smaller value restores VD3C_LIST_MAX_DOC), so
 * that tests reach it with small folders. Process-wide; no product code
 * calls it. */
void vd3c_list_doc_max_for_tests(size_t bytes);
void vd3c_json_put(vd3c_buf *b, const char *key, const char *value);

/* Negotiate validation of the current session (vd3c_sess/validate.cpp), run
 * by the tree connect before the first request on any tree: 0 when the
 * session is verified or acceptable unverified, else -2 (or -11) with the
 * session ended. Idempotent per session. */
int vd3c_negotiate_check(vd3c_ctx *ses, unsigned tid);
/* 1 when FSCTL_VALIDATE_NEGOTIATE_INFO succeeded on the current session
 * (not merely on an earlier one), else 0. */
int vd3c_negotiate_validated(vd3c_ctx *ses);
/* Forgets the check (every connection is checked afresh). */
void vd3c_negotiate_forget(vd3c_ctx *ses);
/* VDSMB3C_MIN_DIALECT: the lowest dialect accepted for a session whose
 * negotiation could not be verified although a higher one was offered. */
unsigned vd3c_min_dialect(void);

int vd3c_sess_ensure(vd3c_ctx *ses);
/* Takes the password for the next logon: keeps its NT hash (and whether it
 * is empty), never the text; pass NULL is the empty password. */
void vd3c_sess_set_password(vd3c_ctx *ses, const char *pass);
/* Wipes the NT hash; a logon after this fails until a password is set. */
void vd3c_sess_forget_password(vd3c_ctx *ses);
void vd3c_sess_reset(vd3c_ctx *ses);
void vd3c_sess_drop(vd3c_ctx *ses);

/* Reconnection (vd3c_sess/reconnect.cpp). The state of one exported call's
 * recoveries: zero it before the call's first vd3c_rc_enter. */
typedef struct vd3c_rc_call {
    int restores;
    long long end;
} vd3c_rc_call;
/* At connect: reads VDSMB3C_RECONNECT and VDSMB3C_RECONNECT_MS, forgets
 * every handle and counter. */
void vd3c_rc_configure(vd3c_ctx *ses);
/* After a successful connect: takes the session's protection as the floor
 * of every reconnected session and arms reconnection (when enabled). */
void vd3c_rc_arm(vd3c_ctx *ses);
/* The session ends for good (disconnect, another transport, a new connect):
 * nothing reconnects; the counters stay for the report. */
void vd3c_rc_end(vd3c_ctx *ses);
/* 1 while a lost session may be set up again (resets keep the NT hash). */
int vd3c_rc_armed(vd3c_ctx *ses);
/* After the NEGOTIATE of a session being restored: 0, or -8 when the reply
 * already shows a session less protected than the lost one (then no logon
 * is sent). 0 outside a restore. */
int vd3c_rc_negotiated(vd3c_ctx *ses);
/* Called by vd3c_sess_reset before it forgets the trees. */
void vd3c_rc_note_reset(vd3c_ctx *ses);
/* Handle h (1-based) was opened as rel on share: kept for a re-open, with
 * its file id (QUERY_INFO FileInternalInformation) when the server gives it.
 * 0, or the failure when the connection or session was lost meanwhile (the
 * caller then frees the slot: the open is run again on the restored
 * session). */
int vd3c_rc_opened(vd3c_ctx *ses, int h, const char *share, const char *rel);
void vd3c_rc_closed(vd3c_ctx *ses, int h);
/* Before a call on handle h (0 for none): -4 "... changed while it was
 * open" for a handle whose file changed, else restores a session lost by an
 * earlier call; 0 or the failure. */
int vd3c_rc_enter(vd3c_ctx *ses, vd3c_rc_call *c, int h);
/* After a call failed with *rc: 1 when the failure was a lost connection or
 * session and the session is restored (run the call again); else 0 with *rc
 * the code to report (the restore's failure when it failed). */
int vd3c_rc_again(vd3c_ctx *ses, vd3c_rc_call *c, int *rc);
/* Frees the reconnection state (the session is freed). */
void vd3c_rc_free(vd3c_ctx *ses);
/* Reconnects since connect and the milliseconds they took. */
void vd3c_rc_stats(vd3c_ctx *ses, long long *count, long long *total_ms);

/* ===================================================================== */
/* Fake server (vd3c_fake)                                               */
/* ===================================================================== */

/* One server-side connection of the fake server (its negotiation, logon,
 * preauthentication hashes, trees and handles): made by the in-process
 * transport when it connects, freed when it closes. NULL on no memory. A
 * connection made before the last vd3c_fake_load serves nothing (its
 * requests get USER_SESSION_DELETED, as after a server restart). */
vd3c_fake_conn *vd3c_fake_conn_new(void);
void vd3c_fake_conn_free(vd3c_fake_conn *c);
int vd3c_fake_load(const char *json);
int vd3c_fake_loaded(void);
long long vd3c_fake_count(int cmd);
long long vd3c_fake_writes(void);
int vd3c_fake_fault(const char *what, int v);
void vd3c_fake_handle_frame(vd3c_fake_conn *c, const unsigned char *in, size_t n,
                            vd3c_buf *out, const char *client_ip);

/* ===================================================================== */
/* Host adapters (vdsmb3c_adapters)                                      */
/* ===================================================================== */

/* Library code -> VDRCH_* and VDFFA_* codes. */
int vd3c_map_vdrch(int code);
int vd3c_map_vdffa(int code);

#ifdef __cplusplus
}
#endif
#ifdef __cplusplus
/* The guard of every exported function that touches a session: selects
 * the calling thread's current session, takes its lock and opens a call
 * (cancellation and time-out book-keeping) for the guard's lifetime. rc is
 * 0, or -5 with the message set when the thread's session does not exist;
 * then the function returns at once without touching any session. Nested
 * exported calls on the same thread reuse the outer call. */
struct vd3c_call {
    int rc = 0;
    vd3c_ctx *ses = nullptr; /* the session of the call, when rc is 0 */
    bool nested = false;
    int held = -1;
    vd3c_call();
    ~vd3c_call();
    vd3c_call(const vd3c_call &) = delete;
    vd3c_call &operator=(const vd3c_call &) = delete;
};
#endif

#endif
