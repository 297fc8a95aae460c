// Read patterns for the read-ahead tests, written once and run against the
// fake server and Samba: sequential loops of vdsmb3c_read_at and
// vdsmb3c_read_full of every call size, a media player's probes and seeks,
// seeks inside and outside the window, reads across the end of the file, a
// file smaller than one window and two files read in alternation.
//
// A script is a list of steps on files 0 (large), 1 (second file) and 2
// (small); run_script checks every count and every byte against the
// server's contents and that nothing past a count is written.
#pragma once
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vdsmb3c.h"

namespace vd3ct {

constexpr long long kRaMiB = 1048576;
constexpr long long kRaKiB = 1024;
// The files every server of these tests holds.
constexpr long long kRaSizes[3] = {20 * kRaMiB + 12345, 3 * kRaMiB + 7, 1000};

struct RaStep {
    int file;
    long long off;
    long long len;
    bool full; // vdsmb3c_read_full, else vdsmb3c_read_at
};
using RaScript = std::vector<RaStep>;

inline void ra_loop(RaScript &s, int file, long long from, long long to, long long step, bool full)
{
    for (long long off = from; off < to; off += step)
        s.push_back({file, off, step, full});
}

// The player: a probe at the start, the end and the middle, then play from
// the start with a seek forward by jump every `every` bytes.
inline RaScript ra_player(long long size, long long call, long long every, long long jump)
{
    RaScript s = {{0, 0, call, false}, {0, size - call, call, false}, {0, size / 2, call, false}};
    long long played = 0;
    for (long long off = 0; off < size;) {
        s.push_back({0, off, call, false});
        off += call;
        played += call;
        if (played % every == 0)
            off += jump;
    }
    return s;
}

struct RaCase {
    const char *name;
    RaScript script;
};

inline std::vector<RaCase> ra_cases()
{
    const long long a = kRaSizes[0], b = kRaSizes[1], c = kRaSizes[2];
    std::vector<RaCase> v;
    for (long long step : {64 * kRaKiB, 256 * kRaKiB, kRaMiB}) {
        RaCase k{step == kRaMiB ? "at_1m" : step == 64 * kRaKiB ? "at_64k" : "at_256k", {}};
        ra_loop(k.script, 0, 0, a, step, false);
        v.push_back(k);
    }
    for (long long step : {kRaMiB, 4 * kRaMiB}) {
        RaCase k{step == kRaMiB ? "full_1m" : "full_4m", {}};
        ra_loop(k.script, 0, 0, a, step, true);
        v.push_back(k);
    }
    v.push_back({"player", ra_player(a, 256 * kRaKiB, 4 * kRaMiB, 2 * kRaMiB)});
    RaCase seeks{"seeks", {}};
    ra_loop(seeks.script, 0, 0, 2 * kRaMiB, 256 * kRaKiB, false);
    seeks.script.push_back({0, 2 * kRaMiB - 100000, 256 * kRaKiB, false}); // back, just behind
    seeks.script.push_back({0, 2 * kRaMiB + 256 * kRaKiB, 256 * kRaKiB, false});
    seeks.script.push_back({0, 3 * kRaMiB, 256 * kRaKiB, false}); // forward inside
    ra_loop(seeks.script, 0, 3 * kRaMiB + 256 * kRaKiB, 5 * kRaMiB, 256 * kRaKiB, false);
    seeks.script.push_back({0, 13 * kRaMiB + 3, 256 * kRaKiB, false}); // forward outside
    ra_loop(seeks.script, 0, 13 * kRaMiB + 3 + 256 * kRaKiB, 15 * kRaMiB, 100000, false);
    seeks.script.push_back({0, kRaMiB + 1, 300000, false}); // back, outside
    ra_loop(seeks.script, 0, kRaMiB + 300001, 3 * kRaMiB, 300000, true);
    v.push_back(seeks);
    RaCase eof{"across_the_end", {}};
    ra_loop(eof.script, 0, a - 3 * kRaMiB - 5, a + kRaMiB, kRaMiB, false);
    eof.script.push_back({0, a - 1000, 64 * kRaKiB, false});
    eof.script.push_back({0, a - 5, kRaMiB, true});
    eof.script.push_back({0, a, 4096, false});
    eof.script.push_back({0, a + 1, 4096, true});
    ra_loop(eof.script, 1, b - 2 * kRaMiB, b + 1, 700000, true);
    v.push_back(eof);
    RaCase small{"small_file", {}};
    ra_loop(small.script, 2, 0, c, 64 * kRaKiB, false);
    ra_loop(small.script, 2, 0, c, 333, false);
    small.script.push_back({2, 10, kRaMiB, true});
    v.push_back(small);
    RaCase two{"two_files", {}};
    for (long long off = 0; off < b; off += 256 * kRaKiB) {
        two.script.push_back({0, off, 256 * kRaKiB, false});
        two.script.push_back({1, off, 256 * kRaKiB, false});
        if (off % kRaMiB == 0)
            two.script.push_back({2, 0, 1000, true});
    }
    for (long long off = 0; off < b; off += kRaMiB) {
        two.script.push_back({0, 8 * kRaMiB + off, kRaMiB, true});
        two.script.push_back({1, off, kRaMiB, true});
    }
    v.push_back(two);
    // A player's seeks: random offsets in and beyond the window, seeks while
    // a grown window is still draining, two handles seeking in turn, and an
    // MP4 demuxer's jump to the index at the end and back.
    unsigned long long x = 0x243F6A8885A308D3ull;
    auto rnd = [&x](long long n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return (long long)(x % (unsigned long long)n);
    };
    RaCase rs{"random_seeks", {}};
    for (int i = 0; i < 24; i++) {
        long long off = i % 3 == 1 && !rs.script.empty()
                            ? rs.script.back().off + 64 * kRaKiB + rnd(512 * kRaKiB) // inside
                            : rnd(a - kRaMiB);
        ra_loop(rs.script, 0, off, off + 4 * 64 * kRaKiB, 64 * kRaKiB, false);
    }
    v.push_back(rs);
    RaCase drain{"seek_during_drain", {}};
    for (int i = 0; i < 4; i++) {
        long long from = rnd(a - 8 * kRaMiB);
        ra_loop(drain.script, 0, from, from + 3 * kRaMiB, 64 * kRaKiB, false);
        drain.script.push_back({0, rnd(a - kRaMiB), 64 * kRaKiB, false});
        drain.script.push_back({0, from, 128 * kRaKiB, false}); // back into the dropped window
    }
    v.push_back(drain);
    RaCase inter{"two_handles_seeking", {}};
    for (int i = 0; i < 12; i++) {
        long long o0 = rnd(a - kRaMiB), o1 = rnd(b - kRaMiB);
        for (long long k = 0; k < 4 * 64 * kRaKiB; k += 64 * kRaKiB) {
            inter.script.push_back({0, o0 + k, 64 * kRaKiB, false});
            inter.script.push_back({1, o1 + k, 64 * kRaKiB, false});
        }
    }
    v.push_back(inter);
    RaCase mp4{"end_and_back", {}};
    for (int i = 0; i < 3; i++) {
        mp4.script.push_back({0, 0, 64 * kRaKiB, false});
        mp4.script.push_back({0, a - 64 * kRaKiB, 64 * kRaKiB, false});
        mp4.script.push_back({0, a - 8, 64 * kRaKiB, false});
        mp4.script.push_back({0, a, 64 * kRaKiB, false});
        ra_loop(mp4.script, 0, 64 * kRaKiB, kRaMiB + 64 * kRaKiB, 64 * kRaKiB, false);
    }
    v.push_back(mp4);
    return v;
}

// expected(file, off, n, out) writes the server's n bytes at off.
using RaExpected = std::function<void(int, long long, size_t, unsigned char *)>;

// Runs a script on the three open handles; "" when every count and byte is
// right, else what went wrong first.
inline std::string run_script(const RaScript &s, const int h[3], const RaExpected &expected)
{
    constexpr size_t kGuard = 64;
    std::vector<unsigned char> buf, want;
    for (size_t i = 0; i < s.size(); i++) {
        const RaStep &st = s[i];
        const long long size = kRaSizes[st.file];
        std::string at = "step " + std::to_string(i) + " (file " + std::to_string(st.file) +
                         " off " + std::to_string(st.off) + " len " + std::to_string(st.len) +
                         (st.full ? " read_full)" : " read_at)");
        buf.assign((size_t)st.len + kGuard, 0xEE);
        long long got = st.full ? vdsmb3c_read_full(h[st.file], st.off, buf.data(), st.len)
                                : vdsmb3c_read_at(h[st.file], st.off, buf.data(), (int)st.len);
        long long n = st.off >= size ? 0 : std::min(st.len, size - st.off);
        if (got != n)
            return at + ": got " + std::to_string(got) + ", expected " + std::to_string(n) + ": " +
                   vdsmb3c_last_error();
        want.resize((size_t)n);
        if (n)
            expected(st.file, st.off, (size_t)n, want.data());
        if (n && memcmp(buf.data(), want.data(), (size_t)n) != 0) {
            for (long long k = 0; k < n; k++)
                if (buf[(size_t)k] != want[(size_t)k])
                    return at + ": first wrong byte at file offset " + std::to_string(st.off + k);
        }
        for (size_t k = (size_t)n; k < buf.size(); k++)
            if (buf[k] != 0xEE)
                return at + ": buffer byte " + std::to_string(k) + " past the count was written";
    }
    return "";
}

// What the calls of a media host give in the middle of a window, recorded
// as text so that the same run with read-ahead off can be compared. The
// share holds films/x.mkv besides the three files; h are their handles,
// name0 the first file's name.
inline std::string host_calls(const char *share, const char *name0, const int h[3])
{
    std::string log;
    std::vector<unsigned char> buf(256 * kRaKiB);
    auto note_read = [&](int hh, long long off, int len) {
        int n = vdsmb3c_read_at(hh, off, buf.data(), len);
        log += "read " + std::to_string(n);
        unsigned sum = 0;
        for (int i = 0; i < n; i++)
            sum = sum * 31 + buf[(size_t)i];
        log += " sum " + std::to_string(sum) + "\n";
    };
    for (long long off = 0; off < kRaMiB; off += 65536)
        note_read(h[0], off, 65536); // READs ahead are in flight now
    auto note_list = [&](const char *folder) {
        int n = vdsmb3c_list(share, folder);
        log += "list " + std::to_string(n) + " " + (n >= 0 ? vdsmb3c_list_json() : "") + "\n";
    };
    note_list("");
    note_read(h[0], kRaMiB, 65536);
    int shares = vdsmb3c_shares();
    log += "shares " + std::to_string(shares) + " " + (shares > 0 ? vdsmb3c_share_name(0) : "") + "\n";
    note_read(h[0], kRaMiB + 65536, 65536);
    int other = vdsmb3c_open(share, "films/x.mkv");
    log += "open " + std::to_string(other > 0) + " size " + std::to_string(vdsmb3c_size(other)) + "\n";
    note_read(other, 0, 65536);
    note_read(h[1], 0, 65536);
    vdsmb3c_close(other);
    note_read(h[0], kRaMiB + 2 * 65536, 65536);
    log += "size " + std::to_string(vdsmb3c_size(h[0])) + "\n";
    std::string report = vdsmb3c_session_json();
    log += "report " + report.substr(0, report.find(",\"readahead_")) + "\n";
    note_read(h[1], 65536, 65536);
    vdsmb3c_close(h[0]); // READs of its window in flight
    note_read(h[0], kRaMiB + 3 * 65536, 65536);
    log += std::string(vdsmb3c_last_error()) + "\n";
    int again = vdsmb3c_open(share, name0);
    note_read(again, kRaMiB + 3 * 65536, 65536);
    note_read(h[1], 2 * 65536, 65536);
    note_list("films");
    vdsmb3c_close(again);
    return log;
}


// Member name of the session report as a number (-1 when missing).
inline long long report_number(const std::string &report, const std::string &name)
{
    std::string key = "\"" + name + "\":";
    size_t p = report.find(key);
    if (p == std::string::npos)
        return -1;
    return std::stoll(report.substr(p + key.size()));
}

} // namespace vd3ct
