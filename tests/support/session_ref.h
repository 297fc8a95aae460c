// The record of the calling thread's current session, looked up by id in
// the session table, for tests that drive the engine's internal functions
// (which take the record as their first argument) or check what a call
// left in it.
#ifndef VD3CT_SESSION_REF_H
#define VD3CT_SESSION_REF_H

#include "vdsmb3c_internal.h"

inline vd3c_session *vd3ct_ses() { return vd3c_session_peek(vdsmb3c_session_current()); }

#endif
