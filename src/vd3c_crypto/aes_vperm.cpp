/*
 * AES encryption of one block at a time with byte-shuffle instructions
 * (SSSE3 PSHUFB on x86-64, TBL/TBX on AArch64): the portable path's answer
 * to the chained modes (the CBC-MAC of CMAC and CCM), where the bitsliced
 * core (aes_ct64.cpp) spends a whole four-block pass on every 16 bytes.
 *
 * Constant time: the S-box is looked up with register shuffles whose
 * timing does not depend on the index (the premise of Hamburg's "vector
 * permute" AES, CHES 2009), never through memory indexed by a secret.
 *
 *  - x86-64: PSHUFB reads a 16-byte table with the low four bits of each
 *    index byte and yields 0 where bit 7 is set. The 256-byte S-box is
 *    split by bit 7 into two halves of eight rows each; within a half the
 *    rows are stored as differences of consecutive rows (U_s = S_s ^ S_s+1),
 *    and the lookup of U_s uses x + (0x80 - 16 (s + 1)) with unsigned
 *    saturation: bit 7 of that index is clear exactly when the row of x is
 *    at most s. The XOR of the sixteen lookups telescopes to S[x]. Per
 *    round: sixteen saturating adds, sixteen shuffles, sixteen XORs, then
 *    ShiftRows (one shuffle) and MixColumns (two shuffles, the doubling by
 *    add/compare).
 *  - AArch64: TBL/TBX over four registers read a 64-byte table and leave
 *    indexes past 63 alone, so four lookups at x, x - 64, x - 128 and
 *    x - 192 cover the S-box.
 *
 * Elsewhere (and when a test turns it off) vd3ck_aes_vperm_ok returns 0 and
 * callers use the bitsliced core.
 *
 * Layout: the state is the block's 16 bytes in order (row r, column c at
 * byte 4 c + r); round keys are vd3ck_aes_ctx.xk, which the portable set-up
 * fills in byte order as the accelerated set-up does.
 */
#include <atomic>
#include <string.h>

#include "accel.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VD3C_VPERM_X86 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define VD3C_VPERM_X86 0
#endif
#if defined(__aarch64__) && defined(__ARM_NEON) && (defined(__GNUC__) || defined(__clang__))
#define VD3C_VPERM_NEON 1
#include <arm_neon.h>
#else
#define VD3C_VPERM_NEON 0
#endif

namespace {

/* The S-box computed at compile time (FIPS 197 5.1.1): the inverse in
 * GF(2^8) as x^254, then the affine map. */
constexpr uint8_t gmul(uint8_t a, uint8_t b)
{
    uint8_t p = 0;
    for (int i = 0; i < 8; i++) {
        if (b & 1)
            p = static_cast<uint8_t>(p ^ a);
        const bool hi = (a & 0x80) != 0;
        a = static_cast<uint8_t>(a << 1);
        if (hi)
            a = static_cast<uint8_t>(a ^ 0x1b);
        b = static_cast<uint8_t>(b >> 1);
    }
    return p;
}

constexpr uint8_t sbox_of(uint8_t x)
{
    uint8_t inv = 1, sq = x;
    for (int e = 254; e > 0; e >>= 1) {
        if (e & 1)
            inv = gmul(inv, sq);
        sq = gmul(sq, sq);
    }
    if (x == 0)
        inv = 0;
    uint8_t s = 0x63;
    for (int k = 0; k < 5; k++)
        s = static_cast<uint8_t>(s ^ ((inv << k) | (inv >> (8 - k))));
    return s;
}

struct Tables {
    alignas(16) uint8_t s[256];    /* the S-box (AArch64) */
    alignas(16) uint8_t u[16][16]; /* x86-64: rows 0..7 the low half, 8..15 the high */
    alignas(16) uint8_t add[8][16];
};

constexpr Tables make_tables()
{
    Tables t{};
    for (int x = 0; x < 256; x++)
        t.s[x] = sbox_of(static_cast<uint8_t>(x));
    for (int half = 0; half < 2; half++)
        for (int s = 0; s < 8; s++)
            for (int lo = 0; lo < 16; lo++) {
                const int row = 8 * half + s;
                uint8_t v = t.s[16 * row + lo];
                if (s < 7)
                    v = static_cast<uint8_t>(v ^ t.s[16 * (row + 1) + lo]);
                t.u[row][lo] = v;
            }
    for (int s = 0; s < 8; s++)
        for (int i = 0; i < 16; i++)
            t.add[s][i] = static_cast<uint8_t>(0x80 - 16 * (s + 1));
    return t;
}

constexpr Tables kT = make_tables();
static_assert(kT.s[0x00] == 0x63 && kT.s[0x53] == 0xed && kT.s[0xff] == 0x16, "S-box");

/* ShiftRows, and the rotations of each column by one and two rows. */
alignas(16) constexpr uint8_t kShiftRows[16] = {0, 5, 10, 15, 4, 9, 14, 3,
                                                8, 13, 2, 7, 12, 1, 6, 11};
alignas(16) constexpr uint8_t kRot1[16] = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};
alignas(16) constexpr uint8_t kRot2[16] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};

std::atomic<int> g_off{0};

#if VD3C_VPERM_X86

#define VD3C_SSSE3 __attribute__((target("ssse3")))

VD3C_SSSE3 inline __m128i ld(const uint8_t *p)
{
    return _mm_load_si128(reinterpret_cast<const __m128i *>(p));
}

VD3C_SSSE3 inline __m128i sub_bytes(__m128i x)
{
    const __m128i xh = _mm_xor_si128(x, _mm_set1_epi8(static_cast<char>(0x80)));
    /* s = 7 adds 0: the index is x itself (or xh for the high half). The
     * sixteen lookups are independent; their XOR is a tree, four deep. */
    __m128i t[16];
    t[7] = _mm_shuffle_epi8(ld(kT.u[7]), x);
    t[15] = _mm_shuffle_epi8(ld(kT.u[15]), xh);
    _Pragma("GCC unroll 8") for (int s = 0; s < 7; s++)
    {
        const __m128i a = ld(kT.add[s]);
        t[s] = _mm_shuffle_epi8(ld(kT.u[s]), _mm_adds_epu8(x, a));
        t[8 + s] = _mm_shuffle_epi8(ld(kT.u[8 + s]), _mm_adds_epu8(xh, a));
    }
    _Pragma("GCC unroll 8") for (int w = 8; w > 0; w >>= 1)
    {
        _Pragma("GCC unroll 8") for (int i = 0; i < w; i++)
            t[i] = _mm_xor_si128(t[i], t[i + w]);
    }
    return t[0];
}

VD3C_SSSE3 inline __m128i mix_columns(__m128i a)
{
    const __m128i r1 = _mm_shuffle_epi8(a, ld(kRot1));
    const __m128i t = _mm_xor_si128(a, r1);
    const __m128i carry =
        _mm_and_si128(_mm_cmplt_epi8(t, _mm_setzero_si128()), _mm_set1_epi8(0x1b));
    const __m128i t2 = _mm_xor_si128(_mm_add_epi8(t, t), carry);
    return _mm_xor_si128(_mm_xor_si128(t2, r1), _mm_shuffle_epi8(t, ld(kRot2)));
}

VD3C_SSSE3 inline __m128i encrypt_block(const vd3ck_aes_ctx *c, __m128i x)
{
    const uint8_t *rk = c->xk;
    const __m128i sr = ld(kShiftRows);
    x = _mm_xor_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i *>(rk)));
    for (int r = 1; r < c->nr; r++) {
        x = mix_columns(sub_bytes(_mm_shuffle_epi8(x, sr)));
        x = _mm_xor_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i *>(rk + 16 * r)));
    }
    x = sub_bytes(_mm_shuffle_epi8(x, sr));
    return _mm_xor_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i *>(rk + 16 * c->nr)));
}

VD3C_SSSE3 void blocks_impl(const vd3ck_aes_ctx *c, const uint8_t *in, uint8_t *out, size_t nblk)
{
    for (size_t i = 0; i < nblk; i++) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * i), encrypt_block(c, x));
    }
}

VD3C_SSSE3 void cbcmac_impl(const vd3ck_aes_ctx *c, uint8_t mac[16], const uint8_t *d,
                            size_t nblk)
{
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(mac));
    for (size_t i = 0; i < nblk; i++)
        x = encrypt_block(
            c, _mm_xor_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + 16 * i))));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(mac), x);
}

bool present()
{
    unsigned int a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_SSSE3);
}

#elif VD3C_VPERM_NEON

inline uint8x16_t sub_bytes(uint8x16_t x)
{
    const uint8x16x4_t t0 = vld1q_u8_x4(kT.s), t1 = vld1q_u8_x4(kT.s + 64);
    const uint8x16x4_t t2 = vld1q_u8_x4(kT.s + 128), t3 = vld1q_u8_x4(kT.s + 192);
    const uint8x16_t k64 = vdupq_n_u8(64);
    uint8x16_t y = vqtbl4q_u8(t0, x);
    x = vsubq_u8(x, k64);
    y = vqtbx4q_u8(y, t1, x);
    x = vsubq_u8(x, k64);
    y = vqtbx4q_u8(y, t2, x);
    x = vsubq_u8(x, k64);
    return vqtbx4q_u8(y, t3, x);
}

inline uint8x16_t mix_columns(uint8x16_t a)
{
    const uint8x16_t r1 = vqtbl1q_u8(a, vld1q_u8(kRot1));
    const uint8x16_t t = veorq_u8(a, r1);
    const uint8x16_t carry =
        vandq_u8(vreinterpretq_u8_s8(vshrq_n_s8(vreinterpretq_s8_u8(t), 7)), vdupq_n_u8(0x1b));
    const uint8x16_t t2 = veorq_u8(vshlq_n_u8(t, 1), carry);
    return veorq_u8(veorq_u8(t2, r1), vqtbl1q_u8(t, vld1q_u8(kRot2)));
}

inline uint8x16_t encrypt_block(const vd3ck_aes_ctx *c, uint8x16_t x)
{
    const uint8_t *rk = c->xk;
    const uint8x16_t sr = vld1q_u8(kShiftRows);
    x = veorq_u8(x, vld1q_u8(rk));
    for (int r = 1; r < c->nr; r++)
        x = veorq_u8(mix_columns(sub_bytes(vqtbl1q_u8(x, sr))), vld1q_u8(rk + 16 * r));
    return veorq_u8(sub_bytes(vqtbl1q_u8(x, sr)), vld1q_u8(rk + 16 * c->nr));
}

void blocks_impl(const vd3ck_aes_ctx *c, const uint8_t *in, uint8_t *out, size_t nblk)
{
    for (size_t i = 0; i < nblk; i++)
        vst1q_u8(out + 16 * i, encrypt_block(c, vld1q_u8(in + 16 * i)));
}

void cbcmac_impl(const vd3ck_aes_ctx *c, uint8_t mac[16], const uint8_t *d, size_t nblk)
{
    uint8x16_t x = vld1q_u8(mac);
    for (size_t i = 0; i < nblk; i++)
        x = encrypt_block(c, veorq_u8(x, vld1q_u8(d + 16 * i)));
    vst1q_u8(mac, x);
}

bool present()
{
    return true;
}

#else

void blocks_impl(const vd3ck_aes_ctx *, const uint8_t *, uint8_t *, size_t) {}
void cbcmac_impl(const vd3ck_aes_ctx *, uint8_t *, const uint8_t *, size_t) {}
bool present()
{
    return false;
}

#endif

/* -1 until asked, then 1 or 0. */
std::atomic<int> g_present{-1};

} // namespace

extern "C" {

int vd3ck_aes_vperm_ok(void)
{
    if (g_off.load(std::memory_order_relaxed))
        return 0;
    int v = g_present.load(std::memory_order_acquire);
    if (v < 0) {
        v = present() ? 1 : 0;
        g_present.store(v, std::memory_order_release);
    }
    return v;
}

void vd3ck_aes_vperm_disable(int off)
{
    g_off.store(off ? 1 : 0, std::memory_order_relaxed);
}

void vd3ck_aes_vperm_blocks(const vd3ck_aes_ctx *c, const uint8_t *in, uint8_t *out, size_t nblk)
{
    blocks_impl(c, in, out, nblk);
}

void vd3ck_aes_vperm_cbcmac(const vd3ck_aes_ctx *c, uint8_t mac[16], const uint8_t *d,
                            size_t nblk)
{
    cbcmac_impl(c, mac, d, nblk);
}

} /* extern "C" */
