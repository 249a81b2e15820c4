// Mutex kinds, semaphores, condition variables (native and emulated), time-outs, reader-writer
// locks and atomics.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "nv_atomic.h"
#include "nv_sync.h"
#include "nv_thread_local.h"
#include "trace_capture.h"

namespace {

// Runs fn on another (runtime) thread and returns its result, for "does another thread get it?".
// A runtime thread carries its own record, so traces raised there leave the pool of records for
// foreign threads alone.
template <typename Fn>
NV_RESULT OnOtherThread(Fn fn)
{
    // Carries the callable in and its result out through the thread's single pointer argument. It
    // can live on this stack because the join below comes before the return. The -1 stays if the
    // callable never ran.
    struct Call {
        Fn* fn;
        NV_RESULT rc;
    } call = {&fn, -1};
    NV_RuntimeInit();
    NV_THREAD t = nullptr;
    // The lambda captures nothing, so it can serve as a plain thread function; what it needs comes
    // through p.
    auto entry = [](void* p) -> int32_t {
        auto* c = static_cast<Call*>(p);
        c->rc = (*c->fn)();
        return 0;
    };
    // -2 and -3 tell a failed start and a failed join apart from a result of fn itself.
    if (NV_ThreadInit(&t, entry, &call, nullptr) != NV_SUCCESS) return -2;
    if (NV_ThreadJoin(&t, nullptr) != NV_SUCCESS) return -3;
    return call.rc;
}

}  // namespace

// ---- Mutexes ------------------------------------------------------------------------------

TEST(Mutex, ZeroedBlockHammeredByTwoThreadsIsSetUpOnceAndExcludes)
{
    // Set-up happens once per block, so each round has just one chance to catch a race there. Many
    // short rounds with a fresh block give many chances.
    constexpr int kRounds = 50;
    constexpr int kPerThread = 2000;
    for (int round = 0; round < kRounds; ++round) {
        NV_MUTEX_OBJ block;
        std::memset(&block, 0, sizeof block);
        // Holds both threads back until both exist, so that their first locks, the ones that set
        // the block up, come close together.
        std::atomic<bool> go{false};
        long counter = 0;
        auto work = [&] {
            while (!go.load()) {}
            for (int i = 0; i < kPerThread; ++i) {
                ASSERT_EQ(NV_MutexObjLock(&block), NV_SUCCESS);
                // Reading and writing back in two steps widens the gap in which a lock that does
                // not exclude would lose an increment.
                long seen = counter;
                counter = seen + 1;
                ASSERT_EQ(NV_MutexObjUnlock(&block), NV_SUCCESS);
            }
        };
        std::thread a(work), b(work);
        go = true;
        a.join();
        b.join();
        ASSERT_EQ(counter, 2L * kPerThread) << "round " << round;
        // After the first use the block has become an ordinary critical section, and its spin word
        // is back at 0.
        EXPECT_EQ(block.kind, NV_MUTEX_KIND_CS);
        EXPECT_EQ(block.spin, 0);
        EXPECT_EQ(NV_MutexObjCleanup(&block), NV_SUCCESS);
    }
}

TEST(Mutex, InitFlagsChooseTheKind)
{
    // One kind flag picks one kind, and 1 changes nothing against 0. Error checking combined with
    // another kind (0x10 + 0x4, 0x10 + 0x8) is not supported and leaves the block marked unusable.
    struct Case { int32_t flags; NV_RESULT rc; int32_t kind; } cases[] = {
        {0, NV_SUCCESS, NV_MUTEX_KIND_CS},
        {1, NV_SUCCESS, NV_MUTEX_KIND_CS},
        {0x4, NV_SUCCESS, NV_MUTEX_KIND_OBJECT},
        {0x8, NV_SUCCESS, NV_MUTEX_KIND_SPIN},
        {0x10, NV_SUCCESS, NV_MUTEX_KIND_ERRORCHECK},
        {0x14, NV_ENOSYS, NV_MUTEX_KIND_UNUSABLE},
        {0x18, NV_ENOSYS, NV_MUTEX_KIND_UNUSABLE},
    };
    for (const auto& c : cases) {
        NV_MUTEX_OBJ block;
        EXPECT_EQ(NV_MutexObjInit(&block, c.flags), c.rc) << "flags " << c.flags;
        EXPECT_EQ(block.kind, c.kind) << "flags " << c.flags;
        // The requested flags are recorded even when the set-up fails.
        EXPECT_EQ(block.flags, c.flags);
        if (c.rc == NV_SUCCESS) {
            EXPECT_EQ(NV_MutexObjLock(&block), NV_SUCCESS);
            EXPECT_EQ(NV_MutexObjUnlock(&block), NV_SUCCESS);
            EXPECT_EQ(NV_MutexObjCleanup(&block), NV_SUCCESS);
        } else {
            // An unusable block refuses every operation instead of being set up on first use as a
            // zeroed one would be.
            EXPECT_EQ(NV_MutexObjLock(&block), NV_EINVAL);
            EXPECT_EQ(NV_MutexObjTryLock(&block), NV_EINVAL);
            EXPECT_EQ(NV_MutexObjUnlock(&block), NV_EINVAL);
        }
    }
}

TEST(Mutex, HandleCreateFailureLeavesNoHandle)
{
    // A handle that is not null beforehand shows that a failed create writes null over it, so the
    // lock that follows gets an error and not a stray pointer.
    NV_MUTEX m = reinterpret_cast<NV_MUTEX>(0x1);
    EXPECT_EQ(NV_MutexCreate(&m, 0x14), NV_ENOSYS);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(NV_MutexLock(&m), NV_EINVAL);

    ASSERT_EQ(NV_MutexCreate(&m, 0), NV_SUCCESS);
    EXPECT_EQ(NV_MutexLock(&m), NV_SUCCESS);
    EXPECT_EQ(NV_MutexUnlock(&m), NV_SUCCESS);
    EXPECT_EQ(NV_MutexDestroy(&m), NV_SUCCESS);
    EXPECT_EQ(m, nullptr);
}

TEST(Mutex, CriticalSectionIsRecursiveForItsOwner)
{
    NV_MUTEX_OBJ block;
    ASSERT_EQ(NV_MutexObjInit(&block, 0), NV_SUCCESS);
    // Two locks need two unlocks. After the first unlock another thread still finds the mutex
    // busy, and only the second one frees it.
    EXPECT_EQ(NV_MutexObjLock(&block), NV_SUCCESS);
    EXPECT_EQ(NV_MutexObjLock(&block), NV_SUCCESS);
    EXPECT_EQ(NV_MutexObjUnlock(&block), NV_SUCCESS);
    // The probe has to run on another thread: for the owner a try-lock would simply succeed as one
    // more recursive lock.
    EXPECT_EQ(OnOtherThread([&] { return NV_MutexObjTryLock(&block); }), NV_EBUSY);
    EXPECT_EQ(NV_MutexObjUnlock(&block), NV_SUCCESS);
    // The probe releases what it took on its own thread, because no other thread may unlock it and
    // the cleanup below needs it free.
    EXPECT_EQ(OnOtherThread([&] {
        NV_RESULT rc = NV_MutexObjTryLock(&block);
        if (rc == NV_SUCCESS) NV_MutexObjUnlock(&block);
        return rc;
    }), NV_SUCCESS);
    EXPECT_EQ(NV_MutexObjCleanup(&block), NV_SUCCESS);
}

TEST(Mutex, ErrorCheckingRelockGives35AndStaysHeldOnce)
{
    // Must be in place before the relocks, since each of those raises a trace that is counted
    // below.
    TraceCapture capture;
    NV_MUTEX_OBJ block;
    ASSERT_EQ(NV_MutexObjInit(&block, NV_MUTEX_ERRORCHECK), NV_SUCCESS);
    ASSERT_EQ(NV_MutexObjLock(&block), NV_SUCCESS);
    EXPECT_EQ(NV_MutexObjLock(&block), NV_EDEADLK);
    EXPECT_EQ(NV_MutexObjTryLock(&block), NV_EDEADLK);
    // Both the lock and the try-lock report the relock, one trace each. This is an assertion
    // because the next lines index into the list.
    ASSERT_EQ(capture.msgs.size(), 2u);
    EXPECT_EQ(capture.msgs[0].context, "nvpr/process");
    EXPECT_EQ(capture.msgs[0].level, 30);
    EXPECT_EQ(capture.msgs[0].text, "");

    EXPECT_EQ(OnOtherThread([&] { return NV_MutexObjTryLock(&block); }), NV_EBUSY);
    // Held once: one unlock frees it for another thread.
    EXPECT_EQ(NV_MutexObjUnlock(&block), NV_SUCCESS);
    EXPECT_EQ(OnOtherThread([&] {
        NV_RESULT rc = NV_MutexObjTryLock(&block);
        if (rc == NV_SUCCESS) NV_MutexObjUnlock(&block);
        return rc;
    }), NV_SUCCESS);
    EXPECT_EQ(NV_MutexObjCleanup(&block), NV_SUCCESS);
}

TEST(Mutex, UnlockByAThreadThatDoesNotHoldItIsRefused)
{
    // Ownership is checked for the critical section, the error-checking and the process kind
    // alike. The spin kind is not in this list.
    for (int32_t flags : {int32_t{0}, int32_t{NV_MUTEX_ERRORCHECK}, int32_t{NV_MUTEX_PROCESS}}) {
        TraceCapture capture;
        NV_MUTEX_OBJ block;
        ASSERT_EQ(NV_MutexObjInit(&block, flags), NV_SUCCESS);
        ASSERT_EQ(NV_MutexObjLock(&block), NV_SUCCESS);
        EXPECT_EQ(OnOtherThread([&] { return NV_MutexObjUnlock(&block); }), NV_EPERM) << flags;
        // Still the owner's: a relock of the error-checking kind is still a relock.
        if (flags == NV_MUTEX_ERRORCHECK) {
            EXPECT_EQ(NV_MutexObjTryLock(&block), NV_EDEADLK);
        }
        // The owner's single unlock still succeeds, which shows that the refused one did not use
        // up the hold.
        EXPECT_EQ(NV_MutexObjUnlock(&block), NV_SUCCESS);
        EXPECT_EQ(NV_MutexObjCleanup(&block), NV_SUCCESS);
    }
}

TEST(Mutex, SpinLockIsNotRecursiveAndChecksItsWord)
{
    NV_MUTEX_OBJ block;
    // The spin kind knows only free and held, with no owner: the holder's own second try is busy
    // like anyone else's, and a second plain lock here would spin for ever.
    ASSERT_EQ(NV_MutexObjInit(&block, NV_MUTEX_SPIN), NV_SUCCESS);
    EXPECT_EQ(NV_MutexObjLock(&block), NV_SUCCESS);
    EXPECT_EQ(NV_MutexObjTryLock(&block), NV_EBUSY);
    EXPECT_EQ(NV_MutexObjUnlock(&block), NV_SUCCESS);
    EXPECT_EQ(NV_MutexObjUnlock(&block), NV_EINVAL);  // was not held
    // Only 0 and 1 are valid words. Any other value is reported as an error, where waiting for it
    // to become 0 might never end.
    block.spin = 5;                                    // a corrupt word
    EXPECT_EQ(NV_MutexObjLock(&block), NV_EINVAL);
    EXPECT_EQ(NV_MutexObjTryLock(&block), NV_EINVAL);
}

TEST(Mutex, SpinLockExcludesUnderContention)
{
    NV_MUTEX_OBJ block;
    ASSERT_EQ(NV_MutexObjInit(&block, NV_MUTEX_SPIN), NV_SUCCESS);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                NV_MutexObjLock(&block);
                // The counter is a plain long, so only the lock keeps the 4 x 5000 increments from
                // overwriting each other.
                counter = counter + 1;
                NV_MutexObjUnlock(&block);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 20000);
}

// The calling thread's voluntary context switches so far (each sleep in the kernel is one).
long VoluntarySwitches()
{
    // RUSAGE_THREAD limits the count to the calling thread. The difference of two calls on one
    // thread is therefore free of the holder's own sleeps.
    struct rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// A lock held for a few microseconds while another thread asks for it: the spinning lock takes it
// without sleeping (no voluntary switch), where a plain lock sleeps until the holder wakes it.
// A loaded machine may preempt the holder in some rounds: most rounds must not sleep.
TEST(Mutex, SpinningLockTakesABrieflyHeldLockWithoutSleeping)
{
    NV_MUTEX mutex = nullptr;
    ASSERT_EQ(NV_MutexCreate(&mutex, 0), NV_SUCCESS);
    constexpr int kRounds = 200;
    // The two threads pass round numbers back and forth. Both start at -1 so that round 0 is not
    // mistaken for one already reached.
    std::atomic<int> held{-1}, done{-1};
    std::thread holder([&] {
        for (int round = 0; round < kRounds; ++round) {
            NV_MutexLock(&mutex);
            held.store(round);
            // The holder burns these 5 microseconds instead of sleeping. It stays on its processor
            // and can unlock while the other thread is still spinning.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
            while (std::chrono::steady_clock::now() < until) {
            }
            NV_MutexUnlock(&mutex);
            while (done.load() != round) std::this_thread::yield();
        }
    });
    int sleptRounds = 0;
    for (int round = 0; round < kRounds; ++round) {
        // No yield here: the lock has to be asked for within the few microseconds in which it is
        // held, and giving up the processor could miss them.
        while (held.load() != round) {
        }
        // Read only after the round has begun, so that just the lock call lies between the two
        // counts.
        const long before = VoluntarySwitches();
        ASSERT_EQ(NV_MutexLockSpinning(&mutex, 1000000), NV_SUCCESS);
        if (VoluntarySwitches() != before) ++sleptRounds;
        NV_MutexUnlock(&mutex);
        // Lets the holder start its next round. Without this step it could take the lock again
        // before this thread had asked for it.
        done.store(round);
    }
    holder.join();
    // Fewer than 100 of the 200 rounds may sleep, which leaves room for a busy machine but not for
    // a lock that sleeps as a rule.
    EXPECT_LT(sleptRounds, kRounds / 2);
    EXPECT_EQ(NV_MutexDestroy(&mutex), NV_SUCCESS);
}

// Held longer than the spin, the lock is still waited for (asleep) and still excludes; the owner
// takes it again at once; an error-checking relock still gives 35.
TEST(Mutex, SpinningLockWaitsOutALongHolderAndKeepsTheKindsRules)
{
    NV_MUTEX mutex = nullptr;
    ASSERT_EQ(NV_MutexCreate(&mutex, 0), NV_SUCCESS);
    ASSERT_EQ(NV_MutexLock(&mutex), NV_SUCCESS);
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        // The limit of 1000 is small against the 20 ms hold below, so the waiter is meant to run
        // out of spins and fall back to waiting.
        if (NV_MutexLockSpinning(&mutex, 1000) == NV_SUCCESS) {
            taken = true;
            NV_MutexUnlock(&mutex);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // This cannot fail by bad timing: while this thread holds the mutex the waiter cannot get it,
    // however late it starts.
    EXPECT_FALSE(taken.load());
    EXPECT_EQ(NV_MutexLockSpinning(&mutex, 1000), NV_SUCCESS);  // recursive for its owner
    // Two unlocks, one for the plain lock at the start and one for the spinning relock. The waiter
    // gets in only after the second.
    EXPECT_EQ(NV_MutexUnlock(&mutex), NV_SUCCESS);
    EXPECT_EQ(NV_MutexUnlock(&mutex), NV_SUCCESS);
    waiter.join();
    EXPECT_TRUE(taken.load());

    // The same mutex again, now taken by four threads through the spinning lock alone, so the
    // spinning path and the waiting path must exclude each other.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                NV_MutexLockSpinning(&mutex, 2000);
                counter = counter + 1;
                NV_MutexUnlock(&mutex);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 20000);
    EXPECT_EQ(NV_MutexDestroy(&mutex), NV_SUCCESS);

    // Declared before the relock below so that its trace is captured here.
    TraceCapture capture;
    ASSERT_EQ(NV_MutexCreate(&mutex, NV_MUTEX_ERRORCHECK), NV_SUCCESS);
    ASSERT_EQ(NV_MutexLockSpinning(&mutex, 1000), NV_SUCCESS);
    EXPECT_EQ(NV_MutexLockSpinning(&mutex, 1000), NV_EDEADLK);
    EXPECT_EQ(NV_MutexUnlock(&mutex), NV_SUCCESS);
    EXPECT_EQ(NV_MutexDestroy(&mutex), NV_SUCCESS);
    // A null handle is refused and not set up on the fly.
    NV_MUTEX none = nullptr;
    EXPECT_EQ(NV_MutexLockSpinning(&none, 1000), NV_EINVAL);
}

TEST(SpinWord, OperationsByWordValue)
{
    // A row gives the word before the call, the result of each operation and the word afterwards.
    // A lockRc of -1 marks the call that must be skipped, because locking a held word with nobody
    // to release it would never return.
    struct Case {
        int32_t before;
        NV_RESULT tryRc, lockRc, unlockRc;
        int32_t afterTry, afterUnlock;
    };
    const Case cases[] = {
        {0, NV_SUCCESS, NV_SUCCESS, NV_EINVAL, 1, 0},  // free: taken; an unlock of a free word is refused
        {1, NV_EBUSY, -1, NV_SUCCESS, 1, 0},           // held: busy (lock would spin), unlock frees it
        {5, NV_EINVAL, NV_EINVAL, NV_EINVAL, 5, 0},    // corrupt: refused, never taken
        {-1, NV_EINVAL, NV_EINVAL, NV_EINVAL, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        // Every operation starts from the same word, which is why it is written back before each
        // one.
        volatile int32_t word = c.before;
        EXPECT_EQ(NV_SpinTryLock(&word), c.tryRc);
        EXPECT_EQ(word, c.afterTry);
        if (c.lockRc != -1) {
            word = c.before;
            EXPECT_EQ(NV_SpinLock(&word), c.lockRc);
            // A refused lock leaves the bad word as it found it, 5 stays 5, so the damage remains
            // visible.
            EXPECT_EQ(word, c.lockRc == NV_SUCCESS ? 1 : c.before);
        }
        word = c.before;
        EXPECT_EQ(NV_SpinUnlock(&word), c.unlockRc);
        // Unlock writes 0 even when it returns an error: a word of 5 or -1 is free afterwards. The
        // result tells what the word was, not whether it was changed.
        EXPECT_EQ(word, c.afterUnlock);
    }
    EXPECT_EQ(NV_SpinTryLock(nullptr), NV_EINVAL);
    EXPECT_EQ(NV_SpinLock(nullptr), NV_EINVAL);
    EXPECT_EQ(NV_SpinUnlock(nullptr), NV_EINVAL);
}

TEST(SpinWord, LockWaitsForTheHolderOnAnotherThread)
{
    volatile int32_t word = 0;
    ASSERT_EQ(NV_SpinLock(&word), NV_SUCCESS);
    // Goes to 1 just before the other thread asks for the lock and to 2 once it has it.
    std::atomic<int> stage{0};
    std::thread other([&] {
        stage = 1;
        EXPECT_EQ(NV_SpinLock(&word), NV_SUCCESS);  // spins until the holder lets go
        stage = 2;
        EXPECT_EQ(NV_SpinUnlock(&word), NV_SUCCESS);
    });
    while (stage.load() == 0) std::this_thread::yield();
    // Stage 2 needs the word to be released, which happens only on the next line, so the value
    // here is 1 whatever the timing.
    EXPECT_EQ(stage.load(), 1);  // still waiting: the word is held
    EXPECT_EQ(NV_SpinUnlock(&word), NV_SUCCESS);
    other.join();
    EXPECT_EQ(stage.load(), 2);
    EXPECT_EQ(word, 0);
}

TEST(Mutex, ProcessMutexOfADeadOwnerGivesAbandonedAndIsThenHeld)
{
    TraceCapture capture;
    NV_MUTEX m = nullptr;
    ASSERT_EQ(NV_MutexCreate(&m, NV_MUTEX_PROCESS), NV_SUCCESS);
    // The thread ends without unlocking and is joined first, so the owner is certainly gone when
    // the next lock is tried.
    std::thread([&] { EXPECT_EQ(NV_MutexLock(&m), NV_SUCCESS); }).join();  // ends holding it

    // NV_ABANDONED reports a lock that was obtained, not a failure: the caller holds it and must
    // unlock it. Treating it as an error and returning would leave the mutex held.
    EXPECT_EQ(NV_MutexLock(&m), NV_ABANDONED);
    ASSERT_FALSE(capture.msgs.empty());
    EXPECT_EQ(capture.msgs.back().context, "nvpr/process");
    EXPECT_EQ(OnOtherThread([&] { return NV_MutexTryLock(&m); }), NV_EBUSY);
    // Recursive for its owner, and a normal mutex again afterwards.
    EXPECT_EQ(NV_MutexLock(&m), NV_SUCCESS);
    // Two unlocks are due, one for the abandoned lock and one for the recursive lock just taken.
    EXPECT_EQ(NV_MutexUnlock(&m), NV_SUCCESS);
    EXPECT_EQ(NV_MutexUnlock(&m), NV_SUCCESS);
    EXPECT_EQ(OnOtherThread([&] {
        NV_RESULT rc = NV_MutexTryLock(&m);
        if (rc == NV_SUCCESS) NV_MutexUnlock(&m);
        return rc;
    }), NV_SUCCESS);
    EXPECT_EQ(NV_MutexDestroy(&m), NV_SUCCESS);
}

// ---- Semaphores ---------------------------------------------------------------------------

TEST(Semaphore, MaximumBelowInitialCreatesNothing)
{
    // Starts from a value that is not null to show that a refused create clears the handle.
    NV_SEMAPHORE s = reinterpret_cast<NV_SEMAPHORE>(0x1);
    EXPECT_EQ(NV_SemaphoreCreate(&s, 2, 1), NV_EINVAL);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(NV_SemaphoreCreate(&s, -1, 1), NV_EINVAL);
    // A maximum of 0 is refused even though it is not below the initial count.
    EXPECT_EQ(NV_SemaphoreCreate(&s, 0, 0), NV_EINVAL);
}

TEST(Semaphore, CountsUpToItsMaximum)
{
    TraceCapture capture;
    NV_SEMAPHORE s = nullptr;
    ASSERT_EQ(NV_SemaphoreCreate(&s, 0, 2), NV_SUCCESS);
    // A time-out of 0 only polls, and with a count of 0 it comes back as timed out at once.
    EXPECT_EQ(NV_SemaphoreWait(&s, 0), NV_ETIMEDOUT);
    EXPECT_EQ(NV_SemaphorePost(&s), NV_SUCCESS);
    EXPECT_EQ(NV_SemaphorePost(&s), NV_SUCCESS);
    EXPECT_NE(NV_SemaphorePost(&s), NV_SUCCESS);  // past the maximum: refused and traced
    ASSERT_EQ(capture.msgs.size(), 1u);
    EXPECT_EQ(capture.msgs[0].parts[0].call, "ReleaseSemaphore");
    // The last argument is the result to give back on a time-out. Two waits use up the two posts
    // and the third returns 4711, so the refused post added nothing to the count.
    EXPECT_EQ(NV_HandleWait(0, s, 4711), NV_SUCCESS);
    EXPECT_EQ(NV_HandleWait(0, s, 4711), NV_SUCCESS);
    EXPECT_EQ(NV_HandleWait(0, s, 4711), 4711);  // the caller's time-out result
    EXPECT_EQ(NV_SemaphoreDestroy(&s), NV_SUCCESS);
    EXPECT_EQ(s, nullptr);
}

TEST(Semaphore, PostWakesAWaiterOnAnotherThread)
{
    NV_SEMAPHORE s = nullptr;
    ASSERT_EQ(NV_SemaphoreCreate(&s, 0, 10), NV_SUCCESS);
    NV_RESULT waited = -1;
    // The order of post and wait does not matter: a post that comes first stays in the count and
    // the wait returns at once. The result is read only after the join.
    std::thread t([&] { waited = NV_SemaphoreWait(&s, -1); });
    EXPECT_EQ(NV_SemaphorePost(&s), NV_SUCCESS);
    t.join();
    EXPECT_EQ(waited, NV_SUCCESS);
    EXPECT_EQ(NV_SemaphoreDestroy(&s), NV_SUCCESS);
}

// ---- Condition variables, native and emulated ---------------------------------------------

class Cond : public ::testing::TestWithParam<bool> {
protected:
    // The test parameter picks the implementation, so every Cond test runs once against each.
    bool Emulated() const { return GetParam(); }
    int32_t Flags() const { return Emulated() ? NV_COND_EMULATED : 0; }
    void SetUp() override
    {
        NV_RuntimeInit();
        ASSERT_EQ(NV_MutexCreate(&mutex_, 0), NV_SUCCESS);
        ASSERT_EQ(NV_CondCreate(&cond_, Flags()), NV_SUCCESS);
        // Checks that the requested kind was really made; otherwise both runs could test the same
        // code without anyone noticing.
        ASSERT_EQ(cond_->kind, Emulated() ? NV_COND_KIND_EMULATED : NV_COND_KIND_NATIVE);
    }
    void TearDown() override
    {
        EXPECT_EQ(NV_CondDestroy(&cond_), NV_SUCCESS);
        EXPECT_EQ(NV_MutexDestroy(&mutex_), NV_SUCCESS);
    }
    NV_MUTEX mutex_ = nullptr;
    NV_COND cond_ = nullptr;
};

TEST_P(Cond, ZeroWaitTimesOutWithTheMutexHeldAgain)
{
    // A wait must be entered with the mutex held, because it releases the mutex while waiting and
    // takes it again before returning, on a time-out too.
    ASSERT_EQ(NV_MutexLock(&mutex_), NV_SUCCESS);
    EXPECT_EQ(NV_CondWait(&cond_, &mutex_, 0), NV_ETIMEDOUT);
    // Busy for another thread proves that the wait took the mutex back.
    EXPECT_EQ(OnOtherThread([&] { return NV_MutexTryLock(&mutex_); }), NV_EBUSY);
    // A waiter that gives up has to take itself off the counts. Left behind, it would make a later
    // signal count on a waiter that no longer exists.
    EXPECT_EQ(cond_->waiting, 0);
    EXPECT_EQ(cond_->toRelease, 0);
    EXPECT_EQ(NV_MutexUnlock(&mutex_), NV_SUCCESS);
}

TEST_P(Cond, SignalWakesOneWaiterAndBroadcastWakesAll)
{
    constexpr int kWaiters = 4;
    // Says how many threads may go on. Waiters loop on this number and not on the wake itself, so
    // a signal sent before a thread waits is not lost and a wake too many does no harm.
    int released = 0;  // guarded by the mutex
    int woken = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i)
        threads.emplace_back([&] {
            NV_MutexLock(&mutex_);
            while (released == 0) EXPECT_EQ(NV_CondWait(&cond_, &mutex_, -1), NV_SUCCESS);
            --released;
            ++woken;
            NV_MutexUnlock(&mutex_);
        });
    // One at a time with signals, the rest with one broadcast.
    for (int i = 0; i < 2; ++i) {
        NV_MutexLock(&mutex_);
        // Changed under the mutex and before the signal, so that a woken thread finds the number
        // already raised.
        ++released;
        EXPECT_EQ(NV_CondSignal(&cond_), NV_SUCCESS);
        NV_MutexUnlock(&mutex_);
    }
    NV_MutexLock(&mutex_);
    // The two signals let two threads go and this adds the other two, so a single broadcast has to
    // serve all that remain.
    released += kWaiters - 2;
    EXPECT_EQ(NV_CondBroadcast(&cond_), NV_SUCCESS);
    NV_MutexUnlock(&mutex_);
    for (auto& t : threads) t.join();
    EXPECT_EQ(woken, kWaiters);
    if (Emulated()) {
        EXPECT_EQ(cond_->waiting, 0);
        EXPECT_EQ(cond_->toRelease, 0);
    }
}

TEST_P(Cond, BroadcastWithoutWaitersIsNotKeptForLaterWaiters)
{
    // Nobody is waiting, so neither call may leave anything behind. If one did, the wait of 20 ms
    // below would return success instead of timing out.
    EXPECT_EQ(NV_CondBroadcast(&cond_), NV_SUCCESS);
    EXPECT_EQ(NV_CondSignal(&cond_), NV_SUCCESS);
    ASSERT_EQ(NV_MutexLock(&mutex_), NV_SUCCESS);
    EXPECT_EQ(NV_CondWait(&cond_, &mutex_, 20), NV_ETIMEDOUT);
    EXPECT_EQ(NV_MutexUnlock(&mutex_), NV_SUCCESS);
    if (Emulated()) {
        // The gate is open again: a wait can register.
        EXPECT_EQ(NV_SemaphoreWait(&cond_->gate, 0), NV_SUCCESS);
        EXPECT_EQ(NV_SemaphorePost(&cond_->gate), NV_SUCCESS);
    }
}

TEST_P(Cond, ProducerAndConsumersLoseNoWake)
{
    // Far more items than the queue holds, so producer and consumers keep stopping for each other.
    // One lost wake would leave the test hanging.
    constexpr int kItems = 3000;
    constexpr int kConsumers = 3;
    int queued = 0, taken = 0;
    bool done = false;
    // A second condition on the same mutex: cond_ tells consumers about items and space tells the
    // producer about room.
    NV_COND space = nullptr;
    ASSERT_EQ(NV_CondCreate(&space, Flags()), NV_SUCCESS);
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c)
        consumers.emplace_back([&] {
            NV_MutexLock(&mutex_);
            for (;;) {
                while (queued == 0 && !done) NV_CondWait(&cond_, &mutex_, -1);
                // A consumer leaves only when the queue is empty as well as done, so items queued
                // before the end are still taken.
                if (queued == 0 && done) break;
                --queued;
                ++taken;
                // Wakes the producer, which stops while two items are queued.
                NV_CondSignal(&space);
            }
            NV_MutexUnlock(&mutex_);
        });
    NV_MutexLock(&mutex_);
    for (int i = 0; i < kItems; ++i) {
        while (queued >= 2) NV_CondWait(&space, &mutex_, -1);
        ++queued;
        NV_CondSignal(&cond_);
    }
    done = true;
    // Every consumer may be asleep at this point and all must see done. A single signal would wake
    // one and leave the others waiting.
    NV_CondBroadcast(&cond_);
    // Has to come before the joins, because a woken consumer needs the mutex to leave its wait.
    NV_MutexUnlock(&mutex_);
    for (auto& t : consumers) t.join();
    EXPECT_EQ(taken, kItems);
    EXPECT_EQ(NV_CondDestroy(&space), NV_SUCCESS);
}

TEST_P(Cond, TimeoutRecordBoundsALoopOfWaits)
{
    ASSERT_EQ(NV_MutexLock(&mutex_), NV_SUCCESS);
    NV_TIMEOUT timeout;
    NV_TimeoutInit(&timeout, 60000);
    // Setting the record up does not start the clock; only the first wait does, so time spent
    // before that wait does not count.
    EXPECT_EQ(timeout.state, NV_TIMEOUT_NOT_STARTED);
    // The first wait starts the clock; pretend it started 61 s ago, past the total.
    NV_TimeoutInit(&timeout, 0);
    EXPECT_EQ(NV_CondTimedWait(&cond_, &mutex_, &timeout), NV_ETIMEDOUT);
    EXPECT_EQ(timeout.state, NV_TIMEOUT_STARTED);
    // With the clock already running, the total becomes 60 s and the start moves back 61 s. start
    // counts nanoseconds, ms milliseconds.
    timeout.ms = 60000;
    timeout.start -= 61LL * 1000000000LL;
    auto before = std::chrono::steady_clock::now();
    // The time-out covers the whole loop, so none of these waits has any time left. If each began
    // a fresh 60 s, the three would take 180 s and miss the limit below.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(NV_CondTimedWait(&cond_, &mutex_, &timeout), NV_ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));

    // A record filled in by hand with an unknown last value is refused with an error instead of
    // being waited on.
    NV_TIMEOUT bad = {0, 10, 7};
    EXPECT_EQ(NV_CondTimedWait(&cond_, &mutex_, &bad), NV_EINVAL);
    NV_TIMEOUT infinite;
    NV_TimeoutInit(&infinite, -1);
    EXPECT_EQ(infinite.state, NV_TIMEOUT_INFINITE);
    EXPECT_EQ(NV_MutexUnlock(&mutex_), NV_SUCCESS);
}

TEST_P(Cond, WaitWithAnErrorCheckingMutex)
{
    NV_MUTEX ec = nullptr;
    ASSERT_EQ(NV_MutexCreate(&ec, NV_MUTEX_ERRORCHECK), NV_SUCCESS);
    ASSERT_EQ(NV_MutexLock(&ec), NV_SUCCESS);
    // Only the emulation works with other kinds than a plain critical section.
    EXPECT_EQ(NV_CondWait(&cond_, &ec, 0), Emulated() ? NV_ETIMEDOUT : NV_EINVAL);
    // The unlock succeeds in both runs: whether the wait timed out or was refused, the caller
    // still holds the mutex.
    EXPECT_EQ(NV_MutexUnlock(&ec), NV_SUCCESS);
    EXPECT_EQ(NV_MutexDestroy(&ec), NV_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(NativeAndEmulated, Cond, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Emulated" : "Native"; });

TEST(CondKinds, ZeroedBlockIsSetUpByItsFirstWait)
{
    NV_COND_OBJ cond;
    std::memset(&cond, 0, sizeof cond);
    NV_MUTEX_OBJ mutex;
    std::memset(&mutex, 0, sizeof mutex);
    // A signal on a zeroed block succeeds without setting it up, as nobody can be waiting on it
    // yet. Only a wait needs the real object.
    EXPECT_EQ(NV_CondObjSignal(&cond), NV_SUCCESS);
    EXPECT_EQ(cond.kind, NV_COND_KIND_NONE);
    ASSERT_EQ(NV_MutexObjLock(&mutex), NV_SUCCESS);
    EXPECT_EQ(NV_CondObjWait(&cond, &mutex, 0), NV_ETIMEDOUT);
    EXPECT_NE(cond.kind, NV_COND_KIND_NONE);
    EXPECT_EQ(NV_MutexObjUnlock(&mutex), NV_SUCCESS);
    EXPECT_EQ(NV_CondObjCleanup(&cond), NV_SUCCESS);
    // Destroyed is a state of its own and not a return to the zeroed one, so a second cleanup or a
    // late signal is refused and does not revive the block.
    EXPECT_EQ(cond.kind, NV_COND_KIND_DESTROYED);
    EXPECT_EQ(NV_CondObjCleanup(&cond), NV_EINVAL);
    EXPECT_EQ(NV_CondObjSignal(&cond), NV_EINVAL);
}

TEST(CondKinds, WithoutNativeConditionVariablesEveryOneIsEmulated)
{
    NV_RuntimeInit();
    // Kept as a full copy, because the capabilities are shared by the whole process and are put
    // back at the end for the tests that follow.
    NV_RUNTIME_CAPS saved = *NV_RuntimeCaps();
    // Pretends that the platform has no condition variables, which makes create fall back to the
    // emulation although no flag asks for it.
    NV_RuntimeCaps()->condVariables = 0;
    NV_COND cond = nullptr;
    ASSERT_EQ(NV_CondCreate(&cond, 0), NV_SUCCESS);
    EXPECT_EQ(cond->kind, NV_COND_KIND_EMULATED);
    EXPECT_EQ(NV_CondDestroy(&cond), NV_SUCCESS);
    *NV_RuntimeCaps() = saved;
}

// ---- Reader-writer locks ------------------------------------------------------------------

class RwLock : public ::testing::TestWithParam<int32_t> {
protected:
    // The parameter is the creation flag, so each RwLock test runs on the native, the emulated and
    // the plain-mutex lock.
    void SetUp() override
    {
        NV_RuntimeInit();
        ASSERT_EQ(NV_RwLockCreate(&lock_, GetParam()), NV_SUCCESS);
    }
    void TearDown() override { EXPECT_EQ(NV_RwLockDestroy(&lock_), NV_SUCCESS); }
    bool Plain() const { return GetParam() == NV_RWLOCK_PLAIN; }
    NV_RWLOCK lock_ = nullptr;
};

TEST_P(RwLock, TablePerFlag)
{
    // The flag decides which table of operations the lock uses. Comparing addresses shows that the
    // right one was chosen, not merely one that behaves alike.
    const NV_RWLOCK_OPS* expected = GetParam() == NV_RWLOCK_PLAIN      ? &NV_RwLockMutexOps
                                    : GetParam() == NV_RWLOCK_EMULATED ? &NV_RwLockEmulatedOps
                                                                       : &NV_RwLockNativeOps;
    EXPECT_EQ(NV_RwLockOps(&lock_), expected);
}

TEST_P(RwLock, UnknownModeIsRefused)
{
    // Only the shared and exclusive modes exist. The refused calls take nothing, so TearDown can
    // destroy the lock without an unlock.
    EXPECT_EQ(NV_RwLockLock(&lock_, 7), NV_EINVAL);
    EXPECT_EQ(NV_RwLockTryLock(&lock_, 4), NV_EINVAL);
    EXPECT_EQ(NV_RwLockUnlock(&lock_, 0), NV_EINVAL);
}

TEST_P(RwLock, ReadersShareAndWritersExclude)
{
    ASSERT_EQ(NV_RwLockLock(&lock_, NV_RWLOCK_SHARED), NV_SUCCESS);
    // A second reader shares it (except with the plain mutex); a writer does not get in.
    EXPECT_EQ(OnOtherThread([&] {
        // The second reader gives its share back on its own thread. Left held, it would keep the
        // exclusive lock below waiting for ever.
        NV_RESULT rc = NV_RwLockTryLock(&lock_, NV_RWLOCK_SHARED);
        if (rc == NV_SUCCESS) NV_RwLockUnlock(&lock_, NV_RWLOCK_SHARED);
        return rc;
    }), Plain() ? NV_EBUSY : NV_SUCCESS);
    EXPECT_EQ(OnOtherThread([&] { return NV_RwLockTryLock(&lock_, NV_RWLOCK_EXCLUSIVE); }), NV_EBUSY);
    EXPECT_EQ(NV_RwLockUnlock(&lock_, NV_RWLOCK_SHARED), NV_SUCCESS);

    // Succeeds only if every shared hold above was released, including the one taken on the other
    // thread.
    ASSERT_EQ(NV_RwLockLock(&lock_, NV_RWLOCK_EXCLUSIVE), NV_SUCCESS);
    EXPECT_EQ(OnOtherThread([&] { return NV_RwLockTryLock(&lock_, NV_RWLOCK_SHARED); }), NV_EBUSY);
    EXPECT_EQ(NV_RwLockUnlock(&lock_, NV_RWLOCK_EXCLUSIVE), NV_SUCCESS);
}

TEST_P(RwLock, MixedReadersAndWritersKeepTheDataConsistent)
{
    long a = 0, b = 0;  // writers keep a == b
    // Atomic because several readers may hold the lock together and set it at the same moment.
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                // Even threads write and odd ones read, so two writers of 1000 rounds each give
                // the 2000 expected at the end.
                if (t % 2 == 0) {
                    NV_RwLockLock(&lock_, NV_RWLOCK_EXCLUSIVE);
                    // The two increments are separate steps, so a reader let in between them would
                    // see a one ahead of b.
                    ++a;
                    ++b;
                    NV_RwLockUnlock(&lock_, NV_RWLOCK_EXCLUSIVE);
                } else {
                    NV_RwLockLock(&lock_, NV_RWLOCK_SHARED);
                    if (a != b) torn = true;
                    NV_RwLockUnlock(&lock_, NV_RWLOCK_SHARED);
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(a, 2000);
}

INSTANTIATE_TEST_SUITE_P(Tables, RwLock, ::testing::Values(0, NV_RWLOCK_EMULATED, NV_RWLOCK_PLAIN),
                         [](const auto& info) {
                             return info.param == 0 ? "Native" : info.param == NV_RWLOCK_EMULATED ? "Emulated" : "Plain";
                         });

// ---- Atomics ------------------------------------------------------------------------------

TEST(Atomic, OperationsReturnWhatTheyPromise)
{
    volatile int32_t word = 5;
    // The arguments are the new value and then the expected one, and the result is what the word
    // held before. Here 5 matches and 7 is stored; in the second call 6 does not match 5, so 5 is
    // returned and the word stays.
    EXPECT_EQ(NV_AtomicCompareExchange(&word, 7, 5), 5);
    EXPECT_EQ(word, 7);
    word = 5;
    EXPECT_EQ(NV_AtomicCompareExchange(&word, 7, 6), 5);
    EXPECT_EQ(word, 5);
    EXPECT_EQ(NV_AtomicLoad(&word), 5);
    EXPECT_EQ(word, 5);
    word = INT32_MIN;  // the load's own compare value stays as it is
    EXPECT_EQ(NV_AtomicLoad(&word), INT32_MIN);
    // Store returns the value just written. Add, subtract and exchange return the old one: 9
    // becomes 12, then 10, then 1, and the results are 9, 12 and 10.
    EXPECT_EQ(NV_AtomicStore(&word, 9), 9);
    EXPECT_EQ(NV_AtomicAdd(&word, 3), 9);
    EXPECT_EQ(NV_AtomicSub(&word, 2), 12);
    EXPECT_EQ(NV_AtomicExchange(&word, 1), 10);
    EXPECT_EQ(word, 1);
}
