// FFmpeg's libavformat demuxing films through an AVIO context over
// vdsmb3c_read_at, against Samba (tests/support/demux.h): a Matroska film,
// an MP4 film with its index after the data (a demuxer reads the end first,
// then comes back) and an MPEG-TS film (no index: seeks bisect the file),
// about 28 MB each, on the signed share ("private") and the encrypted one
// ("secure"), with read-ahead on and, for MP4, off. Whole-file demuxes give
// the local file's packets, packet for packet (stream, timestamps, flags,
// position, bytes); ten seeks to random times, each followed by 2 s of
// packets, give what a local demux doing the same seeks gives. A READ reply
// whose signature is broken on the way (tests/support/relay.h) reaches the
// demuxer as a read error, never as bytes that differ. A recording that
// grows while it plays (disabled until reads past the size known at open
// ask the server). Skipped when the program was built without libavformat.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demux.h"
#include "relay.h"
#include "samba.h"
#include "vdsmb3c.h"

namespace {

using vd3ct::Container;

using Case = vd3ct::DemuxCase;

std::string case_name(const testing::TestParamInfo<Case> &i) { return i.param.label(); }

std::string film_name(Container c) { return std::string("film.") + vd3ct::container_name(c); }

// The server, with the three films in both shares (made once).
const vd3ct::Samba *server(std::string *why)
{
    static bool made = false;
    const vd3ct::Samba *s = vd3ct::samba_default(why);
    if (!s || made)
        return s;
    for (Container c : {Container::Mkv, Container::Mp4, Container::Ts})
        for (const char *share : {"private", "secure"}) {
            vd3ct::Film f;
            f.container = c;
            f.seconds = 48;
            *why = vd3ct::make_film(f, s->share_dir(share) + "/" + film_name(c));
            if (!why->empty())
                return nullptr;
        }
    made = true;
    return s;
}

class DemuxSamba : public testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        std::string why;
        if (!vd3ct::av_available(&why))
            GTEST_SKIP() << why;
        s_ = server(&why);
        ASSERT_NE(s_, nullptr) << why;
        local_ = s_->share_dir("private") + "/" + film_name(GetParam().c);
    }
    void open(int port)
    {
        ASSERT_EQ(0, vdsmb3c_use_sockets());
        ASSERT_EQ(0, vdsmb3c_setting_set("VDSMB3C_READAHEAD", GetParam().readahead));
        ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", port, "", vd3ct::samba_user(), vd3ct::samba_password()))
            << vdsmb3c_last_error();
        h_ = vdsmb3c_open(GetParam().encrypted ? "secure" : "private", film_name(GetParam().c).c_str());
        ASSERT_GT(h_, 0) << vdsmb3c_last_error();
    }
    void TearDown() override
    {
        if (h_ > 0)
            vdsmb3c_close(h_);
        vdsmb3c_disconnect();
        vdsmb3c_setting_set("VDSMB3C_READAHEAD", nullptr);
    }
    const vd3ct::Samba *s_ = nullptr;
    int h_ = 0;
    std::string local_;
};

TEST_P(DemuxSamba, WholeFileGivesTheLocalPackets)
{
    ASSERT_NO_FATAL_FAILURE(open(s_->port));
    size_t n = 0;
    EXPECT_EQ("", vd3ct::check_whole(h_, local_, &n)) << s_->log_tail();
    EXPECT_GT(n, 3000u);
}

TEST_P(DemuxSamba, TenSeeksGiveTheLocalPackets)
{
    ASSERT_NO_FATAL_FAILURE(open(s_->port));
    size_t n = 0;
    EXPECT_EQ("", vd3ct::check_seeks(h_, local_, 10, 2.0, 0x5EE4ull + (uint64_t)GetParam().c, &n))
        << s_->log_tail();
    EXPECT_GT(n, 10u * 50);
}

// The 40th READ reply reaches the client with its signature zeroed (signed
// share) or replaced by a forged clear reply (encrypted share): the demux
// stops with a read error; every packet before the cut is the local file's.
TEST_P(DemuxSamba, UnverifiableReplyIsAReadErrorNotOtherPackets)
{
    vd3ct::Relay relay(s_->port);
    ASSERT_GT(relay.port(), 0) << relay.error();
    int ri = relay.add(vd3ct::unverifiable_reply(vd3ct::kSmb2Read, 40, GetParam().encrypted));
    ASSERT_NO_FATAL_FAILURE(open(relay.port()));
    std::string why;
    auto ref = vd3ct::Demuxer::open_local(local_, &why);
    ASSERT_TRUE(ref) << why;
    auto remote = vd3ct::Demuxer::open_smb(h_, 32 << 10, &why);
    ASSERT_TRUE(remote) << why;
    std::vector<vd3ct::PacketInfo> want, got;
    ASSERT_TRUE(vd3ct::demux_all(*ref, &want, &why)) << why;
    EXPECT_FALSE(vd3ct::demux_all(*remote, &got, &why)) << "the demux read past a forged reply";
    EXPECT_GE(relay.fired(ri), 1) << relay.log();
    EXPECT_FALSE(remote->stats().error.empty()) << "no read failed";
    // After a failed read libavformat flushes what it holds: the packet it
    // was reading, cut short, and in MPEG-TS every stream's partial PES
    // packet and its parser's last frame, out of the file's interleaving.
    // So stream by stream, every packet but the last is the file's, in
    // order.
    size_t compared = 0;
    for (int st = 0; st < remote->streams(); st++) {
        std::vector<vd3ct::PacketInfo> w, g;
        for (const auto &p : want)
            if (p.stream == st)
                w.push_back(p);
        for (const auto &p : got)
            if (p.stream == st)
                g.push_back(p);
        if (!g.empty())
            g.pop_back();
        ASSERT_LE(g.size(), w.size());
        w.resize(g.size());
        EXPECT_EQ("", vd3ct::compare_packets(w, g)) << "stream " << st;
        compared += g.size();
    }
    EXPECT_GT(compared, 10u);
}

// A recording that grows while it plays: a writer copies the MPEG-TS film
// into a new file of the share, 64 KiB every 2 ms, while the demuxer plays
// it over the library, following (1 s without growth is the end); it must
// reach the live end and give the finished file's packets (a read past the
// size known asks the server, so the demuxer gets the bytes written since).
TEST(DemuxSambaGrowing, PlaysARecordingToItsLiveEnd)
{
    std::string why;
    if (!vd3ct::av_available(&why))
        GTEST_SKIP() << why;
    const vd3ct::Samba *s = server(&why);
    ASSERT_NE(s, nullptr) << why;
    const std::string done = s->share_dir("private") + "/" + film_name(Container::Ts);
    const std::string name = "growing.ts";
    ASSERT_EQ(0, vdsmb3c_use_sockets());
    ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(), vd3ct::samba_password()))
        << vdsmb3c_last_error();
    int h = 0;
    EXPECT_EQ("", vd3ct::check_growing(done, s->share_dir("private") + "/" + name, [&] {
                  h = vdsmb3c_open("private", name.c_str());
                  return vd3ct::smb_source(h);
              })) << (h > 0 ? "" : vdsmb3c_last_error());
    if (h > 0)
        vdsmb3c_close(h);
    vdsmb3c_disconnect();
}

INSTANTIATE_TEST_SUITE_P(Films, DemuxSamba,
                         testing::Values(Case{Container::Mkv, false, nullptr}, Case{Container::Mkv, true, nullptr},
                                         Case{Container::Mp4, false, nullptr}, Case{Container::Mp4, true, nullptr},
                                         Case{Container::Ts, false, nullptr}, Case{Container::Ts, true, nullptr},
                                         Case{Container::Mp4, false, "0"}, Case{Container::Mp4, true, "0"}),
                         case_name);

} // namespace
