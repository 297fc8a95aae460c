/* Small helpers shared by the crypto tests. */
#ifndef VD3C_CRYPTO_TEST_UTIL_H
#define VD3C_CRYPTO_TEST_UTIL_H

#include <gtest/gtest.h>

#include <stdint.h>
#include <random>
#include <string>
#include <vector>

#include "vd3c_crypto/accel.h"
#include "vdsmb3c_internal.h"

namespace ctu {

/* Random bytes from a fixed seed, for reproducible differential tests. */
struct RandomBytes {
    std::mt19937_64 g;
    explicit RandomBytes(uint64_t seed) : g(seed) {}
    std::vector<uint8_t> bytes(size_t n)
    {
        std::vector<uint8_t> v(n);
        for (auto &b : v)
            b = static_cast<uint8_t>(g());
        return v;
    }
};

inline std::string hex(const uint8_t *d, size_t n)
{
    static const char dig[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += dig[d[i] >> 4];
        s += dig[d[i] & 15];
    }
    return s;
}

inline std::string hex(const std::vector<uint8_t> &v) { return hex(v.data(), v.size()); }

inline std::vector<uint8_t> unhex(const std::string &s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return v;
}

inline std::vector<uint8_t> bytes(const char *s)
{
    std::string t(s);
    return std::vector<uint8_t>(t.begin(), t.end());
}

/* Byte k is (k * mul + add) mod 256. */
inline std::vector<uint8_t> pattern(size_t n, unsigned mul = 31, unsigned add = 7)
{
    std::vector<uint8_t> v(n);
    for (size_t k = 0; k < n; k++)
        v[k] = static_cast<uint8_t>(k * mul + add);
    return v;
}

/* The two implementations behind the crypto interfaces. */
enum class Path { Portable, Accelerated };

/* Selects the path for the duration of one test; the accelerated instance
 * is skipped where the processor lacks the extensions (or the environment
 * variable VDSMB3C_CRYPTO_PORTABLE keeps the process portable). */
class BothPaths : public testing::TestWithParam<Path> {
protected:
    void SetUp() override
    {
        vd3c_crypto_force_portable(GetParam() == Path::Portable);
        if (GetParam() == Path::Accelerated && vd3c_crypto_accel() == 0)
            GTEST_SKIP() << "no accelerated path here (processor, or VDSMB3C_CRYPTO_PORTABLE)";
    }
    void TearDown() override { vd3c_crypto_force_portable(0); }
};

inline std::string path_name(const testing::TestParamInfo<Path> &i)
{
    return i.param == Path::Portable ? "Portable" : "Accelerated";
}

} // namespace ctu

/* Declares the fixture of a test suite whose TEST_P cases run once on each
 * path. */
#define VD3C_ON_BOTH_PATHS(suite)                                                              \
    class suite : public ctu::BothPaths {};                                                    \
    INSTANTIATE_TEST_SUITE_P(Paths, suite,                                                     \
                             testing::Values(ctu::Path::Portable, ctu::Path::Accelerated),     \
                             ctu::path_name)

#endif
