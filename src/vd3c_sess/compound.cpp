/*
 * Compounded requests (compound.h): the chain is built, signed message by
 * message and sealed whole, handed to the transport in one write, and its
 * replies are read until every request has its final one.
 *
 * Invariants: MessageIds are taken from next_mid only once the chain is
 * built (a chain that cannot be built consumes none); every request of a
 * chain on the wire is in the table of requests in flight (inflight.h)
 * until its final reply, so a reply read here for another owner (a
 * read-ahead window, nobody) is handed on as a single exchange would; any
 * reply that cannot be trusted, or a failure with replies still owed,
 * ends the connection, since its stream is then out of step.
 */
#include <stdio.h>
#include <string.h>

#include "compound.h"
#include "inflight.h"

namespace {

/* Ends the connection, keeping the message that says why. */
int reset_keep(vd3c_session *ses, int code)
{
    char why[512];
    snprintf(why, sizeof why, "%s", vd3c_error());
    vd3c_sess_reset(ses);
    vd3c_set_error("%s", why);
    return code;
}

unsigned charge_of(vd3c_session *ses, const vd3c_cpart &p)
{
    return vd3c_credit_charge(ses, p.cmd, p.blen, p.body);
}

/* Builds the chain into req: headers, bodies, 8-byte padding and
 * NextCommand; offs[i] is where message i starts, offs[n] the end. The
 * MessageIds start at mid. */
int build_chain(vd3c_session *ses, unsigned tid, vd3c_cpart *parts, int n, unsigned long long mid,
                vd3c_buf *req, size_t *offs)
{
    const unsigned long long sid = ses->s.session_id;
    for (int i = 0; i < n; i++) {
        vd3c_cpart &p = parts[i];
        memset(&p.s, 0, sizeof p.s);
        unsigned charge = charge_of(ses, p);
        unsigned consumed = charge ? charge : 1;
        /* The last message asks for the window's growth for the chain. */
        unsigned ask = p.credit_request ? p.credit_request
                       : i == n - 1     ? vd3c_credit_ask_cmd(ses, consumed)
                                        : consumed;
        p.s.mid = mid;
        p.s.cmd = p.cmd;
        p.s.charge = charge;
        p.s.credits = consumed;
        p.s.requested = ask > 0xFFFFu ? 0xFFFFu : ask;
        p.s.tid = tid;
        p.s.sid = sid;
        mid += consumed;
        offs[i] = req->n;
        vd3c_hdr_build(req, p.cmd, charge, p.s.requested, tid, sid, p.s.mid, 0);
        if (p.blen)
            vd3c_buf_put(req, p.body, p.blen);
        if (i + 1 < n)
            while (req->n % 8 && !req->oom)
                vd3c_buf_byte(req, 0);
        if (req->oom || !req->p)
            return vd3c_fail(VD3C_ENOMEM, "out of memory");
        unsigned char *h = (unsigned char *)req->p + offs[i];
        if (p.related && i > 0)
            vd3c_put32(h + 16, vd3c_r32(h + 16) | VD3C_FLAG_RELATED);
        if (unsigned extra = vd3c_tree_hdr_flags(ses, p.cmd, tid))
            vd3c_put32(h + 16, vd3c_r32(h + 16) | extra);
        if (i + 1 < n)
            vd3c_put32(h + 20, (unsigned)(req->n - offs[i]));
    }
    offs[n] = req->n;
    return 0;
}

/* Signs (each message over its own padded length), seals and sends the
 * chain; files every request as the call's. */
int send_chain(vd3c_session *ses, unsigned tid, vd3c_cpart *parts, int n)
{
    size_t offs[VD3C_CHAIN_MAX + 1];
    vd3c_buf req = {};
    int rc = build_chain(ses, tid, parts, n, (unsigned long long)ses->conn.next_mid, &req, offs);
    if (rc != 0) {
        vd3c_buf_free(&req);
        return rc;
    }
    unsigned char *frame = (unsigned char *)req.p;
    size_t flen = req.n;
    const bool sign = ses->s.signing_on && ses->s.session_id;
    const bool seal = ses->conn.cipher_algo != VD3C_CIPHER_NONE && ses->s.session_id &&
                      (ses->s.encrypt_on || vd3c_tree_encrypts(ses, tid));
    for (int i = 0; i < n; i++) {
        if (sign) {
            vd3c_sign_frame(vd3c_sign_kind(ses->conn.dialect, ses->conn.sign_algo),
                            ses->conn.signing_key, frame + offs[i], offs[i + 1] - offs[i]);
            ses->conn.signs_sent++;
            parts[i].s.signed_req = 1;
        }
        parts[i].s.enc_req = seal ? 1 : 0;
        vd3c_count_frame(ses);
    }
    vd3c_buf tf = {};
    if (seal) {
        if (vd3c_seal_request(ses, frame, flen, &tf) != 0) {
            vd3c_buf_free(&req);
            return VD3C_EPROTO;
        }
        frame = (unsigned char *)tf.p;
        flen = tf.n;
        ses->conn.enc_mid = parts[0].s.mid;
    }
    /* From here the MessageIds are spent: the frame goes out or the
     * connection is torn. */
    ses->conn.next_mid = (int64_t)(parts[n - 1].s.mid + parts[n - 1].s.credits);
    long long now = vd3c_now_ms();
    for (int i = 0; i < n; i++) {
        parts[i].s.wire = 1;
        parts[i].s.sent_ms = now;
    }
    vd3c_trace("[compound] send n=%d first_mid=%llu bytes=%zu sealed=%d\n", n,
               parts[0].s.mid, flen, seal ? 1 : 0);
    rc = vd3c_net_send(&ses->conn.io, frame, flen);
    vd3c_buf_free(&req);
    vd3c_buf_free(&tf);
    for (int i = 0; rc == 0 && i < n; i++)
        rc = vd3c_flight_add(ses, &parts[i].s, VD3C_OWN_CALL, 0);
    if (rc != 0)
        return reset_keep(ses, rc);
    return 0;
}

int part_of(vd3c_cpart *parts, int n, unsigned long long mid)
{
    for (int i = 0; i < n; i++)
        if (parts[i].s.mid == mid)
            return i;
    return -1;
}

/* A lone reply that belongs to another request in flight: booked and
 * handed on (as a single exchange does). 1 taken, 0 not another's, -1
 * untrusted (message set). */
int hand_on(vd3c_session *ses, vd3c_buf *rep, const unsigned char *p, size_t n, int sealed)
{
    vd3c_reply peek;
    if (vd3c_hdr_parse(p, n, &peek) != 0)
        return 0;
    if (vd3c_unsolicited(ses, &peek, sealed))
        return 1;
    const vd3c_flight *f = vd3c_flight_find(ses, peek.mid);
    if (!f || f->owner == VD3C_OWN_CALL)
        return 0;
    vd3c_frame_take(ses, p, n, VD3C_RECV_ANY, &peek);
    return vd3c_flight_pass(ses, &peek, sealed, rep) > 0 ? 1 : -1;
}

/* Takes one message of a reply frame: an interim reply is counted, a final
 * one copied into its part and checked. 0, or a negative code (*untrusted
 * set when the connection cannot be kept). */
int take_message(vd3c_session *ses, vd3c_cpart *parts, int n, const unsigned char *p, size_t len,
                 int sealed, bool *untrusted)
{
    vd3c_reply h;
    if (vd3c_hdr_parse(p, len, &h) != 0) {
        *untrusted = true;
        return vd3c_fail(VD3C_EPROTO, "the compound reply holds a message that is not an SMB2 header");
    }
    int i = part_of(parts, n, h.mid);
    if (i < 0 || parts[i].done) {
        *untrusted = true;
        return vd3c_fail(VD3C_EPROTO, "MessageId %llu out of order in a compound reply",
                         (unsigned long long)h.mid);
    }
    vd3c_credits_grant(ses, h.credits);
    vd3c_flight *f = vd3c_flight_find(ses, h.mid);
    int k = f ? vd3c_flight_interim(ses, f, &h) : vd3c_fail(VD3C_EPROTO, "no request record");
    if (k < 0) {
        *untrusted = true;
        return VD3C_EPROTO;
    }
    if (k > 0)
        return 0;
    vd3c_cpart &c = parts[i];
    c.msg.n = 0;
    vd3c_buf_put(&c.msg, p, len);
    if (c.msg.oom || !c.msg.p) {
        *untrusted = true;
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    }
    vd3c_hdr_parse((const unsigned char *)c.msg.p, c.msg.n, &c.r);
    c.done = 1;
    vd3c_flight_done(ses, h.mid);
    uint32_t cr = ses->conn.credits > c.s.charge ? ses->conn.credits - c.s.charge : 0;
    ses->conn.credits = cr + c.r.credits;
    int u = 0;
    int rc = vd3c_frame_accept_ex(ses, &c.s, &c.r, sealed, &u);
    if (rc != 0) {
        *untrusted = u != 0;
        return rc;
    }
    return 0;
}

int left(const vd3c_cpart *parts, int n)
{
    int k = 0;
    for (int i = 0; i < n; i++)
        k += parts[i].done ? 0 : 1;
    return k;
}

/* Reads reply frames until every part has its final reply. */
int recv_chain(vd3c_session *ses, vd3c_cpart *parts, int n)
{
    vd3c_buf rep = {};
    int rc = 0;
    bool untrusted = false;
    long long saved = ses->conn.io.deadline_ms;
    while (rc == 0 && left(parts, n) > 0) {
        /* Once every part still awaited has had an interim reply, the wait
         * is that of a pending request, cut at the earliest pending bound. */
        bool all_pending = true;
        long long pend = 0;
        for (int i = 0; i < n; i++) {
            if (parts[i].done)
                continue;
            const vd3c_flight *f = vd3c_flight_find(ses, parts[i].s.mid);
            if (!f || f->pending == 0) {
                all_pending = false;
                continue;
            }
            long long d = vd3c_pending_deadline(ses, &parts[i].s);
            if (pend == 0 || d < pend)
                pend = d;
        }
        if (all_pending && pend > 0 && (saved <= 0 || saved > pend))
            ses->conn.io.deadline_ms = pend;
        const unsigned char *pt = NULL;
        size_t pn = 0;
        int sealed = 0;
        rc = vd3c_frame_recv(ses, &rep, all_pending ? VD3C_RECV_PENDING : VD3C_RECV_ANY,
                             parts[0].s.mid, &pt, &pn, &sealed);
        if (rc != 0 && all_pending && pend > 0 && !vd3c_cancelled(ses)) {
            /* Held past the pending bound: each request still owed is
             * cancelled at the server and disowned, so the connection stays
             * in step (exchange.h vd3c_pending_expired); the first one's
             * message stands. */
            bool all_cancelled = true;
            char first[512] = "";
            for (int i = 0; i < n; i++) {
                const vd3c_flight *f = parts[i].done ? NULL : vd3c_flight_find(ses, parts[i].s.mid);
                if (!f)
                    continue;
                int cancelled = 0;
                int r2 = vd3c_pending_expired(ses, &parts[i].s, f->async, f->async_id, rc, &cancelled);
                if (!first[0])
                    snprintf(first, sizeof first, "%s", vd3c_error());
                rc = r2 != 0 ? r2 : rc;
                all_cancelled = all_cancelled && cancelled;
            }
            vd3c_set_error("%s", first);
            if (all_cancelled) {
                if (ses->conn.io.connect)
                    ses->conn.io.deadline_ms = saved;
                vd3c_buf_free(&rep);
                return rc;
            }
        }
        if (rc != 0)
            break;
        vd3c_seg segs[VD3C_CHAIN_MAX];
        char why[160];
        int m = vd3c_chain_split(pt, pn, segs, VD3C_CHAIN_MAX, why, sizeof why);
        if (m < 0) {
            rc = vd3c_fail(VD3C_EPROTO, "the reply to a compound request is malformed: %s", why);
            untrusted = true;
            break;
        }
        /* A reply (or a whole chain) of another request in flight: a
         * read-ahead READ, or a compound whose call was cancelled. */
        if (part_of(parts, n, vd3c_r64(pt + 24)) < 0) {
            int k = hand_on(ses, &rep, pt, pn, sealed);
            if (k < 0) {
                rc = VD3C_EPROTO;
                untrusted = true;
                break;
            }
            if (k > 0)
                continue;
        }
        for (int j = 0; j < m && rc == 0; j++)
            rc = take_message(ses, parts, n, pt + segs[j].off, segs[j].len, sealed, &untrusted);
    }
    if (ses->conn.io.connect)
        ses->conn.io.deadline_ms = saved;
    vd3c_buf_free(&rep);
    if (rc == 0)
        return 0;
    /* Replies still owed, or one that cannot be trusted: the stream is out of
     * step. A cancelled wait leaves its replies to nobody instead. */
    if (untrusted || left(parts, n) > 0) {
        if (!untrusted && vd3c_cancelled(ses)) {
            /* The chain's replies come to nobody. Before any came, they come
             * as one chain: its first MessageId stands for it, and its
             * credits are booked whole (vd3c_frame_take). */
            bool none = left(parts, n) == n;
            for (int i = 0; i < n; i++) {
                if (parts[i].done)
                    continue;
                if (none && i > 0)
                    vd3c_flight_done(ses, parts[i].s.mid);
                else
                    vd3c_flight_disown(ses, parts[i].s.mid, 1);
            }
            return rc;
        }
        return reset_keep(ses, rc);
    }
    return rc;
}

} // namespace

extern "C" {

unsigned vd3c_compound_cost(vd3c_session *ses, const vd3c_cpart *parts, int n)
{
    unsigned total = 0;
    for (int i = 0; i < n; i++) {
        unsigned c = charge_of(ses, parts[i]);
        total += c ? c : 1;
    }
    return total;
}

int vd3c_compound_run(vd3c_session *ses, unsigned tid, vd3c_cpart *parts, int n)
{
    if (!parts || n < 1 || n > VD3C_CHAIN_MAX)
        return vd3c_fail(VD3C_EINVAL, "a compound holds 1 to %d requests", VD3C_CHAIN_MAX);
    for (int i = 0; i < n; i++) {
        parts[i].done = 0;
        memset(&parts[i].r, 0, sizeof parts[i].r);
        if (parts[i].blen && !parts[i].body)
            return vd3c_fail(VD3C_EINVAL, "no request body");
    }
    if (!ses->conn.io.connect)
        return vd3c_fail(VD3C_ENOSESSION, "no transport");
    if (!ses->s.session_id || ses->conn.next_mid == 0)
        return vd3c_fail(VD3C_EINVAL, "a compound needs a session");
    if (vd3c_cancelled(ses))
        return vd3c_fail(VD3C_ENET, "cancelled");
    /* Requests nobody waits for may hold the credits: wait for enough of
     * their replies first (MS-SMB2 3.3.5.2.3: a server ends a connection
     * that sends beyond its grant). */
    unsigned need = vd3c_compound_cost(ses, parts, n);
    long long deadline = vd3c_now_ms() + (ses->set.timeout_ms > 0 ? ses->set.timeout_ms : 0);
    int rc = vd3c_flights_settle(ses, need, deadline);
    if (rc != 0)
        return rc;
    if (vd3c_credits_free(ses) < need) {
        if (vd3c_flights_count(ses, -1) == 0)
            return vd3c_credits_lost(ses, vd3c_cmd_name(parts[0].cmd));
        return vd3c_fail(VD3C_ENET, "%s: no credits for a compound of %u", vd3c_cmd_name(parts[0].cmd),
                         need);
    }
    rc = send_chain(ses, tid, parts, n);
    if (rc != 0)
        return rc;
    rc = recv_chain(ses, parts, n);
    if (rc == 0)
        ses->s.last_ntstatus = parts[n - 1].r.status;
    return rc;
}

void vd3c_compound_free(vd3c_cpart *parts, int n)
{
    for (int i = 0; parts && i < n; i++) {
        vd3c_buf_free(&parts[i].msg);
        memset(&parts[i].r, 0, sizeof parts[i].r);
    }
}

} /* extern "C" */
