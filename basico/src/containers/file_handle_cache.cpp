// file_handle_cache.cpp - the open-file cache: a keyed pool of open files, a request queue
// between the users and the bookkeeping, a timer queue of close and flush events, and the two
// threads that serve them.
#include "file_handle_cache.h"

#include <cstdio>
#include <cstring>

#include "bounded_queue.h"
#include "keyed_object_pool.h"
#include "nv_sync.h"
#include "nv_atomic.h"
#include "nv_filelock.h"
#include "nv_path.h"
#include "nv_thread_local.h"
#include "nv_string.h"
#include "run_once.h"
#include "timed_event_queue.h"

namespace {

// Keeps files open between uses, keyed by path and open flags. Opening takes an item from the pool
// and queues a "taken" request; releasing queues a "released" one. The request thread turns these
// into named close and flush events in the timer queue, and the timer thread carries the events
// out when due, so users rarely flush or close files themselves. The threads share g_cache, which
// start fills before launching them and stop tears down after joining them.
struct FileCacheRequest {
    char key[kFileCacheKeyMax + 1];
    int32_t idleMs;
    int32_t operation;  // kFileCacheTaken, kFileCacheReleased, kFileCacheCloseFile, kFileCacheFlushFile
    NV_FILE* file;      // the file object handed over (the last two)
};

// Payload of a timer event. It carries the key rather than an item pointer, because the item may
// be gone from the pool when the event falls due.
struct FileCacheEvent {
    int32_t type;       // kFileCacheEventClose, kFileCacheEventFlush
    int32_t idleMs;
    char key[kFileCacheKeyMax + 1];
};

struct FileHandleCache {
    KeyedObjectPool* pool;
    BoundedQueue* requests;
    TimedEventQueue* timers;
    NV_THREAD requestThread;
    NV_THREAD timerThread;
};

FileHandleCache g_cache;
// Changed under g_lifeLock, but read atomically without it by Started.
int32_t g_startFlag = kRunOnceNotRun;
NV_MUTEX_OBJ g_lifeLock;     // start against stop
NV_MUTEX_OBJ g_statsLock;
FileCacheStats g_stats;
int64_t g_flushDelayMs = kFileCacheFlushDelayMs;

void CountStat(int64_t FileCacheStats::*field)
{
    MutexHold hold(&g_statsLock);
    g_stats.*field += 1;
}

// The pool's destructor: flush and close the item's file.
void CloseItemFile(void* data)
{
    auto* item = static_cast<FileCacheItem*>(data);
    if (item->file) {
        NV_FileFlush(&item->file);
        NV_FileClose(&item->file);
    }
}

// The type prefix gives the close and the flush event of one key different names, so each can be
// looked up or cancelled alone. The 16 bytes callers add to the key size hold the longest 32-bit
// number (11 characters), the dash and the terminator.
void EventName(char* out, size_t size, int32_t type, const char* key)
{
    std::snprintf(out, size, "%d-%s", type, key);
}

NV_RESULT ScheduleEvent(int32_t type, const char* key, int32_t idleMs, int64_t delayMs)
{
    FileCacheEvent ev;
    // Clears padding and the unused tail of the key, as the structure is handed on as raw bytes.
    std::memset(&ev, 0, sizeof ev);
    ev.type = type;
    ev.idleMs = idleMs;
    NV_StrCopyLen(ev.key, key, strnlen(key, kFileCacheKeyMax));
    char name[kFileCacheKeyMax + 16];
    EventName(name, sizeof name, type, key);
    return TimerSchedule(g_cache.timers, name, &ev, sizeof ev, delayMs);
}

int32_t RequestThread(void*)
{
    FileCacheRequest req;
    for (;;) {
        NV_RESULT rc = BoundedQueueGet(g_cache.requests, &req, -1);
        if (rc == NV_EINTR) break;  // closed
        if (rc != NV_SUCCESS) {
            // Keeps a lasting queue error from turning the loop into a busy spin.
            NV_Sleep(10);
            continue;
        }
        req.key[kFileCacheKeyMax] = '\0';
        char name[kFileCacheKeyMax + 16];
        // A handed-over file has no pool item or key; the request's own pointer is all that is
        // needed.
        if (req.operation == kFileCacheCloseFile) {
            NV_FileClose(&req.file);
        } else if (req.operation == kFileCacheFlushFile) {
            NV_FileFlush(&req.file);
        } else if (req.operation == kFileCacheTaken) {
            EventName(name, sizeof name, kFileCacheEventClose, req.key);
            // The newest take restarts the idle time. With idleMs 60000 and takes at 0 and 50000
            // ms, the close falls due at 110000, not 60000.
            TimerCancel(g_cache.timers, name, kTimerMatchExact);
            if (ScheduleEvent(kFileCacheEventClose, req.key, req.idleMs, req.idleMs) != NV_SUCCESS)
                PoolRemove(g_cache.pool, req.key);  // no close event: do not keep it open
        } else if (req.operation == kFileCacheReleased) {
            EventName(name, sizeof name, kFileCacheEventFlush, req.key);
            // A pending flush is left as it is, so releases in quick succession share one flush
            // and cannot keep postponing it.
            if (!TimerExists(g_cache.timers, name, kTimerMatchExact))
                ScheduleEvent(kFileCacheEventFlush, req.key, req.idleMs, g_flushDelayMs);
        }
    }
    return 0;
}

void HandleClose(const FileCacheEvent& ev)
{
    char name[kFileCacheKeyMax + 16];
    // A close still pending was scheduled by a later take: this one is out of date.
    EventName(name, sizeof name, kFileCacheEventClose, ev.key);
    // Can happen when a take is processed after this event left the timer queue but before it is
    // handled here.
    if (TimerExists(g_cache.timers, name, kTimerMatchExact)) return;
    // Still to be flushed: put the close off by another idle time.
    EventName(name, sizeof name, kFileCacheEventFlush, ev.key);
    // With idleMs 1000 and a flush due at 3500 ms, a close first due at 1000 moves to 2000, 3000
    // and 4000, by which time the flush has run. If rescheduling fails, the item is removed at
    // once.
    if (TimerExists(g_cache.timers, name, kTimerMatchExact) &&
        ScheduleEvent(kFileCacheEventClose, ev.key, ev.idleMs, ev.idleMs) == NV_SUCCESS)
        return;
    PoolRemove(g_cache.pool, ev.key);
}

void HandleFlush(const FileCacheEvent& ev)
{
    // A found item is held until PoolRelease, so it cannot be destroyed during the flush. A
    // missing one needs nothing, as CloseItemFile flushes before closing.
    auto* item = static_cast<FileCacheItem*>(PoolFind(g_cache.pool, ev.key));
    if (!item) return;
    if (item->file) {
        NV_FileFlush(&item->file);
        CountStat(&FileCacheStats::flushes);
    }
    PoolRelease(item);
}

int32_t TimerThread(void*)
{
    for (;;) {
        void* data = nullptr;
        size_t size = 0;
        NV_RESULT rc = TimerWaitPointer(g_cache.timers, &data, &size, -1);
        if (rc == NV_EINTR) break;  // closed
        if (rc != NV_SUCCESS) {
            NV_Sleep(10);
            continue;
        }
        // Checks the size before copying the bytes into a local event; anything else is skipped
        // but still freed below.
        if (data && size == sizeof(FileCacheEvent)) {
            FileCacheEvent ev;
            std::memcpy(&ev, data, sizeof ev);
            ev.key[kFileCacheKeyMax] = '\0';
            if (ev.type == kFileCacheEventClose) HandleClose(ev);
            else if (ev.type == kFileCacheEventFlush) HandleFlush(ev);
        }
        TimerFreeEventData(data);
    }
    return 0;
}

// Call it only when neither thread is running, since both use these objects. It also serves a
// start that failed partway, when some handles are still null.
void DestroyParts()
{
    BoundedQueueDestroy(&g_cache.requests);
    TimerQueueDestroy(&g_cache.timers);
    PoolDestroy(&g_cache.pool);
}

NV_RESULT StartCache(void* user)
{
    const FileCacheOptions& options = *static_cast<const FileCacheOptions*>(user);
    const int32_t maxItems = options.maxItems;
    const int32_t capacity = options.requestCapacity > 0 ? options.requestCapacity : kFileCacheRequestCapacity;
    // Null handles let DestroyParts run after a failure at any creation step below.
    std::memset(&g_cache, 0, sizeof g_cache);
    NV_RESULT rc = PoolCreate(&g_cache.pool, sizeof(FileCacheItem), CloseItemFile);
    if (rc == NV_SUCCESS)
        rc = BoundedQueueCreate(&g_cache.requests, sizeof(FileCacheRequest), capacity, 0);
    if (rc == NV_SUCCESS) rc = TimerQueueCreate(&g_cache.timers);
    if (rc == NV_SUCCESS)
        rc = PoolSetLimits(g_cache.pool, maxItems > 0 ? maxItems : kFileCacheDefaultItems, kPoolEvictWhenFull);
    if (rc != NV_SUCCESS) {
        DestroyParts();
        return rc;
    }
    // Started after the queue, pool and timers exist, because this thread uses all three.
    rc = NV_ThreadInit(&g_cache.requestThread, RequestThread, nullptr, nullptr);
    if (rc != NV_SUCCESS) {
        DestroyParts();
        return rc;
    }
    rc = NV_ThreadInit(&g_cache.timerThread, TimerThread, nullptr, nullptr);
    if (rc != NV_SUCCESS) {
        // Closing the request queue is what ends the thread already running; it must be joined
        // before the parts it uses are destroyed.
        BoundedQueueClose(g_cache.requests, 1);
        NV_ThreadJoin(&g_cache.requestThread, nullptr);
        DestroyParts();
        return rc;
    }
    MutexHold hold(&g_statsLock);
    // Reset at a successful start, not at stop, so the counters of a finished run can still be
    // read.
    std::memset(&g_stats, 0, sizeof g_stats);
    return NV_SUCCESS;
}

bool Started()
{
    return NV_AtomicLoad(&g_startFlag) == kRunOnceDone;
}

// Tells whether the path still names the file that is open. If the file was deleted or replaced
// under the same name, the open handle refers to the old one and the indexes differ. A failed
// query counts as different, which makes the caller reopen.
bool SameFile(NV_FILE* file, const char* path)
{
    NV_FILE_STAT open, named;
    if (NV_FileStat(file, &open, NV_STAT_INDEX) != NV_SUCCESS) return false;
    if (!NV_PathExists(path) || NV_PathStat(&named, path, NV_STAT_INDEX) != NV_SUCCESS) return false;
    return (open.valid & NV_STAT_INDEX) && (named.valid & NV_STAT_INDEX) && open.fileIndex == named.fileIndex;
}

NV_RESULT OpenItemFile(FileCacheItem* item, const char* path, uint32_t flags, uint32_t hint)
{
    return FileCacheOpenFile(&item->file, path, flags, hint);
}

}  // namespace

NV_RESULT FileCacheOpenFile(NV_FILE** out, const char* path, uint32_t flags, uint32_t hint)
{
    if (!out) return NV_EINVAL;
    NV_FILE_ATTR* attr = nullptr;
    NV_RESULT rc = NV_FileAttrCreate(&attr);
    if (rc != NV_SUCCESS) return rc;
    if (hint) NV_FileAttrSetHint(&attr, hint);
    NV_FileAttrSetMode(&attr, NV_FILE_LAYER_NONE);
    rc = NV_FileOpen(out, path, flags, &attr);
    NV_FileAttrDestroy(&attr);
    return rc;
}

NV_RESULT FileCacheKey(char* out, size_t size, const char* path, uint32_t flags)
{
    if (!out || !path || size == 0) return NV_EINVAL;
    const size_t length = std::strlen(path);
    // The prefix takes 2 characters and the terminator 1. A key that does not fit is refused,
    // since a shortened one could make two paths share an item.
    if (length + 2 > kFileCacheKeyMax || length + 3 > size) {
        out[0] = '\0';
        return NV_EINVAL;
    }
    // Flags 0x12 and path "/a/b" give "02/a/b": just the low four flag bits tell items of one path
    // apart.
    std::snprintf(out, size, "%02x%s", static_cast<unsigned>(flags & 0xF), path);
    return NV_SUCCESS;
}

NV_RESULT FileCacheStart(int32_t maxItems)
{
    FileCacheOptions options = {maxItems, 0};
    return FileCacheStartEx(&options);
}

NV_RESULT FileCacheStartEx(const FileCacheOptions* options)
{
    if (!options || options->maxItems < 0 || options->requestCapacity < 0) return NV_EINVAL;
    FileCacheOptions copy = *options;
    MutexHold hold(&g_lifeLock);
    return RunOnce(&g_startFlag, StartCache, &copy);
}

NV_RESULT FileCacheHandOver(NV_FILE* file, int32_t operation)
{
    if (!file || (operation != kFileCacheCloseFile && operation != kFileCacheFlushFile)) return NV_EINVAL;
    if (!Started()) return NV_EINVAL;
    FileCacheRequest req;
    std::memset(&req, 0, sizeof req);
    req.operation = operation;
    req.file = file;
    // Does not wait for room. On failure the file was not queued and remains the caller's; once
    // queued for closing, it belongs to the request thread.
    return BoundedQueuePut(g_cache.requests, &req, 0);
}

NV_RESULT FileCacheStop()
{
    MutexHold hold(&g_lifeLock);
    if (!Started()) return NV_SUCCESS;
    // Draining lets requests already queued, including handed-over closes, be carried out before
    // the thread ends.
    BoundedQueueClose(g_cache.requests, 1);
    NV_ThreadJoin(&g_cache.requestThread, nullptr);
    // Closed after the request thread has been joined, because that thread still schedules events
    // while draining. Users must have released their items by now, as the pool is destroyed next.
    TimerQueueClose(g_cache.timers);
    NV_ThreadJoin(&g_cache.timerThread, nullptr);
    DestroyParts();
    NV_AtomicStore(&g_startFlag, kRunOnceNotRun);
    return NV_SUCCESS;
}

int FileCacheIsStarted()
{
    return Started() ? 1 : 0;
}

NV_RESULT FileCacheOpen(FileCacheItem** out, const char* path, uint32_t flags, uint32_t hint, int32_t idleMs)
{
    if (!out) return NV_EINVAL;
    *out = nullptr;
    if (!path || !*path || idleMs < 0) return NV_EINVAL;
    if (!Started()) return NV_EINVAL;
    char key[kFileCacheKeyMax + 1];
    NV_RESULT rc = FileCacheKey(key, sizeof key, path, flags);
    if (rc != NV_SUCCESS) return rc;

    // The item is held for the caller from here on, so each path below must either return it or
    // release it.
    auto* item = static_cast<FileCacheItem*>(PoolGetEx(g_cache.pool, key, &rc));
    if (!item) return rc;
    item->idleMs = idleMs;
    if (item->file && SameFile(item->file, path)) {
        CountStat(&FileCacheStats::reuses);
    } else {
        if (item->file) NV_FileClose(&item->file);
        rc = OpenItemFile(item, path, flags, hint);
        if (rc != NV_SUCCESS) {
            PoolRemove(g_cache.pool, key);  // marked: destroyed at the release below
            PoolRelease(item);
            return rc;
        }
        CountStat(&FileCacheStats::opens);
    }
    FileCacheRequest req;
    std::memset(&req, 0, sizeof req);
    std::memcpy(req.key, item->key, sizeof req.key);
    req.idleMs = idleMs;
    req.operation = kFileCacheTaken;
    // Waits for room without limit: a lost take would leave the file with no close event.
    BoundedQueuePut(g_cache.requests, &req, -1);
    *out = item;
    return NV_SUCCESS;
}

NV_RESULT FileCacheRelease(FileCacheItem** handle)
{
    if (!handle || !*handle) return NV_EINVAL;
    FileCacheItem* item = *handle;
    *handle = nullptr;
    FileCacheRequest req;
    std::memset(&req, 0, sizeof req);
    std::memcpy(req.key, item->key, sizeof req.key);
    req.idleMs = item->idleMs;
    req.operation = kFileCacheReleased;
    // Does not wait for room, so a release is not held up by a full queue.
    if (BoundedQueuePut(g_cache.requests, &req, 0) != NV_SUCCESS)
        NV_FileFlush(&item->file);  // no flush event for it: flush now rather than never
    // Comes last, because the item may be destroyed once it is released.
    return PoolRelease(item);
}

NV_RESULT FileCacheDiscard(FileCacheItem** handle)
{
    if (!handle || !*handle) return NV_EINVAL;
    FileCacheItem* item = *handle;
    *handle = nullptr;
    char key[kFileCacheKeyMax + 1];
    std::memcpy(key, item->key, sizeof key);
    // Removed before the release, so the file is closed rather than kept for the next open.
    PoolRemove(g_cache.pool, key);  // in use by us: marked, destroyed at the release
    return PoolRelease(item);
}

NV_RESULT FileCacheWrite(FileCacheItem* item, size_t* count, const void* data, size_t size, int64_t offset)
{
    // Cleared first, so a caller that ignores the result does not read a stale count.
    if (count) *count = 0;
    if (!item) return NV_EINVAL;
    return NV_FileWriteAt(&item->file, count, data, size, offset);
}

NV_RESULT FileCacheSeek(FileCacheItem* item, int64_t* newPosition, int64_t offset, int whence)
{
    if (!item) return NV_EINVAL;
    return NV_FileSeek(&item->file, newPosition, offset, whence);
}

NV_RESULT FileCacheLock(FileCacheItem* item, int64_t offset, int64_t length)
{
    if (!item) return NV_EINVAL;
    return NV_FileLock(&item->file, offset, length);
}

NV_RESULT FileCacheUnlock(FileCacheItem* item, int64_t offset, int64_t length)
{
    if (!item) return NV_EINVAL;
    return NV_FileUnlock(&item->file, offset, length);
}

NV_RESULT FileCacheTruncate(FileCacheItem* item, int64_t size)
{
    if (!item) return NV_EINVAL;
    return NV_FileTruncate(&item->file, size);
}

void FileCacheGetStats(FileCacheStats* out)
{
    if (!out) return;
    {
        // Released before g_lifeLock is taken below. StartCache takes g_statsLock while g_lifeLock
        // is held, so holding both here in the opposite order could deadlock.
        MutexHold hold(&g_statsLock);
        *out = g_stats;
    }
    out->items = 0;
    // Keeps a stop from destroying the pool while its items are counted.
    MutexHold hold(&g_lifeLock);
    if (Started()) out->items = PoolCount(g_cache.pool);
}

void FileCacheSetFlushDelayForTest(int64_t ms)
{
    // Events already scheduled keep the delay they were given.
    g_flushDelayMs = ms;
}
