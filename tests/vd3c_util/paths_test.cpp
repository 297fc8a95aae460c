// Path normalisation, pattern checks and glob matching.
#include <gtest/gtest.h>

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
    // Both slash kinds separate components, and runs of them collapse. The 2049 slashes would
    // normalise to an empty path, yet they fail, so the 2048-byte limit applies to the raw input.
    const VpathCase cases[] = {
        {"/Movies//2020\\film.mkv/", 0, "Movies/2020/film.mkv"},
        {"", 0, ""},
        {"///\\\\", 0, ""},
        {c255, 0, nullptr},
        {c256, -6, "name component longer than 255 bytes"},
        {"a/../b", -6, "\"..\" is not a valid name component"},
        {"a/./b", -6, "\".\" is not a valid name component"},
        {"...", -6, "name component ends in a dot or a space"},
        {"x/a.", -6, "name component ends in a dot or a space"},
        {"a ", -6, "name component ends in a dot or a space"},
        {".a", 0, ".a"},
        {"a\x7f", -6, "control byte in a name component"},
        {"a\tb", -6, "control byte in a name component"},
        {"caf\xc3\xa9", 0, "caf\xc3\xa9"},
        {comps(64, "d"), 0, nullptr},
        {comps(65, "d"), -6, "deeper than 64 components"},
        {std::string(2049, '/'), -6, "name longer than 2048 bytes"},
    };
    for (const VpathCase &c : cases) {
        // The marker text shows whether a rejected path wrote anything, since output must stay
        // unchanged on failure.
        char out[1026] = "untouched";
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
    char out[4];
    // A null path counts as the empty one, and a single byte is enough for its terminator.
    EXPECT_EQ(vd3c_vpath(nullptr, out, 1), 0);
    EXPECT_STREQ(out, "");
}

TEST(Vpath, LengthLimitCountsTheSeparator)
{
    // A canonical result of exactly 1024 bytes is accepted; one more is not.
    std::string c(255, 'b');
    // Four components of 255 bytes and three slashes make 1023 bytes, just under the limit.
    std::string ok = c + "/" + c + "/" + c + "/" + c;
    char out[1100];
    EXPECT_EQ(vd3c_vpath(ok.c_str(), out, sizeof out), 0);
    // 3 * 255 + 3 + 254 + 2 gives 1024. Adding "y" only lengthens the last component to two bytes,
    // so the total length is the one limit broken.
    std::string e1024 = c + "/" + c + "/" + c + "/" + std::string(254, 'b') + "/x";
    ASSERT_EQ(e1024.size(), 1024u);
    EXPECT_EQ(vd3c_vpath(e1024.c_str(), out, sizeof out), 0);
    EXPECT_STREQ(out, e1024.c_str());
    std::string e1025 = e1024 + "y";
    EXPECT_EQ(vd3c_vpath(e1025.c_str(), out, sizeof out), -6);
    EXPECT_STREQ(vd3c_error(), "path longer than 1024 bytes");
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
