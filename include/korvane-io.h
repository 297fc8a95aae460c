/*
 * korvane-io.h - the HTTP-style I/O record a host hands to the library.
 *
 * The host owns the record and its ctx. The library may carry SMB2 frames
 * through http_post (base64 bodies posted to smbrpc://host:port/frame); it
 * never calls http_get. Every non-NULL text returned in *ob or *oe passes to
 * the library, which releases it exactly once with free_buf (or with the C
 * allocator's free when free_buf is NULL).
 *
 * Layout (64-bit): ctx 0, http_get 8, http_post 16, free_buf 24; 32 bytes.
 */
#ifndef KORVANE_IO_H
#define KORVANE_IO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct korvane_io {
    /* Opaque host context, passed back as the first argument. */
    void *ctx;
    /* GET url. Returns 0 when the exchange took place (then *code holds the
     * HTTP status and *ob the body); non-zero when the transport failed.
     * *oe may receive an error text. */
    int (*http_get)(void *ctx, const char *url, char **ob, int64_t *code, char **oe);
    /* POST the NUL-terminated body with content type ct; outputs as for
     * http_get. */
    int (*http_post)(void *ctx, const char *url, const char *body, const char *ct,
                     char **ob, int64_t *code, char **oe);
    /* Releases a text returned in *ob or *oe; may be NULL (then free()). */
    void (*free_buf)(void *ctx, void *p);
} korvane_io;

#if defined(__cplusplus)
static_assert(sizeof(void *) != 8 || sizeof(korvane_io) == 32, "korvane_io layout");
static_assert(sizeof(void *) != 8 || offsetof(korvane_io, ctx) == 0, "korvane_io.ctx");
static_assert(sizeof(void *) != 8 || offsetof(korvane_io, http_get) == 8, "korvane_io.http_get");
static_assert(sizeof(void *) != 8 || offsetof(korvane_io, http_post) == 16, "korvane_io.http_post");
static_assert(sizeof(void *) != 8 || offsetof(korvane_io, free_buf) == 24, "korvane_io.free_buf");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(void *) != 8 || sizeof(korvane_io) == 32, "korvane_io layout");
_Static_assert(sizeof(void *) != 8 || offsetof(korvane_io, ctx) == 0, "korvane_io.ctx");
_Static_assert(sizeof(void *) != 8 || offsetof(korvane_io, http_get) == 8, "korvane_io.http_get");
_Static_assert(sizeof(void *) != 8 || offsetof(korvane_io, http_post) == 16, "korvane_io.http_post");
_Static_assert(sizeof(void *) != 8 || offsetof(korvane_io, free_buf) == 24, "korvane_io.free_buf");
#endif

#ifdef __cplusplus
}
#endif
#endif
