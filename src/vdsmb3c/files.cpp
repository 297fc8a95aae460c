/* File access API (first version). */
#include "api.h"
extern "C" {
VDSMB3C_API int vdsmb3c_open(const char *, const char *)
{
    int rc = connected();
    if (rc)
        return rc;
    return fail(vd3c_fail(VD3C_EUNSUPP, "not available yet"));
}
VDSMB3C_API long long vdsmb3c_size(int) { return VD3C_EINVAL; }
VDSMB3C_API int vdsmb3c_read_at(int, long long, void *, int) { return VD3C_EINVAL; }
VDSMB3C_API void vdsmb3c_close(int) {}
VDSMB3C_API long long vdsmb3c_frame_count(void)
{
    vd3c_lazy_init();
    return g_s.frames_sent;
}
}
