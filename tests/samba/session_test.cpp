// Session engine against a real Samba smbd: the dialect and signing matrix,
// encryption, guest and anonymous logons, refused logons, connection
// failures, the NTLM key exchange and preauth switches, reconnects, and what
// the trace may show.
//
// A logon only counts when a signed request made after it succeeds: every
// matrix row sends a TREE_CONNECT to IPC$ through the frame exchange with
// sign = 1 and checks that it was signed whenever the session signs.
#include "samba.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "vdsmb3c_internal.h"
#include "session_ref.h"

namespace {

const char *const kEnvVars[] = {"VDSMB3C_DIALECTS",      "VDSMB3C_NETNAME", "VDSMB3C_SIGN_CMAC",
                                "VDSMB3C_NOSIGN",        "VDSMB3C_KEYEXCH", "VDSMB3C_TRACE",
                                "VDSMB3C_PREAUTH_FINAL", "VDSMB3C_DUMP",    "VDSMB3C_RDUMP",
                                "VDSMB3C_INSECURE_GUEST"};

// Clears the library's environment switches for one test and restores them.
class EnvScope {
public:
    EnvScope()
    {
        for (const char *k : kEnvVars) {
            const char *v = getenv(k);
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(k);
        }
    }
    ~EnvScope()
    {
        size_t i = 0;
        for (const char *k : kEnvVars) {
            if (saved_[i])
                setenv(k, saved_[i]->c_str(), 1);
            else
                unsetenv(k);
            i++;
        }
    }
    static void set(const char *k, const char *v)
    {
        if (v)
            setenv(k, v, 1);
        else
            unsetenv(k);
    }

private:
    std::vector<std::optional<std::string>> saved_;
};

struct Instance {
    const char *name;
    const char *extra;
};
constexpr Instance kDefault = {"default", ""};
constexpr Instance kSignMandatory = {"sign-mandatory", "server signing = mandatory\n"};
constexpr Instance kSmb202 = {"smb202", "server max protocol = SMB2_02\n"};
constexpr Instance kSmb21 = {"smb21", "server max protocol = SMB2_10\n"};
constexpr Instance kEncryptAll = {"encrypt-all", "server smb encrypt = required\n"};

const vd3ct::Samba *start(const Instance &in)
{
    std::string why;
    const vd3ct::Samba *s = vd3ct::samba_instance(in.name, in.extra, &why);
    EXPECT_NE(s, nullptr) << why;
    return s;
}

int connect_as(const vd3ct::Samba *s, const char *user, const char *pass)
{
    return vdsmb3c_connect("127.0.0.1", s->port, "", user, pass);
}

int connect_user(const vd3ct::Samba *s)
{
    return connect_as(s, vd3ct::samba_user(), vd3ct::samba_password());
}

struct TreeResult {
    int rc = -100;          // exchange result
    uint32_t status = ~0u;  // NT status of the reply
    uint32_t tid = 0;
    uint32_t share_flags = 0;
    uint64_t mid = 0;       // MessageId the request used
    bool was_signed = false;
    bool was_encrypted = false;
};

// TREE_CONNECT (MS-SMB2 2.2.9) to \\127.0.0.1\share through the frame
// exchange, signed when the session signs.
TreeResult tree_connect(const char *share)
{
    std::string path = std::string("\\\\127.0.0.1\\") + share;
    std::vector<uint8_t> body = {9, 0, 0, 0, 72, 0, 0, 0};
    for (char c : path) {
        body.push_back((uint8_t)c);
        body.push_back(0);
    }
    vd3c_put16(body.data() + 6, (unsigned)(path.size() * 2));
    TreeResult t;
    int64_t signs = vd3ct_ses()->conn.signs_sent;
    t.mid = (uint64_t)vd3ct_ses()->conn.next_mid;
    vd3ct_ses()->conn.enc_mid = ~0ull;
    vd3c_reply r;
    t.rc = vd3c_frame_keep(vd3ct_ses(), body.data(), body.size(), SMB2_TREE_CONNECT, 0,
                           vd3ct_ses()->s.session_id, 1, &r);
    t.was_signed = vd3ct_ses()->conn.signs_sent == signs + 1;
    t.was_encrypted = vd3ct_ses()->conn.enc_mid == t.mid;
    if (t.rc == 0) {
        t.status = r.status;
        t.tid = r.tid;
        if (r.status == 0 && r.body_len >= 8)
            t.share_flags = vd3c_r32(r.body + 4);
    }
    return t;
}

// Marks a tree in the session's table, as the tree-connect code would.
void remember_tree(uint32_t tid, const char *name, int encrypt)
{
    for (vd3c_tree &t : vd3ct_ses()->s.trees) {
        if (!t.used) {
            t.used = 1;
            t.tid = tid;
            snprintf(t.name, sizeof t.name, "%s", name);
            t.encrypt = encrypt;
            vd3ct_ses()->s.n_trees++;
            return;
        }
    }
}

std::string hex(const uint8_t *p, size_t n, bool upper)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, upper ? "%02X" : "%02x", p[i]);
        s += b;
    }
    return s;
}

int closed_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

class SambaSession : public ::testing::Test {
protected:
    void SetUp() override { vdsmb3c_use_sockets(); }
    void TearDown() override
    {
        vdsmb3c_disconnect();
        EXPECT_EQ(vd3ct_ses()->s.authenticated, 0);
        EXPECT_EQ(vd3ct_ses()->conn.io.connect, nullptr);
    }
    EnvScope env_;
};

// ---- the dialect, signing and cipher matrix ------------------------------

struct Row {
    const char *label;
    Instance server;
    const char *dialects; // VDSMB3C_DIALECTS, nullptr for unset
    bool cmac;            // VDSMB3C_SIGN_CMAC
    bool nosign;          // VDSMB3C_NOSIGN
    int dialect;
    int sign_algo;
    int cipher_algo;
    int signing_on;
    int server_sign_required;
};

const Row kRows[] = {
    {"default_offer", kDefault, nullptr, false, false, 0x0311, VD3C_SIGN_GMAC, VD3C_CIPHER_GCM, 1, 0},
    {"offer_3_is_default", kDefault, "3", false, false, 0x0311, VD3C_SIGN_GMAC, VD3C_CIPHER_GCM, 1, 0},
    {"d311", kDefault, "311", false, false, 0x0311, VD3C_SIGN_GMAC, VD3C_CIPHER_GCM, 1, 0},
    {"d311_cmac", kDefault, "311", true, false, 0x0311, VD3C_SIGN_CMAC, VD3C_CIPHER_GCM, 1, 0},
    {"default_cmac", kDefault, nullptr, true, false, 0x0311, VD3C_SIGN_CMAC, VD3C_CIPHER_GCM, 1, 0},
    {"d302", kDefault, "302", false, false, 0x0302, VD3C_SIGN_CMAC, VD3C_CIPHER_CCM, 1, 0},
    {"d300", kDefault, "300", false, false, 0x0300, VD3C_SIGN_CMAC, VD3C_CIPHER_CCM, 1, 0},
    {"d30", kDefault, "30", false, false, 0x0302, VD3C_SIGN_CMAC, VD3C_CIPHER_CCM, 1, 0},
    {"d2_server_any", kDefault, "2", false, false, 0x0210, VD3C_SIGN_HMAC, VD3C_CIPHER_NONE, 1, 0},
    {"d2_server_202", kSmb202, "2", false, false, 0x0202, VD3C_SIGN_HMAC, VD3C_CIPHER_NONE, 1, 0},
    {"d2_server_21", kSmb21, "2", false, false, 0x0210, VD3C_SIGN_HMAC, VD3C_CIPHER_NONE, 1, 0},
    {"default_server_21", kSmb21, nullptr, false, false, 0x0210, VD3C_SIGN_HMAC, VD3C_CIPHER_NONE, 1, 0},
    // The client signs unless told not to; the server's auto mode then
    // leaves the session unsigned.
    {"nosign_auto", kDefault, nullptr, false, true, 0x0311, VD3C_SIGN_GMAC, VD3C_CIPHER_GCM, 1, 0},
    {"nosign_302_auto", kDefault, "302", false, true, 0x0302, VD3C_SIGN_CMAC, VD3C_CIPHER_CCM, 0, 0},
    {"nosign_2_auto", kDefault, "2", false, true, 0x0210, VD3C_SIGN_HMAC, VD3C_CIPHER_NONE, 0, 0},
    // Mandatory signing on the server signs whatever the client prefers.
    {"mandatory", kSignMandatory, nullptr, false, false, 0x0311, VD3C_SIGN_GMAC, VD3C_CIPHER_GCM, 1, 1},
    {"mandatory_nosign", kSignMandatory, nullptr, false, true, 0x0311, VD3C_SIGN_GMAC, VD3C_CIPHER_GCM, 1, 1},
    {"mandatory_cmac", kSignMandatory, "311", true, true, 0x0311, VD3C_SIGN_CMAC, VD3C_CIPHER_GCM, 1, 1},
    {"mandatory_302_nosign", kSignMandatory, "302", false, true, 0x0302, VD3C_SIGN_CMAC, VD3C_CIPHER_CCM, 1, 1},
    {"mandatory_300", kSignMandatory, "300", false, false, 0x0300, VD3C_SIGN_CMAC, VD3C_CIPHER_CCM, 1, 1},
    {"mandatory_2_nosign", kSignMandatory, "2", false, true, 0x0210, VD3C_SIGN_HMAC, VD3C_CIPHER_NONE, 1, 1},
};

class SambaMatrix : public SambaSession, public ::testing::WithParamInterface<Row> {};

TEST_P(SambaMatrix, UserLogonThenSignedRequest)
{
    const Row &row = GetParam();
    const vd3ct::Samba *s = start(row.server);
    ASSERT_NE(s, nullptr);
    EnvScope::set("VDSMB3C_DIALECTS", row.dialects);
    EnvScope::set("VDSMB3C_SIGN_CMAC", row.cmac ? "1" : nullptr);
    EnvScope::set("VDSMB3C_NOSIGN", row.nosign ? "1" : nullptr);

    ASSERT_EQ(connect_user(s), 0) << vdsmb3c_last_error() << "\n" << s->log_tail();
    EXPECT_EQ(vd3ct_ses()->s.authenticated, 1);
    EXPECT_EQ(vd3ct_ses()->conn.dialect, row.dialect);
    EXPECT_EQ(vd3ct_ses()->conn.sign_algo, row.sign_algo);
    EXPECT_EQ(vd3ct_ses()->conn.cipher_algo, row.cipher_algo);
    EXPECT_EQ(vd3ct_ses()->s.encrypt_on, 0);
    EXPECT_EQ(vd3ct_ses()->s.signing_on, row.signing_on);
    EXPECT_EQ(vd3ct_ses()->conn.server_sign_required, row.server_sign_required);
    EXPECT_EQ(vd3ct_ses()->s.guest_session, 0);
    EXPECT_NE(vd3ct_ses()->s.session_id, 0u);
    // NEGOTIATE, two SESSION_SETUP legs: MessageIds 0, 1, 2.
    EXPECT_EQ(vd3ct_ses()->conn.next_mid, 3);

    TreeResult t = tree_connect("IPC$");
    ASSERT_EQ(t.rc, 0) << vdsmb3c_last_error() << "\n" << s->log_tail();
    EXPECT_EQ(t.status, 0u) << vd3c_ntstatus_name(t.status);
    EXPECT_EQ(t.was_signed, row.signing_on == 1);
    EXPECT_FALSE(t.was_encrypted);
    EXPECT_NE(t.tid, 0u);
    remember_tree(t.tid, "IPC$", 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, SambaMatrix, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.label); });

// ---- encryption ------------------------------------------------------------

struct EncRow {
    const char *label;
    const char *dialects;
    int cipher_algo;
};
const EncRow kEncRows[] = {
    {"d311", nullptr, VD3C_CIPHER_GCM},
    {"d302", "302", VD3C_CIPHER_CCM},
    {"d300", "300", VD3C_CIPHER_CCM},
};

class SambaSecureShare : public SambaSession, public ::testing::WithParamInterface<EncRow> {};

// The "secure" share demands encryption of its tree only: the session stays
// in clear, the tree connect reply says ENCRYPT_DATA and every request on
// that tree must then be sealed.
TEST_P(SambaSecureShare, TreeDemandsEncryption)
{
    const vd3ct::Samba *s = start(kDefault);
    ASSERT_NE(s, nullptr);
    EnvScope::set("VDSMB3C_DIALECTS", GetParam().dialects);
    ASSERT_EQ(connect_user(s), 0) << vdsmb3c_last_error();
    EXPECT_EQ(vd3ct_ses()->s.encrypt_on, 0);
    EXPECT_EQ(vd3ct_ses()->conn.cipher_algo, GetParam().cipher_algo);

    TreeResult t = tree_connect("secure");
    ASSERT_EQ(t.rc, 0) << vdsmb3c_last_error() << "\n" << s->log_tail();
    ASSERT_EQ(t.status, 0u) << vd3c_ntstatus_name(t.status) << "\n" << s->log_tail();
    EXPECT_NE(t.share_flags & 0x00008000u, 0u) << std::hex << t.share_flags;
    remember_tree(t.tid, "secure", 1);

    // A request on the tree goes sealed and its sealed reply is accepted.
    uint64_t mid = (uint64_t)vd3ct_ses()->conn.next_mid;
    vd3ct_ses()->conn.enc_mid = ~0ull;
    static const unsigned char body[4] = {4, 0, 0, 0};
    EXPECT_EQ(vd3c_cmd_ok(vd3ct_ses(), SMB2_TREE_DISCONNECT, body, sizeof body, t.tid,
                          vd3ct_ses()->s.session_id, "TREE_DISCONNECT"),
              0)
        << vdsmb3c_last_error() << "\n"
        << s->log_tail();
    EXPECT_EQ(vd3ct_ses()->conn.enc_mid, mid);
    vd3ct_ses()->s.trees[0].used = 0;
}

INSTANTIATE_TEST_SUITE_P(Dialects, SambaSecureShare, ::testing::ValuesIn(kEncRows),
                         [](const ::testing::TestParamInfo<EncRow> &i) { return std::string(i.param.label); });

class SambaEncryptAll : public SambaSession, public ::testing::WithParamInterface<EncRow> {};

// A server that demands encryption for everything says ENCRYPT_DATA in the
// final SESSION_SETUP reply: the whole session is sealed from there on.
TEST_P(SambaEncryptAll, WholeSessionSealed)
{
    const vd3ct::Samba *s = start(kEncryptAll);
    ASSERT_NE(s, nullptr);
    EnvScope::set("VDSMB3C_DIALECTS", GetParam().dialects);
    ASSERT_EQ(connect_user(s), 0) << vdsmb3c_last_error() << "\n" << s->log_tail();
    EXPECT_EQ(vd3ct_ses()->s.encrypt_on, 1);
    EXPECT_EQ(vd3ct_ses()->conn.cipher_algo, GetParam().cipher_algo);
    TreeResult t = tree_connect("IPC$");
    ASSERT_EQ(t.rc, 0) << vdsmb3c_last_error() << "\n" << s->log_tail();
    EXPECT_EQ(t.status, 0u) << vd3c_ntstatus_name(t.status);
    EXPECT_TRUE(t.was_encrypted);
    remember_tree(t.tid, "IPC$", 0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, SambaEncryptAll, ::testing::ValuesIn(kEncRows),
                         [](const ::testing::TestParamInfo<EncRow> &i) { return std::string(i.param.label); });

// SMB 2.x has no encryption: the encrypted share refuses the tree.
TEST_F(SambaSession, Smb2CannotReachTheSecureShare)
{
    const vd3ct::Samba *s = start(kDefault);
    ASSERT_NE(s, nullptr);
    EnvScope::set("VDSMB3C_DIALECTS", "2");
    ASSERT_EQ(connect_user(s), 0) << vdsmb3c_last_error();
    TreeResult t = tree_connect("secure");
    ASSERT_EQ(t.rc, 0) << vdsmb3c_last_error();
    EXPECT_EQ(t.status, VD3C_ST_ACCESS_DENIED) << vd3c_ntstatus_name(t.status);
}

// SMB 2.x against a server that encrypts everything: refused at logon.
TEST_F(SambaSession, Smb2AgainstEncryptEverythingIsRefused)
{
    const vd3ct::Samba *s = start(kEncryptAll);
    ASSERT_NE(s, nullptr);
    EnvScope::set("VDSMB3C_DIALECTS", "2");
    int rc = connect_user(s);
    EXPECT_EQ(rc, VD3C_EAUTH) << vdsmb3c_last_error();
    EXPECT_NE(strstr(vdsmb3c_last_error(), "ACCESS_DENIED"), nullptr) << vdsmb3c_last_error();
    EXPECT_EQ(vd3ct_ses()->s.authenticated, 0);
}

// ---- guest and anonymous logons -------------------------------------------

TEST_F(SambaSession, GuestLogonDoesNotSign)
{
    const vd3ct::Samba *s = start(kDefault);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(connect_as(s, "", ""), 0) << vdsmb3c_last_error() << "\n" << s->log_tail();
    EXPECT_EQ(vd3ct_ses()->s.guest, 1);
    EXPECT_EQ(vd3ct_ses()->s.guest_session, 1);
    EXPECT_EQ(vd3ct_ses()->s.signing_on, 0);
    EXPECT_EQ(vd3ct_ses()->s.encrypt_on, 0);
    EXPECT_EQ(vd3ct_ses()->conn.dialect, 0x0311);
    TreeResult t = tree_connect("public");
    ASSERT_EQ(t.rc, 0) << vdsmb3c_last_error();
    EXPECT_EQ(t.status, 0u) << vd3c_ntstatus_name(t.status) << "\n" << s->log_tail();
    EXPECT_FALSE(t.was_signed);
    remember_tree(t.tid, "public", 0);
    // The private share is the test user's only.
    TreeResult p = tree_connect("private");
    ASSERT_EQ(p.rc, 0) << vdsmb3c_last_error();
    EXPECT_EQ(p.status, VD3C_ST_ACCESS_DENIED) << vd3c_ntstatus_name(p.status);
}

TEST_F(SambaSession, GuestLogonOnEveryDialect)
{
    const vd3ct::Samba *s = start(kDefault);
    ASSERT_NE(s, nullptr);
    for (const char *d : {"302", "300", "2"}) {
        SCOPED_TRACE(d);
        EnvScope::set("VDSMB3C_DIALECTS", d);
        ASSERT_EQ(connect_as(s, "", ""), 0) << vdsmb3c_last_error();
        EXPECT_EQ(vd3ct_ses()->s.guest_session, 1);
        EXPECT_EQ(vd3ct_ses()->s.signing_on, 0);
        TreeResult t = tree_connect("public");
        ASSERT_EQ(t.rc, 0) << vdsmb3c_last_error();
        EXPECT_EQ(t.status, 0u) << vd3c_ntstatus_name(t.status);
        remember_tree(t.tid, "public", 0);
        vdsmb3c_disconnect();
    }
}

// Samba serves guest and anonymous sessions unsigned even when it demands
// signing for everything else (there is no key to sign with).
TEST_F(SambaSession, GuestAgainstMandatorySigning)
{
    const vd3ct::Samba *s = start(kSignMandatory);
    ASSERT_NE(s, nullptr);
    for (const char *d : {"311", "302", "2"}) {
        SCOPED_TRACE(d);
        EnvScope::set("VDSMB3C_DIALECTS", d);
        ASSERT_EQ(connect_as(s, "", ""), 0) << vdsmb3c_last_error() << "\n" << s->log_tail();
        EXPECT_EQ(vd3ct_ses()->conn.server_sign_required, 1);
        EXPECT_EQ(vd3ct_ses()->s.guest_session, 1);
        EXPECT_EQ(vd3ct_ses()->s.signing_on, 0);
        TreeResult t = tree_connect("public");
        ASSERT_EQ(t.rc, 0) << vdsmb3c_last_error();
        EXPECT_EQ(t.status, 0u) << vd3c_ntstatus_name(t.status);
        EXPECT_FALSE(t.was_signed);
        remember_tree(t.tid, "public", 0);
        vdsmb3c_disconnect();
    }
}

// A user logon that Samba maps to its guest account ("map to guest = bad
// user" for a name it does not know, "bad password" also for a wrong
// password) is answered IS_GUEST: refused by default whatever the signing
// settings, with a message that names the mapping; VDSMB3C_INSECURE_GUEST
// takes it as a guest session, as smbclient does: unsigned, reported as
// guest, the guest share listed and the user's own share refused.
constexpr Instance kMapBadUser = {"map-bad-user", "map to guest = bad user\n"};
constexpr Instance kMapBadPassword = {"map-bad-password", "map to guest = bad password\n"};

struct MappedRow {
    const char *label;
    Instance server;
    const char *user; // nullptr: the test user
    const char *pass;
    const char *dialects; // VDSMB3C_DIALECTS, nullptr for unset
};

const MappedRow kMappedRows[] = {
    {"unknown_user", kMapBadUser, "bob", "Bobs-Secret-1", nullptr},
    {"unknown_user_302", kMapBadUser, "bob", "Bobs-Secret-1", "302"},
    {"unknown_user_2", kMapBadUser, "bob", "Bobs-Secret-1", "2"},
    {"unknown_user_mandatory_signing", kSignMandatory, "bob", "Bobs-Secret-1", nullptr},
    {"wrong_password", kMapBadPassword, nullptr, "Not-The-Password-7", nullptr}, // the test user
};

class SambaMappedGuest : public SambaSession, public ::testing::WithParamInterface<MappedRow> {};

TEST_P(SambaMappedGuest, RefusedUnlessInsecureGuestLogonsAreAllowed)
{
    const MappedRow &row = GetParam();
    const vd3ct::Samba *s = start(row.server);
    ASSERT_NE(s, nullptr);
    EnvScope::set("VDSMB3C_DIALECTS", row.dialects);
    const char *user = row.user ? row.user : vd3ct::samba_user();
    const std::string want = std::string("the server accepted ") + user +
                             " only as a guest: it did not check the password (it maps a user it does not "
                             "know, or a wrong password, to its guest account; VDSMB3C_INSECURE_GUEST=1 "
                             "accepts such a session, unsigned)";
    for (const char *nosign : {(const char *)nullptr, "1"}) {
        SCOPED_TRACE(nosign ? "nosign" : "signing required");
        EnvScope::set("VDSMB3C_NOSIGN", nosign);
        EXPECT_EQ(connect_as(s, user, row.pass), VDSMB3C_E_AUTH);
        EXPECT_EQ(want, vdsmb3c_last_error());
        EXPECT_EQ(vd3ct_ses()->s.authenticated, 0);
        EXPECT_EQ(VDSMB3C_E_NOSESSION, vdsmb3c_list("public", ""));
    }
    EnvScope::set("VDSMB3C_NOSIGN", nullptr);
    EnvScope::set("VDSMB3C_INSECURE_GUEST", "1");
    int64_t signs = vd3ct_ses()->conn.signs_sent;
    ASSERT_EQ(connect_as(s, user, row.pass), 0) << vdsmb3c_last_error() << "\n" << s->log_tail();
    std::string rep = vdsmb3c_session_json();
    EXPECT_NE(rep.find("\"guest\":true"), std::string::npos) << rep;
    EXPECT_NE(rep.find("\"signing\":false"), std::string::npos) << rep;
    EXPECT_EQ(vd3ct_ses()->s.guest_session, 1);
    EXPECT_EQ(vd3ct_ses()->s.signing_on, 0);
    EXPECT_GE(vdsmb3c_list("public", ""), 0) << vdsmb3c_last_error() << "\n" << s->log_tail();
    EXPECT_EQ(vdsmb3c_list("private", ""), VDSMB3C_E_AUTH) << vdsmb3c_last_error();
    EXPECT_EQ(vd3ct_ses()->conn.signs_sent, signs) << "a guest session signs nothing";
}

INSTANTIATE_TEST_SUITE_P(Rows, SambaMappedGuest, ::testing::ValuesIn(kMappedRows),
                         [](const ::testing::TestParamInfo<MappedRow> &i) { return std::string(i.param.label); });

// ---- refused logons and connection failures -------------------------------

TEST_F(SambaSession, WrongPasswordIsLogonFailure)
{
    const vd3ct::Samba *s = start(kDefault);
    ASSERT_NE(s, nullptr);
    for (const char *d : {"311", "302", "2"}) {
        SCOPED_TRACE(d);
        EnvScope::set("VDSMB3C_DIALECTS", d);
        EXPECT_EQ(connect_as(s, vd3ct::samba_user(), "not-the-password"), VD3C_EAUTH);
        std::string msg = vdsmb3c_last_error();
        // Samba refuses with STATUS_LOGON_FAILURE, 0xC000006D (MS-ERREF).
        EXPECT_EQ(msg, std::string("SESSION_SETUP leg 2: ") + vd3c_ntstatus_name(0xC000006Du) +
                           " (0xc000006d)");
        EXPECT_EQ(vdsmb3c_last_ntstatus(), 0xC000006Du);
        EXPECT_EQ(vd3ct_ses()->s.authenticated, 0);
        EXPECT_EQ(vd3ct_ses()->conn.io.connect, nullptr);
        for (uint8_t b : vd3ct_ses()->s.session_key)
            EXPECT_EQ(b, 0);
    }
}

TEST_F(SambaSession, ClosedPortIsNetworkError)
{
    int port = closed_port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(vdsmb3c_connect("127.0.0.1", port, "", "u", "p"), VD3C_ENET);
    std::string msg = vdsmb3c_last_error();
    EXPECT_NE(msg.find("cannot connect to 127.0.0.1:" + std::to_string(port)), std::string::npos) << msg;
    EXPECT_EQ(vd3ct_ses()->s.authenticated, 0);
}

TEST_F(SambaSession, UnresolvableHostIsNetworkError)
{
    // An empty label is refused by the resolver itself: no lookup leaves the machine.
    EXPECT_EQ(vdsmb3c_connect("no-such-host..invalid", 445, "", "u", "p"), VD3C_ENET);
    std::string msg = vdsmb3c_last_error();
    EXPECT_NE(msg.find("cannot connect to no-such-host..invalid:445"), std::string::npos) << msg;
}

// ---- NTLM key exchange and the final-reply preauth switch -----------------

// Reads the NBSS-framed requests of a VDSMB3C_DUMP file.
std::vector<std::vector<uint8_t>> read_dump(const std::string &path)
{
    std::vector<std::vector<uint8_t>> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    unsigned char h[4];
    while (fread(h, 1, 4, f) == 4) {
        size_t n = ((size_t)h[1] << 16) | ((size_t)h[2] << 8) | h[3];
        std::vector<uint8_t> p(n);
        if (n && fread(p.data(), 1, n, f) != n)
            break;
        out.push_back(std::move(p));
    }
    fclose(f);
    return out;
}

// NegotiateFlags of the NTLM AUTHENTICATE inside a SESSION_SETUP request.
uint32_t type3_flags(const std::vector<uint8_t> &req)
{
    static const uint8_t sig[] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 3, 0, 0, 0};
    auto it = std::search(req.begin(), req.end(), std::begin(sig), std::end(sig));
    size_t off = (size_t)(it - req.begin());
    return off + 64 <= req.size() ? vd3c_r32(req.data() + off + 60) : 0;
}

// VDSMB3C_KEYEXCH asks for NTLM key exchange in the NEGOTIATE message; Samba
// grants it in its CHALLENGE, the AUTHENTICATE then carries the encrypted
// exported key, and both sides sign with it: the signed final SESSION_SETUP
// reply and a signed request afterwards prove the keys match.
TEST_F(SambaSession, KeyExchange)
{
    const vd3ct::Samba *s = start(kSignMandatory);
    ASSERT_NE(s, nullptr);
    EnvScope::set("VDSMB3C_KEYEXCH", "1");
    std::string dump = s->base + "/kx-" + std::to_string(getpid()) + ".bin";
    for (const char *d : {"311", "302", "300", "2"}) {
        SCOPED_TRACE(d);
        EnvScope::set("VDSMB3C_DIALECTS", d);
        remove(dump.c_str());
        EnvScope::set("VDSMB3C_DUMP", dump.c_str());
        int rc = connect_user(s);
        EnvScope::set("VDSMB3C_DUMP", nullptr);
        auto reqs = read_dump(dump);
        ASSERT_GE(reqs.size(), 3u);
        uint32_t t3 = 0;
        for (const auto &q : reqs)
            t3 = t3 ? t3 : type3_flags(q);
        ASSERT_NE(t3, 0u) << "no AUTHENTICATE message in the request dump";
        bool sent_kx = (t3 & 0x40000000u) != 0;
        bool granted_kx = (vd3ct_ses()->s.type2.flags & 0x40000000u) != 0;
        EXPECT_TRUE(granted_kx);
        EXPECT_EQ(sent_kx, granted_kx);
        ASSERT_EQ(rc, 0) << vdsmb3c_last_error() << "\n" << s->log_tail();
        TreeResult t = tree_connect("IPC$");
        ASSERT_EQ(t.rc, 0) << vdsmb3c_last_error();
        EXPECT_EQ(t.status, 0u) << vd3c_ntstatus_name(t.status);
        EXPECT_TRUE(t.was_signed);
        remember_tree(t.tid, "IPC$", 0);
        vdsmb3c_disconnect();
    }
}

// Samba derives the 3.1.1 keys over the hash without the final reply
// (MS-SMB2 3.3.5.5.3), so hashing it too gives keys that do not match: the
// signed final reply fails to verify and the logon is refused. Dialects
// without preauth integrity and keyless guest sessions are unaffected.
TEST_F(SambaSession, PreauthFinal)
{
    const vd3ct::Samba *s = start(kDefault);
    ASSERT_NE(s, nullptr);
    EnvScope::set("VDSMB3C_PREAUTH_FINAL", "1");
    EXPECT_EQ(connect_user(s), VD3C_EPROTO);
    EXPECT_NE(strstr(vdsmb3c_last_error(), "bad signature"), nullptr) << vdsmb3c_last_error();
    EXPECT_EQ(vd3ct_ses()->s.authenticated, 0);

    EnvScope::set("VDSMB3C_DIALECTS", "302");
    ASSERT_EQ(connect_user(s), 0) << vdsmb3c_last_error();
    TreeResult t = tree_connect("IPC$");
    ASSERT_EQ(t.rc, 0) << vdsmb3c_last_error();
    EXPECT_EQ(t.status, 0u);
    EXPECT_TRUE(t.was_signed);
    vdsmb3c_disconnect();

    EnvScope::set("VDSMB3C_DIALECTS", nullptr);
    ASSERT_EQ(connect_as(s, "", ""), 0) << vdsmb3c_last_error();
    EXPECT_EQ(vd3ct_ses()->s.guest_session, 1);
}

// ---- reconnects -------------------------------------------------------------

TEST_F(SambaSession, SecondConnectStartsAtMessageIdZero)
{
    const vd3ct::Samba *s = start(kDefault);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(connect_user(s), 0) << vdsmb3c_last_error();
    uint64_t first_sid = vd3ct_ses()->s.session_id;
    TreeResult t = tree_connect("IPC$");
    ASSERT_EQ(t.rc, 0);
    remember_tree(t.tid, "IPC$", 0);
    EXPECT_EQ(t.mid, 3u);
    vdsmb3c_disconnect();
    EXPECT_EQ(vd3ct_ses()->conn.next_mid, 0);
    EXPECT_EQ(vd3ct_ses()->s.session_id, 0u);
    EXPECT_EQ(vd3ct_ses()->s.n_trees, 0);

    std::string dump = s->base + "/dump-" + std::to_string(getpid()) + ".bin";
    EnvScope::set("VDSMB3C_DUMP", dump.c_str());
    ASSERT_EQ(connect_user(s), 0) << vdsmb3c_last_error();
    EnvScope::set("VDSMB3C_DUMP", nullptr);
    EXPECT_NE(vd3ct_ses()->s.session_id, first_sid);
    // The dump holds the NBSS-framed requests: the first is the NEGOTIATE
    // with MessageId 0.
    FILE *f = fopen(dump.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    unsigned char head[4 + 64];
    ASSERT_EQ(fread(head, 1, sizeof head, f), sizeof head);
    fclose(f);
    EXPECT_EQ(vd3c_r16(head + 4 + 12), (unsigned)SMB2_NEGOTIATE);
    EXPECT_EQ(vd3c_r64(head + 4 + 24), 0u);
    t = tree_connect("IPC$");
    ASSERT_EQ(t.rc, 0);
    EXPECT_EQ(t.mid, 3u);
    EXPECT_EQ(t.status, 0u);
    remember_tree(t.tid, "IPC$", 0);
}

// ---- the trace shows neither the password nor any key ---------------------

TEST_F(SambaSession, TraceShowsNoSecrets)
{
    const vd3ct::Samba *s = start(kDefault);
    ASSERT_NE(s, nullptr);
    for (const char *d : {"311", "302", "2"}) {
        SCOPED_TRACE(d);
        EnvScope::set("VDSMB3C_DIALECTS", d);
        EnvScope::set("VDSMB3C_TRACE", "1");
        ::testing::internal::CaptureStderr();
        int rc = connect_user(s);
        TreeResult t = tree_connect("IPC$");
        std::string err = ::testing::internal::GetCapturedStderr();
        EnvScope::set("VDSMB3C_TRACE", nullptr);
        ASSERT_EQ(rc, 0) << vdsmb3c_last_error();
        ASSERT_EQ(t.rc, 0);
        remember_tree(t.tid, "IPC$", 0);
        EXPECT_NE(err.find("[neg]"), std::string::npos);
        EXPECT_NE(err.find("[keys]"), std::string::npos);
        EXPECT_EQ(err.find(vd3ct::samba_password()), std::string::npos);
        uint8_t nt[16], v2[16];
        vd3c_ntlm_hashes(vd3ct::samba_user(), vd3ct::samba_password(), nt, v2);
        struct Secret {
            const char *what;
            const uint8_t *p;
        } secrets[] = {{"session key", vd3ct_ses()->s.session_key},
                       {"signing key", vd3ct_ses()->conn.signing_key},
                       {"cipher key in", vd3ct_ses()->s.cipher_key_in},
                       {"cipher key out", vd3ct_ses()->s.cipher_key_out},
                       {"NT hash", nt},
                       {"NTLMv2 hash", v2}};
        for (const Secret &k : secrets) {
            bool zero = true;
            for (int i = 0; i < 16; i++)
                zero = zero && k.p[i] == 0;
            if (zero)
                continue;
            // Any 6 consecutive key bytes in hex would be a leak.
            for (int off = 0; off + 6 <= 16; off += 5) {
                EXPECT_EQ(err.find(hex(k.p + off, 6, false)), std::string::npos) << k.what;
                EXPECT_EQ(err.find(hex(k.p + off, 6, true)), std::string::npos) << k.what;
            }
        }
        vd3c_wipe(nt, sizeof nt);
        vd3c_wipe(v2, sizeof v2);
        vdsmb3c_disconnect();
    }
}

} // namespace
