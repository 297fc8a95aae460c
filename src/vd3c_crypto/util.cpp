/*
 * Constant-time comparison and a memory wipe the optimiser cannot remove.
 */
#include <string.h>

#include "vd3c_crypto/crypto.h"

extern "C" {

int vd3c_ct_equal(const void *a, const void *b, size_t n)
{
    const uint8_t *x = static_cast<const uint8_t *>(a);
    const uint8_t *y = static_cast<const uint8_t *>(b);
    unsigned int acc = 0;
    for (size_t k = 0; k < n; k++)
        acc |= static_cast<unsigned int>(x[k] ^ y[k]);
    /* acc is 0..255: (acc - 1) has bit 8 set only when acc was 0. */
    return static_cast<int>(((acc - 1u) >> 8) & 1u);
}

/* memset, then an empty asm that takes the pointer and clobbers memory:
 * the compiler must assume the zeros are read, so it cannot drop the
 * stores, and memset runs at full width (the volatile byte loop this
 * replaces cost about a cycle per byte on every counter-mode chunk). */
void vd3c_wipe(void *p, size_t n)
{
    if (n == 0)
        return;
    memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

} /* extern "C" */
