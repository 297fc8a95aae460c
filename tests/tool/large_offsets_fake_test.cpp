// The tool's get past 4 GiB against the built-in fake server: continuing
// (get -c) a local file that already holds 4 GiB + 1000 bytes of a file of
// 4 GiB + 300000, starting at --offset past 4 GiB to standard output, and
// stat's size. On a 32-bit build (armhf) these catch a local offset cut to
// 32 bits (lseek, ftruncate, the local file's size) as well as a remote one,
// and a file time past 2038 cut to a 32-bit time_t.
#include "tool_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace vd3ct;

namespace {

constexpr long long k4 = 4 * 1073741824LL;
constexpr long long kSize = k4 + 300000;
constexpr long long kHave = k4 + 1000;

const std::string kTree = R"({"users":[{"name":"alice","pass":"wonderland"}],"guest":true,)"
                          R"("dialect_3":311,"shares":[{"name":"media","root":[)"
                          R"({"name":"big.bin","size":)" +
                          std::to_string(kSize) + R"(,"mtime":1700000000},)"
                          R"({"name":"later.txt","text":"after 2038\n","mtime":)" +
                          std::to_string(4102444800LL) + "}]}]}";
// 2100-01-01 00:00:00 UTC: past a 32-bit time_t's last second (2038-01-19).
constexpr long long kLater = 4102444800LL;

// The fake's synthesized contents, up to the identifier term k.
unsigned char synth(unsigned k, unsigned long long p)
{
    return (unsigned char)((7 * p + (p >> 8) + k) & 0xFF);
}

// The identifier term that makes byte p of the file b, and 1 when every byte
// of data (file offsets from off on) agrees with it.
bool matches(const std::string &data, long long off)
{
    if (data.empty())
        return false;
    unsigned k = (unsigned)((unsigned char)data[0] - synth(0, (unsigned long long)off)) & 0xFF;
    for (size_t i = 0; i < data.size(); i++)
        if ((unsigned char)data[i] != synth(k, (unsigned long long)off + i))
            return false;
    return true;
}

class ToolLargeFake : public testing::Test {
protected:
    TempDir dir;
    std::string tree = dir / "tree.json";
    void SetUp() override { write_file(tree, kTree); }
    ToolResult fake(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--fake", tree});
        return run_tool(args);
    }
};

TEST_F(ToolLargeFake, GetContinuesPastFourGiB)
{
    // The local part: a sparse file of 4 GiB + 1000 bytes (zeros; -c keeps
    // what is there and fetches the rest).
    std::string dest = dir / "big.bin";
    int fd = open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)kHave), 0);
    close(fd);
    ToolResult r = fake({"get", "-c", "media/big.bin", dest});
    ASSERT_EQ(r.status, 0) << describe(r);

    struct stat st {};
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    EXPECT_EQ((long long)st.st_size, kSize);
    fd = open(dest.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string tail((size_t)(kSize - kHave), '\0');
    ASSERT_EQ(pread(fd, &tail[0], tail.size(), (off_t)kHave), (ssize_t)tail.size());
    // What was there before stays (zeros of the sparse part).
    char before[16];
    ASSERT_EQ(pread(fd, before, sizeof before, (off_t)(kHave - 16)), (ssize_t)sizeof before);
    close(fd);
    EXPECT_TRUE(matches(tail, kHave)) << "the continued bytes are not the file's from 4 GiB + 1000";
    EXPECT_EQ(std::string(before, sizeof before), std::string(sizeof before, '\0'));
}

TEST_F(ToolLargeFake, OffsetPastFourGiBToStandardOutputAndStat)
{
    ToolResult r = fake({"get", "--offset", std::to_string(kSize - 5000), "media/big.bin", "-"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out.size(), 5000u);
    EXPECT_TRUE(matches(r.out, kSize - 5000));

    r = fake({"stat", "--json", "media/big.bin"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("\"size\":" + std::to_string(kSize)), std::string::npos) << r.out;
}

// A file written after 2038: a pattern get gives the local copy the
// server's time (a 32-bit time_t would wrap it to 1963), get -u then knows
// it complete, and ls shows the year.
TEST_F(ToolLargeFake, FileTimesPast2038)
{
    ToolResult r = fake({"get", "media/later*", dir.path});
    ASSERT_EQ(r.status, 0) << describe(r);
    struct stat st {};
    ASSERT_EQ(stat((dir / "later.txt").c_str(), &st), 0);
    EXPECT_EQ((long long)st.st_mtime, kLater);
    r = fake({"get", "-u", "media/later*", dir.path});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.err.find("later.txt  complete, skipped"), std::string::npos) << r.err;
    r = fake({"ls", "-l", "media"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("2100-01-01 00:00  later.txt"), std::string::npos) << r.out;
    r = fake({"stat", "--json", "media/later.txt"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("\"mtime_ms\":" + std::to_string(kLater * 1000)), std::string::npos) << r.out;
}

} // namespace
