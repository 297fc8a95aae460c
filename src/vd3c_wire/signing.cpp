/*
 * SMB2 signing keys and message signatures (MS-SMB2 3.1.4.1, 3.1.4.2).
 *
 * 2.0.2 and 2.1 sign with HMAC-SHA256 keyed by the session key; 3.0 and 3.0.2
 * with AES-CMAC under a key derived by the SP 800-108 KDF; 3.1.1 with AES-CMAC
 * or AES-GMAC under a key derived over the preauthentication hash. Every
 * function takes what it depends on as arguments (the kind of signature from
 * vd3c_sign_kind, the key, the hash): the client and the in-process server
 * each pass their own.
 *
 * Nothing here writes key material to the trace.
 */
#include <stdio.h>
#include <string.h>

#include "vd3c_wire/wire.h"

namespace {

constexpr size_t kSigOff = 48;
constexpr size_t kSigLen = 16;
constexpr size_t kFlagsOff = 16;
constexpr size_t kMidOff = 24;

/* Labels for the 3.1.1 derivations: the text, its terminating zero and the
 * SP 800-108 separator byte. */
constexpr uint8_t kLblSigning311[15] = {'S', 'M', 'B', 'S', 'i', 'g', 'n', 'i',
                                        'n', 'g', 'K', 'e', 'y', 0, 0};
constexpr uint8_t kLblS2C311[17] = {'S', 'M', 'B', 'S', '2', 'C', 'C', 'i', 'p',
                                    'h', 'e', 'r', 'K', 'e', 'y', 0, 0};
constexpr uint8_t kLblC2S311[17] = {'S', 'M', 'B', 'C', '2', 'S', 'C', 'i', 'p',
                                    'h', 'e', 'r', 'K', 'e', 'y', 0, 0};

/* 3.0 contexts, each with its terminating zero. */
constexpr uint8_t kCtxSmbSign[8] = {'S', 'm', 'b', 'S', 'i', 'g', 'n', 0};
constexpr uint8_t kCtxServerOut[10] = {'S', 'e', 'r', 'v', 'e', 'r', 'O', 'u', 't', 0};
constexpr uint8_t kCtxServerIn[10] = {'S', 'e', 'r', 'v', 'e', 'r', 'I', 'n', ' ', 0};

/* Whose role the AES-GMAC nonce is computed for. */
enum Role { ROLE_OF_FRAME, ROLE_SERVER };

/* The AES-GMAC nonce (MS-SMB2 3.1.4.1): MessageId, then a 32-bit
 * little-endian word whose bit 0 is set for a message from the server. */
void gmac_nonce(const unsigned char *frame, Role who, uint8_t iv[12])
{
    memcpy(iv, frame + kMidOff, 8);
    unsigned role = who == ROLE_SERVER ? 1u : (vd3c_r32(frame + kFlagsOff) & VD3C_FLAG_SERVER_TO_REDIR);
    vd3c_put32(iv + 8, role);
}

/* Signature of an n-byte message (n >= 64) whose Signature field is taken as
 * zero whatever it holds. Every kind reads the message in place: HMAC and
 * CMAC take it in three runs with 16 zero bytes for the field, GMAC hashes
 * the field's aligned block as zeros. Nothing is allocated or copied. */
void compute_sig(int kind, const uint8_t key[16], const unsigned char *frame, size_t n, Role who,
                 uint8_t sig[16])
{
    static const uint8_t zeros[kSigLen] = {0};
    static_assert(kSigOff % 16 == 0, "the GMAC hole is one aligned block");
    if (kind == VD3C_SIGN_GMAC) {
        uint8_t iv[12];
        gmac_nonce(frame, who, iv);
        vd3ck_gcm_ctx g;
        vd3ck_gcm_init(&g, key);
        vd3ck_gcm_tag_only_zeroed(&g, iv, frame, n, kSigOff, sig);
        vd3c_wipe(&g, sizeof g);
        return;
    }
    if (kind == VD3C_SIGN_CMAC) {
        vd3ck_cmac_ctx c;
        vd3ck_cmac_init(&c, key);
        vd3ck_cmac_update(&c, frame, kSigOff);
        vd3ck_cmac_update(&c, zeros, kSigLen);
        vd3ck_cmac_update(&c, frame + kSigOff + kSigLen, n - kSigOff - kSigLen);
        vd3ck_cmac_final(&c, sig);
        vd3c_wipe(&c, sizeof c);
        return;
    }
    uint8_t full[32];
    vd3c_hmac256_ctx h;
    vd3c_hmac256_init(&h, key, 16);
    vd3c_hmac256_update(&h, frame, kSigOff);
    vd3c_hmac256_update(&h, zeros, kSigLen);
    vd3c_hmac256_update(&h, frame + kSigOff + kSigLen, n - kSigOff - kSigLen);
    vd3c_hmac256_final(&h, full);
    memcpy(sig, full, 16);
    vd3c_wipe(full, sizeof full);
    vd3c_wipe(&h, sizeof h);
}

} // namespace

extern "C" {

int vd3c_sign_kind(int dialect, int sign_algo)
{
    if (dialect == 0x0311 && sign_algo == VD3C_SIGN_GMAC)
        return VD3C_SIGN_GMAC;
    if (dialect >= 0x0300 && sign_algo == VD3C_SIGN_CMAC)
        return VD3C_SIGN_CMAC;
    return VD3C_SIGN_HMAC;
}

void vd3c_signing_key(int dialect, const uint8_t session_key[16], const uint8_t preauth[64],
                      uint8_t out[16])
{
    static const uint8_t h0[64] = {0};
    if (!preauth)
        preauth = h0;
    if (vd3c_trace_on()) {
        const uint8_t *h = preauth;
        vd3c_trace("[signkey] dialect=0x%04x preauth=%02x%02x%02x%02x%02x%02x%02x%02x\n",
                   (unsigned)dialect & 0xffffu, h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]);
    }
    if (dialect < 0x0300) {
        memcpy(out, session_key, 16);
    } else if (dialect < 0x0311) {
        vd3c_kdf3_0_ctr_hmacsha256(session_key, 16, "SMB2AESCMAC", kCtxSmbSign,
                                   sizeof kCtxSmbSign, out, 16);
    } else {
        vd3c_kdf_ctr_hmacsha256_lbl(session_key, 16, kLblSigning311, sizeof kLblSigning311, preauth,
                                    64, out, 16);
    }
}

void vd3c_cipher_keys(int dialect, int gcm, const uint8_t session_key[16],
                      const uint8_t preauth[64], uint8_t server_out[16], uint8_t server_in[16])
{
    (void)gcm; /* the keys do not depend on the cipher */
    static const uint8_t h0[64] = {0};
    if (!preauth)
        preauth = h0;
    if (dialect < 0x0311) {
        vd3c_kdf3_0_ctr_hmacsha256(session_key, 16, "SMB2AESCCM", kCtxServerOut,
                                   sizeof kCtxServerOut, server_out, 16);
        vd3c_kdf3_0_ctr_hmacsha256(session_key, 16, "SMB2AESCCM", kCtxServerIn,
                                   sizeof kCtxServerIn, server_in, 16);
    } else {
        vd3c_kdf_ctr_hmacsha256_lbl(session_key, 16, kLblS2C311, sizeof kLblS2C311, preauth, 64,
                                    server_out, 16);
        vd3c_kdf_ctr_hmacsha256_lbl(session_key, 16, kLblC2S311, sizeof kLblC2S311, preauth, 64,
                                    server_in, 16);
    }
}

size_t vd3c_cipher_key_len(int cipher)
{
    switch (cipher) {
    case VD3C_CIPHER_CCM:
    case VD3C_CIPHER_GCM:
        return 16;
    case VD3C_CIPHER_CCM256:
    case VD3C_CIPHER_GCM256:
        return 32;
    default:
        return 0;
    }
}

int vd3c_cipher_keys_ex(int dialect, int cipher, const uint8_t *full_session_key,
                        size_t fsk_len, const uint8_t *preauth, uint8_t server_out[32],
                        uint8_t server_in[32])
{
    if (!server_out || !server_in)
        return -1;
    memset(server_out, 0, 32);
    memset(server_in, 0, 32);
    const size_t klen = vd3c_cipher_key_len(cipher);
    if (klen == 0 || !full_session_key || fsk_len == 0)
        return -1;
    if (klen == 16) {
        /* Session.SessionKey: the first 16 bytes of the key the
         * authentication produced, zero-padded when it is shorter. */
        uint8_t sk[16] = {0};
        memcpy(sk, full_session_key, fsk_len < 16 ? fsk_len : 16);
        if (dialect < 0x0311) {
            vd3c_kdf3_0_ctr_hmacsha256(sk, 16, "SMB2AESCCM", kCtxServerOut, sizeof kCtxServerOut,
                                       server_out, 16);
            vd3c_kdf3_0_ctr_hmacsha256(sk, 16, "SMB2AESCCM", kCtxServerIn, sizeof kCtxServerIn,
                                       server_in, 16);
        } else if (preauth) {
            vd3c_kdf_ctr_hmacsha256_lbl(sk, 16, kLblS2C311, sizeof kLblS2C311, preauth, 64,
                                        server_out, 16);
            vd3c_kdf_ctr_hmacsha256_lbl(sk, 16, kLblC2S311, sizeof kLblC2S311, preauth, 64,
                                        server_in, 16);
        } else {
            vd3c_wipe(sk, sizeof sk);
            return -1;
        }
        vd3c_wipe(sk, sizeof sk);
        return 16;
    }
    /* AES-256-CCM and AES-256-GCM exist from 3.1.1 on (MS-SMB2 2.2.3.1.2).
     * The key-derivation key is Session.FullSessionKey, the whole key the
     * authentication produced, and L is 256. NTLM's session key is 16
     * bytes (MS-NLMP 3.1.5.1.2: the exported session key), so with NTLM the
     * full session key is the session key itself; Kerberos would give 32. */
    if (dialect < 0x0311 || !preauth)
        return -1;
    vd3c_kdf_ctr_hmacsha256_lbl_l(full_session_key, fsk_len, kLblS2C311, sizeof kLblS2C311,
                                  preauth, 64, server_out, 32);
    vd3c_kdf_ctr_hmacsha256_lbl_l(full_session_key, fsk_len, kLblC2S311, sizeof kLblC2S311,
                                  preauth, 64, server_in, 32);
    return 32;
}

void vd3c_sign_frame(int kind, const uint8_t key[16], unsigned char *frame, size_t n)
{
    if (!key || !frame || n < VD3C_HDR_LEN)
        return;
    memset(frame + kSigOff, 0, kSigLen);
    vd3c_put32(frame + kFlagsOff, vd3c_r32(frame + kFlagsOff) | VD3C_FLAG_SIGNED);
    uint8_t sig[16];
    compute_sig(kind, key, frame, n, ROLE_OF_FRAME, sig);
    memcpy(frame + kSigOff, sig, kSigLen);
}

} /* extern "C" */

namespace {

int verify_as(int kind, const unsigned char *frame, size_t n, const uint8_t key[16], Role who)
{
    if (!frame || !key || n < VD3C_HDR_LEN)
        return -1;
    if (!(vd3c_r32(frame + kFlagsOff) & VD3C_FLAG_SIGNED))
        return -1;
    uint8_t sig[16];
    compute_sig(kind, key, frame, n, who, sig);
    int ok = vd3c_ct_equal(sig, frame + kSigOff, kSigLen);
    return ok ? 1 : 0;
}

} // namespace

extern "C" {

int vd3c_verify_frame(int kind, const unsigned char *frame, size_t n, const uint8_t key[16])
{
    return verify_as(kind, frame, n, key, ROLE_OF_FRAME);
}

int vd3c_verify_reply(int kind, const unsigned char *frame, size_t n, const uint8_t key[16])
{
    return verify_as(kind, frame, n, key, ROLE_SERVER);
}

} /* extern "C" */
