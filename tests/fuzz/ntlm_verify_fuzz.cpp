// The fake server's check of an NTLM AUTHENTICATE message (MS-NLMP 3.2.5.1.2)
// against its current challenge, for an account and for anonymous.
#include "fuzz_common.h"

// The server side of the logons these tests check: the challenge sent and
// the messages kept for the MIC.
static vd3c_ntlm_srv g_srv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const char *const users[4][2] = {
        {"alice", "wonderland"}, {"", ""}, {"ALICE", "x"}, {"a-very-long-user-name-here", "p"}};
    const char *const *u = users[data[0] & 3];
    memset(g_srv.challenge, 0x11 * (data[0] >> 4), sizeof g_srv.challenge);
    uint8_t key[16];
    int v = vd3c_ntlm_verify_type3(&g_srv, data + 1, size - 1, u[0], u[1], key);
    if (v < -1 || v > 2)
        __builtin_trap();
    return 0;
}
