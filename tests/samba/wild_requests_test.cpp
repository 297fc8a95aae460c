// Requests as the client sends them to Samba, seen through the relay: the
// SecurityMode of NEGOTIATE and of SESSION_SETUP say the same thing
// (MS-SMB2 3.2.4.2.2.2, 3.2.4.2.3), and a folder is opened with the access a
// listing needs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "relay.h"
#include "samba.h"
#include "vdsmb3c.h"
#include "session_ref.h"
#include "vdsmb3c_internal.h"

namespace {

using vd3ct::Relay;
using vd3ct::RelayRequest;

unsigned r16(const vd3ct::Bytes &b, size_t o) { return b.size() >= o + 2 ? (unsigned)(b[o] | b[o + 1] << 8) : ~0u; }
unsigned r32(const vd3ct::Bytes &b, size_t o)
{
    return b.size() >= o + 4 ? (unsigned)(b[o] | b[o + 1] << 8 | b[o + 2] << 16 | (unsigned)b[o + 3] << 24) : ~0u;
}

std::vector<RelayRequest> of(const Relay &r, int command)
{
    std::vector<RelayRequest> out;
    for (const RelayRequest &q : r.requests())
        if (!q.sealed && q.command == command)
            out.push_back(q);
    return out;
}

struct EnvRow {
    const char *label;
    const char *nosign;         // VDSMB3C_NOSIGN
    const char *insecure_guest; // VDSMB3C_INSECURE_GUEST
    bool guest;                 // log on without a user
    unsigned want;              // SecurityMode of both requests
};

TEST(SambaWildRequests, SecurityModeOfNegotiateAndSessionSetupAgree)
{
    std::string why;
    const vd3ct::Samba *s = vd3ct::samba_instance("map-bad-user", "map to guest = bad user\n", &why);
    ASSERT_TRUE(s) << why;
    const EnvRow rows[] = {
        {"user", nullptr, nullptr, false, 0x03},
        {"user_nosign", "1", nullptr, false, 0x01},
        {"guest", nullptr, nullptr, true, 0x01},
        {"user_insecure_guest", nullptr, "1", false, 0x01},
    };
    for (const EnvRow &row : rows) {
        SCOPED_TRACE(row.label);
        if (row.nosign)
            setenv("VDSMB3C_NOSIGN", row.nosign, 1);
        else
            unsetenv("VDSMB3C_NOSIGN");
        if (row.insecure_guest)
            setenv("VDSMB3C_INSECURE_GUEST", row.insecure_guest, 1);
        else
            unsetenv("VDSMB3C_INSECURE_GUEST");
        Relay relay(s->port);
        ASSERT_NE(relay.port(), 0) << relay.error();
        int rc = row.guest ? vdsmb3c_connect("127.0.0.1", relay.port(), "", "", "")
                           : vdsmb3c_connect("127.0.0.1", relay.port(), "", vd3ct::samba_user(),
                                             vd3ct::samba_password());
        EXPECT_EQ(rc, 0) << vdsmb3c_last_error();
        std::vector<RelayRequest> neg = of(relay, vd3ct::kSmb2Negotiate);
        std::vector<RelayRequest> ss = of(relay, vd3ct::kSmb2SessionSetup);
        ASSERT_FALSE(neg.empty());
        ASSERT_FALSE(ss.empty());
        EXPECT_EQ(r16(neg[0].body, 4), row.want);
        for (const RelayRequest &q : ss)
            EXPECT_EQ(q.body.size() > 3 ? q.body[3] : 0xFFu, row.want);
        vdsmb3c_disconnect();
    }
    // An unknown user mapped to guest with VDSMB3C_INSECURE_GUEST: Samba
    // takes the request that does not demand signing and answers IS_GUEST.
    setenv("VDSMB3C_INSECURE_GUEST", "1", 1);
    EXPECT_EQ(vdsmb3c_connect("127.0.0.1", s->port, "", "bob", "Bobs-Secret-1"), 0) << vdsmb3c_last_error();
    EXPECT_EQ(vd3ct_ses()->s.guest_session, 1);
    vdsmb3c_disconnect();
    unsetenv("VDSMB3C_INSECURE_GUEST");
    unsetenv("VDSMB3C_NOSIGN");
}

// A folder is opened with FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES |
// SYNCHRONIZE, a file with the read access; Samba lists and reads with them.
TEST(SambaWildRequests, FolderCreateAsksOnlyWhatAListingNeeds)
{
    std::string why;
    const vd3ct::Samba *s = vd3ct::samba_default(&why);
    ASSERT_TRUE(s) << why;
    Relay relay(s->port);
    ASSERT_NE(relay.port(), 0) << relay.error();
    setenv("VDSMB3C_NOSIGN", "1", 1);
    setenv("VDSMB3C_DIALECTS", "302", 1); // clear frames the relay can read
    ASSERT_EQ(vdsmb3c_connect("127.0.0.1", relay.port(), "", "", ""), 0) << vdsmb3c_last_error();
    unsetenv("VDSMB3C_NOSIGN");
    unsetenv("VDSMB3C_DIALECTS");
    EXPECT_GE(vdsmb3c_list("public", ""), 0) << vdsmb3c_last_error();
    std::vector<RelayRequest> cr = of(relay, vd3ct::kSmb2Create);
    ASSERT_FALSE(cr.empty());
    const RelayRequest &dir = cr.back();
    EXPECT_EQ(r32(dir.body, 40), 1u) << "FILE_DIRECTORY_FILE";
    EXPECT_EQ(r32(dir.body, 24), 0x00100081u);
    vdsmb3c_disconnect();
}

} // namespace
