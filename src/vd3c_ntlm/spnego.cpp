/*
 * SPNEGO (RFC 4178) in GSS-API framing (RFC 2743 3.1), for NTLM only.
 *
 * Written: the initial context token with a NegTokenInit offering NTLMSSP and
 * carrying the NTLM NEGOTIATE, and a NegTokenResp carrying the AUTHENTICATE.
 * Read: the responseToken of a NegTokenResp (or a bare NTLM message), and
 * for the fake server the mechToken of a NegTokenInit.
 * This handles only these DER shapes; it is not a general ASN.1 codec.
 */
#include <string.h>

#include "vd3c_ntlm/ntlm.h"

namespace {

constexpr uint8_t kOidSpnego[8] = {0x06, 0x06, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x02};
/* mechTypes [0] SEQUENCE { NTLMSSP 1.3.6.1.4.1.311.2.2.10 } */
constexpr uint8_t kMechTypes[16] = {0xA0, 0x0E, 0x30, 0x0C, 0x06, 0x0A, 0x2B, 0x06,
                                    0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0A};
constexpr uint8_t kNtlmSig[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

/* Bytes taken by a DER length field for content length L. */
size_t len_size(size_t L)
{
    if (L < 0x80)
        return 1;
    size_t k = 0;
    for (size_t v = L; v; v >>= 8)
        k++;
    return 1 + k;
}

/* Whole element size: tag, length field, content. */
size_t elem_size(size_t L) { return 1 + len_size(L) + L; }

void put_tag_len(vd3c_buf *b, int tag, size_t L)
{
    vd3c_buf_byte(b, tag);
    if (L < 0x80) {
        vd3c_buf_byte(b, (int)L);
        return;
    }
    size_t k = len_size(L) - 1;
    vd3c_buf_byte(b, (int)(0x80 | k));
    for (size_t i = k; i-- > 0;)
        vd3c_buf_byte(b, (int)((L >> (8 * i)) & 0xff));
}

/* Reads a DER length at tok[*pos], whose bytes must lie before lim: short
 * form, or long form with up to 4 length bytes (0x80 alone reads as 0).
 * Advances *pos past the length field. 0, or -1. */
int read_len(const uint8_t *tok, size_t lim, size_t *pos, size_t *len)
{
    if (*pos >= lim)
        return -1;
    uint8_t c = tok[(*pos)++];
    if (c < 0x80) {
        *len = c;
        return 0;
    }
    size_t k = c & 0x7f;
    if (k > 4 || k > lim - *pos)
        return -1;
    size_t v = 0;
    for (size_t i = 0; i < k; i++)
        v = (v << 8) | tok[(*pos)++];
    *len = v;
    return 0;
}

} // namespace

extern "C" {

int vd3c_spnego_wrap_type1(const uint8_t *t1, size_t n, vd3c_buf *b)
{
    if (!b || (!t1 && n))
        return -1;
    const size_t octet = n;                                       /* 04 */
    const size_t mech_token = elem_size(octet);                   /* A2 */
    const size_t seq = sizeof kMechTypes + elem_size(mech_token); /* 30 */
    const size_t init = elem_size(seq);                           /* A0 */
    const size_t app = sizeof kOidSpnego + elem_size(init);       /* 60 */
    put_tag_len(b, 0x60, app);
    vd3c_buf_put(b, kOidSpnego, sizeof kOidSpnego);
    put_tag_len(b, 0xA0, init);
    put_tag_len(b, 0x30, seq);
    vd3c_buf_put(b, kMechTypes, sizeof kMechTypes);
    put_tag_len(b, 0xA2, mech_token);
    put_tag_len(b, 0x04, octet);
    if (n)
        vd3c_buf_put(b, t1, n);
    return 0;
}

int vd3c_spnego_wrap_type3(const uint8_t *t3, size_t n, vd3c_buf *b)
{
    if (!b || (!t3 && n))
        return -1;
    const size_t octet = n;                    /* 04 */
    const size_t resp = elem_size(octet);      /* A2 */
    const size_t seq = elem_size(resp);        /* 30 */
    const size_t choice = elem_size(seq);      /* A1 */
    put_tag_len(b, 0xA1, choice);
    put_tag_len(b, 0x30, seq);
    put_tag_len(b, 0xA2, resp);
    put_tag_len(b, 0x04, octet);
    if (n)
        vd3c_buf_put(b, t3, n);
    return 0;
}

int vd3c_spnego_wrap_type3_mic(const uint8_t *t3, size_t n, const uint8_t session_key[16],
                               vd3c_buf *b)
{
    if (!b || !t3 || !session_key)
        return -1;
    if (!vd3c_ntlm_type3_has_mic(t3, n))
        return vd3c_spnego_wrap_type3(t3, n, b);
    /* The MechTypeList as the NegTokenInit carried it: kMechTypes without
     * its [0] tag and length. */
    uint8_t mic[16];
    vd3c_ntlm_sign(session_key, vd3c_r32(t3 + 60), 0, 0, kMechTypes + 2, sizeof kMechTypes - 2,
                   mic);
    const size_t resp = elem_size(elem_size(n));          /* A2 { 04 t3 } */
    const size_t mlm = elem_size(elem_size(sizeof mic)); /* A3 { 04 mic } */
    const size_t seq = elem_size(resp + mlm);             /* 30 */
    put_tag_len(b, 0xA1, seq);
    put_tag_len(b, 0x30, resp + mlm);
    put_tag_len(b, 0xA2, elem_size(n));
    put_tag_len(b, 0x04, n);
    vd3c_buf_put(b, t3, n);
    put_tag_len(b, 0xA3, elem_size(sizeof mic));
    put_tag_len(b, 0x04, sizeof mic);
    vd3c_buf_put(b, mic, sizeof mic);
    vd3c_wipe(mic, sizeof mic);
    return 0;
}

int vd3c_spnego_unwrap_resp(const uint8_t *tok, size_t n, const uint8_t **ntlm, size_t *ntlm_len,
                            int *raw)
{
    if (ntlm)
        *ntlm = nullptr;
    if (ntlm_len)
        *ntlm_len = 0;
    if (raw)
        *raw = 0;
    if (!ntlm || !ntlm_len || !raw || !tok || n < 8)
        return -1;

    if (memcmp(tok, kNtlmSig, sizeof kNtlmSig) == 0) {
        *ntlm = tok;
        *ntlm_len = n;
        *raw = 1;
        return 0;
    }

    /* [1] NegTokenResp */
    size_t pos = 0, len = 0;
    if (tok[pos++] != 0xA1)
        return -1;
    if (read_len(tok, n, &pos, &len) != 0 || len > n - pos)
        return -1;

    /* SEQUENCE */
    if (pos >= n || tok[pos++] != 0x30)
        return -1;
    if (read_len(tok, n, &pos, &len) != 0 || len > n - pos || len < 2)
        return -1;
    const size_t seq_end = pos + len;

    const uint8_t *cand = nullptr;
    size_t cand_len = 0;
    while (seq_end - pos >= 2) {
        const uint8_t tag = tok[pos++];
        size_t mlen = 0;
        if (read_len(tok, seq_end, &pos, &mlen) != 0 || mlen > seq_end - pos)
            return -1;
        const size_t mstart = pos, mend = pos + mlen;
        if (tag == 0xA2 && mlen >= 2 && tok[mstart] == 0x04) {
            size_t p = mstart + 1, olen = 0;
            if (read_len(tok, mend, &p, &olen) != 0 || olen > mend - p)
                return -1;
            cand = tok + p;
            cand_len = olen;
        }
        pos = mend;
    }
    if (!cand || cand_len < 8 || memcmp(cand, kNtlmSig, sizeof kNtlmSig) != 0)
        return -1;
    *ntlm = cand;
    *ntlm_len = cand_len;
    return 0;
}

int vd3c_spnego_unwrap_init(const uint8_t *tok, size_t n, const uint8_t **ntlm,
                            size_t *ntlm_len)
{
    if (ntlm)
        *ntlm = nullptr;
    if (ntlm_len)
        *ntlm_len = 0;
    if (!ntlm || !ntlm_len || !tok || n < 8)
        return -1;
    if (memcmp(tok, kNtlmSig, sizeof kNtlmSig) == 0) {
        *ntlm = tok;
        *ntlm_len = n;
        return 0;
    }
    /* [APPLICATION 0] { OID spnego, [0] NegTokenInit SEQUENCE { ... } } */
    size_t pos = 0, len = 0;
    if (tok[pos++] != 0x60)
        return -1;
    if (read_len(tok, n, &pos, &len) != 0 || len > n - pos)
        return -1;
    const size_t app_end = pos + len;
    if (app_end - pos < sizeof kOidSpnego || memcmp(tok + pos, kOidSpnego, sizeof kOidSpnego) != 0)
        return -1;
    pos += sizeof kOidSpnego;
    if (pos >= app_end || tok[pos++] != 0xA0)
        return -1;
    if (read_len(tok, app_end, &pos, &len) != 0 || len > app_end - pos)
        return -1;
    if (pos >= app_end || tok[pos++] != 0x30)
        return -1;
    if (read_len(tok, app_end, &pos, &len) != 0 || len > app_end - pos)
        return -1;
    const size_t seq_end = pos + len;
    while (seq_end - pos >= 2) {
        const uint8_t tag = tok[pos++];
        size_t mlen = 0;
        if (read_len(tok, seq_end, &pos, &mlen) != 0 || mlen > seq_end - pos)
            return -1;
        const size_t mstart = pos, mend = pos + mlen;
        if (tag == 0xA2) { /* mechToken OCTET STRING */
            size_t p = mstart, olen = 0;
            if (mlen < 2 || tok[p++] != 0x04)
                return -1;
            if (read_len(tok, mend, &p, &olen) != 0 || olen > mend - p || olen < 8 ||
                memcmp(tok + p, kNtlmSig, sizeof kNtlmSig) != 0)
                return -1;
            *ntlm = tok + p;
            *ntlm_len = olen;
            return 0;
        }
        pos = mend;
    }
    return -1;
}

} /* extern "C" */
