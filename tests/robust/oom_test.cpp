// Out of memory: allocation number N of a connect - shares - list - open -
// read - pipelined read - read-ahead - close - disconnect run against the fake server fails, for every N
// up to the run's last allocation. In the runs with drops the connection is
// lost before the read, before the pipelined read and in the middle of the
// read-ahead calls (the host I/O record fails one exchange), so the reconnect (connect, logon, tree, re-open,
// identity check) is swept too. Each run must end in a clean error (a
// code from -1 to -11 with a message) or in correct results, must leave
// nothing allocated (LeakSanitizer in the sanitizer build, valgrind in the
// memcheck test), and the library must work normally right afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "korvane-io.h"
#include "vd3c_util/alloc.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"

namespace {

// A host I/O record over the library's fake-backed one that fails the next
// exchange when drop is set: the connection is lost.
struct DropIo {
    const korvane_io *inner = nullptr;
    bool drop = false;
};
DropIo g_drop;

int drop_get(void *, const char *url, char **ob, int64_t *code, char **oe)
{
    return g_drop.inner->http_get(g_drop.inner->ctx, url, ob, code, oe);
}
int drop_post(void *, const char *url, const char *body, const char *ct, char **ob, int64_t *code, char **oe)
{
    if (g_drop.drop) {
        g_drop.drop = false;
        return -1;
    }
    return g_drop.inner->http_post(g_drop.inner->ctx, url, body, ct, ob, code, oe);
}
void drop_free(void *, void *p)
{
    if (g_drop.inner->free_buf)
        g_drop.inner->free_buf(g_drop.inner->ctx, p);
    else
        free(p);
}
const korvane_io kDropIo = {nullptr, drop_get, drop_post, drop_free};
bool g_with_drops = false;

const char *kTree = R"({
  "users": [{"name": "alice", "pass": "wonderland"}],
  "guest": true,
  "dialect_3": 311,
  "shares": [
    {"name": "media", "root": [
      {"name": "Movies", "children": [
        {"name": "film.mkv", "size": 300000, "mtime": 1600000000},
        {"name": "notes.txt", "text": "some notes"}]},
      {"name": "README.txt", "text": "hello\n"}
    ]},
    {"name": "secure", "encrypt": true, "root": [{"name": "s.txt", "text": "sealed text"}]}
  ]
})";

struct Outcome {
    bool completed = false; // every step succeeded
    int code = 0;           // first failure
    std::string step;
    std::string message;
};

// One run; the first failing step ends it (after a disconnect).
Outcome run(bool user, const char *share, const char *file, const char *expect)
{
    Outcome o;
    auto failed = [&](int rc, const char *step) {
        if (rc >= 0)
            return false;
        o.code = rc;
        o.step = step;
        o.message = vdsmb3c_last_error();
        vdsmb3c_disconnect();
        return true;
    };
    if (failed(vdsmb3c_connect("fake", 0, "", user ? "alice" : "", user ? "wonderland" : ""),
               "connect"))
        return o;
    int n = vdsmb3c_shares();
    if (failed(n, "shares"))
        return o;
    if (n != 2) {
        o.code = 1;
        o.step = "shares count " + std::to_string(n);
        vdsmb3c_disconnect();
        return o;
    }
    n = vdsmb3c_list(share, "");
    if (failed(n, "list"))
        return o;
    if (vdsmb3c_list_json()[0] != '{') {
        o.code = 1;
        o.step = "listing text";
        vdsmb3c_disconnect();
        return o;
    }
    // An entry's text is made on demand; "" with the code and message set
    // when that cannot be done.
    if (vdsmb3c_item_json(0)[0] != '{' && failed(vdsmb3c_last_code(), "item_json"))
        return o;
    // The index of the listing (built by the first call, or by the next one
    // when memory failed it) hands out every entry as the document holds it.
    std::string joined = "{\"items\":[";
    for (int i = 0; i < n; i++) {
        const char *t = vdsmb3c_item_json(i);
        if (t[0] != '{' && failed(vdsmb3c_last_code(), "item_json walk"))
            return o;
        joined += std::string(i ? "," : "") + t;
    }
    if (joined + "]}" != vdsmb3c_list_json()) {
        o.code = 1;
        o.step = "item_json walk content";
        vdsmb3c_disconnect();
        return o;
    }
    int h = vdsmb3c_open(share, file);
    if (failed(h, "open"))
        return o;
    char buf[64] = {};
    g_drop.drop = g_with_drops;
    int got = vdsmb3c_read_at(h, 0, buf, sizeof buf - 1);
    g_drop.drop = false; // not reached when memory failed first
    if (failed(got, "read")) {
        return o;
    }
    vdsmb3c_close(h);
    if (std::string(buf, (size_t)got) != expect) {
        o.code = 1;
        o.step = "read content";
        vdsmb3c_disconnect();
        return o;
    }
    // The pipelined reader, several READs in flight, on a larger file.
    h = vdsmb3c_open("media", "Movies/film.mkv");
    if (failed(h, "open film"))
        return o;
    static std::string ref;
    std::string big(200000, '\0');
    g_drop.drop = g_with_drops;
    long long got_full = vdsmb3c_read_full(h, 1000, &big[0], (long long)big.size());
    g_drop.drop = false;
    if (failed(got_full < 0 ? (int)got_full : 0, "read_full"))
        return o;
    vdsmb3c_close(h);
    if (ref.empty())
        ref = big;
    if (got_full != (long long)big.size() || big != ref) {
        o.code = 1;
        o.step = "read_full content";
        vdsmb3c_disconnect();
        return o;
    }
    // Read-ahead: sequential calls with READs kept in flight ahead, a seek
    // back, and a close with READs outstanding.
    h = vdsmb3c_open("media", "Movies/film.mkv");
    if (failed(h, "open film again"))
        return o;
    std::string seq(120000, '\0');
    for (int off = 0; off < (int)seq.size(); off += 30000) {
        g_drop.drop = g_with_drops && off == 60000; // lost with a window in flight
        int k = vdsmb3c_read_at(h, 1000 + off, &seq[(size_t)off], 30000);
        g_drop.drop = false;
        if (failed(k, "read ahead"))
            return o;
        if (k != 30000) {
            o.code = 1;
            o.step = "read ahead count " + std::to_string(k);
            vdsmb3c_disconnect();
            return o;
        }
    }
    char back[100];
    got = vdsmb3c_read_at(h, 1010, back, sizeof back);
    if (failed(got, "read after a seek back"))
        return o;
    vdsmb3c_close(h);
    if (seq != ref.substr(0, seq.size()) || got != (int)sizeof back ||
        memcmp(back, ref.data() + 10, sizeof back) != 0) {
        o.code = 1;
        o.step = "read ahead content";
        vdsmb3c_disconnect();
        return o;
    }
    vdsmb3c_disconnect();
    o.completed = true;
    return o;
}

struct Case {
    const char *name;
    bool host_io; // through the library's fake-backed host I/O record
    bool drops;   // through that record, losing the connection twice (host_io too)
    bool user;
    const char *share;
    const char *file;
    const char *expect;
    const char *readahead; // VDSMB3C_READAHEAD (nullptr: unset)
};

// Printed by name (the record has padding bytes gtest would dump).
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class OomSweep : public testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, vdsmb3c_use_fake(kTree)) << vdsmb3c_last_error();
        if (GetParam().readahead)
            setenv("VDSMB3C_READAHEAD", GetParam().readahead, 1);
        g_drop.inner = vdsmb3c_io_fake();
        g_drop.drop = false;
        g_with_drops = GetParam().drops;
        if (GetParam().drops) {
            setenv("VDSMB3C_RECONNECT_MS", "0", 1); // a failed reconnect does not wait
            ASSERT_EQ(0, vdsmb3c_use_io(&kDropIo));
            // Every session sealed alike: the fake otherwise seals a session
            // only after an encrypted tree was connected, and a reconnect
            // that comes back less protected is refused, not swept.
            if (strcmp(GetParam().share, "secure") == 0)
                vdsmb3c_fake_set_fault("require_encrypt", 1);
        } else if (GetParam().host_io) {
            ASSERT_EQ(0, vdsmb3c_use_io(vdsmb3c_io_fake()));
        }
    }
    void TearDown() override
    {
        vd3c_alloc_fail_at(0);
        vdsmb3c_disconnect();
        vdsmb3c_use_sockets();
        g_with_drops = false;
        unsetenv("VDSMB3C_RECONNECT_MS");
        vdsmb3c_fake_set_fault("require_encrypt", 0);
        unsetenv("VDSMB3C_READAHEAD");
    }
};

TEST_P(OomSweep, EveryAllocationFailureEndsCleanly)
{
    const Case &c = GetParam();
    Outcome ok = run(c.user, c.share, c.file, c.expect);
    ASSERT_TRUE(ok.completed) << ok.step << ": " << ok.message;
    if (c.drops) { // the third drop may meet a call served from a window: nothing lost
        std::string j = vdsmb3c_session_json();
        size_t p = j.find("\"reconnects\":");
        ASSERT_NE(p, std::string::npos) << j;
        EXPECT_GE(atoi(j.c_str() + p + 13), 2) << j;
    }

    long long n = 1;
    int failures = 0;
    for (;; n++) {
        ASSERT_LT(n, 20000) << "the run never stops allocating";
        vd3c_alloc_fail_at(n);
        Outcome o = run(c.user, c.share, c.file, c.expect);
        bool reached = vd3c_alloc_countdown == 0;
        vd3c_alloc_fail_at(0);
        if (!o.completed) {
            failures++;
            EXPECT_LE(o.code, -1) << "allocation " << n << ": " << o.step << " wrong result";
            EXPECT_GE(o.code, -11) << "allocation " << n << ": " << o.step;
            EXPECT_FALSE(o.message.empty()) << "allocation " << n << ": " << o.step
                                            << " failed without a message";
            EXPECT_TRUE(reached) << "allocation " << n << ": failed with no failed allocation";
        }
        // The library works normally right after.
        Outcome again = run(c.user, c.share, c.file, c.expect);
        ASSERT_TRUE(again.completed) << "after allocation " << n << " failed: " << again.step
                                     << ": " << again.message;
        if (!reached)
            break; // the run made fewer than n allocations: the sweep is complete
        if (testing::Test::HasFailure())
            break;
    }
    EXPECT_GT(n, 10);
    EXPECT_GT(failures, 0);
    std::printf("[ sweep    ] %s: %lld allocation points, %d runs ended in an error\n", c.name,
                n - 1, failures);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, OomSweep,
    testing::Values(Case{"guest", false, false, false, "media", "README.txt", "hello\n", nullptr},
                    Case{"user", false, false, true, "media", "Movies/notes.txt", "some notes", nullptr},
                    Case{"user_sealed", false, false, true, "secure", "s.txt", "sealed text", nullptr},
                    Case{"host_io_user", true, false, true, "media", "README.txt", "hello\n", nullptr},
                    // The pipelined reader and one READ per call.
                    Case{"user_no_readahead", false, false, true, "media", "README.txt", "hello\n", "0"},
                    // A bound smaller than one READ.
                    Case{"user_small_bound", false, false, true, "media", "README.txt", "hello\n", "20000"},
                    Case{"drops_user", true, true, true, "media", "Movies/notes.txt", "some notes", nullptr},
                    Case{"drops_user_sealed", true, true, true, "secure", "s.txt", "sealed text", nullptr},
                    Case{"drops_user_no_readahead", true, true, true, "media", "Movies/notes.txt", "some notes", "0"}),
    [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// Session creation and use: a new session made, selected, routed to the fake
// server, used (the run above) and freed, with each allocation failed in
// turn. Every run ends cleanly, the default session is untouched, and the
// sessions that were made are all gone afterwards (a new one can be made 64
// times over).
Outcome session_run()
{
    Outcome o;
    int id = vdsmb3c_session_new();
    if (id < 0) {
        o.code = id;
        o.step = "session_new";
        o.message = vdsmb3c_last_error();
        return o;
    }
    vdsmb3c_session_select(id);
    int rc = vdsmb3c_use_io(vdsmb3c_io_fake());
    if (rc == 0)
        o = run(true, "media", "Movies/notes.txt", "some notes");
    else {
        o.code = rc;
        o.step = "use_io";
        o.message = vdsmb3c_last_error();
    }
    vdsmb3c_session_select(0);
    vdsmb3c_session_free(id);
    return o;
}

TEST(OomSessions, EveryAllocationFailureOfASessionEndsCleanly)
{
    ASSERT_EQ(0, vdsmb3c_use_fake(kTree)) << vdsmb3c_last_error();
    ASSERT_EQ(0, vdsmb3c_connect("fake", 0, "", "alice", "wonderland"));
    Outcome ok = session_run();
    ASSERT_TRUE(ok.completed) << ok.step << ": " << ok.message;
    long long n = 1;
    int failures = 0;
    for (;; n++) {
        ASSERT_LT(n, 20000);
        vd3c_alloc_fail_at(n);
        Outcome o = session_run();
        bool reached = vd3c_alloc_countdown == 0;
        vd3c_alloc_fail_at(0);
        if (!o.completed) {
            failures++;
            EXPECT_LE(o.code, -1) << "allocation " << n << ": " << o.step;
            EXPECT_GE(o.code, -11) << "allocation " << n << ": " << o.step;
            EXPECT_FALSE(o.message.empty()) << "allocation " << n << ": " << o.step;
        }
        Outcome again = session_run();
        ASSERT_TRUE(again.completed) << "after allocation " << n << ": " << again.step << ": "
                                     << again.message;
        if (!reached || testing::Test::HasFailure())
            break;
    }
    EXPECT_GT(failures, 0);
    // The default session stayed connected throughout.
    EXPECT_EQ(2, vdsmb3c_shares()) << vdsmb3c_last_error();
    std::vector<int> ids;
    for (int i = 0; i < 64; i++) {
        int id = vdsmb3c_session_new();
        ASSERT_GT(id, 0) << "session " << i << " of 64: " << vdsmb3c_last_error();
        ids.push_back(id);
    }
    for (int id : ids)
        vdsmb3c_session_free(id);
    vdsmb3c_disconnect();
    vdsmb3c_use_sockets();
    std::printf("[ sweep    ] sessions: %lld allocation points, %d runs ended in an error\n", n - 1,
                failures);
}

// The hook itself: the countdown fails exactly the armed allocation.
TEST(AllocHook, FailsExactlyTheArmedAllocation)
{
    vd3c_alloc_fail_at(3);
    void *a = vd3c_malloc(8);
    void *b = vd3c_calloc(1, 8);
    void *c = vd3c_malloc(8);
    char *d = vd3c_strdup("x");
    EXPECT_NE(nullptr, a);
    EXPECT_NE(nullptr, b);
    EXPECT_EQ(nullptr, c);
    EXPECT_NE(nullptr, d);
    EXPECT_EQ(0, vd3c_alloc_countdown);
    EXPECT_EQ(3, vd3c_alloc_seen);
    free(a);
    free(b);
    free(d);
    vd3c_buf buf = {};
    vd3c_alloc_fail_at(1);
    vd3c_buf_str(&buf, "hello");
    EXPECT_EQ(1, buf.oom);
    vd3c_buf_free(&buf);
}

} // namespace
