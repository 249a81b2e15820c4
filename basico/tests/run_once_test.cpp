// Tests of the run-once guard: a failed run is tried again, a successful one never again, and
// callers arriving while it runs wait for it and see its result.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "nv_wait.h"
#include "run_once.h"

namespace {

struct Counter {
    std::atomic<int> runs{0};
    int failUntil = 0;  // the first runs up to this number fail with 5
};

int Step(void* data)
{
    auto* c = static_cast<Counter*>(data);
    int run = ++c->runs;
    return run <= c->failUntil ? 5 : 0;
}

TEST(RunOnce, FailureIsRetriedSuccessIsNot)
{
    int32_t flag = 0;
    Counter c;
    c.failUntil = 2;
    EXPECT_EQ(RunOnce(&flag, Step, &c), 5);
    EXPECT_EQ(flag, kRunOnceNotRun);
    EXPECT_EQ(RunOnce(&flag, Step, &c), 5);
    EXPECT_EQ(RunOnce(&flag, Step, &c), 0);
    EXPECT_EQ(flag, kRunOnceDone);
    EXPECT_EQ(RunOnce(&flag, Step, &c), 0);
    EXPECT_EQ(c.runs, 3);
}

constexpr int kCallers = 8;
std::atomic<int> g_arrived{0};

// The step runs on while the other callers come in: they meet it running.
int StepWhileOthersArrive(void* data)
{
    EXPECT_TRUE(nvtest::WaitUntil([] { return g_arrived.load() == kCallers; }, 20000));
    return Step(data);
}

TEST(RunOnce, ConcurrentCallersRunItOnce)
{
    int32_t flag = 0;
    Counter c;
    std::vector<std::thread> threads;
    std::atomic<int> zeros{0};
    g_arrived = 0;
    for (int i = 0; i < kCallers; ++i)
        threads.emplace_back([&] {
            ++g_arrived;
            if (RunOnce(&flag, StepWhileOthersArrive, &c) == 0) ++zeros;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(c.runs, 1);
    EXPECT_EQ(zeros, kCallers);
}

}  // namespace
