// Every way a transfer of get can end early says what the destination keeps
// and the exact command that continues: Ctrl-C on a terminal and --timeout,
// while Samba (behind the relay) stops answering in the middle of the file.
// The command given is then run as printed and must finish the file byte for
// byte.
#include "tool_run.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <regex>
#include <sys/ioctl.h>
#include <thread>

#include "relay.h"
#include "samba.h"

namespace vd3ct {
namespace {

const Samba *g_smb = nullptr;
std::string g_big; // public/Transfer/big.bin

class TransferEnd : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        g_smb = samba_default(&why);
        ASSERT_NE(g_smb, nullptr) << why;
        std::string dir = g_smb->share_dir("public") + "/Transfer";
        mkdir(dir.c_str(), 0755);
        chmod(dir.c_str(), 0755);
        g_big = pseudo_random(24u << 20, 5);
        write_file(dir + "/big.bin", g_big);
    }
    // A relay that lets the first READs through and withholds the reply of
    // a later one, once: the tool then waits with part of the file written.
    void SetUp() override
    {
        ASSERT_NE(g_smb, nullptr);
        relay_.reset(new Relay(g_smb->port));
        Relay::Rule r;
        r.command = kSmb2Read;
        r.nth = 9;
        r.times = 1;
        r.action = Relay::Action::Withhold;
        relay_->add(r);
    }
    std::string url() const
    {
        return "smb://127.0.0.1:" + std::to_string(relay_->port()) + "/public/Transfer/big.bin";
    }
    // Waits until the relay withheld its reply and the tool is waiting.
    void wait_withheld()
    {
        for (int i = 0; i < 2000 && relay_->fired(0) < 1; i++)
            usleep(10000);
        ASSERT_EQ(relay_->fired(0), 1) << "no READ withheld";
        usleep(300000);
    }
    // The line "DEST keeps the first N bytes; continue with: CMD": checks N
    // against the file, runs CMD as a shell would and checks the result.
    void continue_as_told(const std::string &err, const std::string &dest)
    {
        std::smatch m;
        std::regex line("vdsmb3c: get: (\\S+) keeps the first ([0-9]+) bytes; continue with: ([^\n]+)\n");
        ASSERT_TRUE(std::regex_search(err, m, line)) << err;
        EXPECT_EQ(m[1].str(), dest);
        long long kept = std::stoll(m[2].str());
        struct stat st;
        ASSERT_EQ(stat(dest.c_str(), &st), 0);
        EXPECT_EQ((long long)st.st_size, kept) << "the bytes named are the bytes kept";
        EXPECT_GT(kept, 0);
        EXPECT_LT(kept, (long long)g_big.size());
        EXPECT_TRUE(read_file(dest) == g_big.substr(0, (size_t)kept));
        std::string cmd = m[3].str();
        EXPECT_NE(cmd.find(" get -c "), std::string::npos) << cmd;
        EXPECT_EQ(cmd.find("--offset"), std::string::npos) << cmd;
#ifdef VD3C_EMULATOR
        cmd = std::string(VD3C_EMULATOR) + " " + cmd; // the tool is a program of the target
#endif
        std::string sh = "cd / && env -i PATH=/usr/bin:/bin TZ=UTC " + cmd + " >/dev/null 2>&1";
        ASSERT_EQ(system(sh.c_str()), 0) << cmd;
        EXPECT_TRUE(read_file(dest) == g_big) << "the command given does not finish the file";
    }
    std::unique_ptr<Relay> relay_;
};

// The tool on a terminal of its own (its controlling terminal), so that
// the ^C written to it is the terminal's SIGINT.
struct PtyTool {
    int master = -1;
    pid_t pid = -1;
    std::string bytes;

    explicit PtyTool(const std::vector<std::string> &args)
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return;
        const char *name = ptsname(master);
        std::string slave_name = name ? name : "";
        ToolRun r;
        ToolExec x(args, r);
        pid = fork();
        if (pid == 0) {
            setsid();
            int slave = open(slave_name.c_str(), O_RDWR);
            if (slave < 0)
                _exit(126);
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            execve(x.argv[0], x.argv.data(), x.envp.data()); // the emulator first on a cross build
            _exit(127);
        }
    }
    void type(const char *s) { ASSERT_EQ(write(master, s, strlen(s)), (ssize_t)strlen(s)); }
    int finish()
    {
        bytes = read_pty(master);
        int st = 0;
        pid_t w = waitpid(pid, &st, 0);
        pid = -1;
        return w < 0 ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    ~PtyTool()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0)
            close(master);
    }
};

// Lines as a terminal shows them: "\r\n" line ends, the progress bar's
// redraws ("\r" and erase to the end of the line) dropped.
std::string plain_lines(const std::string &bytes)
{
    std::string out, line;
    for (size_t i = 0; i < bytes.size(); i++) {
        char c = bytes[i];
        if (c == '\r') {
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n')
                continue;
            line.clear();
        } else if (c == '\033' && bytes.compare(i, 3, "\033[K") == 0) {
            i += 2;
        } else if (c == '\n') {
            out += line + "\n";
            line.clear();
        } else {
            line += c;
        }
    }
    return out + line;
}

TEST_F(TransferEnd, CtrlCTellsTheBytesKeptAndTheCommandThatContinues)
{
    TempDir d;
    std::string dest = d / "big.bin";
    PtyTool t({"get", url(), dest});
    wait_withheld();
    t.type("\003");
    int status = t.finish();
    std::string shown = plain_lines(t.bytes);
    EXPECT_EQ(status, 130) << shown;
    EXPECT_NE(shown.find("\nvdsmb3c: get: interrupted\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\n\n"), std::string::npos) << "a blank line: " << shown;
    continue_as_told(shown, dest);
}

TEST_F(TransferEnd, TimeoutTellsTheBytesKeptAndTheCommandThatContinues)
{
    TempDir d;
    std::string dest = d / "big.bin";
    ToolProcess p({"--timeout", "3", "get", url(), dest});
    wait_withheld();
    ToolResult r = p.finish();
    EXPECT_EQ(r.status, 2) << describe(r);
    // Not on a terminal: no progress line to end, so no blank line first.
    EXPECT_EQ(r.err.rfind("vdsmb3c: timed out after 3 s\nvdsmb3c: get: ", 0), 0u) << r.err;
    continue_as_told(r.err, dest);
}

// --force writes through a temporary file: an interrupted copy removes it
// and leaves DEST as it was, and says so.
TEST_F(TransferEnd, TimeoutWithForceLeavesTheOldFile)
{
    TempDir d;
    std::string dest = d / "big.bin";
    write_file(dest, "old contents\n");
    ToolProcess p({"--timeout", "3", "get", "--force", url(), dest});
    wait_withheld();
    ToolResult r = p.finish();
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_NE(r.err.find("vdsmb3c: get: " + dest + " is left as it was; start again with: "), std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(dest), "old contents\n");
    EXPECT_EQ(command_output("ls -A '" + d.path + "'"), "big.bin\n") << "the temporary file is left behind";
}

} // namespace
} // namespace vd3ct
