// Sealed READ replies decrypted straight into the caller's buffer, against
// Samba through the tampering relay: a 3.1.1 session on the "secure" share
// (AES-GCM) reads a file with vdsmb3c_read_full and with vdsmb3c_read_at
// (read-ahead off), once untouched, then 64 KiB in one READ with one bit
// of the sealed reply flipped in the file's data or in the SMB2 header. A flipped reply
// fails the call with the decryption failure named, and the caller's buffer
// holds none of the file's bytes afterwards (the plaintext decrypted there
// before the tag was checked is wiped). Both crypto paths.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "relay.h"
#include "samba.h"
#include "vd3c_crypto/accel.h"
#include "vdsmb3c.h"

namespace {

constexpr size_t kSize = 256 * 1024;
const char kName[] = "vd3c-sealed-tamper.bin";
constexpr long kTf = 52;        // TRANSFORM_HEADER
constexpr long kReadHead = 80;  // SMB2 header + READ response up to its data
// The tampered reads ask for one READ's worth (one credit), so the reply
// the relay changes is the only one whose data could reach the buffer.
constexpr size_t kOneRead = 65536;

std::vector<uint8_t> file_bytes()
{
    std::vector<uint8_t> v(kSize);
    std::mt19937_64 g(0x7a3e5eed1234ULL);
    for (auto &b : v)
        b = static_cast<uint8_t>(g());
    return v;
}

// Bytes of got equal to the file at the same place (about 1 in 256 by
// chance).
size_t same(const std::vector<uint8_t> &got, const std::vector<uint8_t> &f)
{
    size_t n = 0;
    for (size_t i = 0; i < got.size() && i < f.size(); i++)
        n += got[i] == f[i];
    return n;
}

class SealedReadTamper : public testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite()
    {
        s_ = vd3ct::samba_default(&why_);
        if (!s_)
            return;
        file_ = file_bytes();
        std::string path = s_->share_dir("secure") + "/" + kName;
        FILE *f = fopen(path.c_str(), "wb");
        if (!f || fwrite(file_.data(), 1, file_.size(), f) != file_.size())
            why_ = "cannot write " + path;
        if (f)
            fclose(f);
    }
    static void TearDownTestSuite()
    {
        if (s_)
            unlink((s_->share_dir("secure") + "/" + kName).c_str());
    }
    void SetUp() override
    {
        ASSERT_NE(s_, nullptr) << why_;
        ASSERT_TRUE(why_.empty()) << why_;
        vd3c_crypto_force_portable(GetParam() == 0);
        if (GetParam() == 1 && vd3c_crypto_accel() == 0)
            GTEST_SKIP() << "no accelerated path here";
        setenv("VDSMB3C_DIALECTS", "311", 1);
        setenv("VDSMB3C_READAHEAD", "0", 1); // one READ in flight: the relay's rule hits it
    }
    void TearDown() override
    {
        unsetenv("VDSMB3C_DIALECTS");
        unsetenv("VDSMB3C_READAHEAD");
        vd3c_crypto_force_portable(0);
    }

    // Reads the file through a relay that flips the bit at flip (-1: none)
    // of the first sealed READ reply; the call's result, the buffer after.
    // flipped: the bit was flipped (the relay lets an interim reply too
    // short for the offset pass and changes the final one).
    long long read_through(long flip, bool full, size_t len, std::vector<uint8_t> &buf,
                           std::string &err, int &fired, bool &flipped)
    {
        vd3ct::Relay relay(s_->port);
        vd3ct::Relay::Rule r;
        r.command = vd3ct::kSmb2Read;
        r.sealed_only = true;
        r.action = vd3ct::Relay::Action::EditReply;
        r.flip_sealed_at = flip;
        int rule = relay.add(r);
        vdsmb3c_use_sockets();
        if (vdsmb3c_connect("127.0.0.1", relay.port(), "", vd3ct::samba_user(),
                            vd3ct::samba_password()) != 0) {
            err = std::string("connect: ") + vdsmb3c_last_error();
            return -1000;
        }
        int h = vdsmb3c_open("secure", kName);
        if (h <= 0) {
            err = std::string("open: ") + vdsmb3c_last_error();
            vdsmb3c_disconnect();
            return -1000;
        }
        buf.assign(kSize, 0xA5);
        long long got = full ? vdsmb3c_read_full(h, 0, buf.data(), static_cast<long long>(len))
                             : vdsmb3c_read_at(h, 0, buf.data(), static_cast<int>(len));
        err = vdsmb3c_last_error();
        vdsmb3c_close(h);
        vdsmb3c_disconnect();
        fired = relay.fired(rule);
        log = relay.log();
        flipped = log.find("bit flipped") != std::string::npos;
        return got;
    }

    std::string log; // the relay's, of the last read_through
    static const vd3ct::Samba *s_;
    static std::vector<uint8_t> file_;
    static std::string why_;
};

const vd3ct::Samba *SealedReadTamper::s_ = nullptr;
std::vector<uint8_t> SealedReadTamper::file_;
std::string SealedReadTamper::why_;

TEST_P(SealedReadTamper, UntouchedRepliesLandWhole)
{
    for (bool full : {true, false}) {
        std::vector<uint8_t> buf;
        std::string err;
        int fired = 0;
        bool flipped = false;
        const size_t want = full ? kSize : 65536;
        long long got = read_through(-1, full, want, buf, err, fired, flipped);
        ASSERT_EQ(got, static_cast<long long>(want)) << err << "\n" << s_->log_tail();
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<long>(want), file_.begin()));
        if (!full) { // nothing written past the count
            EXPECT_EQ(buf[65536], 0xA5);
        }
    }
}

TEST_P(SealedReadTamper, AFlippedBitFailsAndLeavesNoPlaintext)
{
    struct Case {
        const char *what;
        long at;
    };
    const Case cases[] = {
        {"data", kTf + kReadHead + 4097},
        {"header", kTf + 30},
        {"last data byte", kTf + kReadHead + 65535},
    };
    for (bool full : {true, false}) {
        for (const Case &c : cases) {
            std::vector<uint8_t> buf;
            std::string err;
            int fired = 0;
            bool flipped = false;
            long long got = read_through(c.at, full, kOneRead, buf, err, fired, flipped);
            ASSERT_EQ(fired, 1) << c.what;
            ASSERT_TRUE(flipped) << c.what << ": the relay never reached the offset\n" << log;
            EXPECT_LT(got, 0) << c.what << (full ? " read_full" : " read_at");
            EXPECT_NE(err.find("decrypt"), std::string::npos) << c.what << ": " << err;
            EXPECT_LT(same(buf, file_), kSize / 64)
                << c.what << (full ? " read_full" : " read_at") << ": plaintext left behind";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, SealedReadTamper, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int> &i) {
                             return std::string(i.param ? "accel" : "portable");
                         });

} // namespace
