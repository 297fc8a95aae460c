/*
 * Differential test against OpenSSL's libcrypto: random keys, nonces,
 * associated data and message lengths from 0 to a few times 64 KiB, for
 * every primitive. MD4 and RC4 go through OpenSSL's legacy provider and are
 * skipped when it cannot be loaded. A mismatch prints the failing input.
 * Everything but MD4 and RC4 runs on the portable and on the accelerated
 * path.
 */
#include <gtest/gtest.h>

#include <random>
#include <string.h>

#include "crypto_test_util.h"

#if defined(VD3C_HAVE_OPENSSL)

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>

using namespace ctu;

// Every comparison follows one pattern: draw random input from a locally built Rng, run the vd3c
// or vd3ck function, run the OpenSSL counterpart on the same bytes, and compare both results as
// hex text. The ossl_ helpers hide OpenSSL's calling sequences and hand back plain vectors or a
// success flag, while show() renders the inputs for the failure message. The AEAD cases go further
// and feed each side's sealed output to the other side's open. The cases share no random state, so
// they can run alone or in any order; the legacy provider object is the one thing kept for the
// whole process.
VD3C_ON_BOTH_PATHS(OpenSslDiff);

namespace {

// The seed is fixed, so a failing iteration comes back with the same input on the next run and on
// both code paths.
constexpr uint64_t kSeed = 0x5eed0fc0ffee2024ULL;

// Inputs depend on the order of draws: adding, removing or reordering a call in a test changes
// every later input of that test. Each test builds its own Rng and so starts from the same
// sequence.
struct Rng {
    std::mt19937_64 g{kSeed};
    // Gives 0 to n - 1, and 0 for n = 0, where the modulo would otherwise divide by zero. For
    // example, below(17) gives 0 to 16.
    size_t below(size_t n) { return n ? static_cast<size_t>(g() % n) : 0; }
    std::vector<uint8_t> bytes(size_t n)
    {
        std::vector<uint8_t> v(n);
        // One 64-bit draw is spent per byte and only its low 8 bits are kept, so a buffer of n
        // bytes moves the generator on by n steps.
        for (auto &b : v)
            b = static_cast<uint8_t>(g());
        return v;
    }
    /* Mostly short messages around block boundaries, sometimes up to
     * 192 KiB. */
    size_t length()
    {
        // Of 100 values, 4 give a length from 0 to 196608, 4 give one within 8 bytes of 64 KiB
        // (65528 to 65544), and the other 92 give 0 to 599. Length 0 is possible, so each caller
        // must cope with an empty message.
        size_t r = below(100);
        if (r < 4)
            return below(3 * 65536 + 1);
        if (r < 8)
            return 65536 - 8 + below(17);
        return below(600);
    }
};

std::string show(const char *name, const std::vector<uint8_t> &v)
{
    // The bytes are written out in full, so a message of 192 KiB becomes 393216 hex digits; that
    // is the price of being able to replay any failure.
    return std::string(name) + " (" + std::to_string(v.size()) + " bytes): " + hex(v) + "\n";
}

std::vector<uint8_t> ossl_digest(const EVP_MD *md, const std::vector<uint8_t> &m)
{
    uint8_t o[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // EXPECT is used because gtest's ASSERT macros need a function that returns void. On failure
    // the caller still gets a vector, and its own comparison then reports the message.
    EXPECT_EQ(EVP_Digest(m.data(), m.size(), o, &n, md, nullptr), 1);
    return std::vector<uint8_t>(o, o + n);
}

std::vector<uint8_t> ossl_hmac(const EVP_MD *md, const std::vector<uint8_t> &k,
                               const std::vector<uint8_t> &m)
{
    uint8_t o[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // data() of an empty vector may be null. Pointing at a real byte with length 0 states plainly
    // that the key is empty, which happens here because Hmacs draws key lengths from 0.
    static const uint8_t none = 0;
    EXPECT_NE(HMAC(md, k.empty() ? &none : k.data(), static_cast<int>(k.size()), m.data(),
                   m.size(), o, &n),
              nullptr);
    return std::vector<uint8_t>(o, o + n);
}

const int kIters = 1500;

} // namespace

TEST_P(OpenSslDiff, Digests)
{
    Rng r;
    for (int it = 0; it < kIters; it++) {
        std::vector<uint8_t> m = r.bytes(r.length());
        // Sized for SHA-512, the longest of the three digests. The shorter ones fill only the
        // front, hence the explicit 32 and 16 in the comparisons.
        uint8_t o[64];
        vd3c_sha256(m.data(), m.size(), o);
        ASSERT_EQ(hex(o, 32), hex(ossl_digest(EVP_sha256(), m))) << "SHA-256\n" << show("message", m);
        vd3c_sha512(m.data(), m.size(), o);
        ASSERT_EQ(hex(o, 64), hex(ossl_digest(EVP_sha512(), m))) << "SHA-512\n" << show("message", m);
        vd3c_md5(m.data(), m.size(), o);
        ASSERT_EQ(hex(o, 16), hex(ossl_digest(EVP_md5(), m))) << "MD5\n" << show("message", m);
    }
}

TEST_P(OpenSslDiff, Hmacs)
{
    Rng r;
    for (int it = 0; it < kIters; it++) {
        // Key lengths of 0 to 199 fall on both sides of the HMAC block size, 64 bytes for MD5 and
        // SHA-256 and 128 for SHA-512. HMAC pads a key up to that size with zeros and hashes a
        // longer one first, so both treatments are exercised.
        std::vector<uint8_t> k = r.bytes(r.below(200)), m = r.bytes(r.length());
        uint8_t o[64];
        vd3c_hmac256(k.data(), k.size(), m.data(), m.size(), o);
        ASSERT_EQ(hex(o, 32), hex(ossl_hmac(EVP_sha256(), k, m)))
            << "HMAC-SHA256\n" << show("key", k) << show("message", m);
        vd3c_hmacmd5(k.data(), k.size(), m.data(), m.size(), o);
        ASSERT_EQ(hex(o, 16), hex(ossl_hmac(EVP_md5(), k, m)))
            << "HMAC-MD5\n" << show("key", k) << show("message", m);
        // HMAC-SHA512 runs on every fourth input, 375 of the 1500. The branch draws nothing from
        // r, so changing the ratio leaves the inputs of the other comparisons as they are.
        if (it % 4 == 0) {
            vd3c_hmac512(k.data(), k.size(), m.data(), m.size(), o);
            ASSERT_EQ(hex(o, 64), hex(ossl_hmac(EVP_sha512(), k, m)))
                << "HMAC-SHA512\n" << show("key", k) << show("message", m);
        }
    }
}

TEST_P(OpenSslDiff, AesBlockAndCmac)
{
    Rng r;
    // The algorithm is fetched once and shared by all iterations; only the per-message MAC context
    // is created and freed inside the loop.
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    ASSERT_NE(mac, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    for (int it = 0; it < kIters; it++) {
        std::vector<uint8_t> k = r.bytes(16), b = r.bytes(16);
        vd3ck_aes_ctx a;
        vd3ck_aes128_setkey(&a, k.data());
        // w takes both the OpenSSL cipher block and, further down, the CMAC tag. It is 32 bytes
        // because EVP_EncryptUpdate may by contract write more than its input length, by up to a
        // block less one byte.
        uint8_t o[16], w[32];
        vd3ck_aes128_encrypt(&a, b.data(), o);
        int wl = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, k.data(), nullptr), 1);
        // The input is exactly one block and no Final call follows, so the whole result has to
        // come out of the single update.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, w, &wl, b.data(), 16), 1);
        ASSERT_EQ(hex(o, 16), hex(w, 16)) << "AES-128\n" << show("key", k) << show("block", b);
        std::vector<uint8_t> k32 = r.bytes(32);
        vd3ck_aes256_setkey(&a, k32.data());
        // The same encrypt function serves both key sizes: the context was just refilled by
        // vd3ck_aes256_setkey, and that schedule, not the function's name, decides that this is
        // AES-256.
        vd3ck_aes128_encrypt(&a, b.data(), o);
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, k32.data(), nullptr), 1);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, w, &wl, b.data(), 16), 1);
        ASSERT_EQ(hex(o, 16), hex(w, 16)) << "AES-256\n" << show("key", k32) << show("block", b);

        // Every tenth message keeps its full length, up to 196608 bytes; the others are cut to a
        // quarter, at most 49152.
        std::vector<uint8_t> m = r.bytes(r.length() / (it % 10 == 0 ? 1 : 4));
        vd3ck_cmac(k.data(), m.data(), m.size(), o);
        EVP_MAC_CTX *mc = EVP_MAC_CTX_new(mac);
        // A writable array is needed because OSSL_PARAM_construct_utf8_string takes a non-const
        // pointer. The size 0 passed with it makes OpenSSL measure the string itself.
        char cipher[] = "AES-128-CBC";
        OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string("cipher", cipher, 0),
                          OSSL_PARAM_construct_end()};
        size_t ml = 0;
        // A fetched "CMAC" is not tied to any cipher, so the cipher name has to arrive together
        // with the key.
        ASSERT_EQ(EVP_MAC_init(mc, k.data(), 16, p), 1);
        ASSERT_EQ(EVP_MAC_update(mc, m.data(), m.size()), 1);
        ASSERT_EQ(EVP_MAC_final(mc, w, &ml, sizeof w), 1);
        EVP_MAC_CTX_free(mc);
        // Using ml rather than 16 for the OpenSSL side makes a tag of another length show up as a
        // mismatch too.
        ASSERT_EQ(hex(o, 16), hex(w, ml)) << "AES-CMAC\n" << show("key", k) << show("message", m);
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_MAC_free(mac);
}

namespace {

/* OpenSSL AEAD seal: ciphertext and 16-byte tag. */
bool ossl_seal(const EVP_CIPHER *ciph, bool ccm, const std::vector<uint8_t> &k,
               const std::vector<uint8_t> &nonce, const std::vector<uint8_t> &aad,
               std::vector<uint8_t> &d, uint8_t tag[16])
{
    // The order of calls matters: cipher first without a key, then the nonce length and, for CCM,
    // the tag length, and only then key and nonce. Associated data comes before the message, and
    // the tag can be read only after the final call. d is replaced by the ciphertext.
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int ok = EVP_EncryptInit_ex(c, ciph, nullptr, nullptr, nullptr);
    // ok collects results with &=, so one 0 sticks while the later calls still run and the context
    // is still freed. OpenSSL's default CCM nonce length is 7, so without this call the 11-byte
    // nonce would be cut short.
    ok &= EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
    if (ccm)
        ok &= EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, nullptr);
    ok &= EVP_EncryptInit_ex(c, nullptr, nullptr, k.data(), nonce.data());
    int l = 0;
    // CCM puts the message length into the first block it authenticates, so OpenSSL must be told
    // the total, through a call with null input and null output, before it sees any associated
    // data.
    if (ccm)
        ok &= EVP_EncryptUpdate(c, nullptr, &l, nullptr, static_cast<int>(d.size()));
    // A null output pointer is what marks the bytes as associated data rather than message.
    if (!aad.empty())
        ok &= EVP_EncryptUpdate(c, nullptr, &l, aad.data(), static_cast<int>(aad.size()));
    // The 16 spare bytes keep out.data() non-null for an empty message; a null output would turn
    // the data call into one for associated data.
    std::vector<uint8_t> out(d.size() + 16);
    int ol = 0;
    static uint8_t none = 0; /* OpenSSL reads a null input as "no data phase" */
    ok &= EVP_EncryptUpdate(c, out.data(), &ol, d.empty() ? &none : d.data(),
                            static_cast<int>(d.size()));
    ok &= EVP_EncryptFinal_ex(c, out.data() + ol, &l);
    ok &= EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(c);
    // l held the associated data count until the final call overwrote it. GCM and CCM are stream
    // modes, so that call adds no bytes and the ciphertext is as long as the plaintext.
    d.assign(out.begin(), out.begin() + ol + l);
    return ok == 1;
}

/* OpenSSL AEAD open: true when the tag verifies; d then holds plaintext. */
bool ossl_open(const EVP_CIPHER *ciph, bool ccm, const std::vector<uint8_t> &k,
               const std::vector<uint8_t> &nonce, const std::vector<uint8_t> &aad,
               std::vector<uint8_t> &d, const uint8_t tag[16])
{
    // Set up in the same order as ossl_seal, but the two modes check the tag at different moments:
    // CCM inside the data update, GCM in the final call.
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    // The control call takes a non-const pointer, so the tag is copied instead of casting away
    // const.
    uint8_t t[16];
    memcpy(t, tag, 16);
    int ok = EVP_DecryptInit_ex(c, ciph, nullptr, nullptr, nullptr);
    ok &= EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
    // CCM needs the expected tag before the data, because the one data update both decrypts and
    // verifies.
    if (ccm)
        ok &= EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, t);
    ok &= EVP_DecryptInit_ex(c, nullptr, nullptr, k.data(), nonce.data());
    int l = 0;
    if (ccm)
        ok &= EVP_DecryptUpdate(c, nullptr, &l, nullptr, static_cast<int>(d.size()));
    if (!aad.empty())
        ok &= EVP_DecryptUpdate(c, nullptr, &l, aad.data(), static_cast<int>(aad.size()));
    std::vector<uint8_t> out(d.size() + 16);
    int ol = 0;
    static uint8_t none = 0;
    // For CCM this result is already the verdict on the tag, and no final call follows.
    int upd = EVP_DecryptUpdate(c, out.data(), &ol, d.empty() ? &none : d.data(),
                                static_cast<int>(d.size()));
    if (ccm) {
        ok &= upd;
    } else {
        ok &= upd;
        // GCM may learn the tag after the data; EVP_DecryptFinal_ex then compares it and fails on
        // a mismatch.
        ok &= EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, t);
        ok &= EVP_DecryptFinal_ex(c, out.data() + ol, &l);
    }
    EVP_CIPHER_CTX_free(c);
    d.assign(out.begin(), out.begin() + ol);
    return ok == 1;
}

// klen must agree with ciph: OpenSSL reads as many key bytes as the cipher needs from k.data(),
// whatever the vector holds, so passing a 256-bit cipher without 32 would read past the key.
template <bool Ccm>
void aead_diff(const EVP_CIPHER *ciph, size_t klen = 16)
{
    const char *name = Ccm ? (klen == 32 ? "AES-256-CCM" : "AES-128-CCM")
                           : (klen == 32 ? "AES-256-GCM" : "AES-128-GCM");
    Rng r;
    int iters = Ccm ? kIters / 2 : kIters / 2;
    for (int it = 0; it < iters; it++) {
        // An 11-byte CCM nonce leaves 15 - 11 = 4 bytes for the message length, enough for the
        // 196608-byte maximum, which no longer fits in two. For GCM, 12 bytes is the length that
        // is used directly as the start of the counter block.
        std::vector<uint8_t> k = r.bytes(klen), nonce = r.bytes(Ccm ? 11 : 12);
        // One draw in five gives exactly 32 bytes of associated data; the rest give 0 to 99, so an
        // empty one occurs as well.
        size_t alen = r.below(5) == 0 ? 32 : r.below(100);
        // Lengths 65278 to 65282 straddle 65280 (0xFF00). Below it CCM writes the associated data
        // length in 2 bytes, from it on as a marker plus 4 bytes. Eight of the 750 rounds take
        // this branch.
        if (it % 97 == 0)
            alen = 0xFF00 - 2 + r.below(5); /* both CCM length encodings */
        std::vector<uint8_t> aad = r.bytes(alen), pt = r.bytes(r.length());
        // Built before anything is encrypted, because both sides work in place on their own copies
        // of the plaintext.
        std::string ctx = std::string(name) + "\n" + show("key", k) + show("nonce", nonce) +
                          show("aad", aad) + show("plaintext", pt);

        std::vector<uint8_t> mine = pt, theirs = pt;
        uint8_t tm[16], tt[16];
        vd3ck_gcm_ctx g;
        vd3ck_ccm_ctx c;
        // Only the context of the chosen mode is initialised, and the open further down must pick
        // the same one.
        if (Ccm) {
            ASSERT_EQ(vd3ck_ccm_init_key(&c, k.data(), klen), 0);
            vd3ck_ccm_seal(&c, nonce.data(), aad.data(), aad.size(), mine.data(), mine.size(), tm);
        } else {
            ASSERT_EQ(vd3ck_gcm_init_key(&g, k.data(), klen), 0);
            vd3ck_gcm_seal(&g, nonce.data(), aad.data(), aad.size(), mine.data(), mine.size(), tm);
        }
        ASSERT_TRUE(ossl_seal(ciph, Ccm, k, nonce, aad, theirs, tt)) << ctx;
        // The ciphertexts have to be compared here, since both buffers are overwritten with
        // plaintext by the opens that follow.
        ASSERT_EQ(hex(mine), hex(theirs)) << "seal ciphertext\n" << ctx;
        ASSERT_EQ(hex(tm, 16), hex(tt, 16)) << "seal tag\n" << ctx;

        /* Our open of OpenSSL's output, and OpenSSL's open of ours. */
        int rc = Ccm ? vd3ck_ccm_open(&c, nonce.data(), aad.data(), aad.size(), theirs.data(),
                                      theirs.size(), tt)
                     : vd3ck_gcm_open(&g, nonce.data(), aad.data(), aad.size(), theirs.data(),
                                      theirs.size(), tt);
        // The context from the seal is used again without setting the key anew, so this also shows
        // that sealing leaves the key state usable.
        ASSERT_EQ(rc, 0) << "open\n" << ctx;
        ASSERT_EQ(hex(theirs), hex(pt)) << "open plaintext\n" << ctx;
        // mine still holds our ciphertext at this point; on success ossl_open replaces it with the
        // plaintext checked next.
        ASSERT_TRUE(ossl_open(ciph, Ccm, k, nonce, aad, mine, tm)) << "OpenSSL open\n" << ctx;
        ASSERT_EQ(hex(mine), hex(pt)) << "OpenSSL open plaintext\n" << ctx;
    }
}

} // namespace

TEST_P(OpenSslDiff, GcmSealOpen) { aead_diff<false>(EVP_aes_128_gcm()); }

TEST_P(OpenSslDiff, CcmSealOpen) { aead_diff<true>(EVP_aes_128_ccm()); }

// The 32 sets the key length and the name in failure messages; it has to go with the 256-bit
// cipher.
TEST_P(OpenSslDiff, Gcm256SealOpen) { aead_diff<false>(EVP_aes_256_gcm(), 32); }

TEST_P(OpenSslDiff, Ccm256SealOpen) { aead_diff<true>(EVP_aes_256_ccm(), 32); }

TEST_P(OpenSslDiff, GmacOverAad)
{
    Rng r;
    for (int it = 0; it < 300; it++) {
        std::vector<uint8_t> k = r.bytes(16), iv = r.bytes(12), aad = r.bytes(r.length());
        vd3ck_gcm_ctx g;
        vd3ck_gcm_init(&g, k.data());
        uint8_t tm[16], tt[16];
        vd3ck_gcm_tag_only(&g, iv.data(), aad.data(), aad.size(), tm);
        // GMAC is GCM with no plaintext, so OpenSSL is given an empty message and only its tag is
        // compared with vd3ck_gcm_tag_only.
        std::vector<uint8_t> none;
        ASSERT_TRUE(ossl_seal(EVP_aes_128_gcm(), false, k, iv, aad, none, tt));
        ASSERT_EQ(hex(tm, 16), hex(tt, 16))
            << "GMAC\n" << show("key", k) << show("iv", iv) << show("aad", aad);
    }
}

namespace {

/* The legacy provider, with the default one loaded explicitly beside it
 * (an explicit load replaces the implicit default). Loaded once, on first
 * use, and unloaded when the program exits: the other cases, which gtest
 * may run after these, keep a working default provider. */
struct Legacy {
    OSSL_PROVIDER *legacy = nullptr, *deflt = nullptr;
    Legacy()
    {
        legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        deflt = OSSL_PROVIDER_load(nullptr, "default");
    }
    ~Legacy()
    {
        // Either load may have failed and left a null pointer, so each provider is unloaded only
        // if it was obtained.
        if (legacy)
            OSSL_PROVIDER_unload(legacy);
        if (deflt)
            OSSL_PROVIDER_unload(deflt);
    }
};

const Legacy &legacy_providers()
{
    // A function-local static is built on the first call and destroyed at normal exit, so a run
    // that reaches neither legacy case never loads the provider.
    static Legacy p;
    return p;
}

} // namespace

TEST(OpenSslDiffLegacy, Md4ThroughLegacyProvider)
{
    const Legacy &lp = legacy_providers();
    // Without the legacy provider the fetch is not even tried; a null md, whatever its cause,
    // leads to the skip rather than a failure.
    EVP_MD *md = lp.legacy ? EVP_MD_fetch(nullptr, "MD4", nullptr) : nullptr;
    if (!md)
        GTEST_SKIP() << "OpenSSL's legacy provider (MD4) cannot be loaded; MD4 not compared";
    Rng r;
    for (int it = 0; it < kIters; it++) {
        std::vector<uint8_t> m = r.bytes(r.length());
        uint8_t o[16];
        vd3c_md4(m.data(), m.size(), o);
        ASSERT_EQ(hex(o, 16), hex(ossl_digest(md, m))) << "MD4\n" << show("message", m);
    }
    EVP_MD_free(md);
}

TEST(OpenSslDiffLegacy, Rc4ThroughLegacyProvider)
{
    const Legacy &lp = legacy_providers();
    EVP_CIPHER *rc4 = lp.legacy ? EVP_CIPHER_fetch(nullptr, "RC4", nullptr) : nullptr;
    if (!rc4)
        GTEST_SKIP() << "OpenSSL's legacy provider (RC4) cannot be loaded; RC4 not compared";
    Rng r;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    for (int it = 0; it < kIters; it++) {
        // Keys are 1 to 64 bytes long: RC4 has no meaning for an empty key, hence the 1 added to
        // the draw.
        std::vector<uint8_t> k = r.bytes(1 + r.below(64)), m = r.bytes(r.length());
        std::vector<uint8_t> mine = m, theirs(m.size() + 16);
        vd3c_rc4_ctx rc;
        vd3c_rc4_init(&rc, k.data(), k.size());
        /* Two calls, split at a random point: the stream continues. */
        size_t cut = r.below(m.size() + 1);
        vd3c_rc4(&rc, mine.data(), cut);
        vd3c_rc4(&rc, mine.data() + cut, m.size() - cut);
        int l1 = 0, l2 = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(c, rc4, nullptr, nullptr, nullptr), 1);
        // RC4 takes keys of varying length, so the length must be set after the cipher is chosen
        // and before the key is loaded; otherwise the default of 16 bytes would be read.
        ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(c, static_cast<int>(k.size())), 1);
        ASSERT_EQ(EVP_EncryptInit_ex(c, nullptr, nullptr, k.data(), nullptr), 1);
        ASSERT_EQ(EVP_EncryptUpdate(c, theirs.data(), &l1, m.data(), static_cast<int>(m.size())), 1);
        ASSERT_EQ(EVP_EncryptFinal_ex(c, theirs.data() + l1, &l2), 1);
        // theirs was allocated 16 bytes too long, which also keeps its pointer non-null for an
        // empty message; it is trimmed to what was written before comparing.
        theirs.resize(static_cast<size_t>(l1 + l2));
        ASSERT_EQ(hex(mine), hex(theirs)) << "RC4\n" << show("key", k) << show("message", m);
    }
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(rc4);
}

TEST_P(OpenSslDiff, KdfAgainstOpenSslKbkdf)
{
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
    ASSERT_NE(kdf, nullptr);
    Rng r;
    for (int it = 0; it < 300; it++) {
        std::vector<uint8_t> key = r.bytes(16), label = r.bytes(r.below(40)),
                             ctxt = r.bytes(r.below(80));
        // 16 bytes is less than one HMAC-SHA256 result of 32, so a single counter step is enough
        // and its output is cut in half.
        size_t outlen = 16; /* OpenSSL derives L from the output length: 128 bits */
        uint8_t mine[16], theirs[16];
        vd3c_kdf_ctr_hmacsha256_lbl(key.data(), 16, label.data(), label.size(), ctxt.data(),
                                    ctxt.size(), mine, outlen);
        EVP_KDF_CTX *kc = EVP_KDF_CTX_new(kdf);
        char mode[] = "counter", mac[] = "HMAC", digest[] = "SHA256";
        // With the separator off, OpenSSL puts no zero byte between label and context. A protocol
        // label that needs one must therefore contain it. OpenSSL takes the label under the name
        // "salt" and the context under "info".
        int sep = 0;
        OSSL_PARAM p[] = {
            OSSL_PARAM_construct_utf8_string("mode", mode, 0),
            OSSL_PARAM_construct_utf8_string("mac", mac, 0),
            OSSL_PARAM_construct_utf8_string("digest", digest, 0),
            OSSL_PARAM_construct_octet_string("key", key.data(), key.size()),
            OSSL_PARAM_construct_octet_string("salt", label.data(), label.size()),
            OSSL_PARAM_construct_octet_string("info", ctxt.data(), ctxt.size()),
            OSSL_PARAM_construct_int("use-separator", &sep),
            OSSL_PARAM_construct_end()};
        ASSERT_EQ(EVP_KDF_derive(kc, theirs, outlen, p), 1);
        EVP_KDF_CTX_free(kc);
        ASSERT_EQ(hex(mine, 16), hex(theirs, 16))
            << "KDF\n" << show("key", key) << show("label", label) << show("context", ctxt);
    }
    EVP_KDF_free(kdf);
}

namespace {

/* OpenSSL's KBKDF (counter mode, HMAC-SHA256, no separator, L = outlen * 8). */
std::vector<uint8_t> ossl_kbkdf(const std::vector<uint8_t> &key, const std::vector<uint8_t> &label,
                                const std::vector<uint8_t> &ctxt, size_t outlen)
{
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
    std::vector<uint8_t> out(outlen);
    // Failure is reported as an empty vector, here and after the derivation, so a caller sees it
    // as a wrong size or a hex mismatch.
    if (!kdf)
        return {};
    EVP_KDF_CTX *kc = EVP_KDF_CTX_new(kdf);
    char mode[] = "counter", mac[] = "HMAC", digest[] = "SHA256";
    int sep = 0;
    // The constructors take non-const pointers even for inputs that are only read, which is why
    // the const vectors are cast.
    OSSL_PARAM p[] = {
        OSSL_PARAM_construct_utf8_string("mode", mode, 0),
        OSSL_PARAM_construct_utf8_string("mac", mac, 0),
        OSSL_PARAM_construct_utf8_string("digest", digest, 0),
        OSSL_PARAM_construct_octet_string("key", const_cast<uint8_t *>(key.data()), key.size()),
        OSSL_PARAM_construct_octet_string("salt", const_cast<uint8_t *>(label.data()),
                                          label.size()),
        OSSL_PARAM_construct_octet_string("info", const_cast<uint8_t *>(ctxt.data()),
                                          ctxt.size()),
        OSSL_PARAM_construct_int("use-separator", &sep),
        OSSL_PARAM_construct_end()};
    int ok = EVP_KDF_derive(kc, out.data(), outlen, p);
    EVP_KDF_CTX_free(kc);
    EVP_KDF_free(kdf);
    return ok == 1 ? out : std::vector<uint8_t>{};
}

} // namespace

/* L follows the output length: 256 for the 32-byte AES-256 keys, and the
 * same function gives the 128-bit result for 16 bytes. Keys of 16 and 32
 * bytes (an NTLM and a Kerberos full session key). */
TEST_P(OpenSslDiff, KdfWithLengthFieldAgainstOpenSslKbkdf)
{
    Rng r;
    for (int it = 0; it < 200; it++) {
        // The two remainders combine to all four pairs: it = 0 gives a 16-byte key and 16 bytes
        // out, 1 gives 32 and 32, 2 gives 16 and 32, and 3 gives 32 and 16.
        size_t klen = it % 2 ? 32 : 16, outlen = it % 3 == 0 ? 16 : 32;
        std::vector<uint8_t> key = r.bytes(klen), label = r.bytes(r.below(40)),
                             ctxt = r.bytes(r.below(80));
        uint8_t mine[32];
        vd3c_kdf_ctr_hmacsha256_lbl_l(key.data(), key.size(), label.data(), label.size(),
                                      ctxt.data(), ctxt.size(), mine, outlen);
        std::vector<uint8_t> theirs = ossl_kbkdf(key, label, ctxt, outlen);
        // Catches the empty vector that ossl_kbkdf returns on failure before any bytes are
        // compared.
        ASSERT_EQ(theirs.size(), outlen);
        ASSERT_EQ(hex(mine, outlen), hex(theirs))
            << "KDF L=" << outlen * 8 << "\n" << show("key", key) << show("label", label)
            << show("context", ctxt);
    }
}

/* The 3.1.1 AES-256 encryption keys are KBKDF(FullSessionKey,
 * "SMBS2CCipherKey\0" / "SMBC2SCipherKey\0", preauthentication hash) with
 * L = 256 (MS-SMB2 3.2.5.3.1), computed here by OpenSSL from the labels as
 * text (with SP 800-108's zero separator after the label); the AES-128
 * ciphers keep their 16-byte keys. */
TEST_P(OpenSslDiff, CipherKeys311Aes256AgainstOpenSslKbkdf)
{
    Rng r;
    // The visible text has 15 characters, so 17 takes in the written \0 and also the literal's own
    // terminator. The first zero belongs to the label, the second is the separator that ossl_kbkdf
    // itself does not add.
    const std::string s2c("SMBS2CCipherKey\0", 17), c2s("SMBC2SCipherKey\0", 17);
    const std::vector<uint8_t> l_s2c(s2c.begin(), s2c.end()), l_c2s(c2s.begin(), c2s.end());
    for (int it = 0; it < 40; it++) {
        std::vector<uint8_t> fsk = r.bytes(it % 2 ? 32 : 16), pre = r.bytes(64);
        for (int cipher : {VD3C_CIPHER_CCM256, VD3C_CIPHER_GCM256}) {
            uint8_t out[32], in[32];
            // The return value is the key length in bytes. The out key has to match the S2C label
            // and the in key the C2S label, so swapped directions fail the test.
            ASSERT_EQ(vd3c_cipher_keys_ex(0x0311, cipher, fsk.data(), fsk.size(), pre.data(), out,
                                          in),
                      32);
            EXPECT_EQ(hex(out, 32), hex(ossl_kbkdf(fsk, l_s2c, pre, 32))) << show("fsk", fsk);
            EXPECT_EQ(hex(in, 32), hex(ossl_kbkdf(fsk, l_c2s, pre, 32))) << show("fsk", fsk);
        }
        // For the 128-bit ciphers only the first 16 bytes of the session key enter the derivation,
        // even when it is 32 bytes long; with a 16-byte key this is a plain copy.
        std::vector<uint8_t> sk(fsk.begin(), fsk.begin() + 16);
        for (int cipher : {VD3C_CIPHER_CCM, VD3C_CIPHER_GCM}) {
            uint8_t out[32], in[32];
            ASSERT_EQ(vd3c_cipher_keys_ex(0x0311, cipher, fsk.data(), fsk.size(), pre.data(), out,
                                          in),
                      16);
            EXPECT_EQ(hex(out, 16), hex(ossl_kbkdf(sk, l_s2c, pre, 16)));
            EXPECT_EQ(hex(in, 16), hex(ossl_kbkdf(sk, l_c2s, pre, 16)));
        }
    }
}

#else

// Leaves one visibly skipped case in the report, so that a build without OpenSSL is not mistaken
// for one that passed the comparison.
TEST(OpenSslDiff, NeedsOpenSsl) { GTEST_SKIP() << "built without OpenSSL; differential test skipped"; }

#endif
