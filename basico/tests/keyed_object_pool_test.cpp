// Keyed object pool: exclusive use of items across threads, deferred removal, and the limits
// with their policies (eviction spares items in use).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "keyed_object_pool.h"
#include "nv_thread_local.h"
#include "nv_runtime_thread.h"

namespace {

// A runtime thread running fn; joined at the latest by the destructor.
using nvtest::RuntimeThread;


// Keys of the destroyed items, in the order the callback ran. It is a global because the callback
// receives only the item. There is no lock, so a test whose other thread may destroy an item joins
// that thread before reading this.
std::vector<std::string> g_destroyed;

// An item begins with its key as a terminated string, so the item pointer itself reads as the key.
// The push copies the text, which keeps the record valid once the item is gone.
void RecordDestroy(void* data)
{
    g_destroyed.push_back(static_cast<const char*>(data));
}

class Pool : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_destroyed.clear();
        // The 32 bytes cover the key with its terminator as well as the payload.
        ASSERT_EQ(PoolCreate(&pool_, 32, RecordDestroy), NV_SUCCESS);
    }
    void TearDown() override
    {
        // Also runs after a test that has already destroyed the pool. PoolDestroy clears the
        // caller's pointer, so that second call gets a null pool.
        PoolDestroy(&pool_);
        EXPECT_EQ(pool_, nullptr);
    }
    KeyedObjectPool* pool_ = nullptr;
};

}  // namespace

TEST_F(Pool, GetCreatesZeroFilledItemsFindDoesNot)
{
    EXPECT_EQ(PoolFind(pool_, "a"), nullptr);
    auto* a = static_cast<char*>(PoolGet(pool_, "a"));
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "a");
    // Starts at 1 because byte 0 holds the 'a'; byte 1 is the key's terminator and the rest is
    // unused space.
    for (int i = 1; i < 32; ++i) EXPECT_EQ(a[i], 0) << i;
    // Offset 8 lies clear of the key. "payload" is 7 characters plus its terminator, so bytes 8 to
    // 15 are written.
    std::memcpy(a + 8, "payload", 8);
    EXPECT_EQ(PoolRelease(a), NV_SUCCESS);

    // A successful find takes a use just as a get does, so it needs its own release.
    auto* again = static_cast<char*>(PoolFind(pool_, "a"));
    ASSERT_EQ(again, a);
    EXPECT_STREQ(again + 8, "payload");
    EXPECT_EQ(PoolRelease(again), NV_SUCCESS);
    EXPECT_EQ(PoolRelease(again), NV_EINVAL);  // not in use any more
    EXPECT_EQ(PoolCount(pool_), 1);
}

TEST_F(Pool, KeysThatDoNotFitAreRefused)
{
    NV_RESULT why = NV_SUCCESS;
    void* fits = PoolGet(pool_, std::string(31, 'k').c_str());  // 31 + terminator = 32
    EXPECT_NE(fits, nullptr);
    PoolRelease(fits);
    // 32 characters need 33 bytes with the terminator, one more than the item has.
    EXPECT_EQ(PoolGetEx(pool_, std::string(32, 'k').c_str(), &why), nullptr);
    EXPECT_EQ(why, NV_EINVAL);
    EXPECT_EQ(PoolGetEx(pool_, nullptr, &why), nullptr);
    EXPECT_EQ(PoolCreate(nullptr, 8, nullptr), NV_EINVAL);
    KeyedObjectPool* p = nullptr;
    EXPECT_EQ(PoolCreate(&p, 0, nullptr), NV_EINVAL);
}

TEST_F(Pool, OwnerGetsItsItemAgainOthersWaitForTheRelease)
{
    void* first = PoolGet(pool_, "k");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(PoolGet(pool_, "k"), first);  // same thread: use count 2
    std::atomic<bool> got{false};
    RuntimeThread other([&] {
        void* item = PoolGet(pool_, "k");
        got = true;
        EXPECT_EQ(item, first);
        PoolRelease(item);
    });
    // Gives the other thread time to reach its blocking get. If it starts late, got is still
    // false, so a slow machine cannot fail this check.
    NV_Sleep(50);
    EXPECT_FALSE(got);
    PoolRelease(first);
    NV_Sleep(20);
    EXPECT_FALSE(got);  // still one use left
    PoolRelease(first);
    other.Join();
    EXPECT_TRUE(got);
}

TEST_F(Pool, RemoveOfAnItemInUseWaitsForItsRelease)
{
    void* k = PoolGet(pool_, "k");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(PoolRemove(pool_, "k"), NV_SUCCESS);
    // The removal succeeded but is only pending: the callback runs inside the release that ends
    // the last use.
    EXPECT_TRUE(g_destroyed.empty());
    EXPECT_EQ(PoolRelease(k), NV_SUCCESS);
    ASSERT_EQ(g_destroyed, std::vector<std::string>{"k"});
    EXPECT_EQ(PoolCount(pool_), 0);
    EXPECT_EQ(PoolRemove(pool_, "k"), NV_ENOENT);

    void* free = PoolGet(pool_, "f");
    PoolRelease(free);
    EXPECT_EQ(PoolRemove(pool_, "f"), NV_SUCCESS);  // not in use: at once
    EXPECT_EQ(g_destroyed.size(), 2u);
}

TEST_F(Pool, RemovedItemStaysForAThreadWaitingForIt)
{
    void* k = PoolGet(pool_, "k");
    ASSERT_NE(k, nullptr);
    std::atomic<bool> got{false};
    RuntimeThread waiter([&] {
        auto* item = static_cast<char*>(PoolGet(pool_, "k"));
        got = item != nullptr;
        if (item) {
            EXPECT_STREQ(item, "k");  // still a valid item
            PoolRelease(item);
        }
    });
    // Lets the waiter block on the held item before the removal is requested.
    NV_Sleep(50);
    EXPECT_EQ(PoolRemove(pool_, "k"), NV_SUCCESS);
    PoolRelease(k);
    waiter.Join();
    EXPECT_TRUE(got);
    EXPECT_EQ(g_destroyed, std::vector<std::string>{"k"});  // destroyed after the waiter's use
}

TEST_F(Pool, FullPoolPolicies)
{
    struct Case {
        uint32_t policy;
        bool thirdCreated;
        std::set<std::string> destroyed;
    } cases[] = {
        {0, false, {}},
        {kPoolEvictWhenFull, true, {"b"}},  // "a" is in use and stays
    };
    for (const auto& c : cases) {
        KeyedObjectPool* pool = nullptr;
        g_destroyed.clear();
        ASSERT_EQ(PoolCreate(&pool, 16, RecordDestroy), NV_SUCCESS);
        // With a limit of 2, "a" held and "b" free, the get of "c" finds the pool full. Policy 0
        // refuses it; eviction can only take "b".
        ASSERT_EQ(PoolSetLimits(pool, 2, c.policy), NV_SUCCESS);
        void* a = PoolGet(pool, "a");
        PoolRelease(PoolGet(pool, "b"));
        NV_RESULT why = NV_SUCCESS;
        void* third = PoolGetEx(pool, "c", &why);
        EXPECT_EQ(third != nullptr, c.thirdCreated) << c.policy;
        if (!third) {
            EXPECT_EQ(why, NV_ENOSPC);
        }
        // Copied before PoolDestroy, which would add the remaining items to the record.
        std::set<std::string> destroyed(g_destroyed.begin(), g_destroyed.end());
        EXPECT_EQ(destroyed, c.destroyed) << c.policy;
        if (third) PoolRelease(third);
        PoolRelease(a);
        PoolDestroy(&pool);
    }
}

TEST_F(Pool, EvictionCannotMakeRoomWhileEveryItemIsInUse)
{
    ASSERT_EQ(PoolSetLimits(pool_, 2, kPoolEvictWhenFull), NV_SUCCESS);
    void* a = PoolGet(pool_, "a");
    void* b = PoolGet(pool_, "b");
    NV_RESULT why = NV_SUCCESS;
    EXPECT_EQ(PoolGetEx(pool_, "c", &why), nullptr);
    EXPECT_EQ(why, NV_ENOSPC);
    EXPECT_TRUE(g_destroyed.empty());
    // Makes "a" the only item not in use, so the next get must evict exactly that one.
    PoolRelease(a);
    void* c = PoolGet(pool_, "c");
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(g_destroyed, std::vector<std::string>{"a"});
    PoolRelease(b);
    PoolRelease(c);
}

TEST_F(Pool, WaitForRoomUntilAnItemGoes)
{
    ASSERT_EQ(PoolSetLimits(pool_, 1, kPoolWaitForRoom), NV_SUCCESS);
    // The item is released yet still counts against the limit of 1. This policy does not evict it,
    // so the creator has to wait for the removal.
    PoolRelease(PoolGet(pool_, "a"));
    std::atomic<bool> got{false};
    RuntimeThread creator([&] {
        void* b = PoolGet(pool_, "b");
        got = b != nullptr;
        PoolRelease(b);
    });
    NV_Sleep(50);
    EXPECT_FALSE(got);
    EXPECT_EQ(PoolRemove(pool_, "a"), NV_SUCCESS);
    creator.Join();
    EXPECT_TRUE(got);
    EXPECT_EQ(PoolCount(pool_), 1);
}

TEST_F(Pool, DestroyCallsTheDestructorForEveryItem)
{
    for (const char* k : {"x", "y", "z"}) PoolRelease(PoolGet(pool_, k));
    // Never released, so the pool is destroyed while this use is open.
    void* held = PoolGet(pool_, "w");
    (void)held;  // destroyed with the pool even though in use
    PoolDestroy(&pool_);
    std::set<std::string> destroyed(g_destroyed.begin(), g_destroyed.end());
    EXPECT_EQ(destroyed, (std::set<std::string>{"w", "x", "y", "z"}));
}

TEST_F(Pool, ManyThreadsTakeTurnsOnOneItem)
{
    // The key must come first because the pool writes it at the start of the item; "one" takes 4
    // of the 8 bytes. The counters need no initialisation, as new items are zero-filled.
    struct Shared {
        char key[8];
        int32_t inside;
        int32_t total;
    };
    KeyedObjectPool* pool = nullptr;
    ASSERT_EQ(PoolCreate(&pool, sizeof(Shared), nullptr), NV_SUCCESS);
    std::atomic<int> overlaps{0};
    {
        // Leaving this scope destroys the thread objects, which joins all six before the total is
        // read.
        std::vector<std::unique_ptr<RuntimeThread>> threads;
        for (int t = 0; t < 6; ++t)
            threads.push_back(std::make_unique<RuntimeThread>([&] {
                for (int i = 0; i < 300; ++i) {
                    auto* s = static_cast<Shared*>(PoolGet(pool, "one"));
                    ASSERT_NE(s, nullptr);
                    // The counters are plain integers on purpose: only the pool's exclusive use
                    // protects them. A second thread inside at the same time could see 2 here and
                    // count an overlap.
                    if (++s->inside != 1) overlaps++;
                    s->total++;
                    s->inside--;
                    PoolRelease(s);
                }
            }));
    }
    auto* s = static_cast<Shared*>(PoolFind(pool, "one"));
    ASSERT_NE(s, nullptr);
    // 6 threads times 300 rounds; a lost update would leave the total lower.
    EXPECT_EQ(s->total, 1800);
    EXPECT_EQ(overlaps, 0);
    PoolRelease(s);
    PoolDestroy(&pool);
}
