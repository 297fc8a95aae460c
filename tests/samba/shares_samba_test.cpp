// Share enumeration against a real Samba smbd with many shares: 500 shares
// with 250-character comments (about 0.4 MB of srvsvc answer) come back in
// fragments of Samba's choosing, read from the pipe well within the bounds
// of one enumeration (4096 READs, 2048 fragments, 4 MiB, twice the time-out).
// The test prints the number of pipe READs Samba needed, so the headroom the
// bounds leave can be seen in the test log.
#include "samba.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "vdsmb3c.h"

namespace {

constexpr int kShares = 500;

// Writes the share sections into a file of the test's own, included from
// the instance's [global] section.
std::string write_share_file(std::string *why) {
    char tmpl[] = "/tmp/vd3c-shares-XXXXXX";
    if (!mkdtemp(tmpl)) {
        *why = "mkdtemp failed";
        return "";
    }
    std::string dir = tmpl;
    std::string conf = dir + "/shares.conf";
    FILE *f = fopen(conf.c_str(), "w");
    if (!f) {
        *why = "cannot write " + conf;
        return "";
    }
    std::string comment(250, 'c');
    for (int i = 0; i < kShares; i++) {
        char name[32];
        snprintf(name, sizeof name, "many-%03d", i);
        fprintf(f, "[%s]\n  path = %s\n  comment = %s %s\n  guest ok = yes\n  read only = yes\n\n",
                name, dir.c_str(), name, comment.c_str());
    }
    fclose(f);
    return conf;
}

TEST(SambaShares, FiveHundredSharesWithLongComments) {
    std::string why;
    std::string conf = write_share_file(&why);
    ASSERT_FALSE(conf.empty()) << why;
    const vd3ct::Samba *s = vd3ct::samba_instance("many-shares", "include = " + conf + "\n", &why);
    ASSERT_NE(s, nullptr) << why;
    vdsmb3c_use_sockets();
    ASSERT_EQ(vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(), vd3ct::samba_password()),
              0)
        << vdsmb3c_last_error() << s->log_tail();
    // The frames of one enumeration besides the pipe READs, on 3.1.1 (no
    // negotiate validation): TREE_CONNECT (IPC$), CREATE, the bind, the
    // request, CLOSE.
    long long before = vdsmb3c_frame_count();
    auto t0 = std::chrono::steady_clock::now();
    int n = vdsmb3c_shares();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    long long frames = vdsmb3c_frame_count() - before;
    // The library keeps the first 256 (in Samba's order) of the 503
    // non-administrative shares.
    ASSERT_EQ(n, 256) << vdsmb3c_last_error() << s->log_tail();
    int many = 0;
    for (int i = 0; i < n; i++)
        many += std::string(vdsmb3c_share_name(i)).rfind("many-", 0) == 0;
    EXPECT_GE(many, 250);
    long long reads = frames - 5;
    printf("[ samba    ] %d shares with 250-character comments: %lld frames, %lld pipe "
           "READs (bound 4096), %.0f ms\n",
           kShares, frames, reads, ms);
    EXPECT_GT(reads, 10) << "the answer should have come in many fragments";
    EXPECT_LT(reads, 1024) << "the bounds should leave at least four times the headroom";
    // 88 fragments, 87 READs, at the time of writing (Samba 4.x).
    // A second enumeration on the same session costs the same.
    before = vdsmb3c_frame_count();
    ASSERT_EQ(vdsmb3c_shares(), 256) << vdsmb3c_last_error();
    EXPECT_LE(vdsmb3c_frame_count() - before, frames);
    vdsmb3c_disconnect();
    // The instance is this program's alone: its share file goes with it.
    vd3ct::samba_kill("many-shares");
    std::string dir = conf.substr(0, conf.rfind('/'));
    unlink(conf.c_str());
    rmdir(dir.c_str());
}

} // namespace
