// With VDSMB3C_TRACE set, the security paths (AUTHENTICATE build and check,
// key derivation, signing, encryption, the preauth hash) write their trace
// lines but never the password or any key bytes.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../vd3c_wire/sec_util.h"
#include "session_ref.h"

// The server side of the logons these tests check: the challenge sent and
// the messages kept for the MIC.
static vd3c_ntlm_srv g_srv;

using sec::hex;

namespace {

// Redirects standard error (fd 2) into a temporary file for its lifetime.
struct StderrCapture {
    char path[64];
    // fd is the temporary file, and saved is a duplicate of the original standard error, kept so
    // that finish() can put it back.
    int fd = -1, saved = -1;
    StderrCapture()
    {
        snprintf(path, sizeof path, "/tmp/vd3c_sectrace_XXXXXX");
        fd = mkstemp(path);
        // Text buffered before the switch must leave through the old descriptor, or it would turn
        // up in the capture.
        fflush(stderr);
        saved = dup(2);
        dup2(fd, 2);
    }
    // Restores standard error and returns what was written meanwhile. Call it once: it closes both
    // descriptors and removes the file.
    std::string finish()
    {
        // The flush has to come before dup2, or the last buffered trace lines would go to the real
        // standard error and be missing from the text.
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        std::string text;
        char buf[4096];
        // After dup2 the file offset is shared with descriptor 2 and stands at the end of the
        // written text, so reading must start with a rewind.
        lseek(fd, 0, SEEK_SET);
        for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;)
            text.append(buf, (size_t)r);
        close(fd);
        unlink(path);
        return text;
    }
};

std::string lower(std::string s)
{
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

} // namespace

TEST(SecurityTrace, NoPasswordOrKeyBytes)
{
    const char *kPass = "Tr4ce-Secret-Pw";
    std::vector<std::vector<uint8_t>> secrets; // every key the run produced
    std::string text;
    {
        sec::EnvGuard trace("VDSMB3C_TRACE", "1");
        sec::EnvGuard kx("VDSMB3C_KEYEXCH", "1");
        StderrCapture cap;

        vd3c_type2 t2 = {};
        ASSERT_EQ(vd3c_random(g_srv.challenge, 8), 0);
        memcpy(t2.challenge, g_srv.challenge, 8);
        vd3c_buf t1 = {};
        vd3c_ntlm_build_type1(&t1);
        vd3c_buf_free(&t1);

        uint8_t ckey[16], skey[16], nt[16], v2[16];
        vd3c_buf b = {};
        ASSERT_EQ(vd3c_ntlm_build_type3(&t2, "Dom", "alice", kPass, 1700000000LL, &b, ckey), 0);
        std::vector<uint8_t> t3 = sec::take(b);
        vd3c_buf tok = {};
        vd3c_spnego_wrap_type3(t3.data(), t3.size(), &tok);
        vd3c_buf_free(&tok);
        // A damaged copy makes the verifier trace a field.
        std::vector<uint8_t> bad = t3;
        vd3c_put32(&bad[40], 0xfff0);
        (void)vd3c_ntlm_verify_type3(&g_srv, bad.data(), bad.size(), "alice", kPass, skey);
        ASSERT_EQ(vd3c_ntlm_verify_type3(&g_srv, t3.data(), t3.size(), "alice", kPass, skey), 0);
        vd3c_ntlm_hashes_dom("alice", "Dom", kPass, nt, v2);
        secrets.push_back({ckey, ckey + 16});
        secrets.push_back({nt, nt + 16});
        secrets.push_back({v2, v2 + 16});

        vd3ct_ses()->conn.preauth.known = 0;
        std::vector<uint8_t> neg = sec::smb2_msg(150, SMB2_NEGOTIATE, 0, 0);
        vd3c_preauth_update(&vd3ct_ses()->conn.preauth, neg.data(), neg.size());

        struct {
            int dialect, algo;
        } algos[] = {{0x0210, VD3C_SIGN_HMAC},
                     {0x0302, VD3C_SIGN_CMAC},
                     {0x0311, VD3C_SIGN_CMAC},
                     {0x0311, VD3C_SIGN_GMAC}};
        for (auto a : algos) {
            vd3ct_ses()->conn.dialect = a.dialect;
            vd3ct_ses()->conn.sign_algo = a.algo;
            uint8_t sk[16], so[16], si[16];
            vd3c_signing_key(a.dialect, ckey, vd3ct_ses()->conn.preauth.hash, sk);
            vd3c_cipher_keys(a.dialect, 1, ckey, vd3ct_ses()->conn.preauth.hash, so, si);
            secrets.push_back({sk, sk + 16});
            secrets.push_back({so, so + 16});
            secrets.push_back({si, si + 16});
            std::vector<uint8_t> m = sec::smb2_msg(200, SMB2_READ, 0, 3);
            vd3c_sign_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                            sk, m.data(), m.size());
            EXPECT_EQ(vd3c_verify_frame(
                          vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                          m.data(), m.size(), sk),
                      1);
            for (int gcm : {0, 1}) {
                vd3c_buf out = {};
                ASSERT_EQ(vd3c_encrypt_frame(si, gcm, 0x55, m.data(), m.size(), 3, &out), 0);
                unsigned char *body;
                size_t bn;
                EXPECT_EQ(vd3c_decrypt_frame((unsigned char *)out.p, out.n, si, gcm, 0x55,
                                             nullptr, &body, &bn),
                          200);
                vd3c_buf_free(&out);
            }
        }
        text = cap.finish();
    }

    // Tracing was on: the lines that must appear did.
    EXPECT_NE(text.find("[signkey] dialect=0x0311 preauth="), std::string::npos) << text;
    EXPECT_NE(text.find("[preauth] += 150 bytes"), std::string::npos);
    EXPECT_NE(text.find("[t3field] "), std::string::npos);

    const std::string low = lower(text);
    EXPECT_EQ(low.find(lower(kPass)), std::string::npos);
    std::string pw16;
    for (const char *p = kPass; *p; p++)
        pw16 += hex((const uint8_t *)p, 1) + "00";
    EXPECT_EQ(low.find(pw16), std::string::npos);
    EXPECT_EQ(low.find(hex((const uint8_t *)kPass, strlen(kPass))), std::string::npos);
    // No six consecutive bytes of any key appear in hex.
    for (const auto &k : secrets)
        for (size_t i = 0; i + 6 <= k.size(); i++) {
            std::string h = hex(&k[i], 6);
            EXPECT_EQ(low.find(h), std::string::npos) << "key bytes " << h << " in:\n" << text;
        }
}
