/*
 * Choice between the portable primitives and the accelerated ones, and the
 * public entry points that follow it (see accel.h for the rules).
 *
 * The processor is asked once per process (CPUID leaves 1 and 7): AES-NI
 * and SSSE3/SSE4.1 enable AES, CMAC and CCM; PCLMULQDQ in addition enables
 * GCM and GMAC; the SHA extensions with SSSE3/SSE4.1 enable SHA-256. The
 * environment variable VDSMB3C_CRYPTO_PORTABLE (any value) keeps everything
 * on the portable path.
 *
 * On AArch64 the kernel's capability bits (getauxval(AT_HWCAP)) tell: AES
 * enables AES, CMAC and CCM; PMULL in addition enables GCM and GMAC; SHA2
 * enables SHA-256. On 32-bit ARM the same bits of AT_HWCAP2 (with NEON in
 * AT_HWCAP) do. On other architectures nothing is accelerated.
 */
#include <atomic>
#include <stdlib.h>
#include <string.h>

#include "accel.h"
#include "modes.h"

#if VD3C_ACCEL_X86
#include <cpuid.h>
#endif
#if VD3C_ACCEL_ARM
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace {

/* -1 until detected, then the feature bits of the processor. */
std::atomic<int> g_avail{-1};
/* The bits in use when nothing is forced (0 when the environment asks). */
std::atomic<int> g_chosen{-1};
// Nonzero while the portable path is forced. It is kept apart from g_chosen so that lifting the
// force brings back the earlier choice without detecting again.
std::atomic<int> g_forced{0};

// Collects the VD3C_ACCEL_* bits the processor supports; the result is 0 where neither
// architecture block is compiled in.
int detect(void)
{
    int bits = 0;
#if VD3C_ACCEL_X86
    unsigned int a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        const bool sse = (c & bit_SSSE3) && (c & bit_SSE4_1);
        if (sse && (c & bit_AES)) {
            bits |= VD3C_ACCEL_AES;
            // The GCM bit is set only inside the AES test, so it never appears without the AES
            // bit.
            if (c & bit_PCLMUL)
                bits |= VD3C_ACCEL_GCM;
        }
        unsigned int a7 = 0, b7 = 0, c7 = 0, d7 = 0;
        // __get_cpuid_count returns 0 when the processor has no leaf 7, and b7 is then not
        // consulted.
        if (sse && __get_cpuid_count(7, 0, &a7, &b7, &c7, &d7) && (b7 & bit_SHA))
            bits |= VD3C_ACCEL_SHA256;
    }
#endif
#if VD3C_ACCEL_ARM
#if defined(__aarch64__)
    const unsigned long hw = getauxval(AT_HWCAP);
    const unsigned long aes = HWCAP_AES, pmull = HWCAP_PMULL, sha2 = HWCAP_SHA2;
#else
    /* 32-bit ARM: the AArch32 Crypto Extensions are in AT_HWCAP2, NEON
     * (which the files use throughout) in AT_HWCAP. */
    const unsigned long hw = (getauxval(AT_HWCAP) & HWCAP_NEON) ? getauxval(AT_HWCAP2) : 0;
    const unsigned long aes = HWCAP2_AES, pmull = HWCAP2_PMULL, sha2 = HWCAP2_SHA2;
#endif
    // The same nesting as on x86: PMULL without AES yields no GCM bit, while SHA2 is tested on its
    // own.
    if (hw & aes) {
        bits |= VD3C_ACCEL_AES;
        if (hw & pmull)
            bits |= VD3C_ACCEL_GCM;
    }
    if (hw & sha2)
        bits |= VD3C_ACCEL_SHA256;
#endif
    return bits;
}

// Detects on first use and caches the result. Any negative value means not yet detected, so a
// processor without features caches 0 and is not asked again.
int avail(void)
{
    int v = g_avail.load(std::memory_order_acquire);
    if (v < 0) {
        /* Idempotent: two threads arriving together store the same value. */
        v = detect();
        g_avail.store(v, std::memory_order_release);
    }
    return v;
}

int chosen(void)
{
    int v = g_chosen.load(std::memory_order_acquire);
    if (v < 0) {
        // Only the presence of the variable counts, so even an empty value selects the portable
        // path. The answer is cached, and changing the environment afterwards has no effect.
        v = getenv("VDSMB3C_CRYPTO_PORTABLE") ? 0 : avail();
        g_chosen.store(v, std::memory_order_release);
    }
    return v;
}

// Consulted where a path is picked afresh: at AES and GCM key setup and on each SHA-256 call.
// Operations on a context that already has its key look at its accel field instead.
inline bool use(int bit)
{
    return (vd3c_crypto_accel() & bit) != 0;
}

} // namespace

extern "C" {

// Returns the feature bits in effect now: the cached choice, or 0 while the portable path is
// forced.
int vd3c_crypto_accel(void)
{
    int v = chosen();
    return g_forced.load(std::memory_order_relaxed) ? 0 : v;
}

// Reports what the processor offers, regardless of the environment variable and of forcing.
int vd3c_crypto_accel_available(void)
{
    return avail();
}

// Any nonzero value forces the portable path and 0 lifts it. Later key setups and SHA-256 calls
// follow the change; a context set up earlier keeps the path recorded in its accel field, since
// its key material was prepared for that path.
void vd3c_crypto_force_portable(int on)
{
    (void)chosen();
    g_forced.store(on ? 1 : 0, std::memory_order_relaxed);
}

const char *vd3c_crypto_path(void)
{
#if VD3C_ACCEL_ARM
    static const char *const names[8] = {"portable",
                                         "armv8-aes",
                                         "portable", /* GCM needs AES: not chosen alone */
                                         "armv8-aes+pmull",
                                         "armv8-sha2",
                                         "armv8-aes+sha2",
                                         "armv8-sha2",
                                         "armv8-aes+pmull+sha2"};
#else
    static const char *const names[8] = {"portable",
                                         "aes-ni",
                                         "portable", /* GCM needs AES-NI: not chosen alone */
                                         "aes-ni+pclmul",
                                         "sha-ni",
                                         "aes-ni+sha-ni",
                                         "sha-ni",
                                         "aes-ni+pclmul+sha-ni"};
#endif
    // The bits themselves are the index, so the order of the names must match the flag values: AES
    // counts 1, GCM 2 and SHA-256 4. AES with SHA-256 gives 5, the sixth name. The mask keeps the
    // index inside the table.
    return names[vd3c_crypto_accel() & 7];
}

/* ---- SHA-256 ---------------------------------------------------------------- */

void vd3c_sha256_blocks(uint32_t h[8], const uint8_t *p, size_t nblk)
{
#if VD3C_ACCEL_X86
    // The path is chosen anew on every call, with nothing recorded in h. A change of forcing in
    // the middle of a message therefore switches implementation between two runs of blocks, and
    // both must keep h in the same form.
    if (use(VD3C_ACCEL_SHA256)) {
        vd3c_sha256_blocks_shani(h, p, nblk);
        return;
    }
#endif
#if VD3C_ACCEL_ARM
    if (use(VD3C_ACCEL_SHA256)) {
        vd3c_sha256_blocks_armv8(h, p, nblk);
        return;
    }
#endif
    vd3c_sha256_blocks_port(h, p, nblk);
}

/* ---- AES block cipher ------------------------------------------------------- */

void vd3ck_aes128_setkey(vd3ck_aes_ctx *c, const uint8_t key[16])
{
#if VD3C_ACCEL_X86
    if (use(VD3C_ACCEL_AES)) {
        vd3ck_aes128_setkey_ni(c, key);
        return;
    }
#endif
#if VD3C_ACCEL_ARM
    if (use(VD3C_ACCEL_AES)) {
        vd3ck_aes128_setkey_armv8(c, key);
        return;
    }
#endif
    vd3ck_aes128_setkey_port(c, key);
    // The field must be written even on the portable path: encrypt tests it, and a leftover 1 in a
    // reused context would send a portable key schedule to the accelerated code.
    c->accel = 0;
}

void vd3ck_aes256_setkey(vd3ck_aes_ctx *c, const uint8_t key[32])
{
#if VD3C_ACCEL_X86
    if (use(VD3C_ACCEL_AES)) {
        vd3ck_aes256_setkey_ni(c, key);
        return;
    }
#endif
#if VD3C_ACCEL_ARM
    if (use(VD3C_ACCEL_AES)) {
        vd3ck_aes256_setkey_armv8(c, key);
        return;
    }
#endif
    vd3ck_aes256_setkey_port(c, key);
    c->accel = 0;
}

// Follows the path stored at key setup, not the current global choice, so the schedule and the
// code reading it belong together. It serves contexts from both setkey functions; the self-test
// encrypts with an AES-256 key through it.
void vd3ck_aes128_encrypt(const vd3ck_aes_ctx *c, const uint8_t in[16], uint8_t out[16])
{
#if VD3C_ACCEL_X86
    if (c->accel == 1) {
        vd3ck_aes128_encrypt_ni(c, in, out);
        return;
    }
#endif
#if VD3C_ACCEL_ARM
    if (c->accel == 1) {
        vd3ck_aes128_encrypt_armv8(c, in, out);
        return;
    }
#endif
    vd3ck_aes128_encrypt_port(c, in, out);
}

/* ---- CMAC ------------------------------------------------------------------- */

/* Subkeys come from the block cipher of whichever path set up c->aes. */
void vd3ck_cmac_init(vd3ck_cmac_ctx *c, const uint8_t key[16])
{
    vd3ck_cmac_init_port(c, key);
}

// The path comes from the embedded AES context, so init, update and final of one message stay on
// the same path even if forcing changes between them.
void vd3ck_cmac_update(vd3ck_cmac_ctx *c, const uint8_t *d, size_t n)
{
#if VD3C_ACCEL_X86
    if (c->aes.accel == 1) {
        vd3ck_cmac_update_ni(c, d, n);
        return;
    }
#endif
#if VD3C_ACCEL_ARM
    if (c->aes.accel == 1) {
        vd3ck_cmac_update_armv8(c, d, n);
        return;
    }
#endif
    vd3ck_cmac_update_port(c, d, n);
}

void vd3ck_cmac_final(vd3ck_cmac_ctx *c, uint8_t out[16])
{
#if VD3C_ACCEL_X86
    if (c->aes.accel == 1) {
        vd3ck_cmac_final_ni(c, out);
        return;
    }
#endif
#if VD3C_ACCEL_ARM
    if (c->aes.accel == 1) {
        vd3ck_cmac_final_armv8(c, out);
        return;
    }
#endif
    vd3ck_cmac_final_port(c, out);
}

/* ---- GCM and GMAC ----------------------------------------------------------- */

void vd3ck_gcm_init(vd3ck_gcm_ctx *c, const uint8_t key[16])
{
#if VD3C_ACCEL_X86
    // Tests the GCM bit, not the AES one: a processor with AES but without carry-less
    // multiplication takes the portable init here.
    if (use(VD3C_ACCEL_GCM)) {
        vd3ck_gcm_init_clmul(c, key);
        return;
    }
#endif
#if VD3C_ACCEL_ARM
    if (use(VD3C_ACCEL_GCM)) {
        vd3ck_gcm_init_pmull(c, key);
        return;
    }
#endif
    vd3ck_gcm_init_port(c, key);
    // Cleared for the same reason as in the AES setup: seal, open and the tag functions all
    // dispatch on it.
    c->accel = 0;
}

void vd3ck_gcm_init256(vd3ck_gcm_ctx *c, const uint8_t key[32])
{
#if VD3C_ACCEL_X86
    if (use(VD3C_ACCEL_GCM)) {
        vd3ck_gcm_init256_clmul(c, key);
        return;
    }
#endif
#if VD3C_ACCEL_ARM
    if (use(VD3C_ACCEL_GCM)) {
        vd3ck_gcm_init256_pmull(c, key);
        return;
    }
#endif
    vd3ck_gcm_init256_port(c, key);
    c->accel = 0;
}

// Picks AES-128 or AES-256 by key length in bytes. Any other length, 24 included, returns -1 and
// leaves the context untouched, so it must not be used after a failure.
int vd3ck_gcm_init_key(vd3ck_gcm_ctx *c, const uint8_t *key, size_t klen)
{
    if (klen == 16)
        vd3ck_gcm_init(c, key);
    else if (klen == 32)
        vd3ck_gcm_init256(c, key);
    else
        return -1;
    return 0;
}

// Works in place: d holds the plaintext on entry and the ciphertext on return, with the tag
// written separately.
void vd3ck_gcm_seal(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad, size_t aadlen,
                    uint8_t *d, size_t n, uint8_t tag[16])
{
#if VD3C_ACCEL_X86
    if (c->accel == 1) {
        vd3ck_gcm_seal_clmul(c, iv, aad, aadlen, d, n, tag);
        return;
    }
#endif
#if VD3C_ACCEL_ARM
    if (c->accel == 1) {
        vd3ck_gcm_seal_pmull(c, iv, aad, aadlen, d, n, tag);
        return;
    }
#endif
    vd3ck_gcm_seal_port(c, iv, aad, aadlen, d, n, tag);
}

int vd3ck_gcm_open(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad, size_t aadlen,
                   uint8_t *d, size_t n, const uint8_t tag[16])
{
#if VD3C_ACCEL_X86
    if (c->accel == 1)
        return vd3ck_gcm_open_clmul(c, iv, aad, aadlen, d, n, tag);
#endif
#if VD3C_ACCEL_ARM
    if (c->accel == 1)
        return vd3ck_gcm_open_pmull(c, iv, aad, aadlen, d, n, tag);
#endif
    return vd3ck_gcm_open_port(c, iv, aad, aadlen, d, n, tag);
}

// Starts a decryption whose ciphertext arrives in pieces: this init, then any number of updates,
// then final. The common fields are filled first because the path's own init receives only st and
// the associated data.
void vd3ck_gcm_open_init(vd3ck_gcm_open_st *st, vd3ck_gcm_ctx *c, const uint8_t iv[12],
                         const uint8_t *aad, size_t aadlen)
{
    memset(st, 0, sizeof *st);
    // Only the pointer is kept, so the keyed context must outlive st; update and final read its
    // accel field through it.
    st->c = c;
    memcpy(st->iv, iv, 12);
    st->aadlen = aadlen;
#if VD3C_ACCEL_X86
    if (c->accel == 1) {
        vd3ck_gcm_open_init_clmul(st, aad, aadlen);
        return;
    }
#endif
#if VD3C_ACCEL_ARM
    if (c->accel == 1) {
        vd3ck_gcm_open_init_pmull(st, aad, aadlen);
        return;
    }
#endif
    vd3ck_gcm_open_init_port(st, aad, aadlen);
}

int vd3ck_gcm_open_update(vd3ck_gcm_open_st *st, const uint8_t *in, uint8_t *out, size_t n)
{
    /* A piece after a short one, or past the 32-bit block counter's reach
     * (2^36 - 32 bytes): refused. */
    if (n == 0)
        return 0;
    // ended is 0 while pieces may follow, 1 after a piece that is not a multiple of 16, and 2
    // after a refusal. Pieces of 32 and 20 bytes are accepted; another 16 would then be refused.
    // State 2 is permanent, so final fails as well.
    if (st->ended || st->n + n > (UINT64_C(1) << 36) - 32) {
        st->ended = 2;
        return -1;
    }
    st->n += n;
    // A short piece is accepted only as the last one, since the next would start in the middle of
    // a block.
    if (n % 16 != 0)
        st->ended = 1;
#if VD3C_ACCEL_X86
    if (st->c->accel == 1) {
        vd3ck_gcm_open_update_clmul(st, in, out, n);
        return 0;
    }
#endif
#if VD3C_ACCEL_ARM
    if (st->c->accel == 1) {
        vd3ck_gcm_open_update_pmull(st, in, out, n);
        return 0;
    }
#endif
    vd3ck_gcm_open_update_port(st, in, out, n);
    return 0;
}

// Returns 0 only if the tag matches and no piece was refused, else -1. Output already delivered by
// update is unauthenticated until then, and the caller must discard it on -1.
int vd3ck_gcm_open_final(vd3ck_gcm_open_st *st, const uint8_t tag[16])
{
    uint8_t want[16];
    // Read before st is wiped below, because the verdict still needs it.
    const bool refused = st->ended == 2;
#if VD3C_ACCEL_X86
    if (st->c->accel == 1)
        vd3ck_gcm_open_tag_clmul(st, want);
    else
#endif
#if VD3C_ACCEL_ARM
        if (st->c->accel == 1)
        vd3ck_gcm_open_tag_pmull(st, want);
    else
#endif
        vd3ck_gcm_open_tag_port(st, want);
    unsigned int diff = vd3c_tag_diff(want, tag);
    vd3c_wipe(want, sizeof want);
    // This clears the pointer to the key context as well, so st needs a new open_init before any
    // further use.
    vd3c_wipe(st, sizeof *st);
    return diff == 0 && !refused ? 0 : -1;
}

// Authenticates aad without any message; there is no data buffer and the tag is the only output.
void vd3ck_gcm_tag_only(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                        size_t aadlen, uint8_t tag[16])
{
#if VD3C_ACCEL_X86
    if (c->accel == 1) {
        vd3ck_gcm_tag_only_clmul(c, iv, aad, aadlen, tag);
        return;
    }
#endif
#if VD3C_ACCEL_ARM
    if (c->accel == 1) {
        vd3ck_gcm_tag_only_pmull(c, iv, aad, aadlen, tag);
        return;
    }
#endif
    vd3ck_gcm_tag_only_port(c, iv, aad, aadlen, tag);
}

void vd3ck_gcm_tag_only_zeroed(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                               size_t aadlen, size_t zero_off, uint8_t tag[16])
{
    // Only a whole block on a 16-byte boundary qualifies. With aadlen 64, offset 48 is kept, while
    // 56 is replaced by 64, which stands for no block. The test against aadlen comes before the
    // subtraction, which would otherwise wrap around.
    if (zero_off % 16 != 0 || zero_off > aadlen || aadlen - zero_off < 16)
        zero_off = aadlen; /* no whole aligned block there: nothing to zero */
#if VD3C_ACCEL_X86
    if (c->accel == 1) {
        vd3ck_gcm_tag_only_zeroed_clmul(c, iv, aad, aadlen, zero_off, tag);
        return;
    }
#endif
    vd3ck_gcm_tag_only_zeroed_port(c, iv, aad, aadlen, zero_off, tag);
}

/* ---- CCM -------------------------------------------------------------------- */

void vd3ck_ccm_init(vd3ck_ccm_ctx *c, const uint8_t key[16])
{
    // There is no choice to make here: the CCM operations dispatch on c->aes.accel, which belongs
    // to the embedded AES context.
    vd3ck_ccm_init_port(c, key);
}

void vd3ck_ccm_init256(vd3ck_ccm_ctx *c, const uint8_t key[32])
{
    vd3ck_ccm_init256_port(c, key);
}

// The same contract as vd3ck_gcm_init_key: 16 or 32 bytes, else -1 with nothing set up.
int vd3ck_ccm_init_key(vd3ck_ccm_ctx *c, const uint8_t *key, size_t klen)
{
    if (klen == 16)
        vd3ck_ccm_init(c, key);
    else if (klen == 32)
        vd3ck_ccm_init256(c, key);
    else
        return -1;
    return 0;
}

// Encrypts d in place under an 11-byte nonce and writes a full 16-byte tag; an empty message is
// valid and still yields a tag.
void vd3ck_ccm_seal(vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad, size_t alen,
                    uint8_t *d, size_t n, uint8_t tag[16])
{
#if VD3C_ACCEL_X86
    if (c->aes.accel == 1) {
        vd3ck_ccm_seal_ni(c, nonce, aad, alen, d, n, tag);
        return;
    }
#endif
#if VD3C_ACCEL_ARM
    if (c->aes.accel == 1) {
        vd3ck_ccm_seal_armv8(c, nonce, aad, alen, d, n, tag);
        return;
    }
#endif
    vd3ck_ccm_seal_port(c, nonce, aad, alen, d, n, tag);
}

// Decrypts d in place and passes on the verdict of the chosen path; 0 means the tag matched, and d
// must not be used otherwise.
int vd3ck_ccm_open(vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad, size_t alen,
                   uint8_t *d, size_t n, const uint8_t tag[16])
{
#if VD3C_ACCEL_X86
    if (c->aes.accel == 1)
        return vd3ck_ccm_open_ni(c, nonce, aad, alen, d, n, tag);
#endif
#if VD3C_ACCEL_ARM
    if (c->aes.accel == 1)
        return vd3ck_ccm_open_armv8(c, nonce, aad, alen, d, n, tag);
#endif
    return vd3ck_ccm_open_port(c, nonce, aad, alen, d, n, tag);
}

} /* extern "C" */
