// file_stream_cache.h - the shared open-file cache of the bank module's mirror log: files that are
// opened again and again stay open across calls, and closes and flushes are handed to one worker
// thread, so the caller never waits for the file system to close a file.
//
// An open through the cache hands out a duplicate (a second descriptor on the same open file,
// sharing its position) of a file the cache keeps open: writers that share a file serialise
// their writes themselves (the mirror log holds its own mutex). The cache keeps one file per key:
// the file's full path name (FileStreamCacheKey) followed by the access bits of the open flags as
// two hex digits, so another access opens the file again. Paths keep their letter case: this
// platform's file names are case-sensitive, so "A.log" and "a.log" are two files and never share
// an entry.
//
// Closing hands the caller's object to the worker (the caller's pointer is nulled at once); a
// flush hands the worker a duplicate of the caller's object to flush and close, so the caller may
// close its own object at any time. When the request queue (kFileStreamCacheRequests) does not
// take a request (full, closing, cache stopped) the work is done at once in the caller's thread.
// After each close the worker closes and drops the files not opened through the cache for an
// hour (kFileStreamCacheIdleSeconds). Any failure of the cache's path (not started, no room for
// another entry, no memory, a file that does not exist yet, a key too long) falls back to a
// direct, uncached open: an open only fails when the file itself cannot be opened.
//
// The entries live in a store behind a small interface (FileStreamCacheStore): by default a keyed
// map (nv_map.h) of at most the start's limit of entries under one mutex; the layout-L0502 build
// plugs its own locked store in before the start.
//
// Thread-safety: open, flush and close from any thread. Start and stop from any thread (a state
// word changed by compare-exchange), but no thread may open through the cache while it stops. The
// store's lock and the queue's mutex are leaf locks; the worker holds the store's lock only for
// the expiry. A file object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_file.h"
#include "nv_result.h"

inline constexpr int32_t kFileStreamCacheDefaultLimit = 3000;
inline constexpr int32_t kFileStreamCacheRequests = 200;
inline constexpr int32_t kFileStreamCacheIdleSeconds = 3600;
inline constexpr size_t kFileStreamCacheKeySize = 260;

// Request kinds of the worker's queue.
enum : int32_t {
    kFileStreamCacheClose = 0,
    kFileStreamCacheFlush = 1,
};

// One cached file: its key and the file the cache keeps open (null until opened).
struct FileStreamCacheEntry {
    char key[kFileStreamCacheKeySize];
    NV_FILE* file;
};

// The store of the entries. take finds or adds the entry of a key (added empty) and holds it for
// the caller until give; drop deletes a held entry (its file closed) and hands it back. take
// gives null when the store has no room, memory or lock for it. expire closes and drops the
// entries not taken for the given seconds. create (limit above 0) and destroy (closing every
// file) run at start and stop.
struct FileStreamCacheStore {
    const char* name;
    NV_RESULT (*create)(int32_t limit);
    NV_RESULT (*destroy)();
    FileStreamCacheEntry* (*take)(const char* key);
    void (*give)(FileStreamCacheEntry* entry);
    void (*drop)(FileStreamCacheEntry* entry);
    void (*expire)(int32_t seconds);
};
// The default store: an NV_MAP of FileStreamCacheEntry under one mutex.
const FileStreamCacheStore* FileStreamCacheMapStore();
// Selects the store of the next start (null: the map store): 0, or 16 while the cache runs.
NV_RESULT FileStreamCacheUseStore(const FileStreamCacheStore* store);

// Starts the cache once (limit 0: kFileStreamCacheDefaultLimit entries); a later call while it
// runs returns 0 at once. 22 for a negative limit. A step that fails undoes the earlier ones.
NV_RESULT FileStreamCacheStart(int32_t limit);
// Stops it after the queued closes and flushes are done, closing every cached file; 0 also when
// it is not running.
NV_RESULT FileStreamCacheStop();
int FileStreamCacheIsStarted();

// A file object for the caller on path (open flags as NV_FileOpen; access hint 0,
// NV_FileHintRandom() or NV_FileHintSequential()).
NV_RESULT FileStreamCacheOpen(NV_FILE** handle, const char* path, uint32_t flags, uint32_t hint);
// Hands the object to the worker for closing and nulls *handle: 0. When the request is not
// taken, closes it at once and returns the close's result. 22 for a null or closed handle.
NV_RESULT FileStreamCacheClose(NV_FILE** handle);
// Hands a flush of the object to the worker (0), or flushes at once when the request is not
// taken (the flush's result). The caller keeps the object.
NV_RESULT FileStreamCacheFlush(NV_FILE** handle);
// The direct open the cache uses: no buffering layer, the access hint given.
NV_RESULT FileStreamCacheOpenFile(NV_FILE** handle, const char* path, uint32_t flags, uint32_t hint);
// The key of an existing file into out (kFileStreamCacheKeySize bytes): its full path name and
// the low four bits of the open flags as "%02x". 0; the path layer's error (2 for a missing
// file); 84 when the full name passes 257 characters.
NV_RESULT FileStreamCacheKey(char* out, const char* path, uint32_t flags);

// The worker's loop (run by the cache's thread).
int32_t FileStreamCacheWorker(void* argument);
// Closes the entry's file when it holds an open one (the store's free-value function).
void FileStreamCacheEntryFree(void* entry);

// Tests only: requests waiting in the queue.
int32_t FileStreamCachePendingForTest();
