// The fake server's TREE_CONNECT, CREATE, CLOSE and READ with hand-built
// frames.
#include <gtest/gtest.h>

#include "fake_frames.h"
#include "vd3c_fake/fake.h"

using namespace vd3ct::ff;
using vd3c_fake::F;
using vd3c_fake::st;

namespace {

// Checks how the fake server answers TREE_CONNECT, CREATE, CLOSE and READ, byte by byte, over a
// plain 2.1 session. load installs a tree document, negotiates and logs on without a name, which
// works because these documents list no users. The helpers tc, cr and rd then send one request
// each under the running `mid`, while malformed frames are built first and patched at fixed
// offsets before they are sent. FileIds, handle slots and generated contents depend on the nodes
// loaded, so the expected numbers belong to the document in use.
constexpr uint64_t kSid = 0x10000001;

// Five nodes: root 1001, hello 1002, big 1003, dir 1004, dir/b 1005.
const char *kFive = R"({"shares":[{"name":"media","root":[
    {"name":"hello","text":"hello","mtime":1000},
    {"name":"big","size":1000},
    {"name":"dir","children":[{"name":"b","size":70000}]}]}]})";

class FakeFiles : public testing::Test {
protected:
    uint64_t mid = 0;
    // The order is fixed: the document first, then NEGOTIATE, then the logon. A test that loads
    // another document needs all three again, and `mid` carries on from where it was.
    void load(const char *doc)
    {
        ASSERT_EQ(0, vd3c_fake_load(doc));
        ASSERT_EQ(0u, send(negotiate({0x210}, 1, 0x44, {}, mid++)).status);
        ASSERT_EQ(0u, logon("", "", mid).leg2);
    }
    void SetUp() override { load(kFive); }
    Reply tc(const std::string &path) { return send(tree_connect(path, kSid, mid++)); }
    // The defaults describe a plain read-only open of an existing file: no options, read access
    // and disposition 1, which is FILE_OPEN. Tests override just the argument they want refused.
    Reply cr(uint32_t tid, const std::string &name, uint32_t opts = 0,
             uint32_t access = kReadAccess, uint32_t disp = 1)
    {
        return send(create(tid, kSid, name, opts, mid++, access, disp));
    }
    Reply rd(uint64_t fid, uint64_t off, uint32_t len)
    {
        // The tree id is fixed at 1, even when the FileId came from the pipe tree.
        return send(read(1, kSid, fid, off, len, mid++));
    }
};

TEST_F(FakeFiles, TreeConnect)
{
    Reply r = tc("\\\\host\\MEDIA");
    ASSERT_EQ(0u, r.status);
    EXPECT_EQ(1u, r.tid);
    ASSERT_EQ(80u, r.msg.size());
    EXPECT_EQ(16u, r.body16(0));
    EXPECT_EQ(1, r.msg[66]) << "disk";
    EXPECT_EQ(0u, r.body32(4)) << "no ShareFlags";
    EXPECT_EQ(0xFFu, r.body32(12)) << "MaximalAccess";

    r = tc("\\\\host\\ipc$");
    ASSERT_EQ(0u, r.status);
    EXPECT_EQ(0xFF01u, r.tid);
    EXPECT_EQ(2, r.msg[66]) << "pipe";
    EXPECT_EQ(0u, tc("media").status) << "a bare share name";
    EXPECT_EQ(0u, tc("x/y/media").status) << "either separator";

    F.no_ipc = 1;
    r = tc("\\\\host\\IPC$");
    EXPECT_EQ(VD3C_ST_OBJECT_NAME_NOT_FOUND, r.status);
    // The two "media" connects came after IPC$, so the refused request carries their id, 1, and
    // not 0xFF01.
    EXPECT_EQ(1u, r.tid) << "the last tree id handed out";

    Bytes odd = tree_connect("\\\\h\\media", kSid, mid++);
    s16(odd, 70, g16(odd, 70) - 1); // an odd byte count is no UTF-16 text
    Bytes offzero = tree_connect("\\\\h\\media", kSid, mid++);
    s16(offzero, 68, 0);
    Bytes past = tree_connect("\\\\h\\media", kSid, mid++);
    // Two more bytes than the frame holds: the length stays even, so only the bounds check can
    // refuse it.
    s16(past, 70, g16(past, 70) + 2);
    Bytes one = tree_connect("m", kSid, mid++);
    // One byte is less than a single UTF-16 unit, so no share name can be read from it.
    s16(one, 70, 1);
    Bytes ssz = tree_connect("\\\\h\\media", kSid, mid++);
    s16(ssz, 64, 8);
    Bytes toolong = tree_connect("\\\\h\\" + std::string(600, 'a'), kSid, mid++);
    for (const Bytes *b : {&odd, &offzero, &past, &one, &ssz, &toolong})
        EXPECT_EQ(VD3C_ST_OBJECT_NAME_NOT_FOUND, send(*b).status);
    EXPECT_EQ(VD3C_ST_OBJECT_NAME_NOT_FOUND, tc("\\\\host\\").status);
}

TEST_F(FakeFiles, EmptyShareListStillConnectsIpc)
{
    load(R"({"shares":[]})");
    EXPECT_EQ(VD3C_ST_OBJECT_NAME_NOT_FOUND, tc("\\\\h\\media").status);
    EXPECT_EQ(0u, tc("\\\\h\\IPC$").status);
}

TEST_F(FakeFiles, CreateResponseAndFileIds)
{
    // No TREE_CONNECT comes first: tree 1 stands for the first share by its position, and the
    // CREATE is accepted without one.
    Reply r = cr(1, "hello");
    ASSERT_EQ(0u, r.status);
    ASSERT_EQ(64u + 89u, r.msg.size());
    EXPECT_EQ(89u, r.body16(0));
    EXPECT_EQ(1u, r.body32(4)) << "FILE_OPENED";
    // Windows file time counts 100 ns units from 1601. The mtime of 1000 seconds becomes
    // 10,000,000,000 units on top of the 1970 offset, giving 116444746000000000.
    const unsigned long long ft = 1000ull * 10000000ull + 116444736000000000ull;
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(ft, r.body64(8 + 8 * (size_t)i));
    EXPECT_EQ(65536u, r.body64(40)) << "AllocationSize rounded to 64 KiB";
    EXPECT_EQ(5u, r.body64(48));
    EXPECT_EQ(0x21u, r.body32(56)) << "ARCHIVE | READONLY";
    EXPECT_EQ(97u, r.body64(64)) << "five nodes loaded: 16 * 6 + 1";
    EXPECT_EQ(0u, r.body64(72));
    r = cr(1, "dir", kDirOpt);
    ASSERT_EQ(0u, r.status);
    // FileIds advance by 16 for each open: 97 for "hello", then 97 + 16 = 113.
    EXPECT_EQ(113u, r.body64(64));
    EXPECT_EQ(0x11u, r.body32(56)) << "DIRECTORY | READONLY";
    EXPECT_EQ(0u, r.body64(40));
    r = cr(1, "dir/b");
    // 70000 bytes need two 64 KiB units, so the allocation is 131072 while the size stays exact.
    EXPECT_EQ(131072u, r.body64(40));
    EXPECT_EQ(70000u, r.body64(48));
}

TEST_F(FakeFiles, CreateRefusals)
{
    ASSERT_EQ(0, vd3c_fake_load(R"({"shares":[{"name":"m","root":[
        {"name":"file","size":1},{"name":"a","children":[{"name":"b","size":2}]},
        {"name":"no","deny":true},{"name":"nodir","deny":true,"children":[]}]}]})"));
    ASSERT_EQ(0u, send(negotiate({0x210}, 1, 0x44, {}, mid++)).status);
    ASSERT_EQ(0u, logon("", "", mid).leg2);
    struct Case {
        uint32_t tid;
        const char *name;
        uint32_t opts, access, disp;
        bool ok;
        // Most refusals look like a missing name, including denied nodes and unsupported options.
        // Only asking for the wrong kind of node has a status of its own.
        uint32_t st = VD3C_ST_OBJECT_NAME_NOT_FOUND; // of a refusal
    } cases[] = {
        {1, "file", 0, kReadAccess, 1, true},
        {1, "file", kDirOpt, kReadAccess, 1, false, VD3C_ST_NOT_A_DIRECTORY},
        {1, "a", 0x00000040 /* NON_DIRECTORY_FILE */, kReadAccess, 1, false,
         VD3C_ST_FILE_IS_A_DIRECTORY},
        {1, "a", 0, kReadAccess, 1, false},
        {1, "a", kDirOpt, kReadAccess, 1, true},
        {1, "no", 0, kReadAccess, 1, false},
        {1, "nodir", kDirOpt, kReadAccess, 1, false},
        {1, "file", 0, kReadAccess, 3 /* FILE_OPEN_IF */, false},
        {1, "file", 0, kReadAccess | 0x40000000u, 1, false},
        {1, "file", 0x00000004, kReadAccess, 1, false},
        {1, "file", 0x01000000, kReadAccess, 1, false},
        {1, "file", 0x00000040 /* NON_DIRECTORY_FILE */, kReadAccess, 1, true},
        {1, "", kDirOpt, kReadAccess, 1, true},
        {1, "", 0, kReadAccess, 1, false},
        {0xFF01, "", kDirOpt, kReadAccess, 1, false},
        {1, "a\\..\\b", 0, kReadAccess, 1, false},
        {1, "a\\.\\b", 0, kReadAccess, 1, false},
        {1, "A//B", 0, kReadAccess, 1, true},
        {1, "\\a\\b\\", 0, kReadAccess, 1, true},
        {1, "file/x", 0, kReadAccess, 1, false},
        {1, "missing", 0, kReadAccess, 1, false},
        {2, "file", 0, kReadAccess, 1, false},
        {0, "file", 0, kReadAccess, 1, false},
        {0xFF01, "srvsvc", 0, kReadAccess, 1, true},
        {0xFF01, "\\PIPE\\SRVSVC", 0, kReadAccess, 1, true},
        {0xFF01, "lsarpc", 0, kReadAccess, 1, false},
    };
    for (const Case &c : cases) {
        Reply r = cr(c.tid, c.name, c.opts, c.access, c.disp);
        if (c.ok) {
            EXPECT_EQ(0u, r.status) << c.name << " tid " << c.tid;
        } else {
            EXPECT_EQ(c.st, r.status) << c.name << " tid " << c.tid;
            EXPECT_EQ(64u + 88u, r.msg.size()) << "create error body";
            EXPECT_EQ(9u, r.body16(0));
        }
    }
    Bytes cut = create(1, kSid, "file", 0, mid++);
    // The header and the fixed CREATE fields take 120 bytes, so this frame is one byte short.
    cut.resize(119);
    EXPECT_EQ(VD3C_ST_OBJECT_NAME_NOT_FOUND, send(cut).status);
    Bytes badname = create(1, kSid, "file", 0, mid++);
    // Offset 110 holds the name length; 200 bytes reach past the end of the frame.
    s16(badname, 110, 200);
    EXPECT_EQ(VD3C_ST_OBJECT_NAME_NOT_FOUND, send(badname).status);
}

TEST_F(FakeFiles, PipeCreateAndClose)
{
    Reply r = cr(0xFF01, "srvsvc");
    ASSERT_EQ(0u, r.status);
    // The pipe has no node to take a time from. This value is 1700000000 seconds after 1970 in
    // file time, and the size of 7168 is fixed as well.
    EXPECT_EQ(133444736000000000ull, r.body64(8));
    EXPECT_EQ(7168u, r.body64(40));
    EXPECT_EQ(7168u, r.body64(48));
    EXPECT_EQ(0u, r.body32(56));
    uint64_t fid = r.body64(64);
    EXPECT_EQ(VD3C_ST_INVALID_PARAMETER, rd(fid, 0, 10).status) << "no READ on the pipe";
    r = send(close(0xFF01, kSid, fid, mid++));
    ASSERT_EQ(0u, r.status);
    ASSERT_EQ(124u, r.msg.size());
    EXPECT_EQ(60u, r.body16(0));
    EXPECT_EQ(116444736000000000ull, r.body64(8)) << "the epoch without a node";
    EXPECT_EQ(0u, r.body64(40));
    EXPECT_EQ(0u, r.body64(48));
    EXPECT_EQ(0u, r.body32(56));
}

TEST_F(FakeFiles, HandleTable)
{
    std::vector<uint64_t> fids;
    // Opening one file again and again takes a new slot each time, so 64 opens fill the table.
    for (int i = 0; i < 64; i++) {
        Reply r = cr(1, "big");
        ASSERT_EQ(0u, r.status) << i;
        fids.push_back(r.body64(64));
    }
    EXPECT_EQ(64, st.nhandles);
    EXPECT_EQ(VD3C_ST_OBJECT_NAME_NOT_FOUND, cr(1, "big").status) << "the 65th is refused";
    Reply r = send(close(1, kSid, fids[10], mid++));
    ASSERT_EQ(0u, r.status);
    EXPECT_EQ(1000u, r.body64(48));
    EXPECT_EQ(0x21u, r.body32(56));
    EXPECT_EQ(VD3C_ST_INVALID_PARAMETER, send(close(1, kSid, fids[10], mid++)).status)
        << "closed twice";
    r = cr(1, "hello");
    ASSERT_EQ(0u, r.status) << "the freed slot is reused";
    EXPECT_EQ(&st.handles[10], vd3c_fake::handle_find(r.body64(64)));
    // The slot is reused but its FileId is not, so an old id kept by a client cannot reach the
    // file that now occupies the slot.
    EXPECT_GT(r.body64(64), fids.back()) << "FileIds keep growing";
    EXPECT_EQ(64, st.nhandles);

    EXPECT_EQ(VD3C_ST_INVALID_PARAMETER, send(close(1, kSid, 12345, mid++)).status);
    Bytes ssz = close(1, kSid, fids[0], mid++);
    s16(ssz, 64, 23);
    EXPECT_EQ(VD3C_ST_INVALID_PARAMETER, send(ssz).status);
    Bytes cut = close(1, kSid, fids[0], mid++);
    // The first half of the FileId fills bytes 72 to 79, so 79 bytes cut off its last byte.
    cut.resize(79);
    EXPECT_EQ(VD3C_ST_INVALID_PARAMETER, send(cut).status);
}

TEST_F(FakeFiles, ReadContents)
{
    uint64_t hello = cr(1, "hello").body64(64);
    // From offset 3 only "lo" is left of "hello", so 10 requested bytes yield 2, and the reply is
    // 80 + 2 = 82 bytes long.
    Reply r = rd(hello, 3, 10);
    ASSERT_EQ(0u, r.status);
    EXPECT_EQ(17u, r.body16(0));
    EXPECT_EQ(80, r.msg[66]);
    ASSERT_EQ(2u, r.body32(4));
    ASSERT_EQ(82u, r.msg.size());
    EXPECT_EQ('l', r.msg[80]);
    EXPECT_EQ('o', r.msg[81]);
    r = rd(hello, 5, 10);
    EXPECT_EQ(0u, r.status) << "at the end: success with no data";
    EXPECT_EQ(0u, r.body32(4));
    EXPECT_EQ(80u, r.msg.size());
    // The largest possible offset: adding the length to it would wrap around to a small number,
    // yet the read has to count as past the end.
    r = rd(hello, ~0ull, 10);
    EXPECT_EQ(0u, r.status);
    EXPECT_EQ(0u, r.body32(4));
    EXPECT_EQ(VD3C_ST_INVALID_PARAMETER, rd(hello, 0, 1048577).status);
    EXPECT_EQ(0u, rd(hello, 0, 1048576).status);

    uint64_t big = cr(1, "big").body64(64); // identifier 1003
    // A fresh document gives "x" the identifier 1002, on which the expected bytes below rest;
    // FileIds from the first load are not used again.
    ASSERT_EQ(0, vd3c_fake_load(R"({"shares":[{"name":"m","root":[{"name":"x","size":1000}]}]})"));
    ASSERT_EQ(0u, send(negotiate({0x210}, 1, 0x44, {}, mid++)).status);
    ASSERT_EQ(0u, logon("", "", mid).leg2);
    big = cr(1, "x").body64(64); // identifier 1002
    r = rd(big, 0, 3);
    ASSERT_EQ(3u, r.body32(4));
    EXPECT_EQ(86, r.msg[80]);
    EXPECT_EQ(93, r.msg[81]);
    EXPECT_EQ(100, r.msg[82]);
    // This read crosses offset 256. Bytes climb by 7 and wrap at 256: 86 + 7 * 255 = 1871, which
    // leaves 79. The next would be 86 again but is 87, as the pattern shifts by one there.
    r = rd(big, 255, 3);
    ASSERT_EQ(3u, r.body32(4));
    EXPECT_EQ(79, r.msg[80]);
    EXPECT_EQ(87, r.msg[81]);
    EXPECT_EQ(94, r.msg[82]);
    Reply whole = rd(big, 0, 2000);
    ASSERT_EQ(1000u, whole.body32(4)) << "capped at the file's end";
    // Contents must depend on the file and the offset alone, not on where a read begins, or a
    // client reading in pieces would assemble a different file.
    Reply part = rd(big, 500, 20);
    EXPECT_EQ(0, memcmp(&whole.msg[80 + 500], &part.msg[80], 20)) << "overlapping reads agree";
}

TEST_F(FakeFiles, ReadRefusals)
{
    uint64_t dir = cr(1, "dir", kDirOpt).body64(64);
    uint64_t hello = cr(1, "hello").body64(64);
    EXPECT_EQ(VD3C_ST_INVALID_PARAMETER, rd(dir, 0, 10).status) << "a folder";
    EXPECT_EQ(VD3C_ST_INVALID_PARAMETER, rd(4242, 0, 10).status) << "no such FileId";
    Bytes ssz = read(1, kSid, hello, 0, 5, mid++);
    s16(ssz, 64, 48);
    EXPECT_EQ(VD3C_ST_INVALID_PARAMETER, send(ssz).status);
    Bytes cut = read(1, kSid, hello, 0, 5, mid++);
    // A READ request needs 64 + 48 = 112 bytes before its buffer, so 111 is one too few.
    cut.resize(111);
    EXPECT_EQ(VD3C_ST_INVALID_PARAMETER, send(cut).status);
    Bytes vol = read(1, kSid, hello, 0, 5, mid++);
    // The FileId spans bytes 80 to 95. The server hands out 0 as its second half, at 88, and a
    // different value there still finds the handle.
    vd3c_put64(&vol[88], 0x1234);
    EXPECT_EQ(0u, send(vol).status) << "the volatile half is not matched";
}

} // namespace
