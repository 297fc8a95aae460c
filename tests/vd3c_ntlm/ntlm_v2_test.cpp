// The MS-NLMP messages sent by default: NEGOTIATE flags and Version, the
// AUTHENTICATE's AV pairs, timestamp, LM response, Version and MIC (each
// recomputed here from the message bytes), the SPNEGO mechListMIC, and the
// fake server's verifier on the MIC. The inputs are those of MS-NLMP 4.2.4
// (user "User", domain "Domain", password "Password", server challenge
// 0123456789abcdef, client challenge aa x 8), whose NTOWFv2 is
// 0c868a403bfd7a93a3001ef22ef02e3f.
#include <gtest/gtest.h>

#include <ctype.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../vd3c_wire/sec_util.h"
#include "vd3c_ntlm/ntlm_internal.h"

// The server side of the logons these tests check: the challenge sent and
// the messages kept for the MIC.
static vd3c_ntlm_srv g_srv;

using sec::hex;
using sec::unhex;

namespace {

constexpr unsigned kReservedBits = 0x10000000u | 0x08000000u | 0x04000000u | 0x01000000u |
                                   0x00200000u | 0x00040000u | 0x00004000u | 0x00000400u |
                                   0x00000100u | 0x00000008u;
const char *kNtowfV2 = "0c868a403bfd7a93a3001ef22ef02e3f";
const unsigned long long kServerTime = 0x01d9f1e2a3b4c5d6ULL;
const long long kNow = 1700000000LL;
const unsigned long long kNowFt = 1700000000ULL * 10000000ULL + 116444736000000000ULL;

std::vector<uint8_t> av(unsigned id, const std::vector<uint8_t> &v)
{
    std::vector<uint8_t> p(4);
    vd3c_put16(&p[0], id);
    vd3c_put16(&p[2], (unsigned)v.size());
    p.insert(p.end(), v.begin(), v.end());
    return p;
}

std::vector<uint8_t> u64le(unsigned long long x)
{
    std::vector<uint8_t> v(8);
    vd3c_put64(v.data(), x);
    return v;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> r;
    for (const auto &p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

const std::vector<uint8_t> kDomainAv = av(2, unhex("44006f006d00610069006e00"));
const std::vector<uint8_t> kServerAv = av(1, unhex("5300650072007600650072000000"));
const std::vector<uint8_t> kEol = av(0, {});
// MsvAvChannelBindings without TLS: 16 zero bytes.
const std::vector<uint8_t> kCb = av(10, std::vector<uint8_t>(16, 0));

// A CHALLENGE message (MS-NLMP 2.2.1.2) with the given TargetInfo, target
// name "Domain", and Version.
std::vector<uint8_t> challenge(const std::vector<uint8_t> &ti, unsigned flags = 0xe28a8235u)
{
    std::vector<uint8_t> name = unhex("44006f006d00610069006e00");
    std::vector<uint8_t> m(56, 0);
    memcpy(m.data(), "NTLMSSP", 8);
    vd3c_put32(&m[8], 2);
    vd3c_put16(&m[12], (unsigned)name.size());
    vd3c_put16(&m[14], (unsigned)name.size());
    vd3c_put32(&m[16], 56);
    vd3c_put32(&m[20], flags);
    std::vector<uint8_t> ch = unhex("0123456789abcdef");
    memcpy(&m[24], ch.data(), 8);
    vd3c_put16(&m[40], (unsigned)ti.size());
    vd3c_put16(&m[42], (unsigned)ti.size());
    vd3c_put32(&m[44], 56 + (unsigned)name.size());
    m[48] = 6; // Version 6.1.7600, revision 15
    m[49] = 1;
    vd3c_put16(&m[50], 7600);
    m[55] = 15;
    m.insert(m.end(), name.begin(), name.end());
    m.insert(m.end(), ti.begin(), ti.end());
    return m;
}

vd3c_type2 parsed(const std::vector<uint8_t> &msg)
{
    vd3c_type2 t;
    EXPECT_EQ(vd3c_ntlm_parse_type2(msg.data(), msg.size(), &t), 0);
    return t;
}

std::vector<uint8_t> type1()
{
    vd3c_buf b = {};
    EXPECT_EQ(vd3c_ntlm_build_type1(&b), 0);
    return sec::take(b);
}

std::vector<uint8_t> build3(const vd3c_type2 &t2, const char *pass, uint8_t key[16],
                            const uint8_t *xkey = nullptr)
{
    const uint8_t cc[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
    vd3c_buf b = {};
    EXPECT_EQ(vd3c_ntlm_build_type3_ex(&t2, "Domain", "User", pass, kNow, cc, xkey, &b, key), 0);
    return sec::take(b);
}

struct Fld {
    unsigned len, off;
};
Fld fld(const std::vector<uint8_t> &m, size_t at) { return Fld{vd3c_r16(&m[at]), vd3c_r32(&m[at + 4])}; }
std::vector<uint8_t> payload(const std::vector<uint8_t> &m, size_t at)
{
    Fld f = fld(m, at);
    return std::vector<uint8_t>(m.begin() + f.off, m.begin() + f.off + f.len);
}

std::string hmac_md5(const std::vector<uint8_t> &k, const std::vector<uint8_t> &d)
{
    uint8_t o[16];
    vd3c_hmacmd5(k.data(), k.size(), d.data(), d.size(), o);
    return hex(o, 16);
}

// MIC = HMAC_MD5(exported key, NEGOTIATE || CHALLENGE || AUTHENTICATE with
// the 16 bytes at 72 zeroed).
std::string mic_of(const uint8_t key[16], const std::vector<uint8_t> &t1,
                   const std::vector<uint8_t> &t2, std::vector<uint8_t> t3)
{
    memset(&t3[72], 0, 16);
    return hmac_md5(std::vector<uint8_t>(key, key + 16), cat({t1, t2, t3}));
}

} // namespace

TEST(NtlmV2, NegotiateFlagsAndVersion)
{
    struct Case {
        const char *keyexch;
        unsigned flags;
    } cases[] = {{nullptr, 0xA2088215u}, {"1", 0xE2088215u}};
    for (const auto &c : cases) {
        sec::EnvGuard g("VDSMB3C_KEYEXCH", c.keyexch);
        std::vector<uint8_t> m = type1();
        ASSERT_EQ(m.size(), 40u);
        EXPECT_EQ(hex(m.data(), 12), "4e544c4d5353500001000000");
        unsigned f = vd3c_r32(&m[12]);
        EXPECT_EQ(f, c.flags);
        EXPECT_EQ(f & kReservedBits, 0u);
        for (unsigned bit : {0x200u /* NTLM */, 0x4u /* REQUEST_TARGET */,
                             0x80000u /* EXTENDED_SESSIONSECURITY */, 0x20000000u /* 128 */,
                             0x80000000u /* 56 */, 0x1u /* UNICODE */, 0x02000000u /* VERSION */})
            EXPECT_NE(f & bit, 0u) << std::hex << bit;
        EXPECT_EQ(hex(&m[16], 16), std::string(32, '0')); // no domain, no workstation
        EXPECT_EQ(hex(&m[32], 8), "0a0000000000000f");   // 10.0, build 0, revision 15
    }
}

// With the server's timestamp: the AV pairs are the server's plus
// MsvAvFlags (MIC) and MsvAvEOL, the blob's time is the server's, the LM
// response is Z(24), and the MIC covers the three messages.
TEST(NtlmV2, AuthenticateWithServerTimestamp)
{
    sec::EnvGuard g("VDSMB3C_KEYEXCH", nullptr);
    std::vector<uint8_t> ts = av(7, u64le(kServerTime));
    std::vector<uint8_t> ch = challenge(cat({kDomainAv, kServerAv, ts, kEol}));
    vd3c_type2 t2 = parsed(ch);
    EXPECT_EQ(hex(t2.raw, t2.raw_len), hex(ch));
    uint8_t key[16];
    std::vector<uint8_t> m = build3(t2, "Password", key);
    ASSERT_GE(m.size(), 88u);
    EXPECT_EQ(hex(m.data(), 12), "4e544c4d5353500003000000");
    unsigned f = vd3c_r32(&m[60]);
    EXPECT_EQ(f, 0xA2888215u); // the client's flags and the server's TARGET_INFO
    EXPECT_EQ(f & kReservedBits, 0u);
    EXPECT_EQ(hex(&m[64], 8), "0a0000000000000f");

    EXPECT_EQ(fld(m, 12).off, 88u);
    EXPECT_EQ(hex(payload(m, 12)), std::string(48, '0')); // Z(24)
    std::vector<uint8_t> nt = payload(m, 20);
    ASSERT_GE(nt.size(), 16u + 28);
    std::vector<uint8_t> blob(nt.begin() + 16, nt.end());
    std::vector<uint8_t> want_av =
        cat({kDomainAv, kServerAv, ts, av(6, unhex("02000000")), kCb, kEol});
    EXPECT_EQ(hex(blob), "0101000000000000" + hex(u64le(kServerTime)) + "aaaaaaaaaaaaaaaa" +
                             "00000000" + hex(want_av) + "00000000");
    std::vector<uint8_t> v2 = unhex(kNtowfV2);
    std::vector<uint8_t> proof = unhex(hmac_md5(v2, cat({unhex("0123456789abcdef"), blob})));
    EXPECT_EQ(hex(nt.data(), 16), hex(proof));
    EXPECT_EQ(hex(key, 16), hmac_md5(v2, proof)); // SessionBaseKey, no key exchange
    EXPECT_EQ(hex(&m[72], 16), mic_of(key, type1(), ch, m));
    EXPECT_EQ(vd3c_ntlm_type3_has_mic(m.data(), m.size()), 1);

    // The NEGOTIATE given explicitly gives the same message.
    const uint8_t cc[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
    std::vector<uint8_t> t1 = type1();
    vd3c_buf b = {};
    uint8_t key2[16];
    ASSERT_EQ(vd3c_ntlm_build_type3_ex2(&t2, t1.data(), t1.size(), "Domain", "User", "Password",
                                        kNow, cc, nullptr, &b, key2),
              0);
    EXPECT_EQ(hex(sec::take(b)), hex(m));
}

// Without one: MsvAvTimestamp with the client's time joins the pairs, and
// the LM response is LMv2.
TEST(NtlmV2, AuthenticateWithoutServerTimestamp)
{
    sec::EnvGuard g("VDSMB3C_KEYEXCH", nullptr);
    std::vector<uint8_t> ch = challenge(cat({kDomainAv, kServerAv, kEol}));
    vd3c_type2 t2 = parsed(ch);
    uint8_t key[16];
    std::vector<uint8_t> m = build3(t2, "Password", key);
    std::vector<uint8_t> nt = payload(m, 20);
    std::vector<uint8_t> blob(nt.begin() + 16, nt.end());
    std::vector<uint8_t> want_av =
        cat({kDomainAv, kServerAv, av(6, unhex("02000000")), av(7, u64le(kNowFt)), kCb, kEol});
    EXPECT_EQ(hex(blob), "0101000000000000" + hex(u64le(kNowFt)) + "aaaaaaaaaaaaaaaa" +
                             "00000000" + hex(want_av) + "00000000");
    std::vector<uint8_t> v2 = unhex(kNtowfV2);
    EXPECT_EQ(hex(payload(m, 12)),
              hmac_md5(v2, unhex("0123456789abcdefaaaaaaaaaaaaaaaa")) + "aaaaaaaaaaaaaaaa");
    EXPECT_EQ(hex(&m[72], 16), mic_of(key, type1(), ch, m));
}

// A server's own MsvAvFlags are kept, with the MIC bit added, in one pair;
// an empty TargetInfo still gets flags, timestamp, channel bindings and EOL;
// a server's own MsvAvTargetName and MsvAvChannelBindings are not repeated
// (they are the client's to give).
TEST(NtlmV2, AvPairEdgeCases)
{
    sec::EnvGuard g("VDSMB3C_KEYEXCH", nullptr);
    struct Case {
        const char *what;
        std::vector<uint8_t> ti, want;
    } cases[] = {
        {"server flags", cat({kDomainAv, av(6, unhex("01000000")), av(7, u64le(kServerTime)), kEol}),
         cat({kDomainAv, av(7, u64le(kServerTime)), av(6, unhex("03000000")), kCb, kEol})},
        {"empty", {}, cat({av(6, unhex("02000000")), av(7, u64le(kNowFt)), kCb, kEol})},
        {"no EOL at the end", cat({kDomainAv}),
         cat({kDomainAv, av(6, unhex("02000000")), av(7, u64le(kNowFt)), kCb, kEol})},
        {"pairs after EOL ignored", cat({kDomainAv, kEol, kServerAv}),
         cat({kDomainAv, av(6, unhex("02000000")), av(7, u64le(kNowFt)), kCb, kEol})},
        {"server's target name and bindings dropped",
         cat({kDomainAv, av(9, unhex("78007800")), av(10, std::vector<uint8_t>(16, 0x11)), kEol}),
         cat({kDomainAv, av(6, unhex("02000000")), av(7, u64le(kNowFt)), kCb, kEol})},
    };
    for (const auto &c : cases) {
        vd3c_type2 t2 = parsed(challenge(c.ti));
        uint8_t key[16];
        std::vector<uint8_t> m = build3(t2, "Password", key);
        std::vector<uint8_t> nt = payload(m, 20);
        ASSERT_GE(nt.size(), 16u + 28 + 4) << c.what;
        EXPECT_EQ(hex(&nt[16 + 28], nt.size() - 16 - 28 - 4), hex(c.want)) << c.what;
    }
    // A pair running past the field makes the CHALLENGE malformed; a record
    // holding such pairs all the same fails the build.
    std::vector<uint8_t> bad = kDomainAv;
    bad[2] = 0x20;
    std::vector<uint8_t> msg = challenge(bad);
    vd3c_type2 t2;
    EXPECT_EQ(vd3c_ntlm_parse_type2(msg.data(), msg.size(), &t2), -1);
    t2 = parsed(challenge(kDomainAv));
    memcpy(t2.target_info, bad.data(), bad.size());
    uint8_t key[16];
    vd3c_buf b = {};
    const uint8_t cc[8] = {};
    EXPECT_EQ(vd3c_ntlm_build_type3_ex(&t2, "", "u", "p", 0, cc, nullptr, &b, key), -1);
    EXPECT_EQ(b.n, 0u);
    vd3c_buf_free(&b);
}

// Key exchange: the MIC and the signature use the exported key.
TEST(NtlmV2, KeyExchangeMicUsesTheExportedKey)
{
    sec::EnvGuard g("VDSMB3C_KEYEXCH", "1");
    std::vector<uint8_t> ch = challenge(cat({kDomainAv, av(7, u64le(kServerTime)), kEol}));
    vd3c_type2 t2 = parsed(ch);
    uint8_t xkey[16], key[16];
    memset(xkey, 0x55, 16);
    std::vector<uint8_t> m = build3(t2, "Password", key, xkey);
    EXPECT_EQ(vd3c_r32(&m[60]), 0xE2888215u);
    EXPECT_EQ(hex(key, 16), hex(xkey, 16));
    EXPECT_EQ(payload(m, 52).size(), 16u);
    EXPECT_EQ(hex(&m[72], 16), mic_of(xkey, type1(), ch, m));
}

// No MIC where it cannot or must not be: a CHALLENGE not kept as received,
// the anonymous logon, and the historical messages.
TEST(NtlmV2, NoMicCases)
{
    sec::EnvGuard g("VDSMB3C_KEYEXCH", nullptr);
    std::vector<uint8_t> ch = challenge(cat({kDomainAv, av(7, u64le(kServerTime)), kEol}));
    vd3c_type2 t2 = parsed(ch);
    uint8_t key[16];

    vd3c_type2 noraw = t2;
    noraw.raw_len = 0;
    std::vector<uint8_t> m = build3(noraw, "Password", key);
    EXPECT_EQ(vd3c_ntlm_type3_has_mic(m.data(), m.size()), 0);
    EXPECT_EQ(hex(&m[72], 16), std::string(32, '0'));
    std::vector<uint8_t> nt = payload(m, 20);
    EXPECT_EQ(hex(&nt[16 + 28], nt.size() - 16 - 28 - 4),
              hex(cat({kDomainAv, av(7, u64le(kServerTime)), kCb, kEol})));

    m = build3(t2, "", key); // anonymous
    EXPECT_EQ(vd3c_r32(&m[60]), 0xA2008A11u);
    EXPECT_EQ(fld(m, 12).len, 0u);
    EXPECT_EQ(fld(m, 20).len, 0u);
    EXPECT_EQ(hex(&m[72], 16), std::string(32, '0'));
    EXPECT_EQ(vd3c_ntlm_type3_has_mic(m.data(), m.size()), 0);

    sec::EnvGuard legacy("VDSMB3C_NTLM_LEGACY", "1");
    m = build3(t2, "Password", key);
    EXPECT_EQ(vd3c_r32(&m[60]), 0xA0088611u);
    EXPECT_EQ(fld(m, 20).off, 64u);
    EXPECT_EQ(vd3c_ntlm_type3_has_mic(m.data(), m.size()), 0);
}

// The mechListMIC: NTLMSSP_MESSAGE_SIGNATURE over the mechTypes, recomputed
// from MS-NLMP 3.4.4.2 and 3.4.5.2, with and without key exchange.
TEST(NtlmV2, SpnegoMechListMic)
{
    const std::vector<uint8_t> mech_types = unhex("300c060a2b06010401823702020a");
    const std::vector<uint8_t> k = unhex("000102030405060708090a0b0c0d0e0f");
    auto md5 = [](const std::vector<uint8_t> &d) {
        uint8_t o[16];
        vd3c_md5(d.data(), d.size(), o);
        return std::vector<uint8_t>(o, o + 16);
    };
    std::string cs = "session key to client-to-server signing key magic constant";
    std::string cz = "session key to client-to-server sealing key magic constant";
    std::vector<uint8_t> signkey = md5(cat({k, std::vector<uint8_t>(cs.begin(), cs.end() + 1)}));
    std::vector<uint8_t> sealkey = md5(cat({k, std::vector<uint8_t>(cz.begin(), cz.end() + 1)}));
    std::string cks = hmac_md5(signkey, cat({unhex("00000000"), mech_types})).substr(0, 16);
    uint8_t out[16];
    vd3c_ntlm_sign(k.data(), 0xA2088215u, 0, 0, mech_types.data(), mech_types.size(), out);
    EXPECT_EQ(hex(out, 16), "01000000" + cks + "00000000");
    std::vector<uint8_t> rc = unhex(cks);
    vd3c_rc4_ctx r;
    vd3c_rc4_init(&r, sealkey.data(), 16);
    vd3c_rc4(&r, rc.data(), 8);
    vd3c_ntlm_sign(k.data(), 0xE2088215u, 0, 0, mech_types.data(), mech_types.size(), out);
    EXPECT_EQ(hex(out, 16), "01000000" + hex(rc) + "00000000");

    // The token: NegTokenResp { responseToken, mechListMIC }; read back, the
    // responseToken is the AUTHENTICATE.
    sec::EnvGuard g("VDSMB3C_KEYEXCH", nullptr);
    vd3c_type2 t2 = parsed(challenge(cat({kDomainAv, kEol})));
    uint8_t key[16];
    std::vector<uint8_t> m = build3(t2, "Password", key);
    vd3c_buf b = {};
    ASSERT_EQ(vd3c_spnego_wrap_type3_mic(m.data(), m.size(), key, &b), 0);
    std::vector<uint8_t> tok = sec::take(b);
    vd3c_ntlm_sign(key, vd3c_r32(&m[60]), 0, 0, mech_types.data(), mech_types.size(), out);
    EXPECT_EQ(hex(tok.data() + tok.size() - 20, 20), "a3120410" + hex(out, 16));
    const uint8_t *nt = nullptr;
    size_t nl = 0;
    int raw = 0;
    ASSERT_EQ(vd3c_spnego_unwrap_resp(tok.data(), tok.size(), &nt, &nl, &raw), 0);
    EXPECT_EQ(hex(nt, nl), hex(m));
    // Without a MIC in the AUTHENTICATE, the plain token.
    sec::EnvGuard legacy("VDSMB3C_NTLM_LEGACY", "1");
    m = build3(t2, "Password", key);
    std::vector<uint8_t> plain, withmic;
    b = {};
    vd3c_spnego_wrap_type3(m.data(), m.size(), &b);
    plain = sec::take(b);
    b = {};
    vd3c_spnego_wrap_type3_mic(m.data(), m.size(), key, &b);
    withmic = sec::take(b);
    EXPECT_EQ(hex(withmic), hex(plain));
}

// The fake server's verifier accepts the message with its MIC, refuses a
// MIC with a flipped bit, over other messages, or with the messages
// unknown, and still accepts the historical message.
TEST(NtlmV2, VerifierChecksTheMic)
{
    sec::EnvGuard g("VDSMB3C_KEYEXCH", nullptr);
    std::vector<uint8_t> ch = challenge(cat({kDomainAv, av(7, u64le(kServerTime)), kEol}));
    vd3c_type2 t2 = parsed(ch);
    memcpy(g_srv.challenge, t2.challenge, 8);
    std::vector<uint8_t> t1 = type1();
    uint8_t ckey[16], skey[16];
    std::vector<uint8_t> m = build3(t2, "Password", ckey);
    auto verify = [&](const std::vector<uint8_t> &msg, const std::vector<uint8_t> &a,
                      const std::vector<uint8_t> &c) {
        return vd3c_ntlm_verify_type3_msgs(g_srv.challenge, msg.data(), msg.size(), "User",
                                           "Password", a.empty() ? nullptr : a.data(), a.size(),
                                           c.empty() ? nullptr : c.data(), c.size(), skey);
    };
    EXPECT_EQ(verify(m, t1, ch), 0);
    EXPECT_EQ(hex(skey, 16), hex(ckey, 16));
    std::vector<uint8_t> bad = m;
    bad[72] ^= 1;
    EXPECT_EQ(verify(bad, t1, ch), 1);
    std::vector<uint8_t> other1 = t1;
    other1[39] ^= 1;
    EXPECT_EQ(verify(m, other1, ch), 1);
    EXPECT_EQ(verify(m, {}, ch), 1);
    EXPECT_EQ(verify(m, t1, {}), 1);

    // Through the kept messages, as the fake server calls it.
    vd3c_ntlm_srv_keep(&g_srv, 1, t1.data(), t1.size());
    vd3c_ntlm_srv_keep(&g_srv, 2, ch.data(), ch.size());
    EXPECT_EQ(vd3c_ntlm_verify_type3(&g_srv, m.data(), m.size(), "User", "Password", skey), 0);
    vd3c_ntlm_test_corrupt_mic(1);
    std::vector<uint8_t> flipped = build3(t2, "Password", ckey);
    vd3c_ntlm_test_corrupt_mic(0);
    EXPECT_EQ(hex(&flipped[73], 15), hex(&m[73], 15));
    EXPECT_EQ(flipped[72], m[72] ^ 1);
    EXPECT_EQ(
        vd3c_ntlm_verify_type3(&g_srv, flipped.data(), flipped.size(), "User", "Password", skey),
        1);
    vd3c_ntlm_srv_keep(&g_srv, 1, nullptr, 0);
    EXPECT_EQ(vd3c_ntlm_verify_type3(&g_srv, m.data(), m.size(), "User", "Password", skey), 1);

    sec::EnvGuard legacy("VDSMB3C_NTLM_LEGACY", "1");
    std::vector<uint8_t> old = build3(t2, "Password", ckey);
    EXPECT_EQ(vd3c_ntlm_verify_type3(&g_srv, old.data(), old.size(), "User", "Password", skey), 0);
    EXPECT_EQ(hex(skey, 16), hex(ckey, 16));
    vd3c_ntlm_srv_keep(&g_srv, 2, nullptr, 0);
}

// The NegTokenInit's mechToken, as the fake server takes the NEGOTIATE out.
TEST(NtlmV2, NegotiateOutOfNegTokenInit)
{
    std::vector<uint8_t> t1 = type1();
    vd3c_buf b = {};
    ASSERT_EQ(vd3c_spnego_wrap_type1(t1.data(), t1.size(), &b), 0);
    std::vector<uint8_t> tok = sec::take(b);
    const uint8_t *p = nullptr;
    size_t n = 0;
    ASSERT_EQ(vd3c_spnego_unwrap_init(tok.data(), tok.size(), &p, &n), 0);
    EXPECT_EQ(hex(p, n), hex(t1));
    ASSERT_EQ(vd3c_spnego_unwrap_init(t1.data(), t1.size(), &p, &n), 0); // bare
    EXPECT_EQ(n, t1.size());
    for (size_t cut = 0; cut < tok.size(); cut++)
        EXPECT_EQ(vd3c_spnego_unwrap_init(tok.data(), cut, &p, &n), -1) << cut;
}

namespace {

// An AUTHENTICATE built as a session builds it (random client challenge,
// the NEGOTIATE rebuilt for the MIC) with the names given.
std::vector<uint8_t> build3_named(const vd3c_type2 &t2, const vd3c_ntlm_names *names,
                                  uint8_t key[16], unsigned form = 0)
{
    uint8_t nth[16];
    EXPECT_EQ(vd3c_ntlm_nt_hash("Password", nth), 0);
    vd3c_buf b = {};
    EXPECT_EQ(vd3c_ntlm_build_type3_nt_form(&t2, form, names, "Domain", "User", nth, kNow, &b, key),
              0);
    return sec::take(b);
}

// The AV pairs of an AUTHENTICATE's NTLMv2 client challenge, up to MsvAvEOL.
std::vector<std::pair<unsigned, std::vector<uint8_t>>> pairs_of(const std::vector<uint8_t> &m)
{
    std::vector<uint8_t> nt = payload(m, 20);
    std::vector<std::pair<unsigned, std::vector<uint8_t>>> r;
    for (size_t pos = 16 + 28; pos + 4 <= nt.size();) {
        unsigned id = vd3c_r16(&nt[pos]), len = vd3c_r16(&nt[pos + 2]);
        if (id == 0 || pos + 4 + len > nt.size())
            break;
        r.emplace_back(id, std::vector<uint8_t>(nt.begin() + pos + 4, nt.begin() + pos + 4 + len));
        pos += 4 + len;
    }
    return r;
}

std::vector<uint8_t> pair_value(const std::vector<uint8_t> &m, unsigned id, int *count)
{
    std::vector<uint8_t> v;
    *count = 0;
    for (const auto &p : pairs_of(m))
        if (p.first == id) {
            v = p.second;
            ++*count;
        }
    return v;
}

} // namespace

// MsvAvTargetName "cifs/<host>" for the host the caller named (a name or an
// address, up to a DNS name's 255 bytes; none for a longer or unnamed one),
// MsvAvChannelBindings of zeros once, the Workstation field this machine's
// NetBIOS name or the one given, and the MIC over the message as changed.
TEST(NtlmV2, TargetNameChannelBindingsAndWorkstation)
{
    sec::EnvGuard g("VDSMB3C_KEYEXCH", nullptr);
    std::vector<uint8_t> ch = challenge(cat({kDomainAv, av(7, u64le(kServerTime)), kEol}));
    vd3c_type2 t2 = parsed(ch);
    char own[16];
    vd3c_ntlm_workstation(nullptr, own);
    const std::string long_host = std::string(251, 'h') + ".com"; // 255 bytes
    const std::string too_long = "x" + long_host;
    struct Case {
        const char *what;
        const char *workstation, *host;
        std::string want_ws, want_target; // want_target "": no MsvAvTargetName
    } cases[] = {
        {"a name", nullptr, "nas.example", own, "cifs/nas.example"},
        {"an address", "", "192.0.2.7", own, "cifs/192.0.2.7"},
        {"an IPv6 address", nullptr, "::1", own, "cifs/::1"},
        {"the workstation given, upper-cased", "media-pc_2", "nas", "MEDIA-PC_2", "cifs/nas"},
        {"a workstation not a NetBIOS name: the host's", "media pc", "nas", own, "cifs/nas"},
        {"255 bytes", nullptr, long_host.c_str(), own, "cifs/" + long_host},
        {"256 bytes: no target", nullptr, too_long.c_str(), own, ""},
        {"not UTF-8: no target", nullptr, "n\xff", own, ""},
        {"no host", nullptr, nullptr, own, ""},
    };
    for (const auto &c : cases) {
        const vd3c_ntlm_names names = {c.workstation, c.host};
        uint8_t key[16], skey[16];
        std::vector<uint8_t> m = build3_named(t2, &names, key);
        EXPECT_EQ(payload(m, 44), sec::u16(c.want_ws)) << c.what;
        int n = 0;
        std::vector<uint8_t> tn = pair_value(m, 9, &n);
        EXPECT_EQ(n, c.want_target.empty() ? 0 : 1) << c.what;
        EXPECT_EQ(hex(tn), hex(sec::u16(c.want_target))) << c.what;
        std::vector<uint8_t> cb = pair_value(m, 10, &n);
        EXPECT_EQ(n, 1) << c.what;
        EXPECT_EQ(hex(cb), std::string(32, '0')) << c.what;
        // The last pairs, in Windows' order: flags, bindings, target name.
        auto all = pairs_of(m);
        ASSERT_GE(all.size(), 3u) << c.what;
        EXPECT_EQ(all[all.size() - (c.want_target.empty() ? 2 : 3)].first, 6u) << c.what;
        // The MIC covers the AUTHENTICATE as built: the verifier takes it,
        // and refuses it with the target name changed.
        std::vector<uint8_t> t1 = type1();
        EXPECT_EQ(vd3c_ntlm_verify_type3_msgs(t2.challenge, m.data(), m.size(), "User", "Password",
                                              t1.data(), t1.size(), ch.data(), ch.size(), skey),
                  0)
            << c.what;
        EXPECT_EQ(hex(skey, 16), hex(key, 16)) << c.what;
        if (!c.want_target.empty()) {
            std::vector<uint8_t> edited = m;
            size_t at = fld(m, 20).off;
            for (size_t i = at; i + 10 <= edited.size(); i++)
                if (memcmp(&edited[i], sec::u16("cifs/").data(), 10) == 0) {
                    edited[i] = 'C';
                    break;
                }
            EXPECT_NE(vd3c_ntlm_verify_type3_msgs(t2.challenge, edited.data(), edited.size(),
                                                  "User", "Password", t1.data(), t1.size(),
                                                  ch.data(), ch.size(), skey),
                      0)
                << c.what;
        }
    }
    // The historical messages carry the server's pairs alone, and the
    // machine's workstation name too.
    const vd3c_ntlm_names names = {"OLDBOX", "nas"};
    uint8_t key[16];
    std::vector<uint8_t> m = build3_named(t2, &names, key, VD3C_NTLM_FORM_LEGACY);
    EXPECT_EQ(payload(m, 44), sec::u16("OLDBOX"));
    int n = 0;
    (void)pair_value(m, 9, &n);
    EXPECT_EQ(n, 0);
    (void)pair_value(m, 10, &n);
    EXPECT_EQ(n, 0);
}

// The NetBIOS name of this machine: a given name is taken when it is one
// (1 to 15 letters, digits, "-", "_"), else the host name's first label,
// upper-cased, other bytes made "-", cut to 15.
TEST(NtlmV2, WorkstationName)
{
    const struct {
        const char *s;
        int valid;
    } cases[] = {{"A", 1},      {"media-pc", 1},         {"ABCDEFGHIJKLMNO", 1}, {"ABCDEFGHIJKLMNOP", 0},
                 {"", 0},       {"with space", 0},       {"dot.ted", 0},         {"back\\slash", 0},
                 {"caf\xc3\xa9", 0}, {"under_score9", 1}};
    for (const auto &c : cases) {
        EXPECT_EQ(vd3c_ntlm_workstation_valid(c.s), c.valid) << c.s;
        char out[16];
        vd3c_ntlm_workstation(c.s, out);
        EXPECT_LE(strlen(out), 15u);
        if (c.valid) {
            std::string up = c.s;
            for (char &ch : up)
                ch = (char)toupper((unsigned char)ch);
            EXPECT_EQ(std::string(out), up);
        }
    }
    EXPECT_EQ(vd3c_ntlm_workstation_valid(nullptr), 0);
    char host[256] = "";
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    std::string want;
    for (size_t i = 0; host[i] && host[i] != '.' && want.size() < 15; i++) {
        char c = host[i];
        bool ok = isalnum((unsigned char)c) || c == '-' || c == '_';
        want += ok ? (char)toupper((unsigned char)c) : '-';
    }
    if (want.empty())
        want = "VDSMB3C";
    char out[16];
    vd3c_ntlm_workstation(nullptr, out);
    EXPECT_EQ(std::string(out), want);
}
