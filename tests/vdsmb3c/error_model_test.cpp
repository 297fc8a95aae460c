// The error model against the fake server: the calling thread's last failed
// call is what vdsmb3c_last_code, vdsmb3c_last_error, vdsmb3c_last_ntstatus
// and vdsmb3c_last_failure read, whatever other threads on the same session
// do, and a successful call leaves it as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "vdsmb3c.h"

namespace {

const char *kTree = R"({
  "users": [{"name": "alice", "pass": "s3cret"}],
  "dialect_3": 311,
  "shares": [{"name": "Media", "root": [{"name": "a.txt", "text": "hello"}]}]
})";

class ErrorModel : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, vdsmb3c_use_fake(kTree)) << vdsmb3c_last_error();
        ASSERT_EQ(0, vdsmb3c_connect("fake", 0, "", "alice", "s3cret")) << vdsmb3c_last_error();
    }
    void TearDown() override
    {
        vdsmb3c_disconnect();
        vdsmb3c_use_sockets();
    }
};

vdsmb3c_failure last()
{
    vdsmb3c_failure f;
    memset(&f, 0x55, sizeof f);
    f.size = sizeof f;
    (void)vdsmb3c_last_failure(&f);
    return f;
}

TEST_F(ErrorModel, ASuccessLeavesTheLastFailureAndItsPartsAgree)
{
    EXPECT_EQ(VDSMB3C_E_NOTFOUND, vdsmb3c_open("Media", "missing.txt"));
    std::string msg = vdsmb3c_last_error();
    EXPECT_NE(std::string::npos, msg.find("OBJECT_NOT_FOUND (0xc0000034)")) << msg;
    EXPECT_EQ(VDSMB3C_E_NOTFOUND, vdsmb3c_last_code());
    EXPECT_EQ(0xc0000034u, vdsmb3c_last_ntstatus());
    vdsmb3c_failure f = last();
    EXPECT_EQ(sizeof f, f.size);
    EXPECT_EQ(VDSMB3C_E_NOTFOUND, f.code);
    EXPECT_EQ(0xc0000034u, f.ntstatus);
    EXPECT_EQ(msg, f.message);
    // Successful calls (one sends a request the server answers) change none.
    int h = vdsmb3c_open("Media", "a.txt");
    ASSERT_GT(h, 0);
    char b[8];
    EXPECT_EQ(5, vdsmb3c_read_at(h, 0, b, sizeof b));
    EXPECT_GE(vdsmb3c_list("Media", ""), 1);
    EXPECT_EQ(VDSMB3C_E_NOTFOUND, vdsmb3c_last_code());
    EXPECT_EQ(0xc0000034u, vdsmb3c_last_ntstatus());
    EXPECT_EQ(msg, vdsmb3c_last_error());
    // A failure without a server status has no NT status, and it is the
    // code of failures without a session too.
    EXPECT_EQ(VDSMB3C_E_INVALID, vdsmb3c_read_at(h, -1, b, 1));
    EXPECT_EQ(VDSMB3C_E_INVALID, vdsmb3c_last_code());
    EXPECT_EQ(0u, vdsmb3c_last_ntstatus());
    EXPECT_EQ(VDSMB3C_E_INVALID, vdsmb3c_split_path("", b, sizeof b, nullptr, 0));
    EXPECT_EQ(VDSMB3C_E_INVALID, vdsmb3c_last_code());
    EXPECT_EQ(VDSMB3C_E_INVALID, vdsmb3c_session_select(12345));
    EXPECT_STREQ("no session 12345", vdsmb3c_last_error());
    vdsmb3c_close(h);
}

TEST_F(ErrorModel, ARecordTooSmallOrNullIsRefusedAndNothingChanges)
{
    EXPECT_EQ(VDSMB3C_E_INVALID, vdsmb3c_last_failure(nullptr));
    vdsmb3c_failure f;
    memset(&f, 0, sizeof f);
    f.size = sizeof f - 1;
    EXPECT_EQ(VDSMB3C_E_INVALID, vdsmb3c_last_failure(&f));
    EXPECT_EQ(sizeof f - 1, f.size);
    EXPECT_EQ(0, f.code);
}

// Two threads on one session: each reads its own failure, even when the
// other failed later on the same session.
TEST_F(ErrorModel, EachThreadReadsItsOwnFailureOnOneSession)
{
    std::atomic<int> step{0};
    std::string a_msg, b_msg;
    int a_code = 0, b_code = 0;
    unsigned a_nt = 1, b_nt = 1;
    std::thread a([&] {
        (void)vdsmb3c_open("Media", "missing.txt"); // -4, OBJECT_NOT_FOUND
        step = 1;
        while (step.load() != 2)
            std::this_thread::yield();
        a_code = vdsmb3c_last_code();
        a_nt = vdsmb3c_last_ntstatus();
        a_msg = vdsmb3c_last_error();
    });
    std::thread b([&] {
        while (step.load() != 1)
            std::this_thread::yield();
        char x[4];
        (void)vdsmb3c_read_at(63, 0, x, 4); // -6 bad handle, on the same session
        b_code = vdsmb3c_last_code();
        b_nt = vdsmb3c_last_ntstatus();
        b_msg = vdsmb3c_last_error();
        step = 2;
    });
    a.join();
    b.join();
    EXPECT_EQ(VDSMB3C_E_NOTFOUND, a_code);
    EXPECT_EQ(0xc0000034u, a_nt);
    EXPECT_NE(std::string::npos, a_msg.find("OBJECT_NOT_FOUND")) << a_msg;
    EXPECT_EQ(VDSMB3C_E_INVALID, b_code);
    EXPECT_EQ(0u, b_nt);
    EXPECT_EQ("bad handle", b_msg);
    // This thread made no failing call in the test... but its own earlier
    // calls in this process may have: it never sees the others'.
    EXPECT_NE(std::string("bad handle"), std::string(vdsmb3c_last_error()));
}

} // namespace
