// bank_cancellation_bench - the approved cancellations (54) of one day of the bank module, through
// the module's own road in this process (the terminal's request: its original searched in the
// day's log, the 0400 built and handed to a captured host link, the record inserted; the host's
// approval: the original marked cancelled, the cancellation's record rewritten, the terminal
// answered), on the bank road's test set-up (installation tree, company, tables, captured links).
//
// The day: 1,000 confirmed sales of one terminal, then the cancellation of each, the first sale's
// first. For the 1st and the 1,000th cancellation of the day: the system calls of the request and
// of the answer that go through the platform layer's table (nv_sys: the log's locks, reads and
// writes, the audit trail, the files the road opens and looks at), and their time. The answer reads
// the original where the request found it: its calls stay within 10% from the 1st to the 1,000th
// (the request's own search walks the day's records up to the original, so its calls grow with
// it). The installation lives in a temporary directory under $TMPDIR (default /tmp).
// Run by hand: build/bench/bank_cancellation_bench.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bank_bench_day.h"
#include "bank_link_fixture.h"
#include "bank_sale_maker.h"
#include "platform_call_counter.h"

namespace {

constexpr int kSales = 1000;

struct Measure {
    long calls = 0;
    double seconds = 0;
};

// One cancellation's two halves.
struct Cancellation {
    Measure request, answer;
    bool approved = false;
};

// ----- the road ------------------------------------------------------------------------------------

class Day : public bankbench::Day {
public:
    bool Start(std::string* why)
    {
        if (!OpenCompany(why)) return false;
        for (int i = 0; i < kSales; ++i) {
            banktest::MadeSale sale;
            banktest::SaleOptions options;
            options.keyByte = uint8_t(i);
            banktest::MakeSale(banktest::SaleCard::Swiped, banktest::SaleEnd::Confirmed, &sale, options);
            if (::testing::Test::HasFailure()) return *why = "a sale of the day was not made", false;
            nsus_.push_back(sale.nsu);
            banktest::SentHostMessages().clear();
            banktest::SentReplies().clear();
        }
        return true;
    }
    void Stop() { TearDown(); }

    // The cancellation of the day's sale at index from the second terminal: its request, then the
    // host's approval of its 0400.
    Cancellation Cancel(int index)
    {
        Cancellation c;
        std::vector<uint8_t> r = banktest::Request(
            {std::string(banktest::kMadeSaleCard) + "=29121010000", banktest::kMadeSaleAmount, nsus_[size_t(index)]}, 1,
            54);
        std::memcpy(&r[kReqTerminalId], "TERM0002", 8);
        r[kReqKeyByte] = uint8_t(index);
        c.request = Counting([&] { Handle(r); });
        hostsim::IsoMessage m;
        if (banktest::SentHostMessages().size() != 1 ||
            !banktest::ParseHostMessage(banktest::SentHostMessages()[0].message, &m) || m.mti != "0400")
            return c;
        banktest::SentReplies().clear();
        const std::string answer = banktest::HostAnswerTo(m, "approve");
        c.answer = Counting([&] {
            BankMutexHold hold;
            trata_msg_host(reinterpret_cast<const uint8_t*>(answer.data()), uint16_t(answer.size()));
        });
        c.approved = banktest::SentReplies().size() == 1 && banktest::Decode(banktest::SentReplies()[0]).result == 0;
        banktest::SentHostMessages().clear();
        banktest::SentReplies().clear();
        return c;
    }

private:
    template <typename F>
    static Measure Counting(F f)
    {
        g_calls = 0;
        StartCounting();
        const auto start = std::chrono::steady_clock::now();
        f();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        StopCounting();
        return {g_calls, seconds};
    }
    std::vector<std::string> nsus_;
};

Cancellation g_first, g_last;

void BM_CancellationsOfADay(benchmark::State& state)
{
    for (auto _ : state) {
        Day day;
        std::string why;
        if (!day.Start(&why)) {
            day.Stop();
            state.SkipWithError(why.c_str());
            return;
        }
        double seconds = 0;
        for (int i = 0; i < kSales; ++i) {
            const Cancellation c = day.Cancel(i);
            if (!c.approved) {
                day.Stop();
                state.SkipWithError("a cancellation was not approved");
                return;
            }
            seconds += c.request.seconds + c.answer.seconds;
            if (i == 0) g_first = c;
            if (i == kSales - 1) g_last = c;
        }
        state.SetIterationTime(seconds);
        day.Stop();
    }
    state.counters["answer_calls_1st"] = double(g_first.answer.calls);
    state.counters["answer_calls_1000th"] = double(g_last.answer.calls);
}

}  // namespace

BENCHMARK(BM_CancellationsOfADay)
    ->Name("CancellationsOfADay")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_first.answer.calls <= 0) return 1;
    const double ratio = double(g_last.answer.calls) / double(g_first.answer.calls);
    std::printf("\napproved cancellations (54) of one day of %d sales:\n", kSales);
    std::printf("  answer:  1st %ld calls %.1f us; 1000th %ld calls %.1f us; calls ratio %.3f (within 10%%: %s)\n",
                g_first.answer.calls, g_first.answer.seconds * 1e6, g_last.answer.calls, g_last.answer.seconds * 1e6,
                ratio, ratio <= 1.10 && ratio >= 0.90 ? "yes" : "NO");
    std::printf("  request: 1st %ld calls %.1f us; 1000th %ld calls %.1f us (its search walks the day up to the "
                "original)\n",
                g_first.request.calls, g_first.request.seconds * 1e6, g_last.request.calls,
                g_last.request.seconds * 1e6);
    return 0;
}
