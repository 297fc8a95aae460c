// Long names against Samba: a folder whose files have names of 255
// characters (the longest ext4 and Samba store) is listed whole, and a
// QUERY_DIRECTORY reply a hostile server sends in Samba's place (forged by
// the tampering relay, on a guest session that is not signed) with names of
// 256 and 1020 units has those entries counted as bad, not listed; a forged
// reply with more entries than the 64 KiB asked for fails the listing.
#include <gtest/gtest.h>
#include <yyjson.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "json_doc.h"
#include "relay.h"
#include "samba.h"
#include "vdsmb3c.h"

namespace {

using vd3ct::Bytes;
using vd3ct::Relay;

using vd3ct::Doc;

const vd3ct::Samba *server()
{
    std::string why;
    const vd3ct::Samba *s = vd3ct::samba_default(&why);
    EXPECT_NE(s, nullptr) << why;
    if (!s)
        return nullptr;
    std::string dir = s->share_dir("public") + "/longnames";
    mkdir(dir.c_str(), 0755);
    for (char c : {'a', 'b', 'c'}) {
        std::string f = dir + "/" + std::string(251, c) + ".mkv";
        int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0) << f;
        if (fd >= 0)
            close(fd);
    }
    return s;
}

void put16(Bytes &b, unsigned v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}
void put32(Bytes &b, unsigned v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// A QUERY_DIRECTORY reply body (MS-SMB2 2.2.34) of FileIdBothDirectoryInformation
// entries (MS-FSCC 2.4.17) named by ASCII names.
Bytes qd_body(const std::vector<std::string> &names)
{
    Bytes ents;
    for (size_t i = 0; i < names.size(); i++) {
        size_t start = ents.size();
        size_t nlen = 2 * names[i].size();
        size_t padded = (104 + nlen + 7) & ~(size_t)7;
        put32(ents, i + 1 < names.size() ? (unsigned)padded : 0u); // NextEntryOffset
        put32(ents, 0);                                           // FileIndex
        ents.resize(ents.size() + 48, 0);                          // times, sizes
        put32(ents, 0x80);                                        // FileAttributes: normal
        put32(ents, (unsigned)nlen);
        ents.resize(start + 104, 0); // EaSize, short name, Reserved2, FileId
        for (char c : names[i])
            put16(ents, (unsigned char)c);
        ents.resize(start + (i + 1 < names.size() ? padded : 104 + nlen), 0);
    }
    Bytes b;
    put16(b, 9);
    put16(b, 72); // OutputBufferOffset: right after the 8-byte body head
    put32(b, (unsigned)ents.size());
    b.insert(b.end(), ents.begin(), ents.end());
    return b;
}

TEST(SambaLongNames, NamesOf255CharactersAreListed)
{
    const vd3ct::Samba *s = server();
    ASSERT_TRUE(s);
    ASSERT_EQ(vdsmb3c_connect("127.0.0.1", s->port, "", "", ""), 0) << vdsmb3c_last_error();
    ASSERT_EQ(vdsmb3c_list("public", "longnames"), 3) << vdsmb3c_last_error();
    Doc d(vdsmb3c_list_json());
    size_t i, n;
    yyjson_val *it;
    yyjson_arr_foreach(d.get("items"), i, n, it) {
        EXPECT_EQ(yyjson_get_len(yyjson_obj_get(it, "name")), 255u);
    }
    EXPECT_EQ(d.get("bad_entries"), nullptr);
    vdsmb3c_disconnect();
}

TEST(SambaLongNames, LongerNamesFromAHostileServerAreBadEntries)
{
    const vd3ct::Samba *s = server();
    ASSERT_TRUE(s);
    Relay relay(s->port);
    ASSERT_NE(relay.port(), 0) << relay.error();
    Relay::Rule r;
    r.command = vd3ct::kSmb2QueryDirectory;
    r.action = Relay::Action::ForgeReply;
    r.status = vd3ct::kStSuccess;
    r.body = qd_body({".", "..", std::string(255, 'k'), std::string(256, 'l'), std::string(1020, 'm'),
                      "short.mkv"});
    int rule = relay.add(r);
    ASSERT_EQ(vdsmb3c_connect("127.0.0.1", relay.port(), "", "", ""), 0) << vdsmb3c_last_error();
    // Samba's own first reply was dropped for the forged one: it ends the
    // listing on the next request.
    ASSERT_EQ(vdsmb3c_list("public", "longnames"), 2) << vdsmb3c_last_error() << relay.log();
    EXPECT_EQ(relay.fired(rule), 1);
    Doc d(vdsmb3c_list_json());
    EXPECT_EQ(yyjson_get_sint(d.get("bad_entries")), 2);
    EXPECT_EQ(vdsmb3c_list_truncated(nullptr), 0);
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(yyjson_arr_get(d.get("items"), 0), "name")),
                 std::string(255, 'k').c_str());
    // Without tampering the folder lists as it is.
    relay.clear_rules();
    EXPECT_EQ(vdsmb3c_list("public", "longnames"), 3) << vdsmb3c_last_error();
    vdsmb3c_disconnect();
}

TEST(SambaLongNames, AReplyLargerThanAskedForFailsTheListing)
{
    const vd3ct::Samba *s = server();
    ASSERT_TRUE(s);
    Relay relay(s->port);
    ASSERT_NE(relay.port(), 0) << relay.error();
    struct Case {
        int names; // of 255 units: 616 bytes of entry each
        int rc;
    } cases[] = {{106, 2}, {107, -2}}; // 65294 and 65910 bytes (the last entry unpadded)
    for (const Case &c : cases) {
        relay.clear_rules();
        Relay::Rule r;
        r.command = vd3ct::kSmb2QueryDirectory;
        r.action = Relay::Action::ForgeReply;
        r.status = vd3ct::kStSuccess;
        std::vector<std::string> names;
        for (int i = 0; i < c.names; i++) {
            char head[16];
            snprintf(head, sizeof head, "%05d", i);
            names.push_back(head + std::string(250, 'n'));
        }
        r.body = qd_body(names);
        int rule = relay.add(r);
        ASSERT_EQ(vdsmb3c_connect("127.0.0.1", relay.port(), "", "", ""), 0) << vdsmb3c_last_error();
        int rc = vdsmb3c_list("public", "longnames");
        EXPECT_EQ(relay.fired(rule), 1) << c.names;
        if (c.rc > 0) {
            EXPECT_EQ(rc, c.names) << vdsmb3c_last_error();
        } else {
            EXPECT_EQ(rc, VDSMB3C_E_PROTOCOL);
            EXPECT_STREQ(vdsmb3c_last_error(), "QUERY_DIRECTORY: the server sent 65910 bytes of "
                                               "entries, more than the 65536 asked for");
        }
        vdsmb3c_disconnect();
    }
}

} // namespace
