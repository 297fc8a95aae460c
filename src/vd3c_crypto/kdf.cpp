/*
 * NIST SP 800-108 key derivation in counter mode with HMAC-SHA256 as the
 * PRF, a 32-bit big-endian counter and the fixed L field 00 00 00 80.
 * Block i is HMAC(key, i || label || [separator] || context || L); blocks
 * are appended and the last one is cut to the requested length.
 */
#include <string.h>

#include "vdsmb3c_internal.h"

namespace {

void kdf(const uint8_t *key, size_t klen, const uint8_t *label, size_t llen, bool sep,
         const uint8_t *context, size_t clen, uint8_t *out, size_t outlen)
{
    static constexpr uint8_t L[4] = {0x00, 0x00, 0x00, 0x80};
    static constexpr uint8_t zero = 0;
    uint8_t blk[32];
    uint32_t i = 1;
    while (outlen > 0) {
        const uint8_t ctr[4] = {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                                static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        vd3c_hmac256_ctx h;
        vd3c_hmac256_init(&h, key, klen);
        vd3c_hmac256_update(&h, ctr, sizeof ctr);
        if (llen > 0)
            vd3c_hmac256_update(&h, label, llen);
        if (sep)
            vd3c_hmac256_update(&h, &zero, 1);
        if (clen > 0)
            vd3c_hmac256_update(&h, context, clen);
        vd3c_hmac256_update(&h, L, sizeof L);
        vd3c_hmac256_final(&h, blk);
        size_t take = outlen < sizeof blk ? outlen : sizeof blk;
        memcpy(out, blk, take);
        out += take;
        outlen -= take;
        i++;
    }
    vd3c_wipe(blk, sizeof blk);
}

} // namespace

extern "C" {

void vd3c_kdf_ctr_hmacsha256_lbl(const uint8_t *key, size_t klen, const uint8_t *label,
                                 size_t label_len, const uint8_t *context, size_t clen,
                                 uint8_t *out, size_t outlen)
{
    kdf(key, klen, label, label ? label_len : 0, false, context, clen, out, outlen);
}

void vd3c_kdf_ctr_hmacsha256(const uint8_t *key, size_t klen, const char *label,
                             const uint8_t *context, size_t clen, uint8_t *out, size_t outlen)
{
    const uint8_t *l = reinterpret_cast<const uint8_t *>(label);
    kdf(key, klen, l, label ? strlen(label) + 1 : 0, false, context, clen, out, outlen);
}

void vd3c_kdf3_0_ctr_hmacsha256(const uint8_t *key, size_t klen, const char *label,
                                const uint8_t *context, size_t clen, uint8_t *out,
                                size_t outlen)
{
    const uint8_t *l = reinterpret_cast<const uint8_t *>(label);
#if defined(VD3C_CRYPTO_FAULT) && VD3C_CRYPTO_FAULT == 14
    const bool sep = false; /* injected fault for the self-test's own test */
#else
    const bool sep = true;
#endif
    kdf(key, klen, l, label ? strlen(label) + 1 : 0, sep, context, clen, out, outlen);
}

} /* extern "C" */
