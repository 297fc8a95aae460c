/*
 * AES-128 (FIPS 197), CMAC (RFC 4493), GCM/GMAC (the GCM specification's
 * AES-128 test cases with 96-bit IVs) and CCM with an 11-byte nonce and a
 * 16-byte tag, with tampering checks. Every case runs on the portable and
 * on the accelerated path.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "crypto_test_util.h"

using namespace ctu;

// Checks the block cipher first, then the modes built on it, so a failure in the first suite
// explains failures in the later ones. Known-answer tests compare hex output with published or
// generated vectors, and the CMAC tests also rebuild tags from the raw cipher and from split
// input. GCM and CCM seal and open in place, so a buffer's contents depend on which call ran last.
// The tamper tests go through tampered_open(), which seals fresh data, flips one bit and opens,
// while expect_wiped_on_tamper() walks the bit positions of each input.
VD3C_ON_BOTH_PATHS(Aes128);
VD3C_ON_BOTH_PATHS(Cmac);
VD3C_ON_BOTH_PATHS(Gcm);
VD3C_ON_BOTH_PATHS(Ccm);
VD3C_ON_BOTH_PATHS(Tamper);

TEST_P(Aes128, Fips197Examples)
{
    vd3ck_aes_ctx c;
    std::vector<uint8_t> k = unhex("000102030405060708090a0b0c0d0e0f");
    std::vector<uint8_t> p = unhex("00112233445566778899aabbccddeeff");
    uint8_t o[16];
    vd3ck_aes128_setkey(&c, k.data());
    EXPECT_EQ(c.nr, 10);
    vd3ck_aes128_encrypt(&c, p.data(), o);
    EXPECT_EQ(hex(o, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
    /* Appendix A.1 key expansion: last round key word. */
    k = unhex("2b7e151628aed2a6abf7158809cf4f3c");
    vd3ck_aes128_setkey(&c, k.data());
    // The 16-byte key fills rk[0] to rk[3], so rk[4] is the first computed word. Ten rounds need 4
    // * (10 + 1) = 44 words, ending at rk[43].
    EXPECT_EQ(c.rk[4], 0xa0fafe17u);
    EXPECT_EQ(c.rk[43], 0xb6630ca6u);
    /* Appendix B. */
    p = unhex("3243f6a8885a308d313198a2e0370734");
    vd3ck_aes128_encrypt(&c, p.data(), o);
    EXPECT_EQ(hex(o, 16), "3925841d02dc09fbdc118597196a0b32");
    /* In-place use. */
    memcpy(o, p.data(), 16);
    vd3ck_aes128_encrypt(&c, o, o);
    EXPECT_EQ(hex(o, 16), "3925841d02dc09fbdc118597196a0b32");
}

TEST_P(Cmac, Rfc4493Examples)
{
    std::vector<uint8_t> k = unhex("2b7e151628aed2a6abf7158809cf4f3c");
    // One 64-byte message; each vector below authenticates its first n bytes.
    std::vector<uint8_t> m = unhex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    vd3ck_cmac_ctx c;
    vd3ck_cmac_init(&c, k.data());
    EXPECT_EQ(hex(c.k1, 16), "fbeed618357133667c85e08f7236a8de");
    // K2 is K1 shifted left one bit, with 0x87 XORed into the last byte when the top bit falls
    // out. K1 starts with 0xfb, so it does: the last byte 0xde becomes 0xbc, then 0x3b.
    EXPECT_EQ(hex(c.k2, 16), "f7ddac306ae266ccf90bc11ee46d513b");
    struct V {
        size_t n;
        const char *want;
    };
    // The lengths cover an empty message, one full block, two blocks plus 8 bytes, and four full
    // blocks. Empty and partial endings take K2, full ones K1.
    static const V v[] = {{0, "bb1d6929e95937287fa37d129b756746"},
                          {16, "070a16b46b4d4144f79bdd9dd04a287c"},
                          {40, "dfa66747de9ae63030ca32611497c827"},
                          {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
    for (const auto &t : v) {
        uint8_t o[16];
        vd3ck_cmac(k.data(), m.data(), t.n, o);
        EXPECT_EQ(hex(o, 16), t.want) << "length " << t.n;
        /* Streaming at every split gives the same tag. */
        for (size_t s = 0; s <= t.n; s++) {
            vd3ck_cmac_init(&c, k.data());
            vd3ck_cmac_update(&c, m.data(), s);
            // An empty update in mid-stream must change nothing, even when a full block is
            // waiting.
            vd3ck_cmac_update(&c, m.data() + s, 0);
            vd3ck_cmac_update(&c, m.data() + s, t.n - s);
            vd3ck_cmac_final(&c, o);
            // Stops at the first bad split instead of reporting each one.
            ASSERT_EQ(hex(o, 16), t.want) << "length " << t.n << " split at " << s;
        }
    }
}

TEST_P(Cmac, FullLastBlockUsesK1AndPartialUsesK2)
{
    /* Computed from the definition with the raw block cipher. */
    std::vector<uint8_t> k = unhex("2b7e151628aed2a6abf7158809cf4f3c");
    std::vector<uint8_t> m = pattern(17);
    vd3ck_cmac_ctx c;
    // This context is needed just for its subkeys k1 and k2; the expected tags come from the
    // separate AES context.
    vd3ck_cmac_init(&c, k.data());
    vd3ck_aes_ctx aes;
    vd3ck_aes128_setkey(&aes, k.data());

    uint8_t blk[16], want[16], got[16];
    // With a single block the chaining value is zero, so the tag is AES(m XOR K1).
    for (int i = 0; i < 16; i++)
        blk[i] = static_cast<uint8_t>(m[i] ^ c.k1[i]);
    vd3ck_aes128_encrypt(&aes, blk, want);
    vd3ck_cmac(k.data(), m.data(), 16, got);
    EXPECT_EQ(hex(got, 16), hex(want, 16));

    uint8_t x[16];
    vd3ck_aes128_encrypt(&aes, m.data(), x); /* first block, chaining from zero */
    // The 17th byte is padded to a block: m[16], 0x80, then 14 zero bytes. XORing in K2 and the
    // encrypted first block gives the input of the last AES call.
    memset(blk, 0, 16);
    blk[0] = m[16];
    blk[1] = 0x80;
    for (int i = 0; i < 16; i++)
        blk[i] ^= static_cast<uint8_t>(c.k2[i] ^ x[i]);
    vd3ck_aes128_encrypt(&aes, blk, want);
    vd3ck_cmac(k.data(), m.data(), 17, got);
    EXPECT_EQ(hex(got, 16), hex(want, 16));
}

namespace {

struct GcmCase {
    const char *name, *key, *iv, *aad, *pt, *ct, *tag;
};

/* AES-128 test cases 1 to 4 of the GCM specification (96-bit IVs). */
const GcmCase kGcm[] = {
    {"case 1", "00000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"case 2", "00000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78",
     "ab6e47d42cec13bdf53a67b21257bddf"},
    {"case 3", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"case 4", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
};

} // namespace

TEST_P(Gcm, McGrewViegaTestCases)
{
    for (const auto &t : kGcm) {
        std::vector<uint8_t> k = unhex(t.key), iv = unhex(t.iv), aad = unhex(t.aad);
        std::vector<uint8_t> d = unhex(t.pt);
        vd3ck_gcm_ctx c;
        vd3ck_gcm_init(&c, k.data());
        uint8_t tag[16];
        // Works in place: d goes in as plaintext and comes out as ciphertext of the same length,
        // which the open below then takes as its input.
        vd3ck_gcm_seal(&c, iv.data(), aad.data(), aad.size(), d.data(), d.size(), tag);
        EXPECT_EQ(hex(d), t.ct) << t.name;
        EXPECT_EQ(hex(tag, 16), t.tag) << t.name;
        EXPECT_EQ(vd3ck_gcm_open(&c, iv.data(), aad.data(), aad.size(), d.data(), d.size(), tag),
                  0)
            << t.name;
        EXPECT_EQ(hex(d), t.pt) << t.name;
    }
    /* H of case 1 is AES of the zero block. */
    vd3ck_gcm_ctx c;
    uint8_t z[16] = {0};
    vd3ck_gcm_init(&c, z);
    // The 16 bytes of H are split big-endian, the first eight in Hh and the rest in Hl. Swapped
    // halves or reversed bytes would show here directly, not just as a wrong tag.
    EXPECT_EQ(c.Hh, 0x66e94bd4ef8a2c3bULL);
    EXPECT_EQ(c.Hl, 0x884cfa59ca342b2eULL);
}

TEST_P(Gcm, GmacEqualsTagOfEmptyMessage)
{
    std::vector<uint8_t> k = unhex("feffe9928665731c6d6a8f9467308308");
    std::vector<uint8_t> iv = unhex("cafebabefacedbaddecaf888");
    std::vector<uint8_t> aad = pattern(64);
    vd3ck_gcm_ctx c;
    vd3ck_gcm_init(&c, k.data());
    uint8_t a[16], b[16];
    vd3ck_gcm_tag_only(&c, iv.data(), aad.data(), aad.size(), a);
    vd3ck_gcm_seal(&c, iv.data(), aad.data(), aad.size(), nullptr, 0, b);
    EXPECT_EQ(hex(a, 16), hex(b, 16));
    // Opening takes the tag made by the GMAC call, not the one from seal, so the two entry points
    // must be interchangeable.
    EXPECT_EQ(vd3ck_gcm_open(&c, iv.data(), aad.data(), aad.size(), nullptr, 0, a), 0);
}

namespace {

// Rows hold only lengths and expected output; the test rebuilds key, nonce, AAD and plaintext with
// range(), whose start values must match those used by the generator.
struct CcmCase {
    size_t alen, plen;
    const char *ct, *tag;
};

/* Key 40..4f, nonce 10..1a, AAD 00.., plaintext 20..; produced with
 * OpenSSL's AES-CCM through Python's cryptography package
 * (tests/vd3c_crypto/gen_vectors.py). */
const CcmCase kCcm[] = {
#include "ccm_vectors.inc"
};

// The cast wraps values at 256, so long inputs repeat: from 0, index 256 is 0 again. A count of
// zero gives an empty vector.
std::vector<uint8_t> range(uint8_t from, size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t k = 0; k < n; k++)
        v[k] = static_cast<uint8_t>(from + k);
    return v;
}

} // namespace

TEST_P(Ccm, ElevenByteNonceSixteenByteTag)
{
    std::vector<uint8_t> key = range(0x40, 16), nonce = range(0x10, 11);
    vd3ck_ccm_ctx c;
    // One context serves the whole table, which also checks that sealing and opening leave nothing
    // behind for the next message.
    vd3ck_ccm_init(&c, key.data());
    for (const auto &t : kCcm) {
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

namespace {

// The order shows in failure messages, where the value is printed as a number: 0 is the tag, 3 the
// nonce.
enum class Flip { Tag, Aad, Data, Nonce };

/* Seals, flips one bit of one input, opens, and returns the open's result
 * and the buffer after it. */
template <bool Gcm>
int tampered_open(Flip what, size_t bit, std::vector<uint8_t> &d, std::vector<uint8_t> &sealed)
{
    // The inputs are rebuilt on each call, so one flip never carries over into the next. The nonce
    // has 12 bytes for GCM and 11 for CCM.
    std::vector<uint8_t> key = pattern(16, 11, 2), nonce = pattern(Gcm ? 12 : 11, 3, 1);
    std::vector<uint8_t> aad = pattern(32, 5, 9);
    d = pattern(100);
    uint8_t tag[16];
    vd3ck_gcm_ctx g;
    vd3ck_ccm_ctx c;
    // A plain if, so both branches compile in either instantiation and both contexts must be
    // declared; just the chosen one is set up and used.
    if (Gcm) {
        vd3ck_gcm_init(&g, key.data());
        vd3ck_gcm_seal(&g, nonce.data(), aad.data(), aad.size(), d.data(), d.size(), tag);
    } else {
        vd3ck_ccm_init(&c, key.data());
        vd3ck_ccm_seal(&c, nonce.data(), aad.data(), aad.size(), d.data(), d.size(), tag);
    }
    uint8_t *p = what == Flip::Tag ? tag
                 : what == Flip::Aad ? aad.data()
                 : what == Flip::Data ? d.data()
                                      : nonce.data();
    // Bits count from the low end of each byte: bit 14 is byte 1, mask 0x40. The caller must keep
    // bit below eight times the length of the chosen input.
    p[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    sealed = d;
    if (Gcm)
        return vd3ck_gcm_open(&g, nonce.data(), aad.data(), aad.size(), d.data(), d.size(), tag);
    return vd3ck_ccm_open(&c, nonce.data(), aad.data(), aad.size(), d.data(), d.size(), tag);
}

} // namespace

/* Both modes open in one pass (decrypting before the tag is known), so a
 * failed open must leave zeros, never unauthenticated plaintext. */
template <bool Gcm>
void expect_wiped_on_tamper(size_t nonce_bits)
{
    // Bit counts must match the sizes in tampered_open(): 16-byte tag, 32-byte AAD, 100-byte data.
    // A larger count would flip a bit outside the buffer.
    const struct {
        Flip f;
        size_t bits;
    } what[] = {{Flip::Tag, 128}, {Flip::Aad, 256}, {Flip::Data, 800}, {Flip::Nonce, nonce_bits}};
    std::string zeros(200, '0');
    for (const auto &w : what)
        for (size_t bit = 0; bit < w.bits; bit += 7) {
            std::vector<uint8_t> d, sealed;
            // ASSERT_EQ returns from the current function, which must therefore be void. This is
            // why the check sits here and tampered_open() just hands back its result.
            ASSERT_EQ(tampered_open<Gcm>(w.f, bit, d, sealed), -1)
                << "flipped bit " << bit << " of input " << static_cast<int>(w.f);
            ASSERT_EQ(hex(d), zeros);
        }
}

TEST_P(Tamper, GcmOpenFailsAndWipesTheBuffer)
{
    // 12 nonce bytes times 8.
    expect_wiped_on_tamper<true>(96);
}

TEST_P(Tamper, CcmOpenFailsAndWipesTheBuffer)
{
    // 11 nonce bytes times 8; the 12-byte GCM count would run past the CCM nonce.
    expect_wiped_on_tamper<false>(88);
}

TEST_P(Tamper, UntamperedOpenSucceeds)
{
    /* Control for the two tests above: unaltered input opens. */
    std::vector<uint8_t> key = pattern(16), nonce = pattern(12), aad = pattern(32), d = pattern(50);
    std::vector<uint8_t> pt = d;
    uint8_t tag[16];
    vd3ck_gcm_ctx g;
    vd3ck_gcm_init(&g, key.data());
    vd3ck_gcm_seal(&g, nonce.data(), aad.data(), aad.size(), d.data(), d.size(), tag);
    EXPECT_EQ(vd3ck_gcm_open(&g, nonce.data(), aad.data(), aad.size(), d.data(), d.size(), tag), 0);
    EXPECT_EQ(hex(d), hex(pt));
    vd3ck_ccm_ctx c;
    vd3ck_ccm_init(&c, key.data());
    // Seals d as the GCM open left it, so this half relies on the plaintext having been restored.
    // CCM takes the first 11 bytes of the 12-byte nonce.
    vd3ck_ccm_seal(&c, nonce.data(), aad.data(), aad.size(), d.data(), d.size(), tag);
    EXPECT_EQ(vd3ck_ccm_open(&c, nonce.data(), aad.data(), aad.size(), d.data(), d.size(), tag), 0);
    EXPECT_EQ(hex(d), hex(pt));
}

TEST_P(Ccm, EmptyMessageWithAadGivesOnlyATag)
{
    std::vector<uint8_t> key = pattern(16), nonce = pattern(11), aad = pattern(32);
    vd3ck_ccm_ctx c;
    vd3ck_ccm_init(&c, key.data());
    // The tag starts as zeros so that the check below can tell whether seal wrote one. The canary
    // is a valid address passed with length 0 and must keep its value.
    uint8_t tag[16] = {0}, canary = 0x5a;
    vd3ck_ccm_seal(&c, nonce.data(), aad.data(), aad.size(), &canary, 0, tag);
    EXPECT_EQ(canary, 0x5a);
    EXPECT_NE(hex(tag, 16), std::string(32, '0'));
    EXPECT_EQ(vd3ck_ccm_open(&c, nonce.data(), aad.data(), aad.size(), &canary, 0, tag), 0);
    // Changes the very last tag byte, so a comparison that stopped short of 16 bytes would wrongly
    // accept it.
    tag[15] ^= 1;
    EXPECT_EQ(vd3ck_ccm_open(&c, nonce.data(), aad.data(), aad.size(), &canary, 0, tag), -1);
}
