/*
 * NTLMv2 client messages (MS-NLMP 2.2.1, 3.1.5.1.2, 3.3.2): password hashes,
 * NEGOTIATE (type 1), CHALLENGE (type 2) parsing and AUTHENTICATE (type 3)
 * with the NTLMv2 response, extended session security and optional key
 * exchange (VDSMB3C_KEYEXCH).
 *
 * Secrets (the UTF-16LE password, the NT and NTLMv2 hashes, the session base
 * key and the exported key) live on the stack and are wiped on every path.
 * The session keeps only the NT hash of its password (vd3c_ntlm_nt_hash) and
 * builds its AUTHENTICATE from that (vd3c_ntlm_build_type3_nt).
 */
#include <stdlib.h>
#include <string.h>

#include "vd3c_ntlm/ntlm_internal.h"

namespace {

constexpr unsigned kFlagsNegotiate = 0xA0080401u;
constexpr unsigned kFlagKeyExch = 0x40000000u;

/* VDSMB3C_KEYEXCH asks for NTLM key exchange. A server grants it only when
 * the NEGOTIATE requested it and its CHALLENGE echoes the flag (MS-NLMP
 * 3.2.5.1.1); sending an EncryptedRandomSessionKey that the server was never
 * asked for leaves the two sides with different keys. */
bool keyexch_wanted(void) { return getenv("VDSMB3C_KEYEXCH") != NULL; }
constexpr unsigned kFlagsAuth = 0xA0088611u;
constexpr unsigned kFlagsAuthKeyExch = 0xE0088611u;
constexpr unsigned kFlagsAuthAnon = 0xA0008A11u;

constexpr size_t kBlobMax = 2048;
constexpr size_t kNameU16Max = 258;
constexpr unsigned long long kFiletimeEpoch = 116444736000000000ULL;

/* "VELDRAMONTIKA" in UTF-16LE. */
constexpr uint8_t kWorkstation[26] = {'V', 0, 'E', 0, 'L', 0, 'D', 0, 'R', 0, 'A', 0, 'M', 0,
                                      'O', 0, 'N', 0, 'T', 0, 'I', 0, 'K', 0, 'A', 0};

void put_fields(vd3c_buf *b, size_t len, size_t off)
{
    vd3c_w16(b, (unsigned)len);
    vd3c_w16(b, (unsigned)len);
    vd3c_w32(b, (unsigned)off);
}

} // namespace

extern "C" {

int vd3c_ntlm_nt_hash(const char *pass, uint8_t ntlmhash[16])
{
    memset(ntlmhash, 0, 16);
    uint8_t pw16[514];
    int pwlen = 0;
    if (vd3c_utf8_to_utf16le(pass ? pass : "", pw16, (int)sizeof pw16, &pwlen) != 0) {
        vd3c_wipe(pw16, sizeof pw16);
        return -1;
    }
    vd3c_md4(pw16, (size_t)pwlen, ntlmhash);
    vd3c_wipe(pw16, sizeof pw16);
    return 0;
}

void vd3c_ntlm_v2_hash(const char *user, const char *dom, const uint8_t ntlmhash[16],
                       uint8_t ntv2hash[16])
{
    /* User (upper-cased, ASCII letters only) and domain (unchanged), each
     * cut to 128 bytes. */
    char ucopy[129], dcopy[129];
    vd3c_ntlm_copy_name(ucopy, user);
    vd3c_ntlm_copy_name(dcopy, dom);
    for (char *q = ucopy; *q; q++)
        if (*q >= 'a' && *q <= 'z')
            *q = (char)(*q - 'a' + 'A');

    /* 128 UTF-8 bytes never need more than 256 UTF-16LE bytes, so the
     * concatenation of both always fits. */
    uint8_t text[512];
    int ulen = 0, dlen = 0;
    if (vd3c_utf8_to_utf16le(ucopy, text, (int)sizeof text, &ulen) != 0)
        ulen = 0;
    if (dcopy[0] && vd3c_utf8_to_utf16le(dcopy, text + ulen, (int)sizeof text - ulen, &dlen) != 0)
        dlen = 0;
    vd3c_hmacmd5(ntlmhash, 16, text, (size_t)(ulen + dlen), ntv2hash);
}

int vd3c_ntlm_hashes_checked(const char *user, const char *dom, const char *pass,
                             uint8_t ntlmhash[16], uint8_t ntv2hash[16])
{
    memset(ntv2hash, 0, 16);
    if (vd3c_ntlm_nt_hash(pass, ntlmhash) != 0)
        return -1;
    vd3c_ntlm_v2_hash(user, dom, ntlmhash, ntv2hash);
    return 0;
}

void vd3c_ntlm_copy_name(char out[129], const char *s)
{
    size_t n = 0;
    if (s)
        while (n < 128 && s[n])
            n++;
    if (n)
        memcpy(out, s, n);
    out[n] = 0;
}

void vd3c_ntlm_hashes_dom(const char *user, const char *dom, const char *pass,
                          uint8_t ntlmhash[16], uint8_t ntv2hash[16])
{
    if (!ntlmhash || !ntv2hash)
        return;
    (void)vd3c_ntlm_hashes_checked(user, dom, pass, ntlmhash, ntv2hash);
}

void vd3c_ntlm_hashes(const char *user, const char *pass, uint8_t ntlmhash[16],
                      uint8_t ntv2hash[16])
{
    vd3c_ntlm_hashes_dom(user, "", pass, ntlmhash, ntv2hash);
}

int vd3c_ntlm_build_type1(vd3c_buf *b)
{
    if (!b)
        return -1;
    vd3c_buf_put(b, "NTLMSSP", 8); /* with its terminating zero */
    vd3c_w32(b, 1);
    vd3c_w32(b, kFlagsNegotiate | (keyexch_wanted() ? kFlagKeyExch : 0u));
    vd3c_w64(b, 0); /* DomainNameFields */
    vd3c_w64(b, 0); /* WorkstationFields */
    return 0;
}

int vd3c_ntlm_parse_type2(const uint8_t *msg, size_t n, vd3c_type2 *out)
{
    if (!out)
        return -1;
    memset(out, 0, sizeof *out);
    if (!msg || n < 32 || memcmp(msg, "NTLMSSP", 8) != 0 || vd3c_r32(msg + 8) != 2)
        return -1;
    out->flags = vd3c_r32(msg + 20);
    memcpy(out->challenge, msg + 24, 8);
    if (n < 48)
        return -1;
    size_t ti_len = vd3c_r16(msg + 40);
    size_t ti_off = vd3c_r32(msg + 44);
    if (ti_len == 0)
        return 0;
    if (ti_off == 0 || ti_len > sizeof out->target_info || ti_off > n || ti_len > n - ti_off)
        return -1;
    memcpy(out->target_info, msg + ti_off, ti_len);
    out->target_info_len = (unsigned)ti_len;
    return 0;
}

int vd3c_ntlm_build_type3_ex(const vd3c_type2 *t2, const char *domain, const char *user,
                             const char *pass, long long now_unix,
                             const uint8_t client_challenge[8], const uint8_t *exported_key,
                             vd3c_buf *b, uint8_t session_key[16])
{
    if (!pass)
        return -1;
    uint8_t nth[16];
    if (vd3c_ntlm_nt_hash(pass, nth) != 0) {
        vd3c_wipe(nth, sizeof nth);
        return -1;
    }
    int rc = vd3c_ntlm_build_type3_nt_ex(t2, domain, user, pass[0] ? nth : NULL, now_unix,
                                         client_challenge, exported_key, b, session_key);
    vd3c_wipe(nth, sizeof nth);
    return rc;
}

int vd3c_ntlm_build_type3_nt_ex(const vd3c_type2 *t2, const char *domain, const char *user,
                                const uint8_t *nt_hash, long long now_unix,
                                const uint8_t client_challenge[8], const uint8_t *exported_key,
                                vd3c_buf *b, uint8_t session_key[16])
{
    if (!t2 || !user || !b || !client_challenge || !session_key)
        return -1;
    if (t2->target_info_len > sizeof t2->target_info)
        return -1;
    const char *dom = domain ? domain : "";
    const int empty_pass = nt_hash == NULL;

    /* The empty password's NT hash, MD4 of nothing (MS-NLMP 3.3.2). */
    uint8_t nth[16], v2h[16];
    static const uint8_t kNothing = 0;
    if (empty_pass)
        vd3c_md4(&kNothing, 0, nth);
    else
        memcpy(nth, nt_hash, 16);
    vd3c_ntlm_v2_hash(user, dom, nth, v2h);
    vd3c_wipe(nth, sizeof nth); /* only the NTLMv2 hash is needed from here */

    /* NTLMv2_CLIENT_CHALLENGE (MS-NLMP 2.2.2.7). */
    size_t ti = t2->target_info_len;
    size_t bloblen = 28 + ti + 4;
    if (bloblen > kBlobMax) {
        vd3c_wipe(v2h, sizeof v2h);
        return -1;
    }
    uint8_t blob[kBlobMax];
    memset(blob, 0, bloblen);
    blob[0] = 1;
    blob[1] = 1;
    unsigned long long ft = (unsigned long long)now_unix * 10000000ULL + kFiletimeEpoch;
    vd3c_put64(blob + 8, ft);
    memcpy(blob + 16, client_challenge, 8);
    if (ti)
        memcpy(blob + 28, t2->target_info, ti);

    uint8_t proof[16];
    vd3c_hmacmd5_ctx h;
    vd3c_hmacmd5_init(&h, v2h, 16);
    vd3c_hmacmd5_update(&h, t2->challenge, 8);
    if (!empty_pass)
        vd3c_hmacmd5_update(&h, blob, bloblen);
    vd3c_hmacmd5_final(&h, proof);
    vd3c_wipe(&h, sizeof h);

    uint8_t base[16];
    vd3c_hmacmd5(v2h, 16, proof, 16, base);
    vd3c_wipe(v2h, sizeof v2h);

    uint8_t dom16[kNameU16Max], user16[kNameU16Max];
    int dlen = 0, ulen = 0;
    if (dom[0] && vd3c_utf8_to_utf16le(dom, dom16, (int)sizeof dom16, &dlen) != 0)
        dlen = 0;
    if (vd3c_utf8_to_utf16le(user, user16, (int)sizeof user16, &ulen) != 0) {
        vd3c_wipe(base, sizeof base);
        return -1;
    }

    const int keyexch = !empty_pass && keyexch_wanted() && (t2->flags & kFlagKeyExch) != 0;
    uint8_t xkey[16], ersk[16];
    if (keyexch) {
        if (exported_key) {
            memcpy(xkey, exported_key, 16);
        } else if (vd3c_random(xkey, sizeof xkey) != 0) {
            vd3c_wipe(xkey, sizeof xkey);
            vd3c_wipe(base, sizeof base);
            return -1;
        }
        memcpy(ersk, xkey, 16);
        vd3c_rc4_ctx rc;
        vd3c_rc4_init(&rc, base, sizeof base);
        vd3c_rc4(&rc, ersk, sizeof ersk);
        vd3c_wipe(&rc, sizeof rc);
    }

    const size_t nt_len = empty_pass ? 0 : 16 + bloblen;
    const size_t ek_len = keyexch ? 16 : 0;
    const size_t nt_off = 64;
    const size_t dom_off = nt_off + nt_len;
    const size_t user_off = dom_off + (size_t)dlen;
    const size_t ws_off = user_off + (size_t)ulen;
    const size_t ek_off = ws_off + sizeof kWorkstation;
    const unsigned flags = empty_pass ? kFlagsAuthAnon : keyexch ? kFlagsAuthKeyExch : kFlagsAuth;

    vd3c_buf_put(b, "NTLMSSP", 8);
    vd3c_w32(b, 3);
    put_fields(b, 0, 0); /* no LM response */
    put_fields(b, nt_len, nt_off);
    put_fields(b, (size_t)dlen, dom_off);
    put_fields(b, (size_t)ulen, user_off);
    put_fields(b, sizeof kWorkstation, ws_off);
    put_fields(b, ek_len, ek_off);
    vd3c_w32(b, flags);
    if (nt_len) {
        vd3c_buf_put(b, proof, sizeof proof);
        vd3c_buf_put(b, blob, bloblen);
    }
    vd3c_buf_put(b, dom16, (size_t)dlen);
    vd3c_buf_put(b, user16, (size_t)ulen);
    vd3c_buf_put(b, kWorkstation, sizeof kWorkstation);
    if (keyexch)
        vd3c_buf_put(b, ersk, sizeof ersk);

    memcpy(session_key, keyexch ? xkey : base, 16);
    vd3c_wipe(base, sizeof base);
    if (keyexch)
        vd3c_wipe(xkey, sizeof xkey);
    return 0;
}

int vd3c_ntlm_build_type3(const vd3c_type2 *t2, const char *domain, const char *user,
                          const char *pass, long long now_unix, vd3c_buf *b,
                          uint8_t session_key[16])
{
    uint8_t cc[8];
    if (vd3c_random(cc, sizeof cc) != 0)
        return -1;
    return vd3c_ntlm_build_type3_ex(t2, domain, user, pass, now_unix, cc, NULL, b, session_key);
}

int vd3c_ntlm_build_type3_nt(const vd3c_type2 *t2, const char *domain, const char *user,
                             const uint8_t *nt_hash, long long now_unix, vd3c_buf *b,
                             uint8_t session_key[16])
{
    uint8_t cc[8];
    if (vd3c_random(cc, sizeof cc) != 0)
        return -1;
    return vd3c_ntlm_build_type3_nt_ex(t2, domain, user, nt_hash, now_unix, cc, NULL, b,
                                       session_key);
}

} /* extern "C" */
