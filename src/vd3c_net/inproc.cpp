/*
 * The stream face of the in-process transports (the fake server, a host's
 * korvane_io record): requests are collected from the NBSS stream the frame
 * layer writes, answered whole, and their replies read back as a stream, so
 * that the frame layer treats every transport alike.
 */
#include <stdlib.h>
#include <string.h>

#include "net.h"
#include "vd3c_util/alloc.h"

namespace {

constexpr size_t kQueueMax = 4096; /* replies waiting at most */

size_t nbss_len(const unsigned char *h)
{
    return ((size_t)h[1] << 16) | ((size_t)h[2] << 8) | (size_t)h[3];
}

/* Takes ownership of *b (cleared); 0, or a library code with the message. */
int push(vd3c_inproc *ip, vd3c_buf *b)
{
    if (ip->n == kQueueMax) {
        vd3c_buf_free(b);
        return vd3c_fail(VD3C_ELIMIT, "more than %u replies waiting", (unsigned)kQueueMax);
    }
    if (ip->n == ip->cap) {
        size_t cap = ip->cap ? ip->cap * 2 : 16;
        vd3c_buf *nq = (vd3c_buf *)vd3c_malloc(cap * sizeof *nq);
        if (!nq) {
            vd3c_buf_free(b);
            return vd3c_fail(VD3C_ENOMEM, "out of memory");
        }
        for (size_t i = 0; i < ip->n; i++)
            nq[i] = ip->q[(ip->head + i) % ip->cap];
        free(ip->q);
        ip->q = nq;
        ip->cap = cap;
        ip->head = 0;
    }
    ip->q[(ip->head + ip->n) % ip->cap] = *b;
    ip->n++;
    memset(b, 0, sizeof *b);
    return 0;
}

/* Answers the whole request collected in ip->req and queues the reply. */
int answer_one(vd3c_inproc *ip)
{
    const unsigned char *p = (const unsigned char *)ip->req.p;
    size_t rn = ip->req.n - 4;
    vd3c_buf rep = {};
    unsigned char h[4] = {0, 0, 0, 0};
    vd3c_buf_put(&rep, h, 4);
    int r = ip->answer(ip, p + 4, rn, &rep);
    ip->req.n = 0;
    if (r == 0 && rep.oom)
        r = vd3c_fail(VD3C_ENOMEM, "out of memory");
    if (r == 0 && rep.n - 4 > 0xFFFFFFu)
        r = vd3c_fail(VD3C_EPROTO, "reply larger than an NBSS frame");
    if (r != 0) {
        vd3c_buf_free(&rep);
        return r;
    }
    size_t len = rep.n - 4;
    unsigned char *q = (unsigned char *)rep.p;
    q[1] = (unsigned char)(len >> 16);
    q[2] = (unsigned char)(len >> 8);
    q[3] = (unsigned char)len;
    return push(ip, &rep);
}

} // namespace

extern "C" {

int vd3c_inproc_write(vd3c_inproc *ip, const void *buf, int len)
{
    if (!ip || len < 0 || (len && !buf))
        return -1;
    const unsigned char *p = (const unsigned char *)buf;
    while (len > 0) {
        /* The header first, then exactly the bytes it announces. */
        size_t want = 4;
        if (ip->req.n >= 4)
            want = 4 + nbss_len((const unsigned char *)ip->req.p);
        size_t take = want - ip->req.n;
        if (take > (size_t)len)
            take = (size_t)len;
        vd3c_buf_put(&ip->req, p, take);
        if (ip->req.oom) {
            vd3c_buf_free(&ip->req);
            return VD3C_IO_FAIL(vd3c_fail(VD3C_ENOMEM, "out of memory"));
        }
        p += take;
        len -= (int)take;
        if (ip->req.n >= 4 && ip->req.n == 4 + nbss_len((const unsigned char *)ip->req.p)) {
            int r = answer_one(ip);
            if (r != 0)
                return VD3C_IO_FAIL(r);
        }
    }
    return 0;
}

int vd3c_inproc_read(vd3c_inproc *ip, void *buf, int cap)
{
    if (!ip || cap <= 0 || !buf)
        return -1;
    if (ip->n == 0)
        return VD3C_IO_FAIL(vd3c_fail(VD3C_EPROTO, "%s", ip->silent ? ip->silent : "no reply"));
    vd3c_buf *h = &ip->q[ip->head];
    size_t left = h->n - ip->off;
    size_t k = left < (size_t)cap ? left : (size_t)cap;
    memcpy(buf, h->p + ip->off, k);
    ip->off += k;
    if (ip->off == h->n) {
        vd3c_buf_free(h);
        ip->head = (ip->head + 1) % ip->cap;
        ip->n--;
        ip->off = 0;
    }
    return (int)k;
}

void vd3c_inproc_install(vd3c_io *io, void *ctx, vd3c_wake *wake,
                         int (*connect)(void *, const char *, int, int),
                         int (*write)(void *, const void *, int),
                         int (*read)(void *, void *, int, int), void (*close)(void *))
{
    io->ctx = ctx;
    io->wake = wake;
    io->local = 1;
    io->connect = connect;
    io->write = write;
    io->read = read;
    io->close = close;
}

void vd3c_inproc_clear(vd3c_inproc *ip)
{
    if (!ip)
        return;
    for (size_t i = 0; i < ip->n; i++)
        vd3c_buf_free(&ip->q[(ip->head + i) % ip->cap]);
    free(ip->q);
    vd3c_buf_free(&ip->req);
    ip->q = NULL;
    ip->cap = ip->head = ip->n = ip->off = 0;
}

} /* extern "C" */
