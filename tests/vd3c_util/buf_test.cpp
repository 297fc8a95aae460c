// Byte buffer, codec and error slot.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "vdsmb3c_internal.h"

// Exercises the growable buffer, the little-endian readers and writers, the error message slot,
// the random source and the status names. Buffer tests start from a zeroed vd3c_buf, which is a
// valid empty buffer, and end with vd3c_buf_free. The codec writers append to that same buffer, so
// they share its growth and its oom latch. The error slot belongs to the calling thread and needs
// no setup.
TEST(Buf, ZeroLengthAppendAllocatesFirstBlock)
{
    vd3c_buf b{};
    vd3c_buf_put(&b, "x", 0);
    ASSERT_NE(b.p, nullptr);
    EXPECT_EQ(b.n, 0u);
    EXPECT_EQ(b.cap, 256u);
    EXPECT_EQ(b.p[0], 0);
    vd3c_buf_free(&b);
}

TEST(Buf, GrowsByDoublingAndKeepsTerminator)
{
    vd3c_buf b{};
    std::string s(255, 'a');
    vd3c_buf_put(&b, s.data(), s.size());
    EXPECT_EQ(b.cap, 256u);
    // 255 bytes and the terminator fill the 256-byte block exactly, so one more byte needs 257 and
    // doubles the capacity.
    vd3c_buf_byte(&b, 'b');
    EXPECT_EQ(b.cap, 512u);
    EXPECT_EQ(b.n, 256u);
    EXPECT_EQ(b.p[256], 0);
    EXPECT_EQ(b.p[255], 'b');
    vd3c_buf_free(&b);
    EXPECT_EQ(b.p, nullptr);
    EXPECT_EQ(b.cap, 0u);
}

TEST(Buf, OutOfMemoryLatchesAndFreeClearsIt)
{
    vd3c_buf b{};
    vd3c_buf_str(&b, "abc");
    // Set by hand to stand for a failed allocation. Later appends must then do nothing, so n stays
    // 3 and the old text survives until the free.
    b.oom = 1;
    vd3c_buf_str(&b, "def");
    vd3c_w32(&b, 7);
    EXPECT_EQ(b.n, 3u);
    EXPECT_STREQ(b.p, "abc");
    vd3c_buf_free(&b);
    EXPECT_EQ(b.oom, 0);
    vd3c_buf_str(&b, "x");
    EXPECT_STREQ(b.p, "x");
    vd3c_buf_free(&b);
}

TEST(Buf, RequestBeyondLargestCapacitySetsOom)
{
    /* Past 4 GiB with a 64-bit size_t, past 2 GiB with a 32-bit one, and
     * the largest count (whose sum with the length would wrap). */
    const size_t beyond = sizeof(size_t) > 4 ? static_cast<size_t>((UINT64_C(1) << 32) + 1)
                                             : SIZE_MAX / 2 + 2;
    for (size_t len : {beyond, SIZE_MAX}) {
        vd3c_buf b{};
        vd3c_buf_str(&b, "abc");
        // The source holds only four readable bytes, so the length has to be refused before
        // anything is copied.
        vd3c_buf_put(&b, b.p, len);
        EXPECT_EQ(b.oom, 1);
        EXPECT_EQ(b.n, 3u);
        vd3c_buf_free(&b);
    }
}

TEST(Buf, PrintfShortAndLong)
{
    vd3c_buf b{};
    vd3c_buf_printf(&b, "%d-%s", 42, "x");
    EXPECT_STREQ(b.p, "42-x");
    std::string big(600, 'z');
    vd3c_buf_printf(&b, "%s", big.c_str());
    // The second call appends over the terminator at offset 4: 4 + 600 = 604.
    EXPECT_EQ(b.n, 604u);
    EXPECT_EQ(std::string(b.p + 4), big);
    vd3c_buf_free(&b);
}

TEST(Codec, LittleEndianRoundTrip)
{
    vd3c_buf b{};
    vd3c_w16(&b, 0xA1B2);
    vd3c_w32(&b, 0x11223344u);
    vd3c_w64(&b, 0x0102030405060708ull);
    // The fields are packed without padding, at offsets 0, 2 and 6, 14 bytes in all.
    const unsigned char want[] = {0xB2, 0xA1, 0x44, 0x33, 0x22, 0x11, 8, 7, 6, 5, 4, 3, 2, 1};
    ASSERT_EQ(b.n, sizeof want);
    EXPECT_EQ(0, memcmp(b.p, want, sizeof want));
    EXPECT_EQ(vd3c_r16(b.p), 0xA1B2u);
    EXPECT_EQ(vd3c_r32(b.p + 2), 0x11223344u);
    EXPECT_EQ(vd3c_r64(b.p + 6), 0x0102030405060708ull);
    EXPECT_EQ(vd3c_r16(nullptr), 0u);
    EXPECT_EQ(vd3c_r32(nullptr), 0u);
    EXPECT_EQ(vd3c_r64(nullptr), 0u);
    unsigned char p[8];
    vd3c_put32(p, 0xDEADBEEF);
    EXPECT_EQ(vd3c_r32(p), 0xDEADBEEFu);
    vd3c_buf_free(&b);
}

TEST(ErrorSlot, FailReturnsCodeAndCutsAt511)
{
    EXPECT_EQ(vd3c_fail(-4, "x %d", 5), -4);
    EXPECT_STREQ(vd3c_error(), "x 5");
    std::string big(700, 'q');
    EXPECT_EQ(vd3c_fail(0, "%s", big.c_str()), 0);
    EXPECT_EQ(strlen(vd3c_error()), 511u);
}

TEST(ErrorSlot, PerThread)
{
    vd3c_set_error("main thread");
    std::string other = "unset";
    // The new thread reads its slot before writing it, and the join orders both steps before the
    // checks below.
    std::thread t([&] { other = vd3c_error(); vd3c_set_error("other"); });
    t.join();
    EXPECT_EQ(other, "");
    EXPECT_STREQ(vd3c_error(), "main thread");
}

TEST(Random, FillsAndDiffers)
{
    unsigned char a[32] = {0}, b[32] = {0};
    ASSERT_EQ(vd3c_random(a, sizeof a), 0);
    ASSERT_EQ(vd3c_random(b, sizeof b), 0);
    // Two equal 32-byte draws have a chance of 2^-256, so a match means the source is broken.
    EXPECT_NE(0, memcmp(a, b, sizeof a));
    EXPECT_EQ(vd3c_random(nullptr, 0), 0);
}

TEST(NtStatus, Names)
{
    EXPECT_STREQ(vd3c_ntstatus_name(0), "SUCCESS");
    EXPECT_STREQ(vd3c_ntstatus_name(0x103), "PENDING");
    EXPECT_STREQ(vd3c_ntstatus_name(0xC0000008u), "INVALID_HANDLE");
    EXPECT_STREQ(vd3c_ntstatus_name(0xC0000064u), "LOGON_FAILURE");
    EXPECT_STREQ(vd3c_ntstatus_name(0xC0000034u), "OBJECT_NOT_FOUND");
    // Shares its name with 0xC0000064 above, so a name does not identify one code.
    EXPECT_STREQ(vd3c_ntstatus_name(0xC000006Du), "LOGON_FAILURE");
    EXPECT_STREQ(vd3c_ntstatus_name(0x00000001u), "UNKNOWN");
    EXPECT_STREQ(vd3c_ntstatus_name(0xC0FFEE00u), "UNKNOWN");
}
