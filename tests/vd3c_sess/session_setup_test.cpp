// SESSION_SETUP without a server: both legs against a scripted peer, the
// final-reply signature rules, guest and anonymous sessions, encryption
// demands, refusals, malformed and truncated replies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "sess_mem_peer.h"
#include "session_ref.h"

using namespace sesst;

namespace {

enum class Sign { None, Good, Bad };

// The server side of the two legs. NEGOTIATE is answered from neg.
struct Script {
    NegReply neg;
    unsigned long long sid = 0x0000123400005678ull;
    unsigned leg1_status = VD3C_ST_MORE_PROCESSING_REQUIRED;
    Bytes leg1_token = spnego_resp(ntlm_challenge());
    unsigned long long leg1_sid = 0; // 0: sid
    unsigned leg2_status = 0;
    unsigned leg2_flags = 0;
    unsigned long long leg2_sid = 0; // 0: sid
    Sign leg2_sign = Sign::Good;
    // Optional last word on the leg replies (to cut or corrupt them).
    std::function<void(Bytes &)> edit_leg1, edit_leg2;
    int legs = 0;

    Bytes operator()(const Req &r)
    {
        if (r.cmd() == SMB2_NEGOTIATE)
            return neg_reply(neg, r.mid());
        if (r.cmd() != SMB2_SESSION_SETUP)
            return plain_reply(r, 0, sid);
        legs++;
        if (legs == 1) {
            Bytes f = ss_reply(leg1_status, r.mid(), leg1_sid ? leg1_sid : sid, 0, leg1_token);
            if (edit_leg1)
                edit_leg1(f);
            return f;
        }
        unsigned long long s2 = leg2_sid ? leg2_sid : sid;
        if (leg1_sid == ~0ull)
            s2 = 0;
        Bytes f = ss_reply(leg2_status, r.mid(), s2, leg2_flags, {});
        if (leg2_sign != Sign::None) {
            // The client has its session key by now and the preauth hash
            // covers this leg's request: the server's view exactly.
            uint8_t key[16], sidb[8];
            vd3c_put64(sidb, s2);
            vd3c_signing_key(vd3ct_ses()->conn.dialect, vd3ct_ses()->s.session_key,
                             vd3ct_ses()->conn.preauth.hash, key);
            if (leg2_sign == Sign::Bad)
                key[0] ^= 1;
            vd3c_sign_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                            key, f.data(), f.size());
        }
        if (edit_leg2)
            edit_leg2(f);
        return f;
    }
};

class SessionSetup : public ::testing::Test {
protected:
    void SetUp() override
    {
        vd3c_lazy_init(vd3ct_ses());
        vd3c_sess_reset(vd3ct_ses());
        for (const char *k : kVars)
            vd3ct_unsetenv(k);
        identity("alice", "secret");
        peer.install();
        peer.handler = [this](const Req &r) { return script(r); };
    }
    void TearDown() override
    {
        vd3c_sess_reset(vd3ct_ses());
        for (const char *k : kVars)
            vd3ct_unsetenv(k);
    }
    std::string pass_;
    void identity(const char *user, const char *pass)
    {
        snprintf(vd3ct_ses()->s.user, sizeof vd3ct_ses()->s.user, "%s", user);
        pass_ = pass;
        vd3c_sess_set_password(vd3ct_ses(), pass);
        vd3ct_ses()->s.domain[0] = 0;
        vd3ct_ses()->s.guest = !user[0] && !pass[0];
    }
    // NEGOTIATE for the given dialect (with the 3.1.1 contexts when asked),
    // then both legs.
    int run(unsigned dialect, unsigned caps = 0x44)
    {
        script.neg.dialect = dialect;
        script.neg.caps = caps;
        if (dialect == 0x0311) {
            Bytes c = {1, 0, 2, 0};
            Bytes sgn = {1, 0, 2, 0};
            script.neg.contexts = {neg_ctx(2, c), neg_ctx(8, sgn)};
        }
        vd3c_sess_set_password(vd3ct_ses(), pass_.c_str()); // a reset wipes what the last run held
        int rc = vd3c_do_negotiate(vd3ct_ses());
        if (rc != 0)
            return rc;
        return vd3c_do_session_setup(vd3ct_ses());
    }
    static bool zero(const uint8_t *p) { return Bytes(p, p + 16) == Bytes(16, 0); }

    static constexpr const char *kVars[] = {"VDSMB3C_DIALECTS", "VDSMB3C_NOSIGN", "VDSMB3C_PREAUTH_FINAL",
                                            "VDSMB3C_KEYEXCH", "VDSMB3C_TRACE", "VDSMB3C_SIGN_CMAC",
                                            "VDSMB3C_INSECURE_GUEST"};
    MemPeer peer;
    Script script;
};

TEST_F(SessionSetup, LegLayout)
{
    ASSERT_EQ(run(0x0311), 0) << vd3c_error();
    ASSERT_EQ(peer.requests.size(), 3u);
    const Req &l1 = peer.requests[1];
    const Req &l2 = peer.requests[2];
    for (const Req *r : {&l1, &l2}) {
        EXPECT_EQ(r->cmd(), (unsigned)SMB2_SESSION_SETUP);
        EXPECT_EQ(r->flags(), 0u); // legs are never signed
        EXPECT_EQ(vd3c_r16(r->body()), 25u);
        EXPECT_EQ(r->body()[3], 0x03); // SecurityMode: signing enabled and required
        EXPECT_EQ(vd3c_r16(r->body() + 12), 88u);
        EXPECT_EQ(r->body_len(), 24u + vd3c_r16(r->body() + 14));
        EXPECT_EQ(vd3c_r64(r->body() + 16), 0u); // PreviousSessionId
    }
    EXPECT_EQ(l1.mid(), 1u);
    EXPECT_EQ(l1.sid(), 0u);
    EXPECT_EQ(l1.body()[24], 0x60); // NegTokenInit
    EXPECT_EQ(l2.mid(), 2u);
    EXPECT_EQ(l2.sid(), script.sid);
    EXPECT_EQ(l2.body()[24], 0xA1); // NegTokenResp
}

struct OkCase {
    const char *label;
    unsigned dialect;
    Sign sign;
    bool nosign;
    int rc;
    int signing_on;
};

TEST_F(SessionSetup, FinalReplySignature)
{
    const OkCase cases[] = {
        {"311 signed", 0x0311, Sign::Good, false, 0, 1},
        // MS-SMB2 3.2.5.3.1: the final 3.1.1 reply of a user session must be
        // signed, also when the client would rather not sign.
        {"311 signed nosign", 0x0311, Sign::Good, true, 0, 1},
        {"311 unsigned", 0x0311, Sign::None, false, -2, 1},
        {"311 unsigned nosign", 0x0311, Sign::None, true, -2, 1},
        {"311 bad signature", 0x0311, Sign::Bad, false, -2, 1},
        {"302 signed", 0x0302, Sign::Good, false, 0, 1},
        // A signing 3.x session needs the final reply signed: a relay that
        // cleared SIGNED would otherwise get a logon tied to no key.
        {"302 unsigned", 0x0302, Sign::None, false, -2, 1},
        {"300 unsigned", 0x0300, Sign::None, false, -2, 1},
        {"302 bad signature", 0x0302, Sign::Bad, false, -2, 1},
        {"302 unsigned nosign", 0x0302, Sign::None, true, 0, 0},
        {"210 signed", 0x0210, Sign::Good, false, 0, 1},
        {"210 bad signature", 0x0210, Sign::Bad, false, -2, 1},
    };
    for (const OkCase &c : cases) {
        SCOPED_TRACE(c.label);
        vd3c_sess_reset(vd3ct_ses());
        peer.install();
        script = Script();
        script.leg2_sign = c.sign;
        if (c.nosign)
            vd3ct_setenv("VDSMB3C_NOSIGN", "1", 1);
        else
            vd3ct_unsetenv("VDSMB3C_NOSIGN");
        int rc = run(c.dialect);
        EXPECT_EQ(rc, c.rc) << vd3c_error();
        if (rc != 0) {
            EXPECT_EQ(vd3ct_ses()->s.authenticated, 0);
            EXPECT_NE(strstr(vd3c_error(), "final SESSION_SETUP reply (mid 2)"), nullptr) << vd3c_error();
            continue;
        }
        EXPECT_EQ(vd3ct_ses()->s.authenticated, 1);
        EXPECT_EQ(vd3ct_ses()->s.session_id, script.sid);
        EXPECT_EQ(vd3ct_ses()->s.guest_session, 0);
        EXPECT_EQ(vd3ct_ses()->s.signing_on, c.signing_on);
        EXPECT_FALSE(zero(vd3ct_ses()->s.session_key));
        EXPECT_FALSE(zero(vd3ct_ses()->conn.signing_key));
        if (c.dialect >= 0x0300) {
            EXPECT_FALSE(zero(vd3ct_ses()->s.cipher_key_in));
            EXPECT_FALSE(zero(vd3ct_ses()->s.cipher_key_out));
        }
        EXPECT_EQ(vd3ct_ses()->s.encrypt_on, 0);
    }
}

struct FlagCase {
    const char *label;
    const char *user, *pass;
    unsigned flags;
    bool nosign;
    bool insecure; // vd3ct_ses()->s.insecure_guest (VDSMB3C_INSECURE_GUEST)
    unsigned dialect;
    int rc;
    int guest_session;
    const char *message; // part of the message of a failure
};

// Guest (IS_GUEST), null (IS_NULL) and anonymous sessions have no key: they
// neither sign nor encrypt. A password logon answered with a guest or null
// session is refused whatever the signing settings, unless the host allows
// insecure guest logons; then it is a guest session.
TEST_F(SessionSetup, GuestAndAnonymousSessions)
{
    const char *kMapped = "the server accepted alice only as a guest: it did not check the password (it maps a "
                          "user it does not know, or a wrong password, to its guest account; "
                          "VDSMB3C_INSECURE_GUEST=1 accepts such a session, unsigned)";
    const char *kNull = "the server accepted alice only as a guest: it did not check the password (it answered "
                        "with an anonymous (null) session;";
    const FlagCase cases[] = {
        {"anonymous, flags 0", "", "", 0x0000, false, false, 0x0311, 0, 1, nullptr},
        {"anonymous, null", "", "", 0x0002, false, false, 0x0311, 0, 1, nullptr},
        {"anonymous, guest", "", "", 0x0001, false, false, 0x0302, 0, 1, nullptr},
        {"anonymous, 2.1", "", "", 0x0000, false, false, 0x0210, 0, 1, nullptr},
        {"user, empty password", "bob", "", 0x0000, false, false, 0x0311, 0, 1, nullptr},
        {"user mapped to guest", "alice", "secret", 0x0001, false, false, 0x0311, -3, 0, kMapped},
        {"user mapped to null", "alice", "secret", 0x0002, false, false, 0x0302, -3, 0, kNull},
        {"user mapped to guest and null", "alice", "secret", 0x0003, false, false, 0x0210, -3, 0, kMapped},
        // Not signing does not make a guest session acceptable.
        {"user mapped to guest, nosign", "alice", "secret", 0x0001, true, false, 0x0311, -3, 0, kMapped},
        {"user mapped to null, nosign", "alice", "secret", 0x0002, true, false, 0x0302, -3, 0, kNull},
        // Insecure guest logons allowed: a guest session in every respect.
        {"user mapped to guest, insecure", "alice", "secret", 0x0001, false, true, 0x0311, 0, 1, nullptr},
        {"user mapped to null, insecure", "alice", "secret", 0x0002, false, true, 0x0302, 0, 1, nullptr},
        {"user mapped to guest, insecure, 2.1", "alice", "secret", 0x0001, false, true, 0x0210, 0, 1, nullptr},
        {"user mapped to guest, insecure, nosign", "alice", "secret", 0x0001, true, true, 0x0300, 0, 1, nullptr},
        {"guest with encryption demand", "", "", 0x0005, false, false, 0x0311, -8, 0, "demands encryption"},
        {"mapped guest with encryption demand, insecure", "alice", "secret", 0x0005, false, true, 0x0311, -8, 0,
         "demands encryption"},
        {"null session does not switch encryption on", "", "", 0x0002, false, false, 0x0302, 0, 1, nullptr},
    };
    for (const FlagCase &c : cases) {
        SCOPED_TRACE(c.label);
        vd3c_sess_reset(vd3ct_ses());
        peer.install();
        script = Script();
        script.leg2_flags = c.flags;
        script.leg2_sign = Sign::None;
        identity(c.user, c.pass);
        if (c.nosign)
            vd3ct_setenv("VDSMB3C_NOSIGN", "1", 1);
        else
            vd3ct_unsetenv("VDSMB3C_NOSIGN");
        vd3ct_ses()->s.insecure_guest = c.insecure;
        int rc = run(c.dialect);
        vd3ct_ses()->s.insecure_guest = 0;
        EXPECT_EQ(rc, c.rc) << vd3c_error();
        EXPECT_EQ(vd3ct_ses()->s.guest_session, c.guest_session);
        EXPECT_EQ(vd3ct_ses()->s.encrypt_on, 0);
        if (rc != 0) {
            EXPECT_EQ(vd3ct_ses()->s.authenticated, 0);
            EXPECT_TRUE(zero(vd3ct_ses()->s.session_key));
            EXPECT_TRUE(zero(vd3ct_ses()->conn.signing_key));
            ASSERT_NE(c.message, nullptr);
            EXPECT_NE(strstr(vd3c_error(), c.message), nullptr) << vd3c_error();
            continue;
        }
        EXPECT_EQ(vd3ct_ses()->s.authenticated, 1);
        EXPECT_EQ(vd3ct_ses()->s.signing_on, 0);
        EXPECT_TRUE(zero(vd3ct_ses()->s.session_key));
        EXPECT_TRUE(zero(vd3ct_ses()->conn.signing_key));
        EXPECT_TRUE(zero(vd3ct_ses()->s.cipher_key_in));
        EXPECT_TRUE(zero(vd3ct_ses()->s.cipher_key_out));
    }
}

// VDSMB3C_INSECURE_GUEST: any non-empty value other than "0" allows
// insecure guest logons.
TEST_F(SessionSetup, InsecureGuestSetting)
{
    const struct {
        const char *value; // nullptr: unset
        int on;
    } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"1", 1}, {"yes", 1}, {"00", 1}, {"true", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            vd3ct_setenv("VDSMB3C_INSECURE_GUEST", c.value, 1);
        else
            vd3ct_unsetenv("VDSMB3C_INSECURE_GUEST");
        vd3ct_ses()->s.insecure_guest = !c.on;
        vd3c_settings_resolve(vd3ct_ses()); // what a connect does first
        vd3c_logon_configure(vd3ct_ses());
        EXPECT_EQ(vd3ct_ses()->s.insecure_guest, c.on);
    }
    vd3ct_unsetenv("VDSMB3C_INSECURE_GUEST");
    vd3ct_ses()->s.insecure_guest = 0;
}

TEST_F(SessionSetup, EncryptionDemand)
{
    script.leg2_flags = 0x0004;
    ASSERT_EQ(run(0x0302), 0) << vd3c_error();
    EXPECT_EQ(vd3ct_ses()->conn.cipher_algo, VD3C_CIPHER_CCM);
    EXPECT_EQ(vd3ct_ses()->s.encrypt_on, 1);

    vd3c_sess_reset(vd3ct_ses());
    peer.install();
    script = Script();
    script.leg2_flags = 0x0004;
    EXPECT_EQ(run(0x0302, 0x04), -8); // no encryption capability: no cipher
    EXPECT_STREQ(vd3c_error(),
                 "the server demands encryption (ENCRYPT_DATA) but no cipher was negotiated");

    vd3c_sess_reset(vd3ct_ses());
    peer.install();
    script = Script();
    script.leg2_flags = 0x0004;
    EXPECT_EQ(run(0x0210), -8);
    EXPECT_EQ(vd3ct_ses()->s.authenticated, 0);
}

TEST_F(SessionSetup, RefusedLegs)
{
    script.leg1_status = VD3C_ST_ACCESS_DENIED;
    script.leg1_token = {};
    EXPECT_EQ(run(0x0311), -3);
    EXPECT_STREQ(vd3c_error(), "SESSION_SETUP leg 1: ACCESS_DENIED (0xc0000022)");

    // Success on the first leg authenticates nothing.
    vd3c_sess_reset(vd3ct_ses());
    peer.install();
    script = Script();
    script.leg1_status = 0;
    EXPECT_EQ(run(0x0311), -3);
    EXPECT_EQ(vd3ct_ses()->s.authenticated, 0);

    vd3c_sess_reset(vd3ct_ses());
    peer.install();
    script = Script();
    script.leg2_status = VD3C_ST_LOGON_FAILURE;
    script.leg2_sign = Sign::None;
    EXPECT_EQ(run(0x0311), -3);
    EXPECT_STREQ(vd3c_error(), "SESSION_SETUP leg 2: LOGON_FAILURE (0xc0000064)");
    EXPECT_TRUE(zero(vd3ct_ses()->s.session_key));
    EXPECT_EQ(vd3ct_ses()->s.authenticated, 0);

    vd3c_sess_reset(vd3ct_ses());
    peer.install();
    script = Script();
    script.leg2_status = VD3C_ST_END_OF_FILE; // mapped to 0, still no session
    script.leg2_sign = Sign::None;
    EXPECT_EQ(run(0x0311), -3);
    EXPECT_EQ(vd3ct_ses()->s.authenticated, 0);
}

TEST_F(SessionSetup, BareChallengeIsAccepted)
{
    script.leg1_token = ntlm_challenge();
    EXPECT_EQ(run(0x0311), 0) << vd3c_error();
}

TEST_F(SessionSetup, BadLegOneTokens)
{
    struct {
        const char *label;
        Bytes token;
        const char *msg;
    } cases[] = {
        {"no token", {}, "leg 1 carried no security token"},
        {"short token", {0xA1, 0x03, 0x30, 0x01, 0x00}, "leg 1 carried no security token"},
        {"negTokenInit", der(0xA0, der(0x30, der(0xA2, der(0x04, ntlm_challenge())))),
         "leg 1 token is not a negTokenResp we can read"},
        {"not NTLM inside", spnego_resp(Bytes(48, 'x')), "leg 1 token is not a negTokenResp we can read"},
        {"wrong NTLM type", [] { Bytes m = ntlm_challenge(); m[8] = 3; return spnego_resp(m); }(),
         "malformed NTLM type-2 CHALLENGE"},
        {"challenge of 40 bytes", [] { Bytes m = ntlm_challenge(); m.resize(40); return spnego_resp(m); }(),
         "malformed NTLM type-2 CHALLENGE"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        vd3c_sess_reset(vd3ct_ses());
        peer.install();
        script = Script();
        script.leg1_token = c.token;
        EXPECT_EQ(run(0x0311), -2);
        EXPECT_STREQ(vd3c_error(), c.msg);
        EXPECT_EQ(script.legs, 1);
    }
}

TEST_F(SessionSetup, NoSessionIdAssigned)
{
    script.leg1_sid = ~0ull; // marker: both legs answer with SessionId 0
    script.edit_leg1 = [](Bytes &f) { vd3c_put64(f.data() + 40, 0); };
    script.leg2_sign = Sign::None;
    EXPECT_EQ(run(0x0302), -2);
    EXPECT_STREQ(vd3c_error(), "leg 2 did not assign a SessionId");
    EXPECT_EQ(peer.requests.at(2).sid(), 0u);
}

// Every prefix of either leg's reply fails (or, for the final reply, is an
// unsigned 3.1.1 reply), never reads past the frame, never authenticates.
TEST_F(SessionSetup, EveryPrefixOfTheLegReplies)
{
    for (int leg : {1, 2}) {
        size_t full_len = 0;
        {
            Script probe;
            full_len = leg == 1 ? ss_reply(0, 0, 1, 0, probe.leg1_token).size() : 72;
        }
        for (size_t n = 0; n < full_len; n++) {
            SCOPED_TRACE(testing::Message() << "leg " << leg << " prefix " << n);
            vd3c_sess_reset(vd3ct_ses());
            peer.install();
            script = Script();
            auto cut = [n](Bytes &f) { f.resize(n); };
            if (leg == 1)
                script.edit_leg1 = cut;
            else
                script.edit_leg2 = cut;
            int rc = run(0x0311);
            EXPECT_LT(rc, 0);
            EXPECT_EQ(vd3ct_ses()->s.authenticated, 0);
        }
    }
}

// VDSMB3C_PREAUTH_FINAL hashes the final reply too. Servers derive the 3.1.1
// keys without it (MS-SMB2 3.3.5.5.3), so the final reply fails to verify;
// 3.0.2 keys do not use the hash and the logon succeeds.
TEST_F(SessionSetup, PreauthFinal)
{
    vd3ct_setenv("VDSMB3C_PREAUTH_FINAL", "1", 1);
    EXPECT_EQ(run(0x0311), -2);
    EXPECT_NE(strstr(vd3c_error(), "bad signature"), nullptr) << vd3c_error();

    // Which messages went into the hash, from the "[preauth]" trace lines:
    // NEGOTIATE request and reply, both leg requests, the leg-1 reply, and
    // with the switch the final reply too.
    for (bool final_too : {true, false}) {
        SCOPED_TRACE(final_too);
        vd3c_sess_reset(vd3ct_ses());
        peer.install();
        script = Script();
        if (final_too)
            vd3ct_setenv("VDSMB3C_PREAUTH_FINAL", "1", 1);
        else
            vd3ct_unsetenv("VDSMB3C_PREAUTH_FINAL");
        vd3ct_setenv("VDSMB3C_TRACE", "1", 1);
        testing::internal::CaptureStderr();
        int rc = run(0x0302);
        std::string err = testing::internal::GetCapturedStderr();
        vd3ct_unsetenv("VDSMB3C_TRACE");
        ASSERT_EQ(rc, 0) << vd3c_error();
        size_t lines = 0;
        for (size_t p = err.find("[preauth] +="); p != std::string::npos; p = err.find("[preauth] +=", p + 1))
            lines++;
        EXPECT_EQ(lines, final_too ? 6u : 5u) << err;
    }
}

// The trace names no key and no password.
TEST_F(SessionSetup, TraceHasNoSecrets)
{
    vd3ct_setenv("VDSMB3C_TRACE", "1", 1);
    testing::internal::CaptureStderr();
    int rc = run(0x0311);
    std::string err = testing::internal::GetCapturedStderr();
    vd3ct_unsetenv("VDSMB3C_TRACE");
    ASSERT_EQ(rc, 0) << vd3c_error();
    EXPECT_NE(err.find("[keys] dialect=0x0311 sign_algo=2 preauth="), std::string::npos) << err;
    EXPECT_NE(err.find("[t2] flags=0x"), std::string::npos) << err;
    EXPECT_NE(err.find("[leg2] t3.n="), std::string::npos) << err;
    EXPECT_EQ(err.find("secret"), std::string::npos);
    for (const uint8_t *k : {vd3ct_ses()->s.session_key, vd3ct_ses()->conn.signing_key,
                             vd3ct_ses()->s.cipher_key_in, vd3ct_ses()->s.cipher_key_out}) {
        char hex[13];
        snprintf(hex, sizeof hex, "%02x%02x%02x%02x%02x%02x", k[0], k[1], k[2], k[3], k[4], k[5]);
        EXPECT_EQ(err.find(hex), std::string::npos) << hex;
    }
}

} // namespace
