/*
 * Directory listing API: split host paths, list a folder into the listing
 * document, hand out the document or one entry of it, hidden-name rule.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <yyjson.h>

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

} /* namespace */

int vd3c_split_share_arg(const char *arg, char share[81], char prefix[1026])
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
    return vd3c_vpath(rest, prefix, 1026);
}

int vd3c_join_rel(const char *prefix, const char *path, char out[1026])
{
    if (path && path[0]) {
        char joined[2052];
        int n = snprintf(joined, sizeof joined, "%s/%s", prefix ? prefix : "", path);
        if (n < 0 || (size_t)n >= sizeof joined)
            return vd3c_fail(VD3C_EINVAL, "name longer than %d bytes", 2048);
        return vd3c_vpath(joined, out, 1026);
    }
    return vd3c_vpath(prefix ? prefix : "", out, 1026);
}

extern "C" {

VDSMB3C_API int vdsmb3c_split_path(const char *path, char *share, int share_cap, char *sub,
                                   int sub_cap)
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

VDSMB3C_API int vdsmb3c_list(const char *share, const char *path)
{
    int rc = connected();
    if (rc != 0)
        return rc;
    char name[81];
    char prefix[1026];
    rc = vd3c_split_share_arg(share, name, prefix);
    if (rc != 0)
        return fail(rc);
    char rel[1026];
    rc = vd3c_join_rel(prefix, path, rel);
    if (rc != 0)
        return fail(rc);
    snprintf(g_s.list.share, sizeof g_s.list.share, "%.80s", name);
    unsigned tid = 0;
    rc = vd3c_tree_find_or_connect(g_s.list.share, &tid);
    if (rc != 0)
        return fail(rc);
    rc = vd3c_query_directory_more(g_s.list.share, rel, tid, NULL, NULL);
    if (rc != 0)
        return fail(rc);
    snprintf(g_s.list.path, sizeof g_s.list.path, "%s", rel);
    return g_s.list.n_items;
}

VDSMB3C_API const char *vdsmb3c_list_json(void)
{
    vd3c_lazy_init();
    return g_s.list.json ? g_s.list.json : "[]";
}

VDSMB3C_API const char *vdsmb3c_item_json(int i)
{
    vd3c_lazy_init();
    if (!g_s.list.json || i < 0)
        return "";
    yyjson_doc *doc = yyjson_read_opts(g_s.list.json, strlen(g_s.list.json), 0, vd3c_json_alc(), NULL);
    if (!doc) { /* the listing text is the library's own: only memory can fail */
        fail(vd3c_fail(VD3C_ENOMEM, "out of memory"));
        return "";
    }
    const char *result = "";
    yyjson_val *root = yyjson_doc_get_root(doc);
    yyjson_val *items = NULL;
    if (yyjson_is_obj(root)) {
        /* The first member named "items" decides. */
        yyjson_obj_iter it = yyjson_obj_iter_with(root);
        yyjson_val *key;
        while ((key = yyjson_obj_iter_next(&it)) != NULL) {
            if (yyjson_equals_str(key, "items")) {
                items = yyjson_obj_iter_get_val(key);
                break;
            }
        }
    }
    if (yyjson_is_arr(items) && (size_t)i < yyjson_arr_size(items)) {
        char *text = yyjson_val_write_opts(yyjson_arr_get(items, (size_t)i), 0, vd3c_json_alc(), NULL, NULL);
        if (text)
            result = vd3c_keep_str(text);
        else
            fail(vd3c_fail(VD3C_ENOMEM, "out of memory"));
    }
    yyjson_doc_free(doc);
    return result;
}

VDSMB3C_API int vdsmb3c_list_hidden_count(void)
{
    vd3c_lazy_init();
    return g_s.list.n_hidden;
}

VDSMB3C_API int vdsmb3c_is_hidden_name(const char *name)
{
    if (!name || !name[0])
        return 0;
    return (name[0] == '$' || name[0] == '.' || name[0] == '@') ? 1 : 0;
}

} /* extern "C" */
