/*
 * wire.h - the SMB2 codec (vd3c_wire): commands, header fields, NT status
 * names, signing and sealing, key derivation and the preauthentication hash,
 * the srvsvc reply parser. Every function takes its inputs as arguments.
 */
#ifndef VD3C_WIRE_H
#define VD3C_WIRE_H

#include "vd3c_crypto/crypto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ===================================================================== */
/* SMB2 wire: header, commands, security (vd3c_wire)                     */
/* ===================================================================== */

enum {
    SMB2_NEGOTIATE = 0,
    SMB2_SESSION_SETUP = 1,
    SMB2_LOGOFF = 2,
    SMB2_TREE_CONNECT = 3,
    SMB2_TREE_DISCONNECT = 4,
    SMB2_CREATE = 5,
    SMB2_CLOSE = 6,
    SMB2_FLUSH = 7,
    SMB2_READ = 8,
    SMB2_WRITE = 9,
    SMB2_LOCK = 10,
    SMB2_IOCTL = 11,
    SMB2_CANCEL = 12,
    SMB2_ECHO = 13,
    SMB2_QUERY_DIRECTORY = 14,
    SMB2_CHANGE_NOTIFY = 15,
    SMB2_QUERY_INFO = 16,
    SMB2_SET_INFO = 17,
    SMB2_OPLOCK_BREAK = 18
};

enum { VD3C_SIGN_HMAC = 0, VD3C_SIGN_CMAC = 1, VD3C_SIGN_GMAC = 2 };
enum { VD3C_CIPHER_NONE = 0, VD3C_CIPHER_CCM = 1, VD3C_CIPHER_GCM = 2 };
/* The AES-256 ciphers, numbered as MS-SMB2 2.2.3.1.2 CipherId like the two
 * above (0x0001 AES-128-CCM, 0x0002 AES-128-GCM). */
enum { VD3C_CIPHER_CCM256 = 3, VD3C_CIPHER_GCM256 = 4 };

#define VD3C_HDR_LEN 64
#define VD3C_FLAG_SERVER_TO_REDIR 0x00000001u
#define VD3C_FLAG_SIGNED 0x00000008u
/* MS-SMB2 2.2.1.2 SMB2_FLAGS_DFS_OPERATIONS. */
#define VD3C_FLAG_DFS_OPERATIONS 0x10000000u
#define VD3C_TF_HDR_LEN 52
#define VD3C_MAX_FRAME 4194304u

/* Frequently named NT statuses. */
#define VD3C_ST_SUCCESS 0x00000000u
#define VD3C_ST_PENDING 0x00000103u
#define VD3C_ST_BUFFER_OVERFLOW 0x80000005u
#define VD3C_ST_NO_MORE_FILES 0x80000006u
#define VD3C_ST_INVALID_INFO_CLASS 0xC0000003u
#define VD3C_ST_INFO_LENGTH_MISMATCH 0xC0000004u
#define VD3C_ST_INVALID_HANDLE 0xC0000008u
#define VD3C_ST_INVALID_PARAMETER 0xC000000Du
#define VD3C_ST_END_OF_FILE 0xC0000011u
#define VD3C_ST_MORE_PROCESSING_REQUIRED 0xC0000016u
#define VD3C_ST_ACCESS_DENIED 0xC0000022u
#define VD3C_ST_INSUFFICIENT_RESOURCES 0xC000009Au
#define VD3C_ST_OBJECT_NAME_NOT_FOUND 0xC0000034u
#define VD3C_ST_OBJECT_PATH_NOT_FOUND 0xC000003Au
#define VD3C_ST_LOGON_FAILURE 0xC0000064u
/* The status Windows and Samba send for a wrong password (MS-ERREF
 * STATUS_LOGON_FAILURE); 0xC0000064 above is what the fake server sends. */
#define VD3C_ST_LOGON_FAILURE_6D 0xC000006Du
#define VD3C_ST_WRONG_PASSWORD 0xC000006Au
#define VD3C_ST_ACCOUNT_RESTRICTION 0xC000006Eu
#define VD3C_ST_PASSWORD_EXPIRED 0xC0000071u
#define VD3C_ST_ACCOUNT_DISABLED 0xC0000072u
#define VD3C_ST_FILE_IS_A_DIRECTORY 0xC00000BAu
#define VD3C_ST_NOT_A_DIRECTORY 0xC0000103u
#define VD3C_ST_NOT_SUPPORTED 0xC00000BBu
#define VD3C_ST_BAD_NETWORK_NAME 0xC00000CCu
#define VD3C_ST_USER_SESSION_DELETED 0xC0000203u
#define VD3C_ST_NETWORK_SESSION_EXPIRED 0xC000035Cu
#define VD3C_ST_PATH_NOT_COVERED 0xC0000257u

/* The running SHA-512 preauthentication hash of SMB 3.1.1 (MS-SMB2
 * 3.2.5.2): of a connection after its NEGOTIATE, of a session during its
 * SESSION_SETUP exchanges. */
typedef struct vd3c_preauth {
    uint8_t hash[64];
    int known;  /* hash holds a value; 0 means H(0) */
    int active; /* messages are being hashed */
} vd3c_preauth;

/* Short name of an NT status, "UNKNOWN" when not in the table. */
const char *vd3c_ntstatus_name(unsigned int st);

/* The signing key of a session (MS-SMB2 3.2.5.3.1): the session key below
 * 3.0, derived from it from 3.0 on, over the session's preauthentication
 * hash (64 bytes; NULL reads as H(0)) on 3.1.1. */
void vd3c_signing_key(int dialect, const uint8_t session_key[16], const uint8_t preauth[64],
                      uint8_t out[16]);
void vd3c_cipher_keys(int dialect, int gcm, const uint8_t session_key[16],
                      const uint8_t preauth[64], uint8_t server_out[16], uint8_t server_in[16]);
/* Key length of a cipher (VD3C_CIPHER_CCM, _GCM, _CCM256, _GCM256): 16 or
 * 32, 0 for anything else. */
size_t vd3c_cipher_key_len(int cipher);
/* Encryption keys for a cipher (MS-SMB2 3.2.5.3.1 client, 3.3.5.5.3
 * server): server_out encrypts server-to-client messages (the client's
 * decryption key), server_in client-to-server ones. For the AES-128
 * ciphers the key-derivation key is Session.SessionKey (the first 16 bytes
 * of the full session key, zero-padded) and the keys are 16 bytes, as
 * vd3c_cipher_keys derives them; for AES-256-CCM/GCM (3.1.1 only) it is
 * Session.FullSessionKey, all fsk_len bytes, and the keys are 32 bytes with
 * L = 256. preauth is the session's preauthentication hash (64 bytes, 3.1.1;
 * unused and may be NULL before). Returns the key length written to both
 * outputs (16 or 32), or -1 (unknown cipher, AES-256 below 3.1.1, or no
 * key) with both outputs zeroed. */
int vd3c_cipher_keys_ex(int dialect, int cipher, const uint8_t *full_session_key,
                        size_t fsk_len, const uint8_t *preauth, uint8_t server_out[32],
                        uint8_t server_in[32]);
/* The signature a session computes (VD3C_SIGN_HMAC, _CMAC or _GMAC): AES-GMAC
 * on 3.1.1 when negotiated, AES-CMAC from 3.0 on when sign_algo says so,
 * HMAC-SHA256 otherwise. */
int vd3c_sign_kind(int dialect, int sign_algo);
/* Signs frame in place with signature kind (vd3c_sign_kind) under key. */
void vd3c_sign_frame(int kind, const uint8_t key[16], unsigned char *frame, size_t n);
/* 1 match, 0 mismatch, -1 shorter than 64 bytes or without SIGNED. The
 * AES-GMAC nonce takes its role bit from the frame's own flags. */
int vd3c_verify_frame(int kind, const unsigned char *frame, size_t n, const uint8_t key[16]);
/* As vd3c_verify_frame for a message that must come from the server: the
 * AES-GMAC nonce is computed for the server's role whatever the frame's
 * flags say, so that a reflected request never verifies. */
int vd3c_verify_reply(int kind, const unsigned char *frame, size_t n, const uint8_t key[16]);
/* Encrypts body in place and appends TRANSFORM_HEADER + ciphertext to out.
 * 0, or -1 (no nonce, or out ran out of memory). */
int vd3c_encrypt_frame(const uint8_t key[16], int gcm, unsigned long long sid,
                       unsigned char *body, size_t bn, unsigned long long mid, vd3c_buf *out);
/* Checks and decrypts a transform message in place: plaintext length with
 * *body_out = tf + 52, or -1. */
long long vd3c_decrypt_frame(unsigned char *tf, size_t n, const uint8_t key[16], int gcm,
                             unsigned long long sid, unsigned long long *mid_out,
                             unsigned char **body_out, size_t *bn_out);
/* The same for any cipher (VD3C_CIPHER_CCM, _GCM, _CCM256, _GCM256) with a
 * key of klen bytes, which must be the cipher's key length
 * (vd3c_cipher_key_len); -1 otherwise, nothing appended or decrypted. */
int vd3c_encrypt_frame_cipher(int cipher, const uint8_t *key, size_t klen,
                              unsigned long long sid, unsigned char *body, size_t bn,
                              vd3c_buf *out);
long long vd3c_decrypt_frame_cipher(unsigned char *tf, size_t n, int cipher, const uint8_t *key,
                                    size_t klen, unsigned long long sid,
                                    unsigned char **body_out, size_t *bn_out);
/* Where the data of a sealed READ response may be decrypted to: dest(ctx,
 * mid, len) returns a buffer of len bytes for the data of the successful
 * READ response with MessageId mid (as the decrypted header says), or NULL
 * to leave it in the frame. */
typedef struct vd3c_read_sink {
    unsigned char *(*dest)(void *ctx, unsigned long long mid, size_t len);
    void *ctx;
} vd3c_read_sink;
/* vd3c_decrypt_frame_cipher with a sink: an AES-GCM message holding one
 * successful READ response (no compound) whose data starts 16-byte aligned
 * and either ends the message or is a whole number of blocks has its data
 * decrypted straight into the buffer sink->dest gives (*data_at is then that
 * buffer, else NULL); the rest decrypts in place as before. The tag covers
 * the whole message: on a mismatch -1, and both the frame and the sink's
 * buffer (len bytes) are wiped. sink may be NULL. */
long long vd3c_decrypt_frame_sink(unsigned char *tf, size_t n, int cipher, const uint8_t *key,
                                  size_t klen, unsigned long long sid,
                                  const vd3c_read_sink *sink, unsigned char **body_out,
                                  size_t *bn_out, unsigned char **data_at);
/* Bytes of a share's comment kept (a longer one, or one that is not valid
 * UTF-16, is kept as ""). */
#define VD3C_SHARE_COMMENT_MAX 256
/* Parses a NetrShareEnumAll level-1 answer (vd3c_wire/srvsvc.cpp): d[0..n)
 * is the 24-byte DCE/RPC response header and the joined stub data. Every
 * share name that is valid UTF-16 of 1 to 80 bytes of UTF-8 goes to keep,
 * in the server's order. 0, or -2 with the message set (names handed to
 * keep before the failure stay handed). */
int vd3c_srvsvc_parse_level1(const unsigned char *d, size_t n,
                             void (*keep)(void *ctx, const char *name, unsigned type,
                                          const char *comment),
                             void *ctx);
/* Compounded messages (MS-SMB2 2.2.1.2 NextCommand, 3.2.4.1.4, 3.3.5.2.7):
 * SMB2_FLAGS_RELATED_OPERATIONS, and the FileId a related request names to
 * take the one of the request before it. */
#define VD3C_FLAG_RELATED 0x00000004u
#define VD3C_FILEID_RELATED 0xFFFFFFFFFFFFFFFFull
/* The most messages one compound may hold (a bound on what a peer sends). */
#define VD3C_CHAIN_MAX 16

/* One message of a chain: [off, off + len) of the frame, padding included
 * for every message but the last (the range its signature covers). */
typedef struct vd3c_seg {
    size_t off;
    size_t len;
} vd3c_seg;

/* Splits a chain of SMB2 messages p[0..n) at its NextCommand offsets into
 * segs (at most max): each message starts with a whole 64-byte SMB2
 * header, each NextCommand is a multiple of 8, at least a header long and
 * within the frame, and the chain holds at most max messages. A frame with
 * NextCommand 0 is a chain of one. Returns the number of messages, or -1
 * with a sentence naming the offset that failed in why (when given, at
 * least 128 bytes). */
int vd3c_chain_split(const unsigned char *p, size_t n, vd3c_seg *segs, int max, char *why,
                     size_t why_len);

/* CREATE contexts (vd3c_wire/create_ctx.cpp, MS-SMB2 2.2.13.2, 2.2.14.2). */
#define VD3C_LEASE_READ 0x01u   /* SMB2_LEASE_READ_CACHING */
#define VD3C_LEASE_HANDLE 0x02u /* SMB2_LEASE_HANDLE_CACHING */
#define VD3C_LEASE_WRITE 0x04u  /* SMB2_LEASE_WRITE_CACHING */
#define VD3C_OPLOCK_LEASE 0xFFu /* RequestedOplockLevel SMB2_OPLOCK_LEVEL_LEASE */
#define VD3C_GLOBAL_CAP_LEASING 0x00000002u
/* SMB2_NOTIFY_BREAK_LEASE_FLAG_ACK_REQUIRED (2.2.23.2). */
#define VD3C_BREAK_ACK_REQUIRED 0x00000001u
/* The most contexts a response chain may hold (a bound on what a peer
 * sends; a CREATE of this client asks for three). */
#define VD3C_CC_MAX 16

/* What a CREATE request asks for in its contexts. */
typedef struct vd3c_cc_req {
    int lease;              /* 0 none, 1 RqLs V1 (2.1), 2 RqLs V2 (3.x) */
    uint8_t lease_key[16];
    unsigned lease_state;   /* VD3C_LEASE_* */
    int dh2q;               /* ask for a durable handle (v2) */
    unsigned dh_timeout_ms; /* 0: the server's default */
    int dh2c;               /* reclaim the durable open fid (takes over dh2q) */
    unsigned long long fid[2];
    uint8_t create_guid[16];
    int qfid;               /* ask for the on-disk file id */
} vd3c_cc_req;

/* What a CREATE response's contexts gave. */
typedef struct vd3c_cc_rsp {
    int have_lease;
    int lease_v2;
    uint8_t lease_key[16];
    unsigned lease_state;
    unsigned lease_flags;
    unsigned lease_epoch;
    int have_dh2q;
    unsigned dh_timeout_ms;
    unsigned dh_flags;
    int have_qfid;
    unsigned long long disk_file_id;
    unsigned long long volume_id;
    int n_unknown;          /* contexts of other names, ignored */
} vd3c_cc_rsp;

/* Appends the contexts q asks for to b as one chain (its first context at
 * b->n, which the caller has put on an 8-byte boundary of the message):
 * DH2C or DH2Q, RqLs, QFid. Returns how many were written (0: none, b
 * unchanged); b->oom tells a failure. */
int vd3c_cc_build(vd3c_buf *b, const vd3c_cc_req *q);
/* Reads the chain at frame[off, off + len) (offsets from the start of the
 * SMB2 header, as CreateContextsOffset gives them) into *o. off and len
 * both 0: no contexts, 0. A chain that leaves the frame, is misaligned, has
 * more than VD3C_CC_MAX contexts, a name or data outside its context, or a
 * known context of the wrong size is malformed: -1 with *o zeroed and a
 * sentence naming the offset in why (when given). Unknown names are
 * counted and skipped. */
int vd3c_cc_parse(const unsigned char *frame, size_t flen, size_t off, size_t len,
                  vd3c_cc_rsp *o, char *why, size_t why_len);

/* A lease break notification (2.2.23.2). */
typedef struct vd3c_lease_break {
    unsigned epoch;
    unsigned flags;
    uint8_t lease_key[16];
    unsigned cur_state;
    unsigned new_state;
} vd3c_lease_break;
/* Reads the 44-byte notification body: 0, or -1 when it is short or its
 * StructureSize is not 44. */
int vd3c_lease_break_parse(const unsigned char *body, size_t n, vd3c_lease_break *o);
/* The 36-byte Lease Break Acknowledgment body (2.2.24.2) for key in state. */
void vd3c_lease_ack_body(unsigned char out[36], const uint8_t key[16], unsigned state);

/* Extends the hash with one complete SMB2 message (H(0), 64 zero bytes,
 * while known is 0); sets known and active. */
void vd3c_preauth_update(vd3c_preauth *pa, const unsigned char *p, size_t n);


/* ===================================================================== */
/* DFS referrals (MS-DFSC 2.2.2, 2.2.4, 2.2.5; vd3c_wire/dfs.cpp)        */
/* ===================================================================== */

/* FSCTL_DFS_GET_REFERRALS (MS-SMB2 2.2.31, MS-FSCC 2.3). */
#define VD3C_FSCTL_DFS_GET_REFERRALS 0x00060194u
/* The most targets a referral keeps, the longest path of one (UTF-8 bytes
 * with the NUL) and the most entries a response may hold at all. */
#define VD3C_DFS_MAX_TARGETS 8
#define VD3C_DFS_PATH_MAX 1024
#define VD3C_DFS_MAX_ENTRIES 64

/* One referral (RESP_GET_DFS_REFERRAL): the DFS path the entries name
 * ("\server\share\link" as the server wrote it), how many UTF-16 code
 * units of the request it covers, whether the targets are root targets
 * (ServerType 1) or link targets, the time to live in seconds (the
 * smallest of the entries') and the targets ("\server\share[\path]") in
 * the server's order. */
typedef struct vd3c_dfs_referral {
    char dfs_path[VD3C_DFS_PATH_MAX];
    unsigned path_consumed;
    unsigned header_flags;
    int root;
    unsigned ttl;
    int version;
    int n;
    char target[VD3C_DFS_MAX_TARGETS][VD3C_DFS_PATH_MAX];
} vd3c_dfs_referral;

/* REQ_GET_DFS_REFERRAL for path (UTF-8, "\\server\\share\\..."):
 * MaxReferralLevel 4 and the NUL-terminated UTF-16 name into out (cap
 * bytes). The bytes written, or -1 when the path is not UTF-8 or does not
 * fit. */
int vd3c_dfs_request(const char *path, unsigned char *out, size_t cap);
/* Parses a RESP_GET_DFS_REFERRAL of n bytes into r: V2, V3 and V4 entries
 * (not name lists), every count, offset and string checked against the
 * buffer, at most VD3C_DFS_MAX_ENTRIES entries of which the first
 * VD3C_DFS_MAX_TARGETS are kept. 0, or -1 with why (cap bytes) saying what
 * is wrong. */
int vd3c_dfs_parse(const unsigned char *p, size_t n, vd3c_dfs_referral *r, char *why, size_t cap);

#ifdef __cplusplus
}
#endif

#endif
