// Files that grow while they are read, against Samba (the same behaviours
// against the fake server in tests/vdsmb3c/growing_fake_test.cpp): a
// reader follows a file the test appends to on a schedule (a recording in
// progress) to its live end, with vdsmb3c_read_at and vdsmb3c_read_full,
// read-ahead on and off, and gets every byte; vdsmb3c_size_refresh shows
// the new size; after the serving smbd process is killed, a file that only
// grew keeps its handle and reads on past its old end, while one cut
// shorter or replaced under its name fails as "changed while it was open".
// Through a tampering relay (a guest session, whose replies are not
// signed), a READ past the known end answered with a DataLength larger than
// the data it carries, or with more bytes than asked, is refused and the
// size known does not move; a claimed DataRemaining is no data; a refresh
// reply is bounded before its size is taken, and a size it claims without
// the bytes behind it gives no bytes that are not there.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "growing_file.h"
#include "relay.h"
#include "samba.h"
#include "vdsmb3c.h"

namespace {

using vd3ct::GrowingFile;

constexpr long long kKiB = 1024;
constexpr long long kMiB = 1024 * kKiB;

const vd3ct::Samba *g_sb;

long long reconnects()
{
    std::string j = vdsmb3c_session_json();
    size_t p = j.find("\"reconnects\":");
    return p == std::string::npos ? -1 : atoll(j.c_str() + p + 13);
}

class SambaGrowing : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        g_sb = vd3ct::samba_instance("growing", "", &why);
        ASSERT_NE(nullptr, g_sb) << why;
    }
    void SetUp() override
    {
        ASSERT_NE(nullptr, g_sb);
        vdsmb3c_use_sockets();
    }
    void TearDown() override
    {
        vdsmb3c_disconnect();
        vdsmb3c_setting_set("VDSMB3C_READAHEAD", nullptr);
    }
    void connect_user(const char *readahead = nullptr)
    {
        ASSERT_EQ(0, vdsmb3c_setting_set("VDSMB3C_READAHEAD", readahead));
        ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", g_sb->port, "", vd3ct::samba_user(),
                                     vd3ct::samba_password()))
            << vdsmb3c_last_error() << g_sb->log_tail();
    }
    std::string path_of(const std::string &name) const { return g_sb->share_dir("private") + "/" + name; }
};

struct FollowCase {
    const char *name;
    const char *readahead;
    bool full;
};

class SambaFollow : public SambaGrowing, public testing::WithParamInterface<FollowCase> {};

// The recorder appends 96 KiB every 10 ms up to 6 MiB; the reader asks for
// 256 KiB at its position each time, waiting 2 ms when it met the live end.
TEST_P(SambaFollow, AReaderFollowsARecordingToItsLiveEnd)
{
    const FollowCase &c = GetParam();
    connect_user(c.readahead);
    GrowingFile rec(GrowingFile::host_file(path_of(std::string("live-") + c.name + ".ts")),
                    GrowingFile::pattern(11), {512 * kKiB, 96 * kKiB, 10, 6 * kMiB});
    ASSERT_TRUE(rec.run());
    int h = vdsmb3c_open("private", (std::string("live-") + c.name + ".ts").c_str());
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    long long at_open = vdsmb3c_size(h);
    EXPECT_GE(at_open, 512 * kKiB);
    std::vector<unsigned char> got, buf(256 * kKiB);
    int zeros = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((long long)got.size() < 6 * kMiB && std::chrono::steady_clock::now() < until) {
        long long n = c.full ? vdsmb3c_read_full(h, (long long)got.size(), buf.data(), (long long)buf.size())
                             : vdsmb3c_read_at(h, (long long)got.size(), buf.data(), (int)buf.size());
        ASSERT_GE(n, 0) << vdsmb3c_last_error();
        got.insert(got.end(), buf.begin(), buf.begin() + n);
        ASSERT_GE(vdsmb3c_size(h), (long long)got.size());
        if (n == 0) {
            zeros++;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ASSERT_TRUE(rec.wait());
    ASSERT_EQ(6 * kMiB, (long long)got.size());
    EXPECT_TRUE(got == rec.bytes(0, got.size())) << "content differs";
    EXPECT_GT(zeros, 0) << "the reader never met the live end";
    EXPECT_EQ(0, vdsmb3c_read_at(h, 6 * kMiB, buf.data(), 4096));
    EXPECT_EQ(6 * kMiB, vdsmb3c_size(h));
    EXPECT_EQ(6 * kMiB, vdsmb3c_size_refresh(h)) << vdsmb3c_last_error();
    // Read again from the start: the whole recording, in one call.
    std::vector<unsigned char> all((size_t)(7 * kMiB));
    EXPECT_EQ(6 * kMiB, vdsmb3c_read_full(h, 0, all.data(), (long long)all.size()));
    vdsmb3c_close(h);
    printf("[ figures  ] %s: size at open %lld, %d reads met the live end\n", c.name, at_open, zeros);
}

INSTANTIATE_TEST_SUITE_P(Reads, SambaFollow,
                         testing::Values(FollowCase{"read_at_readahead", nullptr, false},
                                         FollowCase{"read_at_direct", "0", false},
                                         FollowCase{"read_full_readahead", nullptr, true},
                                         FollowCase{"read_full_direct", "0", true}),
                         [](const testing::TestParamInfo<FollowCase> &i) { return std::string(i.param.name); });

// vdsmb3c_size keeps what is known; a refresh asks (and sees a cut too).
TEST_F(SambaGrowing, ARefreshShowsTheSizeNow)
{
    connect_user();
    GrowingFile rec(GrowingFile::host_file(path_of("refresh.bin")), GrowingFile::pattern(12),
                    {100000, 1, 1, 10 * kMiB});
    ASSERT_TRUE(rec.append(100000));
    int h = vdsmb3c_open("private", "refresh.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    ASSERT_TRUE(rec.append(3 * kMiB));
    EXPECT_EQ(100000, vdsmb3c_size(h));
    EXPECT_EQ(100000 + 3 * kMiB, vdsmb3c_size_refresh(h)) << vdsmb3c_last_error();
    EXPECT_EQ(100000 + 3 * kMiB, vdsmb3c_size(h));
    std::vector<unsigned char> buf((size_t)(4 * kMiB));
    ASSERT_EQ(100000 + 3 * kMiB, vdsmb3c_read_full(h, 0, buf.data(), (long long)buf.size()));
    buf.resize((size_t)(100000 + 3 * kMiB));
    EXPECT_TRUE(buf == rec.bytes(0, buf.size()));
    ASSERT_EQ(0, truncate(path_of("refresh.bin").c_str(), 5000));
    EXPECT_EQ(5000, vdsmb3c_size_refresh(h));
    EXPECT_EQ(0, vdsmb3c_read_at(h, 5000, buf.data(), 100));
    vdsmb3c_close(h);
}

// ---- reconnect after the file changed ------------------------------------

enum class Change { Grew, Unchanged, Cut, Replaced };

struct ChangeCase {
    const char *name;
    Change change;
    bool keeps;
};

void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.name; }

class SambaGrowingReconnect : public SambaGrowing, public testing::WithParamInterface<ChangeCase> {};

TEST_P(SambaGrowingReconnect, OnlyAFileThatGrewKeepsItsHandle)
{
    const ChangeCase &c = GetParam();
    const std::string name = std::string("rc-") + c.name + ".bin";
    GrowingFile rec(GrowingFile::host_file(path_of(name)), GrowingFile::pattern(13),
                    {kMiB, 1, 1, 4 * kMiB});
    ASSERT_TRUE(rec.append(kMiB));
    {
        FILE *f = fopen(path_of("rc-other.bin").c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fputs("other", f);
        fclose(f);
    }
    connect_user("262144");
    int h = vdsmb3c_open("private", name.c_str());
    int other = vdsmb3c_open("private", "rc-other.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    ASSERT_GT(other, 0) << vdsmb3c_last_error();
    std::vector<unsigned char> buf((size_t)(2 * kMiB));
    ASSERT_EQ(kMiB, vdsmb3c_read_full(h, 0, buf.data(), (long long)buf.size()));

    ASSERT_GT(vd3ct::samba_kill_serving(g_sb), 0);
    // A write lands a later time even on a coarse clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    switch (c.change) {
    case Change::Grew:
        ASSERT_TRUE(rec.append(kMiB + 12345));
        break;
    case Change::Unchanged:
        break;
    case Change::Cut:
        ASSERT_EQ(0, truncate(path_of(name).c_str(), kMiB - 1));
        break;
    case Change::Replaced: { // a larger file of the same bytes under the name
        GrowingFile twin(GrowingFile::host_file(path_of(name + ".new")), GrowingFile::pattern(13),
                         {0, 1, 1, 4 * kMiB});
        ASSERT_TRUE(twin.append(2 * kMiB));
        ASSERT_EQ(0, rename(path_of(name + ".new").c_str(), path_of(name).c_str()));
        break;
    }
    }

    long long n = vdsmb3c_read_full(h, kMiB, buf.data(), (long long)buf.size());
    EXPECT_EQ(1, reconnects());
    if (c.keeps) {
        long long grew = c.change == Change::Grew ? kMiB + 12345 : 0;
        ASSERT_EQ(grew, n) << vdsmb3c_last_error();
        EXPECT_TRUE(std::vector<unsigned char>(buf.begin(), buf.begin() + n) == rec.bytes(kMiB, (size_t)n));
        EXPECT_EQ(kMiB + grew, vdsmb3c_size(h));
        EXPECT_EQ(kMiB + grew, vdsmb3c_size_refresh(h));
    } else {
        EXPECT_EQ(VDSMB3C_E_NOTFOUND, n);
        EXPECT_NE(std::string(vdsmb3c_last_error()).find(name + " changed while it was open"),
                  std::string::npos)
            << vdsmb3c_last_error();
        EXPECT_EQ(VDSMB3C_E_NOTFOUND, vdsmb3c_read_at(h, 0, buf.data(), 10));
    }
    unsigned char o[8];
    EXPECT_EQ(5, vdsmb3c_read_at(other, 0, o, sizeof o)) << vdsmb3c_last_error();
}

INSTANTIATE_TEST_SUITE_P(Changes, SambaGrowingReconnect,
                         testing::Values(ChangeCase{"grew", Change::Grew, true},
                                         ChangeCase{"unchanged", Change::Unchanged, true},
                                         ChangeCase{"cut", Change::Cut, false},
                                         ChangeCase{"replaced", Change::Replaced, false}),
                         [](const testing::TestParamInfo<ChangeCase> &i) { return std::string(i.param.name); });

// ---- a server that claims data it does not return ------------------------

// A READ reply body (MS-SMB2 2.2.20) with the data at 0x50 and DataLength
// and DataRemaining as given, whatever the bytes carried.
vd3ct::Bytes claimed_read_body(uint32_t data_length, uint32_t remaining, size_t carried)
{
    vd3ct::Bytes b(16 + carried, 0x5A);
    b[0] = 17;
    b[1] = 0;
    b[2] = 0x50;
    b[3] = 0;
    for (int i = 0; i < 4; i++) {
        b[4 + i] = (uint8_t)(data_length >> (8 * i));
        b[8 + i] = (uint8_t)(remaining >> (8 * i));
    }
    return b;
}

struct ClaimCase {
    const char *name;
    uint32_t data_length;
    uint32_t remaining;
    size_t carried;
    int ask;               // bytes the read asks for
    long long expect;      // what the read returns
    const char *message;   // part of the message when expect < 0
};

void PrintTo(const ClaimCase &c, std::ostream *os) { *os << c.name; }

class SambaGrowingClaims : public SambaGrowing, public testing::WithParamInterface<ClaimCase> {};

TEST_P(SambaGrowingClaims, ASizeIsOnlyBelievedWithItsBytes)
{
    const ClaimCase &c = GetParam();
    const std::string name = std::string("claim-") + c.name + ".bin";
    GrowingFile rec(GrowingFile::host_file(g_sb->share_dir("public") + "/" + name),
                    GrowingFile::pattern(14), {0, 1, 1, kMiB});
    ASSERT_TRUE(rec.append(10000));
    vd3ct::Relay relay(g_sb->port);
    ASSERT_GT(relay.port(), 0) << relay.error();
    ASSERT_EQ(0, vdsmb3c_setting_set("VDSMB3C_READAHEAD", "0"));
    ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", relay.port(), "", "", "")) << vdsmb3c_last_error();
    int h = vdsmb3c_open("public", name.c_str());
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    std::vector<unsigned char> buf(65536);
    ASSERT_EQ(10000, vdsmb3c_read_full(h, 0, buf.data(), 10000));
    ASSERT_TRUE(rec.append(5000)); // the file did grow, by less than claimed

    vd3ct::Relay::Rule r; // the next READ (a rule counts from when it is added)
    r.command = vd3ct::kSmb2Read;
    r.action = vd3ct::Relay::Action::ForgeReply;
    r.status = vd3ct::kStSuccess;
    r.body = claimed_read_body(c.data_length, c.remaining, c.carried);
    int rule = relay.add(r);
    long long n = vdsmb3c_read_at(h, 10000, buf.data(), c.ask);
    EXPECT_EQ(1, relay.fired(rule)) << relay.log();
    EXPECT_EQ(c.expect, n) << vdsmb3c_last_error();
    if (c.message) {
        EXPECT_NE(std::string(vdsmb3c_last_error()).find(c.message), std::string::npos)
            << vdsmb3c_last_error();
    }
    EXPECT_EQ(10000, vdsmb3c_size(h)) << "a size believed without its bytes";
    // The server's own answer once the relay stops lying.
    relay.clear_rules();
    ASSERT_EQ(5000, vdsmb3c_read_at(h, 10000, buf.data(), c.ask)) << vdsmb3c_last_error();
    EXPECT_TRUE(std::vector<unsigned char>(buf.begin(), buf.begin() + 5000) == rec.bytes(10000, 5000));
    EXPECT_EQ(15000, vdsmb3c_size(h));
    vdsmb3c_close(h);
}

INSTANTIATE_TEST_SUITE_P(
    Claims, SambaGrowingClaims,
    testing::Values(ClaimCase{"length_beyond_the_frame", 65536, 0, 100, 65536, VDSMB3C_E_PROTOCOL,
                              "READ reply data lies outside the frame"},
                    ClaimCase{"more_than_asked", 8000, 0, 8000, 6000, VDSMB3C_E_PROTOCOL,
                              "the server returned 8000 bytes for a READ of 6000"},
                    ClaimCase{"remaining_without_data", 0, 1u << 30, 0, 65536, 0, nullptr}),
    [](const testing::TestParamInfo<ClaimCase> &i) { return std::string(i.param.name); });

// A QUERY_INFO reply body (MS-SMB2 2.2.38) with FileNetworkOpenInformation
// (MS-FSCC 2.4.29) claiming end_of_file, its OutputBufferLength as given and
// carried bytes of buffer.
vd3ct::Bytes claimed_info_body(unsigned long long end_of_file, uint32_t length, size_t carried)
{
    vd3ct::Bytes b(8 + carried, 0);
    b[0] = 9;
    b[2] = 72; // OutputBufferOffset: right after the 8 bytes
    for (int i = 0; i < 4; i++)
        b[4 + i] = (uint8_t)(length >> (8 * i));
    for (int i = 0; i < 8 && 8 + 40 + i < (int)b.size(); i++)
        b[8 + 40 + (size_t)i] = (uint8_t)(end_of_file >> (8 * i));
    return b;
}

struct RefreshClaim {
    const char *name;
    unsigned long long end_of_file;
    uint32_t length;
    size_t carried;
    long long expect;      // what the refresh returns
    const char *message;   // part of the message when expect < 0
};

void PrintTo(const RefreshClaim &c, std::ostream *os) { *os << c.name; }

class SambaGrowingRefreshClaims : public SambaGrowing, public testing::WithParamInterface<RefreshClaim> {};

// A refresh reports what the server says of the file, bounded: a size no
// file has, a buffer longer than asked for or outside the reply is
// refused (the size known stays); a size the server does not back with
// bytes is reported, and reads there still give only the bytes it has.
TEST_P(SambaGrowingRefreshClaims, ARefreshReplyIsBoundedBeforeItIsBelieved)
{
    const RefreshClaim &c = GetParam();
    const std::string name = std::string("info-") + c.name + ".bin";
    GrowingFile rec(GrowingFile::host_file(g_sb->share_dir("public") + "/" + name),
                    GrowingFile::pattern(15), {0, 1, 1, kMiB});
    ASSERT_TRUE(rec.append(15000));
    vd3ct::Relay relay(g_sb->port);
    ASSERT_GT(relay.port(), 0) << relay.error();
    ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", relay.port(), "", "", "")) << vdsmb3c_last_error();
    int h = vdsmb3c_open("public", name.c_str());
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    vd3ct::Relay::Rule r; // the next QUERY_INFO: the refresh's
    r.command = vd3ct::kSmb2QueryInfo;
    r.action = vd3ct::Relay::Action::ForgeReply;
    r.status = vd3ct::kStSuccess;
    r.body = claimed_info_body(c.end_of_file, c.length, c.carried);
    int rule = relay.add(r);
    EXPECT_EQ(c.expect, vdsmb3c_size_refresh(h)) << vdsmb3c_last_error();
    EXPECT_EQ(1, relay.fired(rule)) << relay.log();
    if (c.message) {
        EXPECT_NE(std::string(vdsmb3c_last_error()).find(c.message), std::string::npos)
            << vdsmb3c_last_error();
    }
    EXPECT_EQ(c.expect < 0 ? 15000 : c.expect, vdsmb3c_size(h));
    std::vector<unsigned char> buf(40000);
    EXPECT_EQ(15000, vdsmb3c_read_full(h, 0, buf.data(), (long long)buf.size())) << vdsmb3c_last_error();
    buf.resize(15000);
    EXPECT_TRUE(buf == rec.bytes(0, 15000));
    EXPECT_EQ(0, vdsmb3c_read_at(h, 15000, buf.data(), 1000));
    relay.clear_rules();
    EXPECT_EQ(15000, vdsmb3c_size_refresh(h)) << vdsmb3c_last_error();
    vdsmb3c_close(h);
}

INSTANTIATE_TEST_SUITE_P(
    Claims, SambaGrowingRefreshClaims,
    testing::Values(RefreshClaim{"no_files_size", 1ull << 63, 56, 56, VDSMB3C_E_PROTOCOL,
                                 "is no file's size"},
                    RefreshClaim{"longer_than_asked", 20000, 100, 100, VDSMB3C_E_PROTOCOL,
                                 "returned 100 bytes where 56 were asked for"},
                    RefreshClaim{"outside_the_reply", 20000, 56, 20, VDSMB3C_E_PROTOCOL,
                                 "buffer outside the reply"},
                    RefreshClaim{"too_short", 20000, 40, 40, VDSMB3C_E_PROTOCOL,
                                 "without the 56 bytes of the class"},
                    RefreshClaim{"unbacked_size", 20000, 56, 56, 20000, nullptr}),
    [](const testing::TestParamInfo<RefreshClaim> &i) { return std::string(i.param.name); });

} // namespace
