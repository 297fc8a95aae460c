// Path normalisation, pattern checks and glob matching.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "vdsmb3c_internal.h"

namespace {
// Pins down how share paths are normalised, which leaf patterns are accepted and how globs match
// names. Path cases run from a table: each input goes through vd3c_vpath, and the return code then
// decides whether the expected text is compared with the output or with the error slot. Separate
// tests cover the total length limit and the output buffer size, where exact byte counts matter.
// The pattern check and the glob matcher are tested independently of each other.
struct VpathCase {
    std::string in;
    int rc;
    // Holds the expected path when rc is 0 and the expected error text otherwise. A null pointer
    // in a success row means that only the return code is checked.
    const char *out_or_msg;
};

std::string cjk(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += "\xe6\xbc\xa2"; // U+6F22
    return s;
}

// Joins n copies of c with single slashes and no trailing one, so comps(3, "d") gives "d/d/d".
std::string comps(int n, const std::string &c)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += (i ? "/" : "") + c;
    return s;
}
} // namespace

TEST(Vpath, Table)
{
    const std::string c255(255, 'a'), c256(256, 'a');
    const VpathCase cases[] = {
        {"/Movies//2020\\film.mkv/", 0, "Movies/2020/film.mkv"},
        {"", 0, ""},
        {"///\\\\", 0, ""},
        {c255, 0, nullptr},
        {c256, -6, "name component longer than 255 UTF-16 code units"},
        // 255 CJK characters are 765 bytes but 255 code units; one more is not.
        {cjk(255), 0, nullptr},
        {cjk(256), -6, "name component longer than 255 UTF-16 code units"},
        // A character outside the BMP is a surrogate pair: two code units.
        {std::string(253, 'a') + "\xf0\x9f\x98\x80", 0, nullptr},
        {std::string(254, 'a') + "\xf0\x9f\x98\x80", -6, "name component longer than 255 UTF-16 code units"},
        {"a/../b", -6, "\"..\" is not a valid name component"},
        {"a/./b", -6, "\".\" is not a valid name component"},
        // A trailing dot or space is legal on the wire (Samba, macOS, NAS).
        {"...", 0, "..."},
        {"x/a.", 0, "x/a."},
        {"a /b ", 0, "a /b "},
        {".a", 0, ".a"},
        {"a\x7f", -6, "control byte in a name component"},
        {"a\tb", -6, "control byte in a name component"},
        {"caf\xc3\xa9", 0, "caf\xc3\xa9"},
        // The depth is bounded by the length alone: 16,384 one-letter
        // components and their separators are 32,767 units.
        {comps(16384, "d"), 0, nullptr},
        {comps(16385, "d"), -6, "path longer than 32767 UTF-16 code units"},
        {std::string(2 * VD3C_PATH_CAP + 1, '/'), -6, "name longer than 196604 bytes"},
    };
    static char out[VD3C_PATH_CAP];
    for (const VpathCase &c : cases) {
        snprintf(out, sizeof out, "untouched");
        int rc = vd3c_vpath(c.in.c_str(), out, sizeof out);
        EXPECT_EQ(rc, c.rc) << c.in.substr(0, 40);
        if (c.rc == 0 && c.out_or_msg) {
            EXPECT_STREQ(out, c.out_or_msg);
        }
        if (c.rc != 0) {
            EXPECT_STREQ(vd3c_error(), c.out_or_msg) << c.in.substr(0, 40);
            EXPECT_STREQ(out, "untouched");
        }
    }
    char small[4];
    EXPECT_EQ(vd3c_vpath(nullptr, small, 1), 0);
    EXPECT_STREQ(small, "");
}

TEST(Vpath, LengthLimitIsMsSmb2sInUtf16CodeUnits)
{
    // MS-SMB2 2.2.13: 32,767 UTF-16 code units, the separators counted.
    // 127 components of 255 CJK characters with their separators are 32,511
    // units (97,663 bytes); a last component of 255 ASCII letters makes
    // exactly 32,767. Another component is refused.
    std::string ok;
    for (int i = 0; i < 127; i++)
        ok += (i ? "/" : "") + cjk(255);
    ok += "/" + std::string(255, 'z');
    static char out[VD3C_PATH_CAP];
    EXPECT_EQ(vd3c_vpath(ok.c_str(), out, sizeof out), 0) << vd3c_error();
    EXPECT_EQ(strlen(out), ok.size());
    EXPECT_LT(ok.size(), (size_t)VD3C_PATH_CAP);
    std::string over = ok + "/y";
    EXPECT_EQ(vd3c_vpath(over.c_str(), out, sizeof out), -6);
    EXPECT_STREQ(vd3c_error(), "path longer than 32767 UTF-16 code units");
    // A 420-character CJK path (1,260 bytes) and a 1,115-character one.
    std::string p420 = cjk(200) + "/" + cjk(219), p1115;
    for (int i = 0; i < 5; i++)
        p1115 += (i ? "/" : "") + std::string(222, 'a' + i);
    EXPECT_EQ(vd3c_vpath(p420.c_str(), out, sizeof out), 0) << vd3c_error();
    EXPECT_EQ(vd3c_vpath(p1115.c_str(), out, sizeof out), 0) << vd3c_error();
}

TEST(Vpath, BufferTooSmallReportsNeededSize)
{
    char out[8];
    // Seven characters need eight bytes with the terminator, and the message reports that full
    // size.
    EXPECT_EQ(vd3c_vpath("abc/def", out, 7), -9);
    EXPECT_STREQ(vd3c_error(), "the name needs 8 bytes");
    EXPECT_EQ(vd3c_vpath("abc/def", out, 8), 0);
    EXPECT_STREQ(out, "abc/def");
    // A null output is treated as too small whatever size is passed with it, which still yields
    // the needed size.
    EXPECT_EQ(vd3c_vpath("abc", nullptr, 100), -9);
    EXPECT_STREQ(vd3c_error(), "the name needs 4 bytes");
}

TEST(Pattern, Check)
{
    EXPECT_EQ(vd3c_pat_check(nullptr), -6);
    EXPECT_STREQ(vd3c_error(), "NULL pattern");
    EXPECT_EQ(vd3c_pat_check(std::string(512, '*').c_str()), 0);
    EXPECT_EQ(vd3c_pat_check(std::string(513, '*').c_str()), -6);
    EXPECT_STREQ(vd3c_error(), "pattern longer than 512 bytes");
    EXPECT_EQ(vd3c_pat_check("*.mkv"), 0);
    EXPECT_EQ(vd3c_pat_check(""), 0);
    EXPECT_EQ(vd3c_pat_check("sub/*.mkv"), -6);
    EXPECT_STREQ(vd3c_error(), "the pattern is a leaf name only");
    EXPECT_EQ(vd3c_pat_check("a\\b"), -6);
    EXPECT_EQ(vd3c_pat_check("a\tb"), -6);
    EXPECT_STREQ(vd3c_error(), "control byte in the pattern");
}

TEST(Glob, Table)
{
    // "*x*y" against "xaxbyy" needs backtracking: the last star must stretch over the first y to
    // reach the end of the name. Case folding covers ASCII only, so the two accented letters
    // differ, and "?" must consume something.
    struct G {
        const char *pat, *name;
        int want;
    } cases[] = {
        {"*.MKV", "film.mkv", 1}, {"a*b*c", "aXbYbZc", 1}, {"?", "", 0},
        {"**", "", 1},            {"", "x", 0},           {"f?lm*", "FILM.mkv", 1},
        {"*", "", 1},             {"*.mkv", "a.mkv.txt", 0}, {"a*", "b", 0},
        {"*a", "aaa", 1},         {"*?", "", 0},          {"*x*y", "xaxbyy", 1},
        {"abc", "ABC", 1},        {"\xc3\x89", "\xc3\xa9", 0},
    };
    for (const G &g : cases)
        EXPECT_EQ(vd3c_glob_match(g.pat, g.name), g.want) << g.pat << " vs " << g.name;
}
