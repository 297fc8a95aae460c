/*
 * Helpers shared by the files of the transport unit (src/vd3c_net/).
 */
#ifndef VD3C_NET_PRIVATE_H
#define VD3C_NET_PRIVATE_H

#include "vdsmb3c_internal.h"

extern "C" {

/* Context of the socket transport. */
typedef struct sockctx {
    int s;          /* descriptor, -1 when not connected */
    char host[256]; /* host of the current connection */
    int port;
} sockctx;

/* The socket transport's slots (socket.cpp). sock_connect sets a message on
 * failure; write and read set none. Every wait also watches the session's
 * cancel wake-up: write and read then return -3. */
int vd3c_sock_connect(void *ctx, const char *host, int port, int timeout_ms);
int vd3c_sock_write(void *ctx, const void *buf, int len);
int vd3c_sock_read(void *ctx, void *buf, int cap, int timeout_ms);
/* Closes the descriptor only (the context stays). */
void vd3c_sock_close_fd(void *ctx);

/* 1 when io carries the fake transport (fake.cpp). */
int vd3c_net_is_fake(const vd3c_io *io);
/* Runs one request through the in-process server and appends the reply
 * message (without NBSS header) to rep. 0, or -2 with *why set to the
 * reason text (no message is written to the error slot). */
int vd3c_net_fake_exchange(const unsigned char *req, size_t rn, vd3c_buf *rep, const char **why);

/* 1 when io carries the host-I/O transport (hostio.cpp). */
int vd3c_net_is_tio(const vd3c_io *io);
/* The host-I/O branch of vd3c_net_frame. */
int vd3c_net_tio_frame(vd3c_io *io, const unsigned char *req, size_t rn, vd3c_buf *rep);

/* Frees every reply the fake and host-I/O transports keep for later
 * receive-only calls (frame.cpp); run when such a transport is closed or
 * installed. */
void vd3c_net_queue_clear(void);

} /* extern "C" */

#endif
