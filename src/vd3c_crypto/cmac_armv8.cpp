/*
 * AES-CMAC (NIST SP 800-38B, RFC 4493) over the state of vd3ck_cmac_ctx
 * with ARMv8 AES blocks. The chaining value stays in a register across a
 * run of whole blocks; as on the portable path the last block of the input
 * is kept in buf until final, so update may be called with any split.
 */
#include "accel_arm.h"
#include "modes.h"

#if VD3C_ACCEL_ARM

extern "C" {

void vd3ck_cmac_update_armv8(vd3ck_cmac_ctx *c, const uint8_t *d, size_t n)
{
    using namespace vd3c_arm;
    if (n == 0)
        return;
    const Keys ks{c->aes.xk};
    /* Fill the held block; it is processed only when more input follows. */
    vd3c_cmac_fill(c, &d, &n);
    if (n > 0) {
        uint8x16_t mac = aes_block(ks, veorq_u8(load16(c->mac), load16(c->buf)));
        while (n > 16) {
            mac = aes_block(ks, veorq_u8(mac, load16(d)));
            d += 16;
            n -= 16;
        }
        store16(c->mac, mac);
        memcpy(c->buf, d, n);
        c->n = n;
    }
}

void vd3ck_cmac_final_armv8(vd3ck_cmac_ctx *c, uint8_t out[16])
{
    using namespace vd3c_arm;
    const Keys ks{c->aes.xk};
    uint8_t b[16];
    vd3c_cmac_last(b, c->buf, c->n, c->k1, c->k2, c->mac);
    store16(out, aes_block(ks, load16(b)));
    vd3c_wipe(b, sizeof b);
    vd3c_wipe(c, sizeof *c);
}

} /* extern "C" */

#endif
