// DFS referrals against two Samba servers in a network namespace of the
// test's own: "one" on 127.0.0.1:445 with a DFS root share ("msdfs root")
// whose links lead to another share of the same server, to a share of
// "two" on 127.0.0.2:445, to two targets of which the first does not answer
// (failover), and to each other (a loop); "two" serves the share "data".
// Port 445 and the second address are free only inside the namespace, which
// ends with the process; no traffic leaves it.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "samba.h"
#include "vdsmb3c.h"

namespace {

std::string own_namespace()
{
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWNET): ") + strerror(errno) + " (the test needs root)";
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return std::string("socket: ") + strerror(errno);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok ? "" : std::string("cannot bring lo up: ") + strerror(errno);
}

bool put_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = fclose(f) == 0 && ok;
    chmod(path.c_str(), 0644);
    return ok;
}

std::string make_dir(const std::string &path)
{
    mkdir(path.c_str(), 0755);
    chmod(path.c_str(), 0755);
    return path;
}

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
        std::string why = own_namespace();
        if (!why.empty()) {
            setup_error_ = why;
            return;
        }
        // smbd binds only addresses an interface holds: 127.0.0.2 goes on lo.
        if (system("ip addr add 127.0.0.2/8 dev lo") != 0) {
            setup_error_ = "cannot add 127.0.0.2 to lo";
            return;
        }
        char tmpl[] = "/tmp/vd3c-dfs-XXXXXX";
        if (!mkdtemp(tmpl)) {
            setup_error_ = "mkdtemp failed";
            return;
        }
        dir_ = tmpl;
        chmod(dir_.c_str(), 0755);
        std::string root = make_dir(dir_ + "/root");
        std::string same = make_dir(dir_ + "/same");
        std::string data = make_dir(dir_ + "/data");
        make_dir(data + "/sub");
        put_file(root + "/plain.txt", "on the root itself\n");
        put_file(same + "/same.txt", "same server, other share\n");
        put_file(data + "/far.txt", "another server\n");
        put_file(data + "/sub/deep.txt", "deeper on another server\n");
        const std::vector<std::pair<std::string, std::string>> links = {
            {"samelink", "msdfs:127.0.0.1\\same"},
            {"farlink", "msdfs:127.0.0.2\\data"},
            {"sublink", "msdfs:127.0.0.2\\data\\sub"},
            {"failover", "msdfs:127.0.0.3\\data,127.0.0.2\\data"},
            {"loopa", "msdfs:127.0.0.1\\dfsroot\\loopb"},
            {"loopb", "msdfs:127.0.0.1\\dfsroot\\loopa"},
        };
        for (const auto &l : links)
            if (symlink(l.second.c_str(), (root + "/" + l.first).c_str()) != 0) {
                setup_error_ = "symlink " + l.first + ": " + strerror(errno);
                return;
            }
        const std::string user = vd3ct::samba_user();
        std::string one = "  host msdfs = yes\n"
                          "\n[dfsroot]\n  path = " + root + "\n  msdfs root = yes\n  read only = yes\n"
                          "  valid users = " + user + "\n"
                          "\n[same]\n  path = " + same + "\n  read only = yes\n  valid users = " +
                          user + "\n"
                          "\n[proxy]\n  path = " + root + "\n  msdfs root = yes\n"
                          "  msdfs proxy = \\127.0.0.2\\data\n";
        std::string two = "\n[data]\n  path = " + data + "\n  read only = yes\n  valid users = " +
                          user + "\n";
        two_ = vd3ct::samba_instance("dfs-two", two, &why, 445, "127.0.0.2");
        if (!two_) {
            setup_error_ = "second server: " + why;
            return;
        }
        one_ = vd3ct::samba_instance("dfs-one", one, &why, 445, "127.0.0.1");
        if (!one_)
            setup_error_ = "first server: " + why;
    }
    void SetUp() override
    {
        ASSERT_TRUE(setup_error_.empty()) << setup_error_;
        ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", 445, "", vd3ct::samba_user(),
                                     vd3ct::samba_password()))
            << vdsmb3c_last_error();
    }
    void TearDown() override { vdsmb3c_disconnect(); }
    std::string logs() const
    {
        return (one_ ? one_->log_tail(3000) : std::string()) +
               (two_ ? two_->log_tail(2000) : std::string());
    }
    static const vd3ct::Samba *one_;
    static const vd3ct::Samba *two_;
    static std::string setup_error_;
    static std::string dir_;
};
const vd3ct::Samba *SambaDfs::one_ = nullptr;
const vd3ct::Samba *SambaDfs::two_ = nullptr;
std::string SambaDfs::setup_error_;
std::string SambaDfs::dir_;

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
    EXPECT_NE(why.find("DFS"), std::string::npos) << why;
    EXPECT_TRUE(why.find("loop") != std::string::npos ||
                why.find("more than 8 referrals") != std::string::npos)
        << why;
    int h = vdsmb3c_open("dfsroot", "loopb/x.txt");
    EXPECT_LT(h, 0);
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

} // namespace
