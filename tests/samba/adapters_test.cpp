// The content handler and the file-access backend against a real Samba
// server on loopback: through the library's socket transport (also when the
// library's socket-backed record is passed to the handler, which leaves the
// call on sockets), and through vdsmb3c_use_io(vdsmb3c_io_socket()), which
// carries every frame on a TCP connection of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "samba.h"
#include "../vdsmb3c_adapters/adp_util.h"

using namespace adp;

namespace {

// Null when no server could be started; g_why then carries the reason. It is set once per suite
// and read by each test, and by guest(), user() and loc() for the port.
const vd3ct::Samba *g_smb = nullptr;
// Doubles as the suite's status: SetUp passes only while it is empty, so a failed fixture stops
// every test even when the server itself is up.
std::string g_why;
// Number of files in adp/big. The names run from e000 to e299, and the page sizes and cursors in
// the paging test (299, 300, 301, "295") are picked around this value, so change them together.
constexpr int kBigN = 300;
// The expected stream documents spell this size out as a literal 1000, so both have to change
// together.
constexpr int kMovieSize = 1000;

// Truncates an existing file, so a rerun on a share folder that was kept starts from known
// content. A short write counts as failure.
bool put_file(const std::string &path, const std::string &text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == (ssize_t)text.size();
    ::close(fd);
    return ok;
}

// An existing folder counts as success, which lets the fixture be laid over the remains of an
// earlier run.
bool put_dir(const std::string &path) { return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

class SambaAdapters : public ::testing::Test {
protected:
    // Builds the tree directly on the server's disk, not over SMB, so the fixture does not depend
    // on the client under test. The && chain creates parents before children and stops at the
    // first failure. A suite-level set-up cannot fail an individual test here, so it only records
    // the outcome and SetUp asserts on it.
    static void SetUpTestSuite()
    {
        g_smb = vd3ct::samba_default(&g_why);
        if (!g_smb)
            return;
        // public/adp/{big/e000..e299, movies/{a.mkv, sub/}}, private/priv.txt
        const std::string pub = g_smb->share_dir("public");
        bool ok = put_dir(pub + "/adp") && put_dir(pub + "/adp/big") && put_dir(pub + "/adp/movies") &&
                  put_dir(pub + "/adp/movies/sub") &&
                  put_file(pub + "/adp/movies/a.mkv", std::string(kMovieSize, 'm')) &&
                  put_file(pub + "/adp/movies/.hidden", "h") &&
                  put_file(g_smb->share_dir("private") + "/priv.txt", "secret");
        // Each file is as many bytes long as its number: e000 is empty, e299 holds 299 bytes. The
        // paging test relies on this to work out the expected size from the name alone.
        for (int i = 0; ok && i < kBigN; i++) {
            char name[16];
            snprintf(name, sizeof name, "e%03d", i);
            ok = put_file(pub + "/adp/big/" + name, std::string((size_t)i, 'x'));
        }
        if (!ok)
            g_why = "cannot create the fixture folders";
    }
    void SetUp() override
    {
        ASSERT_NE(g_smb, nullptr) << g_why;
        ASSERT_EQ(g_why, "");
        vdsmb3c_use_sockets();
    }
    // The backend and the transport selection outlive a test, so both are put back here: the
    // backend is closed even where a test never opened it, and sockets are selected again after a
    // test that chose a record.
    void TearDown() override
    {
        const vdffa_backend *b = (const vdffa_backend *)vdsmb3c_vdffa_backend();
        b->close(b->ctx);
        vdsmb3c_use_sockets();
        if (HasFailure())
            fprintf(stderr, "smbd log tail:\n%s\n", g_smb ? g_smb->log_tail(4000).c_str() : "");
    }
    // No credentials, and the port as a JSON number; user() sends it as a string, so the tests
    // cover both spellings.
    static std::string guest() { return "{\"HostName\":\"127.0.0.1\",\"Port\":" + std::to_string(g_smb->port) + "}"; }
    // extra is pasted in just before the closing brace and must therefore start with a comma, as
    // in ,"Path":"public". A null pass means the account's real password.
    static std::string user(const std::string &extra = "", const char *pass = nullptr)
    {
        return "{\"HostName\":\"127.0.0.1\",\"Port\":\"" + std::to_string(g_smb->port) +
               "\",\"UserName\":" + q(vd3ct::samba_user()) + ",\"Password\":" +
               q(pass ? pass : vd3ct::samba_password()) + extra + "}";
    }
    // The locator form expected from the library: the port is a path segment after the host, not
    // host:port. rest begins with the share name for a share-qualified entry.
    static std::string loc(const std::string &rest)
    {
        return "smb2://127.0.0.1/" + std::to_string(g_smb->port) + "/" + rest;
    }
};

// Being a set, the result ignores order and folds duplicates, so a size check on it counts
// distinct names.
std::set<std::string> names_of(const Result &r)
{
    Doc d(r.out);
    std::set<std::string> s;
    size_t i, n;
    yyjson_val *it;
    yyjson_arr_foreach(d.get("items"), i, n, it) s.insert(str(yyjson_obj_get(it, "name")));
    return s;
}

// ---- content handler ----------------------------------------------------------------

TEST_F(SambaAdapters, HandlerOverSockets)
{
    // The whole sequence runs twice, and both passes must give the same answers, because passing
    // the socket-backed record leaves the call on sockets.
    const korvane_io *ios[] = {nullptr, vdsmb3c_io_socket()};
    for (const korvane_io *io : ios) {
        SCOPED_TRACE(io ? "socket-backed record passed" : "no record");
        Result r = validate(io, user().c_str());
        ASSERT_EQ(r.rc, VDRCH_OK) << r.out;
        Doc d(r.out);
        EXPECT_EQ(str(d.get("RuntimeType")), "SMB2");
        EXPECT_EQ(str(d.get("ID")).size(), 36u);
        r = validate(io, guest().c_str());
        EXPECT_EQ(r.rc, VDRCH_OK) << r.out;

        r = list(io, user().c_str(), "/");
        ASSERT_EQ(r.rc, VDRCH_OK) << r.out;
        std::set<std::string> shares = names_of(r);
        // Each count is 0 or 1, so the sum is 3 only if all three shares are listed. Other shares
        // may be present too.
        EXPECT_EQ(shares.count("public") + shares.count("private") + shares.count("secure"), 3u) << r.out;
        EXPECT_EQ(shares.count("IPC$"), 0u);

        r = list(io, guest().c_str(), "public/adp/movies");
        ASSERT_EQ(r.rc, VDRCH_OK) << r.out;
        Doc m(r.out);
        EXPECT_EQ(str(m.get("path")), "public/adp/movies");
        ASSERT_EQ(yyjson_arr_size(m.get("items")), 2u) << r.out; // .hidden left out
        size_t i, n;
        yyjson_val *it;
        yyjson_arr_foreach(m.get("items"), i, n, it)
        {
            std::string name = str(yyjson_obj_get(it, "name"));
            if (name == "a.mkv") {
                // An item's path is relative to its share, while the path of the listing it came
                // from includes the share; only the locator names the item in full.
                EXPECT_EQ(str(yyjson_obj_get(it, "path")), "adp/movies/a.mkv");
                EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(it, "size")), kMovieSize);
                EXPECT_GT(yyjson_get_sint(yyjson_obj_get(it, "mtime_ms")), 0);
                EXPECT_EQ(str(yyjson_obj_get(it, "locator")), loc("public/adp/movies/a.mkv"));
            } else {
                EXPECT_EQ(name, "sub");
                EXPECT_TRUE(yyjson_is_true(yyjson_obj_get(it, "folder")));
                EXPECT_EQ(yyjson_obj_get(it, "locator"), nullptr);
            }
        }
        // Separators of either kind, and the share's top folder.
        EXPECT_EQ(names_of(list(io, guest().c_str(), "\\public\\adp\\movies")), names_of(r));
        EXPECT_EQ(names_of(list(io, guest().c_str(), "public")).count("adp"), 1u);
        r = list(io, guest().c_str(), "public/adp/big");
        ASSERT_EQ(r.rc, VDRCH_OK);
        EXPECT_EQ(names_of(r).size(), (size_t)kBigN);

        // The private share needs the account.
        r = list(io, user().c_str(), "private");
        ASSERT_EQ(r.rc, VDRCH_OK) << r.out;
        EXPECT_EQ(names_of(r), (std::set<std::string>{"priv.txt"}));
        r = list(io, guest().c_str(), "private");
        EXPECT_LT(r.rc, 0);
        EXPECT_NE(error_of(r), "<none>");
        r = list(io, user().c_str(), "public/adp/nope");
        EXPECT_EQ(r.rc, VDRCH_E_NOTFOUND) << r.out;

        // Stream URLs by path and by locator.
        const std::string want = "{\"url\":\"" + loc("public/adp/movies/a.mkv") + "\",\"size\":1000}";
        r = stream(io, guest().c_str(), "{\"path\":\"public/adp/movies/a.mkv\",\"folder\":false}");
        EXPECT_EQ(r.rc, VDRCH_OK) << r.out;
        EXPECT_EQ(r.out, want);
        // The locator wins over the path, which has no share here. Its host is not used either:
        // the URL in the answer carries the configured host and port.
        r = stream(io, guest().c_str(), "{\"path\":\"a.mkv\",\"locator\":\"smb2://elsewhere/public/adp/movies/a.mkv\"}");
        EXPECT_EQ(r.out, want);
        r = stream(io, user().c_str(), "{\"path\":\"private/priv.txt\"}");
        EXPECT_EQ(r.out, "{\"url\":\"" + loc("private/priv.txt") + "\",\"size\":6}");
        r = stream(io, guest().c_str(), "{\"path\":\"public/adp/movies/zzz.mkv\"}");
        EXPECT_EQ(r.rc, VDRCH_E_NOTFOUND) << r.out;
        r = stream(io, guest().c_str(), "{\"path\":\"public/adp/movies\",\"folder\":true}");
        EXPECT_EQ(r.out, err_doc("entry is a folder: a folder has no stream URL"));

        // Download is refused.
        r = run("download", [&](char *o, int c) { return H()->download(io, user().c_str(), "{}", o, c); });
        EXPECT_EQ(r.rc, VDRCH_E_NOTSUPPORTED);
    }
}

TEST_F(SambaAdapters, HandlerRefusedLogonAndClosedPort)
{
    Result r = validate(nullptr, user("", "wrong password").c_str());
    EXPECT_EQ(r.rc, VDRCH_E_AUTH) << r.out;
    EXPECT_NE(error_of(r).find("0xc000006d"), std::string::npos) << r.out; // LOGON_FAILURE
    r = validate(nullptr, "{\"HostName\":\"127.0.0.1\",\"Port\":1}");
    EXPECT_EQ(r.rc, VDRCH_E_NETWORK) << r.out;
    // The config now holds "Port" twice, first the real one and then 1. Port 1 gave a network
    // error just above, so success shows that the first was taken.
    r = validate(nullptr, user(",\"Port\":\"1\"").c_str()); // the first "Port" wins
    EXPECT_EQ(r.rc, VDRCH_OK) << r.out;
}

TEST_F(SambaAdapters, EncryptedShare)
{
    Result r = list(nullptr, user().c_str(), "secure");
    EXPECT_EQ(r.rc, VDRCH_OK) << r.out;
    // Compares the whole document, so the secure share has to stay empty: a file added to it by a
    // fixture would break this test.
    EXPECT_EQ(r.out, "{\"path\":\"secure\",\"items\":[]}");
}

// Over the socket-backed record every frame goes out on its own TCP
// connection. Samba keeps negotiation and session state per connection, so
// the second frame (SESSION_SETUP) arrives on a connection that never
// negotiated: smbd drops it without a reply, the record reports a failed
// exchange, and the handler answers with a network error. The selection the
// host made (the record) is in place again afterwards.
TEST_F(SambaAdapters, FramePerConnectionRecord)
{
    ASSERT_EQ(vdsmb3c_use_io(vdsmb3c_io_socket()), 0);
    long long frames = vdsmb3c_frame_count();
    Result r = validate(nullptr, user().c_str());
    EXPECT_EQ(r.rc, VDRCH_E_NETWORK) << r.out;
    EXPECT_EQ(error_of(r), "transport failure") << r.out;
    // The count includes a frame that got no reply, hence 2 although only one exchange succeeded.
    EXPECT_EQ(vdsmb3c_frame_count() - frames, 2) << "NEGOTIATE answered, SESSION_SETUP not";
    EXPECT_EQ(snap().mode, MODE_IO);
    EXPECT_EQ(snap().io, vdsmb3c_io_socket());
    // A second failing call, this time with a different record passed in, must leave the host's
    // selection alone as well.
    r = list(vdsmb3c_io_fake(), guest().c_str(), "public");
    EXPECT_EQ(r.rc, VDRCH_E_NETWORK);
    EXPECT_EQ(snap().io, vdsmb3c_io_socket());
}

// ---- file-access backend --------------------------------------------------------------

struct Page {
    std::vector<vdffa_item> items;
    vdffa_page p{};
    // With a cap of 0 one item is still allocated, so p.items is a real address while p.cap stays
    // 0.
    explicit Page(size_t cap, const char *cursor = nullptr) : items(cap ? cap : 1)
    {
        p.cursor = cursor;
        p.items = items.data();
        p.cap = cap;
    }
};

TEST_F(SambaAdapters, BackendPagingAndCursors)
{
    const vdffa_backend *b = (const vdffa_backend *)vdsmb3c_vdffa_backend();
    void *ctx = b->ctx;
    ASSERT_EQ(b->open(ctx, user(",\"Path\":\"public\"").c_str()), VDFFA_OK) << vdsmb3c_last_error();

    std::vector<std::string> order;
    {
        // Room for more than the 300 entries, so one call returns them all. The order it gives is
        // the reference for every paged run below, and the call also fills the cache those runs
        // read from.
        Page all(1000);
        ASSERT_EQ(b->list(ctx, "public/adp/big", &all.p), VDFFA_OK);
        ASSERT_EQ(all.p.count, (size_t)kBigN);
        for (size_t i = 0; i < all.p.count; i++) {
            order.push_back(all.items[i].name);
            EXPECT_EQ(all.items[i].fields & VDFFA_F_SIZE, (uint32_t)VDFFA_F_SIZE);
            EXPECT_EQ(all.items[i].size, atoi(all.items[i].name + 1));
            EXPECT_EQ(std::string(all.items[i].path), std::string("adp/big/") + all.items[i].name);
        }
        EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), (size_t)kBigN);
    }
    // One item per page, sizes that do not divide 300, one that does, and the values on either
    // side of the full count.
    const size_t sizes[] = {1, 7, 64, 100, 299, 300, 301};
    for (size_t cap : sizes) {
        long long frames = vdsmb3c_frame_count();
        std::vector<std::string> got;
        std::string cursor;
        // The first round passes a null cursor, later ones the cursor of the page before. The
        // limit of 400 exceeds the 300 pages needed at one item each, so a cursor that never
        // advances fails the comparison instead of looping forever.
        for (int guard = 0; guard < 400; guard++) {
            Page pg(cap, guard ? cursor.c_str() : nullptr);
            ASSERT_EQ(b->list(ctx, "public/adp/big", &pg.p), VDFFA_OK);
            for (size_t i = 0; i < pg.p.count; i++)
                got.push_back(pg.items[i].name);
            if (!pg.p.more) {
                EXPECT_EQ(pg.p.next_cursor, nullptr);
                break;
            }
            // The cursor is the number of items delivered so far, in decimal. With a cap of 7 it
            // goes "7", "14" and so on to "294", and the last page holds the remaining 6.
            EXPECT_EQ(std::string(pg.p.next_cursor), std::to_string(got.size()));
            // Copied into a string that outlives pg, since the next Page only keeps a pointer to
            // it.
            cursor = pg.p.next_cursor;
        }
        EXPECT_EQ(got, order) << cap;
        EXPECT_EQ(vdsmb3c_frame_count(), frames) << "pages come from the cached listing";
    }
    // Beyond the end, a cursor for an uncached path, a non-numeric cursor.
    Page end(10, "300");
    // A cursor equal to the entry count is not an error: the page is empty and more is 0.
    ASSERT_EQ(b->list(ctx, "public/adp/big", &end.p), VDFFA_OK);
    EXPECT_EQ(end.p.count, 0u);
    EXPECT_EQ(end.p.more, 0);
    Page mv(10);
    // list reads any path with a separator as share-qualified: "adp" is not
    // the bound share.
    EXPECT_EQ(b->list(ctx, "adp/movies", &mv.p), VDFFA_E_NOTFOUND);
    ASSERT_EQ(b->list(ctx, "public/adp/movies", &mv.p), VDFFA_OK);
    EXPECT_EQ(mv.p.count, 2u);
    long long frames = vdsmb3c_frame_count();
    Page resume(10, "295");
    ASSERT_EQ(b->list(ctx, "public/adp/big", &resume.p), VDFFA_OK);
    // Listing movies in between replaced the cached folder, so resuming at 295 has to ask the
    // server again. It still continues at the right place and returns the last 5 entries.
    EXPECT_GT(vdsmb3c_frame_count(), frames);
    ASSERT_EQ(resume.p.count, 5u);
    EXPECT_STREQ(resume.items[0].name, order[295].c_str());
    Page odd(4, "next");
    ASSERT_EQ(b->list(ctx, "public/adp/big", &odd.p), VDFFA_OK);
    // A cursor that is not a number starts from the beginning, so four items come back and the
    // next cursor is "4".
    EXPECT_STREQ(odd.items[0].name, order[0].c_str());
    EXPECT_STREQ(odd.p.next_cursor, "4");
    // Cancel.
    volatile int stop = 1;
    Page c(10);
    // The flag is already set when the call starts, so it must return before delivering any item.
    c.p.cancel = &stop;
    EXPECT_EQ(b->list(ctx, "public/adp/big", &c.p), VDFFA_E_CANCELLED);
    EXPECT_EQ(c.p.count, 0u);
    // Another share while bound to public.
    Page priv(10);
    // The private share does exist, but a backend bound to public reports it as not found.
    EXPECT_EQ(b->list(ctx, "private/x", &priv.p), VDFFA_E_NOTFOUND);
}

TEST_F(SambaAdapters, BackendStatAndLocator)
{
    const vdffa_backend *b = (const vdffa_backend *)vdsmb3c_vdffa_backend();
    void *ctx = b->ctx;
    // Opened without a "Path", so no share is bound until the listing of public/adp further down.
    // The checks before that listing depend on this state.
    ASSERT_EQ(b->open(ctx, guest().c_str()), VDFFA_OK) << vdsmb3c_last_error();
    vdffa_item it{};
    ASSERT_EQ(b->stat(ctx, "/", &it), VDFFA_OK);
    EXPECT_STREQ(it.path, "/");
    EXPECT_EQ(it.is_folder, 1);
    ASSERT_EQ(b->stat(ctx, "public", &it), VDFFA_OK); // the share, unbound
    EXPECT_STREQ(it.name, "public");
    EXPECT_EQ(it.is_folder, 1);
    Page shares(20);
    ASSERT_EQ(b->list(ctx, "", &shares.p), VDFFA_OK);
    EXPECT_GE(shares.p.count, 3u);

    Page pg(10);
    ASSERT_EQ(b->list(ctx, "public/adp", &pg.p), VDFFA_OK); // binds public
    vdffa_item f{};
    ASSERT_EQ(b->stat(ctx, "public/adp/movies/a.mkv", &f), VDFFA_OK);
    EXPECT_STREQ(f.name, "a.mkv");
    EXPECT_EQ(f.is_folder, 0);
    EXPECT_EQ(f.fields, 0x21u);
    EXPECT_EQ(f.size, kMovieSize);
    EXPECT_EQ(f.mtime_ms, -1);
    EXPECT_EQ(std::string(f.locator), loc("public/adp/movies/a.mkv"));
    vdffa_item d{};
    // Unlike list, stat accepts a path without the share once one is bound; the same "adp/movies"
    // is refused by list in the paging test.
    ASSERT_EQ(b->stat(ctx, "adp/movies", &d), VDFFA_OK);
    EXPECT_STREQ(d.name, "movies");
    EXPECT_EQ(d.is_folder, 1);
    EXPECT_EQ(d.fields, 0u);
    EXPECT_EQ(b->stat(ctx, "adp/movies/zzz", &d), VDFFA_E_NOTFOUND);

    const std::string want = loc("public/adp/movies/a.mkv");
    // Four spare bytes filled with # show whether anything is written when the call is refused.
    std::string buf(want.size() + 4, '#');
    // A capacity equal to the text's length leaves no room for the terminating null, so the call
    // is refused and the buffer stays untouched; one byte more is exactly enough.
    EXPECT_EQ(b->locator(ctx, "public/adp/movies/a.mkv", buf.data(), want.size()), VDFFA_E_ARG);
    EXPECT_EQ(buf, std::string(want.size() + 4, '#'));
    EXPECT_EQ(b->locator(ctx, "public/adp/movies/a.mkv", buf.data(), want.size() + 1), VDFFA_OK);
    EXPECT_EQ(std::string(buf.c_str()), want);
    char out[256];
    EXPECT_EQ(b->locator(ctx, "adp/movies/a.mkv", out, sizeof out), VDFFA_OK);
    EXPECT_EQ(std::string(out), loc("adp/movies/a.mkv"));
    // A folder has no locator, in line with the handler, whose listing leaves the field out for
    // folders. Only failure is checked, not the code.
    EXPECT_NE(b->locator(ctx, "adp/movies", out, sizeof out), VDFFA_OK);
}

} // namespace
