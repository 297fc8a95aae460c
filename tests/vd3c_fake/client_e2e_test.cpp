// The library's client end to end against the in-process fake server: user
// and guest logons, share enumeration, listing, reading, and the same paths
// through the library's fake-backed host I/O record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"

namespace {

// A JSON tree is loaded into the fake server, and the library's exported calls then log on, list
// shares and folders, and read files from it. The library keeps one current connection and one
// last listing, so calls depend on order: choose the transport, connect, list, then fetch the JSON
// of that listing. FakeClient runs its cases both directly and through the host I/O record, and
// restores the socket transport afterwards. File contents are not stored in the tree when only a
// size is given; the tests compute the expected bytes from the file's number and offset.
const char *kTree = R"({
  "users": [{"name": "alice", "pass": "s3cret"}],
  "guest": true,
  "dialect_3": 311,
  "shares": [
    {"name": "Media", "root": [
      {"name": "hello.txt", "text": "hello world"},
      {"name": "films", "children": [
        {"name": "a.mkv", "size": 100000, "mtime": 1600000000},
        {"name": "b.mkv", "size": 10}
      ]},
      {"name": "secret", "deny": true, "children": []}
    ]},
    {"name": "Backup", "root": [{"name": "x.bin", "size": 3}]}
  ]
})";

// Expected byte at offset p of a file given by size only. For file 1004 at offset 1000: 7000 + 3 +
// 31124 = 38127, whose low byte is 239. Without the p >> 8 term the pattern would repeat every 256
// bytes and a read off by such a multiple would go unnoticed.
unsigned char synth(unsigned long long fileid, unsigned long long p)
{
    return (unsigned char)((7 * p + (p >> 8) + 31 * fileid) & 0xFF);
}

class FakeClient : public testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // The tree has to be in place first; the parameter then decides whether the client reaches
        // it through the host I/O record as well.
        ASSERT_EQ(0, vdsmb3c_use_fake(kTree)) << vdsmb3c_last_error();
        if (GetParam()) {
            ASSERT_EQ(0, vdsmb3c_use_io(vdsmb3c_io_fake())) << vdsmb3c_last_error();
        }
    }
    void TearDown() override
    {
        // The transport setting outlives a test, so it is put back for whichever case runs next.
        vdsmb3c_disconnect();
        vdsmb3c_use_sockets();
    }
    // In I/O mode the host name is free; in fake mode it must be "fake".
    const char *host() const { return "fake"; }
};

TEST_P(FakeClient, UserLogonListsSharesAndReadsFiles)
{
    ASSERT_EQ(0, vdsmb3c_connect(host(), 0, "", "alice", "s3cret")) << vdsmb3c_last_error();
    ASSERT_EQ(2, vdsmb3c_shares()) << vdsmb3c_last_error();
    EXPECT_STREQ("Media", vdsmb3c_share_name(0));
    EXPECT_STREQ("Backup", vdsmb3c_share_name(1));

    // The list call returns the number of entries. The denied folder "secret" is counted too:
    // denial shows only when it is opened.
    ASSERT_EQ(3, vdsmb3c_list("Media", "")) << vdsmb3c_last_error();
    std::string js = vdsmb3c_list_json();
    EXPECT_NE(std::string::npos, js.find("\"name\":\"films\"")) << js;
    EXPECT_NE(std::string::npos, js.find("\"name\":\"hello.txt\"")) << js;

    ASSERT_EQ(2, vdsmb3c_list("Media", "films")) << vdsmb3c_last_error();
    js = vdsmb3c_list_json();
    // The tree gives seconds, the listing milliseconds: 1600000000 becomes 1600000000000.
    EXPECT_NE(std::string::npos, js.find("\"mtime_ms\":1600000000000")) << js;
    EXPECT_NE(std::string::npos, js.find("\"size\":100000")) << js;

    int h = vdsmb3c_open("Media", "hello.txt");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    EXPECT_EQ(11, vdsmb3c_size(h));
    char buf[32] = {0};
    // 20 bytes are asked for at offset 6 of 11, so 5 come back. The buffer was zeroed, which ends
    // the string for the comparison below.
    EXPECT_EQ(5, vdsmb3c_read_at(h, 6, buf, 20));
    EXPECT_STREQ("world", buf);
    // Reading exactly at the end gives 0, not an error.
    EXPECT_EQ(0, vdsmb3c_read_at(h, 11, buf, 4));
    vdsmb3c_close(h);

    // Node identifiers: root of Media 1001, hello.txt 1002, films 1003,
    // a.mkv 1004.
    h = vdsmb3c_open("Media", "films/a.mkv");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    EXPECT_EQ(100000, vdsmb3c_size(h));
    std::vector<unsigned char> data(65536);
    int got = vdsmb3c_read_at(h, 1000, data.data(), (int)data.size());
    // 99000 bytes remain after offset 1000, so the full 65536 must arrive in one call.
    ASSERT_EQ(65536, got);
    for (int i = 0; i < got; i++)
        ASSERT_EQ(synth(1004, 1000 + (unsigned)i), data[(size_t)i]) << i;
    vdsmb3c_close(h);

    // A denied folder, a missing file and an unknown share must each give a negative result while
    // the session is up.
    EXPECT_LT(vdsmb3c_open("Media", "secret"), 0);
    EXPECT_LT(vdsmb3c_open("Media", "nothing.txt"), 0);
    EXPECT_LT(vdsmb3c_list("Nope", ""), 0);
    EXPECT_EQ(0, vd3c_fake_writes());
}

TEST_P(FakeClient, GuestLogonWhereGuestsArePermitted)
{
    // An empty user and password ask for a guest logon, which this tree allows.
    ASSERT_EQ(0, vdsmb3c_connect(host(), 0, "", "", "")) << vdsmb3c_last_error();
    ASSERT_EQ(1, vdsmb3c_list("Backup", "")) << vdsmb3c_last_error();
    int h = vdsmb3c_open("Backup", "x.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    unsigned char b[8];
    ASSERT_EQ(3, vdsmb3c_read_at(h, 0, b, 8));
    // Media root 1001 and its 5 nodes, Backup root 1007, x.bin 1008.
    EXPECT_EQ(synth(1008, 0), b[0]);
    EXPECT_EQ(synth(1008, 2), b[2]);
    vdsmb3c_close(h);
}

TEST_P(FakeClient, WrongPasswordIsAnAuthenticationFailure)
{
    EXPECT_EQ(-3, vdsmb3c_connect(host(), 0, "", "alice", "wrong"));
    // An unknown user gets the same -3 as a wrong password. The next line shows that user names
    // ignore case and that failed attempts do not block a later logon.
    EXPECT_EQ(-3, vdsmb3c_connect(host(), 0, "", "mallory", "s3cret"));
    EXPECT_EQ(0, vdsmb3c_connect(host(), 0, "", "ALICE", "s3cret")) << vdsmb3c_last_error();
}

TEST_P(FakeClient, GuestRefusedWhereTheTreeDoesNotPermitGuests)
{
    // Replaces the tree loaded by SetUp, so the host I/O record is selected again afterwards. This
    // tree has a user but no "guest" entry, and guests are refused.
    ASSERT_EQ(0, vdsmb3c_use_fake(R"({"users":[{"name":"u","pass":"p"}],
                                     "shares":[{"name":"s"}]})"));
    if (GetParam()) {
        ASSERT_EQ(0, vdsmb3c_use_io(vdsmb3c_io_fake()));
    }
    EXPECT_EQ(-3, vdsmb3c_connect(host(), 0, "", "", ""));
    EXPECT_EQ(0, vdsmb3c_connect(host(), 0, "", "u", "p")) << vdsmb3c_last_error();
}

INSTANTIATE_TEST_SUITE_P(Transport, FakeClient, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &i) {
                             return i.param ? std::string("HostIo") : std::string("InProcess");
                         });

} // namespace

namespace {

// A generated folder of 200000 files reaches the client in pages; the
// client keeps the first 50000 names in the server's (sorted) order.
TEST(FakeClientLarge, GeneratedFolderThroughTheListingCap)
{
    // No fixture is used here, so the test selects the fake itself and must disconnect and restore
    // the sockets at its end.
    ASSERT_EQ(0, vdsmb3c_use_fake(R"({"shares":[{"name":"big","root":[
        {"name":"all","generate":200000}]}]})"));
    ASSERT_EQ(0, vdsmb3c_connect("FAKE", 0, "", "", "")) << vdsmb3c_last_error();
    const char *rep = vdsmb3c_session_json();
    EXPECT_NE(nullptr, strstr(rep, "\"guest\":true")) << rep;
    // The counter is read before and after, so only the requests of this listing count: 50000
    // names at 50 a page need at least 1000.
    long long qd_before = vdsmb3c_fake_calls(14);
    int n = vdsmb3c_list("big", "all");
    ASSERT_EQ(50000, n) << vdsmb3c_last_error();
    EXPECT_GE(vdsmb3c_fake_calls(14) - qd_before, 1000) << "pages of 50 entries";

    std::vector<std::string> want;
    for (int i = 0; i < 200000; i++)
        want.push_back("f" + std::to_string(i));
    // Sorted as text, not by number, to match the server: f10 comes before f2.
    std::sort(want.begin(), want.end());
    std::string js = vdsmb3c_list_json();
    size_t pos = 0;
    for (int i = 0; i < n; i++) {
        std::string key = "\"name\":\"" + want[(size_t)i] + "\"";
        // Each search starts after the previous hit, so this checks order as well as presence. The
        // closing quote in the key keeps f1 from matching f10.
        size_t at = js.find(key, pos);
        ASSERT_NE(std::string::npos, at) << "item " << i << " " << want[(size_t)i];
        pos = at + key.size();
    }
    // Index 50000 is the first name past the cap and must not appear.
    EXPECT_EQ(std::string::npos, js.find("\"name\":\"" + want[50000] + "\""));
    vdsmb3c_disconnect();
    vdsmb3c_use_sockets();
}

} // namespace
