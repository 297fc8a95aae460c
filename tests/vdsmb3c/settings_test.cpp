// The settings document and the session report, without a server: valid
// documents connect to a loopback port where nothing listens (so the values
// taken can be read back from the session record), refused ones never try.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "mem_server.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"
#include "session_ref.h"

namespace {

// The report of a library that never had a session. Must run before any
// other test of this program touches the session record.
TEST(SessionReport, FreshLibrary) {
    EXPECT_STREQ(vdsmb3c_session_json(),
                 "{\"dialect\":\"none\",\"dialect_hex\":\"0x0000\",\"signing\":false,\"sign_algo\":\"HMAC\","
                 "\"cipher\":\"none\",\"encrypted\":false,\"preauth_311\":false,\"validate_negotiate\":false,"
                 "\"guest\":false,\"server_guid\":\"0000000000000000\",\"max_read\":0,\"shares\":0,"
                 "\"readahead_bound\":16777216,\"readahead_fetched\":0,\"readahead_wasted\":0,"
                 "\"readahead_peak\":0,\"reconnects\":0,\"reconnect_ms\":0,\"readahead_share\":16777216,"
                 "\"resolved_by\":\"\",\"resolved_address\":\"\"}");
}

TEST(SessionReport, ReflectsTheRecord) {
    vd3c_lazy_init(vd3ct_ses());
    vd3c_sess_state saved = vd3ct_ses()->s;
    vd3ct_ses()->conn.dialect = 0x0311;
    vd3ct_ses()->s.signing_on = 1;
    vd3ct_ses()->conn.sign_algo = VD3C_SIGN_GMAC;
    vd3ct_ses()->conn.cipher_algo = VD3C_CIPHER_GCM;
    vd3ct_ses()->conn.preauth.known = 1;
    vd3ct_ses()->s.guest_session = 1;
    vd3ct_ses()->conn.server_guid = 0x0123456789ABCDEFull;
    vd3ct_ses()->conn.max_read = 8388608;
    vd3ct_ses()->s.n_shares = 7;
    vd3ct_ses()->s.trees[3].used = 1;
    vd3ct_ses()->s.trees[3].encrypt = 1;
    EXPECT_STREQ(vdsmb3c_session_json(),
                 "{\"dialect\":\"3.1.1\",\"dialect_hex\":\"0x0311\",\"signing\":true,\"sign_algo\":\"GMAC\","
                 "\"cipher\":\"AES-128-GCM\",\"encrypted\":true,\"preauth_311\":true,\"validate_negotiate\":false,"
                 "\"guest\":true,\"server_guid\":\"0123456789abcdef\",\"max_read\":8388608,\"shares\":7,"
                 "\"readahead_bound\":16777216,\"readahead_fetched\":0,\"readahead_wasted\":0,"
                 "\"readahead_peak\":0,\"reconnects\":0,\"reconnect_ms\":0,\"readahead_share\":16777216,"
                 "\"resolved_by\":\"\",\"resolved_address\":\"\"}");
    struct D {
        int dialect;
        const char *name, *hex;
    } ds[] = {{0x0202, "2.0.2", "0x0202"}, {0x0210, "2.1", "0x0210"}, {0x0300, "3.0", "0x0300"},
              {0x0302, "3.0.2", "0x0302"}, {0x0301, "none", "0x0301"}, {0x1234, "none", "0x1234"}};
    for (const D &d : ds) {
        vd3ct_ses()->conn.dialect = d.dialect;
        std::string r = vdsmb3c_session_json();
        EXPECT_NE(r.find(std::string("\"dialect\":\"") + d.name + "\",\"dialect_hex\":\"" + d.hex + "\""),
                  std::string::npos)
            << r;
        // The preauthentication hash protects 3.1.1 only.
        EXPECT_NE(r.find("\"preauth_311\":false"), std::string::npos) << r;
    }
    vd3ct_ses()->s.trees[3].encrypt = 0;
    vd3ct_ses()->s.encrypt_on = 1;
    EXPECT_NE(std::string(vdsmb3c_session_json()).find("\"encrypted\":true"), std::string::npos);
    vd3ct_ses()->s.encrypt_on = 0;
    EXPECT_NE(std::string(vdsmb3c_session_json()).find("\"encrypted\":false"), std::string::npos);
    for (auto [algo, name] : {std::pair{0, "HMAC"}, {1, "CMAC"}, {2, "GMAC"}, {3, "HMAC"}}) {
        vd3ct_ses()->conn.sign_algo = algo;
        EXPECT_NE(std::string(vdsmb3c_session_json()).find(std::string("\"sign_algo\":\"") + name + "\""),
                  std::string::npos);
    }
    for (auto [c, name] : {std::pair{0, "none"}, {1, "AES-128-CCM"}, {2, "AES-128-GCM"}, {9, "none"}}) {
        vd3ct_ses()->conn.cipher_algo = c;
        EXPECT_NE(std::string(vdsmb3c_session_json()).find(std::string("\"cipher\":\"") + name + "\""),
                  std::string::npos);
    }
    vd3ct_ses()->s = saved;
}

// A loopback port with nothing behind it.
int closed_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port stays 0 from the zeroed struct, which lets the system pick a free one at bind.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    // getsockname reads back the port that bind picked, in network byte order. If either call
    // fails the result stays 0, which SetUp refuses.
    if (bind(s, (sockaddr *)&a, sizeof a) == 0 && getsockname(s, (sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    // The socket never listened and is now closed, so a connect to this port finds no listener.
    close(s);
    return port;
}

class Settings : public testing::Test {
protected:
    int port = 0;
    void SetUp() override {
        // A test may have left the fake server selected, and these tests need a real connect
        // attempt.
        vdsmb3c_use_sockets();
        port = closed_port();
        ASSERT_GT(port, 0);
    }
    void TearDown() override { vdsmb3c_disconnect(); }
    // The text has no braces, so a test can add further members after it before closing the
    // object.
    std::string host_port() const { return "\"HostName\":\"127.0.0.1\",\"Port\":" + std::to_string(port); }
};

TEST_F(Settings, ValidDocumentsReachTheConnect) {
    struct Case {
        std::string doc;
        const char *host;
        int port; // -1: the closed port
        const char *domain, *user;
        int guest;
    } cases[] = {
        {"{\"HostName\":\"  127.0.0.1  \",\"Port\":PORT}", "127.0.0.1", -1, "", "", 1},
        {"{\"HostName\":\"127.0.0.1\",\"Port\":\" PORT \"}", "127.0.0.1", -1, "", "", 1},
        {"{\"HostName\":\"127.0.0.1\",\"Port\":\"PORT\",\"DomainName\":\"WG\",\"UserName\":false}", "127.0.0.1", -1,
         "WG", "False", 0},
        {"{\"HostName\":\"127.0.0.1\",\"Port\":PORT,\"UserName\":true,\"Password\":12345}", "127.0.0.1", -1, "", "True",
         0},
        // An integer host name is read as its decimal text (this one is
        // 127.0.0.1 as one number).
        {"{\"HostName\":2130706433,\"Port\":PORT}", "2130706433", -1, "", "", 1},
        // The first member decides; later ones are ignored.
        {"{\"HostName\":\"127.0.0.1\",\"Port\":PORT,\"HostName\":\"elsewhere\",\"Port\":1}", "127.0.0.1", -1, "", "",
         1},
        // Unusable kinds count as missing.
        {"{\"HostName\":\"127.0.0.1\",\"Port\":PORT,\"UserName\":1.5,\"DomainName\":null,\"Password\":[1]}",
         "127.0.0.1", -1, "", "", 1},
        {"{\"HostName\":\"127.0.0.1\",\"Port\":PORT,\"Path\":\"" + std::string(VD3C_PATH_CAP - 1, 'p') + "\"}", "127.0.0.1", -1,
         "", "", 1},
        {"{\"HostName\":\"127.0.0.1\",\"Port\":PORT,\"UserName\":\"" + std::string(128, 'u') + "\"}", "127.0.0.1", -1,
         "", nullptr, 0},
        {"{\"HostName\":\"127.0.0.1" + std::string(246, ' ') + "\",\"Port\":PORT,\"Other\":{}}", "127.0.0.1", -1, "",
         "", 1},
    };
    for (Case &c : cases) {
        std::string doc = c.doc;
        for (size_t at; (at = doc.find("PORT")) != std::string::npos;)
            doc.replace(at, 4, std::to_string(port));
        SCOPED_TRACE(doc.substr(0, 120));
        int rc = vdsmb3c_connect_json(doc.c_str());
        EXPECT_EQ(rc, VDSMB3C_E_NETWORK) << vdsmb3c_last_error();
        EXPECT_STREQ(vd3ct_ses()->s.host, c.host);
        EXPECT_EQ(vd3ct_ses()->s.port, c.port < 0 ? port : c.port);
        EXPECT_STREQ(vd3ct_ses()->s.domain, c.domain);
        if (c.user) {
            EXPECT_STREQ(vd3ct_ses()->s.user, c.user);
        }
        EXPECT_EQ(vd3ct_ses()->s.guest, c.guest);
    }
}

TEST_F(Settings, PasswordsFromIntegers) {
    std::string doc = "{" + host_port() + ",\"UserName\":\"u\",\"Password\":-42}";
    EXPECT_EQ(vdsmb3c_connect_json(doc.c_str()), VDSMB3C_E_NETWORK);
    EXPECT_EQ(vd3ct_ses()->s.guest, 0);
    EXPECT_EQ(vd3ct_ses()->s.has_pass, 1);
    // The number is the password "-42": the fake server's user with that
    // password logs on with it, and with no other number.
    ASSERT_EQ(vdsmb3c_use_fake(R"({"users": [{"name": "u", "pass": "-42"}],
        "shares": [{"name": "s", "root": []}]})"), 0);
    EXPECT_EQ(vdsmb3c_connect_json("{\"HostName\":\"fake\",\"UserName\":\"u\",\"Password\":-42}"), 0)
        << vdsmb3c_last_error();
    vdsmb3c_disconnect();
    EXPECT_EQ(vdsmb3c_connect_json("{\"HostName\":\"fake\",\"UserName\":\"u\",\"Password\":-43}"),
              VDSMB3C_E_AUTH);
    vdsmb3c_use_sockets();
    vd3ct_ses()->s.last_ntstatus = 0; // the refusal is not the business of later tests
    vd3ct_ses()->last_nt = 0;
}

TEST_F(Settings, PortRules) {
    for (const char *p : {"\"-1\"", "\"65536\"", "\"44x\"", "true", "-1", "65536", "\"  \"", "\"4 45\"", "\"+1\"",
                          "\"0x1bd\""}) {
        std::string doc = std::string("{\"HostName\":\"127.0.0.1\",\"Port\":") + p + "}";
        long long frames = vdsmb3c_frame_count();
        EXPECT_EQ(vdsmb3c_connect_json(doc.c_str()), VDSMB3C_E_INVALID) << p;
        EXPECT_STREQ(vdsmb3c_last_error(), "settings: Port out of range") << p;
        EXPECT_EQ(vdsmb3c_frame_count(), frames);
    }
    // Missing, empty, a real number or null: port 0 (the default, 445). Only
    // the values are checked here, so the fake server is selected: its
    // transport refuses any host but "fake" without traffic, after the
    // connect stored host and port.
    ASSERT_EQ(vdsmb3c_use_fake("{\"shares\":[{\"name\":\"m\"}]}"), 0) << vdsmb3c_last_error();
    for (const char *p : {"", ",\"Port\":\"\"", ",\"Port\":445.0", ",\"Port\":null", ",\"Port\":\"0\"",
                          ",\"Port\":\"65535\"", ",\"Port\":65535"}) {
        std::string doc = std::string("{\"HostName\":\"not-fake\"") + p + "}";
        EXPECT_LT(vdsmb3c_connect_json(doc.c_str()), 0) << p;
        EXPECT_STREQ(vd3ct_ses()->s.host, "not-fake");
        EXPECT_EQ(vd3ct_ses()->s.port, strstr(p, "65535") ? 65535 : 0) << p;
    }
    vdsmb3c_use_sockets();
}

TEST_F(Settings, RefusedDocuments) {
    struct Case {
        std::string doc;
        const char *msg;
    } cases[] = {
        {"[]", "settings: not an object"},
        {"\"x\"", "settings: not an object"},
        {"{\"HostName\":\"127.0.0.1\"", "settings: not JSON"},
        {"", "settings: not JSON"},
        {"{\"HostName\":\"a\",}", "settings: not JSON"},
        {"{'HostName':'a'}", "settings: not JSON"},
        {"{\"HostName\":\"a\"} x", "settings: not JSON"},
        {"{}", "settings: HostName is required"},
        {"{\"HostName\":\"\"}", "settings: HostName is required"},
        {"{\"HostName\":null}", "settings: HostName is required"},
        {"{\"hostname\":\"127.0.0.1\"}", "settings: HostName is required"},
        {"{\"HostName\":\"" + std::string(256, 'h') + "\"}", "settings: HostName too long"},
        {"{\"HostName\":\"   " + std::string(256, 'h') + "\"}", "settings: HostName too long"},
        {"{\"HostName\":\"127.0.0.1" + std::string(247, ' ') + "\"}", "settings: HostName too long"},
        {"{\"HostName\":\"h\",\"DomainName\":\"" + std::string(129, 'd') + "\"}", "settings: DomainName too long"},
        {"{\"HostName\":\"h\",\"UserName\":\"" + std::string(129, 'u') + "\"}", "settings: UserName too long"},
        {"{\"HostName\":\"h\",\"Password\":\"" + std::string(257, 'p') + "\"}", "settings: Password too long"},
        // A Path longer than any path (MS-SMB2 2.2.13, VD3C_PATH_CAP).
        {"{\"HostName\":\"h\",\"Path\":\"" + std::string(VD3C_PATH_CAP, 'p') + "\"}", "settings: Path too long"},
    };
    for (const Case &c : cases) {
        long long frames = vdsmb3c_frame_count();
        EXPECT_EQ(vdsmb3c_connect_json(c.doc.c_str()), VDSMB3C_E_INVALID) << c.doc.substr(0, 60);
        EXPECT_STREQ(vdsmb3c_last_error(), c.msg) << c.doc.substr(0, 60);
        EXPECT_EQ(vdsmb3c_last_ntstatus(), 0u);
        EXPECT_EQ(vdsmb3c_frame_count(), frames);
    }
    EXPECT_EQ(vdsmb3c_connect_json(nullptr), VDSMB3C_E_INVALID);
    EXPECT_STREQ(vdsmb3c_last_error(), "settings: NULL");
    // Spaces only pass the settings check and are refused by the connect.
    EXPECT_EQ(vdsmb3c_connect_json("{\"HostName\":\"    \"}"), VDSMB3C_E_INVALID);
    EXPECT_STREQ(vdsmb3c_last_error(), "empty host name");
}

TEST_F(Settings, ARefusedDocumentLeavesTheSessionAlone) {
    vd3ct::MemServer srv;
    srv.handler = [](const vd3ct::MemServer::Bytes &req) {
        return vd3ct::MemServer::reply(req, 0, vd3ct::MemServer::Bytes{4, 0, 0, 0});
    };
    srv.install_session();
    EXPECT_EQ(vdsmb3c_connect_json("{\"HostName\":\"h\",\"Port\":\"x\"}"), VDSMB3C_E_INVALID);
    EXPECT_EQ(vd3ct_ses()->s.authenticated, 1);
    EXPECT_TRUE(srv.requests.empty());
    // A valid one drops it first (LOGOFF), then connects.
    std::string doc = "{" + host_port() + "}";
    EXPECT_EQ(vdsmb3c_connect_json(doc.c_str()), VDSMB3C_E_NETWORK);
    EXPECT_EQ(vd3ct_ses()->s.authenticated, 0);
    EXPECT_EQ(srv.of(SMB2_LOGOFF).size(), 1u);
    srv.uninstall();
}

} // namespace
