// The DFS referral request and the bounds of the referral parser
// (MS-DFSC 2.2.2, 2.2.4, 2.2.5.2-2.2.5.4).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vdsmb3c_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stores v little-endian over two bytes already in b, so 1000 (0x03E8) becomes E8 03. Indexing is
// unchecked: at + 1 must lie inside b.
void put16(Bytes &b, size_t at, unsigned v)
{
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}
void put32(Bytes &b, size_t at, unsigned v)
{
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}
// Widens each byte to a UTF-16LE unit with a zero high byte, which is right for ASCII only. The
// terminator is a whole zero unit, so a 14-character path takes 30 bytes.
Bytes u16z(const std::string &s)
{
    Bytes b;
    for (char c : s) {
        b.push_back((uint8_t)c);
        b.push_back(0);
    }
    b.push_back(0);
    b.push_back(0);
    return b;
}

// A response with entries of version v (3 or 4: 34-byte entries, 2: 22),
// one per target, all naming dfs_path; strings after the entries.
Bytes response(int v, const std::string &dfs_path, const std::vector<std::string> &targets,
               unsigned ttl = 300, unsigned server_type = 0)
{
    const size_t esz = v == 2 ? 22 : 34;
    const size_t n = targets.size();
    // Zeroed, so entry fields not set below, such as the flags at e + 6, read as 0. Two version 3
    // targets give 8 + 2 * 34 = 76 bytes, where the strings begin.
    Bytes b(8 + n * esz, 0);
    put16(b, 0, (unsigned)(2 * dfs_path.size()));
    put16(b, 2, (unsigned)n);
    put32(b, 4, 0x2); // StorageServers
    size_t strings = b.size();
    Bytes path = u16z(dfs_path);
    b.insert(b.end(), path.begin(), path.end());
    std::vector<size_t> addr_at;
    for (const std::string &t : targets) {
        addr_at.push_back(b.size());
        Bytes a = u16z(t);
        b.insert(b.end(), a.begin(), a.end());
    }
    for (size_t i = 0; i < n; i++) {
        size_t e = 8 + i * esz;
        put16(b, e, (unsigned)v);
        put16(b, e + 2, (unsigned)esz);
        put16(b, e + 4, server_type);
        // Version 2 has four more bytes ahead of the TTL, which moves it from 8 to 12 and the
        // offsets from 12 to 16.
        put32(b, e + (v == 2 ? 12 : 8), ttl);
        size_t offs = e + (v == 2 ? 16 : 12);
        // Offsets count from the start of their own entry: the shared path at 76 is 68 from the
        // entry at 8 but 34 from the entry at 42.
        put16(b, offs, (unsigned)(strings - e));     // DFSPathOffset
        put16(b, offs + 2, (unsigned)(strings - e)); // DFSAlternatePathOffset
        put16(b, offs + 4, (unsigned)(addr_at[i] - e));
    }
    return b;
}

TEST(DfsReferral, RequestIsLevelFourAndNulTerminated)
{
    unsigned char out[64];
    int n = vd3c_dfs_request("\\srv\\root\\a", out, sizeof out);
    // Two bytes of level, 11 UTF-16 units of path and a two-byte terminator: 26 bytes.
    ASSERT_EQ(n, 2 + 2 * 11 + 2);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], '\\');
    EXPECT_EQ(out[n - 1], 0);
    EXPECT_EQ(out[n - 2], 0);
    EXPECT_EQ(-1, vd3c_dfs_request("\\srv\\root\\a", out, 10)); // does not fit
    EXPECT_EQ(-1, vd3c_dfs_request("\xff", out, sizeof out));     // not UTF-8
}

TEST(DfsReferral, ParsesEveryVersionWithItsTargets)
{
    for (int v : {2, 3, 4}) {
        Bytes b = response(v, "\\srv\\root\\link", {"\\a\\s1", "\\b\\s2\\sub"}, 600, 1);
        vd3c_dfs_referral r;
        char why[160] = "";
        ASSERT_EQ(0, vd3c_dfs_parse(b.data(), b.size(), &r, why, sizeof why)) << v << why;
        EXPECT_EQ(r.version, v);
        EXPECT_STREQ(r.dfs_path, "\\srv\\root\\link");
        EXPECT_EQ(r.n, 2);
        EXPECT_STREQ(r.target[0], "\\a\\s1");
        EXPECT_STREQ(r.target[1], "\\b\\s2\\sub");
        EXPECT_EQ(r.ttl, 600u);
        EXPECT_EQ(r.root, 1);
        // The header holds 28, the path's length in bytes; the parser reports UTF-16 units, hence
        // 14.
        EXPECT_EQ(r.path_consumed, 14u);
    }
}

// Targets past the limit are dropped without failing the parse, and those kept stay in the order
// sent.
TEST(DfsReferral, KeepsAtMostEightTargets)
{
    std::vector<std::string> t;
    for (int i = 0; i < 20; i++)
        t.push_back("\\h" + std::to_string(i) + "\\s");
    Bytes b = response(3, "\\srv\\root\\link", t);
    vd3c_dfs_referral r;
    ASSERT_EQ(0, vd3c_dfs_parse(b.data(), b.size(), &r, nullptr, 0));
    EXPECT_EQ(r.n, VD3C_DFS_MAX_TARGETS);
    EXPECT_STREQ(r.target[7], "\\h7\\s");
}

// Every field a server sends is bounded before it is used.
TEST(DfsReferral, RefusesWhatDoesNotFitTheBuffer)
{
    // The edits rely on this layout: entries at 8 and 42, path at 76, targets at 106 and 118, 130
    // bytes in all. For "entries naming two paths" the second entry's path offset becomes 130 - 12
    // - 42 = 76, which points it at the last target.
    const Bytes good = response(3, "\\srv\\root\\link", {"\\a\\s1", "\\b\\s2"});
    struct Case {
        const char *name;
        void (*edit)(Bytes &);
        // Text the reason must contain; -1 alone would not show which check refused the input.
        const char *why;
    } const cases[] = {
        {"no entries", [](Bytes &b) { put16(b, 2, 0); }, "names no target"},
        {"too many entries", [](Bytes &b) { put16(b, 2, 1000); }, "claims 1000 entries"},
        {"entries cut", [](Bytes &b) { b.resize(8 + 34 + 4); }, "outside the response"},
        {"entry size past the end", [](Bytes &b) { put16(b, 8 + 2, 0xFFFF); }, "size does not fit"},
        {"entry size below its fields", [](Bytes &b) { put16(b, 8 + 2, 10); }, "size does not fit"},
        {"unknown version", [](Bytes &b) { put16(b, 8, 9); }, "unknown version"},
        {"version 1", [](Bytes &b) { put16(b, 8, 1); }, "unknown version"},
        {"name list", [](Bytes &b) { put16(b, 8 + 6, 0x0002); }, "name list"},
        {"path offset past the end", [](Bytes &b) { put16(b, 8 + 12, 0xFFF0); }, "outside"},
        {"address offset past the end", [](Bytes &b) { put16(b, 8 + 16, 0xFFF0); }, "outside"},
        {"address offset zero", [](Bytes &b) { put16(b, 8 + 16, 0); }, "outside"},
        {"string without its NUL", [](Bytes &b) { b.resize(b.size() - 2); }, "outside"},
        {"entries naming two paths",
         [](Bytes &b) { put16(b, 8 + 34 + 12, (unsigned)(b.size() - 12 - (8 + 34))); },
         "different DFS paths"},
        {"header cut", [](Bytes &b) { b.resize(6); }, "shorter than its header"},
        {"bad UTF-16", [](Bytes &b) { put16(b, 8 + 2 * 34, 0xD800); }, "not UTF-16"},
    };
    for (const Case &c : cases) {
        Bytes b = good;
        c.edit(b);
        vd3c_dfs_referral r;
        char why[160] = "";
        EXPECT_EQ(-1, vd3c_dfs_parse(b.data(), b.size(), &r, why, sizeof why)) << c.name;
        EXPECT_NE(std::string(why).find(c.why), std::string::npos) << c.name << ": " << why;
    }
}

TEST(DfsReferral, RefusesAnOverlongString)
{
    // The ten-character prefix takes the path past VD3C_DFS_PATH_MAX, while the response stays
    // otherwise well formed.
    std::string longp = "\\srv\\root\\" + std::string(VD3C_DFS_PATH_MAX, 'x');
    Bytes b = response(3, longp, {"\\a\\s"});
    vd3c_dfs_referral r;
    EXPECT_EQ(-1, vd3c_dfs_parse(b.data(), b.size(), &r, nullptr, 0));
}

} // namespace
