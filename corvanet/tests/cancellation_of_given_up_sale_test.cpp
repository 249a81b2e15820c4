// A cancellation with the host while the sale it cancels is given up by the sale's own terminal
// (its 129, 135 or undo): the host must never be left holding the sale reversed and its
// cancellation standing. The module's own request, answer, word and reversal roads in this
// process (the captured host link, the recorded POS link), in the layout-L0503 and the
// layout-L0502 program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cancel_marks.h"
#include "credit_road_fixture.h"
#include "host_probe.h"
#include "log_recovery.h"
#include "log_test_support.h"
#include "module_config.h"

namespace {

// A rewrite of a record already in a main day file ("LOG_") fails (ENOSPC); the complement files
// ("EXT_") and the inserts go.
ssize_t FailingMainRewrite(int fd, const void* buffer, size_t n, off_t offset)
{
    struct stat st;
    if (logtest::IsMainDayFile(fd) && fstat(fd, &st) == 0 && offset < st.st_size) {
        errno = ENOSPC;
        return -1;
    }
    return pwrite(fd, buffer, n, offset);
}

class CancellationOfGivenUpSale : public ReversalRoadOfEachLayout {
protected:
    void SetUp() override
    {
        ReversalRoadOfEachLayout::SetUp();
        InstallProbeHooks();
        ScanCompanyRecords();  // the log's company index, as the start-up fills it: the probe reads by it
    }
    enum class Word : uint8_t { k129, k135, kUndo };
    enum class Cancel : uint8_t { kByNsu, kByCard };

    // The sale's terminal's word on its awaiting sale.
    void SaleWord(Word w, const RealSale& sale)
    {
        switch (w) {
        case Word::k129: Send(Confirmation(129, sale.mmdd, sale.nsu)); break;
        case Word::k135: Send(Confirmation(135, sale.mmdd, sale.nsu)); break;
        case Word::kUndo: {
            std::vector<uint8_t> undo = Request(2, 48, {});
            undo[15] = 2;  // the sale's NID + 1
            Send(undo);
            break;
        }
        }
    }
    // The cancellation of the sale: a 58 (by its NSU) from TERM0002, or a 54 (by card and document)
    // from TERM0003.
    std::vector<uint8_t> CancellationOf(Cancel c, const RealSale& sale) const
    {
        if (c == Cancel::kByCard) return Request(1, 54, {kTrack, "12345", sale.answer.fields.at(127), ""}, "TERM0003");
        char id[8];
        std::snprintf(id, sizeof id, "%02d", int(Traits().moduleId % 100));
        return Request(1, 58, {sale.mmdd + sale.nsu + id}, "TERM0002");
    }
    // A sale of TERM0001 approved and awaiting its word, and its cancellation sent to the host: the
    // sale, the cancellation's 0400 and its NSU out.
    void AwaitingSaleAndItsCancellation(Cancel c, RealSale* sale, SentFrame* cancellation, std::string* cancelNsu)
    {
        InitTerminalTables();
        ASSERT_TRUE(MakeSale(Entry::kSwiped, Outcome::kApproved, sale));
        ASSERT_EQ(sale->record.state, kLogStateAnswered);
        Send(CancellationOf(c, *sale));
        const SentFrame* f = Frame("0400");
        ASSERT_NE(f, nullptr) << "the cancellation of a sale awaiting its word went nowhere";
        *cancellation = *f;
        *cancelNsu = f->routing.substr(2);
    }
    // The frames and replies so far forgotten: the next step's alone are looked at.
    static void Forget()
    {
        g_frames.clear();
        g_sent.clear();
    }
    static const char* TerminalOf(Cancel c) { return c == Cancel::kByCard ? "TERM0003" : "TERM0002"; }
    // The 0420s sent so far whose field 90 names the original (its MTI and NSU).
    size_t ReversalsNaming(const std::string& original) const
    {
        size_t n = 0;
        for (const SentFrame& f : g_frames) {
            if (f.message.size() <= 7 || f.message.compare(3, 4, "0420") != 0) continue;
            const hostsim::IsoMessage m = Parsed(f);
            n += m.fields.count(90) && m.fields.at(90).substr(0, 10) == original;
        }
        return n;
    }
    // The host's probe (0600) of the transaction (its host reference as the host's answer gave it):
    // the code the module's 0610 answers.
    std::string Probe(const std::string& nsu, const std::string& mmdd, const char* terminal, const std::string& host)
    {
        hostsim::IsoMessage m;
        m.mti = "0600";
        m.fields = {{3, "000000"}, {7, mmdd + "100000"}, {11, "000777"}, {12, "100000"}, {13, mmdd},
                    {41, terminal},   {42, kEstab},         {125, nsu}};
        m.fields[127] = host;
        std::string wire, why;
        EXPECT_TRUE(hostsim::BuildIso(m, &wire, &why)) << why;
        const size_t before = g_frames.size();
        {
            ModuleMutexHold hold;
            HandleHostMessage(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
        }
        for (size_t i = g_frames.size(); i > before; --i) {
            const SentFrame& f = g_frames[i - 1];
            // The probe's answer goes without the header the other frames have.
            if (f.message.compare(0, 4, "0610") != 0) continue;
            hostsim::IsoMessage a;
            if (!hostsim::ParseIso(reinterpret_cast<const uint8_t*>(f.message.data()), f.message.size(), &a, &why))
                return why;
            return a.fields.count(39) ? a.fields.at(39) : "no field 39";
        }
        return "no 0610";
    }
};
INSTANTIATE_TEST_SUITE_P(Layouts, CancellationOfGivenUpSale, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "L0502" : "L0503"; });

// A sale awaiting its word; its cancellation goes to the host; before the host's approval comes
// the sale's terminal gives the sale up (reversed: one 0420). The approval then finds the sale
// given up: the cancellation is reversed at once (its own 0420, its record undone) and its
// terminal hears "Servico indisp." (131), never "approved"; its 128 changes nothing. The host and
// the module's probe agree: neither stands (86). A later cancellation of the sale is refused.
TEST_P(CancellationOfGivenUpSale, AnApprovalThatFindsTheSaleGivenUpIsReversedAtOnce)
{
    const struct Case {
        const char* name;
        Cancel cancel;
        Word word;
        uint8_t saleState;  // the sale's record once its terminal's word is done
    } cases[] = {
        {"58, the sale's 129", Cancel::kByNsu, Word::k129, kLogStateUndone},
        {"58, the sale's 135", Cancel::kByNsu, Word::k135, kLogStatePendingNotConfirmed},
        {"58, the sale's undo", Cancel::kByNsu, Word::kUndo, kLogStateUndone},
        {"54 from another terminal, the sale's 129", Cancel::kByCard, Word::k129, kLogStateUndone},
        {"54 from another terminal, the sale's 135", Cancel::kByCard, Word::k135, kLogStatePendingNotConfirmed},
        {"54 from another terminal, the sale's undo", Cancel::kByCard, Word::kUndo, kLogStateUndone},
    };
    uint32_t reference = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RealSale sale;
        SentFrame cancellation;
        std::string cancelNsu;
        ASSERT_NO_FATAL_FAILURE(AwaitingSaleAndItsCancellation(c.cancel, &sale, &cancellation, &cancelNsu));
        g_sent.clear();
        SaleWord(c.word, sale);
        ASSERT_EQ(Record(sale.nsu, sale.mmdd).state, c.saleState);
        ASSERT_EQ(ReversalsNaming("0200" + sale.nsu), 1u);
        g_sent.clear();
        Answer(cancellation, "0400 approve", &reference);
        const std::string cancelHost = lastAnswer_.fields.at(127);
        ASSERT_EQ(g_sent.size(), 1u) << "the cancellation's terminal is answered";
        EXPECT_EQ(g_sent[0][2], kReplyUnavailable);
        EXPECT_EQ(ItemText(g_sent[0], 'D'), kServiceUnavailableText);
        EXPECT_EQ(Record(cancelNsu, sale.mmdd).state, kLogStateUndone);
        EXPECT_EQ(ReversalsNaming("0400" + cancelNsu), 1u) << "the cancellation is reversed at the host";
        Send(Confirmation(128, sale.mmdd, cancelNsu, TerminalOf(c.cancel)));
        EXPECT_EQ(Record(cancelNsu, sale.mmdd).state, kLogStateUndone);
        EXPECT_EQ(Record(sale.nsu, sale.mmdd).state, c.saleState);
        EXPECT_EQ(ReversalsNaming("0200" + sale.nsu), 1u);
        EXPECT_EQ(ReversalsNaming("0400" + cancelNsu), 1u);
        EXPECT_EQ(Probe(sale.nsu, sale.mmdd, "TERM0001", sale.answer.fields.at(127)), "86");
        EXPECT_EQ(Probe(cancelNsu, sale.mmdd, TerminalOf(c.cancel), cancelHost), "86");
        Forget();
        Send(CancellationOf(Cancel::kByNsu, sale));
        EXPECT_EQ(Frame("0400"), nullptr) << "a cancellation of a reversed sale is refused";
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_NE(g_sent[0][2], 0);
        Forget();
    }
}

// The approval's mark the log could not take, kept for the pass, and the cancellation's terminal
// told "approved"; meanwhile the sale's terminal gives the sale up. The word finds the kept mark:
// the mark is made then if the log takes it (the word kept on the marked sale), else the word is
// kept with the kept mark until the pass makes it. Never is the sale reversed while its
// cancellation stands, nor the cancellation: its 128 leaves it standing and the sale cancelled.
// Should the cancellation instead end not confirmed, the sale ends as its word asked, reversed
// once.
TEST_P(CancellationOfGivenUpSale, AWordThatFindsAKeptMarkIsKeptUnderItWhileTheCancellationStands)
{
    const struct Case {
        const char* name;
        Word word;
        bool logTakesTheMark;  // at the sale's word; else it fails there and the pass makes the mark
        uint8_t cancelEnd;     // the cancellation's terminal's word: 128 or 129
        uint8_t saleEnd;       // the sale's record once its cancellation's word is done
    } cases[] = {
        {"the sale's 129, the mark made at it, the cancellation's 128", Word::k129, true, 128, kLogStateCancelled},
        {"the sale's 129, the mark not made at it, the cancellation's 128", Word::k129, false, 128,
         kLogStateCancelled},
        {"the sale's undo, the mark made at it, the cancellation's 128", Word::kUndo, true, 128, kLogStateCancelled},
        {"the sale's undo, the mark not made at it, the cancellation's 128", Word::kUndo, false, 128,
         kLogStateCancelled},
        {"the sale's 135, the mark not made at it, the cancellation's 128", Word::k135, false, 128,
         kLogStateCancelled},
        {"the sale's 129, the mark not made at it, the cancellation's 129", Word::k129, false, 129, kLogStateUndone},
        {"the sale's undo, the mark not made at it, the cancellation's 129", Word::kUndo, false, 129,
         kLogStateUndone},
    };
    uint32_t reference = 700;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RealSale sale;
        SentFrame cancellation;
        std::string cancelNsu;
        ASSERT_NO_FATAL_FAILURE(AwaitingSaleAndItsCancellation(Cancel::kByNsu, &sale, &cancellation, &cancelNsu));
        g_sent.clear();
        Answer(cancellation, "0400 approve", &reference);
        ASSERT_EQ(g_sent.size(), 1u);
        ASSERT_EQ(g_sent[0][2], 0) << "the cancellation's terminal is told approved";
        ASSERT_EQ(Record(sale.nsu, sale.mmdd).state, kLogStateCancelled);
        // As the approval leaves it when the mark's write fails: the sale unmarked, awaiting its
        // word, the mark kept.
        {
            uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
            ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, sale.nsu.c_str(), sale.mmdd.c_str()), 0);
            main[kLogOffsetState] = kLogStateAnswered;
            std::memset(main + 201, 0, 6);
            complement[kComplementHeldWord] = 0;
            ASSERT_EQ(WriteTerminalLog("EMP00001", main, complement, sale.nsu.c_str(), sale.mmdd.c_str()), 0);
            ModuleMutexHold hold;
            ASSERT_TRUE(KeepCancelMark("EMP00001", sale.nsu.c_str(), sale.mmdd.c_str(), cancelNsu.c_str(),
                                       sale.mmdd.c_str(), "TERM0002"));
        }
        Forget();
        {
            const auto saved = nv_sys.pwrite;
            if (!c.logTakesTheMark) nv_sys.pwrite = FailingMainRewrite;
            SaleWord(c.word, sale);
            nv_sys.pwrite = saved;
        }
        if (c.word == Word::kUndo) {
            ASSERT_EQ(g_sent.size(), 1u);
            EXPECT_EQ(g_sent[0][2], kReplyDone) << "the undo is kept, as under a mark";
        }
        EXPECT_EQ(ReversalsNaming("0200" + sale.nsu), 0u) << "the sale is not reversed while its cancellation stands";
        EXPECT_EQ(int(Record(sale.nsu, sale.mmdd).state),
                  int(c.logTakesTheMark ? kLogStateCancelled : kLogStateAnswered));
        EXPECT_EQ(CancelMarkKept("EMP00001", sale.nsu.c_str(), sale.mmdd.c_str()), !c.logTakesTheMark);
        if (c.cancelEnd == 128) Pass();
        EXPECT_EQ(Record(cancelNsu, sale.mmdd).state, kLogStateFinished);
        EXPECT_EQ(ReversalsNaming("0400" + cancelNsu), 0u) << "the cancellation told approved is not reversed";
        EXPECT_EQ(ReversalsNaming("0200" + sale.nsu), 0u);
        Send(Confirmation(c.cancelEnd, sale.mmdd, cancelNsu, "TERM0002"));
        Pass();
        Pass();
        EXPECT_FALSE(CancelMarkKept("EMP00001", sale.nsu.c_str(), sale.mmdd.c_str()));
        EXPECT_EQ(int(Record(sale.nsu, sale.mmdd).state), int(c.saleEnd));
        if (c.cancelEnd == 128) {
            EXPECT_EQ(Record(cancelNsu, sale.mmdd).state, kLogStateFinished);
            EXPECT_EQ(ReversalsNaming("0400" + cancelNsu), 0u);
            EXPECT_EQ(ReversalsNaming("0200" + sale.nsu), 0u);
        } else {
            EXPECT_EQ(ReversalsNaming("0400" + cancelNsu), 1u);
            EXPECT_EQ(ReversalsNaming("0200" + sale.nsu), 1u) << "the sale's word is done once";
            EXPECT_EQ(Probe(sale.nsu, sale.mmdd, "TERM0001", sale.answer.fields.at(127)), "86");
        }
        Forget();
    }
}

// A sale awaiting its word, its cancellation approved (the sale marked); the sale's terminal gives
// the sale up under the mark (its word kept on the sale); then the cancellation ends undone or not
// confirmed while every rewrite of a main record fails, the complements' going: the give-back's
// write fails. The sale's word is not lost with it: the pass (or, after a stop, the start-up and
// the pass) ends the sale as its word asked, its reversal sent once, and the probe says it does
// not stand, as the host holds it.
TEST_P(CancellationOfGivenUpSale, AGiveBackWhoseMainRewriteFailsKeepsTheSalesWord)
{
    enum class End : uint8_t { k129, k135, kUndo };
    const struct Case {
        const char* name;
        Cancel cancel;
        Word word;
        End end;
        bool stop;          // a stop and a start before the passes
        uint8_t saleState;  // the sale's record at the end
    } cases[] = {
        {"58, the sale's undo, the cancellation's 129", Cancel::kByNsu, Word::kUndo, End::k129, false, kLogStateUndone},
        {"58, the sale's undo, the cancellation's 129, a stop", Cancel::kByNsu, Word::kUndo, End::k129, true,
         kLogStateUndone},
        {"54, the sale's 129, the cancellation's undo", Cancel::kByCard, Word::k129, End::kUndo, false,
         kLogStateUndone},
        {"54, the sale's 129, the cancellation's undo, a stop", Cancel::kByCard, Word::k129, End::kUndo, true,
         kLogStateUndone},
        {"58, the sale's 135, the cancellation's 135", Cancel::kByNsu, Word::k135, End::k135, false,
         kLogStatePendingNotConfirmed},
        {"58, the sale's 135, the cancellation's 135, a stop", Cancel::kByNsu, Word::k135, End::k135, true,
         kLogStatePendingNotConfirmed},
    };
    uint32_t reference = 900;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RealSale sale;
        SentFrame cancellation;
        std::string cancelNsu;
        ASSERT_NO_FATAL_FAILURE(AwaitingSaleAndItsCancellation(c.cancel, &sale, &cancellation, &cancelNsu));
        Answer(cancellation, "0400 approve", &reference);
        ASSERT_EQ(Record(sale.nsu, sale.mmdd).state, kLogStateCancelled);
        SaleWord(c.word, sale);
        ASSERT_EQ(Record(sale.nsu, sale.mmdd).state, kLogStateCancelled) << "the word is kept under the mark";
        ASSERT_EQ(ReversalsNaming("0200" + sale.nsu), 0u);
        {
            const auto saved = nv_sys.pwrite;
            nv_sys.pwrite = FailingMainRewrite;
            const char* terminal = TerminalOf(c.cancel);
            switch (c.end) {
            case End::k129: Send(Confirmation(129, sale.mmdd, cancelNsu, terminal)); break;
            case End::k135: Send(Confirmation(135, sale.mmdd, cancelNsu, terminal)); break;
            case End::kUndo: {
                std::vector<uint8_t> undo = Request(2, c.cancel == Cancel::kByCard ? 54 : 58, {}, terminal);
                undo[15] = 2;  // the cancellation's NID + 1
                Send(undo);
                break;
            }
            }
            nv_sys.pwrite = saved;
        }
        ASSERT_EQ(Record(sale.nsu, sale.mmdd).state, kLogStateCancelled) << "the give-back's write failed";
        if (c.stop) {
            {
                ModuleMutexHold hold;
                Timeouts().count = 0;
                InitTerminalTables();
            }
            InitReversalRetryTable();
            TrataLeTodoLog();
            JoinLogRecovery();
        }
        Pass();
        Pass();
        EXPECT_EQ(int(Record(sale.nsu, sale.mmdd).state), int(c.saleState));
        EXPECT_EQ(logtest::ReversalRecordsSince(sale.nsu, sale.mmdd), 1);
        EXPECT_EQ(ReversalsNaming("0200" + sale.nsu), 1u) << "the sale is reversed at the host, once";
        EXPECT_EQ(Probe(sale.nsu, sale.mmdd, "TERM0001", sale.answer.fields.at(127)), "86");
        Forget();
    }
}

// A confirmed sale whose complement still holds a word (as a give-back whose main record went and
// whose complement's rewrite failed leaves it) is cancelled and marked; the cancellation is then
// not confirmed. The give-back takes the sale back as confirmed, whatever word the complement held:
// never reversed, never back to waiting.
TEST_P(CancellationOfGivenUpSale, AMarkOfAConfirmedSaleHoldsNoWordALaterGiveBackWouldDo)
{
    const struct Case {
        const char* name;
        uint8_t stale;
    } cases[] = {
        {"an undo's word", kLogStateUndone},
        {"a 135's word", kLogStatePendingNotConfirmed},
        {"awaiting its word", kHeldAwaitsWord},
    };
    uint32_t reference = 950;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InitTerminalTables();
        RealSale sale;
        ASSERT_TRUE(MakeSale(Entry::kSwiped, Outcome::kApproved, &sale));
        Send(Confirmation(128, sale.mmdd, sale.nsu));
        ASSERT_EQ(Record(sale.nsu, sale.mmdd).state, kLogStateFinished);
        {
            uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
            ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, sale.nsu.c_str(), sale.mmdd.c_str()), 0);
            ASSERT_NE(LogRecordHasComplement(main), 0);
            complement[kComplementHeldWord] = c.stale;
            ASSERT_EQ(WriteTerminalLog("EMP00001", main, complement, sale.nsu.c_str(), sale.mmdd.c_str()), 0);
        }
        g_frames.clear();
        Send(CancellationOf(Cancel::kByNsu, sale));
        const SentFrame* f = Frame("0400");
        ASSERT_NE(f, nullptr);
        const std::string cancelNsu = f->routing.substr(2);
        Answer(*f, "0400 approve", &reference);
        ASSERT_EQ(Record(sale.nsu, sale.mmdd).state, kLogStateCancelled);
        Send(Confirmation(129, sale.mmdd, cancelNsu, TerminalOf(Cancel::kByNsu)));
        Pass();
        EXPECT_EQ(int(Record(sale.nsu, sale.mmdd).state), int(kLogStateFinished));
        EXPECT_EQ(ReversalsNaming("0200" + sale.nsu), 0u) << "the confirmed sale stands at the host";
        EXPECT_EQ(Probe(sale.nsu, sale.mmdd, "TERM0001", sale.answer.fields.at(127)), "00");
        Forget();
    }
}

}  // namespace
