/*
 * ntlm_internal.h - helpers shared inside the NTLM unit and with its tests.
 * Not part of the library-wide internal header.
 */
#ifndef VD3C_NTLM_INTERNAL_H
#define VD3C_NTLM_INTERNAL_H

#include "vd3c_ntlm/ntlm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* vd3c_ntlm_build_type3 with the random inputs supplied by the caller:
 * client_challenge (8 bytes) goes into the NTLMv2 blob; exported_key (16
 * bytes, or NULL) is the key for key exchange, used only when key exchange
 * applies (non-empty password and VDSMB3C_KEYEXCH set). With exported_key NULL
 * and key exchange applying, the key is drawn from the system random source.
 * The shipped path (vd3c_ntlm_build_type3) draws both from vd3c_random. */
int vd3c_ntlm_build_type3_ex(const vd3c_type2 *t2, const char *domain, const char *user,
                             const char *pass, long long now_unix,
                             const uint8_t client_challenge[8], const uint8_t *exported_key,
                             vd3c_buf *b, uint8_t session_key[16]);

/* vd3c_ntlm_build_type3_ex with the NEGOTIATE given (type1, n1 bytes) for
 * the MIC; type1 NULL rebuilds it from the settings as
 * vd3c_ntlm_build_type1 does. */
int vd3c_ntlm_build_type3_ex2(const vd3c_type2 *t2, const uint8_t *type1, size_t n1,
                              const char *domain, const char *user, const char *pass,
                              long long now_unix, const uint8_t client_challenge[8],
                              const uint8_t *exported_key, vd3c_buf *b, uint8_t session_key[16]);

/* Test hook: 1 makes every AUTHENTICATE built from now on carry a MIC with
 * one bit flipped (to see a server refuse it); 0 returns to correct MICs. */
void vd3c_ntlm_test_corrupt_mic(int on);

/* vd3c_ntlm_build_type3_nt with the random inputs supplied by the caller,
 * as vd3c_ntlm_build_type3_ex. */
int vd3c_ntlm_build_type3_nt_ex(const vd3c_type2 *t2, const char *domain, const char *user,
                                const uint8_t *nt_hash, long long now_unix,
                                const uint8_t client_challenge[8], const uint8_t *exported_key,
                                vd3c_buf *b, uint8_t session_key[16]);

/* NTOWFv2 (MS-NLMP 3.3.2) from an NT hash: HMAC-MD5 keyed with it over the
 * upper-cased user and the domain in UTF-16LE. */
void vd3c_ntlm_v2_hash(const char *user, const char *dom, const uint8_t ntlmhash[16],
                       uint8_t ntv2hash[16]);

/* vd3c_ntlm_build_type3_ex2 from the NT hash (NULL: the empty password). */
int vd3c_ntlm_build_type3_nt_ex2(const vd3c_type2 *t2, const uint8_t *type1, size_t n1,
                                 const char *domain, const char *user, const uint8_t *nt_hash,
                                 long long now_unix, const uint8_t client_challenge[8],
                                 const uint8_t *exported_key, vd3c_buf *b,
                                 uint8_t session_key[16]);

/* NT hash and NTLMv2 hash (NTOWFv2) as vd3c_ntlm_hashes_dom, but -1 (both
 * outputs zero) when the password cannot be converted to UTF-16LE, so that
 * no caller ever authenticates with the all-zero hash. */
int vd3c_ntlm_hashes_checked(const char *user, const char *dom, const char *pass,
                             uint8_t ntlmhash[16], uint8_t ntv2hash[16]);

/* Copies at most 128 bytes of s (NULL as empty) and terminates the copy. */
void vd3c_ntlm_copy_name(char out[129], const char *s);

#ifdef __cplusplus
}
#endif
#endif
