/*
 * File access: open a file of a share into one of 64 handle slots, report its
 * size, read at any offset (one READ, or a whole range with several READs in
 * flight) and close it. The exported entry points (resume.cpp) run these
 * again after a lost connection is restored.
 */
#include <string.h>

#include "api.h"
#include "client.h"
#include "vd3c_sess/readahead.h"

namespace {

vd3c_handle *handle_of(int h)
{
    if (h < 1 || h > VD3C_MAX_HANDLES)
        return NULL;
    vd3c_handle *s = &g_s.handles[h - 1];
    return s->used ? s : NULL;
}

/* A handle that is not open: when a time-out ended the session, the reason
 * (-1), else -6 "bad handle". */
int bad_handle(void)
{
    if (vd3c_broken_check() != 0)
        return VD3C_ENET;
    return vd3c_fail(VD3C_EINVAL, "bad handle");
}

int free_slot(void)
{
    for (int i = 0; i < VD3C_MAX_HANDLES; i++)
        if (!g_s.handles[i].used)
            return i;
    return -1;
}

} /* namespace */

extern "C" {

int vd3c_open_once(const char *share, const char *path)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    int rc = connected();
    if (rc != 0)
        return rc;
    char name[81];
    char prefix[1026];
    rc = vd3c_split_share_arg(share, name, prefix);
    if (rc != 0)
        return fail(rc);
    if (!path || !path[0])
        return fail(vd3c_fail(VD3C_EINVAL, "empty file path"));
    char rel[1026];
    rc = vd3c_join_rel(prefix, path, rel);
    if (rc != 0)
        return fail(rc);
    if (!rel[0])
        return fail(vd3c_fail(VD3C_EINVAL, "empty file path"));
    /* Look for a slot before opening, so that a full table never leaves an
     * open on the server behind. */
    int slot = free_slot();
    if (slot < 0)
        return fail(vd3c_fail(VD3C_ELIMIT, "too many open files (%d)", VD3C_MAX_HANDLES));
    unsigned tid = 0;
    rc = vd3c_tree_find_or_connect(name, &tid);
    if (rc != 0)
        return fail(rc);
    unsigned long long fid[2] = {0, 0};
    long long size = 0, mtime = -1;
    rc = vd3c_create_file(tid, rel, 0, fid, &size, &mtime, "OPEN FILE");
    if (rc != 0)
        return fail(rc);
    vd3c_handle *s = &g_s.handles[slot];
    s->used = 1;
    s->fid = fid[0];
    s->fid_volatile = fid[1];
    s->tid = tid;
    s->size = size < 0 ? 0 : size;
    s->mtime_ms = mtime;
    g_s.n_handles++;
    rc = vd3c_rc_opened(slot + 1, name, rel);
    if (rc != 0) { /* the connection went while the file's id was asked */
        if (s->used) { /* a reset has freed every slot already */
            s->used = 0;
            g_s.n_handles--;
        }
        if (rc == VD3C_ENOMEM)
            (void)vd3c_do_close(tid, fid);
        return fail(rc);
    }
    return slot + 1;
}

long long vd3c_size_once(int h)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    vd3c_lazy_init();
    vd3c_handle *s = handle_of(h);
    if (!s)
        return fail(bad_handle());
    return s->size;
}

int vd3c_read_at_once(int h, long long off, void *buf, int len)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    vd3c_lazy_init();
    vd3c_handle *s = handle_of(h);
    if (!s)
        return fail(bad_handle());
    if (off < 0 || len < 0 || (!buf && len > 0))
        return fail(vd3c_fail(VD3C_EINVAL, "bad offset, length or buffer"));
    if (off >= s->size)
        return 0;
    /* Nothing asked for is nothing read, at any offset. */
    if (len == 0)
        return 0;
    long long left = s->size - off;
    int n = (long long)len < left ? len : (int)left;
    unsigned long long fid[2] = {s->fid, s->fid_volatile};
    if (vd3c_ra_on()) {
        long long r = vd3c_ra_read(h - 1, s->tid, fid, s->size, off, (unsigned char *)buf, n, 0);
        return r < 0 ? fail((int)r) : (int)r;
    }
    int got = vd3c_do_read(s->tid, fid, off, (unsigned char *)buf, n);
    return got < 0 ? fail(got) : got;
}

long long vd3c_read_full_once(int h, long long off, void *buf, long long len)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    vd3c_lazy_init();
    vd3c_handle *s = handle_of(h);
    if (!s)
        return fail(bad_handle());
    if (off < 0 || len < 0 || (!buf && len > 0))
        return fail(vd3c_fail(VD3C_EINVAL, "bad offset, length or buffer"));
    if (off >= s->size || len == 0)
        return 0;
    long long left = s->size - off;
    long long n = len < left ? len : left;
    unsigned long long fid[2] = {s->fid, s->fid_volatile};
    if (vd3c_ra_on()) {
        long long r = vd3c_ra_read(h - 1, s->tid, fid, s->size, off, (unsigned char *)buf, n, 1);
        return r < 0 ? fail((int)r) : r;
    }
    long long got = vd3c_read_full(s->tid, fid, off, (unsigned char *)buf, n);
    if (got < 0)
        return fail((int)got);
    return got;
}

void vd3c_close_once(int h)
{
    vd3c_call call;
    if (call.rc)
        return;
    vd3c_lazy_init();
    vd3c_handle *s = handle_of(h);
    if (!s)
        return;
    unsigned long long fid[2] = {s->fid, s->fid_volatile};
    unsigned tid = s->tid;
    s->used = 0;
    g_s.n_handles--;
    vd3c_ra_forget(h - 1);
    (void)vd3c_do_close(tid, fid);
}

VDSMB3C_API long long vdsmb3c_frame_count(void)
{
    vd3c_call call;
    if (call.rc)
        return 0;
    vd3c_lazy_init();
    return g_s.frames_sent;
}

} /* extern "C" */
