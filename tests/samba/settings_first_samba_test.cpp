// Settings given first thing in a process hold for the first connect, as a
// real server shows them: each case runs in a fresh child process whose
// first library call is the setter, then connects to Samba and checks the
// dialect, signing, read-ahead or reconnection it got. The parent starts
// Samba and never calls the library.
#include "samba.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fresh_process.h"
#include "vdsmb3c.h"

namespace {

// Checks that settings made before anything else in a process govern its first connect. The parent
// writes one file into two shares, then walks a table of cases. For each case a child applies the
// settings in table order, connects, runs the case's check against the live session and
// disconnects. Each step reports through a string: empty means success, and other text travels
// back to the parent as the failure message. A setting must therefore come before the connect, and
// a check before the disconnect.
const char *kName = "settings_first";
const char *kFile = "settings_first.bin";
// 1048576 bytes, well over the 500000 that the longest read asks for, so a short read cannot be
// blamed on the end of the file.
constexpr int kFileSize = 1 << 20;

// Cleared in the parent before any child starts, so that a value from the developer's shell cannot
// decide a case in place of its own settings.
const char *const kVars[] = {"VDSMB3C_READAHEAD", "VDSMB3C_RECONNECT", "VDSMB3C_DIALECTS",
                             "VDSMB3C_NOSIGN", "VDSMB3C_SIGN_CMAC", "VDSMB3C_TIMEOUT_MS"};

// Plain substring search: the parts passed in spell out quotes and colon, so they match only JSON
// written without a space after the colon.
bool has(const std::string &doc, const char *part) { return doc.find(part) != std::string::npos; }

struct pair {
    const char *name;
    const char *value;
};

struct samba_case {
    const char *what;
    std::vector<pair> set;
    // After the connect (as the test user) succeeded; "" or what went wrong.
    std::function<std::string(const vd3ct::Samba *)> check;
};

// Kills the smbd processes serving this program's connections and waits
// until they are gone.
void kill_serving(const vd3ct::Samba *s)
{
    // The list is taken once. A process that starts later, for example for a restored connection,
    // is neither killed nor waited for.
    std::vector<pid_t> kids = vd3ct::samba_children(s);
    for (pid_t p : kids)
        kill(p, SIGKILL);
    // At most 300 rounds of 10 ms, about 3 seconds; after that it returns even if a process is
    // still listed.
    for (int i = 0; i < 300; i++) {
        std::vector<pid_t> now = vd3ct::samba_children(s);
        bool alive = false;
        for (pid_t p : kids)
            alive |= std::find(now.begin(), now.end(), p) != now.end();
        if (!alive)
            return;
        usleep(10000);
    }
}

// The returned string tells only of a failed open. The byte count goes to got, which stays
// untouched when the open fails, so callers start it at 0 and compare it themselves.
std::string one_read(int len, int *got)
{
    int h = vdsmb3c_open("private", kFile);
    if (h <= 0)
        return std::string("open: ") + vdsmb3c_last_error();
    std::vector<char> b((size_t)len);
    *got = vdsmb3c_read_at(h, 0, b.data(), len);
    vdsmb3c_close(h);
    return "";
}

// Reads 4 KiB, kills the serving smbd, and reads 4 KiB further on: the
// second read's result, or 1 when the first failed. The cases run it with
// read-ahead off, so that the second read needs the server.
int read_across_a_kill(const vd3ct::Samba *s)
{
    int h = vdsmb3c_open("private", kFile);
    char b[4096];
    // 1 is neither the 4096 nor the network error that the two callers look for, so a failure
    // before the kill cannot pass as either outcome.
    if (h <= 0 || vdsmb3c_read_at(h, 0, b, sizeof b) != (int)sizeof b)
        return 1;
    kill_serving(s);
    // Bytes 8192 to 12287 lie inside the file and were not part of the first read, so a working
    // connection returns the full 4096.
    return vdsmb3c_read_at(h, 8192, b, sizeof b);
}

const std::vector<samba_case> &cases()
{
    // Built on the first call and kept until exit, so references to its entries stay valid.
    // Building it calls nothing in the library; the lambdas run only in the children.
    static const std::vector<samba_case> k = {
        {"dialect 3.0.2",
         {{"VDSMB3C_DIALECTS", "302"}},
         [](const vd3ct::Samba *) {
             std::string r = vdsmb3c_session_json();
             // On a mismatch the whole session document is returned, so the failure message shows
             // what was negotiated instead.
             return has(r, "\"dialect\":\"3.0.2\"") ? "" : r;
         }},
        {"dialects 2.x",
         {{"VDSMB3C_DIALECTS", "2"}},
         [](const vd3ct::Samba *) {
             std::string r = vdsmb3c_session_json();
             // The setting names the family only; the case passes when 2.1 is the member of it
             // that gets negotiated.
             return has(r, "\"dialect\":\"2.1\"") ? "" : r;
         }},
        {"signing on 3.0.2 by default",
         {{"VDSMB3C_DIALECTS", "302"}},
         [](const vd3ct::Samba *) {
             std::string r = vdsmb3c_session_json();
             return has(r, "\"signing\":true") ? "" : r;
         }},
        {"no signing unless required, on 3.0.2",
         {{"VDSMB3C_DIALECTS", "302"}, {"VDSMB3C_NOSIGN", "1"}},
         [](const vd3ct::Samba *) {
             std::string r = vdsmb3c_session_json();
             int got = 0;
             // The read shows that the server also accepts requests on the unsigned session,
             // beyond what the session document claims.
             std::string e = one_read(4096, &got);
             return has(r, "\"signing\":false") && e.empty() && got == 4096 ? "" : r + e;
         }},
        {"CMAC signing on 3.1.1",
         {{"VDSMB3C_SIGN_CMAC", "1"}},
         [](const vd3ct::Samba *) {
             std::string r = vdsmb3c_session_json();
             return has(r, "\"dialect\":\"3.1.1\"") && has(r, "\"sign_algo\":\"CMAC\"") ? "" : r;
         }},
        {"encrypted share on 3.1.1 with CMAC signing",
         {{"VDSMB3C_SIGN_CMAC", "1"}},
         [](const vd3ct::Samba *) {
             // The file on the encrypted share is opened before the session document is fetched,
             // so the document describes the session after that share came into use.
             int h = vdsmb3c_open("secure", kFile);
             if (h <= 0)
                 return std::string("open: ") + vdsmb3c_last_error();
             std::string r = vdsmb3c_session_json();
             return has(r, "\"encrypted\":true") ? std::string() : r;
         }},
        {"read-ahead off: the call still asks for all it was asked, nothing ahead",
         {{"VDSMB3C_READAHEAD", "0"}},
         [](const vd3ct::Samba *) {
             int got = 0;
             std::string e = one_read(500000, &got);
             // Fetched after the read so that the counters include it. The read leaves 548576
             // bytes of the file unread, which read-ahead could have fetched; a count of 0 shows
             // that it did not.
             std::string r = vdsmb3c_session_json();
             return e.empty() && got == 500000 && has(r, "\"readahead_bound\":0") &&
                            has(r, "\"readahead_fetched\":0")
                        ? ""
                        : e + " got " + std::to_string(got) + " " + r;
         }},
        {"read-ahead on: the whole range in one call",
         {{"VDSMB3C_READAHEAD", "4194304"}},
         [](const vd3ct::Samba *) {
             int got = 0;
             std::string e = one_read(500000, &got);
             std::string r = vdsmb3c_session_json();
             return e.empty() && got == 500000 && has(r, "\"readahead_bound\":4194304")
                        ? ""
                        : e + " got " + std::to_string(got) + " " + r;
         }},
        {"reconnection on: a read after the server process died is restored",
         {{"VDSMB3C_RECONNECT", "1"}, {"VDSMB3C_READAHEAD", "0"}},
         [](const vd3ct::Samba *s) {
             int got = read_across_a_kill(s);
             return got == 4096 ? std::string()
                                         : "restored read: " + std::string(vdsmb3c_last_error());
         }},
        {"reconnection off: the read after the server process died fails",
         {{"VDSMB3C_RECONNECT", "0"}, {"VDSMB3C_READAHEAD", "0"}},
         [](const vd3ct::Samba *s) {
             int got = read_across_a_kill(s);
             // Only the network error passes: 4096 would mean the connection was restored, 1 that
             // the first read already failed.
             return got == VDSMB3C_E_NETWORK ? std::string()
                                             : "got " + std::to_string(got) + " " +
                                                   vdsmb3c_last_error();
         }},
    };
    return k;
}

TEST(SettingsFirstSamba, EachSettingHoldsForTheFirstConnect)
{
    for (const char *v : kVars)
        unsetenv(v);
    std::string why;
    const vd3ct::Samba *s = vd3ct::samba_instance(kName, "", &why);
    ASSERT_NE(s, nullptr) << why;
    for (const char *share : {"private", "secure"}) {
        // The file is written straight into the share's directory on disk, so the parent needs no
        // library call to prepare it.
        std::string path = s->share_dir(share) + "/" + kFile;
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        std::vector<char> data(kFileSize, 'x');
        ASSERT_EQ(data.size(), fwrite(data.data(), 1, data.size(), f));
        fclose(f);
    }
    for (const samba_case &c : cases()) {
        SCOPED_TRACE(c.what);
        // The lambda refers to the table entry and the Samba instance, both set up in the parent
        // before the child starts.
        std::string got = vd3ct::in_fresh_process([&c, s] {
            for (const pair &p : c.set)
                if (vdsmb3c_setting_set(p.name, p.value) != 0)
                    return std::string("set ") + p.name + ": " + vdsmb3c_last_error();
            if (vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(),
                                vd3ct::samba_password()) != 0)
                return std::string("connect: ") + vdsmb3c_last_error();
            // The result is kept before the disconnect, since the check asks the live session and
            // the library's last error.
            std::string bad = c.check(s);
            vdsmb3c_disconnect();
            return bad;
        });
        // A non-fatal check, so one failing case does not keep the later ones from running.
        EXPECT_EQ(got, "") << s->log_tail(1500);
    }
}

} // namespace
