// Checked handles: live handles check, freed, foreign and none handles do not, misuse is traced
// and never fatal, and checks never read through the pointer they are given.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include "trace_capture.h"
#include "handle_util.h"

namespace {

size_t CountText(const TraceCapture& capture, const char* text)
{
    size_t n = 0;
    for (const auto& m : capture.msgs)
        if (m.text == text) ++n;
    return n;
}

}  // namespace

TEST(HandleUtil, LiveHandleChecksAndIsUsable)
{
    TraceCapture capture;
    for (size_t n : {0u, 1u, 260u, 4096u}) {
        void* h = HANDLEUTIL_Allocate(n);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(HANDLEUTIL_Checa(h), 1);
        EXPECT_EQ(HANDLEUTIL_Size(h), n);
        if (n) {
            const std::vector<uint8_t> zeros(n, 0);
            EXPECT_EQ(std::memcmp(h, zeros.data(), n), 0) << "a new handle's memory is zeroed";
            std::memset(h, 0xAB, n);
        }
        HANDLEUTIL_Desaloca(h);
        EXPECT_EQ(HANDLEUTIL_Checa(h), 0) << "a freed handle no longer checks";
    }
    EXPECT_TRUE(capture.msgs.empty());
}

TEST(HandleUtil, SecondFreeIsTracedAndReleasesNothing)
{
    TraceCapture capture;
    void* h = HANDLEUTIL_Allocate(32);
    ASSERT_NE(h, nullptr);
    HANDLEUTIL_Desaloca(h);
    HANDLEUTIL_Desaloca(h);
    ASSERT_EQ(CountText(capture, "Erro no free de handle"), 1u);
    const CapturedMsg& m = capture.msgs.back();
    EXPECT_EQ(m.context, "vezudered/handle");
    EXPECT_EQ(m.level, 30);
}

TEST(HandleUtil, NoneAndForeignHandles)
{
    TraceCapture capture;
    struct Case { const void* handle; size_t checkTraces; } cases[] = {
        {nullptr, 1},
        {reinterpret_cast<const void*>(uintptr_t(7)), 1},
        {reinterpret_cast<const void*>(uintptr_t(8)), 0},
    };
    for (const auto& c : cases) {
        const size_t before = CountText(capture, "Erro na checagem de handle");
        EXPECT_EQ(HANDLEUTIL_Checa(c.handle), 0);
        EXPECT_EQ(CountText(capture, "Erro na checagem de handle") - before, c.checkTraces);
    }
    EXPECT_EQ(HANDLEUTIL_Size(nullptr), 0u);
    HANDLEUTIL_Desaloca(nullptr);
    EXPECT_EQ(CountText(capture, "Erro no free de handle"), 1u);

    // Memory that was never a handle, and an address inside a live handle.
    uint64_t local[4] = {0xC0CAC01AULL, 0xBEBAULL, 0, 0};
    EXPECT_EQ(HANDLEUTIL_Checa(&local[2]), 0) << "tags in front of a pointer mean nothing";
    void* h = HANDLEUTIL_Allocate(64);
    EXPECT_EQ(HANDLEUTIL_Checa(static_cast<char*>(h) + 8), 0);
    HANDLEUTIL_Desaloca(static_cast<char*>(h) + 8);
    EXPECT_EQ(HANDLEUTIL_Checa(h), 1) << "a wrong free leaves the real handle alone";
    HANDLEUTIL_Desaloca(h);
}

TEST(HandleUtil, CheckNeverReadsThroughThePointer)
{
    // A page that cannot be read: checking or freeing an address in it must not fault.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    TraceCapture capture;
    EXPECT_EQ(HANDLEUTIL_Checa(static_cast<char*>(page) + 16), 0);
    HANDLEUTIL_Desaloca(static_cast<char*>(page) + 16);
    EXPECT_EQ(CountText(capture, "Erro no free de handle"), 1u);
    munmap(page, 4096);
}

TEST(HandleUtil, ManyThreadsAllocateCheckAndFree)
{
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&failures, t] {
            std::vector<void*> mine;
            for (int i = 0; i < 200; ++i) {
                void* h = HANDLEUTIL_Allocate(size_t(i % 17));
                if (!h || HANDLEUTIL_Checa(h) != 1) ++failures[t];
                mine.push_back(h);
            }
            // (A freed address may be handed out again at once to another thread, so it is not
            // checked after the free here.)
            for (void* h : mine) HANDLEUTIL_Desaloca(h);
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}
