// Discovery and names without DNS against the real announcers, on a network
// of the test's own (tests/support/lan.h): host "nas" (10.77.0.2 and
// 10.77.0.3) runs nmbd, smbd, wsdd and avahi-daemon; host "old" (10.77.0.4)
// only nmbd; host "evil" (10.77.0.66) is a malicious announcer run by this
// program that answers every query with oversized, malformed, looping and
// flooding replies and names with control characters. The client runs in a
// namespace of its own. Skipped, with the reason, where namespaces cannot
// be made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lan.h"
#include "vd3c_disc/disc.h"
#include "vdsmb3c.h"

namespace {

using vd3ct::Lan;

// Runs discovery and connects by name against announcers on a private test network. LanTest builds
// that network once and waits until the announcers answer; each case then calls discover(), which
// runs the library in the client's namespace and copies its result into Found entries. evil_run()
// plays a hostile host on its own thread while the client searches. The cases share the hosts and
// the process environment, so what one stops or sets is seen by those after it, and their order
// matters.
long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Owns copies of a server entry's strings, so a result stays usable after the next discovery.
struct Found {
    std::string name, workgroup, model;
    unsigned methods = 0;
    int port = 0;
    std::vector<std::string> addrs;
};

// One discovery in the client's namespace.
std::vector<Found> discover(Lan &lan, int ms, unsigned methods, int *rc_out = nullptr,
                            long long *took = nullptr)
{
    std::vector<Found> out;
    // Stays -100 if the closure never ran, which no case accepts as a result.
    int rc = -100;
    // The closure writes to locals by reference, so run_in has to call it in this process and
    // finish before it returns.
    lan.run_in(-1, [&] {
        long long t0 = now_ms();
        rc = vdsmb3c_discover(ms, methods);
        if (took)
            *took = now_ms() - t0;
        // A negative rc is an error and leaves the list empty. An entry that cannot be read is
        // skipped, so the list can be shorter than rc.
        for (int i = 0; i < rc; i++) {
            vdsmb3c_server s;
            // The structure's size is filled in before the library is asked to write to it.
            s.size = sizeof s;
            if (vdsmb3c_discovered(i, &s) != 0)
                continue;
            Found f;
            f.name = s.name;
            f.workgroup = s.workgroup;
            f.model = s.model;
            f.methods = s.methods;
            f.port = s.port;
            for (int k = 0; k < s.n_addrs; k++)
                f.addrs.push_back(s.addrs[k]);
            out.push_back(f);
        }
    });
    if (rc_out)
        *rc_out = rc;
    return out;
}

const Found *by_name(const std::vector<Found> &v, const char *name)
{
    // Case is ignored because the announcers spell one host differently, as DISKSTATION and
    // DiskStation. The pointer goes into v and is valid only while v lives unchanged.
    for (const Found &f : v)
        if (strcasecmp(f.name.c_str(), name) == 0)
            return &f;
    return nullptr;
}

bool has(const std::vector<std::string> &v, const std::string &s)
{
    for (const std::string &x : v)
        if (x == s)
            return true;
    return false;
}

// Holds one network for the whole suite. Set-up cannot fail a case by itself, so it records why it
// stopped, and SetUp() then skips or fails each case.
class LanTest : public ::testing::Test {
protected:
    static Lan *lan;
    // Set only when the network cannot be made, which skips the cases; a failure after that goes
    // to setup_error and fails them.
    static std::string skip_why;
    static int nas, old;

    static void SetUpTestSuite()
    {
        lan = new Lan;
        std::string why;
        if (!lan->up(&why)) {
            skip_why = why;
            return;
        }
        nas = lan->add_host("nas", {"10.77.0.2", "10.77.0.3"}, &why);
        old = nas >= 0 ? lan->add_host("old", {"10.77.0.4"}, &why) : -1;
        // The chain stops at the first start that fails, so why holds the reason for that one.
        bool ok = old >= 0 && lan->start_nmbd(nas, "DISKSTATION", "HOMENET", &why) &&
                  lan->start_smbd(nas, &why) && lan->start_wsdd(nas, "DISKSTATION", "HOMENET", &why) &&
                  lan->start_avahi(nas, "diskstation", "DiskStation", "Xserve", &why) &&
                  lan->start_nmbd(old, "OLDNAS", "OFFICE", &why);
        if (!ok) {
            setup_error = why;
            return;
        }
        // The announcers are ready when each answers: nmbd registers its
        // names (a few seconds of broadcasts), avahi probes its names.
        for (int i = 0; i < 40; i++) {
            // 40 rounds of 700 ms are 28 s of searching, close to the 30 s the message below
            // gives.
            auto v = discover(*lan, 700, 0);
            const Found *n = by_name(v, "DISKSTATION");
            const Found *o = by_name(v, "OLDNAS");
            // 7 is the three method bits together, so DISKSTATION must have answered by WSD, mDNS
            // and NetBIOS in a single round. OLDNAS only has to be present.
            if (n && n->methods == 7 && o)
                return;
        }
        setup_error = "the announcers did not all answer within 30 s";
    }

    static void TearDownTestSuite()
    {
        delete lan;
        lan = nullptr;
    }

    void SetUp() override
    {
        // Tested first, because when the network could not be made setup_error is empty and the
        // check below would pass.
        if (!skip_why.empty())
            GTEST_SKIP() << "network namespaces cannot be made here: " << skip_why;
        ASSERT_TRUE(setup_error.empty()) << setup_error << "\nnmbd: " << lan->log_tail(nas, "nmbd")
                                         << "\nwsdd: " << lan->log_tail(nas, "wsdd")
                                         << "\navahi: " << lan->log_tail(nas, "avahi");
    }

    static std::string setup_error;
};

Lan *LanTest::lan = nullptr;
std::string LanTest::skip_why;
std::string LanTest::setup_error;
// -1 marks a host that has not been added.
int LanTest::nas = -1, LanTest::old = -1;

TEST_F(LanTest, EachMethodAloneFindsTheHost)
{
    struct Case {
        unsigned method;
        const char *workgroup, *model;
        bool both_addresses;
    } cases[] = {
        {VDSMB3C_FOUND_WSD, "HOMENET", "wsdd", false},
        {VDSMB3C_FOUND_MDNS, "", "Xserve", true},
        {VDSMB3C_FOUND_NETBIOS, "HOMENET", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        auto v = discover(*lan, 1500, c.method);
        const Found *n = by_name(v, "DISKSTATION");
        ASSERT_NE(n, nullptr);
        // Equality, not a bit test: an answer by a method that was not asked for must not show up.
        EXPECT_EQ(n->methods, c.method);
        EXPECT_EQ(n->workgroup, c.workgroup);
        EXPECT_EQ(n->model, c.model);
        EXPECT_EQ(n->port, 445);
        // One of the two addresses is enough here; only the mDNS case has to list both.
        EXPECT_TRUE(has(n->addrs, "10.77.0.2") || has(n->addrs, "10.77.0.3"));
        if (c.both_addresses) {
            // mDNS announces every address of the host.
            EXPECT_TRUE(has(n->addrs, "10.77.0.2"));
            EXPECT_TRUE(has(n->addrs, "10.77.0.3"));
        }
        for (const Found &f : v)
            EXPECT_EQ(f.methods, c.method) << f.name;
        // nmbd is the only announcer of the old box.
        EXPECT_EQ(by_name(v, "OLDNAS") != nullptr, c.method == VDSMB3C_FOUND_NETBIOS);
    }
}

TEST_F(LanTest, AllThreeMergeIntoOneEntry)
{
    int rc = 0;
    auto v = discover(*lan, 2000, 0, &rc);
    // Two entries for two hosts: DISKSTATION answers by three methods and must still be counted
    // once.
    ASSERT_EQ(rc, 2);
    const Found *n = by_name(v, "DISKSTATION");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->methods, 7u);
    // This has to come from WSD or NetBIOS, since mDNS alone gives an empty workgroup in the case
    // above.
    EXPECT_EQ(n->workgroup, "HOMENET");
    EXPECT_EQ(n->model, "Xserve"); // the mDNS device-info model
    EXPECT_TRUE(has(n->addrs, "10.77.0.2"));
    EXPECT_TRUE(has(n->addrs, "10.77.0.3"));
    EXPECT_EQ(n->addrs.front().find(':'), std::string::npos) << "IPv4 first";
    // avahi's link-local IPv6 address, scoped by the interface it came in on.
    for (const std::string &a : n->addrs)
        if (a.find(':') != std::string::npos) {
            EXPECT_EQ(a.compare(0, 5, "fe80:"), 0) << a;
            // The last five characters are compared, the length of "%eth0", so the scope must be
            // the interface name and not its number.
            EXPECT_EQ(a.substr(a.size() - 5), "%eth0") << a;
        }
    const Found *o = by_name(v, "OLDNAS");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->methods, (unsigned)VDSMB3C_FOUND_NETBIOS);
    EXPECT_EQ(o->workgroup, "OFFICE");
    EXPECT_EQ(o->addrs, std::vector<std::string>{"10.77.0.4"});
    std::string json;
    // No new discovery is run: the JSON has to describe the result of the one above.
    lan->run_in(-1, [&] { json = vdsmb3c_discover_json(); });
    // The text stops at "10.77.0." because either of the host's two addresses may be listed first.
    EXPECT_NE(json.find("\"name\":\"DISKSTATION\",\"host\":\"diskstation.local\",\"addresses\":[\"10.77.0."),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"methods\":[\"wsd\",\"mdns\",\"netbios\"],\"workgroup\":\"HOMENET\",\"model\":\"Xserve\""),
              std::string::npos)
        << json;
}

// A name DNS does not know: NetBIOS, then mDNS (VDSMB3C_RESOLVE_ORDER
// changes the order), within the connect's time-out; the report says how.
TEST_F(LanTest, ConnectsToANameWithoutDns)
{
    struct Case {
        const char *order, *host, *via;
    } cases[] = {
        {nullptr, "DISKSTATION", "netbios"},
        {"mdns,netbios", "diskstation", "mdns"},
        {"mdns", "diskstation.local", "mdns"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        // The variable belongs to the whole process, so each round sets or clears it; a null order
        // tests the default.
        if (c.order)
            setenv("VDSMB3C_RESOLVE_ORDER", c.order, 1);
        else
            unsetenv("VDSMB3C_RESOLVE_ORDER");
        std::string report, err;
        int rc = -100;
        lan->run_in(-1, [&] {
            rc = vdsmb3c_connect(c.host, 445, "", "", "");
            // Error and report are read before the disconnect, while they still describe this
            // connection.
            err = vdsmb3c_last_error();
            report = vdsmb3c_session_json();
            vdsmb3c_disconnect();
        });
        ASSERT_EQ(rc, 0) << err << "\nsmbd: " << lan->log_tail(nas, "smbd");
        EXPECT_NE(report.find(std::string("\"resolved_by\":\"") + c.via + "\""), std::string::npos) << report;
        EXPECT_NE(report.find("\"resolved_address\":\"10.77.0."), std::string::npos) << report;
    }
    // Nobody answers for a name nobody has: the call fails within its
    // time-out, naming what it tried.
    setenv("VDSMB3C_RESOLVE_ORDER", "netbios,mdns", 1);
    int rc = 0;
    std::string err;
    long long took = 0;
    lan->run_in(-1, [&] {
        // The time-out outlives this call, so it is raised to 30000 again before the closure ends.
        vdsmb3c_set_timeout(2000);
        long long t0 = now_ms();
        rc = vdsmb3c_connect("NOSUCHBOX", 445, "", "", "");
        took = now_ms() - t0;
        err = vdsmb3c_last_error();
        vdsmb3c_set_timeout(30000);
    });
    // Cleared so that later cases resolve in the default order.
    unsetenv("VDSMB3C_RESOLVE_ORDER");
    EXPECT_EQ(rc, VDSMB3C_E_NETWORK);
    EXPECT_NE(err.find("cannot resolve NOSUCHBOX (tried netbios,mdns)"), std::string::npos) << err;
    // Allows 600 ms over the 2000 ms time-out, too little for each of the two methods to use the
    // full time in turn.
    EXPECT_LT(took, 2600);
}

TEST_F(LanTest, CancelEndsADiscovery)
{
    int rc = 0;
    long long took = 0;
    std::atomic<bool> started{false};
    std::thread canceller([&] {
        while (!started)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The wait counts from the moment the closure is about to search, so the cancel arrives
        // while the discovery is under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        vdsmb3c_cancel(0);
    });
    lan->run_in(-1, [&] {
        started = true;
        long long t0 = now_ms();
        rc = vdsmb3c_discover(10000, 0);
        took = now_ms() - t0;
    });
    canceller.join();
    EXPECT_EQ(rc, VDSMB3C_E_NETWORK);
    // The cancel comes at about 300 ms, so 1500 leaves room for a slow machine and is still far
    // below the 10000 asked for.
    EXPECT_LT(took, 1500);
}

// A host with only its IPv6 link-local address: found over ff02::fb and
// ff02::c, its address scoped by the client's interface.
TEST_F(LanTest, AHostWithOnlyIPv6)
{
    std::string why;
    // With an empty address list the host has only the link-local address its interface gives
    // itself.
    int v6 = lan->add_host("v6", {}, &why);
    ASSERT_GE(v6, 0) << why;
    ASSERT_TRUE(lan->start_avahi(v6, "v6box", "V6Box", "", &why) &&
                lan->start_wsdd(v6, "V6BOX", "HOMENET", &why, "-6"))
        << why;
    const Found *f = nullptr;
    std::vector<Found> v;
    // f points into v, which the next line replaces, so the condition reads f first and the body
    // looks it up again. The loop ends early once both methods have reported the host.
    for (int i = 0; i < 20 && !(f && f->methods == (VDSMB3C_FOUND_WSD | VDSMB3C_FOUND_MDNS)); i++) {
        v = discover(*lan, 1000, VDSMB3C_FOUND_WSD | VDSMB3C_FOUND_MDNS);
        f = by_name(v, "V6Box");
    }
    std::string seen;
    for (const Found &x : v)
        seen += x.name + " (" + std::to_string(x.methods) + ") ";
    ASSERT_NE(f, nullptr) << "found: " << seen << "\navahi: " << lan->log_tail(v6, "avahi") << "\nwsdd: " << lan->log_tail(v6, "wsdd");
    EXPECT_EQ(f->methods, (unsigned)(VDSMB3C_FOUND_WSD | VDSMB3C_FOUND_MDNS));
    ASSERT_FALSE(f->addrs.empty());
    for (const std::string &a : f->addrs) {
        EXPECT_EQ(a.compare(0, 5, "fe80:"), 0) << a;
        EXPECT_EQ(a.substr(a.size() - 5), "%eth0") << a;
    }
    // Stopped so that this host does not add an entry to later discoveries.
    lan->stop(v6, "wsdd");
    lan->stop(v6, "avahi");
}

// ---- the malicious announcer ---------------------------------------------

void put16(std::string &s, unsigned v)
{
    // High byte first, as DNS and NetBIOS packets have it: 0x8400 becomes 84 00. Bits above the
    // low 16 are dropped.
    s += (char)(v >> 8);
    s += (char)v;
}

// Turns a dotted name into length-prefixed labels with a closing zero byte: "_smb._tcp.local"
// becomes 4 _smb 4 _tcp 5 local 0, 17 bytes. A label's length is not checked, so callers must keep
// it within the 63 bytes DNS allows.
std::string dns_name(const std::string &dotted)
{
    std::string o;
    size_t i = 0;
    while (i < dotted.size()) {
        size_t e = dotted.find('.', i);
        if (e == std::string::npos)
            e = dotted.size();
        o += (char)(e - i);
        o += dotted.substr(i, e - i);
        i = e + 1;
    }
    return o + '\0';
}

int udp_bound(int port, const char *group)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    // The address stays zero, so the socket takes broadcast and multicast datagrams as well as
    // those sent to the host itself.
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    bind(fd, (sockaddr *)&a, sizeof a);
    // NetBIOS queries come by broadcast and need no group. The others join theirs on the interface
    // that holds 10.77.0.66.
    if (group) {
        ip_mreq m = {};
        inet_pton(AF_INET, group, &m.imr_multiaddr);
        inet_pton(AF_INET, "10.77.0.66", &m.imr_interface);
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    }
    return fd;
}

// Answers every query it sees, until stop.
void evil_run(std::atomic<bool> *stop)
{
    int nb = udp_bound(137, nullptr), wsd = udp_bound(3702, "239.255.255.250"),
        mdns = udp_bound(5353, "224.0.0.251");
    int http = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(http, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in ha = {};
    ha.sin_family = AF_INET;
    ha.sin_port = htons(5357);
    bind(http, (sockaddr *)&ha, sizeof ha);
    listen(http, 16);
    std::vector<int> conns;
    // Numbers the invented names and endpoints, so that replies differ and cannot simply be
    // dropped as duplicates.
    unsigned seq = 0;
    while (!*stop) {
        pollfd p[4] = {{nb, POLLIN, 0}, {wsd, POLLIN, 0}, {mdns, POLLIN, 0}, {http, POLLIN, 0}};
        // The 50 ms limit lets the loop notice stop when nothing arrives. A quiet round also skips
        // the HTTP sending at the bottom.
        if (poll(p, 4, 50) <= 0)
            continue;
        char buf[2048];
        sockaddr_in from = {};
        socklen_t fl = sizeof from;
        if (p[0].revents) {
            ssize_t g = recvfrom(nb, buf, sizeof buf, 0, (sockaddr *)&from, &fl);
            if (g >= 12) {
                // A flood of node status replies, names with control
                // characters, a count of names past the data.
                for (int i = 0; i < 1200; i++) {
                    // The first two bytes are the query's transaction id; echoing it makes the
                    // reply look like an answer to that query.
                    std::string r(buf, 2);
                    put16(r, 0x8400);
                    put16(r, 0);
                    put16(r, 1);
                    put16(r, 0);
                    put16(r, 0);
                    r += std::string("\x20", 1) + std::string(32, 'A') + std::string(1, '\0');
                    put16(r, 0x21);
                    put16(r, 1);
                    r += std::string(4, '\0');
                    std::string names;
                    char nm[16];
                    // Nine fixed characters and a number padded to six make 15, the length of a
                    // NetBIOS name without its suffix byte, and just fit nm with its terminator.
                    snprintf(nm, sizeof nm, "EV\x1b[31mIL%-6u", (seq++) % 100000);
                    names += std::string(nm, 15) + '\x20' + std::string("\x04\x00", 2);
                    names += std::string("WG\x07\x08          ", 15) + '\x00' + std::string("\x84\x00", 2);
                    // Two names of 18 bytes follow, 36 in all. Even replies say 2 and can be
                    // parsed; odd ones claim 255, which would need 4590 bytes.
                    std::string rd = std::string(1, (char)(i % 2 ? 255 : 2)) + names;
                    put16(r, (unsigned)rd.size());
                    r += rd;
                    sendto(nb, r.data(), r.size(), 0, (sockaddr *)&from, fl);
                }
            }
        }
        if (p[1].revents) {
            std::vector<char> big(65000);
            ssize_t g = recvfrom(wsd, big.data(), big.size(), 0, (sockaddr *)&from, &fl);
            std::string in(big.data(), g > 0 ? (size_t)g : 0);
            size_t a = in.find("MessageID>"), b = in.find("</wsa:MessageID");
            // Takes the text between the opening tag, whose searched part is 10 characters long,
            // and the closing one. It goes back in RelatesTo, so the reply seems to belong to this
            // probe; without both tags it is empty.
            std::string id = a != std::string::npos && b != std::string::npos ? in.substr(a + 10, b - a - 10) : "";
            // Only probes are answered; a Resolve request gets no reply.
            bool resolve = in.find("discovery/Resolve<") != std::string::npos;
            auto env = [&](const std::string &action, const std::string &body) {
                return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"x\" xmlns:a=\"y\" xmlns:d=\"z\"><s:Header>"
                       "<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/" + action +
                       "</a:Action><a:RelatesTo>" + id + "</a:RelatesTo></s:Header><s:Body>" + body +
                       "</s:Body></s:Envelope>";
            };
            if (!resolve) {
                // Endpoints without end, one pointing its metadata at
                // another host, one at this one's slow, oversized server.
                for (int i = 0; i < 400; i++) {
                    char ep[64];
                    snprintf(ep, sizeof ep, "urn:uuid:%08x-0000-4000-8000-000000000000", (seq++) & 0x7fffffff);
                    std::string x = i == 0 ? "http://10.77.0.2:5357/x" : "http://10.77.0.66:5357/x";
                    std::string r = env("ProbeMatches",
                                        "<d:ProbeMatches><d:ProbeMatch><a:EndpointReference><a:Address>" +
                                            std::string(ep) + "</a:Address></a:EndpointReference><d:Types>"
                                            "p:Computer</d:Types><d:XAddrs>" + x +
                                            "</d:XAddrs></d:ProbeMatch></d:ProbeMatches>");
                    sendto(wsd, r.data(), r.size(), 0, (sockaddr *)&from, fl);
                }
                // Deep, oversized and malformed documents.
                std::string deep = env("ProbeMatches", std::string(5000, '<') + "x>");
                std::string nest;
                for (int i = 0; i < 3000; i++)
                    nest += "<a>";
                // 3000 unclosed tags take 9000 bytes and the filler 51000, so the body is 60000
                // bytes and the envelope still fits one datagram.
                std::string huge = env("ProbeMatches", nest + std::string(60000 - nest.size(), 'x'));
                std::string bad = env("ProbeMatches", "<d:ProbeMatches><![CDATA[ &#0; <!DOCTYPE x [<!ENTITY a \"");
                for (const std::string *m : {&deep, &huge, &bad})
                    sendto(wsd, m->data(), m->size() > 65000 ? 65000 : m->size(), 0, (sockaddr *)&from, fl);
            }
        }
        if (p[2].revents) {
            ssize_t g = recvfrom(mdns, buf, sizeof buf, 0, (sockaddr *)&from, &fl);
            // The top bit of the third byte marks a response. Without this test the host would
            // also answer replies sent to the group.
            if (g >= 12 && !(buf[2] & 0x80)) {
                for (int i = 0; i < 1000; i++) {
                    std::string r(buf, 2);
                    put16(r, 0x8400);
                    put16(r, 0);
                    // Of the 1000 replies, 250 are of kind 0, 250 of kind 1, and 500 carry an
                    // instance name.
                    int kind = i % 4;
                    if (kind == 0) {
                        // A compression pointer that points at itself.
                        put16(r, 1);
                        put16(r, 0);
                        put16(r, 0);
                        // The pointer c0 0c means offset 12, the first byte after the header,
                        // where this pointer itself stands. Following it without a limit would
                        // never end.
                        r += "\xc0\x0c";
                        put16(r, 12);
                        put16(r, 1);
                        r += std::string(4, '\0');
                        put16(r, 2);
                        r += "\xc0\x0c";
                    } else if (kind == 1) {
                        // Counts far past the data.
                        put16(r, 65535);
                        put16(r, 65535);
                        put16(r, 65535);
                        r += dns_name("_smb._tcp.local");
                    } else {
                        // An instance with control characters in its name,
                        // a different one every time.
                        put16(r, 2);
                        put16(r, 0);
                        put16(r, 0);
                        r += dns_name("_smb._tcp.local");
                        put16(r, 12);
                        put16(r, 1);
                        r += std::string(4, '\0');
                        char inst[40];
                        // Seven fixed characters and at most six digits give k no more than 13, so
                        // it fits both the buffer and a single label length byte.
                        int k = snprintf(inst, sizeof inst, "Ev\x01il\r\n%u", (seq++) % 1000000);
                        // The instance label ends in a pointer to offset 12, where the service
                        // name was written, so the name reads as instance._smb._tcp.local.
                        std::string rd = std::string(1, (char)k) + std::string(inst, (size_t)k) + "\xc0\x0c";
                        put16(r, (unsigned)rd.size());
                        r += rd;
                        r += std::string(1, (char)k) + std::string(inst, (size_t)k) + "\xc0\x0c";
                        put16(r, 1);
                        put16(r, 1);
                        r += std::string(4, '\0');
                        put16(r, 4);
                        r += "\x0a\x4d\x00\x42"; // 10.77.0.66 as an A of the instance
                    }
                    sendto(mdns, r.data(), r.size(), 0, (sockaddr *)&from, fl);
                }
            }
        }
        if (p[3].revents) {
            int c = accept(http, nullptr, nullptr);
            if (c >= 0)
                conns.push_back(c);
        }
        // The HTTP peers get an endless body, a little at a time.
        for (int c : conns) {
            static const char head[] = "HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n<a>";
            // MSG_DONTWAIT keeps a client that stops reading from holding up the loop, and
            // MSG_NOSIGNAL keeps one that has closed from ending the process with SIGPIPE.
            send(c, head, sizeof head - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::string junk(8192, 'x');
            send(c, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
    for (int c : conns)
        close(c);
    close(nb);
    close(wsd);
    close(mdns);
    close(http);
}

TEST_F(LanTest, AMaliciousAnnouncerCannotCrashStallOrFlood)
{
    std::string why;
    static int evil = -1;
    if (evil < 0)
        evil = lan->add_host("evil", {"10.77.0.66"}, &why);
    ASSERT_GE(evil, 0) << why;
    std::atomic<bool> stop{false};
    std::thread t([&] { lan->run_in(evil, [&] { evil_run(&stop); }); });
    // Gives the other thread time to bind its sockets before the first query goes out.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int rc = 0;
    long long took = 0;
    auto v = discover(*lan, 2500, 0, &rc, &took);
    stop = true;
    // Nothing between the thread's start and this join may return early: destroying a thread that
    // is still joinable terminates the program.
    t.join();
    EXPECT_GE(rc, 1);
    // More than a thousand different names are offered, so the result must be capped, here at 64
    // entries.
    EXPECT_LE(rc, 64);
    // The limit holds (a little slack for a loaded machine).
    EXPECT_LT(took, 2500 + 1500);
    for (const Found &f : v) {
        // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would
        // otherwise be negative and fail the comparison.
        for (char ch : f.name + f.workgroup + f.model)
            EXPECT_GE((unsigned char)ch, 0x20u) << "a control character in " << f.name;
        EXPECT_LE(f.addrs.size(), 8u);
    }
    // The host the evil one pointed its metadata at is not described by it:
    // its workgroup is its own, or missing when the flood crowded its answers
    // out (the bounds keep the first endpoints and datagrams, not the best).
    const Found *n = by_name(v, "DISKSTATION");
    if (n) {
        EXPECT_TRUE(n->workgroup.empty() || n->workgroup == "HOMENET") << n->workgroup;
    }
}

// Last: a host that stops announcing is no longer listed.
TEST_F(LanTest, ZzAHostThatStopsAnnouncingIsGone)
{
    // Neither stop in this case is undone, so a case placed after it would find no OLDNAS and no
    // WSD answer from DISKSTATION.
    ASSERT_TRUE(lan->stop(old, "nmbd"));
    auto v = discover(*lan, 1500, 0);
    EXPECT_EQ(by_name(v, "OLDNAS"), nullptr);
    EXPECT_NE(by_name(v, "DISKSTATION"), nullptr);
    // And one that stops one method is still found by the others.
    ASSERT_TRUE(lan->stop(nas, "wsdd"));
    v = discover(*lan, 1500, 0);
    const Found *n = by_name(v, "DISKSTATION");
    ASSERT_NE(n, nullptr);
    // Exactly the WSD bit is gone, so a method seen in an earlier discovery is not carried over
    // into this one.
    EXPECT_EQ(n->methods, (unsigned)(VDSMB3C_FOUND_MDNS | VDSMB3C_FOUND_NETBIOS));
}

} // namespace
