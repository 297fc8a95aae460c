// Session lifecycle without a network: connect failures, refused logons and
// the state they leave, the guest retry on a fresh connection (in-process
// fake server), and what a drop sends and clears.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "scripted_peer.h"
#include "sess_mem_peer.h"
#include "session_ref.h"

using namespace sesst;

namespace {

// A server for the whole logon: NEGOTIATE 3.0.2, both legs, and plain
// answers to everything else (status per command when set).
struct Server {
    unsigned long long sid = 0x77;
    unsigned leg2_status = 0;
    unsigned tree_status = 0;
    bool answer = true;
    // Counts SESSION_SETUP requests over the whole life of the object: an odd count is answered as
    // leg 1, an even one as leg 2. It is not reset between connections, so a logon cut off after
    // its first leg would leave the next one out of step.
    int legs = 0;
    unsigned dialect = 0x0302;
    bool sign = false; // sign the replies after the logon with the client's key
    // Builds the plain answer first and signs it in place only where a signature is due. NEGOTIATE
    // comes before there is a key, and a non-zero status at header offset 8 leaves the frame
    // unsigned. That exempts the leg 1 challenge (MORE_PROCESSING_REQUIRED) as well as error
    // replies such as USER_SESSION_DELETED.
    Bytes operator()(const Req &r)
    {
        Bytes b = reply(r);
        if (!sign || b.empty() || r.cmd() == SMB2_NEGOTIATE || vd3c_r32(b.data() + 8) != 0)
            return b;
        // On 2.x the signing key is the session key, which the client holds
        // before it sends the AUTHENTICATE: the final reply can be signed.
        if (r.cmd() == SMB2_SESSION_SETUP)
            vd3c_sign_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                            vd3ct_ses()->s.session_key, b.data(), b.size());
        else
            vd3c_sign_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                            vd3ct_ses()->conn.signing_key, b.data(), b.size());
        return b;
    }
    Bytes reply(const Req &r)
    {
        // An empty frame means no reply, which the client sees as a read that times out.
        if (!answer)
            return {};
        if (r.cmd() == SMB2_NEGOTIATE) {
            NegReply n;
            n.dialect = dialect;
            n.caps = 0x44;
            return neg_reply(n, r.mid());
        }
        if (r.cmd() == SMB2_SESSION_SETUP) {
            legs++;
            if (legs % 2 == 1)
                return ss_reply(VD3C_ST_MORE_PROCESSING_REQUIRED, r.mid(), sid, 0,
                                spnego_resp(ntlm_challenge()));
            // The final leg carries no security blob. Both legs use the same session id, which the
            // drop test later looks for in the client's requests.
            return ss_reply(leg2_status, r.mid(), sid, 0, {});
        }
        // tree_status touches TREE_DISCONNECT alone; a LOGOFF still gets status 0, so a test can
        // fail the first without the second.
        if (r.cmd() == SMB2_TREE_DISCONNECT)
            return plain_reply(r, tree_status, sid, r.tid());
        return plain_reply(r, 0, sid, r.tid());
    }
};

// Runs user logons over an in-memory peer. The session is the shared one behind vd3ct_ses(), so
// SetUp and TearDown both reset it to keep one test's state out of the next.
class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        vdsmb3c_use_sockets();
        vd3c_lazy_init(vd3ct_ses());
        // Has to come before peer.install(): a reset also takes the transport away, as NoTransport
        // shows.
        vd3c_sess_reset(vd3ct_ses());
        for (const char *k : {"VDSMB3C_DIALECTS", "VDSMB3C_TRACE"})
            vd3ct_unsetenv(k);
        // The scripted server signs nothing: a session that signs would
        // refuse its replies (the exchange's tests cover that).
        vd3ct_setenv("VDSMB3C_NOSIGN", "1", 1);
        snprintf(vd3ct_ses()->s.host, sizeof vd3ct_ses()->s.host, "filer");
        // Port 0 selects the default, which ConnectRefusedNamesHostAndPort sees as 445.
        vd3ct_ses()->s.port = 0;
        snprintf(vd3ct_ses()->s.user, sizeof vd3ct_ses()->s.user, "alice");
        vd3c_sess_set_password(vd3ct_ses(), "secret");
        // Marks a logon with a named user. A refusal then ends the attempt instead of leading to
        // the retry that guests get.
        vd3ct_ses()->s.guest = 0;
        peer.install();
        // The lambda reads the server member on each request, so a test can change a status or
        // silence the server between two calls.
        peer.handler = [this](const Req &r) { return server(r); };
    }
    void TearDown() override
    {
        vd3ct_unsetenv("VDSMB3C_NOSIGN");
        // Runs while peer still exists, because the session's transport context points at it until
        // the reset.
        vd3c_sess_reset(vd3ct_ses());
        vd3ct_ses()->s.host[0] = vd3ct_ses()->s.user[0] = 0;
        vd3c_sess_set_password(vd3ct_ses(), "");
    }
    MemPeer peer;
    Server server;
};

TEST_F(Lifecycle, NoTransport)
{
    // Removes the peer that SetUp installed, so the ensure fails with -5 before it can try to
    // connect.
    vd3c_sess_reset(vd3ct_ses());
    EXPECT_EQ(vd3c_sess_ensure(vd3ct_ses()), -5);
    EXPECT_STREQ(vd3c_error(), "not connected");
}

TEST_F(Lifecycle, ConnectRefusedNamesHostAndPort)
{
    peer.connect_rc = -1;
    peer.connect_msg = "connection refused";
    EXPECT_EQ(vd3c_sess_ensure(vd3ct_ses()), -1);
    EXPECT_STREQ(vd3c_error(), "cannot connect to filer:445 (connection refused)");
    ASSERT_EQ(peer.connects.size(), 1u);
    EXPECT_EQ(peer.connects[0], std::make_pair(std::string("filer"), 445));
    // A failed connect leaves the transport installed.
    EXPECT_EQ(vd3ct_ses()->conn.io.ctx, &peer);
    EXPECT_EQ(peer.closes, 0);

    // The second attempt reuses the peer without installing it again, which works only because a
    // failed connect keeps the transport.
    vd3ct_ses()->s.port = 1445;
    std::string host(255, 'h');
    snprintf(vd3ct_ses()->s.host, sizeof vd3ct_ses()->s.host, "%s", host.c_str());
    peer.connect_msg = std::string(300, 'm').c_str();
    std::string msg(300, 'm');
    peer.connect_msg = msg.c_str();
    EXPECT_EQ(vd3c_sess_ensure(vd3ct_ses()), -1);
    // Host and reason are each cut to 200 characters, from 255 and 300, while the port and closing
    // bracket survive. The full text is 18 + 200 + 7 + 200 + 1 = 426 characters.
    EXPECT_EQ(std::string(vd3c_error()),
              "cannot connect to " + std::string(200, 'h') + ":1445 (" + std::string(200, 'm') + ")");
    EXPECT_EQ(peer.connects.back().second, 1445);
}

TEST_F(Lifecycle, LogonAndAlreadyAuthenticated)
{
    ASSERT_EQ(vd3c_sess_ensure(vd3ct_ses()), 0) << vd3c_error();
    EXPECT_EQ(vd3ct_ses()->s.authenticated, 1);
    EXPECT_EQ(vd3ct_ses()->conn.connected, 1);
    EXPECT_EQ(vd3ct_ses()->conn.negotiated, 1);
    EXPECT_EQ(peer.commands(), (std::vector<unsigned>{SMB2_NEGOTIATE, SMB2_SESSION_SETUP, SMB2_SESSION_SETUP}));
    // An authenticated session returns 0 straight away: still one connect and three requests.
    EXPECT_EQ(vd3c_sess_ensure(vd3ct_ses()), 0);
    EXPECT_EQ(peer.connects.size(), 1u);
    EXPECT_EQ(peer.requests.size(), 3u);
}

TEST_F(Lifecycle, RefusedUserLogonEndsAtOnce)
{
    server.leg2_status = VD3C_ST_ACCESS_DENIED;
    // The counter outlives resets, so earlier tests may have raised it and only the difference
    // means anything. The three frames are NEGOTIATE and the two logon legs; no LOGOFF follows a
    // refused logon.
    int64_t frames = vd3ct_ses()->conn.frames_sent;
    EXPECT_EQ(vd3c_sess_ensure(vd3ct_ses()), -3);
    EXPECT_STREQ(vd3c_error(), "SESSION_SETUP leg 2: ACCESS_DENIED (0xc0000022)");
    EXPECT_EQ(peer.connects.size(), 1u);
    EXPECT_EQ(peer.closes, 1);
    // Once connected, a failure removes the transport too, unlike a refused connect.
    EXPECT_EQ(vd3ct_ses()->conn.io.connect, nullptr);
    EXPECT_EQ(vd3ct_ses()->s.authenticated, 0);
    EXPECT_EQ(vd3ct_ses()->conn.connected, 0);
    EXPECT_EQ(vd3ct_ses()->conn.next_mid, 0);
    EXPECT_EQ(vd3ct_ses()->s.session_id, 0u);
    EXPECT_EQ(vd3ct_ses()->conn.frames_sent, frames + 3); // counters survive the reset
}

TEST_F(Lifecycle, NegotiateFailureResets)
{
    // The connect succeeds but NEGOTIATE gets no reply. The result is -1, as for a refused
    // connect, yet here the connection is closed and the transport removed.
    server.answer = false;
    EXPECT_EQ(vd3c_sess_ensure(vd3ct_ses()), -1);
    EXPECT_EQ(peer.closes, 1);
    EXPECT_EQ(vd3ct_ses()->conn.io.connect, nullptr);
}

// Fills a tree slot directly, with no TREE_CONNECT on the wire. The slot must be free, or n_trees
// would count it twice.
void add_tree(int slot, unsigned tid, const char *name)
{
    vd3ct_ses()->s.trees[slot].used = 1;
    vd3ct_ses()->s.trees[slot].tid = tid;
    snprintf(vd3ct_ses()->s.trees[slot].name, sizeof vd3ct_ses()->s.trees[slot].name, "%s", name);
    vd3ct_ses()->s.n_trees++;
}

TEST_F(Lifecycle, DropDisconnectsTreesThenLogsOff)
{
    // A signing 2.1 session: the drop's requests are signed, and the
    // unsigned USER_SESSION_DELETED below is the one reply a server may send
    // unsigned (it no longer knows the session).
    vd3ct_unsetenv("VDSMB3C_NOSIGN");
    server.dialect = 0x0210;
    server.sign = true;
    ASSERT_EQ(vd3c_sess_ensure(vd3ct_ses()), 0) << vd3c_error();
    // Slots 1 and 5 leave gaps, and the tree ids differ from the slot numbers. The drop must
    // therefore scan past unused slots and send the stored id, not the index.
    add_tree(1, 11, "a");
    add_tree(5, 15, "b");
    // The open handle is only forgotten: the commands expected below include no CLOSE.
    vd3ct_ses()->s.handles[3].used = 1;
    vd3ct_ses()->s.n_handles = 1;
    // The session takes over this buffer. The test never frees it and expects the pointer to be
    // null after the drop.
    vd3ct_ses()->s.list.json = (char *)malloc(8);
    vd3ct_ses()->s.list.n_items = 3;
    // The server has dropped the session already: the drop goes on anyway.
    server.tree_status = VD3C_ST_USER_SESSION_DELETED;
    // Discards the logon's three requests so that index 0 is the first one the drop sends.
    peer.requests.clear();
    vd3c_sess_drop(vd3ct_ses());
    ASSERT_EQ(peer.commands(),
              (std::vector<unsigned>{SMB2_TREE_DISCONNECT, SMB2_TREE_DISCONNECT, SMB2_LOGOFF}));
    EXPECT_EQ(peer.requests[0].tid(), 11u);
    EXPECT_EQ(peer.requests[1].tid(), 15u);
    for (const Req &r : peer.requests) {
        EXPECT_EQ(r.sid(), server.sid);
        EXPECT_EQ(r.body_len(), 4u);
        EXPECT_EQ(vd3c_r16(r.body()), 4u);
        EXPECT_NE(r.flags() & VD3C_FLAG_SIGNED, 0u); // signed like any request
    }
    EXPECT_EQ(peer.closes, 1);
    EXPECT_EQ(vd3ct_ses()->conn.io.connect, nullptr);
    EXPECT_EQ(vd3ct_ses()->s.authenticated, 0);
    EXPECT_EQ(vd3ct_ses()->s.n_trees, 0);
    EXPECT_EQ(vd3ct_ses()->s.n_handles, 0);
    EXPECT_EQ(vd3ct_ses()->s.trees[1].used, 0);
    EXPECT_EQ(vd3ct_ses()->s.handles[3].used, 0);
    EXPECT_EQ(vd3ct_ses()->s.list.json, nullptr);
    EXPECT_EQ(vd3ct_ses()->s.list.n_items, 0);
    EXPECT_EQ(vd3ct_ses()->conn.next_mid, 0);
    EXPECT_EQ(vd3ct_ses()->conn.dialect, 0);
    // Key material must not outlive the session, so 16 bytes of each key are expected to be zero.
    for (const uint8_t *k : {vd3ct_ses()->s.session_key, vd3ct_ses()->conn.signing_key,
                             vd3ct_ses()->s.cipher_key_in, vd3ct_ses()->s.cipher_key_out})
        EXPECT_EQ(Bytes(k, k + 16), Bytes(16, 0));
}

TEST_F(Lifecycle, DropStopsOnADeadConnection)
{
    ASSERT_EQ(vd3c_sess_ensure(vd3ct_ses()), 0) << vd3c_error();
    add_tree(0, 1, "a");
    add_tree(1, 2, "b");
    // The first TREE_DISCONNECT gets no answer, so neither the second nor the LOGOFF is sent. An
    // error status, by contrast, does not stop the drop. The local state is cleared either way,
    // including the slot whose disconnect never went out.
    server.answer = false; // every read times out
    peer.requests.clear();
    vd3c_sess_drop(vd3ct_ses());
    EXPECT_EQ(peer.requests.size(), 1u);
    EXPECT_EQ(peer.closes, 1);
    EXPECT_EQ(vd3ct_ses()->s.trees[1].used, 0);
}

TEST_F(Lifecycle, DropOfAnUnauthenticatedSessionSendsNothing)
{
    vd3c_sess_drop(vd3ct_ses());
    EXPECT_TRUE(peer.requests.empty());
    // The transport is closed although no logon took place. The second drop finds none installed,
    // so the count stays at 1.
    EXPECT_EQ(peer.closes, 1);
    EXPECT_EQ(vd3ct_ses()->conn.io.connect, nullptr);
    vd3c_sess_drop(vd3ct_ses()); // twice is harmless
    EXPECT_EQ(peer.closes, 1);
}

TEST_F(Lifecycle, NextConnectionStartsAtMessageIdZero)
{
    ASSERT_EQ(vd3c_sess_ensure(vd3ct_ses()), 0) << vd3c_error();
    vd3c_sess_drop(vd3ct_ses());
    MemPeer second;
    Server server2;
    second.handler = [&](const Req &r) { return server2(r); };
    second.install();
    vd3c_sess_set_password(vd3ct_ses(), "secret"); // the drop wiped the last one
    ASSERT_EQ(vd3c_sess_ensure(vd3ct_ses()), 0) << vd3c_error();
    ASSERT_EQ(second.requests.size(), 3u);
    // The first connection used ids 0 to 2 for the logon and then sent a LOGOFF; a counter carried
    // over would start at 4 here.
    EXPECT_EQ(second.requests[0].mid(), 0u);
    EXPECT_EQ(second.requests[2].mid(), 2u);
    // second and server2 are locals, so the session has to let go of them before they go out of
    // scope; the reset in TearDown would be too late.
    vd3c_sess_reset(vd3ct_ses());
}

// ---- guest retry ------------------------------------------------------------

// A TCP peer on loopback serving two connections in turn: the first refuses
// the guest logon on leg 2, the second accepts it (or refuses it too).
class GuestRetryTcp : public ::testing::Test {
protected:
    void SetUp() override
    {
        vdsmb3c_use_sockets();
        for (const char *k : {"VDSMB3C_DIALECTS", "VDSMB3C_NOSIGN"})
            vd3ct_unsetenv(k);
    }
    void TearDown() override { vd3c_sess_reset(vd3ct_ses()); }
    // The MessageId is the 64-bit field at offset 24 of the SMB2 header; replies echo it so that
    // the client can match them.
    static unsigned long long mid_of(const Bytes &req) { return vd3c_r64(req.data() + 24); }
    // Scripts one full logon as three read-and-answer steps. Call it before peer.start(), once per
    // connection, with accept() between two logons.
    void serve_logon(unsigned leg2_status)
    {
        peer.read_frame().respond([](const Bytes &q) {
            NegReply n;
            n.dialect = 0x0302;
            return neg_reply(n, mid_of(q));
        });
        peer.read_frame().respond([](const Bytes &q) {
            return ss_reply(VD3C_ST_MORE_PROCESSING_REQUIRED, mid_of(q), 0x99, 0, spnego_resp(ntlm_challenge()));
        });
        // leg2_status is captured by value because the step runs after serve_logon has returned.
        // Only an accepted logon carries the flag 0x0001, which the client records as a guest
        // session.
        peer.read_frame().respond([leg2_status](const Bytes &q) {
            return ss_reply(leg2_status, mid_of(q), 0x99, leg2_status ? 0 : 0x0001, {});
        });
    }
    vd3ct::ScriptedPeer peer;
};

TEST_F(GuestRetryTcp, RefusedOnceThenAcceptedOnAFreshConnection)
{
    ASSERT_NE(peer.port(), 0) << peer.error();
    serve_logon(VD3C_ST_LOGON_FAILURE);
    peer.accept();
    serve_logon(0);
    peer.start();
    // The empty user name makes this a guest logon, the kind that gets a second try.
    ASSERT_EQ(vdsmb3c_connect("127.0.0.1", peer.port(), "", "", ""), 0) << vdsmb3c_last_error();
    EXPECT_EQ(vd3ct_ses()->s.authenticated, 1);
    EXPECT_EQ(vd3ct_ses()->conn.connected, 1);
    EXPECT_EQ(vd3ct_ses()->s.guest_session, 1);
    // SetUp removed VDSMB3C_NOSIGN, so signing is off because of the guest logon and not the
    // environment.
    EXPECT_EQ(vd3ct_ses()->s.signing_on, 0);
    // A reset sends nothing, unlike a drop. The script holds no answer for a LOGOFF, and the count
    // of six requests relies on none being sent.
    vd3c_sess_reset(vd3ct_ses());
    ASSERT_TRUE(peer.wait()) << peer.error();
    EXPECT_EQ(peer.connections(), 2);
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 6u);
    // Requests 0 to 2 belong to the refused logon, so index 3 opens the second connection.
    EXPECT_EQ(vd3c_r16(reqs[3].data() + 12), (unsigned)SMB2_NEGOTIATE);
    EXPECT_EQ(mid_of(reqs[3]), 0u); // the fresh connection starts over
}

TEST_F(GuestRetryTcp, RefusedOnBothConnections)
{
    ASSERT_NE(peer.port(), 0) << peer.error();
    serve_logon(VD3C_ST_ACCESS_DENIED);
    peer.accept();
    serve_logon(VD3C_ST_ACCESS_DENIED);
    peer.start();
    // A second refusal is final: two connections, then -3. Together with the test above, this
    // shows that both LOGON_FAILURE and ACCESS_DENIED lead to the retry.
    EXPECT_EQ(vdsmb3c_connect("127.0.0.1", peer.port(), "", "", ""), -3);
    EXPECT_STREQ(vdsmb3c_last_error(), "SESSION_SETUP leg 2: ACCESS_DENIED (0xc0000022)");
    EXPECT_EQ(vd3ct_ses()->conn.io.connect, nullptr);
    ASSERT_TRUE(peer.wait()) << peer.error();
    EXPECT_EQ(peer.connections(), 2);
}

// ---- against the in-process fake server --------------------------------------

const char *kGuestTree = R"({"guest": true, "dialect_3": 311, "shares": [{"name": "m", "root": []}]})";

class GuestRetry : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(vdsmb3c_use_fake(kGuestTree), 0) << vdsmb3c_last_error(); }
    void TearDown() override
    {
        // Clears the fault first so that refusals left unused cannot reach a later test.
        vdsmb3c_fake_set_fault("logon_fail", 0);
        vdsmb3c_disconnect();
        vdsmb3c_use_sockets();
    }
};

TEST_F(GuestRetry, RefusedTwice)
{
    // Two refusals cover the first attempt and its retry.
    ASSERT_EQ(vdsmb3c_fake_set_fault("logon_fail", 2), 0);
    long long neg = vdsmb3c_fake_calls(SMB2_NEGOTIATE);
    EXPECT_EQ(vdsmb3c_connect("fake", 0, "", "", ""), -3);
    EXPECT_NE(strstr(vdsmb3c_last_error(), "0xc0000064"), nullptr) << vdsmb3c_last_error();
    // Each connection negotiates once, so two more NEGOTIATE calls mean exactly one retry.
    EXPECT_EQ(vdsmb3c_fake_calls(SMB2_NEGOTIATE) - neg, 2);
    EXPECT_EQ(vd3ct_ses()->s.authenticated, 0);
    EXPECT_EQ(vd3ct_ses()->conn.io.connect, nullptr);
}

TEST_F(GuestRetry, UserLogonIsNotRetried)
{
    // Replaces the guest tree from SetUp with one that knows a named user.
    ASSERT_EQ(vdsmb3c_use_fake(R"({"users":[{"name":"u","pass":"p"}],"shares":[]})"), 0);
    // With a single refusal the credentials would work on a second try, so a wrongful retry would
    // show up in the return value as well as in the NEGOTIATE count.
    ASSERT_EQ(vdsmb3c_fake_set_fault("logon_fail", 1), 0);
    long long neg = vdsmb3c_fake_calls(SMB2_NEGOTIATE);
    EXPECT_EQ(vdsmb3c_connect("fake", 0, "", "u", "p"), -3);
    EXPECT_EQ(vdsmb3c_fake_calls(SMB2_NEGOTIATE) - neg, 1);
}

} // namespace
