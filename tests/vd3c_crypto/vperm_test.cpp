/*
 * The portable path's two AES cores against each other: the byte-shuffle
 * one-block AES (aes_vperm.cpp, SSSE3 or AArch64 TBL) and the bitsliced one
 * (aes_ct64.cpp), on random AES-128 and AES-256 keys, for single blocks,
 * runs of blocks, the CBC-MAC chain, and whole CMAC and CCM messages of
 * every length up to 300 bytes (with split CMAC updates).
 */
#include <gtest/gtest.h>

#include <random>
#include <string.h>
#include <vector>

#include "crypto_test_util.h"

using namespace ctu;

namespace {

// Runs the same random input through the byte-shuffle AES and the bitsliced one and requires equal
// bytes. The fixture forces the portable path, and vd3ck_aes_vperm_disable() then switches between
// the two cores inside a test. One case compares raw blocks and the CBC-MAC chain, the other whole
// CMAC and CCM messages through both().
class Vperm : public testing::Test {
protected:
    void SetUp() override
    {
        vd3c_crypto_force_portable(1);
        vd3ck_aes_vperm_disable(0);
        if (!vd3ck_aes_vperm_ok())
            GTEST_SKIP() << "no byte-shuffle instructions on this processor";
    }
    void TearDown() override
    {
        // Neither switch belongs to a context, so a setting left by a test that ended early would
        // carry over into the next one.
        vd3ck_aes_vperm_disable(0);
        vd3c_crypto_force_portable(0);
    }
    RandomBytes rnd{0x5eed0fa35b1e5ULL};
    std::mt19937_64 &g = rnd.g;
    std::vector<uint8_t> bytes(size_t n) { return rnd.bytes(n); }
};

/* f() once with the byte-shuffle core and once with the bitsliced one. */
template <typename F>
void both(F f, std::vector<uint8_t> &shuffle, std::vector<uint8_t> &sliced)
{
    // f runs twice and must see the same input both times, so it may not draw from the generator
    // or change what it captures.
    vd3ck_aes_vperm_disable(0);
    shuffle = f();
    vd3ck_aes_vperm_disable(1);
    sliced = f();
    vd3ck_aes_vperm_disable(0);
}

void setkey(vd3ck_aes_ctx *c, const std::vector<uint8_t> &key)
{
    // Every length but 32 is taken as AES-128, so the vector must hold at least 16 bytes.
    if (key.size() == 32)
        vd3ck_aes256_setkey(c, key.data());
    else
        vd3ck_aes128_setkey(c, key.data());
}

TEST_F(Vperm, BlocksAndChainMatchTheBitslicedCore)
{
    for (int round = 0; round < 40; round++) {
        const auto key = bytes(round % 2 ? 32 : 16);
        // Key size repeats every 2 rounds and block count every 11, so 40 rounds pair each count
        // from 1 to 11 with both key sizes.
        const size_t nblk = 1 + round % 11;
        const auto in = bytes(16 * nblk);
        vd3ck_aes_ctx c;
        setkey(&c, key);
        // Confirms that the forced portable path took effect on this context before the two cores
        // share it.
        ASSERT_EQ(c.accel, 0);
        std::vector<uint8_t> a(in.size()), b(in.size());
        vd3ck_aes_vperm_blocks(&c, in.data(), a.data(), nblk);
        // The single-block call below also gets the AES-256 contexts, in spite of its name.
        vd3ck_aes_vperm_disable(1);
        for (size_t i = 0; i < nblk; i++)
            vd3ck_aes128_encrypt(&c, in.data() + 16 * i, b.data() + 16 * i);
        vd3ck_aes_vperm_disable(0);
        ASSERT_EQ(hex(a), hex(b)) << "round " << round;

        // Both chains start from the same random value, not zero, and are updated in place.
        std::vector<uint8_t> m1 = bytes(16), m2 = m1;
        vd3ck_aes_vperm_cbcmac(&c, m1.data(), in.data(), nblk);
        vd3ck_aes_vperm_disable(1);
        vd3ck_cbcmac_port(&c, m2.data(), in.data(), nblk);
        vd3ck_aes_vperm_disable(0);
        ASSERT_EQ(hex(m1), hex(m2)) << "round " << round;
    }
}

TEST_F(Vperm, CmacAndCcmMatchTheBitslicedCore)
{
    for (size_t n = 0; n <= 300; n++) {
        const auto key = bytes(n % 3 == 0 ? 32 : 16);
        const auto msg = bytes(n);
        const auto aad = bytes(n % 37);
        const auto nonce = bytes(11);
        // The split may be 0 or n, so either CMAC update can be empty.
        const size_t split = n ? static_cast<size_t>(g() % (n + 1)) : 0;
        std::vector<uint8_t> x, y;
        both(
            [&] {
                vd3ck_cmac_ctx c;
                // CMAC takes a 16-byte key here, so a 32-byte one is cut to its first half.
                std::vector<uint8_t> k16(key.begin(), key.begin() + 16), out(16);
                vd3ck_cmac_init(&c, k16.data());
                vd3ck_cmac_update(&c, msg.data(), split);
                vd3ck_cmac_update(&c, msg.data() + split, n - split);
                vd3ck_cmac_final(&c, out.data());
                return out;
            },
            x, y);
        ASSERT_EQ(hex(x), hex(y)) << "cmac, length " << n;
        both(
            [&] {
                vd3ck_ccm_ctx c;
                vd3ck_ccm_init_key(&c, key.data(), key.size());
                std::vector<uint8_t> d = msg, tag(16);
                vd3ck_ccm_seal(&c, nonce.data(), aad.data(), aad.size(), d.data(), n, tag.data());
                // Ciphertext and tag are joined, n + 16 bytes, so one comparison covers both.
                d.insert(d.end(), tag.begin(), tag.end());
                return d;
            },
            x, y);
        ASSERT_EQ(hex(x), hex(y)) << "ccm, length " << n;
        /* The sealed message opens on the other core. */
        vd3ck_aes_vperm_disable(n % 2);
        vd3ck_ccm_ctx c;
        vd3ck_ccm_init_key(&c, key.data(), key.size());
        // Odd n opens with the bitsliced core and even n with the byte-shuffle one; x and y are
        // equal by now, so x stands for the output of both.
        std::vector<uint8_t> d(x.begin(), x.begin() + static_cast<long>(n));
        ASSERT_EQ(vd3ck_ccm_open(&c, nonce.data(), aad.data(), aad.size(), d.data(), n,
                                 x.data() + n),
                  0)
            << "length " << n;
        ASSERT_EQ(hex(d), hex(msg));
        vd3ck_aes_vperm_disable(0);
    }
}

} // namespace
