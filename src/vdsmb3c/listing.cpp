/*
 * Directory listing API: split host paths, list a folder into the listing
 * document, hand out the document or one entry of it, hidden-name rule.
 *
 * One entry is handed out from an index of the document's items (offset
 * and length of each), built by one pass over the text on the first
 * vdsmb3c_item_json after the listing changed and dropped with the listing
 * (vd3c_list_clear): every later call copies one item, whatever the size of
 * the folder.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "api.h"
#include "client.h"
#include "vd3c_util/alloc.h"

namespace {

constexpr int kShareMax = 80;

bool is_sep(char c) { return c == '/' || c == '\\'; }

/* Skips leading separators; name and len give the share run, the return value
 * the text after it. */
const char *share_run(const char *p, const char **name, size_t *len)
{
    while (*p && is_sep(*p))
        p++;
    const char *s = p;
    while (*p && !is_sep(*p))
        p++;
    *name = s;
    *len = (size_t)(p - s);
    return p;
}

/* ---- the item index ------------------------------------------------------ */

/* The scanner trusts nothing but the text: every skip fails (NULL) on a
 * text that ends or nests too deep before the value does. */
constexpr int kMaxDepth = 64;

const char *skip_ws(const char *p)
{
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        p++;
    return p;
}

/* p at '"': past the closing quote. */
const char *skip_str(const char *p)
{
    for (p++; *p; p++) {
        if (*p == '\\') {
            if (!p[1])
                return NULL;
            p++;
        } else if (*p == '"') {
            return p + 1;
        }
    }
    return NULL;
}

/* p at a value: past its end. */
const char *skip_value(const char *p)
{
    if (*p == '"')
        return skip_str(p);
    if (*p != '{' && *p != '[') {
        const char *s = p;
        while (*p && !strchr(",:]} \t\n\r\"{[", *p))
            p++;
        return p != s ? p : NULL;
    }
    char open[kMaxDepth];
    int depth = 0;
    for (; *p; p++) {
        char c = *p;
        if (c == '"') {
            p = skip_str(p);
            if (!p)
                return NULL;
            p--;
        } else if (c == '{' || c == '[') {
            if (depth == kMaxDepth)
                return NULL;
            open[depth++] = c;
        } else if (c == '}' || c == ']') {
            if (depth == 0 || open[depth - 1] != (c == '}' ? '{' : '['))
                return NULL;
            if (--depth == 0)
                return p + 1;
        }
    }
    return NULL;
}

/* The value of the first member named "items" of the root object, NULL
 * when there is none. */
const char *items_value(const char *p)
{
    p = skip_ws(p);
    if (*p != '{')
        return NULL;
    p = skip_ws(p + 1);
    while (*p == '"') {
        const char *k = p;
        const char *ke = skip_str(p);
        if (!ke)
            return NULL;
        bool is_items = ke - k == 7 && memcmp(k, "\"items\"", 7) == 0;
        p = skip_ws(ke);
        if (*p != ':')
            return NULL;
        p = skip_ws(p + 1);
        if (is_items)
            return p;
        const char *ve = skip_value(p);
        if (!ve)
            return NULL;
        p = skip_ws(ve);
        if (*p != ',')
            return NULL;
        p = skip_ws(p + 1);
    }
    return NULL;
}

/* Builds the index of l->json; 0, or -11 with the listing left without one. */
int index_build(vd3c_list *l)
{
    free(l->ix);
    l->ix = NULL;
    l->ix_n = 0;
    l->ix_of = NULL;
    const char *arr = items_value(l->json);
    /* The array must be whole before any element of it is handed out. */
    if (arr && *arr == '[' && skip_value(arr)) {
        size_t cap = 0, n = 0;
        size_t *ix = NULL;
        const char *p = skip_ws(arr + 1);
        while (*p != ']') {
            const char *e = skip_value(p);
            if (!e)
                break; /* cannot happen: the array was skipped whole */
            if (n == cap) {
                size_t nc = cap ? cap * 2 : 64;
                size_t *g = (size_t *)vd3c_realloc(ix, nc * 2 * sizeof *g);
                if (!g) {
                    free(ix);
                    return vd3c_fail(VD3C_ENOMEM, "out of memory");
                }
                ix = g;
                cap = nc;
            }
            ix[2 * n] = (size_t)(p - l->json);
            ix[2 * n + 1] = (size_t)(e - p);
            n++;
            p = skip_ws(e);
            if (*p == ',')
                p = skip_ws(p + 1);
            else if (*p != ']')
                break;
        }
        if (n > (size_t)INT32_MAX) {
            free(ix);
            ix = NULL;
            n = 0;
        }
        l->ix = ix;
        l->ix_n = (int)n;
    }
    l->ix_of = l->json;
    return 0;
}

/* One try of a listing where a DFS referral may have led: the items are
 * named under the path the caller asked for; a listing made on another
 * server's session is moved into origin's record. */
struct list_try {
    vd3c_session *origin;
    const char *shown;
    int with_hidden;
};

int list_at(void *ctx, vd3c_session *ses, unsigned tid, const char *share, const char *rel)
{
    list_try *t = (list_try *)ctx;
    int rc = vd3c_query_directory_list_as(ses, share, rel, t->shown, tid, t->with_hidden, NULL);
    if (rc != 0 || ses == t->origin)
        return rc;
    vd3c_list *mine = &t->origin->s.list;
    char keep_share[81];
    memcpy(keep_share, mine->share, sizeof keep_share);
    vd3c_list_clear(mine);
    *mine = ses->s.list;
    memset(&ses->s.list, 0, sizeof ses->s.list);
    memcpy(mine->share, keep_share, sizeof keep_share);
    mine->tree_idx = 0xFFFFFFFFu;
    return 0;
}

/* Lists share (with a folder prefix) and path; hidden entries too when
 * with_hidden is 1. */
int list_folder_once(vd3c_session *ses, const char *share, const char *path, int with_hidden)
{
    int rc = connected(ses);
    if (rc != 0)
        return rc;
    char name[81];
    char prefix[VD3C_PATH_CAP];
    rc = vd3c_split_share_arg(share, name, prefix);
    if (rc != 0)
        return fail(ses, rc);
    char rel[VD3C_PATH_CAP];
    rc = vd3c_join_rel(prefix, path, rel);
    if (rc != 0)
        return fail(ses, rc);
    snprintf(ses->s.list.share, sizeof ses->s.list.share, "%.80s", name);
    list_try t = {ses, rel, with_hidden};
    rc = vd3c_dfs_run(ses, name, rel, list_at, &t);
    if (rc != 0)
        return fail(ses, rc);
    snprintf(ses->s.list.path, sizeof ses->s.list.path, "%s", rel);
    return ses->s.list.n_items;
}

/* A listing interrupted by a lost connection is listed again from the
 * folder's start on the restored session, never continued. */
int list_folder(const char *share, const char *path, int with_hidden)
{
    return (int)resumable(0, [&](vd3c_session *ses) {
        return (long long)list_folder_once(ses, share, path, with_hidden);
    });
}

} /* namespace */

int vd3c_split_share_arg(const char *arg, char share[81], char prefix[VD3C_PATH_CAP])
{
    if (!arg || !arg[0])
        return vd3c_fail(VD3C_EINVAL, "empty share name");
    const char *name;
    size_t len;
    const char *rest = share_run(arg, &name, &len);
    if (len == 0)
        return vd3c_fail(VD3C_EINVAL, "the path does not name a share");
    if (len > (size_t)kShareMax)
        return vd3c_fail(VD3C_EINVAL, "share name longer than %d bytes", kShareMax);
    memcpy(share, name, len);
    share[len] = 0;
    return vd3c_vpath(rest, prefix, VD3C_PATH_CAP);
}

int vd3c_join_rel(const char *prefix, const char *path, char out[VD3C_PATH_CAP])
{
    if (path && path[0]) {
        /* A prefix is canonical (under VD3C_PATH_CAP); path is bounded by
         * vd3c_vpath's input rule, checked before the join is built. */
        size_t pl = prefix ? strlen(prefix) : 0, ql = strlen(path);
        if (ql > 2 * (size_t)VD3C_PATH_CAP)
            return vd3c_vpath(path, out, VD3C_PATH_CAP);
        char *joined = (char *)vd3c_malloc(pl + 1 + ql + 1);
        if (!joined)
            return vd3c_fail(VD3C_ENOMEM, "out of memory");
        memcpy(joined, prefix ? prefix : "", pl);
        joined[pl] = '/';
        memcpy(joined + pl + 1, path, ql + 1);
        int rc = vd3c_vpath(joined, out, VD3C_PATH_CAP);
        free(joined);
        return rc;
    }
    return vd3c_vpath(prefix ? prefix : "", out, VD3C_PATH_CAP);
}

extern "C" {

static int split_path(const char *path, char *share, int share_cap, char *sub, int sub_cap)
{
    if (!path || !share || share_cap <= 0 || sub_cap < 0 || (!sub && sub_cap != 0) ||
        (sub && sub_cap == 0))
        return vd3c_fail(VD3C_EINVAL, "bad argument");
    const char *name;
    size_t len;
    const char *rest = share_run(path, &name, &len);
    if (len == 0)
        return vd3c_fail(VD3C_EINVAL, "the path does not name a share");
    if (len >= (size_t)share_cap || len > (size_t)kShareMax)
        return vd3c_fail(VD3C_EINVAL, "share name longer than %d bytes", kShareMax);
    memcpy(share, name, len);
    share[len] = 0;
    if (!sub)
        return 0;
    return vd3c_vpath(rest, sub, sub_cap);
}

VDSMB3C_API int vdsmb3c_split_path(const char *path, char *share, int share_cap, char *sub,
                                   int sub_cap)
{
    return noted(split_path(path, share, share_cap, sub, sub_cap));
}

VDSMB3C_API int vdsmb3c_list(const char *share, const char *path)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    return list_folder(share, path, 0);
}

VDSMB3C_API int vdsmb3c_list_all(const char *share, const char *path)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    return list_folder(share, path, 1);
}

VDSMB3C_API int vdsmb3c_entry_get(int i, vdsmb3c_entry *out)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    vd3c_session *const ses = call.ses;
    vd3c_lazy_init(ses);
    const vd3c_list *l = &ses->s.list;
    if (!out || out->size < sizeof(vdsmb3c_entry))
        return fail(ses, vd3c_fail(VD3C_EINVAL, "entry record: NULL or its size too small"));
    if (i < 0 || i >= l->n_items || !l->ents)
        return fail(ses, vd3c_fail(VD3C_EINVAL, "entry %d: the last listing has %d", i,
                                   l->ents ? l->n_items : 0));
    const vd3c_list_entry &e = l->ents[i];
    out->size = sizeof(vdsmb3c_entry);
    out->name = l->strs + e.name_off;
    out->path = l->strs + e.path_off;
    out->folder = e.folder;
    out->hidden = e.hidden;
    out->file_size = e.size;
    out->mtime_ms = e.mtime_ms;
    out->ctime_ms = e.ctime_ms;
    out->attributes = e.attributes & (VDSMB3C_ATTR_READONLY | VDSMB3C_ATTR_HIDDEN |
                                      VDSMB3C_ATTR_SYSTEM | VDSMB3C_ATTR_DIRECTORY |
                                      VDSMB3C_ATTR_ARCHIVE | VDSMB3C_ATTR_SPARSE |
                                      VDSMB3C_ATTR_REPARSE_POINT);
    return 0;
}

VDSMB3C_API int vdsmb3c_list_truncated(long long *not_listed)
{
    vd3c_call call;
    if (call.rc)
        return 0;
    vd3c_session *const ses = call.ses;
    vd3c_lazy_init(ses);
    if (not_listed)
        *not_listed = ses->s.list.truncated ? ses->s.list.not_listed : 0;
    return ses->s.list.truncated ? 1 : 0;
}

VDSMB3C_API const char *vdsmb3c_list_json(void)
{
    vd3c_call call;
    if (call.rc)
        return "[]";
    vd3c_session *const ses = call.ses;
    vd3c_lazy_init(ses);
    return ses->s.list.json ? ses->s.list.json : "[]";
}

VDSMB3C_API const char *vdsmb3c_item_json(int i)
{
    vd3c_call call;
    if (call.rc)
        return "";
    vd3c_session *const ses = call.ses;
    vd3c_lazy_init(ses);
    vd3c_list *l = &ses->s.list;
    if (!l->json || i < 0)
        return "";
    if (l->ix_of != l->json && index_build(l) != 0) {
        fail(ses, VD3C_ENOMEM);
        return "";
    }
    if (i >= l->ix_n)
        return "";
    size_t off = l->ix[2 * i], len = l->ix[2 * i + 1];
    char *text = (char *)vd3c_malloc(len + 1);
    if (!text) {
        fail(ses, vd3c_fail(VD3C_ENOMEM, "out of memory"));
        return "";
    }
    memcpy(text, l->json + off, len);
    text[len] = 0;
    return vd3c_keep_str(ses, text);
}

VDSMB3C_API int vdsmb3c_list_hidden_count(void)
{
    vd3c_call call;
    if (call.rc)
        return 0;
    vd3c_session *const ses = call.ses;
    vd3c_lazy_init(ses);
    return ses->s.list.n_hidden;
}

VDSMB3C_API int vdsmb3c_is_hidden_name(const char *name) { return vd3c_hidden_name(name); }

VDSMB3C_API int vdsmb3c_name_match(const char *pattern, const char *name)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    vd3c_session *const ses = call.ses;
    vd3c_lazy_init(ses);
    if (vd3c_pat_check(pattern) != 0)
        return fail(ses, VD3C_EINVAL);
    return name && vd3c_glob_match(pattern, name) ? 1 : 0;
}

} /* extern "C" */
