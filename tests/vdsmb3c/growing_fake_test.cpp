// Files that grow while they are read, against the fake server (the same
// behaviours against Samba in tests/samba/growing_test.cpp): a reader that
// follows a file appended to on a schedule gets every new byte, read-ahead
// on and off, with vdsmb3c_read_at and vdsmb3c_read_full; a read at the
// known end of a file that did not grow costs one READ and returns 0;
// vdsmb3c_size_refresh shows the new size; after a reconnect a file that
// only grew keeps its handle, while one cut shorter, written with an older
// time or created anew under its name (another file id) fails as "changed
// while it was open"; a server that answers past the known end with more bytes than
// asked is refused and the size known does not move.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "growing_file.h"
#include "vd3c_fake/fake_api.h"
#include "vdsmb3c.h"

namespace {

using vd3ct::GrowingFile;

constexpr long long kKiB = 1024;

std::string tree(const std::string &live_text, long long mtime, long long created,
                 bool extra_first = false)
{
    return std::string("{\"users\":[{\"name\":\"alice\",\"pass\":\"wonderland\"}],\"dialect_3\":311,"
                       "\"shares\":[{\"name\":\"media\",\"root\":[") +
           (extra_first ? "{\"name\":\"new.txt\",\"text\":\"x\"}," : "") +
           "{\"name\":\"live.bin\",\"text\":\"" + live_text + "\",\"mtime\":" +
           std::to_string(mtime) + ",\"created\":" + std::to_string(created) +
           "},{\"name\":\"other.txt\",\"text\":\"other\"}]}]}";
}

long long reconnects()
{
    std::string j = vdsmb3c_session_json();
    size_t p = j.find("\"reconnects\":");
    return p == std::string::npos ? -1 : atoll(j.c_str() + p + 13);
}

class GrowingFake : public testing::TestWithParam<const char *> {
protected:
    void SetUp() override { connect(tree("", 1700000000, 1700000000)); }
    void TearDown() override
    {
        vdsmb3c_disconnect();
        vdsmb3c_setting_set("VDSMB3C_READAHEAD", nullptr);
        vdsmb3c_use_sockets();
    }
    // The fake's live.bin holding its first `first` bytes (of a pattern
    // of seed), grown later by the test through rec, opened as *h.
    std::unique_ptr<GrowingFile> open_live(unsigned seed, long long first, int *h)
    {
        auto rec = std::make_unique<GrowingFile>(GrowingFile::fake_file("media", "live.bin", 1700000000),
                                                 GrowingFile::pattern(seed),
                                                 GrowingFile::Plan{first, 1, 1, 1 << 20});
        EXPECT_TRUE(rec->append(first));
        *h = vdsmb3c_open("media", "live.bin");
        EXPECT_GT(*h, 0) << vdsmb3c_last_error();
        return rec;
    }
    void connect(const std::string &doc)
    {
        ASSERT_EQ(0, vdsmb3c_use_fake(doc.c_str())) << vdsmb3c_last_error();
        ASSERT_EQ(0, vdsmb3c_setting_set("VDSMB3C_READAHEAD", GetParam()));
        ASSERT_EQ(0, vdsmb3c_connect("fake", 0, "", "alice", "wonderland")) << vdsmb3c_last_error();
    }
};

// A reader follows the file to its live end while a recorder appends to it;
// every byte matches, vdsmb3c_size follows the bytes read, and once the
// recorder is done a read at the end returns 0.
TEST_P(GrowingFake, AReaderFollowsTheFileToItsLiveEnd)
{
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "read_full" : "read_at");
        connect(tree("", 1700000000, 1700000000));
        GrowingFile rec(GrowingFile::fake_file("media", "live.bin", 1700000000),
                        GrowingFile::pattern(full ? 2 : 1),
                        {100 * kKiB, 37 * kKiB, 5, 1200 * kKiB});
        ASSERT_TRUE(rec.run());
        int h = vdsmb3c_open("media", "live.bin");
        ASSERT_GT(h, 0) << vdsmb3c_last_error();
        EXPECT_GE(vdsmb3c_size(h), 100 * kKiB);
        std::vector<unsigned char> got;
        std::vector<unsigned char> buf(300 * kKiB);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((long long)got.size() < 1200 * kKiB && std::chrono::steady_clock::now() < until) {
            long long n = full ? vdsmb3c_read_full(h, (long long)got.size(), buf.data(), (long long)buf.size())
                               : vdsmb3c_read_at(h, (long long)got.size(), buf.data(), (int)buf.size());
            ASSERT_GE(n, 0) << vdsmb3c_last_error();
            got.insert(got.end(), buf.begin(), buf.begin() + n);
            EXPECT_GE(vdsmb3c_size(h), (long long)got.size());
            if (n == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(rec.wait());
        ASSERT_EQ((long long)got.size(), 1200 * kKiB);
        EXPECT_TRUE(got == rec.bytes(0, got.size())) << "content differs";
        EXPECT_EQ(0, vdsmb3c_read_at(h, 1200 * kKiB, buf.data(), 4096));
        EXPECT_EQ(0, vdsmb3c_read_full(h, 1200 * kKiB, buf.data(), 4096));
        EXPECT_EQ(vdsmb3c_size(h), 1200 * kKiB);
        vdsmb3c_close(h);
    }
}

// At the end of a file that did not grow, a read asks once and returns 0;
// a read that reaches the known end returns the bytes up to it.
TEST_P(GrowingFake, AtTheEndOfAFileThatDidNotGrowOneReadAsks)
{
    int h = 0;
    std::unique_ptr<GrowingFile> rec = open_live(3, 10000, &h);
    ASSERT_GT(h, 0);
    unsigned char buf[20000];
    ASSERT_EQ(10000, vdsmb3c_read_full(h, 0, buf, sizeof buf)) << vdsmb3c_last_error();
    for (long long off : {10000ll, 10001ll, 1ll << 40}) {
        long long before = vdsmb3c_fake_calls(8);
        EXPECT_EQ(0, vdsmb3c_read_at(h, off, buf, sizeof buf)) << off;
        EXPECT_EQ(1, vdsmb3c_fake_calls(8) - before) << off;
        before = vdsmb3c_fake_calls(8);
        EXPECT_EQ(0, vdsmb3c_read_full(h, off, buf, sizeof buf)) << off;
        EXPECT_EQ(1, vdsmb3c_fake_calls(8) - before) << off;
    }
    EXPECT_EQ(10000, vdsmb3c_size(h));
    EXPECT_EQ(2000, vdsmb3c_read_at(h, 8000, buf, sizeof buf));
    vdsmb3c_close(h);
}

// vdsmb3c_size keeps what is known until a read or a refresh shows more.
TEST_P(GrowingFake, ARefreshShowsTheNewSize)
{
    int h = 0;
    std::unique_ptr<GrowingFile> rec = open_live(4, 5000, &h);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(rec->append(300000));
    EXPECT_EQ(5000, vdsmb3c_size(h));
    long long before = vdsmb3c_fake_calls(16);
    EXPECT_EQ(305000, vdsmb3c_size_refresh(h)) << vdsmb3c_last_error();
    EXPECT_EQ(1, vdsmb3c_fake_calls(16) - before);
    EXPECT_EQ(305000, vdsmb3c_size(h));
    std::vector<unsigned char> buf(400000);
    ASSERT_EQ(305000, vdsmb3c_read_full(h, 0, buf.data(), (long long)buf.size()));
    buf.resize(305000);
    EXPECT_TRUE(buf == rec->bytes(0, buf.size()));
    EXPECT_EQ(VDSMB3C_E_INVALID, vdsmb3c_size_refresh(0));
    EXPECT_EQ(VDSMB3C_E_INVALID, vdsmb3c_size_refresh(65));
    vdsmb3c_close(h);
    EXPECT_EQ(VDSMB3C_E_INVALID, vdsmb3c_size_refresh(h));
}

// A server that answers a READ past the known end with more bytes than
// asked: refused, and the size known stays.
TEST_P(GrowingFake, MoreBytesThanAskedPastTheEndAreRefused)
{
    int h = 0;
    std::unique_ptr<GrowingFile> rec = open_live(5, 4096, &h);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(rec->append(100000));
    ASSERT_EQ(0, vdsmb3c_fake_set_fault("long_reads", 10));
    std::vector<unsigned char> buf(8192);
    EXPECT_EQ(VDSMB3C_E_PROTOCOL, vdsmb3c_read_at(h, 4096, buf.data(), (int)buf.size()));
    EXPECT_NE(std::string(vdsmb3c_last_error()).find("returned 8202 bytes for a READ of 8192"),
              std::string::npos)
        << vdsmb3c_last_error();
    ASSERT_EQ(0, vdsmb3c_fake_set_fault("long_reads", 0));
    EXPECT_EQ(4096, vdsmb3c_size(h));
    vdsmb3c_close(h);
}

INSTANTIATE_TEST_SUITE_P(Readahead, GrowingFake, testing::Values("16777216", "0"),
                         [](const testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param[0] == '0' ? "off" : "on");
                         });

// ---- reconnect after the file changed ------------------------------------

struct ChangeCase {
    const char *name;
    int grow;          // bytes appended (negative: cut)
    long long mtime;   // the new last-write time
    bool extra_first;  // another file first in the tree: a new file id
    bool keeps;
    bool no_file_id = false; // the server gave no file id at open
};

void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.name; }

class GrowingFakeReconnect : public testing::TestWithParam<ChangeCase> {
protected:
    void TearDown() override
    {
        vdsmb3c_disconnect();
        vdsmb3c_use_sockets();
    }
};

// The fake server is loaded again with the file as it is after the change:
// its connections end (USER_SESSION_DELETED), so the next call reconnects
// and opens the handle again by its name.
TEST_P(GrowingFakeReconnect, OnlyAFileThatGrewKeepsItsHandle)
{
    const ChangeCase &c = GetParam();
    std::string text(20000, 'a');
    for (size_t i = 0; i < text.size(); i++)
        text[i] = (char)('a' + i % 26);
    ASSERT_EQ(0, vdsmb3c_use_fake(tree(text, 1700000100, 1700000000).c_str()));
    ASSERT_EQ(0, vdsmb3c_connect("fake", 0, "", "alice", "wonderland")) << vdsmb3c_last_error();
    ASSERT_EQ(0, vdsmb3c_fake_set_fault("no_file_id", c.no_file_id ? 1 : 0));
    int h = vdsmb3c_open("media", "live.bin");
    int other = vdsmb3c_open("media", "other.txt");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    ASSERT_GT(other, 0) << vdsmb3c_last_error();
    std::vector<unsigned char> buf(40000);
    ASSERT_EQ(20000, vdsmb3c_read_full(h, 0, buf.data(), (long long)buf.size()));

    std::string now = c.grow >= 0 ? text + std::string((size_t)c.grow, 'Z') : text.substr(0, text.size() + c.grow);
    ASSERT_EQ(0, vd3c_fake_load(tree(now, c.mtime, 1700000000, c.extra_first).c_str()));

    long long n = vdsmb3c_read_at(h, 20000, buf.data(), (int)buf.size());
    EXPECT_EQ(1, reconnects());
    if (c.keeps) {
        ASSERT_EQ(c.grow, n) << vdsmb3c_last_error();
        EXPECT_EQ(std::string((size_t)c.grow, 'Z'), std::string(buf.begin(), buf.begin() + n));
        EXPECT_EQ(20000 + c.grow, vdsmb3c_size(h));
        EXPECT_EQ(20000 + c.grow, vdsmb3c_size_refresh(h));
    } else {
        EXPECT_EQ(VDSMB3C_E_NOTFOUND, n);
        EXPECT_NE(std::string(vdsmb3c_last_error()).find("live.bin changed while it was open"),
                  std::string::npos)
            << vdsmb3c_last_error();
        EXPECT_EQ(VDSMB3C_E_NOTFOUND, vdsmb3c_size_refresh(h));
    }
    // The other handle goes on (unless its file id moved too).
    unsigned char o[8];
    if (!c.extra_first) {
        EXPECT_EQ(5, vdsmb3c_read_at(other, 0, o, sizeof o)) << vdsmb3c_last_error();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, GrowingFakeReconnect,
    testing::Values(ChangeCase{"grew", 3000, 1700000200, false, true},
                    ChangeCase{"unchanged", 0, 1700000100, false, true},
                    ChangeCase{"cut", -1, 1700000200, false, false},
                    ChangeCase{"older_time", 3000, 1700000099, false, false},
                    ChangeCase{"another_file_id", 3000, 1700000200, true, false},
                    // Without a file id a larger file in its place cannot be
                    // told from one that grew: the size and time must hold.
                    ChangeCase{"grew_without_file_id", 3000, 1700000200, false, false, true},
                    ChangeCase{"unchanged_without_file_id", 0, 1700000100, false, true, true}),
    [](const testing::TestParamInfo<ChangeCase> &i) { return std::string(i.param.name); });

} // namespace
