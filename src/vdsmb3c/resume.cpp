/*
 * The exported file and share calls: each runs its request once, and when
 * the connection or the session turns out to be lost, restores the session
 * (vd3c_sess/reconnect.cpp) and runs it again (resumable, api.h). Every call
 * repeated this way is read-only (CREATE for reading, READ, QUERY_INFO, the
 * share enumeration's pipe exchange on a new session), so a request whose
 * reply was lost is safe to send again.
 */
#include "api.h"

extern "C" {

VDSMB3C_API int vdsmb3c_open(const char *share, const char *path)
{
    return (int)resumable(0, [&] { return (long long)vd3c_open_once(share, path); });
}

VDSMB3C_API long long vdsmb3c_size(int h)
{
    return resumable(h, [&] { return vd3c_size_once(h); });
}

VDSMB3C_API int vdsmb3c_read_at(int h, long long off, void *buf, int len)
{
    return (int)resumable(h, [&] { return (long long)vd3c_read_at_once(h, off, buf, len); });
}

VDSMB3C_API long long vdsmb3c_read_full(int h, long long off, void *buf, long long len)
{
    return resumable(h, [&] { return vd3c_read_full_once(h, off, buf, len); });
}

VDSMB3C_API void vdsmb3c_close(int h)
{
    vd3c_lazy_init();
    vd3c_rc_closed(h);
    vd3c_close_once(h);
}

VDSMB3C_API int vdsmb3c_shares(void)
{
    return (int)resumable(0, [] { return (long long)vd3c_shares_once(); });
}

} /* extern "C" */
