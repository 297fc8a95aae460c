// NEGOTIATE without a server: the request layout for every offer, and what
// the engine takes from replies (dialect checks, limits, large MTU, signing
// demands, 3.1.1 contexts), including truncated and malformed replies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <optional>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sess_mem_peer.h"
#include "session_ref.h"

using namespace sesst;

namespace {

// Fixture that runs vd3c_do_negotiate against an in-memory peer. A test edits reply or replaces
// peer.handler, negotiates on the session vd3ct_ses() returns, and then looks in two places:
// peer.requests for the bytes sent, usually taken apart by parse_offer, and the session's conn and
// s fields for what was taken from the reply. The tests share that session, so its state and the
// environment variables are cleared before and after each one. A test that resets the session
// midway has to call peer.install() again before it negotiates.
class Negotiate : public ::testing::Test {
protected:
    void SetUp() override
    {
        vd3c_lazy_init(vd3ct_ses());
        vd3c_sess_reset(vd3ct_ses());
        // A variable left over from the shell or from an earlier test would change the dialects,
        // the name context or the signing demand, and the fixed byte layouts expected below would
        // no longer match.
        for (const char *k : {"VDSMB3C_DIALECTS", "VDSMB3C_NETNAME", "VDSMB3C_SIGN_CMAC", "VDSMB3C_NOSIGN",
                              "VDSMB3C_TRACE"})
            vd3ct_unsetenv(k);
        peer.install();
        // The handler captures this, not a copy of reply, so a test can change reply after SetUp
        // and the next negotiate sees the change. The reply echoes the MessageId of the request it
        // answers.
        peer.handler = [this](const Req &r) { return neg_reply(reply, r.mid()); };
    }
    void TearDown() override
    {
        vd3c_sess_reset(vd3ct_ses());
        for (const char *k : {"VDSMB3C_DIALECTS", "VDSMB3C_NETNAME", "VDSMB3C_SIGN_CMAC", "VDSMB3C_NOSIGN"})
            vd3ct_unsetenv(k);
    }
    // The request the peer saw (SMB2 body).
    Bytes body() const
    {
        const Req &r = peer.requests.at(0);
        return Bytes(r.body(), r.body() + r.body_len());
    }
    MemPeer peer;
    NegReply reply;
};

// The variable parts of one request. ctx_offset counts from the start of the SMB2 header, as it
// does on the wire. contexts keeps the order sent, and holds fewer entries than ctx_count when
// parse_offer stops at a context that lies outside the frame.
struct ParsedOffer {
    std::vector<unsigned> dialects;
    unsigned ctx_offset = 0, ctx_count = 0;
    std::vector<std::pair<unsigned, Bytes>> contexts; // type, data
};

// Reads the request as a server would; every field is bounds-checked.
ParsedOffer parse_offer(const Req &r)
{
    ParsedOffer o;
    const uint8_t *b = r.body();
    // 36 bytes is the fixed part of the body; the dialect list starts right behind it, two bytes
    // for each entry.
    EXPECT_GE(r.body_len(), 36u);
    EXPECT_EQ(vd3c_r16(b), 36u);
    // SecurityMode: SIGNING_ENABLED, and SIGNING_REQUIRED as SESSION_SETUP
    // says it for a logon with a user (no VDSMB3C_NOSIGN).
    EXPECT_EQ(vd3c_r16(b + 4), vd3c_client_security_mode(vd3ct_ses()));
    EXPECT_EQ(vd3c_r16(b + 4), getenv("VDSMB3C_NOSIGN") ? 1u : 3u);
    // Capabilities: encryption, large MTU, DFS, and leasing while opens ask
    // for leases (VDSMB3C_LEASES unset).
    EXPECT_EQ(vd3c_r32(b + 8), vd3ct_ses()->set.leases ? 0x47u : 0x45u);
    // ClientGuid: one random version-4 GUID of the process, the same in
    // every offer and in what the negotiate validation sends.
    static std::vector<uint8_t> first_guid;
    std::vector<uint8_t> guid(b + 12, b + 28);
    // first_guid is static, so the first offer parsed in the process sets the reference and every
    // later offer, in other tests too, is compared with it.
    if (first_guid.empty())
        first_guid = guid;
    EXPECT_EQ(guid, first_guid);
    EXPECT_NE(guid, std::vector<uint8_t>(16, 0));
    // The third field of a GUID is stored little-endian, so its high byte, which holds the version
    // in the upper four bits, is byte 7 and not byte 6.
    EXPECT_EQ(guid[7] & 0xF0, 0x40);
    EXPECT_EQ(0, memcmp(vd3ct_ses()->conn.neg_offer.guid, guid.data(), 16));
    unsigned n = vd3c_r16(b + 2);
    for (unsigned i = 0; i < n; i++)
        o.dialects.push_back(vd3c_r16(b + 36 + 2 * i));
    o.ctx_offset = vd3c_r32(b + 28);
    o.ctx_count = vd3c_r16(b + 32);
    // Each context starts at a multiple of 8 in the frame. The padding is skipped before a context
    // is read and not after it, so off ends exactly behind the last data byte.
    size_t off = o.ctx_offset;
    for (unsigned i = 0; i < o.ctx_count; i++) {
        while (off % 8)
            off++;
        // The type, the length and the reserved field take 8 bytes. Without room for them there is
        // nothing to decode, so the walk stops instead of reading on.
        if (off + 8 > r.frame.size()) {
            ADD_FAILURE() << "context " << i << " outside the frame";
            break;
        }
        unsigned type = vd3c_r16(r.frame.data() + off);
        size_t dl = vd3c_r16(r.frame.data() + off + 2);
        EXPECT_LE(off + 8 + dl, r.frame.size());
        o.contexts.emplace_back(type, Bytes(r.frame.begin() + (long)off + 8,
                                            r.frame.begin() + (long)(off + 8 + dl)));
        off += 8 + dl;
    }
    // Padding belongs between contexts only: after a last context that ends at an odd place the
    // frame has to end too, which shows that the sender counted its length without trailing fill.
    if (o.ctx_count) {
        EXPECT_EQ(off, r.frame.size()) << "bytes after the last context";
    }
    return o;
}

TEST_F(Negotiate, Cipher256FirstOnlyWhenAsked)
{
    setenv("VDSMB3C_CIPHER_256", "1", 1);
    vd3c_settings_resolve(vd3ct_ses()); // what a connect does first
    int rc = vd3c_do_negotiate(vd3ct_ses());
    // The result is kept in rc and the setting undone before the first ASSERT, because an ASSERT
    // leaves the function and a later test would then still offer the 256-bit ciphers first.
    unsetenv("VDSMB3C_CIPHER_256");
    vd3c_settings_resolve(vd3ct_ses());
    ASSERT_EQ(rc, 0) << vd3c_error();
    ParsedOffer o = parse_offer(peer.requests.at(0));
    ASSERT_GE(o.contexts.size(), 2u);
    EXPECT_EQ(o.contexts[1].first, 2u);
    // Little-endian 16-bit values: a count of 4, then the ids 4, 3, 2, 1. These are the same four
    // ciphers as in DefaultOfferLayout, with the two AES-256 ones moved to the front.
    EXPECT_EQ(o.contexts[1].second, (Bytes{4, 0, 4, 0, 3, 0, 2, 0, 1, 0}));
}

TEST_F(Negotiate, DefaultOfferLayout)
{
    ASSERT_EQ(vd3c_do_negotiate(vd3ct_ses()), 0) << vd3c_error();
    ASSERT_EQ(peer.requests.size(), 1u);
    const Req &r = peer.requests[0];
    EXPECT_EQ(r.cmd(), (unsigned)SMB2_NEGOTIATE);
    EXPECT_EQ(r.mid(), 0u);
    // The charge is checked as 0, and the MessageId as 0 above, because this is the first request
    // on a connection where no credits have been agreed yet.
    EXPECT_EQ(vd3c_r16(r.frame.data() + 6), 0u); // CreditCharge
    EXPECT_EQ(r.flags(), 0u);                    // not signed
    ParsedOffer o = parse_offer(r);
    EXPECT_EQ(o.dialects, (std::vector<unsigned>{0x0311, 0x0302, 0x0300, 0x0210, 0x0202}));
    // The 64-byte header, 36 fixed bytes and 5 dialects of 2 bytes end at 110; padding to a
    // multiple of 8 gives 112.
    EXPECT_EQ(o.ctx_offset, 112u);
    ASSERT_EQ(o.ctx_count, 4u);
    ASSERT_EQ(o.contexts.size(), 4u);
    EXPECT_EQ(o.contexts[0].first, 1u);
    // 38 bytes are the hash count, the salt length and one hash id, 2 bytes each, followed by the
    // 32-byte salt.
    ASSERT_EQ(o.contexts[0].second.size(), 38u);
    EXPECT_EQ(vd3c_r16(o.contexts[0].second.data()), 1u);      // one hash
    EXPECT_EQ(vd3c_r16(o.contexts[0].second.data() + 2), 32u); // salt length
    EXPECT_EQ(vd3c_r16(o.contexts[0].second.data() + 4), 1u);  // SHA-512
    EXPECT_EQ(o.contexts[1].first, 2u);
    // AES-128-GCM, AES-128-CCM, AES-256-GCM, AES-256-CCM (Windows' order).
    EXPECT_EQ(o.contexts[1].second, (Bytes{4, 0, 2, 0, 1, 0, 4, 0, 3, 0}));
    EXPECT_EQ(o.contexts[2].first, 5u);
    // The name is sent as UTF-16LE without a terminator, so each ASCII character becomes the
    // character and a zero byte: 9 characters, 18 bytes.
    Bytes name;
    for (char c : std::string("127.0.0.1")) {
        name.push_back((uint8_t)c);
        name.push_back(0);
    }
    EXPECT_EQ(o.contexts[2].second, name);
    EXPECT_EQ(o.contexts[2].second.size(), 18u);
    EXPECT_EQ(o.contexts[3].first, 8u);
    EXPECT_EQ(o.contexts[3].second, (Bytes{3, 0, 2, 0, 1, 0, 0, 0})); // GMAC, CMAC, HMAC

    // neg_offer is the session's own record of what was offered. The later negotiate validation is
    // built from it, so it has to agree with the bytes on the wire.
    EXPECT_EQ(vd3ct_ses()->conn.neg_offer.n_dialects, 5);
    EXPECT_EQ(vd3ct_ses()->conn.neg_offer.dialects[0], 0x0311);
    EXPECT_EQ(vd3ct_ses()->conn.neg_offer.dialects[3], 0x0210);
    EXPECT_EQ(vd3ct_ses()->conn.neg_offer.dialects[4], 0x0202);
    EXPECT_EQ(vd3ct_ses()->conn.neg_offer.capabilities, 0x47u);
    EXPECT_EQ(vd3ct_ses()->conn.neg_offer.security_mode, 3);
}

// SMB2_GLOBAL_CAP_LEASING follows VDSMB3C_LEASES, in the request and in what
// the negotiate validation will send.
TEST_F(Negotiate, LeasingCapabilityFollowsTheSetting)
{
    // The two wanted values differ in bit 0x02 only: 0x47 with leasing, 0x45 without. The reset
    // and the cleared request list make requests[0] the offer of this round.
    for (int leases : {1, 0}) {
        vd3c_sess_reset(vd3ct_ses());
        peer.requests.clear();
        peer.install();
        vd3ct_ses()->set.leases = leases;
        ASSERT_EQ(vd3c_do_negotiate(vd3ct_ses()), 0) << vd3c_error();
        ASSERT_EQ(peer.requests.size(), 1u);
        const unsigned want = leases ? 0x47u : 0x45u;
        EXPECT_EQ(vd3c_r32(peer.requests[0].body() + 8), want) << "leases " << leases;
        EXPECT_EQ(vd3ct_ses()->conn.neg_offer.capabilities, want);
    }
    // Set back to 1 by hand, since DefaultOfferLayout expects 0x47 and the fixture does not touch
    // this setting.
    vd3ct_ses()->set.leases = 1;
}

TEST_F(Negotiate, SaltIsFreshForEveryNegotiate)
{
    ASSERT_EQ(vd3c_do_negotiate(vd3ct_ses()), 0) << vd3c_error();
    ASSERT_EQ(vd3c_do_negotiate(vd3ct_ses()), 0) << vd3c_error();
    ASSERT_EQ(peer.requests.size(), 2u);
    Bytes a = parse_offer(peer.requests[0]).contexts.at(0).second;
    Bytes b = parse_offer(peer.requests[1]).contexts.at(0).second;
    // The first 6 bytes are counts and ids, equal in both offers. Only the 32 salt bytes from
    // there on are compared, with each other and then with all zeros, so a salt that was never
    // filled in fails as well.
    EXPECT_NE(Bytes(a.begin() + 6, a.end()), Bytes(b.begin() + 6, b.end()));
    EXPECT_NE(Bytes(a.begin() + 6, a.end()), Bytes(32, 0));
}

// One value of VDSMB3C_DIALECTS, the dialects it has to produce in wire order, and whether
// contexts go with them. Contexts are expected exactly where 0x0311 is in the list.
struct OfferCase {
    const char *env; // nullptr: unset
    std::vector<unsigned> dialects;
    bool contexts;
};

TEST_F(Negotiate, DialectSets)
{
    // The setting is matched as a whole: "311" offers one dialect, while "311 " with a trailing
    // blank is no known value and gives the full default list, not an error or an empty offer.
    const OfferCase cases[] = {
        {"2", {0x0202, 0x0210}, false},
        {"30", {0x0300, 0x0302}, false},
        {"300", {0x0300}, false},
        {"302", {0x0302}, false},
        {"311", {0x0311}, true},
        {"3", {0x0311, 0x0302, 0x0300, 0x0210, 0x0202}, true},
        {"", {0x0311, 0x0302, 0x0300, 0x0210, 0x0202}, true},
        {"311 ", {0x0311, 0x0302, 0x0300, 0x0210, 0x0202}, true},
    };
    for (const OfferCase &c : cases) {
        SCOPED_TRACE(std::string("VDSMB3C_DIALECTS=\"") + c.env + "\"");
        vd3ct_setenv("VDSMB3C_DIALECTS", c.env, 1);
        peer.requests.clear();
        // The peer has to answer with a dialect from this offer, or the negotiate would fail with
        // -8 before the layout is looked at. The last entry is used because every list has one.
        reply.dialect = c.dialects.back();
        ASSERT_EQ(vd3c_do_negotiate(vd3ct_ses()), 0) << vd3c_error();
        ParsedOffer o = parse_offer(peer.requests.at(0));
        EXPECT_EQ(o.dialects, c.dialects);
        if (c.contexts) {
            EXPECT_EQ(o.ctx_count, 4u);
            // 36 bytes + dialects, padded to 8, after the 64-byte header.
            EXPECT_EQ(o.ctx_offset, 64 + ((36 + 2 * c.dialects.size() + 7) / 8) * 8);
        } else {
            EXPECT_EQ(o.ctx_count, 0u);
            // Without contexts both fields are zero and the body ends at the last dialect with no
            // padding: two dialects give 36 + 4 = 40 bytes.
            EXPECT_EQ(o.ctx_offset, 0u);
            EXPECT_EQ(peer.requests[0].body_len(), 36 + 2 * c.dialects.size());
        }
        EXPECT_EQ(vd3ct_ses()->conn.neg_offer.n_dialects, (int)c.dialects.size());
    }
}

TEST_F(Negotiate, NetNameAndSigningContexts)
{
    struct {
        const char *netname; // nullptr: unset
        size_t chars;
    } names[] = {{"fileserver", 10}, {"", 0}, {nullptr, 9}};
    for (auto &n : names) {
        if (n.netname)
            vd3ct_setenv("VDSMB3C_NETNAME", n.netname, 1);
        else
            vd3ct_unsetenv("VDSMB3C_NETNAME");
        peer.requests.clear();
        ASSERT_EQ(vd3c_do_negotiate(vd3ct_ses()), 0) << vd3c_error();
        ParsedOffer o = parse_offer(peer.requests.at(0));
        ASSERT_EQ(o.contexts.size(), 4u);
        EXPECT_EQ(o.contexts[2].second.size(), n.chars * 2);
    }
    // Longer names are cut to 62 characters; bytes are widened, not decoded.
    vd3ct_setenv("VDSMB3C_NETNAME", (std::string(70, 'x') + "\xc3\xa9").c_str(), 1);
    peer.requests.clear();
    ASSERT_EQ(vd3c_do_negotiate(vd3ct_ses()), 0) << vd3c_error();
    // The value set is 70 + 2 = 72 bytes long; 62 of them are kept and widened to 124 bytes.
    EXPECT_EQ(parse_offer(peer.requests.at(0)).contexts.at(2).second.size(), 124u);
    vd3ct_setenv("VDSMB3C_NETNAME", "\xc3\xa9", 1);
    peer.requests.clear();
    ASSERT_EQ(vd3c_do_negotiate(vd3ct_ses()), 0) << vd3c_error();
    EXPECT_EQ(parse_offer(peer.requests.at(0)).contexts.at(2).second, (Bytes{0xc3, 0, 0xa9, 0}));

    vd3ct_setenv("VDSMB3C_SIGN_CMAC", "", 1);
    peer.requests.clear();
    ASSERT_EQ(vd3c_do_negotiate(vd3ct_ses()), 0) << vd3c_error();
    // Servers choose by their own order: preferring CMAC means leaving GMAC out.
    EXPECT_EQ(parse_offer(peer.requests.at(0)).contexts.at(3).second, (Bytes{2, 0, 1, 0, 0, 0}));
    vd3ct_unsetenv("VDSMB3C_SIGN_CMAC");

    // Without VDSMB3C_NETNAME the context names the server the caller named.
    vd3ct_unsetenv("VDSMB3C_NETNAME");
    snprintf(vd3ct_ses()->s.host, sizeof vd3ct_ses()->s.host, "nas.example");
    peer.requests.clear();
    ASSERT_EQ(vd3c_do_negotiate(vd3ct_ses()), 0) << vd3c_error();
    Bytes want;
    for (char c : std::string("nas.example")) {
        want.push_back((uint8_t)c);
        want.push_back(0);
    }
    EXPECT_EQ(parse_offer(peer.requests.at(0)).contexts.at(2).second, want);
    vd3ct_ses()->s.host[0] = 0;
}

// ---- the reply -------------------------------------------------------------

Bytes cipher_ctx(std::vector<unsigned> ids)
{
    // Data of a cipher context: a 16-bit count, then the ids in the server's order. An empty list
    // gives a count of 0 with no ids, which MalformedContexts uses to lie about the count.
    Bytes d;
    put16(d, (unsigned)ids.size());
    for (unsigned i : ids)
        put16(d, i);
    return neg_ctx(2, d);
}
Bytes sign_ctx(std::vector<unsigned> ids)
{
    Bytes d;
    put16(d, (unsigned)ids.size());
    for (unsigned i : ids)
        put16(d, i);
    return neg_ctx(8, d);
}
Bytes preauth_ctx()
{
    Bytes d = {1, 0, 32, 0, 1, 0};
    // One hash, a salt length of 32 and hash id 1 take 6 bytes; the resize then fills up to 38
    // with a constant salt, enough for a reply whose salt is not compared.
    d.resize(38, 0x5A);
    return neg_ctx(1, d);
}

// One reply and what the session must hold afterwards. offer is the VDSMB3C_DIALECTS value, null
// for unset. The fields from dialect on are compared only when rc is 0, so the zeros in failing
// rows are placeholders.
struct ReplyCase {
    const char *label;
    const char *offer;
    std::function<void(NegReply &)> edit;
    int rc;
    int dialect, sign_algo, cipher_algo, large_mtu;
    unsigned long long max_read;
};

TEST_F(Negotiate, ReplyFields)
{
    // On 3.1.1 cipher and signing come from the contexts, and an unknown id is passed over: {7, 1}
    // ends at CCM. On 3.0 and 3.0.2 the capability bit 0x40 decides, giving CCM. The 2.1 row sends
    // the same 0x44 and gets no cipher, only large MTU from bit 0x04.
    const ReplyCase cases[] = {
        {"311 gcm gmac", nullptr, [](NegReply &n) { n.contexts = {preauth_ctx(), cipher_ctx({2}), sign_ctx({2})}; },
         0, 0x0311, VD3C_SIGN_GMAC, VD3C_CIPHER_GCM, 0, 8388608},
        {"311 ccm after unknown", nullptr, [](NegReply &n) { n.contexts = {preauth_ctx(), cipher_ctx({7, 1})}; },
         0, 0x0311, VD3C_SIGN_CMAC, VD3C_CIPHER_CCM, 0, 8388608},
        {"311 no contexts", nullptr, [](NegReply &) {}, 0, 0x0311, VD3C_SIGN_CMAC, VD3C_CIPHER_NONE, 0, 8388608},
        {"311 unknown signing", nullptr, [](NegReply &n) { n.contexts = {sign_ctx({7})}; },
         0, 0x0311, VD3C_SIGN_CMAC, VD3C_CIPHER_NONE, 0, 8388608},
        {"311 signing hmac", nullptr, [](NegReply &n) { n.contexts = {sign_ctx({0})}; },
         0, 0x0311, VD3C_SIGN_HMAC, VD3C_CIPHER_NONE, 0, 8388608},
        {"311 signing cmac", nullptr, [](NegReply &n) { n.contexts = {sign_ctx({1})}; },
         0, 0x0311, VD3C_SIGN_CMAC, VD3C_CIPHER_NONE, 0, 8388608},
        {"302 with encryption", nullptr, [](NegReply &n) { n.dialect = 0x0302; n.caps = 0x44; },
         0, 0x0302, VD3C_SIGN_CMAC, VD3C_CIPHER_CCM, 1, 8388608},
        {"300 without encryption", nullptr, [](NegReply &n) { n.dialect = 0x0300; n.caps = 0; },
         0, 0x0300, VD3C_SIGN_CMAC, VD3C_CIPHER_NONE, 0, 8388608},
        {"210 large mtu", nullptr, [](NegReply &n) { n.dialect = 0x0210; n.caps = 0x44; },
         0, 0x0210, VD3C_SIGN_HMAC, VD3C_CIPHER_NONE, 1, 8388608},
        {"202 no large mtu", "2", [](NegReply &n) { n.dialect = 0x0202; n.caps = 0x04; },
         0, 0x0202, VD3C_SIGN_HMAC, VD3C_CIPHER_NONE, 0, 8388608},
        {"max read 0", nullptr, [](NegReply &n) { n.maxr = 0; }, 0, 0x0311, VD3C_SIGN_CMAC, VD3C_CIPHER_NONE, 0, 65536},
        // A server announcing a READ size below 64 KiB would make a read of
        // N bytes N round trips.
        {"max read 65536", nullptr, [](NegReply &n) { n.maxr = 65536; }, 0, 0x0311, VD3C_SIGN_CMAC, VD3C_CIPHER_NONE, 0, 65536},
        {"max read 65535", nullptr, [](NegReply &n) { n.maxr = 65535; }, -2, 0, 0, 0, 0, 0},
        {"max read 1", nullptr, [](NegReply &n) { n.maxr = 1; }, -2, 0, 0, 0, 0, 0},
        {"dialect 0x0200", nullptr, [](NegReply &n) { n.dialect = 0x0200; }, -8, 0x0200, 0, 0, 0, 0},
        {"dialect 0x0312", nullptr, [](NegReply &n) { n.dialect = 0x0312; }, -8, 0x0312, 0, 0, 0, 0},
        {"wildcard 0x02ff", nullptr, [](NegReply &n) { n.dialect = 0x02FF; }, -8, 0x02FF, 0, 0, 0, 0},
        // A dialect that was not offered is a downgrade (MS-SMB2 3.2.5.2).
        {"202 not offered", "30", [](NegReply &n) { n.dialect = 0x0202; }, -8, 0x0202, 0, 0, 0, 0},
        {"311 not offered", "2", [](NegReply &n) { n.dialect = 0x0311; }, -8, 0x0311, 0, 0, 0, 0},
        {"structure size 64", nullptr, [](NegReply &n) { n.ssz = 64; }, -2, 0, 0, 0, 0, 0},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.offer)
            vd3ct_setenv("VDSMB3C_DIALECTS", c.offer, 1);
        else
            vd3ct_unsetenv("VDSMB3C_DIALECTS");
        vd3c_sess_reset(vd3ct_ses());
        peer.install();
        reply = NegReply();
        c.edit(reply);
        // 7 is a value negotiation never sets. If the code left large_mtu alone, the comparison
        // with 0 or 1 below would fail instead of passing on an old value.
        vd3ct_ses()->conn.large_mtu = 7;
        int rc = vd3c_do_negotiate(vd3ct_ses());
        EXPECT_EQ(rc, c.rc) << vd3c_error();
        if (c.rc == -8) {
            EXPECT_NE(strstr(vd3c_error(), "we offered 2.x/3.x"), nullptr) << vd3c_error();
        }
        // A refused reply must leave negotiated at 0, so nothing later can take the connection for
        // usable. The remaining fields have no defined value then and are not compared.
        if (rc != 0) {
            EXPECT_EQ(vd3ct_ses()->conn.negotiated, 0);
            continue;
        }
        EXPECT_EQ(vd3ct_ses()->conn.negotiated, 1);
        EXPECT_EQ(vd3ct_ses()->conn.dialect, c.dialect);
        EXPECT_EQ(vd3ct_ses()->conn.sign_algo, c.sign_algo);
        EXPECT_EQ(vd3ct_ses()->conn.cipher_algo, c.cipher_algo);
        EXPECT_EQ(vd3ct_ses()->conn.large_mtu, c.large_mtu);
        EXPECT_EQ(vd3ct_ses()->conn.max_read, c.max_read);
        EXPECT_EQ(vd3ct_ses()->conn.server_guid, 0x1122334455667788ull);
        EXPECT_EQ(vd3ct_ses()->s.encrypt_on, 0);
        EXPECT_EQ(vd3ct_ses()->conn.preauth.active, 1);
        EXPECT_EQ(vd3ct_ses()->conn.preauth.known, 1);
    }
}

// Bit 1 of the server's mode means signing is enabled, bit 2 that it is required. Signing ends up
// on when either side requires it: mode 3 with VDSMB3C_NOSIGN gives client_required 0 and still
// signing_on 1.
TEST_F(Negotiate, SigningDemands)
{
    struct {
        unsigned secmode;
        bool nosign;
        int server_required, server_on, client_required, signing_on;
    } cases[] = {
        {0x0001, false, 0, 1, 1, 1}, {0x0003, false, 1, 1, 1, 1}, {0x0001, true, 0, 1, 0, 0},
        {0x0003, true, 1, 1, 0, 1},  {0x0000, true, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "secmode " << c.secmode << " nosign " << c.nosign);
        if (c.nosign)
            vd3ct_setenv("VDSMB3C_NOSIGN", "1", 1);
        else
            vd3ct_unsetenv("VDSMB3C_NOSIGN");
        vd3c_settings_resolve(vd3ct_ses()); // what a connect does first
        // A session that signed before must not make this one sign.
        vd3ct_ses()->s.signing_on = 1;
        reply.secmode = c.secmode;
        ASSERT_EQ(vd3c_do_negotiate(vd3ct_ses()), 0) << vd3c_error();
        EXPECT_EQ(vd3ct_ses()->conn.server_sign_required, c.server_required);
        EXPECT_EQ(vd3ct_ses()->conn.server_signing_on, c.server_on);
        EXPECT_EQ(vd3ct_ses()->s.client_sign_required, c.client_required);
        EXPECT_EQ(vd3ct_ses()->s.signing_on, c.signing_on);
    }
}

TEST_F(Negotiate, ErrorStatus)
{
    reply.status = VD3C_ST_NOT_SUPPORTED;
    peer.handler = [](const Req &r) { return plain_reply(r, VD3C_ST_NOT_SUPPORTED, 0); };
    EXPECT_EQ(vd3c_do_negotiate(vd3ct_ses()), -8);
    EXPECT_STREQ(vd3c_error(), "NEGOTIATE: the server accepts none of the dialects offered (3.1.1, 3.0.2, 3.0, 2.1, 2.0.2; see VDSMB3C_DIALECTS): NOT_SUPPORTED (0xc00000bb)");
    peer.handler = [](const Req &r) { return plain_reply(r, VD3C_ST_ACCESS_DENIED, 0); };
    EXPECT_EQ(vd3c_do_negotiate(vd3ct_ses()), -3);
    // A status the mapping calls harmless still negotiated nothing.
    peer.handler = [](const Req &r) { return plain_reply(r, VD3C_ST_NO_MORE_FILES, 0); };
    // The code under test has to turn a status that is not an error into a failure here, or the
    // caller would go on with a connection that has no dialect.
    EXPECT_EQ(vd3c_do_negotiate(vd3ct_ses()), -8);
    EXPECT_EQ(vd3ct_ses()->conn.negotiated, 0);
}

TEST_F(Negotiate, NoReply)
{
    peer.handler = nullptr;
    EXPECT_EQ(vd3c_do_negotiate(vd3ct_ses()), VD3C_ENET);
    EXPECT_EQ(vd3ct_ses()->conn.negotiated, 0);
}

// Every prefix of a valid reply: too short below the fixed part, otherwise
// accepted with what fits; never a read past the frame (ASan).
TEST_F(Negotiate, EveryPrefixOfAReply)
{
    reply.contexts = {preauth_ctx(), cipher_ctx({2}), neg_ctx(5, Bytes(18, 'n')), sign_ctx({2})};
    reply.secbuf = Bytes(40, 0x60);
    // The reply is built once with MessageId 0 and the handler writes the real id at header offset
    // 24, so every prefix is cut from the same bytes.
    Bytes full = neg_reply(reply, 0);
    for (size_t n = 64; n <= full.size(); n++) {
        SCOPED_TRACE(n);
        vd3c_sess_reset(vd3ct_ses());
        peer.install();
        peer.handler = [&](const Req &r) {
            Bytes f = full;
            vd3c_put64(f.data() + 24, r.mid());
            f.resize(n);
            return f;
        };
        int rc = vd3c_do_negotiate(vd3ct_ses());
        // 128 is the 64-byte header and the 64-byte fixed part. From there on a cut reply is
        // accepted, even one that lost part of its 40-byte security buffer, which ends at 168.
        if (n < 128) {
            EXPECT_EQ(rc, -2);
            EXPECT_NE(strstr(vd3c_error(), "NEGOTIATE reply too short"), nullptr) << vd3c_error();
            continue;
        }
        EXPECT_EQ(rc, 0) << vd3c_error();
        // Contexts start at 168: preauth 168-214, cipher 216-228, netname
        // 232-258, signing 264-276. A context counts only when it is whole.
        EXPECT_EQ(vd3ct_ses()->conn.cipher_algo, n >= 228 ? VD3C_CIPHER_GCM : VD3C_CIPHER_NONE);
        EXPECT_EQ(vd3ct_ses()->conn.sign_algo, n >= 276 ? VD3C_SIGN_GMAC : VD3C_SIGN_CMAC);
    }
}

TEST_F(Negotiate, MalformedContexts)
{
    // ctx_block is one whole context: type at byte 0, data length at byte 2, data from byte 8.
    // Writing at +2 therefore falsifies the length and at +8 the id count. Every row still
    // negotiates; only the cipher shows whether the context was used.
    struct {
        const char *label;
        Bytes ctx_block;
        unsigned offset; // 0: where neg_reply put the block
        int cipher;
    } cases[] = {
        {"length past the end", [] { Bytes c = cipher_ctx({2}); vd3c_put16(c.data() + 2, 400); return c; }(), 0,
         VD3C_CIPHER_NONE},
        // The count is bounded by the data: the one id present is read.
        {"count larger than data", [] { Bytes c = cipher_ctx({2}); vd3c_put16(c.data() + 8, 40); return c; }(), 0,
         VD3C_CIPHER_GCM},
        {"count larger than data, no id", [] { Bytes c = cipher_ctx({}); vd3c_put16(c.data() + 8, 40); return c; }(),
         0, VD3C_CIPHER_NONE},
        {"offset inside the header", cipher_ctx({2}), 12, VD3C_CIPHER_NONE},
        {"offset past the end", cipher_ctx({2}), 0xFFFFFFF0u, VD3C_CIPHER_NONE},
        {"zero-length cipher data", neg_ctx(2, {}), 0, VD3C_CIPHER_NONE},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        vd3c_sess_reset(vd3ct_ses());
        peer.install();
        reply = NegReply();
        reply.contexts = {c.ctx_block};
        unsigned offset = c.offset;
        // The offset is written at body byte 60, behind the 64-byte header. 0xFFFFFFF0 is chosen
        // near the top of 32 bits: adding 16 to it wraps to 0, so a bounds check done in 32 bits
        // would let it through.
        peer.handler = [this, offset](const Req &r) {
            Bytes f = neg_reply(reply, r.mid());
            if (offset)
                vd3c_put32(f.data() + 64 + 60, offset);
            return f;
        };
        EXPECT_EQ(vd3c_do_negotiate(vd3ct_ses()), 0) << vd3c_error();
        EXPECT_EQ(vd3ct_ses()->conn.cipher_algo, c.cipher);
    }
}

TEST_F(Negotiate, NtlmChallengeInTheSecurityBuffer)
{
    reply.secbuf = ntlm_challenge();
    ASSERT_EQ(vd3c_do_negotiate(vd3ct_ses()), 0) << vd3c_error();
    // The challenge is kept in the session for the logon that follows, so a malformed one fails
    // the negotiate below instead of being dropped silently.
    EXPECT_EQ(vd3ct_ses()->s.have_type2, 1);
    EXPECT_EQ(vd3ct_ses()->s.type2.challenge[0], 0xA0);

    vd3c_sess_reset(vd3ct_ses());
    peer.install();
    reply.secbuf = ntlm_challenge();
    reply.secbuf[8] = 3; // not a CHALLENGE
    EXPECT_EQ(vd3c_do_negotiate(vd3ct_ses()), -2);
    EXPECT_STREQ(vd3c_error(), "the negotiate reply carried a malformed NTLM type-2");

    // A SPNEGO hint is not used.
    vd3c_sess_reset(vd3ct_ses());
    peer.install();
    reply.secbuf = Bytes{0x60, 0x10, 0x06, 0x06, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(vd3c_do_negotiate(vd3ct_ses()), 0) << vd3c_error();
    EXPECT_EQ(vd3ct_ses()->s.have_type2, 0);
}

// ---- without a random source there is no salt and no negotiate -----------

int block_random_sources()
{
    // The filter loads the system call number and compares it in turn. On a match the next line
    // returns the error, otherwise one line is skipped. getrandom fails with ENOSYS and opening
    // any file with EACCES, which also closes the way to a random device.
    struct sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
#ifdef SYS_open
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
#endif
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof f / sizeof f[0]), f};
    // An unprivileged process may install a filter only after giving up new privileges, so this
    // call has to come first.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0);
}

TEST_F(Negotiate, NoSaltNoNegotiate)
{
    for (const char *offer : {"311", "302"}) {
        vd3ct_setenv("VDSMB3C_DIALECTS", offer, 1);
        reply.dialect = offer[1] == '1' ? 0x0311 : 0x0302;
        // Flushed before the fork so the child starts with empty stdio buffers and cannot print
        // the parent's pending text a second time.
        fflush(stdout);
        fflush(stderr);
        // A seccomp filter cannot be taken off again, so it is installed in a child. The child
        // reports by exit status: 0 as expected, 1 wrong outcome, 2 no filter available, 3 random
        // bytes still came through.
        pid_t pid = fork();
        if (pid == 0) {
            if (block_random_sources() != 0)
                _exit(2);
            uint8_t probe[4];
            if (vd3c_random(probe, sizeof probe) == 0)
                _exit(3);
            int rc = vd3c_do_negotiate(vd3ct_ses());
            // Only an offer with 3.1.1 carries a salt. It must fail before anything is sent, while
            // the 3.0.2 offer needs no random bytes for its request and still has to succeed.
            bool with_ctx = offer[1] == '1';
            bool ok = with_ctx
                          ? (rc != 0 && peer.requests.empty() && vd3ct_ses()->conn.negotiated == 0)
                          : (rc == 0 && peer.requests.size() == 1);
            _exit(ok ? 0 : 1);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st));
        if (WEXITSTATUS(st) == 2)
            GTEST_SKIP() << "seccomp filters are not available here";
        EXPECT_EQ(WEXITSTATUS(st), 0) << offer;
    }
}

} // namespace
