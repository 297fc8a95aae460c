// What a cancel or a transparent restore leaves behind, against a real
// Samba. A player cancels all the time (stop, seek, a closed window), so a
// cancelled call must leave the session whole:
//  - the stream stops at a frame boundary: a cancel that lands while a reply
//    is half received waits for its end (the relay cuts every reply in two
//    with a pause between, so that cancels land inside frames);
//  - no MessageId is consumed by a request that was never sent, so the
//    sequence window never drifts and the credits come back;
//  - a listing the host holds survives a transparent restore;
//  - a cancelled backend stat never reports an answer the server did not
//    give (a file reported missing);
//  - a cancelled open whose CREATE the server carried out leaves no open
//    behind once the session's next call ends (each would hold a lease and
//    a durable handle nobody closes);
//  - a session whose server stopped answering connects again (a fresh
//    ClientGuid: Samba would hand the same one to the stopped process), and
//    the backend recovers by itself.
// The instance is this program's own; only its smbd processes are signalled.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "relay.h"
#include "samba.h"
#include "vdffa.h"
#include "vdsmb3c.h"

namespace {

const vd3ct::Samba *g_sb;
constexpr long long kSize = 8ll << 20;
constexpr int kListed = 600;

unsigned char byte_at(long long i) { return (unsigned char)((i * 131 + (i >> 9)) & 0xFF); }

// Errors that mean the connection lost step with the server: none may follow
// a cancel.
bool out_of_step(const std::string &m)
{
    return m.find("NBSS") != std::string::npos || m.find("not outstanding") != std::string::npos ||
           m.find("granted no credit") != std::string::npos ||
           m.find("out of order") != std::string::npos ||
           m.find("not an SMB2 header") != std::string::npos;
}

// Cancels session id delay_us after it was made, unless stopped first.
class Canceller {
public:
    Canceller(int id, int delay_us) : t_([this, id, delay_us] {
        for (int waited = 0; waited < delay_us && !done_.load(); waited += 200)
            usleep(200);
        if (!done_.load())
            vdsmb3c_cancel(id);
    })
    {
    }
    ~Canceller()
    {
        done_.store(true);
        t_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread t_;
};

std::vector<pid_t> serving() { return vd3ct::samba_children(g_sb); }

// What a process is, for a message: its name and state.
std::string process_line(pid_t p)
{
    std::ifstream f("/proc/" + std::to_string(p) + "/stat");
    std::string stat;
    std::getline(f, stat);
    size_t rp = stat.rfind(')');
    return std::to_string(p) + " " + (rp == std::string::npos ? "(gone)" : stat.substr(0, rp + 3));
}

// The smbd processes serving this program's connections: the ones to stop.
// Found by their sockets, not as the children that appeared since before
// (which can include others: the message then names them).
std::vector<pid_t> serving_us(const std::vector<pid_t> &before, const char *when)
{
    std::vector<pid_t> ours = vd3ct::samba_children_serving_us(g_sb);
    bool noted = false;
    for (pid_t p : serving())
        if (std::find(before.begin(), before.end(), p) == before.end() &&
            std::find(ours.begin(), ours.end(), p) == ours.end()) {
            fprintf(stderr, "[ note     ] %s: a new smbd that serves no connection of ours: %s\n",
                    when, process_line(p).c_str());
            noted = true;
        }
    if (noted)
        for (pid_t p : before)
            fprintf(stderr, "[ note     ]   there before: %s\n", process_line(p).c_str());
    return ours;
}

long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class SambaCancel : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        g_sb = vd3ct::samba_instance("cancel", "", &why);
        ASSERT_NE(nullptr, g_sb) << why;
        for (const char *share : {"private", "secure"}) {
            std::ofstream f(g_sb->share_dir(share) + "/data.bin", std::ios::binary);
            std::vector<char> b(1 << 20);
            for (long long base = 0; base < kSize; base += (long long)b.size()) {
                for (size_t i = 0; i < b.size(); i++)
                    b[i] = (char)byte_at(base + (long long)i);
                f.write(b.data(), (std::streamsize)b.size());
            }
        }
        std::string dir = g_sb->share_dir("private") + "/many";
        mkdir(dir.c_str(), 0755);
        for (int i = 0; i < kListed; i++)
            std::ofstream(dir + "/entry-" + std::to_string(i) + ".txt") << i;
    }
    void SetUp() override
    {
        ASSERT_NE(nullptr, g_sb);
        unsetenv("VDSMB3C_RECONNECT");
        unsetenv("VDSMB3C_READAHEAD");
        vdsmb3c_use_sockets();
        vdsmb3c_set_timeout(10000);
    }
    void TearDown() override
    {
        for (pid_t p : stopped_)
            kill(p, SIGCONT);
        vdsmb3c_disconnect();
        unsetenv("VDSMB3C_RECONNECT");
        unsetenv("VDSMB3C_READAHEAD");
    }
    void connect(int port)
    {
        ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", port, "", vd3ct::samba_user(),
                                     vd3ct::samba_password()))
            << vdsmb3c_last_error();
    }
    // Reads 4 KiB at off with no cancel: it must work and bring the file's
    // bytes.
    void check_read(int h, long long off, const char *after)
    {
        std::vector<unsigned char> b(4096);
        int got = vdsmb3c_read_at(h, off, b.data(), (int)b.size());
        ASSERT_EQ(4096, got) << "after " << after << ": " << vdsmb3c_last_error();
        for (int i = 0; i < 4096; i++)
            ASSERT_EQ(byte_at(off + i), b[(size_t)i]) << "after " << after << " at " << off + i;
    }
    std::vector<pid_t> stopped_;
};

// A cancel 0-8 ms into read_at or read_full, while every reply reaches the
// client in two halves with 4 ms between them (so most cancels land inside a
// frame): the next call starts on a frame boundary and reads the right
// bytes, on a signed and on a sealed share, with and without read-ahead, and
// the connection is never replaced for it.
TEST_F(SambaCancel, ACancelNeverCutsAReply)
{
    struct Row {
        const char *share;
        bool readahead;
        bool full;
    };
    const Row rows[] = {{"private", true, false},  {"private", false, true},
                        {"secure", true, true},    {"secure", false, false}};
    std::mt19937 rnd(7);
    int cancelled = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.share) + (row.readahead ? " read-ahead" : " direct") +
                     (row.full ? " read_full" : " read_at"));
        setenv("VDSMB3C_READAHEAD", row.readahead ? "4194304" : "0", 1);
        setenv("VDSMB3C_RECONNECT", "0", 1);
        vd3ct::Relay relay(g_sb->port);
        ASSERT_NE(0, relay.port());
        connect(relay.port());
        int h = vdsmb3c_open(row.share, "data.bin");
        ASSERT_GT(h, 0) << vdsmb3c_last_error();
        relay.set_split_replies(4);
        std::vector<unsigned char> buf(512 << 10);
        for (int round = 0; round < 40; round++) {
            long long off = (long long)(rnd() % 12) << 19;
            long long got;
            std::string msg;
            {
                Canceller c(0, (int)(rnd() % 8000));
                got = row.full ? vdsmb3c_read_full(h, off, buf.data(), (long long)buf.size())
                               : vdsmb3c_read_at(h, off, buf.data(), (int)buf.size());
                msg = vdsmb3c_last_error();
            }
            ASSERT_FALSE(out_of_step(msg)) << "round " << round << ": " << msg;
            if (got < 0) {
                ASSERT_EQ("cancelled", msg) << "round " << round;
                cancelled++;
            } else {
                for (long long i = 0; i < got; i++)
                    ASSERT_EQ(byte_at(off + i), buf[(size_t)i]) << "round " << round;
            }
            check_read(h, (off + (5 << 20)) % (kSize - 4096), "a cancelled read");
        }
        EXPECT_GT(relay.split(), 40);
        EXPECT_EQ(1, relay.connections()) << "no cancel needed a new connection";
        relay.set_split_replies(0);
        vdsmb3c_close(h);
        vdsmb3c_disconnect();
    }
    // A cancel that lands inside a reply waits for its end, and the call
    // then completes unless it waits again; the others end the call.
    EXPECT_GT(cancelled, 20) << "the cancels must land in the calls";
}

// Listings cancelled a few milliseconds in, one after another on one
// session: no MessageId is lost to a request that was never sent (Samba
// ends a connection whose ids leave its window), the credits come back, and
// reads and listings go on working on the same connection.
TEST_F(SambaCancel, CancelledListingsLoseNoMessageId)
{
    setenv("VDSMB3C_RECONNECT", "0", 1);
    vd3ct::Relay relay(g_sb->port);
    ASSERT_NE(0, relay.port());
    connect(relay.port());
    int h = vdsmb3c_open("private", "data.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    relay.set_split_replies(2);
    std::mt19937 rnd(11);
    int cancelled = 0;
    for (int round = 0; round < 150; round++) {
        int n;
        std::string msg;
        {
            Canceller c(0, (int)(rnd() % 6000));
            n = vdsmb3c_list("private", "many");
            msg = vdsmb3c_last_error();
        }
        ASSERT_FALSE(out_of_step(msg)) << "round " << round << ": " << msg;
        if (n < 0) {
            ASSERT_EQ("cancelled", msg) << "round " << round;
            cancelled++;
        } else {
            ASSERT_EQ(kListed, n) << "round " << round;
        }
        if (round % 10 == 9)
            check_read(h, round * 4096, "cancelled listings");
    }
    relay.set_split_replies(0);
    EXPECT_GT(cancelled, 20);
    EXPECT_EQ(kListed, vdsmb3c_list("private", "many")) << vdsmb3c_last_error();
    check_read(h, 12345, "the last listing");
    EXPECT_EQ(1, relay.connections()) << "the session kept its connection";
}

// A listing walked across a kill of the serving smbd, with reconnection on:
// the read that restores the connection succeeds, and every entry of the
// listing is still there.
TEST_F(SambaCancel, AListingSurvivesARestore)
{
    connect(g_sb->port);
    int h = vdsmb3c_open("private", "data.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    ASSERT_EQ(kListed, vdsmb3c_list("private", "many")) << vdsmb3c_last_error();
    std::string first = vdsmb3c_item_json(0);
    ASSERT_FALSE(first.empty());
    for (pid_t p : serving())
        kill(p, SIGKILL);
    usleep(100000);
    check_read(h, 8192, "a restore");
    EXPECT_EQ(first, vdsmb3c_item_json(0));
    for (int i = 0; i < kListed; i++)
        ASSERT_FALSE(std::string(vdsmb3c_item_json(i)).empty()) << "entry " << i << " was lost";
    EXPECT_TRUE(std::string(vdsmb3c_item_json(kListed)).empty());
}

const vdffa_backend *backend() { return (const vdffa_backend *)vdsmb3c_vdffa_backend(); }

std::string backend_settings(int port, const char *path)
{
    return std::string("{\"HostName\":\"127.0.0.1\",\"Port\":") + std::to_string(port) +
           ",\"UserName\":\"" + vd3ct::samba_user() + "\",\"Password\":\"" +
           vd3ct::samba_password() + "\",\"Path\":\"" + path + "\"}";
}

// Rounds of the stat below: a stat is a CREATE and a CLOSE (the CREATE's
// QFid gives the file id), so fewer of the cancels land inside one than
// when a QUERY_INFO followed; enough rounds for several to.
constexpr int kStatRounds = 240;

// A backend stat of an existing file, cancelled 0-6 ms in (each of its
// replies held back 1 ms on the way): it answers the file, or that it was
// cancelled or failed; never that the file is missing.
TEST_F(SambaCancel, ACancelledStatNeverSaysMissing)
{
    vd3ct::Relay relay(g_sb->port);
    ASSERT_NE(0, relay.port());
    const vdffa_backend *b = backend();
    ASSERT_EQ(VDFFA_OK, b->open(b->ctx, backend_settings(relay.port(), "private").c_str()));
    relay.set_split_replies(1);
    std::mt19937 rnd(5);
    int ok = 0, failed = 0;
    long long took = 0;
    for (int round = 0; round < kStatRounds; round++) {
        vdffa_item it;
        memset(&it, 0, sizeof it);
        it.struct_size = sizeof it;
        int rc;
        long long t0 = now_ms();
        {
            Canceller c(0, (int)(rnd() % 6000));
            rc = b->stat(b->ctx, "data.bin", &it);
        }
        took += now_ms() - t0;
        ASSERT_NE(VDFFA_E_NOTFOUND, rc) << "round " << round << ": " << vdsmb3c_last_error();
        if (rc == VDFFA_OK) {
            EXPECT_EQ(kSize, it.size);
            EXPECT_EQ(0, it.is_folder);
            ok++;
        } else {
            EXPECT_EQ(VDFFA_E_IO, rc) << "round " << round << ": " << vdsmb3c_last_error();
            failed++;
        }
    }
    relay.set_split_replies(0);
    EXPECT_GT(failed, 3);
    EXPECT_GT(ok, 3) << kStatRounds << " stats took " << took << " ms";
    b->close(b->ctx);
}

// The opens of data.bin the server holds (smbstatus -L, one line each).
int server_opens_of_data()
{
    std::string cmd = "smbstatus -s " + g_sb->base + "/smb.conf -L 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    int n = 0;
    char line[1024];
    while (fgets(line, sizeof line, p))
        if (strstr(line, " data.bin "))
            n++;
    return pclose(p) == 0 ? n : -1;
}

// Opens of data.bin cancelled 0-3 ms in (each reply held back 1 ms on the
// way), until 30 were cancelled (most of them after Samba made the open;
// before the fix 23 of 30 left one): once a few
// plain calls have read the late replies, every open the server made for a
// cancelled CREATE is closed, while the session stays connected.
TEST_F(SambaCancel, ACancelledOpenLeavesNoOpenBehind)
{
    vd3ct::Relay relay(g_sb->port);
    ASSERT_NE(0, relay.port());
    connect(relay.port());
    relay.set_split_replies(1);
    std::mt19937 rnd(7);
    int cancelled = 0;
    for (int round = 0; round < 2000 && cancelled < 30; round++) {
        int h;
        {
            Canceller c(0, (int)(rnd() % 3000));
            h = vdsmb3c_open("private", "data.bin");
        }
        if (h > 0)
            vdsmb3c_close(h);
        else if (std::string(vdsmb3c_last_error()) == "cancelled")
            cancelled++;
        else
            ADD_FAILURE() << "round " << round << ": " << vdsmb3c_last_error();
    }
    relay.set_split_replies(0);
    for (int k = 0; k < 3; k++) {
        int h = vdsmb3c_open("private", "data.bin");
        ASSERT_GT(h, 0) << vdsmb3c_last_error();
        check_read(h, 4096 * k, "cancelled opens");
        vdsmb3c_close(h);
    }
    EXPECT_EQ(30, cancelled);
    EXPECT_EQ(0, server_opens_of_data()) << "of " << cancelled << " cancelled opens";
    EXPECT_EQ(1, relay.connections());
}

// The serving smbd stops answering (SIGSTOP) and the call times out. Samba
// hands a connection that offers the same ClientGuid to the process that
// holds it, so a reconnect must offer a fresh one: without reconnection the
// session's next connect works at once, although that process is still
// stopped; with reconnection the call itself is restored (its one attempt
// after a time-out), and so is the backend's.
TEST_F(SambaCancel, AStoppedServerDoesNotStrandTheSession)
{
    vdsmb3c_set_timeout(700);
    std::vector<unsigned char> buf(4096);
    {
        SCOPED_TRACE("reconnection off");
        setenv("VDSMB3C_RECONNECT", "0", 1);
        std::vector<pid_t> before = serving();
        connect(g_sb->port);
        int h = vdsmb3c_open("private", "data.bin");
        ASSERT_GT(h, 0) << vdsmb3c_last_error();
        stopped_ = serving_us(before, "reconnection off");
        ASSERT_EQ(1u, stopped_.size());
        kill(stopped_[0], SIGSTOP);
        EXPECT_EQ(VDSMB3C_E_NETWORK, vdsmb3c_read_at(h, 0, buf.data(), 4096));
        long long t0 = now_ms();
        connect(g_sb->port);
        EXPECT_LT(now_ms() - t0, 2000);
        h = vdsmb3c_open("private", "data.bin");
        ASSERT_GT(h, 0) << vdsmb3c_last_error();
        check_read(h, 4096, "a connect past a stopped server");
        vdsmb3c_disconnect();
        kill(stopped_[0], SIGKILL);
        stopped_.clear();
    }
    SCOPED_TRACE("reconnection on");
    unsetenv("VDSMB3C_RECONNECT");
    std::vector<pid_t> before = serving();
    connect(g_sb->port);
    int h = vdsmb3c_open("private", "data.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    const vdffa_backend *b = backend();
    ASSERT_EQ(VDFFA_OK, b->open(b->ctx, backend_settings(g_sb->port, "private").c_str()));
    stopped_ = serving_us(before, "reconnection on");
    ASSERT_EQ(2u, stopped_.size());
    for (pid_t p : stopped_)
        kill(p, SIGSTOP);
    check_read(h, 8192, "a restore past a stopped server");
    vdffa_item it;
    memset(&it, 0, sizeof it);
    it.struct_size = sizeof it;
    EXPECT_EQ(VDFFA_OK, b->stat(b->ctx, "data.bin", &it)) << vdsmb3c_last_error();
    EXPECT_EQ(kSize, it.size);
    b->close(b->ctx);
    for (pid_t p : stopped_)
        kill(p, SIGKILL);
    stopped_.clear();
}

} // namespace
