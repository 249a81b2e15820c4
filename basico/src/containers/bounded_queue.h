// bounded_queue.h - a fixed-capacity FIFO of fixed-size items shared by the threads of one
// process, and the module's undo queue built on it.
//
// Put and take block up to a time-out (negative: no limit; 0: one wait of 0 ms, so an item or a
// slot freed in that instant is still used). Items are copied in and out, so callers keep their
// buffers. Close wakes every waiter; from then on every put and take gives 4 at once, also when
// items remain. The header and all slots are one heap block made at creation: put and take never
// allocate.
//
// Results: 0; 22 bad arguments; 12 no memory; 105 put still full at the time-out; 2 take still
// empty at the time-out; 4 closed; a lock or wait failure of the runtime as it came.
//
// Thread-safety: any number of producers and consumers may put, take and close at the same time.
// The queue's mutex is a leaf lock (no other lock is taken while it is held). Creation and
// destruction are the owner's to serialise: no thread may still use a queue being destroyed.
#pragma once

#include <cstdint>

#include "nv_result.h"

struct BoundedQueue;

enum : int32_t {
    kBoundedQueueWipe = 0x1,  // zero a slot when its item is taken
};

// The undo queue: one POS request header per item, at most 2000 waiting; slots not wiped.
inline constexpr int32_t kUndoQueueItemSize = 30;
inline constexpr int32_t kUndoQueueCapacity = 2000;

// 0 with *out set; 22 for a null out, an item size or capacity not above 0; 12 without memory; the
// mutex or condition error otherwise. On failure nothing is left allocated and *out is null.
NV_RESULT BoundedQueueCreate(BoundedQueue** out, int32_t itemSize, int32_t capacity, int32_t flags);
// Copies itemSize bytes of item into the queue.
NV_RESULT BoundedQueuePut(BoundedQueue* queue, const void* item, int32_t timeoutMs);
// Copies the oldest item into out (itemSize bytes).
NV_RESULT BoundedQueueGet(BoundedQueue* queue, void* out, int32_t timeoutMs);
// With drain set, first waits (looking every 50 ms) until the consumers have taken every item;
// then closes and wakes every waiter.
NV_RESULT BoundedQueueClose(BoundedQueue* queue, int32_t drain);
// Frees everything and nulls the handle; a null handle is left alone. 0, or 22 for a null pointer.
NV_RESULT BoundedQueueDestroy(BoundedQueue** queue);

// Gives the queue a new capacity, keeping its items in order. The header (and so every thread
// waiting on the queue) stays where it is: only the ring of slots moves, and *queue is left as it
// was. 0; 22 for a capacity of 0 or below the number of items held (the queue is unchanged); 12
// without memory. Writers waiting for room are woken when the queue grows.
NV_RESULT BoundedQueueResize(BoundedQueue** queue, int32_t capacity);
// Items held now (0 for null).
int32_t BoundedQueueCount(BoundedQueue* queue);

// The module's names for the same operations.
NV_RESULT QueueCreate(BoundedQueue** out, int32_t itemSize, int32_t capacity, int32_t flags);
NV_RESULT QueuePut(BoundedQueue* queue, const void* item, int32_t timeoutMs);
NV_RESULT QueueGet(BoundedQueue* queue, void* out, int32_t timeoutMs);
NV_RESULT QueueClose(BoundedQueue* queue);  // close without draining
NV_RESULT QueueDestroy(BoundedQueue** queue);

// The undo queue with its fixed item size and capacity.
NV_RESULT UndoQueueCreate(BoundedQueue** out);
