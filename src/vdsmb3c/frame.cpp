/*
 * The library frame: the single session record, lazy initialisation, the
 * error model's exported face, the transport modes and connect/disconnect.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "api.h"
#include "client.h"

namespace {

/* The calling thread's last failed call (vd3c_note_failure). */
thread_local vd3c_failure_rec t_failure;

/* The NT status named at the end of message m ("... (0x%08x)"), 0 when
 * none. */
unsigned status_named(const char *m)
{
    const char *last = NULL;
    for (const char *p = strstr(m, "0x"); p; p = strstr(p + 1, "0x"))
        last = p;
    if (!last)
        return 0;
    const char *h = last + 2;
    unsigned int v = 0;
    int k = 0;
    for (; h[k]; k++) {
        char c = h[k];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        if (k < 8)
            v = (v << 4) | (unsigned)d;
    }
    return k == 8 ? v : 0;
}

} // namespace

extern "C" {

void vd3c_capture_ntstatus(vd3c_session *ses) { ses->last_nt = status_named(vd3c_error()); }

void vd3c_note_failure(int code)
{
    const char *m = vd3c_error();
    t_failure.code = code;
    t_failure.nt = status_named(m);
    snprintf(t_failure.msg, sizeof t_failure.msg, "%s", m);
}

void vd3c_failure_save(vd3c_failure_rec *out) { *out = t_failure; }

void vd3c_failure_restore(const vd3c_failure_rec *in) { t_failure = *in; }

const char *vd3c_keep_str(vd3c_session *ses, char *text)
{
    free(ses->str);
    ses->str = text;
    return ses->str ? ses->str : "";
}

void vd3c_transport_peek(vd3c_session *ses, int *mode, const korvane_io **io)
{
    vd3c_lazy_init(ses);
    if (mode)
        *mode = ses->mode;
    if (io)
        *io = ses->io;
}

void vd3c_transport_restore(vd3c_session *ses, int mode, const korvane_io *io)
{
    vd3c_lazy_init(ses);
    if (mode == MODE_IO && io && io->http_post) {
        ses->mode = MODE_IO;
        ses->io = io;
    } else if (mode == MODE_FAKE) {
        ses->mode = MODE_FAKE;
        ses->io = NULL;
    } else {
        ses->mode = MODE_SOCK;
        ses->io = NULL;
    }
}

VDSMB3C_API const char *vdsmb3c_version(void) { return "1.0.1"; }

VDSMB3C_API const char *vdsmb3c_strerror(int code)
{
    switch (code) {
    case 0: return "ok";
    case -1: return "network error";
    case -2: return "protocol error";
    case -3: return "authentication error";
    case -4: return "not found";
    case -5: return "no session";
    case -6: return "invalid argument";
    case -7: return "limit exceeded";
    case -8: return "unsupported";
    case -9: return "buffer too small";
    case -10: return "end of file";
    case -11: return "out of memory";
    default: return "unknown error";
    }
}

VDSMB3C_API const char *vdsmb3c_last_error(void) { return t_failure.msg; }

VDSMB3C_API int vdsmb3c_last_code(void) { return t_failure.code; }

VDSMB3C_API unsigned int vdsmb3c_last_ntstatus(void) { return t_failure.nt; }

VDSMB3C_API int vdsmb3c_last_failure(vdsmb3c_failure *out)
{
    if (!out || out->size < sizeof(vdsmb3c_failure))
        return VD3C_EINVAL; /* the record stays as it is */
    out->size = sizeof(vdsmb3c_failure);
    out->code = t_failure.code;
    out->ntstatus = t_failure.nt;
    snprintf(out->message, sizeof out->message, "%s", t_failure.msg);
    return t_failure.code;
}

VDSMB3C_API const char *vdsmb3c_ntstatus_name(unsigned int status) { return vd3c_ntstatus_name(status); }

VDSMB3C_API int vdsmb3c_use_sockets(void)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    vd3c_session *const ses = call.ses;
    vd3c_lazy_init(ses);
    vd3c_broken_clear(ses);
    vd3c_sess_drop(ses);
    vd3c_dfs_forget(ses);
    ses->mode = MODE_SOCK;
    ses->io = NULL;
    return 0;
}

VDSMB3C_API int vdsmb3c_use_io(const korvane_io *io)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    vd3c_session *const ses = call.ses;
    vd3c_lazy_init(ses);
    vd3c_broken_clear(ses);
    vd3c_sess_drop(ses);
    vd3c_dfs_forget(ses);
    if (!io || !io->http_post)
        return fail(ses, vd3c_fail(VD3C_EINVAL, "io without http_post"));
    ses->mode = MODE_IO;
    ses->io = io;
    return 0;
}

VDSMB3C_API int vdsmb3c_use_fake(const char *tree_json)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    vd3c_session *const ses = call.ses;
    vd3c_lazy_init(ses);
    vd3c_broken_clear(ses);
    vd3c_sess_drop(ses);
    vd3c_dfs_forget(ses);
    if (vd3c_fake_load(tree_json) != 0)
        return fail(ses, vd3c_fail(VD3C_EINVAL, "fake tree JSON is invalid"));
    ses->mode = MODE_FAKE;
    return 0;
}

VDSMB3C_API const korvane_io *vdsmb3c_io_socket(void) { return vd3c_korvane_io_socket(); }

VDSMB3C_API const korvane_io *vdsmb3c_io_fake(void) { return vd3c_korvane_io_fake(); }

VDSMB3C_API int vdsmb3c_fake_set_fault(const char *what, int v)
{
    if (vd3c_fake_fault(what, v) == 0)
        return 0;
    return noted(vd3c_fail(VD3C_EINVAL, "no fake-server fault switch called \"%.64s\"",
                           what ? what : "(NULL)"));
}

VDSMB3C_API long long vdsmb3c_fake_calls(int cmd) { return vd3c_fake_count(cmd); }

/* Copies at most max bytes of s (NULL as "") into dst, which holds max + 1. */
static void copy_cut(char *dst, const char *s, size_t max)
{
    // strnlen stops at max, so a longer string is cut without reading further, possibly inside a
    // multibyte character.
    size_t n = s ? strnlen(s, max) : 0;
    if (n)
        memcpy(dst, s, n);
    dst[n] = 0;
}

/* The steps of a connect on ses: the settings in force, the end of the
 * session it had, the credentials (the password hashed, or the NT hash of
 * like when like is not NULL: a DFS target's session logs on as its
 * origin's), the logon. 0, or the code with the message set. */
int vd3c_connect_on(vd3c_session *ses, const char *host, int port, const char *domain,
                    const char *user, const char *pass, const vd3c_session *like)
{
    /* The settings this connect and its reconnections use (before the
     * drop, which readies the read-ahead for the next session). */
    if (!like)
        vd3c_settings_resolve(ses);
    vd3c_sess_drop(ses);
    vd3c_dfs_forget(ses);
    vd3c_rc_configure(ses);
    vd3c_logon_configure(ses);
    vd3c_nbss_configure(ses);
    if (!host || !host[0])
        return vd3c_fail(VD3C_EINVAL, "empty host name");
    if (strlen(host) >= sizeof ses->s.host)
        return vd3c_fail(VD3C_EINVAL, "host name too long");
    memcpy(ses->s.host, host, strlen(host) + 1);
    ses->s.port = port;
    copy_cut(ses->s.domain, domain, 128);
    copy_cut(ses->s.user, user, 128);
    if (like) {
        vd3c_sess_forget_password(ses);
        ses->s.has_pass = like->s.has_pass;
        ses->s.nt_hash_ok = like->s.nt_hash_ok;
        memcpy(ses->s.nt_hash, like->s.nt_hash, sizeof ses->s.nt_hash);
    } else {
        /* The password is cut to 256 bytes in a copy on the stack, hashed,
         * and the copy wiped: the session keeps the NT hash only. */
        char cut[257];
        copy_cut(cut, pass, 256);
        vd3c_sess_set_password(ses, cut);
        vd3c_wipe(cut, sizeof cut);
    }
    ses->s.guest = (!ses->s.user[0] && !ses->s.has_pass) ? 1 : 0;
    if (vd3c_transport_rebuild(ses) != 0) {
        vd3c_sess_forget_password(ses);
        return VD3C_ENOMEM;
    }
    int rc = vd3c_sess_ensure(ses);
    if (rc != 0) {
        vd3c_sess_forget_password(ses);
        return rc;
    }
    vd3c_rc_arm(ses);
    return 0;
}

VDSMB3C_API int vdsmb3c_connect(const char *host, int port, const char *domain, const char *user,
                                const char *pass)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    vd3c_session *const ses = call.ses;
    vd3c_lazy_init(ses);
    vd3c_broken_clear(ses);
    int rc = vd3c_connect_on(ses, host, port, domain, user, pass, NULL);
    return rc != 0 ? fail(ses, rc) : 0;
}

VDSMB3C_API void vdsmb3c_disconnect(void)
{
    vd3c_call call;
    if (call.rc)
        return;
    vd3c_session *const ses = call.ses;
    vd3c_lazy_init(ses);
    vd3c_broken_clear(ses);
    vd3c_sess_drop(ses);
    vd3c_dfs_forget(ses);
    vd3c_sess_forget_password(ses);
}

} /* extern "C" */
