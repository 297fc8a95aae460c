// A tampering relay between the client and a server on 127.0.0.1, for tests of
// what signing and encryption must hold against a hostile network.
//
// Relay listens on 127.0.0.1 at a free port (chosen by the system) from its
// constructor on and forwards every client connection to 127.0.0.1:target.
// Each connection gets two threads, one per direction; both parse NBSS frames
// (4-byte header, 24-bit length) and pass each frame on whole, unchanged
// unless a rule says otherwise. The relay knows no keys: it can rewrite,
// replace, forge or reflect frames, never sign or seal them.
//
//   vd3ct::Relay relay(samba->port);
//   vd3ct::Relay::Rule r;
//   r.command = vd3ct::kSmb2Read;            // the first READ request...
//   r.action = vd3ct::Relay::Action::ForgeReply;
//   r.status = 0xC0000011;                   // ...is answered END_OF_FILE
//   relay.add(r);
//   vdsmb3c_connect("127.0.0.1", relay.port(), ...);
//   EXPECT_EQ(relay.fired(0), 1);            // the tamper happened
//
// Rules. Each rule names the requests it applies to (command, the nth such
// request seen by the relay across all its connections, how many times) and
// one action:
//   RewriteNegotiate  rewrite the NEGOTIATE request on its way to the server:
//                     dialect list, Capabilities, SecurityMode; the 3.1.1
//                     negotiate contexts are dropped when 0x0311 leaves the
//                     list and laid out again otherwise
//   ForgeReply        the request goes to the server; its reply is dropped and
//                     a forged, unsigned, clear reply goes to the client in its
//                     place (status and body chosen by the rule; an error body
//                     by default)
//   Reflect           the request goes to the server; its reply is dropped and
//                     the request's own bytes go back to the client instead
//   Withhold          the request goes to the server; its reply is dropped and
//                     nothing goes to the client in its place (a server that
//                     stops answering in the middle of a transfer)
//   InjectBefore      the reply is passed on unchanged, preceded by the frame
//                     in body (an SMB2 message as the relay forges it: an
//                     unsolicited lease break, say)
//   EditReply         the reply is passed on with header flags cleared (the
//                     SIGNED flag by default), optionally its signature zeroed
//                     and SESSION_SETUP SessionFlags / TREE_CONNECT ShareFlags
//                     bits cleared, CreditResponse set; of a compound reply,
//                     its first NextCommand
//                     rewritten, the second message's signature broken or the
//                     frame cut inside the second message (Rule::chain); of a
//                     sealed reply, one bit flipped (Rule::flip_sealed_at)
//
// Sealed frames (TRANSFORM_HEADER, 0xFD 'S' 'M' 'B'). The relay cannot read
// a sealed request, so it tells READ (OriginalMessageSize 113) and CLOSE (88)
// requests by their size; a rule for another command can name the size in
// sealed_size. The forged clear reply to a sealed request takes the SessionId
// of the transform header, the TreeId of the last clear TREE_CONNECT reply
// and a predicted MessageId: the last clear request's MessageId plus its
// CreditCharge, plus one for every sealed request after it (exact while the
// sealed requests each charge one credit, as READs of at most 64 KiB do).
// The server's reply to a sealed request is taken to be the next sealed
// reply that arrives after the request went out: tests keep one such request
// in flight when a rule applies to it.
//
// Every wait is bounded (io_timeout_ms, 10 s by default); the destructor
// stops the threads and closes every socket.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vd3ct {

using Bytes = std::vector<uint8_t>;

// SMB2 commands (MS-SMB2 2.2.1.2).
enum : uint16_t {
    kSmb2Negotiate = 0,
    kSmb2SessionSetup = 1,
    kSmb2Logoff = 2,
    kSmb2TreeConnect = 3,
    kSmb2TreeDisconnect = 4,
    kSmb2Create = 5,
    kSmb2Close = 6,
    kSmb2Read = 8,
    kSmb2Ioctl = 11,
    kSmb2QueryDirectory = 14,
    kSmb2QueryInfo = 16,
};

// Header flags and capabilities the rules touch.
constexpr uint32_t kFlagServerToRedir = 0x00000001u;
constexpr uint32_t kFlagSigned = 0x00000008u;
constexpr uint32_t kCapEncryption = 0x00000040u;
constexpr uint16_t kSessionFlagEncrypt = 0x0004u;
constexpr uint32_t kShareFlagEncrypt = 0x00008000u; // SMB2_SHAREFLAG_ENCRYPT_DATA (MS-SMB2 2.2.10)

// NT statuses tests forge.
constexpr uint32_t kStSuccess = 0x00000000u;
constexpr uint32_t kStEndOfFile = 0xC0000011u;
constexpr uint32_t kStAccessDenied = 0xC0000022u;
constexpr uint32_t kStNoMoreFiles = 0x80000006u;
constexpr uint32_t kStUserSessionDeleted = 0xC0000203u;
constexpr uint32_t kStNetworkSessionExpired = 0xC000035Cu;
constexpr uint32_t kStInvalidParameter = 0xC000000Du;

// Bodies of forged success replies.
Bytes read_reply_body(const Bytes &data);   // READ: data at offset 0x50
Bytes close_reply_body();                   // CLOSE: 60 bytes, no attributes
Bytes simple_reply_body();                  // TREE_DISCONNECT, LOGOFF: 4 bytes
Bytes error_reply_body();                   // ERROR response: 9 bytes

// One reply (or forged reply) the client was sent, as the relay saw it.
struct RelayReply {
    bool sealed = false;       // a TRANSFORM_HEADER frame (fields below unknown)
    bool forged = false;       // made or changed by a rule
    uint16_t command = 0;
    uint32_t status = 0;
    uint32_t flags = 0;
    uint64_t message_id = 0;
    uint64_t session_id = 0;   // of the transform header for sealed replies
    uint8_t signature[16] = {}; // header Signature (transform Signature when sealed)
    uint16_t dialect = 0;      // DialectRevision of a NEGOTIATE reply
    size_t size = 0;           // payload bytes
};

// One request the relay passed to the server.
struct RelayRequest {
    bool sealed = false;
    int command = -1;          // -1 for a sealed request of unknown size
    uint32_t flags = 0;
    uint64_t message_id = 0;   // predicted for sealed requests
    size_t size = 0;           // OriginalMessageSize for sealed requests
    // The first 64 bytes of the body of a clear request (fewer when shorter).
    Bytes body;
};

class Relay {
public:
    enum class Action { RewriteNegotiate, ForgeReply, Reflect, EditReply, Withhold, InjectBefore };

    struct Rule {
        int command = -1;      // SMB2 command of the request; -1 any
        int nth = 1;           // first matching request it applies to (1-based)
        int times = 1;         // how many matching requests from there (-1: all)
        size_t sealed_size = 0; // OriginalMessageSize that marks a sealed request
                               // of this command (0: the built-in READ/CLOSE sizes)
        bool clear_only = false; // skip sealed requests
        bool sealed_only = false; // skip clear requests
        Action action = Action::ForgeReply;

        // RewriteNegotiate: empty dialects keep the client's list.
        std::vector<uint16_t> dialects;
        uint32_t caps_clear = 0, caps_set = 0;
        int security_mode = -1; // -1 keeps the client's

        // ForgeReply. An empty body gives an ERROR response body for error
        // and warning statuses and for success (tests pass a body for that).
        uint32_t status = kStEndOfFile;
        Bytes body;
        // Build the body as an FSCTL_VALIDATE_NEGOTIATE_INFO IOCTL reply that
        // repeats the server's NEGOTIATE reply on this connection (what a
        // relay that downgraded the dialect would forge).
        bool validate_from_negotiate = false;
        uint32_t forged_flags = kFlagServerToRedir;

        // EditReply.
        uint32_t flags_clear = kFlagSigned;
        bool zero_signature = false;
        uint16_t session_flags_clear = 0;
        uint32_t share_flags_clear = 0;
        int credit_response = -1; // 0..65535: the header's CreditResponse set to it
        // 32-bit values written at offsets of the reply message (from its
        // header's start), past its end ignored.
        std::vector<std::pair<size_t, uint32_t>> put32;
        // EditReply of a compound reply (several messages joined by
        // NextCommand, MS-SMB2 2.2.1.2): the first message's NextCommand
        // set to chain_next, a bit of the second message's signature
        // flipped, or the frame cut 32 bytes into the second message.
        enum class Chain { None, SetNextCommand, FlipSecondSignature, CutSecond };
        Chain chain = Chain::None;
        uint32_t chain_next = 0;
        // EditReply of a sealed reply: the lowest bit of the byte at this
        // offset of the transform message (from its 0xFD) flipped; -1 (or
        // past the end) passes the sealed reply on unchanged.
        long flip_sealed_at = -1;
    };

    explicit Relay(int target_port);
    ~Relay();
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    // Listening port on 127.0.0.1 (0 when listening failed: see error()).
    int port() const { return port_; }

    // Adds a rule; returns its index for fired(). Rules are checked in the
    // order added; the first that applies to a request takes it.
    int add(const Rule &r);
    // Removes every rule (counters stay).
    void clear_rules();
    // How many requests rule i was applied to.
    int fired(int i) const;

    // Every reply from then on reaches the client in two parts, pause_ms
    // apart (0: whole again); split() counts the replies so cut.
    void set_split_replies(int pause_ms) { split_pause_ms_.store(pause_ms); }
    int split() const { return split_.load(); }

    // Longest wait of one read or write; default 10000 ms.
    void set_io_timeout(int ms) { io_timeout_ms_ = ms; }

    // What passed (copies).
    int connections() const { return connections_.load(); }
    int requests_total() const;
    int replies_total() const;
    int changed_total() const;  // frames rewritten, forged, reflected or edited
    std::vector<RelayRequest> requests() const;
    std::vector<RelayReply> replies() const;
    // Problems seen (a frame that could not be parsed, a failed rewrite);
    // "" when none.
    std::string error() const;
    // One line per rule application, for failure messages.
    std::string log() const;

private:
    struct Conn;
    struct Pending;
    struct RuleState {
        Rule rule;
        int seen = 0;
        int fired = 0;
    };
    void accept_loop();
    void serve(std::shared_ptr<Conn> c);
    void client_to_server(std::shared_ptr<Conn> c);
    void server_to_client(std::shared_ptr<Conn> c);
    void note(const std::string &line);
    void fail(const std::string &why);

    int lfd_ = -1;
    int port_ = 0;
    int target_ = 0;
    int io_timeout_ms_ = 10000;
    std::atomic<int> split_pause_ms_{0};
    std::atomic<int> split_{0};
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    mutable std::mutex mu_;
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<Conn>> conns_;
    std::vector<RuleState> rules_;
    std::vector<RelayRequest> requests_;
    std::vector<RelayReply> replies_;
    int changed_ = 0;
    std::string error_;
    std::string log_;
};

// A rule for the nth request of command whose reply the client cannot
// verify: on a signed session the reply keeps its SIGNED flag with a zeroed
// signature; on a sealed one (sealed true) it is replaced by a forged clear
// reply with STATUS_SUCCESS.
inline Relay::Rule unverifiable_reply(int command, int nth, bool sealed)
{
    Relay::Rule r;
    r.command = command;
    r.nth = nth;
    if (sealed) {
        r.action = Relay::Action::ForgeReply;
        r.status = kStSuccess;
    } else {
        r.action = Relay::Action::EditReply;
        r.flags_clear = 0;
        r.zero_signature = true;
    }
    return r;
}

} // namespace vd3ct
