/*
 * The library's allocation points. Every malloc/realloc/calloc/strdup of
 * src/ and every allocation of yyjson goes through these, so a test build
 * can make allocation number N fail and check that each failure ends in a
 * clean error. Memory they return is released with the C library's free().
 *
 * The shipped path pays one load and one predictable branch: while
 * vd3c_alloc_countdown is 0 (always, outside the out-of-memory tests) the
 * wrappers are the plain calls.
 */
#ifndef VD3C_ALLOC_H
#define VD3C_ALLOC_H

#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0: no failure armed. N > 0: allocation number N from now fails (once),
 * then the countdown is 0 again. */
extern long long vd3c_alloc_countdown;
/* Allocations counted while a countdown was armed (for the sweep). */
extern long long vd3c_alloc_seen;
/* Arms the countdown (0 disarms) and clears vd3c_alloc_seen. */
void vd3c_alloc_fail_at(long long n);
/* 1 when the armed allocation is this one; out of line, reached only while
 * the countdown is armed. */
int vd3c_alloc_trip(void);

struct yyjson_alc;
/* yyjson allocator routed through the same hook. */
const struct yyjson_alc *vd3c_json_alc(void);

#ifdef __cplusplus
}
#endif

static inline int vd3c_alloc_refused(void)
{
    return __builtin_expect(vd3c_alloc_countdown != 0, 0) && vd3c_alloc_trip();
}

static inline void *vd3c_malloc(size_t n) { return vd3c_alloc_refused() ? NULL : malloc(n); }

static inline void *vd3c_calloc(size_t k, size_t n)
{
    return vd3c_alloc_refused() ? NULL : calloc(k, n);
}

/* On failure p stays allocated, as with realloc. */
static inline void *vd3c_realloc(void *p, size_t n)
{
    return vd3c_alloc_refused() ? NULL : realloc(p, n);
}

static inline char *vd3c_strdup(const char *s) { return vd3c_alloc_refused() ? NULL : strdup(s); }

#endif
