// keyed_object_pool.cpp - the pool: a crit-bit tree of items under one mutex, one condition
// variable for everyone who waits (for an item or for room).
#include "keyed_object_pool.h"

#include <cstring>

#include "nv_memory.h"
#include "nv_radix_tree.h"
#include "nv_sync.h"
#include "nv_thread_local.h"
#include "nv_time.h"

// Hands out keyed items that one thread at a time may use, creating them on demand. Acquire looks
// the key up in the tree, then takes, creates or waits, and returns a pointer just past the item's
// header; PoolRelease steps back from that pointer to the header and through it to the pool. The
// mutex guards the tree, the counts and the headers, but not the data, which belongs to the thread
// using the item. An item leaves the tree through DestroyItem, at once or, when PoolRemove could
// only mark it, after its last use.
struct KeyedObjectPool {
    NV_RADIX_TREE* tree;
    NV_MUTEX_OBJ mutex;
    NV_COND_OBJ cond;        // broadcast whenever an item is released or destroyed
    size_t itemSize;
    int32_t count;
    int32_t maxCount;        // 0 = unlimited
    int32_t poolWaiters;     // threads waiting for room
    uint32_t policy;
    PoolDestructor destructor;
};

namespace {

// Each item: this header, then itemSize bytes of data (the key at their start).
struct PoolItem {
    int64_t releaseTime;     // monotonic milliseconds of the last release
    int32_t useCount;
    // Set by PoolRemove and never cleared: a waiter may still get the item, but it goes at the
    // first final release that finds no waiter.
    int32_t removePending;
    int32_t waiters;         // threads waiting for this item
    uint32_t owner;          // thread id of the user while useCount > 0
    KeyedObjectPool* pool;
};

// The header size rounded up to a multiple of 16, so the data keeps the block's alignment: 32
// bytes stay 32, while 40 would become (40 + 15) / 16 * 16 = 48.
constexpr size_t kDataOffset = (sizeof(PoolItem) + 15) / 16 * 16;

unsigned char* DataOf(PoolItem* item)
{
    return reinterpret_cast<unsigned char*>(item) + kDataOffset;
}

PoolItem* ItemOf(void* data)
{
    return reinterpret_cast<PoolItem*>(static_cast<unsigned char*>(data) - kDataOffset);
}

// The tree reads keys straight out of the items, so users must leave the key at the start of the
// data unchanged while the item is in the pool.
void ItemKey(NV_RADIX_KEY* key, const void* item, void* userData)
{
    auto* pool = static_cast<KeyedObjectPool*>(userData);
    const auto* data = reinterpret_cast<const char*>(item) + kDataOffset;
    key->data = data;
    key->length = strnlen(data, pool->itemSize);
}

int64_t NowMs()
{
    NV_CLOCK c;
    if (NV_ClockNow(&c) != NV_SUCCESS) return 0;
    return static_cast<int64_t>(c.nanoseconds / 1000000u);
}

// Waiters count as use because Acquire still touches the item after its wait; freeing it earlier
// would leave them a dangling pointer.
bool InUse(const PoolItem* item)
{
    return item->useCount > 0 || item->waiters > 0;
}

// Takes the item out of the tree and frees it; the caller holds the mutex.
void DestroyItem(KeyedObjectPool* pool, PoolItem* item)
{
    const char* key = reinterpret_cast<const char*>(DataOf(item));
    // Removal comes before the destructor because it needs the key, which is part of the data the
    // destructor receives.
    NV_RadixRemove(&pool->tree, key, strnlen(key, pool->itemSize), nullptr);
    pool->count--;
    if (pool->destructor) pool->destructor(DataOf(item));
    NV_MemFree(item);
    NV_CondObjBroadcast(&pool->cond);
}

int FirstUnused(void* item, void* userData, void*)
{
    auto* it = static_cast<PoolItem*>(item);
    if (InUse(it)) return 0;
    *static_cast<PoolItem**>(userData) = it;
    return 1;
}

int FirstAny(void* item, void* userData, void*)
{
    *static_cast<PoolItem**>(userData) = static_cast<PoolItem*>(item);
    return 1;
}

// Destroys every item that nobody uses or waits for.
void EvictUnused(KeyedObjectPool* pool)
{
    // The walk starts again after each destroyed item, because removing one changes the tree being
    // walked.
    for (;;) {
        PoolItem* victim = nullptr;
        NV_RadixWalk(&pool->tree, nullptr, 0, 0, FirstUnused, &victim);
        if (!victim) return;
        DestroyItem(pool, victim);
    }
}

// Each pass of the loop begins with a new lookup: a wait gives up the mutex, and by the time it
// returns another thread may have taken the item or added the key.
void* Acquire(KeyedObjectPool* pool, const char* key, bool create, NV_RESULT* why)
{
    NV_RESULT dummy;
    if (!why) why = &dummy;
    if (!pool || !key) {
        *why = NV_EINVAL;
        return nullptr;
    }
    const size_t length = strlen(key);
    // The terminator must fit too: an item size of 16 takes keys of up to 15 characters.
    if (length + 1 > pool->itemSize) {
        *why = NV_EINVAL;
        return nullptr;
    }
    const uint32_t me = NV_ThreadGetId(nullptr);
    NV_RESULT rc = NV_MutexObjLock(&pool->mutex);
    if (rc != NV_SUCCESS) {
        *why = rc;
        return nullptr;
    }
    void* result = nullptr;
    for (;;) {
        auto* item = static_cast<PoolItem*>(NV_RadixFind(&pool->tree, key, length, nullptr));
        if (item) {
            // A thread may nest its uses: after two gets the count is 2, and the item stays its
            // own until the second release.
            if (item->useCount == 0 || item->owner == me) {
                item->useCount++;
                item->owner = me;
                result = DataOf(item);
                rc = NV_SUCCESS;
                break;
            }
            item->waiters++;
            rc = NV_CondObjWait(&pool->cond, &pool->mutex, -1);
            item->waiters--;  // the item stays while it has waiters
            if (rc != NV_SUCCESS) {
                // PoolRelease leaves a marked item alone while somebody waits, so the last waiter
                // to give up must destroy it here.
                if (item->useCount == 0 && item->waiters == 0 && item->removePending) DestroyItem(pool, item);
                break;
            }
            continue;
        }
        if (!create) {
            rc = NV_ENOENT;
            break;
        }
        if (pool->maxCount > 0 && pool->count >= pool->maxCount) {
            // With a limit of 4, 4 items held and 2 of them unused, eviction leaves 2 and the new
            // item makes 3. With all 4 in use the count stays 4 and the next check decides.
            if (pool->policy & kPoolEvictWhenFull) EvictUnused(pool);
            if (pool->count >= pool->maxCount) {
                if (!(pool->policy & kPoolWaitForRoom)) {
                    rc = NV_ENOSPC;
                    break;
                }
                pool->poolWaiters++;
                rc = NV_CondObjWait(&pool->cond, &pool->mutex, -1);
                pool->poolWaiters--;
                if (rc != NV_SUCCESS) break;
                continue;  // the key may have appeared meanwhile
            }
        }
        auto* fresh = static_cast<PoolItem*>(NV_MemMallocZero(kDataOffset + pool->itemSize));
        if (!fresh) {
            rc = NV_ENOMEM;
            break;
        }
        fresh->pool = pool;
        // The key must be in place before the insert, because the tree gets it through ItemKey.
        std::memcpy(DataOf(fresh), key, length + 1);
        rc = NV_RadixInsert(&pool->tree, fresh);
        if (rc != NV_SUCCESS) {
            NV_MemFree(fresh);
            break;
        }
        pool->count++;
        fresh->useCount = 1;
        fresh->owner = me;
        result = DataOf(fresh);
        break;
    }
    NV_MutexObjUnlock(&pool->mutex);
    *why = rc;
    return result;
}

}  // namespace

NV_RESULT PoolCreate(KeyedObjectPool** out, size_t itemSize, PoolDestructor destructor)
{
    if (!out) return NV_EINVAL;
    *out = nullptr;
    if (itemSize == 0 || itemSize > 0x7FFFFFFF) return NV_EINVAL;
    auto* pool = static_cast<KeyedObjectPool*>(NV_MemMallocZero(sizeof(KeyedObjectPool)));
    if (!pool) return NV_ENOMEM;
    pool->itemSize = itemSize;
    pool->destructor = destructor;
    NV_RESULT rc = NV_RadixCreate(&pool->tree, ItemKey, pool);
    if (rc == NV_SUCCESS) rc = NV_MutexObjInit(&pool->mutex, 0);
    if (rc == NV_SUCCESS) {
        rc = NV_CondObjInit(&pool->cond, 0);
        if (rc != NV_SUCCESS) NV_MutexObjCleanup(&pool->mutex);
    }
    if (rc != NV_SUCCESS) {
        if (pool->tree) NV_RadixDestroy(&pool->tree);
        NV_MemFree(pool);
        return rc;
    }
    *out = pool;
    return NV_SUCCESS;
}

NV_RESULT PoolDestroy(KeyedObjectPool** handle)
{
    if (!handle) return NV_EINVAL;
    KeyedObjectPool* pool = *handle;
    if (!pool) return NV_SUCCESS;
    *handle = nullptr;
    NV_MutexObjLock(&pool->mutex);
    for (;;) {
        PoolItem* item = nullptr;
        NV_RadixWalk(&pool->tree, nullptr, 0, 0, FirstAny, &item);
        if (!item) break;
        DestroyItem(pool, item);
    }
    NV_MutexObjUnlock(&pool->mutex);
    NV_RadixDestroy(&pool->tree);
    NV_CondObjCleanup(&pool->cond);
    NV_MutexObjCleanup(&pool->mutex);
    NV_MemFree(pool);
    return NV_SUCCESS;
}

// Lowering the limit below the current count destroys nothing by itself; it counts when Acquire
// next has to create an item.
NV_RESULT PoolSetLimits(KeyedObjectPool* pool, int32_t maxCount, uint32_t policy)
{
    if (!pool || maxCount < 0) return NV_EINVAL;
    NV_RESULT rc = NV_MutexObjLock(&pool->mutex);
    if (rc != NV_SUCCESS) return rc;
    pool->maxCount = maxCount;
    pool->policy = policy & (kPoolWaitForRoom | kPoolEvictWhenFull);
    NV_CondObjBroadcast(&pool->cond);  // a raised limit may let waiters in
    NV_MutexObjUnlock(&pool->mutex);
    return NV_SUCCESS;
}

void* PoolGet(KeyedObjectPool* pool, const char* key)
{
    return Acquire(pool, key, true, nullptr);
}

void* PoolGetEx(KeyedObjectPool* pool, const char* key, NV_RESULT* why)
{
    return Acquire(pool, key, true, why);
}

void* PoolFind(KeyedObjectPool* pool, const char* key)
{
    return Acquire(pool, key, false, nullptr);
}

NV_RESULT PoolRelease(void* data)
{
    if (!data) return NV_EINVAL;
    // The header lies at a fixed distance before the data, so data must be the exact pointer that
    // was handed out.
    PoolItem* item = ItemOf(data);
    KeyedObjectPool* pool = item->pool;
    NV_RESULT rc = NV_MutexObjLock(&pool->mutex);
    if (rc != NV_SUCCESS) return rc;
    if (item->useCount <= 0) {
        NV_MutexObjUnlock(&pool->mutex);
        return NV_EINVAL;
    }
    if (--item->useCount == 0) {
        item->owner = 0;
        item->releaseTime = NowMs();
        // The broadcast also reaches threads waiting for other keys; they look again and go back
        // to waiting. Waiters are tested before the mark, so a marked item is handed on first and
        // destroyed later.
        if (item->waiters > 0) NV_CondObjBroadcast(&pool->cond);
        else if (item->removePending) DestroyItem(pool, item);
    }
    NV_MutexObjUnlock(&pool->mutex);
    return NV_SUCCESS;
}

NV_RESULT PoolRemove(KeyedObjectPool* pool, const char* key)
{
    if (!pool || !key) return NV_EINVAL;
    NV_RESULT rc = NV_MutexObjLock(&pool->mutex);
    if (rc != NV_SUCCESS) return rc;
    auto* item = static_cast<PoolItem*>(NV_RadixFind(&pool->tree, key, strlen(key), nullptr));
    if (!item) rc = NV_ENOENT;
    else if (InUse(item)) item->removePending = 1;
    else DestroyItem(pool, item);
    NV_MutexObjUnlock(&pool->mutex);
    return rc;
}

int32_t PoolCount(KeyedObjectPool* pool)
{
    if (!pool) return 0;
    NV_MutexObjLock(&pool->mutex);
    int32_t n = pool->count;
    NV_MutexObjUnlock(&pool->mutex);
    return n;
}
