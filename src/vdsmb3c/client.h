/*
 * Helpers shared by the share, listing, file and settings files of the
 * exported API.
 */
#ifndef VDSMB3C_CLIENT_H
#define VDSMB3C_CLIENT_H

#include "vdsmb3c_internal.h"

/* Splitting of the "share" argument of vdsmb3c_open and vdsmb3c_list: a
 * share name, optionally followed by a folder prefix ("media/films").
 * share receives the name (at most 80 bytes), prefix the normalised folder
 * prefix ("" when none). 0, or a negative code with the message set. */
int vd3c_split_share_arg(const char *arg, char share[81], char prefix[VD3C_PATH_CAP]);

/* Joins prefix and path ("%s/%s", either may be empty or NULL) and
 * normalises the result into out (VD3C_PATH_CAP bytes). 0 or a negative code. */
int vd3c_join_rel(const char *prefix, const char *path, char out[VD3C_PATH_CAP]);

/* The NetShareEnumAll level-1 answer parser (stub data after the 24-byte
 * DCE/RPC response header included): appends the names it keeps to
 * ses->s.share_names. 0, or -2 with the message set. Reads only d[0..n). */
int vd3c_srvsvc_parse_enum(vd3c_session *ses, const unsigned char *d, size_t n);

#endif
