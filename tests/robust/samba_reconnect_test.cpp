// Reconnection against a real Samba: the smbd process serving the client's
// connection is killed (during a read_at loop, during read_full with READs
// in flight, during a listing, while the backend pages a large folder,
// between two calls, several times in a row), the whole server is stopped
// and started again on the same port, the server closes the connection or
// the tree while the client is idle; every call completes with the server's
// bytes (compared byte for byte) and listings are complete and not
// duplicated. Where the server's side changed while the connection was down
// (a file replaced under its name, the password, a share that no longer
// encrypts), the library refuses instead of going on, and so it does when a
// tampering relay attacks the reconnect itself. The instance is this
// program's own: every smbd process it forks serves this program's
// connection, and only those are signalled, by pid.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "relay.h"
#include "samba.h"
#include "vdffa.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"
#include "session_ref.h"

namespace {

const char *kName = "reconnect";
const vd3ct::Samba *g_sb;
constexpr long long kBigSize = 8ll << 20;
constexpr int kListed = 1500;

// Where a test reads after the server went away: beyond any read-ahead
// window the first read (at 0) opened, so the call needs the server.
constexpr long long kAfterKill = 4ll << 20;

unsigned char big_byte(long long i) { return (unsigned char)((i * 7 + 3 + (i >> 16)) & 0xFF); }

void write_big(const std::string &path, long long size, int salt)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    std::vector<char> chunk(1 << 20);
    for (long long base = 0; base < size; base += (long long)chunk.size()) {
        long long n = std::min<long long>((long long)chunk.size(), size - base);
        for (long long i = 0; i < n; i++)
            chunk[(size_t)i] = (char)(big_byte(base + i) ^ salt);
        f.write(chunk.data(), (std::streamsize)n);
    }
}

// Kills every smbd process serving a connection of this program (the
// instance is private) and waits until they are gone.
int kill_serving() { return vd3ct::samba_kill_serving(g_sb); }

// Runs call with its request in flight while the serving process dies: the
// process is stopped, the call sent, and the process killed 100 ms later.
template <typename F> long long killed_in_flight(F call)
{
    std::vector<pid_t> kids = vd3ct::samba_children(g_sb);
    for (pid_t p : kids)
        kill(p, SIGSTOP);
    std::thread killer([kids] {
        usleep(100000);
        for (pid_t p : kids)
            kill(p, SIGKILL);
    });
    long long rc = call();
    killer.join();
    return rc;
}

long long reconnects()
{
    std::string j = vdsmb3c_session_json();
    size_t p = j.find("\"reconnects\":");
    return p == std::string::npos ? -1 : atoll(j.c_str() + p + 13);
}

void connect_user()
{
    ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", g_sb->port, "", vd3ct::samba_user(), vd3ct::samba_password()))
        << vdsmb3c_last_error();
}

// The names of the current listing, each once.
std::multiset<std::string> listed_names()
{
    std::multiset<std::string> out;
    for (int i = 0;; i++) {
        std::string it = vdsmb3c_item_json(i);
        if (it.empty())
            break;
        size_t p = it.find("\"name\":\"");
        size_t e = it.find('"', p + 8);
        out.insert(it.substr(p + 8, e - p - 8));
    }
    return out;
}

void expect_every_entry_once(const std::multiset<std::string> &names)
{
    EXPECT_EQ((size_t)kListed, names.size());
    for (int i = 0; i < kListed; i++)
        EXPECT_EQ(1u, names.count("entry-" + std::to_string(i) + ".txt")) << i;
}

class SambaReconnect : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why;
        g_sb = vd3ct::samba_instance(kName, "", &why);
        ASSERT_NE(nullptr, g_sb) << why;
        for (const char *share : {"private", "secure"})
            write_big(g_sb->share_dir(share) + "/big.bin", kBigSize, 0);
        std::string dir = g_sb->share_dir("private");
        write_big(dir + "/other.bin", 1 << 20, 0x5A);
        mkdir((dir + "/many").c_str(), 0755);
        for (int i = 0; i < kListed; i++) {
            std::ofstream f(dir + "/many/entry-" + std::to_string(i) + ".txt");
            f << i;
        }
    }
    void SetUp() override
    {
        ASSERT_NE(nullptr, g_sb);
        unsetenv("VDSMB3C_RECONNECT");
        unsetenv("VDSMB3C_RECONNECT_MS");
        vdsmb3c_use_sockets();
        vd3c_lazy_init(vd3ct_ses());
        vd3ct_ses()->set.timeout_ms = 30000;
    }
    void TearDown() override { vdsmb3c_disconnect(); }

    // Reads [0, size) of handle h with read_at calls of len bytes; before
    // the calls listed in kill_at the serving process is killed (in flight
    // when in_flight, else between the calls). Compares every byte.
    void read_loop(int h, long long size, int len, const std::set<int> &kill_at, bool in_flight, int salt)
    {
        std::vector<unsigned char> buf((size_t)len);
        int call = 0;
        for (long long off = 0; off < size; call++) {
            long long got;
            if (kill_at.count(call) && in_flight)
                got = killed_in_flight([&] { return (long long)vdsmb3c_read_at(h, off, buf.data(), len); });
            else {
                if (kill_at.count(call))
                    kill_serving();
                got = vdsmb3c_read_at(h, off, buf.data(), len);
            }
            ASSERT_GT(got, 0) << "at " << off << ": " << vdsmb3c_last_error();
            for (long long i = 0; i < got; i++)
                if (buf[(size_t)i] != (unsigned char)(big_byte(off + i) ^ salt))
                    FAIL() << "byte " << off + i << " differs";
            off += got;
        }
    }
};

// ---- the serving process dies; every call completes --------------------

enum class Op { ReadAtLoop, ReadAtBetween, ReadFull, List, BackendPages };

struct KillCase {
    const char *name;
    Op op;
    int drops;
    // VDSMB3C_READAHEAD: small, so that every drop meets READs of a window
    // in flight (a window as large as the file would hold it all and no
    // call would need the server again).
    const char *readahead = "524288";
};

void PrintTo(const KillCase &c, std::ostream *os) { *os << c.name; }

class SambaReconnectKill : public SambaReconnect, public testing::WithParamInterface<KillCase> {};

TEST_P(SambaReconnectKill, CallsCompleteWithTheServersBytes)
{
    const KillCase &c = GetParam();
    setenv("VDSMB3C_READAHEAD", c.readahead, 1);
    connect_user();
    unsetenv("VDSMB3C_READAHEAD");
    int code_before = vdsmb3c_last_code();
    switch (c.op) {
    case Op::ReadAtLoop:
    case Op::ReadAtBetween: {
        int h = vdsmb3c_open("private", "big.bin");
        ASSERT_GT(h, 0) << vdsmb3c_last_error();
        std::set<int> at;
        for (int i = 1; i <= c.drops; i++)
            at.insert(i * 7);
        read_loop(h, kBigSize, 256 << 10, at, c.op == Op::ReadAtLoop, 0);
        EXPECT_EQ(kBigSize, vdsmb3c_size(h));
        break;
    }
    case Op::ReadFull: {
        int h = vdsmb3c_open("private", "big.bin");
        ASSERT_GT(h, 0) << vdsmb3c_last_error();
        std::vector<unsigned char> buf((size_t)kBigSize);
        long long part = kBigSize / c.drops;
        for (int i = 0; i < c.drops; i++) {
            // The serving process stops, the call sends its READs, and the
            // process dies with them in flight.
            long long base = vdsmb3c_frame_count();
            std::vector<pid_t> kids = vd3ct::samba_children(g_sb);
            for (pid_t p : kids)
                kill(p, SIGSTOP);
            std::thread killer([&] {
                for (int k = 0; k < 2000 && __atomic_load_n(&vd3ct_ses()->conn.frames_sent,
                                                            __ATOMIC_RELAXED) < base + 2;
                     k++)
                    usleep(1000);
                usleep(20000);
                for (pid_t p : kids)
                    kill(p, SIGKILL);
            });
            long long got = vdsmb3c_read_full(h, i * part, buf.data() + i * part, part);
            killer.join();
            ASSERT_EQ(part, got) << vdsmb3c_last_error();
        }
        for (long long i = 0; i < kBigSize; i++)
            if (buf[(size_t)i] != big_byte(i))
                FAIL() << "byte " << i << " differs";
        break;
    }
    case Op::List:
        for (int i = 0; i < c.drops; i++) {
            long long n = killed_in_flight([] { return (long long)vdsmb3c_list("private", "many"); });
            ASSERT_EQ(kListed, n) << vdsmb3c_last_error();
            expect_every_entry_once(listed_names());
        }
        break;
    case Op::BackendPages: {
        vdsmb3c_disconnect();
        setenv("VDSMB3C_READAHEAD", c.readahead, 1);
        const vdffa_backend *b = (const vdffa_backend *)vdsmb3c_vdffa_backend();
        std::string cfg = "{\"HostName\":\"127.0.0.1\",\"Port\":" + std::to_string(g_sb->port) +
                          ",\"UserName\":\"" + vd3ct::samba_user() + "\",\"Password\":\"" +
                          vd3ct::samba_password() + "\",\"Path\":\"private\"}";
        ASSERT_EQ(0, b->open(b->ctx, cfg.c_str()));
        unsetenv("VDSMB3C_READAHEAD");
        std::multiset<std::string> names;
        std::vector<vdffa_item> items(100);
        std::string cursor;
        int page = 0, drops = 0;
        for (;; page++) {
            vdffa_page p{};
            p.cursor = cursor.c_str();
            p.items = items.data();
            p.cap = items.size();
            int rc;
            if (page == 0) { // the fetch of the folder, with its READs in flight
                rc = (int)killed_in_flight([&] { return (long long)b->list(b->ctx, "many", &p); });
                drops++;
            } else {
                if (drops < c.drops && page % 4 == 0) { // between pages: a file's stat needs the server
                    kill_serving();
                    drops++;
                    vdffa_item st{};
                    ASSERT_EQ(0, b->stat(b->ctx, "big.bin", &st)) << vdsmb3c_last_error();
                    EXPECT_EQ(kBigSize, st.size);
                }
                rc = b->list(b->ctx, "many", &p);
            }
            ASSERT_EQ(0, rc) << vdsmb3c_last_error();
            for (size_t i = 0; i < p.count; i++)
                names.insert(items[i].name);
            if (!p.more)
                break;
            cursor = p.next_cursor;
        }
        expect_every_entry_once(names);
        EXPECT_EQ(c.drops, reconnects());
        b->close(b->ctx);
        return;
    }
    }
    EXPECT_EQ(c.drops, reconnects());
    EXPECT_EQ(code_before, vdsmb3c_last_code()) << "a recovered call leaves no failure behind";
}

INSTANTIATE_TEST_SUITE_P(
    Kills, SambaReconnectKill,
    testing::Values(KillCase{"read_at_loop", Op::ReadAtLoop, 1},
                    KillCase{"read_at_loop_three_drops", Op::ReadAtLoop, 3},
                    KillCase{"read_at_loop_no_readahead", Op::ReadAtLoop, 3, "0"},
                    KillCase{"between_two_calls", Op::ReadAtBetween, 1},
                    KillCase{"between_calls_three_drops", Op::ReadAtBetween, 3},
                    KillCase{"read_full", Op::ReadFull, 1},
                    KillCase{"read_full_two_drops", Op::ReadFull, 2},
                    KillCase{"read_full_no_readahead", Op::ReadFull, 2, "0"},
                    KillCase{"listing", Op::List, 1},
                    KillCase{"listing_two_drops", Op::List, 2},
                    KillCase{"backend_pages", Op::BackendPages, 1},
                    KillCase{"backend_pages_three_drops", Op::BackendPages, 3}),
    [](const testing::TestParamInfo<KillCase> &i) { return std::string(i.param.name); });

// ---- the server's side closes ------------------------------------------

// smbcontrol on the instance: closes the client's connection ("kill-client-ip")
// or its trees of a share ("close-share"), as an idle time-out would.
int smbcontrol(const std::string &what)
{
    std::string cmd = "/usr/bin/smbcontrol -s " + g_sb->base + "/smb.conf smbd " + what + " >/dev/null 2>&1";
    return system(cmd.c_str());
}

struct IdleCase {
    const char *name;
    const char *control;
};

void PrintTo(const IdleCase &c, std::ostream *os) { *os << c.name; }

class SambaReconnectIdle : public SambaReconnect, public testing::WithParamInterface<IdleCase> {};

TEST_P(SambaReconnectIdle, TheNextCallAfterAnIdleDropWorks)
{
    connect_user();
    int h = vdsmb3c_open("private", "big.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    unsigned char buf[4096];
    ASSERT_EQ(4096, vdsmb3c_read_at(h, 0, buf, sizeof buf));
    ASSERT_EQ(0, smbcontrol(GetParam().control));
    usleep(300000);
    ASSERT_EQ(4096, vdsmb3c_read_at(h, 1 << 20, buf, sizeof buf)) << vdsmb3c_last_error();
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(big_byte((1 << 20) + i), buf[i]) << i;
    EXPECT_EQ(kListed, vdsmb3c_list("private", "many")) << vdsmb3c_last_error();
    EXPECT_EQ(1, reconnects());
}

INSTANTIATE_TEST_SUITE_P(Idle, SambaReconnectIdle,
                         testing::Values(IdleCase{"connection_closed", "kill-client-ip 127.0.0.1"},
                                         IdleCase{"share_closed", "close-share private"}),
                         [](const testing::TestParamInfo<IdleCase> &i) { return std::string(i.param.name); });

// The whole server goes away and comes back on the same port: the call made
// while it is down waits for it (within the reconnection budget).
TEST_F(SambaReconnect, WholeServerStoppedAndStartedAgain)
{
    connect_user();
    int h = vdsmb3c_open("private", "big.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    unsigned char buf[4096];
    ASSERT_EQ(4096, vdsmb3c_read_at(h, 0, buf, sizeof buf));
    std::string why;
    bool restarted = false;
    std::thread t([&] { restarted = vd3ct::samba_restart(kName, "required", 1500, &why); });
    while (vd3ct::samba_main_pid(g_sb) > 0)
        usleep(10000);
    int got = vdsmb3c_read_at(h, kAfterKill, buf, sizeof buf);
    t.join();
    ASSERT_TRUE(restarted) << why;
    ASSERT_EQ(4096, got) << vdsmb3c_last_error();
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(big_byte(kAfterKill + i), buf[i]) << i;
    EXPECT_EQ(1, reconnects());
}

// ---- what changed while the connection was down -------------------------

struct ChangeCase {
    const char *name;
    bool same_size_and_time; // only the file id tells them apart
};

void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.name; }

class SambaReconnectChanged : public SambaReconnect, public testing::WithParamInterface<ChangeCase> {};

TEST_P(SambaReconnectChanged, AReplacedFileFailsItsHandleOnly)
{
    std::string dir = g_sb->share_dir("private");
    write_big(dir + "/victim.bin", 1 << 20, 0x11);
    connect_user();
    int victim = vdsmb3c_open("private", "victim.bin");
    int other = vdsmb3c_open("private", "other.bin");
    ASSERT_GT(victim, 0) << vdsmb3c_last_error();
    ASSERT_GT(other, 0) << vdsmb3c_last_error();
    struct stat st0 {};
    ASSERT_EQ(0, stat((dir + "/victim.bin").c_str(), &st0));

    kill_serving();
    // Another file under the same name (a new inode).
    write_big(dir + "/victim.new", GetParam().same_size_and_time ? 1 << 20 : 1 << 19, 0x22);
    if (GetParam().same_size_and_time) {
        utimbuf t{st0.st_atime, st0.st_mtime};
        ASSERT_EQ(0, utime((dir + "/victim.new").c_str(), &t));
    }
    ASSERT_EQ(0, rename((dir + "/victim.new").c_str(), (dir + "/victim.bin").c_str()));

    unsigned char buf[4096];
    ASSERT_EQ(4096, vdsmb3c_read_at(other, 0, buf, sizeof buf)) << vdsmb3c_last_error();
    EXPECT_EQ((unsigned char)(big_byte(0) ^ 0x5A), buf[0]);
    for (int i = 0; i < 2; i++) { // the same answer each time, never bytes
        EXPECT_EQ(VDSMB3C_E_NOTFOUND, vdsmb3c_read_at(victim, 0, buf, sizeof buf));
        EXPECT_NE(std::string(vdsmb3c_last_error()).find("victim.bin changed while it was open"),
                  std::string::npos)
            << vdsmb3c_last_error();
    }
    EXPECT_EQ(VDSMB3C_E_NOTFOUND, vdsmb3c_read_full(victim, 0, buf, sizeof buf));
    vdsmb3c_close(victim);
    // The name opened anew is the new file.
    int again = vdsmb3c_open("private", "victim.bin");
    ASSERT_GT(again, 0) << vdsmb3c_last_error();
    ASSERT_EQ(4096, vdsmb3c_read_at(again, 0, buf, sizeof buf));
    EXPECT_EQ((unsigned char)(big_byte(0) ^ 0x22), buf[0]);
    ASSERT_EQ(4096, vdsmb3c_read_at(other, 4096, buf, sizeof buf));
}

INSTANTIATE_TEST_SUITE_P(Changes, SambaReconnectChanged,
                         testing::Values(ChangeCase{"other_size", false}, ChangeCase{"same_size_and_time", true}),
                         [](const testing::TestParamInfo<ChangeCase> &i) { return std::string(i.param.name); });

// A new password on the server: the logon of the reconnect is refused, the
// call fails with -3 once, and nothing tries again.
TEST_F(SambaReconnect, PasswordChangedWhileDownIsReportedOnce)
{
    connect_user();
    int h = vdsmb3c_open("private", "big.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    std::string why;
    ASSERT_TRUE(vd3ct::samba_set_password(g_sb, "Another-Secret-9", &why)) << why;
    kill_serving();
    unsigned char buf[16];
    long long t0 = vd3c_now_ms();
    EXPECT_EQ(VDSMB3C_E_AUTH, vdsmb3c_read_at(h, 0, buf, sizeof buf));
    std::string msg = vdsmb3c_last_error();
    EXPECT_EQ(std::string::npos, msg.find(vd3ct::samba_password())) << "no password in messages";
    EXPECT_EQ(VDSMB3C_E_NOSESSION, vdsmb3c_read_at(h, 0, buf, sizeof buf)) << vdsmb3c_last_error();
    EXPECT_EQ(VDSMB3C_E_NOSESSION, vdsmb3c_open("private", "big.bin"));
    EXPECT_LT(vd3c_now_ms() - t0, 5000) << "a refused logon is not tried again and again";
    EXPECT_EQ(0, reconnects());
    ASSERT_TRUE(vd3ct::samba_set_password(g_sb, vd3ct::samba_password(), &why)) << why;
}

// The server comes back without requiring encryption on a share that had
// it: the library does not go on in clear.
TEST_F(SambaReconnect, AShareThatNoLongerEncryptsIsRefused)
{
    connect_user();
    int h = vdsmb3c_open("secure", "big.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    unsigned char buf[4096];
    ASSERT_EQ(4096, vdsmb3c_read_at(h, 0, buf, sizeof buf));
    std::string why;
    ASSERT_TRUE(vd3ct::samba_restart(kName, "off", 0, &why)) << why;
    EXPECT_EQ(VDSMB3C_E_UNSUPPORTED, vdsmb3c_read_at(h, kAfterKill, buf, sizeof buf));
    EXPECT_NE(std::string(vdsmb3c_last_error()).find("no longer encrypted"), std::string::npos)
        << vdsmb3c_last_error();
    EXPECT_EQ(VDSMB3C_E_NOSESSION, vdsmb3c_read_at(h, kAfterKill, buf, sizeof buf));
    EXPECT_EQ(0, reconnects());
    vdsmb3c_disconnect();
    ASSERT_TRUE(vd3ct::samba_restart(kName, "required", 0, &why)) << why;
}

// SESSION_SETUP requests the relay passed after its nth NEGOTIATE (-1 when
// there were fewer).
int logons_after_negotiate(const vd3ct::Relay &relay, int nth)
{
    int negs = 0, n = 0;
    for (const vd3ct::RelayRequest &r : relay.requests()) {
        if (r.command == vd3ct::kSmb2Negotiate)
            negs++;
        else if (negs >= nth && r.command == vd3ct::kSmb2SessionSetup)
            n++;
    }
    return negs >= nth ? n : -1;
}

// An encrypted 3.0.2 share, and a relay that removes the encryption
// capability from the reconnect's NEGOTIATE: Samba's genuine reply then
// offers no cipher. The reconnect stops there, before any logon, with -8
// "no longer encrypted" (the file did not change: it is the protection that
// is gone), and the session ends for good.
TEST_F(SambaReconnect, EncryptionStrippedFromA302ReconnectIsRefused)
{
    struct Dialects {
        Dialects() { setenv("VDSMB3C_DIALECTS", "302", 1); }
        ~Dialects() { unsetenv("VDSMB3C_DIALECTS"); }
    } dialects;
    vd3ct::Relay relay(g_sb->port);
    ASSERT_GT(relay.port(), 0) << relay.error();
    vd3ct::Relay::Rule r;
    r.command = vd3ct::kSmb2Negotiate;
    r.nth = 2;
    r.action = vd3ct::Relay::Action::RewriteNegotiate;
    r.caps_clear = vd3ct::kCapEncryption;
    int ri = relay.add(r);
    ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", relay.port(), "", vd3ct::samba_user(), vd3ct::samba_password()))
        << vdsmb3c_last_error();
    int h = vdsmb3c_open("secure", "big.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    unsigned char buf[4096];
    ASSERT_EQ(4096, vdsmb3c_read_at(h, 0, buf, sizeof buf));
    ASSERT_NE(std::string::npos, std::string(vdsmb3c_session_json()).find("\"encrypted\":true"));
    kill_serving();
    EXPECT_EQ(VDSMB3C_E_UNSUPPORTED, vdsmb3c_read_at(h, kAfterKill, buf, sizeof buf));
    std::string msg = vdsmb3c_last_error();
    EXPECT_NE(std::string::npos, msg.find("the share secure is no longer encrypted")) << msg;
    EXPECT_EQ(std::string::npos, msg.find("changed while it was open")) << msg;
    EXPECT_EQ(1, relay.fired(ri)) << relay.log();
    EXPECT_EQ(0, logons_after_negotiate(relay, 2)) << "a logon followed the stripped NEGOTIATE\n" << relay.log();
    EXPECT_EQ(0, reconnects());
    EXPECT_EQ(VDSMB3C_E_NOSESSION, vdsmb3c_read_at(h, kAfterKill, buf, sizeof buf));
    EXPECT_EQ(2, relay.connections());
}

// Without reconnection the host sees today's errors.
TEST_F(SambaReconnect, TurnedOffTheDropIsReported)
{
    setenv("VDSMB3C_RECONNECT", "0", 1);
    connect_user();
    int h = vdsmb3c_open("private", "big.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    kill_serving();
    unsigned char buf[16];
    EXPECT_EQ(VDSMB3C_E_NETWORK, vdsmb3c_read_at(h, 0, buf, sizeof buf));
    // The handle stays on the dead connection, or is closed with the session (-5)
    // when READs ahead were in flight; either way nothing reconnects.
    int again = vdsmb3c_read_at(h, 0, buf, sizeof buf);
    EXPECT_TRUE(again == VDSMB3C_E_NETWORK || again == VDSMB3C_E_NOSESSION) << again;
    int list = vdsmb3c_list("private", "many");
    EXPECT_TRUE(list == VDSMB3C_E_NETWORK || list == VDSMB3C_E_NOSESSION) << list;
    EXPECT_EQ(0, reconnects());
    unsetenv("VDSMB3C_RECONNECT");
}

// ---- a hostile network during the reconnect -----------------------------

// CREATE reply body (MS-SMB2 2.2.14) of a file of kBigSize bytes with one
// QFid context (2.2.14.2.9) naming disk id id.
vd3ct::Bytes create_body_with_disk_id(uint64_t id)
{
    vd3ct::Bytes b(88, 0);
    b[0] = 89;
    b[2] = 0xFF;
    b[4] = 1; // FILE_OPENED
    for (int i = 0; i < 8; i++)
        b[48 + (size_t)i] = (uint8_t)((unsigned long long)kBigSize >> (8 * i));
    b[80] = 64 + 88; // CreateContextsOffset
    b[84] = 56;      // CreateContextsLength
    vd3ct::Bytes c(56, 0);
    c[4] = 16, c[6] = 4, c[10] = 24, c[12] = 32;
    memcpy(c.data() + 16, "QFid", 4);
    for (int i = 0; i < 8; i++)
        c[24 + (size_t)i] = (uint8_t)(id >> (8 * i));
    b.insert(b.end(), c.begin(), c.end());
    return b;
}

struct AttackCase {
    const char *name;
    vd3ct::Relay::Rule (*rule)();
    // The tampered reply is a NEGOTIATE's: the reconnect must end before its
    // logon (no SESSION_SETUP on the tampered connection).
    bool before_logon = false;
};


void PrintTo(const AttackCase &c, std::ostream *os) { *os << c.name; }

class SambaReconnectHostile : public SambaReconnect, public testing::WithParamInterface<AttackCase> {};

// The relay leaves the first connection alone and tampers with the second
// (the reconnect): the library must not resume on what it cannot verify.
// Once the relay stops, the next call resumes with the server's own bytes.
TEST_P(SambaReconnectHostile, ATamperedReconnectIsRefused)
{
    vd3ct::Relay relay(g_sb->port);
    ASSERT_GT(relay.port(), 0) << relay.error();
    int ri = relay.add(GetParam().rule());
    ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", relay.port(), "", vd3ct::samba_user(), vd3ct::samba_password()))
        << vdsmb3c_last_error();
    int h = vdsmb3c_open("private", "big.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    unsigned char buf[4096];
    ASSERT_EQ(4096, vdsmb3c_read_at(h, 0, buf, sizeof buf));
    kill_serving();
    memset(buf, 0, sizeof buf);
    int rc = vdsmb3c_read_at(h, kAfterKill, buf, sizeof buf);
    EXPECT_EQ(1, relay.fired(ri)) << relay.log();
    EXPECT_LT(rc, 0) << "resumed on a tampered reconnect";
    if (GetParam().before_logon) {
        EXPECT_EQ(0, logons_after_negotiate(relay, 2)) << "a logon followed the downgraded NEGOTIATE\n" << relay.log();
    }
    EXPECT_FALSE(std::string(vdsmb3c_last_error()).empty());
    EXPECT_EQ(0, reconnects());
    // The attack is over: the next call resumes (the session was not
    // ended for good by a reply that could not be trusted).
    relay.clear_rules();
    rc = vdsmb3c_read_at(h, 8192, buf, sizeof buf);
    if (rc == 4096) {
        for (int i = 0; i < 4096; i++)
            ASSERT_EQ(big_byte(8192 + i), buf[i]) << i;
        EXPECT_EQ(1, reconnects());
    } else { // refused for good (a downgrade is reported as such)
        EXPECT_LT(rc, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, SambaReconnectHostile,
    testing::Values(
        AttackCase{"downgraded_negotiate",
                   [] {
                       vd3ct::Relay::Rule r;
                       r.command = vd3ct::kSmb2Negotiate;
                       r.nth = 2;
                       r.action = vd3ct::Relay::Action::RewriteNegotiate;
                       r.dialects = {0x0302, 0x0300, 0x0210};
                       return r;
                   },
                   true},
        AttackCase{"unsigned_final_session_setup",
                   [] {
                       vd3ct::Relay::Rule r;
                       r.command = vd3ct::kSmb2SessionSetup;
                       r.nth = 4;
                       r.action = vd3ct::Relay::Action::EditReply;
                       r.zero_signature = true;
                       return r;
                   }},
        AttackCase{"forged_denied_reopen",
                   [] {
                       vd3ct::Relay::Rule r;
                       r.command = vd3ct::kSmb2Create;
                       r.nth = 2;
                       r.status = vd3ct::kStAccessDenied;
                       return r;
                   }},
        // The identity of a reclaimed or re-opened file comes in its CREATE
        // reply (size, time, the QFid disk id): a forged success carrying
        // another file's identity, in clear on a signed session.
        AttackCase{"forged_identity_check",
                   [] {
                       vd3ct::Relay::Rule r;
                       r.command = vd3ct::kSmb2Create;
                       r.nth = 2;
                       r.status = vd3ct::kStSuccess;
                       r.body = create_body_with_disk_id(0x4141414141414141ull);
                       return r;
                   }}),
    [](const testing::TestParamInfo<AttackCase> &i) { return std::string(i.param.name); });

} // namespace

// ---- several sessions ----------------------------------------------------

// Two sessions, each read from its own thread, lose their connections at
// once: each restores its own (its handles, its report), byte-exact.
TEST_F(SambaReconnect, EachSessionRestoresItsOwnConnection)
{
    int ids[2] = {0, vdsmb3c_session_new()};
    ASSERT_GT(ids[1], 0) << vdsmb3c_last_error();
    int handles[2] = {0, 0};
    const char *files[2] = {"big.bin", "other.bin"};
    const int salts[2] = {0, 0x5A};
    for (int k = 0; k < 2; k++) {
        ASSERT_EQ(0, vdsmb3c_session_select(ids[k]));
        connect_user();
        handles[k] = vdsmb3c_open("private", files[k]);
        ASSERT_GT(handles[k], 0) << vdsmb3c_last_error();
    }
    ASSERT_EQ(0, vdsmb3c_session_select(0));
    kill_serving();
    std::string errs[2];
    long long counts[2] = {-1, -1};
    std::vector<std::thread> ts;
    for (int k = 0; k < 2; k++)
        ts.emplace_back([&, k] {
            vdsmb3c_session_select(ids[k]);
            std::vector<unsigned char> buf(256 << 10);
            for (long long off = 0; off < (1 << 20);) {
                int got = vdsmb3c_read_at(handles[k], off, buf.data(), (int)buf.size());
                if (got <= 0) {
                    errs[k] = "at " + std::to_string(off) + ": " + vdsmb3c_last_error();
                    return;
                }
                for (int i = 0; i < got; i++)
                    if (buf[(size_t)i] != (unsigned char)(big_byte(off + i) ^ salts[k])) {
                        errs[k] = "byte " + std::to_string(off + i) + " differs";
                        return;
                    }
                off += got;
            }
            counts[k] = reconnects();
        });
    for (std::thread &t : ts)
        t.join();
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ("", errs[k]) << "session " << ids[k];
        EXPECT_EQ(1, counts[k]) << "session " << ids[k];
    }
    vdsmb3c_session_free(ids[1]);
    vdsmb3c_session_select(0);
}

// A cancel ends a call that waits between reconnect attempts (the server is
// down) promptly, with "cancelled"; the server back, the next call works.
TEST_F(SambaReconnect, CancelEndsAWaitForTheServer)
{
    connect_user();
    int h = vdsmb3c_open("private", "big.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    unsigned char buf[4096];
    ASSERT_EQ(4096, vdsmb3c_read_at(h, 0, buf, sizeof buf));
    std::string why;
    bool restarted = false;
    std::thread t([&] { restarted = vd3ct::samba_restart(kName, "required", 3000, &why); });
    while (vd3ct::samba_main_pid(g_sb) > 0)
        usleep(10000);
    std::atomic<bool> done{false};
    std::atomic<long long> took{-1};
    std::thread canceller([&] {
        usleep(700000); /* within the attempts' back-off */
        long long t0 = vd3c_now_ms();
        vdsmb3c_cancel(0);
        while (!done.load())
            usleep(1000);
        took.store(vd3c_now_ms() - t0);
    });
    int got = vdsmb3c_read_at(h, kAfterKill, buf, sizeof buf);
    done.store(true);
    canceller.join();
    EXPECT_EQ(-1, got);
    EXPECT_NE(nullptr, strstr(vdsmb3c_last_error(), "cancelled")) << vdsmb3c_last_error();
    EXPECT_LT(took.load(), 1000) << "the cancel took effect late";
    t.join();
    ASSERT_TRUE(restarted) << why;
    got = vdsmb3c_read_at(h, kAfterKill, buf, sizeof buf);
    ASSERT_EQ(4096, got) << vdsmb3c_last_error();
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(big_byte(kAfterKill + i), buf[i]) << i;
}
