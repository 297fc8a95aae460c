// The tool's ls and get through DFS links (tests/support/dfs_lab.h: two
// Samba servers in the test's own network namespace): a link to another
// share of the same server, a link to another server, and a "msdfs proxy"
// share, listed and fetched byte-exact.
#include "tool_run.h"

#include <gtest/gtest.h>

#include "dfs_lab.h"

namespace vd3ct {
namespace {

class ToolDfs : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        lab_ = dfs_lab_up(&why);
        if (!lab_)
            error_ = why;
    }
    void SetUp() override { ASSERT_TRUE(error_.empty()) << error_; }
    static std::string url(const std::string &rest)
    {
        return std::string("smb://") + samba_user() + "@127.0.0.1:445/" + rest;
    }
    static ToolRun with_password()
    {
        ToolRun r;
        r.env.push_back(std::string("VDSMB3C_PASSWORD=") + samba_password());
        return r;
    }
    static const DfsLab *lab_;
    static std::string error_;
};
const DfsLab *ToolDfs::lab_ = nullptr;
std::string ToolDfs::error_;

TEST_F(ToolDfs, LsThroughLinks)
{
    struct Case {
        const char *path;
        const char *want;
    } const cases[] = {
        {"dfsroot/samelink", "same.txt"},
        {"dfsroot/farlink/sub", "deep.txt"},
        {"dfsroot/sublink", "deep.txt"},
        {"proxy/sub", "deep.txt"},
    };
    for (const Case &c : cases) {
        ToolResult r = run_tool({"ls", url(c.path)}, with_password());
        ASSERT_EQ(r.status, 0) << c.path << ": " << describe(r) << lab_->logs();
        EXPECT_EQ(lines_of(r.out), std::vector<std::string>{c.want}) << c.path << ": " << r.out;
    }
}

TEST_F(ToolDfs, GetThroughLinks)
{
    struct Case {
        const char *path;
        const char *want;
    } const cases[] = {
        {"dfsroot/samelink/same.txt", "same server, other share\n"},
        {"dfsroot/farlink/far.txt", "another server\n"},
        {"dfsroot/failover/sub/deep.txt", "deeper on another server\n"},
        {"proxy/far.txt", "another server\n"},
    };
    TempDir d;
    for (const Case &c : cases) {
        std::string dest = d / "got.txt";
        unlink(dest.c_str());
        ToolResult r = run_tool({"get", url(c.path), dest}, with_password());
        ASSERT_EQ(r.status, 0) << c.path << ": " << describe(r) << lab_->logs();
        EXPECT_EQ(read_file(dest), c.want) << c.path;
    }
    // A missing file behind a link exits as a missing file does (4).
    ToolResult r = run_tool({"get", url("dfsroot/farlink/none.txt"), d / "none.txt"},
                            with_password());
    EXPECT_EQ(r.status, 4) << describe(r);
}

} // namespace
} // namespace vd3ct
