/*
 * HMAC-SHA256/SHA512/MD5 (RFC 4231, RFC 2202), RC4 (RFC 6229), the
 * SP 800-108 key derivations, and the comparison and wipe helpers. The HMAC
 * and KDF cases, which rest on SHA-256, run on both paths.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "crypto_test_util.h"

using namespace ctu;

// Compares the keyed functions with known answers, and with the same result rebuilt from simpler
// calls. HMAC is checked against vectors first, then its long-key rule against a plain hash, then
// streaming against one-shot. The key derivation cases build their expected output with `cat` and
// `block`, which lay out the input bytes by hand and run them through `vd3c_hmac256`, so they hold
// only as far as that HMAC is right. The RC4 context carries its position from call to call, so
// those tests initialise it again whenever the keystream must restart.
VD3C_ON_BOTH_PATHS(Hmac);
VD3C_ON_BOTH_PATHS(Kdf);

namespace {

std::string h256(const std::vector<uint8_t> &k, const std::vector<uint8_t> &m)
{
    uint8_t o[32];
    vd3c_hmac256(k.data(), k.size(), m.data(), m.size(), o);
    return hex(o, 32);
}
std::string h512(const std::vector<uint8_t> &k, const std::vector<uint8_t> &m)
{
    uint8_t o[64];
    vd3c_hmac512(k.data(), k.size(), m.data(), m.size(), o);
    return hex(o, 64);
}
std::string hmd5(const std::vector<uint8_t> &k, const std::vector<uint8_t> &m)
{
    uint8_t o[16];
    vd3c_hmacmd5(k.data(), k.size(), m.data(), m.size(), o);
    return hex(o, 16);
}

std::vector<uint8_t> rep(size_t n, uint8_t b) { return std::vector<uint8_t>(n, b); }
// Both ends are included, so `seq(0x01, 0x19)` gives 25 bytes. The counter is wider than a byte so
// that the loop would also end for `to` = 0xff, where a `uint8_t` would wrap to 0 and never pass
// the limit.
std::vector<uint8_t> seq(uint8_t from, uint8_t to)
{
    std::vector<uint8_t> v;
    for (unsigned b = from; b <= to; b++)
        v.push_back(static_cast<uint8_t>(b));
    return v;
}

} // namespace

TEST_P(Hmac, Rfc4231)
{
    struct V {
        std::vector<uint8_t> key, data;
        const char *sha256, *sha512;
    };
    // The 131-byte keys are longer than both the 64-byte block of SHA-256 and the 128-byte block
    // of SHA-512, so one row covers the hashed-key branch of both.
    const V v[] = {
        {rep(20, 0x0b), bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
         "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {bytes("Jefe"), bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
         "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {rep(20, 0xaa), rep(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39"
         "bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
        {seq(0x01, 0x19), rep(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3db"
         "a91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
        {rep(131, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
         "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
        {rep(131, 0xaa),
         bytes("This is a test using a larger than block-size key and a larger than "
               "block-size data. The key needs to be hashed before being used by the HMAC "
               "algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944"
         "b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
    };
    // Case 5 has only truncated results and is checked separately below, so the fifth and sixth
    // rows are reported as cases 6 and 7.
    int n = 0;
    for (const auto &t : v) {
        ++n;
        EXPECT_EQ(h256(t.key, t.data), t.sha256) << "RFC 4231 case " << (n < 5 ? n : n + 1);
        EXPECT_EQ(h512(t.key, t.data), t.sha512) << "RFC 4231 case " << (n < 5 ? n : n + 1);
    }
    /* Case 5: truncation to 128 bits. */
    std::vector<uint8_t> k5 = rep(20, 0x0c), d5 = bytes("Test With Truncation");
    // 32 hex digits are 16 bytes, the 128 bits that the vector gives.
    EXPECT_EQ(h256(k5, d5).substr(0, 32), "a3b6167473100ee06e0c796c2955552b");
    EXPECT_EQ(h512(k5, d5).substr(0, 32), "415fad6271580a531d4179bc891d87a6");
}

TEST_P(Hmac, Rfc2202Md5)
{
    struct V {
        std::vector<uint8_t> key, data;
        const char *want;
    };
    // The 80-byte keys exceed the 64-byte MD5 block and so are hashed first.
    const V v[] = {
        {rep(16, 0x0b), bytes("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {bytes("Jefe"), bytes("what do ya want for nothing?"),
         "750c783e6ab0b503eaa86e310a5db738"},
        {rep(16, 0xaa), rep(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
        {seq(0x01, 0x19), rep(50, 0xcd), "697eaf0aca3a3aea3a75164746ffaa79"},
        {rep(16, 0x0c), bytes("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
        {rep(80, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {rep(80, 0xaa),
         bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    int n = 0;
    for (const auto &t : v)
        EXPECT_EQ(hmd5(t.key, t.data), t.want) << "RFC 2202 case " << ++n;
}

/* Keys just below, at and just above the block size: a block-sized key is
 * used as is, a longer one is hashed first. Expected values from Python's
 * hmac module (tests/vd3c_crypto/gen_vectors.py). */
TEST_P(Hmac, KeyLengthsAroundTheBlockSize)
{
    struct V {
        size_t klen;
        const char *sha256, *sha512, *md5;
    };
    // Columns are positional here too: key length, SHA-256, SHA-512, MD5.
    static const V v[] = {
#include "hmac_key_vectors.inc"
    };
    std::vector<uint8_t> msg = bytes("keyed message");
    for (const auto &t : v) {
        std::vector<uint8_t> k = pattern(t.klen, 13, 1);
        EXPECT_EQ(h256(k, msg), t.sha256) << "key length " << t.klen;
        EXPECT_EQ(h512(k, msg), t.sha512) << "key length " << t.klen;
        EXPECT_EQ(hmd5(k, msg), t.md5) << "key length " << t.klen;
    }
    /* A key longer than the block equals its digest used as key. */
    std::vector<uint8_t> k65 = pattern(65, 13, 1), k129 = pattern(129, 13, 1);
    // Large enough for the longest digest and reused for all three. Each comparison copies out
    // just the 32, 16 or 64 bytes that the preceding hash call wrote.
    uint8_t d[64];
    vd3c_sha256(k65.data(), k65.size(), d);
    EXPECT_EQ(h256(k65, msg), h256(std::vector<uint8_t>(d, d + 32), msg));
    vd3c_md5(k65.data(), k65.size(), d);
    EXPECT_EQ(hmd5(k65, msg), hmd5(std::vector<uint8_t>(d, d + 16), msg));
    // SHA-512 needs the 129-byte key, because 65 bytes still fit its 128-byte block and would be
    // used unhashed.
    vd3c_sha512(k129.data(), k129.size(), d);
    EXPECT_EQ(h512(k129, msg), h512(std::vector<uint8_t>(d, d + 64), msg));
}

TEST_P(Hmac, StreamingMatchesOneShotAtEverySplit)
{
    std::vector<uint8_t> key = pattern(40, 5, 3), m = pattern(200);
    // The one-shot results are the reference for all 201 split points, from an empty first piece
    // (k = 0) to an empty last one (k = 200).
    std::string w256 = h256(key, m), w512 = h512(key, m), wmd5 = hmd5(key, m);
    for (size_t k = 0; k <= m.size(); k++) {
        uint8_t o[64];
        vd3c_hmac256_ctx a;
        vd3c_hmac256_init(&a, key.data(), key.size());
        vd3c_hmac256_update(&a, m.data(), k);
        // A 0-byte update between the two pieces must leave the running state as it was.
        vd3c_hmac256_update(&a, m.data() + k, 0);
        vd3c_hmac256_update(&a, m.data() + k, m.size() - k);
        vd3c_hmac256_final(&a, o);
        ASSERT_EQ(hex(o, 32), w256) << "split at " << k;
        vd3c_hmac512_ctx b;
        vd3c_hmac512_init(&b, key.data(), key.size());
        vd3c_hmac512_update(&b, m.data(), k);
        vd3c_hmac512_update(&b, m.data() + k, m.size() - k);
        vd3c_hmac512_final(&b, o);
        ASSERT_EQ(hex(o, 64), w512) << "split at " << k;
        vd3c_hmacmd5_ctx c;
        vd3c_hmacmd5_init(&c, key.data(), key.size());
        vd3c_hmacmd5_update(&c, m.data(), k);
        vd3c_hmacmd5_update(&c, m.data() + k, m.size() - k);
        vd3c_hmacmd5_final(&c, o);
        ASSERT_EQ(hex(o, 16), wmd5) << "split at " << k;
    }
}

TEST(Rc4, Rfc6229Keystreams)
{
    struct V {
        size_t off;
        const char *want;
    };
    /* 40-bit key 0102030405. */
    static const V k40[] = {
        {0, "b2396305f03dc027ccc3524a0a1118a8"},    {16, "6982944f18fc82d589c403a47a0d0919"},
        {240, "28cb1132c96ce286421dcaadb8b69eae"},  {256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
        {496, "42b7d0cdd918a8a33dd51781c81f4041"},  {512, "6459844432a7da923cfb3eb4980661f6"},
        {1520, "3294f744d8f9790507e70f62e5bbceea"}, {1536, "d8729db41882259bee4f825325f5a130"},
        {4080, "068326a2118416d21f9d04b2cd1ca050"}, {4096, "ff25b58995996707e51fbdf08b34d875"},
    };
    /* 128-bit key 0102...10. */
    static const V k128[] = {
        {0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {16, "5248c4959014126a6e8a84f11d1a9e1c"},
        {4080, "ff38265c1642c1abe8d3c2fe5e572bf8"},
        {4096, "a36a4c301ae8ac13610ccbc12256cacc"},
    };
    // The tables differ in length and decay to pointers when passed, so the row count comes as a
    // separate argument.
    auto run = [](const std::vector<uint8_t> &key, const V *v, size_t nv) {
        vd3c_rc4_ctx c;
        vd3c_rc4_init(&c, key.data(), key.size());
        EXPECT_EQ(c.i, 0);
        EXPECT_EQ(c.j, 0);
        // RC4 XORs its keystream into the buffer, so encrypting zeros yields the keystream itself.
        // The size of 4112 is the highest offset, 4096, plus the 16 bytes compared there.
        std::vector<uint8_t> ks(4112, 0);
        vd3c_rc4(&c, ks.data(), ks.size());
        for (size_t k = 0; k < nv; k++)
            EXPECT_EQ(hex(ks.data() + v[k].off, 16), v[k].want)
                << key.size() << "-byte key, offset " << v[k].off;
    };
    run(seq(1, 5), k40, sizeof k40 / sizeof k40[0]);
    run(seq(1, 16), k128, sizeof k128 / sizeof k128[0]);
}

TEST(Rc4, StreamContinuesAcrossCalls)
{
    const uint8_t key[5] = {1, 2, 3, 4, 5};
    // Both buffers start as zeros and so end up holding raw keystream. `two` is filled as 8 + 0 +
    // 8 bytes and must equal the single 16-byte call, which shows that the position carries over
    // and that an empty call doesn't move it.
    uint8_t one[16] = {0}, two[16] = {0};
    vd3c_rc4_ctx a, b;
    vd3c_rc4_init(&a, key, 5);
    vd3c_rc4(&a, one, 16);
    vd3c_rc4_init(&b, key, 5);
    vd3c_rc4(&b, two, 8);
    vd3c_rc4(&b, two + 8, 0);
    vd3c_rc4(&b, two + 8, 8);
    EXPECT_EQ(hex(one, 16), hex(two, 16));
    /* Encrypting twice with the same key restores the plaintext. */
    std::vector<uint8_t> m = pattern(100), c = m;
    vd3c_rc4_init(&a, key, 5);
    vd3c_rc4(&a, c.data(), c.size());
    // Without this check, a cipher that changed nothing would also pass the round trip below.
    EXPECT_NE(hex(c), hex(m));
    // The keystream has to restart from its first byte. Without a new init the second pass would
    // continue at byte 100 and not undo the first.
    vd3c_rc4_init(&a, key, 5);
    vd3c_rc4(&a, c.data(), c.size());
    EXPECT_EQ(hex(c), hex(m));
}

namespace {

const uint8_t kZeroKey[16] = {0};
// The final zero is part of the context, which is why the callers pass a length of 8.
const uint8_t kSmbSign[8] = {'S', 'm', 'b', 'S', 'i', 'g', 'n', 0};

/* The PRF input of block i built by hand, run through plain HMAC-SHA256. */
std::vector<uint8_t> block(uint32_t i, const std::vector<uint8_t> &mid,
                           const uint8_t *key = kZeroKey, size_t klen = 16)
{
    // The counter comes first as 32 bits, most significant byte first: block 2 starts 00 00 00 02.
    std::vector<uint8_t> in = {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                               static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    in.insert(in.end(), mid.begin(), mid.end());
    // The closing length field is fixed at 0x80, that is 128 bits, whatever output length the
    // caller of the derivation asks for.
    in.insert(in.end(), {0x00, 0x00, 0x00, 0x80});
    uint8_t o[32];
    vd3c_hmac256(key, klen, in.data(), in.size(), o);
    // All 32 bytes are returned. Tests that need a shorter output cut the hex text, two digits to
    // a byte.
    return std::vector<uint8_t>(o, o + 32);
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> r;
    for (const auto &p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

} // namespace

TEST_P(Kdf, ByteFramingOfTheThreeVariants)
{
    // `bytes` drops the terminating NUL, so the separators are added explicitly through `nul`.
    std::vector<uint8_t> lab = bytes("SMB2AESCMAC"), nul = {0}, ctx(kSmbSign, kSmbSign + 8);
    uint8_t a[16], b[16], c[16];
    vd3c_kdf_ctr_hmacsha256(kZeroKey, 16, "SMB2AESCMAC", kSmbSign, 8, a, 16);
    vd3c_kdf3_0_ctr_hmacsha256(kZeroKey, 16, "SMB2AESCMAC", kSmbSign, 8, b, 16);
    EXPECT_NE(hex(a, 16), hex(b, 16));
    // The first form puts one zero byte between label and context and the 3.0 form puts two. That
    // makes inputs of 28 and 29 bytes (4 counter, 11 label, 1 or 2 zeros, 8 context, 4 length),
    // hence the different keys.
    EXPECT_EQ(hex(a, 16), hex(block(1, cat({lab, nul, ctx}))).substr(0, 32));
    EXPECT_EQ(hex(b, 16), hex(block(1, cat({lab, nul, nul, ctx}))).substr(0, 32));
    /* The label form passes its bytes unchanged: "SMBSigningKey" NUL 00. */
    static const uint8_t sk[15] = {'S', 'M', 'B', 'S', 'i', 'g', 'n', 'i',
                                   'n', 'g', 'K', 'e', 'y', 0, 0};
    std::vector<uint8_t> hash = pattern(64, 3, 9);
    vd3c_kdf_ctr_hmacsha256_lbl(kZeroKey, 16, sk, 15, hash.data(), 64, c, 16);
    // The explicit-length form adds no separator of its own: the two zeros at the end of `sk` are
    // already counted in the 15 bytes.
    EXPECT_EQ(hex(c, 16), hex(block(1, cat({std::vector<uint8_t>(sk, sk + 15), hash}))).substr(0, 32));
    /* The 3.0 KDF with a 15-byte label form equals the label-length form. */
    vd3c_kdf_ctr_hmacsha256_lbl(kZeroKey, 16, reinterpret_cast<const uint8_t *>("SMB2AESCMAC\0"),
                                13, kSmbSign, 8, c, 16);
    // The 13 bytes passed are the 11 letters, the written `\0` and the literal's own terminator,
    // which is the same label and separators that the 3.0 form produces.
    EXPECT_EQ(hex(c, 16), hex(b, 16));
}

TEST_P(Kdf, LongerOutputTakesFurtherBlocksWithTheSameL)
{
    std::vector<uint8_t> lab = bytes("SMB2AESCMAC"), nul = {0}, ctx(kSmbSign, kSmbSign + 8);
    uint8_t o[48];
    vd3c_kdf3_0_ctr_hmacsha256(kZeroKey, 16, "SMB2AESCMAC", kSmbSign, 8, o, 48);
    std::vector<uint8_t> mid = cat({lab, nul, nul, ctx});
    // 48 bytes take all 32 of block 1 and the first 16 of block 2. Only the counter differs
    // between the blocks; the length field stays at 128 bits although 384 are requested.
    std::string want = hex(block(1, mid)) + hex(block(2, mid)).substr(0, 32);
    EXPECT_EQ(hex(o, 48), want);
    vd3c_kdf_ctr_hmacsha256(kZeroKey, 16, "SMB2AESCMAC", kSmbSign, 8, o, 48);
    mid = cat({lab, nul, ctx});
    EXPECT_EQ(hex(o, 48), hex(block(1, mid)) + hex(block(2, mid)).substr(0, 32));
    vd3c_kdf_ctr_hmacsha256_lbl(kZeroKey, 16, lab.data(), lab.size(), kSmbSign, 8, o, 48);
    mid = cat({lab, ctx});
    EXPECT_EQ(hex(o, 48), hex(block(1, mid)) + hex(block(2, mid)).substr(0, 32));
    /* A prefix of a longer output equals the shorter output. */
    uint8_t s[20];
    // This holds because the requested size never enters the HMAC input. A length field that
    // followed the output size would change every byte.
    vd3c_kdf_ctr_hmacsha256_lbl(kZeroKey, 16, lab.data(), lab.size(), kSmbSign, 8, s, 20);
    EXPECT_EQ(hex(s, 20), hex(o, 20));
}

// A null label and an empty one are different inputs. In the first form null drops the label
// together with its separator, leaving only the context, while the 3.0 form still writes one zero
// byte. The outputs here are 32 bytes, one full block, so no cutting is needed.
TEST_P(Kdf, NullAndEmptyLabels)
{
    std::vector<uint8_t> ctx(kSmbSign, kSmbSign + 8), nul = {0};
    uint8_t a[32], b[32], c[32];
    vd3c_kdf_ctr_hmacsha256(kZeroKey, 16, nullptr, kSmbSign, 8, a, 32);
    vd3c_kdf_ctr_hmacsha256_lbl(kZeroKey, 16, nullptr, 0, kSmbSign, 8, b, 32);
    EXPECT_EQ(hex(a, 32), hex(block(1, ctx)));
    EXPECT_EQ(hex(b, 32), hex(block(1, ctx)));
    vd3c_kdf3_0_ctr_hmacsha256(kZeroKey, 16, nullptr, kSmbSign, 8, c, 32);
    EXPECT_EQ(hex(c, 32), hex(block(1, cat({nul, ctx}))));
    /* An empty text label still contributes its NUL. */
    vd3c_kdf_ctr_hmacsha256(kZeroKey, 16, "", kSmbSign, 8, a, 32);
    // With an empty label the first form hashes the same bytes as the 3.0 form does with a null
    // one.
    EXPECT_EQ(hex(a, 32), hex(block(1, cat({nul, ctx}))));
}

TEST_P(Kdf, ZeroOutputLengthWritesNothing)
{
    // The marker bytes reveal any write, and the buffer is smaller than one 32-byte HMAC block.
    // The calls also cover a null context of length 0.
    uint8_t o[4] = {0xa5, 0xa5, 0xa5, 0xa5};
    vd3c_kdf_ctr_hmacsha256_lbl(kZeroKey, 16, nullptr, 0, nullptr, 0, o, 0);
    vd3c_kdf_ctr_hmacsha256(kZeroKey, 16, "x", nullptr, 0, o, 0);
    vd3c_kdf3_0_ctr_hmacsha256(kZeroKey, 16, "x", nullptr, 0, o, 0);
    EXPECT_EQ(hex(o, 4), "a5a5a5a5");
}

TEST_P(Kdf, KeyLengthIsTheOnePassed)
{
    uint8_t key[32];
    // The bytes run from 1 to 32, so none is zero. HMAC pads short keys with zeros, and a key
    // whose second half was zero would give the same result for lengths 16 and 32.
    for (int k = 0; k < 32; k++)
        key[k] = static_cast<uint8_t>(k + 1);
    uint8_t a[16], b[16];
    vd3c_kdf_ctr_hmacsha256_lbl(key, 16, nullptr, 0, nullptr, 0, a, 16);
    vd3c_kdf_ctr_hmacsha256_lbl(key, 32, nullptr, 0, nullptr, 0, b, 16);
    // With neither label nor context, the HMAC input is just the 4-byte counter and the 4-byte
    // length.
    EXPECT_EQ(hex(a, 16), hex(block(1, {}, key, 16)).substr(0, 32));
    EXPECT_EQ(hex(b, 16), hex(block(1, {}, key, 32)).substr(0, 32));
}

TEST(CtEqual, CountsAndLastByte)
{
    uint8_t a[32], b[32];
    memset(a, 7, sizeof a);
    memset(b, 7, sizeof b);
    EXPECT_EQ(vd3c_ct_equal(a, b, 32), 1);
    // Comparing zero bytes counts as equal, and the pointers may then be null.
    EXPECT_EQ(vd3c_ct_equal(a, b, 0), 1);
    EXPECT_EQ(vd3c_ct_equal(nullptr, nullptr, 0), 1);
    b[31] ^= 0x80;
    EXPECT_EQ(vd3c_ct_equal(a, b, 32), 0);
    // The only difference is at index 31, so a count of 31 must not see it while a count of 32
    // must.
    EXPECT_EQ(vd3c_ct_equal(a, b, 31), 1);
    // The last byte is restored so that in the loop below the first byte alone decides the result.
    b[31] = 7;
    for (int bit = 0; bit < 8; bit++) {
        // Flips one bit at a time, giving 6, 5, 3, 15 and so on up to 135. A comparison that lost
        // any bit while combining the differences would report equality for one of them.
        b[0] = static_cast<uint8_t>(7 ^ (1 << bit));
        EXPECT_EQ(vd3c_ct_equal(a, b, 32), 0) << "bit " << bit;
    }
}

TEST(Wipe, ClearsExactlyTheRange)
{
    uint8_t buf[16];
    memset(buf, 0xee, sizeof buf);
    // Bytes 4 to 11 are cleared, with four untouched marker bytes on each side to show a write
    // before or after the range.
    vd3c_wipe(buf + 4, 8);
    EXPECT_EQ(hex(buf, 16), "eeeeeeee0000000000000000eeeeeeee");
    // A zero length must leave even the first byte alone.
    vd3c_wipe(buf, 0);
    EXPECT_EQ(buf[0], 0xee);
}
