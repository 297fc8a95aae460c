/*
 * Shared inline pieces of the x86-64 accelerated primitives: AES-NI rounds,
 * byte reversal and counter blocks. Every function carries the target
 * attribute of the instructions it uses; callers carry the same attribute
 * (or a superset), so the compiler inlines them, and nothing here runs
 * unless the selector (select.cpp) saw the features.
 *
 * Only the files of the accelerated path include this header, and only when
 * VD3C_ACCEL_X86 is 1.
 */
#ifndef VD3C_CRYPTO_ACCEL_X86_H
#define VD3C_CRYPTO_ACCEL_X86_H

#include "accel.h"

#if VD3C_ACCEL_X86

#include <immintrin.h>
#include <string.h>

#define VD3C_TGT_SSSE3 __attribute__((target("sse2,ssse3")))
#define VD3C_TGT_AES __attribute__((target("aes,sse2,ssse3,sse4.1")))
#define VD3C_TGT_CLMUL __attribute__((target("aes,pclmul,sse2,ssse3,sse4.1")))
#define VD3C_TGT_SHA __attribute__((target("sha,sse2,ssse3,sse4.1")))
/* Fixed-count loops over rounds and blocks are unrolled so that the blocks
 * stay in registers. */
#define VD3C_UNROLL _Pragma("GCC unroll 16")

namespace vd3c_x86 {

/* A run of 16-byte values in a context, read where used (k[i] loads value
 * i), so that no copy of key material is left on the stack. */
struct Vec16s {
    const uint8_t *p;
    __m128i operator[](int i) const
    {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i));
    }
};

/* The nr + 1 round keys in vd3ck_aes_ctx.xk: NR 10 for AES-128, 14 for
 * AES-256. The round count is a compile-time constant, so each key size
 * has its own fully unrolled code; entry points pick one by c->nr. */
template <int NR>
struct KeysN {
    static constexpr int nr = NR;
    Vec16s k;
};
using Keys = KeysN<10>;
using Keys256 = KeysN<14>;

template <class K>
inline void load_keys(const vd3ck_aes_ctx *c, K &ks)
{
    ks.k.p = c->xk;
}

VD3C_TGT_SSSE3 inline __m128i load16(const uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

VD3C_TGT_SSSE3 inline void store16(uint8_t *p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

/* Up to 16 bytes, zero-padded, without reading past p + n. */
VD3C_TGT_SSSE3 inline __m128i load_partial(const uint8_t *p, size_t n)
{
    uint8_t b[16] = {0};
    memcpy(b, p, n);
    __m128i v = load16(b);
    vd3c_wipe(b, sizeof b);
    return v;
}

/* The first n bytes of v to p. */
VD3C_TGT_SSSE3 inline void store_partial(uint8_t *p, __m128i v, size_t n)
{
    uint8_t b[16];
    store16(b, v);
    memcpy(p, b, n);
    vd3c_wipe(b, sizeof b);
}

/* Reverses the 16 bytes: a block in the wire's big-endian order becomes an
 * integer whose lane 0 holds the last four bytes as a native number. */
VD3C_TGT_SSSE3 inline __m128i bswap128(__m128i x)
{
    const __m128i m = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(x, m);
}

/* Counter block i places after a byte-reversed counter block: the 32-bit
 * big-endian counter in the last four bytes is incremented modulo 2^32. */
VD3C_TGT_AES inline __m128i ctr_at(__m128i rev, uint32_t i)
{
    return bswap128(_mm_add_epi32(rev, _mm_set_epi32(0, 0, 0, static_cast<int>(i))));
}

template <class K>
VD3C_TGT_AES inline __m128i aes_block(const K &ks, __m128i b)
{
    b = _mm_xor_si128(b, ks.k[0]);
    VD3C_UNROLL
    for (int r = 1; r < K::nr; r++)
        b = _mm_aesenc_si128(b, ks.k[r]);
    return _mm_aesenclast_si128(b, ks.k[K::nr]);
}

/* Two independent blocks, round by round, so that the two dependency
 * chains overlap in the AES unit. */
template <class K>
VD3C_TGT_AES inline void aes_pair(const K &ks, __m128i &a, __m128i &b)
{
    a = _mm_xor_si128(a, ks.k[0]);
    b = _mm_xor_si128(b, ks.k[0]);
    VD3C_UNROLL
    for (int r = 1; r < K::nr; r++) {
        a = _mm_aesenc_si128(a, ks.k[r]);
        b = _mm_aesenc_si128(b, ks.k[r]);
    }
    a = _mm_aesenclast_si128(a, ks.k[K::nr]);
    b = _mm_aesenclast_si128(b, ks.k[K::nr]);
}

/* Rounds 1 to nr - 1 and the last round of a block whose round-0 key is
 * already added, with last as the last round key. AESENCLAST adds its key
 * at the end, so last = k_nr ^ k0 ^ m yields E(x) ^ m ^ k0: the next CBC
 * input with its round-0 key, and a chain of nr AES instructions per block
 * with no XOR on it. */
template <class K>
VD3C_TGT_AES inline __m128i aes_tail(const K &ks, __m128i a, __m128i last)
{
    VD3C_UNROLL
    for (int r = 1; r < K::nr; r++)
        a = _mm_aesenc_si128(a, ks.k[r]);
    return _mm_aesenclast_si128(a, last);
}

/* The same for two independent blocks, round by round. */
template <class K>
VD3C_TGT_AES inline void aes_pair_tail(const K &ks, __m128i &a, __m128i la, __m128i &b,
                                       __m128i lb)
{
    VD3C_UNROLL
    for (int r = 1; r < K::nr; r++) {
        a = _mm_aesenc_si128(a, ks.k[r]);
        b = _mm_aesenc_si128(b, ks.k[r]);
    }
    a = _mm_aesenclast_si128(a, la);
    b = _mm_aesenclast_si128(b, lb);
}

/* Lanes 0 to len - 1 all ones, the rest zero (len is a public length). */
VD3C_TGT_AES inline __m128i mask_first(size_t len)
{
    const __m128i idx = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(len)), idx);
}

/* N independent blocks, round by round. */
template <int N, class K>
VD3C_TGT_AES inline void aes_blocks(const K &ks, __m128i *b)
{
    VD3C_UNROLL
    for (int i = 0; i < N; i++)
        b[i] = _mm_xor_si128(b[i], ks.k[0]);
    VD3C_UNROLL
    for (int r = 1; r < K::nr; r++) {
        VD3C_UNROLL
        for (int i = 0; i < N; i++)
            b[i] = _mm_aesenc_si128(b[i], ks.k[r]);
    }
    VD3C_UNROLL
    for (int i = 0; i < N; i++)
        b[i] = _mm_aesenclast_si128(b[i], ks.k[K::nr]);
}

/* 16 lanes equal: 1, else 0, without a branch on the data. */
VD3C_TGT_AES inline int equal16(__m128i a, __m128i b)
{
    return _mm_movemask_epi8(_mm_cmpeq_epi8(a, b)) == 0xFFFF;
}

} // namespace vd3c_x86

#endif
#endif
