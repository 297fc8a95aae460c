// FFmpeg's libavformat as a host of the library, for tests and benchmarks
// (never linked into the shared object; cmake/demux.cmake links it into the
// programs that include this header).
//
//  - make_film: a film of synthetic packets written by libavformat's own
//    muxers, no encoder involved: H.264 video (a real SPS and PPS, then
//    access units of an access unit delimiter and one slice NAL unit whose
//    payload holds no zero byte, so no start code appears inside it), a
//    keyframe (IDR) every gop frames, and MPEG-1 Layer II audio (valid frame
//    headers, payload of random bytes). Containers: Matroska (cues at the
//    end), MP4 with the index (moov) after the data, as a recorder writes it
//    (no faststart), and MPEG-TS (no index at all). Deterministic: the same
//    Film gives the same bytes.
//  - Demuxer: an AVFormatContext over a local file (libavformat's own
//    file protocol, the reference) or over a Source through an AVIO
//    context: a handle of the calling thread's session (vdsmb3c_read_at,
//    vdsmb3c_size) or a local file read with pread. Reads of the callback
//    are looped until the buffer is full or the file ends, as a regular
//    file's read is; AVSEEK_SIZE asks the source every time, so a file that
//    grows while it plays shows its new size when the source reports it,
//    and a follow time plays a recording to its live end.
//  - packet hashes: FNV-1a of a packet's stream, timestamps, flags, size and
//    bytes, so two demuxes compare packet by packet.
//
// Without FFmpeg (VD3C_HAVE_AVFORMAT 0) everything fails with a message
// saying so: available() is false and the tests skip.
#pragma once
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace vd3ct {

enum class Container { Mkv, Mp4, Ts };
const char *container_name(Container c); // "mkv", "mp4", "ts" (also the file extension)

// A case of the demuxer tests: a film on the signed or the encrypted
// share, with read-ahead as set (readahead: VDSMB3C_READAHEAD's value,
// nullptr for the default).
struct DemuxCase {
    Container c;
    bool encrypted;
    const char *readahead;
    std::string label() const; // "mkv_signed", "mp4_encrypted_noreadahead"
};
void PrintTo(const DemuxCase &dc, std::ostream *os); // for GoogleTest

// Whether the program was built with libavformat (and why not).
bool av_available(std::string *why);

struct Film {
    Container container = Container::Mkv;
    int seconds = 60;             // playing time
    int fps = 25;                 // video frames per second
    int gop = 50;                 // a keyframe every gop frames
    int key_bytes = 120 << 10;    // size of a keyframe's slice (about)
    int frame_bytes = 20 << 10;   // size of another frame's slice (about)
    uint64_t seed = 0x5EED0F11A1ull;
};

// Writes the film to path; "" or the reason it failed.
std::string make_film(const Film &f, const std::string &path);

// One packet as the demuxer returned it.
struct PacketInfo {
    int stream = 0;
    int64_t pts = 0, dts = 0; // in the stream's time base (INT64_MIN: none)
    double seconds = 0;       // pts (dts when none) in seconds, -1 when neither
    int flags = 0;
    int size = 0;
    uint64_t hash = 0;        // over all of the above and the bytes
};

// Counters of one demux over the library (zero for a local file).
struct SourceStats {
    long long calls = 0;       // read callbacks
    long long bytes = 0;       // bytes the callbacks returned
    long long seeks = 0;       // seek callbacks that moved the position
    long long waits = 0;       // reads that found the end and waited (following)
    std::string error;         // the library's message of the first failed read
};

// Where a demuxer's bytes come from: read up to len bytes at off (the
// count, 0 at the end, negative on a failure), the size now, and the
// message of the last failure.
struct Source {
    std::function<int(long long off, void *buf, int len)> read;
    std::function<long long()> size;
    std::function<std::string()> error;
};
// Handle h of the calling thread's session (vdsmb3c_read_at, vdsmb3c_size,
// vdsmb3c_last_error); the handle stays the caller's.
Source smb_source(int h);
// A local file read with pread (its size from fstat, so a file another
// writer appends to shows its growth).
Source file_source(const std::string &path);

class Demuxer {
public:
    ~Demuxer();
    // Opens the local file path with libavformat's file protocol.
    static std::unique_ptr<Demuxer> open_local(const std::string &path, std::string *why);
    // Opens handle h (vdsmb3c_open on the calling thread's session) through
    // an AVIO context of buffer_size bytes; the handle stays the caller's.
    static std::unique_ptr<Demuxer> open_smb(int h, int buffer_size, std::string *why);
    // Any source through an AVIO context of buffer_size bytes. follow_ms >
    // 0 plays a recording that grows: a read at the end of the data tries
    // again every 10 ms until bytes come, and is the end only after
    // follow_ms without any.
    static std::unique_ptr<Demuxer> open_source(const Source &src, int buffer_size, int follow_ms,
                                                std::string *why);

    // Reads the stream information (avformat_find_stream_info): 0 or a
    // negative AVERROR.
    int find_info();
    // Next packet: 1, 0 at the end, or a negative AVERROR.
    int next(PacketInfo *p);
    // av_seek_frame(stream -1, AV_TIME_BASE units, AVSEEK_FLAG_BACKWARD):
    // 0 or a negative AVERROR.
    int seek_seconds(double t);
    // The duration libavformat reports (seconds, -1 when unknown).
    double duration() const;
    int streams() const;
    const SourceStats &stats() const;
    // Text of an AVERROR.
    static std::string err_text(int averror);

    struct Impl;

private:
    explicit Demuxer(Impl *impl) : d_(impl) {}
    Impl *d_;
};

// Every packet of the file from the start (after find_info); false with *why.
bool demux_all(Demuxer &d, std::vector<PacketInfo> *out, std::string *why);

// Seeks to t seconds, then returns the packets up to span seconds past the
// first packet's time (at most max_packets). Time to the first packet in
// *first_ms when not null. false with *why.
bool seek_and_play(Demuxer &d, double t, double span, std::vector<PacketInfo> *out, std::string *why,
                   double *first_ms = nullptr, int max_packets = 5000);

// Seek targets in [0, limit) seconds, deterministic for a seed.
std::vector<double> seek_targets(int n, double limit, uint64_t seed);

// "" when the two lists hold the same packets, else where they differ.
std::string compare_packets(const std::vector<PacketInfo> &want, const std::vector<PacketInfo> &got);

// The checks of the demuxer tests, on handle h of the calling thread's
// session holding the same bytes as the local file local; "" when they
// hold, else what failed. *packets (when not null) receives the packet
// count compared.
//  - whole: every packet of a demux from the start, equal to the local
//    file's;
//  - seeks: n seeks to targets in [0, duration - span) (seek_targets with
//    seed), each followed by span seconds of packets, equal to a local
//    demux doing the same seeks.
std::string check_whole(int h, const std::string &local, size_t *packets = nullptr);
std::string check_seeks(int h, const std::string &local, int n, double span, uint64_t seed,
                        size_t *packets = nullptr);
//  - growing: a writer copies the finished film done into the new file
//    live (its first MiB, then open_reader is called for the source to
//    play, then 64 KiB every 2 ms) while a demuxer follows the source (1 s
//    without growth is the end); it must give the finished file's packets
//    and have found the live end at least three times. live is removed.
std::string check_growing(const std::string &done, const std::string &live,
                          const std::function<Source()> &open_reader);

} // namespace vd3ct
