// Crit-bit tree: lookups, longest prefix, insert/remove, ordered walks, deep trees.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "nv_random.h"
#include "nv_radix_tree.h"

namespace {

// Collects the keys a walk visits (string trees).
int CollectStr(void* item, void* userData, void*)
{
    // In a string tree the item is the key text itself, so the void pointer casts straight back to
    // a C string. Storing a std::string copies the text, and the list stays valid whatever happens
    // to the tree later.
    static_cast<std::vector<std::string>*>(userData)->push_back(static_cast<const char*>(item));
    return 0;
}

// The walk's status is checked here with EXPECT, so a failed walk marks the test failed and the
// caller still gets the keys seen so far to compare.
std::vector<std::string> WalkStr(NV_RADIX_TREE** t, const char* prefix, unsigned flags)
{
    std::vector<std::string> seen;
    EXPECT_EQ(NV_RadixWalkStr(t, prefix, flags, CollectStr, &seen), NV_SUCCESS);
    return seen;
}

// Each test gets a fresh tree in tree_, which the helpers below work on. The tree keeps the
// caller's pointers and not copies of the text, so inserted strings must outlive it; the tests
// pass literals or static arrays for that reason.
class RadixStrTree : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(NV_RadixCreateStr(&tree_), NV_SUCCESS); }
    void TearDown() override
    {
        // Destroy takes the address of the handle so that it can reset it to null, which the next
        // line checks.
        NV_RadixDestroy(&tree_);
        EXPECT_EQ(tree_, nullptr);
    }
    void Insert(std::initializer_list<const char*> texts)
    {
        // An ASSERT in a helper returns from the helper alone: the remaining texts are not
        // inserted and the test is marked failed, but its body goes on.
        for (const char* s : texts) ASSERT_EQ(NV_RadixInsertStr(&tree_, s), NV_SUCCESS) << s;
    }
    const char* Longest(const char* key)
    {
        // The last argument is what comes back when no stored key is a prefix of the key. A
        // readable marker keeps "no match" distinct from a match on the empty key, and lets
        // callers use string comparison without handling null.
        return static_cast<const char*>(
            NV_RadixFindLongestPrefix(&tree_, key, std::strlen(key), const_cast<char*>("<none>")));
    }
    NV_RADIX_TREE* tree_ = nullptr;
};

using Keys = std::vector<std::string>;

}  // namespace

TEST_F(RadixStrTree, PrefixKeysWalkInBothOrders)
{
    // The order matters: "a" arrives as a prefix of a key already stored, and "abc" as an
    // extension of one, so both ways of nesting keys are covered.
    Insert({"ab", "a", "abc"});
    EXPECT_EQ(WalkStr(&tree_, nullptr, 0), (Keys{"a", "ab", "abc"}));
    // A null prefix above and an empty one here both select the whole tree.
    EXPECT_EQ(WalkStr(&tree_, "", NV_RADIX_WALK_DESCENDING), (Keys{"abc", "ab", "a"}));
}

TEST_F(RadixStrTree, DuplicateInsertAndDoubleRemove)
{
    // Two separate arrays have equal text but different addresses, so comparing pointers shows
    // which item the tree holds. Two equal literals could share one address and prove nothing.
    static const char ab1[] = "ab", ab2[] = "ab";
    ASSERT_EQ(NV_RadixInsertStr(&tree_, ab1), NV_SUCCESS);
    EXPECT_EQ(NV_RadixInsertStr(&tree_, ab2), NV_EEXIST);
    EXPECT_EQ(NV_RadixFindStr(&tree_, "ab", nullptr), ab1) << "the first item stays";
    void* removed = nullptr;
    EXPECT_EQ(NV_RadixRemoveStr(&tree_, "ab", &removed), NV_SUCCESS);
    EXPECT_EQ(removed, ab1);
    EXPECT_EQ(NV_RadixRemoveStr(&tree_, "ab", &removed), NV_ENOENT);
    EXPECT_EQ(NV_RadixFindStr(&tree_, "ab", nullptr), nullptr);
    EXPECT_EQ(WalkStr(&tree_, nullptr, 0), Keys{});
}

TEST_F(RadixStrTree, LongestPrefix)
{
    Insert({"a", "abc"});
    // "abd" is the telling case: it shares "ab" with the stored "abc", but "abc" is not a prefix
    // of it, so the answer must fall back to "a".
    struct Case { const char* key; const char* expect; } cases[] = {
        {"abcd", "abc"}, {"abc", "abc"}, {"abd", "a"}, {"ab", "a"},
        {"a", "a"},      {"b", "<none>"}, {"", "<none>"},
    };
    for (const auto& c : cases) EXPECT_STREQ(Longest(c.key), c.expect) << c.key;

    // A key added between two nested ones takes over as the answer for "abd", while "abcd" still
    // reaches the longer "abc".
    Insert({"ab"});
    EXPECT_STREQ(Longest("abcd"), "abc");
    EXPECT_STREQ(Longest("abd"), "ab");
    // The empty string is a valid key and a prefix of any other, so "b", which gave the marker
    // before, now finds "".
    Insert({""});
    EXPECT_STREQ(Longest("b"), "");
}

TEST_F(RadixStrTree, FindIsExact)
{
    Insert({"abc"});
    // The descent in a crit-bit tree tests just the bits where keys differ, so it can end at "abc"
    // for other keys too. The full comparison at the end must reject both a shorter and a longer
    // key.
    EXPECT_EQ(NV_RadixFindStr(&tree_, "ab", nullptr), nullptr);
    EXPECT_EQ(NV_RadixFindStr(&tree_, "abcd", nullptr), nullptr);
    EXPECT_STREQ(static_cast<const char*>(NV_RadixFindStr(&tree_, "abc", nullptr)), "abc");
}

TEST_F(RadixStrTree, WalkWithPrefix)
{
    Insert({"a", "abx", "aby"});
    EXPECT_EQ(WalkStr(&tree_, "ab", 0), (Keys{"abx", "aby"}));
    EXPECT_EQ(WalkStr(&tree_, "ab", NV_RADIX_WALK_DESCENDING), (Keys{"aby", "abx"}));
    // Neither prefix matches, though both start like stored keys: "abz" departs at the third byte,
    // and "abxq" runs one byte past "abx".
    EXPECT_EQ(WalkStr(&tree_, "abz", 0), Keys{});
    EXPECT_EQ(WalkStr(&tree_, "abxq", 0), Keys{});
    // A key equal to the prefix belongs to the walk and comes before its extensions.
    EXPECT_EQ(WalkStr(&tree_, "a", 0), (Keys{"a", "abx", "aby"}));
    EXPECT_EQ(WalkStr(&tree_, "abx", 0), Keys{"abx"});
    EXPECT_EQ(WalkStr(&tree_, "b", 0), Keys{});
}

TEST_F(RadixStrTree, WalkStopsAtFirstNonZeroResult)
{
    Insert({"k1", "k2", "k3"});
    struct Count { int calls; } count = {0};
    // Call one returns 0 and the walk goes on; call two returns 5, which ends the walk and becomes
    // its result, so "k3" is not visited. The lambda captures nothing because it must convert to a
    // plain function pointer, hence the counter in the user data.
    auto stopAtSecond = [](void*, void* ud, void*) -> int {
        return ++static_cast<Count*>(ud)->calls == 2 ? 5 : 0;
    };
    EXPECT_EQ(NV_RadixWalkStr(&tree_, nullptr, 0, stopAtSecond, &count), 5);
    EXPECT_EQ(count.calls, 2);
}

TEST_F(RadixStrTree, EmptyTreeAndBadArguments)
{
    EXPECT_EQ(NV_RadixFindStr(&tree_, "x", nullptr), nullptr);
    EXPECT_EQ(NV_RadixRemoveStr(&tree_, "x", nullptr), NV_ENOENT);
    EXPECT_STREQ(Longest("x"), "<none>");
    EXPECT_EQ(WalkStr(&tree_, nullptr, 0), Keys{});
    EXPECT_EQ(NV_RadixInsert(&tree_, nullptr), NV_EINVAL);
    EXPECT_EQ(NV_RadixWalkStr(&tree_, nullptr, 0, nullptr, nullptr), NV_EINVAL);
    // A handle that was not created is refused by insert but accepted by destroy, as is a null
    // address, so cleanup code can call destroy unconditionally.
    NV_RADIX_TREE* none = nullptr;
    EXPECT_EQ(NV_RadixInsertStr(&none, "x"), NV_EINVAL);
    NV_RadixDestroy(&none);
    NV_RadixDestroy(nullptr);
    EXPECT_EQ(NV_RadixCreate(&none, nullptr, nullptr), NV_EINVAL);
}

// A walk's function may remove the item it stands on: the rest of the walk still visits every
// other item once, in order, in both directions and below a prefix.
struct RemovingWalk {
    NV_RADIX_TREE** tree;
    std::vector<std::string> seen;
};

int RemoveVisited(void* item, void* userData, void*)
{
    auto* w = static_cast<RemovingWalk*>(userData);
    // The key is recorded before the removal. The item stays readable afterwards too, since
    // removal takes it out of the tree without freeing it.
    w->seen.push_back(static_cast<const char*>(item));
    // EXPECT is needed here, as ASSERT does not compile in a function that returns a value.
    EXPECT_EQ(NV_RadixRemoveStr(w->tree, static_cast<const char*>(item), nullptr), NV_SUCCESS);
    return 0;
}

TEST_F(RadixStrTree, WalkFunctionMayRemoveTheItemItIsGiven)
{
    struct Case {
        const char* prefix;
        unsigned flags;
        Keys visited;
        Keys left;
    } cases[] = {
        {nullptr, 0, {"", "a", "ab", "abc", "abd", "b", "ba"}, {}},
        {nullptr, NV_RADIX_WALK_DESCENDING, {"ba", "b", "abd", "abc", "ab", "a", ""}, {}},
        {"ab", 0, {"ab", "abc", "abd"}, {"", "a", "b", "ba"}},
    };
    for (const Case& c : cases) {
        // Insert asserts success for each key, so every case must start from an empty tree; a
        // leftover would give NV_EEXIST. The loop at the end of the body removes the keys the walk
        // left, such as "", "a", "b" and "ba" in the third case.
        Insert({"b", "abc", "", "a", "ba", "abd", "ab"});
        RemovingWalk w = {&tree_, {}};
        EXPECT_EQ(NV_RadixWalkStr(&tree_, c.prefix, c.flags, RemoveVisited, &w), NV_SUCCESS);
        EXPECT_EQ(w.seen, c.visited);
        EXPECT_EQ(WalkStr(&tree_, nullptr, 0), c.left);
        for (const std::string& k : c.left) NV_RadixRemoveStr(&tree_, k.c_str(), nullptr);
    }
}

// ---------------------------------------------------------------------------------------------
// Binary keys against a reference map: keys over a tiny alphabet with the extreme bytes, many of
// them prefixes of others, inserted and removed at random.

namespace {

struct BinItem {
    std::string key;
};

// The key points into the item's own string, so an item's key must not change, nor the item be
// freed, while the tree holds it. The explicit length is what allows zero bytes inside keys. The
// counter proves that the tree's user data arrives here.
void BinKey(NV_RADIX_KEY* key, const void* item, void* userData)
{
    ++*static_cast<int*>(userData);
    const BinItem* b = static_cast<const BinItem*>(item);
    key->data = b->key.data();
    key->length = b->key.size();
}

int CollectBin(void* item, void* userData, void*)
{
    static_cast<std::vector<std::string>*>(userData)->push_back(static_cast<BinItem*>(item)->key);
    return 0;
}

std::string RandomKey(NV_RANDOM* rng)
{
    // The bytes on both sides of 0x7f/0x80 expose a signed comparison, which would sort '\x80'
    // before '\x00'.
    static const char alphabet[] = {'\x00', '\x01', 'a', 'b', '\x7f', '\x80', '\xfe', '\xff'};
    std::string k;
    // The bound is exclusive, so lengths run from 0 to 5. About one key in six is empty, and short
    // keys repeat often, which yields plenty of duplicates and successful removals.
    uint32_t len = NV_RandomBounded(rng, 6);
    for (uint32_t i = 0; i < len; ++i) k += alphabet[NV_RandomBounded(rng, sizeof alphabet)];
    return k;
}

}  // namespace

TEST(RadixTree, AgreesWithAnOrderedMap)
{
    int extractorCalls = 0;
    NV_RADIX_TREE* tree = nullptr;
    ASSERT_EQ(NV_RadixCreate(&tree, BinKey, &extractorCalls), NV_SUCCESS);
    std::map<std::string, BinItem*> ref;  // std::string orders bytes as unsigned, prefix first
    // Holds each item allocated, including rejected duplicates and those removed later, because
    // the tree does not free items.
    std::vector<BinItem*> owned;
    NV_RANDOM rng;
    // A fixed seed makes each run use the same sequence, so a failure can be reproduced.
    NV_RandomSeed(&rng, 20240601);

    for (int round = 0; round < 40; ++round) {
        for (int op = 0; op < 60; ++op) {
            std::string k = RandomKey(&rng);
            // Two operations in three are inserts, so the tree tends to grow while removals still
            // occur throughout.
            if (NV_RandomBounded(&rng, 3) != 0) {
                BinItem* item = new BinItem{k};
                owned.push_back(item);
                NV_RESULT rc = NV_RadixInsert(&tree, item);
                // The expected result is read from the map before the emplace below. Emplace keeps
                // an existing entry, just as the tree keeps its first item, so both sides go on
                // holding the same pointer.
                ASSERT_EQ(rc, ref.count(k) ? NV_EEXIST : NV_SUCCESS);
                ref.emplace(k, item);
            } else {
                void* removed = nullptr;
                NV_RESULT rc = NV_RadixRemove(&tree, k.data(), k.size(), &removed);
                auto it = ref.find(k);
                ASSERT_EQ(rc, it == ref.end() ? NV_ENOENT : NV_SUCCESS);
                if (it != ref.end()) {
                    ASSERT_EQ(removed, it->second);
                    ref.erase(it);
                }
            }
        }
        for (int probe = 0; probe < 40; ++probe) {
            std::string k = RandomKey(&rng);
            auto it = ref.find(k);
            ASSERT_EQ(NV_RadixFind(&tree, k.data(), k.size(), nullptr), it == ref.end() ? nullptr : it->second);

            BinItem* longest = nullptr;
            // Tries each prefix of k from the empty one up to k itself; a later hit overwrites a
            // shorter one, leaving the longest.
            for (size_t n = 0; n <= k.size(); ++n) {
                auto p = ref.find(k.substr(0, n));
                if (p != ref.end()) longest = p->second;
            }
            ASSERT_EQ(NV_RadixFindLongestPrefix(&tree, k.data(), k.size(), nullptr), longest);

            // Takes 0 to 3 bytes, or all of k if it is shorter. Starting from a random key gives
            // prefixes that match many, few or no entries.
            std::string prefix = k.substr(0, NV_RandomBounded(&rng, 4));
            std::vector<std::string> expect;
            // The map iterates in key order, so the expected list is already sorted. A key shorter
            // than the prefix compares unequal and is left out.
            for (auto& [key, item] : ref)
                if (key.compare(0, prefix.size(), prefix) == 0) expect.push_back(key);
            std::vector<std::string> seen;
            ASSERT_EQ(NV_RadixWalk(&tree, prefix.data(), prefix.size(), 0, CollectBin, &seen), NV_SUCCESS);
            ASSERT_EQ(seen, expect) << "prefix length " << prefix.size();
            seen.clear();
            ASSERT_EQ(NV_RadixWalk(&tree, prefix.data(), prefix.size(), NV_RADIX_WALK_DESCENDING,
                                   CollectBin, &seen), NV_SUCCESS);
            // Reversing the descending result must give the same list, so one expectation serves
            // both directions.
            ASSERT_EQ(std::vector<std::string>(seen.rbegin(), seen.rend()), expect);
        }
    }
    EXPECT_GT(extractorCalls, 0) << "the tree's user data reaches the extractor";
    // The tree goes first, since its items' keys must stay readable for as long as it exists.
    NV_RadixDestroy(&tree);
    for (BinItem* b : owned) delete b;
}

TEST(RadixTree, WalkPassesBothUserData)
{
    int extractorCalls = 0;
    NV_RADIX_TREE* tree = nullptr;
    ASSERT_EQ(NV_RadixCreate(&tree, BinKey, &extractorCalls), NV_SUCCESS);
    BinItem item{"x"};
    ASSERT_EQ(NV_RadixInsert(&tree, &item), NV_SUCCESS);
    // The walk's own pointer arrives as the second argument and the tree's as the third; recording
    // both shows that they are not swapped.
    struct Seen { void* item; void* treeUserData; } seen = {nullptr, nullptr};
    auto fn = [](void* it, void* ud, void* treeUd) -> int {
        *static_cast<Seen*>(ud) = {it, treeUd};
        return 0;
    };
    EXPECT_EQ(NV_RadixWalk(&tree, nullptr, 0, 0, fn, &seen), NV_SUCCESS);
    EXPECT_EQ(seen.item, &item);
    EXPECT_EQ(seen.treeUserData, &extractorCalls);
    NV_RadixDestroy(&tree);
}

TEST(RadixTree, DestroyLeavesManyItemsUntouched)
{
    const int count = 100000;
    std::vector<std::string> texts;
    texts.reserve(count);
    // 7919 shares no factor with 100000, so the numbers are a scrambled permutation of 0 to 99999:
    // i = 13 gives 102947 % 100000 = 2947. All texts are distinct, so each insert must succeed.
    // The largest product, about 792 million, fits in an int.
    for (int i = 0; i < count; ++i) texts.push_back("item" + std::to_string(i * 7919 % count));
    NV_RADIX_TREE* tree = nullptr;
    ASSERT_EQ(NV_RadixCreateStr(&tree), NV_SUCCESS);
    // The tree stores these pointers, so texts must not grow or change from here on: a short
    // string may keep its characters inside the vector's own storage.
    for (const auto& s : texts) ASSERT_EQ(NV_RadixInsertStr(&tree, s.c_str()), NV_SUCCESS);
    EXPECT_EQ(NV_RadixFindStr(&tree, texts[4242].c_str(), nullptr), texts[4242].c_str());
    NV_RadixDestroy(&tree);
    EXPECT_EQ(tree, nullptr);
    for (int i = 0; i < count; ++i) ASSERT_EQ(texts[i], "item" + std::to_string(i * 7919 % count));
}

// ---------------------------------------------------------------------------------------------
// Deep trees: keys that share long prefixes make paths as long as the item count. Walks in both
// orders and destroy run on a thread with a small stack, where recursion over the depth would
// overflow it.

namespace {

// Large enough that the 128 KiB stack used below leaves under 11 bytes per level, less than a
// recursive call needs.
constexpr size_t kDepth = 12000;

// Items are numbers 1..kDepth; the tree's user data is the shared key buffer.
struct DeepShape {
    // Keys point into this buffer, so it must stay unchanged and outlive the tree.
    std::string buffer;
    bool suffixes;  // keys are suffixes of the buffer (else prefixes)
};

// The item is a number cast to a pointer and is not dereferenced; it gives the key's length.
// Numbers start at 1 because 0 would be a null item, which insert refuses. With suffixes set, n =
// 3 yields the last three bytes of the buffer, otherwise the first three.
void DeepKey(NV_RADIX_KEY* key, const void* item, void* userData)
{
    const DeepShape* s = static_cast<const DeepShape*>(userData);
    size_t n = reinterpret_cast<uintptr_t>(item);
    key->data = s->suffixes ? s->buffer.data() + s->buffer.size() - n : s->buffer.data();
    key->length = n;
}

struct DeepRun {
    NV_RADIX_TREE* tree;
    size_t ascendingVisits;
    size_t descendingVisits;
    // Overwritten at each ascending visit, so it ends as the item with the largest key.
    uintptr_t last;
    NV_RESULT rcAscending, rcDescending;
};

int CountAscending(void* item, void* ud, void*)
{
    DeepRun* r = static_cast<DeepRun*>(ud);
    r->ascendingVisits++;
    r->last = reinterpret_cast<uintptr_t>(item);
    return 0;
}

// Thread body: both walks need the tree, so destroy comes last. Results go into the DeepRun and
// are checked by the test after the join.
void* RunDeep(void* arg)
{
    DeepRun* r = static_cast<DeepRun*>(arg);
    r->rcAscending = NV_RadixWalk(&r->tree, nullptr, 0, 0, CountAscending, r);
    r->rcDescending = NV_RadixWalk(
        &r->tree, nullptr, 0, NV_RADIX_WALK_DESCENDING,
        [](void*, void* ud, void*) -> int { static_cast<DeepRun*>(ud)->descendingVisits++; return 0; }, r);
    NV_RadixDestroy(&r->tree);
    return nullptr;
}

void RunOnSmallStack(DeepRun* run)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 128 * 1024);
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, &attr, RunDeep, run), 0);
    // The join must come before the caller reads the results, and it keeps the caller's DeepRun
    // alive while the thread uses it.
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
}

}  // namespace

TEST(RadixTree, DeepChainOfLengthNodes)
{
    // "a", "aa", "aaa", ...: each key is a prefix of the next, one length node per level.
    DeepShape shape{std::string(kDepth, 'a'), false};
    NV_RADIX_TREE* tree = nullptr;
    ASSERT_EQ(NV_RadixCreate(&tree, DeepKey, &shape), NV_SUCCESS);
    for (size_t n = kDepth; n >= 1; --n)
        ASSERT_EQ(NV_RadixInsert(&tree, reinterpret_cast<void*>(n)), NV_SUCCESS) << n;
    EXPECT_EQ(NV_RadixFind(&tree, shape.buffer.data(), 777, nullptr), reinterpret_cast<void*>(777));
    // The key is 12000 times 'a' plus a 'b', so the search has to pass down the whole chain and
    // settle on its longest key.
    EXPECT_EQ(NV_RadixFindLongestPrefix(&tree, (shape.buffer + "b").data(), kDepth + 1, nullptr),
              reinterpret_cast<void*>(kDepth));

    // The handle is copied into run and destroyed through that copy, so the local tree must not be
    // used after the thread has run.
    DeepRun run{tree, 0, 0, 0, -1, -1};
    RunOnSmallStack(&run);
    EXPECT_EQ(run.rcAscending, NV_SUCCESS);
    EXPECT_EQ(run.rcDescending, NV_SUCCESS);
    EXPECT_EQ(run.ascendingVisits, kDepth);
    EXPECT_EQ(run.last, kDepth) << "the longest key comes last in ascending order";
    EXPECT_EQ(run.descendingVisits, kDepth);
    EXPECT_EQ(run.tree, nullptr);
}

TEST(RadixTree, DeepChainOfCritBitNodesOnTheLeft)
{
    // "\x01", "\x00\x01", "\x00\x00\x01", ...: every level splits on the low bit with the deeper
    // subtree in child 0, so destroy has to rotate the whole depth.
    DeepShape shape{std::string(kDepth - 1, '\0') + '\x01', true};
    NV_RADIX_TREE* tree = nullptr;
    ASSERT_EQ(NV_RadixCreate(&tree, DeepKey, &shape), NV_SUCCESS);
    for (size_t n = kDepth; n >= 1; --n)
        ASSERT_EQ(NV_RadixInsert(&tree, reinterpret_cast<void*>(n)), NV_SUCCESS) << n;
    // The last 500 bytes of the buffer are exactly the key of item 500.
    EXPECT_EQ(NV_RadixFind(&tree, shape.buffer.data() + kDepth - 500, 500, nullptr),
              reinterpret_cast<void*>(500));

    DeepRun run{tree, 0, 0, 0, -1, -1};
    RunOnSmallStack(&run);
    EXPECT_EQ(run.rcAscending, NV_SUCCESS);
    EXPECT_EQ(run.rcDescending, NV_SUCCESS);
    EXPECT_EQ(run.ascendingVisits, kDepth);
    // Keys with more leading zeros sort lower, so the ascending walk runs from item 12000 down to
    // item 1, the reverse of the prefix chain.
    EXPECT_EQ(run.last, 1u) << "\"\\x01\" is the largest key";
    EXPECT_EQ(run.descendingVisits, kDepth);
    EXPECT_EQ(run.tree, nullptr);
}
