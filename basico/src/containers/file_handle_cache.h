// file_handle_cache.h - the process's cache of open files: a file stays open between uses, is
// flushed shortly after each use and closed once it has been idle.
//
// Each open file is an item of a keyed object pool (keyed_object_pool.h), so one thread at a
// time uses it; the key is the open flags' access bits as "%02x" followed by the path (kept as
// given: paths differ by case on this system). Taking and releasing a file put a request on a
// bounded queue; a request thread turns them into timed events (timed_event_queue.h) and a timer
// thread carries the events out:
//   - each take (re)schedules the close of the file, due after the idle time given at opening;
//   - each release schedules a flush, due kFileCacheFlushDelayMs later, unless one is pending;
//   - a close that falls due while a flush is pending is put off by another idle time; otherwise
//     the item is removed (its file flushed and closed once no thread uses it).
// So a file written every few seconds stays open, is flushed about 5 s after each write, and is
// closed the idle time after its last use. When the cache holds its maximum of files, opening a
// new one first closes every file that no thread is using.
//
// A cached file is reused only while its path still names the same file; a file removed or
// replaced under the cache is opened anew.
//
// Lifetime: FileCacheStart runs once per process (a later call returns the first call's success
// at once); FileCacheStop ends the two threads, closes every file and lets a later start begin
// afresh. The module calls FileCacheStop (through MirrorLogStop) when it ends.
//
// Results: 0; 22 bad arguments, a key longer than 259 characters, or the cache not started; 12
// no memory; 28 the cache is full of files in use; the error of the open as it came.
//
// Thread-safety: open, release and the file operations may be called from any thread; an item
// belongs to the thread that opened it until it releases it. Start and stop may be called from any
// thread, but no thread may use the cache while it stops.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_file.h"
#include "nv_result.h"

inline constexpr size_t kFileCacheKeyMax = 259;
inline constexpr int32_t kFileCacheDefaultItems = 12000;
inline constexpr int32_t kFileCacheRequestCapacity = 100000;
inline constexpr int64_t kFileCacheFlushDelayMs = 5000;

// Event types of the timer queue; event names are "%d-%s" with the type and the key.
enum : int32_t {
    kFileCacheEventClose = 2,
    kFileCacheEventFlush = 3,
};

// Request operations.
enum : int32_t {
    kFileCacheTaken = 0,
    kFileCacheReleased = 1,
    kFileCacheCloseFile = 2,  // a file object handed over to be closed (FileCacheHandOver)
    kFileCacheFlushFile = 3,  // a file object handed over to be flushed
};

// A pool item: the key, the open file, the idle time in milliseconds.
struct FileCacheItem {
    char key[kFileCacheKeyMax + 1];
    NV_FILE* file;
    int32_t idleMs;
};

// Counters since the start (for tests and statistics).
struct FileCacheStats {
    int64_t opens;    // files opened
    int64_t reuses;   // openings served by a file already open
    int64_t flushes;  // flush events carried out on an open file
    int32_t items;    // files held now
};

// Start settings; a zero field takes its default.
struct FileCacheOptions {
    int32_t maxItems;         // files held at most (kFileCacheDefaultItems)
    int32_t requestCapacity;  // requests waiting for the request thread (kFileCacheRequestCapacity)
};

// maxItems 0: kFileCacheDefaultItems.
NV_RESULT FileCacheStart(int32_t maxItems);
// The same with every setting; 22 for a negative field.
NV_RESULT FileCacheStartEx(const FileCacheOptions* options);
// Ends the threads (requests still queued are handled first), closes every file. 0 also when the
// cache was not started.
NV_RESULT FileCacheStop();
int FileCacheIsStarted();

// Opens (or takes the cached) file of the path with the open flags (nv_file.h) and access hint
// (NV_FileHintRandom() or NV_FileHintSequential(); 0 for none), no buffering layer. The item is
// the caller's until FileCacheRelease.
NV_RESULT FileCacheOpen(FileCacheItem** out, const char* path, uint32_t flags, uint32_t hint, int32_t idleMs);
// Hands the file back to the cache and nulls the pointer.
NV_RESULT FileCacheRelease(FileCacheItem** item);
// Hands the file back and has it closed (once no other thread waits for it), for a file whose
// state is in doubt: a byte lock that could not be given back goes with the close.
NV_RESULT FileCacheDiscard(FileCacheItem** item);

// The runtime's file operations on the item's file.
NV_RESULT FileCacheWrite(FileCacheItem* item, size_t* count, const void* data, size_t size, int64_t offset);
NV_RESULT FileCacheSeek(FileCacheItem* item, int64_t* newPosition, int64_t offset, int whence);
NV_RESULT FileCacheLock(FileCacheItem* item, int64_t offset, int64_t length);
NV_RESULT FileCacheUnlock(FileCacheItem* item, int64_t offset, int64_t length);
NV_RESULT FileCacheTruncate(FileCacheItem* item, int64_t size);

// Hands a file object of the caller's (not an item's) to the request thread, which closes
// (kFileCacheCloseFile: NV_FileClose, the object freed) or flushes (kFileCacheFlushFile) it, in
// the order handed over. Never waits: 0 when the request was taken; 105 when the request queue
// is full, 4 when it is closing, 22 for bad arguments or a cache not started: the caller then
// does the work itself. A file handed over for flushing stays the caller's, who must not close
// it otherwise than by handing it over for closing (or after the cache stopped).
NV_RESULT FileCacheHandOver(NV_FILE* file, int32_t operation);
// Opens a file as the cache opens its items: no buffering layer, the access hint (0 for none).
NV_RESULT FileCacheOpenFile(NV_FILE** out, const char* path, uint32_t flags, uint32_t hint);

// The key of a path and open flags: 0, 22 when it would pass kFileCacheKeyMax characters.
NV_RESULT FileCacheKey(char* out, size_t size, const char* path, uint32_t flags);

void FileCacheGetStats(FileCacheStats* out);

// Tests only: the flush delay (kFileCacheFlushDelayMs outside tests), set before start.
void FileCacheSetFlushDelayForTest(int64_t ms);
