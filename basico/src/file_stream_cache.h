// file_stream_cache.h - the bank module's front end of the process's open-file cache
// (file_handle_cache.h): callers get file objects of their own on files the cache keeps open,
// and hand closes and flushes to the cache's request thread, so they never wait for the file
// system to close a file.
//
// An open through the cache takes the cached file of the path and open flags (opening it when
// it is not cached yet or no longer names the same file) and gives the caller a duplicate of it:
// a second descriptor on the same open file, sharing its position, so writers that share a file
// serialise their writes themselves (the mirror log holds its own mutex). The cache keeps its own
// descriptor open until the file has not been opened through the cache for an hour, or until the
// cache stops. Any failure of the cache's path (not started, full of files in use, no memory, a
// key that does not fit) falls back to a direct, uncached open: an open only fails when the file
// itself cannot be opened.
//
// Closing hands the caller's object to the request thread (the caller's pointer is nulled at
// once); flushing hands it over for a flush and the caller keeps it. When the request queue does
// not take the request (full, closing, cache stopped), the work is done at once in the caller's
// thread. The request queue holds kFileStreamCacheRequests requests.
//
// Paths are taken as given, letter case included: this platform's file names are case-sensitive,
// so "A.log" and "a.log" are two files and never share a cache entry.
//
// Thread-safety: as file_handle_cache.h: open, flush and close from any thread; start and stop
// from any thread, but no thread may use the cache while it stops. A file object belongs to one
// thread at a time; one handed over for a flush must be closed only through FileStreamCacheClose.
#pragma once

#include <cstdint>

#include "nv_file.h"
#include "nv_result.h"

inline constexpr int32_t kFileStreamCacheDefaultLimit = 3000;
inline constexpr int32_t kFileStreamCacheRequests = 200;
inline constexpr int32_t kFileStreamCacheIdleMs = 3600 * 1000;

// Starts the cache once (limit 0: kFileStreamCacheDefaultLimit files); a later call while it runs
// returns 0 at once. 22 for a negative limit.
NV_RESULT FileStreamCacheStart(int32_t limit);
// Stops it after the queued closes and flushes are done; 0 also when it is not running.
NV_RESULT FileStreamCacheStop();

// A file object for the caller on path (open flags and access hint as FileCacheOpenFile).
NV_RESULT FileStreamCacheOpen(NV_FILE** handle, const char* path, uint32_t flags, uint32_t hint);
// Hands the object to the request thread for closing and nulls *handle: 0. When the request is
// not taken, closes it at once and returns the close's result. 22 for a null or closed handle.
NV_RESULT FileStreamCacheClose(NV_FILE** handle);
// Hands a flush of the object to the request thread (0), or flushes at once when the request is
// not taken (the flush's result). The caller keeps the object.
NV_RESULT FileStreamCacheFlush(NV_FILE** handle);
// The direct open the cache uses: no buffering layer, the access hint given.
NV_RESULT FileStreamCacheOpenFile(NV_FILE** handle, const char* path, uint32_t flags, uint32_t hint);
