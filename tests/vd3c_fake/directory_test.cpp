// The fake server's QUERY_DIRECTORY: entry layouts of the three classes,
// ".", "..", sorting, patterns, paging, buffer limits and short names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_frames.h"
#include "vd3c_fake/fake.h"

using namespace vd3ct::ff;
using vd3c_fake::F;

namespace {

// Each case loads a small tree into the fake server, negotiates and logs on with raw SMB2 frames,
// opens a folder and then sends directory queries on its handle. entries() turns a reply into
// Entry records and checks the framing on the way, so most tests only compare names and fields.
// The scan position belongs to the open handle: a further query on the same handle continues where
// the last one stopped unless a restart flag is given. Some tests also set or read the server's
// global state F directly.
constexpr uint64_t kSid = 0x10000001;

// Class 12 carries only the index and name, so for it the sizes, times, attributes and short name
// keep their defaults.
struct Entry {
    std::string name;
    uint32_t index = 0;
    uint64_t eof = 0, alloc = 0, fileid = 0, ctime = 0, wtime = 0;
    uint32_t attrs = 0;
    std::string short_name;
    size_t length = 0; // padded length
};

std::string from16(const unsigned char *p, size_t n)
{
    char buf[2048];
    // n is a length in bytes, as the reply gives it. A failed conversion yields a marker text that
    // no expected name equals.
    if (vd3c_utf16_to_utf8(p, n, buf, (int)sizeof(buf)) < 0)
        return "<bad>";
    return buf;
}

// Walks the entries of a successful reply.
std::vector<Entry> entries(const Reply &r, unsigned cls)
{
    std::vector<Entry> out;
    // The reply body starts after the 64-byte header. Its fixed part is 8 bytes, so the entries
    // begin at offset 72, and the length field must account for the rest of the message exactly.
    EXPECT_EQ(9u, r.body16(0));
    EXPECT_EQ(72u, r.body16(2));
    size_t total = r.body32(4);
    EXPECT_EQ(72u + total, r.msg.size());
    size_t pos = 72;
    // Size of the part before the name: 12 bytes for class 12, 94 for class 3, 104 for class 37,
    // which adds a file number.
    const size_t fixed = cls == 12 ? 12 : cls == 3 ? 94 : 104;
    for (;;) {
        // Checked before any field is read, so a wrong offset in the chain ends the walk with a
        // failure instead of reading past the message.
        if (pos + fixed > r.msg.size()) {
            ADD_FAILURE() << "entry passes the reply";
            break;
        }
        Entry e;
        uint32_t next = g32(r.msg, pos);
        e.index = g32(r.msg, pos + 4);
        size_t nl = cls == 12 ? g32(r.msg, pos + 8) : g32(r.msg, pos + 60);
        e.name = from16(&r.msg[pos + fixed], nl);
        // Rounded up to a multiple of 8. A one-letter name in class 37 takes 104 + 2 = 106 bytes,
        // padded to 112.
        e.length = (fixed + nl + 7) & ~(size_t)7;
        if (cls != 12) {
            e.ctime = g64(r.msg, pos + 8);
            e.wtime = g64(r.msg, pos + 24);
            e.eof = g64(r.msg, pos + 40);
            e.alloc = g64(r.msg, pos + 48);
            e.attrs = g32(r.msg, pos + 56);
            unsigned sl = r.msg[pos + 68];
            e.short_name = from16(&r.msg[pos + 70], sl);
            if (cls == 37)
                e.fileid = g64(r.msg, pos + 96);
        }
        out.push_back(e);
        if (next == 0)
            break;
        // The offset to the next entry must equal the padded length, so there are no gaps or
        // overlaps between entries.
        EXPECT_EQ(e.length, next);
        pos += next;
    }
    // The last entry is padded like the others, and its padding counts towards the total.
    EXPECT_EQ(72u + total, pos + out.back().length);
    return out;
}

std::vector<std::string> names(const std::vector<Entry> &v)
{
    std::vector<std::string> out;
    for (const Entry &e : v)
        out.push_back(e.name);
    return out;
}

class FakeDirectory : public testing::Test {
protected:
    uint64_t mid = 0;
    // Empty credentials log on as guest, which these trees without users accept. It must run
    // before opendir, as the session is set up here.
    void load(const char *doc)
    {
        ASSERT_EQ(0, vd3c_fake_load(doc));
        ASSERT_EQ(0u, send(negotiate({0x210}, 1, 0x44, {}, mid++)).status);
        ASSERT_EQ(0u, logon("", "", mid).leg2);
    }
    // The returned value comes from offset 64 of the create reply's body and is what qd needs to
    // name the folder.
    uint64_t opendir(const std::string &path)
    {
        Reply r = send(create(1, kSid, path, kDirOpt, mid++));
        EXPECT_EQ(0u, r.status) << path;
        return r.body64(64);
    }
    // The defaults ask for class 37, no restart flag, every name and a 64 KiB buffer, so repeated
    // plain calls page through the folder.
    Reply qd(uint64_t fid, unsigned cls = 37, unsigned flags = 0, const std::string &pat = "*",
             uint32_t outlen = 65536)
    {
        return send(query_directory(1, kSid, fid, cls, flags, pat, mid++, outlen));
    }
};

TEST_F(FakeDirectory, RootListingIsSortedByteWise)
{
    load(R"({"shares":[{"name":"s","root":[
        {"name":"b","size":3,"mtime":10},{"name":"a","children":[]},{"name":"C","size":70000}]}]})");
    const uint64_t fid = opendir("");
    Reply r = qd(fid);
    ASSERT_EQ(0u, r.status);
    std::vector<Entry> e = entries(r, 37);
    ASSERT_EQ((std::vector<std::string>{".", "C", "a", "b"}), names(e))
        << "a share root has no \"..\"; upper case sorts first";
    // Entry indexes start at 1, and "." takes the first.
    for (size_t i = 0; i < e.size(); i++)
        EXPECT_EQ(i + 1, e[i].index);
    EXPECT_EQ(0x11u, e[0].attrs);
    // Numbers follow the order in the document, not the sorted one: root 1001, b 1002, a 1003, C
    // 1004.
    EXPECT_EQ(1001u, e[0].fileid);
    EXPECT_EQ(70000u, e[1].eof);
    // Allocation is rounded up to whole 64 KiB units: 70000 bytes need two, 131072, and the 3-byte
    // file needs one.
    EXPECT_EQ(131072u, e[1].alloc);
    // 0x21 is the archive bit plus read-only; the folders' 0x11 is the directory bit plus
    // read-only.
    EXPECT_EQ(0x21u, e[1].attrs);
    EXPECT_EQ(1004u, e[1].fileid);
    EXPECT_EQ(0x11u, e[2].attrs);
    // Times are counted in 100 ns steps from 1601, so the 10 seconds become 100000000 steps added
    // to the offset of 1970.
    EXPECT_EQ(10ull * 10000000ull + 116444736000000000ull, e[3].wtime);
    EXPECT_EQ(e[3].wtime, e[3].ctime);
    EXPECT_EQ(3u, e[3].eof);
    EXPECT_EQ(65536u, e[3].alloc);
    EXPECT_EQ("B", e[3].short_name);
    EXPECT_EQ("", e[0].short_name) << "the root's name is empty";
    EXPECT_EQ(VD3C_ST_NO_MORE_FILES, qd(fid).status);

    // The tree keeps the sorted order afterwards.
    EXPECT_STREQ("C", F.sh[0].root->kids[0]->name);
}

TEST_F(FakeDirectory, SubfolderHasDotDotAndShortNames)
{
    load(R"({"shares":[{"name":"s","root":[{"name":"Sub Dir","mtime":5,"children":[
        {"name":"readme.txt"},{"name":"Movie.2020.mkv"}]}]}]})");
    // The folder is called "Sub Dir"; opening it in lower case shows that path lookup ignores
    // case.
    Reply r = qd(opendir("sub dir"), 3);
    ASSERT_EQ(0u, r.status);
    std::vector<Entry> e = entries(r, 3);
    ASSERT_EQ((std::vector<std::string>{".", "..", "Movie.2020.mkv", "readme.txt"}), names(e));
    EXPECT_EQ("SUB DIR", e[0].short_name) << "\".\" carries the folder's own short name";
    EXPECT_EQ(5ull * 10000000ull + 116444736000000000ull, e[0].wtime);
    EXPECT_EQ("", e[1].short_name) << "\"..\" is the share root";
    EXPECT_EQ(0x11u, e[1].attrs);
    EXPECT_EQ("", e[2].short_name);
    EXPECT_EQ("README.TXT", e[3].short_name);
    // The 10 letters take 20 bytes: 94 + 20 = 114, rounded up to 120.
    EXPECT_EQ((94u + 2 * 10 + 7) & ~7u, e[3].length);
}

TEST_F(FakeDirectory, NamesClassLayout)
{
    load(R"({"shares":[{"name":"s","root":[{"name":"abc"}]}]})");
    Reply r = qd(opendir(""), 12);
    ASSERT_EQ(0u, r.status);
    std::vector<Entry> e = entries(r, 12);
    ASSERT_EQ((std::vector<std::string>{".", "abc"}), names(e));
    EXPECT_EQ(16u, e[0].length) << "12 bytes plus the name, rounded to 8";
    EXPECT_EQ(16u, g32(r.msg, 72));
    EXPECT_EQ(0u, g32(r.msg, 72 + 16)) << "the last entry ends the chain";
    // "." needs 12 + 2 bytes, padded to 16, and "abc" needs 12 + 6, padded to 24: 40 in all.
    EXPECT_EQ(16u + 24u, r.body32(4));
}

TEST_F(FakeDirectory, Paging)
{
    load(R"({"shares":[{"name":"s","root":[{"name":"d","children":[
        {"name":"x1"},{"name":"x2"},{"name":"x3"}]}]}]})");
    uint64_t fid = opendir("d");
    // Limits each reply to two entries. With "." and ".." the folder has five, hence replies of 2,
    // 2 and 1.
    F.page = 2;
    std::vector<size_t> sizes;
    std::vector<std::string> all;
    for (int i = 0; i < 3; i++) {
        Reply r = qd(fid);
        ASSERT_EQ(0u, r.status);
        std::vector<Entry> e = entries(r, 37);
        sizes.push_back(e.size());
        for (const Entry &x : e)
            all.push_back(x.name);
        if (i == 2) {
            // The index runs on across replies instead of starting again on each page.
            EXPECT_EQ(5u, e.back().index);
        }
    }
    EXPECT_EQ((std::vector<size_t>{2, 2, 1}), sizes);
    EXPECT_EQ((std::vector<std::string>{".", "..", "x1", "x2", "x3"}), all);
    Reply end = qd(fid);
    EXPECT_EQ(VD3C_ST_NO_MORE_FILES, end.status);
    ASSERT_EQ(76u, end.msg.size()) << "directory end body";
    EXPECT_EQ(9u, end.body16(0));
    EXPECT_EQ(72u, end.body16(2));
    EXPECT_EQ(0u, end.body32(4));
    Reply again = qd(fid, 37, 0x01);
    ASSERT_EQ(0u, again.status) << "RESTART_SCANS starts again";
    EXPECT_EQ(".", entries(again, 37)[0].name);
    again = qd(fid, 37, 0x10);
    EXPECT_EQ(".", entries(again, 37)[0].name) << "so does REOPEN";

    F.page = 0;
    ASSERT_EQ(0, vd3c_fake_load(R"({"shares":[{"name":"s","root":[{"name":"g","generate":120}]}]})"));
    // The test starts over with a new tree, so it negotiates and logs on again before opening
    // anything.
    ASSERT_EQ(0u, send(negotiate({0x210}, 1, 0x44, {}, mid++)).status);
    ASSERT_EQ(0u, logon("", "", mid).leg2);
    EXPECT_EQ(0, vd3c_fake_fault("page", 0));
    fid = opendir("g");
    // The folder has 122 entries with the two dot names, so the first reply is filled to the page
    // size.
    EXPECT_EQ(50u, entries(qd(fid), 37).size()) << "page below 1 means 50";
}

TEST_F(FakeDirectory, OutputBufferLimit)
{
    load(R"({"shares":[{"name":"s","root":[{"name":"a"},{"name":"b"}]}]})");
    uint64_t fid = opendir("");
    Reply r = qd(fid, 37, 0, "*", 100);
    // "." alone needs 104 + 2 bytes. The refusal does not move the scan on, since the next query
    // still starts with ".".
    EXPECT_EQ(VD3C_ST_NO_MORE_FILES, r.status) << "no entry fits 100 bytes";
    r = qd(fid, 37, 0, "*", 112 * 2);
    ASSERT_EQ(0u, r.status);
    EXPECT_EQ(2u, entries(r, 37).size()) << "\".\" and a: 112 bytes each";
    r = qd(fid, 37, 0, "*", 0);
    ASSERT_EQ(0u, r.status);
    // Only b is left at this point, so one entry comes back.
    EXPECT_EQ(1u, entries(r, 37).size()) << "0 means no limit";
}

TEST_F(FakeDirectory, Patterns)
{
    load(R"({"shares":[{"name":"s","root":[{"name":"d","children":[
        {"name":"a.mkv"},{"name":"b.txt"},{"name":"c.MKV"}]},{"name":"f"}]}]})");
    uint64_t d = opendir("d");
    Reply r = qd(d, 37, 0, "*.MKV");
    ASSERT_EQ(0u, r.status);
    // Patterns ignore case: "*.MKV" finds both a.mkv and c.MKV.
    EXPECT_EQ((std::vector<std::string>{".", "..", "a.mkv", "c.MKV"}), names(entries(r, 37)));
    r = qd(d, 37, 0x01, "?.txt");
    EXPECT_EQ((std::vector<std::string>{".", "..", "b.txt"}), names(entries(r, 37)));
    r = qd(d, 37, 0, "*.mkv");
    EXPECT_EQ(VD3C_ST_NO_MORE_FILES, r.status) << "a continuation does not filter again";
    r = qd(d, 37, 0x01, "zzz");
    EXPECT_EQ(2u, entries(r, 37).size()) << "\".\" and \"..\" whatever the pattern";

    for (const char *bad : {"sub/*.mkv", "a\\b", "tab\there"})
        EXPECT_EQ(VD3C_ST_INVALID_PARAMETER, qd(d, 37, 0x01, bad).status) << bad;
    EXPECT_EQ(VD3C_ST_INVALID_PARAMETER, qd(d, 1).status) << "class 1";
    uint64_t f = send(create(1, kSid, "f", 0, mid++)).body64(64);
    EXPECT_EQ(VD3C_ST_INVALID_PARAMETER, qd(f).status) << "a file handle";
    EXPECT_EQ(VD3C_ST_INVALID_PARAMETER, qd(999).status) << "no handle";

    // FileNameOffset 0, or a name outside the frame, mean "*".
    Bytes b = query_directory(1, kSid, d, 37, 0x01, "b.txt", mid++);
    // Offset 88 holds the position of the name in the request and 90 its length in bytes. All five
    // entries coming back shows that the pattern b.txt was ignored.
    s16(b, 88, 0);
    r = send(b);
    EXPECT_EQ(5u, entries(r, 37).size());
    b = query_directory(1, kSid, d, 37, 0x01, "b.txt", mid++);
    s16(b, 90, 400);
    r = send(b);
    EXPECT_EQ(5u, entries(r, 37).size());
    b = query_directory(1, kSid, d, 37, 0x01, "b.txt", mid++);
    s16(b, 90, 9); // odd: not UTF-16
    EXPECT_EQ(VD3C_ST_INVALID_PARAMETER, send(b).status);
    b = query_directory(1, kSid, d, 37, 0x01, "*", mid++);
    s16(b, 64, 32);
    EXPECT_EQ(VD3C_ST_INVALID_PARAMETER, send(b).status);
    b.resize(95);
    EXPECT_EQ(VD3C_ST_INVALID_PARAMETER, send(b).status);
}

// An empty result means that no short name is given. A base of 8 and an extension of 3 letters
// fit, 9 and 4 do not. Only ASCII letters are turned to upper case: the two bytes of the accented
// letter stay as they are.
TEST(FakeShortNames, Table)
{
    struct Case {
        const char *name, *want;
    } cases[] = {
        {"readme.txt", "README.TXT"}, {"Movie.2020.mkv", ""}, {"abc", "ABC"},
        {".profile", ""},             {"archive.tar.gz", ""}, {"a.b.c", "A.B.C"},
        {"ABCDEFGH.", ""},            {"ABCDEFG.", "ABCDEFG"}, {"abcdefgh", "ABCDEFGH"},
        {"abcdefghi", ""},            {"a.txtx", ""},          {"", ""},
        {"x.", "X"},                  {"caf\xc3\xa9.mp3", "CAF\xc3\xa9.MP3"},
    };
    for (const Case &c : cases) {
        char out[24];
        vd3c_fake::short_name(c.name, out);
        EXPECT_STREQ(c.want, out) << c.name;
    }
}

TEST_F(FakeDirectory, GeneratedFolderListsCompletelyInPages)
{
    load(R"({"shares":[{"name":"s","root":[{"name":"big","generate":200000}]}]})");
    uint64_t fid = opendir("big");
    std::vector<std::string> got;
    int replies = 0;
    for (;;) {
        Reply r = qd(fid, 37);
        if (r.status == VD3C_ST_NO_MORE_FILES)
            break;
        ASSERT_EQ(0u, r.status);
        std::vector<Entry> e = entries(r, 37);
        ASSERT_LE(e.size(), 50u);
        for (const Entry &x : e)
            got.push_back(x.name);
        replies++;
    }
    ASSERT_EQ(200002u, got.size());
    // 200002 entries at 50 a reply fill 4000 replies and leave 2 for the last.
    EXPECT_EQ(4001, replies);
    EXPECT_EQ(".", got[0]);
    EXPECT_EQ("..", got[1]);
    EXPECT_EQ("f0", got[2]);
    EXPECT_EQ("f1", got[3]);
    EXPECT_EQ("f10", got[4]);
    EXPECT_EQ("f100", got[5]);
    // Strictly rising names rule out duplicates as well as disorder, so together with the count a
    // page boundary can neither repeat nor lose an entry. The loop starts at 3 to compare f0 with
    // f1 first, leaving out the dot names.
    for (size_t i = 3; i < got.size(); i++)
        ASSERT_LT(got[i - 1], got[i]) << i;
}

} // namespace
