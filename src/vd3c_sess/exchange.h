/*
 * The two halves of the frame exchange (exchange.cpp), shared by the single
 * request/reply exchange vd3c_frame_keep and the pipelined reader
 * (read_pipe.cpp), which keeps several requests in flight.
 *
 * Credits (MS-SMB2 3.2.4.1.5, 3.2.5.1.4): a connection starts with one
 * credit, the MessageId 0; each request consumes max(1, CreditCharge)
 * MessageIds from next_mid, each reply (interim or final) grants its
 * CreditResponse more. The engine keeps the end of the granted range, so the
 * credits still to spend are that end minus next_mid.
 */
#ifndef VD3C_SESS_EXCHANGE_H
#define VD3C_SESS_EXCHANGE_H

#include "vdsmb3c_internal.h"

extern "C" {

/* Flags bit of an async header (MS-SMB2 2.2.1.1); AsyncId at offset 32. */
#define VD3C_FLAG_ASYNC 0x00000002u

/* What the send half did for one request, needed to accept its reply. */
typedef struct vd3c_sent {
    unsigned long long mid; /* MessageId of the request */
    unsigned cmd;
    unsigned charge;        /* CreditCharge written in the header */
    unsigned credits;       /* MessageIds consumed: max(1, charge) */
    unsigned requested;     /* CreditRequest written in the header */
    int signed_req;         /* the request went out signed */
    int enc_req;            /* the request went out in a TRANSFORM_HEADER */
    int wire;               /* the frame was handed to the transport */
    unsigned tid;           /* TreeId and SessionId of the request (for its CANCEL) */
    unsigned long long sid;
    long long sent_ms;      /* vd3c_now_ms() when it was handed to the transport */
} vd3c_sent;

/* After an interim reply (MS-SMB2 3.2.5.1.5) the final one is awaited until
 * this many time-outs after the request went out; then the request is
 * cancelled and the call fails. */
#define VD3C_PENDING_TIMEOUTS 2

/* Builds, signs, encrypts and hands one request to the transport without
 * waiting for its reply. credit_request is the CreditRequest (0 counts as 1).
 * *out is filled as far as the request got; 0 or a negative code. A failure
 * with out->wire set left the connection in an unknown state. */
int vd3c_frame_send(vd3c_session *ses, const unsigned char *body, size_t blen, unsigned cmd, unsigned tid,
                    unsigned long long sid, int sign, unsigned credit_request, vd3c_sent *out);

/* Reading phases of vd3c_frame_recv and vd3c_frame_take, which choose the
 * failure messages: the first reply of a single exchange, a later reply after
 * STATUS_PENDING, or any reply of a pipelined read (mid unknown beforehand). */
enum { VD3C_RECV_FIRST = 0, VD3C_RECV_ASYNC = 1, VD3C_RECV_ANY = 2 };
/* VD3C_RECV_ANY while every request awaited has had an interim reply: the
 * wait is that of VD3C_RECV_ASYNC, VD3C_PENDING_TIMEOUTS time-outs (cut by
 * io.deadline_ms, where the caller puts the earliest pending deadline). */
#define VD3C_RECV_PENDING 4

/* Reads one reply frame into rep and opens it when it came in a
 * TRANSFORM_HEADER: *pt and *pn give the plaintext (inside rep), *transformed
 * says whether it was sealed. mid is only named in messages. 0 or a negative
 * code with the message set. */
int vd3c_frame_recv(vd3c_session *ses, vd3c_buf *rep, int phase, unsigned long long mid, const unsigned char **pt,
                    size_t *pn, int *transformed);

/* vd3c_frame_recv with a sink for the data of a sealed READ response
 * (vd3c_read_sink, wire.h): the data of the READ it names goes straight to
 * its buffer, and the data of a read-ahead READ whose bytes a caller waits
 * for straight to that caller's buffer (vd3c_ra_sink_dest). sink may be
 * NULL. */
int vd3c_frame_recv_sink(vd3c_session *ses, vd3c_buf *rep, int phase, unsigned long long mid,
                         const unsigned char **pt, size_t *pn, int *transformed,
                         const vd3c_read_sink *sink);

/* Parses a plaintext reply into *out (pointing into p) and books the credits
 * it grants. 0, or -2 with the phase's message. */
int vd3c_frame_take(vd3c_session *ses, const unsigned char *p, size_t n, int phase, vd3c_reply *out);

/* The reply-acceptance rules for the final reply r to request s, whatever
 * its status: it carries SERVER_TO_REDIR and the request's Command; a reply
 * in clear may not answer an encrypted request and must carry a valid
 * signature when the request was signed. The only replies taken without
 * that protection are the statuses a server cannot protect because it no
 * longer knows the session (vd3c_status_unprotectable), and those only as a
 * failure: -5 for a session gone, -2 otherwise. 0, or a negative code. */
int vd3c_frame_accept(vd3c_session *ses, const vd3c_sent *s, const vd3c_reply *r, int transformed);

/* vd3c_frame_accept that also says (*untrusted, when given) whether a
 * failure means the reply cannot be trusted, so the session must end. */
int vd3c_frame_accept_ex(vd3c_session *ses, const vd3c_sent *s, const vd3c_reply *r, int transformed, int *untrusted);

/* USER_SESSION_DELETED and NETWORK_SESSION_EXPIRED. */
int vd3c_status_is_session_gone(unsigned st);
/* The statuses above and INVALID_PARAMETER (a SessionId the server does
 * not know): what a server sends unsigned on a signed session. */
int vd3c_status_unprotectable(unsigned st);

/* The moment the wait for request s ends once an interim reply came:
 * VD3C_PENDING_TIMEOUTS time-outs after it was sent. */
long long vd3c_pending_deadline(vd3c_session *ses, const vd3c_sent *s);

/* Sends the SMB2 CANCEL for request s (MS-SMB2 3.2.4.24): its MessageId,
 * and the AsyncId of its interim reply when async is set; no credit
 * charged or asked, no MessageId consumed, signed when s was, sealed when s
 * was. No reply comes to it. 0 or a negative code. */
int vd3c_frame_cancel(vd3c_session *ses, const vd3c_sent *s, int async, unsigned long long async_id);

/* The end of a wait for the final reply to s after an interim one that
 * failed with rc. When the pending deadline has passed (and the host did not
 * cancel), the request is cancelled at the server and its MessageId
 * disowned (inflight.h), so the connection stays in step for the next call, and the
 * failure becomes -1 "the server kept CMD pending for N ms ...". The stream
 * must be at a frame boundary for that (vd3c_net_quiet_timeout); a reply cut
 * by the deadline leaves the connection to be ended as after any time-out.
 * Otherwise rc is returned as it is. *cancelled (when given) is 1 when the
 * CANCEL went out and the MessageId was disowned, else 0. */
int vd3c_pending_expired(vd3c_session *ses, const vd3c_sent *s, int async, unsigned long long async_id, int rc,
                         int *cancelled);

/* The name of an SMB2 command for messages ("CREATE"). */
const char *vd3c_cmd_name(unsigned cmd);

/* One request message sent: counted for the session and for the one it
 * works for (vdsmb3c_frame_count). */
void vd3c_count_frame(vd3c_session *ses);

/* 1 when tid names a tree of the session whose traffic is encrypted. */
int vd3c_tree_encrypts(vd3c_session *ses, unsigned tid);

/* Seals request message frame[0..flen) (one message or a compound chain)
 * for the server into *tf (TRANSFORM_HEADER and ciphertext; frame is
 * encrypted in place). 0, or -2 with the message set and *tf freed. */
int vd3c_seal_request(vd3c_session *ses, unsigned char *frame, size_t flen, vd3c_buf *tf);

/* Credits the client may still spend on this connection. */
unsigned long long vd3c_credits_free(vd3c_session *ses);

/* Most credits the client holds unspent: a grant beyond it is not booked
 * (spending fewer than granted is always allowed), so that a server
 * granting 65535 on every reply moves the MessageId window no further. */
constexpr unsigned long long kCreditsHeldMax = 8192;

/* Books n credits a reply granted, within kCreditsHeldMax. */
void vd3c_credits_grant(vd3c_session *ses, unsigned n);

} /* extern "C" */

#endif
