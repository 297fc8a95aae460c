// Shares, folders, files and session reports against Samba, at every dialect
// path (client-chosen and server-pinned) and on the encrypted share.
#include "files_suite.h"
#include "samba_backend.h"

namespace vd3ct {

INSTANTIATE_TEST_SUITE_P(Samba, FilesSuite, testing::ValuesIn(samba_backends()),
                         backend_name);
INSTANTIATE_TEST_SUITE_P(Samba, FilesLimitsSuite,
                         testing::Values(BackendParam{samba_main_backend()}),
                         backend_name);

} // namespace vd3ct

// ---- share enumeration beyond one RPC fragment ------------------------------

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "samba.h"
#include "vdsmb3c.h"

namespace {

// Shares with long remarks make Samba split the NetrShareEnumAll answer at
// the bind's 3344-byte fragment size; the fragments after the first come from
// READs on the pipe.
TEST(SambaShares, ManySharesWithLongRemarks) {
    std::string extra;
    std::set<std::string> want = {"public", "private", "secure"};
    // A remark far longer than any share name, with characters beyond ASCII.
    std::string remark;
    for (int i = 0; i < 40; i++)
        remark += "remarque d\xc3\xa9taill\xc3\xa9" "e ";
    for (int i = 0; i < 60; i++) {
        std::string name = "long-remark-" + std::to_string(i);
        extra += "\n[" + name + "]\n  path = /nonexistent-vd3c\n  comment = " + remark + "\n";
        want.insert(name);
    }
    // Beyond ASCII, and one whose UTF-8 form is longer than a share name may
    // be here (30 CJK characters, 90 bytes): left out, the rest kept.
    char dir[] = "/tmp/vd3c-files-cafe-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    chmod(dir, 0755);
    std::string file = std::string(dir) + "/inside.txt";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("x", f);
    fclose(f);
    struct Cleanup {
        std::string d, f;
        ~Cleanup() {
            unlink(f.c_str());
            rmdir(d.c_str());
        }
    } cleanup{dir, file};
    extra += "\n[Caf\xc3\xa9-\xe6\x96\x87\xe4\xbb\xb6]\n  path = " + std::string(dir) + "\n";
    want.insert("Caf\xc3\xa9-\xe6\x96\x87\xe4\xbb\xb6");
    std::string cjk30;
    for (int i = 0; i < 30; i++)
        cjk30 += "\xe6\x96\x87";
    extra += "\n[" + cjk30 + "]\n  path = /nonexistent-vd3c\n";
    std::string why;
    const vd3ct::Samba *s = vd3ct::samba_instance("files-manyshares", extra, &why);
    ASSERT_NE(s, nullptr) << why;
    unsetenv("VDSMB3C_DIALECTS");
    vdsmb3c_use_sockets();
    ASSERT_EQ(vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(), vd3ct::samba_password()), 0)
        << vdsmb3c_last_error();
    int n = vdsmb3c_shares();
    ASSERT_EQ(n, (int)want.size()) << vdsmb3c_last_error() << s->log_tail();
    std::set<std::string> got;
    for (int i = 0; i < n; i++)
        got.insert(vdsmb3c_share_name(i));
    EXPECT_EQ(got, want);
    // The non-ASCII share as reported connects.
    EXPECT_EQ(vdsmb3c_list("Caf\xc3\xa9-\xe6\x96\x87\xe4\xbb\xb6", ""), 1) << vdsmb3c_last_error();
    vdsmb3c_disconnect();
}

} // namespace
