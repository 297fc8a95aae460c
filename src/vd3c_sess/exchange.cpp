/*
 * The SMB2 frame exchange: header, MessageId and credit charge, preauth
 * hash, signing and encryption of the request; decryption, header and
 * MessageId checks, interim STATUS_PENDING replies and signature checks of
 * the reply (MS-SMB2 3.2.4.1, 3.2.5.1). The send and receive halves are
 * separate functions (exchange.h) so that the READ engines reuse them;
 * vd3c_frame_keep runs one request and its reply with them.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "exchange.h"
#include "inflight.h"
#include "vd3c_util/alloc.h"
#include "readahead.h"

namespace {

/* First MessageId beyond the range the server has granted (see exchange.h);
 * the session's own. */

bool is_transform(const vd3c_buf &b)
{
    const unsigned char *p = (const unsigned char *)b.p;
    return b.n >= 68 && p[0] == 0xFD && p[1] == 'S' && p[2] == 'M' && p[3] == 'B';
}

bool all_zero(const uint8_t *p, size_t n)
{
    uint8_t acc = 0;
    for (size_t i = 0; i < n; i++)
        acc |= p[i];
    return acc == 0;
}

/* The last reply must not stay readable after a failed exchange. */
int fail_clear(vd3c_session *ses, vd3c_reply *out, int code)
{
    if (ses->conn.rep_n)
        memset(ses->conn.rep, 0, ses->conn.rep_n);
    ses->conn.rep_n = 0;
    if (out)
        memset(out, 0, sizeof *out);
    return code;
}

/* Opens a transform message in place: 0 with *p and *n set to the
 * plaintext, or -1. Nothing opens while the session holds no cipher key:
 * a message sealed with an all-zero key must not pass as authenticated. */
/* The sink of one receive: the caller's, then read-ahead's. */
struct sinks {
    vd3c_session *ses;
    const vd3c_read_sink *first;
};

unsigned char *sink_dest(void *ctx, unsigned long long mid, size_t len)
{
    const sinks *k = (const sinks *)ctx;
    unsigned char *d = NULL;
    if (k->first && k->first->dest)
        d = k->first->dest(k->first->ctx, mid, len);
    if (!d && k->ses->ra)
        d = vd3c_ra_sink_dest(k->ses, mid, len);
    return d;
}

int open_transform(vd3c_session *ses, vd3c_buf &b, const unsigned char **p, size_t *n,
                   const vd3c_read_sink *first)
{
    size_t klen = vd3c_cipher_key_len(ses->conn.cipher_algo);
    if (klen == 0 || all_zero(ses->s.cipher_key_out, klen))
        return -1;
    unsigned char *body = NULL;
    size_t bn = 0;
    sinks k = {ses, first};
    const vd3c_read_sink sink = {sink_dest, &k};
    long long r = vd3c_decrypt_frame_sink((unsigned char *)b.p, b.n, ses->conn.cipher_algo,
                                          ses->s.cipher_key_out, klen, ses->s.session_id,
                                          &sink, &body, &bn, NULL);
    if (r < 0 || !body)
        return -1;
    *p = body;
    *n = bn;
    return 0;
}

/* Copies a plaintext reply into ses->conn.rep; 0 or -7. */
int keep_reply(vd3c_session *ses, const unsigned char *p, size_t n)
{
    if (n > VD3C_MAX_FRAME)
        return vd3c_fail(VD3C_ELIMIT, "reply larger than the internal buffer");
    if (n > ses->conn.rep_cap) {
        /* Whole pages, at least 64 KiB: a session's replies are mostly small
         * and of a few sizes, so the buffer settles after a few calls. */
        size_t cap = (n + 4095) & ~(size_t)4095;
        if (cap < 65536)
            cap = 65536;
        unsigned char *np = (unsigned char *)vd3c_realloc(ses->conn.rep, cap);
        if (!np) {
            ses->conn.rep_n = 0;
            return vd3c_fail(VD3C_ENOMEM, "out of memory");
        }
        ses->conn.rep = np;
        ses->conn.rep_cap = cap;
    }
    if (n)
        memcpy(ses->conn.rep, p, n);
    ses->conn.rep_n = n;
    return 0;
}

} // namespace

extern "C" {

/* One frame sent: counted for the session and for the one it works for
 * (vdsmb3c_frame_count of a host's session includes what its handler and
 * backend calls sent on their own connections). */
void vd3c_count_frame(vd3c_session *ses)
{
    ses->conn.frames_sent++;
    if (ses->parent)
        ses->parent->conn.frames_sent++;
}

int vd3c_tree_encrypts(vd3c_session *ses, unsigned tid)
{
    if (!tid)
        return 0;
    for (int i = 0; i < VD3C_MAX_TREES; i++)
        if (ses->s.trees[i].used && ses->s.trees[i].tid == tid && ses->s.trees[i].encrypt)
            return 1;
    return 0;
}

int vd3c_seal_request(vd3c_session *ses, unsigned char *frame, size_t flen, vd3c_buf *tf)
{
    if (vd3c_encrypt_frame_cipher(ses->conn.cipher_algo, ses->s.cipher_key_in,
                                  vd3c_cipher_key_len(ses->conn.cipher_algo), ses->s.session_id,
                                  frame, flen, tf) != 0 ||
        tf->oom || !tf->p) {
        vd3c_buf_free(tf);
        return vd3c_fail(VD3C_EPROTO, "cannot build the TRANSFORM_HEADER");
    }
    return 0;
}

} /* extern "C" */

namespace {

/* The reply rules of vd3c_frame_accept. *untrusted (when given) is set
 * when the reply failed because it cannot be trusted (reflected, unsigned,
 * badly signed, in clear, another command): the connection is then out of
 * the client's control. An unprotectable status leaves it clear: that reply
 * was the server's answer, in step, only not verifiable. */
int accept_reply(vd3c_session *ses, const vd3c_sent *s, const vd3c_reply *r, int transformed,
                 bool *untrusted)
{
    if (untrusted)
        *untrusted = true;
    if (!s || !r)
        return vd3c_fail(VD3C_EINVAL, "no reply record");
    /* A request of ours sent back (a reflection) is no reply. */
    if (!(r->flags & VD3C_FLAG_SERVER_TO_REDIR))
        return vd3c_fail(VD3C_EPROTO, "the reply to MessageId %llu is not marked as a server reply",
                         s->mid);
    if (r->cmd != s->cmd)
        return vd3c_fail(VD3C_EPROTO, "the reply to MessageId %llu answers command %u, not %u",
                         s->mid, r->cmd, s->cmd);
    if (untrusted)
        *untrusted = false;
    /* A final reply that arrived sealed was authenticated by the AEAD. */
    if (transformed)
        return 0;
    bool clear_on_sealed = s->enc_req != 0;
    bool unsigned_on_signed = false;
    if (!clear_on_sealed && s->signed_req) {
        if (r->signed_reply) {
            if (vd3c_verify_reply(vd3c_sign_kind(ses->conn.dialect, ses->conn.sign_algo), r->frame,
                                  r->frame_len, ses->conn.signing_key) == 1)
                return 0;
            /* Samba marks its USER_SESSION_DELETED SIGNED with a signature
             * that does not verify (it no longer has the key): taken like
             * an unsigned one below. */
            if (!vd3c_status_unprotectable(r->status)) {
                if (untrusted)
                    *untrusted = true;
                return vd3c_fail(VD3C_EPROTO, "the reply to MessageId %llu has a bad signature",
                                 s->mid);
            }
        }
        unsigned_on_signed = true;
    }
    if (!clear_on_sealed && !unsigned_on_signed)
        return 0;
    /* MS-SMB2 3.3.4.1.1: a server cannot protect the answer to a request
     * whose session it no longer knows. Such a reply is taken only as the
     * failure it reports: never as success, end of file or data. */
    if (vd3c_status_unprotectable(r->status))
        return vd3c_fail(vd3c_status_is_session_gone(r->status) ? VD3C_ENOSESSION : VD3C_EPROTO,
                         "the server ended the session: %s (0x%08x), in an unverified reply to "
                         "MessageId %llu",
                         vd3c_ntstatus_name(r->status), r->status, s->mid);
    if (untrusted)
        *untrusted = true;
    if (clear_on_sealed)
        return vd3c_fail(VD3C_EPROTO, "the reply to MessageId %llu came back unencrypted", s->mid);
    return vd3c_fail(VD3C_EPROTO, "the reply to MessageId %llu is not signed", s->mid);
}

void empty(vd3c_buf &b)
{
    b.n = 0;
    if (b.p)
        b.p[0] = 0;
}

} // namespace

extern "C" {

void vd3c_hdr_build(vd3c_buf *b, unsigned cmd, unsigned credit_charge, unsigned credits,
                    unsigned tid, unsigned long long sid, unsigned long long mid,
                    unsigned next_command)
{
    static const unsigned char proto[4] = {0xFE, 'S', 'M', 'B'};
    vd3c_buf_put(b, proto, 4);
    vd3c_w16(b, VD3C_HDR_LEN);
    vd3c_w16(b, credit_charge);
    vd3c_w32(b, 0);
    vd3c_w16(b, cmd);
    vd3c_w16(b, credits);
    vd3c_w32(b, 0);
    vd3c_w32(b, next_command);
    vd3c_w64(b, mid);
    vd3c_w32(b, 0);
    vd3c_w32(b, tid);
    vd3c_w64(b, sid);
    static const unsigned char zero[16] = {};
    vd3c_buf_put(b, zero, 16);
}

int vd3c_hdr_parse(const unsigned char *p, size_t n, vd3c_reply *h)
{
    if (!p || !h || n < VD3C_HDR_LEN)
        return -1;
    if (p[0] != 0xFE || p[1] != 'S' || p[2] != 'M' || p[3] != 'B' || vd3c_r16(p + 4) != 64)
        return -1;
    memset(h, 0, sizeof *h);
    h->cmd = vd3c_r16(p + 12);
    h->status = vd3c_r32(p + 8);
    h->flags = vd3c_r32(p + 16);
    h->credits = vd3c_r16(p + 14);
    h->tid = vd3c_r32(p + 36);
    h->mid = vd3c_r64(p + 24);
    h->sid = vd3c_r64(p + 40);
    memcpy(h->sig, p + 48, 16);
    h->signed_reply = (h->flags & VD3C_FLAG_SIGNED) ? 1 : 0;
    h->body = p + VD3C_HDR_LEN;
    h->body_len = n - VD3C_HDR_LEN;
    h->frame = p;
    h->frame_len = n;
    return 0;
}

unsigned vd3c_credit_charge(vd3c_session *ses, unsigned cmd, size_t blen, const unsigned char *body)
{
    if (!ses->conn.large_mtu || !ses->s.session_id)
        return 0;
    unsigned long long size = blen;
    if (cmd == SMB2_QUERY_DIRECTORY && body && blen >= 32)
        size = vd3c_r32(body + 28);
    else if (cmd == SMB2_READ && body && blen >= 8)
        size = vd3c_r32(body + 4);
    if (size == 0)
        return 1;
    return (unsigned)((size + 65535) / 65536);
}

int vd3c_st_map(unsigned status, int def)
{
    switch (status) {
    case VD3C_ST_SUCCESS:
    case VD3C_ST_BUFFER_OVERFLOW:
    case VD3C_ST_NO_MORE_FILES:
    case VD3C_ST_END_OF_FILE:
        return 0;
    case VD3C_ST_INVALID_INFO_CLASS:
    case VD3C_ST_INFO_LENGTH_MISMATCH:
    case VD3C_ST_INVALID_PARAMETER:
        return VD3C_EPROTO;
    case VD3C_ST_INVALID_HANDLE:
    case VD3C_ST_USER_SESSION_DELETED:
        return VD3C_ENOSESSION;
    case VD3C_ST_ACCESS_DENIED:
    case VD3C_ST_LOGON_FAILURE:
    case VD3C_ST_LOGON_FAILURE_6D:
    case VD3C_ST_WRONG_PASSWORD:
    case VD3C_ST_ACCOUNT_RESTRICTION:
    case VD3C_ST_ACCOUNT_DISABLED:
    case VD3C_ST_PASSWORD_EXPIRED:
        return VD3C_EAUTH;
    case VD3C_ST_OBJECT_NAME_NOT_FOUND:
    case VD3C_ST_OBJECT_PATH_NOT_FOUND:
    case VD3C_ST_BAD_NETWORK_NAME:
        return VD3C_ENOTFOUND;
    case VD3C_ST_NOT_SUPPORTED:
        return VD3C_EUNSUPP;
    default:
        return def;
    }
}

int vd3c_send_buf(vd3c_session *ses, vd3c_buf *b, unsigned cmd, unsigned tid, vd3c_reply *out)
{
    if (b->oom) {
        vd3c_buf_free(b);
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    }
    int rc = vd3c_frame_keep(ses, (const unsigned char *)b->p, b->n, cmd, tid, ses->s.session_id, 1,
                             out);
    vd3c_buf_free(b);
    return rc;
}

int vd3c_cmd_ok(vd3c_session *ses, unsigned cmd, const unsigned char *body, size_t blen,
                unsigned tid, unsigned long long sid, const char *what)
{
    vd3c_reply r;
    int rc = vd3c_frame_keep(ses, body, blen, cmd, tid, sid, 1, &r);
    if (rc != 0)
        return rc;
    if (r.status == 0)
        return 0;
    vd3c_set_error("%s: %s (0x%08x)", what ? what : "request", vd3c_ntstatus_name(r.status),
                   r.status);
    return vd3c_st_map(r.status, VD3C_EPROTO);
}

int vd3c_frame_send(vd3c_session *ses, const unsigned char *body, size_t blen, unsigned cmd,
                    unsigned tid, unsigned long long sid, int sign, unsigned credit_request,
                    vd3c_sent *out)
{
    if (!out)
        return vd3c_fail(VD3C_EINVAL, "no request record");
    memset(out, 0, sizeof *out);
    if (!ses->conn.io.connect)
        return vd3c_fail(VD3C_ENOSESSION, "no transport");
    if (blen && !body)
        return vd3c_fail(VD3C_EINVAL, "no request body");
    /* A cancelled call sends nothing more: its MessageId is not consumed, so
     * the sequence window (MS-SMB2 3.2.4.1.6) never skips an id. Once the
     * id is taken the frame goes out or the stream is torn (io.torn). */
    if (vd3c_cancelled(ses))
        return vd3c_fail(VD3C_ENET, "cancelled");
    unsigned long long mid = (unsigned long long)ses->conn.next_mid;
    unsigned charge = vd3c_credit_charge(ses, cmd, blen, body);
    unsigned consumed = charge ? charge : 1;
    /* A connection begins with MessageId 0 and the one credit it implies,
     * and owes no replies. */
    if (mid == 0) {
        ses->conn.mid_end = 1;
        vd3c_flights_forget(ses);
    }
    ses->conn.next_mid += consumed;
    out->mid = mid;
    out->cmd = cmd;
    out->charge = charge;
    out->credits = consumed;
    out->requested = credit_request ? (credit_request > 0xFFFFu ? 0xFFFFu : credit_request) : 1;
    out->tid = tid;
    out->sid = sid;

    vd3c_buf req = {};
    vd3c_hdr_build(&req, cmd, charge, out->requested, tid, sid, mid, 0);
    if (blen)
        vd3c_buf_put(&req, body, blen);
    if (req.oom || !req.p) {
        vd3c_buf_free(&req);
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    }
    unsigned char *frame = (unsigned char *)req.p;
    size_t flen = req.n;
    if (unsigned extra = vd3c_tree_hdr_flags(ses, cmd, tid))
        vd3c_put32(frame + 16, vd3c_r32(frame + 16) | extra);

    /* The 3.1.1 preauthentication hash covers NEGOTIATE and SESSION_SETUP
     * only (MS-SMB2 3.2.5.2, 3.2.5.3.1); it stops once the session is set
     * up. */
    if (ses->conn.preauth.active && (cmd == SMB2_NEGOTIATE || cmd == SMB2_SESSION_SETUP))
        vd3c_preauth_update(&ses->conn.preauth, frame, flen);

    if (sign && ses->s.signing_on && ses->s.session_id) {
        vd3c_sign_frame(vd3c_sign_kind(ses->conn.dialect, ses->conn.sign_algo),
                        ses->conn.signing_key, frame, flen);
        ses->conn.signs_sent++;
        out->signed_req = 1;
    }
    vd3c_count_frame(ses);

    bool enc_req = cmd != SMB2_NEGOTIATE && ses->conn.cipher_algo != VD3C_CIPHER_NONE &&
                   ses->s.session_id && (ses->s.encrypt_on || vd3c_tree_encrypts(ses, tid));
    vd3c_buf tf = {};
    if (enc_req) {
        if (vd3c_seal_request(ses, frame, flen, &tf) != 0) {
            vd3c_buf_free(&req);
            return VD3C_EPROTO;
        }
        vd3c_buf_free(&req);
        frame = (unsigned char *)tf.p;
        flen = tf.n;
        ses->conn.enc_mid = mid;
        out->enc_req = 1;
    }

    out->wire = 1;
    out->sent_ms = vd3c_now_ms();
    int rc = vd3c_net_send(&ses->conn.io, frame, flen);
    vd3c_buf_free(&req);
    vd3c_buf_free(&tf);
    return rc;
}

int vd3c_frame_recv(vd3c_session *ses, vd3c_buf *rep, int phase, unsigned long long mid,
                    const unsigned char **pt, size_t *pn, int *transformed)
{
    return vd3c_frame_recv_sink(ses, rep, phase, mid, pt, pn, transformed, NULL);
}

int vd3c_frame_recv_sink(vd3c_session *ses, vd3c_buf *rep, int phase, unsigned long long mid,
                         const unsigned char **pt, size_t *pn, int *transformed,
                         const vd3c_read_sink *sink)
{
    if (!rep || !pt || !pn || !transformed)
        return vd3c_fail(VD3C_EINVAL, "no reply record");
    *pt = NULL;
    *pn = 0;
    *transformed = 0;
    /* After an interim reply the final one may take longer than a reply
     * does; the caller's pending deadline (io.deadline_ms) ends that wait. */
    int wait_ms = ses->set.timeout_ms;
    bool pending = phase == VD3C_RECV_ASYNC || phase == VD3C_RECV_PENDING;
    if (pending && wait_ms > 0 && wait_ms <= 0x7FFFFFFF / VD3C_PENDING_TIMEOUTS)
        wait_ms *= VD3C_PENDING_TIMEOUTS;
    empty(*rep);
    int rc = vd3c_net_frame(&ses->conn.io, NULL, 0, rep, wait_ms);
    if (rc != 0) {
        if (phase == VD3C_RECV_ASYNC && !vd3c_cancelled(ses))
            return vd3c_fail(VD3C_ENET, "the async reply never arrived");
        return rc;
    }
    const unsigned char *p = (const unsigned char *)rep->p;
    size_t n = rep->n;
    bool sealed = is_transform(*rep);
    if (sealed && open_transform(ses, *rep, &p, &n, sink) != 0) {
        if (phase == VD3C_RECV_ANY || phase == VD3C_RECV_PENDING)
            return vd3c_fail(VD3C_EPROTO, "the TRANSFORM_HEADER reply failed to decrypt");
        return vd3c_fail(VD3C_EPROTO, "the TRANSFORM_HEADER reply failed to decrypt (mid %llu)",
                         mid);
    }
    if (n > VD3C_MAX_FRAME)
        return vd3c_fail(VD3C_ELIMIT, "reply larger than the internal buffer");
    *pt = p;
    *pn = n;
    *transformed = sealed ? 1 : 0;
    return 0;
}

int vd3c_frame_take(vd3c_session *ses, const unsigned char *p, size_t n, int phase, vd3c_reply *out)
{
    if (vd3c_hdr_parse(p, n, out) != 0) {
        if (phase == VD3C_RECV_ASYNC)
            return vd3c_fail(VD3C_EPROTO, "the async reply is not an SMB2 header");
        return vd3c_fail(VD3C_EPROTO, "the reply is not an SMB2 header");
    }
    /* An unsolicited message (a lease break, MessageId 0xFFFFFFFFFFFFFFFF)
     * answers no request and grants nothing. */
    if (out->mid == ~0ull)
        return 0;
    vd3c_credits_grant(ses, out->credits);
    /* A compound reply passed on whole (to nobody, after its call was
     * cancelled) grants the credits of each of its messages. */
    if (vd3c_r32(p + 20) != 0) {
        vd3c_seg segs[VD3C_CHAIN_MAX];
        int m = vd3c_chain_split(p, n, segs, VD3C_CHAIN_MAX, NULL, 0);
        for (int i = 1; i < m; i++)
            vd3c_credits_grant(ses, vd3c_r16(p + segs[i].off + 14));
    }
    return 0;
}

int vd3c_frame_accept(vd3c_session *ses, const vd3c_sent *s, const vd3c_reply *r, int transformed)
{
    return accept_reply(ses, s, r, transformed, NULL);
}

int vd3c_frame_accept_ex(vd3c_session *ses, const vd3c_sent *s, const vd3c_reply *r,
                         int transformed, int *untrusted)
{
    bool u = false;
    int rc = accept_reply(ses, s, r, transformed, &u);
    if (untrusted)
        *untrusted = rc != 0 && u ? 1 : 0;
    return rc;
}

int vd3c_status_is_session_gone(unsigned st)
{
    return st == VD3C_ST_USER_SESSION_DELETED || st == VD3C_ST_NETWORK_SESSION_EXPIRED;
}

int vd3c_status_unprotectable(unsigned st)
{
    return vd3c_status_is_session_gone(st) || st == VD3C_ST_INVALID_PARAMETER;
}

long long vd3c_pending_deadline(vd3c_session *ses, const vd3c_sent *s)
{
    long long t = ses->set.timeout_ms > 0 ? ses->set.timeout_ms : 0;
    return (s ? s->sent_ms : 0) + VD3C_PENDING_TIMEOUTS * t;
}

int vd3c_frame_cancel(vd3c_session *ses, const vd3c_sent *s, int async, unsigned long long async_id)
{
    if (!s)
        return vd3c_fail(VD3C_EINVAL, "no request record");
    /* MS-SMB2 2.2.30: a 4-byte body; 3.2.4.24: the MessageId of the request,
     * and for an async one SMB2_FLAGS_ASYNC_COMMAND with its AsyncId in
     * place of the TreeId. CreditCharge and CreditRequest stay 0: a CANCEL
     * consumes no MessageId and gets no reply. */
    vd3c_buf req = {};
    vd3c_hdr_build(&req, SMB2_CANCEL, 0, 0, s->tid, s->sid, s->mid, 0);
    static const unsigned char body[4] = {4, 0, 0, 0};
    vd3c_buf_put(&req, body, sizeof body);
    if (req.oom || !req.p) {
        vd3c_buf_free(&req);
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    }
    unsigned char *frame = (unsigned char *)req.p;
    size_t flen = req.n;
    if (async) {
        vd3c_put32(frame + 16, vd3c_r32(frame + 16) | VD3C_FLAG_ASYNC);
        vd3c_put64(frame + 32, async_id);
    }
    if (s->signed_req) {
        vd3c_sign_frame(vd3c_sign_kind(ses->conn.dialect, ses->conn.sign_algo),
                        ses->conn.signing_key, frame, flen);
        ses->conn.signs_sent++;
    }
    vd3c_count_frame(ses);
    vd3c_buf tf = {};
    if (s->enc_req) {
        if (vd3c_seal_request(ses, frame, flen, &tf) != 0) {
            vd3c_buf_free(&req);
            return VD3C_EPROTO;
        }
        frame = (unsigned char *)tf.p;
        flen = tf.n;
    }
    vd3c_trace("[req] CANCEL mid=%llu async=%d aid=%llu\n", s->mid, async, async_id);
    int rc = vd3c_net_send(&ses->conn.io, frame, flen);
    vd3c_buf_free(&req);
    vd3c_buf_free(&tf);
    return rc;
}

int vd3c_pending_expired(vd3c_session *ses, const vd3c_sent *s, int async,
                         unsigned long long async_id, int rc, int *cancelled)
{
    if (cancelled)
        *cancelled = 0;
    if (rc == 0 || !s || vd3c_cancelled(ses))
        return rc;
    long long now = vd3c_now_ms();
    if (now < vd3c_pending_deadline(ses, s))
        return rc;
    long long held = now - s->sent_ms;
    const char *name = vd3c_cmd_name(s->cmd);
    if (!vd3c_net_quiet_timeout(&ses->conn.io) || !ses->conn.io.connect)
        /* A reply was cut by the deadline: the stream is out of step and the
         * connection ends, as after any time-out. */
        return vd3c_fail(VD3C_ENET,
                         "the server kept %s pending for %lld ms without a final reply "
                         "(MessageId %llu); the connection was ended",
                         name, held, s->mid);
    /* The server answers, only not this request: the connection is in step
     * and stays, and the final reply (or STATUS_CANCELLED) is dropped when it
     * comes. */
    vd3c_timed_out_clear(ses);
    if (vd3c_frame_cancel(ses, s, async, async_id) != 0) {
        char why[256];
        snprintf(why, sizeof why, "%s", vd3c_error());
        vd3c_sess_reset(ses);
        return vd3c_fail(VD3C_ENET,
                         "the server kept %s pending for %lld ms without a final reply "
                         "(MessageId %llu); its CANCEL could not be sent (%s)",
                         name, held, s->mid, why);
    }
    vd3c_flight_disown(ses, s->mid, 1);
    ses->pending_cancelled = 1;
    if (cancelled)
        *cancelled = 1;
    return vd3c_fail(VD3C_ENET,
                     "the server kept %s pending for %lld ms without a final reply (MessageId "
                     "%llu); the request was cancelled",
                     name, held, s->mid);
}

const char *vd3c_cmd_name(unsigned cmd)
{
    static const char *const names[] = {
        "NEGOTIATE", "SESSION_SETUP", "LOGOFF",          "TREE_CONNECT", "TREE_DISCONNECT",
        "CREATE",    "CLOSE",         "FLUSH",           "READ",         "WRITE",
        "LOCK",      "IOCTL",         "CANCEL",          "ECHO",         "QUERY_DIRECTORY",
        "CHANGE_NOTIFY", "QUERY_INFO", "SET_INFO",       "OPLOCK_BREAK"};
    return cmd < sizeof names / sizeof names[0] ? names[cmd] : "a request";
}

void vd3c_credits_grant(vd3c_session *ses, unsigned n)
{
    const unsigned long long next = (unsigned long long)ses->conn.next_mid;
    ses->conn.mid_end += n;
    if (ses->conn.mid_end > next + kCreditsHeldMax)
        ses->conn.mid_end = next + kCreditsHeldMax;
}

unsigned long long vd3c_credits_free(vd3c_session *ses)
{
    unsigned long long next = (unsigned long long)ses->conn.next_mid;
    if (next == 0) /* nothing sent on this connection yet */
        return 1;
    return ses->conn.mid_end > next ? ses->conn.mid_end - next : 0;
}

} /* extern "C" */

namespace {

/* A reply that reached an exchange waiting for its own and belongs to
 * another request in flight (a read-ahead READ, one nobody waits for):
 * booked and passed on (inflight.h). 1 when it was one, 0 when it is not
 * (the exchange takes it as its own), -1 when it could not be trusted (the
 * session was reset, the message kept). */
int pass_on(vd3c_session *ses, vd3c_buf *rep, const unsigned char *pt, size_t pn,
            unsigned long long mine, int transformed)
{
    vd3c_reply peek;
    if (vd3c_hdr_parse(pt, pn, &peek) != 0 || peek.mid == mine)
        return 0;
    /* A lease break notification answers no request (it grants no credit
     * either): handled, and the wait goes on. */
    if (vd3c_unsolicited(ses, &peek, transformed))
        return 1;
    const vd3c_flight *f = vd3c_flight_find(ses, peek.mid);
    if (!f || f->owner == VD3C_OWN_CALL)
        return 0;
    vd3c_frame_take(ses, pt, pn, VD3C_RECV_ANY, &peek);
    if (vd3c_flight_pass(ses, &peek, transformed, rep) > 0)
        return 1;
    vd3c_sess_reset_keeping_message(ses);
    return -1;
}

/* The exchange of mid ended. When its wait was cancelled the reply still
 * comes, to nobody, and is dropped then; after any other failure the
 * connection is ended or its reply was read already. */
void give_up(vd3c_session *ses, unsigned long long mid)
{
    const vd3c_flight *f = mid == ~0ull ? NULL : vd3c_flight_find(ses, mid);
    if (!f || f->owner != VD3C_OWN_CALL)
        return;
    if (vd3c_cancelled(ses))
        vd3c_flight_disown(ses, mid, 1);
    else
        vd3c_flight_done(ses, mid);
}

/* Restores the transport deadline a wait cut short and fails the exchange. */
int fail_restore(vd3c_session *ses, vd3c_reply *out, int code, long long saved_deadline,
                 vd3c_buf *rep)
{
    vd3c_buf_free(rep);
    if (ses->conn.io.connect)
        ses->conn.io.deadline_ms = saved_deadline;
    return fail_clear(ses, out, code);
}

int keep_one(vd3c_session *ses, const unsigned char *body, size_t blen, unsigned cmd, unsigned tid,
             unsigned long long sid, int sign, vd3c_reply *out, long long deadline,
             unsigned long long *sent_mid)
{
    /* Requests no call waits for (read-ahead READs, replies owed to a
     * cancelled call) may hold the credits: wait for enough of their replies
     * to come back before spending one. A server ends a connection that
     * sends beyond its grant (MS-SMB2 3.3.5.2.3). */
    unsigned need = vd3c_credit_charge(ses, cmd, blen, body);
    int rc = vd3c_flights_settle(ses, need ? need : 1, deadline);
    if (rc != 0)
        return fail_clear(ses, out, rc);
    if (vd3c_credits_free(ses) < (need ? need : 1) && vd3c_flights_count(ses, -1) == 0)
        return fail_clear(ses, out, vd3c_credits_lost(ses, vd3c_cmd_name(cmd)));
    vd3c_sent s;
    rc = vd3c_frame_send(ses, body, blen, cmd, tid, sid, sign,
                         vd3c_credit_ask_cmd(ses, need), &s);
    if (rc == 0)
        rc = vd3c_flight_add(ses, &s, VD3C_OWN_CALL, 0);
    if (rc != 0) {
        if (!s.wire)
            return rc;
        /* On the wire and not tracked: its reply would be nobody's. */
        vd3c_sess_reset_keeping_message(ses);
        return fail_clear(ses, out, rc);
    }
    unsigned long long mid = s.mid;
    *sent_mid = mid;

    vd3c_buf rep = {};
    const unsigned char *pt = NULL;
    size_t pn = 0;
    int transformed = 0;
    /* Replies of other requests may come first: each goes to its owner (or
     * is dropped) without a copy into ses->conn.rep. */
    for (;;) {
        rc = vd3c_frame_recv(ses, &rep, VD3C_RECV_FIRST, mid, &pt, &pn, &transformed);
        if (rc != 0)
            break;
        int k = pass_on(ses, &rep, pt, pn, mid, transformed);
        if (k < 0) {
            vd3c_buf_free(&rep);
            return fail_clear(ses, out, VD3C_EPROTO);
        }
        if (k == 0)
            break;
    }
    if (rc == 0)
        rc = keep_reply(ses, pt, pn);
    if (rc != 0) {
        vd3c_buf_free(&rep);
        return fail_clear(ses, out, rc);
    }

    uint32_t cr = ses->conn.credits > s.charge ? ses->conn.credits - s.charge : 0;
    if (ses->conn.rep_n >= 16)
        cr += vd3c_r16(ses->conn.rep + 14);
    ses->conn.credits = cr;
    vd3c_trace("[rep] cmd=%u st=0x%08x n=%zu cr=%u\n", cmd,
               ses->conn.rep_n >= 12 ? vd3c_r32(ses->conn.rep + 8) : 0u, ses->conn.rep_n,
               ses->conn.credits);

    rc = vd3c_frame_take(ses, ses->conn.rep, ses->conn.rep_n, VD3C_RECV_FIRST, out);
    if (rc != 0) {
        vd3c_buf_free(&rep);
        return fail_clear(ses, out, rc);
    }
    if (out->mid != mid) {
        unsigned long long got = out->mid;
        vd3c_buf_free(&rep);
        return fail_clear(ses, out, vd3c_fail(VD3C_EPROTO, "MessageId %llu out of order", got));
    }

    /* Interim replies (MS-SMB2 3.2.5.1.5): the final one follows on its own,
     * by the pending deadline (exchange.h) however many interim replies the
     * server sends meanwhile. */
    long long saved_deadline = ses->conn.io.deadline_ms;
    for (bool first = true;; first = false) {
        vd3c_flight *f = vd3c_flight_find(ses, mid);
        int k = f ? vd3c_flight_interim(ses, f, out) : vd3c_fail(VD3C_EPROTO, "no request record");
        if (k < 0)
            return fail_restore(ses, out, VD3C_EPROTO, saved_deadline, &rep);
        if (k == 0)
            break;
        if (first) {
            long long d = vd3c_pending_deadline(ses, &s);
            if (saved_deadline <= 0 || saved_deadline > d)
                ses->conn.io.deadline_ms = d;
        }
        for (;;) {
            rc = vd3c_frame_recv(ses, &rep, VD3C_RECV_ASYNC, mid, &pt, &pn, &transformed);
            if (rc != 0) {
                f = vd3c_flight_find(ses, mid);
                if (f && !vd3c_cancelled(ses))
                    rc = vd3c_pending_expired(ses, &s, f->async, f->async_id, rc, NULL);
                break;
            }
            k = pass_on(ses, &rep, pt, pn, mid, transformed);
            if (k < 0)
                return fail_restore(ses, out, VD3C_EPROTO, saved_deadline, &rep);
            if (k == 0)
                break;
        }
        if (rc == 0)
            rc = keep_reply(ses, pt, pn);
        if (rc == 0)
            rc = vd3c_frame_take(ses, ses->conn.rep, ses->conn.rep_n, VD3C_RECV_ASYNC, out);
        if (rc != 0)
            return fail_restore(ses, out, rc, saved_deadline, &rep);
        if (out->mid != mid) {
            unsigned long long got = out->mid;
            return fail_restore(ses, out,
                                vd3c_fail(VD3C_EPROTO, "async MessageId %llu out of order", got),
                                saved_deadline, &rep);
        }
    }
    if (ses->conn.io.connect)
        ses->conn.io.deadline_ms = saved_deadline;
    vd3c_buf_free(&rep);

    vd3c_flight_done(ses, mid);
    bool untrusted = false;
    rc = accept_reply(ses, &s, out, transformed, &untrusted);
    if (rc != 0) {
        /* A reply that cannot be trusted leaves the connection in an unknown
         * state (a relay may have dropped the real one): end it, keeping the
         * message. */
        if (untrusted) {
            vd3c_sess_reset_keeping_message(ses);
        }
        return fail_clear(ses, out, rc);
    }
    ses->s.last_ntstatus = out->status;
    return 0;
}

} // namespace

extern "C" {

int vd3c_frame_post(vd3c_session *ses, const unsigned char *body, size_t blen, unsigned cmd,
                    unsigned tid, unsigned long long sid)
{
    if (!ses->conn.io.connect)
        return vd3c_fail(VD3C_ENOSESSION, "no transport");
    unsigned need = vd3c_credit_charge(ses, cmd, blen, body);
    long long until = vd3c_now_ms() + (ses->set.timeout_ms > 0 ? ses->set.timeout_ms : 0);
    int rc = vd3c_flights_settle(ses, need ? need : 1, until);
    if (rc != 0)
        return rc;
    if (vd3c_credits_free(ses) < (need ? need : 1))
        return vd3c_credits_lost(ses, vd3c_cmd_name(cmd));
    vd3c_sent s;
    rc = vd3c_frame_send(ses, body, blen, cmd, tid, sid, 1,
                         vd3c_credit_ask_cmd(ses, need), &s);
    if (rc == 0)
        rc = vd3c_flight_add(ses, &s, VD3C_OWN_CALL, 0);
    if (rc != 0) {
        if (s.wire) /* on the wire and not tracked: its reply would match nothing */
            vd3c_sess_reset_keeping_message(ses);
        return rc;
    }
    vd3c_flight *f = vd3c_flight_find(ses, s.mid);
    if (f)
        f->verify = 1;
    vd3c_flight_disown(ses, s.mid, 0);
    vd3c_trace("[rep] %s MessageId %llu sent; its reply is dropped when it comes\n",
               vd3c_cmd_name(cmd), s.mid);
    return 0;
}

int vd3c_frame_keep(vd3c_session *ses, const unsigned char *body, size_t blen, unsigned cmd,
                    unsigned tid, unsigned long long sid, int sign, vd3c_reply *out)
{
    if (!out)
        return vd3c_fail(VD3C_EINVAL, "no reply record");
    if (!ses->conn.io.connect)
        return vd3c_fail(VD3C_ENOSESSION, "no transport");
    if (blen && !body)
        return vd3c_fail(VD3C_EINVAL, "no request body");
    unsigned long long mid = ~0ull;
    if (vd3c_flights_count(ses, -1) == 0) {
        int rc = keep_one(ses, body, blen, cmd, tid, sid, sign, out, 0, &mid);
        give_up(ses, mid);
        return rc;
    }
    /* Replies of other requests still to come (and the credits they hold)
     * must not push this call past its own time-out. */
    long long saved = ses->conn.io.deadline_ms;
    long long mine = vd3c_now_ms() + (ses->set.timeout_ms > 0 ? ses->set.timeout_ms : 0);
    if (saved <= 0 || saved > mine)
        ses->conn.io.deadline_ms = mine;
    int rc = keep_one(ses, body, blen, cmd, tid, sid, sign, out, mine, &mid);
    give_up(ses, mid);
    if (ses->conn.io.connect)
        ses->conn.io.deadline_ms = saved;
    if (rc == VD3C_ENET && ses->conn.io.connect && vd3c_flights_count(ses, -1) > 0 &&
        !vd3c_cancelled(ses)) {
        /* The transport failed or timed out with READs outstanding: the
         * connection is out of step, as the read-ahead receiver would find. */
        vd3c_sess_reset_keeping_message(ses);
    }
    return rc;
}

} /* extern "C" */
