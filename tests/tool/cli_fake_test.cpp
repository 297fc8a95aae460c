// The command-line tool end to end against the built-in fake server (--fake):
// the output of every sub-command for a small tree, byte-exact fetches with
// and without an offset, exit codes and messages of failures, and where the
// password may and may not appear.
#include "tool_run.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <thread>

#include "vdsmb3c.h"

namespace vd3ct {
namespace {

// Node identifiers are handed out depth first from 1001: the media root
// 1001, Movies 1002, b.mkv 1003, "a film.mkv" 1004, ...
const char kTree[] = R"({"users":[{"name":"alice","pass":"wonderland"}],"guest":true,"dialect_3":311,
 "shares":[{"name":"media","root":[
   {"name":"Movies","mtime":1700000000,"children":[
      {"name":"b.mkv","size":300000,"mtime":1700000100},
      {"name":"a film.mkv","size":1500000,"mtime":1700000200},
      {"name":"Extras","children":[]}]},
   {"name":"notes.txt","text":"hello, world\n","mtime":1700000300},
   {"name":".hidden","text":"secret\n"},
   {"name":"Zfolder","children":[]}]},
  {"name":"backup","root":[]}]})";

// The fake server's synthesized contents of a file without text.
std::string synthesized(unsigned long long fileid, long long size)
{
    std::string s((size_t)size, '\0');
    for (long long p = 0; p < size; p++)
        s[(size_t)p] = (char)((7 * p + (p >> 8) + 31 * (long long)fileid) % 256);
    return s;
}

class ToolFake : public testing::Test {
protected:
    static TempDir *dir;
    static std::string tree;
    static void SetUpTestSuite()
    {
        dir = new TempDir;
        tree = *dir / "tree.json";
        write_file(tree, kTree);
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    static ToolResult fake(std::vector<std::string> args, const ToolRun &r = {})
    {
        args.insert(args.begin(), {"--fake", tree});
        return run_tool(args, r);
    }
};
TempDir *ToolFake::dir = nullptr;
std::string ToolFake::tree;

const char kPassword[] = "wonderland";

TEST_F(ToolFake, Shares)
{
    ToolResult r = fake({"shares", "smb://fake/"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "media\nbackup\n");
    EXPECT_EQ(r.err, "");
    r = fake({"shares", "--json", "smb://fake/"});
    EXPECT_EQ(r.out, "[\"media\",\"backup\"]\n");
}

TEST_F(ToolFake, ListFoldersFirstAndHidden)
{
    ToolResult r = fake({"ls", "smb://fake/media"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "Movies/\nZfolder/\nnotes.txt\n");

    r = fake({"ls", "-l", "media/Movies"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "d       -  2023-11-14 22:13  Extras/\n"
                     "-    1.4M  2023-11-14 22:16  a film.mkv\n"
                     "-    293K  2023-11-14 22:15  b.mkv\n"
                     "total: 1 folder, 2 files (1.7M), 0 hidden entries not listed\n");

    r = fake({"ls", "-l", "media"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("-      13  2023-11-14 22:18  notes.txt\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("total: 2 folders, 1 file (13), 1 hidden entry not listed\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find(".hidden"), std::string::npos);
}

TEST_F(ToolFake, ServerOrderIsTheLibrarysOrder)
{
    // The order the library reports for the same tree, read in-process.
    ASSERT_EQ(vdsmb3c_use_fake(kTree), 0);
    ASSERT_EQ(vdsmb3c_connect("fake", 0, "", "", ""), 0);
    int n = vdsmb3c_list("media", "Movies");
    ASSERT_EQ(n, 3);
    std::string want;
    for (int i = 0; i < n; i++) {
        std::smatch m;
        std::string item = vdsmb3c_item_json(i);
        ASSERT_TRUE(std::regex_search(item, m, std::regex("\"name\":\"([^\"]*)\".*\"folder\":(true|false)")));
        want += m[1].str() + (m[2] == "true" ? "/" : "") + "\n";
    }
    vdsmb3c_disconnect();
    ToolResult r = fake({"ls", "--server-order", "media/Movies"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, want);
}

TEST_F(ToolFake, ListJson)
{
    ToolResult r = fake({"ls", "--json", "media"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out,
              "{\"path\":\"media\",\"items\":["
              "{\"name\":\"Movies\",\"path\":\"Movies\",\"folder\":true,\"size\":-1,\"mtime_ms\":1700000000000,\"hidden\":false},"
              "{\"name\":\"Zfolder\",\"path\":\"Zfolder\",\"folder\":true,\"size\":-1,\"mtime_ms\":1700000000000,\"hidden\":false},"
              "{\"name\":\"notes.txt\",\"path\":\"notes.txt\",\"folder\":false,\"size\":13,\"mtime_ms\":1700000300000,\"hidden\":false}"
              "],\"hidden\":1}\n");
}

TEST_F(ToolFake, ListOfTheServerShowsShares)
{
    ToolResult r = fake({"ls", "smb://fake/"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "backup/\nmedia/\n");
}

TEST_F(ToolFake, Stat)
{
    struct Case {
        const char *path, *want;
    } cases[] = {
        {"media/Movies/a%20film.mkv", "path:     media/Movies/a film.mkv\ntype:     file\n"
                                      "size:     1500000 bytes (1.4M)\n"
                                      "modified: 2023-11-14 22:16:40 UTC\n"},
        // names are matched without regard to ASCII case, as the server does
        {"media/movies", "path:     media/Movies\ntype:     folder\n"
                         "modified: 2023-11-14 22:13:20 UTC\nentries:  3 (0 hidden)\n"},
        {"media", "path:     media\ntype:     share\nentries:  3 (1 hidden)\n"},
        // hidden entries are not listed: opened instead, without a time
        {"media/.hidden", "path:     media/.hidden\ntype:     file (hidden)\n"
                          "size:     7 bytes\nmodified: unknown\n"},
    };
    for (const Case &c : cases) {
        ToolResult r = fake({"stat", c.path});
        ASSERT_EQ(r.status, 0) << c.path << "\n" << describe(r);
        EXPECT_EQ(r.out, c.want) << c.path;
    }
    ToolResult r = fake({"stat", "--json", "media/notes.txt"});
    EXPECT_EQ(r.out, "{\"name\":\"notes.txt\",\"path\":\"notes.txt\",\"folder\":false,\"size\":13,"
                     "\"mtime_ms\":1700000300000,\"hidden\":false}\n");
}

TEST_F(ToolFake, Cat)
{
    ToolResult r = fake({"cat", "smb://fake/media/notes.txt"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "hello, world\n");
    EXPECT_EQ(r.err, "");
    r = fake({"cat", "media/Movies/b.mkv"});
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == synthesized(1003, 300000)) << "cat output differs from the file";
}

TEST_F(ToolFake, GetIsByteExactWithChecksum)
{
    TempDir d;
    std::string want = synthesized(1004, 1500000);
    write_file(d / "want.mkv", want);
    ToolResult r = fake({"get", "media/Movies/a film.mkv", d / "got.mkv"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "") << "quiet when standard error is not a terminal";
    EXPECT_TRUE(read_file(d / "got.mkv") == want);
    EXPECT_EQ(sha256_of(d / "got.mkv"), sha256_of(d / "want.mkv"));
    EXPECT_EQ(sha256_of(d / "got.mkv").size(), 64u);

    // Into a folder, and by default into the working folder, under the
    // file's own name.
    r = fake({"get", "smb://alice@fake/media/notes.txt", d.path},
             {{"VDSMB3C_PASSWORD=wonderland"}, "", false, ""});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(read_file(d / "notes.txt"), "hello, world\n");
    r = fake({"get", "media/Movies/b.mkv"}, {{}, "", false, d.path});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(read_file(d / "b.mkv") == synthesized(1003, 300000));

    // "-" is standard output.
    r = fake({"get", "media/notes.txt", "-"});
    EXPECT_EQ(r.out, "hello, world\n");
}

TEST_F(ToolFake, GetResumesAtAnOffset)
{
    TempDir d;
    std::string want = synthesized(1004, 1500000);
    struct Case {
        long long have; // bytes already in the destination
        bool by_flag;   // -c instead of --offset
    } cases[] = {{0, false}, {1, false}, {65536, false}, {700001, false}, {1499999, false},
                 {1500000, false}, {123457, true}, {0, true}};
    for (const Case &c : cases) {
        std::string dest = d / ("part-" + std::to_string(c.have));
        write_file(dest, want.substr(0, (size_t)c.have));
        std::vector<std::string> args = {"get"};
        if (c.by_flag)
            args.push_back("-c");
        else
            args.insert(args.end(), {"--offset", std::to_string(c.have)});
        args.insert(args.end(), {"media/Movies/a film.mkv", dest});
        ToolResult r = fake(args);
        ASSERT_EQ(r.status, 0) << c.have << "\n" << describe(r);
        EXPECT_TRUE(read_file(dest) == want) << "resumed at " << c.have;
    }

    // A destination longer than the file is cut to the file's length.
    std::string dest = d / "longer";
    write_file(dest, want.substr(0, 1000) + std::string(2000000, 'x'));
    ToolResult r = fake({"get", "--offset", "1000", "media/Movies/a film.mkv", dest});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(read_file(dest) == want);

    // To standard output only the bytes from the offset on.
    r = fake({"get", "--offset", "1499990", "media/Movies/a film.mkv", "-"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(r.out == want.substr(1499990));
}

TEST_F(ToolFake, GetRefusesBadOffsets)
{
    TempDir d;
    write_file(d / "short", "abc");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *msg;
    } cases[] = {
        {{"get", "--offset", "10", "media/notes.txt", d / "short"}, 1, "fewer than the offset"},
        {{"get", "--offset", "10", "media/notes.txt", d / "missing"}, 1, "does not exist"},
        {{"get", "--offset", "14", "media/notes.txt", "-"}, 1, "beyond the end"},
        {{"get", "--offset", "-1", "media/notes.txt", "-"}, 1, "byte count"},
        {{"get", "--offset", "3", "-c", "media/notes.txt", "-"}, 1, "not both"},
    };
    for (const Case &c : cases) {
        ToolResult r = fake(c.args);
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_NE(r.err.find(c.msg), std::string::npos) << describe(r);
    }
    EXPECT_EQ(read_file(d / "short"), "abc");
    EXPECT_NE(access((d / "missing").c_str(), F_OK), 0);
}

TEST_F(ToolFake, FailedOpenLeavesNoFile)
{
    TempDir d;
    ToolResult r = fake({"get", "media/Movies/nothing.mkv", d / "x"});
    EXPECT_EQ(r.status, 4) << describe(r);
    EXPECT_NE(access((d / "x").c_str(), F_OK), 0);
}

TEST_F(ToolFake, InfoAndValidate)
{
    ToolResult r = fake({"info", "smb://alice@fake/"}, {{"VDSMB3C_PASSWORD=wonderland"}, "", false, ""});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("server:             fake, port 445, logged on as alice\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("dialect:            3.1.1 (0x0311)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("signing:            on, GMAC\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("guest session:      no\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("shares:             2\n"), std::string::npos) << r.out;

    r = fake({"info", "--json", "--dialects", "302", "smb://fake/"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("{\"dialect\":\"3.0.2\",\"dialect_hex\":\"0x0302\","), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"guest\":true"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"shares\":2,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"reconnects\":0,\"reconnect_ms\":0,\"readahead_share\":"), std::string::npos) << r.out;

    r = fake({"validate", "--json", "smb://alice@fake/media/Movies"}, {{"VDSMB3C_PASSWORD=wonderland"}, "", false, ""});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(std::regex_match(r.out, std::regex("\\{\"RuntimeType\":\"SMB2\",\"ID\":\"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\"\\}\n")))
        << r.out;
    // Without --json a plain result.
    r = fake({"validate", "smb://alice@fake/media/Movies"}, {{"VDSMB3C_PASSWORD=wonderland"}, "", false, ""});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(std::regex_match(r.out, std::regex("valid: fake:445 answers, the logon of \"alice\" holds, "
                                                   "media/Movies found\nid:    [-0-9a-f]{36}\n")))
        << r.out;
    r = fake({"validate", "smb://fake/media"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out.rfind("valid: fake:445 answers, the guest logon holds, share media found\nid:    ", 0), 0u) << r.out;
    r = fake({"validate", "smb://alice@fake/"}, {{"VDSMB3C_PASSWORD=nope"}, "", false, ""});
    EXPECT_EQ(r.status, 3) << describe(r);
    EXPECT_NE(r.err.find("vdsmb3c: validate: wrong user name or password; authentication error: "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("LOGON_FAILURE"), std::string::npos) << r.err;
}

TEST_F(ToolFake, SelfTest)
{
    ToolResult r = run_tool({"selftest"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, std::string("self-test: all vectors hold (library ") + vdsmb3c_version() + ")\n");
}

// One line on standard error with the library's message and the server's
// status name; the exit code tells the class.
TEST_F(ToolFake, FailuresAndExitCodes)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        const char *msg;
    } cases[] = {
        {{"ls", "smb://alice@fake/media"}, {"VDSMB3C_PASSWORD=wrong"}, 3,
         "vdsmb3c: ls: wrong user name or password; authentication error: SESSION_SETUP leg 2: "
         "LOGON_FAILURE (0xc0000064)\n"},
        {{"cat", "media/none.txt"}, {}, 4,
         "vdsmb3c: cat: \"media/none.txt\" does not exist; not found: OPEN FILE: OBJECT_NOT_FOUND "
         "(0xc0000034)\n"},
        {{"ls", "media/Nothing"}, {}, 4, "OBJECT_NOT_FOUND (0xc0000034)\n"},
        {{"ls", "nosuchshare"}, {}, 4, "vdsmb3c: ls: the server has no share \"nosuchshare\"; not found: "},
        {{"stat", "media/none"}, {}, 4, "OBJECT_NOT_FOUND"},
        {{"ls", "smb://otherhost/media"}, {}, 1, "with --fake the host is \"fake\""},
        {{"ls", "media/../x"}, {}, 1, "vdsmb3c: ls: invalid argument: "},
        {{"cat", "media"}, {}, 1, "names a share, not a file"},
    };
    for (const Case &c : cases) {
        ToolResult r = fake(c.args, {c.env, "", false, ""});
        EXPECT_EQ(r.status, c.status) << c.args[1] << "\n" << describe(r);
        EXPECT_NE(r.err.find(c.msg), std::string::npos) << describe(r);
        EXPECT_EQ(lines_of(r.err).size(), 1u) << describe(r);
        EXPECT_EQ(r.out, "");
    }
    // Opening a folder as a file fails with a not-zero code and one line.
    ToolResult r = fake({"cat", "media/Movies"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(lines_of(r.err).size(), 1u) << describe(r);
}

TEST_F(ToolFake, UnreachablePort)
{
    ToolResult r = run_tool({"ls", "smb://127.0.0.1:1/public"});
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.err.rfind("vdsmb3c: ls: cannot reach 127.0.0.1:1; network error: ", 0), 0u) << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
}

// A server that accepts the connection and never answers: --timeout ends
// the tool (the library would wait its 30 s per reply).
TEST_F(ToolFake, TimeoutEndsTheCommand)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(s, 4), 0);
    socklen_t len = sizeof a;
    getsockname(s, (sockaddr *)&a, &len);
    std::string url = "smb://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/public";
    ToolResult r = run_tool({"--timeout", "1", "ls", url});
    close(s);
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_NE(r.err.find("vdsmb3c: timed out after 1 s\n"), std::string::npos) << r.err;
}

TEST_F(ToolFake, UsageErrors)
{
    struct Case {
        std::vector<std::string> args;
        const char *msg;
    } cases[] = {
        {{}, "SYNOPSIS"},
        {{"frobnicate", "media"}, "unknown command \"frobnicate\""},
        {{"ls"}, "ls needs an address"},
        {{"get", "-l", "media/notes.txt"}, "option -l does not apply to get"},
        {{"ls", "--offset", "3", "media"}, "option --offset does not apply to ls"},
        {{"ls", "--frob", "media"}, "unknown option --frob"},
        {{"--dialects", "4", "ls", "media"}, "--dialects takes"},
        {{"--timeout", "0", "ls", "media"}, "--timeout takes"},
        {{"ls", "ftp://fake/media"}, "unsupported scheme"},
        {{"ls", "smb://fake:0/media"}, "out of range"},
        {{"ls", "smb://fake:99999/media"}, "out of range"},
        {{"ls", "smb://@fake/media"}, "empty user name"},
        {{"ls", "smb://fake/media%2"}, "bad percent escape"},
        {{"ls", "media", "extra"}, "too many arguments"},
        {{"selftest", "media"}, "selftest takes no address"},
    };
    for (const Case &c : cases) {
        ToolResult r = fake(c.args);
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_NE(r.err.find(c.msg), std::string::npos) << describe(r);
        EXPECT_EQ(r.out, "");
    }
    ToolResult r = run_tool({"ls", "media"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is not an address of the form smb://"), std::string::npos) << r.err;
    r = run_tool({"--fake", "/nonexistent/tree.json", "ls", "media"});
    EXPECT_EQ(r.status, 6) << describe(r);
    TempDir d;
    write_file(d / "bad.json", "{\"shares\":");
    r = run_tool({"--fake", d / "bad.json", "ls", "media"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("fake tree JSON is invalid"), std::string::npos) << r.err;
}

TEST_F(ToolFake, HelpPages)
{
    ToolResult r = run_tool({"--help"});
    ASSERT_EQ(r.status, 0);
    for (const char *s : {"EXIT STATUS", "0  success", "1  usage", "2  network", "3  authentication",
                          "4  not found", "5  protocol", "6  local", "VDSMB3C_PASSWORD", "--timeout",
                          "--dialects", "--trace", "--fake"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s;
    for (const char *cmd : {"shares", "ls", "stat", "cat", "get", "info", "validate", "selftest"}) {
        std::string head = std::string("NAME\n    vdsmb3c ") + cmd + " - ";
        ToolResult a = run_tool({cmd, "--help"});
        ToolResult b = run_tool({"help", cmd});
        EXPECT_EQ(a.status, 0) << cmd;
        EXPECT_EQ(a.out.rfind(head, 0), 0u) << a.out;
        EXPECT_NE(a.out.find("SYNOPSIS\n"), std::string::npos) << cmd;
        EXPECT_EQ(a.out, b.out) << cmd;
    }
    r = run_tool({"--version"});
    EXPECT_EQ(r.out, std::string("vdsmb3c ") + vdsmb3c_version() + " (library " + vdsmb3c_version() + ")\n");
}

// ---- passwords ------------------------------------------------------------------

TEST_F(ToolFake, PasswordSources)
{
    TempDir d;
    write_file(d / "pw", std::string(kPassword) + "\n", 0600);
    write_file(d / "pw-crlf", std::string(kPassword) + "\r\nsecond line\n", 0600);
    struct Case {
        std::vector<std::string> args;
        ToolRun run;
        int status;
    } cases[] = {
        {{"--password-file", d / "pw", "shares", "smb://alice@fake/"}, {}, 0},
        {{"--password-file", d / "pw-crlf", "shares", "smb://alice@fake/"}, {}, 0},
        {{"--password-file", "-", "shares", "smb://alice@fake/"}, {{}, "wonderland\n", true, ""}, 0},
        {{"shares", "smb://alice@fake/"}, {{"VDSMB3C_PASSWORD=wonderland"}, "", false, ""}, 0},
        // the file comes first
        {{"--password-file", d / "pw", "shares", "smb://alice@fake/"},
         {{"VDSMB3C_PASSWORD=wrong"}, "", false, ""}, 0},
        {{"--password-file", d / "none", "shares", "smb://alice@fake/"}, {}, 6},
        // no source and no terminal to ask on
        {{"shares", "smb://alice@fake/"}, {}, 1},
        // a guest logon needs none
        {{"shares", "smb://fake/"}, {}, 0},
    };
    for (const Case &c : cases) {
        ToolResult r = fake(c.args, c.run);
        EXPECT_EQ(r.status, c.status) << c.args[1] << "\n" << describe(r);
        if (c.status == 0) {
            EXPECT_EQ(r.out, "media\nbackup\n");
        }
    }
    ToolResult r = fake({"shares", "smb://alice@fake/"});
    EXPECT_NE(r.err.find("no password for alice"), std::string::npos) << r.err;
}

TEST_F(ToolFake, PasswordsAreRefusedOnTheCommandLine)
{
    const std::vector<std::vector<std::string>> calls = {
        {"--password", "wonderland", "ls", "smb://alice@fake/media"},
        {"--password=wonderland", "ls", "smb://alice@fake/media"},
        {"ls", "smb://alice:wonderland@fake/media"}};
    for (const std::vector<std::string> &args : calls) {
        ToolResult r = fake(args);
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_NE(r.err.find("never taken from the command line"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
    }
}

// smbclient's flags and environment: -p/--port, -N, USER and PASSWD (after
// VDSMB3C_PASSWORD), and "user%password" refused with the ways to give one.
TEST_F(ToolFake, SmbclientFlagsAndEnvironment)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        const char *out_has, *err_has;
    } cases[] = {
        {{"info", "smb://fake/"}, {"USER=alice", "PASSWD=wonderland"}, 0, "logged on as alice", ""},
        {{"info", "smb://fake/"}, {"LOGNAME=alice", "PASSWD=wonderland"}, 0, "logged on as alice", ""},
        {{"info", "smb://fake/"}, {"USER=alice%wonderland"}, 0, "logged on as alice", ""},
        {{"info", "-U", "alice", "smb://fake/"}, {"PASSWD=wonderland"}, 0, "logged on as alice", ""},
        // VDSMB3C_PASSWORD comes first
        {{"info", "smb://alice@fake/"}, {"VDSMB3C_PASSWORD=wonderland", "PASSWD=wrong"}, 0, "logged on as alice", ""},
        {{"info", "smb://alice@fake/"}, {"VDSMB3C_PASSWORD=wrong", "PASSWD=wonderland"}, 3, "", "wrong user name"},
        // USER without a password does not make a guest call a user's
        {{"info", "smb://fake/"}, {"USER=root"}, 0, "logged on as guest", ""},
        {{"info", "-N", "smb://fake/"}, {"USER=alice%wonderland"}, 0, "logged on as guest", ""},
        {{"-N", "info", "smb://alice@fake/"}, {}, 1, "", "-N logs on as a guest without a password, but the address names a user"},
        {{"--no-pass", "-U", "alice", "info", "smb://fake/"}, {}, 1, "", "but -U names a user"},
        {{"-p", "445", "info", "smb://fake/"}, {}, 0, "port 445", ""},
        {{"--port=445", "info", "smb://fake/"}, {}, 0, "port 445", ""},
        {{"-p", "0", "info", "smb://fake/"}, {}, 1, "", "-p takes a port number from 1 to 65535, not \"0\""},
        {{"-p", "446", "info", "smb://fake:445/"}, {}, 1, "", "the address names the port 445 and -p the port 446"},
        {{"-U", "alice%wonderland", "info", "smb://fake/"}, {}, 1, "",
         "\"user%password\" is not accepted); give it in VDSMB3C_PASSWORD (or PASSWD), in a credentials file "
         "(-A FILE), with --password-file FILE, or at the prompt"},
        {{"info", "smb://alice@fake/"}, {}, 1, "",
         "no password for alice, and no terminal to ask on: set VDSMB3C_PASSWORD (or PASSWD), use a "
         "credentials file (-A FILE) or --password-file FILE"},
    };
    for (const Case &c : cases) {
        ToolRun run;
        run.env = c.env;
        ToolResult r = fake(c.args, run);
        std::string what = testing::PrintToString(c.args) + testing::PrintToString(c.env);
        EXPECT_EQ(r.status, c.status) << what << "\n" << describe(r);
        EXPECT_NE(r.out.find(c.out_has), std::string::npos) << what << "\n" << describe(r);
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << what << "\n" << describe(r);
        EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
    }
}

TEST_F(ToolFake, PasswordNeverInOutputOrTrace)
{
    const std::string pw = "Pw-7f3a9c-unique";
    std::string tree2 = *dir / "tree-pw.json";
    std::string t = kTree;
    t.replace(t.find(kPassword), strlen(kPassword), pw);
    write_file(tree2, t);
    for (const char *given : {"Pw-7f3a9c-unique", "Pw-7f3a9c-unique-but-wrong"}) {
        for (const char *cmd : {"ls", "info", "validate"}) {
            ToolResult r = run_tool({"--fake", tree2, "--trace", cmd, "smb://alice@fake/media"},
                                    {{std::string("VDSMB3C_PASSWORD=") + given}, "", false, ""});
            EXPECT_EQ(r.status, strcmp(given, pw.c_str()) == 0 ? 0 : 3) << describe(r);
            EXPECT_NE(r.err.find("["), std::string::npos) << "no trace lines";
            EXPECT_EQ(r.out.find("Pw-7f3a9c"), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find("Pw-7f3a9c"), std::string::npos) << r.err;
        }
    }
}

// While the tool runs (here: blocked writing into a FIFO after the logon),
// neither its arguments nor its environment show the password.
TEST_F(ToolFake, PasswordNotInProcArgumentsOrEnvironment)
{
    TempDir d;
    std::string fifo = d / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    write_file(d / "pw", std::string(kPassword) + "\n", 0600);
    // The file, VDSMB3C_PASSWORD, smbclient's PASSWD and USER=user%password.
    for (int via_env = 0; via_env < 4; via_env++) {
        ToolRun run;
        std::vector<std::string> args = {"--fake", tree};
        if (via_env == 1)
            run.env.push_back(std::string("VDSMB3C_PASSWORD=") + kPassword);
        else if (via_env == 2)
            run.env.push_back(std::string("PASSWD=") + kPassword);
        else if (via_env == 3)
            run.env.push_back(std::string("USER=alice%") + kPassword);
        else
            args.insert(args.end(), {"--password-file", d / "pw"});
        args.insert(args.end(), {"get", "smb://alice@fake/media/Movies/b.mkv", fifo});
        ToolProcess p(args, run);
        // The tool opens the FIFO only after it has logged on and opened the
        // remote file; our open returns once it has, and with the FIFO full
        // (the file is larger than its buffer) it then waits for us to read.
        int fd = open(fifo.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string cmdline = proc_file(p.pid, "cmdline");
        std::string environ_text = proc_file(p.pid, "environ");
        std::string got;
        char buf[256];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            got.append(buf, (size_t)n);
        close(fd);
        ToolResult r = p.finish();
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_TRUE(got == synthesized(1003, 300000));
        EXPECT_NE(cmdline.find("smb://alice@fake/media/Movies/b.mkv"), std::string::npos) << cmdline;
        EXPECT_EQ(cmdline.find(kPassword), std::string::npos) << cmdline;
        // Under qemu-user (a cross build) /proc/<pid>/environ is the
        // emulator's own block, which the emulated tool cannot reach: the
        // environment is checked on native builds only.
#ifdef VD3C_EMULATOR
        const bool check_env = !via_env;
#else
        const bool check_env = true;
#endif
        if (check_env) {
            EXPECT_EQ(environ_text.find(kPassword), std::string::npos) << environ_text;
        }
        EXPECT_NE(environ_text.find("TZ=UTC"), std::string::npos) << "environment not read";
        EXPECT_EQ(r.out.find(kPassword), std::string::npos);
        EXPECT_EQ(r.err.find(kPassword), std::string::npos);
    }
}

// ---- for users of smbclient and smbget ------------------------------------------

// A nested tree with non-ASCII names, hidden entries and an encrypted share.
const char kNested[] = R"({"users":[{"name":"alice","pass":"wonderland"}],"guest":true,"dialect_3":311,
 "shares":[{"name":"media","root":[
   {"name":"Séries","children":[
      {"name":"Staffel 1","children":[
         {"name":"Folge 1 – Anfang.mkv","size":200000},
         {"name":"映画.txt","text":"映画の字幕\n"},
         {"name":".thumbs","children":[{"name":"t.jpg","text":"thumb"}]}]},
      {"name":"Leer","children":[]},
      {"name":"café.txt","text":"crème brûlée\n"},
      {"name":"@eaDir","text":"nas metadata\n"}]},
   {"name":"notes.txt","text":"hello, world\n"}]},
  {"name":"enc","encrypt":true,"root":[{"name":"secret.txt","text":"s\n"}]}]})";

class ToolFakeNested : public testing::Test {
protected:
    static TempDir *dir;
    static std::string tree;
    static void SetUpTestSuite()
    {
        dir = new TempDir;
        tree = *dir / "nested.json";
        write_file(tree, kNested);
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    static ToolResult fake(std::vector<std::string> args, const ToolRun &r = {})
    {
        args.insert(args.begin(), {"--fake", tree});
        return run_tool(args, r);
    }
    static ToolRun pw(const char *p = "wonderland") { return {{std::string("VDSMB3C_PASSWORD=") + p}, "", false, ""}; }
};
TempDir *ToolFakeNested::dir = nullptr;
std::string ToolFakeNested::tree;

TEST_F(ToolFakeNested, GetRefusesToReplaceAFileUnlessForced)
{
    TempDir d;
    write_file(d / "notes.txt", "mine\n");
    ToolResult r = fake({"get", "media/notes.txt", d / "notes.txt"});
    EXPECT_EQ(r.status, 6) << describe(r);
    EXPECT_EQ(r.err, "vdsmb3c: get: " + d / "notes.txt" + " already exists; --force replaces it, -c continues it\n");
    EXPECT_EQ(read_file(d / "notes.txt"), "mine\n");
    // Also when DEST is the folder it goes into, and by default.
    r = fake({"get", "media/notes.txt", d.path});
    EXPECT_EQ(r.status, 6) << describe(r);
    r = fake({"get", "media/notes.txt"}, {{}, "", false, d.path});
    EXPECT_EQ(r.status, 6) << describe(r);
    EXPECT_EQ(read_file(d / "notes.txt"), "mine\n");

    r = fake({"get", "--force", "media/notes.txt", d / "notes.txt"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(read_file(d / "notes.txt"), "hello, world\n");
    // -c continues a partial file without --force.
    write_file(d / "part.txt", "hello");
    r = fake({"get", "-c", "media/notes.txt", d / "part.txt"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(read_file(d / "part.txt"), "hello, world\n");
    // Not a regular file (a device): written as before.
    r = fake({"get", "media/notes.txt", "/dev/null"});
    EXPECT_EQ(r.status, 0) << describe(r);
}

TEST_F(ToolFakeNested, FolderAndMissingFolderMessages)
{
    TempDir d;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"get", "media/Séries", d / "x"}, 1,
         "vdsmb3c: get: media/Séries is a folder (get -R copies a folder with what it holds)\n"},
        {{"cat", "media/Séries/Staffel 1"}, 1, "vdsmb3c: cat: media/Séries/Staffel 1 is a folder\n"},
        {{"get", "media/notes.txt", d / "nosuchdir/"}, 6,
         "vdsmb3c: get: the folder " + d / "nosuchdir" + " does not exist\n"},
        {{"get", "media/notes.txt", d / "nosuchdir/notes.txt"}, 6,
         "vdsmb3c: get: the folder " + d / "nosuchdir" + " does not exist\n"},
        {{"get", "-R", "media/Séries", d / "nosuchdir/copy"}, 6,
         "vdsmb3c: get: the folder " + d / "nosuchdir" + " does not exist\n"},
        {{"get", "-R", "media/notes.txt", d.path}, 1,
         "vdsmb3c: get: media/notes.txt is a file (get without -R fetches it)\n"},
    };
    for (const Case &c : cases) {
        ToolResult r = fake(c.args);
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_NE(access((d / "x").c_str(), F_OK), 0);
    EXPECT_NE(access((d / "nosuchdir").c_str(), F_OK), 0);
}

// get -R against the same tree read file by file with cat: byte-exact, the
// hidden entries left out and counted, one line per file and a summary.
TEST_F(ToolFakeNested, GetRecursiveCopiesTheTree)
{
    TempDir d;
    ToolResult r = fake({"get", "-R", "smb://alice@fake/media/Séries", d.path}, pw());
    ASSERT_EQ(r.status, 0) << describe(r);
    const std::string root = d / "Séries";
    const char *files[] = {"café.txt", "Staffel 1/Folge 1 – Anfang.mkv", "Staffel 1/映画.txt"};
    for (const char *f : files) {
        ToolResult c = fake({"cat", std::string("media/Séries/") + f});
        ASSERT_EQ(c.status, 0) << describe(c);
        EXPECT_TRUE(read_file(root + "/" + f) == c.out) << f;
    }
    EXPECT_EQ(read_file(root + "/café.txt"), "crème brûlée\n");
    EXPECT_EQ(read_file(root + "/Staffel 1/Folge 1 – Anfang.mkv").size(), 200000u);
    struct stat st;
    EXPECT_EQ(stat((root + "/Leer").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_NE(access((root + "/@eaDir").c_str(), F_OK), 0);
    EXPECT_NE(access((root + "/Staffel 1/.thumbs").c_str(), F_OK), 0);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 4u) << r.err;
    EXPECT_EQ(lines[0], root + "/Staffel 1/Folge 1 – Anfang.mkv  195K");
    EXPECT_EQ(lines[1], root + "/Staffel 1/映画.txt  16");
    EXPECT_EQ(lines[2], root + "/café.txt  16");
    // Files and bytes apart: "(0)" read as a file size.
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("vdsmb3c: get: copied 3 files in 3 folders to " + root +
                                                      ": 195K \\(200032 bytes\\) in 0:[0-9]{2}; 2 hidden entries left out")))
        << lines[3];

    // Again: the files are there and are not replaced without --force.
    write_file(root + "/café.txt", "changed");
    r = fake({"get", "-R", "smb://alice@fake/media/Séries", d.path}, pw());
    EXPECT_EQ(r.status, 6) << describe(r);
    EXPECT_NE(r.err.find("already exists; --force replaces it"), std::string::npos) << r.err;
    r = fake({"get", "-R", "-q", "--force", "smb://alice@fake/media/Séries", d.path}, pw());
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "") << "quiet";
    EXPECT_EQ(read_file(root + "/café.txt"), "crème brûlée\n");

    // A whole share into a new folder named by DEST.
    r = fake({"get", "-R", "-q", "media", d / "all"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(read_file(d / "all/notes.txt"), "hello, world\n");
    EXPECT_EQ(read_file(d / "all/Séries/Staffel 1/映画.txt"), "映画の字幕\n");

    // -a copies the hidden entries too, byte-exact.
    r = fake({"get", "-R", "-q", "-a", "smb://alice@fake/media/Séries", d / "hidden"}, pw());
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(access((d / "hidden/@eaDir").c_str(), F_OK), 0);
    EXPECT_EQ(access((d / "hidden/Staffel 1/.thumbs").c_str(), F_OK), 0);
    EXPECT_EQ(read_file(d / "hidden/café.txt"), "crème brûlée\n");
    // -a without -R means nothing to get.
    r = fake({"get", "-a", "media/notes.txt", d / "n"});
    EXPECT_EQ(r.status, 1) << describe(r);
}

// A pattern fetches the matching files of one folder (folders only with
// -R), as the library matches names; -u skips complete files and continues
// partial ones; -c onto a longer file is refused with exit code 6.
TEST_F(ToolFakeNested, WildcardsUpdateAndLongerFiles)
{
    TempDir d;
    ToolResult r = fake({"get", "smb://alice@fake/media/Séries/Staffel 1/*.TXT", d.path}, pw());
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(read_file(d / "映画.txt"), "映画の字幕\n");
    EXPECT_NE(access((d / "Folge 1 – Anfang.mkv").c_str(), F_OK), 0);
    r = fake({"get", "media/Séries/*", d.path});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(read_file(d / "café.txt"), "crème brûlée\n");
    EXPECT_NE(r.err.find("copied 1 file matching \"*\" (2 folders left out: -R copies them) to " + d.path + ": 16 bytes"),
              std::string::npos)
        << r.err;
    r = fake({"get", "-R", "-q", "media/Séries/*", d / "none-such"});
    EXPECT_EQ(r.status, 6) << describe(r);
    EXPECT_EQ(r.err, "vdsmb3c: get: a pattern fetches into a folder; " + d.path + "/none-such is not one\n");
    r = fake({"get", "media/Séries/*.nope", d.path});
    EXPECT_EQ(r.status, 4) << describe(r);
    EXPECT_EQ(r.err, "vdsmb3c: get: no file in media/Séries matches \"*.nope\"\n");
    r = fake({"ls", "media/Séries/?eer"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "Leer/\n");
    r = fake({"ls", "-a", "--json", "media/Séries/@*"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out.rfind("{\"path\":\"media/Séries/@*\",\"items\":[{\"name\":\"@eaDir\"", 0), 0u) << r.out;

    // -u: a re-run skips what is complete and continues what is not.
    r = fake({"get", "-R", "media/Séries", d.path}, pw());
    ASSERT_EQ(r.status, 0) << describe(r);
    const std::string mkv = d / "Séries/Staffel 1/Folge 1 – Anfang.mkv";
    std::string whole = read_file(mkv);
    ASSERT_EQ(truncate(mkv.c_str(), 5000), 0);
    r = fake({"get", "-R", "-u", "media/Séries", d.path});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(read_file(mkv) == whole);
    EXPECT_NE(r.err.find("Staffel 1/Folge 1 – Anfang.mkv  195K (continued)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Séries/café.txt  complete, skipped\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("copied 1 file in 3 folders to " + d.path + "/Séries: 190K (195000 bytes) in "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("; 2 complete files skipped; 2 hidden entries left out\n"), std::string::npos) << r.err;
    // A file of the same size but another time is fetched again.
    write_file(d / "Séries/café.txt", "crème brûlée?");
    r = fake({"get", "-R", "-u", "-q", "media/Séries", d.path});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(read_file(d / "Séries/café.txt"), "crème brûlée\n");

    const struct {
        std::vector<std::string> args;
        const char *err;
    } refused[] = {
        {{"get", "-u", "media/notes.txt"}, "vdsmb3c: get -u goes with -R or a pattern\n"},
        {{"get", "-R", "-u", "-c", "media/Séries"}, "it takes no -c, --force or --offset"},
        {{"ls", "media/a\x01*"}, "vdsmb3c: the pattern \"a\x01*\" is refused: control byte in the pattern\n"},
    };
    for (const auto &c : refused) {
        r = fake(c.args);
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << describe(r);
    }

    // -c onto a local file longer than the remote one.
    write_file(d / "notes.txt", "this local file is longer than the remote notes\n");
    r = fake({"get", "-c", "media/notes.txt", d / "notes.txt"});
    EXPECT_EQ(r.status, 6) << describe(r);
    EXPECT_EQ(r.err, "vdsmb3c: get: " + d.path + "/notes.txt holds 48 bytes, more than the 13 of media/notes.txt: it is "
                     "not the start of that file, so -c cannot continue it (--force replaces it)\n");
    EXPECT_EQ(read_file(d / "notes.txt"), "this local file is longer than the remote notes\n");
}

TEST_F(ToolFakeNested, SmbclientAddressesAndUserForms)
{
    for (const char *addr : {"//fake/media/Séries/café.txt", "\\\\fake\\media\\Séries\\café.txt"}) {
        ToolResult r = fake({"cat", addr});
        ASSERT_EQ(r.status, 0) << addr << "\n" << describe(r);
        EXPECT_EQ(r.out, "crème brûlée\n");
    }
    struct Case {
        std::vector<std::string> args;
        const char *who;
    } cases[] = {
        {{"-U", "alice", "info", "//fake/"}, "alice"},
        {{"-Ualice", "info", "smb://fake/"}, "alice"},
        {{"--user=alice", "info", "smb://fake/"}, "alice"},
        {{"-U", "WORKGROUP\\alice", "info", "smb://fake/"}, "WORKGROUP\\alice"},
        {{"-U", "alice@WORKGROUP", "info", "smb://fake/"}, "WORKGROUP\\alice"},
        {{"-W", "WORKGROUP", "-U", "alice", "info", "smb://fake/"}, "WORKGROUP\\alice"},
        {{"info", "-U", "alice", "smb://alice@fake/"}, "alice"},
    };
    for (const Case &c : cases) {
        ToolResult r = fake(c.args, pw());
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_NE(r.out.find(std::string("logged on as ") + c.who + "\n"), std::string::npos) << r.out;
    }
    ToolResult r = fake({"-U", "alice", "ls", "media"}, pw("wrong"));
    EXPECT_EQ(r.status, 3) << describe(r);
    EXPECT_EQ(r.err.rfind("vdsmb3c: ls: wrong user name or password; authentication error: ", 0), 0u) << r.err;
    r = fake({"-U", "alice%wonderland", "ls", "media"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("never taken from the command line"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("wonderland"), std::string::npos) << r.err;
    r = fake({"-U", "bob", "ls", "smb://alice@fake/media"}, pw());
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("give one"), std::string::npos) << r.err;
}

TEST_F(ToolFakeNested, CredentialsFile)
{
    TempDir d;
    write_file(d / "cred", "# smbclient style\nusername = alice\npassword = wonderland\ndomain = WORKGROUP\n", 0600);
    write_file(d / "cred-open", "username = alice\npassword = wonderland\n", 0644);
    write_file(d / "cred-group", "username = alice\npassword = wonderland\n", 0640);
    write_file(d / "cred-nouser", "password = wonderland\n", 0600);
    write_file(d / "cred-userless", "username = alice\n", 0600);
    write_file(d / "cred-bad", "username alice\n", 0600);
    ToolResult r = fake({"-A", d / "cred", "info", "smb://fake/media"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("logged on as WORKGROUP\\alice\n"), std::string::npos) << r.out;
    r = fake({"--authentication-file", d / "cred", "ls", "media"});
    ASSERT_EQ(r.status, 0) << describe(r);
    // the address's user comes first, the file's password is used for it
    r = fake({"-A", d / "cred", "ls", "smb://alice@fake/media"});
    ASSERT_EQ(r.status, 0) << describe(r);
    // no password in the file: the usual sources
    r = fake({"-A", d / "cred-userless", "ls", "media"}, pw());
    ASSERT_EQ(r.status, 0) << describe(r);

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"-A", d / "cred-open", "ls", "media"},6,
         "vdsmb3c: the credentials file " + d / "cred-open" +
             " can be read or changed by other users (mode 0644); make it private with: chmod 600 " +
             d / "cred-open" + "\n"},
        {{"-A", d / "cred-group", "ls", "media"},6, "(mode 0640)"},
        {{"-A", d / "cred-nouser", "ls", "media"},6, "gives a password but no user name"},
        {{"-A", d / "cred-bad", "ls", "media"},6, "line 1: expected \"name = value\""},
        {{"-A", d / "none", "ls", "media"}, 6, "cannot open the credentials file"},
        {{"-A", d / "cred", "--password-file", d / "cred", "ls", "media"}, 1, "use one"},
    };
    for (const Case &c : cases) {
        ToolResult r2 = fake(c.args);
        EXPECT_EQ(r2.status, c.status) << describe(r2);
        EXPECT_NE(r2.err.find(c.err), std::string::npos) << describe(r2);
        EXPECT_EQ(r2.err.find("wonderland"), std::string::npos) << r2.err;
        EXPECT_EQ(r2.out, "");
    }
    // The exit-code table of docs/tool.md gives the refused credentials file the
    // local-file code the tool exits with.
    std::string page = read_file(std::string(VD3C_SOURCE_DIR) + "/docs/tool.md");
    size_t row = page.find("\n| 6 | local: ");
    ASSERT_NE(row, std::string::npos);
    std::string line = page.substr(row + 1, page.find('\n', row + 1) - row - 1);
    EXPECT_NE(line.find("a credentials file refused"), std::string::npos) << line;
}

TEST_F(ToolFakeNested, ValidateChecksTheShareAndPath)
{
    struct Case {
        const char *addr;
        int status;
        const char *err;
    } cases[] = {
        {"smb://alice@fake/media/Séries", 0, ""},
        {"smb://alice@fake/media/notes.txt", 0, ""},
        {"smb://alice@fake/", 0, ""},
        {"smb://alice@fake/nosuch", 4, "vdsmb3c: validate: the server has no share \"nosuch\"; not found: "},
        {"smb://alice@fake/media/nosuch", 4, "vdsmb3c: validate: \"media/nosuch\" does not exist; not found: "},
    };
    for (const Case &c : cases) {
        ToolResult r = fake({"validate", c.addr}, pw());
        EXPECT_EQ(r.status, c.status) << c.addr << "\n" << describe(r);
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << describe(r);
        EXPECT_EQ(r.out.empty(), c.status != 0) << describe(r);
    }
}

TEST_F(ToolFakeNested, InfoReportsTheSharesEncryption)
{
    ToolResult r = fake({"info", "smb://alice@fake/enc"}, pw());
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("encrypted:          yes\nshare:              enc (the share requires encryption)\n"),
              std::string::npos)
        << r.out;
    r = fake({"info", "--json", "smb://alice@fake/enc"}, pw());
    EXPECT_NE(r.out.find("\"encrypted\":true"), std::string::npos) << r.out;
    r = fake({"info", "smb://alice@fake/media"}, pw());
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("encrypted:          no\nshare:              media (not encrypted)\n"), std::string::npos)
        << r.out;
    r = fake({"info", "smb://alice@fake/"}, pw());
    EXPECT_NE(r.out.find("encrypted:          no\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("share:  "), std::string::npos) << r.out;
}

// A peer on ::1: messages write the host in brackets. Needs the IPv6
// loopback, which the test namespace has.
TEST_F(ToolFakeNested, Ipv6HostsInBrackets)
{
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (bind(s, (sockaddr *)&a, sizeof a) != 0) {
        close(s);
        GTEST_SKIP() << "no IPv6 loopback";
    }
    ASSERT_EQ(listen(s, 4), 0);
    socklen_t len = sizeof a;
    getsockname(s, (sockaddr *)&a, &len);
    int port = ntohs(a.sin6_port);
    // A peer that takes the connection, reads the NEGOTIATE and closes it
    // without an answer.
    std::thread t([s] {
        int c = accept(s, nullptr, nullptr);
        if (c >= 0) {
            char buf[512];
            ssize_t n = recv(c, buf, sizeof buf, 0);
            (void)n;
            close(c);
        }
    });
    std::string hp = "[::1]:" + std::to_string(port);
    ToolResult r = run_tool({"ls", "smb://" + hp + "/public"});
    t.join();
    close(s);
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.err.rfind("vdsmb3c: ls: " + hp + " ended the connection without an answer; network error: ", 0), 0u)
        << r.err;
    r = run_tool({"ls", "\\\\[::1]:1\\public"});
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.err.rfind("vdsmb3c: ls: cannot reach [::1]:1; network error: cannot connect to [::1]:1 ", 0), 0u)
        << r.err;
    EXPECT_EQ(r.err.find(" ::1:1"), std::string::npos) << r.err;
}

// A server that takes the connection and never answers: the library's
// time-out for the reply (VDSMB3C_TIMEOUT_MS, 30 s without it), then the
// sentence naming it.
TEST_F(ToolFakeNested, NoAnswerWithinTheTimeOut)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(s, 4), 0);
    socklen_t len = sizeof a;
    getsockname(s, (sockaddr *)&a, &len);
    std::string hp = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    ToolRun run;
    run.env = {"VDSMB3C_TIMEOUT_MS=2000"};
    ToolResult r = run_tool({"ls", "smb://" + hp + "/public"}, run);
    close(s);
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.err, "vdsmb3c: ls: " + hp + " did not answer within 2 s; network error: the server did not "
                     "answer within 2 s\n")
        << r.err;
    EXPECT_EQ(r.err.find("ended the connection"), std::string::npos) << r.err;
}

// With -A too, the password is in no argument, no environment entry, no
// output and no trace line.
TEST_F(ToolFakeNested, CredentialsFilePasswordStaysSecret)
{
    TempDir d;
    write_file(d / "cred", "username = alice\npassword = wonderland\n", 0600);
    std::string fifo = d / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ToolProcess p({"--fake", tree, "--trace", "-A", d / "cred", "get", "smb://fake/media/Séries/Staffel 1/Folge 1 – Anfang.mkv", fifo});
    int fd = open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string cmdline = proc_file(p.pid, "cmdline");
    std::string env = proc_file(p.pid, "environ");
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        got.append(buf, (size_t)n);
    close(fd);
    ToolResult r = p.finish();
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(got.size(), 200000u);
    EXPECT_NE(cmdline.find("cred"), std::string::npos) << cmdline;
    EXPECT_NE(env.find("TZ=UTC"), std::string::npos);
    EXPECT_NE(r.err.find("["), std::string::npos) << "no trace lines";
    for (const std::string *t : {&cmdline, &env, &r.out, &r.err})
        EXPECT_EQ(t->find("wonderland"), std::string::npos) << *t;
}

} // namespace
} // namespace vd3ct
