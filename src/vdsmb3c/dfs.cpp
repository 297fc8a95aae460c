/*
 * Following DFS referrals (MS-DFSC 3.1.4.1, MS-SMB2 3.2.4.3): a path of a
 * share is tried where it is named; a server that answers
 * STATUS_PATH_NOT_COVERED (a link, or a DFS root on another server) is
 * asked for the referral of the path (or the cache gives it), and the try is
 * made again at the referral's target with the rest of the path after the
 * DFS path the referral covers.
 *
 * - A target on the server of the session that met the link is another tree
 *   of that session; a target on another server is a session of its own
 *   (one per server, at most VD3C_DFS_PEERS, kept with the first session
 *   until it disconnects), logged on with the same credentials, the same
 *   settings, and refused unless it signs where the first signs, encrypts
 *   where the first encrypts and has a dialect no lower than the first's.
 * - Targets are tried in the referral's order, starting with the one that
 *   last worked: one whose server cannot be reached or whose share cannot
 *   be connected is passed over for the next (failover).
 * - A chain of referrals ends after kMaxHops, or when it comes back to a
 *   place it has been (a loop), each with its own message.
 * - A share the server does not have (BAD_NETWORK_NAME) is asked for as a
 *   DFS root too (a "msdfs proxy" share is only a referral).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "api.h"
#include "client.h"
#include "vd3c_util/alloc.h"

namespace {

constexpr int kMaxHops = 8;

struct place {
    vd3c_session *ses;
    char share[81];
    char *rel; /* VD3C_PATH_CAP bytes */
};

/* The DFS path "\\host\share[\rel]" (MS-DFSC 2.2.2: one leading
 * backslash) on the heap; NULL on no memory. */
char *dfs_path_of(const char *host, const char *share, const char *rel)
{
    size_t n = strlen(host) + strlen(share) + (rel ? strlen(rel) : 0) + 5;
    char *p = (char *)vd3c_malloc(n);
    if (!p)
        return NULL;
    int w = snprintf(p, n, "\\%s\\%s", host, share);
    if (rel && rel[0]) {
        p[w++] = '\\';
        for (size_t i = 0;; i++) {
            p[w + (int)i] = rel[i] == '/' ? '\\' : rel[i];
            if (!rel[i])
                break;
        }
    }
    return p;
}

/* The next component of t (past its leading separators): its start and
 * length; returns where the text after it begins. */
const char *component(const char *t, const char **start, size_t *len)
{
    while (*t == '\\' || *t == '/')
        t++;
    *start = t;
    while (*t && *t != '\\' && *t != '/')
        t++;
    *len = (size_t)(t - *start);
    return t;
}

/* Splits a target "\server\share[\path]" into its parts: 0, or -1 when it
 * has no server or share or they are too long. */
int split_target(const char *t, char host[256], char share[81], const char **rest)
{
    const char *h, *s;
    size_t hl, sl;
    t = component(component(t, &h, &hl), &s, &sl);
    if (hl == 0 || hl > 255 || sl == 0 || sl > 80)
        return -1;
    memcpy(host, h, hl);
    host[hl] = 0;
    memcpy(share, s, sl);
    share[sl] = 0;
    *rest = t;
    return 0;
}

/* The session to reach host with: ses itself, a session a referral reached
 * it with before, or a new one made like ses. NULL with the message set. */
vd3c_session *session_for(vd3c_session *root, vd3c_session *cur, const char *host, int *code)
{
    if (vd3c_casecmp(host, cur->s.host) == 0 && cur->s.authenticated)
        return cur;
    if (vd3c_casecmp(host, root->s.host) == 0 && root->s.authenticated)
        return root;
    /* A referral in a reply nothing verified (the session neither signs nor
     * seals) could come from anyone on the path: the user's logon is not
     * taken to a server it names. A guest logon has nothing to give away. */
    if (!cur->s.signing_on && !cur->s.encrypt_on && !root->s.guest) {
        *code = vd3c_fail(VD3C_EAUTH,
                          "DFS: the referral to %.200s came in a reply of %.200s that was "
                          "neither signed nor encrypted; the logon is not taken to another "
                          "server on its word",
                          host, cur->s.host);
        return NULL;
    }
    vd3c_dfs_state *st = vd3c_dfs_state_of(root);
    if (!st) {
        *code = vd3c_fail(VD3C_ENOMEM, "out of memory");
        return NULL;
    }
    int free_at = -1;
    for (int i = 0; i < VD3C_DFS_PEERS; i++) {
        vd3c_session *p = st->peer[i];
        if (!p) {
            if (free_at < 0)
                free_at = i;
            continue;
        }
        if (vd3c_casecmp(host, p->s.host) == 0) {
            if (p->s.authenticated)
                return p;
            vd3c_session_child_free(p); /* its connection is gone: a new one */
            st->peer[i] = NULL;
            if (free_at < 0)
                free_at = i;
        }
    }
    if (free_at < 0) {
        *code = vd3c_fail(VD3C_ELIMIT,
                          "DFS: the referral leads to a server %.200s beyond the %d other "
                          "servers one session may reach",
                          host, VD3C_DFS_PEERS);
        return NULL;
    }
    vd3c_session *c = vd3c_session_child(root);
    if (!c) {
        *code = vd3c_fail(VD3C_ENOMEM, "out of memory");
        return NULL;
    }
    /* The 3.1.1 NetName is the target's own name, not the first server's. */
    c->set.have_netname = 0;
    c->set.netname[0] = 0;
    int rc = vd3c_connect_on(c, host, root->s.port, root->s.domain, root->s.user, NULL, root);
    if (rc == 0 && root->s.signing_on && !c->s.signing_on)
        rc = vd3c_fail(VD3C_EAUTH, "DFS target %.200s: its session does not sign while the first "
                                   "server's does",
                       host);
    if (rc == 0 && root->conn.dialect > c->conn.dialect)
        rc = vd3c_fail(VD3C_EUNSUPP, "DFS target %.200s: it negotiated dialect 0x%04x, below the "
                                     "first server's 0x%04x",
                       host, (unsigned)c->conn.dialect, (unsigned)root->conn.dialect);
    if (rc == 0 && root->s.encrypt_on && !c->s.encrypt_on) {
        /* The client may encrypt on its own wherever a cipher was agreed. */
        if (c->conn.cipher_algo == VD3C_CIPHER_NONE)
            rc = vd3c_fail(VD3C_EUNSUPP, "DFS target %.200s: no cipher was agreed with it while "
                                         "the first server's session is encrypted",
                           host);
        else
            c->s.encrypt_on = 1;
    }
    if (rc != 0) {
        char why[400];
        snprintf(why, sizeof why, "%s", vd3c_error());
        vd3c_session_child_free(c);
        vd3c_set_error("%s", why);
        *code = rc;
        return NULL;
    }
    st->peer[free_at] = c;
    return c;
}

/* Moves p to the target of entry e that works, starting with the one that
 * last did, with rest (the path after the referral's DFS path) under it:
 * the session, a tree of its share and the new relative path. The first
 * path the hop's result is compared against for a loop is filled in. */
int take_target(vd3c_session *root, place *p, vd3c_dfs_entry *e, const char *rest,
                char **seen, int n_seen)
{
    const vd3c_dfs_referral &r = e->ref;
    char last[400] = "";
    int tried = 0, loops = 0, last_rc = VD3C_ENET;
    for (int k = 0; k < r.n; k++) {
        int i = (e->good + k) % r.n;
        char host[256], share[81];
        const char *tpath = NULL;
        if (split_target(r.target[i], host, share, &tpath) != 0) {
            snprintf(last, sizeof last, "target %.300s is not \\\\server\\share", r.target[i]);
            continue;
        }
        char *joined_in = (char *)vd3c_malloc(strlen(tpath) + strlen(rest) + 2);
        char *rel = (char *)vd3c_malloc(VD3C_PATH_CAP);
        if (!joined_in || !rel) {
            free(joined_in);
            free(rel);
            return vd3c_fail(VD3C_ENOMEM, "out of memory");
        }
        snprintf(joined_in, strlen(tpath) + strlen(rest) + 2, "%s/%s", tpath, rest);
        int rc = vd3c_join_rel("", joined_in, rel);
        free(joined_in);
        if (rc != 0) {
            snprintf(last, sizeof last, "%s", vd3c_error());
            free(rel);
            continue;
        }
        char *where = dfs_path_of(host, share, rel);
        bool loop = false;
        for (int j = 0; where && j < n_seen; j++)
            if (vd3c_casecmp(where, seen[j]) == 0)
                loop = true;
        free(where);
        if (loop) {
            loops++;
            snprintf(last, sizeof last, "target %.300s leads back to a path already visited",
                     r.target[i]);
            free(rel);
            continue;
        }
        tried++;
        rc = 0;
        vd3c_session *s = session_for(root, p->ses, host, &rc);
        unsigned tid = 0;
        if (s)
            rc = vd3c_tree_find_or_connect(s, share, &tid);
        /* A share that is itself only a referral (BAD_NETWORK_NAME) is taken:
         * the next round asks for it. */
        if (s && (rc == 0 || s->s.last_ntstatus == VD3C_ST_BAD_NETWORK_NAME)) {
            vd3c_trace("[dfs] target %d of %.300s: %.200s share %.80s path %.300s\n", i,
                       e->prefix, host, share, rel);
            e->good = i;
            p->ses = s;
            snprintf(p->share, sizeof p->share, "%s", share);
            memcpy(p->rel, rel, strlen(rel) + 1);
            free(rel);
            return 0;
        }
        free(rel);
        if (rc < 0)
            last_rc = rc;
        snprintf(last, sizeof last, "%s", vd3c_error());
        vd3c_trace("[dfs] target %.300s failed: %s\n", r.target[i], last);
    }
    if (loops > 0 && tried == 0)
        return vd3c_fail(VD3C_EPROTO, "DFS: the referrals for %.300s form a loop (%s)", e->prefix,
                         last);
    /* The code of the last target's failure: a refused logon stays one. */
    return vd3c_fail(last_rc, "DFS: none of the %d target%s of %.300s could be reached; the "
                              "last: %.400s",
                     r.n, r.n == 1 ? "" : "s", e->prefix, last);
}

} // namespace

extern "C" {

void vd3c_dfs_forget(vd3c_session *ses)
{
    if (!ses->dfs)
        return;
    /* The files opened on the sessions about to go end with them: their
     * handle numbers now name files their session closed. */
    for (int i = 0; i < VD3C_MAX_HANDLES; i++) {
        vd3c_handle *h = &ses->s.handles[i];
        if (!h->peer)
            continue;
        if (h->used) {
            ses->s.dead_handles |= 1ull << i;
            ses->s.n_handles--;
        }
        h->used = 0;
        h->peer = NULL;
    }
    for (vd3c_session *&p : ses->dfs->peer) {
        vd3c_session_child_free(p);
        p = NULL;
    }
    vd3c_dfs_free(ses);
}

int vd3c_dfs_run(vd3c_session *ses, const char *share, const char *rel, vd3c_dfs_try attempt,
                 void *ctx)
{
    place p = {};
    p.ses = ses;
    snprintf(p.share, sizeof p.share, "%s", share);
    p.rel = (char *)vd3c_malloc(VD3C_PATH_CAP);
    if (!p.rel)
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    snprintf(p.rel, VD3C_PATH_CAP, "%s", rel ? rel : "");
    char *seen[kMaxHops + 2] = {};
    int n_seen = 0;
    int rc = 0;
    for (int hop = 0;; hop++) {
        char *full = dfs_path_of(p.ses->s.host, p.share, p.rel);
        if (!full) {
            rc = vd3c_fail(VD3C_ENOMEM, "out of memory");
            break;
        }
        seen[n_seen++] = full;
        unsigned tid = 0;
        rc = vd3c_tree_find_or_connect(p.ses, p.share, &tid);
        bool refer = false;
        size_t rest_at = 0;
        vd3c_dfs_entry *e = NULL;
        bool no_tree = rc != 0;
        if (rc != 0) {
            /* A share the server has not (a "msdfs proxy" share, or a root
             * on another server) may still be a DFS root: ask, unless the
             * cache knows. */
            refer = p.ses->s.last_ntstatus == VD3C_ST_BAD_NETWORK_NAME &&
                    p.ses->conn.server_dfs && vd3c_casecmp(p.share, "IPC$") != 0;
            if (refer)
                e = vd3c_dfs_lookup(p.ses, full, &rest_at);
        } else if (vd3c_tree_is_dfs(p.ses, tid) &&
                   (e = vd3c_dfs_lookup(p.ses, full, &rest_at)) != NULL) {
            refer = true; /* the cache knows where it is */
        } else {
            rc = attempt(ctx, p.ses, tid, p.share, p.rel);
            refer = rc != 0 && p.ses->s.last_ntstatus == VD3C_ST_PATH_NOT_COVERED;
            if (rc == 0)
                break;
        }
        if (!refer)
            break;
        char why[400];
        snprintf(why, sizeof why, "%s", vd3c_error());
        if (hop >= kMaxHops) {
            rc = vd3c_fail(VD3C_EPROTO, "DFS: more than %d referrals for %.300s; the last "
                                        "server said: %.300s",
                           kMaxHops, seen[0], why);
            break;
        }
        if (!e) {
            vd3c_dfs_referral *r = (vd3c_dfs_referral *)vd3c_malloc(sizeof *r);
            /* A share the server has not is asked for as a root
             * ("\\server\share", MS-DFSC 3.1.4.1), a path in a tree as it is. */
            char *ask = no_tree ? dfs_path_of(p.ses->s.host, p.share, NULL) : NULL;
            if (!r || (no_tree && !ask)) {
                free(r);
                free(ask);
                rc = vd3c_fail(VD3C_ENOMEM, "out of memory");
                break;
            }
            int failed = rc;
            rc = vd3c_dfs_ask(p.ses, ask ? ask : full, r);
            free(ask);
            if (rc != 0 && no_tree && hop == 0 && p.ses->s.last_ntstatus != 0 &&
                rc != VD3C_ENET) {
                /* The server refused the referral too (Samba: NOT_FOUND): no
                 * DFS root by that name, the share is missing as the tree
                 * connect said. */
                vd3c_set_error("%s", why);
                rc = failed;
            }
            if (rc == 0) {
                e = vd3c_dfs_remember(p.ses, full, r);
                if (!e)
                    rc = vd3c_fail(VD3C_EPROTO, "DFS: the referral for %.300s names a DFS path "
                                                "%.300s that does not cover it",
                                   full, r->dfs_path);
            }
            free(r);
            if (rc != 0)
                break;
            rest_at = strlen(e->prefix);
        }
        const char *rest = full + rest_at;
        rc = take_target(ses, &p, e, rest, seen, n_seen);
        if (rc != 0)
            break;
    }
    for (int i = 0; i < n_seen; i++)
        free(seen[i]);
    free(p.rel);
    return rc;
}

} /* extern "C" */
