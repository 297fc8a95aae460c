// The error-code table of the host developer's guide agrees with the public header and with
// vdsmb3c_strerror.
#include <gtest/gtest.h>

#include <fstream>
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
