// The library frame: error texts, the message slot, NT-status capture,
// connect's argument handling and the transport modes.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "vdsmb3c/api.h"
#include "vdsmb3c_internal.h"
#include "session_ref.h"

// Drives the public calls and then checks their outcome twice: through the returned code and error
// text, and through the session that vd3ct_ses() hands out, whose stored fields the public API
// does not show. The tests share that session, so values left by one are still there for the next.
// Those that depend on the transport therefore select sockets first, and the mode test selects
// them again at its end.
TEST(Frame, ErrorTexts)
{
    // The position in the table is the negated code: texts[6], "invalid argument", belongs to the
    // -6 expected throughout the tests below.
    const char *texts[] = {"ok", "network error", "protocol error", "authentication error",
                           "not found", "no session", "invalid argument", "limit exceeded",
                           "unsupported", "buffer too small", "end of file", "out of memory"};
    for (int i = 0; i <= 11; i++)
        EXPECT_STREQ(vdsmb3c_strerror(-i), texts[i]);
    // Codes on either side of the table, one past its end and one positive, must give a fallback
    // text.
    EXPECT_STREQ(vdsmb3c_strerror(-12), "unknown error");
    EXPECT_STREQ(vdsmb3c_strerror(1), "unknown error");
    EXPECT_STREQ(vdsmb3c_version(), "1.0.1");
    EXPECT_STREQ(vdsmb3c_ntstatus_name(0xC0000064u), "LOGON_FAILURE");
}

TEST(Frame, FreshStateAndPerThreadSlot)
{
    // Both start with values a fresh thread must not report, so the checks fail if the lambda's
    // results never arrive.
    std::string slot = "x";
    int code = 99;
    std::thread t([&] {
        code = vdsmb3c_last_code();
        slot = vdsmb3c_last_error();
    });
    // The lambda writes code and slot by reference; reading them before the join would be a data
    // race.
    t.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(slot, "");
    EXPECT_EQ(vd3ct_ses()->set.timeout_ms, 30000);
    EXPECT_STREQ(vdsmb3c_list_json(), "[]");
    EXPECT_STREQ(vdsmb3c_share_name(0), "");
}

TEST(Frame, CaptureNtStatus)
{
    struct C {
        const char *msg;
        unsigned want;
    } cases[] = {
        {"READ: ACCESS_DENIED (0xc0000022)", 0xC0000022u},
        {"0x11111111 then TREE_CONNECT: BAD_NETWORK_NAME (0xC00000CC)", 0xC00000CCu},
        {"host name too long", 0},
        {"short (0x1234567)", 0},
        {"long (0x123456789)", 0},
        {"x 0xc0000022 y 0x", 0},
    };
    // Only eight hex digits inside parentheses count, in either letter case: seven or nine digits
    // give 0, and so does a bare 0xc0000022. The cases share one session, so the third also shows
    // that a message without a code clears the 0xC00000CC captured before it.
    for (const C &c : cases) {
        vd3c_set_error("%s", c.msg);
        vd3c_capture_ntstatus(vd3ct_ses());
        EXPECT_EQ(vd3ct_ses()->last_nt, c.want) << c.msg;
    }
}

TEST(Frame, ConnectArgumentErrors)
{
    vdsmb3c_use_sockets();
    EXPECT_EQ(vdsmb3c_connect(nullptr, 0, nullptr, nullptr, nullptr), -6);
    EXPECT_STREQ(vdsmb3c_last_error(), "empty host name");
    EXPECT_EQ(vdsmb3c_last_code(), -6);
    EXPECT_EQ(vdsmb3c_connect("", 0, "", "", ""), -6);
    EXPECT_STREQ(vdsmb3c_last_error(), "empty host name");
    std::string h256(256, 'h');
    EXPECT_EQ(vdsmb3c_connect(h256.c_str(), 0, "", "", ""), -6);
    EXPECT_STREQ(vdsmb3c_last_error(), "host name too long");
    // Arguments refused locally leave no server status behind.
    EXPECT_EQ(vdsmb3c_last_ntstatus(), 0u);
    // 255 bytes are accepted: the failure now comes from name resolution (a
    // 255-byte label is refused locally, so no lookup leaves the machine).
    std::string h255(255, 'h');
    EXPECT_EQ(vdsmb3c_connect(h255.c_str(), 445, "", "", ""), -1);
    EXPECT_EQ(std::string(vd3ct_ses()->s.host), h255);
}

TEST(Frame, CredentialsAreCutAndGuestIsDerived)
{
    vdsmb3c_use_sockets();
    std::string pass(300, 'p'), user(200, 'u'), dom(150, 'd');
    // Port 1 on the loopback is closed: the connect fails after storing.
    EXPECT_EQ(vdsmb3c_connect("127.0.0.1", 1, dom.c_str(), user.c_str(), pass.c_str()), -1);
    // Nothing of the password outlives the failed connect.
    EXPECT_EQ(vd3ct_ses()->s.has_pass, 1);
    // has_pass remains set as a flag, while the hash made from the password is marked unusable and
    // its bytes are cleared.
    EXPECT_EQ(vd3ct_ses()->s.nt_hash_ok, 0);
    EXPECT_EQ(memcmp(vd3ct_ses()->s.nt_hash, std::string(16, '\0').data(), 16), 0);
    EXPECT_EQ(strlen(vd3ct_ses()->s.user), 128u);
    EXPECT_EQ(strlen(vd3ct_ses()->s.domain), 128u);
    EXPECT_EQ(vd3ct_ses()->s.guest, 0);
    EXPECT_EQ(vdsmb3c_connect("127.0.0.1", 1, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(vd3ct_ses()->s.guest, 1);
    // A password alone, with an empty user, is enough to make the session not a guest one.
    EXPECT_EQ(vdsmb3c_connect("127.0.0.1", 1, nullptr, "", "secret"), -1);
    EXPECT_EQ(vd3ct_ses()->s.guest, 0);
    EXPECT_EQ(vd3ct_ses()->s.port, 1);
    EXPECT_NE(std::string(vdsmb3c_last_error()).find("127.0.0.1:1"), std::string::npos)
        << vdsmb3c_last_error();
}

TEST(Frame, ModeSelection)
{
    int mode = -1;
    const korvane_io *io = nullptr;
    vdsmb3c_use_sockets();
    vd3c_transport_peek(vd3ct_ses(), &mode, &io);
    EXPECT_EQ(mode, MODE_SOCK);

    EXPECT_EQ(vdsmb3c_use_io(nullptr), -6);
    EXPECT_STREQ(vdsmb3c_last_error(), "io without http_post");
    // Value initialisation leaves http_post null, so this is refused like a null pointer, and the
    // mode stays on sockets.
    korvane_io noop{};
    EXPECT_EQ(vdsmb3c_use_io(&noop), -6);
    vd3c_transport_peek(vd3ct_ses(), &mode, &io);
    EXPECT_EQ(mode, MODE_SOCK);

    EXPECT_EQ(vdsmb3c_use_io(vdsmb3c_io_socket()), 0);
    vd3c_transport_peek(vd3ct_ses(), &mode, &io);
    EXPECT_EQ(mode, MODE_IO);
    EXPECT_EQ(io, vdsmb3c_io_socket());

    EXPECT_EQ(vdsmb3c_use_fake("{not json"), -6);
    EXPECT_STREQ(vdsmb3c_last_error(), "fake tree JSON is invalid");
    vd3c_transport_peek(vd3ct_ses(), &mode, &io);
    // A rejected tree must leave the earlier IO selection in force.
    EXPECT_EQ(mode, MODE_IO);

    // Restore: anything that is not a valid IO or FAKE selection means sockets.
    vd3c_transport_restore(vd3ct_ses(), MODE_IO, nullptr);
    vd3c_transport_peek(vd3ct_ses(), &mode, &io);
    EXPECT_EQ(mode, MODE_SOCK);
    EXPECT_EQ(io, nullptr);
    // FAKE mode takes no io, so the pointer passed along is dropped.
    vd3c_transport_restore(vd3ct_ses(), MODE_FAKE, vdsmb3c_io_socket());
    vd3c_transport_peek(vd3ct_ses(), &mode, &io);
    EXPECT_EQ(mode, MODE_FAKE);
    EXPECT_EQ(io, nullptr);
    vd3c_transport_restore(vd3ct_ses(), 7, nullptr);
    vd3c_transport_peek(vd3ct_ses(), &mode, &io);
    EXPECT_EQ(mode, MODE_SOCK);

    EXPECT_EQ(vdsmb3c_fake_set_fault("no-such-switch", 1), -6);
    // SMB2 commands are numbered 0 to 18, so 19 and -1 fall just outside; -1 cannot be mistaken
    // for a count.
    EXPECT_EQ(vdsmb3c_fake_calls(19), -1);
    EXPECT_EQ(vdsmb3c_fake_calls(-1), -1);
    vdsmb3c_use_sockets();
}

TEST(Frame, DisconnectIsHarmless)
{
    vdsmb3c_disconnect();
    // The second call finds the session already ended and must change nothing.
    vdsmb3c_disconnect();
    EXPECT_EQ(vd3ct_ses()->s.authenticated, 0);
    EXPECT_EQ(vdsmb3c_open("share", "file"), -5);
    EXPECT_STREQ(vdsmb3c_last_error(), "not connected");
}
