/*
 * AES-256 (FIPS 197 appendices A.3 and C.3), AES-256-GCM (the GCM
 * specification's test cases 13 to 16, 96-bit IVs) and AES-256-CCM with an
 * 11-byte nonce and a 16-byte tag (vectors from OpenSSL through
 * gen_vectors.py), with tampering checks and the 16/32-byte set-up helpers.
 * Every case runs on the portable and on the accelerated path.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "crypto_test_util.h"

using namespace ctu;

// Encrypts or seals known inputs, compares the hex of the result with fixed answers, then opens
// the sealed buffer to check the way back. The AEAD calls work in place, so one vector holds
// plaintext, ciphertext and plaintext again, and the order seal, compare, open matters. GCM table
// rows carry their inputs as hex, while CCM rows carry lengths from which range() rebuilds them.
// The last two tests use generated patterns instead, altering one bit after sealing or comparing
// two ways of setting up a context.
VD3C_ON_BOTH_PATHS(Aes256);

TEST_P(Aes256, Fips197Examples)
{
    vd3ck_aes_ctx c;
    std::vector<uint8_t> k = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    std::vector<uint8_t> p = unhex("00112233445566778899aabbccddeeff");
    uint8_t o[16];
    vd3ck_aes256_setkey(&c, k.data());
    EXPECT_EQ(c.nr, 14);
    // The same block function serves both key sizes, so the round count has to come from the
    // context, not from the call.
    vd3ck_aes128_encrypt(&c, p.data(), o);
    EXPECT_EQ(hex(o, 16), "8ea2b7ca516745bfeafc49904b496089");
    memcpy(o, p.data(), 16);
    // Input and output are the same array here, so the cipher must have read the whole block
    // before it writes over it.
    vd3ck_aes128_encrypt(&c, o, o);
    EXPECT_EQ(hex(o, 16), "8ea2b7ca516745bfeafc49904b496089");
    /* Appendix A.3 key expansion: first derived word and the last. */
    k = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    vd3ck_aes256_setkey(&c, k.data());
    // The 32-byte key fills rk[0] to rk[7], so rk[8] is the first computed word. Fourteen rounds
    // need 4 * (14 + 1) = 60 words, which makes rk[59] the last.
    EXPECT_EQ(c.rk[8], 0x9ba35411u);
    EXPECT_EQ(c.rk[12], 0xa8b09c1au); /* SubWord alone, no rotation */
    EXPECT_EQ(c.rk[59], 0x706c631eu);
    /* An AES-128 set-up afterwards is AES-128 again. */
    vd3ck_aes128_setkey(&c, unhex("000102030405060708090a0b0c0d0e0f").data());
    EXPECT_EQ(c.nr, 10);
    vd3ck_aes128_encrypt(&c, p.data(), o);
    EXPECT_EQ(hex(o, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

namespace {

// Inputs and expected outputs as hex, with lengths following from the strings. The tag stands
// apart from ct because seal writes it to an array of its own.
struct GcmCase {
    const char *name, *key, *iv, *aad, *pt, *ct, *tag;
};

#define K256_15 "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"
// 32 + 28 = 60 bytes. Case 15 appends four more to reach 64, four whole blocks; case 16 uses the
// 60 as they are, so its last block holds 12 bytes.
#define PT_15                                                                                      \
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"                             \
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39"
// Cases 15 and 16 share key and IV, hence the same counter-mode keystream, so one ciphertext
// prefix serves both. Their tags differ because AAD and length differ.
#define CT_15                                                                                      \
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"                             \
    "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"

/* AES-256 test cases 13 to 16 of the GCM specification. */
const GcmCase kGcm256[] = {
    {"case 13", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case 14", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case 15", K256_15, "cafebabefacedbaddecaf888", "", PT_15 "1aafd255", CT_15 "898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"case 16", K256_15, "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     PT_15, CT_15, "76fc6ece0f4e1768cddf8853bb2d551b"},
};

struct CcmCase {
    size_t alen, plen;
    const char *ct, *tag;
};

/* Key 40..5f, nonce 10..1a, AAD 00.., plaintext 20.. (gen_vectors.py). */
const CcmCase kCcm256[] = {
#include "ccm256_vectors.inc"
};

// Counts upwards and wraps at 256: from 0x20, index 223 is 0xff and index 224 is 0x00. The vectors
// depend on this exact sequence.
std::vector<uint8_t> range(uint8_t from, size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t k = 0; k < n; k++)
        v[k] = static_cast<uint8_t>(from + k);
    return v;
}

} // namespace

TEST_P(Aes256, GcmSpecificationCases)
{
    for (const auto &t : kGcm256) {
        std::vector<uint8_t> k = unhex(t.key), iv = unhex(t.iv), aad = unhex(t.aad);
        std::vector<uint8_t> d = unhex(t.pt);
        vd3ck_gcm_ctx c;
        vd3ck_gcm_init256(&c, k.data());
        uint8_t tag[16];
        // Overwrites d with the ciphertext, so the comparison with t.ct must come before the open
        // below turns d back into plaintext.
        vd3ck_gcm_seal(&c, iv.data(), aad.data(), aad.size(), d.data(), d.size(), tag);
        EXPECT_EQ(hex(d), t.ct) << t.name;
        EXPECT_EQ(hex(tag, 16), t.tag) << t.name;
        EXPECT_EQ(vd3ck_gcm_open(&c, iv.data(), aad.data(), aad.size(), d.data(), d.size(), tag),
                  0)
            << t.name;
        EXPECT_EQ(hex(d), t.pt) << t.name;
        /* GMAC over the AAD equals the tag of an empty message. */
        uint8_t a[16], b[16];
        vd3ck_gcm_tag_only(&c, iv.data(), aad.data(), aad.size(), a);
        vd3ck_gcm_seal(&c, iv.data(), aad.data(), aad.size(), nullptr, 0, b);
        EXPECT_EQ(hex(a, 16), hex(b, 16)) << t.name;
    }
    /* H of case 13 is AES-256 of the zero block. */
    vd3ck_gcm_ctx c;
    uint8_t z[32] = {0};
    vd3ck_gcm_init256(&c, z);
    // H is kept as two 64-bit halves read big-endian: Hh has the first eight bytes of the block,
    // Hl the last eight.
    EXPECT_EQ(c.Hh, 0xdc95c078a2408989ULL);
    EXPECT_EQ(c.Hl, 0xad48a21492842087ULL);
}

TEST_P(Aes256, CcmElevenByteNonceSixteenByteTag)
{
    std::vector<uint8_t> key = range(0x40, 32), nonce = range(0x10, 11);
    vd3ck_ccm_ctx c;
    // Set up once for the whole table, so a seal or open that left message state in the context
    // would spoil the next row.
    vd3ck_ccm_init256(&c, key.data());
    for (const auto &t : kCcm256) {
        // The declarators run left to right, so pt copies d while it is still plaintext.
        std::vector<uint8_t> aad = range(0, t.alen), d = range(0x20, t.plen), pt = d;
        uint8_t tag[16];
        vd3ck_ccm_seal(&c, nonce.data(), aad.data(), aad.size(), d.data(), d.size(), tag);
        EXPECT_EQ(hex(d), t.ct) << "aad " << t.alen << " data " << t.plen;
        EXPECT_EQ(hex(tag, 16), t.tag) << "aad " << t.alen << " data " << t.plen;
        EXPECT_EQ(vd3ck_ccm_open(&c, nonce.data(), aad.data(), aad.size(), d.data(), d.size(), tag),
                  0);
        EXPECT_EQ(hex(d), hex(pt));
    }
}

/* A flipped bit anywhere (tag, AAD, data) fails the open; CCM wipes the
 * buffer, GCM leaves it as it was. */
TEST_P(Aes256, TamperedOpenFails)
{
    std::vector<uint8_t> key = pattern(32, 11, 2), aad = pattern(32, 5, 9);
    for (int gcm = 0; gcm < 2; gcm++) {
        std::vector<uint8_t> nonce = pattern(gcm ? 12 : 11, 3, 1);
        for (int what = 0; what < 3; what++) {
            // Each index stays below 128 so that it fits the 16-byte tag, the shortest field. Bit
            // 77 is byte 9, mask 0x20; bit 127 is byte 15, mask 0x80.
            for (size_t bit : {0u, 77u, 127u}) {
                std::vector<uint8_t> d = pattern(100), a = aad;
                uint8_t tag[16];
                vd3ck_gcm_ctx g;
                vd3ck_ccm_ctx c;
                if (gcm) {
                    vd3ck_gcm_init256(&g, key.data());
                    vd3ck_gcm_seal(&g, nonce.data(), a.data(), a.size(), d.data(), d.size(), tag);
                } else {
                    vd3ck_ccm_init256(&c, key.data());
                    vd3ck_ccm_seal(&c, nonce.data(), a.data(), a.size(), d.data(), d.size(), tag);
                }
                // The flip comes after sealing, so field 2 alters ciphertext, not plaintext.
                uint8_t *p = what == 0 ? tag : what == 1 ? a.data() : d.data();
                p[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
                int r = gcm ? vd3ck_gcm_open(&g, nonce.data(), a.data(), a.size(), d.data(),
                                             d.size(), tag)
                            : vd3ck_ccm_open(&c, nonce.data(), a.data(), a.size(), d.data(),
                                             d.size(), tag);
                EXPECT_NE(r, 0) << "gcm " << gcm << " field " << what << " bit " << bit;
                // 200 hex digits are the 100 bytes of d: in either mode a failed open must leave
                // zeros.
                EXPECT_EQ(hex(d), std::string(200, '0'));
            }
        }
    }
}

/* The key-length helpers set up the key size they are given and refuse any
 * other length. */
TEST_P(Aes256, InitByKeyLength)
{
    // Length 16 uses the first half of this key. CCM reads 11 bytes of the 12-byte iv.
    std::vector<uint8_t> k32 = pattern(32, 7, 3), iv = pattern(12, 1, 1);
    for (size_t klen : {16u, 32u}) {
        vd3ck_gcm_ctx a, b;
        vd3ck_ccm_ctx c, d;
        ASSERT_EQ(vd3ck_gcm_init_key(&a, k32.data(), klen), 0);
        ASSERT_EQ(vd3ck_ccm_init_key(&c, k32.data(), klen), 0);
        if (klen == 16) {
            vd3ck_gcm_init(&b, k32.data());
            vd3ck_ccm_init(&d, k32.data());
        } else {
            vd3ck_gcm_init256(&b, k32.data());
            vd3ck_ccm_init256(&d, k32.data());
        }
        EXPECT_EQ(a.aes.nr, klen == 16 ? 10 : 14);
        std::vector<uint8_t> m1 = pattern(70), m2 = m1;
        uint8_t t1[16], t2[16];
        vd3ck_gcm_seal(&a, iv.data(), nullptr, 0, m1.data(), m1.size(), t1);
        vd3ck_gcm_seal(&b, iv.data(), nullptr, 0, m2.data(), m2.size(), t2);
        EXPECT_EQ(hex(m1), hex(m2));
        EXPECT_EQ(hex(t1, 16), hex(t2, 16));
        // m1 and m2 now hold the GCM ciphertext, checked equal just above, so both CCM contexts
        // still start from the same input.
        vd3ck_ccm_seal(&c, iv.data(), nullptr, 0, m1.data(), m1.size(), t1);
        vd3ck_ccm_seal(&d, iv.data(), nullptr, 0, m2.data(), m2.size(), t2);
        EXPECT_EQ(hex(m1), hex(m2));
        EXPECT_EQ(hex(t1, 16), hex(t2, 16));
    }
    vd3ck_gcm_ctx g;
    vd3ck_ccm_ctx c;
    // 24 is a valid AES key length but has no set-up here. 33 exceeds the buffer, so the length
    // must be refused before the key is read.
    for (size_t bad : {0u, 15u, 24u, 33u}) {
        EXPECT_EQ(vd3ck_gcm_init_key(&g, k32.data(), bad), -1) << bad;
        EXPECT_EQ(vd3ck_ccm_init_key(&c, k32.data(), bad), -1) << bad;
    }
}
