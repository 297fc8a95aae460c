/*
 * AES-128 and AES-256 encryption (FIPS 197). The S-box is generated on the first key
 * set-up (multiplicative inverse in GF(2^8), then the affine map with 0x63);
 * it is the only table. ShiftRows and MixColumns use byte arithmetic, four
 * bytes of a column at a time.
 */
#include <atomic>
#include <sched.h>

#include "accel.h"

namespace {

uint8_t g_sbox[256];
/* 0: not built, 1: being built by one thread, 2: ready. */
std::atomic<int> g_sbox_state{0};

inline uint8_t rotl8(uint8_t x, int r)
{
    return static_cast<uint8_t>((x << r) | (x >> (8 - r)));
}

inline uint8_t xtime(uint8_t x)
{
    return static_cast<uint8_t>((x << 1) ^ ((x >> 7) * 0x1b));
}

/* Walks the multiplicative group with generator 3: p runs over 3^k and q
 * over its inverse 3^-k, so S(p) = affine(q). */
void build_sbox(void)
{
    uint8_t p = 1, q = 1;
    do {
        p = static_cast<uint8_t>(p ^ xtime(p));
        q = static_cast<uint8_t>(q ^ (q << 1));
        q = static_cast<uint8_t>(q ^ (q << 2));
        q = static_cast<uint8_t>(q ^ (q << 4));
        if (q & 0x80)
            q ^= 0x09;
        g_sbox[p] = static_cast<uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^
                                         rotl8(q, 4) ^ 0x63);
    } while (p != 1);
    g_sbox[0] = 0x63;
}

void sbox_ready(void)
{
    if (g_sbox_state.load(std::memory_order_acquire) == 2)
        return;
    int expect = 0;
    if (g_sbox_state.compare_exchange_strong(expect, 1, std::memory_order_acq_rel)) {
        build_sbox();
        g_sbox_state.store(2, std::memory_order_release);
        return;
    }
    while (g_sbox_state.load(std::memory_order_acquire) != 2)
        sched_yield();
}

inline uint32_t sub_word(uint32_t w)
{
    return (static_cast<uint32_t>(g_sbox[w >> 24]) << 24) |
           (static_cast<uint32_t>(g_sbox[(w >> 16) & 0xff]) << 16) |
           (static_cast<uint32_t>(g_sbox[(w >> 8) & 0xff]) << 8) |
           static_cast<uint32_t>(g_sbox[w & 0xff]);
}

/* Four xtime operations at once, one per byte of the word. */
inline uint32_t xtime4(uint32_t w)
{
    return ((w & 0x7f7f7f7fu) << 1) ^ (((w >> 7) & 0x01010101u) * 0x1bu);
}

inline uint32_t rotl32(uint32_t w, int r) { return (w << r) | (w >> (32 - r)); }

/* MixColumns of one column held as a big-endian word (row 0 in the top
 * byte): b0 = 2 a0 + 3 a1 + a2 + a3 and its rotations. */
inline uint32_t mix_column(uint32_t a)
{
    uint32_t r8 = rotl32(a, 8);
    return xtime4(a ^ r8) ^ r8 ^ rotl32(a, 16) ^ rotl32(a, 24);
}

/* SubBytes and ShiftRows for one output column: row r comes from the
 * column r places further on (a, b, c, d in that order). */
inline uint32_t sub_shift(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return (static_cast<uint32_t>(g_sbox[a >> 24]) << 24) |
           (static_cast<uint32_t>(g_sbox[(b >> 16) & 0xff]) << 16) |
           (static_cast<uint32_t>(g_sbox[(c >> 8) & 0xff]) << 8) |
           static_cast<uint32_t>(g_sbox[d & 0xff]);
}

inline uint32_t load_be32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void store_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

/* The rounds of one block: nr - 1 full rounds and the last one. */
template <int NR>
inline void encrypt_rounds(const uint32_t *rk, const uint8_t in[16], uint8_t out[16])
{
    uint32_t w0 = load_be32(in) ^ rk[0], w1 = load_be32(in + 4) ^ rk[1];
    uint32_t w2 = load_be32(in + 8) ^ rk[2], w3 = load_be32(in + 12) ^ rk[3];
    for (int r = 1; r < NR; r++) {
        rk += 4;
        uint32_t t0 = mix_column(sub_shift(w0, w1, w2, w3)) ^ rk[0];
        uint32_t t1 = mix_column(sub_shift(w1, w2, w3, w0)) ^ rk[1];
        uint32_t t2 = mix_column(sub_shift(w2, w3, w0, w1)) ^ rk[2];
        uint32_t t3 = mix_column(sub_shift(w3, w0, w1, w2)) ^ rk[3];
        w0 = t0;
        w1 = t1;
        w2 = t2;
        w3 = t3;
    }
    rk += 4;
    store_be32(out, sub_shift(w0, w1, w2, w3) ^ rk[0]);
    store_be32(out + 4, sub_shift(w1, w2, w3, w0) ^ rk[1]);
    store_be32(out + 8, sub_shift(w2, w3, w0, w1) ^ rk[2]);
    store_be32(out + 12, sub_shift(w3, w0, w1, w2) ^ rk[3]);
}

} // namespace

extern "C" {

void vd3ck_aes128_setkey_port(vd3ck_aes_ctx *c, const uint8_t key[16])
{
    sbox_ready();
    for (int i = 0; i < 4; i++)
        c->rk[i] = load_be32(key + 4 * i);
    uint8_t rcon = 0x01;
    for (int i = 4; i < 44; i++) {
        uint32_t t = c->rk[i - 1];
        if (i % 4 == 0) {
            t = sub_word((t << 8) | (t >> 24)) ^ (static_cast<uint32_t>(rcon) << 24);
            rcon = xtime(rcon);
        }
        c->rk[i] = c->rk[i - 4] ^ t;
    }
    c->nr = 10;
}

/* FIPS 197 5.2 with Nk = 8: every eighth word takes SubWord(RotWord) and
 * the round constant, the word four after it SubWord alone. */
void vd3ck_aes256_setkey_port(vd3ck_aes_ctx *c, const uint8_t key[32])
{
    sbox_ready();
    for (int i = 0; i < 8; i++)
        c->rk[i] = load_be32(key + 4 * i);
    uint8_t rcon = 0x01;
    for (int i = 8; i < 60; i++) {
        uint32_t t = c->rk[i - 1];
        if (i % 8 == 0) {
            t = sub_word((t << 8) | (t >> 24)) ^ (static_cast<uint32_t>(rcon) << 24);
            rcon = xtime(rcon);
        } else if (i % 8 == 4) {
            t = sub_word(t);
        }
        c->rk[i] = c->rk[i - 8] ^ t;
    }
    c->nr = 14;
}

void vd3ck_aes128_encrypt_port(const vd3ck_aes_ctx *c, const uint8_t in[16], uint8_t out[16])
{
    if (c->nr == 14)
        encrypt_rounds<14>(c->rk, in, out);
    else
        encrypt_rounds<10>(c->rk, in, out);
}

} /* extern "C" */
