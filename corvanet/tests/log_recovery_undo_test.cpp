// Start-up log recovery ("LeTodoLog") and the undo road: queueing of undo requests, the consumer
// "ConsomeFilaDesfaz", ProcuraTrnDesfazimento and the electronic-undo record.
#include <gtest/gtest.h>

#include <ftw.h>
#include <pthread.h>

#include <atomic>

#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "bounded_queue.h"
#include "host_answer_reply.h"
#include "log_recovery.h"
#include "routing_tables.h"
#include "log_test_support.h"
#include "nv_syscall.h"
#include "nv_thread_local.h"
#include "pos_reply.h"
#include "terminal_trn_table.h"
#include "service_utilities.h"
#include "transaction_undo.h"

namespace {

using logtest::g_replies;
using logtest::g_retryAdds;
using logtest::g_retryTable;
using logtest::g_reversals;
using logtest::Rec;

TEST(LogRecoveryDates, TodayAndTheDayBefore)
{
    const struct {
        const char* date;
        const char* today;
        const char* yesterday;
    } cases[] = {
        {"03/05/24", "0305", "0304"}, {"03/01/24", "0301", "0229"}, {"03/01/23", "0301", "0228"},
        {"03/01/00", "0301", "0229"}, {"01/01/00", "0101", "1231"}, {"01/01/24", "0101", "1231"},
        {"05/01/24", "0501", "0430"}, {"08/01/24", "0801", "0731"}, {"02/29/24", "0229", "0228"},
    };
    for (const auto& c : cases) {
        char today[5], yesterday[5];
        ASSERT_TRUE(SearchDatesOf(c.date, today, yesterday)) << c.date;
        EXPECT_STREQ(today, c.today) << c.date;
        EXPECT_STREQ(yesterday, c.yesterday) << c.date;
    }
    int yy = 0, mm = 1, dd = 1;
    PreviousDay(&yy, &mm, &dd);
    EXPECT_EQ(yy, 99);
    EXPECT_EQ(mm, 12);
    EXPECT_EQ(dd, 31);
    for (const char* bad : {"", "3/5/24", "13/01/24", "02/30/24", "02/29/23", "0a/01/24", "03-05-24"}) {
        char today[5], yesterday[5];
        EXPECT_FALSE(SearchDatesOf(bad, today, yesterday)) << bad;
    }
}

class LogRecovery : public logtest::LogFixture {
protected:
    void RunRecovery()
    {
        TrataLeTodoLog();
        JoinLogRecovery();
    }
    // An empty log again, defined for the module program given.
    void FreshLog(bool l0502)
    {
        ResetTransactionLogForTest();
        const std::string logs = dir_ + "/log";
        nftw(logs.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
        SetTransactionLogScramblers(constants_);
        Module().traits = l0502 ? &CorvanetL0502Traits() : &CorvanetL0503Traits();
        ASSERT_EQ(DefineModuleLog(5, l0502 ? kL0502LogTraits : kL0503LogTraits), 0);
        g_reversals.clear();
        g_retryAdds.clear();
        g_retryTable.clear();
    }
    void TearDown() override
    {
        Module().traits = &CorvanetL0503Traits();
        logtest::LogFixture::TearDown();
    }
};

TEST_F(LogRecovery, PendingRecordsOfThisModuleAreRepaired)
{
    Rec sent;  // the host never answered
    sent.state = kLogStateSent;
    const std::string sentNsu = Insert(sent);
    Rec openingSent;  // no complement
    openingSent.code = kLogCodeOpening;
    openingSent.state = kLogStateSent;
    const std::string openingNsu = Insert(openingSent);
    Rec offline;
    offline.code = kLogCodeOfflineApproved;
    offline.state = kLogStateOfflineSent;
    const std::string offlineNsu = Insert(offline);
    Rec answered;
    const std::string answeredNsu = Insert(answered);
    Rec other = sent;
    other.moduleId = 6;
    const std::string otherNsu = Insert(other);
    Rec reversalDue;
    reversalDue.code = kLogCodeReversal;
    reversalDue.state = kLogStateFailed;
    const std::string reversalNsu = Insert(reversalDue);
    Rec reversalKnown = reversalDue;  // already in the retry table: not added twice
    const std::string knownNsu = Insert(reversalKnown);
    g_retryTable.insert(knownNsu + "/0305");
    Rec reversalDone = reversalDue;
    reversalDone.state = kLogStateFinished;
    Insert(reversalDone);
    // Reversals of earlier days: one still owed, one answered. A request left there in state 1 is
    // cancelled and reversed as today's are, unless its exchange still waits in the time-out table
    // (sent before midnight by this run while the walk went on).
    const std::string yesterdaysReversalNsu = Insert(reversalDue, "0304");
    Insert(reversalDone, "0304");
    const std::string yesterdaysSentNsu = Insert(sent, "0304");
    const std::string waitingNsu = Insert(sent, "0304");
    TimeoutTableEntry& waiting = Timeouts().entries[Timeouts().count++];
    std::snprintf(waiting.nsu, sizeof waiting.nsu, "%s", waitingNsu.c_str());
    std::snprintf(waiting.companyCode, sizeof waiting.companyCode, "EMP00001");
    std::snprintf(waiting.date, sizeof waiting.date, "0304");

    RunRecovery();
    Timeouts() = TimeoutTable{};

    Read r = ReadBack(sentNsu);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.main.state, kLogStateUndone);
    EXPECT_EQ(LOGTEXT(r.main.responseCode), "00");
    EXPECT_EQ(LOGTEXT(r.complement.issuerName), "EMISSOR TESTE");  // the complement is kept
    EXPECT_EQ(LOGTEXT(r.main.cardNumber), "411111******1111");
    r = ReadBack(openingNsu);
    EXPECT_EQ(r.main.state, kLogStateUndone);
    EXPECT_EQ(r.main.complementLink, 0u);
    EXPECT_EQ(ReadBack(offlineNsu).main.state, kLogStateOfflineToSend);
    EXPECT_EQ(ReadBack(answeredNsu).main.state, kLogStateAnswered);
    r = ReadBack(otherNsu);
    EXPECT_EQ(r.main.state, kLogStateSent);
    EXPECT_EQ(LOGTEXT(r.main.responseCode), "");

    ASSERT_EQ(g_reversals.size(), 3u);
    EXPECT_EQ(g_reversals[0].nsu, sentNsu);
    EXPECT_EQ(g_reversals[0].company, "EMP00001");
    EXPECT_EQ(g_reversals[0].mmdd, "0305");
    EXPECT_TRUE(g_reversals[0].withRecord);
    EXPECT_EQ(g_reversals[1].nsu, openingNsu);
    EXPECT_EQ(g_reversals[2].nsu, yesterdaysSentNsu);
    EXPECT_EQ(g_reversals[2].company, "EMP00001");
    EXPECT_EQ(g_reversals[2].mmdd, "0304");
    EXPECT_TRUE(g_reversals[2].withRecord);

    ASSERT_EQ(g_retryAdds.size(), 2u);
    EXPECT_EQ(g_retryAdds[0].nsu, reversalNsu);
    EXPECT_EQ(g_retryAdds[0].mmdd, "0305");
    EXPECT_EQ(g_retryAdds[0].establishment, "EMP00001");
    EXPECT_EQ(g_retryAdds[0].dueNow, 1);
    EXPECT_EQ(g_retryAdds[1].nsu, yesterdaysReversalNsu);
    EXPECT_EQ(g_retryAdds[1].mmdd, "0304");
    EXPECT_EQ(g_retryAdds[1].dueNow, 1);
    r = ReadBack(yesterdaysSentNsu, "0304");
    EXPECT_EQ(r.main.state, kLogStateUndone);
    EXPECT_EQ(LOGTEXT(r.main.responseCode), "00");
    EXPECT_EQ(LOGTEXT(r.complement.issuerName), "EMISSOR TESTE");  // the complement is kept
    EXPECT_EQ(ReadBack(waitingNsu, "0304").main.state, kLogStateSent);
}

TEST_F(LogRecovery, YesterdaysLogWhenTodayHasNone)
{
    Rec sent;
    sent.state = kLogStateSent;
    const std::string nsu = Insert(sent, "0304");
    RunRecovery();
    const Read r = ReadBack(nsu, "0304");
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.main.state, kLogStateUndone);
    ASSERT_EQ(g_reversals.size(), 1u);
    EXPECT_EQ(g_reversals[0].mmdd, "0304");
}

TEST_F(LogRecovery, NoLogAtAllIsAuditedAndNothingStarts)
{
    RunRecovery();
    EXPECT_TRUE(Holds(AuditTexts(), "LeTodoLog-nao leu log"));
    EXPECT_TRUE(g_reversals.empty());
}

TEST_F(LogRecovery, ALongLogIsWalkedToTheEndAcrossItsPauses)
{
    Rec sent;
    sent.state = kLogStateSent;
    for (int i = 0; i < 2 * kLogRecoveryBatch + 5; ++i) Insert(sent);
    LogSearchHandle* h = nullptr;
    ASSERT_EQ(IniciaProcuraRegistroLog(&h, "0305", nullptr, 0), 0);
    EXPECT_EQ(RecoverLogRecords(h, "0305"), 2 * kLogRecoveryBatch + 5);
    FinalizaProcuraRegistroLog(&h);
    EXPECT_EQ(g_reversals.size(), size_t(2 * kLogRecoveryBatch + 5));
    for (const auto& r : AllRecords()) EXPECT_EQ(r.state, kLogStateUndone);
}

// A stop between a non-confirmation's (or undo's) reversal and its rewrite, or between the rewrite
// of a cancellation and the restore of the sale it cancelled, is completed by the recovery: the
// record goes to the state its reversal implies (6), the cancelled sale back to 4, and no second
// reversal is recorded. Records without their reversal, and sales that another cancellation
// marked, stay as they are.
TEST_F(LogRecovery, WhatAStopCutShortAfterAReversalIsCompleted)
{
    const struct Case {
        const char* what;
        uint8_t code, state;    // of the record in the log
        bool reversal;          // its reversal is in the log
        bool cancelledByIt;     // a cancellation: the sale it cancelled is still marked by it
        uint8_t stateAfter, saleStateAfter;
        const char* response = "00";
        const char* day = "0305";          // the day file of the record (and of its sale)
        const char* reversalDay = "0305";  // the day file of its reversal
        bool waiting = false;              // its exchange is in the time-out table
    } cases[] = {
        {"credit stopped before its rewrite", 17, kLogStateFinished, true, false, kLogStateUndone, 0},
        {"cancellation stopped before its rewrite", 35, kLogStateFinished, true, true, kLogStateUndone,
         kLogStateFinished},
        {"cancellation stopped before the sale's restore", 35, kLogStateUndone, true, true, kLogStateUndone,
         kLogStateFinished},
        {"pending cancellation stopped before the sale's restore", 54, kLogStatePendingNotConfirmed, true, true,
         kLogStatePendingNotConfirmed, kLogStateFinished},
        {"pending cancellation of a pre-authorisation stopped before its restore", 26, kLogStatePendingNotConfirmed,
         true, true, kLogStatePendingNotConfirmed, kLogStateFinished},
        {"undone cancellation of a sale cancelled again since", 175, kLogStateUndone, true, false, kLogStateUndone,
         kLogStateCancelled},
        {"confirmed credit", 17, kLogStateFinished, false, false, kLogStateFinished, 0},
        {"confirmed cancellation", 35, kLogStateFinished, false, true, kLogStateFinished, kLogStateCancelled},
        {"answered sale", 48, kLogStateAnswered, true, false, kLogStateUndone, 0},
        // A refusal is finished: a reversal standing against it does not make it undone.
        {"refused credit with a reversal", 17, kLogStateFinished, true, false, kLogStateFinished, 0, "05"},
        {"refused cancellation with a reversal", 35, kLogStateFinished, true, true, kLogStateFinished,
         kLogStateCancelled, "05"},
        // Cut short on another day than the one the recovery walks: the transaction, or its
        // reversal too, in an earlier day file.
        {"yesterday's credit, undone today", 17, kLogStateFinished, true, false, kLogStateUndone, 0, "00", "0304",
         "0305"},
        {"yesterday's credit, undone yesterday", 17, kLogStateFinished, true, false, kLogStateUndone, 0, "00", "0304",
         "0304"},
        // A day the last run did not write on, nor the day before its newest: left as it is.
        {"a credit of days ago, undone then", 16, kLogStateFinished, true, false, kLogStateFinished, 0, "00", "0301",
         "0301"},
        {"yesterday's cancellation stopped before the sale's restore", 54, kLogStateUndone, true, true,
         kLogStateUndone, kLogStateFinished, "00", "0304", "0304"},
        {"yesterday's confirmed credit", 17, kLogStateFinished, false, false, kLogStateFinished, 0, "00", "0304",
         "0304"},
        // Killed before the host answered, on an earlier day: cancelled and owed to the host as today's
        // are; one whose exchange still waits in the time-out table belongs to this run.
        {"yesterday's sale killed unanswered", 48, kLogStateSent, false, false, kLogStateUndone, 0, "", "0304",
         "0304"},
        {"yesterday's sale still waiting for the host", 48, kLogStateSent, false, false, kLogStateSent, 0, "",
         "0304", "0304", true},
    };
    struct Made {
        std::string nsu, saleNsu;
    };
    // Both module programs, each on a log of its own.
    for (const bool l0502 : {false, true}) {
        SCOPED_TRACE(l0502 ? "L0502" : "L0503");
        if (l0502) {
            ResetTransactionLogForTest();
            const std::string logs = dir_ + "/log";
            nftw(logs.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
                 FTW_DEPTH | FTW_PHYS);
            SetTransactionLogScramblers(constants_);
            Module().traits = &CorvanetL0502Traits();
            ASSERT_EQ(DefineModuleLog(5, kL0502LogTraits), 0);
        }
        std::vector<Made> made;
        uint8_t nid = 10;
        for (const Case& c : cases) {
            Made m;
            if (c.saleStateAfter) {
                Rec sale;
                sale.code = 48;
                sale.state = kLogStateCancelled;
                sale.nid = nid++;
                m.saleNsu = Insert(sale, c.day);
            }
            Rec r;
            r.code = c.code;
            r.state = c.state;
            r.nid = nid++;
            r.reference = m.saleNsu.c_str();
            r.response = c.response;
            m.nsu = Insert(r, c.day);
            if (c.saleStateAfter) {
                // The sale carries the NSU of the cancellation that marked it.
                uint8_t main[kLogRecordSize], complement[kLogComplementSize];
                ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, m.saleNsu.c_str(), c.day), 0);
                TransactionLogRecord sale;
                DecodeLogRecord(main, &sale);
                SetLogText(sale.referenceNsu, sizeof sale.referenceNsu, c.cancelledByIt ? m.nsu.c_str() : "999999");
                EncodeLogRecord(sale, main);
                ASSERT_EQ(WriteTerminalLog("EMP00001", main, complement, m.saleNsu.c_str(), c.day), 0);
            }
            if (c.reversal) {
                Rec reversal;
                reversal.code = kLogCodeReversal;
                reversal.state = kLogStateFinished;
                reversal.authorisation = m.nsu.c_str();
                reversal.originalDate = c.day;
                Insert(reversal, c.reversalDay);
            }
            if (c.waiting) {
                TimeoutTableEntry& e = Timeouts().entries[Timeouts().count++];
                std::snprintf(e.nsu, sizeof e.nsu, "%s", m.nsu.c_str());
                std::snprintf(e.companyCode, sizeof e.companyCode, "EMP00001");
                std::snprintf(e.date, sizeof e.date, "%s", c.day);
            }
            made.push_back(m);
        }

        RunRecovery();
        Timeouts() = TimeoutTable{};

        for (size_t i = 0; i < made.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.what);
            EXPECT_EQ(ReadBack(made[i].nsu, c.day).main.state, c.stateAfter);
            if (c.saleStateAfter) {
                const Read sale = ReadBack(made[i].saleNsu, c.day);
                EXPECT_EQ(sale.main.state, c.saleStateAfter);
                EXPECT_EQ(LOGTEXT(sale.complement.issuerName), "EMISSOR TESTE");  // the complement is kept
            }
        }
        // Only the request killed unanswered is owed to the host, dated by its own day.
        std::vector<std::string> owed;
        for (size_t i = 0; i < made.size(); ++i)
            if (cases[i].state == kLogStateSent && !cases[i].waiting) owed.push_back(made[i].nsu + "/" + cases[i].day);
        std::vector<std::string> recorded;
        for (const auto& rev : g_reversals) recorded.push_back(rev.nsu + "/" + rev.mmdd);
        EXPECT_EQ(recorded, owed);
        g_reversals.clear();
    }
    Module().traits = &CorvanetL0503Traits();
}

// The days walked: today's, the newest day file holding a record of this module and the day
// before it, whatever other modules wrote since.
TEST_F(LogRecovery, TheDaysWalkedAreTodayTheLastRunsNewestDayAndTheDayBefore)
{
    const struct Case {
        const char* what;
        std::vector<const char*> mine, others;  // days holding this module's records, another module's
        std::vector<std::string> days;
    } cases[] = {
        {"a restart the same day", {"0305", "0304"}, {}, {"0305", "0304"}},
        {"a restart the morning after", {"0304"}, {"0305"}, {"0305", "0304", "0303"}},
        {"a stop of days, another module at work meanwhile", {"0301", "0227"}, {"0304", "0302"},
         {"0305", "0301", "0229"}},
        {"a stop across the new year", {"1231", "1201"}, {}, {"0305", "1231", "1230"}},
        {"no record of this module", {}, {"0305", "0304"}, {"0305"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshLog(false);
        Rec mine, other;
        other.moduleId = 6;
        for (const char* day : c.mine) Insert(mine, day);
        for (const char* day : c.others) Insert(other, day);
        char days[kLogRecoveryMaxDays][5] = {};
        const int count = RecoveryDays("03/05/24", days);
        EXPECT_EQ(std::vector<std::string>(days, days + count), c.days);
    }
}

// What lies in a day file of months ago, behind the last run's days, is left as it is: a request
// left unanswered, a reversal still owed, a sale whose undo stopped after its reversal.
TEST_F(LogRecovery, ADayFileOfMonthsAgoIsLeftAsItIs)
{
    for (const bool l0502 : {false, true}) {
        SCOPED_TRACE(l0502 ? "L0502" : "L0503");
        FreshLog(l0502);
        Rec today;
        Insert(today);  // the last run wrote today
        Rec sent;
        sent.state = kLogStateSent;
        const std::string sentNsu = Insert(sent, "1205");
        Rec reversal;
        reversal.code = kLogCodeReversal;
        reversal.state = kLogStateFailed;
        const std::string reversalNsu = Insert(reversal, "1205");
        Rec answered;
        const std::string answeredNsu = Insert(answered, "1205");
        Rec itsReversal = reversal;
        itsReversal.state = kLogStateFinished;
        itsReversal.authorisation = answeredNsu.c_str();
        itsReversal.originalDate = "1205";
        Insert(itsReversal, "1205");

        RunRecovery();

        EXPECT_EQ(ReadBack(sentNsu, "1205").main.state, kLogStateSent);
        EXPECT_EQ(ReadBack(reversalNsu, "1205").main.state, kLogStateFailed);
        EXPECT_EQ(ReadBack(answeredNsu, "1205").main.state, kLogStateAnswered);
        EXPECT_TRUE(g_reversals.empty());
        EXPECT_TRUE(g_retryAdds.empty());
    }
}

// A stop of several days (no file today nor yesterday): the last run's day and the day before it
// are still walked, the request it left in flight cancelled and reversed once.
TEST_F(LogRecovery, AStopOfSeveralDaysStillWalksTheLastRunsDays)
{
    for (const bool l0502 : {false, true}) {
        SCOPED_TRACE(l0502 ? "L0502" : "L0503");
        FreshLog(l0502);
        Rec sent;
        sent.state = kLogStateSent;
        const std::string sentNsu = Insert(sent, "0302");
        Rec reversal;  // owed since the evening before
        reversal.code = kLogCodeReversal;
        reversal.state = kLogStateFailed;
        const std::string reversalNsu = Insert(reversal, "0301");

        RunRecovery();

        const Read r = ReadBack(sentNsu, "0302");
        EXPECT_EQ(r.main.state, kLogStateUndone);
        EXPECT_EQ(LOGTEXT(r.main.responseCode), "00");
        ASSERT_EQ(g_reversals.size(), 1u);
        EXPECT_EQ(g_reversals[0].nsu, sentNsu);
        EXPECT_EQ(g_reversals[0].mmdd, "0302");
        ASSERT_EQ(g_retryAdds.size(), 1u);
        EXPECT_EQ(g_retryAdds[0].nsu + "/" + g_retryAdds[0].mmdd, reversalNsu + "/0301");
    }
}

// The host's answer to a request comes while the walk, having read the request in state 1, waits
// for the module mutex: the answer wrote 2 (and took the exchange out of the time-out table). The
// walk acts on the record as the log holds it then: the sale stays 2, nothing is reversed.
std::atomic<bool> g_answerArmed{false};
std::string g_answeredNsu;
pthread_t g_testThread;
ssize_t AnswerWhileTheWalkWaits(int fd, void* buffer, size_t n, off_t offset)
{
    const ssize_t got = pread(fd, buffer, n, offset);
    const uint8_t* b = static_cast<const uint8_t*>(buffer);
    if (got >= ssize_t(kLogRecordSize) && !pthread_equal(pthread_self(), g_testThread) &&
        logtest::IsLogDayFile(fd) && std::memcmp(b + kLogOffsetNsu, g_answeredNsu.data(), 6) == 0 &&
        b[kLogOffsetState] == kLogStateSent && g_answerArmed.exchange(false)) {
        const uint8_t answered = kLogStateAnswered;
        EXPECT_EQ(pwrite(fd, &answered, 1, offset + kLogOffsetState), 1);
    }
    return got;
}

TEST_F(LogRecovery, ARecordAnsweredWhileTheWalkWaitedIsLeftAsTheAnswerWroteIt)
{
    for (const bool l0502 : {false, true}) {
        SCOPED_TRACE(l0502 ? "L0502" : "L0503");
        FreshLog(l0502);
        Rec sent;
        sent.state = kLogStateSent;
        g_answeredNsu = Insert(sent);
        g_testThread = pthread_self();
        g_answerArmed = true;
        const auto saved = nv_sys.pread;
        nv_sys.pread = AnswerWhileTheWalkWaits;
        RunRecovery();
        nv_sys.pread = saved;
        EXPECT_FALSE(g_answerArmed.load()) << "the walk never read the record";
        EXPECT_EQ(ReadBack(g_answeredNsu).main.state, kLogStateAnswered);
        EXPECT_TRUE(g_reversals.empty());
    }
}

// ----- undo ------------------------------------------------------------------------------------

using logtest::UndoHeader;

class Undo : public logtest::LogFixture {
protected:
    void SetUp() override
    {
        LogFixture::SetUp();
        ASSERT_EQ(UndoQueueCreate(&Module().undoQueue), NV_SUCCESS);
    }
    void TearDown() override
    {
        QueueDestroy(&Module().undoQueue);
        LogFixture::TearDown();
    }
    static bool IsBareReply(const std::vector<uint8_t>& r, uint8_t nid)
    {
        return r.size() == kPosHeaderSize && r[2] == 0 && r[15] == nid && LoadLe16(&r[28]) == 0;
    }
    static std::string DisplayText(const std::vector<uint8_t>& r)
    {
        if (r.size() < kPosHeaderSize + 2 || r[31] != 'D') return "";
        return std::string(reinterpret_cast<const char*>(&r[32]), r[30] - 1);
    }
    // A sale cancelled (0x87) on the day (null: today); its NSU. MarkCancelledBy names the
    // cancellation that marked it.
    static std::string CancelledSale(uint8_t nid, const char* day = nullptr)
    {
        Rec sale;
        sale.state = kLogStateCancelled;
        sale.nid = nid;
        sale.response = "00";
        return Insert(sale, day);
    }
    // The table entry of the terminal for its transaction of today's NSU, as the request road
    // leaves it when it sends the transaction.
    static void RecordInTable(const char* terminal, const std::string& nsu, int32_t nid)
    {
        uint8_t main[kLogRecordSize] = {};
        std::memcpy(main, terminal, 8);
        std::memcpy(main + 185, "EMP00001", 8);
        std::memcpy(main + kLogOffsetDate, "0305", 4);
        std::memcpy(main + kLogOffsetNsu, nsu.data(), 6);
        RecordTerminalTrn(main, &nid);
    }
    static void MarkCancelledBy(const std::string& saleNsu, const char* day, const std::string& cancellationNsu)
    {
        uint8_t main[kLogRecordSize], complement[kLogComplementSize];
        ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, saleNsu.c_str(), day), 0);
        TransactionLogRecord sale;
        DecodeLogRecord(main, &sale);
        sale.state = kLogStateCancelled;
        SetLogText(sale.referenceNsu, sizeof sale.referenceNsu, cancellationNsu.c_str());
        EncodeLogRecord(sale, main);
        ASSERT_EQ(WriteTerminalLog("EMP00001", main, complement, saleNsu.c_str(), day), 0);
    }
};

TEST_F(Undo, AnUnknownTransactionIsQueuedWithItsHeaderAndNotAnswered)
{
    // A company code that cannot name a log file, or whose establishment cannot be opened, is
    // neither queued nor answered.
    uint8_t item[kUndoQueueItemSize];
    for (const char* company : {"EMP/../1", "EMP00001"}) {
        const std::vector<uint8_t> request = UndoHeader(8, "TERM0001", company);
        HandlePosMessage(request.data(), request.size());
        EXPECT_EQ(QueueGet(Module().undoQueue, item, 0), NV_ENOENT) << company;
        EXPECT_TRUE(g_replies.empty());
    }

    // With the establishment ready, a terminal the transaction table does not know is queued.
    static const UndoIntakeHooks kReady = {[](const PosMessageHeader&) { return true; },
                                           [](const PosMessageHeader&) { return false; }};
    SetUndoIntakeHooks(&kReady);
    const std::vector<uint8_t> request = UndoHeader(8);
    HandlePosMessage(request.data(), request.size());
    SetUndoIntakeHooks(nullptr);
    EXPECT_TRUE(g_replies.empty());
    ASSERT_EQ(QueueGet(Module().undoQueue, item, 0), NV_SUCCESS);
    EXPECT_EQ(0, std::memcmp(item, request.data(), kPosHeaderSize));
}

TEST_F(Undo, The2001stQueuedUndoOverflowsAndIsDropped)
{
    const std::vector<uint8_t> header = UndoHeader(8);
    for (int i = 0; i < kUndoQueueCapacity; ++i) ASSERT_EQ(QueueUndoRequest(Module().undoQueue, header.data()), 0) << i;
    EXPECT_EQ(QueueUndoRequest(Module().undoQueue, header.data()), NV_ENOBUFS);
    EXPECT_TRUE(Holds(AuditTexts(), "Estouro da fila de desfazimentos limitada a 2000 itens"));
    EXPECT_TRUE(g_replies.empty());
}

TEST_F(Undo, TheConsumerAnswersQueuedUndosInOrderAndStopsWhenTheQueueCloses)
{
    BoundedQueue* queue = Module().undoQueue;
    for (uint8_t nid : {uint8_t(3), uint8_t(4), uint8_t(5)}) {
        const std::vector<uint8_t> header = UndoHeader(nid);
        ASSERT_EQ(QueueUndoRequest(queue, header.data()), 0);
    }
    NV_THREAD thread = nullptr;
    ASSERT_EQ(NV_ThreadInit(&thread, ConsomeFilaDesfaz, queue, nullptr), NV_SUCCESS);
    for (int i = 0; i < 3000; ++i) {
        {
            ModuleMutexHold hold;
            if (g_replies.size() >= 3) break;
        }
        WaitStopSignal(10);
    }
    QueueClose(queue);
    int32_t code = -1;
    ASSERT_EQ(NV_ThreadJoin(&thread, &code), NV_SUCCESS);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(g_replies.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g_replies[i][2], kReplyRefused);
        EXPECT_EQ(g_replies[i][15], 3 + i);
        EXPECT_EQ(DisplayText(g_replies[i]), "Trn nao existe");
    }
    EXPECT_TRUE(Holds(AuditTexts(), "Trn nao existe [1]"));
}

// The undo of a transaction the terminal transaction table knows (the establishment taken as
// ready): the NID against the table's, the record read by the kept NSU and date.
TEST_F(Undo, KnownTransactionOfTheTerminalTable)
{
    static const UndoIntakeHooks kReady = {[](const PosMessageHeader&) { return true; }, nullptr};
    SetUndoIntakeHooks(&kReady);
    const struct Case {
        const char* what;
        uint8_t code, state;
        uint8_t undoNid;
        const char* recordTerminal;  // the record the table's NSU names
        bool inLog;
        const char* refusal;         // display text of a refusal, "" for the bare reply, "-" for none
        const char* audit;
        uint8_t newState;
    } cases[] = {
        {"confirmed credit", 17, kLogStateFinished, 21, nullptr, true, "", "", kLogStateCreditUndone},
        {"answered debit", 32, kLogStateAnswered, 21, nullptr, true, "", "", kLogStateUndone},
        {"another NID", 32, kLogStateAnswered, 22, nullptr, true, "Nid invalido", "Nid invalido", kLogStateAnswered},
        {"waiting for the host", 32, kLogStateSent, 21, nullptr, true, "-", "Estado pend_host", kLogStateSent},
        {"not in the log", 32, kLogStateAnswered, 21, nullptr, false, "Trn nao existe", "Trn nao existe [1]", 0},
        {"another terminal's record", 32, kLogStateAnswered, 21, "TERX0001", true, "Trn nao existe", "",
         kLogStateAnswered},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InitTerminalTables();
        g_replies.clear();
        g_reversals.clear();
        char terminal[9];
        std::snprintf(terminal, sizeof terminal, "TERK%04d", ++n);
        Rec sale;
        sale.terminal = c.recordTerminal ? c.recordTerminal : terminal;
        sale.code = c.code;
        sale.state = c.state;
        sale.nid = 20;
        sale.response = "00";
        const std::string nsu = c.inLog ? Insert(sale) : "999999";
        RecordInTable(terminal, nsu, 20);

        const std::vector<uint8_t> request = UndoHeader(c.undoNid, terminal);
        HandlePosMessage(request.data(), request.size());

        uint8_t item[kUndoQueueItemSize];
        EXPECT_EQ(QueueGet(Module().undoQueue, item, 0), NV_ENOENT) << "a known terminal's undo is not queued";
        if (c.refusal[0] == '-') {
            EXPECT_TRUE(g_replies.empty());
        } else if (!c.refusal[0]) {
            ASSERT_EQ(g_replies.size(), 1u);
            EXPECT_TRUE(IsBareReply(g_replies[0], c.undoNid));
            ASSERT_EQ(g_reversals.size(), 1u);
            EXPECT_EQ(g_reversals[0].nsu, nsu);
        } else {
            ASSERT_EQ(g_replies.size(), 1u);
            EXPECT_EQ(g_replies[0][2], kReplyRefused);
            EXPECT_EQ(DisplayText(g_replies[0]).substr(0, std::strlen(c.refusal)), c.refusal);
            EXPECT_TRUE(g_reversals.empty());
        }
        if (c.inLog) {
            EXPECT_EQ(ReadBack(nsu).main.state, c.newState);
        }
    }
    const std::vector<std::string> audit = AuditTexts();
    for (const Case& c : cases) {
        if (c.audit[0]) {
            EXPECT_TRUE(Holds(audit, c.audit)) << c.audit;
        }
    }
    InitTerminalTables();
    SetUndoIntakeHooks(nullptr);
}

// A terminal's undo acts on its last request and nothing older: a request the module refused
// without a record (here "GAREST:1", refused at the intake) undoes nothing, also once the
// terminal's NIDs came round to the one after an older transaction's, and so after a start. The
// start's walk gives the entry a record it never took (a kill between the record and the entry's
// write) only when the record is that request's own, never an older one.
TEST_F(Undo, AnUndoAfterARequestRefusedWithoutARecordUndoesNothing)
{
    static const UndoIntakeHooks kReady = {[](const PosMessageHeader&) { return true; }, nullptr};
    SetUndoIntakeHooks(&kReady);
    // The table's file where the start reads it.
    const TransactionLogDefinition* def = GetTransactionLogDefinition();
    ASSERT_NE(def, nullptr);
    const std::string file = std::string(def->logDirectory[0] ? def->logDirectory : "log") + "/" +
                             kTerminalTrnFilePrefix + "005";
    const char* path = file.c_str();
    const auto refused = [](uint8_t nid, const char* terminal) {
        std::vector<uint8_t> m = UndoHeader(nid, terminal);
        m[2] = kPosMsgTransaction;
        m[3] = 16;
        static const char kFields[] = "TRN:16\0GAREST:1";
        m.insert(m.end(), kFields, kFields + sizeof kFields);
        StoreLe16(&m[28], uint16_t(sizeof kFields));
        HandlePosMessage(m.data(), m.size());
    };
    const auto logged = [](const char* terminal, uint8_t code, uint8_t state, uint8_t nid) {
        Rec r;
        r.terminal = terminal;
        r.code = code;
        r.state = state;
        r.nid = nid;
        r.response = "00";
        return Insert(r);
    };
    const auto start = [&] {
        InitTerminalTables();  // the process ends; the next one starts from the file and the log
        TrataLeTodoLog();
        JoinLogRecovery();
    };
    const struct Case {
        const char* what;
        int refusals;       // after the sale (NID 1): NIDs 2, 3, ... refused without a record
        int olderRecord;    // > 0: a record of this NID logged after the sale, its entry never written
        bool ownRecord;     // the last refused NID's own record logged, its entry's write killed
        bool restart;
        uint8_t undoNid;
        const char* refusal;  // "" for the bare reply of an undone request
        char undone;          // 'S' the sale, 'R' the last request's own record, 0 nothing
    } cases[] = {
        {"256 refusals: the NID after the sale's again", 256, 0, false, false, 2, "Trn nao existe", 0},
        {"256 refusals, then a start", 256, 0, false, true, 2, "Trn nao existe", 0},
        {"one refusal", 1, 0, false, false, 3, "Trn nao existe", 0},
        {"one refusal after a record the table never took, then a start", 1, 7, false, true, 3, "Trn nao existe", 0},
        {"the refused NID's own record, its entry's write killed, then a start", 1, 0, true, true, 3, "", 'R'},
        {"no refusal: the sale is the last request", 0, 0, false, true, 2, "", 'S'},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InitTerminalTables();
        ASSERT_TRUE(KeepTerminalTrnFile(path));
        char terminal[9];
        std::snprintf(terminal, sizeof terminal, "TERW%04d", ++n);
        const std::string sale = logged(terminal, 17, kLogStateFinished, 1);
        RecordInTable(terminal, sale, 1);
        if (c.olderRecord) logged(terminal, 32, kLogStateAnswered, uint8_t(c.olderRecord));
        for (int i = 0; i < c.refusals; ++i) refused(uint8_t(2 + i), terminal);
        std::string own;
        if (c.ownRecord) own = logged(terminal, 32, kLogStateAnswered, uint8_t(1 + c.refusals));
        if (c.restart) start();
        g_replies.clear();
        g_reversals.clear();
        const std::vector<uint8_t> undo = UndoHeader(c.undoNid, terminal);
        HandlePosMessage(undo.data(), undo.size());
        ASSERT_EQ(g_replies.size(), 1u);
        if (c.refusal[0]) {
            EXPECT_EQ(g_replies[0][2], kReplyRefused);
            EXPECT_EQ(DisplayText(g_replies[0]), c.refusal);
            EXPECT_TRUE(g_reversals.empty());
        } else {
            EXPECT_TRUE(IsBareReply(g_replies[0], c.undoNid));
            ASSERT_EQ(g_reversals.size(), 1u);
            EXPECT_EQ(g_reversals[0].nsu, c.undone == 'S' ? sale : own);
        }
        EXPECT_EQ(ReadBack(sale).main.state, c.undone == 'S' ? kLogStateCreditUndone : kLogStateFinished);
    }
    InitTerminalTables();
    SetUndoIntakeHooks(nullptr);
}

// A known terminal's transaction that cannot be read from the log is not taken for a missing one:
// the terminal hears "Tente novamente", the audit names the read failure, nothing is undone.
TEST_F(Undo, ALogReadFailureIsNotAMissingTransaction)
{
    static const UndoIntakeHooks kReady = {[](const PosMessageHeader&) { return true; }, nullptr};
    SetUndoIntakeHooks(&kReady);
    const struct Case {
        const char* what;
        bool inLog;
        bool readFails;
        const char* refusal;
        const char* audit;
    } cases[] = {
        {"not in the log", false, false, "Trn nao existe", "Trn nao existe [1]"},
        {"the read fails", true, true, "Tente novamente", "Erro na leitura da LOG E:EMP00001"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InitTerminalTables();
        g_replies.clear();
        g_reversals.clear();
        char terminal[9];
        std::snprintf(terminal, sizeof terminal, "TERF%04d", ++n);
        Rec sale;
        sale.terminal = terminal;
        sale.code = 32;
        sale.state = kLogStateAnswered;
        sale.nid = 20;
        const std::string nsu = c.inLog ? Insert(sale) : "999999";
        uint8_t main[kLogRecordSize] = {};
        std::memcpy(main, terminal, 8);
        std::memcpy(main + 185, "EMP00001", 8);
        std::memcpy(main + kLogOffsetDate, "0305", 4);
        std::memcpy(main + kLogOffsetNsu, nsu.data(), 6);
        const int32_t nid = 20;
        RecordTerminalTrn(main, &nid);

        const std::vector<uint8_t> request = UndoHeader(21, terminal);
        if (c.readFails) nv_sys.pread = logtest::FailingLogRead;
        HandlePosMessage(request.data(), request.size());
        nv_sys.pread = pread;

        ASSERT_EQ(g_replies.size(), 1u);
        EXPECT_EQ(g_replies[0][2], kReplyRefused);
        EXPECT_EQ(DisplayText(g_replies[0]).substr(0, std::strlen(c.refusal)), c.refusal);
        EXPECT_TRUE(g_reversals.empty());
        if (c.inLog) {
            EXPECT_EQ(ReadBack(nsu).main.state, kLogStateAnswered);
        }
    }
    const std::vector<std::string> audit = AuditTexts();
    for (const Case& c : cases) EXPECT_TRUE(Holds(audit, c.audit)) << c.audit;
    InitTerminalTables();
    SetUndoIntakeHooks(nullptr);
}

TEST_F(Undo, FoundTransactionByStateAndCode)
{
    const struct Case {
        const char* what;
        uint8_t code, state;
        bool replied;
        uint8_t newState;
        bool reversal, electronicUndo;
        const char* response = "00";
    } cases[] = {
        {"answered debit", 20, kLogStateAnswered, true, kLogStateUndone, true, false},
        {"answered credit", 17, kLogStateAnswered, true, kLogStateCreditUndone, true, true},
        {"confirmed credit", 17, kLogStateFinished, true, kLogStateCreditUndone, true, true},
        {"confirmed pre-authorisation", 16, kLogStateFinished, true, kLogStateCreditUndone, true, true},
        {"confirmed debit", 20, kLogStateFinished, true, kLogStateFinished, false, false},
        {"waiting for the host", 17, kLogStateSent, false, kLogStateSent, false, false},
        {"failed", 17, kLogStateFailed, true, kLogStateFailed, false, false},
        // What the host refused is never reversed: the bare reply, nothing changed.
        {"refused credit", 17, kLogStateFinished, true, kLogStateFinished, false, false, "05"},
        {"refused pre-authorisation", 16, kLogStateFinished, true, kLogStateFinished, false, false, "05"},
        {"refused cancellation", 54, kLogStateFinished, true, kLogStateFinished, false, false, "05"},
        {"refused debit", 20, kLogStateFinished, true, kLogStateFinished, false, false, "05"},
        // Not confirmed after an approval: reversed already, left as the non-confirmation wrote it.
        {"credit not confirmed", 17, kLogStateUndone, true, kLogStateUndone, false, false},
        {"cancellation not confirmed", 54, kLogStateUndone, true, kLogStateUndone, false, false},
        {"debit not confirmed", 20, kLogStateUndone, true, kLogStateUndone, false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_replies.clear();
        g_reversals.clear();
        char terminal[9];
        std::snprintf(terminal, sizeof terminal, "TERM%04d", ++n);
        Rec wanted;
        wanted.terminal = terminal;
        wanted.code = c.code;
        wanted.state = c.state;
        wanted.nid = 255;  // the undo's NID wraps to 0
        wanted.response = c.response;
        const std::string nsu = Insert(wanted);
        const size_t before = AllRecords().size();

        ProcuraTrnDesfazimento(UndoHeader(0, terminal).data());

        if (c.replied) {
            ASSERT_EQ(g_replies.size(), 1u);
            EXPECT_TRUE(IsBareReply(g_replies[0], 0));
            EXPECT_EQ(0, std::memcmp(&g_replies[0][4], terminal, 8));
        } else {
            EXPECT_TRUE(g_replies.empty());
        }
        const Read r = ReadBack(nsu);
        EXPECT_EQ(r.main.state, c.newState);
        EXPECT_EQ(LOGTEXT(r.main.responseCode), c.response);
        EXPECT_EQ(LOGTEXT(r.complement.issuerName), "EMISSOR TESTE");
        ASSERT_EQ(g_reversals.size(), c.reversal ? 1u : 0u);
        if (c.reversal) {
            EXPECT_EQ(g_reversals[0].nsu, nsu);
            EXPECT_EQ(g_reversals[0].mmdd, "0305");
            EXPECT_FALSE(g_reversals[0].withRecord);
        }
        const std::vector<TransactionLogRecord> all = AllRecords();
        ASSERT_EQ(all.size(), before + (c.electronicUndo ? 1 : 0));
        if (c.electronicUndo) {
            const TransactionLogRecord& u = all.back();
            EXPECT_EQ(u.code, kLogCodeElectronicUndo);
            EXPECT_EQ(u.state, kLogStateFinished);
            EXPECT_EQ(LOGTEXT(u.authorisation), nsu);
            EXPECT_NE(LOGTEXT(u.nsu), nsu);
            EXPECT_EQ(LOGTEXT(u.hostNsu), LOGTEXT(u.nsu));
            EXPECT_EQ(LOGTEXT(u.date), "0305");
            EXPECT_EQ(LOGTEXT(u.time), "100000");
            EXPECT_EQ(u.complementLink, 0u);
            EXPECT_EQ(LOGTEXT(u.terminalId), terminal);
            // The undo record reads back by its NSU like any other.
            EXPECT_EQ(ReadBack(LOGTEXT(u.nsu)).rc, 0);
        }
    }
}

// The states a module that died half way through an undo leaves behind, and the terminal's
// repeated undo: it ends with one "done" reply and the reversal on record once; a credit the
// repeat finds still open or undone (137) ends undone with exactly one electronic-undo record,
// one the start-up recovery set to 6 keeps that state, and its undo record when it has one (the
// same state without it is what a non-confirmation leaves, which an undo never turns into one).
TEST_F(Undo, ARepeatedUndoCompletesWhatAStoppedOneLeft)
{
    const struct Case {
        const char* what;
        uint8_t state;       // of the credit in the log
        bool undoRecord;     // the log already holds its electronic-undo record
        bool reversal;       // the repeat records a reversal
        uint8_t stateAfter;
        int undoRecords;     // at the end
    } cases[] = {
        {"stopped before the undo record", kLogStateFinished, false, true, kLogStateCreditUndone, 1},
        {"stopped after the undo record", kLogStateFinished, true, true, kLogStateCreditUndone, 1},
        {"stopped before the reply", kLogStateCreditUndone, true, false, kLogStateCreditUndone, 1},
        {"undone without its undo record", kLogStateCreditUndone, false, false, kLogStateCreditUndone, 1},
        {"undone by the recovery after a stop past the undo record", kLogStateUndone, true, false, kLogStateUndone,
         1},
        {"undone by the recovery after a stop past the reversal", kLogStateUndone, false, false, kLogStateUndone, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_replies.clear();
        g_reversals.clear();
        char terminal[9];
        std::snprintf(terminal, sizeof terminal, "TERR%04d", ++n);
        Rec credit;
        credit.terminal = terminal;
        credit.state = c.state;
        credit.nid = 20;
        credit.response = "00";
        const std::string nsu = Insert(credit);
        if (c.undoRecord) {
            uint8_t main[kLogRecordSize], complement[kLogComplementSize];
            ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, nsu.c_str(), "0305"), 0);
            ModuleMutexHold hold;
            ASSERT_EQ(InsereLogDesfazimentoEletronico(main, UndoHeader(21, terminal).data()), 0);
        }

        ProcuraTrnDesfazimento(UndoHeader(21, terminal).data());

        ASSERT_EQ(g_replies.size(), 1u);
        EXPECT_TRUE(IsBareReply(g_replies[0], 21));
        EXPECT_EQ(ReadBack(nsu).main.state, c.stateAfter);
        EXPECT_EQ(g_reversals.size(), c.reversal ? 1u : 0u);
        int undoRecords = 0;
        for (const auto& r : AllRecords())
            if (r.code == kLogCodeElectronicUndo && LOGTEXT(r.authorisation) == nsu) ++undoRecords;
        EXPECT_EQ(undoRecords, c.undoRecords);

        // And once more: nothing new.
        g_replies.clear();
        g_reversals.clear();
        ProcuraTrnDesfazimento(UndoHeader(21, terminal).data());
        ASSERT_EQ(g_replies.size(), 1u);
        EXPECT_TRUE(IsBareReply(g_replies[0], 21));
        EXPECT_EQ(ReadBack(nsu).main.state, c.stateAfter);
        EXPECT_TRUE(g_reversals.empty());
        undoRecords = 0;
        for (const auto& r : AllRecords())
            if (r.code == kLogCodeElectronicUndo && LOGTEXT(r.authorisation) == nsu) ++undoRecords;
        EXPECT_EQ(undoRecords, c.undoRecords);
    }
}

// The reply goes out only once the undo is on disk.
std::vector<int> g_stateAtReply;
std::string g_undoneNsu;
void SnapshotAtReply(void* reply, uint16_t length)
{
    uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
    const int rc = ReadTerminalLog("EMP00001", main, complement, g_undoneNsu.c_str(), "0305");
    g_stateAtReply.push_back(rc == 0 ? main[kLogOffsetState] : -1);
    corvatest::KeepPosSend(reply, length);
}

TEST_F(Undo, TheDoneReplyFollowsTheRewriteAndTheUndoRecord)
{
    Rec credit;
    credit.state = kLogStateFinished;
    credit.response = "00";
    g_undoneNsu = Insert(credit);
    g_stateAtReply.clear();
    PosLinkOps snapshot = corvatest::kKeepingPosLink;
    snapshot.sendAndClear = SnapshotAtReply;
    SetPosLinkOps(&snapshot);
    ProcuraTrnDesfazimento(UndoHeader(8).data());
    SetPosLinkOps(&logtest::kRecordingLink);
    ASSERT_EQ(g_stateAtReply.size(), 1u);
    EXPECT_EQ(g_stateAtReply[0], kLogStateCreditUndone);
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_TRUE(IsBareReply(g_replies[0], 8));
    EXPECT_EQ(AllRecords().back().code, kLogCodeElectronicUndo);
}

int32_t UndoOnThread(void* header)
{
    ProcuraTrnDesfazimento(static_cast<const uint8_t*>(header));
    return 0;
}

TEST_F(Undo, ATransactionConfirmedWhileTheUndoWaitsForTheMutexIsNotReversed)
{
    Rec debit;
    debit.code = 20;
    const std::string nsu = Insert(debit);
    std::vector<uint8_t> header = UndoHeader(8);
    NV_THREAD thread = nullptr;
    {
        ModuleMutexHold hold;  // the request road is busy: the consumer searches, then waits here
        ASSERT_EQ(NV_ThreadInit(&thread, UndoOnThread, header.data(), nullptr), NV_SUCCESS);
        WaitStopSignal(200);
        // The terminal's confirmation arrives first.
        uint8_t main[kLogRecordSize], complement[kLogComplementSize];
        ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, nsu.c_str(), "0305"), 0);
        main[kLogOffsetState] = kLogStateFinished;
        ASSERT_EQ(WriteTerminalLog("EMP00001", main, complement, nsu.c_str(), "0305"), 0);
    }
    ASSERT_EQ(NV_ThreadJoin(&thread, nullptr), NV_SUCCESS);
    EXPECT_TRUE(g_reversals.empty());
    EXPECT_EQ(ReadBack(nsu).main.state, kLogStateFinished);
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_TRUE(IsBareReply(g_replies[0], 8));
}

TEST_F(Undo, MismatchesAndMissingTransactionsAreRefused)
{
    Rec wanted;
    wanted.nid = 7;
    const std::string nsu = Insert(wanted);
    Rec foreign;
    foreign.terminal = "TERM0002";
    foreign.moduleId = 6;
    Insert(foreign);

    const struct {
        std::vector<uint8_t> header;
        const char* text;
    } cases[] = {
        {UndoHeader(9), "Trn dado inv"},                           // not the NID after 7
        {UndoHeader(8, "TERM0002"), "Trn dado inv"},               // another module's record
        {UndoHeader(8, "TERM0003"), "Trn nao existe"},             // no transaction of the terminal
        {UndoHeader(8, "TERM0001", "EMP00002"), "Trn nao existe"}, // no log of the company
    };
    for (const auto& c : cases) {
        g_replies.clear();
        ProcuraTrnDesfazimento(c.header.data());
        ASSERT_EQ(g_replies.size(), 1u) << c.text;
        EXPECT_EQ(g_replies[0][2], kReplyRefused);
        EXPECT_EQ(DisplayText(g_replies[0]), c.text);
    }
    EXPECT_EQ(ReadBack(nsu).main.state, kLogStateAnswered);
    EXPECT_TRUE(g_reversals.empty());
}

TEST_F(Undo, TheTerminalsNewestTransactionIsTheOneUndoneAndYesterdaysIsFound)
{
    Rec older;
    older.nid = 7;
    const std::string olderNsu = Insert(older);
    Rec newer;
    newer.nid = 9;
    const std::string newerNsu = Insert(newer);
    Rec reversal = newer;  // records of code 1, 8 and 0x81 are not the terminal's transaction
    reversal.code = kLogCodeReversal;
    Insert(reversal);

    ProcuraTrnDesfazimento(UndoHeader(10).data());
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_TRUE(IsBareReply(g_replies[0], 10));
    EXPECT_EQ(ReadBack(newerNsu).main.state, kLogStateCreditUndone);
    EXPECT_EQ(ReadBack(olderNsu).main.state, kLogStateAnswered);

    g_replies.clear();
    Rec yesterday;
    yesterday.terminal = "TERM0009";
    yesterday.code = 20;
    const std::string yesterdayNsu = Insert(yesterday, "0304");
    ProcuraTrnDesfazimento(UndoHeader(8, "TERM0009").data());
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_TRUE(IsBareReply(g_replies[0], 8));
    EXPECT_EQ(ReadBack(yesterdayNsu, "0304").main.state, kLogStateUndone);
}

// The undo of an approved cancellation gives its sale back (state 4) on the sale's own day, which
// the cancellation kept, and only while the sale is still cancelled by it: a sale cancelled again
// by another cancellation since stays so.
TEST_F(Undo, UndoOfAConfirmedCancellationRestoresTheSaleItStillCancels)
{
    const struct Case {
        const char* what;
        uint8_t code;
        const char* saleDay;   // the sale's day file
        bool markedByIt;       // the sale is still marked by this cancellation
        uint8_t saleAfter;
    } cases[] = {
        {"today's sale", 35, "0305", true, kLogStateFinished},
        {"yesterday's sale", 54, "0304", true, kLogStateFinished},
        {"today's sale cancelled by another since", 35, "0305", false, kLogStateCancelled},
        {"yesterday's sale cancelled by another since", 54, "0304", false, kLogStateCancelled},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_replies.clear();
        char terminal[9];
        std::snprintf(terminal, sizeof terminal, "TERC%04d", ++n);
        const std::string saleNsu = CancelledSale(3, c.saleDay);
        Rec cancellation;
        cancellation.terminal = terminal;
        cancellation.code = c.code;
        cancellation.state = kLogStateFinished;
        cancellation.nid = 4;
        cancellation.reference = saleNsu.c_str();
        cancellation.originalDate = c.saleDay;
        cancellation.response = "00";
        const std::string cancellationNsu = Insert(cancellation);
        ASSERT_NO_FATAL_FAILURE(MarkCancelledBy(saleNsu, c.saleDay, c.markedByIt ? cancellationNsu : "999999"));

        ProcuraTrnDesfazimento(UndoHeader(5, terminal).data());
        ASSERT_EQ(g_replies.size(), 1u);
        EXPECT_TRUE(IsBareReply(g_replies[0], 5));
        EXPECT_EQ(ReadBack(cancellationNsu).main.state, kLogStateCreditUndone);
        const Read sale = ReadBack(saleNsu, c.saleDay);
        ASSERT_EQ(sale.rc, 0);
        EXPECT_EQ(sale.main.state, c.saleAfter);
        EXPECT_EQ(LOGTEXT(sale.main.referenceNsu), c.markedByIt ? cancellationNsu : "999999");
        EXPECT_EQ(LOGTEXT(sale.complement.issuerName), "EMISSOR TESTE");
        EXPECT_EQ(AllRecords().back().code, kLogCodeElectronicUndo);
    }
}

// NSUs come round again from month to month. A sale cancelled by C (NSU X on the 11th of January),
// C undone, the sale cancelled again by a cancellation of the 11th of February that got the same
// NSU X: the sale carries X. A late finish of C's undo gives back only a sale whose mark is C's:
// one that a later cancellation under the same NSU cancelled with the host's approval stays
// cancelled.
TEST_F(Undo, AnUndoneCancellationGivesBackOnlyASaleNoLaterNamesakeCancelled)
{
    const struct Case {
        const char* what;
        const char* later;  // the host's answer to the later cancellation under the same NSU (null: none)
        uint8_t saleAfter;
    } cases[] = {
        {"cancelled again under the same NSU a month later", "00", kLogStateCancelled},
        {"a later namesake the host refused", "05", kLogStateFinished},
        {"no later namesake", nullptr, kLogStateFinished},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        char saleDay[5], undoneDay[5], laterDay[5];
        std::snprintf(saleDay, sizeof saleDay, "01%02d", n);
        std::snprintf(undoneDay, sizeof undoneDay, "01%02d", 10 + n);
        std::snprintf(laterDay, sizeof laterDay, "02%02d", 10 + n);
        const std::string saleNsu = CancelledSale(3, saleDay);
        Rec cancellation;
        cancellation.code = 35;
        cancellation.state = kLogStateCreditUndone;
        cancellation.reference = saleNsu.c_str();
        cancellation.originalDate = saleDay;
        cancellation.response = "00";
        const std::string undoneNsu = Insert(cancellation, undoneDay);
        if (c.later) {
            Rec later = cancellation;
            later.state = kLogStateFinished;
            later.response = c.later;
            ASSERT_EQ(Insert(later, laterDay), undoneNsu);
        }
        ASSERT_NO_FATAL_FAILURE(MarkCancelledBy(saleNsu, saleDay, undoneNsu));
        uint8_t main[kLogRecordSize], complement[kLogComplementSize];
        ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, undoneNsu.c_str(), undoneDay), 0);
        {
            ModuleMutexHold hold;
            RestoreOriginalOfUndoneCancellation(main, complement);
        }
        EXPECT_EQ(ReadBack(saleNsu, saleDay).main.state, c.saleAfter);
    }
}

// A sale confirmed; its cancellation C1 approved and not confirmed (reversed, state 6, the sale
// given back); the same sale cancelled again by C2 of another terminal, approved and confirmed;
// then the terminal of C1 undoes C1: the bare reply, and nothing changes: C1 stays as its
// non-confirmation left it, no second reversal, no undo record, the sale stays cancelled by C2.
TEST_F(Undo, TheUndoOfANonConfirmedCancellationChangesNothing)
{
    const std::string saleNsu = CancelledSale(3);
    Rec c1;
    c1.code = 54;
    c1.state = kLogStateUndone;
    c1.nid = 4;
    c1.reference = saleNsu.c_str();
    c1.originalDate = "0305";
    c1.response = "00";
    const std::string c1Nsu = Insert(c1);
    Rec c2 = c1;
    c2.terminal = "TERM0002";
    c2.state = kLogStateFinished;
    c2.nid = 9;
    const std::string c2Nsu = Insert(c2);
    ASSERT_NO_FATAL_FAILURE(MarkCancelledBy(saleNsu, "0305", c2Nsu));
    const size_t records = AllRecords().size();

    // Through the terminal transaction table, and through the undo queue.
    ProcuraTrnDesfazimento(UndoHeader(5).data());
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_TRUE(IsBareReply(g_replies[0], 5));
    static const UndoIntakeHooks kReady = {[](const PosMessageHeader&) { return true; }, nullptr};
    SetUndoIntakeHooks(&kReady);
    InitTerminalTables();
    uint8_t entry[kLogRecordSize] = {};
    std::memcpy(entry, "TERM0001", 8);
    std::memcpy(entry + 185, "EMP00001", 8);
    std::memcpy(entry + kLogOffsetDate, "0305", 4);
    std::memcpy(entry + kLogOffsetNsu, c1Nsu.data(), 6);
    const int32_t nid = 4;
    RecordTerminalTrn(entry, &nid);
    g_replies.clear();
    const std::vector<uint8_t> request = UndoHeader(5);
    HandlePosMessage(request.data(), request.size());
    InitTerminalTables();
    SetUndoIntakeHooks(nullptr);
    ASSERT_EQ(g_replies.size(), 1u);
    EXPECT_TRUE(IsBareReply(g_replies[0], 5));

    EXPECT_TRUE(g_reversals.empty());
    EXPECT_EQ(AllRecords().size(), records) << "an undo record was written";
    EXPECT_EQ(ReadBack(c1Nsu).main.state, kLogStateUndone);
    EXPECT_EQ(ReadBack(c2Nsu).main.state, kLogStateFinished);
    const Read sale = ReadBack(saleNsu);
    EXPECT_EQ(sale.main.state, kLogStateCancelled);
    EXPECT_EQ(LOGTEXT(sale.main.referenceNsu), c2Nsu);
}

TEST_F(Undo, AFailedElectronicUndoInsertRestoresTheRecordAndAnswersServiceUnavailable)
{
    Rec wanted;
    uint8_t main[kLogRecordSize], complement[kLogComplementSize];
    Build(wanted, main, complement);
    uint8_t before[kLogRecordSize];
    std::memcpy(before, main, sizeof before);
    ResetTransactionLogForTest();  // the library refuses inserts into an undefined log
    const std::vector<uint8_t> header = UndoHeader(8);
    int rc;
    {
        ModuleMutexHold hold;
        rc = InsereLogDesfazimentoEletronico(main, header.data());
    }
    EXPECT_NE(rc, 0);
    EXPECT_EQ(0, std::memcmp(main, before, sizeof before));
    ASSERT_EQ(g_replies.size(), 1u);
    const std::vector<uint8_t>& reply = g_replies[0];
    EXPECT_EQ(reply[2], kReplyUnavailable);
    EXPECT_EQ(reply[15], 8);
    EXPECT_EQ(DisplayText(reply), "Servico indisp.");
    const size_t codeItem = kPosHeaderSize + 1 + reply[30];
    ASSERT_GT(reply.size(), codeItem + 3);
    EXPECT_EQ(reply[codeItem + 1], 'H');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[codeItem + 2]), 2), "S0");
    char want[64];
    std::snprintf(want, sizeof want, "Erro na gravacao da Log [9] - Erro: %d", rc);
    EXPECT_TRUE(Holds(AuditTexts(), want));
}

}  // namespace
