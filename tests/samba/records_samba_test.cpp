// Listing entries and shares as records against Samba: creation and write
// times, the read-only attribute, folders without a size, share types.
#include "samba.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "vdsmb3c.h"

namespace {

// Builds a small tree directly in the private share's directory on disk, then checks how the
// client reports it over SMB. A list call returns a count and its entries are fetched by index;
// the shares follow the same pattern on the same connection. The files must exist before the
// listing.
TEST(RecordsSamba, EntriesAndShares)
{
    std::string why;
    const vd3ct::Samba *s = vd3ct::samba_default(&why);
    ASSERT_NE(s, nullptr) << why;
    std::string dir = s->share_dir("private") + "/records";
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/sub").c_str(), 0755);
    std::string ro = dir + "/ro.bin";
    FILE *f = fopen(ro.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("0123456789", f);
    fclose(f);
    chmod(ro.c_str(), 0444);

    ASSERT_EQ(0, vdsmb3c_use_sockets());
    ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(),
                                 vd3ct::samba_password()))
        << vdsmb3c_last_error();
    int n = vdsmb3c_list("private", "records");
    // Exactly ro.bin and sub: a listing that also returned "." and ".." would give 4 and stop
    // here.
    ASSERT_EQ(2, n) << vdsmb3c_last_error();
    int seen = 0;
    for (int i = 0; i < n; i++) {
        vdsmb3c_entry e;
        memset(&e, 0, sizeof e);
        // Set after the memset, which would zero it again.
        e.size = sizeof e;
        ASSERT_EQ(0, vdsmb3c_entry_get(i, &e)) << vdsmb3c_last_error();
        EXPECT_GT(e.ctime_ms, 0) << e.name;
        EXPECT_GT(e.mtime_ms, 0) << e.name;
        if (strcmp(e.name, "ro.bin") == 0) {
            seen |= 1;
            EXPECT_STREQ("records/ro.bin", e.path);
            EXPECT_EQ(10, e.file_size);
            EXPECT_EQ(0, e.folder);
            // Samba's defaults (map readonly = no, DOS attributes kept in
            // extended attributes) do not make a 0444 file read-only.
            EXPECT_EQ(0u, e.attributes & VDSMB3C_ATTR_READONLY) << std::hex << e.attributes;
            EXPECT_EQ(0u, e.attributes & VDSMB3C_ATTR_DIRECTORY);
        } else if (strcmp(e.name, "sub") == 0) {
            seen |= 2;
            EXPECT_EQ(1, e.folder);
            EXPECT_EQ(-1, e.file_size) << "folders have no size";
            EXPECT_NE(0u, e.attributes & VDSMB3C_ATTR_DIRECTORY);
        }
    }
    // ro.bin sets 1 and sub sets 2, so 1 | 2 = 3 means both came back; one name returned twice
    // passes the count but leaves 1 or 2.
    EXPECT_EQ(3, seen);

    int k = vdsmb3c_shares();
    ASSERT_GT(k, 0) << vdsmb3c_last_error();
    for (int i = 0; i < k; i++) {
        vdsmb3c_share sh;
        memset(&sh, 0, sizeof sh);
        sh.size = sizeof sh;
        ASSERT_EQ(0, vdsmb3c_share_get(i, &sh)) << vdsmb3c_last_error();
        // Flag bits above the low byte are ignored; an IPC share, low byte 3, would fail.
        EXPECT_EQ(0u, sh.type & 0xffu) << sh.name << ": a folder share";
        ASSERT_NE(nullptr, sh.comment);
    }
    vdsmb3c_disconnect();
    // Lets a later run by an ordinary user reopen the file for writing.
    chmod(ro.c_str(), 0644);
}

} // namespace
