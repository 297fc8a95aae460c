/*
 * The session record's own book-keeping: its first initialisation, the
 * cancellation and time-out marks of the call in progress (through the
 * record's wake, which the session table owns), the MessageIds whose replies
 * nobody waits for, and the mark of a session ended because its server
 * stopped answering.
 */
#include <stdlib.h>
#include <string.h>

#include "vdsmb3c_internal.h"

namespace {

constexpr int kTimeoutMin = 100; /* ms, vdsmb3c_set_timeout's range */
constexpr int kTimeoutMax = 600000;
constexpr int kTimeoutDefault = 30000;

} // namespace

extern "C" {

int vd3c_timeout_from_env(void)
{
    const char *e = getenv("VDSMB3C_TIMEOUT_MS");
    if (!e || !e[0])
        return kTimeoutDefault;
    char *end = NULL;
    long v = strtol(e, &end, 10);
    if (!end || *end || v < kTimeoutMin || v > kTimeoutMax)
        return kTimeoutDefault;
    return (int)v;
}

void vd3c_lazy_init(vd3c_session *ses)
{
    if (ses->init)
        return;
    memset(&ses->s, 0, sizeof ses->s);
    ses->s.timeout_ms = vd3c_timeout_from_env();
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
