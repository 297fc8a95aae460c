// The server-side AUTHENTICATE check: round trips with the client builder
// (right user, wrong password, other user, letter case, guest, anonymous,
// key exchange) and the verdicts on hand-made and damaged messages.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../vd3c_wire/sec_util.h"
#include "vd3c_ntlm/ntlm_internal.h"

// The server side of the logons these tests check: the challenge sent and
// the messages kept for the MIC.
static vd3c_ntlm_srv g_srv;

using sec::hex;

namespace {

vd3c_type2 server_challenge()
{
    vd3c_type2 t = {};
    EXPECT_EQ(vd3c_random(g_srv.challenge, 8), 0);
    memcpy(t.challenge, g_srv.challenge, 8);
    const uint8_t ti[] = {0x02, 0x00, 0x08, 0x00, 'F', 0, 'A', 0, 'K', 0, 'E', 0, 0, 0, 0, 0};
    memcpy(t.target_info, ti, sizeof ti);
    t.target_info_len = sizeof ti;
    t.flags = 0xe28a8215u;
    return t;
}

// Builds the message with the real client code at a fixed time, and leaves in key the session key
// that the verifier has to arrive at on its own.
std::vector<uint8_t> client_auth(const vd3c_type2 &t2, const char *dom, const char *user,
                                 const char *pass, uint8_t key[16])
{
    vd3c_buf b = {};
    EXPECT_EQ(vd3c_ntlm_build_type3(&t2, dom, user, pass, 1700000000LL, &b, key), 0);
    return sec::take(b);
}

int verify(const std::vector<uint8_t> &m, const char *user, const char *pass, uint8_t key[16])
{
    memset(key, 0xCC, 16);
    return vd3c_ntlm_verify_type3(&g_srv, m.data(), m.size(), user, pass, key);
}

using sec::u16;

// A hand-made AUTHENTICATE: payloads in the order LM, NT, domain, user,
// workstation, encrypted key, with chained offsets.
std::vector<uint8_t> make_auth(const std::vector<std::vector<uint8_t>> &p, unsigned flags)
{
    // The fixed header is 64 bytes, with no room for a MIC, so the payloads start at 64.
    std::vector<uint8_t> m(64, 0);
    memcpy(m.data(), "NTLMSSP", 8);
    vd3c_put32(&m[8], 3);
    size_t off = 64;
    for (size_t i = 0; i < 6; i++) {
        // Descriptor i has its length at 12 + 8i, its maximum length at 14 + 8i and its offset at
        // 16 + 8i, so the user name (i = 3) uses 36, 38 and 40. An empty payload gets length 0 and
        // the offset of the next one: with no LM and a 44-byte NT response both start at 64 and
        // the domain at 108.
        vd3c_put16(&m[12 + 8 * i], (unsigned)p[i].size());
        vd3c_put16(&m[14 + 8 * i], (unsigned)p[i].size());
        vd3c_put32(&m[16 + 8 * i], (unsigned)off);
        off += p[i].size();
    }
    vd3c_put32(&m[60], flags);
    for (const auto &x : p)
        m.insert(m.end(), x.begin(), x.end());
    return m;
}

// NT response for user/dom/pass over the current challenge with the given blob.
std::vector<uint8_t> nt_response(const char *user, const char *dom, const char *pass,
                                 const std::vector<uint8_t> &blob, uint8_t base[16] = nullptr)
{
    uint8_t nt[16], v2[16], proof[16];
    vd3c_ntlm_hashes_dom(user, dom, pass, nt, v2);
    std::vector<uint8_t> in(g_srv.challenge, g_srv.challenge + 8);
    in.insert(in.end(), blob.begin(), blob.end());
    vd3c_hmacmd5(v2, 16, in.data(), in.size(), proof);
    if (base)
        vd3c_hmacmd5(v2, 16, proof, 16, base);
    std::vector<uint8_t> r(proof, proof + 16);
    r.insert(r.end(), blob.begin(), blob.end());
    return r;
}

// Zero-filled except for the two leading 01 bytes that the verifier insists on; n must be at least
// 2.
std::vector<uint8_t> blob_of(size_t n)
{
    std::vector<uint8_t> b(n, 0);
    b[0] = 1;
    b[1] = 1;
    return b;
}

} // namespace

TEST(Verify, ClientMessageRoundTrips)
{
    sec::EnvGuard g("VDSMB3C_KEYEXCH", nullptr);
    vd3c_type2 t2 = server_challenge();
    uint8_t ckey[16], skey[16];
    std::vector<uint8_t> m = client_auth(t2, "WORKGROUP", "alice", "s3cret pw", ckey);

    struct Case {
        const char *what;
        const char *user;
        const char *pass;
        int want;
    } cases[] = {
        {"right user", "alice", "s3cret pw", 0},
        {"user in other letter case", "ALICE", "s3cret pw", 0},
        {"any user accepted (NULL)", nullptr, "s3cret pw", 0},
        {"any user accepted (empty)", "", "s3cret pw", 0},
        {"wrong password", "alice", "s3cret pW", 1},
        {"empty expected password", "alice", "", 1},
        {"other user", "bob", "s3cret pw", 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(verify(m, c.user, c.pass, skey), c.want) << c.what;
        if (c.want == 0)
            EXPECT_EQ(hex(skey, 16), hex(ckey, 16)) << c.what;
        else
            EXPECT_EQ(hex(skey, 16), std::string(32, '0')) << c.what;
    }

    // Another challenge on the server side refuses.
    g_srv.challenge[3] ^= 1;
    EXPECT_EQ(verify(m, "alice", "s3cret pw", skey), 1);
}

TEST(Verify, KeyExchangeYieldsTheExportedKey)
{
    sec::EnvGuard g("VDSMB3C_KEYEXCH", "1");
    vd3c_type2 t2 = server_challenge();
    uint8_t ckey[16], skey[16];
    std::vector<uint8_t> m = client_auth(t2, "", "alice", "pw", ckey);
    // Makes sure the client really negotiated key exchange; otherwise the rest of the test would
    // examine an ordinary message.
    ASSERT_EQ(vd3c_r32(&m[60]) & 0x40000000u, 0x40000000u);
    EXPECT_EQ(verify(m, "alice", "pw", skey), 0);
    EXPECT_EQ(hex(skey, 16), hex(ckey, 16));

    // The exported key is not the session base key.
    uint8_t nt[16], v2[16], base[16];
    vd3c_ntlm_hashes_dom("alice", "", "pw", nt, v2);
    unsigned nt_off = vd3c_r32(&m[24]);
    // The first 16 bytes of the NT response are the proof, so this repeats the base key derivation
    // from the message as sent.
    vd3c_hmacmd5(v2, 16, &m[nt_off], 16, base);
    EXPECT_NE(hex(base, 16), hex(ckey, 16));

    // KEY_EXCH with a 15-byte or missing encrypted key: -1.
    unsigned ek_len_at = 52;
    std::vector<uint8_t> short_key = m;
    // Length and maximum length are shortened together, so the two stay equal and only the size of
    // the key is wrong.
    vd3c_put16(&short_key[ek_len_at], 15);
    vd3c_put16(&short_key[ek_len_at + 2], 15);
    EXPECT_EQ(verify(short_key, "alice", "pw", skey), -1);
    EXPECT_EQ(hex(skey, 16), std::string(32, '0'));
    std::vector<uint8_t> no_key = m;
    vd3c_put32(&no_key[56], 0);
    EXPECT_EQ(verify(no_key, "alice", "pw", skey), -1);
    std::vector<uint8_t> past_end = m;
    // The key is 16 bytes long, so an offset eight bytes before the end makes it run eight bytes
    // past the message.
    vd3c_put32(&past_end[56], (unsigned)m.size() - 8);
    EXPECT_EQ(verify(past_end, "alice", "pw", skey), -1);
    // A wrong password is refused before the key is looked at.
    EXPECT_EQ(verify(short_key, "alice", "nope", skey), 1);
}

TEST(Verify, GuestAndAnonymous)
{
    sec::EnvGuard g("VDSMB3C_KEYEXCH", "1"); // no effect with an empty password
    vd3c_type2 t2 = server_challenge();
    uint8_t ckey[16], skey[16];
    std::vector<uint8_t> guest = client_auth(t2, "", "", "", ckey);
    // The verdict comes from the message, not from the expected credentials: 2 is returned whether
    // a real account or an empty one is expected. The caller has to decide whether to admit such a
    // logon, since 2 is not a refusal and comes with a valid key.
    EXPECT_EQ(verify(guest, "alice", "s3cret", skey), 2);
    EXPECT_EQ(hex(skey, 16), hex(ckey, 16));
    EXPECT_EQ(verify(guest, "", "", skey), 2);
    EXPECT_EQ(hex(skey, 16), hex(ckey, 16));

    // A named identity with an empty password is anonymous too, with the key
    // of that identity.
    std::vector<uint8_t> anon = client_auth(t2, "Dom", "carol", "", ckey);
    EXPECT_EQ(verify(anon, "alice", "s3cret", skey), 2);
    EXPECT_EQ(hex(skey, 16), hex(ckey, 16));
}

TEST(Verify, NtResponseLengthsAndBlobHeader)
{
    memset(g_srv.challenge, 0x42, 8);
    const std::vector<uint8_t> dom = u16("D"), usr = u16("alice"), ws = u16("WS");
    uint8_t key[16], base[16];

    // 44 bytes (16 + 28-byte blob) starting 01 01: checked normally.
    std::vector<uint8_t> nt44 = nt_response("alice", "D", "pw", blob_of(28), base);
    ASSERT_EQ(nt44.size(), 44u);
    std::vector<uint8_t> m = make_auth({{}, nt44, dom, usr, ws, {}}, 0xA0088215u);
    EXPECT_EQ(verify(m, "alice", "pw", key), 0);
    EXPECT_EQ(hex(key, 16), hex(base, 16));
    EXPECT_EQ(verify(m, "alice", "px", key), 1);

    // 1040 bytes is the largest accepted.
    std::vector<uint8_t> nt1040 = nt_response("alice", "D", "pw", blob_of(1024));
    EXPECT_EQ(verify(make_auth({{}, nt1040, dom, usr, ws, {}}, 0), "alice", "pw", key), 0);

    struct Case {
        const char *what;
        std::vector<uint8_t> nt;
    } bad[] = {
        {"43 bytes", nt_response("alice", "D", "pw", blob_of(27))},
        {"1041 bytes", nt_response("alice", "D", "pw", blob_of(1025))},
    };
    for (const Case &c : bad)
        EXPECT_EQ(verify(make_auth({{}, c.nt, dom, usr, ws, {}}, 0), "alice", "pw", key), -1)
            << c.what;
    for (int which : {0, 1}) {
        std::vector<uint8_t> b = blob_of(28);
        b[which] = 2;
        EXPECT_EQ(verify(make_auth({{}, nt_response("alice", "D", "pw", b), dom, usr, ws, {}}, 0),
                         "alice", "pw", key),
                  -1)
            << "blob byte " << which;
    }
}

TEST(Verify, MalformedAndAbsentFields)
{
    memset(g_srv.challenge, 0x17, 8);
    const std::vector<uint8_t> dom = u16("D"), usr = u16("alice"), ws = u16("WS");
    std::vector<uint8_t> nt = nt_response("alice", "D", "pw", blob_of(40));
    const std::vector<uint8_t> good = make_auth({{}, nt, dom, usr, ws, {}}, 0xA0088215u);
    uint8_t key[16];
    ASSERT_EQ(verify(good, "alice", "pw", key), 0);

    auto patched = [&](size_t at, unsigned v, int width = 4) {
        std::vector<uint8_t> m = good;
        if (width == 2)
            vd3c_put16(&m[at], v);
        else
            vd3c_put32(&m[at], v);
        return m;
    };
    struct Case {
        const char *what;
        std::vector<uint8_t> m;
        int want;
    } cases[] = {
        {"bad signature", patched(0, 0x4d4c544d), -1},
        {"MessageType 2", patched(8, 2), -1},
        {"NT response passes the end", patched(24, (unsigned)good.size() - 20), -1},
        {"NT response offset 0", patched(24, 0), -1},
        {"NT response offset huge", patched(24, 0xfffffff0u), -1},
        {"user name passes the end", patched(40, (unsigned)good.size() - 4), 1},
        {"user name offset 0", patched(40, 0), 1},
        {"user name of odd length", patched(36, 9, 2), -1},
        {"domain passes the end: another identity", patched(32, (unsigned)good.size()), 1},
        {"LM response passes the end: ignored", patched(16, 0xffff0000u), 0},
        {"workstation passes the end: ignored", patched(48, 0xffff0000u), 0},
        {"encrypted key passes the end without KEY_EXCH", patched(52, 0xffff, 2), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(verify(c.m, "alice", "pw", key), c.want) << c.what;

    // No user name at all.
    EXPECT_EQ(verify(make_auth({{}, nt, dom, {}, ws, {}}, 0), nullptr, "pw", key), 1);
    EXPECT_EQ(vd3c_ntlm_verify_type3(&g_srv, nullptr, 100, "alice", "pw", key), -1);
    EXPECT_EQ(vd3c_ntlm_verify_type3(&g_srv, good.data(), good.size(), "alice", "pw", nullptr), -1);

    // Every prefix that cuts into the NT response, domain or user name is
    // rejected without a crash (only the ignored workstation may be cut).
    const size_t ws_off = vd3c_r32(&good[48]);
    for (size_t n = 0; n < ws_off; n++) {
        int r = vd3c_ntlm_verify_type3(&g_srv, good.data(), n, "alice", "pw", key);
        EXPECT_NE(r, 0) << n;
        EXPECT_NE(r, 2) << n;
    }
}

TEST(Verify, TraceNamesAFieldThatPassesTheEnd)
{
    memset(g_srv.challenge, 0x17, 8);
    std::vector<uint8_t> nt = nt_response("alice", "", "pw", blob_of(40));
    std::vector<uint8_t> m = make_auth({{}, nt, {}, u16("alice"), u16("WS"), {}}, 0);
    vd3c_put16(&m[38], 0x1234); // MaxLen of the user name
    vd3c_put32(&m[40], 300);
    char path[] = "/tmp/vd3c_t3field_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    fflush(stderr);
    int saved = dup(2);
    dup2(fd, 2);
    uint8_t key[16];
    int r;
    {
        sec::EnvGuard g("VDSMB3C_TRACE", "1");
        r = vd3c_ntlm_verify_type3(&g_srv, m.data(), m.size(), "alice", "pw", key);
    }
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    char buf[512];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t k; (k = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, (size_t)k);
    close(fd);
    unlink(path);
    EXPECT_EQ(r, 1);
    char want[128];
    snprintf(want, sizeof want, "[t3field] off=300 ln=10 msglen=%zu hi=4660\n", m.size());
    EXPECT_EQ(text, want);
}
