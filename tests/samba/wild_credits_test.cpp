// Requests as a Windows client sends them, against Samba: the NTLM logon
// names this machine's workstation (seen in Samba's authentication log) and
// still succeeds over NTLMv2 with and without VDSMB3C_WORKSTATION; with
// VDSMB3C_CREDIT_WINDOW, non-READ requests ask for more credits than they
// spend so the window grows (MS-SMB2 3.2.4.1.2); and a server (here a relay rewriting CreditResponse)
// granting no credit or 65535 on every reply is bounded.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "relay.h"
#include "samba.h"
#include "session_ref.h"
#include "vd3c_sess/exchange.h"
#include "vd3c_sess/inflight.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"

namespace {

using vd3ct::Relay;

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string pattern(size_t n)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 131 + (i >> 11)) & 0xFF);
    return s;
}

// Reads the whole file through the handle in 64 KiB calls.
std::string read_all(int h, size_t n)
{
    std::string got(n, 0);
    size_t at = 0;
    while (at < n) {
        long long r = vdsmb3c_read_at(h, (long long)at, &got[at], n - at > 65536 ? 65536 : n - at);
        if (r <= 0)
            break;
        at += (size_t)r;
    }
    got.resize(at);
    return got;
}

// Samba's authentication audit names the workstation of every NTLM logon
// ("workstation [NAME]"); the logon succeeds whichever name is sent.
TEST(SambaWildCredits, LogonNamesTheWorkstation)
{
    std::string why;
    const vd3ct::Samba *s = vd3ct::samba_instance("auth-audit", "log level = 1 auth_audit:3\n", &why);
    ASSERT_TRUE(s) << why;
    char own[16];
    vd3c_ntlm_workstation(nullptr, own);
    struct Row {
        const char *label;
        const char *env;    // VDSMB3C_WORKSTATION
        const char *setter; // vdsmb3c_setting_set
        std::string want;
    } rows[] = {
        {"the host name's", nullptr, nullptr, own},
        {"from the environment", "media-box", nullptr, "MEDIA-BOX"},
        {"from the setter", "media-box", "player_7", "PLAYER_7"},
        {"not a NetBIOS name: the host name's", "not a name", nullptr, own},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        if (row.env)
            setenv("VDSMB3C_WORKSTATION", row.env, 1);
        else
            unsetenv("VDSMB3C_WORKSTATION");
        ASSERT_EQ(vdsmb3c_setting_set("VDSMB3C_WORKSTATION", row.setter), 0) << vdsmb3c_last_error();
        size_t before = file_text(s->log_path).size();
        ASSERT_EQ(vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(), vd3ct::samba_password()), 0)
            << vdsmb3c_last_error() << s->log_tail();
        EXPECT_GE(vdsmb3c_list("private", ""), 0) << vdsmb3c_last_error();
        EXPECT_EQ(vd3ct_ses()->s.guest_session, 0);
        vdsmb3c_disconnect();
        std::string log;
        for (int i = 0; i < 50; i++) { // the audit line may be written a moment later
            log = file_text(s->log_path).substr(before);
            if (log.find("workstation [") != std::string::npos)
                break;
            usleep(20000);
        }
        EXPECT_NE(log.find("workstation [" + row.want + "]"), std::string::npos) << log;
        EXPECT_NE(log.find("[NTLMv2]"), std::string::npos) << log;
        EXPECT_EQ(log.find(vd3ct::samba_password()), std::string::npos);
    }
    EXPECT_EQ(vdsmb3c_setting_set("VDSMB3C_WORKSTATION", "sixteen-bytes-xx"), VDSMB3C_E_INVALID);
    ASSERT_EQ(vdsmb3c_setting_set("VDSMB3C_WORKSTATION", nullptr), 0);
    unsetenv("VDSMB3C_WORKSTATION");
}

// Credits held: free now and asked for by the requests in flight.
unsigned long long credits_held(vd3c_session *ses)
{
    unsigned long long n = vd3c_credits_free(ses);
    for (int i = 0; i < ses->conn.n_flights; i++)
        if (ses->conn.flights[i].used)
            n += ses->conn.flights[i].s.requested;
    return n;
}

// With VDSMB3C_CREDIT_WINDOW=128 Samba grants what is asked: from the one
// credit of a new connection the window reaches 128 within the logon and a
// few calls, on a signed and an encrypted share; a 4 MiB file then reads
// byte-exact. Without it each request asks for what it spends and the
// window stays as Samba leaves it.
TEST(SambaWildCredits, WindowGrowsOnNonReadRequests)
{
    std::string why;
    const vd3ct::Samba *s = vd3ct::samba_default(&why);
    ASSERT_TRUE(s) << why;
    const std::string data = pattern(4u << 20);
    {
        unsetenv("VDSMB3C_CREDIT_WINDOW");
        ASSERT_EQ(vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(), vd3ct::samba_password()), 0)
            << vdsmb3c_last_error();
        ASSERT_GE(vdsmb3c_shares(), 1) << vdsmb3c_last_error();
        EXPECT_LT(credits_held(vd3ct_ses()), 8u);
        vdsmb3c_disconnect();
    }
    setenv("VDSMB3C_CREDIT_WINDOW", "128", 1);
    for (const char *share : {"private", "secure"}) {
        SCOPED_TRACE(share);
        std::ofstream(s->share_dir(share) + "/credits.bin", std::ios::binary) << data;
        ASSERT_EQ(vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(), vd3ct::samba_password()), 0)
            << vdsmb3c_last_error();
        std::vector<unsigned long long> seen = {credits_held(vd3ct_ses())};
        ASSERT_GE(vdsmb3c_shares(), 1) << vdsmb3c_last_error();
        seen.push_back(credits_held(vd3ct_ses()));
        ASSERT_GE(vdsmb3c_list(share, ""), 1) << vdsmb3c_last_error();
        seen.push_back(credits_held(vd3ct_ses()));
        // The logon's three requests already asked for more than one credit.
        EXPECT_GT(seen[0], 1u);
        EXPECT_GE(seen.back(), kCreditsWanted);
        for (size_t i = 1; i < seen.size(); i++)
            EXPECT_GE(seen[i], seen[i - 1]);
        int h = vdsmb3c_open(share, "credits.bin");
        ASSERT_GT(h, 0) << vdsmb3c_last_error();
        EXPECT_TRUE(read_all(h, data.size()) == data);
        vdsmb3c_close(h);
        EXPECT_LE(vd3c_credits_free(vd3ct_ses()), kCreditsHeldMax);
        vdsmb3c_disconnect();
    }
    unsetenv("VDSMB3C_CREDIT_WINDOW");
}

// A relay rewrites the CreditResponse of every reply of a guest session
// (unsigned, so the edit cannot be seen). 0: the logon ends at once with a
// message that says so. 65535: the client books at most kCreditsHeldMax,
// and then asks for no more (it believes it holds them) while Samba's own
// window stays at the one credit per request it grants, so the first
// request beyond that window ends the connection (MS-SMB2 3.3.5.2.3): the
// call fails at once, and the next connect without the relay works.
TEST(SambaWildCredits, ZeroOrHugeGrantsAreBounded)
{
    std::string why;
    const vd3ct::Samba *s = vd3ct::samba_default(&why);
    ASSERT_TRUE(s) << why;
    setenv("VDSMB3C_RECONNECT", "0", 1);
    setenv("VDSMB3C_CREDIT_WINDOW", "128", 1);
    for (int grant : {0, 0xFFFF}) {
        SCOPED_TRACE(grant);
        Relay relay(s->port);
        ASSERT_NE(relay.port(), 0) << relay.error();
        Relay::Rule r;
        r.action = Relay::Action::EditReply;
        r.flags_clear = 0;
        r.times = -1;
        r.credit_response = grant;
        int rule = relay.add(r);
        auto t0 = std::chrono::steady_clock::now();
        int rc = vdsmb3c_connect("127.0.0.1", relay.port(), "", "", "");
        if (grant == 0) {
            EXPECT_EQ(rc, VDSMB3C_E_NETWORK);
            EXPECT_NE(std::string(vdsmb3c_last_error()).find("granted no credit for MessageId 1"),
                      std::string::npos)
                << vdsmb3c_last_error();
        } else {
            ASSERT_EQ(rc, 0) << vdsmb3c_last_error();
            EXPECT_EQ(vd3c_credits_free(vd3ct_ses()), kCreditsHeldMax);
            rc = vdsmb3c_list("public", "");
            EXPECT_TRUE(rc >= 0 || rc == VDSMB3C_E_NETWORK) << rc << " " << vdsmb3c_last_error();
            EXPECT_LE(vd3c_credits_free(vd3ct_ses()), kCreditsHeldMax);
        }
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(took, 5.0);
        EXPECT_GE(relay.fired(rule), 1);
        vdsmb3c_disconnect();
    }
    unsetenv("VDSMB3C_RECONNECT");
    unsetenv("VDSMB3C_CREDIT_WINDOW");
    ASSERT_EQ(vdsmb3c_connect("127.0.0.1", s->port, "", "", ""), 0) << vdsmb3c_last_error();
    EXPECT_GE(vdsmb3c_list("public", ""), 0) << vdsmb3c_last_error();
    vdsmb3c_disconnect();
}

} // namespace
