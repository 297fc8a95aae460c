/*
 * The content handler's connection scope: every handler call saves the
 * transport selection, reads its settings document, connects the library's
 * single session, works, then disconnects and restores the selection exactly.
 * Also the error document and the output copier shared by the operations.
 */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "adapters.h"
#include "vd3c_util/alloc.h"

namespace vd3c_adp {

namespace {

/* Fixed settings buffers; the last byte of each is the terminator. */
struct h_settings {
    char host[256];
    char domain[129];
    char user[129];
    char pass[257];
    int port;
};

void copy_cut(char *dst, size_t cap, const char *src)
{
    size_t n = src ? strlen(src) : 0;
    if (n >= cap)
        n = cap - 1;
    if (n)
        memcpy(dst, src, n);
    dst[n] = '\0';
}

/* The string value of the first member called key, or NULL. */
const char *obj_str(yyjson_val *root, const char *key)
{
    yyjson_val *v = yyjson_obj_get(root, key);
    return yyjson_is_str(v) ? yyjson_get_str(v) : NULL;
}

/* 0 with *port set, 1 when "Port" is absent or of an ignored type (port 0),
 * -1 when it is out of range. */
int read_port(yyjson_val *root, int *port)
{
    *port = 0;
    yyjson_val *v = yyjson_obj_get(root, "Port");
    if (!v)
        return 1;
    if (yyjson_is_uint(v)) {
        uint64_t u = yyjson_get_uint(v);
        if (u > 65535)
            return -1;
        *port = (int)u;
        return 0;
    }
    if (yyjson_is_sint(v)) {
        int64_t s = yyjson_get_sint(v);
        if (s < 0 || s > 65535)
            return -1;
        *port = (int)s;
        return 0;
    }
    if (yyjson_is_str(v)) {
        const char *s = yyjson_get_str(v);
        size_t len = yyjson_get_len(v);
        if (len == 0)
            return 0;
        if (strlen(s) != len) /* an embedded NUL never ends a number */
            return -1;
        char *end = NULL;
        errno = 0;
        long n = strtol(s, &end, 10);
        if (errno || end == s || *end != '\0' || n < 0 || n > 65535)
            return -1;
        *port = (int)n;
        return 0;
    }
    return 1; /* real, boolean, null, array, object: ignored */
}

int setup_fail(vd3c_session *ses, const char *msg, char *out, int cap)
{
    put_err(msg, out, cap);
    h_drop(ses);
    return VDRCH_E_CONFIG;
}

} // namespace

void wipe_val_str(yyjson_val *v)
{
    if (!yyjson_is_str(v))
        return;
    /* The document owns a private copy of every string (no in-situ
     * parsing), so the bytes may be overwritten before it is freed. */
    char *p = const_cast<char *>(yyjson_get_str(v));
    if (p)
        vd3c_wipe(p, yyjson_get_len(v));
}

void wipe_passwords(yyjson_val *root)
{
    if (!yyjson_is_obj(root))
        return;
    /* Every member of that name: a document may repeat one. */
    yyjson_obj_iter it = yyjson_obj_iter_with(root);
    for (yyjson_val *k; (k = yyjson_obj_iter_next(&it)) != NULL;)
        if (yyjson_equals_str(k, "Password"))
            wipe_val_str(yyjson_obj_iter_get_val(k));
}

void h_scope_begin(vd3c_session *ses, const korvane_io *io)
{
    if (ses->h_scoped)
        return;
    int mode = MODE_SOCK;
    const korvane_io *cur = NULL;
    vd3c_transport_peek(ses, &mode, &cur);
    ses->h_mode = mode;
    ses->h_io = cur;
    ses->h_scoped = 1;
    if (io && mode == MODE_SOCK && vd3c_io_own_face(io) == 2)
        (void)vdsmb3c_use_io(io);
}

int h_setup_inner(vd3c_session *ses, const char *settings, char *out, int cap)
{
    if (!settings)
        return setup_fail(ses, "settings: NULL", out, cap);
    yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(settings), strlen(settings), 0, vd3c_json_alc(), NULL);
    if (!doc)
        return setup_fail(ses, "settings: not JSON", out, cap);
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root)) {
        yyjson_doc_free(doc);
        return setup_fail(ses, "settings: not an object", out, cap);
    }
    const char *host = obj_str(root, "HostName");
    const char *msg = NULL;
    h_settings s;
    memset(&s, 0, sizeof s);
    if (!host || !host[0])
        msg = "settings: HostName is required";
    else if (read_port(root, &s.port) < 0)
        msg = "settings: Port out of range";
    else if (strlen(host) >= sizeof s.host)
        msg = "settings: HostName too long";
    if (!msg) {
        copy_cut(s.host, sizeof s.host, host);
        copy_cut(s.domain, sizeof s.domain, obj_str(root, "DomainName"));
        copy_cut(s.user, sizeof s.user, obj_str(root, "UserName"));
        copy_cut(s.pass, sizeof s.pass, obj_str(root, "Password"));
    }
    wipe_passwords(root);
    yyjson_doc_free(doc);
    if (msg)
        return setup_fail(ses, msg, out, cap);

    int rc = vdsmb3c_connect(s.host, s.port, s.domain, s.user, s.pass);
    vd3c_wipe(s.pass, sizeof s.pass);
    if (rc == 0)
        return VDRCH_OK;
    return h_fail_last(ses, rc, out, cap);
}

int h_setup(vd3c_session *ses, const korvane_io *io, const char *settings, char *out, int cap)
{
    h_scope_begin(ses, io);
    return h_setup_inner(ses, settings, out, cap);
}

void h_drop(vd3c_session *ses)
{
    if (!ses->h_scoped)
        return;
    ses->h_scoped = 0;
    vdsmb3c_disconnect();
    vd3c_transport_restore(ses, ses->h_mode, ses->h_io);
}

int h_fail_last(vd3c_session *ses, int code, char *out, int cap)
{
    put_err(vdsmb3c_last_error(), out, cap);
    h_drop(ses);
    return vd3c_map_vdrch(code);
}

int put_out_n(const char *text, size_t len, char *out, int cap)
{
    if (!text || !out || cap < 1 || len >= (size_t)cap)
        return VDRCH_E_BUFFER;
    memcpy(out, text, len);
    out[len] = '\0';
    return VDRCH_OK;
}

int put_out(const char *text, char *out, int cap)
{
    return put_out_n(text, text ? strlen(text) : 0, out, cap);
}

void put_err(const char *msg, char *out, int cap)
{
    if (!out || cap < 1)
        return;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(vd3c_json_alc());
    if (!doc)
        return;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    if (root) {
        yyjson_mut_doc_set_root(doc, root);
        if (yyjson_mut_obj_add_strcpy(doc, root, "error", msg ? msg : "error")) {
            size_t len = 0;
            char *text = yyjson_mut_write_opts(doc, 0, vd3c_json_alc(), &len, NULL);
            if (text) {
                (void)put_out_n(text, len, out, cap);
                free(text);
            }
        }
    }
    yyjson_mut_doc_free(doc);
}

size_t loc_text(vd3c_session *ses, char *out, size_t cap, const char *share, const char *path)
{
    if (!out || cap == 0)
        return 0;
    if (cap > k_loc_max + 1)
        cap = k_loc_max + 1;
    char port[16] = "";
    if (ses->s.port != 0)
        snprintf(port, sizeof port, "%d", ses->s.port);
    int n;
    if (share)
        n = snprintf(out, cap, "smb2://%s/%s/%s/%s", ses->s.host, port, share, path ? path : "");
    else
        n = snprintf(out, cap, "smb2://%s/%s/%s", ses->s.host, port, path ? path : "");
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    return (size_t)n < cap ? (size_t)n : cap - 1;
}

} // namespace vd3c_adp
