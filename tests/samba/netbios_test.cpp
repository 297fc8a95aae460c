// NetBIOS session service against Samba listening on port 139, which takes
// SMB frames there only after a session request (RFC 1002 4.3.2). The test
// runs in a network namespace of its own (port 139 is free there, and no
// traffic leaves it); the namespace ends with the process.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay.h"
#include "samba.h"
#include "netns.h"
#include "session_ref.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"

namespace {

class SambaNetbios : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string why = vd3ct::own_network_namespace();
        if (!why.empty()) {
            setup_error_ = why;
            return;
        }
        server_ = vd3ct::samba_instance("nbss139", "", &why, 139);
        if (!server_)
            setup_error_ = why;
    }
    void SetUp() override
    {
        ASSERT_TRUE(setup_error_.empty()) << setup_error_;
        unsetenv("VDSMB3C_NETBIOS");
    }
    void TearDown() override
    {
        vdsmb3c_disconnect();
        unsetenv("VDSMB3C_NETBIOS");
    }
    static const vd3ct::Samba *server_;
    static std::string setup_error_;
};
const vd3ct::Samba *SambaNetbios::server_ = nullptr;
std::string SambaNetbios::setup_error_;

// On port 139 the session request goes first; by address the called name
// is "*SMBSERVER", by host name its first label.
TEST_F(SambaNetbios, Port139SendsTheSessionRequest)
{
    for (const char *host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        ASSERT_EQ(vdsmb3c_connect(host, 139, "", vd3ct::samba_user(), vd3ct::samba_password()), 0)
            << vdsmb3c_last_error() << "\n" << server_->log_tail();
        EXPECT_GE(vdsmb3c_list("private", ""), 0) << vdsmb3c_last_error();
        EXPECT_EQ(vd3ct_ses()->conn.dialect, 0x0311);
        vdsmb3c_disconnect();
    }
}

// A server that takes SMB frames only after a session request, in front
// of Samba (which, on port 139, also takes a bare NEGOTIATE): a frame of
// type 0 first is answered with a NEGATIVE SESSION RESPONSE (0x8F) and the
// connection closed; a SESSION REQUEST for a called name in `refuse` gets
// 0x82 (called name not present), any other a POSITIVE SESSION RESPONSE,
// and the connection is then relayed to Samba. Records the called names.
class NbssGate {
public:
    NbssGate(int target, std::vector<std::string> refuse, std::string retarget = "")
        : target_(target), refuse_(std::move(refuse)), retarget_(std::move(retarget))
    {
        ls_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t al = sizeof a;
        if (ls_ < 0 || bind(ls_, (sockaddr *)&a, sizeof a) != 0 || listen(ls_, 8) != 0 ||
            getsockname(ls_, (sockaddr *)&a, &al) != 0)
            return;
        port_ = ntohs(a.sin_port);
        th_ = std::thread([this] { run(); });
    }
    ~NbssGate()
    {
        stop_ = true;
        if (ls_ >= 0)
            shutdown(ls_, SHUT_RDWR);
        if (th_.joinable())
            th_.join();
        if (ls_ >= 0)
            close(ls_);
    }
    int port() const { return port_; }
    std::vector<std::string> called() const
    {
        std::lock_guard<std::mutex> g(mu_);
        return called_;
    }
    int bare_frames() const { return bare_.load(); }

private:
    static bool read_n(int fd, unsigned char *p, size_t n)
    {
        while (n) {
            ssize_t r = read(fd, p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= (size_t)r;
        }
        return true;
    }
    static std::string decode(const unsigned char *e)
    {
        std::string s;
        for (int i = 0; i < 15; i++)
            s += (char)(((e[1 + 2 * i] - 'A') << 4) | (e[2 + 2 * i] - 'A'));
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        return s;
    }
    void pump(int a, int b)
    {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        unsigned char buf[65536];
        while (!stop_) {
            int r = poll(p, 2, 200);
            if (r < 0)
                return;
            for (int i = 0; i < 2; i++) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = read(p[i].fd, buf, sizeof buf);
                if (n <= 0 || write(p[1 - i].fd, buf, (size_t)n) != n)
                    return;
            }
        }
    }
    void serve(int c)
    {
        unsigned char h[4];
        if (!read_n(c, h, 4))
            return;
        size_t len = (size_t)h[1] << 16 | (size_t)h[2] << 8 | h[3];
        if (h[0] != 0x81 || len != 68) {
            bare_++;
            const unsigned char neg[5] = {0x83, 0, 0, 1, 0x8F};
            (void)!write(c, neg, sizeof neg);
            return;
        }
        unsigned char names[68];
        if (!read_n(c, names, sizeof names))
            return;
        std::string name = decode(names);
        {
            std::lock_guard<std::mutex> g(mu_);
            called_.push_back(name);
        }
        if (name == retarget_) { // RFC 1002 4.3.5: elsewhere, 127.0.0.9:445
            const unsigned char rt[10] = {0x84, 0, 0, 6, 127, 0, 0, 9, 0x01, 0xBD};
            (void)!write(c, rt, sizeof rt);
            return;
        }
        for (const std::string &r : refuse_)
            if (r == name) {
                const unsigned char neg[5] = {0x83, 0, 0, 1, 0x82};
                (void)!write(c, neg, sizeof neg);
                return;
            }
        const unsigned char pos[4] = {0x82, 0, 0, 0};
        if (write(c, pos, sizeof pos) != 4)
            return;
        int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)target_);
        if (up >= 0 && connect(up, (sockaddr *)&a, sizeof a) == 0)
            pump(c, up);
        if (up >= 0)
            close(up);
    }
    void run()
    {
        while (!stop_) {
            int c = accept4(ls_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            serve(c);
            close(c);
        }
    }
    int target_;
    std::vector<std::string> refuse_;
    std::string retarget_; // a called name answered with a RETARGET
    int ls_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread th_;
    mutable std::mutex mu_;
    std::vector<std::string> called_;
    std::atomic<int> bare_{0};
};

// VDSMB3C_NETBIOS=0 sends none: the negative session response is named.
TEST_F(SambaNetbios, WithoutTheRequestTheRefusalIsNamed)
{
    NbssGate gate(139, {});
    ASSERT_NE(gate.port(), 0);
    setenv("VDSMB3C_NETBIOS", "0", 1);
    EXPECT_EQ(vdsmb3c_connect("127.0.0.1", gate.port(), "", "", ""), VDSMB3C_E_NETWORK);
    EXPECT_STREQ(vdsmb3c_last_error(), "the server requires a NetBIOS session request (it answered "
                                       "with a negative session response, RFC 1002 4.3.4)");
    EXPECT_EQ(gate.bare_frames(), 1);
}

// On any port: the first NEGOTIATE is answered with a negative session
// response, and the client connects again with a session request, the
// host's name refused first, then "*SMBSERVER".
TEST_F(SambaNetbios, ANegativeResponseLeadsToTheRequest)
{
    NbssGate gate(139, {"LOCALHOST"});
    ASSERT_NE(gate.port(), 0);
    ASSERT_EQ(vdsmb3c_connect("localhost", gate.port(), "", vd3ct::samba_user(), vd3ct::samba_password()), 0)
        << vdsmb3c_last_error();
    EXPECT_EQ(gate.bare_frames(), 1);
    EXPECT_EQ(gate.called(), (std::vector<std::string>{"LOCALHOST", "*SMBSERVER"}));
    EXPECT_EQ(vd3ct_ses()->s.nbss_learned, 1);
    EXPECT_GE(vdsmb3c_list("private", ""), 0) << vdsmb3c_last_error();
}

// Every called name refused: the last refusal is named with its code.
TEST_F(SambaNetbios, EveryNameRefused)
{
    NbssGate gate(139, {"LOCALHOST", "*SMBSERVER"});
    ASSERT_NE(gate.port(), 0);
    setenv("VDSMB3C_NETBIOS", "1", 1);
    EXPECT_EQ(vdsmb3c_connect("localhost", gate.port(), "", "", ""), VDSMB3C_E_NETWORK);
    EXPECT_NE(std::string(vdsmb3c_last_error())
                  .find("NetBIOS session request for \"*SMBSERVER\" refused: the called name is not "
                        "present (0x82)"),
              std::string::npos)
        << vdsmb3c_last_error();
    EXPECT_EQ(gate.bare_frames(), 0);
}

// A retarget is not followed: the logon would go to an address the caller
// never named.
TEST_F(SambaNetbios, ARetargetIsRefused)
{
    NbssGate gate(139, {}, "*SMBSERVER");
    ASSERT_NE(gate.port(), 0);
    setenv("VDSMB3C_NETBIOS", "1", 1);
    EXPECT_EQ(vdsmb3c_connect("127.0.0.1", gate.port(), "", "", ""), VDSMB3C_E_NETWORK);
    EXPECT_EQ(std::string(vdsmb3c_last_error()), "cannot connect to 127.0.0.1:" + std::to_string(gate.port()) +
                                                     " (NetBIOS session request: the server sends the session to "
                                                     "127.0.0.9 port 445 (a retarget), which is not followed)");
    EXPECT_EQ(gate.called(), (std::vector<std::string>{"*SMBSERVER"}));
}

// The encoding of RFC 1001 14.1 and the called name from a host name.
TEST(Nbss, NamesAreEncodedAsRfc1001Says)
{
    unsigned char out[34];
    ASSERT_EQ(vd3c_nbss_encode_name("*SMBSERVER", 0x20, out), 0);
    EXPECT_EQ(std::string((const char *)out + 1, 32), "CKFDENECFDEFFCFGEFFCCACACACACACA");
    EXPECT_EQ(out[0], 32);
    EXPECT_EQ(out[33], 0);
    ASSERT_EQ(vd3c_nbss_encode_name("fred", 0x00, out), 0);
    EXPECT_EQ(std::string((const char *)out + 1, 32), "EGFCEFEECACACACACACACACACACACAAA");
    EXPECT_EQ(vd3c_nbss_encode_name("", 0x20, out), -1);
    EXPECT_EQ(vd3c_nbss_encode_name("sixteen-letters!", 0x20, out), -1);
    EXPECT_EQ(vd3c_nbss_encode_name("a.b", 0x20, out), -1);
    char n[16];
    struct {
        const char *host;
        int rc;
        const char *name;
    } rows[] = {
        {"nas.example.org", 0, "NAS"}, {"FileServer", 0, "FILESERVER"}, {"127.0.0.1", -1, ""},
        {"::1", -1, ""},               {"[::1]", -1, ""},               {"a-very-long-server-name.lan", -1, ""},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(vd3c_nbss_called_name(r.host, n), r.rc) << r.host;
        if (r.rc == 0) {
            EXPECT_STREQ(n, r.name) << r.host;
        }
    }
}

} // namespace
