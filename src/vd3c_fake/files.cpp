/*
 * Fake server: TREE_CONNECT, CREATE, CLOSE and READ.
 *
 * Everything is read-only. Disk shares get their 1-based position in the
 * document as tree id, IPC$ has 0xFF01. CREATE opens an existing folder, file
 * or the srvsvc pipe into one of 64 handle slots; READ returns stored text or
 * synthesized bytes that depend only on the node and the position.
 */
#include <string.h>
#include <time.h>

#include "fake.h"

namespace vd3c_fake {

namespace {

/* The part of a path after its last "\" or "/". */
const char *leaf_of(const char *p)
{
    // Starting at p makes a path without separators its own leaf, while one that ends in a
    // separator gives an empty leaf.
    const char *leaf = p;
    for (const char *q = p; *q; q++)
        if (*q == '\\' || *q == '/')
            leaf = q + 1;
    return leaf;
}

/* CreationTime, then LastAccessTime, LastWriteTime and ChangeTime. */
void put_times(vd3c_buf *out, unsigned long long created, unsigned long long ft)
{
    vd3c_w64(out, created);
    for (int i = 0; i < 3; i++)
        vd3c_w64(out, ft);
}

/* Synthesized contents of a file without text. */
unsigned char file_byte(const fnode *n, uint64_t p)
{
    // The p >> 8 term keeps the pattern from repeating every 256 bytes, because 7 * 256 is 0
    // modulo 256. For fileid 1001 byte 0 is 31031 & 0xFF = 55 and byte 1 is 62.
    return (unsigned char)((7 * p + (p >> 8) + 31 * n->fileid) & 0xFF);
}

/* What a CREATE request's contexts ask (the server's own reading of the
 * chain, MS-SMB2 2.2.13.2): a chain that leaves the request, or a context
 * whose name or data leaves it, is ignored whole. */
struct asked {
    int lease;              /* 32 (V1) or 52 (V2): the request's layout */
    unsigned char lease_key[16];
    unsigned lease_state;
    int dh2q;
    int dh2c;
    int qfid;
    uint8_t create_guid[16];
    uint64_t dh2c_fid;
};

asked read_contexts(const rq *r, size_t off, size_t len)
{
    asked a = {};
    if (off == 0 || len == 0 || off > r->n || len > r->n - off)
        return a;
    asked got = {};
    size_t at = off, end = off + len;
    for (int i = 0; i < 32; i++) {
        if (end - at < 16)
            return a;
        const unsigned char *c = r->p + at;
        size_t next = vd3c_r32(c);
        size_t span = next ? next : end - at;
        if (span > end - at || span < 16)
            return a;
        size_t noff = vd3c_r16(c + 4), nlen = vd3c_r16(c + 6);
        size_t doff = vd3c_r16(c + 10), dlen = vd3c_r32(c + 12);
        if (nlen != 4 || noff + 4 > span || (dlen && (doff > span || dlen > span - doff)))
            return a;
        const unsigned char *nm = c + noff, *d = c + doff;
        if (memcmp(nm, "RqLs", 4) == 0 && (dlen == 32 || dlen == 52)) {
            got.lease = (int)dlen;
            memcpy(got.lease_key, d, 16);
            got.lease_state = vd3c_r32(d + 16);
        } else if (memcmp(nm, "DH2Q", 4) == 0 && dlen == 32) {
            got.dh2q = 1;
            memcpy(got.create_guid, d + 16, 16);
        } else if (memcmp(nm, "DH2C", 4) == 0 && dlen == 36) {
            got.dh2c = 1;
            got.dh2c_fid = vd3c_r64(d);
            memcpy(got.create_guid, d + 16, 16);
        } else if (memcmp(nm, "QFid", 4) == 0) {
            got.qfid = 1;
        }
        if (next == 0)
            return got;
        at += next;
    }
    return a;
}

/* Appends one response context (name, data) to out, whose chain starts at
 * base; *prev is the last context's offset in out (SIZE_MAX: none). */
void put_context(vd3c_buf *out, size_t base, size_t *prev, const char *name,
                 const unsigned char *d, size_t n)
{
    while (!out->oom && (out->n - base) % 8)
        vd3c_buf_byte(out, 0);
    if (*prev != (size_t)-1 && !out->oom)
        vd3c_put32(out->p + *prev, (unsigned)(out->n - *prev));
    *prev = out->n;
    vd3c_w32(out, 0);
    vd3c_w16(out, 16);
    vd3c_w16(out, 4);
    vd3c_w16(out, 0);
    vd3c_w16(out, 24);
    vd3c_w32(out, (unsigned)n);
    vd3c_buf_put(out, name, 4);
    vd3c_w32(out, 0);
    vd3c_buf_put(out, d, n);
}

/* The contexts of a CREATE reply for what a asked of node n; the reply
 * body starts at body in out. */
void answer_contexts(vd3c_buf *out, size_t body, const asked &a, const fnode *n)
{
    size_t fields = body + 80;
    while (!out->oom && (out->n - body) % 8)
        vd3c_buf_byte(out, 0);
    size_t base = out->n, prev = (size_t)-1;
    if (a.dh2q && !a.dh2c && a.lease && (a.lease_state & 0x2u)) {
        unsigned char d[8] = {0};
        vd3c_put32(d, 60000);
        put_context(out, base, &prev, "DH2Q", d, sizeof d);
    }
    if (a.qfid && n) {
        unsigned char d[32] = {0};
        vd3c_put64(d, n->fileid);
        vd3c_put64(d + 8, 0xFA4E);
        put_context(out, base, &prev, "QFid", d, sizeof d);
    }
    if (a.lease) {
        unsigned char d[52] = {0};
        memcpy(d, a.lease_key, 16);
        vd3c_put32(d + 16, a.lease_state & 0x3u);
        if (a.lease == 52)
            vd3c_put16(d + 48, 1);
        put_context(out, base, &prev, "RqLs", d, (size_t)a.lease);
    }
    if (prev == (size_t)-1 || out->oom)
        return;
    vd3c_put32(out->p + fields, (unsigned)(VD3C_HDR_LEN + (base - body)));
    vd3c_put32(out->p + fields + 4, (unsigned)(out->n - base));
}

} // namespace

void fk_park_durable(fst *s)
{
    for (fhandle &h : s->handles) {
        if (!h.used || !h.durable || !h.n)
            continue;
        for (fparked &p : F.parked)
            if (!p.used) {
                p.used = 1;
                p.fid = h.fid;
                memcpy(p.create_guid, h.create_guid, 16);
                p.n = h.n;
                break;
            }
    }
}

unsigned long long fk_filetime(const fnode *n)
{
    /* Unsigned arithmetic: wraps instead of overflowing for absurd mtimes. */
    return (unsigned long long)n->mtime * 10000000ull + FK_FT_EPOCH;
}

unsigned long long fk_created_filetime(const fnode *n)
{
    return (unsigned long long)n->created * 10000000ull + FK_FT_EPOCH;
}

// Rounds up to whole 64 KiB units: 1 and 65536 both give 65536, 65537 gives 131072. Negative sizes
// must be caught before the cast, which would turn them into huge values.
unsigned long long fk_alloc_size(int64_t size)
{
    if (size <= 0)
        return 0;
    return ((unsigned long long)size + 65535ull) / 65536ull * 65536ull;
}

// 0x10 marks a directory and 0x20 an archive file; both carry the read-only bit 0x01.
unsigned fk_attrs(const fnode *n) { return n->type == FN_DIR ? 0x11 : 0x21; }

fhandle *handle_new(void)
{
    for (int i = 0; i < FK_MAX_HANDLES; i++) {
        fhandle *h = &st.handles[i];
        if (h->used)
            continue;
        // Clears what an earlier use left in the slot. It has to come before the fields are set,
        // since it zeroes the whole handle.
        fk_handle_release(h);
        h->used = 1;
        // The counter is shared with the node identifiers and moves on for every open, so a reused
        // slot gets a new fid and a closed one no longer matches. With next_id 5 the fid is 81.
        F.next_id++;
        h->fid = 16 * F.next_id + 1;
        h->tid = st.cur_tid;
        st.nhandles++;
        return h;
    }
    return nullptr;
}

fhandle *handle_find(uint64_t fid)
{
    if (fid == VD3C_FILEID_RELATED && st.in_related)
        fid = st.chain_fid;
    for (int i = 0; i < FK_MAX_HANDLES; i++)
        if (st.handles[i].used && st.handles[i].fid == fid)
            return &st.handles[i];
    return nullptr;
}

// Walks rel one component at a time, ignoring case. A null or empty path, or one of separators
// alone, yields root itself. The deny mark is not looked at here; f_create tests it on the result.
fnode *resolve(fnode *root, const char *rel)
{
    fnode *cur = root;
    const char *p = rel ? rel : "";
    while (cur) {
        while (*p == '/' || *p == '\\')
            p++;
        if (!*p)
            return cur;
        char comp[256];
        size_t k = 0;
        while (*p && *p != '/' && *p != '\\' && k < 255)
            comp[k++] = *p++;
        comp[k] = 0;
        // Dot components are refused, not followed, so a path cannot climb above root. A node
        // without children ends the search too, which covers files.
        if (strcmp(comp, ".") == 0 || strcmp(comp, "..") == 0 || cur->nkids == 0)
            return nullptr;
        fnode *next = nullptr;
        for (int i = 0; i < cur->nkids; i++) {
            if (vd3c_casecmp(cur->kids[i]->name, comp) == 0) {
                next = cur->kids[i];
                break;
            }
        }
        cur = next;
    }
    return nullptr;
}

// All refusals return before the first write to out and before st changes, so a refused connect
// leaves both as they were.
void f_tree_connect(rq *r, vd3c_buf *out, unsigned *tid_out)
{
    r->pos = VD3C_HDR_LEN;
    unsigned ssz = rq_u16(r);
    rq_skip(r, 2); /* Flags / Reserved */
    unsigned off = rq_u16(r);
    unsigned len = rq_u16(r);
    if (r->bad || ssz != 9 || len < 2 || len > 1032)
        return;
    const unsigned char *path16 = rq_at(r, off, len);
    if (!path16)
        return;
    char path[1032];
    if (vd3c_utf16_to_utf8(path16, len, path, (int)sizeof(path)) < 0)
        return;
    // The server part of the path is ignored; just the last component selects the share.
    const char *share = leaf_of(path);

    unsigned tid;
    unsigned type;
    unsigned flags = 0;
    if (vd3c_casecmp(share, "IPC$") == 0) {
        if (F.no_ipc)
            return;
        tid = FK_IPC_TID;
        type = 2;
    } else {
        int idx = -1;
        for (int i = 0; i < F.nsh; i++) {
            if (vd3c_casecmp(F.sh[i].name, share) == 0) {
                idx = i;
                break;
            }
        }
        if (idx < 0)
            return;
        /* MS-SMB2 3.3.5.7: a share that demands encryption cannot be used
         * by a session without keys. */
        if (F.sh[idx].encrypt && fk_keyless())
            return;
        // Tree ids start at 1, so that 0 can mean no tree; f_create turns the id back into an
        // index by subtracting 1.
        tid = (unsigned)idx + 1;
        type = 1;
        // Outlives this request: second_leg reads it when it decides whether a session encrypts.
        // Connecting to IPC$ leaves it unchanged.
        st.tree_encrypt = F.sh[idx].encrypt;
        if (F.sh[idx].encrypt)
            flags = 0x00008000;
    }
    vd3c_w16(out, 16);
    vd3c_buf_byte(out, (int)type);
    vd3c_buf_byte(out, 0);
    vd3c_w32(out, flags);
    vd3c_w32(out, 0);          /* Capabilities */
    vd3c_w32(out, 0x000000FF); /* MaximalAccess */
    st.tid = tid;
    if (tid_out)
        *tid_out = tid;
}

unsigned f_create(rq *r, vd3c_buf *out, unsigned long long *fid_out)
{
    r->pos = VD3C_HDR_LEN;
    unsigned ssz = rq_u16(r);
    rq_skip(r, 22); /* SecurityFlags .. Reserved */
    uint32_t access = rq_u32(r);
    rq_skip(r, 8); /* FileAttributes, ShareAccess */
    uint32_t disposition = rq_u32(r);
    uint32_t options = rq_u32(r);
    unsigned name_off = rq_u16(r);
    unsigned name_len = rq_u16(r);
    uint32_t cc_off = rq_u32(r);
    uint32_t cc_len = rq_u32(r);
    if (r->bad || ssz != 57)
        return 0;
    const asked a = F.leases ? read_contexts(r, cc_off, cc_len) : asked{};
    /* MS-SMB2 3.3.5.9.12: a DH2C names a parked open by FileId and
     * CreateGuid, or it is refused. */
    fparked *pk = nullptr;
    if (a.dh2c) {
        for (fparked &p : F.parked)
            if (F.leases == 1 && p.used && p.fid == a.dh2c_fid &&
                memcmp(p.create_guid, a.create_guid, 16) == 0)
                pk = &p;
        if (!pk)
            return VD3C_ST_OBJECT_NAME_NOT_FOUND;
    }
    if ((access & 0x40000000u) || disposition != 1 || (options & 0x00000004u) ||
        (options & 0x01000000u))
        return 0;
    char name[2056];
    name[0] = 0;
    if (name_len != 0) {
        const unsigned char *n16 = rq_at(r, name_off, name_len);
        if (!n16 || vd3c_utf16_to_utf8(n16, name_len, name, (int)sizeof(name)) < 0)
            return 0;
    }

    fhandle *h;
    unsigned long long ft, created, alloc, eof;
    unsigned attrs;
    if (st.cur_tid == FK_IPC_TID) {
        if (vd3c_casecmp(leaf_of(name), "srvsvc") != 0)
            return 0;
        h = handle_new();
        if (!h)
            return 0;
        h->is_pipe = 1;
        ft = FK_FT_1700000000;
        created = ft;
        alloc = 7168;
        eof = 7168;
        attrs = 0;
    } else {
        if (st.cur_tid == 0 || st.cur_tid > (uint32_t)F.nsh)
            return 0;
        fnode *n = resolve(F.sh[st.cur_tid - 1].root, name);
        if (!n || n->deny)
            return 0;
        /* MS-SMB2 3.3.5.9: a folder opened as a file, or a file opened
         * as a folder, is refused with the status that says which. */
        bool want_dir = (options & 0x00000001u) != 0;
        bool want_file = (options & 0x00000040u) != 0;
        if (n->type == FN_DIR && want_file)
            return VD3C_ST_FILE_IS_A_DIRECTORY;
        if (n->type != FN_DIR && want_dir)
            return VD3C_ST_NOT_A_DIRECTORY;
        if ((n->type == FN_DIR) != want_dir)
            return 0;
        if (pk && pk->n != n)
            return VD3C_ST_OBJECT_NAME_NOT_FOUND;
        h = handle_new();
        if (!h)
            return 0;
        h->n = n;
        if (pk) { /* the reclaimed open keeps its FileId */
            h->fid = pk->fid;
            h->durable = 1;
            memcpy(h->create_guid, pk->create_guid, 16);
            memset(pk, 0, sizeof *pk);
        } else if (a.dh2q && a.lease && (a.lease_state & 0x2u)) {
            h->durable = 1;
            memcpy(h->create_guid, a.create_guid, 16);
        }
        ft = fk_filetime(n);
        created = fk_created_filetime(n);
        alloc = fk_alloc_size(n->size);
        eof = (unsigned long long)n->size;
        attrs = fk_attrs(n);
    }
    const size_t body = out->n;
    vd3c_w16(out, 89);
    vd3c_buf_byte(out, a.lease && h->n ? 0xFF : 0); /* OplockLevel: LEASE when granted */
    vd3c_buf_byte(out, 0); /* Flags */
    vd3c_w32(out, 1);      /* CreateAction FILE_OPENED */
    put_times(out, created, ft);
    vd3c_w64(out, alloc);
    vd3c_w64(out, eof);
    vd3c_w32(out, attrs);
    vd3c_w32(out, 0); /* Reserved2 */
    vd3c_w64(out, h->fid);
    vd3c_w64(out, 0);
    vd3c_w32(out, 0); /* CreateContextsOffset */
    vd3c_w32(out, 0); /* CreateContextsLength */
    vd3c_buf_byte(out, 0);
    if (h->n && h->n->type == FN_FILE && (a.lease || a.dh2q || a.qfid))
        answer_contexts(out, body, a, h->n);
    if (fid_out)
        *fid_out = h->fid;
    return 0;
}

void f_close(rq *r, vd3c_buf *out)
{
    r->pos = VD3C_HDR_LEN;
    unsigned ssz = rq_u16(r);
    rq_skip(r, 6); /* Flags, Reserved */
    uint64_t fid = rq_u64(r);
    if (r->bad || ssz != 24)
        return;
    fhandle *h = handle_find(fid);
    if (!h)
        return;
    const fnode *n = h->n;
    vd3c_w16(out, 60);
    vd3c_w16(out, 0);
    vd3c_w32(out, 0);
    put_times(out, n ? fk_created_filetime(n) : FK_FT_EPOCH, n ? fk_filetime(n) : FK_FT_EPOCH);
    vd3c_w64(out, n ? fk_alloc_size(n->size) : 0);
    vd3c_w64(out, n ? (unsigned long long)n->size : 0);
    vd3c_w32(out, n ? fk_attrs(n) : 0);
    fk_handle_release(h);
    st.nhandles--;
}

uint32_t f_read(rq *r, vd3c_buf *out)
{
    r->pos = VD3C_HDR_LEN;
    unsigned ssz = rq_u16(r);
    rq_skip(r, 2); /* Padding, Flags */
    uint32_t length = rq_u32(r);
    uint64_t offset = rq_u64(r);
    uint64_t fid = rq_u64(r);
    rq_skip(r, 8);  /* FileId volatile */
    rq_skip(r, 16); /* MinimumCount .. ReadChannelInfoLength */
    if (r->bad || ssz != 49)
        return 0;
    fhandle *h = handle_find(fid);
    vd3c_trace("[fake-read] fid=%llu found=%d ssz=%u nread=%u off=%llu\n",
               (unsigned long long)fid, h ? 1 : 0, ssz, length, (unsigned long long)offset);
    if (!h || !h->n || h->n->type != FN_FILE || length > 1048576u)
        return 0;
    if (F.read_drip_ms > 0) {
        struct timespec ts = {F.read_drip_ms / 1000, (long)(F.read_drip_ms % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0) {
        }
    }
    if (F.read_denied_at > 0 && offset <= (uint64_t)F.read_denied_at &&
        (uint64_t)F.read_denied_at - offset < length)
        return VD3C_ST_ACCESS_DENIED;
    const fnode *n = h->n;
    uint64_t size = (uint64_t)n->size;
    uint32_t count = 0;
    if (offset < size) {
        uint64_t left = size - offset;
        count = left < length ? (uint32_t)left : length;
        if (F.short_reads > 0 && count > (uint32_t)F.short_reads)
            count = (uint32_t)F.short_reads;
        if (F.long_reads > 0)
            count += F.long_reads < 1048576 ? (uint32_t)F.long_reads : 1048576u;
    }
    vd3c_w16(out, 17);
    vd3c_buf_byte(out, 80); /* DataOffset */
    vd3c_buf_byte(out, 0);
    vd3c_w32(out, count);
    vd3c_w32(out, 0); /* DataRemaining */
    vd3c_w32(out, 0); /* Reserved2 */
    if (count == 0)
        return 0;
    size_t start = out->n;
    /* Zero-fill the data area, then write the contents in place (text past
     * its end reads as zeros). */
    static const unsigned char k_zero[4096] = {0};
    for (uint32_t left = count; left;) {
        uint32_t k = left < sizeof(k_zero) ? left : (uint32_t)sizeof(k_zero);
        vd3c_buf_put(out, k_zero, k);
        left -= k;
    }
    if (out->oom || out->n != start + count)
        return 0;
    unsigned char *d = (unsigned char *)out->p + start;
    if (n->text && offset < n->textn) {
        size_t avail = n->textn - (size_t)offset;
        size_t k = avail < count ? avail : count;
        memcpy(d, n->text + offset, k);
    } else if (!n->text) {
        for (uint32_t i = 0; i < count; i++)
            d[i] = file_byte(n, offset + i);
    }
    return 0;
}

/* QUERY_INFO of an open file (MS-SMB2 3.3.5.20.1): FileStandardInformation
 * (MS-FSCC 2.4.47), FileInternalInformation (2.4.22) and
 * FileNetworkOpenInformation (2.4.29), from the node as it is now (a file
 * that grew answers with its new size). Other classes and other info types
 * are not supported; an OutputBufferLength too small for the class gets
 * INFO_LENGTH_MISMATCH. */
uint32_t f_query_info(rq *r, vd3c_buf *out)
{
    r->pos = VD3C_HDR_LEN;
    unsigned ssz = rq_u16(r);
    unsigned type = rq_u8(r);
    unsigned cls = rq_u8(r);
    uint32_t cap = rq_u32(r);
    rq_skip(r, 16); /* InputBufferOffset .. Flags */
    uint64_t fid = rq_u64(r);
    if (r->bad || ssz != 41)
        return VD3C_ST_INVALID_PARAMETER;
    fhandle *h = handle_find(fid);
    if (!h)
        return VD3C_ST_INVALID_PARAMETER;
    const fnode *n = h->n;
    if (type != 1 || !n)
        return VD3C_ST_NOT_SUPPORTED;
    vd3c_buf info = {};
    if (cls == 5) {
        vd3c_w64(&info, fk_alloc_size(n->size));
        vd3c_w64(&info, (unsigned long long)n->size);
        vd3c_w32(&info, 1);                          /* NumberOfLinks */
        vd3c_buf_byte(&info, 0);                     /* DeletePending */
        vd3c_buf_byte(&info, n->type == FN_DIR ? 1 : 0);
        vd3c_w16(&info, 0);
    } else if (cls == 6 && !F.no_file_id) {
        vd3c_w64(&info, n->fileid);
    } else if (cls == 34) {
        put_times(&info, fk_created_filetime(n), fk_filetime(n));
        vd3c_w64(&info, fk_alloc_size(n->size));
        vd3c_w64(&info, (unsigned long long)n->size);
        vd3c_w32(&info, fk_attrs(n));
        vd3c_w32(&info, 0);
    } else {
        return VD3C_ST_INVALID_INFO_CLASS;
    }
    if (info.oom || info.n > cap) {
        vd3c_buf_free(&info);
        return VD3C_ST_INFO_LENGTH_MISMATCH;
    }
    vd3c_w16(out, 9);
    vd3c_w16(out, VD3C_HDR_LEN + 8); /* OutputBufferOffset */
    vd3c_w32(out, (unsigned)info.n);
    vd3c_buf_put(out, info.p, info.n);
    vd3c_buf_free(&info);
    return 0;
}

} // namespace vd3c_fake
