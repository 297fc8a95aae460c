/*
 * Helpers shared by the files of the exported client API (src/vdsmb3c/).
 */
#ifndef VDSMB3C_API_PRIVATE_H
#define VDSMB3C_API_PRIVATE_H

#include "vdsmb3c_internal.h"

extern "C" {
/* Sets g_last_nt from the status named at the end of the calling thread's
 * message ("... (0x%08x)"), 0 when there is none. */
void capture_ntstatus(void);
/* Text most recently returned by vdsmb3c_item_json or vdsmb3c_session_json
 * (the session's own). */
#define g_str (vd3c_cur()->str)
/* Replaces g_str by text (which may be NULL) and returns it, or "" . */
const char *vd3c_keep_str(char *text);
}

/* Ends an exported function's failure path: captures the NT status of the
 * message and remembers the code for vdsmb3c_last_code. */
static inline int fail(int code)
{
    capture_ntstatus();
    if (code < 0 && g_init) /* the self-test runs without initialising */
        g_s.last_code = code;
    return code;
}

/* Lazy initialisation, then 0 when the session is authenticated; -1 at once
 * when an earlier call ended the session because the server stopped
 * answering. */
static inline int connected(void)
{
    vd3c_lazy_init();
    if (g_s.authenticated)
        return 0;
    if (vd3c_broken_check() != 0)
        return fail(VD3C_ENET);
    return fail(vd3c_fail(VD3C_ENOSESSION, "not connected"));
}

#endif
