/*
 * Fake server: QUERY_DIRECTORY.
 *
 * A listing is built once per scan ("." and ".." first, then the folder's
 * children sorted by name and filtered by the pattern), kept in the handle
 * and sent page by page in the layouts of MS-FSCC 2.4.8 (class 3), 2.4.17
 * (class 37) and 2.4.28 (class 12).
 *
 * Two fault switches make it a hostile server's listing: name_pad lengthens
 * every name past what a file system stores, listing_drip_ms holds each
 * reply.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "fake.h"
#include "vd3c_util/alloc.h"

namespace vd3c_fake {

namespace {

/* A reply must fit the client's frame buffer whatever page size and
 * OutputBufferLength were asked for. */
constexpr size_t k_reply_cap = VD3C_MAX_FRAME - 256;
/* The longest name name_pad makes, in UTF-16 code units: 8 times what a
 * file system stores. */
constexpr int k_name_pad_max = 2048;

// strcmp compares bytes as unsigned values, so upper case sorts before lower ("Zeta" before
// "alpha") and UTF-8 names fall in code point order.
bool by_name_less(const fnode *a, const fnode *b) { return strcmp(a->name, b->name) < 0; }

/* Stable merge sort of the children by name, byte by byte. */
void sort_kids(fnode *dir)
{
    int n = dir->nkids;
    fnode **v = dir->kids;
    bool sorted = true;
    // The sorted order stays in dir->kids, so later scans of the folder usually end after this one
    // pass. With 0 or 1 children the loop never runs and nothing is allocated.
    for (int i = 1; i < n && sorted; i++)
        if (by_name_less(v[i], v[i - 1]))
            sorted = false;
    if (sorted)
        return;
    fnode **tmp = (fnode **)vd3c_malloc((size_t)n * sizeof(*tmp));
    if (!tmp) {
        /* Insertion sort in place: slow, but still sorted and stable. */
        for (int i = 1; i < n; i++) {
            fnode *x = v[i];
            int j = i;
            while (j > 0 && by_name_less(x, v[j - 1])) {
                v[j] = v[j - 1];
                j--;
            }
            v[j] = x;
        }
        return;
    }
    fnode **src = v, **dst = tmp;
    // Each pass merges runs of width entries from src into dst, then the two arrays swap roles.
    // With n = 5 the widths are 1, 2 and 4; in the last pass lo = 0, mid = 4, hi = 5. The long
    // long arithmetic keeps lo + 2 * width from overflowing an int.
    for (long long width = 1; width < n; width *= 2) {
        for (long long lo = 0; lo < n; lo += 2 * width) {
            long long mid = lo + width < n ? lo + width : n;
            long long hi = lo + 2 * width < n ? lo + 2 * width : n;
            long long i = lo, j = mid, k = lo;
            // The right run wins only when strictly less, so equal names keep their order.
            while (i < mid && j < hi)
                dst[k++] = by_name_less(src[j], src[i]) ? src[j++] : src[i++];
            while (i < mid)
                dst[k++] = src[i++];
            while (j < hi)
                dst[k++] = src[j++];
        }
        fnode **t = src;
        src = dst;
        dst = t;
    }
    // After an odd number of passes, such as the three for n = 5, the result lies in tmp and must
    // be copied back.
    if (src != v)
        memcpy(v, src, (size_t)n * sizeof(*v));
    free(tmp);
}

// Replaces the handle's listing and rewinds its cursor. The handle owns the array but not the
// nodes it points to, which belong to the tree.
void build_listing(fhandle *h, const char *pat)
{
    free(h->list);
    h->list = nullptr;
    h->nlist = 0;
    h->cursor = 0;
    fnode *dir = h->n;
    qdl l = {nullptr, 0, 0};
    qdl_add(&l, dir);
    // A share root has no parent and so gets no ".." entry; entry_name relies on this.
    if (dir->parent && dir->parent != dir)
        qdl_add(&l, dir->parent);
    sort_kids(dir);
    for (int i = 0; i < dir->nkids; i++)
        if (vd3c_glob_match(pat, dir->kids[i]->name))
            qdl_add(&l, dir->kids[i]);
    h->list = l.v;
    h->nlist = l.n;
    h->have_list = 1;
}

/* The name an entry is sent under. */
const char *entry_name(const fhandle *h, int k)
{
    if (k == 0)
        return ".";
    // The node is compared as well as the index, because in a share root's listing index 1 is the
    // first matching child.
    if (k == 1 && h->n->parent && h->list[1] == h->n->parent)
        return "..";
    return h->list[k]->name;
}

/* The UTF-16 name entry k is sent under, lengthened by name_pad; false
 * when it cannot be encoded. */
bool entry_name16(const fhandle *h, int k, uint8_t *out, int cap, int *outn)
{
    const char *nm = entry_name(h, k);
    if (vd3c_utf8_to_utf16le(nm, out, cap, outn) != 0)
        return false;
    int want = F.name_pad < k_name_pad_max ? F.name_pad : k_name_pad_max;
    if (want <= 0 || strcmp(nm, ".") == 0 || strcmp(nm, "..") == 0)
        return true;
    unsigned fill = (unsigned)F.name_pad_char;
    // A lone surrogate is not a character, so the surrogate range falls back to 'x', as do 0 and
    // values beyond 16 bits.
    if (fill == 0 || fill > 0xFFFF || (fill >= 0xD800 && fill <= 0xDFFF))
        fill = 'x';
    // *outn counts bytes, want counts code units. With name_pad 300, "a.txt" grows from 10 to 600
    // bytes; a name already that long is left as it is.
    while (*outn / 2 < want && *outn + 2 <= cap) {
        out[*outn] = (uint8_t)(fill & 0xFF);
        out[*outn + 1] = (uint8_t)(fill >> 8);
        *outn += 2;
    }
    return true;
}

void drip(void)
{
    if (F.listing_drip_ms <= 0)
        return;
    // 1500 ms becomes 1 s and 500000000 ns; nanosleep rejects a nanosecond part of a full second
    // or more.
    struct timespec ts = {F.listing_drip_ms / 1000, (long)(F.listing_drip_ms % 1000) * 1000000L};
    // An interrupted nanosleep stores the time left in ts, so the next round sleeps only the
    // remainder. The fake server's lock is held meanwhile, so frames of other connections wait
    // too.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// Appends one entry of exactly padded bytes. The caller's padded must be this class's fixed part
// plus the name, rounded up to 8, since it is also written as the offset to the next entry.
void write_entry(vd3c_buf *b, unsigned cls, int index, const fnode *n, const uint8_t *name16,
                 int name16n, size_t padded)
{
    size_t start = b->n;
    vd3c_w32(b, (unsigned)padded); /* NextEntryOffset, cleared in the last entry */
    vd3c_w32(b, (unsigned)index);
    if (cls == 12) {
        vd3c_w32(b, (unsigned)name16n);
    } else {
        // One time, the node's mtime, fills all four time fields.
        unsigned long long ft = fk_filetime(n);
        for (int i = 0; i < 4; i++)
            vd3c_w64(b, ft);
        vd3c_w64(b, (unsigned long long)n->size);
        vd3c_w64(b, fk_alloc_size(n->size));
        vd3c_w32(b, fk_attrs(n));
        vd3c_w32(b, (unsigned)name16n);
        vd3c_w32(b, 0); /* EaSize */
        char sn[24];
        short_name(n->name, sn);
        uint8_t sn16[24] = {0};
        int sn16n = 0;
        if (!sn[0] || vd3c_utf8_to_utf16le(sn, sn16, (int)sizeof(sn16), &sn16n) != 0) {
            memset(sn16, 0, sizeof(sn16));
            sn16n = 0;
        }
        vd3c_buf_byte(b, sn16n);
        vd3c_buf_byte(b, 0);
        // All 24 bytes go out whatever the short name's length, which keeps the fields after it at
        // fixed offsets.
        vd3c_buf_put(b, sn16, sizeof(sn16));
        if (cls == 37) {
            vd3c_w16(b, 0); /* Reserved2 */
            vd3c_w64(b, n->fileid);
        }
    }
    vd3c_buf_put(b, name16, (size_t)name16n);
    // The oom test ends the loop when an append has failed and the buffer may not grow any more.
    while (b->n - start < padded && !b->oom)
        vd3c_buf_byte(b, 0);
}

} // namespace

void qdl_add(qdl *l, fnode *n)
{
    if (l->n == l->cap) {
        // Capacity doubles from 16 up to 1 << 30; one more doubling would overflow an int.
        if (l->cap > (1 << 29))
            return;
        int nc = l->cap ? l->cap * 2 : 16;
        fnode **p = (fnode **)vd3c_realloc(l->v, (size_t)nc * sizeof(*p));
        // A failed realloc leaves the old array valid, so the list keeps what it has and only this
        // node is left out.
        if (!p)
            return;
        l->v = p;
        l->cap = nc;
    }
    l->v[l->n++] = n;
}

// Yields a name only when the long one already fits 8.3, counted in bytes: "readme.txt" gives
// "README.TXT", while "archive.tar.gz" has 11 bytes before its last dot and gives "". out must
// hold 24 bytes.
void short_name(const char *name, char *out)
{
    out[0] = 0;
    if (!name)
        return;
    size_t len = strlen(name);
    const char *dot = strrchr(name, '.');
    size_t base = dot ? (size_t)(dot - name) : len;
    size_t ext = dot ? len - base - 1 : 0;
    // A leading dot makes base 0, so ".bashrc" gets no short name.
    if (base < 1 || base > 8 || ext > 3)
        return;
    if (dot && ext == 0 && base == 8)
        return;
    char b[9], e[4];
    for (size_t i = 0; i < base; i++) {
        char c = name[i];
        b[i] = (c >= 'a' && c <= 'z') ? (char)(c - 32) : c;
    }
    b[base] = 0;
    for (size_t i = 0; i < ext; i++) {
        char c = dot[1 + i];
        e[i] = (c >= 'a' && c <= 'z') ? (char)(c - 32) : c;
    }
    e[ext] = 0;
    // A trailing dot is dropped: "notes." becomes "NOTES".
    snprintf(out, 24, "%s%s%s", b, ext ? "." : "", e);
}

// Returning with out untouched makes the dispatcher answer INVALID_PARAMETER; setting *no_more
// makes it answer NO_MORE_FILES.
void f_query_directory(rq *r, vd3c_buf *out, int *no_more)
{
    r->pos = VD3C_HDR_LEN;
    unsigned ssz = rq_u16(r);
    if (r->bad || ssz != 33) {
        vd3c_trace("[fake-qd] ssz=%u\n", ssz);
        return;
    }
    unsigned cls = rq_u8(r);
    unsigned flags = rq_u8(r);
    rq_skip(r, 4); /* FileIndex */
    uint64_t fid = rq_u64(r);
    rq_skip(r, 8); /* FileId volatile */
    unsigned fn_off = rq_u16(r);
    unsigned fn_len = rq_u16(r);
    uint32_t out_cap = rq_u32(r);
    // The reader's bad flag is sticky, so this one test covers all the reads above.
    if (r->bad)
        return;
    vd3c_trace("[fake-qd] cls=%u flags=%u fid=%llu fo_len=%u out_cap=%u\n", cls, flags,
               (unsigned long long)fid, fn_len, out_cap);
    if (cls != 3 && cls != 12 && cls != 37)
        return;
    fhandle *h = handle_find(fid);
    if (!h || !h->n || h->n->type != FN_DIR)
        return;

    char pat[512];
    strcpy(pat, "*");
    const unsigned char *p16 = fn_len ? rq_at(r, fn_off, fn_len) : nullptr;
    if (vd3c_trace_on()) {
        vd3c_trace("[fake-qd] fo_off=%u fo_len=%u bytes:", fn_off, fn_len);
        if (p16)
            for (unsigned i = 0; i < 4 && i < fn_len; i++)
                vd3c_trace(" %02x", p16[i]);
    }
    if (p16) {
        if (vd3c_utf16_to_utf8(p16, fn_len, pat, (int)sizeof(pat)) < 0) {
            vd3c_trace(" pat=(invalid)\n");
            return;
        }
        if (!pat[0])
            strcpy(pat, "*");
    }
    vd3c_trace(" pat='%s'\n", pat);
    if (vd3c_pat_check(pat) != 0) {
        vd3c_trace("[fake-qd] bad pattern '%s'\n", pat);
        return;
    }

    // Without a restart or reopen flag, a later call continues the stored listing, and its pattern
    // is checked but no longer filters.
    bool first_call = !h->have_list || (flags & 0x11);
    vd3c_trace("[fake-qd] first_call=%d nkids=%d\n", first_call ? 1 : 0, h->n->nkids);
    if (first_call)
        build_listing(h, pat);

    drip();
    size_t cap = out_cap ? (out_cap < k_reply_cap ? out_cap : k_reply_cap) : k_reply_cap;
    int page = F.page >= 1 ? F.page : 50;
    vd3c_buf ents = {};
    size_t last = 0;
    int sent = 0;
    /* A faulty server that never reports the end: the scan starts over. */
    if (F.endless_listing && h->cursor >= h->nlist)
        h->cursor = 0;
    while (h->cursor < h->nlist && sent < page) {
        int k = h->cursor;
        uint8_t n16[2 * k_name_pad_max];
        int n16n = 0;
        if (!entry_name16(h, k, n16, (int)sizeof(n16), &n16n)) {
            // Stepping past a name that cannot be encoded keeps the loop from meeting it again.
            h->cursor++;
            continue;
        }
        // These sizes must match what write_entry emits before the name. For class 37, "a.txt"
        // takes 104 + 10 = 114 bytes, padded to 120.
        size_t fixed = cls == 12 ? 12 : cls == 3 ? 94 : 104;
        size_t padded = (fixed + (size_t)n16n + 7) & ~(size_t)7;
        // The cursor has not moved yet, so an entry that does not fit opens the next reply.
        if (ents.n + padded > cap)
            break;
        last = ents.n;
        write_entry(&ents, cls, k + 1, h->list[k], n16, n16n, padded);
        h->cursor++;
        sent++;
    }
    vd3c_trace("[fake-qd] emitted=%d nlist=%d cursor=%d\n", sent, h->nlist, h->cursor);
    if (ents.oom) {
        vd3c_buf_free(&ents);
        return;
    }
    if (sent == 0) {
        *no_more = 1;
        vd3c_buf_free(&ents);
        return;
    }
    // A zero NextEntryOffset marks the end of the chain; last is where the final entry begins.
    vd3c_put32(ents.p + last, 0);
    vd3c_w16(out, 9);
    // The entries start 72 bytes into the message: the 64-byte header plus the 8 bytes written
    // here.
    vd3c_w16(out, 72);
    vd3c_w32(out, (unsigned)ents.n);
    vd3c_buf_put(out, ents.p, ents.n);
    vd3c_buf_free(&ents);
}

} // namespace vd3c_fake
