// The pipelined reader against an in-memory peer that holds its READ
// replies and sends them in reverse order once the client waits, optionally
// after interim STATUS_PENDING replies with AsyncIds, short replies, an early
// end of file, and faults: error statuses, bad or missing signatures, clear
// replies to sealed requests, unknown MessageIds, a closed connection. The
// peer checks every request against the credits it granted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <unistd.h>

#include "vd3c_sess/inflight.h"
#include "vdsmb3c_internal.h"
#include "session_ref.h"
#include "time_scale.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Identity shared by both ends: SetUp and read() put these values into the session and the calls,
// and the peer reports a violation when a request carries others.
constexpr uint64_t kSid = 0x1122334455667788ull;
constexpr unsigned kTid = 7;
constexpr long long kMiB = 1048576;
const uint8_t kSignKey[16] = {0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// Keys are named from the peer's side: kKeyIn opens what the client sealed, kKeyOut seals what the
// peer sends. sealing() loads the same pair into the session.
const uint8_t kKeyIn[16] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8,
                            0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0};
const uint8_t kKeyOut[16] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8,
                             0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0};
const unsigned long long kFid[2] = {0x5151, 0x6262};

// The file's byte at position p, so no file has to be stored. p * 131 alone would repeat every 256
// bytes; p >> 9 adds one for each 512, so content(0) is 17 and content(512) is 18, and data
// shifted by a block is noticed.
uint8_t content(unsigned long long p) { return (uint8_t)(p * 131 + (p >> 9) + 17); }

// Little-endian writers for wire fields. They overwrite and do not grow the buffer, so callers
// resize first.
void w16(Bytes &b, size_t o, unsigned v)
{
    b[o] = (uint8_t)v;
    b[o + 1] = (uint8_t)(v >> 8);
}
void w32(Bytes &b, size_t o, unsigned v)
{
    w16(b, o, v & 0xFFFF);
    w16(b, o + 2, v >> 16);
}
void w64(Bytes &b, size_t o, unsigned long long v)
{
    w32(b, o, (unsigned)v);
    w32(b, o + 4, (unsigned)(v >> 32));
}

// A server for READ and CANCEL behind the session's io callbacks. c_write gathers bytes and passes
// whole frames to request(), which checks them, grants credits and puts the final reply in held.
// Only when c_read finds out empty does release() move held to out, so the client has sent all it
// wants to before it sees a final reply. Faults are chosen by the 1-based number of the READ,
// which is the size of reads after it is added; 0 means never.
struct Peer {
    // ---- behaviour
    long long file_size = 0;
    bool grant_asked = true;   // else one credit per reply
    int stingy_after = 0;      // from this READ on, no credit unless the client has none
    unsigned max_window = 512;
    bool reorder = true;       // held finals go out newest first
    bool interim = false;      // an interim reply (with the grant) for each READ
    int short_every = 0;       // every k-th READ answers half its length
    unsigned short_to = 0;     // every READ answers at most this many bytes
    int status_nth = 0;        // the n-th READ (1-based) answers status_value
    uint32_t status_value = VD3C_ST_ACCESS_DENIED;
    int badsig_nth = 0;        // its signature is spoilt
    int unsigned_nth = 0;      // sent without signature
    int clear_nth = 0;         // sent in clear on a sealed session
    int bogus_mid_nth = 0;     // answered under another MessageId
    int close_nth = 0;         // the connection closes instead
    int silent_nth = 0;        // never answered
    int pending_nth = 0;       // an interim reply, never a final one until its CANCEL
    bool sign = false;
    bool seal = false;
    bool gcm = false;

    // ---- what the peer saw
    struct Seen {
        // request() fills this by position, so the order of the fields matters. charge and ask are
        // the CreditCharge and CreditRequest of the header.
        unsigned long long mid, off;
        unsigned len, charge, ask;
    };
    std::vector<Seen> reads;
    struct Cancel {
        unsigned long long mid, aid;
        bool async, signature_ok;
        unsigned charge, ask;
    };
    std::vector<Cancel> cancels;
    long long waited_ms = 0;   // time the client spent waiting on an empty peer
    int violations = 0;
    int outstanding = 0;
    int max_outstanding = 0;
    std::string why;

    // ---- internals
    unsigned long long cr_next = 0, cr_end = 1;
    Bytes in;
    std::deque<uint8_t> out;
    std::vector<Bytes> held;
    bool closed = false;

    // All violations are counted but only the first text is kept, since one wrong MessageId tends
    // to make the following requests look wrong too.
    void violation(const std::string &w)
    {
        violations++;
        if (why.empty())
            why = w;
    }

    void emit(Bytes msg, bool clear = false)
    {
        // Signing comes before sealing, as the signature is part of what is encrypted. The flag in
        // the header decides, so a reply whose SIGNED flag was cleared goes out unsigned even on a
        // signed session.
        if (sign && !clear && (vd3c_r32(msg.data() + 16) & VD3C_FLAG_SIGNED))
            vd3c_sign_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                            kSignKey, msg.data(), msg.size());
        if (seal && !clear) {
            vd3c_buf t{};
            vd3c_encrypt_frame(kKeyOut, gcm ? 1 : 0, kSid, msg.data(), msg.size(), 0, &t);
            msg.assign(t.p, t.p + t.n);
            vd3c_buf_free(&t);
        }
        size_t n = msg.size();
        // The transport prefix is a zero byte and a 24-bit big-endian length, unlike the
        // little-endian fields of SMB2 itself.
        out.push_back(0);
        out.push_back((uint8_t)(n >> 16));
        out.push_back((uint8_t)(n >> 8));
        out.push_back((uint8_t)n);
        out.insert(out.end(), msg.begin(), msg.end());
    }

    Bytes header(unsigned long long mid, uint32_t status, unsigned credits, uint32_t flags)
    {
        Bytes h(64, 0);
        h[0] = 0xFE;
        h[1] = 'S';
        h[2] = 'M';
        h[3] = 'B';
        w16(h, 4, 64);
        w32(h, 8, status);
        w16(h, 12, SMB2_READ);
        w16(h, 14, credits);
        w32(h, 16, VD3C_FLAG_SERVER_TO_REDIR | flags | (sign ? VD3C_FLAG_SIGNED : 0));
        w64(h, 24, mid);
        w32(h, 36, kTid);
        w64(h, 40, kSid);
        return h;
    }

    unsigned grant(unsigned ask)
    {
        // request() has already moved cr_next past the current READ, so this is what the client
        // still holds unspent. With max_window 3, 2 held and 5 asked for, 2 + 5 is too many and 1
        // is granted.
        unsigned long long held_cr = cr_end > cr_next ? cr_end - cr_next : 0;
        bool stingy = stingy_after && (int)reads.size() >= stingy_after;
        unsigned long long g = stingy ? 0 : grant_asked ? (ask ? ask : 1) : 1;
        if (held_cr + g > max_window)
            g = max_window > held_cr ? max_window - held_cr : 0;
        // A client left with no credit could never send again, so the peer gives one even when it
        // is holding credits back.
        if (held_cr + g == 0)
            g = 1;
        cr_end += g;
        return (unsigned)g;
    }

    void request(const uint8_t *p, size_t n)
    {
        Bytes plain(p, p + n);
        if (seal) {
            // 52 bytes is the size of the transform header, which starts with 0xFD. Anything else
            // on a sealed session was sent in clear and is not looked at further.
            if (n < 52 || p[0] != 0xFD) {
                violation("a request in clear on a sealed session");
                return;
            }
            unsigned long long m = 0;
            unsigned char *body = nullptr;
            size_t bn = 0;
            if (vd3c_decrypt_frame(plain.data(), plain.size(), kKeyIn, gcm ? 1 : 0, kSid, &m,
                                   &body, &bn) < 0) {
                violation("a request that does not open");
                return;
            }
            plain.assign(body, body + bn);
        }
        if (plain.size() == 64 + 4 && vd3c_r16(plain.data() + 12) == SMB2_CANCEL) {
            // MS-SMB2 3.3.5.16: no reply to the CANCEL itself; the cancelled
            // request ends with STATUS_CANCELLED (its grant came with the
            // interim reply).
            const uint8_t *q = plain.data();
            Cancel c{vd3c_r64(q + 24),
                     vd3c_r64(q + 32),
                     (vd3c_r32(q + 16) & 0x2u) != 0,
                     !sign || vd3c_verify_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect,
                                                               vd3ct_ses()->conn.sign_algo),
                                                q, plain.size(), kSignKey) == 1,
                     vd3c_r16(q + 6),
                     vd3c_r16(q + 14)};
            cancels.push_back(c);
            // The reply carries the AsyncId of the CANCEL and no credits. It is emitted at once
            // and not held, and ends the one request that outstanding still counted.
            Bytes r = header(c.mid, 0xC0000120u, 0, 0x2);
            w64(r, 32, c.aid);
            r.resize(64 + 9, 0);
            w16(r, 64, 9);
            emit(r);
            outstanding--;
            return;
        }
        if (plain.size() < 64 + 49 || vd3c_r16(plain.data() + 12) != SMB2_READ) {
            violation("not a READ");
            return;
        }
        const uint8_t *q = plain.data();
        if (sign && vd3c_verify_frame(
                        vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo), q,
                        plain.size(), kSignKey) != 1)
            violation("a request without a valid signature");
        Seen s{vd3c_r64(q + 24), vd3c_r64(q + 64 + 8), vd3c_r32(q + 64 + 4), vd3c_r16(q + 6),
               vd3c_r16(q + 14)};
        // The checks only record a violation and go on, so the client still gets its reply and the
        // test ends with a message in why instead of a time-out.
        if (vd3c_r64(q + 64 + 16) != kFid[0] || vd3c_r64(q + 64 + 24) != kFid[1] ||
            vd3c_r32(q + 36) != kTid || vd3c_r64(q + 40) != kSid)
            violation("wrong FileId, TreeId or SessionId");
        // A charge of 0, as sent without large MTU, still uses one MessageId.
        unsigned long long cost = s.charge ? s.charge : 1;
        // Catches both a MessageId used twice and one sent without credit. In the first window
        // 0..1 a READ with charge 1 fits, while charge 2 would end at 2 and is reported.
        if (s.mid < cr_next || s.mid + cost > cr_end)
            violation("MessageId " + std::to_string(s.mid) + " outside the granted window " +
                      std::to_string(cr_next) + ".." + std::to_string(cr_end));
        // One credit covers 64 KiB: a READ of 65537 bytes needs a charge of 2.
        if (vd3ct_ses()->conn.large_mtu && cost * 65536 < s.len)
            violation("CreditCharge too small");
        if (!vd3ct_ses()->conn.large_mtu && (s.charge != 0 || s.len > 65536))
            violation("multi-credit READ without large MTU");
        if (s.mid + cost > cr_next)
            cr_next = s.mid + cost;
        reads.push_back(s);
        int nth = (int)reads.size();
        outstanding++;
        max_outstanding = std::max(max_outstanding, outstanding);
        // Nothing held is released after this: c_read returns 0 once out is empty and later writes
        // fail, so replies to earlier READs are lost as on a real disconnect.
        if (nth == close_nth) {
            closed = true;
            return;
        }
        if (nth == silent_nth)
            return;

        // The grant is made once for each READ and sent once: in the interim reply when there is
        // one, otherwise in the final reply. Sending it twice would give the client credits the
        // window does not know.
        unsigned g = grant(s.ask);
        unsigned long long aid = 0xA5000000ull + s.mid;
        if (interim || nth == pending_nth) {
            // Interim replies go out at once, unsigned as servers send them.
            Bytes h = header(s.mid, VD3C_ST_PENDING, g, 0x2);
            // With the flag cleared emit() does not sign. The client has to accept this for
            // STATUS_PENDING although it refuses unsigned final replies.
            w32(h, 16, vd3c_r32(h.data() + 16) & ~VD3C_FLAG_SIGNED);
            // In an asynchronous header the 8-byte AsyncId takes the place of the reserved field
            // and the TreeId, so it overwrites the TreeId header() wrote at 36.
            w64(h, 32, aid);
            h.resize(64 + 9, 0);
            w16(h, 64, 9);
            emit(h);
            if (nth == pending_nth)
                return;
        }

        Bytes r = header(s.mid, 0, interim ? 0 : g, interim ? 0x2 : 0);
        if (interim)
            w64(r, 32, aid);
        if (nth == status_nth || (long long)s.off >= file_size) {
            w32(r, 8, nth == status_nth ? status_value : VD3C_ST_END_OF_FILE);
            r.resize(64 + 9, 0);
            w16(r, 64, 9);
        } else {
            // Data stops at the end of the file, and the test knobs shorten it further. A count of
            // 1 is not halved, since a successful reply with no data would never let the client
            // finish.
            unsigned long long count = std::min<unsigned long long>(s.len, (unsigned long long)file_size - s.off);
            if (short_every && nth % short_every == 0 && count > 1)
                count /= 2;
            if (short_to && count > short_to)
                count = short_to;
            // 64 bytes of header and 16 of fixed fields put the data at 80, the offset stored in
            // r[66].
            r.resize(80 + count, 0);
            w16(r, 64, 17);
            r[66] = 80;
            w32(r, 68, (unsigned)count);
            for (unsigned long long i = 0; i < count; i++)
                r[80 + i] = content(s.off + i);
        }
        if (nth == bogus_mid_nth)
            w64(r, 24, s.mid + 100000);
        if (nth == unsigned_nth)
            w32(r, 16, vd3c_r32(r.data() + 16) & ~VD3C_FLAG_SIGNED);
        // Two marker bytes travel behind the reply while it is held, because signing and sealing
        // happen only on release. release() cuts them off before anything is sent.
        Bytes tagged = r;
        tagged.push_back((uint8_t)(nth == badsig_nth));
        tagged.push_back((uint8_t)(nth == clear_nth));
        held.push_back(tagged);
    }

    void release()
    {
        // Replies to READs 1, 2, 3 go out as 3, 2, 1, so a client that matched them by arrival
        // would put the data in the wrong places.
        if (reorder)
            std::reverse(held.begin(), held.end());
        for (Bytes &t : held) {
            bool badsig = t[t.size() - 2] != 0;
            bool clear = t[t.size() - 1] != 0;
            t.resize(t.size() - 2);
            // emit() would sign again and repair the damage, so this reply is signed, changed and
            // framed here. Byte 48 is the first of the 16 signature bytes in the header.
            if (badsig) {
                Bytes copy = t;
                if (sign)
                    vd3c_sign_frame(
                        vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                        kSignKey, copy.data(), copy.size());
                copy[48] ^= 0x01; // spoil the signature after signing
                if (seal) {
                    ADD_FAILURE() << "bad signature under sealing is not a case here";
                }
                size_t n = copy.size();
                out.push_back(0);
                out.push_back((uint8_t)(n >> 16));
                out.push_back((uint8_t)(n >> 8));
                out.push_back((uint8_t)n);
                out.insert(out.end(), copy.begin(), copy.end());
            } else {
                emit(t, clear);
            }
            outstanding--;
        }
        held.clear();
    }

    static int c_connect(void *, const char *, int, int) { return 0; }
    static void c_close(void *) {}
    static int c_write(void *ctx, const void *buf, int len)
    {
        Peer *s = (Peer *)ctx;
        if (s->closed)
            return -1;
        const uint8_t *p = (const uint8_t *)buf;
        s->in.insert(s->in.end(), p, p + len);
        // A write may carry several frames or only part of one. Whole frames are taken off the
        // front and the rest waits for the next write.
        while (s->in.size() >= 4) {
            size_t n = (size_t)s->in[1] << 16 | (size_t)s->in[2] << 8 | s->in[3];
            if (s->in.size() < 4 + n)
                break;
            Bytes frame(s->in.begin() + 4, s->in.begin() + 4 + (long)n);
            s->in.erase(s->in.begin(), s->in.begin() + 4 + (long)n);
            s->request(frame.data(), frame.size());
        }
        return 0;
    }
    static int c_read(void *ctx, void *buf, int cap, int timeout_ms)
    {
        Peer *s = (Peer *)ctx;
        // Releasing only on an empty queue is what lets requests pile up: interim replies already
        // in out are delivered first, and the held finals follow at the next wait.
        if (s->out.empty() && !s->closed)
            s->release();
        // Only the pending tests really sleep, because they measure time. Elsewhere an empty peer
        // reports the time-out at once, so the no-reply case costs no waiting.
        if (s->out.empty() && !s->closed && s->pending_nth) {
            // A request is pending for real: the wait takes its time.
            int ms = timeout_ms < 3000 ? timeout_ms : 3000;
            s->waited_ms += ms;
            usleep((useconds_t)ms * 1000);
        }
        // 0 tells the client the connection has ended, -2 that nothing arrived within the
        // time-out.
        if (s->out.empty())
            return s->closed ? 0 : -2;
        int n = 0;
        uint8_t *p = (uint8_t *)buf;
        while (n < cap && !s->out.empty()) {
            p[n++] = s->out.front();
            s->out.pop_front();
        }
        return n;
    }
    // True when every reply sent was also read. A READ the peer chose never to answer does not
    // show here; outstanding counts that one.
    bool idle() const { return out.empty() && held.empty(); }
};

// Puts the session straight into the logged-on state, without connect, negotiate or logon, and
// routes its io to peer. Tests set the peer's behaviour and the session limits, then call read().
// restart() brings back the defaults of both, so table tests have to call it before signing(),
// sealing() or any other setting of the row.
class ReadPipe : public testing::Test {
protected:
    Peer peer;

    void SetUp() override
    {
        vd3c_lazy_init(vd3ct_ses());
        vd3c_sess_drop(vd3ct_ses());
        vd3ct_ses()->conn.connected = vd3ct_ses()->conn.negotiated = vd3ct_ses()->s.authenticated =
            1;
        vd3ct_ses()->conn.dialect = 0x0311;
        vd3ct_ses()->s.session_id = kSid;
        vd3ct_ses()->conn.large_mtu = 1;
        vd3ct_ses()->conn.max_read = 8 * kMiB;
        // Short, because the pending test waits for it to run out, and scaled so that slow builds
        // do not time out by mistake.
        vd3ct_ses()->set.timeout_ms = 200 * vd3ct::time_scale();
        vd3ct_ses()->conn.next_mid = 0; // a fresh connection: one credit
        vd3ct_ses()->conn.io = {&peer, &Peer::c_connect, &Peer::c_write, &Peer::c_read,
                                &Peer::c_close};
    }
    void TearDown() override
    {
        // The callbacks hold a pointer to a member of this fixture and must not outlive it. After
        // a failure that reset the session they are already gone, hence the comparison.
        if (vd3ct_ses()->conn.io.ctx == &peer)
            memset(&vd3ct_ses()->conn.io, 0, sizeof vd3ct_ses()->conn.io);
        vd3c_sess_reset(vd3ct_ses());
        vd3ct_ses()->set.timeout_ms = 30000;
        vd3ct_ses()->s.signing_on = 0;
        vd3ct_ses()->conn.cipher_algo = VD3C_CIPHER_NONE;
        vd3ct_ses()->s.encrypt_on = 0;
        vd3c_wipe(vd3ct_ses()->conn.signing_key, 16);
    }
    // A fresh session and peer for the next case of a table.
    void restart()
    {
        // The old session is torn down first, while its callbacks still point at the peer it used.
        // The fresh Peer then has an empty window and READ numbering from 1, matching the
        // MessageId 0 that SetUp sets.
        TearDown();
        peer = Peer();
        SetUp();
    }
    // Switches on both ends together. With only one of them set, either the peer would report
    // unsigned requests or the client would refuse its replies.
    void signing(int algo = VD3C_SIGN_CMAC)
    {
        vd3ct_ses()->s.signing_on = 1;
        vd3ct_ses()->conn.sign_algo = algo;
        memcpy(vd3ct_ses()->conn.signing_key, kSignKey, 16);
        peer.sign = true;
    }
    void sealing(bool gcm)
    {
        vd3ct_ses()->conn.cipher_algo = gcm ? VD3C_CIPHER_GCM : VD3C_CIPHER_CCM;
        vd3ct_ses()->s.encrypt_on = 1;
        memcpy(vd3ct_ses()->s.cipher_key_in, kKeyIn, 16);
        memcpy(vd3ct_ses()->s.cipher_key_out, kKeyOut, 16);
        peer.seal = true;
        peer.gcm = gcm;
    }
    // Reads and checks every byte; returns the count.
    long long read(long long off, long long len, std::vector<uint8_t> *keep = nullptr)
    {
        // 32 guard bytes follow the range asked for. All start as 0xEE, so a write past len shows,
        // and so does a hole that was counted as read. A negative result skips the content check
        // and is left to the caller.
        std::vector<uint8_t> b((size_t)len + 32, 0xEE);
        long long got = vd3c_read_full(vd3ct_ses(), kTid, kFid, off, b.data(), len);
        for (long long i = 0; i < got; i++)
            if (b[(size_t)i] != content((unsigned long long)(off + i))) {
                ADD_FAILURE() << "byte " << off + i;
                break;
            }
        // Bytes between got and len may have been written by replies that came before an end of
        // file was found, so only those from len on must be untouched.
        for (size_t i = got > 0 ? (size_t)got : 0; i < b.size(); i++)
            if (b[i] != 0xEE && (long long)i >= len) {
                ADD_FAILURE() << "written past the buffer at " << i;
                break;
            }
        if (keep)
            *keep = b;
        return got;
    }
    void expect_clean_peer()
    {
        EXPECT_EQ(peer.violations, 0) << peer.why;
    }
};

TEST_F(ReadPipe, RepliesInAnyOrderLandAtTheirOffsets)
{
    peer.file_size = 9 * kMiB + 333;
    vd3ct_ses()->conn.max_read = kMiB;
    EXPECT_EQ(read(100, 9 * kMiB), 9 * kMiB) << vd3c_error();
    expect_clean_peer();
    EXPECT_GT(peer.max_outstanding, 1);
    EXPECT_TRUE(peer.idle());
    ASSERT_FALSE(peer.reads.empty());
    // The window starts at one credit and is grown by the CreditRequests.
    EXPECT_EQ(peer.reads[0].len, 65536u);
    // Asking for more than the READ costs is the only way the window can grow past the first
    // credit.
    EXPECT_GT(peer.reads[0].ask, peer.reads[0].charge);
    unsigned long long biggest = 0;
    for (const auto &s : peer.reads)
        biggest = std::max<unsigned long long>(biggest, s.len);
    EXPECT_EQ(biggest, (unsigned long long)kMiB) << "READs as large as MaxReadSize";
    // A READ of CreditCharge n consumes n MessageIds.
    for (size_t i = 1; i < peer.reads.size(); i++)
        EXPECT_EQ(peer.reads[i].mid, peer.reads[i - 1].mid + std::max(1u, peer.reads[i - 1].charge));
    EXPECT_EQ((unsigned long long)vd3ct_ses()->conn.next_mid,
              peer.reads.back().mid + peer.reads.back().charge);
}

TEST_F(ReadPipe, InterimRepliesWithAsyncIds)
{
    peer.file_size = 6 * kMiB;
    peer.interim = true;
    EXPECT_EQ(read(0, 6 * kMiB), 6 * kMiB) << vd3c_error();
    expect_clean_peer();
    EXPECT_GT(peer.max_outstanding, 1);
    EXPECT_TRUE(peer.idle());
}

TEST_F(ReadPipe, LargestReadFitsTheReplyBuffer)
{
    peer.file_size = 40 * kMiB;
    vd3ct_ses()->conn.max_read = 8 * kMiB;
    EXPECT_EQ(read(0, 40 * kMiB), 40 * kMiB) << vd3c_error();
    expect_clean_peer();
    // Added to the data are the 64-byte header, the 16 fixed bytes of the READ reply and the
    // 52-byte transform header, so even a sealed reply of full size has to fit.
    for (const auto &s : peer.reads)
        EXPECT_LE(s.len + 64 + 16 + 52, VD3C_MAX_FRAME);
}

TEST_F(ReadPipe, SignedAndSealedSessions)
{
    struct Case {
        const char *name;
        int sign_algo; // -1: no signing
        int seal;      // -1: none, 0 CCM, 1 GCM
        bool interim;
    } cases[] = {
        {"cmac", VD3C_SIGN_CMAC, -1, false}, {"gmac", VD3C_SIGN_GMAC, -1, true},
        {"hmac", VD3C_SIGN_HMAC, -1, false}, {"ccm", -1, 0, true},
        {"gcm", -1, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        // HMAC signing goes with the 2.1 dialect, because the signing kind is chosen from dialect
        // and algorithm together. The other rows stay on 3.1.1.
        if (c.sign_algo == VD3C_SIGN_HMAC)
            vd3ct_ses()->conn.dialect = 0x0210;
        if (c.sign_algo >= 0)
            signing(c.sign_algo);
        if (c.seal >= 0)
            sealing(c.seal == 1);
        peer.file_size = 5 * kMiB + 7;
        peer.interim = c.interim;
        vd3ct_ses()->conn.max_read = kMiB;
        // The file has 5 MiB + 7 bytes and the read starts at 3, so 5 MiB + 4 come back although 5
        // MiB + 100 were asked for.
        EXPECT_EQ(read(3, 5 * kMiB + 100), 5 * kMiB + 4) << vd3c_error();
        expect_clean_peer();
        EXPECT_GT(peer.max_outstanding, 1);
    }
}

TEST_F(ReadPipe, OneCreditAtATime)
{
    peer.file_size = 2 * kMiB;
    // Each reply gives back just the one credit its READ used, so the window never opens beyond
    // one request of 64 KiB and the read becomes strictly serial.
    peer.grant_asked = false;
    EXPECT_EQ(read(5, 2 * kMiB - 5), 2 * kMiB - 5) << vd3c_error();
    expect_clean_peer();
    EXPECT_EQ(peer.max_outstanding, 1);
    for (const auto &s : peer.reads) {
        EXPECT_LE(s.len, 65536u);
        EXPECT_EQ(s.charge, 1u);
    }
}

TEST_F(ReadPipe, WithoutLargeMtu)
{
    vd3ct_ses()->conn.large_mtu = 0;
    vd3ct_ses()->conn.dialect = 0x0202;
    peer.file_size = 3 * kMiB;
    EXPECT_EQ(read(1, 3 * kMiB), 3 * kMiB - 1) << vd3c_error();
    expect_clean_peer();
    // Only the size of a READ is limited here, not the number in flight: the client still collects
    // credits and sends several requests of one MessageId each.
    EXPECT_GT(peer.max_outstanding, 1);
    for (size_t i = 0; i < peer.reads.size(); i++) {
        EXPECT_EQ(peer.reads[i].charge, 0u);
        EXPECT_LE(peer.reads[i].len, 65536u);
        if (i) {
            EXPECT_EQ(peer.reads[i].mid, peer.reads[i - 1].mid + 1);
        }
    }
}

TEST_F(ReadPipe, ShortRepliesAreCompleted)
{
    peer.file_size = 4 * kMiB;
    // Every third READ of, say, 524288 bytes brings 262144, and the missing half has to be asked
    // for again at its own offset while later replies arrive.
    peer.short_every = 3;
    vd3ct_ses()->conn.max_read = 512 * 1024;
    EXPECT_EQ(read(77, 4 * kMiB - 77), 4 * kMiB - 77) << vd3c_error();
    expect_clean_peer();
}

// Short replies while the server holds its credits back: the holes to
// complete pile up while requests are in flight, and every one of them is
// still read (the buffer starts as 0xEE, so a hole left out shows as a
// wrong byte), as with short replies under a plain narrow window. A server
// that answers short away from the end of the file is met at most 64 times
// per call: a range that needs more fails with -2, and the replies still
// owed are drained so the next call works.
TEST_F(ReadPipe, ManyShortRepliesLeaveNoHoleUnread)
{
    struct Case {
        const char *name;
        unsigned max_window;
        unsigned long long max_read;
        bool reorder;
        unsigned short_to;  // every READ answers at most this (0: half)
        int stingy_after;   // READs answered with the asked credits first
        long long fits;     // a range read with at most 64 short replies
    } cases[] = {
        {"8 KiB of 128, then credits held back", 512, 128 * 1024, true, 8192, 12, 48 * 8192},
        {"8 KiB of 192, then credits held back", 512, 192 * 1024, true, 8192, 10, 48 * 8192},
        {"16 KiB of 256, then credits held back", 512, 256 * 1024, false, 16384, 8, 48 * 16384},
        {"half, narrow window", 3, kMiB, true, 0, 0, 65536},
        {"16 KiB of 1 MiB, 20 credits", 20, kMiB, true, 16384, 0, 48 * 16384},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool over : {false, true}) {
            restart();
            peer.file_size = 12 * kMiB;
            // The two ways of answering short exclude each other: a row with short_to caps every
            // reply at that size, a row without it halves each one.
            peer.short_every = c.short_to ? 0 : 1;
            peer.short_to = c.short_to;
            peer.max_window = c.max_window;
            peer.stingy_after = c.stingy_after;
            peer.reorder = c.reorder;
            vd3ct_ses()->conn.max_read = c.max_read;
            if (!over) {
                // 48 * 8192 bytes at 8192 a reply take 48 answers, below the limit of 64. In the
                // halving row 65536 bytes need 16 short replies and a last READ of one byte when
                // the rest is asked for whole each time, which is why more than 16 READs are
                // expected.
                EXPECT_EQ(read(1, c.fits), c.fits) << vd3c_error();
                EXPECT_GT(peer.reads.size(), 16u);
            } else {
                // 12 MiB at 8192 bytes a reply would take about 1536 answers. The 65th short one
                // ends the call, and READs already in flight account for the room left in the
                // bound on reads below.
                EXPECT_EQ(read(1, 12 * kMiB - 1), VD3C_EPROTO);
                EXPECT_NE(std::string(vd3c_error()).find(
                              "READ: the server answered 65 READs short of the end of the file"),
                          std::string::npos)
                    << vd3c_error();
                EXPECT_LE(peer.reads.size(), 65u + 64u + 64u);
                // With the peer answering in full again, the same connection must carry another
                // read; a reply left unread or a credit lost would show here.
                peer.short_every = 0;
                peer.short_to = 0;
                EXPECT_EQ(read(5, kMiB), kMiB) << vd3c_error();
            }
            expect_clean_peer();
            EXPECT_TRUE(peer.idle());
        }
    }
}

TEST_F(ReadPipe, EndOfFileBeforeTheRange)
{
    peer.file_size = 2 * kMiB + 5;
    // The file ends at 2 MiB + 5 and the read starts at 10, which leaves 2 MiB - 5 bytes. This is
    // a short count, not an error.
    EXPECT_EQ(read(10, 6 * kMiB), 2 * kMiB - 5) << vd3c_error();
    expect_clean_peer();
    EXPECT_TRUE(peer.idle());
    peer.reads.clear();
    // Starting exactly at the end gives 0 after a single READ; the client must not probe further
    // once it is told END_OF_FILE.
    EXPECT_EQ(read(2 * kMiB + 5, 100), 0) << vd3c_error();
    EXPECT_EQ(peer.reads.size(), 1u);
}

// END_OF_FILE in the middle of data, as a file cut while read gives when
// the server answers READs in any order (some before the cut, one after):
// the count ends at the end found (replies that came before it may have
// filled the buffer past it) and the connection stays in step.
TEST_F(ReadPipe, FileCutWhileReadEndsAtTheEndFound)
{
    for (int nth : {1, 3, 6}) {
        SCOPED_TRACE(nth);
        restart();
        peer.file_size = 8 * kMiB;
        peer.reorder = true;
        peer.status_nth = nth;
        peer.status_value = VD3C_ST_END_OF_FILE;
        vd3ct_ses()->conn.max_read = kMiB;
        std::vector<uint8_t> b((size_t)8 * kMiB, 0xEE);
        long long got = vd3c_read_full(vd3ct_ses(), kTid, kFid, 0, b.data(), 8 * kMiB);
        ASSERT_GE(peer.reads.size(), (size_t)nth);
        // The READ that met the end decides the count, even when replies for higher offsets
        // arrived before it. With nth 1 that offset is 0, so the whole call returns 0.
        EXPECT_EQ(got, (long long)peer.reads[(size_t)nth - 1].off) << vd3c_error();
        for (long long i = 0; i < got; i++) {
            if (b[(size_t)i] != content((unsigned long long)i)) {
                ADD_FAILURE() << "byte " << i;
                break;
            }
        }
        expect_clean_peer();
        EXPECT_TRUE(peer.idle());
        peer.status_nth = 0;
        EXPECT_EQ(read(3, 2 * kMiB), 2 * kMiB) << vd3c_error();
    }
}

// Failures in the middle: the outstanding replies are drained (the session
// stays usable) or the session is reset; the message is the failure's.
TEST_F(ReadPipe, FailuresInTheMiddle)
{
    // The rows differ in reset. A bad status, signature or unsealed reply still names a request,
    // so the rest can be drained. A reply to an unknown MessageId, a closed connection or silence
    // gives no way to get back in step, and the session is dropped.
    struct Case {
        const char *name;
        void (*setup)(Peer &);
        bool sign;
        bool seal;
        int code;
        const char *msg; // prefix
        bool reset;
    } cases[] = {
        {"status", [](Peer &p) { p.status_nth = 4; }, false, false, VD3C_EAUTH,
         "READ: ACCESS_DENIED (0xc0000022)", false},
        {"status in an interim run", [](Peer &p) { p.status_nth = 3; p.interim = true; p.status_value = 0xC0000185u; },
         false, false, VD3C_EPROTO, "READ: ", false},
        {"bad signature", [](Peer &p) { p.badsig_nth = 3; }, true, false, VD3C_EPROTO,
         "the reply to MessageId ", false},
        {"unsigned success", [](Peer &p) { p.unsigned_nth = 5; }, true, false, VD3C_EPROTO,
         "the reply to MessageId ", false},
        {"clear reply to a sealed request", [](Peer &p) { p.clear_nth = 2; }, false, true,
         VD3C_EPROTO, "the reply to MessageId ", false},
        {"unknown MessageId", [](Peer &p) { p.bogus_mid_nth = 3; }, false, false, VD3C_EPROTO,
         "reply to MessageId ", true},
        {"connection closed", [](Peer &p) { p.close_nth = 4; }, false, false, VD3C_ENET, "",
         true},
        {"no reply", [](Peer &p) { p.silent_nth = 2; }, false, false, VD3C_ENET, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        if (c.sign)
            signing();
        if (c.seal)
            sealing(true);
        peer.file_size = 8 * kMiB;
        vd3ct_ses()->conn.max_read = kMiB;
        c.setup(peer);
        std::vector<uint8_t> b((size_t)8 * kMiB);
        long long got = vd3c_read_full(vd3ct_ses(), kTid, kFid, 0, b.data(), 8 * kMiB);
        EXPECT_EQ(got, c.code);
        std::string msg = vd3c_error();
        // rfind with position 0 can match only at the start, so this tests for a prefix; the
        // MessageId that follows in some messages varies.
        EXPECT_EQ(msg.rfind(c.msg, 0), 0u) << msg;
        EXPECT_FALSE(msg.empty());
        if (c.reset) {
            EXPECT_EQ(vd3ct_ses()->s.authenticated, 0) << "session reset";
            EXPECT_EQ(vd3ct_ses()->conn.io.connect, nullptr);
            continue;
        }
        EXPECT_EQ(vd3ct_ses()->s.authenticated, 1);
        EXPECT_TRUE(peer.idle()) << "every outstanding reply was read";
        EXPECT_EQ(peer.outstanding, 0);
        // The next call works on the same connection.
        peer.status_nth = peer.badsig_nth = peer.unsigned_nth = peer.clear_nth = 0;
        // Clearing reads also restarts the READ numbering that the fault switches count by, so
        // they have to be off by now or the same fault would strike again.
        peer.reads.clear();
        EXPECT_EQ(read(4096, 3 * kMiB), 3 * kMiB) << vd3c_error();
        expect_clean_peer();
    }
}

// A READ answered with an interim reply and then nothing: the pipelined
// read ends VD3C_PENDING_TIMEOUTS time-outs after that READ went out, with a
// CANCEL for it (AsyncId, signed or sealed as the session is), the other
// replies read, the connection kept, and the next read works.
TEST_F(ReadPipe, EndlessPendingReadIsCancelled)
{
    struct Case {
        const char *name;
        bool sign, seal;
        // nth picks the READ left pending. The first one is alone in flight, as the window holds
        // one credit; later ones have others beside them that still have to be read.
        int nth;
    } cases[] = {
        {"first READ", false, false, 1},
        {"a READ in the middle, signed", true, false, 3},
        {"a READ in the middle, sealed", false, true, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        if (c.sign)
            signing();
        if (c.seal)
            sealing(true);
        peer.file_size = 8 * kMiB;
        vd3ct_ses()->conn.max_read = kMiB;
        peer.pending_nth = c.nth;
        std::vector<uint8_t> b((size_t)8 * kMiB);
        long long t0 = vd3c_now_ms();
        long long got = vd3c_read_full(vd3ct_ses(), kTid, kFid, 0, b.data(), 8 * kMiB);
        long long took = vd3c_now_ms() - t0;
        EXPECT_EQ(got, VD3C_ENET);
        std::string msg = vd3c_error();
        EXPECT_EQ(msg.rfind("the server kept READ pending for ", 0), 0u) << msg;
        EXPECT_NE(msg.find("; the request was cancelled"), std::string::npos) << msg;
        // With a time-out of 200 ms the call has to take between 380 and 1900 ms: two time-outs,
        // 20 ms of slack for clock rounding below and room for a slow machine above.
        EXPECT_GE(took, 2 * vd3ct_ses()->set.timeout_ms - 20);
        EXPECT_LT(took, 2 * vd3ct_ses()->set.timeout_ms + 1500);
        ASSERT_EQ(peer.cancels.size(), 1u);
        ASSERT_GE(peer.reads.size(), (size_t)c.nth);
        // The CANCEL repeats the MessageId of the READ and uses none of its own, so its charge and
        // credit request are 0 and the window stays as it was.
        EXPECT_EQ(peer.cancels[0].mid, peer.reads[(size_t)c.nth - 1].mid);
        EXPECT_TRUE(peer.cancels[0].async);
        EXPECT_EQ(peer.cancels[0].aid, 0xA5000000ull + peer.cancels[0].mid);
        EXPECT_TRUE(peer.cancels[0].signature_ok);
        EXPECT_EQ(peer.cancels[0].charge, 0u);
        EXPECT_EQ(peer.cancels[0].ask, 0u);
        EXPECT_EQ(vd3ct_ses()->s.authenticated, 1) << "the connection stays";
        // The next read drops the late STATUS_CANCELLED and works.
        peer.pending_nth = 0;
        // The STATUS_CANCELLED reply is still queued when the next read starts. It belongs to a
        // request that has already ended, so it must be taken off the stream without failing the
        // new READs.
        peer.reads.clear();
        EXPECT_EQ(read(4096, 3 * kMiB), 3 * kMiB) << vd3c_error();
        EXPECT_EQ(vd3c_flights_count(vd3ct_ses(), -1), 0) << "no reply is owed";
        expect_clean_peer();
    }
}

TEST_F(ReadPipe, SingleExchangesAfterPipelinedReads)
{
    peer.file_size = 3 * kMiB;
    EXPECT_EQ(read(0, 3 * kMiB), 3 * kMiB) << vd3c_error();
    // The one-request READ keeps MessageIds and credits in step.
    unsigned char b[1000];
    peer.reorder = false;
    // vd3c_do_read sends one READ and waits for its reply. It draws on the same MessageIds and
    // credits as the pipelined reader, so using it between two such reads shows whether both leave
    // the shared counters right.
    EXPECT_EQ(vd3c_do_read(vd3ct_ses(), kTid, kFid, 12345, b, 1000), 1000) << vd3c_error();
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(b[i], content(12345u + (unsigned)i));
    EXPECT_EQ(read(1, 2 * kMiB), 2 * kMiB) << vd3c_error();
    expect_clean_peer();
}

// No peer is installed, since each call has to be refused on its arguments alone: zero length,
// negative offset, missing FileId, missing buffer. The last offset is refused for being so near
// the top of the range, although 4 more bytes would still fit in 64 bits.
TEST(ReadPipeArgs, Refused)
{
    vd3c_lazy_init(vd3ct_ses());
    unsigned char b[4];
    EXPECT_EQ(vd3c_read_full(vd3ct_ses(), 1, kFid, 0, b, 0), VD3C_EINVAL);
    EXPECT_STREQ(vd3c_error(), "read length must be positive");
    EXPECT_EQ(vd3c_read_full(vd3ct_ses(), 1, kFid, -1, b, 4), VD3C_EINVAL);
    EXPECT_EQ(vd3c_read_full(vd3ct_ses(), 1, nullptr, 0, b, 4), VD3C_EINVAL);
    EXPECT_EQ(vd3c_read_full(vd3ct_ses(), 1, kFid, 0, nullptr, 4), VD3C_EINVAL);
    EXPECT_EQ(vd3c_read_full(vd3ct_ses(), 1, kFid, 0x7FFFFFFFFFFFFFF0ll, b, 4), VD3C_EINVAL);
}

} // namespace
