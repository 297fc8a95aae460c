// The library never raises SIGPIPE: each case runs in a fresh child process
// with SIGPIPE at its default action (which ends the process), and writes
// to a peer that has reset the connection, or dumps frames to a FIFO.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fresh_process.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"

namespace {

// The peer accepts, then resets (SO_LINGER 0): every later write of the
// client meets ECONNRESET or EPIPE.
TEST(SigPipe, WritesToAPeerThatResetFailWithoutTheSignal)
{
    std::string why = vd3ct::in_fresh_process([] {
        signal(SIGPIPE, SIG_DFL);
        alarm(20);
        int port = 0;
        int ls = vd3ct::loopback_listener(&port);
        if (ls < 0)
            return std::string("no listener");
        vd3c_io io{};
        if (vd3c_net_io_socket(&io, nullptr) != 0 || io.connect(io.ctx, "127.0.0.1", port, 3000) != 0)
            return std::string("connect: ") + vd3c_error();
        int peer = accept(ls, nullptr, nullptr);
        linger lg = {1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(peer);
        usleep(100 * 1000);
        std::vector<unsigned char> big(1 << 20, 0x42);
        int fails = 0;
        for (int i = 0; i < 4; i++)
            fails += io.write(io.ctx, big.data(), (int)big.size()) < 0;
        io.close(io.ctx);
        close(ls);
        return fails == 4 ? std::string() : "only " + std::to_string(fails) + " writes failed";
    });
    EXPECT_EQ("", why);
}

// The same through the exported calls: a connect to a peer that reads the
// NEGOTIATE, answers nothing and resets, then another connect.
TEST(SigPipe, ConnectsToAResettingPeerFailWithoutTheSignal)
{
    std::string why = vd3ct::in_fresh_process([] {
        signal(SIGPIPE, SIG_DFL);
        alarm(20);
        int port = 0;
        int ls = vd3ct::loopback_listener(&port);
        if (ls < 0)
            return std::string("no listener");
        std::string bad;
        for (int i = 0; i < 3; i++) {
            if (fork() == 0) { // the peer, for one connection
                int c = accept(ls, nullptr, nullptr);
                char b[64];
                (void)!read(c, b, sizeof b);
                linger lg = {1, 0};
                setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                close(c);
                _exit(0);
            }
            int rc = vdsmb3c_connect("127.0.0.1", port, "", "u", "p");
            if (rc != VDSMB3C_E_NETWORK)
                bad += " rc " + std::to_string(rc) + ": " + vdsmb3c_last_error();
        }
        close(ls);
        return bad;
    });
    EXPECT_EQ("", why);
}

// A frame dump that names a FIFO is left alone: no wait for a reader, no
// SIGPIPE when the reader has gone.
TEST(SigPipe, AFrameDumpToAFifoIsLeftAlone)
{
    std::string why = vd3ct::in_fresh_process([] {
        signal(SIGPIPE, SIG_DFL);
        alarm(20);
        char dir[] = "/tmp/vd3c_fifo_XXXXXX";
        if (!mkdtemp(dir))
            return std::string("no folder");
        std::string fifo = std::string(dir) + "/dump";
        if (mkfifo(fifo.c_str(), 0600) != 0)
            return std::string("no fifo");
        setenv("VDSMB3C_DUMP", fifo.c_str(), 1);
        const char *tree = R"({"users":[{"name":"a","pass":"b"}],"shares":[{"name":"S","root":[]}]})";
        std::string bad;
        if (vdsmb3c_use_fake(tree) != 0 || vdsmb3c_connect("fake", 0, "", "a", "b") != 0)
            bad = std::string("no reader: ") + vdsmb3c_last_error();
        vdsmb3c_disconnect();
        // A reader that comes and goes.
        int r = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        if (vdsmb3c_connect("fake", 0, "", "a", "b") != 0)
            bad += std::string(" reader: ") + vdsmb3c_last_error();
        close(r);
        if (vdsmb3c_shares() < 0)
            bad += std::string(" reader gone: ") + vdsmb3c_last_error();
        vdsmb3c_disconnect();
        unlink(fifo.c_str());
        rmdir(dir);
        return bad;
    });
    EXPECT_EQ("", why);
}

} // namespace
