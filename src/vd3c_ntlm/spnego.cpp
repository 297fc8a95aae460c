/* SPNEGO tokens (first version). */
#include "vdsmb3c_internal.h"

extern "C" {

int vd3c_spnego_wrap_type1(const uint8_t *t1, size_t n, vd3c_buf *b)
{
    (void)t1; (void)n; (void)b;
    return 0;
}

int vd3c_spnego_wrap_type3(const uint8_t *t3, size_t n, vd3c_buf *b)
{
    (void)t3; (void)n; (void)b;
    return 0;
}

int vd3c_spnego_unwrap_resp(const uint8_t *tok, size_t n, const uint8_t **ntlm, size_t *ntlm_len,
                            int *raw)
{
    (void)tok; (void)n;
    *ntlm = nullptr;
    *ntlm_len = 0;
    *raw = 0;
    return -1;
}

} /* extern "C" */
