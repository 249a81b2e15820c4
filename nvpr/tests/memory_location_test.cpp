// The allocator's forms with the caller's source location, the empty-block test and the 32-byte
// clear.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nv_memory.h"
#include "nv_trace.h"
#include "trace_capture.h"

namespace {

// The file and line of the failure traces (the capture keeps only contexts).
struct WhereCapture {
    // The three fields hold only the latest failure's place plus a running count, so a check of
    // count == 1 is what shows that file and line come from the single expected trace.
    std::string file;
    int line = 0;
    int count = 0;
    NV_TRACE_HANDLER base{&Handle};
    // Registers the address of the member base, so the object must stay where it was built until
    // the destructor takes the handler off again by its name.
    WhereCapture() { NV_TraceSetHandler(&base, "where", NV_TRACE_CMD_ADD | NV_TRACE_CMD_FRONT); }
    ~WhereCapture() { NV_TraceSetHandler(nullptr, "where", NV_TRACE_CMD_REMOVE); }
    static NV_RESULT Handle(const NV_TRACE_MSG* msg, NV_TRACE_HANDLER* h)
    {
        // The handler receives only the address of base, which lies behind the other fields;
        // subtracting its offset gives back the enclosing object.
        auto* self = reinterpret_cast<WhereCapture*>(reinterpret_cast<char*>(h) - offsetof(WhereCapture, base));
        // A std::string cannot be assigned from a null pointer, so a trace without a file is
        // stored as empty text.
        self->file = msg->file ? msg->file : "";
        self->line = msg->line;
        ++self->count;
        return NV_SUCCESS;
    }
};

}  // namespace

TEST(MemoryLocation, EmptyBlockTest)
{
    EXPECT_EQ(NV_MemIsEmpty(nullptr), 1);
    void* empty = NV_MemMallocLoc(0, NV_MEM_HERE);
    // A zero size is answered with the shared block and not with null, which leaves null to mean
    // failure.
    EXPECT_EQ(empty, NV_MemEmptyBlock());
    EXPECT_EQ(NV_MemIsEmpty(empty), 1);
    EXPECT_EQ(NV_MemSize(empty), 0u);
    NV_MemFreeLoc(empty, NV_MEM_HERE);  // harmless
    void* p = NV_MemMallocLoc(10, NV_MEM_HERE);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(NV_MemIsEmpty(p), 0);
    EXPECT_EQ(NV_MemHeapSize(p), 10u);
    NV_MemFreeLoc(p, NV_MEM_HERE);
}

TEST(MemoryLocation, FailureTraceCarriesTheCallersFileAndLine)
{
    struct Case {
        const char* label;
        // The lambdas capture nothing, so they convert to this plain function pointer and get
        // everything they need from the location argument.
        void* (*call)(NV_SOURCE_LOCATION);
    } cases[] = {
        {"malloc", [](NV_SOURCE_LOCATION w) { return NV_MemMallocExLoc(32, NV_MEM_SIMULATE_FAILURE, 0, w); }},
        {"realloc", [](NV_SOURCE_LOCATION w) {
             void* p = NV_MemMalloc(8);
             void* r = NV_MemReallocExLoc(p, 64, NV_MEM_PLAIN | NV_MEM_SIMULATE_FAILURE, 0, w);
             // A failed resize leaves the old block with its owner, so it must still be freed
             // here.
             NV_MemFree(p);
             return r;
         }},
    };
    for (const auto& c : cases) {
        // Made anew for each case: the count starts at 0, and the name "where" is removed before
        // the next capture adds it again.
        WhereCapture where;
        // A place that is not in this test's own source, so a match shows the trace took the
        // argument it was given.
        NV_SOURCE_LOCATION loc = {"Caller", "module/caller.cpp", 321};
        EXPECT_EQ(c.call(loc), nullptr) << c.label;
        EXPECT_EQ(where.count, 1) << c.label;
        EXPECT_EQ(where.file, "module/caller.cpp") << c.label;
        EXPECT_EQ(where.line, 321) << c.label;
    }
    // The plain twins pass the empty location.
    WhereCapture where;
    EXPECT_EQ(NV_MemMallocEx(32, NV_MEM_SIMULATE_FAILURE, 0), nullptr);
    EXPECT_EQ(where.file, "");
    EXPECT_EQ(where.line, 0);
}

TEST(MemoryLocation, ReservedArgumentMakesTheLocationFormsDoNothing)
{
    NV_SOURCE_LOCATION here = NV_MEM_HERE;
    EXPECT_EQ(NV_MemMallocExLoc(16, NV_MEM_DEFAULT, 1, here), nullptr);
    void* p = NV_MemMallocLoc(16, here);
    ASSERT_NE(p, nullptr);
    // The pattern lets the checks below tell an untouched block from one that was freed or wiped.
    std::memset(p, 0x5A, 16);
    EXPECT_EQ(NV_MemReallocExLoc(p, 64, NV_MEM_DEFAULT, 1, here), nullptr);
    NV_MemFreeExLoc(p, NV_MEM_DEFAULT, 1, here);  // not freed: still usable
    EXPECT_EQ(NV_MemSize(p), 16u);
    EXPECT_EQ(static_cast<unsigned char*>(p)[15], 0x5A);
    // The same call with the reserved argument at 0 does release the block.
    NV_MemFreeExLoc(p, NV_MEM_DEFAULT, 0, here);
}

TEST(MemoryLocation, ZeroFilledAndResizedForms)
{
    NV_SOURCE_LOCATION here = NV_MEM_HERE;
    auto* z = static_cast<unsigned char*>(NV_MemMallocZeroLoc(40, here));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(z[i], 0) << i;
    z[0] = 7;
    // Resize to 0 frees and gives the empty block; the empty block resized allocates.
    void* e = NV_MemReallocLoc(z, 0, here);
    EXPECT_EQ(e, NV_MemEmptyBlock());
    void* p = NV_MemReallocLoc(e, 10, here);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(NV_MemIsEmpty(p), 0);
    // A wiping resize to a size whose multiple of 4 equals the block's size keeps the block.
    void* q = NV_MemReallocLoc(p, 12, here);
    ASSERT_NE(q, nullptr);
    // 10 rounds up to 12, the size q already has, so the same pointer comes back.
    void* same = NV_MemReallocLoc(q, 10, here);
    EXPECT_EQ(same, q);
    EXPECT_EQ(NV_MemAllocOrEmpty(0, NV_MEM_DEFAULT, nullptr), NV_MemEmptyBlock());
    NV_MemFreeLoc(same, here);
}

TEST(MemoryLocation, ZeroFill32ClearsExactly32Bytes)
{
    unsigned char buf[40];
    std::memset(buf, 0xFF, sizeof buf);
    // Clears offsets 4 to 35 (4 + 32 = 36 is the first one past the end), leaving four guard bytes
    // on either side.
    NV_ZeroFill32(buf + 4);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(buf[i], (i >= 4 && i < 36) ? 0 : 0xFF) << i;
}
