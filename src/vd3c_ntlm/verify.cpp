/* NTLMv2 AUTHENTICATE verification for the in-process server (first version). */
#include <string.h>

#include "vdsmb3c_internal.h"

extern "C" {

uint8_t g_fake_challenge[8];

int vd3c_ntlm_verify_type3(const uint8_t *msg, size_t n, const char *user, const char *pass,
                           uint8_t session_key[16])
{
    (void)msg; (void)n; (void)user; (void)pass;
    memset(session_key, 0, 16);
    return -1;
}

} /* extern "C" */
