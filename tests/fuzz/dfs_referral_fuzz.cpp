// The DFS referral parser (MS-DFSC 2.2.4, 2.2.5): the input is a
// RESP_GET_DFS_REFERRAL as a server would send it. A parse that succeeds
// holds at most VD3C_DFS_MAX_TARGETS targets, each a NUL-terminated,
// non-empty string inside its buffer.
#include <string.h>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static vd3c_dfs_referral r;
    char why[160];
    if (vd3c_dfs_parse(data, size, &r, why, sizeof why) != 0) {
        if (!memchr(why, 0, sizeof why))
            __builtin_trap();
        return 0;
    }
    if (r.n < 1 || r.n > VD3C_DFS_MAX_TARGETS || !memchr(r.dfs_path, 0, sizeof r.dfs_path) ||
        !r.dfs_path[0])
        __builtin_trap();
    for (int i = 0; i < r.n; i++)
        if (!memchr(r.target[i], 0, sizeof r.target[i]) || !r.target[i][0])
            __builtin_trap();
    return 0;
}
