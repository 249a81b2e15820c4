// The terminal's undo against every kind of record the log holds, in each state and under each
// mark (undo_reach_table.h), for both layouts: the undo's search of the log, the terminal
// transaction table and what a start takes into it from the days it walks must all agree with
// each row.
#include <gtest/gtest.h>

#include <ftw.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "bounded_queue.h"
#include "cancel_marks.h"
#include "log_recovery.h"
#include "log_test_support.h"
#include "pos_reply.h"
#include "terminal_trn_table.h"
#include "transaction_undo.h"
#include "undo_reach.h"
#include "undo_reach_table.h"

namespace {

using logtest::g_replies;
using logtest::g_reversals;
using logtest::Rec;
using undoreach::Act;
using undoreach::Row;

struct Layout {
    const char* name;
    bool l0502;
};
// How a failing test names its layout.
void PrintTo(const Layout& layout, std::ostream* os)
{
    *os << layout.name;
}

using logtest::UndoHeader;

// The terminal's transaction before the row's, settled: a credit sale confirmed (NID 6). The
// row's record carries NID 9, as an opening and its table-load blocks carry the opening's.
constexpr uint8_t kBaseNid = 6, kRowNid = 9;

class UndoReachTable : public logtest::LogFixture, public ::testing::WithParamInterface<Layout> {
protected:
    void SetUp() override
    {
        LogFixture::SetUp();
        ASSERT_EQ(UndoQueueCreate(&Module().undoQueue), NV_SUCCESS);
    }
    void TearDown() override
    {
        SetUndoIntakeHooks(nullptr);
        InitTerminalTables();
        SetRecoveryReachForTest({});
        QueueDestroy(&Module().undoQueue);
        Module().traits = &CorvanetL0503Traits();
        LogFixture::TearDown();
    }

    // An empty log (kept days and all) defined for the layout.
    void FreshLog()
    {
        ResetTransactionLogForTest();
        const std::string logs = dir_ + "/log";
        nftw(logs.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
        SetTransactionLogScramblers(constants_);
        Module().traits = GetParam().l0502 ? &CorvanetL0502Traits() : &CorvanetL0503Traits();
        ASSERT_EQ(DefineModuleLog(5, GetParam().l0502 ? kL0502LogTraits : kL0503LogTraits), 0);
        InitTerminalTables();
        SetRecoveryReachForTest({});
        g_replies.clear();
        g_reversals.clear();
        logtest::g_retryTable.clear();
        logtest::g_retryAdds.clear();
    }

    static std::string InsertBase(const char* day)
    {
        Rec base;
        base.code = undoreach::kCreditSale;
        base.state = kLogStateFinished;
        base.response = "00";
        base.nid = kBaseNid;
        return Insert(base, day);
    }

    // The row's record of TERM0001 on the day; its NSU. A marked record names a cancellation and
    // holds its terminal's word in complement byte 21.
    static std::string InsertRow(const Row& row, const char* day, uint8_t main[kLogRecordSize] = nullptr)
    {
        Rec s;
        s.code = row.code;
        s.state = row.state;
        s.nid = kRowNid;
        s.response = row.response[0] ? row.response : nullptr;
        if (row.mark != undoreach::Mark::kNone) s.reference = "000999";
        uint8_t m[kLogRecordSize], complement[kLogComplementSize];
        Build(s, m, complement);
        complement[kComplementHeldWord] = undoreach::HeldWordOf(row.mark);
        char nsu[7] = "";
        const bool withComplement = LogRecordHasComplement(m) != 0;
        EXPECT_EQ(InsertTerminalLog("EMP00001", m, withComplement ? complement : nullptr, day, kLogFieldNsuText, nsu,
                                    kLogFieldNsu, m + kLogOffsetNsu, kLogFieldMmdd, m + kLogOffsetDate,
                                    kLogFieldHhmmss, m + kLogOffsetTime, 0),
                  0);
        if (main) std::memcpy(main, m, kLogRecordSize);
        if (row.act == Act::kDoneAgain) {
            // Undone by its terminal before: its electronic-undo record is in the log.
            Rec undo = s;
            undo.code = kLogCodeElectronicUndo;
            undo.state = kLogStateFinished;
            undo.authorisation = nsu;
            undo.reference = "";
            Insert(undo, day);
        }
        return nsu;
    }

    static int UndoRecords(const char* day)
    {
        int n = 0;
        for (const TransactionLogRecord& r : AllRecords(day))
            if (r.code == kLogCodeElectronicUndo) ++n;
        return n;
    }

    // What the undo (its NID the row's + 1, or the base's + 1 for a row it must look past) did.
    void ExpectUndoAsTheRowSays(const Row& row, const std::string& rowNsu, const std::string& baseNsu,
                                const char* day, int undoRecordsBefore, uint8_t undoNid)
    {
        const Read after = ReadBack(rowNsu, day);
        const Read base = ReadBack(baseNsu, day);
        EXPECT_EQ(base.main.state, kLogStateFinished) << "the terminal's settled transaction before it";
        switch (row.act) {
        case Act::kNoReply:
            EXPECT_TRUE(g_replies.empty());
            break;
        case Act::kLooksPast:
        case Act::kReverse:
        case Act::kHoldWord:
        case Act::kDoneAgain:
        case Act::kDoneNothing:
            ASSERT_EQ(g_replies.size(), 1u);
            EXPECT_EQ(g_replies[0].size(), kPosHeaderSize) << "the bare reply of result 0";
            EXPECT_EQ(g_replies[0][2], 0) << "done";
            EXPECT_EQ(g_replies[0][15], undoNid);
            break;
        }
        if (row.act == Act::kReverse) {
            ASSERT_EQ(g_reversals.size(), 1u);
            EXPECT_EQ(g_reversals[0].nsu, rowNsu);
        } else {
            EXPECT_TRUE(g_reversals.empty()) << "nothing reversed";
        }
        EXPECT_EQ(after.main.state, row.after);
        if (row.act == Act::kHoldWord) {
            EXPECT_EQ(after.complement.image[kComplementHeldWord], kLogStateUndone) << "the undo kept under the mark";
        }
        EXPECT_EQ(UndoRecords(day) - undoRecordsBefore, row.undoRecord ? 1 : 0);
    }

    std::string KeptDaysText() const
    {
        const TransactionLogDefinition* def = GetTransactionLogDefinition();
        const std::string dir = def && def->logDirectory[0] ? def->logDirectory : "log";
        FILE* f = std::fopen((dir + "/dias_letodolog.005").c_str(), "r");
        if (!f) return "";
        char text[256] = {};
        const size_t n = std::fread(text, 1, sizeof text - 1, f);
        std::fclose(f);
        return std::string(text, n);
    }
    void WriteKeptDays(const char* text) const
    {
        const TransactionLogDefinition* def = GetTransactionLogDefinition();
        const std::string dir = def && def->logDirectory[0] ? def->logDirectory : "log";
        FILE* f = std::fopen((dir + "/dias_letodolog.005").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    }
    static void Start()
    {
        TrataLeTodoLog();
        JoinLogRecovery();
    }
};

// The queued undo searches the log: the row's record is the terminal's last transaction, or the
// search looks past it to the settled transaction before it; then the undo acts as the row says.
TEST_P(UndoReachTable, TheUndoSearchTakesTheTerminalsLastTransactionAndActsAsTheTableSays)
{
    for (const Row& row : undoreach::kRows) {
        SCOPED_TRACE(row.name);
        FreshLog();
        const std::string baseNsu = InsertBase("0305");
        const std::string rowNsu = InsertRow(row, "0305");
        uint8_t main[kLogRecordSize], complement[kLogComplementSize];
        PosMessageHeader header;
        const std::vector<uint8_t> bytes = UndoHeader(1);
        ASSERT_TRUE(ParsePosMessageHeader(bytes.data(), bytes.size(), &header));
        ASSERT_TRUE(FindTerminalLastTransaction(header, main, complement));
        TransactionLogRecord found;
        DecodeLogRecord(main, &found);
        EXPECT_EQ(LOGTEXT(found.nsu), row.last ? rowNsu : baseNsu) << "the terminal's last transaction";

        const int undoRecords = UndoRecords("0305");
        const uint8_t nid = row.last ? kRowNid + 1 : kBaseNid + 1;
        ProcuraTrnDesfazimento(UndoHeader(nid).data());
        ExpectUndoAsTheRowSays(row, rowNsu, baseNsu, "0305", undoRecords, nid);
    }
}

// The terminal transaction table takes a sent record as the terminal's last transaction exactly
// when the search would, and the undo of the transaction it knows acts as the row says.
TEST_P(UndoReachTable, TheTerminalTableTakesWhatTheSearchTakesAndItsUndoActsAlike)
{
    static const UndoIntakeHooks kReady = {[](const PosMessageHeader&) { return true; }, nullptr};
    for (const Row& row : undoreach::kRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsTerminalsTransaction(row.code), row.last) << "what the request road records in the table";
        if (!row.last) continue;
        FreshLog();
        SetUndoIntakeHooks(&kReady);
        const std::string baseNsu = InsertBase("0305");
        uint8_t main[kLogRecordSize];
        const std::string rowNsu = InsertRow(row, "0305", main);
        const int32_t nid = kRowNid;
        RecordTerminalTrn(main, &nid);
        const int undoRecords = UndoRecords("0305");
        const std::vector<uint8_t> request = UndoHeader(kRowNid + 1);
        HandlePosMessage(request.data(), request.size());
        uint8_t item[kUndoQueueItemSize];
        EXPECT_EQ(QueueGet(Module().undoQueue, item, 0), NV_ENOENT) << "a known terminal's undo is not queued";
        ExpectUndoAsTheRowSays(row, rowNsu, baseNsu, "0305", undoRecords, kRowNid + 1);
    }
}

// A day an earlier run left kept (another terminal's sale two days later is the newest day):
// TERM0001's sale answered (awaiting its word, NID 6) and then the row's record there, the
// terminal table's file empty (a kill before its write). The start takes the terminal's last
// transaction - the row's record, or the sale when the row is the module's own - into the table
// from the day it walks, lets the day go, and after a second start (the table from its file
// alone, the day no longer walked) the terminal's undo still acts on it.
TEST_P(UndoReachTable, AStartTakesTheTerminalsLastTransactionFromItsDaysAndItOutlivesTheNextStart)
{
    static const UndoIntakeHooks kReady = {[](const PosMessageHeader&) { return true; }, nullptr};
    for (const Row& row : undoreach::kRows) {
        // (A request still with the host is reversed by the walk itself.)
        if (row.state == kLogStateSent) continue;
        SCOPED_TRACE(row.name);
        FreshLog();
        Rec sale;
        sale.code = undoreach::kCreditSale;
        sale.state = kLogStateAnswered;
        sale.response = "00";
        sale.nid = kBaseNid;
        const std::string saleNsu = Insert(sale, "0301");
        const std::string rowNsu = InsertRow(row, "0301");
        Rec other;
        other.terminal = "TERM0002";
        other.state = kLogStateFinished;
        other.response = "00";
        other.code = undoreach::kCreditSale;
        Insert(other, "0303");
        WriteKeptDays("0301\n");
        Start();
        EXPECT_EQ(KeptDaysText(), "") << "read through, nothing else keeps it";
        InitTerminalTables();  // the stop
        Start();
        const int at = FindTerminalTrn("TERM0001", "EMP00001");
        ASSERT_GE(at, 0);
        EXPECT_EQ(std::string(TerminalTrnAt(at).nsu, 6), row.last ? rowNsu : saleNsu);
        EXPECT_EQ(std::string(TerminalTrnAt(at).mmdd, 4), "0301");
        SetUndoIntakeHooks(&kReady);
        const uint8_t nid = row.last ? kRowNid + 1 : kBaseNid + 1;
        const std::vector<uint8_t> request = UndoHeader(nid);
        HandlePosMessage(request.data(), request.size());
        ASSERT_EQ(g_replies.size(), 1u);
        EXPECT_EQ(g_replies[0][2], 0) << "done";
        if (row.last) {
            EXPECT_EQ(ReadBack(rowNsu, "0301").main.state, row.after);
        }
        EXPECT_EQ(ReadBack(saleNsu, "0301").main.state, row.last ? kLogStateAnswered : kLogStateUndone);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, UndoReachTable,
                         ::testing::Values(Layout{"L0503", false}, Layout{"L0502", true}),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

}  // namespace
