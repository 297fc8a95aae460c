// READs against a fake server that answers them in ways a real server never
// does: with fewer bytes than asked away from the end of the file
// (`short_reads`), or with more bytes than asked (`long_reads`). Each reader
// (vdsmb3c_read_full and vdsmb3c_read_at, with read-ahead on and off) must
// end after a bounded number of READs with -2 and a message naming READ and
// what the server did, or, for vdsmb3c_read_at, return the short count the
// server gave; a few short replies are still read through; and the session
// goes on working once the fault is off.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "vdsmb3c.h"

namespace {

constexpr long long kKiB = 1024;
constexpr long long kMiB = 1024 * kKiB;

// Far from the window the first read opened: a seek, so read-ahead holds
// nothing there yet.
constexpr long long kFar = 5 * kMiB + 4096;
// With read-ahead each short reply drops the window past it and the next
// READs refill it: at most a window's 128 READs per short reply.
constexpr long long kRaFrames = (64 + 1) * 128;

const char kTree[] =
    "{\"users\":[{\"name\":\"alice\",\"pass\":\"wonderland\"}],\"guest\":false,\"dialect_3\":311,"
    "\"shares\":[{\"name\":\"media\",\"root\":[{\"name\":\"f.bin\",\"size\":8388608}]}]}";

// Byte p of the fake's synthesized file; the identifier term k is byte 0.
unsigned char synth(unsigned k, unsigned long long p)
{
    return (unsigned char)((7 * p + (p >> 8) + k) & 0xFF);
}

enum Call { kReadFull, kReadAt };

struct Case {
    const char *name;
    const char *readahead; // VDSMB3C_READAHEAD, nullptr: the default (on)
    Call call;
    const char *fault;
    int value;
    long long off;
    long long len;
    long long expect;       // the return value
    const char *message;    // part of the message when expect < 0
    long long max_frames;   // frames the call may send
    int drip_ms = 0;        // each READ held this long (read_drip_ms)
    int timeout_ms = 0;     // the session's time-out, 0: the default
};

const Case kCases[] = {
    // One byte per READ: read_full gives up after 64 short replies instead
    // of asking once per byte.
    {"full_1byte_ra_off", "0", kReadFull, "short_reads", 1, kFar, 64 * kKiB, -2,
     "READ: the server answered 65 READs short of the end of the file (the last with 1 of",
     200},
    {"full_1byte_ra_on", nullptr, kReadFull, "short_reads", 1, kFar, 64 * kKiB, -2,
     "READ: the server answered 65 READs short of the end of the file (the last with 1 of",
     kRaFrames},
    {"full_1byte_4mib_ra_off", "0", kReadFull, "short_reads", 1, 0, 4 * kMiB, -2,
     "short of the end of the file", 200},
    {"full_1byte_4mib_ra_on", nullptr, kReadFull, "short_reads", 1, 0, 4 * kMiB, -2,
     "short of the end of the file", kRaFrames},
    // Short replies that come slowly: none is taken past twice the
    // time-out after the first (2 x 300 ms, while 64 of them take 1.3 s).
    {"full_slow_short_ra_off", "0", kReadFull, "short_reads", 1, kFar, 64 * kKiB, -2,
     "READ: the server kept answering READs short of the end of the file for more than 600 ms",
     200, 20, 300},
    {"full_slow_short_ra_on", nullptr, kReadFull, "short_reads", 1, kFar, 64 * kKiB, -2,
     "READ: the server kept answering READs short of the end of the file for more than 600 ms",
     kRaFrames, 20, 300},
    // A few short replies (32 of 2 KiB for 64 KiB) are read through.
    {"full_32_short_ra_off", "0", kReadFull, "short_reads", 2048, kFar + 100, 64 * kKiB, 64 * kKiB,
     nullptr, 200},
    {"full_32_short_ra_on", nullptr, kReadFull, "short_reads", 2048, kFar + 100, 64 * kKiB, 64 * kKiB,
     nullptr, kRaFrames},
    // read_at returns what the first READ at its position brought.
    {"at_1byte_ra_off", "0", kReadAt, "short_reads", 1, kFar, 64 * kKiB, 1, nullptr, 1},
    {"at_1byte_ra_on", nullptr, kReadAt, "short_reads", 1, kFar, 64 * kKiB, 1, nullptr, kRaFrames},
    // More bytes than asked: refused by every reader, never cut to fit.
    {"full_long_ra_off", "0", kReadFull, "long_reads", 1, 0, 4 * kMiB, -2,
     "READ: the server returned ", 200},
    {"full_long_ra_on", nullptr, kReadFull, "long_reads", 1, 0, 4 * kMiB, -2,
     "READ: the server returned ", kRaFrames},
    {"at_long_ra_off", "0", kReadAt, "long_reads", 1, 0, 64 * kKiB, -2,
     "READ: the server returned 65537 bytes for a READ of 65536", 1},
    {"at_long_ra_on", nullptr, kReadAt, "long_reads", 1, 0, 64 * kKiB, -2,
     "READ: the server returned ", kRaFrames},
};

class ReadHostileFake : public testing::TestWithParam<Case> {
protected:
    void TearDown() override
    {
        vdsmb3c_disconnect();
        vdsmb3c_use_sockets();
    }
};

TEST_P(ReadHostileFake, EndsBoundedAndGoesOn)
{
    const Case &c = GetParam();
    ASSERT_EQ(0, vdsmb3c_use_fake(kTree)) << vdsmb3c_last_error();
    if (c.readahead)
        setenv("VDSMB3C_READAHEAD", c.readahead, 1);
    int rc = vdsmb3c_connect("fake", 0, "", "alice", "wonderland");
    unsetenv("VDSMB3C_READAHEAD");
    ASSERT_EQ(0, rc) << vdsmb3c_last_error();
    int h = vdsmb3c_open("media", "f.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    std::vector<unsigned char> first(1);
    ASSERT_EQ(1, vdsmb3c_read_at(h, 0, first.data(), 1)) << vdsmb3c_last_error();
    const unsigned k = first[0];

    if (c.timeout_ms) {
        ASSERT_EQ(0, vdsmb3c_set_timeout(c.timeout_ms));
    }
    ASSERT_EQ(0, vdsmb3c_fake_set_fault(c.fault, c.value));
    ASSERT_EQ(0, vdsmb3c_fake_set_fault("read_drip_ms", c.drip_ms));
    std::vector<unsigned char> buf((size_t)c.len);
    long long frames = vdsmb3c_frame_count();
    auto t0 = std::chrono::steady_clock::now();
    long long got = c.call == kReadFull
                        ? vdsmb3c_read_full(h, c.off, buf.data(), c.len)
                        : vdsmb3c_read_at(h, c.off, buf.data(), (int)c.len);
    frames = vdsmb3c_frame_count() - frames;
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - t0)
                       .count();
    if (c.timeout_ms) {
        // Twice the time-out after the first short reply, plus one more
        // wait and the replies drained; generous for a shared machine.
        EXPECT_LT(ms, 6 * c.timeout_ms) << "the call took " << ms << " ms";
    }
    std::string msg = got < 0 ? vdsmb3c_last_error() : "";
    EXPECT_EQ(c.expect, got) << msg;
    EXPECT_LE(frames, c.max_frames) << "READs sent for one call";
    if (c.message) {
        EXPECT_NE(std::string::npos, msg.find(c.message)) << msg;
    }
    for (long long i = 0; i < got; i++) {
        ASSERT_EQ(synth(k, (unsigned long long)(c.off + i)), buf[(size_t)i]) << "byte " << i;
    }

    // The connection is in step: the next read with the fault off works.
    ASSERT_EQ(0, vdsmb3c_fake_set_fault(c.fault, 0));
    ASSERT_EQ(0, vdsmb3c_fake_set_fault("read_drip_ms", 0));
    std::vector<unsigned char> again(256 * kKiB);
    long long off = 3 * kMiB + 17;
    ASSERT_EQ((long long)again.size(), vdsmb3c_read_full(h, off, again.data(), (long long)again.size()))
        << vdsmb3c_last_error();
    for (size_t i = 0; i < again.size(); i++) {
        ASSERT_EQ(synth(k, (unsigned long long)off + i), again[i]) << "byte " << i;
    }
    vdsmb3c_close(h);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadHostileFake, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
