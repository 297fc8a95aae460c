/*
 * Share-relative path rules, search-pattern checks and the glob matcher.
 *
 * vd3c_vpath turns "/a//b\\c/" into "a/b/c": both separators are equal, runs
 * of them produce no component, and every component is checked in a fixed
 * order so the first failing rule names the message.
 */
#include <string.h>

#include "vd3c_base.h"

namespace {
/* Room for a longest canonical path written with doubled separators. */
constexpr size_t k_max_input = 2 * (size_t)VD3C_PATH_CAP;
constexpr size_t k_max_pattern = 512;

bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_ctl(unsigned char c) { return c < 0x20 || c == 0x7f; }
unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : c; }

/* UTF-16 code units of n bytes of UTF-8: one per sequence, two for a
 * four-byte one (a surrogate pair). Continuation bytes count nothing; the
 * encoding itself is checked when the name is converted for the wire. */
size_t utf16_units(const char *s, size_t n)
{
    size_t u = 0;
    for (size_t k = 0; k < n; k++) {
        unsigned char c = (unsigned char)s[k];
        if ((c & 0xC0) != 0x80)
            u += c >= 0xF0 ? 2 : 1;
    }
    return u;
}
/* The first rule a component breaks, or NULL. Only what the protocol
 * forbids is refused: "." and ".." (MS-FSCC 2.1.5.1 gives them a meaning no
 * file name has), names over 255 UTF-16 code units (MS-FSCC 2.1.5.2) and
 * control bytes. A trailing dot or space is legal on the wire: Samba with
 * "mangled names = no", macOS and Linux servers hold such names. */
const char *component_fault(const char *c, size_t clen)
{
    if (clen == 2 && c[0] == '.' && c[1] == '.')
        return "\"..\" is not a valid name component";
    if (clen == 1 && c[0] == '.')
        return "\".\" is not a valid name component";
    if (utf16_units(c, clen) > VD3C_NAME_UNITS)
        return "name component longer than 255 UTF-16 code units";
    for (size_t k = 0; k < clen; k++)
        if (is_ctl((unsigned char)c[k]))
            return "control byte in a name component";
    return NULL;
}
} // namespace

extern "C" {

int vd3c_vpath(const char *name_utf8, char *out, int cap)
{
    const char *s = name_utf8 ? name_utf8 : "";
    size_t len = strlen(s);
    if (len > k_max_input)
        return vd3c_fail(VD3C_EINVAL, "name longer than %d bytes", (int)k_max_input);
    /* Two passes over the components: the first checks them and sizes the
     * result, the second writes it, so out is untouched on any failure. */
    size_t need = 0;
    for (int pass = 0; pass < 2; pass++) {
        /* The units bound the depth too: a component and its separator are
         * at least two, so no path holds more than 16,384 components. */
        size_t cn = 0, units = 0;
        size_t i = 0;
        while (i < len) {
            while (i < len && is_sep(s[i]))
                i++;
            if (i >= len)
                break;
            size_t start = i;
            while (i < len && !is_sep(s[i]))
                i++;
            size_t clen = i - start;
            const char *c = s + start;
            if (pass == 0) {
                const char *why = component_fault(c, clen);
                /* The separators between components are counted. */
                size_t cu = (units ? 1 : 0) + utf16_units(c, clen);
                if (!why && units + cu > VD3C_PATH_UNITS)
                    why = "path longer than 32767 UTF-16 code units";
                if (why)
                    return vd3c_fail(VD3C_EINVAL, "%s", why);
                units += cu;
            } else {
                if (cn)
                    out[cn] = '/';
                memcpy(out + cn + (cn ? 1 : 0), c, clen);
            }
            cn += (cn ? 1 : 0) + clen;
        }
        if (pass == 0) {
            need = cn + 1;
            if (!out || cap < 0 || need > (size_t)cap)
                return vd3c_fail(VD3C_EBUFFER, "the name needs %d bytes", (int)need);
        } else {
            out[cn] = 0;
        }
    }
    return 0;
}

int vd3c_pat_check(const char *pat_utf8)
{
    if (!pat_utf8)
        return vd3c_fail(VD3C_EINVAL, "NULL pattern");
    size_t len = strlen(pat_utf8);
    if (len > k_max_pattern)
        return vd3c_fail(VD3C_EINVAL, "pattern longer than %d bytes", (int)k_max_pattern);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)pat_utf8[i];
        if (c == '/' || c == '\\')
            return vd3c_fail(VD3C_EINVAL, "the pattern is a leaf name only");
        if (is_ctl(c))
            return vd3c_fail(VD3C_EINVAL, "control byte in the pattern");
    }
    return 0;
}

// Returns 1 only when the pattern covers the whole name. Remembering just the latest star is
// enough, because letting an earlier one take more bytes cannot open a match that the later star
// misses.
int vd3c_glob_match(const char *pat, const char *name)
{
    if (!pat || !name)
        return 0;
    const unsigned char *p = (const unsigned char *)pat;
    const unsigned char *n = (const unsigned char *)name;
    const unsigned char *star_p = NULL; /* pattern position after the star run */
    const unsigned char *star_n = NULL; /* name position remembered with it */
    while (*n) {
        if (*p == '*') {
            while (*p == '*')
                p++;
            star_p = p;
            star_n = n;
            continue;
        }
        if (*p == '?' || (*p && fold(*p) == fold(*n))) {
            p++;
            n++;
            continue;
        }
        if (!star_p)
            return 0;
        // Mismatch after a star: let the star swallow one more byte and retry. For "a*bc" on
        // "abbc", c fails against the second b, so the retry starts at that b and matches "bc".
        star_n++;
        n = star_n;
        p = star_p;
    }
    // The name is used up, and only stars can match nothing: "a*" accepts "a", "a?" does not.
    while (*p == '*')
        p++;
    return *p == 0;
}

} /* extern "C" */
