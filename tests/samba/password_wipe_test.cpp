// Against a real Samba smbd: after signed, encrypted and 2.1 sessions end,
// after a refused logon and after each content-handler call, no copy of the
// password (UTF-8 or UTF-16LE) and none of its NT hash remains in the
// process's writable memory. The test's own copies live in one mapping the
// scan leaves out; the harness's single copy of the account's password is
// left out by address.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "memscan.h"
#include "samba.h"
#include "vdrch.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"

namespace {

using vd3ct::SecretArea;

class SambaPasswordWipe : public testing::Test {
protected:
    const vd3ct::Samba *smb = nullptr;
    SecretArea area;
    char *pw = nullptr;
    const uint8_t *pw16 = nullptr;
    size_t pw16_n = 0;
    uint8_t *nth = nullptr;
    std::vector<std::pair<const void *, size_t>> skip_;

    void SetUp() override
    {
        std::string why;
        smb = vd3ct::samba_default(&why);
        ASSERT_NE(smb, nullptr) << why;
        unsetenv("VDSMB3C_DIALECTS");
        vdsmb3c_use_sockets();
        pw = area.text({vd3ct::samba_password()});
        pw16 = area.utf16le(pw, &pw16_n);
        nth = area.bytes(16);
        ASSERT_EQ(vd3c_ntlm_nt_hash(pw, nth), 0);
        skip_ = harness_copy();
    }
    void TearDown() override
    {
        vdsmb3c_disconnect();
        unsetenv("VDSMB3C_DIALECTS");
        if (HasFailure())
            fprintf(stderr, "smbd log tail:\n%s\n", smb ? smb->log_tail(3000).c_str() : "");
    }
    std::vector<std::pair<const void *, size_t>> harness_copy() const
    {
        return {{vd3ct::samba_password(), 40}};
    }
    // Counted before anything of the check allocates (a message, a trace):
    // the scan must read freed memory as the library left it.
    void expect_nothing_left(const char *when)
    {
        std::vector<uintptr_t> w8, w16, wh;
        w8.reserve(64);
        w16.reserve(64);
        wh.reserve(64);
        size_t n8 = area.count_copies((const uint8_t *)pw, strlen(pw), skip_, &w8);
        size_t n16 = area.count_copies(pw16, pw16_n, skip_, &w16);
        size_t nh = area.count_copies(nth, 16, skip_, &wh);
        SCOPED_TRACE(when);
        EXPECT_EQ(n8, 0u) << SecretArea::describe(w8);
        EXPECT_EQ(n16, 0u) << SecretArea::describe(w16);
        EXPECT_EQ(nh, 0u) << SecretArea::describe(wh);
    }
    char *settings(const char *user)
    {
        std::string head = "{\"HostName\":\"127.0.0.1\",\"Port\":" + std::to_string(smb->port) +
                           ",\"UserName\":\"" + user + "\",\"Password\":\"";
        return area.text({head.c_str(), pw, "\"}"});
    }
};

TEST_F(SambaPasswordWipe, SessionsOfEveryKind)
{
    struct Case {
        const char *name;
        const char *dialects; // nullptr: the default offer (3.1.1 signed)
        const char *share;
        const char *file;
    } cases[] = {
        {"3.1.1 signed", nullptr, "private", nullptr},
        {"3.1.1 encrypted share", nullptr, "secure", nullptr},
        {"3.0.2", "302", "private", nullptr},
        {"2.1", "2", "private", nullptr},
    };
    for (const Case &c : cases) {
        if (c.dialects)
            setenv("VDSMB3C_DIALECTS", c.dialects, 1);
        else
            unsetenv("VDSMB3C_DIALECTS");
        ASSERT_EQ(vdsmb3c_connect("127.0.0.1", smb->port, "", vd3ct::samba_user(), pw), 0)
            << c.name << ": " << vdsmb3c_last_error();
        EXPECT_GE(vdsmb3c_list(c.share, ""), 0) << c.name << ": " << vdsmb3c_last_error();
        {
            std::vector<uintptr_t> w;
            w.reserve(64);
            size_t n = area.count_copies((const uint8_t *)pw, strlen(pw), skip_, &w);
            EXPECT_EQ(n, 0u) << c.name << ", while the session is up: " << SecretArea::describe(w);
        }
        vdsmb3c_disconnect();
        expect_nothing_left(c.name);
    }
}

TEST_F(SambaPasswordWipe, RefusedLogon)
{
    EXPECT_EQ(vdsmb3c_connect("127.0.0.1", smb->port, "", "nosuchuser", pw), VDSMB3C_E_AUTH)
        << vdsmb3c_last_error();
    expect_nothing_left("after LOGON_FAILURE");
    char *doc = settings("nosuchuser");
    EXPECT_EQ(vdsmb3c_connect_json(doc), VDSMB3C_E_AUTH) << vdsmb3c_last_error();
    expect_nothing_left("after LOGON_FAILURE from a settings document");
}

TEST_F(SambaPasswordWipe, AfterEachHandlerCall)
{
    const vdrch_handler *h = vdrch_get();
    static char out[65536];
    char *doc = settings(vd3ct::samba_user());
    ASSERT_EQ(h->validate(nullptr, doc, out, sizeof out), VDRCH_OK) << out;
    expect_nothing_left("after validate");
    ASSERT_EQ(h->list(nullptr, doc, "/", out, sizeof out), VDRCH_OK) << out;
    expect_nothing_left("after listing the shares");
    ASSERT_EQ(h->list(nullptr, doc, "private", out, sizeof out), VDRCH_OK) << out;
    expect_nothing_left("after listing a folder");
    char *wrong = settings("nosuchuser");
    EXPECT_NE(h->validate(nullptr, wrong, out, sizeof out), VDRCH_OK) << out;
    expect_nothing_left("after a refused validate");
}

} // namespace
