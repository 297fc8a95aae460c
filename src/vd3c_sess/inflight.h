/*
 * The requests in flight on a connection (inflight.cpp).
 *
 * One table, keyed by MessageId, owns every request whose final reply has
 * not arrived. Its owner is the call waiting for it (a single exchange, the
 * pipelined reader), a handle's read-ahead window, or nobody: a call that
 * gave up on it (a cancelled wait, a request cancelled at the server after
 * its pending bound, a window dropped by a seek or a close). Whoever reads
 * a reply from the connection and finds it is not its own hands it to
 * vd3c_flight_pass, which gives it to its window or drops it; a reply whose
 * MessageId is in no entry is not outstanding, and the connection is out of
 * step. Interim replies (MS-SMB2 3.2.5.1.5) are counted here for every
 * owner by one rule (vd3c_flight_interim).
 *
 * The READ engines (the pipelined reader of read_pipe.cpp and the read-ahead
 * windows of readahead.cpp) send through vd3c_read_send and wait through
 * vd3c_flights_settle and vd3c_flights_pump; what differs between them is
 * which ranges they ask for and where the bytes go.
 */
#ifndef VD3C_SESS_INFLIGHT_H
#define VD3C_SESS_INFLIGHT_H

#include "exchange.h"

extern "C" {

enum { VD3C_OWN_NOBODY = 0, VD3C_OWN_CALL = 1, VD3C_OWN_WINDOW = 2 };

typedef struct vd3c_flight {
    vd3c_sent s;   /* the request; s.mid is the key */
    int used;
    int owner;     /* VD3C_OWN_* */
    int handle;    /* VD3C_OWN_WINDOW: the handle whose window sent it (1-based) */
    int pending;   /* interim replies seen */
    int async;     /* an async interim reply came: async_id is its AsyncId */
    int verify;    /* owned by nobody from the start (vd3c_frame_post): its
                    * reply is checked as every reply before it is dropped */
    unsigned long long async_id;
} vd3c_flight;

/* Files request s under owner (handle for a window). 0, or -6 when the
 * table cannot grow (the request is then not tracked: the caller ends the
 * connection). */
int vd3c_flight_add(vd3c_session *ses, const vd3c_sent *s, int owner, int handle);

/* The entry of MessageId mid, or NULL. Valid until the next vd3c_flight_add. */
vd3c_flight *vd3c_flight_find(vd3c_session *ses, unsigned long long mid);

/* The final reply to mid arrived (or the connection is gone): forgets it. */
void vd3c_flight_done(vd3c_session *ses, unsigned long long mid);

/* The owner of mid gives up on it: its reply will be dropped when it
 * arrives. cancelled: the call that waited for it was cancelled, or the
 * request was cancelled at the server (its reply is then dropped unread,
 * see vd3c_flight_pass); otherwise it is a READ a window dropped. Past 128
 * such replies owed, the connection is marked to be ended at the end of the
 * call (conn.resync). */
void vd3c_flight_disown(vd3c_session *ses, unsigned long long mid, int cancelled);

/* Requests in flight owned by owner; -1 counts every owner but a call. */
int vd3c_flights_count(vd3c_session *ses, int owner);

/* Credits charged by the requests in flight no call waits for: what comes
 * back free when they are answered. */
unsigned long long vd3c_flights_charged(vd3c_session *ses);

/* A new connection owes no replies: the table is emptied. */
void vd3c_flights_forget(vd3c_session *ses);

/* The interim rule for reply rp to the request of f: 1 when rp is an
 * interim reply (counted, its AsyncId kept), 0 when it is the final one,
 * -2 with the message set when it cannot be trusted (more than 16 interim
 * replies, or an AsyncId that changed). */
int vd3c_flight_interim(vd3c_session *ses, vd3c_flight *f, const vd3c_reply *rp);

/* A reply read by a call that is not its own, already parsed and its
 * credits booked: given to its read-ahead window, or dropped when nobody
 * owns it (after the checks of every reply when a window had sent it). 1 when it was taken, 0 when no entry but a call's
 * owns it, -1 when it cannot be trusted (the message is set; the caller
 * ends the connection). rep is the buffer that holds rp: a window may keep
 * it, leaving another (possibly empty) buffer in its place. */
int vd3c_flight_pass(vd3c_session *ses, const vd3c_reply *rp, int sealed, vd3c_buf *rep);

/* Reads one reply into the connection's receive buffer and passes it on,
 * waiting no later than deadline (0: the transport's time-out alone). pend
 * is the MessageId the caller waits for after an interim reply (0: none):
 * the wait is then that of a pending request, and when its pending bound
 * has passed the request is cancelled at the server and disowned
 * (*cancelled set, the connection stays). 0, or a negative code after which
 * the connection was reset unless the call was cancelled or the request
 * was. */
int vd3c_flights_pump(vd3c_session *ses, long long deadline, unsigned long long pend,
                      int *cancelled);

/* Reads replies of requests no call waits for (read-ahead windows, nobody)
 * until at least credits credits are free or none is outstanding, each wait
 * ending by deadline (0: the transport's time-out). 0, or a negative code
 * after which the connection was reset unless the call was cancelled. */
int vd3c_flights_settle(vd3c_session *ses, unsigned credits, long long deadline);

/* No credit is free and no reply is due that would bring one: the window
 * the server granted is gone (a server ends a connection that sends beyond
 * it, MS-SMB2 3.3.5.2.3). The connection is ended, so that reconnection
 * (when on) restores it, and -1 is returned with a message naming what
 * could not be sent. */
int vd3c_credits_lost(vd3c_session *ses, const char *what);

/* Bytes per credit with large MTU (MS-SMB2 3.1.5.2). */
constexpr unsigned long long kUnit = 65536;

/* The largest READ the connection allows: MaxReadSize, within 64 KiB
 * without large MTU and within what one reply frame holds. */
unsigned long long vd3c_read_chunk(vd3c_session *ses);

/* The CreditRequest of a request of the given charge (0 counts as 1): the
 * charge, plus up to 64 more while the credits (free now and asked by the
 * requests in flight) are below target (MS-SMB2 3.2.4.1.2: a client asks
 * for more than it spends to widen its window). At most 65535. */
unsigned vd3c_credit_ask(vd3c_session *ses, unsigned charge, unsigned long long target);

/* The window VDSMB3C_CREDIT_WINDOW=128 asks for, as Windows clients
 * widen theirs: room for a 2 MiB READ (32 credits) and a listing's chain of
 * three 1 MiB QUERY_DIRECTORY requests (48) at once, with a margin. */
constexpr unsigned long long kCreditsWanted = 128;

/* The CreditRequest of a request other than a READ (READs ask toward their
 * own window's target): with VDSMB3C_CREDIT_WINDOW (ses->set.credit_window)
 * above 1, vd3c_credit_ask's toward it; else the charge (at least 1), what
 * this client has always asked. */
unsigned vd3c_credit_ask_cmd(vd3c_session *ses, unsigned charge);

/* Sends one READ of want bytes at off and files it under owner. Its
 * CreditRequest is vd3c_credit_ask's for target. 0 or a
 * negative code; *out as vd3c_frame_send fills it. A failure with out->wire
 * set left the connection out of step. */
int vd3c_read_send(vd3c_session *ses, unsigned tid, const unsigned long long fid[2],
                   unsigned long long off, unsigned want, unsigned long long target, int owner,
                   int handle, vd3c_sent *out);

} /* extern "C" */

#endif
