// Session objects against the in-process fake server: ids, selection, the
// limit, freeing (a thread on a freed session gets "no session"), the
// time-out's range, sessions with their own logon, handles and listing on
// the one fake server (from one thread switching and from several threads at
// once), and cancels that find nothing blocked.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"
#include "session_ref.h"

namespace {

// The expected counts and texts in the tests come from this tree: two shares, 2 entries under
// films, 120 generated ones under many, 11 bytes in hello.txt and 8 in song.flac. A change here
// has to be carried into those assertions.
const char *kTree = R"({
  "users": [{"name": "alice", "pass": "s3cret"}, {"name": "bob", "pass": "b0b"}],
  "guest": true,
  "dialect_3": 311,
  "shares": [
    {"name": "Media", "root": [
      {"name": "hello.txt", "text": "hello world"},
      {"name": "films", "children": [
        {"name": "a.mkv", "size": 100000, "mtime": 1600000000},
        {"name": "b.mkv", "size": 10}
      ]},
      {"name": "many", "generate": 120, "prefix": "f"}
    ]},
    {"name": "Music", "encrypt": true, "root": [{"name": "song.flac", "text": "la la la"}]}
  ]
})";

class Sessions : public testing::Test {
protected:
    void SetUp() override
    {
        // The selection belongs to the thread and outlives a test, so the default session is
        // chosen before the fake server is loaded.
        ASSERT_EQ(0, vdsmb3c_session_select(0));
        ASSERT_EQ(0, vdsmb3c_use_fake(kTree)) << vdsmb3c_last_error();
    }
    void TearDown() override
    {
        // Freeing a session that is still selected leaves the thread with no session, so the
        // default one is selected first; the disconnect and the return to sockets below then act
        // on it.
        vdsmb3c_session_select(0);
        for (int id : made_)
            vdsmb3c_session_free(id);
        vdsmb3c_disconnect();
        vdsmb3c_use_sockets();
    }
    // A new session selected on this thread and routed to the fake server
    // through the library's fake-backed record (the tree stays loaded).
    int fake_session()
    {
        int id = vdsmb3c_session_new();
        // EXPECT and not ASSERT, because a fatal gtest assertion can only be used in a function
        // that returns void.
        EXPECT_GT(id, 0) << vdsmb3c_last_error();
        made_.push_back(id);
        EXPECT_EQ(0, vdsmb3c_session_select(id));
        // This works on the selected session, so it has to follow the select; before it, a new
        // session uses sockets.
        EXPECT_EQ(0, vdsmb3c_use_io(vdsmb3c_io_fake())) << vdsmb3c_last_error();
        return id;
    }
    // Ids that TearDown frees. A test that frees one itself takes it out of here.
    std::vector<int> made_;
};

TEST_F(Sessions, IdsSelectionAndTheDefaultSession)
{
    EXPECT_EQ(0, vdsmb3c_session_current());
    int a = vdsmb3c_session_new();
    int b = vdsmb3c_session_new();
    ASSERT_GT(a, 0);
    ASSERT_GT(b, a);
    made_ = {a, b};
    EXPECT_EQ(0, vdsmb3c_session_current()) << "making a session does not select it";
    EXPECT_EQ(0, vdsmb3c_session_select(b));
    EXPECT_EQ(b, vdsmb3c_session_current());
    // A negative number, one past the ids handed out so far and a very large one (2 to the 30th)
    // are all refused in the same way.
    for (int bad : {-1, b + 100, 1 << 30}) {
        EXPECT_EQ(VDSMB3C_E_INVALID, vdsmb3c_session_select(bad)) << bad;
        EXPECT_EQ(b, vdsmb3c_session_current()) << "a refused select changes nothing";
    }
    // Another thread starts on the default session whatever this one chose.
    int other = -1;
    // The start value -1 shows that the 0 checked next was really written by the thread, and the
    // join makes it readable here without a race.
    std::thread([&] { other = vdsmb3c_session_current(); }).join();
    EXPECT_EQ(0, other);
    // A new session is unconnected and uses sockets.
    EXPECT_EQ(VDSMB3C_E_NOSESSION, vdsmb3c_shares());
    // Session b is still the selected one, so this is the report of a session that never
    // connected.
    EXPECT_NE(nullptr, strstr(vdsmb3c_session_json(), "\"dialect\":\"none\"")) << vdsmb3c_session_json();
    EXPECT_EQ(0, vdsmb3c_session_select(0));
    vdsmb3c_session_free(0); // the default session stays
    EXPECT_EQ(0, vdsmb3c_session_select(0));
    // The connect shows that the default session survived the free and still has the fake server
    // that SetUp gave it.
    EXPECT_EQ(0, vdsmb3c_connect("fake", 0, "", "alice", "s3cret")) << vdsmb3c_last_error();
}

TEST_F(Sessions, FreedSessionGivesNoSessionUntilAnotherIsSelected)
{
    int a = fake_session();
    ASSERT_EQ(0, vdsmb3c_connect("fake", 0, "", "alice", "s3cret")) << vdsmb3c_last_error();
    int h = vdsmb3c_open("Media", "hello.txt");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    // The session is freed while it is selected, logged on and holding an open file. The thread is
    // not moved to the default session; its calls fail until it selects again.
    vdsmb3c_session_free(a);
    made_.clear();
    char buf[16];
    EXPECT_EQ(VDSMB3C_E_NOSESSION, vdsmb3c_read_at(h, 0, buf, 5));
    // Only the first 10 characters, the length of "no session", are compared, so the message may
    // go on after them.
    EXPECT_EQ(0, strncmp(vdsmb3c_last_error(), "no session", 10)) << vdsmb3c_last_error();
    EXPECT_EQ(VDSMB3C_E_NOSESSION, vdsmb3c_connect("fake", 0, "", "alice", "s3cret"));
    EXPECT_EQ(VDSMB3C_E_NOSESSION, vdsmb3c_list("Media", ""));
    // The thread still reports the dead id as its current one, although that id can no longer be
    // selected.
    EXPECT_EQ(a, vdsmb3c_session_current());
    EXPECT_EQ(VDSMB3C_E_INVALID, vdsmb3c_session_select(a)) << "a freed id is gone";
    vdsmb3c_session_free(a); // twice: ignored
    EXPECT_EQ(0, vdsmb3c_session_select(0));
    EXPECT_EQ(0, vdsmb3c_connect("fake", 0, "", "alice", "s3cret")) << vdsmb3c_last_error();
    EXPECT_EQ(2, vdsmb3c_shares());
}

TEST_F(Sessions, SixtyFourSessionsBesidesTheDefaultOne)
{
    // The default session does not count towards the limit, so all 64 must succeed and the 65th
    // call is refused. This holds only if earlier tests have freed their sessions.
    for (int i = 0; i < 64; i++) {
        int id = vdsmb3c_session_new();
        ASSERT_GT(id, 0) << i << ": " << vdsmb3c_last_error();
        made_.push_back(id);
    }
    EXPECT_EQ(VDSMB3C_E_LIMIT, vdsmb3c_session_new());
    EXPECT_NE(nullptr, strstr(vdsmb3c_last_error(), "64")) << vdsmb3c_last_error();
    vdsmb3c_session_free(made_.back());
    made_.pop_back();
    int again = vdsmb3c_session_new();
    EXPECT_GT(again, 0) << "a freed slot is used again";
    made_.push_back(again);
    // The list holds 64 ids again, and none may be 0, which names the default session.
    for (int id : made_)
        EXPECT_NE(id, 0);
}

TEST_F(Sessions, TimeOutRangeAndScope)
{
    struct Case {
        int ms;
        int want;
    } cases[] = {{99, VDSMB3C_E_INVALID},     {100, 0},  {30000, 0}, {600000, 0},
                 {600001, VDSMB3C_E_INVALID}, {0, VDSMB3C_E_INVALID}, {-5, VDSMB3C_E_INVALID}};
    vd3c_lazy_init(vd3ct_ses());
    for (const Case &c : cases) {
        EXPECT_EQ(c.want, vdsmb3c_set_timeout(c.ms)) << c.ms;
        if (c.want != 0) {
            EXPECT_NE(nullptr, strstr(vdsmb3c_last_error(), "100 to 600000")) << vdsmb3c_last_error();
            EXPECT_EQ(VDSMB3C_E_INVALID, vdsmb3c_last_code());
        }
    }
    EXPECT_EQ(600000, vd3ct_ses()->set.timeout_ms) << "the default session took the last good value";
    fake_session();
    EXPECT_EQ(0, vdsmb3c_set_timeout(250));
    EXPECT_EQ(600000, vd3c_session_peek(0)->set.timeout_ms) << "another session's limit is its own";
    vdsmb3c_session_select(0);
    EXPECT_EQ(0, vdsmb3c_set_timeout(30000));
}

TEST_F(Sessions, EachSessionHasItsOwnLogonHandlesAndListing)
{
    // The default session logs on as alice, a second one as bob, a third as
    // a guest, all on the one fake server; each keeps its own state there.
    ASSERT_EQ(0, vdsmb3c_connect("fake", 0, "", "alice", "s3cret")) << vdsmb3c_last_error();
    int h0 = vdsmb3c_open("Media", "hello.txt");
    ASSERT_GT(h0, 0) << vdsmb3c_last_error();
    int b = fake_session();
    ASSERT_EQ(0, vdsmb3c_connect("fake", 0, "", "bob", "b0b")) << vdsmb3c_last_error();
    ASSERT_EQ(120, vdsmb3c_list("Media", "many")) << vdsmb3c_last_error();
    int hb = vdsmb3c_open("Music", "song.flac");
    ASSERT_GT(hb, 0) << vdsmb3c_last_error();
    int g = fake_session();
    // An empty user name and password ask for a guest logon, which the tree allows with its
    // "guest" member.
    ASSERT_EQ(0, vdsmb3c_connect("fake", 0, "", "", "")) << vdsmb3c_last_error();
    EXPECT_NE(nullptr, strstr(vdsmb3c_session_json(), "\"guest\":true")) << vdsmb3c_session_json();
    EXPECT_EQ(2, vdsmb3c_list("Media", "films")) << vdsmb3c_last_error();

    char buf[32] = {};
    ASSERT_EQ(0, vdsmb3c_session_select(0));
    // The buffer has room for 32 bytes but the file ends after 11, so the read returns the shorter
    // count.
    EXPECT_EQ(11, vdsmb3c_read_at(h0, 0, buf, sizeof buf)) << vdsmb3c_last_error();
    EXPECT_EQ(0, memcmp(buf, "hello world", 11));
    EXPECT_EQ(0, vdsmb3c_list_hidden_count());
    EXPECT_STREQ("[]", vdsmb3c_list_json()) << "the default session listed nothing";
    ASSERT_EQ(0, vdsmb3c_session_select(b));
    EXPECT_EQ(8, vdsmb3c_read_at(hb, 0, buf, sizeof buf)) << vdsmb3c_last_error();
    EXPECT_EQ(0, memcmp(buf, "la la la", 8));
    // The guest session listed films after bob listed many, yet bob's last listing is unchanged.
    EXPECT_NE(nullptr, strstr(vdsmb3c_list_json(), "\"f119\"")) << "bob's listing stays his";
    ASSERT_EQ(0, vdsmb3c_session_select(g));
    EXPECT_EQ(VDSMB3C_E_INVALID, vdsmb3c_size(h0))
        << "handles are numbered per session: the guest session opened none";
    EXPECT_NE(nullptr, strstr(vdsmb3c_list_json(), "\"b.mkv\""));
    // Ending one session leaves the others logged on.
    vdsmb3c_disconnect();
    ASSERT_EQ(0, vdsmb3c_session_select(b));
    EXPECT_EQ(2, vdsmb3c_shares()) << vdsmb3c_last_error();
    ASSERT_EQ(0, vdsmb3c_session_select(0));
    EXPECT_EQ(11, vdsmb3c_read_at(h0, 0, buf, sizeof buf)) << vdsmb3c_last_error();
}

TEST_F(Sessions, ThreadsOnTheFakeServerAtOnce)
{
    // Eight threads, each with its own session on the fake server, list and
    // read in a loop while the default session does the same.
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    // The counter is shared by the workers and so is atomic. The strings need no lock, because
    // each thread writes only its own slot; the extra slot is for the default session's loop.
    std::atomic<int> bad{0};
    std::vector<std::string> why(kThreads + 1);
    auto work = [&](int k) {
        for (int r = 0; r < kRounds; r++) {
            // Odd workers list 120 entries and even ones 2, so a listing that leaked from one
            // session into another would show up as a wrong count.
            int n = vdsmb3c_list("Media", k % 2 ? "many" : "films");
            int want = k % 2 ? 120 : 2;
            int h = vdsmb3c_open("Media", "hello.txt");
            char buf[16] = {};
            // When the open fails, its error code becomes the result, which can't equal 11, so the
            // check below catches both failures.
            int got = h > 0 ? vdsmb3c_read_at(h, 0, buf, sizeof buf) : h;
            if (n != want || got != 11 || memcmp(buf, "hello world", 11) != 0 ||
                vdsmb3c_shares() != 2) {
                // The text is copied at once, on the thread that made the failing call, for the
                // main thread to compare after the join.
                why[k] = vdsmb3c_last_error();
                bad++;
                return;
            }
            vdsmb3c_close(h);
        }
    };
    std::vector<std::thread> ts;
    // k is captured by value because the loop goes on changing it while the threads start.
    for (int k = 0; k < kThreads; k++)
        ts.emplace_back([&, k] {
            int id = vdsmb3c_session_new();
            // The steps need this order, as routing and logon act on the selected session. Workers
            // 0, 3 and 6 log on as bob, the other five as alice.
            if (id <= 0 || vdsmb3c_session_select(id) != 0 ||
                vdsmb3c_use_io(vdsmb3c_io_fake()) != 0 ||
                vdsmb3c_connect("fake", 0, "", k % 3 ? "alice" : "bob", k % 3 ? "s3cret" : "b0b") != 0) {
                why[k] = vdsmb3c_last_error();
                bad++;
            } else {
                work(k);
            }
            // Workers free their own sessions and leave made_ alone, since that vector has no
            // lock.
            vdsmb3c_session_free(id);
        });
    ASSERT_EQ(0, vdsmb3c_connect("fake", 0, "", "alice", "s3cret")) << vdsmb3c_last_error();
    // The main thread runs as worker 8 on the default session, so it lists films and reports into
    // the last slot.
    work(kThreads);
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(0, bad.load());
    for (int k = 0; k <= kThreads; k++)
        EXPECT_EQ("", why[k]) << k;
}

TEST_F(Sessions, CancelWithNothingBlockedChangesNothing)
{
    int a = fake_session();
    // A cancel with no call to stop must not be remembered: the connect, the listing and the full
    // read that follow have to succeed.
    vdsmb3c_cancel(a);
    vdsmb3c_cancel(0);
    vdsmb3c_cancel(a + 1000); // no such session
    vdsmb3c_cancel(-3);
    ASSERT_EQ(0, vdsmb3c_connect("fake", 0, "", "alice", "s3cret")) << vdsmb3c_last_error();
    vdsmb3c_cancel(a);
    EXPECT_EQ(120, vdsmb3c_list("Media", "many")) << vdsmb3c_last_error();
    int h = vdsmb3c_open("Media", "films/a.mkv");
    ASSERT_GT(h, 0);
    // The buffer is exactly as long as a.mkv, so the read below must deliver the whole file in
    // spite of the cancel just before it.
    std::vector<unsigned char> buf(100000);
    vdsmb3c_cancel(a);
    EXPECT_EQ(100000, vdsmb3c_read_full(h, 0, buf.data(), (long long)buf.size()))
        << vdsmb3c_last_error();
    // A cancel of another session does not touch this one.
    ASSERT_EQ(0, vdsmb3c_session_select(0));
    ASSERT_EQ(0, vdsmb3c_connect("fake", 0, "", "alice", "s3cret"));
    vdsmb3c_cancel(a);
    EXPECT_EQ(2, vdsmb3c_shares());
}

} // namespace
