/*
 * Streaming read-ahead per open handle (readahead.cpp). Its READs are
 * entries of the connection's table of requests in flight (inflight.h),
 * owned by the handle's window; a window dropped by a seek or a close
 * disowns them, and their replies are dropped as they arrive.
 */
#ifndef VD3C_SESS_READAHEAD_H
#define VD3C_SESS_READAHEAD_H

#include "vdsmb3c_internal.h"

extern "C" {

/* 1 when read-ahead is on for this session (VDSMB3C_READAHEAD not 0). */
int vd3c_ra_on(vd3c_session *ses);

/* Reads [off, off + len) of handle h through its window. size is the end
 * the window may reach: the handle's size known, or off + len for a read
 * past it (a file that may have grown: then only the caller's own range is
 * asked, nothing ahead of it); len is already clipped to it. full: keep reading past short replies
 * until len or the end of the data (vdsmb3c_read_full); otherwise return at
 * the first short reply (vdsmb3c_read_at). The count, or a negative code. */
long long vd3c_ra_read(vd3c_session *ses, int h, unsigned tid, const unsigned long long fid[2],
                       long long size, long long off, unsigned char *buf, long long len, int full);

/* Handle h (1-based, as everywhere) is being closed: its replies still in
 * flight are dropped as they arrive, the data at hand is freed (counted as
 * wasted). */
void vd3c_ra_forget(vd3c_session *ses, int h);

/* A reply (already parsed and its credits booked) to a READ a window owns
 * (vd3c_flight_pass): 1 when taken, 0 when no window holds it, -1 when it
 * cannot be trusted (the message is set and the
 * caller resets the session). owner (may be NULL) is the receive buffer that
 * holds rp: read-ahead may take it, leaving another (possibly empty) buffer
 * in its place. */
int vd3c_ra_offer(vd3c_session *ses, const vd3c_reply *rp, int sealed, vd3c_buf *owner);
/* The buffer where the len bytes of data of read-ahead READ mid may be
 * decrypted: the waiting caller's, when they fall inside the range it
 * waits for and within what was asked; else NULL. The entry then counts as
 * landed when its reply is offered. */
unsigned char *vd3c_ra_sink_dest(vd3c_session *ses, unsigned long long mid, size_t len);

/* n bytes of a READ a dropped window had sent arrived: fetched and never
 * delivered. */
void vd3c_ra_note_wasted(vd3c_session *ses, long long n);

/* Forgets every window and request (the connection is gone). */
void vd3c_ra_reset(vd3c_session *ses);
/* Releases everything read-ahead holds and its state (the session is freed). */
void vd3c_ra_free(vd3c_session *ses);

typedef struct vd3c_ra_stats {
    long long bound;   /* session bound in bytes, 0 when off */
    long long ahead;   /* bytes fetched ahead of a caller (buffered) */
    long long wasted;  /* bytes fetched and never delivered */
    long long peak;    /* most bytes held for windows at once */
    long long held;    /* bytes held (reserved) now */
    long long share;   /* the bound in force now: bound, or less while the
                        * process's sessions share VDSMB3C_READAHEAD_TOTAL */
} vd3c_ra_stats;
void vd3c_ra_get_stats(vd3c_session *ses, vd3c_ra_stats *out);

} /* extern "C" */

#endif
