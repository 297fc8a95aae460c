// A user logon that the server answers with only a guest or null session
// (the fake server's guest_map switch: SessionFlags IS_GUEST, IS_NULL or
// both, whatever the password): refused with -3 on every dialect and with
// every signing setting, unless VDSMB3C_INSECURE_GUEST allows insecure guest
// logons; then the session is a guest session in every respect (unsigned,
// reported as guest) and serves the shares a guest may use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"
#include "session_ref.h"

namespace {

const char *kTree = R"({
  "users": [{"name": "alice", "pass": "wonderland"}],
  "guest": true,
  "shares": [{"name": "media", "root": [{"name": "hello.txt", "text": "hello guest"}]}]
})";

const char *const kVars[] = {"VDSMB3C_INSECURE_GUEST", "VDSMB3C_NOSIGN", "VDSMB3C_RECONNECT"};

class GuestFallback : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char *k : kVars)
            unsetenv(k);
        ASSERT_EQ(0, vdsmb3c_use_fake(kTree)) << vdsmb3c_last_error();
    }
    void TearDown() override
    {
        vdsmb3c_disconnect();
        vdsmb3c_fake_set_fault("guest_map", 0);
        vdsmb3c_fake_set_fault("dialect_3", 0);
        for (const char *k : kVars)
            unsetenv(k);
    }
    static std::string report() { return vdsmb3c_session_json(); }
};

struct MapCase {
    int map;       // guest_map: 1 IS_GUEST, 2 IS_NULL, 3 both
    int dialect_3; // 0: the fake stops at 2.1
    const char *pass;
};

constexpr MapCase kCases[] = {
    {1, 311, "wonderland"}, {2, 311, "wonderland"}, {3, 311, "Wr0ng-9"},
    {1, 302, "Wr0ng-9"},      {2, 300, "wonderland"}, {1, 0, "wonderland"},
};

std::string label(const MapCase &c)
{
    return "guest_map " + std::to_string(c.map) + " dialect_3 " + std::to_string(c.dialect_3) + " pass " + c.pass;
}

// Refused by default, with signing required or not: the host learns that
// the password was not checked, and which setting would accept it.
TEST_F(GuestFallback, RefusedWhateverTheSigningSettings)
{
    for (const MapCase &c : kCases) {
        for (int nosign = 0; nosign < 2; nosign++) {
            SCOPED_TRACE(label(c) + (nosign ? " nosign" : ""));
            ASSERT_EQ(0, vdsmb3c_fake_set_fault("dialect_3", c.dialect_3));
            ASSERT_EQ(0, vdsmb3c_fake_set_fault("guest_map", c.map));
            if (nosign)
                setenv("VDSMB3C_NOSIGN", "1", 1);
            else
                unsetenv("VDSMB3C_NOSIGN");
            EXPECT_EQ(VDSMB3C_E_AUTH, vdsmb3c_connect("fake", 0, "", "alice", c.pass));
            std::string msg = vdsmb3c_last_error();
            EXPECT_EQ(0u, msg.find("the server accepted alice only as a guest: it did not check the password"))
                << msg;
            EXPECT_NE(std::string::npos, msg.find("VDSMB3C_INSECURE_GUEST")) << msg;
            EXPECT_NE(std::string::npos, msg.find(c.map & 1 ? "guest account" : "anonymous (null) session")) << msg;
            EXPECT_EQ(std::string::npos, msg.find(c.pass)) << "no password in messages";
            EXPECT_EQ(VDSMB3C_E_NOSESSION, vdsmb3c_list("media", ""));
        }
    }
}

// Allowed: a guest session like any other, whatever the password was.
TEST_F(GuestFallback, InsecureGuestLogonIsAGuestSession)
{
    setenv("VDSMB3C_INSECURE_GUEST", "1", 1);
    for (const MapCase &c : kCases) {
        SCOPED_TRACE(label(c));
        ASSERT_EQ(0, vdsmb3c_fake_set_fault("dialect_3", c.dialect_3));
        ASSERT_EQ(0, vdsmb3c_fake_set_fault("guest_map", c.map));
        ASSERT_EQ(0, vdsmb3c_connect("fake", 0, "", "alice", c.pass)) << vdsmb3c_last_error();
        std::string rep = report();
        EXPECT_NE(std::string::npos, rep.find("\"guest\":true")) << rep;
        EXPECT_NE(std::string::npos, rep.find("\"signing\":false")) << rep;
        EXPECT_NE(std::string::npos, rep.find("\"encrypted\":false")) << rep;
        EXPECT_EQ(1, vd3ct_ses()->s.guest_session);
        ASSERT_EQ(1, vdsmb3c_list("media", "")) << vdsmb3c_last_error();
        int h = vdsmb3c_open("media", "hello.txt");
        ASSERT_GT(h, 0) << vdsmb3c_last_error();
        char buf[32] = {};
        EXPECT_EQ(11, vdsmb3c_read_at(h, 0, buf, sizeof buf - 1));
        EXPECT_STREQ("hello guest", buf);
        vdsmb3c_close(h);
        vdsmb3c_disconnect();
    }
}

// The setting changes nothing for a server that checks the password, and
// "0" or an empty value leave it off.
TEST_F(GuestFallback, SettingLeavesUserSessionsAlone)
{
    const struct {
        const char *value;
        int map;
        int rc;
        bool guest;
    } cases[] = {
        {"1", 0, 0, false},
        {"0", 1, VDSMB3C_E_AUTH, false},
        {"", 1, VDSMB3C_E_AUTH, false},
        {"yes", 1, 0, true},
    };
    ASSERT_EQ(0, vdsmb3c_fake_set_fault("dialect_3", 311));
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("VDSMB3C_INSECURE_GUEST=\"") + c.value + "\" guest_map " + std::to_string(c.map));
        setenv("VDSMB3C_INSECURE_GUEST", c.value, 1);
        ASSERT_EQ(0, vdsmb3c_fake_set_fault("guest_map", c.map));
        EXPECT_EQ(c.rc, vdsmb3c_connect("fake", 0, "", "alice", "wonderland")) << vdsmb3c_last_error();
        if (c.rc != 0)
            continue;
        std::string rep = report();
        EXPECT_NE(std::string::npos, rep.find(c.guest ? "\"guest\":true" : "\"guest\":false")) << rep;
        EXPECT_NE(std::string::npos, rep.find(c.guest ? "\"signing\":false" : "\"signing\":true")) << rep;
        vdsmb3c_disconnect();
    }
    // A user that the server does not know is refused as before.
    setenv("VDSMB3C_INSECURE_GUEST", "1", 1);
    ASSERT_EQ(0, vdsmb3c_fake_set_fault("guest_map", 0));
    EXPECT_EQ(VDSMB3C_E_AUTH, vdsmb3c_connect("fake", 0, "", "alice", "wrong"));
    EXPECT_NE(nullptr, strstr(vdsmb3c_last_error(), "LOGON_FAILURE")) << vdsmb3c_last_error();
}

// Read at connect: a session keeps the choice it was connected with.
TEST_F(GuestFallback, ReadAtConnect)
{
    ASSERT_EQ(0, vdsmb3c_fake_set_fault("dialect_3", 311));
    ASSERT_EQ(0, vdsmb3c_fake_set_fault("guest_map", 1));
    setenv("VDSMB3C_INSECURE_GUEST", "1", 1);
    ASSERT_EQ(0, vdsmb3c_connect("fake", 0, "", "alice", "wonderland")) << vdsmb3c_last_error();
    unsetenv("VDSMB3C_INSECURE_GUEST");
    EXPECT_EQ(1, vdsmb3c_list("media", "")) << vdsmb3c_last_error();
    EXPECT_EQ(VDSMB3C_E_AUTH, vdsmb3c_connect("fake", 0, "", "alice", "wonderland"));
}

} // namespace
