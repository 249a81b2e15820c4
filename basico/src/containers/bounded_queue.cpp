// bounded_queue.cpp - the bounded FIFO: one block holding the header, its lock and condition
// variables, and the ring of slots.
#include "bounded_queue.h"

#include <cstddef>
#include <cstring>

#include "nv_memory.h"
#include "nv_sync.h"
#include "nv_thread_local.h"

// Keeps the header, the lock and at first the slots in one block, with items stored as a ring
// described by head and count. Put writes behind the newest item and get takes at head; each loops
// under the mutex until it succeeds, the queue closes or its time runs out. The waiting counters
// change under that same mutex, so a thread making room, adding an item or closing knows whether a
// wake-up is needed. Resize replaces the ring alone, and destroy requires that no thread still
// uses the queue.
struct BoundedQueue {
    int32_t itemSize;
    int32_t capacity;
    int32_t wipe;
    NV_MUTEX_OBJ mutex;      // guards everything below and the slots
    int32_t writersWaiting;
    int32_t readersWaiting;
    int32_t closed;          // set by close, never cleared
    NV_COND_OBJ notFull;     // writers wait here
    NV_COND_OBJ notEmpty;    // readers wait here
    int32_t head;            // slot of the oldest item
    int32_t count;           // items held
    unsigned char* slots;    // capacity x itemSize bytes: item i (from the oldest) is in slot
                             // (head + i) mod capacity; the ring after this header until a resize
    int32_t ownSlots;        // 1 when the ring is a block of its own (after a resize)
};

namespace {

// Pause between two looks at the item count while a close is draining.
constexpr uint32_t kDrainPollMs = 50;

// The slots start at the first suitably aligned offset after the header.
constexpr size_t kSlotsOffset =
    (sizeof(BoundedQueue) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

// Takes a slot index already reduced modulo capacity; widening to size_t before multiplying keeps
// the byte offset out of 32-bit arithmetic.
unsigned char* Slot(BoundedQueue* q, int32_t index)
{
    return q->slots + static_cast<size_t>(index) * static_cast<size_t>(q->itemSize);
}

}  // namespace

NV_RESULT BoundedQueueCreate(BoundedQueue** out, int32_t itemSize, int32_t capacity, int32_t flags)
{
    if (!out) return NV_EINVAL;
    *out = nullptr;
    if (itemSize <= 0 || capacity <= 0) return NV_EINVAL;
    size_t bytes = kSlotsOffset + static_cast<size_t>(itemSize) * static_cast<size_t>(capacity);
    // Zeroed memory gives an open, empty queue: closed, head, count, both waiting counters and
    // ownSlots all start at 0.
    auto* q = static_cast<BoundedQueue*>(NV_MemMallocZero(bytes));
    if (!q) return NV_ENOMEM;
    q->itemSize = itemSize;
    q->capacity = capacity;
    q->wipe = (flags & kBoundedQueueWipe) ? 1 : 0;
    q->slots = reinterpret_cast<unsigned char*>(q) + kSlotsOffset;
    NV_RESULT rc = NV_MutexObjInit(&q->mutex, 0);
    // From here each failure undoes just the steps that succeeded, in reverse order, and *out
    // stays null.
    if (rc != NV_SUCCESS) {
        NV_MemFree(q);
        return rc;
    }
    rc = NV_CondObjInit(&q->notFull, 0);
    if (rc != NV_SUCCESS) {
        NV_MutexObjCleanup(&q->mutex);
        NV_MemFree(q);
        return rc;
    }
    rc = NV_CondObjInit(&q->notEmpty, 0);
    if (rc != NV_SUCCESS) {
        NV_CondObjCleanup(&q->notFull);
        NV_MutexObjCleanup(&q->mutex);
        NV_MemFree(q);
        return rc;
    }
    *out = q;
    return NV_SUCCESS;
}

NV_RESULT BoundedQueuePut(BoundedQueue* q, const void* item, int32_t timeoutMs)
{
    if (!q || !item) return NV_EINVAL;
    NV_TIMEOUT deadline;
    // Set up once, before the loop, so a wake-up that finds the queue full again does not start a
    // new time-out.
    NV_TimeoutInit(&deadline, timeoutMs);
    NV_RESULT rc = NV_MutexObjLock(&q->mutex);
    if (rc != NV_SUCCESS) return rc;
    bool timedOut = false;
    for (;;) {
        // Checked before looking for room, so a writer woken by close leaves even when a slot is
        // free.
        if (q->closed) {
            rc = NV_EINTR;
            break;
        }
        if (q->count < q->capacity) {
            // With capacity 4, head 3 and count 2, the items occupy slots 3 and 0, and the new one
            // goes to (3 + 2) % 4 = 1.
            std::memcpy(Slot(q, (q->head + q->count) % q->capacity), item, static_cast<size_t>(q->itemSize));
            q->count++;
            if (q->readersWaiting > 0) NV_CondObjSignal(&q->notEmpty);
            rc = NV_SUCCESS;
            break;
        }
        // Tested after the checks above, so a wait that timed out still gets one last look at the
        // queue.
        if (timedOut) {
            rc = NV_ENOBUFS;
            break;
        }
        q->writersWaiting++;
        // The wait gives up the mutex while asleep and holds it again on return, which keeps the
        // counter changes around it guarded.
        NV_RESULT wait = NV_CondObjTimedWait(&q->notFull, &q->mutex, &deadline);
        q->writersWaiting--;
        if (wait == NV_ETIMEDOUT) {
            timedOut = true;
        } else if (wait != NV_SUCCESS) {
            rc = wait;
            break;
        }
    }
    NV_MutexObjUnlock(&q->mutex);
    return rc;
}

NV_RESULT BoundedQueueGet(BoundedQueue* q, void* out, int32_t timeoutMs)
{
    if (!q || !out) return NV_EINVAL;
    NV_TIMEOUT deadline;
    NV_TimeoutInit(&deadline, timeoutMs);
    NV_RESULT rc = NV_MutexObjLock(&q->mutex);
    if (rc != NV_SUCCESS) return rc;
    bool timedOut = false;
    for (;;) {
        if (q->closed) {
            rc = NV_EINTR;
            break;
        }
        if (q->count > 0) {
            unsigned char* slot = Slot(q, q->head);
            std::memcpy(out, slot, static_cast<size_t>(q->itemSize));
            // Done before the slot is given up, while the mutex still keeps writers from reusing
            // it.
            if (q->wipe) std::memset(slot, 0, static_cast<size_t>(q->itemSize));
            // Wraps at the end of the ring: with capacity 4, head 3 is followed by 0.
            q->head = (q->head + 1) % q->capacity;
            q->count--;
            if (q->writersWaiting > 0) NV_CondObjSignal(&q->notFull);
            rc = NV_SUCCESS;
            break;
        }
        if (timedOut) {
            rc = NV_ENOENT;
            break;
        }
        q->readersWaiting++;
        NV_RESULT wait = NV_CondObjTimedWait(&q->notEmpty, &q->mutex, &deadline);
        q->readersWaiting--;
        if (wait == NV_ETIMEDOUT) {
            timedOut = true;
        } else if (wait != NV_SUCCESS) {
            rc = wait;
            break;
        }
    }
    NV_MutexObjUnlock(&q->mutex);
    return rc;
}

NV_RESULT BoundedQueueClose(BoundedQueue* q, int32_t drain)
{
    if (!q) return NV_EINVAL;
    NV_RESULT rc = NV_MutexObjLock(&q->mutex);
    if (rc != NV_SUCCESS) return rc;
    // The queue stays open while draining, so producers can still add items and prolong the wait.
    // Without a running consumer a non-empty queue keeps the caller here until someone else closes
    // it.
    if (drain) {
        // Another closer ends the wait too: once closed, nobody takes the remaining items.
        while (q->count > 0 && !q->closed) {
            // The mutex must be free during the sleep, or consumers could not take the items being
            // waited for.
            NV_MutexObjUnlock(&q->mutex);
            NV_Sleep(kDrainPollMs);
            rc = NV_MutexObjLock(&q->mutex);
            if (rc != NV_SUCCESS) return rc;
        }
    }
    q->closed = 1;
    rc = NV_SUCCESS;
    // Broadcast, not signal: all waiters have to see the closed flag, and one signal could leave
    // others asleep. Both conditions are woken even if the first broadcast fails, and the first
    // error is the one returned.
    if (q->readersWaiting > 0) rc = NV_CondObjBroadcast(&q->notEmpty);
    if (q->writersWaiting > 0) {
        NV_RESULT wake = NV_CondObjBroadcast(&q->notFull);
        if (rc == NV_SUCCESS) rc = wake;
    }
    NV_MutexObjUnlock(&q->mutex);
    return rc;
}

NV_RESULT BoundedQueueDestroy(BoundedQueue** queue)
{
    if (!queue) return NV_EINVAL;
    BoundedQueue* q = *queue;
    if (!q) return NV_SUCCESS;
    NV_CondObjCleanup(&q->notEmpty);
    NV_CondObjCleanup(&q->notFull);
    NV_MutexObjCleanup(&q->mutex);
    // The first ring is part of the header's block and goes with it; one made by a resize must be
    // freed separately.
    if (q->ownSlots) NV_MemFree(q->slots);
    NV_MemFree(q);
    *queue = nullptr;
    return NV_SUCCESS;
}

NV_RESULT BoundedQueueResize(BoundedQueue** queue, int32_t capacity)
{
    if (!queue || !*queue || capacity <= 0) return NV_EINVAL;
    BoundedQueue* q = *queue;
    NV_RESULT rc = NV_MutexObjLock(&q->mutex);
    if (rc != NV_SUCCESS) return rc;
    const size_t itemSize = static_cast<size_t>(q->itemSize);
    unsigned char* ring = nullptr;
    // Shrinking is allowed down to the number of items held, so no item is dropped.
    if (capacity < q->count) {
        rc = NV_EINVAL;
    } else if (!(ring = static_cast<unsigned char*>(NV_MemMallocZero(itemSize * static_cast<size_t>(capacity))))) {
        rc = NV_ENOMEM;
    } else {
        // Copies in queue order, which unrolls the ring: with capacity 4, head 3 and count 2, old
        // slots 3 and 0 become new slots 0 and 1. That is why head restarts at 0 below.
        for (int32_t i = 0; i < q->count; ++i)
            std::memcpy(ring + static_cast<size_t>(i) * itemSize, Slot(q, (q->head + i) % q->capacity), itemSize);
        // The old ring may hold items that were to be wiped when taken.
        if (q->wipe) std::memset(q->slots, 0, itemSize * static_cast<size_t>(q->capacity));
        if (q->ownSlots) NV_MemFree(q->slots);
        const bool grown = capacity > q->capacity;
        q->slots = ring;
        q->ownSlots = 1;
        q->capacity = capacity;
        q->head = 0;
        // Growth can free several slots at once, so all waiting writers are woken; a shrink adds
        // no room and wakes nobody.
        if (grown && q->writersWaiting > 0) NV_CondObjBroadcast(&q->notFull);
    }
    NV_MutexObjUnlock(&q->mutex);
    return rc;
}

int32_t BoundedQueueCount(BoundedQueue* q)
{
    if (!q || NV_MutexObjLock(&q->mutex) != NV_SUCCESS) return 0;
    // A snapshot: other threads may change the count as soon as the mutex is released.
    const int32_t n = q->count;
    NV_MutexObjUnlock(&q->mutex);
    return n;
}

NV_RESULT QueueCreate(BoundedQueue** out, int32_t itemSize, int32_t capacity, int32_t flags)
{
    return BoundedQueueCreate(out, itemSize, capacity, flags);
}

NV_RESULT QueuePut(BoundedQueue* queue, const void* item, int32_t timeoutMs)
{
    return BoundedQueuePut(queue, item, timeoutMs);
}

NV_RESULT QueueGet(BoundedQueue* queue, void* out, int32_t timeoutMs)
{
    return BoundedQueueGet(queue, out, timeoutMs);
}

NV_RESULT QueueClose(BoundedQueue* queue)
{
    return BoundedQueueClose(queue, 0);
}

NV_RESULT QueueDestroy(BoundedQueue** queue)
{
    return BoundedQueueDestroy(queue);
}

NV_RESULT UndoQueueCreate(BoundedQueue** out)
{
    return BoundedQueueCreate(out, kUndoQueueItemSize, kUndoQueueCapacity, 0);
}
