// The fake tree document: what loads, what is refused, how nodes are built
// and numbered, and the fault switches and counters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vd3c_fake/fake.h"
#include "vdsmb3c_internal.h"

using namespace vd3c_fake;

namespace {

// Checks how a JSON document becomes the fake server's tree, working on the loader's global state
// `F` directly and sending no frames. Each test loads one or more documents and then inspects
// shares, nodes, users and switches; every load starts afresh, so nothing set earlier survives it.
// root0 gives the first share's root, and kid finds a child by exact name, returning the first
// match or null. Both depend on a load that succeeded, because a refused document leaves nothing
// loaded.
fnode *kid(fnode *dir, const char *name)
{
    for (int i = 0; i < dir->nkids; i++)
        if (strcmp(dir->kids[i]->name, name) == 0)
            return dir->kids[i];
    return nullptr;
}

// Valid only after a load that produced at least one share.
fnode *root0() { return F.sh[0].root; }

TEST(FakeLoad, RefusedDocuments)
{
    // One character over the limit: the accepted cases below include a name of 80.
    const std::string name81(81, 'n');
    const std::string cases[] = {
        "",
        "not json",
        "[]",
        "{}",
        R"({"shares":{}})",
        R"({"shares":"x"})",
        R"({"shares":[{}]})",
        R"({"shares":[1]})",
        R"({"shares":[{"encrypt":true}]})",
        R"({"shares":[{"name":7}]})",
        R"({"shares":[{"name":""}]})",
        R"({"shares":[{"name":")" + name81 + R"("}]})",
        R"({"shares":[{"name":"a\u0000b"}]})",
        R"({"shares":[],})",             // strict JSON: no trailing comma
        R"({"shares":[]} /* note */)", // nor comments
        R"({"shares":[{"name":"ok"},{"name":""}]})",
    };
    // A good load comes first, so that loaded() has to fall back to 0 when the first bad document
    // is refused.
    ASSERT_EQ(0, vd3c_fake_load(R"({"shares":[]})"));
    for (const std::string &doc : cases) {
        EXPECT_EQ(-1, vd3c_fake_load(doc.c_str())) << doc;
        EXPECT_EQ(0, vd3c_fake_loaded()) << doc;
    }
    EXPECT_EQ(-1, vd3c_fake_load(nullptr));
    EXPECT_EQ(0, vd3c_fake_loaded());
}

TEST(FakeLoad, AcceptedShapes)
{
    const std::string name80(80, 'n');
    const std::string cases[] = {
        R"({"shares":[]})",
        R"({"shares":[{"name":")" + name80 + R"("}]})",
        R"({"shares":[{"name":"a"},{"name":"a"}],"users":"ignored"})",
        R"({"other":1,"shares":[{"name":"a","root":"not an array"}]})",
    };
    // Only the share list and the share names are strict. A "users" or "root" value of the wrong
    // type is passed over and the document still loads.
    for (const std::string &doc : cases) {
        EXPECT_EQ(0, vd3c_fake_load(doc.c_str())) << doc;
        EXPECT_EQ(1, vd3c_fake_loaded()) << doc;
    }
    ASSERT_EQ(0, vd3c_fake_load(cases[2].c_str()));
    EXPECT_EQ(2, F.nsh) << "two shares of the same name both load";
}

// "base64" gives binary contents (bytes 0 and 0xFF a JSON string cannot
// hold as text), ahead of "text" and "size"; text that is not base64 gives
// an empty file.
TEST(FakeLoad, Base64Contents)
{
    ASSERT_EQ(0, vd3c_fake_load(R"({"shares":[{"name":"s","root":[
        {"name":"bin","base64":"AP8QgA==","text":"ignored","size":99},
        {"name":"nul","base64":""},
        {"name":"bad","base64":"no*base64"}
    ]}]})"));
    // The length is stored next to the bytes because the first row begins with a zero byte, where
    // a C string would already end.
    const struct {
        const char *name;
        const char *bytes;
        size_t n;
    } rows[] = {{"bin", "\x00\xFF\x10\x80", 4}, {"nul", "", 0}, {"bad", "", 0}};
    for (const auto &row : rows) {
        fnode *n = kid(root0(), row.name);
        ASSERT_TRUE(n) << row.name;
        EXPECT_EQ(FN_FILE, n->type) << row.name;
        EXPECT_EQ((int64_t)row.n, n->size) << row.name;
        ASSERT_EQ(row.n, n->textn) << row.name;
        // An empty file may have no buffer at all, and memcmp must not be given a null pointer
        // even for zero bytes.
        if (row.n) {
            EXPECT_EQ(0, memcmp(n->text, row.bytes, row.n)) << row.name;
        }
    }
}

TEST(FakeLoad, NodeRules)
{
    ASSERT_EQ(0, vd3c_fake_load(R"({"shares":[{"name":"s","root":[
        {"name":"hello","text":"hello","size":99},
        {"name":"sized","size":10},
        {"name":"empty","children":[]},
        {"name":"gen","generate":5},
        {"name":"clips","generate":3,"prefix":"clip","children":[{"name":"first"}]},
        {"name":"none","generate":0},
        {"name":"negative","generate":-4},
        {"name":"textgen","text":"abc","generate":2},
        {"name":"dirtext","children":[],"text":"ignored","size":5},
        7,
        {},
        {"name":"odd","mtime":"soon","size":"big","deny":1},
        {"name":"t","mtime":1234,"deny":true,"size":-3}
    ]}]})"));
    fnode *r = root0();
    // All 13 array entries become nodes, including the bare 7 and the empty object.
    ASSERT_EQ(13, r->nkids);
    fnode *n = kid(r, "hello");
    ASSERT_TRUE(n);
    EXPECT_EQ(FN_FILE, n->type);
    // The text decides the size: 5 for "hello", while the stated 99 is ignored.
    EXPECT_EQ(5, n->size);
    EXPECT_EQ(FK_DEFAULT_MTIME, n->mtime);
    n = kid(r, "sized");
    EXPECT_EQ(FN_FILE, n->type);
    EXPECT_EQ(10, n->size);
    // A file given only a size stores no text; its size is known without any contents being kept.
    EXPECT_EQ(nullptr, n->text);
    n = kid(r, "empty");
    EXPECT_EQ(FN_DIR, n->type);
    EXPECT_EQ(0, n->nkids);

    n = kid(r, "gen");
    ASSERT_EQ(FN_DIR, n->type);
    ASSERT_EQ(5, n->nkids);
    // Each generated file is told apart by its index: number 3 is "f3", with size 3 and mtime
    // 1700000003.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ("f" + std::to_string(i), n->kids[i]->name);
        EXPECT_EQ(i, n->kids[i]->size);
        EXPECT_EQ(1700000000 + i, n->kids[i]->mtime);
    }
    n = kid(r, "clips");
    // One listed child and three generated files make 4, with clip0 to clip2 at positions 1 to 3.
    ASSERT_EQ(4, n->nkids);
    EXPECT_STREQ("first", n->kids[0]->name) << "generated files follow the children";
    EXPECT_STREQ("clip0", n->kids[1]->name);
    EXPECT_STREQ("clip2", n->kids[3]->name);
    // The presence of "generate" is what makes a folder; counts of 0 and -4 give an empty one
    // instead of a file.
    EXPECT_EQ(FN_DIR, kid(r, "none")->type);
    EXPECT_EQ(0, kid(r, "none")->nkids);
    EXPECT_EQ(0, kid(r, "negative")->nkids);
    n = kid(r, "textgen");
    EXPECT_EQ(FN_DIR, n->type) << "generate turns even a text file into a folder";
    EXPECT_EQ(2, n->nkids);
    EXPECT_EQ(0, n->size);
    n = kid(r, "dirtext");
    EXPECT_EQ(FN_DIR, n->type);
    EXPECT_EQ(0, n->size);

    // Counted by hand because kid stops at the first match and could not show that there are two
    // nameless nodes.
    int unnamed = 0;
    for (int i = 0; i < r->nkids; i++) {
        if (r->kids[i]->name[0] == 0) {
            unnamed++;
            EXPECT_EQ(FN_FILE, r->kids[i]->type);
            EXPECT_EQ(0, r->kids[i]->size);
            EXPECT_EQ(FK_DEFAULT_MTIME, r->kids[i]->mtime);
        }
    }
    EXPECT_EQ(2, unnamed) << "a non-object and an empty object become nameless files";
    n = kid(r, "odd");
    EXPECT_EQ(FK_DEFAULT_MTIME, n->mtime);
    EXPECT_EQ(0, n->size);
    EXPECT_EQ(0, n->deny) << "only a boolean denies";
    n = kid(r, "t");
    EXPECT_EQ(1234, n->mtime);
    EXPECT_EQ(1, n->deny);
    EXPECT_EQ(0, n->size) << "a negative size is taken as 0";
}

TEST(FakeLoad, GenerateIsCapped)
{
    ASSERT_EQ(0, vd3c_fake_load(R"({"shares":[{"name":"s","root":[
        {"name":"big","generate":250000,"prefix":"a-very-long-prefix-that-goes-on-and-on-and-on-and-on-and-on-x"}]}]})"));
    fnode *big = root0()->kids[0];
    // 250000 were asked for and 200000 are built; the load still succeeds.
    ASSERT_EQ(200000, big->nkids);
    // The prefix has 61 characters and the index 6, so 67 are cut to 63 and only two digits of the
    // index remain. Such names repeat, but the size below still holds the full index.
    EXPECT_EQ(63u, strlen(big->kids[199999]->name)) << "names are cut to 63 bytes";
    EXPECT_EQ(199999, big->kids[199999]->size);
}

TEST(FakeLoad, NodeIdentifiers)
{
    ASSERT_EQ(0, vd3c_fake_load(R"({"shares":[
        {"name":"one","root":[{"name":"a"},{"name":"d","children":[{"name":"x"}]}]},
        {"name":"two","root":[{"name":"b"}]}]})"));
    // Numbers are given depth first across all shares, beginning at 1001: the root, "a", "d" and
    // then "x" inside "d". The second share continues at 1005, so an identifier is unique within
    // the whole load.
    EXPECT_EQ(1001u, F.sh[0].root->fileid) << "the first node of a load";
    EXPECT_EQ(1002u, kid(F.sh[0].root, "a")->fileid);
    EXPECT_EQ(1003u, kid(F.sh[0].root, "d")->fileid) << "a folder before its children";
    EXPECT_EQ(1004u, kid(F.sh[0].root, "d")->kids[0]->fileid);
    EXPECT_EQ(1005u, F.sh[1].root->fileid) << "three nodes under the first root";
    EXPECT_EQ(1006u, F.sh[1].root->kids[0]->fileid);
    EXPECT_EQ(6u, F.nbyid);

    ASSERT_EQ(0, vd3c_fake_load(R"({"shares":[{"name":"again"}]})"));
    // The restart matters to tests that read generated bytes, since those depend on the node's
    // identifier.
    EXPECT_EQ(1001u, F.sh[0].root->fileid) << "the counter restarts with every load";
}

TEST(FakeLoad, GuestPermissionAndSwitches)
{
    // Guests are let in when no usable user is listed, even with "guest" false; once there is one,
    // only a boolean true lets them in. The decimal values 300, 302 and 311 are read as if written
    // in hex. Other integers are taken as they are, so 785 is 0x311 and 310 is 0x136, while a
    // fraction or a string leaves 0.
    struct Case {
        const char *doc;
        int guest;
        int dialect_3;
    } cases[] = {
        {R"({"shares":[]})", 1, 0},
        {R"({"shares":[],"guest":false})", 1, 0},
        {R"({"shares":[],"users":[{"name":"u"}]})", 0, 0},
        {R"({"shares":[],"users":[{"name":"u"}],"guest":true})", 1, 0},
        {R"({"shares":[],"users":[{"name":"u"}],"guest":1})", 0, 0},
        {R"({"shares":[],"users":[{"pass":"p"},5]})", 1, 0},
        {R"({"shares":[],"dialect_3":311})", 1, 0x311},
        {R"({"shares":[],"dialect_3":785})", 1, 0x311},
        {R"({"shares":[],"dialect_3":302})", 1, 0x302},
        {R"({"shares":[],"dialect_3":300})", 1, 0x300},
        {R"({"shares":[],"dialect_3":310})", 1, 0x136},
        {R"({"shares":[],"dialect_3":311.0})", 1, 0},
        {R"({"shares":[],"dialect_3":"311"})", 1, 0},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(0, vd3c_fake_load(c.doc)) << c.doc;
        EXPECT_EQ(c.guest, F.guest) << c.doc;
        EXPECT_EQ(c.dialect_3, F.dialect_3) << c.doc;
        EXPECT_EQ(50, F.page);
    }
    ASSERT_EQ(0, vd3c_fake_load(R"({"shares":[],"require_encrypt":true,"encrypt_replies":true,
        "require_sign_3":true,"validate_mismatch":true,"users":[
        {"name":"first","pass":"one"},{"name":"second"}]})"));
    EXPECT_EQ(1, F.require_encrypt);
    EXPECT_EQ(1, F.encrypt_replies);
    EXPECT_EQ(1, F.require_sign_3);
    EXPECT_EQ(1, F.validate_mismatch);
    ASSERT_EQ(2, F.nus);
    EXPECT_STREQ("one", F.us[0].pass);
    EXPECT_STREQ("", F.us[1].pass);

    std::string longuser(200, 'u'), longpass(300, 'p');
    std::string doc = R"({"shares":[],"users":[{"name":")" + longuser + R"(","pass":")" +
                      longpass + R"("}]})";
    ASSERT_EQ(0, vd3c_fake_load(doc.c_str()));
    // Over-long credentials are shortened and not refused: 200 characters become 128 for the name,
    // and 300 become 256 for the password.
    EXPECT_EQ(128u, strlen(F.us[0].name));
    EXPECT_EQ(256u, strlen(F.us[0].pass));
}

TEST(FakeLoad, FaultSwitchesAndCounters)
{
    ASSERT_EQ(0, vd3c_fake_load(R"({"shares":[]})"));
    const char *names[] = {"sign_required", "refuse_202",      "garbage",
                           "logon_fail",    "no_ipc",          "page",
                           "dialect_3",     "require_encrypt", "encrypt_replies",
                           "require_sign_3", "validate_mismatch", "reset_counts"};
    // Setting each switch to 0 proves that the name is known without turning a fault on.
    for (const char *n : names)
        EXPECT_EQ(0, vd3c_fake_fault(n, 0)) << n;
    EXPECT_EQ(-1, vd3c_fake_fault("Page", 1));
    EXPECT_EQ(-1, vd3c_fake_fault("bogus", 1));
    EXPECT_EQ(-1, vd3c_fake_fault(nullptr, 1));
    EXPECT_EQ(0, vd3c_fake_fault("dialect_3", 0x302));
    EXPECT_EQ(0x302, F.dialect_3);
    // Valid command numbers run from 0 to 18, so 19 and -1 are the nearest values outside.
    EXPECT_EQ(-1, vd3c_fake_count(19));
    EXPECT_EQ(-1, vd3c_fake_count(-1));
    EXPECT_EQ(0, vd3c_fake_count(0));
    F.counts[3] = 7;
    F.writes_attempted = 2;
    EXPECT_EQ(7, vd3c_fake_count(3));
    // The value 99 plays no part: this name is an action that clears the command counters, not a
    // setting that is stored.
    EXPECT_EQ(0, vd3c_fake_fault("reset_counts", 99));
    EXPECT_EQ(0, vd3c_fake_count(3));
    EXPECT_EQ(2, vd3c_fake_writes()) << "writes_attempted survives reset_counts";

    EXPECT_EQ(0, vd3c_fake_fault("no_ipc", 1));
    ASSERT_EQ(0, vd3c_fake_load(R"({"shares":[]})"));
    EXPECT_EQ(0, F.no_ipc) << "a load forgets the switches set before it";
    // The 2 written above is gone: a load clears the write counter that reset_counts leaves alone.
    EXPECT_EQ(0, vd3c_fake_writes());
}

TEST(FakeLoad, DeeplyNestedFoldersAreBounded)
{
    std::string doc = R"({"shares":[{"name":"s","root":[)";
    const int depth = 5000;
    for (int i = 0; i < depth; i++)
        doc += R"({"name":"d","children":[)";
    for (int i = 0; i < depth; i++)
        doc += "]}";
    doc += "]}]}";
    // 5000 nested folders are accepted but cut off at some depth; the document is not refused.
    ASSERT_EQ(0, vd3c_fake_load(doc.c_str()));
    int levels = 0;
    // Each folder holds at most one child, so following the first one measures the whole depth.
    // The exact cut is left open, and the test fixes only a range of 64 to 4999 levels.
    for (fnode *n = root0(); n->nkids; n = n->kids[0])
        levels++;
    EXPECT_GE(levels, 64) << "at least as deep as a client path can reach";
    EXPECT_LT(levels, depth);
}

} // namespace
