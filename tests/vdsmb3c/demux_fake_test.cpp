// FFmpeg's libavformat demuxing films through an AVIO context over
// vdsmb3c_read_at, against the in-process fake server (tests/support/
// demux.h): a Matroska film, an MP4 film with its index after the data and
// an MPEG-TS film, on a signed share and on an encrypted one, with
// read-ahead on and off. Whole-file demuxes give the local file's packets,
// packet for packet (stream, timestamps, flags, position, bytes), and ten
// seeks to random times, each followed by 2 s of packets, give what a local
// demux doing the same seeks gives. The fake serves the film's bytes from
// its tree document ("base64"). Skipped when the program was built without
// libavformat.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "demux.h"
#include "vd3c_base.h"
#include "vdsmb3c.h"

namespace {

using vd3ct::Container;

using Case = vd3ct::DemuxCase;

std::string case_name(const testing::TestParamInfo<Case> &i) { return i.param.label(); }

// A 24 s film of each container (about 13 MB), made once per program.
const std::string &film(Container c)
{
    static std::string path[3];
    std::string &p = path[(int)c];
    if (p.empty()) {
        p = std::string("/tmp/vd3c-demux-fake-") + std::to_string(getpid()) + "." + vd3ct::container_name(c);
        vd3ct::Film f;
        f.container = c;
        f.seconds = 24;
        std::string why = vd3ct::make_film(f, p);
        if (!why.empty()) {
            ADD_FAILURE() << why;
            p.clear();
        }
    }
    return p;
}

std::string read_file(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

class DemuxFake : public testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        std::string why;
        if (!vd3ct::av_available(&why))
            GTEST_SKIP() << why;
        const std::string &path = film(GetParam().c);
        ASSERT_FALSE(path.empty());
        std::string bytes = read_file(path);
        ASSERT_GT(bytes.size(), 1u << 20);
        char *b64 = vd3c_b64enc(bytes.data(), bytes.size());
        ASSERT_NE(b64, nullptr);
        std::string node = std::string("{\"name\":\"film.") + vd3ct::container_name(GetParam().c) +
                           "\",\"base64\":\"" + b64 + "\"}";
        free(b64);
        std::string tree = "{\"users\":[{\"name\":\"alice\",\"pass\":\"wonderland\"}],\"guest\":false,"
                           "\"dialect_3\":311,\"shares\":[{\"name\":\"media\",\"root\":[" +
                           node + "]},{\"name\":\"secure\",\"encrypt\":true,\"root\":[" + node + "]}]}";
        ASSERT_EQ(0, vdsmb3c_use_fake(tree.c_str())) << vdsmb3c_last_error();
        ASSERT_EQ(0, vdsmb3c_setting_set("VDSMB3C_READAHEAD", GetParam().readahead));
        ASSERT_EQ(0, vdsmb3c_connect("fake", 0, "", "alice", "wonderland")) << vdsmb3c_last_error();
        std::string name = std::string("film.") + vd3ct::container_name(GetParam().c);
        h_ = vdsmb3c_open(GetParam().encrypted ? "secure" : "media", name.c_str());
        ASSERT_GT(h_, 0) << vdsmb3c_last_error();
        ASSERT_EQ(vdsmb3c_size(h_), (long long)bytes.size());
        local_ = path;
    }
    void TearDown() override
    {
        if (h_ > 0)
            vdsmb3c_close(h_);
        vdsmb3c_disconnect();
        vdsmb3c_setting_set("VDSMB3C_READAHEAD", nullptr);
    }
    int h_ = 0;
    std::string local_;
};

TEST_P(DemuxFake, WholeFileGivesTheLocalPackets)
{
    size_t n = 0;
    EXPECT_EQ("", vd3ct::check_whole(h_, local_, &n));
    EXPECT_GT(n, 1000u);
}

TEST_P(DemuxFake, TenSeeksGiveTheLocalPackets)
{
    size_t n = 0;
    EXPECT_EQ("", vd3ct::check_seeks(h_, local_, 10, 2.0, 0xD3A5ull + (uint64_t)GetParam().c, &n));
    EXPECT_GT(n, 10u * 50);
}

// The host itself, for the test of a recording that grows while it plays:
// a writer copies an MPEG-TS film into a new file 64 KiB every 2 ms while
// the demuxer, following (file_source, 1 s without growth is the end),
// plays it; it reaches the live end several times and still gives the
// packets of the finished file.
TEST(DemuxHost, FollowsARecordingThatGrows)
{
    std::string why;
    if (!vd3ct::av_available(&why))
        GTEST_SKIP() << why;
    const std::string &done = film(Container::Ts);
    ASSERT_FALSE(done.empty());
    std::string live = done + ".live";
    EXPECT_EQ("", vd3ct::check_growing(done, live, [&] { return vd3ct::file_source(live); }));
}

INSTANTIATE_TEST_SUITE_P(Films, DemuxFake,
                         testing::Values(Case{Container::Mkv, false, nullptr}, Case{Container::Mkv, true, nullptr},
                                         Case{Container::Mp4, false, nullptr}, Case{Container::Mp4, true, nullptr},
                                         Case{Container::Ts, false, nullptr}, Case{Container::Ts, true, nullptr},
                                         Case{Container::Mp4, false, "0"}),
                         case_name);

} // namespace

// Removes the films when the program ends.
class FilmCleanup : public testing::Environment {
public:
    void TearDown() override
    {
        for (Container c : {Container::Mkv, Container::Mp4, Container::Ts})
            unlink((std::string("/tmp/vd3c-demux-fake-") + std::to_string(getpid()) + "." +
                    vd3ct::container_name(c))
                       .c_str());
    }
};
const testing::Environment *const kFilmCleanup = testing::AddGlobalTestEnvironment(new FilmCleanup);
