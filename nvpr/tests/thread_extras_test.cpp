// Thread adoption and kinds, the early exit of a runtime thread, handle release, attribute
// records and process defaults, thread-local key release and the runtime check.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "nv_runtime_thread.h"
#include "nv_memory.h"
#include "nv_thread_local.h"

namespace {

// Keeps tests of process-wide state apart. The capability table and the default thread attributes
// are copied when the fixture is built and written back after the test, so a test may switch off a
// facility or change the default stack size without affecting the next one.
class ThreadExtras : public ::testing::Test {
protected:
    // The pool of records for foreign threads is process-wide and never given back: each test
    // starts with it unused and leaves it so.
    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body, while TearDown still runs.
        ASSERT_EQ(NV_RuntimeInit(), NV_SUCCESS);
        NV_ThreadLocalResetPoolForTest();
    }
    void TearDown() override
    {
        *NV_RuntimeCaps() = saved_;
        // Covers a test that stops at a failed assertion while its own defaults are still set.
        NV_ThreadAttrSetDefaults(&savedAttr_);
        // A forced slot status stays in force until it is set again, so it is put back here as
        // well as in the test.
        NV_ThreadLocalSetSlotStatusForTest(NV_SUCCESS);
        NV_ThreadLocalResetPoolForTest();
    }
    NV_RUNTIME_CAPS saved_ = *NV_RuntimeCaps();
    // NV_ThreadAttrDefaults fills a record through a pointer, so a lambda is needed to use it as a
    // member initialiser.
    NV_THREAD_ATTR savedAttr_ = [] {
        NV_THREAD_ATTR a;
        NV_ThreadAttrDefaults(&a);
        return a;
    }();
};

}  // namespace

TEST_F(ThreadExtras, ForeignThreadIsAdoptedOnce)
{
    // 99 is neither of the expected kinds, so a kind that was not written fails the checks below.
    uint8_t before = 99;
    NV_RESULT first = NV_SUCCESS, second = NV_SUCCESS;
    uint8_t after = 99;
    // A std::thread is started without the runtime and has kind 0 until it adopts itself. The join
    // puts its writes before the reads below, so plain locals are enough.
    std::thread([&] {
        before = NV_ThreadKind(nullptr);
        first = NV_ThreadAdopt();
        second = NV_ThreadAdopt();
        after = NV_ThreadKind(nullptr);
    }).join();
    EXPECT_EQ(before, 0);
    EXPECT_EQ(first, NV_SUCCESS);
    // The repeated call is refused but does no harm: the kind stays 1.
    EXPECT_EQ(second, NV_EALREADY);
    EXPECT_EQ(after, 1);
    // The start-up thread already has a kind.
    EXPECT_EQ(NV_ThreadAdopt(), NV_EALREADY);
}

TEST_F(ThreadExtras, AdoptionFailsOnceThePoolIsUsedUp)
{
    // Use up the pool of records for foreign threads.
    while (NV_ThreadLocalPoolUsed() < NV_THREAD_LOCAL_POOL) std::thread([] { NV_ThreadAdopt(); }).join();
    // Starts as success, so NV_ENOMEM can come only from the adoption itself. That needs a fresh
    // thread, because a thread that has a record gets NV_EALREADY instead.
    NV_RESULT rc = NV_SUCCESS;
    std::thread([&] { rc = NV_ThreadAdopt(); }).join();
    EXPECT_EQ(rc, NV_ENOMEM);
}

TEST_F(ThreadExtras, KindOfHandlesAndRuntimeThreads)
{
    // A null pointer asks about the calling thread. A pointer to a handle asks about the thread
    // behind it, and an empty handle gives 0.
    EXPECT_EQ(NV_ThreadKind(nullptr), NV_THREAD_STATE_STARTUP);
    NV_THREAD empty = nullptr;
    EXPECT_EQ(NV_ThreadKind(&empty), 0);

    // Static, because an entry function is a plain function pointer and its lambda cannot capture
    // locals. The -1 tells a missing write from a real 0.
    static std::atomic<int> insideKind{-1}, referenced{-1};
    NV_THREAD t = nullptr;
    ASSERT_EQ(NV_ThreadInit(&t, [](void*) -> int32_t {
        insideKind = NV_ThreadKind(nullptr);
        referenced = NV_ThreadIsReferenced();
        return 0;
    }, nullptr, nullptr), NV_SUCCESS);
    // Asked before the join, which clears the handle.
    EXPECT_EQ(NV_ThreadKind(&t), 2);
    ASSERT_EQ(NV_ThreadJoin(&t, nullptr), NV_SUCCESS);
    EXPECT_EQ(insideKind.load(), 2);
    EXPECT_EQ(referenced.load(), 1);  // the creator still holds its reference
    EXPECT_EQ(NV_ThreadIsReferenced(), 0);
}

TEST_F(ThreadExtras, ExitEndsTheThreadWithItsCodeAfterTheCleanUps)
{
    static std::atomic<int> cleanups{0}, hookExits{0}, afterExit{0};
    // Statics keep their values when the test is repeated in one process, so they are reset first.
    cleanups = hookExits = afterExit = 0;
    auto entry = [](void*) -> int32_t {
        // The clean-up must run although the entry never returns. It adds one per thread: 1 after
        // the plain thread, 2 after the hooked one.
        NV_ThreadAtExit([](void*) { ++cleanups; }, nullptr, 0);
        NV_ThreadExit(77);
        ++afterExit;  // never reached
        return 1;
    };
    NV_THREAD t = nullptr;
    ASSERT_EQ(NV_ThreadInit(&t, entry, nullptr, nullptr), NV_SUCCESS);
    int32_t code = 0;
    ASSERT_EQ(NV_ThreadJoin(&t, &code), NV_SUCCESS);
    EXPECT_EQ(code, 77);
    EXPECT_EQ(cleanups.load(), 1);
    EXPECT_EQ(afterExit.load(), 0);

    // Through a creation hook: its exit function is told the code.
    static NV_THREAD_HOOKS hooks = {};
    // NV_CONTINUE hands the creation back to the default path, which then starts the thread
    // through the run function.
    hooks.create = [](const NV_THREAD_HOOKS*, NV_THREAD*, NV_THREAD_ENTRY, void*, size_t, const NV_THREAD_ATTR*) {
        return static_cast<NV_RESULT>(NV_CONTINUE);
    };
    hooks.run = [](const NV_THREAD_HOOKS*, void**, NV_THREAD_ENTRY e, void* a) -> int32_t { return e(a); };
    // Adding the code instead of storing it also counts the calls: one call gives 77, two would
    // give 154.
    hooks.exit = [](const NV_THREAD_HOOKS*, void**, int32_t c) { hookExits += c; };
    NV_THREAD_ATTR attr;
    NV_ThreadAttrDefaults(&attr);
    ASSERT_EQ(NV_ThreadAttrSetHooks(&attr, &hooks), NV_SUCCESS);
    ASSERT_EQ(NV_ThreadInit(&t, entry, nullptr, &attr), NV_SUCCESS);
    // A thread that runs through a hook has kind 3, where the plain one above had kind 2.
    EXPECT_EQ(NV_ThreadKind(&t), 3);
    ASSERT_EQ(NV_ThreadJoin(&t, &code), NV_SUCCESS);
    EXPECT_EQ(code, 77);
    EXPECT_EQ(hookExits.load(), 77);
    EXPECT_EQ(cleanups.load(), 2);
}

TEST_F(ThreadExtras, ReleaseDetachesAndClearsTheHandle)
{
    NV_THREAD empty = nullptr;
    EXPECT_EQ(NV_ThreadRelease(&empty), NV_EINVAL);
    EXPECT_EQ(NV_ThreadRelease(nullptr), NV_EINVAL);
    // Static, because the released thread may still be running when this function returns.
    static std::atomic<int> ran{0};
    ran = 0;
    NV_THREAD t = nullptr;
    ASSERT_EQ(NV_ThreadInit(&t, [](void*) -> int32_t {
        ++ran;
        return 0;
    }, nullptr, nullptr), NV_SUCCESS);
    EXPECT_EQ(NV_ThreadRelease(&t), NV_SUCCESS);
    EXPECT_EQ(t, nullptr);
    // With the handle gone there is nothing to join, so the counter is polled, with a limit of
    // 5000 sleeps to keep a failure from hanging the test.
    for (int i = 0; i < 5000 && ran.load() == 0; ++i) NV_Sleep(1);
    EXPECT_EQ(ran.load(), 1);
}

TEST_F(ThreadExtras, AttributeRecordsAndProcessDefaults)
{
    // The fields are stack size, hooks and kind.
    NV_THREAD_ATTR custom = {256 * 1024, nullptr, 0};
    ASSERT_EQ(NV_ThreadAttrSetDefaults(&custom), NV_SUCCESS);
    NV_THREAD_ATTR* attr = nullptr;
    ASSERT_EQ(NV_ThreadAttrCreate(&attr), NV_SUCCESS);
    EXPECT_EQ(attr->stackSize, 256u * 1024);
    // Changes this record and not the defaults, which is why the copy made from null below has
    // kind 0 again.
    EXPECT_EQ(NV_IntAttrSet(&attr->kind, NV_THREAD_KIND_LIGHT), NV_SUCCESS);
    EXPECT_EQ(NV_IntAttrSet(nullptr, 1), NV_EINVAL);
    EXPECT_EQ(NV_ThreadAttrSetHooks(nullptr, nullptr), NV_EINVAL);

    NV_THREAD_ATTR copy = {};
    EXPECT_EQ(NV_ThreadAttrCopy(&copy, attr), NV_SUCCESS);
    EXPECT_EQ(copy.kind, NV_THREAD_KIND_LIGHT);
    // The copy still holds the light kind from the call before, so the 0 below shows that the
    // field was overwritten.
    EXPECT_EQ(NV_ThreadAttrCopy(&copy, nullptr), NV_SUCCESS);  // the defaults
    EXPECT_EQ(copy.kind, 0);
    EXPECT_EQ(copy.stackSize, 256u * 1024);
    EXPECT_EQ(NV_ThreadAttrCopy(nullptr, attr), NV_EINVAL);

    // Null resets the defaults' stack size only.
    ASSERT_EQ(NV_ThreadAttrSetDefaults(nullptr), NV_SUCCESS);
    NV_ThreadAttrDefaults(&copy);
    EXPECT_EQ(copy.stackSize, 0u);
    EXPECT_EQ(NV_ThreadAttrDestroy(&attr), NV_SUCCESS);
    EXPECT_EQ(attr, nullptr);
}

TEST_F(ThreadExtras, RuntimeCheckAndBindOnce)
{
    EXPECT_EQ(NV_ThreadRuntimeCheck(), NV_SUCCESS);
    NV_RuntimeCaps()->condVariables = 0;
    EXPECT_EQ(NV_ThreadRuntimeCheck(), NV_EOPNOTSUPP);
    // condVariables is still 0 here, so this also shows that a slot failure is reported ahead of a
    // missing facility.
    NV_ThreadLocalSetSlotStatusForTest(NV_EAGAIN);
    EXPECT_EQ(NV_ThreadRuntimeCheck(), NV_EAGAIN);
    NV_ThreadLocalSetSlotStatusForTest(NV_SUCCESS);
    // The result is ignored because the binding may already have been done earlier in the process.
    // The call after it must find it done either way.
    NV_SystemBindOnce();
    EXPECT_EQ(NV_SystemBindOnce(), NV_FINISHED);
}

TEST_F(ThreadExtras, TlsFreeReleasesTheSlot)
{
    NV_TLS_KEY key = nullptr;
    ASSERT_EQ(NV_TlsCreate(&key, 0), NV_SUCCESS);
    // NV_TlsFree takes the key by value and so cannot clear the caller's variable. The key's
    // memory is given back separately with NV_MemFree, and the variable is stale until the next
    // create.
    EXPECT_EQ(NV_TlsFree(key), NV_SUCCESS);
    EXPECT_EQ(NV_TlsFree(nullptr), NV_EINVAL);
    NV_MemFree(key);
    ASSERT_EQ(NV_TlsCreate(&key, 0), NV_SUCCESS);
    EXPECT_EQ(NV_TlsDestroy(&key), NV_SUCCESS);
    EXPECT_EQ(key, nullptr);
}
