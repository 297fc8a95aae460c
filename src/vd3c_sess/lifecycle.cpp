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
 * The password is held only as its NT hash, from vdsmb3c_connect until the
 * session ends: every reset (a drop, a failed logon, a broken connection)
 * wipes it, except while reconnection is armed (reconnect.cpp), which logs
 * on again with it; a drop disarms reconnection first.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "readahead.h"
#include "vdsmb3c_internal.h"

namespace {

/* Connects within what is left of the call's time-out, and leaves the
 * deadline on the transport for the exchanges of the logon. */
int transport_connect(long long deadline)
{
    int port = g_s.port ? g_s.port : 445;
    g_s.io.deadline_ms = deadline;
    long long left = deadline - vd3c_now_ms();
    if (left < 1)
        left = 1;
    return g_s.io.connect(g_s.io.ctx, g_s.host, port,
                          left < g_s.timeout_ms ? (int)left : g_s.timeout_ms);
}

/* The deadline of a call that makes several exchanges: all of them
 * together get the session's time-out, so a peer answering each one just in
 * time cannot hold the call any longer. */
long long call_deadline(void)
{
    return vd3c_now_ms() + (g_s.timeout_ms > 0 ? g_s.timeout_ms : 0);
}

/* The transport's message, copied out of the slot before a new message is
 * formatted into it. */
void take_message(char *out, size_t cap)
{
    snprintf(out, cap, "%s", vd3c_error());
}

} // namespace

extern "C" {

void vd3c_sess_set_password(const char *pass)
{
    vd3c_sess_forget_password();
    g_s.has_pass = pass && pass[0] ? 1 : 0;
    if (g_s.has_pass)
        g_s.nt_hash_ok = vd3c_ntlm_nt_hash(pass, g_s.nt_hash) == 0 ? 1 : 0;
}

void vd3c_sess_forget_password(void)
{
    vd3c_wipe(g_s.nt_hash, sizeof g_s.nt_hash);
    g_s.nt_hash_ok = 0;
}

void vd3c_sess_reset(void)
{
    vd3c_ra_reset();
    if (g_s.io.ctx && g_s.io.close)
        g_s.io.close(g_s.io.ctx);
    memset(&g_s.io, 0, sizeof g_s.io);
    vd3c_rc_note_reset();

    for (int i = 0; i < VD3C_MAX_TREES; i++)
        g_s.trees[i].used = 0;
    for (int i = 0; i < VD3C_MAX_HANDLES; i++)
        g_s.handles[i].used = 0;

    vd3c_list_clear(&g_s.list);

    g_s.have_type2 = 0;
    g_s.connected = 0;
    g_s.negotiated = 0;
    g_s.authenticated = 0;
    g_s.dialect = 0;

    g_s.session_id = 0;
    vd3c_negotiate_forget();
    vd3c_wipe(g_s.session_key, sizeof g_s.session_key);
    vd3c_wipe(g_s.signing_key, sizeof g_s.signing_key);
    /* The cipher keys belong to the session that just ended as much as the
     * signing key does. */
    vd3c_wipe(g_s.cipher_key_in, sizeof g_s.cipher_key_in);
    vd3c_wipe(g_s.cipher_key_out, sizeof g_s.cipher_key_out);

    g_s.next_mid = 0;
    g_s.n_trees = 0;
    g_s.n_handles = 0;
    /* A session that may be set up again keeps the hash to log on with. */
    if (!vd3c_rc_armed())
        vd3c_sess_forget_password();
}

void vd3c_sess_drop(void)
{
    vd3c_rc_end();
    if (g_s.authenticated) {
        static const unsigned char body[4] = {4, 0, 0, 0};
        int alive = 1;
        g_s.io.deadline_ms = call_deadline();
        /* Trees first: a TREE_DISCONNECT after LOGOFF can only be refused
         * (the session, and its trees with it, are gone). */
        for (int i = 0; i < VD3C_MAX_TREES; i++) {
            if (!g_s.trees[i].used)
                continue;
            /* The tree stays known while its TREE_DISCONNECT is sent, so that
             * an encrypted share's disconnect goes out encrypted too. */
            if (alive && vd3c_cmd_ok(SMB2_TREE_DISCONNECT, body, sizeof body, g_s.trees[i].tid,
                                     g_s.session_id, "TREE_DISCONNECT") == VD3C_ENET)
                alive = 0;
            g_s.trees[i].used = 0;
        }
        if (alive)
            vd3c_cmd_ok(SMB2_LOGOFF, body, sizeof body, 0, g_s.session_id, "LOGOFF");
    }
    vd3c_sess_reset();
}

int vd3c_sess_ensure(void)
{
    if (g_s.authenticated)
        return 0;
    if (!g_s.io.connect)
        return vd3c_fail(VD3C_ENOSESSION, "not connected");

    int port = g_s.port ? g_s.port : 445;
    char why[512];
    long long deadline = call_deadline();
    if (transport_connect(deadline) != 0) {
        take_message(why, sizeof why);
        return vd3c_fail(VD3C_ENET, "cannot connect to %.200s:%d (%.200s)", g_s.host, port, why);
    }
    g_s.connected = 1;

    int rc = vd3c_do_negotiate();
    if (rc == 0)
        rc = vd3c_rc_negotiated();
    if (rc != 0) {
        vd3c_sess_reset();
        return rc;
    }

    for (int attempt = 1;; attempt++) {
        rc = vd3c_do_session_setup();
        if (rc == 0 && g_s.authenticated) {
            g_s.io.deadline_ms = 0; /* later calls: each reply its own time-out */
            return 0;
        }
        if (rc == 0) /* defensive: nothing may report an unauthenticated success */
            rc = vd3c_fail(VD3C_EAUTH, "SESSION_SETUP ended without a session");
        if (rc != VD3C_EAUTH || !g_s.guest || attempt > 1) {
            vd3c_sess_reset();
            return rc;
        }

        /* A refused guest logon gets one more try on a fresh connection. */
        vd3c_sess_reset();
        if (vd3c_transport_rebuild() != 0) {
            vd3c_sess_reset();
            return vd3c_fail(VD3C_ENOMEM, "cannot rebuild the transport");
        }
        if (!g_s.io.connect || transport_connect(deadline) != 0) {
            take_message(why, 200);
            vd3c_sess_reset();
            return vd3c_fail(VD3C_ENET, "cannot reconnect to %.200s:%d (%.200s)", g_s.host, port,
                             why);
        }
        g_s.connected = 1;
        rc = vd3c_do_negotiate();
        if (rc == 0)
            rc = vd3c_rc_negotiated();
        if (rc != 0) {
            vd3c_sess_reset();
            return rc;
        }
    }
}

} /* extern "C" */
