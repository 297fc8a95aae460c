// The fake server is a peer of its own: it keeps its own preauthentication
// hash and keys and is reached only through its transport, so a client that
// hashes or signs wrongly is refused by it exactly as Samba refuses it. Each
// row spoils one thing on the client side and runs the same calls against
// the fake server and against Samba (3.1.1, a user logon, signing); both
// must end alike, with the same code and the same reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "samba.h"
#include "session_ref.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"

namespace {

const char kTree[] =
    "{\"users\":[{\"name\":\"alice\",\"pass\":\"wonderland\"}],\"guest\":false,\"dialect_3\":311,"
    "\"shares\":[{\"name\":\"private\",\"root\":[{\"name\":\"f.txt\",\"text\":\"hello\"}]}]}";

enum class Server { Fake, Samba };
enum class Spoil {
    None,
    PreauthFinal, // the client's preauthentication hash takes the final reply too
    PreauthBit,   // one bit of the client's hash flipped between NEGOTIATE and SESSION_SETUP
    SigningKey,   // one bit of the client's signing key flipped after the logon
};

struct Outcome {
    int connect = 0;
    int open = 0;
    std::string why;
};

// The logon of run() step by step, with one bit of the preauthentication
// hash flipped after the NEGOTIATE: a server that derived its keys from the
// client's hash would agree with the client and accept the logon.
int logon_with_flipped_hash(const char *host, int port, const char *user, const char *pass)
{
    vd3c_session *ses = vd3ct_ses();
    snprintf(ses->s.host, sizeof ses->s.host, "%s", host);
    ses->s.port = port;
    snprintf(ses->s.user, sizeof ses->s.user, "%s", user);
    ses->s.domain[0] = 0;
    ses->s.guest = 0;
    vd3c_sess_set_password(ses, pass);
    if (vd3c_transport_rebuild(ses) != 0 ||
        ses->conn.io.connect(ses->conn.io.ctx, host, port, 5000) != 0)
        return VD3C_ENET;
    ses->conn.connected = 1;
    int rc = vd3c_do_negotiate(ses);
    if (rc != 0)
        return rc;
    ses->conn.preauth.hash[7] ^= 1;
    rc = vd3c_do_session_setup(ses);
    if (rc != 0)
        vd3c_sess_reset(ses);
    return rc;
}

Outcome run(Server server, Spoil spoil)
{
    Outcome o;
    std::string err;
    const vd3ct::Samba *s = nullptr;
    if (server == Server::Samba) {
        s = vd3ct::samba_default(&err);
        if (!s) {
            o.why = "no Samba: " + err;
            o.connect = 1;
            return o;
        }
        vdsmb3c_use_sockets();
    } else {
        EXPECT_EQ(0, vdsmb3c_use_fake(kTree)) << vdsmb3c_last_error();
    }
    setenv("VDSMB3C_DIALECTS", "311", 1);
    if (spoil == Spoil::PreauthFinal)
        setenv("VDSMB3C_PREAUTH_FINAL", "1", 1);
    const char *host = server == Server::Samba ? "127.0.0.1" : "fake";
    const int port = server == Server::Samba ? s->port : 0;
    const char *user = server == Server::Samba ? vd3ct::samba_user() : "alice";
    const char *pass = server == Server::Samba ? vd3ct::samba_password() : "wonderland";
    o.connect = vdsmb3c_connect(host, port, "", user, pass);
    if (o.connect == 0 && spoil == Spoil::PreauthBit) {
        vdsmb3c_disconnect();
        o.connect = logon_with_flipped_hash(host, port, user, pass);
    }
    unsetenv("VDSMB3C_PREAUTH_FINAL");
    unsetenv("VDSMB3C_DIALECTS");
    if (o.connect != 0) {
        o.why = vdsmb3c_last_error();
        return o;
    }
    if (spoil == Spoil::SigningKey)
        vd3ct_ses()->conn.signing_key[5] ^= 0x20;
    int h = vdsmb3c_open("private", server == Server::Samba ? "hello.txt" : "f.txt");
    o.open = h > 0 ? 0 : h;
    if (h > 0)
        vdsmb3c_close(h);
    else
        o.why = vdsmb3c_last_error();
    vdsmb3c_disconnect();
    vdsmb3c_use_sockets();
    return o;
}

class FakeAsPeer : public testing::TestWithParam<Spoil> {
protected:
    void SetUp() override
    {
        std::string err;
        const vd3ct::Samba *s = vd3ct::samba_default(&err);
        ASSERT_NE(s, nullptr) << err;
        std::string dir = s->share_dir("private");
        FILE *f = fopen((dir + "/hello.txt").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("hello", f);
        fclose(f);
        setenv("VDSMB3C_RECONNECT", "0", 1); // a refusal is reported, not repaired
    }
    void TearDown() override { unsetenv("VDSMB3C_RECONNECT"); }
};

} // namespace

TEST_P(FakeAsPeer, RefusedAlike)
{
    const Spoil spoil = GetParam();
    Outcome fake = run(Server::Fake, spoil);
    Outcome samba = run(Server::Samba, spoil);
    SCOPED_TRACE("fake: " + fake.why + " | Samba: " + samba.why);
    EXPECT_EQ(fake.connect, samba.connect);
    EXPECT_EQ(fake.open, samba.open);
    EXPECT_EQ(fake.why, samba.why);
    switch (spoil) {
    case Spoil::None:
        EXPECT_EQ(fake.connect, 0);
        EXPECT_EQ(fake.open, 0);
        break;
    case Spoil::PreauthFinal:
    case Spoil::PreauthBit:
        // The server's keys come from its own hash: the final reply's
        // signature cannot verify under the client's.
        EXPECT_EQ(fake.connect, VDSMB3C_E_PROTOCOL);
        EXPECT_NE(fake.why.find("has a bad signature"), std::string::npos) << fake.why;
        break;
    case Spoil::SigningKey:
        EXPECT_EQ(fake.connect, 0);
        EXPECT_LT(fake.open, 0);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Spoils, FakeAsPeer,
                         testing::Values(Spoil::None, Spoil::PreauthFinal, Spoil::PreauthBit,
                                         Spoil::SigningKey),
                         [](const testing::TestParamInfo<Spoil> &i) {
                             switch (i.param) {
                             case Spoil::None:
                                 return std::string("nothing_spoilt");
                             case Spoil::PreauthFinal:
                                 return std::string("preauth_hash_with_final_reply");
                             case Spoil::PreauthBit:
                                 return std::string("preauth_hash_bit");
                             case Spoil::SigningKey:
                                 return std::string("signing_key");
                             }
                             return std::string("unknown");
                         });
