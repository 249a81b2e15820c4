// Bounded queue resize: items kept in order across a wrapped ring, refusals that leave the queue
// as it was, and writers waiting for room woken by a larger capacity.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "bounded_queue.h"
#include "nv_runtime_thread.h"
#include "nv_thread_local.h"

namespace {

struct Queue {
    BoundedQueue* q = nullptr;
    ~Queue() { BoundedQueueDestroy(&q); }
};

void PutAll(BoundedQueue* q, std::initializer_list<int32_t> values)
{
    for (int32_t v : values) ASSERT_EQ(BoundedQueuePut(q, &v, 0), NV_SUCCESS) << v;
}

std::vector<int32_t> TakeAll(BoundedQueue* q)
{
    std::vector<int32_t> out;
    int32_t v = 0;
    while (BoundedQueueGet(q, &v, 0) == NV_SUCCESS) out.push_back(v);
    return out;
}

}  // namespace

TEST(BoundedQueueResize, KeepsTheItemsInOrderAcrossAWrappedRing)
{
    for (int32_t capacity : {6, 5, 20}) {
        Queue h;
        ASSERT_EQ(BoundedQueueCreate(&h.q, sizeof(int32_t), 5, kBoundedQueueWipe), NV_SUCCESS);
        BoundedQueue* const before = h.q;
        PutAll(h.q, {1, 2, 3, 4, 5});
        int32_t v = 0;
        ASSERT_EQ(BoundedQueueGet(h.q, &v, 0), NV_SUCCESS);
        ASSERT_EQ(BoundedQueueGet(h.q, &v, 0), NV_SUCCESS);
        PutAll(h.q, {6, 7});  // the ring now wraps: the oldest item is not in slot 0
        ASSERT_EQ(BoundedQueueResize(&h.q, capacity), NV_SUCCESS) << capacity;
        EXPECT_EQ(h.q, before);  // waiters keep a valid queue
        EXPECT_EQ(BoundedQueueCount(h.q), 5);
        for (int32_t i = 5; i < capacity; ++i) ASSERT_EQ(BoundedQueuePut(h.q, &i, 0), NV_SUCCESS) << i;
        int32_t extra = 99;
        EXPECT_EQ(BoundedQueuePut(h.q, &extra, 0), NV_ENOBUFS);
        std::vector<int32_t> expected = {3, 4, 5, 6, 7};
        for (int32_t i = 5; i < capacity; ++i) expected.push_back(i);
        EXPECT_EQ(TakeAll(h.q), expected);
    }
}

TEST(BoundedQueueResize, RefusalsLeaveTheQueueAsItWas)
{
    Queue h;
    ASSERT_EQ(BoundedQueueCreate(&h.q, sizeof(int32_t), 4, 0), NV_SUCCESS);
    PutAll(h.q, {1, 2, 3});
    EXPECT_EQ(BoundedQueueResize(&h.q, 2), NV_EINVAL);
    EXPECT_EQ(BoundedQueueResize(&h.q, 0), NV_EINVAL);
    EXPECT_EQ(BoundedQueueResize(&h.q, -1), NV_EINVAL);
    EXPECT_EQ(BoundedQueueResize(nullptr, 4), NV_EINVAL);
    BoundedQueue* none = nullptr;
    EXPECT_EQ(BoundedQueueResize(&none, 4), NV_EINVAL);
    int32_t v = 4;
    EXPECT_EQ(BoundedQueuePut(h.q, &v, 0), NV_SUCCESS);  // still room for the fourth
    EXPECT_EQ(BoundedQueuePut(h.q, &v, 0), NV_ENOBUFS);
    EXPECT_EQ(TakeAll(h.q), (std::vector<int32_t>{1, 2, 3, 4}));
    // Shrinking to exactly the items held, and resizing twice (the second ring replaces the first).
    PutAll(h.q, {8, 9});
    EXPECT_EQ(BoundedQueueResize(&h.q, 2), NV_SUCCESS);
    EXPECT_EQ(BoundedQueuePut(h.q, &v, 0), NV_ENOBUFS);
    EXPECT_EQ(BoundedQueueResize(&h.q, 3), NV_SUCCESS);
    EXPECT_EQ(BoundedQueuePut(h.q, &v, 0), NV_SUCCESS);
    EXPECT_EQ(TakeAll(h.q), (std::vector<int32_t>{8, 9, 4}));
}

TEST(BoundedQueueResize, GrowingWakesAWriterWaitingForRoom)
{
    Queue h;
    ASSERT_EQ(BoundedQueueCreate(&h.q, sizeof(int32_t), 1, 0), NV_SUCCESS);
    PutAll(h.q, {1});
    std::atomic<int> result{-1};
    {
        nvtest::RuntimeThread writer([&] {
            int32_t v = 2;
            result = BoundedQueuePut(h.q, &v, -1);  // no time limit: only room ends the wait
        });
        NV_Sleep(50);  // most often the writer waits by now; either order must work
        ASSERT_EQ(BoundedQueueResize(&h.q, 2), NV_SUCCESS);
    }
    EXPECT_EQ(result.load(), NV_SUCCESS);
    EXPECT_EQ(TakeAll(h.q), (std::vector<int32_t>{1, 2}));
}
