// The sentences the tool puts before the library's message: a refused
// logon by its status, a missing share or entry, a server that does not
// answer, IPv6 hosts in brackets; and the status names of refused logons.
#include <gtest/gtest.h>

#include "cli.h"
#include "vdsmb3c.h"

namespace {

using vdtool::FailureContext;

// Baseline failure shared by the sentence tests: each test takes a fresh copy and changes the
// fields it is about, so no row depends on an earlier one's context. Port 0 means none was given
// and shows as 445 in a sentence. An empty user stands for a guest logon.
FailureContext ctx(const char *user = "alice", double waited = 0)
{
    FailureContext c;
    c.host = "nas";
    c.port = 0;
    c.user = user;
    c.share = "media";
    c.subject = "media/Movies/a.mkv";
    c.waited = waited;
    return c;
}

// Feeds failure_sentence one row at a time and compares the whole sentence, so a changed word in
// the tool's text fails here. After the table the same call is repeated with another dialect and
// with no user, the two context fields that change the answer for an unchanged status.
TEST(ToolMessages, SentencesByStatus)
{
    // The status alone does not settle the sentence. 0xC0000022 blames the share when the message
    // speaks of TREE_CONNECT, and the entry when it says OPEN FILE; 0xC0000034 splits the same
    // way. Rows with status 0 are refusals without a server status, so the message text has to
    // pick the sentence. The last row expects an empty string: for that message there is nothing
    // to put in front.
    const struct {
        unsigned status;
        int code;
        const char *msg, *want;
    } cases[] = {
        {0xC000006Du, VDSMB3C_E_AUTH, "SESSION_SETUP leg 2: LOGON_FAILURE (0xc000006d)",
         "wrong user name or password"},
        {0xC0000064u, VDSMB3C_E_AUTH, "", "wrong user name or password"},
        {0xC000006Au, VDSMB3C_E_AUTH, "", "wrong user name or password"},
        {0xC0000234u, VDSMB3C_E_PROTOCOL, "", "the account is locked out (too many failed logons)"},
        {0xC0000072u, VDSMB3C_E_AUTH, "", "the account is disabled"},
        {0xC0000193u, VDSMB3C_E_PROTOCOL, "", "the account has expired"},
        {0xC0000071u, VDSMB3C_E_AUTH, "", "the password has expired and must be changed"},
        {0xC0000224u, VDSMB3C_E_PROTOCOL, "", "the password must be changed before the account can log on"},
        {0xC000006Fu, VDSMB3C_E_PROTOCOL, "", "the account may not log on at this time of day"},
        {0xC0000070u, VDSMB3C_E_PROTOCOL, "", "the account may not log on from this computer"},
        {0xC0000418u, VDSMB3C_E_PROTOCOL, "", "the server does not accept NTLM logons"},
        {0xC0000022u, VDSMB3C_E_AUTH, "TREE_CONNECT: ACCESS_DENIED (0xc0000022)",
         "access denied: \"alice\" may not use the share \"media\""},
        {0xC0000022u, VDSMB3C_E_AUTH, "OPEN FILE: ACCESS_DENIED (0xc0000022)",
         "access denied to \"media/Movies/a.mkv\""},
        {0xC00000CCu, VDSMB3C_E_NOTFOUND, "TREE_CONNECT: BAD_NETWORK_NAME (0xc00000cc)",
         "the server has no share \"media\""},
        // a refused TREE_CONNECT that names its share blames that share
        {0xC0000022u, VDSMB3C_E_AUTH,
         "TREE_CONNECT IPC$ (the share list's pipe share): ACCESS_DENIED (0xc0000022)",
         "access denied: \"alice\" may not use the share \"IPC$\", through which the server lists its shares"},
        {0xC00000CCu, VDSMB3C_E_NOTFOUND, "TREE_CONNECT Other: BAD_NETWORK_NAME (0xc00000cc)",
         "the server has no share \"Other\""},
        {0xC0000022u, VDSMB3C_E_AUTH, "0x1 then TREE_CONNECT: ACCESS_DENIED (0xc0000022)",
         "access denied: \"alice\" may not use the share \"media\""},
        {0u, VDSMB3C_E_UNSUPPORTED, "the server demands encryption (ENCRYPT_DATA) for a guest session",
         "the server asks for this session to be encrypted, which a guest session cannot do: it has no key "
         "(log on with a user name: -U USER)"},
        {0xC0000034u, VDSMB3C_E_NOTFOUND, "TREE_CONNECT: OBJECT_NOT_FOUND (0xc0000034)",
         "the server has no share \"media\""},
        {0xC0000034u, VDSMB3C_E_NOTFOUND, "OPEN FILE: OBJECT_NOT_FOUND (0xc0000034)",
         "\"media/Movies/a.mkv\" does not exist"},
        {0xC000003Au, VDSMB3C_E_NOTFOUND, "", "a folder on the way to \"media/Movies/a.mkv\" does not exist"},
        {0xC000035Cu, VDSMB3C_E_PROTOCOL, "", "the server ended the session because it expired"},
        {0xC00000C9u, VDSMB3C_E_PROTOCOL, "", "the server closed the share \"media\""},
        // the library's refusal of a user logon that the server took as a guest
        {0u, VDSMB3C_E_AUTH, "the server accepted alice only as a guest: it did not check the password",
         "the server would take \"alice\" only as a guest, without checking the password "
         "(--insecure-guest accepts it)"},
        // the library's own refusal of a guest session while signing is required
        {0u, VDSMB3C_E_AUTH, "the server granted only a guest session to user alice, which cannot be signed",
         "the server accepts \"alice\" only as a guest, and a guest session cannot be signed while "
         "signing is required (check the user name and password)"},
        {0u, VDSMB3C_E_INVALID, "path holds \"..\"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vdtool::failure_sentence(ctx(), c.code, c.status, c.msg), c.want) << c.msg << " " << std::hex << c.status;
    // Over SMB 2.x the refused tree connect is the share's encryption.
    FailureContext c2 = ctx();
    // 0x0210 is SMB 2.1, which has no encryption, so the same refused TREE_CONNECT now gets the
    // encryption sentence instead of the plain denial.
    c2.dialect = 0x0210;
    EXPECT_EQ(vdtool::failure_sentence(c2, VDSMB3C_E_AUTH, 0xC0000022u, "TREE_CONNECT: ACCESS_DENIED (0xc0000022)"),
              "the share \"media\" needs encryption, which takes SMB 3; this session is SMB 2.1 (leave out "
              "--dialects 2)");
    // 0x0302 is SMB 3.0.2, which can encrypt: with status and message unchanged, the answer must
    // fall back to the plain denial.
    c2.dialect = 0x0302;
    EXPECT_EQ(vdtool::failure_sentence(c2, VDSMB3C_E_AUTH, 0xC0000022u, "TREE_CONNECT: ACCESS_DENIED (0xc0000022)"),
              "access denied: \"alice\" may not use the share \"media\"");
    // A guest refused at the logon.
    EXPECT_EQ(vdtool::failure_sentence(ctx(""), VDSMB3C_E_AUTH, 0xC0000022u, "SESSION_SETUP leg 2: ACCESS_DENIED (0xc0000022)"),
              "the server refuses guest logons (give a user: -U USER)");
    // 0xC0000022 counts as a logon status here although the table above also has it for shares and
    // files, so a true result does not by itself prove that the logon was what failed.
    for (unsigned st : {0xC000006Du, 0xC0000234u, 0xC0000072u, 0xC0000071u, 0xC0000418u, 0xC0000022u})
        EXPECT_TRUE(vdtool::is_logon_status(st)) << std::hex << st;
    EXPECT_FALSE(vdtool::is_logon_status(0xC0000034u));
}

// One context is changed step by step through this test, so the order of the blocks matters: the
// IPv6 host and port 4445 hold until the IPv4 host replaces them, and waited stays 0 until after
// the table.
TEST(ToolMessages, NetworkSentences)
{
    FailureContext c = ctx();
    c.host = "::1";
    c.port = 4445;
    EXPECT_EQ(vdtool::failure_sentence(c, VDSMB3C_E_NETWORK, 0, "cannot connect to ::1:4445 (connection refused (111))"),
              "cannot reach [::1]:4445");
    // waited is still 0 for these rows, so the 30 s, 2 s and 700 ms in the sentences can come only
    // from the message text. The fourth row has the phrase inside parentheses with more words
    // after it, and just the time is kept.
    const struct {
        const char *msg, *sentence;
    } kCases[] = {
        {"the server did not answer within 30 s", "[::1]:4445 did not answer within 30 s"},
        {"the server did not answer within 2 s", "[::1]:4445 did not answer within 2 s"},
        {"the server did not answer within 700 ms", "[::1]:4445 did not answer within 700 ms"},
        {"the session ended when the server stopped answering (the server did not answer within 2 s); "
         "connect again",
         "[::1]:4445 did not answer within 2 s"},
        {"the server closed the connection without answering", "[::1]:4445 ended the connection without an answer"},
        {"the connection broke before the server answered", "[::1]:4445 ended the connection without an answer"},
    };
    for (const auto &k : kCases)
        EXPECT_EQ(vdtool::failure_sentence(c, VDSMB3C_E_NETWORK, 0, k.msg), k.sentence) << k.msg;
    // The measured 30.02 seconds and the 30000 ms in the message both have to read as a plain 30
    // s, with no fraction.
    c.waited = 30.02;
    EXPECT_EQ(vdtool::failure_sentence(c, VDSMB3C_E_NETWORK, 0, "no reply within 30000 ms"),
              "no answer from [::1]:4445 within 30 s");
    // An IPv4 host gets no brackets, and port 0 is written as 445. waited is still 30.02, but this
    // message tells of a failed write, so no waiting time may appear.
    c.host = "10.0.0.2";
    c.port = 0;
    EXPECT_EQ(vdtool::failure_sentence(c, VDSMB3C_E_NETWORK, 0, "write failed"),
              "the connection to 10.0.0.2:445 failed");

    // Port 0 has to match the 445 written in the text.
    EXPECT_EQ(vdtool::bracket_hosts("cannot connect to ::1:445 (x)", "::1", 0), "cannot connect to [::1]:445 (x)");
    // A host already in brackets must not get a second pair.
    EXPECT_EQ(vdtool::bracket_hosts("cannot connect to [::1]:445 (x)", "::1", 445), "cannot connect to [::1]:445 (x)");
    EXPECT_EQ(vdtool::bracket_hosts("cannot connect to nas:445", "nas", 445), "cannot connect to nas:445");
    EXPECT_EQ(vdtool::host_port("fe80::1", 139), "[fe80::1]:139");
    EXPECT_EQ(vdtool::host_port("nas", 0), "nas:445");
}

TEST(ToolMessages, StatusNamesOfRefusedLogons)
{
    const struct {
        unsigned st;
        const char *name;
    } cases[] = {
        {0xC0000418u, "NTLM_BLOCKED"},         {0xC0000234u, "ACCOUNT_LOCKED_OUT"},
        {0xC0000224u, "PASSWORD_MUST_CHANGE"}, {0xC000006Fu, "INVALID_LOGON_HOURS"},
        {0xC0000070u, "INVALID_WORKSTATION"},  {0xC0000193u, "ACCOUNT_EXPIRED"},
        {0xC000035Cu, "NETWORK_SESSION_EXPIRED"}, {0xC00000C9u, "NETWORK_NAME_DELETED"},
        {0xC0000072u, "ACCOUNT_DISABLED"},     {0xC0000071u, "PASSWORD_EXPIRED"},
    };
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
    // addresses.
    for (const auto &c : cases)
        EXPECT_STREQ(vdsmb3c_ntstatus_name(c.st), c.name) << std::hex << c.st;
}

TEST(ToolMessages, UserForms)
{
    // A backslash wins over an at sign: "CORP\alice@x" gives domain CORP and user "alice@x", while
    // without a backslash the part after the at sign is the domain.
    const struct {
        const char *text, *domain, *user;
    } good[] = {
        {"alice", "", "alice"},
        {"WORKGROUP\\alice", "WORKGROUP", "alice"},
        {"alice@corp.example", "corp.example", "alice"},
        {"CORP\\alice@x", "CORP", "alice@x"},
    };
    for (const auto &c : good) {
        // Declared inside the loop so that a value left from the row before cannot satisfy this
        // one.
        std::string d, u;
        EXPECT_EQ(vdtool::parse_user(c.text, &d, &u), "") << c.text;
        EXPECT_EQ(d, c.domain) << c.text;
        EXPECT_EQ(u, c.user) << c.text;
    }
    std::string d, u;
    std::string why = vdtool::parse_user("alice%secret-pw", &d, &u);
    EXPECT_NE(why.find("never taken from the command line"), std::string::npos) << why;
    // The refusal is text for the user to read, so it must not repeat the password that was typed.
    EXPECT_EQ(why.find("secret-pw"), std::string::npos) << why;
    // A domain with no user after it is refused, as is an empty string.
    EXPECT_NE(vdtool::parse_user("WG\\", &d, &u), "");
    EXPECT_NE(vdtool::parse_user("", &d, &u), "");
}

TEST(ToolMessages, SmbclientAddressForms)
{
    // Both slash styles give the same parts, and backslashes in the path come out as forward
    // slashes. The brackets of an IPv6 host are dropped, a port not given stays 0, and the percent
    // sign in "100% real.txt" is kept as an ordinary character.
    const struct {
        const char *text;
        bool fake;
        const char *host, *share, *path;
        int port;
    } cases[] = {
        {"\\\\nas\\media\\Movies\\a b.mkv", false, "nas", "media", "Movies/a b.mkv", 0},
        {"//nas/media/Movies/a b.mkv", false, "nas", "media", "Movies/a b.mkv", 0},
        {"//nas:4445/media", false, "nas", "media", "", 4445},
        {"\\\\[::1]:4445\\media\\100% real.txt", false, "::1", "media", "100% real.txt", 4445},
        {"//fake/media/notes.txt", true, "fake", "media", "notes.txt", 0},
        {"\\\\fake\\media", true, "fake", "media", "", 0},
    };
    for (const auto &c : cases) {
        vdtool::Address a;
        // Stops the test at the first address that does not parse, since the fields checked next
        // would mean nothing.
        ASSERT_EQ(vdtool::parse_address(c.text, c.fake, &a), "") << c.text;
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.share, c.share) << c.text;
        EXPECT_EQ(a.path, c.path) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
        // The address also keeps the text exactly as typed, backslashes included.
        EXPECT_EQ(a.text, c.text);
    }
    vdtool::Address a;
    // With the fake flag set, a host other than "fake" is refused, although the form itself is
    // valid.
    EXPECT_NE(vdtool::parse_address("//other/media", true, &a), "");
}

} // namespace
