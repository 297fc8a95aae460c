// A hostile server's listings on the fake server (its name_pad,
// name_pad_char, listing_drip_ms and endless_listing switches): names longer
// than a file system stores are bad entries, the listing document never
// passes its bound and is cut as a listing cut by count is, and a listing the
// server drips out ends within its time bound, failing before the cap and cut
// after it.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "json_doc.h"
#include "time_scale.h"
#include "vdffa.h"
#include "vdrch.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"

namespace {

const char kTree[] = R"({"guest":true,"dialect_3":311,"shares":[{"name":"media","root":[
  {"name":"small","generate":3,"prefix":"s"},
  {"name":"six","generate":600,"prefix":"e"},
  {"name":"dots","generate":600,"prefix":"."},
  {"name":"full","generate":50000,"prefix":"f"},
  {"name":"over","generate":50001,"prefix":"o"}]}]})";

using vd3ct::Doc;

class HostileListing : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vdsmb3c_use_fake(kTree), 0) << vdsmb3c_last_error();
        ASSERT_EQ(vdsmb3c_connect("fake", 0, "", "", ""), 0) << vdsmb3c_last_error();
    }
    void TearDown() override
    {
        vd3c_list_doc_max_for_tests(0);
        vdsmb3c_disconnect();
        vdsmb3c_use_sockets();
    }
    static void fault(const char *what, int v) { ASSERT_EQ(vdsmb3c_fake_set_fault(what, v), 0) << what; }
};

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// UTF-16 code units of a UTF-8 name (no pairs are made here).
size_t units(const char *s)
{
    size_t n = 0;
    for (; *s; s++)
        n += ((unsigned char)*s & 0xC0) != 0x80;
    return n;
}

TEST_F(HostileListing, NamesLongerThan255UnitsAreBadEntries)
{
    struct Case {
        int pad, fill;
        int listed;
        size_t name_bytes; // of each listed name
    } cases[] = {
        {0, 0, 3, 2},            {254, 0, 3, 254},          {255, 0, 3, 255},
        {256, 0, 0, 0},          {1020, 0, 0, 0},           {2048, 0, 0, 0},
        {255, 0x4E2D, 3, 2 + 253 * 3}, {256, 0x4E2D, 0, 0}, // 3 bytes of UTF-8 a unit
        {255, 1, 3, 255},        {256, 1, 0, 0},            // control characters
    };
    for (const Case &c : cases) {
        fault("name_pad", c.pad);
        fault("name_pad_char", c.fill);
        std::string what = "pad " + std::to_string(c.pad) + " fill " + std::to_string(c.fill);
        ASSERT_EQ(vdsmb3c_list("media", "small"), c.listed) << what << ": " << vdsmb3c_last_error();
        Doc d(vdsmb3c_list_json());
        ASSERT_TRUE(d.d) << what;
        yyjson_val *items = d.get("items");
        EXPECT_EQ(yyjson_arr_size(items), (size_t)c.listed) << what;
        EXPECT_EQ(yyjson_get_sint(d.get("bad_entries")), 3 - c.listed) << what;
        EXPECT_EQ(vdsmb3c_list_truncated(nullptr), 0) << what << ": bad entries are no cut";
        size_t i, n;
        yyjson_val *it;
        yyjson_arr_foreach(items, i, n, it) {
            const char *name = yyjson_get_str(yyjson_obj_get(it, "name"));
            ASSERT_TRUE(name) << what;
            EXPECT_EQ(strlen(name), c.name_bytes) << what;
            EXPECT_LE(units(name), 255u) << what;
        }
    }
}

// The document never passes its bound, whatever the names; past it the
// listing is cut and counts what it left out, as a listing cut at 50000.
TEST_F(HostileListing, TheDocumentBoundCutsTheListing)
{
    struct Case {
        size_t bound;
        int pad, fill;
        int bad; // entries of the folder that are bad
    } cases[] = {
        {256, 0, 0, 0},    {1000, 0, 0, 0},  {4096, 0, 0, 0},   {16384, 0, 0, 0},
        {4096, 255, 1, 0}, {8192, 255, 1, 0}, {65536, 255, 1, 0}, // every unit a \u0001
        {4096, 255, 0x4E2D, 0},
    };
    for (const Case &c : cases) {
        vd3c_list_doc_max_for_tests(c.bound);
        fault("name_pad", c.pad);
        fault("name_pad_char", c.fill);
        std::string what = "bound " + std::to_string(c.bound) + " pad " + std::to_string(c.pad) +
                           " fill " + std::to_string(c.fill);
        int listed = vdsmb3c_list("media", "six");
        ASSERT_GE(listed, 0) << what << ": " << vdsmb3c_last_error();
        ASSERT_LT(listed, 600) << what;
        const char *text = vdsmb3c_list_json();
        EXPECT_LT(strlen(text), c.bound) << what << ": the NUL is within the bound too";
        long long rest = 0;
        EXPECT_EQ(vdsmb3c_list_truncated(&rest), 1) << what;
        EXPECT_EQ(rest, 600 - listed) << what;
        Doc d(text);
        ASSERT_TRUE(d.d) << what << ": a cut document is whole JSON";
        EXPECT_EQ(yyjson_arr_size(d.get("items")), (size_t)listed) << what;
        EXPECT_TRUE(yyjson_is_true(d.get("truncated"))) << what;
        EXPECT_EQ(yyjson_get_sint(d.get("not_listed")), 600 - listed) << what;
        // The items listed are the first ones, whole.
        if (listed > 0) {
            EXPECT_NE(std::string(vdsmb3c_item_json(listed - 1)).find("\"size\""), std::string::npos)
                << what;
        }
        EXPECT_STREQ(vdsmb3c_item_json(listed), "") << what;
    }
    // The bound is checked with the closing members: bad entries counted.
    vd3c_list_doc_max_for_tests(512);
    fault("name_pad", 0);
    int listed = vdsmb3c_list("media", "six");
    ASSERT_GT(listed, 0);
    EXPECT_LT(strlen(vdsmb3c_list_json()), 512u);
    // A folder that fits is not cut.
    vd3c_list_doc_max_for_tests(4096);
    ASSERT_EQ(vdsmb3c_list("media", "small"), 3);
    EXPECT_EQ(vdsmb3c_list_truncated(nullptr), 0);
}

// The content handler and the file-access backend list through the same
// bounds and say so as they do for a cut by count.
TEST(HostileListingLayers, HandlerAndBackendReportTheDocumentCut)
{
    ASSERT_EQ(vdsmb3c_use_fake(kTree), 0) << vdsmb3c_last_error();
    ASSERT_EQ(vdsmb3c_fake_set_fault("name_pad", 255), 0);
    ASSERT_EQ(vdsmb3c_fake_set_fault("name_pad_char", 1), 0);
    vd3c_list_doc_max_for_tests(16384);
    std::vector<char> out(1 << 20, '#');
    ASSERT_EQ(vdrch_get()->list(nullptr, "{\"HostName\":\"fake\"}", "media/six", out.data(),
                                (int)out.size()),
              VDRCH_OK)
        << out.data();
    {
        Doc d(out.data());
        ASSERT_TRUE(d.d);
        size_t listed = yyjson_arr_size(d.get("items"));
        EXPECT_GT(listed, 0u);
        EXPECT_LT(listed, 600u);
        EXPECT_TRUE(yyjson_is_true(d.get("truncated")));
        EXPECT_EQ(yyjson_get_sint(d.get("not_listed")), 600 - (long long)listed);
        // The handler's document, sized first: one byte short is refused
        // with the buffer left untouched.
        size_t len = strlen(out.data());
        std::vector<char> small(len, '#');
        EXPECT_EQ(vdrch_get()->list(nullptr, "{\"HostName\":\"fake\"}", "media/six", small.data(),
                                    (int)small.size()),
                  VDRCH_E_BUFFER);
        EXPECT_EQ(small[0], '#');
        EXPECT_EQ(small[len - 1], '#');
    }
    const vdffa_backend *b = (const vdffa_backend *)vdsmb3c_vdffa_backend();
    ASSERT_EQ(b->open(b->ctx, "{\"HostName\":\"fake\",\"Path\":\"media\"}"), VDFFA_OK);
    std::vector<vdffa_item> items(1000);
    vdffa_page p;
    memset(&p, 0, sizeof p);
    p.struct_size = sizeof p;
    p.items = items.data();
    p.cap = items.size();
    ASSERT_EQ(b->list(b->ctx, "six", &p), VDFFA_OK);
    EXPECT_GT(p.count, 0u);
    EXPECT_LT(p.count, 600u);
    EXPECT_EQ(p.more, 0);
    long long rest = 0;
    EXPECT_EQ(vdsmb3c_vdffa_truncated(&rest), 1);
    EXPECT_EQ(rest, 600 - (long long)p.count);
    b->close(b->ctx);
    vd3c_list_doc_max_for_tests(0);
    vdsmb3c_use_sockets();
}

// The real bound, once: 50001 entries of 255 control characters (about
// 3 KiB of document each) are cut near 64 MiB; with names of 1020 units
// (about 107 MB on the wire) nothing is listed at all.
TEST_F(HostileListing, FiftyThousandLongNames)
{
    fault("name_pad", 255);
    fault("name_pad_char", 1);
    fault("page", 2000);
    auto t0 = std::chrono::steady_clock::now();
    int listed = vdsmb3c_list("media", "over");
    ASSERT_GT(listed, 0) << vdsmb3c_last_error();
    size_t len = strlen(vdsmb3c_list_json());
    EXPECT_LT(len, VD3C_LIST_MAX_DOC);
    EXPECT_GT(len, VD3C_LIST_MAX_DOC - 8192) << "the bound, not less, is used";
    long long rest = 0;
    EXPECT_EQ(vdsmb3c_list_truncated(&rest), 1);
    EXPECT_EQ(rest, 50001 - listed);
    fault("name_pad", 1020);
    EXPECT_EQ(vdsmb3c_list("media", "over"), 0) << vdsmb3c_last_error();
    Doc d(vdsmb3c_list_json());
    EXPECT_EQ(yyjson_get_sint(d.get("bad_entries")), 50001);
    EXPECT_EQ(vdsmb3c_list_truncated(nullptr), 0);
    EXPECT_LT(seconds_since(t0), 60.0 * vd3ct::time_scale());
}

// A server that drips its listing, one reply just inside the time-out: the
// listing ends after 8 times the time-out (100 ms here), with -2 before the
// cap and as cut, the rest unknown, after it.
TEST_F(HostileListing, ADrippedListingEndsWithinItsTimeBound)
{
    ASSERT_EQ(vdsmb3c_set_timeout(100), 0);
    fault("endless_listing", 1);
    fault("page", 1);
    fault("listing_drip_ms", 5);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vdsmb3c_list("media", "dots"), VDSMB3C_E_PROTOCOL);
    double took = seconds_since(t0);
    EXPECT_STREQ(vdsmb3c_last_error(),
                 "QUERY_DIRECTORY: the server did not end the folder's listing within 800 ms "
                 "(8 times the time-out)");
    EXPECT_GE(took, 0.75);
    EXPECT_LT(took, 6.0) << "the request bound alone would hold it 65536 replies";
    // Past the cap: cut, the rest unknown. The time-out only bounds work
    // here, so slow runs (VD3C_TEST_TIME_SCALE) stretch it.
    const int scale = vd3ct::time_scale();
    ASSERT_EQ(vdsmb3c_set_timeout(500 * scale), 0);
    fault("page", 1000);
    fault("listing_drip_ms", 20);
    t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(vdsmb3c_list("media", "full"), 50000) << vdsmb3c_last_error();
    took = seconds_since(t0);
    long long rest = 0;
    EXPECT_EQ(vdsmb3c_list_truncated(&rest), 1);
    EXPECT_EQ(rest, -1);
    EXPECT_GE(took, 3.9 * scale);
    EXPECT_LT(took, 14.0 * scale) << "the entry bound alone would take 1000 replies";
    // A folder the server ends in time, dripped or not, is whole.
    fault("endless_listing", 0);
    ASSERT_EQ(vdsmb3c_set_timeout(100), 0);
    fault("page", 1);
    fault("listing_drip_ms", 30);
    EXPECT_EQ(vdsmb3c_list("media", "small"), 3) << vdsmb3c_last_error();
    EXPECT_EQ(vdsmb3c_list_truncated(nullptr), 0);
}

} // namespace
