/*
 * engine.h - the session record and the SMB2 engine (vd3c_sess): trees,
 * handles, listings, the exchange of requests and replies, negotiation,
 * logon, reads, reconnection. Every function that uses a session takes its
 * record (vd3c_session) as its first argument.
 */
#ifndef VD3C_ENGINE_H
#define VD3C_ENGINE_H

#include "vd3c_net/transport.h"
#include "vd3c_ntlm/ntlm.h"
#include "vd3c_wire/wire.h"

/* The session record (defined below), passed to every function that uses a
 * session. */
typedef struct vd3c_session vd3c_session;

#ifdef __cplusplus
extern "C" {
#endif

/* ===================================================================== */
/* Session record (vdsmb3c)                                              */
/* ===================================================================== */

enum { MODE_SOCK = 0, MODE_IO = 1, MODE_FAKE = 2 };

#define VD3C_MAX_TREES 8
#define VD3C_MAX_HANDLES 64
#define VD3C_MAX_ORPHANS 16 /* opens of abandoned CREATEs awaiting their CLOSE */
#define VD3C_MAX_SHARES 256

typedef struct vd3c_tree {
    uint32_t tid;
    char name[81];
    int used;
    int encrypt;
    int dfs; /* SMB2_SHARE_CAP_DFS: CREATE names carry the DFS path (MS-SMB2 3.2.4.3) */
} vd3c_tree;

/* A handle's read-ahead window (vd3c_sess/readahead.cpp): the file it reads
 * ahead in, the first offset not asked for yet and the window's size. */
typedef struct vd3c_ra_window {
    int active;
    unsigned tid;
    unsigned long long fid[2];
    long long next_ask;
    long long win;
    int waited;          /* a call waited for bytes since the window last grew */
    long long used;      /* bytes the caller took since used_t0 */
    long long used_t0;   /* microseconds (monotonic) */
    long long use_rate;  /* bytes per second the caller reads at when slower than
                          * the link, 0: not known or it waited for its bytes */
    int span_waited;     /* a call waited since used_t0 */
} vd3c_ra_window;

/* What a handle needs to be opened again on a restored session
 * (vd3c_sess/reconnect.cpp): where it is and what it was. */
typedef struct vd3c_rc_ident {
    int known;
    int changed;
    int have_id;
    int encrypt; /* its tree was encrypted: the re-opened one must be too */
    char share[81];
    char path[VD3C_PATH_CAP];
    unsigned long long file_id;
} vd3c_rc_ident;

/* What the server says of a file (a CREATE reply, FileNetworkOpenInformation,
 * MS-FSCC 2.4.29): its size (EndOfFile) and its creation and last-write
 * times (FILETIME, as sent). */
typedef struct vd3c_file_state {
    long long size;
    unsigned long long ctime_ft;
    unsigned long long mtime_ft;
} vd3c_file_state;

/* What the CREATE of an open file asked for and was granted in its
 * contexts (vd3c_sess/lease.cpp): its lease (key, state, epoch), its
 * durable handle (the CreateGuid that reclaims it) and the on-disk id. */
typedef struct vd3c_open_grant {
    int lease_asked;        /* the CREATE carried a lease with lease_key */
    int lease_held;         /* the server granted one (lease_state) */
    uint8_t lease_key[16];
    unsigned lease_state;   /* VD3C_LEASE_* in force */
    unsigned lease_epoch;
    int durable_asked;      /* the CREATE asked for a durable handle */
    int durable;            /* the server granted the durable handle */
    uint8_t create_guid[16];
    int have_disk_id;       /* QFid answered: disk_id is the file's id */
    unsigned long long disk_id;
    /* A verified break lowered the lease: what to acknowledge (ack_due,
     * ack_state) and whether held read-ahead is to be dropped (drop_ra),
     * done at the next point where a request may be sent. */
    int ack_due;
    int ack_unverified;     /* the break came unsigned on a signed session: it
                             * is taken only when the server accepts the ack */
    unsigned ack_state;
    int drop_ra;
} vd3c_open_grant;

/* One open file, handle h at handles[h - 1]: its ids, what is known of the
 * file (size, creation and last-write time), its read-ahead window, its
 * reconnect identity (all kept while used is 0 during a restore, for the
 * re-open) and what its CREATE was granted. size is the size known: the
 * server's EndOfFile at open, at a re-open or at the last refresh, raised to
 * the end of any bytes a READ returned past it (a file that grows while it
 * is read). */
typedef struct vd3c_handle {
    int used;
    uint64_t fid;
    uint64_t fid_volatile;
    uint32_t tid;
    int64_t size;
    uint64_t ctime_ft;
    uint64_t mtime_ft;
    vd3c_ra_window ra;
    vd3c_rc_ident rc;
    /* A file a DFS referral led to another server: handle peer_h of that
     * server's session (vdsmb3c/dfs.cpp), which does every call on it. */
    struct vd3c_session *peer;
    int peer_h;
    vd3c_open_grant g;
} vd3c_handle;

/* One listed entry as a record (vdsmb3c_entry_get): offsets of its name and
 * path (NUL-terminated) in the listing's string pool, and its fields. */
typedef struct vd3c_list_entry {
    size_t name_off;
    size_t path_off;
    long long size; /* -1 for a folder */
    long long mtime_ms;
    long long ctime_ms;
    unsigned attributes; /* FileAttributes (MS-FSCC 2.6) */
    int folder;
    int hidden;
} vd3c_list_entry;

typedef struct vd3c_list {
    char share[81];
    char path[VD3C_PATH_CAP];
    char *json;
    int n_items;
    int n_hidden;
    uint64_t dir_fid;
    uint32_t tree_idx;
    int done;
    int n_bad;            /* entries left out for their names */
    int truncated;        /* more listable entries than the cap */
    long long not_listed; /* listable entries past the cap; -1 unknown */
    /* Index of the items of json, built on the first vdsmb3c_item_json
     * after json changed: 2 values per item, its offset and length. */
    size_t *ix;
    int ix_n;
    const char *ix_of; /* the text ix describes; NULL when none is built */
    /* What the last listing sent: QUERY_DIRECTORY requests, and round
     * trips (a compound counts one; the CLOSE is not counted). */
    long long qd_requests;
    long long round_trips;
    /* The same items as records (n_items of them) and their strings. */
    vd3c_list_entry *ents;
    char *strs;
} vd3c_list;

/* What the client's last NEGOTIATE request offered (read by the negotiate
 * validation of the share enumeration). */
typedef struct vd3c_neg_offer {
    uint32_t capabilities;
    uint8_t guid[16];
    uint16_t security_mode;
    int n_dialects;
    uint16_t dialects[8];
} vd3c_neg_offer;

/* One connection to a server (MS-SMB2 3.2.1.2): its transport, what its
 * NEGOTIATE settled, its credits and next MessageId, the signing key of its
 * channel, the preauthentication hash, the requests in flight, and
 * the plaintext of the last final reply. Part of the session record today
 * (one connection per session). */
typedef struct vd3c_conn {
    int connected;
    int negotiated;
    int dialect;
    int server_sign_required;
    int server_signing_on;
    int sign_algo;
    int cipher_algo;
    vd3c_preauth preauth;
    uint64_t enc_mid;
    int large_mtu;
    uint64_t max_read;
    uint64_t max_write;
    uint64_t max_transact; /* MaxTransactSize of the NEGOTIATE reply */
    uint64_t server_guid;
    int server_dfs; /* the NEGOTIATE reply said SMB2_GLOBAL_CAP_DFS */
    uint32_t server_caps; /* Capabilities of the NEGOTIATE reply */
    uint8_t signing_key[16];
    uint32_t credits;
    int64_t frames_sent;
    int64_t signs_sent;
    int64_t next_mid;
    vd3c_io io;
    /* First MessageId beyond what the granted credits allow. */
    unsigned long long mid_end;
    /* What the last NEGOTIATE request offered. */
    vd3c_neg_offer neg_offer;
    /* The requests in flight, keyed by MessageId, with their owners
     * (vd3c_sess/inflight.h): n_flights entries used of cap_flights, nobody
     * of them owned by no one. */
    struct vd3c_flight *flights;
    int n_flights;
    int cap_flights;
    int nobody;
    int resync; /* too many replies owed: start on a fresh connection */
    /* The receive buffer of replies read outside a single exchange (a
     * read-ahead window may keep it for the data it holds). */
    vd3c_buf rx;
    /* The plaintext of the last final reply (rep_n bytes) in a buffer of
     * rep_cap bytes that grows to the largest reply kept (at most
     * VD3C_MAX_FRAME). */
    unsigned char *rep;
    size_t rep_n;
    size_t rep_cap;
} vd3c_conn;

typedef struct vd3c_sess_state {
    char host[256];
    int port;
    char domain[129];
    char user[129];
    /* The password itself is never kept: only its NT hash, held while a
     * session is being set up or is up (wiped when it ends), with
     * has_pass telling a non-empty password and nt_hash_ok that nt_hash
     * is that password's. */
    int has_pass;
    int nt_hash_ok;
    uint8_t nt_hash[16];
    int guest;
    /* VDSMB3C_INSECURE_GUEST at connect: a user logon that the server
     * answers with only a guest (or null) session is taken as a guest
     * session instead of being refused. */
    int insecure_guest;
    /* VDSMB3C_NETBIOS (ses->set.netbios) at connect: 1 sends a NetBIOS session request on every
     * connection, 0 never, -1 (unset) on port 139 and once the server
     * answered a frame with a negative session response (nbss_learned,
     * kept for the session's reconnects). nb_calling: the calling name,
     * this machine's NetBIOS name (vd3c_ntlm_workstation: VDSMB3C_WORKSTATION,
     * else the host name's first label, at most 15 bytes). */
    int netbios;
    int nbss_learned;
    char nb_calling[16];
    int authenticated;
    int client_sign_required;
    /* VDSMB3C_CIPHER_256 (ses->set.cipher_256) at connect: offer AES-256 first. */
    int cipher_256_first;
    int signing_on;
    int encrypt_on;
    /* 16 bytes for AES-128, 32 for AES-256 (vd3c_cipher_key_len). */
    uint8_t cipher_key_out[32];
    uint8_t cipher_key_in[32];
    int validate_nego_done;
    uint64_t session_id;
    uint8_t session_key[16];
    int guest_session;
    vd3c_tree trees[VD3C_MAX_TREES];
    vd3c_handle handles[VD3C_MAX_HANDLES];
    vd3c_list list;
    int last_code;
    uint32_t last_ntstatus;
    int n_trees;
    int n_handles;
    /* Bit h - 1: handle h was open when its session ended (a disconnect, a
     * new connect, a connection lost for good), until it is closed or its
     * slot opened again. */
    unsigned long long dead_handles;
    /* Opens the server made for CREATEs whose call gave up (cancelled, or
     * past its wait) and whose verified SUCCESS came later, to nobody: each
     * holds a lease and a durable handle no slot knows, so it is closed at
     * the end of the next call (vd3c_orphans_close). A reset forgets them
     * (their connection ended them, or keeps them till the server's
     * durable time-out). */
    struct {
        unsigned tid;
        unsigned long long fid[2];
    } orphans[VD3C_MAX_ORPHANS];
    int n_orphans;
    uint32_t ipc_tid;
    int have_type2;
    vd3c_type2 type2;
    char share_names[VD3C_MAX_SHARES][81];
    unsigned share_types[VD3C_MAX_SHARES]; /* SHARE_INFO_1 shi1_type */
    char share_comments[VD3C_MAX_SHARES][VD3C_SHARE_COMMENT_MAX + 1];
    int n_shares;
} vd3c_sess_state;

/* Runs once per session record: zeroes ses->s (the settings, in ses->set
 * and ses->over, are not part of it). */
void vd3c_lazy_init(vd3c_session *ses);
int vd3c_transport_rebuild(vd3c_session *ses);
void vd3c_transport_peek(vd3c_session *ses, int *mode, const korvane_io **io);
void vd3c_transport_restore(vd3c_session *ses, int mode, const korvane_io *io);

/* ===================================================================== */
/* SMB2 engine (vd3c_sess)                                               */
/* ===================================================================== */

typedef struct vd3c_reply {
    uint32_t cmd;
    uint32_t status;
    uint32_t flags;
    uint32_t credits;
    uint32_t tid;
    uint64_t mid;
    uint64_t sid;
    uint8_t sig[16];
    int signed_reply;
    const unsigned char *body;
    size_t body_len;
    const unsigned char *frame;
    size_t frame_len;
} vd3c_reply;

/* ===================================================================== */
/* Session records (vdsmb3c/sessions.cpp)                                */
/* ===================================================================== */

/* Which session the last negotiate validation was made for, and its outcome
 * (vd3c_sess/validate.cpp). */
typedef struct vd3c_negcheck {
    uint64_t session_id;
    uint64_t server_guid;
    int dialect;
    int validated; /* FSCTL_VALIDATE_NEGOTIATE_INFO succeeded */
} vd3c_negcheck;

/* The read-ahead memory of all the sessions of a process, which share it
 * when several read ahead at once (vd3c_sess/readahead.cpp): total bytes
 * (VDSMB3C_READAHEAD_TOTAL, read once), and how many sessions hold
 * read-ahead READs or data now. Owned by the session table, which hands it
 * to every session it makes. */
typedef struct vd3c_ra_pool {
    std::atomic<long long> total{-1}; /* -1: not read yet */
    std::atomic<int> busy{0};
} vd3c_ra_pool;

/* The read-ahead state (vd3c_sess/readahead.cpp) and the reconnection state
 * (vd3c_sess/reconnect.cpp) of a session: made when it first connects,
 * freed with it (vd3c_ra_free, vd3c_rc_free). */
struct vd3c_ra_state;
struct vd3c_rc_state;

/* A session's settings (vd3c_sess/settings.cpp), each named by the
 * environment variable that gives its default. */
enum vd3c_setting_id {
    VD3C_SET_TRACE,
    VD3C_SET_DIALECTS,
    VD3C_SET_MIN_DIALECT,
    VD3C_SET_NETNAME,
    VD3C_SET_SIGN_CMAC,
    VD3C_SET_NOSIGN,
    VD3C_SET_PREAUTH_FINAL,
    VD3C_SET_KEYEXCH,
    VD3C_SET_NTLM_LEGACY,
    VD3C_SET_INSECURE_GUEST,
    VD3C_SET_RECONNECT,
    VD3C_SET_RECONNECT_MS,
    VD3C_SET_READAHEAD,
    VD3C_SET_NETBIOS,
    VD3C_SET_CIPHER_256,
    VD3C_SET_WORKSTATION,
    VD3C_SET_CREDIT_WINDOW,
    VD3C_SET_LEASES,
    VD3C_SET_N
};

/* What the host set on a session (vdsmb3c_setting_set): the text of each
 * setting it gave, which then stands in for the environment. */
typedef struct vd3c_setting_over {
    unsigned char has[VD3C_SET_N];
    char text[VD3C_SET_N][256];
} vd3c_setting_over;

/* The settings in force on a session: resolved at each connect (the host's
 * text, else the environment, else the default), read by the engine. The
 * time-out holds from the moment it is set. */
typedef struct vd3c_settings {
    int timeout_ms;      /* VDSMB3C_TIMEOUT_MS, vdsmb3c_set_timeout */
    int trace;           /* VDSMB3C_TRACE */
    char dialects[4];    /* VDSMB3C_DIALECTS: "" for the default set */
    unsigned min_dialect; /* VDSMB3C_MIN_DIALECT */
    int have_netname;    /* VDSMB3C_NETNAME */
    char netname[256];
    int sign_cmac;       /* VDSMB3C_SIGN_CMAC */
    int nosign;          /* VDSMB3C_NOSIGN */
    int preauth_final;   /* VDSMB3C_PREAUTH_FINAL */
    int keyexch;         /* VDSMB3C_KEYEXCH */
    int ntlm_legacy;     /* VDSMB3C_NTLM_LEGACY */
    int insecure_guest;  /* VDSMB3C_INSECURE_GUEST */
    int reconnect;       /* VDSMB3C_RECONNECT */
    long long reconnect_ms; /* VDSMB3C_RECONNECT_MS */
    long long readahead; /* VDSMB3C_READAHEAD */
    int netbios;         /* VDSMB3C_NETBIOS: -1 (unset) as needed, 0 never, 1 always */
    int cipher_256;      /* VDSMB3C_CIPHER_256 */
    char workstation[16]; /* VDSMB3C_WORKSTATION: "" for the host name's */
    int credit_window;   /* VDSMB3C_CREDIT_WINDOW: 0 (unset) or 1..8192 */
    int leases;          /* VDSMB3C_LEASES: ask for leases and durable handles */
} vd3c_settings;

/* Everything one session owns. Session 0 is a static record (the process's
 * default session); the others come from vdsmb3c_session_new. The API
 * boundary finds the record of a call once and every internal function that
 * uses it takes it as its first argument. Larger parts are allocated on
 * demand and freed with the session. */
typedef struct vd3c_session {
    vd3c_sess_state s; /* identity, credentials, options, trees, handles, listing */
    vd3c_settings set;      /* the settings in force (vd3c_sess/settings.cpp) */
    vd3c_setting_over over; /* the settings the host gave */
    vd3c_conn conn;
    int init;
    int mode;
    const korvane_io *io;
    unsigned int last_nt;
    char *str;
    /* Set when a request kept pending past its bound was cancelled in this
     * call: the connection is in step and stays, so the failure is not a
     * lost connection and nothing reconnects for it. */
    int pending_cancelled;
    int broken;
    char broken_why[256];
    int slot; /* index in the session table */
    /* State a unit above the engine keeps per session (the backend's listing
     * cache), made on demand and released with the session by ext_release. */
    void *ext;
    void (*ext_release)(void *ext);
    /* Reconnections made by the sessions working for this one (the
     * backend's, vd3c_session_child), counted in its report like its own
     * since its last connect. */
    long long kin_reconnects;
    long long kin_reconnect_ms;
    /* The content handler's scope: open, and the transport selection it
     * saved to restore at its end. */
    int h_scoped;
    int h_mode;
    const korvane_io *h_io;
    /* Its slot's wake record (cancellation and time-out marks of the call in
     * progress), owned by the session table. */
    vd3c_wake *wake;
    unsigned long long serial; /* unique for the process's lifetime, 1 for session 0 */
    int up_at_entry;           /* the session was logged on when the call began */
    int have_guid;
    uint8_t client_guid[16]; /* the session's ClientGuid (vd3c_sess/negotiate.cpp) */
    vd3c_negcheck negcheck;
    /* The session this one works for (a child made by vd3c_session_child),
     * or NULL: frames sent are counted for it too. */
    struct vd3c_session *parent;
    struct vd3c_ra_state *ra; /* NULL until the first connect */
    vd3c_ra_pool *ra_pool;    /* the process's read-ahead memory (NULL: unshared) */
    struct vd3c_rc_state *rc; /* NULL until the first connect */
    /* Lease breaks seen, acknowledgments sent, breaks ignored (not
     * verifiable, or naming no lease of an open handle). */
    long long lease_breaks;
    long long lease_acks;
    long long lease_ignored;
    /* The last discovery's servers (vdsmb3c_discover), NULL before one. */
    struct vd3c_disc_list *disc;
    /* DFS referrals and the sessions to other servers they led to
     * (vd3c_sess/dfs.cpp), NULL until a DFS share is met. */
    struct vd3c_dfs_state *dfs;
} vd3c_session;

/* ===================================================================== */
/* DFS referral cache (vd3c_sess/dfs.cpp)                                */
/* ===================================================================== */

#define VD3C_DFS_CACHE 16
#define VD3C_DFS_PEERS 4

/* One cached referral (MS-DFSC 3.1.4 ReferralCache): the request prefix it
 * covers as this session names it ("\\host\\share\\link"), when it
 * expires (the referral's TimeToLive) and the target that last worked. */
typedef struct vd3c_dfs_entry {
    int used;
    long long expires_ms;
    long long used_ms;
    int good; /* index of the target that last worked */
    char prefix[VD3C_DFS_PATH_MAX];
    vd3c_dfs_referral ref;
} vd3c_dfs_entry;

/* A session's DFS state: its referral cache, and the sessions to other
 * servers that targets led to (made, connected and freed by the API layer,
 * vdsmb3c/dfs.cpp, with the credentials and protection of this one). */
typedef struct vd3c_dfs_state {
    vd3c_dfs_entry cache[VD3C_DFS_CACHE];
    struct vd3c_session *peer[VD3C_DFS_PEERS];
    long long referrals_asked; /* FSCTL_DFS_GET_REFERRALS sent */
} vd3c_dfs_state;

/* An FSCTL IOCTL request body (MS-SMB2 2.2.31) for control ctl on no file,
 * whose in_len bytes of input the caller appends (vd3c_sess/validate.cpp). */
void vd3c_fsctl_body(vd3c_buf *b, unsigned ctl, unsigned in_len, unsigned max_in, unsigned max_out);
/* The session's DFS state, made on first use: NULL on no memory. */
vd3c_dfs_state *vd3c_dfs_state_of(vd3c_session *ses);
/* Frees the cache (the peers must be gone: vdsmb3c/dfs.cpp). */
void vd3c_dfs_free(vd3c_session *ses);
/* Asks the server of ses (FSCTL_DFS_GET_REFERRALS on IPC$, MS-SMB2
 * 3.2.4.20.3) for the referral of path ("\\host\\share[\\...]") and parses
 * it into r. 0, or a library code with the message set. */
int vd3c_dfs_ask(vd3c_session *ses, const char *path, vd3c_dfs_referral *r);
/* The cached, unexpired referral that covers path (the longest), or NULL;
 * *rest_at is where the rest of path after its prefix begins. */
vd3c_dfs_entry *vd3c_dfs_lookup(vd3c_session *ses, const char *path, size_t *rest_at);
/* Caches r as covering the first components of path (as many as r's DFS
 * path has): the entry, or NULL when it cannot be kept (no memory, or r's
 * DFS path has more components than path). */
vd3c_dfs_entry *vd3c_dfs_remember(vd3c_session *ses, const char *path, const vd3c_dfs_referral *r);

/* The record of session id (0 the default session), or NULL: a lookup in
 * the session table for code outside any call (tests, tools), which then
 * owns the record's use (no lock is held). */
vd3c_session *vd3c_session_peek(int id);
/* VDSMB3C_TIMEOUT_MS when it holds a valid time-out, else 30000. */
int vd3c_timeout_from_env(void);
/* 0 for a time-out in vdsmb3c_set_timeout's range, else -6 with the
 * message. */
int vd3c_timeout_check(int ms);
/* Fills a new record's settings: a copy of from's (a child record), or the
 * time-out from the environment and nothing set by the host (from NULL). */
void vd3c_settings_init(vd3c_session *ses, const vd3c_session *from);
/* At connect: the settings in force from the host's and the environment's. */
void vd3c_settings_resolve(vd3c_session *ses);
/* Sets the setting called name (its variable's name) to value as the
 * variable would hold it; NULL gives it back to the environment. 0, or -6
 * with the message for an unknown name or a value it does not take. */
int vd3c_setting_put(vd3c_session *ses, const char *name, const char *value);
/* The text a setting has on ses (the host's, else the environment's, ""
 * when neither) into out: its length, or -6 (unknown name) or -9 (cap too
 * small) with the message. */
int vd3c_setting_text(const vd3c_session *ses, const char *name, char *out, size_t cap);
/* The variable name of setting i (vd3c_setting_id), NULL past the last. */
const char *vd3c_setting_name(int i);

/* Cancellation and time-outs of the call in progress on ses, through its
 * wake record (vd3c_sess/record.cpp). The descriptor a wait adds to its poll
 * set (readable when a cancel may be pending), or -1. */
int vd3c_cancel_fd(vd3c_session *ses);
/* 1 when the call in progress on ses was cancelled (then every later wait
 * of the call fails at once), else 0. Consumes the wake-up of a cancel meant
 * for an earlier call. */
int vd3c_cancelled(vd3c_session *ses);
/* The mark of a wait of the call in progress that ran out of time (then the
 * API boundary ends the connection and marks the session broken): read and
 * clear. */
int vd3c_timed_out(const vd3c_session *ses);
void vd3c_timed_out_clear(vd3c_session *ses);
/* Frees what the connection record holds in memory: the table of requests
 * in flight and the reply buffers (the session is freed). */
void vd3c_conn_free(vd3c_session *ses);
/* -1 with the reason when an earlier call found the server not answering
 * and ended the session (until the next connect), else 0. */
int vd3c_broken_check(vd3c_session *ses);
void vd3c_broken_clear(vd3c_session *ses);
/* Releases what a unit above the engine keeps in ses->ext (run when a
 * session is freed). */
void vd3c_ext_release(vd3c_session *ses);

int vd3c_frame_keep(vd3c_session *ses, const unsigned char *body, size_t blen, unsigned cmd,
                    unsigned tid, unsigned long long sid, int sign, vd3c_reply *out);
/* Sends a request whose reply nobody waits for (a CLOSE behind a dropped
 * read-ahead window): within the credits (waiting, within the time-out, for
 * replies due when none is free), filed as owned by nobody, and its reply
 * checked as every reply and dropped when it arrives. 0, or a negative code
 * (after which the connection was ended when it is out of step). */
int vd3c_frame_post(vd3c_session *ses, const unsigned char *body, size_t blen, unsigned cmd,
                    unsigned tid, unsigned long long sid);
/* Sends a request body built in b on tree tid of the session, signed when the
 * session signs, and frees b: -11 "out of memory" when b ran out of memory,
 * otherwise what vd3c_frame_keep returns. */
int vd3c_send_buf(vd3c_session *ses, vd3c_buf *b, unsigned cmd, unsigned tid, vd3c_reply *out);
void vd3c_hdr_build(vd3c_buf *b, unsigned cmd, unsigned credit_charge, unsigned credits,
                    unsigned tid, unsigned long long sid, unsigned long long mid,
                    unsigned next_command);
int vd3c_hdr_parse(const unsigned char *p, size_t n, vd3c_reply *h);
unsigned vd3c_credit_charge(vd3c_session *ses, unsigned cmd, size_t blen,
                            const unsigned char *body);
int vd3c_st_map(unsigned status, int def);
int vd3c_cmd_ok(vd3c_session *ses, unsigned cmd, const unsigned char *body, size_t blen,
                unsigned tid, unsigned long long sid, const char *what);

int vd3c_do_negotiate(vd3c_session *ses);
/* The next NEGOTIATE of ses offers a new ClientGuid (after a server stopped
 * answering: see vd3c_sess/reconnect.cpp). */
void vd3c_client_guid_renew(vd3c_session *ses);
int vd3c_do_session_setup(vd3c_session *ses);
/* At connect: reads VDSMB3C_INSECURE_GUEST into ses->s.insecure_guest (any
 * non-empty value other than "0" turns it on). */
void vd3c_logon_configure(vd3c_session *ses);
/* Takes VDSMB3C_NETBIOS from the resolved settings and makes the calling
 * name (vd3c_sess/lifecycle.cpp). */
void vd3c_nbss_configure(vd3c_session *ses);
/* The SecurityMode of NEGOTIATE and SESSION_SETUP requests (one rule). */
unsigned vd3c_client_security_mode(const vd3c_session *ses);

int vd3c_tree_find_or_connect(vd3c_session *ses, const char *share, unsigned *tid_out);
/* 1 when tree tid of the session is a DFS share (SMB2_SHARE_CAP_DFS). */
int vd3c_tree_is_dfs(const vd3c_session *ses, unsigned tid);
/* The header flags a request of command cmd on tree tid carries beyond the
 * exchange's own: SMB2_FLAGS_DFS_OPERATIONS on a CREATE on a DFS share. */
unsigned vd3c_tree_hdr_flags(const vd3c_session *ses, unsigned cmd, unsigned tid);
/* vd3c_create_request for tree tid: on a DFS share the name is the DFS path
 * "server\\share\\rel" (MS-SMB2 3.2.4.3). */
int vd3c_create_request_on(vd3c_session *ses, unsigned tid, vd3c_buf *b, const char *rel,
                           int want_dir);
/* The same with the CREATE contexts cc asks for (NULL: none). */
int vd3c_create_request_on_cc(vd3c_session *ses, unsigned tid, vd3c_buf *b, const char *rel,
                              int want_dir, const struct vd3c_cc_req *cc);
/* The two halves of vd3c_create_file, for a CREATE sent in a compound:
 * the request body for rel (a folder when want_dir), 0 or -6; and the
 * reading of its reply r, 0 or the code and message vd3c_create_file gives
 * (what names the step, NULL reads as "CREATE"). */
int vd3c_create_request(vd3c_buf *b, const char *rel, int want_dir);
int vd3c_create_reply(const vd3c_reply *r, const char *what, unsigned long long fid_out[2],
                      long long *size_out, long long *mtime_out);
int vd3c_create_file(vd3c_session *ses, unsigned tid, const char *rel, int want_dir,
                     unsigned long long fid_out[2], long long *size_out, long long *mtime_out,
                     const char *what);
/* CREATE of the file rel for reading (vd3c_create_file_cc, with the
 * contexts *q asks for and *o granted; both may be NULL) that also gives
 * what the reply says of it (size, creation and last-write time). */
int vd3c_open_file(vd3c_session *ses, unsigned tid, const char *rel, unsigned long long fid_out[2],
                   vd3c_file_state *st, const char *what, const vd3c_cc_req *q, vd3c_cc_rsp *o);
/* QUERY_INFO SMB2_0_INFO_FILE of class klass (MS-FSCC 2.4) on an open
 * file, asking for at most cap bytes: 0 with *data and *n (at least need
 * bytes, inside the reply held in *r) or a negative code with the message
 * naming the class and the server's status (file_info.cpp). */
int vd3c_query_file(vd3c_session *ses, unsigned tid, const unsigned long long fid[2],
                    unsigned klass, const char *class_name, unsigned cap, unsigned need,
                    vd3c_reply *r, const unsigned char **data, size_t *n);
/* The file's id (FileInternalInformation, MS-FSCC 2.4.22). */
int vd3c_query_file_id(vd3c_session *ses, unsigned tid, const unsigned long long fid[2],
                       unsigned long long *id);
/* Its size and times now (FileNetworkOpenInformation, MS-FSCC 2.4.29). */
int vd3c_query_file_state(vd3c_session *ses, unsigned tid, const unsigned long long fid[2],
                          vd3c_file_state *st);
/* The same with CREATE contexts: q (NULL: none) says what the request asks
 * for, *o (when given) what the response's contexts granted; a malformed
 * chain grants nothing (traced), the open stands. */
int vd3c_create_request_cc(vd3c_buf *b, const char *rel, int want_dir, const vd3c_cc_req *q);
int vd3c_create_reply_cc(const vd3c_reply *r, const char *what, unsigned long long fid_out[2],
                         long long *size_out, long long *mtime_out, vd3c_cc_rsp *o);
int vd3c_create_file_cc(vd3c_session *ses, unsigned tid, const char *rel, int want_dir,
                        unsigned long long fid_out[2], long long *size_out, long long *mtime_out,
                        const char *what, const vd3c_cc_req *q, vd3c_cc_rsp *o);
/* Leases, durable handles and the on-disk id of open files
 * (vd3c_sess/lease.cpp). Fills *q for the CREATE of a file on ses and
 * records in *g what it asks (a fresh lease key and CreateGuid per open):
 * a read and handle lease where the server announced leasing (V2 on 3.x,
 * V1 on 2.1), a durable handle on 3.0 and later, the on-disk id always;
 * leases and durable handles only while VDSMB3C_LEASES allows. 0, or -11
 * when no random bytes can be had (then *q asks nothing). */
int vd3c_open_ask(vd3c_session *ses, vd3c_open_grant *g, vd3c_cc_req *q);
/* Records in *g what the response's contexts *o granted of what *g asked:
 * a lease only with the key asked, a durable handle only when asked. */
void vd3c_open_granted(vd3c_session *ses, vd3c_open_grant *g, const vd3c_cc_rsp *o);
/* A frame read while waiting for replies that is an unsolicited one
 * (MessageId 0xFFFFFFFFFFFFFFFF, MS-SMB2 3.2.5.1.2): a lease or oplock
 * break notification. Handled here and never matched to a request: 1 when
 * it was one (taken, or ignored when it cannot be verified or names no
 * lease of an open handle), 0 when it is not. */
int vd3c_unsolicited(vd3c_session *ses, const vd3c_reply *r, int transformed);
/* At a point where a request may be sent (no call's exchange is half
 * done): closes the opens of abandoned CREATEs (vd3c_orphans_close),
 * acknowledges the breaks that asked for it and drops the read-ahead of
 * handles whose lease lost READ caching. */
void vd3c_lease_settle(vd3c_session *ses);
/* Lease breaks seen on the session and acknowledgments sent, since it was
 * made (for tests and the trace). */
void vd3c_lease_stats(vd3c_session *ses, long long *breaks, long long *acks,
                      long long *ignored);
int vd3c_do_read(vd3c_session *ses, unsigned tid, const unsigned long long fid[2], long long off,
                 unsigned char *out, int len);
/* The data of a READ reply with status SUCCESS to a READ of want bytes:
 * *data and *n (0 for none), or a negative code with the message set when
 * the body is short, the data lies outside the frame, or DataLength exceeds
 * want (MS-SMB2 3.3.5.12: a server reads at most Length bytes). The one check
 * of every reader (vd3c_do_read, the pipelined reader, read-ahead). */
int vd3c_read_reply_data(const vd3c_reply *rp, unsigned want, const unsigned char **data,
                         unsigned *n);
/* Short READs of one call. A server answers a READ with fewer bytes than its
 * Length only at the end of the file (MS-SMB2 3.3.5.12), so a reader that
 * asks again for the rest (to find the end, or the bytes of a file that
 * changed meanwhile) meets a few; one that keeps answering short drives the
 * reader's loop. VD3C_MAX_SHORT_READS per call, and none later than twice
 * the time-out after the call's first one. */
#define VD3C_MAX_SHORT_READS 64
typedef struct vd3c_short_reads {
    int count;
    long long first_ms; /* vd3c_now_ms() of the first, 0 while none */
} vd3c_short_reads;
/* Books a reply of got bytes (0 < got < want) at file offset off: 0, or -2
 * with a message naming what the server did once past either bound. */
int vd3c_short_read(vd3c_session *ses, vd3c_short_reads *t, unsigned long long off, unsigned got,
                    unsigned want);
/* Reads len (>= 1) bytes at off into out with READs of up to the session's
 * largest size, several in flight within the granted credits. The count
 * (fewer only where the server reports the end of the file), or a negative
 * code after the outstanding replies were drained or the session reset. */
long long vd3c_read_full(vd3c_session *ses, unsigned tid, const unsigned long long fid[2],
                         long long off, unsigned char *out, long long len);
int vd3c_do_close(vd3c_session *ses, unsigned tid, const unsigned long long fid[2]);
/* A handle's CLOSE: while replies no call waits for are still due (a
 * dropped read-ahead window), which its reply would queue behind, sent
 * without waiting for its reply (vd3c_frame_post); otherwise as
 * vd3c_do_close. */
int vd3c_post_close(vd3c_session *ses, unsigned tid, const unsigned long long fid[2]);
/* Notes the open a dropped CREATE reply made (its call gave up on it):
 * closed by vd3c_orphans_close. At most VD3C_MAX_ORPHANS wait; beyond, the
 * open stays to its session's end. */
void vd3c_orphan_note(vd3c_session *ses, unsigned tid, const unsigned long long fid[2]);
/* Closes the opens vd3c_orphan_note kept (the end of a call; nothing while
 * the session's call is cancelled or not connected). The call's message
 * is the caller's to keep. */
void vd3c_orphans_close(vd3c_session *ses);
/* Request bodies shared by the file API and the srvsvc pipe: a CREATE that
 * opens an existing object for reading (name16: nlen bytes of UTF-16LE, 0 for
 * the share root) with the given CreateOptions (FILE_DIRECTORY_FILE asks only
 * the access a listing needs), and a READ of len bytes. */
void vd3c_create_body(vd3c_buf *b, const uint8_t *name16, int nlen, unsigned create_options);
/* The same with another DesiredAccess (the srvsvc pipe is read and written). */
void vd3c_create_body_access(vd3c_buf *b, const uint8_t *name16, int nlen, unsigned create_options,
                             unsigned desired_access);
/* The same with the create contexts cc asks for (NULL: none), on an 8-byte
 * boundary after the name, and RequestedOplockLevel LEASE when cc asks a
 * lease. */
void vd3c_create_body_cc(vd3c_buf *b, const uint8_t *name16, int nlen, unsigned create_options,
                         unsigned desired_access, const vd3c_cc_req *cc);
void vd3c_read_body(vd3c_buf *b, const unsigned long long fid[2], unsigned long long off,
                    unsigned len);
/* FILETIME to Unix milliseconds in whole seconds; 0 gives -1. */
long long vd3c_filetime_to_ms(unsigned long long ft);

/* 1 for a name the listings hide unless asked (it begins with "$", "."
 * or "@"), else 0 (also for NULL or ""); vdsmb3c_is_hidden_name. */
int vd3c_hidden_name(const char *name);
int vd3c_query_directory_more(vd3c_session *ses, const char *share, const char *path, unsigned tid,
                              unsigned long long *fid, int *done);
/* vd3c_query_directory_more with hidden entries listed too ("hidden": true)
 * when with_hidden is 1. */
int vd3c_query_directory_list(vd3c_session *ses, const char *share, const char *path, unsigned tid,
                              int with_hidden, int *done);
/* vd3c_query_directory_list with the items' paths under shown (the path the
 * caller asked for) while path is what is opened (where a DFS referral led);
 * shown NULL is path. */
int vd3c_query_directory_list_as(vd3c_session *ses, const char *share, const char *path,
                                 const char *shown, unsigned tid, int with_hidden, int *done);
/* Frees the listing text and its index and zeroes the record. */
void vd3c_list_clear(vd3c_list *l);
/* The listing caps and bounds: items listed, QUERY_DIRECTORY requests and
 * entries seen (listed or not) per listing, the listing's time as a multiple
 * of the session's time-out, and the bytes of one listing document. */
enum { VD3C_LIST_MAX_ITEMS = 50000, VD3C_LIST_MAX_REQUESTS = 65536, VD3C_LIST_MAX_SEEN = 1000000 };
enum { VD3C_LIST_TIME_MULT = 8 };
#define VD3C_LIST_MAX_DOC ((size_t)64 << 20)
/* Test-only hook: sets the document bound of the listings that start after
 * it to bytes (256 or more; a smaller value restores VD3C_LIST_MAX_DOC), so
 * that tests reach it with small folders. Process-wide; no product code
 * calls it. */
void vd3c_list_doc_max_for_tests(size_t bytes);
/* For tests and benchmarks: on, listings run as before compounds (the
 * CREATE alone, one QUERY_DIRECTORY of 64 KiB at a time), to compare with. */
void vd3c_list_one_by_one_for_tests(int on);
void vd3c_json_put(vd3c_buf *b, const char *key, const char *value);

/* Negotiate validation of the current session (vd3c_sess/validate.cpp), run
 * by the tree connect before the first request on any tree: 0 when the
 * session is verified or acceptable unverified, else -2 (or -11) with the
 * session ended. Idempotent per session. */
int vd3c_negotiate_check(vd3c_session *ses, unsigned tid);
/* 1 when FSCTL_VALIDATE_NEGOTIATE_INFO succeeded on the current session
 * (not merely on an earlier one), else 0. */
int vd3c_negotiate_validated(vd3c_session *ses);
/* Forgets the check (every connection is checked afresh). */
void vd3c_negotiate_forget(vd3c_session *ses);
/* VDSMB3C_MIN_DIALECT: the lowest dialect accepted for a session whose
 * negotiation could not be verified although a higher one was offered. */
unsigned vd3c_min_dialect(const vd3c_session *ses);

int vd3c_sess_ensure(vd3c_session *ses);
/* Takes the password for the next logon: keeps its NT hash (and whether it
 * is empty), never the text; pass NULL is the empty password. */
void vd3c_sess_set_password(vd3c_session *ses, const char *pass);
/* Wipes the NT hash; a logon after this fails until a password is set. */
void vd3c_sess_forget_password(vd3c_session *ses);
void vd3c_sess_reset(vd3c_session *ses);
/* Ends the connection as vd3c_sess_reset does and leaves in the message
 * slot the failure that led to it (the reset writes messages of its own). */
void vd3c_sess_reset_keeping_message(vd3c_session *ses);
void vd3c_sess_drop(vd3c_session *ses);

/* Reconnection (vd3c_sess/reconnect.cpp). The state of one exported call's
 * recoveries: zero it before the call's first vd3c_rc_enter. */
typedef struct vd3c_rc_call {
    int restores;
    long long end;
} vd3c_rc_call;
/* At connect: reads VDSMB3C_RECONNECT and VDSMB3C_RECONNECT_MS, forgets
 * every handle and counter. */
void vd3c_rc_configure(vd3c_session *ses);
/* After a successful connect: takes the session's protection as the floor
 * of every reconnected session and arms reconnection (when enabled). */
void vd3c_rc_arm(vd3c_session *ses);
/* The session ends for good (disconnect, another transport, a new connect):
 * nothing reconnects; the counters stay for the report. */
void vd3c_rc_end(vd3c_session *ses);
/* 1 while a lost session may be set up again (resets keep the NT hash). */
int vd3c_rc_armed(vd3c_session *ses);
/* After the NEGOTIATE of a session being restored: 0, or -8 when the reply
 * already shows a session less protected than the lost one (then no logon
 * is sent). 0 outside a restore. */
int vd3c_rc_negotiated(vd3c_session *ses);
/* Called by vd3c_sess_reset before it forgets the trees. */
void vd3c_rc_note_reset(vd3c_session *ses);
/* Handle h (1-based) was opened as rel on share: kept for a re-open, with
 * its file id (QUERY_INFO FileInternalInformation) when the server gives it.
 * 0, or the failure when the connection or session was lost meanwhile (the
 * caller then frees the slot: the open is run again on the restored
 * session). */
int vd3c_rc_opened(vd3c_session *ses, int h, const char *share, const char *rel);
void vd3c_rc_closed(vd3c_session *ses, int h);
/* Before a call on handle h (0 for none): -4 "... changed while it was
 * open" for a handle whose file changed, else restores a session lost by an
 * earlier call; 0 or the failure. */
int vd3c_rc_enter(vd3c_session *ses, vd3c_rc_call *c, int h);
/* After a call failed with *rc: 1 when the failure was a lost connection or
 * session and the session is restored (run the call again); else 0 with *rc
 * the code to report (the restore's failure when it failed). */
int vd3c_rc_again(vd3c_session *ses, vd3c_rc_call *c, int *rc);
/* Frees the reconnection state (the session is freed). */
void vd3c_rc_free(vd3c_session *ses);
/* Handles whose durable open a reconnect reclaimed (DH2C) since connect. */
long long vd3c_rc_reclaimed(vd3c_session *ses);
/* Reconnects since connect and the milliseconds they took. */
void vd3c_rc_stats(vd3c_session *ses, long long *count, long long *total_ms);

#ifdef __cplusplus
}
#endif

#endif
