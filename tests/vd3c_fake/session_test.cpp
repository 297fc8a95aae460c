// The fake server's NEGOTIATE, SESSION_SETUP and LOGOFF, driven with
// hand-built frames.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fake_frames.h"
#include "vd3c_fake/fake.h"
#include "session_ref.h"

using namespace vd3ct::ff;
using vd3c_fake::F;
using vd3c_fake::st;

namespace {

// Drives the fake server through negotiation, the two-leg logon and logoff, checking both the
// reply bytes and the server's own state. A test sets knobs in F before sending a frame and reads
// the outcome from st afterwards. Where a logon is tested, NEGOTIATE comes first, then the two
// SESSION_SETUP legs and after them tree and file requests, because st carries the dialect, the
// leg and the session key from one frame to the next. Loading the tree again clears the negotiated
// state, so one test can hold several independent runs.
const char *kTree = R"({"users":[{"name":"alice","pass":"pw"},{"name":"bob","pass":"pw2"}],
  "shares":[{"name":"s","root":[{"name":"f","text":"hello"}]}]})";

class FakeSession : public testing::Test {
protected:
    // Next message id for the frames a test builds; neg() and the tests advance it with each use.
    uint64_t mid = 0;
    void load(const char *doc = kTree) { ASSERT_EQ(0, vd3c_fake_load(doc)); }
    void SetUp() override
    {
        load();
        // Set by hand rather than taken from a reply. FinalReplyIsSignedWhenTheSessionHasAKey
        // reads these two values back to choose the signature kind it verifies with.
        vd3ct_ses()->conn.dialect = 0x210;
        vd3ct_ses()->conn.sign_algo = VD3C_SIGN_HMAC;
    }
    // The defaults describe a client with signing enabled but not required (1) that offers 0x44,
    // which is LARGE_MTU 0x04 plus ENCRYPTION 0x40.
    Reply neg(const std::vector<unsigned> &d, unsigned secmode = 1, uint32_t caps = 0x44,
              const std::vector<Ctx> &ctxs = {})
    {
        return send(negotiate(d, secmode, caps, ctxs, mid++));
    }
    // Offers hash 1, ciphers GCM (2) before CCM (1), and signing GMAC (2) before CMAC (1).
    std::vector<Ctx> full_ctxs()
    {
        return {preauth_ctx({1}), cipher_ctx({2, 1}), signing_ctx({2, 1})};
    }
};

// The rows show dialect_3 acting as a ceiling on the 3.x dialects rather than an exact choice:
// with 0x311 allowed, an offer of 0x302 and 0x2FF still yields 0x302. With 0, or with 0x136, which
// lies below 0x300, no 3.x dialect is taken, so {0x300, 0x210} falls back to 0x210 and a purely
// 3.x offer is refused. The order of the offer does not matter.
TEST_F(FakeSession, DialectChoice)
{
    const std::vector<unsigned> all = {0x202, 0x210, 0x300, 0x302, 0x311};
    struct Case {
        int dialect_3;
        // Drops 2.0.2 from the choice; an offer that also holds 2.1 still succeeds.
        int refuse_202;
        std::vector<unsigned> offer;
        unsigned want; // 0: refused
    } cases[] = {
        {0, 0, all, 0x210},
        {0x302, 0, all, 0x302},
        {0x311, 0, all, 0x311},
        {0x300, 0, all, 0x300},
        {0x311, 0, {0x311, 0x210, 0x302}, 0x311},
        {0x311, 0, {0x302, 0x2FF}, 0x302},
        {0, 0, {0x202}, 0x202},
        {0, 1, {0x202}, 0},
        {0, 1, {0x202, 0x210}, 0x210},
        {0, 0, {0x2FF}, 0},
        {0, 0, {0x300, 0x311}, 0},
        {0x136, 0, {0x300, 0x302, 0x311}, 0},
        {0x136, 0, {0x300, 0x210}, 0x210},
        {0x311, 0, {0x100, 0x312, 0xFFFF}, 0},
    };
    for (const Case &c : cases) {
        // Without a reload, st.negotiated from an earlier accepted row would spoil the check for 0
        // in a refused one.
        load();
        F.dialect_3 = c.dialect_3;
        F.refuse_202 = c.refuse_202;
        Reply r = neg(c.offer);
        ASSERT_TRUE(r.nbss_ok);
        if (c.want == 0) {
            EXPECT_EQ(VD3C_ST_NOT_SUPPORTED, r.status) << c.dialect_3;
            // An error reply is the 64-byte header and a 4-byte body whose first field is its
            // size, 4.
            EXPECT_EQ(68u, r.msg.size());
            EXPECT_EQ(4u, r.body16(0));
            EXPECT_EQ(0, st.negotiated);
        } else {
            EXPECT_EQ(0u, r.status);
            EXPECT_EQ(c.want, r.body16(4)) << c.dialect_3;
            EXPECT_EQ((int)c.want, st.dialect);
        }
    }
}

// Each frame breaks one rule: at least one dialect, at most 32, a StructureSize of 36, and a
// dialect list and fixed body that lie wholly inside the frame.
TEST_F(FakeSession, MalformedNegotiateIsNotSupported)
{
    Bytes zero = negotiate({}, 1, 0x44);
    Bytes many = negotiate(std::vector<unsigned>(33, 0x210));
    Bytes ssz = negotiate({0x210});
    // Offset 64 is the first byte after the header, where the body's StructureSize stands.
    s16(ssz, 64, 35);
    Bytes cut = negotiate({0x202, 0x210});
    cut.resize(cut.size() - 1); // the last dialect passes the end
    Bytes header_only = negotiate({0x210});
    header_only.resize(64);
    for (const Bytes *b : {&zero, &many, &ssz, &cut, &header_only}) {
        Reply r = send(*b);
        EXPECT_EQ(VD3C_ST_NOT_SUPPORTED, r.status);
        EXPECT_EQ(68u, r.msg.size());
    }
    // Checked once after the loop, as the frames share one state: a single accepted one would
    // leave it set.
    EXPECT_EQ(0, st.negotiated);
    EXPECT_EQ(0x210u, neg(std::vector<unsigned>(32, 0x210)).body16(4)) << "32 dialects are fine";
}

// body16, body32 and body64 count from the end of the 64-byte header, g16 and g32 from the start
// of the message, so body16(6) and g16(msg, 70) read the same field, the context count.
TEST_F(FakeSession, ReplyLayouts)
{
    Reply r = neg({0x210, 0x202}, 1, 0x04);
    ASSERT_EQ(0u, r.status);
    EXPECT_EQ(132u, r.msg.size()) << "2.1 reply";
    EXPECT_EQ(65u, r.body16(0));
    EXPECT_EQ(1u, r.body16(2)) << "signing enabled, not required";
    EXPECT_EQ(0u, r.body16(6));
    EXPECT_EQ(0x04u, r.body32(24)) << "LARGE_MTU echoed, no ENCRYPTION below 3.0";
    EXPECT_EQ(65536u, r.body32(28));
    EXPECT_EQ(1048576u, r.body32(32));
    EXPECT_EQ(1048576u, r.body32(36));
    // SystemTime is a constant, and FirstLegChallenge expects the same value in the NTLM
    // timestamp.
    EXPECT_EQ(133444736000000000ull, r.body64(40));
    EXPECT_EQ(0u, r.body32(60));
    EXPECT_EQ(VD3C_FLAG_SERVER_TO_REDIR, r.flags);
    // Kept across the reload below, to show that the guid depends on neither the load nor the
    // dialect.
    Bytes guid(r.msg.begin() + 72, r.msg.begin() + 88);

    load();
    F.dialect_3 = 0x311;
    r = neg({0x311}, 2, 0x40, {preauth_ctx({1}, 0x30), cipher_ctx({2}), signing_ctx({2})});
    ASSERT_EQ(0u, r.status);
    // Contexts start on 8-byte boundaries. PREAUTH takes 8 + 38 bytes from 128 and ends at 174, so
    // ENCRYPTION starts at 176; that takes 8 + 4 and ends at 188, so SIGNING starts at 192 and
    // ends at 204, and padding brings the message to 208.
    ASSERT_EQ(208u, r.msg.size()) << "3.1.1 reply";
    EXPECT_EQ(3u, g16(r.msg, 70));
    // The context offset points straight behind the 64-byte header and the 64 fixed body bytes.
    EXPECT_EQ(128u, g32(r.msg, 124));
    EXPECT_EQ(3u, r.body16(2)) << "the client required signing";
    EXPECT_EQ(0x40u, r.body32(24));
    EXPECT_EQ(guid, Bytes(r.msg.begin() + 72, r.msg.begin() + 88)) << "a fixed ServerGuid";
    // PREAUTH: type 1, length 38, SHA-512, the client's salt echoed.
    EXPECT_EQ(1u, g16(r.msg, 128));
    // The 38 data bytes are hash count, salt length and hash id at 2 bytes each, then 32 bytes of
    // salt, which puts the salt at 128 + 8 + 6 = 142.
    EXPECT_EQ(38u, g16(r.msg, 130));
    EXPECT_EQ(1u, g16(r.msg, 136));
    EXPECT_EQ(32u, g16(r.msg, 138));
    EXPECT_EQ(1u, g16(r.msg, 140));
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(0x30 + i, r.msg[142 + (size_t)i]);
    // ENCRYPTION at 176, SIGNING at 192.
    EXPECT_EQ(2u, g16(r.msg, 176));
    // The id follows the 8-byte context header and a 2-byte count: 176 + 8 + 2 = 186, and likewise
    // 192 + 8 + 2 = 202 for signing.
    EXPECT_EQ(2u, g16(r.msg, 186)) << "GCM";
    EXPECT_EQ(8u, g16(r.msg, 192));
    EXPECT_EQ(2u, g16(r.msg, 202)) << "GMAC";
    EXPECT_EQ(VD3C_CIPHER_GCM, st.cipher_algo);
    EXPECT_EQ(VD3C_SIGN_GMAC, st.sign_algo);
    EXPECT_EQ(1, st.signing_on);
}

// A hash list without SHA-512 is the only thing here that fails the negotiation; an absent or
// empty list passes. A missing or unusable cipher list leaves the session without a cipher, and a
// signing list with nothing usable is answered with 1.
TEST_F(FakeSession, NegotiateContexts)
{
    struct Case {
        const char *what;
        std::vector<Ctx> ctxs;
        bool accepted;
        int cipher;
        // What the reply tells the client, held apart from the cipher kept in st because the two
        // use different numbering.
        unsigned announced_cipher;
        unsigned announced_sign;
    } cases[] = {
        {"full", full_ctxs(), true, VD3C_CIPHER_GCM, 2, 2},
        {"hash 2 only", {preauth_ctx({2}), cipher_ctx({1})}, false, 0, 0, 0},
        {"hash 2 then 1", {preauth_ctx({2, 1}), cipher_ctx({1})}, true, VD3C_CIPHER_CCM, 1, 1},
        {"no hash at all", {preauth_ctx({}), cipher_ctx({1})}, true, VD3C_CIPHER_CCM, 1, 1},
        // Without a common cipher the context answers CipherId 0 (MS-SMB2 2.2.4.1.2).
        {"no encryption context", {preauth_ctx({1}), signing_ctx({1})}, true, VD3C_CIPHER_NONE,
         0, 1},
        {"no usable cipher", {preauth_ctx({1}), cipher_ctx({5, 6})}, true, VD3C_CIPHER_NONE, 0, 1},
        {"empty cipher list", {preauth_ctx({1}), cipher_ctx({})}, true, VD3C_CIPHER_NONE, 0, 1},
        {"AES-256-GCM", {preauth_ctx({1}), cipher_ctx({4, 1})}, true, VD3C_CIPHER_GCM256, 4, 1},
        {"AES-256-CCM", {preauth_ctx({1}), cipher_ctx({3})}, true, VD3C_CIPHER_CCM256, 3, 1},
        {"HMAC passed over", {cipher_ctx({1}), signing_ctx({0, 2})}, true, VD3C_CIPHER_CCM, 1, 2},
        {"only HMAC", {cipher_ctx({1}), signing_ctx({0})}, true, VD3C_CIPHER_CCM, 1, 1},
        {"unknown context", {Ctx{5, {1, 2, 3}}, cipher_ctx({2})}, true, VD3C_CIPHER_GCM, 2, 1},
    };
    for (const Case &c : cases) {
        load();
        F.dialect_3 = 0x311;
        // 2.1 is offered as well, so the refused row also shows that a bad hash list does not make
        // the server fall back to 2.1.
        Reply r = neg({0x311, 0x210}, 1, 0x44, c.ctxs);
        if (!c.accepted) {
            EXPECT_EQ(VD3C_ST_NOT_SUPPORTED, r.status) << c.what;
            EXPECT_EQ(0, st.negotiated) << c.what;
            continue;
        }
        ASSERT_EQ(0u, r.status) << c.what;
        // The size is the same for each accepted row, even where the client sent only one context:
        // the reply carries its three contexts regardless.
        ASSERT_EQ(208u, r.msg.size()) << c.what;
        EXPECT_EQ(c.cipher, st.cipher_algo) << c.what;
        EXPECT_EQ(c.announced_cipher, g16(r.msg, 186)) << c.what;
        EXPECT_EQ(c.announced_sign, g16(r.msg, 202)) << c.what;
    }
}

// A context list that leaves the frame ends the walk without failing the request. Contexts read
// before that point still count, and what was not read takes its default.
TEST_F(FakeSession, ContextWalkStopsAtTheFrameEnd)
{
    F.dialect_3 = 0x311;
    Bytes b = negotiate({0x311}, 1, 0x44, {cipher_ctx({2}), signing_ctx({2})});
    b.resize(b.size() - 1); // the signing context's data passes the end
    Reply r = send(b);
    ASSERT_EQ(0u, r.status);
    EXPECT_EQ(VD3C_CIPHER_GCM, st.cipher_algo);
    EXPECT_EQ(1u, g16(r.msg, 202)) << "the cut context is not read";

    load();
    F.dialect_3 = 0x311;
    b = negotiate({0x311}, 1, 0x44, {cipher_ctx({2})});
    // Offset 92 is the request's context offset, 64 + 28, and the context count follows it at 96.
    s32(b, 92, (uint32_t)b.size() + 8); // offset outside the frame
    r = send(b);
    ASSERT_EQ(0u, r.status);
    EXPECT_EQ(VD3C_CIPHER_NONE, st.cipher_algo);

    load();
    F.dialect_3 = 0x311;
    b = negotiate({0x311}, 1, 0x44, {cipher_ctx({2})});
    s16(b, 96, 60000); // a count far beyond the contexts present
    r = send(b);
    ASSERT_EQ(0u, r.status);
    EXPECT_EQ(VD3C_CIPHER_GCM, st.cipher_algo);
}

// Below 3.1.1 the cipher follows from the capability bit: 3.0.2 with 0x40 gives CCM, and 2.1 gives
// none even if the bit is offered. No tree is reloaded between the requests, so each one also has
// to replace the choice of the one before.
TEST_F(FakeSession, CipherRulesBelow311)
{
    F.dialect_3 = 0x302;
    Reply r = neg({0x302}, 1, 0x00);
    // MS-SMB2 3.3.5.4: ENCRYPTION is announced only to a client that offered it.
    EXPECT_EQ(0x00u, r.body32(24)) << "the client did not offer ENCRYPTION";
    EXPECT_EQ(VD3C_CIPHER_NONE, st.cipher_algo) << "the client did not offer ENCRYPTION";
    r = neg({0x302}, 1, 0x40);
    EXPECT_EQ(0x40u, r.body32(24));
    EXPECT_EQ(VD3C_CIPHER_CCM, st.cipher_algo);
    r = neg({0x210}, 1, 0x44);
    EXPECT_EQ(VD3C_CIPHER_NONE, st.cipher_algo);
    EXPECT_EQ(VD3C_SIGN_HMAC, st.sign_algo);
    EXPECT_EQ(0x04u, r.body32(24));
    // The server's own demand is enough to announce 3, enabled plus required, though the client
    // only sent 1.
    F.sign_required = 1;
    r = neg({0x210}, 1, 0);
    EXPECT_EQ(3u, r.body16(2));
    EXPECT_EQ(0u, r.body32(24));
}

// The security buffer's offset is at 76 and its length at 78. A bad frame is refused before the
// exchange begins, so the leg stays 0 and the frames can follow one another on one state.
TEST_F(FakeSession, SessionSetupRefusesMalformedRequests)
{
    neg({0x210});
    Bytes tok = spnego_type1();
    Bytes ssz = session_setup(tok, 0, 1);
    s16(ssz, 64, 24);
    Bytes nooff = session_setup(tok, 0, 1);
    s16(nooff, 76, 0);
    Bytes nolen = session_setup(tok, 0, 1);
    s16(nolen, 78, 0);
    Bytes past = session_setup(tok, 0, 1);
    // One byte more than the token has, so the buffer would run past the end of the frame.
    s16(past, 78, (unsigned)tok.size() + 1);
    Bytes fixed = session_setup(tok, 0, 1);
    // One byte short of the fixed part, which ends at 64 + 24 = 88.
    fixed.resize(87);
    // The NTLM signature has eight bytes, the last being a NUL; these seven cannot hold it.
    Bytes seven = session_setup(Bytes{'N', 'T', 'L', 'M', 'S', 'S', 'P'}, 0, 1);
    Bytes nomech = tok;
    // The ten bytes of the NTLMSSP object identifier are found by their first four, and only the
    // last is changed. The token's lengths stay right, so the mechanism is the one thing left to
    // refuse.
    for (size_t i = 0; i + 10 <= nomech.size(); i++)
        if (nomech[i] == 0x2B && nomech[i + 1] == 0x06 && nomech[i + 2] == 0x01 &&
            nomech[i + 3] == 0x04)
            nomech[i + 9] = 0x0B; // 1.3.6.1.4.1.311.2.2.11: not NTLMSSP
    Bytes nontlm = session_setup(nomech, 0, 1);
    for (const Bytes *b : {&ssz, &nooff, &nolen, &past, &fixed, &seven, &nontlm}) {
        Reply r = send(*b);
        EXPECT_EQ(VD3C_ST_INVALID_PARAMETER, r.status);
        // The body is 8 bytes long but declares a StructureSize of 9, which counts one byte of the
        // variable part.
        ASSERT_EQ(72u, r.msg.size()) << "session-setup error body";
        EXPECT_EQ(9u, r.body16(0));
        EXPECT_EQ(0, st.spnego_leg);
    }
}

TEST_F(FakeSession, FirstLegChallenge)
{
    neg({0x210});
    // Bare NTLM in, bare CHALLENGE out.
    vd3c_buf t1 = {};
    vd3c_ntlm_build_type1(&t1);
    Bytes bare(t1.p, t1.p + t1.n);
    vd3c_buf_free(&t1);
    Reply r = send(session_setup(bare, 0, mid++));
    ASSERT_EQ(VD3C_ST_MORE_PROCESSING_REQUIRED, r.status);
    EXPECT_EQ(0x10000001ull, r.sid);
    EXPECT_EQ(72u, r.body16(4));
    ASSERT_EQ(88u, r.body16(6));
    // The token starts at 72, straight after the 8-byte body, and ends the message.
    ASSERT_EQ(72u + 88u, r.msg.size());
    const unsigned char *c = &r.msg[72];
    EXPECT_EQ(0, memcmp(c, "NTLMSSP", 8));
    EXPECT_EQ(2u, vd3c_r32(c + 8));
    EXPECT_EQ(0x00008205u, vd3c_r32(c + 20));
    EXPECT_EQ(0, memcmp(c + 24, vd3c_fake::st.ntlm.challenge, 8));
    EXPECT_EQ(40u, vd3c_r16(c + 40));
    // Target info fills the rest of the 88-byte challenge: it runs from 48 for 40 bytes. The
    // timestamp pair at 72 takes 4 + 8 bytes, and the 4-byte end marker follows at 84.
    EXPECT_EQ(48u, vd3c_r32(c + 44));
    EXPECT_EQ(2u, vd3c_r16(c + 48)) << "MsvAvNbDomainName first";
    EXPECT_EQ(7u, vd3c_r16(c + 72)) << "MsvAvTimestamp";
    EXPECT_EQ(133444736000000000ull, vd3c_r64(c + 76));
    EXPECT_EQ(0u, vd3c_r32(c + 84)) << "MsvAvEOL";
    Bytes first(c + 24, c + 32);
    EXPECT_EQ(1, st.spnego_leg);

    // A fresh exchange draws a fresh challenge; SPNEGO in, negTokenResp out.
    st.spnego_leg = 0;
    r = send(session_setup(spnego_type1(), 0x10000001, mid++));
    ASSERT_EQ(VD3C_ST_MORE_PROCESSING_REQUIRED, r.status);
    const uint8_t *ntlm = nullptr;
    size_t nl = 0;
    // Starts at 1 so that the 0 checked below must have been written by the call.
    int raw = 1;
    ASSERT_EQ(0, vd3c_spnego_unwrap_resp(&r.msg[72], r.body16(6), &ntlm, &nl, &raw));
    EXPECT_EQ(0, raw);
    ASSERT_EQ(88u, nl);
    EXPECT_EQ(0xA1, r.msg[72]);
    EXPECT_NE(first, Bytes(ntlm + 24, ntlm + 32));
    EXPECT_EQ(0, memcmp(ntlm + 24, vd3c_fake::st.ntlm.challenge, 8));
}

// Covers who may log on. An unknown user gets the same status as a wrong password, and a failed
// second leg returns the exchange to the first, so the next attempt needs no reload.
TEST_F(FakeSession, LogonOutcomes)
{
    neg({0x210});
    Logon L = logon("alice", "pw", mid);
    EXPECT_EQ(VD3C_ST_MORE_PROCESSING_REQUIRED, L.leg1);
    ASSERT_EQ(0u, L.leg2);
    EXPECT_EQ(0x10000001ull, L.final_reply.sid);
    EXPECT_EQ(0u, L.final_reply.body16(2)) << "no SessionFlags";
    EXPECT_EQ(72u, L.final_reply.body16(4));
    ASSERT_EQ(9u, L.final_reply.body16(6));
    const unsigned char done[9] = {0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x00};
    EXPECT_EQ(0, memcmp(&L.final_reply.msg[72], done, 9));
    EXPECT_EQ(1, st.have_session);
    // The server's key is compared with the one the logon helper holds; they agree only if both
    // derived it from the same password and challenge.
    EXPECT_EQ(0, memcmp(st.session_key, L.key, 16)) << "both ends hold the same key";

    // Every account of the document can log on, in any letter case.
    load();
    neg({0x210});
    EXPECT_EQ(0u, logon("BOB", "pw2", mid).leg2);

    load();
    neg({0x210});
    L = logon("alice", "wrong", mid);
    EXPECT_EQ(VD3C_ST_LOGON_FAILURE, L.leg2);
    EXPECT_EQ(72u, L.final_reply.msg.size());
    EXPECT_EQ(0x10000001ull, L.final_reply.sid);
    EXPECT_EQ(0, st.have_session);
    EXPECT_EQ(0, st.spnego_leg);
    EXPECT_EQ(0u, logon("alice", "pw", mid).leg2) << "a fresh exchange starts at once";

    load();
    neg({0x210});
    EXPECT_EQ(VD3C_ST_LOGON_FAILURE, logon("carol", "pw", mid).leg2);
    EXPECT_EQ(VD3C_ST_LOGON_FAILURE, logon("", "", mid).leg2)
        << "anonymous refused where the tree does not permit guests";

    load(R"({"shares":[]})");
    neg({0x210});
    EXPECT_EQ(0u, logon("", "", mid).leg2) << "no accounts: guests are permitted";
    // The guest flag lets the anonymous logon through although the document has accounts.
    load(R"({"users":[{"name":"u","pass":"p"}],"guest":true,"shares":[]})");
    neg({0x210});
    EXPECT_EQ(0u, logon("", "", mid).leg2);
}

// Unreadable bytes are a logon failure here, while on the first leg they are an invalid parameter.
TEST_F(FakeSession, SecondLegGarbageIsALogonFailure)
{
    neg({0x210});
    Reply r = send(session_setup(spnego_type1(), 0, mid++));
    ASSERT_EQ(VD3C_ST_MORE_PROCESSING_REQUIRED, r.status);
    Bytes junk(40, 0xA1);
    r = send(session_setup(junk, 0x10000001, mid++));
    EXPECT_EQ(VD3C_ST_LOGON_FAILURE, r.status);
    EXPECT_EQ(0, st.spnego_leg);
}

TEST_F(FakeSession, InjectedLogonFailure)
{
    neg({0x210});
    // The credentials below are right, so the failure can come only from this knob. It is used up
    // by one second leg, and the first leg passes untouched.
    F.logon_fail = 1;
    Logon L = logon("alice", "pw", mid);
    EXPECT_EQ(VD3C_ST_MORE_PROCESSING_REQUIRED, L.leg1);
    EXPECT_EQ(VD3C_ST_LOGON_FAILURE, L.leg2);
    EXPECT_EQ(0, F.logon_fail);
    EXPECT_EQ(1, st.spnego_leg) << "the exchange stays at the second leg";
    // A new initial token now reaches the second leg and is refused there,
    // which returns the exchange to the first leg.
    Reply r = send(session_setup(spnego_type1(), 0, mid++));
    EXPECT_EQ(VD3C_ST_LOGON_FAILURE, r.status);
    EXPECT_EQ(0, st.spnego_leg);
    EXPECT_EQ(0u, logon("alice", "pw", mid).leg2);
}

// Demanding encryption does not shut out a 2.1 client: the logon succeeds, but neither the reply
// flag nor encrypt_on is set, as that dialect has no encryption.
TEST_F(FakeSession, EncryptionDemand)
{
    struct Case {
        unsigned dialect;
        int flags;
    } cases[] = {{0x311, 0x0004}, {0x302, 0x0004}, {0x210, 0}};
    for (const Case &c : cases) {
        load();
        F.dialect_3 = 0x311;
        F.require_encrypt = 1;
        neg({c.dialect}, 1, 0x44, {preauth_ctx({1}), cipher_ctx({1})});
        Logon L = logon("alice", "pw", mid);
        ASSERT_EQ(0u, L.leg2) << c.dialect;
        EXPECT_EQ((unsigned)c.flags, L.final_reply.body16(2)) << c.dialect;
        EXPECT_EQ(c.flags ? 1 : 0, st.encrypt_on);
    }
}

// Like Samba, the fake signs the reply that completes every logon with a
// key, whatever the signing demands (the client asks to sign).
TEST_F(FakeSession, FinalReplyIsSignedWhenTheSessionHasAKey)
{
    neg({0x210}, 2);
    Logon L = logon("alice", "pw", mid);
    ASSERT_EQ(0u, L.leg2);
    ASSERT_TRUE(L.final_reply.flags & VD3C_FLAG_SIGNED);
    // The check uses the helper's key and the dialect set in SetUp, not anything from the reply,
    // so it passes only if the server signed with that key.
    EXPECT_EQ(
        1, vd3c_verify_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                             L.final_reply.msg.data(), L.final_reply.msg.size(), L.key))
        << "2.1 signs with the session key itself";

    load();
    neg({0x210}, 1);
    L = logon("alice", "pw", mid);
    ASSERT_EQ(0u, L.leg2);
    EXPECT_TRUE(L.final_reply.flags & VD3C_FLAG_SIGNED);
}

// Opens a file first, so that logoff has a handle to drop as well as a session.
TEST_F(FakeSession, LogoffEndsTheSession)
{
    neg({0x210});
    ASSERT_EQ(0u, logon("alice", "pw", mid).leg2);
    Reply r = send(tree_connect("\\\\fake\\s", 0x10000001, mid++));
    ASSERT_EQ(0u, r.status);
    r = send(create(1, 0x10000001, "f", 0, mid++));
    ASSERT_EQ(0u, r.status);
    // The first half of the FileId in the CREATE reply, used after logoff to show that the old
    // handle no longer reads.
    uint64_t fid = r.body64(64);
    EXPECT_EQ(1, st.nhandles);

    r = send(header(SMB2_LOGOFF, mid++, 0, 0x10000001));
    EXPECT_EQ(0u, r.status);
    EXPECT_EQ(68u, r.msg.size());
    EXPECT_EQ(4u, r.body16(0));
    EXPECT_EQ(0, st.have_session);
    EXPECT_EQ(0u, st.session_id);
    EXPECT_EQ(0, st.nhandles);
    const uint8_t zero[16] = {0};
    EXPECT_EQ(0, memcmp(st.session_key, zero, 16)) << "keys are wiped with the session";
    EXPECT_EQ(0, memcmp(st.signing_key, zero, 16));

    r = send(read(1, 0x10000001, fid, 0, 5, mid++));
    EXPECT_EQ(VD3C_ST_USER_SESSION_DELETED, r.status);
    // A request for a dead session gets a bare header, without the 4-byte body other errors carry.
    EXPECT_EQ(64u, r.msg.size());
    // st.session_id is now 0 too, so a matching id is not enough: without a session the request is
    // refused.
    r = send(header(SMB2_LOGOFF, mid++, 0, 0));
    EXPECT_EQ(VD3C_ST_USER_SESSION_DELETED, r.status);
    // No new NEGOTIATE is sent; the negotiated dialect outlives the session.
    Logon L = logon("alice", "pw", mid);
    EXPECT_EQ(VD3C_ST_MORE_PROCESSING_REQUIRED, L.leg1) << "the next setup starts afresh";
    EXPECT_EQ(0u, L.leg2);
}

} // namespace
