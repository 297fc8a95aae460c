/*
 * The TCP transport: non-blocking sockets with TCP_NODELAY, every wait a
 * poll() of at most one second, bounded by the caller's time-out (connect,
 * read) or by 30 seconds overall (write). Plain POSIX calls only, so the same
 * code builds against bionic (Android API 28).
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "net.h"
#include "vd3c_disc/disc.h"
#include "vd3c_util/alloc.h"

namespace {

constexpr int kSlice = 1000;           /* longest single poll, ms */
constexpr int kWriteDeadline = 30000;  /* a whole write, ms */

/* Milliseconds left until deadline (never negative). */
long long left_ms(long long deadline)
{
    long long d = deadline - vd3c_now_ms();
    return d > 0 ? d : 0;
}

int slice(long long left) { return left > kSlice ? kSlice : (int)left; }

/* One wait for fd (events ev) of at most ms, with the session's cancel
 * wake-up in the same poll set: 1 fd ready, 0 nothing yet, -1 poll failed,
 * -3 the call was cancelled. A wake-up meant for an earlier call is
 * consumed and the wait goes on. */
int wait_fd(vd3c_wake *wk, int fd, short ev, int ms)
{
    if (vd3c_wake_cancelled(wk))
        return -3;
    struct pollfd p[2] = {{fd, ev, 0}, {vd3c_wake_fd(wk), POLLIN, 0}};
    int np = p[1].fd >= 0 ? 2 : 1;
    for (;;) {
        int r = poll(p, (nfds_t)np, ms);
        if (r < 0 && errno == EINTR) {
            if (vd3c_wake_cancelled(wk))
                return -3;
            continue;
        }
        if (r < 0)
            return -1;
        if (np == 2 && p[1].revents) {
            uint64_t v;
            while (read(p[1].fd, &v, sizeof v) == (ssize_t)sizeof v) {
            }
            if (vd3c_wake_cancelled(wk))
                return -3;
        }
        return p[0].revents ? 1 : 0;
    }
}

void close_fd(int &fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

void store(sockctx *c, int fd, const char *host, int port)
{
    c->s = fd;
    snprintf(c->host, sizeof c->host, "%.250s", host);
    c->port = port;
}

/* Waits until fd connects or the deadline passes; 0 connected (SO_ERROR
 * still to be read), -1 timed out or poll failed, -3 cancelled. */
int wait_connect(vd3c_wake *wk, int fd, long long deadline)
{
    for (;;) {
        long long left = left_ms(deadline);
        if (left == 0)
            return -1;
        int r = wait_fd(wk, fd, POLLOUT, slice(left));
        if (r < 0)
            return r;
        if (r > 0)
            return 0;
    }
}

void sock_close_free(void *ctx)
{
    sockctx *c = (sockctx *)ctx;
    if (!c)
        return;
    close_fd(c->s);
    free(c);
}

} // namespace

extern "C" {

long long vd3c_unix_now(void) { return (long long)time(NULL); }

long long vd3c_now_ms(void) { return vd3c_disc_now_ms(); }

int vd3c_sock_connect(void *ctx, const char *host, int port, int timeout_ms)
{
    sockctx *c = (sockctx *)ctx;
    if (!c)
        return -1;
    close_fd(c->s);
    if (!host || !host[0] || port < 1 || port > 65535) {
        vd3c_set_error("bad host or port");
        return -1;
    }
    long long deadline = vd3c_now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    struct sockaddr_storage sa;
    socklen_t salen = 0;
    const char *via = "address";
    int rr = vd3c_net_resolve(host, port, c->wake, deadline, &sa, &salen, &via);
    if (rr != 0)
        return -1; /* the message is set */
    c->via = via;
    c->addr[0] = 0;
    if (sa.ss_family == AF_INET)
        inet_ntop(AF_INET, &((struct sockaddr_in *)&sa)->sin_addr, c->addr, sizeof c->addr);
    else
        inet_ntop(AF_INET6, &((struct sockaddr_in6 *)&sa)->sin6_addr, c->addr, sizeof c->addr);
    if (strcmp(via, "address") != 0)
        vd3c_trace("resolve: %.200s is %s by %s\n", host, c->addr, via);
    int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        vd3c_set_error("socket() failed");
        return -1;
    }
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl >= 0)
        (void)fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    int r = connect(fd, (struct sockaddr *)&sa, salen);
    int err = errno;
    if (r == 0) {
        store(c, fd, host, port);
        return 0;
    }
    if (err != EINPROGRESS && err != EINTR) {
        close(fd);
        vd3c_set_error("connect failed (%d)", err);
        return -1;
    }
    int w = wait_connect(c->wake, fd, deadline);
    if (w == -3) {
        close(fd);
        vd3c_set_error("cancelled");
        return -1;
    }
    if (w != 0) {
        close(fd);
        vd3c_wake_timeout(c->wake);
        vd3c_set_error("connect to %.200s:%d timed out", host, port);
        return -1;
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0)
        soerr = errno;
    if (soerr != 0) {
        close(fd);
        vd3c_set_error("connection refused (%d)", soerr);
        return -1;
    }
    store(c, fd, host, port);
    return 0;
}

int vd3c_sock_write(void *ctx, const void *buf, int len)
{
    sockctx *c = (sockctx *)ctx;
    if (!c || c->s < 0 || len < 0 || (len > 0 && !buf))
        return -1;
    if (len == 0)
        return 0;
    const char *p = (const char *)buf;
    size_t done = 0, want = (size_t)len;
    long long deadline = vd3c_now_ms() + kWriteDeadline;
    for (;;) {
        ssize_t r = send(c->s, p + done, want - done, MSG_NOSIGNAL);
        if (r > 0) {
            done += (size_t)r;
            if (done == want)
                return 0;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        /* No room in the send buffer: wait for it, one slice at most. */
        int pr = wait_fd(c->wake, c->s, POLLOUT, kSlice);
        if (pr == -3)
            return -3;
        if (pr <= 0)
            return -1;
        if (left_ms(deadline) == 0)
            return -1;
    }
}

int vd3c_sock_read(void *ctx, void *buf, int cap, int timeout_ms)
{
    sockctx *c = (sockctx *)ctx;
    if (!c || c->s < 0 || cap <= 0 || !buf)
        return -1;
    long long deadline = vd3c_now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        ssize_t r = recv(c->s, buf, (size_t)cap, 0);
        if (r > 0)
            return (int)r;
        if (r == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        long long left = left_ms(deadline);
        if (left == 0)
            return -2;
        int pr = wait_fd(c->wake, c->s, POLLIN, slice(left));
        if (pr < 0)
            return pr;
    }
}

void vd3c_sock_close_fd(void *ctx)
{
    sockctx *c = (sockctx *)ctx;
    if (c)
        close_fd(c->s);
}

int vd3c_net_io_socket(vd3c_io *io, vd3c_wake *wake)
{
    if (!io)
        return -1;
    memset(io, 0, sizeof *io);
    sockctx *c = (sockctx *)vd3c_calloc(1, sizeof *c);
    if (!c)
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    c->s = -1;
    c->wake = wake;
    c->via = "";
    io->wake = wake;
    io->ctx = c;
    io->connect = vd3c_sock_connect;
    io->write = vd3c_sock_write;
    io->read = vd3c_sock_read;
    io->close = sock_close_free;
    return 0;
}

int vd3c_net_resolved(const vd3c_io *io, const char **via, const char **addr)
{
    *via = "";
    *addr = "";
    if (!io || io->connect != vd3c_sock_connect || !io->ctx)
        return -1;
    const sockctx *c = (const sockctx *)io->ctx;
    *via = c->via ? c->via : "";
    *addr = c->addr;
    return 0;
}

} /* extern "C" */
