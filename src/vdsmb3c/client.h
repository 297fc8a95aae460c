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

extern "C" {
/* A connect of ses (frame.cpp): the settings in force, the end of the
 * session it had, the credentials (pass hashed; or, like not NULL, like's
 * NT hash, for a DFS target's session that logs on as its origin), the
 * logon. 0, or the code with the message set (not recorded as a failure). */
int vd3c_connect_on(vd3c_session *ses, const char *host, int port, const char *domain,
                    const char *user, const char *pass, const vd3c_session *like);

/* DFS (dfs.cpp). One try of an operation on a share's path: 0, or a code
 * with the message set and ses->s.last_ntstatus the status that failed it. */
typedef int (*vd3c_dfs_try)(void *ctx, vd3c_session *ses, unsigned tid, const char *share,
                            const char *rel);
/* Runs attempt on share and rel of ses, following DFS referrals where the
 * server answers PATH_NOT_COVERED (or has not the share): the try that
 * succeeds is made with the session, tree, share and path the referrals led
 * to. 0, or the code of the last failure with its message. */
int vd3c_dfs_run(vd3c_session *ses, const char *share, const char *rel, vd3c_dfs_try attempt,
                 void *ctx);
/* Disconnects and frees the sessions DFS targets were reached with, and
 * the referral cache (at a connect, a disconnect and the session's end). */
void vd3c_dfs_forget(vd3c_session *ses);
}

#endif
