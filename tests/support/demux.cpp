// The demuxer host of demux.h: films of synthetic packets written by
// libavformat's muxers, and libavformat reading them from a local file or
// through an AVIO context over vdsmb3c_read_at.
#include "demux.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <ostream>

#include "vdsmb3c.h"

#if VD3C_HAVE_AVFORMAT
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}
#endif

namespace vd3ct {

namespace {

// One row per container. The name goes into labels and serves as file extension, while the muxer
// string is what make_film hands to libavformat, so the two may differ, as they do for Matroska
// and MPEG-TS.
struct ContainerRow {
    Container c;
    const char *name;  /* also the file extension */
    const char *muxer; /* libavformat's name of its muxer */
};
const ContainerRow kContainerRows[] = {
    {Container::Mkv, "mkv", "matroska"}, {Container::Mp4, "mp4", "mp4"}, {Container::Ts, "ts", "mpegts"}};

const ContainerRow &row(Container c)
{
    for (const ContainerRow &r : kContainerRows)
        if (r.c == c)
            return r;
    // Reached for a value without a row in the table; it then counts as Matroska, so a new
    // container needs its row before it is used.
    return kContainerRows[0];
}

} // namespace

const char *container_name(Container c) { return row(c).name; }

std::string DemuxCase::label() const
{
    return std::string(container_name(c)) + (encrypted ? "_encrypted" : "_signed") +
           (readahead ? "_noreadahead" : "");
}

void PrintTo(const DemuxCase &dc, std::ostream *os) { *os << dc.label(); }

// Draws n pseudo-random times from a xorshift generator. The same seed gives the same times, so a
// failing seek can be repeated.
std::vector<double> seek_targets(int n, double limit, uint64_t seed)
{
    std::vector<double> out;
    // Zero is a fixed point of xorshift: every later value would be zero too, and so would every
    // target. Seed 0 therefore counts as 1.
    uint64_t x = seed ? seed : 1;
    for (int i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The remainder gives a fraction from 0 to 0.999999, so a positive limit is never reached.
        // With limit 80, a remainder of 250000 becomes 20 s.
        out.push_back((double)(x % 1000000) / 1e6 * limit);
    }
    return out;
}

// Returns "" when both lists match. The common part is compared before the counts, so a lost
// packet in the middle shows up as the first difference rather than as a bare count.
std::string compare_packets(const std::vector<PacketInfo> &want, const std::vector<PacketInfo> &got)
{
    size_t n = want.size() < got.size() ? want.size() : got.size();
    for (size_t i = 0; i < n; i++)
        if (want[i].hash != got[i].hash) {
            char b[256];
            // The hash also covers dts, flags, file position and the data, so a packet can differ
            // although the stream, pts and size printed here are equal.
            snprintf(b, sizeof b,
                     "packet %zu differs: want stream %d pts %lld size %d, got stream %d pts %lld size %d", i,
                     want[i].stream, (long long)want[i].pts, want[i].size, got[i].stream,
                     (long long)got[i].pts, got[i].size);
            return b;
        }
    if (want.size() != got.size())
        return "packet counts differ: want " + std::to_string(want.size()) + ", got " +
               std::to_string(got.size());
    return "";
}

namespace {

/* A demuxer over the library and one over the local file, both with their
 * stream information read. */
std::string open_pair(int h, const std::string &local, std::unique_ptr<Demuxer> *remote,
                      std::unique_ptr<Demuxer> *ref)
{
    std::string why;
    *ref = Demuxer::open_local(local, &why);
    if (!*ref)
        return why;
    *remote = Demuxer::open_smb(h, 32 << 10, &why);
    if (!*remote)
        return why;
    // Stream information is read on both sides before any packet is compared, because probing
    // moves the read position and may buffer packets; both demuxers must start from the same
    // state.
    int rc = (*ref)->find_info();
    if (rc < 0)
        return "find_stream_info of the local file: " + Demuxer::err_text(rc);
    rc = (*remote)->find_info();
    if (rc < 0)
        return "find_stream_info over the library: " + Demuxer::err_text(rc) +
               ((*remote)->stats().error.empty() ? "" : " (" + (*remote)->stats().error + ")");
    if ((*ref)->streams() != (*remote)->streams())
        return "stream counts differ";
    return "";
}

} // namespace

// Plays the whole film through both demuxers and compares every packet. The handle h stays the
// caller's: it is neither opened nor closed here.
std::string check_whole(int h, const std::string &local, size_t *packets)
{
    std::unique_ptr<Demuxer> remote, ref;
    std::string why = open_pair(h, local, &remote, &ref);
    if (!why.empty())
        return why;
    std::vector<PacketInfo> want, got;
    if (!demux_all(*ref, &want, &why))
        return "local: " + why;
    if (!demux_all(*remote, &got, &why))
        return "over the library: " + why;
    // Set before the comparison, so the caller learns the packet count of the local file even when
    // the lists differ.
    if (packets)
        *packets = want.size();
    return compare_packets(want, got);
}

// Runs all n seeks on one pair of demuxers, so each seek starts from the position and buffers the
// last one left behind, as in a player.
std::string check_seeks(int h, const std::string &local, int n, double span, uint64_t seed, size_t *packets)
{
    std::unique_ptr<Demuxer> remote, ref;
    std::string why = open_pair(h, local, &remote, &ref);
    if (!why.empty())
        return why;
    double dur = ref->duration();
    // Also catches an unknown duration, which duration() reports as -1.
    if (dur <= span)
        return "the film is too short for seeks (" + std::to_string(dur) + " s)";
    size_t total = 0;
    // Targets stay below dur - span so that a full span can follow each one: a film of 60 s with a
    // span of 2 s gets targets from 0 up to, but not including, 58 s.
    for (double t : seek_targets(n, dur - span, seed)) {
        std::vector<PacketInfo> want, got;
        if (!seek_and_play(*ref, t, span, &want, &why))
            return "local: " + why;
        if (!seek_and_play(*remote, t, span, &got, &why))
            return "over the library: " + why;
        // Two empty lists would compare as equal, so a seek that yields nothing is an error by
        // itself.
        if (want.empty())
            return "no packets after a seek to " + std::to_string(t) + " s";
        std::string diff = compare_packets(want, got);
        if (!diff.empty())
            return "after a seek to " + std::to_string(t) + " s: " + diff;
        total += want.size();
    }
    if (packets)
        *packets = total;
    return "";
}

Source smb_source(int h)
{
    Source s;
    s.read = [h](long long off, void *buf, int len) { return vdsmb3c_read_at(h, off, buf, len); };
    s.size = [h] { return vdsmb3c_size(h); };
    s.error = [] { return std::string(vdsmb3c_last_error()); };
    return s;
}

// A failed open is not reported here. It shows up later as -1 from read and size, with the path in
// the error text.
Source file_source(const std::string &path)
{
    struct Fd {
        int fd = -1;
        ~Fd()
        {
            if (fd >= 0)
                close(fd);
        }
    };
    // Both lambdas share the descriptor, and a Source can be copied freely: the descriptor is
    // closed when the last copy goes away.
    auto f = std::make_shared<Fd>();
    f->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Source s;
    s.read = [f](long long off, void *buf, int len) -> int {
        // pread takes the offset with each call and leaves the descriptor's own position alone, so
        // copies of the Source do not disturb each other.
        ssize_t n = f->fd < 0 ? -1 : pread(f->fd, buf, (size_t)len, (off_t)off);
        return n < 0 ? -1 : (int)n;
    };
    s.size = [f]() -> long long {
        struct stat st;
        return f->fd >= 0 && fstat(f->fd, &st) == 0 ? (long long)st.st_size : -1;
    };
    s.error = [path] { return "cannot read " + path; };
    return s;
}

std::unique_ptr<Demuxer> Demuxer::open_smb(int h, int buffer_size, std::string *why)
{
    // The zero is follow_ms: the end of the data ends the film at once, without waiting for more.
    return open_source(smb_source(h), buffer_size, 0, why);
}

// Writes the film done a second time as live, piece by piece, while a demuxer reads live through
// open_reader. The packets must equal those of the finished file.
std::string check_growing(const std::string &done, const std::string &live,
                          const std::function<Source()> &open_reader)
{
    std::string bytes;
    if (FILE *in = fopen(done.c_str(), "rb")) {
        char buf[1 << 16];
        for (size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;)
            bytes.append(buf, n);
        fclose(in);
    }
    // The film must be larger than the 1 MiB head, or nothing would be left to append while the
    // demuxer runs.
    constexpr size_t kHead = 1 << 20, kStep = 64 << 10;
    if (bytes.size() <= kHead)
        return "cannot read " + done;
    FILE *out = fopen(live.c_str(), "wb");
    if (!out)
        return "cannot create " + live;
    // The flush puts the head into the file before open_reader runs; otherwise the bytes could
    // still sit in the stdio buffer and the reader would find too little to probe.
    bool head_ok = fwrite(bytes.data(), 1, kHead, out) == kHead && fflush(out) == 0;
    std::string why;
    std::vector<PacketInfo> got, want;
    bool ok = false;
    long long waits = 0;
    if (head_ok) {
        Source src = open_reader();
        // The thread uses bytes and out by reference, so both must outlive it. After the head come
        // steps of 64 KiB every 2 ms or so; with 100 KiB left, it writes 64 KiB and then 36 KiB.
        std::thread writer([&] {
            for (size_t at = kHead; at < bytes.size(); at += kStep) {
                usleep(2000);
                size_t n = bytes.size() - at < kStep ? bytes.size() - at : kStep;
                fwrite(bytes.data() + at, 1, n, out);
                fflush(out);
            }
        });
        // The reader gives up only after about 1000 ms without new bytes, far longer than the
        // writer's pause, so a pause is not taken for the end of the film.
        auto d = Demuxer::open_source(src, 32 << 10, 1000, &why);
        ok = d && d->find_info() >= 0 && demux_all(*d, &got, &why);
        // Copied out because d ends with this block.
        if (d)
            waits = d->stats().waits;
        // Needed whether or not demuxing succeeded: destroying a joinable std::thread ends the
        // program, and out may only be closed once the writer is done with it.
        writer.join();
    }
    fclose(out);
    unlink(live.c_str());
    if (!head_ok)
        return "cannot write " + live;
    if (!ok)
        return "following: " + (why.empty() ? std::string("find_stream_info failed") : why);
    auto ref = Demuxer::open_local(done, &why);
    if (!ref || ref->find_info() < 0 || !demux_all(*ref, &want, &why))
        return "local: " + why;
    std::string diff = compare_packets(want, got);
    if (!diff.empty())
        return diff;
    // Matching packets alone do not show that the reader ever caught up with the writer, so the
    // number of reads that met the end is checked too. The final end of the file counts among
    // them.
    if (waits < 3)
        return "the demuxer found the live end " + std::to_string(waits) + " times (at least 3 expected)";
    return "";
}

#if VD3C_HAVE_AVFORMAT

namespace {

// The monotonic clock does not jump when the system time is set, so differences between two calls
// are usable as durations.
double now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec * 1e-6;
}

// The log level is global to the process. Each entry point that starts using libavformat calls
// this first, and call_once lets them do so from several threads.
void quiet_once()
{
    static std::once_flag once;
    /* The decoders that avformat_find_stream_info opens see random slice
     * data and would print errors for every frame. */
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// Xorshift generator behind the film's sizes and payloads. Its state must not be zero, since each
// step from zero gives zero again.
struct Rng {
    uint64_t x;
    uint64_t next()
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
};

/* ---- H.264 parameter sets and slices (ITU-T H.264 7.3) ----------------- */

struct Bits {
    std::vector<uint8_t> b;
    // Starting at 8 means "last byte full", so the first bit appends a byte and an empty writer
    // holds none.
    int used = 8; /* bits used in the last byte */
    void bit(int v)
    {
        if (used == 8) {
            b.push_back(0);
            used = 0;
        }
        if (v)
            b.back() |= (uint8_t)(0x80 >> used);
        used++;
    }
    void u(int n, uint32_t v)
    {
        for (int i = n - 1; i >= 0; i--)
            bit((int)((v >> i) & 1));
    }
    // Exp-Golomb code: v + 1 in binary, preceded by one zero for each bit after its first. For v =
    // 79, x is 80 (1010000), len is 6, and 13 bits are written: 000000 1010000.
    void ue(uint32_t v)
    {
        uint32_t x = v + 1;
        int len = 0;
        for (uint32_t t = x; t > 1; t >>= 1)
            len++;
        u(len, 0);
        u(len + 1, x);
    }
    // Signed values alternate over the unsigned codes, positive first: 0, 1, -1, 2 become 0, 1, 2,
    // 3.
    void se(int v) { ue(v <= 0 ? (uint32_t)(-2 * v) : (uint32_t)(2 * v - 1)); }
    /* rbsp_trailing_bits */
    void trailing()
    {
        // The one bit is written even on a byte boundary, which then adds a whole byte 0x80. A
        // parser finds the end of the payload by this last one bit.
        bit(1);
        while (used != 8)
            bit(0);
    }
    /* Pad with one bits to the byte boundary (slice data follows). */
    void pad_ones()
    {
        while (used != 8)
            bit(1);
    }
};

/* Start code, NAL header byte, and the RBSP with emulation prevention
 * (7.4.1: 0x000000..0x000003 inside a NAL unit get a 0x03 inserted). */
void put_nal(std::vector<uint8_t> &out, uint8_t header, const std::vector<uint8_t> &rbsp)
{
    static const uint8_t sc[4] = {0, 0, 0, 1};
    out.insert(out.end(), sc, sc + 4);
    out.push_back(header);
    int zeros = 0;
    for (uint8_t c : rbsp) {
        // The run is counted in what has been written, and the inserted 3 breaks it: 00 00 01
        // becomes 00 00 03 01, and five zeros become 00 00 03 00 00 03 00. Without this, payload
        // could look like a start code.
        if (zeros >= 2 && c <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(c);
        zeros = c == 0 ? zeros + 1 : 0;
    }
}

// Both are multiples of 16, so the picture is exactly 80 by 45 macroblocks and the SPS needs no
// cropping.
constexpr int kWidth = 1280, kHeight = 720;

std::vector<uint8_t> parameter_sets()
{
    Bits s; /* SPS, Baseline profile, level 3.1 */
    s.u(8, 66);
    s.u(8, 0xC0);
    s.u(8, 31);
    s.ue(0);   /* seq_parameter_set_id */
    s.ue(0);   /* log2_max_frame_num_minus4: frame_num has 4 bits */
    // Type 2 means output order equals decoding order, which fits write_packet giving each packet
    // the same pts and dts.
    s.ue(2);   /* pic_order_cnt_type */
    s.ue(1);   /* max_num_ref_frames */
    s.u(1, 0); /* gaps_in_frame_num_value_allowed_flag */
    s.ue(kWidth / 16 - 1);
    s.ue(kHeight / 16 - 1);
    s.u(1, 1); /* frame_mbs_only_flag */
    s.u(1, 1); /* direct_8x8_inference_flag */
    s.u(1, 0); /* frame_cropping_flag */
    s.u(1, 0); /* vui_parameters_present_flag */
    s.trailing();
    Bits p; /* PPS, CAVLC */
    p.ue(0);
    p.ue(0);
    p.u(1, 0);
    p.u(1, 0);
    p.ue(0);
    p.ue(0);
    p.ue(0);
    p.u(1, 0);
    p.u(2, 0);
    p.se(0);
    p.se(0);
    p.se(0);
    p.u(1, 1); /* deblocking_filter_control_present_flag */
    p.u(1, 0);
    p.u(1, 0);
    p.trailing();
    std::vector<uint8_t> out;
    // The low five bits of the header byte are the NAL unit type: 7 for the SPS here, 8 for the
    // PPS below.
    put_nal(out, 0x67, s.b);
    put_nal(out, 0x68, p.b);
    return out;
}

/* One access unit: delimiter, parameter sets before a keyframe, and a
 * slice of about bytes bytes whose data holds no zero byte. */
std::vector<uint8_t> access_unit(Rng &r, bool key, int frame_num, int idr_id, int bytes,
                                 const std::vector<uint8_t> &ps)
{
    std::vector<uint8_t> out = {0, 0, 0, 1, 0x09, 0xF0}; /* AUD: any slice type */
    if (key)
        out.insert(out.end(), ps.begin(), ps.end());
    Bits h;
    h.ue(0);              /* first_mb_in_slice */
    h.ue(key ? 7 : 5);    /* slice_type: I or P, all slices alike */
    h.ue(0);              /* pic_parameter_set_id */
    // The SPS gives frame_num 4 bits, so only the value modulo 16 is written: frame 17 of a group
    // is sent as 1.
    h.u(4, (uint32_t)(frame_num & 15));
    // idr_pic_id exists only in IDR slices. Two IDR pictures in a row must carry different values,
    // and the low bit of a running count alternates between 0 and 1.
    if (key)
        h.ue((uint32_t)(idr_id & 1));
    h.pad_ones();
    std::vector<uint8_t> rbsp = h.b;
    // Bytes from 1 to 255 never form a run of zeros, so put_nal inserts nothing into the payload
    // and its size stays as asked.
    for (int i = 0; i < bytes; i++)
        rbsp.push_back((uint8_t)(1 + r.next() % 255));
    // Type 5 is an IDR slice, type 1 a slice of another picture. The muxer and parser rely on this
    // agreeing with the key flag of the packet.
    put_nal(out, key ? 0x65 : 0x41, rbsp);
    return out;
}

/* MPEG-1 Layer II, 48 kHz, 192 kbit/s, stereo: 576-byte frames of 1152
 * samples (ISO/IEC 11172-3 2.4.2.3). */
constexpr int kMp2Bytes = 576, kMp2Samples = 1152, kRate = 48000;

// Only the four header bytes are fixed, the rest is random. The size follows from them: 1152
// samples at 48 kHz last 24 ms, and 192 kbit/s over 24 ms is 576 bytes.
std::vector<uint8_t> mp2_frame(Rng &r)
{
    std::vector<uint8_t> f(kMp2Bytes);
    f[0] = 0xFF;
    f[1] = 0xFD; /* MPEG-1, Layer II, no CRC */
    f[2] = 0xA4; /* 192 kbit/s, 48 kHz, no padding */
    f[3] = 0x04; /* stereo, original */
    for (int i = 4; i < kMp2Bytes; i++)
        f[(size_t)i] = (uint8_t)r.next();
    return f;
}

std::string av_err(int e)
{
    char b[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(e, b, sizeof b);
    return b;
}

/* Writes one packet of data with pts (in tb) to stream st. */
int write_packet(AVFormatContext *oc, AVStream *st, AVRational tb, const std::vector<uint8_t> &data,
                 int64_t pts, int64_t dur, bool key)
{
    AVPacket *pkt = av_packet_alloc();
    if (!pkt || av_new_packet(pkt, (int)data.size()) < 0) {
        av_packet_free(&pkt);
        return AVERROR(ENOMEM);
    }
    memcpy(pkt->data, data.data(), data.size());
    pkt->stream_index = st->index;
    // Without reordered frames, decoding and presentation time are the same.
    pkt->pts = pkt->dts = pts;
    pkt->duration = dur;
    if (key)
        pkt->flags |= AV_PKT_FLAG_KEY;
    // The muxer may have replaced the stream's time base in avformat_write_header. Frame 25 at 25
    // fps becomes 1000 in a time base of 1/1000 and 90000 in one of 1/90000.
    av_packet_rescale_ts(pkt, tb, st->time_base);
    // This call takes over the packet's data even on failure, so the free below only releases the
    // emptied packet structure.
    int rc = av_interleaved_write_frame(oc, pkt);
    av_packet_free(&pkt);
    return rc;
}

} // namespace

bool av_available(std::string *why)
{
    (void)why;
    return true;
}

// Returns "" on success, otherwise the first error. Once why is set, the later writing steps are
// skipped but the file is still closed and the context freed. Equal Film values give the same
// sequence of packets.
std::string make_film(const Film &f, const std::string &path)
{
    quiet_once();
    AVFormatContext *oc = nullptr;
    int rc = avformat_alloc_output_context2(&oc, nullptr, row(f.container).muxer, path.c_str());
    if (rc < 0 || !oc)
        return "no muxer " + std::string(row(f.container).muxer) + ": " + av_err(rc);
    std::string why;
    std::vector<uint8_t> ps = parameter_sets();
    AVStream *vs = avformat_new_stream(oc, nullptr);
    AVStream *as = avformat_new_stream(oc, nullptr);
    if (!vs || !as) {
        avformat_free_context(oc);
        return "no memory for the streams";
    }
    AVRational vtb = {1, f.fps}, atb = {1, kRate};
    vs->time_base = vtb;
    vs->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    vs->codecpar->codec_id = AV_CODEC_ID_H264;
    vs->codecpar->width = kWidth;
    vs->codecpar->height = kHeight;
    vs->codecpar->format = AV_PIX_FMT_YUV420P;
    vs->avg_frame_rate = {f.fps, 1};
    // Containers such as MP4 and Matroska store the parameter sets in their header, so they must
    // be set before avformat_write_header. libavcodec requires the zeroed padding; the buffer then
    // belongs to codecpar and is freed with the context.
    vs->codecpar->extradata = (uint8_t *)av_mallocz(ps.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    if (vs->codecpar->extradata) {
        memcpy(vs->codecpar->extradata, ps.data(), ps.size());
        vs->codecpar->extradata_size = (int)ps.size();
    }
    as->time_base = atb;
    as->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    as->codecpar->codec_id = AV_CODEC_ID_MP2;
    as->codecpar->sample_rate = kRate;
    av_channel_layout_default(&as->codecpar->ch_layout, 2);
    as->codecpar->bit_rate = 192000;
    as->codecpar->frame_size = kMp2Samples;
    if (!(oc->oformat->flags & AVFMT_NOFILE) && (rc = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
        avformat_free_context(oc);
        return "cannot create " + path + ": " + av_err(rc);
    }
    rc = avformat_write_header(oc, nullptr);
    if (rc < 0)
        why = "write_header: " + av_err(rc);
    Rng r{f.seed};
    const int64_t frames = (int64_t)f.seconds * f.fps;
    // Rounded down to whole audio frames: 60 s give 60 * 48000 / 1152 = 2500.
    const int64_t audio_frames = (int64_t)f.seconds * kRate / kMp2Samples;
    int64_t v = 0, a = 0;
    int idr = 0;
    while (why.empty() && (v < frames || a < audio_frames)) {
        /* The earlier of the next video and audio packet goes first. */
        bool video = a >= audio_frames ||
                     (v < frames && av_compare_ts(v, vtb, a * kMp2Samples, atb) <= 0);
        // A tie goes to video: at 25 fps, video frame 3 and audio frame 5 both start at 0.12 s,
        // and the video is written first.
        if (video) {
            bool key = v % f.gop == 0;
            if (key)
                idr++;
            int base = key ? f.key_bytes : f.frame_bytes;
            // Sizes spread around base: 10000 gives 5000 to 14999 bytes. The inner condition
            // avoids a remainder by zero.
            int bytes = base / 2 + (int)(r.next() % (uint64_t)(base > 1 ? base : 1));
            // v % gop restarts frame_num at 0 with each keyframe, as an IDR picture requires.
            rc = write_packet(oc, vs, vtb, access_unit(r, key, (int)(v % f.gop), idr, bytes, ps), v, 1, key);
            v++;
        } else {
            rc = write_packet(oc, as, atb, mp2_frame(r), a * kMp2Samples, kMp2Samples, true);
            a++;
        }
        if (rc < 0)
            why = "write packet: " + av_err(rc);
    }
    if (why.empty() && (rc = av_write_trailer(oc)) < 0)
        why = "write_trailer: " + av_err(rc);
    if (!(oc->oformat->flags & AVFMT_NOFILE))
        avio_closep(&oc->pb);
    avformat_free_context(oc);
    return why;
}

// State behind one Demuxer. libavformat keeps its address as the callbacks' opaque pointer, so it
// lives on the heap and must not move or go away before the AVIO context does.
struct Demuxer::Impl {
    AVFormatContext *fc = nullptr;
    AVIOContext *pb = nullptr; /* ours when reading through a Source */
    AVPacket *pkt = nullptr;
    Source src;
    // Offset of the next read. A Source has no position of its own, so read_cb and seek_cb keep it
    // here.
    long long pos = 0;
    int follow_ms = 0;
    SourceStats st;

    /* One source read, and with follow_ms, at the end of the data, more
     * tries (every 10 ms) until bytes come or follow_ms pass without any. */
    int read_some(uint8_t *buf, int len)
    {
        int n = src.read(pos, buf, len);
        // Counted once for each read that meets the end, not for each retry.
        if (n == 0 && follow_ms > 0)
            st.waits++;
        // Counts sleeps of 10 ms, so follow_ms = 1000 allows up to 100 retries. An error, being
        // negative, ends the loop at once.
        for (int waited = 0; n == 0 && waited < follow_ms; waited += 10) {
            usleep(10000);
            n = src.read(pos, buf, len);
        }
        return n;
    }

    // Fills the buffer as far as it can, joining short reads. Bytes read before an error are
    // delivered first, and EIO is returned only when there are none; the first error's text is
    // kept for the messages.
    static int read_cb(void *opaque, uint8_t *buf, int size)
    {
        Impl *d = (Impl *)opaque;
        int got = 0;
        while (got < size) {
            int n = d->read_some(buf + got, size - got);
            if (n < 0) {
                if (d->st.error.empty())
                    d->st.error = d->src.error ? d->src.error() : "read failed";
                if (got == 0)
                    return AVERROR(EIO);
                break;
            }
            if (n == 0)
                break;
            got += n;
            d->pos += n;
        }
        d->st.calls++;
        d->st.bytes += got;
        // libavformat expects AVERROR_EOF at the end, not 0.
        return got > 0 ? got : AVERROR_EOF;
    }

    static int64_t seek_cb(void *opaque, int64_t offset, int whence)
    {
        Impl *d = (Impl *)opaque;
        // AVSEEK_FORCE is a flag that may be added to whence; left in, none of the comparisons
        // below would match.
        whence &= ~AVSEEK_FORCE;
        // The size is asked only where it matters, and afresh each time, so a growing file reports
        // its current end. The 0 for the other cases merely passes the check below.
        long long size = whence == SEEK_SET || whence == SEEK_CUR ? 0 : d->src.size();
        if (size < 0)
            return -1;
        if (whence == AVSEEK_SIZE)
            return size;
        long long to;
        if (whence == SEEK_SET)
            to = offset;
        else if (whence == SEEK_CUR)
            to = d->pos + offset;
        else if (whence == SEEK_END)
            to = size + offset;
        else
            return -1;
        if (to < 0)
            return -1;
        // Counts real moves only; a seek to the current position or a query for the size is no
        // seek.
        if (to != d->pos)
            d->st.seeks++;
        d->pos = to;
        return to;
    }
};

Demuxer::~Demuxer()
{
    if (!d_)
        return;
    // The input goes first because it still refers to pb. It does not free a caller's AVIO
    // context, so that follows by hand, for the smb and other Source cases only.
    avformat_close_input(&d_->fc);
    if (d_->pb) {
        // Freed through pb, not through the pointer from open_source, because libavformat may have
        // replaced the buffer meanwhile.
        av_freep(&d_->pb->buffer);
        avio_context_free(&d_->pb);
    }
    av_packet_free(&d_->pkt);
    delete d_;
}

std::unique_ptr<Demuxer> Demuxer::open_local(const std::string &path, std::string *why)
{
    quiet_once();
    Impl *d = new Impl;
    d->pkt = av_packet_alloc();
    int rc = avformat_open_input(&d->fc, path.c_str(), nullptr, nullptr);
    // From here the Demuxer owns d, so the error return below releases everything through the
    // destructor.
    std::unique_ptr<Demuxer> out(new Demuxer(d));
    if (rc < 0 || !d->pkt) {
        *why = "cannot open " + path + ": " + av_err(rc);
        return nullptr;
    }
    return out;
}

std::unique_ptr<Demuxer> Demuxer::open_source(const Source &src, int buffer_size, int follow_ms,
                                              std::string *why)
{
    quiet_once();
    Impl *d = new Impl;
    std::unique_ptr<Demuxer> out(new Demuxer(d));
    d->src = src;
    d->follow_ms = follow_ms;
    d->pkt = av_packet_alloc();
    uint8_t *buf = (uint8_t *)av_malloc((size_t)buffer_size);
    if (buf)
        d->pb = avio_alloc_context(buf, buffer_size, 0, d, &Impl::read_cb, nullptr, &Impl::seek_cb);
    // Without a context nobody else owns the buffer. With one, the destructor frees it.
    if (!d->pb)
        av_free(buf);
    d->fc = avformat_alloc_context();
    if (!d->pkt || !d->pb || !d->fc) {
        *why = "no memory for the AVIO context";
        return nullptr;
    }
    d->fc->pb = d->pb;
    // Tells libavformat that pb belongs to the caller, so closing the input leaves it alone.
    d->fc->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The name is empty because all bytes come through pb. On failure this call frees fc and sets
    // it to null, so the destructor does not free it again.
    int rc = avformat_open_input(&d->fc, "", nullptr, nullptr);
    if (rc < 0) {
        *why = "avformat_open_input over the source: " + av_err(rc) +
               (d->st.error.empty() ? "" : " (" + d->st.error + ")");
        return nullptr;
    }
    return out;
}

int Demuxer::find_info() { return avformat_find_stream_info(d_->fc, nullptr); }

// Returns 1 with *p filled, 0 at the end of the film, or a negative libavformat error.
int Demuxer::next(PacketInfo *p)
{
    int rc = av_read_frame(d_->fc, d_->pkt);
    if (rc == AVERROR_EOF)
        return 0;
    if (rc < 0)
        return rc;
    const AVPacket *k = d_->pkt;
    AVRational tb = d_->fc->streams[k->stream_index]->time_base;
    p->stream = k->stream_index;
    p->pts = k->pts == AV_NOPTS_VALUE ? INT64_MIN : k->pts;
    p->dts = k->dts == AV_NOPTS_VALUE ? INT64_MIN : k->dts;
    // Falls back to dts when the packet has no pts; seconds is -1 when both are missing. A pts of
    // 180000 in a time base of 1/90000 is 2 s.
    int64_t t = k->pts != AV_NOPTS_VALUE ? k->pts : k->dts;
    p->seconds = t == AV_NOPTS_VALUE ? -1 : (double)t * av_q2d(tb);
    p->flags = k->flags;
    p->size = k->size;
    /* FNV-1a, 64 bits */
    uint64_t hsh = 0xcbf29ce484222325ull;
    auto mix = [&](const void *v, size_t n) {
        const uint8_t *b = (const uint8_t *)v;
        for (size_t i = 0; i < n; i++) {
            hsh ^= b[i];
            hsh *= 0x100000001b3ull;
        }
    };
    // The position in the file is hashed too, so equal data found at another offset counts as a
    // difference.
    int64_t pos = k->pos;
    mix(&p->stream, sizeof p->stream);
    mix(&p->pts, sizeof p->pts);
    mix(&p->dts, sizeof p->dts);
    mix(&p->flags, sizeof p->flags);
    mix(&pos, sizeof pos);
    mix(&p->size, sizeof p->size);
    if (k->size > 0)
        mix(k->data, (size_t)k->size);
    p->hash = hsh;
    // Releases the data before the next av_read_frame fills the same packet; without it each
    // packet's buffer would leak.
    av_packet_unref(d_->pkt);
    return 1;
}

int Demuxer::seek_seconds(double t)
{
    // With stream -1 the time is in units of AV_TIME_BASE, so 2.5 s is 2500000. The backward flag
    // asks for a keyframe at or before t, so playing usually starts a little early.
    return av_seek_frame(d_->fc, -1, (int64_t)(t * AV_TIME_BASE), AVSEEK_FLAG_BACKWARD);
}

double Demuxer::duration() const
{
    return d_->fc->duration == AV_NOPTS_VALUE ? -1 : (double)d_->fc->duration / AV_TIME_BASE;
}

int Demuxer::streams() const { return (int)d_->fc->nb_streams; }
const SourceStats &Demuxer::stats() const { return d_->st; }
std::string Demuxer::err_text(int averror) { return av_err(averror); }

// Appends to *out until the film ends. On failure the packets read so far stay there, and their
// number is part of the message.
bool demux_all(Demuxer &d, std::vector<PacketInfo> *out, std::string *why)
{
    for (;;) {
        PacketInfo p;
        int rc = d.next(&p);
        if (rc == 0)
            return true;
        if (rc < 0) {
            *why = "av_read_frame after " + std::to_string(out->size()) + " packets: " + Demuxer::err_text(rc) +
                   (d.stats().error.empty() ? "" : " (" + d.stats().error + ")");
            return false;
        }
        out->push_back(p);
    }
}

// Seeks to t and appends the packets of the next span seconds. Reaching the end of the film or
// max_packets is a success as well, so the caller must check whether *out is empty.
bool seek_and_play(Demuxer &d, double t, double span, std::vector<PacketInfo> *out, std::string *why,
                   double *first_ms, int max_packets)
{
    double t0 = now_ms();
    int rc = d.seek_seconds(t);
    if (rc < 0) {
        *why = "av_seek_frame to " + std::to_string(t) + " s: " + Demuxer::err_text(rc);
        return false;
    }
    double start = -1;
    for (int i = 0; i < max_packets; i++) {
        PacketInfo p;
        rc = d.next(&p);
        if (rc == 0)
            return true;
        if (rc < 0) {
            *why = "av_read_frame after a seek to " + std::to_string(t) + " s: " + Demuxer::err_text(rc) +
                   (d.stats().error.empty() ? "" : " (" + d.stats().error + ")");
            return false;
        }
        // Covers the seek and the first packet together. It stays untouched when no packet follows
        // the seek.
        if (i == 0 && first_ms)
            *first_ms = now_ms() - t0;
        // The span runs from the first packet that has a time, not from t: a seek to 10 s that
        // lands on a keyframe at 9.6 s with a span of 2 s plays up to 11.6 s.
        if (start < 0 && p.seconds >= 0)
            start = p.seconds;
        // The packet that passes the span has been read but is not appended. A packet without a
        // time has seconds -1 and never ends the loop.
        if (start >= 0 && p.seconds > start + span)
            return true;
        out->push_back(p);
    }
    return true;
}

#else /* no libavformat */

namespace {
// The one error text of a build without libavformat. The functions below keep the same signatures
// and report it, so callers compile unchanged and can ask av_available first.
const char *kNoAv = "FFmpeg's libavformat was not found when this program was built "
                    "(scripts/deps installs libavformat-dev, libavcodec-dev, libavutil-dev)";
}

bool av_available(std::string *why)
{
    *why = kNoAv;
    return false;
}
std::string make_film(const Film &, const std::string &) { return kNoAv; }
// Holds only the statistics, because stats() must return a reference to something.
struct Demuxer::Impl {
    SourceStats st;
};
Demuxer::~Demuxer() { delete d_; }
std::unique_ptr<Demuxer> Demuxer::open_local(const std::string &, std::string *why)
{
    *why = kNoAv;
    return nullptr;
}
std::unique_ptr<Demuxer> Demuxer::open_source(const Source &, int, int, std::string *why)
{
    *why = kNoAv;
    return nullptr;
}
// The open functions above return null in this build, so callers get no Demuxer from them; these
// members give failure values and keep the program linking.
int Demuxer::find_info() { return -1; }
int Demuxer::next(PacketInfo *) { return -1; }
int Demuxer::seek_seconds(double) { return -1; }
double Demuxer::duration() const { return -1; }
int Demuxer::streams() const { return 0; }
const SourceStats &Demuxer::stats() const { return d_->st; }
std::string Demuxer::err_text(int) { return kNoAv; }
bool demux_all(Demuxer &, std::vector<PacketInfo> *, std::string *why)
{
    *why = kNoAv;
    return false;
}
bool seek_and_play(Demuxer &, double, double, std::vector<PacketInfo> *, std::string *why, double *, int)
{
    *why = kNoAv;
    return false;
}

#endif

} // namespace vd3ct
