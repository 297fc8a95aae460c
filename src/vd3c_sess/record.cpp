/*
 * The session record's own book-keeping: its first initialisation, the
 * cancellation and time-out marks of the call in progress (through the
 * record's wake, which the session table owns), the MessageIds whose replies
 * nobody waits for, and the mark of a session ended because its server
 * stopped answering.
 */
#include <string.h>

#include "vdsmb3c_internal.h"

extern "C" {

void vd3c_lazy_init(vd3c_session *ses)
{
    if (ses->init)
        return;
    /* The settings live outside ses->s: what the host set before the
     * first call that initialises the record holds. */
    memset(&ses->s, 0, sizeof ses->s);
    ses->init = 1;
}

int vd3c_cancel_fd(vd3c_session *ses) { return vd3c_wake_fd(ses->wake); }

int vd3c_cancelled(vd3c_session *ses) { return vd3c_wake_cancelled(ses->wake); }

void vd3c_timed_out_clear(vd3c_session *ses)
{
    if (ses->wake)
        ses->wake->timed_out = 0;
}

int vd3c_timed_out(const vd3c_session *ses) { return ses->wake && ses->wake->timed_out; }

int vd3c_broken_check(vd3c_session *ses)
{
    if (!ses->broken)
        return 0;
    return vd3c_fail(VD3C_ENET, "%s", ses->broken_why);
}

void vd3c_broken_clear(vd3c_session *ses)
{
    ses->broken = 0;
    ses->broken_why[0] = 0;
}

void vd3c_ext_release(vd3c_session *ses)
{
    if (ses->ext_release && ses->ext)
        ses->ext_release(ses->ext);
    ses->ext = NULL;
    ses->ext_release = NULL;
}

} /* extern "C" */
