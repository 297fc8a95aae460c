// Shared pieces of the libFuzzer targets: a deterministic random source, the
// fake tree every target loads, and a host I/O record that proxies each
// frame to the in-process fake server and lets the target rewrite the reply
// before the client sees it (re-signing and re-sealing it with the session's
// keys, so the parsers behind the signature and AEAD checks are reached).
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "vd3c_net/net.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"
#include "../support/session_ref.h"

namespace fz {

// ---- deterministic random bytes ---------------------------------------
// The library draws nonces, challenges and client GUIDs from getrandom(2);
// the targets define getrandom themselves (the executable's definition
// wins over the C library's), so every run of an input is the same run.
inline uint64_t &rng_state()
{
    static uint64_t s = 0x9E3779B97F4A7C15ull;
    return s;
}
inline void reseed(uint64_t v = 1) { rng_state() = 0x9E3779B97F4A7C15ull ^ (v * 0xBF58476D1CE4E5B9ull); }

// ---- the input as a byte stream ------------------------------------------
struct Stream {
    const uint8_t *p = nullptr;
    size_t n = 0;
    size_t pos = 0;
    bool empty() const { return pos >= n; }
    size_t left() const { return n - pos; }
    unsigned u8()
    {
        return pos < n ? p[pos++] : 0;
    }
    unsigned u16()
    {
        unsigned a = u8();
        return a | (u8() << 8);
    }
    uint32_t u32()
    {
        uint32_t a = u16();
        return a | ((uint32_t)u16() << 16);
    }
    // Up to len bytes (fewer at the end of the input).
    const uint8_t *take(size_t len, size_t *got)
    {
        size_t k = len < left() ? len : left();
        const uint8_t *r = p + pos;
        pos += k;
        *got = k;
        return r;
    }
};

// A small tree: a user and guest logons, a plain and an encrypted share,
// folders, a text file, a synthesized file and a generated folder.
inline const char *tree_json()
{
    return R"({
  "users": [{"name": "alice", "pass": "wonderland"}],
  "guest": true,
  "dialect_3": 311,
  "shares": [
    {"name": "media", "root": [
      {"name": "Movies", "children": [
        {"name": "film.mkv", "size": 300000, "mtime": 1600000000},
        {"name": "notes.txt", "text": "some notes"}]},
      {"name": "README.txt", "text": "hello\n"},
      {"name": "Album", "generate": 6, "prefix": "track"},
      {"name": "locked", "deny": true, "children": []}
    ]},
    {"name": "secure", "encrypt": true, "root": [
      {"name": "s.bin", "size": 70000},
      {"name": "dir", "children": [{"name": "x.txt", "text": "x"}]}
    ]}
  ]
})";
}

// ---- the proxy record ----------------------------------------------------
// One reply as the client would receive it (no NBSS header).
struct Frame {
    vd3c_buf b = {};
};

// Called with the request (plaintext SMB2 message, after the proxy has
// opened a transform request) and the fake server's reply, opened when it
// was sealed. The hook rewrites *plain and may ask for an interim reply, a
// raw replacement or a transport failure.
struct Reply {
    vd3c_buf plain = {};    // plaintext reply to rewrite
    bool was_sealed = false;
    bool was_signed = false;
    bool reseal = true;     // seal again when was_sealed
    bool resign = true;     // sign again when was_signed
    bool pending = false;   // send a STATUS_PENDING interim first
    int transport = 0;      // 0 ok, 1 failure, 2 HTTP 401, 3 HTTP 500, 4 bad base64, 5 empty
    bool raw = false;       // send raw (below) as it is
    vd3c_buf rawb = {};
};

using Hook = void (*)(unsigned cmd, const uint8_t *req, size_t rn, Reply *r);

struct Proxy {
    Hook hook = nullptr;
    vd3c_buf queued = {}; // the final reply behind an interim one
    bool have_queued = false;
    int posts = 0;
};

inline Proxy &proxy()
{
    static Proxy p;
    return p;
}

inline void proxy_reset()
{
    vd3c_buf_free(&proxy().queued);
    proxy().have_queued = false;
    proxy().posts = 0;
}

inline int give(const void *p, size_t n, char **ob, int64_t *code)
{
    char *t = vd3c_b64enc(p, n);
    if (!t)
        return -1;
    *ob = t;
    *code = 200;
    return 0;
}

// Seals a plaintext message the way the server would for this session.
inline bool seal(const vd3c_buf &plain, vd3c_buf *out)
{
    vd3c_buf copy = {};
    vd3c_buf_put(&copy, plain.p, plain.n);
    unsigned long long mid = plain.n >= 32 ? vd3c_r64(plain.p + 24) : 0;
    int r = vd3c_encrypt_frame(
        vd3ct_ses()->s.cipher_key_out, vd3ct_ses()->conn.cipher_algo == VD3C_CIPHER_GCM,
        vd3ct_ses()->s.session_id, (unsigned char *)copy.p, copy.n, mid, out);
    vd3c_buf_free(&copy);
    return r == 0 && !out->oom;
}

inline bool is_tf(const uint8_t *p, size_t n)
{
    return n >= 52 && p[0] == 0xFD && p[1] == 'S' && p[2] == 'M' && p[3] == 'B';
}

inline int proxy_post(void *ctx, const char *url, const char *body, const char *ct, char **ob,
                      int64_t *code, char **oe)
{
    (void)ctx;
    (void)url;
    (void)ct;
    (void)oe;
    Proxy &px = proxy();
    px.posts++;
    if (px.posts > 400) // a run that loops is cut short
        return -1;
    vd3c_buf req = {};
    if (vd3c_b64dec(body ? body : "", &req) != 0) {
        vd3c_buf_free(&req);
        return -1;
    }
    if (req.n == 0) { // the client waits for the reply behind an interim one
        vd3c_buf_free(&req);
        if (!px.have_queued)
            return -1;
        int r = give(px.queued.p, px.queued.n, ob, code);
        vd3c_buf_free(&px.queued);
        px.have_queued = false;
        return r;
    }
    // Open a sealed request for the hook (the fake server gets it as sent).
    unsigned cmd = 0xFFFF;
    vd3c_buf plainreq = {};
    if (is_tf((const uint8_t *)req.p, req.n)) {
        vd3c_buf_put(&plainreq, req.p, req.n);
        unsigned long long mid = 0;
        unsigned char *bp = nullptr;
        size_t bn = 0;
        if (vd3c_decrypt_frame((unsigned char *)plainreq.p, plainreq.n,
                               vd3ct_ses()->s.cipher_key_in,
                               vd3ct_ses()->conn.cipher_algo == VD3C_CIPHER_GCM,
                               vd3ct_ses()->s.session_id, &mid, &bp, &bn) >= 0 &&
            bp && bn >= 64)
            cmd = vd3c_r16(bp + 12);
    } else if (req.n >= 64) {
        cmd = vd3c_r16(req.p + 12);
    }
    vd3c_buf rep = {};
    const char *why = "";
    // One server-side connection for the process: each run's vdsmb3c_use_fake
    // loads a new tree, which ends whatever it had, as a server restart would.
    static vd3c_fake_conn *conn = vd3c_fake_conn_new();
    int r = vd3c_net_fake_exchange(conn, (const unsigned char *)req.p, req.n, &rep, &why);
    Reply R;
    if (r == 0 && is_tf((const uint8_t *)rep.p, rep.n)) {
        R.was_sealed = true;
        vd3c_buf_put(&R.plain, rep.p, rep.n);
        unsigned long long mid = 0;
        unsigned char *bp = nullptr;
        size_t bn = 0;
        if (vd3c_decrypt_frame((unsigned char *)R.plain.p, R.plain.n, vd3ct_ses()->s.cipher_key_out,
                               vd3ct_ses()->conn.cipher_algo == VD3C_CIPHER_GCM,
                               vd3ct_ses()->s.session_id, &mid, &bp, &bn) >= 0 &&
            bp) {
            memmove(R.plain.p, bp, bn);
            R.plain.n = bn;
        } else { // cannot open: hand the frame on as it is
            R.was_sealed = false;
            R.plain.n = 0;
            vd3c_buf_put(&R.plain, rep.p, rep.n);
        }
    } else if (r == 0) {
        vd3c_buf_put(&R.plain, rep.p, rep.n);
    }
    R.was_signed = R.plain.n >= 64 && (vd3c_r32(R.plain.p + 16) & VD3C_FLAG_SIGNED);
    vd3c_buf orig = {};
    vd3c_buf_put(&orig, R.plain.p, R.plain.n);
    if (px.hook && r == 0)
        px.hook(cmd, (const uint8_t *)(plainreq.n ? plainreq.p : req.p),
                plainreq.n ? plainreq.n : req.n, &R);
    // A reply the hook left alone goes out exactly as the server sent it
    // (the final SESSION_SETUP reply is signed with a key the client has
    // not derived yet when the proxy sees it).
    bool same = R.plain.n == orig.n && (orig.n == 0 || memcmp(R.plain.p, orig.p, orig.n) == 0);
    vd3c_buf_free(&orig);
    vd3c_buf sent = {}; // the server's frame, for a reply left alone
    if (same)
        vd3c_buf_put(&sent, rep.p, rep.n);
    vd3c_buf_free(&rep);
    vd3c_buf_free(&req);
    vd3c_buf_free(&plainreq);
    int rc = 0;
    if (r != 0 || R.transport == 1) {
        rc = -1;
    } else if (R.transport == 2 || R.transport == 3) {
        *ob = nullptr;
        *code = R.transport == 2 ? 401 : 500;
    } else if (R.transport == 4) {
        *ob = strdup("@@not base64@@");
        *code = 200;
    } else if (R.transport == 5) {
        *ob = strdup("");
        *code = 200;
    } else if (R.raw) {
        rc = give(R.rawb.p, R.rawb.n, ob, code);
    } else {
        if (!same && R.resign && R.was_signed && R.plain.n >= 64 && !R.was_sealed)
            vd3c_sign_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                            vd3ct_ses()->conn.signing_key, (unsigned char *)R.plain.p, R.plain.n);
        vd3c_buf fin = {};
        if (same) {
            fin = sent;
            sent = vd3c_buf{};
        } else if (R.was_sealed && R.reseal) {
            if (!seal(R.plain, &fin))
                vd3c_buf_put(&fin, R.plain.p, R.plain.n);
        } else {
            vd3c_buf_put(&fin, R.plain.p, R.plain.n);
        }
        if (R.pending && R.plain.n >= 64) {
            vd3c_buf interim = {};
            vd3c_buf_put(&interim, R.plain.p, 64);
            vd3c_put32(interim.p + 8, VD3C_ST_PENDING);
            vd3c_put32(interim.p + 16, vd3c_r32(interim.p + 16) | 0x2u);
            static const uint8_t err9[9] = {9, 0, 0, 0, 0, 0, 0, 0, 0};
            vd3c_buf_put(&interim, err9, sizeof err9);
            vd3c_buf tf = {};
            if (R.was_sealed && R.reseal && seal(interim, &tf))
                rc = give(tf.p, tf.n, ob, code);
            else
                rc = give(interim.p, interim.n, ob, code);
            vd3c_buf_free(&tf);
            vd3c_buf_free(&interim);
            vd3c_buf_free(&px.queued);
            px.queued = fin;
            px.have_queued = true;
        } else {
            rc = give(fin.p, fin.n, ob, code);
            vd3c_buf_free(&fin);
        }
    }
    vd3c_buf_free(&sent);
    vd3c_buf_free(&R.plain);
    vd3c_buf_free(&R.rawb);
    return rc;
}

inline void proxy_free(void *ctx, void *p)
{
    (void)ctx;
    free(p);
}

inline const korvane_io *proxy_io()
{
    static const korvane_io io = {nullptr, nullptr, proxy_post, proxy_free};
    return &io;
}

// Loads the tree, resets the fault switches and selects the proxy.
inline void start_run(Hook hook)
{
    reseed();
    proxy_reset();
    proxy().hook = hook;
    vdsmb3c_use_fake(tree_json());
    vdsmb3c_fake_set_fault("reset_counts", 1);
    vdsmb3c_use_io(proxy_io());
}

inline void end_run()
{
    vdsmb3c_disconnect();
    proxy_reset();
    proxy().hook = nullptr;
}

// Replaces, in a reply chain (one message or several joined by NextCommand,
// MS-SMB2 2.2.1.2), the first message of command cmd: its header kept with
// status st, its body body[0..bn). The other messages stay; padding and
// NextCommand are laid out again. false when the chain holds no such message.
inline bool chain_edit(vd3c_buf *plain, unsigned cmd, uint32_t st, const uint8_t *body, size_t bn)
{
    vd3c_seg segs[VD3C_CHAIN_MAX];
    int m = vd3c_chain_split((const unsigned char *)plain->p, plain->n, segs, VD3C_CHAIN_MAX, nullptr, 0);
    int at = -1;
    for (int i = 0; i < m && at < 0; i++)
        if (vd3c_r16(plain->p + segs[i].off + 12) == cmd)
            at = i;
    if (at < 0)
        return false;
    vd3c_buf out = {};
    for (int i = 0; i < m; i++) {
        while (out.n % 8)
            vd3c_buf_byte(&out, 0);
        size_t start = out.n;
        const char *msg = plain->p + segs[i].off;
        if (i == at) {
            vd3c_buf_put(&out, msg, 64);
            vd3c_put32(out.p + start + 8, st);
            vd3c_buf_put(&out, body, bn);
        } else {
            vd3c_buf_put(&out, msg, segs[i].len);
        }
        (void)start;
    }
    // NextCommand of every message but the last: the distance to the next.
    size_t off = 0;
    for (int i = 0; i < m; i++) {
        size_t len = i == at ? 64 + bn : segs[i].len;
        size_t next = i + 1 < m ? ((off + len + 7) & ~(size_t)7) : 0;
        vd3c_put32(out.p + off + 20, i + 1 < m ? (uint32_t)(next - off) : 0u);
        off = next;
    }
    vd3c_buf_free(plain);
    *plain = out;
    return true;
}

// Every failure must leave a message.
inline void check_failure(int rc)
{
    if (rc < 0 && vdsmb3c_last_error()[0] == 0)
        __builtin_trap();
    if (rc < -11)
        __builtin_trap();
}

// ---- listing runs --------------------------------------------------------
// The input of the run in progress, and how many replies its hook took.
struct Input {
    const uint8_t *d = nullptr;
    size_t n = 0;
    int seen = 0;
};
inline Input &input()
{
    static Input in;
    return in;
}

// One listing run: a guest session on the fake tree (faults set after the
// tree is loaded, when given) lists media/Movies, or media/Album when bit 3
// of the first byte is set, with hook rewriting the replies. Every item
// must be a JSON object and every failure must leave a message.
inline int list_run(const uint8_t *data, size_t size, Hook hook, void (*faults)() = nullptr)
{
    input() = Input{data, size, 0};
    start_run(hook);
    if (faults)
        faults();
    if (vdsmb3c_connect("fake", 0, "", "", "") == 0) {
        int n = vdsmb3c_list("media", (size && (data[0] & 8)) ? "Album" : "Movies");
        check_failure(n);
        for (int i = 0; i < n; i++)
            if (vdsmb3c_item_json(i)[0] != '{')
                __builtin_trap();
        (void)vdsmb3c_list_json();
    }
    end_run();
    return 0;
}

} // namespace fz

// The deterministic random source (see rng_state above).
extern "C" ssize_t getrandom(void *buf, size_t n, unsigned int flags)
{
    (void)flags;
    uint8_t *p = (uint8_t *)buf;
    uint64_t &s = fz::rng_state();
    for (size_t i = 0; i < n; i++) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        p[i] = (uint8_t)(s >> 24);
    }
    return (ssize_t)n;
}
