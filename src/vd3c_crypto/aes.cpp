/*
 * AES-128 encryption (FIPS 197). The S-box is generated on the first key
 * set-up (multiplicative inverse in GF(2^8), then the affine map with 0x63);
 * it is the only table. ShiftRows and MixColumns use byte arithmetic.
 */
#include <atomic>
#include <sched.h>
#include <string.h>

#include "vdsmb3c_internal.h"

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

inline void add_round_key(uint8_t s[16], const uint32_t *rk)
{
    for (int c = 0; c < 4; c++) {
        s[4 * c] ^= static_cast<uint8_t>(rk[c] >> 24);
        s[4 * c + 1] ^= static_cast<uint8_t>(rk[c] >> 16);
        s[4 * c + 2] ^= static_cast<uint8_t>(rk[c] >> 8);
        s[4 * c + 3] ^= static_cast<uint8_t>(rk[c]);
    }
}

/* SubBytes and ShiftRows together; the state is column-major (s[4c + r]). */
inline void sub_shift(uint8_t s[16])
{
    uint8_t t[16];
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            t[4 * c + r] = g_sbox[s[4 * ((c + r) & 3) + r]];
    memcpy(s, t, 16);
}

inline void mix_columns(uint8_t s[16])
{
    for (int c = 0; c < 4; c++) {
        uint8_t *col = s + 4 * c;
        uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        uint8_t all = static_cast<uint8_t>(a0 ^ a1 ^ a2 ^ a3);
        col[0] = static_cast<uint8_t>(a0 ^ all ^ xtime(static_cast<uint8_t>(a0 ^ a1)));
        col[1] = static_cast<uint8_t>(a1 ^ all ^ xtime(static_cast<uint8_t>(a1 ^ a2)));
        col[2] = static_cast<uint8_t>(a2 ^ all ^ xtime(static_cast<uint8_t>(a2 ^ a3)));
        col[3] = static_cast<uint8_t>(a3 ^ all ^ xtime(static_cast<uint8_t>(a3 ^ a0)));
    }
}

} // namespace

extern "C" {

void vd3ck_aes128_setkey(vd3ck_aes_ctx *c, const uint8_t key[16])
{
    sbox_ready();
    for (int i = 0; i < 4; i++)
        c->rk[i] = (static_cast<uint32_t>(key[4 * i]) << 24) |
                   (static_cast<uint32_t>(key[4 * i + 1]) << 16) |
                   (static_cast<uint32_t>(key[4 * i + 2]) << 8) |
                   static_cast<uint32_t>(key[4 * i + 3]);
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

void vd3ck_aes128_encrypt(const vd3ck_aes_ctx *c, const uint8_t in[16], uint8_t out[16])
{
    uint8_t s[16];
    memcpy(s, in, 16);
    add_round_key(s, c->rk);
    for (int r = 1; r < 10; r++) {
        sub_shift(s);
        mix_columns(s);
        add_round_key(s, c->rk + 4 * r);
    }
    sub_shift(s);
    add_round_key(s, c->rk + 40);
    memcpy(out, s, 16);
    vd3c_wipe(s, sizeof s);
}

} /* extern "C" */
