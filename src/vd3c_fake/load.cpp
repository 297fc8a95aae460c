/*
 * Fake server: the tree document loader, the request counters and the fault
 * switches.
 *
 * The document describes shares (each with a tree of folders and files),
 * user accounts and initial fault switches. Loading replaces the whole
 * server: the previous tree, the accounts, the switches, the counters and the
 * connection state (session, handles, listings) are all released first.
 */
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <yyjson.h>

#include "fake.h"
#include "vd3c_util/alloc.h"

namespace vd3c_fake {

// Turns a JSON document into the in-memory server F: shares with their node trees, accounts and
// switches. The one connection being served lives in st; fk_enter swaps it with the copy saved in
// its vd3c_fake_conn when another connection takes its turn. One mutex guards this state, and the
// exported functions take it before calling the *_locked helpers. A load first releases the old
// server and raises the generation number, so that states saved under the old tree, whose handles
// point at freed nodes, are dropped rather than restored. Only then does it parse, build the new
// tree, wipe the passwords from the parsed text and mark the server loaded.
fserver F;
fst st;

namespace {

// A default mutex, not recursive: code that already holds it must call load_locked or
// fault_locked, not the exported functions, which would lock it again.
pthread_mutex_t g_fk_mu = PTHREAD_MUTEX_INITIALIZER;
/* Whose connection st holds (NULL: nobody's), and the tree generation:
 * a saved connection of an earlier tree is dropped, not restored. */
vd3c_fake_conn *g_owner;
// Starts at 1 so that a wiped connection, whose gen is 0, does not match the current tree.
unsigned g_gen = 1;

} // namespace

} // namespace vd3c_fake

/* One server-side connection, saved here while another's is in st. */
struct vd3c_fake_conn {
    // 1 while s holds a state to restore or free; 0 while the connection is live in st, or after
    // it was wiped.
    int valid;
    // The value of g_gen when s was saved or the connection was made.
    unsigned gen;
    vd3c_fake::fst s;
};

namespace vd3c_fake {

namespace {

/* Frees what a saved connection owns (its listing arrays) and wipes it. */
void saved_drop(vd3c_fake_conn *sv)
{
    // The lists are freed even when the generation is stale, since a load frees only those in st.
    // The wipe then clears valid, so a second call frees nothing.
    if (sv->valid)
        for (int i = 0; i < FK_MAX_HANDLES; i++)
            free(sv->s.handles[i].list);
    vd3c_wipe(sv, sizeof *sv);
}

/* Documents are trusted more than wire data, but still bounded: deeper
 * folders than this are dropped instead of recursing without limit. */
constexpr int k_max_depth = 128;
// Upper limit on the entries one "generate" member may create.
constexpr long long k_max_generate = 200000;

char *dup_n(const char *s, size_t n)
{
    // The extra byte holds a terminator that n does not count. Text may contain NULs, so callers
    // that need the true length keep n themselves.
    char *p = (char *)vd3c_malloc(n + 1);
    if (!p)
        return nullptr;
    if (n)
        memcpy(p, s, n);
    p[n] = 0;
    return p;
}

/* Copies a JSON string into a fixed array, cut to cap - 1 bytes (and at an
 * embedded NUL). */
void copy_cut(char *dst, size_t cap, yyjson_val *v)
{
    // A value that is not a string gives NULL here and ends as an empty dst. With cap 8, a 10-byte
    // string keeps its first 7 bytes; the cut is by bytes and may split a UTF-8 character.
    const char *s = yyjson_get_str(v);
    size_t n = s ? strnlen(s, yyjson_get_len(v)) : 0;
    if (n > cap - 1)
        n = cap - 1;
    if (n)
        memcpy(dst, s, n);
    dst[n] = 0;
}

/* Integer member as a signed 64-bit value (unsigned values above the signed
 * range are clamped); false when absent or not an integer. */
bool get_i64(yyjson_val *obj, const char *key, long long *out)
{
    // yyjson stores negative integers as sint and the others as uint, so both kinds are tried. A
    // real such as 5.0 is neither, and *out is then left untouched.
    yyjson_val *v = yyjson_obj_get(obj, key);
    if (yyjson_is_sint(v)) {
        *out = (long long)yyjson_get_sint(v);
        return true;
    }
    if (yyjson_is_uint(v)) {
        uint64_t u = yyjson_get_uint(v);
        *out = u > (uint64_t)LLONG_MAX ? LLONG_MAX : (long long)u;
        return true;
    }
    return false;
}

// Only a JSON true or false counts; a number such as 1 gives def.
bool get_bool(yyjson_val *obj, const char *key, bool def)
{
    yyjson_val *v = yyjson_obj_get(obj, key);
    return yyjson_is_bool(v) ? yyjson_get_bool(v) : def;
}

// Lists n in F.byid and gives it its identifier. F.next_id is zero after a load, so the first node
// gets 1001; handle_new draws on the same counter. If the array cannot grow, the old one stays
// valid and n is not listed.
bool registry_add(fnode *n)
{
    if (F.nbyid == F.capbyid) {
        size_t nc = F.capbyid ? F.capbyid * 2 : 256;
        fnode **p = (fnode **)vd3c_realloc(F.byid, nc * sizeof(*p));
        if (!p)
            return false;
        F.byid = p;
        F.capbyid = nc;
    }
    F.byid[F.nbyid++] = n;
    F.next_id++;
    n->fileid = 1000 + F.next_id;
    return true;
}

// Appends kid and hands its ownership to dir. On failure dir is unchanged and the caller must
// still free kid. Capacity goes 8, 16, 32 and so on, and the INT_MAX / 2 test keeps the doubling
// from overflowing.
bool kid_add(fnode *dir, fnode *kid)
{
    if (dir->nkids == dir->capkids) {
        if (dir->capkids > INT_MAX / 2)
            return false;
        int nc = dir->capkids ? dir->capkids * 2 : 8;
        fnode **p = (fnode **)vd3c_realloc(dir->kids, (size_t)nc * sizeof(*p));
        if (!p)
            return false;
        dir->kids = p;
        dir->capkids = nc;
    }
    dir->kids[dir->nkids++] = kid;
    kid->parent = dir;
    return true;
}

/* A fresh node with an identifier, or NULL (nothing allocated then). */
fnode *node_new(const char *name, size_t namelen, long long mtime)
{
    fnode *n = (fnode *)vd3c_calloc(1, sizeof(*n));
    if (!n)
        return nullptr;
    n->name = dup_n(name, namelen);
    if (!n->name) {
        free(n);
        return nullptr;
    }
    n->type = FN_FILE;
    n->mtime = mtime;
    n->created = mtime;
    // Registration comes last, so a failure at any step leaves no entry in F.byid and the pieces
    // can simply be freed.
    if (!registry_add(n)) {
        free(n->name);
        free(n);
        return nullptr;
    }
    return n;
}

/* The registry holds a node that is being dropped right after creation:
 * take it out again so the registry never points at freed memory. Node
 * identifiers are not reused. */
void registry_drop_last(fnode *n)
{
    // Looks at the last slot only, so it must run before another node is registered. Both callers
    // use it straight after kid_add fails.
    if (F.nbyid && F.byid[F.nbyid - 1] == n)
        F.nbyid--;
}

void build(yyjson_val *el, fnode *parent, int depth);

// Fills dir with numbered files: with prefix "f", entry 3 is "f3", has size 3 and a time of
// FK_DEFAULT_MTIME + 3. They carry no text, so reads synthesize their bytes. Running out of memory
// ends the loop and keeps the entries made so far.
void generate(fnode *dir, long long count, const char *prefix)
{
    if (count > k_max_generate)
        count = k_max_generate;
    for (long long i = 0; i < count; i++) {
        char name[64];
        snprintf(name, sizeof(name), "%s%lld", prefix, i);
        fnode *f = node_new(name, strlen(name), FK_DEFAULT_MTIME + i);
        if (!f)
            return;
        f->size = i;
        if (!kid_add(dir, f)) {
            registry_drop_last(f);
            node_free(f);
            return;
        }
    }
}

// Builds one element and, through its "children", the folders below it. An element that is not an
// object becomes an empty file with an empty name. A node that cannot be allocated is left out
// without failing the load.
void build(yyjson_val *el, fnode *parent, int depth)
{
    if (depth > k_max_depth)
        return;
    bool obj = yyjson_is_obj(el);
    const char *name = "";
    size_t namelen = 0;
    long long mtime = FK_DEFAULT_MTIME;
    if (obj) {
        yyjson_val *nv = yyjson_obj_get(el, "name");
        if (yyjson_is_str(nv)) {
            name = yyjson_get_str(nv);
            namelen = strnlen(name, yyjson_get_len(nv));
        }
        long long t;
        if (get_i64(el, "mtime", &t))
            mtime = t;
    }
    fnode *n = node_new(name, namelen, mtime);
    if (!n)
        return;
    // The node joins its parent before its members are read, so whatever is built below it is
    // already reachable from the share root and release_all will free it.
    if (!kid_add(parent, n)) {
        registry_drop_last(n);
        node_free(n);
        return;
    }
    if (!obj)
        return;
    n->deny = get_bool(el, "deny", false) ? 1 : 0;
    long long created;
    // Without "created", the creation time stays equal to mtime, as node_new set it.
    if (get_i64(el, "created", &created))
        n->created = created;

    yyjson_val *kids = yyjson_obj_get(el, "children");
    // The first that applies wins: "children", then "base64", "text" and "size". A folder
    // therefore ignores the other three.
    if (yyjson_is_arr(kids)) {
        n->type = FN_DIR;
        size_t idx, max;
        yyjson_val *k;
        yyjson_arr_foreach(kids, idx, max, k) build(k, n, depth + 1);
    } else {
        yyjson_val *tv = yyjson_obj_get(el, "text");
        yyjson_val *bv = yyjson_obj_get(el, "base64");
        long long sz;
        if (yyjson_is_str(bv)) {
            /* Binary contents (a JSON string holds only UTF-8 text). */
            vd3c_buf b{};
            // On success the node takes over the decoded buffer, and node_free releases it. A
            // string that does not decode leaves an empty file; "text" and "size" are not tried
            // instead.
            if (vd3c_b64dec(yyjson_get_str(bv), &b) == 0 && b.p) {
                n->text = b.p;
                n->textn = b.n;
                n->size = (int64_t)b.n;
            } else {
                vd3c_buf_free(&b);
            }
        } else if (yyjson_is_str(tv)) {
            size_t tn = yyjson_get_len(tv);
            n->text = dup_n(yyjson_get_str(tv), tn);
            if (n->text) {
                n->textn = tn;
                n->size = (int64_t)tn;
            }
        } else if (get_i64(el, "size", &sz)) {
            // A size without text marks the contents as synthesized: f_read computes the bytes,
            // and vd3c_fake_append refuses the file unless the size is 0.
            n->size = sz < 0 ? 0 : sz;
        }
    }

    long long gen;
    // Handled after the contents, because it turns the node into a folder and must discard any
    // text and size just set. Existing children stay and the generated files follow them. Zero or
    // a negative count adds none.
    if (get_i64(el, "generate", &gen)) {
        n->type = FN_DIR;
        free(n->text);
        n->text = nullptr;
        n->textn = 0;
        n->size = 0;
        if (gen > 0) {
            const char *prefix = "f";
            yyjson_val *pv = yyjson_obj_get(el, "prefix");
            if (yyjson_is_str(pv))
                prefix = yyjson_get_str(pv);
            generate(n, gen, prefix);
        }
    }
}

// The share roots own the nodes; F.byid merely points at them, so just its array is freed.
// Clearing F also forgets the parked opens, which refer to nodes freed here, and resetting the
// session does the same for the live handles.
void release_all(void)
{
    for (int i = 0; i < F.nsh; i++)
        node_free(F.sh[i].root);
    free(F.sh);
    if (F.us) {
        vd3c_wipe(F.us, (size_t)F.nus * sizeof(fuser));
        free(F.us);
    }
    free(F.byid);
    memset(&F, 0, sizeof(F));
    // The one switch whose default is not zero, so it has to be set again after the memset.
    F.page = 50;
    fk_reset_session();
}

// Lets a document write a dialect in decimal digits: 302 becomes 0x302. Other values pass through,
// clamped to int, so 770 (0x302) works as well. vd3c_fake_fault stores its "dialect_3" value
// without this mapping.
int map_dialect(long long v)
{
    if (v == 300)
        return 0x300;
    if (v == 302)
        return 0x302;
    if (v == 311)
        return 0x311;
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

// Fills F from the document root. On -1, F may hold part of a tree, which the next load releases.
int load_doc(yyjson_val *root)
{
    if (!yyjson_is_obj(root))
        return -1;
    yyjson_val *shares = yyjson_obj_get(root, "shares");
    if (!yyjson_is_arr(shares))
        return -1;
    size_t count = yyjson_arr_size(shares);
    if (count > (size_t)INT_MAX - 1)
        return -1;
    // The spare element keeps the request above zero bytes for an empty list, so NULL can only
    // mean failure.
    F.sh = (fshare *)vd3c_calloc(count + 1, sizeof(fshare));
    if (!F.sh)
        return -1;
    size_t idx, max;
    yyjson_val *el;
    yyjson_arr_foreach(shares, idx, max, el)
    {
        // A malformed share fails the whole load, while a malformed user below is merely skipped.
        if (!yyjson_is_obj(el) || yyjson_obj_size(el) == 0)
            return -1;
        yyjson_val *nv = yyjson_obj_get(el, "name");
        if (!yyjson_is_str(nv))
            return -1;
        size_t nl = yyjson_get_len(nv);
        const char *ns = yyjson_get_str(nv);
        /* 1 to 80 bytes, and no NUL inside (it would silently shorten it) */
        if (nl < 1 || nl > 80 || strnlen(ns, nl) != nl)
            return -1;
        fshare *s = &F.sh[F.nsh];
        memcpy(s->name, ns, nl);
        s->name[nl] = 0;
        s->encrypt = get_bool(el, "encrypt", false) ? 1 : 0;
        fnode *r = node_new("", 0, FK_DEFAULT_MTIME);
        if (!r)
            return -1;
        r->type = FN_DIR;
        s->root = r;
        yyjson_val *items = yyjson_obj_get(el, "root");
        if (yyjson_is_arr(items)) {
            size_t j, jmax;
            yyjson_val *it;
            yyjson_arr_foreach(items, j, jmax, it) build(it, r, 1);
        }
        // Counted once its root is set, because release_all and the lookups walk F.nsh entries. No
        // return lies between setting s->root and this line, so no root is lost.
        F.nsh++;
    }

    yyjson_val *users = yyjson_obj_get(root, "users");
    if (yyjson_is_arr(users)) {
        size_t un = yyjson_arr_size(users);
        if (un > (size_t)INT_MAX - 1)
            return -1;
        F.us = (fuser *)vd3c_calloc(un + 1, sizeof(fuser));
        if (!F.us)
            return -1;
        yyjson_arr_foreach(users, idx, max, el)
        {
            if (!yyjson_is_obj(el))
                continue;
            yyjson_val *nv = yyjson_obj_get(el, "name");
            if (!yyjson_is_str(nv))
                continue;
            // The slot is zeroed, so a user without a string "pass" has an empty password. F.nus
            // moves on for accepted users only, leaving no gaps.
            fuser *u = &F.us[F.nus];
            copy_cut(u->name, sizeof(u->name), nv);
            yyjson_val *pv = yyjson_obj_get(el, "pass");
            if (yyjson_is_str(pv))
                copy_cut(u->pass, sizeof(u->pass), pv);
            F.nus++;
        }
    }

    // With no accounts, guest logon is on even if the document says "guest": false.
    F.guest = F.nus == 0 ? 1 : (get_bool(root, "guest", false) ? 1 : 0);
    long long d;
    if (get_i64(root, "dialect_3", &d))
        F.dialect_3 = map_dialect(d);
    F.require_encrypt = get_bool(root, "require_encrypt", false) ? 1 : 0;
    F.encrypt_replies = get_bool(root, "encrypt_replies", false) ? 1 : 0;
    F.require_sign_3 = get_bool(root, "require_sign_3", false) ? 1 : 0;
    F.validate_mismatch = get_bool(root, "validate_mismatch", false) ? 1 : 0;
    return 0;
}

} // namespace

// Frees n and everything below it, but does not remove n from its parent's kids or from F.byid;
// the caller sees to that. The recursion stays shallow because build limits the depth.
void node_free(fnode *n)
{
    if (!n)
        return;
    for (int i = 0; i < n->nkids; i++)
        node_free(n->kids[i]);
    free(n->kids);
    free(n->name);
    free(n->text);
    free(n);
}

void fk_handle_release(fhandle *h)
{
    free(h->list);
    memset(h, 0, sizeof(*h));
}

void fk_lock(void) { pthread_mutex_lock(&g_fk_mu); }
void fk_unlock(void) { pthread_mutex_unlock(&g_fk_mu); }

// Makes c the connection held in st; the caller must hold the lock.
void fk_enter(vd3c_fake_conn *c)
{
    if (g_owner == c)
        return;
    if (g_owner) {
        vd3c_fake_conn *sv = g_owner;
        sv->valid = 1;
        sv->gen = g_gen;
        // A plain copy: the listing arrays now belong to sv, so st is wiped next without freeing
        // them.
        sv->s = st;
    }
    vd3c_wipe(&st, sizeof st);
    // A connection from an earlier tree fails this test: its lists are freed and it goes on with a
    // zeroed st.
    if (c->valid && c->gen == g_gen) {
        st = c->s;
        vd3c_wipe(c, sizeof *c); /* the live copy is st now */
    } else {
        saved_drop(c);
    }
    g_owner = c;
}

// Frees the live listings and clears st, parking nothing: durable handles must go through
// fk_park_durable beforehand. g_owner is left for the caller to clear.
void fk_reset_session(void)
{
    for (int i = 0; i < FK_MAX_HANDLES; i++)
        free(st.handles[i].list);
    vd3c_wipe(&st, sizeof(st));
}

} // namespace vd3c_fake

using namespace vd3c_fake;

namespace {

/* The users' passwords are overwritten in the parsed document before it is
 * freed (the reader keeps its own copy of every string), so that only the
 * user table holds them. */
void wipe_passwords(yyjson_val *root)
{
    // Without a "users" array the loop runs zero times, so this may be called on a document that
    // load_doc refused.
    yyjson_val *users = yyjson_obj_get(root, "users");
    size_t idx, max;
    yyjson_val *el;
    yyjson_arr_foreach(users, idx, max, el)
    {
        yyjson_val *pv = yyjson_obj_get(el, "pass");
        if (yyjson_is_str(pv) && yyjson_get_str(pv))
            vd3c_wipe(const_cast<char *>(yyjson_get_str(pv)), yyjson_get_len(pv));
    }
}

} // namespace

namespace {

int load_locked(const char *json)
{
    release_all();
    g_gen++; /* every connection belonged to the old tree */
    // release_all has just emptied st, so it is nobody's; otherwise the next fk_enter would save
    // that blank state into the old owner.
    g_owner = NULL;
    if (!json)
        return -1;
    // The cast does not let the input be changed: without the in-situ flag yyjson parses a copy.
    yyjson_doc *doc = yyjson_read_opts((char *)json, strlen(json), 0, vd3c_json_alc(), NULL);
    if (!doc)
        return -1;
    int rc = load_doc(yyjson_doc_get_root(doc));
    // Must come before the document is freed, and runs even when load_doc failed.
    wipe_passwords(yyjson_doc_get_root(doc));
    yyjson_doc_free(doc);
    if (rc != 0)
        return -1;
    F.loaded = 1;
    return 0;
}

int fault_locked(const char *what, int v);

} // namespace

extern "C" {

int vd3c_fake_load(const char *json)
{
    fk_lock();
    int rc = load_locked(json);
    fk_unlock();
    return rc;
}

int vd3c_fake_loaded(void)
{
    fk_lock();
    int v = F.loaded;
    fk_unlock();
    return v;
}

long long vd3c_fake_count(int cmd)
{
    if (cmd < 0 || cmd >= FK_NCMD)
        return -1;
    fk_lock();
    long long v = F.counts[cmd];
    fk_unlock();
    return v;
}

// Zeroed by a load; the "reset_counts" fault does not touch this counter.
long long vd3c_fake_writes(void)
{
    fk_lock();
    long long v = F.writes_attempted;
    fk_unlock();
    return v;
}

int vd3c_fake_append(const char *share, const char *path, const void *data, size_t n,
                     long long mtime)
{
    if (!share || !path || (!data && n))
        return -1;
    fk_lock();
    int rc = -1;
    fnode *f = NULL;
    for (int i = 0; i < F.nsh && !f; i++)
        if (vd3c_casecmp(F.sh[i].name, share) == 0)
            f = resolve(F.sh[i].root, path);
    size_t size = f ? (size_t)f->size : 0;
    // Text must exist unless the file is empty, which rules out synthesized contents. The last
    // test keeps size + n + 1 from wrapping.
    if (f && f->type == FN_FILE && (f->text || size == 0) && n <= SIZE_MAX - 1 - size) {
        // The block may move. Open handles refer to the node, not its text, so they find the new
        // block through f->text. If this fails, the old text stays in place.
        char *t = (char *)vd3c_realloc(f->text, size + n + 1);
        if (t) {
            /* Text shorter than the size reads as zeros: kept so. */
            if (f->textn < size)
                memset(t + f->textn, 0, size - f->textn);
            if (n)
                memcpy(t + size, data, n);
            t[size + n] = 0;
            f->text = t;
            f->textn = size + n;
            f->size = (int64_t)(size + n);
            if (mtime > 0)
                f->mtime = mtime;
            rc = 0;
        }
    }
    fk_unlock();
    return rc;
}

int vd3c_fake_fault(const char *what, int v)
{
    fk_lock();
    int rc = fault_locked(what, v);
    fk_unlock();
    return rc;
}

vd3c_fake_conn *vd3c_fake_conn_new(void)
{
    vd3c_fake_conn *c = (vd3c_fake_conn *)vd3c_calloc(1, sizeof *c);
    if (!c)
        return NULL;
    fk_lock();
    c->gen = g_gen;
    // With s all zero, the first fk_enter restores a blank connection. A load in between changes
    // g_gen and makes it stale.
    c->valid = 1; /* a fresh connection of the current tree */
    fk_unlock();
    return c;
}

void vd3c_fake_conn_free(vd3c_fake_conn *c)
{
    if (!c)
        return;
    fk_lock();
    if (g_owner == c) {
        // Parking has to precede the reset, which clears the handles it reads.
        fk_park_durable(&st);
        fk_reset_session();
        g_owner = NULL;
    } else if (c->valid && c->gen == g_gen) {
        fk_park_durable(&c->s);
    }
    saved_drop(c);
    fk_unlock();
    free(c);
}

} // extern "C"

namespace {

// Finds the switch by name and stores v unchecked; a further int switch needs just a row in the
// table. A load clears the switches, so they must be set after it.
int fault_locked(const char *what, int v)
{
    if (!what)
        return -1;
    static const struct {
        const char *name;
        int fserver::*field;
    } k_switches[] = {
        {"sign_required", &fserver::sign_required},
        {"refuse_202", &fserver::refuse_202},
        {"garbage", &fserver::garbage},
        {"logon_fail", &fserver::logon_fail},
        {"no_ipc", &fserver::no_ipc},
        {"page", &fserver::page},
        {"dialect_3", &fserver::dialect_3},
        {"require_encrypt", &fserver::require_encrypt},
        {"encrypt_replies", &fserver::encrypt_replies},
        {"require_sign_3", &fserver::require_sign_3},
        {"validate_mismatch", &fserver::validate_mismatch},
        {"max_credits", &fserver::max_credits},
        {"endless_listing", &fserver::endless_listing},
        {"name_pad", &fserver::name_pad},
        {"name_pad_char", &fserver::name_pad_char},
        {"listing_drip_ms", &fserver::listing_drip_ms},
        {"read_denied_at", &fserver::read_denied_at},
        {"short_reads", &fserver::short_reads},
        {"long_reads", &fserver::long_reads},
        {"read_drip_ms", &fserver::read_drip_ms},
        {"guest_map", &fserver::guest_map},
        {"max_transact", &fserver::max_transact},
        {"no_file_id", &fserver::no_file_id},
        {"leases", &fserver::leases},
    };
    for (const auto &s : k_switches) {
        if (strcmp(what, s.name) == 0) {
            F.*(s.field) = v;
            return 0;
        }
    }
    // An action rather than a switch: v is ignored.
    if (strcmp(what, "reset_counts") == 0) {
        memset(F.counts, 0, sizeof(F.counts));
        return 0;
    }
    return -1;
}

} // namespace
