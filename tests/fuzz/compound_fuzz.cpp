// Compound replies: a guest session on the fake server (MaxTransactSize
// 8 MiB, pages of 5000 entries, so replies are large) lists a folder, and
// the reply to the first compound of the listing (the CREATE's, or the
// first related chain of QUERY_DIRECTORY requests) is taken from the input:
// the first byte chooses how. Mode 0: the input replaces the whole chain
// (every NextCommand the input holds is followed, or refused). Mode 1: the
// input's bytes become the entries of the chain's last QUERY_DIRECTORY
// reply, the chain kept around it. Mode 2: the input is XORed over the
// chain from a point chosen by the second byte. Later replies come from
// the fake server as they are.
#include "fuzz_common.h"

namespace {

void hook(unsigned cmd, const uint8_t *req, size_t rn, fz::Reply *r)
{
    (void)req;
    (void)rn;
    const uint8_t *const d = fz::input().d; // the input, and the replies taken
    const size_t dn = fz::input().n;
    int &seen = fz::input().seen;
    // Credits enough for the listing to compound from its first request.
    if (cmd == SMB2_TREE_CONNECT && r->plain.n >= 64)
        vd3c_put16(r->plain.p + 14, 64);
    if ((cmd != SMB2_QUERY_DIRECTORY && cmd != SMB2_CREATE) || seen != 0 || r->plain.n < 64 || dn < 2)
        return;
    if (vd3c_r32(r->plain.p + 20) == 0)
        return; // not a compound
    seen++;
    const uint8_t *in = d + 2;
    size_t n = dn - 2;
    switch (d[0] % 3) {
    case 0:
        r->plain.n = 0;
        vd3c_buf_put(&r->plain, in, n);
        break;
    case 1: {
        vd3c_seg segs[VD3C_CHAIN_MAX];
        int m = vd3c_chain_split((const unsigned char *)r->plain.p, r->plain.n, segs, VD3C_CHAIN_MAX,
                                 nullptr, 0);
        if (m < 1)
            return;
        vd3c_buf body = {};
        vd3c_w16(&body, 9);
        vd3c_w16(&body, 72);
        vd3c_w32(&body, (unsigned)n);
        vd3c_buf_put(&body, in, n);
        // The last message: chain_edit takes the first of a command, so
        // every QUERY_DIRECTORY before it is edited to itself first.
        fz::chain_edit(&r->plain, SMB2_QUERY_DIRECTORY, d[1] & 1 ? VD3C_ST_SUCCESS : VD3C_ST_NO_MORE_FILES,
                       (const uint8_t *)body.p, body.n);
        vd3c_buf_free(&body);
        break;
    }
    default: {
        size_t at = (size_t)d[1] * 8;
        for (size_t i = 0; i < n && at + i < r->plain.n; i++)
            r->plain.p[at + i] = (char)(r->plain.p[at + i] ^ in[i]);
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fz::list_run(data, size, hook, [] {
        vdsmb3c_fake_set_fault("max_transact", 8 << 20);
        vdsmb3c_fake_set_fault("page", 5000);
    });
}
