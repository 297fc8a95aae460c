/*
 * DFS referrals of a session: FSCTL_DFS_GET_REFERRALS on IPC$ (MS-SMB2
 * 3.2.4.20.3, MS-DFSC 3.1.4.2) and the referral cache (MS-DFSC 3.1.4: an
 * entry per DFS path prefix, kept for the referral's TimeToLive).
 *
 * Paths here are DFS paths with backslashes, "\\host\share\link\rest". A
 * cache entry covers the first components of the requests it was asked for
 * as this session names the server (the server may write its own name or
 * address in the referral's DFS path): as many components as the
 * referral's DFS path has, the server component compared as the request
 * wrote it.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vdsmb3c_internal.h"
#include "vd3c_util/alloc.h"

namespace {

constexpr size_t kIoctlReplyFixed = 48;
/* The most output a referral may have: 64 entries of a few paths each fit
 * in far less. */
constexpr unsigned kMaxReferralOut = 56 * 1024;
/* A TimeToLive of 0 still serves the request that asked; longer than a day
 * is held a day. */
constexpr long long kMaxTtlMs = 24ll * 3600 * 1000;

/* Components of a DFS path ("\\a\b\c" has 3). */
int components(const char *p)
{
    int n = 0;
    bool in = false;
    for (; *p; p++) {
        if (*p == '\\' || *p == '/') {
            in = false;
        } else if (!in) {
            in = true;
            n++;
        }
    }
    return n;
}

/* Where the (k+1)-th component of p starts past its separator, or the end:
 * the length of the prefix of k components (without a trailing separator). */
size_t prefix_len(const char *p, int k)
{
    size_t i = 0;
    int n = 0;
    while (p[i]) {
        while (p[i] == '\\' || p[i] == '/')
            i++;
        if (!p[i] || n == k)
            break;
        while (p[i] && p[i] != '\\' && p[i] != '/')
            i++;
        n++;
        if (n == k)
            return i;
    }
    return n == k ? i : 0;
}

/* path begins with prefix (case-insensitive ASCII), at a component end. */
bool covers(const char *prefix, const char *path)
{
    size_t n = strlen(prefix);
    if (n == 0 || strlen(path) < n)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char a = (unsigned char)prefix[i], b = (unsigned char)path[i];
        if (a >= 'A' && a <= 'Z')
            a = (unsigned char)(a + 32);
        if (b >= 'A' && b <= 'Z')
            b = (unsigned char)(b + 32);
        if (a != b)
            return false;
    }
    return path[n] == 0 || path[n] == '\\' || path[n] == '/';
}

} // namespace

extern "C" {

vd3c_dfs_state *vd3c_dfs_state_of(vd3c_session *ses)
{
    if (!ses->dfs)
        ses->dfs = (vd3c_dfs_state *)vd3c_calloc(1, sizeof *ses->dfs);
    return ses->dfs;
}

void vd3c_dfs_free(vd3c_session *ses)
{
    free(ses->dfs);
    ses->dfs = NULL;
}

int vd3c_dfs_ask(vd3c_session *ses, const char *path, vd3c_dfs_referral *r)
{
    vd3c_dfs_state *st = vd3c_dfs_state_of(ses);
    if (!st)
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    unsigned tid = 0;
    int rc = vd3c_tree_find_or_connect(ses, "IPC$", &tid);
    if (rc != 0)
        return rc;
    /* REQ_GET_DFS_REFERRAL: 2 bytes and the name with its NUL. */
    size_t in_cap = 2 * strlen(path) + 8;
    unsigned char *in = (unsigned char *)vd3c_malloc(in_cap);
    if (!in)
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    int in_len = vd3c_dfs_request(path, in, in_cap);
    if (in_len < 0) {
        free(in);
        return vd3c_fail(VD3C_EINVAL, "DFS referral: the path is not valid UTF-8");
    }
    unsigned max_out = kMaxReferralOut;
    if (ses->conn.max_transact && ses->conn.max_transact < max_out)
        max_out = (unsigned)ses->conn.max_transact;

    vd3c_buf b = {};
    vd3c_fsctl_body(&b, VD3C_FSCTL_DFS_GET_REFERRALS, (unsigned)in_len, 0, max_out);
    vd3c_buf_put(&b, in, (size_t)in_len);
    free(in);
    st->referrals_asked++;
    vd3c_reply rp;
    rc = vd3c_send_buf(ses, &b, SMB2_IOCTL, tid, &rp);
    if (rc != 0)
        return rc;
    if (rp.status != 0) {
        int code = vd3c_st_map(rp.status, VD3C_ENOTFOUND);
        vd3c_set_error("DFS referral for %.300s: the server %.200s gave none: %s (0x%08x)", path,
                       ses->s.host, vd3c_ntstatus_name(rp.status), rp.status);
        return code ? code : VD3C_EPROTO;
    }
    if (rp.body_len < kIoctlReplyFixed)
        return vd3c_fail(VD3C_EPROTO, "DFS referral: the IOCTL reply is too short");
    unsigned ooff = vd3c_r32(rp.body + 32);
    unsigned ocnt = vd3c_r32(rp.body + 36);
    if (ocnt == 0 || ooff < VD3C_HDR_LEN || ooff > rp.frame_len || ocnt > rp.frame_len - ooff ||
        ocnt > max_out)
        return vd3c_fail(VD3C_EPROTO, "DFS referral: the IOCTL reply's output lies outside the "
                                      "frame");
    char why[160] = "";
    if (vd3c_dfs_parse(rp.frame + ooff, ocnt, r, why, sizeof why) != 0)
        return vd3c_fail(VD3C_EPROTO, "DFS referral for %.300s from %.200s refused: %s", path,
                         ses->s.host, why);
    vd3c_trace("[dfs] referral v%d for %.300s: dfs_path=%.300s consumed=%u root=%d ttl=%u n=%d "
               "first=%.300s\n",
               r->version, path, r->dfs_path, r->path_consumed, r->root, r->ttl, r->n,
               r->target[0]);
    return 0;
}

vd3c_dfs_entry *vd3c_dfs_lookup(vd3c_session *ses, const char *path, size_t *rest_at)
{
    if (!ses->dfs)
        return NULL;
    long long now = vd3c_now_ms();
    vd3c_dfs_entry *best = NULL;
    size_t best_n = 0;
    for (vd3c_dfs_entry &e : ses->dfs->cache) {
        if (!e.used)
            continue;
        if (now >= e.expires_ms) {
            e.used = 0;
            continue;
        }
        size_t n = strlen(e.prefix);
        if (n > best_n && covers(e.prefix, path)) {
            best = &e;
            best_n = n;
        }
    }
    if (best) {
        best->used_ms = now;
        if (rest_at)
            *rest_at = best_n;
    }
    return best;
}

vd3c_dfs_entry *vd3c_dfs_remember(vd3c_session *ses, const char *path, const vd3c_dfs_referral *r)
{
    vd3c_dfs_state *st = vd3c_dfs_state_of(ses);
    if (!st)
        return NULL;
    int k = components(r->dfs_path);
    if (k < 2 || k > components(path))
        return NULL;
    size_t n = prefix_len(path, k);
    if (n == 0 || n >= VD3C_DFS_PATH_MAX)
        return NULL;
    /* The same prefix again, else a free slot, else the least recently used. */
    vd3c_dfs_entry *slot = NULL;
    for (vd3c_dfs_entry &e : st->cache) {
        if (e.used && strlen(e.prefix) == n && covers(e.prefix, path)) {
            slot = &e;
            break;
        }
    }
    for (vd3c_dfs_entry &e : st->cache)
        if (!slot && !e.used)
            slot = &e;
    if (!slot) {
        slot = &st->cache[0];
        for (vd3c_dfs_entry &e : st->cache)
            if (e.used_ms < slot->used_ms)
                slot = &e;
    }
    long long now = vd3c_now_ms();
    long long ttl = (long long)r->ttl * 1000;
    slot->used = 1;
    slot->used_ms = now;
    slot->expires_ms = now + (ttl > kMaxTtlMs ? kMaxTtlMs : ttl);
    slot->good = 0;
    memcpy(slot->prefix, path, n);
    slot->prefix[n] = 0;
    slot->ref = *r;
    return slot;
}

} /* extern "C" */
