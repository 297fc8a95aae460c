/*
 * The content-handler table vdrch_handler: validate a configuration, list the
 * shares or a folder, produce a stream URL for a file; download is refused.
 * Every operation runs inside a connection scope (scope.cpp).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "adapters.h"
#include "vd3c_util/alloc.h"

namespace vd3c_adp {
namespace {

/* ---- validate ------------------------------------------------------------ */

std::atomic<uint64_t> g_id_ctr; /* identifiers made so far; never reset */

/* Clock-and-counter generator, used only when the system random source
 * cannot deliver: xorshift64* seeded from the time and the counter. */
void id_bytes_fallback(uint64_t c, uint8_t b[16])
{
    // The first eight bytes come from the time and the counter, the last eight from the counter
    // alone. Multiplying by an odd constant maps different counters to different 64-bit values, so
    // identifiers made within the same second still differ in their source bytes. For c = 0, p is
    // the constant itself and b[8] is 0x1D, its lowest byte.
    uint64_t s = (uint64_t)time(NULL) ^ (c * 0x9E3779B97F4A7C15ull);
    for (int k = 0; k < 8; k++) {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        b[k] = (uint8_t)((s * 0x2545F4914F6CDD1Dull) >> 56);
    }
    uint64_t p = (c + 1) * 0x2545F4914F6CDD1Dull;
    for (int k = 0; k < 8; k++)
        b[8 + k] = (uint8_t)(p >> (8 * k));
}

/* A fresh RFC 4122 version-4 identifier, 36 characters plus NUL. */
void make_id(char out[37])
{
    // The counter advances even when the random source delivers, and the atomic add gives threads
    // that get here together different values.
    uint64_t c = g_id_ctr.fetch_add(1);
    uint8_t b[16];
    if (vd3c_random(b, sizeof b) != 0)
        id_bytes_fallback(c, b);
    // Sets the version and variant bits on random and fallback bytes alike: 0xAB in b[6] becomes
    // 0x4B, and 0x1D in b[8] becomes 0x9D. The 15th character of the text is therefore a 4 and the
    // 20th is 8, 9, a or b.
    b[6] = (uint8_t)((b[6] & 0x0F) | 0x40);
    b[8] = (uint8_t)((b[8] & 0x3F) | 0x80);
    snprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
             b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
             b[13], b[14], b[15]);
}

/* 1 when settings is an object whose first "ID" is a non-empty string. */
int has_id(const char *settings)
{
    yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(settings), strlen(settings), 0, vd3c_json_alc(), NULL);
    if (!doc)
        return 0;
    yyjson_val *root = yyjson_doc_get_root(doc);
    int r = 0;
    if (yyjson_is_obj(root)) {
        yyjson_val *id = yyjson_obj_get(root, "ID");
        // An "ID" that is a number, null or an empty string counts as missing, so h_validate makes
        // a new one.
        r = yyjson_is_str(id) && yyjson_get_len(id) > 0;
    }
    // Only "ID" is of interest, but the parse copied the whole settings including the password, so
    // that copy is wiped before it is freed.
    wipe_passwords(root);
    yyjson_doc_free(doc);
    return r;
}

/* Serialises doc, closes the scope and copies the text into out. */
int finish(vd3c_session *ses, yyjson_mut_doc *doc, char *out, int cap)
{
    size_t len = 0;
    char *text = doc ? yyjson_mut_write_opts(doc, 0, vd3c_json_alc(), &len, NULL) : NULL;
    yyjson_mut_doc_free(doc);
    h_drop(ses);
    if (!text)
        return VDRCH_E_PROTOCOL;
    int rc = put_out_n(text, len, out, cap);
    free(text);
    return rc;
}

int h_validate_in(vd3c_session *ses, const korvane_io *io, const char *settings, char *out, int cap)
{
    int rc = h_setup(ses, io, settings, out, cap);
    if (rc != VDRCH_OK)
        return rc;
    int n = vdsmb3c_shares();
    if (n < 0)
        return h_fail_last(ses, n, out, cap);
    if (n == 0) {
        put_err("connected, but the server lists no shares", out, cap);
        h_drop(ses);
        return VDRCH_E_NOTFOUND;
    }
    yyjson_mut_doc *doc = yyjson_mut_doc_new(vd3c_json_alc());
    yyjson_mut_val *root = doc ? yyjson_mut_obj(doc) : NULL;
    if (!root) {
        yyjson_mut_doc_free(doc);
        h_drop(ses);
        return VDRCH_E_PROTOCOL;
    }
    yyjson_mut_doc_set_root(doc, root);
    bool ok = yyjson_mut_obj_add_str(doc, root, "RuntimeType", "SMB2");
    if (ok && !has_id(settings)) {
        char id[37];
        make_id(id);
        ok = yyjson_mut_obj_add_strcpy(doc, root, "ID", id);
    }
    if (!ok) {
        yyjson_mut_doc_free(doc);
        h_drop(ses);
        return VDRCH_E_PROTOCOL;
    }
    return finish(ses, doc, out, cap);
}

/* ---- list ---------------------------------------------------------------- */

yyjson_mut_val *str_or_empty(yyjson_mut_doc *doc, yyjson_val *v)
{
    // The text is referenced with its length, not copied, so v's document must outlive the writing
    // of doc. A value that is not a string becomes "".
    if (yyjson_is_str(v))
        return yyjson_mut_strn(doc, yyjson_get_str(v), yyjson_get_len(v));
    return yyjson_mut_str(doc, "");
}

/* Appends the handler's item for one entry of the library's listing. The
 * entry's texts stay alive (in the parsed listing) until doc is written. */
bool add_folder_item(vd3c_session *ses, yyjson_mut_doc *doc, yyjson_mut_val *arr, yyjson_val *e,
                     const char *share)
{
    yyjson_mut_val *o = yyjson_mut_obj(doc);
    if (!o || !yyjson_mut_arr_append(arr, o))
        return false;
    yyjson_val *name = yyjson_obj_get(e, "name");
    yyjson_val *path = yyjson_obj_get(e, "path");
    yyjson_val *folder = yyjson_obj_get(e, "folder");
    yyjson_val *size = yyjson_obj_get(e, "size");
    yyjson_val *mtime = yyjson_obj_get(e, "mtime_ms");
    bool is_folder = yyjson_is_true(folder);
    bool ok = yyjson_mut_obj_add(o, yyjson_mut_str(doc, "name"), str_or_empty(doc, name)) &&
              yyjson_mut_obj_add(o, yyjson_mut_str(doc, "path"), str_or_empty(doc, path)) &&
              yyjson_mut_obj_add_bool(doc, o, "folder", is_folder);
    if (ok)
        ok = yyjson_is_uint(size) ? yyjson_mut_obj_add_uint(doc, o, "size", yyjson_get_uint(size))
                                  : yyjson_mut_obj_add_sint(doc, o, "size",
                                                            yyjson_is_sint(size) ? yyjson_get_sint(size) : 0);
    if (ok)
        ok = yyjson_is_uint(mtime)
                 ? yyjson_mut_obj_add_uint(doc, o, "mtime_ms", yyjson_get_uint(mtime))
                 : yyjson_mut_obj_add_sint(doc, o, "mtime_ms",
                                           yyjson_is_sint(mtime) ? yyjson_get_sint(mtime) : 0);
    if (ok && !is_folder) {
        char loc[k_loc_max + 1];
        size_t n =
            loc_text(ses, loc, sizeof loc, share, yyjson_is_str(path) ? yyjson_get_str(path) : "");
        ok = yyjson_mut_obj_add(o, yyjson_mut_str(doc, "locator"), yyjson_mut_strncpy(doc, loc, n));
    }
    return ok;
}

/* Where the folder document goes: counted only on the first pass, copied
 * into out on the second, so that out is written only when the whole
 * document fits. */
struct sink {
    char *out;
    size_t cap;
    size_t n;
    bool copy;
};

void sink_put(sink *k, const char *text, size_t len)
{
    if (k->copy && len <= k->cap && k->n <= k->cap - len)
        memcpy(k->out + k->n, text, len);
    k->n += len;
}

/* The handler's item for entry i of the library's listing, written into k. */
bool put_folder_item(vd3c_session *ses, sink *k, int i, const char *share)
{
    const char *t = vdsmb3c_item_json(i);
    if (!t[0])
        return false;
    yyjson_doc *e = yyjson_read_opts(const_cast<char *>(t), strlen(t), 0, vd3c_json_alc(), NULL);
    yyjson_mut_doc *doc = e ? yyjson_mut_doc_new(vd3c_json_alc()) : NULL;
    yyjson_mut_val *arr = doc ? yyjson_mut_arr(doc) : NULL;
    bool ok = arr && add_folder_item(ses, doc, arr, yyjson_doc_get_root(e), share);
    size_t len = 0;
    char *text = ok ? yyjson_mut_val_write_opts(yyjson_mut_arr_get_first(arr), 0, vd3c_json_alc(),
                                                &len, NULL)
                    : NULL;
    yyjson_mut_doc_free(doc);
    yyjson_doc_free(e);
    if (!text)
        return false;
    if (i > 0)
        sink_put(k, ",", 1);
    sink_put(k, text, len);
    free(text);
    return true;
}

/* The folder document, {"path":...,"items":[...]} and the cut members, from
 * the library's listing of n items. The items are made one at a time from
 * the listing's item index, so the handler holds the listing and one item,
 * never a second copy of the listing or a tree of it. */
bool put_folder_doc(vd3c_session *ses, sink *k, const char *folder, const char *share, int n,
                    int cut, long long not_listed)
{
    yyjson_mut_doc *doc = yyjson_mut_doc_new(vd3c_json_alc());
    yyjson_mut_val *root = doc ? yyjson_mut_obj(doc) : NULL;
    size_t len = 0;
    char *head = NULL;
    if (root) {
        yyjson_mut_doc_set_root(doc, root);
        if (yyjson_mut_obj_add_str(doc, root, "path", folder))
            head = yyjson_mut_write_opts(doc, 0, vd3c_json_alc(), &len, NULL);
    }
    yyjson_mut_doc_free(doc);
    if (!head || len < 2)
        return (free(head), false);
    sink_put(k, head, len - 1); /* without its closing brace */
    free(head);
    sink_put(k, ",\"items\":[", 10);
    for (int i = 0; i < n; i++)
        if (!put_folder_item(ses, k, i, share))
            return false;
    sink_put(k, "]", 1);
    /* A folder cut at the library's cap says so, as the listing does. */
    if (cut) {
        char tail[64];
        int m = not_listed >= 0
                    ? snprintf(tail, sizeof tail, ",\"truncated\":true,\"not_listed\":%lld", not_listed)
                    : snprintf(tail, sizeof tail, ",\"truncated\":true");
        sink_put(k, tail, (size_t)m);
    }
    sink_put(k, "}", 1);
    return true;
}

int h_list_shares(vd3c_session *ses, const char *folder, char *out, int cap)
{
    int nshares = vdsmb3c_shares();
    if (nshares < 0)
        return h_fail_last(ses, nshares, out, cap);
    yyjson_mut_doc *doc = yyjson_mut_doc_new(vd3c_json_alc());
    yyjson_mut_val *root = doc ? yyjson_mut_obj(doc) : NULL;
    yyjson_mut_val *items = doc ? yyjson_mut_arr(doc) : NULL;
    bool ok = root && items;
    if (ok) {
        yyjson_mut_doc_set_root(doc, root);
        ok = yyjson_mut_obj_add_str(doc, root, "path", folder) &&
             yyjson_mut_obj_add(root, yyjson_mut_str(doc, "items"), items);
    }
    for (int i = 0; ok && i < nshares; i++) {
        const char *name = vdsmb3c_share_name(i);
        yyjson_mut_val *o = yyjson_mut_obj(doc);
        ok = o && yyjson_mut_arr_append(items, o) && yyjson_mut_obj_add_strcpy(doc, o, "name", name) &&
             yyjson_mut_obj_add_strcpy(doc, o, "path", name) &&
             yyjson_mut_obj_add_true(doc, o, "folder") && yyjson_mut_obj_add_int(doc, o, "size", -1);
    }
    size_t len = 0;
    char *text = ok ? yyjson_mut_write_opts(doc, 0, vd3c_json_alc(), &len, NULL) : NULL;
    yyjson_mut_doc_free(doc);
    h_drop(ses);
    if (!text)
        return VDRCH_E_PROTOCOL;
    int rc = put_out_n(text, len, out, cap);
    free(text);
    return rc;
}

int h_list_in(vd3c_session *ses, const korvane_io *io, const char *settings, const char *folder,
              char *out, int cap)
{
    int rc = h_setup(ses, io, settings, out, cap);
    if (rc != VDRCH_OK)
        return rc;
    if (!folder)
        folder = "";
    if (folder[0] == '\0' || strcmp(folder, "/") == 0)
        return h_list_shares(ses, folder, out, cap);
    char share[82];
    char sub[VD3C_PATH_CAP];
    if (vdsmb3c_split_path(folder, share, sizeof share, sub, sizeof sub) != 0) {
        put_err(vdsmb3c_last_error(), out, cap);
        h_drop(ses);
        return VDRCH_E_NOTFOUND;
    }
    int n = vdsmb3c_list(share, sub);
    if (n < 0)
        return h_fail_last(ses, n, out, cap);
    long long not_listed = 0;
    int cut = vdsmb3c_list_truncated(&not_listed);
    /* First the size, then, when it fits with its NUL, the text. */
    sink k = {out, out && cap > 0 ? (size_t)cap : 0, 0, false};
    bool ok = put_folder_doc(ses, &k, folder, share, n, cut, not_listed);
    if (ok && k.n < k.cap) {
        k.n = 0;
        k.copy = true;
        ok = put_folder_doc(ses, &k, folder, share, n, cut, not_listed) && k.n < k.cap;
        if (ok)
            out[k.n] = '\0';
    } else if (ok) {
        h_drop(ses);
        return VDRCH_E_BUFFER;
    }
    h_drop(ses);
    return ok ? VDRCH_OK : VDRCH_E_PROTOCOL;
}

/* ---- stream URL and download ----------------------------------------------- */

/* "smb2://" host "/" share "/" rest: share and rest, or false when the text
 * does not have that shape. */
bool parse_locator(const char *loc, char share[82], char rest[VD3C_PATH_CAP])
{
    static const char k_scheme[] = "smb2://";
    if (strncmp(loc, k_scheme, sizeof k_scheme - 1) != 0)
        return false;
    const char *h = loc + sizeof k_scheme - 1;
    const char *s1 = strchr(h, '/');
    if (!s1)
        return false;
    const char *sh = s1 + 1;
    const char *s2 = strchr(sh, '/');
    if (!s2)
        return false;
    size_t sl = (size_t)(s2 - sh);
    if (sl < 1 || sl > 81)
        return false;
    memcpy(share, sh, sl);
    share[sl] = '\0';
    snprintf(rest, VD3C_PATH_CAP, "%s", s2 + 1);
    return true;
}

/* Opens share/inner to learn its size, closes the scope, and answers. */
int stream_answer(vd3c_session *ses, const char *share, const char *inner, const char *url_path,
                  char *out, int cap)
{
    int h = vdsmb3c_open(share, inner);
    if (h < 0)
        return h_fail_last(ses, h, out, cap);
    long long size = vdsmb3c_size(h);
    vdsmb3c_close(h);
    if (size < 0) {
        put_err(vdsmb3c_last_error(), out, cap);
        h_drop(ses);
        return VDRCH_E_NOTFOUND;
    }
    char url[k_loc_max + 1];
    size_t ul = loc_text(ses, url, sizeof url, NULL, url_path);
    h_drop(ses);
    yyjson_mut_doc *doc = yyjson_mut_doc_new(vd3c_json_alc());
    yyjson_mut_val *root = doc ? yyjson_mut_obj(doc) : NULL;
    bool ok = root != NULL;
    if (ok) {
        yyjson_mut_doc_set_root(doc, root);
        ok = yyjson_mut_obj_add(root, yyjson_mut_str(doc, "url"), yyjson_mut_strncpy(doc, url, ul)) &&
             yyjson_mut_obj_add_int(doc, root, "size", size);
    }
    if (!ok) {
        yyjson_mut_doc_free(doc);
        return VDRCH_E_PROTOCOL;
    }
    return finish(ses, doc, out, cap);
}

int h_stream_in(vd3c_session *ses, const korvane_io *io, const char *settings, const char *entry,
                char *out, int cap)
{
    if (!settings || !entry) {
        put_err("no entry", out, cap);
        return VDRCH_E_CONFIG;
    }
    char path[VD3C_PATH_CAP];
    char loc[VD3C_PATH_CAP + 128];
    bool is_folder = false;
    bool have_loc = false;
    {
        yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(entry), strlen(entry), 0, vd3c_json_alc(), NULL);
        yyjson_val *root = yyjson_doc_get_root(doc);
        yyjson_val *p = yyjson_obj_get(root, "path");
        if (!yyjson_is_obj(root) || !yyjson_is_str(p) || yyjson_get_str(p)[0] == '\0') {
            yyjson_doc_free(doc);
            put_err("entry has no path", out, cap);
            return VDRCH_E_CONFIG;
        }
        snprintf(path, sizeof path, "%s", yyjson_get_str(p));
        is_folder = yyjson_is_true(yyjson_obj_get(root, "folder"));
        yyjson_val *l = yyjson_obj_get(root, "locator");
        if (!strchr(path, '/') && yyjson_is_str(l)) {
            snprintf(loc, sizeof loc, "%s", yyjson_get_str(l));
            have_loc = true;
        }
        yyjson_doc_free(doc);
    }

    char share[82];
    char inner[VD3C_PATH_CAP];
    if (have_loc && parse_locator(loc, share, inner)) {
        char full[82 + 1 + VD3C_PATH_CAP];
        snprintf(full, sizeof full, "%s/%s", share, inner);
        int rc = h_setup(ses, io, settings, out, cap);
        if (rc != VDRCH_OK)
            return rc;
        return stream_answer(ses, share, inner, full, out, cap);
    }
    if (is_folder) {
        put_err("entry is a folder: a folder has no stream URL", out, cap);
        return VDRCH_E_NOTFOUND;
    }
    if (vdsmb3c_split_path(path, share, sizeof share, inner, sizeof inner) != 0) {
        put_err(vdsmb3c_last_error(), out, cap);
        return VDRCH_E_NOTFOUND;
    }
    int rc = h_setup(ses, io, settings, out, cap);
    if (rc != VDRCH_OK)
        return rc;
    return stream_answer(ses, share, inner, path, out, cap);
}

// Refuses without opening a scope or looking at its arguments, so the table has a callable entry
// in this slot and the caller gets an error document.
int h_download(const korvane_io *, const char *, const char *, char *out, int cap)
{
    put_err("SMB2 has no download capability (the legacy DownloadAsync returned null)", out, cap);
    return VDRCH_E_NOTSUPPORTED;
}

/* The handler's entry points: each call runs on a connection of its own
 * (a child of the calling thread's session, freed when the call ends), so
 * it never touches what the caller's session has open; a cancel of the
 * caller's session reaches it. */
template <typename F> int on_own_session(char *out, int cap, F body)
{
    vd3c_call call;
    if (call.rc) {
        put_err(vd3c_error(), out, cap);
        return vd3c_map_vdrch(call.rc);
    }
    vd3c_session *child = vd3c_session_child(call.ses);
    if (!child) {
        put_err("out of memory", out, cap);
        return vd3c_map_vdrch(VD3C_ENOMEM);
    }
    int rc;
    {
        vd3c_redirect on(child);
        rc = body(child);
    }
    vd3c_session_child_free(child);
    return rc;
}

int h_validate(const korvane_io *io, const char *settings, char *out, int cap)
{
    return on_own_session(out, cap, [&](vd3c_session *ses) {
        return h_validate_in(ses, io, settings, out, cap);
    });
}

int h_list(const korvane_io *io, const char *settings, const char *folder, char *out, int cap)
{
    return on_own_session(out, cap, [&](vd3c_session *ses) {
        return h_list_in(ses, io, settings, folder, out, cap);
    });
}

int h_stream(const korvane_io *io, const char *settings, const char *entry, char *out, int cap)
{
    return on_own_session(out, cap, [&](vd3c_session *ses) {
        return h_stream_in(ses, io, settings, entry, out, cap);
    });
}

// The functions are matched to the table's members by position, so their order must follow
// vdrch_handler.
constexpr vdrch_handler k_handler = {"SMB2", 0x23, h_validate, h_list, h_stream, h_download};

} // namespace
} // namespace vd3c_adp

extern "C" {

VDSMB3C_API const vdrch_handler *vdrch_get(void) { return &vd3c_adp::k_handler; }

// Returns the same table as vdrch_get, typed as a plain pointer for callers that do not have the
// vdrch_handler type.
VDSMB3C_API const void *vdsmb3c_vdrch_handler(void) { return &vd3c_adp::k_handler; }

} // extern "C"
