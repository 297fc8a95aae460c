/*
 * Allocation hook state and the yyjson allocator over the library's
 * allocation points (see alloc.h).
 */
#include <yyjson.h>

#include "vd3c_util/alloc.h"

extern "C" {

// Keeps the countdown that the inline wrappers in alloc.h test before each allocation, and gives
// yyjson an allocator table built on those same wrappers.
long long vd3c_alloc_countdown;
long long vd3c_alloc_seen;

void vd3c_alloc_fail_at(long long n)
{
    vd3c_alloc_seen = 0;
    vd3c_alloc_countdown = n > 0 ? n : 0;
}

int vd3c_alloc_trip(void)
{
    vd3c_alloc_seen++;
    // Armed with 3, successive calls leave 2, 1 and 0, so the third returns 1 and the hook is
    // disarmed.
    if (--vd3c_alloc_countdown != 0)
        return 0;
    return 1;
}

} /* extern "C" */

namespace {

void *alc_malloc(void *ctx, size_t size)
{
    (void)ctx;
    return vd3c_malloc(size);
}

void *alc_realloc(void *ctx, void *ptr, size_t old_size, size_t size)
{
    (void)ctx;
    (void)old_size;
    return vd3c_realloc(ptr, size);
}

void alc_free(void *ctx, void *ptr)
{
    (void)ctx;
    free(ptr);
}

const yyjson_alc kAlc = {alc_malloc, alc_realloc, alc_free, nullptr};

} // namespace

extern "C" const struct yyjson_alc *vd3c_json_alc(void) { return &kAlc; }
