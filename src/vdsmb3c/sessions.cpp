/*
 * Session records, the per-thread choice of session, the per-session lock
 * taken at the API boundary, time-outs and cancellation.
 *
 * Session 0 is a static record, the one every thread uses until it selects
 * another; sessions 1 and up are allocated by vdsmb3c_session_new. A table
 * of kSlots slots maps ids to records. Each slot also has a small record of
 * lock-free atomics (its id, its call sequence and the call a cancel was
 * meant for) and an eventfd that is never closed, so that vdsmb3c_cancel
 * touches nothing but those atomics and one write(): it is safe in a signal
 * handler and cannot race with a session being freed.
 *
 * Locks: g_tab_mu guards the table (ids, reference counts); each slot's mu
 * serialises the calls on one session and is taken only by vd3c_call, the
 * guard at the exported functions (nested exported calls of the same thread
 * do not take it again), and by vdsmb3c_session_free. Order: a session's mu,
 * then g_tab_mu or the fake server's lock, each held briefly; g_tab_mu is
 * never held while waiting for a session's mu.
 *
 * Call sequence: seq is odd while a call runs on the slot. A cancel records
 * the running call's seq and wakes the eventfd; a wait gives up only when
 * the recorded value is the seq of its own call, so a cancel that arrives
 * with nothing running, or just after a call ended, affects nothing later.
 * The slot's wake record (vd3c_wake) holds these and is handed to the
 * session's transport, whose waits watch it.
 *
 * The thread-locals here are the API boundary's only: the guard finds the
 * call's record once (call.ses) and the exported function passes it down;
 * nothing below reads them. A nested exported call (the content handler
 * connecting) reuses the outer call's record, or the child record a
 * vd3c_redirect scope put in its place (vd3c_session_child: a record outside
 * the table that shares its parent's slot and wake).
 */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>

#include "api.h"
#include "client.h"
#include "vd3c_sess/readahead.h"
#include "vd3c_util/alloc.h"

namespace {

constexpr int kSlots = 65;       /* session 0 and 64 more */
constexpr int kFreeGoodbyeMs = 1000; /* longest wait of vdsmb3c_session_free */

/* Constant-initialised (no code runs at load time). */
struct slot_sig {
    std::atomic<int> id{-1}; /* session id in the slot, -1 free */
    /* The call sequence, the cancel mark and the eventfd (-1 until made;
     * never closed) that the transport's waits watch. */
    vd3c_wake w;
};

struct slot_rec {
    vd3c_session *c;
    int refs;   /* calls entered or waiting on mu */
    int dead;   /* freed: no new call enters, the last one out releases c */
    /* Statically initialised and never destroyed: a slot's lock serves
     * every session the slot ever holds. */
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
};

slot_sig g_sig[kSlots];
/* Constant-initialised: the default session's wake is its slot's from the
 * start. */
/* The read-ahead memory every session of the process shares. */
vd3c_ra_pool g_ra_pool;
vd3c_session g_ctx0 = {.wake = &g_sig[0].w, .ra_pool = &g_ra_pool};
slot_rec g_tab[kSlots];
pthread_mutex_t g_tab_mu = PTHREAD_MUTEX_INITIALIZER;
int g_next_id = 1;                /* ids are never reused */
unsigned long long g_next_serial = 2;
int g_tab_ready;

thread_local int t_sel;           /* the thread's current session id */
thread_local vd3c_session *t_cur; /* the session of the call in progress */
thread_local int t_depth;         /* nesting of exported calls */

static_assert(std::atomic<int>::is_always_lock_free, "lock-free atomics for the cancel path");
static_assert(std::atomic<unsigned>::is_always_lock_free, "lock-free atomics for the cancel path");

/* Under g_tab_mu. Slot 0 holds the default session from the start. */
void tab_ready(void)
{
    if (g_tab_ready)
        return;
    g_sig[0].id.store(0);
    g_ctx0.slot = 0;
    g_ctx0.serial = 1;
    g_tab[0].c = &g_ctx0;
    /* Made here, before any call can set one: a setting given before the
     * first connect holds for it. */
    vd3c_settings_init(&g_ctx0, NULL);
    g_tab_ready = 1;
}

/* Under g_tab_mu: the slot of id, or -1. */
int slot_of(int id)
{
    if (id < 0)
        return -1;
    for (int i = 0; i < kSlots; i++)
        if (g_tab[i].c && !g_tab[i].dead && g_sig[i].id.load() == id)
            return i;
    return -1;
}

int make_efd(void) { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

/* Frees what a session record owns besides the record: the connection,
 * the listing, the adapters' state, the kept text. */
void release_owned(vd3c_session *ses)
{
    /* The goodbye (TREE_DISCONNECT, LOGOFF) is a courtesy: a server that has
     * stopped answering must not hold the free for a whole time-out. */
    if (ses->set.timeout_ms > kFreeGoodbyeMs)
        ses->set.timeout_ms = kFreeGoodbyeMs;
    vd3c_dfs_forget(ses);
    vd3c_sess_drop(ses);
    vd3c_sess_forget_password(ses);
    vd3c_list_clear(&ses->s.list);
    vd3c_ext_release(ses);
    vd3c_keep_str(ses, NULL);
    vd3c_disc_release(ses);
    vd3c_ra_free(ses);
    vd3c_rc_free(ses);
    vd3c_conn_free(ses);
}

/* A session whose server stopped answering: its next call fails at once
 * (until it connects again) instead of waiting for it again. cancelled: the
 * call was cancelled too, and the message slot holds the cancel's word, not
 * the time-out's. */
void mark_broken(vd3c_session *c, bool cancelled)
{
    /* The next connect must not be handed to the process that stopped
     * answering (see vd3c_client_guid_renew). */
    vd3c_client_guid_renew(c);
    c->broken = 1;
    if (cancelled)
        snprintf(c->broken_why, sizeof c->broken_why,
                 "the session ended when the server stopped answering (no reply within %d ms); "
                 "connect again",
                 c->set.timeout_ms);
    else
        snprintf(c->broken_why, sizeof c->broken_why,
                 "the session ended when the server stopped answering (%.180s); connect again",
                 vd3c_error());
}

/* The end of a call on c (or of work redirected to it) whose waits watched
 * w: a connection that owes too many replies, or whose stream stopped in
 * the middle of a frame, is ended (with reconnection on, the next call
 * restores it); one whose peer stopped answering is ended too, and a
 * session that was up is marked broken so the next call does not wait for
 * it again. */
void end_of_call(vd3c_session *c, vd3c_wake &w)
{
    if ((c->conn.resync || c->conn.io.torn) && !w.timed_out)
        vd3c_sess_reset_keeping_message(c);
    c->conn.resync = 0;
    if (!w.timed_out)
        return;
    /* Up when the call began: a layer below may have reset it already. */
    bool was_up = c->s.authenticated != 0 || c->up_at_entry != 0;
    vd3c_sess_reset_keeping_message(c);
    w.timed_out = 0;
    if (was_up)
        mark_broken(c, w.hit != 0);
}

/* Under g_tab_mu: drops one reference; frees a dead record with none left. */
void unref_locked(int slot)
{
    slot_rec &r = g_tab[slot];
    if (--r.refs > 0 || !r.dead)
        return;
    free(r.c);
    r.c = NULL;
    r.dead = 0;
    g_sig[slot].id.store(-1);
}

} // namespace

extern "C" {

vd3c_session *vd3c_session_peek(int id)
{
    pthread_mutex_lock(&g_tab_mu);
    tab_ready();
    int slot = slot_of(id);
    vd3c_session *c = slot >= 0 ? g_tab[slot].c : NULL;
    pthread_mutex_unlock(&g_tab_mu);
    return c;
}

} /* extern "C" */

vd3c_redirect::vd3c_redirect(vd3c_session *child) : saved(t_cur)
{
    if (t_depth > 0 && t_cur && child) {
        t_cur = child;
        child->s.last_code = 0;
        child->up_at_entry = child->s.authenticated;
    }
}

vd3c_redirect::~vd3c_redirect()
{
    vd3c_session *child = t_cur;
    t_cur = saved;
    if (child == saved || !child || !child->wake)
        return;
    /* A failure of the work done on the child is the parent's last code and
     * NT status, as when the work ran on the parent itself. */
    if (child->s.last_code != 0) {
        saved->s.last_code = child->s.last_code;
        saved->last_nt = child->last_nt;
        saved->s.last_ntstatus = child->s.last_ntstatus;
    }
    /* The child's connection stopped answering: it ends, not the parent's
     * (the mark is on the wake they share), and a child that lives on (the
     * backend's) says so at its next call, as a session does. */
    end_of_call(child, *child->wake);
}

vd3c_call::vd3c_call()
{
    if (t_depth > 0 && t_cur) {
        /* An exported function called from inside another (the content
         * handler connecting, say): the session is already held. */
        t_depth++;
        nested = true;
        ses = t_cur;
        return;
    }
    int id = t_sel;
    pthread_mutex_lock(&g_tab_mu);
    tab_ready();
    int slot = slot_of(id);
    if (slot < 0) {
        pthread_mutex_unlock(&g_tab_mu);
        rc = noted(vd3c_fail(VD3C_ENOSESSION, "no session %d (it was freed or never made)", id));
        return;
    }
    g_tab[slot].refs++;
    pthread_mutex_unlock(&g_tab_mu);

    pthread_mutex_lock(&g_tab[slot].mu);
    vd3c_session *c = g_tab[slot].c;
    pthread_mutex_lock(&g_tab_mu);
    bool dead = g_tab[slot].dead != 0;
    pthread_mutex_unlock(&g_tab_mu);
    if (dead) {
        pthread_mutex_unlock(&g_tab[slot].mu);
        pthread_mutex_lock(&g_tab_mu);
        unref_locked(slot);
        pthread_mutex_unlock(&g_tab_mu);
        rc = noted(vd3c_fail(VD3C_ENOSESSION, "no session %d (it was freed)", id));
        return;
    }
    held = slot;
    ses = c;
    t_cur = c;
    t_depth = 1;
    vd3c_wake &g = g_sig[slot].w;
    /* A wake-up left by a cancel of an earlier call is consumed by the
     * first wait that sees it (the call sequence tells it apart). */
    if (g.efd.load() < 0)
        g.efd.store(make_efd());
    g.timed_out = 0;
    c->pending_cancelled = 0;
    g.hit = 0;
    c->conn.resync = 0;
    c->up_at_entry = c->s.authenticated;
    /* The session's trace switch for the call (the environment's when the
     * host set none). */
    trace_saved = vd3c_trace_scope(c->over.has[VD3C_SET_TRACE] ? c->set.trace : -1);
    g.seq.fetch_add(1); /* odd: a call runs */
}

vd3c_call::~vd3c_call()
{
    if (nested) {
        t_depth--;
        return;
    }
    if (held < 0)
        return;
    vd3c_session *c = t_cur;
    vd3c_wake &g = g_sig[held].w;
    g.seq.fetch_add(1); /* even: no call runs */
    if (g.hit) /* whatever layer reported the failure, the caller learns why */
        vd3c_set_error("cancelled");
    end_of_call(c, g);
    g.hit = 0;
    t_cur = NULL;
    t_depth = 0;
    (void)vd3c_trace_scope(trace_saved);
    pthread_mutex_unlock(&g_tab[held].mu);
    pthread_mutex_lock(&g_tab_mu);
    unref_locked(held);
    pthread_mutex_unlock(&g_tab_mu);
}

extern "C" {

vd3c_session *vd3c_session_child(vd3c_session *parent)
{
    vd3c_session *c = (vd3c_session *)vd3c_calloc(1, sizeof *c);
    if (!c)
        return NULL;
    /* The parent's slot and wake: a cancel of the parent's call reaches the
     * child's waits. Not in the table: only the call that made it uses it. */
    c->slot = parent->slot;
    c->wake = parent->wake;
    c->ra_pool = parent->ra_pool;
    c->parent = parent;
    pthread_mutex_lock(&g_tab_mu);
    c->serial = g_next_serial++;
    pthread_mutex_unlock(&g_tab_mu);
    vd3c_settings_init(c, parent);
    c->mode = parent->mode;
    c->io = parent->io;
    c->init = 1;
    return c;
}

static void (*g_child_hook)(const vd3c_session *child);

void vd3c_session_child_hook_for_tests(void (*hook)(const vd3c_session *child))
{
    g_child_hook = hook;
}

void vd3c_session_child_free(vd3c_session *child)
{
    if (!child)
        return;
    if (g_child_hook)
        g_child_hook(child);
    release_owned(child);
    free(child);
}

VDSMB3C_API int vdsmb3c_session_new(void)
{
    vd3c_session *c = (vd3c_session *)vd3c_calloc(1, sizeof *c);
    if (!c)
        return noted(vd3c_fail(VD3C_ENOMEM, "out of memory"));
    pthread_mutex_lock(&g_tab_mu);
    tab_ready();
    int slot = -1;
    for (int i = 1; i < kSlots; i++)
        if (!g_tab[i].c) {
            slot = i;
            break;
        }
    if (slot < 0) {
        pthread_mutex_unlock(&g_tab_mu);
        free(c);
        return noted(
            vd3c_fail(VD3C_ELIMIT, "at most %d sessions besides the default one", kSlots - 1));
    }
    if (g_sig[slot].w.efd.load() < 0) {
        int fd = make_efd();
        if (fd < 0) {
            pthread_mutex_unlock(&g_tab_mu);
            free(c);
            return noted(
                vd3c_fail(VD3C_ENOMEM, "cannot make the session's wake-up (errno %d)", errno));
        }
        g_sig[slot].w.efd.store(fd);
    }
    int id = g_next_id++;
    c->slot = slot;
    c->wake = &g_sig[slot].w;
    c->ra_pool = &g_ra_pool;
    c->serial = g_next_serial++;
    vd3c_settings_init(c, NULL);
    c->init = 1;
    g_tab[slot].c = c;
    g_tab[slot].refs = 0;
    g_tab[slot].dead = 0;
    g_sig[slot].id.store(id);
    pthread_mutex_unlock(&g_tab_mu);
    return id;
}

VDSMB3C_API int vdsmb3c_session_select(int id)
{
    pthread_mutex_lock(&g_tab_mu);
    tab_ready();
    int slot = slot_of(id);
    pthread_mutex_unlock(&g_tab_mu);
    if (slot < 0)
        return noted(vd3c_fail(VD3C_EINVAL, "no session %d", id));
    t_sel = id;
    return 0;
}

VDSMB3C_API int vdsmb3c_session_current(void) { return t_sel; }

VDSMB3C_API void vdsmb3c_session_free(int id)
{
    if (id <= 0 || t_depth > 0)
        return;
    pthread_mutex_lock(&g_tab_mu);
    tab_ready();
    int slot = slot_of(id);
    if (slot < 0) {
        pthread_mutex_unlock(&g_tab_mu);
        return;
    }
    g_tab[slot].dead = 1; /* no new call finds it */
    g_tab[slot].refs++;
    vd3c_session *c = g_tab[slot].c;
    pthread_mutex_unlock(&g_tab_mu);

    /* A call in progress on it finishes first (a cancel makes that quick). */
    vdsmb3c_cancel(id);
    pthread_mutex_lock(&g_tab[slot].mu);
    t_cur = c;
    t_depth = 1;
    release_owned(c);
    t_cur = NULL;
    t_depth = 0;
    pthread_mutex_unlock(&g_tab[slot].mu);
    pthread_mutex_lock(&g_tab_mu);
    unref_locked(slot);
    pthread_mutex_unlock(&g_tab_mu);
}

VDSMB3C_API void vdsmb3c_cancel(int id)
{
    /* Only atomics and one write(): callable from a signal handler. */
    int saved = errno;
    for (int i = 0; i < kSlots; i++) {
        if (g_sig[i].id.load() != id)
            continue;
        vd3c_wake &g = g_sig[i].w;
        unsigned s = g.seq.load();
        if (s & 1u) {
            g.cancel.store(s);
            int fd = g.efd.load();
            if (fd >= 0) {
                uint64_t one = 1;
                ssize_t w = write(fd, &one, sizeof one);
                (void)w;
            }
        }
        break;
    }
    errno = saved;
}

VDSMB3C_API int vdsmb3c_set_timeout(int ms)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    vd3c_session *const ses = call.ses;
    if (vd3c_timeout_check(ms) != 0)
        return fail(ses, VD3C_EINVAL);
    ses->set.timeout_ms = ms;
    return 0;
}

} /* extern "C" */
