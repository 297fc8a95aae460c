/*
 * The pipelined reader: fills a range of a file with READs as large as the
 * session allows (MaxReadSize, large MTU, the reply buffer), several in
 * flight within the credits the server granted (MS-SMB2 3.2.4.1.5), with
 * replies matched by MessageId in any order, interim STATUS_PENDING replies
 * included (MS-SMB2 3.2.5.1.5). Every request and reply goes through the two
 * halves of the frame exchange, so signing, sealing and the reply-acceptance
 * rules are those of every other exchange.
 *
 * A short reply leaves a hole that is asked for again before anything new:
 * the answer to that is END_OF_FILE or no data (the file ends there, or was
 * cut while being read), or the bytes the file holds there now. A server
 * answers short only at the end of the file (MS-SMB2 3.3.5.12), so the
 * short replies of one call are bounded (vd3c_short_read: 64, and none
 * later than twice the time-out after the first); one that keeps answering
 * short would otherwise be asked about once per byte.
 * Holes are kept in a list that grows as needed (a server granting few
 * credits and answering short can leave many more than the requests in
 * flight), and before a count is returned the bytes received are checked to
 * be exactly the bytes counted. A file cut while it is read ends the count
 * at the first end of file found, never as a protocol error (end_at).
 *
 * A failure stops new requests. The replies still outstanding are read and
 * discarded when the connection is still in step (a status, a bad signature);
 * when it is not (the transport failed, a reply cannot be opened or matched)
 * the session is reset instead. Either way the next call starts clean.
 */
#include <stdio.h>
#include <string.h>

#include "inflight.h"
#include "vd3c_util/alloc.h"

namespace {

constexpr int kSlots = 64;                       /* requests in flight at most */
constexpr unsigned long long kWindowBytes = 16ull << 20; /* data in flight aimed at */

/* A READ of the call in flight: its request is the connection's entry of
 * MessageId mid (inflight.h), owned by the call. */
struct slot {
    int used;
    unsigned long long mid;
    long long pos;  /* offset of the request relative to the range */
    unsigned want;  /* bytes asked for */
    int sunk;       /* its data was decrypted straight into out (pipe_dest) */
};

struct hole {
    long long pos;
    unsigned len;
};

struct reader {
    unsigned tid;
    unsigned long long fid[2];
    long long off;
    unsigned char *out;
    long long len;
    unsigned long long chunk; /* largest READ */
    unsigned long long bound; /* credits the window grows toward */
    slot slots[kSlots];
    int busy;                 /* used slots */
    hole *holes;              /* short replies still to complete (a stack) */
    int nholes;
    int hcap;
    long long got;            /* bytes placed into out */
    long long next;           /* first position not yet asked for */
    long long eof;            /* end of the data found (len when none) */
    long long hi;             /* end of the highest data placed */
    int cut;                  /* the file was cut while read (see end_at) */
    vd3c_short_reads shorts;  /* replies short of the end found */
    int err;                  /* first failure, 0 while none */
    int fatal;                /* the connection is out of step */
    char msg[512];
    vd3c_buf rep;
};

/* Remembers the first failure with the message now in the slot. */
void note(reader &r, int code, bool fatal)
{
    if (fatal)
        r.fatal = 1;
    if (r.err)
        return;
    r.err = code;
    snprintf(r.msg, sizeof r.msg, "%s", vd3c_error());
}

/* Files a range still to read; false (with the failure noted) when the
 * list cannot grow. */
bool push_hole(reader &r, long long pos, unsigned len)
{
    if (r.nholes == r.hcap) {
        int cap = r.hcap == 0 ? kSlots : r.hcap < (1 << 24) ? r.hcap * 2 : 0;
        hole *nh = cap ? (hole *)vd3c_realloc(r.holes, (size_t)cap * sizeof *nh) : NULL;
        if (!nh) {
            note(r, vd3c_fail(VD3C_ENOMEM, "out of memory"), false);
            return false;
        }
        r.holes = nh;
        r.hcap = cap;
    }
    r.holes[r.nholes++] = {pos, len};
    return true;
}

void add_hole(reader &r, long long pos, unsigned len)
{
    if (pos >= r.eof || len == 0)
        return;
    (void)push_hole(r, pos, len);
}

/* The next range to ask for, hole first: 0 when there is none. */
int pick(reader &r, long long *pos, unsigned long long *n)
{
    while (r.nholes > 0) {
        hole h = r.holes[--r.nholes];
        if (h.pos >= r.eof)
            continue;
        long long end = h.pos + (long long)h.len;
        if (end > r.eof)
            end = r.eof;
        *pos = h.pos;
        *n = (unsigned long long)(end - h.pos);
        return 1;
    }
    long long end = r.len < r.eof ? r.len : r.eof;
    if (r.next >= end)
        return 0;
    *pos = r.next;
    *n = (unsigned long long)(end - r.next);
    return 2;
}

/* Sends what the credits and slots allow. */
void fill(vd3c_session *ses, reader &r)
{
    while (!r.err && r.busy < kSlots) {
        unsigned long long credits = vd3c_credits_free(ses);
        if (credits == 0 && r.busy == 0) {
            int rc = vd3c_flights_settle(ses, 1, 0);
            if (rc != 0) {
                note(r, rc, false); /* the session was reset already */
                return;
            }
            credits = vd3c_credits_free(ses);
            if (credits == 0) {
                note(r, vd3c_credits_lost(ses, "READ"), false);
                return;
            }
        }
        if (credits == 0)
            return;
        long long pos = 0;
        unsigned long long n = 0;
        int kind = pick(r, &pos, &n);
        if (!kind)
            return;
        unsigned long long avail = n;
        if (n > r.chunk)
            n = r.chunk;
        if (ses->conn.large_mtu && n > credits * kUnit)
            n = credits * kUnit;
        unsigned want = (unsigned)n;
        if (kind == 1 && n < avail) { /* the rest of the hole waits its turn */
            if (!push_hole(r, pos + (long long)n, (unsigned)(avail - n)))
                return;
        } else if (kind == 2)
            r.next = pos + (long long)n;

        slot *sl = NULL;
        for (slot &s : r.slots)
            if (!s.used) {
                sl = &s;
                break;
            }
        memset(sl, 0, sizeof *sl);
        vd3c_sent sent;
        int rc = vd3c_read_send(ses, r.tid, r.fid, (unsigned long long)(r.off + pos), want,
                                r.bound, VD3C_OWN_CALL, 0, &sent);
        vd3c_trace("[rdf] send mid=%llu off=%lld len=%u charge=%u ask=%u free=%llu out=%d rc=%d\n",
                   sent.mid, r.off + pos, want, sent.charge, sent.requested,
                   vd3c_credits_free(ses), r.busy, rc);
        if (rc != 0) {
            note(r, rc, sent.wire != 0);
            return;
        }
        sl->used = 1;
        sl->mid = sent.mid;
        sl->pos = pos;
        sl->want = want;
        r.busy++;
    }
}

slot *find(reader &r, unsigned long long mid)
{
    for (slot &s : r.slots)
        if (s.used && s.mid == mid)
            return &s;
    return NULL;
}

/* A reply found the end of the file at pos (END_OF_FILE, or no data). When
 * data was placed past it already, the file was cut while read: a server
 * may answer READs in any order, so one it answered before the cut brought
 * bytes past the end another found after it. The count ends at the end
 * found first in the file, as it would have had the cut come first. */
void end_at(reader &r, long long pos)
{
    if (pos >= r.eof)
        return;
    if (r.hi > pos)
        r.cut = 1;
    r.eof = pos;
}

/* The data of an accepted final reply. */
void place(vd3c_session *ses, reader &r, slot &sl, const vd3c_reply &rp)
{
    if (rp.status != 0) {
        int code = vd3c_st_map(rp.status, VD3C_EPROTO);
        vd3c_set_error("READ: %s (0x%08x)", vd3c_ntstatus_name(rp.status), rp.status);
        if (code != 0) {
            note(r, code, false);
            return;
        }
        /* END_OF_FILE and the other statuses that read as no data. */
        end_at(r, sl.pos);
        return;
    }
    const unsigned char *data = NULL;
    unsigned n = 0;
    int rc = vd3c_read_reply_data(&rp, sl.want, &data, &n);
    if (rc != 0) {
        note(r, rc, false);
        return;
    }
    if (n == 0) {
        end_at(r, sl.pos);
        return;
    }
    /* Bytes past the end already found: the file was cut meanwhile. They
     * are not data of the count, and nothing is written past it. */
    long long keep = r.eof - sl.pos;
    if (keep < (long long)n) {
        r.cut = 1;
        if (keep <= 0)
            return;
    } else {
        keep = n;
    }
    if (!sl.sunk)
        memcpy(r.out + sl.pos, data, (size_t)keep);
    r.got += keep;
    if (sl.pos + keep > r.hi)
        r.hi = sl.pos + keep;
    if (n < sl.want && sl.pos + (long long)n < r.eof) {
        rc = vd3c_short_read(ses, &r.shorts, (unsigned long long)(r.off + sl.pos), n, sl.want);
        if (rc != 0) {
            note(r, rc, false);
            return;
        }
        add_hole(r, sl.pos + n, sl.want - n);
    }
}

/* The request whose pending deadline (exchange.h) comes first among those
 * that had an interim reply, or NULL; *all says whether every request in
 * flight had one. */
slot *first_pending(vd3c_session *ses, reader &r, bool *all, const vd3c_flight **fp)
{
    slot *first = NULL;
    const vd3c_flight *ff = NULL;
    *all = true;
    for (slot &s : r.slots) {
        if (!s.used)
            continue;
        const vd3c_flight *f = vd3c_flight_find(ses, s.mid);
        if (!f || !f->pending) {
            *all = false;
            continue;
        }
        if (!first || vd3c_pending_deadline(ses, &f->s) < vd3c_pending_deadline(ses, &ff->s)) {
            first = &s;
            ff = f;
        }
    }
    *fp = ff;
    return first;
}

/* A failed wait with requests pending: the one whose pending deadline
 * passed is cancelled (the others are still read), or the failure stands
 * and the connection is out of step. */
void wait_failed(vd3c_session *ses, reader &r, int rc)
{
    bool all = false;
    const vd3c_flight *f = NULL;
    slot *sl = first_pending(ses, r, &all, &f);
    int cancelled = 0;
    if (sl) {
        vd3c_sent s = f->s;
        rc = vd3c_pending_expired(ses, &s, f->async, f->async_id, rc, &cancelled);
    }
    if (cancelled) {
        sl->used = 0;
        r.busy--;
    }
    note(r, rc, !cancelled);
}

/* Where a sealed READ reply's data may be decrypted: the caller's buffer
 * at the slot's place, when it fits what was asked and lies before the end
 * found so far (place then keeps all of it). */
unsigned char *pipe_dest(void *ctx, unsigned long long mid, size_t len)
{
    reader &r = *(reader *)ctx;
    slot *sl = find(r, mid);
    if (!sl || r.err || len > sl->want || sl->pos + (long long)len > r.eof)
        return NULL;
    sl->sunk = 1;
    return r.out + sl->pos;
}

/* Reads one reply and files it under its request. */
void collect(vd3c_session *ses, reader &r)
{
    const unsigned char *pt = NULL;
    size_t pn = 0;
    int sealed = 0;
    /* Requests with an interim reply wait for their final one until their
     * pending deadline, however many other replies arrive meanwhile. */
    bool all = false;
    const vd3c_flight *pf = NULL;
    slot *pend = first_pending(ses, r, &all, &pf);
    long long saved = ses->conn.io.deadline_ms;
    if (pend) {
        long long d = vd3c_pending_deadline(ses, &pf->s);
        if (saved <= 0 || saved > d)
            ses->conn.io.deadline_ms = d;
    }
    const vd3c_read_sink sink = {pipe_dest, &r};
    int rc = vd3c_frame_recv_sink(ses, &r.rep, pend && all ? VD3C_RECV_PENDING : VD3C_RECV_ANY, 0,
                                  &pt, &pn, &sealed, &sink);
    if (ses->conn.io.connect)
        ses->conn.io.deadline_ms = saved;
    vd3c_reply rp;
    if (rc != 0 && pend) {
        wait_failed(ses, r, rc);
        return;
    }
    if (rc == 0)
        rc = vd3c_frame_take(ses, pt, pn, VD3C_RECV_ANY, &rp);
    if (rc != 0) {
        note(r, rc, true);
        return;
    }
    slot *sl = find(r, rp.mid);
    vd3c_trace("[rdf] reply mid=%llu st=0x%08x n=%zu grant=%u free=%llu known=%d\n",
               (unsigned long long)rp.mid, rp.status, pn, rp.credits, vd3c_credits_free(ses),
               sl ? 1 : 0);
    if (!sl) {
        /* Another request's (a read-ahead READ, one nobody waits for): passed
         * on, or the connection is out of step. */
        int k = vd3c_flight_pass(ses, &rp, sealed, &r.rep);
        if (k > 0)
            return;
        if (k < 0) {
            note(r, VD3C_EPROTO, true);
            return;
        }
        note(r, vd3c_fail(VD3C_EPROTO, "reply to MessageId %llu, which is not outstanding",
                          (unsigned long long)rp.mid),
             true);
        return;
    }
    vd3c_flight *f = vd3c_flight_find(ses, rp.mid);
    int k = f ? vd3c_flight_interim(ses, f, &rp) : vd3c_fail(VD3C_EPROTO, "no request record");
    if (k < 0) {
        note(r, VD3C_EPROTO, true);
        return;
    }
    if (k > 0)
        return; /* interim: its credits are booked, the final reply follows */
    vd3c_sent sent = f->s;
    vd3c_flight_done(ses, rp.mid);
    sl->used = 0;
    r.busy--;
    rc = vd3c_frame_accept(ses, &sent, &rp, sealed);
    if (rc != 0) {
        note(r, rc, false);
        return;
    }
    ses->s.last_ntstatus = rp.status;
    if (!r.err)
        place(ses, r, *sl, rp);
}

} // namespace

extern "C" {

long long vd3c_read_full(vd3c_session *ses, unsigned tid, const unsigned long long fid[2],
                         long long off, unsigned char *out, long long len)
{
    if (len < 1)
        return vd3c_fail(VD3C_EINVAL, "read length must be positive");
    if (!fid || !out || off < 0 || len > (long long)1 << 62 || off > ((long long)1 << 62) - len)
        return vd3c_fail(VD3C_EINVAL, "bad offset, length or buffer");
    if (!ses->conn.io.connect)
        return vd3c_fail(VD3C_ENOSESSION, "no transport");
    int settled = vd3c_flights_settle(ses, 1, 0);
    if (settled != 0)
        return settled;

    reader r;
    memset(&r, 0, sizeof r);
    r.tid = tid;
    r.fid[0] = fid[0];
    r.fid[1] = fid[1];
    r.off = off;
    r.out = out;
    r.len = len;
    r.eof = len;

    unsigned long long chunk = vd3c_read_chunk(ses);
    r.chunk = chunk;
    if (ses->conn.large_mtu) {
        unsigned long long per = (chunk + kUnit - 1) / kUnit;
        unsigned long long b = kWindowBytes / kUnit;
        r.bound = b > per * kSlots ? per * kSlots : b;
        if (r.bound < per)
            r.bound = per;
    } else {
        unsigned long long b = kWindowBytes / chunk;
        r.bound = b > (unsigned long long)kSlots ? kSlots : (b ? b : 1);
    }

    for (;;) {
        fill(ses, r);
        if (r.fatal || r.busy == 0)
            break;
        collect(ses, r);
        if (r.fatal)
            break;
    }
    if (!r.err && (r.nholes > 0 || r.next < (r.len < r.eof ? r.len : r.eof)))
        note(r, vd3c_fail(VD3C_EPROTO, "the server granted no credits to read with"), false);
    /* Every byte below the end found was requested once and placed once, so
     * the bytes placed are the count; anything else means data was counted
     * that never arrived. Of a file cut while read, bytes placed before a
     * lower end was found count too, so then the count is at most that. */
    if (!r.err && (r.cut ? r.got < r.eof : r.got != r.eof))
        note(r, vd3c_fail(VD3C_EPROTO, "READ replies delivered %lld bytes where %lld were counted",
                          r.got, r.eof),
             false);
    vd3c_buf_free(&r.rep);
    free(r.holes);

    if (r.err) {
        if (r.fatal && vd3c_cancelled(ses)) {
            /* Cancelled: the replies still owed are dropped as they come,
             * and the connection stays. */
            for (const slot &s : r.slots)
                if (s.used)
                    vd3c_flight_disown(ses, s.mid, 1);
        } else if (r.fatal) {
            vd3c_trace("[rdf] reset after: %s\n", r.msg);
            vd3c_sess_reset(ses);
        }
        return vd3c_fail(r.err, "%s", r.msg);
    }
    return r.eof;
}

} /* extern "C" */
