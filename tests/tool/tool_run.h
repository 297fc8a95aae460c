// Runs the command-line tool as a child process for the tool's tests: a
// fresh session without a controlling terminal (so it can never prompt), a
// small fixed environment (TZ=UTC), standard output and error captured.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>

#include "command_output.h"
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vd3ct {

struct ToolResult {
    int status = -1; // exit code, or 128 + signal
    std::string out, err;
};

struct ToolRun {
    std::vector<std::string> env;  // extra "NAME=value" entries
    std::string input;             // standard input (else /dev/null)
    bool use_input = false;
    std::string cwd;               // working folder (else the current one)
};

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &data, int mode = 0644)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path << ": " << strerror(errno);
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    fclose(f);
    chmod(path.c_str(), (mode_t)mode);
}

// A temporary folder removed with everything in it when the object goes.
struct TempDir {
    std::string path;
    TempDir()
    {
        char t[] = "/tmp/vd3c-tool-XXXXXX";
        if (mkdtemp(t))
            path = t;
        chmod(path.c_str(), 0755);
    }
    ~TempDir()
    {
        if (!path.empty()) {
            std::string cmd = "rm -rf '" + path + "'";
            int rc = system(cmd.c_str());
            (void)rc;
        }
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Everything the child needs, prepared before fork so the child only makes
// system calls.
struct ToolExec {
    std::string tool = VD3C_TOOL_PATH, cwd, emulator;
    std::vector<std::string> env, args;
    std::vector<char *> envp, argv;

    ToolExec(const std::vector<std::string> &a, const ToolRun &r) : cwd(r.cwd), args(a)
    {
        env = {"PATH=/usr/bin:/bin", "TZ=UTC", "LC_ALL=C"};
        for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char *v = getenv(keep))
                env.push_back(std::string(keep) + "=" + v);
        for (const std::string &e : r.env)
            env.push_back(e);
        for (std::string &e : env)
            envp.push_back(&e[0]);
        envp.push_back(nullptr);
#ifdef VD3C_EMULATOR
        // A cross build: the tool is a program of the target, run by qemu-user.
        emulator = VD3C_EMULATOR;
        argv.push_back(&emulator[0]);
#endif
        argv.push_back(&tool[0]);
        for (std::string &s : args)
            argv.push_back(&s[0]);
        argv.push_back(nullptr);
    }
    [[noreturn]] void exec(int in_fd, int out_fd, int err_fd)
    {
        setsid(); // no controlling terminal: /dev/tty cannot be opened
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
};

// A running tool; finish() waits for it and collects its output.
struct ToolProcess {
    pid_t pid = -1;
    std::string out_path, err_path;
    TempDir dir;

    ToolProcess(const std::vector<std::string> &args, const ToolRun &r = {})
    {
        out_path = dir / "stdout";
        err_path = dir / "stderr";
        int in_fd;
        std::string in_path = dir / "stdin";
        if (r.use_input) {
            write_file(in_path, r.input);
            in_fd = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
        } else {
            in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ToolExec x(args, r);
        pid = fork();
        if (pid == 0)
            x.exec(in_fd, out_fd, err_fd);
        close(in_fd);
        close(out_fd);
        close(err_fd);
    }
    ToolResult finish()
    {
        ToolResult res;
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        res.out = read_file(out_path);
        res.err = read_file(err_path);
        return res;
    }
    ~ToolProcess()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

inline ToolResult run_tool(const std::vector<std::string> &args, const ToolRun &r = {})
{
    ToolProcess p(args, r);
    return p.finish();
}

// /proc/<pid>/<what> of a running process (NUL bytes kept).
inline std::string proc_file(pid_t pid, const char *what)
{
    return read_file("/proc/" + std::to_string(pid) + "/" + what);
}

// sha256sum of a file, the hex digest only.
inline std::string sha256_of(const std::string &path)
{
    std::string s = vd3ct::command_output("sha256sum '" + path + "'");
    return s.substr(0, s.find(' '));
}

inline std::string describe(const ToolResult &r)
{
    return "exit " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// n bytes of a fixed pseudo-random sequence (fixtures that must differ
// from each other and from zeros).
inline std::string pseudo_random(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    unsigned x = seed;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 23);
    }
    return s;
}

// Everything a pseudo-terminal's master side receives until the last holder
// of the terminal is gone (EIO) or nothing comes for timeout_ms.
inline std::string read_pty(int master, int timeout_ms = 30000)
{
    std::string bytes;
    char buf[65536];
    for (;;) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            break;
        ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(buf, (size_t)n);
    }
    return bytes;
}

// Lines of a text without the final newline.
inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> v;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            v.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty())
        v.push_back(cur);
    return v;
}

} // namespace vd3ct
