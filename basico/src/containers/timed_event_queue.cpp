// timed_event_queue.cpp - the timer queue: a crit-bit tree of events keyed by due time and
// sequence number, one mutex and one condition variable.
//
// The key of an event is its due time on the monotonic clock (nanoseconds) followed by a 64-bit
// sequence number, each as 20 decimal digits: the text order is the order of due times, and two
// events due at the same nanosecond keep their scheduling order. Keys are unique without retries.
#include "timed_event_queue.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "nv_memory.h"
#include "nv_radix_tree.h"
#include "nv_string.h"
#include "nv_sync.h"
#include "nv_syscall.h"
#include "nv_time.h"

namespace {

// Holds events in a tree ordered by due time and hands each to one waiting thread once it is due.
// TimerSchedule builds the event as a single block, gives it a key under the mutex and wakes the
// waiters. TakeEvent, behind both wait functions, sleeps until the earliest event is due, the
// caller's time runs out or the queue closes; it then passes the removed block on, to be copied
// and freed or kept by the caller until TimerFreeEventData. TimerDelayUntil stands apart and turns
// a local time text into a delay.
constexpr size_t kEventKeyLength = 40;
constexpr uint64_t kNsPerMs = 1000000u;
// Due times beyond this (about 290 years of uptime) are clamped to it.
constexpr uint64_t kDueMax = UINT64_C(9999999999999999999);

struct TimerEvent {
    char key[kEventKeyLength + 1];
    uint64_t due;           // monotonic nanoseconds
    const char* name;       // inside the block, or null
    size_t dataSize;
    // followed by the data (at kEventDataOffset), then the name
};

// With 8-byte pointers the struct takes 72 bytes, so the data starts at (72 + 15) / 16 * 16 = 80.
constexpr size_t kEventDataOffset = (sizeof(TimerEvent) + 15) / 16 * 16;

unsigned char* EventData(TimerEvent* e)
{
    return reinterpret_cast<unsigned char*>(e) + kEventDataOffset;
}

void EventKey(NV_RADIX_KEY* key, const void* item, void*)
{
    key->data = static_cast<const TimerEvent*>(item)->key;
    key->length = kEventKeyLength;
}

NV_RESULT NowNs(uint64_t* out)
{
    NV_CLOCK c;
    NV_RESULT rc = NV_ClockNow(&c);
    *out = rc == NV_SUCCESS ? c.nanoseconds : 0;
    return rc;
}

int FirstEvent(void* item, void* userData, void*)
{
    *static_cast<TimerEvent**>(userData) = static_cast<TimerEvent*>(item);
    return 1;
}

struct NameMatch {
    const char* name;
    int32_t mode;
    TimerEvent* found;
};

bool Matches(const char* eventName, const char* name, int32_t mode)
{
    // An event scheduled without a name cannot be found or cancelled, whatever the pattern.
    if (!eventName) return false;
    if (mode == kTimerMatchExact) return std::strcmp(eventName, name) == 0;
    return NV_StrMatchWildcard(name, eventName, (mode & 1) ? 0 : 1) != 0;
}

int FirstMatch(void* item, void* userData, void*)
{
    auto* m = static_cast<NameMatch*>(userData);
    auto* e = static_cast<TimerEvent*>(item);
    if (!Matches(e->name, m->name, m->mode)) return 0;
    m->found = e;
    return 1;
}

}  // namespace

struct TimedEventQueue {
    NV_MUTEX_OBJ mutex;
    NV_COND_OBJ cond;
    NV_RADIX_TREE* tree;
    int32_t closing;
    int32_t readers;      // threads inside TimerWait
    int32_t count;        // events pending
    uint64_t sequence;
};

NV_RESULT TimerQueueCreate(TimedEventQueue** out)
{
    if (!out) return NV_EINVAL;
    *out = nullptr;
    auto* q = static_cast<TimedEventQueue*>(NV_MemMallocZero(sizeof(TimedEventQueue)));
    if (!q) return NV_ENOMEM;
    NV_RESULT rc = NV_RadixCreate(&q->tree, EventKey, nullptr);
    if (rc == NV_SUCCESS) rc = NV_MutexObjInit(&q->mutex, 0);
    if (rc == NV_SUCCESS) {
        rc = NV_CondObjInit(&q->cond, 0);
        if (rc != NV_SUCCESS) NV_MutexObjCleanup(&q->mutex);
    }
    if (rc != NV_SUCCESS) {
        if (q->tree) NV_RadixDestroy(&q->tree);
        NV_MemFree(q);
        return rc;
    }
    *out = q;
    return NV_SUCCESS;
}

// Works without taking the mutex, so no other thread may still be in the queue; TimerQueueClose is
// what gets waiting threads out beforehand.
NV_RESULT TimerQueueDestroy(TimedEventQueue** handle)
{
    if (!handle) return NV_EINVAL;
    TimedEventQueue* q = *handle;
    if (!q) return NV_SUCCESS;
    *handle = nullptr;
    for (;;) {
        TimerEvent* e = nullptr;
        NV_RadixWalk(&q->tree, nullptr, 0, 0, FirstEvent, &e);
        if (!e) break;
        NV_RadixRemove(&q->tree, e->key, kEventKeyLength, nullptr);
        NV_MemFree(e);
    }
    NV_RadixDestroy(&q->tree);
    NV_CondObjCleanup(&q->cond);
    NV_MutexObjCleanup(&q->mutex);
    NV_MemFree(q);
    return NV_SUCCESS;
}

NV_RESULT TimerQueueClose(TimedEventQueue* q)
{
    if (!q) return NV_EINVAL;
    NV_RESULT rc = NV_MutexObjLock(&q->mutex);
    if (rc != NV_SUCCESS) return rc;
    // Nothing resets this: later schedules and waits get NV_EINTR, even when a due event is still
    // in the tree.
    q->closing = 1;
    NV_CondObjBroadcast(&q->cond);
    NV_MutexObjUnlock(&q->mutex);
    return NV_SUCCESS;
}

NV_RESULT TimerSchedule(TimedEventQueue* q, const char* name, const void* data, size_t dataSize,
                        int64_t delayMs)
{
    if (!q || (dataSize > 0 && !data)) return NV_EINVAL;
    const size_t nameSize = name ? std::strlen(name) + 1 : 0;
    if (dataSize > SIZE_MAX / 2 || nameSize > SIZE_MAX / 2) return NV_ENOMEM;
    if (delayMs < 0) delayMs = 0;
    uint64_t now;
    NV_RESULT rc = NowNs(&now);
    if (rc != NV_SUCCESS) return rc;
    // Comparing in milliseconds before multiplying keeps the product from overflowing: 250 ms
    // becomes 250000000 ns, while a delay beyond the room left gives a due time of exactly
    // kDueMax.
    const uint64_t delayNs = static_cast<uint64_t>(delayMs) > (kDueMax - now) / kNsPerMs
                                 ? kDueMax - now
                                 : static_cast<uint64_t>(delayMs) * kNsPerMs;

    auto* e = static_cast<TimerEvent*>(NV_MemMalloc(kEventDataOffset + dataSize + nameSize));
    if (!e) return NV_ENOMEM;
    e->due = now + delayNs;
    e->dataSize = dataSize;
    if (dataSize) std::memcpy(EventData(e), data, dataSize);
    if (name) {
        char* copy = reinterpret_cast<char*>(EventData(e)) + dataSize;
        std::memcpy(copy, name, nameSize);
        e->name = copy;
    } else {
        e->name = nullptr;
    }

    rc = NV_MutexObjLock(&q->mutex);
    if (rc != NV_SUCCESS) {
        NV_MemFree(e);
        return rc;
    }
    if (q->closing) {
        rc = NV_EINTR;
    } else {
        // The sequence number is shared, so the key is made under the mutex. Due time 5000000000
        // with sequence 7 gives 00000000005000000000 followed by 00000000000000000007.
        std::snprintf(e->key, sizeof e->key, "%020llu%020llu", static_cast<unsigned long long>(e->due),
                      static_cast<unsigned long long>(q->sequence++));
        rc = NV_RadixInsert(&q->tree, e);
        if (rc == NV_SUCCESS) {
            q->count++;
            // All waiters must look again, since the new event may be due before the one they
            // sleep for.
            if (q->readers > 0) NV_CondObjBroadcast(&q->cond);
        }
    }
    NV_MutexObjUnlock(&q->mutex);
    if (rc != NV_SUCCESS) NV_MemFree(e);
    return rc;
}

namespace {

// Takes the earliest event once it is due (or the waiter's own time runs out).
NV_RESULT TakeEvent(TimedEventQueue* q, int64_t timeoutMs, TimerEvent** out)
{
    *out = nullptr;
    uint64_t start;
    NV_RESULT rc = NowNs(&start);
    if (rc != NV_SUCCESS) return rc;
    const bool limited = timeoutMs >= 0;
    const uint64_t deadline = !limited ? 0
                              : static_cast<uint64_t>(timeoutMs) > (kDueMax - start) / kNsPerMs
                                  ? kDueMax
                                  : start + static_cast<uint64_t>(timeoutMs) * kNsPerMs;
    rc = NV_MutexObjLock(&q->mutex);
    if (rc != NV_SUCCESS) return rc;
    q->readers++;
    for (;;) {
        if (q->closing) {
            rc = NV_EINTR;
            break;
        }
        uint64_t now;
        rc = NowNs(&now);
        if (rc != NV_SUCCESS) break;
        TimerEvent* first = nullptr;
        NV_RadixWalk(&q->tree, nullptr, 0, 0, FirstEvent, &first);
        // An event counts as due up to kTimerDueSlackMs early. Removing it under the mutex makes
        // this thread its sole owner.
        if (first && first->due <= now + kTimerDueSlackMs * kNsPerMs) {
            NV_RadixRemove(&q->tree, first->key, kEventKeyLength, nullptr);
            q->count--;
            *out = first;
            rc = NV_SUCCESS;
            break;
        }
        // Tested after the event check, so a timeout of 0 still takes an event that is already
        // due.
        if (limited && now >= deadline) {
            rc = NV_ETIMEDOUT;
            break;
        }
        // This cannot wrap below zero: the check above left only an event due later than now plus
        // the slack.
        uint64_t until = first ? first->due - kTimerDueSlackMs * kNsPerMs : 0;
        if (limited && (!first || deadline < until)) until = deadline;
        int32_t waitMs = -1;
        if (first || limited) {
            // Here until is later than now, and rounding up keeps the wait at 1 ms or more:
            // 1500000 ns becomes 2. Rounding down could give 0 and make the loop spin.
            const uint64_t ms = (until - now + kNsPerMs - 1) / kNsPerMs;
            waitMs = ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(ms);
        }
        // A timeout is not final, as the wait may have been for an event or cut to the 32-bit
        // limit; the next pass checks the clock.
        rc = NV_CondObjWait(&q->cond, &q->mutex, waitMs);
        if (rc != NV_SUCCESS && rc != NV_ETIMEDOUT) break;
    }
    q->readers--;
    NV_MutexObjUnlock(&q->mutex);
    return rc;
}

}  // namespace

NV_RESULT TimerWait(TimedEventQueue* q, void* buffer, size_t size, int64_t timeoutMs)
{
    // Cleared before anything can fail, so the caller sees zeros after an error and behind short
    // data: 4 bytes of data in a 16-byte buffer leave 12 zeros. Longer data is cut to size.
    if (buffer && size) std::memset(buffer, 0, size);
    if (!q || (size > 0 && !buffer)) return NV_EINVAL;
    TimerEvent* e;
    NV_RESULT rc = TakeEvent(q, timeoutMs, &e);
    if (rc != NV_SUCCESS) return rc;
    const size_t n = e->dataSize < size ? e->dataSize : size;
    if (n) std::memcpy(buffer, EventData(e), n);
    NV_MemFree(e);
    return NV_SUCCESS;
}

NV_RESULT TimerWaitPointer(TimedEventQueue* q, void** data, size_t* size, int64_t timeoutMs)
{
    if (data) *data = nullptr;
    if (size) *size = 0;
    if (!q || !data) return NV_EINVAL;
    TimerEvent* e;
    NV_RESULT rc = TakeEvent(q, timeoutMs, &e);
    if (rc != NV_SUCCESS) return rc;
    if (size) *size = e->dataSize;
    // No pointer goes out for an event without data, so its block has to be freed here; the caller
    // gets success and a null pointer.
    if (e->dataSize == 0) {
        NV_MemFree(e);
        return NV_SUCCESS;
    }
    *data = EventData(e);
    return NV_SUCCESS;
}

void TimerFreeEventData(void* data)
{
    if (!data) return;
    // The caller's pointer lies inside the block, so the block's start is found by stepping back
    // the same offset.
    NV_MemFree(static_cast<unsigned char*>(data) - kEventDataOffset);
}

int TimerExists(TimedEventQueue* q, const char* name, int32_t mode)
{
    if (!q || !name) return 0;
    if (NV_MutexObjLock(&q->mutex) != NV_SUCCESS) return 0;
    NameMatch m{name, mode, nullptr};
    NV_RadixWalk(&q->tree, nullptr, 0, 0, FirstMatch, &m);
    NV_MutexObjUnlock(&q->mutex);
    // Only the null test happens outside the mutex; the event itself may already be freed.
    return m.found ? 1 : 0;
}

int32_t TimerCancel(TimedEventQueue* q, const char* name, int32_t mode)
{
    if (!q || !name) return 0;
    if (NV_MutexObjLock(&q->mutex) != NV_SUCCESS) return 0;
    int32_t removed = 0;
    for (;;) {
        NameMatch m{name, mode, nullptr};
        NV_RadixWalk(&q->tree, nullptr, 0, 0, FirstMatch, &m);
        if (!m.found) break;
        NV_RadixRemove(&q->tree, m.found->key, kEventKeyLength, nullptr);
        q->count--;
        NV_MemFree(m.found);
        removed++;
    }
    NV_MutexObjUnlock(&q->mutex);
    return removed;
}

int32_t TimerPendingCount(TimedEventQueue* q)
{
    if (!q) return 0;
    NV_MutexObjLock(&q->mutex);
    int32_t n = q->count;
    NV_MutexObjUnlock(&q->mutex);
    return n;
}

// Returns the milliseconds until a local time. Failure gives 0, and so does a past time that is
// not moved to tomorrow, so a caller cannot tell them apart.
int64_t TimerDelayUntil(const char* text, const char* format, int nextDay)
{
    if (!text || !format) return 0;
    struct timespec ts;
    if (nv_sys.clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    const time_t now = ts.tv_sec;
    struct tm tm;
    if (!localtime_r(&now, &tm)) return 0;
    // Fields that the text does not set default to today's date at 00:00:00.
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    const char* end = NV_TimeParse(text, format, &tm);
    if (!end || *end != '\0') return 0;
    if (tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 ||
        tm.tm_sec > 59 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_mon < 0 || tm.tm_mon > 11)
        return 0;
    // mktime rewrites its argument, so it gets a copy; tm keeps the parsed date for the day check
    // and the tomorrow case. An isdst of -1 lets mktime decide whether summer time applies.
    struct tm want = tm;
    want.tm_isdst = -1;
    time_t target = mktime(&want);
    if (target == static_cast<time_t>(-1)) return 0;
    if (want.tm_mday != tm.tm_mday) return 0;  // 31 April and the like
    const int64_t nowMs = static_cast<int64_t>(now) * 1000 + ts.tv_nsec / 1000000;
    // At 14:30:00.250 a text for 14:30:10 gives 10000 - 250 = 9750 ms.
    int64_t delay = static_cast<int64_t>(target) * 1000 - nowMs;
    if (delay < 0 && nextDay) {
        struct tm tomorrow = tm;
        // mktime carries 32 January over to 1 February. Adding a calendar day, not 24 hours, keeps
        // the clock time across a summer time change: at 23:00 a text for 01:00 normally gives 2
        // hours.
        tomorrow.tm_mday += 1;
        tomorrow.tm_isdst = -1;
        time_t t2 = mktime(&tomorrow);
        if (t2 == static_cast<time_t>(-1)) return 0;
        delay = static_cast<int64_t>(t2) * 1000 - nowMs;
    }
    // A date more than a day in the past is still negative after the one added day and ends as 0.
    return delay < 0 ? 0 : delay;
}
