// Allocator: flags, the shared empty block, the wiping resize and failure reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "nv_memory.h"
#include "trace_capture.h"

TEST(Memory, ZeroSizeGivesTheSharedEmptyBlock)
{
    void* a = NV_MemMalloc(0);
    void* b = NV_MemMallocZero(0);
    EXPECT_EQ(a, NV_MemEmptyBlock());
    EXPECT_EQ(b, a);
    EXPECT_EQ(NV_MemSize(a), 0u);
    EXPECT_EQ(NV_MemFree(a), 0);
    EXPECT_EQ(NV_MemFree(nullptr), 0);
    // Resizing the empty block allocates a fresh block.
    void* c = NV_MemRealloc(a, 8);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, a);
    EXPECT_EQ(NV_MemSize(c), 8u);
    EXPECT_EQ(NV_MemFree(c), 1);
}

TEST(Memory, ZeroFillAndFlagsWord)
{
    auto* p = static_cast<unsigned char*>(NV_MemMallocZero(64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0) << i;
    NV_MemFree(p);
    EXPECT_EQ(NV_MemFlags(0, 0), 0xAu);
    EXPECT_EQ(NV_MemFlags(NV_MEM_ZERO, NV_MEM_WIPE), 0x9u);
    EXPECT_EQ(NV_MemFlags(NV_MEM_PLAIN, 0), 0xEu);
}

TEST(Memory, ReservedArgumentRefusesSilently)
{
    TraceCapture cap;
    EXPECT_EQ(NV_MemMallocEx(16, NV_MEM_DEFAULT, 1), nullptr);
    void* p = NV_MemMalloc(16);
    EXPECT_EQ(NV_MemReallocEx(p, 32, NV_MEM_DEFAULT, 1), nullptr);
    EXPECT_EQ(NV_MemFreeEx(p, NV_MEM_DEFAULT, 1), 0);
    EXPECT_TRUE(cap.msgs.empty());
    NV_MemFree(p);
}

TEST(Memory, SimulatedFailureIsReportedWithTheSize)
{
    TraceCapture cap;
    EXPECT_EQ(NV_MemMallocEx(1234, NV_MEM_SIMULATE_FAILURE, 0), nullptr);
    ASSERT_EQ(cap.msgs.size(), 1u);
    const CapturedMsg& m = cap.msgs[0];
    EXPECT_EQ(m.context, "nvpr/memory");
    EXPECT_EQ(m.level, 20);
    ASSERT_GE(m.parts.size(), 2u);
    EXPECT_EQ(m.parts[0].kind, "NV_TRACEMSG_ALLOC");
    EXPECT_EQ(m.parts[0].size, 1234u);
    EXPECT_EQ(m.parts[0].oldBlock, nullptr);
    EXPECT_EQ(m.parts[0].flags, NV_MEM_SIMULATE_FAILURE);
    EXPECT_EQ(m.parts[1].kind, "NV_TRACEMSG_SRC");
}

TEST(Memory, FailedResizeKeepsTheOldBlock)
{
    auto* p = static_cast<char*>(NV_MemMalloc(8));
    std::memcpy(p, "abcdefg", 8);
    TraceCapture cap;
    EXPECT_EQ(NV_MemReallocEx(p, 100, NV_MEM_PLAIN | NV_MEM_SIMULATE_FAILURE, 0), nullptr);
    EXPECT_STREQ(p, "abcdefg");
    ASSERT_EQ(cap.msgs.size(), 1u);
    EXPECT_EQ(cap.msgs[0].parts[0].oldBlock, p);
    EXPECT_EQ(cap.msgs[0].parts[0].size, 100u);
    // A wiping resize whose new block cannot be had reports once: the size asked for (not its
    // multiple of 4) and the old block.
    cap.msgs.clear();
    EXPECT_EQ(NV_MemReallocEx(p, 99, NV_MEM_DEFAULT | NV_MEM_SIMULATE_FAILURE, 0), nullptr);
    ASSERT_EQ(cap.msgs.size(), 1u);
    EXPECT_EQ(cap.msgs[0].parts[0].oldBlock, p);
    EXPECT_EQ(cap.msgs[0].parts[0].size, 99u);
    EXPECT_EQ(cap.msgs[0].parts[0].flags, NV_MEM_DEFAULT | NV_MEM_SIMULATE_FAILURE);
    EXPECT_STREQ(p, "abcdefg");
    NV_MemFree(p);
}

// Writes every allocation-failure report to standard error as "report N: size S, old block
// none|given", so that a death test sees what was reported before the process ended.
class StderrAllocReports {
public:
    explicit StderrAllocReports(const void* oldBlock) : oldBlock_(oldBlock)
    {
        rec_.base.fn = &StderrAllocReports::Handle;
        rec_.self = this;
        NV_TraceSetHandler(&rec_.base, "test-stderr", NV_TRACE_CMD_ADD | NV_TRACE_CMD_FRONT);
    }
    ~StderrAllocReports() { NV_TraceSetHandler(nullptr, "test-stderr", NV_TRACE_CMD_REMOVE); }

private:
    struct Rec {
        NV_TRACE_HANDLER base;
        StderrAllocReports* self;
    } rec_;
    const void* oldBlock_;
    int count_ = 0;

    static NV_RESULT Handle(const NV_TRACE_MSG* msg, NV_TRACE_HANDLER* h)
    {
        auto* self = reinterpret_cast<Rec*>(h)->self;
        for (NV_TRACE_PART* p = msg->first; p; p = p->next) {
            if (!NV_TracePartIs(p, NV_TRACEMSG_ALLOC_KIND)) continue;
            auto* a = reinterpret_cast<NV_TRACE_ALLOC*>(p);
            const char* old = !a->oldBlock ? "none" : a->oldBlock == self->oldBlock_ ? "given" : "other";
            std::fprintf(stderr, "report %d: size %zu, old block %s\n", ++self->count_, a->size, old);
        }
        return NV_SUCCESS;
    }
};

TEST(MemoryDeathTest, AbortFlagEndsTheProcessAfterTheReport)
{
    EXPECT_DEATH(NV_MemMallocEx(16, NV_MEM_SIMULATE_FAILURE | NV_MEM_ABORT, 0), "");
    // A wiping resize under the abort flag ends the process after its one report, which names
    // the size asked for and the old block.
    void* p = NV_MemMalloc(8);
    EXPECT_DEATH(
        {
            StderrAllocReports reports(p);
            NV_MemReallocEx(p, 99, NV_MEM_DEFAULT | NV_MEM_SIMULATE_FAILURE | NV_MEM_ABORT, 0);
        },
        "report 1: size 99, old block given");
    NV_MemFree(p);
}

TEST(Memory, WipingResizeKeepsOrMovesByRoundedSize)
{
    // A 12-byte block made by a wiping resize.
    auto* p = static_cast<unsigned char*>(NV_MemRealloc(nullptr, 12));
    ASSERT_NE(p, nullptr);
    void* q = NV_MemRealloc(p, 10);
    ASSERT_NE(q, nullptr);
    p = static_cast<unsigned char*>(NV_MemRealloc(q, 3));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(NV_MemSize(p), 4u);
    p = static_cast<unsigned char*>(NV_MemRealloc(p, 12));
    ASSERT_EQ(NV_MemSize(p), 12u);
    for (int i = 0; i < 12; ++i) p[i] = static_cast<unsigned char>(i + 1);
    for (size_t n : {9u, 10u, 11u, 12u}) {
        void* r = NV_MemRealloc(p, n);
        EXPECT_EQ(r, p) << n;
        EXPECT_EQ(NV_MemSize(r), 12u) << n;
    }
    auto* moved = static_cast<unsigned char*>(NV_MemRealloc(p, 13));
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, p);
    EXPECT_EQ(NV_MemSize(moved), 16u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(moved[i], i + 1) << i;
    NV_MemFree(moved);
}

TEST(Memory, PlainResizeToZeroReleasesAndGivesEmptyBlock)
{
    void* p = NV_MemMalloc(40);
    EXPECT_EQ(NV_MemReallocEx(p, 0, NV_MEM_PLAIN, 0), NV_MemEmptyBlock());
}

TEST(Memory, ReallocOfNullAllocatesExactSize)
{
    void* p = NV_MemRealloc(nullptr, 20);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(NV_MemSize(p), 20u);
    NV_MemFree(p);
}

TEST(Memory, WipeClearsBytes)
{
    unsigned char buf[16];
    std::memset(buf, 0xAB, sizeof buf);
    NV_MemWipe(buf + 2, 10);
    EXPECT_EQ(buf[1], 0xAB);
    for (int i = 2; i < 12; ++i) EXPECT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[12], 0xAB);
    NV_MemWipe(buf, 0);
    EXPECT_EQ(buf[0], 0xAB);
}

// The range's bytes end 0 whichever of its pages held something; the bytes around it stay; a page
// of the range already clear is not written (here it is read-only: a write would kill the test).
TEST(Memory, ClearTouchedZeroesTheRangeAndWritesNoClearPage)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    ASSERT_EQ(page, 4096u);
    struct Case {
        size_t from, length;           // the range, from the first of five pages
        std::vector<size_t> nonZero;   // bytes set before (offsets from the first page)
        int readOnlyPage;              // a page left clear and made read-only (-1: none)
    } cases[] = {
        {0, 5 * 4096, {0, 5 * 4096 - 1}, 2},
        {100, 3 * 4096, {100, 4095, 4096, 3 * 4096 + 99}, 2},
        {4096 + 7, 9, {4096 + 7, 4096 + 15}, 3},
        {4000, 200, {4000, 4199}, -1},
        {4000, 200, {}, 1},
        {1, 4 * 4096, {2 * 4096 + 1}, 4},
    };
    for (const Case& c : cases) {
        void* mem = mmap(nullptr, 5 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mem, MAP_FAILED);
        auto* b = static_cast<unsigned char*>(mem);
        for (size_t at : c.nonZero) b[at] = 0x5A;
        const size_t end = c.from + c.length;
        if (end < 5 * page) b[end] = 0x33;      // just past the range
        if (c.from > 0) b[c.from - 1] = 0x77;  // just before it
        if (c.readOnlyPage >= 0) {
            ASSERT_EQ(mprotect(b + size_t(c.readOnlyPage) * page, page, PROT_READ), 0);
        }
        NV_MemClearTouched(b + c.from, c.length);
        for (size_t i = c.from; i < end; ++i) ASSERT_EQ(b[i], 0) << "case from " << c.from << " byte " << i;
        if (c.from > 0) {
            EXPECT_EQ(b[c.from - 1], 0x77) << c.from;
        }
        if (end < 5 * page) {
            EXPECT_EQ(b[end], 0x33) << c.from;
        }
        munmap(mem, 5 * page);
    }
    NV_MemClearTouched(nullptr, 10);  // nothing to do
}
