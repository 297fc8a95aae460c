/*
 * vdsmb3c_selftest: the known-answer self-test of the cryptographic
 * primitives. Needs no session and does not initialise the library.
 */
#include "api.h"

extern "C" {

VDSMB3C_API int vdsmb3c_selftest(void)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    vd3c_session *const ses = call.ses;
    int r = vd3c_selftest_run();
    if (r == 0)
        return 0;
    return fail(ses, vd3c_fail(VD3C_EPROTO, "selftest vector %d failed", -r));
}

} /* extern "C" */
