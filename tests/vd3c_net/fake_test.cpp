// The in-process transport and the fake-backed korvane_io record with a
// loaded fake tree.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "vdsmb3c_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Exercises the fake server through its three client-side doors: the in-process transport, the
// library's korvane_io record called directly, and the host transport laid over that record. The
// same hand-built NEGOTIATE goes through each of them, first for a good reply and then, with a
// fault injected, for the error. The fixture loads a tree before each test, since without one the
// fake has nothing to answer with. Error texts are read through err(), or from the record's own
// error output.
std::string err() { return vd3c_error(); }

// A NEGOTIATE request offering 2.1 only.
Bytes negotiate_request()
{
    vd3c_buf b{};
    vd3c_hdr_build(&b, SMB2_NEGOTIATE, 0, 1, 0, 0, 0, 0);
    vd3c_w16(&b, 36); // StructureSize
    vd3c_w16(&b, 1);  // DialectCount
    vd3c_w16(&b, 1);  // SecurityMode: signing enabled
    vd3c_w16(&b, 0);
    vd3c_w32(&b, 0);  // Capabilities
    // Sixteen distinct bytes for the ClientGuid.
    for (int i = 0; i < 16; i++)
        vd3c_buf_byte(&b, i);
    vd3c_w64(&b, 0);
    vd3c_w16(&b, 0x0210);
    Bytes out(b.p, b.p + b.n);
    vd3c_buf_free(&b);
    return out;
}

struct Loaded : testing::Test {
    void SetUp() override
    {
        // The smallest useful document: one share without contents, and guests allowed.
        ASSERT_EQ(vd3c_fake_load("{\"shares\":[{\"name\":\"media\"}],\"guest\":true}"), 0);
        ASSERT_TRUE(vd3c_fake_loaded());
    }
};

} // namespace

TEST_F(Loaded, ConnectIgnoresLetterCase)
{
    vd3c_io io{};
    ASSERT_EQ(vd3c_net_io_fake(&io, nullptr), 0);
    for (const char *h : {"fake", "FAKE", "FaKe"})
        EXPECT_EQ(io.connect(io.ctx, h, 445, 1000), 0) << h;
    // The name must match as a whole, not just begin with the right letters.
    EXPECT_EQ(io.connect(io.ctx, "fake2", 445, 1000), -1);
    EXPECT_EQ(err(), "no fake server for fake2");
    io.close(io.ctx);
}

TEST_F(Loaded, FrameThroughTheFakeTransport)
{
    vd3c_io io{};
    ASSERT_EQ(vd3c_net_io_fake(&io, nullptr), 0);
    ASSERT_EQ(io.connect(io.ctx, "fake", 445, 1000), 0);
    vd3c_buf rep{};
    Bytes req = negotiate_request();
    ASSERT_EQ(vd3c_net_frame(&io, req.data(), req.size(), &rep, 1000), 0) << err();
    ASSERT_GE(rep.n, 64u);
    vd3c_reply h;
    ASSERT_EQ(vd3c_hdr_parse((const unsigned char *)rep.p, rep.n, &h), 0);
    EXPECT_EQ(h.cmd, (unsigned)SMB2_NEGOTIATE);

    // Makes the next reply unusable, which the transport must report as a protocol error instead
    // of passing on.
    ASSERT_EQ(vd3c_fake_fault("garbage", 1), 0);
    // The buffer is reused, so its length is cleared to keep the earlier reply out of the next
    // result.
    rep.n = 0;
    EXPECT_EQ(vd3c_net_frame(&io, req.data(), req.size(), &rep, 1000), VD3C_EPROTO);
    EXPECT_EQ(err(), "fake reply too short");
    rep.n = 0;
    EXPECT_EQ(vd3c_net_frame(&io, nullptr, 0, &rep, 1000), VD3C_EPROTO);
    // A receive without a request may fail for either reason, so both texts are accepted.
    std::string m = err();
    EXPECT_TRUE(m == "the fake server produced no reply" || m == "fake reply too short") << m;
    vd3c_buf_free(&rep);
    io.close(io.ctx);
}

// The host and port in the URL only have to parse: "any" and 1 reach the fake all the same. Texts
// the record hands out go back through its free_buf, while the request body is the caller's and
// goes to free().
TEST_F(Loaded, FakeRecordPostsToTheFakeServer)
{
    const korvane_io *x = vdsmb3c_io_fake();
    Bytes req = negotiate_request();
    char *body = vd3c_b64enc(req.data(), req.size());
    char *ob = nullptr, *oe = nullptr;
    int64_t code = 0;
    ASSERT_EQ(x->http_post(x->ctx, "smbrpc://any:1/frame", body, "ct", &ob, &code, &oe), 0);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(oe, nullptr);
    ASSERT_NE(ob, nullptr);
    vd3c_buf rep{};
    ASSERT_EQ(vd3c_b64dec(ob, &rep), 0);
    vd3c_reply h;
    EXPECT_EQ(vd3c_hdr_parse((const unsigned char *)rep.p, rep.n, &h), 0);
    vd3c_buf_free(&rep);
    x->free_buf(x->ctx, ob);

    ob = nullptr;
    // The body is checked before it reaches the server, so this needs no fault.
    EXPECT_EQ(x->http_post(x->ctx, "smbrpc://any:1/frame", "A*", "ct", &ob, &code, &oe), -1);
    ASSERT_NE(oe, nullptr);
    EXPECT_STREQ(oe, "bad base64 body");
    x->free_buf(x->ctx, oe);
    oe = nullptr;

    ASSERT_EQ(vd3c_fake_fault("garbage", 1), 0);
    EXPECT_EQ(x->http_post(x->ctx, "smbrpc://any:1/frame", body, "ct", &ob, &code, &oe), -1);
    EXPECT_EQ(ob, nullptr);
    ASSERT_NE(oe, nullptr);
    EXPECT_STREQ(oe, "fake reply too short");
    x->free_buf(x->ctx, oe);
    free(body);
}

// Unlike the in-process transport, which refuses "fake2", this one connects under the name "nas".
TEST_F(Loaded, HostIoTransportOverTheFakeRecord)
{
    vd3c_io io{};
    ASSERT_EQ(vd3c_net_io_from_korvane(&io, vdsmb3c_io_fake(), nullptr), 0);
    ASSERT_EQ(io.connect(io.ctx, "nas", 0, 1000), 0);
    vd3c_buf rep{};
    Bytes req = negotiate_request();
    ASSERT_EQ(vd3c_net_frame(&io, req.data(), req.size(), &rep, 1000), 0) << err();
    vd3c_reply h;
    EXPECT_EQ(vd3c_hdr_parse((const unsigned char *)rep.p, rep.n, &h), 0);
    ASSERT_EQ(vd3c_fake_fault("garbage", 1), 0);
    rep.n = 0;
    // Through a session's transport the library's own record hands the
    // frame straight to the fake server, so its own reason is given.
    EXPECT_EQ(vd3c_net_frame(&io, req.data(), req.size(), &rep, 1000), VD3C_EPROTO);
    EXPECT_EQ(err(), "fake reply too short");
    vd3c_buf_free(&rep);
    io.close(io.ctx);
}
