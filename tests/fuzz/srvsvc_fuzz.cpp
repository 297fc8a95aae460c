// The srvsvc answer (NetrShareEnum level 1, MS-SRVS 3.1.4.8, in DCE/RPC
// response fragments, MS-RPCE 2.2.2.6): a guest session on the fake server
// enumerates the shares; the data of the IOCTL reply to the enumeration and
// of the pipe READs that follow come from the input.
//
// Input: records of a 16-bit length and that many bytes; the first is the
// IOCTL output, the next ones the READ replies' data (status
// BUFFER_OVERFLOW when the record's length has its top bit set).
#include "fuzz_common.h"

namespace {

fz::Stream g_in;
int g_ioctls;

void hook(unsigned cmd, const uint8_t *req, size_t rn, fz::Reply *r)
{
    (void)req;
    (void)rn;
    if (r->plain.n < 64)
        return;
    if (cmd == SMB2_IOCTL && ++g_ioctls == 2) {
        size_t got = 0;
        const uint8_t *d = g_in.take(g_in.u16() & 0x7FFF, &got);
        r->plain.n = 64;
        vd3c_put32(r->plain.p + 8, 0);
        vd3c_w16(&r->plain, 49);
        vd3c_w16(&r->plain, 0);
        vd3c_w32(&r->plain, 0x0011C017u);
        vd3c_w64(&r->plain, 1);
        vd3c_w64(&r->plain, 1);
        vd3c_w32(&r->plain, 112);
        vd3c_w32(&r->plain, 0);
        vd3c_w32(&r->plain, 112);
        vd3c_w32(&r->plain, (unsigned)got);
        vd3c_w32(&r->plain, 0);
        vd3c_w32(&r->plain, 0);
        vd3c_buf_put(&r->plain, d, got);
    } else if (cmd == SMB2_READ && g_ioctls >= 2) {
        unsigned l = g_in.u16();
        size_t got = 0;
        const uint8_t *d = g_in.take(l & 0x7FFF, &got);
        r->plain.n = 64;
        vd3c_put32(r->plain.p + 8, (l & 0x8000) ? VD3C_ST_BUFFER_OVERFLOW : 0);
        vd3c_w16(&r->plain, 17);
        vd3c_buf_byte(&r->plain, 80);
        vd3c_buf_byte(&r->plain, 0);
        vd3c_w32(&r->plain, (unsigned)got);
        vd3c_w32(&r->plain, 0);
        vd3c_w32(&r->plain, 0);
        vd3c_buf_put(&r->plain, d, got);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_in = fz::Stream{data, size, 0};
    g_ioctls = 0;
    fz::start_run(hook);
    if (vdsmb3c_connect("fake", 0, "", "", "") == 0) {
        int n = vdsmb3c_shares();
        fz::check_failure(n);
        if (n > VD3C_MAX_SHARES)
            __builtin_trap();
        for (int i = 0; i < n; i++)
            if (strlen(vdsmb3c_share_name(i)) > 80)
                __builtin_trap();
    }
    fz::end_run();
    return 0;
}
