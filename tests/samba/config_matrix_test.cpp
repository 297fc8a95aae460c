// Server configurations that NAS boxes and Windows policies use, each on a
// private Samba instance: restricted encryption and signing algorithms
// (global and on one share), dialect ceilings and floors, encryption
// desired. For each: connect, list, read a file byte-exact, disconnect; the
// session report names what was negotiated, and Samba's log (read at a level
// that shows refused requests) holds no refusal of the client's requests.
#include "command_output.h"
#include "samba.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"
#include "session_ref.h"

namespace {

// The strings are compared as they stand with the client's session report; samba_protocol and
// samba_signing turn two of them into the spellings smbstatus uses.
struct Row {
    const char *name;  // instance name
    const char *extra; // [global] lines
    const char *share; // share the client reads from
    const char *dialect;
    const char *sign_algo;
    const char *cipher;
    // True when either the whole session or only this share's tree is encrypted, so cipher can
    // name a negotiated algorithm while this is false, as in the sign-* rows.
    bool encrypted; // the share's (or the session's) traffic is sealed
};

// "log level = 3" shows every refused SMB2 request (smbd_smb2_request_error).
#define LOG3 "log level = 3\n"

// The share matters as much as the [global] lines: max-smb3-00 and max-smb3-02 expect the same
// signing and cipher, but only the second reads from "secure" and so expects sealed traffic. The
// 2.x rows expect the cipher "none".
const Row kRows[] = {
    {"enc-ccm-all", LOG3 "server smb3 encryption algorithms = AES-128-CCM\nserver smb encrypt = required\n",
     "private", "3.1.1", "GMAC", "AES-128-CCM", true},
    {"enc-ccm-share", LOG3 "server smb3 encryption algorithms = AES-128-CCM\n", "secure", "3.1.1",
     "GMAC", "AES-128-CCM", true},
    {"enc-gcm-share", LOG3 "server smb3 encryption algorithms = AES-128-GCM\n", "secure", "3.1.1",
     "GMAC", "AES-128-GCM", true},
    {"enc-gcm256-all", LOG3 "server smb3 encryption algorithms = AES-256-GCM\nserver smb encrypt = required\n",
     "private", "3.1.1", "GMAC", "AES-256-GCM", true},
    {"enc-gcm256-share", LOG3 "server smb3 encryption algorithms = AES-256-GCM\n", "secure", "3.1.1",
     "GMAC", "AES-256-GCM", true},
    {"enc-ccm256-all", LOG3 "server smb3 encryption algorithms = AES-256-CCM\nserver smb encrypt = required\n",
     "private", "3.1.1", "GMAC", "AES-256-CCM", true},
    {"enc-ccm256-share", LOG3 "server smb3 encryption algorithms = AES-256-CCM\n", "secure", "3.1.1",
     "GMAC", "AES-256-CCM", true},
    {"sign-hmac", LOG3 "server smb3 signing algorithms = HMAC-SHA256\n", "private", "3.1.1", "HMAC",
     "AES-128-GCM", false},
    {"sign-cmac", LOG3 "server smb3 signing algorithms = AES-128-CMAC\n", "private", "3.1.1", "CMAC",
     "AES-128-GCM", false},
    {"sign-gmac", LOG3 "server smb3 signing algorithms = AES-128-GMAC\n", "private", "3.1.1", "GMAC",
     "AES-128-GCM", false},
    {"max-smb2-02", LOG3 "server max protocol = SMB2_02\n", "private", "2.0.2", "HMAC", "none", false},
    {"max-smb2-10", LOG3 "server max protocol = SMB2_10\n", "private", "2.1", "HMAC", "none", false},
    {"max-smb3-00", LOG3 "server max protocol = SMB3_00\n", "private", "3.0", "CMAC", "AES-128-CCM",
     false},
    {"max-smb3-02", LOG3 "server max protocol = SMB3_02\n", "secure", "3.0.2", "CMAC", "AES-128-CCM",
     true},
    {"min-smb3-11", LOG3 "server min protocol = SMB3_11\n", "secure", "3.1.1", "GMAC", "AES-128-GCM",
     true},
    {"enc-desired", LOG3 "server smb encrypt = desired\n", "private", "3.1.1", "GMAC", "AES-128-GCM",
     true},
};

// Picks one flat value out of the report by text search, without parsing JSON. The value ends at
// the next comma or closing brace, so it must contain neither. For example, "dialect":"3.1.1",
// gives 3.1.1. A missing name gives an empty string, which equals no expected value in kRows.
std::string member(const std::string &rep, const char *name)
{
    std::string key = std::string("\"") + name + "\":";
    size_t at = rep.find(key);
    if (at == std::string::npos)
        return "";
    // The key holds no comma or brace, so searching from its start is enough. If neither follows,
    // end is npos and substr clamps the huge count to the end of the report.
    size_t end = rep.find_first_of(",}", at);
    std::string v = rep.substr(at + key.size(), end - at - key.size());
    // Only quoted values lose their first and last character; numbers pass through unchanged.
    if (v.size() >= 2 && v.front() == '"')
        v = v.substr(1, v.size() - 2);
    return v;
}

// Binary mode keeps every byte, so the size of the result can serve as an offset into the file. A
// file that cannot be opened gives an empty string.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Lines of smbd's log from offset `from` that report a refused request,
// leaving out the ends of listings and of files, which are answers.
std::vector<std::string> refusals(const std::string &log, size_t from)
{
    std::vector<std::string> out;
    // The offset is clamped because substr throws when it starts past the end; a log shorter than
    // the offset gives no lines.
    std::istringstream in(log.substr(from < log.size() ? from : log.size()));
    std::string line;
    while (std::getline(in, line)) {
        // A line counts only if it carries one of these two markers; other log lines may mention a
        // status without being the answer to a request.
        if (line.find("smbd_smb2_request_error_ex") == std::string::npos &&
            line.find("SMB2_OP_") == std::string::npos)
            continue;
        // MORE_PROCESSING_REQUIRED is the normal intermediate answer of a logon that takes several
        // round trips, so it is no refusal either.
        if (line.find("NT_STATUS_NO_MORE_FILES") != std::string::npos ||
            line.find("NT_STATUS_END_OF_FILE") != std::string::npos ||
            line.find("STATUS_MORE_PROCESSING_REQUIRED") != std::string::npos ||
            line.find("NT_STATUS_OK") != std::string::npos)
            continue;
        if (line.find("NT_STATUS_") != std::string::npos)
            out.push_back(line);
    }
    return out;
}

// The line of `smbstatus -b` for the user's session.
std::string smbstatus_line(const vd3ct::Samba &s, const std::string &user)
{
    // The single quotes keep a base path with spaces as one shell argument.
    std::string out = vd3ct::command_output("smbstatus -s '" + s.base + "/smb.conf' -b 2>/dev/null");
    std::istringstream in(out);
    std::string line;
    // The spaces on both sides stop a user name from matching inside a longer word. Without a
    // match the whole output is returned, so that the caller's failure messages show it.
    while (std::getline(in, line))
        if (line.find(" " + user + " ") != std::string::npos)
            return line;
    return out;
}

// Any value not listed falls through to SMB2_02, so a new dialect in kRows needs its own branch
// here.
std::string samba_protocol(const std::string &d)
{
    return d == "3.1.1"   ? "SMB3_11"
           : d == "3.0.2" ? "SMB3_02"
           : d == "3.0"   ? "SMB3_00"
           : d == "2.1"   ? "SMB2_10"
                          : "SMB2_02";
}

// HMAC is the fallback, so a new signing name in kRows needs a branch here too.
std::string samba_signing(const std::string &a)
{
    return a == "GMAC" ? "AES-128-GMAC" : a == "CMAC" ? "AES-128-CMAC" : "HMAC-SHA256";
}

class ConfigMatrix : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        // Values inherited from the shell could change what the client offers, and the row would
        // then no longer test the server's setting alone.
        for (const char *k : {"VDSMB3C_DIALECTS", "VDSMB3C_MIN_DIALECT", "VDSMB3C_NOSIGN",
                              "VDSMB3C_SIGN_CMAC"})
            unsetenv(k);
    }
};

TEST_P(ConfigMatrix, ConnectListReadDisconnect)
{
    const Row &row = GetParam();
    std::string why;
    const vd3ct::Samba *s = vd3ct::samba_instance(row.name, row.extra, &why);
    ASSERT_NE(s, nullptr) << why;
    std::string content;
    // 7 and 26 have no common factor, so the letters (a, h, o, v, c, ...) repeat only every 26
    // bytes, and data shifted by any other distance shows up as a difference. 70000 bytes also
    // pass the 64 KiB mark.
    for (int i = 0; i < 70000; i++)
        content += (char)('a' + (i * 7) % 26);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the client opens it.
    std::ofstream(s->share_dir(row.share) + "/matrix.bin", std::ios::binary) << content;

    // Taken before connecting, so that refusals() looks only at lines logged from this session on.
    size_t log_from = read_file(s->log_path).size();
    ASSERT_EQ(vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(),
                              vd3ct::samba_password()),
              0)
        << vdsmb3c_last_error() << "\n" << s->log_tail();
    int n = vdsmb3c_list(row.share, "");
    ASSERT_GE(n, 1) << vdsmb3c_last_error() << "\n" << s->log_tail();
    int h = vdsmb3c_open(row.share, "matrix.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    std::string got(content.size(), '\0');
    ASSERT_EQ(vdsmb3c_read_full(h, 0, &got[0], (long long)got.size()), (long long)got.size())
        << vdsmb3c_last_error();
    // Comparing inside EXPECT_TRUE keeps 70000 bytes out of the failure text.
    EXPECT_TRUE(got == content) << "bytes differ";
    char small[1000];
    // The range 65000 to 65999 crosses offset 65536, with 536 bytes before it and 464 after, and
    // ends inside the file.
    ASSERT_EQ(vdsmb3c_read_at(h, 65000, small, (int)sizeof small), (int)sizeof small)
        << vdsmb3c_last_error();
    EXPECT_EQ(std::string(small, sizeof small), content.substr(65000, sizeof small));

    // The report, the tree table and smbstatus all describe a live session, so these checks must
    // come before the disconnect.
    std::string rep = vdsmb3c_session_json();
    EXPECT_EQ(member(rep, "dialect"), row.dialect) << rep;
    EXPECT_EQ(member(rep, "sign_algo"), row.sign_algo) << rep;
    EXPECT_EQ(member(rep, "cipher"), row.cipher) << rep;
    bool sealed = vd3ct_ses()->s.encrypt_on != 0;
    // With encryption on one share only, the flag sits on that share's tree, not on the session;
    // unused slots are skipped before their names are looked at.
    for (int i = 0; i < VD3C_MAX_TREES; i++)
        if (vd3ct_ses()->s.trees[i].used &&
            vd3c_casecmp(vd3ct_ses()->s.trees[i].name, row.share) == 0)
            sealed = sealed || vd3ct_ses()->s.trees[i].encrypt;
    EXPECT_EQ(sealed, row.encrypted) << rep;
    // What Samba itself says of this session (smbstatus -b): protocol,
    // encryption ("partial(...)" for one share) and signing algorithm.
    {
        std::string out = smbstatus_line(*s, vd3ct::samba_user());
        std::istringstream in(out);
        // Extraction splits at blanks, and the machine column prints as two words, the name and
        // the address in parentheses, hence ipport. The order of these variables must follow the
        // columns.
        std::string pid, user, group, machine, ipport, proto, enc, sign;
        in >> pid >> user >> group >> machine >> ipport >> proto >> enc >> sign;
        EXPECT_EQ(proto, samba_protocol(row.dialect)) << out;
        if (row.encrypted)
            EXPECT_NE(enc.find(row.cipher), std::string::npos) << out;
        else
            EXPECT_EQ(enc, "-") << out;
        EXPECT_EQ(sign, samba_signing(row.sign_algo)) << out;
    }
    // Both calls come before the log is read, so that a refused request of the teardown is found
    // as well.
    vdsmb3c_close(h);
    vdsmb3c_disconnect();

    // Samba logs the refusal of any request of ours (a TREE_DISCONNECT sent
    // in clear on an encrypted share, say).
    std::vector<std::string> bad = refusals(read_file(s->log_path), log_from);
    // At 2.0.2 Samba answers the negotiate validation with FILE_CLOSED, in a
    // signed reply: the session then stays unverified, as documented.
    if (std::string(row.dialect) == "2.0.2")
        bad.erase(std::remove_if(bad.begin(), bad.end(),
                                 [](const std::string &l) {
                                     // Both texts must be on the same line, so FILE_CLOSED in
                                     // answer to any other request still fails the row.
                                     return l.find("NT_STATUS_FILE_CLOSED") != std::string::npos &&
                                            l.find("smb2_ioctl") != std::string::npos;
                                 }),
                  bad.end());
    std::string all;
    for (const std::string &l : bad)
        all += l + "\n";
    EXPECT_TRUE(bad.empty()) << all;
}

INSTANTIATE_TEST_SUITE_P(Samba, ConfigMatrix, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &i) {
                             // GoogleTest allows only letters, digits and underscores in parameter
                             // names, so enc-ccm-all becomes enc_ccm_all.
                             std::string n = i.param.name;
                             for (char &c : n)
                                 if (c == '-')
                                     c = '_';
                             return n;
                         });

} // namespace

namespace {

// Frames of a VDSMB3C_DUMP file (each NBSS framed).
std::vector<std::string> dump_frames(const std::string &path)
{
    std::string d = read_file(path);
    std::vector<std::string> out;
    size_t at = 0;
    while (at + 4 <= d.size()) {
        // The length is the three bytes after the type byte, high byte first: 00 00 01 2C is 300,
        // and the next frame starts 304 bytes on. The casts to unsigned char stop bytes of 0x80
        // and above from being sign-extended.
        size_t n = ((size_t)(unsigned char)d[at + 1] << 16) | ((size_t)(unsigned char)d[at + 2] << 8) |
                   (unsigned char)d[at + 3];
        // A last frame cut short is dropped, not returned in part.
        if (at + 4 + n > d.size())
            break;
        out.push_back(d.substr(at + 4, n));
        at += 4 + n;
    }
    return out;
}

// 0xFD opens the SMB2 transform header, which is 52 bytes long; a clear SMB2 message opens with
// 0xFE.
bool sealed_frame(const std::string &f) { return f.size() >= 52 && (unsigned char)f[0] == 0xFD; }

// Every request of an encrypted session or share goes out sealed, the
// TREE_DISCONNECT and the LOGOFF at the end included.
TEST(SambaEncryptedFrames, EveryRequestAfterTheLogonIsSealed)
{
    for (const char *k : {"VDSMB3C_DIALECTS", "VDSMB3C_NOSIGN"})
        unsetenv(k);
    // A null dialects leaves the choice to the client's defaults. whole_session decides which rule
    // the clear frames are held to: none after the logon, or none on the encrypted tree.
    struct Case {
        const char *name, *extra, *share, *dialects;
        bool whole_session;
    } cases[] = {
        {"encrypt-all", "server smb encrypt = required\n", "private", nullptr, true},
        {"default", "", "secure", nullptr, false},
        {"default", "", "secure", "302", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.share);
        std::string why;
        const vd3ct::Samba *s = vd3ct::samba_instance(c.name, c.extra, &why);
        ASSERT_NE(s, nullptr) << why;
        std::ofstream(s->share_dir(c.share) + "/f.txt") << "sealed";
        std::string dump = s->base + "/frames.dump";
        // An old dump at this path is removed, so that the frames checked below come from this
        // session.
        std::remove(dump.c_str());
        setenv("VDSMB3C_DUMP", dump.c_str(), 1);
        // The variable outlives an iteration, so a case without a value must clear what an earlier
        // one may have set.
        if (c.dialects)
            setenv("VDSMB3C_DIALECTS", c.dialects, 1);
        else
            unsetenv("VDSMB3C_DIALECTS");
        ASSERT_EQ(vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(),
                                  vd3ct::samba_password()),
                  0)
            << vdsmb3c_last_error();
        ASSERT_GE(vdsmb3c_list(c.share, ""), 1) << vdsmb3c_last_error();
        int h = vdsmb3c_open(c.share, "f.txt");
        ASSERT_GT(h, 0) << vdsmb3c_last_error();
        char b[6];
        ASSERT_EQ(vdsmb3c_read_at(h, 0, b, 6), 6) << vdsmb3c_last_error();
        vdsmb3c_close(h);
        // The tree id has to be read while the tree is still connected; it stays 0 if no slot
        // matches the share.
        unsigned secure_tid = 0;
        for (int i = 0; i < VD3C_MAX_TREES; i++)
            if (vd3ct_ses()->s.trees[i].used &&
                vd3c_casecmp(vd3ct_ses()->s.trees[i].name, c.share) == 0)
                secure_tid = vd3ct_ses()->s.trees[i].tid;
        // Disconnecting before the dump is read puts the closing requests among the frames
        // checked.
        vdsmb3c_disconnect();
        unsetenv("VDSMB3C_DUMP");

        std::vector<std::string> frames = dump_frames(dump);
        // Without a minimum, an empty dump would pass through the loop with nothing checked.
        ASSERT_GE(frames.size(), 6u);
        int sealed = 0;
        bool logged_on = false;
        for (const std::string &f : frames) {
            if (sealed_frame(f)) {
                sealed++;
                continue;
            }
            // 64 bytes is the fixed SMB2 header, which covers the command at offset 12 and the
            // tree id at offset 36.
            ASSERT_GE(f.size(), 64u);
            unsigned cmd = vd3c_r16(f.data() + 12);
            unsigned tid = vd3c_r32(f.data() + 36);
            // These two set up the session keys, so they have to travel in clear.
            if (cmd == SMB2_NEGOTIATE || cmd == SMB2_SESSION_SETUP) {
                EXPECT_FALSE(logged_on && c.whole_session) << "logon after sealed traffic";
                continue;
            }
            logged_on = true;
            EXPECT_FALSE(c.whole_session) << "a clear request of command " << cmd;
            // When only the share is encrypted, clear requests outside its tree are allowed; one
            // that carries its tree id is not.
            EXPECT_NE(tid, secure_tid) << "a clear request of command " << cmd << " on the tree";
        }
        EXPECT_GE(sealed, 4) << "TREE_CONNECT/CREATE/READ/CLOSE/TREE_DISCONNECT";
    }
}

} // namespace

namespace {

// A server that refuses NTLM altogether: the logon fails, and the message
// names the status Samba sends for it.
TEST(SambaNtlmDisabled, TheRefusalIsNamed)
{
    std::string why;
    const vd3ct::Samba *s = vd3ct::samba_instance("ntlm-disabled", "ntlm auth = disabled\n", &why);
    ASSERT_NE(s, nullptr) << why;
    int rc = vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(), vd3ct::samba_password());
    // Both checks are EXPECT, so the disconnect below runs even when one fails.
    EXPECT_EQ(rc, VD3C_EAUTH) << vdsmb3c_last_error();
    EXPECT_NE(std::string(vdsmb3c_last_error()).find("NTLM_BLOCKED (0xc0000418)"), std::string::npos)
        << vdsmb3c_last_error();
    vdsmb3c_disconnect();
}

} // namespace
