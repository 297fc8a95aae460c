/* Settings document and session report (first version). */
#include "api.h"
extern "C" {
VDSMB3C_API int vdsmb3c_connect_json(const char *)
{
    vd3c_lazy_init();
    return fail(vd3c_fail(VD3C_EUNSUPP, "not available yet"));
}
VDSMB3C_API const char *vdsmb3c_session_json(void) { return ""; }
}
