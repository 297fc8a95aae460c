/*
 * Built once per injected fault (cmake/crypto_faults.cmake): the crypto
 * sources compiled again with -DVD3C_CRYPTO_FAULT=<k>, linked ahead of the
 * library archive. On the portable path and, where the processor has it, on
 * the accelerated path, the self-test must name vector k as the first
 * failure, and the exported entry must turn it into -2 "selftest vector k
 * failed".
 */
#include <stdio.h>
#include <string.h>

#include "vd3c_crypto/accel.h"
#include "vdsmb3c_internal.h"

#ifndef VD3C_CRYPTO_FAULT
#error "build with -DVD3C_CRYPTO_FAULT=<vector number>"
#endif

namespace {

int check(const char *path)
{
    const int k = VD3C_CRYPTO_FAULT;
    int bad = 0;
    int r = vd3c_selftest_run();
    if (r != -k) {
        fprintf(stderr, "fault %d (%s): vd3c_selftest_run() gave %d, expected %d\n", k, path, r,
                -k);
        bad = 1;
    }
    int e = vdsmb3c_selftest();
    char want[64];
    snprintf(want, sizeof want, "selftest vector %d failed", k);
    if (e != -2 || strcmp(vd3c_error(), want) != 0) {
        fprintf(stderr, "fault %d (%s): vdsmb3c_selftest() gave %d \"%s\", expected -2 \"%s\"\n",
                k, path, e, vd3c_error(), want);
        bad = 1;
    }
    if (vdsmb3c_last_code() != -2) {
        fprintf(stderr, "fault %d (%s): last code %d, expected -2\n", k, path,
                vdsmb3c_last_code());
        bad = 1;
    }
    printf("fault %d (%s): first failing vector %d (%s)\n", k, path, -r,
           bad ? "WRONG" : "as expected");
    return bad;
}

} // namespace

int main(void)
{
    /* Any exported call but the self-test initialises the library; done
     * first so that the code the self-test leaves is not cleared by it. */
    (void)vdsmb3c_last_code();
    vd3c_crypto_force_portable(1);
    int bad = check(vd3c_crypto_path());
    vd3c_crypto_force_portable(0);
    if (vd3c_crypto_accel() != 0)
        bad |= check(vd3c_crypto_path());
    else
        printf("fault %d: no accelerated path (processor or build)\n", VD3C_CRYPTO_FAULT);
    return bad;
}
