/*
 * CREATE contexts (MS-SMB2 2.2.13.2, 2.2.14.2): the chain a CREATE request
 * carries for a lease (RqLs, 2.2.13.2.8 / .10), a durable handle (DH2Q
 * 2.2.13.2.11, DH2C 2.2.13.2.12) and the on-disk id (QFid 2.2.13.2.9), and
 * the reader of the chain a CREATE response carries back.
 *
 * Every context of a chain starts on an 8-byte boundary; Next is the offset
 * of the next one from the start of this one (0 for the last), NameOffset
 * and DataOffset count from the start of the context. The reader computes
 * the legal range [start, end) of the chain once (it must lie inside the
 * frame) and checks every offset and length against the context's own
 * range with overflow-safe arithmetic before it reads a byte; the chain
 * holds at most VD3C_CC_MAX contexts, so a loop is impossible (Next only
 * moves forward, and is bounded in count).
 */
#include <stdio.h>
#include <string.h>

#include "vd3c_wire/wire.h"

namespace {

constexpr size_t kHead = 16;      /* Next .. DataLength */
constexpr size_t kLeaseV1 = 32;   /* SMB2_CREATE_REQUEST_LEASE */
constexpr size_t kLeaseV2 = 52;   /* SMB2_CREATE_REQUEST_LEASE_V2 */
constexpr size_t kDh2qReq = 32;
constexpr size_t kDh2qRsp = 8;
constexpr size_t kDh2cReq = 36;
constexpr size_t kQfidRsp = 32;

void pad8(vd3c_buf *b, size_t base)
{
    while (!b->oom && (b->n - base) % 8 != 0)
        vd3c_buf_byte(b, 0);
}

/* Appends one context (a 4-byte name, data of n bytes) to the chain that
 * starts at offset base of b; *prev is the offset of the previous context
 * in b (SIZE_MAX for none), whose Next is patched to point here. */
void put_ctx(vd3c_buf *b, size_t base, size_t *prev, const char name[4], const uint8_t *data,
             size_t n)
{
    pad8(b, base);
    size_t here = b->n;
    if (*prev != (size_t)-1 && !b->oom)
        vd3c_put32((unsigned char *)b->p + *prev, (unsigned)(here - *prev));
    *prev = here;
    vd3c_w32(b, 0);                    /* Next */
    vd3c_w16(b, (unsigned)kHead);      /* NameOffset */
    vd3c_w16(b, 4);                    /* NameLength */
    vd3c_w16(b, 0);                    /* Reserved */
    vd3c_w16(b, n ? 24u : 0u);         /* DataOffset: the name padded to 8 */
    vd3c_w32(b, (unsigned)n);          /* DataLength */
    vd3c_buf_put(b, name, 4);
    if (n) {
        vd3c_w32(b, 0);                /* padding up to DataOffset */
        vd3c_buf_put(b, data, n);
    }
}

void lease_data(const vd3c_cc_req *q, int v2, uint8_t *d)
{
    memset(d, 0, kLeaseV2);
    memcpy(d, q->lease_key, 16);
    vd3c_put32(d + 16, q->lease_state);
    /* Flags, LeaseDuration 0; V2: no parent lease key, Epoch 0. */
    (void)v2;
}

bool name_is(const unsigned char *name, size_t n, const char *tag)
{
    return n == 4 && memcmp(name, tag, 4) == 0;
}

/* One known context of a response into *o; a context of a known name whose
 * data has another size is malformed (-1), an unknown one is skipped. */
int take(const unsigned char *name, size_t nn, const unsigned char *d, size_t dn,
         vd3c_cc_rsp *o)
{
    if (name_is(name, nn, "RqLs")) {
        /* 2.2.14.2.10: the response has the layout of the request the
         * client sent, V1 or V2. */
        if (dn != kLeaseV1 && dn != kLeaseV2)
            return -1;
        o->have_lease = 1;
        o->lease_v2 = dn == kLeaseV2;
        memcpy(o->lease_key, d, 16);
        o->lease_state = vd3c_r32(d + 16);
        o->lease_flags = vd3c_r32(d + 20);
        o->lease_epoch = dn == kLeaseV2 ? vd3c_r16(d + 48) : 0;
        return 0;
    }
    if (name_is(name, nn, "DH2Q")) {
        if (dn != kDh2qRsp)
            return -1;
        o->have_dh2q = 1;
        o->dh_timeout_ms = vd3c_r32(d);
        o->dh_flags = vd3c_r32(d + 4);
        return 0;
    }
    if (name_is(name, nn, "QFid")) {
        if (dn != kQfidRsp)
            return -1;
        o->have_qfid = 1;
        o->disk_file_id = vd3c_r64(d);
        o->volume_id = vd3c_r64(d + 8);
        return 0;
    }
    /* DH2C answers nothing (3.3.5.9.12 sends no DH2C response context);
     * anything else the client did not ask for is ignored. */
    o->n_unknown++;
    return 0;
}

} // namespace

extern "C" {

int vd3c_cc_build(vd3c_buf *b, const vd3c_cc_req *q)
{
    if (!b || !q)
        return 0;
    size_t base = b->n;
    size_t prev = (size_t)-1;
    int n = 0;
    if (q->dh2c) {
        uint8_t d[kDh2cReq];
        memset(d, 0, sizeof d);
        vd3c_put64(d, q->fid[0]);
        vd3c_put64(d + 8, q->fid[1]);
        memcpy(d + 16, q->create_guid, 16);
        /* Flags 0: not persistent. */
        put_ctx(b, base, &prev, "DH2C", d, sizeof d);
        n++;
    } else if (q->dh2q) {
        uint8_t d[kDh2qReq];
        memset(d, 0, sizeof d);
        vd3c_put32(d, q->dh_timeout_ms); /* 0: the server's default */
        /* Flags 0: SMB2_DHANDLE_FLAG_PERSISTENT off; Reserved. */
        memcpy(d + 16, q->create_guid, 16);
        put_ctx(b, base, &prev, "DH2Q", d, sizeof d);
        n++;
    }
    if (q->lease) {
        uint8_t d[kLeaseV2];
        int v2 = q->lease == 2;
        lease_data(q, v2, d);
        put_ctx(b, base, &prev, "RqLs", d, v2 ? kLeaseV2 : kLeaseV1);
        n++;
    }
    if (q->qfid) {
        put_ctx(b, base, &prev, "QFid", NULL, 0);
        n++;
    }
    return n;
}

int vd3c_cc_parse(const unsigned char *frame, size_t flen, size_t off, size_t len,
                  vd3c_cc_rsp *o, char *why, size_t why_len)
{
    memset(o, 0, sizeof *o);
    if (why && why_len)
        why[0] = 0;
    if (off == 0 && len == 0)
        return 0;
#define CC_FAIL(...)                                                                               \
    do {                                                                                           \
        if (why && why_len)                                                                        \
            snprintf(why, why_len, __VA_ARGS__);                                                   \
        memset(o, 0, sizeof *o);                                                                   \
        return -1;                                                                                 \
    } while (0)
    if (!frame || off > flen || len > flen - off)
        CC_FAIL("the create contexts (offset %zu, %zu bytes) lie outside the %zu-byte reply", off,
                len, flen);
    if (off % 8 != 0)
        CC_FAIL("the create contexts start at offset %zu, not on an 8-byte boundary", off);
    const size_t end = off + len;
    size_t at = off;
    for (int i = 0;; i++) {
        if (i >= VD3C_CC_MAX)
            CC_FAIL("more than %d create contexts", VD3C_CC_MAX);
        if (end - at < kHead)
            CC_FAIL("create context %d at offset %zu is cut short", i, at);
        const unsigned char *c = frame + at;
        size_t next = vd3c_r32(c);
        size_t noff = vd3c_r16(c + 4), nlen = vd3c_r16(c + 6);
        size_t doff = vd3c_r16(c + 10), dlen = vd3c_r32(c + 12);
        /* The context's own range: to its successor, or to the chain's end. */
        size_t cend = end - at;
        if (next != 0) {
            if (next % 8 != 0 || next < kHead || next > cend)
                CC_FAIL("create context %d at offset %zu has Next %zu", i, at, next);
            cend = next;
        }
        if (nlen == 0 || noff < kHead || noff > cend || nlen > cend - noff)
            CC_FAIL("the name of create context %d at offset %zu lies outside it", i, at);
        if (dlen != 0 && (doff < kHead || doff > cend || dlen > cend - doff))
            CC_FAIL("the data of create context %d at offset %zu lies outside it", i, at);
        if (take(c + noff, nlen, dlen ? c + doff : NULL, dlen, o) != 0) {
            char tag[5] = {0};
            for (size_t k = 0; k < 4 && k < nlen; k++) {
                unsigned char ch = c[noff + k];
                tag[k] = ch >= 0x20 && ch < 0x7F ? (char)ch : '?';
            }
            CC_FAIL("create context %.4s at offset %zu has %zu bytes of data", tag, at, dlen);
        }
        if (next == 0)
            break;
        at += next;
    }
#undef CC_FAIL
    return 0;
}

int vd3c_lease_break_parse(const unsigned char *body, size_t n, vd3c_lease_break *o)
{
    memset(o, 0, sizeof *o);
    /* 2.2.23.2: StructureSize 44, NewEpoch, Flags, LeaseKey, CurrentLeaseState,
     * NewLeaseState, BreakReason, AccessMaskHint, ShareMaskHint. */
    if (!body || n < 44 || vd3c_r16(body) != 44)
        return -1;
    o->epoch = vd3c_r16(body + 2);
    o->flags = vd3c_r32(body + 4);
    memcpy(o->lease_key, body + 8, 16);
    o->cur_state = vd3c_r32(body + 24);
    o->new_state = vd3c_r32(body + 28);
    return 0;
}

void vd3c_lease_ack_body(unsigned char out[36], const uint8_t key[16], unsigned state)
{
    /* 2.2.24.2: StructureSize 36, Reserved, Flags 0, LeaseKey, LeaseState,
     * LeaseDuration 0. */
    memset(out, 0, 36);
    vd3c_put16(out, 36);
    memcpy(out + 8, key, 16);
    vd3c_put32(out + 24, state);
}

} /* extern "C" */
