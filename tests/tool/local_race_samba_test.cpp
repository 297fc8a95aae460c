// The overwrite guard of get holds at the moment of writing: a relay in front
// of Samba holds the logon while the test plants a symbolic link (or a file)
// where the tool is to write, then lets the logon go on. Whatever was
// planted is refused with exit code 6 and the file the link points to keeps
// its contents, for a new file, -c and --force alike.
#include "peer_io.h"
#include "tool_run.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

#include "samba.h"

namespace vd3ct {
namespace {

// A TCP relay to 127.0.0.1:target that holds the first SESSION_SETUP request
// (MS-SMB2 2.2.1: the command at offset 12 of the SMB2 header) until
// release() is called. One client connection at a time; every wait is
// bounded.
class HoldingRelay {
public:
    explicit HoldingRelay(int target) : target_(target)
    {
        lfd_ = listen_loopback(4, &port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~HoldingRelay()
    {
        stop_ = true;
        release();
        thread_.join();
        close(lfd_);
    }
    int port() const { return port_; }
    bool wait_held(int ms)
    {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, std::chrono::milliseconds(ms), [this] { return held_; });
    }
    void release()
    {
        std::lock_guard<std::mutex> l(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    static bool wait_fd(int fd, int ms)
    {
        struct pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
    static bool read_n(int fd, unsigned char *p, size_t n)
    {
        while (n > 0) {
            if (!wait_fd(fd, 20000))
                return false;
            ssize_t r = read(fd, p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= (size_t)r;
        }
        return true;
    }
    static bool write_n(int fd, const unsigned char *p, size_t n)
    {
        while (n > 0) {
            ssize_t w = write(fd, p, n);
            if (w <= 0)
                return false;
            p += w;
            n -= (size_t)w;
        }
        return true;
    }
    // Client to server, frame by frame (NBSS: a 4-byte header with a 24-bit
    // length, RFC 1002 4.3.1), holding the first SESSION_SETUP.
    void upstream(int c, int s)
    {
        std::vector<unsigned char> f;
        for (;;) {
            unsigned char h[4];
            if (!read_n(c, h, 4))
                break;
            size_t len = ((size_t)h[1] << 16) | ((size_t)h[2] << 8) | h[3];
            f.assign(h, h + 4);
            f.resize(4 + len);
            if (!read_n(c, f.data() + 4, len))
                break;
            if (len >= 64 && f[4] == 0xFE && f[5] == 'S' && f[12 + 4] == 1 && f[13 + 4] == 0) {
                std::unique_lock<std::mutex> l(mu_);
                if (!held_) {
                    held_ = true;
                    cv_.notify_all();
                    cv_.wait_for(l, std::chrono::seconds(20), [this] { return released_; });
                }
            }
            if (!write_n(s, f.data(), f.size()))
                break;
        }
        shutdown(s, SHUT_WR);
    }
    static void downstream(int s, int c)
    {
        unsigned char buf[65536];
        for (;;) {
            if (!wait_fd(s, 20000))
                break;
            ssize_t r = read(s, buf, sizeof buf);
            if (r <= 0 || !write_n(c, buf, (size_t)r))
                break;
        }
        shutdown(c, SHUT_WR);
    }
    void serve()
    {
        while (!stop_) {
            if (!wait_fd(lfd_, 100))
                continue;
            int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons((uint16_t)target_);
            if (connect(s, (sockaddr *)&a, sizeof a) == 0) {
                std::thread down([s, c] { downstream(s, c); });
                upstream(c, s);
                down.join();
            }
            close(s);
            close(c);
        }
    }

    int target_, lfd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false, released_ = false;
    std::thread thread_;
};

TEST(ToolLocalRace, APlantDuringTheLogonIsRefused)
{
    std::string why;
    const Samba *smb = samba_default(&why);
    ASSERT_NE(smb, nullptr) << why;
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 131 + (i >> 9));
    write_file(smb->share_dir("public") + "/race.bin", data);

    const struct {
        std::vector<std::string> opts;
        bool plant_link; // else a regular file
        const char *err;
    } cases[] = {
        {{}, true, "race.bin is a symbolic link; the tool does not write through one"},
        {{"-c"}, true, "race.bin is a symbolic link"},
        {{"--force"}, true, "race.bin is a symbolic link"},
        {{}, false, "race.bin already exists; --force replaces it"},
    };
    for (const auto &c : cases) {
        TempDir d;
        ASSERT_EQ(mkdir((d / "out").c_str(), 0755), 0);
        write_file(d / "victim", "precious\n");
        HoldingRelay relay(smb->port);
        ASSERT_NE(relay.port(), 0);
        std::vector<std::string> args = {"get", "-q"};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.push_back("smb://127.0.0.1:" + std::to_string(relay.port()) + "/public/race.bin");
        args.push_back(d / "out/");
        ToolProcess p(args);
        ASSERT_TRUE(relay.wait_held(20000)) << "the logon never came";
        std::string target = d / "out/race.bin";
        if (c.plant_link)
            ASSERT_EQ(symlink("../victim", target.c_str()), 0);
        else
            write_file(target, "planted\n");
        relay.release();
        ToolResult r = p.finish();
        std::string what = c.opts.empty() ? "get" : c.opts[0];
        EXPECT_EQ(r.status, 6) << what << "\n" << describe(r) << smb->log_tail();
        EXPECT_NE(r.err.find(c.err), std::string::npos) << what << "\n" << r.err;
        EXPECT_EQ(read_file(d / "victim"), "precious\n") << what;
        if (!c.plant_link) {
            EXPECT_EQ(read_file(target), "planted\n") << what;
        }
        // nothing else is left in the destination (no temporary file)
        int n = 0;
        std::string cmd = "ls -A '" + d / "out" + "' | wc -l";
        if (FILE *f = popen(cmd.c_str(), "r")) {
            if (fscanf(f, "%d", &n) != 1)
                n = -1;
            pclose(f);
        }
        EXPECT_EQ(n, 1) << what;
    }
}

} // namespace
} // namespace vd3ct
