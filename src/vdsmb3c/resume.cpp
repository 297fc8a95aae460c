/*
 * The exported file and share calls: each runs its request once, and when
 * the connection or the session turns out to be lost, restores the session
 * (vd3c_sess/reconnect.cpp) and runs it again. Every call repeated this way
 * is read-only (CREATE for reading, READ, QUERY_INFO, the share
 * enumeration's pipe exchange), so a request whose reply was lost is safe to
 * send again.
 */
#include "api.h"

extern "C" {

VDSMB3C_API int vdsmb3c_open(const char *share, const char *path)
{
    vd3c_lazy_init();
    vd3c_rc_call c = {};
    for (;;) {
        int rc = vd3c_rc_enter(&c, 0);
        if (rc != 0)
            return fail(rc);
        rc = vd3c_open_once(share, path);
        if (rc >= 0 || !vd3c_rc_again(&c, &rc))
            return rc < 0 ? fail(rc) : rc;
    }
}

VDSMB3C_API long long vdsmb3c_size(int h)
{
    vd3c_lazy_init();
    vd3c_rc_call c = {};
    int rc = vd3c_rc_enter(&c, h);
    if (rc != 0)
        return fail(rc);
    return vd3c_size_once(h);
}

VDSMB3C_API int vdsmb3c_read_at(int h, long long off, void *buf, int len)
{
    vd3c_lazy_init();
    vd3c_rc_call c = {};
    for (;;) {
        int rc = vd3c_rc_enter(&c, h);
        if (rc != 0)
            return fail(rc);
        rc = vd3c_read_at_once(h, off, buf, len);
        if (rc >= 0 || !vd3c_rc_again(&c, &rc))
            return rc < 0 ? fail(rc) : rc;
    }
}

VDSMB3C_API long long vdsmb3c_read_full(int h, long long off, void *buf, long long len)
{
    vd3c_lazy_init();
    vd3c_rc_call c = {};
    for (;;) {
        int rc = vd3c_rc_enter(&c, h);
        if (rc != 0)
            return fail(rc);
        long long got = vd3c_read_full_once(h, off, buf, len);
        if (got >= 0)
            return got;
        rc = (int)got;
        if (!vd3c_rc_again(&c, &rc))
            return fail(rc);
    }
}

VDSMB3C_API void vdsmb3c_close(int h)
{
    vd3c_lazy_init();
    vd3c_rc_closed(h);
    vd3c_close_once(h);
}

VDSMB3C_API int vdsmb3c_shares(void)
{
    vd3c_lazy_init();
    vd3c_rc_call c = {};
    for (;;) {
        int rc = vd3c_rc_enter(&c, 0);
        if (rc != 0)
            return fail(rc);
        rc = vd3c_shares_once();
        if (rc >= 0 || !vd3c_rc_again(&c, &rc))
            return rc < 0 ? fail(rc) : rc;
    }
}

} /* extern "C" */
