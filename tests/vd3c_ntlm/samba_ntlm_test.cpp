// The MS-NLMP messages against Samba's smbd: the logon works on every
// dialect, with and without key exchange; the AUTHENTICATE that went out
// (read back from VDSMB3C_DUMP) has the flags, Z(24) LM response, the
// server's timestamp and a MIC that recomputes over the three messages as
// sent; a MIC with one bit flipped is refused by Samba, which logs the MIC
// check; the historical messages (VDSMB3C_NTLM_LEGACY) still log on.
#include "samba.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vd3c_ntlm/ntlm_internal.h"
#include "vdsmb3c.h"
#include "session_ref.h"

namespace {

// Sets environment variables for one scope and restores them.
class Env {
public:
    void set(const char *n, const char *v)
    {
        const char *o = getenv(n);
        saved_.push_back({n, o ? o : "", o != nullptr});
        if (v)
            setenv(n, v, 1);
        else
            unsetenv(n);
    }
    ~Env()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had)
                setenv(it->name.c_str(), it->old.c_str(), 1);
            else
                unsetenv(it->name.c_str());
        }
    }

private:
    struct Saved {
        std::string name, old;
        bool had;
    };
    std::vector<Saved> saved_;
};

const vd3ct::Samba *instance()
{
    std::string why;
    const vd3ct::Samba *s = vd3ct::samba_instance("ntlm-log", "log level = 1 auth:10\n", &why);
    EXPECT_NE(s, nullptr) << why;
    return s;
}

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

// The NTLM message of the given type in a request frame: from its signature
// to the end of the frame (the token is the last thing in SESSION_SETUP),
// cut to the length its SPNEGO octet string gives when that is known.
std::vector<uint8_t> ntlm_in(const std::vector<uint8_t> &req, unsigned type)
{
    const uint8_t sig[12] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, (uint8_t)type, 0, 0, 0};
    auto it = std::search(req.begin(), req.end(), std::begin(sig), std::end(sig));
    if (it == req.end())
        return {};
    return std::vector<uint8_t>(it, req.end());
}

std::string hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string file_text(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class SambaNtlm : public testing::Test {
protected:
    void SetUp() override { vdsmb3c_use_sockets(); }
    void TearDown() override
    {
        vd3c_ntlm_test_corrupt_mic(0);
        vdsmb3c_disconnect();
    }
};

} // namespace

TEST_F(SambaNtlm, AuthenticateAsSentCarriesAMicThatRecomputes)
{
    const vd3ct::Samba *s = instance();
    ASSERT_NE(s, nullptr);
    for (const char *kx : {(const char *)nullptr, "1"}) {
        SCOPED_TRACE(kx ? "key exchange" : "no key exchange");
        std::string dump = s->base + "/ntlm-dump.bin";
        unlink(dump.c_str());
        Env env;
        env.set("VDSMB3C_KEYEXCH", kx);
        env.set("VDSMB3C_NTLM_LEGACY", nullptr);
        env.set("VDSMB3C_DUMP", dump.c_str());
        int rc = vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(),
                                 vd3ct::samba_password());
        ASSERT_EQ(rc, 0) << vdsmb3c_last_error() << "\n" << s->log_tail();
        uint8_t key[16];
        memcpy(key, vd3ct_ses()->s.session_key, 16);
        std::vector<uint8_t> ch(vd3ct_ses()->s.type2.raw,
                                vd3ct_ses()->s.type2.raw + vd3ct_ses()->s.type2.raw_len);
        vdsmb3c_disconnect();
        ASSERT_GT(ch.size(), 48u);

        std::vector<uint8_t> t1, t3;
        for (const auto &q : read_dump(dump)) {
            if (t1.empty())
                t1 = ntlm_in(q, 1);
            if (t3.empty())
                t3 = ntlm_in(q, 3);
        }
        ASSERT_EQ(t1.size(), 40u);
        // The AUTHENTICATE ends where its last payload field ends; the
        // mechListMIC follows it in the token.
        ASSERT_GE(t3.size(), 88u);
        size_t end = 0;
        for (size_t at : {12, 20, 28, 36, 44, 52})
            end = std::max(end, (size_t)vd3c_r32(&t3[at + 4]) + vd3c_r16(&t3[at]));
        ASSERT_LE(end, t3.size());
        t3.resize(end);

        unsigned f = vd3c_r32(&t3[60]);
        EXPECT_EQ(f & 0x00000404u, 0x4u) << std::hex << f; // REQUEST_TARGET, no 0x400
        EXPECT_NE(f & 0x200u, 0u);                          // NTLM
        EXPECT_EQ((f & 0x40000000u) != 0, kx != nullptr);   // KEY_EXCH as asked
        EXPECT_EQ(vd3c_ntlm_type3_has_mic(t3.data(), t3.size()), 1);
        // Samba's CHALLENGE has TargetInfo with a timestamp: LM is Z(24).
        EXPECT_EQ(vd3c_r16(&t3[12]), 24u);
        EXPECT_EQ(hex(&t3[vd3c_r32(&t3[16])], 24), std::string(48, '0'));

        std::vector<uint8_t> all = t1;
        all.insert(all.end(), ch.begin(), ch.end());
        std::vector<uint8_t> z = t3;
        memset(&z[72], 0, 16);
        all.insert(all.end(), z.begin(), z.end());
        uint8_t mic[16];
        vd3c_hmacmd5(key, 16, all.data(), all.size(), mic);
        EXPECT_EQ(hex(&t3[72], 16), hex(mic, 16));
    }
}

// Samba checks the MIC: one flipped bit and the logon is refused (Samba
// 4.17 answers INVALID_PARAMETER and logs "invalid NTLMSSP_MIC").
TEST_F(SambaNtlm, SambaRefusesACorruptMic)
{
    const vd3ct::Samba *s = instance();
    ASSERT_NE(s, nullptr);
    Env env;
    env.set("VDSMB3C_NTLM_LEGACY", nullptr);
    size_t log_before = file_text(s->log_path).size();
    vd3c_ntlm_test_corrupt_mic(1);
    int rc = vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(),
                             vd3ct::samba_password());
    vd3c_ntlm_test_corrupt_mic(0);
    EXPECT_NE(rc, 0);
    std::string err = vdsmb3c_last_error();
    EXPECT_NE(err.find("SESSION_SETUP leg 2: INVALID_PARAMETER"), std::string::npos) << err;
    std::string log = file_text(s->log_path).substr(log_before);
    EXPECT_NE(log.find("invalid NTLMSSP_MIC"), std::string::npos) << log;
    printf("Samba with a corrupt MIC: %s\n", err.c_str());
    std::istringstream lines(log);
    for (std::string l; std::getline(lines, l);)
        if (l.find("MIC") != std::string::npos || l.find("mic") != std::string::npos)
            printf("smbd log: %s\n", l.c_str());

    // The same logon with the MIC intact succeeds.
    rc = vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(), vd3ct::samba_password());
    EXPECT_EQ(rc, 0) << vdsmb3c_last_error() << "\n" << s->log_tail();
}

// The historical messages and the guest logon still log on, on every dialect.
TEST_F(SambaNtlm, LegacyAndGuestLogOnEveryDialect)
{
    const vd3ct::Samba *s = instance();
    ASSERT_NE(s, nullptr);
    // VDSMB3C_DIALECTS: 2.0.2 and 2.1, 3.0 alone, 3.0.2 alone, 3.1.1 alone, all.
    for (const char *dialect : {"2", "300", "302", "311", (const char *)nullptr}) {
        for (const char *legacy : {(const char *)nullptr, "1"}) {
            for (int guest = 0; guest < 2; guest++) {
                SCOPED_TRACE(std::string(dialect ? dialect : "all") + (legacy ? " legacy" : "") +
                             (guest ? " guest" : ""));
                Env env;
                env.set("VDSMB3C_NTLM_LEGACY", legacy);
                env.set("VDSMB3C_DIALECTS", dialect);
                int rc = guest ? vdsmb3c_connect("127.0.0.1", s->port, "", "", "")
                               : vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(),
                                                 vd3ct::samba_password());
                EXPECT_EQ(rc, 0) << vdsmb3c_last_error() << "\n" << s->log_tail();
                vdsmb3c_disconnect();
            }
        }
    }
}
