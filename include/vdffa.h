/*
 * vdffa.h - the file-access backend: open a configured server, page through
 * folders, stat entries, produce stream locators.
 *
 * Obtain the record with vdsmb3c_vdffa_backend() (vdsmb3c.h). Call open
 * first, always pass the record's ctx, and close when done. Texts the backend
 * returns belong to it: item texts of list stay valid until the cached listing
 * is replaced (another path, open, close), stat texts until the next stat,
 * open or close, next_cursor until the next list that ends a page early.
 * Operations return VDFFA_* codes (0 is success). Any thread may call them:
 * they work on the calling thread's current session (vdsmb3c_session_select
 * in vdsmb3c.h), whose open connection and cached listing they keep, and
 * calls on one session are serialised by its lock.
 *
 * open's configuration is the settings document of vdsmb3c_connect_json
 * ({"HostName":..,"Port":..,"DomainName":..,"UserName":..,"Password":..,
 * "Path":..}); "Path", when given, names the share (and folder) the paths
 * of list, stat and locator start from. A document that is not JSON, or
 * whose Path is not a valid share path, gives VDFFA_E_CONFIG. The backend
 * connects on a session of its own (not the caller's), so open blocks for
 * a connect and logon (within the time-out) and close for a LOGOFF; list
 * and stat block for their requests. The password in the document is
 * wiped from the library's copies once read; the host's text is its own.
 * An item's path is relative to the configured share and folder.
 *
 * Layouts (64-bit): vdffa_backend 72 bytes, vdffa_page 64, vdffa_item 72.
 */
#ifndef VDFFA_H
#define VDFFA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VDFFA_OK = 0,
    VDFFA_E_NOTOPEN = 2,
    VDFFA_E_NOTFOUND = 3,
    VDFFA_E_AUTH = 4,
    VDFFA_E_IO = 5,
    VDFFA_E_NOTSUPPORTED = 6,
    VDFFA_E_CANCELLED = 7,
    VDFFA_E_CONFIG = 8,
    VDFFA_E_ARG = 9,
    VDFFA_E_NOMEM = 10
};

enum {
    VDFFA_F_SIZE = 0x01,    /* size holds a non-negative value */
    VDFFA_F_MTIME = 0x02,   /* mtime_ms holds a non-negative value */
    VDFFA_F_LOCATOR = 0x20  /* locator holds a text */
};

typedef struct vdffa_item {
    uint32_t struct_size;   /* set by the host; not touched */
    uint32_t fields;        /* VDFFA_F_* bits */
    const char *name;
    const char *path;
    int is_folder;
    int year;               /* never written */
    int64_t size;           /* -1 when absent */
    int64_t mtime_ms;       /* -1 when absent */
    const char *title;      /* never written */
    const char *backend_id; /* never written */
    const char *locator;
} vdffa_item;

typedef struct vdffa_page {
    uint32_t struct_size;            /* set by the host; not touched */
    const char *cursor;              /* in: NULL/"" first page, else next_cursor */
    vdffa_item *items;               /* in: array of cap items */
    size_t cap;
    size_t count;                    /* out */
    int more;                        /* out: 1 when more follow */
    const char *next_cursor;         /* out: NULL at the end */
    const volatile int *cancel;      /* in, optional */
} vdffa_page;

typedef struct vdffa_backend {
    uint32_t struct_size;   /* 72 */
    const char *id;         /* "smb2" */
    uint32_t capabilities;  /* 2 */
    void *ctx;
    int (*open)(void *ctx, const char *cfg);
    int (*list)(void *ctx, const char *path, vdffa_page *page);
    int (*stat)(void *ctx, const char *path, vdffa_item *item);
    int (*locator)(void *ctx, const char *path, char *out, size_t n);
    void (*close)(void *ctx);
} vdffa_backend;

#if defined(__cplusplus)
#define VDFFA_SA_ static_assert
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VDFFA_SA_ _Static_assert
#endif
#ifdef VDFFA_SA_
#define VDFFA_AT_(T, f, o) VDFFA_SA_(sizeof(void *) != 8 || offsetof(T, f) == o, #T "." #f)
VDFFA_SA_(sizeof(void *) != 8 || sizeof(vdffa_item) == 72, "vdffa_item size");
VDFFA_AT_(vdffa_item, struct_size, 0); VDFFA_AT_(vdffa_item, fields, 4);
VDFFA_AT_(vdffa_item, name, 8); VDFFA_AT_(vdffa_item, path, 16);
VDFFA_AT_(vdffa_item, is_folder, 24); VDFFA_AT_(vdffa_item, year, 28);
VDFFA_AT_(vdffa_item, size, 32); VDFFA_AT_(vdffa_item, mtime_ms, 40);
VDFFA_AT_(vdffa_item, title, 48); VDFFA_AT_(vdffa_item, backend_id, 56);
VDFFA_AT_(vdffa_item, locator, 64);
VDFFA_SA_(sizeof(void *) != 8 || sizeof(vdffa_page) == 64, "vdffa_page size");
VDFFA_AT_(vdffa_page, struct_size, 0); VDFFA_AT_(vdffa_page, cursor, 8);
VDFFA_AT_(vdffa_page, items, 16); VDFFA_AT_(vdffa_page, cap, 24);
VDFFA_AT_(vdffa_page, count, 32); VDFFA_AT_(vdffa_page, more, 40);
VDFFA_AT_(vdffa_page, next_cursor, 48); VDFFA_AT_(vdffa_page, cancel, 56);
VDFFA_SA_(sizeof(void *) != 8 || sizeof(vdffa_backend) == 72, "vdffa_backend size");
VDFFA_AT_(vdffa_backend, struct_size, 0); VDFFA_AT_(vdffa_backend, id, 8);
VDFFA_AT_(vdffa_backend, capabilities, 16); VDFFA_AT_(vdffa_backend, ctx, 24);
VDFFA_AT_(vdffa_backend, open, 32); VDFFA_AT_(vdffa_backend, list, 40);
VDFFA_AT_(vdffa_backend, stat, 48); VDFFA_AT_(vdffa_backend, locator, 56);
VDFFA_AT_(vdffa_backend, close, 64);
#undef VDFFA_AT_
#undef VDFFA_SA_
#endif

#ifdef __cplusplus
}
#endif
#endif
