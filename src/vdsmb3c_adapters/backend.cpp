/*
 * The file-access backend vdffa_backend: one connection held between open
 * and close, folders paged with a numeric cursor over one cached listing,
 * single entries described, stream locators produced.
 *
 * The connection is a session of the backend's own, a child of the calling
 * thread's session made at open and freed at close (or with that session):
 * what the caller's session has open is never touched, and a cancel of the
 * caller's session reaches the backend's waits.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "adapters.h"
#include "vd3c_util/alloc.h"

namespace vd3c_adp {
namespace {

struct fctx {
    int open;
    vd3c_session *own;     /* the backend's connection, while open */
    char share[82];
    char list_path[VD3C_PATH_CAP];
    yyjson_doc *list_doc;  /* the cached listing, owned */
    yyjson_val **list_ix;  /* its "items" elements in order, owned */
    size_t list_n;
    int list_cut;          /* the cached listing was cut at the cap */
    long long list_not_listed;
    char cursor[32];
    char *strs[3];         /* name, path and locator of the last stat */
};

void cache_release(fctx *f);
void stat_release(fctx *f);

void backend_release(void *p)
{
    fctx *f = (fctx *)p;
    cache_release(f);
    stat_release(f);
    vd3c_session_child_free(f->own);
    free(f);
}

/* The backend state of session ses, made on first use and released with
 * the session; NULL when there is no memory for it. */
fctx *backend_of(vd3c_session *ses)
{
    if (!ses->ext) {
        ses->ext = vd3c_calloc(1, sizeof(fctx));
        if (!ses->ext)
            return NULL;
        ses->ext_release = backend_release;
    }
    return (fctx *)ses->ext;
}

/* The record's ctx: one token for every session (the state the operations
 * use is the calling thread's session's). */
char g_token;

// Works on an already empty cache too, since both frees accept NULL. The NULL list_doc is what
// marks the cache as empty: list_path becomes "", which is also the key of the root listing, so
// the key alone could not tell the two apart.
void cache_release(fctx *f)
{
    yyjson_doc_free(f->list_doc);
    free(f->list_ix);
    f->list_doc = NULL;
    f->list_ix = NULL;
    f->list_n = 0;
    f->list_cut = 0;
    f->list_not_listed = 0;
    f->list_path[0] = '\0';
}

// Ends the life of the texts handed out by the last f_stat. The pointers are set to NULL so that a
// second release, or a later stat_keep, does not free them again.
void stat_release(fctx *f)
{
    for (char *&s : f->strs) {
        free(s);
        s = NULL;
    }
}

bool is_root(const char *path) { return !path || !path[0] || strcmp(path, "/") == 0; }

bool has_sep(const char *s) { return strchr(s, '/') || strchr(s, '\\'); }

// Cuts src to cap - 1 bytes and ends it with a NUL; a NULL src gives an empty string. The cut is
// silent, so callers get no sign of a shortened text.
void cut_copy(char *dst, size_t cap, const char *src) { snprintf(dst, cap, "%s", src ? src : ""); }

/* Takes over doc as the cached listing of key. */
int cache_store(fctx *f, yyjson_doc *doc, const char *key)
{
    // Expects an empty cache, because the old pointers are overwritten without being freed; f_list
    // calls cache_release before fetch for this reason. A document without an "items" array is
    // stored as an empty listing with a NULL index.
    yyjson_val *arr = yyjson_obj_get(yyjson_doc_get_root(doc), "items");
    size_t n = yyjson_is_arr(arr) ? yyjson_arr_size(arr) : 0;
    yyjson_val **ix = NULL;
    if (n) {
        ix = (yyjson_val **)vd3c_malloc(n * sizeof *ix);
        if (!ix) {
            // Ownership of doc passed to this function with the call, so the failure path frees it
            // and fetch must not.
            yyjson_doc_free(doc);
            return VDFFA_E_NOMEM;
        }
        size_t i, max;
        yyjson_val *e;
        // yyjson reaches the n-th element of an array of objects by walking over those before it.
        // The index lets f_list start a page at its cursor directly.
        yyjson_arr_foreach(arr, i, max, e) ix[i] = e;
    }
    f->list_doc = doc;
    f->list_ix = ix;
    f->list_n = n;
    // A key longer than 1025 bytes is stored cut, no longer equals the caller's path in f_list,
    // and so its folder is read again for every page.
    cut_copy(f->list_path, sizeof f->list_path, key);
    return VDFFA_OK;
}

/* The share list in the shape of the library's listing document. */
yyjson_doc *share_doc(int n)
{
    // Builds a mutable document, writes it to text and parses that text again, because the cache
    // and fill_item work on yyjson's immutable values. The size of -1 makes fill_item leave
    // VDFFA_F_SIZE unset for shares.
    yyjson_mut_doc *m = yyjson_mut_doc_new(vd3c_json_alc());
    yyjson_mut_val *root = m ? yyjson_mut_obj(m) : NULL;
    yyjson_mut_val *items = m ? yyjson_mut_arr(m) : NULL;
    bool ok = root && items;
    if (ok) {
        yyjson_mut_doc_set_root(m, root);
        ok = yyjson_mut_obj_add(root, yyjson_mut_str(m, "items"), items);
    }
    for (int i = 0; ok && i < n; i++) {
        const char *name = vdsmb3c_share_name(i);
        yyjson_mut_val *o = yyjson_mut_obj(m);
        ok = o && yyjson_mut_arr_append(items, o) && yyjson_mut_obj_add_strcpy(m, o, "name", name) &&
             yyjson_mut_obj_add_strcpy(m, o, "path", name) && yyjson_mut_obj_add_true(m, o, "folder") &&
             yyjson_mut_obj_add_int(m, o, "size", -1);
    }
    size_t len = 0;
    char *text = ok ? yyjson_mut_write_opts(m, 0, vd3c_json_alc(), &len, NULL) : NULL;
    yyjson_mut_doc_free(m);
    if (!text)
        return NULL;
    // Without the in-situ flag yyjson parses its own copy of the input, so text can be freed right
    // after the call.
    yyjson_doc *doc = yyjson_read_opts(text, len, 0, vd3c_json_alc(), NULL);
    free(text);
    return doc;
}

/* Reads the folder named by key (or the share list) into the cache. */
int fetch(fctx *f, const char *key, bool bare_bind)
{
    yyjson_doc *doc = NULL;
    if (f->share[0]) {
        char inner[VD3C_PATH_CAP];
        if (bare_bind) {
            inner[0] = '\0';
        } else if (has_sep(key)) {
            char sh[82];
            if (vdsmb3c_split_path(key, sh, sizeof sh, inner, sizeof inner) != 0)
                return VDFFA_E_NOTFOUND;
            if (strcmp(sh, f->share) != 0)
                return VDFFA_E_NOTFOUND;
        } else {
            cut_copy(inner, sizeof inner, key);
        }
        int n = vdsmb3c_list(f->share, inner);
        if (n < 0)
            return vd3c_map_vdffa(n);
        const char *text = vdsmb3c_list_json();
        doc = yyjson_read_opts(const_cast<char *>(text), strlen(text), 0, vd3c_json_alc(), NULL);
        if (doc) {
            int rc = cache_store(f, doc, key);
            if (rc == VDFFA_OK)
                f->list_cut = vdsmb3c_list_truncated(&f->list_not_listed);
            return rc;
        }
    } else {
        int n = vdsmb3c_shares();
        if (n < 0)
            return vd3c_map_vdffa(n);
        doc = share_doc(n);
    }
    if (!doc)
        return VDFFA_E_NOMEM;
    return cache_store(f, doc, key);
}

/* Leading decimal digits of s (saturating); *whole says whether s is made
 * of digits only. */
size_t cursor_index(const char *s, bool *whole)
{
    // "120" gives 120 with *whole true, "12x" gives 12 with *whole false, and "" gives 0 with
    // *whole false.
    size_t v = 0;
    const char *p = s;
    for (; *p >= '0' && *p <= '9'; p++) {
        size_t d = (size_t)(*p - '0');
        // The test asks whether v * 10 + d would exceed SIZE_MAX before computing it. Once
        // saturated, v stays at SIZE_MAX, which f_list treats as a start past the end: an empty
        // last page.
        v = v > (SIZE_MAX - d) / 10 ? SIZE_MAX : v * 10 + d;
    }
    *whole = p != s && *p == '\0';
    return v;
}

// The texts in the item are borrowed from the cached document, not copied. The locator member is
// written only together with VDFFA_F_LOCATOR, so the flag has to be tested before the pointer is
// read.
void fill_item(vdffa_item *it, yyjson_val *e)
{
    yyjson_val *name = yyjson_obj_get(e, "name");
    yyjson_val *path = yyjson_obj_get(e, "path");
    yyjson_val *size = yyjson_obj_get(e, "size");
    yyjson_val *mtime = yyjson_obj_get(e, "mtime_ms");
    yyjson_val *loc = yyjson_obj_get(e, "locator");
    it->fields = 0;
    it->name = yyjson_is_str(name) ? yyjson_get_str(name) : NULL;
    it->path = yyjson_is_str(path) ? yyjson_get_str(path) : NULL;
    it->is_folder = yyjson_is_true(yyjson_obj_get(e, "folder")) ? 1 : 0;
    it->size = -1;
    it->mtime_ms = -1;
    // A JSON integer above the signed 64-bit range counts as unsigned and passes this test, but
    // reads as negative through yyjson_get_sint. For example 18446744073709551615 becomes -1, so
    // the second check drops it and leaves the size unknown.
    if (yyjson_is_int(size) && (yyjson_is_uint(size) || yyjson_get_sint(size) >= 0)) {
        it->size = yyjson_get_sint(size);
        if (it->size >= 0)
            it->fields |= VDFFA_F_SIZE;
        else
            it->size = -1;
    }
    if (yyjson_is_int(mtime) && (yyjson_is_uint(mtime) || yyjson_get_sint(mtime) >= 0)) {
        it->mtime_ms = yyjson_get_sint(mtime);
        if (it->mtime_ms >= 0)
            it->fields |= VDFFA_F_MTIME;
        else
            it->mtime_ms = -1;
    }
    if (yyjson_is_str(loc)) {
        it->locator = yyjson_get_str(loc);
        it->fields |= VDFFA_F_LOCATOR;
    }
}

/* Copies of name and path for a stat result (locator may be NULL). */
bool stat_keep(fctx *f, const char *name, const char *path, const char *loc)
{
    // The texts of the previous stat end here. When a copy fails, those already made stay in strs
    // and are freed by the next stat_release.
    stat_release(f);
    f->strs[0] = vd3c_strdup(name ? name : "");
    f->strs[1] = vd3c_strdup(path ? path : "");
    f->strs[2] = loc ? vd3c_strdup(loc) : NULL;
    return f->strs[0] && f->strs[1] && (!loc || f->strs[2]);
}

// Shared answer for the root, a share and a folder: no field flags, with size and time at -1 for
// unknown.
int stat_folder(fctx *f, vdffa_item *it, const char *name, const char *path)
{
    if (!stat_keep(f, name, path, NULL))
        return VDFFA_E_NOMEM;
    it->name = f->strs[0];
    it->path = f->strs[1];
    it->is_folder = 1;
    it->fields = 0;
    it->size = -1;
    it->mtime_ms = -1;
    return VDFFA_OK;
}

/* The inner path of path in the bound share (stat and locator rules): a
 * path that starts with the share's name and a "/" is share-qualified, every
 * other path is relative. */
int resolve_inner(const fctx *f, const char *path, char inner[VD3C_PATH_CAP])
{
    size_t sl = strlen(f->share);
    if (strncmp(path, f->share, sl) == 0 && path[sl] == '/') {
        char sh[82];
        if (vdsmb3c_split_path(path, sh, sizeof sh, inner, VD3C_PATH_CAP) != 0)
            return VDFFA_E_NOTFOUND;
        return VDFFA_OK;
    }
    cut_copy(inner, VD3C_PATH_CAP, path);
    return VDFFA_OK;
}

const char *last_component(const char *p)
{
    const char *s = strrchr(p, '/');
    return s ? s + 1 : p;
}

/* Opens the file to learn its size. */
int file_size(const fctx *f, const char *inner, long long *size)
{
    int h = vdsmb3c_open(f->share, inner);
    if (h < 0)
        return vd3c_map_vdffa(h);
    // The size is taken before the handle is closed, and the handle is closed before the result is
    // judged, so the error path leaves no open file. A negative size carries the error code.
    long long s = vdsmb3c_size(h);
    vdsmb3c_close(h);
    if (s < 0)
        return vd3c_map_vdffa((int)s);
    *size = s;
    return VDFFA_OK;
}

/* ---- the five operations ----------------------------------------------------- */

void f_close(void *ctx)
{
    if (ctx != &g_token)
        return;
    vd3c_call call;
    if (call.rc)
        return;
    vd3c_session *const ses = call.ses;
    fctx *f = (fctx *)ses->ext; /* nothing made yet: nothing to close */
    if (!f)
        return;
    cache_release(f);
    stat_release(f);
    if (f->own) {
        {
            vd3c_redirect on(f->own);
            vdsmb3c_disconnect();
        }
        vd3c_session_child_free(f->own);
        f->own = NULL;
    }
    f->open = 0;
    f->share[0] = '\0';
}

int f_open(void *ctx, const char *cfg)
{
    vd3c_call call;
    if (call.rc)
        return vd3c_map_vdffa(call.rc);
    vd3c_session *const ses = call.ses;
    if (ctx != &g_token)
        return VDFFA_E_ARG;
    fctx *f = backend_of(ses);
    if (!f)
        return VDFFA_E_NOMEM;
    f_close(ctx);
    if (!cfg)
        return VDFFA_E_CONFIG;
    yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(cfg), strlen(cfg), 0, vd3c_json_alc(), NULL);
    if (doc) {
        yyjson_val *root = yyjson_doc_get_root(doc);
        yyjson_val *p = yyjson_obj_get(root, "Path");
        int bad = 0;
        if (yyjson_is_obj(root) && yyjson_is_str(p) && yyjson_get_str(p)[0])
            bad = vdsmb3c_split_path(yyjson_get_str(p), f->share, sizeof f->share, NULL, 0) != 0;
        wipe_passwords(root);
        yyjson_doc_free(doc);
        if (bad) {
            f->share[0] = '\0';
            return VDFFA_E_CONFIG;
        }
    }
    f->own = vd3c_session_child(ses);
    if (!f->own) {
        f->share[0] = '\0';
        return VDFFA_E_NOMEM;
    }
    int rc;
    {
        vd3c_redirect on(f->own);
        rc = vdsmb3c_connect_json(cfg);
    }
    if (rc != 0) {
        vd3c_session_child_free(f->own);
        f->own = NULL;
        f->share[0] = '\0';
        return vd3c_map_vdffa(rc);
    }
    f->open = 1;
    return VDFFA_OK;
}

int f_list(void *ctx, const char *path, vdffa_page *page)
{
    vd3c_call call;
    if (call.rc)
        return vd3c_map_vdffa(call.rc);
    vd3c_session *const ses = call.ses;
    if (ctx != &g_token || !page || (page->cap && !page->items))
        return VDFFA_E_ARG;
    fctx *f = backend_of(ses);
    if (!f)
        return VDFFA_E_NOMEM;
    const char *key = is_root(path) ? "" : path;
    if (!f->open)
        return VDFFA_E_NOTOPEN;
    vd3c_redirect on(f->own);

    bool bare_bind = false;
    if (!f->share[0] && key[0]) {
        char sh[82];
        if (vdsmb3c_split_path(key, sh, sizeof sh, NULL, 0) != 0)
            return VDFFA_E_NOTFOUND;
        memcpy(f->share, sh, sizeof sh);
        cache_release(f);
        /* A bare share name (as the share list gives it) lists the share's
         * top folder. */
        bare_bind = !has_sep(key);
    }

    size_t start = 0;
    bool use_cache;
    const bool key_cached = f->list_doc && strcmp(f->list_path, key) == 0;
    if (page->cursor && page->cursor[0]) {
        bool whole = false;
        start = cursor_index(page->cursor, &whole);
        use_cache = whole && key_cached;
    } else {
        use_cache = key_cached;
    }
    if (!use_cache) {
        cache_release(f);
        int rc = fetch(f, key, bare_bind);
        if (rc != VDFFA_OK)
            return rc;
    }

    page->count = 0;
    for (size_t i = start; i < f->list_n; i++) {
        if (page->count >= page->cap) {
            page->more = 1;
            snprintf(f->cursor, sizeof f->cursor, "%lu", (unsigned long)i);
            page->next_cursor = f->cursor;
            return VDFFA_OK;
        }
        if (page->cancel && *page->cancel)
            return VDFFA_E_CANCELLED;
        fill_item(&page->items[page->count], f->list_ix[i]);
        page->count++;
    }
    page->more = 0;
    page->next_cursor = NULL;
    return VDFFA_OK;
}

int f_stat(void *ctx, const char *path, vdffa_item *it)
{
    vd3c_call call;
    if (call.rc)
        return vd3c_map_vdffa(call.rc);
    vd3c_session *const ses = call.ses;
    if (ctx != &g_token || !it)
        return VDFFA_E_ARG;
    fctx *f = backend_of(ses);
    if (!f)
        return VDFFA_E_NOMEM;
    if (!f->open)
        return VDFFA_E_NOTOPEN;
    vd3c_redirect on(f->own);
    if (is_root(path))
        return stat_folder(f, it, "", "/");
    if (!f->share[0]) {
        char sh[82];
        char inner[VD3C_PATH_CAP];
        if (vdsmb3c_split_path(path, sh, sizeof sh, inner, sizeof inner) != 0 || inner[0])
            return VDFFA_E_NOTFOUND;
        return stat_folder(f, it, sh, path);
    }
    char inner[VD3C_PATH_CAP];
    if (resolve_inner(f, path, inner) != VDFFA_OK)
        return VDFFA_E_NOTFOUND;
    if (!inner[0])
        return stat_folder(f, it, f->share, path);

    int h = vdsmb3c_open(f->share, inner);
    if (h > 0) {
        long long size = vdsmb3c_size(h);
        vdsmb3c_close(h);
        if (size < 0)
            return vd3c_map_vdffa((int)size);
        char loc[k_loc_max + 1];
        loc_text(f->own, loc, sizeof loc, NULL, path);
        if (!stat_keep(f, last_component(inner), path, loc))
            return VDFFA_E_NOMEM;
        it->name = f->strs[0];
        it->path = f->strs[1];
        it->locator = f->strs[2];
        it->is_folder = 0;
        it->fields = VDFFA_F_SIZE | VDFFA_F_LOCATOR;
        it->size = size;
        it->mtime_ms = -1;
        return VDFFA_OK;
    }
    /* A failure of the connection or the server (a lost or ended
     * connection, a request cancelled after its pending bound, a reply that
     * cannot be trusted, no memory) is the answer: listing the entry as a
     * folder would only send another request to the same server. */
    if (h == VDSMB3C_E_NETWORK || h == VDSMB3C_E_PROTOCOL || h == VDSMB3C_E_NOSESSION ||
        h == VDSMB3C_E_NOMEM)
        return vd3c_map_vdffa(h);
    /* Only the server's answer that the name is a folder makes it one (a
     * cancelled or failed open says nothing about what the name is). */
    if (h != VDSMB3C_E_NOTFOUND || f->own->s.last_ntstatus != VD3C_ST_FILE_IS_A_DIRECTORY)
        return vd3c_map_vdffa(h);
    /* A folder when it can be listed. */
    int n = vdsmb3c_list(f->share, inner);
    if (n < 0)
        return vd3c_map_vdffa(n);
    return stat_folder(f, it, last_component(inner), path);
}

int f_locator(void *ctx, const char *path, char *out, size_t n)
{
    vd3c_call call;
    if (call.rc)
        return vd3c_map_vdffa(call.rc);
    vd3c_session *const ses = call.ses;
    if (ctx != &g_token)
        return VDFFA_E_ARG;
    fctx *f = backend_of(ses);
    if (!f)
        return VDFFA_E_NOMEM;
    if (!f->open)
        return VDFFA_E_NOTOPEN;
    vd3c_redirect on(f->own);
    if (is_root(path) || !out || n == 0)
        return VDFFA_E_ARG;
    if (!f->share[0])
        return VDFFA_E_NOTFOUND;
    char inner[VD3C_PATH_CAP];
    if (resolve_inner(f, path, inner) != VDFFA_OK || !inner[0])
        return VDFFA_E_NOTFOUND;
    long long size = 0;
    int rc = file_size(f, inner, &size);
    if (rc != VDFFA_OK)
        return rc;
    char loc[k_loc_max + 1];
    size_t len = loc_text(f->own, loc, sizeof loc, NULL, path);
    if (n < len + 1)
        return VDFFA_E_ARG;
    memcpy(out, loc, len + 1);
    return VDFFA_OK;
}

// The entries are matched to the members by position, so their order must follow vdffa_backend.
// Callers hand &g_token back as ctx, and the operations refuse any other value.
vdffa_backend k_backend = {sizeof(vdffa_backend), "smb2", 2, &g_token,
                                     f_open, f_list, f_stat, f_locator, f_close};

} // namespace
} // namespace vd3c_adp

extern "C" {

VDSMB3C_API int vdsmb3c_vdffa_truncated(long long *not_listed)
{
    using namespace vd3c_adp;
    vd3c_call call;
    if (call.rc) {
        if (not_listed)
            *not_listed = 0;
        return 0;
    }
    const fctx *f = (const fctx *)call.ses->ext;
    int cut = f && f->list_cut;
    if (not_listed)
        *not_listed = cut ? f->list_not_listed : 0;
    return cut;
}

VDSMB3C_API const void *vdsmb3c_vdffa_backend(void) { return &vd3c_adp::k_backend; }

} // extern "C"
