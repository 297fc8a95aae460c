/*
 * The requests in flight on a connection: the table that owns them (see
 * inflight.h), the one rule for interim replies, the hand-over of replies a
 * call reads but does not own, and the READ requests both READ engines send.
 *
 * The table is an array whose entries stay in place while they are used (a
 * freed entry is reused by the next request), so an entry found stays valid
 * until the next request is filed. It grows on demand, to at most kMax
 * entries: the requests in flight are bounded by the engines (64 for the
 * pipelined reader, 128 for read-ahead, one for an exchange) and the
 * replies owed to nobody by kMaxNobody.
 */
#include <stdio.h>
#include <string.h>

#include "inflight.h"
#include "readahead.h"
#include "vd3c_util/alloc.h"

namespace {

constexpr int kMax = 1024;
/* Replies owed to nobody beyond which the connection is ended rather than
 * brought back into step one reply at a time. */
constexpr int kMaxNobody = 128;
/* A server sends one interim reply per request (MS-SMB2 3.3.4.2); a peer
 * that floods them is refused at once, one that spaces them out meets the
 * pending deadline (exchange.h). */
constexpr int kMaxInterim = 16;

/* Largest READ: a power of two whose reply (64-byte header, 16-byte body,
 * 52-byte TRANSFORM_HEADER) fits VD3C_MAX_FRAME and so the reply buffer. */
constexpr unsigned long long kCeiling = 2ull << 20;
constexpr unsigned kGrowStep = 64; /* extra credits asked per request */

static_assert(kCeiling + VD3C_HDR_LEN + 16 + VD3C_TF_HDR_LEN <= VD3C_MAX_FRAME,
              "a READ reply must fit one frame");

vd3c_conn &cn(vd3c_session *ses) { return ses->conn; }

/* The interim rule (see vd3c_flight_interim); check_async false for a reply
 * dropped unread, whose AsyncId is neither checked nor kept. */
int interim(vd3c_flight *f, const vd3c_reply *rp, bool check_async)
{
    bool async = check_async && (rp->flags & VD3C_FLAG_ASYNC) != 0;
    unsigned long long aid = async && rp->frame_len >= 40 ? vd3c_r64(rp->frame + 32) : 0;
    if (async && f->async && aid != f->async_id)
        return vd3c_fail(VD3C_EPROTO, "AsyncId %llu of MessageId %llu changed", aid,
                         (unsigned long long)rp->mid);
    if (rp->status != VD3C_ST_PENDING)
        return 0;
    if (++f->pending > kMaxInterim)
        return vd3c_fail(VD3C_EPROTO, "more than %d interim replies to MessageId %llu",
                         kMaxInterim, (unsigned long long)rp->mid);
    if (async) {
        f->async = 1;
        f->async_id = aid;
    }
    return 1;
}

/* Drops a reply nobody waits for; its credits are booked already. The
 * reply to a READ a window dropped (a seek, a close) passes the checks of
 * every reply first, and its bytes count as fetched and never delivered.
 * The reply to a request whose call gave up (a cancelled wait, a request
 * cancelled at the server) is dropped unread: it may be the server's
 * STATUS_CANCELLED, which Samba sends with the Command of the CANCEL. */
int drop_reply(vd3c_session *ses, vd3c_flight *f, const vd3c_reply *rp, int sealed)
{
    /* Dropped unread: its AsyncId is not checked either. */
    bool check = f->handle != 0 || f->verify != 0;
    int k = interim(f, rp, check);
    if (k < 0)
        return -1;
    if (k > 0)
        return 1;
    vd3c_sent s = f->s;
    int window = f->handle;
    vd3c_flight_done(ses, rp->mid);
    int accepted = -1;
    if (check) {
        int untrusted = 0;
        int rc = vd3c_frame_accept_ex(ses, &s, rp, sealed, &untrusted);
        accepted = rc;
        if (rc != 0 && untrusted)
            return -1;
        if (rc == 0 && window && s.cmd == SMB2_READ && rp->status == 0) {
            const unsigned char *data = NULL;
            unsigned n = 0;
            if (vd3c_read_reply_data(rp, 0xFFFFFFFFu, &data, &n) == 0)
                vd3c_ra_note_wasted(ses, n);
        }
    }
    /* A CREATE sent alone (a compound closes its own open) that the server
     * carried out though its call gave up: the open it made, with a lease
     * and a durable handle, is closed once the reply is verified as the
     * server's (a forged one could name the open of a slot). */
    if (s.cmd == SMB2_CREATE && rp->cmd == SMB2_CREATE && rp->status == 0 &&
        rp->body_len >= 88 && vd3c_r32(rp->frame + 20) == 0 &&
        !(rp->flags & VD3C_FLAG_RELATED)) {
        int untrusted = 0;
        if (!check)
            accepted = vd3c_frame_accept_ex(ses, &s, rp, sealed, &untrusted);
        if (accepted == 0) {
            unsigned long long fid[2] = {vd3c_r64(rp->body + 64), vd3c_r64(rp->body + 72)};
            vd3c_orphan_note(ses, s.tid, fid);
        } else if (untrusted) {
            return -1;
        }
    }
    vd3c_trace("[rep] dropped the reply to abandoned MessageId %llu\n",
               (unsigned long long)rp->mid);
    return 1;
}

} // namespace

extern "C" {

int vd3c_flight_add(vd3c_session *ses, const vd3c_sent *s, int owner, int handle)
{
    vd3c_conn &c = cn(ses);
    vd3c_flight *slot = NULL;
    for (int i = 0; i < c.n_flights; i++)
        if (!c.flights[i].used) {
            slot = &c.flights[i];
            break;
        }
    if (!slot) {
        if (c.n_flights == c.cap_flights) {
            int cap = c.cap_flights ? c.cap_flights * 2 : 16;
            if (cap > kMax)
                return vd3c_fail(VD3C_ENOMEM, "more than %d requests in flight", kMax);
            vd3c_flight *nv =
                (vd3c_flight *)vd3c_realloc(c.flights, (size_t)cap * sizeof *nv);
            if (!nv)
                return vd3c_fail(VD3C_ENOMEM, "out of memory");
            c.flights = nv;
            c.cap_flights = cap;
        }
        slot = &c.flights[c.n_flights++];
    }
    memset(slot, 0, sizeof *slot);
    slot->s = *s;
    slot->used = 1;
    slot->owner = owner;
    slot->handle = owner == VD3C_OWN_WINDOW ? handle : 0;
    return 0;
}

vd3c_flight *vd3c_flight_find(vd3c_session *ses, unsigned long long mid)
{
    vd3c_conn &c = cn(ses);
    for (int i = 0; i < c.n_flights; i++)
        if (c.flights[i].used && c.flights[i].s.mid == mid)
            return &c.flights[i];
    return NULL;
}

void vd3c_flight_done(vd3c_session *ses, unsigned long long mid)
{
    vd3c_flight *f = vd3c_flight_find(ses, mid);
    if (!f)
        return;
    if (f->owner == VD3C_OWN_NOBODY)
        cn(ses).nobody--;
    f->used = 0;
    /* Keep the used part short: trailing free entries are let go. */
    vd3c_conn &c = cn(ses);
    while (c.n_flights > 0 && !c.flights[c.n_flights - 1].used)
        c.n_flights--;
}

void vd3c_flight_disown(vd3c_session *ses, unsigned long long mid, int cancelled)
{
    vd3c_flight *f = vd3c_flight_find(ses, mid);
    if (!f)
        return;
    if (cancelled)
        f->handle = 0;
    if (f->owner == VD3C_OWN_NOBODY)
        return;
    f->owner = VD3C_OWN_NOBODY;
    /* Too many replies owed: the connection cannot be brought back into
     * step cheaply; the call ends it. */
    if (++cn(ses).nobody > kMaxNobody)
        cn(ses).resync = 1;
}

int vd3c_flights_count(vd3c_session *ses, int owner)
{
    int k = 0;
    vd3c_conn &c = cn(ses);
    for (int i = 0; i < c.n_flights; i++) {
        const vd3c_flight &f = c.flights[i];
        if (f.used && (owner < 0 ? f.owner != VD3C_OWN_CALL : f.owner == owner))
            k++;
    }
    return k;
}

unsigned long long vd3c_flights_charged(vd3c_session *ses)
{
    unsigned long long k = 0;
    vd3c_conn &c = cn(ses);
    for (int i = 0; i < c.n_flights; i++) {
        const vd3c_flight &f = c.flights[i];
        if (f.used && f.owner != VD3C_OWN_CALL)
            k += f.s.credits;
    }
    return k;
}

void vd3c_flights_forget(vd3c_session *ses)
{
    cn(ses).n_flights = 0;
    cn(ses).nobody = 0;
}

int vd3c_flight_interim(vd3c_session *ses, vd3c_flight *f, const vd3c_reply *rp)
{
    (void)ses;
    return interim(f, rp, true);
}

int vd3c_flight_pass(vd3c_session *ses, const vd3c_reply *rp, int sealed, vd3c_buf *rep)
{
    /* A lease break notification answers no request: handled, taken. */
    if (vd3c_unsolicited(ses, rp, sealed))
        return 1;
    vd3c_flight *f = vd3c_flight_find(ses, rp->mid);
    if (!f || f->owner == VD3C_OWN_CALL)
        return 0;
    if (f->owner == VD3C_OWN_NOBODY)
        return drop_reply(ses, f, rp, sealed);
    int k = vd3c_ra_offer(ses, rp, sealed, rep);
    if (k == 0)
        vd3c_fail(VD3C_EPROTO, "reply to MessageId %llu, which no window holds",
                  (unsigned long long)rp->mid);
    return k > 0 ? 1 : -1;
}

int vd3c_flights_pump(vd3c_session *ses, long long deadline, unsigned long long pend,
                      int *cancelled)
{
    if (cancelled)
        *cancelled = 0;
    const unsigned char *pt = NULL;
    size_t pn = 0;
    int sealed = 0;
    long long saved = ses->conn.io.deadline_ms;
    if (deadline > 0 && (saved <= 0 || saved > deadline))
        ses->conn.io.deadline_ms = deadline;
    int rc = vd3c_frame_recv(ses, &cn(ses).rx, pend ? VD3C_RECV_PENDING : VD3C_RECV_ANY, 0, &pt,
                             &pn, &sealed);
    if (ses->conn.io.connect)
        ses->conn.io.deadline_ms = saved;
    vd3c_flight *pf = pend ? vd3c_flight_find(ses, pend) : NULL;
    if (rc != 0 && pf && !vd3c_cancelled(ses)) {
        int gone = 0;
        vd3c_sent s = pf->s;
        rc = vd3c_pending_expired(ses, &s, pf->async, pf->async_id, rc, &gone);
        if (gone) {
            if (cancelled)
                *cancelled = 1;
            return rc;
        }
    }
    vd3c_reply rp;
    if (rc == 0)
        rc = vd3c_frame_take(ses, pt, pn, VD3C_RECV_ANY, &rp);
    if (rc == 0) {
        int k = vd3c_flight_pass(ses, &rp, sealed, &cn(ses).rx);
        if (k == 0)
            rc = vd3c_fail(VD3C_EPROTO, "reply to MessageId %llu, which is not outstanding",
                           (unsigned long long)rp.mid);
        else if (k < 0)
            rc = VD3C_EPROTO;
    }
    if (rc != 0 && vd3c_cancelled(ses)) {
        /* A cancelled wait: the connection stays in step, the replies still
         * due are dropped as they come. */
        return rc;
    }
    if (rc != 0) {
        /* A transport failure, a reply that cannot be opened, trusted or
         * matched: the connection is out of step. */
        vd3c_trace("[flight] reset after: %s\n", vd3c_error());
        vd3c_sess_reset_keeping_message(ses);
    }
    return rc;
}

int vd3c_flights_settle(vd3c_session *ses, unsigned credits, long long deadline)
{
    while (vd3c_credits_free(ses) < credits && vd3c_flights_count(ses, -1) > 0) {
        int rc = vd3c_flights_pump(ses, deadline, 0, NULL);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int vd3c_credits_lost(vd3c_session *ses, const char *what)
{
    unsigned long long mid = (unsigned long long)ses->conn.next_mid;
    vd3c_trace("[flight] no credit for MessageId %llu and no reply due: reset\n", mid);
    vd3c_sess_reset(ses);
    return vd3c_fail(VD3C_ENET,
                     "%s: the server granted no credit for MessageId %llu and owes no reply "
                     "that would; the connection was ended",
                     what, mid);
}

unsigned long long vd3c_read_chunk(vd3c_session *ses)
{
    unsigned long long c = ses->conn.large_mtu ? kCeiling : kUnit;
    if (ses->conn.max_read && c > ses->conn.max_read)
        c = ses->conn.max_read;
    return c ? c : kUnit;
}

unsigned vd3c_credit_ask(vd3c_session *ses, unsigned charge, unsigned long long target)
{
    unsigned long long have = vd3c_credits_free(ses);
    vd3c_conn &c = cn(ses);
    for (int i = 0; i < c.n_flights; i++)
        if (c.flights[i].used)
            have += c.flights[i].s.requested;
    unsigned long long ask = charge ? charge : 1;
    if (have < target)
        ask += target - have < kGrowStep ? target - have : kGrowStep;
    return ask > 0xFFFFu ? 0xFFFFu : (unsigned)ask;
}

unsigned vd3c_credit_ask_cmd(vd3c_session *ses, unsigned charge)
{
    if (ses->set.credit_window > 1)
        return vd3c_credit_ask(ses, charge, (unsigned long long)ses->set.credit_window);
    return charge ? charge : 1;
}

int vd3c_read_send(vd3c_session *ses, unsigned tid, const unsigned long long fid[2],
                   unsigned long long off, unsigned want, unsigned long long target, int owner,
                   int handle, vd3c_sent *out)
{
    /* The 49-byte READ request body (MS-SMB2 2.2.19). */
    unsigned char body[49];
    memset(body, 0, sizeof body);
    vd3c_put16(body, 49);
    vd3c_put32(body + 4, want);
    vd3c_put64(body + 8, off);
    vd3c_put64(body + 16, fid[0]);
    vd3c_put64(body + 24, fid[1]);
    unsigned ask =
        vd3c_credit_ask(ses, vd3c_credit_charge(ses, SMB2_READ, sizeof body, body), target);
    int rc = vd3c_frame_send(ses, body, sizeof body, SMB2_READ, tid, ses->s.session_id, 1, ask,
                             out);
    if (rc == 0)
        rc = vd3c_flight_add(ses, out, owner, handle);
    return rc;
}

void vd3c_conn_free(vd3c_session *ses)
{
    vd3c_conn &c = cn(ses);
    free(c.flights);
    c.flights = NULL;
    c.n_flights = c.cap_flights = c.nobody = 0;
    vd3c_buf_free(&c.rx);
    free(c.rep);
    c.rep = NULL;
    c.rep_cap = 0;
    c.rep_n = 0;
}

} /* extern "C" */
