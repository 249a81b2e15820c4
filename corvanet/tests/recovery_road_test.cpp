// The start-up recovery on the module's own request, answer and reversal roads (the captured host
// link, the recorded POS link, the log with its faults through the system-call table), in the
// layout-L0503 and the layout-L0502 program: a start days after the stop, a time-out after
// midnight whose state write failed, an undo a stop cut short after its reversal.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "company_entry.h"
#include "console_status.h"
#include "credit_road_fixture.h"
#include "log_recovery.h"
#include "log_test_support.h"
#include "routing_tables.h"
#include "service_utilities.h"
#include "transaction_undo.h"

namespace {

// Positioned writes to the main day file of this day (MMDD) fail with a full disk.
std::string g_failDay;
ssize_t FailWritesOfDay(int fd, const void* buffer, size_t n, off_t offset)
{
    if (logtest::IsMainDayFile(fd, g_failDay.c_str())) {
        errno = ENOSPC;
        return -1;
    }
    return pwrite(fd, buffer, n, offset);
}

// A start's walk held before it reads a record (the start-up's thread, the only one it makes,
// waits until released); the stop requested when the walk's first write into today's file (the
// reversal record of a request it ended) is done.
struct WalkCut {
    decltype(nv_sys.pthread_create) create = nullptr;
    decltype(nv_sys.pwrite) write = nullptr;
    std::atomic<bool> released{true};
    std::atomic<bool> stopAtFirstWrite{false};
    std::thread::id tester;
    std::string today;
};
WalkCut* g_cut = nullptr;
struct HeldStart {
    void* (*start)(void*);
    void* arg;
};
void* HeldWalk(void* p)
{
    const HeldStart h = *static_cast<HeldStart*>(p);
    delete static_cast<HeldStart*>(p);
    while (!g_cut->released) usleep(100);
    return h.start(h.arg);
}
int HoldingCreate(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    return g_cut->create(thread, attr, HeldWalk, new HeldStart{start, arg});
}
ssize_t StoppingWrite(int fd, const void* buffer, size_t n, off_t offset)
{
    const ssize_t done = g_cut->write(fd, buffer, n, offset);
    if (g_cut->stopAtFirstWrite && std::this_thread::get_id() != g_cut->tester &&
        logtest::IsMainDayFile(fd, g_cut->today.c_str()))
        RequestStop();
    return done;
}

// Positioned reads of the main day file of this day (MMDD) fail with an I/O error.
std::string g_unreadableDay;
decltype(nv_sys.pread) g_read = nullptr;
ssize_t FailReadsOfDay(int fd, void* buffer, size_t n, off_t offset)
{
    if (logtest::IsMainDayFile(fd, g_unreadableDay.c_str())) {
        errno = EIO;
        return -1;
    }
    return g_read(fd, buffer, n, offset);
}

class RecoveryRoad : public ReversalRoadOfEachLayout {
protected:
    // Another terminal's sale today, approved and confirmed.
    void OtherTerminalsConfirmedSale(const char* terminal = "TERM0002")
    {
        Send(Request(1, 48, {"12345", kTrack, "00", "0", ""}, terminal));
        const SentFrame* f = Frame("0200");
        ASSERT_NE(f, nullptr);
        const SentFrame frame = *f;
        Answer(frame, "0200 approve");
        Send(Confirmation(128, Today(), frame.routing.substr(2), terminal));
        ASSERT_EQ(Record(frame.routing.substr(2), Today()).state, kLogStateFinished);
    }
    // Between two rows of a table: the tables the module keeps in memory, and the frames, emptied.
    static void NextRow()
    {
        ModuleMutexHold hold;
        Timeouts().count = 0;
        InitTerminalTables();
        InitReversalRetryTable();
        g_frames.clear();
    }
    // The establishment opened again by a terminal (its 0800 answered): the module's own record on
    // the day.
    void EstablishmentOpensAgain()
    {
        ResetEstablishmentsForTest();
        InitEstablishmentTable();
        g_frames.clear();
        Send(Request(1, 1, {}));
        ASSERT_NE(Frame("0800"), nullptr);
        Answer(*Frame("0800"), "0800 approve");
        g_frames.clear();
    }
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
    // A start days after the stop cut short: its walk held while another terminal's sale is
    // served (approved and confirmed: a record of the module on the new day), then the module
    // stopped before the walk read a record; or (afterAReversal) its walk stopped once it has
    // reversed the first request it found unanswered, its reversal record in today's file.
    void StartCutShortAfter(int days, bool afterAReversal)
    {
        WalkCut cut;
        cut.create = nv_sys.pthread_create;
        cut.write = nv_sys.pwrite;
        cut.tester = std::this_thread::get_id();
        cut.released = afterAReversal;
        cut.stopAtFirstWrite = afterAReversal;
        g_cut = &cut;
        {
            char today[16];
            const int64_t at = g_clock + int64_t(days) * 24 * 3600;
            const time_t t = time_t(at);
            struct tm day;
            localtime_r(&t, &day);
            std::snprintf(today, sizeof today, "%02d%02d", (day.tm_mon + 1) % 100, day.tm_mday % 100);
            cut.today = today;
        }
        if (!afterAReversal) nv_sys.pthread_create = HoldingCreate;
        nv_sys.pwrite = StoppingWrite;
        StopAndStartAfter(days);
        nv_sys.pthread_create = cut.create;
        if (!afterAReversal) {
            ASSERT_NO_FATAL_FAILURE(OtherTerminalsConfirmedSale());
            RequestStop();
            cut.released = true;
        }
        JoinLogRecovery();
        nv_sys.pwrite = cut.write;
        g_cut = nullptr;
        ClearStopRequestForTest();
    }
    // The file of the days a start left to the next is there (owner-only, no temporary beside it).
    static bool DaysLeftForTheNextStart()
    {
        bool found = false;
        if (DIR* d = opendir("log")) {
            while (const dirent* f = readdir(d)) {
                if (std::strncmp(f->d_name, kKeptDaysPrefix, std::strlen(kKeptDaysPrefix)) != 0) continue;
                found = true;
                struct stat st;
                EXPECT_EQ(stat((std::string("log/") + f->d_name).c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 077, 0u) << f->d_name;
                EXPECT_EQ(std::strstr(f->d_name, ".tmp"), nullptr) << f->d_name;
            }
            closedir(d);
        }
        return found;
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

// Stopped on D with sales in flight; on D+4 a start is cut short before its walk reaches them,
// after it wrote into the new day (another terminal's sale it served, or the reversal record of
// the first of them its walk ended), once or twice in a row; then a start the same day or days
// later. Every sale in flight at the stop is cancelled and reversed once (one reversal record,
// one reversal NSU at the host), and the start that walks its days through leaves none for the
// next.
TEST_P(RecoveryRoad, AStartCutShortAfterAStopOfDaysLeavesItsWalkToTheNextStart)
{
    const struct {
        const char* name;
        bool afterAReversal;  // cut once its walk has reversed the first sale (two in flight)
        int cutShortStarts;
        int laterDays;        // from the last start cut short to the start that walks
    } rows[] = {
        {"a sale served, stopped; a start the same day", false, 1, 0},
        {"a sale served, stopped; a start the next day", false, 1, 1},
        {"a sale served, stopped; a start five days on", false, 1, 5},
        {"the walk's first reversal recorded, stopped; a start the same day", true, 1, 0},
        {"two starts in a row cut short; a start the same day", false, 2, 0},
        {"a reversal, then a sale served; a start the next day", true, 2, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RealSale first, second;
        ASSERT_TRUE(MakeSale(Entry::kSwiped, Outcome::kUnanswered, &first));
        if (row.afterAReversal) {
            // Another terminal's sale, asked after the first.
            Send(Request(1, 48, {"12345", kTrack, "00", "0", ""}, "TERM0003"));
            const SentFrame* f = Frame("0200");
            ASSERT_NE(f, nullptr);
            second.nsu = f->routing.substr(2);
            second.mmdd = first.mmdd;
            ASSERT_GT(second.nsu, first.nsu);
        }
        for (int i = 0; i < row.cutShortStarts; ++i) StartCutShortAfter(4, row.afterAReversal && i == 0);
        if (row.afterAReversal) {
            ASSERT_EQ(Record(first.nsu, first.mmdd).state, kLogStateUndone);
            ASSERT_EQ(Record(second.nsu, second.mmdd).state, kLogStateSent) << "the walk was not cut short";
        } else {
            ASSERT_EQ(Record(first.nsu, first.mmdd).state, kLogStateSent) << "the walk was not cut short";
        }
        EXPECT_TRUE(DaysLeftForTheNextStart());
        StopAndStartAfter(row.laterDays);
        RecoverAndPass();
        for (const RealSale* sale : {&first, &second}) {
            if (sale->nsu.empty()) continue;
            SCOPED_TRACE(sale->nsu);
            const TransactionLogRecord r = Record(sale->nsu, sale->mmdd);
            EXPECT_EQ(r.state, kLogStateUndone);
            EXPECT_EQ(LOGTEXT(r.responseCode), "00");
            EXPECT_EQ(ReversalRecordsOf(sale->nsu, sale->mmdd), 1);
        }
        std::set<std::string> reversed;
        for (const SentFrame& f : g_frames)
            if (f.message.size() > 7 && f.message.compare(3, 4, "0420") == 0)
                reversed.insert(Parsed(f).fields.at(90).substr(4, 6));
        EXPECT_TRUE(reversed.count(first.nsu));
        if (row.afterAReversal) {
            EXPECT_TRUE(reversed.count(second.nsu));
        }
        // A reversal on record on an earlier day that the host has not answered keeps its day for
        // a later start (one after a sale on a new day would not reach it otherwise).
        EXPECT_EQ(DaysLeftForTheNextStart(), row.afterAReversal && row.laterDays > 0);
        // The host answers the row's reversals: nothing is left, and the next row's start finds
        // nothing owed.
        const std::vector<SentFrame> frames = g_frames;
        for (const SentFrame& f : frames)
            if (f.message.size() > 7 && f.message.compare(3, 4, "0420") == 0) Answer(f, "0420 approve");
        EXPECT_FALSE(DaysLeftForTheNextStart());
        NextRow();
    }
}

// A stop of one day (control) and no start cut short: the start walks yesterday; a sale
// approved on D whose reply was lost (the terminal never had it) is undone by its terminal after
// a stop of one, two or four days: the undo finds it through the terminal table the start loaded
// from its file (or made right from the days it walked), the sale is undone with one reversal. A
// second undo changes nothing. No day is kept for it: the table's file outlives the start.
TEST_P(RecoveryRoad, AnUndoAfterAStopOfDaysFindsItsSaleAndReversesItOnce)
{
    for (const int days : {1, 2, 4}) {
        SCOPED_TRACE(std::to_string(days) + " day(s)");
        std::string nsu, mmdd;
        ASSERT_FALSE(Sale("0200 approve", &nsu, &mmdd).empty());
        ASSERT_EQ(Record(nsu, mmdd).state, kLogStateAnswered);
        StopAndStartAfter(days);
        RecoverAndPass();
        EXPECT_FALSE(DaysLeftForTheNextStart());
        ASSERT_EQ(Record(nsu, mmdd).state, kLogStateAnswered);  // left to its terminal's word
        g_frames.clear();
        for (int undo = 0; undo < 2; ++undo) {
            g_sent.clear();
            std::vector<uint8_t> item = Request(2, 48, {});
            item[15] = 2;
            Send(item);
            ASSERT_EQ(g_sent.size(), 1u);
            EXPECT_EQ(g_sent.back()[2], 0) << ItemText(g_sent.back(), 'D');
        }
        EXPECT_EQ(Record(nsu, mmdd).state, kLogStateUndone);
        EXPECT_EQ(ReversalRecordsOf(nsu, mmdd), 1);
        ASSERT_EQ(ReversalNsus().size(), 1u);
        EXPECT_EQ(Parsed(*Frame("0420")).fields.at(90).substr(0, 10), "0200" + nsu);
        // The host answers it: the next row's start finds nothing owed.
        Answer(*Frame("0420"), "0420 approve");
        ModuleMutexHold hold;
        Timeouts().count = 0;
        InitTerminalTables();
        InitReversalRetryTable();
    }
}

// A transaction whose reply its terminal took as lost (a sale, or a cancellation of a confirmed
// sale); the module stopped for two or four days; started (another terminal sells, or the module
// only opens its establishment); stopped and started again the same day; then the terminal's
// undo. Whatever the starts since its day, the undo finds it: one 0420 for it, its record undone
// (the sale 6, the cancellation 137 with the cancelled sale standing again as before). The day
// stays kept while the transaction awaits its terminal's word, and is let go by the first start
// that finds it settled.
TEST_P(RecoveryRoad, AnUndoAfterAStopOfDaysAndMoreStartsThatDayFindsItsTransaction)
{
    const struct Case {
        const char* name;
        bool cancellation;  // else a sale
        int days;
        bool otherSells;    // else the first start only opens
    } cases[] = {
        {"sale, 2 days, another terminal sells", false, 2, true},
        {"sale, 2 days, only opens", false, 2, false},
        {"sale, 4 days, another terminal sells", false, 4, true},
        {"sale, 4 days, only opens", false, 4, false},
        {"cancellation, 2 days, another terminal sells", true, 2, true},
        {"cancellation, 2 days, only opens", true, 2, false},
        {"cancellation, 4 days, another terminal sells", true, 4, true},
    };
    uint32_t reference = 900;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string saleNsu, saleMmdd, cancelNsu;
        ASSERT_FALSE(Sale("0200 approve", &saleNsu, &saleMmdd).empty());
        const char* terminal = "TERM0001";
        uint8_t code = 48;
        if (c.cancellation) {
            Send(Confirmation(128, saleMmdd, saleNsu));
            char id[8];
            std::snprintf(id, sizeof id, "%02d", int(Traits().moduleId % 100));
            g_frames.clear();
            Send(Request(1, 58, {saleMmdd + saleNsu + id}, "TERM0002"));
            const SentFrame* f = Frame("0400");
            ASSERT_NE(f, nullptr);
            const SentFrame frame = *f;
            cancelNsu = frame.routing.substr(2);
            Answer(frame, "0400 approve", &reference);
            ASSERT_EQ(Record(cancelNsu, saleMmdd).state, kLogStateFinished);
            ASSERT_EQ(Record(saleNsu, saleMmdd).state, kLogStateCancelled);
            terminal = "TERM0002";
            code = 58;
        }
        StopAndStartAfter(c.days);
        RecoverAndPass();
        if (c.otherSells) {
            ASSERT_NO_FATAL_FAILURE(OtherTerminalsConfirmedSale("TERM0003"));
        } else {
            ASSERT_NO_FATAL_FAILURE(EstablishmentOpensAgain());
        }
        StopAndStartAfter(0);
        RecoverAndPass();
        g_frames.clear();
        for (int undo = 0; undo < 2; ++undo) {
            g_sent.clear();
            std::vector<uint8_t> item = Request(2, code, {}, terminal);
            item[15] = 2;
            Send(item);
            ASSERT_EQ(g_sent.size(), 1u);
            EXPECT_EQ(g_sent.back()[2], 0) << ItemText(g_sent.back(), 'D');
        }
        const std::string undone = c.cancellation ? cancelNsu : saleNsu;
        ASSERT_EQ(ReversalNsus().size(), 1u);
        EXPECT_EQ(Parsed(*Frame("0420")).fields.at(90).substr(0, 10), (c.cancellation ? "0400" : "0200") + undone);
        EXPECT_EQ(ReversalRecordsOf(undone, saleMmdd), 1);
        if (c.cancellation) {
            EXPECT_EQ(Record(cancelNsu, saleMmdd).state, kLogStateCreditUndone);
            EXPECT_EQ(Record(saleNsu, saleMmdd).state, kLogStateFinished);
        } else {
            EXPECT_EQ(Record(saleNsu, saleMmdd).state, kLogStateUndone);
        }
        // The host answers it; the next start finds the day settled and lets it go.
        Answer(*Frame("0420"), "0420 approve");
        StopAndStartAfter(0);
        RecoverAndPass();
        EXPECT_FALSE(DaysLeftForTheNextStart());
        NextRow();
    }
}

// A sale awaiting its terminal's word keeps no day for the next start, through stops of days and
// starts that day, whether the terminal moves on or the sale has its word: its terminal's undo
// reads the terminal table's file; the kept days hold only what a walk or a reversal still owes.
TEST_P(RecoveryRoad, ASaleAwaitingItsWordKeepsNoDayForTheNextStart)
{
    for (const bool laterSale : {true, false}) {
        SCOPED_TRACE(laterSale ? "a later sale of the terminal" : "the sale's 128");
        std::string nsu, mmdd;
        ASSERT_FALSE(Sale("0200 approve", &nsu, &mmdd).empty());
        StopAndStartAfter(2);
        RecoverAndPass();
        EXPECT_FALSE(DaysLeftForTheNextStart());
        if (laterSale) {
            std::string later, laterMmdd;
            ASSERT_FALSE(Sale("0200 approve", &later, &laterMmdd).empty());
            Send(Confirmation(128, laterMmdd, later));
        } else {
            Send(Confirmation(128, mmdd, nsu));
        }
        StopAndStartAfter(0);
        RecoverAndPass();
        EXPECT_FALSE(DaysLeftForTheNextStart());
        EXPECT_EQ(Record(nsu, mmdd).state, laterSale ? kLogStateAnswered : kLogStateFinished);
        NextRow();
    }
}

// The module's own records (an establishment's opening) do not move the days a start reaches: a
// sale confirmed on D, a stop of two or four days, a start that only opens, and a start again that
// day: it still reaches D (the newest day of a transaction) and the day before it.
TEST_P(RecoveryRoad, TheModulesOwnRecordsDoNotMoveTheDaysAStartReaches)
{
    for (const int days : {2, 4}) {
        SCOPED_TRACE(std::to_string(days) + " days");
        std::string nsu, mmdd;
        ASSERT_FALSE(Sale("0200 approve", &nsu, &mmdd).empty());
        Send(Confirmation(128, mmdd, nsu));
        StopAndStartAfter(days);
        RecoverAndPass();
        ASSERT_NO_FATAL_FAILURE(EstablishmentOpensAgain());
        StopAndStartAfter(0);
        RecoverAndPass();
        const std::vector<std::string> reach = RecoveryReach();
        EXPECT_NE(std::find(reach.begin(), reach.end(), mmdd), reach.end()) << "the start reached " << reach.size()
                                                                             << " days, not the sale's";
        EXPECT_FALSE(DaysLeftForTheNextStart());
        g_frames.clear();
    }
}

// Stopped on D with a sale in flight; on D+4 the start's walk cannot read D's file (it notes the
// day for the passes to read again), serves another terminal's sale and is stopped before a pass
// has read D through. The next start, the same day, walks D: the sale is cancelled and reversed
// once.
TEST_P(RecoveryRoad, ADayTheWalkCouldNotReadIsLeftToTheNextStartUntilReadThrough)
{
    RealSale sale;
    ASSERT_TRUE(MakeSale(Entry::kSwiped, Outcome::kUnanswered, &sale));
    WalkCut cut;
    cut.create = nv_sys.pthread_create;
    cut.write = nv_sys.pwrite;
    cut.tester = std::this_thread::get_id();
    cut.released = false;
    g_cut = &cut;
    nv_sys.pthread_create = HoldingCreate;
    StopAndStartAfter(4);
    nv_sys.pthread_create = cut.create;
    // The walk meets D's file unreadable.
    g_unreadableDay = sale.mmdd;
    g_read = nv_sys.pread;
    nv_sys.pread = FailReadsOfDay;
    cut.released = true;
    JoinLogRecovery();
    nv_sys.pread = g_read;
    g_cut = nullptr;
    ASSERT_EQ(Record(sale.nsu, sale.mmdd).state, kLogStateSent);
    // Another terminal's sale on the new day, then the stop.
    ASSERT_NO_FATAL_FAILURE(OtherTerminalsConfirmedSale());
    EXPECT_TRUE(DaysLeftForTheNextStart());

    StopAndStartAfter(0);
    RecoverAndPass();
    EXPECT_EQ(Record(sale.nsu, sale.mmdd).state, kLogStateUndone);
    EXPECT_EQ(ReversalRecordsOf(sale.nsu, sale.mmdd), 1);
    bool reversedAtHost = false;
    for (const SentFrame& r : g_frames)
        reversedAtHost = reversedAtHost || (r.message.size() > 7 && r.message.compare(3, 4, "0420") == 0 &&
                                            Parsed(r).fields.at(90).substr(0, 10) == "0200" + sale.nsu);
    EXPECT_TRUE(reversedAtHost);
    EXPECT_FALSE(DaysLeftForTheNextStart());
}

}  // namespace
