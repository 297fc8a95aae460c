/*
 * Server-side check of an NTLMv2 AUTHENTICATE message (MS-NLMP 3.2.5.1.2,
 * 3.3.2) for the in-process server: one expected user and password, the
 * challenge the server sent (kept in its vd3c_ntlm_srv), and the session key both
 * sides then use.
 *
 * Verdicts: -1 malformed (or key exchange without a usable key), 0
 * authenticated, 1 refused, 2 anonymous (empty NT response).
 *
 * When the NTLMv2 client challenge's MsvAvFlags carry the MIC bit, the MIC
 * at offset 72 must equal HMAC_MD5(ExportedSessionKey, NEGOTIATE ||
 * CHALLENGE || AUTHENTICATE with the MIC zeroed) (MS-NLMP 3.2.5.1.2); the
 * earlier two messages are those the server kept (vd3c_ntlm_srv_keep)
 * or the caller gives. A MIC that cannot be checked refuses.
 */
#include <string.h>

#include "vd3c_ntlm/ntlm_internal.h"

namespace {

constexpr size_t kMicOff = 72;
constexpr unsigned kAvFlagsId = 6;
constexpr unsigned kAvFlagMic = 0x2;

/* 1 when the AV pairs of the NTLMv2 client challenge (blob, bloblen bytes)
 * hold MsvAvFlags with the MIC bit; walks the pairs with every length
 * checked and stops at MsvAvEOL or at a pair that does not fit. */
bool blob_announces_mic(const uint8_t *blob, size_t bloblen)
{
    size_t pos = 28;
    while (pos <= bloblen && bloblen - pos >= 4) {
        const unsigned id = vd3c_r16(blob + pos), len = vd3c_r16(blob + pos + 2);
        if (id == 0 || len > bloblen - pos - 4)
            return false;
        if (id == kAvFlagsId && len == 4 && (vd3c_r32(blob + pos + 4) & kAvFlagMic))
            return true;
        pos += 4 + (size_t)len;
    }
    return false;
}

constexpr unsigned kNegKeyExch = 0x40000000u;
constexpr size_t kNtRespMin = 44;
constexpr size_t kNtRespMax = 1040;

struct Field {
    unsigned len;
    unsigned maxlen;
    unsigned off;
    bool inside; /* Offset + Len does not pass the end of the message */
};

Field read_field(const uint8_t *msg, size_t n, size_t at)
{
    Field f;
    f.len = vd3c_r16(msg + at);
    f.maxlen = vd3c_r16(msg + at + 2);
    f.off = vd3c_r32(msg + at + 4);
    f.inside = (unsigned long long)f.off + f.len <= (unsigned long long)n;
    if (!f.inside)
        vd3c_trace("[t3field] off=%u ln=%u msglen=%zu hi=%u\n", f.off, f.len, n, f.maxlen);
    return f;
}

/* A name field that counts: inside the message with a non-zero Offset. */
bool present(const Field &f) { return f.inside && f.off != 0; }

/* UTF-16LE name field to UTF-8 (at most 128 bytes). Absent or empty fields
 * give the empty text. 0, or -1 when a present, non-empty field does not
 * convert (the output is then empty). */
int name_of(const uint8_t *msg, const Field &f, char out[129])
{
    out[0] = 0;
    if (!present(f) || f.len == 0)
        return 0;
    if (vd3c_utf16_to_utf8(msg + f.off, f.len, out, 129) < 0) {
        out[0] = 0;
        return -1;
    }
    return 0;
}

struct Secrets {
    uint8_t nth[16];
    uint8_t v2h[16];
    uint8_t base[16];
    ~Secrets()
    {
        vd3c_wipe(nth, sizeof nth);
        vd3c_wipe(v2h, sizeof v2h);
        vd3c_wipe(base, sizeof base);
    }
};

} // namespace

extern "C" {

void vd3c_ntlm_srv_keep(vd3c_ntlm_srv *srv, int which, const uint8_t *msg, size_t n)
{
    if (!srv || (which != 1 && which != 2))
        return;
    vd3c_ntlm_kept &k = srv->kept[which - 1];
    k.n = 0;
    if (msg && n <= sizeof k.msg) {
        memcpy(k.msg, msg, n);
        k.n = n;
    }
}

int vd3c_ntlm_verify_type3(const vd3c_ntlm_srv *srv, const uint8_t *msg, size_t n, const char *user,
                           const char *pass, uint8_t session_key[16])
{
    if (!srv) {
        if (session_key)
            memset(session_key, 0, 16);
        return -1;
    }
    return vd3c_ntlm_verify_type3_msgs(srv->challenge, msg, n, user, pass, srv->kept[0].msg,
                                       srv->kept[0].n, srv->kept[1].msg, srv->kept[1].n,
                                       session_key);
}

int vd3c_ntlm_verify_type3_msgs(const uint8_t challenge[8], const uint8_t *msg, size_t n,
                                const char *user, const char *pass, const uint8_t *type1, size_t n1,
                                const uint8_t *type2, size_t n2, uint8_t session_key[16])
{
    if (!session_key)
        return -1;
    memset(session_key, 0, 16);
    if (!challenge)
        return -1;
    if (!msg || n < 72 || memcmp(msg, "NTLMSSP", 8) != 0 || vd3c_r32(msg + 8) != 3)
        return -1;

    (void)read_field(msg, n, 12); /* LmChallengeResponse: never used */
    const Field nt = read_field(msg, n, 20);
    const Field dom = read_field(msg, n, 28);
    const Field usr = read_field(msg, n, 36);
    (void)read_field(msg, n, 44); /* Workstation: never used */
    const Field ek = read_field(msg, n, 52);
    const unsigned flags = vd3c_r32(msg + 60);

    if (!nt.inside || nt.off == 0)
        return -1;

    Secrets s;
    char uname[129], dname[129];

    if (nt.len == 0) {
        /* Anonymous: the key of an empty password over the challenge alone. */
        (void)name_of(msg, usr, uname);
        (void)name_of(msg, dom, dname);
        vd3c_ntlm_hashes_dom(uname, dname, "", s.nth, s.v2h);
        uint8_t proof[16];
        vd3c_hmacmd5(s.v2h, 16, challenge, 8, proof);
        vd3c_hmacmd5(s.v2h, 16, proof, 16, session_key);
        return 2;
    }

    if (nt.len < kNtRespMin || nt.len > kNtRespMax)
        return -1;
    const uint8_t *proof = msg + nt.off;
    const uint8_t *blob = proof + 16;
    const size_t bloblen = nt.len - 16;
    if (blob[0] != 1 || blob[1] != 1)
        return -1;

    if (name_of(msg, usr, uname) != 0)
        return -1;
    (void)name_of(msg, dom, dname);
    if (!uname[0])
        return 1;
    if (user && user[0] && vd3c_casecmp(user, uname) != 0)
        return 1;

    if (vd3c_ntlm_hashes_checked(uname, dname, pass ? pass : "", s.nth, s.v2h) != 0)
        return 1; /* an expected password that cannot be hashed matches nobody */

    uint8_t expect[16];
    vd3c_hmacmd5_ctx h;
    vd3c_hmacmd5_init(&h, s.v2h, 16);
    vd3c_hmacmd5_update(&h, challenge, 8);
    vd3c_hmacmd5_update(&h, blob, bloblen);
    vd3c_hmacmd5_final(&h, expect);
    vd3c_wipe(&h, sizeof h);
    if (!vd3c_ct_equal(expect, proof, 16))
        return 1;

    vd3c_hmacmd5(s.v2h, 16, proof, 16, s.base);

    uint8_t key[16];
    if (flags & kNegKeyExch) {
        if (!present(ek) || ek.len != 16)
            return -1;
        memcpy(key, msg + ek.off, 16);
        vd3c_rc4_ctx rc;
        vd3c_rc4_init(&rc, s.base, sizeof s.base);
        vd3c_rc4(&rc, key, sizeof key);
        vd3c_wipe(&rc, sizeof rc);
    } else {
        memcpy(key, s.base, 16);
    }

    if (blob_announces_mic(blob, bloblen)) {
        /* The MIC field lies before every payload field. */
        if (n < kMicOff + 16 || nt.off < kMicOff + 16 || !type1 || n1 == 0 || !type2 ||
            n2 == 0) {
            vd3c_wipe(key, sizeof key);
            return 1;
        }
        uint8_t want[16];
        static const uint8_t zero[16] = {0};
        vd3c_hmacmd5_init(&h, key, 16);
        vd3c_hmacmd5_update(&h, type1, n1);
        vd3c_hmacmd5_update(&h, type2, n2);
        vd3c_hmacmd5_update(&h, msg, kMicOff);
        vd3c_hmacmd5_update(&h, zero, sizeof zero);
        vd3c_hmacmd5_update(&h, msg + kMicOff + 16, n - kMicOff - 16);
        vd3c_hmacmd5_final(&h, want);
        vd3c_wipe(&h, sizeof h);
        if (!vd3c_ct_equal(want, msg + kMicOff, 16)) {
            vd3c_trace("[t3] MIC mismatch\n");
            vd3c_wipe(key, sizeof key);
            return 1;
        }
    }
    memcpy(session_key, key, 16);
    vd3c_wipe(key, sizeof key);
    return 0;
}

} /* extern "C" */
