// Time-outs and cancellation against a peer that accepts the connection and
// never answers (tests/support/scripted_peer): vdsmb3c_set_timeout and
// VDSMB3C_TIMEOUT_MS bound the connect; a cancel from another thread or from
// a signal handler ends a blocked connect at once with "cancelled"; the
// session works for the next call. Bounds are loose (seconds against a
// 30-second default): what they check is that nothing waits the limit.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "scripted_peer.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"

namespace {

const char *kTree = R"({"users":[{"name":"alice","pass":"s3cret"}],
  "shares":[{"name":"media","root":[{"name":"a.txt","text":"alpha"}]}]})";

// A peer that takes the connection and reads until the client goes away.
struct SilentPeer {
    vd3ct::ScriptedPeer peer;
    explicit SilentPeer(int ms = 20000)
    {
        peer.wait_close(ms);
        peer.start();
    }
    int port() const { return peer.port(); }
};

// A working call on the calling thread's session: the fake server through
// the library's fake-backed record.
void expect_working_call()
{
    ASSERT_EQ(0, vdsmb3c_use_io(vdsmb3c_io_fake())) << vdsmb3c_last_error();
    ASSERT_EQ(0, vdsmb3c_connect("fake", 0, "", "alice", "s3cret")) << vdsmb3c_last_error();
    int h = vdsmb3c_open("media", "a.txt");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    char buf[8] = {};
    EXPECT_EQ(5, vdsmb3c_read_at(h, 0, buf, sizeof buf));
    EXPECT_EQ(0, memcmp(buf, "alpha", 5));
    vdsmb3c_disconnect();
    vdsmb3c_use_sockets();
}

class TimeoutCancel : public testing::Test {
protected:
    void SetUp() override
    {
        vdsmb3c_session_select(0);
        ASSERT_EQ(0, vdsmb3c_use_fake(kTree));
        ASSERT_EQ(0, vdsmb3c_use_sockets());
        ASSERT_EQ(0, vdsmb3c_set_timeout(30000));
    }
    void TearDown() override
    {
        vdsmb3c_session_select(0);
        vdsmb3c_set_timeout(30000);
        vdsmb3c_disconnect();
    }
};

TEST_F(TimeoutCancel, ConnectToASilentPeerEndsWithinTheLimit)
{
    SilentPeer peer;
    ASSERT_NE(0, peer.port());
    ASSERT_EQ(0, vdsmb3c_set_timeout(400));
    long long t0 = vd3c_now_ms();
    int rc = vdsmb3c_connect("127.0.0.1", peer.port(), "", "alice", "s3cret");
    long long took = vd3c_now_ms() - t0;
    EXPECT_EQ(VDSMB3C_E_NETWORK, rc) << vdsmb3c_last_error();
    EXPECT_GE(took, 350);
    EXPECT_LT(took, 400 + 2000) << took << " ms";
    // Nothing is connected: the next call fails at once.
    t0 = vd3c_now_ms();
    EXPECT_EQ(VDSMB3C_E_NOSESSION, vdsmb3c_shares());
    EXPECT_LT(vd3c_now_ms() - t0, 200);
    expect_working_call();
}

TEST_F(TimeoutCancel, TimeoutFromTheEnvironmentIsTheDefaultOfNewSessions)
{
    SilentPeer peer;
    setenv("VDSMB3C_TIMEOUT_MS", "300", 1);
    int id = vdsmb3c_session_new();
    unsetenv("VDSMB3C_TIMEOUT_MS");
    ASSERT_GT(id, 0) << vdsmb3c_last_error();
    ASSERT_EQ(0, vdsmb3c_session_select(id));
    long long t0 = vd3c_now_ms();
    EXPECT_EQ(VDSMB3C_E_NETWORK, vdsmb3c_connect("127.0.0.1", peer.port(), "", "alice", "s3cret"));
    long long took = vd3c_now_ms() - t0;
    EXPECT_LT(took, 300 + 2000) << took << " ms";
    expect_working_call();
    vdsmb3c_session_select(0);
    vdsmb3c_session_free(id);
}

// Runs connect to the silent peer on a thread of its own session and cancels
// it with cancel(id) once it is under way; returns how long the connect took
// from the first cancel, with its result and message.
struct Blocked {
    int rc = 1;
    std::string msg;
    long long after_cancel_ms = -1;
};

template <class CancelFn> Blocked connect_and_cancel(int port, CancelFn cancel)
{
    Blocked b;
    int id = vdsmb3c_session_new();
    EXPECT_GT(id, 0);
    std::atomic<int> phase{0};
    std::thread t([&] {
        vdsmb3c_session_select(id);
        phase = 1;
        b.rc = vdsmb3c_connect("127.0.0.1", port, "", "alice", "s3cret");
        b.msg = vdsmb3c_last_error();
        phase = 2;
        // The session works right away for the next call.
        expect_working_call();
    });
    while (phase.load() == 0)
        std::this_thread::yield();
    usleep(200000); // well inside the connect
    long long t0 = vd3c_now_ms();
    // A cancel that lands before the call waits is not lost: the wait checks
    // before it polls. Repeat anyway in case the thread was not yet inside.
    while (phase.load() == 1 && vd3c_now_ms() - t0 < 10000) {
        cancel(id, t);
        usleep(20000);
    }
    while (phase.load() == 1)
        usleep(1000);
    b.after_cancel_ms = vd3c_now_ms() - t0;
    t.join();
    vdsmb3c_session_free(id);
    return b;
}

TEST_F(TimeoutCancel, CancelFromAnotherThreadEndsABlockedConnect)
{
    SilentPeer peer;
    Blocked b = connect_and_cancel(peer.port(), [](int id, std::thread &) { vdsmb3c_cancel(id); });
    EXPECT_EQ(VDSMB3C_E_NETWORK, b.rc);
    EXPECT_EQ("cancelled", b.msg);
    EXPECT_LT(b.after_cancel_ms, 1000) << "30 s time-out; the cancel must end the wait";
}

std::atomic<int> g_sig_target{-1};

void on_usr1(int)
{
    int id = g_sig_target.load();
    if (id >= 0)
        vdsmb3c_cancel(id);
}

TEST_F(TimeoutCancel, CancelFromASignalHandlerEndsABlockedConnect)
{
    SilentPeer peer;
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_usr1;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: the poll sees EINTR, and the cancel
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
    Blocked b = connect_and_cancel(peer.port(), [](int id, std::thread &t) {
        g_sig_target = id;
        pthread_kill(t.native_handle(), SIGUSR1);
    });
    g_sig_target = -1;
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(VDSMB3C_E_NETWORK, b.rc);
    EXPECT_EQ("cancelled", b.msg);
    EXPECT_LT(b.after_cancel_ms, 1000);
}

TEST_F(TimeoutCancel, CancelOfAnotherSessionDoesNotTouchABlockedCall)
{
    // The default session waits on the silent peer with a short limit while
    // another session is cancelled over and over: it ends by its time-out.
    SilentPeer peer;
    int other = vdsmb3c_session_new();
    ASSERT_GT(other, 0);
    ASSERT_EQ(0, vdsmb3c_set_timeout(500));
    std::atomic<bool> stop{false};
    std::thread c([&] {
        while (!stop)
            vdsmb3c_cancel(other), usleep(5000);
    });
    long long t0 = vd3c_now_ms();
    int rc = vdsmb3c_connect("127.0.0.1", peer.port(), "", "alice", "s3cret");
    long long took = vd3c_now_ms() - t0;
    stop = true;
    c.join();
    EXPECT_EQ(VDSMB3C_E_NETWORK, rc);
    EXPECT_NE("cancelled", std::string(vdsmb3c_last_error()));
    EXPECT_GE(took, 450);
    vdsmb3c_session_free(other);
}

} // namespace
