// The 3.1.1 preauthentication hash: chaining from the zero state, the
// flags it sets, ignored input and its trace lines.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sec_util.h"
#include "session_ref.h"

using sec::hex;

namespace {

// The tests share the state behind vd3ct_ses(), so each calls this first. With known at 0 the next
// update must start from 64 zero bytes; the 0xA5 fill makes a chain that used the old hash give a
// different result.
void reset_preauth()
{
    vd3ct_ses()->conn.preauth.known = 0;
    vd3ct_ses()->conn.preauth.active = 0;
    memset(vd3ct_ses()->conn.preauth.hash, 0xA5,
           sizeof vd3ct_ses()->conn.preauth.hash); // stale bytes must not matter
}

// One chain step computed in a single call: a is the previous 64-byte hash, b the message. It uses
// the library's own vd3c_sha512, so only the fixed value below checks the digest independently.
std::vector<uint8_t> sha512_of(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    std::vector<uint8_t> in = a;
    in.insert(in.end(), b.begin(), b.end());
    std::vector<uint8_t> out(64);
    vd3c_sha512(in.data(), in.size(), out.data());
    return out;
}

} // namespace

TEST(Preauth, ChainsFromTheZeroState)
{
    reset_preauth();
    std::vector<uint8_t> neg = sec::smb2_msg(120, SMB2_NEGOTIATE, 0, 0);
    std::vector<uint8_t> rep = sec::smb2_msg(200, SMB2_NEGOTIATE, 1, 0);

    vd3c_preauth_update(&vd3ct_ses()->conn.preauth, neg.data(), neg.size());
    EXPECT_EQ(vd3ct_ses()->conn.preauth.known, 1);
    EXPECT_EQ(vd3ct_ses()->conn.preauth.active, 1);
    std::vector<uint8_t> h1 = sha512_of(std::vector<uint8_t>(64, 0), neg);
    EXPECT_EQ(hex(vd3ct_ses()->conn.preauth.hash, 64), hex(h1));

    // No reset in between: this step hashes the 64 bytes of h1 followed by the 200-byte reply.
    vd3c_preauth_update(&vd3ct_ses()->conn.preauth, rep.data(), rep.size());
    std::vector<uint8_t> h2 = sha512_of(h1, rep);
    EXPECT_EQ(hex(vd3ct_ses()->conn.preauth.hash, 64), hex(h2));

    // Fixed value for the first step (python3: hashlib.sha512(b'\0'*64+msg),
    // msg = fe 53 4d 42 followed by the bytes 4..99; see signing_test.cpp).
    reset_preauth();
    std::vector<uint8_t> m = {0xfe, 0x53, 0x4d, 0x42};
    for (int i = 4; i < 100; i++)
        m.push_back((uint8_t)i);
    vd3c_preauth_update(&vd3ct_ses()->conn.preauth, m.data(), m.size());
    EXPECT_EQ(hex(vd3ct_ses()->conn.preauth.hash, 64),
              "ac8d87105f50479dee8cc3cd37b488bdb03ca2214a708653359c9cefa48eff52"
              "24a135bf97f50114ae0366b4ba96ab6622750475c46a281690785731ec627b82");
}

TEST(Preauth, NullOrEmptyIsIgnored)
{
    reset_preauth();
    uint8_t x = 1;
    // Null data and zero length are tried separately, so each has to be ignored on its own.
    vd3c_preauth_update(&vd3ct_ses()->conn.preauth, nullptr, 10);
    vd3c_preauth_update(&vd3ct_ses()->conn.preauth, &x, 0);
    EXPECT_EQ(vd3ct_ses()->conn.preauth.known, 0);
    EXPECT_EQ(vd3ct_ses()->conn.preauth.active, 0);
    // A message shorter than a header is hashed as it is (no read past it).
    vd3c_preauth_update(&vd3ct_ses()->conn.preauth, &x, 1);
    EXPECT_EQ(hex(vd3ct_ses()->conn.preauth.hash, 64),
              hex(sha512_of(std::vector<uint8_t>(64, 0), {1})));
}

TEST(Preauth, TraceLines)
{
    reset_preauth();
    std::vector<uint8_t> neg = sec::smb2_msg(120, SMB2_SESSION_SETUP, 0, 0);
    char path[] = "/tmp/vd3c_preauth_traceXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Flushed before descriptor 2 is redirected, so earlier buffered text does not land in the
    // file.
    fflush(stderr);
    int saved = dup(2);
    dup2(fd, 2);
    {
        sec::EnvGuard g("VDSMB3C_TRACE", "1");
        vd3c_preauth_update(&vd3ct_ses()->conn.preauth, neg.data(), neg.size());
    }
    // Flushed again before stderr is restored, or buffered trace lines could miss the file.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    char buf[512];
    // Writing left the file offset at the end, so reading needs a rewind.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, (size_t)r);
    close(fd);
    unlink(path);
    // The head is the first 24 message bytes (48 hex digits), and the hash line shows the first 8
    // bytes of the hash after the update. The comparison is exact, so any other stderr output
    // during the redirect fails the test.
    std::string want = "[preauth] += 120 bytes (cmd=1) head=" + hex(neg.data(), 24) + "\n" +
                       "[preauth-hash] " + hex(vd3ct_ses()->conn.preauth.hash, 8) + "\n";
    EXPECT_EQ(text, want);
}
