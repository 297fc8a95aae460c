/* Share enumeration (first version). */
#include "api.h"
extern "C" {
VDSMB3C_API int vdsmb3c_shares(void)
{
    int rc = connected();
    if (rc)
        return rc;
    return fail(vd3c_fail(VD3C_EUNSUPP, "share enumeration is not available yet"));
}
VDSMB3C_API const char *vdsmb3c_share_name(int i)
{
    vd3c_lazy_init();
    if (i < 0 || i >= g_s.n_shares)
        return "";
    return g_s.share_names[i];
}
}
