// Names and paths servers hold, against Samba with "mangled names = no":
// names ending in a dot or a space list and open; a 420-character CJK path
// and a 1,115-character path open; a path past Samba's own limit (Linux
// PATH_MAX, 4096 bytes) is sent and refused by the server, not by us.
#include <gtest/gtest.h>
#include <yyjson.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "json_doc.h"
#include "samba.h"
#include "vdsmb3c.h"

namespace {

using vd3ct::Doc;

std::string cjk(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += "\xe6\xbc\xa2"; // U+6F22, 3 bytes, 1 UTF-16 code unit
    return s;
}

bool put_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}

// Creates the folders of rel (share-relative, "/"-separated) under root and
// the file at its end holding text.
bool put_path(const std::string &root, const std::string &rel, const std::string &text)
{
    size_t at = 0;
    for (;;) {
        size_t slash = rel.find('/', at);
        if (slash == std::string::npos)
            break;
        mkdir((root + "/" + rel.substr(0, slash)).c_str(), 0755);
        at = slash + 1;
    }
    return put_file(root + "/" + rel, text);
}

const vd3ct::Samba *server()
{
    std::string why;
    const vd3ct::Samba *s = vd3ct::samba_instance("wildnames", "mangled names = no\n", &why);
    EXPECT_NE(s, nullptr) << why;
    return s;
}

std::string read_all(const std::string &share, const std::string &path)
{
    int h = vdsmb3c_open(share.c_str(), path.c_str());
    if (h < 0)
        return "open failed: " + std::string(vdsmb3c_last_error());
    char buf[256];
    int n = vdsmb3c_read_at(h, 0, buf, sizeof buf);
    vdsmb3c_close(h);
    return n < 0 ? "read failed: " + std::string(vdsmb3c_last_error()) : std::string(buf, (size_t)n);
}

TEST(SambaWildNames, TrailingDotAndSpaceListAndOpen)
{
    const vd3ct::Samba *s = server();
    ASSERT_TRUE(s);
    std::string dir = s->share_dir("public") + "/trailing";
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/folder.").c_str(), 0755);
    ASSERT_TRUE(put_file(dir + "/dot.", "dot"));
    ASSERT_TRUE(put_file(dir + "/space ", "space"));
    ASSERT_TRUE(put_file(dir + "/folder./inner ", "inner"));
    ASSERT_EQ(vdsmb3c_connect("127.0.0.1", s->port, "", "", ""), 0) << vdsmb3c_last_error();
    ASSERT_EQ(vdsmb3c_list("public", "trailing"), 3) << vdsmb3c_last_error();
    Doc d(vdsmb3c_list_json());
    std::set<std::string> names;
    size_t i, n;
    yyjson_val *it;
    yyjson_arr_foreach(d.get("items"), i, n, it) names.insert(yyjson_get_str(yyjson_obj_get(it, "name")));
    EXPECT_EQ(names, (std::set<std::string>{"dot.", "space ", "folder."}));
    EXPECT_EQ(read_all("public", "trailing/dot."), "dot");
    EXPECT_EQ(read_all("public", "trailing/space "), "space");
    EXPECT_EQ(read_all("public", "trailing/folder./inner "), "inner");
    EXPECT_EQ(vdsmb3c_list("public", "trailing/folder."), 1) << vdsmb3c_last_error();
    vdsmb3c_disconnect();
}

TEST(SambaWildNames, LongPathsOpen)
{
    const vd3ct::Samba *s = server();
    ASSERT_TRUE(s);
    const std::string root = s->share_dir("public");
    // Linux holds 255 bytes a name (85 CJK characters): 5 components of 84
    // characters are 420 characters and 1,264 bytes with the separators.
    std::string p420 = "long420";
    for (int i = 0; i < 5; i++)
        p420 += "/" + cjk(84);
    p420 += "/f";
    std::string p1115 = "long1115";
    for (int i = 0; i < 5; i++)
        p1115 += "/" + std::string(220, (char)('a' + i));
    p1115 += "/" + std::string(1115 - p1115.size() - 1, 'z');
    ASSERT_EQ(p1115.size(), 1115u);
    ASSERT_TRUE(put_path(root, p420, "cjk")) << strerror(errno);
    ASSERT_TRUE(put_path(root, p1115, "long")) << strerror(errno);
    ASSERT_EQ(vdsmb3c_connect("127.0.0.1", s->port, "", "", ""), 0) << vdsmb3c_last_error();
    EXPECT_EQ(read_all("public", p420), "cjk");
    EXPECT_EQ(read_all("public", p1115), "long");
    std::string parent = p420.substr(0, p420.rfind('/'));
    EXPECT_EQ(vdsmb3c_list("public", parent.c_str()), 1) << vdsmb3c_last_error();

    // Past Linux's PATH_MAX: 20 components of 250 bytes are 5,019 bytes. The
    // request goes out (the protocol allows 32,767 units) and Samba refuses
    // it with its own status.
    std::string deep;
    for (int i = 0; i < 20; i++)
        deep += (i ? "/" : "") + std::string(250, (char)('a' + i));
    long long frames = vdsmb3c_frame_count();
    int h = vdsmb3c_open("public", deep.c_str());
    EXPECT_LT(h, 0);
    EXPECT_GT(vdsmb3c_frame_count(), frames) << vdsmb3c_last_error();
    EXPECT_NE(vdsmb3c_last_ntstatus(), 0u) << vdsmb3c_last_error();
    printf("Samba on a 5,019-byte path: %s\n", vdsmb3c_last_error());
    vdsmb3c_disconnect();
}

// Samba's "hide files" sets FILE_ATTRIBUTE_HIDDEN: such entries are hidden
// entries as names starting with "." are, left out and counted, and listed
// with "hidden": true by vdsmb3c_list_all.
TEST(SambaWildNames, HiddenAttributeCountsAsHidden)
{
    std::string why;
    const vd3ct::Samba *s =
        vd3ct::samba_instance("hidefiles", "hide files = /desktop.ini/Thumbs.db/secret*/\n", &why);
    ASSERT_TRUE(s) << why;
    std::string dir = s->share_dir("public") + "/hidden";
    mkdir(dir.c_str(), 0755);
    for (const char *f : {"desktop.ini", "Thumbs.db", "secret.txt", "plain.txt", ".dot"})
        ASSERT_TRUE(put_file(dir + "/" + f, "x"));
    ASSERT_EQ(vdsmb3c_connect("127.0.0.1", s->port, "", "", ""), 0) << vdsmb3c_last_error();
    ASSERT_EQ(vdsmb3c_list("public", "hidden"), 1) << vdsmb3c_last_error();
    EXPECT_EQ(vdsmb3c_list_hidden_count(), 4);
    Doc d(vdsmb3c_list_json());
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(yyjson_arr_get(d.get("items"), 0), "name")), "plain.txt");
    ASSERT_EQ(vdsmb3c_list_all("public", "hidden"), 5) << vdsmb3c_last_error();
    Doc all(vdsmb3c_list_json());
    size_t i, n;
    yyjson_val *it;
    yyjson_arr_foreach(all.get("items"), i, n, it)
    {
        std::string name = yyjson_get_str(yyjson_obj_get(it, "name"));
        EXPECT_EQ(yyjson_get_bool(yyjson_obj_get(it, "hidden")), name != "plain.txt") << name;
    }
    vdsmb3c_disconnect();
}

} // namespace
