// No copy of the password survives in the library's memory: not while a
// session is up (only its NT hash is held), not after vdsmb3c_disconnect,
// after a failed connect or after a content-handler call (which connects and
// disconnects each time); and the NT hash is gone once the session is. The
// process's writable memory is scanned for the password in UTF-8 and in
// UTF-16LE and for the NT hash; the test's own copies live in one mapping
// the scan leaves out, and the fake server's user table (the server's copy)
// is left out as well.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "memscan.h"
#include "vd3c_fake/fake.h"
#include "vdrch.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"
#include "session_ref.h"

namespace {

using vd3ct::SecretArea;

class PasswordWipe : public testing::Test {
protected:
    SecretArea area;
    char *pw = nullptr;
    const uint8_t *pw16 = nullptr;
    size_t pw16_n = 0;
    uint8_t *nth = nullptr;
    char *tree = nullptr;
    std::vector<std::pair<const void *, size_t>> skip_;

    void SetUp() override
    {
        // Built from two halves at run time: no literal holds the whole.
        pw = area.text({"Vw1pe-Zq8", "-K3ys-7x!"});
        ASSERT_NE(pw, nullptr);
        pw16 = area.utf16le(pw, &pw16_n);
        nth = area.bytes(16);
        ASSERT_EQ(vd3c_ntlm_nt_hash(pw, nth), 0);
        tree = area.text({R"({"users":[{"name":"alice","pass":")", pw,
                          R"("}],"shares":[{"name":"media","root":[{"name":"a.txt","text":"hi"}]}]})"});
        ASSERT_EQ(vdsmb3c_use_fake(tree), 0);
        memset(tree, 0, strlen(tree)); // the test's copy of the tree goes now
        skip_ = server_copy();
        skip_.reserve(8);
    }
    void TearDown() override
    {
        vdsmb3c_disconnect();
        vdsmb3c_use_sockets();
    }

    // The server's own table of users, which holds the password by design.
    std::vector<std::pair<const void *, size_t>> server_copy() const
    {
        return {{vd3c_fake::F.us, (size_t)(vd3c_fake::F.nus + 1) * sizeof(vd3c_fake::fuser)}};
    }
    // Counted before anything of the check allocates (a message, a trace):
    // the scan must read freed memory as the library left it.
    void expect_no_password(const char *when)
    {
        std::vector<uintptr_t> w8, w16;
        w8.reserve(64);
        w16.reserve(64);
        size_t n8 = area.count_copies((const uint8_t *)pw, strlen(pw), skip_, &w8);
        size_t n16 = area.count_copies(pw16, pw16_n, skip_, &w16);
        SCOPED_TRACE(when);
        EXPECT_EQ(n8, 0u) << SecretArea::describe(w8);
        EXPECT_EQ(n16, 0u) << SecretArea::describe(w16);
    }
    void expect_no_hash(const char *when)
    {
        std::vector<uintptr_t> w;
        w.reserve(64);
        size_t n = area.count_copies(nth, 16, skip_, &w);
        SCOPED_TRACE(when);
        EXPECT_EQ(n, 0u) << SecretArea::describe(w);
    }
    // The NT hash held by the session, and nowhere else.
    void expect_hash_only_in_session()
    {
        std::vector<std::pair<const void *, size_t>> skip = skip_;
        skip.push_back({vd3ct_ses()->s.nt_hash, sizeof vd3ct_ses()->s.nt_hash});
        std::vector<uintptr_t> w;
        EXPECT_EQ(area.count_copies(nth, 16, skip, &w), 0u) << SecretArea::describe(w);
        EXPECT_EQ(memcmp(vd3ct_ses()->s.nt_hash, nth, 16), 0);
    }
    // A JSON settings document with the password, in the area.
    char *settings(const char *user, const char *extra = "")
    {
        return area.text({R"({"HostName":"fake","UserName":")", user, R"(","Password":")", pw,
                          "\"", extra, "}"});
    }
};

TEST_F(PasswordWipe, ScannerFindsWhatItLooksFor)
{
    // A copy the scan may see: found in both encodings.
    std::vector<uint8_t> *plain = new std::vector<uint8_t>(pw, pw + strlen(pw));
    std::vector<uint8_t> *wide = new std::vector<uint8_t>(pw16, pw16 + pw16_n);
    EXPECT_EQ(area.count_copies((const uint8_t *)pw, strlen(pw), skip_), 1u);
    EXPECT_EQ(area.count_copies(pw16, pw16_n, skip_), 1u);
    vd3c_wipe(plain->data(), plain->size());
    vd3c_wipe(wide->data(), wide->size());
    delete plain;
    delete wide;
    expect_no_password("after the test's copies are wiped");
}

TEST_F(PasswordWipe, SessionConnectAndDisconnect)
{
    ASSERT_EQ(vdsmb3c_connect("fake", 0, "", "alice", pw), 0) << vdsmb3c_last_error();
    EXPECT_GT(vdsmb3c_list("media", ""), 0) << vdsmb3c_last_error();
    expect_no_password("while the session is up");
    expect_hash_only_in_session();
    vdsmb3c_disconnect();
    expect_no_password("after vdsmb3c_disconnect");
    expect_no_hash("after vdsmb3c_disconnect");
}

TEST_F(PasswordWipe, FailedConnects)
{
    // Refused by the server (no such user), then no server at all.
    EXPECT_EQ(vdsmb3c_connect("fake", 0, "", "bob", pw), VDSMB3C_E_AUTH);
    expect_no_password("after a refused logon");
    expect_no_hash("after a refused logon");
    vdsmb3c_use_sockets();
    EXPECT_EQ(vdsmb3c_connect("127.0.0.1", 1, "", "alice", pw), VDSMB3C_E_NETWORK);
    expect_no_password("after a connect that found no server");
    expect_no_hash("after a connect that found no server");
}

TEST_F(PasswordWipe, SettingsDocuments)
{
    char *doc = settings("alice");
    ASSERT_EQ(vdsmb3c_connect_json(doc), 0) << vdsmb3c_last_error();
    expect_no_password("while a session from a document is up");
    vdsmb3c_disconnect();
    expect_no_password("after the document's session");
    expect_no_hash("after the document's session");
    // A document repeating the member, and one that is refused.
    char *twice = area.text({R"({"HostName":"fake","UserName":"alice","Password":")", pw,
                             R"(","Password":")", pw, "\"}"});
    EXPECT_EQ(vdsmb3c_connect_json(twice), 0) << vdsmb3c_last_error();
    vdsmb3c_disconnect();
    char *bad = settings("alice", R"(,"Port":"x")");
    EXPECT_EQ(vdsmb3c_connect_json(bad), VDSMB3C_E_INVALID);
    expect_no_password("after repeated and refused documents");
    expect_no_hash("after repeated and refused documents");
}

TEST_F(PasswordWipe, AfterEachHandlerCall)
{
    const vdrch_handler *h = vdrch_get();
    static char out[65536];
    char *good = settings("alice");
    char *refused = settings("bob");
    struct Call {
        const char *name;
        int (*run)(const vdrch_handler *, const char *, char *, int);
        const char *doc_kind; // "good" or "refused"
    } calls[] = {
        {"validate", [](const vdrch_handler *hh, const char *s, char *o, int c) {
             return hh->validate(nullptr, s, o, c);
         }, "good"},
        {"list shares", [](const vdrch_handler *hh, const char *s, char *o, int c) {
             return hh->list(nullptr, s, "/", o, c);
         }, "good"},
        {"list folder", [](const vdrch_handler *hh, const char *s, char *o, int c) {
             return hh->list(nullptr, s, "media", o, c);
         }, "good"},
        {"stream url", [](const vdrch_handler *hh, const char *s, char *o, int c) {
             return hh->stream_url(nullptr, s, "{\"path\":\"media/a.txt\",\"folder\":false}", o, c);
         }, "good"},
        {"refused validate", [](const vdrch_handler *hh, const char *s, char *o, int c) {
             return hh->validate(nullptr, s, o, c);
         }, "refused"},
    };
    for (const Call &c : calls) {
        bool ok = strcmp(c.doc_kind, "good") == 0;
        int rc = c.run(h, ok ? good : refused, out, sizeof out);
        if (ok)
            EXPECT_EQ(rc, VDRCH_OK) << c.name << ": " << out;
        else
            EXPECT_NE(rc, VDRCH_OK) << c.name;
        expect_no_password(c.name);
        expect_no_hash(c.name);
    }
}

} // namespace
