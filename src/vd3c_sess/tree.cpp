/*
 * TREE_CONNECT and the per-session tree cache (at most 8 trees). A share that
 * is already connected answers from the cache without any exchange. Every
 * tree handed out belongs to a session whose negotiation was checked
 * (validate.cpp).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vdsmb3c_internal.h"
#include "vd3c_util/alloc.h"

namespace {
constexpr unsigned kShareCapDfs = 0x00000008u;     /* SMB2_SHARE_CAP_DFS */
constexpr unsigned kShareFlagDfsAny = 0x00000003u; /* SMB2_SHAREFLAG_DFS | _DFS_ROOT */

const vd3c_tree *tree_of(const vd3c_session *ses, unsigned tid)
{
    for (int i = 0; i < VD3C_MAX_TREES; i++)
        if (ses->s.trees[i].used && ses->s.trees[i].tid == tid)
            return &ses->s.trees[i];
    return NULL;
}
} // namespace

extern "C" {

int vd3c_tree_is_dfs(const vd3c_session *ses, unsigned tid)
{
    const vd3c_tree *t = tid ? tree_of(ses, tid) : NULL;
    return t && t->dfs ? 1 : 0;
}

unsigned vd3c_tree_hdr_flags(const vd3c_session *ses, unsigned cmd, unsigned tid)
{
    /* MS-SMB2 3.2.4.3: a CREATE on a DFS share is a DFS operation. */
    return cmd == SMB2_CREATE && vd3c_tree_is_dfs(ses, tid) ? VD3C_FLAG_DFS_OPERATIONS : 0;
}

int vd3c_create_request_on(vd3c_session *ses, unsigned tid, vd3c_buf *b, const char *rel,
                           int want_dir)
{
    return vd3c_create_request_on_cc(ses, tid, b, rel, want_dir, NULL);
}

int vd3c_create_request_on_cc(vd3c_session *ses, unsigned tid, vd3c_buf *b, const char *rel,
                              int want_dir, const vd3c_cc_req *cc)
{
    const vd3c_tree *t = tid ? tree_of(ses, tid) : NULL;
    if (!t || !t->dfs)
        return vd3c_create_request_cc(b, rel, want_dir, cc);
    /* MS-SMB2 2.2.13, 3.2.4.3: with SMB2_FLAGS_DFS_OPERATIONS the name is
     * the DFS path "server\share[\path]" (no leading separator), the
     * server named as the tree connect named it. */
    size_t rl = rel ? strlen(rel) : 0;
    size_t cap = strlen(ses->s.host) + strlen(t->name) + rl + 4;
    char *name = (char *)vd3c_malloc(cap);
    if (!name)
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    int w = snprintf(name, cap, "%s\\%s", ses->s.host[0] ? ses->s.host : "s", t->name);
    if (rl) {
        name[w++] = '\\';
        for (size_t i = 0; i <= rl; i++)
            name[w + (int)i] = rel[i] == '/' ? '\\' : rel[i];
    }
    int rc = vd3c_create_request_cc(b, name, want_dir, cc);
    free(name);
    return rc;
}

int vd3c_tree_find_or_connect(vd3c_session *ses, const char *share, unsigned *tid_out)
{
    if (!share || !share[0])
        return vd3c_fail(VD3C_EINVAL, "empty share name");

    for (int i = 0; i < VD3C_MAX_TREES; i++) {
        if (ses->s.trees[i].used && vd3c_casecmp(ses->s.trees[i].name, share) == 0) {
            int rc = vd3c_negotiate_check(ses, ses->s.trees[i].tid);
            if (rc != 0)
                return rc;
            if (tid_out)
                *tid_out = ses->s.trees[i].tid;
            return 0;
        }
    }

    int slot = -1;
    for (int i = 0; i < VD3C_MAX_TREES; i++) {
        if (!ses->s.trees[i].used) {
            slot = i;
            break;
        }
    }
    if (slot < 0)
        return vd3c_fail(VD3C_ELIMIT, "more than %d trees on one session", VD3C_MAX_TREES);

    /* MS-SMB2 2.2.9: "\\server\share" with the server named as the caller
     * named it (a name, an IPv4 or an IPv6 address). */
    char path[352];
    snprintf(path, sizeof path, "\\\\%.255s\\%.80s", ses->s.host[0] ? ses->s.host : "s",
             vd3c_casecmp(share, "IPC$") == 0 ? "IPC$" : share);

    uint8_t u16[704];
    int ulen = 0;
    if (vd3c_utf8_to_utf16le(path, u16, (int)sizeof u16, &ulen) != 0)
        return vd3c_fail(VD3C_ENOMEM, "out of memory");

    vd3c_buf b = {};
    vd3c_w16(&b, 9);
    vd3c_w16(&b, 0);
    vd3c_w16(&b, VD3C_HDR_LEN + 8);
    vd3c_w16(&b, (unsigned)ulen);
    vd3c_buf_put(&b, u16, (size_t)ulen);
    if (b.oom) {
        vd3c_buf_free(&b);
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    }
    int rc = vd3c_cmd_ok(ses, SMB2_TREE_CONNECT, (const unsigned char *)b.p, b.n, 0,
                         ses->s.session_id, "TREE_CONNECT");
    vd3c_buf_free(&b);
    if (rc != 0) {
        unsigned st = ses->conn.rep_n >= 12 ? vd3c_r32(ses->conn.rep + 8) : 0;
        /* Samba answers a share at its "max connections" so. */
        if (st == VD3C_ST_INSUFFICIENT_RESOURCES)
            vd3c_set_error("TREE_CONNECT %.80s: the share has as many connections as the server "
                           "allows it; try again later: INSUFFICIENT_RESOURCES (0x%08x)",
                           share, st);
        /* Samba refuses the tree of a share that needs encryption with
         * ACCESS_DENIED when no cipher was agreed: say so, it is no
         * question of the password. */
        if (ses->conn.rep_n >= 12 && vd3c_r32(ses->conn.rep + 8) == VD3C_ST_ACCESS_DENIED &&
            ses->conn.dialect >= 0x0300 && ses->conn.cipher_algo == VD3C_CIPHER_NONE)
            vd3c_set_error("TREE_CONNECT %.80s: access denied, or the share needs encryption and "
                           "no cipher could be agreed with the server: ACCESS_DENIED (0x%08x)",
                           share, VD3C_ST_ACCESS_DENIED);
        return rc;
    }

    /* vd3c_cmd_ok lets warnings such as BUFFER_OVERFLOW through as 0 (its
     * message names them); only a success reply connects a tree. */
    if (ses->conn.rep_n < VD3C_HDR_LEN || vd3c_r32(ses->conn.rep + 8) != 0)
        return VD3C_EPROTO;
    unsigned tid = vd3c_r32(ses->conn.rep + 36);
    unsigned flags =
        ses->conn.rep_n >= VD3C_HDR_LEN + 8 ? vd3c_r32(ses->conn.rep + VD3C_HDR_LEN + 4) : 0;
    unsigned caps =
        ses->conn.rep_n >= VD3C_HDR_LEN + 12 ? vd3c_r32(ses->conn.rep + VD3C_HDR_LEN + 8) : 0;
    vd3c_trace("[tc] tid=%u shareflags=0x%08x caps=0x%08x repn=%zu\n", tid, flags, caps,
               ses->conn.rep_n);
    if (tid == 0)
        return vd3c_fail(VD3C_EPROTO, "TREE_CONNECT did not assign a TreeId");

    vd3c_tree *t = &ses->s.trees[slot];
    t->used = 1;
    t->tid = tid;
    t->encrypt = (flags & 0x00008000u) ? 1 : 0;
    /* MS-SMB2 3.2.5.5: TreeConnect.IsDfsShare from SMB2_SHARE_CAP_DFS; the
     * DFS and DFS-root share flags (2.2.10) say the same of a root. */
    t->dfs = ((caps & kShareCapDfs) || (flags & kShareFlagDfsAny)) ? 1 : 0;
    snprintf(t->name, sizeof t->name, "%.80s", share);
    ses->s.n_trees++;

    if (t->encrypt && ses->conn.cipher_algo == VD3C_CIPHER_NONE)
        return vd3c_fail(VD3C_EUNSUPP,
                         "the share demands encryption (SSE) but no cipher was negotiated");
    /* MS-SMB2 3.2.5.5: the negotiation is validated right after the first
     * tree connect, before any other request of the session. */
    rc = vd3c_negotiate_check(ses, tid);
    if (rc != 0)
        return rc;
    if (tid_out)
        *tid_out = tid;
    return 0;
}

} /* extern "C" */
