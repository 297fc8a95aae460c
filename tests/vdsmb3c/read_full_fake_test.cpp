// vdsmb3c_read_full against the in-process fake server (MaxReadSize 1 MiB):
// byte-exact ranges of synthesized files at every dialect, signed and on an
// encrypted share, directly and through the fake-backed host I/O record; the
// fake's credit limit forcing one request in flight; the argument rules.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "vdsmb3c.h"

namespace {

constexpr long long kMiB = 1048576;

const long long kSizes[] = {0,       1,           65535,   65536,         65537, kMiB - 1,
                            kMiB,    kMiB + 1,    3 * kMiB + 12345,    64 * kMiB};

// Under qemu-user (the cross builds' tests) every byte read, signed and
// sealed costs some fifty times what it costs natively, and the whole matrix
// below read 1.7 GB per run: emulated, every boundary (the fake's MaxReadSize
// +- 1, the end of the file, past it, a long read of several READs in
// flight) is still met in every variant, with fewer lengths per offset and
// no whole reads of the 64 MiB file.
#ifdef VD3C_EMULATOR
constexpr bool kEmulated = true;
#else
constexpr bool kEmulated = false;
#endif

std::string file_name(long long size) { return "f" + std::to_string(size) + ".bin"; }

std::string tree(int dialect_3)
{
    // Both shares get the same file list, so a test can switch between them by name alone;
    // "secure" differs in asking for encryption.
    std::string files;
    for (long long s : kSizes) {
        if (!files.empty())
            files += ",";
        files += "{\"name\":\"" + file_name(s) + "\",\"size\":" + std::to_string(s) + "}";
    }
    std::string d = dialect_3 ? ",\"dialect_3\":" + std::to_string(dialect_3) : "";
    return "{\"users\":[{\"name\":\"alice\",\"pass\":\"wonderland\"}],\"guest\":false" + d +
           ",\"shares\":[{\"name\":\"media\",\"root\":[" + files +
           "]},{\"name\":\"secure\",\"encrypt\":true,\"root\":[" + files + "]}]}";
}

// The fake's synthesized contents: byte p of a file is (7p + (p>>8) + 31*id)
// mod 256; the identifier term is read back from byte 0.
unsigned char synth(unsigned k, unsigned long long p)
{
    // The shifted term makes neighbouring 256-byte blocks differ: with k 3, byte 0 is 3 and byte
    // 256 is (1792 + 1 + 3) mod 256 = 4.
    return (unsigned char)((7 * p + (p >> 8) + k) & 0xFF);
}

struct Variant {
    const char *name;
    // 0 leaves the setting out of the tree, as in the smb21 row.
    int dialect_3;
    bool host_io;
    bool encrypted;
};

const Variant kVariants[] = {
    {"smb311", 311, false, false},         {"smb311_secure", 311, false, true},
    {"smb302", 302, false, false},         {"smb302_secure", 302, false, true},
    {"smb21", 0, false, false},            {"hostio_smb311", 311, true, false},
    {"hostio_smb311_secure", 311, true, true},
};

class ReadFullFake : public testing::TestWithParam<Variant> {
protected:
    void SetUp() override
    {
        // The fake must be in place before its I/O record is chosen, and connecting comes last so
        // that it goes through whichever was chosen.
        const Variant &v = GetParam();
        ASSERT_EQ(0, vdsmb3c_use_fake(tree(v.dialect_3).c_str())) << vdsmb3c_last_error();
        if (v.host_io) {
            ASSERT_EQ(0, vdsmb3c_use_io(vdsmb3c_io_fake())) << vdsmb3c_last_error();
        }
        ASSERT_EQ(0, vdsmb3c_connect("fake", 0, "", "alice", "wonderland")) << vdsmb3c_last_error();
    }
    void TearDown() override
    {
        // gtest runs this even when SetUp failed half way. Going back to sockets keeps the fake
        // from carrying over to the next test.
        vdsmb3c_disconnect();
        vdsmb3c_use_sockets();
    }
    const char *share() const { return GetParam().encrypted ? "secure" : "media"; }
};

// Reads [off, off+len) with read_full into a guarded buffer and checks the
// count, every byte, and that nothing past the count was written.
void check_range(int h, long long size, unsigned k, long long off, long long len)
{
    SCOPED_TRACE("size " + std::to_string(size) + " off " + std::to_string(off) + " len " +
                 std::to_string(len));
    // The buffer is 64 bytes longer than asked for and filled with 0xEE, so a write past the count
    // shows, be it in the unused rest of a short read or beyond len.
    constexpr size_t kGuard = 64;
    std::vector<unsigned char> buf((size_t)len + kGuard, 0xEE);
    long long got = vdsmb3c_read_full(h, off, buf.data(), len);
    // A range running over the end is cut, not refused: size 65537 with off 1 and len 65537 wants
    // 65536. From the end on, 0 is wanted.
    long long want = off >= size ? 0 : std::min(len, size - off);
    ASSERT_EQ(got, want) << vdsmb3c_last_error();
    for (long long i = 0; i < got; i++)
        if (buf[(size_t)i] != synth(k, (unsigned long long)(off + i)))
            FAIL() << "byte " << off + i << " is " << (int)buf[(size_t)i] << ", expected "
                   << (int)synth(k, (unsigned long long)(off + i));
    for (size_t i = (size_t)got; i < buf.size(); i++)
        if (buf[i] != 0xEE)
            FAIL() << "byte " << i << " of the buffer past the count was written";
}

TEST_P(ReadFullFake, ByteExactRanges)
{
    for (long long size : kSizes) {
        int h = vdsmb3c_open(share(), file_name(size).c_str());
        ASSERT_GT(h, 0) << vdsmb3c_last_error();
        ASSERT_EQ(vdsmb3c_size(h), size);
        unsigned k = 0;
        if (size > 0) {
            unsigned char b0 = 0;
            ASSERT_EQ(1, vdsmb3c_read_at(h, 0, &b0, 1)) << vdsmb3c_last_error();
            k = b0;
        }
        std::vector<std::pair<long long, long long>> cases;
        if (size == 64 * kMiB && kEmulated) {
            cases = {{12345, 9 * kMiB + 7}, {size - 3 * kMiB - 1, 3 * kMiB + 9},
                     {kMiB + 1, kMiB - 1}, {7 * kMiB - 1, kMiB + 1}};
        } else if (size == 64 * kMiB) {
            cases = {{0, size}, {12345, size}, {size - 3 * kMiB - 1, 3 * kMiB + 9},
                     {kMiB + 1, kMiB - 1}, {7 * kMiB - 1, kMiB + 1}};
        } else if (kEmulated) {
            for (long long off : {0LL, 1LL, kMiB - 1, kMiB + 1, size - 1, size, size + 1}) {
                if (off < 0 || off > size + 1)
                    continue;
                for (long long len : {1LL, 65537LL, kMiB, kMiB + 1, size + 5})
                    cases.push_back({off, len});
            }
        } else {
            for (long long off : {0LL, 1LL, 4095LL, kMiB - 1, kMiB, kMiB + 1, size / 3, size - 1,
                                  size, size + 1}) {
                if (off < 0 || off > size + 1)
                    continue;
                for (long long len : {1LL, 65537LL, kMiB - 1, kMiB, kMiB + 1, 2 * kMiB + 3, size,
                                      size + 5})
                    if (len > 0)
                        cases.push_back({off, len});
            }
        }
        for (auto [off, len] : cases)
            check_range(h, size, k, off, len);
        vdsmb3c_close(h);
    }
}

// The pipelined reader and read_at with read-ahead off: the same bytes,
// READs larger than 64 KiB for both.
TEST_P(ReadFullFake, MatchesReadAtAndNeedsFewerFrames)
{
    vdsmb3c_disconnect();
    setenv("VDSMB3C_READAHEAD", "0", 1);
    ASSERT_EQ(0, vdsmb3c_connect("fake", 0, "", "alice", "wonderland")) << vdsmb3c_last_error();
    unsetenv("VDSMB3C_READAHEAD");
    int h = vdsmb3c_open(share(), file_name(3 * kMiB + 12345).c_str());
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    const long long n = 3 * kMiB + 12345 - 777;
    std::vector<unsigned char> a((size_t)n), b((size_t)n);
    long long f0 = vdsmb3c_frame_count();
    for (long long pos = 0; pos < n;) {
        int got = vdsmb3c_read_at(h, 777 + pos, a.data() + pos, (int)std::min<long long>(n - pos, 1 << 30));
        ASSERT_GT(got, 0) << vdsmb3c_last_error();
        pos += got;
    }
    long long f1 = vdsmb3c_frame_count();
    ASSERT_EQ(vdsmb3c_read_full(h, 777, b.data(), n), n) << vdsmb3c_last_error();
    long long f2 = vdsmb3c_frame_count();
    EXPECT_EQ(a, b);
    // Both ask for the whole range with READs larger than 64 KiB.
    EXPECT_LT(4 * (f1 - f0), (n + 65535) / 65536) << "read_at asks for what it was asked";
    EXPECT_LT(4 * (f2 - f1), (n + 65535) / 65536) << "read_full asks for more per READ";
    vdsmb3c_close(h);
}

// gtest wants these names unique and made of letters, digits and underscores, so a new row's name
// must keep to that.
INSTANTIATE_TEST_SUITE_P(Fake, ReadFullFake, testing::ValuesIn(kVariants),
                         [](const testing::TestParamInfo<Variant> &i) { return std::string(i.param.name); });

// ---- credits ----------------------------------------------------------------

struct Sent {
    long long len;
    unsigned charge;
    unsigned ask;
    // READs already under way when this one goes out, so 0 means it travels alone.
    int out;
};

// The "[rdf] send" trace lines of one read_full call.
std::vector<Sent> traced_read(int h, long long off, void *buf, long long len, long long *got)
{
    setenv("VDSMB3C_TRACE", "1", 1);
    testing::internal::CaptureStderr();
    *got = vdsmb3c_read_full(h, off, buf, len);
    std::string log = testing::internal::GetCapturedStderr();
    unsetenv("VDSMB3C_TRACE");
    std::vector<Sent> sent;
    // The pattern follows the library's trace text field by field and passes over sends whose rc
    // is not 0. If that text changes, nothing matches and the callers' checks on the list fail.
    static const std::regex line(R"(\[rdf\] send mid=\d+ off=\d+ len=(\d+) charge=(\d+) ask=(\d+) free=\d+ out=(\d+) rc=0)");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        sent.push_back({std::stoll((*it)[1]), (unsigned)std::stoul((*it)[2]),
                        (unsigned)std::stoul((*it)[3]), std::stoi((*it)[4])});
    return sent;
}

class ReadFullCredits : public testing::Test {
protected:
    void TearDown() override
    {
        unsetenv("VDSMB3C_READAHEAD");
        vdsmb3c_disconnect();
        vdsmb3c_use_sockets();
    }
    void SetUp() override { setenv("VDSMB3C_READAHEAD", "0", 1); } // the pipelined reader
    // The limit is set after the fake is installed and before connecting, so it holds for the
    // whole session. The checks are EXPECT because gtest's ASSERT cannot be used in a function
    // returning int; the callers test the handle instead.
    int open_with_limit(int max_credits)
    {
        EXPECT_EQ(0, vdsmb3c_use_fake(tree(311).c_str())) << vdsmb3c_last_error();
        EXPECT_EQ(0, vdsmb3c_fake_set_fault("max_credits", max_credits));
        EXPECT_EQ(0, vdsmb3c_connect("fake", 0, "", "alice", "wonderland")) << vdsmb3c_last_error();
        return vdsmb3c_open("media", file_name(3 * kMiB + 12345).c_str());
    }
    void check_bytes(int h, const std::vector<unsigned char> &b, long long off)
    {
        // The key comes from a separate READ, made after the traced call so that it does not show
        // among the sends.
        unsigned char b0 = 0;
        ASSERT_EQ(1, vdsmb3c_read_at(h, 0, &b0, 1));
        for (size_t i = 0; i < b.size(); i++)
            if (b[i] != synth(b0, (unsigned long long)off + i))
                FAIL() << "byte " << off + (long long)i;
    }
};

TEST_F(ReadFullCredits, GrantsOnRequestKeepSeveralReadsInFlight)
{
    // The fake's default limit, enforced: no request outside the window.
    int h = open_with_limit(512);
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    std::vector<unsigned char> b(3 * kMiB + 12345);
    long long got = 0;
    std::vector<Sent> sent = traced_read(h, 0, b.data(), (long long)b.size(), &got);
    ASSERT_EQ(got, (long long)b.size()) << vdsmb3c_last_error();
    check_bytes(h, b, 0);
    ASSERT_FALSE(sent.empty());
    int most = 0;
    long long biggest = 0;
    for (const Sent &s : sent) {
        most = std::max(most, s.out);
        biggest = std::max(biggest, s.len);
        // One credit for each 64 KiB begun: 16 for 1 MiB, 1 for a tail of 12345 bytes.
        EXPECT_EQ(s.charge, (unsigned)((s.len + 65535) / 65536));
        // Asking for no fewer credits than it spends lets a READ keep the window from shrinking.
        EXPECT_GE(s.ask, s.charge);
    }
    EXPECT_GT(most, 0) << "more than one READ in flight";
    EXPECT_EQ(biggest, kMiB) << "READs as large as MaxReadSize";
    EXPECT_GT(sent.front().ask, sent.front().charge) << "the window is grown";
}

TEST_F(ReadFullCredits, SixteenCreditsAllowOneMegabyteReadAtATime)
{
    // A 1 MiB READ costs 16 credits, the whole limit, so nothing can be sent beside it.
    int h = open_with_limit(16);
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    std::vector<unsigned char> b(3 * kMiB + 12345 - 5);
    long long got = 0;
    std::vector<Sent> sent = traced_read(h, 5, b.data(), (long long)b.size(), &got);
    ASSERT_EQ(got, (long long)b.size()) << vdsmb3c_last_error();
    check_bytes(h, b, 5);
    ASSERT_FALSE(sent.empty());
    for (const Sent &s : sent) {
        EXPECT_EQ(s.out, 0) << "one request in flight";
        EXPECT_LE(s.charge, 16u);
    }
    // 3 MiB and 12340 bytes need at least four READs of up to 1 MiB; two more are allowed.
    EXPECT_LE(sent.size(), 6u);
}

TEST_F(ReadFullCredits, OneCreditMeansOneSmallReadAtATime)
{
    int h = open_with_limit(1);
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    std::vector<unsigned char> b(kMiB + 3);
    long long got = 0;
    std::vector<Sent> sent = traced_read(h, 65530, b.data(), (long long)b.size(), &got);
    ASSERT_EQ(got, (long long)b.size()) << vdsmb3c_last_error();
    check_bytes(h, b, 65530);
    // 1048579 bytes make 17 READs, 16 full ones and one of 3 bytes. Pieces are counted from the
    // start offset, so 65530 not being a multiple of 64 KiB adds none.
    ASSERT_EQ(sent.size(), (size_t)((b.size() + 65535) / 65536));
    for (const Sent &s : sent) {
        EXPECT_EQ(s.out, 0);
        EXPECT_LE(s.len, 65536);
        EXPECT_EQ(s.charge, 1u);
    }
    // The single-request path still works on the same session.
    unsigned char x[10];
    EXPECT_EQ(10, vdsmb3c_read_at(h, 100, x, 10)) << vdsmb3c_last_error();
}

// ---- argument rules -----------------------------------------------------------

TEST(ReadFullArgs, HandleOffsetLengthAndBufferRules)
{
    ASSERT_EQ(0, vdsmb3c_use_fake(tree(311).c_str())) << vdsmb3c_last_error();
    unsigned char b[16];
    EXPECT_EQ(vdsmb3c_read_full(64, 0, b, 16), -6) << "no session, no handle";
    EXPECT_STREQ(vdsmb3c_last_error(), "bad handle");
    ASSERT_EQ(0, vdsmb3c_connect("fake", 0, "", "alice", "wonderland")) << vdsmb3c_last_error();
    int h = vdsmb3c_open("media", file_name(65537).c_str());
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    EXPECT_EQ(vdsmb3c_read_full(0, 0, b, 16), -6);
    EXPECT_EQ(vdsmb3c_read_full(65, 0, b, 16), -6);
    EXPECT_EQ(vdsmb3c_read_full(h, -1, b, 16), -6);
    EXPECT_STREQ(vdsmb3c_last_error(), "bad offset, length or buffer");
    EXPECT_EQ(vdsmb3c_last_code(), -6);
    EXPECT_EQ(vdsmb3c_read_full(h, 0, b, -1), -6);
    EXPECT_EQ(vdsmb3c_read_full(h, 0, nullptr, 16), -6);
    long long before = vdsmb3c_fake_calls(8);
    EXPECT_EQ(vdsmb3c_read_full(h, 0, nullptr, 0), 0);
    EXPECT_EQ(vdsmb3c_read_full(h, 10, b, 0), 0);
    EXPECT_EQ(vdsmb3c_read_full(h, 65537, nullptr, 0), 0);
    EXPECT_EQ(vdsmb3c_read_full(h, 1LL << 62, b, 16), 0) << "past any file's size";
    EXPECT_EQ(vdsmb3c_fake_calls(8), before) << "nothing to read reaches no server";
    EXPECT_EQ(vdsmb3c_read_full(h, 65537, b, 16), 0);
    EXPECT_EQ(vdsmb3c_fake_calls(8), before + 1) << "at the known end one READ asks";
    EXPECT_EQ(vdsmb3c_read_full(h, 65530, b, 16), 7);
    vdsmb3c_close(h);
    EXPECT_EQ(vdsmb3c_read_full(h, 0, b, 16), -6) << "closed handle";
    vdsmb3c_disconnect();
    vdsmb3c_use_sockets();
}

} // namespace
