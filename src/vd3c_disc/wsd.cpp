/*
 * WS-Discovery (the 2005/04 version Windows and wsdd speak, SOAP 1.2 over
 * UDP): the Probe, Resolve and metadata Get messages, and a reader of the
 * replies. The reader is a small non-validating XML walker with hard
 * bounds: the size of the document, the depth of its elements, the length
 * of each text kept. It refuses a DOCTYPE (so no entity can ever expand),
 * mismatched tags and anything left open; it knows the five predefined
 * entities and character references only.
 */
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "vd3c_disc/disc.h"

namespace {

// The size includes the terminating null, so at most 31 characters of a name survive. The names
// compared in this reader must stay shorter than that or they could never match.
constexpr size_t kNameMax = 32; /* local names kept (longer ones are cut) */

// Shared state of one parse. The first depth entries of stack are the elements now open, outermost
// first; entries past depth are uninitialised and must not be read. m receives the fields as leaf
// elements close.
struct walker {
    char stack[VD3C_DISC_XML_DEPTH][kNameMax];
    int depth;
    vd3c_wsd_msg *m;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// First occurrence of what in p..end, or nullptr. The bound comes from end and not from a null
// byte, since the network data searched here has a length and need not be terminated.
const char *find(const char *p, const char *end, const char *what)
{
    size_t k = strlen(what);
    for (; p + k <= end; p++)
        if (memcmp(p, what, k) == 0)
            return p;
    return nullptr;
}

/* Appends the code point cp as UTF-8. */
size_t put_utf8(char *o, unsigned cp)
{
    if (cp < 0x80) {
        o[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        o[0] = (char)(0xC0 | (cp >> 6));
        o[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        o[0] = (char)(0xE0 | (cp >> 12));
        o[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        o[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    o[0] = (char)(0xF0 | (cp >> 18));
    o[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    o[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    o[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

/* Decodes the text s..end (entities) into out (cap bytes, cut), trimmed of
 * surrounding blanks; -1 on an unknown or malformed entity. */
int decode(const char *s, const char *end, char *out, size_t cap)
{
    while (s < end && is_space(*s))
        s++;
    while (end > s && is_space(end[-1]))
        end--;
    size_t o = 0;
    while (s < end) {
        char buf[4];
        size_t k = 1;
        buf[0] = *s;
        if (*s == '&') {
            // The search for the semicolon covers 12 bytes, ampersand included. That is enough for
            // the longest useful form, "&#x10FFFF;" with 10, and stops a stray ampersand from
            // pairing with a semicolon far away.
            const char *semi = (const char *)memchr(s, ';', (size_t)(end - s) < 12 ? (size_t)(end - s) : 12);
            if (!semi)
                return -1;
            size_t el = (size_t)(semi - s - 1);
            const char *e = s + 1;
            if (el == 2 && memcmp(e, "lt", 2) == 0)
                buf[0] = '<';
            else if (el == 2 && memcmp(e, "gt", 2) == 0)
                buf[0] = '>';
            else if (el == 3 && memcmp(e, "amp", 3) == 0)
                buf[0] = '&';
            else if (el == 4 && memcmp(e, "quot", 4) == 0)
                buf[0] = '"';
            else if (el == 4 && memcmp(e, "apos", 4) == 0)
                buf[0] = '\'';
            else if (el >= 2 && e[0] == '#') {
                unsigned cp = 0;
                bool hex = e[1] == 'x';
                size_t i = hex ? 2 : 1;
                // Rejects "&#x;", where no digit follows the x.
                if (i >= el)
                    return -1;
                for (; i < el; i++) {
                    char c = e[i];
                    int d = c >= '0' && c <= '9' ? c - '0'
                            : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                            : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                          : -1;
                    if (d < 0)
                        return -1;
                    // For "&#x41;" the digits give 4 and then 4 * 16 + 1 = 65, the letter A.
                    // Testing the limit after each digit keeps cp small enough that the next
                    // multiplication cannot overflow.
                    cp = cp * (hex ? 16u : 10u) + (unsigned)d;
                    if (cp > 0x10FFFF)
                        return -1;
                }
                // Null would end the C string early, and surrogates are not characters, so neither
                // has a valid UTF-8 form to store.
                if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF))
                    return -1;
                k = put_utf8(buf, cp);
            } else
                return -1;
            s = semi + 1;
        } else
            s++;
        // A character is stored whole or not at all, so a cut never leaves half a UTF-8 sequence.
        // The strict comparison keeps one byte for the terminator.
        if (o + k < cap) {
            memcpy(out + o, buf, k);
            o += k;
        }
    }
    if (cap)
        out[o < cap ? o : cap - 1] = 0;
    return 0;
}

// Compares an open element by its distance from the innermost one: 0 is the current element, 1 its
// parent, 2 its grandparent. Asking beyond the root is simply false.
bool top_is(const walker &w, int from_top, const char *name)
{
    int i = w.depth - 1 - from_top;
    return i >= 0 && strcmp(w.stack[i], name) == 0;
}

/* A leaf element closes with its text. */
int leaf(walker &w, const char *s, const char *end)
{
    char text[512];
    if (decode(s, end, text, sizeof text) != 0)
        return -1;
    vd3c_wsd_msg *m = w.m;
    const char *name = w.stack[w.depth - 1];
    // The address sits two levels below the match: ProbeMatch, EndpointReference, Address.
    // Checking the grandparent keeps out addresses from other places, such as a reply-to endpoint
    // in the header.
    bool in_match = top_is(w, 2, "ProbeMatch") || top_is(w, 2, "ResolveMatch");
    if (strcmp(name, "Action") == 0) {
        // Only the part after the last slash decides the kind, so an action ending in
        // "/ProbeMatches" gives 1. Any other action gives 0.
        const char *slash = strrchr(text, '/');
        const char *last = slash ? slash + 1 : text;
        m->kind = strcmp(last, "ProbeMatches") == 0     ? 1
                  : strcmp(last, "ResolveMatches") == 0 ? 2
                  : strcmp(last, "GetResponse") == 0    ? 3
                                                        : 0;
    } else if (strcmp(name, "RelatesTo") == 0)
        vd3c_disc_clean(m->relates, sizeof m->relates, text, strlen(text));
    else if (strcmp(name, "Address") == 0 && top_is(w, 1, "EndpointReference") && in_match)
        vd3c_disc_clean(m->address, sizeof m->address, text, strlen(text));
    else if (strcmp(name, "Types") == 0 && (top_is(w, 1, "ProbeMatch") || top_is(w, 1, "ResolveMatch"))) {
        // Types is a blank-separated list of prefixed names. "pub:Computer" counts, while
        // "pub:ComputerGroup" fails the test on the following character and a bare "Computer"
        // lacks the colon. The prefix itself is not resolved to a namespace. The step of 8 is the
        // length of the word.
        for (const char *t = text; (t = strstr(t, "Computer")) != nullptr; t += 8)
            if (t > text && t[-1] == ':' && (t[8] == 0 || is_space(t[8])))
                m->computer_type = 1;
    } else if (strcmp(name, "XAddrs") == 0)
        vd3c_disc_clean(m->xaddrs, sizeof m->xaddrs, text, strlen(text));
    else if (strcmp(name, "Computer") == 0)
        vd3c_disc_clean(m->computer, sizeof m->computer, text, strlen(text));
    else if (strcmp(name, "FriendlyName") == 0)
        vd3c_disc_clean(m->friendly, sizeof m->friendly, text, strlen(text));
    else if (strcmp(name, "ModelName") == 0)
        vd3c_disc_clean(m->model, sizeof m->model, text, strlen(text));
    return 0;
}

/* The local name (after any prefix) of the tag name s..e, cut. */
void local_name(const char *s, const char *e, char out[kNameMax])
{
    const char *colon = (const char *)memchr(s, ':', (size_t)(e - s));
    if (colon)
        s = colon + 1;
    size_t k = (size_t)(e - s);
    if (k >= kNameMax)
        k = kNameMax - 1;
    memcpy(out, s, k);
    out[k] = 0;
}

// Moves from one tag to the next, pushing on an opening tag and popping on a closing one. Returns
// 0 only for a document with one root and everything closed; fields found before an error remain
// in m.
int walk(walker &w, const char *p, size_t n)
{
    const char *end = p + n;
    const char *text = nullptr; /* text of the element opened last, while it is a leaf */
    int elements = 0;
    while (p < end) {
        const char *lt = (const char *)memchr(p, '<', (size_t)(end - p));
        if (!lt)
            break;
        const char *seg = p;
        p = lt;
        if (p + 1 >= end)
            return -1;
        if (p[1] == '?') {
            const char *q = find(p + 2, end, "?>");
            if (!q)
                return -1;
            p = q + 2;
            continue;
        }
        if (p[1] == '!') {
            if (end - p >= 4 && memcmp(p, "<!--", 4) == 0) {
                const char *q = find(p + 4, end, "-->");
                if (!q)
                    return -1;
                p = q + 3;
                continue;
            }
            if (end - p >= 9 && memcmp(p, "<![CDATA[", 9) == 0) {
                const char *q = find(p + 9, end, "]]>");
                if (!q)
                    return -1;
                p = q + 3;
                // An element containing CDATA is no longer treated as a leaf, so its content is
                // never stored.
                text = nullptr;
                continue;
            }
            return -1; /* DOCTYPE and other declarations */
        }
        bool closing = p[1] == '/';
        const char *ns = p + (closing ? 2 : 1);
        const char *ne = ns;
        while (ne < end && !is_space(*ne) && *ne != '/' && *ne != '>')
            ne++;
        if (ne == ns || ne >= end)
            return -1;
        /* The rest of the tag: attributes, with quoted values. */
        const char *q = ne;
        char quote = 0;
        // A greater-than sign inside quotes does not end the tag, so an attribute value may
        // contain one. A quote of the other kind inside a value is ordinary text.
        while (q < end && (quote || *q != '>')) {
            if (quote && *q == quote)
                quote = 0;
            else if (!quote && (*q == '"' || *q == '\''))
                quote = *q;
            else if (!quote && *q == '<')
                return -1;
            q++;
        }
        if (q >= end)
            return -1;
        // The slash must directly precede the closing bracket. A slash ending a quoted value is
        // followed by its quote, so it does not count.
        bool self = !closing && q[-1] == '/';
        char name[kNameMax];
        local_name(ns, ne, name);
        if (closing) {
            if (w.depth == 0 || strcmp(w.stack[w.depth - 1], name) != 0)
                return -1;
            // text is set only if no other element opened or closed since this one opened. It is
            // cleared after every close, so a parent that held children never reaches leaf with
            // their markup as its text.
            if (text && leaf(w, text, seg + (lt - seg)) != 0)
                return -1;
            text = nullptr;
            w.depth--;
        } else {
            if (w.depth == 0 && elements > 0)
                return -1; /* a second root */
            // Self-closing elements are counted too but never pushed, so one can be the root, and
            // the fields they name stay empty.
            elements++;
            if (!self) {
                if (w.depth >= VD3C_DISC_XML_DEPTH)
                    return -1;
                memcpy(w.stack[w.depth++], name, kNameMax);
                text = q + 1;
            } else
                text = nullptr;
        }
        p = q + 1;
    }
    // Text after the last tag is not examined. The element count makes an empty or tagless input
    // fail although its depth is 0.
    return w.depth == 0 && elements > 0 ? 0 : -1;
}

// The five placeholders are destination, action, message id, extra header elements and body, in
// the order envelope passes them. Both must change together.
const char kEnvelope[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
    "xmlns:wsd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
    "xmlns:wsdp=\"http://schemas.xmlsoap.org/ws/2006/02/devprof\">"
    "<soap:Header><wsa:To>%s</wsa:To>"
    "<wsa:Action>%s</wsa:Action>"
    "<wsa:MessageID>%s</wsa:MessageID>%s</soap:Header>"
    "<soap:Body>%s</soap:Body></soap:Envelope>";

// Returns the length without the terminator, or 0 if the message did not fit, so a truncated
// envelope is never reported as usable. Strings are inserted without escaping and must already be
// valid XML content.
size_t envelope(char *out, size_t cap, const char *to, const char *action, const char *id,
                const char *extra, const char *body)
{
    int r = snprintf(out, cap, kEnvelope, to, action, id, extra, body);
    return r > 0 && (size_t)r < cap ? (size_t)r : 0;
}

const char kDiscoveryTo[] = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";

/* An endpoint address safe to put in XML: urn:uuid: and hex, or nothing. */
bool plain_id(const char *s)
{
    if (!s[0] || strlen(s) > 60)
        return false;
    for (; *s; s++)
        if (!((*s >= '0' && *s <= '9') || (*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z') ||
              *s == ':' || *s == '-'))
            return false;
    return true;
}

} // namespace

extern "C" {

// Clears m first, so a field missing from the document reads as empty or 0. On -1, m may be partly
// filled and should not be used.
int vd3c_wsd_parse(const char *p, size_t n, vd3c_wsd_msg *m)
{
    memset(m, 0, sizeof *m);
    if (n > VD3C_DISC_XML_MAX)
        return -1;
    walker w;
    w.depth = 0;
    w.m = m;
    return walk(w, p, n);
}

size_t vd3c_wsd_probe(char *out, size_t cap, const char *msg_id)
{
    return envelope(out, cap, kDiscoveryTo, "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe",
                    msg_id, "", "<wsd:Probe><wsd:Types>wsdp:Device</wsd:Types></wsd:Probe>");
}

size_t vd3c_wsd_resolve(char *out, size_t cap, const char *msg_id, const char *endpoint)
{
    if (!plain_id(endpoint))
        return 0;
    // The fixed markup takes about 100 bytes and plain_id allows at most 60 more, so this cannot
    // be truncated. Raising that limit means checking this size again.
    char body[256];
    snprintf(body, sizeof body,
             "<wsd:Resolve><wsa:EndpointReference><wsa:Address>%s</wsa:Address>"
             "</wsa:EndpointReference></wsd:Resolve>",
             endpoint);
    return envelope(out, cap, kDiscoveryTo,
                    "http://schemas.xmlsoap.org/ws/2005/04/discovery/Resolve", msg_id, "", body);
}

// Here the endpoint is the destination in the header and the body stays empty. An endpoint refused
// by plain_id gives 0, the same result as a buffer that is too small.
size_t vd3c_wsd_get(char *out, size_t cap, const char *msg_id, const char *endpoint)
{
    if (!plain_id(endpoint))
        return 0;
    return envelope(out, cap, endpoint, "http://schemas.xmlsoap.org/ws/2004/09/transfer/Get", msg_id,
                    "<wsa:ReplyTo><wsa:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/"
                    "role/anonymous</wsa:Address></wsa:ReplyTo>",
                    "");
}

// Splits "HOST/Workgroup:OFFICE" into HOST and OFFICE. The word before the colon is not examined,
// and without a slash or colon the workgroup stays empty. Both outputs must hold VD3C_DISC_NAME
// bytes.
void vd3c_wsd_computer(const char *computer, char *name, char *workgroup)
{
    name[0] = workgroup[0] = 0;
    const char *slash = strchr(computer, '/');
    size_t k = slash ? (size_t)(slash - computer) : strlen(computer);
    vd3c_disc_clean(name, VD3C_DISC_NAME, computer, k);
    if (!slash)
        return;
    const char *colon = strchr(slash, ':');
    if (colon)
        vd3c_disc_clean(workgroup, VD3C_DISC_NAME, colon + 1, strlen(colon + 1));
}

// Picks the first http entry whose host is the literal IPv4 address in from, given in network byte
// order. An entry that fails any check is skipped and the next one tried. Use port and out_path
// only when 0 is returned, as a rejected entry may already have written the path.
int vd3c_wsd_xaddr(const char *xaddrs, const uint8_t from[4], int *port, char *out_path)
{
    const char *s = xaddrs;
    while (*s) {
        while (*s == ' ')
            s++;
        const char *e = s;
        while (*e && *e != ' ')
            e++;
        size_t k = (size_t)(e - s);
        // The upper limit also bounds the path copied below: fewer than 243 bytes remain after the
        // scheme, and out_path must have room for them and a terminator.
        if (k > 7 && k < 250 && strncasecmp(s, "http://", 7) == 0) {
            const char *h = s + 7;
            const char *he = h;
            while (he < e && *he != ':' && *he != '/')
                he++;
            char host[32];
            int pt = 80;
            bool ok = (size_t)(he - h) < sizeof host;
            if (ok) {
                memcpy(host, h, (size_t)(he - h));
                host[he - h] = 0;
                uint8_t a[4];
                // inet_pton accepts only dotted IPv4 here, so host names fail and no lookup takes
                // place. The comparison ties the URL to the given address, so a reply cannot
                // direct the caller to another host.
                ok = inet_pton(AF_INET, host, a) == 1 && memcmp(a, from, 4) == 0;
            }
            const char *pe = he;
            if (ok && pe < e && *pe == ':') {
                pt = 0;
                // Stops as soon as the value passes 65535, so a long digit string cannot overflow:
                // 70000 ends the loop and is then refused. An empty port leaves 0 and is refused
                // as well.
                for (pe++; pe < e && *pe >= '0' && *pe <= '9' && pt < 65536; pe++)
                    pt = pt * 10 + (*pe - '0');
                ok = pt > 0 && pt < 65536;
            }
            // After the host and port only the end of the entry or a slash may follow. With
            // ":5357/abc" the result is port 5357 and path "/abc"; with nothing after the host it
            // is port 80 and "/".
            if (ok && (pe == e || *pe == '/')) {
                size_t pl = (size_t)(e - pe);
                if (pl == 0)
                    strcpy(out_path, "/");
                else {
                    // Refuses control characters such as tab or line feed, which the split on
                    // spaces leaves inside an entry.
                    for (const char *c = pe; c < e; c++)
                        if ((unsigned char)*c <= 0x20 || *c == 0x7f)
                            ok = false;
                    memcpy(out_path, pe, pl);
                    out_path[pl] = 0;
                }
                if (ok) {
                    *port = pt;
                    return 0;
                }
            }
        }
        s = e;
    }
    return -1;
}

// Accepts only a 200 response. For a plain body the result points into p; for a chunked one it
// points into dechunked, so that buffer must outlive its use.
int vd3c_http_body(const char *p, size_t n, const char **body, size_t *body_n, vd3c_buf *dechunked)
{
    const char *end = p + n;
    const char *hdr_end = find(p, end, "\r\n\r\n");
    if (!hdr_end || n < 12 || (memcmp(p, "HTTP/1.1 ", 9) != 0 && memcmp(p, "HTTP/1.0 ", 9) != 0) ||
        memcmp(p + 9, "200", 3) != 0)
        return -1;
    const char *b = hdr_end + 4;
    long long clen = -1;
    bool chunked = false;
    // Starts at the line feed ending the status line, so that line is not read as a header. If
    // there are no headers, no line feed lies before hdr_end and the loop is skipped.
    for (const char *l = (const char *)memchr(p, '\n', (size_t)(hdr_end - p)); l && l < hdr_end;) {
        l++;
        // Searches up to end and not hdr_end, because the line feed of the last header lies just
        // after hdr_end.
        const char *le = (const char *)memchr(l, '\n', (size_t)(end - l));
        if (!le)
            break;
        if ((size_t)(le - l) > 15 && strncasecmp(l, "Content-Length:", 15) == 0) {
            clen = 0;
            for (const char *c = l + 15; c < le; c++) {
                if (*c >= '0' && *c <= '9') {
                    clen = clen * 10 + (*c - '0');
                    // Checked after each digit, which both enforces the document limit and keeps
                    // clen from overflowing.
                    if (clen > VD3C_DISC_XML_MAX)
                        return -1;
                } else if (*c != ' ' && *c != '\r')
                    return -1;
            }
        } else if ((size_t)(le - l) > 18 && strncasecmp(l, "Transfer-Encoding:", 18) == 0) {
            for (const char *c = l + 18; c + 7 <= le; c++)
                if (strncasecmp(c, "chunked", 7) == 0)
                    chunked = true;
        }
        l = le;
    }
    // Chunked encoding takes precedence over a Content-Length, whose value is then unused.
    if (chunked) {
        const char *c = b;
        for (;;) {
            size_t sz = 0;
            int digits = 0;
            for (; c < end; c++) {
                int d = *c >= '0' && *c <= '9' ? *c - '0' : *c >= 'a' && *c <= 'f' ? *c - 'a' + 10
                        : *c >= 'A' && *c <= 'F' ? *c - 'A' + 10 : -1;
                if (d < 0)
                    break;
                sz = sz * 16 + (size_t)d;
                // Six hex digits are the most a chunk size may have, leading zeros included, which
                // keeps sz far from overflow. A size line of "1a" means 26 bytes.
                if (++digits > 6)
                    return -1;
            }
            // Whatever stands between the digits and the line end, such as a chunk extension, is
            // skipped.
            const char *le = find(c, end, "\r\n");
            if (!digits || !le)
                return -1;
            c = le + 2;
            // The zero-sized chunk ends the body; trailers after it are not read.
            if (sz == 0)
                break;
            // Comparing with the bytes left avoids forming a pointer past the input. The second
            // test limits the sum of all chunks, including anything dechunked held beforehand.
            if (sz > (size_t)(end - c) || dechunked->n + sz > VD3C_DISC_XML_MAX)
                return -1;
            vd3c_buf_put(dechunked, c, sz);
            c += sz;
            if (end - c < 2 || memcmp(c, "\r\n", 2) != 0)
                return -1;
            c += 2;
        }
        // Allocation failure is checked once here for all the chunks. A buffer that was never
        // allocated, as when the first chunk is the zero one, also counts as failure.
        if (dechunked->oom || !dechunked->p)
            return -1;
        *body = dechunked->p;
        *body_n = dechunked->n;
        return 0;
    }
    size_t have = (size_t)(end - b);
    // Bytes beyond the declared length are left out of the body. Without a Content-Length the body
    // is everything up to the end of the input.
    if (clen >= 0) {
        if ((size_t)clen > have)
            return -1; /* cut short */
        have = (size_t)clen;
    }
    *body = b;
    *body_n = have;
    return 0;
}

} /* extern "C" */
