/*
 * NTLMv2 client messages (MS-NLMP 2.2.1, 3.1.5.1.2, 3.3.2): password hashes,
 * NEGOTIATE (type 1), CHALLENGE (type 2) parsing and AUTHENTICATE (type 3)
 * with the NTLMv2 response, extended session security and optional key
 * exchange (VDSMB3C_KEYEXCH).
 *
 * The messages follow MS-NLMP for NTLMv2 clients: NEGOTIATE with NTLM,
 * REQUEST_TARGET and VERSION; an AUTHENTICATE whose NTLMv2 client challenge
 * carries the server's AV pairs, MsvAvTimestamp and MsvAvFlags (MIC
 * present), with LmChallengeResponse Z(24) when the server sent a timestamp,
 * the Version field and the MIC over the three messages. Like Windows, the
 * client challenge also carries MsvAvChannelBindings (zeros: no TLS) and
 * MsvAvTargetName "cifs/<host>", which a server that validates SPNs
 * requires; the Workstation field is this machine's NetBIOS name
 * (vd3c_ntlm_workstation). The environment
 * variable VDSMB3C_NTLM_LEGACY (any value) sends the historical messages
 * instead (NEGOTIATE flags 0xA0080401, no Version, no MIC, the server's AV
 * pairs alone), for a server that would refuse the new ones; none of the
 * servers tested here needs it.
 *
 * Secrets (the UTF-16LE password, the NT and NTLMv2 hashes, the session base
 * key and the exported key) live on the stack and are wiped on every path.
 * The session keeps only the NT hash of its password (vd3c_ntlm_nt_hash) and
 * builds its AUTHENTICATE from that (vd3c_ntlm_build_type3_nt).
 */
#include <atomic>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vd3c_ntlm/ntlm_internal.h"

namespace {

/* The historical NEGOTIATE flags (VDSMB3C_NTLM_LEGACY): 56, 128,
 * EXTENDED_SESSIONSECURITY, UNICODE and the reserved bit 0x400. */
constexpr unsigned kFlagsNegotiate = 0xA0080401u;
constexpr unsigned kFlagKeyExch = 0x40000000u;

/* NEGOTIATE flags (MS-NLMP 2.2.2.5). */
constexpr unsigned kNegUnicode = 0x00000001u;
constexpr unsigned kNegRequestTarget = 0x00000004u;
constexpr unsigned kNegSign = 0x00000010u;
constexpr unsigned kNegNtlm = 0x00000200u;
constexpr unsigned kNegAnonymous = 0x00000800u;
constexpr unsigned kNegAlwaysSign = 0x00008000u;
constexpr unsigned kNegExtSessSec = 0x00080000u;
constexpr unsigned kNegTargetInfo = 0x00800000u;
constexpr unsigned kNegVersion = 0x02000000u;
constexpr unsigned kNeg128 = 0x20000000u;
constexpr unsigned kNeg56 = 0x80000000u;
/* 0xA2088215: what this client asks for and uses. SMB2 signs and seals
 * with its own keys, so SIGN (with ALWAYS_SIGN) stands for the session key
 * that SMB2 derives them from; SEAL is not asked for. */
constexpr unsigned kFlagsV2 = kNeg56 | kNeg128 | kNegVersion | kNegExtSessSec | kNegAlwaysSign |
                              kNegNtlm | kNegSign | kNegRequestTarget | kNegUnicode;

/* VERSION (MS-NLMP 2.2.2.10): product 10.0, build 0, NTLMSSP_REVISION_W2K3. */
constexpr uint8_t kVersion[8] = {10, 0, 0, 0, 0, 0, 0, 0x0F};

/* AV pair ids (MS-NLMP 2.2.2.1) and MsvAvFlags bit 0x2 (MIC present). */
constexpr unsigned kAvEol = 0;
constexpr unsigned kAvFlags = 6;
constexpr unsigned kAvTimestamp = 7;
constexpr unsigned kAvTargetName = 9;
constexpr unsigned kAvChannelBindings = 10;
constexpr unsigned kAvFlagMic = 0x2;
/* The SPN's service class and the longest host it names (a DNS name). */
constexpr char kSpnClass[] = "cifs/";
constexpr size_t kTargetHostMax = 255;
constexpr size_t kTargetU16Max = 2 * (sizeof kSpnClass - 1 + kTargetHostMax);
/* NetBIOS names are at most 15 bytes (RFC 1001 14.1; the 16th is the
 * suffix). */
constexpr size_t kNetbiosMax = 15;

/* AUTHENTICATE layout with Version and MIC: the payload starts at 88. */
constexpr size_t kMicOff = 72;
constexpr size_t kAuthHdrV2 = 88;

std::atomic<int> g_corrupt_mic{0};

/* VDSMB3C_KEYEXCH asks for NTLM key exchange. A server grants it only when
 * the NEGOTIATE requested it and its CHALLENGE echoes the flag (MS-NLMP
 * 3.2.5.1.1); sending an EncryptedRandomSessionKey that the server was never
 * asked for leaves the two sides with different keys. */
bool keyexch_wanted(void) { return getenv("VDSMB3C_KEYEXCH") != NULL; }
constexpr unsigned kFlagsAuth = 0xA0088611u;
constexpr unsigned kFlagsAuthKeyExch = 0xE0088611u;
constexpr unsigned kFlagsAuthAnon = 0xA0008A11u;

/* The client challenge: 28 bytes, the server's TargetInfo (at most
 * sizeof vd3c_type2::target_info), the pairs the client adds (MsvAvFlags 8,
 * MsvAvTimestamp 12, MsvAvChannelBindings 20, MsvAvTargetName at most
 * 4 + kTargetU16Max, MsvAvEOL 4) and 4. */
constexpr size_t kClientPairsMax = 8 + 12 + 20 + 4 + kTargetU16Max + 4;
constexpr size_t kBlobMax = 28 + 2048 + kClientPairsMax + 4;
constexpr size_t kNameU16Max = 258;
constexpr unsigned long long kFiletimeEpoch = 116444736000000000ULL;

bool netbios_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c; }

/* The Workstation field: the NetBIOS name of this machine in UTF-16LE
 * (ASCII, so one unit per byte). */
struct workstation16 {
    uint8_t u16[2 * kNetbiosMax];
    size_t n = 0;
    explicit workstation16(const vd3c_ntlm_names *names)
    {
        char name[16];
        vd3c_ntlm_workstation(names ? names->workstation : NULL, name);
        for (size_t i = 0; name[i] && i < kNetbiosMax; i++) {
            u16[n++] = (uint8_t)name[i];
            u16[n++] = 0;
        }
    }
};

/* MsvAvTargetName's value, "cifs/<host>" in UTF-16LE: its length, 0 when
 * no host is named or it is not a name this client could have connected
 * to (longer than a DNS name, or not UTF-8). */
size_t target_name16(const vd3c_ntlm_names *names, uint8_t out[kTargetU16Max])
{
    const char *host = names ? names->target_host : NULL;
    if (!host || !host[0] || strlen(host) > kTargetHostMax)
        return 0;
    char spn[sizeof kSpnClass + kTargetHostMax];
    memcpy(spn, kSpnClass, sizeof kSpnClass - 1);
    memcpy(spn + sizeof kSpnClass - 1, host, strlen(host) + 1);
    int n = 0;
    if (vd3c_utf8_to_utf16le(spn, out, (int)kTargetU16Max, &n) != 0 || n <= 0)
        return 0;
    return (size_t)n;
}

void put_fields(vd3c_buf *b, size_t len, size_t off)
{
    vd3c_w16(b, (unsigned)len);
    vd3c_w16(b, (unsigned)len);
    vd3c_w32(b, (unsigned)off);
}

} // namespace

extern "C" {

int vd3c_ntlm_workstation_valid(const char *s)
{
    if (!s || !s[0])
        return 0;
    size_t n = 0;
    for (; s[n]; n++)
        if (n >= kNetbiosMax || !netbios_char(s[n]))
            return 0;
    return 1;
}

void vd3c_ntlm_workstation(const char *given, char out[16])
{
    size_t n = 0;
    if (vd3c_ntlm_workstation_valid(given)) {
        for (; given[n]; n++)
            out[n] = upper(given[n]);
    } else {
        char host[256] = "";
        if (gethostname(host, sizeof host - 1) != 0)
            host[0] = 0;
        host[sizeof host - 1] = 0;
        for (; host[n] && host[n] != '.' && n < kNetbiosMax; n++)
            out[n] = netbios_char(host[n]) ? upper(host[n]) : '-';
    }
    out[n] = 0;
    if (n == 0)
        memcpy(out, "VDSMB3C", sizeof "VDSMB3C");
}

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

int vd3c_ntlm_legacy(void)
{
    return getenv("VDSMB3C_NTLM_LEGACY") != NULL;
}

unsigned vd3c_ntlm_form_of(int legacy, int keyexch)
{
    return (legacy ? (unsigned)VD3C_NTLM_FORM_LEGACY : 0u) |
           (keyexch ? (unsigned)VD3C_NTLM_FORM_KEYEXCH : 0u);
}

unsigned vd3c_ntlm_env_form(void) { return vd3c_ntlm_form_of(vd3c_ntlm_legacy(), keyexch_wanted()); }

int vd3c_ntlm_build_type1(vd3c_buf *b) { return vd3c_ntlm_build_type1_form(b, vd3c_ntlm_env_form()); }

int vd3c_ntlm_build_type1_form(vd3c_buf *b, unsigned form)
{
    if (!b)
        return -1;
    const int legacy = (form & VD3C_NTLM_FORM_LEGACY) != 0;
    vd3c_buf_put(b, "NTLMSSP", 8); /* with its terminating zero */
    vd3c_w32(b, 1);
    vd3c_w32(b, (legacy ? kFlagsNegotiate : kFlagsV2) |
                    ((form & VD3C_NTLM_FORM_KEYEXCH) ? kFlagKeyExch : 0u));
    vd3c_w64(b, 0); /* DomainNameFields */
    vd3c_w64(b, 0); /* WorkstationFields */
    if (!legacy)
        vd3c_buf_put(b, kVersion, sizeof kVersion);
    return 0;
}

void vd3c_ntlm_test_corrupt_mic(int on)
{
    g_corrupt_mic.store(on ? 1 : 0, std::memory_order_relaxed);
}

/* The AV pairs of a TargetInfo (MS-NLMP 2.2.2.1): every pair up to MsvAvEOL
 * (or to the end of the field, for a server that sends no MsvAvEOL) lies
 * inside the field. A pair that runs past it makes the CHALLENGE malformed,
 * a protocol error and not a matter of the credentials. */
static bool av_pairs_fit(const uint8_t *ti, size_t tn)
{
    size_t pos = 0;
    while (pos < tn) {
        if (tn - pos < 4)
            return false;
        const unsigned id = vd3c_r16(ti + pos), len = vd3c_r16(ti + pos + 2);
        if (len > tn - pos - 4)
            return false;
        if (id == kAvEol)
            return true;
        pos += 4 + (size_t)len;
    }
    return true;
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
    if (ti_len == 0) {
        if (n <= sizeof out->raw) {
            memcpy(out->raw, msg, n);
            out->raw_len = (unsigned)n;
        }
        return 0;
    }
    if (ti_off == 0 || ti_len > sizeof out->target_info || ti_off > n || ti_len > n - ti_off)
        return -1;
    if (!av_pairs_fit(msg + ti_off, ti_len))
        return -1;
    memcpy(out->target_info, msg + ti_off, ti_len);
    out->target_info_len = (unsigned)ti_len;
    if (n <= sizeof out->raw) {
        memcpy(out->raw, msg, n);
        out->raw_len = (unsigned)n;
    }
    return 0;
}

} /* extern "C" */

/* The historical AUTHENTICATE (VDSMB3C_NTLM_LEGACY): no LM response, the
 * server's AV pairs alone in the client challenge, no Version, no MIC. */
static int legacy_type3(const vd3c_type2 *t2, bool want_kx, const vd3c_ntlm_names *names,
                        const char *domain, const char *user,
                        const uint8_t *nt_hash, long long now_unix,
                        const uint8_t client_challenge[8], const uint8_t *exported_key, vd3c_buf *b,
                        uint8_t session_key[16])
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

    const int keyexch = !empty_pass && want_kx && (t2->flags & kFlagKeyExch) != 0;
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
    const workstation16 ws(names);

    const size_t nt_len = empty_pass ? 0 : 16 + bloblen;
    const size_t ek_len = keyexch ? 16 : 0;
    const size_t nt_off = 64;
    const size_t dom_off = nt_off + nt_len;
    const size_t user_off = dom_off + (size_t)dlen;
    const size_t ws_off = user_off + (size_t)ulen;
    const size_t ek_off = ws_off + ws.n;
    const unsigned flags = empty_pass ? kFlagsAuthAnon : keyexch ? kFlagsAuthKeyExch : kFlagsAuth;

    vd3c_buf_put(b, "NTLMSSP", 8);
    vd3c_w32(b, 3);
    put_fields(b, 0, 0); /* no LM response */
    put_fields(b, nt_len, nt_off);
    put_fields(b, (size_t)dlen, dom_off);
    put_fields(b, (size_t)ulen, user_off);
    put_fields(b, ws.n, ws_off);
    put_fields(b, ek_len, ek_off);
    vd3c_w32(b, flags);
    if (nt_len) {
        vd3c_buf_put(b, proof, sizeof proof);
        vd3c_buf_put(b, blob, bloblen);
    }
    vd3c_buf_put(b, dom16, (size_t)dlen);
    vd3c_buf_put(b, user16, (size_t)ulen);
    vd3c_buf_put(b, ws.u16, ws.n);
    if (keyexch)
        vd3c_buf_put(b, ersk, sizeof ersk);

    memcpy(session_key, keyexch ? xkey : base, 16);
    vd3c_wipe(base, sizeof base);
    if (keyexch)
        vd3c_wipe(xkey, sizeof xkey);
    return 0;
}

/* The client's AV pairs (MS-NLMP 3.1.5.1.2), in the order Windows sends
 * them: the server's TargetInfo without its MsvAvEOL (and without any
 * MsvAvTargetName or MsvAvChannelBindings of its own: those are the
 * client's to give), MsvAvFlags (the server's, with the MIC bit when mic),
 * MsvAvTimestamp only when the server sent none (the server's is kept as
 * it came), MsvAvChannelBindings of 16 zero bytes (there is no TLS channel
 * to bind), MsvAvTargetName when target (tn bytes) names the server, then
 * MsvAvEOL. *ts gets the timestamp the response carries and *server_ts
 * whether it is the server's. Length written, or -1 when the server's
 * pairs run past their field. */
static long client_av_pairs(const vd3c_type2 *t2, bool mic, unsigned long long now_ft,
                            const uint8_t *target, size_t tgt_n, uint8_t *out, size_t cap,
                            unsigned long long *ts, bool *server_ts)
{
    const uint8_t *ti = t2->target_info;
    const size_t tn = t2->target_info_len;
    size_t pos = 0, w = 0;
    unsigned srv_flags = 0;
    bool have_flags = false;
    *ts = now_ft;
    *server_ts = false;
    while (pos < tn) {
        if (tn - pos < 4)
            return -1;
        const unsigned id = vd3c_r16(ti + pos), len = vd3c_r16(ti + pos + 2);
        if (len > tn - pos - 4)
            return -1;
        if (id == kAvEol)
            break;
        if (id == kAvFlags && len == 4) {
            srv_flags = vd3c_r32(ti + pos + 4);
            have_flags = true;
        } else if (id != kAvTargetName && id != kAvChannelBindings) {
            if (id == kAvTimestamp && len == 8) {
                *ts = vd3c_r64(ti + pos + 4);
                *server_ts = true;
            }
            if (4 + (size_t)len > cap - w)
                return -1;
            memcpy(out + w, ti + pos, 4 + (size_t)len);
            w += 4 + (size_t)len;
        }
        pos += 4 + (size_t)len;
    }
    /* Room for MsvAvFlags (8), MsvAvTimestamp (12), MsvAvChannelBindings
     * (20), MsvAvTargetName and MsvAvEOL (4). */
    if (tgt_n > kTargetU16Max || cap - w < 44 + (tgt_n ? 4 + tgt_n : 0))
        return -1;
    if (mic || have_flags) {
        vd3c_put16(out + w, kAvFlags);
        vd3c_put16(out + w + 2, 4);
        vd3c_put32(out + w + 4, srv_flags | (mic ? kAvFlagMic : 0u));
        w += 8;
    }
    if (!*server_ts) {
        vd3c_put16(out + w, kAvTimestamp);
        vd3c_put16(out + w + 2, 8);
        vd3c_put64(out + w + 4, now_ft);
        w += 12;
    }
    vd3c_put16(out + w, kAvChannelBindings);
    vd3c_put16(out + w + 2, 16);
    memset(out + w + 4, 0, 16);
    w += 20;
    if (tgt_n) {
        vd3c_put16(out + w, kAvTargetName);
        vd3c_put16(out + w + 2, (unsigned)tgt_n);
        memcpy(out + w + 4, target, tgt_n);
        w += 4 + tgt_n;
    }
    vd3c_put32(out + w, 0); /* MsvAvEOL */
    w += 4;
    return (long)w;
}

/* MS-NLMP AUTHENTICATE; type1 (n1 bytes) is the NEGOTIATE for the MIC. */
static int v2_type3(const vd3c_type2 *t2, bool want_kx, const vd3c_ntlm_names *names,
                    const uint8_t *type1, size_t n1, const char *domain,
                    const char *user, const uint8_t *nt_hash, long long now_unix,
                    const uint8_t client_challenge[8], const uint8_t *exported_key, vd3c_buf *b,
                    uint8_t session_key[16])
{
    const char *dom = domain ? domain : "";
    const int empty_pass = nt_hash == NULL;
    /* The MIC needs both earlier messages as they went over the wire. */
    const bool mic = !empty_pass && type1 && n1 > 0 && t2->raw_len > 0 &&
                     t2->raw_len <= sizeof t2->raw;

    /* The empty password's NT hash, MD4 of nothing (MS-NLMP 3.3.2). */
    uint8_t nth[16], v2h[16];
    static const uint8_t kNothing = 0;
    if (empty_pass)
        vd3c_md4(&kNothing, 0, nth);
    else
        memcpy(nth, nt_hash, 16);
    vd3c_ntlm_v2_hash(user, dom, nth, v2h);
    vd3c_wipe(nth, sizeof nth); /* only the NTLMv2 hash is needed from here */

    /* NTLMv2_CLIENT_CHALLENGE (MS-NLMP 2.2.2.7): RespType, HiRespType,
     * reserved, TimeStamp, ChallengeFromClient, reserved, AV pairs, Z(4). */
    uint8_t blob[kBlobMax];
    const unsigned long long now_ft =
        (unsigned long long)now_unix * 10000000ULL + kFiletimeEpoch;
    unsigned long long ts = now_ft;
    bool server_ts = false;
    uint8_t target[kTargetU16Max];
    const size_t tgt_n = target_name16(names, target);
    long avn = client_av_pairs(t2, mic, now_ft, target, tgt_n, blob + 28, kBlobMax - 28 - 4, &ts,
                               &server_ts);
    if (avn < 0) {
        vd3c_wipe(v2h, sizeof v2h);
        return -1;
    }
    const size_t bloblen = 28 + (size_t)avn + 4;
    memset(blob, 0, 28);
    memset(blob + 28 + avn, 0, 4);
    blob[0] = 1;
    blob[1] = 1;
    vd3c_put64(blob + 8, ts);
    memcpy(blob + 16, client_challenge, 8);

    uint8_t proof[16];
    vd3c_hmacmd5_ctx h;
    vd3c_hmacmd5_init(&h, v2h, 16);
    vd3c_hmacmd5_update(&h, t2->challenge, 8);
    if (!empty_pass)
        vd3c_hmacmd5_update(&h, blob, bloblen);
    vd3c_hmacmd5_final(&h, proof);
    vd3c_wipe(&h, sizeof h);

    /* LmChallengeResponse: Z(24) when the server gave a timestamp (MS-NLMP
     * 3.1.5.1.2), else LMv2 = HMAC_MD5(NTOWFv2, server || client
     * challenge) || client challenge. */
    uint8_t lm[24] = {0};
    if (!empty_pass && !server_ts) {
        vd3c_hmacmd5_init(&h, v2h, 16);
        vd3c_hmacmd5_update(&h, t2->challenge, 8);
        vd3c_hmacmd5_update(&h, client_challenge, 8);
        vd3c_hmacmd5_final(&h, lm);
        vd3c_wipe(&h, sizeof h);
        memcpy(lm + 16, client_challenge, 8);
    }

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

    const int keyexch = !empty_pass && want_kx && (t2->flags & kFlagKeyExch) != 0;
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
    const workstation16 ws(names);

    const size_t lm_len = empty_pass ? 0 : sizeof lm;
    const size_t nt_len = empty_pass ? 0 : 16 + bloblen;
    const size_t ek_len = keyexch ? 16 : 0;
    const size_t lm_off = kAuthHdrV2;
    const size_t nt_off = lm_off + lm_len;
    const size_t dom_off = nt_off + nt_len;
    const size_t user_off = dom_off + (size_t)dlen;
    const size_t ws_off = user_off + (size_t)ulen;
    const size_t ek_off = ws_off + ws.n;
    const unsigned flags =
        empty_pass ? (kNeg56 | kNeg128 | kNegVersion | kNegAlwaysSign | kNegAnonymous | kNegNtlm |
                      kNegSign | kNegUnicode)
                   : (kFlagsV2 | (t2->flags & kNegTargetInfo) | (keyexch ? kFlagKeyExch : 0u));

    const size_t start = b->n;
    vd3c_buf_put(b, "NTLMSSP", 8);
    vd3c_w32(b, 3);
    put_fields(b, lm_len, lm_off);
    put_fields(b, nt_len, nt_off);
    put_fields(b, (size_t)dlen, dom_off);
    put_fields(b, (size_t)ulen, user_off);
    put_fields(b, ws.n, ws_off);
    put_fields(b, ek_len, ek_off);
    vd3c_w32(b, flags);
    vd3c_buf_put(b, kVersion, sizeof kVersion);
    static const uint8_t zero_mic[16] = {0};
    vd3c_buf_put(b, zero_mic, sizeof zero_mic);
    if (lm_len)
        vd3c_buf_put(b, lm, lm_len);
    if (nt_len) {
        vd3c_buf_put(b, proof, sizeof proof);
        vd3c_buf_put(b, blob, bloblen);
    }
    vd3c_buf_put(b, dom16, (size_t)dlen);
    vd3c_buf_put(b, user16, (size_t)ulen);
    vd3c_buf_put(b, ws.u16, ws.n);
    if (keyexch)
        vd3c_buf_put(b, ersk, sizeof ersk);

    const uint8_t *xk = keyexch ? xkey : base;
    if (mic && !b->oom) {
        /* MIC = HMAC_MD5(ExportedSessionKey, NEGOTIATE || CHALLENGE ||
         * AUTHENTICATE with the MIC field zero) (MS-NLMP 3.1.5.1.2). */
        uint8_t *m = reinterpret_cast<uint8_t *>(b->p) + start;
        uint8_t mac[16];
        vd3c_hmacmd5_init(&h, xk, 16);
        vd3c_hmacmd5_update(&h, type1, n1);
        vd3c_hmacmd5_update(&h, t2->raw, t2->raw_len);
        vd3c_hmacmd5_update(&h, m, b->n - start);
        vd3c_hmacmd5_final(&h, mac);
        vd3c_wipe(&h, sizeof h);
        if (g_corrupt_mic.load(std::memory_order_relaxed))
            mac[0] ^= 0x01;
        memcpy(m + kMicOff, mac, sizeof mac);
    }

    memcpy(session_key, xk, 16);
    vd3c_wipe(base, sizeof base);
    vd3c_wipe(lm, sizeof lm);
    if (keyexch)
        vd3c_wipe(xkey, sizeof xkey);
    return 0;
}

/* The AUTHENTICATE of the given form (VD3C_NTLM_FORM_*), the NEGOTIATE for
 * its MIC as sent (type1) or rebuilt under the same form. */
static int type3_form(const vd3c_type2 *t2, unsigned form, const vd3c_ntlm_names *names,
                      const uint8_t *type1, size_t n1, const char *domain, const char *user,
                      const uint8_t *nt_hash, long long now_unix, const uint8_t client_challenge[8],
                      const uint8_t *exported_key, vd3c_buf *b, uint8_t session_key[16])
{
    if (!t2 || !user || !b || !client_challenge || !session_key)
        return -1;
    if (t2->target_info_len > sizeof t2->target_info)
        return -1;
    const bool kx = (form & VD3C_NTLM_FORM_KEYEXCH) != 0;
    if (form & VD3C_NTLM_FORM_LEGACY)
        return legacy_type3(t2, kx, names, domain, user, nt_hash, now_unix, client_challenge,
                            exported_key, b, session_key);
    if (type1)
        return v2_type3(t2, kx, names, type1, n1, domain, user, nt_hash, now_unix,
                        client_challenge, exported_key, b, session_key);
    /* The NEGOTIATE depends on the form alone, so it is rebuilt here for the
     * MIC. */
    vd3c_buf t1 = {};
    if (vd3c_ntlm_build_type1_form(&t1, form) != 0 || t1.oom) {
        vd3c_buf_free(&t1);
        return -1;
    }
    int rc = v2_type3(t2, kx, names, reinterpret_cast<const uint8_t *>(t1.p), t1.n, domain, user,
                      nt_hash, now_unix, client_challenge, exported_key, b, session_key);
    vd3c_buf_free(&t1);
    return rc;
}

extern "C" {

int vd3c_ntlm_build_type3_nt_ex2(const vd3c_type2 *t2, const uint8_t *type1, size_t n1,
                                 const char *domain, const char *user, const uint8_t *nt_hash,
                                 long long now_unix, const uint8_t client_challenge[8],
                                 const uint8_t *exported_key, vd3c_buf *b,
                                 uint8_t session_key[16])
{
    return type3_form(t2, vd3c_ntlm_env_form(), NULL, type1, n1, domain, user, nt_hash,
                      now_unix, client_challenge, exported_key, b, session_key);
}

int vd3c_ntlm_build_type3_nt_form(const vd3c_type2 *t2, unsigned form,
                                  const vd3c_ntlm_names *names, const char *domain,
                                  const char *user, const uint8_t *nt_hash, long long now_unix,
                                  vd3c_buf *b, uint8_t session_key[16])
{
    uint8_t cc[8];
    if (vd3c_random(cc, sizeof cc) != 0)
        return -1;
    return type3_form(t2, form, names, NULL, 0, domain, user, nt_hash, now_unix, cc, NULL, b,
                      session_key);
}

int vd3c_ntlm_build_type3_nt_ex(const vd3c_type2 *t2, const char *domain, const char *user,
                                const uint8_t *nt_hash, long long now_unix,
                                const uint8_t client_challenge[8], const uint8_t *exported_key,
                                vd3c_buf *b, uint8_t session_key[16])
{
    return vd3c_ntlm_build_type3_nt_ex2(t2, NULL, 0, domain, user, nt_hash, now_unix,
                                        client_challenge, exported_key, b, session_key);
}

int vd3c_ntlm_build_type3_ex2(const vd3c_type2 *t2, const uint8_t *type1, size_t n1,
                              const char *domain, const char *user, const char *pass,
                              long long now_unix, const uint8_t client_challenge[8],
                              const uint8_t *exported_key, vd3c_buf *b, uint8_t session_key[16])
{
    if (!pass)
        return -1;
    uint8_t nth[16];
    if (vd3c_ntlm_nt_hash(pass, nth) != 0) {
        vd3c_wipe(nth, sizeof nth);
        return -1;
    }
    int rc = vd3c_ntlm_build_type3_nt_ex2(t2, type1, n1, domain, user, pass[0] ? nth : NULL,
                                          now_unix, client_challenge, exported_key, b,
                                          session_key);
    vd3c_wipe(nth, sizeof nth);
    return rc;
}

int vd3c_ntlm_build_type3_ex(const vd3c_type2 *t2, const char *domain, const char *user,
                             const char *pass, long long now_unix,
                             const uint8_t client_challenge[8], const uint8_t *exported_key,
                             vd3c_buf *b, uint8_t session_key[16])
{
    return vd3c_ntlm_build_type3_ex2(t2, NULL, 0, domain, user, pass, now_unix, client_challenge,
                                     exported_key, b, session_key);
}

int vd3c_ntlm_build_type3_msgs(const vd3c_type2 *t2, const uint8_t *type1, size_t n1,
                               const char *domain, const char *user, const char *pass,
                               long long now_unix, vd3c_buf *b, uint8_t session_key[16])
{
    uint8_t cc[8];
    if (!type1 || n1 == 0 || vd3c_random(cc, sizeof cc) != 0)
        return -1;
    return vd3c_ntlm_build_type3_ex2(t2, type1, n1, domain, user, pass, now_unix, cc, NULL, b,
                                     session_key);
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

int vd3c_ntlm_type3_has_mic(const uint8_t *t3, size_t n)
{
    if (!t3 || n < kAuthHdrV2 || memcmp(t3, "NTLMSSP", 8) != 0 || vd3c_r32(t3 + 8) != 3)
        return 0;
    const size_t len = vd3c_r16(t3 + 20), off = vd3c_r32(t3 + 24);
    if (off > n || len > n - off || len < 16 + 28)
        return 0;
    const uint8_t *blob = t3 + off + 16;
    const size_t bloblen = len - 16;
    size_t pos = 28;
    while (bloblen - pos >= 4) {
        const unsigned id = vd3c_r16(blob + pos), alen = vd3c_r16(blob + pos + 2);
        if (id == kAvEol || alen > bloblen - pos - 4)
            return 0;
        if (id == kAvFlags && alen == 4 && (vd3c_r32(blob + pos + 4) & kAvFlagMic))
            return 1;
        pos += 4 + (size_t)alen;
    }
    return 0;
}

void vd3c_ntlm_sign(const uint8_t exported_key[16], unsigned flags, int server_to_client,
                    uint32_t seq, const uint8_t *msg, size_t n, uint8_t out[16])
{
    /* MS-NLMP 3.4.5.2 and 3.4.5.3 (NEGOTIATE_128): the magic constants with
     * their terminating zero. */
    static const char kSignC2S[] = "session key to client-to-server signing key magic constant";
    static const char kSignS2C[] = "session key to server-to-client signing key magic constant";
    static const char kSealC2S[] = "session key to client-to-server sealing key magic constant";
    static const char kSealS2C[] = "session key to server-to-client sealing key magic constant";
    const char *sign = server_to_client ? kSignS2C : kSignC2S;
    const char *seal = server_to_client ? kSealS2C : kSealC2S;
    uint8_t signkey[16], sealkey[16], mac[16], sq[4];
    vd3c_md5_ctx m;
    vd3c_md5_init(&m);
    vd3c_md5_update(&m, exported_key, 16);
    vd3c_md5_update(&m, sign, strlen(sign) + 1);
    vd3c_md5_final(&m, signkey);
    vd3c_put32(sq, seq);
    vd3c_hmacmd5_ctx h;
    vd3c_hmacmd5_init(&h, signkey, 16);
    vd3c_hmacmd5_update(&h, sq, 4);
    vd3c_hmacmd5_update(&h, msg, n);
    vd3c_hmacmd5_final(&h, mac);
    vd3c_wipe(&h, sizeof h);
    /* MS-NLMP 3.4.4.2: with key exchange the checksum is also RC4'd under
     * the sealing key (a fresh handle: nothing was sealed before). */
    if (flags & kFlagKeyExch) {
        vd3c_md5_init(&m);
        vd3c_md5_update(&m, exported_key, 16);
        vd3c_md5_update(&m, seal, strlen(seal) + 1);
        vd3c_md5_final(&m, sealkey);
        vd3c_rc4_ctx rc;
        vd3c_rc4_init(&rc, sealkey, sizeof sealkey);
        vd3c_rc4(&rc, mac, 8);
        vd3c_wipe(&rc, sizeof rc);
        vd3c_wipe(sealkey, sizeof sealkey);
    }
    vd3c_put32(out, 1); /* Version */
    memcpy(out + 4, mac, 8);
    vd3c_put32(out + 12, seq);
    vd3c_wipe(mac, sizeof mac);
    vd3c_wipe(signkey, sizeof signkey);
    vd3c_wipe(&m, sizeof m);
}

} /* extern "C" */
