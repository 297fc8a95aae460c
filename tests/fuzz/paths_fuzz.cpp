// The path and pattern rules: share/folder splitting, the SMB path form,
// pattern checks and matching, hidden names, the share-argument split and
// join, and the smbrpc URL of the host I/O record.
//
// Input: two NUL-separated texts (a pattern or prefix, and a name or path).
#include <string>

#include "fuzz_common.h"
#include "vdsmb3c/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *d = (const char *)data;
    const char *nul = (const char *)memchr(d, 0, size);
    std::string a(d, nul ? (size_t)(nul - d) : size);
    std::string b = nul ? std::string(nul + 1, size - (size_t)(nul + 1 - d)) : std::string();
    b = b.c_str(); // up to its first NUL

    char out[1100];
    for (int cap : {0, 1, 8, 81, 1026}) {
        int r = vd3c_vpath(a.c_str(), out, cap);
        if (r >= 0 && cap > 0 && !memchr(out, 0, (size_t)cap))
            __builtin_trap();
    }
    (void)vd3c_pat_check(a.c_str());
    (void)vd3c_glob_match(a.c_str(), b.c_str());
    (void)vdsmb3c_is_hidden_name(a.c_str());
    char share[81], sub[1026];
    for (int caps : {1, 16, 81}) {
        int r = vdsmb3c_split_path(a.c_str(), share, caps, sub, caps == 81 ? 1026 : caps);
        if (r == 0 && (!memchr(share, 0, (size_t)caps)))
            __builtin_trap();
    }
    (void)vdsmb3c_split_path(a.c_str(), nullptr, 0, nullptr, 0);
    char s81[81], p1026[1026], j[1026];
    if (vd3c_split_share_arg(a.c_str(), s81, p1026) == 0) {
        if (!memchr(s81, 0, sizeof s81) || !memchr(p1026, 0, sizeof p1026))
            __builtin_trap();
        (void)vd3c_join_rel(p1026, b.c_str(), j);
    }
    (void)vd3c_join_rel(a.c_str(), b.c_str(), j);
    char host[256];
    int port = 0;
    if (vd3c_parse_smb_url(a.c_str(), host, &port) == 0 &&
        (!memchr(host, 0, sizeof host) || port < 1 || port > 65535))
        __builtin_trap();
    return 0;
}
