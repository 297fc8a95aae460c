// The host records: getters, code tables, download, the output buffer rules,
// and the settings rules of the handler's connection scope (those that need
// no server: each refused document, and what the accepted ones pass on).
#include <climits>
#include <cstring>
#include <string>

#include "adp_util.h"
#include "session_ref.h"

using namespace adp;

TEST(Records, HandlerTableAndBackendRecord)
{
    const vdrch_handler *h = vdrch_get();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ((const void *)h, vdsmb3c_vdrch_handler());
    EXPECT_EQ(vdrch_get(), h);
    EXPECT_STREQ(h->runtime_type, "SMB2");
    EXPECT_EQ(h->caps, 0x23u);
    EXPECT_NE(h->validate, nullptr);
    EXPECT_NE(h->list, nullptr);
    EXPECT_NE(h->stream_url, nullptr);
    EXPECT_NE(h->download, nullptr);

    const vdffa_backend *b = (const vdffa_backend *)vdsmb3c_vdffa_backend();
    ASSERT_NE(b, nullptr);
    vdffa_backend copy;
    memcpy(&copy, b, sizeof copy);
    EXPECT_EQ(vdsmb3c_vdffa_backend(), (const void *)b);
    EXPECT_EQ(memcmp(&copy, b, sizeof copy), 0);
    // The record's size as the host sees it: 72 bytes with 64-bit pointers.
    EXPECT_EQ(b->struct_size, sizeof(vdffa_backend));
    if (sizeof(void *) == 8) {
        EXPECT_EQ(b->struct_size, 72u);
    }
    EXPECT_STREQ(b->id, "smb2");
    EXPECT_EQ(b->capabilities, 2u);
    EXPECT_NE(b->ctx, nullptr);
    EXPECT_TRUE(b->open && b->list && b->stat && b->locator && b->close);
}

TEST(Records, CodeTables)
{
    struct C {
        int lib, rch, ffa;
    } cases[] = {
        {0, VDRCH_OK, 0},
        {-1, VDRCH_E_NETWORK, 5},
        {-2, VDRCH_E_PROTOCOL, 5},
        {-3, VDRCH_E_AUTH, 4},
        {-4, VDRCH_E_NOTFOUND, 3},
        {-5, VDRCH_E_CONFIG, 2},
        {-6, VDRCH_E_CONFIG, 9},
        {-7, VDRCH_E_PROTOCOL, 9},
        {-8, VDRCH_E_NOTSUPPORTED, 6},
        {-9, VDRCH_E_CONFIG, 5}, // a library "buffer too small" is not VDRCH_E_BUFFER
        {-10, VDRCH_E_CONFIG, 5},
        {-11, VDRCH_E_PROTOCOL, 10},
        {-12, VDRCH_E_CONFIG, 5},
        {1, VDRCH_E_CONFIG, 5},
        {INT_MIN, VDRCH_E_CONFIG, 5},
        {INT_MAX, VDRCH_E_CONFIG, 5},
    };
    for (const C &c : cases) {
        EXPECT_EQ(vd3c_map_vdrch(c.lib), c.rch) << c.lib;
        EXPECT_EQ(vd3c_map_vdffa(c.lib), c.ffa) << c.lib;
    }
}

static const char kNoDownload[] = "SMB2 has no download capability (the legacy DownloadAsync returned null)";

TEST(Records, DownloadRefusedForAnyArguments)
{
    const std::string doc = err_doc(kNoDownload);
    EXPECT_EQ(doc, std::string("{\"error\":\"") + kNoDownload + "\"}");
    const korvane_io *ios[] = {nullptr, vdsmb3c_io_fake(), vdsmb3c_io_socket()};
    for (const korvane_io *io : ios) {
        long long before = vdsmb3c_frame_count();
        Result r = run("download", [&](char *o, int c) { return H()->download(io, nullptr, nullptr, o, c); });
        EXPECT_EQ(r.rc, VDRCH_E_NOTSUPPORTED);
        EXPECT_EQ(r.out, doc);
        r = run("download", [&](char *o, int c) {
            return H()->download(io, "{\"HostName\":\"nas\"}", "{\"path\":\"a/b\"}", o, c);
        });
        EXPECT_EQ(r.rc, VDRCH_E_NOTSUPPORTED);
        EXPECT_EQ(r.out, doc);
        EXPECT_EQ(vdsmb3c_frame_count(), before);
    }
}

// out NULL, cap 0, cap equal to the length (no room for the NUL) write
// nothing; length + 1 writes the document with its NUL. The code stays the
// same either way for a failing call.
TEST(Records, ErrorDocumentBufferRules)
{
    const std::string doc = err_doc(kNoDownload);
    const int len = (int)doc.size();
    EXPECT_EQ(H()->download(nullptr, nullptr, nullptr, nullptr, 1000), VDRCH_E_NOTSUPPORTED);
    struct C {
        int cap;
        bool written;
    } cases[] = {{0, false}, {-1, false}, {1, false}, {len - 1, false}, {len, false}, {len + 1, true}, {len + 50, true}};
    for (const C &c : cases) {
        std::string buf((size_t)len + 64, '#');
        int rc = H()->download(nullptr, nullptr, nullptr, buf.data(), c.cap);
        EXPECT_EQ(rc, VDRCH_E_NOTSUPPORTED) << c.cap;
        if (c.written) {
            EXPECT_EQ(std::string(buf.c_str()), doc) << c.cap;
            EXPECT_EQ(buf[(size_t)len], '\0');
            EXPECT_EQ(buf[(size_t)len + 1], '#'); // nothing beyond the NUL
        } else {
            EXPECT_EQ(buf, std::string((size_t)len + 64, '#')) << c.cap;
        }
    }
}

TEST(Records, ErrorDocumentEscapesAndNullMessage)
{
    char out[128];
    vd3c_adp::put_err("a \"q\" \\ tab\t nl\n \x01", out, sizeof out);
    EXPECT_STREQ(out, "{\"error\":\"a \\\"q\\\" \\\\ tab\\t nl\\n \\u0001\"}");
    vd3c_adp::put_err(nullptr, out, sizeof out);
    EXPECT_STREQ(out, "{\"error\":\"error\"}");
    EXPECT_EQ(vd3c_adp::put_out("abc", out, 3), VDRCH_E_BUFFER);
    EXPECT_STREQ(out, "{\"error\":\"error\"}");
    EXPECT_EQ(vd3c_adp::put_out("abc", out, 4), VDRCH_OK);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(vd3c_adp::put_out("abc", nullptr, 4), VDRCH_E_BUFFER);
    EXPECT_EQ(vd3c_adp::put_out("", out, 1), VDRCH_OK);
    EXPECT_STREQ(out, "");
}

// Settings documents that are refused before anything is connected. Every
// refusal is VDRCH_E_CONFIG with its message; sockets stay selected and no
// frame is sent.
TEST(Records, SettingsRefused)
{
    vdsmb3c_use_sockets();
    const std::string h256(256, 'h');
    struct C {
        const char *settings;
        std::string msg;
    } cases[] = {
        {nullptr, "settings: NULL"},
        {"nope", "settings: not JSON"},
        {"{\"HostName\":\"nas\",}", "settings: not JSON"},
        {"\xEF\xBB\xBF{\"HostName\":\"nas\"}", "settings: not JSON"},
        {"{\"HostName\":\"nas\"} // c", "settings: not JSON"},
        {"[]", "settings: not an object"},
        {"\"nas\"", "settings: not an object"},
        {"{}", "settings: HostName is required"},
        {"{\"HostName\":\"\"}", "settings: HostName is required"},
        {"{\"HostName\":42}", "settings: HostName is required"},
        {"{\"hostname\":\"nas\"}", "settings: HostName is required"},
        {"{\"HostName\":null,\"HostName\":\"nas\"}", "settings: HostName is required"},
        {"{\"HostName\":\"nas\",\"Port\":\"445 \"}", "settings: Port out of range"},
        {"{\"HostName\":\"nas\",\"Port\":\"70000\"}", "settings: Port out of range"},
        {"{\"HostName\":\"nas\",\"Port\":-1}", "settings: Port out of range"},
        {"{\"HostName\":\"nas\",\"Port\":70000}", "settings: Port out of range"},
        {"{\"HostName\":\"nas\",\"Port\":18446744073709551615}", "settings: Port out of range"},
        {"{\"HostName\":\"nas\",\"Port\":\"44x\"}", "settings: Port out of range"},
        {"{\"HostName\":\"nas\",\"Port\":\"-5\"}", "settings: Port out of range"},
        {"{\"HostName\":\"nas\",\"Port\":\" \"}", "settings: Port out of range"},
        {"{\"HostName\":\"nas\",\"Port\":\"+\"}", "settings: Port out of range"},
        {"{\"HostName\":\"nas\",\"Port\":\"99999999999999999999\"}", "settings: Port out of range"},
        {"{\"HostName\":\"nas\",\"Port\":\"4\\u00005\"}", "settings: Port out of range"},
        {nullptr, ""}, // placeholder replaced below
    };
    std::string too_long = "{\"HostName\":\"" + h256 + "\"}";
    cases[sizeof cases / sizeof cases[0] - 1] = {too_long.c_str(), "settings: HostName too long"};
    long long frames = vdsmb3c_frame_count();
    for (const C &c : cases) {
        Result r = validate(nullptr, c.settings);
        EXPECT_EQ(r.rc, VDRCH_E_CONFIG) << (c.settings ? c.settings : "NULL");
        EXPECT_EQ(r.out, err_doc(c.msg)) << (c.settings ? c.settings : "NULL");
        r = list(nullptr, c.settings, "");
        EXPECT_EQ(r.rc, VDRCH_E_CONFIG);
        EXPECT_EQ(r.out, err_doc(c.msg));
        // A failing call with no room writes nothing and keeps its code.
        r = validate(nullptr, c.settings, 0);
        EXPECT_EQ(r.rc, VDRCH_E_CONFIG);
        EXPECT_FALSE(r.written);
        EXPECT_EQ(H()->validate(nullptr, c.settings, nullptr, 100), VDRCH_E_CONFIG);
    }
    EXPECT_EQ(vdsmb3c_frame_count(), frames);
}

// What the last handler call connected with: its own session record, as it
// was when the call ended (the caller's session is not touched).
vd3c_sess_state g_last_child;
void keep_child(const vd3c_session *child) { g_last_child = child->s; }

// Accepted documents reach the connect with the values the scope read; the
// socket transport then fails against a closed loopback port, which leaves
// host, port and names in the handler's own session record for inspection.
TEST(Records, SettingsPassedToConnect)
{
    vdsmb3c_use_sockets();
    vd3c_session_child_hook_for_tests(keep_child);
    struct C {
        std::string settings;
        int port;
    } cases[] = {
        {"{\"HostName\":\"127.0.0.1\",\"Port\":\"9\"}", 9},
        {"{\"HostName\":\"127.0.0.1\",\"Port\":9}", 9},
        {"{\"HostName\":\"127.0.0.1\",\"Port\":\"  +9\"}", 9},
        {"{\"HostName\":\"127.0.0.1\",\"Port\":\"\\t9\"}", 9},
        {"{\"HostName\":\"127.0.0.1\",\"Port\":9,\"Port\":\"x\"}", 9},
        {"{\"HostName\":\"127.0.0.1\",\"Port\":\"\"}", 0},
        {"{\"HostName\":\"127.0.0.1\"}", 0},
        {"{\"HostName\":\"127.0.0.1\",\"Port\":9.0}", 0},
        {"{\"HostName\":\"127.0.0.1\",\"Port\":true}", 0},
        {"{\"HostName\":\"127.0.0.1\",\"Port\":null}", 0},
        {"{\"HostName\":\"127.0.0.1\",\"Port\":[9]}", 0},
    };
    for (const C &c : cases) {
        g_last_child.port = -77;
        Result r = validate(nullptr, c.settings.c_str());
        EXPECT_EQ(r.rc, VDRCH_E_NETWORK) << c.settings;
        EXPECT_STREQ(g_last_child.host, "127.0.0.1");
        EXPECT_EQ(g_last_child.port, c.port) << c.settings;
        Doc d(r.out);
        EXPECT_EQ(str(d.get("error")), vdsmb3c_last_error()) << r.out;
    }

    // Names: kept up to their buffers, the rest dropped silently; the first
    // member of a key wins; non-strings count as empty.
    std::string u200(200, 'u'), d200(200, 'd'), p300(300, 'p');
    std::string s = "{\"HostName\":\"127.0.0.1\",\"Port\":9,\"UserName\":" + q(u200) +
                    ",\"DomainName\":" + q(d200) + ",\"Password\":" + q(p300) + "}";
    EXPECT_EQ(validate(nullptr, s.c_str()).rc, VDRCH_E_NETWORK);
    EXPECT_EQ(std::string(g_last_child.user), std::string(128, 'u'));
    EXPECT_EQ(std::string(g_last_child.domain), std::string(128, 'd'));
    EXPECT_EQ(g_last_child.guest, 0);
    s = "{\"HostName\":\"127.0.0.1\",\"Port\":9,\"UserName\":5,\"Password\":false,\"DomainName\":\"W\",\"DomainName\":\"X\"}";
    EXPECT_EQ(validate(nullptr, s.c_str()).rc, VDRCH_E_NETWORK);
    EXPECT_STREQ(g_last_child.user, "");
    EXPECT_STREQ(g_last_child.domain, "W");
    EXPECT_EQ(g_last_child.guest, 1);

    // A 255-byte host name passes the settings rules (the connect then fails
    // locally: such a name cannot be resolved).
    std::string h255(255, 'h');
    s = "{\"HostName\":\"" + h255 + "\",\"Port\":9}";
    Result r = validate(nullptr, s.c_str());
    EXPECT_NE(r.rc, VDRCH_OK);
    EXPECT_NE(error_of(r), "settings: HostName too long");
    EXPECT_EQ(std::string(g_last_child.host), h255);
    vd3c_session_child_hook_for_tests(nullptr);
}

// The host's own records and the library's socket-backed record never change
// how a handler call connects while sockets are selected.
TEST(Records, ForeignRecordsAreNotUsed)
{
    vdsmb3c_use_sockets();
    struct Counting {
        int posts = 0;
    } cnt;
    korvane_io rec{};
    rec.ctx = &cnt;
    rec.http_post = [](void *ctx, const char *, const char *, const char *, char **, int64_t *, char **) {
        static_cast<Counting *>(ctx)->posts++;
        return -1;
    };
    const char *settings = "{\"HostName\":\"127.0.0.1\",\"Port\":9}";
    Result plain = validate(nullptr, settings);
    ASSERT_EQ(plain.rc, VDRCH_E_NETWORK);
    const korvane_io *ios[] = {&rec, vdsmb3c_io_socket()};
    for (const korvane_io *io : ios) {
        Result r = validate(io, settings);
        EXPECT_EQ(r.rc, VDRCH_E_NETWORK);
        // The socket transport's own message, not "transport failure".
        EXPECT_EQ(r.out, plain.out);
        EXPECT_EQ(snap().mode, MODE_SOCK);
    }
    EXPECT_EQ(cnt.posts, 0);
}
