/*
 * AES-GCM and GMAC (128- and 256-bit keys) with 96-bit IVs (NIST SP 800-38D)
 * on the portable primitives: the bitsliced AES of aes_ct64.cpp for counter
 * mode, eight counter blocks per pass, and the constant-time GHASH of
 * ghash_ctmul64.cpp.
 *
 * Seal and open walk the data once, in chunks of kChunk bytes that stay in
 * the first-level cache: seal encrypts a chunk and hashes it, open hashes a
 * chunk and decrypts it. Open therefore writes plaintext before the tag is
 * known; when the tag does not match it wipes the whole buffer, so no
 * unauthenticated plaintext is left behind.
 */
#include <string.h>

#include "accel.h"
#include "modes.h"

namespace {

constexpr size_t kChunk = 512; /* a multiple of 8 blocks */

inline uint64_t be64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int k = 0; k < 8; k++)
        v = (v << 8) | p[k];
    return v;
}

/* Counter mode over n <= kChunk bytes; *ctr is the counter of the first
 * block and advances past the last. */
void ctr_chunk(const vd3ck_gcm_ctx *c, const uint8_t iv[12], uint32_t *ctr, const uint8_t *in,
               uint8_t *d, size_t n)
{
    uint8_t ks[kChunk];
    const size_t nb = (n + 15) / 16;
    for (size_t i = 0; i < nb; i++) {
        memcpy(ks + 16 * i, iv, 12);
        vd3c_put_be32(ks + 16 * i + 12, *ctr + static_cast<uint32_t>(i));
    }
    vd3ck_aes_blocks_port(&c->aes, ks, ks, nb);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t a, b;
        memcpy(&a, in + i, 8);
        memcpy(&b, ks + i, 8);
        a ^= b;
        memcpy(d + i, &a, 8);
    }
    for (; i < n; i++)
        d[i] = static_cast<uint8_t>(in[i] ^ ks[i]);
    *ctr += static_cast<uint32_t>(nb);
    vd3c_wipe(ks, 16 * nb);
}

/* Tag = AES(K, J0) XOR GHASH(..., lengths), from the hash y of aad and data. */
void finish(const vd3ck_gcm_ctx *c, const vd3ck_ghash_key &k, const uint8_t iv[12], uint64_t y[2],
            size_t aadlen, size_t n, uint8_t tag[16])
{
    uint8_t len[16];
    vd3c_gcm_len_block(len, aadlen, n);
    vd3ck_ghash_port(y, &k, len, 16);
    uint8_t ek[16];
    vd3c_gcm_j0(ek, iv);
    vd3ck_aes_blocks_port(&c->aes, ek, ek, 1);
    vd3c_put_be64(tag, y[0]);
    vd3c_put_be64(tag + 8, y[1]);
    for (int k = 0; k < 16; k++)
        tag[k] ^= ek[k];
    vd3c_wipe(ek, sizeof ek);
}

/* The GHASH key of one message, wiped when it goes. */
struct Key : vd3ck_ghash_key {
    explicit Key(const vd3ck_gcm_ctx *c) { vd3ck_ghash_port_key(this, c->Hh, c->Hl); }
    ~Key() { vd3c_wipe(static_cast<vd3ck_ghash_key *>(this), sizeof(vd3ck_ghash_key)); }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
};

void init_h(vd3ck_gcm_ctx *c)
{
    uint8_t h[16] = {0};
    vd3ck_aes_blocks_port(&c->aes, h, h, 1);
    c->Hh = be64(h);
    c->Hl = be64(h + 8);
    vd3c_wipe(h, sizeof h);
}

/* Counter mode and GHASH chunk by chunk, the hash over the ciphertext:
 * before decrypting a chunk (Open) or after encrypting it; tag receives the
 * tag of the data. */
template <bool Open>
void one_pass(const vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad, size_t aadlen,
              uint8_t *d, size_t n, uint8_t tag[16])
{
    uint64_t y[2] = {0, 0};
    Key k(c);
    vd3ck_ghash_port(y, &k, aad, aadlen);
    uint32_t ctr = 2;
    for (size_t off = 0; off < n; off += kChunk) {
        const size_t take = n - off < kChunk ? n - off : kChunk;
        if (Open)
            vd3ck_ghash_port(y, &k, d + off, take);
        ctr_chunk(c, iv, &ctr, d + off, d + off, take);
        if (!Open)
            vd3ck_ghash_port(y, &k, d + off, take);
    }
    finish(c, k, iv, y, aadlen, n, tag);
}

static_assert(sizeof(vd3ck_ghash_key) == sizeof(vd3ck_gcm_open_st::gk), "GHASH key in the state");

vd3ck_ghash_key *st_key(vd3ck_gcm_open_st *st)
{
    return reinterpret_cast<vd3ck_ghash_key *>(st->gk);
}

} // namespace

extern "C" {

void vd3ck_gcm_open_init_port(vd3ck_gcm_open_st *st, const uint8_t *aad, size_t aadlen)
{
    vd3ck_ghash_port_key(st_key(st), st->c->Hh, st->c->Hl);
    uint64_t y[2] = {0, 0};
    vd3ck_ghash_port(y, st_key(st), aad, aadlen);
    memcpy(st->y, y, 16);
    st->ctr = 2;
}

void vd3ck_gcm_open_update_port(vd3ck_gcm_open_st *st, const uint8_t *in, uint8_t *out, size_t n)
{
    uint64_t y[2];
    memcpy(y, st->y, 16);
    for (size_t off = 0; off < n; off += kChunk) {
        const size_t take = n - off < kChunk ? n - off : kChunk;
        vd3ck_ghash_port(y, st_key(st), in + off, take);
        ctr_chunk(st->c, st->iv, &st->ctr, in + off, out + off, take);
    }
    memcpy(st->y, y, 16);
}

void vd3ck_gcm_open_tag_port(vd3ck_gcm_open_st *st, uint8_t tag[16])
{
    uint64_t y[2];
    memcpy(y, st->y, 16);
    finish(st->c, *st_key(st), st->iv, y, static_cast<size_t>(st->aadlen),
           static_cast<size_t>(st->n), tag);
}

void vd3ck_gcm_init_port(vd3ck_gcm_ctx *c, const uint8_t key[16])
{
    vd3ck_aes128_setkey(&c->aes, key);
    init_h(c);
}

void vd3ck_gcm_init256_port(vd3ck_gcm_ctx *c, const uint8_t key[32])
{
    vd3ck_aes256_setkey(&c->aes, key);
    init_h(c);
}

void vd3ck_gcm_seal_port(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                         size_t aadlen, uint8_t *d, size_t n, uint8_t tag[16])
{
    one_pass<false>(c, iv, aad, aadlen, d, n, tag);
}

int vd3ck_gcm_open_port(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                        size_t aadlen, uint8_t *d, size_t n, const uint8_t tag[16])
{
    /* The 32-bit block counter limits a message to 2^36 - 32 bytes. */
    if (static_cast<uint64_t>(n) > (1ULL << 36) - 32)
        return -1;
    uint8_t want[16];
    one_pass<true>(c, iv, aad, aadlen, d, n, want);
    const unsigned int diff = vd3c_tag_diff(want, tag);
    vd3c_wipe(want, sizeof want);
    if (diff != 0) {
        vd3c_wipe(d, n);
        return -1;
    }
    return 0;
}

void vd3ck_gcm_tag_only_port(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                             size_t aadlen, uint8_t tag[16])
{
    vd3ck_gcm_tag_only_zeroed_port(c, iv, aad, aadlen, aadlen, tag);
}

/* zero_off == aadlen (the selector's form of "nothing to zero") hashes aad
 * whole. */
void vd3ck_gcm_tag_only_zeroed_port(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                                    size_t aadlen, size_t zero_off, uint8_t tag[16])
{
    static const uint8_t zeros[16] = {0};
    uint64_t y[2] = {0, 0};
    Key k(c);
    vd3ck_ghash_port(y, &k, aad, zero_off);
    if (zero_off < aadlen) {
        vd3ck_ghash_port(y, &k, zeros, 16);
        vd3ck_ghash_port(y, &k, aad + zero_off + 16, aadlen - zero_off - 16);
    }
    finish(c, k, iv, y, aadlen, 0, tag);
}

} /* extern "C" */
