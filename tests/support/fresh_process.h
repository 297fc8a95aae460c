// Runs a body in a fresh child process (fork), so that the library calls it
// makes are the first the process makes: the parent of these tests never
// calls the library. The body returns "" on success or what went wrong; the
// child reports it through a pipe and ends with _exit, so nothing the parent
// registered at exit (a Samba instance's shutdown) runs in it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vd3ct {

template <typename F> std::string in_fresh_process(F body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return "fork failed";
    }
    if (pid == 0) {
        close(fds[0]);
        std::string why = body();
        size_t off = 0;
        while (off < why.size()) {
            ssize_t w = write(fds[1], why.data() + off, why.size() - off);
            if (w <= 0)
                break;
            off += (size_t)w;
        }
        _exit(why.empty() ? 0 : 1);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    for (;;) {
        ssize_t r = read(fds[0], buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        out.append(buf, (size_t)r);
    }
    close(fds[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(st))
        return out + " (the child ended by signal " + std::to_string(WTERMSIG(st)) + ")";
    if (WEXITSTATUS(st) != 0 && out.empty())
        return "the child failed with no message";
    return out;
}

// A TCP socket listening on 127.0.0.1 at a port the system chooses (*port),
// which never accepts unless the test does: a peer that never answers. -1
// when it cannot be made.
inline int loopback_listener(int *port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, (sockaddr *)&a, sizeof a) != 0 || listen(s, 8) != 0 ||
        getsockname(s, (sockaddr *)&a, &len) != 0) {
        if (s >= 0)
            close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

} // namespace vd3ct
