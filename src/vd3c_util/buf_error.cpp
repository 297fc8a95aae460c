/*
 * The per-thread error slot and the growable byte buffer.
 *
 * Buffer invariants: a zeroed record is empty; whenever p is non-NULL,
 * p[n] == 0 and n < cap; once oom is set every append is a no-op and p, n,
 * cap keep the values they had before the failed append.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vd3c_base.h"
#include "vd3c_util/alloc.h"

static thread_local char g_err[512];

extern "C" {

void vd3c_set_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_err, sizeof g_err, fmt, ap);
    va_end(ap);
}

int vd3c_fail(int code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_err, sizeof g_err, fmt, ap);
    va_end(ap);
    return code;
}

const char *vd3c_error(void) { return g_err; }

/* Makes room for len more bytes plus the terminator; 0 or -1 (oom set). */
static int buf_room(vd3c_buf *b, size_t len)
{
    if (b->oom)
        return -1;
    /* The largest capacity: 4 GiB, or half the address space of a 32-bit
     * size_t (where doubling 2 GiB would wrap to 0). */
    constexpr size_t kMaxCap = (UINT64_C(1) << 32) > SIZE_MAX / 2
                                   ? SIZE_MAX / 2 + 1
                                   : static_cast<size_t>(UINT64_C(1) << 32);
    size_t need;
    if (len > kMaxCap || __builtin_add_overflow(b->n, len + 1, &need)) {
        b->oom = 1;
        return -1;
    }
    if (b->cap >= need)
        return 0;
    size_t trial = b->cap ? b->cap : 256;
    while (trial < need) {
        if (trial > kMaxCap / 2) {
            b->oom = 1;
            return -1;
        }
        trial *= 2;
    }
    char *np = (char *)vd3c_realloc(b->p, trial);
    if (!np) {
        b->oom = 1;
        return -1;
    }
    b->p = np;
    b->cap = trial;
    return 0;
}

void vd3c_buf_put(vd3c_buf *b, const void *s, size_t n)
{
    if (buf_room(b, n) != 0)
        return;
    if (n)
        memcpy(b->p + b->n, s, n);
    b->n += n;
    b->p[b->n] = 0;
}

void vd3c_buf_str(vd3c_buf *b, const char *s) { vd3c_buf_put(b, s, s ? strlen(s) : 0); }

void vd3c_buf_byte(vd3c_buf *b, int c)
{
    unsigned char ch = (unsigned char)c;
    vd3c_buf_put(b, &ch, 1);
}

void vd3c_buf_printf(vd3c_buf *b, const char *fmt, ...)
{
    char local[512];
    va_list ap, ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    int r = vsnprintf(local, sizeof local, fmt, ap);
    va_end(ap);
    if (r < 0) {
        va_end(ap2);
        return;
    }
    if (r <= 511) {
        va_end(ap2);
        vd3c_buf_put(b, local, (size_t)r);
        return;
    }
    if (buf_room(b, (size_t)r + 1) == 0) {
        vsnprintf(b->p + b->n, (size_t)r + 1, fmt, ap2);
        b->n += (size_t)r;
        b->p[b->n] = 0;
    }
    va_end(ap2);
}

void vd3c_buf_free(vd3c_buf *b)
{
    free(b->p);
    b->p = NULL;
    b->n = 0;
    b->cap = 0;
    b->oom = 0;
}

} /* extern "C" */
