// NTLMv2 client messages: the MS-NLMP 4.2.4 example, NEGOTIATE bytes,
// CHALLENGE limits and prefixes, AUTHENTICATE layout for password, empty
// password, guest and key exchange. The byte-exact layouts here are those of
// the historical messages, which VDSMB3C_NTLM_LEGACY keeps sending; the
// MS-NLMP messages sent by default are tested in ntlm_v2_test.cpp.
//
// Expected NTLM values are those printed in MS-NLMP 4.2.4 (NTLMv2
// authentication: user "User", domain "Domain", password "Password", server
// challenge 0123456789abcdef, client challenge aaaaaaaaaaaaaaaa, time 0,
// random session key 55 x 16); they were recomputed independently with the
// python3 script recorded in tests/vd3c_wire/signing_test.cpp, whose output
// was:
//   NT hash      a4f49c406510bdcab6824ee7c30fd852
//   NTOWFv2      0c868a403bfd7a93a3001ef22ef02e3f
//   NTProofStr   68cd0ab851e51c96aabc927bebef6a1c
//   SessionBase  8de40ccadbc14a82f15cb0ad0de95ca3
//   EncRandKey   c5dad2544fc9799094ce1ce90bc9d03e
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "../vd3c_wire/sec_util.h"
#include "vd3c_ntlm/ntlm_internal.h"

using sec::hex;
using sec::unhex;

namespace {

// MsvAvNbDomainName "Domain", MsvAvNbComputerName "Server", MsvAvEOL.
const char *kNlmpTargetInfo = "02000c0044006f006d00610069006e00"
                              "01000c005300650072007600650072000000"
                              "0000";
// Unix seconds whose FILETIME is 0, the time of the MS-NLMP example.
const long long kFiletimeZero = -11644473600LL;

// The struct is filled by hand instead of being parsed, so members not set here stay zero, raw_len
// included.
vd3c_type2 nlmp_type2()
{
    vd3c_type2 t = {};
    std::vector<uint8_t> ch = unhex("0123456789abcdef");
    memcpy(t.challenge, ch.data(), 8);
    std::vector<uint8_t> ti = unhex(kNlmpTargetInfo);
    // The sample decodes to 36 bytes: 16 for the domain pair, 16 for the computer pair and 4 for
    // the terminator. A longer sample must still fit target_info.
    memcpy(t.target_info, ti.data(), ti.size());
    t.target_info_len = (unsigned)ti.size();
    // Bit 0x40000000 (KEY_EXCH) is granted here; the test of an ungranted exchange has to clear
    // it.
    t.flags = 0xe28a8233u;
    return t;
}

struct F {
    unsigned len, maxlen, off;
};

// Reads the 8-byte descriptor at a fixed header position: 16-bit length, 16-bit maximum length,
// 32-bit offset from the start of the message. The caller makes sure that at + 8 bytes exist.
F field(const std::vector<uint8_t> &m, size_t at)
{
    return F{vd3c_r16(&m[at]), vd3c_r16(&m[at + 2]), vd3c_r32(&m[at + 4])};
}

// Copies the bytes a descriptor points to. Offset and length are taken as they stand, so the
// message must really hold them.
std::vector<uint8_t> payload(const std::vector<uint8_t> &m, size_t at)
{
    F f = field(m, at);
    return std::vector<uint8_t>(m.begin() + f.off, m.begin() + f.off + f.len);
}

using sec::u16;

// A CHALLENGE message of n bytes (n >= 48) with its TargetInfo at ti_off.
std::vector<uint8_t> challenge_msg(size_t n, unsigned ti_len, unsigned ti_off)
{
    std::vector<uint8_t> m(n, 0);
    memcpy(m.data(), "NTLMSSP", 8);
    vd3c_put32(&m[8], 2);
    vd3c_put32(&m[20], 0xe28a8235u);
    for (int i = 0; i < 8; i++)
        m[24 + i] = (uint8_t)(0xc0 + i);
    if (n >= 48) {
        vd3c_put16(&m[40], ti_len);
        vd3c_put16(&m[42], ti_len);
        vd3c_put32(&m[44], ti_off);
    }
    // TargetInfo: one MsvAvNbDomainName filling the field but for MsvAvEOL
    // (or MsvAvEOL alone), as far as the message holds it.
    std::vector<uint8_t> ti(ti_len, 0);
    if (ti_len >= 8) {
        vd3c_put16(&ti[0], 2);
        vd3c_put16(&ti[2], (unsigned)(ti_len - 8));
        for (size_t i = 4; i < ti_len - 4; i++)
            ti[i] = (uint8_t)i;
    }
    for (size_t i = 0; i < ti_len && (size_t)ti_off + i < n; i++)
        m[ti_off + i] = ti[i];
    return m;
}

// Fixes the client challenge and, by default, the time, so the same inputs give the same bytes and
// can be compared with recorded values. The default time gives FILETIME 0: -11644473600 * 10^7 +
// 116444736000000000 = 0.
std::vector<uint8_t> build3(const vd3c_type2 &t2, const char *dom, const char *user,
                            const char *pass, uint8_t key[16], const uint8_t *xkey = nullptr,
                            long long now = kFiletimeZero)
{
    const uint8_t cc[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
    vd3c_buf b = {};
    // EXPECT and not ASSERT, because a fatal gtest assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(vd3c_ntlm_build_type3_ex(&t2, dom, user, pass, now, cc, xkey, &b, key), 0);
    EXPECT_EQ(b.oom, 0);
    return sec::take(b);
}

// Offsets chain from 64 without gaps in payload order.
void expect_chained(const std::vector<uint8_t> &m)
{
    // Header positions of the NT response, domain, user, workstation and session key descriptors.
    // The order must match the payload order, as each expected offset is the sum of the lengths
    // before it.
    size_t at[] = {20, 28, 36, 44, 52};
    // The fixed header ends here: the flags take bytes 60 to 63.
    size_t off = 64;
    for (size_t a : at) {
        F f = field(m, a);
        EXPECT_EQ(f.off, off) << "field at " << a;
        EXPECT_EQ(f.len, f.maxlen);
        off += f.len;
    }
    // Catches stray bytes after the last field.
    EXPECT_EQ(off, m.size());
    // The LM response is absent, and its descriptor is zero even in the offset, so it cannot take
    // part in the chain.
    F lm = field(m, 12);
    EXPECT_EQ(lm.len + lm.maxlen + lm.off, 0u);
}

} // namespace

TEST(NtlmVectors, Nlmp424Hashes)
{
    uint8_t nt[16], v2[16];
    vd3c_ntlm_hashes_dom("User", "Domain", "Password", nt, v2);
    EXPECT_EQ(hex(nt, 16), "a4f49c406510bdcab6824ee7c30fd852");
    EXPECT_EQ(hex(v2, 16), "0c868a403bfd7a93a3001ef22ef02e3f");
    // The user is upper-cased, so any letter case gives the same hash.
    uint8_t nt2[16], v22[16];
    vd3c_ntlm_hashes_dom("uSeR", "Domain", "Password", nt2, v22);
    EXPECT_EQ(hex(v22, 16), hex(v2, 16));
}

TEST(NtlmVectors, Nlmp424Authenticate)
{
    sec::EnvGuard legacy("VDSMB3C_NTLM_LEGACY", "1");
    sec::EnvGuard g("VDSMB3C_KEYEXCH", nullptr);
    vd3c_type2 t2 = nlmp_type2();
    uint8_t key[16];
    std::vector<uint8_t> m = build3(t2, "Domain", "User", "Password", key);
    EXPECT_EQ(hex(key, 16), "8de40ccadbc14a82f15cb0ad0de95ca3");
    ASSERT_GE(m.size(), 64u);
    EXPECT_EQ(hex(m.data(), 12), "4e544c4d5353500003000000");
    EXPECT_EQ(vd3c_r32(&m[60]), 0xA0088611u);
    expect_chained(m);

    std::vector<uint8_t> ntr = payload(m, 20);
    ASSERT_EQ(ntr.size(), 16u + 28 + t2.target_info_len + 4);
    EXPECT_EQ(hex(ntr.data(), 16), "68cd0ab851e51c96aabc927bebef6a1c");
    std::string blob = hex(ntr.data() + 16, ntr.size() - 16);
    EXPECT_EQ(blob, std::string("0101000000000000") + "0000000000000000" + "aaaaaaaaaaaaaaaa" +
                        "00000000" + kNlmpTargetInfo + "00000000");
    EXPECT_EQ(payload(m, 28), u16("Domain"));
    EXPECT_EQ(payload(m, 36), u16("User")); // sent as given, not upper-cased
    char ws[16];
    vd3c_ntlm_workstation(nullptr, ws);
    EXPECT_EQ(payload(m, 44), u16(ws)); // this machine's NetBIOS name
    EXPECT_EQ(field(m, 52).len, 0u);
}

TEST(NtlmVectors, Nlmp424KeyExchange)
{
    sec::EnvGuard legacy("VDSMB3C_NTLM_LEGACY", "1");
    sec::EnvGuard g("VDSMB3C_KEYEXCH", "1");
    vd3c_type2 t2 = nlmp_type2();
    uint8_t xkey[16];
    memset(xkey, 0x55, 16);
    uint8_t key[16];
    std::vector<uint8_t> m = build3(t2, "Domain", "User", "Password", key, xkey);
    // The flags without key exchange, 0xA0088611, plus 0x40000000.
    EXPECT_EQ(vd3c_r32(&m[60]), 0xE0088611u);
    expect_chained(m);
    EXPECT_EQ(hex(payload(m, 52)), "c5dad2544fc9799094ce1ce90bc9d03e");
    EXPECT_EQ(hex(key, 16), hex(xkey, 16)); // the exported key replaces the base key
    // The proof covers the server challenge and the blob, not the session key, so it is the same
    // as without key exchange.
    EXPECT_EQ(hex(payload(m, 20).data(), 16), "68cd0ab851e51c96aabc927bebef6a1c");
}

TEST(Ntlm, KeyExchangeOnlyWhenAskedAndGranted)
{
    sec::EnvGuard legacy("VDSMB3C_NTLM_LEGACY", "1");
    sec::EnvGuard g("VDSMB3C_KEYEXCH", "1");
    vd3c_buf b = {};
    ASSERT_EQ(vd3c_ntlm_build_type1(&b), 0);
    EXPECT_EQ(vd3c_r32(sec::take(b).data() + 12), 0xE0080401u); // KEY_EXCH requested
    // A CHALLENGE that does not grant KEY_EXCH gets no EncryptedRandomSessionKey.
    vd3c_type2 t2 = nlmp_type2();
    t2.flags &= ~0x40000000u;
    // A random key is passed although the exchange is not granted; getting the base key back shows
    // that it is ignored.
    uint8_t xkey[16], key[16];
    memset(xkey, 0x55, 16);
    std::vector<uint8_t> m = build3(t2, "Domain", "User", "Password", key, xkey);
    EXPECT_EQ(vd3c_r32(&m[60]), 0xA0088611u);
    EXPECT_EQ(field(m, 52).len, 0u);
    EXPECT_EQ(hex(key, 16), "8de40ccadbc14a82f15cb0ad0de95ca3"); // the session base key
}

TEST(Ntlm, NegotiateMessageBytes)
{
    sec::EnvGuard legacy("VDSMB3C_NTLM_LEGACY", "1");
    vd3c_buf b = {};
    EXPECT_EQ(vd3c_ntlm_build_type1(&b), 0);
    // The flags 010408a0 are 0xA0080401 in little-endian order, which holds while VDSMB3C_KEYEXCH
    // is unset; the two zero runs are the empty domain and workstation descriptors.
    EXPECT_EQ(hex(sec::take(b)),
              "4e544c4d53535000" "01000000" "010408a0" "0000000000000000" "0000000000000000");
    EXPECT_EQ(vd3c_ntlm_build_type1(nullptr), -1);
}

TEST(Ntlm, ChallengeLimits)
{
    vd3c_type2 t;
    struct Case {
        const char *what;
        size_t n;
        unsigned ti_len, ti_off;
        int want;
    } cases[] = {
        {"40 bytes", 40, 0, 0, -1},
        {"47 bytes", 47, 0, 0, -1},
        {"48 bytes, no TargetInfo", 48, 0, 0, 0},
        {"TargetInfo 2048", 48 + 2048, 2048, 48, 0},
        {"TargetInfo 2049", 48 + 2049, 2049, 48, -1},
        {"TargetInfo offset 0", 100, 8, 0, -1},
        {"TargetInfo passes the end", 100, 8, 93, -1},
        {"TargetInfo ends at the end", 100, 8, 92, 0},
        {"TargetInfo offset huge", 100, 8, 0xfffffff0u, -1},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> m = challenge_msg(c.n, c.ti_len, c.ti_off);
        memset(&t, 0x77, sizeof t);
        EXPECT_EQ(vd3c_ntlm_parse_type2(m.data(), m.size(), &t), c.want) << c.what;
        if (c.want == 0) {
            EXPECT_EQ(t.flags, 0xe28a8235u);
            EXPECT_EQ(hex(t.challenge, 8), "c0c1c2c3c4c5c6c7");
            EXPECT_EQ(t.target_info_len, c.ti_len);
            if (c.ti_len) {
                EXPECT_EQ(0, memcmp(t.target_info, &m[c.ti_off], c.ti_len));
            }
        }
    }
}

// MS-NLMP 2.2.2.1: every AV pair lies inside TargetInfo. One that runs past
// it makes the CHALLENGE malformed (the session setup's protocol error),
// whatever the length of the field.
TEST(Ntlm, ChallengeAvPairsStayInsideTargetInfo)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> ti;
        int want;
    } cases[] = {
        {"one pair and MsvAvEOL", {2, 0, 2, 0, 'D', 0, 0, 0, 0, 0}, 0},
        {"MsvAvEOL alone", {0, 0, 0, 0}, 0},
        {"no MsvAvEOL, the pair ends at the end", {2, 0, 2, 0, 'D', 0}, 0},
        {"bytes after MsvAvEOL are not pairs", {0, 0, 0, 0, 2, 0, 0xff, 0xff}, 0},
        {"the pair's value runs one byte past", {2, 0, 3, 0, 'D', 0}, -1},
        {"the second pair runs past", {2, 0, 2, 0, 'D', 0, 1, 0, 0xff, 0xff, 0, 0}, -1},
        {"a pair header cut short", {2, 0, 2, 0, 'D', 0, 0, 0}, -1},
        {"three bytes", {0, 0, 0}, -1},
        {"MsvAvEOL with a length past the end", {0, 0, 4, 0}, -1},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> m = challenge_msg(48, 0, 0);
        vd3c_put16(&m[40], (unsigned)c.ti.size());
        vd3c_put16(&m[42], (unsigned)c.ti.size());
        vd3c_put32(&m[44], 48);
        m.insert(m.end(), c.ti.begin(), c.ti.end());
        vd3c_type2 t;
        EXPECT_EQ(vd3c_ntlm_parse_type2(m.data(), m.size(), &t), c.want) << c.what;
    }
}

TEST(Ntlm, ChallengeRejectsEveryPrefixAndBadHeaders)
{
    // TargetInfo ends exactly at byte 108, so each shorter prefix cuts either the 48-byte header
    // or the field.
    std::vector<uint8_t> m = challenge_msg(48 + 60, 60, 48);
    vd3c_type2 t;
    // The unchanged message must parse first; otherwise the rejections below would prove nothing.
    ASSERT_EQ(vd3c_ntlm_parse_type2(m.data(), m.size(), &t), 0);
    for (size_t n = 0; n < m.size(); n++)
        EXPECT_EQ(vd3c_ntlm_parse_type2(m.data(), n, &t), -1) << n;
    std::vector<uint8_t> bad = m;
    // Byte 7 is the signature's NUL, so the comparison has to cover all eight bytes.
    bad[7] = 'X';
    EXPECT_EQ(vd3c_ntlm_parse_type2(bad.data(), bad.size(), &t), -1);
    bad = m;
    // Message type 3 in place of 2, with the signature intact again.
    bad[8] = 3;
    EXPECT_EQ(vd3c_ntlm_parse_type2(bad.data(), bad.size(), &t), -1);
    EXPECT_EQ(vd3c_ntlm_parse_type2(nullptr, 100, &t), -1);
    EXPECT_EQ(vd3c_ntlm_parse_type2(m.data(), m.size(), nullptr), -1);
}

TEST(Ntlm, HashesUpperCaseOnlyTheUser)
{
    // NTLMv2 hash for alice in Dom: HMAC-MD5(MD4(UTF-16LE password),
    // UTF-16LE "ALICEDom").
    uint8_t nt[16], v2[16], want_nt[16], want_v2[16];
    std::vector<uint8_t> pw = u16("s3cret"), id = u16("ALICEDom");
    vd3c_md4(pw.data(), pw.size(), want_nt);
    vd3c_hmacmd5(want_nt, 16, id.data(), id.size(), want_v2);
    vd3c_ntlm_hashes_dom("alice", "Dom", "s3cret", nt, v2);
    EXPECT_EQ(hex(nt, 16), hex(want_nt, 16));
    EXPECT_EQ(hex(v2, 16), hex(want_v2, 16));
    // NULL domain counts as empty; vd3c_ntlm_hashes has an empty domain.
    uint8_t a[16], b[16], c[16], d[16];
    vd3c_ntlm_hashes_dom("alice", nullptr, "s3cret", a, b);
    vd3c_ntlm_hashes("alice", "s3cret", c, d);
    EXPECT_EQ(hex(b, 16), hex(d, 16));
    std::vector<uint8_t> id2 = u16("ALICE");
    // Comparing the two functions only shows that they agree; this ties the empty-domain result to
    // a value computed separately.
    vd3c_hmacmd5(want_nt, 16, id2.data(), id2.size(), want_v2);
    EXPECT_EQ(hex(d, 16), hex(want_v2, 16));
}

TEST(Ntlm, LongUserAndDomainBothEnterTheHash)
{
    // 100 + 100 characters: both parts of the identity are hashed.
    std::string user(100, 'u'), dom(100, 'D');
    std::string upper(100, 'U');
    std::vector<uint8_t> pw = u16("pw"), id = u16(upper + dom);
    uint8_t nt[16], want[16], v2[16];
    // nt serves first as the HMAC key for the expected value and is then overwritten by the call
    // under test, so want has to be computed before that call.
    vd3c_md4(pw.data(), pw.size(), nt);
    vd3c_hmacmd5(nt, 16, id.data(), id.size(), want);
    vd3c_ntlm_hashes_dom(user.c_str(), dom.c_str(), "pw", nt, v2);
    EXPECT_EQ(hex(v2, 16), hex(want, 16));
}

TEST(Ntlm, EmptyPasswordIsAnonymousEvenWithKeyExchange)
{
    sec::EnvGuard legacy("VDSMB3C_NTLM_LEGACY", "1");
    sec::EnvGuard g("VDSMB3C_KEYEXCH", "1");
    vd3c_type2 t2 = nlmp_type2();
    uint8_t key[16];
    std::vector<uint8_t> m = build3(t2, "Dom", "alice", "", key);
    // Against 0xA0088611, bit 0x800 (anonymous) is set, while 0x400 and 0x80000 (extended session
    // security) are cleared. KEY_EXCH is missing although it was both asked for and granted.
    EXPECT_EQ(vd3c_r32(&m[60]), 0xA0008A11u);
    expect_chained(m);
    EXPECT_EQ(field(m, 20).len, 0u);
    EXPECT_EQ(field(m, 52).len, 0u);
    uint8_t nt[16], v2[16], proof[16], want[16];
    vd3c_ntlm_hashes_dom("alice", "Dom", "", nt, v2);
    // With no NT response there is no blob, so the proof is taken over the server challenge alone;
    // the session key is then derived from it in the usual way.
    vd3c_hmacmd5(v2, 16, t2.challenge, 8, proof);
    vd3c_hmacmd5(v2, 16, proof, 16, want);
    EXPECT_EQ(hex(key, 16), hex(want, 16));
}

TEST(Ntlm, GuestHasEmptyNamesAtTheWorkstationOffset)
{
    sec::EnvGuard legacy("VDSMB3C_NTLM_LEGACY", "1");
    vd3c_type2 t2 = nlmp_type2();
    uint8_t key[16];
    std::vector<uint8_t> m = build3(t2, "", "", "", key);
    expect_chained(m);
    F d = field(m, 28), u = field(m, 36), w = field(m, 44);
    EXPECT_EQ(d.len, 0u);
    EXPECT_EQ(u.len, 0u);
    EXPECT_EQ(d.off, w.off);
    EXPECT_EQ(u.off, w.off);
    EXPECT_EQ(w.off, 64u);
    char ws[16];
    vd3c_ntlm_workstation(nullptr, ws);
    EXPECT_EQ(m.size(), 64u + 2 * strlen(ws));
    // The NULL domain builds the same message.
    uint8_t key2[16];
    EXPECT_EQ(build3(t2, nullptr, "", "", key2), m);
    EXPECT_EQ(hex(key, 16), hex(key2, 16));
}

TEST(Ntlm, ShippedPathDrawsAFreshClientChallengeAndStampsTheTime)
{
    sec::EnvGuard g("VDSMB3C_KEYEXCH", nullptr);
    vd3c_type2 t2 = nlmp_type2();
    std::vector<uint8_t> blobs[2];
    uint8_t keys[2][16];
    for (int i = 0; i < 2; i++) {
        vd3c_buf b = {};
        ASSERT_EQ(vd3c_ntlm_build_type3(&t2, "Domain", "User", "Password", 1700000000LL, &b,
                                        keys[i]),
                  0);
        std::vector<uint8_t> m = sec::take(b);
        // Found through the descriptor, so this does not depend on where the payload starts.
        blobs[i] = payload(m, 20);
        // The time lies 8 bytes into the blob, after the 16-byte proof. The sample TargetInfo has
        // no timestamp, so the caller's time is used: 17000000000000000 + 116444736000000000 =
        // 133444736000000000.
        EXPECT_EQ(vd3c_r64(&blobs[i][16 + 8]), 1700000000ULL * 10000000ULL + 116444736000000000ULL);
    }
    // The client challenge lies 16 bytes into the blob. It enters the proof, and through it the
    // session key, so the keys must differ as well.
    EXPECT_NE(hex(&blobs[0][16 + 16], 8), hex(&blobs[1][16 + 16], 8));
    EXPECT_NE(hex(keys[0], 16), hex(keys[1], 16));
}

TEST(Ntlm, BuildFailures)
{
    vd3c_type2 t2 = nlmp_type2();
    uint8_t key[16];
    vd3c_buf b = {};
    const uint8_t cc[8] = {};
    EXPECT_EQ(vd3c_ntlm_build_type3(nullptr, "", "u", "p", 0, &b, key), -1);
    EXPECT_EQ(vd3c_ntlm_build_type3(&t2, "", nullptr, "p", 0, &b, key), -1);
    EXPECT_EQ(vd3c_ntlm_build_type3(&t2, "", "u", nullptr, 0, &b, key), -1);
    EXPECT_EQ(vd3c_ntlm_build_type3(&t2, "", "u", "p", 0, nullptr, key), -1);
    // A password or user name that is not UTF-8 fails instead of using a
    // zero hash or an empty name.
    EXPECT_EQ(vd3c_ntlm_build_type3_ex(&t2, "", "u", "p\xff", 0, cc, nullptr, &b, key), -1);
    EXPECT_EQ(vd3c_ntlm_build_type3_ex(&t2, "", "u\xc3", "p", 0, cc, nullptr, &b, key), -1);
    vd3c_type2 big = t2;
    big.target_info_len = sizeof big.target_info + 1;
    EXPECT_EQ(vd3c_ntlm_build_type3_ex(&big, "", "u", "p", 0, cc, nullptr, &b, key), -1);
    EXPECT_EQ(b.n, 0u);
    vd3c_buf_free(&b);
}
