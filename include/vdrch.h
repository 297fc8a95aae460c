/*
 * vdrch.h - the content-handler table the host obtains with vdrch_get().
 *
 * Each operation takes the host's I/O record (may be NULL; only the
 * library's own fake-backed record changes how the call connects), a settings
 * document (JSON) and an output buffer of cap bytes. It writes one compact
 * JSON document with its NUL into out only when it fits whole; on failure the
 * document is {"error":"..."}. Every call connects, works and disconnects:
 * nothing of its connection survives it. Any thread may call it: each call
 * uses the calling thread's current session (vdsmb3c_session_select in
 * vdsmb3c.h) and holds that session's lock while it runs.
 *
 * Layout (64-bit): runtime_type 0, caps 8, validate 16, list 24,
 * stream_url 32, download 40; 48 bytes.
 */
#ifndef VDRCH_H
#define VDRCH_H

#include <stddef.h>
#include <stdint.h>
#include "korvane-io.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VDRCH_OK = 0,
    VDRCH_E_AUTH = -1,
    VDRCH_E_NOTFOUND = -2,
    VDRCH_E_RATE = -3,          /* never produced by this library */
    VDRCH_E_NETWORK = -4,
    VDRCH_E_PROTOCOL = -5,
    VDRCH_E_NOTSUPPORTED = -6,
    VDRCH_E_REFUSED_WRITE = -7, /* never produced by this library */
    VDRCH_E_CONFIG = -8,
    VDRCH_E_BUFFER = -9         /* out is too small for the result */
};

typedef struct vdrch_handler {
    const char *runtime_type; /* "SMB2" */
    uint32_t caps;            /* 0x23 */
    /* Connect with settings, enumerate shares: {"RuntimeType":"SMB2"[,"ID":..]}. */
    int (*validate)(const korvane_io *io, const char *settings, char *out, int cap);
    /* List "" or "/" (the shares) or "share/folder": {"path":..,"items":[..]}. */
    int (*list)(const korvane_io *io, const char *settings, const char *folder, char *out, int cap);
    /* Stream URL of a listed file entry: {"url":"smb2://..","size":n}. */
    int (*stream_url)(const korvane_io *io, const char *settings, const char *entry, char *out, int cap);
    /* Always refused with VDRCH_E_NOTSUPPORTED. */
    int (*download)(const korvane_io *io, const char *settings, const char *entry, char *out, int cap);
} vdrch_handler;

#ifndef VDSMB3C_API
#if defined(__GNUC__) || defined(__clang__)
#define VDSMB3C_API __attribute__((visibility("default")))
#else
#define VDSMB3C_API
#endif
#endif
/* The handler table: static, never NULL, the same address on every call
 * (also vdsmb3c_vdrch_handler). Never blocks; any thread. Its functions
 * work on connections of their own, never on the caller's current session:
 * each call connects with its settings document, does its work and ends the
 * connection, within the time-outs of vdsmb3c_connect. The URL stream_url
 * returns, "smb2://HOST/PORT/SHARE/PATH" (PORT empty for the default 445;
 * the text as it is, without percent escapes), names the entry for a host
 * that plays it through this library: the host connects a session of its
 * own with the same settings document (vdsmb3c_connect_json) and opens
 * SHARE and PATH with vdsmb3c_open. The URL carries no user or password;
 * it is not a URL for another SMB client. */
VDSMB3C_API const vdrch_handler *vdrch_get(void);

#if defined(__cplusplus)
#define VDRCH_SA_ static_assert
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VDRCH_SA_ _Static_assert
#endif
#ifdef VDRCH_SA_
VDRCH_SA_(sizeof(void *) != 8 || sizeof(vdrch_handler) == 48, "vdrch_handler size");
VDRCH_SA_(sizeof(void *) != 8 || offsetof(vdrch_handler, runtime_type) == 0, "runtime_type");
VDRCH_SA_(sizeof(void *) != 8 || offsetof(vdrch_handler, caps) == 8, "caps");
VDRCH_SA_(sizeof(void *) != 8 || offsetof(vdrch_handler, validate) == 16, "validate");
VDRCH_SA_(sizeof(void *) != 8 || offsetof(vdrch_handler, list) == 24, "list");
VDRCH_SA_(sizeof(void *) != 8 || offsetof(vdrch_handler, stream_url) == 32, "stream_url");
VDRCH_SA_(sizeof(void *) != 8 || offsetof(vdrch_handler, download) == 40, "download");
#undef VDRCH_SA_
#endif

#ifdef __cplusplus
}
#endif
#endif
