// The Samba harness itself: an instance starts, accepts TCP connections on
// loopback, reuses its instance per name and keeps instances apart.
#include "samba.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool tcp_connects(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    bool ok = connect(s, (sockaddr *)&a, sizeof a) == 0;
    close(s);
    return ok;
}

TEST(SambaHarness, DefaultInstanceAcceptsConnections) {
    std::string why;
    const vd3ct::Samba *s = vd3ct::samba_default(&why);
    ASSERT_NE(s, nullptr) << why;
    EXPECT_GT(s->port, 1024);
    EXPECT_TRUE(tcp_connects(s->port)) << s->log_tail();
    EXPECT_EQ(vd3ct::samba_default(&why), s);
    struct stat st{};
    for (const char *share : {"public", "private", "secure"})
        EXPECT_EQ(stat(s->share_dir(share).c_str(), &st), 0) << share;
    EXPECT_STRNE(vd3ct::samba_password(), "");
}

TEST(SambaHarness, InstancesAreSeparate) {
    std::string why;
    const vd3ct::Samba *a = vd3ct::samba_default(&why);
    ASSERT_NE(a, nullptr) << why;
    const vd3ct::Samba *b = vd3ct::samba_instance("smb2only", "server max protocol = SMB2_10\n", &why);
    ASSERT_NE(b, nullptr) << why;
    EXPECT_NE(a->port, b->port);
    EXPECT_NE(a->base, b->base);
    EXPECT_TRUE(tcp_connects(b->port));
    // Same name, other settings: a test bug, reported rather than hidden.
    EXPECT_EQ(vd3ct::samba_instance("smb2only", "", &why), nullptr);
    EXPECT_NE(why.find("smb2only"), std::string::npos);
}

} // namespace
