// An in-memory SMB2 peer for the session-engine tests: a transport record
// installed into vd3ct_ses()->conn.io whose write() collects NBSS-framed requests and asks
// a handler for the reply to each, and whose read() hands the replies back.
// Also builders for the replies the engine reads (NEGOTIATE, SESSION_SETUP,
// NTLM CHALLENGE in SPNEGO).
#pragma once
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "vdsmb3c_internal.h"
#include "session_ref.h"

namespace sesst {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes &b, unsigned v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}
inline void put32(Bytes &b, unsigned v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
inline void put64(Bytes &b, unsigned long long v)
{
    put32(b, (unsigned)v);
    put32(b, (unsigned)(v >> 32));
}
inline void append(Bytes &b, const Bytes &x) { b.insert(b.end(), x.begin(), x.end()); }

// The fields of an SMB2 request as the peer saw it.
struct Req {
    Bytes frame;
    unsigned cmd() const { return vd3c_r16(frame.data() + 12); }
    unsigned long long mid() const { return vd3c_r64(frame.data() + 24); }
    unsigned long long sid() const { return vd3c_r64(frame.data() + 40); }
    unsigned tid() const { return vd3c_r32(frame.data() + 36); }
    unsigned flags() const { return vd3c_r32(frame.data() + 16); }
    const uint8_t *body() const { return frame.data() + 64; }
    size_t body_len() const { return frame.size() - 64; }
};

class MemPeer {
public:
    // Returns the reply payload to a request; an empty result sends none.
    std::function<Bytes(const Req &)> handler;
    // Result of connect(); the message it leaves in the error slot.
    int connect_rc = 0;
    const char *connect_msg = "refused";

    std::vector<Req> requests;
    std::vector<std::pair<std::string, int>> connects;
    int closes = 0;

    void install()
    {
        vd3ct_ses()->conn.io.ctx = this;
        vd3ct_ses()->conn.io.connect = c_connect;
        vd3ct_ses()->conn.io.write = c_write;
        vd3ct_ses()->conn.io.read = c_read;
        vd3ct_ses()->conn.io.close = c_close;
    }

    // Commands of the requests seen, in order.
    std::vector<unsigned> commands() const
    {
        std::vector<unsigned> v;
        for (const Req &r : requests)
            v.push_back(r.cmd());
        return v;
    }

private:
    Bytes in_;
    std::deque<uint8_t> out_;

    static int c_connect(void *ctx, const char *host, int port, int)
    {
        MemPeer *p = (MemPeer *)ctx;
        p->connects.emplace_back(host ? host : "", port);
        if (p->connect_rc != 0)
            return vd3c_fail(p->connect_rc, "%s", p->connect_msg);
        return 0;
    }
    static int c_write(void *ctx, const void *buf, int len)
    {
        MemPeer *p = (MemPeer *)ctx;
        const uint8_t *b = (const uint8_t *)buf;
        p->in_.insert(p->in_.end(), b, b + len);
        while (p->in_.size() >= 4) {
            size_t n = ((size_t)p->in_[1] << 16) | ((size_t)p->in_[2] << 8) | p->in_[3];
            if (p->in_.size() < 4 + n)
                break;
            Req r;
            r.frame.assign(p->in_.begin() + 4, p->in_.begin() + 4 + (long)n);
            p->in_.erase(p->in_.begin(), p->in_.begin() + 4 + (long)n);
            p->requests.push_back(r);
            Bytes rep = p->handler ? p->handler(p->requests.back()) : Bytes();
            if (!rep.empty()) {
                p->out_.push_back(0);
                p->out_.push_back((uint8_t)(rep.size() >> 16));
                p->out_.push_back((uint8_t)(rep.size() >> 8));
                p->out_.push_back((uint8_t)rep.size());
                p->out_.insert(p->out_.end(), rep.begin(), rep.end());
            }
        }
        return 0;
    }
    static int c_read(void *ctx, void *buf, int cap, int)
    {
        MemPeer *p = (MemPeer *)ctx;
        if (p->out_.empty())
            return -2;
        int n = 0;
        uint8_t *o = (uint8_t *)buf;
        while (n < cap && !p->out_.empty()) {
            o[n++] = p->out_.front();
            p->out_.pop_front();
        }
        return n;
    }
    static void c_close(void *ctx) { ((MemPeer *)ctx)->closes++; }
};

// A reply header (MS-SMB2 2.2.1.2) for request mid.
inline Bytes reply_hdr(unsigned cmd, unsigned status, unsigned long long mid, unsigned long long sid,
                       unsigned tid = 0, unsigned flags = VD3C_FLAG_SERVER_TO_REDIR)
{
    Bytes h = {0xFE, 'S', 'M', 'B'};
    put16(h, 64);
    put16(h, 1);
    put32(h, status);
    put16(h, cmd);
    put16(h, 1);
    put32(h, flags);
    put32(h, 0);
    put64(h, mid);
    put32(h, 0);
    put32(h, tid);
    put64(h, sid);
    h.resize(64, 0);
    return h;
}

// One negotiate context (MS-SMB2 2.2.4.1).
inline Bytes neg_ctx(unsigned type, const Bytes &data)
{
    Bytes c;
    put16(c, type);
    put16(c, (unsigned)data.size());
    put32(c, 0);
    append(c, data);
    return c;
}

struct NegReply {
    unsigned status = 0;
    unsigned ssz = 65;
    unsigned secmode = 0x0001;
    unsigned dialect = 0x0311;
    unsigned long long guid_lo = 0x1122334455667788ull;
    unsigned caps = 0;
    unsigned maxt = 8388608, maxr = 8388608, maxw = 8388608;
    Bytes secbuf;
    std::vector<Bytes> contexts; // each from neg_ctx()
};

// NEGOTIATE response (MS-SMB2 2.2.4): fixed 64-byte body, security buffer
// at 128, contexts after it on an 8-byte boundary.
inline Bytes neg_reply(const NegReply &n, unsigned long long mid)
{
    Bytes f = reply_hdr(SMB2_NEGOTIATE, n.status, mid, 0);
    Bytes b;
    put16(b, n.ssz);
    put16(b, n.secmode);
    put16(b, n.dialect);
    put16(b, (unsigned)n.contexts.size());
    put64(b, n.guid_lo);
    put64(b, 0);
    put32(b, n.caps);
    put32(b, n.maxt);
    put32(b, n.maxr);
    put32(b, n.maxw);
    put64(b, 0);
    put64(b, 0);
    put16(b, n.secbuf.empty() ? 0 : 128);
    put16(b, (unsigned)n.secbuf.size());
    put32(b, 0); // NegotiateContextOffset, below
    append(f, b);
    append(f, n.secbuf);
    if (!n.contexts.empty()) {
        while (f.size() % 8)
            f.push_back(0);
        vd3c_put32(f.data() + 64 + 60, (unsigned)f.size());
        for (size_t i = 0; i < n.contexts.size(); i++) {
            if (i)
                while (f.size() % 8)
                    f.push_back(0);
            append(f, n.contexts[i]);
        }
    }
    return f;
}

// NTLM CHALLENGE (MS-NLMP 2.2.1.2) without TargetInfo, 48 bytes.
inline Bytes ntlm_challenge(unsigned flags = 0xA2880205u)
{
    Bytes m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
    put32(m, 2);
    put16(m, 0);
    put16(m, 0);
    put32(m, 48);
    put32(m, flags);
    for (int i = 0; i < 8; i++)
        m.push_back((uint8_t)(0xA0 + i));
    put64(m, 0);
    put16(m, 0);
    put16(m, 0);
    put32(m, 48);
    return m;
}

inline Bytes der(uint8_t tag, const Bytes &content)
{
    Bytes d = {tag};
    size_t n = content.size();
    if (n < 128) {
        d.push_back((uint8_t)n);
    } else if (n < 256) {
        d.push_back(0x81);
        d.push_back((uint8_t)n);
    } else {
        d.push_back(0x82);
        d.push_back((uint8_t)(n >> 8));
        d.push_back((uint8_t)n);
    }
    append(d, content);
    return d;
}

// NegTokenResp (RFC 4178 4.2.2) with negState accept-incomplete and the
// NTLM message as responseToken.
inline Bytes spnego_resp(const Bytes &ntlm)
{
    Bytes seq = der(0xA0, {0x0A, 0x01, 0x01});
    append(seq, der(0xA2, der(0x04, ntlm)));
    return der(0xA1, der(0x30, seq));
}

// SESSION_SETUP response (MS-SMB2 2.2.6).
inline Bytes ss_reply(unsigned status, unsigned long long mid, unsigned long long sid,
                      unsigned sess_flags, const Bytes &token)
{
    Bytes f = reply_hdr(SMB2_SESSION_SETUP, status, mid, sid);
    put16(f, 9);
    put16(f, sess_flags);
    put16(f, token.empty() ? 0 : 72);
    put16(f, (unsigned)token.size());
    append(f, token);
    return f;
}

// Reply for any other command: header and a small body.
inline Bytes plain_reply(const Req &r, unsigned status, unsigned long long sid, unsigned tid = 0)
{
    Bytes f = reply_hdr(r.cmd(), status, r.mid(), sid, tid);
    put16(f, status ? 9 : 4);
    put16(f, 0);
    if (status)
        put32(f, 0);
    return f;
}

} // namespace sesst
