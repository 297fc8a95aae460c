/*
 * The exported file and share calls: each runs its request once, and when
 * the connection or the session turns out to be lost, restores the session
 * (vd3c_sess/reconnect.cpp) and runs it again (resumable, api.h). Every call
 * repeated this way is read-only (CREATE for reading, READ, QUERY_INFO of
 * the file id or of a size refresh, the
 * share enumeration's pipe exchange on a new session), so a request whose
 * reply was lost is safe to send again.
 */
#include "api.h"

extern "C" {

VDSMB3C_API int vdsmb3c_open(const char *share, const char *path)
{
    return (int)resumable(
        0, [&](vd3c_session *ses) { return (long long)vd3c_open_once(ses, share, path); });
}

VDSMB3C_API long long vdsmb3c_size(int h)
{
    return resumable(h, [&](vd3c_session *ses) { return vd3c_size_once(ses, h); });
}

VDSMB3C_API long long vdsmb3c_size_refresh(int h)
{
    return resumable(h, [&](vd3c_session *ses) { return vd3c_size_refresh_once(ses, h); });
}

VDSMB3C_API int vdsmb3c_read_at(int h, long long off, void *buf, int len)
{
    return (int)resumable(
        h, [&](vd3c_session *ses) { return (long long)vd3c_read_at_once(ses, h, off, buf, len); });
}

/* While reconnection is armed a long range is read in pieces of
 * kResumePiece bytes (the reader's window is as large, so the pipeline
 * hardly drains between them): a lost connection then costs at most the
 * piece it interrupted, read again on the restored session, not the whole
 * range. */
constexpr long long kResumePiece = 16ll << 20;

VDSMB3C_API long long vdsmb3c_read_full(int h, long long off, void *buf, long long len)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    vd3c_session *const ses = call.ses;
    vd3c_lazy_init(ses);
    if (!vd3c_rc_armed(ses) || !buf || off < 0 || len <= kResumePiece)
        return resumable(
            h, [&](vd3c_session *ses) { return vd3c_read_full_once(ses, h, off, buf, len); });
    long long done = 0;
    while (done < len) {
        long long n = len - done < kResumePiece ? len - done : kResumePiece;
        unsigned char *at = (unsigned char *)buf + done;
        long long got = resumable(
            h, [&](vd3c_session *ses) { return vd3c_read_full_once(ses, h, off + done, at, n); });
        if (got < 0)
            return got;
        done += got;
        if (got < n) /* the end of the file */
            break;
    }
    return done;
}

VDSMB3C_API void vdsmb3c_close(int h)
{
    vd3c_call call;
    if (call.rc)
        return;
    vd3c_session *const ses = call.ses;
    vd3c_lazy_init(ses);
    vd3c_rc_closed(ses, h);
    vd3c_close_once(ses, h);
}

VDSMB3C_API int vdsmb3c_shares(void)
{
    return (int)resumable(0, [](vd3c_session *ses) { return (long long)vd3c_shares_once(ses); });
}

} /* extern "C" */
