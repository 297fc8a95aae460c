// A folder of 60000 files on a real Samba smbd (the harness's instance on
// 127.0.0.1): exactly 50000 listed, and the cut reported by the library's
// document and accessor, the content handler's document, the file-access
// backend and the tool. Also: hidden entries listed on request.
#include "tool_run.h"

#include <gtest/gtest.h>
#include <yyjson.h>

#include <set>

#include "samba.h"
#include "vdffa.h"
#include "vdrch.h"
#include "vdsmb3c.h"

namespace vd3ct {
namespace {

// Reads one oversized folder through each public way in and expects the same cut: 50000 entries
// listed and 60000 - 50000 = 10000 reported as left out. The suite setup obtains the server and
// fills the share before the tests run, and the tests only read from it. The library calls take no
// connection handle, so TearDown disconnects to keep one test's session out of the next.
const Samba *g_smb = nullptr;
constexpr int kFiles = 60000;

// Owns the parsed document and frees it at the end of the scope, so values taken from it must not
// outlive it. Text that does not parse leaves d null; yyjson's getters accept that and return
// null, 0 or false, so the expectations fail without a crash.
struct JsonDoc {
    yyjson_doc *d;
    explicit JsonDoc(const std::string &s) : d(yyjson_read(s.data(), s.size(), 0)) {}
    ~JsonDoc() { yyjson_doc_free(d); }
    yyjson_val *get(const char *k) const { return yyjson_obj_get(yyjson_doc_get_root(d), k); }
};

class LargeSamba : public testing::Test {
protected:
    // The fixture folder is made once per test process, plain open/close.
    static void SetUpTestSuite()
    {
        std::string why;
        g_smb = samba_default(&why);
        ASSERT_NE(g_smb, nullptr) << why;
        const std::string dir = g_smb->share_dir("public") + "/many";
        // The folder must not exist yet: leftovers would change the count the tests rely on.
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
        // mkdir's mode is reduced by the umask; chmod sets the exact bits.
        chmod(dir.c_str(), 0755);
        for (int i = 0; i < kFiles; i++) {
            std::string f = dir + "/clip" + std::to_string(i) + ".mkv";
            int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << f;
            close(fd);
        }
        const std::string hid = g_smb->share_dir("public") + "/withhidden";
        ASSERT_EQ(mkdir(hid.c_str(), 0755), 0);
        chmod(hid.c_str(), 0755);
        write_file(hid + "/.dot", "d");
        write_file(hid + "/plain", "p");
    }
    void TearDown() override { vdsmb3c_disconnect(); }
    static std::string port() { return std::to_string(g_smb->port); }
    static std::string url(const std::string &p) { return "smb://127.0.0.1:" + port() + "/public/" + p; }
};

TEST_F(LargeSamba, LibraryListsExactly50000AndSaysTheRestWasCut)
{
    ASSERT_EQ(vdsmb3c_connect("127.0.0.1", g_smb->port, "", "", ""), 0) << vdsmb3c_last_error();
    ASSERT_EQ(vdsmb3c_list("public", "many"), 50000) << vdsmb3c_last_error();
    long long rest = 0;
    EXPECT_EQ(vdsmb3c_list_truncated(&rest), 1);
    EXPECT_EQ(rest, kFiles - 50000);
    JsonDoc d(vdsmb3c_list_json());
    EXPECT_EQ(yyjson_arr_size(d.get("items")), 50000u);
    EXPECT_TRUE(yyjson_is_true(d.get("truncated")));
    EXPECT_EQ(yyjson_get_sint(d.get("not_listed")), kFiles - 50000);
    // Every entry once, walked through the accessor.
    std::set<std::string> names;
    // The set drops duplicates, so 50000 names at the end means that no index repeated an entry.
    for (int i = 0; i < 50000; i++) {
        JsonDoc it(vdsmb3c_item_json(i));
        names.insert(yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(it.d), "name")));
    }
    EXPECT_EQ(names.size(), 50000u);
}

TEST_F(LargeSamba, HandlerAndBackendSayTheRestWasCut)
{
    const std::string cfg = "{\"HostName\":\"127.0.0.1\",\"Port\":" + port() + ",\"Path\":\"public\"}";
    // 32 MiB leaves about 671 bytes for each of the 50000 entries in the one document.
    std::vector<char> out((size_t)32 << 20);
    // The handler's path starts with the share name, while the backend below lists "many" relative
    // to the configured Path.
    ASSERT_EQ(vdrch_get()->list(nullptr, cfg.c_str(), "public/many", out.data(), (int)out.size()), VDRCH_OK)
        << out.data();
    JsonDoc h(out.data());
    EXPECT_EQ(yyjson_arr_size(h.get("items")), 50000u);
    EXPECT_TRUE(yyjson_is_true(h.get("truncated")));
    EXPECT_EQ(yyjson_get_sint(h.get("not_listed")), kFiles - 50000);

    const vdffa_backend *b = (const vdffa_backend *)vdsmb3c_vdffa_backend();
    ASSERT_EQ(b->open(b->ctx, cfg.c_str()), VDFFA_OK);
    std::vector<vdffa_item> items(4096);
    size_t total = 0;
    std::string cursor;
    // 50000 entries at 4096 a page need at least 13 pages. The limit of 100 ends the loop if more
    // never clears, and the total then shows the error.
    for (int pages = 0; pages < 100; pages++) {
        vdffa_page p;
        memset(&p, 0, sizeof p);
        p.struct_size = sizeof p;
        // A null cursor asks for the first page; later rounds pass the one saved from the page
        // before.
        p.cursor = cursor.empty() ? nullptr : cursor.c_str();
        p.items = items.data();
        p.cap = items.size();
        ASSERT_EQ(b->list(b->ctx, "many", &p), VDFFA_OK);
        total += p.count;
        if (!p.more)
            break;
        // Copied into a string because p is a new, zeroed structure in the next round.
        cursor = p.next_cursor;
    }
    EXPECT_EQ(total, 50000u);
    long long rest = 0;
    EXPECT_EQ(vdsmb3c_vdffa_truncated(&rest), 1);
    EXPECT_EQ(rest, kFiles - 50000);
    b->close(b->ctx);
}

TEST_F(LargeSamba, ToolPrints50000AndALine)
{
    ToolResult r = run_tool({"ls", url("many")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).size(), 50000u);
    // The whole of standard error is compared, so the cut gives exactly one line, while the exit
    // code stays 0.
    EXPECT_EQ(r.err, "vdsmb3c: ls: listing of public/many cut at 50000 entries: 10000 more entries not listed\n");
    // stat of the folder says the count is cut too.
    r = run_tool({"stat", url("many")});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.out.find("entries:  more than 50000: the listing was cut at 50000, 10000 more entries not listed "
                         "(0 hidden)\n"),
              std::string::npos)
        << r.out;
    // The same folder is listed with and without -a, so the dot file's absence from the second
    // listing is due to the option alone.
    r = run_tool({"ls", "-a", url("withhidden")});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, ".dot\nplain\n");
    r = run_tool({"ls", url("withhidden")});
    EXPECT_EQ(r.out, "plain\n");
}

} // namespace
} // namespace vd3ct
