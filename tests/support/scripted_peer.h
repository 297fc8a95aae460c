// A scripted TCP peer for transport and exchange tests.
//
// ScriptedPeer listens on 127.0.0.1 at a free port (chosen by the system)
// from its constructor on. start() runs its script on a thread of its own:
// the steps are played in order on one connection at a time, and the first
// step that needs a connection accepts one. Every wait of the peer is bounded
// (step_timeout_ms, 10 s by default), so a test that goes wrong fails instead
// of hanging; the destructor stops the thread and closes every socket.
//
//   vd3ct::ScriptedPeer peer;
//   peer.read_frame()                       // one NBSS frame from the client
//       .send_frame(reply_bytes)            // NBSS header + payload
//       .close();                           // close this connection
//   peer.start();
//   ... connect the client to 127.0.0.1:peer.port() ...
//   EXPECT_TRUE(peer.wait());               // script completed without error
//   peer.requests()[0]                      // payload of the first frame read
//
// Steps:
//   accept()            take the next connection (closing the current one);
//                       needed only to serve several connections in turn
//   read(n)             read exactly n raw bytes (kept in raw_reads())
//   read_frame()        read one NBSS frame (4-byte header + payload); the
//                       payload is kept in requests()
//   send(bytes)         send raw bytes
//   send_frame(p)       send the NBSS header for p.size() and then p
//   send_header(len,t)  send only an NBSS header of type t announcing len
//   respond(fn)         send_frame(fn(last request payload)): for replies
//                       that depend on the request (MessageId, signature)
//   sleep_ms(ms)        pause
//   wait_close(ms)      read bytes until the client closes or ms pass (for
//                       a peer that never answers); what arrived is kept as
//                       one entry of raw_reads()
//   close()             close the current connection
// The script ends by closing whatever connection is still open.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vd3ct {

using Bytes = std::vector<uint8_t>;

// NBSS session-message framing of a payload (type 0, 24-bit length).
Bytes nbss(const Bytes &payload);

class ScriptedPeer {
public:
    ScriptedPeer();
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    // Listening port on 127.0.0.1 (0 when listening failed: see error()).
    int port() const { return port_; }

    ScriptedPeer &accept();
    ScriptedPeer &read(size_t n);
    ScriptedPeer &read_frame();
    ScriptedPeer &send(const Bytes &b);
    ScriptedPeer &send_frame(const Bytes &payload);
    ScriptedPeer &send_header(uint32_t len, uint8_t type = 0);
    ScriptedPeer &respond(std::function<Bytes(const Bytes &request)> fn);
    ScriptedPeer &sleep_ms(int ms);
    ScriptedPeer &wait_close(int ms);
    ScriptedPeer &close();

    // Longest wait of a single step (accept, read); default 10000 ms.
    void set_step_timeout(int ms) { step_timeout_ms_ = ms; }

    // Runs the script on the peer's thread.
    void start();
    // Waits up to ms for the script to end; true when it ended and every
    // step succeeded.
    bool wait(int ms = 20000);

    // What the peer has seen (copies; safe after wait()).
    std::vector<Bytes> requests() const;
    std::vector<Bytes> raw_reads() const;
    int connections() const { return connections_.load(); }
    // First failure of the script ("" when none).
    std::string error() const;

private:
    struct Step {
        enum Kind { Accept, Read, ReadFrame, Send, Sleep, WaitClose, Close, Respond } kind;
        size_t n = 0;
        int ms = 0;
        Bytes bytes;
        std::function<Bytes(const Bytes &)> fn;
    };
    void run();
    bool ensure_conn();
    bool read_exact(uint8_t *p, size_t n);
    bool send_all(const Bytes &b);
    void fail(const std::string &why);
    void close_conn();

    int lfd_ = -1;
    int cfd_ = -1;
    int port_ = 0;
    int step_timeout_ms_ = 10000;
    std::vector<Step> steps_;
    std::thread th_;
    std::atomic<bool> done_{false};
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mu_;
    std::vector<Bytes> requests_;
    std::vector<Bytes> raw_;
    std::string error_;
};

} // namespace vd3ct
