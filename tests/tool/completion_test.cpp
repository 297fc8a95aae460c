// The bash completion that cmake --install puts into
// share/bash-completion/completions/vdsmb3c: loaded in bash, it completes
// the commands, the tool's and each command's options, the values of
// --dialects, and local paths where the tool takes a local file.
#include "tool_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vd3ct {
namespace {

// Runs the installed completion function the way bash does and compares everything it offers. The
// suite installs the runtime component once into a temporary prefix, and its tests share that copy
// through the static script path. complete() writes a small bash script that sources it, fills in
// COMP_WORDS and COMP_CWORD, calls _vdsmb3c and prints COMPREPLY. The registration line follows
// the offers in the same string, so each test also sees whether the function is bound to the
// command.
class Completion : public testing::Test {
protected:
    static TempDir *prefix;
    static std::string script;
    static void SetUpTestSuite()
    {
        prefix = new TempDir;
        std::string out = command_output("cmake --install '" + std::string(VD3C_BINARY_DIR) + "' --prefix '" +
                                         prefix->path + "' --component runtime 2>&1");
        script = *prefix / "share/bash-completion/completions/vdsmb3c";
        ASSERT_EQ(access(script.c_str(), R_OK), 0) << "not installed: " << script << "\n" << out;
    }
    static void TearDownTestSuite()
    {
        delete prefix;
        prefix = nullptr;
    }
    // What bash offers for the command line words, the last one being
    // completed, run in the folder cwd; one entry a line, sorted.
    static std::string complete(const std::vector<std::string> &words, const std::string &cwd = "/")
    {
        TempDir d;
        // With set -e a failing source or cd ends the script early, so the registration line is
        // missing from the result. Single quotes keep an empty word as an array element; a word
        // must not hold a single quote itself.
        std::string s = "set -e\nsource '" + script + "'\ncd '" + cwd + "'\nCOMP_WORDS=(";
        for (const std::string &w : words)
            s += " '" + w + "'";
        // COMP_CWORD is the index of the last word, so words must not be empty: {"vdsmb3c", "s"}
        // gives 1. With no offers printf still prints one newline, which is why "\n" stands for
        // nothing offered.
        s += " )\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
             "\n_vdsmb3c\nprintf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort\n"
             "complete -p vdsmb3c >&2\n";
        write_file(d / "run.sh", s);
        // Standard error goes to a file and is appended after the offers, so the order is fixed
        // and a stray bash message shows up as a mismatch.
        return command_output("bash --norc --noprofile '" + (d / "run.sh") + "' 2>" + d.path + "/err; cat " + d.path +
                              "/err");
    }
};
TempDir *Completion::prefix = nullptr;
std::string Completion::script;

const char kRegistered[] = "complete -F _vdsmb3c vdsmb3c\n";

TEST_F(Completion, CommandsOptionsAndValues)
{
    const struct {
        std::vector<std::string> words;
        std::string want;
    } cases[] = {
        {{"vdsmb3c", ""}, "cat\ndiscover\nget\nhelp\ninfo\nls\nselftest\nshares\nstat\nvalidate\n"},
        {{"vdsmb3c", "s"}, "selftest\nshares\nstat\n"},
        {{"vdsmb3c", "--fake", "t.json", "-U", "alice", "g"}, "get\n"},
        {{"vdsmb3c", "--dia"}, "--dialects\n"},
        {{"vdsmb3c", "--dialects", "3"}, "30\n300\n302\n311\n"},
        {{"vdsmb3c", "ls", "--s"}, "--server-order\n"},
        {{"vdsmb3c", "get", "--u"}, "--update\n--user\n"},
        {{"vdsmb3c", "-N", "get", "-"}, "\n"}, // replaced below: every option
        {{"vdsmb3c", "info", ""}, "smb://\n"},
        {{"vdsmb3c", "help", "v"}, "validate\n"},
        {{"vdsmb3c", "get", "--offset", ""}, "\n"},
    };
    for (const auto &c : cases) {
        std::string got = complete(c.words);
        std::string what = testing::PrintToString(c.words);
        // Guards the subtractions below, which would wrap around on output shorter than the
        // registration line.
        ASSERT_GE(got.size(), sizeof kRegistered - 1) << what;
        EXPECT_EQ(got.substr(got.size() - (sizeof kRegistered - 1)), kRegistered) << what;
        got = got.substr(0, got.size() - (sizeof kRegistered - 1));
        if (c.words.back() == "-") {
            for (const char *o : {"-c\n", "--force\n", "-R\n", "-u\n", "--offset\n", "--port\n", "-N\n", "--fake\n"})
                EXPECT_NE(got.find(o), std::string::npos) << what << " lacks " << o << "\n" << got;
            // This option is offered for ls above, so its absence here shows that options follow
            // the command, even with -N before it.
            EXPECT_EQ(got.find("--server-order"), std::string::npos) << what << "\n" << got;
            continue;
        }
        EXPECT_EQ(got, c.want) << what;
    }
}

TEST_F(Completion, LocalPaths)
{
    TempDir d;
    write_file(d / "tree.json", "{}");
    write_file(d / "tree2.json", "{}");
    ASSERT_EQ(mkdir((d / "dl").c_str(), 0755), 0);
    const std::string reg = kRegistered;
    EXPECT_EQ(complete({"vdsmb3c", "--fake", "tr"}, d.path), "tree.json\ntree2.json\n" + reg);
    EXPECT_EQ(complete({"vdsmb3c", "-A", "d"}, d.path), "dl\n" + reg);
    // get's DEST is local; its ADDRESS is not.
    EXPECT_EQ(complete({"vdsmb3c", "get", "smb://nas/share/f.mkv", "d"}, d.path), "dl\n" + reg);
    // -R takes no value, so the URL still counts as ADDRESS and "t" as DEST.
    EXPECT_EQ(complete({"vdsmb3c", "get", "-R", "smb://nas/share/Films", "t"}, d.path), "tree.json\ntree2.json\n" + reg);
    EXPECT_EQ(complete({"vdsmb3c", "get", "d"}, d.path), "\n" + reg);
}

} // namespace
} // namespace vd3ct
