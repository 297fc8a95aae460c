/*
 * AES-CCM (NIST SP 800-38C, 128- and 256-bit keys) with an 11-byte nonce (4-byte length field)
 * and a 16-byte tag. Associated data up to 65279 bytes carries the 2-byte
 * length encoding; longer runs use the 0xFFFE form with 32 bits.
 */
#include <string.h>

#include "accel.h"

namespace {

// With n below 16 the tail of d stays as it is, which equals XOR with zero padding; the MAC loops
// rely on this for a short last block.
inline void xor_into(uint8_t *d, const uint8_t *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        d[i] ^= s[i];
}

} // namespace

/* CBC-MAC over B0, the encoded associated data and the message. */
static void ccm_mac(const vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad,
                    size_t alen, const uint8_t *d, size_t n, uint8_t mac[16])
{
    uint8_t x[16];
    // Flags of B0: 0x40 if there is associated data, 7 << 3 for the 16-byte tag, 3 for the 4-byte
    // length field, so 0x7B with associated data and 0x3B without.
    x[0] = static_cast<uint8_t>((alen > 0 ? 0x40 : 0x00) | (((16 - 2) / 2) << 3) | (4 - 1));
    memcpy(x + 1, nonce, 11);
    x[12] = static_cast<uint8_t>(n >> 24);
    x[13] = static_cast<uint8_t>(n >> 16);
    x[14] = static_cast<uint8_t>(n >> 8);
    x[15] = static_cast<uint8_t>(n);
    vd3ck_aes128_encrypt(&c->aes, x, x);

    if (alen > 0) {
        uint8_t blk[16] = {0};
        size_t hl;
        // Below 0xFF00 the first length byte is never 0xFF, so the short form cannot be mistaken
        // for the 0xFFFE marker.
        if (alen < 0xFF00) {
            blk[0] = static_cast<uint8_t>(alen >> 8);
            blk[1] = static_cast<uint8_t>(alen);
            hl = 2;
        } else {
            blk[0] = 0xFF;
            blk[1] = 0xFE;
            blk[2] = static_cast<uint8_t>(alen >> 24);
            blk[3] = static_cast<uint8_t>(alen >> 16);
            blk[4] = static_cast<uint8_t>(alen >> 8);
            blk[5] = static_cast<uint8_t>(alen);
            hl = 6;
        }
        // The length prefix shares the first block with the data. For alen 20, hl is 2, so 14
        // bytes go here and 6 into the next block.
        size_t take = alen < 16 - hl ? alen : 16 - hl;
        memcpy(blk + hl, aad, take);
        xor_into(x, blk, 16);
        vd3ck_aes128_encrypt(&c->aes, x, x);
        aad += take;
        alen -= take;
        while (alen > 0) {
            take = alen < 16 ? alen : 16;
            xor_into(x, aad, take);
            vd3ck_aes128_encrypt(&c->aes, x, x);
            aad += take;
            alen -= take;
        }
    }
    // The message starts on a fresh block; an empty one adds nothing, and x is already the MAC.
    while (n > 0) {
        size_t take = n < 16 ? n : 16;
        xor_into(x, d, take);
        vd3ck_aes128_encrypt(&c->aes, x, x);
        d += take;
        n -= take;
    }
    memcpy(mac, x, 16);
    vd3c_wipe(x, sizeof x);
}

/* Counter mode with counters 1, 2, ...; s0 receives AES(K, counter 0). */
static void ccm_ctr(const vd3ck_ccm_ctx *c, const uint8_t nonce[11], uint8_t *d, size_t n,
                    uint8_t s0[16])
{
    uint8_t a[16], ks[16];
    // Only the length-field size is set here, so a counter block always differs from B0, whose tag
    // bits are nonzero.
    a[0] = 4 - 1;
    memcpy(a + 1, nonce, 11);
    a[12] = a[13] = a[14] = a[15] = 0;
    // Counter 0 is kept for masking the tag; data starts at counter 1.
    vd3ck_aes128_encrypt(&c->aes, a, s0);
    uint32_t i = 1;
    while (n > 0) {
        a[12] = static_cast<uint8_t>(i >> 24);
        a[13] = static_cast<uint8_t>(i >> 16);
        a[14] = static_cast<uint8_t>(i >> 8);
        a[15] = static_cast<uint8_t>(i);
        vd3ck_aes128_encrypt(&c->aes, a, ks);
        size_t take = n < 16 ? n : 16;
        xor_into(d, ks, take);
        d += take;
        n -= take;
        i++;
    }
    vd3c_wipe(ks, sizeof ks);
}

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

void vd3ck_ccm_seal_port(vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad, size_t alen,
                    uint8_t *d, size_t n, uint8_t tag[16])
{
    uint8_t mac[16], s0[16];
    // The MAC covers the plaintext, so it must run before ccm_ctr encrypts d in place.
    ccm_mac(c, nonce, aad, alen, d, n, mac);
    ccm_ctr(c, nonce, d, n, s0);
    for (int k = 0; k < 16; k++)
        tag[k] = static_cast<uint8_t>(mac[k] ^ s0[k]);
    vd3c_wipe(mac, sizeof mac);
    vd3c_wipe(s0, sizeof s0);
}

int vd3ck_ccm_open_port(vd3ck_ccm_ctx *c, const uint8_t nonce[11], const uint8_t *aad, size_t alen,
                   uint8_t *d, size_t n, const uint8_t tag[16])
{
    /* The 4-byte length field cannot describe more. */
    if (static_cast<uint64_t>(n) > 0xFFFFFFFFULL) {
        vd3c_wipe(d, n);
        return -1;
    }
    uint8_t mac[16], s0[16];
    // Decryption comes first because the MAC is over plaintext; d holds unverified data until the
    // comparison below.
    ccm_ctr(c, nonce, d, n, s0);
    ccm_mac(c, nonce, aad, alen, d, n, mac);
    // Differences from all 16 bytes are gathered without an early exit, so timing does not show
    // where a mismatch lies.
    unsigned int diff = 0;
    for (int k = 0; k < 16; k++)
        diff |= static_cast<unsigned int>(mac[k] ^ s0[k] ^ tag[k]);
    vd3c_wipe(mac, sizeof mac);
    vd3c_wipe(s0, sizeof s0);
#if defined(VD3C_CRYPTO_FAULT) && VD3C_CRYPTO_FAULT == 22
    diff = 0; /* injected fault for the self-test's own test */
#endif
    if (diff != 0) {
        // On a mismatch the caller gets zeros instead of unverified plaintext, and the ciphertext
        // in d is lost too.
        vd3c_wipe(d, n);
        return -1;
    }
    return 0;
}

} /* extern "C" */
