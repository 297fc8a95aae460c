// Leases, durable handles and the on-disk id against the fake server, with
// its `leases` switch on (it grants what it is asked) and off (it ignores
// the contexts, as a server without leases): the open records what was
// granted, the on-disk id stands in for the QUERY_INFO of the reconnect
// identity only when the server answered it, folders carry no contexts,
// and VDSMB3C_LEASES=0 asks for no lease and no durable handle.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "session_ref.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"

namespace {

const char kTree[] =
    "{\"users\":[{\"name\":\"alice\",\"pass\":\"wonderland\"}],\"guest\":false,\"dialect_3\":311,"
    "\"shares\":[{\"name\":\"media\",\"root\":[{\"name\":\"f.bin\",\"size\":300000},"
    "{\"name\":\"d\",\"children\":[]}]}]}";

struct Case {
    const char *name;
    int fake_leases;          // the fake's switch
    const char *env;          // VDSMB3C_LEASES, nullptr: unset
    int lease_held, durable, disk_id;
    long long query_infos;    // QUERY_INFO requests the open sent
};

const Case kCases[] = {
    {"server grants", 1, nullptr, 1, 1, 1, 0},
    {"server ignores contexts", 0, nullptr, 0, 0, 0, 1},
    {"client asks no lease", 1, "0", 0, 0, 1, 0},
};

class LeasesFake : public testing::TestWithParam<Case> {
protected:
    void TearDown() override
    {
        vdsmb3c_disconnect();
        vdsmb3c_fake_set_fault("leases", 0);
        vdsmb3c_use_sockets();
    }
};

TEST_P(LeasesFake, TheOpenRecordsWhatWasGranted)
{
    const Case &c = GetParam();
    ASSERT_EQ(0, vdsmb3c_use_fake(kTree)) << vdsmb3c_last_error();
    ASSERT_EQ(0, vdsmb3c_fake_set_fault("leases", c.fake_leases));
    if (c.env)
        setenv("VDSMB3C_LEASES", c.env, 1);
    int rc = vdsmb3c_connect("fake", 0, "", "alice", "wonderland");
    unsetenv("VDSMB3C_LEASES");
    ASSERT_EQ(rc, 0) << vdsmb3c_last_error();
    long long q0 = vdsmb3c_fake_calls(SMB2_QUERY_INFO);
    int h = vdsmb3c_open("media", "f.bin");
    ASSERT_GT(h, 0) << vdsmb3c_last_error();
    const vd3c_handle &s = vd3ct_ses()->s.handles[h - 1];
    EXPECT_EQ(s.g.lease_held, c.lease_held) << c.name;
    EXPECT_EQ(s.g.lease_state, c.lease_held ? 3u : 0u) << c.name;
    EXPECT_EQ(s.g.durable, c.durable) << c.name;
    EXPECT_EQ(s.g.have_disk_id, c.disk_id) << c.name;
    EXPECT_EQ(vdsmb3c_fake_calls(SMB2_QUERY_INFO) - q0, c.query_infos) << c.name;
    if (c.disk_id) {
        EXPECT_EQ(s.rc.have_id, 1) << c.name;
        EXPECT_EQ(s.rc.file_id, s.g.disk_id) << c.name;
    }
    std::vector<unsigned char> buf(70000);
    EXPECT_EQ(vdsmb3c_read_at(h, 1000, buf.data(), (int)buf.size()), (int)buf.size());
    vdsmb3c_close(h);
    EXPECT_EQ(vd3ct_ses()->s.handles[h - 1].g.lease_asked, 0) << "a closed slot keeps nothing";
    // A folder's listing is opened without contexts.
    EXPECT_GE(vdsmb3c_list("media", "d"), 0) << vdsmb3c_last_error();
}

INSTANTIATE_TEST_SUITE_P(Switch, LeasesFake, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &i) {
                             std::string n = i.param.name;
                             for (char &ch : n)
                                 if (ch == ' ')
                                     ch = '_';
                             return n;
                         });

} // namespace
