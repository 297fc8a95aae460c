// The content handler against the in-process fake server, reached two ways:
// with the fake mode selected (host "fake"), and with sockets selected while
// the library's own fake-backed record is passed as the call's io (any host;
// frames travel as base64 bodies through that record). Also host records
// that refuse, fail or answer garbage, installed with vdsmb3c_use_io.
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "adp_util.h"
#include "fake_tree.h"
#include "session_ref.h"

using namespace adp;

namespace {

// Every expectation has to hold on both routes. Where a result contains the host, the tests build
// the wanted text from Env::host, so one test body serves "fake" and "nas" alike.
enum class Route { FakeMode, OwnRecord };

struct Env {
    Route route;
    // Null on the fake-mode route, where the selected mode alone decides the transport. On the
    // other route it is the library's own record, and it has to be passed to each handler call,
    // because the mode then says sockets.
    const korvane_io *io;
    std::string host;
};

// Loads tree and selects the route's transport.
Env select(Route route, const char *tree)
{
    // The tree is loaded on both routes, since the library's own record answers from it too. This
    // is an EXPECT because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns an Env.
    EXPECT_EQ(vdsmb3c_use_fake(tree), 0);
    if (route == Route::FakeMode)
        return {route, nullptr, "fake"};
    // This has to follow the load: vdsmb3c_use_fake also selects the fake mode, and this call
    // takes that selection back while the loaded tree stays reachable through the record.
    vdsmb3c_use_sockets();
    return {route, vdsmb3c_io_fake(), "nas"};
}

// The text in extra goes in unescaped just before the closing brace, so it must be complete JSON
// members with a leading comma. For host "fake", the extra text ,"Port":4445 gives
// {"HostName":"fake","Port":4445}.
std::string settings(const Env &e, const std::string &extra = "")
{
    return "{\"HostName\":" + q(e.host) + extra + "}";
}

// Writes a value back as compact JSON so that whole subtrees can be compared as strings. With a
// null allocator yyjson returns malloc memory, hence the plain free; a failed write gives an empty
// string.
std::string val_text(yyjson_val *v)
{
    char *t = yyjson_val_write(v, 0, nullptr);
    std::string s = t ? t : "";
    free(t);
    return s;
}

// Lower case only, so an identifier written with capital hex digits fails expect_v4_id.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Checks the form xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx. The fatal length check comes first because
// the later lines index up to 35; it leaves only this helper, and the calling test goes on.
void expect_v4_id(const std::string &id)
{
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t i = 0; i < id.size(); i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(id[i], '-') << id;
        else
            EXPECT_TRUE(is_hex(id[i])) << id;
    }
    // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth and
    // holds the variant, whose top two bits are binary 10, which leaves 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
}

class HandlerFake : public ::testing::TestWithParam<Route> {
protected:
    // Runs even when a fatal assertion ends the test body early, so the transport selected by one
    // case does not carry over to the next.
    void TearDown() override { vdsmb3c_use_sockets(); }
};

// Each TEST_P below runs once for each route. The lambda turns the parameter into a readable
// suffix, which gtest requires to be alphanumeric or underscore and unique.
INSTANTIATE_TEST_SUITE_P(Routes, HandlerFake, ::testing::Values(Route::FakeMode, Route::OwnRecord),
                         [](const auto &info) { return info.param == Route::FakeMode ? "FakeMode" : "OwnRecord"; });

TEST_P(HandlerFake, ValidateMakesIdentifiers)
{
    Env e = select(GetParam(), kTree);
    Result r = validate(e.io, settings(e).c_str());
    ASSERT_EQ(r.rc, VDRCH_OK) << r.out;
    const std::string prefix = "{\"RuntimeType\":\"SMB2\",\"ID\":\"";
    // The raw text is compared up to the opening quote of the identifier, which fixes the member
    // order and spacing that a parsed comparison would not notice. The identifier itself varies,
    // so it is checked by form only.
    ASSERT_EQ(r.out.compare(0, prefix.size(), prefix), 0) << r.out;
    Doc d(r.out);
    EXPECT_EQ(yyjson_obj_size(d.root()), 2u);
    std::string id1 = str(d.get("ID"));
    expect_v4_id(id1);

    // Made in the same second: still different.
    Result r2 = validate(e.io, settings(e).c_str());
    ASSERT_EQ(r2.rc, VDRCH_OK);
    // The temporary Doc lives until the end of this full expression, so the text is copied into
    // id2 before the document goes away.
    std::string id2 = str(Doc(r2.out).get("ID"));
    expect_v4_id(id2);
    EXPECT_NE(id1, id2);

    // A usable identifier in the settings: nothing added.
    r = validate(e.io, settings(e, ",\"ID\":\"keep-me\"").c_str());
    EXPECT_EQ(r.rc, VDRCH_OK);
    EXPECT_EQ(r.out, "{\"RuntimeType\":\"SMB2\"}");
    // The first "ID" decides; an empty or non-string one is not usable.
    r = validate(e.io, settings(e, ",\"ID\":\"x\",\"ID\":\"\"").c_str());
    EXPECT_EQ(r.out, "{\"RuntimeType\":\"SMB2\"}");
    // In the last entry the empty first "ID" decides although a usable one follows. It mirrors the
    // pair just above, where "x" comes first and no identifier is added.
    const char *unusable[] = {",\"ID\":\"\"", ",\"ID\":5", ",\"ID\":null", ",\"ID\":\"\",\"ID\":\"x\""};
    for (const char *x : unusable) {
        r = validate(e.io, settings(e, x).c_str());
        ASSERT_EQ(r.rc, VDRCH_OK) << x;
        expect_v4_id(str(Doc(r.out).get("ID")));
    }
}

TEST_P(HandlerFake, ValidateBufferRules)
{
    Env e = select(GetParam(), kTree);
    const std::string s = settings(e, ",\"ID\":\"set\"");
    const std::string want = "{\"RuntimeType\":\"SMB2\"}";
    // The wanted text has 22 characters and needs a terminating zero as well. A capacity of 22 is
    // therefore refused with nothing written, and 23 is the smallest that succeeds.
    const int len = (int)want.size();
    Result r = validate(e.io, s.c_str(), len);
    EXPECT_EQ(r.rc, VDRCH_E_BUFFER);
    EXPECT_FALSE(r.written);
    r = validate(e.io, s.c_str(), 0);
    EXPECT_EQ(r.rc, VDRCH_E_BUFFER);
    EXPECT_FALSE(r.written);
    // The wrapper has no parameter for the output pointer, so the null case calls the handler
    // table directly. The snapshot taken first lets the check compare the library's selection
    // after the refusal with the one before it.
    Snap before = snap();
    EXPECT_EQ(H()->validate(e.io, s.c_str(), nullptr, 1000), VDRCH_E_BUFFER);
    expect_restored(before, "validate out NULL");
    r = validate(e.io, s.c_str(), len + 1);
    EXPECT_EQ(r.rc, VDRCH_OK);
    EXPECT_EQ(r.out, want);
}

TEST_P(HandlerFake, ValidateWithoutShares)
{
    Env e = select(GetParam(), kTreeNoShares);
    Result r = validate(e.io, settings(e).c_str());
    EXPECT_EQ(r.rc, VDRCH_E_NOTFOUND);
    EXPECT_EQ(r.out, err_doc("connected, but the server lists no shares"));
}

TEST_P(HandlerFake, LogonRefused)
{
    Env e = select(GetParam(), kTreeUser);
    Result r = validate(e.io, settings(e, ",\"UserName\":\"alice\",\"Password\":\"wrong\"").c_str());
    EXPECT_EQ(r.rc, VDRCH_E_AUTH);
    // A failed call still fills the output buffer, with an error document whose text is the
    // library's last error. It has to be compared before the next call can replace that error.
    EXPECT_EQ(r.out, err_doc(vdsmb3c_last_error()));
    EXPECT_NE(error_of(r), "");
    r = validate(e.io, settings(e).c_str()); // guest, refused by a tree with users
    EXPECT_EQ(r.rc, VDRCH_E_AUTH) << r.out;
    r = validate(e.io, settings(e, ",\"UserName\":\"alice\",\"Password\":\"s3cret\"").c_str());
    EXPECT_EQ(r.rc, VDRCH_OK) << r.out;
    // The fake server's logon countdown.
    ASSERT_EQ(vdsmb3c_fake_set_fault("logon_fail", 1), 0);
    r = validate(e.io, settings(e, ",\"UserName\":\"alice\",\"Password\":\"s3cret\"").c_str());
    EXPECT_EQ(r.rc, VDRCH_E_AUTH);
    EXPECT_NE(error_of(r).find("0xc0000064"), std::string::npos) << r.out;
}

TEST_P(HandlerFake, GarbageRepliesAreProtocolErrors)
{
    Env e = select(GetParam(), kTree);
    ASSERT_EQ(vdsmb3c_fake_set_fault("garbage", 100), 0);
    Result r = validate(e.io, settings(e).c_str());
    EXPECT_LT(r.rc, 0);
    // Garbage may be reported as a protocol or as a network error, so either code passes. What is
    // fixed is that the call fails and that its document repeats the last error.
    EXPECT_TRUE(r.rc == VDRCH_E_PROTOCOL || r.rc == VDRCH_E_NETWORK) << r.rc << " " << r.out;
    EXPECT_EQ(r.out, err_doc(vdsmb3c_last_error()));
    ASSERT_EQ(vdsmb3c_fake_set_fault("garbage", 0), 0);
    // Succeeds with the same settings once the fault is cleared, which shows that the failed
    // attempts leave nothing behind that spoils a later session.
    EXPECT_EQ(validate(e.io, settings(e).c_str()).rc, VDRCH_OK);
}

TEST_P(HandlerFake, ListRoot)
{
    Env e = select(GetParam(), kTree);
    // At the root the items are the shares themselves: folders with size -1 and with neither a
    // time nor a locator. The opening "path" member is added for each case because it repeats the
    // argument, with null written as an empty string.
    const std::string items = "\"items\":[{\"name\":\"media\",\"path\":\"media\",\"folder\":true,\"size\":-1},"
                              "{\"name\":\"music\",\"path\":\"music\",\"folder\":true,\"size\":-1}]}";
    struct C {
        const char *folder;
        const char *path;
    } cases[] = {{nullptr, ""}, {"", ""}, {"/", "/"}};
    for (const C &c : cases) {
        Result r = list(e.io, settings(e).c_str(), c.folder);
        ASSERT_EQ(r.rc, VDRCH_OK) << r.out;
        EXPECT_EQ(r.out, std::string("{\"path\":\"") + c.path + "\"," + items);
    }
}

TEST_P(HandlerFake, ListFolder)
{
    Env e = select(GetParam(), kTree);
    Result r = list(e.io, settings(e).c_str(), "media/movies");
    ASSERT_EQ(r.rc, VDRCH_OK) << r.out;
    // The double slash after the host is an empty port segment. An item's "path" starts below the
    // share, as in movies/a.mkv, while the locator also names the share; folders get no locator.
    const std::string loc = "smb2://" + e.host + "//media/movies/a.mkv";
    // Times are the tree's seconds times 1000, so 1700000200 becomes 1700000200000. Entries for
    // which the tree gives no mtime, such as b.mkv and sub, come out as 1700000000000. The entry
    // .hidden is left out.
    EXPECT_EQ(r.out, "{\"path\":\"media/movies\",\"items\":["
                     "{\"name\":\"a.mkv\",\"path\":\"movies/a.mkv\",\"folder\":false,\"size\":5,"
                     "\"mtime_ms\":1700000200000,\"locator\":\"" + loc + "\"},"
                     "{\"name\":\"b.mkv\",\"path\":\"movies/b.mkv\",\"folder\":false,\"size\":10,"
                     "\"mtime_ms\":1700000000000,\"locator\":\"smb2://" + e.host + "//media/movies/b.mkv\"},"
                     "{\"name\":\"sub\",\"path\":\"movies/sub\",\"folder\":true,\"size\":-1,"
                     "\"mtime_ms\":1700000000000}]}");

    // The same folder however it is written; "path" repeats the argument.
    const char *forms[] = {"media\\movies", "/media/movies/", "\\media\\movies\\", "media//movies"};
    Doc base(r.out);
    const std::string base_items = val_text(base.get("items"));
    for (const char *f : forms) {
        Result rf = list(e.io, settings(e).c_str(), f);
        ASSERT_EQ(rf.rc, VDRCH_OK) << f;
        Doc d(rf.out);
        // The comparison uses the parsed value, because a backslash in the argument is escaped in
        // the document text. The items are compared apart from it: they use forward slashes
        // whichever form was asked for.
        EXPECT_EQ(str(d.get("path")), f);
        EXPECT_EQ(val_text(d.get("items")), base_items) << f;
    }

    // With a port the locator carries it.
    r = list(e.io, settings(e, ",\"Port\":4445").c_str(), "media/movies");
    ASSERT_EQ(r.rc, VDRCH_OK);
    Doc dp(r.out);
    EXPECT_EQ(str(yyjson_obj_get(yyjson_arr_get_first(dp.get("items")), "locator")),
              "smb2://" + e.host + "/4445/media/movies/a.mkv");
}

TEST_P(HandlerFake, ListShareRootEmptyAndLarge)
{
    Env e = select(GetParam(), kTree);
    Result r = list(e.io, settings(e).c_str(), "media");
    ASSERT_EQ(r.rc, VDRCH_OK) << r.out;
    Doc d(r.out);
    std::set<std::string> names;
    size_t i, n;
    yyjson_val *it;
    yyjson_arr_foreach(d.get("items"), i, n, it) names.insert(str(yyjson_obj_get(it, "name")));
    // A set is used, so this check does not depend on the listing order. $secret is dropped for
    // its own name, whereas only_hidden is kept, since a folder is listed even if nothing inside
    // it would be.
    EXPECT_EQ(names, (std::set<std::string>{"big", "movies", "only_hidden", "top.txt"}));

    r = list(e.io, settings(e).c_str(), "media/only_hidden");
    EXPECT_EQ(r.out, "{\"path\":\"media/only_hidden\",\"items\":[]}");
    r = list(e.io, settings(e).c_str(), "music");
    EXPECT_EQ(r.out, "{\"path\":\"music\",\"items\":[]}");

    r = list(e.io, settings(e).c_str(), "media/big");
    ASSERT_EQ(r.rc, VDRCH_OK);
    Doc big(r.out);
    EXPECT_EQ(yyjson_arr_size(big.get("items")), 250u);
    std::set<std::string> clips;
    yyjson_arr_foreach(big.get("items"), i, n, it)
    {
        std::string name = str(yyjson_obj_get(it, "name"));
        clips.insert(name);
        EXPECT_EQ(str(yyjson_obj_get(it, "locator")), "smb2://" + e.host + "//media/big/" + name);
    }
    // The array size alone would also accept repeated entries. 250 distinct names together with
    // the first and the last generated one show that no entry was lost or listed twice.
    EXPECT_EQ(clips.size(), 250u);
    EXPECT_EQ(clips.count("clip0") + clips.count("clip249"), 2u);

    // Buffer rules on a long result.
    const int len = (int)r.out.size();
    Result small = list(e.io, settings(e).c_str(), "media/big", len);
    EXPECT_EQ(small.rc, VDRCH_E_BUFFER);
    EXPECT_FALSE(small.written);
    Result fits = list(e.io, settings(e).c_str(), "media/big", len + 1);
    EXPECT_EQ(fits.rc, VDRCH_OK);
    EXPECT_EQ(fits.out, r.out);
}

TEST_P(HandlerFake, ListFailures)
{
    Env e = select(GetParam(), kTree);
    const std::string s81(81, 's');
    // The counters are read before the refused calls and compared after them, so earlier traffic
    // does not matter. They show that no folder was opened or queried for these two paths; other
    // commands are not checked here.
    long long creates = vdsmb3c_fake_calls(SMB2_CREATE);
    long long queries = vdsmb3c_fake_calls(SMB2_QUERY_DIRECTORY);
    Result r = list(e.io, settings(e).c_str(), (s81 + "/x").c_str());
    EXPECT_EQ(r.rc, VDRCH_E_NOTFOUND);
    EXPECT_EQ(r.out, err_doc("share name longer than 80 bytes"));
    r = list(e.io, settings(e).c_str(), "//");
    EXPECT_EQ(r.rc, VDRCH_E_NOTFOUND);
    EXPECT_EQ(r.out, err_doc("the path does not name a share"));
    EXPECT_EQ(vdsmb3c_fake_calls(SMB2_CREATE), creates);
    EXPECT_EQ(vdsmb3c_fake_calls(SMB2_QUERY_DIRECTORY), queries);

    r = list(e.io, settings(e).c_str(), "media/nope");
    EXPECT_EQ(r.rc, VDRCH_E_NOTFOUND) << r.out;
    EXPECT_NE(error_of(r).find("(0xc0000034)"), std::string::npos) << r.out;
    // Unlike a missing folder, an unknown share fails at the tree connect step. The test fixes
    // only the sign of the code and the step named in the message.
    r = list(e.io, settings(e).c_str(), "nosuchshare/x");
    EXPECT_LT(r.rc, 0);
    EXPECT_NE(error_of(r).find("TREE_CONNECT"), std::string::npos) << r.out;
    EXPECT_NE(error_of(r), "<none>");
}

TEST_P(HandlerFake, StreamUrl)
{
    Env e = select(GetParam(), kTree);
    const std::string s = settings(e);
    const std::string want = "{\"url\":\"smb2://" + e.host + "//media/movies/a.mkv\",\"size\":5}";
    Result r = stream(e.io, s.c_str(), "{\"path\":\"media/movies/a.mkv\",\"folder\":false}");
    ASSERT_EQ(r.rc, VDRCH_OK) << r.out;
    EXPECT_EQ(r.out, want);
    // The four backslashes in the source are two in the JSON and one in the path. The URL repeats
    // the path as it was given, without turning it to forward slashes, and size 10 shows that the
    // file was still found.
    r = stream(e.io, s.c_str(), "{\"path\":\"media\\\\movies\\\\b.mkv\"}");
    EXPECT_EQ(r.out, "{\"url\":\"smb2://" + e.host + "//media\\\\movies\\\\b.mkv\",\"size\":10}");

    // Locator route: a bare name with an old-style locator; its host part is
    // ignored and the folder flag is not consulted.
    r = stream(e.io, s.c_str(), "{\"path\":\"a.mkv\",\"locator\":\"smb2://oldhost/media/movies/a.mkv\"}");
    EXPECT_EQ(r.out, want);
    r = stream(e.io, s.c_str(),
               "{\"path\":\"a.mkv\",\"folder\":true,\"locator\":\"smb2://old:1/media/movies/a.mkv\"}");
    EXPECT_EQ(r.out, want);

    // With a port.
    r = stream(e.io, settings(e, ",\"Port\":\"4445\"").c_str(), "{\"path\":\"media/top.txt\"}");
    EXPECT_EQ(r.out, "{\"url\":\"smb2://" + e.host + "/4445/media/top.txt\",\"size\":3}");

    // Buffer rules.
    const int len = (int)want.size();
    const char *entry = "{\"path\":\"media/movies/a.mkv\"}";
    r = stream(e.io, s.c_str(), entry, len);
    EXPECT_EQ(r.rc, VDRCH_E_BUFFER);
    EXPECT_FALSE(r.written);
    r = stream(e.io, s.c_str(), entry, len + 1);
    EXPECT_EQ(r.rc, VDRCH_OK);
    EXPECT_EQ(r.out, want);
}

// Malformed entries, folders and unsplittable paths are refused before any
// frame is sent.
TEST_P(HandlerFake, StreamRefusedWithoutTraffic)
{
    Env e = select(GetParam(), kTree);
    const std::string s = settings(e);
    const std::string s81(81, 's');
    const std::string long_share = "{\"path\":\"" + s81 + "/a.mkv\"}";
    // The pointers refer to string literals or into s and long_share, so those strings must stay
    // alive and unchanged while the table is in use.
    struct C {
        const char *settings;
        const char *entry;
        int rc;
        std::string msg;
    } cases[] = {
        {nullptr, "{\"path\":\"media/top.txt\"}", VDRCH_E_CONFIG, "no entry"},
        {s.c_str(), nullptr, VDRCH_E_CONFIG, "no entry"},
        {s.c_str(), "{}", VDRCH_E_CONFIG, "entry has no path"},
        {s.c_str(), "{\"path\":5}", VDRCH_E_CONFIG, "entry has no path"},
        {s.c_str(), "{\"path\":\"\"}", VDRCH_E_CONFIG, "entry has no path"},
        {s.c_str(), "[\"media/top.txt\"]", VDRCH_E_CONFIG, "entry has no path"},
        {s.c_str(), "media/top.txt", VDRCH_E_CONFIG, "entry has no path"},
        {s.c_str(), "{\"path\":\"media/movies\",\"folder\":true}", VDRCH_E_NOTFOUND,
         "entry is a folder: a folder has no stream URL"},
        {s.c_str(), "{\"path\":\"movies\",\"folder\":true,\"locator\":\"http://x/media/movies\"}",
         VDRCH_E_NOTFOUND, "entry is a folder: a folder has no stream URL"},
        {s.c_str(), long_share.c_str(), VDRCH_E_NOTFOUND, "share name longer than 80 bytes"},
        {s.c_str(), "{\"path\":\"//\"}", VDRCH_E_NOTFOUND, "the path does not name a share"},
        // Settings are only read once the entry is usable.
        {"nope", "{\"path\":\"\"}", VDRCH_E_CONFIG, "entry has no path"},
    };
    // The negotiate count covers new sessions and the frame count covers traffic of any kind. Both
    // have to be unchanged after the whole table, so a check that moves behind the connect fails
    // here even if its message stays the same.
    long long negs = vdsmb3c_fake_calls(SMB2_NEGOTIATE);
    long long frames = vdsmb3c_frame_count();
    for (const C &c : cases) {
        Result r = stream(e.io, c.settings, c.entry);
        // Entries may be null, and streaming a null char pointer is undefined, hence the
        // substitute text.
        EXPECT_EQ(r.rc, c.rc) << (c.entry ? c.entry : "NULL");
        EXPECT_EQ(r.out, err_doc(c.msg)) << (c.entry ? c.entry : "NULL");
    }
    EXPECT_EQ(vdsmb3c_fake_calls(SMB2_NEGOTIATE), negs);
    EXPECT_EQ(vdsmb3c_frame_count(), frames);
}

TEST_P(HandlerFake, StreamFailuresAfterConnecting)
{
    Env e = select(GetParam(), kTree);
    const std::string s = settings(e);
    Result r = stream(e.io, s.c_str(), "{\"path\":\"media/movies/zzz.mkv\"}");
    EXPECT_EQ(r.rc, VDRCH_E_NOTFOUND) << r.out;
    EXPECT_NE(error_of(r).find("OPEN FILE"), std::string::npos) << r.out;
    EXPECT_NE(error_of(r).find("(0xc0000034)"), std::string::npos) << r.out;

    // A bare name whose locator has the empty segment of a port-less locator
    // falls back to the path route: the name is taken as a share with an
    // empty path inside it, which cannot be opened as a file.
    r = stream(e.io, s.c_str(), "{\"path\":\"a.mkv\",\"locator\":\"smb2://nas//media/movies/a.mkv\"}");
    EXPECT_EQ(r.rc, VDRCH_E_CONFIG) << r.out;
    EXPECT_EQ(r.out, err_doc("empty file path"));
    // Other unusable locators fall back the same way.
    const char *bad[] = {"smb://nas/media/a.mkv", "smb2://nas", "smb2://nas/media", "smb2://nas/"};
    for (const char *l : bad) {
        std::string entry = std::string("{\"path\":\"a.mkv\",\"locator\":\"") + l + "\"}";
        r = stream(e.io, s.c_str(), entry.c_str());
        EXPECT_EQ(r.rc, VDRCH_E_CONFIG) << l;
        EXPECT_EQ(r.out, err_doc("empty file path")) << l;
    }
    // With 82 bytes the share segment no longer fits the locator's shape, so the call falls back
    // to the path route and reports an empty file path. One byte less gets past that step and
    // meets the 80-byte limit instead, which is why the two messages differ.
    std::string long_seg = "{\"path\":\"a.mkv\",\"locator\":\"smb2://nas/" + std::string(82, 'm') + "/a.mkv\"}";
    r = stream(e.io, s.c_str(), long_seg.c_str());
    EXPECT_EQ(r.out, err_doc("empty file path"));
    // A locator whose share segment has 81 bytes passes the shape and is
    // refused by the open.
    std::string seg81 = "{\"path\":\"a.mkv\",\"locator\":\"smb2://nas/" + std::string(81, 'm') + "/a.mkv\"}";
    r = stream(e.io, s.c_str(), seg81.c_str());
    EXPECT_EQ(r.rc, VDRCH_E_CONFIG);
    EXPECT_EQ(r.out, err_doc("share name longer than 80 bytes"));

    // A folder not marked as one.
    r = stream(e.io, s.c_str(), "{\"path\":\"media/movies\"}");
    EXPECT_LT(r.rc, 0);
    EXPECT_NE(error_of(r).find("OPEN FILE"), std::string::npos) << r.out;
}

// ---- host records installed with vdsmb3c_use_io -------------------------------

struct Script {
    int ret = 0;              // http_post's return value
    long long code = 200;     // HTTP status
    const char *body = "";    // response body (NULL: none)
    const char *err = nullptr;// error text in *oe
    int posts = 0;
    // Body and error text are counted separately, so one reply can add two. When the record has a
    // free_buf, both counts must match after the call, including for replies that are rejected.
    int handed = 0;           // buffers handed to the library
    int freed = 0;            // buffers released through free_buf
};

// Plays one fixed reply for each post, as the Script behind ctx describes. The buffers are filled
// even when the return value reports a failure, so the tests also cover the release of output from
// a failed post.
int script_post(void *ctx, const char *, const char *, const char *ct, char **ob, int64_t *code, char **oe)
{
    Script *s = static_cast<Script *>(ctx);
    s->posts++;
    EXPECT_STREQ(ct, "application/x-smb2-nbss+base64");
    // A null body leaves *ob as the caller set it, which is how a reply without any body is
    // played.
    if (s->body) {
        *ob = strdup(s->body);
        s->handed++;
    }
    if (s->err && oe) {
        *oe = strdup(s->err);
        s->handed++;
    }
    *code = s->code;
    return s->ret;
}

void script_free(void *ctx, void *p)
{
    static_cast<Script *>(ctx)->freed++;
    // Matches the strdup calls in script_post, which allocate with malloc.
    free(p);
}

TEST(HostRecord, RefusalsFailuresAndGarbage)
{
    // The rows also fix the order of the checks. A nonzero return value wins over the status, so 7
    // with status 200 is a transport failure, and a bad status wins over the body, so 500 with
    // "oops" is not reported as bad base64.
    struct C {
        int ret;
        long long code;
        const char *body;
        const char *err;
        bool with_free;
        int rc;
        std::string msg;
    } cases[] = {
        {0, 401, "", nullptr, true, VDRCH_E_AUTH, "transport refused credentials (HTTP 401)"},
        {0, 403, "x", "forbidden", true, VDRCH_E_AUTH, "transport refused credentials (HTTP 403)"},
        {0, 500, "oops", "boom", false, VDRCH_E_NETWORK, "transport status 500"},
        {0, 404, nullptr, nullptr, true, VDRCH_E_NETWORK, "transport status 404"},
        {0, 200, "not*base64!", nullptr, true, VDRCH_E_PROTOCOL, "transport returned a body that is not base64 NBSS"},
        {0, 200, nullptr, nullptr, false, VDRCH_E_PROTOCOL, "transport returned a body that is not base64 NBSS"},
        {-1, 0, "partial", "no route", true, VDRCH_E_NETWORK, "transport failure"},
        {7, 200, nullptr, nullptr, false, VDRCH_E_NETWORK, "transport failure"},
    };
    for (const C &c : cases) {
        Script sc;
        sc.ret = c.ret;
        sc.code = c.code;
        sc.body = c.body;
        sc.err = c.err;
        // Value initialisation zeroes the members that are not set below, so no stray pointer can
        // be taken for a callback.
        korvane_io rec{};
        rec.ctx = &sc;
        rec.http_post = script_post;
        rec.free_buf = c.with_free ? script_free : nullptr;
        ASSERT_EQ(vdsmb3c_use_io(&rec), 0);
        // The null io leaves the choice to the current selection, which is the record installed
        // just above.
        Result r = validate(nullptr, "{\"HostName\":\"nas\"}");
        EXPECT_EQ(r.rc, c.rc) << c.msg;
        EXPECT_NE(error_of(r).find(c.msg), std::string::npos) << r.out;
        EXPECT_EQ(r.out, err_doc(vdsmb3c_last_error()));
        // Only a lower bound: the number of posts made before giving up is not part of what is
        // tested.
        EXPECT_GE(sc.posts, 1);
        if (c.with_free) {
            EXPECT_EQ(sc.freed, sc.handed) << c.msg;
        }
        // The library keeps the address of the record and not a copy, and a failed call leaves
        // both that address and the mode in place.
        EXPECT_EQ(snap().io, &rec);
        EXPECT_EQ(snap().mode, MODE_IO);
        // The library's own fake-backed record is not used while a host
        // record is selected.
        int posts = sc.posts;
        r = list(vdsmb3c_io_fake(), "{\"HostName\":\"nas\"}", "");
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_GT(sc.posts, posts);
        // sc and rec end with this loop pass while the library still holds the record's address,
        // so the selection has to change before they go out of scope.
        vdsmb3c_use_sockets();
    }
}

// A host record that hands each frame to the library's fake-backed record.
struct Relay {
    int posts = 0;
};

// Forwards the frame with the inner record's own ctx, since the incoming one is the Relay. The
// buffers handed back were allocated by the inner record, so relay_free must release them through
// that same record and not with free.
int relay_post(void *ctx, const char *url, const char *body, const char *ct, char **ob, int64_t *code, char **oe)
{
    static_cast<Relay *>(ctx)->posts++;
    const korvane_io *f = vdsmb3c_io_fake();
    return f->http_post(f->ctx, url, body, ct, ob, code, oe);
}

void relay_free(void *, void *p)
{
    const korvane_io *f = vdsmb3c_io_fake();
    f->free_buf(f->ctx, p);
}

TEST(HostRecord, InstalledRecordCarriesEveryCall)
{
    // The order matters: this call loads the tree and selects the fake mode, and vdsmb3c_use_io
    // then replaces only the selection. The relay reaches the tree through the library's own
    // record.
    ASSERT_EQ(vdsmb3c_use_fake(kTree), 0);
    Relay relay;
    korvane_io rec{};
    rec.ctx = &relay;
    rec.http_post = relay_post;
    rec.free_buf = relay_free;
    ASSERT_EQ(vdsmb3c_use_io(&rec), 0);
    const char *s = "{\"HostName\":\"nas\",\"Port\":4445}";
    EXPECT_EQ(validate(nullptr, s).rc, VDRCH_OK);
    Result r = list(nullptr, s, "media/movies");
    EXPECT_EQ(r.rc, VDRCH_OK);
    EXPECT_NE(r.out.find("smb2://nas/4445/media/movies/a.mkv"), std::string::npos);
    r = stream(vdsmb3c_io_fake(), s, "{\"path\":\"media/top.txt\"}");
    EXPECT_EQ(r.out, "{\"url\":\"smb2://nas/4445/media/top.txt\",\"size\":3}");
    // Taken after the successful calls, so the equal count below shows that settings without a
    // HostName are rejected before anything is posted.
    int posts = relay.posts;
    EXPECT_GT(posts, 0);
    // A settings failure neither connects nor changes the selection.
    EXPECT_EQ(validate(nullptr, "{}").rc, VDRCH_E_CONFIG);
    EXPECT_EQ(relay.posts, posts);
    EXPECT_EQ(snap().io, &rec);
    vdsmb3c_use_sockets();
}

// A session the host made itself keeps its connection, its handles and its
// listing through handler calls: the handler works on a session of its own.
TEST(HostRecord, HandlerCallLeavesTheCallersSessionAlone)
{
    ASSERT_EQ(vdsmb3c_use_fake(kTree), 0);
    ASSERT_EQ(vdsmb3c_connect("fake", 0, "", "", ""), 0);
    ASSERT_EQ(vd3ct_ses()->s.authenticated, 1);
    int h = vdsmb3c_open("media", "top.txt");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    // Taken once the caller's session is connected and has a file open, so it describes the state
    // that the three handler calls must leave as it was.
    Snap before = snap();
    char out[4096];
    EXPECT_EQ(H()->validate(nullptr, "{\"HostName\":\"fake\"}", out, sizeof out), VDRCH_OK);
    EXPECT_EQ(H()->list(nullptr, "{\"HostName\":\"fake\"}", "media", out, sizeof out), VDRCH_OK);
    // The failing call matters as much as the two that succeed: the caller's session has to come
    // back on the error path too.
    EXPECT_EQ(H()->validate(nullptr, "{\"HostName\":\"127.0.0.1\",\"Port\":9}", out, sizeof out),
              VDRCH_E_NETWORK);
    EXPECT_EQ(vd3ct_ses()->s.authenticated, 1);
    EXPECT_EQ(snap().mode, before.mode);
    // The same session still lists media and music, and the handle opened before the handler calls
    // still reads the three bytes of top.txt.
    EXPECT_EQ(vdsmb3c_shares(), 2);
    char c[4] = {0};
    EXPECT_EQ(vdsmb3c_read_at(h, 0, c, 3), 3) << vdsmb3c_last_error();
    vdsmb3c_close(h);
    vdsmb3c_disconnect();
    vdsmb3c_use_sockets();
}

} // namespace

namespace {

// An entry whose item text is longer than any fixed per-item buffer would
// hold (a name of 200 control bytes, each written as a six-byte escape, two
// 250-byte folders down) keeps its real values.
TEST(HandlerFakeLong, LongEntriesKeepTheirValues)
{
    // In the document the name takes 200 times 6, or 1200 bytes. The item path takes 250 + 1 + 250
    // + 1 + 1200 = 1702 and the locator 1721, so these three values alone come to more than 4600
    // bytes for one item.
    const std::string d(250, 'd'), n(200, '\x01');
    std::string n_json;
    // JSON does not allow raw control bytes inside a string, so the tree needs the escaped
    // spelling. The plain n is kept for the comparisons below, which work on parsed values.
    for (size_t i = 0; i < n.size(); i++)
        n_json += "\\u0001";
    const std::string tree = "{\"shares\":[{\"name\":\"media\",\"root\":[{\"name\":\"" + d +
                             "\",\"children\":[{\"name\":\"" + d + "\",\"children\":[{\"name\":\"" + n_json +
                             "\",\"text\":\"xyz\"}]}]}]}]}";
    ASSERT_EQ(vdsmb3c_use_fake(tree.c_str()), 0);
    const std::string folder = "media/" + d + "/" + d;
    Result r = list(nullptr, "{\"HostName\":\"fake\"}", folder.c_str());
    ASSERT_EQ(r.rc, VDRCH_OK) << r.out;
    Doc doc(r.out);
    yyjson_val *it = yyjson_arr_get_first(doc.get("items"));
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(str(yyjson_obj_get(it, "name")), n);
    EXPECT_EQ(str(yyjson_obj_get(it, "path")), d + "/" + d + "/" + n);
    // The size is checked along with the long texts, so an item whose strings survive but whose
    // other members are lost would fail as well.
    EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(it, "size")), 3);
    EXPECT_EQ(str(yyjson_obj_get(it, "locator")), "smb2://fake//" + folder + "/" + n);
    vdsmb3c_use_sockets();
}

} // namespace
