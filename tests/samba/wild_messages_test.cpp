// Messages for what servers refuse, against Samba: the share list refused
// under "restrict anonymous = 1" names WERR_ACCESS_DENIED.
#include <gtest/gtest.h>

#include <string>

#include "samba.h"
#include "vdsmb3c.h"

namespace {

TEST(SambaWildMessages, RefusedShareListNamesTheWerror)
{
    std::string why;
    const vd3ct::Samba *s = vd3ct::samba_instance("restrict-anon-1", "restrict anonymous = 1\n", &why);
    ASSERT_TRUE(s) << why;
    ASSERT_EQ(vdsmb3c_connect("127.0.0.1", s->port, "", "", ""), 0) << vdsmb3c_last_error();
    EXPECT_EQ(vdsmb3c_shares(), VDSMB3C_E_AUTH) << vdsmb3c_last_error();
    EXPECT_STREQ(vdsmb3c_last_error(),
                 "srvsvc NetrShareEnumAll: the server refused the share list: WERR_ACCESS_DENIED (0x00000005)");
    vdsmb3c_disconnect();
}

// A share at its "max connections": a second session's TREE_CONNECT is
// refused with INSUFFICIENT_RESOURCES, and the message says what it means.
TEST(SambaWildMessages, ShareAtMaxConnections)
{
    std::string why;
    const vd3ct::Samba *s = vd3ct::samba_instance("max-conn-1", "max connections = 1\n", &why);
    ASSERT_TRUE(s) << why;
    int first = vdsmb3c_session_current();
    ASSERT_EQ(vdsmb3c_connect("127.0.0.1", s->port, "", "", ""), 0) << vdsmb3c_last_error();
    ASSERT_GE(vdsmb3c_list("public", ""), 0) << vdsmb3c_last_error();
    int second = vdsmb3c_session_new();
    ASSERT_GT(second, 0);
    ASSERT_EQ(vdsmb3c_session_select(second), 0);
    ASSERT_EQ(vdsmb3c_connect("127.0.0.1", s->port, "", "", ""), 0) << vdsmb3c_last_error();
    EXPECT_LT(vdsmb3c_list("public", ""), 0);
    EXPECT_EQ(vdsmb3c_last_ntstatus(), 0xC000009Au) << vdsmb3c_last_error();
    EXPECT_STREQ(vdsmb3c_last_error(),
                 "TREE_CONNECT public: the share has as many connections as the server allows it; try "
                 "again later: INSUFFICIENT_RESOURCES (0xc000009a)");
    vdsmb3c_disconnect();
    vdsmb3c_session_select(first);
    vdsmb3c_session_free(second);
    vdsmb3c_disconnect();
}

} // namespace
