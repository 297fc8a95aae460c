// What the client puts on the wire, as a dissector reads it: tshark captures
// the loopback traffic of sessions with Samba (3.1.1, 3.0.2 and 2.1, a share
// listing, a listing and a read) and the capture must hold no malformed
// packet and no expert warning, and the fields MS-SMB2 and MS-NLMP describe
// must have their values: NTLMSSP flags, the AUTHENTICATE's MIC, timestamp,
// MsvAvFlags, target name, channel bindings and workstation, the credits
// non-READ requests ask for, a non-zero ClientGuid, the NetName context and the
// TREE_CONNECT path naming the server, Impersonation, SESSION_SETUP's
// SecurityMode. Skipped when tshark is missing or cannot capture (not root).
#include "command_output.h"
#include "samba.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tshark_capture.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"

namespace {

std::string run(const std::string &cmd) { return vd3ct::command_output(cmd); }

std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l))
        if (!l.empty())
            v.push_back(l);
    return v;
}

// tshark -r over the capture with the port decoded as NetBIOS session
// service, printing the fields asked for of the packets the filter keeps.
std::string fields(const std::string &cap, int port, const std::string &filter,
                   const std::vector<std::string> &f)
{
    std::string cmd = "tshark -r '" + cap + "' -d tcp.port==" + std::to_string(port) +
                      ",nbss -Y '" + filter + "' -T fields -E separator=';'";
    for (const std::string &x : f)
        cmd += " -e " + x;
    return run(cmd + " 2>/dev/null");
}

TEST(SambaCapture, TheWireSaysWhatTheProtocolDocumentsSay)
{
    if (!vd3ct::have_tshark())
        GTEST_SKIP() << "tshark missing or not root";
    for (const char *k : {"VDSMB3C_DIALECTS", "VDSMB3C_NOSIGN", "VDSMB3C_NTLM_LEGACY",
                          "VDSMB3C_NETNAME", "VDSMB3C_KEYEXCH"})
        unsetenv(k);
    std::string why;
    const vd3ct::Samba *s = vd3ct::samba_instance("default", "", &why);
    ASSERT_NE(s, nullptr) << why;
    std::ofstream(s->share_dir("private") + "/wire.txt") << "seen on the wire\n";
    std::string cap = s->base + "/wire.pcapng";
    std::remove(cap.c_str());
    {
        vd3ct::Capture c(s->port, cap);
        ASSERT_TRUE(c.ready()) << "tshark did not start capturing";
        setenv("VDSMB3C_CREDIT_WINDOW", "128", 1);
        for (const char *d : {"311", "302", "2"}) {
            setenv("VDSMB3C_DIALECTS", d, 1);
            ASSERT_EQ(vdsmb3c_connect("localhost", s->port, "", vd3ct::samba_user(),
                                      vd3ct::samba_password()),
                      0)
                << vdsmb3c_last_error();
            ASSERT_GE(vdsmb3c_shares(), 1) << vdsmb3c_last_error();
            ASSERT_GE(vdsmb3c_list("private", ""), 1) << vdsmb3c_last_error();
            int h = vdsmb3c_open("private", "wire.txt");
            ASSERT_GT(h, 0) << vdsmb3c_last_error();
            char b[17];
            ASSERT_EQ(vdsmb3c_read_at(h, 0, b, 17), 17) << vdsmb3c_last_error();
            vdsmb3c_close(h);
            vdsmb3c_disconnect();
        }
        unsetenv("VDSMB3C_DIALECTS");
        unsetenv("VDSMB3C_CREDIT_WINDOW");
        c.stop();
    }
    const int port = s->port;

    // No request of the client's is malformed or draws an expert warning or
    // error from the SMB2, NTLMSSP, SPNEGO or DCE/RPC dissectors. (Samba's
    // own NEGOTIATE reply draws a BER error for the negHints of its SPNEGO
    // token: not ours to mend.)
    std::string bad = fields(cap, port,
                             "smb2.flags.response == 0 and (_ws.malformed or "
                             "(_ws.expert.severity >= 0x00600000 and "
                             "(smb2 or ntlmssp or spnego or dcerpc or srvsvc or nbss)))",
                             {"frame.number", "_ws.col.Info", "_ws.expert.message"});
    EXPECT_EQ(bad, "") << bad;
    std::string all = fields(cap, port, "smb2", {"frame.number"});
    ASSERT_GE(lines(all).size(), 30u) << "the capture holds the sessions";

    // MS-NLMP 2.2.2.5: NEGOTIATE_NTLM, REQUEST_TARGET, EXTENDED_SESSIONSECURITY,
    // 128, 56, VERSION, UNICODE, SIGN, ALWAYS_SIGN, KEY_EXCH off, no reserved bit.
    for (const std::string &l :
         lines(fields(cap, port, "ntlmssp.messagetype == 1", {"ntlmssp.negotiateflags"})))
        EXPECT_EQ(l, "0xa2088215");
    // The AUTHENTICATE carries the MIC, the MsvAvFlags with the MIC bit and a
    // timestamp in its NTLMv2 client challenge.
    std::vector<std::string> auth =
        lines(fields(cap, port, "ntlmssp.messagetype == 3",
                     {"ntlmssp.authenticate.mic", "ntlmssp.ntlmv2_response.timestamp"}));
    ASSERT_EQ(auth.size(), 3u) << fields(cap, port, "ntlmssp or smb2.cmd == 1",
                                         {"frame.number", "smb2.cmd", "ntlmssp.messagetype",
                                          "_ws.col.Info"});
    for (const std::string &l : auth) {
        EXPECT_EQ(l.find("00000000000000000000000000000000"), std::string::npos) << l;
        EXPECT_NE(l.find(';'), std::string::npos) << l;
        EXPECT_GT(l.size(), 34u) << "MIC and timestamp: " << l;
    }
    // As Windows sends them (MS-NLMP 3.1.5.1.2): the SPN of the server as
    // the caller named it, channel bindings of zeros without TLS, and this
    // machine's NetBIOS name as the workstation.
    char ws[16];
    vd3c_ntlm_workstation(nullptr, ws);
    for (const std::string &l :
         lines(fields(cap, port, "ntlmssp.messagetype == 3",
                      {"ntlmssp.ntlmv2_response.target_name", "ntlmssp.ntlmv2_response.channel_bindings",
                       "ntlmssp.auth.hostname"})))
        EXPECT_EQ(l, "cifs/localhost;00000000000000000000000000000000;" + std::string(ws));
    // With VDSMB3C_CREDIT_WINDOW=128, requests other than READ ask for more
    // credits than they are charged until the window holds 128 (MS-SMB2
    // 3.2.4.1.2), and Samba grants them once the session is set up.
    int asked_more = 0;
    for (const std::string &l : lines(fields(cap, port, "smb2.flags.response == 0 && smb2.cmd != 8",
                                             {"smb2.credits.requested", "smb2.credit.charge"}))) {
        // One value per message of a compound frame, comma-separated.
        size_t semi = l.find(';');
        ASSERT_NE(semi, std::string::npos) << l;
        std::istringstream reqs(l.substr(0, semi)), charges(l.substr(semi + 1));
        std::string rq, ch;
        while (std::getline(reqs, rq, ',') && std::getline(charges, ch, ',')) {
            unsigned req = (unsigned)atoi(rq.c_str()), charge = (unsigned)atoi(ch.c_str());
            unsigned spent = charge > 0 ? charge : 1u;
            EXPECT_GE(req, spent) << l;
            EXPECT_LE(req, spent + 64) << l;
            asked_more += req > spent;
        }
    }
    EXPECT_GE(asked_more, 3);
    unsigned most = 0;
    for (const std::string &l :
         lines(fields(cap, port, "smb2.flags.response == 1", {"smb2.credits.granted"})))
        most = std::max(most, (unsigned)atoi(l.c_str()));
    EXPECT_GT(most, 1u);
    // One random ClientGuid, the same in every NEGOTIATE.
    std::set<std::string> guids;
    for (const std::string &l : lines(fields(cap, port, "smb2.cmd == 0 && smb2.flags.response == 0",
                                             {"smb2.client_guid"})))
        guids.insert(l);
    ASSERT_EQ(guids.size(), 1u);
    EXPECT_NE(*guids.begin(), "00000000-0000-0000-0000-000000000000");
    // The NetName context and the TREE_CONNECT path name the server as the
    // caller named it.
    for (const std::string &l :
         lines(fields(cap, port, "smb2.negotiate_context.netname", {"smb2.negotiate_context.netname"})))
        EXPECT_EQ(l, "localhost");
    std::set<std::string> trees;
    for (const std::string &l :
         lines(fields(cap, port, "smb2.cmd == 3 && smb2.flags.response == 0", {"smb2.tree"})))
        trees.insert(l);
    EXPECT_EQ(trees, (std::set<std::string>{"\\\\localhost\\IPC$", "\\\\localhost\\private"}));
    // CREATE asks for Impersonation, files and the pipe alike.
    std::vector<std::string> imp = lines(
        fields(cap, port, "smb2.cmd == 5 && smb2.flags.response == 0", {"smb2.impersonation.level"}));
    ASSERT_GE(imp.size(), 6u);
    for (const std::string &l : imp)
        EXPECT_EQ(l, "2");
    // SESSION_SETUP: signing enabled and required.
    for (const std::string &l : lines(fields(cap, port, "smb2.cmd == 1 && smb2.flags.response == 0",
                                             {"smb2.sec_mode"})))
        EXPECT_EQ(l, "0x03");
}

} // namespace
