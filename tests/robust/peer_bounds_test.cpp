// Every number a peer sends that sizes something, at its bound: each row
// feeds the place its largest legal value (taken) and the next one up
// (refused with the row's code). The places and the reasons for each bound
// are listed in docs/security.md ("Limits on what a server sends"); the srvsvc
// bounds of one enumeration (READs, fragments, time) have their own table in
// tests/vdsmb3c/shares_test.cpp, the listing's in the listing tests.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "../vd3c_sess/sess_mem_peer.h"
#include "fake_frames.h"
#include "mem_server.h"
#include "vd3c_fake/fake.h"
#include "vd3c_ntlm/ntlm_internal.h"
#include "vdsmb3c_internal.h"
#include "session_ref.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- transports fed from memory ----------------------------------------

// A vd3c_io whose reads come from a byte queue; writes are dropped.
struct QueueIo {
    std::deque<uint8_t> in;
    static int c_connect(void *, const char *, int, int) { return 0; }
    static int c_write(void *, const void *, int len) { return len; }
    static int c_read(void *ctx, void *buf, int cap, int)
    {
        QueueIo *q = (QueueIo *)ctx;
        if (q->in.empty())
            return -2;
        int n = 0;
        while (n < cap && !q->in.empty()) {
            ((uint8_t *)buf)[n++] = q->in.front();
            q->in.pop_front();
        }
        return n;
    }
    static void c_close(void *) {}
    vd3c_io io() { return vd3c_io{this, c_connect, c_write, c_read, c_close, 0}; }
};

// NBSS: a reply frame of len bytes (an SMB2 header, then zeros).
int nbss_frame(uint64_t len)
{
    QueueIo q;
    q.in.push_back(0);
    q.in.push_back((uint8_t)(len >> 16));
    q.in.push_back((uint8_t)(len >> 8));
    q.in.push_back((uint8_t)len);
    if (len <= VD3C_MAX_FRAME) {
        Bytes payload(len, 0);
        payload[0] = 0xFE;
        payload[1] = 'S';
        payload[2] = 'M';
        payload[3] = 'B';
        q.in.insert(q.in.end(), payload.begin(), payload.end());
    }
    vd3c_io io = q.io();
    vd3c_buf rep = {};
    int rc = vd3c_net_frame(&io, nullptr, 0, &rep, 5000);
    if (rc == 0 && rep.n != len)
        rc = 1;
    vd3c_buf_free(&rep);
    return rc;
}

// TRANSFORM_HEADER: a sealed message of 100 bytes whose OriginalMessageSize
// says oms (the exchange fails a message that does not open with -2).
int transform_oms(uint64_t oms)
{
    uint8_t key[16];
    for (int i = 0; i < 16; i++)
        key[i] = (uint8_t)(i * 11 + 3);
    Bytes body(100, 0x33);
    vd3c_buf out = {};
    if (vd3c_encrypt_frame_cipher(VD3C_CIPHER_CCM, key, 16, 0x77, body.data(), body.size(), &out) != 0)
        return 1;
    Bytes tf((uint8_t *)out.p, (uint8_t *)out.p + out.n);
    vd3c_buf_free(&out);
    vd3c_put32(&tf[36], (uint32_t)oms);
    unsigned char *plain = nullptr;
    size_t pn = 0;
    long long got = vd3c_decrypt_frame_cipher(tf.data(), tf.size(), VD3C_CIPHER_CCM, key, 16, 0x77, &plain, &pn);
    return got >= 0 && pn == 100 ? 0 : VD3C_EPROTO;
}

// ---- NTLM CHALLENGE --------------------------------------------------------

// A CHALLENGE with a TargetInfo of ti_len bytes: one MsvAvNbDomainName whose
// AvLen is av_len, then MsvAvEOL when there is room for it.
Bytes challenge(size_t ti_len, size_t av_len)
{
    Bytes m(48, 0);
    memcpy(m.data(), "NTLMSSP", 8);
    vd3c_put32(&m[8], 2);
    vd3c_put32(&m[20], 0xA2890205u);
    for (int i = 0; i < 8; i++)
        m[24 + i] = (uint8_t)(0xA0 + i);
    vd3c_put16(&m[40], (unsigned)ti_len);
    vd3c_put16(&m[42], (unsigned)ti_len);
    vd3c_put32(&m[44], 48);
    Bytes ti(ti_len, 0x44);
    vd3c_put16(&ti[0], 2);
    vd3c_put16(&ti[2], (unsigned)av_len);
    if (4 + av_len + 4 <= ti_len)
        memset(&ti[4 + av_len], 0, 4); // MsvAvEOL
    m.insert(m.end(), ti.begin(), ti.end());
    return m;
}

// The session setup's answer to a CHALLENGE (-2 for a malformed one, as
// session_setup.cpp maps the parser's refusal).
int parse_challenge(const Bytes &m)
{
    vd3c_type2 t;
    return vd3c_ntlm_parse_type2(m.data(), m.size(), &t) == 0 ? 0 : VD3C_EPROTO;
}

// ---- READ ---------------------------------------------------------------

// vd3c_do_read of 4096 bytes answered with dlen bytes.
int read_data_length(uint64_t dlen)
{
    vd3ct::MemServer srv;
    srv.install_session();
    srv.handler = [&](const Bytes &req) {
        Bytes b(16, 0);
        vd3ct::MemServer::put16(b, 0, 17);
        b[2] = 80;
        vd3ct::MemServer::put32(b, 4, (uint32_t)dlen);
        b.resize(16 + dlen, 0x5A);
        return vd3ct::MemServer::reply(req, 0, b);
    };
    std::vector<unsigned char> out(4096);
    unsigned long long fid[2] = {1, 2};
    int rc = vd3c_do_read(vd3ct_ses(), 3, fid, 0, out.data(), 4096);
    srv.uninstall();
    return rc == 4096 ? 0 : rc;
}

// ---- the fake server's parsers of client input -------------------------

constexpr uint64_t kSid = 0x10000001;

// A logged-on fake connection with a 2 MiB file "big" open and the srvsvc
// pipe open; requests go straight to the fake's frame handler.
struct FakeConn {
    uint64_t mid = 0;
    uint64_t file = 0, pipe = 0;
    uint32_t tid = 0;
    bool up = false;
    FakeConn()
    {
        using namespace vd3ct::ff;
        if (vd3c_fake_load(R"({"users":[{"name":"alice","pass":"pw"}],
              "shares":[{"name":"s","root":[{"name":"big","size":2097152}]}]})") != 0)
            return;
        vd3ct_ses()->conn.dialect = 0x210;
        vd3ct_ses()->conn.sign_algo = VD3C_SIGN_HMAC;
        if (send(negotiate({0x210}, 1, 0x44, {}, mid++)).status != 0)
            return;
        if (logon("alice", "pw", mid).leg2 != 0)
            return;
        Reply t = send(tree_connect("\\\\h\\s", kSid, mid++));
        tid = t.tid;
        Reply f = send(create(tid, kSid, "big", 0, mid++));
        file = f.body64(64);
        send(tree_connect("\\\\h\\IPC$", kSid, mid++));
        Reply p = send(create(0xFF01, kSid, "srvsvc", 0, mid++));
        pipe = p.body64(64);
        up = t.status == 0 && f.status == 0 && p.status == 0;
    }
    // The reply's status, or 1 when the fake sent none.
    int64_t outcome(const Bytes &req)
    {
        vd3ct::ff::Reply r = vd3ct::ff::send(req);
        return r.none ? 1 : (int64_t)r.status;
    }
};

// ---- the table -------------------------------------------------------------

struct Row {
    const char *place;
    uint64_t largest;
    std::function<int64_t(uint64_t)> feed;
    int64_t taken;   // outcome of the largest legal value
    int64_t refused; // outcome of the next one up
};

TEST(PeerBounds, LargestLegalValueTakenNextOneUpRefused)
{
    vd3c_lazy_init(vd3ct_ses());
    FakeConn fake;
    ASSERT_TRUE(fake.up);
    const Row rows[] = {
        // RFC 1002 allows 24-bit lengths; a reply frame holds at most 4 MiB
        // (the largest READ we ask for, 2 MiB, fits with room to spare).
        {"NBSS length of a reply frame", VD3C_MAX_FRAME, nbss_frame, 0, VD3C_ELIMIT},
        // MS-SMB2 2.2.41: OriginalMessageSize may not pass the frame.
        {"TRANSFORM OriginalMessageSize (100 bytes sealed)", 100, transform_oms, 0, VD3C_EPROTO},
        // MS-NLMP 2.2.2.1: the longest names a server puts in TargetInfo
        // take 1 634 bytes; 2048 are kept.
        {"NTLM TargetInfoLen", 2048,
         [](uint64_t v) { return (int64_t)parse_challenge(challenge(v, v - 8)); }, 0, VD3C_EPROTO},
        // An AV pair inside a TargetInfo of 64 bytes: its value may run to the
        // field's end (no MsvAvEOL), not one byte further.
        {"NTLM AvLen", 60, [](uint64_t v) { return (int64_t)parse_challenge(challenge(64, v)); }, 0,
         VD3C_EPROTO},
        // MS-SMB2 3.3.5.12: the server reads at most Length bytes.
        {"READ DataLength (Length 4096)", 4096, read_data_length, 0, VD3C_EPROTO},
        // The fake's own MaxReadSize (1 MiB): a READ asking more gets
        // INVALID_PARAMETER (MS-SMB2 3.3.5.12).
        {"fake server: READ Length", 1048576,
         [&](uint64_t v) {
             return fake.outcome(vd3ct::ff::read(fake.tid, kSid, fake.file, 0, (uint32_t)v, fake.mid++));
         },
         0, (int64_t)VD3C_ST_INVALID_PARAMETER},
        // The fake's pipe takes one DCE/RPC message of at most 16 KiB
        // (well under its MaxTransactSize of 64 KiB); a longer one is dropped.
        {"fake server: IOCTL InputCount on the pipe", 16384,
         [&](uint64_t v) {
             return fake.outcome(vd3ct::ff::ioctl(0xFF01, kSid, 0x0011C017u, fake.pipe, Bytes(v, 0), fake.mid++));
         },
         0, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.place);
        EXPECT_EQ(r.feed(r.largest), r.taken) << "largest legal value " << r.largest << ": " << vd3c_error();
        EXPECT_EQ(r.feed(r.largest + 1), r.refused) << "next one up " << r.largest + 1;
    }
}

// A CHALLENGE whose AV pair runs past TargetInfo, through NEGOTIATE and the
// session setup: a protocol error (-2), and no AUTHENTICATE is sent.
TEST(PeerBounds, ChallengeWithAnAvPairPastTargetInfoIsAProtocolError)
{
    using namespace sesst;
    vd3c_lazy_init(vd3ct_ses());
    vd3c_sess_reset(vd3ct_ses());
    snprintf(vd3ct_ses()->s.user, sizeof vd3ct_ses()->s.user, "%s", "alice");
    vd3c_sess_set_password(vd3ct_ses(), "secret");
    vd3ct_ses()->s.domain[0] = 0;
    vd3ct_ses()->s.guest = 0;
    MemPeer peer;
    peer.install();
    Bytes ntlm = challenge(64, 61);
    int legs = 0;
    peer.handler = [&](const Req &r) {
        if (r.cmd() == SMB2_NEGOTIATE) {
            NegReply n;
            n.dialect = 0x0210;
            return neg_reply(n, r.mid());
        }
        legs++;
        return ss_reply(VD3C_ST_MORE_PROCESSING_REQUIRED, r.mid(), 0x1234, 0, spnego_resp(ntlm));
    };
    ASSERT_EQ(vd3c_do_negotiate(vd3ct_ses()), 0) << vd3c_error();
    EXPECT_EQ(vd3c_do_session_setup(vd3ct_ses()), VD3C_EPROTO);
    EXPECT_STREQ(vd3c_error(), "malformed NTLM type-2 CHALLENGE");
    EXPECT_EQ(legs, 1) << "no AUTHENTICATE after a malformed CHALLENGE";
    vd3c_sess_reset(vd3ct_ses());
    memset(&vd3ct_ses()->conn.io, 0, sizeof vd3ct_ses()->conn.io);
}

} // namespace
