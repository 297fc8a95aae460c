/* SMB 3.x TRANSFORM_HEADER (first version). */
#include "vdsmb3c_internal.h"

extern "C" {

int vd3c_encrypt_frame(const uint8_t key[16], int gcm, unsigned long long sid, unsigned char *body,
                       size_t bn, unsigned long long mid, vd3c_buf *out)
{
    (void)key; (void)gcm; (void)sid; (void)body; (void)bn; (void)mid; (void)out;
    return -1;
}

long long vd3c_decrypt_frame(unsigned char *tf, size_t n, const uint8_t key[16], int gcm,
                             unsigned long long sid, unsigned long long *mid_out,
                             unsigned char **body_out, size_t *bn_out)
{
    (void)tf; (void)n; (void)key; (void)gcm; (void)sid; (void)mid_out; (void)body_out; (void)bn_out;
    return -1;
}

} /* extern "C" */
