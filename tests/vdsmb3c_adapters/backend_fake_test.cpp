// The file-access backend against the in-process fake server: open, share
// binding, paging over a cached listing with numeric cursors, cancel, stat
// of root/share/folder/file, and locator buffers.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "adp_util.h"
#include "fake_tree.h"
#include "session_ref.h"

using namespace adp;

namespace {

// Calls the file-access backend through its function table and checks return codes, filled pages
// and items, and how much the server was asked. The fixture loads kTree and keeps the table with
// its context; a test opens a session, then lists, stats or asks for locators on it. The session
// carries state from call to call: a share becomes bound by the settings or by listing a path
// inside it, and the last listing stays cached. The order of steps inside a test therefore
// matters. Sentinels in items and pages show what a call left alone, and call counters read before
// and after a step show whether an answer came from the cache.
const vdffa_backend *B() { return (const vdffa_backend *)vdsmb3c_vdffa_backend(); }

// Items pre-filled with a sentinel so untouched fields show.
const char kMark[] = "untouched";

// The text fields hold the address of kMark and the tests compare that address with EXPECT_EQ, so
// even an equal text written to another place would be noticed. The value -77 differs from the -1
// that the backend writes for an unknown size or time.
vdffa_item blank_item()
{
    vdffa_item it;
    memset(&it, 0, sizeof it);
    it.struct_size = 1234;
    it.fields = 0xFFFF;
    it.year = 1999;
    it.title = kMark;
    it.backend_id = kMark;
    it.locator = kMark;
    it.size = -77;
    it.mtime_ms = -77;
    return it;
}

// Couples an item array with the vdffa_page that points into it. A copied Page would still point
// at the items of the original, so the tests build each one in place.
struct Page {
    std::vector<vdffa_item> items;
    vdffa_page p;
    // A cap of 0 still allocates one item, so p.items is a real pointer while p.cap tells the
    // backend 0. The cursor is kept as a pointer, so its text must outlive the Page.
    explicit Page(size_t cap, const char *cursor = nullptr) : items(cap ? cap : 1, blank_item())
    {
        memset(&p, 0, sizeof p);
        p.struct_size = 64;
        p.cursor = cursor;
        p.items = items.data();
        p.cap = cap;
        // Neither 999 here nor 42 in more can be a genuine result: the largest folder has 250
        // entries, and more is expected as 0 or 1.
        p.count = 999;
        p.more = 42;
        p.next_cursor = kMark;
    }
};

// The context comes from the backend table instead of being created per test, so a session or
// bound share has to be closed at the end to keep it from reaching the next test.
class BackendFake : public ::testing::Test {
protected:
    // Loads the tree but opens nothing, so each test picks its own settings.
    void SetUp() override
    {
        ASSERT_EQ(vdsmb3c_use_fake(kTree), 0);
        b = B();
        ctx = b->ctx;
    }
    // Closes while the fake transport is still selected, then returns to sockets. It also runs
    // after tests that never opened or have already closed, so close has to accept both.
    void TearDown() override
    {
        b->close(ctx);
        vdsmb3c_use_sockets();
    }
    // extra is spliced in as raw JSON and must start with a comma: ,"Path":"media" gives
    // {"HostName":"fake","Path":"media"}.
    int open(const std::string &extra = "") { return b->open(ctx, ("{\"HostName\":\"fake\"" + extra + "}").c_str()); }
    int list(const char *path, Page &pg) { return b->list(ctx, path, &pg.p); }
    const vdffa_backend *b = nullptr;
    void *ctx = nullptr;
};

// The path used here exists in the tree, so the code can only come from the lack of a session.
TEST_F(BackendFake, NotOpen)
{
    Page pg(4);
    vdffa_item it = blank_item();
    char out[64];
    EXPECT_EQ(list("", pg), VDFFA_E_NOTOPEN);
    EXPECT_EQ(b->stat(ctx, "media/top.txt", &it), VDFFA_E_NOTOPEN);
    EXPECT_EQ(b->locator(ctx, "media/top.txt", out, sizeof out), VDFFA_E_NOTOPEN);
    EXPECT_EQ(pg.p.count, 999u); // failures leave the page alone
    EXPECT_EQ(pg.p.next_cursor, kMark);
}

// Goes from settings refused up front, through connects that fail, to logons and bad arguments,
// and expects a distinct code for each kind of failure.
TEST_F(BackendFake, OpenRules)
{
    long long negs = vdsmb3c_fake_calls(SMB2_NEGOTIATE);
    EXPECT_EQ(b->open(ctx, nullptr), VDFFA_E_CONFIG);
    // One byte more than the 80 allowed for a share name.
    const std::string s81(81, 's');
    EXPECT_EQ(open(",\"Path\":\"" + s81 + "/x\""), VDFFA_E_CONFIG);
    // A Path made only of slashes names no share. It is refused, not treated as an open without a
    // share.
    EXPECT_EQ(open(",\"Path\":\"//\""), VDFFA_E_CONFIG);
    EXPECT_EQ(vdsmb3c_fake_calls(SMB2_NEGOTIATE), negs); // refused without connecting
    // Documents the connect refuses: invalid argument.
    EXPECT_EQ(b->open(ctx, "nope"), VDFFA_E_ARG);
    EXPECT_EQ(b->open(ctx, "{}"), VDFFA_E_ARG);
    // A host the fake transport does not serve.
    EXPECT_EQ(b->open(ctx, "{\"HostName\":\"nas\"}"), VDFFA_E_IO);
    // None of the failed opens above may leave the context half open.
    Page pg(4);
    EXPECT_EQ(list("", pg), VDFFA_E_NOTOPEN);
    // Logon refused.
    ASSERT_EQ(vdsmb3c_use_fake(kTreeUser), 0);
    // The refused logon is followed by a good one on the same context, so a failure must not block
    // a later open.
    EXPECT_EQ(open(",\"UserName\":\"alice\",\"Password\":\"bad\""), VDFFA_E_AUTH);
    EXPECT_EQ(open(",\"UserName\":\"alice\",\"Password\":\"s3cret\""), VDFFA_OK);
    // Wrong ctx.
    int other = 0;
    // A session is open at this point, so the code shows that the context is checked by itself: an
    // unrelated address gives an argument error, not "not open".
    EXPECT_EQ(b->open(&other, "{\"HostName\":\"fake\"}"), VDFFA_E_ARG);
    EXPECT_EQ(b->list(&other, "", &pg.p), VDFFA_E_ARG);
    EXPECT_EQ(b->list(ctx, "", nullptr), VDFFA_E_ARG);
}

// The same root request is made twice. Before a share is bound it gives the shares; after the
// listing of media/movies has bound media it gives the contents of media.
TEST_F(BackendFake, RootListsSharesThenBindingListsShareFolders)
{
    ASSERT_EQ(open(), VDFFA_OK);
    Page pg(10);
    ASSERT_EQ(list(nullptr, pg), VDFFA_OK);
    ASSERT_EQ(pg.p.count, 2u);
    EXPECT_EQ(pg.p.more, 0);
    EXPECT_EQ(pg.p.next_cursor, nullptr);
    const char *names[] = {"media", "music"};
    for (size_t i = 0; i < 2; i++) {
        const vdffa_item &it = pg.items[i];
        EXPECT_STREQ(it.name, names[i]);
        EXPECT_STREQ(it.path, names[i]);
        EXPECT_EQ(it.is_folder, 1);
        // fields tells which values are real. A share has none, so size and time are overwritten
        // with -1, while locator, year, title and backend_id keep their sentinels.
        EXPECT_EQ(it.fields, 0u);
        EXPECT_EQ(it.size, -1);
        EXPECT_EQ(it.mtime_ms, -1);
        EXPECT_EQ(it.locator, kMark);
        EXPECT_EQ(it.struct_size, 1234u);
        EXPECT_EQ(it.year, 1999);
        EXPECT_EQ(it.title, kMark);
        EXPECT_EQ(it.backend_id, kMark);
    }
    EXPECT_EQ(pg.items[2].fields, 0xFFFFu); // beyond count: not touched

    Page pm(10);
    ASSERT_EQ(list("media/movies", pm), VDFFA_OK);
    // Three, although the tree has four children: .hidden is left out.
    ASSERT_EQ(pm.p.count, 3u);
    const vdffa_item &a = pm.items[0];
    EXPECT_STREQ(a.name, "a.mkv");
    // Item paths leave out the share: listing media/movies gives movies/a.mkv, which is relative
    // to the share now bound.
    EXPECT_STREQ(a.path, "movies/a.mkv");
    EXPECT_EQ(a.is_folder, 0);
    EXPECT_EQ(a.fields, (uint32_t)(VDFFA_F_SIZE | VDFFA_F_MTIME));
    EXPECT_EQ(a.size, 5);
    // The tree gives 1700000200 seconds; the item carries milliseconds.
    EXPECT_EQ(a.mtime_ms, 1700000200000LL);
    EXPECT_EQ(a.locator, kMark); // listing entries carry no locator
    const vdffa_item &sub = pm.items[2];
    EXPECT_STREQ(sub.name, "sub");
    EXPECT_EQ(sub.is_folder, 1);
    EXPECT_EQ(sub.size, -1);
    // A folder inside a share has a time, unlike a share, but still no size.
    EXPECT_EQ(sub.fields, (uint32_t)VDFFA_F_MTIME);

    // Bound to media now: the root is media's top folder.
    Page pr(10);
    ASSERT_EQ(list("/", pr), VDFFA_OK);
    std::set<std::string> top;
    for (size_t i = 0; i < pr.p.count; i++)
        top.insert(pr.items[i].name);
    // Compared as a set, so the order is not pinned. $secret is left out, while only_hidden
    // appears although both of its children are filtered.
    EXPECT_EQ(top, (std::set<std::string>{"big", "movies", "only_hidden", "top.txt"}));
    // Relative and share-qualified forms of the same folder.
    Page p1(10), p2(10);
    ASSERT_EQ(list("movies", p1), VDFFA_OK);
    ASSERT_EQ(list("media\\movies", p2), VDFFA_OK);
    EXPECT_EQ(p1.p.count, 3u);
    EXPECT_EQ(p2.p.count, 3u);

    // Another share while bound: refused without asking the server.
    long long creates = vdsmb3c_fake_calls(SMB2_CREATE);
    // Read after the listings above, so that any increase would belong to the request for music/x.
    long long queries = vdsmb3c_fake_calls(SMB2_QUERY_DIRECTORY);
    Page px(10);
    // The share music does exist on the server, so it is the binding to media that gives this
    // answer.
    EXPECT_EQ(list("music/x", px), VDFFA_E_NOTFOUND);
    EXPECT_EQ(px.p.count, 999u);
    EXPECT_EQ(vdsmb3c_fake_calls(SMB2_CREATE), creates);
    EXPECT_EQ(vdsmb3c_fake_calls(SMB2_QUERY_DIRECTORY), queries);
    // A missing folder.
    EXPECT_EQ(list("media/nope", px), VDFFA_E_NOTFOUND);
}

// With no share bound, a bare share name is enough to go into the share.
TEST_F(BackendFake, BareShareNameListsTheShareTopFolder)
{
    ASSERT_EQ(open(), VDFFA_OK);
    Page pg(10);
    ASSERT_EQ(list("media", pg), VDFFA_OK);
    std::set<std::string> top;
    for (size_t i = 0; i < pg.p.count; i++)
        top.insert(pg.items[i].name);
    EXPECT_EQ(top, (std::set<std::string>{"big", "movies", "only_hidden", "top.txt"}));
}

// Only the first segment of Path counts here: music has no entry called whatever, yet the open
// succeeds and the root is the top of music.
TEST_F(BackendFake, OpenWithPathBindsTheShare)
{
    ASSERT_EQ(open(",\"Path\":\"/music/whatever\""), VDFFA_OK);
    Page pg(10);
    ASSERT_EQ(list("", pg), VDFFA_OK);
    EXPECT_EQ(pg.p.count, 0u); // music's empty top folder, not the share list
    EXPECT_EQ(pg.p.more, 0);
    EXPECT_EQ(list("media/movies", pg), VDFFA_E_NOTFOUND);
}

// Pages over a folder of 250 entries with several page sizes: every entry
// exactly once, in listing order, cursors counting entries, and the folder
// read from the server only once.
TEST_F(BackendFake, PagingWithSeveralPageSizes)
{
    ASSERT_EQ(open(), VDFFA_OK);
    std::vector<std::string> order;
    {
        // Room for more than the 250 entries, so one page holds the whole folder. This call also
        // fills the cache that the rounds below depend on.
        Page all(1000);
        ASSERT_EQ(list("media/big", all), VDFFA_OK);
        ASSERT_EQ(all.p.count, 250u);
        EXPECT_EQ(all.p.more, 0);
        EXPECT_EQ(all.p.next_cursor, nullptr);
        for (size_t i = 0; i < 250; i++)
            order.push_back(all.items[i].name);
        EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), 250u);
    }
    // Covers single entries, a size that does not divide 250 (7 gives 35 full pages and a last one
    // of 5), and the values just below, at and above the folder's size.
    const size_t sizes[] = {1, 7, 100, 249, 250, 251};
    for (size_t cap : sizes) {
        long long queries = vdsmb3c_fake_calls(SMB2_QUERY_DIRECTORY);
        std::vector<std::string> got;
        std::string cursor;
        bool first = true;
        // The smallest page needs 250 rounds, so 1000 is ample, and a cursor that fails to advance
        // ends the loop instead of hanging the test.
        for (int guard = 0; guard < 1000; guard++) {
            Page pg(cap, first ? nullptr : cursor.c_str());
            ASSERT_EQ(list("media/big", pg), VDFFA_OK);
            for (size_t i = 0; i < pg.p.count; i++)
                got.push_back(pg.items[i].name);
            if (!pg.p.more) {
                EXPECT_EQ(pg.p.next_cursor, nullptr);
                break;
            }
            EXPECT_EQ(pg.p.count, cap);
            ASSERT_NE(pg.p.next_cursor, nullptr);
            // With 7 per page the cursors run "7", "14" and so on up to "245".
            EXPECT_EQ(std::string(pg.p.next_cursor), std::to_string(got.size()));
            // Copied, since the pointer leads to text owned by the backend, and the next call both
            // reads this cursor and produces a new one.
            cursor = pg.p.next_cursor;
            first = false;
        }
        EXPECT_EQ(got, order) << cap;
        EXPECT_EQ(vdsmb3c_fake_calls(SMB2_QUERY_DIRECTORY), queries) << cap; // all from the cache
    }
    // 100 per page: 100, 100, 50 with cursors "100" and "200".
    Page a(100), b1(100, "100"), c(100, "200");
    // These cursors are written by hand, not taken from an earlier reply: a cursor is a plain
    // index and not tied to the page before it.
    ASSERT_EQ(list("media/big", a), VDFFA_OK);
    EXPECT_EQ(a.p.count, 100u);
    EXPECT_STREQ(a.p.next_cursor, "100");
    ASSERT_EQ(list("media/big", b1), VDFFA_OK);
    EXPECT_EQ(b1.p.count, 100u);
    EXPECT_STREQ(b1.p.next_cursor, "200");
    ASSERT_EQ(list("media/big", c), VDFFA_OK);
    EXPECT_EQ(c.p.count, 50u);
    EXPECT_EQ(c.p.more, 0);
    EXPECT_EQ(c.p.next_cursor, nullptr);
    EXPECT_STREQ(c.items[0].name, order[200].c_str());
}

// The steps depend on which folder is cached. big stays cached until movies is listed, and the
// query counter tells a cached answer from a fetch.
TEST_F(BackendFake, Cursors)
{
    ASSERT_EQ(open(",\"Path\":\"media\""), VDFFA_OK);
    std::vector<std::string> order;
    {
        Page all(300);
        ASSERT_EQ(list("big", all), VDFFA_OK);
        for (size_t i = 0; i < all.p.count; i++)
            order.push_back(all.items[i].name);
    }
    ASSERT_EQ(order.size(), 250u);
    long long q0 = vdsmb3c_fake_calls(SMB2_QUERY_DIRECTORY);

    // cap 0: nothing filled, more 1, the cursor is the start index.
    Page z(0), z5(0, "5");
    // The cursor does not advance with a cap of 0, so a caller that loops until more is 0 would
    // never finish.
    ASSERT_EQ(list("big", z), VDFFA_OK);
    EXPECT_EQ(z.p.count, 0u);
    EXPECT_EQ(z.p.more, 1);
    EXPECT_STREQ(z.p.next_cursor, "0");
    ASSERT_EQ(list("big", z5), VDFFA_OK);
    EXPECT_STREQ(z5.p.next_cursor, "5");
    EXPECT_EQ(vdsmb3c_fake_calls(SMB2_QUERY_DIRECTORY), q0);

    // Beyond the end: no items, the end.
    const char *beyond[] = {"250", "1000", "99999999999999999999999"};
    // 250 is the first index past the last entry, 249. The long number exceeds 64 bits and must
    // still count as past the end, not wrap round to an early entry.
    for (const char *cur : beyond) {
        Page p(10, cur);
        ASSERT_EQ(list("big", p), VDFFA_OK) << cur;
        EXPECT_EQ(p.p.count, 0u);
        EXPECT_EQ(p.p.more, 0);
        EXPECT_EQ(p.p.next_cursor, nullptr);
    }
    EXPECT_EQ(vdsmb3c_fake_calls(SMB2_QUERY_DIRECTORY), q0);

    // A numeric cursor for a path that is not cached fetches it and
    // continues at the index.
    Page other(10);
    // Listing movies displaces big from the cache, which sets up the fetch below.
    ASSERT_EQ(list("movies", other), VDFFA_OK);
    long long q1 = vdsmb3c_fake_calls(SMB2_QUERY_DIRECTORY);
    Page p240(100, "240");
    ASSERT_EQ(list("big", p240), VDFFA_OK);
    EXPECT_GT(vdsmb3c_fake_calls(SMB2_QUERY_DIRECTORY), q1);
    // Starting at 240 leaves 10 of the 250 entries, although the page has room for 100.
    ASSERT_EQ(p240.p.count, 10u);
    EXPECT_STREQ(p240.items[0].name, order[240].c_str());

    // A cursor that is not wholly numeric refetches and starts at its
    // leading digits (none: 0).
    long long q2 = vdsmb3c_fake_calls(SMB2_QUERY_DIRECTORY);
    Page x1(3, "x1");
    // big is cached again by the step before, so only the form of the cursor can cause the new
    // queries.
    ASSERT_EQ(list("big", x1), VDFFA_OK);
    EXPECT_GT(vdsmb3c_fake_calls(SMB2_QUERY_DIRECTORY), q2);
    EXPECT_STREQ(x1.items[0].name, order[0].c_str());
    EXPECT_STREQ(x1.p.next_cursor, "3");
    long long q3 = vdsmb3c_fake_calls(SMB2_QUERY_DIRECTORY);
    Page d12(3, "12abc");
    ASSERT_EQ(list("big", d12), VDFFA_OK);
    EXPECT_GT(vdsmb3c_fake_calls(SMB2_QUERY_DIRECTORY), q3);
    EXPECT_STREQ(d12.items[0].name, order[12].c_str());
    // Entries 12, 13 and 14 fill the page, so the next index is 15.
    EXPECT_STREQ(d12.p.next_cursor, "15");
    // An empty cursor is the first page, from the cache.
    long long q4 = vdsmb3c_fake_calls(SMB2_QUERY_DIRECTORY);
    Page e(2, "");
    ASSERT_EQ(list("big", e), VDFFA_OK);
    EXPECT_STREQ(e.items[0].name, order[0].c_str());
    EXPECT_EQ(vdsmb3c_fake_calls(SMB2_QUERY_DIRECTORY), q4);
}

// The page holds a pointer to the flag, not its value, so the flag must outlive the call and can
// be changed between calls.
TEST_F(BackendFake, Cancel)
{
    ASSERT_EQ(open(), VDFFA_OK);
    volatile int flag = 1;
    Page pg(10);
    pg.p.cancel = &flag;
    EXPECT_EQ(list("media/big", pg), VDFFA_E_CANCELLED);
    // A cancelled call sets count to 0 but writes neither more nor next_cursor, so callers must
    // look at the return code before using those two.
    EXPECT_EQ(pg.p.count, 0u);
    EXPECT_EQ(pg.p.more, 42); // left as it was
    EXPECT_EQ(pg.p.next_cursor, kMark);
    flag = 0;
    Page ok(10);
    ok.p.cancel = &flag;
    ASSERT_EQ(list("media/big", ok), VDFFA_OK);
    EXPECT_EQ(ok.p.count, 10u);
    EXPECT_EQ(ok.p.more, 1);
    // A raised flag on an empty remainder is never looked at.
    flag = 1;
    Page end(10, "250");
    end.p.cancel = &flag;
    EXPECT_EQ(list("media/big", end), VDFFA_OK);
}

TEST_F(BackendFake, StatWithoutBoundShare)
{
    ASSERT_EQ(open(), VDFFA_OK);
    vdffa_item it = blank_item();
    ASSERT_EQ(b->stat(ctx, "/", &it), VDFFA_OK);
    EXPECT_STREQ(it.name, "");
    EXPECT_STREQ(it.path, "/");
    EXPECT_EQ(it.is_folder, 1);
    EXPECT_EQ(it.fields, 0u);
    EXPECT_EQ(it.size, -1);
    EXPECT_EQ(it.locator, kMark);
    it = blank_item();
    ASSERT_EQ(b->stat(ctx, "media", &it), VDFFA_OK);
    EXPECT_STREQ(it.name, "media");
    EXPECT_STREQ(it.path, "media");
    EXPECT_EQ(it.is_folder, 1);
    ASSERT_EQ(b->stat(ctx, "/media/", &it), VDFFA_OK);
    EXPECT_STREQ(it.name, "media");
    // path repeats the argument as given, slashes included, while name is reduced to the bare
    // share name.
    EXPECT_STREQ(it.path, "/media/");
    EXPECT_EQ(b->stat(ctx, "media/top.txt", &it), VDFFA_E_NOTFOUND);
    // Not bound by stat: the root is still the share list.
    Page pg(10);
    ASSERT_EQ(list("", pg), VDFFA_OK);
    EXPECT_EQ(pg.p.count, 2u);
    char out[128];
    EXPECT_EQ(b->locator(ctx, "media/top.txt", out, sizeof out), VDFFA_E_NOTFOUND);
}

TEST_F(BackendFake, StatAndLocatorWithBoundShare)
{
    ASSERT_EQ(open(",\"Path\":\"media\""), VDFFA_OK);
    vdffa_item it = blank_item();
    // A file, share-qualified and relative.
    ASSERT_EQ(b->stat(ctx, "media/movies/a.mkv", &it), VDFFA_OK);
    EXPECT_STREQ(it.name, "a.mkv");
    // stat repeats the argument with its share; a listing gives the same file as movies/a.mkv.
    EXPECT_STREQ(it.path, "media/movies/a.mkv");
    EXPECT_EQ(it.is_folder, 0);
    EXPECT_EQ(it.fields, 0x21u);
    EXPECT_EQ(it.size, 5);
    // stat reports no time, although a listing gives 1700000200000 for this file.
    EXPECT_EQ(it.mtime_ms, -1);
    // The two slashes after the host enclose an empty port segment; with port 4445 the same place
    // reads /4445/.
    EXPECT_STREQ(it.locator, "smb2://fake//media/movies/a.mkv");
    EXPECT_EQ(it.struct_size, 1234u);
    EXPECT_EQ(it.title, kMark);
    it = blank_item();
    ASSERT_EQ(b->stat(ctx, "movies/b.mkv", &it), VDFFA_OK);
    EXPECT_STREQ(it.name, "b.mkv");
    EXPECT_EQ(it.size, 10);
    // The locator is built from the path as passed, so the relative form gives one without the
    // share name.
    EXPECT_STREQ(it.locator, "smb2://fake//movies/b.mkv");
    ASSERT_EQ(b->stat(ctx, "top.txt", &it), VDFFA_OK);
    EXPECT_STREQ(it.name, "top.txt");
    EXPECT_EQ(it.size, 3);
    // A folder: no locator, fields 0.
    it = blank_item();
    ASSERT_EQ(b->stat(ctx, "media/movies", &it), VDFFA_OK);
    EXPECT_STREQ(it.name, "movies");
    EXPECT_EQ(it.is_folder, 1);
    EXPECT_EQ(it.fields, 0u);
    EXPECT_EQ(it.size, -1);
    // stat does not write locator for a folder. The item was blanked before the call, because
    // otherwise it would still hold the last file's locator.
    EXPECT_EQ(it.locator, kMark);
    // The share itself.
    ASSERT_EQ(b->stat(ctx, "media/", &it), VDFFA_OK);
    EXPECT_STREQ(it.name, "media");
    EXPECT_EQ(it.is_folder, 1);
    // Missing.
    vdffa_item keep = it;
    EXPECT_EQ(b->stat(ctx, "media/movies/zzz.mkv", &it), VDFFA_E_NOTFOUND);
    // A failed stat writes nothing: the whole struct is compared, pointers included.
    EXPECT_EQ(memcmp(&keep, &it, sizeof it), 0);
    EXPECT_STREQ(it.name, "media"); // the previous texts stay valid

    // Locators.
    const std::string want = "smb2://fake//media/movies/a.mkv";
    // want has 31 characters and the terminator needs one more, so a size of 31 is refused and 32
    // is accepted.
    const size_t len = want.size();
    // The spare bytes lie beyond the size passed in, so a write past that size would replace a
    // '#'.
    std::string buf(len + 8, '#');
    EXPECT_EQ(b->locator(ctx, "media/movies/a.mkv", buf.data(), len), VDFFA_E_ARG);
    EXPECT_EQ(buf, std::string(len + 8, '#'));
    EXPECT_EQ(b->locator(ctx, "media/movies/a.mkv", buf.data(), len + 1), VDFFA_OK);
    EXPECT_EQ(std::string(buf.c_str()), want);
    EXPECT_EQ(buf[len + 1], '#');
    char out[256];
    EXPECT_EQ(b->locator(ctx, "movies/a.mkv", out, sizeof out), VDFFA_OK);
    EXPECT_STREQ(out, "smb2://fake//movies/a.mkv");
    EXPECT_EQ(b->locator(ctx, "media/movies/a.mkv", nullptr, 100), VDFFA_E_ARG);
    EXPECT_EQ(b->locator(ctx, "media/movies/a.mkv", out, 0), VDFFA_E_ARG);
    // A path that names nothing is an argument error, while the share itself, "media/" below, is
    // not found.
    EXPECT_EQ(b->locator(ctx, "", out, sizeof out), VDFFA_E_ARG);
    EXPECT_EQ(b->locator(ctx, "/", out, sizeof out), VDFFA_E_ARG);
    EXPECT_EQ(b->locator(ctx, nullptr, out, sizeof out), VDFFA_E_ARG);
    EXPECT_EQ(b->locator(ctx, "media/", out, sizeof out), VDFFA_E_NOTFOUND);
    EXPECT_EQ(b->locator(ctx, "media/movies/zzz.mkv", out, sizeof out), VDFFA_E_NOTFOUND);
    // Folders have no locator.
    EXPECT_NE(b->locator(ctx, "media/movies", out, sizeof out), VDFFA_OK);
}

// The port fills the segment that is empty in the other locators.
TEST_F(BackendFake, LocatorCarriesThePort)
{
    ASSERT_EQ(open(",\"Port\":4445,\"Path\":\"media\""), VDFFA_OK);
    char out[256];
    ASSERT_EQ(b->locator(ctx, "media/top.txt", out, sizeof out), VDFFA_OK);
    EXPECT_STREQ(out, "smb2://fake/4445/media/top.txt");
}

// The backend and the handler each work on a connection of their own: a
// handler call in between leaves the open backend able to list, stat and
// locate.
TEST_F(BackendFake, HandlerCallLeavesTheBackendOpen)
{
    ASSERT_EQ(open(",\"Path\":\"media\""), VDFFA_OK);
    Page first(100);
    ASSERT_EQ(list("big", first), VDFFA_OK);
    char out[256];
    ASSERT_EQ(H()->validate(nullptr, "{\"HostName\":\"fake\"}", out, sizeof out), VDRCH_OK);
    Page next(100, "100");
    EXPECT_EQ(list("big", next), VDFFA_OK);
    EXPECT_EQ(next.p.count, 100u);
    Page other(10);
    EXPECT_EQ(list("movies", other), VDFFA_OK);
    vdffa_item it = blank_item();
    EXPECT_EQ(b->stat(ctx, "top.txt", &it), VDFFA_OK);
    EXPECT_EQ(b->locator(ctx, "top.txt", out, sizeof out), VDFFA_OK);
}

// The backend's connection is its own: opening, using and closing it leaves
// what the caller's session has open untouched, and the caller's disconnect
// leaves the backend open.
TEST_F(BackendFake, TheCallersSessionIsLeftAlone)
{
    ASSERT_EQ(vdsmb3c_connect("fake", 0, "", "", ""), 0) << vdsmb3c_last_error();
    int h = vdsmb3c_open("media", "top.txt");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    ASSERT_EQ(open(",\"Path\":\"media\""), VDFFA_OK);
    Page pg(10);
    EXPECT_EQ(list("big", pg), VDFFA_OK);
    vdffa_item it = blank_item();
    EXPECT_EQ(b->stat(ctx, "top.txt", &it), VDFFA_OK);
    char buf[8] = {};
    EXPECT_EQ(vdsmb3c_read_at(h, 0, buf, sizeof buf), 3) << vdsmb3c_last_error();
    EXPECT_STREQ(buf, "abc");
    b->close(ctx);
    EXPECT_EQ(vd3ct_ses()->s.authenticated, 1) << "the backend's close is not the caller's";
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(vdsmb3c_read_at(h, 0, buf, sizeof buf), 3) << vdsmb3c_last_error();
    EXPECT_STREQ(buf, "abc");
    vdsmb3c_close(h);

    ASSERT_EQ(open(",\"Path\":\"media\""), VDFFA_OK);
    vdsmb3c_disconnect();
    Page again(10);
    EXPECT_EQ(list("movies", again), VDFFA_OK);
    EXPECT_EQ(b->stat(ctx, "top.txt", &it), VDFFA_OK);
}

TEST_F(BackendFake, CloseReleasesEverything)
{
    ASSERT_EQ(open(",\"Path\":\"media\""), VDFFA_OK);
    Page pg(10);
    ASSERT_EQ(list("big", pg), VDFFA_OK);
    b->close(ctx);
    EXPECT_EQ(list("big", pg), VDFFA_E_NOTOPEN);
    b->close(ctx); // twice is harmless
    // Reopened without Path: unbound again.
    ASSERT_EQ(open(), VDFFA_OK);
    Page root(10);
    ASSERT_EQ(list("", root), VDFFA_OK);
    EXPECT_EQ(root.p.count, 2u);
}

} // namespace
