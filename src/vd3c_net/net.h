/*
 * Helpers shared by the files of the transport unit (src/vd3c_net/).
 */
#ifndef VD3C_NET_PRIVATE_H
#define VD3C_NET_PRIVATE_H

#include <sys/socket.h>

#include "vd3c_net/transport.h"

extern "C" {

/* Context of the socket transport. */
typedef struct sockctx {
    int s;          /* descriptor, -1 when not connected */
    char host[256]; /* host of the current connection */
    int port;
    vd3c_wake *wake; /* the owning session's cancellation, or NULL */
    const char *via; /* how host was resolved (static text), "" before */
    char addr[64];   /* the address it resolved to */
} sockctx;

/* Resolves host (resolve.cpp): an address literal, else by the methods of
 * VDSMB3C_RESOLVE_ORDER within deadline (vd3c_now_ms) and wk's cancel. 0
 * with out, len and *via ("address", "dns", "netbios", "mdns"); -1 with the
 * message, -3 cancelled. */
int vd3c_net_resolve(const char *host, int port, vd3c_wake *wk, long long deadline,
                     struct sockaddr_storage *out, socklen_t *len, const char **via);

/* The socket transport's slots (socket.cpp). sock_connect sets a message on
 * failure; write and read set none. Every wait also watches the wake-up
 * of ctx's wake record: write and read then return -3. */
int vd3c_sock_connect(void *ctx, const char *host, int port, int timeout_ms);
int vd3c_sock_write(void *ctx, const void *buf, int len);
int vd3c_sock_read(void *ctx, void *buf, int cap, int timeout_ms);
/* Closes the descriptor only (the context stays). */
void vd3c_sock_close_fd(void *ctx);

/* Runs one request through the in-process server on its connection conn and
 * appends the reply message (without NBSS header) to rep. 0, or a library
 * code with *why set to the reason text (no message is written to the error
 * slot). */
int vd3c_net_fake_exchange(vd3c_fake_conn *conn, const unsigned char *req, size_t rn, vd3c_buf *rep,
                           const char **why);

/* The transport of a session that installed the library's own fake-backed
 * korvane_io record: the fake transport, connecting to whatever host the
 * session names (vd3c_net_io_from_korvane installs it). */
int vd3c_net_io_fake_record(vd3c_io *io, vd3c_wake *wake);

/* A transport that answers every request in-process (the fake server, a
 * host's korvane_io record): a write collects one NBSS-framed request and,
 * once it is whole, runs answer() on it; the reply waits in a FIFO, from
 * which reads take it as a byte stream. The owner embeds the record in its
 * context and frees it with vd3c_inproc_clear. */
typedef struct vd3c_inproc {
    /* 0 with the reply message (no NBSS header) appended to rep, or a
     * library code with the message set. */
    int (*answer)(struct vd3c_inproc *ip, const unsigned char *req, size_t rn, vd3c_buf *rep);
    const char *silent; /* the message of a read with no reply waiting */
    vd3c_buf req;       /* the request being collected, NBSS header included */
    vd3c_buf *q;        /* replies waiting, NBSS-framed, oldest at head */
    size_t cap, head, n;
    size_t off; /* bytes of q[head] already read */
} vd3c_inproc;
/* The vd3c_io write and read of such a transport: 0 or count; or
 * VD3C_IO_FAIL(code) with the message set. A read with nothing waiting
 * fails (the request got no reply). */
int vd3c_inproc_write(vd3c_inproc *ip, const void *buf, int len);
int vd3c_inproc_read(vd3c_inproc *ip, void *buf, int cap);
void vd3c_inproc_clear(vd3c_inproc *ip);
/* Fills io (zeroed by the caller) for an in-process transport with context
 * ctx (whose first member is its vd3c_inproc). */
void vd3c_inproc_install(vd3c_io *io, void *ctx, vd3c_wake *wake,
                         int (*connect)(void *, const char *, int, int),
                         int (*write)(void *, const void *, int),
                         int (*read)(void *, void *, int, int), void (*close)(void *));

} /* extern "C" */

#endif
