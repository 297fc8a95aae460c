// The SMB2 frame exchange against a scripted TCP peer: MessageIds, credit
// charge, interim replies, decryption, signature rules, encryption choice,
// and the status helpers.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "scripted_peer.h"
#include "vd3c_sess/inflight.h"
#include "vd3c_sess/readahead.h"
#include "vdsmb3c_internal.h"

using vd3ct::Bytes;
using vd3ct::ScriptedPeer;

namespace {

// The session record of the test in progress (Exchange::SetUp makes it).
vd3c_session *g_rec;
// Null between TearDown and the next SetUp, so what reads the record through it, signed_with
// included, has to run after SetUp.
vd3c_session *rec() { return g_rec; }

constexpr uint64_t kSid = 0x1122334455667788ull;
// The signing key and the two cipher keys all differ, so a frame made with the wrong one fails its
// check instead of passing by chance.
const uint8_t kSignKey[16] = {0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// Opens what the client seals. kKeyOut seals what the peer sends, so a client that mixed up the
// two directions could not open a reply.
const uint8_t kKeyIn[16] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8,
                            0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0};
const uint8_t kKeyOut[16] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8,
                             0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0};

std::string err() { return vd3c_error(); }

constexpr uint32_t kAsyncFlag = 0x2; // SMB2_FLAGS_ASYNC_COMMAND

// A reply header (SERVER_TO_REDIR set) with a body of `body` bytes.
Bytes reply(unsigned cmd, uint32_t status, uint64_t mid, size_t body = 8, uint64_t sid = kSid,
            unsigned credits = 1)
{
    // The offsets are those of the SMB2 header: 4 StructureSize, 8 Status, 12 Command, 14 credits
    // granted, 16 Flags, 24 MessageId, 40 SessionId. Signature, TreeId and AsyncId stay zero until
    // a test patches them in. The body is a counting pattern from 0x30 that wraps at 256.
    Bytes b(64 + body, 0);
    b[0] = 0xFE;
    b[1] = 'S';
    b[2] = 'M';
    b[3] = 'B';
    vd3c_put16(&b[4], 64);
    vd3c_put32(&b[8], status);
    vd3c_put16(&b[12], cmd);
    vd3c_put16(&b[14], credits);
    vd3c_put32(&b[16], VD3C_FLAG_SERVER_TO_REDIR);
    vd3c_put64(&b[24], mid);
    vd3c_put64(&b[40], sid);
    for (size_t i = 0; i < body; i++)
        b[64 + i] = (uint8_t)(0x30 + i);
    return b;
}

Bytes signed_with(Bytes b, const uint8_t key[16])
{
    // The algorithm comes from the dialect and sign_algo in the current record, so sign_session
    // has to run before this. The frame is a copy, and the caller's bytes stay unsigned.
    vd3c_sign_frame(vd3c_sign_kind(rec()->conn.dialect, rec()->conn.sign_algo), key, b.data(),
                    b.size());
    return b;
}

Bytes sealed(Bytes b, const uint8_t key[16], bool gcm, uint64_t sid = kSid)
{
    vd3c_buf out{};
    // EXPECT and not ASSERT, since a failing ASSERT does a bare return, which a function that
    // returns Bytes cannot have.
    EXPECT_EQ(vd3c_encrypt_frame(key, gcm ? 1 : 0, sid, b.data(), b.size(), 0, &out), 0);
    Bytes t(out.p, out.p + out.n);
    vd3c_buf_free(&out);
    return t;
}

// Opens a transform message the client sent (client-to-server key).
Bytes opened(Bytes t, bool gcm)
{
    // A frame that does not open gives an empty result. Callers compare the size before they index
    // into it, so a failure shows as a wrong size.
    unsigned long long m = 0;
    unsigned char *body = nullptr;
    size_t bn = 0;
    long long r = vd3c_decrypt_frame(t.data(), t.size(), kKeyIn, gcm ? 1 : 0, kSid, &m, &body, &bn);
    if (r < 0)
        return Bytes();
    return Bytes(body, body + bn);
}

// Drives one client exchange against a scripted peer. A test first sets the session state in the
// record, then calls serve or serve_script, which start the peer and connect to it, then keep,
// which sends a request and fills r. Calling request comes last: it closes the client side and
// returns what the peer read, so another exchange after it needs a new serve.
struct Exchange : testing::Test {
    std::unique_ptr<ScriptedPeer> peer;
    // Describes the last reply. After a success r.frame points at the record's own buffer
    // conn.rep, so it must not be used after TearDown has freed the record.
    vd3c_reply r{};

    // Each test drives a session record of its own, fresh and zeroed (some
    // run SetUp and TearDown again for each row of their table).
    void SetUp() override
    {
        // The framework has already run SetUp once before the test body, so a table row that calls
        // it again would leak the earlier record and leave its peer running without this.
        TearDown();
        g_rec = (vd3c_session *)calloc(1, sizeof *g_rec);
        ASSERT_NE(g_rec, nullptr);
        vd3c_lazy_init(g_rec);
        g_rec->set.timeout_ms = 3000;
    }
    void TearDown() override
    {
        // Tests that end a row with TearDown get a second call from the framework; the null record
        // makes that one do nothing.
        if (!g_rec)
            return;
        // The transport is closed before the wait on the peer, because the script made by serve
        // ends in wait_close: the other way round, the wait would last until one of the time
        // limits ran out.
        if (g_rec->conn.io.close && g_rec->conn.io.ctx)
            g_rec->conn.io.close(g_rec->conn.io.ctx);
        // Leaves no pointer to the closed context in the record for the free functions below.
        memset(&g_rec->conn.io, 0, sizeof g_rec->conn.io);
        if (peer)
            peer->wait(5000);
        peer.reset();
        vd3c_ra_free(g_rec);
        vd3c_rc_free(g_rec);
        vd3c_conn_free(g_rec);
        free(g_rec);
        g_rec = nullptr;
    }
    // A peer that reads one request and answers with the given frames, then
    // waits for the client to go away.
    void serve(const std::vector<Bytes> &frames, int exchanges = 1)
    {
        // All the frames go out after the first request, so an interim reply and the final one can
        // both answer it. With exchanges above 1 the later requests are read but get no answer.
        peer.reset(new ScriptedPeer());
        for (int i = 0; i < exchanges; i++) {
            peer->read_frame();
            if (i == 0)
                for (const Bytes &f : frames)
                    peer->send_frame(f);
        }
        // Holds the peer's end open until the client closes, so that the client does not meet an
        // end of stream while it still handles the scripted frames.
        peer->wait_close(10000);
        peer->start();
        // A failing ASSERT leaves this helper but not the test that called it; the test goes on
        // without a connection.
        ASSERT_EQ(vd3c_net_io_socket(&rec()->conn.io, nullptr), 0);
        ASSERT_EQ(rec()->conn.io.connect(rec()->conn.io.ctx, "127.0.0.1", peer->port(), 3000), 0)
            << err();
    }
    // A peer with a free-form script (built by the caller before start()).
    void serve_script(std::unique_ptr<ScriptedPeer> p)
    {
        peer = std::move(p);
        peer->start();
        ASSERT_EQ(vd3c_net_io_socket(&rec()->conn.io, nullptr), 0);
        ASSERT_EQ(rec()->conn.io.connect(rec()->conn.io.ctx, "127.0.0.1", peer->port(), 3000), 0)
            << err();
    }
    // Gives the i-th frame the peer read, counted from 0, or empty Bytes if there were fewer. The
    // first call ends the connection; a later call finds close already null and just reads the
    // peer's record again.
    Bytes request(size_t i = 0)
    {
        // Let the peer see the client go away so its record is complete.
        if (rec()->conn.io.close && rec()->conn.io.ctx)
            rec()->conn.io.close(rec()->conn.io.ctx);
        memset(&rec()->conn.io, 0, sizeof rec()->conn.io);
        EXPECT_TRUE(peer->wait(5000)) << peer->error();
        std::vector<Bytes> q = peer->requests();
        return i < q.size() ? q[i] : Bytes();
    }
    // Sets the record's session id as well, so a test that wants signing without a session has to
    // zero the id afterwards.
    void sign_session(int dialect = 0x0311, int algo = VD3C_SIGN_CMAC)
    {
        rec()->conn.dialect = dialect;
        rec()->conn.sign_algo = algo;
        rec()->s.signing_on = 1;
        rec()->s.session_id = kSid;
        memcpy(rec()->conn.signing_key, kSignKey, 16);
    }
    // Installs the keys but leaves encrypt_on alone. The test chooses whether the whole session
    // encrypts or a single tree does.
    void cipher_session(int algo)
    {
        rec()->conn.dialect = 0x0311;
        rec()->conn.cipher_algo = algo;
        rec()->s.session_id = kSid;
        memcpy(rec()->s.cipher_key_in, kKeyIn, 16);
        memcpy(rec()->s.cipher_key_out, kKeyOut, 16);
    }
    // Passes kSid in the call even when the record's session_id is 0. The sign argument is a
    // request and not a promise: with signing off, or with no session id in the record, the frame
    // goes out unsigned.
    int keep(unsigned cmd, const Bytes &body = Bytes(8, 0), unsigned tid = 0, int sign = 1)
    {
        return vd3c_frame_keep(rec(), body.empty() ? nullptr : body.data(), body.size(), cmd, tid,
                               kSid, sign, &r);
    }
};

// A READ request body: StructureSize 49 at offset 0 and the wanted Length at offset 4. The credit
// charge is worked out from that Length and not from the 49 bytes sent.
Bytes read_body(uint32_t length)
{
    Bytes b(49, 0);
    vd3c_put16(&b[0], 49);
    vd3c_put32(&b[4], length);
    return b;
}

} // namespace

TEST_F(Exchange, NoTransport)
{
    // No serve has run, so the record's transport is still all null; the call has to fail with its
    // own message and not go through a null pointer.
    EXPECT_EQ(keep(SMB2_ECHO), VD3C_ENOSESSION);
    EXPECT_EQ(err(), "no transport");
}

TEST_F(Exchange, FirstFrameCarriesMessageIdZeroAndNoCharge)
{
    serve({reply(SMB2_NEGOTIATE, 0, 0, 65, 0)});
    // Called directly, not through keep, because NEGOTIATE comes before there is a session: the
    // session id and the sign argument are both 0.
    ASSERT_EQ(vd3c_frame_keep(rec(), nullptr, 0, SMB2_NEGOTIATE, 0, 0, 0, &r), 0) << err();
    EXPECT_EQ(r.mid, 0u);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.body_len, 65u);
    EXPECT_EQ(r.frame, rec()->conn.rep);
    // 64 bytes of header and 65 of body.
    EXPECT_EQ(rec()->conn.rep_n, 129u);
    // A CreditCharge of 0 still uses up one MessageId.
    EXPECT_EQ(rec()->conn.next_mid, 1);
    EXPECT_EQ(rec()->conn.frames_sent, 1);
    EXPECT_EQ(rec()->conn.signs_sent, 0);
    Bytes q = request();
    ASSERT_EQ(q.size(), 64u);
    EXPECT_EQ(vd3c_r64(&q[24]), 0u);   // MessageId
    EXPECT_EQ(vd3c_r16(&q[6]), 0u);    // CreditCharge
    EXPECT_EQ(vd3c_r16(&q[14]), 1u);   // CreditRequest
    EXPECT_EQ(vd3c_r32(&q[16]), 0u);   // Flags
    EXPECT_EQ(vd3c_r16(&q[4]), 64u);
}

// MS-SMB2 3.2.4.1.2: with VDSMB3C_CREDIT_WINDOW a request asks for its
// charge, plus up to 64 more while the credits free and asked for by the
// requests in flight are below the window; without it, its charge. A
// server's grants are booked up to kCreditsHeldMax unspent, however much it
// grants.
TEST_F(Exchange, CreditRequestGrowsTheWindowWithinBounds)
{
    // The window is 128 credits. With 100 free, 28 are asked for on top of the charge; with 1 free
    // the gap is 127 but the extra stops at 64; at 128 or above there is no extra. With 64 free
    // and a charge of 16 the request asks for 16 + 64 = 80. A charge of 0 counts as 1, hence 1 +
    // 64 in the row with nothing free.
    struct Case {
        unsigned long long free;
        unsigned charge;
        unsigned want;
    } cases[] = {
        {1, 1, 1 + 64},
        {100, 1, 1 + 28},
        {128, 1, 1},
        {500, 3, 3},
        {0, 0, 1 + 64},
        {64, 16, 16 + 64},
    };
    for (const Case &c : cases) {
        // Free credits are held as a range of MessageIds, from next_mid up to but not including
        // mid_end, so this pair gives the row its count.
        rec()->conn.next_mid = 10;
        rec()->conn.mid_end = 10 + c.free;
        // With no window set the request asks for its charge and no more, but never for 0: a
        // charge of 0 still asks for 1.
        rec()->set.credit_window = 0;
        EXPECT_EQ(vd3c_credit_ask_cmd(rec(), c.charge), c.charge ? c.charge : 1u) << c.free;
        rec()->set.credit_window = (int)kCreditsWanted;
        EXPECT_EQ(vd3c_credit_ask_cmd(rec(), c.charge), c.want) << c.free;
        EXPECT_EQ(vd3c_credit_ask(rec(), c.charge, kCreditsWanted), c.want) << c.free;
    }
    // The frame goes out with it.
    rec()->set.credit_window = (int)kCreditsWanted;
    // The rows above left next_mid at 10, while the scripted reply answers MessageId 0.
    rec()->conn.next_mid = 0;
    serve({reply(SMB2_NEGOTIATE, 0, 0, 65, 0)});
    ASSERT_EQ(vd3c_frame_keep(rec(), nullptr, 0, SMB2_NEGOTIATE, 0, 0, 0, &r), 0) << err();
    EXPECT_EQ(vd3c_r16(&request()[14]), 1u + 64);
    // However large the window, the extra stays at 64. In the next line the charge itself is too
    // large for the 16-bit header field and is cut to 0xFFFF rather than wrapped to a small
    // number.
    EXPECT_EQ(vd3c_credit_ask(rec(), 1, 1ull << 40), 65u);
    EXPECT_EQ(vd3c_credit_ask(rec(), 0x20000u, 1), 0xFFFFu);

    // Grants: 0 adds nothing, 65535 on every reply stops at the bound.
    rec()->conn.next_mid = 10;
    // One credit left: MessageId 10 can still be used and 11 is the first outside the window.
    rec()->conn.mid_end = 11;
    vd3c_credits_grant(rec(), 0);
    EXPECT_EQ(vd3c_credits_free(rec()), 1u);
    for (int i = 0; i < 1000; i++)
        vd3c_credits_grant(rec(), 0xFFFFu);
    EXPECT_EQ(vd3c_credits_free(rec()), kCreditsHeldMax);
}

TEST_F(Exchange, CreditChargeOnLargeMtuSession)
{
    // The charge applies when the connection has large_mtu and the record has a session id, so
    // both are set here.
    rec()->conn.large_mtu = 1;
    rec()->s.session_id = kSid;
    rec()->conn.credits = 10;
    rec()->conn.next_mid = 5;
    rec()->conn.mid_end = 15; // ten credits granted
    serve({reply(SMB2_READ, 0, 5, 16, kSid, 3)});
    ASSERT_EQ(keep(SMB2_READ, read_body(65536)), 0) << err();
    // A READ of 65536 bytes costs one credit and the reply grants three, so 10 becomes 12.
    EXPECT_EQ(rec()->conn.credits, 10u - 1 + 3);
    Bytes q = request();
    ASSERT_GE(q.size(), 64u);
    EXPECT_EQ(vd3c_r16(&q[6]), 1u);
    EXPECT_EQ(vd3c_r64(&q[24]), 5u);
    EXPECT_EQ(vd3c_r64(&q[40]), kSid);
}

TEST_F(Exchange, CreditChargeRule)
{
    Bytes qd(33, 0);
    vd3c_put32(&qd[28], 65536 * 3);
    // The wanted output length sits at offsets 28 to 31, and 31 bytes end one short of it. The
    // field must not be read then, and the charge falls back to 1.
    Bytes qd_short(31, 0);
    // The charge is 0 without large_mtu or without a session; otherwise it is one credit for each
    // started 64 KiB, and at least one. So 65536 bytes cost 1, 65537 cost 2, and a Length of 0 or
    // an empty body costs 1. The WRITE body is all zero bytes, so its 2 comes from the size of the
    // body and not from a length field in it.
    struct Case {
        int large_mtu;
        uint64_t sid;
        unsigned cmd;
        Bytes body;
        unsigned want;
    } cases[] = {
        {0, kSid, SMB2_READ, read_body(65536), 0},
        {1, 0, SMB2_READ, read_body(65536), 0},
        {1, kSid, SMB2_READ, read_body(65536), 1},
        {1, kSid, SMB2_READ, read_body(65537), 2},
        {1, kSid, SMB2_READ, read_body(0), 1},
        {1, kSid, SMB2_CLOSE, Bytes(24, 0), 1},
        {1, kSid, SMB2_QUERY_DIRECTORY, qd, 3},
        {1, kSid, SMB2_QUERY_DIRECTORY, qd_short, 1},
        {1, kSid, SMB2_WRITE, Bytes(65537, 0), 2},
        {1, kSid, SMB2_ECHO, Bytes(), 1},
    };
    for (const Case &c : cases) {
        rec()->conn.large_mtu = c.large_mtu;
        rec()->s.session_id = c.sid;
        EXPECT_EQ(vd3c_credit_charge(rec(), c.cmd, c.body.size(),
                                     c.body.empty() ? nullptr : c.body.data()),
                  c.want)
            << c.cmd << " " << c.body.size();
    }
}

TEST_F(Exchange, PendingRepliesAreSkipped)
{
    for (int pendings : {1, 2}) {
        SetUp();
        std::vector<Bytes> frames;
        for (int i = 0; i < pendings; i++)
            frames.push_back(reply(SMB2_READ, VD3C_ST_PENDING, 0, 8, kSid, 1));
        frames.push_back(reply(SMB2_READ, VD3C_ST_END_OF_FILE, 0, 24, kSid, 0));
        // Nothing is charged without large_mtu, so 4 plus the one credit counted gives the 5
        // checked below, for two interim replies as for one.
        rec()->conn.credits = 4;
        serve(frames);
        ASSERT_EQ(keep(SMB2_READ), 0) << err();
        EXPECT_EQ(r.status, VD3C_ST_END_OF_FILE);
        EXPECT_EQ(rec()->s.last_ntstatus, VD3C_ST_END_OF_FILE);
        // 64 + 24, the size of the final reply. An interim one has 72 bytes, so a leftover of it
        // in the buffer would show here.
        EXPECT_EQ(rec()->conn.rep_n, 88u);
        EXPECT_EQ(vd3c_r32(rec()->conn.rep + 8), VD3C_ST_END_OF_FILE);
        EXPECT_EQ(rec()->conn.credits, 5u); // only the first reply grants credits
        TearDown();
    }
}

TEST_F(Exchange, PendingWithoutFinalReply)
{
    auto p = std::make_unique<ScriptedPeer>();
    // The interim reply has been accepted when the connection closes, so the error speaks of the
    // missing final reply and not of a plain transport failure.
    p->read_frame().send_frame(reply(SMB2_READ, VD3C_ST_PENDING, 0)).close();
    serve_script(std::move(p));
    EXPECT_EQ(keep(SMB2_READ), VD3C_ENET);
    EXPECT_EQ(err(), "the async reply never arrived");
    EXPECT_EQ(rec()->conn.rep_n, 0u);
}

TEST_F(Exchange, MessageIdOutOfOrder)
{
    serve({reply(SMB2_ECHO, 0, 1)});
    EXPECT_EQ(keep(SMB2_ECHO), VD3C_EPROTO);
    EXPECT_EQ(err(), "MessageId 1 out of order");
    EXPECT_EQ(rec()->conn.rep_n, 0u);
    EXPECT_EQ(rec()->conn.next_mid, 1); // consumed all the same
}

TEST_F(Exchange, AsyncMessageIdOutOfOrder)
{
    // The interim reply matches MessageId 0, which puts the client into its wait for the final
    // one. The check there is a separate one with its own message.
    serve({reply(SMB2_READ, VD3C_ST_PENDING, 0), reply(SMB2_READ, 0, 7)});
    EXPECT_EQ(keep(SMB2_READ), VD3C_EPROTO);
    EXPECT_EQ(err(), "async MessageId 7 out of order");
    EXPECT_EQ(rec()->conn.rep_n, 0u);
}

TEST_F(Exchange, AsyncReplyNotAHeader)
{
    Bytes bad = reply(SMB2_READ, 0, 0);
    bad[0] = 0xFF;
    serve({reply(SMB2_READ, VD3C_ST_PENDING, 0), bad});
    EXPECT_EQ(keep(SMB2_READ), VD3C_EPROTO);
    EXPECT_EQ(err(), "the async reply is not an SMB2 header");
}

TEST_F(Exchange, TransformReplyWithoutKeys)
{
    // Long enough to pass the socket transport's lower limit of 64 bytes, so the frame reaches the
    // decryption step and is refused there.
    Bytes tf(70, 0x11);
    tf[0] = 0xFD;
    tf[1] = 'S';
    tf[2] = 'M';
    tf[3] = 'B';
    serve({tf});
    EXPECT_EQ(keep(SMB2_ECHO), VD3C_EPROTO);
    EXPECT_EQ(err(), "the TRANSFORM_HEADER reply failed to decrypt (mid 0)");
    EXPECT_EQ(rec()->conn.rep_n, 0u);
}

TEST_F(Exchange, TransformSealedWithZeroKeyIsNotOpened)
{
    // A session without a cipher holds all-zero keys; a reply sealed with
    // them must not pass (it would skip the signature check).
    sign_session();
    rec()->conn.cipher_algo = VD3C_CIPHER_NONE;
    uint8_t zero[16] = {};
    serve({sealed(reply(SMB2_ECHO, 0, 0), zero, false)});
    EXPECT_EQ(keep(SMB2_ECHO), VD3C_EPROTO);
    EXPECT_EQ(err(), "the TRANSFORM_HEADER reply failed to decrypt (mid 0)");
}

TEST_F(Exchange, ShortRepliesAreNotHeaders)
{
    // The socket transport refuses frames below 64 bytes, so the short one
    // comes through a host record.
    struct Host {
        // Plays the host's post callback: whatever was asked, it returns the frame that ctx points
        // to, base64-encoded, with code 200.
        static int post(void *ctx, const char *, const char *, const char *, char **ob,
                        int64_t *code, char **)
        {
            const Bytes *b = (const Bytes *)ctx;
            *ob = vd3c_b64enc(b->data(), b->size());
            *code = 200;
            return 0;
        }
    };
    Bytes r60 = reply(SMB2_ECHO, 0, 0);
    r60.resize(60);
    Bytes bad_size = reply(SMB2_ECHO, 0, 1);
    // This frame has its full length, but StructureSize 65 instead of 64. Its MessageId is wrong
    // as well, so the expected error also shows that the header is checked before the MessageId.
    vd3c_put16(&bad_size[4], 65);
    Bytes fd60(60, 0);
    fd60[0] = 0xFD;
    fd60[1] = 'S';
    fd60[2] = 'M';
    fd60[3] = 'B';
    for (Bytes *b : {&r60, &bad_size, &fd60}) {
        korvane_io x{b, nullptr, Host::post, nullptr};
        ASSERT_EQ(vd3c_net_io_from_korvane(&rec()->conn.io, &x, nullptr), 0);
        rec()->conn.next_mid = 0; // each row is a connection of its own
        snprintf(rec()->s.host, sizeof rec()->s.host, "nas");
        EXPECT_EQ(keep(SMB2_ECHO), VD3C_EPROTO);
        // The frame layer refuses what is shorter than a header; the
        // exchange what only looks like one.
        EXPECT_TRUE(err() == "the reply is not an SMB2 header" ||
                    err() == "NBSS frame shorter than an SMB2 header")
            << err();
        EXPECT_EQ(rec()->conn.rep_n, 0u);
        // Each row builds a transport of its own, so the old one is closed and cleared before the
        // next is put in its place.
        rec()->conn.io.close(rec()->conn.io.ctx);
        memset(&rec()->conn.io, 0, sizeof rec()->conn.io);
    }
}

TEST_F(Exchange, ReplyLargerThanTheBuffer)
{
    struct Host {
        static int post(void *, const char *, const char *, const char *, char **ob,
                        int64_t *code, char **)
        {
            // One byte over the limit: the 64-byte header plus VD3C_MAX_FRAME - 63 makes
            // VD3C_MAX_FRAME + 1, the 4194305 in the message.
            Bytes big = reply(SMB2_READ, 0, 0, VD3C_MAX_FRAME - 63);
            *ob = vd3c_b64enc(big.data(), big.size());
            *code = 200;
            return 0;
        }
    };
    korvane_io x{nullptr, nullptr, Host::post, nullptr};
    ASSERT_EQ(vd3c_net_io_from_korvane(&rec()->conn.io, &x, nullptr), 0);
    EXPECT_EQ(keep(SMB2_READ), VD3C_ELIMIT);
    EXPECT_EQ(err(), "the peer announced a 4194305-byte frame");
    EXPECT_EQ(rec()->conn.rep_n, 0u);
    rec()->conn.io.close(rec()->conn.io.ctx);
    memset(&rec()->conn.io, 0, sizeof rec()->conn.io);
}

TEST_F(Exchange, TransportFailureIsPassedOn)
{
    auto p = std::make_unique<ScriptedPeer>();
    // Just a frame header goes out, with no payload behind it. The client has to refuse it by its
    // type byte, which the message gives in hex, without waiting for the 64 bytes announced.
    p->read_frame().send_header(64, 0x85);
    serve_script(std::move(p));
    EXPECT_EQ(keep(SMB2_ECHO), VD3C_EPROTO);
    EXPECT_EQ(err(), "NBSS type byte 85");
    EXPECT_EQ(rec()->conn.frames_sent, 1);
}

TEST_F(Exchange, SignedSessionSignsRequests)
{
    sign_session();
    // sign_session has to come first, as signed_with takes the algorithm from the record.
    serve({signed_with(reply(SMB2_TREE_CONNECT, 0, 0, 16), kSignKey)});
    ASSERT_EQ(keep(SMB2_TREE_CONNECT), 0) << err();
    EXPECT_EQ(rec()->conn.signs_sent, 1);
    Bytes q = request();
    ASSERT_GE(q.size(), 64u);
    EXPECT_EQ(vd3c_r32(&q[16]) & VD3C_FLAG_SIGNED, VD3C_FLAG_SIGNED);
    // Verifies the bytes the peer received, so this covers the frame as sent and not just the
    // signing flag.
    EXPECT_EQ(vd3c_verify_frame(vd3c_sign_kind(rec()->conn.dialect, rec()->conn.sign_algo),
                                q.data(), q.size(), kSignKey),
              1);
}

TEST_F(Exchange, SignatureRulesOnASignedSession)
{
    uint8_t other[16];
    memset(other, 0x99, 16);
    // A row with a msg must fail with that text and leave no reply behind; a row without one must
    // be accepted. An unsigned reply and a wrongly signed one fail with different messages, except
    // for session deleted, where a bad signature is treated like a missing one.
    struct Case {
        const char *name;
        uint32_t status;
        int how; // 0 unsigned, 1 signed, 2 signed with another key, 3 signed then altered
        int want;
        const char *msg; // with %llu for the MessageId
    } cases[] = {
        {"unsigned success", 0, 0, VD3C_EPROTO, "the reply to MessageId 0 is not signed"},
        {"unsigned warning", VD3C_ST_NO_MORE_FILES, 0, VD3C_EPROTO,
         "the reply to MessageId 0 is not signed"},
        {"unsigned informational", 0x40000000u, 0, VD3C_EPROTO,
         "the reply to MessageId 0 is not signed"},
        // Any status needs the signature (a forged unsigned END_OF_FILE
        // would cut a file short) ...
        {"unsigned error", VD3C_ST_ACCESS_DENIED, 0, VD3C_EPROTO,
         "the reply to MessageId 0 is not signed"},
        {"unsigned end of file", VD3C_ST_END_OF_FILE, 0, VD3C_EPROTO,
         "the reply to MessageId 0 is not signed"},
        // ... but the statuses a server cannot sign, which only fail the call.
        {"unsigned session deleted", VD3C_ST_USER_SESSION_DELETED, 0, VD3C_ENOSESSION,
         "the server ended the session: USER_SESSION_DELETED (0xc0000203), in an unverified "
         "reply to MessageId 0"},
        // Samba marks its USER_SESSION_DELETED SIGNED with a signature that
        // does not verify (the key is gone with the session).
        {"badly signed session deleted", VD3C_ST_USER_SESSION_DELETED, 2, VD3C_ENOSESSION,
         "the server ended the session: USER_SESSION_DELETED (0xc0000203), in an unverified "
         "reply to MessageId 0"},
        {"unsigned session expired", VD3C_ST_NETWORK_SESSION_EXPIRED, 0, VD3C_ENOSESSION,
         "the server ended the session: NETWORK_SESSION_EXPIRED (0xc000035c), in an unverified "
         "reply to MessageId 0"},
        {"unsigned bad session id", VD3C_ST_INVALID_PARAMETER, 0, VD3C_EPROTO,
         "the server ended the session: INVALID_PARAMETER (0xc000000d), in an unverified "
         "reply to MessageId 0"},
        {"signed success", 0, 1, 0, nullptr},
        {"signed error", VD3C_ST_ACCESS_DENIED, 1, 0, nullptr},
        {"wrong key", 0, 2, VD3C_EPROTO, "the reply to MessageId 0 has a bad signature"},
        {"wrong key on error", VD3C_ST_ACCESS_DENIED, 2, VD3C_EPROTO,
         "the reply to MessageId 0 has a bad signature"},
        {"altered", 0, 3, VD3C_EPROTO, "the reply to MessageId 0 has a bad signature"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sign_session();
        Bytes rep = reply(SMB2_CREATE, c.status, 0, 88);
        if (c.how == 1 || c.how == 3)
            rep = signed_with(rep, kSignKey);
        if (c.how == 2)
            rep = signed_with(rep, other);
        // Byte 70 is in the body, at 64 + 6. It changes after signing, so the header is still
        // intact and the signature has to cover the body to catch it.
        if (c.how == 3)
            rep[70] ^= 1;
        serve({rep});
        EXPECT_EQ(keep(SMB2_CREATE), c.want) << err();
        if (c.msg) {
            EXPECT_EQ(err(), c.msg);
            EXPECT_EQ(rec()->conn.rep_n, 0u);
            EXPECT_EQ(r.frame, nullptr);
        } else {
            // A verified error status is still a completed exchange: keep returns 0 and the caller
            // finds the status in r and in last_ntstatus.
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(rec()->s.last_ntstatus, c.status);
        }
        TearDown();
    }
}

TEST_F(Exchange, SigningAlgorithms)
{
    // Dialect 2.1 signs with HMAC-SHA256 and 3.0.2 with AES-CMAC, while 3.1.1 uses the algorithm
    // that was negotiated, hence its two rows.
    struct Case {
        int dialect;
        int algo;
    } cases[] = {{0x0210, VD3C_SIGN_HMAC}, {0x0302, VD3C_SIGN_CMAC}, {0x0311, VD3C_SIGN_CMAC},
                 {0x0311, VD3C_SIGN_GMAC}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dialect);
        SetUp();
        sign_session(c.dialect, c.algo);
        serve({signed_with(reply(SMB2_CLOSE, 0, 0, 60), kSignKey)});
        EXPECT_EQ(keep(SMB2_CLOSE), 0) << err();
        TearDown();
    }
}

TEST_F(Exchange, UnsignedRequestsAcceptUnsignedReplies)
{
    // Requests that were not signed (session setup, or no session id yet)
    // take the reply as it is; only a SIGNED reply to a signed request is
    // verified.
    sign_session();
    serve({reply(SMB2_SESSION_SETUP, 0, 0, 8)});
    // The last argument asks for no signature although the session signs, and the unsigned success
    // is then accepted.
    EXPECT_EQ(keep(SMB2_SESSION_SETUP, Bytes(24, 0), 0, 0), 0) << err();
    EXPECT_EQ(rec()->conn.signs_sent, 0);
    TearDown();
    SetUp();
    sign_session();
    // Undoes the id that sign_session set. keep still passes kSid in the call, so it is the
    // record's own id that decides against signing.
    rec()->s.session_id = 0;
    serve({reply(SMB2_ECHO, 0, 0, 4, 0)});
    EXPECT_EQ(keep(SMB2_ECHO), 0) << err();
    EXPECT_EQ(rec()->conn.signs_sent, 0);
    TearDown();
    SetUp(); // signing off: an unsigned success is fine
    rec()->s.session_id = kSid;
    serve({reply(SMB2_ECHO, 0, 0, 4)});
    EXPECT_EQ(keep(SMB2_ECHO), 0) << err();
}

TEST_F(Exchange, PendingInterimNeedsNoSignature)
{
    sign_session();
    // The unsigned interim reply is let through because its content never reaches the caller. The
    // final reply that follows it is signed, as a signed session demands.
    serve({reply(SMB2_READ, VD3C_ST_PENDING, 0),
           signed_with(reply(SMB2_READ, 0, 0, 80), kSignKey)});
    ASSERT_EQ(keep(SMB2_READ), 0) << err();
    EXPECT_EQ(r.status, 0u);
}

TEST_F(Exchange, EncryptedSessionRoundTrip)
{
    for (int algo : {VD3C_CIPHER_GCM, VD3C_CIPHER_CCM}) {
        SCOPED_TRACE(algo);
        SetUp();
        cipher_session(algo);
        rec()->s.encrypt_on = 1;
        // A MessageId other than 0 makes the checks below tell a value that was really carried
        // through from a field left at zero.
        rec()->conn.next_mid = 9;
        rec()->conn.mid_end = 19; // ten credits granted
        bool gcm = algo == VD3C_CIPHER_GCM;
        serve({sealed(reply(SMB2_READ, 0, 9, 100), kKeyOut, gcm)});
        ASSERT_EQ(keep(SMB2_READ, read_body(100), 5), 0) << err();
        EXPECT_EQ(r.status, 0u);
        // The buffer ends up with the plain frame, 64 + 100 bytes, and not the longer sealed one
        // that arrived.
        EXPECT_EQ(rec()->conn.rep_n, 164u);
        EXPECT_EQ(rec()->conn.rep[0], 0xFE);
        EXPECT_EQ(rec()->conn.enc_mid, 9u);
        Bytes q = request();
        // 52 bytes is the size of the transform header that stands before the encrypted part.
        ASSERT_GE(q.size(), 52u);
        EXPECT_EQ(q[0], 0xFD);
        Bytes plain = opened(q, gcm);
        ASSERT_EQ(plain.size(), 64u + 49u);
        EXPECT_EQ(vd3c_r16(&plain[12]), (unsigned)SMB2_READ);
        EXPECT_EQ(vd3c_r64(&plain[24]), 9u);
        TearDown();
    }
}

TEST_F(Exchange, SignedAndEncryptedSession)
{
    sign_session();
    cipher_session(VD3C_CIPHER_GCM);
    rec()->s.signing_on = 1;
    rec()->s.encrypt_on = 1;
    // Sealed replies need no signature of their own.
    serve({sealed(reply(SMB2_CREATE, 0, 0, 88), kKeyOut, true)});
    ASSERT_EQ(keep(SMB2_CREATE), 0) << err();
    Bytes plain = opened(request(), true);
    ASSERT_GE(plain.size(), 64u);
    // The signature is found inside the opened frame: the request is signed first and sealed
    // afterwards.
    EXPECT_EQ(vd3c_verify_frame(vd3c_sign_kind(rec()->conn.dialect, rec()->conn.sign_algo),
                                plain.data(), plain.size(), kSignKey),
              1);
}

TEST_F(Exchange, EncryptedRequestAnsweredInClear)
{
    // A good signature does not make up for the missing seal, and an error or end-of-file status
    // gets no exception either: each row is refused with the same message.
    struct Case {
        uint32_t status;
        bool sign;
        int want;
    } cases[] = {
        {0, false, VD3C_EPROTO},
        {0, true, VD3C_EPROTO},
        {VD3C_ST_NO_MORE_FILES, true, VD3C_EPROTO},
        {VD3C_ST_ACCESS_DENIED, false, VD3C_EPROTO},
        {VD3C_ST_END_OF_FILE, true, VD3C_EPROTO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        SetUp();
        cipher_session(VD3C_CIPHER_GCM);
        sign_session();
        rec()->s.encrypt_on = 1;
        Bytes rep = reply(SMB2_READ, c.status, 0, 20);
        if (c.sign)
            rep = signed_with(rep, kSignKey);
        serve({rep});
        EXPECT_EQ(keep(SMB2_READ), c.want);
        if (c.want) {
            EXPECT_EQ(err(), "the reply to MessageId 0 came back unencrypted");
        } else {
            EXPECT_EQ(r.status, c.status);
        }
        TearDown();
    }
}

TEST_F(Exchange, NegotiateIsNeverEncrypted)
{
    cipher_session(VD3C_CIPHER_GCM);
    rec()->s.encrypt_on = 1;
    // The answer is in clear too. encrypt_on must not lead the client to refuse it, as it does for
    // the READ replies in the test above.
    serve({reply(SMB2_NEGOTIATE, 0, 0, 65)});
    ASSERT_EQ(keep(SMB2_NEGOTIATE, Bytes(36, 0), 0, 0), 0) << err();
    Bytes q = request();
    ASSERT_GE(q.size(), 64u);
    EXPECT_EQ(q[0], 0xFE);
}

TEST_F(Exchange, EncryptedTreeEncryptsItsRequests)
{
    // encrypt_on stays 0 here, so the encrypt flag of the tree a request names is what decides. It
    // also takes a cipher: without one, a request to the marked tree goes out in clear.
    struct Case {
        int cipher;
        unsigned tid;
        bool want_sealed;
    } cases[] = {
        {VD3C_CIPHER_GCM, 7, true},   // tree marked encrypt
        {VD3C_CIPHER_CCM, 7, true},
        {VD3C_CIPHER_NONE, 7, false}, // no cipher negotiated
        {VD3C_CIPHER_GCM, 8, false},  // another tree
        {VD3C_CIPHER_GCM, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cipher << " tid " << c.tid);
        SetUp();
        cipher_session(c.cipher);
        // The trees sit in slots 2 and 3 but have ids 7 and 8, so a lookup that used the TreeId as
        // an index would not find them.
        rec()->s.trees[2].used = 1;
        rec()->s.trees[2].tid = 7;
        rec()->s.trees[2].encrypt = 1;
        rec()->s.trees[3].used = 1;
        rec()->s.trees[3].tid = 8;
        Bytes rep = reply(SMB2_READ, 0, 0, 30);
        if (c.want_sealed)
            rep = sealed(rep, kKeyOut, c.cipher == VD3C_CIPHER_GCM);
        serve({rep});
        EXPECT_EQ(keep(SMB2_READ, read_body(30), c.tid), 0) << err();
        Bytes q = request();
        ASSERT_GE(q.size(), 52u);
        EXPECT_EQ(q[0], c.want_sealed ? 0xFD : 0xFE);
        TearDown();
    }
}

TEST_F(Exchange, PreauthHashesThePlainRequestBeforeSigning)
{
    sign_session();
    // Start from a known hash, so that both an unchanged value and the next link in the chain can
    // be computed by the test.
    rec()->conn.preauth.active = 1;
    rec()->conn.preauth.known = 1;
    memset(rec()->conn.preauth.hash, 0x5C, 64);
    // Only NEGOTIATE and SESSION_SETUP are hashed (MS-SMB2 3.2.5.2).
    serve({signed_with(reply(SMB2_ECHO, 0, 0, 4), kSignKey)});
    ASSERT_EQ(keep(SMB2_ECHO, Bytes(4, 0)), 0) << err();
    (void)request();
    uint8_t same[64];
    memset(same, 0x5C, 64);
    EXPECT_EQ(memcmp(rec()->conn.preauth.hash, same, 64), 0) << "an ECHO is not hashed";
    // The call to request closed the first connection, so this is a new one. The MessageIds are
    // counted in the record and go on, which is why the reply carries 1.
    serve({signed_with(reply(SMB2_SESSION_SETUP, 0, 1, 4), kSignKey)});
    ASSERT_EQ(keep(SMB2_SESSION_SETUP, Bytes(4, 0)), 0) << err();
    Bytes q = request();
    ASSERT_EQ(q.size(), 68u);
    // Turns the captured request back into the form that was hashed, by clearing the SIGNED flag
    // and the 16 signature bytes at offset 48. Hashing after signing would give another value.
    vd3c_put32(&q[16], vd3c_r32(&q[16]) & ~VD3C_FLAG_SIGNED);
    memset(&q[48], 0, 16);
    // The new hash is SHA-512 over the old 64-byte hash followed by the request. The fill supplies
    // the old hash, and the request is copied in behind it.
    Bytes in(64 + q.size(), 0x5C);
    memcpy(in.data() + 64, q.data(), q.size());
    uint8_t want[64];
    vd3c_sha512(in.data(), in.size(), want);
    EXPECT_EQ(memcmp(rec()->conn.preauth.hash, want, 64), 0);
}

TEST_F(Exchange, TraceLine)
{
    setenv("VDSMB3C_TRACE", "1", 1);
    rec()->conn.credits = 2;
    serve({reply(SMB2_ECHO, VD3C_ST_ACCESS_DENIED, 0, 4, kSid, 5)});
    testing::internal::CaptureStderr();
    // The result is kept and checked later: an ASSERT here could leave the test with stderr still
    // captured and the variable still set for the tests after it.
    int rc = keep(SMB2_ECHO);
    std::string out = testing::internal::GetCapturedStderr();
    unsetenv("VDSMB3C_TRACE");
    EXPECT_EQ(rc, 0);
    // The command is in decimal and the status in hex. The length is 64 + 4, and the credits are
    // those after the grant, 2 + 5.
    EXPECT_NE(out.find("[rep] cmd=13 st=0xc0000022 n=68 cr=7\n"), std::string::npos) << out;
}

TEST_F(Exchange, CmdOk)
{
    // A null msg means that just the "QUERY: " prefix is checked, as for a status with no fixed
    // text expected here. NO_MORE_FILES gives 0 and still sets the error text, so the return value
    // is what tells failure.
    struct Case {
        uint32_t status;
        int want;
        const char *msg;
    } cases[] = {
        {VD3C_ST_NO_MORE_FILES, 0, "QUERY: NO_MORE_FILES (0x80000006)"},
        {VD3C_ST_ACCESS_DENIED, VD3C_EAUTH, "QUERY: ACCESS_DENIED (0xc0000022)"},
        {0xC0000999u, VD3C_EPROTO, nullptr},
        {0, 0, "untouched"},
    };
    for (const Case &c : cases) {
        SetUp();
        serve({reply(SMB2_TREE_DISCONNECT, c.status, 0, 4)});
        // A marker that the success row must leave in place: a call that succeeds does not clear
        // or replace the last error.
        vd3c_set_error("untouched");
        Bytes body(4, 0);
        EXPECT_EQ(
            vd3c_cmd_ok(rec(), SMB2_TREE_DISCONNECT, body.data(), body.size(), 3, kSid, "QUERY"),
            c.want);
        if (c.msg) {
            EXPECT_EQ(err(), c.msg);
        } else {
            EXPECT_EQ(err().rfind("QUERY: ", 0), 0u) << err();
        }
        EXPECT_EQ(rec()->s.last_ntstatus, c.status);
        TearDown();
    }
    SetUp();
    EXPECT_EQ(vd3c_cmd_ok(rec(), SMB2_LOGOFF, nullptr, 0, 0, 0, "LOGOFF"), VD3C_ENOSESSION);
    EXPECT_EQ(err(), "no transport");
}

TEST(StMap, Table)
{
    // The second argument of vd3c_st_map is what it returns for a status it has no entry for. -77
    // is used since no entry gives it, so those rows show that nothing matched. The codes for the
    // end of a listing or a file give 0, like success, because running out of data is no failure.
    struct Case {
        uint32_t st;
        int want;
    } cases[] = {
        {0x00000000u, 0},  {0x80000005u, 0},  {0x80000006u, 0},  {0xC0000011u, 0},
        {0xC0000003u, -2}, {0xC0000004u, -2}, {0xC000000Du, -2}, {0xC0000008u, -5},
        {0xC0000203u, -5}, {0xC0000022u, -3}, {0xC0000064u, -3}, {0xC0000034u, -4},
        {0xC000003Au, -4}, {0xC00000CCu, -4}, {0xC00000BBu, -8}, {0xC0000001u, -77},
        {0x00000103u, -77}, {0xC0000016u, -77},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vd3c_st_map(c.st, -77), c.want) << std::hex << c.st;
}

TEST(HdrParse, FieldsAndTruncation)
{
    vd3c_buf b{};
    // The charge of 2 and the credits of 1 differ, so swapped fields would show in the checks of
    // h.credits and of offset 6.
    vd3c_hdr_build(&b, SMB2_CREATE, 2, 1, 0x01020304, 0x0A0B0C0D0E0F1011ull, 0x55, 0);
    ASSERT_EQ(b.n, 64u);
    vd3c_buf_put(&b, "xyz", 3);
    unsigned char *p = (unsigned char *)b.p;
    vd3c_put32(p + 8, 0xC0000022u);
    // 9 is 1 for a server reply plus 8 for a signed one; the second bit is what makes signed_reply
    // 1 below.
    vd3c_put32(p + 16, 9);
    memset(p + 48, 0xEE, 16);
    vd3c_reply h;
    ASSERT_EQ(vd3c_hdr_parse(p, b.n, &h), 0);
    EXPECT_EQ(h.cmd, (unsigned)SMB2_CREATE);
    EXPECT_EQ(h.status, 0xC0000022u);
    EXPECT_EQ(h.flags, 9u);
    EXPECT_EQ(h.credits, 1u);
    EXPECT_EQ(h.tid, 0x01020304u);
    EXPECT_EQ(h.mid, 0x55u);
    EXPECT_EQ(h.sid, 0x0A0B0C0D0E0F1011ull);
    EXPECT_EQ(h.sig[0], 0xEE);
    EXPECT_EQ(h.signed_reply, 1);
    EXPECT_EQ(h.body, p + 64);
    EXPECT_EQ(h.body_len, 3u);
    EXPECT_EQ(h.frame_len, 67u);
    EXPECT_EQ(vd3c_r16(p + 6), 2u);
    // Any length below the 64-byte header is refused, including 0, although the bytes behind it
    // are valid.
    for (size_t n = 0; n < 64; n++)
        EXPECT_EQ(vd3c_hdr_parse(p, n, &h), -1) << n;
    EXPECT_EQ(vd3c_hdr_parse(nullptr, 64, &h), -1);
    EXPECT_EQ(vd3c_hdr_parse(p, 64, nullptr), -1);
    // The length is still good here, so the refusal comes from the protocol id alone.
    p[3] = 'X';
    EXPECT_EQ(vd3c_hdr_parse(p, b.n, &h), -1);
    vd3c_buf_free(&b);
}

// A relay that knows no keys can send the client's own signed request back,
// or answer one request with a signed reply to another: neither is a reply.
TEST_F(Exchange, OnlyTheServersReplyToThisRequestIsAccepted)
{
    struct Case {
        const char *name;
        int algo;
        // Client and server sign with the same key, so a request sent back carries a valid
        // signature. The missing SERVER_TO_REDIR flag is what gives it away, and that check has to
        // stand apart from the signature check.
        bool reflect;      // the request itself (no SERVER_TO_REDIR) as the reply
        unsigned reply_cmd; // the Command the reply carries
        const char *msg;
    } cases[] = {
        {"reflected CMAC", VD3C_SIGN_CMAC, true, SMB2_QUERY_DIRECTORY,
         "the reply to MessageId 0 is not marked as a server reply"},
        {"reflected GMAC", VD3C_SIGN_GMAC, true, SMB2_QUERY_DIRECTORY,
         "the reply to MessageId 0 is not marked as a server reply"},
        {"another command", VD3C_SIGN_CMAC, false, SMB2_CLOSE,
         "the reply to MessageId 0 answers command 6, not 14"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        sign_session(0x0311, c.algo);
        auto p = std::make_unique<ScriptedPeer>();
        if (c.reflect) {
            p->read_frame().respond([](const Bytes &req) { return req; });
        } else {
            // Correctly signed and with the right MessageId, so the Command is the one field that
            // does not fit: 6 is CLOSE, 14 is QUERY_DIRECTORY.
            Bytes rep = signed_with(reply(c.reply_cmd, 0, 0, 24), kSignKey);
            p->read_frame().send_frame(rep);
        }
        serve_script(std::move(p));
        EXPECT_EQ(keep(SMB2_QUERY_DIRECTORY, Bytes(32, 0)), VD3C_EPROTO);
        EXPECT_EQ(err(), c.msg);
        EXPECT_EQ(rec()->conn.rep_n, 0u);
        // The connection cannot be trusted any more: it is ended.
        EXPECT_EQ(rec()->conn.io.connect, nullptr);
        EXPECT_EQ(rec()->s.session_id, 0u);
        EXPECT_TRUE(peer->wait(5000)) << peer->error();
        TearDown();
    }
}

// An interim reply (MS-SMB2 3.2.5.1.5) followed by more of them every 0.9 T
// and never a final one: the wait ends VD3C_PENDING_TIMEOUTS time-outs after
// the request, the client sends CANCEL for it (async: its AsyncId; sync: its
// MessageId; signed where the session signs), the late STATUS_CANCELLED is
// dropped and the next exchange works with the credits it granted.
TEST_F(Exchange, EndlessPendingIsCancelledAfterTwiceTheTimeOut)
{
    constexpr int kT = 400;
    constexpr uint64_t kAsyncId = 0x7766554433221100ull;
    for (bool async : {true, false}) {
        for (bool sign : {false, true}) {
            SCOPED_TRACE(std::string(async ? "async" : "sync") + (sign ? " signed" : ""));
            SetUp();
            rec()->set.timeout_ms = kT;
            rec()->s.session_id = kSid;
            rec()->conn.next_mid = 5;
            rec()->conn.mid_end = 15; // ten credits granted
            if (sign)
                sign_session();
            auto interim = [async](const Bytes &q) {
                Bytes b = reply(SMB2_CREATE, VD3C_ST_PENDING, vd3c_r64(&q[24]), 9, kSid, 1);
                if (async) {
                    vd3c_put32(&b[16], vd3c_r32(&b[16]) | kAsyncFlag);
                    // With the async flag set, offsets 32 to 39 hold the AsyncId. Without it the
                    // TreeId sits at 36, which is why the checks on the CANCEL below differ.
                    vd3c_put64(&b[32], kAsyncId);
                }
                return b;
            };
            auto p = std::make_unique<ScriptedPeer>();
            p->read_frame();
            // The interim replies go out at about 0, 360 and 720 ms. Each comes within 400 ms of
            // the one before, so a time-out that restarted with each frame would not have run out
            // by the last of them; the limit of 800 ms counts from the request.
            for (int i = 0; i < 3; i++) {
                p->respond(interim);
                if (i < 2)
                    p->sleep_ms(kT * 9 / 10);
            }
            // The CANCEL, then the server's final reply to the cancelled
            // request, then the next exchange.
            p->read_frame()
                .send_frame([&] {
                    // The final reply still carries MessageId 5 and grants two credits. It is sent
                    // once the CANCEL has been read, so the client meets it during its next
                    // exchange.
                    Bytes b = reply(SMB2_CREATE, 0xC0000120u, 5, 9, kSid, 2);
                    if (async) {
                        vd3c_put32(&b[16], vd3c_r32(&b[16]) | kAsyncFlag);
                        vd3c_put64(&b[32], kAsyncId);
                    }
                    return sign ? signed_with(b, kSignKey) : b;
                }())
                .read_frame()
                .respond([sign](const Bytes &q) {
                    Bytes b = reply(SMB2_ECHO, 0, vd3c_r64(&q[24]), 4);
                    return sign ? signed_with(b, kSignKey) : b;
                })
                .wait_close(5000);
            serve_script(std::move(p));
            long long t0 = vd3c_now_ms();
            EXPECT_EQ(keep(SMB2_CREATE, Bytes(57, 0), 3), VD3C_ENET);
            long long took = vd3c_now_ms() - t0;
            const std::string head = "the server kept CREATE pending for ";
            const std::string tail =
                " ms without a final reply (MessageId 5); the request was cancelled";
            std::string m = err();
            ASSERT_EQ(m.compare(0, head.size(), head), 0) << m;
            ASSERT_GT(m.size(), head.size() + tail.size()) << m;
            EXPECT_EQ(m.substr(m.size() - tail.size()), tail) << m;
            // Reads the number of milliseconds that stands between head and tail in the message.
            EXPECT_GE(atoll(m.c_str() + head.size()), 2 * kT) << m;
            // 20 ms of tolerance for clock and timer rounding; the upper bound below leaves 1500
            // ms for a slow machine.
            EXPECT_GE(took, 2 * kT - 20);
            EXPECT_LT(took, 2 * kT + 1500) << "the call took " << took << " ms";
            EXPECT_EQ(rec()->conn.rep_n, 0u);
            EXPECT_EQ(rec()->conn.next_mid, 6); // the CANCEL consumed no MessageId
            // The next exchange drops the late final reply and works.
            ASSERT_EQ(keep(SMB2_ECHO, Bytes(4, 0)), 0) << err();
            // The ECHO's own MessageId, and not the 5 of the late reply that came in before it.
            EXPECT_EQ(r.mid, 6u);
            EXPECT_EQ(vd3c_flights_count(rec(), -1), 0) << "no reply is owed";

            // The peer read three frames: 0 is the CREATE, 1 the CANCEL and 2 the ECHO.
            Bytes c = request(1);
            ASSERT_EQ(c.size(), 68u);
            EXPECT_EQ(vd3c_r16(&c[12]), (unsigned)SMB2_CANCEL);
            EXPECT_EQ(vd3c_r64(&c[24]), 5u);           // MessageId of the CREATE
            EXPECT_EQ(vd3c_r16(&c[6]), 0u);            // CreditCharge
            EXPECT_EQ(vd3c_r16(&c[14]), 0u);           // CreditRequest
            EXPECT_EQ(vd3c_r64(&c[40]), kSid);
            EXPECT_EQ(vd3c_r16(&c[64]), 4u);           // StructureSize
            EXPECT_EQ((vd3c_r32(&c[16]) & kAsyncFlag) != 0, async);
            if (async) {
                EXPECT_EQ(vd3c_r64(&c[32]), kAsyncId);
            } else {
                EXPECT_EQ(vd3c_r32(&c[36]), 3u); // TreeId of the request
            }
            EXPECT_EQ((vd3c_r32(&c[16]) & VD3C_FLAG_SIGNED) != 0, sign);
            if (sign) {
                EXPECT_EQ(
                    vd3c_verify_frame(vd3c_sign_kind(rec()->conn.dialect, rec()->conn.sign_algo),
                                      c.data(), c.size(), kSignKey),
                    1);
            }
            TearDown();
        }
    }
}

// On an encrypted session the CANCEL goes out sealed like the request.
TEST_F(Exchange, CancelOfASealedRequestIsSealed)
{
    constexpr int kT = 300;
    cipher_session(VD3C_CIPHER_GCM);
    rec()->s.encrypt_on = 1;
    rec()->set.timeout_ms = kT;
    rec()->conn.next_mid = 9;
    rec()->conn.mid_end = 19; // ten credits granted
    auto p = std::make_unique<ScriptedPeer>();
    // One interim reply and then silence, which has to end in the same error as a stream of them.
    // The interim reply is sealed because an encrypted session refuses a reply in clear.
    p->read_frame()
        .send_frame(sealed(reply(SMB2_CREATE, VD3C_ST_PENDING, 9, 9), kKeyOut, true))
        .read_frame()
        .wait_close(5000);
    serve_script(std::move(p));
    EXPECT_EQ(keep(SMB2_CREATE, Bytes(57, 0), 3), VD3C_ENET);
    EXPECT_NE(err().find("the server kept CREATE pending"), std::string::npos) << err();
    // An empty result would mean that the CANCEL went out in clear or under another key. Opened,
    // it has 64 bytes of header and 4 of body.
    Bytes c = opened(request(1), true);
    ASSERT_EQ(c.size(), 68u);
    EXPECT_EQ(vd3c_r16(&c[12]), (unsigned)SMB2_CANCEL);
    EXPECT_EQ(vd3c_r64(&c[24]), 9u);
}
