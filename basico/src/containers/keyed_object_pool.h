// keyed_object_pool.h - named objects handed out for exclusive use by one thread at a time.
//
// A pool holds items of one fixed size, each found by a text key kept at the start of its own
// data (zero-terminated, so a key of n characters needs an item size of at least n + 1). Getting
// an item that is missing creates it zero-filled with the key copied in. While a thread uses an
// item, other threads that ask for it wait; the thread that already uses it gets it again (a use
// count). Releasing the last use wakes the waiters. Removing an item in use only marks it: it is
// destroyed (its destructor called with its data) when the last user releases it and nobody
// waits for it.
//
// Limits: with a maximum count (0 = unlimited) a new item that would go beyond it is refused,
// unless the policy says otherwise: kPoolEvictWhenFull destroys first every item that nobody uses
// or waits for (items in use are never taken from their users); kPoolWaitForRoom waits until
// the count drops below the maximum. Both may be set (evict, then wait if still full).
//
// Results and failure codes: 0; 2 no such key; 22 bad arguments or a key that does not fit into
// an item; 12 no memory; 28 the pool is full and may neither evict nor wait.
//
// Thread-safety: every operation may be called from any thread. The pool's mutex is held while
// an item is created or destroyed, so a destructor must not call back into its pool. A thread
// never waits for an item while holding another lock of this pool. Destroying the pool destroys
// every item, also items in use: no thread may still use the pool then.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_result.h"

struct KeyedObjectPool;

// Called with an item's data when the item is destroyed.
typedef void (*PoolDestructor)(void* data);

enum : uint32_t {
    kPoolWaitForRoom = 0x1,
    kPoolEvictWhenFull = 0x2,
};

NV_RESULT PoolCreate(KeyedObjectPool** out, size_t itemSize, PoolDestructor destructor);
// Destroys every item (calling the destructor), the pool, and nulls the handle.
NV_RESULT PoolDestroy(KeyedObjectPool** pool);
NV_RESULT PoolSetLimits(KeyedObjectPool* pool, int32_t maxCount, uint32_t policy);

// The item's data for exclusive use, created when missing; null when the key does not fit, no
// memory, or the pool is full (PoolGetEx gives the reason in *why).
void* PoolGet(KeyedObjectPool* pool, const char* key);
void* PoolGetEx(KeyedObjectPool* pool, const char* key, NV_RESULT* why);
// The same without creation: null when missing.
void* PoolFind(KeyedObjectPool* pool, const char* key);
// Ends one use of an item got from PoolGet or PoolFind. 22 for null or an item not in use.
NV_RESULT PoolRelease(void* data);
// Destroys the item now, or marks it when it is in use or waited for; 2 when missing.
NV_RESULT PoolRemove(KeyedObjectPool* pool, const char* key);

// Items held now (for tests and statistics).
int32_t PoolCount(KeyedObjectPool* pool);
