// nv_map.cpp - the keyed map over the radix tree (see the header).
//
// A block is the caller's valueSize bytes followed by the 8-byte last-use time (copied with
// memcpy: the caller's size need not be a multiple of 8). The tree's user data is the value size,
// so the key extractor never reads past the caller's bytes.
#include "nv_map.h"

#include <cstring>
#include <ctime>

#include "nv_memory.h"
#include "nv_radix_tree.h"
#include "nv_syscall.h"

namespace {

void KeyOfValue(NV_RADIX_KEY* key, const void* item, void* userData)
{
    const size_t size = static_cast<size_t>(reinterpret_cast<uintptr_t>(userData));
    key->data = item;
    key->length = strnlen(static_cast<const char*>(item), size);
}

int64_t NowSeconds()
{
    struct timespec ts;
    if (nv_sys.clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec);
}

unsigned char* TimeOf(const NV_MAP* map, const void* value)
{
    return const_cast<unsigned char*>(static_cast<const unsigned char*>(value)) + map->valueSize;
}

void SetTime(const NV_MAP* map, void* value, int64_t seconds)
{
    std::memcpy(TimeOf(map, value), &seconds, sizeof seconds);
}

int64_t GetTime(const NV_MAP* map, const void* value)
{
    int64_t seconds = 0;
    std::memcpy(&seconds, TimeOf(map, value), sizeof seconds);
    return seconds;
}

bool Usable(const NV_MAP* map)
{
    return map && map->tree && map->valueSize > 0;
}

// The key's length when it fits into a block with its terminator, else -1.
ptrdiff_t FittingLength(const NV_MAP* map, const char* key)
{
    if (!key) return -1;
    const size_t n = strnlen(key, static_cast<size_t>(map->valueSize));
    return n < static_cast<size_t>(map->valueSize) ? static_cast<ptrdiff_t>(n) : -1;
}

void FreeValue(NV_MAP* map, void* value)
{
    if (map->freeValue) map->freeValue(value);
    NV_MemFree(value);
}

struct WalkContext {
    NV_MAP* map;
    NV_MAP_WALK_FN fn;
    void* userData;
    int64_t now;  // expiry and clear: the time read once before the walk
    int32_t seconds;
};

int VisitValue(void* item, void* user, void*)
{
    auto* c = static_cast<WalkContext*>(user);
    NV_MapTouch(c->map, item);
    return c->fn(c->map, c->userData, c->map->walkArgument, item);
}

// Removes the value the walk stands on (the tree allows exactly that during a walk).
void DeleteValue(NV_MAP* map, void* item)
{
    NV_RADIX_KEY k;
    KeyOfValue(&k, item, reinterpret_cast<void*>(static_cast<uintptr_t>(map->valueSize)));
    void* removed = nullptr;
    if (NV_RadixRemove(&map->tree, k.data, k.length, &removed) != NV_SUCCESS) return;
    --map->count;
    FreeValue(map, removed);
}

int ExpireValue(void* item, void* user, void*)
{
    auto* c = static_cast<WalkContext*>(user);
    if (GetTime(c->map, item) + c->seconds <= c->now) DeleteValue(c->map, item);
    return 0;
}

int ClearValue(void* item, void* user, void*)
{
    DeleteValue(static_cast<WalkContext*>(user)->map, item);
    return 0;
}

}  // namespace

NV_RESULT NV_MapInit(NV_MAP* map, int32_t valueSize, NV_MAP_FREE_FN freeValue)
{
    if (!map) return NV_EINVAL;
    std::memset(map, 0, sizeof *map);
    if (valueSize < 1) return NV_EINVAL;
    NV_RESULT rc = NV_RadixCreate(&map->tree, KeyOfValue,
                                  reinterpret_cast<void*>(static_cast<uintptr_t>(valueSize)));
    if (rc != NV_SUCCESS) {
        std::memset(map, 0, sizeof *map);
        return rc;
    }
    map->valueSize = valueSize;
    map->freeValue = freeValue;
    return NV_SUCCESS;
}

NV_RESULT NV_MapSetLimits(NV_MAP* map, int32_t limit, int32_t walkArgument)
{
    if (!map) return NV_EINVAL;
    map->limit = limit > 0 ? limit : 0;
    map->walkArgument = walkArgument;
    return NV_SUCCESS;
}

void* NV_MapFind(NV_MAP* map, const char* key)
{
    if (!Usable(map)) return nullptr;
    const ptrdiff_t n = FittingLength(map, key);
    if (n < 0) return nullptr;
    void* value = NV_RadixFind(&map->tree, key, static_cast<size_t>(n), nullptr);
    NV_MapTouch(map, value);
    return value;
}

void* NV_MapFindOrAdd(NV_MAP* map, const char* key)
{
    if (!Usable(map)) return nullptr;
    const ptrdiff_t n = FittingLength(map, key);
    if (n < 0) return nullptr;
    void* value = NV_RadixFind(&map->tree, key, static_cast<size_t>(n), nullptr);
    if (value) {
        NV_MapTouch(map, value);
        return value;
    }
    if (map->limit > 0 && map->count >= map->limit) return nullptr;
    value = NV_MemMallocZero(static_cast<size_t>(map->valueSize) + sizeof(int64_t));
    if (!value) return nullptr;
    std::memcpy(value, key, static_cast<size_t>(n));
    if (NV_RadixInsert(&map->tree, value) != NV_SUCCESS) {
        NV_MemFree(value);
        return nullptr;
    }
    ++map->count;
    NV_MapTouch(map, value);
    return value;
}

NV_RESULT NV_MapDelete(NV_MAP* map, const char* key)
{
    if (!Usable(map) || !key) return NV_EINVAL;
    const ptrdiff_t n = FittingLength(map, key);
    if (n < 0) return NV_ENOENT;
    void* removed = nullptr;
    NV_RESULT rc = NV_RadixRemove(&map->tree, key, static_cast<size_t>(n), &removed);
    if (rc != NV_SUCCESS) return rc;
    --map->count;
    FreeValue(map, removed);
    return NV_SUCCESS;
}

int NV_MapWalk(NV_MAP* map, const char* prefix, NV_MAP_WALK_FN fn, int ascending, void* userData)
{
    if (!Usable(map) || !fn) return NV_EINVAL;
    WalkContext c = {map, fn, userData, 0, 0};
    return NV_RadixWalk(&map->tree, prefix, prefix ? std::strlen(prefix) : 0,
                        ascending ? 0u : static_cast<unsigned>(NV_RADIX_WALK_DESCENDING), VisitValue, &c);
}

NV_RESULT NV_MapExpire(NV_MAP* map, int32_t seconds)
{
    if (!Usable(map)) return NV_EINVAL;
    WalkContext c = {map, nullptr, nullptr, NowSeconds(), seconds};
    return NV_RadixWalk(&map->tree, nullptr, 0, 0, ExpireValue, &c);
}

NV_RESULT NV_MapClear(NV_MAP* map)
{
    if (!map) return NV_EINVAL;
    if (!map->tree) return NV_SUCCESS;
    // Every value goes, whatever its last use says: a value stamped "in the future" (the clock
    // was set back) must not stay allocated, nor keep its resources, once the tree is gone.
    WalkContext c = {map, nullptr, nullptr, 0, 0};
    NV_RESULT rc = NV_RadixWalk(&map->tree, nullptr, 0, 0, ClearValue, &c);
    if (rc != NV_SUCCESS) return rc;  // the walk could not run: keep the tree and its values
    NV_RadixDestroy(&map->tree);
    map->count = 0;
    return NV_SUCCESS;
}

int NV_MapIsEmpty(const NV_MAP* map)
{
    return !map || !map->tree || map->count == 0 ? 1 : 0;
}

void NV_MapTouch(NV_MAP* map, void* value)
{
    if (!map || !value || map->valueSize <= 0) return;
    SetTime(map, value, NowSeconds());
}

int64_t NV_MapLastUse(const NV_MAP* map, const void* value)
{
    if (!map || !value || map->valueSize <= 0) return 0;
    return GetTime(map, value);
}
