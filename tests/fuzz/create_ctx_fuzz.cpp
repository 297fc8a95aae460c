// CREATE response contexts (MS-SMB2 2.2.14.2) and lease break notifications
// (2.2.23.2): the input is a reply frame; its first two bytes (mod the
// frame's length) give CreateContextsOffset, the next two its length. The
// reader must stay inside the frame, refuse with nothing granted, or grant
// only contexts of their exact sizes; the notification reader reads the
// frame as a body.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    size_t off = (size_t)(data[0] | data[1] << 8) % (size + 1);
    size_t len = (size_t)(data[2] | data[3] << 8);
    vd3c_cc_rsp o;
    char why[160];
    int rc = vd3c_cc_parse(data, size, off, len, &o, why, sizeof why);
    if (rc != 0 && (o.have_lease || o.have_dh2q || o.have_qfid || !memchr(why, 0, sizeof why)))
        __builtin_trap();
    if (rc == 0 && o.have_lease && o.lease_epoch > 0xFFFF)
        __builtin_trap();
    vd3c_lease_break b;
    (void)vd3c_lease_break_parse(data + 4, size - 4, &b);
    return 0;
}
