// Settings given first thing in a process hold for the first connect: each
// case runs in a fresh child process whose first library call is the
// setter, then connects to the in-process fake server (or to a host that
// never answers) and checks what the setting changed. The parent never
// calls the library, so the default session is as a host program finds it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fresh_process.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"

namespace {

const char *kTree = R"({
  "users": [{"name": "alice", "pass": "s3cret"}],
  "guest": true,
  "dialect_3": 311,
  "shares": [{"name": "Media", "root": [{"name": "a.bin", "size": 2000000}]}]
})";

const char *const kVars[] = {
    "VDSMB3C_TIMEOUT_MS", "VDSMB3C_READAHEAD",   "VDSMB3C_RECONNECT",    "VDSMB3C_RECONNECT_MS",
    "VDSMB3C_DIALECTS",   "VDSMB3C_MIN_DIALECT", "VDSMB3C_NETNAME",      "VDSMB3C_SIGN_CMAC",
    "VDSMB3C_NOSIGN",     "VDSMB3C_KEYEXCH",     "VDSMB3C_NTLM_LEGACY",  "VDSMB3C_PREAUTH_FINAL",
    "VDSMB3C_TRACE",      "VDSMB3C_INSECURE_GUEST",
};

long long now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000ll + t.tv_nsec / 1000000;
}

std::string report() { return vdsmb3c_session_json(); }

bool has(const std::string &doc, const char *part) { return doc.find(part) != std::string::npos; }

// Connects the default session to the fake server as alice.
std::string connect_fake()
{
    if (vdsmb3c_use_fake(kTree) != 0)
        return std::string("use_fake: ") + vdsmb3c_last_error();
    if (vdsmb3c_connect("fake", 0, "", "alice", "s3cret") != 0)
        return std::string("connect: ") + vdsmb3c_last_error();
    return "";
}

struct pair {
    const char *name;
    const char *value;
};

struct fake_case {
    const char *what;
    std::vector<pair> set;                       // given first thing, in order
    std::function<std::string(int rc)> check;    // after connect_fake (rc: its result)
};

std::string expect(bool ok, const std::string &what) { return ok ? "" : what; }

vd3c_session *ses0() { return vd3c_session_peek(0); }

const std::vector<fake_case> &fake_cases()
{
    static const std::vector<fake_case> k = {
        {"no setting: 3.1.1 with GMAC, read-ahead 16 MiB, reconnection armed",
         {},
         [](int rc) {
             std::string r = report();
             return expect(rc == 0 && has(r, "\"dialect\":\"3.1.1\"") &&
                               has(r, "\"sign_algo\":\"GMAC\"") &&
                               has(r, "\"readahead_bound\":16777216") && vd3c_rc_armed(ses0()),
                           "defaults: " + r);
         }},
        {"read-ahead off",
         {{"VDSMB3C_READAHEAD", "0"}},
         [](int rc) {
             std::string r = report();
             return expect(rc == 0 && has(r, "\"readahead_bound\":0"), r);
         }},
        {"read-ahead 1 MiB",
         {{"VDSMB3C_READAHEAD", "1048576"}},
         [](int rc) {
             std::string r = report();
             return expect(rc == 0 && has(r, "\"readahead_bound\":1048576"), r);
         }},
        {"dialect 3.0.2",
         {{"VDSMB3C_DIALECTS", "302"}},
         [](int rc) {
             std::string r = report();
             return expect(rc == 0 && has(r, "\"dialect\":\"3.0.2\""), r);
         }},
        {"CMAC signing on 3.1.1",
         {{"VDSMB3C_SIGN_CMAC", "1"}},
         [](int rc) {
             std::string r = report();
             return expect(rc == 0 && has(r, "\"sign_algo\":\"CMAC\""), r);
         }},
        {"no signing unless required, on 3.0.2",
         {{"VDSMB3C_DIALECTS", "302"}, {"VDSMB3C_NOSIGN", "1"}},
         [](int rc) {
             std::string r = report();
             return expect(rc == 0 && has(r, "\"signing\":false"), r);
         }},
        {"preauth hash over the final reply breaks a 3.1.1 user logon",
         {{"VDSMB3C_PREAUTH_FINAL", "1"}},
         [](int rc) { return expect(rc != 0, "the logon succeeded"); }},
        {"reconnection off",
         {{"VDSMB3C_RECONNECT", "0"}},
         [](int rc) { return expect(rc == 0 && !vd3c_rc_armed(ses0()), "reconnection armed"); }},
        {"reconnection budget",
         {{"VDSMB3C_RECONNECT_MS", "1234"}},
         [](int rc) { return expect(rc == 0 && ses0()->set.reconnect_ms == 1234, "budget"); }},
        {"minimum dialect",
         {{"VDSMB3C_MIN_DIALECT", "3.0.2"}},
         [](int rc) { return expect(rc == 0 && ses0()->set.min_dialect == 0x0302, "min"); }},
        {"network name",
         {{"VDSMB3C_NETNAME", "srv.example"}},
         [](int rc) {
             return expect(rc == 0 && strcmp(ses0()->set.netname, "srv.example") == 0, "netname");
         }},
        {"historical NTLM messages",
         {{"VDSMB3C_NTLM_LEGACY", "1"}},
         [](int rc) { return expect(rc == 0 && ses0()->set.ntlm_legacy == 1, "legacy"); }},
        {"NTLM key exchange",
         {{"VDSMB3C_KEYEXCH", "1"}},
         [](int rc) { return expect(rc == 0 && ses0()->set.keyexch == 1, "keyexch"); }},
        {"insecure guest",
         {{"VDSMB3C_INSECURE_GUEST", "1"}},
         [](int rc) { return expect(rc == 0 && ses0()->s.insecure_guest == 1, "insecure guest"); }},
    };
    return k;
}

class SettingsFirst : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char *v : kVars)
            unsetenv(v);
    }
};

TEST_F(SettingsFirst, EachSettingHoldsForTheFirstConnectAgainstTheFake)
{
    for (const fake_case &c : fake_cases()) {
        SCOPED_TRACE(c.what);
        std::string why = vd3ct::in_fresh_process([&c] {
            for (const pair &p : c.set)
                if (vdsmb3c_setting_set(p.name, p.value) != 0)
                    return std::string("set ") + p.name + ": " + vdsmb3c_last_error();
            std::string e = connect_fake();
            std::string bad = c.check(e.empty() ? 0 : -1);
            return bad.empty() ? bad : bad + " " + e;
        });
        EXPECT_EQ(why, "");
    }
}

// The trace switch holds at once: the connect's trace lines go to standard
// error, which the child sends to a file.
TEST_F(SettingsFirst, TraceHoldsFromTheFirstCall)
{
    for (const char *value : {"1", "0"}) {
        SCOPED_TRACE(value);
        std::string why = vd3ct::in_fresh_process([value] {
            char path[] = "/tmp/vd3c_trace_XXXXXX";
            int fd = mkstemp(path);
            if (fd < 0 || dup2(fd, 2) < 0)
                return std::string("no trace file");
            unlink(path);
            if (strcmp(value, "0") == 0)
                setenv("VDSMB3C_TRACE", "1", 1); // the setter overrides the environment
            if (vdsmb3c_setting_set("VDSMB3C_TRACE", value) != 0)
                return std::string(vdsmb3c_last_error());
            std::string e = connect_fake();
            if (!e.empty())
                return e;
            off_t n = lseek(fd, 0, SEEK_END);
            bool want = value[0] == '1';
            return expect((n > 0) == want, "trace bytes: " + std::to_string((long long)n));
        });
        EXPECT_EQ(why, "");
    }
}

// The default session's time-out set before the first connect holds (it
// was lost: the first call's initialisation reset it to 30 s).
TEST_F(SettingsFirst, TimeOutSetFirstHoldsOnTheDefaultSession)
{
    int port = 0;
    int ls = vd3ct::loopback_listener(&port);
    ASSERT_GE(ls, 0);
    const struct {
        const char *what;
        int (*set)();
    } cases[] = {
        {"vdsmb3c_set_timeout", [] { return vdsmb3c_set_timeout(2000); }},
        {"vdsmb3c_setting_set", [] { return vdsmb3c_setting_set("VDSMB3C_TIMEOUT_MS", "2000"); }},
        {"on a new session",
         [] {
             int id = vdsmb3c_session_new();
             return id > 0 && vdsmb3c_session_select(id) == 0 ? vdsmb3c_set_timeout(2000) : -1;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string why = vd3ct::in_fresh_process([&c, port] {
            if (c.set() != 0)
                return std::string("set: ") + vdsmb3c_last_error();
            long long t0 = now_ms();
            int rc = vdsmb3c_connect("127.0.0.1", port, "", "u", "p");
            long long took = now_ms() - t0;
            return expect(rc == VDSMB3C_E_NETWORK && took >= 1500 && took < 10000,
                          "rc " + std::to_string(rc) + " after " + std::to_string(took) +
                              " ms: " + vdsmb3c_last_error());
        });
        EXPECT_EQ(why, "");
    }
    close(ls);
}

// Read back, the environment as the default, refusals, sessions apart.
TEST_F(SettingsFirst, GetSetEnvironmentAndRefusals)
{
    std::string why = vd3ct::in_fresh_process([] {
        setenv("VDSMB3C_READAHEAD", "4096", 1);
        char buf[64];
        std::string bad;
        if (vdsmb3c_setting_get("VDSMB3C_READAHEAD", buf, sizeof buf) != 4 || strcmp(buf, "4096"))
            bad += " env-default";
        if (vdsmb3c_setting_set("VDSMB3C_READAHEAD", "8192") != 0 ||
            vdsmb3c_setting_get("VDSMB3C_READAHEAD", buf, sizeof buf) != 4 || strcmp(buf, "8192"))
            bad += " set";
        if (vdsmb3c_setting_get("VDSMB3C_READAHEAD", buf, 4) != VDSMB3C_E_BUFFER)
            bad += " small-buffer";
        const pair refused[] = {{"VDSMB3C_NOPE", "1"},       {nullptr, "1"},
                                {"VDSMB3C_READAHEAD", "-1"}, {"VDSMB3C_READAHEAD", "12k"},
                                {"VDSMB3C_DIALECTS", "4"},   {"VDSMB3C_MIN_DIALECT", "9"},
                                {"VDSMB3C_RECONNECT", "yes"}, {"VDSMB3C_TIMEOUT_MS", "99"},
                                {"VDSMB3C_NOSIGN", "on"}};
        for (const pair &p : refused)
            if (vdsmb3c_setting_set(p.name, p.value) != VDSMB3C_E_INVALID ||
                vdsmb3c_last_code() != VDSMB3C_E_INVALID)
                bad += std::string(" accepted:") + (p.name ? p.name : "NULL") + "=" + p.value;
        if (vdsmb3c_setting_get("VDSMB3C_READAHEAD", buf, sizeof buf) != 4 || strcmp(buf, "8192"))
            bad += " refused-changed";
        // Another session starts from the environment, not from session 0.
        int id = vdsmb3c_session_new();
        if (id <= 0 || vdsmb3c_session_select(id) != 0 ||
            vdsmb3c_setting_get("VDSMB3C_READAHEAD", buf, sizeof buf) != 4 || strcmp(buf, "4096"))
            bad += " session-apart";
        (void)vdsmb3c_session_select(0);
        // NULL gives it back to the environment; the connect then reads it.
        if (vdsmb3c_setting_set("VDSMB3C_READAHEAD", nullptr) != 0)
            bad += " unset";
        std::string e = connect_fake();
        if (!e.empty() || !has(report(), "\"readahead_bound\":4096"))
            bad += " env-at-connect " + e + report();
        return bad;
    });
    EXPECT_EQ(why, "");
}

} // namespace
