// Network faults against a real Samba: the process serving the client's
// connection is killed while a large read and while a listing are in
// flight, is stopped so that it never answers (the time-out fires with its
// message), and is killed between two calls (the connection is reset); the
// whole server is stopped while a connect waits for its NEGOTIATE reply.
// After each fault the next connect works. Reconnection is turned off
// (VDSMB3C_RECONNECT=0): these are the errors the host sees without it
// (tests/robust/samba_reconnect_test.cpp has the same faults recovered).
// The instance is this program's own; only its processes are signalled, by
// pid.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "samba.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"
#include "session_ref.h"

namespace {

const vd3ct::Samba *g_sb;
constexpr long long kBigSize = 8ll << 20;
constexpr int kListed = 1500;


// The smbd processes serving connections of the instance (the harness
// reads them from /proc).
std::set<pid_t> serving()
{
    std::vector<pid_t> v = vd3ct::samba_children(g_sb);
    return std::set<pid_t>(v.begin(), v.end());
}

class SambaFaults : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        g_sb = vd3ct::samba_instance("robust-faults", "", &why);
        ASSERT_NE(nullptr, g_sb) << why;
        std::string dir = g_sb->share_dir("private");
        std::ofstream big(dir + "/big.bin", std::ios::binary);
        std::vector<char> chunk(1 << 20);
        for (size_t i = 0; i < chunk.size(); i++)
            chunk[i] = (char)(i * 7 + 3);
        for (long long i = 0; i < kBigSize / (long long)chunk.size(); i++)
            big.write(chunk.data(), (std::streamsize)chunk.size());
        big.close();
        mkdir((dir + "/many").c_str(), 0755);
        for (int i = 0; i < kListed; i++) {
            std::ofstream f(dir + "/many/entry-with-a-long-name-" + std::to_string(i) + ".txt");
            f << i;
        }
    }
    void SetUp() override
    {
        ASSERT_NE(nullptr, g_sb);
        setenv("VDSMB3C_RECONNECT", "0", 1);
        vdsmb3c_use_sockets();
        vd3c_lazy_init(vd3ct_ses());
        vd3ct_ses()->set.timeout_ms = 30000;
    }
    void TearDown() override
    {
        unsetenv("VDSMB3C_RECONNECT");
        vdsmb3c_disconnect();
        vd3ct_ses()->set.timeout_ms = 30000;
        if (server_ > 0) {
            kill(server_, SIGKILL);
            server_ = 0;
        }
        kill(vd3ct::samba_main_pid(g_sb), SIGCONT);
    }

    // Connects and returns the smbd process that serves the connection.
    pid_t connect_and_find_server()
    {
        std::set<pid_t> before = serving();
        int rc = vdsmb3c_connect("127.0.0.1", g_sb->port, "", vd3ct::samba_user(),
                                 vd3ct::samba_password());
        EXPECT_EQ(0, rc) << vdsmb3c_last_error();
        if (rc != 0)
            return 0;
        for (int i = 0; i < 100; i++) {
            for (pid_t c : serving())
                if (!before.count(c))
                    return server_ = c;
            usleep(20000);
        }
        ADD_FAILURE() << "no smbd process for the connection";
        return 0;
    }

    // A full session works: connect, list, open, read, close.
    void expect_working_session()
    {
        ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", g_sb->port, "", vd3ct::samba_user(),
                                     vd3ct::samba_password()))
            << vdsmb3c_last_error();
        EXPECT_EQ(kListed, vdsmb3c_list("private", "many")) << vdsmb3c_last_error();
        int h = vdsmb3c_open("private", "big.bin");
        ASSERT_GT(h, 0) << vdsmb3c_last_error();
        char buf[4096];
        ASSERT_EQ((int)sizeof buf, vdsmb3c_read_at(h, kBigSize - 4096, buf, sizeof buf));
        EXPECT_EQ((char)((((1 << 20) - 4096) * 7 + 3) & 0xFF), buf[0]);
        vdsmb3c_close(h);
        vdsmb3c_disconnect();
    }

    // Stops the serving process, sends the call, kills the process while the
    // call waits for its reply; the call's code, message and duration.
    template <typename F>
    int killed_in_flight(pid_t srv, F call, std::string *msg, long long *ms)
    {
        kill(srv, SIGSTOP);
        std::thread killer([srv] {
            usleep(300000);
            kill(srv, SIGKILL);
        });
        long long t0 = vd3c_now_ms();
        int rc = call();
        *ms = vd3c_now_ms() - t0;
        *msg = vdsmb3c_last_error();
        killer.join();
        server_ = 0;
        return rc;
    }

    pid_t server_ = 0;
};

TEST_F(SambaFaults, ServerKilledDuringALargeRead)
{
    pid_t srv = connect_and_find_server();
    ASSERT_GT(srv, 0);
    int h = vdsmb3c_open("private", "big.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    static char buf[65536];
    for (long long off = 0; off < (2 << 20); off += sizeof buf)
        ASSERT_EQ((int)sizeof buf, vdsmb3c_read_at(h, off, buf, sizeof buf));
    std::string msg;
    long long ms = 0;
    // Back to near the start: the window ahead may hold the rest of the
    // file already, these bytes must come from the server.
    int rc = killed_in_flight(
        srv, [&] { return vdsmb3c_read_at(h, 12345, buf, sizeof buf); }, &msg, &ms);
    EXPECT_EQ(VD3C_ENET, rc) << msg;
    EXPECT_FALSE(msg.empty());
    EXPECT_EQ(VD3C_ENET, vdsmb3c_last_code());
    EXPECT_LT(ms, 10000);
    // Later calls on the broken connection fail too, without hanging.
    EXPECT_LT(vdsmb3c_read_at(h, 0, buf, sizeof buf), 0);
    vdsmb3c_disconnect();
    expect_working_session();
}

TEST_F(SambaFaults, ServerKilledDuringAListing)
{
    pid_t srv = connect_and_find_server();
    ASSERT_GT(srv, 0);
    ASSERT_EQ(kListed, vdsmb3c_list("private", "many")) << vdsmb3c_last_error();
    std::string msg;
    long long ms = 0;
    int rc = killed_in_flight(srv, [] { return vdsmb3c_list("private", "many"); }, &msg, &ms);
    EXPECT_EQ(VD3C_ENET, rc) << msg;
    EXPECT_FALSE(msg.empty());
    EXPECT_LT(ms, 10000);
    vdsmb3c_disconnect();
    expect_working_session();
}

// A time-out ends the session (with or without READs of a window
// outstanding): the next calls fail at once and say that the server stopped
// answering. With READs of a window in flight, a listing still ends within
// its own time-out, whatever arrives for the window meanwhile.
TEST_F(SambaFaults, ServerThatStopsAnsweringTimesOut)
{
    for (int ahead : {0, 1, 2}) {
        SCOPED_TRACE(ahead == 2 ? "listing first" : ahead ? "read-ahead" : "no read-ahead");
        if (!ahead)
            setenv("VDSMB3C_READAHEAD", "0", 1);
        pid_t srv = connect_and_find_server();
        unsetenv("VDSMB3C_READAHEAD");
        ASSERT_GT(srv, 0);
        int h = vdsmb3c_open("private", "big.bin");
        ASSERT_GT(h, 0) << vdsmb3c_last_error();
        char buf[4096];
        ASSERT_EQ((int)sizeof buf, vdsmb3c_read_at(h, 0, buf, sizeof buf)); // a window in flight
        vd3ct_ses()->set.timeout_ms = 700;
        if (ahead == 2) {
            ASSERT_EQ((int)sizeof buf, vdsmb3c_read_at(h, sizeof buf, buf, sizeof buf));
            kill(srv, SIGSTOP);
            long long t0 = vd3c_now_ms();
            EXPECT_EQ(VD3C_ENET, vdsmb3c_list("private", "many"));
            long long ms = vd3c_now_ms() - t0;
            EXPECT_STREQ("the server did not answer within 700 ms", vdsmb3c_last_error());
            EXPECT_GE(ms, 600);
            EXPECT_LT(ms, 1500) << "the listing's own time-out, not one per reply";
            t0 = vd3c_now_ms();
            EXPECT_LT(vdsmb3c_read_at(h, 4ll << 20, buf, sizeof buf), 0);
            EXPECT_LT(vd3c_now_ms() - t0, 5000);
            vdsmb3c_disconnect();
            kill(srv, SIGKILL);
            server_ = 0;
            vd3ct_ses()->set.timeout_ms = 30000;
            expect_working_session();
            vdsmb3c_disconnect();
            continue;
        }
        kill(srv, SIGSTOP);
        long long t0 = vd3c_now_ms();
        int rc = vdsmb3c_read_at(h, 4ll << 20, buf, sizeof buf);
        long long ms = vd3c_now_ms() - t0;
        EXPECT_EQ(VD3C_ENET, rc);
        // Nothing of the reply arrived: the server did not answer ("no
        // reply within N ms" is for a reply cut after its header).
        EXPECT_STREQ("the server did not answer within 700 ms", vdsmb3c_last_error());
        EXPECT_GE(ms, 600);
        EXPECT_LT(ms, 5000);
        // The time-out ended the session: the next calls fail at once,
        // without waiting for the same dead peer again, and say why.
        t0 = vd3c_now_ms();
        EXPECT_EQ(VD3C_ENET, vdsmb3c_read_at(h, 0, buf, sizeof buf));
        EXPECT_NE(nullptr, strstr(vdsmb3c_last_error(), "stopped answering")) << vdsmb3c_last_error();
        EXPECT_EQ(VD3C_ENET, vdsmb3c_list("private", "many"));
        EXPECT_NE(nullptr, strstr(vdsmb3c_last_error(), "stopped answering")) << vdsmb3c_last_error();
        EXPECT_NE(nullptr, strstr(vdsmb3c_last_error(), "the server did not answer within 700 ms"));
        EXPECT_LT(vd3c_now_ms() - t0, 300);
        vdsmb3c_disconnect();
        kill(srv, SIGKILL);
        server_ = 0;
        vd3ct_ses()->set.timeout_ms = 30000;
        expect_working_session();
        vdsmb3c_disconnect();
    }
}

TEST_F(SambaFaults, ConnectionResetBetweenCalls)
{
    pid_t srv = connect_and_find_server();
    ASSERT_GT(srv, 0);
    kill(srv, SIGKILL);
    server_ = 0;
    usleep(100000);
    int rc = vdsmb3c_list("private", "many");
    EXPECT_EQ(VD3C_ENET, rc) << vdsmb3c_last_error();
    EXPECT_NE('\0', vdsmb3c_last_error()[0]);
    vdsmb3c_disconnect();
    expect_working_session();
}

TEST_F(SambaFaults, StoppedServerFailsTheConnectWithinTheTimeOut)
{
    pid_t m = vd3ct::samba_main_pid(g_sb);
    ASSERT_GT(m, 0);
    vd3ct_ses()->set.timeout_ms = 700;
    kill(m, SIGSTOP);
    long long t0 = vd3c_now_ms();
    int rc = vdsmb3c_connect("127.0.0.1", g_sb->port, "", vd3ct::samba_user(),
                             vd3ct::samba_password());
    long long ms = vd3c_now_ms() - t0;
    std::string msg = vdsmb3c_last_error();
    kill(m, SIGCONT);
    EXPECT_EQ(VD3C_ENET, rc) << msg;
    EXPECT_FALSE(msg.empty());
    EXPECT_LT(ms, 5000);
    vd3ct_ses()->set.timeout_ms = 30000;
    expect_working_session();
}

} // namespace

namespace {

// A server that answers late: the time-out ends the call; the reply that
// comes afterwards must not be taken for the answer of a later request.
TEST_F(SambaFaults, LateReplyAfterATimeOutIsNotTakenForTheNextAnswer)
{
    pid_t srv = connect_and_find_server();
    ASSERT_GT(srv, 0);
    int h = vdsmb3c_open("private", "big.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    vd3ct_ses()->set.timeout_ms = 700;
    kill(srv, SIGSTOP);
    char buf[4096];
    EXPECT_EQ(VD3C_ENET, vdsmb3c_read_at(h, 0, buf, sizeof buf));
    kill(srv, SIGCONT);
    usleep(200000);
    vd3ct_ses()->set.timeout_ms = 30000;
    // Either the session goes on with correct bytes, or every later call
    // fails cleanly: never bytes of another request.
    for (int i = 0; i < 4; i++) {
        memset(buf, 0, sizeof buf);
        int rc = vdsmb3c_read_at(h, 4096 * (i + 1), buf, sizeof buf);
        if (rc < 0) {
            EXPECT_NE('\0', vdsmb3c_last_error()[0]);
        }
        if (rc > 0) {
            EXPECT_EQ((int)sizeof buf, rc);
            EXPECT_EQ((char)((4096 * (i + 1) * 7 + 3) & 0xFF), buf[0]);
        }
    }
    vdsmb3c_disconnect();
    expect_working_session();
}

} // namespace
