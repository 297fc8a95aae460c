// TREE_CONNECT, CREATE, READ, CLOSE and QUERY_DIRECTORY against hand-built
// replies: request layouts, reply checks (every prefix of a reply that is too
// short fails cleanly), status mapping, the tree cache and the listing
// document.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <string>

#include "mem_server.h"
#include "vdsmb3c_internal.h"
#include "session_ref.h"

namespace {

using vd3ct::MemServer;
using Bytes = MemServer::Bytes;

// One UTF-8 byte yields at most one two-byte UTF-16 unit, so twice the input size is always room
// enough. n comes back as a byte count, which is why the vector is cut to n and callers can use
// size() directly as a wire name length. The input goes in as a C string, so a NUL cannot be put
// into a name this way.
Bytes u16(const std::string &s) {
    Bytes out(s.size() * 2 + 8);
    int n = 0;
    EXPECT_EQ(vd3c_utf8_to_utf16le(s.c_str(), out.data(), (int)out.size(), &n), 0);
    out.resize((size_t)n);
    return out;
}

// In 100 ns ticks since 1601. Taking off the 1970 offset 116444736000000000 leaves
// 16000000000000000 ticks, and dividing by 10000 gives 1600000000000 ms, the mtime the tests
// expect.
constexpr unsigned long long kFt2020 = 132444736000000000ull; // 2020-09-13T12:26:40Z

// Builds a successful CREATE reply body. Offsets here count from the body, so the FileId at 64 and
// 72 sits at 128 and 136 in the packet after the 64-byte header. The length is 88 fixed bytes plus
// the one byte that StructureSize 89 counts for the variable part.
Bytes create_body(uint64_t fid_p, uint64_t fid_v, uint64_t eof, uint64_t wtime, uint32_t attr = 0x20) {
    Bytes b(89, 0);
    MemServer::put16(b, 0, 89);
    MemServer::put32(b, 4, 1);
    // All four timestamps get the same value, so the expected mtime does not depend on which of
    // them the client reads.
    for (size_t o : {8u, 16u, 24u, 32u})
        MemServer::put64(b, o, wtime);
    // The allocation size is rounded up to 4096, so it differs from the end of file at 48 for most
    // sizes: eof 3 gives 4096 here. A client that took the wrong field would report the wrong
    // size.
    MemServer::put64(b, 40, (eof + 4095) / 4096 * 4096);
    MemServer::put64(b, 48, eof);
    MemServer::put32(b, 56, attr);
    MemServer::put64(b, 64, fid_p);
    MemServer::put64(b, 72, fid_v);
    return b;
}

// data_off counts from the start of the SMB2 header, so 80 means the 64-byte header plus the 16
// fixed body bytes. It must be at least 80: a smaller value would cut into the fixed part, and
// below 64 the subtraction wraps. Tests that want a bad offset patch byte 2 of the finished body
// instead.
Bytes read_body(const Bytes &data, uint8_t data_off = 80) {
    Bytes b(16, 0);
    MemServer::put16(b, 0, 17);
    b[2] = data_off;
    MemServer::put32(b, 4, (uint32_t)data.size());
    b.resize((size_t)data_off - 64, 0);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Field order matters, because the tests fill this by position: {"a.mkv", false, 10} is a 10-byte
// file, and {"x"} alone is an empty file dated kFt2020.
struct Ent {
    std::string name;
    bool dir = false;
    uint64_t size = 0;
    uint64_t wtime = kFt2020;
};

// A FileIdBothDirectoryInformation buffer; entries 8-byte aligned.
Bytes dir_buffer(const std::vector<Ent> &ents) {
    Bytes buf;
    for (size_t i = 0; i < ents.size(); i++) {
        Bytes name = u16(ents[i].name);
        size_t start = buf.size();
        // 104 bytes is the fixed part of an entry, and the name follows it directly. Tests that
        // corrupt a page rely on this: offset 60 of the first entry is its name length in bytes
        // and offset 104 is its first character.
        Bytes e(104, 0);
        MemServer::put64(e, 24, ents[i].wtime);
        MemServer::put64(e, 40, ents[i].size);
        MemServer::put32(e, 56, ents[i].dir ? 0x10 : 0x20);
        MemServer::put32(e, 60, (uint32_t)name.size());
        e.insert(e.end(), name.begin(), name.end());
        // Padding each entry to a multiple of 8 keeps the next one aligned, since the buffer then
        // always grows in steps of 8. The name "one" takes 6 bytes, so 104 + 6 = 110 is padded to
        // 112. The last entry gets no padding, and its next offset stays 0 to end the chain.
        while (i + 1 < ents.size() && e.size() % 8)
            e.push_back(0);
        if (i + 1 < ents.size())
            MemServer::put32(e, 0, (uint32_t)e.size());
        buf.insert(buf.end(), e.begin(), e.end());
        (void)start;
    }
    return buf;
}

// Wraps a directory buffer into a QUERY_DIRECTORY reply. The offset 72 is counted from the header:
// 64 bytes of header plus the 8 fixed bytes written here.
Bytes qd_body(const Bytes &buf) {
    Bytes b(8, 0);
    MemServer::put16(b, 0, 9);
    MemServer::put16(b, 2, 72);
    MemServer::put32(b, 4, (uint32_t)buf.size());
    b.insert(b.end(), buf.begin(), buf.end());
    if (buf.empty())
        b.push_back(0); // the one byte a 9-byte StructureSize announces
    return b;
}

Bytes close_body() {
    Bytes b(60, 0);
    MemServer::put16(b, 0, 60);
    return b;
}

// share_flags lands at body offset 4, where the encryption test sets 0x8000. The TreeId is not
// part of the body: the tests patch it into the header at offset 36 after the reply is built.
Bytes tc_body(uint32_t share_flags) {
    Bytes b(16, 0);
    MemServer::put16(b, 0, 16);
    b[2] = 1;
    MemServer::put32(b, 4, share_flags);
    MemServer::put32(b, 12, 0x1F01FF);
    return b;
}

// Gives each test its own installed session and removes it afterwards. Tests call serve to choose
// the replies, call the client function, then inspect the recorded requests through srv.of.
class FileOps : public testing::Test {
protected:
    MemServer srv;
    void SetUp() override { srv.install_session(); }
    void TearDown() override { srv.uninstall(); }

    // Answers CLOSE with success and everything else with handler_.
    void serve(std::function<Bytes(const Bytes &)> fn) {
        // fn is copied into the handler, but lambdas that capture test locals by reference still
        // see later changes to them. Several tests use this to alter the next reply without
        // calling serve again. Calling serve again replaces the handler, while the requests
        // recorded so far stay.
        srv.handler = [fn](const Bytes &req) {
            if (MemServer::command(req) == SMB2_CLOSE)
                return MemServer::reply(req, 0, close_body());
            return fn(req);
        };
    }
};

// ---- CREATE -----------------------------------------------------------------

TEST_F(FileOps, CreateRequestLayoutForFilesFoldersAndTheRoot) {
    serve([](const Bytes &req) { return MemServer::reply(req, 0, create_body(1, 2, 3, kFt2020)); });
    unsigned long long fid[2];
    ASSERT_EQ(vd3c_create_file(vd3ct_ses(), 5, "Movies/2020/caf\xc3\xa9.mkv", 0, fid, nullptr,
                               nullptr, "OPEN FILE"),
              0);
    // The argument after the path selects a folder open (1) or a file open (0). An empty path and
    // a null path both stand for the root of the share.
    ASSERT_EQ(vd3c_create_file(vd3ct_ses(), 5, "Movies", 1, fid, nullptr, nullptr, "OPEN DIR"), 0);
    ASSERT_EQ(vd3c_create_file(vd3ct_ses(), 5, "", 1, fid, nullptr, nullptr, "OPEN DIR"), 0);
    ASSERT_EQ(vd3c_create_file(vd3ct_ses(), 5, nullptr, 1, fid, nullptr, nullptr, "OPEN DIR"), 0);
    auto reqs = srv.of(SMB2_CREATE);
    ASSERT_EQ(reqs.size(), 4u);
    const Bytes &f = reqs[0];
    // From here on, offsets below 64 are header fields, and 64 + x is offset x in the request
    // body.
    EXPECT_EQ(MemServer::get32(f, 36), 5u); // TreeId
    EXPECT_EQ(MemServer::get64(f, 40), vd3ct_ses()->s.session_id);
    EXPECT_EQ(MemServer::get16(f, 64), 57);
    EXPECT_EQ(MemServer::get32(f, 64 + 4), 2u) << "ImpersonationLevel Impersonation";
    // 0x00120089 is the generic read access mask for a file. The checks after it expect share mode
    // 7 (read, write and delete, so other users are not locked out) and disposition 1, which opens
    // an existing file and never creates one.
    EXPECT_EQ(MemServer::get32(f, 64 + 24), 0x00120089u);
    EXPECT_EQ(MemServer::get32(f, 64 + 32), 7u);
    EXPECT_EQ(MemServer::get32(f, 64 + 36), 1u);
    EXPECT_EQ(MemServer::get32(f, 64 + 40), 0x40u) << "a file is opened as FILE_NON_DIRECTORY_FILE";
    // The name starts at 120, which is the 64-byte header plus the 56 fixed bytes of the request.
    EXPECT_EQ(MemServer::get16(f, 64 + 44), 120);
    Bytes name = u16("Movies/2020/caf\xc3\xa9.mkv");
    // The length is in bytes, not characters: this name has 20 UTF-16 units, so 40 bytes, although
    // its UTF-8 form is 21 bytes long.
    EXPECT_EQ(MemServer::get16(f, 64 + 46), name.size());
    EXPECT_EQ(Bytes(f.begin() + 120, f.end()), name);
    EXPECT_EQ(MemServer::get32(reqs[1], 64 + 40), 1u) << "a folder is opened as FILE_DIRECTORY_FILE";
    for (size_t i = 1; i < reqs.size(); i++)
        EXPECT_EQ(MemServer::get32(reqs[i], 64 + 24), 0x00100081u)
            << "a folder: FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE";
    for (int i : {2, 3}) {
        // For the root the name length is 0, yet the request still carries one byte of buffer: 64
        // + 56 + 1 = 121.
        EXPECT_EQ(MemServer::get16(reqs[(size_t)i], 64 + 46), 0) << i;
        EXPECT_EQ(reqs[(size_t)i].size(), 121u) << "root: one zero byte of buffer";
    }
}

TEST_F(FileOps, CreateReplyGivesTheWholeFileIdSizeAndTime) {
    // The two halves use different digits throughout, so swapped halves or a value cut to 32 bits
    // would show. The size 5000000000 likewise does not fit in 32 bits, and its allocation size is
    // 5000003584, so the two cannot be confused.
    const uint64_t p = 0x1234567890ABCDEFull, v = 0xFEDCBA0987654321ull;
    uint64_t wt = kFt2020;
    serve([&](const Bytes &req) { return MemServer::reply(req, 0, create_body(p, v, 5000000000ull, wt)); });
    unsigned long long fid[2] = {0, 0};
    long long size = 0, mtime = 0;
    ASSERT_EQ(vd3c_create_file(vd3ct_ses(), 1, "a", 0, fid, &size, &mtime, "OPEN FILE"), 0);
    EXPECT_EQ(fid[0], p);
    EXPECT_EQ(fid[1], v);
    EXPECT_EQ(size, 5000000000ll);
    EXPECT_EQ(mtime, 1600000000000ll);
    // The handler reads wt by reference, so this changes the next reply. A zero FILETIME means no
    // time is known and comes back as -1, which keeps it apart from 0, the valid result for 1970.
    wt = 0;
    ASSERT_EQ(vd3c_create_file(vd3ct_ses(), 1, "a", 0, fid, &size, &mtime, "OPEN FILE"), 0);
    EXPECT_EQ(mtime, -1);
    // 9999999 ticks is just under one second past 1970. The result is 0 and not 999, so times are
    // cut to whole seconds even though the unit is milliseconds.
    wt = 116444736000000000ull + 9999999; // sub-second digits are dropped
    ASSERT_EQ(vd3c_create_file(vd3ct_ses(), 1, "a", 0, nullptr, nullptr, &mtime, "OPEN FILE"), 0);
    EXPECT_EQ(mtime, 0);
    EXPECT_EQ(vd3c_filetime_to_ms(0), -1);
    EXPECT_EQ(vd3c_filetime_to_ms(116444736000000000ull), 0);
}

TEST_F(FileOps, EveryShortCreateReplyFails) {
    Bytes full = create_body(1, 2, 3, kFt2020);
    // The reply needs its 88 fixed bytes; the trailing 89th byte is not part of this check.
    for (size_t n = 0; n < 88; n++) {
        serve([&](const Bytes &req) { return MemServer::reply(req, 0, Bytes(full.begin(), full.begin() + (long)n)); });
        // Nonzero start values show that a failed call leaves the caller's outputs untouched.
        unsigned long long fid[2] = {7, 7};
        long long size = 9;
        EXPECT_EQ(vd3c_create_file(vd3ct_ses(), 1, "a", 0, fid, &size, nullptr, "OPEN FILE"),
                  VD3C_EPROTO)
            << n;
        EXPECT_EQ(std::string(vd3c_error()), "CREATE reply too short (" + std::to_string(n) + " bytes)");
        EXPECT_EQ(fid[0], 7u);
        EXPECT_EQ(size, 9);
    }
    Bytes bad = full;
    // The length is right here, so this failure comes from the StructureSize check alone.
    MemServer::put16(bad, 0, 90);
    serve([&](const Bytes &req) { return MemServer::reply(req, 0, bad); });
    EXPECT_EQ(vd3c_create_file(vd3ct_ses(), 1, "a", 0, nullptr, nullptr, nullptr, "OPEN FILE"),
              VD3C_EPROTO);
    EXPECT_STREQ(vd3c_error(), "CREATE reply StructureSize 90");
}

TEST_F(FileOps, CreateStatusesMapToCodes) {
    // msg is the full expected error text. Where it is null, the loop still checks the operation
    // prefix and the status code at the end of the message.
    struct Case {
        uint32_t st;
        int code;
        const char *msg;
    } cases[] = {
        {0xC0000034u, VD3C_ENOTFOUND, "OPEN FILE: OBJECT_NOT_FOUND (0xc0000034)"},
        {0xC000003Au, VD3C_ENOTFOUND, nullptr},
        {0xC00000BAu, VD3C_ENOTFOUND, nullptr}, // FILE_IS_A_DIRECTORY
        {0xC0000022u, VD3C_EAUTH, nullptr},
        {0xC00000CCu, VD3C_ENOTFOUND, nullptr},
        {0xC0000008u, VD3C_ENOSESSION, nullptr},
        {0xC000000Du, VD3C_EPROTO, nullptr},
        {0xC0000033u, VD3C_ENOTFOUND, nullptr}, // any other error: the CREATE default
        // A warning carries no FileId: never an open.
        {0x80000005u, VD3C_EPROTO, nullptr},
        {0x80000006u, VD3C_EPROTO, nullptr},
    };
    for (const Case &c : cases) {
        serve([&](const Bytes &req) { return MemServer::reply(req, c.st, MemServer::error_body()); });
        unsigned long long fid[2] = {5, 5};
        EXPECT_EQ(vd3c_create_file(vd3ct_ses(), 1, "x", 0, fid, nullptr, nullptr, "OPEN FILE"),
                  c.code)
            << std::hex << c.st;
        char tail[24];
        // Eight digits with leading zeros match the form the client prints, so the tail can be
        // compared as text.
        snprintf(tail, sizeof tail, "(0x%08x)", c.st);
        std::string m = vd3c_error();
        EXPECT_EQ(m.rfind("OPEN FILE: ", 0), 0u) << m;
        EXPECT_EQ(m.substr(m.size() - strlen(tail)), tail) << m;
        if (c.msg) {
            EXPECT_EQ(m, c.msg);
        }
        // An error reply must not touch the FileId, or a caller could go on to use a handle that
        // was never opened.
        EXPECT_EQ(fid[0], 5u);
    }
}

// ---- READ -------------------------------------------------------------------

TEST_F(FileOps, ReadAsksForAtMost64KiBAndTheServerLimit) {
    Bytes data(1000, 0xAB);
    // This server ignores the requested length and always sends 1000 bytes. That stays below the
    // smallest request here, 4096, so the replies are accepted.
    serve([&](const Bytes &req) { return MemServer::reply(req, 0, read_body(data)); });
    unsigned long long fid[2] = {0x1111222233334444ull, 0x5555666677778888ull};
    std::vector<unsigned char> out(1 << 20);
    EXPECT_EQ(vd3c_do_read(vd3ct_ses(), 3, fid, 12345, out.data(), 1 << 20), 1000);
    // The length sent is the smallest of the caller's length, 65536 and max_read. Asking for
    // 1048576 with a server limit of 8388608 still gives 65536, and with a limit of 4096 it gives
    // 4096.
    vd3ct_ses()->conn.max_read = 8 << 20;
    EXPECT_EQ(vd3c_do_read(vd3ct_ses(), 3, fid, 0, out.data(), 1 << 20), 1000);
    vd3ct_ses()->conn.max_read = 4096;
    EXPECT_EQ(vd3c_do_read(vd3ct_ses(), 3, fid, 0, out.data(), 1 << 20), 1000);
    auto reqs = srv.of(SMB2_READ);
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(MemServer::get16(reqs[0], 64), 49);
    EXPECT_EQ(MemServer::get32(reqs[0], 68), 65536u);
    EXPECT_EQ(MemServer::get64(reqs[0], 72), 12345u);
    EXPECT_EQ(MemServer::get64(reqs[0], 80), fid[0]);
    EXPECT_EQ(MemServer::get64(reqs[0], 88), fid[1]);
    EXPECT_EQ(reqs[0].size(), 64u + 49u);
    EXPECT_EQ(MemServer::get32(reqs[1], 68), 65536u);
    EXPECT_EQ(MemServer::get32(reqs[2], 68), 4096u);
    // A length of zero is a caller error and not a read of 0 bytes, because a return of 0 stands
    // for the end of the file.
    EXPECT_EQ(vd3c_do_read(vd3ct_ses(), 3, fid, 0, out.data(), 0), VD3C_EINVAL);
    EXPECT_STREQ(vd3c_error(), "read length must be positive");
}

TEST_F(FileOps, ReadNeverCopiesMoreThanAskedOrOutsideTheFrame) {
    unsigned long long fid[2] = {1, 2};
    // The server sends more than asked (MS-SMB2 3.3.5.12 reads at most
    // Length): refused, and nothing is copied.
    Bytes data(300, 0x5A);
    serve([&](const Bytes &req) { return MemServer::reply(req, 0, read_body(data)); });
    // 16 extra bytes after the 100 that may be written act as a guard, and 0xEE differs from the
    // data byte 0x5A, so a write past the limit is visible.
    std::vector<unsigned char> out(100 + 16, 0xEE);
    EXPECT_EQ(vd3c_do_read(vd3ct_ses(), 3, fid, 0, out.data(), 100), VD3C_EPROTO);
    EXPECT_STREQ(vd3c_error(), "READ: the server returned 300 bytes for a READ of 100");
    EXPECT_EQ(out[0], 0xEE);
    // Exactly what was asked is taken.
    data.resize(100);
    // The handler holds data by reference, so after the resize the same handler answers with 100
    // bytes.
    EXPECT_EQ(vd3c_do_read(vd3ct_ses(), 3, fid, 0, out.data(), 100), 100);
    EXPECT_EQ(out[99], 0x5A);
    EXPECT_EQ(out[100], 0xEE);
    // Data lying outside the frame.
    Bytes lie = read_body(Bytes(10, 1));
    // Ten bytes are present but eleven are claimed: the data would end at 80 + 11 = 91 in a frame
    // of 90 bytes.
    MemServer::put32(lie, 4, 11);
    serve([&](const Bytes &req) { return MemServer::reply(req, 0, lie); });
    EXPECT_EQ(vd3c_do_read(vd3ct_ses(), 3, fid, 0, out.data(), 100), VD3C_EPROTO);
    EXPECT_STREQ(vd3c_error(), "READ reply data lies outside the frame");
    Bytes zero_off = read_body(Bytes(10, 1));
    // Offset 0 plus 10 bytes ends well inside the frame, so a check of the end alone would accept
    // it and hand out header bytes as file data. The offset itself must be checked too.
    zero_off[2] = 0;
    serve([&](const Bytes &req) { return MemServer::reply(req, 0, zero_off); });
    EXPECT_EQ(vd3c_do_read(vd3ct_ses(), 3, fid, 0, out.data(), 100), VD3C_EPROTO);
    // Short bodies.
    Bytes full = read_body(Bytes(4, 1));
    // Anything below the 16 fixed bytes must be refused before the offset and count fields are
    // read.
    for (size_t n = 0; n < 16; n++) {
        serve([&](const Bytes &req) { return MemServer::reply(req, 0, Bytes(full.begin(), full.begin() + (long)n)); });
        EXPECT_EQ(vd3c_do_read(vd3ct_ses(), 3, fid, 0, out.data(), 100), VD3C_EPROTO) << n;
        EXPECT_STREQ(vd3c_error(), "READ reply too short");
    }
    // No data, and the end of the file.
    serve([&](const Bytes &req) { return MemServer::reply(req, 0, read_body(Bytes())); });
    EXPECT_EQ(vd3c_do_read(vd3ct_ses(), 3, fid, 0, out.data(), 100), 0);
    serve([&](const Bytes &req) { return MemServer::reply(req, 0xC0000011u, MemServer::error_body()); });
    // The end of the file is a normal result: the call returns 0 but still leaves the status in
    // the error text. Callers have to go by the return value and not by whether a message is set.
    EXPECT_EQ(vd3c_do_read(vd3ct_ses(), 3, fid, 0, out.data(), 100), 0);
    EXPECT_STREQ(vd3c_error(), "READ: END_OF_FILE (0xc0000011)");
    serve([&](const Bytes &req) { return MemServer::reply(req, 0xC0000022u, MemServer::error_body()); });
    EXPECT_EQ(vd3c_do_read(vd3ct_ses(), 3, fid, 0, out.data(), 100), VD3C_EAUTH);
    // A status without a mapping of its own becomes VD3C_EPROTO for READ, whereas an unmapped
    // status on CREATE becomes VD3C_ENOTFOUND.
    serve([&](const Bytes &req) { return MemServer::reply(req, 0xC0000185u, MemServer::error_body()); });
    EXPECT_EQ(vd3c_do_read(vd3ct_ses(), 3, fid, 0, out.data(), 100), VD3C_EPROTO);
}

TEST_F(FileOps, CloseSendsTheWholeFileId) {
    serve([](const Bytes &req) { return MemServer::reply(req, 0xC0000008u, MemServer::error_body()); });
    unsigned long long fid[2] = {0xA1A2A3A4A5A6A7A8ull, 0xB1B2B3B4B5B6B7B8ull};
    EXPECT_EQ(vd3c_do_close(vd3ct_ses(), 9, fid), 0);
    auto c = srv.of(SMB2_CLOSE);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].size(), 64u + 24u);
    EXPECT_EQ(MemServer::get16(c[0], 64), 24);
    // The FileId starts at body offset 8, so its halves are at 72 and 80. Both are needed to name
    // the open file.
    EXPECT_EQ(MemServer::get64(c[0], 72), fid[0]);
    EXPECT_EQ(MemServer::get64(c[0], 80), fid[1]);
    EXPECT_EQ(MemServer::get32(c[0], 36), 9u);
}

// ---- TREE_CONNECT -----------------------------------------------------------

TEST_F(FileOps, TreeCacheIsCaseInsensitiveAndHoldsEight) {
    uint32_t next = 100;
    serve([&](const Bytes &req) {
        Bytes r = MemServer::reply(req, 0, tc_body(0));
        // A new TreeId for each reply shows whether the server was asked again: the second lookup
        // must return 100, not 101.
        MemServer::put32(r, 36, next++);
        return r;
    });
    unsigned tid = 0, tid2 = 0;
    ASSERT_EQ(vd3c_tree_find_or_connect(vd3ct_ses(), "Media", &tid), 0);
    ASSERT_EQ(vd3c_tree_find_or_connect(vd3ct_ses(), "MEDIA", &tid2), 0);
    EXPECT_EQ(tid, 100u);
    EXPECT_EQ(tid2, tid);
    ASSERT_EQ(vd3c_tree_find_or_connect(vd3ct_ses(), "ipc$", &tid), 0);
    auto tc = srv.of(SMB2_TREE_CONNECT);
    // Three lookups led to two requests, because "MEDIA" was answered from the cache entry made
    // for "Media".
    ASSERT_EQ(tc.size(), 2u);
    EXPECT_EQ(MemServer::get16(tc[0], 64), 9);
    EXPECT_EQ(MemServer::get16(tc[0], 68), 72);
    EXPECT_EQ(Bytes(tc[0].begin() + 72, tc[0].end()), u16("\\\\s\\Media"));
    // \\s\Media is 9 UTF-16 units, so 18 bytes. An ordinary share name is sent in the case the
    // caller gave, while "ipc$" goes out in capitals.
    EXPECT_EQ(MemServer::get16(tc[0], 70), 18);
    EXPECT_EQ(Bytes(tc[1].begin() + 72, tc[1].end()), u16("\\\\s\\IPC$"));
    // Media and IPC$ already hold two entries, so six more fill the table to its limit of 8.
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(vd3c_tree_find_or_connect(vd3ct_ses(), ("s" + std::to_string(i)).c_str(), &tid),
                  0);
    EXPECT_EQ(vd3ct_ses()->s.n_trees, 8);
    EXPECT_EQ(vd3c_tree_find_or_connect(vd3ct_ses(), "ninth", &tid), VD3C_ELIMIT);
    EXPECT_STREQ(vd3c_error(), "more than 8 trees on one session");
    // The count is still 8, so the ninth share was refused before a request was sent. Otherwise
    // the server would hold a tree that the client has no slot for.
    EXPECT_EQ(srv.of(SMB2_TREE_CONNECT).size(), 8u);
    EXPECT_EQ(vd3c_tree_find_or_connect(vd3ct_ses(), "", &tid), VD3C_EINVAL);
    EXPECT_EQ(vd3c_tree_find_or_connect(vd3ct_ses(), nullptr, &tid), VD3C_EINVAL);
}

TEST_F(FileOps, TreeConnectFailures) {
    serve([](const Bytes &req) { return MemServer::reply(req, 0xC00000CCu, MemServer::error_body()); });
    unsigned tid = 0;
    EXPECT_EQ(vd3c_tree_find_or_connect(vd3ct_ses(), "nope", &tid), VD3C_ENOTFOUND);
    EXPECT_STREQ(vd3c_error(), "TREE_CONNECT: BAD_NETWORK_NAME (0xc00000cc)");
    serve([](const Bytes &req) {
        Bytes r = MemServer::reply(req, 0, tc_body(0));
        // A success status alone is not enough: with TreeId 0 the connection is refused and must
        // not take a slot in the cache.
        MemServer::put32(r, 36, 0);
        return r;
    });
    EXPECT_EQ(vd3c_tree_find_or_connect(vd3ct_ses(), "zero", &tid), VD3C_EPROTO);
    EXPECT_STREQ(vd3c_error(), "TREE_CONNECT did not assign a TreeId");
    EXPECT_EQ(vd3ct_ses()->s.n_trees, 0);
    // Encryption demanded without a cipher: refused, but the slot stays.
    serve([](const Bytes &req) {
        // 0x8000 is the share flag by which a server demands encrypted traffic for this share.
        Bytes r = MemServer::reply(req, 0, tc_body(0x8000));
        MemServer::put32(r, 36, 77);
        return r;
    });
    EXPECT_EQ(vd3c_tree_find_or_connect(vd3ct_ses(), "sec", &tid), VD3C_EUNSUPP);
    EXPECT_STREQ(vd3c_error(), "the share demands encryption (SSE) but no cipher was negotiated");
    EXPECT_EQ(vd3c_tree_find_or_connect(vd3ct_ses(), "SEC", &tid), 0);
    EXPECT_EQ(tid, 77u);
    // A warning is not a connection.
    serve([](const Bytes &req) {
        Bytes r = MemServer::reply(req, 0x80000005u, tc_body(0));
        // The reply has a usable TreeId and a complete body, so the warning status is the sole
        // reason to refuse it.
        MemServer::put32(r, 36, 6);
        return r;
    });
    EXPECT_EQ(vd3c_tree_find_or_connect(vd3ct_ses(), "warned", &tid), VD3C_EPROTO);
    EXPECT_STREQ(vd3c_error(), "TREE_CONNECT: BUFFER_OVERFLOW (0x80000005)");
    // The one entry is "sec" from the step before; the warned share added none.
    EXPECT_EQ(vd3ct_ses()->s.n_trees, 1);
    // A reply without the share flags field is not read past its end.
    serve([](const Bytes &req) {
        // The braces make a list of two bytes, 16 and 0, which is StructureSize 16 in
        // little-endian order and nothing more. They do not make sixteen zero bytes.
        Bytes r = MemServer::reply(req, 0, Bytes{16, 0});
        MemServer::put32(r, 36, 5);
        return r;
    });
    EXPECT_EQ(vd3c_tree_find_or_connect(vd3ct_ses(), "short", &tid), 0);
    EXPECT_EQ(tid, 5u);
}

// ---- QUERY_DIRECTORY --------------------------------------------------------

struct Listed {
    std::string name, path;
    bool folder;
    long long size, mtime;
};

// Parses a listing document into plain structs. Each item must have a string name and path, since
// a std::string cannot be built from the null that yyjson returns for a missing one. The strings
// belong to the parsed document, so they are copied before it is freed.
std::vector<Listed> items_of(const char *doc) {
    std::vector<Listed> out;
    yyjson_doc *d = yyjson_read(doc, strlen(doc), 0);
    EXPECT_NE(d, nullptr) << doc;
    if (!d)
        return out;
    yyjson_val *items = yyjson_obj_get(yyjson_doc_get_root(d), "items");
    size_t i, m;
    yyjson_val *it;
    yyjson_arr_foreach(items, i, m, it) {
        out.push_back({yyjson_get_str(yyjson_obj_get(it, "name")), yyjson_get_str(yyjson_obj_get(it, "path")),
                       yyjson_get_bool(yyjson_obj_get(it, "folder")), yyjson_get_sint(yyjson_obj_get(it, "size")),
                       yyjson_get_sint(yyjson_obj_get(it, "mtime_ms"))});
        // Hidden entries are counted but left out of the document, so an item that does appear is
        // never marked hidden.
        EXPECT_FALSE(yyjson_get_bool(yyjson_obj_get(it, "hidden")));
    }
    yyjson_doc_free(d);
    return out;
}

class DirQuery : public FileOps {
protected:
    // pages[i] answers the i-th QUERY_DIRECTORY; past the end NO_MORE_FILES.
    std::vector<Bytes> pages;
    // The status sent once the pages run out. The default 0x80000006 is the normal end of a
    // folder; a test sets an error here to make a listing fail after good pages.
    uint32_t qd_status_after = 0x80000006u;
    // Index of the next page to send. It keeps counting across listings, so a test that replaces
    // pages must also set it back to 0 before listing again.
    size_t served = 0;

    void serve_pages() {
        // Capturing this means the handler reads pages, served and qd_status_after when a request
        // arrives. Tests can change them between listings without calling serve_pages again.
        serve([this](const Bytes &req) {
            unsigned cmd = MemServer::command(req);
            if (cmd == SMB2_CREATE)
                return MemServer::reply(req, 0, create_body(0xD1D2D3D4D5D6D7D8ull, 0x99, 0, kFt2020, 0x10));
            if (cmd == SMB2_QUERY_DIRECTORY) {
                if (served < pages.size())
                    return MemServer::reply(req, 0, qd_body(pages[served++]));
                return MemServer::reply(req, qd_status_after, MemServer::error_body());
            }
            return Bytes();
        });
    }
    int list(const char *path)
    {
        // Null for the last two arguments shows that a caller may leave out the folder handle and
        // the done flag.
        return vd3c_query_directory_more(vd3ct_ses(), "share", path, 4, nullptr, nullptr);
    }
};

TEST_F(DirQuery, ListsAcrossPagesAndSkipsDotsAndHidden) {
    pages.push_back(dir_buffer({{"."}, {".."}, {"a.mkv", false, 10}, {"$x"}, {"Sub", true, 4096}}));
    pages.push_back(dir_buffer({{".hidden"}, {"@eadir", true}, {"b\"q\tt.txt", false, 0, 0}, {"name$"}}));
    serve_pages();
    // Starts nonzero so that the check for 0 proves the call cleared it. With the listing
    // complete, the folder is closed and the caller must be left with no handle to reuse.
    unsigned long long fid = 5;
    int done = 0;
    ASSERT_EQ(vd3c_query_directory_more(vd3ct_ses(), "share", "Movies/2020", 4, &fid, &done), 0)
        << vd3c_error();
    EXPECT_EQ(fid, 0u);
    EXPECT_EQ(done, 1);
    // Listed are a.mkv, Sub, the quoted name and name$. Hidden are $x, .hidden and @eadir: a
    // leading dollar sign hides a name, a trailing one does not. "." and ".." are in neither
    // count.
    EXPECT_EQ(vd3ct_ses()->s.list.n_items, 4);
    EXPECT_EQ(vd3ct_ses()->s.list.n_hidden, 3);
    EXPECT_EQ(vd3ct_ses()->s.list.dir_fid, 0u);
    // The exact text also pins three value rules: a folder has size -1 even though its entry says
    // 4096, a time of 0 becomes -1, and quotes and tabs are escaped in both name and path.
    std::string doc = vd3ct_ses()->s.list.json;
    EXPECT_EQ(doc,
              "{\"items\":["
              "{\"name\":\"a.mkv\",\"path\":\"Movies/2020/a.mkv\",\"folder\":false,\"size\":10,\"mtime_ms\":1600000000000,\"hidden\":false},"
              "{\"name\":\"Sub\",\"path\":\"Movies/2020/Sub\",\"folder\":true,\"size\":-1,\"mtime_ms\":1600000000000,\"hidden\":false},"
              "{\"name\":\"b\\\"q\\tt.txt\",\"path\":\"Movies/2020/b\\\"q\\tt.txt\",\"folder\":false,\"size\":0,\"mtime_ms\":-1,\"hidden\":false},"
              "{\"name\":\"name$\",\"path\":\"Movies/2020/name$\",\"folder\":false,\"size\":0,\"mtime_ms\":1600000000000,\"hidden\":false}"
              "]}");
    // Requests: restart on the first only, the directory's FileId, "*".
    auto q = srv.of(SMB2_QUERY_DIRECTORY);
    // Two pages and the final request that is answered with NO_MORE_FILES.
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0][64 + 2], 37);
    // Restarting the scan on a later request would make a server send the first entries again, so
    // the flag must be 0 from the second request on.
    EXPECT_EQ(q[0][64 + 3], 1);
    EXPECT_EQ(q[1][64 + 3], 0);
    EXPECT_EQ(MemServer::get64(q[1], 64 + 8), 0xD1D2D3D4D5D6D7D8ull);
    EXPECT_EQ(MemServer::get64(q[1], 64 + 16), 0x99u);
    // The pattern follows the 64-byte header and 32 fixed bytes, so it starts at 96. Its length is
    // 2 bytes: one UTF-16 unit.
    EXPECT_EQ(MemServer::get16(q[0], 64 + 24), 96);
    EXPECT_EQ(MemServer::get16(q[0], 64 + 26), 2);
    EXPECT_EQ(MemServer::get32(q[0], 64 + 28), 65536u);
    EXPECT_EQ(MemServer::get16(q[0], 96), '*');
    // The directory was closed.
    ASSERT_EQ(srv.of(SMB2_CLOSE).size(), 1u);
    EXPECT_EQ(MemServer::get64(srv.of(SMB2_CLOSE)[0], 72), 0xD1D2D3D4D5D6D7D8ull);
}

TEST_F(DirQuery, RootItemsHaveTheNameAsPath) {
    // The second name has a character outside the basic plane, which takes a surrogate pair in
    // UTF-16. It has to survive the trip from UTF-8 to the wire and back.
    pages.push_back(dir_buffer({{"x"}, {"\xe6\x97\xa5\xf0\x9f\x8e\xac"}}));
    serve_pages();
    ASSERT_EQ(list(""), 0);
    auto it = items_of(vd3ct_ses()->s.list.json);
    ASSERT_EQ(it.size(), 2u);
    // With no folder in front there must be no leading slash either.
    EXPECT_EQ(it[0].path, "x");
    EXPECT_EQ(it[1].path, "\xe6\x97\xa5\xf0\x9f\x8e\xac");
}

TEST_F(DirQuery, EmptyFolder) {
    // No pages are set, so the very first query is answered with NO_MORE_FILES. That is a
    // successful, complete listing and not an error.
    serve_pages();
    int done = 0;
    ASSERT_EQ(vd3c_query_directory_more(vd3ct_ses(), "share", nullptr, 4, nullptr, &done), 0);
    EXPECT_STREQ(vd3ct_ses()->s.list.json, "{\"items\":[]}");
    EXPECT_EQ(done, 1);
    EXPECT_EQ(vd3ct_ses()->s.list.n_items, 0);
}

TEST_F(DirQuery, MalformedEntriesEndThePageWithoutReadingPastIt) {
    Bytes good = dir_buffer({{"one"}, {"two"}});
    // Every prefix of a page: no crash, no read past its end, and only
    // complete entries listed.
    for (size_t n = 0; n <= good.size(); n++) {
        // The page is 222 bytes: 112 for the padded first entry and 110 for the last. Since
        // qd_body states the cut length correctly, the reply itself is valid and the damage lies
        // within the entries.
        pages = {Bytes(good.begin(), good.begin() + (long)n)};
        served = 0;
        serve_pages();
        ASSERT_EQ(list("d"), 0) << n;
        EXPECT_LE(vd3ct_ses()->s.list.n_items, 2);
        if (n == good.size()) {
            EXPECT_EQ(vd3ct_ses()->s.list.n_items, 2);
        }
    }
    // A NextEntryOffset pointing past the buffer ends it.
    Bytes lie = dir_buffer({{"one"}, {"two"}});
    // The first entry is complete and is listed before its next offset is followed, so one item
    // remains.
    MemServer::put32(lie, 0, 100000);
    pages = {lie};
    served = 0;
    ASSERT_EQ(list("d"), 0);
    EXPECT_EQ(vd3ct_ses()->s.list.n_items, 1);
    // A name length reaching past the buffer.
    Bytes longname = dir_buffer({{"abc"}});
    // The name would end at 104 + 1000 = 1104 in a buffer of 110 bytes. The entry is dropped, but
    // the listing as a whole still succeeds.
    MemServer::put32(longname, 60, 1000);
    pages = {longname};
    served = 0;
    ASSERT_EQ(list("d"), 0);
    EXPECT_EQ(vd3ct_ses()->s.list.n_items, 0);
    // A name that is not valid UTF-16 is left out: an item without a name
    // would carry the folder's own path.
    Bytes lone = dir_buffer({{"ab"}, {"ok"}});
    // Replaces the "a" of "ab" with a high surrogate that has no partner. The lengths and offsets
    // are still sound, so the entry is skipped and the walk goes on to "ok".
    MemServer::put16(lone, 104, 0xD800);
    pages = {lone};
    served = 0;
    ASSERT_EQ(list("d"), 0);
    ASSERT_EQ(vd3ct_ses()->s.list.n_items, 1);
    EXPECT_EQ(items_of(vd3ct_ses()->s.list.json)[0].name, "ok");
}

TEST_F(DirQuery, BufferOutsideTheFrameOrShortReplyFails) {
    serve_pages();
    pages = {dir_buffer({{"a"}})};
    ASSERT_EQ(list("d"), 0);
    // A copy is needed, because the session owns the JSON buffer and may replace it in a later
    // listing.
    std::string before = vd3ct_ses()->s.list.json;
    // The first two bodies have 7 and 8 bytes. Eight hold all the fixed fields, but a valid reply
    // has at least 9, as qd_body builds for an empty buffer.
    struct Case {
        Bytes body;
        const char *msg;
    } cases[] = {
        {Bytes{9, 0, 72, 0, 0, 0, 0}, "QUERY_DIRECTORY reply too short"},
        {Bytes{9, 0, 72, 0, 0, 0, 0, 0}, "QUERY_DIRECTORY reply too short"},
        {[] {
             Bytes b = qd_body(Bytes(200, 0));
             // 200 bytes are present and 201 claimed, so the data would end at 273 in a frame of
             // 272.
             MemServer::put32(b, 4, 201);
             return b;
         }(),
         "QUERY_DIRECTORY data lies outside the frame"},
        {[] {
             Bytes b = qd_body(Bytes(200, 0));
             // Offset 0 would take the header as directory entries, although 0 + 200 still ends
             // inside the frame.
             MemServer::put16(b, 2, 0);
             return b;
         }(),
         "QUERY_DIRECTORY data lies outside the frame"},
    };
    for (const Case &c : cases) {
        // Recorded requests add up over the rounds, so each round compares with the count taken
        // just before it.
        size_t closes = srv.of(SMB2_CLOSE).size();
        serve([&](const Bytes &req) {
            unsigned cmd = MemServer::command(req);
            if (cmd == SMB2_CREATE)
                return MemServer::reply(req, 0, create_body(1, 2, 0, kFt2020, 0x10));
            return MemServer::reply(req, 0, c.body);
        });
        EXPECT_EQ(list("d"), VD3C_EPROTO);
        EXPECT_STREQ(vd3c_error(), c.msg);
        EXPECT_EQ(srv.of(SMB2_CLOSE).size(), closes + 1) << "the directory must be closed";
        EXPECT_EQ(before, vd3ct_ses()->s.list.json) << "a failed listing keeps the previous one";
    }
}

TEST_F(DirQuery, ErrorStatusClosesTheFolderAndKeepsThePreviousListing) {
    pages = {dir_buffer({{"a"}, {"b"}})};
    serve_pages();
    ASSERT_EQ(list("d"), 0);
    std::string before = vd3ct_ses()->s.list.json;
    // The first page, with "c", arrives intact and the error follows on the next request. The
    // half-built listing must be thrown away and the session must still show "a" and "b".
    pages = {dir_buffer({{"c"}})};
    served = 0;
    qd_status_after = 0xC0000022u;
    size_t closes = srv.of(SMB2_CLOSE).size();
    EXPECT_EQ(list("d"), VD3C_EAUTH);
    EXPECT_STREQ(vd3c_error(), "QUERY_DIRECTORY: ACCESS_DENIED (0xc0000022)");
    EXPECT_EQ(srv.of(SMB2_CLOSE).size(), closes + 1);
    EXPECT_EQ(before, vd3ct_ses()->s.list.json);
    EXPECT_EQ(vd3ct_ses()->s.list.n_items, 2);
    // The open itself failing: no CLOSE, listing kept.
    serve([](const Bytes &req) { return MemServer::reply(req, 0xC0000034u, MemServer::error_body()); });
    closes = srv.of(SMB2_CLOSE).size();
    EXPECT_EQ(list("gone"), VD3C_ENOTFOUND);
    EXPECT_STREQ(vd3c_error(), "OPEN DIR: OBJECT_NOT_FOUND (0xc0000034)");
    // A failed open yields no FileId, so there is nothing to close.
    EXPECT_EQ(srv.of(SMB2_CLOSE).size(), closes);
    EXPECT_EQ(before, vd3ct_ses()->s.list.json);
}

// The cap limits what is stored in the document, not how far the folder is read: the walk
// continues so that the number left out is exact.
TEST_F(DirQuery, StopsAt50000ItemsAndCountsTheRest) {
    // 101 pages of 500 names: 50500 listable entries, plus hidden ones.
    for (int p = 0; p < 101; p++) {
        std::vector<Ent> e;
        // 500 entries keep a page within the 65536 bytes that the client asks for. A name such as
        // n49999 makes an entry of 104 + 12 = 116 bytes, padded to 120, so a page takes about
        // 60000.
        for (int i = 0; i < 500; i++)
            e.push_back({"n" + std::to_string(p * 500 + i)});
        if (p == 0)
            e.push_back({".h"});
        pages.push_back(dir_buffer(e));
    }
    serve_pages();
    int done = 0;
    ASSERT_EQ(vd3c_query_directory_more(vd3ct_ses(), "share", "big", 4, nullptr, &done), 0);
    EXPECT_EQ(vd3ct_ses()->s.list.n_items, 50000);
    // The hidden entry on the first page does not use up a place under the cap, which is why
    // exactly 50000 names are still listed.
    EXPECT_EQ(vd3ct_ses()->s.list.n_hidden, 1);
    EXPECT_EQ(done, 1);
    // Past the cap the listing only counts, to the end of the folder.
    EXPECT_EQ(served, 101u);
    EXPECT_EQ(vd3ct_ses()->s.list.truncated, 1);
    // Pages 0 to 99 fill the cap, and the 500 names of page 100 are counted here.
    EXPECT_EQ(vd3ct_ses()->s.list.not_listed, 500);
    auto it = items_of(vd3ct_ses()->s.list.json);
    ASSERT_EQ(it.size(), 50000u);
    EXPECT_EQ(it.back().name, "n49999");
    std::string doc = vd3ct_ses()->s.list.json;
    // The two extra keys follow the items array. They appear for a listing that was cut; the
    // complete listings in the other tests end without them.
    const std::string tail = "\"hidden\":false}],\"truncated\":true,\"not_listed\":500}";
    ASSERT_GT(doc.size(), tail.size());
    EXPECT_EQ(doc.substr(doc.size() - tail.size()), tail);
}

TEST_F(DirQuery, NamesThatWouldNameAnotherFileAreBadEntries) {
    // Separators, a NUL, a second "." or "..": left out and counted; the
    // first "." and ".." are the folder and its parent as always.
    Bytes page = dir_buffer({{"."}, {".."}, {"Kids/Cartoon.mkv"}, {"a\\b"}, {"nXl"}, {"."}, {".."},
                             {"ok"}});
    // "nXl" becomes "n", NUL, "l".
    size_t at = 0;
    // Steps by two because each UTF-16 unit is two bytes and names start at even offsets; for
    // these letters the low byte comes first. The bound i + 5 keeps the read of page[i + 4] inside
    // the page.
    for (size_t i = 0; i + 5 < page.size(); i += 2)
        if (page[i] == 'n' && page[i + 2] == 'X' && page[i + 4] == 'l')
            at = i + 2;
    // 0 doubles as "not found", since a name can never start before offset 104.
    ASSERT_NE(at, 0u);
    MemServer::put16(page, at, 0);
    pages = {page};
    serve_pages();
    ASSERT_EQ(list("Films"), 0);
    EXPECT_EQ(vd3ct_ses()->s.list.n_items, 1);
    // The five are Kids/Cartoon.mkv, a\b, the name with the NUL, and the second "." and "..". They
    // have their own count, apart from hidden names, and the document reports it as bad_entries.
    EXPECT_EQ(vd3ct_ses()->s.list.n_bad, 5);
    EXPECT_EQ(vd3ct_ses()->s.list.n_hidden, 0);
    EXPECT_STREQ(vd3ct_ses()->s.list.json,
                 "{\"items\":[{\"name\":\"ok\",\"path\":\"Films/ok\",\"folder\":false,\"size\":0,"
                 "\"mtime_ms\":1600000000000,\"hidden\":false}],\"bad_entries\":5}");
}

TEST_F(DirQuery, AnEmptyLaterPageEndsTheListing) {
    // Eight zero bytes are a valid reply but too short for one 104-byte entry.
    pages = {dir_buffer({{"a"}}), Bytes(8, 0)};
    serve_pages();
    int done = 0;
    ASSERT_EQ(vd3c_query_directory_more(vd3ct_ses(), "share", "d", 4, nullptr, &done), 0);
    EXPECT_EQ(done, 1);
    // No third request follows. A server that kept answering with success and no entries could
    // otherwise keep the listing going forever.
    EXPECT_EQ(served, 2u);
    EXPECT_EQ(vd3ct_ses()->s.list.n_items, 1);
}

// Covers what must be escaped (quote, backslash, control characters) and what must pass through
// unchanged (UTF-8 sequences and 0x7F). A null value is written as an empty string.
TEST(JsonPut, EscapesWhatJsonNeeds) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"plain", "\"k\":\"plain\""},
        {"a\"b", "\"k\":\"a\\\"b\""},
        {"a\\b", "\"k\":\"a\\\\b\""},
        {"t\tn\nr\r", "\"k\":\"t\\tn\\nr\\r\""},
        {"\x01\x1f", "\"k\":\"\\u0001\\u001f\""},
        {"caf\xc3\xa9 \xf0\x9f\x8e\xac", "\"k\":\"caf\xc3\xa9 \xf0\x9f\x8e\xac\""},
        {"\x7f", "\"k\":\"\x7f\""},
        {nullptr, "\"k\":\"\""},
    };
    for (const Case &c : cases) {
        // The buffer has to start zeroed. It owns the memory it grows into, so each round ends by
        // freeing it.
        vd3c_buf b = {};
        vd3c_json_put(&b, "k", c.in);
        ASSERT_FALSE(b.oom);
        EXPECT_STREQ(b.p, c.out) << (c.in ? c.in : "(null)");
        // And it reads back as the same text.
        std::string doc = std::string("{") + b.p + "}";
        yyjson_doc *d = yyjson_read(doc.data(), doc.size(), 0);
        ASSERT_NE(d, nullptr) << doc;
        EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(d), "k")), c.in ? c.in : "");
        yyjson_doc_free(d);
        vd3c_buf_free(&b);
    }
}

} // namespace
