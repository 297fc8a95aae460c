// Share, folder, file and session-report suites, written once against the
// Backend interface (backend.h) and instantiated by each test program for
// the servers it has. Include this header in exactly one _test.cpp per
// program, then:
//
//   INSTANTIATE_TEST_SUITE_P(Samba, FilesSuite, testing::ValuesIn(list),
//                            vd3ct::backend_name);
//   INSTANTIATE_TEST_SUITE_P(Samba, FilesLimitsSuite, ...one backend...);
#pragma once
#include <gtest/gtest.h>
#include <yyjson.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backend.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"
#include "session_ref.h"

namespace vd3ct {

// Test-name generator for INSTANTIATE_TEST_SUITE_P.
inline std::string backend_name(const testing::TestParamInfo<BackendParam> &info) {
    // gtest puts this label into the test names, so labels must be unique within a list and made
    // of letters, digits and underscores.
    return info.param.backend->label();
}

// One item of a listing document. hidden starts as true, so an item whose flag was not filled in
// would fail the check in expect_listing.
struct ListedItem {
    std::string name, path;
    bool folder = false;
    long long size = 0, mtime_ms = 0;
    bool hidden = true;
};

// Parses a listing document; false when it is not {"items":[...]} with
// complete items.
inline bool parse_listing(const char *doc, std::vector<ListedItem> *out, std::string *why) {
    // Cleared first, so a failed parse leaves no items of an earlier listing. When a later item is
    // incomplete, those before it do remain in out.
    out->clear();
    yyjson_doc *d = yyjson_read(doc, strlen(doc), 0);
    if (!d) {
        *why = "listing is not JSON";
        return false;
    }
    bool ok = true;
    // The yyjson accessors accept a null or wrongly typed value and report no match, so a bare []
    // or a missing member ends up in the same branch.
    yyjson_val *items = yyjson_obj_get(yyjson_doc_get_root(d), "items");
    if (!yyjson_is_arr(items)) {
        *why = "no items array";
        ok = false;
    }
    size_t idx, max;
    yyjson_val *it;
    if (ok) {
        yyjson_arr_foreach(items, idx, max, it) {
            ListedItem li;
            yyjson_val *n = yyjson_obj_get(it, "name"), *p = yyjson_obj_get(it, "path"),
                       *f = yyjson_obj_get(it, "folder"), *s = yyjson_obj_get(it, "size"),
                       *m = yyjson_obj_get(it, "mtime_ms"), *h = yyjson_obj_get(it, "hidden");
            // Types are checked strictly, and the member count must be exactly six. Adding a
            // member to the library's items therefore fails here until this parser knows it.
            if (!yyjson_is_str(n) || !yyjson_is_str(p) || !yyjson_is_bool(f) || !yyjson_is_int(s) ||
                !yyjson_is_int(m) || !yyjson_is_bool(h) || yyjson_obj_size(it) != 6) {
                *why = "item " + std::to_string(idx) + " is incomplete";
                ok = false;
                // Leaves the loop instead of returning, so that the document is freed below.
                break;
            }
            // Copied by length, not up to a NUL, so a name with an embedded zero byte would be
            // kept whole and compared as it is.
            li.name.assign(yyjson_get_str(n), yyjson_get_len(n));
            li.path.assign(yyjson_get_str(p), yyjson_get_len(p));
            li.folder = yyjson_get_bool(f);
            li.size = yyjson_get_sint(s);
            li.mtime_ms = yyjson_get_sint(m);
            li.hidden = yyjson_get_bool(h);
            out->push_back(li);
        }
    }
    yyjson_doc_free(d);
    return ok;
}

// Printable form of a name for failure messages.
inline std::string shown(const std::string &s) {
    std::string o;
    for (unsigned char c : s) {
        // Control bytes become visible, a tab as \x09. Bytes from 0x20 up pass unchanged, so UTF-8
        // names stay readable.
        if (c < 0x20) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            o += b;
        } else {
            o += (char)c;
        }
    }
    return o;
}

// Common ground of both suites. The library holds a single current session for the process, so
// each test starts without one, logs on through the backend itself and is disconnected in TearDown
// whether it passed or not.
class FilesBase : public testing::TestWithParam<BackendParam> {
protected:
    Backend *be() const { return GetParam().backend; }

    void SetUp() override {
        std::string why;
        // An unready backend fails the test here with its reason. It is not skipped.
        ASSERT_TRUE(be()->ready(&why)) << why;
        vdsmb3c_use_sockets();
    }
    void TearDown() override {
        vdsmb3c_disconnect();
        // The environment belongs to the process, so a dialect list left in it would decide what
        // the next test negotiates.
        unsetenv("VDSMB3C_DIALECTS");
    }

    void connect_user() {
        int rc = be()->connect_user();
        ASSERT_EQ(rc, 0) << vdsmb3c_last_error() << be()->diagnostics();
        // A logon that succeeds at another dialect is a failure too; otherwise the suite would
        // pass for a variant it did not run.
        ASSERT_EQ(vd3ct_ses()->conn.dialect, be()->expected_dialect());
    }

    // Lists share/folder and compares with the fixture, order-independent.
    void expect_listing(const std::string &share, const Fixture &fx, const std::string &folder) {
        SCOPED_TRACE("listing " + share + "/" + folder);
        int n = vdsmb3c_list(share.c_str(), folder.c_str());
        std::vector<const FxEntry *> kids = fx.children(folder);
        // Visible children keyed by leaf name, so the server may list in any order. Hidden ones
        // are counted apart: they must be missing from the items but present in the hidden count.
        std::map<std::string, const FxEntry *> want;
        int hidden = 0;
        for (const FxEntry *e : kids) {
            if (fx_hidden(fx_leaf(e->path)))
                hidden++;
            else
                want[fx_leaf(e->path)] = e;
        }
        ASSERT_EQ(n, (int)want.size()) << vdsmb3c_last_error() << be()->diagnostics();
        EXPECT_EQ(vdsmb3c_list_hidden_count(), hidden);
        std::vector<ListedItem> items;
        std::string why;
        ASSERT_TRUE(parse_listing(vdsmb3c_list_json(), &items, &why)) << why;
        ASSERT_EQ(items.size(), want.size());
        std::set<std::string> seen;
        for (const ListedItem &li : items) {
            // With the counts equal, no name listed twice and no unexpected name, every wanted
            // entry must have been found, so no separate search for missing ones is needed.
            EXPECT_TRUE(seen.insert(li.name).second) << "listed twice: " << shown(li.name);
            auto w = want.find(li.name);
            if (w == want.end()) {
                ADD_FAILURE() << "unexpected item " << shown(li.name);
                continue;
            }
            const FxEntry *e = w->second;
            // The path is relative to the share and includes the folder: leaf.txt in
            // docs/nested/deeper has the path docs/nested/deeper/leaf.txt.
            EXPECT_EQ(li.path, e->path);
            EXPECT_EQ(li.folder, e->folder) << shown(li.name);
            // Folders report a size of -1, which keeps them distinct from empty files with size 0.
            EXPECT_EQ(li.size, e->folder ? -1 : e->size) << shown(li.name);
            // The fixture holds seconds and the listing milliseconds, so 1700000000 must come back
            // as 1700000000000.
            EXPECT_EQ(li.mtime_ms, e->mtime * 1000) << shown(li.name);
            EXPECT_FALSE(li.hidden);
        }
    }

    // Reads a whole file with a loop of vdsmb3c_read_at and compares.
    void expect_file(const std::string &share, const FxEntry &f) {
        SCOPED_TRACE("file " + shown(f.path));
        int h = vdsmb3c_open(share.c_str(), f.path.c_str());
        ASSERT_GT(h, 0) << vdsmb3c_last_error() << be()->diagnostics();
        EXPECT_EQ(vdsmb3c_size(h), f.size);
        std::vector<unsigned char> got((size_t)f.size), want((size_t)f.size);
        be()->expected_bytes(f, 0, want.size(), want.data());
        long long off = 0;
        std::vector<unsigned char> chunk(100000);
        // A read may return fewer bytes than asked, so the loop moves on by what arrived. Before
        // the end, 0 would mean no progress and is a failure. An empty file skips the loop and
        // goes straight to the end check.
        while (off < f.size) {
            int n = vdsmb3c_read_at(h, off, chunk.data(), (int)chunk.size());
            ASSERT_GT(n, 0) << "at " << off << ": " << vdsmb3c_last_error();
            ASSERT_LE(n, (int)chunk.size()); // up to len when the bytes are at hand
            // Checked before the copy, since got has exactly f.size bytes and a longer answer
            // would write past it.
            ASSERT_LE(off + n, f.size);
            memcpy(got.data() + off, chunk.data(), (size_t)n);
            off += n;
        }
        // off now equals the file size, where a read must report the end with 0, not an error.
        EXPECT_EQ(vdsmb3c_read_at(h, off, chunk.data(), (int)chunk.size()), 0);
        EXPECT_TRUE(got == want) << "content differs";
        vdsmb3c_close(h);
        // A closed handle is refused while the session is still up. HandlesEndWithTheSession
        // covers the other case, where the session goes first.
        EXPECT_EQ(vdsmb3c_size(h), VDSMB3C_E_INVALID);
    }
};

// The item count vdsmb3c_list should return for a folder: its direct children without the hidden
// ones.
inline int visible_count(const Fixture &fx, const std::string &folder) {
    int n = 0;
    for (const FxEntry *e : fx.children(folder))
        n += fx_hidden(fx_leaf(e->path)) ? 0 : 1;
    return n;
}

// Two classes so that a program can run the general tests on every backend it has and the limit
// tests on just one.
class FilesSuite : public FilesBase {};
class FilesLimitsSuite : public FilesBase {};

// ---- shares ---------------------------------------------------------------

TEST_P(FilesSuite, EnumeratesTheDiskShares) {
    connect_user();
    // A negative result is an error code; otherwise names are read by index from 0 to n - 1.
    int n = vdsmb3c_shares();
    ASSERT_GE(n, 0) << vdsmb3c_last_error() << be()->diagnostics();
    std::set<std::string> got;
    for (int i = 0; i < n; i++)
        got.insert(vdsmb3c_share_name(i));
    // The set merges equal names, so a smaller size than n reveals a duplicate.
    EXPECT_EQ((int)got.size(), n) << "a share was reported twice";
    // Only a lower bound: shares beyond the expected ones are tolerated, as a server may offer
    // more. The administrative and printer shares below must be filtered out, though.
    for (const std::string &s : be()->expected_shares())
        EXPECT_EQ(got.count(s), 1u) << "missing share " << s;
    for (const char *never : {"IPC$", "ADMIN$", "C$", "print$"})
        EXPECT_EQ(got.count(never), 0u) << never;
    // An index out of range on either side gives an empty string, not a null pointer.
    EXPECT_STREQ(vdsmb3c_share_name(n), "");
    EXPECT_STREQ(vdsmb3c_share_name(-1), "");
    // A second enumeration on the same session gives the same result.
    EXPECT_EQ(vdsmb3c_shares(), n) << vdsmb3c_last_error();
}

// ---- listings -------------------------------------------------------------

TEST_P(FilesSuite, ListsEveryFolderLikeTheFixture) {
    connect_user();
    // The root is compared first, then each folder entry at any depth. The cap folder is left out
    // because ListingStopsAt50000Items expects its listing to be cut short, so it cannot match the
    // fixture.
    const Fixture &fx = be()->fixture();
    expect_listing(be()->files_share(), fx, "");
    for (const FxEntry &e : fx.entries)
        if (e.folder && e.path != "cap")
            expect_listing(be()->files_share(), fx, e.path);
}

TEST_P(FilesSuite, ListingAcceptsEveryFormOfTheSameFolder) {
    connect_user();
    const std::string s = be()->files_share();
    int n = vdsmb3c_list(s.c_str(), "docs/nested");
    ASSERT_GT(n, 0) << vdsmb3c_last_error();
    // Copied, because the listings below replace the current document and the comparison needs the
    // first one.
    std::string first = vdsmb3c_list_json();
    // The same folder with the path null or empty, the boundary between share and path moved,
    // slashes doubled or trailing, and backslashes. All of them must reduce to docs/nested in the
    // same share.
    struct Form {
        std::string share;
        const char *path;
    } forms[] = {
        {s + "/docs/nested", nullptr}, {s + "/docs", "nested"},   {"/" + s + "/", "/docs//nested/"},
        {"\\" + s, "docs\\nested"},     {s + "/docs/nested/", ""},
    };
    for (const Form &f : forms) {
        EXPECT_EQ(vdsmb3c_list(f.share.c_str(), f.path), n) << f.share << " " << (f.path ? f.path : "(null)");
        // Compared as text, so the item paths must also be spelled the same whichever form was
        // asked for.
        EXPECT_EQ(first, vdsmb3c_list_json()) << f.share;
    }
    // Items one by one match the document.
    std::vector<ListedItem> items;
    std::string why;
    ASSERT_TRUE(parse_listing(vdsmb3c_list_json(), &items, &why)) << why;
    for (int i = 0; i < n; i++) {
        // vdsmb3c_item_json gives a bare item, so it is wrapped as a listing of one and goes
        // through the same strict parser.
        std::string one = std::string("{\"items\":[") + vdsmb3c_item_json(i) + "]}";
        std::vector<ListedItem> single;
        ASSERT_TRUE(parse_listing(one.c_str(), &single, &why)) << why << ": " << one;
        ASSERT_EQ(single.size(), 1u);
        EXPECT_EQ(single[0].path, items[(size_t)i].path);
    }
    EXPECT_STREQ(vdsmb3c_item_json(n), "");
    EXPECT_STREQ(vdsmb3c_item_json(-1), "");
}

// A listing takes the place of the current one only when it succeeds. A caller may go on using the
// old items after an error.
TEST_P(FilesSuite, AFailedListingKeepsThePreviousOne) {
    connect_user();
    ASSERT_GT(vdsmb3c_list(be()->files_share().c_str(), "docs"), 0) << vdsmb3c_last_error();
    std::string before = vdsmb3c_list_json();
    EXPECT_EQ(vdsmb3c_list(be()->files_share().c_str(), "no-such-folder"), VDSMB3C_E_NOTFOUND);
    // The failed call has already reached the server by now, so this covers more than arguments
    // refused in advance.
    EXPECT_EQ(before, vdsmb3c_list_json());
}

TEST_P(FilesSuite, ListsTheEncryptedShare) {
    const std::string sec = be()->encrypted_share();
    if (sec.empty())
        GTEST_SKIP() << "no encrypted share on this backend";
    connect_user();
    // Without a cipher the expected outcome is a refusal, and either of two error codes will do.
    // The check must not turn into a skip, since a successful listing here would mean unencrypted
    // access.
    if (!be()->encryption_possible()) {
        // No cipher at this dialect: the share cannot be used at all.
        int rc = vdsmb3c_list(sec.c_str(), "");
        EXPECT_LT(rc, 0);
        EXPECT_TRUE(rc == VDSMB3C_E_AUTH || rc == VDSMB3C_E_UNSUPPORTED) << rc << " " << vdsmb3c_last_error();
        return;
    }
    // The encrypted share carries the small fixture, not the full one used for files_share.
    const Fixture &fx = be()->small_fixture();
    expect_listing(sec, fx, "");
    expect_listing(sec, fx, "names");
    // Both files are read through the encrypted path; b65537.bin is there for the 64 KiB boundary.
    expect_file(sec, *fx.find("sizes/b65537.bin"));
    expect_file(sec, *fx.find("sizes/big.bin"));
    // Read after the share was used: SessionReportOfAUserSession expects false for a session that
    // has just logged on.
    std::string rep = vdsmb3c_session_json();
    EXPECT_NE(rep.find("\"encrypted\":true"), std::string::npos) << rep;
}

// ---- files ----------------------------------------------------------------

TEST_P(FilesSuite, ReadsEveryFileCompletely) {
    connect_user();
    for (const FxEntry *f : be()->fixture().files()) {
        // rfind with position 0 is a prefix test. The two large folders are skipped here, and a
        // few files of many are read at the end instead.
        if (f->path.rfind("cap/", 0) == 0 || f->path.rfind("many/", 0) == 0)
            continue;
        SCOPED_TRACE(shown(f->path));
        // Such a name can come from the server in a listing, but the path rules refuse it on the
        // way out, so listing and opening differ on purpose.
        if (f->path.find('\t') != std::string::npos) {
            // Listed, but a path with a control byte never goes on the wire.
            EXPECT_EQ(vdsmb3c_open(be()->files_share().c_str(), f->path.c_str()), VDSMB3C_E_INVALID);
            EXPECT_STREQ(vdsmb3c_last_error(), "control byte in a name component");
            continue;
        }
        // A nonzero value is the NTSTATUS with which this backend refuses the name; zero means the
        // file can be opened and is read in full.
        if (unsigned st = be()->name_refused(f->path)) {
            EXPECT_EQ(vdsmb3c_open(be()->files_share().c_str(), f->path.c_str()), VDSMB3C_E_NOTFOUND);
            EXPECT_EQ(vdsmb3c_last_ntstatus(), st) << vdsmb3c_last_error();
            continue;
        }
        expect_file(be()->files_share(), *f);
    }
    // A sample of the large folder.
    const Fixture &fx = be()->fixture();
    // The first two files, one from the middle and the last. Index 1499 gives
    // many/file-01499-with-a-longer-name.dat.
    for (int i : {0, 1, 1499, kManyFiles - 1}) {
        char p[80];
        snprintf(p, sizeof p, "many/file-%05d-with-a-longer-name.dat", i);
        expect_file(be()->files_share(), *fx.find(p));
    }
}

TEST_P(FilesSuite, ReadsAtOddOffsetsAndAcrossTheEnd) {
    connect_user();
    for (const char *path : {"sizes/b65537.bin", "sizes/big.bin", "sizes/b65535.bin"}) {
        SCOPED_TRACE(path);
        const FxEntry &f = *be()->fixture().find(path);
        int h = vdsmb3c_open(be()->files_share().c_str(), path);
        ASSERT_GT(h, 0) << vdsmb3c_last_error();
        std::vector<unsigned char> got(70000), want(70000);
        // Offsets on both sides of 65536, where one 64 KiB READ ends and the next begins, plus one
        // beyond the middle and the last byte.
        for (long long off : {1LL, 3LL, 65535LL, 65536LL, 65537LL, f.size / 2 + 1, f.size - 1}) {
            for (int len : {1, 3, 4095, 65536, 70000}) {
                // Offsets at or past the end are left out here, because the expected length below
                // would not be positive. They have their own checks further down.
                if (off >= f.size)
                    continue;
                int n = vdsmb3c_read_at(h, off, got.data(), len);
                // Up to len when the bytes are at hand (read-ahead on, the
                // default); one READ of at most 64 KiB when it is off.
                long long expect = std::min<long long>((long long)len, f.size - off);
                // An exact count, not just an upper limit: at f.size - 1 each of the five lengths
                // must give 1 byte.
                ASSERT_EQ(n, expect) << "off " << off << " len " << len << ": " << vdsmb3c_last_error();
                be()->expected_bytes(f, off, (size_t)n, want.data());
                EXPECT_EQ(0, memcmp(got.data(), want.data(), (size_t)n)) << "off " << off << " len " << len;
            }
        }
        // Across the end: only what is there.
        EXPECT_EQ(vdsmb3c_read_at(h, f.size - 3, got.data(), 10), 3);
        be()->expected_bytes(f, f.size - 3, 3, want.data());
        EXPECT_EQ(0, memcmp(got.data(), want.data(), 3));
        // At and past the end the server is asked (the file may have
        // grown), one READ each; nothing asked for is 0 without a request.
        long long frames = vdsmb3c_frame_count();
        EXPECT_EQ(vdsmb3c_read_at(h, f.size, got.data(), 10), 0);
        EXPECT_EQ(vdsmb3c_read_at(h, f.size + 12345, got.data(), 10), 0);
        EXPECT_EQ(vdsmb3c_frame_count(), frames + 2) << "one READ per read past the end";
        // A length of 0 succeeds even with a null buffer, while a null buffer with a length of 1
        // is refused below.
        EXPECT_EQ(vdsmb3c_read_at(h, f.size, nullptr, 0), 0);
        EXPECT_EQ(vdsmb3c_read_at(h, 5, got.data(), 0), 0);
        EXPECT_EQ(vdsmb3c_frame_count(), frames + 2) << "reads of nothing were sent";
        EXPECT_EQ(vdsmb3c_size(h), f.size);
        // Negative offsets and lengths are argument errors and must not be taken for the end of
        // the file, which reports 0.
        EXPECT_EQ(vdsmb3c_read_at(h, -1, got.data(), 1), VDSMB3C_E_INVALID);
        EXPECT_EQ(vdsmb3c_read_at(h, 0, got.data(), -1), VDSMB3C_E_INVALID);
        EXPECT_EQ(vdsmb3c_read_at(h, 0, nullptr, 1), VDSMB3C_E_INVALID);
        vdsmb3c_close(h);
    }
    // The empty file: nothing to read at offset 0 either.
    int h = vdsmb3c_open(be()->files_share().c_str(), "sizes/zero.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    unsigned char b[4];
    EXPECT_EQ(vdsmb3c_size(h), 0);
    EXPECT_EQ(vdsmb3c_read_at(h, 0, b, 4), 0);
    vdsmb3c_close(h);
}

// Two open files and a listing share one session. Mixing them shows that neither the other handle
// nor a directory request disturbs a file's data or position.
TEST_P(FilesSuite, ReadsTwoFilesAlternatelyAcrossAListing) {
    connect_user();
    const Fixture &fx = be()->fixture();
    const FxEntry &a = *fx.find("sizes/b65537.bin"), &b = *fx.find("sizes/big.bin");
    int ha = vdsmb3c_open(be()->files_share().c_str(), a.path.c_str());
    int hb = vdsmb3c_open(be()->files_share().c_str(), b.path.c_str());
    ASSERT_GT(ha, 0);
    ASSERT_GT(hb, 0);
    ASSERT_NE(ha, hb);
    unsigned char g[512], w[512];
    // The step is odd on purpose of coverage: offsets 0, 16411, 32822 and 49233 are read, and the
    // next, 65644, ends the loop. The last read stops at 49745, still inside both files.
    for (long long off = 0; off < 65537; off += 16411) {
        for (const FxEntry *f : {&a, &b}) {
            int h = f == &a ? ha : hb;
            ASSERT_EQ(vdsmb3c_read_at(h, off, g, 512), 512);
            be()->expected_bytes(*f, off, 512, w);
            EXPECT_EQ(0, memcmp(g, w, 512)) << f->path << " at " << off;
        }
        // Listing between the rounds replaces the listing state while both handles stay open.
        ASSERT_GE(vdsmb3c_list(be()->files_share().c_str(), "docs"), 0);
    }
    vdsmb3c_close(ha);
    vdsmb3c_close(hb);
}

TEST_P(FilesSuite, ShareArgumentMayCarryAFolder) {
    connect_user();
    const std::string s = be()->files_share();
    const FxEntry &f = *be()->fixture().find("docs/nested/deeper/leaf.txt");
    // The share argument may carry the first part of the path, with either kind of slash. Every
    // pair here names the same file, which the size confirms.
    for (auto [share, path] : std::vector<std::pair<std::string, std::string>>{
             {s, f.path}, {"/" + s + "/", "/" + f.path}, {s + "/docs/nested", "deeper/leaf.txt"},
             {s + "\\docs", "nested\\deeper\\leaf.txt"}}) {
        int h = vdsmb3c_open(share.c_str(), path.c_str());
        ASSERT_GT(h, 0) << share << " " << path << ": " << vdsmb3c_last_error();
        EXPECT_EQ(vdsmb3c_size(h), f.size);
        vdsmb3c_close(h);
    }
}

TEST_P(FilesSuite, MissingObjectsAndWrongKinds) {
    connect_user();
    const std::string s = be()->files_share();
    // Each case has the operation, the path, the NTSTATUS the server should give and the text the
    // message starts with. Statuses on which servers differ come from the backend.
    struct Case {
        bool list;
        const char *path;
        unsigned status;
        const char *what;
    } cases[] = {
        {false, "no-such-file.txt", 0xC0000034u, "OPEN FILE"},
        {false, "no-such-folder/file.txt", be()->status_missing_parent(), "OPEN FILE"},
        {false, "docs", be()->status_folder_as_file(), "OPEN FILE"},
        {false, "docs/nested", be()->status_folder_as_file(), "OPEN FILE"},
        {true, "no-such-folder", 0xC0000034u, "OPEN DIR"},
        {true, "top.txt", be()->status_file_as_folder(), "OPEN DIR"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // A failed open must not use up one of the 64 handle slots, so the count is compared
        // before and after.
        int handles = vd3ct_ses()->s.n_handles;
        int rc = c.list ? vdsmb3c_list(s.c_str(), c.path) : vdsmb3c_open(s.c_str(), c.path);
        EXPECT_EQ(rc, VDSMB3C_E_NOTFOUND) << vdsmb3c_last_error();
        std::string msg = vdsmb3c_last_error();
        char tail[32];
        // The message ends its status in this form, such as (0xc0000034), so one text carries the
        // operation, the name of the status and its number.
        snprintf(tail, sizeof tail, "(0x%08x)", c.status);
        EXPECT_EQ(msg.rfind(c.what, 0), 0u) << msg;
        EXPECT_NE(msg.find(vdsmb3c_ntstatus_name(c.status)), std::string::npos) << msg;
        EXPECT_NE(msg.find(tail), std::string::npos) << msg;
        EXPECT_EQ(vdsmb3c_last_ntstatus(), c.status);
        EXPECT_EQ(vd3ct_ses()->s.n_handles, handles);
    }
    // Samba's OBJECT_NAME_NOT_FOUND carries the short name OBJECT_NOT_FOUND.
    EXPECT_STREQ(vdsmb3c_ntstatus_name(0xC0000034u), "OBJECT_NOT_FOUND");
    // A share that does not exist.
    EXPECT_EQ(vdsmb3c_list("no-such-share", ""), VDSMB3C_E_NOTFOUND) << vdsmb3c_last_error();
    // The missing share is checked through the status name in the message, since backends may
    // answer with different codes.
    EXPECT_NE(std::string(vdsmb3c_last_error()).find(vdsmb3c_ntstatus_name(be()->status_missing_share())),
              std::string::npos)
        << vdsmb3c_last_error();
}

TEST_P(FilesSuite, PathRuleErrorsSendNothing) {
    connect_user();
    const std::string s = be()->files_share();
    // One byte over the limit and exactly at it: s81 must be refused locally, while s80 has to get
    // as far as the server.
    const std::string s81(81, 'a'), s80(80, 'b');
    // Each case pairs an input with its exact error text. The literal with \x01 is split in two
    // because a hex escape takes all the hex digits that follow, so an adjoining b would turn it
    // into the single byte 0x1b.
    struct Case {
        bool list;
        std::string share;
        std::string path;
        int code;
        const char *msg;
    } cases[] = {
        {false, s, "", VDSMB3C_E_INVALID, "empty file path"},
        {false, s, "/", VDSMB3C_E_INVALID, "empty file path"},
        {false, "", "x", VDSMB3C_E_INVALID, "empty share name"},
        {false, "//\\", "x", VDSMB3C_E_INVALID, "the path does not name a share"},
        {false, s81, "x", VDSMB3C_E_INVALID, "share name longer than 80 bytes"},
        {false, s, "docs/../top.txt", VDSMB3C_E_INVALID, "\"..\" is not a valid name component"},
        {false, s, "./top.txt", VDSMB3C_E_INVALID, "\".\" is not a valid name component"},
        {false, s, "docs/a\x01" "b", VDSMB3C_E_INVALID, "control byte in a name component"},
        {false, s, std::string(256, 'n'), VDSMB3C_E_INVALID, "name component longer than 255 UTF-16 code units"},
        {false, s + "/..", "x", VDSMB3C_E_INVALID, "\"..\" is not a valid name component"},
        {true, s, "docs/..", VDSMB3C_E_INVALID, "\"..\" is not a valid name component"},
        {true, "", "", VDSMB3C_E_INVALID, "empty share name"},
        {true, s81 + "/x", "", VDSMB3C_E_INVALID, "share name longer than 80 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(shown(c.share) + " | " + shown(c.path));
        // The frame counter proves that the rule was applied before anything was sent; the error
        // code alone could also come from a server's answer.
        long long frames = vdsmb3c_frame_count();
        int rc = c.list ? vdsmb3c_list(c.share.c_str(), c.path.c_str())
                        : vdsmb3c_open(c.share.c_str(), c.path.c_str());
        EXPECT_EQ(rc, c.code);
        EXPECT_STREQ(vdsmb3c_last_error(), c.msg);
        EXPECT_EQ(vdsmb3c_frame_count(), frames);
    }
    // Null pointers are reported as invalid arguments, like empty strings.
    EXPECT_EQ(vdsmb3c_open(s.c_str(), nullptr), VDSMB3C_E_INVALID);
    EXPECT_EQ(vdsmb3c_open(nullptr, "x"), VDSMB3C_E_INVALID);
    // An 80-byte share name passes the rules and reaches the server.
    EXPECT_EQ(vdsmb3c_open(s80.c_str(), "x"), VDSMB3C_E_NOTFOUND) << vdsmb3c_last_error();
}

TEST_P(FilesSuite, HandleReuseAndTheLimitOf64) {
    connect_user();
    const std::string s = be()->files_share();
    std::vector<int> hs;
    // Handles start at 1 and are given out in order, so 0 is free to mean no handle. Each one gets
    // a different file, which lets the later reads tell them apart.
    for (int i = 0; i < 64; i++) {
        char p[80];
        snprintf(p, sizeof p, "many/file-%05d-with-a-longer-name.dat", i);
        int h = vdsmb3c_open(s.c_str(), p);
        ASSERT_EQ(h, i + 1) << vdsmb3c_last_error();
        hs.push_back(h);
    }
    EXPECT_EQ(vd3ct_ses()->s.n_handles, 64);
    long long frames = vdsmb3c_frame_count();
    // The table is full, so the 65th open must fail before a CREATE is sent. Otherwise the server
    // would hold an open file that no handle refers to.
    EXPECT_EQ(vdsmb3c_open(s.c_str(), "top.txt"), VDSMB3C_E_LIMIT);
    EXPECT_STREQ(vdsmb3c_last_error(), "too many open files (64)");
    EXPECT_EQ(vdsmb3c_frame_count(), frames) << "a full table must not open anything on the server";
    vdsmb3c_close(7);
    EXPECT_EQ(vdsmb3c_size(7), VDSMB3C_E_INVALID);
    // The freed slot is used again, so the number 7 now stands for another file, and the size of
    // 42 shows that nothing of the old one is left.
    EXPECT_EQ(vdsmb3c_open(s.c_str(), "top.txt"), 7);
    EXPECT_EQ(vdsmb3c_size(7), 42);
    unsigned char b[42], w[42];
    ASSERT_EQ(vdsmb3c_read_at(7, 0, b, 42), 42);
    be()->expected_bytes(*be()->fixture().find("top.txt"), 0, 42, w);
    EXPECT_EQ(0, memcmp(b, w, 42));
    // Every other handle still reads its own file.
    unsigned char c[100];
    // Handle 64 belongs to file index 63, and 63 % 97 is 63. Asking for 100 bytes must therefore
    // give 63, not the 42 of top.txt.
    ASSERT_EQ(vdsmb3c_read_at(64, 0, c, 100), 63 % 97);
    // hs still contains 7, which closes the reopened top.txt as well, so the count must drop to 0.
    for (int h : hs)
        vdsmb3c_close(h);
    EXPECT_EQ(vd3ct_ses()->s.n_handles, 0);
    frames = vdsmb3c_frame_count();
    // A handle already closed, the value 0 and one past the table are all ignored without a
    // request.
    vdsmb3c_close(7);
    vdsmb3c_close(0);
    vdsmb3c_close(65);
    EXPECT_EQ(vdsmb3c_frame_count(), frames);
    EXPECT_EQ(vdsmb3c_size(0), VDSMB3C_E_INVALID);
    EXPECT_EQ(vdsmb3c_size(65), VDSMB3C_E_INVALID);
}

TEST_P(FilesSuite, HandlesEndWithTheSession) {
    connect_user();
    int h = vdsmb3c_open(be()->files_share().c_str(), "top.txt");
    ASSERT_GT(h, 0);
    vdsmb3c_disconnect();
    unsigned char b[4];
    // A handle the session's end closed says so, unlike one never opened.
    EXPECT_EQ(vdsmb3c_read_at(h, 0, b, 4), VDSMB3C_E_NOSESSION);
    EXPECT_NE(strstr(vdsmb3c_last_error(), "closed when its session ended"), nullptr)
        << vdsmb3c_last_error();
    EXPECT_EQ(vdsmb3c_size(h), VDSMB3C_E_NOSESSION);
    // The neighbouring handle was not opened in this session and gets the ordinary error.
    EXPECT_EQ(vdsmb3c_read_at(h + 1, 0, b, 4), VDSMB3C_E_INVALID);
    EXPECT_STREQ(vdsmb3c_last_error(), "bad handle");
    vdsmb3c_close(h); // the host lets go of it: from now on a handle like any other
    EXPECT_EQ(vdsmb3c_read_at(h, 0, b, 4), VDSMB3C_E_INVALID);
    EXPECT_EQ(vdsmb3c_open(be()->files_share().c_str(), "top.txt"), VDSMB3C_E_NOSESSION);
    EXPECT_EQ(vdsmb3c_list(be()->files_share().c_str(), ""), VDSMB3C_E_NOSESSION);
    EXPECT_EQ(vdsmb3c_shares(), VDSMB3C_E_NOSESSION);
    // With no session the listing text is a bare empty array, without the items member that
    // parse_listing requires.
    EXPECT_STREQ(vdsmb3c_list_json(), "[]");
}

// ---- sessions -------------------------------------------------------------

// Value of a member of the session report, as JSON text.
inline std::string report_member(const std::string &rep, const char *key) {
    // The value is returned as JSON text, so strings keep their quotes: a caller compares with
    // "\"3.1.1\"" but with plain true. Both fallback texts are not valid JSON and cannot match an
    // expected value.
    yyjson_doc *d = yyjson_read(rep.data(), rep.size(), 0);
    if (!d)
        return "<not JSON>";
    yyjson_val *v = yyjson_obj_get(yyjson_doc_get_root(d), key);
    std::string out = "<missing>";
    if (v) {
        char *t = yyjson_val_write(v, 0, nullptr);
        if (t) {
            out = t;
            // yyjson_val_write allocates its result with malloc, and the caller has to free it.
            free(t);
        }
    }
    yyjson_doc_free(d);
    return out;
}

TEST_P(FilesSuite, SessionReportOfAUserSession) {
    connect_user();
    int d = be()->expected_dialect();
    std::string rep = vdsmb3c_session_json();
    const char *dname = d == 0x0311 ? "\"3.1.1\"" : d == 0x0302 ? "\"3.0.2\"" : d == 0x0300 ? "\"3.0\"" : "\"2.1\"";
    EXPECT_EQ(report_member(rep, "dialect"), dname) << rep;
    char hex[16];
    snprintf(hex, sizeof hex, "\"0x%04x\"", d);
    EXPECT_EQ(report_member(rep, "dialect_hex"), hex);
    EXPECT_EQ(report_member(rep, "signing"), "true") << rep;
    // The signing algorithm follows from the dialect below 3.1.1. At 3.1.1 it is negotiated, so no
    // particular one is expected.
    if (d < 0x0300) {
        EXPECT_EQ(report_member(rep, "sign_algo"), "\"HMAC\"");
    } else if (d < 0x0311) {
        EXPECT_EQ(report_member(rep, "sign_algo"), "\"CMAC\"");
    }
    EXPECT_EQ(report_member(rep, "cipher"), d == 0x0311   ? "\"AES-128-GCM\""
                                            : d >= 0x0300 ? "\"AES-128-CCM\""
                                                          : "\"none\"")
        << rep;
    EXPECT_EQ(report_member(rep, "encrypted"), "false");
    EXPECT_EQ(report_member(rep, "preauth_311"), d == 0x0311 ? "true" : "false");
    EXPECT_EQ(report_member(rep, "guest"), "false");
    std::string guid = report_member(rep, "server_guid");
    // Sixteen characters and the two quotes make 18. A GUID of zeros would mean the server's value
    // was not taken over.
    EXPECT_EQ(guid.size(), 18u) << guid;
    EXPECT_NE(guid, "\"0000000000000000\"");
    EXPECT_NE(report_member(rep, "max_read"), "0");
    // The negotiate is validated on 3.0 and 3.0.2, and on 2.x when the
    // client offered 3.x (a downgrade the server may be able to confirm).
    int n = vdsmb3c_shares();
    ASSERT_GE(n, 0) << vdsmb3c_last_error();
    // Read again after the enumeration, because the share count and the validation flag are
    // compared with the state from here on.
    rep = vdsmb3c_session_json();
    // The highest dialect the client offered. A 2.1 session counts as a downgrade only if more was
    // offered: with 0x0302 in the offer it should be validated, with 0x0210 alone not.
    unsigned offered_max = 0;
    for (int i = 0; i < vd3ct_ses()->conn.neg_offer.n_dialects && i < 8; i++)
        offered_max = std::max<unsigned>(offered_max, vd3ct_ses()->conn.neg_offer.dialects[i]);
    // 3.1.1 is missing here because its preauth integrity hash already protects the negotiate. The
    // backend has its own say below, as a server may not support the validation.
    bool validates = d == 0x0300 || d == 0x0302 || (d < 0x0300 && offered_max > (unsigned)d);
    EXPECT_EQ(report_member(rep, "validate_negotiate"),
              validates && be()->validates_negotiate() ? "true" : "false")
        << rep;
    EXPECT_EQ(report_member(rep, "shares"), std::to_string(n));
    // Members in their order, compact.
    const char *keys[] = {"dialect", "dialect_hex", "signing", "sign_algo", "cipher", "encrypted",
                          "preauth_311", "validate_negotiate", "guest", "server_guid", "max_read", "shares"};
    // Each key must be found no earlier than the one before it, which fixes the order of the
    // members.
    size_t pos = 0;
    for (const char *k : keys) {
        size_t at = rep.find(std::string("\"") + k + "\":");
        ASSERT_NE(at, std::string::npos) << k;
        EXPECT_GE(at, pos) << k;
        pos = at;
    }
    // No spaces at all: the report is compact, and the values in it contain none either.
    EXPECT_EQ(rep.find(' '), std::string::npos);
}

TEST_P(FilesSuite, GuestSession) {
    if (be()->guest_share().empty())
        GTEST_SKIP() << "no guest share on this backend";
    int rc = be()->connect_guest();
    ASSERT_EQ(rc, 0) << vdsmb3c_last_error() << be()->diagnostics();
    std::string rep = vdsmb3c_session_json();
    EXPECT_EQ(report_member(rep, "guest"), "true") << rep;
    int n = vdsmb3c_shares();
    // A lower bound only, as a server may show a guest more shares than the fixture defines.
    EXPECT_GE(n, 3) << vdsmb3c_last_error() << be()->diagnostics();
    const Fixture &fx = be()->small_fixture();
    expect_listing(be()->guest_share(), fx, "");
    expect_listing(be()->guest_share(), fx, "names");
    expect_file(be()->guest_share(), *fx.find("sizes/b65537.bin"));
    // Optional, as not every backend has such a share. Where it exists, the guest must get an
    // authorization error and not a missing share.
    if (!be()->user_only_share().empty()) {
        rc = vdsmb3c_list(be()->user_only_share().c_str(), "");
        EXPECT_EQ(rc, VDSMB3C_E_AUTH) << vdsmb3c_last_error();
    }
}

// The same logon as connect_user, but with the settings given as one JSON document from the
// backend.
TEST_P(FilesSuite, ConnectsFromASettingsDocument) {
    std::string doc = be()->settings_user();
    ASSERT_EQ(vdsmb3c_connect_json(doc.c_str()), 0) << vdsmb3c_last_error() << be()->diagnostics();
    EXPECT_EQ(vd3ct_ses()->conn.dialect, be()->expected_dialect());
    EXPECT_GT(vdsmb3c_list(be()->files_share().c_str(), "docs"), 0) << vdsmb3c_last_error();
    // A refused settings document leaves that session alone.
    EXPECT_EQ(vdsmb3c_connect_json("{\"HostName\":\"\"}"), VDSMB3C_E_INVALID);
    EXPECT_STREQ(vdsmb3c_last_error(), "settings: HostName is required");
    EXPECT_GT(vdsmb3c_list(be()->files_share().c_str(), "docs"), 0) << vdsmb3c_last_error();
}

// ---- limits (one backend is enough) --------------------------------------

TEST_P(FilesLimitsSuite, TreeCacheHoldsEightShares) {
    std::vector<std::string> spare = be()->spare_shares();
    if (spare.size() < 8)
        GTEST_SKIP() << "the backend has too few shares";
    connect_user();
    // The files share takes the first of the eight tree slots, and the seven spare shares below,
    // with one item each, fill the others.
    ASSERT_EQ(vdsmb3c_list(be()->files_share().c_str(), ""), visible_count(be()->fixture(), ""))
        << vdsmb3c_last_error();
    for (size_t i = 0; i < 7; i++)
        ASSERT_EQ(vdsmb3c_list(spare[i].c_str(), ""), 1) << spare[i] << ": " << vdsmb3c_last_error();
    EXPECT_EQ(vd3ct_ses()->s.n_trees, 8);
    // The same names in another case come from the cache.
    std::string upper = be()->files_share();
    for (char &c : upper)
        c = (char)toupper((unsigned char)c);
    EXPECT_GT(vdsmb3c_list(upper.c_str(), ""), 0) << vdsmb3c_last_error();
    EXPECT_EQ(vd3ct_ses()->s.n_trees, 8);
    long long frames = vdsmb3c_frame_count();
    // The ninth share is refused before a request is sent, as the unchanged frame count shows. No
    // cached tree is dropped to make room for it.
    EXPECT_EQ(vdsmb3c_list(spare[7].c_str(), ""), VDSMB3C_E_LIMIT);
    EXPECT_STREQ(vdsmb3c_last_error(), "more than 8 trees on one session");
    EXPECT_EQ(vdsmb3c_frame_count(), frames);
    // The cached trees keep working.
    int h = vdsmb3c_open(spare[0].c_str(), ("in-" + spare[0] + ".txt").c_str());
    EXPECT_GT(h, 0) << vdsmb3c_last_error();
    vdsmb3c_close(h);
}

TEST_P(FilesLimitsSuite, ListingStopsAt50000Items) {
    if (!be()->has_cap())
        GTEST_SKIP() << "no cap folder on this backend";
    connect_user();
    int n = vdsmb3c_list(be()->files_share().c_str(), "cap");
    // Reaching the limit is a success with exactly 50000 items, not an error, and the listing
    // counts as finished.
    ASSERT_EQ(n, 50000) << vdsmb3c_last_error();
    EXPECT_EQ(vd3ct_ses()->s.list.done, 1);
    // The listing may stop before it has met every hidden entry, so the count can be below
    // kCapHidden but not above it.
    EXPECT_LE(vdsmb3c_list_hidden_count(), kCapHidden);
    std::vector<ListedItem> items;
    std::string why;
    ASSERT_TRUE(parse_listing(vdsmb3c_list_json(), &items, &why)) << why;
    ASSERT_EQ(items.size(), 50000u);
    // Collecting the names shows that the 50000 items are distinct, so no reply was counted twice
    // on the way to the limit.
    std::set<std::string> names;
    for (const ListedItem &li : items) {
        EXPECT_TRUE(li.name.size() == 6 && li.name[0] == 'c') << li.name;
        EXPECT_EQ(li.path, "cap/" + li.name);
        names.insert(li.name);
    }
    EXPECT_EQ(names.size(), 50000u);
    // The last valid index is 49999; 50000 is already out of range and gives an empty string.
    EXPECT_EQ(vdsmb3c_item_json(50000), std::string());
    EXPECT_NE(std::string(vdsmb3c_item_json(49999)).find("\"path\":\"cap/c"), std::string::npos);
}

TEST_P(FilesLimitsSuite, ManyFilesArriveOverSeveralReplies) {
    connect_user();
    // Taken after the logon, so its frames do not count towards the minimum of six below.
    long long frames = vdsmb3c_frame_count();
    int n = vdsmb3c_list(be()->files_share().c_str(), "many");
    ASSERT_EQ(n, kManyFiles) << vdsmb3c_last_error();
    // CREATE, several QUERY_DIRECTORY, the final one, CLOSE.
    EXPECT_GE(vdsmb3c_frame_count() - frames, 2 + 4) << "expected several directory replies";
}

} // namespace vd3ct
