/*
 * Leases, durable handles and the on-disk id of open files (MS-SMB2 2.2.13.2,
 * 3.2.4.3.5, 3.2.4.3.8-.10, 3.2.5.19.2).
 *
 * A file opened for reading asks for a lease with READ and HANDLE caching
 * (HANDLE, because a server grants a non-persistent durable handle only to
 * an open that holds a handle lease or a batch oplock, 3.3.5.9.10), a fresh
 * random lease key per open, a durable handle (DH2Q: a fresh random
 * CreateGuid, time-out 0 for the server's default, not persistent) and the
 * on-disk id (QFid), which takes the place of the QUERY_INFO
 * FileInternalInformation the reconnect identity needed.
 *
 * Breaks. A lease break notification is an unsolicited message (MessageId
 * 0xFFFFFFFFFFFFFFFF) that may arrive while any reply is awaited: whoever
 * reads it hands it here and it is never matched to a request, nor are its
 * credits booked. It is trusted when it can be verified as the server's: it
 * came sealed (the AEAD authenticates it), or signed with the session's key,
 * or the session neither signs nor encrypts (nothing on it is verifiable).
 * MS-SMB2 3.2.5.1.3 lets a client take such a message without a signature,
 * and servers send it so (Samba: SessionId 0, not signed, on a signed
 * session); a relay could forge it. Here a break that cannot be verified
 * changes nothing by itself: when it asks for an acknowledgment, the
 * acknowledgment (a signed or sealed request) goes out and only the
 * server's verified SUCCESS to it makes the break take effect; a forged one
 * is answered with an error (3.3.5.22.2: no break in progress) and ignored.
 * A break that asks for no acknowledgment and cannot be verified is
 * ignored. Acknowledgments go out at the end of the call during which the
 * break arrived (vd3c_lease_settle), not from inside the wait that read it.
 *
 * A reader loses nothing when its lease is broken: it reads through the
 * server either way. Read-ahead data it holds beyond what it delivered is
 * dropped when the lease loses READ caching (another client may be
 * writing), and read again from the server.
 */
#include <stdio.h>
#include <string.h>

#include "exchange.h"
#include "readahead.h"
#include "vdsmb3c_internal.h"

namespace {

constexpr unsigned kLeaseAsked = VD3C_LEASE_READ | VD3C_LEASE_HANDLE;
constexpr unsigned long long kUnsolicitedMid = 0xFFFFFFFFFFFFFFFFull;
constexpr size_t kOplockBreakBody = 24; /* 2.2.23.1 */

/* 1 when the unsolicited message r can be trusted as the server's. */
bool verified(vd3c_session *ses, const vd3c_reply *r, int transformed)
{
    if (transformed)
        return true;
    if (ses->s.encrypt_on)
        return false;
    for (const vd3c_tree &t : ses->s.trees)
        if (t.used && t.encrypt)
            return false; /* a break for an open of this tree would come sealed */
    if (r->signed_reply)
        return vd3c_verify_reply(vd3c_sign_kind(ses->conn.dialect, ses->conn.sign_algo), r->frame,
                                 r->frame_len, ses->conn.signing_key) == 1;
    return !ses->s.signing_on;
}

vd3c_handle *by_lease_key(vd3c_session *ses, const uint8_t key[16])
{
    for (vd3c_handle &h : ses->s.handles)
        if (h.used && h.g.lease_held && memcmp(h.g.lease_key, key, 16) == 0)
            return &h;
    return NULL;
}

/* Lowers handle h's lease to what a break left of it. */
void apply_break(vd3c_session *ses, vd3c_handle *h, unsigned new_state)
{
    unsigned now = h->g.lease_state & new_state;
    if ((h->g.lease_state & VD3C_LEASE_READ) && !(now & VD3C_LEASE_READ))
        h->g.drop_ra = 1;
    h->g.lease_state = now;
    ses->lease_breaks++;
}

void lease_break(vd3c_session *ses, const vd3c_reply *r, bool trusted)
{
    vd3c_lease_break b;
    if (vd3c_lease_break_parse(r->body, r->body_len, &b) != 0) {
        ses->lease_ignored++;
        vd3c_trace("[lease] a lease break notification of %zu bytes that is not one: ignored\n",
                   r->body_len);
        return;
    }
    vd3c_handle *h = by_lease_key(ses, b.lease_key);
    if (!h) {
        ses->lease_ignored++;
        vd3c_trace("[lease] break for a lease no open handle holds: ignored\n");
        return;
    }
    bool ack = (b.flags & VD3C_BREAK_ACK_REQUIRED) != 0;
    vd3c_trace("[lease] break of handle %d: 0x%x -> 0x%x (epoch %u)%s%s\n",
               (int)(h - ses->s.handles) + 1, h->g.lease_state, h->g.lease_state & b.new_state,
               b.epoch, ack ? ", acknowledgment required" : "",
               trusted ? "" : ", not verifiable: taken once the server confirms it");
    if (!trusted && !ack) {
        /* Nothing the server could confirm: ignored. */
        ses->lease_ignored++;
        return;
    }
    if (trusted)
        apply_break(ses, h, b.new_state);
    h->g.lease_epoch = b.epoch;
    if (ack) {
        h->g.ack_due = 1;
        h->g.ack_unverified = trusted ? 0 : 1;
        /* A break only takes caching away: never acknowledge more than held. */
        h->g.ack_state = (trusted ? h->g.lease_state : h->g.lease_state & b.new_state);
    }
}

/* Sends the acknowledgment of handle h's break (index i) and waits for its
 * answer: the server's signed or sealed reply confirms a break that could
 * not be verified when it came (3.3.5.22.2 answers an acknowledgment of no
 * break in progress with an error). */
void acknowledge(vd3c_session *ses, vd3c_handle *h, int i)
{
    h->g.ack_due = 0;
    bool unverified = h->g.ack_unverified != 0;
    h->g.ack_unverified = 0;
    unsigned char body[36];
    vd3c_lease_ack_body(body, h->g.lease_key, h->g.ack_state);
    vd3c_reply r;
    int rc = vd3c_frame_keep(ses, body, sizeof body, SMB2_OPLOCK_BREAK, h->tid, ses->s.session_id,
                             1, &r);
    if (rc != 0) {
        vd3c_trace("[lease] the acknowledgment of handle %d failed: %s\n", i + 1, vd3c_error());
        return;
    }
    ses->lease_acks++;
    if (r.status != 0) {
        if (unverified)
            ses->lease_ignored++;
        vd3c_trace("[lease] the server refused the acknowledgment of handle %d: %s (0x%08x)%s\n",
                   i + 1, vd3c_ntstatus_name(r.status), r.status,
                   unverified ? "; the break was not the server's and is ignored" : "");
        return;
    }
    if (unverified && ses->s.handles[i].used)
        apply_break(ses, h, h->g.ack_state);
    vd3c_trace("[lease] acknowledged the break of handle %d (state 0x%x)\n", i + 1,
               h->g.ack_state);
}

} // namespace

extern "C" {

int vd3c_open_ask(vd3c_session *ses, vd3c_open_grant *g, vd3c_cc_req *q)
{
    memset(g, 0, sizeof *g);
    memset(q, 0, sizeof *q);
    q->qfid = 1;
    int dialect = ses->conn.dialect;
    bool leasing = ses->set.leases && dialect >= 0x0210 &&
                   (ses->conn.server_caps & VD3C_GLOBAL_CAP_LEASING) != 0;
    bool durable = ses->set.leases && dialect >= 0x0300;
    if (leasing) {
        if (vd3c_random(g->lease_key, sizeof g->lease_key) != 0)
            return vd3c_fail(VD3C_ENOMEM, "CREATE: no random bytes for a lease key");
        g->lease_asked = 1;
        q->lease = dialect >= 0x0300 ? 2 : 1;
        memcpy(q->lease_key, g->lease_key, 16);
        q->lease_state = kLeaseAsked;
    }
    if (durable) {
        if (vd3c_random(g->create_guid, sizeof g->create_guid) != 0) {
            memset(g, 0, sizeof *g);
            memset(q, 0, sizeof *q);
            return vd3c_fail(VD3C_ENOMEM, "CREATE: no random bytes for a CreateGuid");
        }
        q->dh2q = 1;
        g->durable_asked = 1;
        memcpy(q->create_guid, g->create_guid, 16);
    }
    return 0;
}

void vd3c_open_granted(vd3c_session *ses, vd3c_open_grant *g, const vd3c_cc_rsp *o)
{
    (void)ses;
    g->lease_held = 0;
    g->lease_state = 0;
    g->durable = 0;
    g->have_disk_id = 0;
    if (o->have_lease && g->lease_asked) {
        if (memcmp(o->lease_key, g->lease_key, 16) == 0) {
            /* Never more than asked (3.3.5.9.8 grants a subset). */
            g->lease_held = 1;
            g->lease_state = o->lease_state & kLeaseAsked;
            g->lease_epoch = o->lease_epoch;
        } else {
            vd3c_trace("[lease] the server answered with another lease key: no lease taken\n");
        }
    }
    if (o->have_dh2q && g->durable_asked)
        g->durable = 1;
    if (o->have_qfid) {
        g->have_disk_id = 1;
        g->disk_id = o->disk_file_id;
    }
    vd3c_trace("[lease] granted: lease 0x%x%s, durable %d, disk id %s\n", g->lease_state,
               g->lease_held ? "" : " (none)", g->durable, g->have_disk_id ? "yes" : "no");
}

int vd3c_unsolicited(vd3c_session *ses, const vd3c_reply *r, int transformed)
{
    if (r->mid != kUnsolicitedMid)
        return 0;
    if (r->cmd != SMB2_OPLOCK_BREAK || !(r->flags & VD3C_FLAG_SERVER_TO_REDIR)) {
        /* MessageId 0xFFFFFFFFFFFFFFFF is never one of ours (3.2.4.1.3):
         * whatever it carries, it answers nothing. */
        ses->lease_ignored++;
        vd3c_trace("[lease] unsolicited command %u: ignored\n", r->cmd);
        return 1;
    }
    bool trusted = verified(ses, r, transformed);
    if (r->body_len >= 2 && vd3c_r16(r->body) == 44) {
        lease_break(ses, r, trusted);
    } else {
        /* An oplock break (2.2.23.1): no open of this client asks for an
         * oplock, so none holds one to break. */
        ses->lease_ignored++;
        vd3c_trace("[lease] oplock break notification (%zu bytes, %zu expected): ignored\n",
                   r->body_len, kOplockBreakBody);
    }
    return 1;
}

void vd3c_lease_settle(vd3c_session *ses)
{
    /* The call's own outcome (its message) stands whatever happens here. */
    char keep[512];
    unsigned keep_status = ses->s.last_ntstatus;
    bool kept = false;
    if (ses->s.n_orphans > 0) {
        snprintf(keep, sizeof keep, "%s", vd3c_error());
        kept = true;
        vd3c_orphans_close(ses);
    }
    for (int i = 0; i < VD3C_MAX_HANDLES; i++) {
        vd3c_handle *h = &ses->s.handles[i];
        if (!h->used || !(h->g.ack_due || h->g.drop_ra))
            continue;
        if (!kept) {
            snprintf(keep, sizeof keep, "%s", vd3c_error());
            kept = true;
        }
        if (h->g.drop_ra) {
            h->g.drop_ra = 0;
            vd3c_ra_forget(ses, i + 1);
        }
        if (h->g.ack_due && ses->s.authenticated && ses->conn.io.connect)
            acknowledge(ses, h, i);
        if (h->g.drop_ra) { /* confirmed by the acknowledgment's answer */
            h->g.drop_ra = 0;
            vd3c_ra_forget(ses, i + 1);
        }
    }
    if (kept) {
        vd3c_set_error("%s", keep);
        ses->s.last_ntstatus = keep_status;
    }
}

void vd3c_lease_stats(vd3c_session *ses, long long *breaks, long long *acks, long long *ignored)
{
    if (breaks)
        *breaks = ses->lease_breaks;
    if (acks)
        *acks = ses->lease_acks;
    if (ignored)
        *ignored = ses->lease_ignored;
}

} /* extern "C" */
