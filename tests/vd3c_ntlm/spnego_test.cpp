// SPNEGO tokens: byte layouts of both written shapes with the short, 0x81
// and 0x82 length forms, and the NegTokenResp reader on well-formed, odd and
// truncated input.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "../vd3c_wire/sec_util.h"

using sec::hex;
using sec::unhex;

namespace {

// The fill i * 13 + 1 does not repeat within 256 bytes because 13 is odd, so a payload copied from
// a shifted position compares unequal. The signature takes eight bytes including its terminating
// zero, and a message shorter than that gets none.
std::vector<uint8_t> ntlm_msg(size_t n)
{
    std::vector<uint8_t> m(n);
    for (size_t i = 0; i < n; i++)
        m[i] = (uint8_t)(i * 13 + 1);
    if (n >= 8)
        memcpy(m.data(), "NTLMSSP", 8);
    return m;
}

// The buffer starts zeroed and sec::take turns what the writer put there into a vector, so tests
// can compare whole tokens with ==.
std::vector<uint8_t> wrap1(const std::vector<uint8_t> &m)
{
    vd3c_buf b = {};
    EXPECT_EQ(vd3c_spnego_wrap_type1(m.data(), m.size(), &b), 0);
    return sec::take(b);
}

std::vector<uint8_t> wrap3(const std::vector<uint8_t> &m)
{
    vd3c_buf b = {};
    EXPECT_EQ(vd3c_spnego_wrap_type3(m.data(), m.size(), &b), 0);
    return sec::take(b);
}

// DER element: tag, minimal length, content.
std::vector<uint8_t> der(uint8_t tag, const std::vector<uint8_t> &content)
{
    // Built separately from the writers under test, so the two can be compared byte for byte. 100
    // bytes of content get the length 64, 200 get 81 c8, 300 get 82 01 2c and 70000 get 83 01 11
    // 70.
    std::vector<uint8_t> e = {tag};
    size_t L = content.size();
    if (L < 128) {
        e.push_back((uint8_t)L);
    } else if (L < 256) {
        e.push_back(0x81);
        e.push_back((uint8_t)L);
    } else if (L < 65536) {
        e.push_back(0x82);
        e.push_back((uint8_t)(L >> 8));
        e.push_back((uint8_t)L);
    } else {
        e.push_back(0x83);
        e.push_back((uint8_t)(L >> 16));
        e.push_back((uint8_t)(L >> 8));
        e.push_back((uint8_t)L);
    }
    e.insert(e.end(), content.begin(), content.end());
    return e;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> v;
    for (const auto &p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

// Puts two short members, tagged a0 and a1, ahead of the a2 member that carries the message, so
// the reader has to step over both to reach it.
std::vector<uint8_t> server_resp(const std::vector<uint8_t> &ntlm)
{
    return der(0xA1, der(0x30, cat({unhex("a0030a0101"), unhex("a10c060a2b06010401823702020a"),
                                    der(0xA2, der(0x04, ntlm))})));
}

// Runs the reader and checks its output contract on both outcomes. On success the result must be a
// range inside the token itself, which is why it is copied to out before the caller's token can go
// away. On failure the pointer must be null and both numbers 0.
int unwrap(const std::vector<uint8_t> &tok, std::vector<uint8_t> *out = nullptr, int *raw = nullptr,
           size_t n = (size_t)-1)
{
    const uint8_t *p = nullptr;
    // 99 and 7 are values the reader has no cause to return, so the zero checks in the failure
    // branch prove that it wrote these outputs.
    size_t len = 99;
    int r = 7;
    int rc = vd3c_spnego_unwrap_resp(tok.data(), n == (size_t)-1 ? tok.size() : n, &p, &len, &r);
    if (rc == 0) {
        EXPECT_GE(p, tok.data());
        EXPECT_LE(p + len, tok.data() + tok.size());
        if (out)
            out->assign(p, p + len);
    } else {
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(r, 0);
    }
    if (raw)
        *raw = r;
    return rc;
}

} // namespace

TEST(SpnegoWrite, FirstTokenShortForm)
{
    std::vector<uint8_t> t = wrap1(ntlm_msg(32));
    // From the inside out: 32 bytes make an octet string of 34 (0x22), its a2 member takes 36, the
    // 16-byte mechanism list brings the sequence content to 52 (0x34), the a0 content is 54
    // (0x36), and with the 8-byte OID the outer content is 64 (0x40). Two more header bytes give
    // 66.
    ASSERT_EQ(t.size(), 66u);
    EXPECT_EQ(hex(t.data(), 18), "604006062b0601050502a0363034a00e300c");
    EXPECT_EQ(hex(t.data() + 18, 12), "060a2b06010401823702020a");
    EXPECT_EQ(hex(t.data() + 30, 4), "a2220420");
    EXPECT_EQ(std::vector<uint8_t>(t.begin() + 34, t.end()), ntlm_msg(32));
}

TEST(SpnegoWrite, FirstToken0x81Form)
{
    std::vector<uint8_t> t = wrap1(ntlm_msg(200));
    // 200 needs the 0x81 form, which makes every enclosing header three bytes long: 203 (cb), 222
    // (de), 225 (e1) and 236 (ec) are the contents going outwards, and the outer header brings the
    // total to 239.
    ASSERT_EQ(t.size(), 239u);
    EXPECT_EQ(hex(t.data(), 3), "6081ec");
    EXPECT_EQ(hex(t.data() + 11, 3), "a081e1");
    EXPECT_EQ(hex(t.data() + 14, 3), "3081de");
    EXPECT_EQ(hex(t.data() + 33, 3), "a281cb");
    EXPECT_EQ(hex(t.data() + 36, 3), "0481c8");
    EXPECT_EQ(std::vector<uint8_t>(t.begin() + 39, t.end()), ntlm_msg(200));
}

TEST(SpnegoWrite, SecondToken0x82FormAndBoundaries)
{
    std::vector<uint8_t> t = wrap3(ntlm_msg(300));
    // Four nested headers of four bytes precede the message, 16 in all. The lengths grow by four
    // at each level: 300, 304, 308, 312.
    ASSERT_EQ(t.size(), 316u);
    EXPECT_EQ(hex(t.data(), 16), "a182013830820134a28201300482012c");
    EXPECT_EQ(std::vector<uint8_t>(t.begin() + 16, t.end()), ntlm_msg(300));
    // Each writer's output has the size its length rule gives, across the
    // form changes, and reads back.
    for (size_t n : {8u, 100u, 112u, 113u, 120u, 121u, 127u, 128u, 200u, 240u, 250u, 251u, 252u,
                     255u, 256u, 1000u, 65000u, 70000u}) {
        std::vector<uint8_t> m = ntlm_msg(n);
        // The enclosing lengths change form earlier than the message's own. At 127 bytes the octet
        // string still has a one-byte length, but it occupies 129 bytes, so its parent already
        // needs 0x81.
        std::vector<uint8_t> w3 = wrap3(m), back;
        int raw = 9;
        ASSERT_EQ(unwrap(w3, &back, &raw), 0) << n;
        EXPECT_EQ(raw, 0);
        EXPECT_EQ(back, m);
        // Reading back alone would accept a longer length form than necessary; comparing with
        // der() also demands the minimal one.
        EXPECT_EQ(w3, der(0xA1, der(0x30, der(0xA2, der(0x04, m))))) << n;
        // The first token is not a NegTokenResp.
        EXPECT_EQ(unwrap(wrap1(m)), -1);
    }
}

TEST(SpnegoRead, BareNtlmMessage)
{
    std::vector<uint8_t> m = ntlm_msg(56), out;
    int raw = 0;
    EXPECT_EQ(unwrap(m, &out, &raw), 0);
    // The raw output tells the caller that the message came without SPNEGO framing, in which case
    // the result is the whole input.
    EXPECT_EQ(raw, 1);
    EXPECT_EQ(out, m);
}

TEST(SpnegoRead, ServerResponseWithAllMembers)
{
    std::vector<uint8_t> m = ntlm_msg(180), out;
    std::vector<uint8_t> tok = server_resp(m);
    EXPECT_EQ(unwrap(tok, &out), 0);
    EXPECT_EQ(out, m);
    // A mechListMIC after the responseToken is skipped.
    std::vector<uint8_t> with_mic =
        der(0xA1, der(0x30, cat({unhex("a0030a0101"), der(0xA2, der(0x04, m)),
                                 der(0xA3, der(0x04, std::vector<uint8_t>(16, 1)))})));
    EXPECT_EQ(unwrap(with_mic, &out), 0);
    EXPECT_EQ(out, m);
    // Of two responseTokens the later one counts.
    std::vector<uint8_t> m2 = ntlm_msg(40);
    std::vector<uint8_t> two =
        der(0xA1, der(0x30, cat({der(0xA2, der(0x04, m)), der(0xA2, der(0x04, m2))})));
    EXPECT_EQ(unwrap(two, &out), 0);
    EXPECT_EQ(out, m2);
    // Long-form lengths with up to four bytes are read.
    std::vector<uint8_t> inner = cat({unhex("0484000000"), std::vector<uint8_t>{(uint8_t)m.size()}, m});
    // With a 180-byte message the octet string takes 186 bytes, and each further header adds six,
    // so the lengths are 186, 192 and 198.
    std::vector<uint8_t> lf = cat({unhex("a184"), {0, 0, 0, (uint8_t)(inner.size() + 12)},
                                   unhex("3084"), {0, 0, 0, (uint8_t)(inner.size() + 6)},
                                   unhex("a284"), {0, 0, 0, (uint8_t)inner.size()}, inner});
    // Only the last of the four length bytes is filled in, so the largest length must stay below
    // 256 or the cast would cut it.
    ASSERT_LT(inner.size() + 12, 256u);
    EXPECT_EQ(unwrap(lf, &out), 0);
    EXPECT_EQ(out, m);
}

TEST(SpnegoRead, Rejects)
{
    std::vector<uint8_t> m = ntlm_msg(64);
    std::vector<uint8_t> not_ntlm = m;
    // One changed byte leaves the framing valid, so the signature check is the only thing that can
    // refuse this token.
    not_ntlm[0] = 'X';
    // The hand-written lengths are off at one level only. For the 64-byte message 46, 44, 42, 40
    // would be consistent; the member that passes the sequence claims 0x48 where 0x42 bytes
    // remain, and the octet string claims 0x48 where 0x40 remain. The ffffffff lengths catch a
    // bounds check that adds before it compares.
    struct Case {
        const char *what;
        std::vector<uint8_t> tok;
    } cases[] = {
        {"responseToken without NTLM signature", server_resp(not_ntlm)},
        {"responseToken shorter than 8", server_resp({'N', 'T', 'L', 'M'})},
        {"no responseToken",
         der(0xA1, der(0x30, cat({unhex("a0030a0100"), unhex("a10c060a2b06010401823702020a")})))},
        {"NegTokenInit", der(0xA0, der(0x30, der(0xA2, der(0x04, m))))},
        {"not a SEQUENCE", der(0xA1, der(0x31, der(0xA2, der(0x04, m))))},
        {"responseToken not an OCTET STRING", der(0xA1, der(0x30, der(0xA2, der(0x05, m))))},
        {"five length bytes", cat({unhex("a1850000000010"), std::vector<uint8_t>(16, 0)})},
        {"sequence of one byte", unhex("a10330010000000000")},
        {"member passes the sequence",
         cat({unhex("a1463044a2480442"), m})},
        {"octet string passes the member",
         cat({unhex("a1463044a2420448"), m})},
        {"huge member length", cat({unhex("a10f300da284ffffffff04"), m})},
        {"huge outer length", cat({unhex("a184ffffffff30"), m})},
        {"short", unhex("a1053003a201")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(unwrap(c.tok), -1) << c.what;

    const uint8_t *p;
    size_t len;
    int raw;
    // Called directly, because the helper supplies valid output pointers itself.
    EXPECT_EQ(vd3c_spnego_unwrap_resp(nullptr, 10, &p, &len, &raw), -1);
    std::vector<uint8_t> tok = server_resp(m);
    EXPECT_EQ(vd3c_spnego_unwrap_resp(tok.data(), tok.size(), nullptr, &len, &raw), -1);
}

TEST(SpnegoRead, EveryPrefixOfAValidTokenFails)
{
    // The three sizes put the message's octet string in the short, 0x81 and 0x82 forms, so the
    // cuts also fall inside multi-byte lengths.
    for (size_t n : {64u, 200u, 300u}) {
        std::vector<std::vector<uint8_t>> toks = {server_resp(ntlm_msg(n)), wrap3(ntlm_msg(n))};
        for (const auto &tok : toks) {
            ASSERT_EQ(unwrap(tok), 0);
            for (size_t k = 0; k < tok.size(); k++) {
                // Copying the prefix into its own vector puts the cut at the end of the vector's
                // data, so a memory checker can notice a read beyond it.
                std::vector<uint8_t> prefix(tok.begin(), tok.begin() + k);
                EXPECT_EQ(unwrap(prefix), -1) << "n=" << n << " prefix " << k;
            }
        }
    }
}
