/*
 * AES-GCM and GMAC with 96-bit IVs (NIST SP 800-38D) on AES-NI and
 * PCLMULQDQ, for AES-128 and AES-256 keys (the counter mode and the tag
 * block are templates over the round count; GHASH is the same for both).
 *
 * GHASH works on byte-reversed blocks. With that order a field element a
 * becomes the 128-bit integer rev(a) whose bit i is the coefficient of
 * x^(127-i), and the carry-less product of two such integers is
 * rev(a b) shifted by one place. With g* = x^128 + x^127 + x^126 + x^121 + 1
 * (the reversed field polynomial) one has rev(a b mod g) =
 * rev(a) rev(b) x^-127 mod g*. The key powers are therefore stored as
 * K_i = rev(H^i) x mod g*, and mont(U, V) = U V x^-128 mod g* gives
 * mont(rev(a), K_i) = rev(a H^i): a product of 255 bits followed by a
 * Montgomery reduction of its low 128 bits in two 64-bit steps, each a
 * multiplication by 0xC200000000000000 (x^57 + x^62 + x^63, the part of g*
 * between x^64 and x^128) and a swap of halves.
 *
 * Eight blocks are hashed at a time: (Y + X1) H^8 + X2 H^7 + ... + X8 H,
 * products summed unreduced (Karatsuba, three multiplications each) and
 * reduced once. Counter mode runs eight AES-NI blocks at a time; seal
 * hashes each group of eight ciphertext blocks right after producing it,
 * and open makes one pass: the GHASH products of a group are interleaved
 * with the AES rounds of its counter blocks (open8), so a reply is read
 * once, and a bad tag wipes the plaintext written.
 *
 * Nothing branches on or indexes by key, data or tag bytes.
 */
#include "accel_x86.h"
#include "modes.h"

#if VD3C_ACCEL_X86

namespace {

using namespace vd3c_x86;

/* The powers of H in the context: h[i] = K_(i+1), k[i] its Karatsuba
 * half-sum in the low 64 bits. */
struct Powers {
    Vec16s h, k;
};

inline void load_powers(const vd3ck_gcm_ctx *c, Powers &p)
{
    p.h.p = c->hpow[0];
    p.k.p = c->hkar[0];
}

/* Unreduced sum of carry-less products, Karatsuba form. */
struct Acc {
    __m128i lo, hi, mid;
};

VD3C_TGT_CLMUL inline void acc_zero(Acc &a)
{
    a.lo = _mm_setzero_si128();
    a.hi = _mm_setzero_si128();
    a.mid = _mm_setzero_si128();
}

/* a += x * h, with hk = h.lo ^ h.hi in the low half. */
VD3C_TGT_CLMUL inline void acc_mul(Acc &a, __m128i x, __m128i h, __m128i hk)
{
    a.lo = _mm_xor_si128(a.lo, _mm_clmulepi64_si128(x, h, 0x00));
    a.hi = _mm_xor_si128(a.hi, _mm_clmulepi64_si128(x, h, 0x11));
    __m128i xk = _mm_xor_si128(x, _mm_shuffle_epi32(x, 0x4E));
    a.mid = _mm_xor_si128(a.mid, _mm_clmulepi64_si128(xk, hk, 0x00));
}

/* The 256-bit sum times x^-128 modulo g*. */
VD3C_TGT_CLMUL inline __m128i reduce(const Acc &a)
{
    __m128i mid = _mm_xor_si128(a.mid, _mm_xor_si128(a.lo, a.hi));
    __m128i lo = _mm_xor_si128(a.lo, _mm_slli_si128(mid, 8));
    __m128i hi = _mm_xor_si128(a.hi, _mm_srli_si128(mid, 8));
    const __m128i poly = _mm_set_epi64x(0, static_cast<long long>(0xC200000000000000ULL));
    /* Step 1 clears the lowest 64 bits, step 2 the next 64. */
    __m128i t = _mm_clmulepi64_si128(lo, poly, 0x00);
    __m128i d = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), t);
    t = _mm_clmulepi64_si128(d, poly, 0x00);
    __m128i e = _mm_xor_si128(_mm_shuffle_epi32(d, 0x4E), t);
    return _mm_xor_si128(hi, e);
}

VD3C_TGT_CLMUL inline __m128i karatsuba_half(__m128i h)
{
    return _mm_xor_si128(h, _mm_shuffle_epi32(h, 0x4E));
}

VD3C_TGT_CLMUL inline __m128i mont(__m128i x, __m128i h)
{
    Acc a;
    acc_zero(a);
    acc_mul(a, x, h, karatsuba_half(h));
    return reduce(a);
}

/* Eight byte-reversed blocks into y. */
VD3C_TGT_CLMUL inline __m128i ghash8(const Powers &p, __m128i y, const __m128i *x)
{
    Acc a;
    acc_zero(a);
    acc_mul(a, _mm_xor_si128(y, x[0]), p.h[7], p.k[7]);
    VD3C_UNROLL
    for (int i = 1; i < 8; i++)
        acc_mul(a, x[i], p.h[7 - i], p.k[7 - i]);
    return reduce(a);
}

/* GHASH over a byte run, the last block zero-padded. */
VD3C_TGT_CLMUL __m128i ghash_run(const Powers &p, __m128i y, const uint8_t *d, size_t n)
{
    __m128i x[8];
    while (n >= 128) {
        VD3C_UNROLL
        for (int i = 0; i < 8; i++)
            x[i] = bswap128(load16(d + 16 * i));
        y = ghash8(p, y, x);
        d += 128;
        n -= 128;
    }
    if (n == 0)
        return y;
    /* One to eight blocks left, the last possibly partial. */
    size_t nb = (n + 15) / 16, full = n / 16;
    Acc a;
    acc_zero(a);
    for (size_t i = 0; i < nb; i++) {
        __m128i b = i < full ? load16(d + 16 * i) : load_partial(d + 16 * i, n - 16 * i);
        b = bswap128(b);
        if (i == 0)
            b = _mm_xor_si128(b, y);
        acc_mul(a, b, p.h[nb - 1 - i], p.k[nb - 1 - i]);
    }
    return reduce(a);
}

/* Byte-reversed J0 (IV || 00 00 00 01). */
VD3C_TGT_CLMUL inline __m128i j0_rev(const uint8_t iv[12])
{
    uint8_t j0[16];
    vd3c_gcm_j0(j0, iv);
    return bswap128(load16(j0));
}

/* Counter mode over n bytes from in to d (the same or apart), the first
 * block with counter block J0 + i0. */
template <class K>
VD3C_TGT_CLMUL void ctr_run(const K &ks, __m128i j0r, uint32_t i0, const uint8_t *in, uint8_t *d,
                            size_t n)
{
    __m128i b[8];
    uint32_t ctr = i0;
    while (n >= 128) {
        VD3C_UNROLL
        for (uint32_t i = 0; i < 8; i++)
            b[i] = ctr_at(j0r, ctr + i);
        aes_blocks<8>(ks, b);
        VD3C_UNROLL
        for (int i = 0; i < 8; i++)
            store16(d + 16 * i, _mm_xor_si128(load16(in + 16 * i), b[i]));
        ctr += 8;
        in += 128;
        d += 128;
        n -= 128;
    }
    while (n > 0) {
        __m128i s = aes_block(ks, ctr_at(j0r, ctr));
        if (n >= 16) {
            store16(d, _mm_xor_si128(load16(in), s));
            in += 16;
            d += 16;
            n -= 16;
        } else {
            store_partial(d, _mm_xor_si128(load_partial(in, n), s), n);
            n = 0;
        }
        ctr++;
    }
}

/* Tag = E(K, J0) XOR GHASH after the length block. */
template <class K>
VD3C_TGT_CLMUL inline __m128i finish(const K &ks, const Powers &p, __m128i y, __m128i j0r,
                                     size_t aadlen, size_t n)
{
    uint8_t lens[16];
    vd3c_gcm_len_block(lens, aadlen, n);
    const __m128i len = bswap128(load16(lens));
    Acc a;
    acc_zero(a);
    acc_mul(a, _mm_xor_si128(y, len), p.h[0], p.k[0]);
    y = reduce(a);
    return _mm_xor_si128(bswap128(y), aes_block(ks, bswap128(j0r)));
}



/* H and its powers from the AES schedule already in c->aes. */
template <class K>
VD3C_TGT_CLMUL void init_t(vd3ck_gcm_ctx *c)
{
    K ks;
    load_keys(&c->aes, ks);
    __m128i h = aes_block(ks, _mm_setzero_si128());
    /* Hh, Hl as on the portable path: the big-endian halves of H. */
    __m128i hr = bswap128(h);
    c->Hh = static_cast<uint64_t>(_mm_extract_epi64(hr, 1));
    c->Hl = static_cast<uint64_t>(_mm_extract_epi64(hr, 0));
    /* K_1 = rev(H) x mod g*: shift left by one, fold the carry with a mask. */
    __m128i carry = _mm_srai_epi32(_mm_shuffle_epi32(hr, 0xFF), 31);
    __m128i sh = _mm_or_si128(_mm_slli_epi64(hr, 1), _mm_slli_si128(_mm_srli_epi64(hr, 63), 8));
    const __m128i g = _mm_set_epi64x(static_cast<long long>(0xC200000000000000ULL), 1);
    __m128i k1 = _mm_xor_si128(sh, _mm_and_si128(carry, g));
    __m128i k = k1;
    VD3C_UNROLL
    for (int i = 0; i < 8; i++) {
        store16(c->hpow[i], k);
        store16(c->hkar[i], karatsuba_half(k));
        k = mont(k, k1);
    }
    c->accel = 1;
}

template <class K>
VD3C_TGT_CLMUL void seal_t(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                           size_t aadlen, uint8_t *d, size_t n, uint8_t tag[16])
{
    K ks;
    Powers p;
    load_keys(&c->aes, ks);
    load_powers(c, p);
    __m128i j0r = j0_rev(iv);
    __m128i y = ghash_run(p, _mm_setzero_si128(), aad, aadlen);
    uint8_t *q = d;
    size_t left = n;
    uint32_t ctr = 1; /* data block k has counter block J0 + 1 + k */
    __m128i b[8];
    while (left >= 128) {
        VD3C_UNROLL
        for (uint32_t i = 0; i < 8; i++)
            b[i] = ctr_at(j0r, ctr + i);
        aes_blocks<8>(ks, b);
        VD3C_UNROLL
        for (int i = 0; i < 8; i++) {
            b[i] = _mm_xor_si128(load16(q + 16 * i), b[i]);
            store16(q + 16 * i, b[i]);
            b[i] = bswap128(b[i]);
        }
        y = ghash8(p, y, b);
        ctr += 8;
        q += 128;
        left -= 128;
    }
    ctr_run(ks, j0r, ctr, q, q, left);
    y = ghash_run(p, y, q, left);
    store16(tag, finish(ks, p, y, j0r, aadlen, n));
}

/* Eight blocks of ciphertext at in decrypted to q, their GHASH folded
 * into y: the hash of block i is multiplied in during AES round i + 1 of
 * the eight counter blocks, so the carry-less multiplier and the AES unit
 * work side by side, and the eight products are reduced once. */
template <class K>
VD3C_TGT_CLMUL inline __attribute__((always_inline)) __m128i open8(const K &ks, const Powers &p, __m128i y, __m128i j0r,
                                    uint32_t ctr, const uint8_t *in, uint8_t *q)
{
    __m128i b[8], x[8];
    VD3C_UNROLL
    for (uint32_t i = 0; i < 8; i++) {
        x[i] = load16(in + 16 * i);
        b[i] = _mm_xor_si128(ctr_at(j0r, ctr + i), ks.k[0]);
    }
    Acc a;
    acc_zero(a);
    VD3C_UNROLL
    for (int r = 1; r < K::nr; r++) {
        const __m128i rk = ks.k[r];
        VD3C_UNROLL
        for (int i = 0; i < 8; i++)
            b[i] = _mm_aesenc_si128(b[i], rk);
        if (r <= 8) {
            const int i = r - 1;
            __m128i h = bswap128(x[i]);
            if (i == 0)
                h = _mm_xor_si128(h, y);
            acc_mul(a, h, p.h[7 - i], p.k[7 - i]);
        }
    }
    const __m128i last = ks.k[K::nr];
    VD3C_UNROLL
    for (int i = 0; i < 8; i++)
        store16(q + 16 * i, _mm_xor_si128(x[i], _mm_aesenclast_si128(b[i], last)));
    return reduce(a);
}

/* Hashes and decrypts n bytes from in to out (the same or apart), the
 * first block with counter block J0 + ctr; ctr advances. */
template <class K>
VD3C_TGT_CLMUL inline __attribute__((always_inline)) __m128i
open_run(const K &ks, const Powers &p, __m128i y, __m128i j0r, uint32_t &ctr_io,
         const uint8_t *in, uint8_t *out, size_t n)
{
    /* A local counter: the byte stores through out could alias ctr_io. */
    uint32_t ctr = ctr_io;
    while (n >= 128) {
        y = open8(ks, p, y, j0r, ctr, in, out);
        ctr += 8;
        in += 128;
        out += 128;
        n -= 128;
    }
    y = ghash_run(p, y, in, n);
    ctr_run(ks, j0r, ctr, in, out, n);
    ctr_io = ctr + static_cast<uint32_t>((n + 15) / 16);
    return y;
}

template <class K>
VD3C_TGT_CLMUL void stream_update(vd3ck_gcm_open_st *st, const uint8_t *in, uint8_t *out,
                                  size_t n)
{
    K ks;
    Powers p;
    load_keys(&st->c->aes, ks);
    load_powers(st->c, p);
    const __m128i y = open_run(ks, p, load16(st->y), j0_rev(st->iv), st->ctr, in, out, n);
    store16(st->y, y);
}

template <class K>
VD3C_TGT_CLMUL void stream_tag(vd3ck_gcm_open_st *st, uint8_t tag[16])
{
    K ks;
    Powers p;
    load_keys(&st->c->aes, ks);
    load_powers(st->c, p);
    store16(tag, finish(ks, p, load16(st->y), j0_rev(st->iv), static_cast<size_t>(st->aadlen),
                        static_cast<size_t>(st->n)));
}

/* One pass: each group of eight blocks is hashed and decrypted together
 * (open8); the tag is compared at the end and, when it does not match, the
 * plaintext already written is wiped. */
template <class K>
VD3C_TGT_CLMUL int open_t(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                          size_t aadlen, uint8_t *d, size_t n, const uint8_t tag[16])
{
    /* The 32-bit block counter limits a message to 2^36 - 32 bytes. */
    if (static_cast<uint64_t>(n) > (1ULL << 36) - 32)
        return -1;
    K ks;
    Powers p;
    load_keys(&c->aes, ks);
    load_powers(c, p);
    __m128i j0r = j0_rev(iv);
    __m128i y = ghash_run(p, _mm_setzero_si128(), aad, aadlen);
    uint32_t ctr = 1; /* data block k has counter block J0 + 1 + k */
    y = open_run(ks, p, y, j0r, ctr, d, d, n);
    __m128i want = finish(ks, p, y, j0r, aadlen, n);
    if (!equal16(want, load16(tag))) {
        vd3c_wipe(d, n);
        return -1;
    }
    return 0;
}

/* GMAC with the aligned block at zero_off hashed as zeros (zero_off ==
 * aadlen: none). */
template <class K>
VD3C_TGT_CLMUL void tag_zeroed_t(vd3ck_gcm_ctx *c, const uint8_t iv[12], const uint8_t *aad,
                                 size_t aadlen, size_t zero_off, uint8_t tag[16])
{
    K ks;
    Powers p;
    load_keys(&c->aes, ks);
    load_powers(c, p);
    __m128i j0r = j0_rev(iv);
    __m128i y = ghash_run(p, _mm_setzero_si128(), aad, zero_off);
    if (zero_off < aadlen) {
        y = mont(y, p.h[0]);
        y = ghash_run(p, y, aad + zero_off + 16, aadlen - zero_off - 16);
    }
    store16(tag, finish(ks, p, y, j0r, aadlen, 0));
}

} // namespace

extern "C" {

VD3C_TGT_CLMUL void vd3ck_gcm_init_clmul(vd3ck_gcm_ctx *c, const uint8_t key[16])
{
    vd3ck_aes128_setkey_ni(&c->aes, key);
    init_t<Keys>(c);
}

VD3C_TGT_CLMUL void vd3ck_gcm_init256_clmul(vd3ck_gcm_ctx *c, const uint8_t key[32])
{
    vd3ck_aes256_setkey_ni(&c->aes, key);
    init_t<Keys256>(c);
}

VD3C_TGT_CLMUL void vd3ck_gcm_seal_clmul(vd3ck_gcm_ctx *c, const uint8_t iv[12],
                                         const uint8_t *aad, size_t aadlen, uint8_t *d, size_t n,
                                         uint8_t tag[16])
{
    if (c->aes.nr == 14)
        seal_t<Keys256>(c, iv, aad, aadlen, d, n, tag);
    else
        seal_t<Keys>(c, iv, aad, aadlen, d, n, tag);
}

VD3C_TGT_CLMUL int vd3ck_gcm_open_clmul(vd3ck_gcm_ctx *c, const uint8_t iv[12],
                                        const uint8_t *aad, size_t aadlen, uint8_t *d, size_t n,
                                        const uint8_t tag[16])
{
    if (c->aes.nr == 14)
        return open_t<Keys256>(c, iv, aad, aadlen, d, n, tag);
    return open_t<Keys>(c, iv, aad, aadlen, d, n, tag);
}

VD3C_TGT_CLMUL void vd3ck_gcm_open_init_clmul(vd3ck_gcm_open_st *st, const uint8_t *aad,
                                              size_t aadlen)
{
    Powers p;
    load_powers(st->c, p);
    store16(st->y, ghash_run(p, _mm_setzero_si128(), aad, aadlen));
    st->ctr = 1; /* data block k has counter block J0 + 1 + k */
}

VD3C_TGT_CLMUL void vd3ck_gcm_open_update_clmul(vd3ck_gcm_open_st *st, const uint8_t *in,
                                                uint8_t *out, size_t n)
{
    if (st->c->aes.nr == 14)
        stream_update<Keys256>(st, in, out, n);
    else
        stream_update<Keys>(st, in, out, n);
}

VD3C_TGT_CLMUL void vd3ck_gcm_open_tag_clmul(vd3ck_gcm_open_st *st, uint8_t tag[16])
{
    if (st->c->aes.nr == 14)
        stream_tag<Keys256>(st, tag);
    else
        stream_tag<Keys>(st, tag);
}

VD3C_TGT_CLMUL void vd3ck_gcm_tag_only_clmul(vd3ck_gcm_ctx *c, const uint8_t iv[12],
                                             const uint8_t *aad, size_t aadlen, uint8_t tag[16])
{
    if (c->aes.nr == 14)
        tag_zeroed_t<Keys256>(c, iv, aad, aadlen, aadlen, tag);
    else
        tag_zeroed_t<Keys>(c, iv, aad, aadlen, aadlen, tag);
}

VD3C_TGT_CLMUL void vd3ck_gcm_tag_only_zeroed_clmul(vd3ck_gcm_ctx *c, const uint8_t iv[12],
                                                    const uint8_t *aad, size_t aadlen,
                                                    size_t zero_off, uint8_t tag[16])
{
    if (c->aes.nr == 14)
        tag_zeroed_t<Keys256>(c, iv, aad, aadlen, zero_off, tag);
    else
        tag_zeroed_t<Keys>(c, iv, aad, aadlen, zero_off, tag);
}

} /* extern "C" */

#endif
