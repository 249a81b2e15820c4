// What one failed read or write of the log leaves owed is finished by the module's own passes,
// with no restart: the module's request, answer, undo and reversal roads in this process (the
// captured host link, the recorded POS link, the log's faults through the system-call table), in
// the layout-L0503 and the layout-L0502 program, the passes driven by the test's clock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "credit_road_fixture.h"
#include "log_recovery.h"
#include "log_test_support.h"
#include "routing_tables.h"
#include "service_utilities.h"

namespace {

std::string PathOfFd(int fd)
{
    char link[64], target[512] = "";
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    return length > 0 ? std::string(target, size_t(length)) : std::string();
}

// A write at the end of a main day file (an insert) reaches the file and still reports an I/O
// error, and so does every later try of that write; rewrites of records already there go.
std::set<std::pair<std::string, off_t>> g_landed;
ssize_t LandingFailingInsert(int fd, const void* buffer, size_t n, off_t offset)
{
    struct stat st;
    const bool log = logtest::IsLogDayFile(fd);
    const std::pair<std::string, off_t> where{log ? PathOfFd(fd) : std::string(), offset};
    const bool insert = log && ((fstat(fd, &st) == 0 && offset >= st.st_size) || g_landed.count(where));
    const ssize_t written = pwrite(fd, buffer, n, offset);
    if (!insert || written < 0) return written;
    g_landed.insert(where);
    errno = EIO;
    return -1;
}
// What a failed write left at the end of the log's files cannot be taken back.
int FailingCutBack(int fd, off_t length)
{
    const std::string path = PathOfFd(fd);
    if (path.find("/LOG_") != std::string::npos || path.find("/EXT_") != std::string::npos) {
        errno = EIO;
        return -1;
    }
    return ftruncate(fd, length);
}
int NoSleep(const struct timespec*, struct timespec*)
{
    return 0;
}
// Writes in the log's day files fail with a full disk (those aimed at, while logtest::g_aim is set):
// a record already there (a rewrite), or one at a file's end (an insert).
ssize_t FailingRewrite(int fd, const void* buffer, size_t n, off_t offset)
{
    struct stat st;
    if (logtest::IsLogDayFile(fd) && fstat(fd, &st) == 0 &&
        logtest::Fails(offset < st.st_size ? faultplaces::Op::kRewrite : faultplaces::Op::kInsert)) {
        errno = ENOSPC;
        return -1;
    }
    return pwrite(fd, buffer, n, offset);
}

// While alive, every read of the log's day files fails (those aimed at, while logtest::g_aim is
// set; unless reads is false), and so does every rewrite when asked; the library's pauses between
// its tries take no time.
class FailingReads {
public:
    explicit FailingReads(bool rewrites = false, bool reads = true)
        : read_(nv_sys.pread), write_(nv_sys.pwrite), sleep_(nv_sys.nanosleep)
    {
        if (reads) nv_sys.pread = logtest::FailingLogRead;
        if (rewrites) nv_sys.pwrite = FailingRewrite;
        nv_sys.nanosleep = NoSleep;
    }
    ~FailingReads()
    {
        nv_sys.pread = read_;
        nv_sys.pwrite = write_;
        nv_sys.nanosleep = sleep_;
    }

private:
    decltype(nv_sys.pread) read_;
    decltype(nv_sys.pwrite) write_;
    decltype(nv_sys.nanosleep) sleep_;
};

// While alive, inserts in the main day files land and report failure, and cannot be taken back.
class LandingInserts {
public:
    LandingInserts() : write_(nv_sys.pwrite), cut_(nv_sys.ftruncate)
    {
        g_landed.clear();
        nv_sys.pwrite = LandingFailingInsert;
        nv_sys.ftruncate = FailingCutBack;
    }
    ~LandingInserts()
    {
        nv_sys.pwrite = write_;
        nv_sys.ftruncate = cut_;
    }

private:
    decltype(nv_sys.pwrite) write_;
    decltype(nv_sys.ftruncate) cut_;
};

// The reads, rewrites and inserts of the log's day files one step meets, each a place of the code,
// and that step failed at one of them. The step is always played through the same function
// (Through cuts the test's own frames off), so that its counting and its failing runs meet the
// same places.
class ReadPlaces {
public:
    // The step played with every read and write going, its places named.
    template <typename Step>
    std::vector<std::pair<faultplaces::Place, std::string>> Count(Step&& step)
    {
        FailingReads hooks(true);
        logtest::g_aim = &aim_;
        aim_.Count();
        step();
        logtest::g_aim = nullptr;
        const std::vector<faultplaces::Place> reads = aim_.Met();
        aim_.Stop();
        const std::vector<std::string> names = namer_.Names(reads);
        std::vector<std::pair<faultplaces::Place, std::string>> out;
        for (size_t i = 0; i < reads.size(); ++i) out.emplace_back(reads[i], names[i]);
        return out;
    }
    // The step played with every call from the place failing; how many failed.
    template <typename Step>
    int Fail(const faultplaces::Place& place, Step&& step)
    {
        FailingReads hooks(true);
        logtest::g_aim = &aim_;
        aim_.Fail(place);
        step();
        logtest::g_aim = nullptr;
        const int failed = aim_.Failed();
        aim_.Stop();
        return failed;
    }

private:
    faultplaces::Aim aim_;
    faultplaces::Namer namer_{{"/platform/", "/nvpr/", "/basico/src/logs/", "/tests/", "/testing/"},
                              {"corvanet/", "basico/", "platform/", "nvpr/"}};
};

class OwedWork : public ReversalRoadOfEachLayout {
protected:
    // The passes of the reversal thread over the given time, one every interval seconds, each with
    // the main loop's time-out scan before it.
    static void Passes(int64_t seconds, int64_t interval = 600)
    {
        for (int64_t t = 0; t < seconds; t += interval) {
            g_clock += interval;
            RefreshCurrentDate();
            ModuleMutexHold hold;
            ScanTimeoutTable(NowSeconds());
            ReversalRetryPass();
        }
    }
    // The reversal records of the transaction (NSU of day mmdd) in every day file from its day to
    // today.
    static int ReversalRecordsOf(const std::string& nsu, const std::string& mmdd)
    {
        return logtest::ReversalRecordsSince(nsu, mmdd);
    }
    // The 0420s sent so far that reverse the transaction nsu (field 90 names its 0200 or 0400).
    size_t ReversalsSentOf(const std::string& nsu) const
    {
        size_t n = 0;
        for (const SentFrame& f : g_frames) {
            if (f.message.size() <= 7 || f.message.compare(3, 4, "0420") != 0) continue;
            const std::string original = Parsed(f).fields.at(90).substr(0, 10);
            if (original == "0200" + nsu || original == "0400" + nsu) ++n;
        }
        return n;
    }
    // The main loop's time-out scan, as one step.
    static void TimeOutStep()
    {
        faultplaces::Through([] {
            ModuleMutexHold hold;
            ScanTimeoutTable(NowSeconds());
        });
    }
    // A stop: what the process kept in memory is gone (the time-out and terminal tables, the retry
    // tables), the log and the tree stay.
    static void Stop()
    {
        {
            ModuleMutexHold hold;
            Timeouts().count = 0;
            InitTerminalTables();
        }
        InitReversalRetryTable();
    }
    // The start-up's recovery, run to its end, as one step.
    static void RestartStep()
    {
        faultplaces::Through([] {
            TrataLeTodoLog();
            JoinLogRecovery();
        });
    }
    // Passes 5 s apart until the sale's first 0420 has gone (at most the given passes).
    void PassesUntilReversed(const std::string& nsu, int passes = 60)
    {
        for (int i = 0; i < passes && ReversalsSentOf(nsu) == 0; ++i) Passes(5, 5);
    }
    // The terminal's message, as one step.
    static void SendStep(const std::vector<uint8_t>& message)
    {
        faultplaces::Through([&] { Send(message); });
    }
    // The place of the step met in the named function, reading or rewriting.
    static const faultplaces::Place* PlaceIn(const std::vector<std::pair<faultplaces::Place, std::string>>& met,
                                             const std::string& function, faultplaces::Op op)
    {
        for (const auto& [place, name] : met)
            if (place.op == op && name.find("in " + function + " ") != std::string::npos) return &place;
        return nullptr;
    }
    // A sale approved and confirmed, then cancelled by TERM0002 with the host's approval: the sale,
    // the cancellation's NSU and the sale's document out.
    void CancelledSale(RealSale* sale, std::string* cancelNsu, std::string* document)
    {
        ASSERT_TRUE(MakeSale(Entry::kSwiped, Outcome::kApproved, sale));
        Send(Confirmation(128, sale->mmdd, sale->nsu));
        *document = sale->answer.fields.at(127);
        g_frames.clear();
        Send(Request(1, 54, {kTrack, "12345", *document, ""}, "TERM0002"));
        const SentFrame* f = Frame("0400");
        ASSERT_NE(f, nullptr);
        *cancelNsu = f->routing.substr(2);
        uint32_t reference = 500;
        Answer(*f, "0400 approve", &reference);
        ASSERT_EQ(Record(sale->nsu, sale->mmdd).state, kLogStateCancelled);
        g_frames.clear();
        g_sent.clear();
    }
    // The host's 0430 to every 0420 sent so far.
    void AnswerReversals()
    {
        const std::vector<SentFrame> frames = g_frames;
        for (const SentFrame& f : frames)
            if (f.message.size() > 7 && f.message.compare(3, 4, "0420") == 0) Answer(f, "0420 approve");
    }
};
INSTANTIATE_TEST_SUITE_P(Layouts, OwedWork, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "L0502" : "L0503"; });

// An approved sale reversed by its terminal (not confirmed, or undone) while the reversal's insert
// lands in the log and reports failure: the reversal is on record, nothing was sent. The passes
// find it there and send it: one 0420, and never a second reversal record.
TEST_P(OwedWork, AReversalWhoseInsertLandedWhileItFailedIsSentByThePasses)
{
    const struct Case {
        const char* what;
        bool undo;
    } cases[] = {{"not confirmed (129)", false}, {"undone", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InitReversalRetryTable();
        std::string nsu, mmdd;
        ASSERT_FALSE(Sale("0200 approve", &nsu, &mmdd).empty());
        g_frames.clear();
        {
            LandingInserts landing;
            if (c.undo) {
                std::vector<uint8_t> undo = Request(2, 48, {});
                undo[15] = 2;  // the sale's NID + 1
                Send(undo);
            } else {
                Send(Confirmation(129, mmdd, nsu));
            }
        }
        ASSERT_EQ(ReversalRecordsOf(nsu, mmdd), 1) << "the insert landed";
        ASSERT_EQ(ReversalsSentOf(nsu), 0u);

        // Within the first passes; the host answers it at once.
        for (int i = 0; i < 12 && ReversalsSentOf(nsu) == 0; ++i) Passes(5, 5);
        EXPECT_EQ(ReversalsSentOf(nsu), 1u);
        AnswerReversals();
        Passes(8 * 3600);
        EXPECT_EQ(ReversalsSentOf(nsu), 1u);
        EXPECT_EQ(ReversalRecordsOf(nsu, mmdd), 1);
        const uint8_t state = Record(nsu, mmdd).state;
        EXPECT_TRUE(state == kLogStateUndone || state == kLogStateCreditUndone) << int(state);
    }
}

// A reversal on record and in its retry slot whose record cannot be read at its re-sends, for
// longer than its retries would last: the failed reads use none of its tries, and it is sent once
// its record reads.
TEST_P(OwedWork, AReversalWhoseRecordCannotBeReadIsKeptAndSentOnceItReads)
{
    std::string nsu, mmdd;
    NotConfirmedSale(&nsu, &mmdd);
    ASSERT_EQ(ReversalsSentOf(nsu), 1u);
    const std::string reversalNsu = Frame("0420")->routing.substr(2);
    {
        FailingReads failing;
        Passes(8 * 3600);
    }
    EXPECT_EQ(ReversalsSentOf(nsu), 1u);
    int slot = -1;
    EXPECT_TRUE(FindReversalRetry(reversalNsu.c_str(), mmdd.c_str(), "EMP00001", &slot)) << "kept while unreadable";
    Passes(5, 5);
    EXPECT_EQ(ReversalsSentOf(nsu), 2u);
    EXPECT_EQ(ReversalRecordsOf(nsu, mmdd), 1);
}

// A sale the host never answered times out while its record cannot be read at the time-out's own
// read (its reversal went on record and out): the state write and the terminal's reply are kept
// for the passes, which end it as the ordinary road does - the same state, the same reply, one
// 0420.
TEST_P(OwedWork, ATimeOutWhoseRecordCannotBeReadIsEndedByThePassesAsOnTheOrdinaryRoad)
{
    ReadPlaces places;
    // The ordinary road: the time-out's read places counted.
    RealSale ordinary;
    ASSERT_TRUE(MakeSale(Entry::kSwiped, Outcome::kUnanswered, &ordinary));
    g_clock += 10 * 60;
    const auto met = places.Count(TimeOutStep);
    ASSERT_EQ(g_sent.size(), 1u);
    const std::vector<uint8_t> ordinaryReply = g_sent.back();
    const uint8_t ordinaryState = Record(ordinary.nsu, ordinary.mmdd).state;
    ASSERT_NE(int(ordinaryState), int(kLogStateSent));
    ASSERT_EQ(ReversalsSentOf(ordinary.nsu), 1u);
    AnswerReversals();
    const faultplaces::Place* aimed = nullptr;
    for (const auto& [place, name] : met)
        if (name.find("in cancela_transacao ") != std::string::npos) aimed = &place;
    ASSERT_NE(aimed, nullptr) << "the time-out's own read";

    RealSale sale;
    ASSERT_TRUE(MakeSale(Entry::kSwiped, Outcome::kUnanswered, &sale));
    g_clock += 10 * 60;
    EXPECT_GT(places.Fail(*aimed, TimeOutStep), 0);
    EXPECT_EQ(ReversalsSentOf(sale.nsu), 1u);
    AnswerReversals();

    Passes(8 * 3600, 5);
    EXPECT_EQ(int(Record(sale.nsu, sale.mmdd).state), int(ordinaryState));
    ASSERT_EQ(g_sent.size(), 1u) << "the terminal answered once";
    EXPECT_EQ(g_sent.back()[2], ordinaryReply[2]);
    EXPECT_EQ(ItemText(g_sent.back(), 'D'), ItemText(ordinaryReply, 'D'));
    EXPECT_EQ(ReversalsSentOf(sale.nsu), 1u);
    EXPECT_EQ(ReversalRecordsOf(sale.nsu, sale.mmdd), 1);
}

// A sale the host never answered times out while its record's rewrite fails (its reversal went on
// record and out): the terminal is answered at once as on the ordinary road, and the passes write
// the state the time-out could not - the same state, no second reply, one 0420.
TEST_P(OwedWork, ATimeOutWhoseRewriteFailsIsAnsweredAndWrittenByThePasses)
{
    ReadPlaces places;
    RealSale ordinary;
    ASSERT_TRUE(MakeSale(Entry::kSwiped, Outcome::kUnanswered, &ordinary));
    g_clock += 10 * 60;
    const auto met = places.Count(TimeOutStep);
    ASSERT_EQ(g_sent.size(), 1u);
    const std::vector<uint8_t> ordinaryReply = g_sent.back();
    const uint8_t ordinaryState = Record(ordinary.nsu, ordinary.mmdd).state;
    ASSERT_EQ(int(ordinaryState), int(kLogStateFailed));
    AnswerReversals();
    const faultplaces::Place* aimed = PlaceIn(met, "FinishTimeout", faultplaces::Op::kRewrite);
    ASSERT_NE(aimed, nullptr) << "the time-out's rewrite";

    RealSale sale;
    ASSERT_TRUE(MakeSale(Entry::kSwiped, Outcome::kUnanswered, &sale));
    g_clock += 10 * 60;
    g_sent.clear();
    EXPECT_GT(places.Fail(*aimed, TimeOutStep), 0);
    ASSERT_EQ(int(Record(sale.nsu, sale.mmdd).state), int(kLogStateSent)) << "the rewrite failed";
    ASSERT_EQ(g_sent.size(), 1u) << "the terminal answered at its time-out";
    EXPECT_EQ(g_sent.back()[2], ordinaryReply[2]);
    EXPECT_EQ(ItemText(g_sent.back(), 'D'), ItemText(ordinaryReply, 'D'));
    EXPECT_EQ(ReversalsSentOf(sale.nsu), 1u);
    AnswerReversals();

    Passes(8 * 3600, 5);
    EXPECT_EQ(int(Record(sale.nsu, sale.mmdd).state), int(ordinaryState));
    EXPECT_EQ(g_sent.size(), 1u) << "no second reply";
    EXPECT_EQ(ReversalsSentOf(sale.nsu), 1u);
    EXPECT_EQ(ReversalRecordsOf(sale.nsu, sale.mmdd), 1);
}

// A transaction reversed by its terminal - a 129 or 135 of an approved sale, an undo of a sale or
// of an approved cancellation - whose reversal went on record while the step's own write failed:
// the record's rewrite, or the undo record's insert (the terminal told "Servico indisp."). With no
// restart, the passes settle it as a restart does: undone (6) with its one reversal, and a
// cancellation's sale given back, cancellable again.
TEST_P(OwedWork, AReversalOnRecordWhoseOwnWriteFailedIsSettledByThePasses)
{
    const struct Case {
        const char* what;
        bool cancellation;
        int message;  // 129, 135, or 2 (an undo)
        const char* function;
        faultplaces::Op op;
    } cases[] = {
        {"129 of a sale, its rewrite", false, 129, "Rewrite", faultplaces::Op::kRewrite},
        {"135 of a sale, its rewrite", false, 135, "Rewrite", faultplaces::Op::kRewrite},
        {"undo of a sale, its rewrite", false, 2, "UndoFoundTransaction", faultplaces::Op::kRewrite},
        {"undo of a cancellation, its rewrite", true, 2, "UndoFoundTransaction", faultplaces::Op::kRewrite},
        {"undo of a cancellation, its undo record", true, 2, "InsereLogDesfazimentoEletronico",
         faultplaces::Op::kInsert},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct Target {
            RealSale sale;
            std::string nsu, document;
        };
        const char* terminal = c.cancellation ? "TERM0002" : "TERM0001";
        const auto make = [&](Target* t) {
            if (c.cancellation) {
                ASSERT_NO_FATAL_FAILURE(CancelledSale(&t->sale, &t->nsu, &t->document));
            } else {
                ASSERT_TRUE(MakeSale(Entry::kSwiped, Outcome::kApproved, &t->sale));
                t->nsu = t->sale.nsu;
            }
            g_frames.clear();
            g_sent.clear();
        };
        const auto step = [&](const Target& t) {
            std::vector<uint8_t> undo = Request(2, c.cancellation ? 54 : 48, {}, terminal);
            undo[15] = 2;  // the NID + 1
            const std::vector<uint8_t> m =
                c.message == 2 ? undo : Confirmation(uint8_t(c.message), t.sale.mmdd, t.nsu, terminal);
            SendStep(m);
        };
        ReadPlaces places;
        Target ordinary;
        ASSERT_NO_FATAL_FAILURE(make(&ordinary));
        const auto met = places.Count([&] { step(ordinary); });
        const faultplaces::Place* aimed = PlaceIn(met, c.function, c.op);
        ASSERT_NE(aimed, nullptr) << "the step's own write";
        AnswerReversals();

        Target t;
        ASSERT_NO_FATAL_FAILURE(make(&t));
        const uint8_t open = Record(t.nsu, t.sale.mmdd).state;
        EXPECT_GT(places.Fail(*aimed, [&] { step(t); }), 0);
        ASSERT_EQ(int(Record(t.nsu, t.sale.mmdd).state), int(open)) << "the write failed";
        ASSERT_EQ(ReversalRecordsOf(t.nsu, t.sale.mmdd), 1) << "its reversal on record";
        ASSERT_EQ(ReversalsSentOf(t.nsu), 1u);
        AnswerReversals();

        Passes(3600, 5);
        EXPECT_EQ(int(Record(t.nsu, t.sale.mmdd).state), int(kLogStateUndone));
        EXPECT_EQ(ReversalRecordsOf(t.nsu, t.sale.mmdd), 1);
        EXPECT_EQ(ReversalsSentOf(t.nsu), 1u);
        if (c.cancellation) {
            EXPECT_EQ(int(Record(t.sale.nsu, t.sale.mmdd).state), int(kLogStateFinished)) << "the sale given back";
            g_frames.clear();
            g_sent.clear();
            Send(Request(1, 54, {kTrack, "12345", t.document, ""}, "TERM0003"));
            EXPECT_NE(Frame("0400"), nullptr) << (g_sent.empty() ? std::string("no reply") : ItemText(g_sent.back(), 'D'));
        }
        Stop();
    }
}

// An approved cancellation not confirmed (129) or undone by its terminal, while the log cannot
// read, or then rewrite, the sale it gives back: the give-back is kept, the passes do it, and the
// sale ends as the same step leaves it without the fault, cancellable again.
TEST_P(OwedWork, AGiveBackTheLogCouldNotTakeIsDoneByThePasses)
{
    const struct Case {
        const char* what;
        bool undo;
        faultplaces::Op op;
    } cases[] = {
        {"129, read", false, faultplaces::Op::kRead},
        {"129, rewrite", false, faultplaces::Op::kRewrite},
        {"undo, read", true, faultplaces::Op::kRead},
        {"undo, rewrite", true, faultplaces::Op::kRewrite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto step = [&](const std::string& cancelNsu, const std::string& mmdd) {
            std::vector<uint8_t> undo = Request(2, 54, {}, "TERM0002");
            undo[15] = 2;  // the cancellation's NID + 1
            return c.undo ? undo : Confirmation(129, mmdd, cancelNsu, "TERM0002");
        };
        ReadPlaces places;
        RealSale ordinary;
        std::string ordinaryCancel, document;
        ASSERT_NO_FATAL_FAILURE(CancelledSale(&ordinary, &ordinaryCancel, &document));
        const auto met = places.Count([&] { SendStep(step(ordinaryCancel, ordinary.mmdd)); });
        const uint8_t ordinaryState = Record(ordinary.nsu, ordinary.mmdd).state;
        ASSERT_EQ(int(ordinaryState), int(kLogStateFinished));
        const faultplaces::Place* aimed = PlaceIn(met, "RestoreCancelledTransaction", c.op);
        ASSERT_NE(aimed, nullptr) << "the give-back's place";

        RealSale sale;
        std::string cancelNsu;
        ASSERT_NO_FATAL_FAILURE(CancelledSale(&sale, &cancelNsu, &document));
        EXPECT_GT(places.Fail(*aimed, [&] { SendStep(step(cancelNsu, sale.mmdd)); }), 0);
        EXPECT_EQ(Record(sale.nsu, sale.mmdd).state, kLogStateCancelled);

        Passes(3600, 5);
        EXPECT_EQ(int(Record(sale.nsu, sale.mmdd).state), int(ordinaryState));
        g_frames.clear();
        g_sent.clear();
        Send(Request(1, 54, {kTrack, "12345", document, ""}, "TERM0003"));
        EXPECT_NE(Frame("0400"), nullptr) << (g_sent.empty() ? std::string("no reply") : ItemText(g_sent.back(), 'D'));
        {
            ModuleMutexHold hold;
            Timeouts().count = 0;
            InitTerminalTables();
        }
        InitReversalRetryTable();
    }
}

// A sale the host never answered at a stop; the restart's recovery meets a read of the log that
// fails, at each place of the start-up where it reads (the newest-day search included). With no
// further restart, the passes finish the walk once the log reads: the sale is cancelled (6) and
// reversed once, within the first passes.
TEST_P(OwedWork, AStartUpReadThatFailsIsWalkedAgainByThePasses)
{
    ReadPlaces places;
    RealSale counted;
    ASSERT_TRUE(MakeSale(Entry::kSwiped, Outcome::kUnanswered, &counted));
    Stop();
    const auto met = places.Count(RestartStep);
    PassesUntilReversed(counted.nsu);
    ASSERT_EQ(ReversalsSentOf(counted.nsu), 1u);
    ASSERT_EQ(int(Record(counted.nsu, counted.mmdd).state), int(kLogStateUndone));
    AnswerReversals();
    bool recoveryReads = false;
    for (const auto& [place, name] : met) {
        if (place.op != faultplaces::Op::kRead) continue;
        SCOPED_TRACE(name);
        recoveryReads = recoveryReads || name.find("log_recovery.cpp") != std::string::npos;
        RealSale sale;
        ASSERT_TRUE(MakeSale(Entry::kSwiped, Outcome::kUnanswered, &sale));
        Stop();
        EXPECT_GT(places.Fail(place, RestartStep), 0);
        PassesUntilReversed(sale.nsu);
        EXPECT_EQ(ReversalsSentOf(sale.nsu), 1u);
        AnswerReversals();
        Passes(8 * 3600);
        EXPECT_EQ(int(Record(sale.nsu, sale.mmdd).state), int(kLogStateUndone));
        EXPECT_EQ(ReversalsSentOf(sale.nsu), 1u);
        EXPECT_EQ(ReversalRecordsOf(sale.nsu, sale.mmdd), 1);
    }
    EXPECT_TRUE(recoveryReads);
}

// A sale the host never answered at a stop of four days; at the start the newest-day search cannot
// read the day file of the sale. The passes resume the search from that day: the sale is cancelled
// and reversed once, and stays so through new days and restarts.
TEST_P(OwedWork, ANewestDaySearchThatFailsAfterAStopOfDaysIsResumedByThePasses)
{
    ReadPlaces places;
    Stop();
    const auto met = places.Count(RestartStep);
    const faultplaces::Place* search = PlaceIn(met, "HoldsModuleRecords", faultplaces::Op::kRead);
    ASSERT_NE(search, nullptr) << "the newest-day search";

    RealSale sale;
    ASSERT_TRUE(MakeSale(Entry::kSwiped, Outcome::kUnanswered, &sale));
    Stop();
    g_clock += 4 * 24 * 3600;
    RefreshCurrentDate();
    EXPECT_GT(places.Fail(*search, RestartStep), 0);
    EXPECT_EQ(int(Record(sale.nsu, sale.mmdd).state), int(kLogStateSent));
    // The run goes on and writes on its own days.
    RealSale later;
    ASSERT_TRUE(MakeSale(Entry::kSwiped, Outcome::kApproved, &later));
    Send(Confirmation(128, later.mmdd, later.nsu));
    PassesUntilReversed(sale.nsu);
    EXPECT_EQ(ReversalsSentOf(sale.nsu), 1u);
    AnswerReversals();
    EXPECT_EQ(int(Record(sale.nsu, sale.mmdd).state), int(kLogStateUndone));
    for (int day = 0; day < 2; ++day) {
        Passes(24 * 3600);
        Stop();
        RestartStep();
        Passes(3600);
    }
    EXPECT_EQ(int(Record(sale.nsu, sale.mmdd).state), int(kLogStateUndone));
    EXPECT_EQ(ReversalRecordsOf(sale.nsu, sale.mmdd), 1);
    EXPECT_EQ(ReversalsSentOf(sale.nsu), 1u);
}

// The host's answer to a sale or a cancellation whose record's rewrite fails (a full disk). An
// approval is not told to the terminal ("Servico indisp.") and the passes reverse it - the record
// cancelled (6), one 0420 - as a start-up reverses a request never answered; a cancellation's sale
// is never marked, and takes a new cancellation. A refusal is told as on the ordinary road and the
// passes write it (4, the host's code), never reversed.
TEST_P(OwedWork, AHostAnswerTheLogCouldNotTakeIsSettledByThePasses)
{
    const struct Case {
        const char* what;
        bool cancellation;
        bool approve;
    } cases[] = {
        {"sale approved", false, true},
        {"sale refused", false, false},
        {"cancellation approved", true, true},
        {"cancellation refused", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const char* rule = c.cancellation ? (c.approve ? "0400 approve" : "0400 decline 51")
                                          : (c.approve ? "0200 approve" : "0200 decline 51");
        const char* terminal = c.cancellation ? "TERM0002" : "TERM0001";
        RealSale sale;
        std::string document;
        // The exchange answered: the request sent, its frame and NSU.
        const auto ask = [&](std::string* nsu) -> SentFrame {
            g_frames.clear();
            g_sent.clear();
            if (c.cancellation) Send(Request(1, 54, {kTrack, "12345", document, ""}, terminal));
            else Send(SaleRequest(Entry::kSwiped, "12345"));
            const SentFrame* f = Frame(c.cancellation ? "0400" : "0200");
            EXPECT_NE(f, nullptr);
            if (!f) return {};
            *nsu = f->routing.substr(2);
            return *f;
        };
        if (c.cancellation) {
            ASSERT_TRUE(MakeSale(Entry::kSwiped, Outcome::kApproved, &sale));
            Send(Confirmation(128, sale.mmdd, sale.nsu));
            document = sale.answer.fields.at(127);
        }
        // The ordinary road's reply and record.
        std::string ordinaryNsu;
        const SentFrame ordinaryFrame = ask(&ordinaryNsu);
        uint32_t reference = 700;
        Answer(ordinaryFrame, rule, &reference);
        ASSERT_EQ(g_sent.size(), 1u);
        const std::vector<uint8_t> ordinaryReply = g_sent.back();
        const TransactionLogRecord ordinary = Record(ordinaryNsu, Today());
        if (c.cancellation && c.approve) {
            // Put back by its own 129, for the faulted run.
            Send(Confirmation(129, Today(), ordinaryNsu, terminal));
            AnswerReversals();
            ASSERT_EQ(Record(sale.nsu, sale.mmdd).state, kLogStateFinished);
        }

        std::string nsu;
        const SentFrame frame = ask(&nsu);
        {
            FailingReads full(true, false);  // only the rewrites fail
            Answer(frame, rule, &reference);
        }
        ASSERT_EQ(g_sent.size(), 1u) << "the terminal answered";
        EXPECT_EQ(int(Record(nsu, Today()).state), int(kLogStateSent));
        if (c.approve) {
            EXPECT_EQ(int(g_sent.back()[2]), 131);
            EXPECT_EQ(ItemText(g_sent.back(), 'D'), "Servico indisp.");
        } else {
            EXPECT_EQ(g_sent.back()[2], ordinaryReply[2]);
            EXPECT_EQ(ItemText(g_sent.back(), 'D'), ItemText(ordinaryReply, 'D'));
        }
        if (c.cancellation) {
            EXPECT_EQ(Record(sale.nsu, sale.mmdd).state, kLogStateFinished) << "the sale unmarked";
        }
        EXPECT_EQ(Frame("0420"), nullptr) << "nothing reversed at the answer";

        // The 0420s that reverse the exchange (field 90 names it).
        const auto reversalsSent = [&] {
            size_t n = 0;
            for (const SentFrame& f : g_frames)
                if (f.message.size() > 7 && f.message.compare(3, 4, "0420") == 0 &&
                    Parsed(f).fields.at(90).substr(4, 6) == nsu)
                    ++n;
            return n;
        };
        g_sent.clear();
        for (int i = 0; i < 120 && reversalsSent() == 0; ++i) Passes(5, 5);
        const TransactionLogRecord r = Record(nsu, Today());
        if (c.approve) {
            EXPECT_EQ(int(r.state), int(kLogStateUndone));
            EXPECT_EQ(std::string(r.responseCode, 2), "00");
            EXPECT_EQ(ReversalRecordsOf(nsu, Today()), 1);
            EXPECT_EQ(reversalsSent(), 1u) << "the approval reversed by the passes";
            AnswerReversals();
        } else {
            EXPECT_EQ(int(r.state), int(ordinary.state));
            EXPECT_EQ(std::string(r.responseCode, 2), std::string(ordinary.responseCode, 2));
        }
        const size_t reversals = c.approve ? 1u : 0u;
        Passes(8 * 3600);
        EXPECT_EQ(reversalsSent(), reversals);
        EXPECT_EQ(ReversalRecordsOf(nsu, Today()), int(reversals));
        EXPECT_TRUE(g_sent.empty()) << "the terminal answered once";
        if (c.cancellation) {
            EXPECT_EQ(Record(sale.nsu, sale.mmdd).state, kLogStateFinished);
            if (c.approve) {
                g_frames.clear();
                Send(Request(1, 54, {kTrack, "12345", document, ""}, "TERM0003"));
                EXPECT_NE(Frame("0400"), nullptr) << "a new cancellation taken";
            }
        }
        {
            ModuleMutexHold hold;
            Timeouts().count = 0;
            InitTerminalTables();
        }
        InitReversalRetryTable();
    }
}

// The host's refusal of a sale whose record cannot be read when it comes: a refused answer is
// never reversed, so the exchange leaves the time-out table; the terminal hears "Servico
// indisp.", and the passes finish the record refused with the host's code, with no 0420 ever.
TEST_P(OwedWork, ARefusalWhoseRecordCannotBeReadIsFinishedByThePassesNeverReversed)
{
    g_frames.clear();
    Send(SaleRequest(Entry::kSwiped, "12345"));
    const SentFrame* f = Frame("0200");
    ASSERT_NE(f, nullptr);
    const SentFrame frame = *f;
    const std::string nsu = frame.routing.substr(2);
    g_frames.clear();
    g_sent.clear();
    {
        FailingReads failing;
        Answer(frame, "0200 decline 51");
    }
    EXPECT_EQ(g_sent.size(), 1u);
    if (!g_sent.empty()) {
        EXPECT_EQ(int(g_sent.back()[2]), 131);
        EXPECT_EQ(ItemText(g_sent.back(), 'D'), "Servico indisp.");
    }
    g_sent.clear();
    Passes(8 * 3600, 5 * 60);
    const TransactionLogRecord r = Record(nsu, Today());
    EXPECT_EQ(int(r.state), int(kLogStateFinished));
    EXPECT_EQ(std::string(r.responseCode, 2), "51");
    EXPECT_EQ(ReversalsSentOf(nsu), 0u);
    EXPECT_EQ(ReversalRecordsOf(nsu, Today()), 0);
    EXPECT_TRUE(g_sent.empty()) << "the terminal answered once";
}

}  // namespace
