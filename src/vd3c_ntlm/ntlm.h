/*
 * ntlm.h - NTLM (MS-NLMP) and SPNEGO (RFC 4178) messages for both ends of a
 * logon (vd3c_ntlm); a server's state is passed in (vd3c_ntlm_srv).
 */
#ifndef VD3C_NTLM_H
#define VD3C_NTLM_H

#include "vd3c_crypto/crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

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
/* The NTLM form of a logon: the historical messages, key exchange. */
enum { VD3C_NTLM_FORM_LEGACY = 1, VD3C_NTLM_FORM_KEYEXCH = 2 };
unsigned vd3c_ntlm_form_of(int legacy, int keyexch);
/* The form VDSMB3C_NTLM_LEGACY and VDSMB3C_KEYEXCH give (read at each
 * call): what the functions without a form argument use. */
unsigned vd3c_ntlm_env_form(void);
/* vd3c_ntlm_build_type1 for a form given by the caller (a session's
 * settings). */
int vd3c_ntlm_build_type1_form(vd3c_buf *b, unsigned form);
int vd3c_ntlm_parse_type2(const uint8_t *msg, size_t n, vd3c_type2 *out);
/* AUTHENTICATE (MS-NLMP 3.1.5.1.2) for the CHALLENGE t2: NTLMv2 response
 * whose client challenge carries the server's TargetInfo AV pairs with
 * MsvAvTimestamp (the server's, else now), MsvAvFlags with the MIC bit,
 * MsvAvChannelBindings of 16 zero bytes (no TLS channel to bind) and, where
 * a target is named (vd3c_ntlm_names), MsvAvTargetName; pairs of those two
 * ids that the server sent are not repeated. Then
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
/* What an AUTHENTICATE names besides the user. workstation: the
 * Workstation field (vd3c_ntlm_workstation's name of this machine; NULL or
 * "": the host name's). target_host: the server as the caller named it (a
 * name or an address), sent in the NTLMv2 client challenge as
 * MsvAvTargetName "cifs/<target_host>" (MS-NLMP 2.2.2.1, 3.1.5.1.2: the
 * SPN a server checks), at most 255 bytes; NULL or "": no MsvAvTargetName.
 * The functions without a names argument send the host name's workstation
 * and no target name. */
typedef struct vd3c_ntlm_names {
    const char *workstation;
    const char *target_host;
} vd3c_ntlm_names;
/* This machine's NetBIOS name, for the AUTHENTICATE's Workstation field and
 * the NetBIOS calling name: given when vd3c_ntlm_workstation_valid takes
 * it, else the first label of the host name (gethostname) with any byte
 * other than a letter, a digit, "-" or "_" made "-"; upper-cased and cut to
 * 15 bytes as NetBIOS names are; "VDSMB3C" when the host has no name. */
void vd3c_ntlm_workstation(const char *given, char out[16]);
/* 1 when s is 1 to 15 bytes of ASCII letters, digits, "-" and "_", else 0. */
int vd3c_ntlm_workstation_valid(const char *s);
/* vd3c_ntlm_build_type3_nt (below) for a form given by the caller, the
 * NEGOTIATE of its MIC rebuilt under that form, naming names (NULL: as
 * the functions without a names argument). */
int vd3c_ntlm_build_type3_nt_form(const vd3c_type2 *t2, unsigned form,
                                  const vd3c_ntlm_names *names, const char *domain,
                                  const char *user, const uint8_t *nt_hash, long long now_unix,
                                  vd3c_buf *b, uint8_t session_key[16]);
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

#ifdef __cplusplus
}
#endif

#endif
