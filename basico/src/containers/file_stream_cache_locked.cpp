// file_stream_cache_locked.cpp - the layout-L0502 store of the shared open-file cache: its
// entries live in one NV_LOCKED_MAP, each held by one caller at a time (see file_stream_cache.h).
#include <cstring>

#include "file_stream_cache.h"
#include "nv_locked_map.h"

namespace {

// Fits the locked map to the function table that FileStreamCacheLockedStore hands out.
// LockedCreate sets up the one global map that taking, dropping and expiring work on, so it has to
// come first. An entry got from LockedTake goes back through either LockedGive or LockedDrop, not
// both.
NV_LOCKED_MAP* g_entries = nullptr;

NV_RESULT LockedCreate(int32_t limit)
{
    NV_RESULT rc = NV_LockedMapCreate(&g_entries, int32_t(sizeof(FileStreamCacheEntry)), FileStreamCacheEntryFree);
    if (rc != NV_SUCCESS) return rc;
    rc = NV_LockedMapSetLimits(g_entries, limit);
    // A map whose limit could not be set is not kept; destroying it also nulls g_entries.
    if (rc != NV_SUCCESS) NV_LockedMapDestroy(&g_entries);
    return rc;
}

NV_RESULT LockedDestroy()
{
    return NV_LockedMapDestroy(&g_entries);
}

FileStreamCacheEntry* LockedTake(const char* key)
{
    return static_cast<FileStreamCacheEntry*>(NV_LockedMapFindOrAdd(g_entries, key));
}

void LockedGive(FileStreamCacheEntry* entry)
{
    NV_LockedMapRelease(entry);
}

void LockedDrop(FileStreamCacheEntry* entry)
{
    // The delete gets its own copy of the key, so its argument does not depend on the entry being
    // removed.
    char key[kFileStreamCacheKeySize];
    std::memcpy(key, entry->key, sizeof key);
    NV_LockedMapDelete(g_entries, key);
    NV_LockedMapRelease(entry);
}

void LockedExpire(int32_t seconds)
{
    NV_LockedMapExpire(g_entries, seconds);
}

const FileStreamCacheStore kLockedStore = {"locked map", LockedCreate, LockedDestroy, LockedTake,
                                           LockedGive, LockedDrop, LockedExpire, 1};

}  // namespace

const FileStreamCacheStore* FileStreamCacheLockedStore()
{
    return &kLockedStore;
}
