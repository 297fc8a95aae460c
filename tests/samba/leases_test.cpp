// Leases, durable handles and the on-disk id against Samba (smb2 leases,
// durable handles, kernel oplocks off, posix locking off, kernel share
// modes off: what Samba needs before it grants a durable handle). A file
// opened for reading is granted a read+handle lease, a durable handle and
// its on-disk id; a second client that overwrites the file breaks the lease
// and the reader acknowledges and keeps reading the right bytes; a dropped
// connection is restored by reclaiming the open with DH2C, and by the
// re-open by path when the server no longer holds it (VDSMB3C_LEASES=0: no
// durable handle to reclaim).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "relay.h"
#include "samba.h"
#include "session_ref.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"

namespace {

using vd3ct::Bytes;

const vd3ct::Samba *g_sb;
constexpr long long kSize = 4ll << 20;

const char *kExtra = "  smb2 leases = yes\n"
                     "  durable handles = yes\n"
                     "  kernel oplocks = no\n"
                     "  kernel share modes = no\n"
                     "  posix locking = no\n  log level = 1\n";

unsigned char byte_at(long long i) { return (unsigned char)((i * 13 + 5 + (i >> 12)) & 0xFF); }

// The writable share's folder (the second client writes there), made before
// the instance starts and removed by the test program at its end.
std::string g_rw;

void write_file(const std::string &path, long long size)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::vector<unsigned char> v((size_t)size);
    for (long long i = 0; i < size; i++)
        v[(size_t)i] = byte_at(i);
    ASSERT_EQ(fwrite(v.data(), 1, v.size(), f), v.size());
    fclose(f);
    chmod(path.c_str(), 0666);
}

// Ends the client's TCP connection to the server under it (as a network
// that drops it would): every socket of this process whose peer is the
// server's port is shut down.
int drop_connections(int port)
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return 0;
    while (dirent *e = readdir(d)) {
        int fd = atoi(e->d_name);
        if (fd <= 2)
            continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (getpeername(fd, (sockaddr *)&peer, &len) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port) {
            shutdown(fd, SHUT_RDWR);
            n++;
        }
    }
    closedir(d);
    return n;
}

const vd3c_open_grant &grant_of(int h) { return vd3ct_ses()->s.handles[h - 1].g; }

// Waits until the smbd processes kids have exited (the one serving a
// connection stores a durable open as disconnected as it ends), at most 10 s.
void wait_gone(const std::vector<pid_t> &kids)
{
    for (int i = 0; i < 1000; i++) {
        bool alive = false;
        for (pid_t p : vd3ct::samba_children(g_sb))
            for (pid_t q : kids)
                alive |= p == q;
        if (!alive)
            return;
        usleep(10000);
    }
}

bool bytes_ok(const std::vector<unsigned char> &buf, long long off, long long n)
{
    for (long long i = 0; i < n; i++)
        if (buf[(size_t)i] != byte_at(off + i))
            return false;
    return true;
}

// Starts the instance (once) with its files; the writable share's folder
// is made before and removed at the end of the program.
void ensure_instance()
{
    if (g_sb)
        return;
    std::string why;
    std::string extra = kExtra;
    char tmpl[] = "/tmp/vd3c-leases-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_rw = tmpl;
    chmod(g_rw.c_str(), 0777);
    extra += "\n[rw]\n  path = " + g_rw + "\n  read only = no\n  valid users = " +
             std::string(vd3ct::samba_user()) + "\n";
    g_sb = vd3ct::samba_instance("leases", extra, &why);
    ASSERT_NE(g_sb, nullptr) << why;
    write_file(g_sb->share_dir("private") + "/lease.bin", kSize);
    write_file(g_rw + "/shared.bin", kSize);
}

class SambaLeases : public testing::Test {
protected:
    static void SetUpTestSuite() { ensure_instance(); }
    static void TearDownTestSuite()
    {
        if (!g_rw.empty()) {
            std::string cmd = "rm -rf '" + g_rw + "'";
            (void)!system(cmd.c_str());
        }
    }
    void SetUp() override
    {
        ASSERT_NE(g_sb, nullptr);
        vdsmb3c_use_sockets();
        std::vector<pid_t> before = vd3ct::samba_children(g_sb);
        ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", g_sb->port, "", vd3ct::samba_user(),
                                     vd3ct::samba_password()))
            << vdsmb3c_last_error();
        serving_.clear();
        for (pid_t p : vd3ct::samba_children(g_sb)) {
            bool old = false;
            for (pid_t q : before)
                old |= p == q;
            if (!old)
                serving_.push_back(p);
        }
    }
    // The smbd process serving this test's connection.
    std::vector<pid_t> serving_;
    void TearDown() override { vdsmb3c_disconnect(); }
};

TEST_F(SambaLeases, ReadOpenIsGrantedALeaseADurableHandleAndItsDiskId)
{
    int h = vdsmb3c_open("private", "lease.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    const vd3c_open_grant &g = grant_of(h);
    EXPECT_EQ(g.lease_asked, 1);
    EXPECT_EQ(g.lease_held, 1) << g_sb->log_tail();
    EXPECT_EQ(g.lease_state & VD3C_LEASE_READ, VD3C_LEASE_READ) << g.lease_state;
    EXPECT_EQ(g.durable, 1) << g_sb->log_tail();
    EXPECT_EQ(g.have_disk_id, 1);
    struct stat st {};
    ASSERT_EQ(stat((g_sb->share_dir("private") + "/lease.bin").c_str(), &st), 0);
    printf("[leases] lease 0x%x durable %d disk id %llu inode %llu\n", g.lease_state, g.durable,
           g.disk_id, (unsigned long long)st.st_ino);
    std::vector<unsigned char> buf(65536);
    ASSERT_EQ(vdsmb3c_read_at(h, 1000, buf.data(), (int)buf.size()), (int)buf.size());
    EXPECT_TRUE(bytes_ok(buf, 1000, (long long)buf.size()));
    vdsmb3c_close(h);
}

// The connection goes away under an open durable handle. Dropped by the
// network (the TCP connection ends, the serving process stores the open as
// disconnected as it exits): the reconnect reclaims it with DH2C, the same
// FileId. The serving process killed outright (its opens are not kept as
// disconnected): Samba refuses the DH2C and the file is opened again by
// path. The identity check runs after either; the bytes are right.
TEST_F(SambaLeases, ReconnectReclaimsTheDurableOpenOrOpensByPath)
{
    for (bool killed : {false, true}) {
        if (killed) {
            vdsmb3c_disconnect();
            SetUp();
        }
        int h = vdsmb3c_open("private", "lease.bin");
        ASSERT_GT(h, 0) << vdsmb3c_last_error();
        ASSERT_EQ(grant_of(h).durable, 1);
        std::vector<unsigned char> buf(65536);
        ASSERT_EQ(vdsmb3c_read_at(h, 0, buf.data(), (int)buf.size()), (int)buf.size());
        unsigned long long fid = vd3ct_ses()->s.handles[h - 1].fid;
        ASSERT_FALSE(serving_.empty());
        if (killed) {
            for (pid_t p : serving_)
                kill(p, SIGKILL);
        } else {
            ASSERT_GE(drop_connections(g_sb->port), 1);
        }
        wait_gone(serving_);
        // Far from the first read: the call needs the server.
        long long off = 3ll << 20;
        ASSERT_EQ(vdsmb3c_read_at(h, off, buf.data(), (int)buf.size()), (int)buf.size())
            << vdsmb3c_last_error() << g_sb->log_tail();
        EXPECT_TRUE(bytes_ok(buf, off, (long long)buf.size())) << killed;
        EXPECT_EQ(vd3c_rc_reclaimed(vd3ct_ses()), killed ? 0 : 1) << killed << g_sb->log_tail();
        if (!killed) {
            EXPECT_EQ(vd3ct_ses()->s.handles[h - 1].fid, fid) << "the reclaimed open keeps its FileId";
        }
        EXPECT_EQ(grant_of(h).durable, 1) << killed << ": durable again";
        vdsmb3c_close(h);
    }
}

// A second client that overwrites the file (smbclient put, with the same
// bytes) breaks the reader's lease; the reader, reading meanwhile,
// acknowledges the break and its bytes stay right.
TEST_F(SambaLeases, WriterBreaksTheLeaseAndTheReaderAcknowledges)
{
    int h = vdsmb3c_open("rw", "shared.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    ASSERT_EQ(grant_of(h).lease_held, 1);
    std::string local = g_rw + "/source.local";
    write_file(local, kSize);
    long long b0 = 0, a0 = 0, i0 = 0;
    vd3c_lease_stats(vd3ct_ses(), &b0, &a0, &i0);
    std::atomic<bool> done{false};
    std::atomic<int> put_rc{-1};
    std::thread writer([&] {
        std::string cmd = "/usr/bin/smbclient -p " + std::to_string(g_sb->port) +
                          " //127.0.0.1/rw -U " + vd3ct::samba_user() + "%" +
                          vd3ct::samba_password() + " -c 'put " + local +
                          " shared.bin' >/dev/null 2>&1";
        put_rc = system(cmd.c_str());
        done = true;
    });
    std::vector<unsigned char> buf(65536);
    long long reads = 0;
    bool right = true;
    std::string failed;
    // Reads until the writer is done and the break was seen (or, bounded,
    // 500 reads after the writer was done).
    auto seen = [b0] {
        long long b = 0;
        vd3c_lease_stats(vd3ct_ses(), &b, nullptr, nullptr);
        return b > b0;
    };
    long long after = 0;
    while ((!done || reads < 4 || (!seen() && after++ < 500)) && failed.empty()) {
        long long off = (reads * 7919 * 65536) % (kSize - 65536);
        bool writing = !done;
        int got = vdsmb3c_read_at(h, off, buf.data(), (int)buf.size());
        // While smbclient rewrites the file (it truncates, then writes) a
        // READ may meet its end early: a short count, never wrong bytes.
        if (got < 0 || (!writing && done && got != (int)buf.size()))
            failed = std::to_string(got) + ": " + vdsmb3c_last_error();
        else
            right = right && bytes_ok(buf, off, got);
        reads++;
        usleep(20000);
    }
    writer.join();
    EXPECT_EQ(failed, "");
    unlink(local.c_str());
    EXPECT_EQ(put_rc.load(), 0);
    EXPECT_TRUE(right);
    long long breaks = 0, acks = 0, ignored = 0;
    vd3c_lease_stats(vd3ct_ses(), &breaks, &acks, &ignored);
    breaks -= b0, acks -= a0, ignored -= i0;
    printf("[leases] breaks %lld acks %lld ignored %lld, lease now 0x%x, %lld reads\n", breaks,
           acks, ignored, grant_of(h).lease_state, reads);
    EXPECT_GE(breaks, 1) << g_sb->log_tail();
    EXPECT_GE(acks, 1);
    EXPECT_EQ(ignored, 0);
    EXPECT_EQ(grant_of(h).lease_state & VD3C_LEASE_READ, 0u);
    vdsmb3c_close(h);
}

// A forged lease break notification on a signed session (a relay sends it
// before the reply to a READ, with the reader's lease key, as the server's
// own breaks come: unsigned, SessionId 0): the acknowledgment it asks for
// goes out signed and Samba refuses it, so the break changes nothing; one
// that asks no acknowledgment is ignored outright. The reads go on with the
// right bytes on the same connection.
TEST(SambaLeaseRelay, ForgedBreakOnASignedSessionIsIgnored)
{
    ensure_instance();
    ASSERT_NE(g_sb, nullptr);
    for (bool ack : {true, false}) {
        vd3ct::Relay relay(g_sb->port);
        ASSERT_GT(relay.port(), 0);
        vdsmb3c_use_sockets();
        ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", relay.port(), "", vd3ct::samba_user(),
                                     vd3ct::samba_password()))
            << vdsmb3c_last_error();
        ASSERT_EQ(vd3ct_ses()->s.signing_on, 1);
        int h = vdsmb3c_open("private", "lease.bin");
        ASSERT_GT(h, 0) << vdsmb3c_last_error();
        ASSERT_EQ(grant_of(h).lease_held, 1);
        std::vector<unsigned char> buf(65536);
        ASSERT_EQ(vdsmb3c_read_at(h, 0, buf.data(), (int)buf.size()), (int)buf.size());
        Bytes f(64 + 44, 0);
        f[0] = 0xFE, f[1] = 'S', f[2] = 'M', f[3] = 'B';
        vd3c_put16(f.data() + 4, 64);
        vd3c_put16(f.data() + 12, SMB2_OPLOCK_BREAK);
        vd3c_put32(f.data() + 16, VD3C_FLAG_SERVER_TO_REDIR);
        vd3c_put64(f.data() + 24, ~0ull);
        vd3c_put16(f.data() + 64, 44);
        vd3c_put16(f.data() + 66, 2);
        vd3c_put32(f.data() + 68, ack ? VD3C_BREAK_ACK_REQUIRED : 0);
        memcpy(f.data() + 72, grant_of(h).lease_key, 16);
        vd3c_put32(f.data() + 88, 3);
        vd3c_put32(f.data() + 92, 0);
        vd3ct::Relay::Rule r;
        r.command = vd3ct::kSmb2Read;
        r.action = vd3ct::Relay::Action::InjectBefore;
        r.body = f;
        int rule = relay.add(r);
        long long b0 = 0, a0 = 0, i0 = 0;
        vd3c_lease_stats(vd3ct_ses(), &b0, &a0, &i0);
        bool right = true;
        for (int i = 0; i < 6; i++) {
            long long off = (long long)(i + 1) * (512 << 10);
            ASSERT_EQ(vdsmb3c_read_at(h, off, buf.data(), (int)buf.size()), (int)buf.size())
                << vdsmb3c_last_error();
            right = right && bytes_ok(buf, off, (long long)buf.size());
        }
        EXPECT_EQ(relay.fired(rule), 1) << relay.log();
        EXPECT_TRUE(right);
        long long breaks = 0, acks = 0, ignored = 0;
        vd3c_lease_stats(vd3ct_ses(), &breaks, &acks, &ignored);
        EXPECT_EQ(breaks - b0, 0) << ack;
        EXPECT_EQ(acks - a0, ack ? 1 : 0) << ack;
        EXPECT_EQ(ignored - i0, 1) << ack;
        EXPECT_EQ(grant_of(h).lease_state, 3u) << "the forged break took nothing away";
        EXPECT_EQ(relay.connections(), 1) << "no reset, no reconnect";
        vdsmb3c_close(h);
        vdsmb3c_disconnect();
    }
}

// A CREATE reply whose contexts a relay made malformed (an unsigned 3.0
// session, so the edit goes unnoticed): the open stands and is granted
// nothing (no lease, no durable handle, no disk id: the reconnect identity
// then comes from QUERY_INFO); reads are right.
TEST(SambaLeaseRelay, MalformedCreateContextsGrantNothing)
{
    ensure_instance();
    ASSERT_NE(g_sb, nullptr);
    // Samba's chain starts at 152 (0x98) after a 89-byte body: DH2Q first.
    struct Case {
        const char *what;
        size_t at;
        uint32_t v;
    } cases[] = {
        {"CreateContextsOffset outside the reply", 64 + 80, 0xFFFFFFF0u},
        {"CreateContextsOffset at the header", 64 + 80, 0},
        {"CreateContextsOffset inside the fixed part", 64 + 80, 64 + 40},
        {"CreateContextsLength past the reply", 64 + 84, 0x10000u},
        {"Next into the context's own header", 152, 8},
        {"DH2Q data of 4 bytes", 152 + 12, 4},
    };
    for (const Case &k : cases) {
        vd3ct::Relay relay(g_sb->port);
        vdsmb3c_use_sockets();
        setenv("VDSMB3C_DIALECTS", "30", 1);
        setenv("VDSMB3C_NOSIGN", "1", 1);
        int crc = vdsmb3c_connect("127.0.0.1", relay.port(), "", vd3ct::samba_user(),
                                  vd3ct::samba_password());
        unsetenv("VDSMB3C_DIALECTS");
        unsetenv("VDSMB3C_NOSIGN");
        ASSERT_EQ(crc, 0) << vdsmb3c_last_error();
        ASSERT_EQ(vd3ct_ses()->s.signing_on, 0);
        vd3ct::Relay::Rule r;
        r.command = vd3ct::kSmb2Create;
        r.action = vd3ct::Relay::Action::EditReply;
        r.flags_clear = 0;
        r.put32 = {{k.at, k.v}};
        int rule = relay.add(r);
        int h = vdsmb3c_open("private", "lease.bin");
        ASSERT_GT(h, 0) << k.what << ": " << vdsmb3c_last_error();
        EXPECT_EQ(relay.fired(rule), 1) << k.what;
        const vd3c_open_grant &g = grant_of(h);
        EXPECT_EQ(g.lease_held + g.durable + g.have_disk_id, 0) << k.what;
        EXPECT_EQ(vd3ct_ses()->s.handles[h - 1].rc.have_id, 1) << k.what << ": QUERY_INFO's id";
        std::vector<unsigned char> buf(65536);
        ASSERT_EQ(vdsmb3c_read_at(h, 4096, buf.data(), (int)buf.size()), (int)buf.size());
        EXPECT_TRUE(bytes_ok(buf, 4096, (long long)buf.size())) << k.what;
        vdsmb3c_close(h);
        vdsmb3c_disconnect();
    }
}

} // namespace
