/* NTLMv2 client messages (first version). */
#include <string.h>

#include "vdsmb3c_internal.h"

extern "C" {

void vd3c_ntlm_hashes_dom(const char *user, const char *dom, const char *pass,
                          uint8_t ntlmhash[16], uint8_t ntv2hash[16])
{
    (void)user; (void)dom; (void)pass;
    memset(ntlmhash, 0, 16);
    memset(ntv2hash, 0, 16);
}

void vd3c_ntlm_hashes(const char *user, const char *pass, uint8_t ntlmhash[16],
                      uint8_t ntv2hash[16])
{
    vd3c_ntlm_hashes_dom(user, "", pass, ntlmhash, ntv2hash);
}

int vd3c_ntlm_build_type1(vd3c_buf *b)
{
    (void)b;
    return -1;
}

int vd3c_ntlm_parse_type2(const uint8_t *msg, size_t n, vd3c_type2 *out)
{
    (void)msg; (void)n;
    if (out)
        memset(out, 0, sizeof *out);
    return -1;
}

int vd3c_ntlm_build_type3(const vd3c_type2 *t2, const char *domain, const char *user,
                          const char *pass, long long now_unix, vd3c_buf *b,
                          uint8_t session_key[16])
{
    (void)t2; (void)domain; (void)user; (void)pass; (void)now_unix; (void)b; (void)session_key;
    return -1;
}

} /* extern "C" */
