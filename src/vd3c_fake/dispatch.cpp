/*
 * Fake server: the frame dispatcher.
 *
 * One request frame in (an SMB2 message or a TRANSFORM_HEADER message, no
 * NetBIOS header), at most one NetBIOS-framed reply out. The dispatcher
 * unwraps encrypted requests, enforces the session's encryption and signing
 * rules (MS-SMB2 3.3.5.2.1.1, 3.3.5.2.4), hands the request to its command
 * handler, builds the error reply when the handler produced nothing, and
 * signs and encrypts the reply.
 */
#include <stdlib.h>
#include <string.h>

#include "fake.h"
#include "vd3c_util/alloc.h"

namespace vd3c_fake {

void build_hdr(vd3c_buf *b, unsigned cmd, unsigned status, unsigned tid, unsigned long long sid,
               unsigned long long mid)
{
    static const unsigned char k_proto[4] = {0xFE, 'S', 'M', 'B'};
    vd3c_buf_put(b, k_proto, 4);
    vd3c_w16(b, 64);     /* StructureSize */
    vd3c_w16(b, 0);      /* CreditCharge */
    vd3c_w32(b, status); /* Status */
    vd3c_w16(b, cmd);    /* Command */
    vd3c_w16(b, 1);      /* CreditResponse */
    vd3c_w32(b, VD3C_FLAG_SERVER_TO_REDIR);
    vd3c_w32(b, 0); /* NextCommand */
    vd3c_w64(b, mid);
    vd3c_w32(b, 0); /* Reserved (ProcessId) */
    vd3c_w32(b, tid);
    vd3c_w64(b, sid);
    static const unsigned char k_zero[16] = {0};
    vd3c_buf_put(b, k_zero, 16); /* Signature */
}

namespace {

enum BodyKind { BODY_NONE, BODY_SHORT, BODY_SESS, BODY_CREATE, BODY_DIR_END };

struct hdrinfo {
    unsigned cmd;
    unsigned tid;
    unsigned long long sid;
    unsigned long long mid;
};

void put_body(vd3c_buf *b, BodyKind k)
{
    switch (k) {
    case BODY_NONE:
        break;
    case BODY_SHORT:
        vd3c_w16(b, 4);
        vd3c_w16(b, 0);
        break;
    case BODY_SESS:
        vd3c_w16(b, 9);
        vd3c_w16(b, 0);
        vd3c_w16(b, 0);
        vd3c_w16(b, 0);
        break;
    case BODY_CREATE: {
        static const unsigned char z[84] = {0};
        vd3c_w16(b, 9);
        vd3c_w16(b, 0);
        vd3c_buf_put(b, z, sizeof(z));
        break;
    }
    case BODY_DIR_END:
        vd3c_w16(b, 9);
        vd3c_w16(b, 72);
        vd3c_w32(b, 0);
        vd3c_w32(b, 0);
        break;
    }
}

/* Replaces the buffer's contents by an error reply. */
void error_reply(vd3c_buf *b, const hdrinfo &h, unsigned status, BodyKind k)
{
    b->n = 0;
    if (b->p)
        b->p[0] = 0;
    build_hdr(b, h.cmd, status, h.tid, h.sid, h.mid);
    put_body(b, k);
}

/* Appends the four-byte NetBIOS session header and the message. */
void put_nbss(vd3c_buf *out, const void *msg, size_t n)
{
    if (!msg || n == 0 || n > 0xFFFFFFu)
        return;
    unsigned char nb[4] = {0, (unsigned char)(n >> 16), (unsigned char)(n >> 8),
                           (unsigned char)n};
    vd3c_buf_put(out, nb, 4);
    vd3c_buf_put(out, msg, n);
}

bool is_neg_or_setup(unsigned cmd) { return cmd == SMB2_NEGOTIATE || cmd == SMB2_SESSION_SETUP; }

constexpr unsigned long long kDefaultMaxCredits = 512;

/* Credits (MS-SMB2 3.3.1.2): books the MessageIds the request consumes and
 * works out the grant of its reply into *grant. false when F.max_credits is
 * set and the request lies outside the granted range or is charged too
 * little. */
bool take_credits(const unsigned char *in, size_t n, const hdrinfo &h, unsigned *grant)
{
    unsigned charge = vd3c_r16(in + 6);
    unsigned ask = vd3c_r16(in + 14);
    unsigned long long cost = charge ? charge : 1;
    /* A connection begins with MessageId 0 and one credit. */
    if (h.cmd == SMB2_NEGOTIATE && h.mid == 0) {
        st.cr_next = 0;
        st.cr_end = 1;
    }
    bool ok = true;
    if (F.max_credits > 0) {
        if (h.mid < st.cr_next || h.mid + cost > st.cr_end)
            ok = false;
        if (h.cmd == SMB2_READ && n >= VD3C_HDR_LEN + 8) {
            unsigned long long len = vd3c_r32(in + VD3C_HDR_LEN + 4);
            if (len > 65536 && cost * 65536 < len)
                ok = false;
        }
        if (!ok)
            vd3c_trace("[fake-credit] refused mid=%llu charge=%u window=%llu..%llu\n", h.mid,
                       charge, (unsigned long long)st.cr_next, (unsigned long long)st.cr_end);
    }
    if (h.mid + cost > st.cr_next)
        st.cr_next = h.mid + cost;
    unsigned long long held = st.cr_end > st.cr_next ? st.cr_end - st.cr_next : 0;
    unsigned long long limit = F.max_credits > 0 ? (unsigned long long)F.max_credits
                                                 : kDefaultMaxCredits;
    unsigned long long g = ask ? ask : 1;
    if (held + g > limit)
        g = limit > held ? limit - held : 0;
    if (held + g == 0)
        g = 1;
    *grant = (unsigned)g;
    return ok;
}

/* Writes the grant into a reply about to leave and books it. */
void give_credits(vd3c_buf *rep, unsigned grant)
{
    if (rep->oom || rep->n < VD3C_HDR_LEN)
        return;
    vd3c_put16(rep->p + 14, grant);
    st.cr_end += grant;
}

void handle_plain(const unsigned char *in, size_t n, vd3c_buf *out);

void handle_transform(const unsigned char *in, size_t n, vd3c_buf *out)
{
    /* Nested transform messages are not unwrapped again: one level is all
     * MS-SMB2 knows, and unbounded nesting would recurse without limit. */
    if (!st.have_session || st.decrypting)
        return;
    unsigned char *copy = (unsigned char *)vd3c_malloc(n);
    if (!copy)
        return;
    memcpy(copy, in, n);
    unsigned char *body = nullptr;
    size_t bn = 0;
    long long got = vd3c_decrypt_frame_cipher(copy, n, st.cipher_algo, st.cipher_key_in,
                                              vd3c_cipher_key_len(st.cipher_algo), st.session_id, &body,
                                              &bn);
    if (got >= 0 && body) {
        st.saw_encrypted = 1;
        st.decrypting = 1;
        handle_plain(body, bn, out);
        st.decrypting = 0;
    }
    vd3c_wipe(copy, n);
    free(copy);
}

/* The server's preauthentication hashes (MS-SMB2 3.3.5.4, 3.3.5.5): a
 * NEGOTIATE starts the connection's afresh over the request and its reply;
 * the first SESSION_SETUP of a logon starts the session's from the
 * connection's, and every request of the logon and every reply but the
 * last extend it. */
void preauth_request(unsigned cmd, const unsigned char *in, size_t n)
{
    if (cmd == SMB2_NEGOTIATE) {
        vd3c_wipe(&st.preauth, sizeof st.preauth);
        vd3c_preauth_update(&st.preauth, in, n);
    } else if (cmd == SMB2_SESSION_SETUP) {
        if (!st.spnego_leg)
            st.sess_preauth = st.preauth;
        vd3c_preauth_update(&st.sess_preauth, in, n);
    }
}

void preauth_reply(unsigned cmd, const vd3c_buf &rep)
{
    const unsigned char *p = (const unsigned char *)rep.p;
    if (cmd == SMB2_NEGOTIATE)
        vd3c_preauth_update(&st.preauth, p, rep.n);
    else if (cmd == SMB2_SESSION_SETUP && vd3c_r32(p + 8) == VD3C_ST_MORE_PROCESSING_REQUIRED)
        vd3c_preauth_update(&st.sess_preauth, p, rep.n);
}

/* One request message answered into rep (header, body, credits granted;
 * not yet signed or sealed). false when no reply is due. *protect says
 * whether the reply goes out under the session's signing and encryption
 * rules (an early refusal goes out as it is); *cmd and *req_signed are the
 * request's. */
bool answer(const unsigned char *in, size_t n, vd3c_buf &rep, bool *protect, unsigned *cmd,
            bool *req_signed_out)
{
    *protect = false;
    if (n < VD3C_HDR_LEN || in[0] != 0xFE || in[1] != 'S' || in[2] != 'M' || in[3] != 'B')
        return false;
    hdrinfo h;
    h.cmd = vd3c_r16(in + 12);
    h.tid = vd3c_r32(in + 36);
    h.sid = vd3c_r64(in + 40);
    h.mid = vd3c_r64(in + 24);
    uint32_t flags = vd3c_r32(in + 16);
    if (h.cmd < FK_NCMD)
        F.counts[h.cmd]++;
    /* MS-SMB2 3.3.5.16: a CANCEL takes no credit and gets no reply; this
     * server answers every request at once, so there is never anything
     * left to cancel. */
    *cmd = h.cmd;
    if (h.cmd == SMB2_CANCEL)
        return false;
    unsigned grant = 1;
    const bool credits_ok = take_credits(in, n, h, &grant);

    if (!credits_ok) {
        error_reply(&rep, h, VD3C_ST_INVALID_PARAMETER, BODY_SHORT);
        give_credits(&rep, grant);
        return !rep.oom;
    }

    /* Encryption requirement (MS-SMB2 3.3.5.2.9): a session that demands
     * encryption refuses plain requests. */
    if (!st.saw_encrypted && st.have_session && (st.encrypt_on || F.require_encrypt) &&
        !is_neg_or_setup(h.cmd)) {
        error_reply(&rep, h, VD3C_ST_ACCESS_DENIED, BODY_SHORT);
        give_credits(&rep, grant);
        return !rep.oom;
    }

    /* Signature check (MS-SMB2 3.3.5.2.4): a signed request must carry a
     * valid signature, and a session that demands signing refuses unsigned
     * requests. Encrypted requests are authenticated by their cipher. */
    const bool req_signed = (flags & VD3C_FLAG_SIGNED) != 0;
    *req_signed_out = req_signed;
    if (st.have_session && !st.saw_encrypted && !is_neg_or_setup(h.cmd) &&
        (req_signed || st.signing_on)) {
        bool ok = req_signed && vd3c_verify_frame(vd3c_sign_kind(st.dialect, st.sign_algo), in, n,
                                                  st.signing_key) == 1;
        if (!ok) {
            error_reply(&rep, h, VD3C_ST_ACCESS_DENIED, BODY_SHORT);
            give_credits(&rep, grant);
            /* Signed with the session's key, as Samba answers it: the
             * client can tell that it is its own key that is wrong. */
            if (req_signed && !rep.oom && rep.n >= VD3C_HDR_LEN)
                vd3c_sign_frame(vd3c_sign_kind(st.dialect, st.sign_algo), st.signing_key,
                                (unsigned char *)rep.p, rep.n);
            return !rep.oom;
        }
    }

    rq r = {in, n, VD3C_HDR_LEN, 0};
    st.cur_tid = h.tid;
    preauth_request(h.cmd, in, n);

    if (h.cmd == SMB2_WRITE || h.cmd == SMB2_LOCK) {
        F.writes_attempted++;
        error_reply(&rep, h, VD3C_ST_NOT_SUPPORTED, BODY_SHORT);
    } else {
        build_hdr(&rep, h.cmd, 0, h.tid, h.sid, h.mid);
        const size_t base = rep.n;
        bool needs_session = h.cmd == SMB2_LOGOFF || h.cmd == SMB2_TREE_CONNECT ||
                             h.cmd == SMB2_CREATE || h.cmd == SMB2_CLOSE ||
                             h.cmd == SMB2_READ || h.cmd == SMB2_QUERY_DIRECTORY ||
                             h.cmd == SMB2_QUERY_INFO;
        /* MS-SMB2 3.3.5.2.9: the session is looked up by the header's
         * SessionId; another identifier names no session. */
        if (needs_session && (!st.have_session || h.sid != st.session_id)) {
            error_reply(&rep, h, VD3C_ST_USER_SESSION_DELETED, BODY_NONE);
            if (h.cmd == SMB2_TREE_CONNECT && rep.n >= VD3C_HDR_LEN)
                vd3c_put32(rep.p + 36, st.tid);
        } else {
            switch (h.cmd) {
            case SMB2_NEGOTIATE:
                f_negotiate(&r, &rep);
                if (rep.n == base)
                    error_reply(&rep, h, VD3C_ST_NOT_SUPPORTED, BODY_SHORT);
                break;
            case SMB2_SESSION_SETUP: {
                unsigned status = f_session_setup(&r, &rep);
                if (rep.n == base)
                    error_reply(&rep, h, status, BODY_SESS);
                if (rep.n >= VD3C_HDR_LEN) {
                    if (st.session_id)
                        vd3c_put64(rep.p + 40, st.session_id);
                    vd3c_put32(rep.p + 8, status);
                }
                break;
            }
            case SMB2_LOGOFF:
                f_logoff(&rep);
                break;
            case SMB2_TREE_CONNECT:
                f_tree_connect(&r, &rep, nullptr);
                if (rep.n == base)
                    error_reply(&rep, h, VD3C_ST_OBJECT_NAME_NOT_FOUND, BODY_NONE);
                if (rep.n >= VD3C_HDR_LEN)
                    vd3c_put32(rep.p + 36, st.tid);
                break;
            case SMB2_TREE_DISCONNECT:
            case SMB2_ECHO:
                put_body(&rep, BODY_SHORT);
                break;
            case SMB2_CREATE:
            {
                unsigned why = f_create(&r, &rep, nullptr);
                if (rep.n == base)
                    error_reply(&rep, h, why ? why : VD3C_ST_OBJECT_NAME_NOT_FOUND, BODY_CREATE);
            }
                break;
            case SMB2_CLOSE:
                f_close(&r, &rep);
                if (rep.n == base)
                    error_reply(&rep, h, VD3C_ST_INVALID_PARAMETER, BODY_NONE);
                break;
            case SMB2_READ:
                if (uint32_t st = f_read(&r, &rep))
                    error_reply(&rep, h, st, BODY_NONE);
                else if (rep.n == base)
                    error_reply(&rep, h, VD3C_ST_INVALID_PARAMETER, BODY_NONE);
                break;
            case SMB2_QUERY_INFO:
                if (uint32_t st = f_query_info(&r, &rep))
                    error_reply(&rep, h, st, BODY_NONE);
                break;
            case SMB2_IOCTL:
                if (!f_ioctl(&r, &rep))
                    return false;
                break;
            case SMB2_QUERY_DIRECTORY: {
                int no_more = 0;
                f_query_directory(&r, &rep, &no_more);
                if (no_more)
                    error_reply(&rep, h, VD3C_ST_NO_MORE_FILES, BODY_DIR_END);
                else if (rep.n == base)
                    error_reply(&rep, h, VD3C_ST_INVALID_PARAMETER, BODY_NONE);
                break;
            }
            default:
                error_reply(&rep, h, VD3C_ST_NOT_SUPPORTED, BODY_SHORT);
                break;
            }
        }
    }

    if (rep.oom || rep.n < VD3C_HDR_LEN)
        return false;
    give_credits(&rep, grant);
    preauth_reply(h.cmd, rep);
    *protect = true;
    return true;
}

/* Signs a reply message (rep[0..n), its padding included) as the rules
 * say: on a session that demands signing and whenever the request was
 * signed (MS-SMB2 3.3.4.1.1), judged after the handler ran (the reply to a
 * LOGOFF is not signed); the reply that completes a logon with a key is
 * signed, as Samba does on every dialect (MS-SMB2 3.3.5.5.3 demands it
 * whenever either end requires signing, and the client always asks to), so
 * that the client can check that both ends derived the same keys. */
void sign_reply(unsigned char *rep, size_t n, unsigned cmd, bool req_signed)
{
    if ((st.signing_on || req_signed) && st.have_session && !is_neg_or_setup(cmd))
        vd3c_sign_frame(vd3c_sign_kind(st.dialect, st.sign_algo), st.signing_key, rep, n);
    if (cmd == SMB2_SESSION_SETUP && st.have_session && !fk_keyless() && vd3c_r32(rep + 8) == 0)
        vd3c_sign_frame(vd3c_sign_kind(st.dialect, st.sign_algo), st.signing_key, rep, n);
}

/* Sends a reply message or chain, sealed when the session's rules say. */
void put_reply(vd3c_buf *out, const vd3c_buf &rep, unsigned cmd, bool protect)
{
    bool encrypt = protect && !is_neg_or_setup(cmd) && st.have_session &&
                   st.cipher_algo != VD3C_CIPHER_NONE &&
                   (st.saw_encrypted || st.tree_encrypt || st.encrypt_on || F.encrypt_replies);
    if (encrypt) {
        vd3c_buf tf = {};
        if (vd3c_encrypt_frame_cipher(st.cipher_algo, st.cipher_key_out,
                                      vd3c_cipher_key_len(st.cipher_algo), st.session_id,
                                      (unsigned char *)rep.p, rep.n, &tf) == 0 &&
            !tf.oom)
            put_nbss(out, tf.p, tf.n);
        vd3c_buf_free(&tf);
    } else {
        put_nbss(out, rep.p, rep.n);
    }
}

/* The FileId field of a request that names one (MS-SMB2 2.2.14, 2.2.15,
 * 2.2.19, 2.2.31, 2.2.33, 2.2.37), at its offset in the message; 0 none. */
size_t fileid_at(unsigned cmd)
{
    switch (cmd) {
    case SMB2_CLOSE:
    case SMB2_IOCTL:
    case SMB2_QUERY_DIRECTORY:
        return VD3C_HDR_LEN + 8;
    case SMB2_READ:
    case SMB2_WRITE:
        return VD3C_HDR_LEN + 16;
    case SMB2_QUERY_INFO:
        return VD3C_HDR_LEN + 24;
    default:
        return 0;
    }
}

/* A compound request (MS-SMB2 3.3.5.2.7): each message answered in order,
 * a related one with the FileId of the one before it and, when that one
 * failed, with its status; the replies chained with NextCommand on 8-byte
 * boundaries, each signed over its own padded length, the chain sealed as
 * one message. A chain whose offsets do not hold gets no reply. */
void handle_chain(const unsigned char *in, size_t n, vd3c_buf *out)
{
    vd3c_seg segs[VD3C_CHAIN_MAX];
    int m = vd3c_chain_split(in, n, segs, VD3C_CHAIN_MAX, nullptr, 0);
    if (m < 1)
        return;
    vd3c_buf chain = {};
    size_t offs[VD3C_CHAIN_MAX];
    unsigned cmds[VD3C_CHAIN_MAX];
    bool sig[VD3C_CHAIN_MAX];
    bool prot[VD3C_CHAIN_MAX];
    int k = 0;
    bool protect_all = true;
    unsigned prev_status = 0;
    st.chain_fid = 0;
    for (int i = 0; i < m; i++) {
        const unsigned char *msg = in + segs[i].off;
        size_t len = segs[i].len;
        bool related = i > 0 && (vd3c_r32(msg + 16) & VD3C_FLAG_RELATED) != 0;
        unsigned cmd = vd3c_r16(msg + 12);
        size_t fo = fileid_at(cmd);
        vd3c_buf rep = {};
        bool protect = false, req_signed = (vd3c_r32(msg + 16) & VD3C_FLAG_SIGNED) != 0;
        bool have;
        if (related && prev_status != 0 && prev_status != VD3C_ST_NO_MORE_FILES) {
            hdrinfo h = {cmd, vd3c_r32(msg + 36), vd3c_r64(msg + 40), vd3c_r64(msg + 24)};
            unsigned grant = 1;
            take_credits(msg, len, h, &grant);
            if (cmd < FK_NCMD)
                F.counts[cmd]++;
            error_reply(&rep, h, prev_status, BODY_SHORT);
            give_credits(&rep, grant);
            protect = true;
            have = !rep.oom;
        } else {
            if (!related)
                st.chain_fid = fo && len >= fo + 8 ? vd3c_r64(msg + fo) : 0;
            st.in_related = related ? 1 : 0;
            have = answer(msg, len, rep, &protect, &cmd, &req_signed);
            st.in_related = 0;
        }
        if (!have) {
            vd3c_buf_free(&rep);
            continue;
        }
        unsigned status = vd3c_r32(rep.p + 8);
        if (cmd == SMB2_CREATE && status == 0 && rep.n >= VD3C_HDR_LEN + 72)
            st.chain_fid = vd3c_r64(rep.p + VD3C_HDR_LEN + 64);
        prev_status = status;
        protect_all = protect_all && protect;
        while (chain.n % 8 && !chain.oom)
            vd3c_buf_byte(&chain, 0);
        if (k > 0 && !chain.oom)
            vd3c_put32(chain.p + offs[k - 1] + 20, (unsigned)(chain.n - offs[k - 1]));
        offs[k] = chain.n;
        cmds[k] = cmd;
        sig[k] = req_signed;
        prot[k] = protect;
        vd3c_buf_put(&chain, rep.p, rep.n);
        vd3c_buf_free(&rep);
        k++;
    }
    st.chain_fid = 0;
    if (k == 0 || chain.oom) {
        vd3c_buf_free(&chain);
        return;
    }
    for (int i = 0; i < k; i++) {
        size_t end = i + 1 < k ? offs[i + 1] : chain.n;
        if (prot[i])
            sign_reply((unsigned char *)chain.p + offs[i], end - offs[i], cmds[i], sig[i]);
    }
    put_reply(out, chain, cmds[0], protect_all);
    vd3c_buf_free(&chain);
}

void handle_plain(const unsigned char *in, size_t n, vd3c_buf *out)
{
    if (n >= VD3C_HDR_LEN && vd3c_r32(in + 20) != 0) {
        handle_chain(in, n, out);
        return;
    }
    vd3c_buf rep = {};
    bool protect = false, req_signed = false;
    unsigned cmd = 0;
    if (answer(in, n, rep, &protect, &cmd, &req_signed)) {
        if (protect)
            sign_reply((unsigned char *)rep.p, rep.n, cmd, req_signed);
        put_reply(out, rep, cmd, protect);
    }
    vd3c_buf_free(&rep);
}

} // namespace

} // namespace vd3c_fake

using namespace vd3c_fake;

namespace {

void handle_frame_locked(const unsigned char *in, size_t n, vd3c_buf *out)
{
    if (!st.decrypting)
        st.saw_encrypted = 0;
    if (!F.loaded || !out || (!in && n))
        return;
    if (F.garbage > 0) {
        F.garbage--;
        vd3c_buf_put(out, "garbage", 7);
        return;
    }
    if (!in)
        return;
    if (n >= 4 && in[0] == 0xFD && in[1] == 'S' && in[2] == 'M' && in[3] == 'B') {
        handle_transform(in, n, out);
        st.saw_encrypted = 0;
        return;
    }
    handle_plain(in, n, out);
}

} // namespace

extern "C" {

void vd3c_fake_handle_frame(vd3c_fake_conn *c, const unsigned char *in, size_t n, vd3c_buf *out,
                            const char *client_ip)
{
    (void)client_ip;
    if (!c)
        return;
    fk_lock();
    fk_enter(c);
    handle_frame_locked(in, n, out);
    fk_unlock();
}

} // extern "C"
