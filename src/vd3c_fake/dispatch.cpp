// Fake server: frame dispatcher.
#include "vdsmb3c_internal.h"

extern "C" {

void vd3c_fake_handle_frame(const unsigned char *in, size_t n, vd3c_buf *out,
                            const char *client_ip)
{
    (void)in;
    (void)n;
    (void)out;
    (void)client_ip;
}

} // extern "C"
