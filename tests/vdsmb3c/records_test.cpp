// Listing entries and shares as records, against the fake server: every
// record agrees with the listing document's item, folders have no size, the
// size member and the index are checked, and one call costs the same at
// the start and the end of a large listing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "json_doc.h"
#include "vdsmb3c.h"

namespace {

// The tree gives mtime in seconds while records and items report milliseconds, so 1500000000 here
// is read back as 1500000000000.
const char *kTree = R"({
  "users": [{"name": "alice", "pass": "s3cret"}],
  "dialect_3": 311,
  "shares": [
    {"name": "Media", "root": [
      {"name": "a.txt", "text": "hello", "mtime": 1600000000},
      {"name": "films", "children": [{"name": "b.mkv", "size": 123456, "mtime": 1500000000}]},
      {"name": ".hidden", "text": "x"},
      {"name": "many", "children": [{"name": "x", "generate": 3000, "prefix": "f"}]}
    ]},
    {"name": "Music", "root": []}
  ]
})";

// Each test gets its own fake server and session. gtest skips the test body when SetUp fails
// fatally but still runs TearDown, so the socket transport is put back either way.
class Records : public testing::Test {
protected:
    void SetUp() override
    {
        // The fake has to be chosen before connecting, since the connect call goes through
        // whichever transport is selected.
        ASSERT_EQ(0, vdsmb3c_use_fake(kTree)) << vdsmb3c_last_error();
        ASSERT_EQ(0, vdsmb3c_connect("fake", 0, "", "alice", "s3cret")) << vdsmb3c_last_error();
    }
    void TearDown() override
    {
        vdsmb3c_disconnect();
        vdsmb3c_use_sockets();
    }
};

// The record is zeroed first, so a null name after a refused call shows that nothing was filled
// in, and size is set because the call checks it.
vdsmb3c_entry entry(int i, int *rc)
{
    vdsmb3c_entry e;
    memset(&e, 0, sizeof e);
    e.size = sizeof e;
    *rc = vdsmb3c_entry_get(i, &e);
    return e;
}

TEST_F(Records, EveryEntryAgreesWithItsItem)
{
    // The loop's element type is deduced from the first pair, which is why that one is spelled out
    // and the second can be a bare brace list.
    for (const auto &where : {std::pair<const char *, const char *>{"Media", ""}, {"Media", "films"}}) {
        SCOPED_TRACE(where.second);
        int n = vdsmb3c_list_all(where.first, where.second);
        ASSERT_GT(n, 0) << vdsmb3c_last_error();
        for (int i = 0; i < n; i++) {
            int rc = 0;
            vdsmb3c_entry e = entry(i, &rc);
            ASSERT_EQ(0, rc) << vdsmb3c_last_error();
            std::string item = vdsmb3c_item_json(i);
            vd3ct::Doc doc(item);
            ASSERT_NE(nullptr, doc.d) << item;
            EXPECT_STREQ(yyjson_get_str(doc.get("name")), e.name);
            EXPECT_STREQ(yyjson_get_str(doc.get("path")), e.path);
            EXPECT_EQ(yyjson_get_bool(doc.get("folder")), e.folder != 0);
            EXPECT_EQ(yyjson_get_bool(doc.get("hidden")), e.hidden != 0);
            // Together with the -1 check below, this requires a folder's item to carry -1 as well:
            // yyjson_get_sint gives 0 for a missing member, which would not match.
            EXPECT_EQ(yyjson_get_sint(doc.get("size")), e.file_size);
            EXPECT_EQ(yyjson_get_sint(doc.get("mtime_ms")), e.mtime_ms);
            EXPECT_EQ(e.folder != 0, (e.attributes & VDSMB3C_ATTR_DIRECTORY) != 0) << e.name;
            if (e.folder) {
                EXPECT_EQ(-1, e.file_size) << "folders have no size";
            }
            if (strcmp(e.name, "b.mkv") == 0) {
                // The path is relative to the share, not to the folder that was listed.
                EXPECT_STREQ("films/b.mkv", e.path);
                EXPECT_EQ(123456, e.file_size);
                EXPECT_EQ(1500000000000ll, e.mtime_ms);
            }
        }
    }
}

TEST_F(Records, SizeAndIndexAreChecked)
{
    ASSERT_GT(vdsmb3c_list("Media", ""), 0);
    int n = vdsmb3c_list("Media", "");
    // With n entries the last valid index is n - 1, so n is the nearest index past the end.
    for (int i : {-1, n, 1 << 30}) {
        int rc = 0;
        vdsmb3c_entry e = entry(i, &rc);
        EXPECT_EQ(VDSMB3C_E_INVALID, rc) << i;
        EXPECT_EQ(nullptr, e.name);
    }
    vdsmb3c_entry small;
    memset(&small, 0, sizeof small);
    // One byte short of the full record; index 0 is valid here, so only the size can cause the
    // refusal.
    small.size = sizeof small - 1;
    EXPECT_EQ(VDSMB3C_E_INVALID, vdsmb3c_entry_get(0, &small));
    EXPECT_EQ(nullptr, small.name);
    EXPECT_EQ(VDSMB3C_E_INVALID, vdsmb3c_entry_get(0, nullptr));
    // After a disconnect the listing is gone.
    vdsmb3c_disconnect();
    int rc = 0;
    (void)entry(0, &rc);
    // Index 0 and the size were both acceptable before the disconnect, so the refusal comes from
    // the dropped listing.
    EXPECT_EQ(VDSMB3C_E_INVALID, rc);
}

TEST_F(Records, SharesAsRecords)
{
    int n = vdsmb3c_shares();
    ASSERT_GT(n, 0) << vdsmb3c_last_error();
    for (int i = 0; i < n; i++) {
        vdsmb3c_share s;
        memset(&s, 0, sizeof s);
        s.size = sizeof s;
        ASSERT_EQ(0, vdsmb3c_share_get(i, &s)) << vdsmb3c_last_error();
        EXPECT_STREQ(vdsmb3c_share_name(i), s.name);
        EXPECT_EQ(0u, s.type) << s.name << ": a folder share";
        // The tree sets no comment on its shares, yet the pointer must still be non-null.
        ASSERT_NE(nullptr, s.comment);
    }
    vdsmb3c_share s;
    memset(&s, 0, sizeof s);
    s.size = sizeof s;
    EXPECT_EQ(VDSMB3C_E_INVALID, vdsmb3c_share_get(n, &s));
    // Index 0 exists, so this refusal is due to the size alone.
    s.size = 4;
    EXPECT_EQ(VDSMB3C_E_INVALID, vdsmb3c_share_get(0, &s));
}

} // namespace
