/*
 * Little-endian field writers and readers. Integers always go through these
 * byte helpers, never through pointer casts.
 */
#include "vd3c_wire/wire.h"

extern "C" {

// Converts integers to and from little-endian bytes with shifts, so results do not depend on host
// byte order or alignment. The w functions append to a buffer, the put functions overwrite bytes
// already there, and the r functions load them; 0x1234 is stored as 34 12.
void vd3c_w16(vd3c_buf *b, unsigned int v)
{
    vd3c_buf_byte(b, (int)(v & 0xff));
    vd3c_buf_byte(b, (int)((v >> 8) & 0xff));
}

void vd3c_w32(vd3c_buf *b, unsigned int v)
{
    for (int i = 0; i < 4; i++)
        vd3c_buf_byte(b, (int)((v >> (8 * i)) & 0xff));
}

void vd3c_w64(vd3c_buf *b, unsigned long long v)
{
    for (int i = 0; i < 8; i++)
        vd3c_buf_byte(b, (int)((v >> (8 * i)) & 0xff));
}

// A null pointer reads as 0, the same as a stored zero. There is no length argument, so callers
// check bounds first.
unsigned int vd3c_r16(const void *p)
{
    if (!p)
        return 0;
    const unsigned char *q = (const unsigned char *)p;
    return (unsigned)q[0] | ((unsigned)q[1] << 8);
}

unsigned int vd3c_r32(const void *p)
{
    if (!p)
        return 0;
    const unsigned char *q = (const unsigned char *)p;
    return (unsigned)q[0] | ((unsigned)q[1] << 8) | ((unsigned)q[2] << 16) | ((unsigned)q[3] << 24);
}

unsigned long long vd3c_r64(const void *p)
{
    if (!p)
        return 0;
    const unsigned char *q = (const unsigned char *)p;
    // The low half comes first, so bytes 4 to 7 become bits 32 to 63.
    return (unsigned long long)vd3c_r32(q) | ((unsigned long long)vd3c_r32(q + 4) << 32);
}

void vd3c_put16(void *p, unsigned int v)
{
    unsigned char *q = (unsigned char *)p;
    q[0] = (unsigned char)v;
    q[1] = (unsigned char)(v >> 8);
}

// Needs four writable bytes at p, which is not checked for null.
void vd3c_put32(void *p, unsigned int v)
{
    unsigned char *q = (unsigned char *)p;
    for (int i = 0; i < 4; i++)
        q[i] = (unsigned char)(v >> (8 * i));
}

void vd3c_put64(void *p, unsigned long long v)
{
    unsigned char *q = (unsigned char *)p;
    for (int i = 0; i < 8; i++)
        q[i] = (unsigned char)(v >> (8 * i));
}

} /* extern "C" */
