/*
 * The system random source and trace output.
 *
 * Random bytes come from getrandom(2) (Linux and Android API 28 have it) and,
 * when that call is unavailable, from /dev/urandom. There is no weaker
 * fallback: a caller that cannot get random bytes fails.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include "vd3c_base.h"

extern "C" {

static int urandom_fill(unsigned char *p, size_t n)
{
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            close(fd);
            return -1;
        }
        got += (size_t)r;
    }
    close(fd);
    return 0;
}

int vd3c_random(void *buf, size_t n)
{
    unsigned char *p = (unsigned char *)buf;
    size_t got = 0;
    if (n && !p)
        return -1;
    while (got < n) {
        ssize_t r = getrandom(p + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return urandom_fill(p + got, n - got);
        got += (size_t)r;
    }
    return 0;
}

/* The trace switch of the call in progress on this thread (-1: none, the
 * environment decides), set by the API boundary from its session. */
static thread_local int t_trace = -1;

int vd3c_trace_on(void) { return t_trace >= 0 ? t_trace : getenv("VDSMB3C_TRACE") != NULL; }

int vd3c_trace_scope(int on)
{
    int old = t_trace;
    t_trace = on < 0 ? -1 : on != 0;
    return old;
}

void vd3c_trace(const char *fmt, ...)
{
    if (!vd3c_trace_on())
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

} /* extern "C" */
