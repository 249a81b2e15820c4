// nv_time.h - calendar time, the monotonic clock and broken-down time.
//
// Two kinds of time: calendar time as a broken-down record (NV_DATETIME) for file times, time
// stamps and comparisons, and a monotonic clock in nanoseconds (NV_CLOCK) for intervals and
// time-outs. Beside them, the small services over the C library's struct tm: seconds since 1970
// to local or UTC broken-down time, strftime formatting and a strict little parser for the
// formats the system's log names, receipts and schedules use.
//
// Thread-safety: every function is reentrant (localtime_r/gmtime_r); the clock is read through
// the platform's system-call table (nv_sys.clock_gettime) so tests can inject failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "nv_result.h"

// Broken-down calendar time (12 bytes, fields in this order).
struct NV_DATETIME {
    uint16_t year;         // four digits
    uint8_t month;         // 1-12
    uint8_t day;           // 1-31
    uint8_t weekday;       // 1 Sunday .. 7 Saturday
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint32_t nanoseconds;
};

enum { NV_CLOCK_TAG = 368 };

// A reading of the monotonic clock. Any tag other than NV_CLOCK_TAG means "no reading" and stands
// for the current time wherever a clock value is expected.
struct NV_CLOCK {
    uint64_t nanoseconds;  // from an arbitrary origin fixed at boot
    uint32_t tag;
};

enum {
    NV_TIME_LOCAL = 0,
    NV_TIME_UTC = 1,
};

enum {
    NV_CLOCK_NANOSECONDS = 1,
    NV_CLOCK_MICROSECONDS = 2,
    NV_CLOCK_MILLISECONDS = 3,
    NV_CLOCK_SECONDS = 4,
};

// Brings the process's idea of the local zone up to date before a local conversion: at once when
// the TZ variable changed, else at most once a second (the C library's tzset reads the zone
// file's status on every call). Any thread.
void NV_TimeZoneRefresh();

// Current time, zone NV_TIME_LOCAL or NV_TIME_UTC (22 otherwise, record untouched). The time has
// millisecond resolution; the milliseconds are given as nanoseconds. UTC is computed from the
// clock by calendar arithmetic (NV_DateTimeFromUtcSeconds), without the C library's zone lock.
NV_RESULT NV_DateTimeNow(NV_DATETIME* out, int zone);
// The UTC broken-down time of a count of seconds since 1970-01-01 00:00:00 UTC (the proleptic
// Gregorian calendar, no leap seconds), nanoseconds 0. The year must fit the record (years 1 to
// 65535); 75 (NV_EOVERFLOW) otherwise, record untouched.
NV_RESULT NV_DateTimeFromUtcSeconds(NV_DATETIME* out, int64_t seconds);
// From a C tm: year + 1900, month + 1, weekday + 1, nanoseconds 0.
void NV_DateTimeFromTm(NV_DATETIME* out, const struct tm* tm);
// Compares year, month, day, hour, minute, second, nanoseconds in this order (the weekday is
// ignored); the difference of the first pair that differs, or 0.
int NV_DateTimeCompare(const NV_DATETIME* a, const NV_DATETIME* b);
// strftime of the current time (zone 0 local, 1 UTC) into buf. 1 when text was written, when
// size is 0 or the format is empty; 0 when it does not fit (buf then holds the empty text) and
// for any other zone (nothing written).
int NV_TimeFormatNow(char* buf, size_t size, int zone, const char* format);

// Reads the monotonic clock; 0 or the translated error (traced, context "nvpr/time").
NV_RESULT NV_ClockNow(NV_CLOCK* out);
// to - from as an unsigned count of the unit (NV_CLOCK_NANOSECONDS .. NV_CLOCK_SECONDS; any other
// unit gives 0). Untagged values (or null pointers) are replaced by one reading of the clock. An
// end before the start gives a very large value (unsigned arithmetic).
uint64_t NV_ClockDiff(const NV_CLOCK* from, const NV_CLOCK* to, int unit);

// 1 when the value is a reading (tag 368), else 0.
int NV_ClockIsValid(NV_CLOCK value);
// NV_ClockNow as a plain nanosecond count: 0 and the count, or the error and 0.
NV_RESULT NV_ClockNowNs(uint64_t* nanoseconds);
// NV_ClockDiff of two readings given as nanosecond counts.
uint64_t NV_ClockDiffValues(uint64_t from, uint64_t to, int unit);

// Seconds since 1970 (given as two 32-bit halves) to broken-down time: flag 0 local time (the
// time-zone setting is re-read first), any other value UTC. Returns out, or null when the time
// cannot be converted (out then untouched).
struct tm* NV_TimeToTm(struct tm* out, uint32_t secondsLow, uint32_t secondsHigh, int flag);
// The bank module's form: a whole time value, UTC when the flag is non-zero, else local time.
struct tm* NV_TimeToTm(int64_t seconds, struct tm* out, int utc);
// strftime of tm (null: the current local time) into buf. Size 0 returns null and writes
// nothing; output that does not fit leaves the empty text. Returns buf.
char* NV_TimeFormat(char* buf, size_t size, const char* format, const struct tm* tm);
// Parses text by format and fills the fields of tm the format names (others stay as they were).
// Conversions: %% %H %M %S %d %m %y (exactly two characters each, no range check; %y below 69 is
// 20xx) and %Y (four characters). A white-space character of the format matches any run of white
// space, also none; any other character must match itself. Returns the position just past the
// parsed text, or null when the text does not match.
const char* NV_TimeParse(const char* text, const char* format, struct tm* tm);

// 1 for a leap year of the Gregorian calendar, else 0.
int NV_TimeIsLeapYear(int year);
// The strftime format of a numbered code: 1 "%m%d", 2 "%m%d%y", 3 "%m/%d/%y", 4 "%m%d%Y",
// 5 "%m%d%H%M%S", 6 "%y%m%d", 7 "%y%m%d%H%M%S", 8 "%Y%m%d%H%M%S", 9 "%Y%m%d", 10 "%d%m%Y",
// 11 "%H%M%S", 12 "%H:%M:%S", 13 "%d/%m/%Y", 14 "%a %b %d %H:%M:%S %Y\n", 15 "%b %d %H:%M:%S";
// "" for any other code.
const char* NV_TimeFormatByCode(int code);
// Seconds since 1970 to broken-down time: flag 0 local time, 1 UTC (0), else 22; the error of a
// time that cannot be converted.
NV_RESULT NV_TimeToTmFlag(const int64_t* seconds, struct tm* out, int flag);
// The current time in a code's format into buf (at least 30 bytes; 30 are used), local time or
// UTC (any non-zero flag): 1 on success; 0 for a code without a format (buf untouched), and 0
// with the empty text when the time cannot be converted or formatted.
int NV_TimeFormatNowByCode(char* buf, int code, int utc);
int NV_TimeFormatNowLocal(char* buf, int code);  // flag 0
int NV_TimeFormatNowUtc(char* buf, int code);    // flag 1
// Today's local date as "%m/%d/%y" / the local time as "%H:%M:%S" (buffers of at least 9 bytes;
// the empty text when the clock cannot be read). Return the buffer.
char* FormatNowDateSlashes(char* buf);
char* FormatNowHhMmSsColons(char* buf);
