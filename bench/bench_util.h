/*
 * Small pieces the benchmarks share: clocks (wall and the process's CPU),
 * an integer option from the command line, a file of xorshift64 bytes, and
 * the local Samba harness with such a file in its "private" (signed) and
 * "secure" (encrypted) shares. Figures only: nothing here asserts.
 */
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "samba.h"

namespace vd3c_bench {

inline double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* User + system time of this process (every thread), in seconds. */
inline double cpu_s()
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

/* The value after the option name on the command line, else def. */
inline int arg_int(int argc, char **argv, const char *name, int def)
{
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], name) == 0)
            return atoi(argv[i + 1]);
    return def;
}

/* Writes size bytes of xorshift64 output from seed to path (8 bytes per
 * step, little end first in memory order); with reuse, a file of that size
 * already there is kept as it is. */
inline bool write_random_file(const std::string &path, long long size, uint64_t seed = 0x9E3779B97F4A7C15ull,
                              bool reuse = true)
{
    struct stat st;
    if (reuse && stat(path.c_str(), &st) == 0 && st.st_size == size)
        return true;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::vector<uint8_t> chunk(1 << 20);
    uint64_t x = seed;
    bool ok = true;
    for (long long done = 0; ok && done < size;) {
        for (size_t i = 0; i < chunk.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(chunk.data() + i, &x, 8);
        }
        size_t n = size - done < (long long)chunk.size() ? (size_t)(size - done) : chunk.size();
        ok = write(fd, chunk.data(), n) == (ssize_t)n;
        done += (long long)n;
    }
    return close(fd) == 0 && ok;
}

/* The harness's smbd with each of names (size bytes, written afresh) in the
 * shares "private" and "secure"; nullptr with the reason on stderr. */
inline const vd3ct::Samba *samba_with_files(const std::vector<std::pair<std::string, long long>> &files)
{
    std::string why;
    const vd3ct::Samba *s = vd3ct::samba_default(&why);
    if (!s) {
        fprintf(stderr, "Samba harness: %s\n", why.c_str());
        return nullptr;
    }
    for (const char *share : {"private", "secure"})
        for (const auto &[name, size] : files)
            if (!write_random_file(s->share_dir(share) + "/" + name, size, 0x9E3779B97F4A7C15ull, false)) {
                fprintf(stderr, "cannot create %s in %s\n", name.c_str(), share);
                return nullptr;
            }
    return s;
}

/* Removes the files samba_with_files wrote. */
inline void remove_files(const vd3ct::Samba *s, const std::vector<std::string> &names)
{
    for (const char *share : {"private", "secure"})
        for (const std::string &n : names)
            unlink((s->share_dir(share) + "/" + n).c_str());
}

} // namespace vd3c_bench
