// The NBSS reader of the socket path (RFC 1002 session messages, one
// keep-alive skipped, the 4-byte header and the payload collected across
// short reads): vd3c_net_frame over a transport whose reads return the input
// in pieces of input-chosen sizes, with ends and time-outs on the way.
//
// Input: byte 0 the piece-size pattern, then the byte stream of the peer.
#include "fuzz_common.h"

namespace {

struct Peer {
    const uint8_t *p;
    size_t n, pos;
    unsigned pat;
    int calls;
};

int p_connect(void *, const char *, int, int) { return 0; }
int p_write(void *, const void *, int) { return 0; }
void p_close(void *) {}

int p_read(void *ctx, void *buf, int cap, int timeout_ms)
{
    (void)timeout_ms;
    Peer *q = (Peer *)ctx;
    q->calls++;
    if (q->calls > 100000)
        return -1;
    if (q->pos >= q->n)
        return (q->pat & 0x80) ? -2 : 0;
    size_t piece = 1 + ((q->pat * (unsigned)q->calls) & 0x3F) * ((q->pat & 0x40) ? 1024 : 1);
    size_t k = q->n - q->pos;
    if (k > piece)
        k = piece;
    if (k > (size_t)cap)
        k = (size_t)cap;
    memcpy(buf, q->p + q->pos, k);
    q->pos += k;
    return (int)k;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    Peer q = {data + 1, size - 1, 0, data[0], 0};
    vd3c_io io = {&q, p_connect, p_write, p_read, p_close};
    static const unsigned char req[64] = {0xFE, 'S', 'M', 'B', 64};
    vd3c_buf rep = {};
    for (int i = 0; i < 3; i++) {
        int r = vd3c_net_frame(&io, i == 0 ? req : nullptr, i == 0 ? sizeof req : 0, &rep, 50);
        if (r == 0 && (rep.n < 64 || rep.n > VD3C_MAX_FRAME || !rep.p || rep.p[rep.n] != 0))
            __builtin_trap();
        if (r != 0) {
            if (vd3c_error()[0] == 0)
                __builtin_trap();
            break;
        }
        rep.n = 0;
    }
    vd3c_buf_free(&rep);
    return 0;
}
