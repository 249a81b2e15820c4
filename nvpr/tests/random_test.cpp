// PCG32 generator: reference outputs, seeding, bounded and range draws, entropy seed.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <vector>

#include "nv_random.h"
#include "nv_syscall.h"
#include "trace_capture.h"

// The pair 42 and 54 is the one PCG's own demo program uses, so a slip in the multiplier, the
// output permutation or the order of the seeding steps shows at the first draw.
TEST(Random, ReferenceOutputs)
{
    NV_RANDOM rng;
    NV_RandomSeedSequence(&rng, 42, 54);
    EXPECT_EQ(NV_Random32(&rng), 0xa15c02b7u);
    EXPECT_EQ(NV_Random32(&rng), 0x7b47f409u);
    EXPECT_EQ(NV_Random32(&rng), 0xba1d3330u);
    // Random64: first draw high, second low.
    NV_RANDOM again;
    // Seeding again with the same pair rewinds the stream, so the 64-bit draw can be compared with
    // the first two 32-bit values above.
    NV_RandomSeedSequence(&again, 42, 54);
    EXPECT_EQ(NV_Random64(&again), 0xa15c02b77b47f409ull);
}

// Seeds two generators, one with the single value and one with the pair it should split into, and
// compares their fields. For s = 3 the pair is state 1 and sequence 1, which gives increment 3.
TEST(Random, SingleSeedIsStateLowBitAndSequenceRest)
{
    // Seeds 0 and 1 share increment 1. For ~0 the increment is ~0 too, so adding the low bit wraps
    // to 0 and the final state is ~0 again.
    const uint64_t seeds[] = {0, 1, 2, 3, 712173, 0x8000000000000001ull, ~0ull};
    for (uint64_t s : seeds) {
        NV_RANDOM a, b;
        uint64_t state = NV_RandomSeed(&a, s);
        NV_RandomSeedSequence(&b, s & 1, s >> 1);
        EXPECT_EQ(state, a.state);
        EXPECT_EQ(a.increment, b.increment) << s;
        EXPECT_EQ(a.state, b.state) << s;
        // The increment must be odd, or the generator's step modulo 2^64 loses its full period.
        EXPECT_EQ(a.increment & 1, 1u);
        // Spelled out: increment = ((s >> 1) << 1) | 1; state = increment + (s & 1); one step.
        uint64_t inc = ((s >> 1) << 1) | 1;
        EXPECT_EQ(a.increment, inc);
        EXPECT_EQ(a.state, (inc + (s & 1)) * 6364136223846793005ull + inc);
    }
}

// Seeds 2 and 3 differ only in the low bit: both get sequence 1 and so increment 3, but start
// stepping from 3 and 4.
TEST(Random, SameSeedSameSequenceAndNeighbouringSeedsShareIncrement)
{
    NV_RANDOM a, b, c;
    NV_RandomSeed(&a, 2);
    NV_RandomSeed(&b, 2);
    NV_RandomSeed(&c, 3);
    EXPECT_EQ(a.increment, c.increment);
    EXPECT_NE(a.state, c.state);
    bool differs = false;
    for (int i = 0; i < 100; ++i) {
        uint32_t va = NV_Random32(&a);
        EXPECT_EQ(va, NV_Random32(&b));
        // The |= does not short-circuit, so c is drawn from on each pass and stays level with a
        // and b.
        differs |= va != NV_Random32(&c);
    }
    EXPECT_TRUE(differs);
}

// Replays the mix by hand on a copy of the generator. The copy has to be taken before the mix, and
// the draw's output is dropped because only its step of the state matters.
TEST(Random, MixAddsToStateThenSteps)
{
    NV_RANDOM a, b;
    NV_RandomSeed(&a, 99);
    b = a;
    uint64_t state = NV_RandomMix(&a, 12345);
    b.state += 12345;
    NV_Random32(&b);
    EXPECT_EQ(state, b.state);
    EXPECT_EQ(a.state, b.state);
}

TEST(Random, BoundedDraws)
{
    NV_RANDOM rng;
    NV_RandomSeed(&rng, 7);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(NV_RandomBounded(&rng, 1), 0u);
    // The upper bound is exclusive, so 10 is the one value this range can give.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(NV_RandomRange(&rng, 10, 11), 10u);

    // Limit 63: every value is reached and none is favoured (a fixed seed, so no flakiness).
    std::vector<int> counts(63, 0);
    // The loop makes 126000 draws. The limits of 1600 and 2400 lie about nine standard deviations
    // (44 each) from the expected 2000.
    const int perValue = 2000;
    for (int i = 0; i < 63 * perValue; ++i) {
        uint32_t v = NV_RandomBounded(&rng, 63);
        ASSERT_LT(v, 63u);
        ++counts[v];
    }
    for (int v = 0; v < 63; ++v) {
        EXPECT_GT(counts[v], perValue * 8 / 10) << v;
        EXPECT_LT(counts[v], perValue * 12 / 10) << v;
    }

    for (int i = 0; i < 1000; ++i) {
        uint32_t v = NV_RandomRange(&rng, 15, 65);
        ASSERT_GE(v, 15u);
        ASSERT_LT(v, 65u);
    }
}

// Runs the rejection loop by hand on a twin generator and expects the same value from each bounded
// draw.
TEST(Random, BoundedRejectsTheBiasedLowValues)
{
    // With limit 2^31 + 1 the threshold is 2^31 - 1: about half the raw draws are rejected, and
    // taking them modulo the limit would return values the unbiased draw never gives.
    const uint32_t limit = 0x80000001u;
    // In unsigned arithmetic 0u - limit is 2^32 - limit, so this is 2^32 modulo the limit. Here
    // that leaves 2^32 - threshold = 2^31 + 1 accepted values, exactly one for each result.
    const uint32_t threshold = (0u - limit) % limit;
    NV_RANDOM rng, raw;
    NV_RandomSeed(&rng, 1234);
    raw = rng;
    int rejected = 0;
    for (int i = 0; i < 200; ++i) {
        uint32_t r;
        while ((r = NV_Random32(&raw)) < threshold) ++rejected;
        // Equality over 200 rounds also checks how many raw draws are consumed, since one too many
        // or too few would put the two streams out of step.
        ASSERT_EQ(NV_RandomBounded(&rng, limit), r % limit);
    }
    // Without a rejection a plain modulo would pass the loop as well.
    EXPECT_GT(rejected, 0);
}

TEST(RandomDeathTest, ContractViolationsStopTheProcess)
{
    // The threadsafe style runs the death test by starting the test program anew, not by carrying
    // on in a forked copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    NV_RANDOM rng;
    NV_RandomSeed(&rng, 1);
    EXPECT_DEATH(NV_RandomBounded(&rng, 0), "limit > 0");
    EXPECT_DEATH(NV_RandomRange(&rng, 5, 5), "upper > lower");
    EXPECT_DEATH(NV_RandomRange(&rng, 6, 5), "upper > lower");
}

namespace {

// Tests here replace entries of the global nv_sys table, so the reset must follow each one.
// googletest builds a new fixture per test, which gives each its own capture.
class RandomEntropy : public ::testing::Test {
protected:
    void TearDown() override { NV_SyscallReset(); }
    TraceCapture capture_;
};

ssize_t FailingGetrandom(void*, size_t, unsigned)
{
    errno = ENOSYS;
    return -1;
}

// Odd calls deliver one byte and even calls fail with EINTR, so filling eight bytes would take
// fifteen calls.
ssize_t ShortGetrandom(void* buf, size_t n, unsigned)
{
    // One byte per call, with an interruption in between.
    static int calls = 0;
    if (++calls % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    if (n > 0) *static_cast<unsigned char*>(buf) = static_cast<unsigned char>(calls);
    return n > 0 ? 1 : 0;
}

}  // namespace

TEST_F(RandomEntropy, CallsGiveDifferentSeeds)
{
    // A set drops duplicates, so a size of 20 means that no seed was repeated.
    std::set<uint64_t> seen;
    for (int i = 0; i < 20; ++i) seen.insert(NV_RandomEntropy());
    EXPECT_EQ(seen.size(), 20u);
    EXPECT_TRUE(capture_.msgs.empty());
}

TEST_F(RandomEntropy, FailingRandomSourceIsTracedAndSeedsStillDiffer)
{
    nv_sys.getrandom = FailingGetrandom;
    uint64_t a = NV_RandomEntropy();
    uint64_t b = NV_RandomEntropy();
    EXPECT_NE(a, b);
    // Two calls leave two messages, so the failure is reported on each call and not just the first
    // time.
    ASSERT_EQ(capture_.msgs.size(), 2u);
    const CapturedMsg& m = capture_.msgs[0];
    EXPECT_EQ(m.level, 30);
    EXPECT_EQ(m.context, "nvpr/random");
    ASSERT_FALSE(m.parts.empty());
    EXPECT_EQ(m.parts[0].kind, NV_TRACEMSG_LIBC_KIND);
    EXPECT_EQ(m.parts[0].call, "getrandom");
    EXPECT_EQ(m.parts[0].error, ENOSYS);
}

// The empty capture is the evidence here: neither the one-byte results nor EINTR may be handled as
// the failure traced in the test above.
TEST_F(RandomEntropy, ShortAndInterruptedReadsAreCompleted)
{
    nv_sys.getrandom = ShortGetrandom;
    NV_RandomEntropy();
    EXPECT_TRUE(capture_.msgs.empty());
}
