// vdsmb3c_read_full against Samba: byte-exact ranges of files from 0 bytes to
// 64 MiB (unaligned, crossing the end, the server's MaxReadSize and the
// library's largest READ +- 1) at 2.1, 3.0.2 and 3.1.1, signed and on the
// encrypted share; a server granting few credits; the server killed in the
// middle of a read, after which the next connect works.
#include "samba.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"
#include "session_ref.h"

namespace {

constexpr long long kMiB = 1048576;
// Thirty-two READs of kChunk (64 / 2), enough for several to be in flight at once.
constexpr long long kBig = 64 * kMiB;
constexpr long long kChunk = 2 * kMiB; // the library's largest READ

// Samba's default MaxReadSize ("smb2 max read"), checked against the
// negotiated value below.
constexpr long long kMaxRead = 8 * kMiB;

// Each boundary appears with a neighbour on both sides or as near to it as matters: 64 KiB is the
// payload one SMB2 credit pays for, and kChunk and kMaxRead are where one READ has to become more.
// The last two take many READs.
const long long kSizes[] = {0,        1,           65535,         65536,       65537,
                            kChunk - 1, kChunk + 1, kMaxRead - 1, kMaxRead, kMaxRead + 1,
                            3 * kMaxRead + 12345,  kBig};

// Under qemu-user (the cross builds' tests) every byte read, signed and
// sealed costs some fifty times what it costs natively; the whole matrix
// below reads over a gigabyte per variant, 12 to 14 minutes on armhf.
// Emulated, every boundary (the library's largest READ and Samba's
// MaxReadSize +- 1, the end of the file, past it, a long read of several
// READs in flight) is still met in every variant, with fewer lengths per
// offset and no whole reads of the 64 MiB file.
#ifdef VD3C_EMULATOR
constexpr bool kEmulated = true;
#else
// A constant tested in ordinary if statements, not an #ifdef around the cases, so native and
// emulated builds both compile both lists.
constexpr bool kEmulated = false;
#endif

// The name depends on the size alone, which lets a later test find a file that an earlier one
// wrote.
std::string file_name(long long size) { return "rf" + std::to_string(size) + ".bin"; }

// Deterministic contents: xorshift64 from a seed per file size.
std::vector<unsigned char> contents(long long size)
{
    std::vector<unsigned char> v((size_t)size);
    // The state must not be zero, because xorshift would then give zeros for ever. The sizes used
    // here are far smaller than the constant, so the XOR cannot cancel it.
    unsigned long long x = 0x9E3779B97F4A7C15ull ^ (unsigned long long)size;
    size_t i = 0;
    while (i < v.size()) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Each step yields eight bytes, lowest first. The second bound cuts the last word: size
        // 65537 takes 8192 whole words and one byte of the next.
        for (int k = 0; k < 8 && i < v.size(); k++, i++)
            v[i] = (unsigned char)(x >> (8 * k));
    }
    return v;
}

bool write_fixture(const std::string &dir, long long size)
{
    std::string path = dir + "/" + file_name(size);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    std::vector<unsigned char> v = contents(size);
    // An empty vector may have a null data(), so nothing is written for size 0; the fopen has
    // already created the empty file.
    bool ok = v.empty() || fwrite(v.data(), 1, v.size(), f) == v.size();
    // fclose comes first so that the file is closed after a short write too. Its result counts
    // because buffered bytes may fail only when they are flushed.
    return fclose(f) == 0 && ok;
}

// The instance with the fixture files of the given sizes (all when empty) on
// its "private" and "secure" shares.
const vd3ct::Samba *fixture_server(const std::string &name, const std::string &extra,
                                   std::string *why, std::vector<long long> sizes = {})
{
    const vd3ct::Samba *s = vd3ct::samba_instance(name, extra, why);
    if (!s)
        return nullptr;
    if (sizes.empty())
        sizes.assign(std::begin(kSizes), std::end(kSizes));
    for (const char *share : {"private", "secure"})
        for (long long size : sizes) {
            std::string path = s->share_dir(share) + "/" + file_name(size);
            // A file that can be opened is kept by name alone, without comparing its bytes. Tests
            // share the "default" instance, and this spares them writing the big files again.
            FILE *f = fopen(path.c_str(), "rb");
            if (f) {
                fclose(f);
                continue;
            }
            if (!write_fixture(s->share_dir(share), size)) {
                *why = "cannot write " + path;
                return nullptr;
            }
        }
    return s;
}

// dialects is what goes into VDSMB3C_DIALECTS, dialect what the connection must then report: "2"
// has to end at 0x0210.
struct Variant {
    const char *name;
    const char *dialects;
    int dialect;
    const char *share;
};

// There is no encrypted 2.1 row because SMB encryption starts with 3.0.
const Variant kVariants[] = {
    {"smb311_signed", "311", 0x0311, "private"}, {"smb311_encrypted", "311", 0x0311, "secure"},
    {"smb302_signed", "302", 0x0302, "private"}, {"smb302_encrypted", "302", 0x0302, "secure"},
    {"smb21_signed", "2", 0x0210, "private"},
};

void connect_to(const vd3ct::Samba *s)
{
    // A failed ASSERT returns from this helper only; the caller carries on to its own next check.
    ASSERT_EQ(vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(), vd3ct::samba_password()), 0)
        << vdsmb3c_last_error() << s->log_tail();
}

class SambaReadFull : public testing::TestWithParam<Variant> {
protected:
    const vd3ct::Samba *srv = nullptr;
    void SetUp() override
    {
        std::string why;
        srv = fixture_server("default", "", &why);
        ASSERT_NE(srv, nullptr) << why;
        // Must be in the environment before connect_to, which negotiates the dialect.
        setenv("VDSMB3C_DIALECTS", GetParam().dialects, 1);
        vdsmb3c_use_sockets();
        connect_to(srv);
        // Without this check a variant could negotiate another dialect and pass without testing
        // its own.
        ASSERT_EQ(vd3ct_ses()->conn.dialect, GetParam().dialect);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when an ASSERT in SetUp failed, so the dialect setting
        // does not leak into later tests.
        vdsmb3c_disconnect();
        unsetenv("VDSMB3C_DIALECTS");
    }
};

// Reads [off, off+len) and compares with the fixture; nothing past the count
// is written.
void check_range(int h, const std::vector<unsigned char> &want_all, long long off, long long len)
{
    SCOPED_TRACE("size " + std::to_string(want_all.size()) + " off " + std::to_string(off) +
                 " len " + std::to_string(len));
    const long long size = (long long)want_all.size();
    constexpr size_t kGuard = 64;
    // The buffer is 64 bytes longer than the request and filled with a marker, so that a write
    // beyond len lands in memory the test owns and can be seen.
    std::vector<unsigned char> buf((size_t)len + kGuard, 0xEE);
    long long got = vdsmb3c_read_full(h, off, buf.data(), len);
    // At or past the end the count is 0, not an error. Size 65537, offset 65536, length 4097 gives
    // min(4097, 1) = 1.
    long long want = off >= size ? 0 : std::min(len, size - off);
    ASSERT_EQ(got, want) << vdsmb3c_last_error();
    if (got > 0 && memcmp(buf.data(), want_all.data() + off, (size_t)got) != 0) {
        // Runs only after memcmp found a difference, to name the first wrong offset.
        for (long long i = 0; i < got; i++)
            if (buf[(size_t)i] != want_all[(size_t)(off + i)])
                FAIL() << "first differing byte at file offset " << off + i;
    }
    // Starts at the count, not at len, so the unfilled part of a short read is checked too: with 1
    // byte got of 4097, bytes 1 to 4160 must still hold the marker.
    for (size_t i = (size_t)got; i < buf.size(); i++)
        if (buf[i] != 0xEE)
            FAIL() << "buffer byte " << i << " past the count was written";
}

TEST_P(SambaReadFull, ByteExactRanges)
{
    const Variant &v = GetParam();
    // The offsets and lengths below are built from kMaxRead; with another negotiated value they
    // would miss the boundary they aim at.
    ASSERT_EQ((long long)vd3ct_ses()->conn.max_read, kMaxRead) << "Samba's MaxReadSize";
    // Large MTU is what permits READs above 64 KiB, paid for with several credits.
    ASSERT_EQ(vd3ct_ses()->conn.large_mtu, 1);
    for (long long size : kSizes) {
        int h = vdsmb3c_open(v.share, file_name(size).c_str());
        ASSERT_GT(h, 0) << vdsmb3c_last_error();
        ASSERT_EQ(vdsmb3c_size(h), size);
        if (std::string(v.share) == "private") {
            EXPECT_EQ(vd3ct_ses()->s.signing_on, 1) << "a user session signs";
        }
        std::vector<unsigned char> want = contents(size);
        std::vector<std::pair<long long, long long>> cases;
        if (size >= kBig && kEmulated) {
            // The second case asks for 8 bytes past the end and must return kMaxRead + 1. The
            // third ends exactly at 16 MiB, and the fourth runs from just below 7 MiB to 9 MiB,
            // across the 8 MiB mark.
            cases = {{12345, 2 * kMaxRead + 7}, {size - kMaxRead - 1, kMaxRead + 9},
                     {kMaxRead + 1, kMaxRead - 1}, {7 * kMiB - 1, kChunk + 1}};
        } else if (size >= kBig) {
            // The second case asks for the full size from offset 12345, so the count must be size
            // - 12345.
            cases = {{0, size}, {12345, size}, {size - kMaxRead - 1, kMaxRead + 9},
                     {kMaxRead + 1, kMaxRead - 1}, {7 * kMiB - 1, kChunk + 1}};
        } else if (size > kChunk + 1 && kEmulated) {
            for (long long off : {0LL, 1LL, kMaxRead - 1, kMaxRead + 1, size - 1, size, size + 1})
                for (long long len : {65537LL, kChunk, kMaxRead + 1, size + 5})
                    if (off <= size + 1)
                        cases.push_back({off, len});
        } else if (size > kChunk + 1) {
            // Offsets more than one past the end are dropped: for size kMaxRead - 1, the offset
            // kMaxRead + 1 is size + 2 and is skipped.
            for (long long off : {0LL, 1LL, kChunk - 1, kMaxRead - 1, kMaxRead + 1, size / 3, size - 1,
                                  size, size + 1})
                for (long long len : {65537LL, kChunk, kMaxRead - 1, kMaxRead, kMaxRead + 1, size + 5})
                    if (off <= size + 1)
                        cases.push_back({off, len});
        } else {
            // For size 0 the list holds offset -1 and length 0, which the filter removes; offsets
            // 0 and 1 remain and must read 0 bytes.
            for (long long off : {0LL, 1LL, 4095LL, 65535LL, 65536LL, size / 3, size - 1, size, size + 1})
                for (long long len : {1LL, 4097LL, 65535LL, 65536LL, 65537LL, kChunk - 1, kChunk,
                                      kChunk + 1, size, size + 5})
                    if (off >= 0 && off <= size + 1 && len > 0)
                        cases.push_back({off, len});
        }
        for (auto [off, len] : cases)
            check_range(h, want, off, len);
        vdsmb3c_close(h);
    }
}

TEST_P(SambaReadFull, TwoFilesAlternately)
{
    int a = vdsmb3c_open(GetParam().share, file_name(kBig).c_str());
    int b = vdsmb3c_open(GetParam().share, file_name(3 * kMaxRead + 12345).c_str());
    ASSERT_GT(a, 0) << vdsmb3c_last_error();
    ASSERT_GT(b, 0) << vdsmb3c_last_error();
    std::vector<unsigned char> wa = contents(kBig), wb = contents(3 * kMaxRead + 12345);
    // Five rounds, the last at offset 20971532. There the bigger file still fills the request,
    // while the smaller one ends after 4206637 bytes, so a short read is part of the alternation.
    for (long long off = 0; off < 3 * kMaxRead; off += 5 * kMiB + 3) {
        check_range(a, wa, off, 5 * kMiB + 3);
        check_range(b, wb, off, 5 * kMiB + 3);
        unsigned char x[100];
        // Goes back into the range just read from the first file, after a read of the second,
        // through the other read call.
        ASSERT_EQ(vdsmb3c_read_at(a, off + 7, x, 100), 100) << vdsmb3c_last_error();
        EXPECT_EQ(memcmp(x, wa.data() + off + 7, 100), 0);
    }
    vdsmb3c_close(a);
    vdsmb3c_close(b);
}

// GoogleTest takes the variant's name into the test name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Samba, SambaReadFull, testing::ValuesIn(kVariants),
                         [](const testing::TestParamInfo<Variant> &i) { return std::string(i.param.name); });

// ---- few credits ------------------------------------------------------------

struct Sent {
    long long len;
    unsigned charge;
    // The out= number of the trace line, which the test below takes as the READs in flight.
    int out;
};

std::vector<Sent> traced_read(int h, long long off, void *buf, long long len, long long *got)
{
    setenv("VDSMB3C_TRACE", "1", 1);
    // The trace goes to stderr, so it is captured around the one read and nothing else.
    testing::internal::CaptureStderr();
    *got = vdsmb3c_read_full(h, off, buf, len);
    std::string log = testing::internal::GetCapturedStderr();
    unsetenv("VDSMB3C_TRACE");
    std::vector<Sent> sent;
    // Has to match the library's trace line field by field; lines of another form, or with an rc
    // other than 0, are passed over. Change both together.
    static const std::regex line(R"(\[rdf\] send mid=\d+ off=\d+ len=(\d+) charge=(\d+) ask=\d+ free=\d+ out=(\d+) rc=0)");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        sent.push_back({std::stoll((*it)[1]), (unsigned)std::stoul((*it)[2]), std::stoi((*it)[3])});
    return sent;
}

// The pipelined reader itself, with read-ahead off (read-ahead has its own
// tests in readahead_test.cpp).
struct NoReadAhead {
    // Create the object before connect_to, so that the setting is in place when the session
    // starts.
    NoReadAhead() { setenv("VDSMB3C_READAHEAD", "0", 1); }
    // The destructor also runs when an ASSERT leaves the test early.
    ~NoReadAhead() { unsetenv("VDSMB3C_READAHEAD"); }
};

TEST(SambaReadFullCredits, DefaultServerKeepsSeveralReadsInFlight)
{
    NoReadAhead off;
    std::string why;
    const vd3ct::Samba *s = fixture_server("default", "", &why);
    ASSERT_NE(s, nullptr) << why;
    vdsmb3c_use_sockets();
    connect_to(s);
    int h = vdsmb3c_open("private", file_name(kBig).c_str());
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    std::vector<unsigned char> b((size_t)kBig);
    long long got = 0;
    std::vector<Sent> sent = traced_read(h, 0, b.data(), kBig, &got);
    ASSERT_EQ(got, kBig) << vdsmb3c_last_error();
    EXPECT_TRUE(b == contents(kBig));
    int most = 0;
    long long biggest = 0;
    for (const Sent &x : sent) {
        most = std::max(most, x.out);
        biggest = std::max(biggest, x.len);
    }
    // The peak is what counts, since the number in flight has to build up first and falls again at
    // the end.
    EXPECT_GE(most, 3) << "several READs in flight";
    // The library's own limit decides here, as 2 MiB is below the server's 8 MiB.
    EXPECT_EQ(biggest, kChunk);
    vdsmb3c_disconnect();
}

TEST(SambaReadFullCredits, FewCreditsStillRead)
{
    NoReadAhead off;
    // At 64 KiB a credit, 16 credits pay for a READ of 1 MiB and 2 for 128 KiB, while a READ of
    // kChunk would cost 32. The library has to send smaller ones.
    for (int credits : {16, 2}) {
        SCOPED_TRACE(credits);
        std::string why;
        // Each limit is a different server configuration, hence an instance of its own.
        std::string name = "readfull-credits-" + std::to_string(credits);
        const vd3ct::Samba *s =
            fixture_server(name, "  smb2 max credits = " + std::to_string(credits) + "\n", &why,
                           {3 * kMaxRead + 12345});
        ASSERT_NE(s, nullptr) << why;
        vdsmb3c_use_sockets();
        connect_to(s);
        int h = vdsmb3c_open("private", file_name(3 * kMaxRead + 12345).c_str());
        ASSERT_GT(h, 0) << vdsmb3c_last_error();
        std::vector<unsigned char> want = contents(3 * kMaxRead + 12345);
        // From offset 99 exactly to the end of the file, so the full count is due.
        std::vector<unsigned char> b(want.size() - 99);
        long long got = 0;
        std::vector<Sent> sent = traced_read(h, 99, b.data(), (long long)b.size(), &got);
        ASSERT_EQ(got, (long long)b.size()) << vdsmb3c_last_error() << s->log_tail();
        EXPECT_EQ(memcmp(b.data(), want.data() + 99, b.size()), 0);
        unsigned most_charge = 0;
        for (const Sent &x : sent)
            most_charge = std::max(most_charge, x.charge);
        EXPECT_LE(most_charge, (unsigned)credits) << "never beyond the server's limit";
        // 196609 bytes would cost 4 credits in one READ, more than the limit of 2 allows, so there
        // it must be split.
        check_range(h, want, 3, 65536 * 3 + 1);
        vdsmb3c_close(h);
        vdsmb3c_disconnect();
    }
}

// ---- the server goes away in the middle -------------------------------------

TEST(SambaReadFullStop, ServerKilledMidReadThenTheNextConnectWorks)
{
    std::string why;
    // Without reconnection (VDSMB3C_RECONNECT=0): today's errors.
    setenv("VDSMB3C_RECONNECT", "0", 1);
    // A separate instance, because the kill must not take down "default", which is used again
    // below.
    const vd3ct::Samba *victim = fixture_server("readfull-kill", "", &why, {kBig});
    ASSERT_NE(victim, nullptr) << why;
    vdsmb3c_use_sockets();
    connect_to(victim);
    int h = vdsmb3c_open("secure", file_name(kBig).c_str());
    ASSERT_GT(h, 0) << vdsmb3c_last_error();

    std::vector<unsigned char> b((size_t)kBig);
    // Taken before the thread starts, so that the first READ is sure to change the count the
    // thread compares with.
    long long base = vdsmb3c_frame_count();
    std::atomic<bool> killed{false};
    // The reading thread updates the frame counter meanwhile, hence the atomic load. The loop is
    // bounded, so the thread ends and the join returns even if no frame goes out.
    std::thread killer([&] {
        // As soon as the first READ went out.
        for (int i = 0; i < 200000 &&
                        __atomic_load_n(&vd3ct_ses()->conn.frames_sent, __ATOMIC_RELAXED) == base;
             i++)
            std::this_thread::yield();
        killed = vd3ct::samba_kill("readfull-kill");
    });
    long long got = vdsmb3c_read_full(h, 0, b.data(), kBig);
    // Copied at once, before later calls can replace the message.
    std::string msg = vdsmb3c_last_error();
    // Joined before the first ASSERT: returning with a joinable thread would terminate the
    // program.
    killer.join();
    ASSERT_TRUE(killed);
    EXPECT_LT(got, 0) << "a partial read is not reported as complete";
    EXPECT_EQ(got, VDSMB3C_E_NETWORK) << msg;
    EXPECT_FALSE(msg.empty());
    EXPECT_EQ(vdsmb3c_last_code(), (int)got);
    // The session was reset: its handles are gone, and nothing hangs.
    unsigned char x[4];
    // The answer is "no session", not "invalid handle": the whole session is gone, so opening
    // another file fails in the same way.
    EXPECT_EQ(vdsmb3c_read_full(h, 0, x, 4), VDSMB3C_E_NOSESSION);
    EXPECT_EQ(vdsmb3c_open("secure", file_name(1).c_str()), VDSMB3C_E_NOSESSION);

    // The next connect (to a server that runs) works, and so does the read.
    const vd3ct::Samba *s = fixture_server("default", "", &why);
    ASSERT_NE(s, nullptr) << why;
    // Connects without a disconnect first; the failed read must have left the library ready for a
    // new session.
    connect_to(s);
    int h2 = vdsmb3c_open("secure", file_name(kMaxRead + 1).c_str());
    ASSERT_GT(h2, 0) << vdsmb3c_last_error();
    // One byte more than four READs of kChunk, so the new session has to carry several READs.
    check_range(h2, contents(kMaxRead + 1), 0, kMaxRead + 1);
    vdsmb3c_close(h2);
    vdsmb3c_disconnect();
    unsetenv("VDSMB3C_RECONNECT");
}

} // namespace
