/*
 * DFS referral request and response (MS-DFSC 2.2.2, 2.2.4, 2.2.5.2-2.2.5.4).
 *
 * The response comes from the network: every count, size, offset and string
 * is checked against the buffer before it is used. Entries follow one
 * another at their Size; their strings are NUL-terminated UTF-16 at offsets
 * from the start of their entry, anywhere in the buffer. Name-list entries
 * (domain and DC referrals, ReferralEntryFlags bit 0x0002) and V1 entries
 * are not asked for (the request is for a path with MaxReferralLevel 4) and
 * are refused.
 */
#include <stdio.h>
#include <string.h>

#include "vd3c_base.h"
#include "vd3c_wire/wire.h"

namespace {

constexpr size_t kHeader = 8;       /* PathConsumed, NumberOfReferrals, ReferralHeaderFlags */
constexpr size_t kFixedV2 = 22;
constexpr size_t kFixedV34 = 34;
constexpr unsigned kNameListReferral = 0x0002u;
constexpr unsigned kRootTargets = 0x0001u; /* ServerType */

void say(char *why, size_t cap, const char *what)
{
    if (why && cap)
        snprintf(why, cap, "%s", what);
}

/* The NUL-terminated UTF-16 string at entry + off (inside p[0..n)) as UTF-8
 * into out: 0, or -1 when it leaves the buffer, is not UTF-16, is empty or
 * too long. */
int take_string(const unsigned char *p, size_t n, size_t entry, unsigned off, char *out,
                size_t cap)
{
    if (off == 0 || entry + off >= n)
        return -1;
    size_t at = entry + off;
    size_t end = at;
    while (end + 1 < n && (p[end] | p[end + 1]) != 0) {
        end += 2;
        if (end - at > 2 * (size_t)VD3C_DFS_PATH_MAX)
            return -1;
    }
    if (end + 1 >= n || end == at)
        return -1; /* no terminating NUL inside the buffer, or empty */
    int w = vd3c_utf16_to_utf8(p + at, end - at, out, (int)cap);
    return w > 0 ? 0 : -1;
}

} // namespace

extern "C" {

int vd3c_dfs_request(const char *path, unsigned char *out, size_t cap)
{
    if (!path || !out || cap < 4 || cap > 0x7FFFFFFFu)
        return -1;
    int ulen = 0;
    if (vd3c_utf8_to_utf16le(path, out + 2, (int)(cap - 4), &ulen) != 0)
        return -1;
    out[0] = 4; /* MaxReferralLevel */
    out[1] = 0;
    out[2 + ulen] = 0;
    out[3 + ulen] = 0;
    return ulen + 4;
}

int vd3c_dfs_parse(const unsigned char *p, size_t n, vd3c_dfs_referral *r, char *why, size_t cap)
{
    if (!r)
        return -1;
    memset(r, 0, sizeof *r);
    if (!p || n < kHeader) {
        say(why, cap, "the referral is shorter than its header");
        return -1;
    }
    r->path_consumed = vd3c_r16(p) / 2u;
    unsigned count = vd3c_r16(p + 2);
    r->header_flags = vd3c_r32(p + 4);
    if (count == 0) {
        say(why, cap, "the referral names no target");
        return -1;
    }
    if (count > VD3C_DFS_MAX_ENTRIES) {
        char t[96];
        snprintf(t, sizeof t, "the referral claims %u entries (at most %d are accepted)", count,
                 VD3C_DFS_MAX_ENTRIES);
        say(why, cap, t);
        return -1;
    }
    size_t at = kHeader;
    for (unsigned i = 0; i < count; i++) {
        if (at + 8 > n) {
            say(why, cap, "a referral entry lies outside the response");
            return -1;
        }
        unsigned version = vd3c_r16(p + at);
        unsigned size = vd3c_r16(p + at + 2);
        unsigned server_type = vd3c_r16(p + at + 4);
        unsigned eflags = vd3c_r16(p + at + 6);
        size_t fixed = version == 2 ? kFixedV2 : kFixedV34;
        if (version < 2 || version > 4) {
            say(why, cap, "a referral entry has an unknown version");
            return -1;
        }
        if (version >= 3 && (eflags & kNameListReferral)) {
            say(why, cap, "the referral is a name list, not a path referral");
            return -1;
        }
        if (size < fixed || at + size > n) {
            say(why, cap, "a referral entry's size does not fit the response");
            return -1;
        }
        unsigned ttl = vd3c_r32(p + at + (version == 2 ? 12 : 8));
        size_t offs = at + (version == 2 ? 16 : 12);
        unsigned path_off = vd3c_r16(p + offs);
        unsigned addr_off = vd3c_r16(p + offs + 4);
        char path[VD3C_DFS_PATH_MAX];
        char addr[VD3C_DFS_PATH_MAX];
        if (take_string(p, n, at, path_off, path, sizeof path) != 0 ||
            take_string(p, n, at, addr_off, addr, sizeof addr) != 0) {
            say(why, cap, "a referral entry's path lies outside the response or is not UTF-16");
            return -1;
        }
        if (i == 0) {
            memcpy(r->dfs_path, path, sizeof path);
            r->root = (server_type & kRootTargets) ? 1 : 0;
            r->ttl = ttl;
            r->version = (int)version;
        } else if (vd3c_casecmp(path, r->dfs_path) != 0) {
            say(why, cap, "the referral's entries name different DFS paths");
            return -1;
        }
        if (ttl < r->ttl)
            r->ttl = ttl;
        if (r->n < VD3C_DFS_MAX_TARGETS) {
            memcpy(r->target[r->n], addr, sizeof addr);
            r->n++;
        }
        at += size;
    }
    return 0;
}

} /* extern "C" */
