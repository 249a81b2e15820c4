// Calendar records, the monotonic clock, and broken-down time conversion, formatting and parsing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nv_syscall.h"
#include "nv_time.h"

namespace {

// Checks calendar and clock functions against fixed instants, the C library and deliberately bad
// input. Parse and conversion tests start from the record built here, whose fields are zero except
// the seconds, so a field written by mistake or left unwritten shows up. Other tests fill the
// output with a byte pattern first, to tell an untouched buffer from a written one. Two pieces of
// process-wide state are changed along the way, the TZ variable and the nv_sys call table, and the
// test that changes one puts it back before it ends.
struct tm Blank()
{
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    tm.tm_sec = 77;  // a field no conversion below names; must survive every parse
    return tm;
}

}  // namespace

TEST(TimeParse, ConversionsFillTheNamedFields)
{
    struct Case {
        const char* text;
        const char* format;
        int year, mon, mday, hour, min;  // expected tm fields (years since 1900, month 0-11)
    } cases[] = {
        {"68", "%y", 168, 0, 0, 0, 0},  // below 69: 2068
        {"69", "%y", 69, 0, 0, 0, 0},   // 1969
        {"00", "%y", 100, 0, 0, 0, 0},
        {"99", "%y", 99, 0, 0, 0, 0},
        {"2019", "%Y", 119, 0, 0, 0, 0},
        {"31/12/2019", "%d/%m/%Y", 119, 11, 31, 0, 0},
        {"99:61", "%H:%M", 0, 0, 0, 99, 61},  // no range check
        {"1230", "%H %M", 0, 0, 0, 12, 30},    // a format blank matches no blank at all
        {"12 \t 30", "%H  %M", 0, 0, 0, 12, 30},  // two format blanks, one run of text blanks
        {"100%07", "100%%%m", 0, 6, 0, 0, 0},
    };
    // Each case gets a fresh record, so a field set by one format cannot satisfy the next. A zero
    // in the table therefore also checks that the parser left that field alone.
    for (const auto& c : cases) {
        struct tm tm = Blank();
        const char* end = NV_TimeParse(c.text, c.format, &tm);
        // ASSERT rather than EXPECT, because the next check reads through the pointer.
        ASSERT_NE(end, nullptr) << c.text << " / " << c.format;
        // Here the format covers the whole text, so the returned pointer stands on the terminating
        // NUL.
        EXPECT_EQ(*end, '\0') << c.text;
        EXPECT_EQ(tm.tm_year, c.year) << c.text;
        // Months are stored from 0. In "100%07" the format takes the literal 100, then "%%" takes
        // the percent sign, then "%m" reads 07 and stores 6.
        EXPECT_EQ(tm.tm_mon, c.mon) << c.text;
        EXPECT_EQ(tm.tm_mday, c.mday) << c.text;
        EXPECT_EQ(tm.tm_hour, c.hour) << c.text;
        EXPECT_EQ(tm.tm_min, c.min) << c.text;
        EXPECT_EQ(tm.tm_sec, 77) << c.text;
    }
}

TEST(TimeParse, StopsAfterTheFormatAndReturnsTheRest)
{
    const char text[] = "07/03/2021 LOG_0307.dat";
    struct tm tm = Blank();
    const char* end = NV_TimeParse(text, "%d/%m/%Y", &tm);
    ASSERT_NE(end, nullptr);
    // The date "07/03/2021" is 10 characters, so parsing ends on the blank before the file name.
    // Text beyond the format is not an error; a caller that wants a full match must check the
    // returned pointer for the end itself.
    EXPECT_EQ(end, text + 10);
    EXPECT_EQ(tm.tm_mday, 7);
    EXPECT_EQ(tm.tm_mon, 2);
    EXPECT_EQ(tm.tm_year, 121);
}

// A mismatch anywhere gives null. Only the return value is checked, so callers should not count on
// what the record holds after a failed parse: in "12-30" the hour matches before the literal
// differs.
TEST(TimeParse, Mismatches)
{
    struct Case { const char* text; const char* format; } cases[] = {
        {"1", "%H"},         // text ends inside a two-character field
        {"", "%d"},
        {"1x", "%M"},        // not a number
        {" 1", "%S"},        // a blank is not a digit
        {"201", "%Y"},
        {"12-30", "%H:%M"},  // literal differs
        {"12:", "%H:%M"},    // text ends where the format wants more
        {"12", "%q"},        // unknown conversion
        {"12", "%H%"},       // lone '%' at the end of the format
        {"5", "%%"},
    };
    for (const auto& c : cases) {
        struct tm tm = Blank();
        EXPECT_EQ(NV_TimeParse(c.text, c.format, &tm), nullptr) << c.text << " / " << c.format;
    }
    struct tm tm = Blank();
    EXPECT_EQ(NV_TimeParse(nullptr, "%H", &tm), nullptr);
    EXPECT_EQ(NV_TimeParse("12", nullptr, &tm), nullptr);
}

// A text that does not fit and a buffer of size 0 are reported differently: the first returns the
// buffer holding an empty text, the second returns null. A caller that tests only for null misses
// the cut-off case.
TEST(TimeFormat, FitsOrLeavesTheEmptyText)
{
    struct tm tm = Blank();
    tm.tm_sec = 5;
    tm.tm_min = 4;
    tm.tm_hour = 3;
    tm.tm_mday = 2;
    tm.tm_mon = 0;
    tm.tm_year = 118;
    char buf[32];
    EXPECT_EQ(NV_TimeFormat(buf, sizeof buf, "%Y%m%d %H%M%S", &tm), buf);
    EXPECT_STREQ(buf, "20180102 030405");

    std::memset(buf, 'x', sizeof buf);
    // The date part alone needs 8 characters plus the NUL, so 8 bytes are too few. No partial text
    // may remain, although the return value is still the buffer.
    EXPECT_EQ(NV_TimeFormat(buf, 8, "%Y%m%d %H%M%S", &tm), buf);
    EXPECT_STREQ(buf, "");

    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(NV_TimeFormat(buf, 0, "%Y", &tm), nullptr);
    // With size 0 there is no room even for a terminator, so not one byte may be written.
    EXPECT_EQ(buf[0], 'x');

    // No record: the current local time.
    EXPECT_EQ(NV_TimeFormat(buf, sizeof buf, "%Y", nullptr), buf);
    EXPECT_EQ(std::strlen(buf), 4u);
    // A lower bound is enough to tell the real clock from a zeroed record, which would print 1900,
    // or from the epoch, which would print 1970.
    EXPECT_GE(std::atoi(buf), 2024);
}

TEST(TimeToTm, SixtyFourBitSecondsInUtcAndLocal)
{
    struct tm tm = Blank();
    // The arguments after the record are the low word, the high word and a flag that is 1 for UTC
    // and 0 for local time.
    ASSERT_EQ(NV_TimeToTm(&tm, 0, 0, 1), &tm);
    EXPECT_EQ(tm.tm_year, 70);
    EXPECT_EQ(tm.tm_mday, 1);
    EXPECT_EQ(tm.tm_hour, 0);

    // 5000000000 s = 2128-06-11 08:53:20 UTC: needs the high word.
    const uint64_t secs = 5000000000ull;
    // 5000000000 is 1 * 4294967296 + 705032704, so the high word is 1 and the low word 705032704.
    // Losing the high word would give a date in 1992.
    ASSERT_EQ(NV_TimeToTm(&tm, static_cast<uint32_t>(secs), static_cast<uint32_t>(secs >> 32), 1), &tm);
    EXPECT_EQ(tm.tm_year + 1900, 2128);
    EXPECT_EQ(tm.tm_mon + 1, 6);
    EXPECT_EQ(tm.tm_mday, 11);
    EXPECT_EQ(tm.tm_hour, 8);
    EXPECT_EQ(tm.tm_min, 53);
    EXPECT_EQ(tm.tm_sec, 20);

    struct tm local = Blank();
    // Only the return value is checked, because the local fields depend on the zone of the machine
    // that runs the test.
    EXPECT_EQ(NV_TimeToTm(&local, static_cast<uint32_t>(secs), 1, 0), &local);

    // A year beyond what the library can hold: null, record untouched.
    struct tm untouched = Blank();
    // The two words form the largest signed 64-bit count, some 292 billion years, which does not
    // fit the int that holds tm_year.
    EXPECT_EQ(NV_TimeToTm(&untouched, 0xFFFFFFFFu, 0x7FFFFFFFu, 1), nullptr);
    EXPECT_EQ(untouched.tm_sec, 77);
    EXPECT_EQ(untouched.tm_year, 0);
}

TEST(DateTime, NowAndZones)
{
    NV_DATETIME dt;
    // The pattern makes a write by the rejected call below visible in the byte comparison.
    std::memset(&dt, 0xAB, sizeof dt);
    NV_DATETIME before = dt;
    // 2 is neither of the two zones; it must be refused before anything is stored.
    EXPECT_EQ(NV_DateTimeNow(&dt, 2), NV_EINVAL);
    EXPECT_EQ(std::memcmp(&dt, &before, sizeof dt), 0);

    for (int zone : {NV_TIME_LOCAL, NV_TIME_UTC}) {
        ASSERT_EQ(NV_DateTimeNow(&dt, zone), NV_SUCCESS);
        EXPECT_GE(dt.year, 2024);
        EXPECT_GE(dt.month, 1);
        EXPECT_LE(dt.month, 12);
        // Weekdays run from 1 to 7 with Sunday as 1, one more than tm_wday.
        EXPECT_GE(dt.weekday, 1);
        EXPECT_LE(dt.weekday, 7);
        EXPECT_EQ(dt.nanoseconds % 1000000u, 0u);  // millisecond resolution
        EXPECT_LT(dt.nanoseconds, 1000000000u);
    }
    // The byte comparisons in UtcSecondsMatchGmtime need a record without padding: the expected
    // record there is not filled beforehand, so stray bytes could make equal dates differ.
    EXPECT_EQ(sizeof(NV_DATETIME), 12u);
}

TEST(TimeToTm, LocalConversionsFollowAChangeOfZoneAtOnce)
{
    // The zone is re-read at most once a second, except when TZ itself changes: back to back,
    // within one second, each conversion still uses the zone just set.
    const char* saved = std::getenv("TZ");
    // The text is copied because a later setenv may invalidate the pointer getenv returned. After
    // this, saved serves only to tell whether TZ was set.
    const std::string restore = saved ? saved : "";
    // POSIX zone texts count westwards, so "AAA-3" is three hours ahead of UTC and "BBB+5" five
    // behind. Second 0 is midnight UTC, giving local hours 3 and 19, the latter on the day before.
    // The last two cases go back to zones already used, which catches a conversion that keeps an
    // older one.
    struct Case { const char* zone; int hour; } cases[] = {
        {"UTC0", 0}, {"AAA-3", 3}, {"BBB+5", 19}, {"UTC0", 0}, {"AAA-3", 3},
    };
    for (const auto& c : cases) {
        setenv("TZ", c.zone, 1);
        struct tm tm = Blank();
        ASSERT_EQ(NV_TimeToTm(0, &tm, 0), &tm);
        EXPECT_EQ(tm.tm_hour, c.hour) << c.zone;
    }
    // TZ belongs to the whole process and later tests share it, so a variable that was not set
    // before is removed again, not left with the last case's zone.
    if (saved) setenv("TZ", restore.c_str(), 1);
    else unsetenv("TZ");
    // Has to follow the restore; refreshed earlier, it would pick up the zone of the last case.
    NV_TimeZoneRefresh();
}

TEST(DateTime, FromTmAndCompare)
{
    struct tm tm = Blank();
    tm.tm_year = 118;
    tm.tm_mon = 0;
    tm.tm_mday = 31;
    tm.tm_wday = 3;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 58;
    NV_DATETIME a;
    NV_DateTimeFromTm(&a, &tm);
    // The record holds the full year, and month and weekday counted from 1: 118 becomes 2018,
    // month 0 becomes 1 and weekday 3 becomes 4.
    EXPECT_EQ(a.year, 2018);
    EXPECT_EQ(a.month, 1);
    EXPECT_EQ(a.day, 31);
    EXPECT_EQ(a.weekday, 4);
    EXPECT_EQ(a.hour, 23);
    EXPECT_EQ(a.second, 58);
    // A struct tm has no fraction of a second, so the conversion must store 0 here.
    EXPECT_EQ(a.nanoseconds, 0u);

    NV_DATETIME b = a;
    b.weekday = 1;
    EXPECT_EQ(NV_DateTimeCompare(&a, &b), 0);  // the weekday does not count

    b = a;
    // February 1 at hour 0 has a smaller day and hour than January 31 at hour 23, yet is later.
    // The order holds only if the month is compared before them.
    b.month = 2;
    b.day = 1;
    b.hour = 0;
    EXPECT_LT(NV_DateTimeCompare(&a, &b), 0);
    EXPECT_GT(NV_DateTimeCompare(&b, &a), 0);

    b = a;
    // With the other fields equal, a single nanosecond must decide the order.
    b.nanoseconds = 1;
    EXPECT_LT(NV_DateTimeCompare(&a, &b), 0);
}

// The arithmetic UTC conversion against the C library's gmtime_r: leap days, year ends, the
// century rules (2000 a leap year, 1900 and 2100 not), times before 1970, and one instant a day,
// at a second that moves through the day, from 1899 to 2201.
TEST(DateTime, UtcSecondsMatchGmtime)
{
    std::vector<int64_t> instants = {
        0,            // 1970-01-01 00:00:00, a Thursday
        -1,           // 1969-12-31 23:59:59
        951782400,    // 2000-02-29 00:00:00
        951868799,    // 2000-02-29 23:59:59
        951868800,    // 2000-03-01 00:00:00
        4107542399,   // 2100-02-28 23:59:59
        4107542400,   // 2100-03-01 00:00:00
        978307199,    // 2000-12-31 23:59:59
        978307200,    // 2001-01-01 00:00:00
        1709164800,   // 2024-02-29 00:00:00
        1735689599,   // 2024-12-31 23:59:59
        2147483647,   // 2038-01-19 03:14:07
        2147483648,
        -2208988800,  // 1900-01-01 00:00:00
        -2203891200,  // 1900-03-01 00:00:00
        253402300799, // 9999-12-31 23:59:59
    };
    // The factor shares no divisor with 86400, so the second of the day does not repeat within
    // 86400 days. Day 1 gives 86400 + 7919 = 94319, which is 1970-01-02 02:11:59. For negative
    // days the remainder is negative too: day -1 gives -94319, or 1969-12-30 21:48:01.
    for (int64_t day = -25600; day <= 84000; ++day) instants.push_back(day * 86400 + (day * 7919) % 86400);
    for (int64_t seconds : instants) {
        const time_t t = static_cast<time_t>(seconds);
        struct tm tm;
        ASSERT_NE(gmtime_r(&t, &tm), nullptr) << seconds;
        NV_DATETIME expected;
        // The expected value passes through NV_DateTimeFromTm, so FromTmAndCompare has to hold for
        // this comparison to mean anything.
        NV_DateTimeFromTm(&expected, &tm);
        NV_DATETIME got;
        // A field that the conversion forgets keeps the pattern and fails the comparison.
        std::memset(&got, 0xAB, sizeof got);
        ASSERT_EQ(NV_DateTimeFromUtcSeconds(&got, seconds), NV_SUCCESS) << seconds;
        // Compares bytes because NV_DateTimeCompare ignores the weekday, which has to match as
        // well. ASSERT stops at the first difference instead of printing one for each of the many
        // instants.
        ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
            << seconds << ": " << got.year << "-" << int(got.month) << "-" << int(got.day) << " wd "
            << int(got.weekday) << " " << int(got.hour) << ":" << int(got.minute) << ":" << int(got.second)
            << ", gmtime_r " << expected.year << "-" << int(expected.month) << "-" << int(expected.day) << " wd "
            << int(expected.weekday);
    }

    NV_DATETIME untouched;
    std::memset(&untouched, 0xAB, sizeof untouched);
    const NV_DATETIME before = untouched;
    // One second before year 1 is refused, while the first second of year 1 is accepted below. At
    // the other end, the first second of year 65536 is refused. Neither refusal may touch the
    // record.
    EXPECT_EQ(NV_DateTimeFromUtcSeconds(&untouched, -62135596801), NV_EOVERFLOW);  // 0000-12-31 23:59:59
    EXPECT_EQ(NV_DateTimeFromUtcSeconds(&untouched, 2005949145600), NV_EOVERFLOW);  // 65536-01-01
    EXPECT_EQ(std::memcmp(&untouched, &before, sizeof untouched), 0);
    EXPECT_EQ(NV_DateTimeFromUtcSeconds(&untouched, -62135596800), NV_SUCCESS);  // 0001-01-01
    EXPECT_EQ(untouched.year, 1);
}

TEST(Clock, DiffUnits)
{
    NV_CLOCK from = {1000, NV_CLOCK_TAG};
    NV_CLOCK to = {1000 + 1500000, NV_CLOCK_TAG};
    // Units are cut, not rounded: 1500000 ns is 1 millisecond and 0 seconds. An unknown unit also
    // gives 0, so that result does not tell a short interval from a wrong unit.
    struct Case { int unit; uint64_t expected; } cases[] = {
        {NV_CLOCK_NANOSECONDS, 1500000}, {NV_CLOCK_MICROSECONDS, 1500}, {NV_CLOCK_MILLISECONDS, 1},
        {NV_CLOCK_SECONDS, 0},           {0, 0},                        {5, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(NV_ClockDiff(&from, &to, c.unit), c.expected) << c.unit;
    // An end before the start wraps: unsigned arithmetic.
    EXPECT_EQ(NV_ClockDiff(&to, &from, NV_CLOCK_NANOSECONDS), UINT64_MAX - 1500000 + 1);
}

TEST(Clock, UntaggedValuesStandForNow)
{
    NV_CLOCK start;
    ASSERT_EQ(NV_ClockNow(&start), NV_SUCCESS);
    EXPECT_EQ(start.tag, static_cast<uint32_t>(NV_CLOCK_TAG));
    // Guards the subtraction: on a clock below three seconds it would wrap to a huge start value.
    ASSERT_GT(start.nanoseconds, 3000000000ull);
    start.nanoseconds -= 3000000000ull;  // three seconds ago
    NV_CLOCK none = {0, 0};
    // The end carries no tag, so the current time takes its place. The bound is a minimum because
    // time goes on between the two readings.
    EXPECT_GE(NV_ClockDiff(&start, &none, NV_CLOCK_SECONDS), 3u);
    EXPECT_GE(NV_ClockDiff(&start, nullptr, NV_CLOCK_MILLISECONDS), 3000u);
    NV_CLOCK other = {12345, 7};
    // Neither value carries the valid tag, so both ends stand for now. The difference is exactly 0
    // even in nanoseconds, which calls for one instant serving both ends.
    EXPECT_EQ(NV_ClockDiff(&none, &other, NV_CLOCK_NANOSECONDS), 0u);
}

TEST(Clock, ReadFailureIsReported)
{
    // Clock reads that go through nv_sys fail from here until NV_SyscallReset. The checks in
    // between use EXPECT so that a failed one cannot leave the test before the reset.
    nv_sys.clock_gettime = [](clockid_t, struct timespec*) {
        errno = EINVAL;
        return -1;
    };
    // Starts with a valid tag, so the check below proves that the failed read took it away;
    // otherwise the old 99 would pass for a reading.
    NV_CLOCK c = {99, NV_CLOCK_TAG};
    EXPECT_EQ(NV_ClockNow(&c), NV_EINVAL);
    EXPECT_NE(c.tag, static_cast<uint32_t>(NV_CLOCK_TAG));
    NV_CLOCK from = {0, NV_CLOCK_TAG};
    // NV_ClockDiff has no way to return an error; when the current time cannot be read the result
    // is 0.
    EXPECT_EQ(NV_ClockDiff(&from, nullptr, NV_CLOCK_NANOSECONDS), 0u);
    NV_DATETIME dt;
    EXPECT_EQ(NV_DateTimeNow(&dt, NV_TIME_UTC), NV_EINVAL);
    NV_SyscallReset();
}

TEST(TimeFormatNow, ResultsAndBuffer)
{
    char buf[64];
    EXPECT_EQ(NV_TimeFormatNow(buf, sizeof buf, NV_TIME_UTC, "%a %b %d %H:%M:%S %Y"), 1);
    // Three letters, three letters, two digits, eight characters of time and four digits, with
    // four blanks, make 24.
    EXPECT_EQ(std::strlen(buf), 24u);

    std::memset(buf, 'x', sizeof buf);
    // Returns 0 for a text that does not fit, and leaves an empty text in the buffer.
    EXPECT_EQ(NV_TimeFormatNow(buf, 10, NV_TIME_LOCAL, "%a %b %d %H:%M:%S %Y"), 0);
    EXPECT_STREQ(buf, "");

    std::memset(buf, 'x', sizeof buf);
    // Size 0 counts as success here, whereas NV_TimeFormat returns null for it; in both the buffer
    // stays untouched.
    EXPECT_EQ(NV_TimeFormatNow(buf, 0, NV_TIME_LOCAL, "%Y"), 1);
    EXPECT_EQ(buf[0], 'x');
    // An empty result is valid for an empty format, so the return value, not the text, tells
    // success from a text that did not fit.
    EXPECT_EQ(NV_TimeFormatNow(buf, sizeof buf, NV_TIME_LOCAL, ""), 1);
    EXPECT_STREQ(buf, "");

    std::memset(buf, 'x', sizeof buf);
    // An unknown zone fails before the buffer is touched, unlike a text that does not fit, which
    // clears it.
    EXPECT_EQ(NV_TimeFormatNow(buf, sizeof buf, 2, "%Y"), 0);
    EXPECT_EQ(buf[0], 'x');
}
