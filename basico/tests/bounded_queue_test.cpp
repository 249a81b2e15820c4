// Bounded queue and undo queue: limits, order, time-outs, close with and without draining, many
// producers and consumers; the threaded cases run with native and with emulated condition
// variables.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "bounded_queue.h"
#include "nv_thread_local.h"
#include "nv_runtime_thread.h"

namespace {

// A runtime thread running fn; joined at the latest by the destructor.
using nvtest::RuntimeThread;

// A 30-byte undo item carrying a number.
struct Item {
    unsigned char bytes[kUndoQueueItemSize];
};

// Stores the number twice, in the first four bytes and again in the last four, with 0xA5 between
// them. For a 30-byte item the copies sit at bytes 0 to 3 and 26 to 29, so ItemNumber can notice
// an item put together from two others or copied only in part.
Item MakeItem(uint32_t n)
{
    Item it;
    std::memset(it.bytes, 0xA5, sizeof it.bytes);
    std::memcpy(it.bytes, &n, sizeof n);
    std::memcpy(it.bytes + sizeof it.bytes - sizeof n, &n, sizeof n);
    return it;
}

// Returns the leading copy even when the two differ, because EXPECT_EQ records the failure without
// ending the caller.
uint32_t ItemNumber(const Item& it)
{
    uint32_t head, tail;
    std::memcpy(&head, it.bytes, sizeof head);
    // The trailing copy begins at byte 26, which is not a multiple of four, so it is read with
    // memcpy and not through a uint32_t pointer.
    std::memcpy(&tail, it.bytes + sizeof it.bytes - sizeof tail, sizeof tail);
    EXPECT_EQ(head, tail) << "item torn";
    return head;
}

// Owns a queue for a test and destroys it at the end.
struct QueueHolder {
    BoundedQueue* q = nullptr;
    // Runs also when an ASSERT leaves the test early, so a failing case still gives its queue
    // back.
    ~QueueHolder() { BoundedQueueDestroy(&q); }
};

}  // namespace

TEST(BoundedQueue, CreateRefusesBadSizesAndLeavesNoHandle)
{
    struct Case { int32_t size, capacity; } cases[] = {{0, 10}, {10, 0}, {-1, 10}, {10, -5}, {0, 0}};
    for (const auto& c : cases) {
        // A non-null start value makes the check below meaningful: the handle can only be null
        // afterwards if the refused create wrote it. The pointer is never followed.
        BoundedQueue* q = reinterpret_cast<BoundedQueue*>(0x1);
        EXPECT_EQ(BoundedQueueCreate(&q, c.size, c.capacity, 0), NV_EINVAL) << c.size << "x" << c.capacity;
        EXPECT_EQ(q, nullptr);
    }
    EXPECT_EQ(BoundedQueueCreate(nullptr, 30, 10, 0), NV_EINVAL);
    EXPECT_EQ(BoundedQueuePut(nullptr, "x", 0), NV_EINVAL);
    // A real buffer leaves the null queue as the only reason to refuse the take.
    char out[4];
    EXPECT_EQ(BoundedQueueGet(nullptr, out, 0), NV_EINVAL);
    EXPECT_EQ(BoundedQueueClose(nullptr, 0), NV_EINVAL);
    EXPECT_EQ(BoundedQueueDestroy(nullptr), NV_EINVAL);
}

TEST(BoundedQueue, DestroyFreesAndNullsTheHandle)
{
    BoundedQueue* q = nullptr;
    ASSERT_EQ(QueueCreate(&q, 8, 4, kBoundedQueueWipe), NV_SUCCESS);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(QueueDestroy(&q), NV_SUCCESS);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(QueueDestroy(&q), NV_SUCCESS);  // a null handle is left alone
}

TEST(UndoQueue, HoldsTwoThousandHeadersThenRefusesAndGivesThemBackInOrder)
{
    QueueHolder h;
    ASSERT_EQ(UndoQueueCreate(&h.q), NV_SUCCESS);
    for (uint32_t i = 0; i < kUndoQueueCapacity; i++) {
        Item it = MakeItem(i);
        ASSERT_EQ(QueuePut(h.q, it.bytes, 0), NV_SUCCESS) << i;
    }
    Item extra = MakeItem(99999);
    EXPECT_EQ(QueuePut(h.q, extra.bytes, 0), NV_ENOBUFS);
    // A full queue gives the same result after a limited wait as it does with no wait. The drain
    // below also shows that number 99999 was not stored by either attempt.
    EXPECT_EQ(QueuePut(h.q, extra.bytes, 20), NV_ENOBUFS);

    for (uint32_t i = 0; i < kUndoQueueCapacity; i++) {
        Item it;
        ASSERT_EQ(QueueGet(h.q, it.bytes, 0), NV_SUCCESS) << i;
        ASSERT_EQ(ItemNumber(it), i);
    }
    Item none;
    EXPECT_EQ(QueueGet(h.q, none.bytes, 0), NV_ENOENT);
    EXPECT_EQ(QueueGet(h.q, none.bytes, 20), NV_ENOENT);
}

TEST(UndoQueue, ItemInTheLastSlotIsFollowedByTheFirstSlot)
{
    QueueHolder h;
    ASSERT_EQ(UndoQueueCreate(&h.q), NV_SUCCESS);
    Item it;
    // Move the head to slot 1999.
    for (uint32_t i = 0; i < kUndoQueueCapacity - 1; i++) {
        it = MakeItem(i);
        ASSERT_EQ(QueuePut(h.q, it.bytes, 0), NV_SUCCESS);
        ASSERT_EQ(QueueGet(h.q, it.bytes, 0), NV_SUCCESS);
    }
    // Slot 1999, then slot 0 onwards: a full ring that wraps.
    for (uint32_t i = 0; i < kUndoQueueCapacity; i++) {
        // Numbers from 5000 up cannot be confused with 0 to 1998, which passed through the same
        // slots before, so a stale slot would show.
        it = MakeItem(5000 + i);
        ASSERT_EQ(QueuePut(h.q, it.bytes, 0), NV_SUCCESS) << i;
    }
    it = MakeItem(1);
    EXPECT_EQ(QueuePut(h.q, it.bytes, 0), NV_ENOBUFS);
    for (uint32_t i = 0; i < kUndoQueueCapacity; i++) {
        ASSERT_EQ(QueueGet(h.q, it.bytes, 0), NV_SUCCESS);
        ASSERT_EQ(ItemNumber(it), 5000 + i);
    }
}

TEST(BoundedQueue, SmallRingKeepsOrderAcrossManyWraps)
{
    for (int32_t flags : {0, static_cast<int32_t>(kBoundedQueueWipe)}) {
        QueueHolder h;
        ASSERT_EQ(BoundedQueueCreate(&h.q, 3, 3, flags), NV_SUCCESS);
        // The two counters model the queue: nextIn - nextOut is the number of items it should
        // hold, and nextOut is the number the next take must return.
        uint32_t nextIn = 0, nextOut = 0;
        // Uneven batches so the head visits every slot with every fill level.
        for (int round = 0; round < 40; round++) {
            int puts = 1 + round % 3;
            for (int i = 0; i < puts; i++) {
                // The first two bytes carry the number, low byte first, and 0x7E in the last byte
                // shows that the item came back whole.
                unsigned char b[3] = {static_cast<unsigned char>(nextIn), static_cast<unsigned char>(nextIn >> 8), 0x7E};
                if (nextIn - nextOut == 3) {
                    EXPECT_EQ(BoundedQueuePut(h.q, b, 0), NV_ENOBUFS);
                    break;
                }
                ASSERT_EQ(BoundedQueuePut(h.q, b, 0), NV_SUCCESS);
                nextIn++;
            }
            int gets = 1 + (round * 7) % 3;
            for (int i = 0; i < gets && nextOut < nextIn; i++) {
                unsigned char b[3] = {};
                ASSERT_EQ(BoundedQueueGet(h.q, b, 0), NV_SUCCESS);
                EXPECT_EQ(b[0] | (b[1] << 8), static_cast<int>(nextOut)) << "flags " << flags;
                EXPECT_EQ(b[2], 0x7E);
                nextOut++;
            }
        }
    }
}

TEST(BoundedQueue, CloseWithoutDrainRefusesAtOnceEvenWithItemsLeft)
{
    QueueHolder h;
    ASSERT_EQ(BoundedQueueCreate(&h.q, 4, 2, 0), NV_SUCCESS);
    // Three letters and the terminator fill the 4-byte item exactly.
    ASSERT_EQ(BoundedQueuePut(h.q, "abc", 0), NV_SUCCESS);
    ASSERT_EQ(QueueClose(h.q), NV_SUCCESS);
    char out[4] = {};
    // A limit of -1 would wait for as long as needed, so a return with NV_EINTR shows that the
    // closed state ends the call. The item left inside is not handed out.
    EXPECT_EQ(BoundedQueueGet(h.q, out, -1), NV_EINTR);
    EXPECT_EQ(BoundedQueuePut(h.q, "xyz", -1), NV_EINTR);
    EXPECT_EQ(BoundedQueueClose(h.q, 1), NV_SUCCESS);  // closing again ends at once
}

// ---- Threads: every case with native and with emulated condition variables ----------------

class BoundedQueueThreads : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // The runtime is initialised before its capabilities are read and changed. The switch is
        // set before a test creates its queue, so the whole case runs with one kind of condition
        // variable.
        NV_RuntimeInit();
        saved_ = NV_RuntimeCaps()->condVariables;
        NV_RuntimeCaps()->condVariables = GetParam() ? 1 : 0;
    }
    void TearDown() override
    {
        // The queue goes first, while the setting it was created under is still in force; only
        // then is the saved value put back for later tests.
        BoundedQueueDestroy(&q_);
        NV_RuntimeCaps()->condVariables = saved_;
    }
    // Threads in the test bodies use this handle. They are locals joined by their destructors, so
    // they have ended before TearDown destroys the queue.
    BoundedQueue* q_ = nullptr;

private:
    int32_t saved_ = 1;
};

INSTANTIATE_TEST_SUITE_P(CondKinds, BoundedQueueThreads, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Native" : "Emulated"; });

TEST_P(BoundedQueueThreads, TakeWithoutLimitReturnsClosedWhenAnotherThreadCloses)
{
    ASSERT_EQ(UndoQueueCreate(&q_), NV_SUCCESS);
    // The result is 4 whether the close comes before or during the take; the pause only makes the
    // blocked case the likely one.
    RuntimeThread closer([&] {
        NV_Sleep(30);
        EXPECT_EQ(QueueClose(q_), NV_SUCCESS);
    });
    Item it;
    EXPECT_EQ(QueueGet(q_, it.bytes, -1), NV_EINTR);
}

TEST_P(BoundedQueueThreads, BlockedPutReturnsClosedWhenAnotherThreadCloses)
{
    ASSERT_EQ(BoundedQueueCreate(&q_, 4, 1, 0), NV_SUCCESS);
    // One item fills the single slot, so the second put can neither succeed nor time out, and only
    // the close can end it.
    ASSERT_EQ(BoundedQueuePut(q_, "one", 0), NV_SUCCESS);
    RuntimeThread closer([&] {
        NV_Sleep(30);
        EXPECT_EQ(BoundedQueueClose(q_, 0), NV_SUCCESS);
    });
    EXPECT_EQ(BoundedQueuePut(q_, "two", -1), NV_EINTR);
}

TEST_P(BoundedQueueThreads, BlockedPutGoesInWhenAConsumerTakes)
{
    ASSERT_EQ(BoundedQueueCreate(&q_, 4, 1, 0), NV_SUCCESS);
    ASSERT_EQ(BoundedQueuePut(q_, "one", 0), NV_SUCCESS);
    char first[4] = {};
    RuntimeThread consumer([&] {
        NV_Sleep(30);
        EXPECT_EQ(BoundedQueueGet(q_, first, -1), NV_SUCCESS);
    });
    // Passes in either order: if the consumer has already taken "one" there is room at once,
    // otherwise its take must wake this put.
    EXPECT_EQ(BoundedQueuePut(q_, "two", -1), NV_SUCCESS);
    // The join has to come before first is read, since the consumer writes that buffer.
    consumer.Join();
    EXPECT_STREQ(first, "one");
    char second[4] = {};
    EXPECT_EQ(BoundedQueueGet(q_, second, 0), NV_SUCCESS);
    EXPECT_STREQ(second, "two");
}

TEST_P(BoundedQueueThreads, BlockedTakeWithTimeLimitGetsAnItemPutMeanwhile)
{
    ASSERT_EQ(UndoQueueCreate(&q_), NV_SUCCESS);
    RuntimeThread producer([&] {
        NV_Sleep(30);
        Item it = MakeItem(42);
        EXPECT_EQ(QueuePut(q_, it.bytes, 0), NV_SUCCESS);
    });
    Item it;
    // The long limit keeps a slow machine from failing the test; the wait ends as soon as the item
    // arrives.
    ASSERT_EQ(QueueGet(q_, it.bytes, 60000), NV_SUCCESS);
    EXPECT_EQ(ItemNumber(it), 42u);
}

TEST_P(BoundedQueueThreads, CloseWithDrainWaitsUntilTheConsumerHasTakenEveryItem)
{
    constexpr uint32_t kItems = 40;
    ASSERT_EQ(UndoQueueCreate(&q_), NV_SUCCESS);
    for (uint32_t i = 0; i < kItems; i++) {
        Item it = MakeItem(i);
        ASSERT_EQ(QueuePut(q_, it.bytes, 0), NV_SUCCESS);
    }
    // Both taken and last are written by the consumer alone and read here only after Join, so they
    // need no lock.
    std::vector<uint32_t> taken;
    NV_RESULT last = -1;
    RuntimeThread consumer([&] {
        for (;;) {
            Item it;
            last = QueueGet(q_, it.bytes, -1);
            if (last != NV_SUCCESS) break;
            taken.push_back(ItemNumber(it));
            if (taken.size() % 8 == 0) NV_Sleep(5);  // a slow consumer
        }
    });
    // Blocks until the 40 items are gone, while the consumer is still allowed to take them.
    ASSERT_EQ(BoundedQueueClose(q_, 1), NV_SUCCESS);
    Item it;
    // NV_EINTR and not NV_ENOENT: the queue is empty here, but closed takes precedence.
    EXPECT_EQ(QueueGet(q_, it.bytes, 0), NV_EINTR);
    consumer.Join();
    EXPECT_EQ(last, NV_EINTR);
    ASSERT_EQ(taken.size(), kItems);
    for (uint32_t i = 0; i < kItems; i++) EXPECT_EQ(taken[i], i);
}

TEST_P(BoundedQueueThreads, ManyProducersAndConsumersLoseAndRepeatNothing)
{
    constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 1500;
    // Five slots for four producers and three consumers make both sides wait often.
    ASSERT_EQ(BoundedQueueCreate(&q_, 8, 5, kBoundedQueueWipe), NV_SUCCESS);
    // The outer vector has its full size before any thread starts, and each consumer appends only
    // to its own list, so no lock is needed.
    std::vector<std::vector<uint32_t>> seen(kConsumers);  // (producer << 16 | sequence)
    std::atomic<int> putFailures{0};
    {
        std::vector<std::unique_ptr<RuntimeThread>> consumers;
        for (int c = 0; c < kConsumers; c++) {
            // The index c is captured by value because the loop changes it while earlier threads
            // are running.
            consumers.push_back(std::make_unique<RuntimeThread>([&, c] {
                uint32_t v[2];
                while (BoundedQueueGet(q_, v, -1) == NV_SUCCESS) {
                    EXPECT_EQ(v[0], ~v[1]);
                    seen[c].push_back(v[0]);
                }
            }));
        }
        {
            std::vector<std::unique_ptr<RuntimeThread>> producers;
            for (int p = 0; p < kProducers; p++) {
                producers.push_back(std::make_unique<RuntimeThread>([&, p] {
                    for (uint32_t s = 0; s < kPerProducer; s++) {
                        // A sequence below 1500 fits the low 16 bits: producer 2, sequence 3 gives
                        // 131075. The second word is the complement, which exposes a torn item.
                        uint32_t v[2] = {static_cast<uint32_t>(p) << 16 | s, ~(static_cast<uint32_t>(p) << 16 | s)};
                        if (BoundedQueuePut(q_, v, -1) != NV_SUCCESS) putFailures++;
                    }
                }));
            }
        }  // producers joined
        // Closing must wait for the producers, or a blocked put would fail and raise putFailures.
        // Draining hands out the remaining items, then the consumers' takes fail and their loops
        // end.
        EXPECT_EQ(BoundedQueueClose(q_, 1), NV_SUCCESS);
    }  // consumers joined
    EXPECT_EQ(putFailures.load(), 0);
    std::vector<int> count(kProducers * kPerProducer, 0);
    for (const auto& list : seen) {
        // Each consumer sees each producer's items in the order they were put.
        std::vector<int64_t> lastSeq(kProducers, -1);
        for (uint32_t v : list) {
            uint32_t p = v >> 16, s = v & 0xFFFF;
            // These checks end the test before a damaged value could index outside lastSeq or
            // count.
            ASSERT_LT(p, static_cast<uint32_t>(kProducers));
            ASSERT_LT(s, static_cast<uint32_t>(kPerProducer));
            // Gaps are allowed, because other consumers take the items between; only going back or
            // repeating is an error. The start value -1 lets sequence 0 pass.
            EXPECT_GT(static_cast<int64_t>(s), lastSeq[p]);
            lastSeq[p] = s;
            count[p * kPerProducer + s]++;
        }
    }
    // Producer 2, sequence 3 is counted at index 3003. A count of 0 means a lost item, 2 a
    // repeated one.
    for (size_t i = 0; i < count.size(); i++) ASSERT_EQ(count[i], 1) << "item " << i;
}
