// Socket helpers of the in-test TCP peers (a server of the test's own on
// 127.0.0.1): the listener and whole-buffer send and receive. Each peer
// keeps its own wait (how long, what ends it early) and passes it in.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace vd3ct {

// A listening socket on 127.0.0.1 at a port the system chooses; -1 when
// that failed. *port gets the port (0 on failure).
inline int listen_loopback(int backlog, int *port)
{
    *port = 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, (sockaddr *)&a, &l) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// All n bytes to fd; false when the connection ended first.
inline bool send_exact(int fd, const void *p, size_t n)
{
    const uint8_t *b = (const uint8_t *)p;
    while (n) {
        ssize_t r = send(fd, b, n, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        b += r;
        n -= (size_t)r;
    }
    return true;
}

// All n bytes from fd, calling wait(fd) (true: readable) before each
// receive; false when the wait gave up or the connection ended.
template <class Wait> bool recv_exact(int fd, uint8_t *p, size_t n, Wait &&wait)
{
    while (n) {
        if (!wait(fd))
            return false;
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

} // namespace vd3ct
