/*
 * The accelerated primitives against the portable ones: random keys, nonces,
 * associated data and lengths (every length up to a few hundred bytes, so
 * all remainders modulo 16 and modulo the eight-block GHASH and counter
 * groups, and some up to 70 KB), unaligned buffers, split CMAC and SHA-256
 * updates, and cross-opening of one path's output by the other. Also the
 * selection itself: forcing, what contexts record, and the environment
 * variable VDSMB3C_CRYPTO_PORTABLE in a fresh process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crypto_test_util.h"

// Compares two implementations of the same primitives bit for bit. A randomized test draws its
// inputs from an Rng and hands a lambda to on_both, which runs it once per path; the lambda files
// its results under index 0 for portable and 1 for accelerated, and the test compares them
// afterwards. The path choice is state outside any context, switched by
// vd3c_crypto_force_portable, so the fixture resets it around each test and a context must be set
// up after the wanted path is chosen. What the environment decides is checked in a child:
// child_report starts this program again on a disabled test, which writes one line to a temporary
// file for the parent to compare.
extern char **environ;

using namespace ctu;

namespace {

// Tests on this fixture start with nothing forced and with some acceleration present, so they may
// count on vd3c_crypto_accel() being non-zero. A test that must also run without acceleration
// cannot use it.
class AccelDiff : public testing::Test {
protected:
    void SetUp() override
    {
        // This has to come before the query: while portable is forced vd3c_crypto_accel() returns
        // 0, and the test would be skipped although the processor has the instructions.
        vd3c_crypto_force_portable(0);
        if (vd3c_crypto_accel() == 0)
            GTEST_SKIP() << "no accelerated path here (processor, or VDSMB3C_CRYPTO_PORTABLE)";
    }
    // Some tests end with the portable path forced, and a failed ASSERT can leave a test at any
    // point, so the reset is done here and not at the end of each test.
    void TearDown() override { vd3c_crypto_force_portable(0); }
};

/* Runs f on the portable path, then on the accelerated one. */
template <typename F>
void on_both(F f)
{
    // The accelerated run comes last, so the caller continues with nothing forced. A failed ASSERT
    // inside f returns from f only: the other path and the code after on_both still run.
    vd3c_crypto_force_portable(1);
    f(Path::Portable);
    vd3c_crypto_force_portable(0);
    f(Path::Accelerated);
}

// The seed is fixed and each test makes its own Rng, so a test sees the same inputs on every run.
// Every draw moves the sequence on, so adding or reordering draws changes all the inputs that
// follow in that test.
struct Rng {
    std::mt19937_64 g{0xacce1e2a7ed0d1ffULL};
    // The result is in [0, n). For n = 0 it is 0, which avoids a division by zero and uses up no
    // draw.
    size_t below(size_t n) { return n ? static_cast<size_t>(g() % n) : 0; }
    std::vector<uint8_t> bytes(size_t n)
    {
        std::vector<uint8_t> v(n);
        for (auto &b : v)
            b = static_cast<uint8_t>(g());
        return v;
    }
    /* Message lengths: iteration i of the first 400 takes length i, the
     * rest mostly short, sometimes around and above 64 KiB. */
    size_t length(int it)
    {
        if (it < 400)
            return static_cast<size_t>(it);
        // Past the first 400 iterations about 5 in 100 lengths are anywhere below 70000, another 5
        // are 65406 to 65665, close to 64 KiB on both sides, and the remaining 90 are below 1100,
        // which keeps the run short.
        size_t r = below(100);
        if (r < 5)
            return below(70000);
        if (r < 10)
            return 65536 - 130 + below(260);
        return below(1100);
    }
    /* Cut points for a split update: 0 to 4 ascending offsets in [0, n]. */
    std::vector<size_t> cuts(size_t n)
    {
        std::vector<size_t> c;
        size_t k = below(5), pos = 0;
        for (size_t i = 0; i < k; i++) {
            // The step is at most n - pos, so an offset never passes n, and it may be 0, so
            // offsets can repeat and give empty updates. With n = 100, a first step of 60 leaves
            // at most 40 for the next; once pos is 100 only 0 can be drawn.
            pos += below(n - pos + 1);
            c.push_back(pos);
        }
        return c;
    }
};

/* A copy of v at an address offset by off bytes from a 16-byte boundary. */
struct Shifted {
    std::vector<uint8_t> store;
    // Points into store, so a copy of this object would still refer to the buffer of the original.
    // The tests build it in place and read the result back through vec().
    uint8_t *p;
    size_t n;
    // The 32 spare bytes cover up to 15 to reach the boundary plus an offset of up to 15; off must
    // therefore stay below 16, as the callers see to.
    Shifted(const std::vector<uint8_t> &v, size_t off) : store(v.size() + 32), n(v.size())
    {
        uintptr_t a = reinterpret_cast<uintptr_t>(store.data());
        // The outer modulo turns a skip of 16 into 0 when the store is already aligned. If the
        // store starts 8 bytes past a boundary, 8 are skipped, and with off = 5 the copy starts 13
        // bytes into it.
        p = store.data() + ((16 - a % 16) % 16) + off;
        // The data pointer of an empty vector may be null, which memcpy must not be given even for
        // a length of 0.
        if (n)
            memcpy(p, v.data(), n);
    }
    std::vector<uint8_t> vec() const { return std::vector<uint8_t>(p, p + n); }
};

std::string show(const char *name, const std::vector<uint8_t> &v)
{
    return std::string(name) + " (" + std::to_string(v.size()) + " bytes): " + hex(v) + "\n";
}

} // namespace

// Compares the expanded key as well as the cipher output, so both paths have to store the round
// keys in the same layout, not merely encrypt alike.
TEST_F(AccelDiff, AesBlockAndSchedule)
{
    Rng r;
    for (size_t klen : {16u, 32u}) {
        for (int it = 0; it < 2000; it++) {
            std::vector<uint8_t> k = r.bytes(klen), b = r.bytes(16);
            uint8_t out[2][16];
            // Sixty words hold the longest schedule, 4 * (14 + 1) for AES-256. AES-128 fills 44 of
            // them.
            uint32_t rk[2][60];
            on_both([&](Path p) {
                int i = p == Path::Portable ? 0 : 1;
                vd3ck_aes_ctx c;
                // The whole schedule array is compared below, so the words an AES-128 key leaves
                // unused must hold the same value on both paths.
                memset(&c, 0, sizeof c);
                if (klen == 16)
                    vd3ck_aes128_setkey(&c, k.data());
                else
                    vd3ck_aes256_setkey(&c, k.data());
                EXPECT_EQ(c.accel, i);
                EXPECT_EQ(c.nr, klen == 16 ? 10 : 14);
                memcpy(rk[i], c.rk, sizeof c.rk);
                // The same call serves both key lengths here, whatever its name says: the context
                // is all it has to tell them apart by.
                vd3ck_aes128_encrypt(&c, b.data(), out[i]);
            });
            ASSERT_EQ(memcmp(rk[0], rk[1], sizeof rk[0]), 0) << show("key", k);
            ASSERT_EQ(hex(out[0], 16), hex(out[1], 16)) << show("key", k) << show("block", b);
        }
    }
}

// Four tags are made per message, one-shot and split on each path, and all are held against the
// portable one-shot tag, so a failure tells whether the path or the splitting is to blame.
TEST_F(AccelDiff, CmacWithSplitUpdates)
{
    Rng r;
    for (int it = 0; it < 1500; it++) {
        std::vector<uint8_t> k = r.bytes(16), m = r.bytes(r.length(it));
        std::vector<size_t> cuts = r.cuts(m.size());
        // Drawn outside the lambda so that both paths read the message at the same misalignment.
        size_t off = r.below(16);
        std::string tag[2], split[2];
        on_both([&](Path p) {
            int i = p == Path::Portable ? 0 : 1;
            Shifted s(m, off);
            uint8_t o[16];
            vd3ck_cmac(k.data(), s.p, s.n, o);
            tag[i] = hex(o, 16);
            vd3ck_cmac_ctx c;
            vd3ck_cmac_init(&c, k.data());
            EXPECT_EQ(c.aes.accel, i);
            size_t pos = 0;
            // Each piece runs from the previous cut to the next, and the update after the loop
            // takes the rest. Cuts of 60 and 100 in a 100-byte message give updates of 60, 40 and
            // 0 bytes.
            for (size_t cut : cuts) {
                vd3ck_cmac_update(&c, s.p + pos, cut - pos);
                pos = cut;
            }
            vd3ck_cmac_update(&c, s.p + pos, s.n - pos);
            vd3ck_cmac_final(&c, o);
            split[i] = hex(o, 16);
        });
        std::string ctx = show("key", k) + show("message", m);
        ASSERT_EQ(tag[0], tag[1]) << ctx;
        ASSERT_EQ(split[0], tag[0]) << "portable, split\n" << ctx;
        ASSERT_EQ(split[1], tag[0]) << "accelerated, split\n" << ctx;
    }
}

TEST_F(AccelDiff, GcmSealOpenAndGmac)
{
    Rng r;
    /* Even iterations AES-128, odd ones AES-256, each length for both. */
    for (int it = 0; it < 3000; it++) {
        const size_t klen = it % 2 ? 32 : 16;
        std::vector<uint8_t> k = r.bytes(klen), iv = r.bytes(12);
        // A quarter of the cases use exactly 32 bytes; the others stay below 300 for the first 800
        // iterations, while the message lengths are being stepped through, and below 1100 after
        // that.
        size_t alen = r.below(4) == 0 ? 32 : (it < 800 ? r.below(300) : r.below(1100));
        // Halving the iteration number gives each neighbouring pair, one AES-128 and one AES-256,
        // the same step: iterations 0 to 799 cover message lengths 0 to 399 for both key sizes.
        std::vector<uint8_t> aad = r.bytes(alen), pt = r.bytes(r.length(it / 2));
        size_t off = r.below(16);
        std::vector<uint8_t> ct[2];
        std::string tag[2], gmac[2];
        on_both([&](Path p) {
            int i = p == Path::Portable ? 0 : 1;
            vd3ck_gcm_ctx c;
            ASSERT_EQ(vd3ck_gcm_init_key(&c, k.data(), klen), 0);
            EXPECT_EQ(c.accel, i);
            // The associated data gets another misalignment than the message: with off = 13 it
            // sits 2 bytes past a boundary.
            Shifted a(aad, (off + 5) % 16), d(pt, off);
            uint8_t t[16];
            vd3ck_gcm_seal(&c, iv.data(), a.p, a.n, d.p, d.n, t);
            // Sealing works in place, so the buffer now holds the ciphertext, and it is copied out
            // before the Shifted object goes.
            ct[i] = d.vec();
            tag[i] = hex(t, 16);
            vd3ck_gcm_tag_only(&c, iv.data(), a.p, a.n, t);
            gmac[i] = hex(t, 16);
            /* The signature check's form: one aligned block hashed as
             * zeros in place, against the tag of a zeroed copy. */
            if (a.n >= 32) {
                // The hole is aligned within the data, not in memory, and always covers a full
                // block: 300 bytes have 18 full blocks, so it starts between 0 and 272 and never
                // reaches the last 12 bytes. It is drawn inside the lambda, so the two paths
                // usually test different holes; each has its own reference tag.
                const size_t hole = 16 * r.below(a.n / 16);
                std::vector<uint8_t> z(a.p, a.p + a.n);
                memset(z.data() + hole, 0, 16);
                uint8_t want[16];
                vd3ck_gcm_tag_only(&c, iv.data(), z.data(), z.size(), want);
                vd3ck_gcm_tag_only_zeroed(&c, iv.data(), a.p, a.n, hole, t);
                ASSERT_EQ(hex(t, 16), hex(want, 16)) << "hole at " << hole << " of " << a.n;
            }
        });
        std::string ctx = show("key", k) + show("iv", iv) + show("aad", aad) + show("pt", pt);
        ASSERT_EQ(hex(ct[0]), hex(ct[1])) << "ciphertext\n" << ctx;
        ASSERT_EQ(tag[0], tag[1]) << "tag\n" << ctx;
        ASSERT_EQ(gmac[0], gmac[1]) << "GMAC\n" << ctx;
        /* Each path opens the other's output; a flipped tag bit fails on
         * both and wipes the buffer. */
        std::vector<uint8_t> t0 = unhex(tag[0]);
        // Picks one of the 128 tag bits. A value of 77 means byte 9, bit 5, so that byte is XORed
        // with 0x20.
        size_t flip = r.below(128);
        on_both([&](Path p) {
            vd3ck_gcm_ctx c;
            ASSERT_EQ(vd3ck_gcm_init_key(&c, k.data(), klen), 0);
            // The index is swapped on purpose: the portable path gets the accelerated ciphertext
            // and the other way round. It is a copy because opening overwrites the buffer.
            std::vector<uint8_t> d = ct[p == Path::Portable ? 1 : 0], bad = t0;
            bad[flip / 8] ^= static_cast<uint8_t>(1u << (flip % 8));
            ASSERT_EQ(vd3ck_gcm_open(&c, iv.data(), aad.data(), aad.size(), d.data(), d.size(),
                                     bad.data()),
                      -1)
                << ctx;
            // Two hex digits per byte, all zero: after a failed open no plaintext may be left in
            // the buffer. An empty message compares two empty strings.
            ASSERT_EQ(hex(d), std::string(2 * d.size(), '0')) << ctx;
            // The failed open has wiped the buffer, so the ciphertext must be loaded again before
            // the good tag is tried.
            d = ct[p == Path::Portable ? 1 : 0];
            ASSERT_EQ(vd3ck_gcm_open(&c, iv.data(), aad.data(), aad.size(), d.data(), d.size(),
                                     t0.data()),
                      0)
                << ctx;
            ASSERT_EQ(hex(d), hex(pt)) << ctx;
        });
    }
}

TEST_F(AccelDiff, CcmSealOpen)
{
    Rng r;
    /* Even iterations AES-128, odd ones AES-256, each length for both. */
    for (int it = 0; it < 3000; it++) {
        const size_t klen = it % 2 ? 32 : 16;
        std::vector<uint8_t> k = r.bytes(klen), nonce = r.bytes(11);
        size_t alen = r.below(4) == 0 ? 32 : r.below(300);
        // CCM encodes the associated-data length in 2 bytes below 0xFF00 (65280) and in 6 from
        // there on; the lengths drawn here, 65278 to 65282, fall on both sides. The condition
        // holds for two neighbouring iterations, such as 211 and 212, so both key sizes get such a
        // case.
        if (it % 211 < 2)
            alen = 0xFF00 - 2 + r.below(5); /* both associated-data length forms */
        std::vector<uint8_t> aad = r.bytes(alen), pt = r.bytes(r.length(it / 2));
        size_t off = r.below(16);
        std::vector<uint8_t> ct[2];
        std::string tag[2];
        on_both([&](Path p) {
            int i = p == Path::Portable ? 0 : 1;
            vd3ck_ccm_ctx c;
            ASSERT_EQ(vd3ck_ccm_init_key(&c, k.data(), klen), 0);
            EXPECT_EQ(c.aes.accel, i);
            Shifted a(aad, (off + 3) % 16), d(pt, off);
            uint8_t t[16];
            vd3ck_ccm_seal(&c, nonce.data(), a.p, a.n, d.p, d.n, t);
            ct[i] = d.vec();
            tag[i] = hex(t, 16);
        });
        std::string ctx = show("key", k) + show("nonce", nonce) + show("aad", aad) +
                          show("pt", pt);
        ASSERT_EQ(hex(ct[0]), hex(ct[1])) << "ciphertext\n" << ctx;
        ASSERT_EQ(tag[0], tag[1]) << "tag\n" << ctx;
        std::vector<uint8_t> t0 = unhex(tag[0]);
        size_t flip = r.below(128);
        on_both([&](Path p) {
            vd3ck_ccm_ctx c;
            ASSERT_EQ(vd3ck_ccm_init_key(&c, k.data(), klen), 0);
            std::vector<uint8_t> d = ct[p == Path::Portable ? 1 : 0], bad = t0;
            ASSERT_EQ(vd3ck_ccm_open(&c, nonce.data(), aad.data(), aad.size(), d.data(), d.size(),
                                     t0.data()),
                      0)
                << ctx;
            ASSERT_EQ(hex(d), hex(pt)) << ctx;
            /* With one tag bit flipped the open fails and wipes. */
            bad[flip / 8] ^= static_cast<uint8_t>(1u << (flip % 8));
            // Either ciphertext will do at this point, since the two were found equal above. It is
            // loaded again because the successful open turned the buffer into plaintext.
            d = ct[0];
            ASSERT_EQ(vd3ck_ccm_open(&c, nonce.data(), aad.data(), aad.size(), d.data(), d.size(),
                                     bad.data()),
                      -1)
                << ctx;
            ASSERT_EQ(hex(d), std::string(2 * d.size(), '0')) << ctx;
        });
    }
}

TEST_F(AccelDiff, Sha256WithSplitUpdatesAndHmac)
{
    Rng r;
    for (int it = 0; it < 1500; it++) {
        // Key lengths run from 0 to 99, on both sides of the 64-byte SHA-256 block, because HMAC
        // hashes a longer key first and pads a shorter one.
        std::vector<uint8_t> m = r.bytes(r.length(it)), k = r.bytes(r.below(100));
        std::vector<size_t> cuts = r.cuts(m.size());
        size_t off = r.below(16);
        std::string one[2], split[2], mac[2];
        on_both([&](Path p) {
            int i = p == Path::Portable ? 0 : 1;
            Shifted s(m, off);
            uint8_t o[32];
            vd3c_sha256(s.p, s.n, o);
            one[i] = hex(o, 32);
            vd3c_sha256_ctx c;
            vd3c_sha256_init(&c);
            size_t pos = 0;
            for (size_t cut : cuts) {
                vd3c_sha256_update(&c, s.p + pos, cut - pos);
                pos = cut;
            }
            vd3c_sha256_update(&c, s.p + pos, s.n - pos);
            vd3c_sha256_final(&c, o);
            split[i] = hex(o, 32);
            vd3c_hmac256(k.data(), k.size(), s.p, s.n, o);
            mac[i] = hex(o, 32);
        });
        std::string ctx = show("message", m);
        ASSERT_EQ(one[0], one[1]) << ctx;
        ASSERT_EQ(split[0], one[0]) << "portable, split\n" << ctx;
        ASSERT_EQ(split[1], one[0]) << "accelerated, split\n" << ctx;
        ASSERT_EQ(mac[0], mac[1]) << show("key", k) << ctx;
    }
}

/* A SHA-256 stream may even change path half-way: both keep one state. */
TEST_F(AccelDiff, Sha256StateIsSharedByBothPaths)
{
    // The hash has no accel field to check, so sharing is proved by the digest: the reference is
    // computed with nothing forced, then one context is fed in three parts on alternating paths.
    std::vector<uint8_t> m = pattern(1000);
    uint8_t want[32], got[32];
    vd3c_sha256(m.data(), m.size(), want);
    vd3c_sha256_ctx c;
    vd3c_sha256_init(&c);
    vd3c_crypto_force_portable(1);
    // The switches fall inside a 64-byte block: 333 bytes are 5 blocks and 13 bytes, 833 are 13
    // blocks and 1 byte. One path therefore has to complete the partial block the other left in
    // the context.
    vd3c_sha256_update(&c, m.data(), 333);
    vd3c_crypto_force_portable(0);
    vd3c_sha256_update(&c, m.data() + 333, 500);
    vd3c_crypto_force_portable(1);
    vd3c_sha256_update(&c, m.data() + 833, 167);
    vd3c_sha256_final(&c, got);
    EXPECT_EQ(hex(got, 32), hex(want, 32));
}

/* A context keeps working with the schedule it was set up with when the
 * path changes between set-up and use. */
TEST_F(AccelDiff, ContextsFollowTheirOwnSetUp)
{
    std::vector<uint8_t> k = pattern(16, 7, 1), iv = pattern(12, 3, 2), aad = pattern(32, 5, 3);
    std::vector<uint8_t> pt = pattern(300);
    // Covers both directions: 0 sets up accelerated and uses portable, 1 sets up portable and uses
    // accelerated.
    for (int first = 0; first < 2; first++) {
        vd3c_crypto_force_portable(first);
        vd3ck_gcm_ctx g;
        vd3ck_ccm_ctx c;
        vd3ck_cmac_ctx m;
        vd3ck_gcm_init(&g, k.data());
        vd3ck_ccm_init(&c, k.data());
        vd3ck_cmac_init(&m, k.data());
        EXPECT_EQ(g.accel, first ? 0 : 1);
        EXPECT_EQ(c.aes.accel, first ? 0 : 1);
        // The switch must stay between the set-up above and the use below, or the test would no
        // longer mix the paths.
        vd3c_crypto_force_portable(!first);
        std::vector<uint8_t> dg = pt, dc = pt;
        uint8_t tg[16], tc[16], tm[16];
        vd3ck_gcm_seal(&g, iv.data(), aad.data(), aad.size(), dg.data(), dg.size(), tg);
        vd3ck_ccm_seal(&c, iv.data(), aad.data(), aad.size(), dc.data(), dc.size(), tc);
        vd3ck_cmac_update(&m, pt.data(), pt.size());
        vd3ck_cmac_final(&m, tm);
        /* The reference, all on one path. */
        vd3c_crypto_force_portable(1);
        std::vector<uint8_t> rg = pt, rc = pt;
        uint8_t wg[16], wc[16], wm[16];
        // The contexts are reused for the reference, which is possible only now that the
        // mixed-path results are in dg, dc and the t arrays. A new init replaces what the first
        // one recorded.
        vd3ck_gcm_init(&g, k.data());
        vd3ck_gcm_seal(&g, iv.data(), aad.data(), aad.size(), rg.data(), rg.size(), wg);
        vd3ck_ccm_init(&c, k.data());
        vd3ck_ccm_seal(&c, iv.data(), aad.data(), aad.size(), rc.data(), rc.size(), wc);
        vd3ck_cmac(k.data(), pt.data(), pt.size(), wm);
        EXPECT_EQ(hex(dg), hex(rg));
        EXPECT_EQ(hex(tg, 16), hex(wg, 16));
        EXPECT_EQ(hex(dc), hex(rc));
        EXPECT_EQ(hex(tc, 16), hex(wc, 16));
        EXPECT_EQ(hex(tm, 16), hex(wm, 16));
    }
}

TEST_F(AccelDiff, ForcingAndPathNames)
{
    int avail = vd3c_crypto_accel_available();
    EXPECT_EQ(vd3c_crypto_accel(), avail);
    // Holds because the fixture has already skipped the test where nothing is accelerated.
    EXPECT_NE(std::string(vd3c_crypto_path()), "portable");
    vd3c_crypto_force_portable(1);
    EXPECT_EQ(vd3c_crypto_accel(), 0);
    EXPECT_STREQ(vd3c_crypto_path(), "portable");
    // Forcing changes what is in use, not what is reported as available.
    EXPECT_EQ(vd3c_crypto_accel_available(), avail);
    vd3ck_aes_ctx c;
    vd3ck_aes128_setkey(&c, pattern(16).data());
    EXPECT_EQ(c.accel, 0);
    vd3c_crypto_force_portable(0);
    EXPECT_EQ(vd3c_crypto_accel(), avail);
    // The key is set again because the context still carries the choice recorded while portable
    // was forced.
    vd3ck_aes128_setkey(&c, pattern(16).data());
    // Acceleration can be partial, so a non-zero mask alone does not mean accelerated AES; its own
    // bit decides.
    EXPECT_EQ(c.accel, (avail & VD3C_ACCEL_AES) ? 1 : 0);
    /* GCM is only offered with AES-NI. */
    if (avail & VD3C_ACCEL_GCM) {
        EXPECT_TRUE(avail & VD3C_ACCEL_AES);
    }
}

/* Run in a child process by the test below: writes what the selection
 * decided in that process to the file named by VD3C_TEST_REPORT. */
TEST(AccelSelectChild, DISABLED_Report)
{
    // The DISABLED_ prefix keeps this test out of ordinary runs. Started by hand without the
    // variable it fails here. It does not use the fixture, which would skip it on a portable
    // process and leave the parent without a report.
    const char *out = getenv("VD3C_TEST_REPORT");
    ASSERT_NE(out, nullptr);
    vd3ck_gcm_ctx g;
    vd3ck_gcm_init(&g, pattern(16).data());
    FILE *f = fopen(out, "w");
    ASSERT_NE(f, nullptr);
    // The parent compares this line as a whole, newline included, so its format and the expected
    // strings in the test at the end must change together.
    fprintf(f, "%s %d %d %d\n", vd3c_crypto_path(), vd3c_crypto_accel(), g.accel, g.aes.accel);
    fclose(f);
}

namespace {

/* Runs this program's DISABLED_Report case with the given extra
 * environment entry (or none) and returns its report line. */
std::string child_report(const char *extra_env)
{
    char path[] = "/tmp/vd3c-accel-report-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "mkstemp failed";
    // Only the name is needed: the child opens the file again by its path.
    close(fd);
    std::vector<std::string> env;
    // A setting inherited from the caller's environment is dropped, so extra_env alone decides
    // what the child sees. The 24 is the length of the name with its equals sign.
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "VDSMB3C_CRYPTO_PORTABLE=", 24) != 0)
            env.push_back(*e);
    env.push_back(std::string("VD3C_TEST_REPORT=") + path);
    if (extra_env)
        env.push_back(extra_env);
    // Built only once env is complete: adding an entry could move the strings and leave these
    // pointers dangling.
    std::vector<char *> envp;
    for (auto &s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    char self[4096] = "/proc/self/exe";
    char a1[] = "--gtest_filter=AccelSelectChild.DISABLED_Report";
    char a2[] = "--gtest_also_run_disabled_tests";
#ifdef VD3C_EMULATOR
    /* A cross build runs under qemu-user, which shows the emulated program
     * as /proc/self/exe; the child runs under the emulator too. */
    char emu[] = VD3C_EMULATOR;
    // readlink adds no terminator, so one byte is held back for it; on failure the path becomes an
    // empty string.
    ssize_t sl = readlink("/proc/self/exe", self, sizeof self - 1);
    self[sl > 0 ? sl : 0] = 0;
    char *argv[] = {emu, self, a1, a2, nullptr};
#else
    char *argv[] = {self, a1, a2, nullptr};
#endif
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Keeps the child's own test output out of the parent's; its standard error is left alone.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    std::string line;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data()) == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        FILE *f = fopen(path, "r");
        char buf[128] = {0};
        if (f) {
            // The file exists from mkstemp on, so a child that stopped before writing leaves it
            // empty, and line then stays empty. fgets keeps the newline.
            if (fgets(buf, sizeof buf, f))
                line = buf;
            fclose(f);
        }
        // The prefix makes the result differ from any expected report, so a child that crashed or
        // failed cannot pass on the strength of a line it had already written.
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            line = "child failed: " + line;
    } else {
        line = "spawn failed";
    }
    posix_spawn_file_actions_destroy(&fa);
    unlink(path);
    return line;
}

} // namespace

TEST(AccelSelect, EnvironmentVariableKeepsAProcessPortable)
{
    EXPECT_EQ(child_report("VDSMB3C_CRYPTO_PORTABLE=1"), "portable 0 0 0\n");
    /* Any value, even an empty one. */
    EXPECT_EQ(child_report("VDSMB3C_CRYPTO_PORTABLE="), "portable 0 0 0\n");
    /* Without it the process takes what the processor offers. */
    int avail = vd3c_crypto_accel_available();
    char want[128];
#if defined(__aarch64__) || defined(__arm__)
    const char *all = "armv8-aes+pmull+sha2";
#else
    const char *all = "aes-ni+pclmul+sha-ni";
#endif
    // With all three bits set on x86 this gives "aes-ni+pclmul+sha-ni 7 1 1". The "?" stands in
    // for the names of partial sets, which are not compared: the check below runs for 0 and 7
    // only.
    snprintf(want, sizeof want, "%s %d %d %d\n", avail ? (avail == 7 ? all : "?") : "portable",
             avail,
             (avail & VD3C_ACCEL_GCM) ? 1 : 0, (avail & VD3C_ACCEL_GCM) ? 1 : 0);
    if (avail == 0 || avail == 7) {
        EXPECT_EQ(child_report(nullptr), want);
    }
}
