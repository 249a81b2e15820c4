// nv_time_tm.cpp - broken-down time: conversion from seconds, strftime formatting and the small
// parser that reads dates and times back from log names, receipts and schedules.
#include <cctype>
#include <cstdint>
#include <cstring>

#include "nv_string.h"
#include "nv_syscall.h"
#include "nv_time.h"

namespace {

// A decimal number over exactly `length` characters, which the text must hold.
bool FixedDecimal(const char* text, size_t length, int32_t* value)
{
    // A text shorter than the field is refused before any conversion, so "7" at its end cannot
    // satisfy a two-character field.
    if (NV_StrLenN(text, length) < length) return false;
    return NV_StrToInt32(value, text, length, 10) == NV_SUCCESS;
}

}  // namespace

struct tm* NV_TimeToTm(struct tm* out, uint32_t secondsLow, uint32_t secondsHigh, int flag)
{
    if (!out) return nullptr;
    // Joining the halves unsigned and then converting to signed keeps times before 1970: two
    // halves of 0xFFFFFFFF give -1, one second before the epoch.
    int64_t secs = static_cast<int64_t>((static_cast<uint64_t>(secondsHigh) << 32) | secondsLow);
    time_t t = static_cast<time_t>(secs);
    // The conversion works on a local record, so a failure leaves the caller's record as it was.
    struct tm tm;
    if (flag == 0) {
        NV_TimeZoneRefresh();
        if (!localtime_r(&t, &tm)) return nullptr;
    } else if (!gmtime_r(&t, &tm)) {
        return nullptr;
    }
    *out = tm;
    return out;
}

struct tm* NV_TimeToTm(int64_t seconds, struct tm* out, int utc)
{
    const uint64_t bits = static_cast<uint64_t>(seconds);
    return NV_TimeToTm(out, static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32), utc ? 1 : 0);
}

char* NV_TimeFormat(char* buf, size_t size, const char* format, const struct tm* tm)
{
    if (!buf || size == 0) return nullptr;
    struct tm now;
    if (!tm) {
        struct timespec ts;
        // Zero doubles as the mark for an unreadable clock; the test below then yields the empty
        // text.
        time_t t = 0;
        if (nv_sys.clock_gettime(CLOCK_REALTIME, &ts) == 0) t = ts.tv_sec;
        NV_TimeZoneRefresh();
        if (t == 0 || !localtime_r(&t, &now)) {
            buf[0] = '\0';
            return buf;
        }
        tm = &now;
    }
    // strftime returns 0 when the text does not fit and leaves the buffer contents unspecified,
    // hence the explicit terminator.
    if (!format || strftime(buf, size, format, tm) == 0) buf[0] = '\0';
    return buf;
}

const char* NV_TimeParse(const char* text, const char* format, struct tm* tm)
{
    if (!text || !format || !tm) return nullptr;
    const char* t = text;
    for (const char* f = format; *f; ++f) {
        unsigned char fc = static_cast<unsigned char>(*f);
        if (fc == '%') {
            // Steps to the conversion letter. After a lone '%' this is the terminating null, and
            // the default case returns before the loop could step past it.
            ++f;
            int32_t v = 0;
            switch (*f) {
            case '%':
                if (*t != '%') return nullptr;
                ++t;
                break;
            case 'H':
            case 'M':
            case 'S':
            case 'd':
            case 'm':
            case 'y':
                // Fields are stored as they are read, so a mismatch further on returns null with
                // the earlier fields already changed.
                if (!FixedDecimal(t, 2, &v)) return nullptr;
                t += 2;
                switch (*f) {
                case 'H': tm->tm_hour = v; break;
                case 'M': tm->tm_min = v; break;
                case 'S': tm->tm_sec = v; break;
                case 'd': tm->tm_mday = v; break;
                // tm_mon counts from 0, so "03" is stored as 2.
                case 'm': tm->tm_mon = v - 1; break;
                // tm_year counts from 1900: "68" becomes 168 (2068), "69" stays 69 (1969).
                default: tm->tm_year = v < 69 ? v + 100 : v; break;
                }
                break;
            case 'Y':
                if (!FixedDecimal(t, 4, &v)) return nullptr;
                t += 4;
                tm->tm_year = v - 1900;
                break;
            default:
                // Unknown conversion, or a lone '%' at the end of the format.
                return nullptr;
            }
        } else if (std::isspace(fc)) {
            while (*t && std::isspace(static_cast<unsigned char>(*t))) ++t;
        } else {
            if (*t != *f) return nullptr;
            ++t;
        }
    }
    return t;
}
