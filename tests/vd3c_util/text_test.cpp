// UTF-16/UTF-8 conversion, case-insensitive comparison, base64.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vdsmb3c_internal.h"

// Covers conversion between UTF-16LE and UTF-8 in both directions, ASCII case-insensitive
// comparison and base64. The converters are given malformed input and buffers of exactly the
// needed size or one byte less, then a mixed string is sent through both. Base64 is checked first
// against fixed strings, then by encoding and decoding every length up to 300. Encoded strings are
// released with free, while decoded bytes land in a vd3c_buf that has its own release call.
TEST(Utf16ToUtf8, Cases)
{
    char out[16];
    const uint8_t odd[3] = {0x41, 0, 0x42};
    EXPECT_EQ(vd3c_utf16_to_utf8(odd, 3, out, sizeof out), -1);
    // A zero unit inside the input is refused, as it would end the C string output early.
    const uint8_t nul[4] = {0x41, 0, 0, 0};
    EXPECT_EQ(vd3c_utf16_to_utf8(nul, 4, out, sizeof out), -1);
    // Units D83D and DE00 combine to 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, which takes four
    // UTF-8 bytes. With the terminator that needs five, so a size of 4 fails.
    const uint8_t pair[4] = {0x3D, 0xD8, 0x00, 0xDE};
    EXPECT_EQ(vd3c_utf16_to_utf8(pair, 4, out, 5), 4);
    EXPECT_EQ(0, memcmp(out, "\xF0\x9F\x98\x80", 5));
    EXPECT_EQ(vd3c_utf16_to_utf8(pair, 4, out, 4), -1);
    EXPECT_EQ(vd3c_utf16_to_utf8(pair, 2, out, sizeof out), -1); // lone high at end
    const uint8_t lone_low[2] = {0x00, 0xDC};
    EXPECT_EQ(vd3c_utf16_to_utf8(lone_low, 2, out, sizeof out), -1);
    const uint8_t high_then_a[4] = {0x3D, 0xD8, 0x41, 0x00};
    EXPECT_EQ(vd3c_utf16_to_utf8(high_then_a, 4, out, sizeof out), -1);
    EXPECT_EQ(vd3c_utf16_to_utf8(nullptr, 0, out, 1), 0);
    EXPECT_STREQ(out, "");
    // Even empty input needs one output byte for the terminator.
    EXPECT_EQ(vd3c_utf16_to_utf8(nullptr, 0, out, 0), -1);
    const uint8_t e_acute[2] = {0xE9, 0x00};
    EXPECT_EQ(vd3c_utf16_to_utf8(e_acute, 2, out, sizeof out), 2);
    EXPECT_STREQ(out, "\xc3\xa9");
    const uint8_t cjk[2] = {0x2D, 0x4E}; // U+4E2D
    EXPECT_EQ(vd3c_utf16_to_utf8(cjk, 2, out, sizeof out), 3);
    EXPECT_STREQ(out, "\xe4\xb8\xad");
}

TEST(Utf8ToUtf16, Cases)
{
    uint8_t out[16];
    int n = -1;
    ASSERT_EQ(vd3c_utf8_to_utf16le("\xc3\xa9", out, sizeof out, &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(out[0], 0xE9);
    EXPECT_EQ(out[1], 0x00);
    // A marker value that shows the length is left alone when conversion fails.
    n = 77;
    // These bytes encode the surrogate U+D800, and the next rejected sequence encodes U+110000,
    // just past the Unicode range.
    EXPECT_EQ(vd3c_utf8_to_utf16le("\xed\xa0\x80", out, sizeof out, &n), -1);
    EXPECT_EQ(n, 77);
    EXPECT_EQ(vd3c_utf8_to_utf16le("\xf4\x90\x80\x80", out, sizeof out, &n), -1);
    ASSERT_EQ(vd3c_utf8_to_utf16le("\xc0\x80", out, sizeof out, &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(out[0], 0);
    // Rejected in turn: a lead byte with nothing after it, a continuation byte with no lead, and a
    // five-byte lead.
    EXPECT_EQ(vd3c_utf8_to_utf16le("\xc3", out, sizeof out, &n), -1);
    EXPECT_EQ(vd3c_utf8_to_utf16le("\x80", out, sizeof out, &n), -1);
    EXPECT_EQ(vd3c_utf8_to_utf16le("\xf8\x80\x80\x80\x80", out, sizeof out, &n), -1);
    ASSERT_EQ(vd3c_utf8_to_utf16le("\xF0\x9F\x98\x80", out, sizeof out, &n), 0);
    EXPECT_EQ(n, 4);
    const uint8_t want[4] = {0x3D, 0xD8, 0x00, 0xDE};
    EXPECT_EQ(0, memcmp(out, want, 4));
    EXPECT_EQ(vd3c_utf8_to_utf16le("\xF0\x9F\x98\x80", out, 3, &n), -1);
    EXPECT_EQ(vd3c_utf8_to_utf16le("ab", out, 3, &n), -1);
    // Zero capacity is enough here because, unlike the other direction, no terminator is counted
    // in the output size.
    ASSERT_EQ(vd3c_utf8_to_utf16le("", out, 0, &n), 0);
    EXPECT_EQ(n, 0);
}

TEST(Utf, RoundTripOfMixedText)
{
    // Mixes sequences of one to four bytes: 19 bytes of UTF-8 become 12 units, so n is 24.
    const char *s = "Caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x8e\xac x";
    uint8_t u16[64];
    int n = 0;
    ASSERT_EQ(vd3c_utf8_to_utf16le(s, u16, sizeof u16, &n), 0);
    char back[64];
    ASSERT_EQ(vd3c_utf16_to_utf8(u16, (size_t)n, back, sizeof back), (int)strlen(s));
    EXPECT_STREQ(back, s);
}

TEST(CaseCmp, AsciiOnly)
{
    EXPECT_EQ(vd3c_casecmp("IPC$", "ipc$"), 0);
    EXPECT_NE(vd3c_casecmp("\xc3\x89", "\xc3\xa9"), 0);
    // Shows that folding happens before ordering, because the raw byte for "B" is smaller than the
    // one for "a".
    EXPECT_LT(vd3c_casecmp("a", "B"), 0);
    EXPECT_GT(vd3c_casecmp("ab", "A"), 0);
}

TEST(Base64, EncodeDecode)
{
    char *e = vd3c_b64enc("abc", 3);
    EXPECT_STREQ(e, "YWJj");
    free(e);
    e = vd3c_b64enc("a", 1);
    EXPECT_STREQ(e, "YQ==");
    free(e);
    e = vd3c_b64enc("ab", 2);
    EXPECT_STREQ(e, "YWI=");
    free(e);
    e = vd3c_b64enc("", 0);
    EXPECT_STREQ(e, "");
    free(e);

    // The decoder skips whitespace, accepts missing padding and takes both alphabets. "-_8"
    // carries the values 62, 63 and 60, whose first 16 bits are FB FF.
    struct D {
        const char *in;
        int rc;
        std::vector<uint8_t> out;
    } cases[] = {
        {"YW Jj\r\n", 0, {'a', 'b', 'c'}},
        {"-_8", 0, {0xFB, 0xFF}},
        {"+/8", 0, {0xFB, 0xFF}},
        {"YQ", 0, {'a'}},
        {"Y*", -1, {}},
        {"", 0, {}},
    };
    for (const D &d : cases) {
        vd3c_buf b{};
        EXPECT_EQ(vd3c_b64dec(d.in, &b), d.rc) << d.in;
        if (d.rc == 0) {
            ASSERT_EQ(b.n, d.out.size()) << d.in;
            if (b.n) {
                EXPECT_EQ(0, memcmp(b.p, d.out.data(), b.n));
            }
            // Holds for empty input too, so a successful decode must leave an allocated,
            // terminated buffer.
            EXPECT_EQ(b.p[b.n], 0);
        }
        vd3c_buf_free(&b);
    }
    vd3c_buf b{};
    EXPECT_EQ(vd3c_b64dec(nullptr, &b), -1);
}

TEST(Base64, RoundTripAllLengths)
{
    unsigned char data[300];
    // The factor 37 is odd, so the first 256 entries hold every byte value once.
    for (size_t i = 0; i < sizeof data; i++)
        data[i] = (unsigned char)(i * 37 + 11);
    for (size_t n = 0; n <= sizeof data; n++) {
        char *e = vd3c_b64enc(data, n);
        ASSERT_NE(e, nullptr);
        // Each started group of three bytes gives four characters: n = 4 gives 8, and n = 0 gives
        // 0.
        EXPECT_EQ(strlen(e), 4 * ((n + 2) / 3));
        vd3c_buf b{};
        ASSERT_EQ(vd3c_b64dec(e, &b), 0);
        ASSERT_EQ(b.n, n);
        if (n) {
            EXPECT_EQ(0, memcmp(b.p, data, n));
        }
        vd3c_buf_free(&b);
        free(e);
    }
}
