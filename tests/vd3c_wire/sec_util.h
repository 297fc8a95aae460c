// Small helpers shared by the message-security and NTLM tests.
#ifndef VD3C_TESTS_SEC_UTIL_H
#define VD3C_TESTS_SEC_UTIL_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "vdsmb3c_internal.h"

namespace sec {

inline std::vector<uint8_t> unhex(const std::string &h)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back((uint8_t)strtoul(h.substr(i, 2).c_str(), nullptr, 16));
    return v;
}

inline std::string hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

template <class C> std::string hex(const C &c) { return hex(c.data(), c.size()); }

// ASCII text in UTF-16LE.
inline std::vector<uint8_t> u16(const std::string &s)
{
    std::vector<uint8_t> v;
    for (char c : s) {
        v.push_back((uint8_t)c);
        v.push_back(0);
    }
    return v;
}

// The bytes of a buffer, then the buffer freed.
inline std::vector<uint8_t> take(vd3c_buf &b)
{
    std::vector<uint8_t> v(b.p ? (const uint8_t *)b.p : nullptr,
                           b.p ? (const uint8_t *)b.p + b.n : nullptr);
    vd3c_buf_free(&b);
    return v;
}

// A plausible SMB2 message: 64-byte header (command, flags, MessageId,
// SessionId) followed by a patterned body.
inline std::vector<uint8_t> smb2_msg(size_t n, unsigned cmd, uint32_t flags, uint64_t mid,
                                     uint64_t sid = 0x1122334455667788ull)
{
    std::vector<uint8_t> m(n, 0);
    if (n < 64)
        return m;
    m[0] = 0xFE;
    m[1] = 'S';
    m[2] = 'M';
    m[3] = 'B';
    vd3c_put16(&m[4], 64);
    vd3c_put16(&m[12], cmd);
    vd3c_put32(&m[16], flags);
    vd3c_put64(&m[24], mid);
    vd3c_put64(&m[40], sid);
    for (size_t i = 64; i < n; i++)
        m[i] = (uint8_t)(i * 7 + 3);
    return m;
}

// Sets the process-wide session record's environment variable for one scope.
struct EnvGuard {
    std::string name;
    bool had;
    std::string old;
    EnvGuard(const char *n, const char *v) : name(n)
    {
        const char *o = getenv(n);
        had = o != nullptr;
        if (had)
            old = o;
        if (v)
            setenv(n, v, 1);
        else
            unsetenv(n);
    }
    ~EnvGuard()
    {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

} // namespace sec

#endif
