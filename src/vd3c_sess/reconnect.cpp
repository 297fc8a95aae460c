/*
 * Reconnection: when a call finds the connection or the session gone (the
 * transport failed, was closed by the peer or timed out; the server answered
 * USER_SESSION_DELETED, NETWORK_SESSION_EXPIRED or NETWORK_NAME_DELETED), the
 * session is set up again on the same host, port and transport with the
 * credentials it was connected with, its trees are connected again and every
 * open handle is restored in the same slot: an open granted a durable handle
 * is reclaimed with DH2C (MS-SMB2 3.2.4.4) and, when the server refuses, it
 * is opened again by its path, as an open without one is. Either way the
 * file is checked to be the same (same_file: the file id unchanged; the size
 * and last-write time as known or later, so a file that only grew, a
 * recording in progress, keeps its handle; as known exactly where the server
 * gives no file id). The
 * exported calls then repeat their read-only request.
 *
 * The new session must be at least as protected as the lost one (the same
 * dialect, signing and encryption where they were on, a guest session only
 * where the lost one was a guest session); a refused logon ends the session
 * for good. What the NEGOTIATE reply decides (dialect, signing, a cipher for
 * what was encrypted) is checked before the logon starts, so a downgraded
 * reconnect gets no AUTHENTICATE; the rest (guest, the session's encryption,
 * each tree's) once the logon and the trees answer. Attempts are bounded by
 * VDSMB3C_RECONNECT_MS (10000 by default, read at connect);
 * VDSMB3C_RECONNECT=0 turns all of it off.
 *
 * While reconnection is armed a reset keeps the password's NT hash (it is
 * needed to log on again); vdsmb3c_disconnect, a transport change, a new
 * connect and a refused logon wipe it as before.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <time.h>

#include "vdsmb3c_internal.h"
#include "vd3c_util/alloc.h"

namespace {

constexpr int kMaxRestoresPerCall = 4;
constexpr long long kMinAttemptMs = 1000;
constexpr unsigned kStNetworkNameDeleted = 0xC00000C9u;

struct rc_tree {
    char name[81];
    int encrypt;
};

} // namespace

/* The reconnection state of one session (ses->rc). */
struct vd3c_rc_state {
    int enabled;
    int armed;
    int lost;
    int restoring; /* resets while restoring keep the record of the trees */
    long long budget_ms;
    /* What the session first connected offered: the floor of every
     * reconnected one. */
    int base_dialect;
    int base_signing;
    int base_encrypt;
    int base_guest;
    rc_tree trees[VD3C_MAX_TREES];
    int n_trees;
    long long count;
    long long total_ms;
    /* This restore offers a new ClientGuid: no durable open can be
     * reclaimed (3.3.5.9.12 matches the open's ClientGuid). */
    int guid_renewed;
    long long reclaimed; /* handles reclaimed with DH2C since connect */
};

namespace {

/* The session's state: made by vd3c_rc_configure at connect; every other
 * entry point returns early without it (a session never connected, or one
 * that had no memory for it, reconnects nothing). */
vd3c_rc_state &rc_of_session(vd3c_session *ses) { return *ses->rc; }

/* Forgets the reconnect identity of every handle. */
void forget_handles(vd3c_session *ses)
{
    for (vd3c_handle &h : ses->s.handles)
        memset(&h.rc, 0, sizeof h.rc);
}

/* Waits ms, or less when the call is cancelled (the cancel descriptor is in
 * the poll set, as in the socket waits). */
void sleep_ms(vd3c_session *ses, long long ms)
{
    long long end = vd3c_now_ms() + ms;
    for (long long left = ms; left > 0 && !vd3c_cancelled(ses); left = end - vd3c_now_ms()) {
        struct pollfd p = {vd3c_cancel_fd(ses), POLLIN, 0};
        (void)poll(&p, p.fd >= 0 ? 1 : 0, (int)(left > 1000 ? 1000 : left));
    }
}

/* The NT status named at the end of the thread's message, 0 when none. */
unsigned message_status(void)
{
    const char *m = vd3c_error();
    const char *last = NULL;
    for (const char *p = strstr(m, "(0x"); p; p = strstr(p + 1, "(0x"))
        last = p;
    if (!last)
        return 0;
    char *end = NULL;
    unsigned long v = strtoul(last + 3, &end, 16);
    if (!end || *end != ')' || end - (last + 3) != 8)
        return 0;
    return (unsigned)v;
}

/* 1 when a call's failure means the connection or the session is gone. */
int is_loss(int rc)
{
    if (rc == VD3C_ENET)
        return 1;
    if (rc >= 0)
        return 0;
    unsigned st = message_status();
    return st == VD3C_ST_USER_SESSION_DELETED || st == VD3C_ST_NETWORK_SESSION_EXPIRED ||
           st == kStNetworkNameDeleted;
}

void keep_trees(vd3c_session *ses)
{
    if (!ses->s.authenticated)
        return;
    int n = 0;
    for (int i = 0; i < VD3C_MAX_TREES; i++) {
        if (!ses->s.trees[i].used || vd3c_casecmp(ses->s.trees[i].name, "IPC$") == 0)
            continue;
        snprintf(rc_of_session(ses).trees[n].name, sizeof rc_of_session(ses).trees[n].name, "%s",
                 ses->s.trees[i].name);
        rc_of_session(ses).trees[n].encrypt = ses->s.trees[i].encrypt;
        n++;
    }
    rc_of_session(ses).n_trees = n;
}

const vd3c_tree *tree_named(vd3c_session *ses, const char *name)
{
    for (int i = 0; i < VD3C_MAX_TREES; i++)
        if (ses->s.trees[i].used && vd3c_casecmp(ses->s.trees[i].name, name) == 0)
            return &ses->s.trees[i];
    return NULL;
}

/* The new session was reset under resume (a reply it could not trust, a
 * broken connection): nothing of it is used, whatever the step answered. */
int ended(int rc)
{
    if (rc < 0)
        return rc;
    return vd3c_fail(VD3C_EPROTO, "reconnect: the new session ended while it was resumed");
}

/* The floor as far as a NEGOTIATE reply shows it: the same dialect, signing
 * where the lost session signed (3.1.1 user sessions always sign), and a
 * cipher where the session, a tree or a handle's share was encrypted. 0 or
 * -8. */
int negotiated_floor(vd3c_session *ses)
{
    if (ses->conn.dialect != rc_of_session(ses).base_dialect)
        return vd3c_fail(VD3C_EUNSUPP,
                         "reconnect: the server negotiated dialect 0x%04x where the lost session "
                         "had 0x%04x; not resumed",
                         (unsigned)ses->conn.dialect, (unsigned)rc_of_session(ses).base_dialect);
    bool will_sign =
        ses->s.signing_on || (ses->conn.dialect == 0x0311 && !rc_of_session(ses).base_guest);
    if (rc_of_session(ses).base_signing && !will_sign)
        return vd3c_fail(VD3C_EUNSUPP,
                         "reconnect: the new session would not be signed where the lost one was; "
                         "not resumed");
    if (ses->conn.cipher_algo != VD3C_CIPHER_NONE)
        return 0;
    if (rc_of_session(ses).base_encrypt)
        return vd3c_fail(VD3C_EUNSUPP,
                         "reconnect: the server negotiated no cipher, so the session is no longer "
                         "encrypted; not resumed");
    const char *share = NULL;
    for (int i = 0; i < rc_of_session(ses).n_trees && !share; i++)
        if (rc_of_session(ses).trees[i].encrypt)
            share = rc_of_session(ses).trees[i].name;
    for (int i = 0; i < VD3C_MAX_HANDLES && !share; i++)
        if (ses->s.handles[i].rc.known && !ses->s.handles[i].rc.changed &&
            ses->s.handles[i].rc.encrypt)
            share = ses->s.handles[i].rc.share;
    if (share)
        return vd3c_fail(VD3C_EUNSUPP,
                         "reconnect: the server negotiated no cipher, so the share %.80s is no "
                         "longer encrypted; not resumed",
                         share);
    return 0;
}

/* Whether a file re-opened by its name (now, from the CREATE reply) may be
 * the one handle h had open: a size and last-write time no smaller than
 * known (the size known may be past the size at open: bytes a READ
 * returned, or a refresh). A file that only grew while the connection was
 * down passes; one cut shorter or written with an older time does not, and
 * one created anew under the name has another file id (checked after
 * this). Without a file id (a server that does not answer
 * FileInternalInformation) nothing would tell a larger file put in its
 * place from one that grew, so there the size and time must be the ones
 * known (have_id 0). The creation time is not compared: Samba reports, for a file it
 * did not create itself (a recorder writing to its disk), a creation time
 * worked out from the file's other times, which moves when the file is
 * read or written (seen with Samba 4.17: from before the last write to the
 * last write itself after a READ, with the file unchanged). */
bool same_file(const vd3c_handle *h, const vd3c_file_state *now, int have_id)
{
    if (!have_id)
        return now->size == h->size && now->mtime_ft == h->mtime_ft;
    return now->size >= h->size && now->mtime_ft >= h->mtime_ft;
}

/* MS-SMB2 3.2.4.4: reclaims the durable open of handle h on the new
 * session with DH2C (its FileId and CreateGuid) and, when it held a lease,
 * the lease context with the same key (3.3.5.9.12 refuses the reclaim
 * without it). 0 with fid, *now (size and times) of the open and *g, *o updated to
 * what the server granted now, or the CREATE's failure (a refusal is then
 * followed by the re-open by path). */
int reclaim(vd3c_session *ses, unsigned tid, const vd3c_handle *h, unsigned long long fid[2],
            vd3c_file_state *now, vd3c_open_grant *g, vd3c_cc_rsp *o)
{
    vd3c_cc_req q = {};
    q.dh2c = 1;
    q.fid[0] = h->fid;
    q.fid[1] = h->fid_volatile;
    memcpy(q.create_guid, g->create_guid, 16);
    if (g->lease_asked) {
        q.lease = ses->conn.dialect >= 0x0300 ? 2 : 1;
        memcpy(q.lease_key, g->lease_key, 16);
        q.lease_state = VD3C_LEASE_READ | VD3C_LEASE_HANDLE;
    }
    /* No QFid here: Samba answers a DH2C that carries one with
     * OBJECT_NAME_NOT_FOUND (MS-SMB2 3.3.5.9.12 does not forbid it); the
     * identity check then asks the id with QUERY_INFO. */
    int rc = vd3c_open_file(ses, tid, h->rc.path, fid, now, "RECLAIM FILE", &q, o);
    if (rc != 0)
        return rc;
    /* The reclaimed open keeps its durable handle (3.3.5.9.12). */
    vd3c_open_granted(ses, g, o);
    g->durable = 1;
    return 0;
}

/* On a freshly logged-on session: checks its protection, connects the trees
 * again and opens the handles again. 0, a loss (tried again by the caller),
 * or a failure that ends the session for good (-3, -8). */
int resume(vd3c_session *ses)
{
    if (ses->conn.dialect != rc_of_session(ses).base_dialect)
        return vd3c_fail(VD3C_EUNSUPP,
                         "reconnect: the server negotiated dialect 0x%04x where the lost session "
                         "had 0x%04x; not resumed",
                         (unsigned)ses->conn.dialect, (unsigned)rc_of_session(ses).base_dialect);
    if (rc_of_session(ses).base_signing && !ses->s.signing_on)
        return vd3c_fail(VD3C_EUNSUPP,
                         "reconnect: the new session is not signed where the lost one was; "
                         "not resumed");
    if (rc_of_session(ses).base_encrypt && !ses->s.encrypt_on)
        return vd3c_fail(VD3C_EUNSUPP,
                         "reconnect: the new session is not encrypted where the lost one was; "
                         "not resumed");
    if (ses->s.guest_session != rc_of_session(ses).base_guest)
        return vd3c_fail(VD3C_EAUTH, rc_of_session(ses).base_guest
                                         ? "reconnect: the server did not log on as guest again"
                                         : "reconnect: the server took the logon as guest");

    for (int i = 0; i < rc_of_session(ses).n_trees; i++) {
        unsigned tid = 0;
        int rc = vd3c_tree_find_or_connect(ses, rc_of_session(ses).trees[i].name, &tid);
        if (!ses->s.authenticated)
            return ended(rc);
        if (rc != 0 && is_loss(rc))
            return rc;
        if (rc == VD3C_EUNSUPP || rc == VD3C_ENOMEM)
            return rc;
        const vd3c_tree *t = rc == 0 ? tree_named(ses, rc_of_session(ses).trees[i].name) : NULL;
        if (t && rc_of_session(ses).trees[i].encrypt && !t->encrypt)
            return vd3c_fail(VD3C_EUNSUPP,
                             "reconnect: the share %.80s is no longer encrypted; not resumed",
                             rc_of_session(ses).trees[i].name);
        vd3c_trace("[reconnect] tree %.80s: %d\n", rc_of_session(ses).trees[i].name, rc);
    }

    for (int i = 0; i < VD3C_MAX_HANDLES; i++) {
        vd3c_rc_ident *k = &ses->s.handles[i].rc;
        if (!k->known || k->changed || ses->s.handles[i].used)
            continue;
        unsigned tid = 0;
        int rc = vd3c_tree_find_or_connect(ses, k->share, &tid);
        if (!ses->s.authenticated)
            return ended(rc);
        if (rc != 0 && is_loss(rc))
            return rc;
        if (rc == VD3C_ENOMEM)
            return rc;
        const vd3c_tree *t = rc == 0 ? tree_named(ses, k->share) : NULL;
        if (t && k->encrypt && !t->encrypt && !ses->s.encrypt_on)
            return vd3c_fail(VD3C_EUNSUPP,
                             "reconnect: the share %.80s is no longer encrypted; not resumed",
                             k->share);
        unsigned long long fid[2] = {0, 0};
        vd3c_file_state now = {};
        vd3c_open_grant g = ses->s.handles[i].g;
        vd3c_cc_rsp o = {};
        bool reclaimed = false;
        if (rc == 0 && g.durable && !rc_of_session(ses).guid_renewed) {
            rc = reclaim(ses, tid, &ses->s.handles[i], fid, &now, &g, &o);
            if (!ses->s.authenticated)
                return ended(rc);
            if (rc != 0 && (is_loss(rc) || rc == VD3C_ENOMEM))
                return rc;
            reclaimed = rc == 0;
            if (!reclaimed) {
                vd3c_trace("[reconnect] handle %d: the durable open was not reclaimed (%s); "
                           "opened again by path\n",
                           i + 1, vd3c_error());
                rc = 0;
            }
        } else if (rc == 0 && g.durable) {
            vd3c_trace("[reconnect] handle %d: a new ClientGuid cannot reclaim the durable "
                       "open; opened again by path\n",
                       i + 1);
        }
        if (rc == 0 && !reclaimed) {
            vd3c_cc_req q;
            rc = vd3c_open_ask(ses, &g, &q);
            if (rc == 0)
                rc = vd3c_open_file(ses, tid, k->path, fid, &now, "REOPEN FILE", &q, &o);
            if (rc == 0)
                vd3c_open_granted(ses, &g, &o);
        }
        if (!ses->s.authenticated)
            return ended(rc);
        if (rc != 0 && (is_loss(rc) || rc == VD3C_ENOMEM))
            return rc;
        /* The identity check, after a reclaim too: the durable open is the
         * server's word that it is the same open; size, time and id are
         * checked all the same. */
        bool same = rc == 0 && same_file(&ses->s.handles[i], &now, k->have_id);
        if (same && k->have_id) {
            unsigned long long id = 0;
            int qrc = 0;
            if (g.have_disk_id)
                id = g.disk_id;
            else
                qrc = vd3c_query_file_id(ses, tid, fid, &id);
            if (!ses->s.authenticated)
                return ended(qrc);
            if (qrc != 0 && (is_loss(qrc) || qrc == VD3C_ENOMEM))
                return qrc;
            /* A reclaimed open is the server's own open of that file (a
             * DH2C names it by FileId and CreateGuid): where the server has
             * no QUERY_INFO for the id, that stands for it. */
            same = qrc == 0 ? id == k->file_id : reclaimed;
        }
        if (!same) {
            if (rc == 0)
                (void)vd3c_do_close(ses, tid, fid);
            k->changed = 1;
            vd3c_trace("[reconnect] handle %d: %.200s changed (size %lld, now %lld; created "
                       "%llu, now %llu; written %llu, now %llu)\n",
                       i + 1, k->path, (long long)ses->s.handles[i].size, now.size,
                       (unsigned long long)ses->s.handles[i].ctime_ft, now.ctime_ft,
                       (unsigned long long)ses->s.handles[i].mtime_ft, now.mtime_ft);
            continue;
        }
        vd3c_handle *s = &ses->s.handles[i];
        g.ack_due = g.drop_ra = 0; /* breaks of the lost connection are moot */
        s->g = g;
        s->used = 1;
        ses->s.dead_handles &= ~(1ull << i);
        s->fid = fid[0];
        s->fid_volatile = fid[1];
        s->tid = tid;
        s->size = now.size; /* it may have grown meanwhile */
        s->mtime_ft = now.mtime_ft;
        ses->s.n_handles++;
        rc_of_session(ses).reclaimed += reclaimed ? 1 : 0;
        vd3c_trace("[reconnect] handle %d %s\n", i + 1,
                   reclaimed ? "reclaimed (durable handle)" : "reopened");
    }
    return 0;
}

/* Gives reconnection up for good: the hash is wiped, nothing reconnects. */
void give_up(vd3c_session *ses)
{
    rc_of_session(ses).armed = 0;
    rc_of_session(ses).lost = 0;
    vd3c_sess_reset(ses);
    vd3c_sess_forget_password(ses);
}

int restore(vd3c_session *ses, long long call_end)
{
    long long t0 = vd3c_now_ms();
    long long deadline = t0 + rc_of_session(ses).budget_ms;
    if (call_end > 0 && call_end < deadline)
        deadline = call_end;
    int saved_timeout = ses->set.timeout_ms;
    int port = ses->s.port ? ses->s.port : 445;
    char why[300] = "";
    int rc = VD3C_ENET;
    int attempt = 1;
    rc_of_session(ses).restoring = 1;
    /* A server process that stopped answering keeps its connections: Samba
     * hands a new connection that offers the same ClientGuid to the process
     * that holds it (MS-SMB2 3.3.5.4, multichannel), so the new one offers
     * a ClientGuid of its own. Nothing of the lost session is reclaimed by
     * that guid: handles are opened again by path. */
    rc_of_session(ses).guid_renewed = 0;
    if (vd3c_timed_out(ses)) {
        vd3c_client_guid_renew(ses);
        rc_of_session(ses).guid_renewed = 1;
    }
    for (;; attempt++) {
        vd3c_sess_reset(ses);
        if (vd3c_cancelled(ses)) {
            rc_of_session(ses).restoring = 0;
            return vd3c_fail(VD3C_ENET, "cancelled");
        }
        long long left = deadline - vd3c_now_ms();
        if (left < 1)
            left = 1;
        vd3c_trace("[reconnect] attempt %d to %.200s:%d (%lld ms left)\n", attempt, ses->s.host,
                   port, left);
        if (vd3c_transport_rebuild(ses) != 0) {
            rc_of_session(ses).restoring = 0;
            give_up(ses);
            return vd3c_fail(VD3C_ENOMEM, "reconnect: cannot rebuild the transport");
        }
        /* Each attempt waits for its replies no longer than what is left of
         * the budget, but at least kMinAttemptMs (a budget of 0 still makes
         * one attempt) and never longer than the request time-out. */
        long long wait = left < kMinAttemptMs ? kMinAttemptMs : left;
        if (saved_timeout <= 0 || wait < saved_timeout)
            ses->set.timeout_ms = (int)wait;
        rc = vd3c_sess_ensure(ses);
        if (rc == 0)
            rc = resume(ses);
        ses->set.timeout_ms = saved_timeout;
        if (rc == 0) {
            rc_of_session(ses).restoring = 0;
            long long took = vd3c_now_ms() - t0;
            rc_of_session(ses).count++;
            rc_of_session(ses).total_ms += took;
            if (ses->parent) {
                ses->parent->kin_reconnects++;
                ses->parent->kin_reconnect_ms += took;
            }
            rc_of_session(ses).lost = 0;
            ses->conn.io.deadline_ms = 0;
            /* The waits that timed out belonged to the lost connection. */
            vd3c_timed_out_clear(ses);
            vd3c_broken_clear(ses);
            vd3c_trace("[reconnect] restored after %d attempt(s) in %lld ms\n", attempt, took);
            return 0;
        }
        snprintf(why, sizeof why, "%s", vd3c_error());
        vd3c_trace("[reconnect] attempt %d failed: %s\n", attempt, why);
        if (rc == VD3C_EAUTH || rc == VD3C_EUNSUPP || rc == VD3C_ENOMEM) {
            /* Refused, or not as protected as before: reported once. */
            rc_of_session(ses).restoring = 0;
            give_up(ses);
            if (rc == VD3C_EAUTH)
                vd3c_set_error("reconnect to %.200s:%d: %.250s", ses->s.host, port, why);
            else
                vd3c_set_error("%s", why);
            return rc;
        }
        if (!is_loss(rc))
            break;
        /* A server that stopped answering (the lost call, or this attempt,
         * waited out its time-out) gets one attempt: the call then ends
         * within twice its time-out, not the whole budget. */
        if (vd3c_timed_out(ses)) {
            vd3c_trace("[reconnect] no more attempts: the server is not answering\n");
            break;
        }
        long long back = 100LL << (attempt < 4 ? attempt - 1 : 3);
        left = deadline - vd3c_now_ms();
        if (left <= 0)
            break;
        sleep_ms(ses, back < left ? back : left);
        if (deadline - vd3c_now_ms() <= 0)
            break;
    }
    vd3c_sess_reset(ses);
    rc_of_session(ses).restoring = 0;
    return vd3c_fail(rc == VD3C_ENET ? VD3C_ENET : rc,
                     "the connection to %.200s:%d was lost and could not be restored "
                     "(%d attempt%s): %.250s",
                     ses->s.host, port, attempt, attempt == 1 ? "" : "s", why);
}

} // namespace

extern "C" {

void vd3c_rc_configure(vd3c_session *ses)
{
    if (!ses->rc)
        ses->rc = (vd3c_rc_state *)vd3c_calloc(1, sizeof *ses->rc);
    if (!ses->rc)
        return; /* no memory for it: this session does not reconnect */
    memset(&rc_of_session(ses), 0, sizeof rc_of_session(ses));
    ses->kin_reconnects = ses->kin_reconnect_ms = 0;
    forget_handles(ses);
    rc_of_session(ses).enabled = ses->set.reconnect ? 1 : 0;
    rc_of_session(ses).budget_ms = ses->set.reconnect_ms;
}

void vd3c_rc_arm(vd3c_session *ses)
{
    if (!ses->rc)
        return;
    rc_of_session(ses).armed = rc_of_session(ses).enabled;
    rc_of_session(ses).lost = 0;
    rc_of_session(ses).base_dialect = ses->conn.dialect;
    rc_of_session(ses).base_signing = ses->s.signing_on ? 1 : 0;
    rc_of_session(ses).base_encrypt = ses->s.encrypt_on ? 1 : 0;
    rc_of_session(ses).base_guest = ses->s.guest_session ? 1 : 0;
}

void vd3c_rc_end(vd3c_session *ses)
{
    if (!ses->rc)
        return;
    long long count = rc_of_session(ses).count, total = rc_of_session(ses).total_ms;
    int enabled = rc_of_session(ses).enabled;
    long long budget = rc_of_session(ses).budget_ms;
    memset(&rc_of_session(ses), 0, sizeof rc_of_session(ses));
    forget_handles(ses);
    rc_of_session(ses).count = count;
    rc_of_session(ses).total_ms = total;
    rc_of_session(ses).enabled = enabled;
    rc_of_session(ses).budget_ms = budget;
}

int vd3c_rc_armed(vd3c_session *ses) { return ses->rc && rc_of_session(ses).armed; }

int vd3c_rc_negotiated(vd3c_session *ses)
{
    return ses->rc && rc_of_session(ses).restoring ? negotiated_floor(ses) : 0;
}

void vd3c_rc_note_reset(vd3c_session *ses)
{
    if (!ses->rc)
        return;
    if (rc_of_session(ses).armed && !rc_of_session(ses).restoring)
        keep_trees(ses);
}

int vd3c_rc_opened(vd3c_session *ses, int h, const char *share, const char *rel)
{
    if (!ses->rc)
        return 0;
    if (h < 1 || h > VD3C_MAX_HANDLES)
        return 0;
    vd3c_rc_ident *k = &ses->s.handles[h - 1].rc;
    memset(k, 0, sizeof *k);
    if (!rc_of_session(ses).armed)
        return 0;
    const vd3c_handle *s = &ses->s.handles[h - 1];
    k->known = 1;
    snprintf(k->share, sizeof k->share, "%s", share);
    snprintf(k->path, sizeof k->path, "%s", rel);
    for (int i = 0; i < VD3C_MAX_TREES; i++)
        if (ses->s.trees[i].used && ses->s.trees[i].tid == s->tid)
            k->encrypt = ses->s.trees[i].encrypt || ses->s.encrypt_on;
    if (s->g.have_disk_id) { /* QFid answered: no QUERY_INFO needed */
        k->have_id = 1;
        k->file_id = s->g.disk_id;
        return 0;
    }
    unsigned long long fid[2] = {s->fid, s->fid_volatile};
    unsigned long long id = 0;
    char keep[512];
    snprintf(keep, sizeof keep, "%s", vd3c_error());
    int rc = vd3c_query_file_id(ses, s->tid, fid, &id);
    if (!ses->s.authenticated) { /* reset under the query: the open is void */
        memset(k, 0, sizeof *k);
        return ended(rc);
    }
    if (rc == 0) {
        k->have_id = 1;
        k->file_id = id;
    } else if (is_loss(rc) || rc == VD3C_ENOMEM) {
        memset(k, 0, sizeof *k);
        return rc;
    }
    /* A server without the class: size and time are the identity. */
    vd3c_set_error("%s", keep);
    return 0;
}

void vd3c_rc_closed(vd3c_session *ses, int h)
{
    if (!ses->rc)
        return;
    if (h >= 1 && h <= VD3C_MAX_HANDLES)
        memset(&ses->s.handles[h - 1].rc, 0, sizeof ses->s.handles[h - 1].rc);
}

int vd3c_rc_enter(vd3c_session *ses, vd3c_rc_call *c, int h)
{
    if (!ses->rc)
        return 0;
    if (h >= 1 && h <= VD3C_MAX_HANDLES && ses->s.handles[h - 1].rc.known &&
        ses->s.handles[h - 1].rc.changed)
        return vd3c_fail(VD3C_ENOTFOUND, "%.300s changed while it was open",
                         ses->s.handles[h - 1].rc.path);
    if (!rc_of_session(ses).armed || !rc_of_session(ses).lost || ses->s.authenticated)
        return 0;
    if (vd3c_cancelled(ses))
        return vd3c_fail(VD3C_ENET, "cancelled");
    /* A server that stopped answering (this call's restore timed out too)
     * is not waited for again: the session stays ended until a connect. */
    int br = vd3c_broken_check(ses);
    if (br != 0)
        return br;
    if (c->restores >= kMaxRestoresPerCall)
        return vd3c_fail(VD3C_ENET, "the connection was lost %d times in one call",
                         c->restores);
    if (!c->end)
        c->end = vd3c_now_ms() + rc_of_session(ses).budget_ms;
    c->restores++;
    return restore(ses, c->end);
}

int vd3c_rc_again(vd3c_session *ses, vd3c_rc_call *c, int *rc)
{
    if (!ses->rc)
        return 0;
    if (!rc_of_session(ses).armed || *rc >= 0 || !is_loss(*rc) || vd3c_cancelled(ses))
        return 0; /* a cancelled call ends, it does not reconnect */
    if (ses->pending_cancelled)
        return 0; /* a request the server kept pending was cancelled: the
                   * connection stays, a new one would meet the same server */
    if (c->restores >= kMaxRestoresPerCall)
        return 0;
    vd3c_trace("[reconnect] lost: %s\n", vd3c_error());
    if (ses->s.authenticated)
        keep_trees(ses);
    rc_of_session(ses).lost = 1;
    if (!c->end)
        c->end = vd3c_now_ms() + rc_of_session(ses).budget_ms;
    c->restores++;
    int r = restore(ses, c->end);
    if (r != 0) {
        *rc = r;
        return 0;
    }
    return 1;
}

void vd3c_rc_stats(vd3c_session *ses, long long *count, long long *total_ms)
{
    if (count)
        *count = (ses->rc ? rc_of_session(ses).count : 0) + ses->kin_reconnects;
    if (total_ms)
        *total_ms = (ses->rc ? rc_of_session(ses).total_ms : 0) + ses->kin_reconnect_ms;
}

long long vd3c_rc_reclaimed(vd3c_session *ses) { return ses->rc ? rc_of_session(ses).reclaimed : 0; }

void vd3c_rc_free(vd3c_session *ses)
{
    free(ses->rc);
    ses->rc = NULL;
}

} /* extern "C" */
