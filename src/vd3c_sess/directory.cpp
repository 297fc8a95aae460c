/*
 * QUERY_DIRECTORY: lists one directory completely into the listing document
 * {"items":[...]} kept in the session's listing record.
 *
 * Entries are FileIdBothDirectoryInformation records (MS-FSCC 2.4.17). The
 * first "." and ".." are the folder and its parent and are skipped; hidden
 * entries (a hidden name, or FILE_ATTRIBUTE_HIDDEN: Samba's "hide files",
 * Windows' desktop.ini and Thumbs.db) are counted but not listed (unless
 * asked for); a name that is not
 * valid UTF-16, holds a NUL, "/" or "\", or repeats "." or ".." is left out
 * and counted as a bad entry, so that no item's path can name another file.
 *
 * A name longer than 255 UTF-16 code units is a bad entry too: MS-FSCC
 * 2.1.5.2 allows no longer file name component, and no Windows or Samba
 * file system stores one.
 *
 * At most VD3C_LIST_MAX_ITEMS items are listed, and the document never grows
 * past VD3C_LIST_MAX_DOC bytes (its closing members included): an item that
 * would not fit is not listed, and nothing after it is. Past either cap the
 * listing goes on counting what it leaves out, so the document can say how
 * much is missing. Every entry the server sends counts toward
 * VD3C_LIST_MAX_SEEN, every request toward VD3C_LIST_MAX_REQUESTS, and no
 * request is sent once the listing has run VD3C_LIST_TIME_MULT times the
 * session's time-out: a server that never reports the end (with entries that
 * are never listed, or one entry a reply just inside the time-out, say)
 * fails the listing with -2 before a cap is reached, and ends it as cut,
 * count unknown, after.
 *
 * Round trips (MS-SMB2 3.2.4.1.4, 3.2.4.1.5): the OPEN goes in one compound
 * with the first QUERY_DIRECTORY requests, related to it (FileId
 * 0xFFFFFFFFFFFFFFFF), so a small folder is listed, end included, in one
 * round trip; then each round trip is a related chain of up to kChainQd
 * QUERY_DIRECTORY requests on the handle. Each asks for as much as the
 * server allows (MaxTransactSize, at most kMaxOut) with the credit charge
 * of its size, and asks for credits enough that the next chain can be as
 * large. Two requests on one handle continue from the server's one cursor,
 * so they are only in flight together inside a related chain, which the
 * server runs in order (MS-SMB2 3.3.5.2.7.2); requests sent separately
 * could be run in either order (3.3.5.18 says nothing of order) and their
 * entries would be listed out of order or lost. The CLOSE goes alone once
 * the end is known.
 *
 * Memory: the document is grown to at most its bound (never doubled past
 * it); one item is built in a scratch buffer of a few KiB before it is
 * copied in; one chain's replies are held at a time (at most kChainQd
 * replies of kMaxOut bytes, within one frame), and a reply may carry no
 * more than the output its request asked for.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "vdsmb3c_internal.h"
#include "compound.h"
#include "vd3c_util/alloc.h"

namespace {

constexpr unsigned kInfoClass = 37; /* FileIdBothDirectoryInformation */
constexpr unsigned kUnit = 65536; /* bytes a credit pays for (MS-SMB2 3.2.4.1.5) */
/* The largest OutputBufferLength asked; kChainQd of them and their
 * headers fit one reply frame (VD3C_MAX_FRAME). */
constexpr unsigned kMaxOut = 1u << 20;
constexpr int kChainQd = 3;
/* Requests of the compound that opens the folder: the CREATE and this
 * many QUERY_DIRECTORY requests (two: a small folder's entries and its
 * STATUS_NO_MORE_FILES in one round trip). */
constexpr int kFirstQd = 2;
/* Credits the listing keeps asking for until it holds them: a whole chain
 * of the largest requests. */
constexpr unsigned long long kCreditTarget = 1 + kChainQd * (kMaxOut / kUnit) + 16;
static_assert(kChainQd * (kMaxOut + 256ull) + 1024 <= VD3C_MAX_FRAME,
              "a chain's replies must fit one frame");
constexpr size_t kEntryFixed = 104;
constexpr int kMaxItems = VD3C_LIST_MAX_ITEMS;
constexpr long long kMaxSeen = VD3C_LIST_MAX_SEEN;
constexpr long long kMaxRequests = VD3C_LIST_MAX_REQUESTS;
constexpr unsigned kAttrDirectory = 0x00000010u;
constexpr unsigned kAttrHidden = 0x00000002u; /* MS-FSCC 2.6 FILE_ATTRIBUTE_HIDDEN */
constexpr unsigned kMaxNameUnits = 255; /* MS-FSCC 2.1.5.2 */
/* Room kept for the closing members: "],"truncated":true,"not_listed":N,
 * "bad_entries":N}" and the NUL need at most 80 bytes. */
constexpr size_t kTailRoom = 128;

std::atomic<size_t> g_doc_max{VD3C_LIST_MAX_DOC};
std::atomic<int> g_one_by_one{0};

struct qd_state {
    char share[81];
    char path[VD3C_PATH_CAP];
    /* The folder's path as the items name it: path, or the path the caller
     * asked for when a DFS referral led the CREATE elsewhere. */
    const char *shown;
    vd3c_buf names;
    vd3c_buf item;        /* one item, built before it goes into names */
    vd3c_buf ents;        /* the listed items as vd3c_list_entry records */
    vd3c_buf strs;        /* their names and paths, each NUL-terminated */
    size_t doc_max;
    int doc_full;         /* an item did not fit: nothing more is listed */
    int n;
    int n_hidden;
    int n_bad;
    int with_hidden;
    int dots_seen;        /* bit 0: ".", bit 1: ".." */
    long long seen;       /* every entry, listed or not */
    long long not_listed; /* listable entries past the cap */
    unsigned long long fid[2];
    unsigned tid;
    int done;
    int opened;            /* the CREATE succeeded: fid is to be closed */
    int stop;              /* a status ended the listing */
    int grow;              /* a reply came at least half full: a large folder */
    long long qd_requests; /* QUERY_DIRECTORY requests sent */
    long long round_trips; /* exchanges (a compound counts one) */
};

/* Grows the document to hold need bytes, doubling but never past the bound
 * (the NUL included), so that a listing near the bound costs the bound, not
 * twice it. 0, or -1 with b->oom set. */
int doc_room(vd3c_buf *b, size_t need, size_t max)
{
    if (b->oom)
        return -1;
    if (b->cap >= need)
        return 0;
    size_t cap = b->cap > max / 2 ? max : b->cap * 2;
    if (cap < need)
        cap = need;
    char *p = (char *)vd3c_realloc(b->p, cap);
    if (!p) {
        b->oom = 1;
        return -1;
    }
    b->p = p;
    b->cap = cap;
    return 0;
}

/* Writes one item of the listing document into b. */
void item_text(vd3c_buf *b, const qd_state *q, const char *name, int is_dir, long long size,
               long long mtime, int hidden)
{
    vd3c_buf_byte(b, '{');
    vd3c_json_put(b, "name", name);
    vd3c_buf_byte(b, ',');
    char path[VD3C_PATH_CAP + 3 * VD3C_NAME_UNITS + 2];
    if (q->shown[0])
        snprintf(path, sizeof path, "%s/%s", q->shown, name);
    else
        snprintf(path, sizeof path, "%s", name);
    vd3c_json_put(b, "path", path);
    vd3c_buf_printf(b, ",\"folder\":%s,\"size\":%lld,\"mtime_ms\":%lld,\"hidden\":%s}",
                    is_dir ? "true" : "false", is_dir ? -1ll : size, mtime,
                    hidden ? "true" : "false");
}

/* Appends one item when it fits the document's bound: 1 listed, 0 not (the
 * document is full from then on). */
/* The item's record and strings, after its text was taken: 0, or -1 with
 * the document marked out of memory. */
int put_record(qd_state *q, const char *name, int is_dir, long long size, long long mtime,
               long long ctime, unsigned attr, int hidden)
{
    vd3c_list_entry e = {};
    e.name_off = q->strs.n;
    vd3c_buf_put(&q->strs, name, strlen(name) + 1);
    e.path_off = q->strs.n;
    if (q->shown[0]) {
        vd3c_buf_put(&q->strs, q->shown, strlen(q->shown));
        vd3c_buf_byte(&q->strs, '/');
    }
    vd3c_buf_put(&q->strs, name, strlen(name) + 1);
    e.size = is_dir ? -1 : size;
    e.mtime_ms = mtime;
    e.ctime_ms = ctime;
    e.attributes = attr;
    e.folder = is_dir;
    e.hidden = hidden;
    vd3c_buf_put(&q->ents, &e, sizeof e);
    if (q->strs.oom || q->ents.oom) {
        q->names.oom = 1;
        return -1;
    }
    return 0;
}

int put_item(qd_state *q, const char *name, int is_dir, long long size, long long mtime,
             long long ctime, unsigned attr, int hidden)
{
    vd3c_buf *it = &q->item;
    it->n = 0;
    if (q->n > 0)
        vd3c_buf_byte(it, ',');
    item_text(it, q, name, is_dir, size, mtime, hidden);
    if (it->oom) {
        q->names.oom = 1;
        return 0;
    }
    vd3c_buf *b = &q->names;
    if (it->n > q->doc_max || b->n + kTailRoom > q->doc_max - it->n) {
        q->doc_full = 1;
        return 0;
    }
    if (doc_room(b, b->n + it->n + kTailRoom, q->doc_max) != 0)
        return 0;
    vd3c_buf_put(b, it->p, it->n);
    return put_record(q, name, is_dir, size, mtime, ctime, attr, hidden) == 0 ? 1 : 0;
}

/* A name no real file system gives a directory entry: a separator inside
 * it would make the item's path name a different file. */
bool bad_name(const char *name) { return strchr(name, '/') || strchr(name, '\\'); }

/* Sorts one entry into listed, hidden, skipped or bad. */
void take_entry(qd_state *q, bool named, const char *name, int is_dir, long long size,
                long long mtime, long long ctime, unsigned attr)
{
    const int attr_hidden = (attr & kAttrHidden) ? 1 : 0;
    int dot = !named ? 0 : strcmp(name, ".") == 0 ? 1 : strcmp(name, "..") == 0 ? 2 : 0;
    if (!named || bad_name(name) || (dot && (q->dots_seen & dot))) {
        q->n_bad++;
        return;
    }
    if (dot) {
        q->dots_seen |= dot;
        return;
    }
    int hidden = vd3c_hidden_name(name) || attr_hidden;
    if (hidden)
        q->n_hidden++;
    if (hidden && !q->with_hidden)
        return;
    if (q->n < kMaxItems && !q->doc_full && put_item(q, name, is_dir, size, mtime, ctime, attr, hidden))
        q->n++;
    else
        q->not_listed++;
}

/* Walks one reply buffer of entries; returns the number of entries seen.
 * Stops early once the listing has seen kMaxSeen entries. */
int parse_entries(qd_state *q, const unsigned char *p, size_t n)
{
    vd3c_trace("[qd_parse] enter n=%zu cls=%d\n", n, (int)kInfoClass);
    int count = 0;
    size_t off = 0;
    if (n < 12)
        return 0;
    for (;;) {
        /* The fixed part must be present before any field of it is read. */
        if (off > n || kEntryFixed > n - off) {
            vd3c_trace("[qd_parse] entry past end off=%zu fixed=%u nlen=%u n=%zu\n", off,
                       (unsigned)kEntryFixed, 0u, n);
            break;
        }
        const unsigned char *e = p + off;
        unsigned next = vd3c_r32(e);
        unsigned nlen = vd3c_r32(e + 60);
        unsigned long long eof = vd3c_r64(e + 40);
        unsigned long long wt = vd3c_r64(e + 24);
        unsigned long long ct = vd3c_r64(e + 8); /* CreationTime */
        unsigned attr = vd3c_r32(e + 56);
        if (nlen == 0) {
            vd3c_trace("[qd_parse] nlen=0 at off=%zu\n", off);
            break;
        }
        if (nlen > n - off - kEntryFixed) {
            vd3c_trace("[qd_parse] entry past end off=%zu fixed=%u nlen=%u n=%zu\n", off,
                       (unsigned)kEntryFixed, nlen, n);
            break;
        }
        if (q->seen >= kMaxSeen)
            break;
        q->seen++;
        /* 255 units are at most 765 bytes of UTF-8 (3 a unit, 4 a pair). */
        char name[3 * kMaxNameUnits + 1];
        /* Not valid UTF-16, a NUL inside, or too long: no usable name. */
        bool named = nlen <= 2 * kMaxNameUnits &&
                     vd3c_utf16_to_utf8(e + kEntryFixed, nlen, name, (int)sizeof name) >= 0;
        if (!named)
            name[0] = 0;
        int is_dir = (attr & kAttrDirectory) ? 1 : 0;
        vd3c_trace("[qd_feed] '%s' dir=%d size=%lld\n", name, is_dir, (long long)eof);
        take_entry(q, named, name, is_dir, (long long)eof, vd3c_filetime_to_ms(wt),
                   vd3c_filetime_to_ms(ct), attr);
        count++;
        if (next == 0 || next < kEntryFixed + nlen)
            break;
        if (next > n - off)
            break;
        off += next;
        if (n - off < 12)
            break;
    }
    vd3c_trace("[qd_parse] done count=%d off=%zu n=%zu\n", count, off, n);
    return count;
}

int build_query(vd3c_buf *b, const unsigned long long fid[2], int restart, unsigned out_len)
{
    uint8_t star[4];
    int slen = 0;
    if (vd3c_utf8_to_utf16le("*", star, (int)sizeof star, &slen) != 0)
        return VD3C_ENOMEM;
    vd3c_w16(b, 33);
    vd3c_buf_byte(b, (int)kInfoClass);
    vd3c_buf_byte(b, restart ? 0x01 : 0x00);
    vd3c_w32(b, 0);                    /* FileIndex */
    vd3c_w64(b, fid[0]);
    vd3c_w64(b, fid[1]);
    vd3c_w16(b, VD3C_HDR_LEN + 32);    /* FileNameOffset */
    vd3c_w16(b, (unsigned)slen);
    vd3c_w32(b, out_len);
    vd3c_buf_put(b, star, (size_t)slen);
    return b->oom ? VD3C_ENOMEM : 0;
}

/* Takes one QUERY_DIRECTORY reply: its entries, or the end of the folder
 * (q->done), or a status that ends the listing (q->stop, with the code it
 * maps to). 0 or a negative code. */
int take_qd(qd_state *q, const vd3c_reply &r, unsigned out_len, int *first)
{
    if (r.status == VD3C_ST_NO_MORE_FILES) {
        q->done = 1;
        return 0;
    }
    if (r.status != 0) {
        q->stop = 1;
        int rc = vd3c_st_map(r.status, VD3C_EPROTO);
        vd3c_set_error("QUERY_DIRECTORY: %s (0x%08x)", vd3c_ntstatus_name(r.status), r.status);
        return rc;
    }
    if (r.body_len <= 8)
        return vd3c_fail(VD3C_EPROTO, "QUERY_DIRECTORY reply too short");
    unsigned ooff = vd3c_r16(r.body + 2);
    unsigned olen = vd3c_r32(r.body + 4);
    if (olen == 0) {
        q->done = 1;
        return 0;
    }
    if (ooff == 0 || ooff > r.frame_len || olen > r.frame_len - ooff)
        return vd3c_fail(VD3C_EPROTO, "QUERY_DIRECTORY data lies outside the frame");
    /* MS-SMB2 3.3.5.18: no more than the OutputBufferLength asked for. */
    if (olen > out_len)
        return vd3c_fail(VD3C_EPROTO,
                         "QUERY_DIRECTORY: the server sent %u bytes of entries, more than "
                         "the %u asked for",
                         olen, out_len);
    vd3c_trace("[qd] %u bytes of entries for %u asked\n", olen, out_len);
    if (olen >= out_len / 2)
        q->grow = 1;
    int seen = parse_entries(q, r.frame + ooff, olen);
    if (q->names.oom)
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    if (seen == 0 && !*first) {
        q->done = 1;
        return 0;
    }
    *first = 0;
    return 0;
}

/* How many QUERY_DIRECTORY requests the next round trip sends (0: the
 * folder is opened alone first) and the OutputBufferLength of each. */
struct chain_plan {
    int k;
    unsigned out_len;
};

chain_plan plan_chain(vd3c_session *ses, bool opening, long long room)
{
    const bool one = g_one_by_one.load(std::memory_order_relaxed) != 0;
    if (one)
        return {opening ? 0 : 1, kUnit};
    int want = opening ? kFirstQd : kChainQd;
    if (room < want)
        want = room < 1 ? 1 : (int)room;
    /* Every SMB2 server takes 64 KiB (MS-SMB2 3.3.5.18 checks against
     * MaxTransactSize, which is never below it); without large MTU a
     * request is charged one credit and may ask no more. */
    unsigned long long max_len = ses->conn.max_transact < kMaxOut ? ses->conn.max_transact : kMaxOut;
    if (max_len < kUnit || !ses->conn.large_mtu)
        max_len = kUnit;
    unsigned long long free = vd3c_credits_free(ses);
    unsigned long long avail = free > (opening ? 1u : 0u) ? free - (opening ? 1u : 0u) : 0;
    if (avail < 1)
        return {opening ? 0 : 1, kUnit};
    int k = want;
    while (k > 1 && avail < (unsigned long long)k)
        k--;
    unsigned long long per = max_len / kUnit;
    if (ses->conn.large_mtu && avail / (unsigned)k < per)
        per = avail / (unsigned)k;
    return {k, (unsigned)((per ? per : 1) * kUnit)};
}

/* Opens the folder on its own (no credit to spare for a compound). */
int open_alone(vd3c_session *ses, qd_state *q)
{
    int rc = vd3c_create_file(ses, q->tid, q->path, 1, q->fid, NULL, NULL, "OPEN DIR");
    if (rc == 0)
        q->opened = 1;
    return rc;
}

/* One round trip: the CREATE (when opening) and pl.k QUERY_DIRECTORY
 * requests as one related chain, and the replies taken in order. */
int run_chain(vd3c_session *ses, qd_state *q, const chain_plan &pl, bool opening, int *first)
{
    static const unsigned long long kRelated[2] = {VD3C_FILEID_RELATED, VD3C_FILEID_RELATED};
    vd3c_cpart parts[1 + kChainQd];
    vd3c_buf bodies[1 + kChainQd];
    memset(parts, 0, sizeof parts);
    memset(bodies, 0, sizeof bodies);
    int n = 0, rc = 0;
    if (opening) {
        rc = vd3c_create_request_on(ses, q->tid, &bodies[0], q->path, 1);
        parts[n++].cmd = SMB2_CREATE;
    }
    for (int i = 0; rc == 0 && i < pl.k; i++, n++) {
        const bool rel = opening || i > 0;
        /* The first request of the listing restarts the scan. */
        if (build_query(&bodies[n], rel ? kRelated : q->fid, q->qd_requests == pl.k && i == 0,
                        pl.out_len) != 0)
            rc = vd3c_fail(VD3C_ENOMEM, "out of memory");
        parts[n].cmd = SMB2_QUERY_DIRECTORY;
        parts[n].related = n > 0;
    }
    const bool one = g_one_by_one.load(std::memory_order_relaxed) != 0;
    vd3c_reply single;
    if (rc == 0) {
        for (int i = 0; i < n; i++) {
            parts[i].body = (const unsigned char *)bodies[i].p;
            parts[i].blen = bodies[i].n;
        }
        /* A folder that fills its replies asks for credits enough that the
         * next chain is as large as a chain may be (MS-SMB2 3.2.4.1.2
         * CreditRequest); a small one leaves the window as it found it. */
        unsigned long long free = vd3c_credits_free(ses);
        if (q->grow && free < kCreditTarget) {
            unsigned long long extra = kCreditTarget - free;
            parts[n - 1].credit_request =
                vd3c_compound_cost(ses, &parts[n - 1], 1) + (unsigned)(extra > 256 ? 256 : extra);
        }
        if (one && !opening)
            rc = vd3c_frame_keep(ses, parts[0].body, parts[0].blen, SMB2_QUERY_DIRECTORY, q->tid,
                                 ses->s.session_id, 1, &single);
        else
            rc = vd3c_compound_run(ses, q->tid, parts, n);
    }
    int i = 0;
    if (rc == 0 && opening) {
        rc = vd3c_create_reply(&parts[0].r, "OPEN DIR", q->fid, NULL, NULL);
        if (rc == 0)
            q->opened = 1;
        else /* the CREATE's status, not the chained requests' (a DFS referral keys on it) */
            ses->s.last_ntstatus = parts[0].r.status;
        i = 1;
    }
    for (; rc == 0 && i < n && !q->done && !q->stop; i++) {
        /* A bound reached inside the chain ends it; the listing's bounds
         * then speak as after a lone request. */
        if (i > (opening ? 1 : 0) && q->seen >= kMaxSeen)
            break;
        rc = take_qd(q, one && !opening ? single : parts[i].r, pl.out_len, first);
    }
    vd3c_compound_free(parts, n);
    for (int j = 0; j < n; j++)
        vd3c_buf_free(&bodies[j]);
    return rc;
}

/* Closes the directory, ignoring the result but keeping the caller's message. */
void close_dir(vd3c_session *ses, const qd_state *q)
{
    char keep[512];
    snprintf(keep, sizeof keep, "%s", vd3c_error());
    (void)vd3c_do_close(ses, q->tid, q->fid);
    vd3c_set_error("%s", keep);
}

} /* namespace */

extern "C" {

int vd3c_hidden_name(const char *name)
{
    if (!name || !name[0])
        return 0;
    return (name[0] == '$' || name[0] == '.' || name[0] == '@') ? 1 : 0;
}

void vd3c_json_put(vd3c_buf *b, const char *key, const char *value)
{
    vd3c_buf_byte(b, '"');
    vd3c_buf_str(b, key ? key : "");
    vd3c_buf_str(b, "\":\"");
    const unsigned char *v = (const unsigned char *)(value ? value : "");
    for (; *v; v++) {
        unsigned c = *v;
        switch (c) {
        case '\t': vd3c_buf_str(b, "\\t"); break;
        case '\n': vd3c_buf_str(b, "\\n"); break;
        case '\r': vd3c_buf_str(b, "\\r"); break;
        case '"': vd3c_buf_str(b, "\\\""); break;
        case '\\': vd3c_buf_str(b, "\\\\"); break;
        default:
            if (c < 0x20)
                vd3c_buf_printf(b, "\\u%04x", c);
            else
                vd3c_buf_byte(b, (int)c);
        }
    }
    vd3c_buf_byte(b, '"');
}

void vd3c_list_doc_max_for_tests(size_t bytes)
{
    g_doc_max.store(bytes >= 2 * kTailRoom ? bytes : (size_t)VD3C_LIST_MAX_DOC,
                    std::memory_order_relaxed);
}

void vd3c_list_one_by_one_for_tests(int on)
{
    g_one_by_one.store(on ? 1 : 0, std::memory_order_relaxed);
}

void vd3c_list_clear(vd3c_list *l)
{
    free(l->json);
    free(l->ix);
    free(l->ents);
    free(l->strs);
    memset(l, 0, sizeof *l);
}

int vd3c_query_directory_more(vd3c_session *ses, const char *share, const char *path, unsigned tid,
                              unsigned long long *fid, int *done)
{
    int rc = vd3c_query_directory_list(ses, share, path, tid, 0, done);
    if (rc == 0 && fid)
        *fid = 0; /* the directory is closed */
    return rc;
}

int vd3c_query_directory_list(vd3c_session *ses, const char *share, const char *path, unsigned tid,
                              int with_hidden, int *done)
{
    return vd3c_query_directory_list_as(ses, share, path, NULL, tid, with_hidden, done);
}

int vd3c_query_directory_list_as(vd3c_session *ses, const char *share, const char *path,
                                 const char *shown, unsigned tid, int with_hidden, int *done)
{
    qd_state q;
    memset(&q, 0, sizeof q);
    snprintf(q.share, sizeof q.share, "%.80s", share ? share : "");
    if (path && strlen(path) >= (size_t)VD3C_PATH_CAP)
        return vd3c_fail(VD3C_EINVAL, "path longer than %d bytes", VD3C_PATH_CAP - 1);
    if (shown && strlen(shown) >= (size_t)VD3C_PATH_CAP)
        return vd3c_fail(VD3C_EINVAL, "path longer than %d bytes", VD3C_PATH_CAP - 1);
    snprintf(q.path, sizeof q.path, "%s", path ? path : "");
    q.shown = shown ? shown : q.path;
    q.tid = tid;
    q.with_hidden = with_hidden ? 1 : 0;
    q.doc_max = g_doc_max.load(std::memory_order_relaxed);

    /* The time bound counts from the OPEN: the whole listing, whatever the
     * server's pace, ends within it and one more reply's wait. */
    const long long t0 = vd3c_now_ms();
    const long long time_max = (long long)VD3C_LIST_TIME_MULT * ses->set.timeout_ms;
    vd3c_buf_str(&q.names, "{\"items\":[");
    int rc = 0;

    int first = 1;
    int bounded = 0; /* a bound ended the listing past the cap */
    int opened = 0;
    for (long long requests = 0;;) {
        const bool late = time_max > 0 && vd3c_now_ms() - t0 >= time_max;
        if (opened && (requests >= kMaxRequests || q.seen >= kMaxSeen || late)) {
            if (q.n >= kMaxItems || q.doc_full) {
                bounded = 1;
                break;
            }
            if (requests >= kMaxRequests)
                rc = vd3c_fail(VD3C_EPROTO,
                               "QUERY_DIRECTORY: the server did not end the folder's listing "
                               "within %lld requests",
                               kMaxRequests);
            else if (q.seen >= kMaxSeen)
                rc = vd3c_fail(VD3C_EPROTO,
                               "QUERY_DIRECTORY: the server sent more than %lld entries for "
                               "one folder",
                               kMaxSeen);
            else
                rc = vd3c_fail(VD3C_EPROTO,
                               "QUERY_DIRECTORY: the server did not end the folder's listing "
                               "within %lld ms (%d times the time-out)",
                               time_max, (int)VD3C_LIST_TIME_MULT);
            break;
        }
        long long room = kMaxRequests - requests;
        chain_plan pl = plan_chain(ses, !opened, room);
        q.qd_requests += pl.k;
        q.round_trips++;
        requests += pl.k;
        rc = pl.k == 0 ? open_alone(ses, &q) : run_chain(ses, &q, pl, !opened, &first);
        if (rc != 0 || q.done || q.stop)
            break;
        opened = 1;
    }
    ses->s.list.qd_requests = q.qd_requests;
    ses->s.list.round_trips = q.round_trips;
    if (rc != 0 && !q.opened) {
        vd3c_buf_free(&q.names);
        vd3c_buf_free(&q.item);
        vd3c_buf_free(&q.ents);
        vd3c_buf_free(&q.strs);
        return rc;
    }

    close_dir(ses, &q);
    vd3c_buf_free(&q.item);
    if (rc != 0) {
        vd3c_buf_free(&q.names);
        vd3c_buf_free(&q.ents);
        vd3c_buf_free(&q.strs);
        return rc;
    }
    /* Cut listings say so; the count is known when the server reported the
     * end of the folder. kTailRoom was kept free for these members. */
    const bool cut = q.not_listed > 0 || bounded;
    if (cut) {
        vd3c_buf_str(&q.names, "],\"truncated\":true");
        if (!bounded)
            vd3c_buf_printf(&q.names, ",\"not_listed\":%lld", q.not_listed);
    } else {
        vd3c_buf_str(&q.names, "]");
    }
    if (q.n_bad > 0)
        vd3c_buf_printf(&q.names, ",\"bad_entries\":%d", q.n_bad);
    vd3c_buf_str(&q.names, "}");
    if (q.names.oom) {
        /* A listing cut short would look complete to the host. */
        vd3c_buf_free(&q.names);
        vd3c_buf_free(&q.ents);
        vd3c_buf_free(&q.strs);
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    }

    char keep_share[81], keep_path[VD3C_PATH_CAP];
    memcpy(keep_share, ses->s.list.share, sizeof keep_share);
    memcpy(keep_path, ses->s.list.path, sizeof keep_path);
    vd3c_list_clear(&ses->s.list);
    memcpy(ses->s.list.share, keep_share, sizeof keep_share);
    memcpy(ses->s.list.path, keep_path, sizeof keep_path);
    ses->s.list.json = q.names.p; /* the buffer's text is NUL-terminated */
    ses->s.list.n_items = q.n;
    ses->s.list.ents = (vd3c_list_entry *)(void *)q.ents.p;
    ses->s.list.strs = q.strs.p;
    ses->s.list.n_hidden = q.n_hidden;
    ses->s.list.n_bad = q.n_bad;
    ses->s.list.truncated = cut ? 1 : 0;
    ses->s.list.not_listed = !cut ? 0 : bounded ? -1 : q.not_listed;
    ses->s.list.dir_fid = 0;
    ses->s.list.tree_idx = 0xFFFFFFFFu;
    for (int i = 0; i < VD3C_MAX_TREES; i++) {
        if (ses->s.trees[i].used && ses->s.trees[i].tid == tid) {
            ses->s.list.tree_idx = (uint32_t)i;
            break;
        }
    }
    ses->s.list.done = q.done;
    ses->s.list.qd_requests = q.qd_requests;
    ses->s.list.round_trips = q.round_trips;
    if (done)
        *done = q.done;
    return 0;
}

} /* extern "C" */
