// Threads and their records, clean-up functions, creation hooks, thread-local keys, call-once,
// sleeping, environment reads and the runtime's start-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nv_sync.h"
#include "nv_syscall.h"
#include "nv_thread_local.h"
#include "trace_capture.h"

namespace {

// Starts the runtime for the thread, key, call-once, sleep and environment tests. Several of them
// replace entries of nv_sys to force a failure, and the reset after each test keeps a replaced
// call from reaching the next one. Entry functions cannot capture, so they report through exit
// codes, statics and semaphores.
class Threads : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(NV_RuntimeInit(), NV_SUCCESS); }
    void TearDown() override { NV_SyscallReset(); }
};

// The number travels inside the pointer itself, so nothing has to be allocated or kept alive: 42
// goes in as the argument and comes out as the exit code.
int32_t ReturnArgument(void* arg)
{
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(arg));
}

}  // namespace

TEST_F(Threads, JoinGivesTheExitCodeAlsoAfterTheThreadEnded)
{
    NV_THREAD t = nullptr;
    ASSERT_EQ(NV_ThreadInit(&t, ReturnArgument, reinterpret_cast<void*>(42), nullptr), NV_SUCCESS);
    ASSERT_NE(t, nullptr);
    // Let it end first: its own reference is gone, the creator's keeps the record.
    while (__atomic_load_n(&t->refs, __ATOMIC_ACQUIRE) != 1) std::this_thread::yield();
    int32_t code = 0;
    // By now the count has fallen to 1, so the thread is done with the record and the join reads
    // the code kept there. It also clears the handle, which is why a second join is refused.
    EXPECT_EQ(NV_ThreadJoin(&t, &code), NV_SUCCESS);
    EXPECT_EQ(code, 42);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(NV_ThreadJoin(&t, &code), NV_EINVAL);
    EXPECT_EQ(NV_ThreadDetach(nullptr), NV_EINVAL);
}

TEST_F(Threads, DetachedThreadsRunAndFreeTheirRecords)
{
    // Static, so that the captureless entry can reach it and so that it outlives any detached
    // thread still in its last steps.
    static NV_SEMAPHORE done;
    ASSERT_EQ(NV_SemaphoreCreate(&done, 0, 100), NV_SUCCESS);
    auto entry = [](void*) -> int32_t {
        NV_SemaphorePost(&done);
        return 0;
    };
    // A null out handle, and an explicit detach before and after the thread's end.
    ASSERT_EQ(NV_ThreadInit(nullptr, entry, nullptr, nullptr), NV_SUCCESS);
    NV_THREAD early = nullptr, late = nullptr;
    ASSERT_EQ(NV_ThreadInit(&early, entry, nullptr, nullptr), NV_SUCCESS);
    // The thread may not have started yet, may be running or may be over; the detach has to
    // succeed in each case.
    EXPECT_EQ(NV_ThreadDetach(early), NV_SUCCESS);
    ASSERT_EQ(NV_ThreadInit(&late, entry, nullptr, nullptr), NV_SUCCESS);
    // Three threads post once each, so three waits show that all of them ran, in whatever order.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(NV_SemaphoreWait(&done, -1), NV_SUCCESS);
    while (__atomic_load_n(&late->refs, __ATOMIC_ACQUIRE) != 1) std::this_thread::yield();
    // The thread has already dropped its own reference, so this detach gives up the last one.
    EXPECT_EQ(NV_ThreadDetach(late), NV_SUCCESS);
    NV_Sleep(20);  // let the detached ones finish their last steps before the leak check
    EXPECT_EQ(NV_SemaphoreDestroy(&done), NV_SUCCESS);
}

TEST_F(Threads, ArgumentCopyIsPrivateToTheThread)
{
    struct Arg { char text[16]; } arg;
    std::strcpy(arg.text, "original");
    static NV_SEMAPHORE go;
    // Holds the thread back until the caller's buffer has been overwritten. Without it the thread
    // could compare too early and pass even if it shared the buffer.
    ASSERT_EQ(NV_SemaphoreCreate(&go, 0, 1), NV_SUCCESS);
    auto entry = [](void* p) -> int32_t {
        NV_SemaphoreWait(&go, -1);
        return std::strcmp(static_cast<Arg*>(p)->text, "original") == 0 ? 1 : 0;
    };
    NV_THREAD t = nullptr;
    // The copy must be complete when this call returns, because the buffer is changed straight
    // afterwards.
    ASSERT_EQ(NV_ThreadInitEx(&t, entry, &arg, sizeof arg, nullptr), NV_SUCCESS);
    std::strcpy(arg.text, "changed");  // the caller's buffer, not the thread's copy
    NV_SemaphorePost(&go);
    int32_t code = -1;
    ASSERT_EQ(NV_ThreadJoin(&t, &code), NV_SUCCESS);
    EXPECT_EQ(code, 1);

    // No data: the thread gets size bytes of its own.
    auto zeros = [](void* p) -> int32_t {
        const unsigned char* b = static_cast<unsigned char*>(p);
        // The bound must match the size of 64 given at creation. One non-zero byte turns the exit
        // code into 0.
        for (int i = 0; i < 64; ++i)
            if (b[i]) return 0;
        return 1;
    };
    ASSERT_EQ(NV_ThreadInitEx(&t, zeros, nullptr, 64, nullptr), NV_SUCCESS);
    ASSERT_EQ(NV_ThreadJoin(&t, &code), NV_SUCCESS);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(NV_SemaphoreDestroy(&go), NV_SUCCESS);
}

TEST_F(Threads, RuntimeThreadSeesItsRecordAndItsId)
{
    struct Seen {
        NV_THREAD_REC* thread;
        int32_t state;
        uint32_t id;
    };
    static Seen seen;
    auto entry = [](void*) -> int32_t {
        NV_THREAD_LOCAL* rec = NV_TraceGetThreadState(0);
        // A missing record is stored as null and -1, so it shows up as a failed comparison in the
        // test and not as a crash in the thread.
        seen = {rec ? rec->thread : nullptr, rec ? rec->state : -1, NV_ThreadGetId(nullptr)};
        return 0;
    };
    NV_THREAD t = nullptr;
    ASSERT_EQ(NV_ThreadInit(&t, entry, nullptr, nullptr), NV_SUCCESS);
    // The id and the record's address are taken before the join, which clears the handle.
    // Afterwards the address is compared but not followed, as the record may be gone.
    uint32_t id = NV_ThreadGetId(&t);
    NV_THREAD_REC* rec = t;
    ASSERT_EQ(NV_ThreadJoin(&t, nullptr), NV_SUCCESS);
    EXPECT_EQ(seen.thread, rec);
    EXPECT_EQ(seen.state, NV_THREAD_STATE_ENTRY);
    EXPECT_EQ(seen.id, id);
    EXPECT_NE(id, NV_ThreadGetId(nullptr));
    EXPECT_EQ(NV_ProcessGetId(), static_cast<uint32_t>(getpid()));
}

TEST_F(Threads, CleanUpFunctionsRunLastRegisteredFirst)
{
    static std::vector<std::string> order;
    order.clear();
    auto record = [](void* data) { order.push_back(static_cast<const char*>(data)); };
    // A static pointer, so that the captureless entry can use the function.
    static NV_THREAD_ATEXIT_FN recordFn = record;
    auto entry = [](void*) -> int32_t {
        // Static, because the clean-up functions read these texts after the entry has returned,
        // when its locals no longer exist.
        static char first[] = "first", second[] = "second";
        // Each failed check returns its own number, so the exit code tells which registration went
        // wrong.
        if (NV_ThreadAtExit(recordFn, first, 0) != NV_SUCCESS) return 1;
        if (NV_ThreadAtExit(recordFn, second, 0) != NV_SUCCESS) return 2;
        // A null function and a non-zero last argument are refused. Neither may leave an entry on
        // the list, since the final order must hold exactly three texts.
        if (NV_ThreadAtExit(nullptr, first, 0) != NV_EINVAL) return 3;
        if (NV_ThreadAtExit(recordFn, first, 1) != NV_EINVAL) return 4;
        order.push_back("entry returns");
        return 0;
    };
    NV_THREAD t = nullptr;
    ASSERT_EQ(NV_ThreadInit(&t, entry, nullptr, nullptr), NV_SUCCESS);
    int32_t code = -1;
    ASSERT_EQ(NV_ThreadJoin(&t, &code), NV_SUCCESS);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(order, (std::vector<std::string>{"entry returns", "second", "first"}));
}

TEST_F(Threads, CleanUpFunctionsAreForRuntimeThreadsOnly)
{
    auto fn = [](void*) {};
    // The start-up thread and a thread the runtime did not start.
    EXPECT_EQ(NV_ThreadAtExit(fn, nullptr, 0), NV_EOPNOTSUPP);
    NV_RESULT foreign = -1;
    std::thread([&] { foreign = NV_ThreadAtExit(fn, nullptr, 0); }).join();
    EXPECT_EQ(foreign, NV_EOPNOTSUPP);
    NV_THREAD_LOCAL* rec = NV_TraceGetThreadState(0);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->state, NV_THREAD_STATE_STARTUP);
    // Running the list is refused for the start-up thread just as registering is.
    EXPECT_EQ(NV_ThreadRunAtExit(rec), NV_EOPNOTSUPP);
}

TEST_F(Threads, LightThreadsTakeNoHandleAndNoArgumentCopy)
{
    static NV_SEMAPHORE done;
    ASSERT_EQ(NV_SemaphoreCreate(&done, 0, 1), NV_SUCCESS);
    // A size of 0, no hooks and the light kind.
    NV_THREAD_ATTR light = {0, nullptr, NV_THREAD_KIND_LIGHT};
    auto entry = [](void*) -> int32_t {
        // No runtime record and no clean-up list on a light thread.
        NV_RESULT rc = NV_ThreadAtExit([](void*) {}, nullptr, 0);
        // Posts only on the expected answer. There is no handle and so no exit code, and with any
        // other answer the wait below, which has no time limit, would not end.
        if (rc == NV_EOPNOTSUPP) NV_SemaphorePost(&done);
        return 0;
    };
    NV_THREAD t = nullptr;
    char data[4] = {};
    // Asking for a handle and passing data to copy are both refused before a thread starts, so the
    // single post comes from the third call.
    EXPECT_EQ(NV_ThreadInit(&t, entry, nullptr, &light), NV_EINVAL);
    EXPECT_EQ(NV_ThreadInitEx(nullptr, entry, data, sizeof data, &light), NV_EINVAL);
    ASSERT_EQ(NV_ThreadInit(nullptr, entry, nullptr, &light), NV_SUCCESS);
    EXPECT_EQ(NV_SemaphoreWait(&done, -1), NV_SUCCESS);
    NV_Sleep(20);  // let it finish before the leak check
    EXPECT_EQ(NV_SemaphoreDestroy(&done), NV_SUCCESS);
}

TEST_F(Threads, CreationHookDecidesOrPassesOn)
{
    struct Hook {
        NV_THREAD_HOOKS table;
        NV_RESULT answer;
        int creates;
        int runs;
    };
    // Static, because the hook functions have no captures and reach the answer and the counters
    // through it.
    static Hook hook;
    hook = {};
    hook.table.create = [](const NV_THREAD_HOOKS*, NV_THREAD*, NV_THREAD_ENTRY, void*, size_t,
                           const NV_THREAD_ATTR*) -> NV_RESULT {
        ++hook.creates;
        return hook.answer;
    };
    hook.table.run = [](const NV_THREAD_HOOKS*, void** context, NV_THREAD_ENTRY entry, void* arg) -> int32_t {
        ++hook.runs;
        NV_THREAD_LOCAL* rec = NV_TraceGetThreadState(0);
        // Checks that the thread is marked as hooked and that the hook gets the context stored in
        // the thread's own record. If not, the exit code is -5.
        if (!rec || rec->state != NV_THREAD_STATE_HOOK || context != rec->hookContext) return -5;
        // The added 100 proves that the code passed through the hook: the entry returns 7 and the
        // join must see 107.
        return entry(arg) + 100;
    };
    NV_THREAD_ATTR attr = {0, &hook.table, 0};

    // 303: the default creation follows, and the new thread runs through the hook.
    hook.answer = NV_CONTINUE;
    NV_THREAD t = nullptr;
    ASSERT_EQ(NV_ThreadInit(&t, ReturnArgument, reinterpret_cast<void*>(7), &attr), NV_SUCCESS);
    int32_t code = 0;
    ASSERT_EQ(NV_ThreadJoin(&t, &code), NV_SUCCESS);
    EXPECT_EQ(code, 107);
    EXPECT_EQ(hook.creates, 1);
    EXPECT_EQ(hook.runs, 1);

    // Anything else is the hook's own answer: nothing is started here.
    for (NV_RESULT answer : {NV_SUCCESS, NV_ENOMEM}) {
        hook.answer = answer;
        t = nullptr;
        // Even when the hook answers NV_SUCCESS the default creation must not follow, so the
        // handle stays null and the run counter stays at 1.
        EXPECT_EQ(NV_ThreadInit(&t, ReturnArgument, nullptr, &attr), answer);
        EXPECT_EQ(t, nullptr);
    }
    EXPECT_EQ(hook.runs, 1);
}

TEST_F(Threads, FailedStartIsTracedAndLeavesNoHandle)
{
    TraceCapture capture;
    // pthread_create returns its error as the result and does not use errno, so the replacement
    // does the same.
    nv_sys.pthread_create = [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; };
    // Starts as a non-null dummy, so the null below shows that the failed call cleared it.
    NV_THREAD t = reinterpret_cast<NV_THREAD>(0x1);
    EXPECT_EQ(NV_ThreadInit(&t, ReturnArgument, nullptr, nullptr), NV_EAGAIN);
    EXPECT_EQ(t, nullptr);
    ASSERT_EQ(capture.msgs.size(), 1u);
    EXPECT_EQ(capture.msgs[0].context, "nvpr/process");
    EXPECT_EQ(capture.msgs[0].parts[0].call, "pthread_create");
    EXPECT_EQ(capture.msgs[0].parts[0].error, EAGAIN);
}

TEST_F(Threads, NoRuntimeSlotNoThreads)
{
    NV_ThreadLocalSetSlotStatusForTest(NV_EAGAIN);
    NV_THREAD t = nullptr;
    EXPECT_EQ(NV_ThreadInit(&t, ReturnArgument, nullptr, nullptr), NV_EAGAIN);
    // Put back at once, before the last check, because this fixture's TearDown does not reset the
    // slot status.
    NV_ThreadLocalSetSlotStatusForTest(NV_SUCCESS);
    EXPECT_EQ(t, nullptr);
}

TEST_F(Threads, JoiningItselfFailsAndKeepsTheHandle)
{
    auto entry = [](void*) -> int32_t {
        NV_THREAD self = NV_TraceGetThreadState(0)->thread;
        // A second variable, so that the entry can tell whether the failed join cleared the handle
        // it was given.
        NV_THREAD handle = self;
        NV_RESULT rc = NV_ThreadJoin(&handle, nullptr);
        return rc == NV_EDEADLK && handle == self ? 1 : 0;
    };
    TraceCapture capture;
    NV_THREAD t = nullptr;
    ASSERT_EQ(NV_ThreadInit(&t, entry, nullptr, nullptr), NV_SUCCESS);
    int32_t code = 0;
    ASSERT_EQ(NV_ThreadJoin(&t, &code), NV_SUCCESS);
    // The outer join still gets the code, so the refused one did not use up the thread's record.
    EXPECT_EQ(code, 1);
}

// ---- Thread-local keys --------------------------------------------------------------------

TEST_F(Threads, TlsKeysHoldOneValuePerThread)
{
    NV_TLS_KEY key = nullptr;
    ASSERT_EQ(NV_TlsCreate(&key, 0), NV_SUCCESS);
    // Starts non-null, so that the null below must have been written by NV_TlsGet.
    void* value = reinterpret_cast<void*>(1);
    EXPECT_EQ(NV_TlsGet(&key, &value), NV_SUCCESS);
    EXPECT_EQ(value, nullptr);
    // The two variables serve as distinct addresses; their contents are not used.
    int mine = 0, theirs = 0;
    EXPECT_EQ(NV_TlsSet(&key, &mine), NV_SUCCESS);
    // The new thread must see null although this thread has set the key, and what it stores must
    // not replace the value here.
    std::thread([&] {
        void* v = reinterpret_cast<void*>(1);
        NV_TlsGet(&key, &v);
        EXPECT_EQ(v, nullptr);
        NV_TlsSet(&key, &theirs);
        NV_TlsGet(&key, &v);
        EXPECT_EQ(v, &theirs);
    }).join();
    EXPECT_EQ(NV_TlsGet(&key, &value), NV_SUCCESS);
    EXPECT_EQ(value, &mine);
    EXPECT_EQ(NV_TlsDestroy(&key), NV_SUCCESS);
    EXPECT_EQ(key, nullptr);
}

TEST_F(Threads, NoFreeTlsSlotGives11)
{
    nv_sys.pthread_key_create = [](pthread_key_t*, void (*)(void*)) { return EAGAIN; };
    // A non-null dummy again, to show that the failed create clears the key.
    NV_TLS_KEY key = reinterpret_cast<NV_TLS_KEY>(0x1);
    EXPECT_EQ(NV_TlsCreate(&key, 0), NV_EAGAIN);
    EXPECT_EQ(key, nullptr);
}

// ---- Call-once ----------------------------------------------------------------------------

TEST_F(Threads, CallOnceRunsTheFunctionOnceForTwoThreads)
{
    static std::atomic<int> runs;
    static NV_ONCE once;
    runs = 0;
    once = 0;
    auto fn = []() -> NV_RESULT {
        ++runs;
        NV_Sleep(50);  // the other caller arrives while this one runs
        return NV_SUCCESS;
    };
    // Both threads spin on this flag, so that they call at nearly the same moment.
    std::atomic<bool> go{false};
    NV_RESULT results[2] = {-1, -1};
    std::thread a([&] { while (!go) {} results[0] = NV_CallOnce(fn, &once); });
    std::thread b([&] { while (!go) {} results[1] = NV_CallOnce(fn, &once); });
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(runs.load(), 1);
    // Either thread may win, so the results are compared sorted: the one that ran the function
    // gets NV_SUCCESS, and the one that waited gets NV_FINISHED.
    EXPECT_EQ(std::min(results[0], results[1]), NV_SUCCESS);
    EXPECT_EQ(std::max(results[0], results[1]), NV_FINISHED);
    EXPECT_EQ(once, 1);
    EXPECT_EQ(NV_CallOnce(fn, &once), NV_FINISHED);
}

TEST_F(Threads, CallOnceFromItsOwnFunctionGives35)
{
    static NV_ONCE outer, inner;
    static NV_RESULT nestedSame, nestedOther;
    outer = inner = 0;
    auto outerFn = []() -> NV_RESULT {
        // The outer function is still running, so waiting for this flag would mean waiting for
        // itself. The call is refused instead, while a different flag works as usual.
        nestedSame = NV_CallOnce([]() -> NV_RESULT { return NV_SUCCESS; }, &outer);
        nestedOther = NV_CallOnce([]() -> NV_RESULT { return NV_SUCCESS; }, &inner);
        return NV_SUCCESS;
    };
    EXPECT_EQ(NV_CallOnce(outerFn, &outer), NV_SUCCESS);
    EXPECT_EQ(nestedSame, NV_EDEADLK);
    EXPECT_EQ(nestedOther, NV_SUCCESS);
    // The refused nested call does not spoil the outer one, which still ends as done.
    EXPECT_EQ(outer, 1);
    EXPECT_EQ(inner, 1);
}

// ---- Sleep and environment ----------------------------------------------------------------

TEST_F(Threads, SleepCutShortGives4)
{
    EXPECT_EQ(NV_Sleep(1), NV_SUCCESS);
    // Fails at once, as if a signal had arrived. NV_Sleep must report this and not try again,
    // since a retry against this replacement would never end.
    nv_sys.nanosleep = [](const struct timespec*, struct timespec*) {
        errno = EINTR;
        return -1;
    };
    EXPECT_EQ(NV_Sleep(1000), NV_EINTR);
}

TEST_F(Threads, EnvGetResults)
{
    const std::string name = "NV_TEST_ENV_" + std::to_string(getpid());
    ASSERT_EQ(setenv(name.c_str(), "0123456789", 1), 0);
    // The value has 10 characters and needs 11 bytes with its terminator, so 32 and 11 fit. With 5
    // bytes, four characters and the terminator are written and NV_ERANGE is returned.
    struct Case { size_t size; NV_RESULT rc; const char* text; } cases[] = {
        {32, NV_SUCCESS, "0123456789"},
        {11, NV_SUCCESS, "0123456789"},
        {5, NV_ERANGE, "0123"},
    };
    for (const auto& c : cases) {
        char buf[32];
        // Filled with 'x', so that a missing terminator shows up in the comparison.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(NV_EnvGet(buf, c.size, name.c_str()), c.rc) << c.size;
        EXPECT_STREQ(buf, c.text) << c.size;
    }
    char none[1] = {'x'};
    // With no room even for a terminator, a variable that exists gives NV_EINVAL.
    EXPECT_EQ(NV_EnvGet(none, 0, name.c_str()), NV_EINVAL);

    unsetenv(name.c_str());
    char buf[10];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(NV_EnvGet(buf, sizeof buf, name.c_str()), NV_NOTFOUND);
    EXPECT_STREQ(buf, "");
    // For a missing variable the size of 0 does not matter: the answer is still NV_NOTFOUND, and
    // the buffer is left alone, whereas the larger one above got an empty string.
    EXPECT_EQ(NV_EnvGet(none, 0, name.c_str()), NV_NOTFOUND);
    EXPECT_EQ(none[0], 'x');
}

// ---- Start-up -----------------------------------------------------------------------------

TEST(RuntimeInit, RunsOnceAndOffersEveryFacility)
{
    EXPECT_EQ(NV_RuntimeInit(), NV_SUCCESS);
    NV_THREAD_LOCAL* rec = NV_TraceGetThreadState(0);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->state, NV_THREAD_STATE_STARTUP);
    const NV_RUNTIME_CAPS* caps = NV_RuntimeCaps();
    EXPECT_TRUE(caps->condVariables && caps->rwLocks && caps->rangeLocks && caps->vectoredHandlers &&
                caps->stackBackTrace);
    // A second run changes nothing that tests have set.
    NV_RuntimeCaps()->rwLocks = 0;
    EXPECT_EQ(NV_RuntimeInit(), NV_SUCCESS);
    EXPECT_EQ(NV_RuntimeCaps()->rwLocks, 0);
    // Put back by hand, because the table is shared by the whole process and this test has no
    // fixture to restore it.
    NV_RuntimeCaps()->rwLocks = 1;
}
