// The directory-entry walk of a QUERY_DIRECTORY reply
// (FileIdBothDirectoryInformation, MS-FSCC 2.4.17): a guest session on the
// fake server lists a folder, and the body of the first QUERY_DIRECTORY reply
// is the input (its status chosen by the first byte), inside the compound
// it came in; later replies come from the fake server as they are.
#include "fuzz_common.h"

namespace {

void hook(unsigned cmd, const uint8_t *req, size_t rn, fz::Reply *r)
{
    (void)req;
    (void)rn;
    const uint8_t *const d = fz::input().d; // the input, and the replies taken
    const size_t dn = fz::input().n;
    int &seen = fz::input().seen;
    if ((cmd != SMB2_QUERY_DIRECTORY && cmd != SMB2_CREATE) || seen != 0 || r->plain.n < 64 || dn < 1)
        return;
    if (cmd == SMB2_CREATE && vd3c_r32(r->plain.p + 20) == 0)
        return; // a CREATE alone
    seen++;
    static const uint32_t st[4] = {VD3C_ST_SUCCESS, VD3C_ST_BUFFER_OVERFLOW,
                                   VD3C_ST_NO_MORE_FILES, VD3C_ST_SUCCESS};
    // The first QUERY_DIRECTORY reply of the chain it came in (the first
    // chain of a listing may be its CREATE's compound).
    vd3c_buf body = {};
    if (d[0] & 4) { // the body verbatim
        vd3c_buf_put(&body, d + 1, dn - 1);
    } else { // a well-formed header around entries of the input
        vd3c_w16(&body, 9);
        vd3c_w16(&body, 72);
        vd3c_w32(&body, (unsigned)(dn - 1));
        vd3c_buf_put(&body, d + 1, dn - 1);
    }
    fz::chain_edit(&r->plain, SMB2_QUERY_DIRECTORY, st[d[0] & 3], (const uint8_t *)body.p, body.n);
    vd3c_buf_free(&body);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return fz::list_run(data, size, hook);
}
