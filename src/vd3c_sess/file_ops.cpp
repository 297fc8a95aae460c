/*
 * CREATE (open an existing file or directory for reading), READ and CLOSE,
 * and the FILETIME conversion shared with the directory listing.
 */
#include <string.h>

#include "inflight.h"
#include "vdsmb3c_internal.h"

namespace {

constexpr unsigned kDesiredRead = 0x00120089u; /* read data/EA/attributes, read control, sync */
/* What a listing needs of a folder and no more (MS-SMB2 2.2.13.1.2:
 * FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE), as Windows
 * opens one: an ACL that allows listing but not reading extended attributes
 * or the security descriptor still lets it be listed. */
constexpr unsigned kDesiredList = 0x00100081u;
constexpr unsigned kShareAll = 7u;            /* read, write, delete */
constexpr unsigned kOpenExisting = 1u;        /* FILE_OPEN */
/* MS-SMB2 2.2.13: Impersonation, what Windows clients send; servers may
 * refuse Anonymous for named pipes. */
constexpr unsigned kImpersonation = 2u;
constexpr unsigned kDirectoryFile = 0x00000001u;
constexpr unsigned kNonDirectoryFile = 0x00000040u;
constexpr int kCreateFixedReply = 88;
constexpr int kMaxReadChunk = 65536;

/* CREATE status to library code. A file opened with FILE_NON_DIRECTORY_FILE
 * that turns out to be a folder is "not found" for a caller that wanted a
 * file, whatever default the general table would give. */
int create_status_code(unsigned st)
{
    if (st == VD3C_ST_FILE_IS_A_DIRECTORY)
        return VD3C_ENOTFOUND;
    /* Warnings such as BUFFER_OVERFLOW map to 0 in the general table, but a
     * CREATE answered with one carries no FileId: never report it as an
     * open. */
    int code = vd3c_st_map(st, VD3C_ENOTFOUND);
    return code != 0 ? code : VD3C_EPROTO;
}

} /* namespace */

extern "C" {

void vd3c_create_body(vd3c_buf *b, const uint8_t *name16, int nlen, unsigned create_options)
{
    vd3c_create_body_cc(b, name16, nlen, create_options,
                        (create_options & kDirectoryFile) ? kDesiredList : kDesiredRead, NULL);
}

void vd3c_create_body_access(vd3c_buf *b, const uint8_t *name16, int nlen,
                             unsigned create_options, unsigned desired_access)
{
    vd3c_create_body_cc(b, name16, nlen, create_options, desired_access, NULL);
}

void vd3c_create_body_cc(vd3c_buf *b, const uint8_t *name16, int nlen, unsigned create_options,
                         unsigned desired_access, const vd3c_cc_req *cc)
{
    const size_t start = b->n;
    bool lease = cc && cc->lease;
    vd3c_w16(b, 57);
    vd3c_buf_byte(b, 0);           /* SecurityFlags */
    /* RequestedOplockLevel: none, or SMB2_OPLOCK_LEVEL_LEASE when a lease
     * context rides along (MS-SMB2 3.3.5.9.8 looks at it only then). */
    vd3c_buf_byte(b, lease ? (int)VD3C_OPLOCK_LEASE : 0);
    vd3c_w32(b, kImpersonation);   /* ImpersonationLevel */
    vd3c_w64(b, 0);                /* SmbCreateFlags */
    vd3c_w64(b, 0);                /* Reserved */
    vd3c_w32(b, desired_access);
    vd3c_w32(b, 0);                /* FileAttributes */
    vd3c_w32(b, kShareAll);
    vd3c_w32(b, kOpenExisting);
    vd3c_w32(b, create_options);
    vd3c_w16(b, VD3C_HDR_LEN + 56); /* NameOffset */
    vd3c_w16(b, (unsigned)nlen);
    const size_t cc_fields = b->n;
    vd3c_w32(b, 0);                /* CreateContextsOffset */
    vd3c_w32(b, 0);                /* CreateContextsLength */
    if (nlen > 0)
        vd3c_buf_put(b, name16, (size_t)nlen);
    else
        vd3c_buf_byte(b, 0);       /* the buffer holds at least one byte */
    if (!cc)
        return;
    /* MS-SMB2 2.2.13: the contexts start on an 8-byte boundary of the
     * message (the header is 64 bytes, so of the body). */
    while (!b->oom && (b->n - start) % 8 != 0)
        vd3c_buf_byte(b, 0);
    const size_t at = b->n;
    if (vd3c_cc_build(b, cc) > 0 && !b->oom) {
        vd3c_put32(b->p + cc_fields, (unsigned)(VD3C_HDR_LEN + (at - start)));
        vd3c_put32(b->p + cc_fields + 4, (unsigned)(b->n - at));
    }
}

void vd3c_read_body(vd3c_buf *b, const unsigned long long fid[2], unsigned long long off,
                    unsigned len)
{
    vd3c_w16(b, 49);
    vd3c_buf_byte(b, 0);           /* Padding */
    vd3c_buf_byte(b, 0);           /* Flags */
    vd3c_w32(b, len);
    vd3c_w64(b, off);
    vd3c_w64(b, fid[0]);
    vd3c_w64(b, fid[1]);
    vd3c_w32(b, 0);                /* MinimumCount */
    vd3c_w32(b, 0);                /* Channel */
    vd3c_w32(b, 0);                /* RemainingBytes */
    vd3c_w16(b, 0);                /* ReadChannelInfoOffset */
    vd3c_w16(b, 0);                /* ReadChannelInfoLength */
    vd3c_buf_byte(b, 0);
}

long long vd3c_filetime_to_ms(unsigned long long ft)
{
    if (ft == 0)
        return -1;
    return (long long)(ft / 10000000ull) * 1000ll - 11644473600000ll;
}

int vd3c_create_request(vd3c_buf *b, const char *rel, int want_dir)
{
    return vd3c_create_request_cc(b, rel, want_dir, NULL);
}

int vd3c_create_request_cc(vd3c_buf *b, const char *rel, int want_dir, const vd3c_cc_req *cc)
{
    /* MS-SMB2 2.2.13: NameLength is 16 bits, 32,767 UTF-16 code units. */
    uint8_t name[2 * VD3C_PATH_UNITS];
    int nlen = 0;
    if (rel && rel[0]) {
        if (vd3c_utf8_to_utf16le(rel, name, (int)sizeof name, &nlen) != 0)
            return vd3c_fail(VD3C_EINVAL, "CREATE: the name is not valid UTF-8 or longer than %d "
                                          "UTF-16 code units", VD3C_PATH_UNITS);
    }
    unsigned options = want_dir ? kDirectoryFile : kNonDirectoryFile;
    vd3c_create_body_cc(b, name, nlen, options, want_dir ? kDesiredList : kDesiredRead, cc);
    return b->oom ? vd3c_fail(VD3C_ENOMEM, "out of memory") : 0;
}

int vd3c_create_reply(const vd3c_reply *r, const char *what, unsigned long long fid_out[2],
                      long long *size_out, long long *mtime_out)
{
    return vd3c_create_reply_cc(r, what, fid_out, size_out, mtime_out, NULL);
}

int vd3c_create_reply_cc(const vd3c_reply *r, const char *what, unsigned long long fid_out[2],
                         long long *size_out, long long *mtime_out, vd3c_cc_rsp *cc)
{
    if (cc)
        memset(cc, 0, sizeof *cc);
    if (!what)
        what = "CREATE";
    if (r->status != 0) {
        int code = create_status_code(r->status);
        vd3c_set_error("%s: %s (0x%08x)", what, vd3c_ntstatus_name(r->status), r->status);
        return code;
    }
    if (r->body_len < (size_t)kCreateFixedReply)
        return vd3c_fail(VD3C_EPROTO, "CREATE reply too short (%u bytes)", (unsigned)r->body_len);
    unsigned ssz = vd3c_r16(r->body);
    if (ssz != 89)
        return vd3c_fail(VD3C_EPROTO, "CREATE reply StructureSize %u", ssz);

    if (fid_out) {
        fid_out[0] = vd3c_r64(r->body + 64);
        fid_out[1] = vd3c_r64(r->body + 72);
    }
    if (size_out)
        *size_out = (long long)vd3c_r64(r->body + 48);
    if (mtime_out)
        *mtime_out = vd3c_filetime_to_ms(vd3c_r64(r->body + 24));
    if (cc) {
        /* The open is made whatever its contexts say: a malformed chain is
         * taken as granting nothing (no lease, no durable handle, no disk
         * id), so the handle works as one opened without them. */
        char why[160];
        size_t off = vd3c_r32(r->body + 80), len = vd3c_r32(r->body + 84);
        /* The chain follows the fixed part of the reply (MS-SMB2 2.2.14). */
        if ((off || len) && off < (size_t)(VD3C_HDR_LEN + kCreateFixedReply))
            vd3c_trace("[create] %s: contexts ignored: they start at offset %zu, inside the "
                       "reply's fixed part\n",
                       what, off);
        else if (vd3c_cc_parse(r->frame, r->frame_len, off, len, cc, why, sizeof why) != 0)
            vd3c_trace("[create] %s: contexts ignored: %s\n", what, why);
    }
    return 0;
}

/* Sends the CREATE of rel, with the contexts *q asks for (NULL: none), and
 * reads its reply into *r. */
static int create_exchange(vd3c_session *ses, unsigned tid, const char *rel, int want_dir,
                           const vd3c_cc_req *q, vd3c_reply *r)
{
    vd3c_buf b = {};
    int rc = vd3c_create_request_on_cc(ses, tid, &b, rel, want_dir, q);
    if (rc != 0) {
        vd3c_buf_free(&b);
        return rc;
    }
    return vd3c_send_buf(ses, &b, SMB2_CREATE, tid, r);
}

int vd3c_create_file(vd3c_session *ses, unsigned tid, const char *rel, int want_dir,
                     unsigned long long fid_out[2], long long *size_out, long long *mtime_out,
                     const char *what)
{
    return vd3c_create_file_cc(ses, tid, rel, want_dir, fid_out, size_out, mtime_out, what, NULL,
                               NULL);
}

int vd3c_create_file_cc(vd3c_session *ses, unsigned tid, const char *rel, int want_dir,
                        unsigned long long fid_out[2], long long *size_out, long long *mtime_out,
                        const char *what, const vd3c_cc_req *q, vd3c_cc_rsp *o)
{
    vd3c_reply r;
    int rc = create_exchange(ses, tid, rel, want_dir, q, &r);
    if (rc != 0)
        return rc;
    return vd3c_create_reply_cc(&r, what, fid_out, size_out, mtime_out, o);
}

int vd3c_open_file(vd3c_session *ses, unsigned tid, const char *rel, unsigned long long fid_out[2],
                   vd3c_file_state *st, const char *what, const vd3c_cc_req *q, vd3c_cc_rsp *o)
{
    vd3c_reply r;
    int rc = create_exchange(ses, tid, rel, 0, q, &r);
    if (rc != 0)
        return rc;
    long long size = 0;
    rc = vd3c_create_reply_cc(&r, what, fid_out, &size, NULL, o);
    if (rc != 0)
        return rc;
    st->size = size < 0 ? 0 : size;
    st->ctime_ft = vd3c_r64(r.body + 8);   /* CreationTime */
    st->mtime_ft = vd3c_r64(r.body + 24);  /* LastWriteTime */
    return 0;
}

int vd3c_read_reply_data(const vd3c_reply *rp, unsigned want, const unsigned char **data,
                         unsigned *n)
{
    *data = NULL;
    *n = 0;
    if (rp->body_len < 16)
        return vd3c_fail(VD3C_EPROTO, "READ reply too short");
    unsigned doff = vd3c_r16(rp->body + 2);
    unsigned dlen = vd3c_r32(rp->body + 4);
    if (dlen == 0)
        return 0;
    if (doff == 0 || doff > rp->frame_len || dlen > rp->frame_len - doff)
        return vd3c_fail(VD3C_EPROTO, "READ reply data lies outside the frame");
    /* The server reads at most Length bytes (MS-SMB2 3.3.5.12): more is not
     * data of the range asked for, and cutting it would hide the fault. */
    if (dlen > want)
        return vd3c_fail(VD3C_EPROTO, "READ: the server returned %u bytes for a READ of %u", dlen,
                         want);
    *data = rp->frame + doff;
    *n = dlen;
    return 0;
}

int vd3c_short_read(vd3c_session *ses, vd3c_short_reads *t, unsigned long long off, unsigned got,
                    unsigned want)
{
    long long now = vd3c_now_ms();
    if (t->count == 0)
        t->first_ms = now;
    t->count++;
    if (t->count > VD3C_MAX_SHORT_READS)
        return vd3c_fail(VD3C_EPROTO,
                         "READ: the server answered %d READs short of the end of the file "
                         "(the last with %u of %u bytes at offset %llu): the read makes no progress",
                         t->count, got, want, off);
    long long limit = ses->set.timeout_ms > 0 ? 2ll * ses->set.timeout_ms : 0;
    if (limit > 0 && now - t->first_ms > limit)
        return vd3c_fail(VD3C_EPROTO,
                         "READ: the server kept answering READs short of the end of the file "
                         "for more than %lld ms (%d READs, the last with %u of %u bytes at offset "
                         "%llu): the read makes no progress",
                         limit, t->count, got, want, off);
    return 0;
}

int vd3c_do_read(vd3c_session *ses, unsigned tid, const unsigned long long fid[2], long long off,
                 unsigned char *out, int len)
{
    if (len < 1)
        return vd3c_fail(VD3C_EINVAL, "read length must be positive");
    if (!fid || off < 0)
        return vd3c_fail(VD3C_EINVAL, "bad offset, length or buffer");
    unsigned long long want = (unsigned long long)len;
    if (ses->conn.max_read && want > ses->conn.max_read)
        want = ses->conn.max_read;
    if (want > (unsigned long long)kMaxReadChunk)
        want = kMaxReadChunk;

    vd3c_buf b = {};
    vd3c_read_body(&b, fid, (unsigned long long)off, (unsigned)want);
    vd3c_reply r;
    int rc = vd3c_send_buf(ses, &b, SMB2_READ, tid, &r);
    if (rc != 0)
        return rc;
    if (r.status != 0) {
        int code = vd3c_st_map(r.status, VD3C_EPROTO);
        vd3c_set_error("READ: %s (0x%08x)", vd3c_ntstatus_name(r.status), r.status);
        return code;
    }
    const unsigned char *data = NULL;
    unsigned dlen = 0;
    rc = vd3c_read_reply_data(&r, (unsigned)want, &data, &dlen);
    if (rc != 0)
        return rc;
    if (out && dlen)
        memcpy(out, data, dlen);
    return (int)dlen;
}

static void close_body(unsigned char body[24], const unsigned long long fid[2])
{
    vd3c_put16(body, 24);
    vd3c_put16(body + 2, 0);
    vd3c_put32(body + 4, 0);
    vd3c_put64(body + 8, fid[0]);
    vd3c_put64(body + 16, fid[1]);
}

int vd3c_do_close(vd3c_session *ses, unsigned tid, const unsigned long long fid[2])
{
    if (!fid)
        return vd3c_fail(VD3C_EINVAL, "bad argument");
    unsigned char body[24];
    close_body(body, fid);
    return vd3c_cmd_ok(ses, SMB2_CLOSE, body, sizeof body, tid, ses->s.session_id, "CLOSE");
}

int vd3c_post_close(vd3c_session *ses, unsigned tid, const unsigned long long fid[2])
{
    if (!fid)
        return vd3c_fail(VD3C_EINVAL, "bad argument");
    if (vd3c_flights_count(ses, -1) == 0)
        return vd3c_do_close(ses, tid, fid);
    unsigned char body[24];
    close_body(body, fid);
    return vd3c_frame_post(ses, body, sizeof body, SMB2_CLOSE, tid, ses->s.session_id);
}

void vd3c_orphan_note(vd3c_session *ses, unsigned tid, const unsigned long long fid[2])
{
    if (ses->s.n_orphans >= VD3C_MAX_ORPHANS) {
        vd3c_trace("[create] an abandoned CREATE made an open; %d wait for their CLOSE "
                   "already: it stays to the session's end\n",
                   ses->s.n_orphans);
        return;
    }
    auto &o = ses->s.orphans[ses->s.n_orphans++];
    o.tid = tid;
    o.fid[0] = fid[0];
    o.fid[1] = fid[1];
    vd3c_trace("[create] an abandoned CREATE made an open: closed at the end of the call\n");
}

void vd3c_orphans_close(vd3c_session *ses)
{
    while (ses->s.n_orphans > 0 && !vd3c_cancelled(ses) && ses->s.authenticated &&
           ses->conn.io.connect) {
        auto o = ses->s.orphans[--ses->s.n_orphans];
        if (vd3c_post_close(ses, o.tid, o.fid) != 0)
            vd3c_trace("[create] the CLOSE of an abandoned CREATE's open failed: %s\n",
                       vd3c_error());
    }
}

} /* extern "C" */
