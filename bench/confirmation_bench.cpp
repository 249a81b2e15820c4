// confirmation_bench - the terminal's confirmation (type 128) of an approved sale waiting for it
// (state 2), through the module's own road in this process (HandlePosMessage: the record read,
// the 0202 built and handed to a captured host link, the record rewritten, the receipt marked
// active), for each module program:
//
//   Confirmation/layout:L0503|L0502/after:0:     the newest sale of the day file.
//   Confirmation/layout:.../after:5000:          a sale with 5,000 records after it in its day
//                                                file (other terminals' confirmed sales).
//
// Time per iteration is the confirmation alone (manual time); between iterations the record is
// given back its state 2 and the captured frames are dropped, outside the time. The counter
// "calls" is the system calls per confirmation that go through the platform layer's table
// (nv_sys: the log's locks, reads and writes, the audit trail, the files the road opens and
// looks at; SQLite's own calls for the reprint database are not in it). At the end, per layout:
// the time and the calls of each, the ratio after:5000 / after:0 (a confirmation's cost does not
// grow with the day file: at most 2) and the calls against the count measured on the same road
// before the confirmation searched the log for the sale's reversal (kCallsBefore). The
// installation lives in a temporary directory under $TMPDIR (default /tmp). Run by hand:
// build/bench/confirmation_bench.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "credit_road_fixture.h"
#include "platform_call_counter.h"

namespace {

// The calls per confirmation on the road as it was before the confirmation searched the log
// (this program built on that revision, both layouts, newest sale and 5,000 records after it
// alike): a read of the record (lock pair, main and complement) and its rewrite (lock pair,
// main and complement, each flushed).
constexpr double kCallsBefore = 2 + 2 + (2 + 2 + 2);

// ----- the road ------------------------------------------------------------------------------------

// The module's road as the credit road's tests set it up (scratch installation, company, tables,
// establishment opened, the reversal unit in place), for one module program.
class Road : public ReversalRoad {
public:
    explicit Road(bool l0502) : l0502_(l0502) {}
    void TestBody() override {}
    const ModuleTraits& Traits() const override { return l0502_ ? CorvanetL0502Traits() : CorvanetL0503Traits(); }

    bool Start(int after, std::string* why)
    {
        SetUp();
        if (::testing::Test::HasFailure()) return *why = "the installation could not be set up", false;
        if (Sale("0200 approve", &nsu_, &mmdd_).empty()) return *why = "the sale was not approved", false;
        if (ReadTerminalLog("EMP00001", main_, complement_, nsu_.c_str(), mmdd_.c_str()) != 0)
            return *why = "the sale's record cannot be read", false;
        uint8_t copy[kLogRecordSize];
        std::memcpy(copy, main_, sizeof copy);
        copy[kLogOffsetState] = kLogStateFinished;
        for (int i = 0; i < after; ++i) {
            uint8_t complement[kLogComplementSize];
            std::memcpy(complement, complement_, sizeof complement);
            char own[7] = "", day[5] = "";
            if (InsertTerminalLog("EMP00001", copy, complement, nullptr, kLogFieldNsuText, own, kLogFieldMmddText, day,
                                  0) != 0)
                return *why = "the records after the sale cannot be inserted", false;
        }
        return true;
    }
    void Stop() { TearDown(); }

    // The sale back as the host's answer left it (state 2), the frames of the last one dropped.
    bool Rearm()
    {
        g_frames.clear();
        g_sent.clear();
        return WriteTerminalLog("EMP00001", main_, complement_, nsu_.c_str(), mmdd_.c_str()) == 0;
    }
    // One confirmation.
    void Confirm() { Send(confirmation_); }
    // Its 0202 left and the record reads confirmed.
    bool Confirmed()
    {
        return Count("0202") == 1 && Record(nsu_, mmdd_).state == kLogStateFinished;
    }
    void Prepare() { confirmation_ = Confirmation(128, mmdd_, nsu_); }

private:
    bool l0502_;
    std::string nsu_, mmdd_;
    uint8_t main_[kLogRecordSize] = {};
    uint8_t complement_[kLogComplementSize] = {};
    std::vector<uint8_t> confirmation_;
};

struct Measure {
    double seconds = 0;
    double calls = 0;
};
std::map<std::pair<int, int>, Measure> g_measures;  // by (layout, records after)

void BM_Confirmation(benchmark::State& state)
{
    const bool l0502 = state.range(0) != 0;
    const int after = int(state.range(1));
    Road road(l0502);
    std::string why;
    if (!road.Start(after, &why)) {
        road.Stop();
        state.SkipWithError(why.c_str());
        return;
    }
    road.Prepare();
    long calls = 0;
    double seconds = 0;
    for (auto _ : state) {
        if (!road.Rearm()) {
            state.SkipWithError("the sale's record cannot be given back its state");
            break;
        }
        g_calls = 0;
        StartCounting();
        const auto start = std::chrono::steady_clock::now();
        road.Confirm();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        StopCounting();
        calls += g_calls;
        seconds += elapsed;
        state.SetIterationTime(elapsed);
        if (!road.Confirmed()) {
            state.SkipWithError("the confirmation did not go (no 0202, or the record not confirmed)");
            break;
        }
    }
    road.Stop();
    const double n = double(state.iterations());
    if (n > 0) {
        state.counters["calls"] = double(calls) / n;
        g_measures[{l0502 ? 1 : 0, after}] = {seconds / n, double(calls) / n};
    }
}

}  // namespace

BENCHMARK(BM_Confirmation)
    ->Name("Confirmation")
    ->ArgNames({"layout", "after"})
    ->ArgsProduct({{0, 1}, {0, 5000}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nconfirmation of a sale waiting for it (state 2):\n");
    for (int layout : {0, 1}) {
        const Measure newest = g_measures[{layout, 0}], deep = g_measures[{layout, 5000}];
        if (newest.seconds <= 0 || deep.seconds <= 0) continue;
        std::printf("  %s: newest %.1f us %.1f calls; 5000 records after it %.1f us %.1f calls; time ratio %.2f "
                    "(at most 2)",
                    layout ? "L0502" : "L0503", newest.seconds * 1e6, newest.calls, deep.seconds * 1e6, deep.calls,
                    deep.seconds / newest.seconds);
        std::printf("; calls before the log search %.0f (%s)\n", kCallsBefore,
                    deep.calls <= kCallsBefore && newest.calls <= kCallsBefore ? "none more" : "MORE");
    }
    return 0;
}
