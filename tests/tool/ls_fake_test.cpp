// The tool's ls against the fake server: hidden entries with -a, the
// server's order with --server-order, names with control characters shown
// escaped on a terminal (and as they are through a pipe), and a folder of
// more than 50000 entries: 50000 printed and a line saying the rest was cut.
#include "tool_run.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <string>

namespace vd3ct {
namespace {

const char kTree[] = R"({"guest":true,"dialect_3":311,"shares":[{"name":"media","root":[
  {"name":"big","generate":60000,"prefix":"e"},
  {"name":"hid","children":[{"name":".a","size":1},{"name":"$b","children":[]},{"name":"c","size":2}]},
  {"name":"odd","children":[{"name":"x\u001b]0;pwned\u0007y","size":1},{"name":"tab\there","size":1},
                            {"name":"c1\u009bz","size":1},{"name":"Kids/Cartoon.mkv","size":1},
                            {"name":"film\u202egpj.exe","size":1}]}]}]})";

class LsFake : public testing::Test {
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
    static ToolResult fake(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--fake", tree});
        return run_tool(args);
    }
};
TempDir *LsFake::dir = nullptr;
std::string LsFake::tree;

// Runs the tool with its standard output on a pseudo-terminal; what the
// terminal received, carriage returns removed.
std::string on_terminal(const std::vector<std::string> &args, int *status)
{
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0)
        return "<no pty>";
    std::string slave = ptsname(m);
    ToolExec x(args, {});
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int s = open(slave.c_str(), O_RDWR);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(s, 1);
        dup2(null, 2);
        execve(x.argv[0], x.argv.data(), x.envp.data());
        _exit(127);
    }
    std::string got;
    for (;;) {
        pollfd p{m, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0)
            break;
        char buf[4096];
        ssize_t n = read(m, buf, sizeof buf);
        if (n <= 0)
            break; // EIO once the child has closed its side
        got.append(buf, (size_t)n);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    close(m);
    std::string out;
    for (char c : got)
        if (c != '\r')
            out += c;
    return out;
}

TEST_F(LsFake, HiddenEntriesWithDashA)
{
    ToolResult r = fake({"ls", "-a", "media/hid"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "$b/\n.a\nc\n");
    r = fake({"ls", "-la", "media/hid"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "dh      -  2023-11-14 22:13  $b/\n"
                     "-h      1  2023-11-14 22:13  .a\n"
                     "-       2  2023-11-14 22:13  c\n"
                     "total: 1 folder, 2 files (3), 2 hidden entries listed\n");
    r = fake({"ls", "--all", "--json", "media/hid"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("{\"name\":\".a\",\"path\":\"hid/.a\",\"folder\":false,\"size\":1,"
                         "\"mtime_ms\":1700000000000,\"hidden\":true}"),
              std::string::npos)
        << r.out;
    r = fake({"ls", "media/hid"});
    EXPECT_EQ(r.out, "c\n");
    // -U is smbclient's user option, not a listing order.
    r = fake({"ls", "--server-order", "-a", "media/hid"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "$b/\n.a\nc\n");
}

TEST_F(LsFake, ControlCharactersAreEscapedOnATerminal)
{
    int st = -1;
    std::string term = on_terminal({"--fake", tree, "ls", "media/odd"}, &st);
    EXPECT_EQ(st, 0) << term;
    // A right-to-left override would show "film\u202egpj.exe" as
    // "filmexe.jpg": it is escaped like a control character.
    EXPECT_EQ(term, "c1\\u009bz\nfilm\\u202egpj.exe\ntab\\there\nx\\x1b]0;pwned\\ay\n");
    // Through a pipe the names are as the server sent them; the name with a
    // separator is not listed at all.
    ToolResult r = fake({"ls", "media/odd"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "c1\xc2\x9bz\nfilm\xe2\x80\xaegpj.exe\ntab\there\nx\x1b]0;pwned\ay\n");
}

TEST_F(LsFake, AFolderOfMoreThan50000IsCutWithALine)
{
    ToolResult r = fake({"ls", "-l", "media/big"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 50001u);
    EXPECT_EQ(lines.back().rfind("total: 0 folders, 50000 files (", 0), 0u) << lines.back();
    EXPECT_EQ(r.err, "vdsmb3c: ls: listing of media/big cut at 50000 entries: 10000 more entries not listed\n");
    r = fake({"stat", "media/big"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("entries:  more than 50000: the listing was cut at 50000, 10000 more entries not listed "
                         "(0 hidden)\n"),
              std::string::npos)
        << r.out;
    r = fake({"ls", "--json", "media/big"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string tail = "],\"hidden\":0,\"truncated\":true,\"not_listed\":10000}\n";
    ASSERT_GT(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    r = fake({"ls", "media/hid"});
    EXPECT_EQ(r.err, "");
}

// ls -R over the tree: the cut folder is said on standard error and in the
// summary, the JSON nests and marks the cut folder; hidden entries with -a.
TEST_F(LsFake, RecursiveListingSaysWhereItWasCut)
{
    ToolResult r = fake({"ls", "-R", "media"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_GT(lines.size(), 50000u);
    EXPECT_EQ(lines[0], "media:");
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "media/big:");
    EXPECT_EQ(lines.back().rfind("total: 3 folders, 50005 files, 1.4G (", 0), 0u) << lines.back();
    const std::string end = " bytes), 2 hidden entries not listed; the listing was cut (see above)";
    EXPECT_EQ(lines.back().substr(lines.back().size() - end.size()), end) << lines.back();
    EXPECT_EQ(r.err, "vdsmb3c: ls: listing of media/big cut at 50000 entries: 10000 more entries not listed\n");
    r = fake({"ls", "-R", "-a", "--json", "media/hid"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"path\":\"media/hid\",\"items\":[{\"name\":\"$b\",\"path\":\"hid/$b\",\"folder\":true,"
                     "\"size\":-1,\"mtime_ms\":1700000000000,\"hidden\":true,\"items\":[],\"hidden\":0},"
                     "{\"name\":\".a\",\"path\":\"hid/.a\",\"folder\":false,\"size\":1,\"mtime_ms\":1700000000000,"
                     "\"hidden\":true},{\"name\":\"c\",\"path\":\"hid/c\",\"folder\":false,\"size\":2,"
                     "\"mtime_ms\":1700000000000,\"hidden\":false}],\"hidden\":2,\"folders\":1,\"files\":2,"
                     "\"bytes\":3,\"hidden_total\":2}\n");
    r = fake({"ls", "-R", "--json", "media"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("],\"hidden\":0,\"truncated\":true,\"not_listed\":10000}"), std::string::npos);
    const std::string tail = ",\"tree_truncated\":true}\n";
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

// A tree deeper than the 64 folders ls -R and get -R go down: the folders
// below are not listed, and the listing says so.
TEST(LsTree, DepthIsBounded)
{
    std::string t = "{\"name\":\"leaf.txt\",\"text\":\"x\"}";
    for (int i = 70; i >= 1; i--)
        t = "{\"name\":\"d" + std::to_string(i) + "\",\"children\":[" + t + "]}";
    TempDir d;
    write_file(d / "deep.json", "{\"guest\":true,\"shares\":[{\"name\":\"s\",\"root\":[" + t + "]}]}");
    ToolResult r = run_tool({"--fake", d / "deep.json", "ls", "-R", "s"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.err.find("/d65 is not listed: nested more than 64 folders deep\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("/d64:\n"), std::string::npos);
    EXPECT_EQ(r.out.find("/d65:\n"), std::string::npos);
    EXPECT_NE(r.out.find("total: 65 folders, 0 files, 0 bytes, 0 hidden entries not listed; the listing was cut"),
              std::string::npos)
        << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
}

} // namespace
} // namespace vd3ct

namespace vd3ct {
namespace {

// Peak resident memory (KiB) of the tool running args, output dropped.
long peak_rss_kib(const std::vector<std::string> &args)
{
    ToolExec x(args, ToolRun{});
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC), out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0)
        x.exec(in, out, out);
    close(in);
    close(out);
    int st = 0;
    struct rusage ru;
    if (wait4(pid, &st, 0, &ru) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return -1;
    return ru.ru_maxrss;
}

// ls holds at most one copy of a listing besides the library's: sorted (and
// as JSON) it needs little more than in the server's order, which prints
// each entry as it reads it. 50000 names of 250 bytes are 12 MiB; a copy of
// the entries' texts and names (what ls kept before) is more than 40 MiB.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VD3CT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VD3CT_SANITIZED 1
#endif
#endif

TEST(LsMemory, SortedListingCostsLittleMoreThanStreamed)
{
#ifdef VD3CT_SANITIZED
    GTEST_SKIP() << "a sanitizer's quarantine and shadow memory hide what the tool holds";
#endif
    TempDir d;
    std::string items;
    for (int i = 0; i < 50000; i++) {
        char head[16];
        snprintf(head, sizeof head, "%06d-", i);
        items += std::string(i ? "," : "") + "{\"name\":\"" + head + std::string(243, 'n') + "\"" +
                 (i % 10 == 0 ? ",\"children\":[]}" : ",\"size\":" + std::to_string(i) + "}");
    }
    write_file(d / "tree.json", R"({"guest":true,"dialect_3":311,"shares":[{"name":"big","root":[)"
                                R"({"name":"F","children":[)" + items + "]}]}]}");
    const long names_kib = 50000L * 250 / 1024;
    long streamed = peak_rss_kib({"--fake", d / "tree.json", "ls", "-l", "--server-order", "big/F"});
    long sorted = peak_rss_kib({"--fake", d / "tree.json", "ls", "-l", "big/F"});
    long json = peak_rss_kib({"--fake", d / "tree.json", "ls", "--json", "big/F"});
    ASSERT_GT(streamed, 0);
    ASSERT_GT(sorted, 0);
    ASSERT_GT(json, 0);
    EXPECT_LT(sorted - streamed, 2 * names_kib) << "sorted " << sorted << " KiB, streamed " << streamed;
    EXPECT_LT(json - streamed, 2 * names_kib) << "json " << json << " KiB, streamed " << streamed;
}

} // namespace
} // namespace vd3ct

namespace vd3ct {
namespace {

// ls -R lists at most 500000 entries over a tree (11 folders of 50000 here):
// the folder where the bound falls is listed up to it, the rest not, and
// both standard error and the total line say so.
TEST(LsTree, EntriesAreBounded)
{
    std::string root;
    for (int i = 1; i <= 11; i++)
        root += std::string(i > 1 ? "," : "") + "{\"name\":\"g" + (i < 10 ? "0" : "") + std::to_string(i) +
                "\",\"generate\":50000,\"prefix\":\"e\"}";
    TempDir d;
    write_file(d / "many.json", "{\"guest\":true,\"shares\":[{\"name\":\"m\",\"root\":[" + root + "]}]}");
    ToolResult r = run_tool({"--fake", d / "many.json", "ls", "-R", "m"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "vdsmb3c: ls: listing stopped at 500000 entries in m/g10; the rest of the tree is not listed\n");
    std::vector<std::string> lines = lines_of(r.out);
    EXPECT_EQ(lines.back().rfind("total: 11 folders, 499989 files, ", 0), 0u) << lines.back();
    EXPECT_NE(r.out.find("\nm/g10:\n"), std::string::npos);
    EXPECT_EQ(r.out.find("\nm/g11:\n"), std::string::npos);
}

} // namespace
} // namespace vd3ct
