/*
 * Compound chains (MS-SMB2 2.2.1.2 NextCommand, 3.2.4.1.4, 3.3.4.1.3): the
 * one splitter both the client (for replies) and the fake server (for
 * requests) use. Every offset comes from the peer, so each is bounded and
 * aligned before it is followed, and the number of messages is capped.
 */
#include <stdio.h>

#include "vd3c_wire/wire.h"

namespace {

void say(char *why, size_t why_len, const char *what, size_t off, unsigned v)
{
    if (why && why_len)
        snprintf(why, why_len, "compound message at offset %zu: %s (%u)", off, what, v);
}

bool is_smb2(const unsigned char *p) { return p[0] == 0xFE && p[1] == 'S' && p[2] == 'M' && p[3] == 'B'; }

} // namespace

extern "C" {

int vd3c_chain_split(const unsigned char *p, size_t n, vd3c_seg *segs, int max, char *why,
                     size_t why_len)
{
    if (why && why_len)
        why[0] = 0;
    if (!p || !segs || max < 1) {
        say(why, why_len, "no chain", 0, 0);
        return -1;
    }
    size_t off = 0;
    for (int i = 0;; i++) {
        if (i >= max) {
            say(why, why_len, "more messages than a compound may hold", off, (unsigned)max);
            return -1;
        }
        if (off > n || n - off < VD3C_HDR_LEN) {
            say(why, why_len, "cut before the end of its SMB2 header", off, (unsigned)(n - off));
            return -1;
        }
        if (!is_smb2(p + off)) {
            say(why, why_len, "not an SMB2 header", off, 0);
            return -1;
        }
        unsigned next = vd3c_r32(p + off + 20);
        if (next == 0) {
            segs[i].off = off;
            segs[i].len = n - off;
            return i + 1;
        }
        if (next % 8 != 0) {
            say(why, why_len, "NextCommand is not a multiple of 8", off, next);
            return -1;
        }
        if (next < VD3C_HDR_LEN || next > n - off) {
            say(why, why_len, "NextCommand points outside the frame", off, next);
            return -1;
        }
        segs[i].off = off;
        segs[i].len = next;
        off += next;
    }
}

} /* extern "C" */
