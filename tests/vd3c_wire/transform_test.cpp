// TRANSFORM_HEADER encryption: round trips for CCM and GCM, the header
// layout, tampering anywhere in the authenticated part, session-id, flag and
// size checks, and fresh nonces. Sealed messages are also opened with
// OpenSSL when the test is built with it, as an independent check.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <set>
#include <vector>

#include "sec_util.h"

#ifdef VD3C_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

using sec::hex;

namespace {

const uint8_t kKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                          0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
// Bits are set in both 32-bit halves, so the check of the eight-byte field at offset 44 would
// notice a lost upper half.
const unsigned long long kSid = 0x0000400000000021ull;

// Encrypts a copy, so the caller's plain stays untouched as the reference for later comparisons. A
// refused call is only recorded by EXPECT, and whatever out holds is still returned.
std::vector<uint8_t> seal(int gcm, const std::vector<uint8_t> &plain,
                          unsigned long long sid = kSid)
{
    std::vector<uint8_t> body = plain;
    vd3c_buf out = {};
    EXPECT_EQ(vd3c_encrypt_frame(kKey, gcm, sid, body.data(), body.size(), 5, &out), 0);
    return sec::take(out);
}

// Takes tf by value because decryption happens in place: the caller's sealed message survives and
// can be opened again with other arguments. plain is filled only on success, and has to be a copy
// since body points into the local tf.
long long open_copy(std::vector<uint8_t> tf, int gcm, unsigned long long sid,
                    std::vector<uint8_t> *plain = nullptr, const uint8_t *key = kKey)
{
    unsigned char *body = nullptr;
    size_t bn = 0;
    unsigned long long mid = 12345;
    long long r = vd3c_decrypt_frame(tf.data(), tf.size(), key, gcm, sid, &mid, &body, &bn);
    EXPECT_EQ(mid, 12345u); // never written
    if (r >= 0) {
        // The plaintext replaces the ciphertext right behind the 52-byte header: 4 ProtocolId + 16
        // tag + 16 nonce + 4 size + 2 reserved + 2 flags + 8 session id.
        EXPECT_EQ(body, tf.data() + 52);
        EXPECT_EQ((long long)bn, r);
        if (plain)
            plain->assign(body, body + bn);
    }
    return r;
}

#ifdef VD3C_HAVE_OPENSSL
// Opens a transform message with OpenSSL; true when the tag checks.
bool openssl_open(const std::vector<uint8_t> &tf, int gcm, std::vector<uint8_t> *plain)
{
    // Expects a complete message as seal returns it: the length comes from the header and is not
    // compared with tf.size().
    size_t n = vd3c_r32(&tf[36]);
    std::vector<uint8_t> out(n + 16);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int len = 0, ok;
    // For GCM the nonce length goes in before key and nonce. The 32 header bytes from offset 20 on
    // are fed with a null output, which makes them authenticated data, and only then the
    // ciphertext. The tag may come last, because EVP_DecryptFinal_ex is what compares it.
    if (gcm) {
        EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
        EVP_DecryptInit_ex(c, nullptr, nullptr, kKey, &tf[20]);
        EVP_DecryptUpdate(c, nullptr, &len, &tf[20], 32);
        EVP_DecryptUpdate(c, out.data(), &len, &tf[52], (int)n);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, (void *)&tf[4]);
        ok = EVP_DecryptFinal_ex(c, out.data() + len, &len) == 1;
    } else {
        EVP_DecryptInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_IVLEN, 11, nullptr);
        // CCM needs the tag before the key and nonce, unlike GCM.
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_TAG, 16, (void *)&tf[4]);
        EVP_DecryptInit_ex(c, nullptr, nullptr, kKey, &tf[20]);
        // With both buffers null this call only announces the ciphertext length, which CCM mixes
        // into its first block and so must know before any authenticated data.
        EVP_DecryptUpdate(c, nullptr, &len, nullptr, (int)n);
        EVP_DecryptUpdate(c, nullptr, &len, &tf[20], 32);
        // In CCM this one update both decrypts and checks the tag, so its result is the verdict
        // and no final call follows.
        ok = EVP_DecryptUpdate(c, out.data(), &len, &tf[52], (int)n) == 1;
    }
    EVP_CIPHER_CTX_free(c);
    // Drops the 16 spare bytes. The output is handed over even when the tag was wrong, so callers
    // must look at the return value first.
    out.resize(n);
    *plain = out;
    return ok;
}
#endif

class Transform : public ::testing::TestWithParam<int> {};

} // namespace

TEST_P(Transform, RoundTripAndHeaderLayout)
{
    const int gcm = GetParam();
    std::vector<uint8_t> plain = sec::smb2_msg(100, SMB2_READ, 0, 9);
    std::vector<uint8_t> tf = seal(gcm, plain);
    // 52 header bytes + 100 of ciphertext; neither mode pads, so the ciphertext is as long as the
    // message.
    ASSERT_EQ(tf.size(), 152u);
    EXPECT_EQ(hex(tf.data(), 4), "fd534d42");
    // Nonce: 11 (CCM) or 12 (GCM) random bytes, the rest of the 16 zero.
    for (size_t i = 20 + (gcm ? 12 : 11); i < 36; i++)
        EXPECT_EQ(tf[i], 0) << i;
    EXPECT_EQ(vd3c_r32(&tf[36]), 100u);
    EXPECT_EQ(vd3c_r16(&tf[40]), 0u);
    EXPECT_EQ(vd3c_r16(&tf[42]), 1u);
    EXPECT_EQ(vd3c_r64(&tf[44]), kSid);
    EXPECT_NE(std::vector<uint8_t>(tf.begin() + 52, tf.end()), plain);

#ifdef VD3C_HAVE_OPENSSL
    std::vector<uint8_t> o;
    EXPECT_TRUE(openssl_open(tf, gcm, &o));
    EXPECT_EQ(o, plain);
#endif

    std::vector<uint8_t> back;
    EXPECT_EQ(open_copy(tf, gcm, kSid, &back), 100);
    EXPECT_EQ(back, plain);
    // An expected session id of 0 accepts any.
    EXPECT_EQ(open_copy(tf, gcm, 0, &back), 100);
    // Bytes after OriginalMessageSize are ignored.
    std::vector<uint8_t> longer = tf;
    longer.insert(longer.end(), {1, 2, 3});
    EXPECT_EQ(open_copy(longer, gcm, kSid, &back), 100);
    EXPECT_EQ(back, plain);
    // The other mode or another key does not open it.
    EXPECT_EQ(open_copy(tf, !gcm, kSid), -1);
    uint8_t k2[16];
    memcpy(k2, kKey, 16);
    k2[0] ^= 1;
    EXPECT_EQ(open_copy(tf, gcm, kSid, nullptr, k2), -1);
}

// Starts at byte 4 because the tag does not cover ProtocolId, which HeaderChecks tests. The
// expected session id is 0, so a change in bytes 44 to 51 has to be caught by the tag and not by
// the id comparison.
TEST_P(Transform, AnyAuthenticatedByteChangedFails)
{
    const int gcm = GetParam();
    std::vector<uint8_t> tf = seal(gcm, sec::smb2_msg(100, SMB2_READ, 0, 9));
    // Tag (4..19), header from 20 on, every ciphertext byte.
    for (size_t at = 4; at < tf.size(); at++) {
        std::vector<uint8_t> t = tf;
        t[at] ^= 0x01;
        long long r = open_copy(t, gcm, 0);
        EXPECT_EQ(r, -1) << "byte " << at;
    }
}

// Calls vd3c_decrypt_frame on tf itself, since open_copy would throw away the buffer to be
// inspected. The search looks for the 36 plaintext bytes that follow the 64-byte SMB2 header,
// anywhere in the frame.
TEST_P(Transform, FailedOpenLeavesNoPlaintext)
{
    const int gcm = GetParam();
    std::vector<uint8_t> plain = sec::smb2_msg(100, SMB2_READ, 0, 9);
    std::vector<uint8_t> tf = seal(gcm, plain);
    tf[10] ^= 0x80; // tag
    unsigned char *body = nullptr;
    size_t bn = 0;
    EXPECT_EQ(vd3c_decrypt_frame(tf.data(), tf.size(), kKey, gcm, 0, nullptr, &body, &bn), -1);
    EXPECT_EQ(std::search(tf.begin(), tf.end(), plain.begin() + 64, plain.end()), tf.end());
}

TEST_P(Transform, HeaderChecks)
{
    const int gcm = GetParam();
    const std::vector<uint8_t> tf = seal(gcm, sec::smb2_msg(100, SMB2_READ, 0, 9));
    // Each case overwrites one field of a good message. A size of 101 asks for one byte more than
    // is there (52 + 101 = 153 of 152); 0xffffffff would wrap to 51 if 52 were added in 32 bits
    // and so look small enough. 0xFE is how an unencrypted SMB2 message starts.
    struct Case {
        const char *what;
        size_t at;
        size_t width;
        unsigned long long v;
    } cases[] = {
        {"Flags 2", 42, 2, 2},
        {"Flags 0", 42, 2, 0},
        {"Flags 3", 42, 2, 3},
        {"OriginalMessageSize 0", 36, 4, 0},
        {"OriginalMessageSize 101", 36, 4, 101},
        {"OriginalMessageSize huge", 36, 4, 0xffffffffull},
        {"ProtocolId", 0, 1, 0xFE},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> t = tf;
        if (c.width == 1)
            t[c.at] = (uint8_t)c.v;
        else if (c.width == 2)
            vd3c_put16(&t[c.at], (unsigned)c.v);
        else
            vd3c_put32(&t[c.at], (unsigned)c.v);
        EXPECT_EQ(open_copy(t, gcm, 0), -1) << c.what;
    }
    // Session id mismatch against a non-zero expected id.
    EXPECT_EQ(open_copy(tf, gcm, kSid + 1), -1);
    // Too short: 52 bytes or fewer, and every truncation of the message.
    for (size_t n = 0; n < tf.size(); n++)
        EXPECT_EQ(open_copy(std::vector<uint8_t>(tf.begin(), tf.begin() + n), gcm, 0), -1) << n;
}

// Key and plaintext stay the same, so only the nonce can make the messages differ. Repeating a
// nonce under one key breaks both CCM and GCM.
TEST_P(Transform, FreshNonceEachTime)
{
    const int gcm = GetParam();
    std::vector<uint8_t> plain = sec::smb2_msg(100, SMB2_READ, 0, 9);
    std::set<std::vector<uint8_t>> nonces;
    std::vector<uint8_t> first;
    for (int i = 0; i < 16; i++) {
        std::vector<uint8_t> tf = seal(gcm, plain);
        // Takes the whole 16-byte field; its zero tail is the same in each message, so distinct
        // entries must differ in the 11 or 12 random bytes.
        nonces.insert(std::vector<uint8_t>(tf.begin() + 20, tf.begin() + 36));
        if (i == 0)
            first = tf;
        else
            EXPECT_NE(tf, first);
    }
    EXPECT_EQ(nonces.size(), 16u);
}

TEST_P(Transform, LargeMessageAndBadArguments)
{
    const int gcm = GetParam();
    // More than 65535 bytes, so a length cut to 16 bits anywhere would show.
    std::vector<uint8_t> plain = sec::smb2_msg(70000, SMB2_READ, 1, 9);
    std::vector<uint8_t> tf = seal(gcm, plain);
    std::vector<uint8_t> back;
    EXPECT_EQ(open_copy(tf, gcm, kSid, &back), 70000);
    EXPECT_EQ(back, plain);

    vd3c_buf out = {};
    uint8_t one = 0;
    EXPECT_EQ(vd3c_encrypt_frame(kKey, gcm, kSid, &one, 0, 0, &out), -1);
    EXPECT_EQ(vd3c_encrypt_frame(kKey, gcm, kSid, nullptr, 5, 0, &out), -1);
    EXPECT_EQ(vd3c_encrypt_frame(kKey, gcm, kSid, &one, 1, 0, nullptr), -1);
    // A buffer already marked as out of memory must be refused, although the other arguments are
    // valid.
    out.oom = 1;
    EXPECT_EQ(vd3c_encrypt_frame(kKey, gcm, kSid, &one, 1, 0, &out), -1);
    vd3c_buf_free(&out);
    EXPECT_EQ(vd3c_decrypt_frame(nullptr, 100, kKey, gcm, 0, nullptr, nullptr, nullptr), -1);
}

// 0 runs the tests with CCM and 1 with GCM; the names end accordingly, as in
// CcmAndGcm/Transform.HeaderChecks/Gcm.
INSTANTIATE_TEST_SUITE_P(CcmAndGcm, Transform, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return i.param ? std::string("Gcm") : std::string("Ccm");
                         });

namespace {

// A READ response of dlen data bytes at doff (MS-SMB2 2.2.20), with pad
// bytes after the data.
std::vector<uint8_t> read_response(size_t doff, size_t dlen, size_t pad, uint32_t status = 0,
                                   uint32_t next = 0)
{
    std::vector<uint8_t> m(doff + dlen + pad, 0);
    m[0] = 0xFE;
    m[1] = 'S';
    m[2] = 'M';
    m[3] = 'B';
    vd3c_put16(m.data() + 4, 64);
    vd3c_put32(m.data() + 8, status);
    vd3c_put16(m.data() + 12, 8);
    vd3c_put32(m.data() + 16, 1);
    vd3c_put32(m.data() + 20, next);
    vd3c_put64(m.data() + 24, 77);
    vd3c_put16(m.data() + 64, 17);
    // The data offset is a single byte counted from the start of the SMB2 header, so doff must
    // stay below 256.
    m[66] = static_cast<uint8_t>(doff);
    vd3c_put32(m.data() + 68, static_cast<uint32_t>(dlen));
    // The pattern repeats only after 256 bytes, so data that lands a few bytes or cipher blocks
    // off does not compare equal.
    for (size_t i = 0; i < dlen; i++)
        m[doff + i] = static_cast<uint8_t>(i * 7 + 3);
    return m;
}

// Destination for READ data that also records how often it was asked and for which message id.
// dest is static to serve as a plain callback and finds its object through ctx; the pointer it
// returns lasts until the next call or the end of the Sink.
struct Sink {
    std::vector<uint8_t> buf;
    unsigned long long mid = 0;
    int asked = 0;
    static unsigned char *dest(void *ctx, unsigned long long mid, size_t len)
    {
        Sink *s = static_cast<Sink *>(ctx);
        s->asked++;
        s->mid = mid;
        // Filled with a value other than 0, so a test that expects a wiped buffer cannot pass on
        // bytes nobody touched.
        s->buf.assign(len, 0xEE);
        return s->buf.data();
    }
};

// Takes tf by reference, unlike open_copy, because the tests inspect the frame afterwards.
long long open_sink(std::vector<uint8_t> &tf, int cipher, Sink &s, unsigned char **at)
{
    const vd3c_read_sink sink = {Sink::dest, &s};
    unsigned char *body = nullptr;
    size_t bn = 0;
    return vd3c_decrypt_frame_sink(tf.data(), tf.size(), cipher, kKey, 16, kSid, &sink, &body,
                                   &bn, at);
}

TEST(TransformSink, ReadDataLandsInTheSinkAndTheRestInTheFrame)
{
    struct Case {
        size_t doff, dlen, pad;
    };
    // Here the data starts on a 16-byte cipher block (80, 96, 112). It also ends on one when
    // padding follows, as 112 + 160 = 272 = 17 * 16; without padding a partial last block is fine,
    // as with 80 + 100.
    const Case cases[] = {{80, 65536, 0}, {80, 100, 0}, {96, 4096, 16}, {80, 1, 0},
                          {112, 160, 3}};
    for (const Case &c : cases) {
        const std::vector<uint8_t> plain = read_response(c.doff, c.dlen, c.pad);
        std::vector<uint8_t> tf = seal(1, plain);
        Sink s;
        unsigned char *at = nullptr;
        // The result counts the whole message, including the part that went to the sink: 180 for
        // the case of 100 bytes at 80.
        ASSERT_EQ(open_sink(tf, VD3C_CIPHER_GCM, s, &at), (long long)plain.size()) << c.doff;
        ASSERT_EQ(s.asked, 1);
        EXPECT_EQ(s.mid, 77u);
        EXPECT_EQ(at, s.buf.data());
        EXPECT_TRUE(std::equal(s.buf.begin(), s.buf.end(), plain.begin() + (long)c.doff));
        // The header and whatever lies outside the data decrypted in place.
        EXPECT_EQ(hex(tf.data() + 52, c.doff), hex(plain.data(), c.doff));
        EXPECT_EQ(hex(tf.data() + 52 + c.doff + c.dlen, c.pad),
                  hex(plain.data() + c.doff + c.dlen, c.pad));
    }
}

TEST(TransformSink, AChangedByteFailsAndWipesTheSink)
{
    const std::vector<uint8_t> plain = read_response(80, 8192, 0);
    // Offsets in the frame: a byte of the SMB2 header, one in the middle of the data, the last
    // data byte (8323 of 8324 bytes) and the first byte of the tag.
    for (size_t at : {size_t{52 + 10}, size_t{52 + 80 + 5000}, size_t{52 + 80 + 8191},
                      size_t{4}}) {
        std::vector<uint8_t> tf = seal(1, plain);
        tf[at] ^= 0x20;
        Sink s;
        // A non-null start value, never dereferenced, shows that the call itself resets the
        // pointer on failure.
        unsigned char *where = reinterpret_cast<unsigned char *>(1);
        ASSERT_EQ(open_sink(tf, VD3C_CIPHER_GCM, s, &where), -1) << at;
        EXPECT_EQ(where, nullptr);
        for (uint8_t b : s.buf)
            ASSERT_EQ(b, 0) << "sink not wiped, change at " << at;
        for (size_t i = 52; i < tf.size(); i++)
            ASSERT_EQ(tf[i], 0) << "frame not wiped, change at " << at;
    }
}

TEST(TransformSink, OtherMessagesStayInTheFrame)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> plain;
        int cipher;
    };
    // 88 is 5 * 16 + 8, so the data begins in the middle of a cipher block.
    std::vector<uint8_t> unaligned = read_response(88, 512, 0);
    // The data ends at 180, inside a block that it shares with the padding after it.
    std::vector<uint8_t> partial_then_more = read_response(80, 100, 20);
    std::vector<uint8_t> not_read = read_response(80, 512, 0);
    vd3c_put16(not_read.data() + 12, 5);
    std::vector<uint8_t> request = read_response(80, 512, 0);
    // Clears the flag that marks a message as a response.
    vd3c_put32(request.data() + 16, 0);
    const Case cases[] = {
        {"unaligned data", unaligned, VD3C_CIPHER_GCM},
        {"short block with more after", partial_then_more, VD3C_CIPHER_GCM},
        {"status", read_response(80, 512, 0, 0x80000005u), VD3C_CIPHER_GCM},
        {"compound", read_response(80, 512, 0, 0, 1024), VD3C_CIPHER_GCM},
        {"not a READ", not_read, VD3C_CIPHER_GCM},
        {"not a response", request, VD3C_CIPHER_GCM},
        {"CCM", read_response(80, 512, 0), VD3C_CIPHER_CCM},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> tf = seal(c.cipher == VD3C_CIPHER_GCM, c.plain);
        Sink s;
        unsigned char *at = reinterpret_cast<unsigned char *>(1);
        ASSERT_EQ(open_sink(tf, c.cipher, s, &at), (long long)c.plain.size()) << c.what;
        // The sink must not even be asked, and the whole plaintext must then stand in the frame
        // from offset 52 on.
        EXPECT_EQ(s.asked, 0) << c.what;
        EXPECT_EQ(at, nullptr) << c.what;
        EXPECT_EQ(hex(tf.data() + 52, c.plain.size()), hex(c.plain)) << c.what;
    }
}

} // namespace
