// Sessions against Samba on the accelerated and on the portable crypto path
// give identical results: signed sessions (GMAC on 3.1.1, CMAC on 3.0.2 and
// on 3.1.1 when asked) on the "private" share, sealed trees (GCM on 3.1.1,
// CCM on 3.0.2) on the "secure" share. Each row reads a fixture file with
// vdsmb3c_read_at (whole file in 64 KiB steps and at odd offsets and
// lengths) and with vdsmb3c_read_full (READs as large as the server allows,
// so messages of several hundred KiB), lists the folder, and compares bytes,
// listing and session report between the two paths.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "samba.h"
#include "vd3c_crypto/accel.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"
#include "session_ref.h"

namespace {

const char *const kEnvVars[] = {"VDSMB3C_DIALECTS", "VDSMB3C_SIGN_CMAC", "VDSMB3C_NOSIGN",
                                "VDSMB3C_KEYEXCH",  "VDSMB3C_TRACE",     "VDSMB3C_DUMP",
                                "VDSMB3C_RDUMP",    "VDSMB3C_PREAUTH_FINAL"};

// Clears the library's switches for one test and restores them after.
class EnvScope {
public:
    EnvScope()
    {
        for (const char *k : kEnvVars) {
            const char *v = getenv(k);
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(k);
        }
    }
    ~EnvScope()
    {
        size_t i = 0;
        for (const char *k : kEnvVars) {
            if (saved_[i])
                setenv(k, saved_[i]->c_str(), 1);
            else
                unsetenv(k);
            i++;
        }
    }

private:
    std::vector<std::optional<std::string>> saved_;
};

// 3 MiB and an odd tail: many 64 KiB READs, a last partial cipher block.
constexpr size_t kFileSize = 3 * 1024 * 1024 + 12345;
const char kFileName[] = "vd3c-crypto-paths.bin";

std::vector<uint8_t> fixture_bytes()
{
    std::vector<uint8_t> v(kFileSize);
    std::mt19937_64 g(0x5a3ba0c7f1e2d3c4ULL);
    for (size_t i = 0; i < v.size(); i += 8) {
        uint64_t x = g();
        for (size_t k = 0; k < 8 && i + k < v.size(); k++)
            v[i + k] = static_cast<uint8_t>(x >> (8 * k));
    }
    return v;
}

bool write_file(const std::string &path, const std::vector<uint8_t> &d)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(d.data(), 1, d.size(), f) == d.size();
    return fclose(f) == 0 && ok;
}

struct Row {
    const char *label;
    const char *dialects;  // VDSMB3C_DIALECTS
    bool sign_cmac;        // VDSMB3C_SIGN_CMAC
    const char *share;
    int dialect, sign_algo, cipher_algo;
    bool sealed;           // the tree is encrypted
};

const Row kRows[] = {
    {"smb311_gmac_signed", "311", false, "private", 0x0311, VD3C_SIGN_GMAC, VD3C_CIPHER_GCM,
     false},
    {"smb311_cmac_signed", "311", true, "private", 0x0311, VD3C_SIGN_CMAC, VD3C_CIPHER_GCM, false},
    {"smb302_cmac_signed", "302", false, "private", 0x0302, VD3C_SIGN_CMAC, VD3C_CIPHER_CCM,
     false},
    {"smb311_gcm_sealed", "311", false, "secure", 0x0311, VD3C_SIGN_GMAC, VD3C_CIPHER_GCM, true},
    {"smb302_ccm_sealed", "302", false, "secure", 0x0302, VD3C_SIGN_CMAC, VD3C_CIPHER_CCM, true},
};

// What one session saw.
struct Seen {
    std::string report, listing, error;
    std::vector<uint8_t> by_read_at, by_read_full, odd;
    int64_t signs = 0;
    long long frames = 0;
};

// Odd ranges read with vdsmb3c_read_at: offset, length (one call each,
// looped until filled or the end).
constexpr long long kEnd = static_cast<long long>(kFileSize);
const std::pair<long long, int> kOdd[] = {
    {0, 1},         {1, 15},      {15, 17},        {12345, 70001}, {65535, 65537},
    {1048575, 3},   {kEnd - 7, 100}, {kEnd, 10},   {2000003, 65536}};

Seen run_session(const vd3ct::Samba *s, const Row &row)
{
    Seen r;
    setenv("VDSMB3C_DIALECTS", row.dialects, 1);
    if (row.sign_cmac)
        setenv("VDSMB3C_SIGN_CMAC", "1", 1);
    else
        unsetenv("VDSMB3C_SIGN_CMAC");
    vdsmb3c_use_sockets();
    if (vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(), vd3ct::samba_password()) !=
        0) {
        r.error = std::string("connect: ") + vdsmb3c_last_error();
        return r;
    }
    int64_t signs0 = vd3ct_ses()->conn.signs_sent;
    long long frames0 = vdsmb3c_frame_count();
    int h = vdsmb3c_open(row.share, kFileName);
    if (h <= 0) {
        r.error = std::string("open: ") + vdsmb3c_last_error() + "\n" + s->log_tail();
        vdsmb3c_disconnect();
        return r;
    }
    long long size = vdsmb3c_size(h);
    std::vector<uint8_t> buf(static_cast<size_t>(size > 0 ? size : 0));
    size_t got = 0;
    while (got < buf.size()) {
        int n = vdsmb3c_read_at(h, static_cast<long long>(got), buf.data() + got, 65536);
        if (n <= 0) {
            r.error = "read_at at " + std::to_string(got) + ": " + std::to_string(n) + " " +
                      vdsmb3c_last_error();
            break;
        }
        got += static_cast<size_t>(n);
    }
    buf.resize(got);
    r.by_read_at = buf;
    for (const auto &o : kOdd) {
        std::vector<uint8_t> part(static_cast<size_t>(o.second));
        int filled = 0;
        while (filled < o.second) {
            int n = vdsmb3c_read_at(h, o.first + filled, part.data() + filled, o.second - filled);
            if (n < 0)
                r.error += "odd read: " + std::string(vdsmb3c_last_error()) + "\n";
            if (n <= 0)
                break;
            filled += n;
        }
        r.odd.insert(r.odd.end(), part.begin(), part.begin() + filled);
    }
    std::vector<uint8_t> whole(buf.size() + 1);
    long long nf = vdsmb3c_read_full(h, 0, whole.data(), static_cast<long long>(whole.size()));
    if (nf < 0)
        r.error += std::string("read_full: ") + vdsmb3c_last_error() + "\n";
    else
        whole.resize(static_cast<size_t>(nf));
    r.by_read_full = whole;
    vdsmb3c_close(h);
    if (vdsmb3c_list(row.share, "") < 0)
        r.error += std::string("list: ") + vdsmb3c_last_error() + "\n";
    else
        r.listing = vdsmb3c_list_json();
    r.report = vdsmb3c_session_json();
    // What read-ahead fetched depends on when replies arrived, not on the
    // crypto path: only its bound is compared.
    size_t ra = r.report.find(",\"readahead_fetched\"");
    if (ra != std::string::npos)
        r.report.erase(ra, r.report.size() - 1 - ra);
    r.signs = vd3ct_ses()->conn.signs_sent - signs0;
    r.frames = vdsmb3c_frame_count() - frames0;
    EXPECT_EQ(vd3ct_ses()->conn.dialect, row.dialect) << row.label;
    EXPECT_EQ(vd3ct_ses()->s.signing_on, 1) << row.label;
    EXPECT_EQ(vd3ct_ses()->conn.sign_algo, row.sign_algo) << row.label;
    EXPECT_EQ(vd3ct_ses()->conn.cipher_algo, row.cipher_algo) << row.label;
    bool sealed = false;
    for (const vd3c_tree &t : vd3ct_ses()->s.trees)
        if (t.used && t.encrypt)
            sealed = true;
    EXPECT_EQ(sealed, row.sealed) << row.label;
    vdsmb3c_disconnect();
    return r;
}

class SambaCryptoPaths : public testing::TestWithParam<Row> {
protected:
    static const vd3ct::Samba *s_;
    static std::vector<uint8_t> file_;
    static std::string why_;

    static void SetUpTestSuite()
    {
        s_ = vd3ct::samba_default(&why_);
        if (!s_)
            return;
        file_ = fixture_bytes();
        for (const char *share : {"private", "secure"})
            if (!write_file(s_->share_dir(share) + "/" + kFileName, file_))
                why_ = std::string("cannot write the fixture into ") + s_->share_dir(share);
    }
    static void TearDownTestSuite()
    {
        if (s_)
            for (const char *share : {"private", "secure"})
                unlink((s_->share_dir(share) + "/" + kFileName).c_str());
        vd3c_crypto_force_portable(0);
    }
    void TearDown() override { vd3c_crypto_force_portable(0); }

    EnvScope env_;
};

const vd3ct::Samba *SambaCryptoPaths::s_ = nullptr;
std::vector<uint8_t> SambaCryptoPaths::file_;
std::string SambaCryptoPaths::why_;

std::vector<uint8_t> odd_expected(const std::vector<uint8_t> &f)
{
    std::vector<uint8_t> v;
    for (const auto &o : kOdd) {
        size_t from = static_cast<size_t>(o.first);
        if (from >= f.size())
            continue;
        size_t to = std::min(f.size(), from + static_cast<size_t>(o.second));
        v.insert(v.end(), f.begin() + static_cast<long>(from), f.begin() + static_cast<long>(to));
    }
    return v;
}

TEST_P(SambaCryptoPaths, SameBytesOnBothPaths)
{
    ASSERT_NE(s_, nullptr) << why_;
    ASSERT_TRUE(why_.empty()) << why_;
    const Row &row = GetParam();

    vd3c_crypto_force_portable(1);
    ASSERT_STREQ(vd3c_crypto_path(), "portable");
    Seen port = run_session(s_, row);
    vd3c_crypto_force_portable(0);
    bool accel = vd3c_crypto_accel() != 0;
    Seen acc = run_session(s_, row);

    ASSERT_EQ(port.error, "") << "portable path\n" << s_->log_tail();
    ASSERT_EQ(acc.error, "") << vd3c_crypto_path() << " path\n" << s_->log_tail();
    // The file as it is on disk, on both paths, by both read functions.
    std::vector<uint8_t> odd = odd_expected(file_);
    EXPECT_TRUE(port.by_read_at == file_) << "portable read_at: " << port.by_read_at.size();
    EXPECT_TRUE(acc.by_read_at == file_) << "accelerated read_at: " << acc.by_read_at.size();
    EXPECT_TRUE(port.by_read_full == file_) << "portable read_full: " << port.by_read_full.size();
    EXPECT_TRUE(acc.by_read_full == file_) << "accelerated read_full: " << acc.by_read_full.size();
    EXPECT_TRUE(port.odd == odd) << "portable odd ranges: " << port.odd.size();
    EXPECT_TRUE(acc.odd == odd) << "accelerated odd ranges: " << acc.odd.size();
    // The same session description and listing, the same signed traffic.
    EXPECT_EQ(port.report, acc.report);
    EXPECT_EQ(port.listing, acc.listing);
    EXPECT_NE(port.listing.find(kFileName), std::string::npos) << port.listing;
    // The same signing on both paths: how many READs read-ahead sends
    // follows the measured path (when replies arrived), not the crypto.
    EXPECT_EQ(port.signs == port.frames, acc.signs == acc.frames) << port.signs << " " << acc.signs;
    EXPECT_EQ(port.signs == 0, acc.signs == 0);
    if (!row.sealed) {
        EXPECT_GT(port.signs, 0);
    }
    if (!accel)
        GTEST_SKIP() << "no accelerated path here: both sessions ran portable";
}

INSTANTIATE_TEST_SUITE_P(Rows, SambaCryptoPaths, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row> &i) {
                             return std::string(i.param.label);
                         });

} // namespace
