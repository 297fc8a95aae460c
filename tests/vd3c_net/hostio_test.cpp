// Host I/O transport (frames as base64 bodies of smbrpc:// POSTs) and the
// library's own two korvane_io records. No fake tree is ever loaded in this
// program.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include "scripted_peer.h"
#include "vdsmb3c_internal.h"

using vd3ct::Bytes;
using vd3ct::ScriptedPeer;

namespace {

// Checks how frames travel as base64 POST bodies, first against a scripted host record and then
// through the library's own socket and fake records. Tio wraps a transport and sends a frame
// through it to the address held in g_host and g_port; Host plays the embedding program and counts
// the buffers it lends out. The socket tests talk to a ScriptedPeer on the local machine, whose
// script must be laid down before it starts. The URL parser is tested on its own, since both
// records refuse a POST whose URL it rejects.
std::string err() { return vd3c_error(); }

// A frame that begins with the SMB2 protocol id. The fill lets a test tell frames apart; n must be
// at least 4, as the id is written over the first bytes.
Bytes smb_like(size_t n, uint8_t fill = 0x5A)
{
    Bytes b(n, fill);
    const uint8_t h[4] = {0xFE, 'S', 'M', 'B'};
    memcpy(b.data(), h, 4);
    return b;
}

// A failed encoding becomes an empty string, so callers need no null check.
std::string b64(const Bytes &b)
{
    char *t = vd3c_b64enc(b.data(), b.size());
    std::string s = t ? t : "";
    free(t);
    return s;
}

Bytes unb64(const char *s)
{
    vd3c_buf b{};
    EXPECT_EQ(vd3c_b64dec(s, &b), 0);
    Bytes out(b.p, b.p + b.n);
    vd3c_buf_free(&b);
    return out;
}

// A host record that answers with a scripted result and keeps account of
// every text it hands out, so that each one must come back exactly once.
struct Host {
    korvane_io io{};
    // Scripted return value of post(): 0 means the POST was carried out, anything else that it
    // failed, whatever the code says.
    int ret = 0;
    int64_t code = 200;
    // When false, post() leaves the caller's output pointer untouched, so the transport must have
    // initialised it.
    bool give_ob = true;
    std::string ob_text;
    bool give_oe = false;
    std::string url, body, ct;
    int posts = 0, handed = 0, released = 0, bad_release = 0;
    // Texts handed out and not yet returned; it must be empty once the transport is done.
    std::set<void *> live;

    explicit Host(bool with_free = true)
    {
        // The record points back at this object, so a Host has to stay where it was built while a
        // transport uses it.
        io.ctx = this;
        io.http_post = post;
        // A null free_buf stands for a host whose buffers are plain malloc memory. strdup in
        // hand() suits both ways.
        io.free_buf = with_free ? release : nullptr;
    }
    char *hand(const std::string &s)
    {
        char *p = strdup(s.c_str());
        if (io.free_buf) { // with free(), nothing can be counted
            live.insert(p);
            handed++;
        }
        return p;
    }
    static int post(void *ctx, const char *url, const char *body, const char *ct, char **ob,
                    int64_t *code, char **oe)
    {
        Host *h = (Host *)ctx;
        h->posts++;
        // The request is copied, because the pointers belong to the caller.
        h->url = url;
        h->body = body;
        h->ct = ct;
        if (h->give_ob)
            *ob = h->hand(h->ob_text);
        if (h->give_oe)
            *oe = h->hand("host error text");
        *code = h->code;
        return h->ret;
    }
    static void release(void *ctx, void *p)
    {
        Host *h = (Host *)ctx;
        // erase gives 1 only for a text still out. A foreign pointer or a second release is
        // counted instead of freed, so a mistake shows up as a failed check and not as heap
        // damage.
        if (h->live.erase(p) == 1) {
            h->released++;
            free(p);
        } else {
            h->bad_release++;
        }
    }
};

// The host and port the transports of these tests connect to (set_host).
std::string g_host = "nas";
// 0 asks for the default port, which appears as 445 in the posted URL.
int g_port = 0;

// Owns a transport and its reply buffer, and closes and frees both when it leaves scope.
struct Tio {
    vd3c_io io{};
    vd3c_buf rep{};
    explicit Tio(const korvane_io *x) { EXPECT_EQ(vd3c_net_io_from_korvane(&io, x, nullptr), 0) << err(); }
    ~Tio()
    {
        // Guards against a transport that was never installed.
        if (io.close)
            io.close(io.ctx);
        vd3c_buf_free(&rep);
    }
    // Connects anew for each request. An empty req skips the connect and passes a null frame,
    // which asks only for a receive. The reply length is cleared first, so a failed call leaves
    // nothing of the last reply behind.
    int frame(const Bytes &req)
    {
        rep.n = 0;
        if (!req.empty() && io.connect(io.ctx, g_host.c_str(), g_port, 1000) != 0)
            return VD3C_ENET;
        return vd3c_net_frame(&io, req.empty() ? nullptr : req.data(), req.size(), &rep, 1000);
    }
    Bytes got() const { return Bytes(rep.p, rep.p + rep.n); }
};

// The address outlives the test that set it, so tests that depend on it set it themselves before
// calling frame().
void set_host(const char *host, int port)
{
    g_host = host;
    g_port = port;
}

} // namespace

// Connecting and writing one byte do not reach the host: the post count is still 0 at the end.
TEST(HostIo, InstallRules)
{
    vd3c_io io{};
    EXPECT_EQ(vd3c_net_io_from_korvane(&io, nullptr, nullptr), VD3C_EINVAL);
    EXPECT_EQ(err(), "io without http_post");
    korvane_io none{};
    EXPECT_EQ(vd3c_net_io_from_korvane(&io, &none, nullptr), VD3C_EINVAL);
    EXPECT_EQ(err(), "io without http_post");
    Host h;
    EXPECT_EQ(vd3c_net_io_from_korvane(nullptr, &h.io, nullptr), VD3C_EINVAL);
    ASSERT_EQ(vd3c_net_io_from_korvane(&io, &h.io, nullptr), 0);
    EXPECT_EQ(io.connect(io.ctx, "anything", 1, 10), 0);
    EXPECT_EQ(io.write(io.ctx, "x", 1), 0);
    char c;
    // Nothing was asked, so nothing waits to be read.
    EXPECT_EQ(io.read(io.ctx, &c, 1, 10), VD3C_IO_FAIL(VD3C_EPROTO));
    io.close(io.ctx);
    EXPECT_EQ(h.posts, 0);
}

// An IPv6 address gets brackets in the URL, but one that already has them is not wrapped twice.
TEST(HostIo, UrlBodyAndContentType)
{
    Host h;
    Bytes reply = smb_like(70, 3);
    h.ob_text = b64(reply);
    Tio t(&h.io);
    struct Case {
        const char *host;
        int port;
        const char *url;
    } cases[] = {
        {"nas", 0, "smbrpc://nas:445/frame"},
        {"nas", 4455, "smbrpc://nas:4455/frame"},
        {"::1", 0, "smbrpc://[::1]:445/frame"},
        {"[::1]", 445, "smbrpc://[::1]:445/frame"},
    };
    for (const Case &c : cases) {
        set_host(c.host, c.port);
        Bytes req = smb_like(66, 7);
        ASSERT_EQ(t.frame(req), 0) << err();
        EXPECT_EQ(h.url, c.url);
        EXPECT_EQ(h.ct, "application/x-smb2-nbss+base64");
        EXPECT_EQ(h.body, b64(req));
        EXPECT_EQ(t.got(), reply);
        char host[256];
        int port = 0;
        // What the transport builds must be accepted by the parser the library's own records use.
        EXPECT_EQ(vd3c_parse_smb_url(h.url.c_str(), host, &port), 0) << h.url;
    }
    // A receive with no request outstanding posts nothing and finds nothing.
    int posts = h.posts;
    EXPECT_EQ(t.frame(Bytes()), VD3C_EPROTO);
    EXPECT_EQ(h.posts, posts);
    EXPECT_EQ(h.handed, h.released);
    EXPECT_TRUE(h.live.empty());
}

// Shows the order of judgement: a non-zero return is a transport failure even with code 200 and a
// good body; then 401 and 403 count as refused credentials and other codes as a bad status; only
// with 200 is the body decoded. Each row runs with and without an error text and with and without
// free_buf, and the host's own text must not change the message.
TEST(HostIo, ResultsAndBufferRelease)
{
    struct Case {
        int ret;
        int64_t code;
        bool ob;
        const char *body; // nullptr: base64 of a valid frame
        int want;
        const char *msg;
    } cases[] = {
        {0, 200, true, nullptr, 0, nullptr},
        {0, 401, true, nullptr, VD3C_EAUTH, "transport refused credentials (HTTP 401)"},
        {0, 403, true, nullptr, VD3C_EAUTH, "transport refused credentials (HTTP 403)"},
        {0, 403, false, nullptr, VD3C_EAUTH, "transport refused credentials (HTTP 403)"},
        {0, 500, true, nullptr, VD3C_ENET, "transport status 500"},
        {0, 302, false, nullptr, VD3C_ENET, "transport status 302"},
        {0, 200, true, "AAAA*AAA", VD3C_EPROTO, "transport returned a body that is not base64 NBSS"},
        {0, 200, false, nullptr, VD3C_EPROTO, "transport returned a body that is not base64 NBSS"},
        {-1, 200, true, nullptr, VD3C_ENET, "transport failure"},
        {7, 0, false, nullptr, VD3C_ENET, "transport failure"},
    };
    set_host("nas", 0);
    Bytes reply = smb_like(64, 1);
    for (bool with_free : {true, false}) {
        for (bool oe : {false, true}) {
            for (const Case &c : cases) {
                Host h(with_free);
                h.ret = c.ret;
                h.code = c.code;
                h.give_ob = c.ob;
                h.give_oe = oe;
                h.ob_text = c.body ? c.body : b64(reply);
                Tio t(&h.io);
                // An old message that would show if a failure did not set its own.
                vd3c_set_error("stale");
                int r = t.frame(smb_like(64));
                SCOPED_TRACE(testing::Message() << "code " << c.code << " ret " << c.ret
                                                << " oe " << oe << " free_buf " << with_free);
                EXPECT_EQ(r, c.want);
                if (c.msg) {
                    EXPECT_EQ(err(), c.msg);
                } else {
                    EXPECT_EQ(t.got(), reply);
                }
                if (r != 0) {
                    EXPECT_EQ(t.rep.n, 0u);
                }
                // One POST per frame, also on failure: nothing is retried.
                EXPECT_EQ(h.posts, 1);
                // With free_buf null both counts stay 0, so this proves the release only for hosts
                // that have one.
                EXPECT_EQ(h.handed, h.released);
                EXPECT_EQ(h.bad_release, 0);
                EXPECT_TRUE(h.live.empty());
            }
        }
    }
}

TEST(HostIo, ReplyDumpIsNotWrittenRequestDumpIs)
{
    std::string d = testing::TempDir() + "vd3c_tio_req.bin";
    std::string r = testing::TempDir() + "vd3c_tio_rep.bin";
    // Files left by an earlier run would make the checks for existence meaningless.
    unlink(d.c_str());
    unlink(r.c_str());
    setenv("VDSMB3C_DUMP", d.c_str(), 1);
    setenv("VDSMB3C_RDUMP", r.c_str(), 1);
    Host h;
    h.ob_text = b64(smb_like(64));
    Tio t(&h.io);
    set_host("nas", 0);
    EXPECT_EQ(t.frame(smb_like(64)), 0);
    // Cleared at once, so that later tests in this process do not write dumps.
    unsetenv("VDSMB3C_DUMP");
    unsetenv("VDSMB3C_RDUMP");
    EXPECT_EQ(access(d.c_str(), F_OK), 0);
    EXPECT_NE(access(r.c_str(), F_OK), 0);
    unlink(d.c_str());
}

// A URL needs the smbrpc scheme, a host, a port from 1 to 65535 and a slash after it. Brackets are
// stripped from an IPv6 host.
TEST(ParseSmbUrl, Cases)
{
    // 255 characters is the longest host: with the closing NUL it exactly fills the 256-byte
    // buffer the caller supplies.
    std::string h255(255, 'h'), h256(256, 'h');
    std::string u255 = "smbrpc://" + h255 + ":445/frame";
    std::string u256 = "smbrpc://" + h256 + ":445/frame";
    struct Case {
        const char *url;
        int want;
        const char *host;
        int port;
    } cases[] = {
        {"smbrpc://[::1]:445/frame", 0, "::1", 445},
        {"smbrpc://nas:445/frame", 0, "nas", 445},
        {"smbrpc://127.0.0.1:65535/x/y", 0, "127.0.0.1", 65535},
        {"smbrpc://nas:1/", 0, "nas", 1},
        {u255.c_str(), 0, h255.c_str(), 445},
        {u256.c_str(), -1, nullptr, 0},
        {"smbrpc://nas/frame", -1, nullptr, 0},
        {"smbrpc://nas:0/frame", -1, nullptr, 0},
        {"smbrpc://:445/frame", -1, nullptr, 0},
        {"smbrpc://nas:65536/frame", -1, nullptr, 0},
        {"smbrpc://nas:99999999999999999999999/frame", -1, nullptr, 0},
        {"smbrpc://nas:-445/frame", -1, nullptr, 0},
        {"smbrpc://nas:44x/frame", -1, nullptr, 0},
        {"smbrpc://nas:/frame", -1, nullptr, 0},
        {"smbrpc://nas:445", -1, nullptr, 0},
        {"smbrpc:///frame", -1, nullptr, 0},
        {"smbrpc://[]:445/frame", -1, nullptr, 0},
        {"smbrpc://[::1:445/frame", -1, nullptr, 0},
        {"http://nas:445/frame", -1, nullptr, 0},
        {"", -1, nullptr, 0},
    };
    for (const Case &c : cases) {
        char host[256] = "unchanged";
        int port = -5;
        EXPECT_EQ(vd3c_parse_smb_url(c.url, host, &port), c.want) << c.url;
        if (c.want == 0) {
            EXPECT_STREQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
    char host[256];
    int port;
    EXPECT_EQ(vd3c_parse_smb_url(nullptr, host, &port), -1);
}

// The library tells its own records from a host's: 1 is the socket record, 2 the fake one, and 0
// anything else, null included.
TEST(OwnTables, FaceAndGetters)
{
    Host h;
    EXPECT_EQ(vd3c_io_own_face(&h.io), 0);
    EXPECT_EQ(vd3c_io_own_face(nullptr), 0);
    EXPECT_EQ(vd3c_io_own_face(vdsmb3c_io_socket()), 1);
    EXPECT_EQ(vd3c_io_own_face(vdsmb3c_io_fake()), 2);
    EXPECT_EQ(vdsmb3c_io_socket(), vd3c_korvane_io_socket());
    EXPECT_EQ(vdsmb3c_io_fake(), vd3c_korvane_io_fake());
    korvane_io copy = *vdsmb3c_io_fake();
    EXPECT_EQ(vd3c_io_own_face(&copy), 0); // by address only
    for (const korvane_io *x : {vdsmb3c_io_socket(), vdsmb3c_io_fake()}) {
        EXPECT_EQ(x->ctx, nullptr);
        EXPECT_NE(x->http_get, nullptr);
        EXPECT_NE(x->http_post, nullptr);
        EXPECT_NE(x->free_buf, nullptr);
    }
}

TEST(OwnTables, GetIsNotUsed)
{
    for (const korvane_io *x : {vdsmb3c_io_socket(), vdsmb3c_io_fake()}) {
        // The output starts as a non-null dummy so that the null checked below must have been
        // written, while the code must keep its 77.
        char *ob = (char *)1, *oe = nullptr;
        int64_t code = 77;
        EXPECT_EQ(x->http_get(x->ctx, "smbrpc://nas:445/frame", &ob, &code, &oe), -1);
        EXPECT_EQ(ob, nullptr);
        EXPECT_EQ(code, 77);
        ASSERT_NE(oe, nullptr);
        EXPECT_STREQ(oe, "smbrpc transport: GET is not used");
        x->free_buf(x->ctx, oe);
        ob = nullptr;
        // A caller that does not want the error text may pass null for it.
        EXPECT_EQ(x->http_get(x->ctx, "u", &ob, &code, nullptr), -1);
    }
}

// No tree is loaded, yet a bad URL is still reported as such, so the URL is checked ahead of the
// tree.
TEST(OwnTables, FakePostWithoutTree)
{
    ASSERT_FALSE(vd3c_fake_loaded());
    const korvane_io *x = vdsmb3c_io_fake();
    struct Case {
        const char *url;
        const char *body;
        const char *msg;
    } cases[] = {
        {"smbrpc://fake:445/frame", "AAAA", "no fake tree loaded"},
        {"smbrpc://fake/frame", "AAAA", "bad smbrpc url"},
        {"nonsense", "AAAA", "bad smbrpc url"},
    };
    for (const Case &c : cases) {
        char *ob = (char *)1, *oe = nullptr;
        int64_t code = 0;
        EXPECT_EQ(x->http_post(x->ctx, c.url, c.body, "ct", &ob, &code, &oe), -1);
        EXPECT_EQ(ob, nullptr);
        ASSERT_NE(oe, nullptr);
        EXPECT_STREQ(oe, c.msg);
        x->free_buf(x->ctx, oe);
        ob = nullptr;
        EXPECT_EQ(x->http_post(x->ctx, c.url, c.body, "ct", &ob, &code, nullptr), -1);
    }
}

// The first two rows fail on the input itself, with no peer started. The block after them covers a
// server that takes the request and hangs up.
TEST(OwnTables, SocketPostErrors)
{
    const korvane_io *x = vdsmb3c_io_socket();
    struct Case {
        const char *url;
        const char *body;
        const char *msg;
    } cases[] = {
        {"smbrpc://nas/frame", "AAAA", "bad smbrpc url"},
        {"smbrpc://127.0.0.1:445/frame", "AA*A", "bad base64 body"},
    };
    for (const Case &c : cases) {
        char *ob = nullptr, *oe = nullptr;
        int64_t code = 0;
        EXPECT_EQ(x->http_post(x->ctx, c.url, c.body, "ct", &ob, &code, &oe), -1);
        EXPECT_EQ(ob, nullptr);
        ASSERT_NE(oe, nullptr);
        EXPECT_STREQ(oe, c.msg);
        x->free_buf(x->ctx, oe);
    }
    {
        ScriptedPeer peer; // closes without answering
        peer.read_frame().close();
        peer.start();
        std::string url = "smbrpc://127.0.0.1:" + std::to_string(peer.port()) + "/frame";
        char *ob = nullptr, *oe = nullptr;
        int64_t code = 0;
        std::string body = b64(smb_like(64));
        EXPECT_EQ(x->http_post(x->ctx, url.c_str(), body.c_str(), "ct", &ob, &code, &oe), -1);
        EXPECT_EQ(ob, nullptr);
        ASSERT_NE(oe, nullptr);
        EXPECT_STREQ(oe, "the server closed the connection without answering");
        x->free_buf(x->ctx, oe);
        // Lets the peer finish its script before it goes out of scope.
        peer.wait();
    }
}

// The record keeps no connection between POSTs, so the script needs a second accept before the
// second frame. Lengths and fills differ, which would expose a mixed-up reply.
TEST(OwnTables, SocketPostCarriesEachFrameOnItsOwnConnection)
{
    ScriptedPeer peer;
    Bytes r1 = smb_like(64, 1), r2 = smb_like(90, 2);
    peer.read_frame().send_frame(r1).accept().read_frame().send_frame(r2);
    peer.start();
    set_host("127.0.0.1", peer.port());
    Tio t(vdsmb3c_io_socket());
    Bytes q1 = smb_like(64, 0x31), q2 = smb_like(100, 0x32);
    ASSERT_EQ(t.frame(q1), 0) << err();
    EXPECT_EQ(t.got(), r1);
    ASSERT_EQ(t.frame(q2), 0) << err();
    EXPECT_EQ(t.got(), r2);
    ASSERT_TRUE(peer.wait()) << peer.error();
    EXPECT_EQ(peer.connections(), 2);
    ASSERT_EQ(peer.requests().size(), 2u);
    EXPECT_EQ(peer.requests()[0], q1);
    EXPECT_EQ(peer.requests()[1], q2);
}

// Calls the record without a transport around it. The content type is not looked at, and the code
// is 200 once a reply frame has come back.
TEST(OwnTables, SocketPostDirect)
{
    ScriptedPeer peer;
    Bytes reply = smb_like(64, 4);
    peer.read_frame().send_frame(reply);
    peer.start();
    std::string url = "smbrpc://127.0.0.1:" + std::to_string(peer.port()) + "/frame";
    const korvane_io *x = vdsmb3c_io_socket();
    char *ob = nullptr, *oe = nullptr;
    int64_t code = 0;
    Bytes req = smb_like(64, 5);
    std::string body = b64(req);
    ASSERT_EQ(x->http_post(x->ctx, url.c_str(), body.c_str(), "ignored", &ob, &code, &oe), 0);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(oe, nullptr);
    ASSERT_NE(ob, nullptr);
    EXPECT_EQ(unb64(ob), reply);
    x->free_buf(x->ctx, ob);
    ASSERT_TRUE(peer.wait()) << peer.error();
    EXPECT_EQ(peer.requests()[0], req);
}
