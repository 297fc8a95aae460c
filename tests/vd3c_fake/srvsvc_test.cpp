// The fake server's IOCTL handling and its srvsvc emulation: bind,
// NetrShareEnumAll layout and padding, faults, malformed requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_frames.h"
#include "vd3c_fake/fake.h"

using namespace vd3ct::ff;

namespace {

// The id that the server gives the first session after a load. Frames can use it as a constant
// because load() starts anew for each test.
constexpr uint64_t kSid = 0x10000001;
// FSCTL_PIPE_TRANSCEIVE, which writes a request to the pipe and reads the answer in one round
// trip.
constexpr uint32_t kTransceive = 0x0011C017;

// Builds a DCE/RPC message in a single fragment (flags 3), little-endian (0x10). The common header
// takes 16 bytes. A request (type 0) adds 8 for alloc_hint, context id and opnum, then a zeroed
// stub, so the default is 32 bytes long.
Bytes rpc(unsigned ptype, uint32_t call_id, unsigned opnum = 15, size_t stub = 8)
{
    Bytes b = {5, 0, (unsigned char)ptype, 3, 0x10, 0, 0, 0};
    // Holds the place of the fragment length, which is filled in at the end once the size is
    // known.
    p16(b, 0);
    p16(b, 0);
    p32(b, call_id);
    if (ptype == 0) {
        p32(b, (uint32_t)stub);
        p16(b, 0);
        p16(b, opnum);
        b.resize(b.size() + stub, 0);
    } else {
        b.resize(72, 0); // a bind's body, not read by the emulation
    }
    s16(b, 8, (unsigned)b.size());
    return b;
}

// One decoded entry of the enumeration. In the reply its type is stored apart from its two
// strings.
struct Share {
    std::string name;
    uint32_t type;
    std::string remark;
};

// Parses a NetrShareEnumAll response stub (MS-SRVS SHARE_ENUM_STRUCT level 1),
// checking the NDR layout on the way.
std::vector<Share> parse_enum(const Bytes &out)
{
    std::vector<Share> v;
    EXPECT_GE(out.size(), 24u + 24u);
    // EXPECT only records the failure, so this return is what keeps the reads below inside the
    // buffer.
    if (out.size() < 48)
        return v;
    EXPECT_EQ(2, out[2]);
    EXPECT_EQ(out.size(), g16(out, 8)) << "frag_length";
    EXPECT_EQ(out.size() - 24, g32(out, 16)) << "alloc_hint";
    // Skips the RPC response header. From here on p is the read position and moves with every
    // field.
    size_t p = 24;
    EXPECT_EQ(1u, g32(out, p));
    EXPECT_EQ(1u, g32(out, p + 4));
    EXPECT_EQ(0x00020000u, g32(out, p + 8));
    uint32_t n = g32(out, p + 12);
    EXPECT_EQ(0x00020004u, g32(out, p + 16));
    EXPECT_EQ(n, g32(out, p + 20));
    p += 24;
    // NDR sends the fixed part of every entry first and the strings after the whole array, so the
    // types are kept until their names arrive.
    std::vector<uint32_t> types;
    for (uint32_t j = 0; j < n; j++) {
        // Pointer ids rise by 4 and each entry uses two of them plus a step for the type. Entry 1
        // thus has 0x00020014 for its name and 0x00020018 for its remark.
        EXPECT_EQ(0x00020008u + 12 * j, g32(out, p));
        types.push_back(g32(out, p + 4));
        EXPECT_EQ(0x0002000Cu + 12 * j, g32(out, p + 8));
        p += 12;
    }
    // Reads one string at p and moves p past it. "TV" has a count of 3 with its terminator: 12
    // bytes of counts, 6 of text and 2 of padding, so p advances by 20.
    auto str = [&](std::string &s) {
        uint32_t maxc = g32(out, p), off = g32(out, p + 4), act = g32(out, p + 8);
        EXPECT_EQ(maxc, act);
        EXPECT_EQ(0u, off);
        p += 12;
        size_t bytes = (size_t)act * 2;
        if (p + bytes > out.size()) {
            ADD_FAILURE() << "string passes the end";
            // Moving p to the end also stops the loop over the entries, so a bad length is not
            // followed by further string reads.
            p = out.size();
            return;
        }
        EXPECT_EQ(0u, g16(out, p + bytes - 2)) << "terminating zero unit";
        char buf[512];
        int k = vd3c_utf16_to_utf8(&out[p], bytes - 2, buf, (int)sizeof(buf));
        s = k >= 0 ? std::string(buf) : "<bad>";
        p += bytes;
        // An odd number of 2-byte units ends halfway through a 4-byte word, and the next count
        // must start on a full one.
        if (act & 1) {
            EXPECT_EQ(0u, g16(out, p)) << "padding";
            p += 2;
        }
        EXPECT_EQ(0u, p % 4);
    };
    for (uint32_t j = 0; j < n && p < out.size(); j++) {
        Share s;
        s.type = types[j];
        // The order of these two calls is the order in the reply, as each one continues where the
        // last stopped.
        str(s.name);
        str(s.remark);
        v.push_back(s);
    }
    EXPECT_EQ(n, g32(out, p)) << "TotalEntries";
    EXPECT_EQ(0u, g32(out, p + 4));
    EXPECT_EQ(0u, g32(out, p + 8));
    // The three closing words must end exactly with the buffer, which catches surplus bytes too.
    EXPECT_EQ(out.size(), p + 12);
    return v;
}

class FakeSrvsvc : public testing::Test {
protected:
    uint64_t mid = 0;
    // Handle of the open srvsvc pipe, used by io() unless a test names another one.
    uint64_t pipe = 0;
    // Walks the whole way to the pipe: negotiate, anonymous logon, IPC$, open. The logon only
    // works for documents that permit guests, so the ones in these tests list no accounts.
    void load(const std::string &doc)
    {
        ASSERT_EQ(0, vd3c_fake_load(doc.c_str()));
        ASSERT_EQ(0u, send(negotiate({0x210}, 1, 0x44, {}, mid++)).status);
        ASSERT_EQ(0u, logon("", "", mid).leg2);
        ASSERT_EQ(0u, send(tree_connect("\\\\h\\IPC$", kSid, mid++)).status);
        Reply r = send(create(0xFF01, kSid, "srvsvc", 0, mid++));
        ASSERT_EQ(0u, r.status);
        pipe = r.body64(64);
    }
    // A fid of 0 stands for the pipe, so that value cannot itself be sent through this helper.
    Reply io(const Bytes &in, uint32_t ctl = kTransceive, uint64_t fid = 0)
    {
        return send(ioctl(0xFF01, kSid, ctl, fid ? fid : pipe, in, mid++));
    }
    static Bytes output(const Reply &r)
    {
        // Checks the fixed part of the reply and returns the bytes behind it. They begin at 112,
        // after 64 bytes of header and 48 of body.
        EXPECT_EQ(49u, r.body16(0));
        EXPECT_EQ(kTransceive, r.body32(4));
        EXPECT_EQ(~0ull, r.body64(16)) << "volatile FileId";
        EXPECT_EQ(112u, r.body32(24));
        EXPECT_EQ(0u, r.body32(28));
        EXPECT_EQ(112u, r.body32(32));
        uint32_t n = r.body32(36);
        EXPECT_EQ(112u + n, r.msg.size());
        if (112u + n > r.msg.size())
            return {};
        return Bytes(r.msg.begin() + 112, r.msg.end());
    }
};

TEST_F(FakeSrvsvc, BindThenEnumerate)
{
    load(R"({"shares":[{"name":"Media"},{"name":"Backup"}]})");
    // Type 11 is a bind. The later tests skip it, as the emulation answers an enumeration without
    // one.
    Reply r = io(rpc(11, 1));
    ASSERT_EQ(0u, r.status);
    EXPECT_EQ(pipe, r.body64(8));
    Bytes ack = output(r);
    ASSERT_GE(ack.size(), 16u);
    EXPECT_EQ(12, ack[2]) << "bind_ack";
    EXPECT_EQ(3, ack[3]);
    EXPECT_EQ(1u, g32(ack, 12)) << "call id echoed";
    EXPECT_EQ(ack.size(), g16(ack, 8));

    r = io(rpc(0, 2));
    ASSERT_EQ(0u, r.status);
    Bytes out = output(r);
    EXPECT_EQ(2u, g32(out, 12)) << "call id echoed";
    std::vector<Share> s = parse_enum(out);
    // The document has two shares. IPC$ is put in front by the server, with type 3 for an IPC
    // share.
    ASSERT_EQ(3u, s.size());
    EXPECT_EQ("IPC$", s[0].name);
    EXPECT_EQ(3u, s[0].type);
    EXPECT_EQ("IPC share", s[0].remark);
    EXPECT_EQ("Media", s[1].name);
    EXPECT_EQ(0u, s[1].type);
    EXPECT_EQ("read-only share", s[1].remark);
    EXPECT_EQ("Backup", s[2].name);
}

TEST_F(FakeSrvsvc, StringPadding)
{
    load(R"({"shares":[{"name":"TV"},{"name":"Caf\u00e9"},{"name":"Backup1"},{"name":"Media"}]})");
    Bytes out = output(io(rpc(0, 7)));
    std::vector<Share> s = parse_enum(out); // checks alignment and padding bytes
    ASSERT_EQ(5u, s.size());
    EXPECT_EQ("TV", s[1].name);
    EXPECT_EQ("Caf\xc3\xa9", s[2].name);
    // The netname of TV: 3 units (6 bytes) and 2 padding bytes.
    size_t p = 24 + 24 + 12 * 5;
    p += 12 + 10 + 2 + 12 + 20; // IPC$ (5 units + pad) and "IPC share" (10 units)
    EXPECT_EQ(3u, g32(out, p));
    EXPECT_EQ(3u, g32(out, p + 8));
    EXPECT_EQ(0u, g16(out, p + 12 + 6));
    // Steps from 164, where TV begins, to 228 for the next name.
    p += 12 + 8 + 12 + 32; // TV, "read-only share" (16 units)
    EXPECT_EQ(5u, g32(out, p)) << "Café: 4 units and the terminator";
}

TEST_F(FakeSrvsvc, SharesAreCappedAt256)
{
    std::string doc = R"({"shares":[)";
    for (int i = 0; i < 300; i++)
        doc += std::string(i ? "," : "") + R"({"name":"share)" + std::to_string(i) + R"("})";
    doc += "]}";
    load(doc);
    std::vector<Share> s = parse_enum(output(io(rpc(0, 3))));
    // 300 shares are loaded and 256 listed. IPC$ comes on top and does not use up one of those
    // places.
    ASSERT_EQ(257u, s.size());
    EXPECT_EQ("IPC$", s[0].name);
    EXPECT_EQ("share0", s[1].name);
    EXPECT_EQ("share255", s[256].name);
}

TEST_F(FakeSrvsvc, OtherRpcMessages)
{
    load(R"({"shares":[{"name":"a"}]})");
    // Opnum 16 in place of 15, the only call the emulation knows, so an RPC fault comes back
    // inside a successful IOCTL.
    Bytes out = output(io(rpc(0, 9, 16)));
    ASSERT_EQ(32u, out.size()) << "fault";
    EXPECT_EQ(3, out[2]);
    EXPECT_EQ(32u, g16(out, 8));
    EXPECT_EQ(9u, g32(out, 12));
    EXPECT_EQ(0x1C010003u, g32(out, 24));

    Bytes shortreq = rpc(0, 1, 15, 0);
    // The length field still says 24, so it is the number of bytes received that must decide.
    shortreq.resize(20); // a request cut before its opnum
    EXPECT_EQ(0u, output(io(shortreq)).size()) << "a request shorter than 24 bytes";
    EXPECT_EQ(0u, output(io(rpc(14, 1))).size()) << "alter_context is not answered";
}

TEST_F(FakeSrvsvc, RefusedIoctls)
{
    load(R"({"shares":[{"name":"a","root":[{"name":"f"}]}]})");
    Reply r = io(Bytes(24, 0), 0x00140204, ~0ull);
    EXPECT_EQ(VD3C_ST_NOT_SUPPORTED, r.status) << "FSCTL_VALIDATE_NEGOTIATE_INFO";
    ASSERT_EQ(68u, r.msg.size());
    EXPECT_EQ(49u, r.body16(0));
    ASSERT_EQ(0u, send(tree_connect("\\\\h\\a", kSid, mid++)).status);
    // The file belongs to tree 1, while io() sends on the IPC$ tree. Either way the handle is no
    // pipe.
    uint64_t file = send(create(1, kSid, "f", 0, mid++)).body64(64);
    EXPECT_EQ(VD3C_ST_NOT_SUPPORTED, io(rpc(0, 1), kTransceive, file).status) << "a file handle";
    EXPECT_EQ(VD3C_ST_NOT_SUPPORTED, io(rpc(0, 1), 0x00110018).status) << "another control";
    EXPECT_EQ(VD3C_ST_NOT_SUPPORTED, io(rpc(0, 1), kTransceive, 5555).status) << "no handle";
}

TEST_F(FakeSrvsvc, MalformedIoctlsGetNoReply)
{
    load(R"({"shares":[{"name":"a"}]})");
    // InputOffset sits at 88 to 91 and InputCount at 92 to 95, so lengths of 90 and 95 cut through
    // one field each.
    Bytes b90 = ioctl(0xFF01, kSid, kTransceive, pipe, rpc(0, 1), mid++);
    b90.resize(90);
    EXPECT_TRUE(send(b90).none);
    Bytes b95 = ioctl(0xFF01, kSid, kTransceive, pipe, rpc(0, 1), mid++);
    b95.resize(95);
    EXPECT_TRUE(send(b95).none);
    EXPECT_TRUE(io(Bytes(15, 0)).none) << "InputCount 15";
    EXPECT_TRUE(io(Bytes(16385, 0)).none) << "InputCount 16385";
    EXPECT_FALSE(io(Bytes(16, 0)).none) << "InputCount 16";
    EXPECT_FALSE(io(Bytes(16384, 0)).none) << "InputCount 16384";
    Bytes off0 = ioctl(0xFF01, kSid, kTransceive, pipe, rpc(0, 1), mid++);
    s32(off0, 88, 0);
    EXPECT_TRUE(send(off0).none);
    Bytes past = ioctl(0xFF01, kSid, kTransceive, pipe, rpc(0, 1), mid++);
    // Claims one byte more than the frame holds.
    s32(past, 92, g32(past, 92) + 1);
    EXPECT_TRUE(send(past).none);
    Bytes wrap = ioctl(0xFF01, kSid, kTransceive, pipe, rpc(0, 1), mid++);
    // The input is 32 bytes long, and 0xFFFFFFF0 + 32 is 0x10 in 32 bits. A sum that wraps like
    // this would look as if it lay inside the frame.
    s32(wrap, 88, 0xFFFFFFF0u);
    EXPECT_TRUE(send(wrap).none);
    // Nine frames were sent in this test: seven without an answer and the two at the limits, 16
    // and 16384.
    EXPECT_EQ(9, vd3c_fake_count(SMB2_IOCTL)) << "counted even when not answered";
}

TEST_F(FakeSrvsvc, IpcCanBeSwitchedOff)
{
    load(R"({"shares":[{"name":"a"}]})");
    // Has to follow load(), which needs IPC$ for its own connection and would also forget a switch
    // set earlier.
    EXPECT_EQ(0, vd3c_fake_fault("no_ipc", 1));
    EXPECT_EQ(VD3C_ST_OBJECT_NAME_NOT_FOUND,
              send(tree_connect("\\\\h\\IPC$", kSid, mid++)).status);
}

} // namespace
