/*
 * SHA-512 (FIPS 180-4) and HMAC-SHA512 (RFC 2104).
 */
#include <string.h>

#include "vd3c_crypto/crypto.h"

namespace {

// Streaming SHA-512 with HMAC built on top of it. Data passes through a 128-byte buffer or
// directly from the caller into compress, and final pads, writes the digest and wipes the context.
// The HMAC context carries an inner hash, started with the masked key and fed by each update, and
// the outer key pad, which is kept until final runs the second hash over the inner digest. Both
// interfaces need init before update and final last.
constexpr uint64_t K512[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

inline uint64_t ror(uint64_t x, int r) { return (x >> r) | (x << (64 - r)); }

inline uint64_t be64(const uint8_t *p)
{
    // Shifting the earlier bytes up as each new one enters makes p[0] the most significant,
    // whatever the byte order of the host.
    uint64_t v = 0;
    for (int k = 0; k < 8; k++)
        v = (v << 8) | p[k];
    return v;
}

void compress(uint64_t h[8], const uint8_t *blk)
{
    uint64_t w[80];
    for (int t = 0; t < 16; t++)
        w[t] = be64(blk + 8 * t);
    // Each further word depends on those 2, 7, 15 and 16 places back, so the schedule has to be
    // filled in ascending order.
    for (int t = 16; t < 80; t++) {
        uint64_t s0 = ror(w[t - 15], 1) ^ ror(w[t - 15], 8) ^ (w[t - 15] >> 7);
        uint64_t s1 = ror(w[t - 2], 19) ^ ror(w[t - 2], 61) ^ (w[t - 2] >> 6);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int t = 0; t < 80; t++) {
        uint64_t t1 = k + (ror(e, 14) ^ ror(e, 18) ^ ror(e, 41)) + ((e & f) ^ (~e & g)) +
                      K512[t] + w[t];
        uint64_t t2 = (ror(a, 28) ^ ror(a, 34) ^ ror(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
        // The variables shift down one place from the last to the first, so each is copied before
        // it is overwritten; t1 and t2 were taken from the old values beforehand.
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding the result to the state the block started from chains the blocks together, so they
    // must be compressed in message order.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
    // The schedule starts with the message block itself, which for HMAC can be the masked key, so
    // it is not left on the stack.
    vd3c_wipe(w, sizeof w);
}

} // namespace

extern "C" {

void vd3c_sha512_init(vd3c_sha512_ctx *c)
{
    static constexpr uint64_t iv[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL,
                                       0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
                                       0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                       0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
    memcpy(c->h, iv, sizeof iv);
    c->len = 0;
    memset(c->buf, 0, sizeof c->buf);
    c->n = 0;
}

void vd3c_sha512_update(vd3c_sha512_ctx *c, const void *d, size_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(d);
    c->len += n;
    while (n > 0) {
        // Taken only with an empty buffer, so that earlier bytes are always compressed first.
        if (c->n == 0 && n >= 128) {
            compress(c->h, p);
            p += 128;
            n -= 128;
            continue;
        }
        // With 100 bytes buffered and 200 given, 28 complete the block; the next pass finds 172
        // left and an empty buffer, compresses 128 directly, and the last 44 are buffered.
        size_t take = 128 - c->n;
        if (take > n)
            take = n;
        memcpy(c->buf + c->n, p, take);
        c->n += take;
        p += take;
        n -= take;
        if (c->n == 128) {
            compress(c->h, c->buf);
            c->n = 0;
        }
    }
}

void vd3c_sha512_final(vd3c_sha512_ctx *c, uint8_t out[64])
{
    uint64_t bits = c->len * 8;
    c->buf[c->n++] = 0x80;
    // The 16-byte length field starts at 112. A 111-byte tail plus 0x80 just fits, while a
    // 112-byte tail reaches 113 and pushes the length into an extra block.
    if (c->n > 112) {
        memset(c->buf + c->n, 0, 128 - c->n);
        compress(c->h, c->buf);
        c->n = 0;
    }
    /* The upper 64 bits of the 128-bit length stay zero. */
    memset(c->buf + c->n, 0, 120 - c->n);
    for (int k = 0; k < 8; k++)
        c->buf[120 + k] = static_cast<uint8_t>(bits >> (56 - 8 * k));
    compress(c->h, c->buf);
    for (int k = 0; k < 8; k++)
        for (int b = 0; b < 8; b++)
            out[8 * k + b] = static_cast<uint8_t>(c->h[k] >> (56 - 8 * b));
    vd3c_wipe(c, sizeof *c);
}

void vd3c_sha512(const void *d, size_t n, uint8_t out[64])
{
    vd3c_sha512_ctx c;
    vd3c_sha512_init(&c);
    vd3c_sha512_update(&c, d, n);
    vd3c_sha512_final(&c, out);
}

void vd3c_hmac512_init(vd3c_hmac512_ctx *c, const void *key, size_t klen)
{
    uint8_t k[128];
    uint8_t ipad[128];
    // Zeroing first supplies the padding: a short key is followed by zeros, a key over 128 bytes
    // becomes its 64-byte digest and 64 zeros, and an empty key is all zeros without key being
    // read.
    memset(k, 0, sizeof k);
    if (klen > 128)
        vd3c_sha512(key, klen, k);
    else if (klen > 0)
        memcpy(k, key, klen);
    for (int i = 0; i < 128; i++) {
        ipad[i] = static_cast<uint8_t>(k[i] ^ 0x36);
        c->opad[i] = static_cast<uint8_t>(k[i] ^ 0x5c);
    }
    // The inner pad is exactly one block, so it is compressed at once and the buffer is empty when
    // the message starts.
    vd3c_sha512_init(&c->in);
    vd3c_sha512_update(&c->in, ipad, sizeof ipad);
    vd3c_wipe(k, sizeof k);
    vd3c_wipe(ipad, sizeof ipad);
}

void vd3c_hmac512_update(vd3c_hmac512_ctx *c, const void *d, size_t n)
{
    vd3c_sha512_update(&c->in, d, n);
}

void vd3c_hmac512_final(vd3c_hmac512_ctx *c, uint8_t out[64])
{
    uint8_t inner[64];
    // This finishes and wipes the inner context, so its digest has to be held in a local for the
    // outer hash.
    vd3c_sha512_final(&c->in, inner);
    vd3c_sha512_init(&c->out);
    vd3c_sha512_update(&c->out, c->opad, sizeof c->opad);
    vd3c_sha512_update(&c->out, inner, sizeof inner);
    vd3c_sha512_final(&c->out, out);
    vd3c_wipe(inner, sizeof inner);
    // The outer pad is the key under a fixed XOR and would reveal it. Both hash contexts were
    // already wiped by their own final calls, so the whole HMAC context needs init before reuse.
    vd3c_wipe(c->opad, sizeof c->opad);
}

void vd3c_hmac512(const void *key, size_t klen, const void *d, size_t n, uint8_t out[64])
{
    vd3c_hmac512_ctx c;
    vd3c_hmac512_init(&c, key, klen);
    vd3c_hmac512_update(&c, d, n);
    vd3c_hmac512_final(&c, out);
}

} /* extern "C" */
