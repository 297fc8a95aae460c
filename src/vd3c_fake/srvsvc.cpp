/*
 * Fake server: IOCTL and the srvsvc pipe.
 *
 * Only FSCTL_PIPE_TRANSCEIVE on the srvsvc pipe handle is served. Its input
 * is one DCE/RPC message (C706 chapter 12): a bind is acknowledged, and the
 * request NetrShareEnumAll (MS-SRVS 3.1.4.8, opnum 15) is answered with a
 * SHARE_INFO_1 container of IPC$ and the loaded shares; any other opnum gets
 * a fault.
 */
#include <string.h>

#include "fake.h"

namespace vd3c_fake {

namespace {

constexpr uint32_t k_fsctl_pipe_transceive = 0x0011C017u;
// Bounds the static entry table, which has one slot more than this for IPC$ (257 in all). Loaded
// shares past the limit are left out of the listing.
constexpr int k_max_listed_shares = 256;

// Writes the 16 header bytes common to the three replies. The caller notes out->n first and calls
// patch_frag_length with it once the body is written, because the total length is unknown here.
void rpc_header(vd3c_buf *b, unsigned ptype, uint32_t call_id)
{
    vd3c_buf_byte(b, 5); /* rpc_vers */
    vd3c_buf_byte(b, 0); /* rpc_vers_minor */
    vd3c_buf_byte(b, (int)ptype);
    vd3c_buf_byte(b, 0x03); /* PFC_FIRST_FRAG | PFC_LAST_FRAG */
    // The first byte, 0x10, declares little-endian integers and ASCII characters to the receiver.
    static const unsigned char k_drep[4] = {0x10, 0, 0, 0};
    vd3c_buf_put(b, k_drep, 4);
    vd3c_w16(b, 0); /* frag_length, patched */
    vd3c_w16(b, 0); /* auth_length */
    vd3c_w32(b, call_id);
}

// Start is the offset of the message's first header byte. The length covers header and body and
// sits 8 bytes in, after version, type, flags and drep. The field is 16 bits wide, so the whole
// message must stay within 65535 bytes.
void patch_frag_length(vd3c_buf *b, size_t start)
{
    if (!b->oom && b->n >= start + 16)
        vd3c_put16(b->p + start + 8, (unsigned)(b->n - start));
}

/* NDR conformant varying string of UTF-16 units with its terminator,
 * padded to 4 bytes. */
void ndr_string(vd3c_buf *b, const uint8_t *u16, int bytes)
{
    // Bytes excludes the terminator, which is added here. For "IPC$", 8 bytes give 5 units, or 10
    // bytes on the wire; 5 is odd, so one zero unit pads the data to 12.
    unsigned units = (unsigned)bytes / 2 + 1;
    vd3c_w32(b, units); /* max_count */
    vd3c_w32(b, 0);     /* offset */
    vd3c_w32(b, units); /* actual_count */
    vd3c_buf_put(b, u16, (size_t)bytes);
    vd3c_w16(b, 0);
    if (units & 1)
        vd3c_w16(b, 0);
}

// Lengths are in bytes and exclude a terminator. The name is stored in the entry, while remark16
// only points at text that must stay valid until the strings are written.
struct share_ent {
    uint8_t name16[2 * 81];
    int name16n;
    unsigned type;
    const uint8_t *remark16;
    int remark16n;
};

void bind_ack(vd3c_buf *out, uint32_t call_id)
{
    size_t start = out->n;
    rpc_header(out, 12, call_id);
    vd3c_w16(out, 4280);    /* max_xmit_frag */
    vd3c_w16(out, 4280);    /* max_recv_frag */
    vd3c_w32(out, 0x5346u); /* assoc_group_id */
    static const char k_port[] = "\\PIPE\\srvsvc";
    vd3c_w16(out, sizeof(k_port)); /* secondary address with its NUL */
    vd3c_buf_put(out, k_port, sizeof(k_port));
    // Alignment is counted from the start of this message. The 13-byte address ends at 39, so one
    // zero byte brings it to 40, and the finished message is 68 bytes. The oom test ends the loop
    // if the buffer can no longer grow.
    while ((out->n - start) % 4 && !out->oom)
        vd3c_buf_byte(out, 0);
    vd3c_buf_byte(out, 1); /* n_results */
    vd3c_buf_byte(out, 0);
    vd3c_w16(out, 0);
    vd3c_w16(out, 0); /* result: acceptance */
    vd3c_w16(out, 0); /* reason */
    /* transfer syntax NDR 8a885d04-1ceb-11c9-9fe8-08002b104860 version 2 */
    static const unsigned char k_ndr[16] = {0x04, 0x5d, 0x88, 0x8a, 0xeb, 0x1c, 0xc9, 0x11,
                                            0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60};
    vd3c_buf_put(out, k_ndr, 16);
    vd3c_w32(out, 2);
    patch_frag_length(out, start);
}

void share_enum_response(vd3c_buf *out, uint32_t call_id)
{
    static uint8_t ipc16[8], ipc_remark16[20], disk_remark16[32];
    static int ipc16n, ipc_remark16n, disk_remark16n;
    vd3c_utf8_to_utf16le("IPC$", ipc16, (int)sizeof(ipc16), &ipc16n);
    vd3c_utf8_to_utf16le("IPC share", ipc_remark16, (int)sizeof(ipc_remark16), &ipc_remark16n);
    vd3c_utf8_to_utf16le("read-only share", disk_remark16, (int)sizeof(disk_remark16),
                         &disk_remark16n);

    // The table is refilled from slot 0 on each call; slots from ne on may still hold an earlier
    // call's data.
    static share_ent ents[1 + k_max_listed_shares];
    int ne = 0;
    memcpy(ents[0].name16, ipc16, (size_t)ipc16n);
    ents[0].name16n = ipc16n;
    ents[0].type = 3; /* STYPE_IPC */
    ents[0].remark16 = ipc_remark16;
    ents[0].remark16n = ipc_remark16n;
    ne = 1;
    int listed = F.nsh < k_max_listed_shares ? F.nsh : k_max_listed_shares;
    for (int i = 0; i < listed; i++) {
        // Since ne advances only after a successful conversion, the next share reuses the slot of
        // a skipped one and the table has no gaps.
        share_ent *e = &ents[ne];
        if (vd3c_utf8_to_utf16le(F.sh[i].name, e->name16, (int)sizeof(e->name16),
                                 &e->name16n) != 0)
            continue; /* a name that cannot be sent is left out */
        e->type = 0;  /* STYPE_DISKTREE */
        e->remark16 = disk_remark16;
        e->remark16n = disk_remark16n;
        ne++;
    }

    // The body is built apart from out because its size goes into alloc_hint, ahead of the body
    // itself.
    vd3c_buf stub = {};
    vd3c_w32(&stub, 1);           /* Level */
    vd3c_w32(&stub, 1);           /* union switch */
    vd3c_w32(&stub, 0x00020000u); /* container referent */
    vd3c_w32(&stub, (unsigned)ne);
    vd3c_w32(&stub, 0x00020004u); /* buffer referent */
    // The same count appears twice: first as the container's entry count, then as the array's
    // max_count, which NDR puts before the elements.
    vd3c_w32(&stub, (unsigned)ne);
    for (int j = 0; j < ne; j++) {
        // Referent ids must be non-zero and distinct. Each entry takes two: 0x20008 and 0x2000C
        // for the first, 0x20014 and 0x20018 for the second.
        vd3c_w32(&stub, 0x00020008u + 12u * (unsigned)j);
        vd3c_w32(&stub, ents[j].type);
        vd3c_w32(&stub, 0x0002000Cu + 12u * (unsigned)j);
    }
    // NDR places pointed-to data after the whole array, so the strings follow in the order of
    // their pointers: name, then remark, entry by entry.
    for (int j = 0; j < ne; j++) {
        ndr_string(&stub, ents[j].name16, ents[j].name16n);
        ndr_string(&stub, ents[j].remark16, ents[j].remark16n);
    }
    vd3c_w32(&stub, (unsigned)ne); /* TotalEntries */
    vd3c_w32(&stub, 0);            /* resume handle: null */
    vd3c_w32(&stub, 0);            /* return value */
    // The 24 bytes are the 16-byte header and the 8 response bytes before the stub. A larger total
    // would not fit frag_length, so nothing is added to out.
    if (stub.oom || stub.n + 24 > 0xFFFF) {
        vd3c_buf_free(&stub);
        return;
    }
    size_t start = out->n;
    rpc_header(out, 2, call_id);
    vd3c_w32(out, (unsigned)stub.n); /* alloc_hint */
    vd3c_w16(out, 0);                /* p_cont_id */
    vd3c_buf_byte(out, 0);           /* cancel_count */
    vd3c_buf_byte(out, 0);
    vd3c_buf_put(out, stub.p, stub.n);
    patch_frag_length(out, start);
    vd3c_buf_free(&stub);
}

void rpc_fault(vd3c_buf *out, uint32_t call_id)
{
    size_t start = out->n;
    rpc_header(out, 3, call_id);
    vd3c_w32(out, 0); /* alloc_hint */
    vd3c_w16(out, 0); /* p_cont_id */
    vd3c_buf_byte(out, 0);
    vd3c_buf_byte(out, 0);
    vd3c_w32(out, 0x1C010003u); /* nca_s_op_rng_error */
    vd3c_w32(out, 0);
    patch_frag_length(out, start);
}

} // namespace

// A message of an unhandled type, or a request under 24 bytes, leaves out untouched. The opnum
// lies at 22, after the header, alloc_hint and p_cont_id.
void fake_srvsvc(const unsigned char *in, size_t n, vd3c_buf *out)
{
    if (!in || n < 16)
        return;
    unsigned ptype = in[2];
    uint32_t call_id = vd3c_r32(in + 12);
    if (ptype == 11) {
        bind_ack(out, call_id);
    } else if (ptype == 0 && n >= 24) {
        if (vd3c_r16(in + 22) == 15)
            share_enum_response(out, call_id);
        else
            rpc_fault(out, call_id);
    }
}

// Returns 1 once a reply body is in out, and 0 when the request cannot be parsed, its input is out
// of bounds or memory runs out.
int f_ioctl(rq *r, vd3c_buf *out)
{
    r->pos = VD3C_HDR_LEN;
    rq_skip(r, 4); /* StructureSize, Reserved */
    uint32_t ctl = rq_u32(r);
    uint64_t fid = rq_u64(r);
    rq_skip(r, 8); /* FileId volatile */
    uint32_t in_off = rq_u32(r);
    uint32_t in_count = rq_u32(r);
    if (r->bad)
        return 0;
    fhandle *h = handle_find(fid);
    vd3c_trace("[fake-ioctl] fid=%llu found=%d is_pipe=%d ctl=%08x nhandles=%d\n",
               (unsigned long long)fid, h ? 1 : 0, h ? h->is_pipe : -1, ctl, st.nhandles);
    if (!h || !h->is_pipe || ctl != k_fsctl_pipe_transceive) {
        // The status field is 8 bytes into the SMB2 header, which must already stand at the start
        // of out.
        if (out->n >= VD3C_HDR_LEN)
            vd3c_put32(out->p + 8, VD3C_ST_NOT_SUPPORTED);
        vd3c_w16(out, 49);
        vd3c_w16(out, 0);
        return 1;
    }
    if (in_count < 16 || in_count > 16384)
        return 0;
    const unsigned char *in = rq_at(r, in_off, in_count);
    if (!in)
        return 0;
    if (vd3c_trace_on()) {
        vd3c_trace("[fake-srvsvc-in] n=%u\n", in_count);
        for (size_t i = 0; i < 40 && i < in_count; i++)
            vd3c_trace("  [%02zu]=%02x\n", i, in[i]);
        vd3c_trace("\n");
    }
    // Collected separately because OutputCount precedes the data. An unanswered message leaves it
    // empty, and the count is then 0.
    vd3c_buf rpc = {};
    fake_srvsvc(in, in_count, &rpc);
    if (rpc.oom) {
        vd3c_buf_free(&rpc);
        return 0;
    }
    vd3c_w16(out, 49);
    vd3c_w16(out, 0);
    vd3c_w32(out, k_fsctl_pipe_transceive);
    vd3c_w64(out, fid);
    vd3c_w64(out, 0xFFFFFFFFFFFFFFFFull);
    // Offsets count from the SMB2 header: 64 header bytes plus the 48 fixed bytes written here
    // make 112, where the RPC message begins.
    vd3c_w32(out, 112); /* InputOffset */
    vd3c_w32(out, 0);   /* InputCount */
    vd3c_w32(out, 112); /* OutputOffset */
    vd3c_w32(out, (unsigned)rpc.n);
    vd3c_w32(out, 0); /* Flags */
    vd3c_w32(out, 0); /* Reserved2 */
    vd3c_buf_put(out, rpc.p, rpc.n);
    vd3c_buf_free(&rpc);
    return 1;
}

} // namespace vd3c_fake
