/*
 * AES-CMAC (NIST SP 800-38B, RFC 4493) over the state of vd3ck_cmac_ctx
 * with AES-NI blocks. The chaining value stays in a register across a run of
 * whole blocks; as on the portable path the last block of the input is kept
 * in buf until final, so update may be called with any split.
 */
#include "accel_x86.h"
#include "modes.h"

#if VD3C_ACCEL_X86

extern "C" {

VD3C_TGT_AES void vd3ck_cmac_update_ni(vd3ck_cmac_ctx *c, const uint8_t *d, size_t n)
{
    using namespace vd3c_x86;
    if (n == 0)
        return;
    Keys ks;
    load_keys(&c->aes, ks);
    __m128i mac = load16(c->mac);
    /* Fill the held block; it is processed only when more input follows. */
    vd3c_cmac_fill(c, &d, &n);
    if (n > 0) {
        /* The chain carries u = mac ^ block ^ k0; each step's last round key
         * folds in the next block (see aes_tail). Whole blocks come straight
         * from the input while more follows. */
        const __m128i fold = _mm_xor_si128(ks.k[0], ks.k[10]);
        __m128i u = _mm_xor_si128(_mm_xor_si128(mac, load16(c->buf)), ks.k[0]);
        while (n > 16) {
            u = aes_tail(ks, u, _mm_xor_si128(fold, load16(d)));
            d += 16;
            n -= 16;
        }
        mac = aes_tail(ks, u, ks.k[10]);
        memcpy(c->buf, d, n);
        c->n = n;
    }
    store16(c->mac, mac);
}

VD3C_TGT_AES void vd3ck_cmac_final_ni(vd3ck_cmac_ctx *c, uint8_t out[16])
{
    using namespace vd3c_x86;
    Keys ks;
    load_keys(&c->aes, ks);
    uint8_t b[16];
    vd3c_cmac_last(b, c->buf, c->n, c->k1, c->k2, c->mac);
    store16(out, aes_block(ks, load16(b)));
    vd3c_wipe(b, sizeof b);
    vd3c_wipe(c, sizeof *c);
}

} /* extern "C" */

#endif
