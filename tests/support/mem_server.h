// An in-memory peer for command-level tests: installed as the session's
// transport (vd3ct_ses()->conn.io), it hands every request frame to a handler that builds
// the reply, so that tests can answer CREATE, READ, QUERY_DIRECTORY, IOCTL
// and the rest with any bytes they like, without sockets and without the
// negotiate and session setup.
//
//   vd3ct::MemServer srv;
//   srv.handler = [&](const vd3ct::Bytes &req) { return srv.reply(req, 0, body); };
//   srv.install_session();           // vd3ct_ses()->s looks like a logged-on 3.1.1 session
//   ... call vd3c_create_file(...) ...
//   srv.requests                     // every request frame seen
#pragma once
#include "time_scale.h"
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "vdsmb3c_internal.h"
#include "session_ref.h"

namespace vd3ct {

class MemServer {
public:
    using Bytes = std::vector<uint8_t>;

    // Answer to one request frame (an SMB2 message without NBSS header);
    // an empty answer sends nothing (the client then times out).
    std::function<Bytes(const Bytes &)> handler;
    std::vector<Bytes> requests;
    // Frames sent (in order) before the next reply: unsolicited messages
    // such as a lease break notification.
    std::vector<Bytes> before_next;

    ~MemServer() {
        if (vd3ct_ses()->conn.io.ctx == this)
            memset(&vd3ct_ses()->conn.io, 0, sizeof vd3ct_ses()->conn.io);
    }

    // Clears the session record and makes it look like a logged-on session
    // without signing or encryption, served by this peer.
    void install_session(int dialect = 0x0311) {
        vd3c_lazy_init(vd3ct_ses());
        vd3c_sess_drop(vd3ct_ses());
        vd3c_list_clear(&vd3ct_ses()->s.list);
        vd3ct_ses()->conn.connected = vd3ct_ses()->conn.negotiated = vd3ct_ses()->s.authenticated =
            1;
        vd3ct_ses()->conn.dialect = dialect;
        vd3ct_ses()->s.session_id = 0x1122334455667788ull;
        vd3ct_ses()->conn.max_read = 65536;
        vd3ct_ses()->s.signing_on = 0;
        vd3ct_ses()->s.encrypt_on = 0;
        vd3ct_ses()->conn.cipher_algo = VD3C_CIPHER_NONE;
        vd3ct_ses()->set.timeout_ms = 200 * vd3ct::time_scale();
        vd3ct_ses()->conn.next_mid = 0;
        vd3ct_ses()->s.n_trees = 0;
        vd3ct_ses()->s.n_handles = 0;
        for (auto &t : vd3ct_ses()->s.trees)
            t.used = 0;
        for (auto &h : vd3ct_ses()->s.handles)
            h.used = 0;
        vd3ct_ses()->conn.io = {this, &MemServer::c_connect, &MemServer::c_write,
                                &MemServer::c_read, &MemServer::c_close};
    }

    // Undo install_session: nothing logged on, and no transport when this
    // peer is still the installed one.
    void uninstall() {
        if (vd3ct_ses()->conn.io.ctx != this)
            return;
        vd3ct_ses()->s.authenticated = vd3ct_ses()->conn.connected = vd3ct_ses()->conn.negotiated =
            0;
        memset(&vd3ct_ses()->conn.io, 0, sizeof vd3ct_ses()->conn.io);
        vd3ct_ses()->set.timeout_ms = 30000;
    }

    // A reply frame to req: header with the request's command, MessageId,
    // TreeId and SessionId, the given status, then body.
    static Bytes reply(const Bytes &req, uint32_t status, const Bytes &body) {
        Bytes r(64, 0);
        r[0] = 0xFE;
        r[1] = 'S';
        r[2] = 'M';
        r[3] = 'B';
        r[4] = 64;
        put16(r, 12, req.size() >= 14 ? (uint16_t)(req[12] | req[13] << 8) : 0);
        put32(r, 8, status);
        put16(r, 14, 1);
        put32(r, 16, 1); // SERVER_TO_REDIR
        if (req.size() >= 64) {
            memcpy(&r[24], &req[24], 8);  // MessageId
            memcpy(&r[36], &req[36], 4);  // TreeId
            memcpy(&r[40], &req[40], 8);  // SessionId
        }
        r.resize(64 + body.size());
        if (!body.empty())
            memcpy(r.data() + 64, body.data(), body.size());
        return r;
    }
    // The 9-byte error body of MS-SMB2 2.2.2.
    static Bytes error_body() { return Bytes{9, 0, 0, 0, 0, 0, 0, 0, 0}; }

    static unsigned command(const Bytes &req) { return req.size() >= 14 ? (unsigned)(req[12] | req[13] << 8) : 0xFFFF; }

    static void put16(Bytes &b, size_t o, uint16_t v) {
        if (b.size() < o + 2)
            b.resize(o + 2);
        b[o] = (uint8_t)v;
        b[o + 1] = (uint8_t)(v >> 8);
    }
    static void put32(Bytes &b, size_t o, uint32_t v) {
        if (b.size() < o + 4)
            b.resize(o + 4);
        for (int i = 0; i < 4; i++)
            b[o + i] = (uint8_t)(v >> (8 * i));
    }
    static void put64(Bytes &b, size_t o, uint64_t v) {
        if (b.size() < o + 8)
            b.resize(o + 8);
        for (int i = 0; i < 8; i++)
            b[o + i] = (uint8_t)(v >> (8 * i));
    }
    static uint32_t get32(const Bytes &b, size_t o) {
        return o + 4 <= b.size() ? (uint32_t)b[o] | (uint32_t)b[o + 1] << 8 | (uint32_t)b[o + 2] << 16 | (uint32_t)b[o + 3] << 24 : 0;
    }
    static uint16_t get16(const Bytes &b, size_t o) {
        return o + 2 <= b.size() ? (uint16_t)(b[o] | b[o + 1] << 8) : 0;
    }
    static uint64_t get64(const Bytes &b, size_t o) {
        return (uint64_t)get32(b, o) | (uint64_t)get32(b, o + 4) << 32;
    }

    // Requests of one command, in order.
    std::vector<Bytes> of(unsigned cmd) const {
        std::vector<Bytes> out;
        for (const Bytes &r : requests)
            if (command(r) == cmd)
                out.push_back(r);
        return out;
    }

private:
    Bytes in_;
    std::deque<uint8_t> out_;

    static int c_connect(void *, const char *, int, int) { return 0; }
    static void c_close(void *ctx) {
        MemServer *s = (MemServer *)ctx;
        s->in_.clear();
        s->out_.clear();
    }
    static int c_write(void *ctx, const void *buf, int len) {
        MemServer *s = (MemServer *)ctx;
        const uint8_t *p = (const uint8_t *)buf;
        s->in_.insert(s->in_.end(), p, p + len);
        while (s->in_.size() >= 4) {
            size_t n = (size_t)s->in_[1] << 16 | (size_t)s->in_[2] << 8 | s->in_[3];
            if (s->in_.size() < 4 + n)
                break;
            Bytes frame(s->in_.begin() + 4, s->in_.begin() + 4 + (long)n);
            s->in_.erase(s->in_.begin(), s->in_.begin() + 4 + (long)n);
            s->requests.push_back(frame);
            Bytes rep = s->handler ? s->handler(frame) : Bytes();
            if (!rep.empty()) {
                for (const Bytes &u : s->before_next) {
                    s->out_.push_back(0);
                    s->out_.push_back((uint8_t)(u.size() >> 16));
                    s->out_.push_back((uint8_t)(u.size() >> 8));
                    s->out_.push_back((uint8_t)u.size());
                    s->out_.insert(s->out_.end(), u.begin(), u.end());
                }
                s->before_next.clear();
                size_t m = rep.size();
                s->out_.push_back(0);
                s->out_.push_back((uint8_t)(m >> 16));
                s->out_.push_back((uint8_t)(m >> 8));
                s->out_.push_back((uint8_t)m);
                s->out_.insert(s->out_.end(), rep.begin(), rep.end());
            }
        }
        return 0;
    }
    static int c_read(void *ctx, void *buf, int cap, int) {
        MemServer *s = (MemServer *)ctx;
        if (s->out_.empty())
            return -2;
        int n = 0;
        uint8_t *p = (uint8_t *)buf;
        while (n < cap && !s->out_.empty()) {
            p[n++] = s->out_.front();
            s->out_.pop_front();
        }
        return n;
    }
};

} // namespace vd3ct
