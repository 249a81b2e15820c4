// retry_scheduler.h - the persistent schedule of named items that must be retried until they
// succeed: each item carries an enciphered payload and a retry plan, and the whole schedule is
// mirrored to the module's scheduler file "tmp/scheduler.%03d" (module id) under the base
// directory.
//
// Item (196-byte header, then the payload; the same bytes in memory and in the file; integers
// 32-bit little-endian):
//   0  64  name, NUL-terminated, at most 63 characters (the item's key)
//  64   4  tries per cycle                 68  4  pause between tries, seconds
//  72   4  cycles                          76  4  pause between cycles, seconds
//  80   4  next due time (seconds since 1970)
//  84   4  tries left                      88  4  payload length
//  92   4  key number (u32)                96 100 zero
// 196   n  payload, enciphered with CryptRecord (record_cipher.h): identifiers the item name and
//          "%08u" of (payload length x key number) mod 10000000, key index the module id, extra
//          byte the key number's low byte. Payloads never reach the file or a trace in the clear.
// File: the items in name order, each as a u32 little-endian length (196 + payload length) and
// the item; nothing else (an empty schedule leaves an empty file). Owner-only (0600), in a
// directory created owner-only (0700). The file is rewritten in place and cut at the written
// length; a write that fails deletes it, so that a later start never loads a partial schedule.
//
// Plan: an item is tried "tries per cycle" times per cycle over cycles + 1 cycles; tries left
// start at (cycles + 1) x tries per cycle. The next due time is the pause between tries while the
// tries left are not a multiple of the tries per cycle, else the pause between cycles. An item
// goes when its tries left reach 0 after counted tries, when its payload no longer deciphers, or
// when it is removed. The default plan starts as {3, 30, 0, 3600}.
//
// Results: 0; 12 no memory or the payload could not be enciphered (the item is not kept); 22 bad
// arguments or the scheduler not started; 2 no such item; the file's error as it came.
//
// Thread-safety: any thread may call; one scheduler mutex serialises every operation, the file
// rewrite included.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_result.h"

inline constexpr size_t kScheduledItemHeaderSize = 196;
inline constexpr size_t kScheduledItemNameMax = 63;
inline constexpr char kRetryControlPath[] = "/tarvo/./config/tarvorty.ini";
inline constexpr char kSchedulerDir[] = "/tarvo/./tmp";
inline constexpr uint32_t kRetryKeyNumberRange = 333333;

struct RetryPlan {
    int32_t triesPerCycle;
    int32_t pauseBetweenTries;
    int32_t cycles;
    int32_t pauseBetweenCycles;
};

// The start (the framework start-up's part): creates the schedule and loads the module's
// scheduler file; a record that runs past the file's end, or whose length does not match its
// header, ends the loading. 0, or 22 for a module id outside 0-999. Starting again forgets the
// schedule in memory first.
NV_RESULT RetrySchedulerStart(int32_t moduleId);
// Forgets the schedule in memory and closes the file (the file stays).
void RetrySchedulerStop();

// Reads the default plan from the section named by the module id of "config/tarvorty.ini":
// "NumTentativas" (default 3; negative or 0 counts as 3 or 1), pause between tries 30,
// "NumCiclos" (default 2; negative counts as 0), "NumMin" (default 60) x 60 (negative: 3600). 0.
NV_RESULT LoadRetryControl();
// Sets the default plan: tries of 0 or less become 1, pauses under 30 become 30. 0.
NV_RESULT SetRetryPlan(int32_t tries, int32_t pauseBetweenTries, int32_t cycles, int32_t pauseBetweenCycles);
RetryPlan GetRetryPlan();

// Scheduling a name already in the schedule changes nothing and gives 0.
NV_RESULT ScheduleItemOnce(const char* name, const void* payload, size_t length);     // {1, 30, 0, 30}
NV_RESULT ScheduleItemForever(const char* name, const void* payload, size_t length);  // default, cycles -2
NV_RESULT ScheduleItem(const char* name, const void* payload, size_t length);         // the default plan
NV_RESULT ScheduleItemWithPlan(const char* name, const void* payload, size_t length, int32_t tries,
                               int32_t pauseBetweenTries, int32_t cycles, int32_t pauseBetweenCycles);

int IsItemScheduled(const char* name);
// The first item in name order whose due time is past: its payload deciphered into the buffer
// (at most size bytes) and its name (terminated, cut to nameSize - 1) into name: 1. 0 when none
// is due, or when the due item cannot be deciphered now (no memory, the record key not loadable):
// the item is kept for a later call.
int TakeDueItem(void* payload, size_t size, char* name, size_t nameSize);
// A try of the item was made; counted when count is set. 2 when there is no such item, else the
// rewrite's result.
NV_RESULT ItemAttempted(const char* name, int count);
// The map's result (2 when absent); the file is rewritten in either case.
NV_RESULT RemoveScheduledItem(const char* name);

// The item's next due time and tries left (for statistics and tests): 0, or 2.
NV_RESULT GetScheduledItemState(const char* name, int64_t* due, int32_t* triesLeft);
