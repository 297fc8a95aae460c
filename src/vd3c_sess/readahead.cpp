/*
 * Streaming read-ahead: while reads on a handle are sequential (a call
 * starts inside the data already asked for), READs are kept in flight ahead
 * of the caller's position, through the same send and receive halves of the
 * frame exchange as every other request (MS-SMB2 3.2.4.1, 3.2.5.1: signing,
 * sealing and the reply-acceptance rules unchanged), within the credits the
 * server granted (3.2.4.1.5).
 *
 * The window (bytes asked for beyond the caller's range) starts small on a
 * fresh handle or after a seek and doubles with every sequential call, up to
 * the session bound (VDSMB3C_READAHEAD bytes, read when the session starts;
 * 0 turns read-ahead off), shared evenly by the handles that hold READs. The
 * bytes reserved for all windows together never exceed the bound; a READ
 * for the waiting caller's own range is not counted and lands in its buffer
 * directly, as does a READ ahead whose reply arrives while a caller waits
 * for exactly those bytes. The one reply being read is the only other
 * buffer.
 *
 * A seek outside the window drops it: its replies still in flight are
 * disowned and dropped as they arrive (inflight.h), the bytes they and the
 * unread data carried are counted as wasted. An error status on a READ
 * ahead is kept until the caller reaches those bytes; the caller's own READ
 * of them then decides, so the caller sees what a direct READ gives. A
 * reply that cannot be trusted, a transport failure or a MessageId nobody
 * owns resets the session, which forgets every window; bytes of a reply that
 * failed verification are never copied anywhere.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "inflight.h"
#include "readahead.h"
#include "vd3c_util/alloc.h"

namespace {

constexpr int kEntries = 128;                  /* READs tracked at most */
constexpr long long kDefaultBound = 16ll << 20; /* bytes, VDSMB3C_READAHEAD unset */
constexpr long long kMaxBound = 1ll << 30;
constexpr long long kStartWindow = 128ll << 10; /* after a seek or open */
constexpr long long kDefaultTotal = 64ll << 20; /* VDSMB3C_READAHEAD_TOTAL unset */
constexpr long long kMinShare = 1ll << 20;     /* a session's share of the total at least */
/* The window sized to the path (see target_window). */
constexpr long long kMinPiece = 128ll << 10;    /* a READ ahead at least (within the window) */
constexpr double kStartupGain = 2.0;            /* while the delivery rate still grows */
/* Once it stopped growing: a quarter more than the product, so that a
 * window that limits the rate it measures still grows (the estimate of a
 * window-limited reader is the window itself: with a gain of 1 it would
 * never find a faster path). */
constexpr double kCruiseGain = 1.25;
/* The margin beyond the bandwidth-delay product: 2 ms of data at the rate.
 * It absorbs the jitter of the server and the host, and it is all a seek
 * waits for beyond one round trip (a READ sent after it queues behind at
 * most this much). */
constexpr double kMarginUs = 2000;
constexpr long long kRttWindowUs = 10000000;    /* a minimum RTT is kept 10 s */
constexpr long long kBwWindowUs = 1000000;      /* a maximum rate at least 1 s */
/* A delivery-rate sample spans at least kRateSpanUs, and at least the
 * smallest round trip. Replies reach the reader in bursts (a host that did
 * not run the reader for ten milliseconds, a link that forwards in
 * batches): over one round trip of a 5 ms link such a burst measured three
 * to five times the link's rate (1.1 MB delivered in 14.5 ms of a 30 MB/s
 * path), and the window built on it queued 1 to 2 MB ahead of every seek.
 * The span is a time, not a count of round trips: the bursts come from the
 * hosts, whatever the path's delay, and on a long path a span of several
 * round trips lags a growing window (it lost a third of the rate at 25 ms). */
constexpr long long kRateSpanUs = 40000;
constexpr int kMarks = 32; /* (time, delivered) marks kept for those spans */

/* A READ of a window: in flight (its request is the connection's entry of
 * MessageId mid, inflight.h) until it arrives, then the data it brought
 * until a caller takes it. */
struct entry {
    int used;
    int owner;          /* handle slot */
    unsigned long long mid;
    long long pos;      /* file offset */
    unsigned want;
    long long reserved; /* bytes counted against the bound */
    int own;            /* asked for a caller's range, not ahead of it */
    int arrived;
    int landed;         /* data placed straight into the waiting caller's buffer */
    int sunk;           /* ... by the decryption of its reply (vd3c_ra_sink_dest) */
    unsigned n;         /* bytes that arrived */
    const unsigned char *data; /* the bytes, inside hold */
    vd3c_buf hold;      /* the buffer that holds them */
    long long sent_us;  /* when the READ went out */
    long long delivered_at_send; /* the session's delivered count then */
    int err;
    char msg[320];
};

struct target {
    int slot; /* -1 none */
    long long off;
    long long len;
    unsigned char *buf;
};

} // namespace

/* The read-ahead state of one session (ses->ra). */
struct vd3c_ra_state {
    int init;
    entry e[kEntries];
    target t;
    int cfg_done;
    long long bound;
    long long held;
    long long peak;
    long long ahead;
    long long wasted;
    /* Buffers of replies already delivered, kept for the next replies (see
     * keep_spare below). */
    vd3c_buf spare1;
    vd3c_buf spare[kEntries];
    int nspare;
    long long spare_bytes;
    /* Bytes of the buffers that hold replies which arrived (and their
     * spares besides): what read-ahead has allocated, within the bound. */
    long long arrived;
    /* Counted among the process's sessions that read ahead (pool.busy). */
    int in_pool;
    /* The path, measured from the READs of every window (BBR's estimators):
     * the smallest round trip seen in the last 10 s, the largest delivery
     * rate (bytes per microsecond) in the last max(1 s, 10 round trips),
     * bytes delivered so far, and the startup rounds that end once the
     * rate stops growing by a quarter three rounds in a row. */
    long long min_rtt_us;
    long long min_rtt_at;
    double max_bw;
    long long bw_at;
    long long delivered;
    long long round_delivered;
    double full_bw;
    int full_rounds;
    int pipe_full;
    int round_waited; /* a caller waited for its bytes during this round */
    /* Marks of (time, bytes delivered), an eighth of a rate sample's span
     * apart: the start of each sample's span (rate_sample). */
    long long mark_us[kMarks];
    long long mark_delivered[kMarks];
    int marks;     /* marks kept (at most kMarks) */
    int mark_next; /* where the next one goes */
};

namespace {

/* The session's state: present while a call uses read-ahead (every entry
 * point makes it or returns early). */
vd3c_ra_state &ra(vd3c_session *ses) { return *ses->ra; }

/* Makes the state on first use; false when there is no memory for it. */
bool ra_make(vd3c_session *ses)
{
    if (ses->ra)
        return true;
    vd3c_ra_state *r = (vd3c_ra_state *)vd3c_calloc(1, sizeof *r);
    if (!r)
        return false;
    r->t.slot = -1;
    r->bound = kDefaultBound;
    r->init = 1;
    ses->ra = r;
    return true;
}

void read_bound(vd3c_session *ses)
{
    ra(ses).cfg_done = 1;
    /* The session's VDSMB3C_READAHEAD setting (at most kMaxBound). */
    ra(ses).bound = ses->set.readahead > kMaxBound ? kMaxBound : ses->set.readahead;
}

void configure(vd3c_session *ses)
{
    if (!ra(ses).cfg_done)
        read_bound(ses);
}

/* The process's read-ahead total (VDSMB3C_READAHEAD_TOTAL bytes, read on
 * first use; 0 or unset: 64 MiB). */
long long pool_total(vd3c_ra_pool *p)
{
    long long t = p->total.load();
    if (t >= 0)
        return t;
    t = kDefaultTotal;
    const char *v = getenv("VDSMB3C_READAHEAD_TOTAL");
    if (v && *v) {
        char *end = NULL;
        long long b = strtoll(v, &end, 10);
        if (end && *end == 0 && b > 0)
            t = b > kMaxBound * 64 ? kMaxBound * 64 : b;
    }
    long long unset = -1;
    p->total.compare_exchange_strong(unset, t);
    return p->total.load();
}

/* The bound in force now: the session's own, or its share of the process's
 * total when several sessions read ahead at once (the total split evenly
 * among them, at least 1 MiB each), whichever is smaller. */
long long bound_now(vd3c_session *ses)
{
    long long b = ra(ses).bound;
    vd3c_ra_pool *p = ses->ra_pool;
    if (!p || b == 0)
        return b;
    int k = p->busy.load() + (ra(ses).in_pool ? 0 : 1);
    long long share = pool_total(p) / (k > 0 ? k : 1);
    if (share < kMinShare)
        share = kMinShare;
    return share < b ? share : b;
}

/* Counts the session among those that read ahead while it holds READs or
 * data, so that the others' shares follow. */
void pool_note(vd3c_session *ses)
{
    if (!ses->ra || !ses->ra_pool)
        return;
    bool holds = false;
    for (const entry &e : ra(ses).e)
        if (e.used) {
            holds = true;
            break;
        }
    if (holds == (ra(ses).in_pool != 0))
        return;
    ra(ses).in_pool = holds ? 1 : 0;
    ses->ra_pool->busy.fetch_add(holds ? 1 : -1);
}

/* Bytes a buffered reply may need beyond its data: the headers before the
 * data (a TRANSFORM_HEADER, the SMB2 header, the READ response) and the
 * rounding of the receive buffer (vd3c_net_frame). */
constexpr long long kSlack = 4096 + VD3C_TF_HDR_LEN + VD3C_HDR_LEN + 16;

/* Buffers of replies already delivered, kept for the next replies: a
 * stream of READs then costs no allocation (and no page faults) per reply.
 * One is kept beyond the bound ((ra().spare1): the next receive buffer, as
 * the connection's (conn.rx) is the current one); the others count against the bound as held bytes
 * do and are freed when a window needs the room. (ra().arrived): bytes of the
 * buffers that hold replies which arrived (and their spares besides), what
 * read-ahead has allocated, which stays within the bound. */

void note_peak(vd3c_session *ses)
{
    if (ra(ses).arrived + ra(ses).spare_bytes > ra(ses).peak)
        ra(ses).peak = ra(ses).arrived + ra(ses).spare_bytes;
}

/* A spare buffer (the largest), or an empty one. */
vd3c_buf take_spare(vd3c_session *ses)
{
    vd3c_buf b = {};
    if (ra(ses).spare1.p) {
        b = ra(ses).spare1;
        ra(ses).spare1 = vd3c_buf{};
        b.n = 0;
        return b;
    }
    int best = -1;
    for (int i = 0; i < ra(ses).nspare; i++)
        if (best < 0 || ra(ses).spare[i].cap > ra(ses).spare[best].cap)
            best = i;
    if (best >= 0) {
        b = ra(ses).spare[best];
        ra(ses).spare[best] = ra(ses).spare[--ra(ses).nspare];
        ra(ses).spare_bytes -= (long long)b.cap;
        b.n = 0;
    }
    return b;
}

void keep_spare(vd3c_session *ses, vd3c_buf &b)
{
    if (b.p && !ra(ses).spare1.p) {
        ra(ses).spare1 = b;
        b = vd3c_buf{};
        return;
    }
    if (!b.p || ra(ses).nspare == kEntries ||
        ra(ses).arrived + ra(ses).spare_bytes + (long long)b.cap > bound_now(ses)) {
        vd3c_buf_free(&b);
        return;
    }
    ra(ses).spare[ra(ses).nspare++] = b;
    ra(ses).spare_bytes += (long long)b.cap;
    b = vd3c_buf{};
}

/* Frees spare buffers until need more bytes fit the bound with them. */
void shed(vd3c_session *ses, long long need)
{
    while (ra(ses).nspare > 0 && ra(ses).arrived + ra(ses).spare_bytes + need > bound_now(ses)) {
        vd3c_buf &x = ra(ses).spare[--ra(ses).nspare];
        ra(ses).spare_bytes -= (long long)x.cap;
        vd3c_buf_free(&x);
    }
}

void release(vd3c_session *ses, entry &e)
{
    ra(ses).held -= e.reserved;
    if (e.hold.p)
        ra(ses).arrived -= (long long)e.hold.cap;
    keep_spare(ses, e.hold);
    memset(&e, 0, sizeof e);
}

/* Replies due to requests no call waits for: windows' READs and those
 * owed to nobody, each of which gives credits back. */
int in_flight(vd3c_session *ses) { return vd3c_flights_count(ses, -1); }

/* Gives up one entry: data at hand is freed and counted as wasted (unless
 * it landed in a caller's buffer), a reply still in flight is disowned and
 * dropped when it arrives. Its bytes stop counting against the bound at
 * once: a dropped reply is never stored. */
void drop(vd3c_session *ses, entry &e)
{
    if (e.arrived) {
        ra(ses).wasted += e.landed ? 0 : e.n;
        release(ses, e);
        return;
    }
    vd3c_flight_disown(ses, e.mid, 0);
    ra(ses).held -= e.reserved;
    memset(&e, 0, sizeof e);
}

/* Drops the entries of a slot at or after pos (all when pos < 0). */
void drop_from(vd3c_session *ses, int slot, long long pos)
{
    for (entry &e : ra(ses).e)
        if (e.used && e.owner == slot && (pos < 0 || e.pos >= pos))
            drop(ses, e);
}

/* Drops the entries of a slot that end at or before pos. */
void drop_below(vd3c_session *ses, int slot, long long pos)
{
    for (entry &e : ra(ses).e)
        if (e.used && e.owner == slot && e.pos + (long long)e.want <= pos)
            drop(ses, e);
}

/* The share of the bound one window may use: the bound split evenly among
 * the handles that hold READs (this one counted), so that two files read
 * in alternation both keep their pipes full. */
long long window_cap(vd3c_session *ses, int slot)
{
    bool busy[VD3C_MAX_HANDLES] = {};
    for (const entry &e : ra(ses).e)
        if (e.used)
            busy[e.owner] = true;
    busy[slot] = true;
    long long k = 0;
    for (bool b : busy)
        k += b ? 1 : 0;
    return bound_now(ses) / k;
}

long long now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

/* The delivery rate (bytes per microsecond) over the span from the newest
 * mark at least a span (kRateSpanUs) old to now (0 while there is
 * none to measure from); then marks the delivered count now. */
double rate_sample(vd3c_ra_state &r, long long now)
{
    long long span = r.min_rtt_us > kRateSpanUs ? r.min_rtt_us : kRateSpanUs;
    double bw = 0;
    int from = -1;
    for (int i = 1; i <= r.marks; i++) {
        int k = (r.mark_next - i + kMarks) % kMarks;
        from = k;
        if (now - r.mark_us[k] >= span)
            break;
    }
    /* Early on a connection no mark is that old: the oldest one serves
     * once it is a round trip old (a window sized to no rate at all would
     * grow to the bound before the first seek). */
    if (from >= 0 && now - r.mark_us[from] >= r.min_rtt_us && now > r.mark_us[from])
        bw = (double)(r.delivered - r.mark_delivered[from]) / (double)(now - r.mark_us[from]);
    int last = (r.mark_next - 1 + kMarks) % kMarks;
    if (r.marks == 0 || now - r.mark_us[last] >= span / (kMarks / 4)) {
        r.mark_us[r.mark_next] = now;
        r.mark_delivered[r.mark_next] = r.delivered;
        r.mark_next = (r.mark_next + 1) % kMarks;
        if (r.marks < kMarks)
            r.marks++;
    }
    return bw;
}

/* A READ of a window brought n bytes: a round-trip sample (from its
 * request to its reply) and a delivery-rate sample (rate_sample: the bytes
 * delivered over at least kRateSpanUs). */
void path_sample(vd3c_session *ses, const entry &e, unsigned n)
{
    vd3c_ra_state &r = ra(ses);
    long long now = now_us();
    r.delivered += n;
    long long rtt = now - e.sent_us;
    if (e.sent_us <= 0 || rtt <= 0)
        return;
    if (!r.min_rtt_us || rtt <= r.min_rtt_us || now - r.min_rtt_at > kRttWindowUs) {
        r.min_rtt_us = rtt;
        r.min_rtt_at = now;
    }
    double bw = rate_sample(r, now);
    long long keep = 10 * r.min_rtt_us > kBwWindowUs ? 10 * r.min_rtt_us : kBwWindowUs;
    if (bw > 0 && (bw >= r.max_bw || now - r.bw_at > keep)) {
        r.max_bw = bw;
        r.bw_at = now;
    }
    if (e.delivered_at_send >= r.round_delivered) { /* a round ended */
        r.round_delivered = r.delivered;
        bool limited = !r.round_waited; /* by the reader, not by the path */
        r.round_waited = 0;
        if (r.max_bw >= r.full_bw * 1.25) {
            r.full_bw = r.max_bw;
            r.full_rounds = 0;
        } else if (!limited && ++r.full_rounds >= 3 && !r.pipe_full) {
            r.pipe_full = 1;
            vd3c_trace("[ra] path: %.1f MB/s, min rtt %lld us\n", r.max_bw, r.min_rtt_us);
        }
    }
}

/* The window of w sized to the path: the bandwidth-delay product (the
 * largest delivery rate, or the rate the caller reads at when it is
 * slower, times the smallest round trip; twice that during startup) plus
 * a margin of kMarginUs at the rate, at least kStartWindow, at most the
 * bound. The bound itself until the path is measured. */
long long target_window(vd3c_session *ses, const vd3c_ra_window &w)
{
    vd3c_ra_state &r = ra(ses);
    long long cap = bound_now(ses);
    if (!r.min_rtt_us || r.max_bw <= 0)
        return cap;
    double rate = r.max_bw;
    double use = (double)w.use_rate / 1e6;
    if (r.pipe_full && use > 0 && use < rate)
        rate = use;
    double gain = r.pipe_full ? kCruiseGain : kStartupGain;
    double t = gain * rate * (double)r.min_rtt_us + rate * kMarginUs;
    long long win = t > (double)cap ? cap : (long long)t;
    if (win < kStartWindow)
        win = kStartWindow;
    return win < cap ? win : cap;
}

/* The caller took n bytes: the rate it reads at, over intervals of at
 * least 100 ms and 8 round trips. An interval in which it waited for its
 * bytes measured the path, not the reader: the reader's rate is then not
 * known (the path's is used). */
void note_use(vd3c_session *ses, vd3c_ra_window &w, long long n)
{
    long long now = now_us();
    if (!w.used_t0) {
        w.used_t0 = now;
        w.used = 0;
    }
    w.used += n;
    long long span = 8 * ra(ses).min_rtt_us > 100000 ? 8 * ra(ses).min_rtt_us : 100000;
    if (now - w.used_t0 >= span) {
        w.use_rate = w.span_waited ? 0 : (long long)((double)w.used * 1e6 / (double)(now - w.used_t0));
        w.used_t0 = now;
        w.used = 0;
        w.span_waited = 0;
    }
}

entry *at(vd3c_session *ses, int slot, long long pos)
{
    for (entry &e : ra(ses).e)
        if (e.used && e.owner == slot && e.pos <= pos && pos < e.pos + (long long)e.want)
            return &e;
    return NULL;
}

long long first_pos(vd3c_session *ses, int slot)
{
    long long p = -1;
    for (const entry &e : ra(ses).e)
        if (e.used && e.owner == slot && (p < 0 || e.pos < p))
            p = e.pos;
    return p;
}

/* Sends what the credits, the entries and the bound allow for one window:
 * the caller's range [.., end) first, then up to win bytes beyond it. */
int fill(vd3c_session *ses, int slot, long long size, long long end)
{
    vd3c_ra_window &w = ses->s.handles[slot].ra;
    for (;;) {
        long long start = w.next_ask;
        if (start >= size)
            return 0;
        unsigned long long credits = vd3c_credits_free(ses);
        if (credits == 0)
            return 0;
        entry *e = NULL;
        for (entry &x : ra(ses).e)
            if (!x.used) {
                e = &x;
                break;
            }
        if (!e)
            return 0;
        bool mine = start < end;
        long long n;
        if (mine) {
            n = end - start;
        } else {
            long long win = w.win < window_cap(ses, slot) ? w.win : window_cap(ses, slot);
            long long lim = end + win;
            if (lim > size)
                lim = size;
            n = lim - start;
            /* Several READs per window, so that one is asked for while
             * another arrives, and a seek finds no large READ queued. */
            long long piece = win / 4 > kMinPiece ? win / 4 : kMinPiece;
            piece -= piece % (long long)kUnit;
            if (n > piece)
                n = piece;
            if (n > bound_now(ses) - ra(ses).held - kSlack) {
                /* Whole units: READs of odd sizes would shift every later
                 * one off the grid of the server's pages. */
                n = bound_now(ses) - ra(ses).held - kSlack;
                if (n > (long long)kUnit)
                    n -= n % (long long)kUnit;
            }
        }
        if (n <= 0)
            return 0;
        if ((unsigned long long)n > vd3c_read_chunk(ses))
            n = (long long)vd3c_read_chunk(ses);
        if (ses->conn.large_mtu && (unsigned long long)n > credits * kUnit) {
            /* Too few credits free for this READ: while replies that will
             * grant more are due, wait for them rather than cut the READ
             * (a stream of small READs costs the server a request each),
             * unless the whole window the server allows is small. */
            unsigned long long want = (unsigned long long)n;
            unsigned long long half = (credits + vd3c_flights_charged(ses)) / 2 * kUnit;
            if (want > half)
                want = half > kUnit ? half : kUnit;
            if (credits * kUnit < want && in_flight(ses) > 0)
                return 0;
            n = (long long)(credits * kUnit);
        }
        if (!mine && n < (long long)kUnit && start + n < size && w.win >= (long long)kUnit)
            return 0; /* wait for room for a whole unit rather than send crumbs */

        unsigned long long bound_cr = (unsigned long long)bound_now(ses) / kUnit + 16;
        vd3c_sent sent;
        memset(e, 0, sizeof *e);
        int rc = vd3c_read_send(ses, w.tid, w.fid, (unsigned long long)start, (unsigned)n,
                                bound_cr, VD3C_OWN_WINDOW, slot + 1, &sent);
        vd3c_trace("[ra] send h=%d mid=%llu off=%lld len=%lld %s ask=%u rc=%d\n", slot + 1,
                   sent.mid, start, n, mine ? "caller" : "ahead", sent.requested, rc);
        if (rc != 0) {
            bool wire = sent.wire != 0;
            if (wire) {
                vd3c_sess_reset_keeping_message(ses);
            }
            return rc;
        }
        e->used = 1;
        e->owner = slot;
        e->mid = sent.mid;
        e->pos = start;
        e->want = (unsigned)n;
        e->reserved = mine ? 0 : n + kSlack;
        e->own = mine ? 1 : 0;
        e->sent_us = now_us();
        e->delivered_at_send = ra(ses).delivered;
        ra(ses).held += e->reserved;
        w.next_ask = start + n;
    }
}

void set_err(entry &e, int code)
{
    e.err = code;
    snprintf(e.msg, sizeof e.msg, "%s", vd3c_error());
}

/* Keeps n bytes at src for a later call: the receive buffer that holds
 * them becomes the entry's (owner gets a spare in its place), so they are
 * copied once, into the caller's buffer; otherwise they are copied into a
 * buffer of their own. The entry's reservation becomes what it holds. */
void keep_data(vd3c_session *ses, entry &e, const unsigned char *src, unsigned n, vd3c_buf *owner)
{
    const unsigned char *op = owner ? (const unsigned char *)owner->p : NULL;
    bool inside = op && src >= op && src + n <= op + owner->n;
    if (inside && (long long)owner->cap <= e.reserved) {
        e.hold = *owner;
        *owner = take_spare(ses);
        e.data = src;
    } else {
        vd3c_buf b = take_spare(ses);
        if (b.cap < n || (long long)b.cap > e.reserved) {
            keep_spare(ses, b);
            vd3c_buf_free(&b);
            b.p = (char *)vd3c_malloc(n);
            b.cap = b.p ? n : 0;
        }
        if (!b.p) {
            set_err(e, vd3c_fail(VD3C_ENOMEM, "out of memory"));
            return;
        }
        memcpy(b.p, src, n);
        b.n = n;
        e.hold = b;
        e.data = (const unsigned char *)b.p;
    }
    e.n = n;
    ra(ses).ahead += n;
    ra(ses).held += (long long)e.hold.cap - e.reserved;
    e.reserved = (long long)e.hold.cap;
    ra(ses).arrived += (long long)e.hold.cap;
    shed(ses, 0);
    note_peak(ses);
}


/* A sequential step: while the caller waits for its bytes (it reads as
 * fast as they arrive) the window doubles, up to the path's window
 * (target_window) and the bound; when the path's window is smaller (the
 * caller reads slower than the link, or the path is shorter than the
 * window built) it shrinks to it. */
void grow(vd3c_session *ses, int slot, vd3c_ra_window &w)
{
    long long cap = target_window(ses, w);
    long long nw = w.win;
    if (w.waited)
        nw = w.win * 2 < cap ? w.win * 2 : cap;
    else if (w.win > cap)
        nw = cap;
    w.waited = 0;
    if (nw != w.win)
        vd3c_trace("[ra] h=%d window %lld -> %lld (path %.1f MB/s, min rtt %lld us)\n", slot + 1,
                   w.win, nw, ra(ses).max_bw, ra(ses).min_rtt_us);
    w.win = nw;
}

/* Reads one reply and hands it to its owner, waiting no later than
 * deadline (0: the transport's time-out alone). pend is the READ the caller
 * waits for when it had an interim reply: the wait is then the longer one of
 * a pending request, and when it runs out that READ is cancelled
 * (vd3c_pending_expired) and the connection stays. 0, or a negative code
 * after which the session was reset unless the READ was cancelled. */
int pump(vd3c_session *ses, long long deadline, entry *pend)
{
    int cancelled = 0;
    int rc = vd3c_flights_pump(ses, deadline, pend ? pend->mid : 0, &cancelled);
    if (cancelled)
        release(ses, *pend); /* its MessageId is nobody's now: the late reply is dropped */
    return rc;
}

} // namespace

extern "C" {

int vd3c_ra_on(vd3c_session *ses)
{
    if (!ra_make(ses))
        return 0; /* no memory for read-ahead: reads go without */
    configure(ses);
    return ra(ses).bound > 0;
}

void vd3c_ra_reset(vd3c_session *ses)
{
    /* Made here at the latest, so that the bound is read at connect. */
    if (!ra_make(ses))
        return;
    for (entry &e : ra(ses).e)
        if (e.used)
            release(ses, e);
    for (vd3c_handle &h : ses->s.handles)
        memset(&h.ra, 0, sizeof h.ra);
    pool_note(ses);
    ra(ses).t.slot = -1;
    ra(ses).held = 0;
    ra(ses).arrived = 0;
    /* A new connection: its path is measured again. */
    ra(ses).min_rtt_us = ra(ses).min_rtt_at = ra(ses).bw_at = 0;
    ra(ses).max_bw = ra(ses).full_bw = 0;
    ra(ses).delivered = ra(ses).round_delivered = 0;
    ra(ses).full_rounds = ra(ses).pipe_full = ra(ses).round_waited = 0;
    ra(ses).marks = ra(ses).mark_next = 0;
    shed(ses, ra(ses).bound + 1);
    vd3c_buf_free(&ra(ses).spare1);
    /* A connection lost while reconnection is armed is set up again with the
     * settings of the session it lost (vd3c_sess/reconnect.cpp): its bound
     * and its counters stay. Every connect resets first with reconnection
     * disarmed: the bound is read for the next session. */
    if (vd3c_rc_armed(ses))
        return;
    ra(ses).ahead = ra(ses).wasted = ra(ses).peak = 0;
    read_bound(ses);
}

void vd3c_ra_get_stats(vd3c_session *ses, vd3c_ra_stats *out)
{
    if (out && !ra_make(ses)) {
        memset(out, 0, sizeof *out);
        return;
    }
    if (!out)
        return;
    configure(ses);
    out->bound = ra(ses).bound;
    out->ahead = ra(ses).ahead;
    out->wasted = ra(ses).wasted;
    out->peak = ra(ses).peak;
    out->held = ra(ses).arrived + ra(ses).spare_bytes;
    out->share = bound_now(ses);
}

void vd3c_ra_forget(vd3c_session *ses, int h)
{
    const int slot = h - 1;
    if (!ses->ra)
        return;
    if (slot < 0 || slot >= VD3C_MAX_HANDLES)
        return;
    drop_from(ses, slot, -1);
    memset(&ses->s.handles[slot].ra, 0, sizeof ses->s.handles[slot].ra);
    pool_note(ses);
}

int vd3c_ra_offer(vd3c_session *ses, const vd3c_reply *rp, int sealed, vd3c_buf *owner)
{
    if (!ses->ra)
        return 0;
    entry *e = NULL;
    for (entry &x : ra(ses).e)
        if (x.used && !x.arrived && x.mid == rp->mid) {
            e = &x;
            break;
        }
    vd3c_flight *f = e ? vd3c_flight_find(ses, rp->mid) : NULL;
    if (!f)
        return 0;
    int k = vd3c_flight_interim(ses, f, rp);
    if (k != 0)
        return k > 0 ? 1 : -1;
    vd3c_sent sent = f->s;
    vd3c_flight_done(ses, rp->mid);
    int untrusted = 0;
    int rc = vd3c_frame_accept_ex(ses, &sent, rp, sealed, &untrusted);
    if (rc != 0 && untrusted)
        return -1; /* nothing of this reply is delivered: the session ends */
    e->arrived = 1;
    vd3c_trace("[ra] reply h=%d mid=%llu off=%lld st=0x%08x\n", e->owner + 1,
               (unsigned long long)rp->mid, e->pos, rp->status);
    if (rc != 0) {
        set_err(*e, rc);
    } else if (rp->status != 0) {
        int code = vd3c_st_map(rp->status, VD3C_EPROTO);
        if (code != 0) {
            vd3c_set_error("READ: %s (0x%08x)", vd3c_ntstatus_name(rp->status), rp->status);
            set_err(*e, code);
        } /* END_OF_FILE and the like: no data */
    } else {
        const unsigned char *src = NULL;
        unsigned n = 0;
        int bad = vd3c_read_reply_data(rp, e->want, &src, &n);
        if (bad == 0)
            path_sample(ses, *e, n);
        if (bad != 0) {
            set_err(*e, bad);
        } else if (n && ra(ses).t.slot == e->owner && e->pos >= ra(ses).t.off &&
                   e->pos + (long long)n <= ra(ses).t.off + ra(ses).t.len) {
            if (!e->sunk)
                memcpy(ra(ses).t.buf + (e->pos - ra(ses).t.off), src, n);
            e->landed = 1;
            e->n = n;
        } else if (n) {
            keep_data(ses, *e, src, n, owner);
        }
    }
    return 1;
}

unsigned char *vd3c_ra_sink_dest(vd3c_session *ses, unsigned long long mid, size_t len)
{
    if (!ses->ra || ra(ses).t.slot < 0 || len == 0)
        return NULL;
    for (entry &x : ra(ses).e) {
        if (!x.used || x.arrived || x.mid != mid)
            continue;
        /* The same test vd3c_ra_offer makes before it copies. */
        if (len > x.want || ra(ses).t.slot != x.owner || x.pos < ra(ses).t.off ||
            x.pos + (long long)len > ra(ses).t.off + ra(ses).t.len)
            return NULL;
        x.sunk = 1;
        return ra(ses).t.buf + (x.pos - ra(ses).t.off);
    }
    return NULL;
}

void vd3c_ra_note_wasted(vd3c_session *ses, long long n)
{
    if (ses->ra)
        ra(ses).wasted += n;
}

static long long ra_read_in(vd3c_session *ses, int h, unsigned tid, const unsigned long long fid[2],
                            long long size, long long off, unsigned char *buf, long long len,
                            int full);

long long vd3c_ra_read(vd3c_session *ses, int h, unsigned tid, const unsigned long long fid[2],
                       long long size, long long off, unsigned char *buf, long long len, int full)
{
    long long r = ra_read_in(ses, h, tid, fid, size, off, buf, len, full);
    pool_note(ses);
    return r;
}

static long long ra_read_in(vd3c_session *ses, int h, unsigned tid, const unsigned long long fid[2],
                            long long size, long long off, unsigned char *buf, long long len,
                            int full)
{
    const int slot = h - 1;
    if (!ra_make(ses))
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    if (slot < 0 || slot >= VD3C_MAX_HANDLES || !fid || !buf || off < 0 || len < 1)
        return vd3c_fail(VD3C_EINVAL, "bad offset, length or buffer");
    if (!ses->conn.io.connect)
        return vd3c_fail(VD3C_ENOSESSION, "no transport");
    /* Replies a cancelled call still owes may hold every credit. */
    int settled = vd3c_flights_settle(ses, 1, 0);
    if (settled != 0)
        return settled;
    vd3c_ra_window &w = ses->s.handles[slot].ra;
    if (w.active && (w.tid != tid || w.fid[0] != fid[0] || w.fid[1] != fid[1]))
        vd3c_ra_forget(ses, slot + 1);
    long long first = first_pos(ses, slot);
    bool seq = w.active && off <= w.next_ask && (off == w.next_ask || (first >= 0 && off >= first));
    if (!seq) {
        if (w.active)
            vd3c_trace("[ra] h=%d seek to %lld: window dropped\n", slot + 1, off);
        drop_from(ses, slot, -1);
        w.active = 1;
        w.tid = tid;
        w.fid[0] = fid[0];
        w.fid[1] = fid[1];
        w.next_ask = off;
        w.win = kStartWindow < bound_now(ses) ? kStartWindow : bound_now(ses);
        w.waited = 0;
        w.used_t0 = 0; /* the rate the caller reads at is kept, its interval restarts */
        vd3c_trace("[ra] h=%d start at %lld win=%lld\n", slot + 1, off, w.win);
    } else {
        drop_below(ses, slot, off); /* data before off will not be read */
        grow(ses, slot, w);
    }

    long long end = off + len;
    long long cur = off;
    ra(ses).t = {slot, off, len, buf};
    /* Each wait for the bytes at cur is bounded by the time-out, however
     * many replies of other windows arrive meanwhile. */
    long long wait_at = -1, wait_until = 0;
    vd3c_short_reads shorts = {0, 0};
    int rc = 0;
    while (cur < end) {
        rc = fill(ses, slot, size, end);
        if (rc != 0)
            break;
        entry *e = at(ses, slot, cur);
        if (!e || !e->arrived) {
            if (in_flight(ses) == 0) {
                rc = vd3c_credits_free(ses) == 0
                         ? vd3c_credits_lost(ses, "READ")
                         : vd3c_fail(VD3C_EPROTO, "the server granted no credits to read with");
                break;
            }
            if (wait_at != cur) {
                wait_at = cur;
                wait_until = vd3c_now_ms() + (ses->set.timeout_ms > 0 ? ses->set.timeout_ms : 0);
            }
            /* A READ with an interim reply is awaited until its pending
             * deadline (exchange.h) when that comes later. */
            const vd3c_flight *f = e ? vd3c_flight_find(ses, e->mid) : NULL;
            entry *pend = f && f->pending ? e : NULL;
            long long until = wait_until;
            if (pend && vd3c_pending_deadline(ses, &f->s) > until)
                until = vd3c_pending_deadline(ses, &f->s);
            w.waited = 1; /* the caller reads as fast as the bytes arrive */
            w.span_waited = 1;
            ra(ses).round_waited = 1;
            rc = pump(ses, until, pend);
            if (rc != 0)
                break;
            continue;
        }
        if (e->err && !e->own) {
            /* A READ sent ahead failed: the caller's own READ of these
             * bytes decides, so the outcome is the one a direct READ gives
             * (a larger READ ahead may fail where the caller's would not). */
            vd3c_trace("[ra] h=%d READ ahead at %lld failed, asked again\n", slot + 1, e->pos);
            drop_from(ses, slot, e->pos);
            w.next_ask = cur;
            continue;
        }
        if (e->err) {
            /* The caller's own READ failed: the call fails, never reporting
             * part of its range as read. */
            vd3c_set_error("%s", e->msg);
            rc = e->err;
            break;
        }
        long long avail = e->pos + (long long)e->n - cur;
        long long k = avail < end - cur ? avail : end - cur;
        if (k > 0 && !e->landed)
            memcpy(buf + (cur - off), e->data + (cur - e->pos), (size_t)k);
        if (k > 0)
            cur += k;
        if (cur >= e->pos + (long long)e->n) {
            bool shortrep = e->n < e->want;
            unsigned want = e->want;
            long long epos = e->pos;
            long long stop = e->pos + e->n;
            release(ses, *e);
            if (shortrep) {
                /* The server answered short: what follows is asked again. */
                drop_from(ses, slot, stop);
                w.next_ask = stop;
                if (stop == epos || !full || stop >= size)
                    break; /* end of the data, or read_at's short count */
                /* read_full goes on past it: the file may have been cut or
                 * changed while read, but a server that keeps answering
                 * short would drive this loop once per byte. */
                rc = vd3c_short_read(ses, &shorts, (unsigned long long)epos,
                                     (unsigned)(stop - epos), want);
                if (rc != 0)
                    break;
            }
        }
        if (full && cur < end)
            grow(ses, slot, w);
    }
    ra(ses).t.slot = -1;
    if (rc != 0) {
        if (ses->conn.io.connect) { /* still in step: the next call starts a new window */
            drop_from(ses, slot, -1);
            w.active = 0;
        }
        return rc;
    }
    if (cur < end) {
        /* Returned early at a short reply: nothing may land in buf after
         * this call, what follows is asked again. */
        drop_from(ses, slot, cur);
        w.next_ask = cur;
    }
    note_use(ses, w, cur - off);
    return cur - off;
}

void vd3c_ra_free(vd3c_session *ses)
{
    if (!ses->ra)
        return;
    vd3c_ra_reset(ses); /* releases the entries and the spares */
    free(ses->ra);
    ses->ra = NULL;
}

} /* extern "C" */
