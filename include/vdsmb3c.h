/*
 * vdsmb3c.h - public interface of the SMB2/SMB3 file client.
 *
 * Threads and sessions: every function, the content handler and the
 * file-access backend may be called from any thread. Each call acts on the
 * calling thread's current session (vdsmb3c_session_select): its
 * connection, transport mode, handles, listing, share list, report and
 * counters. Calls on one session are serialised by that session's lock;
 * calls on different sessions run in parallel. A thread that never selects
 * uses session 0, the process's default session, so a program with one
 * session and one thread behaves as it always did. The last failure
 * (vdsmb3c_last_error, vdsmb3c_last_code, vdsmb3c_last_ntstatus,
 * vdsmb3c_last_failure) is the calling thread's own.
 *
 * Every operation returning int gives 0 (or a count) on success and one of the
 * negative VDSMB3C_E_* codes on failure; the readable detail is left in the
 * calling thread's message slot. Messages caused by a server status end with
 * the status name and "(0x%08x)".
 *
 * Texts are NUL-terminated UTF-8. Pointers returned by the library belong to
 * it; each function states how long they stay valid. Nothing here needs an
 * explicit initialisation or shutdown call.
 *
 * Unless a function's comment says otherwise: any thread may call it; a
 * function that talks to the server blocks for at most the session's
 * time-out per reply (the bound of every call is in docs/guide.md, "Time
 * bounds of every call"), and vdsmb3c_cancel ends the wait; a function that
 * does not talk to the server never blocks beyond waiting for the session's
 * lock, which a call in progress on the same session holds. NULL text
 * arguments are refused with -6 unless the comment gives them a meaning.
 *
 * Signals: the library never raises SIGPIPE (its socket writes use
 * MSG_NOSIGNAL, and the frame dumps write to regular files only), installs
 * no signal handler and changes no signal mask; a host need not ignore
 * SIGPIPE for it. It sends no signals and starts no threads.
 */
#ifndef VDSMB3C_H
#define VDSMB3C_H

#include <stddef.h>
#include "korvane-io.h"

#ifndef VDSMB3C_API
#if defined(__GNUC__) || defined(__clang__)
#define VDSMB3C_API __attribute__((visibility("default")))
#else
#define VDSMB3C_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes (vdsmb3c_strerror gives the text shown after each). */
enum {
    VDSMB3C_OK = 0,          /* "ok" */
    VDSMB3C_E_NETWORK = -1,  /* "network error" */
    VDSMB3C_E_PROTOCOL = -2, /* "protocol error" */
    VDSMB3C_E_AUTH = -3,     /* "authentication error" */
    VDSMB3C_E_NOTFOUND = -4, /* "not found" */
    VDSMB3C_E_NOSESSION = -5,/* "no session" */
    VDSMB3C_E_INVALID = -6,  /* "invalid argument" */
    VDSMB3C_E_LIMIT = -7,    /* "limit exceeded" */
    VDSMB3C_E_UNSUPPORTED = -8, /* "unsupported" */
    VDSMB3C_E_BUFFER = -9,   /* "buffer too small" */
    VDSMB3C_E_EOF = -10,     /* "end of file"; never returned: the end of a
                              * file is a read of 0 bytes */
    VDSMB3C_E_NOMEM = -11    /* "out of memory" */
};

/* ---- Library frame and errors ---------------------------------------- */

/* "1.0.1". Static text. */
VDSMB3C_API const char *vdsmb3c_version(void);
/* Text of an error code; "unknown error" for any other value. Static text. */
VDSMB3C_API const char *vdsmb3c_strerror(int code);
/* The error model: every function below that reports failure with a
 * negative code also records it as the calling thread's last failure (its
 * code, its message and the NT status the message names); a successful
 * call leaves the record as it was, and calls on other threads (on the same
 * session or not) never touch it. So a thread reads its own failure after
 * the call that failed, whatever other threads do meanwhile.
 * vdsmb3c_last_error, vdsmb3c_last_code, vdsmb3c_last_ntstatus and
 * vdsmb3c_last_failure read that record; they never fail, never block, and
 * never change it. */

/* The message of the calling thread's last failure (never NULL; "" on a
 * thread that has had none). Valid until the thread's next failure; the
 * text belongs to the thread (copy it to keep it). */
VDSMB3C_API const char *vdsmb3c_last_error(void);
/* The code of the calling thread's last failure (0 when none). */
VDSMB3C_API int vdsmb3c_last_code(void);
/* The NT status of the calling thread's last failure: the status named at
 * the end of its message ("... LOGON_FAILURE (0xc000006d)"), 0 when the
 * failure was not a server status (a time-out, a bad argument...). */
VDSMB3C_API unsigned int vdsmb3c_last_ntstatus(void);

/* The calling thread's last failure as one record, copied into the
 * caller's memory. The caller sets size to sizeof(vdsmb3c_failure) before
 * the call; members are only ever appended, so a caller built against an
 * older header passes a smaller size (never below the size of this first
 * version) and gets the members it knows. */
typedef struct vdsmb3c_failure {
    size_t size;            /* set by the caller: sizeof(vdsmb3c_failure) */
    int code;               /* as vdsmb3c_last_code */
    unsigned int ntstatus;  /* as vdsmb3c_last_ntstatus */
    char message[512];      /* as vdsmb3c_last_error, NUL-terminated */
} vdsmb3c_failure;
/* Fills *out with the calling thread's last failure and returns its code
 * (0 when the thread has had none: then code and ntstatus are 0 and
 * message ""). -6 when out is NULL or out->size is smaller than this
 * version of the record (nothing is written then, and the thread's record
 * is not changed). Never blocks. Any thread. Since VDSMB3C_1.3. */
VDSMB3C_API int vdsmb3c_last_failure(vdsmb3c_failure *out);
/* Short name of an NT status ("LOGON_FAILURE"), "UNKNOWN" when not in the
 * table. Static text. */
VDSMB3C_API const char *vdsmb3c_ntstatus_name(unsigned int status);

/* ---- Transport modes -------------------------------------------------- */

/* Each of these first ends any current session. */
/* The library's own TCP sockets (the default). Always 0. */
VDSMB3C_API int vdsmb3c_use_sockets(void);
/* Carry frames through a host I/O record. io must have http_post; the host
 * keeps io and its ctx alive until another mode is selected. -6 otherwise
 * (the mode is then unchanged). */
VDSMB3C_API int vdsmb3c_use_io(const korvane_io *io);
/* Load the in-process fake server from a tree document and select it.
 * -6 "fake tree JSON is invalid" when the document is refused (mode
 * unchanged). Connect then succeeds only for the host name "fake". */
VDSMB3C_API int vdsmb3c_use_fake(const char *tree_json);
/* The library's own I/O records: one carries each posted frame over a fresh
 * TCP connection, one feeds it to the fake server. Static, never freed. */
VDSMB3C_API const korvane_io *vdsmb3c_io_socket(void);
VDSMB3C_API const korvane_io *vdsmb3c_io_fake(void);
/* Set a fake-server fault switch by name; 0, or -6 for an unknown name. */
VDSMB3C_API int vdsmb3c_fake_set_fault(const char *what, int v);
/* Requests of SMB2 command cmd (0..18) the fake server has seen; -1 for any
 * other cmd. */
VDSMB3C_API long long vdsmb3c_fake_calls(int cmd);

/* ---- Connect ---------------------------------------------------------- */

/* Ends any current session, then connects to host:port (port 0 means 445) and
 * logs on. Empty user and password log on as guest. Texts longer than 128
 * (domain, user) or 256 (password) bytes are cut. The library keeps no copy of
 * the password: only its NT hash, from this call until the session ends (a
 * disconnect, a failed connect, a broken connection), then wiped; the caller
 * owns its own copy. It never appears in a trace or message. The whole call
 * (TCP connect and logon) ends within the time-out. */
VDSMB3C_API int vdsmb3c_connect(const char *host, int port, const char *domain,
                    const char *user, const char *pass);
/* Connect from a settings document: {"HostName":..,"Port":..,"DomainName":..,
 * "UserName":..,"Password":..,"Path":..}. -6 with "settings: ..." messages. */
VDSMB3C_API int vdsmb3c_connect_json(const char *runtime_settings_json);
/* Log off and close, and wipe the NT hash of the session's password.
 * Harmless when nothing is connected. */
VDSMB3C_API void vdsmb3c_disconnect(void);
/* The session report, compact JSON. Valid until the next call of
 * vdsmb3c_session_json or vdsmb3c_item_json; "" when it cannot be built. */
VDSMB3C_API const char *vdsmb3c_session_json(void);

/* ---- Shares ----------------------------------------------------------- */

/* Enumerate the server's shares (IPC$, ADMIN$, C$ and print$ left out).
 * Returns the count (0..256) or a negative code. */
VDSMB3C_API int vdsmb3c_shares(void);
/* Share i of the last enumeration, "" when out of range. Valid until the
 * next enumeration. */
VDSMB3C_API const char *vdsmb3c_share_name(int i);

/* ---- Folders ---------------------------------------------------------- */

/* Split "share/folder/..." into the share (at most 80 bytes) and the
 * normalised rest ("/"-separated, no leading or doubled separators; "\" is
 * a separator too). sub may be NULL only with sub_cap 0 (then only the share
 * is written). Returns 0; -6 for a NULL path or share, share_cap <= 0, a
 * negative sub_cap or one that does not match sub, a path without a share,
 * a share longer than 80 bytes or than share_cap - 1, a "." or ".."
 * component, a control byte, a component ending in a dot or a space, or a
 * rest that does not fit sub_cap (-6 "... longer than ..."). The message says
 * which. Needs no session, never blocks; any thread. */
VDSMB3C_API int vdsmb3c_split_path(const char *path, char *share, int share_cap, char *sub, int sub_cap);
/* List a folder; share may carry a folder prefix ("media/films"), path may be
 * NULL or "". Returns the number of listed entries (at most 50000) or a
 * negative code. Hidden entries (names starting with "$", "." or "@") are
 * counted, not listed. Entries whose names hold "/", "\" or NUL, are not
 * valid UTF-16, or repeat "." or "..", are left out and counted in the
 * document's "bad_entries". A folder with more than 50000 listable entries
 * is listed as its first 50000 and reported as cut (vdsmb3c_list_truncated).
 * A server that does not end the listing within 65536 QUERY_DIRECTORY
 * requests or 1000000 entries (every entry counted, listed or not) fails it
 * with -2, unless 50000 entries were listed by then: the listing is then cut
 * with the count of the rest unknown. */
VDSMB3C_API int vdsmb3c_list(const char *share, const char *path);
/* The last listing as {"items":[{"name","path","folder","size","mtime_ms",
 * "hidden"},...]}, or "[]" when there is none. An item's "path" is its
 * path inside its share, from the share's root (the folder prefix of the
 * listing's share argument included); "size" is -1 for a folder. A cut listing adds
 * "truncated":true and, when the server reported the end of the folder,
 * "not_listed":N (the listable entries left out); entries left out for
 * their names add "bad_entries":N. Valid until the next successful listing
 * or the end of the session. */
VDSMB3C_API const char *vdsmb3c_list_json(void);
/* Entry i of the last listing as compact JSON (the same text as in
 * vdsmb3c_list_json), "" when out of range. Valid until the next call of
 * vdsmb3c_item_json or vdsmb3c_session_json. Takes time in proportion to
 * the entry, not to the listing (the first call after a listing indexes it
 * once). */
VDSMB3C_API const char *vdsmb3c_item_json(int i);
/* Hidden entries counted by the last listing: names vdsmb3c_is_hidden_name
 * calls hidden, and entries the server marks FILE_ATTRIBUTE_HIDDEN (Samba's
 * "hide files", Windows' desktop.ini and Thumbs.db). */
VDSMB3C_API int vdsmb3c_list_hidden_count(void);
/* 1 when name starts with "$", "." or "@"; 0 otherwise (also NULL, ""). */
VDSMB3C_API int vdsmb3c_is_hidden_name(const char *name);
/* As vdsmb3c_list, with hidden entries listed too ("hidden": true; they
 * count toward the 50000 entries and still in vdsmb3c_list_hidden_count).
 * Since symbol version VDSMB3C_1.2. */
VDSMB3C_API int vdsmb3c_list_all(const char *share, const char *path);
/* 1 when the last listing was cut at 50000 entries, 0 otherwise. When
 * not_listed is not NULL it receives the number of listable entries left
 * out (0 when not cut, -1 when the server did not end the folder within the
 * listing's bounds). Since symbol version VDSMB3C_1.2. */
VDSMB3C_API int vdsmb3c_list_truncated(long long *not_listed);
/* 1 when name matches pattern by the rule of the library's folder patterns
 * (the one its fake server applies to QUERY_DIRECTORY): "*" stands for any
 * run of bytes, also none; "?" for exactly one byte; every other byte for
 * itself, ASCII letters without regard to case; the pattern must cover the
 * whole name. 0 when it does not, also for a NULL name.
 * VDSMB3C_E_INVALID (vdsmb3c_last_error says why) for a pattern the library
 * refuses: NULL, longer than 512 bytes, holding "/" or "\" (a pattern is a
 * leaf name only) or a control byte. Nothing is returned to free. Does not
 * touch the network and does not block (beyond another thread's call on the
 * same session); any thread may call it. Since symbol version VDSMB3C_1.5. */
VDSMB3C_API int vdsmb3c_name_match(const char *pattern, const char *name);

/* ---- Files ------------------------------------------------------------ */

/* Open a file for reading; returns a handle 1..64 or a negative code
 * (-7 when 64 files are open). When a lost connection is restored (see
 * VDSMB3C_RECONNECT in docs/settings.md) the handle is opened again by its
 * name and kept, with the same number, when the name still gives the same
 * file: the same file id (FileInternalInformation) and a size and
 * last-write time no smaller than known, so a file that only grew (a
 * recording in progress) keeps its handle; a server that gives no file id
 * must show the size and time exactly as known. Otherwise every later call
 * on the handle fails with -4 "PATH changed while it was open" until it is
 * closed (a file cut shorter, written with an older time, or created anew
 * under its name). */
VDSMB3C_API int vdsmb3c_open(const char *share, const char *path);
/* The size known for the file, or -6 for a bad handle: the size the
 * server reported when it was opened (or re-opened after a reconnect, or
 * at the last vdsmb3c_size_refresh), raised to the end of any bytes a read
 * returned past it (a file that grows while it is read). Does not talk to
 * the server. */
VDSMB3C_API long long vdsmb3c_size(int h);
/* Asks the server for the file's size now (QUERY_INFO
 * FileNetworkOpenInformation, MS-FSCC 2.4.29) and returns it; from then on
 * vdsmb3c_size gives it too. The size may be larger (the file grew: a
 * recording in progress) or smaller (it was cut) than known. An open names
 * one file whatever happens to its name, so the answer is always that
 * file's. Returns the size (0 or more); -6 for a bad handle; -2 when the
 * reply is malformed or gives a size beyond 2^62; the code for the
 * server's status otherwise (the message names it, "QUERY_INFO
 * FileNetworkOpenInformation: ACCESS_DENIED (0xc0000022)"). Blocks for one
 * exchange with the server, at most the session's time-out (plus the
 * reconnection budget when the connection was lost and is restored, as
 * for vdsmb3c_read_at). Nothing is returned to free. Any thread (the
 * calling thread's current session). Since VDSMB3C_1.6. */
VDSMB3C_API long long vdsmb3c_size_refresh(int h);
/* Read up to len bytes at off. Returns the count (never more than len), 0
 * at or beyond the end, or a negative code (-6 for a bad handle, offset,
 * length or buffer). A call that starts at or past the size known
 * (vdsmb3c_size) asks the server with one READ (of at most len bytes and
 * the server's largest READ): a file that grew since it was opened gives
 * its new bytes (and the size known grows to their end); one that did not
 * gives 0, as the server answers END_OF_FILE. A call that starts before the
 * known end returns at most the bytes up to it: the next call, at the
 * known end, asks for what follows. With read-ahead on (the default, see VDSMB3C_READAHEAD
 * in docs/settings.md) the call returns all len bytes up to the end of the file
 * when the server has them: sequential calls are served from READs kept in
 * flight ahead of the caller, and the count is short in the middle of a
 * file only where a READ was answered short by the server itself. An error
 * on a READ sent ahead surfaces only when a call reaches those bytes, as a
 * direct READ of them gives it. With VDSMB3C_READAHEAD=0 a call of up to
 * 64 KiB sends one READ and returns what it brought; a larger one asks for
 * all len bytes with READs as large as the server's MaxReadSize allows,
 * several in flight, as vdsmb3c_read_full does, and nothing is kept for
 * later calls. Callers that want len bytes in every case loop, advancing
 * off by each count. */
VDSMB3C_API int vdsmb3c_read_at(int h, long long off, void *buf, int len);
/* Fill buf with len bytes read at off: several READs as large as the server
 * allows, many in flight within the credits it grants, each placed at its
 * offset. Returns the count, which is smaller than len only when the file
 * ends first (where the server reports the end: a range that reaches past
 * the size known asks for what follows it, one READ first and, while each
 * comes back whole, twice as much each time up to 16 MiB, so the bytes of a
 * file that grew are read and the size known grows with them); 0 at or
 * beyond the end or for len 0; or a
 * negative code with the message (-6 for a bad handle, offset, length or
 * buffer, as vdsmb3c_read_at). A failure never reports part of the range as
 * read: the replies still outstanding are read and dropped first, or, when
 * the connection can no longer be trusted (it failed, or a reply could not
 * be matched), the session is reset, so its handles are closed and the next
 * vdsmb3c_connect starts afresh. Since symbol version VDSMB3C_1.1. */
VDSMB3C_API long long vdsmb3c_read_full(int h, long long off, void *buf, long long len);
/* Close a handle; invalid or closed handles are ignored. With READs of the
 * handle's read-ahead window still in flight the CLOSE is sent without
 * waiting for its reply (it and the window's replies are dropped as later
 * calls read them); it waits only, within the time-out, for a credit to
 * send it with. */
VDSMB3C_API void vdsmb3c_close(int h);
/* Request frames the current session has sent since it was made (session 0:
 * since the library was loaded). */
VDSMB3C_API long long vdsmb3c_frame_count(void);
/* Run the cryptographic known-answer self-test: 0, or -2 with
 * "selftest vector %d failed". Needs no session. */
VDSMB3C_API int vdsmb3c_selftest(void);

/* ---- Host records ----------------------------------------------------- */

/* The content-handler table (also vdrch_get in vdrch.h) and the file-access
 * backend record, typed as untyped constant pointers. Static. */
VDSMB3C_API const void *vdsmb3c_vdrch_handler(void);
VDSMB3C_API const void *vdsmb3c_vdffa_backend(void);
/* The file-access backend's cached listing (the folder its last list call
 * paged): 1 when it was cut at 50000 entries, 0 otherwise; not_listed as
 * for vdsmb3c_list_truncated. The backend's page has no member for it.
 * Since symbol version VDSMB3C_1.2. */
VDSMB3C_API int vdsmb3c_vdffa_truncated(long long *not_listed);

/* ---- Sessions, time-outs and cancellation ----------------------------- */

/* A new, unconnected session using sockets, with the default time-out:
 * its id (1 or more; ids are never reused), or -7 when 64 sessions besides
 * the default one exist, or -11. The caller selects it to use it.
 * Since symbol version VDSMB3C_1.2. */
VDSMB3C_API int vdsmb3c_session_new(void);
/* Makes session id the calling thread's current session (0: the default
 * session): 0, or -6 when no such session exists. Since VDSMB3C_1.2. */
VDSMB3C_API int vdsmb3c_session_select(int id);
/* The calling thread's current session id (0 until it selects another).
 * Since VDSMB3C_1.2. */
VDSMB3C_API int vdsmb3c_session_current(void);
/* Disconnects and frees session id; a call blocked in it is cancelled and
 * finishes first, and the LOGOFF waits at most one second for the server
 * (the session's time-out when shorter). The default session (0) and
 * unknown ids are ignored, as
 * is a call from inside another library call. A thread whose current
 * session was freed gets -5 "no session ..." from every call on it until
 * it selects another. Since VDSMB3C_1.2. */
VDSMB3C_API void vdsmb3c_session_free(int id);
/* Sets the current session's limit, in milliseconds, for connecting and for
 * each reply: 0, or -6 outside 100 to 600000. The default is 30000, or the
 * value of VDSMB3C_TIMEOUT_MS when that is a number in the range. A call
 * that runs out of time fails with -1; the session's connection is ended
 * and, when it was logged on, every later call that needs the server fails
 * at once with -1 and a message saying the server stopped answering, until
 * the next vdsmb3c_connect (or disconnect or mode change).
 * Since VDSMB3C_1.2. */
VDSMB3C_API int vdsmb3c_set_timeout(int ms);
/* Makes the call blocked in session id return promptly (well within 100 ms
 * of a socket wait; a reply already arriving is read to its end first,
 * within the call's time-out) with -1 and the message "cancelled". Safe from
 * any thread and from a signal handler (it only touches atomics and writes
 * to an eventfd the socket waits poll on). A call that starts after it is
 * not affected, and with nothing running it does nothing. The session stays
 * consistent: a request is never half sent and a request not sent uses no
 * MessageId; the replies the cancelled call still owes are dropped when
 * they arrive (the next call first waits for them, within its time-out, when
 * the server's grant of credits leaves it nothing to send with), so its
 * connection, handles and listing keep working; a cancelled
 * connect leaves it unconnected. Over a host I/O record (vdsmb3c_use_io)
 * the host's http_post is not interrupted: the cancel takes effect when it
 * returns. Since VDSMB3C_1.2. */
VDSMB3C_API void vdsmb3c_cancel(int id);

/* ---- Listing entries and shares as records ---------------------------- */

/* An entry's FileAttributes bits (MS-FSCC 2.6) the record passes on. */
enum {
    VDSMB3C_ATTR_READONLY = 0x0001,
    VDSMB3C_ATTR_HIDDEN = 0x0002, /* the server's flag, not the name rule */
    VDSMB3C_ATTR_SYSTEM = 0x0004,
    VDSMB3C_ATTR_DIRECTORY = 0x0010,
    VDSMB3C_ATTR_ARCHIVE = 0x0020,
    VDSMB3C_ATTR_SPARSE = 0x0200,
    VDSMB3C_ATTR_REPARSE_POINT = 0x0400
};

/* One entry of the last listing. The caller sets size to
 * sizeof(vdsmb3c_entry); members are only ever appended, and a caller built
 * against an older header gets the members its size covers. */
typedef struct vdsmb3c_entry {
    size_t size;          /* set by the caller: sizeof(vdsmb3c_entry) */
    const char *name;     /* the entry's name, UTF-8 */
    const char *path;     /* its path inside its share, from the share's root
                           * ("films/a.mkv"), "/"-separated */
    int folder;           /* 1 for a folder, 0 for a file */
    int hidden;           /* 1 when the listings hide it (as "hidden" in the
                           * listing document) */
    long long file_size;  /* bytes; -1 for a folder: folders have no size */
    long long mtime_ms;   /* last write, Unix milliseconds (whole seconds); -1
                           * when the server gave none */
    long long ctime_ms;   /* creation, as mtime_ms */
    unsigned int attributes; /* VDSMB3C_ATTR_* bits */
} vdsmb3c_entry;
/* Fills *out with entry i (0 to the last listing's count - 1, in the order
 * of vdsmb3c_list_json) of the current session's last listing: 0, or -6
 * when out is NULL, out->size is smaller than this version of the record,
 * or i is out of range (nothing is written then); -5 when the thread's
 * session was freed. Constant time per call. The name and path pointers
 * stay valid until the session's next successful listing, its disconnect,
 * a new connect or its end; copy them to keep them. Never blocks beyond
 * the session's lock. Any thread. Since VDSMB3C_1.3. */
VDSMB3C_API int vdsmb3c_entry_get(int i, vdsmb3c_entry *out);

/* One share of the last enumeration (vdsmb3c_shares); size as for
 * vdsmb3c_entry. */
typedef struct vdsmb3c_share {
    size_t size;          /* set by the caller: sizeof(vdsmb3c_share) */
    const char *name;     /* as vdsmb3c_share_name */
    unsigned int type;    /* SHARE_INFO_1 shi1_type (MS-SRVS 2.2.2.4): 0 a
                           * folder, 1 a print queue, 3 IPC; bit 0x80000000
                           * a special share */
    const char *comment;  /* the server's remark, UTF-8, "" when none or
                           * longer than 256 bytes */
} vdsmb3c_share;
/* Fills *out with share i of the current session's last enumeration: 0,
 * or -6 (out NULL or too small, i out of range), -5 as above. Constant
 * time. The pointers stay valid until the next enumeration or the end of
 * the session. Never blocks beyond the session's lock. Any thread.
 * Since VDSMB3C_1.3. */
VDSMB3C_API int vdsmb3c_share_get(int i, vdsmb3c_share *out);

/* ---- Settings per session -------------------------------------------- */

/* Sets a setting of the calling thread's current session, named by the
 * environment variable that gives its default ("VDSMB3C_READAHEAD"), to
 * value, written as that variable would hold it; NULL gives the setting
 * back to the environment. The settings, their values and defaults are
 * listed in docs/settings.md: VDSMB3C_TIMEOUT_MS (as vdsmb3c_set_timeout),
 * VDSMB3C_READAHEAD, VDSMB3C_RECONNECT ("0" or "1"), VDSMB3C_RECONNECT_MS,
 * VDSMB3C_DIALECTS, VDSMB3C_MIN_DIALECT, VDSMB3C_NETNAME, VDSMB3C_NOSIGN,
 * VDSMB3C_SIGN_CMAC, VDSMB3C_KEYEXCH, VDSMB3C_NTLM_LEGACY,
 * VDSMB3C_PREAUTH_FINAL, VDSMB3C_INSECURE_GUEST and VDSMB3C_TRACE (the
 * switches take "1" or "0"; the variables turn them on by being set). The
 * process-wide VDSMB3C_READAHEAD_TOTAL, VDSMB3C_CRYPTO_PORTABLE,
 * VDSMB3C_DUMP and VDSMB3C_RDUMP are read from the environment only.
 * A setting holds for the session from the call on, whether it is
 * connected or not, including on the default session before its first
 * connect: the time-out and the trace at once, the others at the session's
 * next vdsmb3c_connect (a connected session keeps what it connected with,
 * also across reconnections). The environment is read at each connect for
 * the settings not set here. Sessions made by vdsmb3c_session_new start
 * with nothing set; each session's settings are its own.
 * Returns 0; -6 "no setting called ..." for a NULL or unknown name, or -6
 * naming the setting for a value it does not take (the setting is then
 * unchanged); -5 when the thread's session was freed. Does not block
 * beyond waiting for a call in progress on the same session. Any thread.
 * Since VDSMB3C_1.3. */
VDSMB3C_API int vdsmb3c_setting_set(const char *name, const char *value);
/* Copies the text of a setting on the current session (the value given to
 * vdsmb3c_setting_set, else the environment's, "" when neither; for
 * VDSMB3C_TIMEOUT_MS the time-out in force) into buf, NUL-terminated.
 * Returns its length; -6 for a NULL or unknown name or a NULL buf with cap
 * above 0 or a negative cap; -9 when cap is not larger than the length
 * (buf is then unchanged and the message gives the size needed); -5 as
 * above. Does not block beyond the session's lock. Any thread.
 * Since VDSMB3C_1.3. */
VDSMB3C_API int vdsmb3c_setting_get(const char *name, char *buf, int cap);

/* ---- Finding servers on the local network ----------------------------- */

/* The methods of a discovery (bits; 0 means all three). */
enum {
    VDSMB3C_FOUND_WSD = 1,     /* WS-Discovery (Windows, wsdd) */
    VDSMB3C_FOUND_MDNS = 2,    /* multicast DNS, DNS-SD _smb._tcp */
    VDSMB3C_FOUND_NETBIOS = 4  /* NetBIOS name service (nmbd, older boxes) */
};

/* One server found. The caller sets size to sizeof(vdsmb3c_server) before
 * the call; the library fills the members that fit in size (members are
 * only ever appended). Texts are cleaned for display (control characters
 * and invalid UTF-8 shown as '?') and never NULL ("" when not announced). */
typedef struct vdsmb3c_server {
    size_t size;
    const char *name;      /* computer or instance name */
    const char *host;      /* mDNS host name ("nas.local"), "" */
    const char *workgroup; /* workgroup or domain, "" */
    const char *model;     /* model or description, "" */
    int port;              /* SMB port: 445 unless mDNS announced another */
    unsigned methods;      /* VDSMB3C_FOUND_* bits of the methods that found it */
    int n_addrs;           /* addresses in addrs (1..8), IPv4 first */
    const char *const *addrs; /* "10.0.0.2", "fe80::1" */
} vdsmb3c_server;

/* Finds the servers on the local networks of this host for timeout_ms
 * (100 to 60000) with the methods given (VDSMB3C_FOUND_* bits, 0 for all):
 * WS-Discovery Probe, Resolve and metadata Get (to the IPv4 address that
 * answered only, 2 s and 64 KiB at most), mDNS queries for _smb._tcp.local
 * with SRV, TXT, A, AAAA and _device-info._tcp, and a NetBIOS node status
 * broadcast; WS-Discovery and mDNS over IPv4 and IPv6 link-local
 * multicast. Blocks for timeout_ms (answers keep arriving until then) and
 * no longer, unless cancelled with vdsmb3c_cancel, which ends it within
 * 100 ms with -1 "cancelled" (the servers found so far stay readable).
 * Answers naming the same server (a shared address or name) merge into one
 * entry; at most 64 servers are kept. Returns the count, -6 for a bad
 * timeout or methods, -1 when no interface or socket can be used. Needs no
 * connection and leaves the session's connection alone; the list belongs
 * to the calling thread's current session and replaces its previous one.
 * Since symbol version VDSMB3C_1.4. */
VDSMB3C_API int vdsmb3c_discover(int timeout_ms, unsigned methods);
/* Server i of the current session's last discovery into *out (out->size set
 * by the caller): 0, or -6 for i out of range, NULL or a size smaller than
 * the members up to methods. The texts and addrs stay valid until the next
 * vdsmb3c_discover on the session or its end. Since VDSMB3C_1.4. */
VDSMB3C_API int vdsmb3c_discovered(int i, vdsmb3c_server *out);
/* The last discovery as {"servers":[{"name","host","addresses":[..],"port",
 * "methods":["wsd","mdns","netbios"],"workgroup","model"}],"dropped":N}
 * ("dropped": answers left out once 64 servers were kept), compact JSON;
 * {"servers":[],"dropped":0} before any. Valid until the next
 * vdsmb3c_discover on the session or its end. Since VDSMB3C_1.4. */
VDSMB3C_API const char *vdsmb3c_discover_json(void);

#ifdef __cplusplus
}
#endif
#endif
