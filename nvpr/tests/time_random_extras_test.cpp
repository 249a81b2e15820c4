// "Now" texts by numbered format code, the time conversion by flag, and the generator's step,
// output, direct draws and byte fills.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "nv_random.h"
#include "nv_syscall.h"
#include "nv_time.h"

namespace {

// Puts the real clock back after tests that install the fixed one.
class TimeTexts : public ::testing::Test {
protected:
    void TearDown() override { NV_SyscallReset(); }
};

// A fixed clock: 2024-02-29 13:04:05 UTC.
int FixedClock(clockid_t, struct timespec* ts)
{
    // 19782 whole days of 86400 seconds plus 47045 seconds, which is 13:04:05 on the leap day.
    ts->tv_sec = 1709211845;
    ts->tv_nsec = 0;
    return 0;
}

}  // namespace

TEST_F(TimeTexts, FormatCodes)
{
    nv_sys.clock_gettime = FixedClock;
    struct Case {
        int code;
        const char* utc;
    } cases[] = {
        {1, "0229"}, {2, "022924"}, {3, "02/29/24"}, {4, "02292024"}, {5, "0229130405"}, {6, "240229"},
        {7, "240229130405"}, {8, "20240229130405"}, {9, "20240229"}, {10, "29022024"}, {11, "130405"},
        {12, "13:04:05"}, {13, "29/02/2024"}, {14, "Thu Feb 29 13:04:05 2024\n"}, {15, "Feb 29 13:04:05"},
    };
    for (const auto& c : cases) {
        // The longest text, code 14, takes 25 characters and a terminator.
        char buf[30];
        EXPECT_EQ(NV_TimeFormatNowUtc(buf, c.code), 1) << c.code;
        EXPECT_STREQ(buf, c.utc) << c.code;
    }
    char buf[30];
    NV_TimeFormatNowByCode(buf, 14, 7);  // any non-zero flag is UTC
    EXPECT_EQ(std::strlen(buf), 25u);
    EXPECT_EQ(buf[24], '\n');
    // 0 and 16 lie just outside the valid codes 1 to 15. A refused code returns 0 and must leave
    // the buffer as it was.
    for (int code : {0, 16, -1}) {
        std::strcpy(buf, "intacto");
        EXPECT_EQ(NV_TimeFormatNowByCode(buf, code, 0), 0) << code;
        EXPECT_STREQ(buf, "intacto");
        EXPECT_STREQ(NV_TimeFormatByCode(code), "");
    }
}

TEST_F(TimeTexts, LocalTextsAndConversionByFlag)
{
    nv_sys.clock_gettime = FixedClock;
    int64_t secs = 1709211845;
    struct tm local;
    // The expected texts are built from this local time, so the test holds in any time zone.
    ASSERT_EQ(NV_TimeToTmFlag(&secs, &local, 0), NV_SUCCESS);
    char expected[16];
    std::strftime(expected, sizeof expected, "%m/%d/%y", &local);
    // Eight characters and the terminator fill it exactly.
    char buf[9];
    EXPECT_STREQ(FormatNowDateSlashes(buf), expected);
    std::strftime(expected, sizeof expected, "%H:%M:%S", &local);
    EXPECT_STREQ(FormatNowHhMmSsColons(buf), expected);
    char code12[30];
    EXPECT_EQ(NV_TimeFormatNowLocal(code12, 12), 1);
    EXPECT_STREQ(code12, expected);

    struct tm utc;
    ASSERT_EQ(NV_TimeToTmFlag(&secs, &utc, 1), NV_SUCCESS);
    EXPECT_EQ(utc.tm_hour, 13);
    EXPECT_EQ(utc.tm_mday, 29);
    // Stricter than the formatter, which takes any non-zero flag as UTC: here 2 is refused.
    EXPECT_EQ(NV_TimeToTmFlag(&secs, &utc, 2), NV_EINVAL);
    EXPECT_EQ(NV_TimeIsLeapYear(2024), 1);
    // 1900 divides by 100 but not by 400, so it is no leap year; 2000 divides by both.
    EXPECT_EQ(NV_TimeIsLeapYear(1900), 0);
    EXPECT_EQ(NV_TimeIsLeapYear(2000), 1);
}

TEST(RandomExtras, StepOutputDrawsAndFills)
{
    NV_RANDOM a, b;
    NV_RandomSeed(&a, 12345);
    NV_RandomSeed(&b, 12345);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(NV_Random32(&a), NV_Random32(&b)) << i;

    // One draw is one step and the output of the state before it.
    NV_RANDOM c = a;
    // Steps a copy, so that a still holds the earlier state for the two checks that follow.
    uint64_t old = NV_RandomStep(&c);
    EXPECT_EQ(old, a.state);
    // The arithmetic is unsigned and wraps modulo 2 to the 64th.
    EXPECT_EQ(c.state, a.state * 6364136223846793005ULL + a.increment);
    // This draw advances a, so the checks against its old state have to come first.
    EXPECT_EQ(NV_RandomOutput(old), NV_Random32(&a));
    EXPECT_EQ(a.state, c.state);

    // A fill of 4 bytes takes four steps, one low byte each.
    NV_RANDOM d = a;
    NV_RANDOM e = a;
    unsigned char bytes[4];
    EXPECT_EQ(NV_RandomFill(&d, bytes, 4), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bytes[i], NV_Random32(&e) & 0xFF) << i;
    // Equal states show that the fill took exactly as many steps as the four draws.
    EXPECT_EQ(d.state, e.state);
}
