// Keyed map: find-or-add, limits, delete, ordered and prefix walks, expiry by last use, clear.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "nv_map.h"
#include "nv_syscall.h"

namespace {

// Runs a keyed map against a controlled clock and a free-value function that records what it is
// given. The fixture installs the clock before it creates the map, and g_now and g_freed are
// globals shared with the two C callbacks, so each set-up resets them. Tests add records through
// Add or AddAll, move g_now to age them, then compare g_freed, the count and the walk results with
// exact lists. Visit is the common walk function, steered by the Walk object passed as its user
// pointer.
struct Record {
    // The map stores the key text at the start of the value block, so this must stay the first
    // member. The map is told only sizeof(Record), not where the key ends, so test keys stay
    // within seven characters.
    char key[8];
    int32_t payload;
};

// The real-time clock as the map sees it, moved by the tests.
int64_t g_now = 1700000000;
int FakeClock(clockid_t, struct timespec* ts)
{
    ts->tv_sec = static_cast<time_t>(g_now);
    ts->tv_nsec = 0;
    return 0;
}

// Holds string copies rather than pointers, since the blocks are released after NoteFreed has seen
// them. The order of entries is the order of the frees.
std::vector<std::string> g_freed;
void NoteFreed(void* value)
{
    g_freed.push_back(static_cast<Record*>(value)->key);
}

class Map : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 1700000000;
        g_freed.clear();
        nv_sys.clock_gettime = FakeClock;
        ASSERT_EQ(NV_MapInit(&map_, sizeof(Record), NoteFreed), NV_SUCCESS);
    }
    void TearDown() override
    {
        // Clearing comes before the system calls are restored, so the map never runs on two
        // different clocks. Tests that already cleared the map rely on a second clear being
        // harmless.
        NV_MapClear(&map_);
        NV_SyscallReset();
    }
    Record* Add(const char* key) { return static_cast<Record*>(NV_MapFindOrAdd(&map_, key)); }
    void AddAll(std::initializer_list<const char*> keys)
    {
        // A failed ASSERT here leaves only this helper; the calling test carries on.
        for (const char* k : keys) ASSERT_NE(Add(k), nullptr) << k;
    }

    NV_MAP map_;
};

struct Walk {
    std::vector<std::string> seen;
    std::vector<int> arguments;
    const char* deleteEach = nullptr;  // non-null: the function deletes what it visits
    int stopAt = -1;
};

// Records the visit first, then deletes or stops as the Walk asks.
int Visit(NV_MAP* map, void* user, int walkArgument, void* value)
{
    auto* w = static_cast<Walk*>(user);
    const char* key = static_cast<Record*>(value)->key;
    w->seen.push_back(key);
    w->arguments.push_back(walkArgument);
    if (w->deleteEach) {
        // The key lies inside the block being deleted, so a temporary copy is passed that outlives
        // the call. Nothing may read value or key after this.
        EXPECT_EQ(NV_MapDelete(map, std::string(key).c_str()), NV_SUCCESS);
    }
    // The size already includes this visit: stopAt 2 records two keys and then returns 77. The
    // default -1 never matches.
    if (static_cast<int>(w->seen.size()) == w->stopAt) return 77;
    return 0;
}

TEST_F(Map, FindOrAddGivesOneZeroedBlockPerKey)
{
    Record* r = Add("abc");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->key, "abc");
    EXPECT_EQ(r->payload, 0);
    r->payload = 42;
    // The same pointer comes back and the payload is still 42 below, so a repeated add neither
    // moves nor zeroes the block.
    EXPECT_EQ(Add("abc"), r);
    EXPECT_EQ(map_.count, 1);
    EXPECT_EQ(NV_MapFind(&map_, "abc"), r);
    EXPECT_EQ(NV_MapFind(&map_, "ABC"), nullptr);  // letter case counts
    EXPECT_EQ(NV_MapFind(&map_, "ab"), nullptr);
    EXPECT_EQ(r->payload, 42);
    EXPECT_EQ(NV_MapIsEmpty(&map_), 0);
}

TEST_F(Map, LimitRefusesNewKeysUntilOneIsDeleted)
{
    // At most 2 values; the 9 is the number handed to walk functions, unused here.
    EXPECT_EQ(NV_MapSetLimits(&map_, 2, 9), NV_SUCCESS);
    AddAll({"k1", "k2"});
    EXPECT_EQ(Add("k3"), nullptr);
    EXPECT_NE(Add("k1"), nullptr);  // existing keys are still found
    EXPECT_EQ(NV_MapDelete(&map_, "k1"), NV_SUCCESS);
    EXPECT_EQ(g_freed, std::vector<std::string>{"k1"});
    EXPECT_NE(Add("k3"), nullptr);
    EXPECT_EQ(map_.count, 2);
}

TEST_F(Map, DeleteOfAnAbsentKeyChangesNothing)
{
    AddAll({"a"});
    EXPECT_EQ(NV_MapDelete(&map_, "b"), NV_ENOENT);
    EXPECT_EQ(map_.count, 1);
    EXPECT_TRUE(g_freed.empty());
}

TEST_F(Map, KeyWithoutRoomForItsTerminatorIsRefused)
{
    // Seven characters fit an 8-byte value; eight would be stored cut and never found again.
    NV_MAP small;
    ASSERT_EQ(NV_MapInit(&small, 8, nullptr), NV_SUCCESS);
    EXPECT_NE(NV_MapFindOrAdd(&small, "1234567"), nullptr);
    EXPECT_EQ(NV_MapFindOrAdd(&small, "12345678"), nullptr);
    EXPECT_EQ(NV_MapFind(&small, "12345678"), nullptr);
    EXPECT_EQ(NV_MapDelete(&small, "12345678"), NV_ENOENT);
    EXPECT_EQ(small.count, 1);
    EXPECT_STREQ(static_cast<char*>(NV_MapFind(&small, "1234567")), "1234567");
    EXPECT_EQ(NV_MapClear(&small), NV_SUCCESS);
}

TEST_F(Map, WalksInBothOrdersBelowAPrefix)
{
    // Added out of order, so a sorted result can only come from the map.
    AddAll({"b", "abd", "a", "ab", "abc"});
    NV_MapSetLimits(&map_, 0, 5);
    struct Case {
        const char* prefix;
        int ascending;
        std::vector<std::string> expected;
    } cases[] = {
        {"ab", 1, {"ab", "abc", "abd"}},
        {"ab", 0, {"abd", "abc", "ab"}},
        {nullptr, 1, {"a", "ab", "abc", "abd", "b"}},
        {"", 0, {"b", "abd", "abc", "ab", "a"}},
        {"x", 1, {}},
    };
    for (const Case& c : cases) {
        Walk w;
        // A prefix also matches the key equal to it, while null and "" both cover the whole map. A
        // prefix without matches still returns 0.
        EXPECT_EQ(NV_MapWalk(&map_, c.prefix, Visit, c.ascending, &w), 0);
        EXPECT_EQ(w.seen, c.expected) << (c.prefix ? c.prefix : "(null)") << " " << c.ascending;
        for (int a : w.arguments) EXPECT_EQ(a, 5);
    }
}

TEST_F(Map, WalkStopsAtANonZeroResultAndMayDeleteWhatItVisits)
{
    AddAll({"a", "b", "c", "d"});
    Walk stop;
    stop.stopAt = 2;
    // The function's own result is passed back to the caller. This walk deletes nothing, so the
    // next one still finds all four keys.
    EXPECT_EQ(NV_MapWalk(&map_, nullptr, Visit, 1, &stop), 77);
    EXPECT_EQ(stop.seen, (std::vector<std::string>{"a", "b"}));

    Walk del;
    del.deleteEach = "yes";
    EXPECT_EQ(NV_MapWalk(&map_, nullptr, Visit, 0, &del), 0);
    EXPECT_EQ(del.seen, (std::vector<std::string>{"d", "c", "b", "a"}));
    EXPECT_EQ(map_.count, 0);
    EXPECT_EQ(NV_MapIsEmpty(&map_), 1);
}

// With T as the start, the last uses are "old" T, "used" T+100 and "new" T+150. At T+160 the ages
// are 160, 60 and 10 seconds, and a value goes once its age reaches the limit.
TEST_F(Map, ExpiryDropsValuesByTheirLastUse)
{
    AddAll({"old", "used", "new"});
    g_now += 100;
    NV_MapFind(&map_, "used");  // a find is a use
    g_now += 50;
    Add("new");                 // so is a find-or-add of an existing key
    g_now += 10;
    NV_MapTouch(&map_, nullptr);  // nothing

    EXPECT_EQ(NV_MapExpire(&map_, 160), NV_SUCCESS);  // "old": last use exactly 160 s ago
    EXPECT_EQ(g_freed, std::vector<std::string>{"old"});
    EXPECT_EQ(NV_MapExpire(&map_, 61), NV_SUCCESS);   // "used": 60 s ago, stays
    EXPECT_EQ(map_.count, 2);
    EXPECT_EQ(NV_MapExpire(&map_, 60), NV_SUCCESS);
    EXPECT_EQ(g_freed, (std::vector<std::string>{"old", "used"}));
    EXPECT_EQ(NV_MapExpire(&map_, 0), NV_SUCCESS);    // 0 seconds: everything
    EXPECT_EQ(g_freed, (std::vector<std::string>{"old", "used", "new"}));
    EXPECT_EQ(map_.count, 0);
}

TEST_F(Map, WalkTouchesWhatItVisits)
{
    AddAll({"a", "b"});
    g_now += 1000;
    Walk w;
    // Only "a" lies below the prefix, so "b" keeps its original time and is 1000 seconds old when
    // the 500-second expiry runs.
    EXPECT_EQ(NV_MapWalk(&map_, "a", Visit, 1, &w), 0);
    EXPECT_EQ(NV_MapLastUse(&map_, NV_MapFind(&map_, "a")), g_now);
    EXPECT_EQ(NV_MapExpire(&map_, 500), NV_SUCCESS);
    EXPECT_EQ(g_freed, std::vector<std::string>{"b"});
}

TEST_F(Map, ClearFreesEveryValueEvenWithTheClockSetBack)
{
    AddAll({"x", "y"});
    // The ages become -3600, below even a limit of 0, so clearing cannot depend on the age test
    // that expiry uses.
    g_now -= 3600;  // the values now seem to be used "in the future"
    EXPECT_EQ(NV_MapClear(&map_), NV_SUCCESS);
    EXPECT_EQ(g_freed.size(), 2u);
    EXPECT_EQ(map_.tree, nullptr);
    EXPECT_EQ(map_.count, 0);
    EXPECT_EQ(NV_MapIsEmpty(&map_), 1);
    EXPECT_EQ(NV_MapFindOrAdd(&map_, "x"), nullptr);  // no tree any more
    EXPECT_EQ(NV_MapClear(&map_), NV_SUCCESS);
}

TEST(MapArguments, BadArgumentsAreRefused)
{
    NV_MAP map;
    EXPECT_EQ(NV_MapInit(nullptr, 8, nullptr), NV_EINVAL);
    // A refused init still sets the tree to null, which is what lets the find below run on this
    // otherwise uninitialised map.
    EXPECT_EQ(NV_MapInit(&map, 0, nullptr), NV_EINVAL);
    EXPECT_EQ(map.tree, nullptr);
    EXPECT_EQ(NV_MapFindOrAdd(nullptr, "a"), nullptr);
    EXPECT_EQ(NV_MapFind(&map, "a"), nullptr);
    EXPECT_EQ(NV_MapSetLimits(nullptr, 1, 0), NV_EINVAL);
    ASSERT_EQ(NV_MapInit(&map, 8, nullptr), NV_SUCCESS);
    EXPECT_EQ(NV_MapFindOrAdd(&map, nullptr), nullptr);
    EXPECT_EQ(NV_MapDelete(&map, nullptr), NV_EINVAL);
    EXPECT_EQ(NV_MapWalk(&map, nullptr, nullptr, 1, nullptr), NV_EINVAL);
    EXPECT_NE(NV_MapFindOrAdd(&map, ""), nullptr);  // the empty key is a key like any other
    EXPECT_NE(NV_MapFind(&map, ""), nullptr);
    EXPECT_EQ(NV_MapClear(&map), NV_SUCCESS);  // no free-value function: blocks freed all the same
}

}  // namespace
