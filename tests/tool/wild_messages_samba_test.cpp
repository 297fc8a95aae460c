// The tool's messages where Samba refuses a guest in ways of its own, end to
// end: under "restrict anonymous = 2" the share list's IPC$ is refused
// (and the address's share is not), so `shares` and `validate` blame IPC$
// with the status; under "server smb encrypt = desired" Samba asks a guest
// session to be encrypted (ENCRYPT_DATA), which it cannot be, and `shares`
// and `validate` fail with exit 5 and a sentence saying so (smbclient
// prints an empty share list there and exits 0, then fails its `ls` with
// INVALID_PARAMETER_MIX: its empty list hides a failure). And `--trace`
// traces `validate`, the handler's logon and share list and the tool's
// own check of the share.
#include "tool_run.h"

#include <gtest/gtest.h>

#include "samba.h"

namespace vd3ct {
namespace {

std::string url(const Samba *s, const std::string &rest, bool user = false)
{
    return "smb://" + (user ? std::string(samba_user()) + "@" : std::string()) + "127.0.0.1:" +
           std::to_string(s->port) + "/" + rest;
}

TEST(ToolWildMessages, GuestRefusalsOfSamba)
{
    std::string why;
    const Samba *ra2 = samba_instance("restrict-anon-2", "restrict anonymous = 2\n", &why);
    ASSERT_TRUE(ra2) << why;
    const Samba *encd = samba_instance("encrypt-desired", "server smb encrypt = desired\n", &why);
    ASSERT_TRUE(encd) << why;
    const std::string ipc =
        "access denied: a guest may not use the share \"IPC$\", through which the server lists its shares; "
        "authentication error: TREE_CONNECT IPC$ (the share list's pipe share): ACCESS_DENIED (0xc0000022)";
    const std::string enc = "the server asks for this session to be encrypted, which a guest session cannot "
                            "do: it has no key (log on with a user name: -U USER); ";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err; // the whole stderr
    } cases[] = {
        {{"validate", url(ra2, "public")}, 3, "vdsmb3c: validate: " + ipc + "\n"},
        {{"shares", url(ra2, "")}, 3, "vdsmb3c: shares: " + ipc + "\n"},
        {{"ls", url(ra2, "public")}, 0, ""},
        {{"shares", url(encd, "")}, 5,
         "vdsmb3c: shares: " + enc + "unsupported: the server demands encryption (ENCRYPT_DATA) for a guest session\n"},
        {{"validate", url(encd, "public")}, 5,
         "vdsmb3c: validate: " + enc +
             "protocol error: the server demands encryption (ENCRYPT_DATA) for a guest session\n"},
    };
    for (const Case &c : cases) {
        ToolResult r = run_tool(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << "\n" << describe(r);
        EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args[1];
    }
}

TEST(ToolWildMessages, TraceTracesValidate)
{
    std::string why;
    const Samba *s = samba_default(&why);
    ASSERT_TRUE(s) << why;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--trace", "validate", url(s, "public", true)},
          std::vector<std::string>{"validate", "--trace", "--json", url(s, "private", true)}}) {
        ToolRun run;
        run.env.push_back(std::string("VDSMB3C_PASSWORD=") + samba_password());
        ToolResult r = run_tool(args, run);
        ASSERT_EQ(r.status, 0) << describe(r);
        // Two logons (the handler's, then the tool's check of the share),
        // each with its NEGOTIATE and its tree connects (IPC$, the share).
        int negotiates = 0, trees = 0;
        for (const std::string &l : lines_of(r.err)) {
            EXPECT_EQ(l.rfind("[", 0), 0u) << l;
            negotiates += l.rfind("[neg3] ", 0) == 0;
            trees += l.rfind("[tc] ", 0) == 0;
        }
        EXPECT_EQ(negotiates, 2) << r.err;
        EXPECT_GE(trees, 2) << r.err;
        EXPECT_EQ(r.err.find(samba_password()), std::string::npos);
    }
    ToolRun run;
    run.env.push_back(std::string("VDSMB3C_PASSWORD=") + samba_password());
    ToolResult r = run_tool({"validate", url(s, "public", true)}, run);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
}

} // namespace
} // namespace vd3ct
