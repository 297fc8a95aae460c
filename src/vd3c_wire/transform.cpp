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
/* SMB2 header (64) and the READ response up to its Buffer (16). */
constexpr size_t kReadHead = 80;

/* The data of a message that is one successful READ response (MS-SMB2
 * 2.2.20), decrypted as far as kReadHead: true with its offset and length
 * when it can go elsewhere in pieces the streaming open takes (the data
 * 16-byte aligned, and ending the message or a whole number of blocks). */
bool read_data_span(const unsigned char *m, size_t oms, size_t *doff, size_t *dlen)
{
    if (m[0] != 0xFE || m[1] != 'S' || m[2] != 'M' || m[3] != 'B')
        return false;
    if (vd3c_r16(m + 12) != 0x0008 || vd3c_r32(m + 8) != 0 || vd3c_r32(m + 20) != 0 ||
        (vd3c_r32(m + 16) & 0x00000001u) == 0 || vd3c_r16(m + 64) != 17)
        return false;
    const size_t off = m[66], len = vd3c_r32(m + 68);
    if (len == 0 || off < kReadHead || off % 16 != 0 || off > oms || len > oms - off)
        return false;
    if (off + len != oms && len % 16 != 0)
        return false;
    *doff = off;
    *dlen = len;
    return true;
}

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

long long vd3c_decrypt_frame_sink(unsigned char *tf, size_t n, int cipher, const uint8_t *key,
                                  size_t klen, unsigned long long sid,
                                  const vd3c_read_sink *sink, unsigned char **body_out,
                                  size_t *bn_out, unsigned char **data_at)
{
    if (data_at)
        *data_at = NULL;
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
    unsigned char *dst = NULL;
    size_t dlen = 0;
    int ok;
    if (gcm && sink && sink->dest && oms > kReadHead) {
        vd3ck_gcm_ctx g;
        (void)vd3ck_gcm_init_key(&g, key, klen);
        vd3ck_gcm_open_st st;
        vd3ck_gcm_open_init(&st, &g, tf + kTfNonceOff, tf + kTfNonceOff, kAadLen);
        /* The SMB2 header and the READ response's fixed part first: they
         * say where the data lies and whose it is. */
        ok = vd3ck_gcm_open_update(&st, data, data, kReadHead);
        size_t doff = 0;
        if (ok == 0 && read_data_span(data, oms, &doff, &dlen))
            dst = sink->dest(sink->ctx, vd3c_r64(data + 24), dlen);
        if (dst) {
            if (doff > kReadHead)
                ok |= vd3ck_gcm_open_update(&st, data + kReadHead, data + kReadHead,
                                            doff - kReadHead);
            ok |= vd3ck_gcm_open_update(&st, data + doff, dst, dlen);
            if (doff + dlen < oms)
                ok |= vd3ck_gcm_open_update(&st, data + doff + dlen, data + doff + dlen,
                                            oms - doff - dlen);
        } else {
            ok |= vd3ck_gcm_open_update(&st, data + kReadHead, data + kReadHead,
                                        oms - kReadHead);
        }
        ok |= vd3ck_gcm_open_final(&st, tf + kTfSigOff);
        vd3c_wipe(&g, sizeof g);
        if (ok != 0 && dst) {
            /* The plaintext of a forgery never stays where the caller looks. */
            vd3c_wipe(dst, dlen);
            dst = NULL;
        }
    } else if (gcm) {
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
    if (data_at)
        *data_at = dst;
    if (body_out)
        *body_out = data;
    if (bn_out)
        *bn_out = oms;
    return (long long)oms;
}

long long vd3c_decrypt_frame_cipher(unsigned char *tf, size_t n, int cipher, const uint8_t *key,
                                    size_t klen, unsigned long long sid,
                                    unsigned char **body_out, size_t *bn_out)
{
    return vd3c_decrypt_frame_sink(tf, n, cipher, key, klen, sid, NULL, body_out, bn_out, NULL);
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
