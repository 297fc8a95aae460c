/*
 * RC4 stream cipher (the key exchange of NTLM). The key length must be at
 * least 1.
 */
#include "vd3c_crypto/crypto.h"

extern "C" {

void vd3c_rc4_init(vd3c_rc4_ctx *c, const void *key, size_t klen)
{
    const uint8_t *k = static_cast<const uint8_t *>(key);
    for (int i = 0; i < 256; i++)
        c->s[i] = static_cast<uint8_t>(i);
    if (klen > 0) {
        uint8_t j = 0;
        for (int i = 0; i < 256; i++) {
            j = static_cast<uint8_t>(j + c->s[i] + k[static_cast<size_t>(i) % klen]);
            uint8_t t = c->s[i];
            c->s[i] = c->s[j];
            c->s[j] = t;
        }
    }
#if defined(VD3C_CRYPTO_FAULT) && VD3C_CRYPTO_FAULT == 8
    c->i = 1; /* injected fault for the self-test's own test */
#else
    c->i = 0;
#endif
    c->j = 0;
}

void vd3c_rc4(vd3c_rc4_ctx *c, void *buf, size_t n)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    uint8_t i = c->i, j = c->j;
    for (size_t k = 0; k < n; k++) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + c->s[i]);
        uint8_t t = c->s[i];
        c->s[i] = c->s[j];
        c->s[j] = t;
        p[k] ^= c->s[static_cast<uint8_t>(c->s[i] + c->s[j])];
    }
    c->i = i;
    c->j = j;
}

} /* extern "C" */
