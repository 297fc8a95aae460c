/*
 * Throughput of the library's cryptographic primitives, each next to
 * OpenSSL's figure for the same primitive in the same run (when built with
 * OpenSSL). GCM and CCM run with AES-128 and AES-256 keys (gcm_* and
 * gcm256_*, ccm_* and ccm256_*). Inputs are 64 KiB, 1 KiB for the HMACs (the size of a typical
 * signed SMB2 message). Google Benchmark reports bytes_per_second.
 *
 * Primitives with an accelerated implementation (SHA-256 and HMAC-SHA256,
 * the AES block, CMAC, GMAC, GCM, CCM) are measured on both paths:
 * ".../portable" with the portable code forced (the constant-time bitsliced
 * AES and integer-multiplication GHASH), ".../accel" with what the
 * processor offers. A table of ratios (accelerated against portable and
 * against OpenSSL) follows the usual output.
 */
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "vd3c_crypto/accel.h"
#include "vdsmb3c_internal.h"

#if defined(VD3C_HAVE_OPENSSL)
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#endif

namespace {

// Both sizes are whole multiples of 16 (65536 / 16 = 4096 blocks), so the block loops and the
// unpadded ECB runs never meet a partial block. The OpenSSL runs use the same sizes, which keeps
// the two figures comparable.
constexpr size_t kBig = 64 * 1024;
constexpr size_t kSmall = 1024;

// Builds a deterministic input, so that every run and both libraries work on the same bytes. 131
// is odd, so the pattern goes through all 256 values before it repeats: 7, 138, then 269 mod 256 =
// 13. Callers build it before their timed loop.
std::vector<uint8_t> data(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(i * 131 + 7);
    return v;
}

// The 16-byte key also serves the HMAC, CMAC and RC4 runs; the 32-byte one below is for the
// AES-256 variants only. Both libraries are given the same keys.
const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const uint8_t kKey32[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                            0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                            0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
const uint8_t kNonce[12] = {0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce, 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};

// Must be called after the timed loop, when the iteration count is final: 1000 iterations of 65536
// bytes make 65,536,000 bytes. Google Benchmark turns this into the bytes_per_second counter that
// RatioReporter reads, so a benchmark that leaves it out has no entry in the ratio table.
void done(benchmark::State &st, size_t n)
{
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(n));
}

/* The path of one benchmark; contexts are set up inside its scope. */
struct OnPath {
    // Sets the switch first and only then asks for the path name, so the label shows the path this
    // run really takes.
    explicit OnPath(benchmark::State &st, bool portable)
    {
        vd3c_crypto_force_portable(portable ? 1 : 0);
        st.SetLabel(vd3c_crypto_path());
    }
    // Goes back to the unforced state whatever was set before, so a portable run does not carry
    // over into the next benchmark or into the path printed under the ratio table.
    ~OnPath() { vd3c_crypto_force_portable(0); }
};

/* ---- the library ------------------------------------------------------- */

void BM_sha256_vd3c(benchmark::State &st, bool portable)
{
    // Declared before anything that touches the library, so it takes effect first and, as locals
    // are destroyed in reverse order, is undone last.
    OnPath path(st, portable);
    auto m = data(kBig);
    uint8_t o[32];
    for (auto _ : st) {
        vd3c_sha256(m.data(), m.size(), o);
        // The digest is otherwise unused; this stops the compiler from dropping the work being
        // measured.
        benchmark::DoNotOptimize(o);
    }
    done(st, kBig);
}
void BM_sha512_vd3c(benchmark::State &st)
{
    auto m = data(kBig);
    uint8_t o[64];
    for (auto _ : st) {
        vd3c_sha512(m.data(), m.size(), o);
        benchmark::DoNotOptimize(o);
    }
    done(st, kBig);
}
void BM_md5_vd3c(benchmark::State &st)
{
    auto m = data(kBig);
    uint8_t o[16];
    for (auto _ : st) {
        vd3c_md5(m.data(), m.size(), o);
        benchmark::DoNotOptimize(o);
    }
    done(st, kBig);
}
void BM_md4_vd3c(benchmark::State &st)
{
    auto m = data(kBig);
    uint8_t o[16];
    for (auto _ : st) {
        vd3c_md4(m.data(), m.size(), o);
        benchmark::DoNotOptimize(o);
    }
    done(st, kBig);
}
void BM_hmac_sha256_vd3c(benchmark::State &st, bool portable)
{
    OnPath path(st, portable);
    auto m = data(kSmall);
    uint8_t o[32];
    for (auto _ : st) {
        // Takes the raw key on each call, so whatever preparation the key needs is part of the
        // figure, as it is with OpenSSL's one-shot HMAC().
        vd3c_hmac256(kKey, 16, m.data(), m.size(), o);
        benchmark::DoNotOptimize(o);
    }
    done(st, kSmall);
}
void BM_hmac_md5_vd3c(benchmark::State &st)
{
    auto m = data(kSmall);
    uint8_t o[16];
    for (auto _ : st) {
        vd3c_hmacmd5(kKey, 16, m.data(), m.size(), o);
        benchmark::DoNotOptimize(o);
    }
    done(st, kSmall);
}
void BM_rc4_vd3c(benchmark::State &st)
{
    auto m = data(kBig);
    vd3c_rc4_ctx c;
    // Keyed once outside the loop, so the key schedule is not timed. The data is processed in
    // place, each pass running over the previous pass's output.
    vd3c_rc4_init(&c, kKey, 16);
    for (auto _ : st) {
        vd3c_rc4(&c, m.data(), m.size());
        benchmark::DoNotOptimize(m.data());
    }
    done(st, kBig);
}
void BM_aes128_block_vd3c(benchmark::State &st, bool portable)
{
    OnPath path(st, portable);
    auto m = data(kBig);
    vd3ck_aes_ctx c;
    vd3ck_aes128_setkey(&c, kKey);
    for (auto _ : st) {
        // One library call per 16-byte block, 4096 for each iteration, encrypting in place. The
        // OpenSSL counterpart hands over the whole 64 KiB in a single call, so the ratio also
        // reflects the cost of the separate calls.
        for (size_t i = 0; i < kBig; i += 16)
            vd3ck_aes128_encrypt(&c, m.data() + i, m.data() + i);
        benchmark::DoNotOptimize(m.data());
    }
    done(st, kBig);
}
void BM_cmac_vd3c(benchmark::State &st, bool portable)
{
    OnPath path(st, portable);
    auto m = data(kBig);
    uint8_t o[16];
    for (auto _ : st) {
        // Works from the raw key each time, which is why the OpenSSL side initialises its MAC
        // again in every iteration.
        vd3ck_cmac(kKey, m.data(), m.size(), o);
        benchmark::DoNotOptimize(o);
    }
    done(st, kBig);
}
/* Seal or open of 64 KiB with 32 bytes of associated data (the size of
 * the TRANSFORM_HEADER's), AES-128 or AES-256. */
void aead_vd3c(benchmark::State &st, bool portable, bool ccm, bool open, size_t klen)
{
    OnPath path(st, portable);
    auto m = data(kBig);
    uint8_t aad[32] = {0}, tag[16];
    // Only one of the two contexts is initialised, chosen by ccm. The seal and open calls below
    // branch on the same flag, so the other one is never read.
    vd3ck_gcm_ctx g;
    vd3ck_ccm_ctx c;
    if (ccm)
        (void)vd3ck_ccm_init_key(&c, klen == 32 ? kKey32 : kKey, klen);
    else
        (void)vd3ck_gcm_init_key(&g, klen == 32 ? kKey32 : kKey, klen);
    // Seals in place: m becomes ciphertext and tag is overwritten, which is the pair that an open
    // needs. In the seal benchmarks each iteration therefore seals the previous iteration's
    // output.
    auto seal = [&]() {
        if (ccm)
            vd3ck_ccm_seal(&c, kNonce, aad, sizeof aad, m.data(), m.size(), tag);
        else
            vd3ck_gcm_seal(&g, kNonce, aad, sizeof aad, m.data(), m.size(), tag);
    };
    for (auto _ : st) {
        // Opening in place turns m back into plaintext, so the buffer has to be sealed again
        // before each open; without that, the second iteration would present plaintext with a tag
        // that does not belong to it. The timer is paused so that only the open counts.
        if (open) {
            st.PauseTiming();
            seal();
            st.ResumeTiming();
            int r = ccm ? vd3ck_ccm_open(&c, kNonce, aad, sizeof aad, m.data(), m.size(), tag)
                        : vd3ck_gcm_open(&g, kNonce, aad, sizeof aad, m.data(), m.size(), tag);
            benchmark::DoNotOptimize(r);
        } else {
            seal();
            benchmark::DoNotOptimize(tag);
        }
    }
    done(st, kBig);
}
// These wrappers fix the mode flags in the order ccm, open, key length, and leave p to the
// registrations at the end. BM_ccm256_open_vd3c, for instance, passes true, true, 32.
void BM_gcm_seal_vd3c(benchmark::State &st, bool p) { aead_vd3c(st, p, false, false, 16); }
void BM_gcm_open_vd3c(benchmark::State &st, bool p) { aead_vd3c(st, p, false, true, 16); }
void BM_ccm_seal_vd3c(benchmark::State &st, bool p) { aead_vd3c(st, p, true, false, 16); }
void BM_ccm_open_vd3c(benchmark::State &st, bool p) { aead_vd3c(st, p, true, true, 16); }
void BM_gcm256_seal_vd3c(benchmark::State &st, bool p) { aead_vd3c(st, p, false, false, 32); }
void BM_gcm256_open_vd3c(benchmark::State &st, bool p) { aead_vd3c(st, p, false, true, 32); }
void BM_ccm256_seal_vd3c(benchmark::State &st, bool p) { aead_vd3c(st, p, true, false, 32); }
void BM_ccm256_open_vd3c(benchmark::State &st, bool p) { aead_vd3c(st, p, true, true, 32); }

// Differs from the AES-128 block benchmark only in the key and the setkey call; the per-block
// encrypt function is the same one.
void BM_aes256_block_vd3c(benchmark::State &st, bool portable)
{
    OnPath path(st, portable);
    auto m = data(kBig);
    vd3ck_aes_ctx c;
    vd3ck_aes256_setkey(&c, kKey32);
    for (auto _ : st) {
        for (size_t i = 0; i < kBig; i += 16)
            vd3ck_aes128_encrypt(&c, m.data() + i, m.data() + i);
        benchmark::DoNotOptimize(m.data());
    }
    done(st, kBig);
}

// The whole buffer is passed as data to authenticate and only a tag comes out. The context is
// keyed once before the loop, so key set-up stays outside the timing.
void BM_gmac_vd3c(benchmark::State &st, bool portable)
{
    OnPath path(st, portable);
    auto m = data(kBig);
    uint8_t tag[16];
    vd3ck_gcm_ctx c;
    vd3ck_gcm_init(&c, kKey);
    for (auto _ : st) {
        vd3ck_gcm_tag_only(&c, kNonce, m.data(), m.size(), tag);
        benchmark::DoNotOptimize(tag);
    }
    done(st, kBig);
}

/* ---- OpenSSL ----------------------------------------------------------- */
#if defined(VD3C_HAVE_OPENSSL)

struct LegacyProvider {
    // Loading any provider explicitly turns off OpenSSL's automatic fallback to the default one.
    // The default provider is therefore loaded along with the legacy one; otherwise later fetches
    // of SHA256 or AES would find nothing. The null library context means the global one, so this
    // affects the whole process.
    OSSL_PROVIDER *legacy, *deflt;
    LegacyProvider()
        : legacy(OSSL_PROVIDER_load(nullptr, "legacy")),
          deflt(OSSL_PROVIDER_load(nullptr, "default"))
    {
    }
};

// The function-local static loads the providers on the first call only and keeps them until the
// process ends. Only the MD4 and RC4 runs ask for them. False means that the legacy provider could
// not be loaded.
bool legacy_loaded()
{
    static LegacyProvider p;
    return p.legacy != nullptr;
}

// Fetches the digest by name once, so the lookup is not timed. When the algorithm is not available
// the run is marked as an error and returns before the loop, so md is never null where it is used.
void digest_ossl(benchmark::State &st, const char *name)
{
    if (strcmp(name, "MD4") == 0 && !legacy_loaded()) {
        st.SkipWithError("OpenSSL legacy provider not available");
        return;
    }
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md) {
        st.SkipWithError("digest not available");
        return;
    }
    auto m = data(kBig);
    uint8_t o[EVP_MAX_MD_SIZE];
    unsigned int n;
    for (auto _ : st) {
        EVP_Digest(m.data(), m.size(), o, &n, md, nullptr);
        benchmark::DoNotOptimize(o);
    }
    EVP_MD_free(md);
    done(st, kBig);
}
void BM_sha256_openssl(benchmark::State &st) { digest_ossl(st, "SHA256"); }
void BM_sha512_openssl(benchmark::State &st) { digest_ossl(st, "SHA512"); }
void BM_md5_openssl(benchmark::State &st) { digest_ossl(st, "MD5"); }
void BM_md4_openssl(benchmark::State &st) { digest_ossl(st, "MD4"); }

void hmac_ossl(benchmark::State &st, const EVP_MD *md)
{
    auto m = data(kSmall);
    uint8_t o[EVP_MAX_MD_SIZE];
    unsigned int n;
    for (auto _ : st) {
        // A one-shot call with the raw key, so key set-up is timed here just as in the library's
        // HMAC benchmarks.
        HMAC(md, kKey, 16, m.data(), m.size(), o, &n);
        benchmark::DoNotOptimize(o);
    }
    done(st, kSmall);
}
void BM_hmac_sha256_openssl(benchmark::State &st) { hmac_ossl(st, EVP_sha256()); }
void BM_hmac_md5_openssl(benchmark::State &st) { hmac_ossl(st, EVP_md5()); }

// Bulk encryption through one context set up before the loop, so the key schedule is not timed.
// For RC4 the keystream simply runs on from one iteration to the next; ECB carries no state
// between blocks.
void cipher_ossl(benchmark::State &st, const char *name)
{
    if (strcmp(name, "RC4") == 0 && !legacy_loaded()) {
        st.SkipWithError("OpenSSL legacy provider not available");
        return;
    }
    EVP_CIPHER *ci = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (!ci) {
        st.SkipWithError("cipher not available");
        return;
    }
    auto m = data(kBig);
    std::vector<uint8_t> out(kBig + 16);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    /* RC4 and AES-128 read 16 key bytes, AES-256 32. */
    EVP_EncryptInit_ex(c, ci, nullptr, EVP_CIPHER_get_key_length(ci) == 32 ? kKey32 : kKey,
                       nullptr);
    // The input is a whole number of blocks, so each update emits all of its output and no final
    // call is needed.
    EVP_CIPHER_CTX_set_padding(c, 0);
    int l;
    for (auto _ : st) {
        EVP_EncryptUpdate(c, out.data(), &l, m.data(), static_cast<int>(m.size()));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(ci);
    done(st, kBig);
}
void BM_rc4_openssl(benchmark::State &st) { cipher_ossl(st, "RC4"); }
void BM_aes128_block_openssl(benchmark::State &st) { cipher_ossl(st, "AES-128-ECB"); }

void BM_cmac_openssl(benchmark::State &st)
{
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    char cipher[] = "AES-128-CBC";
    // Length 0 tells OpenSSL to take the string's own length. The parameter holds a pointer to the
    // cipher array, which has to outlive every EVP_MAC_init below. CMAC is given its block cipher
    // by the CBC name.
    OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string("cipher", cipher, 0),
                      OSSL_PARAM_construct_end()};
    auto m = data(kBig);
    uint8_t o[16];
    size_t ol;
    EVP_MAC_CTX *mc = EVP_MAC_CTX_new(mac);
    for (auto _ : st) {
        // Starts a new MAC and sets the key again in every iteration, to match vd3ck_cmac, which
        // takes the raw key on each call.
        EVP_MAC_init(mc, kKey, 16, p);
        EVP_MAC_update(mc, m.data(), m.size());
        EVP_MAC_final(mc, o, &ol, sizeof o);
        benchmark::DoNotOptimize(o);
    }
    EVP_MAC_CTX_free(mc);
    EVP_MAC_free(mac);
    done(st, kBig);
}

// Counterpart of aead_vd3c, with separate buffers: seal goes from m to out, open from out back to
// m. The key is set within each seal and open, so its set-up is part of these figures.
void aead_ossl(benchmark::State &st, bool ccm, bool open, size_t klen = 16)
{
    auto m = data(kBig);
    std::vector<uint8_t> out(kBig + 16);
    uint8_t aad[32] = {0}, tag[16] = {0};
    const EVP_CIPHER *ci = klen == 32 ? (ccm ? EVP_aes_256_ccm() : EVP_aes_256_gcm())
                                      : (ccm ? EVP_aes_128_ccm() : EVP_aes_128_gcm());
    const uint8_t *key = klen == 32 ? kKey32 : kKey;
    // A CCM nonce of n bytes leaves 15 - n for the message length field: 11 leaves 4 bytes, ample
    // for 65536. CCM thus uses the first 11 bytes of kNonce, while GCM uses all 12.
    int ivlen = ccm ? 11 : 12;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int l;
    /* One seal to obtain a valid tag for the open runs. */
    auto seal = [&]() {
        // The cipher is chosen first, without key or nonce, because the nonce length, and for CCM
        // the tag length, must be set before those are supplied.
        EVP_EncryptInit_ex(c, ci, nullptr, nullptr, nullptr);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, ivlen, nullptr);
        if (ccm)
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, nullptr);
        EVP_EncryptInit_ex(c, nullptr, nullptr, key, kNonce);
        // CCM authenticates the message length in its very first block, so the total must be
        // announced before any associated data. Null input and output pointers mark this call as
        // carrying the length alone.
        if (ccm)
            EVP_EncryptUpdate(c, nullptr, &l, nullptr, static_cast<int>(kBig));
        // A null output with real input marks the bytes as associated data: authenticated, but not
        // encrypted.
        EVP_EncryptUpdate(c, nullptr, &l, aad, sizeof aad);
        EVP_EncryptUpdate(c, out.data(), &l, m.data(), static_cast<int>(kBig));
        // After the update l is 65536, so the pointer lands at the start of the 16 spare bytes in
        // out. Neither mode has output left to write here, but GCM computes its tag in this step,
        // so the tag can only be read afterwards.
        EVP_EncryptFinal_ex(c, out.data() + l, &l);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    };
    auto openf = [&]() {
        EVP_DecryptInit_ex(c, ci, nullptr, nullptr, nullptr);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, ivlen, nullptr);
        // CCM needs the expected tag before it sees any ciphertext, because its check takes place
        // inside the data update. GCM is given the tag later, just before the final call.
        if (ccm)
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag);
        EVP_DecryptInit_ex(c, nullptr, nullptr, key, kNonce);
        if (ccm)
            EVP_DecryptUpdate(c, nullptr, &l, nullptr, static_cast<int>(kBig));
        EVP_DecryptUpdate(c, nullptr, &l, aad, sizeof aad);
        // Reads out and writes m, leaving the ciphertext and tag intact, so the single seal before
        // the loop serves every iteration and no timer pause is needed. For CCM this return value
        // is already the verdict on the tag; for GCM it is replaced by that of the final call.
        int ok = EVP_DecryptUpdate(c, m.data(), &l, out.data(), static_cast<int>(kBig));
        if (!ccm) {
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag);
            ok = EVP_DecryptFinal_ex(c, m.data() + l, &l);
        }
        return ok;
    };
    seal();
    for (auto _ : st) {
        if (open) {
            int ok = openf();
            benchmark::DoNotOptimize(ok);
        } else {
            seal();
            benchmark::DoNotOptimize(tag);
        }
    }
    EVP_CIPHER_CTX_free(c);
    done(st, kBig);
}
/* GMAC: GCM with associated data only. */
void BM_gmac_openssl(benchmark::State &st)
{
    auto m = data(kBig);
    uint8_t tag[16];
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int l;
    for (auto _ : st) {
        // Cipher, key and nonce can go in together because 12 bytes is GCM's default nonce length.
        // Key set-up is part of this figure.
        EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, kKey, kNonce);
        EVP_EncryptUpdate(c, nullptr, &l, m.data(), static_cast<int>(kBig));
        // With no ciphertext there is nothing to write; tag only serves as a valid pointer here
        // and is filled by the next call.
        EVP_EncryptFinal_ex(c, tag, &l);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(tag);
    }
    EVP_CIPHER_CTX_free(c);
    done(st, kBig);
}
void BM_gcm_seal_openssl(benchmark::State &st) { aead_ossl(st, false, false); }
void BM_gcm_open_openssl(benchmark::State &st) { aead_ossl(st, false, true); }
void BM_ccm_seal_openssl(benchmark::State &st) { aead_ossl(st, true, false); }
void BM_ccm_open_openssl(benchmark::State &st) { aead_ossl(st, true, true); }
void BM_gcm256_seal_openssl(benchmark::State &st) { aead_ossl(st, false, false, 32); }
void BM_gcm256_open_openssl(benchmark::State &st) { aead_ossl(st, false, true, 32); }
void BM_ccm256_seal_openssl(benchmark::State &st) { aead_ossl(st, true, false, 32); }
void BM_ccm256_open_openssl(benchmark::State &st) { aead_ossl(st, true, true, 32); }
void BM_aes256_block_openssl(benchmark::State &st) { cipher_ossl(st, "AES-256-ECB"); }

#endif

/* Each primitive's figure next to OpenSSL's. */
BENCHMARK_CAPTURE(BM_sha256_vd3c, portable, true);
// The second macro argument becomes a suffix, giving "BM_sha256_vd3c/accel"; the last one is the
// value for the portable parameter. print_ratios looks the results up by these exact names, so
// renaming a function or a suffix empties its column.
BENCHMARK_CAPTURE(BM_sha256_vd3c, accel, false);
#if defined(VD3C_HAVE_OPENSSL)
BENCHMARK(BM_sha256_openssl);
#endif
// Registered without a portable/accel pair, so the name has no suffix and the primitive is not
// listed in the ratio table.
BENCHMARK(BM_sha512_vd3c);
#if defined(VD3C_HAVE_OPENSSL)
BENCHMARK(BM_sha512_openssl);
#endif
BENCHMARK(BM_md5_vd3c);
#if defined(VD3C_HAVE_OPENSSL)
BENCHMARK(BM_md5_openssl);
#endif
BENCHMARK(BM_md4_vd3c);
#if defined(VD3C_HAVE_OPENSSL)
BENCHMARK(BM_md4_openssl);
#endif
BENCHMARK_CAPTURE(BM_hmac_sha256_vd3c, portable, true);
BENCHMARK_CAPTURE(BM_hmac_sha256_vd3c, accel, false);
#if defined(VD3C_HAVE_OPENSSL)
BENCHMARK(BM_hmac_sha256_openssl);
#endif
BENCHMARK(BM_hmac_md5_vd3c);
#if defined(VD3C_HAVE_OPENSSL)
BENCHMARK(BM_hmac_md5_openssl);
#endif
BENCHMARK(BM_rc4_vd3c);
#if defined(VD3C_HAVE_OPENSSL)
BENCHMARK(BM_rc4_openssl);
#endif
BENCHMARK_CAPTURE(BM_aes128_block_vd3c, portable, true);
BENCHMARK_CAPTURE(BM_aes128_block_vd3c, accel, false);
#if defined(VD3C_HAVE_OPENSSL)
BENCHMARK(BM_aes128_block_openssl);
#endif
BENCHMARK_CAPTURE(BM_cmac_vd3c, portable, true);
BENCHMARK_CAPTURE(BM_cmac_vd3c, accel, false);
#if defined(VD3C_HAVE_OPENSSL)
BENCHMARK(BM_cmac_openssl);
#endif
BENCHMARK_CAPTURE(BM_gmac_vd3c, portable, true);
BENCHMARK_CAPTURE(BM_gmac_vd3c, accel, false);
#if defined(VD3C_HAVE_OPENSSL)
BENCHMARK(BM_gmac_openssl);
#endif
BENCHMARK_CAPTURE(BM_gcm_seal_vd3c, portable, true);
BENCHMARK_CAPTURE(BM_gcm_seal_vd3c, accel, false);
#if defined(VD3C_HAVE_OPENSSL)
BENCHMARK(BM_gcm_seal_openssl);
#endif
BENCHMARK_CAPTURE(BM_gcm_open_vd3c, portable, true);
BENCHMARK_CAPTURE(BM_gcm_open_vd3c, accel, false);
#if defined(VD3C_HAVE_OPENSSL)
BENCHMARK(BM_gcm_open_openssl);
#endif
BENCHMARK_CAPTURE(BM_ccm_seal_vd3c, portable, true);
BENCHMARK_CAPTURE(BM_ccm_seal_vd3c, accel, false);
#if defined(VD3C_HAVE_OPENSSL)
BENCHMARK(BM_ccm_seal_openssl);
#endif
BENCHMARK_CAPTURE(BM_ccm_open_vd3c, portable, true);
BENCHMARK_CAPTURE(BM_ccm_open_vd3c, accel, false);
#if defined(VD3C_HAVE_OPENSSL)
BENCHMARK(BM_ccm_open_openssl);
#endif
BENCHMARK_CAPTURE(BM_aes256_block_vd3c, portable, true);
BENCHMARK_CAPTURE(BM_aes256_block_vd3c, accel, false);
#if defined(VD3C_HAVE_OPENSSL)
BENCHMARK(BM_aes256_block_openssl);
#endif
BENCHMARK_CAPTURE(BM_gcm256_seal_vd3c, portable, true);
BENCHMARK_CAPTURE(BM_gcm256_seal_vd3c, accel, false);
#if defined(VD3C_HAVE_OPENSSL)
BENCHMARK(BM_gcm256_seal_openssl);
#endif
BENCHMARK_CAPTURE(BM_gcm256_open_vd3c, portable, true);
BENCHMARK_CAPTURE(BM_gcm256_open_vd3c, accel, false);
#if defined(VD3C_HAVE_OPENSSL)
BENCHMARK(BM_gcm256_open_openssl);
#endif
BENCHMARK_CAPTURE(BM_ccm256_seal_vd3c, portable, true);
BENCHMARK_CAPTURE(BM_ccm256_seal_vd3c, accel, false);
#if defined(VD3C_HAVE_OPENSSL)
BENCHMARK(BM_ccm256_seal_openssl);
#endif
BENCHMARK_CAPTURE(BM_ccm256_open_vd3c, portable, true);
BENCHMARK_CAPTURE(BM_ccm256_open_vd3c, accel, false);
#if defined(VD3C_HAVE_OPENSSL)
BENCHMARK(BM_ccm256_open_openssl);
#endif

/* Collects bytes_per_second per benchmark for the ratio table. */
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Bytes per second, keyed by the full benchmark name including any "/portable" or "/accel"
    // suffix. A later run with the same name replaces the earlier figure.
    std::map<std::string, double> rate;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            auto it = r.counters.find("bytes_per_second");
            // Skipped runs, such as MD4 without the legacy provider, are left out, so a lookup
            // finds no entry rather than a meaningless rate.
            if (it != r.counters.end() && !r.error_occurred)
                rate[r.benchmark_name()] = it->second.value;
        }
        // Passes the runs on to the base class, which prints the usual console lines.
        ConsoleReporter::ReportRuns(runs);
    }
};

#if defined(__x86_64__)
// Chosen at compile time from the target's predefined macros; used only in the note under the
// ratio table.
constexpr const char *kArch = "x86-64";
#elif defined(__aarch64__)
constexpr const char *kArch = "aarch64";
#elif defined(__arm__)
constexpr const char *kArch = "arm (32-bit)";
#else
constexpr const char *kArch = "other";
#endif

void print_ratios(const RatioReporter &rep)
{
    // Each entry p stands for up to three results: BM_p_vd3c/portable, BM_p_vd3c/accel and
    // BM_p_openssl. A new primitive with both paths needs an entry here as well as its
    // registrations.
    static const char *const prims[] = {
        "sha256",        "hmac_sha256", "aes128_block", "cmac",        "gmac",
        "gcm_seal",      "gcm_open",    "ccm_seal",     "ccm_open",    "aes256_block",
        "gcm256_seal",   "gcm256_open", "ccm256_seal",  "ccm256_open"};
    // Returns 0 for a benchmark with no recorded rate: filtered out on the command line, skipped
    // with an error, or not built because OpenSSL is absent. The code below treats 0 as "no
    // figure".
    auto get = [&rep](const std::string &n) {
        auto it = rep.rate.find(n);
        return it == rep.rate.end() ? 0.0 : it->second;
    };
    printf("\n%-14s %12s %12s %12s %10s %10s\n", "primitive", "portable-ct", "accel", "openssl",
           "accel/port", "accel/ossl");
    for (const char *p : prims) {
        std::string b = std::string("BM_") + p;
        double port = get(b + "_vd3c/portable"), acc = get(b + "_vd3c/accel");
        double ossl = get(b + "_openssl");
        // Drops the row only when neither library path ran, for example under a benchmark filter.
        // With just one of them present the row stays and the other shows as 0.0.
        if (port == 0 && acc == 0)
            continue;
        // MB means 10^6 bytes. With 200 MB/s portable, 3000 accelerated and 4000 for OpenSSL, the
        // ratios print as 15.0x and 0.75x, so above 1 means the accelerated path is faster. A
        // missing divisor prints 0 instead of dividing by zero.
        printf("%-14s %9.1f MB/s %7.1f MB/s %7.1f MB/s %9.1fx %9.2fx\n", p, port / 1e6, acc / 1e6,
               ossl / 1e6, port > 0 ? acc / port : 0.0, ossl > 0 ? acc / ossl : 0.0);
    }
    // Every OnPath has been destroyed by now, so the path shown is the unforced one.
    printf("(architecture: %s; path in use: %s; portable-ct: bitsliced AES and ctmul64 GHASH, "
           "constant time)\n",
           kArch, vd3c_crypto_path());
}

} // namespace

int main(int argc, char **argv)
{
    // Takes the flags that Google Benchmark knows out of argv, so whatever is left for the next
    // check is a mistake and ends the program before anything is measured.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter rep;
    // Passing the reporter makes it the console display for this run. The table can only be
    // printed after this returns, when the rates have been collected.
    benchmark::RunSpecifiedBenchmarks(&rep);
    print_ratios(rep);
    benchmark::Shutdown();
    return 0;
}
