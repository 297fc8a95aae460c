/*
 * Built once per injected fault (cmake/crypto_faults.cmake): the crypto
 * sources compiled again with -DVD3C_CRYPTO_FAULT=<k>, linked ahead of the
 * library archive. The self-test must name vector k as the first failure,
 * and the exported entry must turn it into -2 "selftest vector k failed".
 */
#include <stdio.h>
#include <string.h>

#include "vdsmb3c_internal.h"

#ifndef VD3C_CRYPTO_FAULT
#error "build with -DVD3C_CRYPTO_FAULT=<vector number>"
#endif

int main(void)
{
    const int k = VD3C_CRYPTO_FAULT;
    int bad = 0;
    /* Any exported call but the self-test initialises the library; done
     * first so that the code the self-test leaves is not cleared by it. */
    (void)vdsmb3c_last_code();
    int r = vd3c_selftest_run();
    if (r != -k) {
        fprintf(stderr, "fault %d: vd3c_selftest_run() gave %d, expected %d\n", k, r, -k);
        bad = 1;
    }
    int e = vdsmb3c_selftest();
    char want[64];
    snprintf(want, sizeof want, "selftest vector %d failed", k);
    if (e != -2 || strcmp(vd3c_error(), want) != 0) {
        fprintf(stderr, "fault %d: vdsmb3c_selftest() gave %d \"%s\", expected -2 \"%s\"\n", k, e,
                vd3c_error(), want);
        bad = 1;
    }
    if (vdsmb3c_last_code() != -2) {
        fprintf(stderr, "fault %d: last code %d, expected -2\n", k, vdsmb3c_last_code());
        bad = 1;
    }
    printf("fault %d: first failing vector %d (%s)\n", k, -r, bad ? "WRONG" : "as expected");
    return bad;
}
