// Every kind that marks an original against every word and event that ends it: an approved
// cancellation marks the transaction it cancels (0x87, its reference the cancellation's NSU); once
// the cancellation ends undone - its terminal's non-confirmation (129), pending non-confirmation
// (135) or undo, or a start that finds one of them cut short by a stop - the original is given
// back (4) and the cancellation reversed once. Its pending confirmation (134) keeps the mark; a
// cancellation the host refused or never answered marked nothing, and no word gives anything back.
// The expected states below are written by hand from those rules, one table for every kind, in
// the module's own roads (the establishment open, the confirmation, undo, reversal and start-up
// units) of each layout's program.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "cancel_marks.h"
#include "credit_road_fixture.h"
#include "log_recovery.h"
#include "log_test_support.h"
#include "module_config.h"

namespace {

// A kind that marks an original, and the kind of original it cancels.
struct Kind {
    const char* name;
    uint8_t cancellation;
    uint8_t original;
};
const Kind kKinds[] = {
    {"pre-authorisation's cancellation", 26, 16}, {"capture's cancellation", 27, 25},
    {"debit cancellation", 35, 32},                {"credit cancellation", 54, 48},
    {"keyed credit cancellation", 55, 48},         {"cancellation by NSU", 58, 48},
    {"bill payment's cancellation", 65, 64},       {"consumer credit's cancellation", 175, 160},
};

// How the cancellation stands before the ending.
enum class Stands : uint8_t {
    kApproved,  // approved (4, "00"), its original marked by it
    kRefused,   // refused by the host (4, "05"): nothing marked
    kTimedOut,  // never answered, reversed at the time-out (5): nothing marked
    kSent,      // sent, the module stopped before the host's answer (1): nothing marked yet
};
// The ending: a word of the cancellation's terminal, or a stop at a step of one and a start.
enum class End : uint8_t {
    k129,
    k135,
    k134,
    kUndo,
    kStartOnly,                // a stop, then a start: nothing else
    kStopAfterReversal,        // the word's reversal on record, the cancellation not yet rewritten
    kStopAfter129Rewrite,      // not confirmed (6), its original not yet given back
    kStopAfter135Rewrite,      // pending not confirmed (134), its original not yet given back
    kStopAfterUndoRecord,      // the undo's reversal and electronic-undo record written, nothing else
    kStopAfterUndoRewrite,     // undone (137), its original not yet given back
};

struct Row {
    const char* name;
    Stands stands;
    End end;
    uint8_t cancellationAfter;
    int reversals;        // of the cancellation, in the log
    bool givenBack;       // the original back to 4 (else as it stood: marked, or never marked)
};
// By hand: an approved cancellation ended undone in any way gives its original back and is
// reversed once; nothing else moves the original.
const Row kRows[] = {
    {"129",                                 Stands::kApproved, End::k129,                  6,   1, true},
    {"135",                                 Stands::kApproved, End::k135,                  134, 1, true},
    {"134",                                 Stands::kApproved, End::k134,                  4,   0, false},
    {"undo",                                Stands::kApproved, End::kUndo,                 137, 1, true},
    {"stop before its reply, start",        Stands::kApproved, End::kStartOnly,            4,   0, false},
    {"129/135/undo: stop after the reversal, start", Stands::kApproved, End::kStopAfterReversal, 6, 1, true},
    {"129: stop after the rewrite, start",  Stands::kApproved, End::kStopAfter129Rewrite,  6,   1, true},
    {"135: stop after the rewrite, start",  Stands::kApproved, End::kStopAfter135Rewrite,  134, 1, true},
    {"undo: stop after its record, start",  Stands::kApproved, End::kStopAfterUndoRecord,  6,   1, true},
    {"undo: stop after the rewrite, start", Stands::kApproved, End::kStopAfterUndoRewrite, 137, 1, true},
    {"refused, 129",                        Stands::kRefused,  End::k129,                  4,   0, false},
    {"refused, undo",                       Stands::kRefused,  End::kUndo,                 4,   0, false},
    {"refused, 135",                        Stands::kRefused,  End::k135,                  134, 0, false},
    {"timed out, 129",                      Stands::kTimedOut, End::k129,                  5,   1, false},
    {"timed out, undo",                     Stands::kTimedOut, End::kUndo,                 5,   1, false},
    {"sent, stop, start",                   Stands::kSent,     End::kStartOnly,            6,   1, false},
};

constexpr uint8_t kCancellationNid = 30;

// The layout (L0502 or not) and the kind (its index in kKinds).
class OriginalGiveBackTable : public ReversalRoad, public ::testing::WithParamInterface<std::tuple<bool, int>> {
protected:
    const ModuleTraits& Traits() const override
    {
        return std::get<0>(GetParam()) ? CorvanetL0502Traits() : CorvanetL0503Traits();
    }
    static std::string Today()
    {
        char today[5];
        FormatTodayMmdd(today);
        return today;
    }
    // A record of the kind on today's file, as the roads leave it; its NSU.
    std::string Insert(const char* terminal, uint8_t code, uint8_t state, const char* response, uint8_t nid,
                       const std::string& reference, uint8_t cancelledCode, uint8_t heldWord = 0)
    {
        TransactionLogRecord r = {};
        SetLogText(r.terminalId, sizeof r.terminalId, terminal);
        SetLogText(r.terminalNumber, sizeof r.terminalNumber, "012");
        r.state = state;
        r.code = code;
        SetLogText(r.processingCode, sizeof r.processingCode, "003000");
        SetLogCardNumber(&r, kSaleCard, nullptr);
        SetLogText(r.amount, sizeof r.amount, "000000012345");
        r.moduleId = uint8_t(Traits().moduleId);
        r.nid = nid;
        SetLogText(r.company, sizeof r.company, "EMP00001");
        SetLogText(r.referenceNsu, sizeof r.referenceNsu, reference.c_str());
        if (response) SetLogText(r.responseCode, sizeof r.responseCode, response);
        r.interfaceVersion = 768;
        uint8_t main[kLogRecordSize], complement[kLogComplementSize];
        EncodeLogRecord(r, main);
        TransactionLogComplement c = {};
        SetLogText(c.issuerName, sizeof c.issuerName, "EMISSOR TESTE");
        const std::string today = Today();
        if (cancelledCode) std::memcpy(c.originalDateTime, today.data(), 4);
        EncodeLogComplement(c, complement);
        if (cancelledCode) complement[21] = cancelledCode;
        if (heldWord) complement[kComplementHeldWord] = heldWord;
        char nsu[7] = "";
        const bool withComplement = LogRecordHasComplement(main) != 0;
        EXPECT_EQ(InsertTerminalLog("EMP00001", main, withComplement ? complement : nullptr, nullptr, kLogFieldNsuText,
                                    nsu, kLogFieldNsu, main + kLogOffsetNsu, kLogFieldMmdd, main + kLogOffsetDate,
                                    kLogFieldHhmmss, main + kLogOffsetTime, 0),
                  0);
        return nsu;
    }
    // Reads, changes and rewrites a record of today.
    template <typename Change>
    void Rewrite(const std::string& nsu, Change change)
    {
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, nsu.c_str(), Today().c_str()), 0);
        change(main, complement);
        const bool withComplement = LogRecordHasComplement(main) != 0;
        ASSERT_EQ(WriteTerminalLog("EMP00001", main, withComplement ? complement : nullptr, nsu.c_str(),
                                   Today().c_str()),
                  0);
    }
    // The cancellation's reversal recorded as its word's road records it (sent to the host).
    void RecordReversalOf(const std::string& nsu)
    {
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, nsu.c_str(), Today().c_str()), 0);
        ModuleMutexHold hold;
        ASSERT_EQ(GravaDesfazimento(nsu.c_str(), "EMP00001", Today().c_str(), main, complement), 0);
    }
    // The electronic-undo record of the cancellation, as the undo writes it.
    void InsertUndoRecord(const std::string& nsu)
    {
        TransactionLogRecord r = Record(nsu, Today());
        r.code = kLogCodeElectronicUndo;
        r.state = kLogStateFinished;
        SetLogText(r.authorisation, sizeof r.authorisation, nsu.c_str());
        uint8_t main[kLogRecordSize];
        EncodeLogRecord(r, main);
        ASSERT_EQ(InsertTerminalLog("EMP00001", main, nullptr, nullptr, kLogFieldNsu, main + kLogOffsetNsu,
                                    kLogFieldMmdd, main + kLogOffsetDate, 0),
                  0);
    }
    void Undo(uint8_t code, const std::string& nsu)
    {
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, nsu.c_str(), Today().c_str()), 0);
        const int32_t nid = kCancellationNid;
        RecordTerminalTrn(main, &nid);
        std::vector<uint8_t> undo = Request(2, code, {}, "TERM0002");
        undo[15] = kCancellationNid + 1;
        Send(undo);
    }
    static void Start()
    {
        TrataLeTodoLog();
        JoinLogRecovery();
    }
    static int UndoRecords(const std::string& nsu)
    {
        int n = 0;
        for (const TransactionLogRecord& r : logtest::DayRecords(Today().c_str(), "EMP00001")) {
            char named[10];
            LogTextOf(r.authorisation, sizeof r.authorisation, named);
            n += r.code == kLogCodeElectronicUndo && nsu == named;
        }
        return n;
    }

    void Play(const Kind& kind, const Row& row)
    {
        SCOPED_TRACE(std::string(kind.name) + ", " + row.name);
        const bool marks = row.stands == Stands::kApproved;
        // TERM0001's original, confirmed (a pre-authorisation finished at its answer).
        const std::string original = Insert("TERM0001", kind.original, kLogStateFinished, "00", 10, "", 0);
        const uint8_t cancellationState = row.stands == Stands::kTimedOut ? kLogStateFailed
                                          : row.stands == Stands::kSent   ? kLogStateSent
                                                                          : kLogStateFinished;
        const char* response = row.stands == Stands::kApproved ? "00" : row.stands == Stands::kRefused ? "05" : nullptr;
        const std::string cancellation = Insert("TERM0002", kind.cancellation, cancellationState, response,
                                                kCancellationNid, original, kind.original);
        if (marks) {
            Rewrite(original, [&](uint8_t* main, uint8_t*) {
                main[kLogOffsetState] = kLogStateCancelled;
                std::memcpy(main + kLogOffsetReferenceNsu, cancellation.data(), 6);
            });
        }
        if (row.stands == Stands::kTimedOut) RecordReversalOf(cancellation);
        const auto setState = [&](uint8_t state) {
            Rewrite(cancellation, [state](uint8_t* main, uint8_t*) { main[kLogOffsetState] = state; });
        };
        switch (row.end) {
        case End::k129: Send(Confirmation(129, Today(), cancellation, "TERM0002")); break;
        case End::k135: Send(Confirmation(135, Today(), cancellation, "TERM0002")); break;
        case End::k134: Send(Confirmation(134, Today(), cancellation, "TERM0002")); break;
        case End::kUndo: Undo(kind.cancellation, cancellation); break;
        case End::kStartOnly: Start(); break;
        case End::kStopAfterReversal:
            RecordReversalOf(cancellation);
            Start();
            break;
        case End::kStopAfter129Rewrite:
            RecordReversalOf(cancellation);
            setState(kLogStateUndone);
            Start();
            break;
        case End::kStopAfter135Rewrite:
            RecordReversalOf(cancellation);
            setState(kLogStatePendingNotConfirmed);
            Start();
            break;
        case End::kStopAfterUndoRecord:
            RecordReversalOf(cancellation);
            InsertUndoRecord(cancellation);
            Start();
            break;
        case End::kStopAfterUndoRewrite:
            RecordReversalOf(cancellation);
            InsertUndoRecord(cancellation);
            setState(kLogStateCreditUndone);
            Start();
            break;
        }
        const TransactionLogRecord c = Record(cancellation, Today());
        const TransactionLogRecord o = Record(original, Today());
        EXPECT_EQ(int(c.state), int(row.cancellationAfter));
        EXPECT_EQ(logtest::ReversalRecordsSince(cancellation, Today()), row.reversals);
        EXPECT_EQ(logtest::ReversalRecordsSince(original, Today()), 0) << "the original itself is never reversed";
        if (row.givenBack || !marks) {
            EXPECT_EQ(int(o.state), int(kLogStateFinished)) << (marks ? "given back" : "never marked");
        } else {
            EXPECT_EQ(int(o.state), int(kLogStateCancelled)) << "still marked by its standing cancellation";
            char by[7];
            LogTextOf(o.referenceNsu, sizeof o.referenceNsu, by);
            EXPECT_EQ(std::string(by), cancellation);
        }
        if (row.end == End::kUndo && marks) {
            EXPECT_EQ(UndoRecords(cancellation), 1) << "the undo's record";
        }
    }
};

TEST_P(OriginalGiveBackTable, TheKindGivesItsOriginalBackExactlyWhenItEndsUndone)
{
    const Kind& kind = kKinds[std::get<1>(GetParam())];
    for (const Row& row : kRows) {
        Play(kind, row);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(LayoutsAndKinds, OriginalGiveBackTable,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(0, int(std::size(kKinds)))),
                         [](const ::testing::TestParamInfo<std::tuple<bool, int>>& i) {
                             return std::string(std::get<0>(i.param) ? "L0502_" : "L0503_") +
                                    std::to_string(kKinds[std::get<1>(i.param)].cancellation);
                         });

}  // namespace
