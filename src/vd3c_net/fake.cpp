/*
 * The in-process transport: every request goes to the fake server over a
 * server-side connection of this transport's own (vd3c_fake_conn_new),
 * and the reply waits in the transport until it is read, as from a socket.
 * The same transport carries a session's frames through the library's own
 * fake-backed korvane_io record (vdsmb3c_io_fake).
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "net.h"
#include "vd3c_util/alloc.h"

namespace {

struct fakectx {
    vd3c_inproc ip; /* first member: answer() gets it back as the context */
    vd3c_fake_conn *conn;
    /* Connects to any host name (the record's URLs may name any), and
     * whether a tree is loaded is told by the replies. */
    int any_host;
};

int answer(vd3c_inproc *ip, const unsigned char *req, size_t rn, vd3c_buf *rep)
{
    fakectx *c = (fakectx *)ip;
    if (!c->conn && !(c->conn = vd3c_fake_conn_new()))
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    const char *why = "";
    int r = vd3c_net_fake_exchange(c->conn, req, rn, rep, &why);
    return r ? vd3c_fail(r, "%s", why) : 0;
}

int fake_connect(void *ctx, const char *host, int port, int timeout_ms)
{
    (void)port;
    (void)timeout_ms;
    fakectx *c = (fakectx *)ctx;
    if (!c->any_host && (!host || strcasecmp(host, "fake") != 0)) {
        vd3c_set_error("no fake server for %.200s", host ? host : "");
        return -1;
    }
    if (!c->any_host && !vd3c_fake_loaded())
        return -1;
    /* A new connection: the server forgets whatever the old one had. */
    vd3c_inproc_clear(&c->ip);
    vd3c_fake_conn_free(c->conn);
    c->conn = vd3c_fake_conn_new();
    if (!c->conn) {
        vd3c_set_error("out of memory");
        return -1;
    }
    return 0;
}

int fake_write(void *ctx, const void *buf, int len)
{
    return vd3c_inproc_write(&((fakectx *)ctx)->ip, buf, len);
}

int fake_read(void *ctx, void *buf, int cap, int timeout_ms)
{
    (void)timeout_ms; /* every reply is there as soon as its request is */
    return vd3c_inproc_read(&((fakectx *)ctx)->ip, buf, cap);
}

void fake_close(void *ctx)
{
    fakectx *c = (fakectx *)ctx;
    if (!c)
        return;
    vd3c_inproc_clear(&c->ip);
    vd3c_fake_conn_free(c->conn);
    free(c);
}

} // namespace

extern "C" {

} /* extern "C" */

namespace {

int install(vd3c_io *io, vd3c_wake *wake, int any_host)
{
    if (!io)
        return -1;
    memset(io, 0, sizeof *io);
    fakectx *c = (fakectx *)vd3c_calloc(1, sizeof *c);
    if (!c)
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    c->any_host = any_host;
    c->ip.answer = answer;
    c->ip.silent = "the fake server produced no reply";
    vd3c_inproc_install(io, c, wake, fake_connect, fake_write, fake_read, fake_close);
    return 0;
}

} // namespace

extern "C" {

int vd3c_net_io_fake(vd3c_io *io, vd3c_wake *wake) { return install(io, wake, 0); }

int vd3c_net_io_fake_record(vd3c_io *io, vd3c_wake *wake) { return install(io, wake, 1); }

vd3c_fake_conn *vd3c_net_fake_conn(const vd3c_io *io)
{
    if (!io || io->connect != fake_connect || !io->ctx)
        return NULL;
    return ((const fakectx *)io->ctx)->conn;
}

int vd3c_net_fake_exchange(vd3c_fake_conn *conn, const unsigned char *req, size_t rn, vd3c_buf *rep,
                           const char **why)
{
    vd3c_buf out = {};
    vd3c_fake_handle_frame(conn, req, rn, &out, "127.0.0.1");
    int r = 0;
    if (out.oom) {
        *why = "out of memory";
        r = VD3C_ENOMEM;
    } else if (out.n == 0) {
        *why = "the fake server produced no reply";
        r = VD3C_EPROTO;
    } else if (out.n <= 67) {
        *why = "fake reply too short";
        r = VD3C_EPROTO;
    } else {
        const unsigned char *p = (const unsigned char *)out.p;
        size_t len = ((size_t)p[1] << 16) | ((size_t)p[2] << 8) | (size_t)p[3];
        if (len + 4 > out.n) {
            *why = "fake NBSS length lies";
            r = VD3C_EPROTO;
        } else {
            vd3c_buf_put(rep, p + 4, len);
            if (rep->oom) {
                *why = "out of memory";
                r = VD3C_ENOMEM;
            }
        }
    }
    vd3c_buf_free(&out);
    return r;
}

} /* extern "C" */
