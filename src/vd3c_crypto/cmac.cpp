/*
 * AES-CMAC (NIST SP 800-38B, RFC 4493).
 */
#include <string.h>

#include "accel.h"
#include "modes.h"

namespace {

/* Doubling in GF(2^128): shift left one bit, reduce with 0x87. */
void dbl(const uint8_t in[16], uint8_t out[16])
{
    uint8_t carry = static_cast<uint8_t>(in[0] >> 7);
    for (int i = 0; i < 15; i++)
        out[i] = static_cast<uint8_t>((in[i] << 1) | (in[i + 1] >> 7));
    // Multiplying by the carry reduces without a branch on key-derived bits: 0x80 followed by
    // fifteen zero bytes gives fifteen zero bytes and 0x87.
    out[15] = static_cast<uint8_t>((in[15] << 1) ^ (carry * 0x87));
}

} // namespace

extern "C" {

void vd3ck_cmac_init_port(vd3ck_cmac_ctx *c, const uint8_t key[16])
{
    uint8_t l[16] = {0};
    vd3ck_aes128_setkey(&c->aes, key);
    // K1 is the encrypted zero block doubled and K2 is K1 doubled, so the order of these calls
    // matters.
    vd3ck_aes128_encrypt(&c->aes, l, l);
    dbl(l, c->k1);
    dbl(c->k1, c->k2);
    memset(c->mac, 0, sizeof c->mac);
    memset(c->buf, 0, sizeof c->buf);
    c->n = 0;
    vd3c_wipe(l, sizeof l);
}

void vd3ck_cmac_update_port(vd3ck_cmac_ctx *c, const uint8_t *d, size_t n)
{
    while (n > 0) {
        if (c->n == 16) {
            /* A full block is processed only once more input follows, so
             * the last block of the message stays for final. */
            vd3ck_cbcmac_port(&c->aes, c->mac, c->buf, 1);
            c->n = 0;
        }
        if (c->n == 0 && n > 16) {
            /* Whole blocks straight from the input, all but the last. */
            const size_t nblk = (n - 1) / 16;
            vd3ck_cbcmac_port(&c->aes, c->mac, d, nblk);
            d += 16 * nblk;
            n -= 16 * nblk;
        }
        vd3c_cmac_fill(c, &d, &n);
    }
}

void vd3ck_cmac_final_port(vd3ck_cmac_ctx *c, uint8_t out[16])
{
    uint8_t last[16];
    vd3c_cmac_last(last, c->buf, c->n, c->k1, c->k2, c->mac);
    vd3ck_aes128_encrypt(&c->aes, last, out);
    vd3c_wipe(last, sizeof last);
    vd3c_wipe(c, sizeof *c);
}

void vd3ck_cmac(const uint8_t key[16], const uint8_t *d, size_t n, uint8_t out[16])
{
    vd3ck_cmac_ctx c;
    vd3ck_cmac_init(&c, key);
    vd3ck_cmac_update(&c, d, n);
    vd3ck_cmac_final(&c, out);
}

} /* extern "C" */
