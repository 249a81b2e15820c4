// service_utilities.h - small operations that the services, the answer handlers, the clean-up
// passes and the table load share: two date helpers on YYYYMMDD texts, a right trim of blanks,
// and the release of heap blocks that may hold card data.
//
// The one way a host request leaves the module (SendHostMessage) and the refusal of a request
// parked for an offline advice (RejectOfflineWaitRequest) belong to the same family; they live
// with the routing tables they work on (request_routing.h).
//
// Dates are local time, read through the system-call table (module_config.h NowSeconds), so
// that tests can set the clock.
//
// Thread-safety: none of these keeps state; they touch only what they are given.
#pragma once

#include <cstddef>
#include <cstdint>

// The local date n days before now as "%04u%02u%02u" and a zero (out holds 9 bytes).
void DateDaysAgo(int days, char out[9]);
void DateDaysAgoAt(int64_t now, int days, char out[9]);

// Completes the MMDD text with a year and compares the YYYYMMDD text so built with date, byte by
// byte as unsigned characters: -1 when the built text is smaller at the first difference (a
// shorter text being smaller), 1 when larger, 0 when equal. The year is the current local year
// when the current month is equal to or later than the MMDD's month, else the year before (a
// month and day that lie ahead in the calendar belong to last year). A month or day that is not
// two digits reads as 0; a null text compares as empty.
int CompareMmddWithDate(const char* mmdd, const char* date);
int CompareMmddWithDateAt(int64_t now, const char* mmdd, const char* date);

// The day before (yy two digits, mm, dd): month lengths of the calendar (February 29 when yy % 4
// == 0), January 1 going to December 31 of the year before, year 0 going to 99. The log recovery
// and the look-up of a cancelled transaction share it.
void PreviousDay(int* yy, int* mm, int* dd);

// Cuts the blanks at the end of the string in place. A string of blanks only, or an empty
// string, is left unchanged.
void TrimRight(char* text);

// Overwrites the heap block with zeros over its whole heap size and releases it; returns the
// result of NV_MemFree. Null and the shared empty block are handed to NV_MemFree untouched.
int FreeWiped(void* block);
// As FreeWiped on *block, then *block becomes null; 0 (nothing done) when *block is null.
int FreeWipedPtr(void** block);
template <typename T>
inline int FreeWipedPtr(T** block)
{
    void* p = *block;
    const int rc = FreeWipedPtr(&p);
    *block = static_cast<T*>(p);
    return rc;
}
