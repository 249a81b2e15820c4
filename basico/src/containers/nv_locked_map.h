// nv_locked_map.h - the layout-L0502 module's keyed store of fixed-size values, each taken for
// exclusive use: the store of its shared open-file cache (file_stream_cache.h).
//
// A value starts with its key (a NUL-terminated text; a key of n characters needs a value size
// of at least n + 1: a key of exactly value size characters is refused, never cut). Taking a key
// that is missing adds it zero-filled; taking a key another caller holds waits until that caller
// gives it back. A caller holds one value at a time per key: taking it again before the release
// waits for itself (there is no re-entry). Every take stamps the value's last-use time.
//
// Deleting a key (by delete, expiry or destroy) takes it out of the map at once: a caller still
// holding the value keeps it until its release, which frees it (the free function runs then);
// callers waiting for the key look it up again and never get the deleted value. With a limit
// set, a missing key is refused (null) while the map holds that many keys.
//
// Built over the keyed object pool (keyed_object_pool.h) with its stricter policies.
//
// Results: 0; 2 key absent; 12 no memory; 22 bad arguments; the mutex's error.
// Thread-safety: every operation from any thread. The free function runs with the map's lock
// held and must not call back into the map. No thread may use the map once destroy has begun.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_result.h"

struct KeyedObjectPool;

struct NV_LOCKED_MAP {
    KeyedObjectPool* pool;
    int32_t valueSize;
    int32_t limit;  // 0: no limit
};

typedef void (*NV_LOCKED_MAP_FREE)(void* value);

NV_RESULT NV_LockedMapCreate(NV_LOCKED_MAP** map, int32_t valueSize, NV_LOCKED_MAP_FREE freeValue);
NV_RESULT NV_LockedMapSetLimits(NV_LOCKED_MAP* map, int32_t limit);
// The key's value for exclusive use (added when missing); null when the key does not fit, the
// map is full, memory is short or the lock fails.
void* NV_LockedMapFindOrAdd(NV_LOCKED_MAP* map, const char* key);
// Gives the value back; 22 for null or a value not taken.
NV_RESULT NV_LockedMapRelease(void* value);
// 0, or 2 when the key is absent.
NV_RESULT NV_LockedMapDelete(NV_LOCKED_MAP* map, const char* key);
// Deletes every key whose last-use time plus seconds is not later than now; the number deleted.
int32_t NV_LockedMapExpire(NV_LOCKED_MAP* map, int64_t seconds);
// Deletes every key, frees the map and clears the handle.
NV_RESULT NV_LockedMapDestroy(NV_LOCKED_MAP** map);
// Keys in the map now.
int32_t NV_LockedMapCount(NV_LOCKED_MAP* map);
