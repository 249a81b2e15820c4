// file_stream_cache.cpp - duplicates of cached files for the caller; closes and flushes handed to
// the cache's request thread (see the header).
#include "file_stream_cache.h"

#include "file_handle_cache.h"

NV_RESULT FileStreamCacheStart(int32_t limit)
{
    if (limit < 0) return NV_EINVAL;
    FileCacheOptions options = {limit > 0 ? limit : kFileStreamCacheDefaultLimit, kFileStreamCacheRequests};
    return FileCacheStartEx(&options);
}

NV_RESULT FileStreamCacheStop()
{
    return FileCacheStop();
}

NV_RESULT FileStreamCacheOpenFile(NV_FILE** handle, const char* path, uint32_t flags, uint32_t hint)
{
    return FileCacheOpenFile(handle, path, flags, hint);
}

NV_RESULT FileStreamCacheOpen(NV_FILE** handle, const char* path, uint32_t flags, uint32_t hint)
{
    if (!handle) return NV_EINVAL;
    *handle = nullptr;
    if (!path || !*path) return NV_EINVAL;
    FileCacheItem* item = nullptr;
    if (FileCacheIsStarted() &&
        FileCacheOpen(&item, path, flags, hint, kFileStreamCacheIdleMs) == NV_SUCCESS) {
        NV_RESULT rc = NV_FileDuplicate(&item->file, handle);
        FileCacheRelease(&item);
        if (rc == NV_SUCCESS) return NV_SUCCESS;
    }
    // Not started, full of files in use, no memory, a path too long for a key, or an open that
    // failed (tried once more here, so its error is the caller's).
    return FileCacheOpenFile(handle, path, flags, hint);
}

NV_RESULT FileStreamCacheClose(NV_FILE** handle)
{
    if (!handle || !NV_FileIsValid(handle)) return NV_EINVAL;
    if (FileCacheHandOver(*handle, kFileCacheCloseFile) == NV_SUCCESS) {
        *handle = nullptr;
        return NV_SUCCESS;
    }
    return NV_FileClose(handle);
}

NV_RESULT FileStreamCacheFlush(NV_FILE** handle)
{
    if (!handle || !NV_FileIsValid(handle)) return NV_EINVAL;
    if (FileCacheHandOver(*handle, kFileCacheFlushFile) == NV_SUCCESS) return NV_SUCCESS;
    return NV_FileFlush(handle);
}
