// Listing and file API parts that need no server: path splitting, the
// hidden-name rule, the listing document's accessors and the text they share
// with the session report, and the checks made before any request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vdsmb3c.h"
#include "vdsmb3c/api.h"
#include "vdsmb3c_internal.h"
#include "session_ref.h"

namespace {

TEST(SplitPath, SharesAndFolders) {
    struct Case {
        const char *in;
        int rc;
        const char *share, *sub, *msg;
    } cases[] = {
        {"/media/films/", 0, "media", "films", nullptr},
        {"media", 0, "media", "", nullptr},
        {"\\\\media\\a\\\\b/", 0, "media", "a/b", nullptr},
        {"media/Movies//2020\\film.mkv/", 0, "media", "Movies/2020/film.mkv", nullptr},
        {"//\\/", -6, nullptr, nullptr, "the path does not name a share"},
        {"", -6, nullptr, nullptr, "the path does not name a share"},
        {"media/a/../b", -6, nullptr, nullptr, "\"..\" is not a valid name component"},
        {"media/a.", 0, "media", "a.", nullptr},
    };
    for (const Case &c : cases) {
        char share[81] = "x", sub[VD3C_PATH_CAP] = "x";
        EXPECT_EQ(vdsmb3c_split_path(c.in, share, sizeof share, sub, sizeof sub), c.rc) << c.in;
        if (c.rc == 0) {
            EXPECT_STREQ(share, c.share) << c.in;
            EXPECT_STREQ(sub, c.sub) << c.in;
        } else {
            EXPECT_STREQ(vdsmb3c_last_error(), c.msg) << c.in;
        }
    }
}

TEST(SplitPath, LimitsAndArguments) {
    char share[81], sub[16];
    std::string s80(80, 's'), s81(81, 's');
    EXPECT_EQ(vdsmb3c_split_path(("/" + s80 + "/x").c_str(), share, sizeof share, sub, sizeof sub), 0);
    EXPECT_EQ(std::string(share), s80);
    EXPECT_EQ(vdsmb3c_split_path(s81.c_str(), share, sizeof share, sub, sizeof sub), -6);
    EXPECT_STREQ(vdsmb3c_last_error(), "share name longer than 80 bytes");
    // A smaller buffer: the message still names 80.
    EXPECT_EQ(vdsmb3c_split_path("media", share, 5, nullptr, 0), -6);
    EXPECT_STREQ(vdsmb3c_last_error(), "share name longer than 80 bytes");
    // Four letters and the terminator fill the 5 bytes exactly; "media" above needed 6.
    EXPECT_EQ(vdsmb3c_split_path("medi", share, 5, nullptr, 0), 0);
    EXPECT_STREQ(share, "medi");
    // Only the share: sub NULL with capacity 0.
    EXPECT_EQ(vdsmb3c_split_path("media/a/b", share, sizeof share, nullptr, 0), 0);
    EXPECT_STREQ(share, "media");
    // The rest does not fit the caller's buffer: its size is reported.
    EXPECT_EQ(vdsmb3c_split_path("media/0123456789abcdef", share, sizeof share, sub, sizeof sub), -9);
    // The 16 characters and a terminator make 17, one more than sub holds. This gets -9, apart
    // from the -6 of a share that does not fit.
    EXPECT_STREQ(vdsmb3c_last_error(), "the name needs 17 bytes");
    struct Bad {
        const char *path;
        char *share;
        int share_cap;
        char *sub;
        int sub_cap;
    } bad[] = {
        {nullptr, share, 81, sub, 16}, {"m", nullptr, 81, sub, 16}, {"m", share, 0, sub, 16},
        {"m", share, -1, sub, 16},     {"m", share, 81, sub, -1},   {"m", share, 81, nullptr, 10},
        {"m", share, 81, sub, 0},
    };
    // Each row spoils one thing in an otherwise good call. In the last two, sub and its capacity
    // disagree; NULL with 0, accepted above, is how a caller declines the rest of the path.
    for (const Bad &b : bad) {
        EXPECT_EQ(vdsmb3c_split_path(b.path, b.share, b.share_cap, b.sub, b.sub_cap), -6);
        EXPECT_STREQ(vdsmb3c_last_error(), "bad argument");
    }
}

TEST(HiddenName, FirstByteDecides) {
    for (const char *h : {"$x", ".x", "@x", ".", "$", "@eaDir"})
        EXPECT_EQ(vdsmb3c_is_hidden_name(h), 1) << h;
    // A marker later in the name does not hide it, nor does one behind a space. The empty name,
    // like NULL below, counts as visible and is no error.
    for (const char *v : {"x$", "a.b", "x@", " .x", "", "\xc3\xa9t\xc3\xa9"})
        EXPECT_EQ(vdsmb3c_is_hidden_name(v), 0) << v;
    EXPECT_EQ(vdsmb3c_is_hidden_name(nullptr), 0);
}

// Installs a listing document as a listing would.
void set_listing(const char *doc, int n) {
    vd3c_lazy_init(vd3ct_ses());
    vd3c_list_clear(&vd3ct_ses()->s.list);
    vd3ct_ses()->s.list.json = doc ? strdup(doc) : nullptr;
    vd3ct_ses()->s.list.n_items = n;
}

// The exported pattern rule is the one the fake server applies to
// QUERY_DIRECTORY: "*" any run, "?" one byte, ASCII case folded, whole name.
TEST(NameMatch, TheLibrarysPatternRule) {
    const struct {
        const char *pat, *name;
        int want;
    } cases[] = {
        {"*.srt", "Film.srt", 1},        {"*.srt", "Film.SRT", 1},     {"*.srt", "Film.srt.bak", 0},
        {"*.srt", ".srt", 1},            {"?.mkv", "a.mkv", 1},        {"?.mkv", "ab.mkv", 0},
        {"a*b*c", "aXXbYYc", 1},         {"a*b*c", "aXXbYY", 0},       {"*", "", 1},
        {"", "", 1},                     {"", "a", 0},                 {"**x", "x", 1},
        {"Ep??", "ep01", 1},             {"Ep??", "ep1", 0},           {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", 1},
        {"*", nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vdsmb3c_name_match(c.pat, c.name), c.want) << c.pat << " ~ " << (c.name ? c.name : "NULL");
    const struct {
        const char *pat, *msg;
    } refused[] = {
        {"a/b*", "the pattern is a leaf name only"},
        {"a\\*", "the pattern is a leaf name only"},
        {"a\n*", "control byte in the pattern"},
    };
    for (const auto &r : refused) {
        EXPECT_EQ(vdsmb3c_name_match(r.pat, "a"), VDSMB3C_E_INVALID) << r.pat;
        EXPECT_STREQ(vdsmb3c_last_error(), r.msg);
    }
    EXPECT_EQ(vdsmb3c_name_match(nullptr, "a"), VDSMB3C_E_INVALID);
    EXPECT_EQ(vdsmb3c_name_match(std::string(513, '*').c_str(), "a"), VDSMB3C_E_INVALID);
    EXPECT_EQ(vdsmb3c_name_match(std::string(512, '*').c_str(), "a"), 1);
}

TEST(ListingDocument, AccessorsWithoutAListing) {
    set_listing(nullptr, 0);
    EXPECT_STREQ(vdsmb3c_list_json(), "[]");
    EXPECT_STREQ(vdsmb3c_item_json(0), "");
    EXPECT_EQ(vdsmb3c_list_hidden_count(), vd3ct_ses()->s.list.n_hidden);
}

TEST(ListingDocument, ItemsOneByOne) {
    // The second item's name holds an escaped quote and an escaped tab, which must neither end the
    // string early nor be decoded: an item comes back exactly as it stands in the document.
    const char *doc =
        "{\"items\":[{\"name\":\"a\",\"path\":\"a\",\"folder\":false,\"size\":1,\"mtime_ms\":0,\"hidden\":false},"
        "{\"name\":\"b\\\"\\t\",\"path\":\"d/b\\\"\\t\",\"folder\":true,\"size\":-1,\"mtime_ms\":-1,\"hidden\":false},"
        "{\"name\":\"\xe6\x97\xa5\",\"path\":\"\xe6\x97\xa5\",\"folder\":false,\"size\":0,\"mtime_ms\":5000,\"hidden\":false}]}";
    set_listing(doc, 3);
    EXPECT_STREQ(vdsmb3c_list_json(), doc);
    EXPECT_STREQ(vdsmb3c_item_json(2),
                 "{\"name\":\"\xe6\x97\xa5\",\"path\":\"\xe6\x97\xa5\",\"folder\":false,\"size\":0,\"mtime_ms\":5000,"
                 "\"hidden\":false}");
    EXPECT_STREQ(vdsmb3c_item_json(1),
                 "{\"name\":\"b\\\"\\t\",\"path\":\"d/b\\\"\\t\",\"folder\":true,\"size\":-1,\"mtime_ms\":-1,\"hidden\":false}");
    EXPECT_STREQ(vdsmb3c_item_json(3), "");
    EXPECT_STREQ(vdsmb3c_item_json(-1), "");
    EXPECT_STREQ(vdsmb3c_item_json(1 << 30), "");
    // g_s outlives the test, so the listing is taken out again for those that follow.
    set_listing(nullptr, 0);
}

TEST(ListingDocument, ItemAndReportShareOneText) {
    set_listing("{\"items\":[{\"name\":\"a\"},{\"name\":\"b\"}]}", 2);
    const char *item = vdsmb3c_item_json(0);
    EXPECT_STREQ(item, "{\"name\":\"a\"}");
    const char *rep = vdsmb3c_session_json();
    ASSERT_NE(rep[0], 0);
    EXPECT_EQ(rep, vd3ct_ses()->str) << "the report replaced the item text";
    const char *item2 = vdsmb3c_item_json(1);
    EXPECT_EQ(item2, vd3ct_ses()->str) << "the item replaced the report text";
    EXPECT_STREQ(item2, "{\"name\":\"b\"}");
    // An out-of-range item leaves the last text in place.
    EXPECT_STREQ(vdsmb3c_item_json(5), "");
    EXPECT_EQ(item2, vd3ct_ses()->str);
    set_listing(nullptr, 0);
}

TEST(ListingDocument, OddDocumentsGiveEmptyItems) {
    // Not what a listing writes, but the accessor only trusts what it parses.
    for (const char *doc : {"[1,2]", "{\"items\":{}}", "{\"x\":[1]}", "{\"items\":[1", "",
                            "{\"items\":[{}],\"items\":[1]}"}) {
        // n_items is 1 each time, so index 0 is within the count and an empty result comes from
        // the document itself: wrong shape, no items, cut off or no text.
        set_listing(doc, 1);
        const char *r = vdsmb3c_item_json(0);
        if (strcmp(doc, "{\"items\":[{}],\"items\":[1]}") == 0) {
            EXPECT_STREQ(r, "{}") << "the first member decides";
        } else {
            EXPECT_STREQ(r, "") << doc;
        }
    }
    set_listing(nullptr, 0);
}

TEST(FileApi, NothingWithoutASession) {
    vd3c_lazy_init(vd3ct_ses());
    vdsmb3c_disconnect();
    long long frames = vdsmb3c_frame_count();
    EXPECT_EQ(vdsmb3c_open("media", "a.mkv"), -5);
    EXPECT_STREQ(vdsmb3c_last_error(), "not connected");
    EXPECT_EQ(vdsmb3c_open(nullptr, nullptr), -5) << "the session is checked first";
    EXPECT_EQ(vdsmb3c_list("media", ""), -5);
    EXPECT_EQ(vdsmb3c_shares(), -5);
    EXPECT_EQ(vdsmb3c_frame_count(), frames);
    unsigned char b[4];
    for (int h : {0, 1, 7, 64, 65, -1}) {
        EXPECT_EQ(vdsmb3c_size(h), -6) << h;
        EXPECT_STREQ(vdsmb3c_last_error(), "bad handle");
        EXPECT_EQ(vdsmb3c_read_at(h, 0, b, 4), -6) << h;
        vdsmb3c_close(h); // ignored
    }
    EXPECT_EQ(vdsmb3c_frame_count(), frames);
}

TEST(FileApi, ReadChecksComeBeforeTheServer) {
    vd3c_lazy_init(vd3ct_ses());
    vdsmb3c_disconnect();
    // A slot as an open would leave it; no transport behind it, so anything
    // that reached the server would fail with "no transport".
    vd3ct_ses()->s.handles[2] = {1, 11, 22, 5, 100, 0};
    vd3ct_ses()->s.n_handles = 1;
    unsigned char b[8];
    EXPECT_EQ(vdsmb3c_size(3), 100);
    EXPECT_EQ(vdsmb3c_read_at(3, -1, b, 1), -6);
    EXPECT_STREQ(vdsmb3c_last_error(), "bad offset, length or buffer");
    EXPECT_EQ(vdsmb3c_read_at(3, 0, b, -1), -6);
    EXPECT_EQ(vdsmb3c_read_at(3, 0, nullptr, 1), -6);
    EXPECT_EQ(vdsmb3c_read_at(3, 100, nullptr, 0), 0);
    EXPECT_EQ(vdsmb3c_read_at(3, 1LL << 62, b, 8), 0) << "past any file's size";
    EXPECT_EQ(vdsmb3c_read_at(3, 10, b, 0), 0) << "nothing asked, nothing read";
    EXPECT_EQ(vdsmb3c_read_at(3, 10, nullptr, 0), 0);
    EXPECT_LT(vdsmb3c_read_at(3, 10, b, 8), 0) << "this one goes to the (absent) server";
    // At or past the size known the server is asked: the file may have grown.
    EXPECT_LT(vdsmb3c_read_at(3, 100, b, 8), 0);
    EXPECT_LT(vdsmb3c_read_at(3, 1LL << 40, b, 8), 0);
    vd3ct_ses()->s.handles[2].used = 0;
    vd3ct_ses()->s.n_handles = 0;
}

} // namespace
