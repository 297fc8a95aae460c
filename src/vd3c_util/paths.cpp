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
constexpr size_t k_max_input = 2048;
constexpr size_t k_max_component = 255;
constexpr int k_max_depth = 64;
constexpr size_t k_max_path = 1024;
constexpr size_t k_max_pattern = 512;

bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_ctl(unsigned char c) { return c < 0x20 || c == 0x7f; }
unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : c; }
} // namespace

extern "C" {

int vd3c_vpath(const char *name_utf8, char *out, int cap)
{
    const char *s = name_utf8 ? name_utf8 : "";
    size_t len = strlen(s);
    if (len > k_max_input)
        return vd3c_fail(VD3C_EINVAL, "name longer than %d bytes", (int)k_max_input);

    char canon[k_max_path + 1];
    size_t cn = 0;
    int depth = 0;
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
        if (clen == 2 && c[0] == '.' && c[1] == '.')
            return vd3c_fail(VD3C_EINVAL, "\"..\" is not a valid name component");
        if (clen == 1 && c[0] == '.')
            return vd3c_fail(VD3C_EINVAL, "\".\" is not a valid name component");
        if (clen > k_max_component)
            return vd3c_fail(VD3C_EINVAL, "name component longer than %d bytes", (int)k_max_component);
        for (size_t k = 0; k < clen; k++)
            if (is_ctl((unsigned char)c[k]))
                return vd3c_fail(VD3C_EINVAL, "control byte in a name component");
        if (c[clen - 1] == '.' || c[clen - 1] == ' ')
            return vd3c_fail(VD3C_EINVAL, "name component ends in a dot or a space");
        if (depth >= k_max_depth)
            return vd3c_fail(VD3C_EINVAL, "deeper than %d components", k_max_depth);
        /* The separator is counted even for the first component. */
        if (cn + 1 + clen > k_max_path)
            return vd3c_fail(VD3C_EINVAL, "path longer than %d bytes", (int)k_max_path);
        if (cn)
            canon[cn++] = '/';
        memcpy(canon + cn, c, clen);
        cn += clen;
        depth++;
    }
    canon[cn] = 0;
    if (!out || cap < 0 || cn >= (size_t)cap)
        return vd3c_fail(VD3C_EBUFFER, "the name needs %d bytes", (int)cn + 1);
    memcpy(out, canon, cn + 1);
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
        star_n++;
        n = star_n;
        p = star_p;
    }
    while (*p == '*')
        p++;
    return *p == 0;
}

} /* extern "C" */
