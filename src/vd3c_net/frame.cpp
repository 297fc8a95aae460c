/*
 * One SMB2 frame out, one frame in: NetBIOS session-service framing (RFC
 * 1002 session message: type byte 0, 24-bit big-endian length), frame
 * dumps, the exact-length reader and the one-shot socket round trip; and
 * the send-only half used to keep several requests in flight.
 *
 * Every transport is a byte stream behind the vd3c_io record (the fake and
 * host-I/O transports answer in-process and keep their replies until read:
 * vd3c_net/inproc.cpp), so nothing here knows which one it drives.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "net.h"
#include "vd3c_util/alloc.h"

namespace {

constexpr unsigned kMin = VD3C_HDR_LEN;    /* smallest payload accepted */
constexpr unsigned kMax = VD3C_MAX_FRAME;  /* largest payload either way */
constexpr int kPiece = 65536;              /* largest single read */
constexpr int kRoundTripMs = 30000;

void nbss_header(unsigned char h[4], size_t len)
{
    h[0] = 0;
    h[1] = (unsigned char)((len >> 16) & 0xFF);
    h[2] = (unsigned char)((len >> 8) & 0xFF);
    h[3] = (unsigned char)(len & 0xFF);
}

/* Writes all n bytes to fd; false on any failure. */
bool write_all(int fd, const unsigned char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

/* Appends header and payload to the file named by the variable, if any.
 * The dump holds the NTLM AUTHENTICATE and the server's challenge, which
 * allow offline password guessing, so a new file is readable by its owner
 * only; an existing file is appended to as it is. Anything but a regular
 * file is left alone. */
void dump_to(const char *var, const unsigned char h[4], const unsigned char *p, size_t n)
{
    const char *path = getenv(var);
    if (!path || !path[0])
        return;
    /* Regular files only: opening a FIFO without a reader would wait for
     * one, and writing to one whose reader left would raise SIGPIPE. */
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return;
    }
    if (write_all(fd, h, 4) && n && p)
        (void)write_all(fd, p, n);
    close(fd);
}

/* Keeps a cancel of the call from cutting a reply: set from the first byte
 * of a frame to its last (vd3c_wake.hold), restored when the scope ends. */
struct frame_hold {
    vd3c_wake *w;
    int saved;
    explicit frame_hold(vd3c_wake *wk) : w(wk), saved(wk ? wk->hold : 0) {}
    bool is_on = false;
    void on()
    {
        is_on = true;
        if (w)
            w->hold = 1;
    }
    void off()
    {
        is_on = false;
        if (w)
            w->hold = saved;
    }
    int held() const { return is_on ? 1 : 0; }
    ~frame_hold()
    {
        if (w)
            w->hold = saved;
    }
    frame_hold(const frame_hold &) = delete;
    frame_hold &operator=(const frame_hold &) = delete;
};

/* Writes the 4-byte header and the payload; 0, or -1 with the message set
 * ("cancelled" when the call was cancelled while the write waited for room).
 * A failed write may have left part of the frame on the wire: the stream is
 * then torn (io->torn) and the connection must end. */
int nbss_write(vd3c_io *io, const unsigned char *req, size_t rn)
{
    unsigned char h[4];
    nbss_header(h, rn);
    int r = io->write(io->ctx, h, 4);
    if (r == 0 && rn)
        r = io->write(io->ctx, req, (int)rn);
    if (r == 0)
        return 0;
    io->torn = 1;
    if (r <= VD3C_IO_FAIL(0))
        return VD3C_IO_CODE(r);
    if (r == -3)
        return vd3c_fail(VD3C_ENET, "cancelled");
    return vd3c_fail(VD3C_ENET, "write failed");
}

/* The failure of a read slot's result r (-2 time-out, -3 cancelled, or a
 * code with its message from an in-process transport). */
int read_failed(vd3c_io *io, int r, int timeout_ms)
{
    if (r <= VD3C_IO_FAIL(0))
        return VD3C_IO_CODE(r);
    if (r == -3)
        return vd3c_fail(VD3C_ENET, "cancelled");
    if (r == -2) {
        vd3c_wake_timeout(io->wake);
        return vd3c_fail(VD3C_ENET, "no reply within %d ms", timeout_ms);
    }
    if (r == 0)
        return vd3c_fail(VD3C_ENET, "connection closed by the peer");
    return vd3c_fail(VD3C_ENET, "read failed");
}

/* Milliseconds left until deadline, never negative. */
int left_ms(long long deadline)
{
    long long d = deadline - vd3c_now_ms();
    if (d <= 0)
        return 0;
    return d > 0x7FFFFFFF ? 0x7FFFFFFF : (int)d;
}

/* The deadline of one reply: timeout_ms from now, or the call's deadline
 * when that comes first. */
long long frame_deadline(const vd3c_io *io, int timeout_ms)
{
    long long d = vd3c_now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    if (io->deadline_ms > 0 && io->deadline_ms < d)
        d = io->deadline_ms;
    return d;
}

/* Reads exactly n bytes into b (replacing its content), every read call
 * bounded by what is left until the deadline (timeout_ms is only named in
 * the message). */
int read_exact(vd3c_io *io, vd3c_buf *b, size_t n, long long deadline, int timeout_ms)
{
    if (n > kMax)
        return vd3c_fail(VD3C_ELIMIT, "the peer announced a %u-byte frame", (unsigned)n);
    if (b->cap <= n) {
        /* The frame and a NUL, in whole pages: no more than that, since a
         * reply buffer may be kept (read-ahead holds its replies). */
        size_t cap = (n + 1 + 4095) & ~(size_t)4095;
        char *np = (char *)vd3c_realloc(b->p, cap);
        if (!np)
            return vd3c_fail(VD3C_ENOMEM, "out of memory");
        b->p = np;
        b->cap = cap;
    }
    b->n = 0;
    b->p[0] = 0;
    size_t got = 0;
    while (got < n) {
        size_t want = n - got;
        int r = io->read(io->ctx, b->p + got, want > (size_t)kPiece ? kPiece : (int)want,
                         left_ms(deadline));
        if (r > 0) {
            got += (size_t)r;
            if (got < n && left_ms(deadline) == 0)
                r = -2;
            else
                continue;
        }
        b->p[0] = 0;
        return read_failed(io, r, timeout_ms);
    }
    b->n = n;
    b->p[n] = 0;
    return 0;
}

/* Reads one 4-byte NBSS header by the deadline. TCP may split even these
 * four bytes, so the header is collected until complete; once its first
 * byte is in, a cancel waits for the end of the frame (hold). 0, or the
 * failing read's result (-1 error, -2 time-out, -3 cancelled, -4 closed). */
int read_header(vd3c_io *io, unsigned char h[4], long long deadline, frame_hold &hold)
{
    int got = 0;
    while (got < 4) {
        int r = io->read(io->ctx, h + got, 4 - got, left_ms(deadline));
        if (r == -2 && got == 0)
            io->quiet = 1;
        if (r <= 0)
            return r == 0 ? -4 : r;
        got += r;
        hold.on();
        if (got < 4 && left_ms(deadline) == 0)
            return -2;
    }
    return 0;
}

/* The message of a failed read_header, in words for the person reading it:
 * the wait was cancelled, the server did not answer within the time-out
 * (which marks the session), closed the connection, or the connection
 * failed. timeout_ms is only named in the message. */
int header_failed(vd3c_io *io, int r, int timeout_ms)
{
    if (r <= VD3C_IO_FAIL(0))
        return VD3C_IO_CODE(r);
    if (r == -3)
        return vd3c_fail(VD3C_ENET, "cancelled");
    if (r == -2) {
        vd3c_wake_timeout(io->wake);
        if (timeout_ms >= 1000 && timeout_ms % 1000 == 0)
            return vd3c_fail(VD3C_ENET, "the server did not answer within %d s", timeout_ms / 1000);
        return vd3c_fail(VD3C_ENET, "the server did not answer within %d ms", timeout_ms);
    }
    if (r == -4)
        return vd3c_fail(VD3C_ENET, "the server closed the connection without answering");
    return vd3c_fail(VD3C_ENET, "the connection broke before the server answered");
}

/* Header checks shared by both readers; 0 or a failure with its message. */
int check_type(vd3c_io *io, const unsigned char h[4])
{
    if (h[0] == 0x83) {
        io->nbss_refused = 1;
        return vd3c_fail(VD3C_ENET, "the server requires a NetBIOS session request (it answered "
                                    "with a negative session response, RFC 1002 4.3.4)");
    }
    if (h[0] != 0)
        return vd3c_fail(VD3C_EPROTO, "NBSS type byte %02x", h[0]);
    return 0;
}

size_t header_len(const unsigned char h[4])
{
    return ((size_t)h[1] << 16) | ((size_t)h[2] << 8) | (size_t)h[3];
}

void roundtrip_close(void *ctx) { vd3c_sock_close_fd(ctx); }

} // namespace

extern "C" {

int vd3c_net_frame(vd3c_io *io, const unsigned char *req, size_t rn, vd3c_buf *rep,
                   int timeout_ms)
{
    if (!io || !rep || (rn && !req))
        return vd3c_fail(VD3C_EINVAL, "no frame to send");
    unsigned char h[4];
    /* The request dump holds the frames sent; a receive-only call (the reply
     * half of every exchange) adds nothing to it. */
    if (rn > 0 && rn <= 0xFFFFFFu) {
        nbss_header(h, rn);
        dump_to("VDSMB3C_DUMP", h, req, rn);
    }
    io->quiet = 0;
    if (vd3c_wake_cancelled(io->wake))
        return vd3c_fail(VD3C_ENET, "cancelled");
    if (!io->read || !io->write)
        return vd3c_fail(VD3C_ENOSESSION, "no transport");
    if (rn > 0) {
        if (rn > kMax) {
            vd3c_set_error("frame larger than %u bytes", kMax);
            return VD3C_ENET;
        }
        int w = nbss_write(io, req, rn);
        if (w != 0)
            return w;
    }
    long long deadline = frame_deadline(io, timeout_ms);
    /* From the first byte of the reply to its last, a cancel waits: the
     * stream stops at a frame boundary, or it is torn (a time-out or a
     * failure mid-frame) and the connection must end. */
    frame_hold hold(io->wake);
    int r = read_header(io, h, deadline, hold);
    if (r != 0) {
        io->torn = hold.held();
        return header_failed(io, r, timeout_ms);
    }
    r = check_type(io, h);
    if (r != 0)
        return r;
    if (header_len(h) == 0) { /* one keep-alive is skipped */
        hold.off();
        r = read_header(io, h, deadline, hold);
        if (r != 0) {
            io->torn = hold.held();
            return header_failed(io, r, timeout_ms);
        }
        r = check_type(io, h);
        if (r != 0)
            return r;
    }
    size_t len = header_len(h);
    if (len < kMin)
        return vd3c_fail(VD3C_EPROTO, "NBSS frame shorter than an SMB2 header");
    r = read_exact(io, rep, len, deadline, timeout_ms);
    if (r != 0) {
        io->torn = 1;
        return r;
    }
    if (!io->local)
        dump_to("VDSMB3C_RDUMP", h, (const unsigned char *)rep->p, rep->n);
    return 0;
}

int vd3c_net_quiet_timeout(const vd3c_io *io) { return io && io->quiet; }

int vd3c_net_send(vd3c_io *io, const unsigned char *req, size_t rn)
{
    if (!io || !req || rn == 0)
        return vd3c_fail(VD3C_EINVAL, "no frame to send");
    unsigned char h[4];
    if (rn <= 0xFFFFFFu) {
        nbss_header(h, rn);
        dump_to("VDSMB3C_DUMP", h, req, rn);
    }
    if (!io->read || !io->write)
        return vd3c_fail(VD3C_ENOSESSION, "no transport");
    if (rn > kMax) {
        vd3c_set_error("frame larger than %u bytes", kMax);
        return VD3C_ENET;
    }
    return nbss_write(io, req, rn);
}

int vd3c_net_socket_roundtrip(const char *host, int port, const unsigned char *req, size_t rn,
                              vd3c_buf *rep)
{
    if (!rep || (rn && !req))
        return vd3c_fail(VD3C_EINVAL, "no frame to send");
    sockctx c;
    memset(&c, 0, sizeof c);
    c.s = -1;
    vd3c_io io = {};
    io.ctx = &c;
    io.connect = vd3c_sock_connect;
    io.write = vd3c_sock_write;
    io.read = vd3c_sock_read;
    io.close = roundtrip_close;
    if (io.connect(io.ctx, host, port, kRoundTripMs) != 0)
        return VD3C_ENET;
    if (rn > kMax) {
        vd3c_set_error("frame larger than %u bytes", kMax);
        io.close(io.ctx);
        return VD3C_ENET;
    }
    int w = nbss_write(&io, req, rn);
    if (w != 0) {
        io.close(io.ctx);
        return w;
    }
    unsigned char h[4];
    long long deadline = frame_deadline(&io, kRoundTripMs);
    frame_hold hold(io.wake);
    int hr = read_header(&io, h, deadline, hold);
    if (hr != 0) {
        io.close(io.ctx);
        return header_failed(&io, hr, kRoundTripMs);
    }
    int r = check_type(&io, h);
    if (r == 0 && header_len(h) < kMin)
        r = vd3c_fail(VD3C_EPROTO, "NBSS frame shorter than an SMB2 header");
    if (r == 0)
        r = read_exact(&io, rep, header_len(h), deadline, kRoundTripMs);
    io.close(io.ctx);
    return r;
}

} /* extern "C" */
