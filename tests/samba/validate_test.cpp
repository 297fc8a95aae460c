// Negotiate validation against a real Samba smbd: it runs on the first tree
// connect of every non-guest 3.0/3.0.2 session whatever the first call is
// (listing, open, shares), on 2.x sessions when 3.x was offered (Samba
// answers FSCTL_VALIDATE_NEGOTIATE_INFO at 2.1 too, signed), and
// VDSMB3C_MIN_DIALECT refuses sessions that stay unverified below it.
#include "samba.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"
#include "session_ref.h"

namespace {

struct Env {
    Env() { clear(); }
    ~Env() { clear(); }
    static void clear()
    {
        for (const char *k : {"VDSMB3C_DIALECTS", "VDSMB3C_MIN_DIALECT", "VDSMB3C_NOSIGN"})
            unsetenv(k);
    }
};

const vd3ct::Samba *instance(const char *name, const char *extra)
{
    std::string why;
    const vd3ct::Samba *s = vd3ct::samba_instance(name, extra, &why);
    EXPECT_NE(s, nullptr) << why;
    if (s) {
        std::ofstream(s->share_dir("public") + "/validate.txt") << "validated bytes\n";
        std::ofstream(s->share_dir("private") + "/validate.txt") << "validated bytes\n";
    }
    return s;
}

std::string member(const char *name)
{
    std::string rep = vdsmb3c_session_json();
    std::string key = std::string("\"") + name + "\":";
    size_t at = rep.find(key);
    if (at == std::string::npos)
        return "";
    size_t end = rep.find_first_of(",}", at);
    return rep.substr(at + key.size(), end - at - key.size());
}

enum class First { List, Open, Shares };

int first_call(First f)
{
    switch (f) {
    case First::List:
        return vdsmb3c_list("private", "");
    case First::Open: {
        int h = vdsmb3c_open("private", "validate.txt");
        if (h >= 0)
            vdsmb3c_close(h);
        return h;
    }
    case First::Shares:
        return vdsmb3c_shares();
    }
    return -100;
}

TEST(SambaValidate, EveryFirstCallValidatesA3xSession)
{
    Env env;
    const vd3ct::Samba *s = instance("default", "");
    ASSERT_NE(s, nullptr);
    struct Case {
        const char *dialects;
        First first;
    } cases[] = {
        {"302", First::List}, {"302", First::Open}, {"302", First::Shares},
        {"300", First::List}, {"300", First::Open},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.dialects) + " first call " + std::to_string((int)c.first));
        setenv("VDSMB3C_DIALECTS", c.dialects, 1);
        ASSERT_EQ(vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(),
                                  vd3ct::samba_password()),
                  0)
            << vdsmb3c_last_error();
        EXPECT_EQ(member("validate_negotiate"), "false") << "nothing sent before a tree";
        ASSERT_GE(first_call(c.first), 0) << vdsmb3c_last_error() << "\n" << s->log_tail();
        EXPECT_EQ(member("validate_negotiate"), "true") << vdsmb3c_session_json();
        vdsmb3c_disconnect();
    }
}

TEST(SambaValidate, DowngradeTo21IsValidatedAndMinDialectRefusesWhatStaysUnverified)
{
    Env env;
    const vd3ct::Samba *s = instance("smb21", "server max protocol = SMB2_10\n");
    ASSERT_NE(s, nullptr);
    struct Case {
        const char *label;
        const char *min; // VDSMB3C_MIN_DIALECT, nullptr for the default
        bool guest;
        int rc;           // of the first listing
        const char *validated;
    } cases[] = {
        // The client offered up to 3.1.1 and got 2.1: Samba confirms the
        // offer it saw in a signed answer, so the session is verified.
        {"user, default", nullptr, false, 0, "true"},
        {"user, min 3.0", "3.0", false, 0, "true"},
        // A guest session has no key: nothing can be verified.
        {"guest, default", nullptr, true, 0, "false"},
        {"guest, min 2.1", "2.1", true, 0, "false"},
        {"guest, min 3.0", "3.0", true, VD3C_EPROTO, nullptr},
        {"guest, unreadable min", "three", true, VD3C_EPROTO, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.min)
            setenv("VDSMB3C_MIN_DIALECT", c.min, 1);
        else
            unsetenv("VDSMB3C_MIN_DIALECT");
        int rc = c.guest ? vdsmb3c_connect("127.0.0.1", s->port, "", "", "")
                         : vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(),
                                           vd3ct::samba_password());
        ASSERT_EQ(rc, 0) << vdsmb3c_last_error();
        EXPECT_EQ(vd3ct_ses()->conn.dialect, 0x0210);
        int n = vdsmb3c_list(c.guest ? "public" : "private", "");
        if (c.rc == 0) {
            EXPECT_GE(n, 1) << vdsmb3c_last_error() << "\n" << s->log_tail();
            EXPECT_EQ(member("validate_negotiate"), c.validated);
        } else {
            EXPECT_EQ(n, c.rc);
            EXPECT_EQ(std::string(vdsmb3c_last_error()),
                      "the negotiation could not be verified: the server chose dialect 2.1 although "
                      "3.1.1 was offered, and VDSMB3C_MIN_DIALECT does not allow an unverified 2.1 "
                      "session");
            EXPECT_EQ(vd3ct_ses()->s.authenticated, 0) << "the session is ended";
        }
        vdsmb3c_disconnect();
    }
    // Offering 2.x only is no downgrade: nothing to refuse.
    setenv("VDSMB3C_MIN_DIALECT", "3.0", 1);
    setenv("VDSMB3C_DIALECTS", "2", 1);
    ASSERT_EQ(vdsmb3c_connect("127.0.0.1", s->port, "", "", ""), 0) << vdsmb3c_last_error();
    EXPECT_GE(vdsmb3c_list("public", ""), 1) << vdsmb3c_last_error();
    vdsmb3c_disconnect();
}

} // namespace
