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
    vd3c_call();
    ~vd3c_call();
    vd3c_call(const vd3c_call &) = delete;
    vd3c_call &operator=(const vd3c_call &) = delete;
};
#endif

#endif
