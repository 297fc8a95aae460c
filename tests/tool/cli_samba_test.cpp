// The command-line tool end to end against a real Samba smbd (the test
// harness's instance on 127.0.0.1): every sub-command's output for fixture
// files, byte-exact fetches (also resumed), the exit codes of a wrong
// password, a missing file or share and an unreachable port, and the
// password kept out of the process's arguments, environment, output and
// traces.
#include "tool_run.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sys/time.h>

#include "samba.h"

namespace vd3ct {
namespace {

// Set once by SetUpTestSuite and read by the tests, url() and log(). samba_default() hands out the
// pointer and nothing in this file frees it.
const Samba *g_smb = nullptr;
// Kept in memory so that the tests compare a fetched file with what was written, without reading
// the share again. The same bytes also go to private/clip.bin for the tests that log on as a user.
std::string g_clip;   // public/Films/clip.bin
std::string g_secret; // secure/enc.bin

// Sets access and modification time to the same whole second, because the listings are compared as
// exact text. The ASSERT needs a void function and on failure returns only from this helper, not
// from its caller.
void set_mtime(const std::string &path, long secs)
{
    struct timeval tv[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0) << path;
}

// Creates one level only, so parents must be made first, and an existing folder is a failure.
void make_dir(const std::string &path)
{
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
    // mkdir's mode is cut down by the process's umask; chmod sets 0755 whatever the umask is.
    chmod(path.c_str(), 0755);
}

class ToolSamba : public testing::Test {
protected:
    // Runs once before the first test of the suite, so the tests share one server and one set of
    // files. What a test adds to a share is still there for the tests after it.
    static void SetUpTestSuite()
    {
        std::string why;
        g_smb = samba_default(&why);
        ASSERT_NE(g_smb, nullptr) << why;
        std::string pub = g_smb->share_dir("public");
        // 300 * 1024 + 123 = 307323 bytes, the size the listing, stat and copy tests expect. It is
        // no multiple of 1024, so a transfer that handles only whole blocks would show, and it
        // prints as 300K.
        g_clip = pseudo_random(300 * 1024 + 123, 7);
        g_secret = pseudo_random(100000, 11);
        make_dir(pub + "/Films");
        make_dir(pub + "/Films/Sub");
        write_file(pub + "/Films/clip.bin", g_clip);
        set_mtime(pub + "/Films/clip.bin", 1700001000);
        set_mtime(pub + "/Films/Sub", 1700000500);
        // The folder's time comes last: creating Sub and clip.bin inside Films updates the
        // modification time of Films, so setting it earlier would lose the fixed value.
        set_mtime(pub + "/Films", 1700002000);
        write_file(pub + "/hello.txt", "hello from samba\n");
        set_mtime(pub + "/hello.txt", 1700000000);
        // The leading dot makes this the entry that listings count as hidden and leave out; stat
        // can still name it directly. Its text is 11 bytes long, the size the Stat test expects.
        write_file(pub + "/.hidden.txt", "not listed\n");
        write_file(g_smb->share_dir("private") + "/private.txt", "only for the test user\n");
        write_file(g_smb->share_dir("private") + "/clip.bin", g_clip);
        write_file(g_smb->share_dir("secure") + "/enc.bin", g_secret);
    }

    static std::string url(const std::string &rest, bool user = false)
    {
        return std::string("smb://") + (user ? std::string(samba_user()) + "@" : "") +
               "127.0.0.1:" + std::to_string(g_smb->port) + "/" + rest;
    }
    // Gives the password through the environment, not as an argument. Only a null pointer selects
    // the harness's password; any other string is passed on as it is, so a test can supply a wrong
    // one.
    static ToolRun with_password(const char *pw = nullptr)
    {
        ToolRun r;
        r.env.push_back(std::string("VDSMB3C_PASSWORD=") + (pw ? pw : samba_password()));
        return r;
    }
    // Added to failure messages to show the server's side of a failed run; gives an empty string
    // while no instance is set.
    static std::string log() { return g_smb ? g_smb->log_tail() : ""; }
};

TEST_F(ToolSamba, Shares)
{
    ToolResult r = run_tool({"shares", url("", true)}, with_password());
    ASSERT_EQ(r.status, 0) << describe(r) << log();
    std::vector<std::string> got = lines_of(r.out);
    // A set makes the check independent of the order of the shares and of further shares the
    // server may offer; only the three fixture shares must be there.
    std::set<std::string> names(got.begin(), got.end());
    for (const char *s : {"public", "private", "secure"})
        EXPECT_TRUE(names.count(s)) << s << "\n" << r.out;
    EXPECT_FALSE(names.count("IPC$"));
    EXPECT_EQ(r.err, "");
}

TEST_F(ToolSamba, ListAsGuest)
{
    ToolResult r = run_tool({"ls", "-l", url("public")});
    ASSERT_EQ(r.status, 0) << describe(r) << log();
    // The whole output is compared, so the public share may hold only the fixtures at this point.
    // Times are cut to the minute: 1700002000 is 22:46:40 UTC and shows as 22:46. Folders come
    // before files.
    EXPECT_EQ(r.out, "d       -  2023-11-14 22:46  Films/\n"
                     "-      17  2023-11-14 22:13  hello.txt\n"
                     "total: 1 folder, 1 file (17), 1 hidden entry not listed\n");
    r = run_tool({"ls", url("public/Films")});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "Sub/\nclip.bin\n");
    r = run_tool({"ls", "--json", url("public/Films")});
    ASSERT_EQ(r.status, 0) << describe(r);
    // The fields of Sub after "folder" are left open by [^}]*, while those of clip.bin are fixed:
    // 307323 bytes, and the time set in SetUpTestSuite in milliseconds, 1700001000 * 1000.
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("\\{\"path\":\"public/Films\",\"items\":\\[\\{\"name\":\"Sub\",\"path\":\"Films/Sub\",\"folder\":true,[^}]*\\},"
                          "\\{\"name\":\"clip.bin\",\"path\":\"Films/clip.bin\",\"folder\":false,\"size\":307323,\"mtime_ms\":1700001000000,\"hidden\":false\\}\\],\"hidden\":0\\}\n")))
        << r.out;
}

TEST_F(ToolSamba, Stat)
{
    ToolResult r = run_tool({"stat", url("public/Films/clip.bin")});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "path:     public/Films/clip.bin\ntype:     file\n"
                     "size:     307323 bytes (300K)\nmodified: 2023-11-14 22:30:00 UTC\n");
    // Asked for in lower case, the folder is found and reported as Films, the name it has on the
    // server. Its two entries are Sub and clip.bin.
    r = run_tool({"stat", url("public/films")});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "path:     public/Films\ntype:     folder\n"
                     "modified: 2023-11-14 22:46:40 UTC\nentries:  2 (0 hidden)\n");
    r = run_tool({"stat", url("public/.hidden.txt")});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "path:     public/.hidden.txt\ntype:     file (hidden)\n"
                     "size:     11 bytes\nmodified: unknown\n");
}

TEST_F(ToolSamba, Cat)
{
    ToolResult r = run_tool({"cat", url("public/hello.txt")});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "hello from samba\n");
    // The private share needs the test user, so this fetch also covers the logon with a password,
    // where the first one was a guest's.
    r = run_tool({"cat", url("private/private.txt", true)}, with_password());
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "only for the test user\n");
}

TEST_F(ToolSamba, GetByteExactAndResumed)
{
    TempDir d;
    // A local reference copy, since sha256_of takes a path.
    write_file(d / "want.bin", g_clip);
    ToolResult r = run_tool({"get", url("public/Films/clip.bin"), d / "clip.bin"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out + r.err, "");
    // EXPECT_TRUE with == instead of EXPECT_EQ, so that a mismatch does not print 300 KB of binary
    // data into the test log.
    EXPECT_TRUE(read_file(d / "clip.bin") == g_clip);
    EXPECT_EQ(sha256_of(d / "clip.bin"), sha256_of(d / "want.bin"));

    // Resume points: one byte, exactly 64 KiB, an odd offset far into the file, and the full size,
    // where nothing is left to fetch and the run must still succeed and leave the file as it is.
    for (long long have : {1LL, 65536LL, 200001LL, (long long)g_clip.size()}) {
        std::string dest = d / ("part" + std::to_string(have));
        // The destination already holds the right first bytes. The tool must append from the
        // offset: starting over at the wrong place or truncating the file would break the
        // comparison below.
        write_file(dest, g_clip.substr(0, (size_t)have));
        r = run_tool({"get", "--offset", std::to_string(have), url("private/clip.bin", true), dest},
                     with_password());
        ASSERT_EQ(r.status, 0) << have << "\n" << describe(r);
        EXPECT_TRUE(read_file(dest) == g_clip) << "resumed at " << have;
        EXPECT_EQ(sha256_of(dest), sha256_of(d / "want.bin"));
    }
    std::string dest = d / "cont";
    write_file(dest, g_clip.substr(0, 4096));
    // With -c no offset is given, so the tool has to take it from the length of the destination,
    // here 4096.
    r = run_tool({"get", "-c", url("public/Films/clip.bin"), dest});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(read_file(dest) == g_clip);
}

// The share that demands encryption: the whole session is encrypted.
TEST_F(ToolSamba, EncryptedShare)
{
    TempDir d;
    ToolResult r = run_tool({"get", url("secure/enc.bin", true), d / "enc.bin"}, with_password());
    ASSERT_EQ(r.status, 0) << describe(r) << log();
    EXPECT_TRUE(read_file(d / "enc.bin") == g_secret);
}

TEST_F(ToolSamba, InfoAndValidate)
{
    ToolResult r = run_tool({"info", url("", true)}, with_password());
    ASSERT_EQ(r.status, 0) << describe(r) << log();
    // With no --dialects the two sides settle on 3.1.1. That dialect protects the negotiation by
    // its preauth integrity hash, which is why that line is expected here and validate_negotiate
    // only in the 3.0.2 run below.
    EXPECT_NE(r.out.find("dialect:            3.1.1 (0x0311)\n"), std::string::npos) << r.out;
    // The text after the comma is left unchecked, so the test does not depend on which signing
    // algorithm was negotiated.
    EXPECT_NE(r.out.find("signing:            on, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("guest session:      no\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("preauth integrity:  yes\n"), std::string::npos) << r.out;

    // 3.0.2 runs the negotiate validation with the share enumeration.
    r = run_tool({"--dialects", "302", "info", "--json", url("", true)}, with_password());
    ASSERT_EQ(r.status, 0) << describe(r) << log();
    EXPECT_NE(r.out.find("\"dialect\":\"3.0.2\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"validate_negotiate\":true"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"guest\":false"), std::string::npos) << r.out;

    r = run_tool({"validate", "--json", url("public", true)}, with_password());
    ASSERT_EQ(r.status, 0) << describe(r) << log();
    // Only the form of the ID is checked: 36 characters out of lower-case hex digits and hyphens,
    // the length of a GUID in text form.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("\\{\"RuntimeType\":\"SMB2\",\"ID\":\"[-0-9a-f]{36}\"\\}\n")))
        << r.out;
}

TEST_F(ToolSamba, ExitCodes)
{
    // password says whether the environment carries one at all; given is then the value, with null
    // for the harness's own. msg may stand anywhere in the error output. Each args needs at least
    // two entries, because the failure message prints args[1].
    struct Case {
        std::vector<std::string> args;
        bool password;
        const char *given;
        int status;
        const char *msg;
    } cases[] = {
        {{"ls", url("public", true)}, true, "not-the-password", 3, "LOGON_FAILURE"},
        {{"validate", url("public", true)}, true, "not-the-password", 3, "LOGON_FAILURE"},
        {{"cat", url("public/missing.txt")}, false, nullptr, 4, "OBJECT_NOT_FOUND (0xc0000034)"},
        {{"get", url("public/Films/missing.bin"), "-"}, false, nullptr, 4, "OBJECT_NOT_FOUND"},
        {{"ls", url("public/NoFolder")}, false, nullptr, 4, "not found: "},
        {{"ls", url("noshare/x")}, false, nullptr, 4, "BAD_NETWORK_NAME"},
        {{"ls", "smb://127.0.0.1:1/public"}, false, nullptr, 2,
         "vdsmb3c: ls: cannot reach 127.0.0.1:1; network error: "},
        {{"get", "smb://" + std::string(samba_user()) + "@127.0.0.1:1/public/x", "-"}, true, nullptr, 2,
         "network error"},
    };
    for (const Case &c : cases) {
        ToolRun run;
        if (c.password)
            run = with_password(c.given);
        ToolResult r = run_tool(c.args, run);
        EXPECT_EQ(r.status, c.status) << c.args[1] << "\n" << describe(r);
        EXPECT_NE(r.err.find(c.msg), std::string::npos) << describe(r);
        // An error is exactly one line on stderr and nothing on stdout, so a script can rely on
        // both.
        EXPECT_EQ(lines_of(r.err).size(), 1u) << describe(r);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(ToolSamba, PasswordNeverInOutputOrTrace)
{
    for (const char *given : {"", "wrong-pass-4c1d"}) {
        // An empty entry stands for the real password and must log on with status 0; a non-empty
        // one is used as a wrong password and must end with 3. The secret is thus looked for after
        // a successful and after a refused logon.
        std::string pw = *given ? given : samba_password();
        ToolResult r = run_tool({"--trace", "ls", url("private", true)}, with_password(pw.c_str()));
        EXPECT_EQ(r.status, *given ? 3 : 0) << describe(r);
        // Shows that tracing really wrote something. Without this the two searches below would
        // pass on an empty trace.
        EXPECT_NE(r.err.find("["), std::string::npos) << "no trace lines";
        EXPECT_EQ(r.out.find(pw), std::string::npos);
        EXPECT_EQ(r.err.find(pw), std::string::npos);
    }
}

TEST_F(ToolSamba, PasswordNotInProcArgumentsOrEnvironment)
{
    TempDir d;
    std::string fifo = d / "fifo";
    // A FIFO as destination holds the tool in the middle of its copy, so that its /proc entries
    // can be read while it is alive and already has the password.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The file ends in a newline that is not part of the password; the logon succeeds only if the
    // tool drops it.
    write_file(d / "pw", std::string(samba_password()) + "\n", 0600);
    // Two passes over the same FIFO: first the password comes from a file, then from the
    // environment.
    for (int via_env = 0; via_env < 2; via_env++) {
        std::vector<std::string> args;
        ToolRun run;
        if (via_env)
            run = with_password();
        else
            args = {"--password-file", d / "pw"};
        args.insert(args.end(), {"get", url("private/clip.bin", true), fifo});
        ToolProcess p(args, run);
        // The tool opens the FIFO after the logon and the remote open; the
        // file is larger than the FIFO's buffer, so it then waits for us.
        int fd = open(fifo.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // Both must be read before the loop below drains the FIFO: once the data is taken the tool
        // can finish, and its /proc entries go with it.
        std::string cmdline = proc_file(p.pid, "cmdline");
        std::string env = proc_file(p.pid, "environ");
        std::string got;
        char buf[65536];
        ssize_t n;
        // read returns 0 once the tool has closed its end, which marks the end of the file.
        while ((n = read(fd, buf, sizeof buf)) > 0)
            got.append(buf, (size_t)n);
        close(fd);
        ToolResult r = p.finish();
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_TRUE(got == g_clip);
        // This and the TZ check prove that the two /proc files were really read; the searches for
        // the password would also succeed on empty strings.
        EXPECT_NE(cmdline.find("/private/clip.bin"), std::string::npos) << cmdline;
        EXPECT_NE(env.find("TZ=UTC"), std::string::npos);
        EXPECT_EQ(cmdline.find(samba_password()), std::string::npos);
        // Under qemu-user (a cross build) /proc/<pid>/environ is the
        // emulator's own block, which the emulated tool cannot reach: the
        // environment is checked on native builds only.
#ifdef VD3C_EMULATOR
        const bool check_env = !via_env;
#else
        const bool check_env = true;
#endif
        if (check_env) {
            // In the environment pass this is the strict check. /proc/<pid>/environ shows the
            // memory the process was started with, so removing the variable with unsetenv is not
            // enough: the bytes themselves must be overwritten.
            EXPECT_EQ(env.find(samba_password()), std::string::npos);
        }
        EXPECT_EQ((r.out + r.err).find(samba_password()), std::string::npos);
    }
}

// ---- for users of smbclient and smbget ------------------------------------------

// A nested tree with non-ASCII names in the guest share, copied with get -R
// and compared byte for byte.
TEST_F(ToolSamba, GetRecursiveByteExact)
{
    // The tree stays in the public share after this test. A test that compares the complete
    // listing of that share, as ListAsGuest does, has to run before it.
    std::string pub = g_smb->share_dir("public");
    make_dir(pub + "/Baum");
    make_dir(pub + "/Baum/Ünterordner");
    make_dir(pub + "/Baum/Ünterordner/映画");
    make_dir(pub + "/Baum/leer");
    // Four files of 16, 1500000, 48 and 0 bytes, counted in UTF-8, which make up the 1500064 bytes
    // of the summary. The empty file and the empty folder leer are there because a copy driven by
    // data alone would miss them.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"Baum/café.txt", "crème brûlée\n"},
        {"Baum/Ünterordner/groß.bin", pseudo_random(1500000, 3)},
        {"Baum/Ünterordner/映画/字幕.srt", "1\n00:00:01,000 --> 00:00:02,000\nこんにちは\n"},
        {"Baum/Ünterordner/leer.txt", ""},
    };
    for (const auto &f : files)
        write_file(pub + "/" + f.first, f.second);
    write_file(pub + "/Baum/.versteckt", "hidden\n");

    TempDir d;
    // The destination is an existing folder, so the tree is created inside it under its own name,
    // Baum.
    ToolResult r = run_tool({"get", "-R", url("public/Baum"), d.path});
    ASSERT_EQ(r.status, 0) << describe(r) << log();
    for (const auto &f : files)
        EXPECT_TRUE(read_file(d / f.first) == f.second) << f.first;
    EXPECT_EQ(sha256_of(d / "Baum/Ünterordner/groß.bin"), sha256_of(pub + "/Baum/Ünterordner/groß.bin"));
    struct stat st;
    EXPECT_EQ(stat((d / "Baum/leer").c_str(), &st), 0);
    EXPECT_NE(access((d / "Baum/.versteckt").c_str(), F_OK), 0);
    std::vector<std::string> lines = lines_of(r.err);
    // One line for each of the four files, then the summary as the fifth.
    ASSERT_EQ(lines.size(), 5u) << r.err;
    // rfind(text, 0) looks only at position 0, so a result of 0 means "starts with". The / of
    // TempDir binds tighter than +, so d / "Baum" is joined first. The four folders are Baum
    // itself, Ünterordner, 映画 and leer.
    EXPECT_EQ(lines[4].rfind("vdsmb3c: get: copied 4 files in 4 folders to " + d / "Baum" + ": 1.4M (1500064 bytes) in ", 0), 0u)
        << lines[4];
    EXPECT_NE(lines[4].find("; 1 hidden entry left out"), std::string::npos) << lines[4];

    // Again: refused without --force, replaced with it.
    r = run_tool({"get", "-R", url("public/Baum"), d.path});
    EXPECT_EQ(r.status, 6) << describe(r);
    // --force lets the files be replaced, and -q also drops the per-file lines and the summary,
    // hence the empty stderr.
    r = run_tool({"get", "-R", "-q", "--force", url("public/Baum"), d.path});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
}

TEST_F(ToolSamba, OverwriteFolderAndMissingFolder)
{
    TempDir d;
    write_file(d / "hello.txt", "mine\n");
    // Given a folder as destination, get takes the file's name from the address, so it meets the
    // existing hello.txt.
    ToolResult r = run_tool({"get", url("public/hello.txt"), d.path});
    EXPECT_EQ(r.status, 6) << describe(r);
    EXPECT_NE(r.err.find("already exists; --force replaces it"), std::string::npos) << r.err;
    // The refusal must come before the local file is opened for writing, or its content would be
    // gone.
    EXPECT_EQ(read_file(d / "hello.txt"), "mine\n");
    r = run_tool({"get", "--force", url("public/hello.txt"), d.path});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(read_file(d / "hello.txt"), "hello from samba\n");

    // Samba answers the open of a folder with FILE_IS_A_DIRECTORY.
    r = run_tool({"get", url("public/Films"), d / "x"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, "vdsmb3c: get: public/Films is a folder (get -R copies a folder with what it holds)\n");
    r = run_tool({"cat", url("public/Films")});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, "vdsmb3c: cat: public/Films is a folder\n");
    // The trailing slash says that a folder is meant, so the tool must not create a file of that
    // name. The message names the folder without the slash.
    r = run_tool({"get", url("public/hello.txt"), d / "nosuchdir/"});
    EXPECT_EQ(r.status, 6) << describe(r);
    EXPECT_EQ(r.err, "vdsmb3c: get: the folder " + d / "nosuchdir" + " does not exist\n");
}

TEST_F(ToolSamba, UserFormsCredentialsFileAndAddressForms)
{
    TempDir d;
    write_file(d / "cred", std::string("username = ") + samba_user() + "\npassword = " + samba_password() +
                               "\ndomain = WORKGROUP\n", 0600);
    // The same credentials, but readable by others (0604). The tool refuses such a file with
    // status 6 instead of using it.
    write_file(d / "cred-open", std::string("username = ") + samba_user() + "\npassword = " + samba_password() + "\n",
               0604);
    std::string hp = "127.0.0.1:" + std::to_string(g_smb->port);
    const std::string u = samba_user();
    // Each case must end up as the same user reading the same file. The addresses carry no user,
    // so it has to come from -A or -U; env_password is set where no credentials file supplies the
    // password.
    struct Case {
        std::vector<std::string> args;
        bool env_password;
    } cases[] = {
        {{"-A", d / "cred", "cat", url("private/private.txt")}, false},
        {{"-U", u, "cat", url("private/private.txt")}, true},
        {{"-U", "WORKGROUP\\" + u, "cat", url("private/private.txt")}, true},
        {{"-U", u + "@WORKGROUP", "cat", url("private/private.txt")}, true},
        {{"-A", d / "cred", "cat", "//" + hp + "/private/private.txt"}, false},
        {{"-A", d / "cred", "cat", "\\\\" + hp + "\\private\\private.txt"}, false},
    };
    for (const Case &c : cases) {
        ToolResult r = run_tool(c.args, c.env_password ? with_password() : ToolRun{});
        EXPECT_EQ(r.status, 0) << c.args[1] << "\n" << describe(r) << log();
        EXPECT_EQ(r.out, "only for the test user\n") << c.args[1];
        EXPECT_EQ(r.err.find(samba_password()), std::string::npos);
    }
    // The error quotes the mode it found and the chmod that makes the file acceptable.
    ToolResult r = run_tool({"-A", d / "cred-open", "cat", url("private/private.txt")});
    EXPECT_EQ(r.status, 6) << describe(r);
    EXPECT_NE(r.err.find("(mode 0604); make it private with: chmod 600"), std::string::npos) << r.err;
    r = run_tool({"-U", u, "ls", url("private")}, with_password("not-the-password"));
    EXPECT_EQ(r.status, 3) << describe(r);
    EXPECT_EQ(r.err.rfind("vdsmb3c: ls: wrong user name or password; authentication error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("LOGON_FAILURE (0xc000006d)"), std::string::npos) << r.err;

    // The password from -A stays out of the trace.
    r = run_tool({"--trace", "-A", d / "cred", "ls", url("private")});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.err.find("["), std::string::npos) << "no trace lines";
    EXPECT_EQ((r.out + r.err).find(samba_password()), std::string::npos);
}

TEST_F(ToolSamba, ValidateChecksShareAndPath)
{
    // err is what stderr must start with; an entry with an empty err leaves stderr unchecked and
    // rests on the status alone.
    struct Case {
        std::string addr;
        int status;
        std::string err;
    } cases[] = {
        {url("public/Films", true), 0, ""},
        {url("public/hello.txt", true), 0, ""},
        {url("nosuch", true), 4, "vdsmb3c: validate: the server has no share \"nosuch\"; not found: TREE_CONNECT: BAD_NETWORK_NAME (0xc00000cc)"},
        {url("public/nosuch", true), 4, "vdsmb3c: validate: \"public/nosuch\" does not exist; not found: "},
    };
    for (const Case &c : cases) {
        ToolResult r = run_tool({"validate", c.addr}, with_password());
        EXPECT_EQ(r.status, c.status) << c.addr << "\n" << describe(r) << log();
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << describe(r);
    }
}

TEST_F(ToolSamba, InfoOfTheEncryptedShare)
{
    ToolResult r = run_tool({"info", url("secure", true)}, with_password());
    ASSERT_EQ(r.status, 0) << describe(r) << log();
    // The two lines are searched as one piece, so they must stand next to each other: the state of
    // the session and the reason for it.
    EXPECT_NE(r.out.find("encrypted:          yes\nshare:              secure (the share requires encryption)\n"),
              std::string::npos)
        << r.out;
    r = run_tool({"info", url("private", true)}, with_password());
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("encrypted:          no\nshare:              private (not encrypted)\n"), std::string::npos)
        << r.out;
}

// Samba listening on ::1 as well (a second instance): the tool's lines
// write the host in brackets.
// "bob" is unknown to Samba, which maps him to guest (map to guest = bad
// user): without --insecure-guest the logon is refused with exit code 3 and
// the hint; with it the session goes on as a guest session. The second half
// needs the library's VDSMB3C_INSECURE_GUEST: a library that still refuses
// such a logon for its signing (the older message) cannot show it.
TEST_F(ToolSamba, UserMappedToGuest)
{
    // The password can be any text: the server does not know the user, so there is nothing to
    // check it against.
    ToolRun r = with_password("anything");
    ToolResult res = run_tool({"-U", "bob", "ls", url("public")}, r);
    EXPECT_EQ(res.status, 3) << describe(res);
    EXPECT_EQ(res.out, "");
    // The wording of the refusal shows whether the library knows the setting. If it does not, the
    // test ends after the checks of the refusal.
    bool library_has_setting = res.err.find("only as a guest: ") != std::string::npos;
    if (library_has_setting) {
        EXPECT_NE(res.err.find("(--insecure-guest accepts it)"), std::string::npos) << res.err;
        res = run_tool({"--insecure-guest", "-U", "bob", "info", url("public")}, r);
        ASSERT_EQ(res.status, 0) << describe(res) << g_smb->log_tail();
        EXPECT_NE(res.out.find("guest session:      yes (no password was checked; log on with a user for signing)\n"),
                  std::string::npos)
            << res.out;
        EXPECT_NE(res.out.find("signing:            off (a guest session has no key to sign with)\n"),
                  std::string::npos)
            << res.out;
        res = run_tool({"--insecure-guest", "-U", "bob", "cat", url("public/hello.txt")}, r);
        EXPECT_EQ(res.status, 0) << describe(res);
        EXPECT_EQ(res.out, "hello from samba\n");
    }
}

TEST_F(ToolSamba, Ipv6)
{
    std::string why;
    // This instance has its own port and its own share folders. The fixtures of SetUpTestSuite are
    // not in it, so the test writes its own file.
    const Samba *v6 = samba_instance("ipv6", "interfaces = 127.0.0.1 ::1\n", &why);
    ASSERT_NE(v6, nullptr) << why;
    std::string hp = "[::1]:" + std::to_string(v6->port);
    write_file(v6->share_dir("public") + "/v6.txt", "over IPv6\n");
    ToolResult r = run_tool({"cat", "smb://" + hp + "/public/v6.txt"});
    // Only an unreachable address skips the test, as on a host without IPv6 loopback. Any other
    // failure goes on to the assertion below.
    if (r.status == 2 && r.err.find("cannot reach") != std::string::npos)
        GTEST_SKIP() << "smbd does not listen on ::1 here: " << r.err;
    ASSERT_EQ(r.status, 0) << describe(r) << v6->log_tail();
    EXPECT_EQ(r.out, "over IPv6\n");
    r = run_tool({"info", "smb://" + hp + "/"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("server:             [::1], port " + std::to_string(v6->port) + ", logged on as guest\n"),
              std::string::npos)
        << r.out;
    r = run_tool({"ls", "smb://" + hp + "/nosuch"});
    EXPECT_EQ(r.status, 4) << describe(r);
    EXPECT_EQ(r.err.rfind("vdsmb3c: ls: the server has no share \"nosuch\"; not found: ", 0), 0u) << r.err;
}

} // namespace
} // namespace vd3ct

namespace vd3ct {
namespace {

// ls -R, a wildcard fetch and get -u against Samba: what its listings give
// (times, folders first per level), its pattern of one folder matched by
// the library's rule, and a re-run that skips the complete file and
// continues a cut one.
TEST_F(ToolSamba, RecursiveListingWildcardsAndUpdate)
{
    ToolResult r = run_tool({"ls", "-R", url("public/Films")});
    ASSERT_EQ(r.status, 0) << describe(r) << log();
    // The total counts what lies below the folder named, so Films itself is not in it: one folder,
    // Sub. Sub is empty but still gets its own heading.
    EXPECT_EQ(r.out, "public/Films:\n"
                     "d       -  2023-11-14 22:21  Sub/\n"
                     "-    300K  2023-11-14 22:30  clip.bin\n"
                     "\n"
                     "public/Films/Sub:\n"
                     "\n"
                     "total: 1 folder, 1 file, 300K (307323 bytes), 0 hidden entries not listed\n")
        << r.out;
    r = run_tool({"ls", "-R", "--json", url("public/Films")});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("\"name\":\"Sub\",\"path\":\"Films/Sub\",\"folder\":true"), std::string::npos) << r.out;
    // The empty Sub must appear as a listing with no items, not be dropped from the JSON.
    EXPECT_NE(r.out.find(",\"items\":[],\"hidden\":0}"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(",\"folders\":1,\"files\":1,\"bytes\":307323,"), std::string::npos) << r.out;

    // The pattern is in upper case and the file's name in lower case: matching ignores case.
    r = run_tool({"ls", url("public/Films/*.BIN")});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "clip.bin\n");
    r = run_tool({"ls", url("public/Films/*.mkv")});
    EXPECT_EQ(r.status, 4) << describe(r);
    EXPECT_EQ(r.err, "vdsmb3c: ls: nothing in public/Films matches \"*.mkv\"\n");

    TempDir d;
    // A wildcard fetch puts the file directly into the destination, while the -R runs below create
    // a Films folder in it, so the two copies do not collide.
    r = run_tool({"get", url("public/Films/c?ip.*"), d.path});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(read_file(d / "clip.bin") == g_clip);
    struct stat st;
    ASSERT_EQ(stat((d / "clip.bin").c_str(), &st), 0);
    // The local file gets the modification time set in SetUpTestSuite, not the time of the copy.
    EXPECT_EQ((long long)st.st_mtime, 1700001000LL) << "the server's time";
    EXPECT_NE(r.err.find("vdsmb3c: get: copied 1 file matching \"c?ip.*\" to " + d.path + ": 300K (307323 bytes) in "),
              std::string::npos)
        << r.err;

    r = run_tool({"get", "-R", url("public/Films"), d.path});
    ASSERT_EQ(r.status, 0) << describe(r);
    r = run_tool({"get", "-R", url("public/Films"), d.path});
    EXPECT_EQ(r.status, 6) << describe(r);
    EXPECT_NE(r.err.find("-u skips the files already complete and continues partial ones: "), std::string::npos)
        << r.err;
    r = run_tool({"get", "-R", "-u", url("public/Films"), d.path});
    ASSERT_EQ(r.status, 0) << describe(r);
    // Unlike the total of ls -R, the copy's summary counts the top folder as well: Films and Sub
    // make two, even when no file is copied.
    EXPECT_NE(r.err.find("copied 0 files in 2 folders to " + d.path + "/Films: 0 bytes in "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; 1 complete file skipped"), std::string::npos) << r.err;
    // Cuts the copy to its first 1000 bytes, so the next run has 307323 - 1000 = 306323 bytes to
    // fetch. The summary gives that as 299K, while the file's own line keeps the full size, 300K.
    ASSERT_EQ(truncate((d / "Films/clip.bin").c_str(), 1000), 0);
    r = run_tool({"get", "-R", "-u", url("public/Films"), d.path});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.err.find("Films/clip.bin  300K (continued)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("copied 1 file in 2 folders to " + d.path + "/Films: 299K (306323 bytes) in "),
              std::string::npos)
        << r.err;
    // Shows that the rest was joined at the right place, which the byte counts alone would not.
    EXPECT_TRUE(read_file(d / "Films/clip.bin") == g_clip);
}

// smbclient's flags and environment against Samba: -p, -N, USER with PASSWD
// and USER=user%password (as smbclient takes them, seen with smbclient
// against this harness's smbd).
TEST_F(ToolSamba, SmbclientFlagsAndEnvironment)
{
    const std::string port = std::to_string(g_smb->port);
    ToolResult r = run_tool({"-p", port, "-N", "cat", "smb://127.0.0.1/public/hello.txt"});
    ASSERT_EQ(r.status, 0) << describe(r) << log();
    EXPECT_EQ(r.out, "hello from samba\n");
    ToolRun env;
    // USER and PASSWD take the place of the user in the address and of VDSMB3C_PASSWORD, so
    // neither appears in this run.
    env.env = {std::string("USER=") + samba_user(), std::string("PASSWD=") + samba_password()};
    r = run_tool({"--port", port, "cat", "smb://127.0.0.1/private/private.txt"}, env);
    ASSERT_EQ(r.status, 0) << describe(r) << log();
    EXPECT_EQ(r.out, "only for the test user\n");
    // Replaces the whole list, so PASSWD is gone and the password can only come from the part of
    // USER after the percent sign.
    env.env = {std::string("USER=") + samba_user() + "%" + samba_password()};
    r = run_tool({"-p", port, "info", "smb://127.0.0.1/private"}, env);
    ASSERT_EQ(r.status, 0) << describe(r) << log();
    EXPECT_NE(r.out.find(std::string("logged on as ") + samba_user() + "\n"), std::string::npos) << r.out;
    // -N is a guest: the private share refuses it.
    r = run_tool({"-p", port, "-N", "ls", "smb://127.0.0.1/private"}, env);
    EXPECT_EQ(r.status, 3) << describe(r);
    EXPECT_NE(r.err.find("a guest may not use the share \"private\""), std::string::npos) << r.err;
}

// The small messages against Samba: a missing entry's stat, a guest
// session's info, and an encrypted share offered only SMB 2.
TEST_F(ToolSamba, MessagesOfStatInfoAndDialects)
{
    ToolResult r = run_tool({"stat", url("public/nosuch.txt")});
    EXPECT_EQ(r.status, 4) << describe(r);
    EXPECT_EQ(r.err.rfind("vdsmb3c: stat: \"public/nosuch.txt\" does not exist; not found: ", 0), 0u) << r.err;

    // No user is given, so this is a plain guest logon; signing and guest lines must match those
    // of a user mapped to guest.
    r = run_tool({"info", url("public")});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("signing:            off (a guest session has no key to sign with)\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("guest session:      yes (no password was checked; log on with a user for signing)\n"),
              std::string::npos)
        << r.out;

    // The user and password are right; only the dialect is in the way. Encryption came with SMB
    // 3.0, and with --dialects 2 the session ends up at 2.1.
    r = run_tool({"--dialects", "2", "ls", url("secure", true)}, with_password());
    EXPECT_EQ(r.status, 3) << describe(r);
    EXPECT_EQ(r.err.rfind("vdsmb3c: ls: the share \"secure\" needs encryption, which takes SMB 3; this session is SMB "
                          "2.1 (leave out --dialects 2); ",
                          0),
              0u)
        << r.err << log();
    // "may not use" is the wording for a guest refused by a share. It must not appear here, where
    // it would send the user looking for missing rights instead of the dialect option.
    EXPECT_EQ(r.err.find("may not use"), std::string::npos) << r.err;
}

} // namespace
} // namespace vd3ct
