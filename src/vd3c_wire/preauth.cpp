/* SMB 3.1.1 preauthentication integrity hash (first version). */
#include "vdsmb3c_internal.h"

extern "C" {

void vd3c_preauth_update(const unsigned char *p, size_t n)
{
    (void)p;
    (void)n;
}

} /* extern "C" */
