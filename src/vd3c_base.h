/*
 * vd3c_base.h - what every unit of the library uses: the error codes and the
 * per-thread message slot, the byte buffer and the little-endian codec, the
 * platform helpers, paths and text codecs (vd3c_util).
 *
 * Conventions: every operation returns int, 0 for success, a negative code
 * for failure, produced as "return vd3c_fail(code, fmt, ...)". No exceptions,
 * no RTTI, no operator new: memory comes from malloc/realloc and vd3c_buf.
 */
#ifndef VD3C_BASE_H
#define VD3C_BASE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#define VD3C_PRINTF(f, a) __attribute__((format(printf, f, a)))

#ifdef __cplusplus
extern "C" {
#endif

/* ===================================================================== */
/* Error codes and the per-thread message slot (vd3c_util)               */
/* ===================================================================== */

enum {
    VD3C_OK = 0,
    VD3C_ENET = -1,
    VD3C_EPROTO = -2,
    VD3C_EAUTH = -3,
    VD3C_ENOTFOUND = -4,
    VD3C_ENOSESSION = -5,
    VD3C_EINVAL = -6,
    VD3C_ELIMIT = -7,
    VD3C_EUNSUPP = -8,
    VD3C_EBUFFER = -9,
    VD3C_EEOF = -10,
    VD3C_ENOMEM = -11
};

/* Formats into the calling thread's 512-byte slot (511 characters kept). */
void vd3c_set_error(const char *fmt, ...) VD3C_PRINTF(1, 2);
/* As vd3c_set_error, then returns code unchanged. */
int vd3c_fail(int code, const char *fmt, ...) VD3C_PRINTF(2, 3);
/* The calling thread's slot, never NULL. */
const char *vd3c_error(void);

/* ===================================================================== */
/* Byte buffer (vd3c_util) and little-endian codec (vd3c_wire)           */
/* ===================================================================== */

/* A zeroed record is an empty buffer. While p is non-NULL, p[n] is NUL and
 * n < cap. Once oom is 1 every append is a no-op. The buffer owns p. */
typedef struct vd3c_buf {
    char *p;
    size_t n;
    size_t cap;
    int oom;
} vd3c_buf;

void vd3c_buf_put(vd3c_buf *b, const void *s, size_t n);
void vd3c_buf_str(vd3c_buf *b, const char *s);
void vd3c_buf_byte(vd3c_buf *b, int c);
void vd3c_buf_printf(vd3c_buf *b, const char *fmt, ...) VD3C_PRINTF(2, 3);
void vd3c_buf_free(vd3c_buf *b);

void vd3c_w16(vd3c_buf *b, unsigned int v);
void vd3c_w32(vd3c_buf *b, unsigned int v);
void vd3c_w64(vd3c_buf *b, unsigned long long v);
/* Little-endian reads, no alignment needed; NULL reads as 0. */
unsigned int vd3c_r16(const void *p);
unsigned int vd3c_r32(const void *p);
unsigned long long vd3c_r64(const void *p);
/* Overwrite little-endian fields of an already built message in place. */
void vd3c_put16(void *p, unsigned int v);
void vd3c_put32(void *p, unsigned int v);
void vd3c_put64(void *p, unsigned long long v);

/* ===================================================================== */
/* Small platform helpers (vd3c_util)                                    */
/* ===================================================================== */

/* Fills n bytes from the system random source (getrandom, then
 * /dev/urandom). 0, or -1 when no random bytes can be had; never a weaker
 * source. */
int vd3c_random(void *buf, size_t n);
/* 1 when tracing is on: the switch of the call in progress (its session's
 * setting), else whether VDSMB3C_TRACE is set (read at each call). */
int vd3c_trace_on(void);
/* Sets the calling thread's trace switch (1 on, 0 off, -1 the environment
 * decides) and returns the previous one. Only the API boundary sets it, for
 * the length of a call: the trace lines of the units below carry no session. */
int vd3c_trace_scope(int on);
/* Writes to standard error when tracing is on. Never pass key material or
 * passwords. */
void vd3c_trace(const char *fmt, ...) VD3C_PRINTF(1, 2);

/* ===================================================================== */
/* Paths, patterns and text codecs (vd3c_util)                           */
/* ===================================================================== */

/* MS-SMB2 2.2.13: a path names at most 32,767 UTF-16 code units; its UTF-8
 * form takes at most 3 bytes per code unit (a surrogate pair, 2 units, is 4
 * bytes). VD3C_PATH_CAP holds any canonical path and its NUL. */
#define VD3C_PATH_UNITS 32767
#define VD3C_PATH_CAP (3 * VD3C_PATH_UNITS + 1)
/* A name component: 255 UTF-16 code units (MS-FSCC 2.1.5.2). */
#define VD3C_NAME_UNITS 255

int vd3c_vpath(const char *name_utf8, char *out, int cap);
int vd3c_pat_check(const char *pat_utf8);
int vd3c_glob_match(const char *pat, const char *name);

int vd3c_utf16_to_utf8(const uint8_t *u16, size_t u16len, char *out, int cap);
int vd3c_utf8_to_utf16le(const char *s, uint8_t *out, int cap, int *u16len);
int vd3c_casecmp(const char *a, const char *b);
/* New NUL-terminated base64 text (free with free()), NULL on no memory. */
char *vd3c_b64enc(const void *d, size_t n);
/* Appends the decoded bytes to out; 0, or -1 (bytes so far stay). */
int vd3c_b64dec(const char *s, vd3c_buf *out);

#ifdef __cplusplus
}
#endif

#endif
