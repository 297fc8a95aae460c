/*
 * vdsmb3c_internal.h - the library's internal interface as the exported API,
 * the adapters and the tests see it: every unit's header, lowest first. A
 * unit includes only the headers of the units below it (util < crypto < wire
 * < ntlm < net < sess < api < adapters; the fake server beside net, on top
 * of ntlm and wire). Nothing declared here is exported from the shared
 * object (the version script exports only vdsmb3c_* and vdrch_get).
 */
#ifndef VDSMB3C_INTERNAL_H
#define VDSMB3C_INTERNAL_H

#include "korvane-io.h"
#include "vd3c_base.h"
#include "vd3c_crypto/crypto.h"
#include "vd3c_fake/fake_api.h"
#include "vd3c_net/transport.h"
#include "vd3c_ntlm/ntlm.h"
#include "vd3c_sess/engine.h"
#include "vd3c_wire/wire.h"
#include "vdffa.h"
#include "vdrch.h"
#include "vdsmb3c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ===================================================================== */
/* Host adapters (vdsmb3c_adapters)                                      */
/* ===================================================================== */

/* A session record of its own for work done on behalf of the calls on
 * parent (the content handler's for one call, the backend's from its open to
 * its close): unconnected, with the parent's transport selection and
 * time-out, and the parent's wake (a cancel of the parent's call reaches its
 * waits). Not in the session table: used only inside the parent's calls
 * (vd3c_redirect), and freed before the parent. NULL on no memory. Freed
 * (disconnected first) by vd3c_session_child_free. */
vd3c_session *vd3c_session_child(vd3c_session *parent);
void vd3c_session_child_free(vd3c_session *child);
/* Test-only hook: called with each child record just before it is freed
 * (NULL: none), so that tests can check what a handler call connected with.
 * Process-wide; no product code calls it. */
void vd3c_session_child_hook_for_tests(void (*hook)(const vd3c_session *child));

/* Library code -> VDRCH_* and VDFFA_* codes. */
int vd3c_map_vdrch(int code);
int vd3c_map_vdffa(int code);

#ifdef __cplusplus
}
#endif
#ifdef __cplusplus
/* The guard of every exported function that touches a session: selects
 * the calling thread's current session, takes its lock and opens a call
 * (cancellation and time-out book-keeping) for the guard's lifetime. rc is
 * 0, or -5 with the message set when the thread's session does not exist;
 * then the function returns at once without touching any session. Nested
 * exported calls on the same thread reuse the outer call. */
struct vd3c_call {
    int rc = 0;
    vd3c_session *ses = nullptr; /* the session of the call, when rc is 0 */
    bool nested = false;
    int held = -1;
    int trace_saved = -1;
    vd3c_call();
    ~vd3c_call();
    vd3c_call(const vd3c_call &) = delete;
    vd3c_call &operator=(const vd3c_call &) = delete;
};

/* Inside a call, runs the exported calls nested in the scope on child instead
 * of the call's session (the content handler and the backend work on a
 * connection of their own and never touch the caller's). A child that ran
 * out of time is reset when the scope ends; the caller's session is not. */
struct vd3c_redirect {
    vd3c_session *saved;
    explicit vd3c_redirect(vd3c_session *child);
    ~vd3c_redirect();
    vd3c_redirect(const vd3c_redirect &) = delete;
    vd3c_redirect &operator=(const vd3c_redirect &) = delete;
};
#endif

#endif
