// A tshark capture of one TCP port on the loopback interface of the calling
// process's network namespace (tshark is started from it), stopped by pid.
#pragma once
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vd3ct {

inline bool have_tshark()
{
    return access("/usr/bin/tshark", X_OK) == 0 && geteuid() == 0;
}

class Capture {
public:
    Capture(int port, const std::string &file) : file_(file)
    {
        std::string log = file + ".log";
        pid_ = fork();
        if (pid_ == 0) {
            FILE *e = freopen(log.c_str(), "w", stderr);
            (void)e;
            std::string filter = "tcp port " + std::to_string(port);
            execl("/usr/bin/tshark", "tshark", "-i", "lo", "-f", filter.c_str(), "-w",
                  file.c_str(), "-q", (char *)nullptr);
            _exit(127);
        }
        // Ready once it says it captures (at most 10 s).
        for (int i = 0; i < 200; i++) {
            std::ifstream f(log);
            std::stringstream ss;
            ss << f.rdbuf();
            if (ss.str().find("Capturing on") != std::string::npos) {
                // It says so a moment before the filter takes packets.
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Capture() { stop(); }
    bool ready() const { return ready_; }
    void stop()
    {
        if (pid_ <= 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let the last packets in
        kill(pid_, SIGINT);
        int st = 0;
        for (int i = 0; i < 100 && waitpid(pid_, &st, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (waitpid(pid_, &st, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
        }
        pid_ = -1;
    }

private:
    std::string file_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

} // namespace vd3ct
