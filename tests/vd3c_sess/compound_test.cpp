// Listings through compounds on the fake server: a large folder listed in
// related chains of large QUERY_DIRECTORY requests gives the document of
// the listing one 64 KiB request at a time (entries, hidden count, cut at
// the item cap and its report), on a signed session and on an encrypted
// share, in far fewer requests; a server that enforces its credit window
// (it refuses any request outside the granted MessageIds or charged too
// little) takes every chain; and the chain splitter refuses every offset
// that does not hold.
#include <gtest/gtest.h>

#include <string>

#include "session_ref.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"

namespace {

const char kTree[] = R"({"users":[{"name":"alice","pass":"pw"}],"dialect_3":311,"shares":[
  {"name":"media","root":[
    {"name":"big","generate":20000,"prefix":"episode-of-a-long-series-"},
    {"name":"over","generate":50500,"prefix":"o"},
    {"name":"dots","generate":600,"prefix":"."},
    {"name":"small","generate":3,"prefix":"s"}]},
  {"name":"vault","encrypt":true,"root":[
    {"name":"big","generate":20000,"prefix":"episode-of-a-long-series-"}]}]})";

struct Listed {
    int rc = 0;
    std::string json;
    int hidden = 0, truncated = 0;
    long long not_listed = 0, qd = 0, rounds = 0;
};

Listed list(const char *share, const char *path, bool one_by_one)
{
    vd3c_list_one_by_one_for_tests(one_by_one ? 1 : 0);
    Listed l;
    l.rc = vdsmb3c_list(share, path);
    vd3c_list_one_by_one_for_tests(0);
    if (l.rc >= 0) {
        l.json = vdsmb3c_list_json();
        l.hidden = vdsmb3c_list_hidden_count();
        l.truncated = vdsmb3c_list_truncated(&l.not_listed);
    }
    l.qd = vd3ct_ses()->s.list.qd_requests;
    l.rounds = vd3ct_ses()->s.list.round_trips;
    return l;
}

class FakeCompound : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vdsmb3c_use_fake(kTree), 0) << vdsmb3c_last_error();
        ASSERT_EQ(vdsmb3c_fake_set_fault("max_transact", 8 << 20), 0);
        ASSERT_EQ(vdsmb3c_fake_set_fault("page", 100000), 0);
    }
    void TearDown() override
    {
        vdsmb3c_disconnect();
        vdsmb3c_use_sockets();
    }
};

TEST_F(FakeCompound, ChainsListAsOneRequestAtATime)
{
    struct Case {
        const char *share, *path;
        int items;
    } cases[] = {{"media", "big", 20000}, {"vault", "big", 20000}, {"media", "over", 50000},
                 {"media", "dots", 0}, {"media", "small", 3}};
    for (int signing : {0, 1}) {
        ASSERT_EQ(vdsmb3c_fake_set_fault("sign_required", signing), 0);
        ASSERT_EQ(vdsmb3c_connect("fake", 0, "", "alice", "pw"), 0) << vdsmb3c_last_error();
        for (const Case &c : cases) {
            Listed old = list(c.share, c.path, true);
            Listed now = list(c.share, c.path, false);
            ASSERT_EQ(old.rc, c.items) << c.share << "/" << c.path << ": " << vdsmb3c_last_error();
            ASSERT_EQ(now.rc, c.items) << c.share << "/" << c.path << ": " << vdsmb3c_last_error();
            EXPECT_TRUE(old.json == now.json) << c.path;
            EXPECT_EQ(old.hidden, now.hidden) << c.path;
            EXPECT_EQ(old.truncated, now.truncated) << c.path;
            EXPECT_EQ(old.not_listed, now.not_listed) << c.path;
            if (c.items >= 20000) {
                EXPECT_LT(now.qd * 4, old.qd) << c.path << ": " << now.qd << " against " << old.qd;
                EXPECT_LT(now.rounds, now.qd) << c.path;
            }
        }
        EXPECT_EQ(list("media", "over", false).not_listed, 500);
        vdsmb3c_disconnect();
    }
    ASSERT_EQ(vdsmb3c_fake_set_fault("sign_required", 0), 0);
}

TEST_F(FakeCompound, AServerThatEnforcesItsCreditWindowTakesEveryChain)
{
    for (int window : {8, 64, 200}) {
        ASSERT_EQ(vdsmb3c_fake_set_fault("max_credits", window), 0);
        ASSERT_EQ(vdsmb3c_connect("fake", 0, "", "alice", "pw"), 0) << vdsmb3c_last_error();
        for (int round = 0; round < 2; round++) {
            Listed l = list("media", "big", false);
            EXPECT_EQ(l.rc, 20000) << window << ": " << vdsmb3c_last_error();
        }
        vdsmb3c_disconnect();
    }
    ASSERT_EQ(vdsmb3c_fake_set_fault("max_credits", 0), 0);
}

// A chain of n ECHO-sized messages of 72 bytes (68 padded), NextCommand set.
std::vector<unsigned char> chain(int n)
{
    std::vector<unsigned char> b((size_t)n * 72 - 4, 0);
    for (int i = 0; i < n; i++) {
        unsigned char *h = b.data() + i * 72;
        h[0] = 0xFE, h[1] = 'S', h[2] = 'M', h[3] = 'B';
        vd3c_put32(h + 20, i + 1 < n ? 72 : 0);
    }
    return b;
}

TEST(ChainSplit, EveryOffsetIsBoundedAndAligned)
{
    vd3c_seg segs[VD3C_CHAIN_MAX];
    char why[160];
    std::vector<unsigned char> c = chain(3);
    ASSERT_EQ(3, vd3c_chain_split(c.data(), c.size(), segs, VD3C_CHAIN_MAX, why, sizeof why)) << why;
    EXPECT_EQ(72u, segs[1].off);
    EXPECT_EQ(72u, segs[1].len);
    EXPECT_EQ(68u, segs[2].len);
    struct Case {
        uint32_t next;
        const char *says;
    } cases[] = {{71, "not a multiple of 8"}, {8, "outside the frame"}, {0xFFFFFFF8u, "outside the frame"},
                 {216, "outside the frame"}, {160, "cut before the end of its SMB2 header"}};
    for (const Case &k : cases) {
        std::vector<unsigned char> b = chain(3);
        vd3c_put32(b.data() + 20, k.next);
        EXPECT_EQ(-1, vd3c_chain_split(b.data(), b.size(), segs, VD3C_CHAIN_MAX, why, sizeof why)) << k.next;
        EXPECT_NE(std::string(why).find(k.says), std::string::npos) << k.next << ": " << why;
    }
    // Every prefix of a chain fails as cut, or is a shorter whole chain.
    for (size_t n = 0; n < c.size(); n++) {
        int m = vd3c_chain_split(c.data(), n, segs, VD3C_CHAIN_MAX, why, sizeof why);
        EXPECT_TRUE(m == -1 || (m == 3 && n >= 144 + 64)) << n;
    }
    std::vector<unsigned char> many = chain(VD3C_CHAIN_MAX + 1);
    EXPECT_EQ(-1, vd3c_chain_split(many.data(), many.size(), segs, VD3C_CHAIN_MAX, why, sizeof why));
    EXPECT_NE(std::string(why).find("more messages"), std::string::npos);
    many[0] = 0xFD;
    EXPECT_EQ(-1, vd3c_chain_split(many.data(), many.size(), segs, VD3C_CHAIN_MAX, why, sizeof why));
}

} // namespace
