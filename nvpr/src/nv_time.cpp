// nv_time.cpp - calendar time records and the monotonic clock.
#include "nv_time.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "nv_syscall.h"
#include "nv_trace.h"

namespace {

const char kContext[] = "nvpr/time";

// The read goes through the nv_sys table, so a clock put there by a test reaches all callers in
// this unit except the zone refresh.
NV_RESULT ReadClock(clockid_t id, struct timespec* ts)
{
    if (nv_sys.clock_gettime(id, ts) != 0) return NV_LIBC_FAIL(kContext, "clock_gettime", errno);
    return NV_SUCCESS;
}

}  // namespace

// Calls tzset at most once per coarse monotonic second while TZ stays the same, and at once when
// TZ is set, cleared or changed. localtime_r need not reread the zone itself, so local conversions
// call this first.
void NV_TimeZoneRefresh()
{
    static std::mutex lock;
    // A monotonic second is not negative, so -1 makes the first call run tzset.
    static time_t lastSecond = -1;
    static char lastZone[256] = {};
    static bool lastHadZone = false;
    struct timespec now;
    // The real clock on purpose: tests that replace the clock must not freeze the zone.
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    std::lock_guard<std::mutex> hold(lock);
    const char* zone = std::getenv("TZ");
    // Two unset values count as equal without touching lastZone. A TZ of 256 or more characters
    // never equals its cut copy, so it is refreshed on every call.
    const bool sameZone = (zone != nullptr) == lastHadZone && (!zone || std::strncmp(zone, lastZone, sizeof lastZone) == 0);
    if (sameZone && now.tv_sec == lastSecond) return;
    tzset();
    lastSecond = now.tv_sec;
    lastHadZone = zone != nullptr;
    if (zone) {
        std::strncpy(lastZone, zone, sizeof lastZone - 1);
        lastZone[sizeof lastZone - 1] = '\0';
    }
}

// On a clock or conversion failure the error is returned and the record is not filled in.
NV_RESULT NV_DateTimeNow(NV_DATETIME* out, int zone)
{
    if (!out || (zone != NV_TIME_LOCAL && zone != NV_TIME_UTC)) return NV_EINVAL;
    struct timespec ts;
    NV_RESULT rc = ReadClock(CLOCK_REALTIME, &ts);
    if (rc != NV_SUCCESS) return rc;
    if (zone == NV_TIME_UTC) {
        // gmtime_r takes the C library's zone lock on every call: the arithmetic needs none.
        rc = NV_DateTimeFromUtcSeconds(out, ts.tv_sec);
        if (rc != NV_SUCCESS) return rc;
    } else {
        struct tm tm;
        time_t secs = ts.tv_sec;
        NV_TimeZoneRefresh();
        if (!localtime_r(&secs, &tm)) return NV_LIBC_FAIL(kContext, "localtime_r", errno);
        NV_DateTimeFromTm(out, &tm);
    }
    // Cuts to whole milliseconds: 123456789 becomes 123000000. This has to follow the conversion,
    // because both branches set the field to zero.
    out->nanoseconds = static_cast<uint32_t>(ts.tv_nsec / 1000000) * 1000000u;
    return NV_SUCCESS;
}

// Pure arithmetic with no zone lookup, so it takes no lock. The record is written only after the
// year has passed its range check.
NV_RESULT NV_DateTimeFromUtcSeconds(NV_DATETIME* out, int64_t seconds)
{
    if (!out) return NV_EINVAL;
    // Days and seconds of the day, rounded towards minus infinity.
    int64_t days = seconds / 86400;
    int64_t ofDay = seconds % 86400;
    // C++ division rounds towards zero, so times before 1970 need a correction: -1 gives days 0
    // and ofDay -1, which become day -1 and 86399, or 1969-12-31 23:59:59.
    if (ofDay < 0) {
        ofDay += 86400;
        --days;
    }
    // The civil date of a day count: eras of 400 years (146097 days) starting on 1 March, so the
    // leap day is the last day of its year.
    const int64_t z = days + 719468;  // days since 0000-03-01
    // Subtracting 146096 first makes the division round down for negative z, which keeps dayOfEra
    // non-negative.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t dayOfEra = z - era * 146097;                                                  // [0, 146096]
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;  // [0, 399]
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);  // [0, 365]
    // Maps a March-based day to its month through the 153 days of each five-month run. For
    // 1970-01-01, dayOfYear is 306, so mp is 10, day is 306 - 306 + 1 = 1 and month is 1.
    const int64_t mp = (5 * dayOfYear + 2) / 153;                                               // [0, 11], March first
    const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next civil year: 1969
    // becomes 1970 in the example above.
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    // The year is stored in 16 bits; a value outside the range is refused rather than wrapped.
    if (year < 1 || year > 65535) return NV_EOVERFLOW;
    // 1970-01-01 was a Thursday (weekday 5 with Sunday 1).
    int64_t weekday = (days + 4) % 7;
    if (weekday < 0) weekday += 7;
    out->year = static_cast<uint16_t>(year);
    out->month = static_cast<uint8_t>(month);
    out->day = static_cast<uint8_t>(day);
    out->weekday = static_cast<uint8_t>(weekday + 1);
    out->hour = static_cast<uint8_t>(ofDay / 3600);
    out->minute = static_cast<uint8_t>(ofDay / 60 % 60);
    out->second = static_cast<uint8_t>(ofDay % 60);
    out->nanoseconds = 0;
    return NV_SUCCESS;
}

// Shifts the C library's bases: years count from 1900, months and weekdays from 0. A null argument
// leaves the record as it was.
void NV_DateTimeFromTm(NV_DATETIME* out, const struct tm* tm)
{
    if (!out || !tm) return;
    out->year = static_cast<uint16_t>(tm->tm_year + 1900);
    out->month = static_cast<uint8_t>(tm->tm_mon + 1);
    out->day = static_cast<uint8_t>(tm->tm_mday);
    out->weekday = static_cast<uint8_t>(tm->tm_wday + 1);
    out->hour = static_cast<uint8_t>(tm->tm_hour);
    out->minute = static_cast<uint8_t>(tm->tm_min);
    out->second = static_cast<uint8_t>(tm->tm_sec);
    out->nanoseconds = 0;
}

// Only the sign of the result matters: 2024 against 2020 gives 4. The weekday is not compared, and
// neither pointer may be null.
int NV_DateTimeCompare(const NV_DATETIME* a, const NV_DATETIME* b)
{
    if (a->year != b->year) return static_cast<int>(a->year) - b->year;
    if (a->month != b->month) return static_cast<int>(a->month) - b->month;
    if (a->day != b->day) return static_cast<int>(a->day) - b->day;
    if (a->hour != b->hour) return static_cast<int>(a->hour) - b->hour;
    if (a->minute != b->minute) return static_cast<int>(a->minute) - b->minute;
    if (a->second != b->second) return static_cast<int>(a->second) - b->second;
    // These are unsigned 32-bit values, so a subtraction could wrap; they are compared instead.
    if (a->nanoseconds != b->nanoseconds) return a->nanoseconds < b->nanoseconds ? -1 : 1;
    return 0;
}

int NV_TimeFormatNow(char* buf, size_t size, int zone, const char* format)
{
    if (zone != NV_TIME_LOCAL && zone != NV_TIME_UTC) return 0;
    // A zero size counts as success and is tested before the buffer, so a null buffer is accepted
    // with it.
    if (size == 0) return 1;
    if (!buf) return 0;
    if (!format || !*format) {
        buf[0] = '\0';
        return format ? 1 : 0;
    }
    struct timespec ts;
    struct tm tm;
    uint64_t secs = 0;
    // When the clock cannot be read, secs stays 0 and the text shows the epoch.
    if (ReadClock(CLOCK_REALTIME, &ts) == NV_SUCCESS) secs = static_cast<uint64_t>(ts.tv_sec);
    if (!NV_TimeToTm(&tm, static_cast<uint32_t>(secs), static_cast<uint32_t>(secs >> 32), zone)) {
        buf[0] = '\0';
        return 0;
    }
    // strftime returns 0 when the text and its terminator do not fit, and leaves the buffer
    // undefined, hence the explicit empty text.
    if (strftime(buf, size, format, &tm) == 0) {
        buf[0] = '\0';
        return 0;
    }
    return 1;
}

NV_RESULT NV_ClockNow(NV_CLOCK* out)
{
    if (!out) return NV_EINVAL;
    // The tag is cleared first and set last, so a failed read leaves a value that NV_ClockIsValid
    // rejects.
    out->tag = 0;
    struct timespec ts;
    NV_RESULT rc = ReadClock(CLOCK_MONOTONIC, &ts);
    if (rc != NV_SUCCESS) return rc;
    out->nanoseconds = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    out->tag = NV_CLOCK_TAG;
    return NV_SUCCESS;
}

// A null or untagged end is replaced by the current time, so passing null for to measures the time
// elapsed since from. An unknown unit gives 0.
uint64_t NV_ClockDiff(const NV_CLOCK* from, const NV_CLOCK* to, int unit)
{
    uint64_t divisor;
    switch (unit) {
    case NV_CLOCK_NANOSECONDS: divisor = 1; break;
    case NV_CLOCK_MICROSECONDS: divisor = 1000; break;
    case NV_CLOCK_MILLISECONDS: divisor = 1000000; break;
    case NV_CLOCK_SECONDS: divisor = 1000000000; break;
    default: return 0;
    }
    bool fromSet = from && from->tag == NV_CLOCK_TAG;
    bool toSet = to && to->tag == NV_CLOCK_TAG;
    uint64_t start = fromSet ? from->nanoseconds : 0;
    uint64_t end = toSet ? to->nanoseconds : 0;
    if (!fromSet || !toSet) {
        // One reading stands for every value that holds none. When even that fails there is no
        // current time to measure against: the interval is 0.
        NV_CLOCK now;
        if (NV_ClockNow(&now) != NV_SUCCESS) return 0;
        if (!fromSet) start = now.nanoseconds;
        if (!toSet) end = now.nanoseconds;
    }
    // Unsigned, so from must not be later than to. The division drops the remainder: 2500000 ns is
    // 2 milliseconds.
    return (end - start) / divisor;
}

int NV_ClockIsValid(NV_CLOCK value)
{
    return value.tag == NV_CLOCK_TAG ? 1 : 0;
}

NV_RESULT NV_ClockNowNs(uint64_t* nanoseconds)
{
    if (!nanoseconds) return NV_EINVAL;
    NV_CLOCK now;
    NV_RESULT rc = NV_ClockNow(&now);
    *nanoseconds = rc == NV_SUCCESS ? now.nanoseconds : 0;
    return rc;
}

// Both values are tagged as set, so a 0 here is a real reading and is not replaced by the current
// time.
uint64_t NV_ClockDiffValues(uint64_t from, uint64_t to, int unit)
{
    NV_CLOCK a = {from, NV_CLOCK_TAG};
    NV_CLOCK b = {to, NV_CLOCK_TAG};
    return NV_ClockDiff(&a, &b, unit);
}

int NV_TimeIsLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 1 : 0;
}

const char* NV_TimeFormatByCode(int code)
{
    static const char* const kFormats[] = {
        "",
        "%m%d",
        "%m%d%y",
        "%m/%d/%y",
        "%m%d%Y",
        "%m%d%H%M%S",
        "%y%m%d",
        "%y%m%d%H%M%S",
        "%Y%m%d%H%M%S",
        "%Y%m%d",
        "%d%m%Y",
        "%H%M%S",
        "%H:%M:%S",
        "%d/%m/%Y",
        "%a %b %d %H:%M:%S %Y\n",
        "%b %d %H:%M:%S",
    };
    // Unknown codes give an empty text, never null, so callers may dereference the result. The
    // bounds must follow the table's size.
    return code >= 1 && code <= 15 ? kFormats[code] : "";
}

NV_RESULT NV_TimeToTmFlag(const int64_t* seconds, struct tm* out, int flag)
{
    if (!seconds || !out) return NV_EINVAL;
    if (flag != NV_TIME_LOCAL && flag != NV_TIME_UTC) return NV_EINVAL;
    // Negative seconds travel as their two's complement bits: -1 becomes two halves of 0xFFFFFFFF.
    uint64_t s = static_cast<uint64_t>(*seconds);
    if (!NV_TimeToTm(out, static_cast<uint32_t>(s), static_cast<uint32_t>(s >> 32), flag))
        return NV_EOVERFLOW;
    return NV_SUCCESS;
}

int NV_TimeFormatNowByCode(char* buf, int code, int utc)
{
    const char* format = NV_TimeFormatByCode(code);
    if (!buf || !*format) return 0;
    // The buffer must hold 30 bytes whatever the code. The longest format, code 14, needs 26 with
    // its newline and terminator under English day and month names.
    return NV_TimeFormatNow(buf, 30, utc ? NV_TIME_UTC : NV_TIME_LOCAL, format);
}

int NV_TimeFormatNowLocal(char* buf, int code)
{
    return NV_TimeFormatNowByCode(buf, code, 0);
}

int NV_TimeFormatNowUtc(char* buf, int code)
{
    return NV_TimeFormatNowByCode(buf, code, 1);
}

// The buffer needs 9 bytes: eight characters and the terminator. The formatting result is dropped,
// so a failure shows only as an empty text.
char* FormatNowDateSlashes(char* buf)
{
    NV_TimeFormatNow(buf, 9, NV_TIME_LOCAL, "%m/%d/%y");
    return buf;
}

char* FormatNowHhMmSsColons(char* buf)
{
    NV_TimeFormatNow(buf, 9, NV_TIME_LOCAL, "%H:%M:%S");
    return buf;
}
