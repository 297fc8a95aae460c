/*
 * AES-CCM (NIST SP 800-38C, 128- and 256-bit keys) with an 11-byte nonce (4-byte length field)
 * and a 16-byte tag. Associated data up to 65279 bytes carries the 2-byte
 * length encoding; longer runs use the 0xFFFE form with 32 bits (modes.h).
 *
 * On the portable path the two halves of CCM take the AES each suits: the
 * CBC-MAC chain is serial and goes block by block through vd3ck_cbcmac_port
 * (byte-shuffle AES where the processor has the shuffles, aes_vperm.cpp),
 * while counter mode runs eight blocks per bitsliced pass (aes_ct64.cpp),
 * over chunks of 128 bytes: seal MACs a chunk then encrypts it, open
 * decrypts a chunk then MACs the plaintext.
 */
#include <string.h>

#include "accel.h"
#include "modes.h"

namespace {

constexpr size_t kChunk = 128; /* eight blocks: one bitsliced pass */

// With n below 16 the tail of d stays as it is, which equals XOR with zero padding; the MAC loops
// rely on this for a short last block.
inline void xor_into(uint8_t *d, const uint8_t *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        d[i] ^= s[i];
}

/* Per-message state: the MAC chain, S0 and the key stream of a chunk. */
struct State {
    uint8_t mac[16];
    uint8_t s0[16];
    uint8_t ks[kChunk];
    ~State() { vd3c_wipe(this, sizeof *this); }
};

/* CBC-MAC over the n bytes of d, the last block zero-padded. */
void mac_run(const vd3ck_aes_ctx *a, uint8_t mac[16], const uint8_t *d, size_t n)
{
    const size_t full = n / 16;
    if (full > 0)
        vd3ck_cbcmac_port(a, mac, d, full);
    if (n % 16 != 0) {
        uint8_t blk[16] = {0};
        memcpy(blk, d + 16 * full, n % 16);
        vd3ck_cbcmac_port(a, mac, blk, 1);
        vd3c_wipe(blk, sizeof blk);
    }
}

/* B0 and the encoded associated data through the chain, and S0. */
void prologue(const vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad, size_t alen,
              size_t n, State &st)
{
    memset(st.mac, 0, sizeof st.mac);
    vd3c_ccm_head_blocks(nonce, aad, alen, n, [&](const uint8_t *blk) {
        vd3ck_cbcmac_port(&c->aes, st.mac, blk, 1);
    });
    vd3c_ccm_ctr(st.s0, nonce, 0);
    vd3ck_aes_blocks_port(&c->aes, st.s0, st.s0, 1);
}

/* The key stream of the len bytes from counter i on, into st.ks. */
void key_stream(const vd3ck_ccm_ctx *c, const uint8_t nonce[11], uint32_t i, size_t len,
                State &st)
{
    const size_t nb = (len + 15) / 16;
    for (size_t b = 0; b < nb; b++)
        vd3c_ccm_ctr(st.ks + 16 * b, nonce, i + static_cast<uint32_t>(b));
    vd3ck_aes_blocks_port(&c->aes, st.ks, st.ks, nb);
}

} // namespace

extern "C" {

void vd3ck_ccm_init_port(vd3ck_ccm_ctx *c, const uint8_t key[16])
{
    // Uses the dispatching set-up, so the AES schedule may be the accelerated one; the encrypt
    // calls above follow what the context records.
    vd3ck_aes128_setkey(&c->aes, key);
}

void vd3ck_ccm_init256_port(vd3ck_ccm_ctx *c, const uint8_t key[32])
{
    vd3ck_aes256_setkey(&c->aes, key);
}

void vd3ck_ccm_seal_port(vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad,
                         size_t alen, uint8_t *d, size_t n, uint8_t tag[16])
{
    State st;
    prologue(c, nonce, aad, alen, n, st);
    uint32_t i = 1;
    for (size_t off = 0; off < n; off += kChunk, i += kChunk / 16) {
        const size_t take = n - off < kChunk ? n - off : kChunk;
        mac_run(&c->aes, st.mac, d + off, take);
        key_stream(c, nonce, i, take, st);
        xor_into(d + off, st.ks, take);
    }
    for (int k = 0; k < 16; k++)
        tag[k] = static_cast<uint8_t>(st.mac[k] ^ st.s0[k]);
}

int vd3ck_ccm_open_port(vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad,
                        size_t alen, uint8_t *d, size_t n, const uint8_t tag[16])
{
    /* The 4-byte length field cannot describe more. */
    if ((static_cast<uint64_t>(n) >> 32) != 0) {
        vd3c_wipe(d, n);
        return -1;
    }
    State st;
    prologue(c, nonce, aad, alen, n, st);
    uint32_t i = 1;
    for (size_t off = 0; off < n; off += kChunk, i += kChunk / 16) {
        const size_t take = n - off < kChunk ? n - off : kChunk;
        key_stream(c, nonce, i, take, st);
        xor_into(d + off, st.ks, take);
        mac_run(&c->aes, st.mac, d + off, take);
    }
    xor_into(st.mac, st.s0, 16);
    const unsigned int diff = vd3c_tag_diff(st.mac, tag);
    return vd3c_ccm_verdict(diff == 0, d, n);
}

} /* extern "C" */
