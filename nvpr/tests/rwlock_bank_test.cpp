// The bank module's reader-writer lock interface (kinds by the flags' low four bits), the
// 64-bit atomic words and the semaphore and clock extras.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "nv_atomic.h"
#include "nv_runtime_thread.h"
#include "nv_sync.h"
#include "nv_thread_local.h"
#include "nv_time.h"

namespace {

class BankRwLock : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(NV_RuntimeInit(), NV_SUCCESS); }
    // The first test clears a field of the shared capabilities record through this pointer.
    // Writing the saved copy back keeps that change from reaching later tests.
    void TearDown() override { *NV_RuntimeCaps() = saved_; }
    NV_RUNTIME_CAPS saved_ = *NV_RuntimeCaps();
};

}  // namespace

// Kinds are told apart by the address of their operations table. 0x100 has zero in its low four
// bits and so acts as 0, while 3, 5 and 15 combine kind bits and are refused.
TEST_F(BankRwLock, KindComesFromTheLowFourBits)
{
    struct Case {
        int32_t flags;
        NV_RESULT result;
        const NV_RWLOCK_OPS* ops;
    } cases[] = {
        {0, NV_SUCCESS, &NV_RwLockEmulatedOps},
        {0x100, NV_SUCCESS, &NV_RwLockEmulatedOps},  // only the low four bits count
        {1, NV_SUCCESS, &NV_RwLockNativeOps},
        {2, NV_SUCCESS, &NV_RwLockMutexOps},
        {4, NV_SUCCESS, &NV_RwLockEmulatedOps},
        {3, NV_EINVAL, nullptr},
        {5, NV_EINVAL, nullptr},
        {15, NV_EINVAL, nullptr},
    };
    for (const auto& c : cases) {
        NV_RWLOCK lock = nullptr;
        EXPECT_EQ(NV_RWLockCreate(&lock, c.flags), c.result) << c.flags;
        if (c.result != NV_SUCCESS) {
            // A refused create leaves the handle null, so there is nothing to destroy.
            EXPECT_EQ(lock, nullptr);
            continue;
        }
        EXPECT_EQ(NV_RwLockOps(&lock), c.ops) << c.flags;
        EXPECT_EQ(NV_RWLockDestroy(&lock), NV_SUCCESS);
        EXPECT_EQ(lock, nullptr);
    }
    // Without native locks the native kind is refused; the others still work.
    NV_RuntimeCaps()->rwLocks = 0;
    // The Obj functions work on storage the caller owns, so the block is paired with init and
    // cleanup where a handle has create and destroy.
    NV_RWLOCK_REC block;
    EXPECT_EQ(NV_RWLockObjInit(&block, 1), NV_ENOSYS);
    EXPECT_EQ(NV_RWLockObjInit(&block, 0), NV_SUCCESS);
    EXPECT_EQ(NV_RWLockObjCleanup(&block), NV_SUCCESS);
}

// Kind 2 is left out because its shared lock is exclusive, so the second shared hold below would
// be refused.
TEST_F(BankRwLock, SharedHoldersKeepOutAWriterUntilTheLastLeaves)
{
    for (int32_t kind : {1, 4}) {
        NV_RWLOCK_REC block;
        ASSERT_EQ(NV_RWLockObjInit(&block, kind), NV_SUCCESS);
        EXPECT_EQ(NV_RWLockObjLock(&block, NV_RWLOCK_SHARED), NV_SUCCESS);
        EXPECT_EQ(NV_RWLockObjTryLock(&block, NV_RWLOCK_SHARED), NV_SUCCESS);
        // The try-lock of another thread (the native lock may let its owner in again).
        NV_RESULT exclusive = NV_SUCCESS;
        // The join comes before the result is read, so the other thread's write to it is complete
        // and visible.
        std::thread([&] { exclusive = NV_RWLockObjTryLock(&block, NV_RWLOCK_EXCLUSIVE); }).join();
        EXPECT_EQ(exclusive, NV_EBUSY) << kind;
        // This thread holds the lock twice, so two unlocks are needed before the exclusive
        // try-lock can succeed.
        EXPECT_EQ(NV_RWLockObjUnlock(&block, NV_RWLOCK_SHARED), NV_SUCCESS);
        EXPECT_EQ(NV_RWLockObjUnlock(&block, NV_RWLOCK_SHARED), NV_SUCCESS);
        EXPECT_EQ(NV_RWLockObjTryLock(&block, NV_RWLOCK_EXCLUSIVE), NV_SUCCESS) << kind;
        EXPECT_EQ(NV_RWLockObjUnlock(&block, NV_RWLOCK_EXCLUSIVE), NV_SUCCESS);
        EXPECT_EQ(NV_RWLockObjCleanup(&block), NV_SUCCESS);
    }
}

// Holds the lock shared, starts a writer that must block, and expects new shared try-locks to be
// refused from then on, so that a stream of readers cannot starve the writer.
TEST_F(BankRwLock, WaitingWriterTurnsAwayNewSharedTryLocks)
{
    NV_RWLOCK lock = nullptr;
    ASSERT_EQ(NV_RWLockCreate(&lock, 0), NV_SUCCESS);
    ASSERT_EQ(NV_RWLockLock(&lock, NV_RWLOCK_SHARED), NV_SUCCESS);
    std::atomic<int> writerHas{0};
    nvtest::RuntimeThread writer([&] {
        EXPECT_EQ(NV_RWLockLock(&lock, NV_RWLOCK_EXCLUSIVE), NV_SUCCESS);
        writerHas = 1;
        EXPECT_EQ(NV_RWLockUnlock(&lock, NV_RWLOCK_EXCLUSIVE), NV_SUCCESS);
    });
    // Wait until the writer is queued (its count is visible through the try-lock's refusal).
    NV_RESULT rc = NV_SUCCESS;
    // Success means the writer has not queued yet, so the extra hold is given back before the next
    // try. Otherwise the single unlock below would not free the lock for the writer. The limit of
    // 5000 tries ends the loop if the refusal never comes.
    for (int i = 0; i < 5000; ++i) {
        rc = NV_RWLockTryLock(&lock, NV_RWLOCK_SHARED);
        if (rc == NV_EBUSY) break;
        NV_RWLockUnlock(&lock, NV_RWLOCK_SHARED);
        NV_Sleep(1);
    }
    EXPECT_EQ(rc, NV_EBUSY);  // only a reader holds it, but a writer waits
    EXPECT_EQ(writerHas.load(), 0);
    // Must come before the join: the writer is waiting for this hold, and joining first would
    // leave both threads waiting for each other.
    EXPECT_EQ(NV_RWLockUnlock(&lock, NV_RWLOCK_SHARED), NV_SUCCESS);
    writer.Join();
    EXPECT_EQ(writerHas.load(), 1);
    EXPECT_EQ(NV_RWLockDestroy(&lock), NV_SUCCESS);
}

// Mode 7 is neither shared nor exclusive. Each of the three operations has to reject it before
// touching the lock, which the exclusive try-lock afterwards confirms.
TEST_F(BankRwLock, UnknownModeIsRefusedAndChangesNothing)
{
    for (int32_t kind : {1, 2, 4}) {
        NV_RWLOCK_REC block;
        ASSERT_EQ(NV_RWLockObjInit(&block, kind), NV_SUCCESS);
        EXPECT_EQ(NV_RWLockObjLock(&block, 7), NV_EINVAL) << kind;
        EXPECT_EQ(NV_RWLockObjUnlock(&block, 7), NV_EINVAL) << kind;
        EXPECT_EQ(NV_RWLockObjTryLock(&block, 7), NV_EINVAL) << kind;
        // Still free: an exclusive try-lock gets it.
        EXPECT_EQ(NV_RWLockObjTryLock(&block, NV_RWLOCK_EXCLUSIVE), NV_SUCCESS) << kind;
        EXPECT_EQ(NV_RWLockObjUnlock(&block, NV_RWLOCK_EXCLUSIVE), NV_SUCCESS);
        EXPECT_EQ(NV_RWLockObjCleanup(&block), NV_SUCCESS);
        // A cleaned-up block is refused until it is initialised again.
        EXPECT_EQ(NV_RWLockObjLock(&block, NV_RWLOCK_SHARED), NV_EINVAL);
    }
    NV_RWLOCK none = nullptr;
    EXPECT_EQ(NV_RWLockLock(&none, NV_RWLOCK_SHARED), NV_EINVAL);
    EXPECT_EQ(NV_RWLockDestroy(&none), NV_EINVAL);
}

// The second shared request comes from another thread, so the outcome does not rest on how the
// mutex treats a thread that already owns it.
TEST_F(BankRwLock, PlainMutexKindMakesSharedLocksExclusive)
{
    NV_RWLOCK_REC block;
    ASSERT_EQ(NV_RWLockObjInit(&block, 2), NV_SUCCESS);
    ASSERT_EQ(NV_RWLockObjLock(&block, NV_RWLOCK_SHARED), NV_SUCCESS);
    NV_RESULT other = NV_SUCCESS;
    std::thread([&] { other = NV_RWLockObjTryLock(&block, NV_RWLOCK_SHARED); }).join();
    EXPECT_EQ(other, NV_EBUSY);
    EXPECT_EQ(NV_RWLockObjUnlock(&block, NV_RWLOCK_SHARED), NV_SUCCESS);
    EXPECT_EQ(NV_RWLockObjCleanup(&block), NV_SUCCESS);
}

// The values cross the 32-bit boundary on purpose: 0x100000005 - 6 borrows from the high half and
// gives 0xFFFFFFFF. Add, subtract, exchange and compare-exchange return the old value, but the
// store returns the value just written.
TEST(Atomic64, OperationsGiveThePreviousValue)
{
    volatile int64_t word = 0x100000000LL;
    EXPECT_EQ(NV_Atomic64Add(&word, 5), 0x100000000LL);
    EXPECT_EQ(NV_Atomic64Sub(&word, 6), 0x100000005LL);
    EXPECT_EQ(NV_Atomic64Load(&word), 0xFFFFFFFFLL);
    EXPECT_EQ(NV_Atomic64Exchange(&word, -1), 0xFFFFFFFFLL);
    EXPECT_EQ(NV_Atomic64Store(&word, 0x0000000700000009LL), 0x0000000700000009LL);
    // An expected value that differs in the high half only leaves the word alone.
    EXPECT_EQ(NV_Atomic64CompareExchange(&word, 42, 0x0000000800000009LL), 0x0000000700000009LL);
    EXPECT_EQ(word, 0x0000000700000009LL);
    // The new value comes before the expected one in the argument list. The swap took place
    // exactly when the returned value equals the expected one.
    EXPECT_EQ(NV_Atomic64CompareExchange(&word, 42, 0x0000000700000009LL), 0x0000000700000009LL);
    EXPECT_EQ(word, 42);
}

// Four threads each add 20000 times to three neighbouring words. The addend puts 1 in both 32-bit
// halves, so an update lost in either half changes the sum, and 80000 is too small for the low
// half to carry into the high one.
TEST(Atomic64, ConcurrentAddsAreNotLost)
{
    ASSERT_EQ(NV_RuntimeInit(), NV_SUCCESS);
    volatile int64_t words[3] = {0, 0, 0};
    {
        // The inner block destroys the thread objects before the sums are read.
        std::vector<std::unique_ptr<nvtest::RuntimeThread>> threads;
        for (int t = 0; t < 4; ++t)
            threads.push_back(std::make_unique<nvtest::RuntimeThread>([&] {
                for (int i = 0; i < 20000; ++i)
                    for (auto& w : words) NV_Atomic64Add(&w, 0x100000001LL);
            }));
    }
    for (auto& w : words) EXPECT_EQ(NV_Atomic64Load(&w), 80000LL * 0x100000001LL);
}

TEST(SyncExtras, SemaphorePostHandleAndClockValues)
{
    NV_SEMAPHORE sem = nullptr;
    ASSERT_EQ(NV_SemaphoreCreate(&sem, 0, 1), NV_SUCCESS);
    // The count starts at 0, so a wait with timeout 0 returns at once with a timeout. After the
    // post, the wait with -1 finds a count to take.
    EXPECT_EQ(NV_SemaphoreWait(&sem, 0), NV_ETIMEDOUT);
    EXPECT_EQ(NV_SemaphorePostHandle(&sem), NV_SUCCESS);
    EXPECT_EQ(NV_SemaphoreWait(&sem, -1), NV_SUCCESS);
    NV_SemaphoreDestroy(&sem);

    NV_CLOCK c = {123, 0};
    // A clock value counts as unset here despite its nonzero first field, until NV_ClockNow fills
    // it in.
    EXPECT_EQ(NV_ClockIsValid(c), 0);
    ASSERT_EQ(NV_ClockNow(&c), NV_SUCCESS);
    EXPECT_EQ(NV_ClockIsValid(c), 1);
    uint64_t ns = 0;
    ASSERT_EQ(NV_ClockNowNs(&ns), NV_SUCCESS);
    EXPECT_GE(ns, c.nanoseconds);
    // The difference is 2500000 ns, or 2.5 ms, and the division drops the fraction.
    EXPECT_EQ(NV_ClockDiffValues(1000000, 3500000, NV_CLOCK_MILLISECONDS), 2u);
    EXPECT_EQ(NV_ClockDiffValues(1000, 3000, NV_CLOCK_NANOSECONDS), 2000u);
}
