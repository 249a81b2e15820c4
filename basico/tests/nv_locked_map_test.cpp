// Locked map: one holder per key, deletion of a held key, the limit, expiry, and keys that do not
// fit.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "keyed_object_pool.h"
#include "nv_locked_map.h"
#include "nv_runtime_thread.h"
#include "nv_thread_local.h"

namespace {

using nvtest::RuntimeThread;

// Exercises a map that lends out one 16-byte value per key, each value beginning with the key's
// own text. The fixture makes a fresh map for each test with RecordFree as its free callback, and
// g_freed collects the key of each value given up, so a test can tell a value that only left the
// map from one that was freed. Where two threads compete for a key, the test polls the pool's
// waiter count before it goes on, so the order of events does not hang on timing.
std::vector<std::string> g_freed;

// Works because a value starts with its key as a terminated string: freeing the value of "k"
// appends "k". No lock guards the list, so the calls that free must stay on the test's own thread,
// as they do here.
void RecordFree(void* value)
{
    g_freed.push_back(static_cast<const char*>(value));
}

class LockedMap : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_freed.clear();
        ASSERT_EQ(NV_LockedMapCreate(&map_, 16, RecordFree), NV_SUCCESS);
    }
    void TearDown() override
    {
        // Also runs after a test that has destroyed the map itself, so a null handle must give
        // success here.
        EXPECT_EQ(NV_LockedMapDestroy(&map_), NV_SUCCESS);
        EXPECT_EQ(map_, nullptr);
    }
    // Waits until n threads wait for the key (no time limit: the test's own time-out catches a hang).
    void WaitForWaiters(const char* key, int32_t n)
    {
        while (PoolWaiters(map_->pool, key) < n) NV_Sleep(1);
    }
    NV_LOCKED_MAP* map_ = nullptr;
};

}  // namespace

TEST_F(LockedMap, SecondTakerWaitsForTheRelease)
{
    auto* first = static_cast<char*>(NV_LockedMapFindOrAdd(map_, "k"));
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "k");
    // Bytes 0 and 1 hold 'k' and its terminator, so the check for zeros starts at 2.
    for (int i = 2; i < 16; ++i) EXPECT_EQ(first[i], 0) << i;
    std::memcpy(first + 4, "data", 5);
    std::atomic<bool> got{false};
    RuntimeThread other([&] {
        auto* v = static_cast<char*>(NV_LockedMapFindOrAdd(map_, "k"));
        got = true;
        EXPECT_EQ(v, first);
        if (v) {
            EXPECT_STREQ(v + 4, "data");
            NV_LockedMapRelease(v);
        }
    });
    // Without this wait, got could be false just because the other thread had not started yet.
    WaitForWaiters("k", 1);
    EXPECT_FALSE(got);
    EXPECT_EQ(NV_LockedMapRelease(first), NV_SUCCESS);
    other.Join();
    EXPECT_TRUE(got);
    EXPECT_EQ(NV_LockedMapCount(map_), 1);
    EXPECT_TRUE(g_freed.empty());
}

// A held key deleted: 0 at once, the key gone from the map, the value freed at its release; a
// thread that waited for the key gets a fresh value, never the deleted one.
TEST_F(LockedMap, DeletedHeldKeyIsFreedAtReleaseAndNeverReachesAWaiter)
{
    auto* held = static_cast<char*>(NV_LockedMapFindOrAdd(map_, "k"));
    ASSERT_NE(held, nullptr);
    std::memcpy(held + 4, "old", 4);
    std::atomic<bool> got{false};
    std::string waiterSaw;
    RuntimeThread waiter([&] {
        auto* v = static_cast<char*>(NV_LockedMapFindOrAdd(map_, "k"));
        got = true;
        if (v) {
            waiterSaw = v + 4;
            NV_LockedMapRelease(v);
        }
    });
    WaitForWaiters("k", 1);
    EXPECT_EQ(NV_LockedMapDelete(map_, "k"), NV_SUCCESS);
    // Joins while the first value is still held: if the delete did not let the waiter through, the
    // test would hang here.
    waiter.Join();
    EXPECT_TRUE(got);
    EXPECT_EQ(waiterSaw, "") << "the waiter got the deleted value";
    EXPECT_TRUE(g_freed.empty()) << "freed while held";
    EXPECT_STREQ(held + 4, "old");
    EXPECT_EQ(NV_LockedMapRelease(held), NV_SUCCESS);
    EXPECT_EQ(g_freed, std::vector<std::string>{"k"});
    EXPECT_EQ(NV_LockedMapCount(map_), 1);  // the waiter's fresh value
    EXPECT_EQ(NV_LockedMapDelete(map_, "k"), NV_SUCCESS);
    EXPECT_EQ(NV_LockedMapDelete(map_, "k"), NV_ENOENT);
    EXPECT_EQ(g_freed.size(), 2u);
}

TEST_F(LockedMap, KeysThatDoNotFitAndAFullMapAreRefused)
{
    // With the terminator, 15 characters fill the 16 bytes exactly, while 16 characters would need
    // 17.
    const std::string fits(15, 'a'), exact(16, 'b');
    void* v = NV_LockedMapFindOrAdd(map_, fits.c_str());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(NV_LockedMapRelease(v), NV_SUCCESS);
    EXPECT_EQ(NV_LockedMapFindOrAdd(map_, exact.c_str()), nullptr) << "a key of value size is refused";
    EXPECT_EQ(NV_LockedMapFindOrAdd(map_, nullptr), nullptr);
    EXPECT_EQ(NV_LockedMapRelease(nullptr), NV_EINVAL);

    // The 15-character key is already in the map, so "two" takes the last place under a limit of
    // 2.
    ASSERT_EQ(NV_LockedMapSetLimits(map_, 2), NV_SUCCESS);
    void* two = NV_LockedMapFindOrAdd(map_, "two");
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(NV_LockedMapFindOrAdd(map_, "three"), nullptr) << "full map";
    v = NV_LockedMapFindOrAdd(map_, fits.c_str());  // a key already there is still handed out
    EXPECT_NE(v, nullptr);
    NV_LockedMapRelease(v);
    NV_LockedMapRelease(two);
    EXPECT_EQ(NV_LockedMapCount(map_), 2);
    EXPECT_EQ(NV_LockedMapDelete(map_, "two"), NV_SUCCESS);
    v = NV_LockedMapFindOrAdd(map_, "three");
    EXPECT_NE(v, nullptr) << "room again after a delete";
    NV_LockedMapRelease(v);
}

TEST_F(LockedMap, ExpiryByLastUse)
{
    for (const char* key : {"a", "b"}) NV_LockedMapRelease(NV_LockedMapFindOrAdd(map_, key));
    void* held = NV_LockedMapFindOrAdd(map_, "h");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(NV_LockedMapExpire(map_, 3600), 0) << "nothing an hour old";
    EXPECT_EQ(NV_LockedMapCount(map_), 3);
    // Age 0 takes in the held key too: 3 keys leave the map, but only the two unheld values are
    // freed now.
    EXPECT_EQ(NV_LockedMapExpire(map_, 0), 3);
    EXPECT_EQ(NV_LockedMapCount(map_), 0);
    EXPECT_EQ(g_freed.size(), 2u) << "the held value stays with its holder";
    EXPECT_EQ(NV_LockedMapRelease(held), NV_SUCCESS);
    EXPECT_EQ(g_freed.size(), 3u);
}

TEST_F(LockedMap, DestroyFreesEveryValue)
{
    for (const char* key : {"x", "y", "z"}) NV_LockedMapRelease(NV_LockedMapFindOrAdd(map_, key));
    EXPECT_EQ(NV_LockedMapDestroy(&map_), NV_SUCCESS);
    EXPECT_EQ(g_freed.size(), 3u);
    EXPECT_EQ(NV_LockedMapDestroy(&map_), NV_SUCCESS);  // a cleared handle
    NV_LOCKED_MAP* bad = nullptr;
    // A value size of 0 is refused and the handle stays null.
    EXPECT_EQ(NV_LockedMapCreate(&bad, 0, nullptr), NV_EINVAL);
    EXPECT_EQ(bad, nullptr);
}
