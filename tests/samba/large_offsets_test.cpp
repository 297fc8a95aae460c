// Offsets and sizes past 4 GiB and 8 GiB against Samba: a sparse file of
// 8 GiB + 100 bytes with marks at the start, across 4 GiB, across 8 GiB and
// at the end, read at 3.1.1 signed ("private") and encrypted ("secure"),
// and its size in the open handle and in the listing. On a 32-bit build
// (armhf) an offset cut to 32 bits reads the mark at the start of the file
// instead (it fills the first 64 KiB), or zeros, so every cut shows.
#include "samba.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vdsmb3c.h"

namespace {

constexpr long long kGiB = 1073741824LL;
constexpr long long k4 = 4 * kGiB, k8 = 8 * kGiB;
constexpr long long kSize = k8 + 100;
constexpr long long kHead = 65536;
const char kName[] = "sparse8g.bin";

// The marks: (offset, length, seed); everything else reads as zeros.
struct Mark {
    long long off, len;
    unsigned seed;
};
const Mark kMarks[] = {{0, kHead, 1}, {k4 - 8, 16, 2}, {k8 - 8, 16, 3}, {kSize - 50, 50, 4}};

unsigned char mark_byte(unsigned seed, long long i)
{
    return (unsigned char)(((seed * 40503u + (unsigned)i * 2654435761u) >> 13) | 1);
}

// What the file holds at p.
unsigned char want_at(long long p)
{
    for (const Mark &m : kMarks)
        if (p >= m.off && p < m.off + m.len)
            return mark_byte(m.seed, p - m.off);
    return 0;
}

bool write_sparse(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = ftruncate(fd, (off_t)kSize) == 0;
    for (const Mark &m : kMarks) {
        std::vector<unsigned char> b((size_t)m.len);
        for (long long i = 0; i < m.len; i++)
            b[(size_t)i] = mark_byte(m.seed, i);
        ok = ok && pwrite(fd, b.data(), b.size(), (off_t)m.off) == (ssize_t)b.size();
    }
    return close(fd) == 0 && ok;
}

class SambaLargeOffsets : public testing::TestWithParam<const char *> {
protected:
    static const vd3ct::Samba *srv;
    static std::string why;
    static void SetUpTestSuite()
    {
        srv = vd3ct::samba_default(&why);
        if (!srv)
            return;
        for (const char *share : {"private", "secure"})
            if (!write_sparse(srv->share_dir(share) + "/" + kName)) {
                why = std::string("cannot write the sparse file on ") + share;
                srv = nullptr;
                return;
            }
    }
    void SetUp() override
    {
        ASSERT_NE(srv, nullptr) << why;
        ASSERT_EQ(vdsmb3c_use_sockets(), 0);
        ASSERT_EQ(vdsmb3c_connect("127.0.0.1", srv->port, "", vd3ct::samba_user(),
                                  vd3ct::samba_password()),
                  0)
            << vdsmb3c_last_error() << srv->log_tail();
    }
    void TearDown() override { vdsmb3c_disconnect(); }
};
const vd3ct::Samba *SambaLargeOffsets::srv = nullptr;
std::string SambaLargeOffsets::why;

TEST_P(SambaLargeOffsets, ReadsAcrossFourAndEightGiB)
{
    int h = vdsmb3c_open(GetParam(), kName);
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    EXPECT_EQ(vdsmb3c_size(h), kSize);
    struct Case {
        long long off, len;
    };
    const Case cases[] = {
        {k4 - 8, 16},  {k4 - 4, 8},  {k4, 16},     {k4 + 100, 64},    {k8 - 8, 16},
        {k8, 8},       {k8 + 20, 16}, {kSize - 50, 50}, {kSize - 30, 1000}, {kSize, 10},
        {k4 - 65536 - 5, 3 * 65536},  {k8 - 3 * 1048576 - 1, 3 * 1048576 + 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("off " + std::to_string(c.off) + " len " + std::to_string(c.len));
        std::vector<unsigned char> buf((size_t)c.len + 16, 0xEE);
        const long long want = c.off >= kSize ? 0 : std::min(c.len, kSize - c.off);
        long long got = vdsmb3c_read_full(h, c.off, buf.data(), c.len);
        ASSERT_EQ(got, want) << vdsmb3c_last_error();
        for (long long i = 0; i < got; i++)
            ASSERT_EQ(buf[(size_t)i], want_at(c.off + i)) << "file offset " << c.off + i;
        for (size_t i = (size_t)got; i < buf.size(); i++)
            ASSERT_EQ(buf[i], 0xEE) << "buffer byte " << i << " past the count";
    }
    vdsmb3c_close(h);
}

TEST_P(SambaLargeOffsets, ListingShowsTheSize)
{
    int n = vdsmb3c_list(GetParam(), "");
    ASSERT_GE(n, 1) << vdsmb3c_last_error();
    std::string all = vdsmb3c_list_json();
    EXPECT_NE(all.find(std::string("\"name\":\"") + kName + "\""), std::string::npos) << all;
    EXPECT_NE(all.find("\"size\":" + std::to_string(kSize) + ","), std::string::npos) << all;
}

INSTANTIATE_TEST_SUITE_P(Samba, SambaLargeOffsets, testing::Values("private", "secure"),
                         [](const testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param);
                         });

} // namespace
