/*
 * Private to the portable files of the crypto unit: the bitsliced AES core
 * (aes_ct64.cpp), templated over the word that carries the bit planes.
 *
 * State layout. Four 16-byte blocks make eight 64-bit words q[0..7]; word i
 * holds bit i of every byte, the byte at row r and column c of block b at
 * bit 16 r + 4 c + b. ShiftRows then rotates nibbles inside each 16-bit row
 * group, MixColumns rotates whole row groups, and SubBytes is one Boolean
 * circuit over the eight words (the Boyar-Peralta circuit of 113 gates).
 * Nothing indexes a table or branches on key or data bits.
 *
 * The word W is either uint64_t (four blocks per pass) or a vector of two
 * such words (GCC/Clang vector extension, eight blocks per pass): every
 * operation is a bitwise operation or a constant shift on each 64-bit lane,
 * which the compiler maps to SSE2 or NEON where present and to plain 64-bit
 * code elsewhere.
 */
#ifndef VD3C_CRYPTO_AES_CT64_H
#define VD3C_CRYPTO_AES_CT64_H

#include "accel.h"

namespace vd3c_ct64 {

typedef uint64_t u64x2 __attribute__((vector_size(16)));

template <class W>
struct Lanes;
template <>
struct Lanes<uint64_t> {
    static constexpr int n = 1;
};
template <>
struct Lanes<u64x2> {
    static constexpr int n = 2;
};

/* Blocks per pass for word type W. */
template <class W>
constexpr int kBlocks = 4 * Lanes<W>::n;

/* Encrypts kBlocks<W> blocks (16 bytes each, contiguous) from in to out with
 * the bitsliced schedule of c (c->nr 10 or 14). in and out may alias. */
template <class W>
void encrypt(const vd3ck_aes_ctx *c, const uint8_t *in, uint8_t *out);

extern template void encrypt<uint64_t>(const vd3ck_aes_ctx *, const uint8_t *, uint8_t *);
extern template void encrypt<u64x2>(const vd3ck_aes_ctx *, const uint8_t *, uint8_t *);

} // namespace vd3c_ct64

#endif
