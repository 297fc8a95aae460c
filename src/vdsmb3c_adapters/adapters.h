/*
 * Helpers shared by the files of the host adapters (src/vdsmb3c_adapters/):
 * the connection scope of the content handler, the output copiers, and the
 * stream locator text. Unit-private, C++ linkage.
 */
#ifndef VDSMB3C_ADAPTERS_PRIVATE_H
#define VDSMB3C_ADAPTERS_PRIVATE_H

#include <stddef.h>

#include <yyjson.h>

#include "vdsmb3c_internal.h"

namespace vd3c_adp {

/* Locators and stream URLs are cut to this many bytes (plus the NUL). */
constexpr size_t k_loc_max = 2111;

/* Saves the transport selection and, for the library's own fake-backed
 * record while sockets are selected, routes frames through it. Does nothing
 * while a scope is open. */
void h_scope_begin(vd3c_session *ses, const korvane_io *io);
/* Reads the settings and connects; on failure writes the error document,
 * closes the scope and returns a negative VDRCH_* code. */
int h_setup_inner(vd3c_session *ses, const char *settings, char *out, int cap);
/* h_scope_begin, then h_setup_inner. VDRCH_OK leaves the scope open and the
 * session connected. */
int h_setup(vd3c_session *ses, const korvane_io *io, const char *settings, char *out, int cap);
/* Ends an open scope: disconnects and restores the saved selection. */
void h_drop(vd3c_session *ses);
inline void h_scope_end(vd3c_session *ses) { h_drop(ses); }

/* Writes {"error":msg} into out when it fits whole (a NULL msg reads
 * "error"). */
void put_err(const char *msg, char *out, int cap);
/* Copies text (len bytes) with its NUL when it fits: VDRCH_OK, else
 * VDRCH_E_BUFFER with nothing written. */
int put_out_n(const char *text, size_t len, char *out, int cap);
int put_out(const char *text, char *out, int cap);
/* Writes the error document with the thread's last message, maps code,
 * closes the scope and returns the mapped code. */
int h_fail_last(vd3c_session *ses, int code, char *out, int cap);

/* "smb2://" host "/" [port] "/" [share "/"] path, from the session's host and
 * port, cut at k_loc_max bytes. share may be NULL. Returns the length. */
size_t loc_text(vd3c_session *ses, char *out, size_t cap, const char *share, const char *path);

/* Overwrites the text of a parsed JSON string value (a password) before its
 * document is released. */
void wipe_val_str(yyjson_val *v);
/* wipe_val_str on every "Password" member of an object (none otherwise). */
void wipe_passwords(yyjson_val *root);

} // namespace vd3c_adp

#endif
