// Lease breaks against hand-built frames: an unsolicited lease break
// notification (MessageId 0xFFFFFFFFFFFFFFFF) that arrives before a reply is
// never taken as that reply; on a session that neither signs nor encrypts it
// lowers the lease of the handle its key names at once, and the
// acknowledgment with the new state goes out at the settle point, its
// answer read; a break naming no open lease, one too short to be a lease
// break, an oplock break and another command under that MessageId are
// ignored; none of them books credits.
#include <gtest/gtest.h>

#include <cstring>

#include "mem_server.h"
#include "session_ref.h"
#include "vdsmb3c_internal.h"

namespace {

using vd3ct::MemServer;
using Bytes = MemServer::Bytes;

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

Bytes unsolicited(unsigned cmd, const Bytes &body)
{
    Bytes r(64, 0);
    r[0] = 0xFE, r[1] = 'S', r[2] = 'M', r[3] = 'B';
    MemServer::put16(r, 4, 64);
    MemServer::put16(r, 12, (uint16_t)cmd);
    MemServer::put16(r, 14, 50); // credits a forged frame would like to grant
    MemServer::put32(r, 16, VD3C_FLAG_SERVER_TO_REDIR);
    MemServer::put64(r, 24, ~0ull);
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

Bytes break_body(const uint8_t key[16], unsigned flags, unsigned cur, unsigned now)
{
    Bytes b(44, 0);
    MemServer::put16(b, 0, 44);
    MemServer::put16(b, 2, 3);
    MemServer::put32(b, 4, flags);
    memcpy(b.data() + 8, key, 16);
    MemServer::put32(b, 24, cur);
    MemServer::put32(b, 28, now);
    return b;
}

Bytes read_reply(size_t n)
{
    Bytes b(16, 0);
    MemServer::put16(b, 0, 17);
    b[2] = 80;
    MemServer::put32(b, 4, (uint32_t)n);
    b.resize(16 + n, 0x5A);
    return b;
}

class LeaseBreaks : public testing::Test {
protected:
    MemServer srv;
    unsigned ack_status = 0;
    void SetUp() override
    {
        srv.install_session();
        vd3c_handle &h = vd3ct_ses()->s.handles[0];
        memset(&h, 0, sizeof h);
        h.used = 1;
        h.fid = 7;
        h.tid = 5;
        h.size = 1 << 20;
        h.g.lease_asked = h.g.lease_held = 1;
        memcpy(h.g.lease_key, kKey, 16);
        h.g.lease_state = VD3C_LEASE_READ | VD3C_LEASE_HANDLE;
        srv.handler = [this](const Bytes &req) {
            unsigned cmd = MemServer::command(req);
            if (cmd == SMB2_READ)
                return MemServer::reply(req, 0, read_reply(MemServer::get32(req, 64 + 4)));
            if (cmd == SMB2_OPLOCK_BREAK) {
                Bytes ack(req.begin() + 64, req.end());
                return MemServer::reply(req, ack_status, ack_status ? MemServer::error_body() : ack);
            }
            return MemServer::reply(req, VD3C_ST_NOT_SUPPORTED, MemServer::error_body());
        };
    }
    void TearDown() override
    {
        vd3ct_ses()->s.handles[0].used = 0;
        srv.uninstall();
    }
    int read_one()
    {
        unsigned long long fid[2] = {7, 0};
        unsigned char buf[4096];
        return vd3c_do_read(vd3ct_ses(), 5, fid, 0, buf, sizeof buf);
    }
    long long stat(int which)
    {
        long long v[3] = {0, 0, 0};
        vd3c_lease_stats(vd3ct_ses(), &v[0], &v[1], &v[2]);
        return v[which];
    }
};

TEST_F(LeaseBreaks, ABreakBeforeAReplyIsHandledAndAcknowledged)
{
    ASSERT_EQ(read_one(), 4096); // the connection's first MessageId and credit
    long long b0 = stat(0), a0 = stat(1);
    unsigned long long end0 = vd3ct_ses()->conn.mid_end;
    srv.before_next.push_back(
        unsolicited(SMB2_OPLOCK_BREAK, break_body(kKey, VD3C_BREAK_ACK_REQUIRED, 3, 1)));
    ASSERT_EQ(read_one(), 4096) << vd3c_error();
    const vd3c_open_grant &g = vd3ct_ses()->s.handles[0].g;
    EXPECT_EQ(g.lease_state, (unsigned)VD3C_LEASE_READ);
    EXPECT_EQ(g.ack_due, 1);
    EXPECT_EQ(stat(0) - b0, 1);
    // The READ's reply granted one credit; the break none.
    EXPECT_EQ(vd3ct_ses()->conn.mid_end - end0, 1u);
    vd3c_lease_settle(vd3ct_ses());
    EXPECT_EQ(g.ack_due, 0);
    EXPECT_EQ(stat(1) - a0, 1);
    auto acks = srv.of(SMB2_OPLOCK_BREAK);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(MemServer::get16(acks[0], 64), 36u);
    EXPECT_EQ(Bytes(acks[0].begin() + 64 + 8, acks[0].begin() + 64 + 24), Bytes(kKey, kKey + 16));
    EXPECT_EQ(MemServer::get32(acks[0], 64 + 24), (uint32_t)VD3C_LEASE_READ);
    EXPECT_EQ(MemServer::get32(acks[0], 36), 5u) << "on the handle's tree";
    // Nothing more to settle: nothing more is sent.
    vd3c_lease_settle(vd3ct_ses());
    EXPECT_EQ(srv.of(SMB2_OPLOCK_BREAK).size(), 1u);
}

TEST_F(LeaseBreaks, UnsolicitedFramesThatBreakNothingAreIgnored)
{
    uint8_t other[16];
    memcpy(other, kKey, 16);
    other[0] ^= 0xFF;
    struct Case {
        const char *what;
        Bytes frame;
    };
    Bytes short_break = break_body(kKey, 1, 3, 0);
    short_break.resize(30);
    Case cases[] = {
        {"another lease key", unsolicited(SMB2_OPLOCK_BREAK, break_body(other, 1, 3, 0))},
        {"short lease break", unsolicited(SMB2_OPLOCK_BREAK, short_break)},
        {"oplock break", unsolicited(SMB2_OPLOCK_BREAK, Bytes{24, 0, 1, 0})},
        {"another command", unsolicited(SMB2_READ, read_reply(4096))},
    };
    ASSERT_EQ(read_one(), 4096); // the connection's first MessageId and credit
    for (Case &c : cases) {
        long long i0 = stat(2);
        unsigned long long end0 = vd3ct_ses()->conn.mid_end;
        srv.before_next.push_back(c.frame);
        ASSERT_EQ(read_one(), 4096) << c.what << ": " << vd3c_error();
        EXPECT_EQ(stat(2) - i0, 1) << c.what;
        EXPECT_EQ(vd3ct_ses()->s.handles[0].g.lease_state, 3u) << c.what;
        EXPECT_EQ(vd3ct_ses()->s.handles[0].g.ack_due, 0) << c.what;
        EXPECT_EQ(vd3ct_ses()->conn.mid_end - end0, 1u) << c.what;
    }
}

TEST_F(LeaseBreaks, ABreakWithoutAcknowledgmentLowersTheLeaseOnly)
{
    srv.before_next.push_back(unsolicited(SMB2_OPLOCK_BREAK, break_body(kKey, 0, 3, 0)));
    ASSERT_EQ(read_one(), 4096);
    EXPECT_EQ(vd3ct_ses()->s.handles[0].g.lease_state, 0u);
    EXPECT_EQ(vd3ct_ses()->s.handles[0].g.ack_due, 0);
    EXPECT_EQ(vd3ct_ses()->s.handles[0].g.drop_ra, 1) << "READ caching lost: read-ahead dropped";
    vd3c_lease_settle(vd3ct_ses());
    EXPECT_EQ(vd3ct_ses()->s.handles[0].g.drop_ra, 0);
    EXPECT_TRUE(srv.of(SMB2_OPLOCK_BREAK).empty());
}

} // namespace
