// A CREATE that Samba really keeps pending: session 0 opens a file with a
// batch oplock (MS-SMB2 2.2.13 RequestedOplockLevel 0x09) and never answers
// the oplock break; a second session's vdsmb3c_open of the same file is
// deferred by smbd until the break is acknowledged or times out (35 s), and
// smbd answers it with an interim STATUS_PENDING meanwhile. The open must
// end within twice the time-out after its CREATE went out, with the CANCEL
// sent (smbd then answers STATUS_CANCELLED, dropped by the client), and the
// second session must go on working on the same connection.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "samba.h"
#include "vdsmb3c.h"
#include "vdsmb3c_internal.h"
#include "session_ref.h"

namespace {

constexpr int kT = 1000;
constexpr int kAllowance = 2000;

// Opens share\name on session 0 with a batch oplock; the oplock level the
// server granted, or a negative code.
int hold_with_batch_oplock(const char *share, const char *name)
{
    unsigned tid = 0;
    int rc = vd3c_tree_find_or_connect(vd3ct_ses(), share, &tid);
    if (rc != 0)
        return rc;
    uint8_t name16[512];
    int n16 = 0;
    if (vd3c_utf8_to_utf16le(name, name16, sizeof name16, &n16) != 0)
        return VD3C_EINVAL;
    vd3c_buf b = {};
    vd3c_create_body(&b, name16, n16, 0x40 /* FILE_NON_DIRECTORY_FILE */);
    if (b.oom || b.n < 4)
        return VD3C_ENOMEM;
    b.p[3] = 0x09; // RequestedOplockLevel: SMB2_OPLOCK_LEVEL_BATCH
    vd3c_reply r;
    rc = vd3c_frame_keep(vd3ct_ses(), (const unsigned char *)b.p, b.n, SMB2_CREATE, tid,
                         vd3ct_ses()->s.session_id, 1, &r);
    vd3c_buf_free(&b);
    if (rc != 0)
        return rc;
    if (r.status != 0 || r.body_len < 3)
        return VD3C_EPROTO;
    return r.body[2];
}

TEST(SambaPending, AnOpenDeferredByAnOplockBreakIsCancelledAfterTwiceTheTimeOut)
{
    std::string why;
    const vd3ct::Samba *sb = vd3ct::samba_instance("robust-pending", "", &why);
    ASSERT_NE(nullptr, sb) << why;
    {
        std::ofstream f(sb->share_dir("private") + "/held.bin", std::ios::binary);
        f << std::string(70000, 'h');
        std::ofstream g(sb->share_dir("private") + "/other.bin", std::ios::binary);
        g << std::string(1000, 'o');
    }
    setenv("VDSMB3C_RECONNECT", "0", 1);
    ASSERT_EQ(0, vdsmb3c_use_sockets());
    vd3c_lazy_init(vd3ct_ses());

    // Session 0 holds the file and will never read the break.
    ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", sb->port, "", vd3ct::samba_user(),
                                 vd3ct::samba_password()))
        << vdsmb3c_last_error();
    int level = hold_with_batch_oplock("private", "held.bin");
    ASSERT_EQ(0x09, level) << "smbd granted oplock level " << level << ": " << vd3c_error();

    int id = vdsmb3c_session_new();
    ASSERT_GT(id, 0);
    ASSERT_EQ(0, vdsmb3c_session_select(id));
    ASSERT_EQ(0, vdsmb3c_set_timeout(kT));
    ASSERT_EQ(0, vdsmb3c_connect("127.0.0.1", sb->port, "", vd3ct::samba_user(),
                                 vd3ct::samba_password()))
        << vdsmb3c_last_error();
    ASSERT_GE(vdsmb3c_list("private", ""), 1) << vdsmb3c_last_error();
    long long t0 = vd3c_now_ms();
    int h = vdsmb3c_open("private", "held.bin");
    long long took = vd3c_now_ms() - t0;
    std::string msg = vdsmb3c_last_error();
    EXPECT_EQ(VD3C_ENET, h) << msg;
    EXPECT_EQ(0u, msg.find("the server kept CREATE pending for ")) << msg;
    EXPECT_NE(std::string::npos, msg.find("; the request was cancelled")) << msg;
    EXPECT_GE(took, 2 * kT - 50);
    EXPECT_LT(took, 2 * kT + kAllowance) << msg;

    // The connection stayed in step: smbd's STATUS_CANCELLED is dropped and
    // the session goes on.
    EXPECT_GE(vdsmb3c_list("private", ""), 1) << vdsmb3c_last_error();
    int h2 = vdsmb3c_open("private", "other.bin");
    EXPECT_GT(h2, 0) << vdsmb3c_last_error();
    char buf[100];
    EXPECT_EQ(100, vdsmb3c_read_at(h2, 0, buf, sizeof buf)) << vdsmb3c_last_error();
    vdsmb3c_close(h2);

    vdsmb3c_session_select(0);
    vdsmb3c_session_free(id);
    vdsmb3c_disconnect();
    unsetenv("VDSMB3C_RECONNECT");
}

} // namespace
