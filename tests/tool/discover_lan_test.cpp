// vdsmb3c discover on the test network (tests/support/lan.h): host "nas"
// runs nmbd, wsdd and avahi-daemon; the tool runs in the client's
// namespace. Its usage errors need no network.
#include <string>

#include <gtest/gtest.h>

#include "lan.h"

namespace {

// Drives the tool through shell command lines and checks exit codes and printed text. tool()
// supplies the start of each command, so the same tests serve native and emulated builds. The
// network test puts a namespace prefix before it, repeats the search until one row names all three
// protocols, then checks the text and JSON forms of that result.
std::string tool()
{
#ifdef VD3C_EMULATOR
    // A cross build: the tool is a program of the target, run by qemu-user.
    return std::string(VD3C_EMULATOR) + " " + VD3C_TOOL_PATH;
#else
    return VD3C_TOOL_PATH;
#endif
}

TEST(DiscoverTool, UsageErrors)
{
    struct Case {
        std::string args;
        int code;
        const char *says;
    } cases[] = {
        {"discover smb://nas/share", 1, "discover takes no address"},
        {"--timeout 61 discover", 1, "discover takes --timeout 1 to 60 seconds"},
        {"discover -l", 1, "option -l does not apply to discover"},
        {"discover --help", 0, "vdsmb3c discover - list the SMB servers on the local network"},
    };
    for (const Case &c : cases) {
        std::string out;
        int rc = vd3ct::lan_sh(tool() + " " + c.args, &out);
        EXPECT_EQ(rc, c.code) << c.args << ": " << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
    }
}

TEST(DiscoverTool, ListsTheServersOfTheTestNetwork)
{
    vd3ct::Lan lan;
    std::string why;
    // Making namespaces depends on the machine, so failure here skips the test; later setup
    // failures fail it.
    if (!lan.up(&why))
        GTEST_SKIP() << "network namespaces cannot be made here: " << why;
    int nas = lan.add_host("nas", {"10.77.0.2"}, &why);
    ASSERT_GE(nas, 0) << why;
    // The && chain stops at the first service that does not start, leaving its reason in why.
    ASSERT_TRUE(lan.start_nmbd(nas, "DISKSTATION", "HOMENET", &why) &&
                lan.start_wsdd(nas, "DISKSTATION", "HOMENET", &why) &&
                lan.start_avahi(nas, "diskstation", "DiskStation", "Xserve", &why))
        << why;
    const std::string in_client = "ip netns exec " + lan.ns(-1) + " ";
    const std::string want =
        "DISKSTATION  10.77.0.2,fe80::";
    std::string out;
    bool found = false;
    // A run may end before all three protocols have answered, so up to 20 one-second searches are
    // made. Each must exit with 0, even one that finds too little.
    for (int i = 0; i < 20 && !found; i++) {
        ASSERT_EQ(vd3ct::lan_sh(in_client + tool() + " --timeout 1 discover", &out), 0) << out;
        found = out.find("[wsd,mdns,netbios]  workgroup HOMENET  model Xserve\n") != std::string::npos;
    }
    ASSERT_TRUE(found) << out;
    // Only the start of the output is compared: the rest of the link-local address after fe80:: is
    // left open.
    EXPECT_EQ(out.compare(0, want.size(), want), 0) << out;
    EXPECT_NE(out.find("%eth0  [wsd,mdns,netbios]"), std::string::npos) << out;
    // Three answers from one host must be merged and counted once.
    EXPECT_NE(out.find("\ntotal: 1 server\n"), std::string::npos) << out;
    ASSERT_EQ(vd3ct::lan_sh(in_client + tool() + " --timeout 2 discover --json", &out), 0) << out;
    const std::string head = "{\"servers\":[{\"name\":\"DISKSTATION\",\"host\":\"diskstation.local\",";
    EXPECT_EQ(out.compare(0, head.size(), head), 0) << out;
    EXPECT_NE(out.find("\"dropped\":0}\n"), std::string::npos) << out;
}

} // namespace
