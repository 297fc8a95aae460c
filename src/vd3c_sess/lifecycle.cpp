/*
 * Session lifecycle: bring the installed transport up to an authenticated
 * session (connect, NEGOTIATE, SESSION_SETUP, one guest retry on a fresh
 * connection), and end a session (TREE_DISCONNECTs, LOGOFF, close). A
 * session being restored (reconnect.cpp) checks its protection floor
 * between the NEGOTIATE and the first SESSION_SETUP.
 *
 * After any failure past the connect, and after every drop, the session has
 * no transport and no per-connection state; MessageIds start at 0 again.
 *
 * A server that takes SMB frames only after a NetBIOS session request (RFC
 * 1002 4.3.2: port 139, or one set up so) gets one on every connection:
 * the called name is the host's first label, then "*SMBSERVER" (which
 * servers answer whatever their name), each on a connection of its own as
 * a negative response ends the connection.
 *
 * The password is held only as its NT hash, from vdsmb3c_connect until the
 * session ends: every reset (a drop, a failed logon, a broken connection)
 * wipes it, except while reconnection is armed (reconnect.cpp), which logs
 * on again with it; a drop disarms reconnection first.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "inflight.h"
#include "readahead.h"
#include "vdsmb3c_internal.h"

namespace {

int tcp_connect(vd3c_session *ses, long long deadline)
{
    int port = ses->s.port ? ses->s.port : 445;
    ses->conn.io.deadline_ms = deadline;
    long long left = deadline - vd3c_now_ms();
    if (left < 1)
        left = 1;
    return ses->conn.io.connect(ses->conn.io.ctx, ses->s.host, port,
                                left < ses->set.timeout_ms ? (int)left : ses->set.timeout_ms);
}

bool wants_nbss(const vd3c_session *ses)
{
    if (ses->s.netbios >= 0)
        return ses->s.netbios == 1;
    return ses->s.port == 139 || ses->s.nbss_learned;
}

/* The session request on a connected transport, by the names in turn. */
int nbss_establish(vd3c_session *ses, long long deadline)
{
    char host_name[16];
    const char *names[2];
    int n = 0;
    if (vd3c_nbss_called_name(ses->s.host, host_name) == 0)
        names[n++] = host_name;
    names[n++] = "*SMBSERVER";
    const char *calling = ses->s.nb_calling[0] ? ses->s.nb_calling : "VDSMB3C";
    int rc = 0;
    for (int i = 0; i < n; i++) {
        if (i > 0 && tcp_connect(ses, deadline) != 0)
            return rc;
        int negative = 0;
        rc = vd3c_nbss_request(&ses->conn.io, names[i], calling, deadline, &negative);
        vd3c_trace("[nbss] called %s calling %s: %d\n", names[i], calling, rc);
        if (rc == 0 || !negative)
            return rc;
    }
    return rc;
}

/* Connects within what is left of the call's time-out (with the NetBIOS
 * session request where one is wanted), and leaves the deadline on the
 * transport for the exchanges of the logon. */
int transport_connect(vd3c_session *ses, long long deadline)
{
    int rc = tcp_connect(ses, deadline);
    if (rc != 0 || !wants_nbss(ses))
        return rc;
    return nbss_establish(ses, deadline);
}

/* The deadline of a call that makes several exchanges: all of them
 * together get the session's time-out, so a peer answering each one just in
 * time cannot hold the call any longer. */
long long call_deadline(vd3c_session *ses)
{
    return vd3c_now_ms() + (ses->set.timeout_ms > 0 ? ses->set.timeout_ms : 0);
}

/* The transport's message, copied out of the slot before a new message is
 * formatted into it. */
void take_message(char *out, size_t cap)
{
    snprintf(out, cap, "%s", vd3c_error());
}

} // namespace

extern "C" {

void vd3c_nbss_configure(vd3c_session *ses)
{
    ses->s.netbios = ses->set.netbios;
    ses->s.nbss_learned = 0;
    /* The name the AUTHENTICATE's Workstation field carries too. */
    vd3c_ntlm_workstation(ses->set.workstation, ses->s.nb_calling);
}

int vd3c_transport_rebuild(vd3c_session *ses)
{
    if (ses->mode == MODE_IO)
        return vd3c_net_io_from_korvane(&ses->conn.io, ses->io, ses->wake);
    if (ses->mode == MODE_FAKE)
        return vd3c_net_io_fake(&ses->conn.io, ses->wake);
    return vd3c_net_io_socket(&ses->conn.io, ses->wake);
}

void vd3c_sess_set_password(vd3c_session *ses, const char *pass)
{
    vd3c_sess_forget_password(ses);
    ses->s.has_pass = pass && pass[0] ? 1 : 0;
    if (ses->s.has_pass)
        ses->s.nt_hash_ok = vd3c_ntlm_nt_hash(pass, ses->s.nt_hash) == 0 ? 1 : 0;
}

void vd3c_sess_forget_password(vd3c_session *ses)
{
    vd3c_wipe(ses->s.nt_hash, sizeof ses->s.nt_hash);
    ses->s.nt_hash_ok = 0;
}

void vd3c_sess_reset(vd3c_session *ses)
{
    vd3c_ra_reset(ses);
    vd3c_flights_forget(ses);
    vd3c_buf_free(&ses->conn.rx);
    if (ses->conn.io.ctx && ses->conn.io.close)
        ses->conn.io.close(ses->conn.io.ctx);
    memset(&ses->conn.io, 0, sizeof ses->conn.io);
    vd3c_rc_note_reset(ses);

    for (int i = 0; i < VD3C_MAX_TREES; i++)
        ses->s.trees[i].used = 0;
    int kept = 0;
    for (int i = 0; i < VD3C_MAX_HANDLES; i++) {
        /* A file of a DFS target's session lives on that session's own
         * connection: it stays (vd3c_dfs_forget closes it with the session). */
        if (ses->s.handles[i].used && ses->s.handles[i].peer) {
            kept++;
            continue;
        }
        /* A restore opens it again (and it is open again); otherwise the
         * host's handle number now names a file its session closed. */
        if (ses->s.handles[i].used)
            ses->s.dead_handles |= 1ull << i;
        ses->s.handles[i].used = 0;
    }

    /* The listing is the host's, delivered already: a connection lost while
     * it may be restored (reconnection armed) keeps it, and only the next
     * listing, a disconnect or the end of the session drops it. */
    if (!vd3c_rc_armed(ses))
        vd3c_list_clear(&ses->s.list);

    ses->s.have_type2 = 0;
    ses->conn.connected = 0;
    ses->conn.negotiated = 0;
    ses->s.authenticated = 0;
    ses->conn.dialect = 0;

    ses->s.session_id = 0;
    vd3c_negotiate_forget(ses);
    vd3c_wipe(ses->s.session_key, sizeof ses->s.session_key);
    vd3c_wipe(ses->conn.signing_key, sizeof ses->conn.signing_key);
    /* The cipher keys belong to the session that just ended as much as the
     * signing key does. */
    vd3c_wipe(ses->s.cipher_key_in, sizeof ses->s.cipher_key_in);
    vd3c_wipe(ses->s.cipher_key_out, sizeof ses->s.cipher_key_out);

    ses->conn.next_mid = 0;
    ses->s.n_trees = 0;
    ses->s.n_handles = kept;
    ses->s.n_orphans = 0;
    /* A session that may be set up again keeps the hash to log on with. */
    if (!vd3c_rc_armed(ses))
        vd3c_sess_forget_password(ses);
}

void vd3c_sess_reset_keeping_message(vd3c_session *ses)
{
    char why[512];
    take_message(why, sizeof why);
    vd3c_sess_reset(ses);
    vd3c_set_error("%s", why);
}

void vd3c_sess_drop(vd3c_session *ses)
{
    vd3c_rc_end(ses);
    if (ses->s.authenticated) {
        static const unsigned char body[4] = {4, 0, 0, 0};
        int alive = 1;
        ses->conn.io.deadline_ms = call_deadline(ses);
        /* Trees first: a TREE_DISCONNECT after LOGOFF can only be refused
         * (the session, and its trees with it, are gone). */
        for (int i = 0; i < VD3C_MAX_TREES; i++) {
            if (!ses->s.trees[i].used)
                continue;
            /* The tree stays known while its TREE_DISCONNECT is sent, so that
             * an encrypted share's disconnect goes out encrypted too. */
            if (alive &&
                vd3c_cmd_ok(ses, SMB2_TREE_DISCONNECT, body, sizeof body, ses->s.trees[i].tid,
                            ses->s.session_id, "TREE_DISCONNECT") == VD3C_ENET)
                alive = 0;
            ses->s.trees[i].used = 0;
        }
        if (alive)
            vd3c_cmd_ok(ses, SMB2_LOGOFF, body, sizeof body, 0, ses->s.session_id, "LOGOFF");
    }
    vd3c_sess_reset(ses);
}

int vd3c_sess_ensure(vd3c_session *ses)
{
    if (ses->s.authenticated)
        return 0;
    if (!ses->conn.io.connect)
        return vd3c_fail(VD3C_ENOSESSION, "not connected");

    int port = ses->s.port ? ses->s.port : 445;
    char why[512];
    long long deadline = call_deadline(ses);
    if (transport_connect(ses, deadline) != 0) {
        take_message(why, sizeof why);
        return vd3c_fail(VD3C_ENET, "cannot connect to %.200s:%d (%.200s)", ses->s.host, port, why);
    }
    ses->conn.connected = 1;

    int rc = vd3c_do_negotiate(ses);
    if (rc != 0 && ses->conn.io.nbss_refused && !wants_nbss(ses) && ses->s.netbios != 0) {
        /* The server wants a NetBIOS session first: once more with one. */
        vd3c_trace("[nbss] negative session response to NEGOTIATE: requesting a session\n");
        ses->s.nbss_learned = 1;
        /* The reset wipes the password's hash; the logon still needs it. */
        uint8_t hash[16];
        int hash_ok = ses->s.nt_hash_ok;
        memcpy(hash, ses->s.nt_hash, sizeof hash);
        vd3c_sess_reset(ses);
        memcpy(ses->s.nt_hash, hash, sizeof hash);
        ses->s.nt_hash_ok = hash_ok;
        vd3c_wipe(hash, sizeof hash);
        if (vd3c_transport_rebuild(ses) != 0)
            return vd3c_fail(VD3C_ENOMEM, "cannot rebuild the transport");
        if (transport_connect(ses, deadline) != 0) {
            take_message(why, sizeof why);
            vd3c_sess_reset(ses);
            return vd3c_fail(VD3C_ENET, "cannot connect to %.200s:%d (%.200s)", ses->s.host, port,
                             why);
        }
        ses->conn.connected = 1;
        rc = vd3c_do_negotiate(ses);
    }
    if (rc == 0)
        rc = vd3c_rc_negotiated(ses);
    if (rc != 0) {
        vd3c_sess_reset(ses);
        return rc;
    }

    for (int attempt = 1;; attempt++) {
        rc = vd3c_do_session_setup(ses);
        if (rc == 0 && ses->s.authenticated) {
            ses->conn.io.deadline_ms = 0; /* later calls: each reply its own time-out */
            return 0;
        }
        if (rc == 0) /* defensive: nothing may report an unauthenticated success */
            rc = vd3c_fail(VD3C_EAUTH, "SESSION_SETUP ended without a session");
        if (rc != VD3C_EAUTH || !ses->s.guest || attempt > 1) {
            vd3c_sess_reset(ses);
            return rc;
        }

        /* A refused guest logon gets one more try on a fresh connection. */
        vd3c_sess_reset(ses);
        if (vd3c_transport_rebuild(ses) != 0) {
            vd3c_sess_reset(ses);
            return vd3c_fail(VD3C_ENOMEM, "cannot rebuild the transport");
        }
        if (!ses->conn.io.connect || transport_connect(ses, deadline) != 0) {
            take_message(why, 200);
            vd3c_sess_reset(ses);
            return vd3c_fail(VD3C_ENET, "cannot reconnect to %.200s:%d (%.200s)", ses->s.host, port,
                             why);
        }
        ses->conn.connected = 1;
        rc = vd3c_do_negotiate(ses);
        if (rc == 0)
            rc = vd3c_rc_negotiated(ses);
        if (rc != 0) {
            vd3c_sess_reset(ses);
            return rc;
        }
    }
}

} /* extern "C" */
