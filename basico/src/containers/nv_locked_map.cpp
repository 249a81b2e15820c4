// nv_locked_map.cpp - the locked map over the keyed object pool (see the header).
#include "nv_locked_map.h"

#include "keyed_object_pool.h"
#include "nv_memory.h"

namespace {

// Wraps a keyed object pool in a map handle and forwards the map's operations to it. Creation
// builds the pool without a limit, and NV_LockedMapSetLimits may set one later; both pass the same
// policy, because PoolSetLimits replaces limit and policy together. A release needs only the value
// pointer, since the pool finds its own header from it.
constexpr uint32_t kLockedMapPolicy = kPoolNoReentry | kPoolDetachOnRemove;

}  // namespace

NV_RESULT NV_LockedMapCreate(NV_LOCKED_MAP** map, int32_t valueSize, NV_LOCKED_MAP_FREE freeValue)
{
    if (!map) return NV_EINVAL;
    *map = nullptr;
    if (valueSize <= 0) return NV_EINVAL;
    auto* m = static_cast<NV_LOCKED_MAP*>(NV_MemMallocZero(sizeof(NV_LOCKED_MAP)));
    if (!m) return NV_ENOMEM;
    NV_RESULT rc = PoolCreate(&m->pool, size_t(valueSize), freeValue);
    if (rc == NV_SUCCESS) rc = PoolSetLimits(m->pool, 0, kLockedMapPolicy);
    if (rc != NV_SUCCESS) {
        // This also covers a failed PoolCreate, which leaves the pool pointer null; PoolDestroy
        // accepts that.
        PoolDestroy(&m->pool);
        NV_MemFree(m);
        return rc;
    }
    m->valueSize = valueSize;
    *map = m;
    return NV_SUCCESS;
}

NV_RESULT NV_LockedMapSetLimits(NV_LOCKED_MAP* map, int32_t limit)
{
    if (!map || limit < 0) return NV_EINVAL;
    const NV_RESULT rc = PoolSetLimits(map->pool, limit, kLockedMapPolicy);
    // Stored only once the pool has accepted the limit, so the two agree.
    if (rc == NV_SUCCESS) map->limit = limit;
    return rc;
}

void* NV_LockedMapFindOrAdd(NV_LOCKED_MAP* map, const char* key)
{
    return map ? PoolGet(map->pool, key) : nullptr;
}

NV_RESULT NV_LockedMapRelease(void* value)
{
    return PoolRelease(value);
}

NV_RESULT NV_LockedMapDelete(NV_LOCKED_MAP* map, const char* key)
{
    if (!map) return NV_EINVAL;
    return PoolRemove(map->pool, key);
}

int32_t NV_LockedMapExpire(NV_LOCKED_MAP* map, int64_t seconds)
{
    return map ? PoolExpire(map->pool, seconds) : 0;
}

NV_RESULT NV_LockedMapDestroy(NV_LOCKED_MAP** map)
{
    if (!map) return NV_EINVAL;
    NV_LOCKED_MAP* m = *map;
    if (!m) return NV_SUCCESS;
    *map = nullptr;
    const NV_RESULT rc = PoolDestroy(&m->pool);
    NV_MemFree(m);
    return rc;
}

int32_t NV_LockedMapCount(NV_LOCKED_MAP* map)
{
    return map ? PoolCount(map->pool) : 0;
}
