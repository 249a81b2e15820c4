// file_stream_cache.cpp - the shared open-file cache: the store of cached files, the worker's
// request queue and the opens that hand out duplicates (see the header).
#include "file_stream_cache.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "bounded_queue.h"
#include "nv_map.h"
#include "nv_path.h"
#include "nv_sync.h"
#include "nv_thread_local.h"

namespace {

enum : int { kStopped = 0, kChanging = 1, kRunning = 2 };

// A request of the worker's queue.
struct Request {
    NV_FILE* file;
    int32_t kind;
};

constexpr size_t kFullNameMax = 257;
constexpr uint32_t kChangingPauseMs = 10;

std::atomic<int> g_state{kStopped};
std::atomic<const FileStreamCacheStore*> g_store{nullptr};
const FileStreamCacheStore* g_runningStore = nullptr;  // the store of the running cache
BoundedQueue* g_queue = nullptr;
NV_THREAD g_worker;

const FileStreamCacheStore& Store()
{
    return *g_runningStore;
}

// Moves the state word from `from` to kChanging: true when done; false when it already holds
// `settled` (nothing to do). While another thread is changing it, waits.
bool BeginChange(int from, int settled)
{
    for (;;) {
        int expected = from;
        if (g_state.compare_exchange_strong(expected, kChanging)) return true;
        if (expected == settled) return false;
        NV_Sleep(kChangingPauseMs);
    }
}

// ---- the map store: an NV_MAP of entries under one mutex ---------------------------------------

NV_MAP g_map;
NV_MUTEX g_mapLock = nullptr;

NV_RESULT MapCreate(int32_t limit)
{
    NV_RESULT rc = NV_MapInit(&g_map, sizeof(FileStreamCacheEntry), FileStreamCacheEntryFree);
    if (rc != NV_SUCCESS) return rc;
    rc = NV_MutexCreate(&g_mapLock, 0);
    if (rc != NV_SUCCESS) {
        g_mapLock = nullptr;
        NV_MapClear(&g_map);
        return rc;
    }
    return NV_MapSetLimits(&g_map, limit, 0);
}

NV_RESULT MapDestroy()
{
    NV_MapClear(&g_map);
    NV_RESULT rc = NV_MutexDestroy(&g_mapLock);
    g_mapLock = nullptr;
    return rc;
}

FileStreamCacheEntry* MapTake(const char* key)
{
    if (NV_MutexLock(&g_mapLock) != NV_SUCCESS) return nullptr;
    auto* entry = static_cast<FileStreamCacheEntry*>(NV_MapFindOrAdd(&g_map, key));
    if (!entry) NV_MutexUnlock(&g_mapLock);
    return entry;
}

void MapGive(FileStreamCacheEntry*)
{
    NV_MutexUnlock(&g_mapLock);
}

void MapDrop(FileStreamCacheEntry* entry)
{
    char key[kFileStreamCacheKeySize];
    std::memcpy(key, entry->key, sizeof key);
    NV_MapDelete(&g_map, key);
    NV_MutexUnlock(&g_mapLock);
}

void MapExpire(int32_t seconds)
{
    if (NV_MutexLock(&g_mapLock) != NV_SUCCESS) return;
    NV_MapExpire(&g_map, seconds);
    NV_MutexUnlock(&g_mapLock);
}

const FileStreamCacheStore kMapStore = {"map", MapCreate, MapDestroy, MapTake, MapGive, MapDrop, MapExpire};

// ---- requests ------------------------------------------------------------------------------

// Hands a request to the worker without waiting: 0 when the queue took it.
NV_RESULT HandOver(NV_FILE* file, int32_t kind)
{
    if (g_state.load() != kRunning || !g_queue) return NV_EINVAL;
    const Request r = {file, kind};
    return BoundedQueuePut(g_queue, &r, 0);
}

// The cached file of a held entry for the caller: opened when the entry holds none (a failed open
// drops the entry), then duplicated. The entry is handed back in every case.
NV_RESULT DuplicateCached(FileStreamCacheEntry* entry, NV_FILE** handle, const char* path, uint32_t flags,
                          uint32_t hint)
{
    if (!NV_FileIsValid(&entry->file)) {
        entry->file = nullptr;
        NV_RESULT rc = FileStreamCacheOpenFile(&entry->file, path, flags, hint);
        if (rc != NV_SUCCESS) {
            entry->file = nullptr;
            Store().drop(entry);
            return rc;
        }
    }
    NV_RESULT rc = NV_FileDuplicate(&entry->file, handle);
    Store().give(entry);
    if (rc != NV_SUCCESS) rc = FileStreamCacheOpenFile(handle, path, flags, hint);  // uncached
    return rc;
}

}  // namespace

const FileStreamCacheStore* FileStreamCacheMapStore()
{
    return &kMapStore;
}

NV_RESULT FileStreamCacheUseStore(const FileStreamCacheStore* store)
{
    if (g_state.load() != kStopped) return NV_EBUSY;
    g_store.store(store);
    return NV_SUCCESS;
}

void FileStreamCacheEntryFree(void* value)
{
    auto* entry = static_cast<FileStreamCacheEntry*>(value);
    if (entry && NV_FileIsValid(&entry->file)) NV_FileClose(&entry->file);
    if (entry) entry->file = nullptr;
}

int32_t FileStreamCacheWorker(void*)
{
    for (;;) {
        Request r;
        NV_RESULT rc = BoundedQueueGet(g_queue, &r, -1);
        if (rc == NV_EINTR) return 0;  // the queue is closed
        if (rc != NV_SUCCESS) continue;
        if (r.kind == kFileStreamCacheClose) {
            NV_FileClose(&r.file);
            Store().expire(kFileStreamCacheIdleSeconds);
        } else if (r.kind == kFileStreamCacheFlush) {
            // The flush works on a duplicate of its own, closed here.
            NV_FileFlush(&r.file);
            NV_FileClose(&r.file);
        }
    }
}

NV_RESULT FileStreamCacheStart(int32_t limit)
{
    if (limit < 0) return NV_EINVAL;
    if (!BeginChange(kStopped, kRunning)) return NV_SUCCESS;
    const FileStreamCacheStore* store = g_store.load();
    g_runningStore = store ? store : &kMapStore;
    NV_RESULT rc = g_runningStore->create(limit > 0 ? limit : kFileStreamCacheDefaultLimit);
    if (rc != NV_SUCCESS) {
        g_state.store(kStopped);
        return rc;
    }
    rc = BoundedQueueCreate(&g_queue, sizeof(Request), kFileStreamCacheRequests, 0);
    if (rc == NV_SUCCESS) {
        rc = NV_ThreadInit(&g_worker, FileStreamCacheWorker, nullptr, nullptr);
        if (rc != NV_SUCCESS) BoundedQueueDestroy(&g_queue);
    }
    if (rc != NV_SUCCESS) {
        g_runningStore->destroy();
        g_state.store(kStopped);
        return rc;
    }
    g_state.store(kRunning);
    return NV_SUCCESS;
}

NV_RESULT FileStreamCacheStop()
{
    if (!BeginChange(kRunning, kStopped)) return NV_SUCCESS;
    // The worker closes and flushes what was queued, then finds the queue closed and ends.
    NV_RESULT first = BoundedQueueClose(g_queue, 1);
    NV_RESULT rc = NV_ThreadJoin(&g_worker, nullptr);
    if (first == NV_SUCCESS) first = rc;
    rc = BoundedQueueDestroy(&g_queue);
    if (first == NV_SUCCESS) first = rc;
    rc = g_runningStore->destroy();
    g_state.store(kStopped);
    return first != NV_SUCCESS ? first : rc;
}

int FileStreamCacheIsStarted()
{
    return g_state.load() == kRunning ? 1 : 0;
}

NV_RESULT FileStreamCacheOpenFile(NV_FILE** handle, const char* path, uint32_t flags, uint32_t hint)
{
    if (!handle) return NV_EINVAL;
    NV_FILE_ATTR* attr = nullptr;
    NV_RESULT rc = NV_FileAttrCreate(&attr);
    if (rc != NV_SUCCESS) return rc;
    NV_FileAttrSetHint(&attr, hint);
    NV_FileAttrSetMode(&attr, NV_FILE_LAYER_NONE);
    rc = NV_FileOpen(handle, path, flags, &attr);
    NV_FileAttrDestroy(&attr);
    return rc;
}

NV_RESULT FileStreamCacheKey(char* out, const char* path, uint32_t flags)
{
    if (!out || !path) return NV_EINVAL;
    out[0] = '\0';
    char full[4096];
    NV_RESULT rc = NV_PathFullName(full, sizeof full, path);
    if (rc != NV_SUCCESS) return rc;
    const size_t n = std::strlen(full);
    if (n > kFullNameMax) return NV_EILSEQ;
    // The name fits (checked above): the key is the name and two hexadecimal digits.
    std::memcpy(out, full, n);
    std::snprintf(out + n, kFileStreamCacheKeySize - n, "%02x", flags & 0xFu);
    return NV_SUCCESS;
}

NV_RESULT FileStreamCacheOpen(NV_FILE** handle, const char* path, uint32_t flags, uint32_t hint)
{
    if (!handle) return NV_EINVAL;
    *handle = nullptr;
    if (!path || !*path) return NV_EINVAL;
    if (g_state.load() != kRunning) return FileStreamCacheOpenFile(handle, path, flags, hint);
    char key[kFileStreamCacheKeySize];
    if (FileStreamCacheKey(key, path, flags) != NV_SUCCESS) {
        // No key yet (the open creates the file): open it directly, then cache what was opened.
        NV_RESULT rc = FileStreamCacheOpenFile(handle, path, flags, hint);
        if (rc != NV_SUCCESS) return rc;
        if (FileStreamCacheKey(key, path, flags) != NV_SUCCESS) return NV_SUCCESS;
        FileStreamCacheEntry* entry = Store().take(key);
        if (!entry) return NV_SUCCESS;
        if (NV_FileIsValid(&entry->file)) FileStreamCacheClose(&entry->file);
        entry->file = *handle;
        *handle = nullptr;
        rc = NV_FileDuplicate(&entry->file, handle);
        Store().give(entry);
        return rc;
    }
    FileStreamCacheEntry* entry = Store().take(key);
    if (!entry) return FileStreamCacheOpenFile(handle, path, flags, hint);  // no room: uncached
    return DuplicateCached(entry, handle, path, flags, hint);
}

NV_RESULT FileStreamCacheClose(NV_FILE** handle)
{
    if (!handle || !NV_FileIsValid(handle)) return NV_EINVAL;
    if (HandOver(*handle, kFileStreamCacheClose) == NV_SUCCESS) {
        *handle = nullptr;
        return NV_SUCCESS;
    }
    return NV_FileClose(handle);
}

NV_RESULT FileStreamCacheFlush(NV_FILE** handle)
{
    if (!handle || !NV_FileIsValid(handle)) return NV_EINVAL;
    NV_FILE* copy = nullptr;
    if (g_state.load() == kRunning && NV_FileDuplicate(handle, &copy) == NV_SUCCESS) {
        if (HandOver(copy, kFileStreamCacheFlush) == NV_SUCCESS) return NV_SUCCESS;
        NV_FileClose(&copy);
    }
    return NV_FileFlush(handle);
}

int32_t FileStreamCachePendingForTest()
{
    return g_queue ? BoundedQueueCount(g_queue) : 0;
}
