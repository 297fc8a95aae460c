// A file cut while it is open, against Samba: vdsmb3c_read_full and loops of
// vdsmb3c_read_at (read-ahead on and off) end at the new end of the file
// with the right bytes, as a short count, never as a protocol error, however
// the cut falls against the READs; also when the cut comes in the middle of
// a long vdsmb3c_read_full. Samba answers short only at the end of the file,
// so the bound on short replies never meets it.
#include "samba.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vdsmb3c.h"

namespace {

constexpr long long kMiB = 1048576;
constexpr long long kSize = 16 * kMiB;

std::vector<unsigned char> contents(long long size)
{
    std::vector<unsigned char> v((size_t)size);
    unsigned long long x = 0x2545F4914F6CDD1Dull;
    for (size_t i = 0; i < v.size(); i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v[i] = (unsigned char)x;
    }
    return v;
}

bool write_file(const std::string &path, const std::vector<unsigned char> &v)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(v.data(), 1, v.size(), f) == v.size();
    return fclose(f) == 0 && ok;
}

class SambaReadTruncated : public testing::TestWithParam<const char *> {
protected:
    const vd3ct::Samba *srv = nullptr;
    std::string path;
    void SetUp() override
    {
        std::string why;
        srv = vd3ct::samba_instance("default", "", &why);
        ASSERT_NE(srv, nullptr) << why;
        path = srv->share_dir("private") + "/cut.bin";
        vdsmb3c_use_sockets();
        setenv("VDSMB3C_READAHEAD", GetParam(), 1);
        int rc = vdsmb3c_connect("127.0.0.1", srv->port, "", vd3ct::samba_user(),
                                 vd3ct::samba_password());
        unsetenv("VDSMB3C_READAHEAD");
        ASSERT_EQ(rc, 0) << vdsmb3c_last_error() << srv->log_tail();
    }
    void TearDown() override { vdsmb3c_disconnect(); }
};

TEST_P(SambaReadTruncated, CutAfterOpenEndsAtTheNewEnd)
{
    const std::vector<unsigned char> all = contents(kSize);
    struct Case {
        long long cut;
        long long off;
        bool full; // read_full, else a loop of read_at
    } cases[] = {
        {5 * kMiB + 123, 0, true},     {5 * kMiB + 123, 3 * kMiB, true},
        {0, 0, true},                  {1, 0, true},
        {kSize - 1, kMiB, true},       {2 * kMiB, 2 * kMiB, true},
        {5 * kMiB + 123, 0, false},    {3 * kMiB + 1, kMiB + 7, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("cut " + std::to_string(c.cut) + " off " + std::to_string(c.off) +
                     (c.full ? " read_full" : " read_at"));
        ASSERT_TRUE(write_file(path, all));
        int h = vdsmb3c_open("private", "cut.bin");
        ASSERT_GT(h, 0) << vdsmb3c_last_error();
        ASSERT_EQ(vdsmb3c_size(h), kSize);
        // Read a little first, so that read-ahead has READs in flight past
        // the cut when it comes.
        std::vector<unsigned char> head(4096);
        ASSERT_EQ(vdsmb3c_read_at(h, 0, head.data(), 4096), 4096) << vdsmb3c_last_error();
        ASSERT_EQ(truncate(path.c_str(), c.cut), 0);
        std::vector<unsigned char> buf((size_t)kSize);
        long long got = 0;
        if (c.full) {
            got = vdsmb3c_read_full(h, c.off, buf.data(), kSize - c.off);
        } else {
            for (long long at = c.off;;) {
                int n = vdsmb3c_read_at(h, at, buf.data() + (at - c.off), 256 * 1024);
                ASSERT_GE(n, 0) << vdsmb3c_last_error();
                if (n == 0)
                    break;
                at += n;
                got = at - c.off;
            }
        }
        long long want = c.cut > c.off ? c.cut - c.off : 0;
        ASSERT_EQ(got, want) << vdsmb3c_last_error();
        EXPECT_EQ(0, memcmp(buf.data(), all.data() + c.off, (size_t)got));
        vdsmb3c_close(h);
    }
}

// The cut comes while a 64 MiB read_full is under way: the call ends with a
// count (the whole file when it won the race, else at least the bytes below
// the cut), and every byte counted below the cut is right.
TEST_P(SambaReadTruncated, CutDuringReadFull)
{
    constexpr long long kBig = 64 * kMiB;
    constexpr long long kCut = 8 * kMiB + 5;
    const std::vector<unsigned char> all = contents(kBig);
    for (int delay_ms : {0, 2, 10, 40}) {
        SCOPED_TRACE(delay_ms);
        ASSERT_TRUE(write_file(path, all));
        int h = vdsmb3c_open("private", "cut.bin");
        ASSERT_GT(h, 0) << vdsmb3c_last_error();
        std::vector<unsigned char> buf((size_t)kBig);
        std::thread cutter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            (void)truncate(path.c_str(), kCut);
        });
        long long got = vdsmb3c_read_full(h, 0, buf.data(), kBig);
        cutter.join();
        ASSERT_GE(got, 0) << vdsmb3c_last_error();
        EXPECT_GE(got, kCut);
        long long check = got < kCut ? got : kCut;
        EXPECT_EQ(0, memcmp(buf.data(), all.data(), (size_t)check));
        vdsmb3c_close(h);
        // The session goes on.
        h = vdsmb3c_open("private", "cut.bin");
        ASSERT_GT(h, 0) << vdsmb3c_last_error();
        EXPECT_EQ(vdsmb3c_read_full(h, 0, buf.data(), kBig), kCut) << vdsmb3c_last_error();
        vdsmb3c_close(h);
    }
}

INSTANTIATE_TEST_SUITE_P(Samba, SambaReadTruncated, testing::Values("0", "16777216"),
                         [](const testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param[0] == '0' ? "readahead_off"
                                                                  : "readahead_on");
                         });

} // namespace
