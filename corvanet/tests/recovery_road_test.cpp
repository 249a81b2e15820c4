// The start-up recovery on the module's own request, answer and reversal roads (the captured host
// link, the recorded POS link, the log with its faults through the system-call table), in the
// layout-L0503 and the layout-L0502 program: a start days after the stop, a time-out after
// midnight whose state write failed, an undo a stop cut short after its reversal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "credit_road_fixture.h"
#include "log_recovery.h"
#include "log_test_support.h"
#include "routing_tables.h"
#include "service_utilities.h"

namespace {

// Positioned writes to the main day file of this day (MMDD) fail with a full disk.
std::string g_failDay;
ssize_t FailWritesOfDay(int fd, const void* buffer, size_t n, off_t offset)
{
    char link[64], target[512] = "";
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length > 0 && std::strstr(target, ("/LOG_" + g_failDay + ".").c_str())) {
        errno = ENOSPC;
        return -1;
    }
    return pwrite(fd, buffer, n, offset);
}

class RecoveryRoad : public ReversalRoadOfEachLayout {
protected:
    // The module stopped and started again days later: what a stop loses (the tables kept in
    // memory) is gone, the log and the tree stay. The recovery is started, not waited for.
    static void StopAndStartAfter(int days)
    {
        {
            ModuleMutexHold hold;
            Timeouts().count = 0;
            InitTerminalTables();
        }
        InitReversalRetryTable();
        g_clock += int64_t(days) * 24 * 3600;
        RefreshCurrentDate();
        TrataLeTodoLog();
    }
    // Then the recovery run to its end and the reversal pass with its retries due.
    static void RecoverAndPass()
    {
        JoinLogRecovery();
        g_clock += 5;
        RefreshCurrentDate();
        Pass();
    }
    // The reversal records of the transaction (NSU of day mmdd) in every day file from its day to
    // today.
    static int ReversalRecordsOf(const std::string& nsu, const std::string& mmdd)
    {
        return logtest::ReversalRecordsSince(nsu, mmdd);
    }
    // The NSUs the 0420s sent so far carried (their routing).
    std::set<std::string> ReversalNsus() const
    {
        std::set<std::string> out;
        for (const SentFrame& f : g_frames)
            if (f.message.size() > 7 && f.message.compare(3, 4, "0420") == 0) out.insert(f.routing.substr(2));
        return out;
    }
};
INSTANTIATE_TEST_SUITE_P(Layouts, RecoveryRoad, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "L0502" : "L0503"; });

// A sale of day D still waiting at 23:59; its time-out comes after midnight, so its reversal goes
// on record in D+1's file, and the sale's own state write fails. A start on D+2 finds the sale in
// state 1: it is cancelled with the reversal it has, never a second one; the host sees one 0420
// NSU, sent again by the retry pass.
TEST_P(RecoveryRoad, ATimeOutAfterMidnightWhoseStateWriteFailedIsReversedOnceAtALaterStart)
{
    g_clock += 13 * 3600 + 59 * 60;
    RefreshCurrentDate();
    RealSale sale;
    ASSERT_TRUE(MakeSale(Entry::kSwiped, Outcome::kUnanswered, &sale));
    g_clock += 10 * 60;
    RefreshCurrentDate();
    ASSERT_NE(Today(), sale.mmdd);
    g_failDay = sale.mmdd;
    const auto savedPwrite = nv_sys.pwrite;
    nv_sys.pwrite = FailWritesOfDay;
    {
        ModuleMutexHold hold;
        ScanTimeoutTable(NowSeconds());
    }
    nv_sys.pwrite = savedPwrite;
    ASSERT_EQ(Record(sale.nsu, sale.mmdd).state, kLogStateSent);
    ASSERT_EQ(ReversalNsus().size(), 1u);
    ASSERT_EQ(ReversalRecordsOf(sale.nsu, sale.mmdd), 1);

    StopAndStartAfter(1);
    RecoverAndPass();

    EXPECT_EQ(Record(sale.nsu, sale.mmdd).state, kLogStateUndone);
    EXPECT_EQ(ReversalRecordsOf(sale.nsu, sale.mmdd), 1);
    EXPECT_EQ(ReversalNsus().size(), 1u);
    EXPECT_EQ(Count("0420"), 2u);  // the first send and the retry pass's
}

// Stopped on D with a sale in flight, started again on D+3 (no file today nor yesterday): the sale
// is cancelled and reversed once.
TEST_P(RecoveryRoad, ASaleInFlightAtAStopOfDaysIsCancelledAndReversedOnce)
{
    RealSale sale;
    ASSERT_TRUE(MakeSale(Entry::kSwiped, Outcome::kUnanswered, &sale));
    StopAndStartAfter(3);
    RecoverAndPass();

    const TransactionLogRecord r = Record(sale.nsu, sale.mmdd);
    EXPECT_EQ(r.state, kLogStateUndone);
    EXPECT_EQ(LOGTEXT(r.responseCode), "00");
    EXPECT_EQ(ReversalRecordsOf(sale.nsu, sale.mmdd), 1);
    ASSERT_EQ(ReversalNsus().size(), 1u);
    EXPECT_EQ(Parsed(*Frame("0420")).fields.at(90).substr(0, 10), "0200" + sale.nsu);
}

// The terminal's undo of an approved sale on D recorded its reversal, then the module was killed
// before the sale was rewritten. Started on D+1, another terminal cancels that sale at once, while
// the walk's thread has not had the module mutex yet: the undo is finished first, the sale reads
// undone and the cancellation is refused as for an undone sale; nothing goes to the host. The
// same cancellation of a sale no undo touched goes to the host.
TEST_P(RecoveryRoad, AnUndoCutShortIsFinishedBeforeAnotherTerminalsCancellation)
{
    for (const bool cutShort : {true, false}) {
        SCOPED_TRACE(cutShort ? "undo cut short" : "no undo");
        std::string nsu, mmdd;
        ASSERT_FALSE(Sale("0200 approve", &nsu, &mmdd).empty());
        ASSERT_TRUE(lastAnswer_.fields.count(127));
        const std::string document = lastAnswer_.fields.at(127);
        if (cutShort) {
            ModuleMutexHold hold;
            ASSERT_EQ(GravaDesfazimento(nsu.c_str(), "EMP00001", mmdd.c_str(), nullptr, nullptr), 0);
        }
        ASSERT_EQ(Record(nsu, mmdd).state, kLogStateAnswered);
        ASSERT_EQ(ReversalRecordsOf(nsu, mmdd), cutShort ? 1 : 0);
        g_frames.clear();
        g_sent.clear();
        {
            ModuleMutexHold hold;  // the walk's thread waits: only what the start itself finished counts
            StopAndStartAfter(1);
            Send(Request(1, 54, {kTrack, "12345", document, mmdd.substr(2, 2) + mmdd.substr(0, 2)}, "TERM0002"));
            if (cutShort) {
                EXPECT_EQ(Record(nsu, mmdd).state, kLogStateUndone);
                ASSERT_EQ(g_sent.size(), 1u);
                EXPECT_EQ(g_sent.back()[2], 255);
                EXPECT_EQ(ItemText(g_sent.back(), 'D'), "DOC inexistente");
                EXPECT_EQ(ItemText(g_sent.back(), 'H').substr(0, 2), "S4");
                EXPECT_EQ(Count("0400"), 0u);
            } else {
                EXPECT_EQ(Record(nsu, mmdd).state, kLogStateAnswered);
                EXPECT_TRUE(g_sent.empty());  // the host's answer is awaited
                EXPECT_EQ(Count("0400"), 1u);
            }
        }
        JoinLogRecovery();
        EXPECT_EQ(ReversalRecordsOf(nsu, mmdd), cutShort ? 1 : 0);
        ModuleMutexHold hold;
        Timeouts().count = 0;
        InitTerminalTables();
    }
}

}  // namespace
