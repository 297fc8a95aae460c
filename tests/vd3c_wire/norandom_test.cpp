// Without a system random source the operations that need random bytes
// fail instead of falling back to anything weaker: a TRANSFORM_HEADER is not
// built, and no AUTHENTICATE is built (client challenge, exported key).
//
// Each case runs in a forked child in which a seccomp filter makes
// getrandom(2) fail with ENOSYS and open/openat fail with EACCES, so that
// neither getrandom nor /dev/urandom can be used.
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "../vd3c_wire/sec_util.h"
#include "vd3c_ntlm/ntlm_internal.h"

namespace {

#if defined(__x86_64__)
#define VD3C_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define VD3C_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif

int block_random_sources()
{
#ifdef VD3C_AUDIT_ARCH
    struct sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, VD3C_AUDIT_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
#ifdef SYS_open
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
#endif
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof f / sizeof f[0]), f};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0);
#else
    return -1;
#endif
}

// Runs body in a child without random sources; its exit status: 0 when
// body returned true, 1 when false, 2 when the sources could not be blocked.
int in_child(const std::function<bool()> &body)
{
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (block_random_sources() != 0)
            _exit(2);
        uint8_t probe[4];
        if (vd3c_random(probe, sizeof probe) == 0)
            _exit(3); // the filter did not take
        _exit(body() ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

} // namespace

TEST(NoRandom, TransformIsNotBuilt)
{
    for (int gcm : {0, 1}) {
        int r = in_child([gcm] {
            const uint8_t key[16] = {1};
            std::vector<uint8_t> m = sec::smb2_msg(100, SMB2_READ, 0, 1);
            std::vector<uint8_t> before = m;
            vd3c_buf out = {};
            int rc = vd3c_encrypt_frame(key, gcm, 7, m.data(), m.size(), 1, &out);
            bool ok = rc == -1 && out.n == 0 && m == before;
            vd3c_buf_free(&out);
            return ok;
        });
        if (r == 2)
            GTEST_SKIP() << "seccomp filters are not available here";
        EXPECT_EQ(r, 0) << "gcm=" << gcm;
    }
}

TEST(NoRandom, AuthenticateIsNotBuilt)
{
    int r = in_child([] {
        vd3c_type2 t2 = {};
        t2.flags = 0x40000000u; // the server grants key exchange
        uint8_t key[16];
        vd3c_buf b = {};
        bool ok = vd3c_ntlm_build_type3(&t2, "D", "alice", "pw", 0, &b, key) == -1 && b.n == 0;
        // Key exchange draws the exported key from the same source.
        setenv("VDSMB3C_KEYEXCH", "1", 1);
        const uint8_t cc[8] = {};
        ok = ok && vd3c_ntlm_build_type3_ex(&t2, "D", "alice", "pw", 0, cc, nullptr, &b, key) == -1 &&
             b.n == 0;
        // Without key exchange and with the client challenge given, it builds.
        unsetenv("VDSMB3C_KEYEXCH");
        ok = ok && vd3c_ntlm_build_type3_ex(&t2, "D", "alice", "pw", 0, cc, nullptr, &b, key) == 0;
        vd3c_buf_free(&b);
        return ok;
    });
    if (r == 2)
        GTEST_SKIP() << "seccomp filters are not available here";
    EXPECT_EQ(r, 0);
}
