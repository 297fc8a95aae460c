// The fake server: request frames from the input go to
// vd3c_fake_handle_frame with a loaded tree, before any logon or after a
// guest or user logon made by the client (a tree connected, a file open).
// Each frame can have the live SessionId, TreeId and newest FileId written
// in, be signed with the session's key and be sealed, so the commands
// behind those checks are reached.
//
// Input: byte 0 the state (0 none, 1 guest on "media", 2 user on "media",
// 3 user on the encrypted "secure", 4 user at 3.0.2), then records of a
// control byte (1 SessionId, 2 TreeId, 16 FileId written in; 4 signed;
// 8 sealed), a 16-bit length and that many bytes of one frame.
#include "fuzz_common.h"
#include "vd3c_fake/fake.h"
#include "../support/session_ref.h"

namespace {

void logon(unsigned mode)
{
    if (mode == 0)
        return;
    if (mode == 4)
        setenv("VDSMB3C_DIALECTS", "302", 1);
    bool user = mode >= 2;
    const char *share = mode == 3 ? "secure" : "media";
    const char *file = mode == 3 ? "s.bin" : "README.txt";
    if (vdsmb3c_connect("fake", 0, "", user ? "alice" : "", user ? "wonderland" : "") != 0)
        return;
    (void)vdsmb3c_open(share, file);
}

// Offset of the FileId in a request of each command (MS-SMB2 2.2), 0 for
// commands without one.
size_t fid_offset(unsigned cmd)
{
    switch (cmd) {
    case SMB2_CLOSE:
    case SMB2_FLUSH:
    case SMB2_LOCK:
    case SMB2_IOCTL:
    case SMB2_QUERY_DIRECTORY:
    case SMB2_CHANGE_NOTIFY:
        return 64 + 8;
    case SMB2_READ:
    case SMB2_WRITE:
    case SMB2_SET_INFO:
        return 64 + 16;
    case SMB2_QUERY_INFO:
        return 64 + 24;
    default:
        return 0;
    }
}

// Writes the FileId of the newest open handle of the server into the
// request, so the commands on handles are reached.
void patch_fid(vd3c_buf &f)
{
    size_t at = fid_offset(vd3c_r16(f.p + 12));
    if (!at || f.n < at + 16)
        return;
    uint64_t fid = 0;
    for (const auto &h : vd3c_fake::st.handles)
        if (h.used && h.fid > fid)
            fid = h.fid;
    if (fid) {
        vd3c_put64(f.p + at, fid);
        vd3c_put64(f.p + at + 8, fid);
    }
}

void run(const uint8_t *data, size_t size)
{
    fz::reseed();
    unsetenv("VDSMB3C_DIALECTS");
    fz::Stream in{data, size, 0};
    vdsmb3c_use_fake(fz::tree_json());
    logon(in.u8() % 5);
    int frames = 0;
    while (!in.empty() && frames++ < 64) {
        unsigned ctl = in.u8();
        size_t got = 0;
        const uint8_t *d = in.take(in.u16(), &got);
        vd3c_buf f = {};
        vd3c_buf_put(&f, d, got);
        if (f.n >= 64 && (ctl & 1))
            vd3c_put64(f.p + 40, vd3c_fake::st.session_id);
        if (f.n >= 64 && (ctl & 2))
            vd3c_put32(f.p + 36, vd3c_fake::st.tid); // the tree connected last
        if (f.n >= 64 && (ctl & 16))
            patch_fid(f);
        if (f.n >= 64 && (ctl & 4)) {
            vd3c_put32(f.p + 16, vd3c_r32(f.p + 16) | VD3C_FLAG_SIGNED);
            vd3c_sign_frame(vd3c_sign_kind(vd3c_fake::st.dialect, vd3c_fake::st.sign_algo),
                            vd3c_fake::st.signing_key, (unsigned char *)f.p, f.n);
        }
        vd3c_buf msg = {};
        if (ctl & 8) {
            unsigned long long mid = f.n >= 32 ? vd3c_r64(f.p + 24) : 0;
            if (vd3c_encrypt_frame(vd3c_fake::st.cipher_key_in,
                                   vd3c_fake::st.cipher_algo == VD3C_CIPHER_GCM,
                                   vd3c_fake::st.session_id, (unsigned char *)f.p, f.n, mid,
                                   &msg) != 0)
                vd3c_buf_free(&msg);
        }
        if (!msg.p)
            vd3c_buf_put(&msg, f.p, f.n);
        vd3c_buf out = {};
        vd3c_fake_handle_frame(vd3c_net_fake_conn(&vd3ct_ses()->conn.io),
                               (const unsigned char *)msg.p, msg.n, &out, "127.0.0.1");
        // A reply is one NBSS message whose length tells the truth.
        if (out.n >= 4 && !out.oom) {
            size_t len = ((size_t)(unsigned char)out.p[1] << 16) |
                         ((size_t)(unsigned char)out.p[2] << 8) | (unsigned char)out.p[3];
            if (out.p[0] == 0 && len + 4 != out.n && !vd3c_fake::F.garbage)
                __builtin_trap();
        }
        vd3c_buf_free(&out);
        vd3c_buf_free(&msg);
        vd3c_buf_free(&f);
    }
    vdsmb3c_disconnect();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    run(data, size);
    return 0;
}
