/*
 * SHA-256 (FIPS 180-4).
 */
#include <string.h>

#include "accel.h"

// Streaming SHA-256 over a context that holds the state words, a 64-byte buffer, its fill count
// and the total byte count. A caller runs init, then update as often as needed, then final; full
// blocks go through vd3c_sha256_blocks, and a partial one waits in the buffer for more input or
// for the padding. The round constants are shared with the ARMv8 and SHA-extension block
// functions: extern gives the const table external linkage, and the 16-byte alignment is required
// by the aligned loads of the latter.
alignas(16) extern const uint32_t vd3c_sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

namespace {

// r must stay within 1..31, since a shift by 32 is undefined for a 32-bit word.
inline uint32_t ror(uint32_t x, int r) { return (x >> r) | (x << (32 - r)); }

inline uint32_t be32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void compress(uint32_t h[8], const uint8_t *blk)
{
    uint32_t w[64];
    for (int t = 0; t < 16; t++)
        w[t] = be32(blk + 4 * t);
    for (int t = 16; t < 64; t++) {
        uint32_t s0 = ror(w[t - 15], 7) ^ ror(w[t - 15], 18) ^ (w[t - 15] >> 3);
        uint32_t s1 = ror(w[t - 2], 17) ^ ror(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    // k is the eighth working variable, the standard's h, because h names the state array here.
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int t = 0; t < 64; t++) {
        uint32_t t1 = k + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + vd3c_sha256_k[t] +
                      w[t];
        uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
    vd3c_wipe(w, sizeof w);
}

} // namespace

extern "C" {

void vd3c_sha256_blocks_port(uint32_t h[8], const uint8_t *p, size_t nblk)
{
    for (size_t k = 0; k < nblk; k++)
        compress(h, p + 64 * k);
}

void vd3c_sha256_init(vd3c_sha256_ctx *c)
{
    static constexpr uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(c->h, iv, sizeof iv);
    c->len = 0;
    memset(c->buf, 0, sizeof c->buf);
    c->n = 0;
}

void vd3c_sha256_update(vd3c_sha256_ctx *c, const void *d, size_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(d);
    c->len += n;
    while (n > 0) {
        // Whole blocks are hashed straight from the caller's memory, but only while the buffer is
        // empty; otherwise they would overtake the bytes already waiting there.
        if (c->n == 0 && n >= 64) {
            size_t nblk = n / 64;
            vd3c_sha256_blocks(c->h, p, nblk);
            p += 64 * nblk;
            n -= 64 * nblk;
            continue;
        }
        // With 10 bytes buffered and 100 given, 54 fill the block, which is compressed, and the
        // remaining 46 stay buffered.
        size_t take = 64 - c->n;
        if (take > n)
            take = n;
        memcpy(c->buf + c->n, p, take);
        c->n += take;
        p += take;
        n -= take;
        if (c->n == 64) {
            vd3c_sha256_blocks(c->h, c->buf, 1);
            c->n = 0;
        }
    }
}

void vd3c_sha256_final(vd3c_sha256_ctx *c, uint8_t out[32])
{
    uint64_t bits = c->len * 8;
    // There is always room for this byte, because update empties the buffer as soon as it reaches
    // 64.
    c->buf[c->n++] = 0x80;
    // The length needs bytes 56..63. A 55-byte tail plus 0x80 ends at 56 and fits; a 56-byte tail
    // ends at 57, so this block is zero-filled and the length goes into another.
    if (c->n > 56) {
        memset(c->buf + c->n, 0, 64 - c->n);
        vd3c_sha256_blocks(c->h, c->buf, 1);
        c->n = 0;
    }
    memset(c->buf + c->n, 0, 56 - c->n);
#if defined(VD3C_CRYPTO_FAULT) && VD3C_CRYPTO_FAULT == 1
    /* Injected fault for the self-test's own test: no length field. */
    (void)bits;
    memset(c->buf + 56, 0, 8);
#else
    for (int k = 0; k < 8; k++)
        c->buf[56 + k] = static_cast<uint8_t>(bits >> (56 - 8 * k));
#endif
    vd3c_sha256_blocks(c->h, c->buf, 1);
    for (int k = 0; k < 8; k++) {
        out[4 * k] = static_cast<uint8_t>(c->h[k] >> 24);
        out[4 * k + 1] = static_cast<uint8_t>(c->h[k] >> 16);
        out[4 * k + 2] = static_cast<uint8_t>(c->h[k] >> 8);
        out[4 * k + 3] = static_cast<uint8_t>(c->h[k]);
    }
    // The wipe clears the state too, so the context needs init before it is used again.
    vd3c_wipe(c, sizeof *c);
}

void vd3c_sha256(const void *d, size_t n, uint8_t out[32])
{
    vd3c_sha256_ctx c;
    vd3c_sha256_init(&c);
    vd3c_sha256_update(&c, d, n);
    vd3c_sha256_final(&c, out);
}

} /* extern "C" */
