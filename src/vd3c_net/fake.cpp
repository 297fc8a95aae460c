/*
 * The in-process transport: every frame goes straight to the fake server,
 * which answers with an NBSS-framed reply in memory.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "net.h"

namespace {

// Only the host name "fake", in any letter case, is accepted, and only while the fake server has
// its data loaded.
int fake_connect(void *ctx, const char *host, int port, int timeout_ms)
{
    (void)ctx;
    (void)port;
    (void)timeout_ms;
    if (host && strcasecmp(host, "fake") == 0)
        return vd3c_fake_loaded() ? 0 : -1;
    vd3c_set_error("no fake server for %.200s", host ? host : "");
    return -1;
}

// Moves no data: vd3c_net_frame and vd3c_net_send recognise this transport and call
// vd3c_net_fake_exchange before they would reach the write or read slot.
int fake_write(void *ctx, const void *buf, int len)
{
    (void)ctx;
    (void)buf;
    (void)len;
    return 0;
}

int fake_read(void *ctx, void *buf, int cap, int timeout_ms)
{
    (void)ctx;
    (void)buf;
    (void)cap;
    (void)timeout_ms;
    return 0;
}

void fake_close(void *ctx)
{
    (void)ctx;
    vd3c_net_queue_clear();
}

} // namespace

extern "C" {

int vd3c_net_io_fake(vd3c_io *io)
{
    if (!io)
        return -1;
    memset(io, 0, sizeof *io);
    // Drops replies still queued for this thread's session, so a new connection cannot receive an
    // old answer.
    vd3c_net_queue_clear();
    io->connect = fake_connect;
    io->write = fake_write;
    io->read = fake_read;
    io->close = fake_close;
    return 0;
}

// The connect pointer serves as the transport's tag, so replacing that slot would send frames down
// the socket path.
int vd3c_net_is_fake(const vd3c_io *io) { return io && io->connect == fake_connect; }

// Sets *why only on failure; the callers turn it into the error message.
int vd3c_net_fake_exchange(const unsigned char *req, size_t rn, vd3c_buf *rep, const char **why)
{
    vd3c_buf out = {};
    vd3c_fake_handle_frame(req, rn, &out, "127.0.0.1");
    int r = 0;
    if (out.oom) {
        *why = "out of memory";
        r = VD3C_ENOMEM;
    } else if (out.n == 0) {
        *why = "the fake server produced no reply";
        r = VD3C_EPROTO;
    } else if (out.n <= 67) {
        *why = "fake reply too short";
        // The minimum is 68 bytes: 4 of framing and a 64-byte SMB2 header.
        r = VD3C_EPROTO;
    } else {
        const unsigned char *p = (const unsigned char *)out.p;
        // Big-endian, 24 bits: 00 01 2C gives 300, so out must hold at least 304 bytes.
        size_t len = ((size_t)p[1] << 16) | ((size_t)p[2] << 8) | (size_t)p[3];
        if (len + 4 > out.n) {
            *why = "fake NBSS length lies";
            r = VD3C_EPROTO;
        } else {
            vd3c_buf_put(rep, p + 4, len);
            if (rep->oom) {
                *why = "out of memory";
                r = VD3C_ENOMEM;
            }
        }
    }
    vd3c_buf_free(&out);
    return r;
}

} /* extern "C" */
