// DFS referrals against two Samba servers in a network namespace of the
// test's own (tests/support/dfs_lab.h): links to another share of the same
// server, to another server, with a first target that is down (failover),
// a loop, a "msdfs proxy" share, and referrals a relay forges.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "../vdsmb3c_adapters/adp_util.h"
#include "dfs_lab.h"
#include "relay.h"
#include "session_ref.h"
#include "tshark_capture.h"
#include "command_output.h"
#include "vdsmb3c.h"

namespace {

// The files a listing names, sorted.
std::vector<std::string> names(int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) {
        vdsmb3c_entry e = {};
        e.size = sizeof e;
        if (vdsmb3c_entry_get(i, &e) == 0)
            out.push_back(std::string(e.name) + "|" + e.path);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string read_all(const char *share, const char *path)
{
    int h = vdsmb3c_open(share, path);
    if (h <= 0)
        return std::string("open failed: ") + vdsmb3c_last_error();
    long long n = vdsmb3c_size(h);
    std::string out(n > 0 ? (size_t)n : 0, '\0');
    long long got = n > 0 ? vdsmb3c_read_full(h, 0, out.data(), n) : 0;
    vdsmb3c_close(h);
    if (got != n)
        return std::string("read failed: ") + vdsmb3c_last_error();
    return out;
}

class SambaDfs : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        lab_ = vd3ct::dfs_lab_up(&why);
        if (!lab_)
            setup_error_ = why;
    }
    void SetUp() override
    {
        ASSERT_TRUE(setup_error_.empty()) << setup_error_;
        ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", 445, "", vd3ct::samba_user(),
                                     vd3ct::samba_password()))
            << vdsmb3c_last_error();
    }
    void TearDown() override { vdsmb3c_disconnect(); }
    std::string logs() const { return lab_ ? lab_->logs() : std::string(); }
    static const vd3ct::DfsLab *lab_;
    static std::string setup_error_;
};
const vd3ct::DfsLab *SambaDfs::lab_ = nullptr;
std::string SambaDfs::setup_error_;

// The root lists its files and links (links are folders to a client that
// follows them); paths through links list and read whether the target is on
// the same server or another, and items keep the path asked for.
TEST_F(SambaDfs, ListsAndReadsThroughLinks)
{
    int n = vdsmb3c_list("dfsroot", "");
    ASSERT_GE(n, 1) << vdsmb3c_last_error() << logs();
    std::string all;
    for (const std::string &s : names(n))
        all += s + " ";
    EXPECT_NE(all.find("plain.txt|plain.txt"), std::string::npos) << all;

    struct Case {
        const char *path;
        const char *want; // name|path of the one item listed
    } const lists[] = {
        {"samelink", "same.txt|samelink/same.txt"},
        {"sublink", "deep.txt|sublink/deep.txt"},
        {"farlink/sub", "deep.txt|farlink/sub/deep.txt"},
        {"failover/sub", "deep.txt|failover/sub/deep.txt"},
    };
    for (const Case &c : lists) {
        n = vdsmb3c_list("dfsroot", c.path);
        ASSERT_EQ(1, n) << c.path << ": " << vdsmb3c_last_error() << logs();
        EXPECT_EQ(std::vector<std::string>{c.want}, names(n)) << c.path;
    }

    struct Read {
        const char *path;
        const char *want;
    } const reads[] = {
        {"plain.txt", "on the root itself\n"},
        {"samelink/same.txt", "same server, other share\n"},
        {"farlink/far.txt", "another server\n"},
        {"farlink/sub/deep.txt", "deeper on another server\n"},
        {"sublink/deep.txt", "deeper on another server\n"},
        {"failover/far.txt", "another server\n"},
    };
    for (const Read &r : reads)
        EXPECT_EQ(r.want, read_all("dfsroot", r.path)) << r.path;
}

// A share prefix ("dfsroot/farlink") works as a path does.
TEST_F(SambaDfs, SharePrefixThroughALink)
{
    EXPECT_EQ("another server\n", read_all("dfsroot/farlink", "far.txt"));
    int n = vdsmb3c_list("dfsroot/farlink", "sub");
    ASSERT_EQ(1, n) << vdsmb3c_last_error();
}

// Two links that name each other end with a message, not a hang.
TEST_F(SambaDfs, LoopEndsWithAMessage)
{
    int n = vdsmb3c_list("dfsroot", "loopa");
    EXPECT_LT(n, 0);
    std::string why = vdsmb3c_last_error();
    EXPECT_EQ(VDSMB3C_E_PROTOCOL, n);
    EXPECT_NE(why.find("DFS: the referrals for \\127.0.0.1\\dfsroot\\loopb form a loop"),
              std::string::npos)
        << why;
    int h = vdsmb3c_open("dfsroot", "loopb/x.txt");
    EXPECT_LT(h, 0);
}

// A chain of eight referrals is followed; of nine, it ends with a message.
TEST_F(SambaDfs, ChainsEndAfterEightReferrals)
{
    EXPECT_EQ("same server, other share\n", read_all("dfsroot", "chain2/same.txt"));
    int h = vdsmb3c_open("dfsroot", "chain1/same.txt");
    EXPECT_EQ(VDSMB3C_E_PROTOCOL, h);
    std::string why = vdsmb3c_last_error();
    EXPECT_NE(why.find("DFS: more than 8 referrals for \\127.0.0.1\\dfsroot\\chain1"),
              std::string::npos)
        << why;
}

// On a session that neither signs nor seals (2.1 without signing), a
// referral could be forged on the way: a link to another share of the same
// server is followed, one to another server is not (the logon stays with
// the first server).
TEST_F(SambaDfs, UnsignedSessionKeepsTheLogonToItsServer)
{
    vdsmb3c_disconnect();
    vdsmb3c_setting_set("VDSMB3C_DIALECTS", "2");
    vdsmb3c_setting_set("VDSMB3C_NOSIGN", "1");
    ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", 445, "", vd3ct::samba_user(),
                                 vd3ct::samba_password()))
        << vdsmb3c_last_error();
    EXPECT_EQ("same server, other share\n", read_all("dfsroot", "samelink/same.txt"));
    EXPECT_EQ(VDSMB3C_E_AUTH, vdsmb3c_open("dfsroot", "farlink/far.txt"));
    EXPECT_NE(std::string(vdsmb3c_last_error()).find("neither signed nor encrypted"),
              std::string::npos)
        << vdsmb3c_last_error();
    vdsmb3c_disconnect();
    vdsmb3c_setting_set("VDSMB3C_DIALECTS", NULL);
    vdsmb3c_setting_set("VDSMB3C_NOSIGN", NULL);
}

// A file missing behind a link is "not found", named as the target said.
TEST_F(SambaDfs, MissingBehindALink)
{
    int h = vdsmb3c_open("dfsroot", "farlink/none.txt");
    EXPECT_EQ(VDSMB3C_E_NOTFOUND, h) << vdsmb3c_last_error();
}

// A "msdfs proxy" share is only a referral: the tree connect is refused
// and the referral for \\server\share leads to the other server.
TEST_F(SambaDfs, ProxyShare)
{
    EXPECT_EQ("another server\n", read_all("proxy", "far.txt"));
    int n = vdsmb3c_list("proxy", "sub");
    ASSERT_EQ(1, n) << vdsmb3c_last_error() << logs();
    EXPECT_EQ(std::vector<std::string>{"deep.txt|sub/deep.txt"}, names(n));
}

// A second path through a cached link asks no referral again (the
// referral's TimeToLive, 600 s from Samba, has not run out).
TEST_F(SambaDfs, CachedReferralIsNotAskedAgain)
{
    ASSERT_EQ(1, vdsmb3c_list("dfsroot", "farlink/sub")) << vdsmb3c_last_error();
    vd3c_session *ses = vd3ct_ses();
    ASSERT_NE(ses->dfs, nullptr);
    long long asked = ses->dfs->referrals_asked;
    EXPECT_EQ(1, asked);
    EXPECT_EQ("another server\n", read_all("dfsroot", "farlink/far.txt"));
    EXPECT_EQ("deeper on another server\n", read_all("dfsroot", "farlink/sub/deep.txt"));
    EXPECT_EQ(asked, ses->dfs->referrals_asked);
    // A disconnect forgets the cache and the other server's session.
    vdsmb3c_disconnect();
    EXPECT_EQ(ses->dfs, nullptr);
}

// An IOCTL reply body (MS-SMB2 2.2.32) carrying out as its output.
vd3ct::Bytes ioctl_reply(const vd3ct::Bytes &out)
{
    vd3ct::Bytes b(48, 0);
    b[0] = 49;
    b[4] = 0x94; // FSCTL_DFS_GET_REFERRALS 0x00060194
    b[5] = 0x01;
    b[6] = 0x06;
    for (int i = 8; i < 24; i++)
        b[i] = 0xFF;
    b[32] = 64 + 48; // OutputOffset
    b[36] = (uint8_t)out.size();
    b.insert(b.end(), out.begin(), out.end());
    return b;
}

// A relay forges the referral's reply. On a signed session the unsigned
// forgery is refused; on an unsigned one (2.1 without signing) the
// parser's bounds refuse it. Either way the call fails with a message and
// nothing else goes wrong.
TEST_F(SambaDfs, ForgedReferralFailsCleanly)
{
    vdsmb3c_disconnect();
    // PathConsumed, NumberOfReferrals, ReferralHeaderFlags; then one V3 entry
    // whose DFSPathOffset points far past the end.
    const vd3ct::Bytes many = {0, 0, 0xE8, 0x03, 2, 0, 0, 0};
    vd3ct::Bytes outside = {0, 0, 1, 0, 2, 0, 0, 0, 3, 0, 34, 0, 0, 0, 0, 0, 44, 1, 0, 0,
                            0xF0, 0xFF, 0xF0, 0xFF, 0xF0, 0xFF};
    outside.resize(8 + 34, 0);
    struct Case {
        const char *name;
        bool sign;
        vd3ct::Bytes body;
        const char *why;
    } const cases[] = {
        {"signed, bad count", true, ioctl_reply(many), ""},
        {"unsigned, bad count", false, ioctl_reply(many), "claims 1000 entries"},
        {"unsigned, offsets outside", false, ioctl_reply(outside), "lies outside the response"},
        {"unsigned, output outside the frame", false,
         [] {
             vd3ct::Bytes b = ioctl_reply({0, 0, 1, 0, 2, 0, 0, 0});
             b[36] = 0xF0; // OutputCount
             b[37] = 0xFF;
             return b;
         }(),
         "output lies outside the frame"},
    };
    for (const Case &c : cases) {
        vd3ct::Relay relay(445);
        ASSERT_GT(relay.port(), 0);
        vd3ct::Relay::Rule r;
        r.command = vd3ct::kSmb2Ioctl;
        r.action = vd3ct::Relay::Action::ForgeReply;
        r.status = vd3ct::kStSuccess;
        r.body = c.body;
        int rule = relay.add(r);
        if (!c.sign) {
            vdsmb3c_setting_set("VDSMB3C_DIALECTS", "2");
            vdsmb3c_setting_set("VDSMB3C_NOSIGN", "1");
        }
        ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", relay.port(), "", vd3ct::samba_user(),
                                     vd3ct::samba_password()))
            << c.name << ": " << vdsmb3c_last_error();
        int n = vdsmb3c_list("dfsroot", "farlink");
        std::string why = vdsmb3c_last_error();
        EXPECT_LT(n, 0) << c.name;
        EXPECT_EQ(1, relay.fired(rule)) << c.name << ": " << why;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
        if (!c.sign) { // the connection is in step: the root still lists
            EXPECT_GE(vdsmb3c_list("dfsroot", ""), 1) << c.name << ": " << vdsmb3c_last_error();
        }
        vdsmb3c_disconnect();
        vdsmb3c_setting_set("VDSMB3C_DIALECTS", NULL);
        vdsmb3c_setting_set("VDSMB3C_NOSIGN", NULL);
    }
}

// What the wire shows, as tshark dissects it: the DFS capability in
// NEGOTIATE, SMB2_FLAGS_DFS_OPERATIONS and the DFS path on the root's
// CREATE, FSCTL_DFS_GET_REFERRALS on IPC$ with its referral; no malformed
// packet and no expert warning anywhere.
TEST_F(SambaDfs, TsharkDissectsTheReferral)
{
    if (!vd3ct::have_tshark())
        GTEST_SKIP() << "tshark missing or not root";
    vdsmb3c_disconnect();
    std::string cap = lab_->dir + "/dfs.pcapng";
    std::remove(cap.c_str());
    {
        vd3ct::Capture c(445, cap);
        ASSERT_TRUE(c.ready()) << "tshark did not start capturing";
        ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", 445, "", vd3ct::samba_user(),
                                     vd3ct::samba_password()))
            << vdsmb3c_last_error();
        ASSERT_EQ(1, vdsmb3c_list("dfsroot", "farlink/sub")) << vdsmb3c_last_error();
        EXPECT_EQ("on the root itself\n", read_all("dfsroot", "plain.txt"));
        vdsmb3c_disconnect();
    }
    auto fields = [&](const std::string &filter, const std::string &f) {
        return vd3ct::command_output("tshark -r '" + cap + "' -Y '" + filter +
                                     "' -T fields -E separator=';' " + f + " 2>/dev/null");
    };
    // NEGOTIATE requests say SMB2_GLOBAL_CAP_DFS (to both servers).
    std::string neg = fields("smb2.cmd == 0 && smb2.flags.response == 0",
                             "-e smb2.capabilities.dfs");
    EXPECT_NE(neg.find("1"), std::string::npos) << neg;
    EXPECT_EQ(neg.find("0"), std::string::npos) << neg;
    // The root's CREATEs carry the flag and the DFS path.
    std::string create = fields("smb2.cmd == 5 && smb2.flags.response == 0 && smb2.flags.dfs == 1",
                                "-e smb2.filename");
    EXPECT_NE(create.find("127.0.0.1\\dfsroot\\farlink\\sub"), std::string::npos) << create;
    EXPECT_NE(create.find("127.0.0.1\\dfsroot\\plain.txt"), std::string::npos) << create;
    // The other server's share is no DFS share: no flag there.
    std::string plain = fields("smb2.cmd == 5 && smb2.flags.response == 0 && smb2.flags.dfs == 0",
                               "-e smb2.filename");
    EXPECT_NE(plain.find("sub"), std::string::npos) << plain;
    // The referral request and its answer.
    std::string ioctl = fields("smb2.cmd == 11 && smb2.ioctl.function == 0x00060194",
                               "-e smb2.flags.response -e smb2.nt_status");
    EXPECT_NE(ioctl.find("0;"), std::string::npos) << ioctl;
    EXPECT_NE(ioctl.find("1;0x00000000"), std::string::npos) << ioctl;
    std::string detail = vd3ct::command_output(
        "tshark -r '" + cap + "' -Y 'smb2.ioctl.function == 0x00060194' -V 2>/dev/null");
    for (const char *want : {"Max Referral Level: 4",
                             "File Name: \\127.0.0.1\\dfsroot\\farlink\\sub",
                             "Num Referrals: 1", "Path: \\127.0.0.1\\dfsroot\\farlink"})
        EXPECT_NE(detail.find(want), std::string::npos) << want;
    // Malformed anywhere; errors and warnings of the SMB layers (a TCP note
    // on a connection that began before the capture is none of ours).
    std::string bad = fields("_ws.malformed", "-e frame.number");
    EXPECT_EQ(bad, "") << bad;
    std::string expert = vd3ct::command_output("tshark -r '" + cap + "' -q -z expert 2>&1");
    std::istringstream in(expert);
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.rfind("Errors", 0) == 0 || line.rfind("Warns", 0) == 0 ||
            line.rfind("Notes", 0) == 0 || line.rfind("Chats", 0) == 0)
            section = line.substr(0, 5);
        bool smb = line.find(" SMB2 ") != std::string::npos ||
                   line.find(" NBSS ") != std::string::npos ||
                   line.find(" DFS") != std::string::npos;
        EXPECT_FALSE(smb && (section == "Error" || section == "Warns")) << line << "\n" << expert;
    }

}

// The content handler and the file-access backend go through the same
// session calls: a folder behind a link to another server lists in both.
TEST_F(SambaDfs, AdaptersThroughALink)
{
    vdsmb3c_disconnect();
    const std::string settings = std::string("{\"HostName\":\"127.0.0.1\",\"Port\":445,") +
                                 "\"UserName\":\"" + vd3ct::samba_user() + "\",\"Password\":\"" +
                                 vd3ct::samba_password() + "\"}";
    adp::Result r = adp::list(nullptr, settings.c_str(), "dfsroot/farlink/sub");
    ASSERT_EQ(r.rc, VDRCH_OK) << r.out << logs();
    EXPECT_NE(r.out.find("\"name\":\"deep.txt\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"path\":\"farlink/sub/deep.txt\""), std::string::npos) << r.out;

    const vdffa_backend *b = (const vdffa_backend *)vdsmb3c_vdffa_backend();
    ASSERT_EQ(b->open(b->ctx, settings.c_str()), VDFFA_OK) << vdsmb3c_last_error();
    std::vector<vdffa_item> items(8);
    vdffa_page page{};
    page.items = items.data();
    page.cap = items.size();
    ASSERT_EQ(b->list(b->ctx, "dfsroot/sublink", &page), VDFFA_OK) << vdsmb3c_last_error();
    ASSERT_EQ(page.count, 1u);
    EXPECT_STREQ(items[0].name, "deep.txt");
    EXPECT_STREQ(items[0].path, "sublink/deep.txt");
    b->close(b->ctx);
}

// The other server restarts under a file open through a link: its session
// reconnects and opens the file again by its path (the first session's
// connection is not restored for it: see the trace), and the first
// session still works.
TEST_F(SambaDfs, OtherServerRestartsUnderAnOpenFile)
{
    int h = vdsmb3c_open("dfsroot", "farlink/sub/deep.txt");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    char buf[64] = {};
    ASSERT_EQ(6, vdsmb3c_read_at(h, 0, buf, 6)) << vdsmb3c_last_error();
    std::string why;
    ASSERT_TRUE(vd3ct::samba_restart("dfs-two", "required", 100, &why)) << why;
    long long got = vdsmb3c_read_full(h, 0, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, got > 0 ? (size_t)got : 0), "deeper on another server\n")
        << vdsmb3c_last_error() << logs();
    vdsmb3c_close(h);
    EXPECT_GE(vdsmb3c_list("dfsroot", ""), 1) << vdsmb3c_last_error();
}

// The protection floor: from an encrypted first session, the session to
// another server (which does not ask for encryption) encrypts too, and
// signs.
TEST_F(SambaDfs, EncryptedOriginEncryptsTheTarget)
{
    vdsmb3c_disconnect();
    ASSERT_EQ(0, vdsmb3c_connect("127.0.0.4", 445, "", vd3ct::samba_user(),
                                 vd3ct::samba_password()))
        << vdsmb3c_last_error();
    vd3c_session *ses = vd3ct_ses();
    ASSERT_EQ(1, ses->s.encrypt_on);
    EXPECT_EQ("another server\n", read_all("encroot", "farlink/far.txt")) << logs();
    ASSERT_NE(ses->dfs, nullptr);
    vd3c_session *peer = nullptr;
    for (vd3c_session *p : ses->dfs->peer)
        if (p)
            peer = p;
    ASSERT_NE(peer, nullptr);
    EXPECT_STREQ(peer->s.host, "127.0.0.2");
    EXPECT_EQ(1, peer->s.encrypt_on);
    EXPECT_EQ(1, peer->s.signing_on);
    EXPECT_GE(peer->conn.dialect, ses->conn.dialect);
}

// The first server restarts while a file is open through a link to the
// other server: the first session reconnects, and the file, held by the
// other server's session, stays open and readable.
TEST_F(SambaDfs, FirstServerRestartKeepsAFileOfTheOther)
{
    int h = vdsmb3c_open("dfsroot", "farlink/far.txt");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    std::string why;
    ASSERT_TRUE(vd3ct::samba_restart("dfs-one", "required", 100, &why)) << why;
    EXPECT_GE(vdsmb3c_list("dfsroot", ""), 1) << vdsmb3c_last_error(); // reconnects
    char buf[64] = {};
    long long got = vdsmb3c_read_full(h, 0, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, got > 0 ? (size_t)got : 0), "another server\n")
        << vdsmb3c_last_error();
    vdsmb3c_close(h);
    // A disconnect ends the other server's session and its files with it.
    h = vdsmb3c_open("dfsroot", "farlink/far.txt");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    vdsmb3c_disconnect();
    EXPECT_EQ(VDSMB3C_E_NOSESSION, vdsmb3c_read_at(h, 0, buf, 4));
    EXPECT_NE(std::string(vdsmb3c_last_error()).find("closed when its session ended"),
              std::string::npos)
        << vdsmb3c_last_error();
}

} // namespace
