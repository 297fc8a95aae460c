// CREATE contexts: the chain the client builds (layout of DH2Q, DH2C, RqLs V1
// and V2, QFid; 8-byte alignment, Next offsets) read back by the response
// reader; a response chain as Samba sends it read field by field; every
// prefix of a valid chain fails; malformed chains (offsets outside the
// reply, misaligned, a Next that loops or leaves the context, names and
// data outside their context, known contexts of the wrong size, too many
// contexts) are refused and leave nothing granted; unknown contexts are
// skipped; the lease break notification and its acknowledgment.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vd3c_wire/wire.h"

namespace {

using Bytes = std::vector<unsigned char>;

void put16(Bytes &b, size_t o, unsigned v) { vd3c_put16(b.data() + o, v); }
void put32(Bytes &b, size_t o, unsigned v) { vd3c_put32(b.data() + o, v); }

// One context: Next (patched by chain()), the 4-byte name at 16, data at 24.
Bytes ctx(const char *name, const Bytes &data)
{
    Bytes c(16 + 8 + data.size(), 0);
    put16(c, 4, 16);
    put16(c, 6, 4);
    put16(c, 10, data.empty() ? 0 : 24);
    put32(c, 12, (unsigned)data.size());
    memcpy(c.data() + 16, name, 4);
    if (!data.empty())
        memcpy(c.data() + 24, data.data(), data.size());
    return c;
}

// Contexts joined with 8-byte padding and Next offsets.
Bytes chain(const std::vector<Bytes> &cs)
{
    Bytes out;
    size_t prev = 0;
    for (size_t i = 0; i < cs.size(); i++) {
        while (out.size() % 8)
            out.push_back(0);
        if (i > 0)
            put32(out, prev, (unsigned)(out.size() - prev));
        prev = out.size();
        out.insert(out.end(), cs[i].begin(), cs[i].end());
    }
    return out;
}

// A reply frame of 128 bytes before the chain (a multiple of 8).
struct Frame {
    Bytes f;
    size_t off = 128;
    explicit Frame(const Bytes &c) : f(128, 0) { f.insert(f.end(), c.begin(), c.end()); }
    int parse(vd3c_cc_rsp *o, std::string *why = nullptr, size_t len = (size_t)-1) const
    {
        char w[200] = "";
        size_t n = len == (size_t)-1 ? f.size() - off : len;
        int rc = vd3c_cc_parse(f.data(), f.size(), off, n, o, w, sizeof w);
        if (why)
            *why = w;
        return rc;
    }
};

Bytes lease_v2(unsigned char key0, unsigned state, unsigned epoch)
{
    Bytes d(52, 0);
    for (int i = 0; i < 16; i++)
        d[(size_t)i] = (unsigned char)(key0 + i);
    put32(d, 16, state);
    put16(d, 48, epoch);
    return d;
}

Bytes samba_reply_chain()
{
    Bytes dh(8, 0);
    put32(dh, 0, 60000);
    Bytes qf(32, 0);
    vd3c_put64(qf.data(), 10993725);
    vd3c_put64(qf.data() + 8, 0xFE00);
    return chain({ctx("DH2Q", dh), ctx("QFid", qf), ctx("RqLs", lease_v2(0x10, 3, 1))});
}

TEST(CreateContexts, RequestChainLayoutAndReadBack)
{
    vd3c_cc_req q = {};
    q.lease = 2;
    for (int i = 0; i < 16; i++)
        q.lease_key[i] = (uint8_t)(0xA0 + i);
    q.lease_state = VD3C_LEASE_READ | VD3C_LEASE_HANDLE;
    q.dh2q = 1;
    for (int i = 0; i < 16; i++)
        q.create_guid[i] = (uint8_t)(0x30 + i);
    q.qfid = 1;
    vd3c_buf b = {};
    ASSERT_EQ(vd3c_cc_build(&b, &q), 3);
    ASSERT_FALSE(b.oom);
    const unsigned char *p = (const unsigned char *)b.p;
    // DH2Q: 16 + 8 + 32 = 56, next at 56; RqLs: 24 + 52 = 76, padded to 80;
    // QFid: the header and its name, no data (20 bytes, the last).
    ASSERT_EQ(b.n, 56u + 80u + 20u);
    EXPECT_EQ(memcmp(p + 16, "DH2Q", 4), 0);
    EXPECT_EQ(vd3c_r32(p), 56u);
    EXPECT_EQ(vd3c_r32(p + 12), 32u);
    EXPECT_EQ(vd3c_r32(p + 24), 0u) << "Timeout 0: the server's default";
    EXPECT_EQ(vd3c_r32(p + 28), 0u) << "not persistent";
    EXPECT_EQ(memcmp(p + 40, q.create_guid, 16), 0);
    const unsigned char *l = p + 56;
    EXPECT_EQ(memcmp(l + 16, "RqLs", 4), 0);
    EXPECT_EQ(vd3c_r32(l), 80u);
    EXPECT_EQ(vd3c_r32(l + 12), 52u);
    EXPECT_EQ(memcmp(l + 24, q.lease_key, 16), 0);
    EXPECT_EQ(vd3c_r32(l + 40), 3u);
    const unsigned char *f = l + 80;
    EXPECT_EQ(memcmp(f + 16, "QFid", 4), 0);
    EXPECT_EQ(vd3c_r32(f), 0u);
    EXPECT_EQ(vd3c_r16(f + 10), 0u);
    EXPECT_EQ(vd3c_r32(f + 12), 0u);

    // The same chain read back as a response: the lease echoes, DH2Q of
    // the request's size (32) is not the response's (8) and is refused.
    Bytes c(p, p + b.n);
    Frame fr(c);
    vd3c_cc_rsp o;
    std::string why;
    EXPECT_EQ(fr.parse(&o, &why), -1);
    EXPECT_EQ(why, "create context DH2Q at offset 128 has 32 bytes of data");
    vd3c_buf_free(&b);

    // DH2C (reclaim) replaces DH2Q; RqLs V1 on 2.1 is 32 bytes.
    q.dh2c = 1;
    q.fid[0] = 0x1122334455667788ull;
    q.fid[1] = 0x99;
    q.lease = 1;
    q.qfid = 0;
    vd3c_buf b2 = {};
    ASSERT_EQ(vd3c_cc_build(&b2, &q), 2);
    p = (const unsigned char *)b2.p;
    EXPECT_EQ(memcmp(p + 16, "DH2C", 4), 0);
    EXPECT_EQ(vd3c_r32(p + 12), 36u);
    EXPECT_EQ(vd3c_r64(p + 24), q.fid[0]);
    EXPECT_EQ(vd3c_r64(p + 32), q.fid[1]);
    EXPECT_EQ(memcmp(p + 40, q.create_guid, 16), 0);
    EXPECT_EQ(vd3c_r32(p), 64u); // 24 + 36 = 60, padded
    EXPECT_EQ(vd3c_r32(p + 64 + 12), 32u);
    vd3c_buf_free(&b2);

    vd3c_cc_req none = {};
    vd3c_buf b3 = {};
    EXPECT_EQ(vd3c_cc_build(&b3, &none), 0);
    EXPECT_EQ(b3.n, 0u);
    vd3c_buf_free(&b3);
}

TEST(CreateContexts, SambaResponseChainIsRead)
{
    Frame fr(samba_reply_chain());
    vd3c_cc_rsp o;
    ASSERT_EQ(fr.parse(&o), 0);
    EXPECT_EQ(o.have_dh2q, 1);
    EXPECT_EQ(o.dh_timeout_ms, 60000u);
    EXPECT_EQ(o.have_qfid, 1);
    EXPECT_EQ(o.disk_file_id, 10993725ull);
    EXPECT_EQ(o.volume_id, 0xFE00ull);
    EXPECT_EQ(o.have_lease, 1);
    EXPECT_EQ(o.lease_v2, 1);
    EXPECT_EQ(o.lease_state, 3u);
    EXPECT_EQ(o.lease_epoch, 1u);
    EXPECT_EQ(o.lease_key[0], 0x10);
    EXPECT_EQ(o.n_unknown, 0);
    vd3c_cc_rsp none;
    EXPECT_EQ(vd3c_cc_parse(fr.f.data(), fr.f.size(), 0, 0, &none, nullptr, 0), 0);
    EXPECT_EQ(none.have_lease + none.have_dh2q + none.have_qfid, 0);
}

TEST(CreateContexts, EveryPrefixOfAChainFails)
{
    Frame fr(samba_reply_chain());
    size_t full = fr.f.size() - fr.off;
    for (size_t n = 1; n < full; n++) {
        vd3c_cc_rsp o;
        memset(&o, 0xAB, sizeof o);
        Frame cut(Bytes(fr.f.begin() + 128, fr.f.begin() + 128 + (long)n));
        EXPECT_EQ(cut.parse(&o), -1) << n;
        EXPECT_EQ(o.have_lease + o.have_dh2q + o.have_qfid, 0) << n;
    }
}

TEST(CreateContexts, MalformedChainsAreRefused)
{
    const Bytes good = samba_reply_chain();
    struct Case {
        const char *what;
        void (*edit)(Bytes &c);
        const char *why; // prefix of the sentence
    } cases[] = {
        {"Next not a multiple of 8", [](Bytes &c) { put32(c, 0, 41); }, "create context 0 at offset 128 has Next 41"},
        {"Next shorter than a header", [](Bytes &c) { put32(c, 0, 8); }, "create context 0 at offset 128 has Next 8"},
        {"Next past the chain", [](Bytes &c) { put32(c, 0, 0x1000); }, "create context 0 at offset 128 has Next 4096"},
        {"Next 0x80000000", [](Bytes &c) { put32(c, 0, 0x80000000u); }, "create context 0 at offset 128 has Next"},
        {"name outside", [](Bytes &c) { put16(c, 4, 60); }, "the name of create context 0"},
        {"empty name", [](Bytes &c) { put16(c, 6, 0); }, "the name of create context 0"},
        {"name offset inside the header", [](Bytes &c) { put16(c, 4, 2); }, "the name of create context 0"},
        {"data outside", [](Bytes &c) { put32(c, 12, 0xFFFFFFF0u); }, "the data of create context 0"},
        {"data offset past the context", [](Bytes &c) { put16(c, 10, 40); }, "the data of create context 0"},
        {"data offset inside the header", [](Bytes &c) { put16(c, 10, 4); }, "the data of create context 0"},
        {"DH2Q of 4 bytes", [](Bytes &c) { put32(c, 12, 4); }, "create context DH2Q at offset 128 has 4 bytes"},
        {"QFid of 16 bytes", [](Bytes &c) { put32(c, 32 + 12, 16); }, "create context QFid at offset 160 has 16 bytes"},
        {"lease of 40 bytes", [](Bytes &c) { put32(c, 88 + 12, 40); }, "create context RqLs at offset 216 has 40 bytes"},
    };
    for (const Case &k : cases) {
        Bytes c = good;
        k.edit(c);
        Frame fr(c);
        vd3c_cc_rsp o;
        std::string why;
        EXPECT_EQ(fr.parse(&o, &why), -1) << k.what;
        EXPECT_EQ(why.rfind(k.why, 0), 0u) << k.what << ": " << why;
        EXPECT_EQ(o.have_lease + o.have_dh2q + o.have_qfid, 0) << k.what;
    }
    // Offsets of the chain itself.
    Frame fr(good);
    vd3c_cc_rsp o;
    std::string why;
    EXPECT_EQ(vd3c_cc_parse(fr.f.data(), fr.f.size(), 132, 16, &o, nullptr, 0), -1)
        << "misaligned start";
    EXPECT_EQ(vd3c_cc_parse(fr.f.data(), fr.f.size(), fr.f.size() + 8, 0, &o, nullptr, 0), -1);
    EXPECT_EQ(vd3c_cc_parse(fr.f.data(), fr.f.size(), 128, (size_t)-1 - 64, &o, nullptr, 0), -1);
    EXPECT_EQ(vd3c_cc_parse(nullptr, 0, 128, 8, &o, nullptr, 0), -1);
    // More contexts than the bound.
    std::vector<Bytes> many(VD3C_CC_MAX + 1, ctx("Xxxx", Bytes(8, 1)));
    Frame lots(chain(many));
    EXPECT_EQ(lots.parse(&o, &why), -1);
    EXPECT_EQ(why, "more than 16 create contexts");
    std::vector<Bytes> enough(VD3C_CC_MAX, ctx("Xxxx", Bytes(8, 1)));
    Frame ok(chain(enough));
    EXPECT_EQ(ok.parse(&o), 0);
    EXPECT_EQ(o.n_unknown, VD3C_CC_MAX) << "contexts not asked for are skipped";
}

TEST(CreateContexts, LeaseBreakNotificationAndAck)
{
    Bytes n(44, 0);
    put16(n, 0, 44);
    put16(n, 2, 2);
    put32(n, 4, VD3C_BREAK_ACK_REQUIRED);
    for (int i = 0; i < 16; i++)
        n[8 + (size_t)i] = (unsigned char)i;
    put32(n, 24, 3);
    put32(n, 28, 1);
    vd3c_lease_break b;
    ASSERT_EQ(vd3c_lease_break_parse(n.data(), n.size(), &b), 0);
    EXPECT_EQ(b.epoch, 2u);
    EXPECT_EQ(b.flags, VD3C_BREAK_ACK_REQUIRED);
    EXPECT_EQ(b.cur_state, 3u);
    EXPECT_EQ(b.new_state, 1u);
    EXPECT_EQ(b.lease_key[15], 15);
    for (size_t k = 0; k < n.size(); k++)
        EXPECT_EQ(vd3c_lease_break_parse(n.data(), k, &b), -1) << k;
    Bytes oplock(24, 0);
    put16(oplock, 0, 24);
    EXPECT_EQ(vd3c_lease_break_parse(oplock.data(), oplock.size(), &b), -1);
    unsigned char ack[36];
    vd3c_lease_ack_body(ack, b.lease_key, 1);
    EXPECT_EQ(vd3c_r16(ack), 36u);
    EXPECT_EQ(vd3c_r32(ack + 4), 0u);
    EXPECT_EQ(memcmp(ack + 8, b.lease_key, 16), 0);
    EXPECT_EQ(vd3c_r32(ack + 24), 1u);
    EXPECT_EQ(vd3c_r64(ack + 28), 0u);
}

} // namespace
