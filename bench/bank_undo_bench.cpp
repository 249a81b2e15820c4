// bank_undo_bench - a terminal's undo of its approved cancellation (54) against an undo of an approved
// sale, on the same day of the bank module, through the module's own road in this process (the undo
// thread's body: its search of the day's log, then, under the module mutex, the record read again,
// written cancelled and its 0420 handed to a captured host link; the 54's original given back), on
// the bank road's test set-up (installation tree, company, tables, captured links).
//
// The day: 1,000 confirmed sales of one terminal, then the original (a confirmed sale), the second
// terminal's 54 of it (approved), and a third terminal's sale (approved, awaiting its word). The
// system calls that go through the platform layer's table (nv_sys) and the time of each undo. Both
// undos search the day once; the 54's give-back reads its original where the 54's record names it,
// so the two stay within a few dozen calls of each other.
// Run by hand: build/bench/bank_undo_bench.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bank_bench_day.h"
#include "bank_link_fixture.h"
#include "bank_sale_maker.h"
#include "platform_call_counter.h"
#include "undo.h"

namespace {

constexpr int kSales = 1000;

struct Measure {
    long calls = 0;
    double seconds = 0;
    size_t reversals = 0;
};

class Day : public bankbench::Day {
public:
    bool Start(std::string* why)
    {
        if (!OpenCompany(why)) return false;
        banktest::MadeSale sale;
        for (int i = 0; i <= kSales; ++i) {
            banktest::SaleOptions options;
            options.keyByte = uint8_t(i % 200);
            banktest::MakeSale(banktest::SaleCard::Swiped, banktest::SaleEnd::Confirmed, &sale, options);
            if (::testing::Test::HasFailure()) return *why = "a sale of the day was not made", false;
            Clear();
        }
        // The last one is the original: the second terminal's 54 of it, approved.
        std::vector<uint8_t> r = banktest::Request(
            {std::string(banktest::kMadeSaleCard) + "=29121010000", banktest::kMadeSaleAmount, sale.nsu}, 1, 54);
        std::memcpy(&r[kReqTerminalId], "TERM0002", 8);
        r[kReqKeyByte] = 40;
        Handle(r);
        hostsim::IsoMessage m;
        if (banktest::SentHostMessages().size() != 1 ||
            !banktest::ParseHostMessage(banktest::SentHostMessages()[0].message, &m) || m.mti != "0400")
            return *why = "the 54 did not go", false;
        const std::string answer = banktest::HostAnswerTo(m, "approve");
        {
            BankMutexHold hold;
            trata_msg_host(reinterpret_cast<const uint8_t*>(answer.data()), uint16_t(answer.size()));
        }
        if (banktest::SentReplies().size() != 1 || banktest::Decode(banktest::SentReplies()[0]).result != 0)
            return *why = "the 54 was not approved", false;
        Clear();
        // A third terminal's sale, approved and awaiting its word.
        banktest::SaleOptions third;
        third.terminal = "TERM0003";
        third.keyByte = 60;
        banktest::MadeSale awaiting;
        banktest::MakeSale(banktest::SaleCard::Swiped, banktest::SaleEnd::Approved, &awaiting, third);
        if (::testing::Test::HasFailure()) return *why = "the awaiting sale was not made", false;
        ResetTimeoutTableForTest();
        Clear();
        return true;
    }
    void Stop() { TearDown(); }

    // The terminal's undo of its request sent with the key byte.
    Measure Undo(const char* terminal, uint8_t code, uint8_t keyByte)
    {
        std::vector<uint8_t> undo = banktest::Request({}, kPdvUndo, code);
        std::memcpy(&undo[kReqTerminalId], terminal, 8);
        undo[kReqKeyByte] = uint8_t(keyByte + 1);
        g_calls = 0;
        StartCounting();
        const auto start = std::chrono::steady_clock::now();
        undo_thread(undo.data());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        StopCounting();
        Measure m{g_calls, seconds, 0};
        for (const auto& sent : banktest::SentHostMessages()) m.reversals += sent.message.substr(0, 4) == "0420";
        Clear();
        return m;
    }

private:
    static void Clear()
    {
        banktest::SentHostMessages().clear();
        banktest::SentReplies().clear();
    }
};

Measure g_sale, g_cancellation;

void BM_UndosOfADay(benchmark::State& state)
{
    for (auto _ : state) {
        Day day;
        std::string why;
        if (!day.Start(&why)) {
            day.Stop();
            state.SkipWithError(why.c_str());
            return;
        }
        g_sale = day.Undo("TERM0003", 48, 60);
        g_cancellation = day.Undo("TERM0002", 54, 40);
        day.Stop();
        if (g_sale.reversals != 1 || g_cancellation.reversals != 1) {
            state.SkipWithError("an undo did not reverse once");
            return;
        }
        state.SetIterationTime(g_sale.seconds + g_cancellation.seconds);
    }
    state.counters["sale_undo_calls"] = double(g_sale.calls);
    state.counters["cancellation_undo_calls"] = double(g_cancellation.calls);
}

}  // namespace

BENCHMARK(BM_UndosOfADay)->Name("UndosOfADay")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_sale.calls <= 0) return 1;
    std::printf("\nundos on one day of %d records before the 54's original:\n", kSales);
    std::printf("  an approved sale's undo: %ld calls %.1f us\n", g_sale.calls, g_sale.seconds * 1e6);
    std::printf("  an approved 54's undo:   %ld calls %.1f us (%+ld calls)\n", g_cancellation.calls,
                g_cancellation.seconds * 1e6, g_cancellation.calls - g_sale.calls);
    return 0;
}
