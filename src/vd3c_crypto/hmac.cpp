/*
 * HMAC-SHA256 and HMAC-MD5 (RFC 2104). Keys longer than the 64-byte block
 * are replaced by their digest; the key block and the inner pad are wiped
 * before init returns, the outer pad and the inner digest when the tag is
 * finished.
 */
#include <string.h>

#include "vd3c_crypto/crypto.h"

extern "C" {

// Hashes the inner pad block straight away and keeps the outer pad in c->opad until final, so the
// caller's key is not needed after this returns. With klen 0 the key pointer is never read and the
// pads come from an all-zero block.
void vd3c_hmac256_init(vd3c_hmac256_ctx *c, const void *key, size_t klen)
{
    uint8_t k[64];
    uint8_t ipad[64];
    // Zero fill extends the key to a full block: a 20-byte key leaves k[20..63] zero, a 70-byte
    // key becomes 32 digest bytes and 32 zeros, and a 64-byte key is used as it is.
    memset(k, 0, sizeof k);
    if (klen > 64)
        vd3c_sha256(key, klen, k);
    else if (klen > 0)
        memcpy(k, key, klen);
    for (int i = 0; i < 64; i++) {
        ipad[i] = static_cast<uint8_t>(k[i] ^ 0x36);
        c->opad[i] = static_cast<uint8_t>(k[i] ^ 0x5c);
    }
    vd3c_sha256_init(&c->in);
    vd3c_sha256_update(&c->in, ipad, sizeof ipad);
    vd3c_wipe(k, sizeof k);
    vd3c_wipe(ipad, sizeof ipad);
}

// May be called repeatedly between init and final; the pieces are hashed as one message, which is
// how kdf feeds its fields.
void vd3c_hmac256_update(vd3c_hmac256_ctx *c, const void *d, size_t n)
{
    vd3c_sha256_update(&c->in, d, n);
}

// Computes H(opad || H(ipad || data)). The outer pad is gone afterwards, so the context needs a
// new init before it can produce another tag.
void vd3c_hmac256_final(vd3c_hmac256_ctx *c, uint8_t out[32])
{
    uint8_t inner[32];
    vd3c_sha256_final(&c->in, inner);
    vd3c_sha256_init(&c->out);
    vd3c_sha256_update(&c->out, c->opad, sizeof c->opad);
    vd3c_sha256_update(&c->out, inner, sizeof inner);
    vd3c_sha256_final(&c->out, out);
    vd3c_wipe(inner, sizeof inner);
    vd3c_wipe(c->opad, sizeof c->opad);
}

void vd3c_hmac256(const void *key, size_t klen, const void *d, size_t n, uint8_t out[32])
{
    vd3c_hmac256_ctx c;
    vd3c_hmac256_init(&c, key, klen);
    vd3c_hmac256_update(&c, d, n);
    vd3c_hmac256_final(&c, out);
}

// Same scheme as vd3c_hmac256_init, but an overlong key shrinks to 16 digest bytes, leaving 48
// zeros in k.
void vd3c_hmacmd5_init(vd3c_hmacmd5_ctx *c, const void *key, size_t klen)
{
    uint8_t k[64];
    uint8_t ipad[64];
    memset(k, 0, sizeof k);
    if (klen > 64)
        vd3c_md5(key, klen, k);
    else if (klen > 0)
        memcpy(k, key, klen);
    for (int i = 0; i < 64; i++) {
        ipad[i] = static_cast<uint8_t>(k[i] ^ 0x36);
        c->opad[i] = static_cast<uint8_t>(k[i] ^ 0x5c);
    }
    vd3c_md5_init(&c->in);
    vd3c_md5_update(&c->in, ipad, sizeof ipad);
    vd3c_wipe(k, sizeof k);
    vd3c_wipe(ipad, sizeof ipad);
}

void vd3c_hmacmd5_update(vd3c_hmacmd5_ctx *c, const void *d, size_t n)
{
    vd3c_md5_update(&c->in, d, n);
}

// The outer hash covers 80 bytes, the 64-byte pad and the 16-byte inner digest; as in the SHA-256
// variant, init must precede any reuse.
void vd3c_hmacmd5_final(vd3c_hmacmd5_ctx *c, uint8_t out[16])
{
    uint8_t inner[16];
    vd3c_md5_final(&c->in, inner);
    vd3c_md5_init(&c->out);
    vd3c_md5_update(&c->out, c->opad, sizeof c->opad);
    vd3c_md5_update(&c->out, inner, sizeof inner);
    vd3c_md5_final(&c->out, out);
    vd3c_wipe(inner, sizeof inner);
    vd3c_wipe(c->opad, sizeof c->opad);
}

void vd3c_hmacmd5(const void *key, size_t klen, const void *d, size_t n, uint8_t out[16])
{
    vd3c_hmacmd5_ctx c;
    vd3c_hmacmd5_init(&c, key, klen);
    vd3c_hmacmd5_update(&c, d, n);
    vd3c_hmacmd5_final(&c, out);
}

} /* extern "C" */
