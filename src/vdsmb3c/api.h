/*
 * Helpers shared by the files of the exported client API (src/vdsmb3c/).
 */
#ifndef VDSMB3C_API_PRIVATE_H
#define VDSMB3C_API_PRIVATE_H

#include "vdsmb3c_internal.h"

extern "C" {
/* One try of the exported file and share calls (files.cpp, shares.cpp);
 * resume.cpp exports them with recovery from a lost connection. */
int vd3c_open_once(vd3c_session *ses, const char *share, const char *path);
long long vd3c_size_once(vd3c_session *ses, int h);
long long vd3c_size_refresh_once(vd3c_session *ses, int h);
int vd3c_read_at_once(vd3c_session *ses, int h, long long off, void *buf, int len);
long long vd3c_read_full_once(vd3c_session *ses, int h, long long off, void *buf, long long len);
void vd3c_close_once(vd3c_session *ses, int h);
int vd3c_shares_once(vd3c_session *ses);
/* Sets ses->last_nt from the status named at the end of the calling thread's
 * message ("... (0x%08x)"), 0 when there is none. */
void vd3c_capture_ntstatus(vd3c_session *ses);
/* The error model: the calling thread's last failed call. Records a failure
 * with code for the calling thread: the code, the message now in its message
 * slot and the NT status that message names at its end (0 when none). Only
 * an exported function's failure path calls it, so a successful call leaves
 * the record as it was. */
void vd3c_note_failure(int code);
/* The calling thread's failure record, to put back after a call that
 * recovered from failures of its own (resumable). */
typedef struct vd3c_failure_rec {
    int code;
    unsigned nt;
    char msg[512];
} vd3c_failure_rec;
void vd3c_failure_save(vd3c_failure_rec *out);
void vd3c_failure_restore(const vd3c_failure_rec *in);
/* Replaces ses->str by text (which may be NULL) and returns it, or "" . */
const char *vd3c_keep_str(vd3c_session *ses, char *text);
/* Frees the session's discovery list (discover.cpp). */
void vd3c_disc_release(vd3c_session *ses);
}

/* Ends an exported function's failure path: captures the NT status of the
 * message and remembers the code for vdsmb3c_last_code. */
static inline int fail(vd3c_session *ses, int code)
{
    vd3c_capture_ntstatus(ses);
    if (code < 0 && ses->init) /* the self-test runs without initialising */
        ses->s.last_code = code;
    if (code < 0)
        vd3c_note_failure(code);
    return code;
}

/* The failure path of an exported function that has no session: records a
 * negative code for the calling thread and returns it. */
static inline int noted(int code)
{
    if (code < 0)
        vd3c_note_failure(code);
    return code;
}

/* Lazy initialisation, then 0 when the session is authenticated; -1 at once
 * when an earlier call ended the session because the server stopped
 * answering. */
static inline int connected(vd3c_session *ses)
{
    vd3c_lazy_init(ses);
    if (ses->s.authenticated)
        return 0;
    if (vd3c_broken_check(ses) != 0)
        return fail(ses, VD3C_ENET);
    return fail(ses, vd3c_fail(VD3C_ENOSESSION, "not connected"));
}

/* Runs once() (an exported call's single try, returning a count or a
 * negative code) and, when it finds the connection or the session lost,
 * restores the session (vd3c_sess/reconnect.cpp) and runs it again; h is the
 * handle the call works on (0 for none). A call that succeeds after a
 * restore leaves the calling thread's failure record as it was (the restores
 * are traced), as if nothing had happened. */
template <typename F> static inline long long resumable(int h, F once)
{
    /* Held across every try, so a restore is never interleaved with another
     * thread's call on the session (the tries' own guards nest). */
    vd3c_call call;
    if (call.rc)
        return call.rc;
    vd3c_session *const ses = call.ses;
    vd3c_lazy_init(ses);
    int code = ses->s.last_code;
    unsigned nt = ses->last_nt;
    vd3c_failure_rec before;
    vd3c_failure_save(&before);
    vd3c_rc_call c = {};
    for (;;) {
        int rc = vd3c_rc_enter(ses, &c, h);
        if (rc != 0)
            return fail(ses, rc);
        long long got = once(ses);
        vd3c_lease_settle(ses);
        if (got >= 0) {
            if (c.restores > 0) {
                ses->s.last_code = code;
                ses->last_nt = nt;
                vd3c_failure_restore(&before);
                vd3c_trace("[reconnect] the connection was lost and restored (%d time%s in "
                           "this call)\n",
                           c.restores, c.restores == 1 ? "" : "s");
            }
            return got;
        }
        rc = (int)got;
        if (!vd3c_rc_again(ses, &c, &rc))
            return fail(ses, rc);
    }
}

#endif
