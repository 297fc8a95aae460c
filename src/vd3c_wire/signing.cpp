/* SMB2 signing keys and message signatures (first version). */
#include <string.h>

#include "vdsmb3c_internal.h"

extern "C" {

void vd3c_signing_key(int dialect, const uint8_t session_key[16], const uint8_t session_id[8],
                      uint8_t out[16])
{
    (void)dialect;
    (void)session_id;
    memcpy(out, session_key, 16);
}

void vd3c_cipher_keys(int dialect, int gcm, const uint8_t session_key[16], uint8_t server_out[16],
                      uint8_t server_in[16])
{
    (void)dialect;
    (void)gcm;
    (void)session_key;
    memset(server_out, 0, 16);
    memset(server_in, 0, 16);
}

void vd3c_sign_frame(const uint8_t key[16], unsigned char *frame, size_t n)
{
    (void)key;
    (void)frame;
    (void)n;
}

int vd3c_verify_frame(const unsigned char *frame, size_t n, const uint8_t key[16])
{
    (void)frame;
    (void)n;
    (void)key;
    return -1;
}

} /* extern "C" */
