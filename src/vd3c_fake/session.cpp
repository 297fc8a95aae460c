/*
 * Fake server: NEGOTIATE, SESSION_SETUP and LOGOFF.
 *
 * The negotiate picks the highest acceptable dialect and reads the 3.1.1
 * negotiate contexts (MS-SMB2 2.2.3.1); the session setup runs the server
 * side of NTLMv2 (MS-NLMP 3.2.5) inside SPNEGO (RFC 4178) or bare.
 *
 * The keys are derived from the server's own preauthentication hash (kept
 * per connection by the dispatcher, dispatch.cpp) and signing uses the
 * algorithm this negotiation chose, so a client that hashes or signs
 * otherwise than MS-SMB2 says is refused here as by any other server.
 */
#include <string.h>

#include "fake.h"

namespace vd3c_fake {

namespace {

constexpr unsigned char k_server_guid[16] = {'v', 'd', '3', 'c', '-', 'f', 'a', 'k',
                                             'e', '-', 's', 'e', 'r', 'v', 'e', 'r'};
constexpr unsigned char k_ntlmssp_sig[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr unsigned char k_ntlm_oid[10] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0A};
constexpr unsigned char k_accept_completed[9] = {0xA1, 0x07, 0x30, 0x05, 0xA0,
                                                 0x03, 0x0A, 0x01, 0x00};
constexpr uint64_t k_session_id = 0x10000001ull;

bool acceptable(unsigned d, unsigned ceiling)
{
    return d == 0x202 || d == 0x210 || (d >= 0x300 && d <= ceiling);
}

/* DER length in the three forms the fake writes. */
void der_len(vd3c_buf *b, size_t n)
{
    if (n < 128) {
        vd3c_buf_byte(b, (int)n);
    } else if (n < 256) {
        vd3c_buf_byte(b, 0x81);
        vd3c_buf_byte(b, (int)n);
    } else {
        vd3c_buf_byte(b, 0x82);
        vd3c_buf_byte(b, (int)((n >> 8) & 0xFF));
        vd3c_buf_byte(b, (int)(n & 0xFF));
    }
}

size_t der_size(size_t content) { return content + (content < 128 ? 2 : content < 256 ? 3 : 4); }

void trace_head(const char *label, const unsigned char *p, size_t n, size_t want)
{
    char hex[2 * 16 + 1];
    size_t k = n < want ? n : want;
    if (k > 16)
        k = 16;
    static const char d[] = "0123456789abcdef";
    for (size_t i = 0; i < k; i++) {
        hex[2 * i] = d[p[i] >> 4];
        hex[2 * i + 1] = d[p[i] & 15];
    }
    hex[2 * k] = 0;
    vd3c_trace("%s%s", label, hex);
}

void build_challenge(vd3c_buf *b)
{
    vd3c_buf_put(b, k_ntlmssp_sig, 8);
    vd3c_w32(b, 2);          /* MessageType CHALLENGE */
    vd3c_w16(b, 0);          /* TargetNameFields: Len */
    vd3c_w16(b, 0);          /* MaxLen */
    vd3c_w32(b, 0);          /* Offset */
    vd3c_w32(b, 0x00008205); /* UNICODE, REQUEST_TARGET, NTLM, ALWAYS_SIGN */
    vd3c_buf_put(b, st.ntlm.challenge, 8);
    vd3c_w64(b, 0);  /* Reserved */
    vd3c_w16(b, 40); /* TargetInfoFields: Len */
    vd3c_w16(b, 40); /* MaxLen */
    vd3c_w32(b, 48); /* Offset */
    static const unsigned char k_fake_u16[8] = {'F', 0, 'A', 0, 'K', 0, 'E', 0};
    vd3c_w16(b, 2); /* MsvAvNbDomainName */
    vd3c_w16(b, 8);
    vd3c_buf_put(b, k_fake_u16, 8);
    vd3c_w16(b, 1); /* MsvAvNbComputerName */
    vd3c_w16(b, 8);
    vd3c_buf_put(b, k_fake_u16, 8);
    vd3c_w16(b, 7); /* MsvAvTimestamp */
    vd3c_w16(b, 8);
    vd3c_w64(b, FK_FT_1700000000);
    vd3c_w16(b, 0); /* MsvAvEOL */
    vd3c_w16(b, 0);
}

unsigned first_leg(const unsigned char *tok, size_t tn, vd3c_buf *out)
{
    bool bare = tn >= 8 && memcmp(tok, k_ntlmssp_sig, 8) == 0;
    if (!bare && !vd3c_negtokeninit_ntlm(tok, tn))
        return VD3C_ST_INVALID_PARAMETER;
    st.spnego_leg = 1;
    if (vd3c_random(st.ntlm.challenge, sizeof(st.ntlm.challenge)) != 0) {
        st.spnego_leg = 0;
        return VD3C_ST_INVALID_PARAMETER;
    }

    /* Kept for the MIC check of the AUTHENTICATE (vd3c_ntlm_verify_type3). */
    const uint8_t *neg = nullptr;
    size_t negn = 0;
    (void)vd3c_spnego_unwrap_init(tok, tn, &neg, &negn);
    vd3c_ntlm_srv_keep(&st.ntlm, 1, neg, negn);

    vd3c_buf ch = {};
    build_challenge(&ch);
    vd3c_ntlm_srv_keep(&st.ntlm, 2, ch.oom ? nullptr : (const uint8_t *)ch.p, ch.n);
    vd3c_buf wrapped = {};
    const vd3c_buf *send = &ch;
    if (!bare) {
        vd3c_spnego_resp_fake((const uint8_t *)ch.p, ch.n, &wrapped);
        send = &wrapped;
    }
    if (!ch.oom && !send->oom)
        sess_body(out, 0, (const unsigned char *)send->p, send->n);
    vd3c_buf_free(&ch);
    vd3c_buf_free(&wrapped);
    if (st.session_id == 0)
        st.session_id = k_session_id;
    return VD3C_ST_MORE_PROCESSING_REQUIRED;
}

/* Verdict of the AUTHENTICATE message against the configured accounts:
 * 0 an account matched, 2 anonymous, other values refused. */
int verify_accounts(const uint8_t *msg, size_t n, uint8_t key[16])
{
    if (F.nus == 0)
        return vd3c_ntlm_verify_type3(&st.ntlm, msg, n, "", "", key);
    int verdict = 1;
    for (int i = 0; i < F.nus; i++) {
        verdict = vd3c_ntlm_verify_type3(&st.ntlm, msg, n, F.us[i].name, F.us[i].pass, key);
        if (verdict == 0 || verdict == 2 || verdict < 0)
            return verdict;
    }
    return verdict;
}

unsigned second_leg(const unsigned char *tok, size_t tn, vd3c_buf *out)
{
    const uint8_t *ntlm = nullptr;
    size_t nl = 0;
    int raw = 0;
    int verdict = -1;
    uint8_t key[16] = {0};
    if (vd3c_spnego_unwrap_resp(tok, tn, &ntlm, &nl, &raw) != 0 || !ntlm) {
        if (vd3c_trace_on()) {
            vd3c_trace("[fake-ss] leg2 unwrap FAILED n=%zu", tn);
            trace_head(" first=", tok, tn, 4);
            vd3c_trace("\n");
        }
    } else {
        if (vd3c_trace_on()) {
            vd3c_trace("[fake-ss] leg2 unwrapped raw=%d n=%zu", raw, nl);
            trace_head(" first=", ntlm, nl, 4);
            vd3c_trace("\n");
        }
        verdict = verify_accounts(ntlm, nl, key);
        vd3c_trace("[fake-ss] leg2 verdict=%d tn=%zu\n", verdict, tn);
    }
    /* An anonymous logon is a guest logon: granted only where the tree
     * permits guests. */
    if (verdict == 2 && !F.guest)
        verdict = 1;
    /* A user logon taken as a guest: nothing of the password was checked. */
    const bool mapped = (F.guest_map & 3) != 0 && (verdict == 0 || verdict == 1);
    if (mapped) {
        verdict = 2;
        memset(key, 0, sizeof(key));
    }
    if (verdict != 0 && verdict != 2) {
        vd3c_wipe(key, sizeof(key));
        st.spnego_leg = 0;
        return VD3C_ST_LOGON_FAILURE;
    }

    /* An anonymous logon is a guest session: IS_GUEST tells the client that
     * it shares no key with the server (MS-SMB2 3.3.5.5.3), unless the
     * session demands encryption, which then runs on the anonymous key. */
    st.guest = verdict == 2 ? 1 : 0;
    memcpy(st.session_key, key, 16);
    vd3c_wipe(key, sizeof(key));
    /* Derived for every session: signed requests are checked and answered
     * signed even when the session does not demand signing, and 3.1.1 signs
     * the final reply (MS-SMB2 3.3.4.1.1, 3.3.5.5.3). */
    vd3c_signing_key(st.dialect, st.session_key, st.sess_preauth.hash, st.signing_key);
    st.encrypt_on = !mapped && st.cipher_algo != VD3C_CIPHER_NONE &&
                    (F.require_encrypt || F.encrypt_replies || st.tree_encrypt);
    (void)vd3c_cipher_keys_ex(st.dialect, st.cipher_algo, st.session_key, 16, st.sess_preauth.hash,
                              st.cipher_key_out, st.cipher_key_in);
    st.have_session = 1;
    st.spnego_leg = 0;
    if (vd3c_trace_on()) {
        vd3c_trace("[fakekeys] dialect=0x%04x enc_on=%d", (unsigned)st.dialect, st.encrypt_on);
        trace_head(" pre=", st.sess_preauth.hash, sizeof(st.sess_preauth.hash), 8);
        vd3c_trace("\n");
    }

    unsigned flags = st.encrypt_on ? 0x0004 : mapped ? (unsigned)(F.guest_map & 3)
                                            : (st.guest ? 0x0001 : 0);
    vd3c_w16(out, 9);
    vd3c_w16(out, flags);
    vd3c_w16(out, 72);
    vd3c_w16(out, sizeof(k_accept_completed));
    vd3c_buf_put(out, k_accept_completed, sizeof(k_accept_completed));
    return VD3C_ST_SUCCESS;
}

} // namespace

int vd3c_negtokeninit_ntlm(const uint8_t *tok, size_t n)
{
    if (!tok || n < 24 || tok[0] != 0x60)
        return 0;
    for (size_t i = 0; i + sizeof(k_ntlm_oid) <= n; i++)
        if (memcmp(tok + i, k_ntlm_oid, sizeof(k_ntlm_oid)) == 0)
            return 1;
    return 0;
}

int vd3c_spnego_resp_fake(const uint8_t *ntlm, size_t n, vd3c_buf *b)
{
    const size_t neg_state = 5;                    /* A0 03 0A 01 01 */
    const size_t mech = 2 + 12;                    /* A1 0C 06 0A <oid> */
    const size_t octets = der_size(n);             /* 04 len ntlm */
    const size_t resp = der_size(octets);          /* A2 len ... */
    const size_t seq = neg_state + mech + resp;    /* SEQUENCE contents */
    vd3c_buf_byte(b, 0xA1);
    der_len(b, der_size(seq));
    vd3c_buf_byte(b, 0x30);
    der_len(b, seq);
    static const unsigned char k_state[5] = {0xA0, 0x03, 0x0A, 0x01, 0x01};
    vd3c_buf_put(b, k_state, sizeof(k_state));
    vd3c_buf_byte(b, 0xA1);
    vd3c_buf_byte(b, 0x0C);
    vd3c_buf_byte(b, 0x06);
    vd3c_buf_byte(b, 0x0A);
    vd3c_buf_put(b, k_ntlm_oid, sizeof(k_ntlm_oid));
    vd3c_buf_byte(b, 0xA2);
    der_len(b, octets);
    vd3c_buf_byte(b, 0x04);
    der_len(b, n);
    vd3c_buf_put(b, ntlm, n);
    return 0;
}

void sess_body(vd3c_buf *out, int guest, const unsigned char *tok, size_t tokn)
{
    vd3c_w16(out, 9);
    vd3c_w16(out, guest ? 1 : 0);
    vd3c_w16(out, (unsigned)(out->n + 4));
    vd3c_w16(out, (unsigned)tokn);
    vd3c_buf_put(out, tok, tokn);
}

void f_negotiate(rq *r, vd3c_buf *out)
{
    r->pos = VD3C_HDR_LEN;
    unsigned ssz = rq_u16(r);
    unsigned count = rq_u16(r);
    unsigned ceiling = F.dialect_3 ? (unsigned)F.dialect_3 : 0x210;
    vd3c_trace("[fakeneg] ceiling=%#x F.dialect_3=%d scount=%u\n", ceiling, F.dialect_3, count);
    if (r->bad || ssz != 36 || count < 1 || count > 32)
        return;
    unsigned secmode = rq_u16(r);
    rq_skip(r, 2); /* Reserved */
    uint32_t caps = rq_u32(r);
    rq_skip(r, 16); /* ClientGuid */
    uint32_t ctxoff = rq_u32(r);
    unsigned ctxcount = rq_u16(r);
    rq_skip(r, 2); /* Reserved2 */
    unsigned winner = 0;
    for (unsigned i = 0; i < count; i++) {
        unsigned d = rq_u16(r);
        if (!r->bad && acceptable(d, ceiling) && d > winner)
            winner = d;
    }
    if (r->bad || winner == 0 || (F.refuse_202 && winner == 0x202))
        return;
    vd3c_trace("[fakectx] ccoff=%u ccount=%u r.n=%zu\n", ctxoff, ctxcount, r->n);

    /* Work on copies: a refused negotiate leaves the state untouched. */
    int cipher = winner >= 0x300 ? VD3C_CIPHER_CCM : VD3C_CIPHER_NONE;
    /* MS-SMB2 3.3.5.4: from 3.0 on AES-CMAC, unless a 3.1.1 client's
     * SIGNING_CAPABILITIES context picks another. */
    int sign_algo = winner >= 0x300 ? VD3C_SIGN_CMAC : VD3C_SIGN_HMAC;
    int cipher_seen = 0;
    uint8_t salt[32];
    memcpy(salt, st.client_salt, sizeof(salt));

    if (winner == 0x311 && ctxcount >= 1 && ctxoff >= 100 && ctxoff < r->n) {
        const size_t base = ctxoff;
        size_t pos = base;
        for (unsigned k = 0; k < ctxcount; k++) {
            const unsigned char *h = rq_at(r, pos, 8);
            if (!h)
                break;
            unsigned type = vd3c_r16(h);
            unsigned len = vd3c_r16(h + 2);
            const unsigned char *d = rq_at(r, pos + 8, len);
            if (!d && len)
                break;
            vd3c_trace("[fakectx] ctx type=%u len=%u off=%zu\n", type, len, pos - base);
            if (type == 1 && len >= 4) {
                unsigned hcount = vd3c_r16(d);
                bool sha512 = false;
                for (unsigned i = 0; i < hcount && 4 + 2 * (size_t)(i + 1) <= len; i++)
                    if (vd3c_r16(d + 4 + 2 * i) == 1)
                        sha512 = true;
                if (hcount != 0 && !sha512)
                    return;
                if (len >= 38)
                    memcpy(salt, d + 6, 32);
            } else if (type == 2 && len >= 2) {
                unsigned ccount = vd3c_r16(d);
                cipher = VD3C_CIPHER_NONE;
                for (unsigned i = 0; i < ccount && 2 + 2 * (size_t)(i + 1) <= len; i++) {
                    unsigned c = vd3c_r16(d + 2 + 2 * i);
                    if (c == VD3C_CIPHER_CCM || c == VD3C_CIPHER_GCM ||
                        c == VD3C_CIPHER_CCM256 || c == VD3C_CIPHER_GCM256) {
                        cipher = (int)c;
                        break;
                    }
                }
                cipher_seen = ccount != 0;
            } else if (type == 8 && len >= 2) {
                unsigned scount = vd3c_r16(d);
                for (unsigned i = 0; i < scount && 2 + 2 * (size_t)(i + 1) <= len; i++) {
                    unsigned a = vd3c_r16(d + 2 + 2 * i);
                    if (a == VD3C_SIGN_CMAC || a == VD3C_SIGN_GMAC) {
                        sign_algo = (int)a;
                        break;
                    }
                }
            }
            size_t next = pos + 8 + len - base;
            next = (next + 7) & ~(size_t)7;
            pos = base + next;
        }
    }
    if (winner == 0x311 && !cipher_seen)
        cipher = VD3C_CIPHER_NONE;
    if ((winner == 0x300 || winner == 0x302) && !(caps & 0x40))
        cipher = VD3C_CIPHER_NONE;
    if (winner < 0x300) {
        sign_algo = VD3C_SIGN_HMAC;
        cipher = VD3C_CIPHER_NONE;
    }

    st.negotiated = 1;
    /* A NEGOTIATE starts a new connection: a logon left half done on the
     * last one (its reply lost) must not make this one's first leg a second. */
    st.spnego_leg = 0;
    st.dialect = (int)winner;
    st.signing_on = (F.sign_required || (secmode & 0x0002)) ? 1 : 0;
    st.cipher_algo = cipher;
    st.sign_algo = sign_algo;
    st.ctx_cipher_seen = cipher_seen;
    memcpy(st.client_salt, salt, sizeof(salt));

    /* 3.0 and 3.0.2 announce encryption only to a client that offered it
     * (MS-SMB2 3.3.5.4): then, and only then, the fake uses its cipher. */
    unsigned scaps = 0;
    if (winner == 0x311 || (winner >= 0x300 && cipher != VD3C_CIPHER_NONE))
        scaps |= 0x40;
    if ((caps & 0x04) && winner >= 0x210)
        scaps |= 0x04;
    if (F.leases && winner >= 0x210)
        scaps |= 0x02; /* SMB2_GLOBAL_CAP_LEASING */
    vd3c_w16(out, 65);
    vd3c_w16(out, st.signing_on ? 3 : 1);
    vd3c_w16(out, winner);
    vd3c_w16(out, winner == 0x311 ? 3 : 0);
    vd3c_buf_put(out, k_server_guid, 16);
    vd3c_w32(out, scaps);
    vd3c_w32(out, F.max_transact > 0 ? (unsigned)F.max_transact : 65536u); /* MaxTransactSize */
    vd3c_w32(out, 1048576); /* MaxReadSize */
    vd3c_w32(out, 1048576); /* MaxWriteSize */
    vd3c_w64(out, FK_FT_1700000000);
    vd3c_w64(out, 0); /* ServerStartTime */
    vd3c_w16(out, 0); /* SecurityBufferOffset */
    vd3c_w16(out, 0); /* SecurityBufferLength */
    vd3c_w32(out, winner == 0x311 ? 128 : 0);
    if (winner != 0x311) {
        vd3c_w32(out, 0);
        return;
    }
    /* PREAUTH_INTEGRITY_CAPABILITIES: SHA-512 and the client's salt */
    vd3c_w16(out, 1);
    vd3c_w16(out, 38);
    vd3c_w32(out, 0);
    vd3c_w16(out, 1);
    vd3c_w16(out, 32);
    vd3c_w16(out, 1);
    vd3c_buf_put(out, st.client_salt, 32);
    vd3c_w16(out, 0);
    /* ENCRYPTION_CAPABILITIES */
    vd3c_w16(out, 2);
    vd3c_w16(out, 4);
    vd3c_w32(out, 0);
    vd3c_w16(out, 1);
    vd3c_w16(out, (unsigned)st.cipher_algo); /* the CipherId */
    vd3c_w32(out, 0);
    /* SIGNING_CAPABILITIES */
    vd3c_w16(out, 8);
    vd3c_w16(out, 4);
    vd3c_w32(out, 0);
    vd3c_w16(out, 1);
    vd3c_w16(out, st.sign_algo == VD3C_SIGN_GMAC ? 2 : 1);
    vd3c_w32(out, 0);
}

unsigned f_session_setup(rq *r, vd3c_buf *out)
{
    r->pos = VD3C_HDR_LEN;
    unsigned ssz = rq_u16(r);
    if (r->bad || (ssz != 25 && ssz != 26))
        return VD3C_ST_INVALID_PARAMETER;
    rq_skip(r, 1); /* Flags */
    rq_skip(r, 1); /* SecurityMode */
    rq_skip(r, 4); /* Capabilities */
    rq_skip(r, 4); /* Channel */
    unsigned secoff = rq_u16(r);
    unsigned seclen = rq_u16(r);
    rq_skip(r, 8); /* PreviousSessionId */
    if (r->bad || secoff == 0 || seclen == 0)
        return VD3C_ST_INVALID_PARAMETER;
    const unsigned char *tok = rq_at(r, secoff, seclen);
    if (!tok)
        return VD3C_ST_INVALID_PARAMETER;

    if (F.logon_fail > 0 && st.spnego_leg == 1) {
        F.logon_fail--;
        return VD3C_ST_LOGON_FAILURE;
    }
    if (vd3c_trace_on()) {
        vd3c_trace("[fake-ss] leg=%d tn=%u", st.spnego_leg, seclen);
        trace_head(" first8=", tok, seclen, 8);
        vd3c_trace("\n");
    }
    if (st.spnego_leg == 0)
        return first_leg(tok, seclen, out);
    return second_leg(tok, seclen, out);
}

void f_logoff(vd3c_buf *out)
{
    for (int i = 0; i < FK_MAX_HANDLES; i++)
        fk_handle_release(&st.handles[i]);
    st.nhandles = 0;
    st.spnego_leg = 0;
    st.have_session = 0;
    st.session_id = 0;
    st.negotiated = 0;
    st.dialect = 0;
    st.guest = 0;
    /* Nothing can use the keys without a session; a new logon derives new
     * ones. */
    vd3c_wipe(st.session_key, sizeof(st.session_key));
    vd3c_wipe(st.signing_key, sizeof(st.signing_key));
    vd3c_wipe(st.cipher_key_out, sizeof(st.cipher_key_out));
    vd3c_wipe(st.cipher_key_in, sizeof(st.cipher_key_in));
    vd3c_w16(out, 4);
    vd3c_w16(out, 0);
}

} // namespace vd3c_fake
