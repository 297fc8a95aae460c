/*
 * No secret-dependent branch or memory index on the portable path, checked
 * with valgrind's memcheck in the manner of ctgrind: the child run marks the
 * key, the nonce and the data undefined (VALGRIND_MAKE_MEM_UNDEFINED), then
 * sets up keys and runs the bitsliced AES, GHASH, GCM, GMAC (with the
 * zeroed signature block), CCM and CMAC over them. Memcheck reports any
 * conditional jump or address computed from undefined bytes, so a table
 * lookup or a branch on a secret fails the run (--error-exitcode). Open is
 * left out: its one branch is on the tag comparison, whose outcome is
 * public. The outputs are marked defined again before they are used.
 *
 * Skipped when valgrind is not installed and in sanitizer builds (memcheck
 * cannot run them).
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define VD3C_HAVE_MEMCHECK 1
#else
#define VD3C_HAVE_MEMCHECK 0
#define VALGRIND_MAKE_MEM_UNDEFINED(p, n) 0
#define VALGRIND_MAKE_MEM_DEFINED(p, n) 0
#endif

#include "crypto_test_util.h"

extern char **environ;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                   \
    __has_feature(undefined_behavior_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

template <class T>
void secret(T *p, size_t n)
{
    (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}

template <class T>
void reveal(T *p, size_t n)
{
    (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
}

/* Every portable primitive over secret inputs; returns a digest of the
 * outputs so that nothing is optimised away. */
unsigned body_once(void)
{
    vd3c_crypto_force_portable(1);
    uint8_t key[32], iv[12], data[300], aad[100], tag[16], out[16];
    for (size_t i = 0; i < sizeof key; i++)
        key[i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t i = 0; i < sizeof data; i++)
        data[i] = static_cast<uint8_t>(i * 13 + 5);
    memset(iv, 0x5a, sizeof iv);
    memset(aad, 0x3c, sizeof aad);
    secret(key, sizeof key);
    secret(iv, sizeof iv);
    secret(data, sizeof data);
    secret(aad, sizeof aad);
    unsigned acc = 0;
    auto fold = [&acc](uint8_t *p, size_t n) {
        reveal(p, n);
        for (size_t i = 0; i < n; i++)
            acc = acc * 31 + p[i];
    };
    for (size_t klen : {size_t{16}, size_t{32}}) {
        vd3ck_gcm_ctx g;
        vd3ck_gcm_init_key(&g, key, klen);
        vd3ck_gcm_seal(&g, iv, aad, sizeof aad, data, sizeof data, tag);
        fold(tag, 16);
        vd3ck_gcm_tag_only_zeroed(&g, iv, data, 128, 48, tag);
        fold(tag, 16);
        vd3ck_ccm_ctx c;
        vd3ck_ccm_init_key(&c, key, klen);
        vd3ck_ccm_seal(&c, iv, aad, sizeof aad, data, sizeof data, tag);
        fold(tag, 16);
        uint8_t blocks[16 * 13];
        memcpy(blocks, data, sizeof blocks);
        vd3ck_aes_blocks_port(&c.aes, blocks, blocks, 13);
        fold(blocks, sizeof blocks);
    }
    vd3ck_cmac(key, data, 77, out);
    fold(out, 16);
    uint64_t y[2] = {0, 0};
    uint64_t h[2];
    memcpy(h, key, 16);
    vd3ck_ghash_key gk;
    vd3ck_ghash_port_key(&gk, h[0], h[1]);
    vd3ck_ghash_port(y, &gk, data, 200);
    fold(reinterpret_cast<uint8_t *>(y), sizeof y);
    vd3c_crypto_force_portable(0);
    return acc;
}

/* Both single-block AES of the portable path: the byte-shuffle one where the
 * processor has it, and the bitsliced one. */
unsigned body(void)
{
    unsigned acc = 0;
    for (int off : {0, 1}) {
        vd3ck_aes_vperm_disable(off);
        acc = acc * 17 + body_once();
    }
    vd3ck_aes_vperm_disable(0);
    return acc;
}

bool have_valgrind(void)
{
    return VD3C_HAVE_MEMCHECK && access("/usr/bin/valgrind", X_OK) == 0;
}

/* The control: a lookup indexed by a secret byte, which memcheck must
 * catch, so that a passing run means something. */
unsigned table_lookup(void)
{
    static const uint8_t table[256] = {1, 2, 3};
    uint8_t key[16];
    memset(key, 9, sizeof key);
    secret(key, sizeof key);
    unsigned v = table[key[3]];
    reveal(&v, sizeof v);
    return v + 1;
}

/* The exit status of this test binary run under memcheck with the child
 * variable set, or -1 when it cannot run. */
int under_memcheck(const char *test)
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return -1;
    self[n] = 0;
    std::string filter = std::string("--gtest_filter=CtGrind.") + test;
    const char *argv[] = {"valgrind", "--tool=memcheck", "--error-exitcode=3", "--quiet",
                          self,       filter.c_str(),    nullptr};
    std::vector<char *> envp;
    std::string child = "VD3C_CTGRIND_CHILD=1";
    envp.push_back(child.data());
    for (char **e = environ; *e; e++)
        envp.push_back(*e);
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/usr/bin/valgrind", nullptr, nullptr, const_cast<char *const *>(argv),
                    envp.data()) != 0)
        return -1;
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

} // namespace

class CtGrind : public testing::Test {
protected:
    void SetUp() override
    {
        if (getenv("VD3C_CTGRIND_CHILD"))
            return;
        if (kSanitized)
            GTEST_SKIP() << "memcheck cannot run a sanitizer build";
        if (!have_valgrind())
            GTEST_SKIP() << "valgrind is not installed";
    }
};

TEST_F(CtGrind, PortablePathHasNoSecretDependentBranchOrIndex)
{
    if (getenv("VD3C_CTGRIND_CHILD")) {
        EXPECT_NE(body(), 0u);
        return;
    }
    EXPECT_EQ(under_memcheck("PortablePathHasNoSecretDependentBranchOrIndex"), 0)
        << "memcheck saw a secret-dependent branch or index (above)";
}

TEST_F(CtGrind, ControlTableLookupIsCaught)
{
    if (getenv("VD3C_CTGRIND_CHILD")) {
        EXPECT_NE(table_lookup(), 0u);
        return;
    }
    EXPECT_EQ(under_memcheck("ControlTableLookupIsCaught"), 3);
}
