/*
 * The streaming GCM open (vd3ck_gcm_open_init/_update/_final) against the
 * one-shot seal and open, on both paths and both key sizes: random lengths
 * (every remainder modulo 16 and 128), random pieces of whole blocks, in
 * place and into another buffer; a changed tag, ciphertext byte or
 * associated-data byte fails; a piece after a short one is refused.
 */
#include <gtest/gtest.h>

#include <random>
#include <string.h>
#include <vector>

#include "crypto_test_util.h"

using namespace ctu;

namespace {

// Checks the streaming GCM open by sealing random messages and opening them again piece by piece.
// The fixture's seal() draws key, nonce, associated data and plaintext into one of these structs,
// and open_pieces() runs init, updates and final over it, in that order. The cases then compare
// plaintext and return codes. The fixture's parameter picks the path: 0 forces the portable one, 1
// needs acceleration.
struct Sealed {
    std::vector<uint8_t> key, iv, aad, plain, ct, tag;
};

class GcmStream : public testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        vd3c_crypto_force_portable(GetParam() == 0);
        if (GetParam() == 1 && vd3c_crypto_accel() == 0)
            GTEST_SKIP() << "no accelerated path here";
    }
    void TearDown() override { vd3c_crypto_force_portable(0); }
    RandomBytes rnd{0x6a5c0ffee1234ULL};
    // Piece sizes and data come from one seeded sequence, so an extra draw anywhere changes every
    // later length and byte.
    std::mt19937_64 &g = rnd.g;
    std::vector<uint8_t> bytes(size_t n) { return rnd.bytes(n); }
    Sealed seal(size_t n, size_t klen)
    {
        Sealed s{bytes(klen), bytes(12), bytes(32), bytes(n), {}, std::vector<uint8_t>(16)};
        // vd3ck_gcm_seal encrypts in place, so ct starts as a copy and plain stays intact for the
        // comparison.
        s.ct = s.plain;
        vd3ck_gcm_ctx c;
        vd3ck_gcm_init_key(&c, s.key.data(), klen);
        vd3ck_gcm_seal(&c, s.iv.data(), s.aad.data(), s.aad.size(), s.ct.data(), n, s.tag.data());
        return s;
    }
    /* Opens s in random whole-block pieces into out; the final's result. */
    int open_pieces(const Sealed &s, const uint8_t *in, uint8_t *out)
    {
        vd3ck_gcm_ctx c;
        vd3ck_gcm_init_key(&c, s.key.data(), s.key.size());
        vd3ck_gcm_open_st st;
        vd3ck_gcm_open_init(&st, &c, s.iv.data(), s.aad.data(), s.aad.size());
        size_t off = 0, n = s.ct.size();
        while (off < n) {
            // A piece is 1 to 40 blocks, or the whole rest, so only the last can be a partial
            // block. With n 100, a draw of 3 blocks takes 48 bytes; a next draw of 5 (80 bytes)
            // exceeds the 52 left and takes 52. With n 0 no update runs before the final.
            size_t take = 16 * (1 + g() % 40);
            if (take > n - off || g() % 4 == 0)
                take = n - off;
            EXPECT_EQ(vd3ck_gcm_open_update(&st, in + off, out + off, take), 0);
            off += take;
        }
        return vd3ck_gcm_open_final(&st, s.tag.data());
    }
};

TEST_P(GcmStream, PiecesOpenWhatSealSealed)
{
    // The step is 1 below 40, then 2 below 80, and so on, so short lengths are all tried.
    for (size_t n = 0; n < 700; n += 1 + n / 40) {
        for (size_t klen : {size_t{16}, size_t{32}}) {
            const Sealed s = seal(n, klen);
            std::vector<uint8_t> out(n + 1, 0xEE);
            ASSERT_EQ(open_pieces(s, s.ct.data(), out.data()), 0) << "length " << n;
            ASSERT_EQ(hex(out.data(), n), hex(s.plain)) << "length " << n;
            ASSERT_EQ(out[n], 0xEE) << "written past the end";
            std::vector<uint8_t> inplace = s.ct;
            ASSERT_EQ(open_pieces(s, inplace.data(), inplace.data()), 0);
            ASSERT_EQ(hex(inplace), hex(s.plain));
        }
    }
}

TEST_P(GcmStream, AnyChangeFails)
{
    for (size_t n : {size_t{0}, size_t{17}, size_t{80}, size_t{1000}, size_t{65536 + 80}}) {
        Sealed s = seal(n, 16);
        std::vector<uint8_t> out(n);
        for (int what = 0; what < 3; what++) {
            // A fresh copy keeps it to one change per open. With n 0 there is no ciphertext byte,
            // so case 1 alters the associated data instead.
            Sealed t = s;
            if (what == 0)
                t.tag[g() % 16] ^= 1;
            else if (what == 1 && n > 0)
                t.ct[g() % n] ^= 0x80;
            else
                t.aad[g() % t.aad.size()] ^= 4;
            ASSERT_EQ(open_pieces(t, t.ct.data(), out.data()), -1) << n << " " << what;
        }
    }
}

TEST_P(GcmStream, PieceAfterAShortOneIsRefused)
{
    const Sealed s = seal(64, 16);
    vd3ck_gcm_ctx c;
    vd3ck_gcm_init_key(&c, s.key.data(), 16);
    vd3ck_gcm_open_st st;
    std::vector<uint8_t> out(64);
    vd3ck_gcm_open_init(&st, &c, s.iv.data(), s.aad.data(), s.aad.size());
    // 20 bytes are one block and 4 over, which ends the stream; the remaining 44 are refused, and
    // the final then fails even with the right tag.
    ASSERT_EQ(vd3ck_gcm_open_update(&st, s.ct.data(), out.data(), 20), 0);
    ASSERT_EQ(vd3ck_gcm_open_update(&st, s.ct.data() + 20, out.data() + 20, 44), -1);
    ASSERT_EQ(vd3ck_gcm_open_final(&st, s.tag.data()), -1);
}

INSTANTIATE_TEST_SUITE_P(Paths, GcmStream, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int> &i) {
                             return std::string(i.param ? "accel" : "portable");
                         });

} // namespace
