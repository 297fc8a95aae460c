/*
 * fake.h - private types and helpers of the in-process SMB2 server.
 *
 * The fake server keeps one process-wide tree (F) and the state of the
 * connection being served (st). Each transport connection has a server-side
 * connection of its own (vd3c_fake_conn): its state is moved into st (under
 * the fake server's lock, fk_lock) for each frame that connection sends, so
 * several clients are served as a real server serves several connections,
 * each with its own negotiation, preauthentication hash, logon, trees and
 * handles. Nothing here reads a client's state: the fake is reached only
 * through its transport. Everything here is internal to src/vd3c_fake/; the
 * rest of the library reaches the fake only through vd3c_fake/fake_api.h.
 */
#ifndef VD3C_FAKE_H
#define VD3C_FAKE_H

#include <stddef.h>
#include <stdint.h>

#include "vd3c_fake/fake_api.h"

namespace vd3c_fake {

/* ---- tree ------------------------------------------------------------ */

enum { FN_FILE = 1, FN_DIR = 2 };

struct fnode {
    char *name;       /* owned, "" for a share root */
    int type;         /* FN_FILE or FN_DIR */
    int64_t size;     /* bytes, 0 for folders, never negative */
    int64_t mtime;    /* Unix seconds */
    int64_t created;  /* creation, Unix seconds (the document's "created", else mtime) */
    uint64_t fileid;  /* unique within one load */
    char *text;       /* owned contents or NULL (NUL-terminated copy) */
    size_t textn;
    fnode **kids;     /* owned array of owned children */
    int nkids;
    int capkids;
    fnode *parent;    /* NULL for a share root */
    int deny;         /* every open is refused */
};

struct fshare {
    char name[81];
    fnode *root;
    int encrypt;
};

struct fuser {
    char name[129];
    char pass[257];
};

/* A durable open whose connection ended (MS-SMB2 3.3.7.1), until a DH2C
 * reclaims it or the tree is loaded again. */
struct fparked {
    int used;
    uint64_t fid;
    uint8_t create_guid[16];
    struct fnode *n;
};

enum { FK_NCMD = 19 };

struct fserver {
    int loaded;
    fshare *sh;
    int nsh;
    fuser *us;
    int nus;
    int guest;
    uint64_t next_id;
    fnode **byid;
    size_t nbyid;
    size_t capbyid;
    int sign_required;
    int refuse_202;
    int garbage;
    int logon_fail;
    int no_ipc;
    int page;
    int dialect_3;
    int require_encrypt;
    int encrypt_replies;
    int require_sign_3;
    int validate_mismatch;
    /* 0: grant what is asked, the client's window kept at most 512 credits.
     * N > 0: keep it at most N and refuse a request outside the granted
     * MessageIds or charged too little for its READ (MS-SMB2 3.3.5.2.3,
     * 3.3.5.2.5). */
    int max_credits;
    /* 1: QUERY_DIRECTORY never answers NO_MORE_FILES, the folder's entries
     * are sent again and again. */
    int endless_listing;
    /* N > 0: QUERY_DIRECTORY sends every name but "." and ".." lengthened
     * to N UTF-16 code units (at most k_name_pad_max) with the character
     * name_pad_char ('x' when 0; a control character makes every unit an
     * escape in the client's document): a hostile server's listing. */
    int name_pad;
    int name_pad_char;
    /* N > 0: each QUERY_DIRECTORY reply is held N ms (a server dripping
     * its listing). */
    int listing_drip_ms;
    /* N > 0: a READ whose range holds byte N of a file is answered
     * ACCESS_DENIED (an error status on one READ of a stream). */
    int read_denied_at;
    /* N > 0: a READ is answered with at most N bytes and SUCCESS, wherever
     * the end of the file lies (a server dripping a file). */
    int short_reads;
    /* N > 0: a READ that finds data is answered with N bytes (at most
     * 1 MiB) more than its Length asked for. */
    int long_reads;
    /* N > 0: each READ is held N ms before its reply. */
    int read_drip_ms;
    /* 1, 2 or 3: a logon with a user name (its password right or wrong) is
     * answered as a guest session with SessionFlags IS_GUEST (1), IS_NULL
     * (2) or both, as a server that maps unknown users and bad passwords
     * to its guest account does; no key is shared. */
    int guest_map;
    /* N > 0: the MaxTransactSize the NEGOTIATE reply announces (65536 when
     * 0), which bounds the client's QUERY_DIRECTORY OutputBufferLength. */
    int max_transact;
    /* 1: QUERY_INFO FileInternalInformation is not supported (a server
     * without file ids). */
    int no_file_id;
    /* 1: CREATE answers the contexts it is asked (MS-SMB2 2.2.14.2): a
     * lease (the key echoed, READ and HANDLE caching at most), a durable
     * handle (DH2Q, time-out 60000, with a handle lease only) and the
     * on-disk id (QFid: the node's id). A durable open outlives a
     * connection that ends without a LOGOFF (parked below) and a DH2C with
     * its FileId and CreateGuid reclaims it; any other DH2C gets
     * OBJECT_NAME_NOT_FOUND. 2: the same, but no open is kept (every DH2C
     * is refused). 0: contexts are not looked at, as a server without
     * leases. */
    int leases;
    fparked parked[64];
    int64_t counts[FK_NCMD];
    int64_t writes_attempted;
};

/* ---- connection state -------------------------------------------------- */

enum { FK_MAX_HANDLES = 64 };
enum : uint32_t { FK_IPC_TID = 0xFF01u };


struct fhandle {
    uint64_t fid;
    int used;
    uint32_t tid;
    fnode *n;
    int have_list;
    int cursor;
    int nlist;
    fnode **list;
    int is_pipe;
    int durable; /* granted a durable handle with create_guid */
    uint8_t create_guid[16];
};

struct fst {
    int have_session;
    int negotiated;
    int dialect;
    uint64_t session_id;
    uint8_t session_key[16];
    uint8_t signing_key[16];
    int signing_on;
    int guest;
    int sign_algo;
    int cipher_algo;
    uint8_t client_salt[32];
    int ctx_cipher_seen;
    uint8_t cipher_key_out[32];
    uint8_t cipher_key_in[32];
    int encrypt_on;
    int saw_encrypted;
    int decrypting;
    int tree_encrypt;
    uint32_t tid;
    uint32_t cur_tid;
    fhandle handles[FK_MAX_HANDLES];
    int nhandles;
    int spnego_leg;
    /* The server's own preauthentication hashes (MS-SMB2 3.3.5.4,
     * 3.3.5.5): the connection's after its NEGOTIATE, and the session's
     * while a SESSION_SETUP runs (the keys are derived from it). */
    vd3c_preauth preauth;
    vd3c_preauth sess_preauth;
    vd3c_ntlm_srv ntlm; /* the NTLM logon in progress */
    uint64_t cr_next; /* first MessageId the client has not used yet */
    uint64_t cr_end;  /* first MessageId beyond the credits granted */
    /* A compound being answered (MS-SMB2 3.3.5.2.7.2): a related request
     * that names FileId 0xFFFFFFFFFFFFFFFF takes chain_fid, the FileId the
     * request before it opened or used. */
    int in_related;
    uint64_t chain_fid;
};

extern fserver F;
extern fst st;

/* A guest session announced as such (IS_GUEST without ENCRYPT_DATA): the
 * client holds no key for it, so nothing can be signed or encrypted. */
inline bool fk_keyless(void) { return st.have_session && st.guest && !st.encrypt_on; }

/* ---- request reader ---------------------------------------------------- */

/* Reads a request frame little-endian; a read past n sets the sticky bad
 * flag and yields 0. */
struct rq {
    const unsigned char *p;
    size_t n;
    size_t pos;
    int bad;
};

inline bool rq_take(rq *r, size_t k)
{
    if (r->bad || r->pos > r->n || k > r->n - r->pos) {
        r->bad = 1;
        return false;
    }
    return true;
}
inline unsigned rq_u8(rq *r)
{
    if (!rq_take(r, 1))
        return 0;
    return r->p[r->pos++];
}
inline unsigned rq_u16(rq *r)
{
    if (!rq_take(r, 2))
        return 0;
    unsigned v = vd3c_r16(r->p + r->pos);
    r->pos += 2;
    return v;
}
inline uint32_t rq_u32(rq *r)
{
    if (!rq_take(r, 4))
        return 0;
    uint32_t v = vd3c_r32(r->p + r->pos);
    r->pos += 4;
    return v;
}
inline uint64_t rq_u64(rq *r)
{
    if (!rq_take(r, 8))
        return 0;
    uint64_t v = vd3c_r64(r->p + r->pos);
    r->pos += 8;
    return v;
}
inline void rq_skip(rq *r, size_t k)
{
    if (rq_take(r, k))
        r->pos += k;
}
/* Pointer to len bytes at off, or NULL when off is 0 or the range passes
 * the frame's end. */
inline const unsigned char *rq_at(const rq *r, size_t off, size_t len)
{
    if (off == 0 || off > r->n || len > r->n - off)
        return nullptr;
    return r->p + off;
}

/* ---- directory listing vector ------------------------------------------ */

struct qdl {
    fnode **v;
    int n;
    int cap;
};

/* ---- shared helpers ---------------------------------------------------- */

/* FILETIME of Unix time 1700000000. */
constexpr unsigned long long FK_FT_1700000000 = 133444736000000000ull;
constexpr unsigned long long FK_FT_EPOCH = 116444736000000000ull;
constexpr long long FK_DEFAULT_MTIME = 1700000000;

/* load.cpp */
/* The fake server's lock, and the switch of st to connection c (run under
 * the lock). */
void fk_lock(void);
void fk_unlock(void);
void fk_enter(vd3c_fake_conn *c);
void node_free(fnode *n);
void fk_reset_session(void);
void fk_handle_release(fhandle *h);
/* The connection in s ends without a LOGOFF: its durable opens are parked
 * for a DH2C (files.cpp). */
void fk_park_durable(fst *s);

/* dispatch.cpp */
void build_hdr(vd3c_buf *b, unsigned cmd, unsigned status, unsigned tid,
               unsigned long long sid, unsigned long long mid);

/* session.cpp */
void f_negotiate(rq *r, vd3c_buf *out);
unsigned f_session_setup(rq *r, vd3c_buf *out);
void f_logoff(vd3c_buf *out);
void sess_body(vd3c_buf *out, int guest, const unsigned char *tok, size_t tokn);
int vd3c_negtokeninit_ntlm(const uint8_t *tok, size_t n);
int vd3c_spnego_resp_fake(const uint8_t *ntlm, size_t n, vd3c_buf *b);

/* files.cpp */
void f_tree_connect(rq *r, vd3c_buf *out, unsigned *tid_out);
/* The CREATE reply body into out, or nothing and a refusal status (0 for
 * OBJECT_NAME_NOT_FOUND). */
unsigned f_create(rq *r, vd3c_buf *out, unsigned long long *fid_out);
void f_close(rq *r, vd3c_buf *out);
/* Appends the READ response body; returns 0, or an error status to answer
 * with instead (nothing appended). */
uint32_t f_read(rq *r, vd3c_buf *out);
uint32_t f_query_info(rq *r, vd3c_buf *out);
fhandle *handle_new(void);
fhandle *handle_find(uint64_t fid);
fnode *resolve(fnode *root, const char *rel);
/* FILETIME of a node's mtime, and the 64 KiB rounded allocation size. */
unsigned long long fk_filetime(const fnode *n);
unsigned long long fk_created_filetime(const fnode *n);
unsigned long long fk_alloc_size(int64_t size);
unsigned fk_attrs(const fnode *n);

/* directory.cpp */
void f_query_directory(rq *r, vd3c_buf *out, int *no_more);
void qdl_add(qdl *l, fnode *n);
void short_name(const char *name, char *out);

/* srvsvc.cpp */
/* 1 when a reply was built in out (status patched into its header), 0 when
 * the request gets no reply at all. */
int f_ioctl(rq *r, vd3c_buf *out);
void fake_srvsvc(const unsigned char *in, size_t n, vd3c_buf *out);

} // namespace vd3c_fake

#endif
