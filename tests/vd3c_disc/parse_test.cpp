// The discovery parsers over the bytes the real announcers sent (captured on
// the test network: nmbd 4.17, avahi-daemon 0.8, wsdd 0.7) and over hostile
// variants of them, and the merge of answers with its bounds.
#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vd3c_disc/disc.h"
#include "vdsmb3c.h"

namespace {

std::vector<uint8_t> hex(const char *h)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2)
        v.push_back((uint8_t)std::stoi(std::string(h + i, 2), nullptr, 16));
    return v;
}

// nmbd's answer to a broadcast node status request for "*".
const char kNodeStatus[] =
    "12348400000000010000000020434b41414141414141414141414141414141414141414141414141414141414100"
    "002100010000000000ad074449534b53544154494f4e202020200004004449534b53544154494f4e202020200304"
    "004449534b53544154494f4e2020202020040001025f5f4d5342524f5753455f5f02018400484f4d454e45542020"
    "202020202020008400484f4d454e455420202020202020201d0400484f4d454e455420202020202020201e840000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000";
// nmbd's answer to a broadcast name query for DISKSTATION<20>.
const char kNameQuery[] =
    "123585800000000100000000204545454a4644454c4644464545424645454a4550454f4341434143414341434100"
    "002000010003f480000600000a4d0002";
// avahi's legacy unicast answer to a PTR query for _smb._tcp.local: PTR,
// TXT, SRV, AAAA and A, all in the answer section.
const char kMdnsPtr[] =
    "424284000001000500000000045f736d62045f746370056c6f63616c00000c0001c00c000c00010000000a000e0b"
    "4469736b53746174696f6ec00cc02d001000010000000a000100c02d002100010000000a00140000000001bd0b64"
    "69736b73746174696f6ec016c05a001c00010000000a0010fe80000000000000c81bddfffe9dd371c05a00010001"
    "0000000a00040a4d0002";
const char kMdnsDevInfo[] =
    "4243840000010001000000000b4469736b53746174696f6e0c5f6465766963652d696e666f045f746370056c6f63"
    "616c0000100001c00c001000010000000a000d0c6d6f64656c3d587365727665";

TEST(Nbns, RealAnswers)
{
    auto ns = hex(kNodeStatus);
    vd3c_nbns_reply r;
    ASSERT_EQ(vd3c_nbns_parse(ns.data(), ns.size(), &r), 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.id, 0x1234);
    EXPECT_STREQ(r.name, "DISKSTATION");
    EXPECT_STREQ(r.workgroup, "HOMENET");
    auto nq = hex(kNameQuery);
    ASSERT_EQ(vd3c_nbns_parse(nq.data(), nq.size(), &r), 0);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.n_addr, 1);
    EXPECT_EQ(memcmp(r.addr[0], "\x0a\x4d\x00\x02", 4), 0);
}

TEST(Nbns, HostileAnswers)
{
    auto ns = hex(kNodeStatus);
    struct Case {
        const char *what;
        size_t cut;    // bytes kept (0: all)
        size_t at;     // byte to change (0: none)
        uint8_t value;
        int rc;
    } cases[] = {
        {"every truncation of the header", 11, 0, 0, -1},
        {"cut inside the question", 30, 0, 0, -1},
        {"cut inside the answer's fixed part", 60, 0, 0, -1},
        {"a request, not a response", 0, 2, 0x04, -1},
        {"an error rcode", 0, 3, 0x03, -1},
        {"RDLENGTH past the end", 0, 54, 0xff, -1},
        {"more names than the data holds", 0, 56, 0xff, 0},
        {"a forward compression pointer", 0, 12, 0xc0, -1},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> v = ns;
        if (c.cut)
            v.resize(c.cut);
        if (c.at)
            v[c.at] = c.value;
        vd3c_nbns_reply r;
        EXPECT_EQ(vd3c_nbns_parse(v.data(), v.size(), &r), c.rc) << c.what;
    }
    // Control characters in the names become '?'; blanks of the padding go.
    std::vector<uint8_t> v = ns;
    v[57 + 2 * 18 + 2] = 0x1b; // the third name, DISKSTATION<20>
    vd3c_nbns_reply r;
    ASSERT_EQ(vd3c_nbns_parse(v.data(), v.size(), &r), 0);
    EXPECT_STREQ(r.name, "DI?KSTATION");
}

TEST(Nbns, Requests)
{
    uint8_t q[64];
    ASSERT_EQ(vd3c_nbns_query(q, 0x1235, "diskstation", 0x20, 1), 50u);
    auto want = hex("12350110000100000000000020454545"
                    "4a4644454c4644464545424645454a4550454f4341434143414341434100" "00200001");
    EXPECT_EQ(std::vector<uint8_t>(q, q + 50), want);
    ASSERT_EQ(vd3c_nbns_status(q, 0x1234), 50u);
    EXPECT_EQ(q[13], 'C');
    EXPECT_EQ(q[14], 'K');
    EXPECT_EQ(q[47], 0x21);
}

TEST(Dns, RealAnswers)
{
    auto m = hex(kMdnsPtr);
    vd3c_dns_rr rr[8];
    uint16_t id = 0;
    ASSERT_EQ(vd3c_dns_parse(m.data(), m.size(), rr, 8, &id), 5);
    EXPECT_EQ(id, 0x4242);
    EXPECT_EQ(rr[0].type, VD3C_DNS_PTR);
    EXPECT_STREQ(rr[0].owner, "_smb._tcp.local");
    EXPECT_STREQ(rr[0].target, "DiskStation._smb._tcp.local"); // the instance keeps its case
    EXPECT_EQ(rr[1].type, VD3C_DNS_TXT);
    EXPECT_EQ(rr[2].type, VD3C_DNS_SRV);
    EXPECT_STREQ(rr[2].owner, "diskstation._smb._tcp.local");
    EXPECT_STREQ(rr[2].target, "diskstation.local");
    EXPECT_EQ(rr[2].port, 445);
    EXPECT_EQ(rr[3].type, VD3C_DNS_AAAA);
    EXPECT_EQ(rr[4].type, VD3C_DNS_A);
    EXPECT_EQ(memcmp(rr[4].addr, "\x0a\x4d\x00\x02", 4), 0);
    auto d = hex(kMdnsDevInfo);
    ASSERT_EQ(vd3c_dns_parse(d.data(), d.size(), rr, 8, &id), 1);
    EXPECT_EQ(rr[0].has_model, 1);
    EXPECT_STREQ(rr[0].model, "Xserve");
}

TEST(Dns, NamesThatLoopOrOverrun)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> msg;
        size_t off;
        int rc;
        const char *name;
    } cases[] = {
        {"a pointer to itself", {0, 0, 0xc0, 0x02}, 2, -1, ""},
        {"a pointer forward", {0xc0, 0x03, 0, 1, 'a', 0}, 0, -1, ""},
        {"two pointers to each other", {1, 'a', 0xc0, 0x04, 0xc0, 0x00}, 4, -1, ""},
        {"a label past the end", {5, 'a', 'b'}, 0, -1, ""},
        {"no end", {1, 'a'}, 0, -1, ""},
        {"an extended label type", {0x40, 'a', 0}, 0, -1, ""},
        {"a pointer back", {1, 'a', 0, 1, 'b', 0xc0, 0x00}, 3, 7, "b.a"},
        {"a dot inside a label", {3, 'a', '.', 'b', 0}, 0, 5, "a?b"},
        {"upper case lowered", {2, 'A', 'b', 0}, 0, 4, "ab"},
    };
    for (const Case &c : cases) {
        char out[256] = "";
        int rc = vd3c_dns_name(c.msg.data(), c.msg.size(), c.off, out, nullptr);
        EXPECT_EQ(rc, c.rc) << c.what;
        if (rc >= 0) {
            EXPECT_STREQ(out, c.name) << c.what;
        }
    }
    // A name of more than 255 bytes.
    std::vector<uint8_t> big;
    for (int i = 0; i < 5; i++) {
        big.push_back(63);
        big.insert(big.end(), 63, 'x');
    }
    big.push_back(0);
    char out[256];
    EXPECT_EQ(vd3c_dns_name(big.data(), big.size(), 0, out, nullptr), -1);
}

TEST(Dns, HostileMessages)
{
    auto m = hex(kMdnsPtr);
    vd3c_dns_rr rr[VD3C_DNS_MAX_RR];
    for (size_t cut = 0; cut < m.size(); cut++)
        EXPECT_LE(vd3c_dns_parse(m.data(), cut, rr, VD3C_DNS_MAX_RR, nullptr), 4) << cut;
    std::vector<uint8_t> v = m;
    v[6] = v[7] = 0xff; // 65535 answers
    EXPECT_EQ(vd3c_dns_parse(v.data(), v.size(), rr, VD3C_DNS_MAX_RR, nullptr), -1);
    v = m;
    v[2] = 0; // a query
    EXPECT_EQ(vd3c_dns_parse(v.data(), v.size(), rr, VD3C_DNS_MAX_RR, nullptr), -1);
    // The caller's bound holds.
    EXPECT_EQ(vd3c_dns_parse(m.data(), m.size(), rr, 2, nullptr), 2);
}

TEST(Dns, Query)
{
    uint8_t q[64];
    size_t n = vd3c_dns_query(q, sizeof q, 0x4242, "_smb._tcp.local", VD3C_DNS_PTR);
    auto want = hex("424200000001000000000000045f736d62045f746370056c6f63616c00000c0001");
    EXPECT_EQ(std::vector<uint8_t>(q, q + n), want);
    EXPECT_EQ(vd3c_dns_query(q, sizeof q, 1, "a..b", 1), 0u);
    EXPECT_EQ(vd3c_dns_query(q, sizeof q, 1, std::string(70, 'a').c_str(), 1), 0u);
    EXPECT_EQ(vd3c_dns_query(q, 20, 1, "long.name.local", 1), 0u);
}

const char kProbeMatch[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/"
    "soap-envelope\" xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" xmlns:wsd=\"http://"
    "schemas.xmlsoap.org/ws/2005/04/discovery\" xmlns:pub=\"http://schemas.microsoft.com/windows/pub/"
    "2005/07\"><soap:Header><wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous"
    "</wsa:To><wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>"
    "<wsa:MessageID>urn:uuid:c8a2f892-0506-11f2-b4ae-ca1bdd9dd371</wsa:MessageID><wsa:RelatesTo>"
    "urn:uuid:a1cdd365-e479-40be-bfb6-645968003625</wsa:RelatesTo><wsd:AppSequence InstanceId="
    "\"1798713673\" SequenceId=\"urn:uuid:c8a2fa9a\" MessageNumber=\"2\" /></soap:Header><soap:Body>"
    "<wsd:ProbeMatches><wsd:ProbeMatch><wsa:EndpointReference><wsa:Address>urn:uuid:e5e61fb5-d685-"
    "5b50-9ba7-acb6e6962ef3</wsa:Address></wsa:EndpointReference><wsd:Types>wsdp:Device pub:Computer"
    "</wsd:Types><wsd:MetadataVersion>1</wsd:MetadataVersion></wsd:ProbeMatch></wsd:ProbeMatches>"
    "</soap:Body></soap:Envelope>";
const char kGetResponse[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"s\" xmlns:wsa=\"a\" "
    "xmlns:wsx=\"x\" xmlns:wsdp=\"d\" xmlns:pub=\"p\"><soap:Header><wsa:Action>http://schemas."
    "xmlsoap.org/ws/2004/09/transfer/GetResponse</wsa:Action></soap:Header><soap:Body><wsx:Metadata>"
    "<wsx:MetadataSection Dialect=\"ThisDevice\"><wsdp:ThisDevice><wsdp:FriendlyName>WSD Device "
    "DISKSTATION</wsdp:FriendlyName></wsdp:ThisDevice></wsx:MetadataSection><wsx:MetadataSection>"
    "<wsdp:ThisModel><wsdp:Manufacturer>wsdd</wsdp:Manufacturer><wsdp:ModelName>wsdd</wsdp:ModelName>"
    "</wsdp:ThisModel></wsx:MetadataSection><wsx:MetadataSection><wsdp:Relationship><wsdp:Host>"
    "<pub:Computer>DISKSTATION/Workgroup:HOMENET</pub:Computer></wsdp:Host></wsdp:Relationship>"
    "</wsx:MetadataSection></wsx:Metadata></soap:Body></soap:Envelope>";

TEST(Wsd, RealMessages)
{
    vd3c_wsd_msg m;
    ASSERT_EQ(vd3c_wsd_parse(kProbeMatch, strlen(kProbeMatch), &m), 0);
    EXPECT_EQ(m.kind, 1);
    EXPECT_STREQ(m.relates, "urn:uuid:a1cdd365-e479-40be-bfb6-645968003625");
    EXPECT_STREQ(m.address, "urn:uuid:e5e61fb5-d685-5b50-9ba7-acb6e6962ef3");
    EXPECT_EQ(m.computer_type, 1);
    EXPECT_STREQ(m.xaddrs, "");
    ASSERT_EQ(vd3c_wsd_parse(kGetResponse, strlen(kGetResponse), &m), 0);
    EXPECT_EQ(m.kind, 3);
    EXPECT_STREQ(m.model, "wsdd");
    EXPECT_STREQ(m.friendly, "WSD Device DISKSTATION");
    char name[VD3C_DISC_NAME], wg[VD3C_DISC_NAME];
    vd3c_wsd_computer(m.computer, name, wg);
    EXPECT_STREQ(name, "DISKSTATION");
    EXPECT_STREQ(wg, "HOMENET");
    vd3c_wsd_computer("CORPBOX/Domain:corp.example", name, wg);
    EXPECT_STREQ(wg, "corp.example");
}

TEST(Wsd, DocumentsRefused)
{
    std::string deep;
    for (int i = 0; i <= VD3C_DISC_XML_DEPTH; i++)
        deep += "<a>";
    for (int i = 0; i <= VD3C_DISC_XML_DEPTH; i++)
        deep += "</a>";
    const std::string cases[] = {
        "",
        "text only",
        "<a>",
        "<a></b>",
        "<a><b></a></b>",
        "<a></a><b></b>",
        "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>",
        "<a>&unknown;</a>",
        "<a>&#0;</a>",
        "<a>&#xD800;</a>",
        "<a>&#99999999;</a>",
        "<a x=\"<\">",
        "<a><!-- never closed </a>",
        "<a><![CDATA[ never closed </a>",
        "<?xml never closed",
        deep,
        std::string(VD3C_DISC_XML_MAX + 1, ' ') + "<a/>",
    };
    for (const std::string &c : cases) {
        vd3c_wsd_msg m;
        EXPECT_EQ(vd3c_wsd_parse(c.data(), c.size(), &m), -1) << c.substr(0, 60);
    }
    std::string ok_depth;
    for (int i = 0; i < VD3C_DISC_XML_DEPTH; i++)
        ok_depth += "<a>";
    for (int i = 0; i < VD3C_DISC_XML_DEPTH; i++)
        ok_depth += "</a>";
    vd3c_wsd_msg m;
    EXPECT_EQ(vd3c_wsd_parse(ok_depth.data(), ok_depth.size(), &m), 0);
    // Entities decode; control characters end up as '?'.
    const char doc[] = "<e><Body><Computer>A&amp;B&#x1b;[31m&#233;/Workgroup:W&lt;G</Computer></Body></e>";
    ASSERT_EQ(vd3c_wsd_parse(doc, strlen(doc), &m), 0);
    EXPECT_STREQ(m.computer, "A&B?[31m\xc3\xa9/Workgroup:W<G");
}

TEST(Wsd, MetadataOnlyFromTheAddressThatAnswered)
{
    const uint8_t from[4] = {10, 77, 0, 2};
    struct Case {
        const char *xaddrs;
        int rc, port;
        const char *path;
    } cases[] = {
        {"http://10.77.0.2:5357/e5e61fb5", 0, 5357, "/e5e61fb5"},
        {"http://10.77.0.3:5357/x http://10.77.0.2/y", 0, 80, "/y"},
        {"http://10.77.0.3:5357/x", -1, 0, ""},
        {"https://10.77.0.2:5357/x", -1, 0, ""},
        {"http://nas.local:5357/x", -1, 0, ""},
        {"http://10.77.0.2:99999/x", -1, 0, ""},
        {"http://10.77.0.2:5357@10.0.0.1/x", -1, 0, ""},
        {"http://[fe80::1]:5357/x", -1, 0, ""},
        {"", -1, 0, ""},
    };
    for (const Case &c : cases) {
        int port = 0;
        char path[256] = "";
        EXPECT_EQ(vd3c_wsd_xaddr(c.xaddrs, from, &port, path), c.rc) << c.xaddrs;
        if (c.rc == 0) {
            EXPECT_EQ(port, c.port) << c.xaddrs;
            EXPECT_STREQ(path, c.path) << c.xaddrs;
        }
    }
}

TEST(Wsd, HttpBodies)
{
    struct Case {
        std::string resp;
        int rc;
        std::string body;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Type: x\r\nContent-Length: 3\r\n\r\nabcdef", 0, "abc"},
        {"HTTP/1.1 200 OK\r\n\r\nto the end", 0, "to the end"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 0, "abcde"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffff\r\nabc", -1, ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc\r\n", -1, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\nabc", -1, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", -1, ""},
        {"HTTP/1.1 404 Not Found\r\n\r\n", -1, ""},
        {"HTTP/1.1 200 OK\r\nno end of headers", -1, ""},
    };
    for (const Case &c : cases) {
        const char *b = nullptr;
        size_t bn = 0;
        vd3c_buf d = {};
        EXPECT_EQ(vd3c_http_body(c.resp.data(), c.resp.size(), &b, &bn, &d), c.rc) << c.resp;
        if (c.rc == 0) {
            EXPECT_EQ(std::string(b, bn), c.body);
        }
        vd3c_buf_free(&d);
    }
}

TEST(Clean, ControlCharactersAndBrokenUtf8)
{
    struct Case {
        std::string in;
        size_t cap;
        const char *out;
    } cases[] = {
        {"plain", 64, "plain"},
        {"bell\x07tab\tesc\x1b[0m", 64, "bell?tab?esc?[0m"},
        {"del\x7f", 64, "del?"},
        {"caf\xc3\xa9", 64, "caf\xc3\xa9"},
        {"bad\xc3", 64, "bad?"},
        {"overlong\xc0\xaf", 64, "overlong??"},
        {"surrogate\xed\xa0\x80", 64, "surrogate???"},
        {"cut\xc3\xa9", 5, "cut"},
        {"NAS            ", 64, "NAS"},
    };
    for (const Case &c : cases) {
        char out[64];
        vd3c_disc_clean(out, c.cap, c.in.data(), c.in.size());
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

vd3c_disc_addr v4(uint8_t last)
{
    vd3c_disc_addr a = {4, {10, 77, 0, last}, 0};
    return a;
}

TEST(Merge, SharedAddressOrNameMakesOneEntry)
{
    vd3c_disc_list *l = (vd3c_disc_list *)calloc(1, sizeof *l);
    vd3c_disc_addr a2 = v4(2), a3 = v4(3);
    vd3c_disc_answer nb = {VD3C_DISC_NETBIOS, "DISKSTATION", nullptr, "HOMENET", nullptr, nullptr, 0, 1, &a2};
    vd3c_disc_answer md = {VD3C_DISC_MDNS, "DiskStation", "diskstation.local", nullptr, "Xserve", nullptr, 0, 1, &a3};
    vd3c_disc_addr both[2] = {a2, a3};
    vd3c_disc_answer ws = {VD3C_DISC_WSD, nullptr, nullptr, nullptr, nullptr, "urn:uuid:1", 0, 0, nullptr};
    vd3c_disc_answer ws2 = {VD3C_DISC_WSD, "DISKSTATION", nullptr, "HOMENET", "wsdd", "urn:uuid:1", 0, 2, both};
    vd3c_disc_merge(l, &md, 1);
    vd3c_disc_merge(l, &ws, 2);  // an endpoint not yet known by address: its own entry
    EXPECT_EQ(l->n, 2);
    vd3c_disc_merge(l, &ws2, 3); // its address and name join both
    vd3c_disc_merge(l, &nb, 4);
    ASSERT_EQ(l->n, 1);
    const vd3c_disc_server &s = l->s[0];
    EXPECT_STREQ(s.name, "DISKSTATION"); // WS-Discovery's computer name ranks first
    EXPECT_STREQ(s.host, "diskstation.local");
    EXPECT_STREQ(s.workgroup, "HOMENET");
    EXPECT_STREQ(s.model, "Xserve");
    EXPECT_EQ(s.methods, 7u);
    EXPECT_EQ(s.n_addr, 2);
    EXPECT_EQ(s.found_ms, 1);
    // The other order: WS-Discovery's ModelName first, mDNS's model wins.
    memset(l, 0, sizeof *l);
    vd3c_disc_merge(l, &ws2, 1);
    vd3c_disc_merge(l, &md, 2);
    ASSERT_EQ(l->n, 1);
    EXPECT_STREQ(l->s[0].model, "Xserve");
    EXPECT_STREQ(l->s[0].name, "DISKSTATION");
    vd3c_disc_list_free(l);
}

TEST(Merge, Bounds)
{
    vd3c_disc_list *l = (vd3c_disc_list *)calloc(1, sizeof *l);
    for (int i = 0; i < 200; i++) {
        vd3c_disc_addr a = {4, {10, 0, (uint8_t)(i / 256), (uint8_t)i}, 0};
        std::string name = "N" + std::to_string(i);
        vd3c_disc_answer ans = {VD3C_DISC_NETBIOS, name.c_str(), nullptr, nullptr, nullptr, nullptr, 0, 1, &a};
        vd3c_disc_merge(l, &ans, i);
    }
    EXPECT_EQ(l->n, VD3C_DISC_MAX_SERVERS);
    EXPECT_EQ(l->dropped, 200 - VD3C_DISC_MAX_SERVERS);
    // One server with many addresses keeps eight, IPv4 first.
    vd3c_disc_list_free(l);
    l = (vd3c_disc_list *)calloc(1, sizeof *l);
    for (int i = 0; i < 20; i++) {
        vd3c_disc_addr a = i % 2 ? v4((uint8_t)i) : vd3c_disc_addr{6, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, (uint8_t)i}, 0};
        vd3c_disc_answer ans = {VD3C_DISC_MDNS, "X", nullptr, nullptr, nullptr, nullptr, 0, 1, &a};
        vd3c_disc_merge(l, &ans, i);
    }
    ASSERT_EQ(l->n, 1);
    EXPECT_EQ(l->s[0].n_addr, VD3C_DISC_MAX_ADDRS);
    EXPECT_EQ(l->s[0].addr[0].family, 4);
    EXPECT_STREQ(l->s[0].addr_text[0], "10.77.0.1");
    const char *j = vd3c_disc_json(l);
    ASSERT_NE(j, nullptr);
    EXPECT_NE(strstr(j, "\"addresses\":[\"10.77.0.1\",\"10.77.0.3\""), nullptr) << j;
    vd3c_disc_list_free(l);
}

TEST(Api, ArgumentsAndEmptyList)
{
    EXPECT_EQ(vdsmb3c_discover(99, 0), VDSMB3C_E_INVALID);
    EXPECT_EQ(vdsmb3c_discover(60001, 0), VDSMB3C_E_INVALID);
    EXPECT_EQ(vdsmb3c_discover(1000, 8), VDSMB3C_E_INVALID);
    EXPECT_STREQ(vdsmb3c_discover_json(), "{\"servers\":[],\"dropped\":0}");
    vdsmb3c_server s;
    s.size = sizeof s;
    EXPECT_EQ(vdsmb3c_discovered(0, &s), VDSMB3C_E_INVALID);
    EXPECT_EQ(vdsmb3c_discovered(0, nullptr), VDSMB3C_E_INVALID);
}

} // namespace
