/*
 * The server list of a discovery: answers of the three methods merged into
 * one entry per server, texts cleaned for display, and the JSON document.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <yyjson.h>

#include "vd3c_disc/disc.h"
#include "vd3c_util/alloc.h"

namespace {

/* Length of the valid UTF-8 character at s (n bytes left), 0 when invalid. */
size_t utf8_len(const unsigned char *s, size_t n)
{
    // The top bits of the lead byte give the length: 0xE2 (1110 0010) means three bytes, while a
    // stray continuation byte such as 0x80 gets k = 0 and is invalid. The check against n keeps
    // the loop below from reading past the text.
    unsigned c = s[0];
    size_t k = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (k == 0 || k > n)
        return 0;
    for (size_t i = 1; i < k; i++)
        if ((s[i] & 0xC0) != 0x80)
            return 0;
    if (k == 2 && c < 0xC2)
        return 0; /* overlong */
    if (k == 3) {
        // Joins the payload bits: E2 82 AC gives 0x2000 + 0x80 + 0x2C = 0x20AC.
        unsigned cp = ((c & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
        // Values below 0x800 would fit in two bytes, and 0xD800 to 0xDFFF are UTF-16 surrogates;
        // neither is valid as a three-byte character.
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))
            return 0;
    }
    if (k == 4) {
        unsigned cp = ((c & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
        // The same test for four bytes: F4 90 80 80 decodes to 0x110000, one past the last code
        // point, and is refused.
        if (cp < 0x10000 || cp > 0x10FFFF)
            return 0;
    }
    return k;
}

/* The name without a final ".local" and without case, for comparing. */
bool same_name(const char *a, const char *b)
{
    // An empty name equals nothing, so two entries that both still lack a name or host are not
    // taken for one server.
    if (!a[0] || !b[0])
        return false;
    size_t na = strlen(a), nb = strlen(b);
    // "NAS.local" is compared by its first 9 - 6 = 3 characters and so equals "nas". A bare
    // ".local" is kept whole.
    if (na > 6 && strcasecmp(a + na - 6, ".local") == 0)
        na -= 6;
    if (nb > 6 && strcasecmp(b + nb - 6, ".local") == 0)
        nb -= 6;
    return na == nb && strncasecmp(a, b, na) == 0;
}

// Compares 4 or 16 bytes by family. The scope takes no part, so one address seen with two scopes
// counts once.
bool same_addr(const vd3c_disc_addr &x, const vd3c_disc_addr &y)
{
    return x.family == y.family && memcmp(x.a, y.a, x.family == 4 ? 4 : 16) == 0;
}

bool has_addr(const vd3c_disc_server &s, const vd3c_disc_addr &a)
{
    for (int i = 0; i < s.n_addr; i++)
        if (same_addr(s.addr[i], a))
            return true;
    return false;
}

// Inserts an address with its display text. Duplicates, families other than 4 and 6, and addresses
// beyond VD3C_DISC_MAX_ADDRS are dropped silently.
void add_addr(vd3c_disc_server &s, const vd3c_disc_addr &a)
{
    if (has_addr(s, a) || s.n_addr >= VD3C_DISC_MAX_ADDRS || (a.family != 4 && a.family != 6))
        return;
    /* IPv4 first, then IPv6, each in the order found. */
    int at = s.n_addr;
    // With families 4, 6, 6 stored, a new IPv4 address steps back over both IPv6 ones and lands at
    // index 1.
    if (a.family == 4)
        while (at > 0 && s.addr[at - 1].family == 6)
            at--;
    // addr and addr_text are parallel arrays, so both shift together, from the end so that no slot
    // is overwritten before it is copied.
    for (int i = s.n_addr; i > at; i--) {
        s.addr[i] = s.addr[i - 1];
        memcpy(s.addr_text[i], s.addr_text[i - 1], sizeof s.addr_text[i]);
    }
    s.addr[at] = a;
    vd3c_disc_addr_text(&a, s.addr_text[at], sizeof s.addr_text[at]);
    s.n_addr++;
}

// Decides whose name is shown: a higher rank replaces a lower one. The argument must be a single
// method bit, not a mask of several.
int rank(unsigned method)
{
    return method == VD3C_DISC_WSD ? 3 : method == VD3C_DISC_NETBIOS ? 2 : 1;
}

void set_text(char *dst, size_t cap, const char *src)
{
    // A null or empty source leaves dst as it was, which lets callers pass optional fields
    // straight through.
    if (src && src[0])
        vd3c_disc_clean(dst, cap, src, strlen(src));
}

// One shared address, the same WS-Discovery id, or an equal name or host is enough to call it the
// same server.
bool matches(const vd3c_disc_server &s, const vd3c_disc_answer &a)
{
    for (int i = 0; i < a.n_addr; i++)
        if (has_addr(s, a.addr[i]))
            return true;
    if (a.wsd_id && a.wsd_id[0] && strcmp(s.wsd_id, a.wsd_id) == 0)
        return true;
    if (a.name && same_name(s.name, a.name))
        return true;
    // The host is also tried against the stored name, so an entry known only as "NAS" is found by
    // an answer with host "nas.local".
    if (a.host && a.host[0] && (same_name(s.host, a.host) || same_name(s.name, a.host)))
        return true;
    return false;
}

/* Folds entry j into entry i and removes j. */
void fold(vd3c_disc_list *l, int i, int j)
{
    // Both references point into the array that shrinks at the end. The caller passes i < j, so
    // entry i keeps its place when j is removed.
    vd3c_disc_server &d = l->s[i], &s = l->s[j];
    for (int k = 0; k < s.n_addr; k++)
        add_addr(d, s.addr[k]);
    d.methods |= s.methods;
    // On equal ranks the name of entry i stays.
    if (s.name_rank > d.name_rank) {
        memcpy(d.name, s.name, sizeof d.name);
        d.name_rank = s.name_rank;
    }
    if (!d.host[0])
        memcpy(d.host, s.host, sizeof d.host);
    if (!d.workgroup[0])
        memcpy(d.workgroup, s.workgroup, sizeof d.workgroup);
    if (!d.model[0] || s.model_rank > d.model_rank) {
        memcpy(d.model, s.model, sizeof d.model);
        d.model_rank = s.model_rank;
    }
    if (!d.wsd_id[0])
        memcpy(d.wsd_id, s.wsd_id, sizeof d.wsd_id);
    // 445 is the port a new entry starts with, so a different port in s came from an answer and is
    // worth keeping.
    if (d.port == 445 && s.port != 445)
        d.port = s.port;
    if (s.found_ms < d.found_ms)
        d.found_ms = s.found_ms;
    if (s.changed_ms > d.changed_ms)
        d.changed_ms = s.changed_ms;
    // Closes the gap; for the last entry the count is 0 and nothing moves.
    memmove(&l->s[j], &l->s[j + 1], sizeof l->s[0] * (size_t)(l->n - j - 1));
    l->n--;
}

} // namespace

extern "C" {

void vd3c_disc_addr_text(const vd3c_disc_addr *a, char *out, size_t cap)
{
    char t[INET6_ADDRSTRLEN] = "";
    if (!inet_ntop(a->family == 4 ? AF_INET : AF_INET6, a->a, t, sizeof t))
        t[0] = 0;
    char ifn[IF_NAMESIZE] = "";
    // The interface name is appended just for fe80::/10, where the address means nothing without
    // it: fe80::1 with a scope naming eth0 becomes "fe80::1%eth0".
    if (a->family == 6 && a->scope && a->a[0] == 0xfe && (a->a[1] & 0xc0) == 0x80 &&
        if_indextoname(a->scope, ifn))
        snprintf(out, cap, "%s%%%s", t, ifn);
    else
        snprintf(out, cap, "%s", t);
}

// Copies at most n bytes, stopping early at a NUL, and ends dst with a NUL whenever cap is not 0.
void vd3c_disc_clean(char *dst, size_t cap, const char *src, size_t n)
{
    if (!cap)
        return;
    size_t o = 0;
    const unsigned char *s = (const unsigned char *)src;
    for (size_t i = 0; i < n && s[i];) {
        size_t k = utf8_len(s + i, n - i);
        // Control characters and invalid bytes each become one '?': 'A', 0xFF, 'B' gives "A?B".
        if (k == 0 || s[i] < 0x20 || s[i] == 0x7f) {
            if (o + 1 >= cap)
                break;
            dst[o++] = '?';
            i += k ? k : 1;
            continue;
        }
        // Cuts between whole characters and leaves room for the NUL: with cap 4 and "ab" stored, a
        // two-byte character no longer fits.
        if (o + k >= cap)
            break;
        memcpy(dst + o, s + i, k);
        o += k;
        i += k;
    }
    /* Trailing blanks (NetBIOS pads names with spaces) go. */
    while (o > 0 && dst[o - 1] == ' ')
        o--;
    dst[o] = 0;
}

void vd3c_disc_list_free(vd3c_disc_list *l)
{
    if (!l)
        return;
    free(l->json);
    free(l);
}

void vd3c_disc_merge(vd3c_disc_list *l, const vd3c_disc_answer *a, long long at_ms)
{
    int at = -1;
    // Takes the first match; further entries that match are folded in at the end.
    for (int i = 0; i < l->n && at < 0; i++)
        if (matches(l->s[i], *a))
            at = i;
    if (at < 0) {
        // Counts answers, not servers: an unlisted server that answers twice adds 2.
        if (l->n >= VD3C_DISC_MAX_SERVERS) {
            l->dropped++;
            return;
        }
        at = l->n++;
        memset(&l->s[at], 0, sizeof l->s[at]);
        l->s[at].port = 445;
        l->s[at].found_ms = at_ms;
    }
    vd3c_disc_server &s = l->s[at];
    // A copy from before the update, compared byte by byte below to tell whether the answer
    // brought anything new.
    vd3c_disc_server before = s;
    if (a->name && a->name[0] && (!s.name[0] || rank(a->method) > s.name_rank)) {
        set_text(s.name, sizeof s.name, a->name);
        s.name_rank = rank(a->method);
    }
    s.methods |= a->method;
    if (!s.host[0])
        set_text(s.host, sizeof s.host, a->host);
    if (!s.workgroup[0])
        set_text(s.workgroup, sizeof s.workgroup, a->workgroup);
    int mrank = a->method == VD3C_DISC_MDNS ? 2 : 1;
    if (a->model && a->model[0] && (!s.model[0] || mrank > s.model_rank)) {
        set_text(s.model, sizeof s.model, a->model);
        s.model_rank = mrank;
    }
    if (!s.wsd_id[0])
        set_text(s.wsd_id, sizeof s.wsd_id, a->wsd_id);
    // Port 0 means the answer named none, so the stored port stays.
    if (a->port > 0 && a->port < 65536)
        s.port = a->port;
    for (int i = 0; i < a->n_addr; i++)
        add_addr(s, a->addr[i]);
    // name_rank is left alone here. On a fresh entry it is 0, so the first answer with a real name
    // replaces the one derived from the host.
    if (!s.name[0] && s.host[0]) {
        /* An mDNS answer with a host but no instance name yet. */
        set_text(s.name, sizeof s.name, s.host);
        size_t k = strlen(s.name);
        if (k > 6 && strcasecmp(s.name + k - 6, ".local") == 0)
            s.name[k - 6] = 0;
    }
    if (memcmp(&before, &s, sizeof s) != 0 || s.changed_ms == 0)
        s.changed_ms = at_ms;
    /* The answer may have joined two entries (an address of one, the name
     * of another): fold every other entry that now matches. */
    for (int j = l->n - 1; j >= 0; j--) {
        if (j == at)
            continue;
        // Presents entry j as if it were an answer, so that matches() applies the same rules
        // between two entries.
        vd3c_disc_answer probe = {};
        probe.name = l->s[j].name;
        probe.host = l->s[j].host;
        probe.wsd_id = l->s[j].wsd_id;
        probe.n_addr = l->s[j].n_addr;
        probe.addr = l->s[j].addr;
        if (matches(l->s[at], probe)) {
            // The lower index survives and at follows it. From here on entries must be reached
            // through l->s[at], as the reference s may point at a removed slot.
            int keep = j < at ? j : at, gone = j < at ? at : j;
            fold(l, keep, gone);
            at = keep;
        }
    }
}

const char *vd3c_disc_json(vd3c_disc_list *l)
{
    // The text is built once and belongs to the list. vd3c_disc_merge does not drop it, so call
    // this after the last merge.
    if (l->json)
        return l->json;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(vd3c_json_alc());
    if (!doc)
        return NULL;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_val *arr = yyjson_mut_arr(doc);
    bool ok = root && arr;
    if (ok) {
        yyjson_mut_doc_set_root(doc, root);
        ok = yyjson_mut_obj_add_val(doc, root, "servers", arr) &&
             yyjson_mut_obj_add_int(doc, root, "dropped", l->dropped);
    }
    // Index k names method bit 1 << k, so methods = 5 is written as "wsd", "netbios".
    static const char *const names[] = {"wsd", "mdns", "netbios"};
    for (int i = 0; ok && i < l->n; i++) {
        const vd3c_disc_server &s = l->s[i];
        yyjson_mut_val *o = yyjson_mut_obj(doc);
        yyjson_mut_val *ad = yyjson_mut_arr(doc);
        yyjson_mut_val *me = yyjson_mut_arr(doc);
        // yyjson keeps pointers to these strings instead of copying them, so the list must stay
        // unchanged until the document is written.
        ok = o && ad && me && yyjson_mut_arr_append(arr, o) &&
             yyjson_mut_obj_add_str(doc, o, "name", s.name) &&
             yyjson_mut_obj_add_str(doc, o, "host", s.host) &&
             yyjson_mut_obj_add_val(doc, o, "addresses", ad) &&
             yyjson_mut_obj_add_int(doc, o, "port", s.port) &&
             yyjson_mut_obj_add_val(doc, o, "methods", me) &&
             yyjson_mut_obj_add_str(doc, o, "workgroup", s.workgroup) &&
             yyjson_mut_obj_add_str(doc, o, "model", s.model);
        for (int k = 0; ok && k < s.n_addr; k++)
            ok = yyjson_mut_arr_add_str(doc, ad, s.addr_text[k]);
        for (int k = 0; ok && k < 3; k++)
            if (s.methods & (1u << k))
                ok = yyjson_mut_arr_add_str(doc, me, names[k]);
    }
    // After any failed step json stays NULL, and a later call tries again.
    if (ok)
        l->json = yyjson_mut_write_opts(doc, 0, vd3c_json_alc(), NULL, NULL);
    yyjson_mut_doc_free(doc);
    return l->json;
}

} /* extern "C" */
