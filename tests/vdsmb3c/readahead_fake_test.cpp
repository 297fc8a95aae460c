// Read-ahead against the in-process fake server (MaxReadSize 1 MiB): the
// patterns of readahead_scripts.h byte-exact at every dialect, signed and
// on an encrypted share, directly and through the fake-backed host I/O
// record, and with the fake granting 16, 2 and 1 credits; VDSMB3C_READAHEAD=0
// giving one READ per vdsmb3c_read_at call; other calls in the middle of a
// window giving the results they give without read-ahead; an error status
// on a READ ahead reached and not reached; the bound, the bytes fetched
// ahead and wasted in the session report.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "readahead_scripts.h"
#include "session_ref.h"
#include "vd3c_sess/inflight.h"
#include "vdsmb3c.h"

namespace {

using vd3ct::kRaKiB;
using vd3ct::kRaMiB;
using vd3ct::kRaSizes;

const char *const kNames[3] = {"a.bin", "b.bin", "c.bin"};
constexpr int kRead = 8; // SMB2_READ

std::string tree(int dialect_3)
{
    std::string files;
    for (int i = 0; i < 3; i++)
        files += std::string(i ? "," : "") + "{\"name\":\"" + kNames[i] +
                 "\",\"size\":" + std::to_string(kRaSizes[i]) + "}";
    files += ",{\"name\":\"films\",\"children\":[{\"name\":\"x.mkv\",\"size\":10}]}";
    std::string d = dialect_3 ? ",\"dialect_3\":" + std::to_string(dialect_3) : "";
    return "{\"users\":[{\"name\":\"alice\",\"pass\":\"wonderland\"}],\"guest\":false" + d +
           ",\"shares\":[{\"name\":\"media\",\"root\":[" + files +
           "]},{\"name\":\"secure\",\"encrypt\":true,\"root\":[" + files + "]}]}";
}

// The fake's synthesized contents: byte p is (7p + (p>>8) + k) mod 256, k
// read back from byte 0.
unsigned char synth(unsigned k, unsigned long long p)
{
    return (unsigned char)((7 * p + (p >> 8) + k) & 0xFF);
}

struct Variant {
    const char *name;
    int dialect_3;
    bool host_io;
    bool encrypted;
    int max_credits; // 0: the fake's default
};

const Variant kVariants[] = {
    {"smb311", 311, false, false, 0},          {"smb311_secure", 311, false, true, 0},
    {"smb302", 302, false, false, 0},          {"smb302_secure", 302, false, true, 0},
    {"smb21", 0, false, false, 0},             {"hostio_smb311", 311, true, false, 0},
    {"hostio_smb311_secure", 311, true, true, 0}, {"credits16", 311, false, false, 16},
    {"credits2", 311, false, false, 2},        {"credits1", 311, false, true, 1},
};

// Connects with VDSMB3C_READAHEAD set to bound (nullptr: unset).
void connect_fake(const Variant &v, const char *bound)
{
    ASSERT_EQ(0, vdsmb3c_use_fake(tree(v.dialect_3).c_str())) << vdsmb3c_last_error();
    if (v.max_credits) {
        ASSERT_EQ(0, vdsmb3c_fake_set_fault("max_credits", v.max_credits));
    }
    if (v.host_io) {
        ASSERT_EQ(0, vdsmb3c_use_io(vdsmb3c_io_fake())) << vdsmb3c_last_error();
    }
    if (bound)
        setenv("VDSMB3C_READAHEAD", bound, 1);
    int rc = vdsmb3c_connect("fake", 0, "", "alice", "wonderland");
    unsetenv("VDSMB3C_READAHEAD");
    ASSERT_EQ(0, rc) << vdsmb3c_last_error();
}

class ReadAheadFake : public testing::TestWithParam<Variant> {
protected:
    int h_[3] = {0, 0, 0};
    unsigned k_[3] = {0, 0, 0};
    void TearDown() override
    {
        vdsmb3c_disconnect();
        vdsmb3c_use_sockets();
    }
    const char *share() const { return GetParam().encrypted ? "secure" : "media"; }
    void open_all()
    {
        for (int i = 0; i < 3; i++) {
            h_[i] = vdsmb3c_open(share(), kNames[i]);
            ASSERT_GT(h_[i], 0) << vdsmb3c_last_error();
            ASSERT_EQ(kRaSizes[i], vdsmb3c_size(h_[i]));
        }
        // The contents' key, by a read that is not part of any script.
        for (int i = 0; i < 3; i++) {
            unsigned char b0 = 0;
            ASSERT_EQ(1, vdsmb3c_read_full(h_[i], 0, &b0, 1)) << vdsmb3c_last_error();
            k_[i] = b0;
        }
    }
    vd3ct::RaExpected expected() const
    {
        return [this](int f, long long off, size_t n, unsigned char *out) {
            for (size_t i = 0; i < n; i++)
                out[i] = synth(k_[f], (unsigned long long)off + i);
        };
    }
};

TEST_P(ReadAheadFake, EveryPatternIsByteExact)
{
    connect_fake(GetParam(), nullptr);
    open_all();
    for (const vd3ct::RaCase &c : vd3ct::ra_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ("", vd3ct::run_script(c.script, h_, expected()));
    }
    std::string report = vdsmb3c_session_json();
    EXPECT_EQ(16 * kRaMiB, vd3ct::report_number(report, "readahead_bound")) << report;
    EXPECT_GT(vd3ct::report_number(report, "readahead_fetched"), 0) << report;
    EXPECT_GT(vd3ct::report_number(report, "readahead_wasted"), 0) << "the seeks: " << report;
    EXPECT_LE(vd3ct::report_number(report, "readahead_peak"), 16 * kRaMiB) << report;
}

// A small bound holds: the memory of the windows never exceeds it, and the
// bytes are right.
TEST_P(ReadAheadFake, SmallBoundHolds)
{
    for (long long bound : {64 * kRaKiB, 300 * kRaKiB, 2 * kRaMiB}) {
        SCOPED_TRACE(bound);
        connect_fake(GetParam(), std::to_string(bound).c_str());
        open_all();
        for (const vd3ct::RaCase &c : vd3ct::ra_cases()) {
            if (std::string(c.name) != "player" && std::string(c.name) != "two_files" &&
                std::string(c.name) != "at_64k")
                continue;
            SCOPED_TRACE(c.name);
            EXPECT_EQ("", vd3ct::run_script(c.script, h_, expected()));
        }
        std::string report = vdsmb3c_session_json();
        EXPECT_EQ(bound, vd3ct::report_number(report, "readahead_bound")) << report;
        EXPECT_LE(vd3ct::report_number(report, "readahead_peak"), bound) << report;
        EXPECT_GT(vd3ct::report_number(report, "readahead_peak"), 0) << report;
        vdsmb3c_disconnect();
    }
}

// Read-ahead off: a vdsmb3c_read_at call asks for what it was asked, with
// READs as large as the connection allows and nothing ahead (one READ for
// 64 KiB and less); on: the call returns all it asked for.
TEST_P(ReadAheadFake, OffAsksForWhatWasAsked)
{
    connect_fake(GetParam(), "0");
    open_all();
    EXPECT_EQ(0, vd3ct::report_number(vdsmb3c_session_json(), "readahead_bound"));
    // A server granting c credits allows READs of c * 64 KiB at most.
    long long chunk = (long long)vd3c_read_chunk(vd3ct_ses());
    if (GetParam().max_credits && chunk > GetParam().max_credits * 65536ll)
        chunk = GetParam().max_credits * 65536ll;
    std::vector<unsigned char> buf(2 * kRaMiB);
    const int lens[] = {65536, 500000, 256 * (int)kRaKiB, (int)kRaMiB, 2 * (int)kRaMiB, 1000};
    long long all_frames = 0, all_bytes = 0;
    for (long long off = 0, i = 0; i < 12; i++) {
        long long reads = vdsmb3c_fake_calls(kRead);
        int len = lens[i % 6];
        int got = vdsmb3c_read_at(h_[0], off, buf.data(), len);
        ASSERT_EQ(len, got) << vdsmb3c_last_error();
        long long sent = vdsmb3c_fake_calls(kRead) - reads;
        EXPECT_LE(sent, len <= 65536 ? 1 : (len + chunk - 1) / chunk + 1) << len;
        all_frames += sent;
        all_bytes += len;
        for (int k = 0; k < got; k++)
            ASSERT_EQ(synth(k_[0], (unsigned long long)(off + k)), buf[(size_t)k]);
        off += i % 5 == 0 ? kRaMiB : got;
    }
    EXPECT_LE(all_frames, all_bytes / chunk + 12) << "READs as large as the connection allows";
    for (const vd3ct::RaCase &c : vd3ct::ra_cases())
        if (std::string(c.name) == "full_4m" || std::string(c.name) == "small_file") {
            SCOPED_TRACE(c.name);
            EXPECT_EQ("", vd3ct::run_script(c.script, h_, expected()));
        }

    vdsmb3c_disconnect();
    connect_fake(GetParam(), nullptr);
    open_all();
    int got = vdsmb3c_read_at(h_[0], 5, buf.data(), (int)kRaMiB);
    EXPECT_EQ((int)kRaMiB, got) << vdsmb3c_last_error();
}

TEST_P(ReadAheadFake, OtherCallsInTheMiddleOfAWindow)
{
    std::string with, without;
    for (const char *bound : {"0", static_cast<const char *>(nullptr)}) {
        connect_fake(GetParam(), bound);
        open_all();
        (bound ? without : with) = vd3ct::host_calls(share(), kNames[0], h_);
        // Disconnecting with READs in flight, then a working session.
        std::vector<unsigned char> buf(65536);
        ASSERT_EQ(65536, vdsmb3c_read_at(h_[1], 0, buf.data(), 65536));
        vdsmb3c_disconnect();
        EXPECT_EQ(VDSMB3C_E_NOSESSION, vdsmb3c_read_at(h_[1], 65536, buf.data(), 65536));
        connect_fake(GetParam(), bound);
        open_all();
        EXPECT_EQ("", vd3ct::run_script({{1, 0, 3 * kRaMiB, true}}, h_, expected()));
        vdsmb3c_disconnect();
    }
    EXPECT_EQ(without, with);
    EXPECT_NE(std::string::npos, with.find("bad handle")) << with;
}

// An error status on a READ ahead of the caller: never seen when the caller
// seeks away before it; when the caller reaches those bytes, the call gets
// what a direct READ of its range gets (code and message), and the handle
// and the session go on working.
TEST_P(ReadAheadFake, ErrorAheadSurfacesOnlyWhenReached)
{
    const long long bad = 5 * kRaMiB + 1000;
    struct Outcome {
        std::vector<int> codes;
        std::vector<std::string> messages;
    };
    Outcome direct, ahead;
    for (const char *bound : {"0", static_cast<const char *>(nullptr)}) {
        connect_fake(GetParam(), bound);
        open_all();
        ASSERT_EQ(0, vdsmb3c_fake_set_fault("read_denied_at", (int)bad));
        Outcome &o = bound ? direct : ahead;
        std::vector<unsigned char> buf(256 * kRaKiB);
        // Not reached: a sequential stretch that ends short of the bad byte
        // (the window runs past it), then a seek elsewhere.
        for (long long off = 3 * kRaMiB; off < 5 * kRaMiB - 256 * kRaKiB;) {
            int n = vdsmb3c_read_at(h_[0], off, buf.data(), (int)buf.size());
            ASSERT_GT(n, 0) << "at " << off << ": " << vdsmb3c_last_error();
            off += n;
        }
        EXPECT_EQ("", vd3ct::run_script({{0, 12 * kRaMiB, 2 * kRaMiB, true}}, h_, expected()));
        // Reached: 64 KiB calls up to and past the bad byte.
        for (long long off = 4 * kRaMiB; off < bad + 2 * 65536; off += 65536) {
            int n = vdsmb3c_read_at(h_[0], off, buf.data(), 65536);
            o.codes.push_back(n);
            o.messages.push_back(n < 0 ? vdsmb3c_last_error() : "");
            for (int k = 0; k < n; k++) {
                ASSERT_EQ(synth(k_[0], (unsigned long long)(off + k)), buf[(size_t)k]);
            }
        }
        long long f = vdsmb3c_read_full(h_[0], bad - 3 * kRaMiB, buf.data(), 256 * kRaKiB);
        EXPECT_EQ(256 * kRaKiB, f) << vdsmb3c_last_error();
        std::vector<unsigned char> big(4 * kRaMiB);
        o.codes.push_back((int)vdsmb3c_read_full(h_[0], 4 * kRaMiB, big.data(), 4 * kRaMiB));
        o.messages.push_back(vdsmb3c_last_error());
        // The handle and the session still work, also past the bad range.
        EXPECT_EQ("", vd3ct::run_script({{0, bad + 4 * kRaMiB, kRaMiB, true},
                                         {1, 0, 65536, false}},
                                        h_, expected()));
        EXPECT_GT(vdsmb3c_list(share(), ""), 0) << vdsmb3c_last_error();
        vdsmb3c_disconnect();
    }
    EXPECT_EQ(direct.codes, ahead.codes);
    EXPECT_EQ(direct.messages, ahead.messages);
    ASSERT_FALSE(ahead.codes.empty());
    EXPECT_EQ(VDSMB3C_E_AUTH, ahead.codes.back());
    EXPECT_EQ("READ: ACCESS_DENIED (0xc0000022)", ahead.messages.back());
}

INSTANTIATE_TEST_SUITE_P(Fake, ReadAheadFake, testing::ValuesIn(kVariants),
                         [](const testing::TestParamInfo<Variant> &i) { return std::string(i.param.name); });

} // namespace
