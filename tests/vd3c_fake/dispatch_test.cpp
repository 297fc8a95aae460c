// The fake server's dispatcher: framing, counters, the garbage fault,
// encryption and signing rules, refused commands and hostile frames.
#include <gtest/gtest.h>

#include <random>

#include "fake_frames.h"
#include "vd3c_fake/fake.h"
#include "session_ref.h"

using namespace vd3ct::ff;
using vd3c_fake::F;
using vd3c_fake::st;

namespace {

// Feeds hand-built SMB2 frames to the in-process fake server and checks the reply bytes, the
// per-command counters and the server state in `st`. SetUp loads a small tree, connect negotiates,
// logs on and derives the keys, and open_file needs that session before it can fill `fid`.
// Requests leave through plain send, through sreq, which can sign them, or through seal, which
// encrypts them; open_reply undoes the server's encryption. Faults are switched on by writing to
// `F`, and a reload forgets them.
const char *kTree = R"({"users":[{"name":"alice","pass":"pw"}],"dialect_3":302,
  "shares":[{"name":"s","root":[{"name":"f","text":"hello"}]}]})";
// The SessionId put into requests after a logon. It is not read from the logon reply, so the fake
// has to hand out exactly this value, or open_file and every other session command would be
// refused.
constexpr uint64_t kSid = 0x10000001;

class FakeDispatch : public testing::Test {
protected:
    // The next MessageId to use. It starts at 0 in each test, since the framework builds a new
    // fixture object per test, but it runs on across a reload inside one test.
    uint64_t mid = 0;
    // The session key from the logon. At 0x210 it verifies signatures directly; at 0x302 a
    // separate signing key is derived from it.
    uint8_t key[16] = {0};
    // One key per direction: seal encrypts with c2s and open_reply decrypts with s2c. connect
    // fills both, so an encrypted exchange needs a connect first.
    uint8_t c2s[16] = {0}, s2c[16] = {0};
    uint64_t fid = 0;

    void SetUp() override
    {
        ASSERT_EQ(0, vd3c_fake_load(kTree));
        vd3ct_ses()->conn.dialect = 0x210;
        vd3ct_ses()->conn.sign_algo = VD3C_SIGN_HMAC;
    }
    // NEGOTIATE at dialect, logon, tree connect to "s" and open "f".
    void connect(unsigned dialect, unsigned secmode = 1)
    {
        vd3ct_ses()->conn.dialect = (int)dialect;
        // The signing algorithm follows the dialect: 0x302 is at least 0x300 and gets CMAC, 0x210
        // gets HMAC. The client's record must hold both values, because sreq derives its signing
        // key from the recorded dialect.
        vd3ct_ses()->conn.sign_algo = dialect >= 0x300 ? VD3C_SIGN_CMAC : VD3C_SIGN_HMAC;
        // A failed ASSERT here leaves only connect, not the test that called it; the test runs on,
        // marked as failed, with keys that were not derived.
        ASSERT_EQ(0u, send(negotiate({dialect}, secmode, 0x44, {}, mid++)).status);
        Logon L = logon("alice", "pw", mid);
        ASSERT_EQ(0u, L.leg2);
        memcpy(key, L.key, 16);
        // Runs after the logon because it needs the session key. The server-to-client key is the
        // first output and the client-to-server key the second; swapping them would break both
        // seal and open_reply.
        vd3c_cipher_keys((int)dialect, 0, key, vd3ct_ses()->conn.preauth.hash, s2c, c2s);
    }
    void open_file()
    {
        // Both requests go out unsigned and in clear, so this helper suits only sessions that
        // demand neither signing nor encryption. "s" is the first share, which is why the CREATE
        // can name tree 1 without reading it from the reply.
        Reply r = sreq(tree_connect("\\\\h\\s", kSid, mid++));
        ASSERT_EQ(0u, r.status);
        r = sreq(create(1, kSid, "f", 0, mid++));
        ASSERT_EQ(0u, r.status);
        fid = r.body64(64);
    }
    // Written by sreq when it signs. A test may use it to verify a reply only after a signed sreq,
    // as the CMAC test does.
    uint8_t signing_key[16];
    // Sends a request signed with the session's signing key.
    Reply sreq(Bytes b, bool sign = false)
    {
        // Signing is opt-in. `b` is a copy, so the signature goes into the frame that is sent and
        // the caller's bytes stay as they were.
        if (sign) {
            uint8_t sid[8];
            vd3c_put64(sid, kSid);
            vd3c_signing_key(vd3ct_ses()->conn.dialect, key, vd3ct_ses()->conn.preauth.hash,
                             signing_key);
            vd3c_sign_frame(vd3c_sign_kind(st.dialect, st.sign_algo), signing_key, b.data(),
                            b.size());
        }
        return send(b);
    }
    Bytes seal(Bytes b)
    {
        vd3c_buf tf = {};
        // EXPECT instead of ASSERT, because the fatal form contains a bare return and cannot be
        // used in a function that returns a value.
        EXPECT_EQ(0, vd3c_encrypt_frame(c2s, 0, kSid, b.data(), b.size(), 0, &tf));
        Bytes out(tf.p, tf.p + tf.n);
        vd3c_buf_free(&tf);
        return out;
    }
    // Opens an encrypted reply with the server-to-client key.
    bool open_reply(Reply &r)
    {
        // A transform frame opens with a 52-byte header whose first byte is 0xFD. A reply in clear
        // starts with 0xFE and yields false, so ASSERT_TRUE(open_reply(r)) also proves that the
        // reply was encrypted.
        if (r.msg.size() < 52 || r.msg[0] != 0xFD)
            return false;
        unsigned long long m = 0;
        unsigned char *body = nullptr;
        size_t bn = 0;
        if (vd3c_decrypt_frame(r.msg.data(), r.msg.size(), s2c, 0, kSid, &m, &body, &bn) < 0)
            return false;
        r.msg.assign(body, body + bn);
        // Parsed again so that status, flags and the body accessors describe the decrypted message
        // instead of the outer frame.
        parse_msg(r);
        return true;
    }
};

TEST_F(FakeDispatch, GarbageCountdown)
{
    F.garbage = 2;
    for (int i = 0; i < 2; i++) {
        Reply r = send(header(SMB2_ECHO, mid++));
        EXPECT_EQ(Bytes({'g', 'a', 'r', 'b', 'a', 'g', 'e'}), r.raw);
    }
    // The third frame after a countdown of 2. Three bytes are too short for any header, so silence
    // shows that normal framing rules are back.
    Reply junk = send(Bytes{1, 2, 3});
    EXPECT_TRUE(junk.none) << "the countdown ran out";
    EXPECT_EQ(0, vd3c_fake_count(SMB2_ECHO)) << "garbage-answered frames are not counted";
    Reply r = send(header(SMB2_ECHO, mid++));
    ASSERT_TRUE(r.nbss_ok);
    EXPECT_EQ(0u, r.status);
    EXPECT_EQ(1, vd3c_fake_count(SMB2_ECHO));

    F.garbage = 1;
    // Four bytes are far short of a transform header, yet the answer is the 7 bytes of "garbage":
    // the fault is applied before the frame is examined.
    EXPECT_EQ(7u, send(Bytes{0xFD, 'S', 'M', 'B'}).raw.size()) << "any frame, even a transform";
}

TEST_F(FakeDispatch, FramesThatGetNoReply)
{
    Bytes short40 = header(SMB2_ECHO, 0);
    // 40 bytes cut into the 64-byte header, so there is no complete request to answer or to count.
    short40.resize(40);
    EXPECT_TRUE(send(short40).none);
    Bytes notsmb = header(SMB2_ECHO, 0);
    notsmb[0] = 0xFF;
    EXPECT_TRUE(send(notsmb).none);
    EXPECT_TRUE(send(Bytes{}).none);
    EXPECT_EQ(0, vd3c_fake_count(SMB2_ECHO));

    Bytes tf = seal(header(SMB2_ECHO, 0));
    EXPECT_TRUE(send(tf).none) << "a transform frame before any session";

    // The refused document also drops the tree that SetUp loaded, so even a well-formed ECHO now
    // goes unanswered.
    EXPECT_EQ(-1, vd3c_fake_load("{"));
    EXPECT_TRUE(send(header(SMB2_ECHO, 0)).none) << "nothing loaded";
}

TEST_F(FakeDispatch, EchoAndTreeDisconnectNeedNothing)
{
    for (unsigned cmd : {SMB2_ECHO, SMB2_TREE_DISCONNECT}) {
        // Tree 5 and session 9 do not exist, yet the request succeeds and the reply repeats both
        // ids. The 68 bytes are the 64-byte header plus a 4-byte body.
        Reply r = send(header(cmd, 77, 5, 9));
        ASSERT_TRUE(r.nbss_ok);
        EXPECT_EQ(0u, r.status);
        EXPECT_EQ(cmd, r.cmd);
        EXPECT_EQ(77u, r.mid);
        EXPECT_EQ(5u, r.tid);
        EXPECT_EQ(9u, r.sid);
        EXPECT_EQ(68u, r.msg.size());
        EXPECT_EQ(4u, r.body16(0));
        EXPECT_EQ(1u, g16(r.msg, 14)) << "CreditResponse";
        EXPECT_EQ(VD3C_FLAG_SERVER_TO_REDIR, r.flags);
    }
}

TEST_F(FakeDispatch, UnsupportedCommands)
{
    // Sent without any session: these commands are refused as unsupported, not for the lack of a
    // session. 40 lies beyond the counted range, and the loop below shows that it disturbs no
    // counter.
    for (unsigned cmd : {7u, 15u, 17u, 18u, 40u}) {
        Reply r = send(header(cmd, mid++));
        EXPECT_EQ(VD3C_ST_NOT_SUPPORTED, r.status) << cmd;
        EXPECT_EQ(68u, r.msg.size()) << cmd;
    }
    for (int c = 0; c < 19; c++) {
        bool sent = c == 7 || c == 15 || c >= 17;
        EXPECT_EQ(sent ? 1 : 0, vd3c_fake_count(c)) << c;
    }
}

// MS-SMB2 3.3.5.16: a CANCEL gets no reply and takes no credit (it carries
// the MessageId of the request it cancels); it is counted.
TEST_F(FakeDispatch, CancelGetsNoReplyAndTakesNoCredit)
{
    // `mid` is deliberately not advanced here; the ECHO below reuses the same value and would fail
    // if the CANCEL had consumed it.
    Reply c = send(header(SMB2_CANCEL, mid));
    EXPECT_EQ(0u, c.msg.size());
    EXPECT_EQ(1, vd3c_fake_count(SMB2_CANCEL));
    Reply r = send(header(SMB2_ECHO, mid++));
    EXPECT_EQ(0u, r.status) << "the MessageId is still the ECHO's to use";
    EXPECT_EQ(68u, r.msg.size());
}

TEST_F(FakeDispatch, WritesAndLocksAreRefusedAndCounted)
{
    connect(0x210);
    open_file();
    for (unsigned cmd : {SMB2_WRITE, SMB2_LOCK, SMB2_WRITE}) {
        Bytes b = header(cmd, mid++, 1, kSid);
        p16(b, 49);
        b.resize(120, 0);
        Reply r = send(b);
        EXPECT_EQ(VD3C_ST_NOT_SUPPORTED, r.status);
        EXPECT_EQ(68u, r.msg.size());
    }
    // The write counter takes in LOCK as well: two WRITEs and one LOCK make 3, while the
    // per-command counters keep them apart as 2 and 1.
    EXPECT_EQ(3, vd3c_fake_writes());
    EXPECT_EQ(2, vd3c_fake_count(SMB2_WRITE));
    EXPECT_EQ(1, vd3c_fake_count(SMB2_LOCK));
}

TEST_F(FakeDispatch, SessionCommandsWithoutASession)
{
    for (unsigned cmd : {SMB2_LOGOFF, SMB2_TREE_CONNECT, SMB2_CREATE, SMB2_CLOSE, SMB2_READ,
                         SMB2_QUERY_DIRECTORY}) {
        Reply r = send(header(cmd, mid++));
        EXPECT_EQ(VD3C_ST_USER_SESSION_DELETED, r.status) << cmd;
        // Only the header comes back, 64 bytes, unlike the 68-byte refusals that carry a short
        // error body.
        EXPECT_EQ(64u, r.msg.size()) << cmd;
    }
    connect(0x210);
    Reply r = send(tree_connect("\\\\h\\s", kSid + 1, mid++));
    EXPECT_EQ(VD3C_ST_USER_SESSION_DELETED, r.status) << "another SessionId names no session";
    EXPECT_EQ(0u, send(tree_connect("\\\\h\\s", kSid, mid++)).status);
}

TEST_F(FakeDispatch, FailedTreeConnectCarriesTheLastTreeId)
{
    connect(0x210);
    Reply r = send(tree_connect("\\\\h\\IPC$", kSid, mid++));
    ASSERT_EQ(0u, r.status);
    EXPECT_EQ(0xFF01u, r.tid);
    r = send(tree_connect("\\\\h\\missing", kSid, mid++));
    EXPECT_EQ(VD3C_ST_OBJECT_NAME_NOT_FOUND, r.status);
    EXPECT_EQ(64u, r.msg.size());
    EXPECT_EQ(0xFF01u, r.tid);
    // A tree connect that succeeds replaces the remembered id: 0xFF01 from IPC$ gives way to 1.
    // The capital S also shows that share names match without regard to case.
    r = send(tree_connect("\\\\h\\S", kSid, mid++));
    EXPECT_EQ(1u, r.tid);
}

TEST_F(FakeDispatch, RequireEncrypt)
{
    // Set before connect, which is when the session's encrypt_on gets decided. The negotiation and
    // logon inside connect still pass in clear.
    F.require_encrypt = 1;
    connect(0x302);
    ASSERT_EQ(1, st.encrypt_on);
    Reply r = send(tree_connect("\\\\h\\s", kSid, mid++));
    EXPECT_EQ(VD3C_ST_ACCESS_DENIED, r.status) << "plain request refused";
    EXPECT_EQ(68u, r.msg.size()) << "in clear, short error body";
    EXPECT_EQ(0u, r.flags & VD3C_FLAG_SIGNED);
    EXPECT_EQ(1, vd3c_fake_count(SMB2_TREE_CONNECT)) << "counted before the refusal";

    r = send(seal(tree_connect("\\\\h\\s", kSid, mid++)));
    ASSERT_TRUE(r.nbss_ok);
    ASSERT_TRUE(open_reply(r)) << "the reply comes back encrypted";
    EXPECT_EQ(0u, r.status);
    r = send(seal(create(1, kSid, "f", 0, mid++)));
    ASSERT_TRUE(open_reply(r));
    fid = r.body64(64);
    r = send(read(1, kSid, fid, 0, 5, mid++));
    EXPECT_EQ(VD3C_ST_ACCESS_DENIED, r.status);
    EXPECT_EQ(1, vd3c_fake_count(SMB2_READ));
    r = send(seal(read(1, kSid, fid, 0, 5, mid++)));
    ASSERT_TRUE(open_reply(r));
    EXPECT_EQ(0u, r.status);
    // 85 bytes are the 64-byte header, 16 bytes of fixed READ reply and the 5 bytes of "hello",
    // which therefore start at 80.
    ASSERT_EQ(85u, r.msg.size());
    EXPECT_EQ(0, memcmp(&r.msg[80], "hello", 5));
    EXPECT_EQ(2, vd3c_fake_count(SMB2_READ));
}

TEST_F(FakeDispatch, TransformFramesThatFail)
{
    connect(0x302);
    Bytes tf = seal(header(SMB2_ECHO, mid++, 0, kSid));
    Bytes bad = tf;
    // Byte 60 lies past the 52-byte transform header, in the ciphertext, so only the
    // authentication check can notice the change.
    bad[60] ^= 1;
    EXPECT_TRUE(send(bad).none) << "fails authentication";
    Bytes other_sid = tf;
    // Byte 44 is the first byte of the SessionId in the transform header.
    other_sid[44] ^= 1;
    EXPECT_TRUE(send(other_sid).none);
    Bytes nested = seal(tf);
    EXPECT_TRUE(send(nested).none) << "a transform inside a transform is not unwrapped";
    Bytes cut(tf.begin(), tf.begin() + 52);
    EXPECT_TRUE(send(cut).none);
    // The untouched frame still works after all the failed ones, so none of them harmed the
    // session or used up its MessageId.
    Reply r = send(tf);
    ASSERT_TRUE(open_reply(r)) << "an encrypted request gets an encrypted reply";
    EXPECT_EQ(0u, r.status);
    EXPECT_EQ(SMB2_ECHO, r.cmd);
    // Both marks must be cleared once a frame is done; left set, they would make a later plain
    // request look encrypted.
    EXPECT_EQ(0, st.saw_encrypted);
    EXPECT_EQ(0, st.decrypting);
}

TEST_F(FakeDispatch, EncryptReplies)
{
    connect(0x302);
    ASSERT_EQ(0, st.encrypt_on);
    Reply r = send(header(SMB2_ECHO, mid++, 0, kSid));
    ASSERT_EQ(0xFE, r.msg[0]) << "a plain reply while nothing demands encryption";
    F.encrypt_replies = 1;
    r = send(header(SMB2_ECHO, mid++, 0, kSid));
    ASSERT_TRUE(open_reply(r));
    EXPECT_EQ(0u, r.status);
    // Negotiate and session setup replies are never encrypted.
    r = send(negotiate({0x302}, 1, 0x44, {}, mid++));
    EXPECT_EQ(0xFE, r.msg[0]);

    // Below 3.0 there is no cipher, so nothing is encrypted.
    ASSERT_EQ(0, vd3c_fake_load(kTree));
    // The reload cleared the switch, so it has to be set again for the 2.1 half to prove anything.
    F.encrypt_replies = 1;
    connect(0x210);
    EXPECT_EQ(0, st.encrypt_on);
    r = send(header(SMB2_ECHO, mid++, 0, kSid));
    EXPECT_EQ(0xFE, r.msg[0]);
}

TEST_F(FakeDispatch, EncryptedShareEncryptsReplies)
{
    ASSERT_EQ(0, vd3c_fake_load(R"({"users":[{"name":"alice","pass":"pw"}],"dialect_3":302,
        "shares":[{"name":"plain"},{"name":"vault","encrypt":true,"root":[{"name":"x"}]}]})"));
    connect(0x302);
    Reply r = send(tree_connect("\\\\h\\vault", kSid, mid++));
    // The request went out in clear; the share alone makes the server encrypt, starting with the
    // reply to the TREE_CONNECT itself. "vault" is the second share, hence tree 2 in the CREATE
    // below.
    ASSERT_TRUE(open_reply(r));
    EXPECT_EQ(0x00008000u, r.body32(4)) << "ShareFlags ENCRYPT_DATA";
    EXPECT_EQ(1, st.tree_encrypt);
    r = send(create(2, kSid, "x", 0, mid++));
    ASSERT_TRUE(open_reply(r));
    EXPECT_EQ(0u, r.status);
}

TEST_F(FakeDispatch, SignatureRules)
{
    connect(0x210, 2); // the client requires signing
    ASSERT_EQ(1, st.signing_on);
    Reply r = sreq(tree_connect("\\\\h\\s", kSid, mid++), true);
    ASSERT_EQ(0u, r.status);
    ASSERT_TRUE(r.flags & VD3C_FLAG_SIGNED);
    EXPECT_EQ(1, vd3c_verify_frame(vd3c_sign_kind(st.dialect, st.sign_algo), r.msg.data(),
                                   r.msg.size(), key));

    Bytes b = create(1, kSid, "f", 0, mid++);
    // Signed by hand because sreq signs and sends in one step, leaving no chance to alter the
    // frame in between.
    vd3c_sign_frame(vd3c_sign_kind(st.dialect, st.sign_algo), key, b.data(), b.size());
    b[b.size() - 1] ^= 0x20;
    r = send(b);
    EXPECT_EQ(VD3C_ST_ACCESS_DENIED, r.status) << "altered after signing";
    EXPECT_EQ(68u, r.msg.size());
    // Signed with the session's key, as Samba answers it.
    ASSERT_TRUE(r.flags & VD3C_FLAG_SIGNED);
    EXPECT_EQ(1, vd3c_verify_frame(vd3c_sign_kind(st.dialect, st.sign_algo), r.msg.data(),
                                   r.msg.size(), key));

    r = send(create(1, kSid, "f", 0, mid++));
    EXPECT_EQ(VD3C_ST_ACCESS_DENIED, r.status) << "unsigned on a session that demands signing";
    // Neither the altered nor the unsigned CREATE may leave a handle behind; the correctly signed
    // one below then brings the count to 1.
    EXPECT_EQ(0, st.nhandles);

    r = sreq(create(1, kSid, "f", 0, mid++), true);
    EXPECT_EQ(0u, r.status);
    EXPECT_EQ(1, st.nhandles);

    r = sreq(header(SMB2_LOGOFF, mid++, 0, kSid), true);
    EXPECT_EQ(0u, r.status);
    EXPECT_EQ(0u, r.flags & VD3C_FLAG_SIGNED) << "the reply to LOGOFF is never signed";
}

TEST_F(FakeDispatch, SignedRequestsOnASessionThatDoesNotDemandSigning)
{
    connect(0x210, 1);
    ASSERT_EQ(0, st.signing_on);
    Reply r = send(tree_connect("\\\\h\\s", kSid, mid++));
    EXPECT_EQ(0u, r.status) << "unsigned is fine here";
    EXPECT_EQ(0u, r.flags & VD3C_FLAG_SIGNED);
    r = sreq(create(1, kSid, "f", 0, mid++), true);
    EXPECT_EQ(0u, r.status);
    ASSERT_TRUE(r.flags & VD3C_FLAG_SIGNED) << "a signed request gets a signed reply";
    EXPECT_EQ(1, vd3c_verify_frame(vd3c_sign_kind(st.dialect, st.sign_algo), r.msg.data(),
                                   r.msg.size(), key));
    Bytes b = read(1, kSid, r.body64(64), 0, 5, mid++);
    vd3c_sign_frame(vd3c_sign_kind(st.dialect, st.sign_algo), key, b.data(), b.size());
    b[70] ^= 1;
    EXPECT_EQ(VD3C_ST_ACCESS_DENIED, send(b).status) << "a bad signature is still refused";
}

TEST_F(FakeDispatch, SignedSessionAt302UsesCmac)
{
    connect(0x302, 2);
    Reply r = sreq(tree_connect("\\\\h\\s", kSid, mid++), true);
    ASSERT_EQ(0u, r.status);
    EXPECT_EQ(1, vd3c_verify_frame(vd3c_sign_kind(st.dialect, st.sign_algo), r.msg.data(),
                                   r.msg.size(), signing_key));
    // The raw session key must fail here. Together with the check above, this proves that the
    // server signs with the derived key at 3.0.2.
    EXPECT_EQ(0, vd3c_verify_frame(vd3c_sign_kind(st.dialect, st.sign_algo), r.msg.data(),
                                   r.msg.size(), key));
}

// Messages joined into one compound (MS-SMB2 2.2.1.2 NextCommand): each but
// the last padded to 8 bytes; related ones flagged.
Bytes chain(std::vector<Bytes> msgs, bool related)
{
    Bytes out;
    for (size_t i = 0; i < msgs.size(); i++) {
        Bytes m = msgs[i];
        if (i + 1 < msgs.size()) {
            // Rounds up to the next multiple of 8, so a 68-byte message becomes 72, and that
            // length is written at offset 20 as NextCommand. The last message keeps its 0, which
            // marks the end of the chain.
            m.resize((m.size() + 7) & ~(size_t)7, 0);
            s32(m, 20, (uint32_t)m.size());
        }
        // The first message is never flagged, as it has no predecessor whose FileId it could take.
        if (related && i > 0)
            s32(m, 16, g32(m, 16) | VD3C_FLAG_RELATED);
        pb(out, m);
    }
    return out;
}

// The replies of a chained reply, split at their NextCommand offsets.
std::vector<Reply> replies(const Reply &r)
{
    std::vector<Reply> out;
    size_t off = 0;
    // Two chained ECHO replies make 72 + 68 = 140 bytes: `off` goes from 0 to 72, where a
    // NextCommand of 0 ends the walk. A tail shorter than a header is ignored.
    while (off + 64 <= r.msg.size()) {
        uint32_t next = g32(r.msg, off + 20);
        Reply one;
        one.msg.assign(r.msg.begin() + (long)off, next ? r.msg.begin() + (long)(off + next) : r.msg.end());
        parse_msg(one);
        out.push_back(one);
        if (!next)
            break;
        off += next;
    }
    return out;
}

TEST_F(FakeDispatch, CompoundedRequestsAreAnsweredAsAChain)
{
    Bytes e1 = header(SMB2_ECHO, 3);
    p16(e1, 4);
    p16(e1, 0);
    Bytes e2 = header(SMB2_ECHO, 4);
    p16(e2, 4);
    p16(e2, 0);
    Reply r = send(chain({e1, e2}, false));
    ASSERT_TRUE(r.nbss_ok);
    std::vector<Reply> v = replies(r);
    ASSERT_EQ(2u, v.size());
    EXPECT_EQ(72u, g32(r.msg, 20)) << "68 bytes padded to 8";
    EXPECT_EQ(3u, v[0].mid);
    EXPECT_EQ(4u, v[1].mid);
    EXPECT_EQ(68u, v[1].msg.size());
    EXPECT_EQ(2, vd3c_fake_count(SMB2_ECHO));
}

TEST_F(FakeDispatch, RelatedRequestsTakeTheFileIdBeforeThemAndItsFailure)
{
    connect(0x302);
    ASSERT_EQ(0u, sreq(tree_connect("\\\\h\\s", kSid, mid++)).status);
    const uint64_t rel = VD3C_FILEID_RELATED;
    // CREATE + QUERY_DIRECTORY + CLOSE, related: the folder is listed and closed.
    Reply r = send(chain({create(1, kSid, "", kDirOpt, mid), query_directory(1, kSid, rel, 37, 1, "*", mid + 1),
                          close(1, kSid, rel, mid + 2)},
                         true));
    // The chain used mid, mid + 1 and mid + 2, so the counter moves on by three in one step.
    mid += 3;
    std::vector<Reply> v = replies(r);
    ASSERT_EQ(3u, v.size());
    EXPECT_EQ(0u, v[0].status);
    EXPECT_EQ(0u, v[1].status);
    EXPECT_GT(v[1].body32(4), 0u) << "entries";
    EXPECT_EQ(0u, v[2].status);
    EXPECT_EQ(0, st.nhandles) << "the CLOSE took the CREATE's handle";
    // A CREATE that fails: the related requests fail with its status.
    r = send(chain({create(1, kSid, "missing", kDirOpt, mid), query_directory(1, kSid, rel, 37, 1, "*", mid + 1)},
                   true));
    mid += 2;
    v = replies(r);
    ASSERT_EQ(2u, v.size());
    EXPECT_EQ(VD3C_ST_OBJECT_NAME_NOT_FOUND, v[0].status);
    EXPECT_EQ(VD3C_ST_OBJECT_NAME_NOT_FOUND, v[1].status);
    // A FileId of all ones outside a related chain names no handle.
    r = send(query_directory(1, kSid, rel, 37, 1, "*", mid++));
    EXPECT_EQ(VD3C_ST_INVALID_PARAMETER, r.status);
}

TEST_F(FakeDispatch, AChainWithBadOffsetsGetsNoReply)
{
    Bytes e1 = header(SMB2_ECHO, 3);
    p16(e1, 4);
    p16(e1, 0);
    Bytes e2 = e1;
    // Three ways to be wrong: 70 is no multiple of 8, 8064 points far past the frame, and 8 is
    // aligned but falls inside the first header. Even the first, well-formed ECHO then gets no
    // answer.
    for (uint32_t next : {70u, 64u + 8u * 1000u, 8u}) {
        Bytes c = chain({e1, e2}, false);
        s32(c, 20, next);
        EXPECT_TRUE(send(c).none) << next;
    }
}

// Every prefix and many single-byte corruptions of each request must be
// handled without reading outside the frame (the sanitizer builds check).
TEST_F(FakeDispatch, HostileFramesAreHandledSafely)
{
    connect(0x302);
    open_file();
    std::vector<Bytes> reqs = {
        negotiate({0x202, 0x210, 0x302, 0x311}, 1, 0x44,
                  {preauth_ctx({1}), cipher_ctx({1, 2}), signing_ctx({1, 2})}, 1),
        session_setup(spnego_type1(), 0, 2),
        tree_connect("\\\\h\\s", kSid, 3),
        create(1, kSid, "f", 0, 4),
        read(1, kSid, fid, 0, 100, 5),
        query_directory(1, kSid, fid, 37, 1, "*", 6),
        close(1, kSid, fid, 7),
        ioctl(0xFF01, kSid, 0x0011C017, fid, Bytes(40, 5), 8),
        header(SMB2_LOGOFF, 9, 0, kSid),
    };
    // The fixed seed makes each run try the same corruptions, so a failure can be repeated.
    std::mt19937 rng(12345);
    for (const Bytes &req : reqs) {
        for (size_t n = 0; n < req.size(); n++) {
            Bytes cut(req.begin(), req.begin() + (long)n);
            Reply r = send(cut);
            if (n < 64) {
                EXPECT_TRUE(r.none) << n;
            }
            // Frames built from the NEGOTIATE and SESSION_SETUP requests can move this state, so
            // it is put back for the next frame to start from the same point.
            F.dialect_3 = 0x302;
            st.spnego_leg = 0;
        }
        for (int k = 0; k < 300; k++) {
            Bytes m = req;
            // Requests longer than a header are damaged only past byte 64, so the command still
            // reaches its handler. The bare LOGOFF is exactly 64 bytes and is damaged from byte 4
            // on, which keeps its protocol mark.
            const size_t lo = m.size() > 64 ? 64 : 4; // body bytes, or the header's
            m[lo + rng() % (m.size() - lo)] = (unsigned char)rng();
            if (k % 3 == 0)
                m[lo + rng() % (m.size() - lo)] = 0xFF;
            send(m);
            // A damaged request may end the session. Without a new one, the remaining frames would
            // stop at the session check and never reach the code behind it.
            if (!st.have_session) {
                connect(0x302);
                open_file();
            }
            F.dialect_3 = 0x302;
            st.spnego_leg = 0;
        }
    }
    SUCCEED();
}

} // namespace
