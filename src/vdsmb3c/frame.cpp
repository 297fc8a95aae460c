/*
 * The library frame: the single session record, lazy initialisation, the
 * error model's exported face, the transport modes and connect/disconnect.
 */
#include <stdlib.h>
#include <string.h>

#include "api.h"

extern "C" {

void vd3c_capture_ntstatus(void)
{
    const char *m = vd3c_error();
    g_last_nt = 0;
    const char *last = NULL;
    for (const char *p = strstr(m, "0x"); p; p = strstr(p + 1, "0x"))
        last = p;
    if (!last)
        return;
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
    if (k == 8)
        g_last_nt = v;
}

const char *vd3c_keep_str(char *text)
{
    free(g_str);
    g_str = text;
    return g_str ? g_str : "";
}

static int install_transport(void)
{
    if (g_mode == MODE_IO)
        {
        int r = vd3c_net_io_from_korvane(&g_s.io, g_io);
        g_s.io.wake = vd3c_ctx_wake(vd3c_cur());
        return r;
    }
    if (g_mode == MODE_FAKE)
        return vd3c_net_io_fake(&g_s.io, vd3c_ctx_wake(vd3c_cur()));
    return vd3c_net_io_socket(&g_s.io, vd3c_ctx_wake(vd3c_cur()));
}

int vd3c_transport_rebuild(void) { return install_transport(); }

void vd3c_transport_peek(int *mode, const korvane_io **io)
{
    vd3c_lazy_init();
    if (mode)
        *mode = g_mode;
    if (io)
        *io = g_io;
}

void vd3c_transport_restore(int mode, const korvane_io *io)
{
    vd3c_lazy_init();
    if (mode == MODE_IO && io && io->http_post) {
        g_mode = MODE_IO;
        g_io = io;
    } else if (mode == MODE_FAKE) {
        g_mode = MODE_FAKE;
        g_io = NULL;
    } else {
        g_mode = MODE_SOCK;
        g_io = NULL;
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

VDSMB3C_API const char *vdsmb3c_last_error(void) { return vd3c_error(); }

VDSMB3C_API int vdsmb3c_last_code(void)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    vd3c_lazy_init();
    return g_s.last_code;
}

VDSMB3C_API unsigned int vdsmb3c_last_ntstatus(void)
{
    vd3c_call call;
    if (call.rc)
        return 0;
    vd3c_lazy_init();
    return g_s.last_ntstatus ? g_s.last_ntstatus : g_last_nt;
}

VDSMB3C_API const char *vdsmb3c_ntstatus_name(unsigned int status) { return vd3c_ntstatus_name(status); }

VDSMB3C_API int vdsmb3c_use_sockets(void)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    vd3c_lazy_init();
    vd3c_broken_clear();
    vd3c_sess_drop();
    g_mode = MODE_SOCK;
    g_io = NULL;
    return 0;
}

VDSMB3C_API int vdsmb3c_use_io(const korvane_io *io)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    vd3c_lazy_init();
    vd3c_broken_clear();
    vd3c_sess_drop();
    if (!io || !io->http_post)
        return fail(vd3c_fail(VD3C_EINVAL, "io without http_post"));
    g_mode = MODE_IO;
    g_io = io;
    return 0;
}

VDSMB3C_API int vdsmb3c_use_fake(const char *tree_json)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    vd3c_lazy_init();
    vd3c_broken_clear();
    vd3c_sess_drop();
    if (vd3c_fake_load(tree_json) != 0)
        return fail(vd3c_fail(VD3C_EINVAL, "fake tree JSON is invalid"));
    g_mode = MODE_FAKE;
    return 0;
}

VDSMB3C_API const korvane_io *vdsmb3c_io_socket(void) { return vd3c_korvane_io_socket(); }

VDSMB3C_API const korvane_io *vdsmb3c_io_fake(void) { return vd3c_korvane_io_fake(); }

VDSMB3C_API int vdsmb3c_fake_set_fault(const char *what, int v)
{
    return vd3c_fake_fault(what, v) == 0 ? 0 : VD3C_EINVAL;
}

VDSMB3C_API long long vdsmb3c_fake_calls(int cmd) { return vd3c_fake_count(cmd); }

/* Copies at most max bytes of s (NULL as "") into dst, which holds max + 1. */
static void copy_cut(char *dst, const char *s, size_t max)
{
    size_t n = s ? strnlen(s, max) : 0;
    if (n)
        memcpy(dst, s, n);
    dst[n] = 0;
}

VDSMB3C_API int vdsmb3c_connect(const char *host, int port, const char *domain, const char *user,
                                const char *pass)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    vd3c_lazy_init();
    vd3c_broken_clear();
    vd3c_sess_drop();
    vd3c_rc_configure();
    vd3c_logon_configure();
    if (!host || !host[0])
        return fail(vd3c_fail(VD3C_EINVAL, "empty host name"));
    if (strlen(host) >= sizeof g_s.host)
        return fail(vd3c_fail(VD3C_EINVAL, "host name too long"));
    memcpy(g_s.host, host, strlen(host) + 1);
    g_s.port = port;
    copy_cut(g_s.domain, domain, 128);
    copy_cut(g_s.user, user, 128);
    /* The password is cut to 256 bytes in a copy on the stack, hashed, and
     * the copy wiped: the session keeps the NT hash only. */
    char cut[257];
    copy_cut(cut, pass, 256);
    vd3c_sess_set_password(cut);
    vd3c_wipe(cut, sizeof cut);
    g_s.guest = (!g_s.user[0] && !g_s.has_pass) ? 1 : 0;
    if (install_transport() != 0) {
        vd3c_sess_forget_password();
        return fail(VD3C_ENOMEM);
    }
    int rc = vd3c_sess_ensure();
    if (rc != 0) {
        vd3c_sess_forget_password();
        return fail(rc);
    }
    vd3c_rc_arm();
    return 0;
}

VDSMB3C_API void vdsmb3c_disconnect(void)
{
    vd3c_call call;
    if (call.rc)
        return;
    vd3c_lazy_init();
    vd3c_broken_clear();
    vd3c_sess_drop();
    vd3c_sess_forget_password();
}

} /* extern "C" */
