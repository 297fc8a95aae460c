/*
 * Connecting from a settings document, and the session report.
 */
#include "vd3c_sess/readahead.h"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <yyjson.h>

#include "api.h"
#include "client.h"
#include "vd3c_util/alloc.h"

namespace {

/* The value of the first member called key, as text: strings as they are,
 * integers in decimal, booleans as "True"/"False". NULL when the key is
 * missing or its first value is of another kind. tmp (n bytes) holds the
 * converted integers and booleans. */
const char *sval(yyjson_val *root, const char *key, char *tmp, size_t n, size_t *len)
{
    // Members are scanned in document order and the scan ends at the first match, so a later
    // duplicate key is not consulted even when the first has an unusable type.
    yyjson_obj_iter it = yyjson_obj_iter_with(root);
    yyjson_val *k;
    while ((k = yyjson_obj_iter_next(&it)) != NULL) {
        if (!yyjson_equals_str(k, key))
            continue;
        yyjson_val *v = yyjson_obj_iter_get_val(k);
        if (yyjson_is_str(v)) {
            *len = yyjson_get_len(v);
            // This pointer lies inside the document, so it is valid only until yyjson_doc_free.
            // The length may cover embedded NULs, which is why the callers measure with strnlen.
            return yyjson_get_str(v);
        }
        // yyjson stores non-negative integers as unsigned, so the signed branch below serves
        // negative ones: 445 becomes "445" here and -1 becomes "-1" there.
        if (yyjson_is_uint(v)) {
            snprintf(tmp, n, "%llu", (unsigned long long)yyjson_get_uint(v));
        } else if (yyjson_is_sint(v)) {
            snprintf(tmp, n, "%lld", (long long)yyjson_get_sint(v));
        } else if (yyjson_is_bool(v)) {
            snprintf(tmp, n, "%s", yyjson_get_bool(v) ? "True" : "False");
        } else {
            // Null, reals, arrays and objects count as missing. *len is left as it was, so a
            // caller must test the pointer before relying on the length.
            return NULL;
        }
        *len = strlen(tmp);
        return tmp;
    }
    return NULL;
}

/* Copies a text value of at most max bytes into dst (max + 1 bytes). A value
 * with an embedded NUL is cut there, as the C interface would see it. */
bool take(const char *v, size_t len, size_t max, char *dst)
{
    // A missing value is not an error: it becomes an empty string. False is kept for a value that
    // is too long, and dst is then not written.
    if (!v) {
        dst[0] = 0;
        return true;
    }
    size_t c = strnlen(v, len);
    // Exactly max bytes still fit, because dst has one more for the terminator.
    if (c > max)
        return false;
    memcpy(dst, v, c);
    dst[c] = 0;
    return true;
}

// Accepts decimal digits with optional spaces on either side, so " 445 " gives 445. A missing or
// empty value succeeds with port 0; signs, other characters and a value of spaces alone are
// refused.
bool parse_port(const char *v, size_t len, int *port)
{
    *port = 0;
    if (!v)
        return true;
    size_t i = 0;
    while (i < len && v[i] == ' ')
        i++;
    if (i == len && len == 0)
        return true;
    long long num = 0;
    size_t digits = 0;
    while (i < len && v[i] >= '0' && v[i] <= '9') {
        // Accumulation stops once num has passed 65535, so it peaks at 655359 and cannot overflow
        // however many digits follow. The remaining digits are still consumed, and the range test
        // below refuses the number.
        if (num <= 65535)
            num = num * 10 + (v[i] - '0');
        i++;
        digits++;
    }
    while (i < len && v[i] == ' ')
        i++;
    if (i != len || digits == 0 || num > 65535)
        return false;
    *port = (int)num;
    return true;
}

// The message goes through "%s", so a percent sign in it would not be read as a format.
int settings_fail(vd3c_session *ses, const char *msg)
{
    return fail(ses, vd3c_fail(VD3C_EINVAL, "%s", msg));
}

} /* namespace */

extern "C" {

VDSMB3C_API int vdsmb3c_connect_json(const char *runtime_settings_json)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    vd3c_session *const ses = call.ses;
    vd3c_lazy_init(ses);
    if (!runtime_settings_json)
        return settings_fail(ses, "settings: NULL");
    // Without the in-situ flag yyjson parses its own copy, so the cast does not lead to the
    // caller's text being modified.
    yyjson_doc *doc = yyjson_read_opts((char *)runtime_settings_json,
                                       strlen(runtime_settings_json), 0, vd3c_json_alc(), NULL);
    if (!doc)
        return settings_fail(ses, "settings: not JSON");
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root)) {
        yyjson_doc_free(doc);
        return settings_fail(ses, "settings: not an object");
    }

    char tmp[512];
    char host[256], domain[129], user[129], pass[257];
    // Holds the first failure. Each later field is skipped once it is set, and all field errors
    // meet at the one wipe-and-free path below.
    const char *err = NULL;
    int port = 0;
    size_t len = 0;

    const char *v = sval(root, "HostName", tmp, sizeof tmp, &len);
    size_t hl = v ? strnlen(v, len) : 0;
    if (!v || hl == 0) {
        err = "settings: HostName is required";
    } else {
        size_t i = 0;
        while (i < hl && v[i] == ' ')
            i++;
        // Leading spaces are already discounted here but trailing ones are not, so they count
        // towards the 255 bytes allowed. For "  srv " hl is 6 and i is 2; four bytes are copied,
        // and trimming the end leaves "srv".
        if (hl - i >= sizeof host) {
            err = "settings: HostName too long";
        } else {
            memcpy(host, v + i, hl - i);
            size_t e = hl - i;
            while (e > 0 && host[e - 1] == ' ')
                e--;
            host[e] = 0;
        }
    }
    if (!err) {
        // tmp is shared by all the fields, so each value has to be parsed or copied out before the
        // next sval call. Port may be a JSON number or a string, as both arrive as text.
        v = sval(root, "Port", tmp, sizeof tmp, &len);
        if (!parse_port(v, v ? strnlen(v, len) : 0, &port))
            err = "settings: Port out of range";
    }
    if (!err) {
        v = sval(root, "DomainName", tmp, sizeof tmp, &len);
        if (!take(v, len, 128, domain))
            err = "settings: DomainName too long";
    }
    if (!err) {
        v = sval(root, "UserName", tmp, sizeof tmp, &len);
        if (!take(v, len, 128, user))
            err = "settings: UserName too long";
    }
    if (!err) {
        v = sval(root, "Password", tmp, sizeof tmp, &len);
        if (!take(v, len, 256, pass))
            err = "settings: Password too long";
    }
    if (!err) {
        v = sval(root, "Path", tmp, sizeof tmp, &len);
        // Path is only checked for length here; it is not among the arguments of the connect call
        // below.
        if (v && strnlen(v, len) >= VD3C_PATH_CAP)
            err = "settings: Path too long";
    }
    /* The document held the password too: wipe what the reader kept (its
     * own copy of the string; a number was converted into tmp). */
    yyjson_obj_iter pit = yyjson_obj_iter_with(root);
    // Every member is visited, not just the first match, so the string of a duplicate Password
    // that sval passed over is wiped too. This has to come before the document is freed.
    for (yyjson_val *k; (k = yyjson_obj_iter_next(&pit)) != NULL;) {
        yyjson_val *pw = yyjson_obj_iter_get_val(k);
        if (yyjson_equals_str(k, "Password") && yyjson_is_str(pw) && yyjson_get_str(pw))
            vd3c_wipe(const_cast<char *>(yyjson_get_str(pw)), yyjson_get_len(pw));
    }
    vd3c_wipe(tmp, sizeof tmp);
    // v may point into the document and must not be used after this. What follows needs only the
    // local copies and err, which points to a literal.
    yyjson_doc_free(doc);
    if (err) {
        // The wipe is unconditional: an earlier field's error can arrive here before pass was
        // filled, and wiping it then does no harm.
        vd3c_wipe(pass, sizeof pass);
        return settings_fail(ses, err);
    }
    // The guard taken above is still in place, so an exported function that makes its own
    // vd3c_call here nests in it and works on the same session without locking again.
    int rc = vdsmb3c_connect(host, port, domain, user, pass);
    vd3c_wipe(pass, sizeof pass);
    return rc;
}

VDSMB3C_API int vdsmb3c_setting_set(const char *name, const char *value)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    vd3c_session *const ses = call.ses;
    int rc = vd3c_setting_put(ses, name, value);
    // Only a negative code is a failure; any other result is reported as 0.
    return rc < 0 ? fail(ses, rc) : 0;
}

VDSMB3C_API int vdsmb3c_setting_get(const char *name, char *buf, int cap)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    vd3c_session *const ses = call.ses;
    // A NULL buffer is accepted only with cap 0. Negative sizes must be stopped here, since the
    // conversion to size_t below would turn them into huge capacities.
    if (cap < 0 || (cap > 0 && !buf))
        return fail(ses, vd3c_fail(VD3C_EINVAL, "setting buffer: NULL or negative size"));
    int rc = vd3c_setting_text(ses, name, buf, (size_t)cap);
    return rc < 0 ? fail(ses, rc) : rc;
}

VDSMB3C_API const char *vdsmb3c_session_json(void)
{
    vd3c_call call;
    if (call.rc)
        return "";
    vd3c_session *const ses = call.ses;
    const vd3c_sess_state *s = &ses->s;
    const vd3c_conn *cn = &ses->conn;
    // A dialect value outside the list keeps "none", while dialect_hex still shows the raw number:
    // 0x0311 is reported as "3.1.1" and "0x0311".
    const char *dialect = "none";
    switch (cn->dialect) {
    case 0x0202: dialect = "2.0.2"; break;
    case 0x0210: dialect = "2.1"; break;
    case 0x0300: dialect = "3.0"; break;
    case 0x0302: dialect = "3.0.2"; break;
    case 0x0311: dialect = "3.1.1"; break;
    default: break;
    }
    char dhex[16];
    snprintf(dhex, sizeof dhex, "0x%04x", (unsigned)cn->dialect & 0xFFFFu);
    // HMAC is the fallback for every value other than the two named, so it does not by itself show
    // that signing is on; the "signing" member does.
    const char *sign = cn->sign_algo == VD3C_SIGN_CMAC   ? "CMAC"
                       : cn->sign_algo == VD3C_SIGN_GMAC ? "GMAC"
                                                         : "HMAC";
    const char *cipher = cn->cipher_algo == VD3C_CIPHER_CCM      ? "AES-128-CCM"
                         : cn->cipher_algo == VD3C_CIPHER_GCM    ? "AES-128-GCM"
                         : cn->cipher_algo == VD3C_CIPHER_CCM256 ? "AES-256-CCM"
                         : cn->cipher_algo == VD3C_CIPHER_GCM256 ? "AES-256-GCM"
                                                                 : "none";
    // True when encryption is on for the session or for at least one tree in use, so it does not
    // mean that every share is encrypted.
    bool encrypted = s->encrypt_on != 0;
    for (int i = 0; i < VD3C_MAX_TREES; i++)
        if (s->trees[i].used && s->trees[i].encrypt)
            encrypted = true;
    /* The hash is kept on every dialect, but only 3.1.1 is protected by it. */
    bool preauth = cn->preauth.known != 0 && cn->dialect == 0x0311;
    /* The flag outlives the session it was earned on: report it only for the
     * session it belongs to. */
    bool validated = vd3c_negotiate_validated(ses) != 0;
    char guid[24];
    // Sixteen digits and the terminator fit in guid. As text the 64-bit value stays exact for JSON
    // readers that hold numbers as doubles, which lose precision above 2^53.
    snprintf(guid, sizeof guid, "%016llx", (unsigned long long)cn->server_guid);
    long long reconnects = 0, reconnect_ms = 0;
    vd3c_rc_stats(ses, &reconnects, &reconnect_ms);

    vd3c_ra_stats ra;
    vd3c_ra_get_stats(ses, &ra);
    // Both start as empty strings because the result of the lookup is ignored and the report adds
    // them either way.
    const char *via = "", *addr = "";
    (void)vd3c_net_resolved(&cn->io, &via, &addr);

    char *text = NULL;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(vd3c_json_alc());
    if (doc) {
        yyjson_mut_val *root = yyjson_mut_obj(doc);
        if (root) {
            yyjson_mut_doc_set_root(doc, root);
            // add_str stores only the pointer, which suits the literals; the local buffers and the
            // resolver's strings are copied with add_strcpy. The chain stops at the first failed
            // addition, and then no text is written, so a partial report never gets out.
            bool ok = yyjson_mut_obj_add_str(doc, root, "dialect", dialect) &&
                      yyjson_mut_obj_add_strcpy(doc, root, "dialect_hex", dhex) &&
                      yyjson_mut_obj_add_bool(doc, root, "signing", s->signing_on != 0) &&
                      yyjson_mut_obj_add_str(doc, root, "sign_algo", sign) &&
                      yyjson_mut_obj_add_str(doc, root, "cipher", cipher) &&
                      yyjson_mut_obj_add_bool(doc, root, "encrypted", encrypted) &&
                      yyjson_mut_obj_add_bool(doc, root, "preauth_311", preauth) &&
                      yyjson_mut_obj_add_bool(doc, root, "validate_negotiate", validated) &&
                      yyjson_mut_obj_add_bool(doc, root, "guest", s->guest_session != 0) &&
                      yyjson_mut_obj_add_strcpy(doc, root, "server_guid", guid) &&
                      yyjson_mut_obj_add_uint(doc, root, "max_read", (uint64_t)cn->max_read) &&
                      yyjson_mut_obj_add_int(doc, root, "shares", s->n_shares) &&
                      yyjson_mut_obj_add_int(doc, root, "readahead_bound", ra.bound) &&
                      yyjson_mut_obj_add_int(doc, root, "readahead_fetched", ra.ahead) &&
                      yyjson_mut_obj_add_int(doc, root, "readahead_wasted", ra.wasted) &&
                      yyjson_mut_obj_add_int(doc, root, "readahead_peak", ra.peak) &&
                      yyjson_mut_obj_add_int(doc, root, "reconnects", reconnects) &&
                      yyjson_mut_obj_add_int(doc, root, "reconnect_ms", reconnect_ms) &&
                      yyjson_mut_obj_add_int(doc, root, "readahead_share", ra.share) &&
                      yyjson_mut_obj_add_strcpy(doc, root, "resolved_by", via) &&
                      yyjson_mut_obj_add_strcpy(doc, root, "resolved_address", addr);
            if (ok)
                text = yyjson_mut_write_opts(doc, 0, vd3c_json_alc(), NULL, NULL);
        }
        // The written text is a separate allocation, so it survives the release of the document.
        yyjson_mut_doc_free(doc);
    }
    // The session keeps the text, so the caller must not free the returned pointer; release_owned
    // lets go of it by keeping NULL. After any failure above, text is NULL here.
    return vd3c_keep_str(ses, text);
}

} /* extern "C" */
