/*
 * The read patterns of the read-ahead benchmarks (bench/read_samba.cpp on
 * 127.0.0.1, the latency lab of bench/read_full.cpp), on a handle the
 * caller opened on a connected session:
 *  - sequential loops of vdsmb3c_read_at (64 KiB, 256 KiB, 1 MiB calls) and
 *    of vdsmb3c_read_full (1 MiB, 4 MiB calls), and one whole-file
 *    vdsmb3c_read_full;
 *  - a media player: 256 KiB at the start, at the end and in the middle,
 *    then play from the start in 256 KiB calls with a seek forward by 8 MiB
 *    every 16 MiB played; the time to the first byte after each seek, the
 *    rate between seeks, and the bytes fetched but never delivered.
 * Figures only: nothing here asserts.
 */
#pragma once
#include <stdio.h>
#include <time.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "vdsmb3c.h"

namespace rab {

using vd3c_bench::now_s;

struct Loop {
    const char *label;
    long long step; /* bytes per call; 0: one call for the whole file */
    bool full;      /* vdsmb3c_read_full, else vdsmb3c_read_at */
};

const Loop kLoops[] = {
    {"at 64K", 64 << 10, false}, {"at 256K", 256 << 10, false}, {"at 1M", 1 << 20, false},
    {"full 1M", 1 << 20, true},  {"full 4M", 4 << 20, true},    {"full once", 0, true},
};
constexpr int kNLoops = sizeof kLoops / sizeof kLoops[0];

/* MB/s (10^6 bytes/s) of reading [0, bytes) of handle h with the loop; -1
 * on a failure (message on stderr). buf holds at least bytes. */
inline double run_loop(int h, const Loop &l, long long bytes, unsigned char *buf)
{
    double t0 = now_s();
    long long off = 0;
    while (off < bytes) {
        long long want = l.step ? l.step : bytes;
        if (want > bytes - off)
            want = bytes - off;
        long long n = l.full ? vdsmb3c_read_full(h, off, buf + off, want)
                             : vdsmb3c_read_at(h, off, buf + off, (int)want);
        if (n <= 0) {
            fprintf(stderr, "%s at %lld: %lld %s\n", l.label, off, n, vdsmb3c_last_error());
            return -1;
        }
        off += n;
    }
    double t = now_s() - t0;
    return t > 0 ? (double)bytes / t / 1e6 : -1;
}

/* A number member of the session report, -1 when missing. */
inline long long report_number(const char *name)
{
    std::string r = vdsmb3c_session_json();
    std::string key = std::string("\"") + name + "\":";
    size_t p = r.find(key);
    return p == std::string::npos ? -1 : std::stoll(r.substr(p + key.size()));
}

struct Player {
    std::vector<double> first_ms; /* time of the first call after each seek */
    double sustained = -1;        /* MB/s of the other calls */
    long long seeks = 0;
    long long wasted = 0;         /* bytes fetched and never delivered */
    long long peak = 0, bound = 0;
    bool ok = false;
};

inline Player run_player(int h, long long size)
{
    constexpr long long kCall = 256 << 10, kEvery = 16ll << 20, kJump = 8ll << 20;
    Player p;
    std::vector<unsigned char> buf((size_t)kCall);
    long long wasted0 = report_number("readahead_wasted");
    double steady_t = 0;
    long long steady_b = 0;
    auto call = [&](long long off, bool first) {
        double t0 = now_s();
        int n = vdsmb3c_read_at(h, off, buf.data(), (int)kCall);
        double t = now_s() - t0;
        if (n <= 0) {
            fprintf(stderr, "player at %lld: %d %s\n", off, n, vdsmb3c_last_error());
            return false;
        }
        if (first) {
            p.first_ms.push_back(t * 1e3);
        } else {
            steady_t += t;
            steady_b += n;
        }
        return true;
    };
    if (!call(0, true) || !call(size - kCall, true) || !call(size / 2, true))
        return p;
    bool first = true;
    long long played = 0;
    for (long long off = 0; off < size;) {
        if (!call(off, first))
            return p;
        first = false;
        off += kCall;
        played += kCall;
        if (played % kEvery == 0 && off + kJump < size) {
            off += kJump;
            first = true;
        }
    }
    p.seeks = (long long)p.first_ms.size() - 1; /* the very first call is no seek */
    p.sustained = steady_t > 0 ? (double)steady_b / steady_t / 1e6 : -1;
    p.wasted = report_number("readahead_wasted") - wasted0;
    p.peak = report_number("readahead_peak");
    p.bound = report_number("readahead_bound");
    p.ok = true;
    return p;
}

inline std::string ms_list(const std::vector<double> &v)
{
    std::string s;
    char b[32];
    for (double x : v) {
        snprintf(b, sizeof b, "%s%.1f", s.empty() ? "" : " ", x);
        s += b;
    }
    return s;
}

} // namespace rab
