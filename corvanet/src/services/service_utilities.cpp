// service_utilities.cpp - date helpers, right trim and wiping release of heap blocks.
#include "service_utilities.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "aux_routines.h"
#include "module_config.h"
#include "nv_memory.h"

namespace {

bool LocalTime(int64_t seconds, struct tm* out)
{
    const time_t t = time_t(seconds);
    return localtime_r(&t, out) != nullptr;
}

// Two decimal digits, or 0 when they are not both digits.
int TwoDigits(const char* p)
{
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return 0;
    return (p[0] - '0') * 10 + (p[1] - '0');
}

}  // namespace

void DateDaysAgoAt(int64_t now, int days, char out[9])
{
    struct tm tm = {};
    if (!LocalTime(now - int64_t(days) * 86400, &tm)) {
        std::memcpy(out, "00000000", 9);
        return;
    }
    std::snprintf(out, 9, "%04u%02u%02u", unsigned(tm.tm_year + 1900) % 10000u, unsigned(tm.tm_mon + 1),
                  unsigned(tm.tm_mday));
}

void DateDaysAgo(int days, char out[9])
{
    DateDaysAgoAt(NowSeconds(), days, out);
}

int CompareMmddWithDateAt(int64_t now, const char* mmdd, const char* date)
{
    int month = 0, day = 0;
    if (mmdd && strnlen(mmdd, 4) == 4) {
        month = TwoDigits(mmdd);
        day = TwoDigits(mmdd + 2);
    }
    struct tm tm = {};
    LocalTime(now, &tm);
    int year = tm.tm_year + 1900;
    if (tm.tm_mon + 1 < month) --year;
    char built[16];
    std::snprintf(built, sizeof built, "%04d%02d%02d", year, month, day);
    const unsigned char* a = reinterpret_cast<const unsigned char*>(built);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(date ? date : "");
    for (;; ++a, ++b) {
        if (*a != *b) return *a < *b ? -1 : 1;
        if (*a == 0) return 0;
    }
}

int CompareMmddWithDate(const char* mmdd, const char* date)
{
    return CompareMmddWithDateAt(NowSeconds(), mmdd, date);
}

void PreviousDay(int* yy, int* mm, int* dd)
{
    if (*dd > 1) {
        --*dd;
        return;
    }
    if (*mm > 1) {
        --*mm;
    } else {
        *mm = 12;
        *yy = *yy > 0 ? *yy - 1 : 99;
    }
    *dd = CalendarDaysInMonth(2000 + *yy, *mm);
}

void TrimRight(char* text)
{
    if (!text) return;
    for (size_t i = std::strlen(text); i > 0; --i) {
        if (text[i - 1] != ' ') {
            text[i] = '\0';
            return;
        }
    }
}

int FreeWiped(void* block)
{
    if (block && block != NV_MemEmptyBlock()) NV_MemWipe(block, NV_MemSize(block));
    return NV_MemFree(block);
}

int FreeWipedPtr(void** block)
{
    if (!block || !*block) return 0;
    const int rc = FreeWiped(*block);
    *block = nullptr;
    return rc;
}
