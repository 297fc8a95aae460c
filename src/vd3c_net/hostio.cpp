/*
 * Frames carried through a host's HTTP-style record (korvane_io): each
 * frame is the base64 body of a POST to smbrpc://host:port/frame, the reply
 * the base64 body of the answer. Also the library's own two records of that
 * kind: one that runs each POST over a fresh TCP connection, one that hands
 * it to the in-process fake server.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "net.h"
#include "vd3c_util/alloc.h"

namespace {

// Bridges the library's vd3c_io transport slots and a host's HTTP-style record, in both
// directions. Outbound, vd3c_net_io_from_korvane installs slots whose write and read move no
// bytes; vd3c_net_is_tio recognises such a transport, and vd3c_net_tio_frame carries request and
// reply together in one POST. Inbound, sio_post and fio_post undo that wrapping: they parse the
// URL, decode the body, run the exchange and encode the reply. The URL comes from the session
// state g_s, so its host and port must be set before a frame is sent.
constexpr const char *kContentType = "application/x-smb2-nbss+base64";

typedef struct tioctx {
    vd3c_inproc ip; /* first member: answer() gets it back as the context */
    const korvane_io *io;
    char host[256]; /* of the connection, for the frame URL */
    int port;
} tioctx;

int tio_answer(vd3c_inproc *ip, const unsigned char *req, size_t rn, vd3c_buf *rep);

int tio_connect(void *ctx, const char *host, int port, int timeout_ms)
{
    (void)timeout_ms;
    tioctx *t = (tioctx *)ctx;
    if (!t || !t->io || !t->io->http_post)
        return -1;
    vd3c_inproc_clear(&t->ip);
    snprintf(t->host, sizeof t->host, "%s", host ? host : "");
    t->port = port;
    return 0;
}

int tio_write(void *ctx, const void *buf, int len)
{
    return vd3c_inproc_write(&((tioctx *)ctx)->ip, buf, len);
}

int tio_read(void *ctx, void *buf, int cap, int timeout_ms)
{
    (void)timeout_ms; /* the host's record answered within its own call */
    return vd3c_inproc_read(&((tioctx *)ctx)->ip, buf, cap);
}

void tio_close(void *ctx)
{
    tioctx *t = (tioctx *)ctx;
    if (!t)
        return;
    vd3c_inproc_clear(&t->ip);
    free(t);
}

/* Releases a text the host's record handed over. */
void host_release(const korvane_io *x, char *p)
{
    if (!p)
        return;
    // Without a release hook the text is taken to come from malloc.
    if (x->free_buf)
        x->free_buf(x->ctx, p);
    else
        free(p);
}

/* Formats the frame URL for the connection's host and port (0 means 445).
 * An IPv6 literal is written in brackets (RFC 3986). */
void frame_url(const tioctx *t, char url[320])
{
    int port = t->port ? t->port : 445;
    const char *h = t->host;
    if (strchr(h, ':') && h[0] != '[')
        snprintf(url, 320, "smbrpc://[%s]:%d/frame", h, port);
    else
        snprintf(url, 320, "smbrpc://%s:%d/frame", h, port);
}

/* Hands a fresh copy of text to the caller's *oe, when it asked for one. */
int give_error(char **oe, const char *text)
{
    if (oe)
        *oe = vd3c_strdup(text);
    // The constant -1 lets callers report and leave in one return statement.
    return -1;
}

/* Decodes a base64 request body (NULL is the empty text) into b. */
int decode_body(const char *body, vd3c_buf *b)
{
    if (vd3c_b64dec(body ? body : "", b) != 0) {
        // Frees a partial decode here, so callers have no request to release after a failure.
        vd3c_buf_free(b);
        return -1;
    }
    return 0;
}

/* The fake record's server-side connection for requests a host posts to it
 * itself (not through a session's transport, which has its own): one for
 * the process, as the record is one for the process. Made on first use. */
vd3c_fake_conn *outside_conn(void)
{
    static vd3c_fake_conn *conn;
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { conn = vd3c_fake_conn_new(); });
    return conn;
}

int sio_get(void *ctx, const char *url, char **ob, int64_t *code, char **oe)
{
    (void)ctx;
    (void)url;
    (void)code;
    if (ob)
        *ob = NULL;
    return give_error(oe, "smbrpc transport: GET is not used");
}

/* Base64 of the reply into *ob with status 200; 0, or -1 out of memory. */
int give_reply(const void *p, size_t n, char **ob, int64_t *code)
{
    // On success the caller owns the text and releases it through the record's free slot. On
    // failure *ob keeps the NULL its callers stored, and no error text is set.
    char *t = vd3c_b64enc(p, n);
    if (!t)
        return -1;
    *ob = t;
    if (code)
        *code = 200;
    return 0;
}

int sio_post(void *ctx, const char *url, const char *body, const char *ct, char **ob,
             int64_t *code, char **oe)
{
    (void)ctx;
    (void)ct;
    if (!ob)
        return give_error(oe, "no output slot");
    *ob = NULL;
    char host[256];
    int port = 0;
    if (vd3c_parse_smb_url(url, host, &port) != 0)
        return give_error(oe, "bad smbrpc url");
    vd3c_buf req = {};
    if (decode_body(body, &req) != 0)
        return give_error(oe, "bad base64 body");
    vd3c_buf rep = {};
    int r = vd3c_net_socket_roundtrip(host, port, (const unsigned char *)req.p, req.n, &rep);
    vd3c_buf_free(&req);
    if (r != 0) {
        vd3c_buf_free(&rep);
        return give_error(oe, vd3c_error());
    }
    r = give_reply(rep.p, rep.n, ob, code);
    vd3c_buf_free(&rep);
    return r;
}

int fio_post(void *ctx, const char *url, const char *body, const char *ct, char **ob,
             int64_t *code, char **oe)
{
    (void)ctx;
    (void)ct;
    if (!ob)
        return give_error(oe, "no output slot");
    *ob = NULL;
    char host[256];
    int port = 0;
    if (vd3c_parse_smb_url(url, host, &port) != 0)
        return give_error(oe, "bad smbrpc url");
    if (!vd3c_fake_loaded())
        return give_error(oe, "no fake tree loaded");
    vd3c_buf req = {};
    if (decode_body(body, &req) != 0)
        return give_error(oe, "bad base64 body");
    vd3c_buf rep = {};
    const char *why = "";
    vd3c_fake_conn *conn = outside_conn();
    int r = conn ? vd3c_net_fake_exchange(conn, (const unsigned char *)req.p, req.n, &rep, &why)
                 : (why = "out of memory", VD3C_ENOMEM);
    vd3c_buf_free(&req);
    if (r != 0) {
        vd3c_buf_free(&rep);
        return give_error(oe, why);
    }
    r = give_reply(rep.p, rep.n, ob, code);
    vd3c_buf_free(&rep);
    return r;
}

void sio_free(void *ctx, void *p)
{
    (void)ctx;
    free(p);
}

void fio_free(void *ctx, void *p)
{
    (void)ctx;
    free(p);
}

// The context is NULL because these functions ignore it. vd3c_io_own_face identifies both records
// by address.
const korvane_io g_sio_socket = {NULL, sio_get, sio_post, sio_free};
const korvane_io g_sio_fake = {NULL, sio_get, fio_post, fio_free};

} // namespace

extern "C" {

int vd3c_net_io_from_korvane(vd3c_io *io, const korvane_io *xio, vd3c_wake *wake)
{
    if (!io || !xio || !xio->http_post)
        return vd3c_fail(VD3C_EINVAL, "io without http_post");
    /* The library's own fake record: its frames go straight to the fake
     * server, on a server-side connection of the session's own. */
    if (xio == &g_sio_fake)
        return vd3c_net_io_fake_record(io, wake);
    memset(io, 0, sizeof *io);
    tioctx *t = (tioctx *)vd3c_calloc(1, sizeof *t);
    if (!t)
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    t->ip.answer = tio_answer;
    t->ip.silent = "the host's transport has no reply waiting";
    t->io = xio;
    vd3c_inproc_install(io, t, wake, tio_connect, tio_write, tio_read, tio_close);
    return 0;
}

} /* extern "C" */

namespace {

/* One request through the host's record. */
int tio_answer(vd3c_inproc *ip, const unsigned char *req, size_t rn, vd3c_buf *rep)
{
    const tioctx *t = (const tioctx *)ip;
    const korvane_io *x = t->io;
    if (!x || !x->http_post)
        return vd3c_fail(VD3C_ENET, "no transport installed");
    char url[320];
    frame_url(t, url);
    char *body = vd3c_b64enc(req, rn);
    if (!body)
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    char *ob = NULL, *oe = NULL;
    int64_t code = 0;
    int r = x->http_post(x->ctx, url, body, kContentType, &ob, &code, &oe);
    free(body);
    host_release(x, oe);
    if (r != 0) {
        host_release(x, ob);
        return vd3c_fail(VD3C_ENET, "transport failure");
    }
    if (code == 401 || code == 403) {
        host_release(x, ob);
        return vd3c_fail(VD3C_EAUTH, "transport refused credentials (HTTP %lld)",
                         (long long)code);
    }
    if (code != 200) {
        host_release(x, ob);
        return vd3c_fail(VD3C_ENET, "transport status %lld", (long long)code);
    }
    vd3c_buf dec = {};
    int bad = !ob || vd3c_b64dec(ob, &dec) != 0;
    host_release(x, ob);
    if (bad) {
        int oom = dec.oom;
        vd3c_buf_free(&dec);
        if (oom)
            return vd3c_fail(VD3C_ENOMEM, "out of memory");
        return vd3c_fail(VD3C_EPROTO, "transport returned a body that is not base64 NBSS");
    }
    vd3c_buf_put(rep, dec.p, dec.n);
    vd3c_buf_free(&dec);
    return 0;
}

} // namespace

extern "C" {

int vd3c_parse_smb_url(const char *url, char host[256], int *port)
{
    static const char kScheme[] = "smbrpc://";
    if (!url || !host || !port || strncmp(url, kScheme, sizeof kScheme - 1) != 0)
        return -1;
    const char *a = url + sizeof kScheme - 1;
    const char *slash = strchr(a, '/');
    if (!slash || slash == a)
        return -1;
    const char *colon = NULL;
    for (const char *p = a; p < slash; p++)
        if (*p == ':')
            colon = p;
    if (!colon)
        return -1;
    const char *h = a;
    size_t hl = (size_t)(colon - a);
    if (hl >= 1 && h[0] == '[') {
        if (hl < 2 || h[hl - 1] != ']')
            return -1;
        h++;
        hl -= 2;
    }
    if (hl < 1 || hl > 255)
        return -1;
    memcpy(host, h, hl);
    host[hl] = 0;
    /* Digits up to the "/", without overflow. */
    long v = 0;
    const char *p = colon + 1;
    if (p == slash)
        v = 0;
    for (; p < slash; p++) {
        if (*p < '0' || *p > '9') {
            v = 0;
            break;
        }
        v = v * 10 + (*p - '0');
        if (v > 65535) {
            v = 0;
            break;
        }
    }
    *port = (int)v;
    return (v >= 1 && v <= 65535) ? 0 : -1;
}

const korvane_io *vd3c_korvane_io_socket(void) { return &g_sio_socket; }
const korvane_io *vd3c_korvane_io_fake(void) { return &g_sio_fake; }

// Compares addresses, so a copy of either record yields 0 like a foreign one.
int vd3c_io_own_face(const korvane_io *io)
{
    if (io == &g_sio_socket)
        return 1;
    if (io == &g_sio_fake)
        return 2;
    return 0;
}

} /* extern "C" */
