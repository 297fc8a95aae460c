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

const uint8_t *g_d;
size_t g_n;
int g_seen;

void hook(unsigned cmd, const uint8_t *req, size_t rn, fz::Reply *r)
{
    (void)req;
    (void)rn;
    // Credits enough for the listing to compound from its first request.
    if (cmd == SMB2_TREE_CONNECT && r->plain.n >= 64)
        vd3c_put16(r->plain.p + 14, 64);
    if ((cmd != SMB2_QUERY_DIRECTORY && cmd != SMB2_CREATE) || g_seen != 0 || r->plain.n < 64 || g_n < 2)
        return;
    if (vd3c_r32(r->plain.p + 20) == 0)
        return; // not a compound
    g_seen++;
    const uint8_t *in = g_d + 2;
    size_t n = g_n - 2;
    switch (g_d[0] % 3) {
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
        fz::chain_edit(&r->plain, SMB2_QUERY_DIRECTORY, g_d[1] & 1 ? VD3C_ST_SUCCESS : VD3C_ST_NO_MORE_FILES,
                       (const uint8_t *)body.p, body.n);
        vd3c_buf_free(&body);
        break;
    }
    default: {
        size_t at = (size_t)g_d[1] * 8;
        for (size_t i = 0; i < n && at + i < r->plain.n; i++)
            r->plain.p[at + i] = (char)(r->plain.p[at + i] ^ in[i]);
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_d = data;
    g_n = size;
    g_seen = 0;
    fz::start_run(hook);
    vdsmb3c_fake_set_fault("max_transact", 8 << 20);
    vdsmb3c_fake_set_fault("page", 5000);
    if (vdsmb3c_connect("fake", 0, "", "", "") == 0) {
        int n = vdsmb3c_list("media", (size && (data[0] & 8)) ? "Album" : "Movies");
        fz::check_failure(n);
        for (int i = 0; i < n; i++)
            if (vdsmb3c_item_json(i)[0] != '{')
                __builtin_trap();
        (void)vdsmb3c_list_json();
    }
    fz::end_run();
    return 0;
}
