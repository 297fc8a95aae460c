// The documents agree with the code: the error-code table of the host developer's guide with
// the public header and vdsmb3c_strerror; every export has a contract in its header and a place
// in the library's manual page; every setting read is in the settings reference; every option
// of the tool's help is in the tool's page.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>
#include <regex>
#include <sstream>
#include <string>

#include "vdsmb3c.h"

namespace {
std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
} // namespace

TEST(Docs, ErrorTableMatchesHeaderAndTexts)
{
    const std::string readme = slurp(std::string(VD3C_SOURCE_DIR) + "/docs/guide.md");
    const std::string header = slurp(std::string(VD3C_SOURCE_DIR) + "/include/vdsmb3c.h");
    const std::regex row(R"(\|\s*(-?\d+)\s*\|\s*`(VDSMB3C_\w+)`\s*\|\s*([a-z ]+?)\s*\|)");
    int rows = 0;
    for (std::sregex_iterator it(readme.begin(), readme.end(), row), end; it != end; ++it) {
        int code = std::stoi((*it)[1]);
        std::string name = (*it)[2], text = (*it)[3];
        EXPECT_STREQ(vdsmb3c_strerror(code), text.c_str()) << name;
        std::regex decl(name + R"(\s*=\s*(-?\d+))");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(header, m, decl)) << name << " not in the header";
        EXPECT_EQ(std::stoi(m[1]), code) << name;
        rows++;
    }
    EXPECT_EQ(rows, 12);
}

// ---- the documents against the code ---------------------------------------

namespace {

std::string src(const std::string &rel) { return slurp(std::string(VD3C_SOURCE_DIR) + "/" + rel); }

// The names the version script exports.
std::vector<std::string> exported()
{
    std::vector<std::string> out;
    const std::string map = src("src/vdsmb3c.map");
    const std::regex name(R"(^\s+((?:vdsmb3c|vdrch)_\w+);)", std::regex::multiline);
    for (std::sregex_iterator it(map.begin(), map.end(), name), end; it != end; ++it)
        out.push_back((*it)[1]);
    return out;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The comment that ends right above the declaration of fn (declarations
// sharing one comment may stand between), "" when there is none.
std::string contract_of(const std::vector<std::string> &lines, const std::string &fn)
{
    const std::regex decl("^VDSMB3C_API .*\\b" + fn + "\\(");
    for (size_t i = 0; i < lines.size(); i++) {
        if (!std::regex_search(lines[i], decl))
            continue;
        size_t k = i;
        while (k > 0 && lines[k - 1].rfind("VDSMB3C_API", 0) == 0)
            k--; // a group of declarations under one comment
        if (k == 0 || lines[k - 1].find("*/") == std::string::npos)
            return "";
        std::string c;
        for (size_t j = k; j-- > 0;) {
            c = lines[j] + "\n" + c;
            if (lines[j].find("/*") != std::string::npos)
                break;
        }
        return c;
    }
    return "";
}

// The command-line tool (VD3C_TOOL, set by CMake for this test) run with
// args; its standard output.
std::string tool_output(const std::string &args)
{
    const char *tool = getenv("VD3C_TOOL");
    if (!tool)
        return "";
    std::string cmd = std::string("'") + tool + "' " + args + " 2>/dev/null";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

} // namespace

// Every exported function is declared in a public header under a comment
// (its contract), and appears in the library's manual page.
TEST(Docs, EveryExportHasAContractAndIsInTheLibraryPage)
{
    std::vector<std::string> headers;
    for (const char *h : {"include/vdsmb3c.h", "include/vdrch.h", "include/vdffa.h",
                          "include/korvane-io.h"})
        for (const std::string &l : lines_of(src(h)))
            headers.push_back(l);
    const std::string man3 = src("docs/man/vdsmb3c.3");
    const std::vector<std::string> names = exported();
    ASSERT_GE(names.size(), 49u);
    for (const std::string &fn : names) {
        std::string c = contract_of(headers, fn);
        EXPECT_GE(c.size(), 20u) << fn << ": no comment at its declaration";
        EXPECT_TRUE(std::regex_search(man3, std::regex("\\n\\.BR? .*\\b" + fn + "\\b")))
            << fn << " not in docs/man/vdsmb3c.3";
    }
}

// Every variable the library or the tool reads (getenv) is in the settings
// reference.
TEST(Docs, EverySettingReadIsInTheSettingsReference)
{
    const std::string settings = src("docs/settings.md");
    std::set<std::string> vars;
    for (const char *dir : {"src", "tools"}) {
        for (const auto &e : std::filesystem::recursive_directory_iterator(
                 std::string(VD3C_SOURCE_DIR) + "/" + dir)) {
            if (!e.is_regular_file())
                continue;
            std::string text = slurp(e.path().string());
            if (text.find("getenv") == std::string::npos)
                continue;
            const std::regex lit("\"(VDSMB3C_[A-Z][A-Z0-9_]*)\"");
            for (std::sregex_iterator it(text.begin(), text.end(), lit), end; it != end; ++it)
                vars.insert((*it)[1]);
        }
    }
    EXPECT_GE(vars.size(), 18u);
    for (const std::string &v : vars)
        EXPECT_NE(settings.find("`" + v + "`"), std::string::npos) << v << " not in docs/settings.md";
}

// Every option the tool's help texts name is in the tool's page (the manual
// page vdsmb3c(1) is generated from those texts).
TEST(Docs, EveryToolOptionIsInTheToolsPage)
{
    const std::string main = tool_output("--help");
    if (main.empty())
        GTEST_SKIP() << "the tool is not built (VD3C_TOOL unset)";
    std::string all = main;
    const std::regex cmd(R"(\n    ([a-z]+)[ \n])");
    size_t at = main.find("\nCOMMANDS\n"), stop = main.find("\nADDRESS\n");
    ASSERT_NE(at, std::string::npos);
    std::string cmds = main.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
    std::set<std::string> commands;
    for (std::sregex_iterator it(cmds.begin(), cmds.end(), cmd), end; it != end; ++it)
        commands.insert((*it)[1]);
    EXPECT_GE(commands.size(), 8u);
    for (const std::string &c : commands) {
        std::string page = tool_output(c + " --help");
        EXPECT_FALSE(page.empty()) << c << " --help";
        all += page;
    }
    const std::string doc = src("docs/tool.md");
    const std::regex opt(R"((?:^|[\s\[|,(])(--[a-z][a-z0-9-]*|-[a-zA-Z])(?=[\s\]|,=)]|$))");
    std::set<std::string> opts;
    for (std::sregex_iterator it(all.begin(), all.end(), opt), end; it != end; ++it)
        opts.insert((*it)[1]);
    EXPECT_GE(opts.size(), 15u);
    for (const std::string &o : opts)
        EXPECT_NE(doc.find(o), std::string::npos) << o << " not in docs/tool.md";
}
