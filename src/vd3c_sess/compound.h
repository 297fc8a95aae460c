/*
 * Compounded requests (MS-SMB2 3.2.4.1.4): several requests in one frame,
 * each with its own header, MessageId, credit charge and signature, the
 * chain sealed as one TRANSFORM_HEADER message on an encrypted session.
 * Related requests (SMB2_FLAGS_RELATED_OPERATIONS) take the FileId of the
 * request before them when they name VD3C_FILEID_RELATED, and a server
 * runs them in order (MS-SMB2 3.3.5.2.7.2); this is what lets several
 * QUERY_DIRECTORY requests on one handle be in flight at once without
 * their cursor order being left to chance.
 *
 * Replies may come back as one chain or split over several frames (a
 * server splits a chain where one request goes async, MS-SMB2 3.3.4.2);
 * each is matched to its request by MessageId. Every reply passes the rules
 * of a single exchange (exchange.h vd3c_frame_accept): a signed request's
 * reply carries a signature over its own message, padding included; a
 * sealed one's chain was authenticated by its transform. Every NextCommand
 * is bounded and aligned before it is followed (vd3c_chain_split).
 */
#ifndef VD3C_SESS_COMPOUND_H
#define VD3C_SESS_COMPOUND_H

#include "exchange.h"

extern "C" {

/* One request of a chain and, after vd3c_compound_run, its final reply. */
typedef struct vd3c_cpart {
    unsigned cmd;
    const unsigned char *body; /* the request body, after the header */
    size_t blen;
    int related;               /* SMB2_FLAGS_RELATED_OPERATIONS (never on the first) */
    unsigned credit_request;   /* CreditRequest; 0 asks its own charge (the last
                                * message: vd3c_credit_ask_cmd's) */
    /* Filled by vd3c_compound_run. */
    vd3c_sent s;
    int done;                  /* its final reply came */
    vd3c_buf msg;              /* a copy of that reply message */
    vd3c_reply r;              /* the reply, parsed, pointing into msg */
} vd3c_cpart;

/* The credits a chain of these requests consumes (max(1, charge) each). */
unsigned vd3c_compound_cost(vd3c_session *ses, const vd3c_cpart *parts, int n);

/* Sends parts[0..n) (1 <= n <= VD3C_CHAIN_MAX) as one compound on tree tid
 * of the session and waits for every final reply, each within the
 * session's time-out (the pending bound after an interim reply). 0 when
 * every reply came and passed the acceptance rules, whatever its status
 * (the caller judges each part's r.status); a negative code with the
 * message set otherwise, after which the connection was ended when a reply
 * could not be trusted or replies are still owed. Free the parts with
 * vd3c_compound_free in every case. */
int vd3c_compound_run(vd3c_session *ses, unsigned tid, vd3c_cpart *parts, int n);

/* Frees the reply copies of parts[0..n). */
void vd3c_compound_free(vd3c_cpart *parts, int n);

} /* extern "C" */

#endif
