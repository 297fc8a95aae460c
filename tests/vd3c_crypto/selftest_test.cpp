/*
 * The known-answer self-test holds with the shipped primitives, through the
 * internal entry and the exported one, on the portable and on the
 * accelerated path. (Faulty primitives are exercised by the crypto_fault_*
 * tests, built from the same sources with an injected fault.)
 */
#include <gtest/gtest.h>

#include <stdio.h>

#include <thread>

#include "crypto_test_util.h"

VD3C_ON_BOTH_PATHS(Selftest);

TEST_P(Selftest, AllVectorsHold)
{
    /* The implementation the vectors ran on, in the test's record and log
     * (on AArch64 "armv8-aes+pmull+sha2" where the processor has it all). */
    RecordProperty("crypto_path", vd3c_crypto_path());
    printf("self-test on the %s path\n", vd3c_crypto_path());
    EXPECT_EQ(vd3c_selftest_run(), 0);
    EXPECT_EQ(vdsmb3c_selftest(), 0);
    /* Repeatable: nothing in it keeps state. */
    EXPECT_EQ(vd3c_selftest_run(), 0);
}

TEST_P(Selftest, RunsOnSeveralThreadsAtOnce)
{
    int res[4] = {1, 1, 1, 1};
    std::thread t[4];
    for (int i = 0; i < 4; i++)
        t[i] = std::thread([&res, i] { res[i] = vd3c_selftest_run(); });
    for (auto &th : t)
        th.join();
    for (int r : res)
        EXPECT_EQ(r, 0);
}
