// After a cancelled call the client drops the replies that call still owes
// as they arrive; that path must not open a door for a forged answer. Through
// the tampering relay (tests/support/relay.h) on a signed and on a sealed
// session: a read_at is cancelled while the serving smbd is stopped, the
// server resumes and answers it (the reply is dropped), and the relay forges
// the answer to the next READ. The forged answer is refused and none of its
// bytes reach the caller; the real answer to the cancelled READ is never
// taken for the next one either (the next read without a forgery returns the
// bytes of its own offset).
#include "relay.h"
#include "samba.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"

namespace {

constexpr long long kSize = 4 << 20;

unsigned char byte_at(long long i) { return (unsigned char)((i * 131 + (i >> 9)) & 0xFF); }

const vd3ct::Samba *g_sb;


// The smbd processes serving connections of the instance (the harness
// reads them from /proc).
std::set<pid_t> serving()
{
    std::vector<pid_t> v = vd3ct::samba_children(g_sb);
    return std::set<pid_t>(v.begin(), v.end());
}

// The instance, with data.bin on both shares (made once).
const vd3ct::Samba *server(std::string *why)
{
    static bool made = false;
    const vd3ct::Samba *s = vd3ct::samba_instance("hostile-cancel", "", why);
    if (s && !made) {
        for (const char *share : {"private", "secure"}) {
            std::ofstream f(s->share_dir(share) + "/data.bin", std::ios::binary);
            for (long long i = 0; i < kSize; i++)
                f.put((char)byte_at(i));
        }
        made = true;
    }
    return s;
}

class HostileCancel : public testing::TestWithParam<const char *> {
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        g_sb = server(&why);
        ASSERT_NE(nullptr, g_sb) << why;
    }
    void TearDown() override
    {
        if (stopped_ > 0)
            kill(stopped_, SIGCONT);
        if (stopped_ > 0)
            kill(stopped_, SIGKILL);
        vdsmb3c_disconnect();
    }
    pid_t stopped_ = 0;
};

TEST_P(HostileCancel, ForgedAnswerAfterACancelledReadIsRefused)
{
    const char *share = GetParam();
    ASSERT_NE(nullptr, g_sb);
    vd3ct::Relay relay(g_sb->port);
    ASSERT_NE(0, relay.port());
    vd3ct::Relay::Rule r;
    r.command = vd3ct::kSmb2Read;
    r.nth = 2; // the READ after the cancelled one
    r.action = vd3ct::Relay::Action::ForgeReply;
    r.status = vd3ct::kStSuccess;
    r.body = vd3ct::read_reply_body(vd3ct::Bytes(4096, 'F'));
    int ri = relay.add(r);

    std::set<pid_t> before = serving();
    ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", relay.port(), "", vd3ct::samba_user(),
                                 vd3ct::samba_password()))
        << vdsmb3c_last_error();
    pid_t child = 0;
    for (int i = 0; i < 100 && !child; i++) {
        for (pid_t c : serving())
            if (!before.count(c))
                child = c;
        if (!child)
            usleep(20000);
    }
    ASSERT_GT(child, 0);
    int h = vdsmb3c_open(share, "data.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();

    kill(child, SIGSTOP);
    stopped_ = child;
    std::atomic<int> phase{0};
    int rc = 1;
    std::string msg;
    std::thread t([&] {
        char buf[4096];
        phase = 1;
        rc = vdsmb3c_read_at(h, 65536, buf, sizeof buf);
        msg = vdsmb3c_last_error();
        phase = 2;
    });
    while (phase.load() == 0)
        std::this_thread::yield();
    usleep(300000);
    while (phase.load() == 1) {
        vdsmb3c_cancel(0);
        usleep(20000);
    }
    t.join();
    EXPECT_EQ(VDSMB3C_E_NETWORK, rc);
    EXPECT_EQ("cancelled", msg);
    kill(child, SIGCONT);
    stopped_ = 0;

    // The server answers the cancelled READ (dropped); the relay forges the
    // answer to this one.
    std::vector<unsigned char> buf(4096, 0);
    int got = vdsmb3c_read_at(h, 0, buf.data(), (int)buf.size());
    EXPECT_EQ(VDSMB3C_E_PROTOCOL, got) << vdsmb3c_last_error() << "\nrelay: " << relay.error()
                                       << "\n" << relay.log();
    EXPECT_EQ(1, relay.fired(ri)) << relay.log();
    for (unsigned char c : buf)
        ASSERT_NE('F', c) << "forged bytes reached the caller";
    // The forgery ended the session; a new one reads the right bytes, and
    // the reply to a READ of another offset is never taken for this one.
    ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", relay.port(), "", vd3ct::samba_user(),
                                 vd3ct::samba_password()))
        << vdsmb3c_last_error();
    h = vdsmb3c_open(share, "data.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    ASSERT_EQ(4096, vdsmb3c_read_at(h, 8192, buf.data(), 4096)) << vdsmb3c_last_error();
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(byte_at(8192 + i), buf[(size_t)i]) << i;
    EXPECT_EQ("", relay.error());
}

INSTANTIATE_TEST_SUITE_P(Shares, HostileCancel, testing::Values("private", "secure"),
                         [](const testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param);
                         });

// Without a forgery, the answer to the cancelled READ is dropped and the next
// READ gets its own bytes on the same session and handle.
TEST(HostileCancelPlain, NextReadGetsItsOwnBytes)
{
    std::string why;
    const vd3ct::Samba *s = server(&why);
    ASSERT_NE(nullptr, s) << why;
    g_sb = s;
    std::set<pid_t> before = serving();
    ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(),
                                 vd3ct::samba_password()));
    pid_t child = 0;
    for (int i = 0; i < 100 && !child; i++) {
        for (pid_t c : serving())
            if (!before.count(c))
                child = c;
        if (!child)
            usleep(20000);
    }
    ASSERT_GT(child, 0);
    int h = vdsmb3c_open("private", "data.bin");
    ASSERT_GT(h, 0);
    kill(child, SIGSTOP);
    std::atomic<int> phase{0};
    std::thread t([&] {
        char buf[4096];
        phase = 1;
        (void)vdsmb3c_read_at(h, 1 << 20, buf, sizeof buf);
        phase = 2;
    });
    while (phase.load() == 0)
        std::this_thread::yield();
    usleep(300000);
    while (phase.load() == 1) {
        vdsmb3c_cancel(0);
        usleep(20000);
    }
    t.join();
    kill(child, SIGCONT);
    std::vector<unsigned char> buf(4096);
    ASSERT_EQ(4096, vdsmb3c_read_at(h, 12288, buf.data(), 4096))
        << vdsmb3c_last_error() << "\n" << s->log_tail();
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(byte_at(12288 + i), buf[(size_t)i]) << i;
    vdsmb3c_disconnect();
    kill(child, SIGKILL);
}

} // namespace
