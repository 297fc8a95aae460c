// Offsets and sizes past 4 GiB and 8 GiB against the in-process fake server,
// signed and on an encrypted share: the size of the open file, reads that
// cross the 4 GiB and 8 GiB marks and reads that meet the end of the file
// there, a byte the fake refuses near the start of the file that a read past
// 4 GiB must not meet, and the listing's sizes. On a 32-bit build (armhf)
// these catch an offset, size or count cut to 32 bits anywhere on the way:
// the fake's contents repeat every 2^32 bytes, so the counts at the end of
// the file and the refused byte are what tell a cut offset apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vdsmb3c.h"

namespace {

constexpr long long kGiB = 1073741824LL;
constexpr long long k4 = 4 * kGiB, k8 = 8 * kGiB;
constexpr long long kSize4 = k4 + 100, kSize8 = k8 + 100;

std::string tree()
{
    std::string files = "{\"name\":\"big4.bin\",\"size\":" + std::to_string(kSize4) +
                        "},{\"name\":\"big8.bin\",\"size\":" + std::to_string(kSize8) + "}";
    return "{\"users\":[{\"name\":\"alice\",\"pass\":\"wonderland\"}],\"guest\":false,"
           "\"dialect_3\":311,\"shares\":[{\"name\":\"media\",\"root\":[" +
           files + "]},{\"name\":\"secure\",\"encrypt\":true,\"root\":[" + files + "]}]}";
}

// The fake's synthesized contents (docs/fake-server.md); k is the file's
// identifier term, read back from byte 0.
unsigned char synth(unsigned k, unsigned long long p)
{
    return (unsigned char)((7 * p + (p >> 8) + k) & 0xFF);
}

class LargeOffsetsFake : public testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, vdsmb3c_use_fake(tree().c_str())) << vdsmb3c_last_error();
        ASSERT_EQ(0, vdsmb3c_connect("fake", 0, "", "alice", "wonderland")) << vdsmb3c_last_error();
    }
    void TearDown() override
    {
        vdsmb3c_fake_set_fault("read_denied_at", 0);
        vdsmb3c_disconnect();
        vdsmb3c_use_sockets();
    }
};

struct Case {
    long long off, len;
};

TEST_P(LargeOffsetsFake, ReadsPastFourAndEightGiB)
{
    struct File {
        const char *name;
        long long size;
        std::vector<Case> cases;
    };
    // Across each mark, ending at the end of the file (the count is what is
    // left), and past the end.
    const File files[] = {
        {"big4.bin", kSize4,
         {{k4 - 10, 20}, {k4 - 3 * 65536 - 1, 5 * 65536}, {k4 + 50, 1000}, {k4 + 99, 1},
          {k4 + 100, 10}, {k4 + 4096, 10}}},
        {"big8.bin", kSize8,
         {{k4 - 7, 30}, {k8 - 7, 30}, {k8 + 60, 1000}, {k8 + 100, 1},
          {k8 - 2 * 1048576 - 3, 2 * 1048576 + 9}}},
    };
    for (const File &f : files) {
        SCOPED_TRACE(f.name);
        int h = vdsmb3c_open(GetParam(), f.name);
        ASSERT_GT(h, 0) << vdsmb3c_last_error();
        EXPECT_EQ(vdsmb3c_size(h), f.size);
        unsigned char b0 = 0;
        ASSERT_EQ(1, vdsmb3c_read_at(h, 0, &b0, 1)) << vdsmb3c_last_error();
        for (const Case &c : f.cases) {
            SCOPED_TRACE("off " + std::to_string(c.off) + " len " + std::to_string(c.len));
            std::vector<unsigned char> buf((size_t)c.len + 16, 0xEE);
            const long long want = c.off >= f.size ? 0 : std::min(c.len, f.size - c.off);
            long long got = vdsmb3c_read_full(h, c.off, buf.data(), c.len);
            ASSERT_EQ(got, want) << vdsmb3c_last_error();
            for (long long i = 0; i < got; i++)
                ASSERT_EQ(buf[(size_t)i], synth(b0, (unsigned long long)(c.off + i)))
                    << "file offset " << c.off + i;
            for (size_t i = (size_t)got; i < buf.size(); i++)
                ASSERT_EQ(buf[i], 0xEE) << "buffer byte " << i << " past the count";
            // vdsmb3c_read_at takes the same offsets (one READ, at most len).
            if (c.len <= 65536) {
                int n = vdsmb3c_read_at(h, c.off, buf.data(), (int)c.len);
                ASSERT_EQ(n, (int)want) << vdsmb3c_last_error();
            }
        }
        vdsmb3c_close(h);
    }
}

// The fake refuses any READ that holds byte 1000: a read at 4 GiB + 990 or
// 8 GiB + 990 cut to 32 bits would hold it.
TEST_P(LargeOffsetsFake, ReadPastFourGiBNeverMeetsTheLowByte)
{
    ASSERT_EQ(0, vdsmb3c_fake_set_fault("read_denied_at", 1000));
    int h = vdsmb3c_open(GetParam(), "big8.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    unsigned char buf[20];
    EXPECT_LT(vdsmb3c_read_at(h, 990, buf, 20), 0) << "the fault is in force";
    EXPECT_EQ(vdsmb3c_read_at(h, k4 + 990, buf, 20), 20) << vdsmb3c_last_error();
    EXPECT_EQ(vdsmb3c_read_full(h, k8 + 990, buf, 20), 0) << "past the end";
    EXPECT_EQ(vdsmb3c_read_full(h, k8 - 10, buf, 20), 20) << vdsmb3c_last_error();
    vdsmb3c_close(h);
}

TEST_P(LargeOffsetsFake, ListingShowsSizesPastFourGiB)
{
    ASSERT_EQ(vdsmb3c_list(GetParam(), ""), 2) << vdsmb3c_last_error();
    std::string all = vdsmb3c_list_json();
    for (long long size : {kSize4, kSize8})
        EXPECT_NE(all.find("\"size\":" + std::to_string(size) + ","), std::string::npos) << all;
}

INSTANTIATE_TEST_SUITE_P(Fake, LargeOffsetsFake, testing::Values("media", "secure"),
                         [](const testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param);
                         });

} // namespace
