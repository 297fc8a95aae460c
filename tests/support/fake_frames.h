// Hand-built SMB2 request frames for driving the in-process fake server
// directly (vd3c_fake_handle_frame), and a reader for its NetBIOS-framed
// replies. Layouts follow MS-SMB2 2.2; every builder produces a complete
// message without the NetBIOS header.
#pragma once
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "vdsmb3c_internal.h"

namespace vd3ct::ff {

using Bytes = std::vector<unsigned char>;

inline void p8(Bytes &b, unsigned v) { b.push_back((unsigned char)v); }
inline void p16(Bytes &b, unsigned v)
{
    // Low byte first, as in every SMB2 integer: 0x0311 goes out as 11 03. Bits above the sixteenth
    // are dropped silently, so counts and lengths passed here must fit in 16 bits.
    b.push_back((unsigned char)v);
    b.push_back((unsigned char)(v >> 8));
}
inline void p32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back((unsigned char)(v >> (8 * i)));
}
inline void p64(Bytes &b, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        b.push_back((unsigned char)(v >> (8 * i)));
}
inline void pb(Bytes &b, const Bytes &x) { b.insert(b.end(), x.begin(), x.end()); }
inline void pad8(Bytes &b)
{
    // Alignment is counted from the start of b, so b has to hold the whole message from its SMB2
    // header on. A size of 102 grows to 104; 104 stays as it is.
    while (b.size() % 8)
        b.push_back(0);
}
// Reading past the end gives all ones instead of failing. For 16 bits that cannot be mistaken for
// a real field, which is at most 0xFFFF; for g32 and g64 it can also be a genuine value.
inline unsigned g16(const Bytes &b, size_t off) { return off + 2 <= b.size() ? vd3c_r16(&b[off]) : 0xFFFFFFFFu; }
inline uint32_t g32(const Bytes &b, size_t off) { return off + 4 <= b.size() ? vd3c_r32(&b[off]) : 0xFFFFFFFFu; }
inline uint64_t g64(const Bytes &b, size_t off) { return off + 8 <= b.size() ? vd3c_r64(&b[off]) : ~0ull; }
// Unlike the readers, the setters check no bounds: the bytes at off must already be in b, so they
// serve to patch fields written earlier.
inline void s16(Bytes &b, size_t off, unsigned v) { vd3c_put16(&b[off], v); }
inline void s32(Bytes &b, size_t off, uint32_t v) { vd3c_put32(&b[off], v); }

inline Bytes utf16(const std::string &s)
{
    // Four output bytes for each input byte, plus four, is more than UTF-16 needs, since one UTF-8
    // byte yields at most one two-byte unit. The vector is then cut to n, a byte count. A name
    // that cannot be converted comes back empty, just like an empty name.
    Bytes out(s.size() * 4 + 4);
    int n = 0;
    if (vd3c_utf8_to_utf16le(s.c_str(), out.data(), (int)out.size(), &n) != 0)
        return {};
    out.resize((size_t)n);
    return out;
}

inline Bytes header(unsigned cmd, uint64_t mid, uint32_t tid = 0, uint64_t sid = 0,
                    uint32_t flags = 0)
{
    Bytes b = {0xFE, 'S', 'M', 'B'};
    p16(b, 64); // StructureSize
    p16(b, 0);  // CreditCharge
    p32(b, 0);  // Status
    p16(b, cmd);
    p16(b, 1); // CreditRequest
    p32(b, flags);
    p32(b, 0); // NextCommand
    p64(b, mid);
    p32(b, 0); // ProcessId
    p32(b, tid);
    p64(b, sid);
    // The fields so far take 48 bytes, so this appends the 16 zero bytes of an unsigned message
    // and brings the header to its fixed 64.
    b.resize(64, 0); // Signature
    return b;
}

// One negotiate context: header and data (padding is added between them).
struct Ctx {
    unsigned type;
    Bytes data;
};
// Context type 1: a count, the salt length, the hash ids and then 32 salt bytes counting up from
// salt_byte, so the default gives 0x5A to 0x79. One hash makes 2 + 2 + 2 + 32 = 38 bytes of data.
inline Ctx preauth_ctx(const std::vector<unsigned> &hashes, unsigned char salt_byte = 0x5A)
{
    Ctx c{1, {}};
    p16(c.data, (unsigned)hashes.size());
    p16(c.data, 32);
    for (unsigned h : hashes)
        p16(c.data, h);
    for (int i = 0; i < 32; i++)
        c.data.push_back((unsigned char)(salt_byte + i));
    return c;
}
// Context type 2: a 16-bit count followed by that many 16-bit cipher ids. An empty list still
// yields a well-formed two-byte context with count 0.
inline Ctx cipher_ctx(const std::vector<unsigned> &ciphers)
{
    Ctx c{2, {}};
    p16(c.data, (unsigned)ciphers.size());
    for (unsigned x : ciphers)
        p16(c.data, x);
    return c;
}
// Context type 8, built like cipher_ctx but listing signing algorithms.
inline Ctx signing_ctx(const std::vector<unsigned> &algs)
{
    Ctx c{8, {}};
    p16(c.data, (unsigned)algs.size());
    for (unsigned x : algs)
        p16(c.data, x);
    return c;
}

inline Bytes negotiate(const std::vector<unsigned> &dialects, unsigned secmode = 1,
                       uint32_t caps = 0x44, const std::vector<Ctx> &ctxs = {},
                       uint64_t mid = 0)
{
    Bytes b = header(SMB2_NEGOTIATE, mid);
    p16(b, 36);
    p16(b, (unsigned)dialects.size());
    p16(b, secmode);
    p16(b, 0);
    p32(b, caps);
    for (int i = 0; i < 16; i++)
        b.push_back((unsigned char)(0xC0 + i)); // ClientGuid
    // The context offset is known only after the dialects and padding are written, so its place is
    // remembered and patched later. Without contexts it stays 0.
    size_t ctxoff_at = b.size();
    p32(b, 0); // NegotiateContextOffset
    p16(b, (unsigned)ctxs.size());
    p16(b, 0);
    for (unsigned d : dialects)
        p16(b, d);
    if (!ctxs.empty()) {
        pad8(b);
        // The offset counts from the SMB2 header. With one dialect the message is 64 + 36 + 2 =
        // 102 bytes, padded to 104, and 104 is stored.
        s32(b, ctxoff_at, (uint32_t)b.size());
        for (size_t i = 0; i < ctxs.size(); i++) {
            // The first context is already aligned by the padding above; later ones need their
            // own. No padding follows the last one, and DataLength leaves padding out.
            if (i)
                pad8(b);
            p16(b, ctxs[i].type);
            p16(b, (unsigned)ctxs[i].data.size());
            p32(b, 0);
            pb(b, ctxs[i].data);
        }
    }
    return b;
}

// The token starts right after 24 fixed body bytes, at 64 + 24 = 88. A sid of 0 asks for a new
// session; the second leg has to pass the id returned by the first.
inline Bytes session_setup(const Bytes &tok, uint64_t sid, uint64_t mid)
{
    Bytes b = header(SMB2_SESSION_SETUP, mid, 0, sid);
    p16(b, 25);
    p8(b, 0); // Flags
    p8(b, 1); // SecurityMode
    p32(b, 0);
    p32(b, 0);
    p16(b, 88); // SecurityBufferOffset
    p16(b, (unsigned)tok.size());
    p64(b, 0);
    pb(b, tok);
    return b;
}

inline Bytes tree_connect(const std::string &path, uint64_t sid, uint64_t mid)
{
    Bytes name = utf16(path);
    Bytes b = header(SMB2_TREE_CONNECT, mid, 0, sid);
    p16(b, 9);
    p16(b, 0);
    // PathOffset: the 64-byte header plus 8 fixed body bytes. Adding a field before the name means
    // changing this number too.
    p16(b, 72);
    p16(b, (unsigned)name.size());
    pb(b, name);
    return b;
}

constexpr uint32_t kDirOpt = 0x00000001;
constexpr uint32_t kReadAccess = 0x00120089;

// Opens name relative to the tree tid. The default disposition 1 opens an existing object and does
// not create a missing one; kDirOpt in options asks for a folder.
inline Bytes create(uint32_t tid, uint64_t sid, const std::string &name, uint32_t options,
                    uint64_t mid, uint32_t access = kReadAccess, uint32_t disposition = 1)
{
    Bytes n16 = utf16(name);
    Bytes b = header(SMB2_CREATE, mid, tid, sid);
    p16(b, 57);
    p8(b, 0);
    p8(b, 0);
    p32(b, 2); // ImpersonationLevel
    p64(b, 0);
    p64(b, 0);
    p32(b, access);
    p32(b, 0);
    p32(b, 7); // ShareAccess
    p32(b, disposition);
    p32(b, options);
    // The name follows 56 fixed body bytes, 64 + 56 = 120. An empty name, meaning the share's
    // root, has offset and length 0 but still gets one filler byte below, because StructureSize 57
    // counts one byte of variable data.
    p16(b, n16.empty() ? 0 : 120);
    p16(b, (unsigned)n16.size());
    p32(b, 0);
    p32(b, 0);
    pb(b, n16);
    if (n16.empty())
        p8(b, 0);
    return b;
}

inline Bytes close(uint32_t tid, uint64_t sid, uint64_t fid, uint64_t mid)
{
    Bytes b = header(SMB2_CLOSE, mid, tid, sid);
    p16(b, 24);
    p16(b, 0);
    p32(b, 0);
    // The FileId is 16 bytes on the wire. The builders take just its first half as fid and send
    // zero for the second.
    p64(b, fid);
    p64(b, 0);
    return b;
}

inline Bytes read(uint32_t tid, uint64_t sid, uint64_t fid, uint64_t off, uint32_t len,
                  uint64_t mid)
{
    Bytes b = header(SMB2_READ, mid, tid, sid);
    p16(b, 49);
    p8(b, 0);
    p8(b, 0);
    p32(b, len);
    p64(b, off);
    p64(b, fid);
    p64(b, 0);
    p32(b, 0);
    p32(b, 0);
    p32(b, 0);
    p16(b, 0);
    p16(b, 0);
    // StructureSize 49 includes one byte of the buffer, so a READ without channel data still ends
    // with this byte.
    p8(b, 0);
    return b;
}

inline Bytes query_directory(uint32_t tid, uint64_t sid, uint64_t fid, unsigned cls,
                             unsigned flags, const std::string &pattern, uint64_t mid,
                             uint32_t outlen = 65536)
{
    Bytes pat = utf16(pattern);
    Bytes b = header(SMB2_QUERY_DIRECTORY, mid, tid, sid);
    p16(b, 33);
    p8(b, cls);
    p8(b, flags);
    p32(b, 0);
    p64(b, fid);
    p64(b, 0);
    // The pattern begins after 32 fixed body bytes, at 64 + 32 = 96. An empty pattern sends offset
    // and length 0.
    p16(b, pat.empty() ? 0 : 96);
    p16(b, (unsigned)pat.size());
    p32(b, outlen);
    pb(b, pat);
    return b;
}

inline Bytes ioctl(uint32_t tid, uint64_t sid, uint32_t ctl, uint64_t fid, const Bytes &input,
                   uint64_t mid)
{
    Bytes b = header(SMB2_IOCTL, mid, tid, sid);
    p16(b, 57);
    p16(b, 0);
    p32(b, ctl);
    p64(b, fid);
    // An FSCTL that belongs to no open file must have both halves of the FileId all ones, so
    // passing ~0 as fid sets the second half as well.
    p64(b, fid == ~0ull ? ~0ull : 0);
    p32(b, input.empty() ? 0 : 120);
    p32(b, (uint32_t)input.size());
    p32(b, 0);
    p32(b, 0);
    p32(b, 0);
    p32(b, 65536);
    p32(b, 1); // Flags: FSCTL
    p32(b, 0);
    pb(b, input);
    return b;
}

// What send() made of one answer. The parsed fields keep their zeros when there is no plain SMB2
// message, and a status of 0 also means success, so look at none and nbss_ok before trusting
// status.
struct Reply {
    bool none = true;   // nothing at all was appended
    Bytes raw;          // what the fake appended
    Bytes msg;          // the SMB2 (or transform) message after the NBSS header
    uint32_t status = 0;
    unsigned cmd = 0;
    uint32_t flags = 0;
    uint32_t tid = 0;
    uint64_t sid = 0;
    uint64_t mid = 0;
    bool nbss_ok = false;
    // Offsets in the body readers count from the end of the 64-byte header, so body16(4) reads
    // message bytes 68 and 69. Past the end they give all ones, as g16 does.
    unsigned body16(size_t off) const { return g16(msg, 64 + off); }
    uint32_t body32(size_t off) const { return g32(msg, 64 + off); }
    uint64_t body64(size_t off) const { return g64(msg, 64 + off); }
};

inline void parse_msg(Reply &r)
{
    // A transform message begins with 0xFD and a short one lacks a full header. Both keep zero
    // fields and can be examined through msg.
    if (r.msg.size() >= 64 && r.msg[0] == 0xFE) {
        r.status = g32(r.msg, 8);
        r.cmd = g16(r.msg, 12);
        r.flags = g32(r.msg, 16);
        r.mid = g64(r.msg, 24);
        r.tid = g32(r.msg, 36);
        r.sid = g64(r.msg, 40);
    }
}

// The server-side connection the frames of send() go to: one for the test
// program (a vd3c_fake_load ends whatever it had, as a server restart
// would).
inline vd3c_fake_conn *peer_conn()
{
    // Made on the first call and kept until the program ends, so a session set up by one send() is
    // on the same connection as the frames that follow.
    static vd3c_fake_conn *c = vd3c_fake_conn_new();
    return c;
}

inline Reply send(const Bytes &req)
{
    vd3c_buf out = {};
    vd3c_fake_handle_frame(peer_conn(), req.data(), req.size(), &out, "127.0.0.1");
    Reply r;
    // The output is copied into raw before the buffer is freed, so a Reply owns its bytes and may
    // outlive the next send().
    if (out.n) {
        r.none = false;
        r.raw.assign((unsigned char *)out.p, (unsigned char *)out.p + out.n);
    }
    vd3c_buf_free(&out);
    if (r.raw.size() >= 4 && r.raw[0] == 0) {
        // The NetBIOS length is 24 bits, high byte first: 00 00 00 49 announces 73 bytes. It has
        // to match the rest exactly, so two messages in one answer leave nbss_ok false and msg
        // empty, with everything still in raw.
        size_t len = ((size_t)r.raw[1] << 16) | ((size_t)r.raw[2] << 8) | r.raw[3];
        if (len == r.raw.size() - 4) {
            r.nbss_ok = true;
            r.msg.assign(r.raw.begin() + 4, r.raw.end());
        }
    }
    parse_msg(r);
    return r;
}

// Result of a complete logon driven by hand.
struct Logon {
    uint32_t leg1 = 0;
    // Stays 0 when the exchange stops after the first leg. final_reply.none is then still true,
    // which tells this apart from a successful second leg.
    uint32_t leg2 = 0;
    uint64_t sid = 0;
    uint8_t key[16] = {0};
    Reply final_reply;
};

// NTLM NEGOTIATE wrapped in SPNEGO, as the library's client sends it.
inline Bytes spnego_type1()
{
    vd3c_buf t1 = {}, tok = {};
    vd3c_ntlm_build_type1(&t1);
    vd3c_spnego_wrap_type1((const uint8_t *)t1.p, t1.n, &tok);
    Bytes out((unsigned char *)tok.p, (unsigned char *)tok.p + tok.n);
    vd3c_buf_free(&t1);
    vd3c_buf_free(&tok);
    return out;
}

// Both legs of SESSION_SETUP for user/pass (empty strings: anonymous).
inline Logon logon(const std::string &user, const std::string &pass, uint64_t &mid)
{
    // Each request sent uses up one message id, so mid grows by 2 for a full logon and by 1 when
    // it stops after the first leg.
    Logon L;
    Reply r1 = send(session_setup(spnego_type1(), 0, mid++));
    L.leg1 = r1.status;
    L.sid = r1.sid;
    if (r1.status != VD3C_ST_MORE_PROCESSING_REQUIRED)
        return L;
    // Offset and length of the security buffer in the reply. The offset counts from the SMB2
    // header, so it indexes msg directly, after the range check below.
    size_t off = r1.body16(4), len = r1.body16(6);
    if (off + len > r1.msg.size())
        return L;
    const uint8_t *ntlm = nullptr;
    size_t nl = 0;
    int raw = 0;
    if (vd3c_spnego_unwrap_resp(&r1.msg[off], len, &ntlm, &nl, &raw) != 0)
        return L;
    vd3c_type2 t2;
    if (vd3c_ntlm_parse_type2(ntlm, nl, &t2) != 0)
        return L;
    vd3c_buf t3 = {}, tok = {};
    // The answer is computed from the challenge parsed into t2, so it is valid for this exchange
    // alone. The call also fills L.key.
    vd3c_ntlm_build_type3(&t2, "", user.c_str(), pass.c_str(), (long long)time(nullptr), &t3,
                          L.key);
    vd3c_spnego_wrap_type3((const uint8_t *)t3.p, t3.n, &tok);
    Bytes t(tok.p, tok.p + tok.n);
    vd3c_buf_free(&t3);
    vd3c_buf_free(&tok);
    L.final_reply = send(session_setup(t, L.sid, mid++));
    L.leg2 = L.final_reply.status;
    return L;
}

} // namespace vd3ct::ff
