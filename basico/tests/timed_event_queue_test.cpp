// Timed event queue: delivery order (due time, then scheduling order), time-outs of each waiter
// on its own, data copies in and out, look-up and cancel by name and pattern, closing, and the
// delay until a clock time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework_test_support.h"
#include "nv_syscall.h"
#include "nv_thread_local.h"
#include "timed_event_queue.h"
#include "nv_runtime_thread.h"

namespace {

using nvtest::RuntimeThread;

// Each test gets a fresh queue. TearDown also requires the destroy to null the caller's pointer,
// which it can do because it receives the pointer's address, and it resets the system call table
// for the next test.
class TimerQueue : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(TimerQueueCreate(&q_), NV_SUCCESS); }
    void TearDown() override
    {
        TimerQueueDestroy(&q_);
        EXPECT_EQ(q_, nullptr);
        NV_SyscallReset();
    }
    // A failed wait is recorded but does not stop the test, so the caller still compares the
    // returned number. The five-second default keeps a lost event from hanging the run.
    int32_t Next(int64_t timeoutMs = 5000)
    {
        int32_t v = -1;
        EXPECT_EQ(TimerWait(q_, &v, sizeof v, timeoutMs), NV_SUCCESS);
        return v;
    }
    TimedEventQueue* q_ = nullptr;
};

// The steady clock is immune to changes of the system time. The cast drops fractions, so 99.9 ms
// counts as 99.
int64_t ElapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

TEST_F(TimerQueue, EventsOfTheSameMomentKeepTheirOrder)
{
    // Every round passes the address of the same loop variable, so the order check below holds
    // only if the queue copies the data when it schedules. All delays are 0, which leaves the
    // scheduling order to settle ties.
    for (int32_t i = 0; i < 200; ++i) ASSERT_EQ(TimerSchedule(q_, nullptr, &i, sizeof i, 0), NV_SUCCESS);
    EXPECT_EQ(TimerPendingCount(q_), 200);
    for (int32_t i = 0; i < 200; ++i) ASSERT_EQ(Next(), i);
    EXPECT_EQ(TimerPendingCount(q_), 0);
}

TEST_F(TimerQueue, EarlierDueTimeComesFirstWhateverTheSchedulingOrder)
{
    int32_t late = 1, early = 2;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(TimerSchedule(q_, "late", &late, sizeof late, 150), NV_SUCCESS);
    ASSERT_EQ(TimerSchedule(q_, "early", &early, sizeof early, 0), NV_SUCCESS);
    EXPECT_EQ(Next(), 2);
    EXPECT_EQ(Next(), 1);
    // The clock was started before the first event was scheduled, so the elapsed time covers the
    // whole 150 ms delay. The slack allows for a hand-out slightly before the due time.
    EXPECT_GE(ElapsedMs(start), 150 - kTimerDueSlackMs);  // not handed out before it was due
}

TEST_F(TimerQueue, WaitOnAnEmptyQueueTimesOut)
{
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TimerWait(q_, buf, sizeof buf, 100), NV_ETIMEDOUT);
    const int64_t took = ElapsedMs(start);
    // One millisecond less than the time-out, because ElapsedMs rounds down. The upper limit is
    // wide so that a busy machine does not fail the test.
    EXPECT_GE(took, 99);
    EXPECT_LT(took, 10000);
    // A time-out clears the caller's buffer: the eight 'x' set above must all have become zero
    // bytes.
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0'));
    // An event due after the waiter's time-out does not end the wait early, nor is it taken.
    ASSERT_EQ(TimerSchedule(q_, "later", "d", 1, 60000), NV_SUCCESS);
    EXPECT_EQ(TimerWait(q_, buf, sizeof buf, 30), NV_ETIMEDOUT);
    EXPECT_EQ(TimerPendingCount(q_), 1);
    // A time-out of 0 only polls: nothing is due yet, so it reports the time-out at once.
    EXPECT_EQ(TimerWait(q_, buf, sizeof buf, 0), NV_ETIMEDOUT);
}

TEST_F(TimerQueue, DataIsCopiedAndZeroFilledOrCut)
{
    const char data[] = "0123456789";
    ASSERT_EQ(TimerSchedule(q_, "a", data, 10, 0), NV_SUCCESS);
    ASSERT_EQ(TimerSchedule(q_, "b", data, 10, 0), NV_SUCCESS);
    ASSERT_EQ(TimerSchedule(q_, "c", nullptr, 0, 0), NV_SUCCESS);
    char big[16];
    std::memset(big, 'x', sizeof big);
    ASSERT_EQ(TimerWait(q_, big, sizeof big, 1000), NV_SUCCESS);
    // Ten bytes were stored without a terminator, so the remaining six of the sixteen are filled
    // with zeros.
    EXPECT_EQ(std::string(big, sizeof big), std::string("0123456789") + std::string(6, '\0'));
    char small[4];
    ASSERT_EQ(TimerWait(q_, small, sizeof small, 1000), NV_SUCCESS);
    // A buffer that is too small still gives NV_SUCCESS: four of the ten bytes arrive and the call
    // does not report the cut.
    EXPECT_EQ(std::string(small, sizeof small), "0123");
    // Both outputs start with junk values, which proves that the call itself sets them to null and
    // 0.
    void* p = reinterpret_cast<void*>(1);
    size_t n = 99;
    ASSERT_EQ(TimerWaitPointer(q_, &p, &n, 1000), NV_SUCCESS);  // the event without data
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n, 0u);

    ASSERT_EQ(TimerSchedule(q_, nullptr, data, 10, 0), NV_SUCCESS);
    ASSERT_EQ(TimerWaitPointer(q_, &p, &n, 1000), NV_SUCCESS);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(p), n), "0123456789");
    // Data received through TimerWaitPointer belongs to the caller, who must release it with this
    // call.
    TimerFreeEventData(p);

    // Null data is refused only together with a size above 0; null with size 0 was accepted for
    // event "c" above.
    EXPECT_EQ(TimerSchedule(q_, "x", nullptr, 4, 0), NV_EINVAL);
    EXPECT_EQ(TimerSchedule(nullptr, "x", nullptr, 0, 0), NV_EINVAL);
}

TEST_F(TimerQueue, ExistsAndCancelByNameOrPattern)
{
    // The 60-second delay keeps these events from falling due while the test looks them up and
    // cancels them.
    for (const char* name : {"2-04./espelho.log/a.log", "3-04./espelho.log/a.log", "2-04./Espelho.LOG/b.log"})
        ASSERT_EQ(TimerSchedule(q_, name, nullptr, 0, 60000), NV_SUCCESS);
    ASSERT_EQ(TimerSchedule(q_, nullptr, nullptr, 0, 60000), NV_SUCCESS);  // no name: never matches

    struct Case { const char* name; int32_t mode; int exists; } cases[] = {
        {"2-04./espelho.log/a.log", kTimerMatchExact, 1},
        {"2-04./espelho.log/A.log", kTimerMatchExact, 0},
        {"2-04./espelho.log", kTimerMatchExact, 0},  // a prefix is not the name
        {"2-*", kTimerMatchExact, 0},                // no wildcards in exact mode
        {"2-*b.log", kTimerMatchWildcard, 1},
        {"2-*espelho.log/b.log", kTimerMatchWildcard, 0},      // case counts in even modes
        {"2-*espelho.log/b.log", kTimerMatchWildcardNoCase, 1},
        {"2-*espelho.log/b.log", 3, 1},                        // any odd mode ignores case
        {"4-*", kTimerMatchWildcardNoCase, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(TimerExists(q_, c.name, c.mode), c.exists) << c.name << " " << c.mode;

    // Four events are pending and two names start with "2-", so two remain: the "3-04" event and
    // the one without a name.
    EXPECT_EQ(TimerCancel(q_, "2-*", kTimerMatchWildcard), 2);
    EXPECT_EQ(TimerPendingCount(q_), 2);
    EXPECT_EQ(TimerExists(q_, "3-04./espelho.log/a.log", kTimerMatchExact), 1);
    EXPECT_EQ(TimerCancel(q_, "3-04./espelho.log/a.log", kTimerMatchExact), 1);
    EXPECT_EQ(TimerCancel(q_, "3-04./espelho.log/a.log", kTimerMatchExact), 0);
    // The event without a name is left, since no cancel by name can reach it.
    EXPECT_EQ(TimerPendingCount(q_), 1);
}

TEST_F(TimerQueue, EachWaiterKeepsItsOwnTimeOut)
{
    // The other thread writes these while this one reads them, hence atomics. The -1 means that
    // the wait has not returned yet.
    std::atomic<NV_RESULT> unlimited{-1};
    std::atomic<int32_t> got{-1};
    RuntimeThread forever([&] {
        int32_t v = -1;
        // A negative time-out waits without limit.
        unlimited = TimerWait(q_, &v, sizeof v, -1);
        got = v;
    });
    // Short waits time out one after another while the other waiter stays.
    for (int i = 0; i < 3; ++i) {
        int32_t v;
        EXPECT_EQ(TimerWait(q_, &v, sizeof v, 20), NV_ETIMEDOUT);
    }
    EXPECT_EQ(unlimited.load(), -1);
    int32_t seven = 7;
    // The short waits are over, so the unlimited waiter is the only one that can take this event.
    ASSERT_EQ(TimerSchedule(q_, nullptr, &seven, sizeof seven, 0), NV_SUCCESS);
    forever.Join();
    EXPECT_EQ(unlimited.load(), NV_SUCCESS);
    EXPECT_EQ(got.load(), 7);
}

TEST_F(TimerQueue, CloseWakesWaitersAndRefusesNewEvents)
{
    // Not due for a minute, so the waiter below blocks instead of receiving it.
    ASSERT_EQ(TimerSchedule(q_, "pending", "p", 1, 60000), NV_SUCCESS);
    std::atomic<NV_RESULT> result{-1};
    RuntimeThread waiter([&] {
        char b[4];
        result = TimerWait(q_, b, sizeof b, -1);
    });
    // Gives the waiter time to block. Should the close come first after all, the wait returns the
    // same NV_EINTR, so the result does not depend on timing.
    NV_Sleep(30);
    ASSERT_EQ(TimerQueueClose(q_), NV_SUCCESS);
    waiter.Join();
    EXPECT_EQ(result.load(), NV_EINTR);
    EXPECT_EQ(TimerSchedule(q_, "x", nullptr, 0, 0), NV_EINTR);
    char b[4];
    // Once closed, even a poll reports NV_EINTR rather than a time-out, although an event is still
    // pending.
    EXPECT_EQ(TimerWait(q_, b, sizeof b, 0), NV_EINTR);
    // The pending event is freed by the destroy (the sanitizer build checks for the leak).
}

TEST_F(TimerQueue, HugeDelaysDoNotWrapAround)
{
    int32_t soon = 1, never = 2;
    // Added to the current time without a limit, this delay would overflow into the past and the
    // event would be delivered first.
    ASSERT_EQ(TimerSchedule(q_, nullptr, &never, sizeof never, INT64_MAX), NV_SUCCESS);
    ASSERT_EQ(TimerSchedule(q_, nullptr, &soon, sizeof soon, -5), NV_SUCCESS);  // negative: now
    EXPECT_EQ(Next(), 1);
    int32_t v;
    EXPECT_EQ(TimerWait(q_, &v, sizeof v, 20), NV_ETIMEDOUT);
}

// ---- delay until a clock time -----------------------------------------------------------------

class DelayUntil : public ::testing::Test {
protected:
    // Freezes the clock at 14:07:09 local time on 5 March 2024, so the expected delays are exact
    // and do not depend on when the test runs.
    void SetUp() override
    {
        fwtest::g_fakeNow = fwtest::LocalSeconds(2024, 3, 5, 14, 7, 9);
        nv_sys.clock_gettime = fwtest::FakeClock;
    }
    void TearDown() override { NV_SyscallReset(); }
};

TEST_F(DelayUntil, ClockTimesTodayAndTomorrow)
{
    const int64_t now = fwtest::g_fakeNow;
    // Delays are in milliseconds. For "15:00" that is 54000 - 50829 = 3171 seconds, thus 3171000.
    // A time already passed gives 0 unless nextDay moves it to tomorrow, while unusable text gives
    // 0 even with nextDay set. The caller therefore cannot tell "now" from "not understood".
    struct Case { const char* text; const char* format; int nextDay; int64_t expect; } cases[] = {
        {"14:08:09", "%H:%M:%S", 0, 60000},
        {"15:00", "%H:%M", 0, (15 * 3600 - (14 * 3600 + 7 * 60 + 9)) * 1000},  // seconds 0, not now's
        {"14:00", "%H:%M", 0, 0},                                              // passed: 0
        {"14:00", "%H:%M", 1, (fwtest::LocalSeconds(2024, 3, 6, 14, 0, 0) - now) * 1000},
        {"06/03/2024 00:00", "%d/%m/%Y %H:%M", 0, (fwtest::LocalSeconds(2024, 3, 6, 0, 0, 0) - now) * 1000},
        {"14:07:09", "%H:%M:%S", 0, 0},
        {"ab:cd", "%H:%M", 0, 0},
        {"25:00", "%H:%M", 1, 0},       // no such time
        {"14:61", "%H:%M", 1, 0},
        {"31/04/2024", "%d/%m/%Y", 1, 0},  // no such day
        {"15:00 tail", "%H:%M", 0, 0},  // text left over
        {"", "%H:%M", 1, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(TimerDelayUntil(c.text, c.format, c.nextDay), c.expect) << c.text;
    EXPECT_EQ(TimerDelayUntil(nullptr, "%H", 0), 0);
}
