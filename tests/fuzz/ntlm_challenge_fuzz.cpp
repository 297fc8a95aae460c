// NTLM CHALLENGE parsing (MS-NLMP 2.2.1.2), and the AUTHENTICATE message
// built from whatever the parser accepted (its target-info walk).
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz::reseed();
    vd3c_type2 t2;
    memset(&t2, 0xA5, sizeof t2);
    if (vd3c_ntlm_parse_type2(data, size, &t2) != 0)
        return 0;
    if (t2.target_info_len > sizeof t2.target_info)
        __builtin_trap();
    vd3c_buf b = {};
    uint8_t key[16];
    (void)vd3c_ntlm_build_type3(&t2, "DOM", "alice", "wonderland", 1700000000, &b, key);
    vd3c_buf_free(&b);
    return 0;
}
