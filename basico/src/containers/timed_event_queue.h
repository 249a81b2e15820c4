// timed_event_queue.h - named events delivered to waiting threads when they fall due.
//
// An event carries an optional name (for TimerExists and TimerCancel) and an optional block of
// data (copied in at scheduling). Events are kept in a crit-bit tree in the order of their due
// times; two events due at the same moment come out in the order they were scheduled. Due times
// are taken from the monotonic clock, so a change of the wall clock or of daylight-saving time
// neither fires events early nor holds them back. An event is handed out when it is due within
// 5 ms.
//
// A waiter with a time-out keeps its own deadline: it returns 110 when its time runs out without
// an event, whatever other waiters do. Closing the queue wakes every waiter with 4; from then on
// scheduling and waiting give 4 at once.
//
// Results: 0; 4 closing; 12 no memory; 22 bad arguments; 110 time-out (TimerWait).
//
// Thread-safety: any number of threads may schedule, wait, look up and cancel at the same time.
// The queue's mutex is a leaf lock. Destroy only when no thread uses the queue any more (close
// first, and join the threads that wait on it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_result.h"

struct TimedEventQueue;

inline constexpr int64_t kTimerDueSlackMs = 5;

NV_RESULT TimerQueueCreate(TimedEventQueue** out);
// Frees every pending event and the queue, and nulls the handle.
NV_RESULT TimerQueueDestroy(TimedEventQueue** queue);
// Sets the closing flag and wakes every waiter.
NV_RESULT TimerQueueClose(TimedEventQueue* queue);

// Inserts an event due delayMs from now (a negative delay counts as 0). name and data may be
// null; dataSize bytes of data are copied.
NV_RESULT TimerSchedule(TimedEventQueue* queue, const char* name, const void* data, size_t dataSize,
                        int64_t delayMs);

// Waits for the earliest due event (timeoutMs negative: no limit) and copies its data into buffer
// (size bytes at most; zero-filled beyond the data). On failure the buffer is zero-filled.
NV_RESULT TimerWait(TimedEventQueue* queue, void* buffer, size_t size, int64_t timeoutMs);
// The same, handing out the event's own data block (null for an event without data; *size, when
// given, gets its length). The caller frees it with TimerFreeEventData.
NV_RESULT TimerWaitPointer(TimedEventQueue* queue, void** data, size_t* size, int64_t timeoutMs);
void TimerFreeEventData(void* data);

// Match modes of TimerExists and TimerCancel: 0 exact; otherwise the name given is a pattern
// with wildcards (NV_StrMatchWildcard), odd modes without regard to case, even ones with.
enum : int32_t {
    kTimerMatchExact = 0,
    kTimerMatchWildcardNoCase = 1,
    kTimerMatchWildcard = 2,
};

// 1 when an event of that name is pending, else 0.
int TimerExists(TimedEventQueue* queue, const char* name, int32_t mode);
// Removes every pending event of that name; returns how many were removed.
int32_t TimerCancel(TimedEventQueue* queue, const char* name, int32_t mode);
// Events pending now.
int32_t TimerPendingCount(TimedEventQueue* queue);

// Milliseconds from now until the local clock time given as text in the format (the conversions
// of NV_TimeParse; the date fields missing from the format are today's, the missing time fields
// 0). With nextDay set, a time already passed today counts from tomorrow. 0 when the text does
// not parse completely, names an impossible time, or the result is negative.
int64_t TimerDelayUntil(const char* text, const char* format, int nextDay);
