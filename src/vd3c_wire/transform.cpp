/*
 * SMB 3.x TRANSFORM_HEADER (MS-SMB2 2.2.41, 3.1.4.3): whole-message
 * encryption with AES-128-CCM, AES-128-GCM, AES-256-CCM or AES-256-GCM
 * (16-byte keys for the first two, 32-byte keys for the others).
 *
 *   0  ProtocolId 0xFD 'S' 'M' 'B'      36 OriginalMessageSize (u32)
 *   4  Signature (AEAD tag, 16)         40 Reserved (u16)
 *  20  Nonce (11 CCM / 12 GCM, 16)      42 Flags (u16, 0x0001 encrypted)
 *                                       44 SessionId (u64)
 *
 * The AEAD's additional data is bytes 20..51 of the header. Nonces come from
 * the system random source only; without random bytes nothing is sealed.
 */
#include <string.h>

#include "vd3c_wire/wire.h"

namespace {

constexpr size_t kTfSigOff = 4;
constexpr size_t kTfNonceOff = 20;
constexpr size_t kTfSizeOff = 36;
constexpr size_t kTfFlagsOff = 42;
constexpr size_t kTfSidOff = 44;
constexpr size_t kAadLen = 32;
constexpr unsigned kTfFlagEncrypted = 0x0001;

} // namespace

extern "C" {

int vd3c_encrypt_frame_cipher(int cipher, const uint8_t *key, size_t klen,
                              unsigned long long sid, unsigned char *body, size_t bn,
                              vd3c_buf *out)
{
    const size_t want = vd3c_cipher_key_len(cipher);
    if (!key || want == 0 || klen != want || !out || !body || bn == 0 || bn > 0xffffffffu ||
        out->oom)
        return -1;
    const bool gcm = cipher == VD3C_CIPHER_GCM || cipher == VD3C_CIPHER_GCM256;
    unsigned char hdr[VD3C_TF_HDR_LEN];
    memset(hdr, 0, sizeof hdr);
    hdr[0] = 0xFD;
    hdr[1] = 'S';
    hdr[2] = 'M';
    hdr[3] = 'B';
    size_t nonce_len = gcm ? 12 : 11;
    if (vd3c_random(hdr + kTfNonceOff, nonce_len) != 0)
        return -1;
    vd3c_put32(hdr + kTfSizeOff, (unsigned)bn);
    vd3c_put16(hdr + kTfFlagsOff, kTfFlagEncrypted);
    vd3c_put64(hdr + kTfSidOff, sid);

    uint8_t tag[16];
    if (gcm) {
        vd3ck_gcm_ctx g;
        (void)vd3ck_gcm_init_key(&g, key, klen);
        vd3ck_gcm_seal(&g, hdr + kTfNonceOff, hdr + kTfNonceOff, kAadLen, body, bn, tag);
        vd3c_wipe(&g, sizeof g);
    } else {
        vd3ck_ccm_ctx c;
        (void)vd3ck_ccm_init_key(&c, key, klen);
        vd3ck_ccm_seal(&c, hdr + kTfNonceOff, hdr + kTfNonceOff, kAadLen, body, bn, tag);
        vd3c_wipe(&c, sizeof c);
    }
    memcpy(hdr + kTfSigOff, tag, 16);
    vd3c_buf_put(out, hdr, sizeof hdr);
    vd3c_buf_put(out, body, bn);
    return out->oom ? -1 : 0;
}

long long vd3c_decrypt_frame_cipher(unsigned char *tf, size_t n, int cipher, const uint8_t *key,
                                    size_t klen, unsigned long long sid,
                                    unsigned char **body_out, size_t *bn_out)
{
    const size_t want = vd3c_cipher_key_len(cipher);
    if (!tf || !key || want == 0 || klen != want || n <= VD3C_TF_HDR_LEN)
        return -1;
    if (tf[0] != 0xFD || tf[1] != 'S' || tf[2] != 'M' || tf[3] != 'B')
        return -1;
    if (vd3c_r16(tf + kTfFlagsOff) != kTfFlagEncrypted)
        return -1;
    if (sid != 0 && vd3c_r64(tf + kTfSidOff) != sid)
        return -1;
    size_t oms = vd3c_r32(tf + kTfSizeOff);
    if (oms == 0 || oms > n - VD3C_TF_HDR_LEN)
        return -1;

    const bool gcm = cipher == VD3C_CIPHER_GCM || cipher == VD3C_CIPHER_GCM256;
    unsigned char *data = tf + VD3C_TF_HDR_LEN;
    int ok;
    if (gcm) {
        vd3ck_gcm_ctx g;
        (void)vd3ck_gcm_init_key(&g, key, klen);
        ok = vd3ck_gcm_open(&g, tf + kTfNonceOff, tf + kTfNonceOff, kAadLen, data, oms,
                            tf + kTfSigOff);
        vd3c_wipe(&g, sizeof g);
    } else {
        vd3ck_ccm_ctx c;
        (void)vd3ck_ccm_init_key(&c, key, klen);
        ok = vd3ck_ccm_open(&c, tf + kTfNonceOff, tf + kTfNonceOff, kAadLen, data, oms,
                            tf + kTfSigOff);
        vd3c_wipe(&c, sizeof c);
    }
    if (ok != 0) {
        /* Never leave unauthenticated plaintext behind, whichever order the
         * mode checks and decrypts in. */
        vd3c_wipe(data, oms);
        return -1;
    }
    if (body_out)
        *body_out = data;
    if (bn_out)
        *bn_out = oms;
    return (long long)oms;
}

int vd3c_encrypt_frame(const uint8_t key[16], int gcm, unsigned long long sid, unsigned char *body,
                       size_t bn, unsigned long long mid, vd3c_buf *out)
{
    (void)mid; /* the nonce is random, never derived from the MessageId */
    return vd3c_encrypt_frame_cipher(gcm ? VD3C_CIPHER_GCM : VD3C_CIPHER_CCM, key, 16, sid, body,
                                     bn, out);
}

long long vd3c_decrypt_frame(unsigned char *tf, size_t n, const uint8_t key[16], int gcm,
                             unsigned long long sid, unsigned long long *mid_out,
                             unsigned char **body_out, size_t *bn_out)
{
    (void)mid_out; /* the transform header carries no MessageId */
    return vd3c_decrypt_frame_cipher(tf, n, gcm ? VD3C_CIPHER_GCM : VD3C_CIPHER_CCM, key, 16, sid,
                                     body_out, bn_out);
}

} /* extern "C" */
