/*
 * The cipher-id layer over the AEADs: key lengths, the MS-SMB2 3.2.5.3.1
 * encryption keys for every cipher (16-byte keys as vd3c_cipher_keys
 * derives them, 32-byte keys from the full session key with L = 256), and
 * TRANSFORM_HEADER encryption and decryption for the four ciphers, checked
 * against the AEAD primitives directly (the header is the additional data,
 * the nonce sits at offset 20 with 11 or 12 bytes). Runs on both paths.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "crypto_test_util.h"
#include "session_ref.h"

using namespace ctu;

VD3C_ON_BOTH_PATHS(CipherTransform);

namespace {

struct CipherCase {
    int cipher;
    const char *name;
    size_t klen;
    bool gcm;
};

const CipherCase kCiphers[] = {
    {VD3C_CIPHER_CCM, "AES-128-CCM", 16, false},
    {VD3C_CIPHER_GCM, "AES-128-GCM", 16, true},
    {VD3C_CIPHER_CCM256, "AES-256-CCM", 32, false},
    {VD3C_CIPHER_GCM256, "AES-256-GCM", 32, true},
};

/* One KDF block computed by hand: HMAC-SHA256(key, 00000001 || label ||
 * context || L) with L in bits, big-endian. */
std::string kdf_block(const std::vector<uint8_t> &key, const uint8_t *label, size_t llen,
                      const std::vector<uint8_t> &ctx, uint32_t lbits, size_t outlen)
{
    std::vector<uint8_t> m = {0, 0, 0, 1};
    m.insert(m.end(), label, label + llen);
    m.insert(m.end(), ctx.begin(), ctx.end());
    m.push_back(static_cast<uint8_t>(lbits >> 24));
    m.push_back(static_cast<uint8_t>(lbits >> 16));
    m.push_back(static_cast<uint8_t>(lbits >> 8));
    m.push_back(static_cast<uint8_t>(lbits));
    uint8_t o[32];
    vd3c_hmac256(key.data(), key.size(), m.data(), m.size(), o);
    return hex(o, outlen);
}

/* The label with its terminating zero and SP 800-108's zero separator. */
const uint8_t kS2C[17] = {'S', 'M', 'B', 'S', '2', 'C', 'C', 'i', 'p',
                          'h', 'e', 'r', 'K', 'e', 'y', 0, 0};
const uint8_t kC2S[17] = {'S', 'M', 'B', 'C', '2', 'S', 'C', 'i', 'p',
                          'h', 'e', 'r', 'K', 'e', 'y', 0, 0};

} // namespace

TEST_P(CipherTransform, KeyLengths)
{
    for (const auto &c : kCiphers)
        EXPECT_EQ(vd3c_cipher_key_len(c.cipher), c.klen) << c.name;
    EXPECT_EQ(vd3c_cipher_key_len(VD3C_CIPHER_NONE), 0u);
    EXPECT_EQ(vd3c_cipher_key_len(5), 0u);
    EXPECT_EQ(vd3c_cipher_key_len(-1), 0u);
}

/* The 16-byte keys are those of vd3c_cipher_keys for 3.0, 3.0.2 and 3.1.1;
 * the 32-byte keys are KDF(FullSessionKey, label || 0, preauth hash) with
 * L = 256, each 32 bytes one HMAC block. */
TEST_P(CipherTransform, EncryptionKeysForEveryCipher)
{
    std::vector<uint8_t> pre = pattern(64, 13, 5), fsk16 = pattern(16, 3, 9),
                         fsk32 = pattern(32, 5, 1);
    memcpy(vd3ct_ses()->conn.preauth.hash, pre.data(), 64);
    for (int dialect : {0x0300, 0x0302, 0x0311}) {
        uint8_t want_out[16], want_in[16];
        vd3c_cipher_keys(dialect, 0, fsk16.data(), vd3ct_ses()->conn.preauth.hash, want_out,
                         want_in);
        for (int cipher : {VD3C_CIPHER_CCM, VD3C_CIPHER_GCM}) {
            uint8_t out[32], in[32];
            ASSERT_EQ(vd3c_cipher_keys_ex(dialect, cipher, fsk16.data(), 16, pre.data(), out, in),
                      16);
            EXPECT_EQ(hex(out, 16), hex(want_out, 16)) << dialect;
            EXPECT_EQ(hex(in, 16), hex(want_in, 16)) << dialect;
            EXPECT_EQ(hex(out + 16, 16), std::string(32, '0'));
            /* A longer full session key: only its first 16 bytes count. */
            std::vector<uint8_t> longer = fsk16;
            longer.insert(longer.end(), 16, 0xEE);
            ASSERT_EQ(vd3c_cipher_keys_ex(dialect, cipher, longer.data(), 32, pre.data(), out, in),
                      16);
            EXPECT_EQ(hex(out, 16), hex(want_out, 16)) << dialect;
        }
    }
    memset(vd3ct_ses()->conn.preauth.hash, 0, sizeof vd3ct_ses()->conn.preauth.hash);

    for (const auto *fsk : {&fsk16, &fsk32}) {
        for (int cipher : {VD3C_CIPHER_CCM256, VD3C_CIPHER_GCM256}) {
            uint8_t out[32], in[32];
            ASSERT_EQ(vd3c_cipher_keys_ex(0x0311, cipher, fsk->data(), fsk->size(), pre.data(),
                                          out, in),
                      32);
            EXPECT_EQ(hex(out, 32), kdf_block(*fsk, kS2C, sizeof kS2C, pre, 256, 32));
            EXPECT_EQ(hex(in, 32), kdf_block(*fsk, kC2S, sizeof kC2S, pre, 256, 32));
            /* Not the 128-bit derivation extended: L changes every byte. */
            EXPECT_NE(hex(out, 16), kdf_block(*fsk, kS2C, sizeof kS2C, pre, 128, 16));
        }
    }
}

TEST_P(CipherTransform, EncryptionKeysRefused)
{
    std::vector<uint8_t> fsk = pattern(16), pre = pattern(64);
    struct Bad {
        int dialect, cipher;
        const uint8_t *key;
        size_t klen;
        const uint8_t *pre;
    };
    const Bad bad[] = {
        {0x0302, VD3C_CIPHER_GCM256, fsk.data(), 16, pre.data()}, /* AES-256 needs 3.1.1 */
        {0x0300, VD3C_CIPHER_CCM256, fsk.data(), 16, pre.data()},
        {0x0311, VD3C_CIPHER_NONE, fsk.data(), 16, pre.data()},
        {0x0311, 7, fsk.data(), 16, pre.data()},
        {0x0311, VD3C_CIPHER_GCM256, nullptr, 16, pre.data()},
        {0x0311, VD3C_CIPHER_GCM, fsk.data(), 0, pre.data()},
        {0x0311, VD3C_CIPHER_GCM256, fsk.data(), 16, nullptr}, /* 3.1.1 needs the hash */
        {0x0311, VD3C_CIPHER_CCM, fsk.data(), 16, nullptr},
    };
    for (const auto &b : bad) {
        uint8_t out[32], in[32];
        memset(out, 0xAA, sizeof out);
        memset(in, 0xAA, sizeof in);
        EXPECT_EQ(vd3c_cipher_keys_ex(b.dialect, b.cipher, b.key, b.klen, b.pre, out, in), -1)
            << b.dialect << " " << b.cipher;
        EXPECT_EQ(hex(out, 32), std::string(64, '0'));
        EXPECT_EQ(hex(in, 32), std::string(64, '0'));
    }
}

/* Each cipher: the frame has the TRANSFORM_HEADER layout, opens with the
 * AEAD primitive directly (additional data bytes 20..51), decrypts back
 * through the transform layer, and fails with any other cipher, a flipped
 * bit, or a key of the wrong length. */
TEST_P(CipherTransform, EncryptDecryptEveryCipher)
{
    for (const auto &c : kCiphers) {
        std::vector<uint8_t> key = pattern(c.klen, 17, 4), body = pattern(300, 7, 1);
        const unsigned long long sid = 0x1122334455667788ULL;
        std::vector<uint8_t> work = body;
        vd3c_buf out = {};
        ASSERT_EQ(vd3c_encrypt_frame_cipher(c.cipher, key.data(), c.klen, sid, work.data(),
                                            work.size(), &out),
                  0)
            << c.name;
        ASSERT_EQ(out.n, VD3C_TF_HDR_LEN + body.size());
        std::vector<uint8_t> tf(reinterpret_cast<uint8_t *>(out.p),
                                reinterpret_cast<uint8_t *>(out.p) + out.n);
        vd3c_buf_free(&out);
        EXPECT_EQ(hex(tf.data(), 4), "fd534d42");
        EXPECT_EQ(vd3c_r32(tf.data() + 36), body.size());
        EXPECT_EQ(vd3c_r16(tf.data() + 42), 1u);
        EXPECT_EQ(vd3c_r64(tf.data() + 44), sid);
        if (!c.gcm) { /* the CCM nonce is 11 bytes: the rest of the field is zero */
            EXPECT_EQ(hex(tf.data() + 31, 5), "0000000000") << c.name;
        }

        std::vector<uint8_t> direct(tf.begin() + VD3C_TF_HDR_LEN, tf.end());
        int rc;
        if (c.gcm) {
            vd3ck_gcm_ctx g;
            ASSERT_EQ(vd3ck_gcm_init_key(&g, key.data(), c.klen), 0);
            rc = vd3ck_gcm_open(&g, tf.data() + 20, tf.data() + 20, 32, direct.data(),
                                direct.size(), tf.data() + 4);
        } else {
            vd3ck_ccm_ctx m;
            ASSERT_EQ(vd3ck_ccm_init_key(&m, key.data(), c.klen), 0);
            rc = vd3ck_ccm_open(&m, tf.data() + 20, tf.data() + 20, 32, direct.data(),
                                direct.size(), tf.data() + 4);
        }
        EXPECT_EQ(rc, 0) << c.name;
        EXPECT_EQ(hex(direct), hex(body)) << c.name;

        std::vector<uint8_t> t = tf;
        unsigned char *pb = nullptr;
        size_t bn = 0;
        EXPECT_EQ(vd3c_decrypt_frame_cipher(t.data(), t.size(), c.cipher, key.data(), c.klen, sid,
                                            &pb, &bn),
                  (long long)body.size())
            << c.name;
        ASSERT_EQ(bn, body.size());
        EXPECT_EQ(hex(pb, bn), hex(body));

        for (const auto &other : kCiphers) {
            if (other.cipher == c.cipher)
                continue;
            std::vector<uint8_t> k2 = pattern(other.klen, 17, 4);
            t = tf;
            EXPECT_EQ(vd3c_decrypt_frame_cipher(t.data(), t.size(), other.cipher, k2.data(),
                                                other.klen, sid, nullptr, nullptr),
                      -1)
                << c.name << " opened as " << other.name;
        }
        for (size_t at : {size_t(4), size_t(25), size_t(44), size_t(60), tf.size() - 1}) {
            t = tf;
            t[at] ^= 0x01;
            EXPECT_EQ(vd3c_decrypt_frame_cipher(t.data(), t.size(), c.cipher, key.data(), c.klen,
                                                0, nullptr, nullptr),
                      -1)
                << c.name << " flipped at " << at;
        }
        const size_t wrong = c.klen == 16 ? 32 : 16;
        std::vector<uint8_t> kw = pattern(32, 17, 4);
        t = tf;
        EXPECT_EQ(vd3c_decrypt_frame_cipher(t.data(), t.size(), c.cipher, kw.data(), wrong, sid,
                                            nullptr, nullptr),
                  -1);
        work = body;
        out = {};
        EXPECT_EQ(vd3c_encrypt_frame_cipher(c.cipher, kw.data(), wrong, sid, work.data(),
                                            work.size(), &out),
                  -1);
        EXPECT_EQ(out.n, 0u);
        vd3c_buf_free(&out);
    }
}

/* The historical 16-byte entry points and the cipher-id ones read each
 * other's frames. */
TEST_P(CipherTransform, HistoricalEntryPointsAgree)
{
    std::vector<uint8_t> key = pattern(16, 9, 9), body = pattern(100);
    for (int gcm = 0; gcm < 2; gcm++) {
        std::vector<uint8_t> work = body;
        vd3c_buf out = {};
        ASSERT_EQ(vd3c_encrypt_frame(key.data(), gcm, 5, work.data(), work.size(), 0, &out), 0);
        std::vector<uint8_t> tf(reinterpret_cast<uint8_t *>(out.p),
                                reinterpret_cast<uint8_t *>(out.p) + out.n);
        vd3c_buf_free(&out);
        EXPECT_EQ(vd3c_decrypt_frame_cipher(tf.data(), tf.size(),
                                            gcm ? VD3C_CIPHER_GCM : VD3C_CIPHER_CCM, key.data(),
                                            16, 5, nullptr, nullptr),
                  (long long)body.size());
        work = body;
        out = {};
        ASSERT_EQ(vd3c_encrypt_frame_cipher(gcm ? VD3C_CIPHER_GCM : VD3C_CIPHER_CCM, key.data(),
                                            16, 5, work.data(), work.size(), &out),
                  0);
        tf.assign(reinterpret_cast<uint8_t *>(out.p), reinterpret_cast<uint8_t *>(out.p) + out.n);
        vd3c_buf_free(&out);
        EXPECT_EQ(vd3c_decrypt_frame(tf.data(), tf.size(), key.data(), gcm, 5, nullptr, nullptr,
                                     nullptr),
                  (long long)body.size());
    }
}
