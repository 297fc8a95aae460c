// The record of the calling thread's current session, looked up by id in
// the session table, for tests that drive the engine's internal functions
// (which take the record as their first argument) or check what a call
// left in it.
#ifndef VD3CT_SESSION_REF_H
#define VD3CT_SESSION_REF_H

#include <stdlib.h>

#include "vdsmb3c_internal.h"

inline vd3c_session *vd3ct_ses() { return vd3c_session_peek(vdsmb3c_session_current()); }

// For tests that drive the engine's functions without a connect: sets (or
// unsets) a variable and resolves the current session's settings again, as
// the next connect would.
inline void vd3ct_setenv(const char *k, const char *v, int over)
{
    setenv(k, v, over);
    if (vd3c_session *s = vd3ct_ses())
        vd3c_settings_resolve(s);
}
inline void vd3ct_unsetenv(const char *k)
{
    unsetenv(k);
    if (vd3c_session *s = vd3ct_ses())
        vd3c_settings_resolve(s);
}

#endif
