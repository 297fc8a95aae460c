// Listings in few round trips against Samba: a large folder listed through
// compounds (CREATE + QUERY_DIRECTORY, then related chains of large
// QUERY_DIRECTORY requests) gives the same document as the listing one
// 64 KiB request at a time, on a signed and on an encrypted share, in far
// fewer requests; a folder that does not exist fails the compound's CREATE
// with the message a lone CREATE gives; a small folder ends in one round
// trip. Through the tampering relay, a compound reply with a bad
// NextCommand, a forged signature on its second message, or cut inside its
// second message fails the listing and ends the connection.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "relay.h"
#include "samba.h"
#include "session_ref.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"

namespace {

constexpr int kFiles = 20000;

const vd3ct::Samba *server()
{
    std::string why;
    const vd3ct::Samba *s = vd3ct::samba_default(&why);
    EXPECT_NE(s, nullptr) << why;
    if (!s)
        return nullptr;
    for (const char *share : {"private", "secure"}) {
        std::string dir = s->share_dir(share) + "/many";
        if (mkdir(dir.c_str(), 0755) == 0) {
            for (int i = 0; i < kFiles; i++) {
                char name[64];
                snprintf(name, sizeof name, "/episode-%05d-of-a-long-series.mkv", i);
                int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (fd >= 0)
                    close(fd);
            }
            mkdir((dir + "/.hidden").c_str(), 0755);
        }
        mkdir((s->share_dir(share) + "/small").c_str(), 0755);
        int fd = open((s->share_dir(share) + "/small/one.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
    }
    return s;
}

struct Listed {
    int rc = 0;
    std::string json;
    long long qd = 0, rounds = 0, frames = 0;
};

Listed list(const char *share, const char *path, bool one_by_one)
{
    vd3c_list_one_by_one_for_tests(one_by_one ? 1 : 0);
    Listed l;
    long long f0 = vdsmb3c_frame_count();
    l.rc = vdsmb3c_list(share, path);
    l.frames = vdsmb3c_frame_count() - f0;
    vd3c_list_one_by_one_for_tests(0);
    if (l.rc >= 0 && vdsmb3c_list_json())
        l.json = vdsmb3c_list_json();
    l.qd = vd3ct_ses()->s.list.qd_requests;
    l.rounds = vd3ct_ses()->s.list.round_trips;
    return l;
}

TEST(SambaListingCompound, LargeFolderListsAsOneRequestAtATimeSignedAndSealed)
{
    const vd3ct::Samba *s = server();
    ASSERT_TRUE(s);
    for (const char *share : {"private", "secure"}) {
        ASSERT_EQ(vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(), vd3ct::samba_password()), 0)
            << vdsmb3c_last_error();
        Listed old = list(share, "many", true);
        Listed now = list(share, "many", false);
        ASSERT_EQ(old.rc, kFiles) << share << ": " << vdsmb3c_last_error() << s->log_tail();
        ASSERT_EQ(now.rc, kFiles) << share << ": " << vdsmb3c_last_error() << s->log_tail();
        EXPECT_TRUE(old.json == now.json) << share;
        EXPECT_EQ(vdsmb3c_list_hidden_count(), 1) << share;
        EXPECT_LT(now.qd * 5, old.qd) << share << ": " << now.qd << " against " << old.qd;
        EXPECT_LT(now.rounds, now.qd) << share << ": compounds carry several requests";
        printf("%s: %lld QUERY_DIRECTORY in %lld round trips (one at a time: %lld)\n", share, now.qd,
               now.rounds, old.qd);
        // A listing of the same folder again, on the credits the first grew.
        Listed again = list(share, "many", false);
        EXPECT_EQ(again.rc, kFiles);
        EXPECT_TRUE(again.json == now.json);
        vdsmb3c_disconnect();
    }
}

TEST(SambaListingCompound, SmallFolderEndsInOneRoundTrip)
{
    const vd3ct::Samba *s = server();
    ASSERT_TRUE(s);
    for (const char *share : {"private", "secure"}) {
        ASSERT_EQ(vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(), vd3ct::samba_password()), 0)
            << vdsmb3c_last_error();
        // Once the window holds the credits of a compound.
        Listed warm = list(share, "many", false);
        ASSERT_EQ(warm.rc, kFiles) << vdsmb3c_last_error();
        Listed l = list(share, "small", false);
        EXPECT_EQ(l.rc, 1) << vdsmb3c_last_error();
        EXPECT_EQ(l.rounds, 1) << share;
        EXPECT_EQ(l.qd, 2) << share;
        EXPECT_EQ(l.frames, 4) << share << ": CREATE, two QUERY_DIRECTORY and the CLOSE";
        EXPECT_NE(l.json.find("\"one.txt\""), std::string::npos);
        vdsmb3c_disconnect();
    }
}

TEST(SambaListingCompound, AMissingFolderFailsAsALoneCreateDoes)
{
    const vd3ct::Samba *s = server();
    ASSERT_TRUE(s);
    ASSERT_EQ(vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(), vd3ct::samba_password()), 0)
        << vdsmb3c_last_error();
    Listed warm = list("private", "many", false);
    ASSERT_EQ(warm.rc, kFiles) << vdsmb3c_last_error();
    Listed old = list("private", "no-such-folder", true);
    std::string old_msg = vdsmb3c_last_error();
    Listed now = list("private", "no-such-folder", false);
    EXPECT_EQ(now.rc, old.rc);
    EXPECT_EQ(now.rc, VDSMB3C_E_NOTFOUND);
    EXPECT_EQ(old_msg, vdsmb3c_last_error());
    EXPECT_EQ(now.rounds, 1);
    // The session goes on.
    EXPECT_EQ(list("private", "small", false).rc, 1) << vdsmb3c_last_error();
    vdsmb3c_disconnect();
}

TEST(SambaListingCompound, ATamperedCompoundReplyFailsTheListing)
{
    const vd3ct::Samba *s = server();
    ASSERT_TRUE(s);
    setenv("VDSMB3C_RECONNECT", "0", 1);
    using Chain = vd3ct::Relay::Rule::Chain;
    struct Case {
        const char *name;
        Chain chain;
        uint32_t next;
        const char *says;
    } cases[] = {
        {"unaligned NextCommand", Chain::SetNextCommand, 0x9C, "NextCommand is not a multiple of 8"},
        {"NextCommand past the frame", Chain::SetNextCommand, 0x7FFFFFF8, "NextCommand points outside the frame"},
        {"NextCommand inside the header", Chain::SetNextCommand, 8, "NextCommand points outside the frame"},
        {"forged second signature", Chain::FlipSecondSignature, 0, "bad signature"},
        {"cut second message", Chain::CutSecond, 0, "cut before the end of its SMB2 header"},
    };
    for (const Case &c : cases) {
        vd3ct::Relay relay(s->port);
        ASSERT_NE(relay.port(), 0) << relay.error();
        vd3ct::Relay::Rule r;
        r.command = vd3ct::kSmb2Create;
        r.nth = 2; // the CREATE of the second listing, compounded
        r.action = vd3ct::Relay::Action::EditReply;
        r.flags_clear = 0;
        r.chain = c.chain;
        r.chain_next = c.next;
        int rule = relay.add(r);
        ASSERT_EQ(vdsmb3c_connect("127.0.0.1", relay.port(), "", vd3ct::samba_user(), vd3ct::samba_password()), 0)
            << vdsmb3c_last_error();
        ASSERT_EQ(list("private", "many", false).rc, kFiles) << vdsmb3c_last_error();
        Listed l = list("private", "small", false);
        EXPECT_EQ(relay.fired(rule), 1) << c.name << relay.log();
        EXPECT_EQ(l.rc, VDSMB3C_E_PROTOCOL) << c.name << ": " << vdsmb3c_last_error();
        EXPECT_NE(std::string(vdsmb3c_last_error()).find(c.says), std::string::npos)
            << c.name << ": " << vdsmb3c_last_error();
        // The connection was ended: nothing more is taken from it.
        EXPECT_LT(list("private", "small", false).rc, 0) << c.name;
        vdsmb3c_disconnect();
    }
    unsetenv("VDSMB3C_RECONNECT");
}

} // namespace

namespace {

// The share enumeration opens and binds the srvsvc pipe in one compound
// once the session holds the credits (after a large listing grew them):
// the same shares as on a fresh session.
TEST(SambaListingCompound, SharesEnumeratedThroughACompoundOpenAndBind)
{
    const vd3ct::Samba *s = server();
    ASSERT_TRUE(s);
    std::vector<std::string> fresh, warm;
    for (int pass = 0; pass < 2; pass++) {
        ASSERT_EQ(vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(), vd3ct::samba_password()), 0)
            << vdsmb3c_last_error();
        if (pass == 1) {
            ASSERT_EQ(list("private", "many", false).rc, kFiles) << vdsmb3c_last_error();
        }
        int n = vdsmb3c_shares();
        ASSERT_GT(n, 0) << vdsmb3c_last_error();
        for (int i = 0; i < n; i++)
            (pass ? warm : fresh).push_back(vdsmb3c_share_name(i));
        vdsmb3c_disconnect();
    }
    EXPECT_EQ(fresh, warm);
}

} // namespace
