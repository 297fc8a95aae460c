// Transform-message opening (MS-SMB2 2.2.41, 3.2.5.1.1): a frame of the input
// opened as it is, and a message of the input sealed with CCM or GCM and then
// damaged at input-chosen places before it is opened.
//
// With mode bit 2 the message is opened with a sink for READ data
// (vd3c_decrypt_frame_sink), whose buffer is a heap block of exactly the
// length asked for.
//
// Input: byte 0 mode (bit 0 GCM, bit 1 seal first, bit 2 sink), byte 1 how many
// (offset, xor) pairs of 3 bytes follow, then the pairs, then the frame.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz::reseed();
    fz::Stream in{data, size, 0};
    unsigned mode = in.u8();
    unsigned k = in.u8() & 7;
    unsigned offs[8], xs[8];
    for (unsigned i = 0; i < k; i++) {
        offs[i] = in.u16();
        xs[i] = in.u8();
    }
    size_t got = 0;
    const uint8_t *d = in.take(in.left(), &got);
    static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const int gcm = mode & 1;
    const unsigned long long sid = 0x0000400000000021ull;
    vd3c_buf f = {};
    if (mode & 2) {
        vd3c_buf body = {};
        vd3c_buf_put(&body, d, got);
        if (vd3c_encrypt_frame(key, gcm, sid, (unsigned char *)body.p, body.n, 7, &f) != 0)
            vd3c_buf_free(&f);
        vd3c_buf_free(&body);
    } else {
        vd3c_buf_put(&f, d, got);
    }
    for (unsigned i = 0; i < k && f.n; i++)
        f.p[offs[i] % f.n] ^= (char)xs[i];
    // The exact length, on the heap: a read past it is caught.
    unsigned char *m = (unsigned char *)malloc(f.n ? f.n : 1);
    if (f.n)
        memcpy(m, f.p, f.n);
    unsigned long long mid = 0;
    unsigned char *bp = nullptr;
    size_t bn = 0;
    long long r;
    struct Sink {
        unsigned char *p = nullptr;
        size_t n = 0;
        static unsigned char *dest(void *ctx, unsigned long long, size_t len)
        {
            Sink *k = static_cast<Sink *>(ctx);
            free(k->p);
            k->p = static_cast<unsigned char *>(malloc(len));
            k->n = len;
            return k->p;
        }
    } sk;
    unsigned char *at = nullptr;
    if (mode & 4) {
        const vd3c_read_sink sink = {Sink::dest, &sk};
        r = vd3c_decrypt_frame_sink(m, f.n, gcm ? VD3C_CIPHER_GCM : VD3C_CIPHER_CCM, key, 16, sid,
                                    &sink, &bp, &bn, &at);
        if (at && (at != sk.p || r < 0))
            __builtin_trap();
        if (r < 0 && sk.p)
            for (size_t i = 0; i < sk.n; i++)
                if (sk.p[i] != 0)
                    __builtin_trap(); /* a forgery's plaintext left in the sink */
        if (r >= 0 && at && (mode & 2) && k == 0 && memcmp(at, d + m[52 + 66], sk.n) != 0)
            __builtin_trap();
        free(sk.p);
    } else {
        r = vd3c_decrypt_frame(m, f.n, key, gcm, sid, &mid, &bp, &bn);
    }
    if (r >= 0) {
        if (!bp || bp < m || bn > f.n || (size_t)(bp - m) > f.n - bn || (size_t)r != bn)
            __builtin_trap();
        /* Sealed undamaged: the plaintext (unless its data went to the sink). */
        if ((mode & 2) && k == 0 && !at && (bn != got || (got && memcmp(bp, d, got) != 0)))
            __builtin_trap();
    }
    free(m);
    vd3c_buf_free(&f);
    return 0;
}
