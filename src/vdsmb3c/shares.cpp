/*
 * Share enumeration: srvsvc NetrShareEnumAll (MS-SRVS 3.1.4.8, opnum 15) at
 * information level 1, spoken as DCE/RPC over the IPC$ named pipe through
 * SMB2 IOCTL FSCTL_PIPE_TRANSCEIVE, the fragments after the first read
 * from the pipe within the bounds of one enumeration (below). The answer's
 * parser is a wire reader (vd3c_wire/srvsvc.cpp); this file keeps what the
 * share list holds. The negotiate validation runs on the first tree connect
 * of a session (vd3c_sess/validate.cpp).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "api.h"
#include "client.h"
#include "vd3c_sess/compound.h"

namespace {

constexpr unsigned kCtlPipeTransceive = 0x0011C017u;
constexpr unsigned kIoctlIsFsctl = 1u;
constexpr unsigned kMaxIoctlOut = 65536u;
constexpr size_t kIoctlReplyFixed = 48;
/* FILE_READ_DATA, FILE_WRITE_DATA, FILE_APPEND_DATA, FILE_READ_EA,
 * FILE_WRITE_EA, FILE_READ_ATTRIBUTES, FILE_WRITE_ATTRIBUTES, READ_CONTROL,
 * SYNCHRONIZE (MS-SMB2 2.2.13.1.1). */
constexpr unsigned kPipeAccess = 0x0012019Fu;

const uint8_t kSrvsvcUuid[16] = {0xc8, 0x4f, 0x32, 0x4b, 0x70, 0x16, 0xd3, 0x01,
                                 0x12, 0x78, 0x5a, 0x47, 0xbf, 0x6e, 0xe1, 0x88};
const uint8_t kNdrUuid[16] = {0x04, 0x5d, 0x88, 0x8a, 0xeb, 0x1c, 0xc9, 0x11,
                              0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60};

const char *const kNeverStored[] = {"IPC$", "ADMIN$", "C$", "print$"};

/* Keeps the calling thread's message across calls that may overwrite it. */
struct keep_msg {
    char text[512];
    keep_msg() { snprintf(text, sizeof text, "%s", vd3c_error()); }
    void restore() const { vd3c_set_error("%s", text); }
};

/* Status of a refused pipe request to a library code: never 0. */
int refused_code(uint32_t st, int def)
{
    int code = vd3c_st_map(st, def);
    return code != 0 ? code : VD3C_EPROTO;
}


/* ---- srvsvc pipe ------------------------------------------------------ */

/* The CREATE of the srvsvc pipe: its body, and the reading of its reply. */
int open_body(vd3c_buf *b)
{
    uint8_t name[16];
    int nlen = 0;
    if (vd3c_utf8_to_utf16le("srvsvc", name, (int)sizeof name, &nlen) != 0)
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    /* CreateOptions 0: a pipe; opened for reading and writing, since the
     * request is written to it (FSCTL_PIPE_TRANSCEIVE). */
    vd3c_create_body_access(b, name, nlen, 0, kPipeAccess);
    return b->oom ? vd3c_fail(VD3C_ENOMEM, "out of memory") : 0;
}

int open_reply(const vd3c_reply &r, unsigned long long fid[2])
{
    if (r.status != 0) {
        int code = refused_code(r.status, VD3C_ENOTFOUND);
        vd3c_set_error("OPEN srvsvc: %s (0x%08x)", vd3c_ntstatus_name(r.status), r.status);
        return code;
    }
    if (r.body_len < 80)
        return vd3c_fail(VD3C_EPROTO, "CREATE reply too short (%u bytes)", (unsigned)r.body_len);
    fid[0] = vd3c_r64(r.body + 64);
    fid[1] = vd3c_r64(r.body + 72);
    return 0;
}

int srvsvc_open(vd3c_session *ses, unsigned tid, unsigned long long fid[2])
{
    vd3c_buf b = {};
    int rc = open_body(&b);
    if (rc != 0) {
        vd3c_buf_free(&b);
        return rc;
    }
    vd3c_reply r;
    rc = vd3c_send_buf(ses, &b, SMB2_CREATE, tid, &r);
    if (rc != 0)
        return rc;
    return open_reply(r, fid);
}

/* The IOCTL FSCTL_PIPE_TRANSCEIVE that writes req to the pipe fid, and the
 * reading of its reply (the answer appended to rep). */
int transceive_body(vd3c_buf &b, const unsigned long long fid[2], const vd3c_buf *req)
{
    unsigned n = (unsigned)req->n;
    vd3c_w16(&b, 57);
    vd3c_w16(&b, 0);
    vd3c_w32(&b, kCtlPipeTransceive);
    vd3c_w64(&b, fid[0]);
    vd3c_w64(&b, fid[1]);
    vd3c_w32(&b, VD3C_HDR_LEN + 56);
    vd3c_w32(&b, n);
    vd3c_w32(&b, n);
    vd3c_w32(&b, VD3C_HDR_LEN + 56 + n);
    vd3c_w32(&b, 0);
    vd3c_w32(&b, kMaxIoctlOut - n);
    vd3c_w32(&b, kIoctlIsFsctl);
    vd3c_w32(&b, 0);
    vd3c_buf_put(&b, req->p, req->n);
    if (b.oom || req->oom)
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    return 0;
}

int transceive_reply(const vd3c_reply &r, unsigned n, vd3c_buf *rep)
{
    if (r.status != 0) {
        int code = refused_code(r.status, VD3C_EPROTO);
        vd3c_set_error("srvsvc: %s (0x%08x)", vd3c_ntstatus_name(r.status), r.status);
        return code;
    }
    if (r.body_len < kIoctlReplyFixed)
        return vd3c_fail(VD3C_EPROTO, "IOCTL reply too short (%u bytes)", (unsigned)r.body_len);
    unsigned ssz = vd3c_r16(r.body);
    if (ssz != 49)
        return vd3c_fail(VD3C_EPROTO, "IOCTL reply StructureSize %u", ssz);
    unsigned ooff = vd3c_r32(r.body + 32);
    unsigned ocnt = vd3c_r32(r.body + 36);
    if (ocnt == 0)
        return vd3c_fail(VD3C_EPROTO, "srvsvc replied no data");
    /* MaxOutputResponse bounds the answer (MS-SMB2 3.3.5.15). */
    if (ocnt > kMaxIoctlOut - n)
        return vd3c_fail(VD3C_EPROTO,
                         "srvsvc: the IOCTL answer of %u bytes is longer than the %u bytes "
                         "asked for",
                         ocnt, kMaxIoctlOut - n);
    if (ooff == 0 || ooff > r.frame_len || ocnt > r.frame_len - ooff)
        return vd3c_fail(VD3C_EPROTO, "srvsvc data lies outside the frame");
    const unsigned char *d = r.frame + ooff;
    if (vd3c_trace_on()) {
        vd3c_buf t = {};
        vd3c_buf_printf(&t, "[srvsvc] doff=%u dlen=%u:", ooff, ocnt);
        for (unsigned i = 0; i < ocnt; i++)
            vd3c_buf_printf(&t, " %02x", d[i]);
        vd3c_buf_byte(&t, '\n');
        if (!t.oom)
            vd3c_trace("%s", t.p);
        vd3c_buf_free(&t);
    }
    vd3c_buf_put(rep, d, ocnt);
    if (rep->oom)
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    return 0;
}

int srvsvc_transceive(vd3c_session *ses, unsigned tid, const unsigned long long fid[2],
                      const vd3c_buf *req, vd3c_buf *rep)
{
    vd3c_buf b = {};
    int rc = transceive_body(b, fid, req);
    if (rc != 0) {
        vd3c_buf_free(&b);
        return rc;
    }
    vd3c_reply r;
    rc = vd3c_frame_keep(ses, (const unsigned char *)b.p, b.n, SMB2_IOCTL, tid,
                         ses->s.session_id, 1, &r);
    vd3c_buf_free(&b);
    vd3c_trace("[srvsvc-tx] rc=%d status=0x%08x\n", rc, rc == 0 ? r.status : 0u);
    if (rc != 0)
        return rc;
    return transceive_reply(r, (unsigned)req->n, rep);
}

void srvsvc_build_bind(vd3c_buf *b)
{
    const uint8_t head[4] = {5, 0, 11, 0x03};
    vd3c_buf_put(b, head, 4);
    vd3c_w32(b, 0x00000010u); /* data representation 10 00 00 00 */
    vd3c_w16(b, 72);          /* frag_length */
    vd3c_w16(b, 0);           /* auth_length */
    vd3c_w32(b, 1);           /* call_id */
    vd3c_w16(b, 3344);        /* max_xmit_frag */
    vd3c_w16(b, 3344);        /* max_recv_frag */
    vd3c_w32(b, 0);           /* assoc_group_id */
    vd3c_buf_byte(b, 1);      /* context elements */
    vd3c_buf_byte(b, 0);
    vd3c_w16(b, 0);
    vd3c_w16(b, 0);           /* presentation context id */
    vd3c_buf_byte(b, 1);      /* transfer syntaxes */
    vd3c_buf_byte(b, 0);
    vd3c_buf_put(b, kSrvsvcUuid, 16);
    vd3c_w32(b, 3);           /* interface version 3.0 */
    vd3c_buf_put(b, kNdrUuid, 16);
    vd3c_w32(b, 2);
}

void srvsvc_build_request(vd3c_buf *b)
{
    const uint8_t head[4] = {5, 0, 0, 0x03};
    vd3c_buf_put(b, head, 4);
    vd3c_w32(b, 0x00000010u);
    vd3c_w16(b, 72);
    vd3c_w16(b, 0);
    vd3c_w32(b, 2);           /* call_id */
    vd3c_w32(b, 0x00200000u); /* alloc_hint */
    vd3c_w16(b, 0);           /* presentation context id */
    vd3c_w16(b, 15);          /* opnum: NetrShareEnumAll */
    vd3c_w32(b, 0x00020000u); /* server name referent */
    vd3c_w32(b, 1);           /* max count */
    vd3c_w32(b, 0);           /* offset */
    vd3c_w32(b, 1);           /* actual count */
    vd3c_w16(b, 0);           /* "" */
    vd3c_w16(b, 0);           /* padding */
    vd3c_w32(b, 1);           /* level */
    vd3c_w32(b, 1);           /* union switch */
    vd3c_w32(b, 0x00020000u); /* level-1 container referent */
    vd3c_w32(b, 0);           /* entries read */
    vd3c_w32(b, 0);           /* array pointer: NULL */
    vd3c_w32(b, 0xFFFFFFFFu); /* preferred maximum length */
    vd3c_w32(b, 0);           /* resume handle: NULL */
}

bool never_stored(const char *name)
{
    for (const char *s : kNeverStored)
        if (strcmp(name, s) == 0)
            return true;
    return false;
}

int parse_fail(void)
{
    return vd3c_fail(VD3C_EPROTO, "srvsvc reply is not a level-1 NetShareEnumAll");
}

/* Keeps a name of the answer in the session's share list: the
 * administrative shares are left out, and names past VD3C_MAX_SHARES. */
void keep_share(void *ctx, const char *name, unsigned type, const char *comment)
{
    vd3c_session *ses = (vd3c_session *)ctx;
    if (never_stored(name) || ses->s.n_shares >= VD3C_MAX_SHARES)
        return;
    memcpy(ses->s.share_names[ses->s.n_shares], name, strlen(name) + 1);
    ses->s.share_types[ses->s.n_shares] = type;
    snprintf(ses->s.share_comments[ses->s.n_shares], VD3C_SHARE_COMMENT_MAX + 1, "%s", comment);
    ses->s.n_shares++;
}

int srvsvc_parse_enum(vd3c_session *ses, const unsigned char *d, size_t n)
{
    return vd3c_srvsvc_parse_level1(d, n, keep_share, ses);
}

/* Bounds of the fragments one enumeration reads from the pipe (docs/security.md,
 * "Limits on what a server sends"). A level-1 entry takes at most about
 * 720 bytes of stub (a name of 80 characters, a remark of 256, MS-SRVS
 * 2.2.4.23), so 4 MiB holds more than 5 800 entries of the longest kind;
 * the fragments of a conforming server carry up to our max_recv_frag of
 * 3 344 bytes (MS-RPCE 2.2.2.6), so such an answer needs about 1 300 of
 * them. A server that needs more fragments, more READs or more time than
 * this is not sending a share list. */
constexpr size_t kMaxAnswer = 4u << 20;
constexpr unsigned kMaxFragments = 2048;
constexpr unsigned kMaxPipeReads = 4096;
/* A READ answered with BUFFER_OVERFLOW says more of the message is waiting
 * than the READ could take (MS-SMB2 3.3.5.12), so it fills the READ: one
 * that brings less than this (or than the READ's length, when shorter)
 * makes no progress. */
constexpr unsigned kMinOverflowData = 1024;

/* What one enumeration has spent on the pipe. */
struct pipe_budget {
    unsigned reads;
    unsigned fragments;
    long long deadline; /* vd3c_now_ms by which the last READ is sent */
    int limit_ms;
};

/* One SMB2 READ on the pipe, appending what arrives to out. A message
 * longer than the read gives BUFFER_OVERFLOW with the first part. */
int pipe_read(vd3c_session *ses, unsigned tid, const unsigned long long fid[2], vd3c_buf *out,
              pipe_budget *bud)
{
    if (bud->reads >= kMaxPipeReads)
        return vd3c_fail(VD3C_EPROTO,
                         "srvsvc: the server did not complete the share list within %u pipe "
                         "READs",
                         kMaxPipeReads);
    if (vd3c_now_ms() >= bud->deadline)
        return vd3c_fail(VD3C_EPROTO,
                         "srvsvc: the server did not complete the share list within %d ms "
                         "(%u pipe READs)",
                         bud->limit_ms, bud->reads);
    bud->reads++;
    unsigned want = kMaxIoctlOut;
    if (ses->conn.max_read && ses->conn.max_read < want)
        want = (unsigned)ses->conn.max_read;
    vd3c_buf b = {};
    vd3c_read_body(&b, fid, 0, want);
    vd3c_reply r;
    int rc = vd3c_send_buf(ses, &b, SMB2_READ, tid, &r);
    if (rc != 0)
        return rc;
    if (r.status != 0 && r.status != VD3C_ST_BUFFER_OVERFLOW) {
        int code = refused_code(r.status, VD3C_EPROTO);
        vd3c_set_error("srvsvc: %s (0x%08x)", vd3c_ntstatus_name(r.status), r.status);
        return code;
    }
    if (r.body_len < 16)
        return vd3c_fail(VD3C_EPROTO, "READ reply too short");
    unsigned doff = vd3c_r16(r.body + 2);
    unsigned dlen = vd3c_r32(r.body + 4);
    if (dlen == 0)
        return vd3c_fail(VD3C_EPROTO, "srvsvc replied no data");
    if (dlen > want)
        return vd3c_fail(VD3C_EPROTO,
                         "srvsvc: a pipe READ of %u bytes was answered with %u bytes", want,
                         dlen);
    if (doff == 0 || doff > r.frame_len || dlen > r.frame_len - doff)
        return vd3c_fail(VD3C_EPROTO, "READ reply data lies outside the frame");
    unsigned least = want < kMinOverflowData ? want : kMinOverflowData;
    if (r.status == VD3C_ST_BUFFER_OVERFLOW && dlen < least)
        return vd3c_fail(VD3C_EPROTO,
                         "srvsvc: the server answered a pipe READ of %u bytes with %u byte%s "
                         "and BUFFER_OVERFLOW: the share list makes no progress",
                         want, dlen, dlen == 1 ? "" : "s");
    vd3c_buf_put(out, r.frame + doff, dlen);
    return out->oom ? vd3c_fail(VD3C_ENOMEM, "out of memory") : 0;
}

constexpr size_t kRpcResponseHeader = 24; /* with alloc_hint, context id, cancel count */
constexpr unsigned kPfcLast = 0x02;

/* A response of more than one fragment (MS-RPCE 2.2.2.6; Samba splits at
 * the max_recv_frag of the bind): the first fragment comes back in the
 * transceive, the others are read from the pipe, within the bounds above
 * (the time bound is twice the call's time-out, counted from the first
 * fragment). The stub data of all of them, behind one response header,
 * replaces *data. A single complete fragment, and anything that is not a
 * fragmented response, is left as it is for the parser to judge. */
int srvsvc_reassemble(vd3c_session *ses, unsigned tid, const unsigned long long fid[2],
                      vd3c_buf *data)
{
    const unsigned char *d = (const unsigned char *)data->p;
    if (data->n < kRpcResponseHeader || d[2] != 2)
        return 0;
    size_t flen = vd3c_r16(d + 8);
    if ((d[3] & kPfcLast) || flen < kRpcResponseHeader || flen > data->n)
        return 0;

    pipe_budget bud = {};
    bud.limit_ms = 2 * (ses->set.timeout_ms > 0 ? ses->set.timeout_ms : 30000);
    bud.deadline = vd3c_now_ms() + bud.limit_ms;
    vd3c_buf stream = {};
    vd3c_buf whole = {};
    vd3c_buf_put(&whole, d, kRpcResponseHeader);
    vd3c_buf_put(&stream, d, data->n);
    size_t pos = 0;
    int rc = 0;
    for (;;) {
        if (stream.oom || whole.oom) {
            rc = vd3c_fail(VD3C_ENOMEM, "out of memory");
            break;
        }
        if (whole.n - kRpcResponseHeader > kMaxAnswer || stream.n > 2 * kMaxAnswer) {
            rc = vd3c_fail(VD3C_ELIMIT, "srvsvc answer larger than %u bytes", (unsigned)kMaxAnswer);
            break;
        }
        const unsigned char *f = (const unsigned char *)stream.p + pos;
        size_t have = stream.n - pos;
        if (have < kRpcResponseHeader) {
            rc = pipe_read(ses, tid, fid, &stream, &bud);
            if (rc != 0)
                break;
            continue;
        }
        size_t fl = vd3c_r16(f + 8);
        size_t al = vd3c_r16(f + 10);
        if (f[2] != 2 || fl < kRpcResponseHeader || (al && al + 8 > fl - kRpcResponseHeader)) {
            rc = parse_fail();
            break;
        }
        if (have < fl) {
            rc = pipe_read(ses, tid, fid, &stream, &bud);
            if (rc != 0)
                break;
            continue;
        }
        if (++bud.fragments > kMaxFragments) {
            rc = vd3c_fail(VD3C_EPROTO,
                           "srvsvc: the server did not complete the share list within %u "
                           "fragments",
                           kMaxFragments);
            break;
        }
        size_t stub = fl - kRpcResponseHeader - (al ? al + 8 : 0);
        vd3c_buf_put(&whole, f + kRpcResponseHeader, stub);
        unsigned flags = f[3];
        pos += fl;
        if (flags & kPfcLast)
            break;
    }
    vd3c_buf_free(&stream);
    if (rc == 0 && whole.oom)
        rc = vd3c_fail(VD3C_ENOMEM, "out of memory");
    if (rc != 0) {
        vd3c_buf_free(&whole);
        return rc;
    }
    vd3c_trace("[srvsvc] reassembled %zu bytes of stub data from %u fragments, %u READs\n",
               whole.n - kRpcResponseHeader, bud.fragments, bud.reads);
    vd3c_buf_free(data);
    *data = whole;
    return 0;
}

/* Opens the pipe and binds to srvsvc in one related compound (MS-SMB2
 * 3.2.4.1.4): the CREATE, then the bind's IOCTL on FileId
 * 0xFFFFFFFFFFFFFFFF. The bind is the chain's last request, the one a
 * server may answer async (Samba cancels any other that would go async,
 * MS-SMB2 3.3.5.2.7 note); the enumeration's own request follows alone, as
 * its answer may need READs on the pipe. *opened says whether the pipe is
 * to be closed. 0 or a negative code. */
int srvsvc_open_bind(vd3c_session *ses, unsigned tid, unsigned long long fid[2], int *opened)
{
    static const unsigned long long kRelated[2] = {VD3C_FILEID_RELATED, VD3C_FILEID_RELATED};
    *opened = 0;
    vd3c_buf bodies[2] = {};
    vd3c_buf bind = {};
    srvsvc_build_bind(&bind);
    int rc = open_body(&bodies[0]);
    if (rc == 0)
        rc = transceive_body(bodies[1], kRelated, &bind);
    vd3c_cpart parts[2];
    memset(parts, 0, sizeof parts);
    for (int i = 0; i < 2; i++) {
        parts[i].cmd = i == 0 ? SMB2_CREATE : SMB2_IOCTL;
        parts[i].body = (const unsigned char *)bodies[i].p;
        parts[i].blen = bodies[i].n;
        parts[i].related = i;
    }
    if (rc == 0)
        rc = vd3c_compound_run(ses, tid, parts, 2);
    if (rc == 0)
        rc = open_reply(parts[0].r, fid);
    if (rc == 0) {
        *opened = 1;
        vd3c_buf ack = {};
        rc = transceive_reply(parts[1].r, (unsigned)bind.n, &ack);
        vd3c_buf_free(&ack);
    }
    vd3c_compound_free(parts, 2);
    vd3c_buf_free(&bodies[0]);
    vd3c_buf_free(&bodies[1]);
    vd3c_buf_free(&bind);
    return rc;
}

/* Binds to srvsvc on an open pipe. */
int srvsvc_bind(vd3c_session *ses, unsigned tid, const unsigned long long fid[2])
{
    vd3c_buf req = {};
    vd3c_buf rep = {};
    srvsvc_build_bind(&req);
    int rc = srvsvc_transceive(ses, tid, fid, &req, &rep);
    vd3c_buf_free(&req);
    vd3c_buf_free(&rep);
    return rc;
}

/* Enumerates and parses on a bound pipe. */
int srvsvc_share_enum(vd3c_session *ses, unsigned tid, const unsigned long long fid[2])
{
    vd3c_buf req = {};
    vd3c_buf rep = {};
    int rc = 0;

    srvsvc_build_request(&req);
    if (req.oom) {
        vd3c_buf_free(&req);
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    }
    if (vd3c_trace_on()) {
        /* One line, as every trace line: a bracketed tag first. */
        char head[2 * 24 + 1] = "";
        for (size_t i = 0; i < req.n && i < 24; i++)
            snprintf(head + 2 * i, 3, "%02x", (unsigned char)req.p[i]);
        vd3c_trace("[req-built] n=%zu head=%s\n", req.n, head);
    }
    rc = srvsvc_transceive(ses, tid, fid, &req, &rep);
    vd3c_buf_free(&req);
    if (rc == 0)
        rc = srvsvc_reassemble(ses, tid, fid, &rep);
    if (rc == 0)
        rc = srvsvc_parse_enum(ses, (const unsigned char *)rep.p, rep.n);
    vd3c_buf_free(&rep);
    return rc;
}

} /* namespace */

int vd3c_srvsvc_parse_enum(vd3c_session *ses, const unsigned char *d, size_t n)
{
    return srvsvc_parse_enum(ses, d, n);
}

extern "C" {

int vd3c_shares_once(vd3c_session *ses)
{
    int rc = connected(ses);
    if (rc != 0)
        return rc;
    ses->s.n_shares = 0;
    unsigned tid = 0;

    ses->s.n_shares = 0;
    rc = vd3c_tree_find_or_connect(ses, "IPC$", &tid);
    if (rc != 0) {
        /* The refusal is IPC$'s, not that of the share the caller may go on
         * to (a server under "restrict anonymous = 2" refuses a guest IPC$
         * and serves its shares): name it. */
        static const char kBare[] = "TREE_CONNECT: ";
        keep_msg m;
        if (strncmp(m.text, kBare, sizeof kBare - 1) == 0)
            vd3c_set_error("TREE_CONNECT IPC$ (the share list's pipe share): %s",
                           m.text + sizeof kBare - 1);
        return fail(ses, rc);
    }
    ses->s.ipc_tid = tid;

    unsigned long long fid[2] = {0, 0};
    int opened = 0;
    /* Two credits: the pipe is opened and bound in one round trip. */
    if (vd3c_credits_free(ses) >= 2) {
        rc = srvsvc_open_bind(ses, tid, fid, &opened);
    } else {
        rc = srvsvc_open(ses, tid, fid);
        opened = rc == 0;
        if (rc == 0)
            rc = srvsvc_bind(ses, tid, fid);
    }
    if (rc != 0 && !opened)
        return fail(ses, rc);
    if (rc == 0)
        rc = srvsvc_share_enum(ses, tid, fid);
    if (rc != 0) {
        /* Close the pipe but report the enumeration's own failure. */
        keep_msg m;
        (void)vd3c_do_close(ses, tid, fid);
        m.restore();
        return fail(ses, rc);
    }
    rc = vd3c_do_close(ses, tid, fid);
    if (rc != 0)
        return fail(ses, rc);
    return ses->s.n_shares;
}

VDSMB3C_API const char *vdsmb3c_share_name(int i)
{
    vd3c_call call;
    if (call.rc)
        return "";
    vd3c_session *const ses = call.ses;
    vd3c_lazy_init(ses);
    if (i < 0 || i >= ses->s.n_shares)
        return "";
    return ses->s.share_names[i];
}

VDSMB3C_API int vdsmb3c_share_get(int i, vdsmb3c_share *out)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    vd3c_session *const ses = call.ses;
    vd3c_lazy_init(ses);
    if (!out || out->size < sizeof(vdsmb3c_share))
        return fail(ses, vd3c_fail(VD3C_EINVAL, "share record: NULL or its size too small"));
    if (i < 0 || i >= ses->s.n_shares)
        return fail(ses, vd3c_fail(VD3C_EINVAL, "share %d: the last enumeration listed %d", i,
                                   ses->s.n_shares));
    out->size = sizeof(vdsmb3c_share);
    out->name = ses->s.share_names[i];
    out->type = ses->s.share_types[i];
    out->comment = ses->s.share_comments[i];
    return 0;
}

} /* extern "C" */
