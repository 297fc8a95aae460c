// Read-ahead against Samba: the patterns of readahead_scripts.h byte-exact
// at 2.1, 3.0.2 and 3.1.1, signed and on the encrypted share, and with
// "smb2 max credits" 16 and 2; VDSMB3C_READAHEAD=0 giving one READ per
// vdsmb3c_read_at call; other calls in the middle of a window giving the
// results they give without read-ahead; the server killed with READs in
// flight; a read-ahead reply with a bad signature, or replaced by a clear
// one on a sealed session (tests/support/relay.h). Each fault is followed by
// a working session. (An error status on a READ ahead is tested against the
// fake server, which can fail one READ; a server that stops answering with
// READs in flight in robust/samba_faults_test.cpp.)
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "readahead_scripts.h"
#include "relay.h"
#include "samba.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"
#include "session_ref.h"
#include "vd3c_sess/inflight.h"

namespace {

using vd3ct::kRaKiB;
using vd3ct::kRaMiB;
using vd3ct::kRaSizes;

const char *const kNames[3] = {"ra-a.bin", "ra-b.bin", "ra-c.bin"};

// Deterministic contents: xorshift64 from a seed per file.
const std::vector<unsigned char> &contents(int file)
{
    static std::vector<unsigned char> v[3];
    if (v[file].empty()) {
        v[file].resize((size_t)kRaSizes[file]);
        unsigned long long x = 0x9E3779B97F4A7C15ull ^ (unsigned long long)(file + 1);
        for (size_t i = 0; i < v[file].size();) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            for (int k = 0; k < 8 && i < v[file].size(); k++, i++)
                v[file][i] = (unsigned char)(x >> (8 * k));
        }
    }
    return v[file];
}

bool write_file(const std::string &path, const unsigned char *p, size_t n)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = n == 0 || fwrite(p, 1, n, f) == n;
    return fclose(f) == 0 && ok;
}

// The instance called name with the three files and films/x.mkv on its
// "private" and "secure" shares.
const vd3ct::Samba *server(const std::string &name, const std::string &extra, std::string *why)
{
    const vd3ct::Samba *s = vd3ct::samba_instance(name, extra, why);
    if (!s)
        return nullptr;
    for (const char *share : {"private", "secure"}) {
        std::string dir = s->share_dir(share);
        for (int i = 0; i < 3; i++) {
            std::string path = dir + "/" + kNames[i];
            FILE *f = fopen(path.c_str(), "rb");
            if (f) {
                fclose(f);
                continue;
            }
            if (!write_file(path, contents(i).data(), contents(i).size())) {
                *why = "cannot write " + path;
                return nullptr;
            }
        }
        std::string films = dir + "/films";
        (void)!system(("mkdir -p '" + films + "'").c_str());
        if (!write_file(films + "/x.mkv", (const unsigned char *)"0123456789", 10)) {
            *why = "cannot write " + films;
            return nullptr;
        }
    }
    return s;
}

vd3ct::RaExpected expected()
{
    return [](int f, long long off, size_t n, unsigned char *out) {
        memcpy(out, contents(f).data() + off, n);
    };
}

struct Variant {
    const char *name;
    const char *dialects;
    int dialect;
    const char *share;
};

const Variant kVariants[] = {
    {"smb311_signed", "311", 0x0311, "private"}, {"smb311_encrypted", "311", 0x0311, "secure"},
    {"smb302_signed", "302", 0x0302, "private"}, {"smb302_encrypted", "302", 0x0302, "secure"},
    {"smb21_signed", "2", 0x0210, "private"},
};

// Connects to port with the variant's dialects and VDSMB3C_READAHEAD set to
// bound (nullptr: unset), and opens the three files.
void connect_open(int port, const Variant &v, const char *bound, int h[3])
{
    setenv("VDSMB3C_DIALECTS", v.dialects, 1);
    if (bound)
        setenv("VDSMB3C_READAHEAD", bound, 1);
    vdsmb3c_use_sockets();
    int rc = vdsmb3c_connect("127.0.0.1", port, "", vd3ct::samba_user(), vd3ct::samba_password());
    unsetenv("VDSMB3C_READAHEAD");
    unsetenv("VDSMB3C_DIALECTS");
    ASSERT_EQ(0, rc) << vdsmb3c_last_error();
    ASSERT_EQ(v.dialect, vd3ct_ses()->conn.dialect);
    for (int i = 0; i < 3; i++) {
        h[i] = vdsmb3c_open(v.share, kNames[i]);
        ASSERT_GT(h[i], 0) << vdsmb3c_last_error();
        ASSERT_EQ(kRaSizes[i], vdsmb3c_size(h[i]));
    }
}

class SambaReadAhead : public testing::TestWithParam<Variant> {
protected:
    const vd3ct::Samba *srv_ = nullptr;
    int h_[3] = {0, 0, 0};
    void SetUp() override
    {
        std::string why;
        srv_ = server("default", "", &why);
        ASSERT_NE(srv_, nullptr) << why;
    }
    void TearDown() override { vdsmb3c_disconnect(); }
};

TEST_P(SambaReadAhead, EveryPatternIsByteExact)
{
    connect_open(srv_->port, GetParam(), nullptr, h_);
    if (std::string(GetParam().share) == "private") {
        EXPECT_EQ(1, vd3ct_ses()->s.signing_on) << "a user session signs";
    }
    for (const vd3ct::RaCase &c : vd3ct::ra_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ("", vd3ct::run_script(c.script, h_, expected())) << srv_->log_tail();
    }
    std::string report = vdsmb3c_session_json();
    EXPECT_GT(vd3ct::report_number(report, "readahead_fetched"), 0) << report;
    EXPECT_GT(vd3ct::report_number(report, "readahead_wasted"), 0) << report;
    EXPECT_LE(vd3ct::report_number(report, "readahead_peak"),
              vd3ct::report_number(report, "readahead_bound"))
        << report;
}

// Read-ahead off: a vdsmb3c_read_at call asks for what it was asked (READs
// as large as the connection allows, nothing ahead): all len bytes in
// READs of up to chunk bytes (fewer credits early in a session make some
// smaller), one frame for 64 KiB and less.
TEST_P(SambaReadAhead, OffAsksForWhatWasAsked)
{
    connect_open(srv_->port, GetParam(), "0", h_);
    const long long chunk = (long long)vd3c_read_chunk(vd3ct_ses());
    std::vector<unsigned char> buf(2 * kRaMiB);
    const int lens[] = {65536, 500000, 256 * (int)kRaKiB, (int)kRaMiB, 2 * (int)kRaMiB, 1000};
    long long all_frames = 0, all_bytes = 0;
    for (long long off = 0, i = 0; i < 12; i++) {
        long long frames = vdsmb3c_frame_count();
        int len = lens[i % 6];
        int got = vdsmb3c_read_at(h_[0], off, buf.data(), len);
        ASSERT_EQ(len, got) << vdsmb3c_last_error() << " at " << off;
        long long sent = vdsmb3c_frame_count() - frames;
        EXPECT_LE(sent, len <= 65536 ? 1 : (len + chunk - 1) / chunk + 1) << len;
        all_frames += sent;
        all_bytes += len;
        EXPECT_EQ(0, memcmp(buf.data(), contents(0).data() + off, (size_t)len));
        off += i % 5 == 0 ? kRaMiB : got;
    }
    EXPECT_LE(all_frames, all_bytes / chunk + 12) << "READs as large as the connection allows";
    std::string report = vdsmb3c_session_json();
    EXPECT_EQ(0, vd3ct::report_number(report, "readahead_fetched")) << report;
}

// A close with a window in flight sends the CLOSE at once and returns: the
// window's replies and the CLOSE's are owned by nobody and dropped as they
// arrive, and the connection stays in step for the next calls.
TEST_P(SambaReadAhead, CloseDoesNotWaitForTheWindow)
{
    connect_open(srv_->port, GetParam(), nullptr, h_);
    std::vector<unsigned char> buf(256 * kRaKiB);
    for (long long off = 0; off < 4 * kRaMiB; off += (long long)buf.size())
        ASSERT_EQ((int)buf.size(), vdsmb3c_read_at(h_[0], off, buf.data(), (int)buf.size()))
            << vdsmb3c_last_error();
    ASSERT_GT(vd3c_flights_count(vd3ct_ses(), VD3C_OWN_WINDOW), 0) << "a window in flight";
    long long frames = vdsmb3c_frame_count();
    vdsmb3c_close(h_[0]);
    EXPECT_EQ(1, vdsmb3c_frame_count() - frames) << "the CLOSE alone";
    EXPECT_GT(vd3c_flights_count(vd3ct_ses(), VD3C_OWN_NOBODY), 1)
        << "the close returned before the window's replies and its own";
    EXPECT_EQ(VDSMB3C_E_INVALID, vdsmb3c_read_at(h_[0], 0, buf.data(), 65536));
    // The next calls: byte-exact, on the same connection.
    EXPECT_EQ("", vd3ct::run_script({{1, 0, kRaMiB, true}, {2, 0, 1000, false}}, h_, expected()));
    // The CREATE's reply comes after every reply the close left due.
    h_[0] = vdsmb3c_open(GetParam().share, kNames[0]);
    ASSERT_GT(h_[0], 0) << vdsmb3c_last_error();
    EXPECT_EQ(0, vd3c_flights_count(vd3ct_ses(), VD3C_OWN_NOBODY));
    EXPECT_EQ("", vd3ct::run_script({{0, 5 * kRaMiB, kRaMiB, true}}, h_, expected()));
    std::string report = vdsmb3c_session_json();
    EXPECT_EQ(0, vd3ct::report_number(report, "reconnects")) << report;
}

// The 3.1.1 preauthentication hash covers NEGOTIATE and SESSION_SETUP only
// (MS-SMB2 3.2.5.2): no request or reply after the logon is hashed.
TEST_P(SambaReadAhead, PreauthHashStopsAtTheLogon)
{
    if (GetParam().dialect != 0x0311)
        GTEST_SKIP() << "3.1.1 only";
    setenv("VDSMB3C_TRACE", "1", 1);
    testing::internal::CaptureStderr();
    connect_open(srv_->port, GetParam(), nullptr, h_);
    std::string script = vd3ct::run_script({{0, 0, 2 * kRaMiB, true}}, h_, expected());
    std::string trace = testing::internal::GetCapturedStderr();
    unsetenv("VDSMB3C_TRACE");
    EXPECT_EQ("", script);
    int hashed = 0;
    for (size_t at = trace.find("[preauth] += "); at != std::string::npos;
         at = trace.find("[preauth] += ", at + 1)) {
        std::string line = trace.substr(at, trace.find('\n', at) - at);
        EXPECT_TRUE(line.find("(cmd=0)") != std::string::npos ||
                    line.find("(cmd=1)") != std::string::npos)
            << line;
        hashed++;
    }
    // NEGOTIATE and its reply, two SESSION_SETUP requests and the reply
    // that asks for more.
    EXPECT_EQ(5, hashed) << trace.substr(0, 4000);
}

TEST_P(SambaReadAhead, OtherCallsInTheMiddleOfAWindow)
{
    std::string with, without;
    for (const char *bound : {"0", static_cast<const char *>(nullptr)}) {
        connect_open(srv_->port, GetParam(), bound, h_);
        (bound ? without : with) = vd3ct::host_calls(GetParam().share, kNames[0], h_);
        // Disconnecting with READs in flight, then a working session.
        std::vector<unsigned char> buf(65536);
        ASSERT_EQ(65536, vdsmb3c_read_at(h_[1], 0, buf.data(), 65536));
        vdsmb3c_disconnect();
        EXPECT_EQ(VDSMB3C_E_NOSESSION, vdsmb3c_read_at(h_[1], 65536, buf.data(), 65536));
        connect_open(srv_->port, GetParam(), bound, h_);
        EXPECT_EQ("", vd3ct::run_script({{1, 0, 3 * kRaMiB, true}}, h_, expected()));
        vdsmb3c_disconnect();
    }
    EXPECT_EQ(without, with);
    EXPECT_NE(std::string::npos, with.find("bad handle")) << with;
}

INSTANTIATE_TEST_SUITE_P(Samba, SambaReadAhead, testing::ValuesIn(kVariants),
                         [](const testing::TestParamInfo<Variant> &i) { return std::string(i.param.name); });

// A server granting few credits: every pattern still byte-exact, never a
// READ charged beyond the limit (Samba would refuse it).
TEST(SambaReadAheadCredits, SixteenAndTwo)
{
    for (int credits : {16, 2}) {
        SCOPED_TRACE(credits);
        std::string why;
        const vd3ct::Samba *s = server("readahead-credits-" + std::to_string(credits),
                                       "  smb2 max credits = " + std::to_string(credits) + "\n", &why);
        ASSERT_NE(s, nullptr) << why;
        for (const Variant &v : {kVariants[0], kVariants[1]}) {
            SCOPED_TRACE(v.name);
            int h[3];
            connect_open(s->port, v, nullptr, h);
            for (const vd3ct::RaCase &c : vd3ct::ra_cases()) {
                SCOPED_TRACE(c.name);
                EXPECT_EQ("", vd3ct::run_script(c.script, h, expected())) << s->log_tail();
            }
            vdsmb3c_disconnect();
        }
    }
}

// The serving processes killed while READs of a window are in flight: a
// call fails with a message (never wrong bytes), the session is reset, and
// the next connect works. Without reconnection (VDSMB3C_RECONNECT=0; the
// reconnection suites have the same drop recovered).
TEST(SambaReadAheadFaults, ServerKilledWithReadsInFlight)
{
    setenv("VDSMB3C_RECONNECT", "0", 1);
    std::string why;
    const vd3ct::Samba *victim = server("readahead-kill", "", &why);
    ASSERT_NE(victim, nullptr) << why;
    int h[3];
    connect_open(victim->port, kVariants[1], nullptr, h);
    std::vector<unsigned char> buf(256 * kRaKiB);
    for (long long off = 0; off < 2 * kRaMiB; off += (long long)buf.size())
        ASSERT_EQ((int)buf.size(), vdsmb3c_read_at(h[0], off, buf.data(), (int)buf.size()));
    ASSERT_GT(vd3ct_ses()->s.n_handles, 0);
    ASSERT_TRUE(vd3ct::samba_kill("readahead-kill"));
    int rc = 0;
    long long off = 2 * kRaMiB;
    for (; off < kRaSizes[0]; off += (long long)buf.size()) {
        rc = vdsmb3c_read_at(h[0], off, buf.data(), (int)buf.size());
        if (rc < 0)
            break;
        ASSERT_EQ((int)buf.size(), rc);
        ASSERT_EQ(0, memcmp(buf.data(), contents(0).data() + off, buf.size())) << off;
    }
    // The window may have held the rest of the file already: then the
    // next request to the server fails.
    if (rc >= 0)
        rc = vdsmb3c_read_at(h[0], 0, buf.data(), 4096);
    EXPECT_EQ(VDSMB3C_E_NETWORK, rc) << vdsmb3c_last_error();
    EXPECT_NE('\0', vdsmb3c_last_error()[0]);
    EXPECT_EQ(VDSMB3C_E_NOSESSION, vdsmb3c_read_at(h[0], 0, buf.data(), 4096)) << "session reset";
    vdsmb3c_disconnect();
    unsetenv("VDSMB3C_RECONNECT");

    const vd3ct::Samba *s = server("default", "", &why);
    ASSERT_NE(s, nullptr) << why;
    connect_open(s->port, kVariants[1], nullptr, h);
    EXPECT_EQ("", vd3ct::run_script({{0, 0, 4 * kRaMiB, true}, {2, 0, 1000, false}}, h, expected()));
    vdsmb3c_disconnect();
}

// A read-ahead reply the client cannot verify: its SIGNED flag kept with a
// zeroed signature (signed sessions), or replaced by a forged clear reply
// (sealed sessions). No byte of it is delivered; a call fails with the
// message, the session is reset, and the next connect reads correctly.
TEST(SambaReadAheadFaults, UnverifiableReplyAheadResetsTheSession)
{
    std::string why;
    const vd3ct::Samba *s = server("default", "", &why);
    ASSERT_NE(s, nullptr) << why;
    for (const Variant &v : kVariants) {
        SCOPED_TRACE(v.name);
        bool sealed = std::string(v.share) == "secure";
        vd3ct::Relay relay(s->port);
        ASSERT_GT(relay.port(), 0) << relay.error();
        // The 6th READ: well ahead of the caller after the first calls.
        int ri = relay.add(vd3ct::unverifiable_reply(vd3ct::kSmb2Read, 6, sealed));
        int h[3];
        connect_open(relay.port(), v, nullptr, h);
        std::vector<unsigned char> buf(256 * kRaKiB);
        int rc = 0;
        for (long long off = 0; off < kRaSizes[0]; off += (long long)buf.size()) {
            rc = vdsmb3c_read_at(h[0], off, buf.data(), (int)buf.size());
            if (rc < 0)
                break;
            ASSERT_EQ((int)buf.size(), rc);
            ASSERT_EQ(0, memcmp(buf.data(), contents(0).data() + off, buf.size())) << off;
        }
        EXPECT_GE(relay.fired(ri), 1) << relay.log();
        EXPECT_EQ(VDSMB3C_E_PROTOCOL, rc) << vdsmb3c_last_error();
        std::string msg = vdsmb3c_last_error();
        EXPECT_FALSE(msg.empty());
        EXPECT_EQ(VDSMB3C_E_NOSESSION, vdsmb3c_read_at(h[0], 0, buf.data(), 4096)) << "session reset";
        vdsmb3c_disconnect();
        connect_open(s->port, v, nullptr, h);
        EXPECT_EQ("", vd3ct::run_script({{0, 0, 3 * kRaMiB, false}, {1, 5, kRaMiB, true}}, h,
                                        expected()));
        vdsmb3c_disconnect();
    }
}

} // namespace
