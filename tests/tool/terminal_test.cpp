// Text a server chooses never reaches a terminal as a control sequence: every
// command runs on a pseudo-terminal (standard output and error) against a
// fake tree whose share names and file names hold ESC sequences, C1 controls
// and line breaks, and the bytes the terminal receives are checked.
#include "tool_run.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace vd3ct {
namespace {

// Share and entry names with an OSC title change, CSI sequences (also the C1
// form U+009B), a bell and a line break.
const char kTree[] = R"({"guest":true,"dialect_3":311,"shares":[
 {"name":"media\u001b]0;owned\u0007","root":[{"name":"a.txt","text":"a\n"}]},
 {"name":"plain","root":[
   {"name":"evil\u001b[2J.mkv","size":70000,"mtime":1700000000},
   {"name":"csi\u009b31m.txt","text":"x\n"},
   {"name":"bell\u0007\r\nfake line","text":"y"},
   {"name":".hid\u001b[8m","text":"h"},
   {"name":"Dir\u009b1m","children":[{"name":"inner\u001b[5m.bin","size":100}]}]}]})";

// The bytes a terminal showing the command would receive.
struct PtyResult {
    int status = -1;
    std::string bytes;
};

PtyResult run_on_pty(const std::vector<std::string> &args, const std::string &cwd)
{
    PtyResult res;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return res;
    const char *name = ptsname(master);
    int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ToolRun r;
    r.cwd = cwd;
    ToolExec x(args, r);
    pid_t pid = fork();
    if (pid == 0)
        x.exec(in_fd, slave, slave);
    close(slave);
    close(in_fd);
    res.bytes = read_pty(master);
    close(master);
    int st = 0;
    if (waitpid(pid, &st, 0) == pid)
        res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return res;
}

// The first raw control byte (C0 other than the line ends, DEL, a C1 control
// in UTF-8 or as a lone byte) in what the terminal got, "" when there is none.
// The progress bar's own "erase to the end of the line" is the tool's.
std::string first_control(std::string b)
{
    for (size_t p; (p = b.find("\033[K")) != std::string::npos;)
        b.erase(p, 3);
    for (size_t i = 0; i < b.size();) {
        unsigned char c = (unsigned char)b[i];
        size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        bool bad = n == 0 || i + n > b.size() || (c < 0x20 && c != '\n' && c != '\r') || c == 0x7F;
        for (size_t k = 1; !bad && k < n; k++)
            bad = ((unsigned char)b[i + k] & 0xC0) != 0x80;
        if (!bad && c == 0xC2 && (unsigned char)b[i + 1] <= 0x9F)
            bad = true; // U+0080 to U+009F
        if (bad) {
            size_t from = i > 40 ? i - 40 : 0;
            char hex[8];
            snprintf(hex, sizeof hex, "0x%02x", c);
            return std::string(hex) + " at " + std::to_string(i) + " after \"" + b.substr(from, i - from) + "\"";
        }
        i += n;
    }
    return "";
}

TEST(ToolTerminal, ServerTextIsEscapedOnATerminal)
{
    TempDir d;
    std::string tree = d / "tree.json";
    write_file(tree, kTree);
    ASSERT_EQ(mkdir((d / "out").c_str(), 0755), 0);
    const std::string esc_share = "media\033]0;owned\a";
    const std::string csi = "plain/csi\xc2\x9b" "31m.txt", dir = "plain/Dir\xc2\x9b" "1m";
    const struct {
        std::vector<std::string> args;
        int status;
        const char *shows; // text the terminal must show
    } cases[] = {
        {{"shares", "smb://fake/"}, 0, "media\\x1b]0;owned\\a"},
        {{"shares", "--json", "smb://fake/"}, 0, "\"media\\u001b]0;owned\\u0007\""},
        {{"ls", "smb://fake/"}, 0, "media\\x1b]0;owned\\a/"},
        {{"ls", "-l", "smb://fake/"}, 0, "media\\x1b]0;owned\\a/"},
        {{"ls", "--json", "smb://fake/"}, 0, "\"media\\u001b]0;owned\\u0007\""},
        {{"ls", "plain"}, 0, "evil\\x1b[2J.mkv"},
        {{"ls", "-l", "-a", "plain"}, 0, ".hid\\x1b[8m"},
        {{"ls", "--server-order", "plain"}, 0, "bell\\a\\r\\nfake line"},
        {{"ls", "--json", "plain"}, 0, "\"csi\\u009b31m.txt\""},
        {{"ls", "-l", esc_share}, 0, "a.txt"},
        {{"ls", dir}, 0, "inner\\x1b[5m.bin"},
        {{"stat", csi}, 0, "csi\\u009b31m.txt"},
        {{"stat", "--json", dir}, 0, "\"Dir\\u009b1m\""},
        {{"cat", dir}, 1, "Dir\\u009b1m is a folder"},
        {{"cat", "plain/none\xc2\x9b"}, 4, "none\\u009b\" does not exist"},
        {{"get", csi, d / "out/"}, 0, "csi\\u009b31m.txt"},
        {{"get", csi, d / "out/"}, 6, "csi\\u009b31m.txt already exists"},
        {{"get", "-R", "plain", d / "out/"}, 0, "skipped \"evil\\x1b[2J.mkv\" in plain/"},
        {{"info", "smb://fake/" + esc_share}, 0, "share:              media\\x1b]0;owned\\a"},
        {{"info", "--json", "smb://fake/plain"}, 0, "\"dialect\""},
        {{"validate", "--json", "smb://fake/" + dir}, 0, "RuntimeType"},
        {{"validate", "smb://fake/" + dir}, 0, "Dir\\u009b1m found"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"--fake", tree});
        PtyResult r = run_on_pty(args, d.path);
        std::string what = c.args[0] + " " + c.args.back();
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.bytes;
        EXPECT_EQ(first_control(r.bytes), "") << what << "\n" << r.bytes;
        EXPECT_NE(r.bytes.find(c.shows), std::string::npos) << what << "\n" << r.bytes;
    }
    // The file itself keeps the server's name.
    struct stat st;
    EXPECT_EQ(stat((d / "out/csi\xc2\x9b" "31m.txt").c_str(), &st), 0);
    EXPECT_EQ(stat((d / "out/plain/Dir\xc2\x9b" "1m").c_str(), &st), 0);
}

} // namespace
} // namespace vd3ct
