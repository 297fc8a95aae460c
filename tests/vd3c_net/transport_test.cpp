// TCP transport, NBSS framing and the fake transport's connect rule, against
// a scripted peer on 127.0.0.1.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <string>

#include "scripted_peer.h"
#include "vdsmb3c_internal.h"

using vd3ct::Bytes;
using vd3ct::ScriptedPeer;

namespace {

// Starts with the four-byte SMB2 protocol id and fills the rest with one value, so smb_like(64, 1)
// is FE 53 4D 42 and then sixty bytes of 01. Only the size and the id imitate a real message; the
// other header fields are just fill.
Bytes smb_like(size_t n, uint8_t fill = 0x5A)
{
    Bytes b(n, fill);
    const uint8_t h[4] = {0xFE, 'S', 'M', 'B'};
    // For n below 4 only the first n bytes of the id are copied, which keeps the write inside the
    // vector.
    memcpy(b.data(), h, n < 4 ? n : 4);
    return b;
}

// Owns one client transport and its reply buffer for the length of a test. The constructor creates
// the transport but does not connect it. A test that closes the transport by hand must also set io
// to {}, or the destructor would close the same ctx a second time.
struct Sock {
    vd3c_io io{};
    vd3c_buf rep{};
    Sock() { EXPECT_EQ(vd3c_net_io_socket(&io, nullptr), 0); }
    ~Sock()
    {
        if (io.close && io.ctx)
            io.close(io.ctx);
        vd3c_buf_free(&rep);
    }
    int connect(int port, int timeout_ms = 3000)
    {
        return io.connect(io.ctx, "127.0.0.1", port, timeout_ms);
    }
    // Sends req and reads one reply into rep, which the next call overwrites. An empty req is
    // passed as a null pointer with size 0, which makes the call receive only.
    int frame(const Bytes &req, int timeout_ms = 3000)
    {
        // Drops the previous reply's length but keeps its storage, so one buffer serves several
        // exchanges and got() shows just the latest reply.
        rep.n = 0;
        return vd3c_net_frame(&io, req.empty() ? nullptr : req.data(), req.size(), &rep,
                              timeout_ms);
    }
    Bytes got() const { return Bytes(rep.p, rep.p + rep.n); }
};

// Copies the message into a std::string, so the tests compare text rather than pointers and a
// later library call cannot change what was read.
std::string err() { return vd3c_error(); }

// Reads a whole file in binary. A file that cannot be opened gives an empty string, so a dump that
// was not written shows up as a mismatch in the caller's comparison.
std::string slurp(const std::string &path)
{
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// A port on 127.0.0.1 that nobody listens on.
int closed_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    // sin_port is still 0 here, so the kernel picks a free port and getsockname reads back which
    // one. listen() is not called and the socket is closed before returning, so a connect to that
    // port finds no listener.
    bind(fd, (struct sockaddr *)&a, sizeof a);
    getsockname(fd, (struct sockaddr *)&a, &al);
    int port = ntohs(a.sin_port);
    close(fd);
    return port;
}

} // namespace

TEST(Transport, ExchangesOneFrame)
{
    ScriptedPeer peer;
    Bytes reply = smb_like(100, 0x11);
    // The script is laid down before start(), and the client connects after it. The other tests
    // keep the same order.
    peer.read_frame().send_frame(reply);
    peer.start();
    Sock s;
    ASSERT_EQ(s.connect(peer.port()), 0) << err();
    Bytes req = smb_like(72);
    ASSERT_EQ(s.frame(req), 0) << err();
    EXPECT_EQ(s.got(), reply);
    EXPECT_EQ(s.rep.p[s.rep.n], 0); // NUL past the end
    ASSERT_TRUE(peer.wait()) << peer.error();
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0], req);
}

TEST(Transport, OneKeepAliveIsSkippedTwoFail)
{
    // A keep-alive is a header with length 0. With one, the reader skips it and returns the
    // 64-byte frame behind it. With two, the second is judged as an ordinary frame of length 0,
    // which is below the 64-byte SMB2 header, hence the protocol error.
    struct Case {
        int keepalives;
        int want;
    } cases[] = {{1, 0}, {2, VD3C_EPROTO}};
    for (const Case &c : cases) {
        ScriptedPeer peer;
        peer.read_frame();
        for (int i = 0; i < c.keepalives; i++)
            peer.send_header(0);
        peer.send_frame(smb_like(64)).sleep_ms(50);
        peer.start();
        Sock s;
        ASSERT_EQ(s.connect(peer.port()), 0) << err();
        EXPECT_EQ(s.frame(smb_like(64)), c.want) << c.keepalives;
        if (c.want == 0) {
            EXPECT_EQ(s.rep.n, 64u);
        } else {
            EXPECT_EQ(err(), "NBSS frame shorter than an SMB2 header");
        }
        peer.wait();
    }
}

TEST(Transport, HeaderSplitAcrossSegmentsIsReassembled)
{
    ScriptedPeer peer;
    Bytes reply = smb_like(80);
    Bytes framed = vd3ct::nbss(reply);
    // Cuts inside the four-byte NBSS header: 2 bytes, a pause, then the other 2 header bytes with
    // the 80-byte body. The pause keeps TCP from delivering both parts together, so the reader
    // must carry on from a partial header.
    peer.read_frame()
        .send(Bytes(framed.begin(), framed.begin() + 2))
        .sleep_ms(100)
        .send(Bytes(framed.begin() + 2, framed.end()));
    peer.start();
    Sock s;
    ASSERT_EQ(s.connect(peer.port()), 0) << err();
    ASSERT_EQ(s.frame(smb_like(64)), 0) << err();
    EXPECT_EQ(s.got(), reply);
    EXPECT_TRUE(peer.wait()) << peer.error();
}

TEST(Transport, WrongTypeByteIsProtocolError)
{
    ScriptedPeer peer;
    // The length and the body are valid, which leaves the type byte as the only possible cause of
    // the error. The message prints it in hexadecimal.
    peer.read_frame().send_header(64, 0x85).send(smb_like(64));
    peer.start();
    Sock s;
    ASSERT_EQ(s.connect(peer.port()), 0) << err();
    EXPECT_EQ(s.frame(smb_like(64)), VD3C_EPROTO);
    EXPECT_EQ(err(), "NBSS type byte 85");
    peer.wait();
}

TEST(Transport, ShortFrameIsProtocolError)
{
    ScriptedPeer peer;
    // One byte under the 64-byte SMB2 header, the smallest frame accepted elsewhere in these
    // tests.
    peer.read_frame().send_frame(smb_like(63));
    peer.start();
    Sock s;
    ASSERT_EQ(s.connect(peer.port()), 0) << err();
    EXPECT_EQ(s.frame(smb_like(64)), VD3C_EPROTO);
    EXPECT_EQ(err(), "NBSS frame shorter than an SMB2 header");
    peer.wait();
}

TEST(Transport, AnnouncedFrameLimit)
{
    {
        ScriptedPeer peer;
        // One byte over the 4 MiB limit (4194304). No body follows, so the refusal has to come
        // from the announced length alone, not from a failed or timed-out read.
        peer.read_frame().send_header(4194305).wait_close(5000);
        peer.start();
        Sock s;
        ASSERT_EQ(s.connect(peer.port()), 0) << err();
        EXPECT_EQ(s.frame(smb_like(64)), VD3C_ELIMIT);
        EXPECT_EQ(err(), "the peer announced a 4194305-byte frame");
        // The peer's script waits for the connection to close, so the close has to come before
        // peer.wait(). Clearing io then stops the destructor of Sock from closing it again.
        s.io.close(s.io.ctx);
        s.io = {};
        peer.wait();
    }
    {
        ScriptedPeer peer;
        Bytes big = smb_like(4194304, 0x33);
        // Marks the last byte with another value, so a reply with a lost or misplaced tail fails
        // the memcmp even when its length is right.
        big[4194303] = 0x44;
        peer.read_frame().send_frame(big);
        peer.start();
        Sock s;
        ASSERT_EQ(s.connect(peer.port()), 0) << err();
        ASSERT_EQ(s.frame(smb_like(64)), 0) << err();
        ASSERT_EQ(s.rep.n, 4194304u);
        EXPECT_EQ(memcmp(s.rep.p, big.data(), big.size()), 0);
        EXPECT_TRUE(peer.wait()) << peer.error();
    }
}

TEST(Transport, OversizedRequestIsRefusedBeforeWriting)
{
    ScriptedPeer peer;
    peer.wait_close(5000);
    peer.start();
    Sock s;
    ASSERT_EQ(s.connect(peer.port()), 0) << err();
    // A request that is too large gives VD3C_ENET, while a reply announced too large gives
    // VD3C_ELIMIT.
    EXPECT_EQ(s.frame(smb_like(4194305)), VD3C_ENET);
    EXPECT_EQ(err(), "frame larger than 4194304 bytes");
    s.io.close(s.io.ctx);
    s.io = {};
    ASSERT_TRUE(peer.wait()) << peer.error();
    // The peer's single read step ended at the close with no bytes, which shows that not even the
    // NBSS header was written before the size check.
    ASSERT_EQ(peer.raw_reads().size(), 1u);
    EXPECT_TRUE(peer.raw_reads()[0].empty()) << "bytes reached the peer";
}

TEST(Transport, LargestRequestIsSent)
{
    ScriptedPeer peer;
    peer.read_frame().send_frame(smb_like(64));
    peer.start();
    Sock s;
    ASSERT_EQ(s.connect(peer.port()), 0) << err();
    // Exactly the limit, so the bound is inclusive for requests as it is for replies.
    Bytes req = smb_like(4194304, 0x77);
    ASSERT_EQ(s.frame(req), 0) << err();
    ASSERT_TRUE(peer.wait()) << peer.error();
    EXPECT_EQ(peer.requests()[0], req);
}

TEST(Transport, ConnectFailures)
{
    // One transport serves all the attempts, so a failed connect must leave it usable for the
    // next.
    Sock s;
    struct Case {
        const char *host;
        int port;
        const char *msg;
    } cases[] = {
        {"127.0.0.1", 0, "bad host or port"},
        {"127.0.0.1", 70000, "bad host or port"},
        {"127.0.0.1", -1, "bad host or port"},
        {"", 445, "bad host or port"},
        {nullptr, 445, "bad host or port"},
        // An empty label is refused by the resolver itself: no lookup leaves the machine.
        {"no-such-host..invalid", 445, "cannot resolve no-such-host..invalid (tried dns,netbios,mdns)"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(s.io.connect(s.io.ctx, c.host, c.port, 2000), -1) << c.port;
        EXPECT_EQ(err(), c.msg);
    }
    // The address is valid and local, so this attempt gets past the argument checks and fails in
    // the connect itself. The text after the opening words is left open, and either opening is
    // accepted.
    EXPECT_EQ(s.io.connect(s.io.ctx, "127.0.0.1", closed_port(), 2000), -1);
    std::string m = err();
    EXPECT_TRUE(m.rfind("connection refused (", 0) == 0 || m.rfind("connect failed (", 0) == 0)
        << m;
}

TEST(Transport, ReconnectClosesThePreviousConnection)
{
    ScriptedPeer a, b;
    // The script of a finishes only when its connection closes. Nothing in the test closes it
    // directly, so a.wait() succeeds because the second connect on the same transport dropped the
    // first connection.
    a.wait_close(5000);
    b.read_frame().send_frame(smb_like(64));
    a.start();
    b.start();
    Sock s;
    ASSERT_EQ(s.connect(a.port()), 0) << err();
    ASSERT_EQ(s.connect(b.port()), 0) << err();
    EXPECT_TRUE(a.wait()) << a.error(); // saw the close
    EXPECT_EQ(s.frame(smb_like(64)), 0) << err();
    EXPECT_TRUE(b.wait()) << b.error();
}

TEST(Transport, SilentPeerTimesOut)
{
    {
        ScriptedPeer peer; // header arrives, payload never does
        peer.read_frame().send_header(100).wait_close(5000);
        peer.start();
        // Declared after the peer and therefore destroyed before it: the connection closes while
        // the peer object still exists, which ends its wait_close step.
        Sock s;
        ASSERT_EQ(s.connect(peer.port()), 0) << err();
        EXPECT_EQ(s.frame(smb_like(64), 300), VD3C_ENET);
        // The two messages tell the phases apart. This one means that the header came and the body
        // did not; the one in the next block means that no complete header arrived.
        EXPECT_EQ(err(), "no reply within 300 ms");
    }
    {
        ScriptedPeer peer; // nothing at all
        peer.read_frame().wait_close(5000);
        peer.start();
        Sock s;
        ASSERT_EQ(s.connect(peer.port()), 0) << err();
        EXPECT_EQ(s.frame(smb_like(64), 300), VD3C_ENET);
        EXPECT_EQ(err(), "the server did not answer within 300 ms");
    }
}

TEST(Transport, PeerClosingMidFrame)
{
    ScriptedPeer peer;
    // The header promises 100 bytes and only 10 follow, so the close falls inside the body.
    peer.read_frame().send_header(100).send(smb_like(10)).close();
    peer.start();
    Sock s;
    ASSERT_EQ(s.connect(peer.port()), 0) << err();
    EXPECT_EQ(s.frame(smb_like(64)), VD3C_ENET);
    EXPECT_EQ(err(), "connection closed by the peer");
    peer.wait();
}

TEST(Transport, PeerClosingBeforeHeader)
{
    ScriptedPeer peer;
    // Two of the four header bytes arrive before the close. An incomplete header still counts as
    // no answer, so the message differs from that of a close inside the body.
    peer.read_frame().send(Bytes{0, 0}).close();
    peer.start();
    Sock s;
    ASSERT_EQ(s.connect(peer.port()), 0) << err();
    EXPECT_EQ(s.frame(smb_like(64)), VD3C_ENET);
    EXPECT_EQ(err(), "the server closed the connection without answering");
    peer.wait();
}

TEST(Transport, DumpsRequestAndReply)
{
    std::string dir = testing::TempDir();
    std::string d = dir + "vd3c_req_dump.bin", r = dir + "vd3c_rep_dump.bin";
    // Dumps are appended to, so a file left by an earlier run would spoil the exact comparison
    // below.
    unlink(d.c_str());
    unlink(r.c_str());
    setenv("VDSMB3C_DUMP", d.c_str(), 1);
    setenv("VDSMB3C_RDUMP", r.c_str(), 1);
    ScriptedPeer peer;
    Bytes reply = smb_like(90, 0x21);
    peer.read_frame().send_frame(reply).read_frame().send_frame(reply);
    peer.start();
    Sock s;
    ASSERT_EQ(s.connect(peer.port()), 0) << err();
    Bytes req = smb_like(70, 0x42);
    ASSERT_EQ(s.frame(req), 0) << err();
    ASSERT_EQ(s.frame(req), 0) << err();
    unsetenv("VDSMB3C_DUMP");
    unsetenv("VDSMB3C_RDUMP");
    // A dump holds the frames as they travel, with the NBSS header included. Each 70-byte request
    // takes 74 bytes and each 90-byte reply 94, so two exchanges leave files of 148 and 188 bytes.
    Bytes dq = vd3ct::nbss(req), dr = vd3ct::nbss(reply);
    std::string want_q = std::string(dq.begin(), dq.end()), want_r(dr.begin(), dr.end());
    EXPECT_EQ(slurp(d), want_q + want_q);
    EXPECT_EQ(slurp(r), want_r + want_r);
    unlink(d.c_str());
    unlink(r.c_str());
    peer.wait();
}

// A dump holds the NTLM AUTHENTICATE and the challenge: a new dump file is
// created for its owner only, whatever the umask lets through; a file that
// exists already is appended to and keeps its mode.
TEST(Transport, DumpFilesAreCreatedOwnerOnly)
{
    std::string dir = testing::TempDir();
    std::string d = dir + "vd3c_mode_dump.bin", r = dir + "vd3c_mode_rdump.bin";
    std::string old = dir + "vd3c_mode_old.bin";
    unlink(d.c_str());
    unlink(r.c_str());
    unlink(old.c_str());
    {
        FILE *f = fopen(old.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("before", f);
        fclose(f);
        // The mode is set explicitly because the one fopen gives depends on the umask of the
        // process.
        ASSERT_EQ(chmod(old.c_str(), 0644), 0);
    }
    // With a umask of 0 nothing is masked out, so the 0600 checked below has to come from the mode
    // the library asks for when it creates the file. The umask belongs to the whole process and is
    // put back after the exchanges.
    mode_t was = umask(0);
    ScriptedPeer peer;
    Bytes reply = smb_like(80, 0x33);
    peer.read_frame().send_frame(reply).read_frame().send_frame(reply);
    peer.start();
    Sock s;
    ASSERT_EQ(s.connect(peer.port()), 0) << err();
    setenv("VDSMB3C_DUMP", d.c_str(), 1);
    setenv("VDSMB3C_RDUMP", r.c_str(), 1);
    Bytes req = smb_like(66, 0x44);
    EXPECT_EQ(s.frame(req), 0) << err();
    // Switches the request dump between two frames of one connection, so the variable must be
    // looked up again for each exchange. The reply dump stays on r, which is why r ends up with
    // two replies while d and old get one request each.
    setenv("VDSMB3C_DUMP", old.c_str(), 1);
    EXPECT_EQ(s.frame(req), 0) << err();
    unsetenv("VDSMB3C_DUMP");
    unsetenv("VDSMB3C_RDUMP");
    umask(was);
    for (const std::string &p : {d, r}) {
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
        // The mask 07777 drops the file type bits and keeps the permission, set-id and sticky
        // bits.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << p;
    }
    struct stat st;
    ASSERT_EQ(stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    Bytes dq = vd3ct::nbss(req), dr = vd3ct::nbss(reply);
    EXPECT_EQ(slurp(d), std::string(dq.begin(), dq.end()));
    EXPECT_EQ(slurp(old), "before" + std::string(dq.begin(), dq.end()));
    EXPECT_EQ(slurp(r), std::string(dr.begin(), dr.end()) + std::string(dr.begin(), dr.end()));
    unlink(d.c_str());
    unlink(r.c_str());
    unlink(old.c_str());
    peer.wait();
}

// A peer that sends its reply one byte at a time: each byte comes well
// within the time-out, the whole frame does not. The wait ends at the
// frame's deadline (the header's wait included), not a time-out after the
// last byte.
TEST(Transport, DrippedFrameEndsAtItsDeadline)
{
    struct Case {
        const char *name;
        size_t header_bytes; // bytes of the NBSS header sent whole first
        int gap_ms;          // between two bytes
    } cases[] = {{"dripped body", 4, 60}, {"dripped header", 0, 200}};
    // The framed reply is 124 bytes. In the first case the header arrives at once and 120 body
    // bytes at 60 ms each would take about 7.2 s. In the second the header bytes leave at about 0,
    // 200, 400 and 600 ms, so the 500 ms limit passes before the fourth, and the error is the one
    // for a missing header.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        Bytes framed = vd3ct::nbss(smb_like(120, 0x61));
        peer.read_frame();
        if (c.header_bytes)
            peer.send(Bytes(framed.begin(), framed.begin() + (long)c.header_bytes));
        for (size_t i = c.header_bytes; i < framed.size(); i++)
            peer.send(Bytes{framed[i]}).sleep_ms(c.gap_ms);
        peer.start();
        Sock s;
        ASSERT_EQ(s.connect(peer.port()), 0) << err();
        long long t0 = vd3c_now_ms();
        int rc = s.frame(smb_like(64), 500);
        long long took = vd3c_now_ms() - t0;
        EXPECT_EQ(rc, VD3C_ENET);
        if (c.header_bytes)
            EXPECT_EQ(err(), "no reply within 500 ms");
        else
            EXPECT_EQ(err(), "the server did not answer within 500 ms");
        // The lower bound leaves 50 ms for clock granularity. The upper bound of 3 s allows for a
        // slow machine yet stays well below the 7.2 s that a time-out restarted at each byte would
        // allow.
        EXPECT_GE(took, 450);
        EXPECT_LT(took, 500 + 2500) << "the dripped frame held the wait " << took << " ms";
    }
}

// A deadline on the transport ends the wait before the frame's own.
TEST(Transport, CallDeadlineComesFirst)
{
    ScriptedPeer peer;
    peer.read_frame().wait_close(5000);
    peer.start();
    Sock s;
    ASSERT_EQ(s.connect(peer.port()), 0) << err();
    // deadline_ms is an absolute time on the vd3c_now_ms() clock, not a duration. It cuts the 20 s
    // frame time-out down to about 300 ms.
    s.io.deadline_ms = vd3c_now_ms() + 300;
    long long t0 = vd3c_now_ms();
    EXPECT_EQ(s.frame(smb_like(64), 20000), VD3C_ENET);
    EXPECT_LT(vd3c_now_ms() - t0, 300 + 2500);
}

TEST(Transport, UnwritableDumpIsIgnored)
{
    // The folder does not exist, so the dump file cannot be created. The exchange must still
    // succeed, since dumping is only a side effect.
    setenv("VDSMB3C_DUMP", "/nonexistent-dir/x/dump.bin", 1);
    ScriptedPeer peer;
    peer.read_frame().send_frame(smb_like(64));
    peer.start();
    Sock s;
    ASSERT_EQ(s.connect(peer.port()), 0) << err();
    EXPECT_EQ(s.frame(smb_like(64)), 0) << err();
    unsetenv("VDSMB3C_DUMP");
    peer.wait();
}

TEST(Transport, ReceiveOnlyReadsTheNextFrame)
{
    ScriptedPeer peer;
    // Different sizes and fills make the two frames impossible to confuse. They are sent back to
    // back, so the first read must not swallow or lose bytes that belong to the second.
    Bytes one = smb_like(64, 1), two = smb_like(65, 2);
    peer.read_frame().send_frame(one).send_frame(two);
    peer.start();
    Sock s;
    ASSERT_EQ(s.connect(peer.port()), 0) << err();
    ASSERT_EQ(s.frame(smb_like(64)), 0) << err();
    EXPECT_EQ(s.got(), one);
    ASSERT_EQ(s.frame(Bytes()), 0) << err();
    EXPECT_EQ(s.got(), two);
    EXPECT_TRUE(peer.wait()) << peer.error();
}

TEST(Transport, UnconnectedSocketFailsToWrite)
{
    Sock s;
    EXPECT_EQ(s.frame(smb_like(64)), VD3C_ENET);
    EXPECT_EQ(err(), "write failed");
}

TEST(SocketRoundTrip, OneFreshConnectionPerCall)
{
    ScriptedPeer peer;
    Bytes reply = smb_like(64, 9);
    // The accept() step in the middle makes the peer take a second connection. A client that kept
    // the first one open for its second request would not fit this script.
    peer.read_frame().send_frame(reply).accept().read_frame().send_frame(reply);
    peer.start();
    for (int i = 0; i < 2; i++) {
        vd3c_buf rep{};
        Bytes req = smb_like(68, (uint8_t)i);
        ASSERT_EQ(vd3c_net_socket_roundtrip("127.0.0.1", peer.port(), req.data(), req.size(), &rep),
                  0)
            << err();
        EXPECT_EQ(Bytes(rep.p, rep.p + rep.n), reply);
        vd3c_buf_free(&rep);
    }
    ASSERT_TRUE(peer.wait()) << peer.error();
    EXPECT_EQ(peer.connections(), 2);
}

TEST(SocketRoundTrip, Failures)
{
    vd3c_buf rep{};
    Bytes req = smb_like(64);
    EXPECT_EQ(vd3c_net_socket_roundtrip("127.0.0.1", 0, req.data(), req.size(), &rep), VD3C_ENET);
    EXPECT_EQ(err(), "bad host or port");
    {
        ScriptedPeer peer; // keep-alive is not skipped by the one-shot reader
        // vd3c_net_frame would skip this keep-alive and return the 64-byte frame. Here the zero
        // length is judged at once and reported as a short frame.
        peer.read_frame().send_header(0).send_frame(smb_like(64));
        peer.start();
        EXPECT_EQ(vd3c_net_socket_roundtrip("127.0.0.1", peer.port(), req.data(), req.size(), &rep),
                  VD3C_EPROTO);
        EXPECT_EQ(err(), "NBSS frame shorter than an SMB2 header");
        peer.wait();
    }
    {
        ScriptedPeer peer;
        // No body follows the header, so the type byte has to be rejected before any attempt to
        // read the 64 announced bytes.
        peer.read_frame().send_header(64, 0x82);
        peer.start();
        EXPECT_EQ(vd3c_net_socket_roundtrip("127.0.0.1", peer.port(), req.data(), req.size(), &rep),
                  VD3C_EPROTO);
        EXPECT_EQ(err(), "NBSS type byte 82");
        peer.wait();
    }
    {
        ScriptedPeer peer;
        peer.wait_close(5000);
        peer.start();
        Bytes big = smb_like(4194305);
        EXPECT_EQ(vd3c_net_socket_roundtrip("127.0.0.1", peer.port(), big.data(), big.size(), &rep),
                  VD3C_ENET);
        EXPECT_EQ(err(), "frame larger than 4194304 bytes");
        // The round trip closes its own connection on failure, so the peer's wait ends without any
        // close call in the test.
        ASSERT_TRUE(peer.wait()) << peer.error();
        EXPECT_TRUE(peer.raw_reads()[0].empty());
    }
    vd3c_buf_free(&rep);
}

TEST(FakeTransport, ConnectRule)
{
    vd3c_io io{};
    ASSERT_EQ(vd3c_net_io_fake(&io, nullptr), 0);
    EXPECT_NE(io.ctx, nullptr); // the transport's own reply queue and server connection
    EXPECT_EQ(vd3c_net_io_fake(nullptr, nullptr), -1);
    EXPECT_EQ(vd3c_net_io_socket(nullptr, nullptr), -1);
    EXPECT_EQ(io.connect(io.ctx, "nas", 445, 1000), -1);
    EXPECT_EQ(err(), "no fake server for nas");
    // A null host is accepted as input and appears as an empty name in the message.
    EXPECT_EQ(io.connect(io.ctx, nullptr, 445, 1000), -1);
    EXPECT_EQ(err(), "no fake server for ");
    if (!vd3c_fake_loaded()) {
        // A marker text. "FAKE" passes the name check in spite of its case, so the connect fails
        // for want of a loaded tree and leaves the last error as it was. The block is skipped when
        // a tree is already loaded in this process.
        vd3c_set_error("untouched");
        EXPECT_EQ(io.connect(io.ctx, "FAKE", 445, 1000), -1);
        EXPECT_EQ(err(), "untouched");
    }
    io.close(io.ctx);
}

TEST(Clocks, MonotonicAndWall)
{
    long long a = vd3c_now_ms();
    long long b = vd3c_now_ms();
    // Equality is allowed because both calls can fall within the same millisecond.
    EXPECT_GE(b, a);
    EXPECT_GT(vd3c_unix_now(), 1600000000LL);
}
