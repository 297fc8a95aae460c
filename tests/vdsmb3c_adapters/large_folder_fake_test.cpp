// Large folders on the fake server, through the library, the content handler
// and the file-access backend: the item accessor walks a 50000-entry listing
// exactly as the document holds it, keeps its pointer rules, a folder of
// more than 50000 entries is cut at 50000 and every layer says so, a server
// that never ends a listing is stopped, and names that would make a path of
// another file are left out.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "adp_util.h"

using namespace adp;

namespace {

const char kTree[] = R"({"guest":true,"dialect_3":311,"shares":[{"name":"media","root":[
  {"name":"big","generate":60000,"prefix":"e"},
  {"name":"full","generate":50000,"prefix":"f"},
  {"name":"small","generate":3,"prefix":"s"},
  {"name":"dots","generate":600,"prefix":"."},
  {"name":"hid","children":[{"name":".a","size":1},{"name":"$b","children":[]},{"name":"c","size":2}]},
  {"name":"Films","children":[
     {"name":"Kids/Cartoon.mkv","size":10},
     {"name":"back\\slash.mkv","size":11},
     {"name":"Good.mkv","size":12},
     {"name":"Kids","children":[{"name":"Cartoon.mkv","size":13}]}]}]}]})";

const vdffa_backend *B() { return (const vdffa_backend *)vdsmb3c_vdffa_backend(); }

class LargeFake : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vdsmb3c_use_fake(kTree), 0) << vdsmb3c_last_error();
    }
    void TearDown() override
    {
        B()->close(B()->ctx);
        vdsmb3c_disconnect();
        vdsmb3c_use_sockets();
    }
    void connect() { ASSERT_EQ(vdsmb3c_connect("fake", 0, "", "", ""), 0) << vdsmb3c_last_error(); }
};

// The items of a listing document, each as its text.
std::vector<std::string> item_texts(const char *doc)
{
    std::vector<std::string> out;
    Doc d(doc);
    size_t i, n;
    yyjson_val *it;
    yyjson_arr_foreach(d.get("items"), i, n, it) {
        char *t = yyjson_val_write(it, 0, nullptr);
        out.push_back(t ? t : "");
        free(t);
    }
    return out;
}

TEST_F(LargeFake, ItemWalkEqualsTheDocumentInOrder)
{
    connect();
    ASSERT_EQ(vdsmb3c_list("media", "full"), 50000);
    EXPECT_EQ(vdsmb3c_list_truncated(nullptr), 0);
    const std::vector<std::string> want = item_texts(vdsmb3c_list_json());
    ASSERT_EQ(want.size(), 50000u);
    for (int i = 0; i < 50000; i++)
        ASSERT_EQ(vdsmb3c_item_json(i), want[(size_t)i]) << i;
    // The walk's texts are the document's own bytes, in order.
    std::string joined = "{\"items\":[";
    for (int i = 0; i < 50000; i++)
        joined += std::string(i ? "," : "") + vdsmb3c_item_json(i);
    EXPECT_EQ(joined + "]}", vdsmb3c_list_json());
}

TEST_F(LargeFake, PointerRulesHold)
{
    connect();
    ASSERT_EQ(vdsmb3c_list("media", "full"), 50000);
    const char *a = vdsmb3c_item_json(7);
    std::string a_text = a;
    EXPECT_EQ(std::string(vdsmb3c_item_json(7)), a_text) << "same text for the same entry";
    EXPECT_STREQ(vdsmb3c_item_json(50000), "");
    EXPECT_STREQ(vdsmb3c_item_json(-1), "");
    // A listing replaced in the middle of a walk: the new listing's entries.
    ASSERT_EQ(vdsmb3c_list("media", "small"), 3);
    EXPECT_EQ(item_texts(vdsmb3c_list_json())[1], vdsmb3c_item_json(1));
    EXPECT_NE(std::string(vdsmb3c_item_json(1)).find("\"s1\""), std::string::npos);
    EXPECT_STREQ(vdsmb3c_item_json(7), "");
    // The end of the session drops the listing and its index.
    vdsmb3c_disconnect();
    EXPECT_STREQ(vdsmb3c_item_json(0), "");
    EXPECT_STREQ(vdsmb3c_list_json(), "[]");
}

TEST_F(LargeFake, MoreThan50000AreCutAndEveryLayerSaysSo)
{
    connect();
    ASSERT_EQ(vdsmb3c_list("media", "big"), 50000);
    long long rest = 0;
    EXPECT_EQ(vdsmb3c_list_truncated(&rest), 1);
    EXPECT_EQ(rest, 10000);
    {
        Doc d(vdsmb3c_list_json());
        EXPECT_EQ(yyjson_arr_size(d.get("items")), 50000u);
        EXPECT_TRUE(yyjson_is_true(d.get("truncated")));
        EXPECT_EQ(yyjson_get_sint(d.get("not_listed")), 10000);
    }
    // A listing that is not cut says nothing of it.
    ASSERT_EQ(vdsmb3c_list("media", "small"), 3);
    EXPECT_EQ(vdsmb3c_list_truncated(&rest), 0);
    EXPECT_EQ(rest, 0);
    EXPECT_EQ(std::string(vdsmb3c_list_json()).find("truncated"), std::string::npos);
    vdsmb3c_disconnect();

    // The content handler.
    Result r = list(nullptr, "{\"HostName\":\"fake\"}", "media/big", 32 << 20);
    ASSERT_EQ(r.rc, VDRCH_OK) << r.out.substr(0, 200);
    {
        Doc d(r.out);
        EXPECT_EQ(yyjson_arr_size(d.get("items")), 50000u);
        EXPECT_TRUE(yyjson_is_true(d.get("truncated")));
        EXPECT_EQ(yyjson_get_sint(d.get("not_listed")), 10000);
    }
    r = list(nullptr, "{\"HostName\":\"fake\"}", "media/small");
    ASSERT_EQ(r.rc, VDRCH_OK);
    EXPECT_EQ(r.out.find("truncated"), std::string::npos) << r.out;

    // The backend, paged through.
    const vdffa_backend *b = B();
    ASSERT_EQ(b->open(b->ctx, "{\"HostName\":\"fake\",\"Path\":\"media\"}"), VDFFA_OK);
    std::vector<vdffa_item> items(1000);
    size_t total = 0;
    std::string cursor;
    std::set<std::string> names;
    for (int pages = 0; pages < 100; pages++) {
        vdffa_page p;
        memset(&p, 0, sizeof p);
        p.struct_size = sizeof p;
        p.cursor = cursor.empty() ? nullptr : cursor.c_str();
        p.items = items.data();
        p.cap = items.size();
        ASSERT_EQ(b->list(b->ctx, "big", &p), VDFFA_OK);
        total += p.count;
        for (size_t i = 0; i < p.count; i++)
            names.insert(items[i].name);
        if (!p.more)
            break;
        cursor = p.next_cursor;
    }
    EXPECT_EQ(total, 50000u);
    EXPECT_EQ(names.size(), 50000u);
    EXPECT_EQ(vdsmb3c_vdffa_truncated(&rest), 1);
    EXPECT_EQ(rest, 10000);
    vdffa_page p;
    memset(&p, 0, sizeof p);
    p.items = items.data();
    p.cap = items.size();
    ASSERT_EQ(b->list(b->ctx, "small", &p), VDFFA_OK);
    EXPECT_EQ(p.count, 3u);
    EXPECT_EQ(vdsmb3c_vdffa_truncated(&rest), 0);
    b->close(b->ctx);
}

TEST_F(LargeFake, AServerThatNeverEndsTheListingIsStopped)
{
    connect();
    ASSERT_EQ(vdsmb3c_list("media", "dots"), 0);
    std::string before = vdsmb3c_list_json();
    // Only hidden entries and the dots, again and again: nothing ever counts
    // toward the cap, the entry bound stops it.
    ASSERT_EQ(vdsmb3c_fake_set_fault("page", 1000), 0);
    ASSERT_EQ(vdsmb3c_fake_set_fault("endless_listing", 1), 0);
    ASSERT_EQ(vdsmb3c_list("media", "dots"), VDSMB3C_E_PROTOCOL);
    EXPECT_STREQ(vdsmb3c_last_error(),
                 "QUERY_DIRECTORY: the server sent more than 1000000 entries for one folder");
    EXPECT_EQ(before, vdsmb3c_list_json()) << "a failed listing keeps the previous one";
    // One entry a reply: the request bound stops it.
    ASSERT_EQ(vdsmb3c_fake_set_fault("page", 1), 0);
    ASSERT_EQ(vdsmb3c_list("media", "dots"), VDSMB3C_E_PROTOCOL);
    EXPECT_STREQ(vdsmb3c_last_error(),
                 "QUERY_DIRECTORY: the server did not end the folder's listing within 65536 requests");
    // Past the cap a bound ends the listing as cut, the rest unknown.
    ASSERT_EQ(vdsmb3c_fake_set_fault("page", 1000), 0);
    ASSERT_EQ(vdsmb3c_list("media", "full"), 50000) << vdsmb3c_last_error();
    long long rest = 0;
    EXPECT_EQ(vdsmb3c_list_truncated(&rest), 1);
    EXPECT_EQ(rest, -1);
    Doc d(vdsmb3c_list_json());
    EXPECT_TRUE(yyjson_is_true(d.get("truncated")));
    EXPECT_EQ(d.get("not_listed"), nullptr);
    // The session still works normally.
    ASSERT_EQ(vdsmb3c_fake_set_fault("endless_listing", 0), 0);
    EXPECT_EQ(vdsmb3c_list("media", "small"), 3);
}

TEST_F(LargeFake, NamesWithSeparatorsAreLeftOutAndCounted)
{
    connect();
    ASSERT_EQ(vdsmb3c_list("media", "Films"), 2);
    std::vector<std::string> paths;
    Doc d(vdsmb3c_list_json());
    size_t i, n;
    yyjson_val *it;
    yyjson_arr_foreach(d.get("items"), i, n, it) paths.push_back(str(yyjson_obj_get(it, "path")));
    EXPECT_EQ(paths, (std::vector<std::string>{"Films/Good.mkv", "Films/Kids"}));
    EXPECT_EQ(yyjson_get_sint(d.get("bad_entries")), 2);
    vdsmb3c_disconnect();
    // The handler's locators keep their shape and name only real entries.
    Result r = list(nullptr, "{\"HostName\":\"fake\"}", "media/Films");
    ASSERT_EQ(r.rc, VDRCH_OK) << r.out;
    Doc h(r.out);
    std::vector<std::string> locs;
    yyjson_arr_foreach(h.get("items"), i, n, it) {
        yyjson_val *l = yyjson_obj_get(it, "locator");
        if (l)
            locs.push_back(str(l));
    }
    ASSERT_EQ(locs.size(), 1u);
    EXPECT_EQ(locs[0].substr(locs[0].size() - 21), "/media/Films/Good.mkv") << locs[0];
}

TEST_F(LargeFake, HiddenEntriesOnRequest)
{
    connect();
    ASSERT_EQ(vdsmb3c_list_all("media", "hid"), 3);
    EXPECT_EQ(vdsmb3c_list_hidden_count(), 2);
    Doc d(vdsmb3c_list_json());
    std::vector<std::string> got;
    size_t i, n;
    yyjson_val *it;
    yyjson_arr_foreach(d.get("items"), i, n, it) got.push_back(
        str(yyjson_obj_get(it, "name")) + (yyjson_is_true(yyjson_obj_get(it, "hidden")) ? " h" : ""));
    EXPECT_EQ(got, (std::vector<std::string>{"$b h", ".a h", "c"}));
    ASSERT_EQ(vdsmb3c_list("media", "hid"), 1);
    EXPECT_EQ(vdsmb3c_list_hidden_count(), 2);
}

} // namespace
