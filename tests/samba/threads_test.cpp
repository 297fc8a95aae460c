// Several sessions from several threads against Samba: a player thread
// reading a large file sequentially while a browsing thread lists folders
// and shares on another server (two Samba instances, and Samba plus the fake
// server), the same two from one thread switching with
// vdsmb3c_session_select, sixteen threads each with a session of its own;
// time-outs against the smbd process serving the connection stopped with
// SIGSTOP (only the one this test started); cancels from another thread
// during a connect, a listing, read_at, read_full and a content-handler
// call, each followed by a working call on the same session.
#include "samba.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vdrch.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"

namespace {

// Runs library sessions on several threads against Samba and checks each byte and listing they
// get. Files are filled from a formula of seed and offset, so a reader can verify data without a
// reference copy, and data from another server or offset shows up. The first group of tests lets
// sessions work side by side; the second freezes smbd processes with SIGSTOP to force time-outs,
// cancels and a free during a blocked call. A session is selected per thread, so each worker
// selects its own before using it. Workers leave their outcome in plain variables that are read
// after the join.
constexpr long long kMiB = 1048576;
// A multiple of each piece size the player uses: 12 reads of 4 MiB, 6 of 8 MiB or 768 of 64 KiB.
constexpr long long kBig = 48 * kMiB;
constexpr int kListed = 300;
constexpr int kSmall = 16;            // files of the sixteen-thread test
// 3150049 bytes, deliberately no multiple of 1 MiB or 64 KiB, so that reads end in a partial
// block.
constexpr long long kSmallSize = 3 * kMiB + 4321;

// Mixes the absolute offset with the seed and keeps the top eight bits of the 64-bit product (the
// multiplication binds tighter than the shift). The unsigned arithmetic wraps by definition, so
// writer and checker agree for each offset.
unsigned char byte_at(unsigned seed, long long i)
{
    unsigned long long x = (unsigned long long)i * 0x9E3779B97F4A7C15ull + seed;
    x ^= x >> 29;
    return (unsigned char)(x * 0xBF58476D1CE4E5B9ull >> 56);
}

bool write_file(const std::string &path, unsigned seed, long long size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    std::vector<unsigned char> chunk(1 << 20);
    bool ok = true;
    for (long long off = 0; off < size && ok; off += (long long)chunk.size()) {
        // The last round writes only the rest: for 3150049 bytes that is three chunks of 1048576
        // and one of 4321.
        size_t n = (size_t)std::min<long long>((long long)chunk.size(), size - off);
        for (size_t i = 0; i < n; i++)
            chunk[i] = byte_at(seed, off + (long long)i);
        ok = fwrite(chunk.data(), 1, n, f) == n;
    }
    // fclose comes first in the expression so that the file is closed after a failed write too,
    // and an error while flushing counts as failure.
    return fclose(f) == 0 && ok;
}

// The first differing offset of buf against the file of seed at off, or -1.
long long first_diff(const unsigned char *buf, long long n, unsigned seed, long long off)
{
    for (long long i = 0; i < n; i++)
        if (buf[i] != byte_at(seed, off + i))
            return off + i;
    return -1;
}

const vd3ct::Samba *g_a; // the player's server
const vd3ct::Samba *g_b; // the browser's server
// Filled once during suite set-up, over a connection with nothing else running, and then the
// reference for each later enumeration of that server.
std::set<std::string> g_b_shares;

// Both shares get the same contents: big.bin from the seed itself, file k from seed + 100 + k. The
// sixteen-thread test repeats this sum, so the two must change together.
bool fixtures(const vd3ct::Samba *s, unsigned seed)
{
    for (const char *share : {"private", "secure"}) {
        std::string dir = s->share_dir(share);
        if (!write_file(dir + "/big.bin", seed, kBig))
            return false;
        mkdir((dir + "/many").c_str(), 0755);
        for (int i = 0; i < kListed; i++) {
            std::ofstream f(dir + "/many/item-" + std::to_string(i) + ".txt");
            f << i;
        }
        for (int k = 0; k < kSmall; k++)
            if (!write_file(dir + "/f" + std::to_string(k) + ".bin", seed + 100 + (unsigned)k,
                            kSmallSize))
                return false;
    }
    return true;
}

// The browser on the fake server expects exactly this: two shares, and 200 entries in albums,
// track0 to track199.
const char *kFakeTree = R"({"users":[{"name":"alice","pass":"s3cret"}],
  "shares":[{"name":"music","root":[
     {"name":"albums","generate":200,"prefix":"track"},
     {"name":"cover.txt","text":"a cover"}]},
   {"name":"radio","root":[]}]})";

// Connects whichever session the calling thread has selected, so the selection must come first.
int connect_to(const vd3ct::Samba *s)
{
    return vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(), vd3ct::samba_password());
}

// A new session selected on the calling thread and connected to s.
int session_on(const vd3ct::Samba *s, std::string *why)
{
    // Must run on the thread that will use the session, because the selection it makes holds for
    // the calling thread. A failure of any of the three steps gives -1 and the library's message
    // in why.
    int id = vdsmb3c_session_new();
    if (id <= 0 || vdsmb3c_session_select(id) != 0 || connect_to(s) != 0) {
        *why = vdsmb3c_last_error();
        return -1;
    }
    return id;
}

// The player: reads big.bin of share sequentially in pieces of piece bytes
// (read_full for large pieces, read_at for 64 KiB ones); "" when every byte
// matched.
std::string play(const char *share, unsigned seed, long long piece)
{
    int h = vdsmb3c_open(share, "big.bin");
    if (h <= 0)
        return std::string("open: ") + vdsmb3c_last_error();
    if (vdsmb3c_size(h) != kBig)
        return "size";
    std::vector<unsigned char> buf((size_t)piece);
    for (long long off = 0; off < kBig; off += piece) {
        long long want = std::min(piece, kBig - off);
        // Pieces up to 65536 bytes go through read_at, whose length is an int; larger ones go
        // through read_full.
        long long got = piece <= 65536 ? vdsmb3c_read_at(h, off, buf.data(), (int)want)
                                       : vdsmb3c_read_full(h, off, buf.data(), want);
        // A short read is a failure too: want never reaches past the end of the file.
        if (got != want)
            return "read at " + std::to_string(off) + ": " + std::to_string(got) + " " +
                   vdsmb3c_last_error();
        long long d = first_diff(buf.data(), want, seed, off);
        if (d >= 0)
            return "byte " + std::to_string(d) + " differs";
    }
    vdsmb3c_close(h);
    return "";
}

// The browser: rounds of share enumeration and listings of a folder of
// `listed` entries named prefix + i + suffix; "" when all were complete.
std::string browse(int rounds, const std::set<std::string> &shares, const char *share,
                   const char *folder, int listed, const std::string &prefix,
                   const std::string &suffix)
{
    for (int r = 0; r < rounds; r++) {
        int n = vdsmb3c_shares();
        if (n != (int)shares.size())
            return "shares: " + std::to_string(n) + " " + vdsmb3c_last_error();
        // The count already matches, so looking each name up in the expected set is enough to
        // catch a foreign share.
        for (int i = 0; i < n; i++)
            if (!shares.count(vdsmb3c_share_name(i)))
                return std::string("share ") + vdsmb3c_share_name(i);
        int m = vdsmb3c_list(share, folder);
        if (m != listed)
            return "list: " + std::to_string(m) + " " + vdsmb3c_last_error();
        std::string json = vdsmb3c_list_json();
        // Looks for the first entry, one that moves with the round, and the last: in round 24 with
        // 300 entries, numbers 0, 24 and 299. The surrounding quotes keep track1 from matching
        // track10.
        for (int i : {0, r % listed, listed - 1})
            if (json.find("\"" + prefix + std::to_string(i) + suffix + "\"") == std::string::npos)
                return "entry " + std::to_string(i) + " missing from the listing";
    }
    return "";
}

class Threads : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        g_a = vd3ct::samba_instance("threads-a", "", &why);
        ASSERT_NE(nullptr, g_a) << why;
        g_b = vd3ct::samba_instance("threads-b", "", &why);
        ASSERT_NE(nullptr, g_b) << why;
        ASSERT_TRUE(fixtures(g_a, 11));
        ASSERT_TRUE(fixtures(g_b, 22));
        // Runs on the session selected at that moment and disconnects at the end, so the tests
        // start without a connection of the suite's.
        ASSERT_EQ(0, connect_to(g_b)) << vdsmb3c_last_error();
        int n = vdsmb3c_shares();
        ASSERT_GT(n, 0);
        for (int i = 0; i < n; i++)
            g_b_shares.insert(vdsmb3c_share_name(i));
        vdsmb3c_disconnect();
    }
    void SetUp() override
    {
        // A failed assertion in the suite set-up merely returns from it, which can leave these
        // pointers null, so they are checked before each test.
        ASSERT_NE(nullptr, g_a);
        ASSERT_NE(nullptr, g_b);
        // Each test starts on session 0, the default one, whatever an earlier test had selected.
        vdsmb3c_session_select(0);
        vdsmb3c_use_sockets();
    }
    void TearDown() override
    {
        vdsmb3c_session_select(0);
        vdsmb3c_disconnect();
    }
};

TEST_F(Threads, PlayerAndBrowserOnTwoSambasAtOnce)
{
    // Large pieces on both shares, then 64 KiB pieces to take the read_at path as well.
    struct Case {
        const char *share; // the player's share
        long long piece;
    } cases[] = {{"private", 4 * kMiB}, {"secure", 4 * kMiB}, {"private", 65536}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.share) + " pieces of " + std::to_string(c.piece));
        // Starts as a failure text, so a worker that never stores its result cannot pass for a
        // success.
        std::string played = "not run", browsed = "not run";
        std::thread player([&] {
            std::string why;
            int id = session_on(g_a, &why);
            played = id > 0 ? play(c.share, 11, c.piece) : why;
            vdsmb3c_session_free(id);
        });
        std::thread browser([&] {
            std::string why;
            int id = session_on(g_b, &why);
            browsed = id > 0 ? browse(25, g_b_shares, "secure", "many", kListed, "item-", ".txt") : why;
            vdsmb3c_session_free(id);
        });
        player.join();
        browser.join();
        EXPECT_EQ("", played);
        EXPECT_EQ("", browsed);
    }
}

TEST_F(Threads, PlayerOnSambaBrowserOnTheFakeServer)
{
    std::string played = "not run", browsed = "not run";
    std::thread browser([&] {
        int id = vdsmb3c_session_new();
        if (id <= 0 || vdsmb3c_session_select(id) != 0 || vdsmb3c_use_fake(kFakeTree) != 0 ||
            vdsmb3c_connect("fake", 0, "", "alice", "s3cret") != 0) {
            browsed = vdsmb3c_last_error();
        } else {
            browsed = browse(60, {"music", "radio"}, "music", "albums", 200, "track", "");
        }
        vdsmb3c_session_free(id);
    });
    // The player is the default session on this thread.
    ASSERT_EQ(0, connect_to(g_a)) << vdsmb3c_last_error();
    played = play("private", 11, 8 * kMiB);
    browser.join();
    EXPECT_EQ("", played);
    EXPECT_EQ("", browsed);
}

TEST_F(Threads, OneThreadSwitchingBetweenTwoSessions)
{
    std::string why;
    int a = session_on(g_a, &why);
    ASSERT_GT(a, 0) << why;
    int b = session_on(g_b, &why);
    ASSERT_GT(b, 0) << why;
    // Handle h is opened in session a and is valid only while a is selected. Session b opens no
    // file, which the check on the same number further down relies on.
    ASSERT_EQ(0, vdsmb3c_session_select(a));
    int h = vdsmb3c_open("private", "big.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    std::vector<unsigned char> buf(2 * kMiB);
    for (int round = 0; round < 12; round++) {
        // Cancels with nothing running (of both sessions, between calls)
        // change nothing for the calls that follow.
        vdsmb3c_cancel(a);
        vdsmb3c_cancel(b);
        ASSERT_EQ(0, vdsmb3c_session_select(a));
        // Each round reads 2 MiB and skips 1 MiB; the last, round 11, starts at 33 MiB + 17 and
        // ends well inside the 48 MiB file. The odd 17 keeps the reads off block boundaries.
        long long off = round * 3 * kMiB + 17;
        ASSERT_EQ((long long)buf.size(), vdsmb3c_read_full(h, off, buf.data(), (long long)buf.size()))
            << vdsmb3c_last_error();
        EXPECT_EQ(-1, first_diff(buf.data(), (long long)buf.size(), 11, off)) << round;
        ASSERT_EQ(0, vdsmb3c_session_select(b));
        EXPECT_EQ(kListed, vdsmb3c_list("private", "many")) << vdsmb3c_last_error();
        EXPECT_EQ((int)g_b_shares.size(), vdsmb3c_shares());
        // The handle number means the other session's own table here.
        EXPECT_EQ(VDSMB3C_E_INVALID, vdsmb3c_size(h));
    }
    ASSERT_EQ(0, vdsmb3c_session_select(a));
    // The handle has to survive the switches, the cancels and its rejected use under session b.
    EXPECT_EQ(kBig, vdsmb3c_size(h));
    // Leaves session b's sibling first, so that the thread is not on a session while it is being
    // freed.
    vdsmb3c_session_select(0);
    vdsmb3c_session_free(a);
    vdsmb3c_session_free(b);
}

TEST_F(Threads, SixteenThreadsEachWithItsOwnSession)
{
    // One slot per thread, sized up front: each thread writes only its own string, so no lock is
    // needed before the joins.
    std::vector<std::string> why(kSmall, "not run");
    std::vector<std::thread> ts;
    for (int k = 0; k < kSmall; k++)
        ts.emplace_back([&, k] {
            const vd3ct::Samba *s = k % 2 ? g_b : g_a;
            unsigned seed = (k % 2 ? 22 : 11) + 100 + (unsigned)k;
            // The parity of k picks the server and k % 4 the share, so each of the four
            // combinations gets four threads. Thread 5, for example, uses server b, share private,
            // and f5.bin with seed 22 + 100 + 5 = 127.
            const char *share = k % 4 < 2 ? "private" : "secure";
            std::string w;
            int id = session_on(s, &w);
            if (id <= 0) {
                why[k] = "connect: " + w;
                return;
            }
            std::string name = "f" + std::to_string(k) + ".bin";
            int h = vdsmb3c_open(share, name.c_str());
            std::vector<unsigned char> buf((size_t)kSmallSize);
            // A failed open puts its error code into got, which then differs from the size and is
            // reported like a failed read.
            long long got = h > 0 ? vdsmb3c_read_full(h, 0, buf.data(), kSmallSize) : h;
            if (got != kSmallSize)
                why[k] = "read: " + std::to_string(got) + " " + vdsmb3c_last_error();
            else if (first_diff(buf.data(), kSmallSize, seed, 0) >= 0)
                why[k] = "contents differ";
            else {
                char small[1000];
                // Asks for 1000 bytes where 500 remain: a read across the end must return just
                // those 500, with the right contents.
                int n = vdsmb3c_read_at(h, kSmallSize - 500, small, sizeof small);
                why[k] = n == 500 && first_diff((unsigned char *)small, 500, seed, kSmallSize - 500) < 0
                             ? ""
                             : "read_at at the end";
            }
            vdsmb3c_session_free(id);
        });
    for (auto &t : ts)
        t.join();
    for (int k = 0; k < kSmall; k++)
        EXPECT_EQ("", why[k]) << "thread " << k;
}

// ---- stopped servers -------------------------------------------------------

const vd3ct::Samba *g_c; // the instance whose processes the tests stop

// The smbd processes serving connections of the instance (the harness
// reads them from /proc).
std::set<pid_t> serving()
{
    std::vector<pid_t> v = vd3ct::samba_children(g_c);
    return std::set<pid_t>(v.begin(), v.end());
}

// Tests that freeze server processes. A test connects, stops a process by its pid, makes calls
// that get no answer, and resumes it before using the server again. The fixture remembers the
// stopped pid and the serving child, so the tear-down can clean up after a test that an assertion
// ended early.
class Stopped : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        g_c = vd3ct::samba_instance("threads-stop", "", &why);
        ASSERT_NE(nullptr, g_c) << why;
        ASSERT_TRUE(fixtures(g_c, 33));
    }
    void SetUp() override
    {
        ASSERT_NE(nullptr, g_c);
        vdsmb3c_session_select(0);
        vdsmb3c_use_sockets();
        vdsmb3c_set_timeout(30000);
    }
    void TearDown() override
    {
        // Has to come before the disconnect, which would otherwise be talking to a frozen process.
        resume();
        vdsmb3c_session_select(0);
        vdsmb3c_set_timeout(30000);
        vdsmb3c_disconnect();
        if (child_ > 0)
            kill(child_, SIGKILL);
        child_ = 0;
    }
    // Connects the calling thread's session and returns the smbd process
    // that serves the connection (a child of the instance's main process).
    pid_t connect_and_find_child()
    {
        // The serving process is the one missing from this earlier list, so nothing else may
        // connect to the instance in the meantime.
        std::set<pid_t> before = serving();
        EXPECT_EQ(0, connect_to(g_c)) << vdsmb3c_last_error();
        // Polls up to 100 times with 20 ms between, about 2 seconds. If no new process appears it
        // returns 0, which the callers assert against.
        for (int i = 0; i < 100; i++) {
            for (pid_t c : serving())
                if (!before.count(c))
                    return child_ = c;
            usleep(20000);
        }
        ADD_FAILURE() << "no smbd process for the connection";
        return 0;
    }
    void stop(pid_t p)
    {
        // Only one pid is remembered, so a second stop without a resume between them would leave
        // the first process frozen. A stopped process keeps its sockets open, so the client sees
        // silence, not a closed connection.
        stopped_ = p;
        kill(p, SIGSTOP);
    }
    void resume()
    {
        if (stopped_ > 0)
            kill(stopped_, SIGCONT);
        stopped_ = 0;
    }
    pid_t child_ = 0;
    pid_t stopped_ = 0;
};

// Without reconnection (with it, the call is restored on a fresh
// connection: tests/robust/samba_cancel_test.cpp).
TEST_F(Stopped, TimeOutEndsTheCallAndTheNextOneFailsAtOnce)
{
    // Set before the connect and removed right after it, so the variable covers this connection
    // and does not reach later tests.
    setenv("VDSMB3C_RECONNECT", "0", 1);
    pid_t c = connect_and_find_child();
    unsetenv("VDSMB3C_RECONNECT");
    ASSERT_GT(c, 0);
    int h = vdsmb3c_open("private", "big.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    // Shortened only after the connect and the open, which run under the 30-second limit, and
    // before the process is stopped.
    ASSERT_EQ(0, vdsmb3c_set_timeout(500));
    stop(c);
    struct Step {
        const char *what;
        std::function<long long()> call;
    } steps[] = {
        {"read_at", [&] { char b[4096]; return (long long)vdsmb3c_read_at(h, 0, b, sizeof b); }},
        {"list", [&] { return (long long)vdsmb3c_list("private", "many"); }},
        {"shares", [&] { return (long long)vdsmb3c_shares(); }},
        {"open", [&] { return (long long)vdsmb3c_open("private", "f1.bin"); }},
    };
    long long t0 = vd3c_now_ms();
    EXPECT_EQ(VDSMB3C_E_NETWORK, steps[0].call()) << vdsmb3c_last_error();
    long long took = vd3c_now_ms() - t0;
    // A little below 500 to allow for clock granularity; the upper limit of 2000 ms leaves room
    // for a loaded machine.
    EXPECT_GE(took, 450);
    EXPECT_LT(took, 500 + 1500) << took;
    // The first call has used up the wait. The others must fail within 100 ms each, whatever kind
    // of call they are.
    for (size_t i = 1; i < sizeof steps / sizeof steps[0]; i++) {
        t0 = vd3c_now_ms();
        EXPECT_EQ(VDSMB3C_E_NETWORK, steps[i].call()) << steps[i].what;
        EXPECT_LT(vd3c_now_ms() - t0, 100) << steps[i].what << ": no second wait";
        EXPECT_NE(nullptr, strstr(vdsmb3c_last_error(), "stopped answering"))
            << steps[i].what << ": " << vdsmb3c_last_error();
    }
    resume();
    // A new connect clears the mark.
    ASSERT_EQ(0, vdsmb3c_set_timeout(30000));
    ASSERT_EQ(0, connect_to(g_c)) << vdsmb3c_last_error();
    EXPECT_EQ(kListed, vdsmb3c_list("private", "many")) << vdsmb3c_last_error();
}

TEST_F(Stopped, StoppedServerFailsTheConnectWithinTheLimit)
{
    pid_t m = vd3ct::samba_main_pid(g_c);
    ASSERT_GT(m, 0);
    ASSERT_EQ(0, vdsmb3c_set_timeout(600));
    // Freezes the main process instead of a child. The kernel can still complete the TCP handshake
    // for its listening socket, so the wait that runs out is for the server's reply.
    stop(m);
    long long t0 = vd3c_now_ms();
    EXPECT_EQ(VDSMB3C_E_NETWORK, connect_to(g_c));
    long long took = vd3c_now_ms() - t0;
    EXPECT_GE(took, 550);
    EXPECT_LT(took, 600 + 1500) << took;
    t0 = vd3c_now_ms();
    // The failed connect must leave no half-open session behind: the next call reports that there
    // is none, without waiting.
    EXPECT_EQ(VDSMB3C_E_NOSESSION, vdsmb3c_shares());
    EXPECT_LT(vd3c_now_ms() - t0, 100);
    resume();
    ASSERT_EQ(0, vdsmb3c_set_timeout(30000));
    EXPECT_EQ(0, connect_to(g_c)) << vdsmb3c_last_error();
}

// Runs call on a thread of the calling thread's session while the server is
// stopped, cancels it from this thread and checks the outcome: -1
// "cancelled" well before the 30-second time-out.
void expect_cancelled(int id, std::function<long long()> call, const char *what)
{
    // 0 until the worker has selected the session, 1 while the call runs, 2 once its result and
    // message are stored. rc and msg are plain variables, read only after the join.
    std::atomic<int> phase{0};
    long long rc = 1;
    std::string msg;
    std::thread t([&] {
        vdsmb3c_session_select(id);
        phase = 1;
        rc = call();
        msg = vdsmb3c_last_error();
        phase = 2;
    });
    while (phase.load() == 0)
        std::this_thread::yield();
    // Gives the call 300 ms to get going and block on the server, as phase 1 only says that it is
    // about to start.
    usleep(300000);
    long long t0 = vd3c_now_ms();
    // A cancel with nothing running has no effect, so it is repeated every 20 ms until the call
    // returns, for 10 seconds at most.
    while (phase.load() == 1 && vd3c_now_ms() - t0 < 10000) {
        vdsmb3c_cancel(id);
        usleep(20000);
    }
    t.join();
    long long took = vd3c_now_ms() - t0;
    EXPECT_EQ(VDSMB3C_E_NETWORK, rc) << what << ": " << msg;
    EXPECT_EQ("cancelled", msg) << what;
    // Counted from the first cancel, not from the start of the call.
    EXPECT_LT(took, 1000) << what;
}

TEST_F(Stopped, CancelDuringListingReadAtAndReadFullKeepsTheSessionWorking)
{
    int id = vdsmb3c_session_new();
    ASSERT_GT(id, 0);
    ASSERT_EQ(0, vdsmb3c_session_select(id));
    pid_t c = connect_and_find_child();
    ASSERT_GT(c, 0);
    int h = vdsmb3c_open("secure", "big.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    std::vector<unsigned char> buf(16 * kMiB);
    struct Case {
        const char *what;
        std::function<long long()> call;
    } cases[] = {
        {"list", [&] { return (long long)vdsmb3c_list("secure", "many"); }},
        // Offsets no read-ahead window of the earlier rounds covers: the
        // calls must wait for the (stopped) server.
        {"read_at", [&] { return (long long)vdsmb3c_read_at(h, 40 * kMiB + 12345, buf.data(), 65536); }},
        {"read_full", [&] { return vdsmb3c_read_full(h, 20 * kMiB, buf.data(), (long long)buf.size()); }},
        {"shares", [&] { return (long long)vdsmb3c_shares(); }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // The same process is stopped in each round, so a later round also depends on the
        // connection having outlived the earlier cancel.
        stop(c);
        expect_cancelled(id, k.call, k.what);
        resume();
        // The replies the cancelled call left behind are dropped as they
        // come: the same session and handle work, byte-exact.
        ASSERT_EQ(0, vdsmb3c_session_select(id));
        // The range from 5 to 9 MiB overlaps neither cancelled read (20 to 36 MiB, and 64 KiB just
        // above 40 MiB), so leftover data from those would not match the formula here.
        long long off = 5 * kMiB + 99;
        ASSERT_EQ(4 * kMiB, vdsmb3c_read_full(h, off, buf.data(), 4 * kMiB)) << vdsmb3c_last_error();
        EXPECT_EQ(-1, first_diff(buf.data(), 4 * kMiB, 33, off));
        EXPECT_EQ(kListed, vdsmb3c_list("secure", "many")) << vdsmb3c_last_error();
        char small[100];
        ASSERT_EQ(100, vdsmb3c_read_at(h, 777, small, sizeof small)) << vdsmb3c_last_error();
        EXPECT_EQ(-1, first_diff((unsigned char *)small, 100, 33, 777));
    }
    vdsmb3c_session_select(0);
    vdsmb3c_session_free(id);
}

TEST_F(Stopped, FreeingASessionEndsTheCallBlockedInIt)
{
    int id = vdsmb3c_session_new();
    ASSERT_GT(id, 0);
    ASSERT_EQ(0, vdsmb3c_session_select(id));
    pid_t c = connect_and_find_child();
    ASSERT_GT(c, 0);
    int h = vdsmb3c_open("private", "big.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    // Moves this thread to the default session, so that only the worker is on the one about to be
    // freed.
    vdsmb3c_session_select(0);
    stop(c);
    std::atomic<int> phase{0};
    int rc = 1, after = 1;
    std::string msg;
    std::thread t([&] {
        vdsmb3c_session_select(id);
        phase = 1;
        char buf[4096];
        rc = vdsmb3c_read_at(h, 0, buf, sizeof buf);
        msg = vdsmb3c_last_error();
        // Holds the worker until the free has returned; only then does its next call meet a
        // session that no longer exists.
        while (phase.load() != 2)
            usleep(1000);
        after = vdsmb3c_shares();
    });
    while (phase.load() == 0)
        std::this_thread::yield();
    usleep(300000);
    long long t0 = vd3c_now_ms();
    vdsmb3c_session_free(id); // cancels the read, waits for it, then frees
    long long took = vd3c_now_ms() - t0;
    phase = 2;
    t.join();
    EXPECT_EQ(VDSMB3C_E_NETWORK, rc);
    EXPECT_EQ("cancelled", msg);
    EXPECT_LT(took, 3000) << "the goodbye to a stopped server is bounded";
    EXPECT_EQ(VDSMB3C_E_NOSESSION, after) << "the thread's session is gone";
}

TEST_F(Stopped, CancelDuringConnectAndDuringAHandlerCall)
{
    int id = vdsmb3c_session_new();
    ASSERT_GT(id, 0);
    // No serving child is looked up here, so child_ stays 0 and the tear-down kills nothing; it
    // only resumes the main process if needed.
    pid_t m = vd3ct::samba_main_pid(g_c);
    ASSERT_GT(m, 0);
    stop(m);
    expect_cancelled(id, [] { return (long long)connect_to(g_c); }, "connect");
    const vdrch_handler *hd = vdrch_get();
    std::string settings = "{\"HostName\":\"127.0.0.1\",\"Port\":" + std::to_string(g_c->port) +
                           ",\"UserName\":\"" + vd3ct::samba_user() + "\",\"Password\":\"" +
                           vd3ct::samba_password() + "\"}";
    // Static, so the 64 KiB stay off the stack. The worker fills it and this thread reads it only
    // after the join.
    static char out[1 << 16];
    std::string doc;
    expect_cancelled(
        id,
        [&] {
            int r = hd->list(nullptr, settings.c_str(), "private/many", out, sizeof out);
            doc = out;
            // The handler reports through its return code and output text, while expect_cancelled
            // looks at the library's last error. This translates one into the other; any other
            // outcome puts the handler's text there, so it shows in the failure message.
            vd3c_set_error("%s", r == VDRCH_E_NETWORK && doc.find("cancelled") != std::string::npos
                                     ? "cancelled"
                                     : doc.c_str());
            return r == VDRCH_E_NETWORK ? (long long)VDSMB3C_E_NETWORK : (long long)r;
        },
        "handler list");
    EXPECT_NE(std::string::npos, doc.find("cancelled")) << doc;
    resume();
    ASSERT_EQ(0, vdsmb3c_session_select(id));
    // The session whose connect was cancelled must still be able to connect, and the handler must
    // list again as well; item-299.txt is the last of the 300 files.
    EXPECT_EQ(0, connect_to(g_c)) << vdsmb3c_last_error();
    EXPECT_EQ(VDRCH_OK, hd->list(nullptr, settings.c_str(), "private/many", out, sizeof out)) << out;
    EXPECT_NE(nullptr, strstr(out, "item-299.txt"));
    vdsmb3c_session_select(0);
    vdsmb3c_session_free(id);
}

} // namespace
