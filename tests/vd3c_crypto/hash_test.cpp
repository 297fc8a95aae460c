/*
 * SHA-256, SHA-512, MD5 and MD4 against the published vectors (FIPS 180-4,
 * RFC 1321, RFC 1320), the padding boundaries and split updates. SHA-256
 * cases (and the Digest ones, which include it) run on both paths.
 */
#include <gtest/gtest.h>

#include "crypto_test_util.h"

using namespace ctu;

// Checks each hash in two ways: one-shot calls are compared with known digests, and streaming
// calls are compared with each other. The small `*_hex` wrappers turn a one-shot digest into
// lowercase hex, so a mismatch prints readably. `digest_split` drives init, update and final over
// a chosen set of cuts, and `check_splits` repeats it with many cuts and expects the same digest
// as a single update. The two fixtures declared here must precede the `TEST_P` cases that name
// them, and they set the path before each case runs.
VD3C_ON_BOTH_PATHS(Sha256);
VD3C_ON_BOTH_PATHS(Digest);

namespace {

// The local buffer must match the digest size, because the hash call is given no output length.
// The three wrappers below follow the same pattern with 64, 16 and 16 bytes.
std::string sha256_hex(const std::vector<uint8_t> &m)
{
    uint8_t o[32];
    vd3c_sha256(m.data(), m.size(), o);
    return hex(o, 32);
}
std::string sha512_hex(const std::vector<uint8_t> &m)
{
    uint8_t o[64];
    vd3c_sha512(m.data(), m.size(), o);
    return hex(o, 64);
}
std::string md5_hex(const std::vector<uint8_t> &m)
{
    uint8_t o[16];
    vd3c_md5(m.data(), m.size(), o);
    return hex(o, 16);
}
std::string md4_hex(const std::vector<uint8_t> &m)
{
    uint8_t o[16];
    vd3c_md4(m.data(), m.size(), o);
    return hex(o, 16);
}

// `msg` is NUL-terminated text that goes through `bytes`, so a row can't hold a message with an
// embedded zero byte.
struct TextVec {
    const char *msg;
    const char *want;
};

} // namespace

TEST_P(Sha256, Fips180Examples)
{
    EXPECT_EQ(sha256_hex(bytes("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(bytes("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // This message is 56 bytes long. With the 0x80 marker and the 8-byte length it needs 65 bytes,
    // one more than a 64-byte block, so the padding spills into a second block.
    EXPECT_EQ(sha256_hex(bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes are exactly 15625 blocks of 64, so the padding forms a block of its own
    // after a long run of full blocks.
    std::vector<uint8_t> mil(1000000, 'a');
    EXPECT_EQ(sha256_hex(mil), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha512, Fips180Examples)
{
    EXPECT_EQ(sha512_hex(bytes("abc")),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    // The SHA-512 counterpart of the spill case: 112 message bytes, the marker and a 16-byte
    // length make 129, one more than the 128-byte block.
    EXPECT_EQ(sha512_hex(bytes("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmn"
                               "hijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu")),
              "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
              "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909");
    std::vector<uint8_t> mil(1000000, 'a');
    EXPECT_EQ(sha512_hex(mil), "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
                               "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b");
}

TEST(Md5, Rfc1321Suite)
{
    // The 62-character row needs a second block for its padding alone (62 + 1 + 8 = 71), while the
    // 80-digit row already has data in two blocks.
    static const TextVec v[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &t : v)
        EXPECT_EQ(md5_hex(bytes(t.msg)), t.want) << "message \"" << t.msg << "\"";
}

TEST(Md4, Rfc1320Suite)
{
    static const TextVec v[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "043f8582f241db351ce627e153e7f0e4"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto &t : v)
        EXPECT_EQ(md4_hex(bytes(t.msg)), t.want) << "message \"" << t.msg << "\"";
}

/* Messages of n pattern bytes around the one-/two-block padding boundaries.
 * Expected values from Python hashlib (SHA, MD5) and `openssl dgst -md4`
 * with the legacy provider. */
TEST_P(Digest, PaddingBoundaries)
{
    struct V {
        size_t n;
        const char *sha256, *sha512, *md5, *md4;
    };
    // The included rows are positional, so their columns must keep the order of the fields in `V`:
    // length, SHA-256, SHA-512, MD5, MD4.
    static const V v[] = {
#include "padding_vectors.inc"
    };
    for (const auto &t : v) {
        // The default pattern starts 7, 38, 69 and wraps at 256. Neighbouring bytes differ, so a
        // byte dropped or moved at a block edge changes the digest.
        std::vector<uint8_t> m = pattern(t.n);
        EXPECT_EQ(sha256_hex(m), t.sha256) << "length " << t.n;
        EXPECT_EQ(sha512_hex(m), t.sha512) << "length " << t.n;
        EXPECT_EQ(md5_hex(m), t.md5) << "length " << t.n;
        EXPECT_EQ(md4_hex(m), t.md4) << "length " << t.n;
    }
}

namespace {

/* Feeds m in the pieces given by cuts (ascending offsets; repeated offsets
 * make 0-byte pieces). */
template <typename Ctx, size_t N>
std::string digest_split(void (*init)(Ctx *), void (*upd)(Ctx *, const void *, size_t),
                         void (*fin)(Ctx *, uint8_t *), const std::vector<uint8_t> &m,
                         const std::vector<size_t> &cuts)
{
    // `cuts` must not descend or pass the end of `m`, since `cut - pos` is unsigned and would wrap
    // to a huge length.
    Ctx c;
    init(&c);
    size_t pos = 0;
    for (size_t cut : cuts) {
        upd(&c, m.data() + pos, cut - pos);
        pos = cut;
    }
    // The tail after the last cut goes in here. With no cuts this is the whole message in one
    // update, and with a final cut at `m.size()` it is a 0-byte update.
    upd(&c, m.data() + pos, m.size() - pos);
    uint8_t o[N];
    fin(&c, o);
    return hex(o, N);
}

// `N` can't be deduced from the arguments, so callers name both the context type and the digest
// size, which must be the size `fin` writes. A failed `ASSERT_EQ` leaves only this helper, so the
// calling test still goes on to its next hash.
template <typename Ctx, size_t N>
void check_splits(const char *name, void (*init)(Ctx *), void (*upd)(Ctx *, const void *, size_t),
                  void (*fin)(Ctx *, uint8_t *))
{
    std::vector<uint8_t> m = pattern(300);
    std::string whole = digest_split<Ctx, N>(init, upd, fin, m, {});
    /* Every single split point, with a 0-byte piece in the middle. */
    for (size_t k = 0; k <= m.size(); k++)
        ASSERT_EQ((digest_split<Ctx, N>(init, upd, fin, m, {k, k})), whole)
            << name << " split at " << k;
    /* Byte by byte. */
    std::vector<size_t> each;
    // Cuts 1 to 299 make 300 one-byte pieces, the last of them supplied by the tail update in
    // `digest_split`.
    for (size_t k = 1; k < m.size(); k++)
        each.push_back(k);
    // The extra parentheses are needed because the preprocessor would otherwise split the macro
    // arguments at the comma in the template list.
    EXPECT_EQ((digest_split<Ctx, N>(init, upd, fin, m, each)), whole) << name << " byte-wise";
    /* Pieces of 7, 57, 63, 64, 65 and 129 bytes straddling block boundaries. */
    for (size_t step : {7u, 57u, 63u, 64u, 65u, 129u}) {
        std::vector<size_t> cuts;
        // Offsets stop short of the end and the tail update takes the rest: a step of 129 cuts at
        // 129 and 258 and leaves 42 bytes.
        for (size_t k = step; k < m.size(); k += step)
            cuts.push_back(k);
        EXPECT_EQ((digest_split<Ctx, N>(init, upd, fin, m, cuts)), whole)
            << name << " pieces of " << step;
    }
}

} // namespace

TEST_P(Digest, SplitUpdatesMatchOneCall)
{
    check_splits<vd3c_sha256_ctx, 32>("sha256", vd3c_sha256_init, vd3c_sha256_update,
                                      vd3c_sha256_final);
    check_splits<vd3c_sha512_ctx, 64>("sha512", vd3c_sha512_init, vd3c_sha512_update,
                                      vd3c_sha512_final);
    check_splits<vd3c_md5_ctx, 16>("md5", vd3c_md5_init, vd3c_md5_update, vd3c_md5_final);
    /* The one-shot functions agree with the streaming ones. */
    std::vector<uint8_t> m = pattern(300);
    EXPECT_EQ(sha256_hex(m),
              (digest_split<vd3c_sha256_ctx, 32>(vd3c_sha256_init, vd3c_sha256_update,
                                                 vd3c_sha256_final, m, {})));
}

// An empty vector may return null from `data()`, so the one-shot calls must accept a null pointer
// when the length is zero. One 64-byte buffer serves all four hashes, and each check reads only
// the bytes of its own digest.
TEST_P(Digest, NullPointerWithZeroLength)
{
    uint8_t o[64];
    vd3c_sha256(nullptr, 0, o);
    EXPECT_EQ(hex(o, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    vd3c_md5(nullptr, 0, o);
    EXPECT_EQ(hex(o, 16), "d41d8cd98f00b204e9800998ecf8427e");
    vd3c_md4(nullptr, 0, o);
    EXPECT_EQ(hex(o, 16), "31d6cfe0d16ae931b73c59d7e0c089c0");
    vd3c_sha512(nullptr, 0, o);
    EXPECT_EQ(hex(o, 64), "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
                          "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
}
