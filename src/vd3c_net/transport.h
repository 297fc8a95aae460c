/*
 * transport.h - the transports (vd3c_net): the vd3c_io record every transport
 * fills (sockets, the fake server, a host's korvane_io record), the wake
 * record its waits watch, and one frame out / one frame in.
 */
#ifndef VD3C_TRANSPORT_H
#define VD3C_TRANSPORT_H

#include <atomic>

#include "korvane-io.h"
#include "vd3c_fake/fake_api.h"
#include "vd3c_wire/wire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ===================================================================== */
/* Transports (vd3c_net)                                                 */
/* ===================================================================== */

/* The wake record of one session's calls: the session table owns one per
 * slot (never freed); every wait of the transport watches it. seq is odd
 * while a call runs; a cancel stores the running call's seq in cancel and
 * wakes efd. hit and timed_out are marked by the waits of the call in
 * progress and cleared when a call begins (vd3c_net/wake.cpp). */
typedef struct vd3c_wake {
    std::atomic<unsigned> seq{0};
    std::atomic<unsigned> cancel{0};
    std::atomic<int> efd{-1};
    int hit;       /* a wait saw the call's cancel */
    int timed_out; /* a wait ran out of time */
    /* Set by the frame layer while a reply is part way in: a cancel then
     * waits for the frame's end (within the call's deadline), so the stream
     * stops at a frame boundary. Only the calling thread touches it. */
    int hold;
} vd3c_wake;
/* The descriptor a wait adds to its poll set (readable when a cancel may
 * be pending), -1 for none or NULL. */
int vd3c_wake_fd(const vd3c_wake *w);
/* 1 (and marks hit) when the call in progress was cancelled, else 0 (also
 * for NULL, and while hold is set). */
int vd3c_wake_cancelled(vd3c_wake *w);
/* Marks timed_out when a call is in progress (NULL: nothing). */
void vd3c_wake_timeout(vd3c_wake *w);

/* A transport's write or read that failed with a library code and set the
 * message itself (an in-process transport): VD3C_IO_FAIL(code), read back
 * with VD3C_IO_CODE. */
#define VD3C_IO_FAIL(code) (-100 + (code))
#define VD3C_IO_CODE(r) ((r) + 100)

/* A zeroed record means no transport installed. */
typedef struct vd3c_io {
    void *ctx;
    int (*connect)(void *ctx, const char *host, int port, int timeout_ms);
    /* 0, -1 error, -3 cancelled, or VD3C_IO_FAIL(code) */
    int (*write)(void *ctx, const void *buf, int len);
    /* count, 0 peer closed, -2 time-out, -3 cancelled, -1 other error, or
     * VD3C_IO_FAIL(code) */
    int (*read)(void *ctx, void *buf, int cap, int timeout_ms);
    void (*close)(void *ctx);
    /* Monotonic time (vd3c_now_ms) by which the current call must be done,
     * 0 for none: no wait of vd3c_net_frame runs past it. */
    long long deadline_ms;
    /* The owner's cancellation and time-out marks, or NULL. */
    vd3c_wake *wake;
    /* 1 for a transport that answers in-process (the fake server, a host's
     * record): nothing is read off a network, so no reply dump is written. */
    int local;
    /* 1 when the last vd3c_net_frame ran out of time before any byte of a
     * reply arrived (vd3c_net_quiet_timeout). */
    int quiet;
    /* 1 once a read or a write stopped in the middle of a frame (a time-out
     * or a failure mid-reply, a failed or cancelled write): the stream is out
     * of step and the connection must end (the API boundary ends it when the
     * call returns). Cleared with the record. */
    int torn;
    /* 1 when a reply was a NetBIOS NEGATIVE SESSION RESPONSE (type 0x83):
     * the server takes SMB frames only after a session request. */
    int nbss_refused;
} vd3c_io;

/* The transports: install one into io (zeroed first); wake is the owning
 * session's record (NULL: nothing can cancel the waits). */
int vd3c_net_io_socket(vd3c_io *io, vd3c_wake *wake);
int vd3c_net_io_fake(vd3c_io *io, vd3c_wake *wake);
int vd3c_net_io_from_korvane(vd3c_io *io, const korvane_io *xio, vd3c_wake *wake);
/* How the socket transport io resolved the host of its last connect: 0 with
 * *via ("address", "dns", "netbios", "mdns") and *addr (text) pointing into
 * the transport, valid until its next connect; -1 (both "") for any other
 * transport. */
int vd3c_net_resolved(const vd3c_io *io, const char **via, const char **addr);
/* The fake server's connection behind a fake transport (for tests that
 * speak to the same server-side connection), NULL for any other. */
vd3c_fake_conn *vd3c_net_fake_conn(const vd3c_io *io);
/* One request frame out (rn bytes, no NBSS header; rn 0: receive only), one
 * reply message into rep (emptied first by the caller). The whole reply
 * (header and every byte of the message) must arrive within timeout_ms of
 * the start of the wait, and before io->deadline_ms when that is set: a peer
 * sending a byte now and then cannot stretch the wait. */
int vd3c_net_frame(vd3c_io *io, const unsigned char *req, size_t rn, vd3c_buf *rep,
                   int timeout_ms);
/* NetBIOS session establishment (vd3c_net/nbss.cpp, RFC 1002 4.3.2).
 * vd3c_nbss_encode_name: name (1 to 15 printable bytes, no dot) upper-cased,
 * padded with spaces, suffix as its 16th byte, first-level encoded into 34
 * bytes; 0 or -1. vd3c_nbss_called_name: the first label of a host name,
 * upper-cased, into out; -1 for an address or a label past 15 bytes.
 * vd3c_nbss_request: one SESSION REQUEST on a connected io and its answer
 * by deadline (vd3c_now_ms time): 0 on a positive response; a failure with
 * its message otherwise, *negative set to 1 for a negative response (the
 * server closes the connection; another called name may be tried on a new
 * one). A retarget is refused. */
int vd3c_nbss_encode_name(const char *name, unsigned suffix, unsigned char out[34]);
int vd3c_nbss_called_name(const char *host, char out[16]);
int vd3c_nbss_request(vd3c_io *io, const char *called, const char *calling, long long deadline,
                      int *negative);

/* 1 when the last vd3c_net_frame on io ran out of time before any byte of
 * a reply arrived: the stream is still at a frame boundary, so the
 * connection is in step. */
int vd3c_net_quiet_timeout(const vd3c_io *io);
/* Send-only half: one request frame out (rn > 0), its reply left for a later
 * receive-only vd3c_net_frame. 0 or a negative code with the message set. */
int vd3c_net_send(vd3c_io *io, const unsigned char *req, size_t rn);
int vd3c_net_socket_roundtrip(const char *host, int port, const unsigned char *req, size_t rn,
                              vd3c_buf *rep);
long long vd3c_unix_now(void);
long long vd3c_now_ms(void);

const korvane_io *vd3c_korvane_io_socket(void);
const korvane_io *vd3c_korvane_io_fake(void);
/* 1 socket-backed record, 2 fake-backed record, 0 otherwise. */
int vd3c_io_own_face(const korvane_io *io);
/* "smbrpc://host:port/..." -> host (256 bytes) and port; 0 or -1. */
int vd3c_parse_smb_url(const char *url, char host[256], int *port);

#ifdef __cplusplus
}
#endif

#endif
