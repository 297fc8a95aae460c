/*
 * NIST SP 800-108 key derivation in counter mode with HMAC-SHA256 as the
 * PRF and a 32-bit big-endian counter. Block i is
 * HMAC(key, i || label || [separator] || context || L); blocks are appended
 * and the last one is cut to the requested length. L is the fixed
 * 00 00 00 80 (128 bits, the SMB 3.x 128-bit keys) for the historical entry
 * points, and the output length in bits for vd3c_kdf_ctr_hmacsha256_lbl_l
 * (00 00 01 00 for the 256-bit keys of AES-256-CCM/GCM, MS-SMB2 3.2.5.3.1).
 */
#include <string.h>

#include "vd3c_crypto/crypto.h"

namespace {

void kdf(const uint8_t *key, size_t klen, const uint8_t *label, size_t llen, bool sep,
         const uint8_t *context, size_t clen, uint8_t *out, size_t outlen, uint32_t lbits = 128)
{
    const uint8_t L[4] = {static_cast<uint8_t>(lbits >> 24), static_cast<uint8_t>(lbits >> 16),
                          static_cast<uint8_t>(lbits >> 8), static_cast<uint8_t>(lbits)};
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

void vd3c_kdf_ctr_hmacsha256_lbl_l(const uint8_t *key, size_t klen, const uint8_t *label,
                                   size_t label_len, const uint8_t *context, size_t clen,
                                   uint8_t *out, size_t outlen)
{
    kdf(key, klen, label, label ? label_len : 0, false, context, clen, out, outlen,
        static_cast<uint32_t>(outlen * 8));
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
