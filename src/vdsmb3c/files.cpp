/*
 * File access: open a file of a share into one of 64 handle slots, report its
 * size, read at any offset (one READ, or a whole range with several READs in
 * flight) and close it. The exported entry points (resume.cpp) run these
 * again after a lost connection is restored.
 */
#include <string.h>

#include "api.h"
#include "client.h"
#include "vd3c_sess/inflight.h"
#include "vd3c_sess/readahead.h"

namespace {

vd3c_handle *handle_of(vd3c_session *ses, int h)
{
    if (h < 1 || h > VD3C_MAX_HANDLES)
        return NULL;
    vd3c_handle *s = &ses->s.handles[h - 1];
    return s->used ? s : NULL;
}

bool was_open(const vd3c_session *ses, int h)
{
    return h >= 1 && h <= VD3C_MAX_HANDLES && (ses->s.dead_handles >> (h - 1) & 1u) != 0;
}

/* A handle that is not open: when a time-out ended the session, the reason
 * (-1); a handle its session's end closed, -5 saying so; else -6 "bad
 * handle". */
int bad_handle(vd3c_session *ses, int h)
{
    if (vd3c_broken_check(ses) != 0)
        return VD3C_ENET;
    if (was_open(ses, h))
        return vd3c_fail(VD3C_ENOSESSION,
                         "handle %d was closed when its session ended (a disconnect, a new "
                         "connect or a connection lost for good): open the file again",
                         h);
    return vd3c_fail(VD3C_EINVAL, "bad handle");
}

int free_slot(vd3c_session *ses)
{
    for (int i = 0; i < VD3C_MAX_HANDLES; i++)
        if (!ses->s.handles[i].used)
            return i;
    return -1;
}

/* A read on a file of a DFS target's session (handle peer_h there): a lost
 * connection to that server is restored on that session (its own
 * reconnection, which opens its files again), and a failure there is never
 * taken for a loss of the first session's connection, which stays. */
template <typename F> long long on_peer(vd3c_session *origin, const vd3c_handle *s, F once)
{
    vd3c_session *peer = s->peer;
    vd3c_rc_call c = {};
    for (;;) {
        int rc = vd3c_rc_enter(peer, &c, s->peer_h);
        long long got = rc != 0 ? rc : once(peer, s->peer_h);
        if (got >= 0)
            return got;
        rc = (int)got;
        if (!vd3c_rc_again(peer, &c, &rc)) {
            origin->pending_cancelled = 1; /* nothing reconnects the first session for it */
            return rc;
        }
    }
}

/* One try of an open at the place a DFS referral may have led to: slot of
 * origin's table gets the file; on another server's session (a peer), the
 * peer's own slot holds it and origin's names it. */
struct open_try {
    vd3c_session *origin;
    int slot;
};

int open_at(void *ctx, vd3c_session *ses, unsigned tid, const char *share, const char *rel)
{
    open_try *t = (open_try *)ctx;
    int slot = t->slot;
    if (ses != t->origin) {
        slot = free_slot(ses);
        if (slot < 0)
            return vd3c_fail(VD3C_ELIMIT, "too many open files (%d) on DFS target %.200s",
                             VD3C_MAX_HANDLES, ses->s.host);
    }
    unsigned long long fid[2] = {0, 0};
    vd3c_file_state fs = {};
    vd3c_open_grant g;
    vd3c_cc_req q;
    vd3c_cc_rsp o;
    int rc = vd3c_open_ask(ses, &g, &q);
    if (rc == 0)
        rc = vd3c_open_file(ses, tid, rel, fid, &fs, "OPEN FILE", &q, &o);
    if (rc != 0)
        return rc;
    vd3c_open_granted(ses, &g, &o);
    vd3c_handle *s = &ses->s.handles[slot];
    s->g = g;
    s->used = 1;
    ses->s.dead_handles &= ~(1ull << slot);
    s->fid = fid[0];
    s->fid_volatile = fid[1];
    s->tid = tid;
    s->size = fs.size;
    s->ctime_ft = fs.ctime_ft;
    s->mtime_ft = fs.mtime_ft;
    s->peer = NULL;
    s->peer_h = 0;
    ses->s.n_handles++;
    rc = vd3c_rc_opened(ses, slot + 1, share, rel);
    if (rc != 0) { /* the connection went while the file's id was asked */
        if (s->used) { /* a reset has freed every slot already */
            s->used = 0;
            ses->s.n_handles--;
        }
        if (rc == VD3C_ENOMEM)
            (void)vd3c_do_close(ses, tid, fid);
        return rc;
    }
    if (ses != t->origin) {
        vd3c_handle *o = &t->origin->s.handles[t->slot];
        memset(o, 0, sizeof *o);
        o->used = 1;
        t->origin->s.dead_handles &= ~(1ull << t->slot);
        o->size = s->size;
        o->ctime_ft = s->ctime_ft;
        o->mtime_ft = s->mtime_ft;
        o->peer = ses;
        o->peer_h = slot + 1;
        t->origin->s.n_handles++;
    }
    return 0;
}

} /* namespace */

extern "C" {

int vd3c_open_once(vd3c_session *ses, const char *share, const char *path)
{
    int rc = connected(ses);
    if (rc != 0)
        return rc;
    char name[81];
    char prefix[VD3C_PATH_CAP];
    rc = vd3c_split_share_arg(share, name, prefix);
    if (rc != 0)
        return fail(ses, rc);
    if (!path || !path[0])
        return fail(ses, vd3c_fail(VD3C_EINVAL, "empty file path"));
    char rel[VD3C_PATH_CAP];
    rc = vd3c_join_rel(prefix, path, rel);
    if (rc != 0)
        return fail(ses, rc);
    if (!rel[0])
        return fail(ses, vd3c_fail(VD3C_EINVAL, "empty file path"));
    /* Look for a slot before opening, so that a full table never leaves an
     * open on the server behind. */
    int slot = free_slot(ses);
    if (slot < 0)
        return fail(ses, vd3c_fail(VD3C_ELIMIT, "too many open files (%d)", VD3C_MAX_HANDLES));
    open_try t = {};
    t.origin = ses;
    t.slot = slot;
    rc = vd3c_dfs_run(ses, name, rel, open_at, &t);
    if (rc != 0)
        return fail(ses, rc);
    return slot + 1;
}

long long vd3c_size_once(vd3c_session *ses, int h)
{
    vd3c_lazy_init(ses);
    vd3c_handle *s = handle_of(ses, h);
    if (!s)
        return fail(ses, bad_handle(ses, h));
    if (s->peer)
        return vd3c_size_once(s->peer, s->peer_h);
    return s->size;
}

long long vd3c_size_refresh_once(vd3c_session *ses, int h)
{
    vd3c_lazy_init(ses);
    vd3c_handle *s = handle_of(ses, h);
    if (!s)
        return fail(ses, bad_handle(ses, h));
    if (s->peer)
        return on_peer(ses, s, [&](vd3c_session *p, int ph) { return vd3c_size_refresh_once(p, ph); });
    unsigned long long fid[2] = {s->fid, s->fid_volatile};
    vd3c_file_state fs = {};
    int rc = vd3c_query_file_state(ses, s->tid, fid, &fs);
    if (rc != 0)
        return fail(ses, rc);
    /* An open names one file whatever happens to its name, so what the
     * server says now is this file's: its size may be smaller (cut) or
     * larger (grown) than known. */
    s->size = fs.size;
    s->mtime_ft = fs.mtime_ft;
    return s->size;
}

/* One piece of a read of handle h: [off, off + n), where the known size
 * the read may reach is size (at least off + n when the piece lies past the
 * known end). full: through short replies to the end of the data. */
static long long read_piece(vd3c_session *ses, int h, const vd3c_handle *s, long long size,
                            long long off, unsigned char *buf, long long n, int full)
{
    unsigned long long fid[2] = {s->fid, s->fid_volatile};
    if (vd3c_ra_on(ses))
        return vd3c_ra_read(ses, h, s->tid, fid, size, off, buf, n, full);
    /* Without read-ahead a call still asks for what it was asked: beyond
     * one 64 KiB READ, the pipelined reader (READs up to MaxReadSize, several
     * in flight within the credits). */
    if (full || n > 65536)
        return vd3c_read_full(ses, s->tid, fid, off, buf, n);
    return vd3c_do_read(ses, s->tid, fid, off, buf, (int)n);
}

/* got bytes arrived at off: a file that grew shows it here first (the size
 * known rises only by bytes a READ returned). */
static void saw_data(vd3c_session *ses, int h, long long off, long long got)
{
    vd3c_handle *s = handle_of(ses, h);
    if (s && got > 0 && off + got > s->size)
        s->size = off + got;
}

/* No file reaches 2^62 bytes: nothing is asked there. */
static constexpr long long kNoFileEnd = 1ll << 62;

/* Past the size known, what one READ may ask for at off: the server
 * answers END_OF_FILE (or no data) when the file did not grow, so a reader
 * at the end of a file that did not grow costs one READ per call, and
 * read-ahead never runs past the known end on its own. */
static long long past_end_ask(vd3c_session *ses, long long off, long long want)
{
    long long chunk = (long long)vd3c_read_chunk(ses);
    long long n = want < chunk ? want : chunk;
    return off >= kNoFileEnd ? 0 : n < kNoFileEnd - off ? n : kNoFileEnd - off;
}

/* Past the known end a read_full piece doubles while each comes back
 * whole (a file that grew a lot since it was opened is read at the rate
 * of the pipeline again), up to this. */
static constexpr long long kPastEndMax = 16ll << 20;

int vd3c_read_at_once(vd3c_session *ses, int h, long long off, void *buf, int len)
{
    vd3c_lazy_init(ses);
    vd3c_handle *s = handle_of(ses, h);
    if (!s)
        return fail(ses, bad_handle(ses, h));
    if (off < 0 || len < 0 || (!buf && len > 0))
        return fail(ses, vd3c_fail(VD3C_EINVAL, "bad offset, length or buffer"));
    if (s->peer)
        return (int)on_peer(ses, s, [&](vd3c_session *p, int ph) {
            return (long long)vd3c_read_at_once(p, ph, off, buf, len);
        });
    /* Nothing asked for is nothing read, at any offset. */
    if (len == 0)
        return 0;
    /* Up to the known end, as asked; a range that starts at or reaches
     * the known end asks one READ's worth past it. */
    long long size = s->size;
    long long n;
    if (off >= size) {
        n = past_end_ask(ses, off, len);
        if (n == 0)
            return 0;
        size = off + n;
    } else {
        long long left = size - off;
        n = (long long)len < left ? len : left;
    }
    long long got = read_piece(ses, h, s, size, off, (unsigned char *)buf, n, 0);
    if (got < 0)
        return fail(ses, (int)got);
    saw_data(ses, h, off, got);
    return (int)got;
}

long long vd3c_read_full_once(vd3c_session *ses, int h, long long off, void *buf, long long len)
{
    vd3c_lazy_init(ses);
    vd3c_handle *s = handle_of(ses, h);
    if (!s)
        return fail(ses, bad_handle(ses, h));
    if (off < 0 || len < 0 || (!buf && len > 0))
        return fail(ses, vd3c_fail(VD3C_EINVAL, "bad offset, length or buffer"));
    if (s->peer)
        return on_peer(ses, s, [&](vd3c_session *p, int ph) {
            return vd3c_read_full_once(p, ph, off, buf, len);
        });
    if (len == 0)
        return 0;
    unsigned char *out = (unsigned char *)buf;
    long long done = 0;
    if (off < s->size) {
        long long left = s->size - off;
        long long n = len < left ? len : left;
        long long got = read_piece(ses, h, s, s->size, off, out, n, 1);
        if (got < 0)
            return fail(ses, (int)got);
        if (got < n)
            return got; /* the file ends before its known end */
        done = got;
    }
    /* At the known end with more asked for: the file may have grown. */
    long long ask = past_end_ask(ses, off + done, len - done);
    while (done < len && ask > 0) {
        s = handle_of(ses, h);
        if (!s)
            return fail(ses, bad_handle(ses, h));
        long long at = off + done;
        long long n = len - done < ask ? len - done : ask;
        if (n > kNoFileEnd - at)
            n = kNoFileEnd - at;
        if (n <= 0)
            break;
        long long got = read_piece(ses, h, s, at + n, at, out + done, n, 1);
        if (got < 0)
            return fail(ses, (int)got);
        saw_data(ses, h, at, got);
        done += got;
        if (got < n)
            break;
        ask = ask * 2 < kPastEndMax ? ask * 2 : kPastEndMax;
    }
    return done;
}

void vd3c_close_once(vd3c_session *ses, int h)
{
    vd3c_lazy_init(ses);
    vd3c_handle *s = handle_of(ses, h);
    if (!s) {
        if (was_open(ses, h)) /* the host lets go of a handle its session closed */
            ses->s.dead_handles &= ~(1ull << (h - 1));
        return;
    }
    if (s->peer) {
        vd3c_session *peer = s->peer;
        int ph = s->peer_h;
        s->used = 0;
        s->peer = NULL;
        ses->s.n_handles--;
        vd3c_close_once(peer, ph);
        return;
    }
    unsigned long long fid[2] = {s->fid, s->fid_volatile};
    unsigned tid = s->tid;
    s->used = 0;
    memset(&s->g, 0, sizeof s->g);
    ses->s.n_handles--;
    vd3c_ra_forget(ses, h);
    (void)vd3c_post_close(ses, tid, fid);
}

VDSMB3C_API long long vdsmb3c_frame_count(void)
{
    vd3c_call call;
    if (call.rc)
        return 0;
    vd3c_session *const ses = call.ses;
    vd3c_lazy_init(ses);
    return ses->conn.frames_sent;
}

} /* extern "C" */
