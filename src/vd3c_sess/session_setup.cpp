/*
 * SMB2 SESSION_SETUP (MS-SMB2 2.2.5, 2.2.6, 3.2.4.2.3, 3.2.5.3): NTLMv2 in
 * SPNEGO over two legs, then the signing and cipher keys and the session's
 * encryption switch.
 *
 * Guest sessions (SessionFlags IS_GUEST or IS_NULL) and anonymous ones (an
 * empty password, so an NTLM anonymous AUTHENTICATE) share no session key
 * with the server (MS-SMB2 3.3.5.5.3), so they neither sign nor encrypt
 * (MS-SMB2 3.2.5.3.1). A logon with a password that the server answers with
 * only a guest or null session (a server that maps unknown users, or wrong
 * passwords, to its guest account) is refused with -3 whatever the signing
 * settings: the server did not check the password, and nothing of the
 * session would be protected. VDSMB3C_INSECURE_GUEST (read at connect; what
 * Windows calls allowing insecure guest logons) lets the host take it, and
 * it is then a guest session like any other: unsigned, reported as guest.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vdsmb3c_internal.h"

namespace {

constexpr unsigned kSessFlagGuest = 0x0001;
constexpr unsigned kSessFlagNull = 0x0002;
constexpr unsigned kSessFlagEncrypt = 0x0004;

/* Wipes a key buffer when it goes out of scope. */
struct wipe_guard {
    void *p;
    size_t n;
    ~wipe_guard() { vd3c_wipe(p, n); }
};

/* Wipes and frees a vd3c_buf that held secret-derived bytes. */
void buf_wipe_free(vd3c_buf *b)
{
    if (b->p)
        vd3c_wipe(b->p, b->cap);
    vd3c_buf_free(b);
}

void trace_bytes(const char *head, const uint8_t *p, size_t n, size_t max)
{
    if (!vd3c_trace_on())
        return;
    vd3c_trace("%s", head);
    for (size_t i = 0; i < n && i < max; i++)
        vd3c_trace(" %02x", p[i]);
    vd3c_trace("\n");
}

/* A logon with a password answered with only a guest (IS_GUEST) or null
 * (IS_NULL) session: the server did not check the password. -3. */
int refuse_mapped_guest(vd3c_session *ses, unsigned flags)
{
    const char *what = (flags & kSessFlagGuest)
                           ? "it maps a user it does not know, or a wrong password, to its guest "
                             "account"
                           : "it answered with an anonymous (null) session";
    return vd3c_fail(VD3C_EAUTH,
                     "the server accepted %.128s only as a guest: it did not check the password "
                     "(%s; VDSMB3C_INSECURE_GUEST=1 accepts such a session, unsigned)",
                     ses->s.user, what);
}

} // namespace

extern "C" {

void vd3c_logon_configure(vd3c_session *ses)
{
    ses->s.insecure_guest = ses->set.insecure_guest ? 1 : 0;
}

/* MS-SMB2 3.2.4.2.2.2 and 3.2.4.2.3: NEGOTIATE and SESSION_SETUP both say
 * SIGNING_ENABLED, and SIGNING_REQUIRED exactly when the client will take
 * nothing but a signed session: not for a guest or anonymous logon it asked
 * for, not under VDSMB3C_NOSIGN, and not when the host accepts a guest answer
 * (VDSMB3C_INSECURE_GUEST): a server that maps the user to its guest account
 * refuses a guest session the request said must be signed. */
unsigned vd3c_client_security_mode(const vd3c_session *ses)
{
    unsigned m = 0x01;
    if (ses->s.client_sign_required && !ses->s.guest && !ses->s.insecure_guest)
        m |= 0x02;
    return m;
}

/* One SESSION_SETUP leg. The session flags reported are the raw SessionFlags
 * through guest_out (bit 0x0001) and enc_out (bit 0x0004). */
static int sess_setup_leg(vd3c_session *ses, const unsigned char *tok, size_t tokn,
                          unsigned *status_out, const unsigned char **resp_tok, size_t *resp_tokn,
                          unsigned *flags_out)
{
    if (resp_tok)
        *resp_tok = NULL;
    if (resp_tokn)
        *resp_tokn = 0;
    if (flags_out)
        *flags_out = 0;
    if (tokn > 0xFFFF - (VD3C_HDR_LEN + 24))
        return vd3c_fail(VD3C_EINVAL, "security token too long (%zu bytes)", tokn);

    const unsigned secmode = vd3c_client_security_mode(ses);
    vd3c_buf b = {};
    vd3c_w16(&b, 25);
    vd3c_buf_byte(&b, 0); /* Flags */
    vd3c_buf_byte(&b, (int)secmode);
    vd3c_w32(&b, 0x00000001u); /* Capabilities: SMB2_GLOBAL_CAP_DFS (MS-SMB2 3.2.4.2.3) */
    vd3c_w32(&b, 0);      /* Channel */
    vd3c_w16(&b, VD3C_HDR_LEN + 24);
    vd3c_w16(&b, (unsigned)tokn);
    vd3c_w64(&b, 0); /* PreviousSessionId */
    if (tokn)
        vd3c_buf_put(&b, tok, tokn);
    if (b.oom) {
        buf_wipe_free(&b);
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    }

    vd3c_reply r;
    int rc = vd3c_frame_keep(ses, (const unsigned char *)b.p, b.n, SMB2_SESSION_SETUP, 0,
                             ses->s.session_id, 0, &r);
    buf_wipe_free(&b);
    if (rc != 0)
        return rc;

    if (r.status == VD3C_ST_MORE_PROCESSING_REQUIRED || ses->set.preauth_final)
        vd3c_preauth_update(&ses->conn.preauth, r.frame, r.frame_len);

    if (r.sid != 0)
        ses->s.session_id = r.sid;

    if (status_out)
        *status_out = r.status;
    /* A reply that goes on with the logon must carry the fixed part of the
     * response (MS-SMB2 2.2.6); a cut one is not taken as a bare success. */
    if ((r.status == 0 || r.status == VD3C_ST_MORE_PROCESSING_REQUIRED) && r.body_len < 8)
        return vd3c_fail(VD3C_EPROTO, "SESSION_SETUP reply too short (%u bytes)",
                         (unsigned)r.body_len);
    if (r.body_len >= 8) {
        unsigned sflags = vd3c_r16(r.body + 2);
        size_t off = vd3c_r16(r.body + 4);
        size_t len = vd3c_r16(r.body + 6);
        if (off && len && off <= r.frame_len && len <= r.frame_len - off) {
            if (resp_tok)
                *resp_tok = r.frame + off;
            if (resp_tokn)
                *resp_tokn = len;
        }
        if (flags_out)
            *flags_out = sflags;
    }
    return 0;
}

int vd3c_do_session_setup(vd3c_session *ses)
{
    ses->s.guest_session = 0;
    /* Leg 1: NTLM NEGOTIATE in a SPNEGO NegTokenInit. */
    vd3c_buf t1 = {}, tok1 = {};
    const unsigned form = vd3c_ntlm_form_of(ses->set.ntlm_legacy, ses->set.keyexch);
    vd3c_ntlm_build_type1_form(&t1, form);
    if (!t1.oom)
        vd3c_spnego_wrap_type1((const uint8_t *)t1.p, t1.n, &tok1);
    int oom = t1.oom || tok1.oom;
    vd3c_buf_free(&t1);
    if (oom) {
        vd3c_buf_free(&tok1);
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    }
    unsigned st = 0;
    const unsigned char *rt = NULL;
    size_t rtn = 0;
    unsigned flags1 = 0;
    int rc = sess_setup_leg(ses, (const unsigned char *)tok1.p, tok1.n, &st, &rt, &rtn, &flags1);
    vd3c_buf_free(&tok1);
    if (rc != 0)
        return rc;
    if (st != VD3C_ST_MORE_PROCESSING_REQUIRED) {
        /* Whatever the mapping says, the session is not authenticated:
         * never report that as success. */
        int code = vd3c_st_map(st, VD3C_EAUTH);
        vd3c_set_error("SESSION_SETUP leg 1: %s (0x%08x)", vd3c_ntstatus_name(st), st);
        return code ? code : VD3C_EAUTH;
    }
    if (!rt || rtn < 8)
        return vd3c_fail(VD3C_EPROTO, "leg 1 carried no security token");

    const uint8_t *ntlm = NULL;
    size_t ntlm_len = 0;
    int raw = 0;
    if (vd3c_spnego_unwrap_resp(rt, rtn, &ntlm, &ntlm_len, &raw) != 0) {
        if (vd3c_trace_on()) {
            char head[40];
            snprintf(head, sizeof head, "[leg1 tok] %u bytes:", (unsigned)rtn);
            trace_bytes(head, rt, rtn, 48);
        }
        return vd3c_fail(VD3C_EPROTO, "leg 1 token is not a negTokenResp we can read");
    }
    if (!ntlm || ntlm_len < 8 || memcmp(ntlm, "NTLMSSP\0", 8) != 0) {
        if (vd3c_trace_on()) {
            char head[48];
            snprintf(head, sizeof head, "[leg1 ntlm] raw=%d n=%u:", raw, (unsigned)ntlm_len);
            if (ntlm)
                trace_bytes(head, ntlm, ntlm_len, 32);
            else
                vd3c_trace("%s (null)\n", head);
        }
        return vd3c_fail(VD3C_EPROTO, "leg 1 did not carry an NTLM type-2 challenge");
    }
    if (vd3c_ntlm_parse_type2(ntlm, ntlm_len, &ses->s.type2) != 0)
        return vd3c_fail(VD3C_EPROTO, "malformed NTLM type-2 CHALLENGE");
    ses->s.have_type2 = 1;
    {
        const uint8_t *c = ses->s.type2.challenge;
        vd3c_trace("[t2] flags=0x%08x ti_len=%u ch=%02x%02x%02x%02x%02x%02x%02x%02x\n",
                   ses->s.type2.flags, ses->s.type2.target_info_len, c[0], c[1], c[2], c[3], c[4],
                   c[5], c[6], c[7]);
    }

    /* Leg 2: NTLMv2 AUTHENTICATE in a NegTokenResp. */
    const char *dom = ses->s.guest ? "" : ses->s.domain;
    const char *usr = ses->s.guest ? "" : ses->s.user;
    uint8_t key[16];
    wipe_guard key_guard{key, sizeof key};
    vd3c_buf t3 = {};
    /* The password is held as its NT hash only; it is gone once the session
     * that took it has ended. */
    const uint8_t *nth = ses->s.guest || !ses->s.has_pass ? NULL : ses->s.nt_hash;
    /* This machine's NetBIOS name (as the session request calls it), and
     * the server as the caller named it, for the SPN "cifs/<host>". */
    const vd3c_ntlm_names names = {ses->s.nb_calling, ses->s.host};
    if ((nth && !ses->s.nt_hash_ok) ||
        vd3c_ntlm_build_type3_nt_form(&ses->s.type2, form, &names, dom, usr, nth,
                                      vd3c_unix_now(), &t3, key) != 0 ||
        t3.oom) {
        buf_wipe_free(&t3);
        return vd3c_fail(VD3C_EAUTH, "cannot build the NTLM type-3 for this identity");
    }
    memcpy(ses->s.session_key, key, sizeof key);
    vd3c_wipe(key, sizeof key);

    vd3c_buf tok3 = {};
    vd3c_spnego_wrap_type3_mic((const uint8_t *)t3.p, t3.n, ses->s.session_key, &tok3);
    buf_wipe_free(&t3);
    if (tok3.oom) {
        buf_wipe_free(&tok3);
        vd3c_wipe(ses->s.session_key, sizeof ses->s.session_key);
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    }
    vd3c_trace("[leg2] t3.n=%zu tok head=%02x%02x\n", tok3.n, (unsigned)(uint8_t)tok3.p[0],
               tok3.n > 1 ? (unsigned)(uint8_t)tok3.p[1] : 0u);
    unsigned flags2 = 0;
    rc = sess_setup_leg(ses, (const unsigned char *)tok3.p, tok3.n, &st, NULL, NULL, &flags2);
    buf_wipe_free(&tok3);
    if (rc != 0) {
        vd3c_wipe(ses->s.session_key, sizeof ses->s.session_key);
        return rc;
    }
    if (st != 0) {
        vd3c_wipe(ses->s.session_key, sizeof ses->s.session_key);
        int code = vd3c_st_map(st, VD3C_EAUTH);
        if (st == VD3C_ST_ACCESS_DENIED && !ses->s.guest && ses->conn.dialect >= 0x0300 &&
            ses->conn.cipher_algo == VD3C_CIPHER_NONE)
            /* A server that encrypts every session refuses the logon when
             * no cipher was agreed. */
            vd3c_set_error("SESSION_SETUP leg 2: the server requires encryption and no cipher "
                           "could be agreed with it: %s (0x%08x)",
                           vd3c_ntstatus_name(st), st);
        else
            vd3c_set_error("SESSION_SETUP leg 2: %s (0x%08x)", vd3c_ntstatus_name(st), st);
        return code ? code : VD3C_EAUTH;
    }
    if (ses->s.session_id == 0)
        return vd3c_fail(VD3C_EPROTO, "leg 2 did not assign a SessionId");

    /* No key is shared with the server for a guest session (the server says
     * IS_GUEST or IS_NULL) nor for an anonymous one, which is what the NTLM
     * exchange is whenever the password is empty: Samba answers those with
     * SessionFlags 0 and a session key of zeros, which protects nothing. */
    int anonymous = ses->s.guest || !ses->s.has_pass;
    int keyless = anonymous || (flags2 & (kSessFlagGuest | kSessFlagNull)) != 0;
    int enc = (flags2 & kSessFlagEncrypt) ? 1 : 0;

    if (keyless) {
        vd3c_wipe(ses->s.session_key, sizeof ses->s.session_key);
        vd3c_wipe(ses->conn.signing_key, sizeof ses->conn.signing_key);
        vd3c_wipe(ses->s.cipher_key_in, sizeof ses->s.cipher_key_in);
        vd3c_wipe(ses->s.cipher_key_out, sizeof ses->s.cipher_key_out);
        if (!anonymous && !ses->s.insecure_guest)
            return refuse_mapped_guest(ses, flags2);
        if (enc)
            return vd3c_fail(VD3C_EUNSUPP,
                             "the server demands encryption (ENCRYPT_DATA) for a guest session");
        ses->s.signing_on = 0;
        ses->s.encrypt_on = 0;
    } else {
        /* Derived also when the session does not sign: MS-SMB2 3.2.5.3.1
         * needs it to check the final 3.1.1 reply. */
        vd3c_signing_key(ses->conn.dialect, ses->s.session_key, ses->conn.preauth.hash,
                         ses->conn.signing_key);
        if (ses->conn.cipher_algo != VD3C_CIPHER_NONE) {
            /* With NTLM the full session key is the 16-byte session key. */
            int kl =
                vd3c_cipher_keys_ex(ses->conn.dialect, ses->conn.cipher_algo, ses->s.session_key,
                                    sizeof ses->s.session_key, ses->conn.preauth.hash,
                                    ses->s.cipher_key_out, ses->s.cipher_key_in);
            if (kl < 0)
                return vd3c_fail(VD3C_EPROTO, "cannot derive the keys of the negotiated cipher");
        }
        if (enc && ses->conn.cipher_algo == VD3C_CIPHER_NONE)
            return vd3c_fail(VD3C_EUNSUPP, "the server demands encryption (ENCRYPT_DATA) but no "
                                           "cipher was negotiated");

        /* MS-SMB2 3.3.5.7: a 3.1.1 server refuses an unsigned TREE_CONNECT
         * on an authenticated session, so such a session always signs. */
        if (ses->conn.dialect == 0x0311)
            ses->s.signing_on = 1;

        /* MS-SMB2 3.2.5.3.1: for 3.1.1 the final reply of an authenticated
         * session must be signed; so must it on any dialect when the session
         * signs (the request said SIGNING_REQUIRED, or the server demands
         * it, and the server then signs the final reply: MS-SMB2 3.3.5.5.3;
         * Samba does from 2.0.2 on), or a relay that cleared SIGNED and
         * ENCRYPT_DATA would get a logon that nothing ties to the key. */
        int is_signed = (vd3c_r32(ses->conn.rep + 16) & VD3C_FLAG_SIGNED) != 0;
        unsigned long long mid = vd3c_r64(ses->conn.rep + 24);
        bool must_sign = ses->conn.dialect == 0x0311 || ses->s.signing_on;
        if (must_sign && !is_signed)
            return vd3c_fail(VD3C_EPROTO,
                             "the final SESSION_SETUP reply (mid %llu) is not signed", mid);
        if (is_signed && (ses->s.signing_on || ses->conn.dialect == 0x0311) &&
            vd3c_verify_reply(vd3c_sign_kind(ses->conn.dialect, ses->conn.sign_algo), ses->conn.rep,
                              ses->conn.rep_n, ses->conn.signing_key) != 1)
            return vd3c_fail(VD3C_EPROTO,
                             "the final SESSION_SETUP reply (mid %llu) has a bad signature",
                             mid);
        /* Only a verified session switches encryption on. */
        ses->s.encrypt_on = enc;
    }

    if (vd3c_trace_on()) {
        const uint8_t *h = ses->conn.preauth.hash;
        vd3c_trace("[keys] dialect=0x%04x sign_algo=%d preauth=%02x%02x%02x%02x%02x%02x%02x%02x "
                   "preauth_known=%d\n",
                   ses->conn.dialect, ses->conn.sign_algo, h[0], h[1], h[2], h[3], h[4], h[5], h[6],
                   h[7], ses->conn.preauth.known);
    }
    ses->s.guest_session = keyless;
    ses->s.authenticated = 1;
    /* The keys are derived: the hash is not updated again on this
     * connection (a reconnect negotiates and restarts it). */
    ses->conn.preauth.active = 0;
    return 0;
}

} /* extern "C" */
