// Share enumeration over srvsvc and the negotiate validation, against an
// in-memory peer that plays the IPC$ pipe: request layouts, filtering of the
// administrative shares, malformed and refused answers (the pipe is closed on
// every path), and what a failed or mismatching validation leads to.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "mem_server.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"
#include "session_ref.h"
#include "vdsmb3c/client.h"

namespace {

using vd3ct::MemServer;
using Bytes = MemServer::Bytes;

// The two halves differ in every byte of weight, so a client that echoes only the low 32 bits of a
// half, or swaps the halves, fails the FileId comparisons made on IOCTL, READ and CLOSE.
constexpr uint64_t kPipeP = 0x0000000500000007ull; // above 2^32
constexpr uint64_t kPipeV = 0xAABBCCDD00112233ull;
// Stands on both sides of the validation: SetUp stores it as the server GUID learned at
// negotiation, and val_guid answers with it. A validation therefore matches until a test changes
// one of the two.
constexpr uint64_t kGuid = 0x0807060504030201ull;

// Converts UTF-8 to UTF-16LE with a two-byte terminator. One UTF-8 byte yields at most two bytes
// of UTF-16, so size * 2 + 8 leaves room to spare; n comes back in bytes, for example 12 for
// "srvsvc", and the result is then 14 bytes long.
Bytes u16z(const std::string &s) {
    Bytes out(s.size() * 2 + 8);
    int n = 0;
    vd3c_utf8_to_utf16le(s.c_str(), out.data(), (int)out.size(), &n);
    out.resize((size_t)n);
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Appends one NDR string: maximum count, offset 0, actual count, then the units. Both counts are
// in UTF-16 units and include the terminator. The caller must enter with b.size() a multiple of 4,
// which this function preserves.
void ndr_str(Bytes &b, const std::string &s) {
    Bytes u = u16z(s);
    uint32_t k = (uint32_t)(u.size() / 2);
    size_t o = b.size();
    MemServer::put32(b, o, k);
    MemServer::put32(b, o + 4, 0);
    MemServer::put32(b, o + 8, k);
    b.insert(b.end(), u.begin(), u.end());
    // An odd number of units leaves the buffer two bytes off a 4-byte boundary. "IPC$" has 5
    // units, 10 bytes, and gets 2 bytes of padding; "media" has 6 units, 12 bytes, and gets none.
    if (k & 1) {
        b.push_back(0);
        b.push_back(0);
    }
}

// What enum_pdu turns into a reply: pairs of share name and remark, plus ways to bend the answer.
// The defaults describe a well-formed, successful one.
struct EnumAnswer {
    std::vector<std::pair<std::string, std::string>> shares;
    uint32_t werror = 0;
    // Writes a zero array referent and leaves out the array and its strings. The trailer still
    // follows, so such an answer is 56 bytes long.
    bool null_array = false;
    // When not negative, replaces only the entry count at offset 36. The array's own maximum count
    // at offset 44 keeps the real number, so the two then disagree.
    long count_override = -1;
};

// Builds a whole response PDU: a 24-byte header, the level-1 container, the array of 12-byte
// entries, all strings in entry order, and a 12-byte trailer with total, resume handle and WERROR.
// Tests patch the result by absolute offset (24 for the level, 48 for the first entry), so a
// layout change here has to be followed there.
Bytes enum_pdu(const EnumAnswer &a) {
    Bytes b(24, 0);
    b[0] = 5;
    b[2] = 2;
    // Flags 1 (first) and 2 (last) together: the answer is complete in one fragment. fragments()
    // rewrites this byte when it splits the PDU.
    b[3] = 3;
    b[4] = 0x10;
    // Call id 2, the same value the client's enumeration request carries at this offset.
    MemServer::put32(b, 12, 2);
    MemServer::put32(b, 24, 1);
    MemServer::put32(b, 28, 1);
    MemServer::put32(b, 32, 0x20000);
    uint32_t n = (uint32_t)a.shares.size();
    MemServer::put32(b, 36, a.count_override >= 0 ? (uint32_t)a.count_override : n);
    if (a.null_array) {
        MemServer::put32(b, 40, 0);
    } else {
        MemServer::put32(b, 40, 0x20004);
        MemServer::put32(b, 44, n);
        for (uint32_t i = 0; i < n; i++) {
            size_t o = b.size();
            // Referents only need to be non-zero and distinct. Entry 0 gets 0x20008 and 0x2000C,
            // entry 1 gets 0x20014 and 0x20018.
            MemServer::put32(b, o, 0x20008 + 12 * i);
            // Only "IPC$" gets type 3. ADMIN$, C$ and print$ go out as type 0, like ordinary disk
            // shares, so a client can drop those by name alone.
            MemServer::put32(b, o + 4, a.shares[i].first == "IPC$" ? 3 : 0);
            MemServer::put32(b, o + 8, 0x2000C + 12 * i);
        }
        // NDR defers the strings until after the complete array, so they need a second pass and
        // cannot be written inside the loop above.
        for (auto &s : a.shares) {
            ndr_str(b, s.first);
            ndr_str(b, s.second);
        }
    }
    size_t o = b.size();
    MemServer::put32(b, o, n);
    MemServer::put32(b, o + 4, 0);
    MemServer::put32(b, o + 8, a.werror);
    // The fragment length goes in last because it covers everything appended above. The field has
    // 16 bits, so an answer must stay below 65536 bytes.
    MemServer::put16(b, 8, (uint16_t)b.size());
    return b;
}

// IOCTL response body with out as its output data. The fixed part is 48 bytes; the 49 in
// StructureSize counts one byte of the variable part, as SMB2 does.
Bytes ioctl_body(uint32_t ctl, const Bytes &out) {
    Bytes b(48, 0);
    MemServer::put16(b, 0, 49);
    MemServer::put32(b, 4, ctl);
    MemServer::put64(b, 8, kPipeP);
    MemServer::put64(b, 16, kPipeV);
    // Offsets count from the start of the SMB2 header: 64 bytes of header plus 48 of fixed body
    // give 112. The input count at 28 stays 0, so input and output share the offset.
    MemServer::put32(b, 24, 112);
    MemServer::put32(b, 32, 112);
    MemServer::put32(b, 36, (uint32_t)out.size());
    b.insert(b.end(), out.begin(), out.end());
    return b;
}

Bytes create_body() {
    Bytes b(89, 0);
    MemServer::put16(b, 0, 89);
    // The FileId fills body bytes 64 to 79, which is why create_short, cutting the body at 70,
    // ends in the middle of it.
    MemServer::put64(b, 64, kPipeP);
    MemServer::put64(b, 72, kPipeV);
    return b;
}

// Fixture whose handle() answers each request according to the members below. They are read when a
// request arrives, so a test may change them between two enumerations. Tests that need pipe READs
// put their own srv.handler in front and pass everything else on to handle().
class Shares : public testing::Test {
protected:
    MemServer srv;
    EnumAnswer answer;
    // Knobs for the pipe.
    uint32_t create_status = 0;
    Bytes create_reply_override;
    bool create_short = false;
    uint32_t bind_status = 0;
    std::function<Bytes(const Bytes &)> enum_reply; // replaces the IOCTL reply of the request
    // Knobs for the validation.
    uint32_t val_status = 0;
    // These defaults agree with what the Validation fixture's session negotiated, so each test
    // changes just the field it wants to mismatch.
    uint16_t val_dialect = 0x0300;
    uint64_t val_guid = kGuid;
    uint32_t val_caps = 0x40;
    uint16_t val_secmode = 1;
    // Signs with the key and algorithm found in the session when the reply is made, so
    // sign_session() has to run before the first signed reply.
    bool sign_replies = false;
    bool val_unsigned = false; // leave the validation answer unsigned

    void SetUp() override {
        // Dialect 3.1.1 does not use the validation IOCTL, so the plain Shares tests see nothing
        // but the bind and the request. Validation lowers the dialect afterwards.
        srv.install_session(0x0311);
        vd3ct_ses()->conn.server_guid = kGuid;
        vd3ct_ses()->s.validate_nego_done = 0;
        vd3ct_ses()->s.n_shares = 0;
        answer.shares = {{"IPC$", "IPC Service"}, {"media", "films"}, {"music", ""}};
        // neg_offer holds what the client is taken to have offered in NEGOTIATE. The validation
        // request has to repeat it, and the values are chosen so that each field can be recognised
        // in the captured bytes.
        vd3ct_ses()->conn.neg_offer.capabilities = 0x40;
        for (int i = 0; i < 16; i++)
            vd3ct_ses()->conn.neg_offer.guid[i] = (uint8_t)(0xA0 + i);
        vd3ct_ses()->conn.neg_offer.security_mode = 1;
        vd3ct_ses()->conn.neg_offer.n_dialects = 2;
        vd3ct_ses()->conn.neg_offer.dialects[0] = 0x0300;
        vd3ct_ses()->conn.neg_offer.dialects[1] = 0x0302;
        srv.handler = [this](const Bytes &req) { return handle(req); };
    }
    // Runs after NeedsASession too, which has already uninstalled the server, so uninstall() must
    // accept a second call.
    void TearDown() override { srv.uninstall(); }

    // Last step for the replies handle() makes. The signature covers the whole frame, so every
    // patch, such as the TreeId in the TREE_CONNECT case, has to be made before this call.
    Bytes finish(Bytes r) {
        if (sign_replies && r.size() >= 64) {
            // Bit 8 of the header flags marks a signed message. It is itself covered by the
            // signature and must be set first.
            MemServer::put32(r, 16, MemServer::get32(r, 16) | 8);
            vd3c_sign_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                            vd3ct_ses()->conn.signing_key, r.data(), r.size());
        }
        return r;
    }

    // Plays the server for one request, chosen by its SMB2 command. It keeps no record of open
    // pipes: a CLOSE always succeeds, and the tests judge the order and number of requests from
    // the log in srv.
    Bytes handle(const Bytes &req) {
        switch (MemServer::command(req)) {
        case SMB2_TREE_CONNECT: {
            Bytes body(16, 0);
            MemServer::put16(body, 0, 16);
            // Share type 2 is a named pipe, as IPC$ is.
            body[2] = 2;
            Bytes r = MemServer::reply(req, 0, body);
            // The TreeId field of the header. The first enumeration test finds the same value
            // again in the session's ipc_tid.
            MemServer::put32(r, 36, 0xFF01);
            return finish(r);
        }
        case SMB2_CREATE:
            if (create_status)
                return finish(MemServer::reply(req, create_status, MemServer::error_body()));
            if (create_short) {
                Bytes full = create_body();
                return finish(MemServer::reply(req, 0, Bytes(full.begin(), full.begin() + 70)));
            }
            return finish(MemServer::reply(req, 0, create_body()));
        case SMB2_CLOSE: {
            Bytes body(60, 0);
            MemServer::put16(body, 0, 60);
            return finish(MemServer::reply(req, 0, body));
        }
        case SMB2_IOCTL: {
            // Offset 68 is the control code: 64 bytes of header plus 4 in the body. It separates
            // the validation from the traffic on the pipe, which arrives as the same SMB2 command.
            uint32_t ctl = MemServer::get32(req, 68);
            if (ctl == 0x00140204u) {
                if (val_status) {
                    Bytes r = MemServer::reply(req, val_status, MemServer::error_body());
                    return val_unsigned ? r : finish(r);
                }
                // Validation answer: capabilities at 0, GUID at 4 to 19, security mode at 20,
                // dialect at 22. val_guid fills the first eight GUID bytes and the other eight
                // remain zero.
                Bytes out(24, 0);
                MemServer::put32(out, 0, val_caps);
                MemServer::put64(out, 4, val_guid);
                MemServer::put16(out, 20, val_secmode);
                MemServer::put16(out, 22, val_dialect);
                Bytes r = MemServer::reply(req, 0, ioctl_body(ctl, out));
                return val_unsigned ? r : finish(r);
            }
            // The request's input starts at 120, and byte 2 of an RPC header is the packet type. A
            // frame too short to have one yields 0xFF and is handled as the enumeration, not as a
            // bind.
            uint8_t ptype = req.size() > 122 ? req[122] : 0xFF;
            // Type 11 is a bind, answered below with type 12, a bind acknowledgement whose
            // remaining fields are zero.
            if (ptype == 11) {
                if (bind_status)
                    return finish(MemServer::reply(req, bind_status, MemServer::error_body()));
                Bytes ack(60, 0);
                ack[0] = 5;
                ack[2] = 12;
                return finish(MemServer::reply(req, 0, ioctl_body(ctl, ack)));
            }
            if (enum_reply)
                return finish(enum_reply(req));
            return finish(MemServer::reply(req, 0, ioctl_body(ctl, enum_pdu(answer))));
        }
        default:
            return finish(MemServer::reply(req, 0, Bytes{4, 0, 0, 0}));
        }
    }

    std::vector<std::string> names() {
        std::vector<std::string> v;
        for (int i = 0; i < vd3ct_ses()->s.n_shares; i++)
            v.push_back(vdsmb3c_share_name(i));
        return v;
    }
    // Counts over the whole request log of the test, not since the last call, so the expected
    // numbers add up across enumerations.
    size_t count_ioctl(uint32_t ctl) {
        size_t n = 0;
        for (const Bytes &r : srv.of(SMB2_IOCTL))
            n += MemServer::get32(r, 68) == ctl;
        return n;
    }
};

TEST_F(Shares, EnumeratesInServerOrderWithoutTheAdministrativeShares) {
    // Ten entries, of which IPC$, ADMIN$, C$ and print$ must go. D$ and the lower-case ipc$ have
    // to stay, which pins the filter to those exact names: no general rule for a trailing dollar
    // sign and no case folding. The last name needs a surrogate pair in UTF-16.
    answer.shares = {{"media", "a"},   {"music", ""},   {"IPC$", "ipc"}, {"ADMIN$", "x"}, {"C$", "x"},
                     {"D$", "kept"},   {"ipc$", "kept"}, {"print$", "x"}, {"Caf\xc3\xa9", "accents"},
                     {"\xe6\x97\xa5\xf0\x9f\x8e\xac", "bmp and beyond"}};
    ASSERT_EQ(vdsmb3c_shares(), 6) << vd3c_error();
    EXPECT_EQ(names(), (std::vector<std::string>{"media", "music", "D$", "ipc$", "Caf\xc3\xa9",
                                                 "\xe6\x97\xa5\xf0\x9f\x8e\xac"}));
    // An index outside the list gives an empty string rather than a null pointer, on both ends.
    EXPECT_STREQ(vdsmb3c_share_name(6), "");
    EXPECT_STREQ(vdsmb3c_share_name(-1), "");

    // Requests: CREATE srvsvc, the bind, the request, CLOSE; the whole FileId.
    auto cr = srv.of(SMB2_CREATE);
    ASSERT_EQ(cr.size(), 1u);
    EXPECT_EQ(MemServer::get32(cr[0], 64 + 4), 2u) << "ImpersonationLevel Impersonation";
    EXPECT_EQ(MemServer::get32(cr[0], 64 + 24), 0x0012019Fu) << "the pipe is read and written";
    // CreateOptions, then at 46 the name length in bytes: 6 characters of 2 bytes each.
    EXPECT_EQ(MemServer::get32(cr[0], 64 + 40), 0u);
    EXPECT_EQ(MemServer::get16(cr[0], 64 + 46), 12);
    Bytes name = u16z("srvsvc");
    // Drops the terminator u16z added, because the name in a CREATE request has none. The name
    // starts at 120, after 64 bytes of header and 56 of fixed body.
    name.resize(12);
    EXPECT_EQ(Bytes(cr[0].begin() + 120, cr[0].end()), name);
    auto io = srv.of(SMB2_IOCTL);
    ASSERT_EQ(io.size(), 2u) << "no validation on 3.1.1";
    for (const Bytes &r : io) {
        EXPECT_EQ(MemServer::get32(r, 68), 0x0011C017u);
        EXPECT_EQ(MemServer::get64(r, 72), kPipeP);
        EXPECT_EQ(MemServer::get64(r, 80), kPipeV);
        // The input begins right after the fixed part (64 + 56) and is 72 bytes long, so the
        // output offset is 120 + 72 = 192. The output limit of 65464 is the 64 KiB budget less
        // those 72 bytes.
        EXPECT_EQ(MemServer::get32(r, 88), 120u);
        EXPECT_EQ(MemServer::get32(r, 92), 72u);
        EXPECT_EQ(MemServer::get32(r, 100), 192u);
        EXPECT_EQ(MemServer::get32(r, 108), 65536u - 72u);
        EXPECT_EQ(MemServer::get32(r, 112), 1u);
        EXPECT_EQ(r.size(), 120u + 72u);
    }
    const uint8_t bind[72] = {5, 0, 11, 3, 0x10, 0, 0, 0, 72, 0, 0, 0, 1, 0, 0, 0, 0x10, 0x0d, 0x10, 0x0d, 0, 0, 0, 0,
                              1, 0, 0, 0, 0, 0, 1, 0, 0xc8, 0x4f, 0x32, 0x4b, 0x70, 0x16, 0xd3, 0x01, 0x12, 0x78,
                              0x5a, 0x47, 0xbf, 0x6e, 0xe1, 0x88, 3, 0, 0, 0, 0x04, 0x5d, 0x88, 0x8a, 0xeb, 0x1c,
                              0xc9, 0x11, 0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60, 2, 0, 0, 0};
    // The first IOCTL must be the bind and the second the request; both are compared byte for
    // byte, so any change to the client's encoding shows up here.
    EXPECT_EQ(Bytes(io[0].begin() + 120, io[0].end()), Bytes(bind, bind + 72));
    const uint8_t rq[72] = {5, 0, 0, 3, 0x10, 0, 0, 0, 72, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 15, 0,
                            0, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                            1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(io[1].begin() + 120, io[1].end()), Bytes(rq, rq + 72));
    auto cl = srv.of(SMB2_CLOSE);
    ASSERT_EQ(cl.size(), 1u);
    EXPECT_EQ(MemServer::get64(cl[0], 72), kPipeP);
    EXPECT_EQ(MemServer::get64(cl[0], 80), kPipeV);
    EXPECT_EQ(vd3ct_ses()->s.ipc_tid, 0xFF01u);
}

// Three ways to have nothing to show: a null array, an array of zero entries, and a single entry
// that the filter removes. Each must give 0, which a caller can tell from a negative error code.
TEST_F(Shares, EmptyAnswers) {
    answer.shares.clear();
    answer.null_array = true;
    EXPECT_EQ(vdsmb3c_shares(), 0) << vd3c_error();
    answer.null_array = false;
    EXPECT_EQ(vdsmb3c_shares(), 0) << vd3c_error();
    answer.shares = {{"IPC$", ""}};
    EXPECT_EQ(vdsmb3c_shares(), 0) << vd3c_error();
}

TEST_F(Shares, MoreThan256SharesKeepTheFirst256) {
    answer.shares.clear();
    // IPC$ comes first to show that the limit counts stored shares, not received entries. If the
    // first 256 entries were taken and then filtered, only s0 to s254 would remain and the result
    // would be 255.
    answer.shares.push_back({"IPC$", "IPC"});
    for (int i = 0; i < 300; i++)
        answer.shares.push_back({"s" + std::to_string(i), "r"});
    ASSERT_EQ(vdsmb3c_shares(), 256) << vd3c_error();
    EXPECT_STREQ(vdsmb3c_share_name(0), "s0");
    EXPECT_STREQ(vdsmb3c_share_name(255), "s255");
}

TEST_F(Shares, NamesThatCannotBeStoredAreLeftOut) {
    // The limit is on the UTF-8 form: 80 bytes fit, 81 do not. The 27 CJK characters take only 27
    // UTF-16 units but 27 * 3 = 81 bytes, so a check on units would let them through. Skipping a
    // name must not disturb the entries after it.
    answer.shares = {{"ok", ""},
                     {std::string(81, 'x'), ""},                 // longer than a share name
                     {std::string(80, 'y'), std::string(3000, 'r')}, // 80 bytes is fine, so is a long remark
                     {"\xe6\x96\x87\xe6\x96\x87\xe6\x96\x87\xe6\x96\x87\xe6\x96\x87\xe6\x96\x87\xe6\x96\x87"
                      "\xe6\x96\x87\xe6\x96\x87\xe6\x96\x87\xe6\x96\x87\xe6\x96\x87\xe6\x96\x87\xe6\x96\x87"
                      "\xe6\x96\x87\xe6\x96\x87\xe6\x96\x87\xe6\x96\x87\xe6\x96\x87\xe6\x96\x87\xe6\x96\x87"
                      "\xe6\x96\x87\xe6\x96\x87\xe6\x96\x87\xe6\x96\x87\xe6\x96\x87\xe6\x96\x87",
                      "27 CJK characters: 81 bytes of UTF-8"},
                     {"last", "\xf0\x9f\x8e\xac remark"}};
    // A lone surrogate in one more name: not convertible, left out too.
    EnumAnswer odd;
    odd.shares = {{"zz", ""}, {"good", ""}};
    // The unit patched below sits at 84: 48 bytes up to the first entry, two entries of 12 bytes,
    // and a 12-byte string header. It replaces the first "z"; the second "z" follows, so the high
    // surrogate has no partner.
    Bytes p2 = enum_pdu(odd);
    // The first name's units start after the fixed parts and its header.
    MemServer::put16(p2, 48 + 24 + 12, 0xD800);
    ASSERT_EQ(vdsmb3c_shares(), 3) << vdsmb3c_last_error();
    EXPECT_STREQ(vdsmb3c_share_name(0), "ok");
    EXPECT_EQ(std::string(vdsmb3c_share_name(1)), std::string(80, 'y'));
    EXPECT_STREQ(vdsmb3c_share_name(2), "last");
    // Only the bad name is dropped. The enumeration still succeeds and "good" moves up to index 0.
    enum_reply = [&](const Bytes &req) { return MemServer::reply(req, 0, ioctl_body(0x0011C017u, p2)); };
    ASSERT_EQ(vdsmb3c_shares(), 1) << vdsmb3c_last_error();
    EXPECT_STREQ(vdsmb3c_share_name(0), "good");
}

// Splits a response PDU into fragments of at most frag bytes of stub each.
std::vector<Bytes> fragments(const Bytes &pdu, size_t frag) {
    std::vector<Bytes> out;
    Bytes stub(pdu.begin() + 24, pdu.end());
    for (size_t at = 0; at < stub.size(); at += frag) {
        size_t n = std::min(frag, stub.size() - at);
        Bytes f(pdu.begin(), pdu.begin() + 24);
        // Bit 1 marks the first fragment and bit 2 the last. A stub of 7000 bytes cut at 3320
        // gives pieces of 3320, 3320 and 360 with flags 1, 0 and 2; a stub that fits whole gets 3.
        f[3] = (uint8_t)((at == 0 ? 1 : 0) | (at + n == stub.size() ? 2 : 0));
        f.insert(f.end(), stub.begin() + (long)at, stub.begin() + (long)(at + n));
        // Each fragment carries its own length, header included. The rest of the header is copied,
        // so the call id stays the same throughout.
        MemServer::put16(f, 8, (uint16_t)f.size());
        out.push_back(f);
    }
    return out;
}

TEST_F(Shares, AnswersOfSeveralFragments) {
    answer.shares.clear();
    for (int i = 0; i < 40; i++)
        answer.shares.push_back({"share-" + std::to_string(i), std::string(150, 'r')});
    // The stub is 14396 bytes here, giving four fragments of 3320 and one of 1116. At least four
    // are required so that the third one, which gets split, is not the last.
    std::vector<Bytes> frags = fragments(enum_pdu(answer), 3320);
    ASSERT_GE(frags.size(), 4u);
    // The first fragment in the transceive, the others one READ each, the
    // third one split over two READs (BUFFER_OVERFLOW with the least that
    // counts as progress, then the rest).
    size_t next = 1;
    // The remainder of the split fragment. While it is not empty, the next READ must deliver it
    // before any new fragment.
    Bytes pending;
    enum_reply = [&](const Bytes &req) { return MemServer::reply(req, 0, ioctl_body(0x0011C017u, frags[0])); };
    auto read_body = [](const Bytes &data) {
        Bytes b(16, 0);
        MemServer::put16(b, 0, 17);
        // Data offset from the start of the SMB2 header: 64 plus the 16 fixed bytes of the body.
        b[2] = 80;
        MemServer::put32(b, 4, (uint32_t)data.size());
        b.insert(b.end(), data.begin(), data.end());
        return b;
    };
    srv.handler = [&](const Bytes &req) {
        if (MemServer::command(req) != SMB2_READ)
            return handle(req);
        EXPECT_EQ(MemServer::get64(req, 64 + 16), kPipeP);
        EXPECT_EQ(MemServer::get64(req, 64 + 24), kPipeV);
        if (!pending.empty()) {
            Bytes rest = pending;
            pending.clear();
            return MemServer::reply(req, 0, read_body(rest));
        }
        if (next >= frags.size())
            return MemServer::reply(req, 0xC000014Bu, MemServer::error_body()); // PIPE_BROKEN
        Bytes f = frags[next++];
        // next has already moved on, so 3 means that f is frags[2], the third fragment. Its 3344
        // bytes go out as 1024 and then 2320.
        if (next == 3) {
            pending.assign(f.begin() + 1024, f.end());
            f.resize(1024);
            return MemServer::reply(req, 0x80000005u, read_body(f));
        }
        return MemServer::reply(req, 0, read_body(f));
    };
    ASSERT_EQ(vdsmb3c_shares(), 40) << vdsmb3c_last_error();
    EXPECT_STREQ(vdsmb3c_share_name(39), "share-39");
    EXPECT_EQ(next, frags.size());
    // Of five fragments, the first came with the IOCTL and the other four by READ, one of them in
    // two parts: 4 + 1 equals the number of fragments.
    EXPECT_EQ(srv.of(SMB2_READ).size(), frags.size());
    // The pipe breaking half way: a failure, and the pipe is closed.
    next = 1;
    // Without the last fragment, none of those sent carries the last flag. The client therefore
    // reads once more and meets PIPE_BROKEN.
    frags.pop_back();
    size_t closes = srv.of(SMB2_CLOSE).size();
    EXPECT_EQ(vdsmb3c_shares(), VD3C_EPROTO);
    EXPECT_NE(std::string(vdsmb3c_last_error()).find("(0xc000014b)"), std::string::npos) << vdsmb3c_last_error();
    EXPECT_EQ(srv.of(SMB2_CLOSE).size(), closes + 1);
    // A fragment that is not a response.
    next = 1;
    frags = fragments(enum_pdu(answer), 3320);
    // Alters the packet type of the third fragment only, so the check has to be made on every
    // fragment and not just on the first.
    frags[2][2] = 3;
    EXPECT_EQ(vdsmb3c_shares(), VD3C_EPROTO);
    EXPECT_STREQ(vdsmb3c_last_error(), "srvsvc reply is not a level-1 NetShareEnumAll");
}

Bytes read_reply_body(const Bytes &data) {
    Bytes b(16, 0);
    MemServer::put16(b, 0, 17);
    b[2] = 80;
    MemServer::put32(b, 4, (uint32_t)data.size());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// A response fragment of a NetShareEnumAll answer: the 24-byte header, then
// stub bytes; not the last one unless last.
Bytes filler_fragment(size_t stub, bool first, bool last) {
    // The 0x41 filler keeps the stub recognisable as junk, and only the header is cleared and
    // filled in. The length field limits stub to 65535 - 24 bytes.
    Bytes f(24 + stub, 0x41);
    std::fill(f.begin(), f.begin() + 24, 0);
    f[0] = 5;
    f[2] = 2;
    f[3] = (uint8_t)((first ? 1 : 0) | (last ? 2 : 0));
    f[4] = 0x10;
    MemServer::put16(f, 8, (uint16_t)f.size());
    MemServer::put32(f, 12, 2);
    return f;
}

// A server whose first fragment is not the last and that then drips, pends
// or loops on the pipe READs: the enumeration ends within its READ,
// fragment and time bounds with -2, and the pipe is closed. The peer gives
// up (PIPE_BROKEN) after 20000 READs, so a client without the bounds fails
// these rows on the counts instead of running for minutes.
TEST_F(Shares, PipeReadsOfOneEnumerationAreBounded) {
    // Two rows send too little with BUFFER_OVERFLOW, two stay under the progress check and run
    // into the READ or fragment count, one runs into the time limit, and one answers with more
    // bytes than requested.
    enum Kind { Drip1Overflow, DripShortOverflow, Drip1Success, TinyFragments, Slow, TooLong };
    struct Case {
        const char *what;
        Kind kind;
        size_t max_reads;  // READs the client may send before it gives up
        const char *msg;   // start of the message
    } cases[] = {
        {"1 byte with BUFFER_OVERFLOW", Drip1Overflow, 1,
         "srvsvc: the server answered a pipe READ of 65536 bytes with 1 byte and BUFFER_OVERFLOW: "
         "the share list makes no progress"},
        {"1023 bytes with BUFFER_OVERFLOW", DripShortOverflow, 1,
         "srvsvc: the server answered a pipe READ of 65536 bytes with 1023 bytes and "
         "BUFFER_OVERFLOW: the share list makes no progress"},
        {"1 byte a READ", Drip1Success, 4096,
         "srvsvc: the server did not complete the share list within 4096 pipe READs"},
        {"fragments of 1 byte of stub", TinyFragments, 2048,
         "srvsvc: the server did not complete the share list within 2048 fragments"},
        {"a slow drip", Slow, 40,
         "srvsvc: the server did not complete the share list within 400 ms ("},
        {"more than the READ asked for", TooLong, 1,
         "srvsvc: a pipe READ of 65536 bytes was answered with 65537 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t reads = 0;
        // The bytes of long fragments (65535 bytes each), for the rows that
        // deliver them a piece at a time.
        const Bytes big = filler_fragment(65535 - 24, false, false);
        // Runs on across READs, so successive pieces form one continuous stream. Neither row that
        // uses it gets to the end of the first 65535-byte fragment: 4096 READs bring 4096 bytes,
        // and 40 READs of 1024 bring 40960.
        size_t at = 0;
        auto piece = [&](size_t n) {
            Bytes p;
            for (size_t i = 0; i < n; i++, at++)
                p.push_back(big[at % big.size()]);
            return p;
        };
        // The transceive returns a valid first fragment without the last flag, which is what makes
        // the client start reading the pipe.
        enum_reply = [&](const Bytes &req) {
            return MemServer::reply(req, 0, ioctl_body(0x0011C017u, filler_fragment(100, true, false)));
        };
        srv.handler = [&](const Bytes &req) {
            if (MemServer::command(req) != SMB2_READ)
                return handle(req);
            if (++reads > 20000)
                return MemServer::reply(req, 0xC000014Bu, MemServer::error_body());
            switch (c.kind) {
            case Drip1Overflow:
                return MemServer::reply(req, 0x80000005u, read_reply_body(Bytes(1, 0x41)));
            case DripShortOverflow:
                return MemServer::reply(req, 0x80000005u, read_reply_body(Bytes(1023, 0x41)));
            case Drip1Success:
                return MemServer::reply(req, 0, read_reply_body(piece(1)));
            case TinyFragments:
                // Each READ is a complete fragment, so it passes the progress check and only the
                // fragment count can stop it. The one delivered by the transceive counts as well.
                return MemServer::reply(req, 0, read_reply_body(filler_fragment(1, false, false)));
            case Slow:
                // Each READ well within the reply time-out (200 ms), each
                // bringing the least that counts as progress.
                std::this_thread::sleep_for(std::chrono::milliseconds(20 * vd3ct::time_scale()));
                return MemServer::reply(req, 0x80000005u, read_reply_body(piece(1024)));
            case TooLong:
                return MemServer::reply(req, 0, read_reply_body(Bytes(65537, 0x41)));
            }
            return Bytes();
        };
        // The log grows over all the rows, so each row compares with its own starting count.
        size_t closes = srv.of(SMB2_CLOSE).size();
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(vdsmb3c_shares(), VD3C_EPROTO);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The time bound is twice the session's time-out (stretched by
        // VD3C_TEST_TIME_SCALE in slow runs).
        std::string want = c.msg;
        // The 400 ms in the table hold for the unscaled time-out of 200 ms. The expected text is
        // rebuilt from the session's actual setting, so a stretched run still matches.
        if (c.kind == Slow)
            want = "srvsvc: the server did not complete the share list within " +
                   std::to_string(2 * vd3ct_ses()->set.timeout_ms) + " ms (";
        // rfind with position 0 tests for a prefix, because some messages continue with text that
        // varies.
        EXPECT_EQ(std::string(vdsmb3c_last_error()).rfind(want, 0), 0u) << vdsmb3c_last_error();
        EXPECT_LE(reads, c.max_reads);
        if (c.kind == Slow) {
            // Guards the other side: about twenty READs of 20 ms fit into the limit, so fewer than
            // five would mean that the client gave up far too early.
            EXPECT_GE(reads, 5u) << "the time bound is 400 ms, twice the time-out";
        }
        EXPECT_LT(secs, 10.0 * vd3ct::time_scale());
        EXPECT_EQ(srv.of(SMB2_CLOSE).size(), closes + 1) << "the pipe must be closed";
    }
}

// The largest answers the bounds allow: 2048 fragments (the last one
// complete), and READs that fill exactly 1024 bytes with BUFFER_OVERFLOW.
TEST_F(Shares, LargestAnswersWithinTheBounds) {
    // 2047 fragments of one stub byte each, then the last with the rest.
    answer.shares = {{"media", std::string(1200, 'r')}};
    // The stub comes to 2488 bytes, so after 2047 single-byte fragments the last one carries 441.
    // The assertion below makes sure that this last part is not empty.
    Bytes pdu = enum_pdu(answer);
    Bytes stub(pdu.begin() + 24, pdu.end());
    ASSERT_GT(stub.size(), 2047u);
    std::vector<Bytes> frags;
    for (size_t i = 0; i < 2047; i++) {
        frags.push_back(filler_fragment(1, i == 0, false));
        // Replaces the filler byte with the real one. Put together in order, the fragments give
        // back the original stub.
        frags.back()[24] = stub[i];
    }
    Bytes last = filler_fragment(stub.size() - 2047, false, true);
    std::copy(stub.begin() + 2047, stub.end(), last.begin() + 24);
    frags.push_back(last);
    size_t next = 1;
    enum_reply = [&](const Bytes &req) { return MemServer::reply(req, 0, ioctl_body(0x0011C017u, frags[0])); };
    srv.handler = [&](const Bytes &req) {
        if (MemServer::command(req) != SMB2_READ)
            return handle(req);
        if (next >= frags.size())
            return MemServer::reply(req, 0xC000014Bu, MemServer::error_body());
        return MemServer::reply(req, 0, read_reply_body(frags[next++]));
    };
    ASSERT_EQ(vdsmb3c_shares(), 1) << vdsmb3c_last_error();
    EXPECT_STREQ(vdsmb3c_share_name(0), "media");
    // The first of the 2048 fragments comes with the transceive, which leaves 2047 READs.
    EXPECT_EQ(srv.of(SMB2_READ).size(), 2047u);

    // One fragment after an empty first one, read 1024 bytes at a time
    // with BUFFER_OVERFLOW until its end.
    Bytes f0 = filler_fragment(0, true, false);
    // The whole stub in one last fragment of 2512 bytes, delivered as 1024, 1024 and 464. The
    // first two carry BUFFER_OVERFLOW with exactly the least that counts as progress, and the
    // third ends with success.
    Bytes tail = filler_fragment(stub.size(), false, true);
    std::copy(stub.begin(), stub.end(), tail.begin() + 24);
    size_t at = 0;
    enum_reply = [&](const Bytes &req) { return MemServer::reply(req, 0, ioctl_body(0x0011C017u, f0)); };
    srv.handler = [&](const Bytes &req) {
        if (MemServer::command(req) != SMB2_READ)
            return handle(req);
        size_t n = std::min<size_t>(1024, tail.size() - at);
        Bytes part(tail.begin() + (long)at, tail.begin() + (long)(at + n));
        at += n;
        return MemServer::reply(req, at < tail.size() ? 0x80000005u : 0, read_reply_body(part));
    };
    ASSERT_EQ(vdsmb3c_shares(), 1) << vdsmb3c_last_error();
    EXPECT_EQ(at, tail.size());
}

TEST_F(Shares, MalformedAnswersFailAndCloseThePipe) {
    const char *msg = "srvsvc reply is not a level-1 NetShareEnumAll";
    Bytes good = enum_pdu(answer);
    // Every prefix of a valid answer (after the 24-byte PDU header).
    for (size_t n = 24; n < good.size(); n++) {
        SCOPED_TRACE(n);
        enum_reply = [&](const Bytes &req) {
            return MemServer::reply(req, 0, ioctl_body(0x0011C017u, Bytes(good.begin(), good.begin() + (long)n)));
        };
        size_t closes = srv.of(SMB2_CLOSE).size();
        EXPECT_EQ(vdsmb3c_shares(), VD3C_EPROTO);
        EXPECT_STREQ(vdsmb3c_last_error(), msg);
        EXPECT_EQ(srv.of(SMB2_CLOSE).size(), closes + 1);
    }
    // A count the data cannot hold.
    EnumAnswer lie = answer;
    // The array's maximum count still says 3, and there are data for three entries only.
    lie.count_override = 100000;
    enum_reply = [&](const Bytes &req) { return MemServer::reply(req, 0, ioctl_body(0x0011C017u, enum_pdu(lie))); };
    EXPECT_EQ(vdsmb3c_shares(), VD3C_EPROTO);
    // Level 2.
    Bytes l2 = good;
    // Changes the level at 24 but not the union's switch value at 28, which still says 1.
    MemServer::put32(l2, 24, 2);
    enum_reply = [&](const Bytes &req) { return MemServer::reply(req, 0, ioctl_body(0x0011C017u, l2)); };
    EXPECT_EQ(vdsmb3c_shares(), VD3C_EPROTO);
    // WERROR: a failure, and the names parsed before it stay readable.
    EnumAnswer denied = answer;
    // The WERROR is the last field of the answer, behind all the strings, so the names have been
    // stored by the time the refusal is seen. IPC$ is filtered, which puts "media" at index 0.
    denied.werror = 5;
    enum_reply = [&](const Bytes &req) { return MemServer::reply(req, 0, ioctl_body(0x0011C017u, enum_pdu(denied))); };
    EXPECT_EQ(vdsmb3c_shares(), VD3C_EAUTH);
    EXPECT_STREQ(vdsmb3c_last_error(),
                 "srvsvc NetrShareEnumAll: the server refused the share list: WERR_ACCESS_DENIED (0x00000005)");
    EXPECT_STREQ(vdsmb3c_share_name(0), "media");
    EXPECT_STREQ(vdsmb3c_share_name(1), "music");
}

// The parser itself, over copies of exactly the answer's length (a read past
// the end is a heap overflow under AddressSanitizer): every prefix fails,
// among them the 40 bytes that end just before the array referent, and the
// whole answer parses.
TEST_F(Shares, ParserReadsOnlyItsData) {
    Bytes good = enum_pdu(answer);
    ASSERT_GT(good.size(), 44u);
    for (size_t n = 0; n <= good.size(); n++) {
        SCOPED_TRACE(n);
        // A length of 0 still gets a one-byte allocation, so the parser receives a valid pointer
        // that it must not read from.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[n ? n : 1]);
        if (n)
            memcpy(exact.get(), good.data(), n);
        // A failed parse can leave names behind, as the WERROR case shows. Without this reset the
        // final count of 2 could include entries from earlier rounds.
        vd3ct_ses()->s.n_shares = 0;
        int rc = vd3c_srvsvc_parse_enum(vd3ct_ses(), exact.get(), n);
        if (n == good.size()) {
            EXPECT_EQ(rc, 0) << vd3c_error();
            EXPECT_EQ(vd3ct_ses()->s.n_shares, 2);
        } else {
            EXPECT_EQ(rc, VD3C_EPROTO);
            EXPECT_STREQ(vd3c_error(), "srvsvc reply is not a level-1 NetShareEnumAll");
        }
    }
    // A NULL share array (no entries) parses from 56 bytes, not fewer.
    EnumAnswer none;
    none.null_array = true;
    Bytes empty = enum_pdu(none);
    ASSERT_EQ(empty.size(), 56u);
    // Covers the cut before the array referent at 40, the cuts inside it, and those in the
    // trailer. Only 44 + 12 = 56 bytes are complete.
    for (size_t n = 40; n <= empty.size(); n++) {
        SCOPED_TRACE(n);
        std::unique_ptr<unsigned char[]> exact(new unsigned char[n]);
        memcpy(exact.get(), empty.data(), n);
        EXPECT_EQ(vd3c_srvsvc_parse_enum(vd3ct_ses(), exact.get(), n),
                  n == empty.size() ? 0 : VD3C_EPROTO);
    }
}

// A 40-byte answer through the whole enumeration: refused, the pipe closed.
TEST_F(Shares, FortyByteAnswer) {
    Bytes good = enum_pdu(answer);
    enum_reply = [&](const Bytes &req) {
        return MemServer::reply(req, 0, ioctl_body(0x0011C017u, Bytes(good.begin(), good.begin() + 40)));
    };
    size_t closes = srv.of(SMB2_CLOSE).size();
    EXPECT_EQ(vdsmb3c_shares(), VD3C_EPROTO);
    EXPECT_STREQ(vdsmb3c_last_error(), "srvsvc reply is not a level-1 NetShareEnumAll");
    EXPECT_EQ(srv.of(SMB2_CLOSE).size(), closes + 1);
    // The 40 bytes do contain the count of three, but no entry, so nothing may be stored on the
    // strength of the count.
    EXPECT_EQ(vd3ct_ses()->s.n_shares, 0);
}

TEST_F(Shares, BrokenIoctlRepliesFailAndCloseThePipe) {
    // One reply to the enumeration request, with the code and message it must lead to. A null msg
    // leaves the text unchecked.
    struct Case {
        std::function<Bytes(const Bytes &)> fn;
        int code;
        const char *msg;
    } cases[] = {
        {[](const Bytes &req) { return MemServer::reply(req, 0, Bytes(47, 0)); }, VD3C_EPROTO,
         "IOCTL reply too short (47 bytes)"},
        {[](const Bytes &req) {
             Bytes b = ioctl_body(0x0011C017u, Bytes(40, 0));
             MemServer::put16(b, 0, 48);
             return MemServer::reply(req, 0, b);
         },
         VD3C_EPROTO, "IOCTL reply StructureSize 48"},
        {[](const Bytes &req) { return MemServer::reply(req, 0, ioctl_body(0x0011C017u, Bytes())); }, VD3C_EPROTO,
         "srvsvc replied no data"},
        {[](const Bytes &req) {
             Bytes b = ioctl_body(0x0011C017u, Bytes(40, 0));
             // Claims 41 bytes where 40 follow, so the data would end one byte behind the frame.
             // The next row goes wrong at the other end: offset 0 would point into the SMB2
             // header.
             MemServer::put32(b, 36, 41);
             return MemServer::reply(req, 0, b);
         },
         VD3C_EPROTO, "srvsvc data lies outside the frame"},
        {[](const Bytes &req) {
             Bytes b = ioctl_body(0x0011C017u, Bytes(40, 0));
             MemServer::put32(b, 32, 0);
             return MemServer::reply(req, 0, b);
         },
         VD3C_EPROTO, "srvsvc data lies outside the frame"},
        // MaxOutputResponse (65536 less the 72 bytes of the request) bounds
        // the answer: the largest is taken (and judged by the parser), one
        // byte more is refused.
        {[](const Bytes &req) { return MemServer::reply(req, 0, ioctl_body(0x0011C017u, Bytes(65464, 0))); },
         VD3C_EPROTO, "srvsvc reply is not a level-1 NetShareEnumAll"},
        {[](const Bytes &req) { return MemServer::reply(req, 0, ioctl_body(0x0011C017u, Bytes(65465, 0))); },
         VD3C_EPROTO, "srvsvc: the IOCTL answer of 65465 bytes is longer than the 65464 bytes asked for"},
        // A refused request is a failure with the mapped code, never success.
        {[](const Bytes &req) { return MemServer::reply(req, 0xC0000022u, MemServer::error_body()); }, VD3C_EAUTH,
         "srvsvc: ACCESS_DENIED (0xc0000022)"},
        {[](const Bytes &req) { return MemServer::reply(req, 0xC0000185u, MemServer::error_body()); }, VD3C_EPROTO,
         nullptr},
        // More data than one reply holds: not taken as a complete answer.
        {[](const Bytes &req) { return MemServer::reply(req, 0x80000005u, MemServer::error_body()); }, VD3C_EPROTO,
         "srvsvc: BUFFER_OVERFLOW (0x80000005)"},
    };
    for (const Case &c : cases) {
        enum_reply = c.fn;
        size_t closes = srv.of(SMB2_CLOSE).size();
        EXPECT_EQ(vdsmb3c_shares(), c.code) << vdsmb3c_last_error();
        if (c.msg) {
            EXPECT_STREQ(vdsmb3c_last_error(), c.msg);
        }
        EXPECT_EQ(srv.of(SMB2_CLOSE).size(), closes + 1) << "the pipe must be closed";
    }
    // A refused bind.
    enum_reply = nullptr;
    bind_status = 0xC0000022u;
    size_t closes = srv.of(SMB2_CLOSE).size();
    EXPECT_EQ(vdsmb3c_shares(), VD3C_EAUTH);
    EXPECT_STREQ(vdsmb3c_last_error(), "srvsvc: ACCESS_DENIED (0xc0000022)");
    EXPECT_EQ(srv.of(SMB2_CLOSE).size(), closes + 1);
}

TEST_F(Shares, RefusedOrShortPipeOpen) {
    create_status = 0xC0000022u;
    EXPECT_EQ(vdsmb3c_shares(), VD3C_EAUTH);
    EXPECT_STREQ(vdsmb3c_last_error(), "OPEN srvsvc: ACCESS_DENIED (0xc0000022)");
    create_status = 0xC0000034u;
    EXPECT_EQ(vdsmb3c_shares(), VD3C_ENOTFOUND);
    // The same status in reply to the IOCTL gives VD3C_EPROTO, as the test above shows. While
    // opening the pipe it is reported as not found.
    create_status = 0xC0000185u;
    EXPECT_EQ(vdsmb3c_shares(), VD3C_ENOTFOUND);
    // The top bits of this status mean warning, not error. A test for error severity alone would
    // take the reply for a successful open.
    create_status = 0x80000005u;
    EXPECT_EQ(vdsmb3c_shares(), VD3C_EPROTO) << "a warning is not an open pipe";
    create_status = 0;
    create_short = true;
    EXPECT_EQ(vdsmb3c_shares(), VD3C_EPROTO);
    EXPECT_STREQ(vdsmb3c_last_error(), "CREATE reply too short (70 bytes)");
    // Covers all five attempts of this test. Without a complete CREATE reply there is no FileId
    // that could be closed or written to.
    EXPECT_EQ(srv.of(SMB2_CLOSE).size(), 0u) << "nothing was opened";
    EXPECT_EQ(srv.of(SMB2_IOCTL).size(), 0u);
}

TEST_F(Shares, NeedsASession) {
    srv.uninstall();
    EXPECT_EQ(vdsmb3c_shares(), VD3C_ENOSESSION);
    EXPECT_STREQ(vdsmb3c_last_error(), "not connected");
}

// ---- negotiate validation --------------------------------------------------

class Validation : public Shares {
protected:
    // The base class has to go first: it installs the session with dialect 3.1.1, and the values
    // set here replace what that left.
    void SetUp() override {
        Shares::SetUp();
        vd3ct_ses()->conn.dialect = 0x0300;
        vd3ct_ses()->conn.cipher_algo = VD3C_CIPHER_CCM;
        vd3ct_ses()->conn.server_signing_on = 1;
    }
    // Switches the session to signed traffic. finish() takes its key from the same place, so
    // client and server agree without further set-up.
    void sign_session() {
        vd3ct_ses()->s.signing_on = 1;
        vd3ct_ses()->conn.sign_algo = VD3C_SIGN_CMAC;
        for (int i = 0; i < 16; i++)
            vd3ct_ses()->conn.signing_key[i] = (uint8_t)(i * 7 + 1);
    }
};

TEST_F(Validation, SentOncePerSessionBeforeThePipeWithWhatNegotiateOffered) {
    ASSERT_EQ(vdsmb3c_shares(), 2) << vdsmb3c_last_error();
    EXPECT_EQ(vd3ct_ses()->s.validate_nego_done, 1);
    ASSERT_EQ(count_ioctl(0x00140204u), 1u);
    Bytes v = srv.of(SMB2_IOCTL)[0];
    EXPECT_EQ(MemServer::get32(v, 68), 0x00140204u) << "validation comes first";
    // The validation belongs to the connection and not to an open file, so all 16 bytes of the
    // FileId are 0xFF.
    for (int i = 72; i < 88; i++)
        EXPECT_EQ(v[(size_t)i], 0xFF);
    EXPECT_EQ(MemServer::get32(v, 88), 120u);
    // 24 fixed bytes plus two dialects of 2 bytes each make 28. The output offset follows from
    // that, 120 + 28 = 148, and the 24 bytes of output allowed are exactly the size of the answer.
    EXPECT_EQ(MemServer::get32(v, 92), 28u);
    EXPECT_EQ(MemServer::get32(v, 96), 28u);
    EXPECT_EQ(MemServer::get32(v, 100), 148u);
    EXPECT_EQ(MemServer::get32(v, 108), 24u);
    EXPECT_EQ(MemServer::get32(v, 112), 1u);
    EXPECT_EQ(MemServer::get32(v, 120), 0x40u);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(v[124 + (size_t)i], 0xA0 + i);
    EXPECT_EQ(MemServer::get16(v, 140), 1);
    EXPECT_EQ(MemServer::get16(v, 142), 2);
    EXPECT_EQ(MemServer::get16(v, 144), 0x0300);
    EXPECT_EQ(MemServer::get16(v, 146), 0x0302);
    EXPECT_EQ(v.size(), 148u);
    std::string rep = vdsmb3c_session_json();
    EXPECT_NE(rep.find("\"validate_negotiate\":true"), std::string::npos) << rep;
    // Not again on the same session.
    ASSERT_EQ(vdsmb3c_shares(), 2);
    EXPECT_EQ(count_ioctl(0x00140204u), 1u);
    // A new session validates again, and the report does not carry the old
    // session's result over.
    vd3ct_ses()->s.session_id++;
    // Asked before the new session has enumerated anything, so a result remembered without its
    // session id would still show as true.
    rep = vdsmb3c_session_json();
    EXPECT_NE(rep.find("\"validate_negotiate\":false"), std::string::npos) << rep;
    ASSERT_EQ(vdsmb3c_shares(), 2);
    EXPECT_EQ(count_ioctl(0x00140204u), 2u);
}

TEST_F(Validation, NotSentOn2xOr311) {
    // Changes the dialect on one installed session. The enumeration has to succeed each time, with
    // no validation sent and none recorded as done.
    for (int d : {0x0202, 0x0210, 0x0311}) {
        vd3ct_ses()->conn.dialect = d;
        ASSERT_EQ(vdsmb3c_shares(), 2) << vdsmb3c_last_error();
    }
    EXPECT_EQ(count_ioctl(0x00140204u), 0u);
    EXPECT_EQ(vd3ct_ses()->s.validate_nego_done, 0);
}

TEST_F(Validation, AMismatchEndsTheSession) {
    // Values for the validation answer. Each row departs from the negotiated state in a single
    // field, so every field has to be compared on its own.
    struct Case {
        uint16_t dialect;
        uint64_t guid;
        uint32_t caps;
        uint16_t secmode;
    } cases[] = {
        {0x0302, kGuid, 0x40, 1},
        {0x0300, kGuid + 1, 0x40, 1},
        {0x0300, kGuid, 0x00, 1}, // the encryption capability went missing
        {0x0300, kGuid, 0x44, 1}, // large MTU appeared
        {0x0300, kGuid, 0x40, 3}, // signing became required
    };
    for (const Case &c : cases) {
        // The previous row ended its session, so each row needs a new one, with the negotiated
        // values set again.
        srv.install_session(0x0300);
        vd3ct_ses()->conn.server_guid = kGuid;
        vd3ct_ses()->conn.cipher_algo = VD3C_CIPHER_CCM;
        val_dialect = c.dialect;
        val_guid = c.guid;
        val_caps = c.caps;
        val_secmode = c.secmode;
        size_t before = srv.requests.size();
        EXPECT_EQ(vdsmb3c_shares(), VD3C_EPROTO);
        char want[128];
        // The message names dialect and capabilities only. For the rows with a wrong GUID or
        // security mode it therefore shows the expected values, 0x0300 and 0x00000040.
        snprintf(want, sizeof want,
                 "the negotiation could not be verified: VALIDATE_NEGOTIATE_INFO mismatch: dialect "
                 "0x%04x caps 0x%08x",
                 c.dialect, c.caps);
        EXPECT_STREQ(vdsmb3c_last_error(), want);
        EXPECT_EQ(vd3ct_ses()->s.authenticated, 0) << "the session must be ended";
        EXPECT_EQ(vd3ct_ses()->s.validate_nego_done, 0);
        // Looks only at requests logged since this row began, and fails if a CREATE was sent after
        // the mismatch.
        bool opened = false;
        for (size_t i = before; i < srv.requests.size(); i++)
            opened |= MemServer::command(srv.requests[i]) == SMB2_CREATE;
        EXPECT_FALSE(opened) << "no pipe after a failed validation";
        // Other calls must see the session as gone too, not just the enumeration.
        EXPECT_EQ(vdsmb3c_list("media", ""), VD3C_ENOSESSION);
    }
}

TEST_F(Validation, AServerWithoutTheControl) {
    // Unsigned session: nothing to verify, the enumeration carries on.
    val_status = 0xC00000BBu;
    ASSERT_EQ(vdsmb3c_shares(), 2) << vdsmb3c_last_error();
    // Carrying on is not the same as having verified: the flag stays 0, so the session does not
    // claim a successful validation.
    EXPECT_EQ(vd3ct_ses()->s.validate_nego_done, 0);
    EXPECT_EQ(vd3ct_ses()->s.authenticated, 1);
    // Signing session, signed refusal: authentic, carries on.
    vd3ct_ses()->s.session_id++; // a new session is checked afresh
    sign_session();
    sign_replies = true;
    ASSERT_EQ(vdsmb3c_shares(), 2) << vdsmb3c_last_error();
    EXPECT_EQ(vd3ct_ses()->s.validate_nego_done, 0);
    // Signing session, unsigned refusal: could be forged, the session ends.
    vd3ct_ses()->s.session_id++;
    // Only the validation answer loses its signature; all the other replies stay signed. The
    // failure can thus be traced to this one reply.
    val_unsigned = true;
    EXPECT_EQ(vdsmb3c_shares(), VD3C_EPROTO);
    EXPECT_EQ(std::string(vdsmb3c_last_error()).rfind("the negotiation could not be verified: the reply to MessageId ", 0), 0u) << vdsmb3c_last_error();
    EXPECT_NE(std::string(vdsmb3c_last_error()).find(" is not signed"), std::string::npos);
    EXPECT_EQ(vd3ct_ses()->s.authenticated, 0);
}

TEST_F(Validation, SigningSessionNeedsASignedAnswer) {
    sign_session();
    sign_replies = true;
    ASSERT_EQ(vdsmb3c_shares(), 2) << vdsmb3c_last_error();
    EXPECT_EQ(vd3ct_ses()->s.validate_nego_done, 1);
    // The first half showed that a signed answer is accepted. From here a second session gets the
    // same matching values, but unsigned, so the missing signature is the only reason to fail.
    srv.install_session(0x0300);
    vd3ct_ses()->s.session_id++; // a new session
    vd3ct_ses()->conn.server_guid = kGuid;
    vd3ct_ses()->conn.cipher_algo = VD3C_CIPHER_CCM;
    sign_session();
    val_unsigned = true;
    EXPECT_EQ(vdsmb3c_shares(), VD3C_EPROTO);
    EXPECT_NE(std::string(vdsmb3c_last_error()).find("not signed"), std::string::npos) << vdsmb3c_last_error();
    EXPECT_EQ(vd3ct_ses()->s.authenticated, 0);
    // Counts over both sessions, which works because installing a new session keeps the request
    // log.
    EXPECT_EQ(srv.of(SMB2_CREATE).size(), 1u) << "only the first session opened the pipe";
}

TEST_F(Validation, OtherErrorsEndTheSession) {
    // Unlike NOT_SUPPORTED in the test above, ACCESS_DENIED is not taken to mean that the server
    // lacks the control. The session ends even though it is unsigned, and the caller gets
    // VD3C_EPROTO instead of the code usually mapped to this status.
    val_status = 0xC0000022u;
    EXPECT_EQ(vdsmb3c_shares(), VD3C_EPROTO);
    EXPECT_STREQ(vdsmb3c_last_error(),
                 "the negotiation could not be verified: VALIDATE_NEGOTIATE_INFO: ACCESS_DENIED "
                 "(0xc0000022)");
    EXPECT_EQ(vd3ct_ses()->s.authenticated, 0);
}

} // namespace
