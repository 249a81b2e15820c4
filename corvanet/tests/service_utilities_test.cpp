// Service utilities: the two date helpers against a set local clock, the right trim, and the
// wiping release of heap blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "nv_memory.h"
#include "nv_syscall.h"
#include "service_utilities.h"

namespace {

// Noon is the default because an hour's shift between standard and summer time then stays within
// the same calendar day.
int64_t Local(int year, int month, int day, int hour = 12)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    // With -1 mktime works out from the time zone's rules whether summer time holds on that date;
    // 0 would read the hour as standard time.
    tm.tm_isdst = -1;
    return int64_t(mktime(&tm));
}

int64_t g_now = 0;
// Gives g_now for whichever clock is asked, so the date helpers see the day the test has chosen.
int FakeClock(clockid_t, struct timespec* ts)
{
    ts->tv_sec = time_t(g_now);
    ts->tv_nsec = 0;
    return 0;
}

class ServiceUtilities : public ::testing::Test {
protected:
    void SetUp() override
    {
        // nv_sys is shared by the whole test program, so TearDown must put this entry back or
        // later tests would read the fake clock.
        saved_ = nv_sys.clock_gettime;
        nv_sys.clock_gettime = FakeClock;
    }
    void TearDown() override { nv_sys.clock_gettime = saved_; }
    decltype(nv_sys.clock_gettime) saved_ = nullptr;
};

TEST_F(ServiceUtilities, DateDaysAgo)
{
    // Days are counted back on the calendar: from 2 January 2025, 2 days reach 31 December 2024,
    // day 366 of its year, and 365 more reach 1 January 2024. A negative count goes forward.
    struct Case {
        int64_t now;
        int days;
        const char* date;
    } const cases[] = {
        {Local(2024, 3, 15), 0, "20240315"},
        {Local(2024, 3, 15), 15, "20240229"},
        {Local(2025, 1, 2), 2, "20241231"},
        {Local(2025, 1, 2), 367, "20240101"},  // 2024 has 366 days
        {Local(2025, 1, 2), 368, "20231231"},
        {Local(2024, 3, 15), -1, "20240316"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        g_now = c.now;
        char out[9];
        DateDaysAgo(c.days, out);
        EXPECT_STREQ(out, c.date);
    }
}

TEST_F(ServiceUtilities, CompareMmddWithDateCompletesTheYear)
{
    // With the clock in March 2024 a month up to 03 is completed with 2024 and a later one with
    // 2023, so "0401" compares as 20230401.
    g_now = Local(2024, 3, 10);
    struct Case {
        const char* mmdd;
        const char* date;
        int result;
    } const cases[] = {
        {"1231", "20231231", 0},   // a month ahead belongs to last year
        {"0301", "20240301", 0},   // this month: this year
        {"0310", "20240310", 0},
        {"0401", "20230401", 0},
        {"0301", "20240302", -1},
        {"0302", "20240301", 1},
        {"1231", "20241231", -1},
        {"0301", "2024030", 1},    // a shorter text is smaller
        {"0301", "202403011", -1},
        {"ab01", "20240001", 0},   // no month: 0, this year
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mmdd) + " " + c.date);
        EXPECT_EQ(CompareMmddWithDate(c.mmdd, c.date), c.result);
    }
}

TEST_F(ServiceUtilities, TrimRight)
{
    // A text made of spaces alone comes back unchanged, not empty.
    struct Case {
        const char* in;
        const char* out;
    } const cases[] = {
        {"A   ", "A"}, {"A B  ", "A B"}, {"  A", "  A"}, {"   ", "   "}, {"", ""}, {"AB", "AB"},
    };
    for (const Case& c : cases) {
        char text[16];
        std::snprintf(text, sizeof text, "%s", c.in);
        TrimRight(text);
        EXPECT_STREQ(text, c.out) << '"' << c.in << '"';
    }
    TrimRight(nullptr);
}

TEST_F(ServiceUtilities, FreeWipedReleasesBlocks)
{
    char* block = static_cast<char*>(NV_MemMalloc(32));
    ASSERT_NE(block, nullptr);
    std::memset(block, '4', 32);
    EXPECT_EQ(FreeWipedPtr(&block), 1);  // released
    EXPECT_EQ(block, nullptr);

    // A null block and a null address of the pointer both give 0, where a released block gives 1.
    char* none = nullptr;
    EXPECT_EQ(FreeWipedPtr(&none), 0);
    EXPECT_EQ(FreeWipedPtr(static_cast<void**>(nullptr)), 0);

    void* empty = NV_MemMalloc(0);
    EXPECT_EQ(FreeWiped(empty), NV_MemFree(empty));  // the shared empty block stays as it is
    EXPECT_EQ(FreeWiped(nullptr), NV_MemFree(nullptr));

    void* other = NV_MemMalloc(8);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(FreeWiped(other), 1);
}

}  // namespace
