/*
 * fake_api.h - the in-process SMB2 server (vd3c_fake) as the rest of the
 * library reaches it: load a tree, set faults, count requests, and serve the
 * frames of one server-side connection (the in-process transport's).
 */
#ifndef VD3C_FAKE_API_H
#define VD3C_FAKE_API_H

#include "vd3c_ntlm/ntlm.h"
#include "vd3c_wire/wire.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vd3c_fake_conn vd3c_fake_conn;

/* ===================================================================== */
/* Fake server (vd3c_fake)                                               */
/* ===================================================================== */

/* One server-side connection of the fake server (its negotiation, logon,
 * preauthentication hashes, trees and handles): made by the in-process
 * transport when it connects, freed when it closes. NULL on no memory. A
 * connection made before the last vd3c_fake_load serves nothing (its
 * requests get USER_SESSION_DELETED, as after a server restart). */
vd3c_fake_conn *vd3c_fake_conn_new(void);
void vd3c_fake_conn_free(vd3c_fake_conn *c);
int vd3c_fake_load(const char *json);
int vd3c_fake_loaded(void);
long long vd3c_fake_count(int cmd);
long long vd3c_fake_writes(void);
int vd3c_fake_fault(const char *what, int v);
/* Appends n bytes to the text file share/path of the loaded tree, as a
 * recorder on the server's side would, and sets its last-write time to
 * mtime (Unix seconds; 0 leaves it): 0, or -1 when there is no such file
 * or its contents are synthesized. Open handles see the new size and
 * bytes at once. */
int vd3c_fake_append(const char *share, const char *path, const void *data, size_t n,
                     long long mtime);
void vd3c_fake_handle_frame(vd3c_fake_conn *c, const unsigned char *in, size_t n,
                            vd3c_buf *out, const char *client_ip);

#ifdef __cplusplus
}
#endif

#endif
