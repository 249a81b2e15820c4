// The terminal's undo with the real programs and the simulators, in each layout's program: a
// pre-authorisation's word given while another terminal's cancellation (by its authorisation code)
// marks it, that cancellation then ending reversed; the host and the module's probe answers agree
// for both.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "crash_point.h"
#include "framework_test_support.h"
#include "installed_tree_fixture.h"
#include "kill_points.h"
#include "nv_time.h"
#include "program_process.h"
#include "table_load_fixture.h"
#include "transaction_log_record.h"

#if defined(CORVANET_L0503_PROGRAM) && defined(CORVANET_L0502_PROGRAM) && defined(TARVO_CORE_SIM_PATH) && \
    defined(TARVO_HOST_SIM_PATH) && defined(TARVO_INSTALL_PATH)

namespace {

using treetest::Lines;

const char kTrack[] = "4111111111111111=30121010000000000000";

// The pre-authorisation's word under the mark, and how the cancellation that marks it ends.
enum class Word { kUndo, kNotConfirmed };
enum class End { kNotConfirmed, kUndone };
struct MarkRow {
    const char* name;
    Word word;
    End end;
};

// The layout-L0502 module answers the host's probe only when it carries the transaction's host
// reference (bit 127), which the simulator's probe after a reversal's answer does not: the probe
// answers are looked at in layout L0503.
bool AnswersProbesAfterReversals(const treetest::ModuleLayout& layout)
{
    return layout.log == &kL0503LogTraits;
}

// The host's 0420s naming the original (its MTI and NSU) in bit 90.
int ReversalsOf(const std::string& host, const std::string& mti, const std::string& nsu)
{
    int n = 0;
    for (const std::string& r : treetest::Frames(host, "0420")) n += treetest::FrameField(r, 90).substr(0, 10) == mti + nsu ? 1 : 0;
    return n;
}

class PreAuthorisationUnderAnotherTerminalsCancellation
    : public treetest::LayoutTreeTest {
protected:
    // The probe answers the host simulator printed about the NSU.
    std::vector<std::string> ProbeAnswers(const std::string& host, const std::string& nsu) const
    {
        std::vector<std::string> out;
        for (const std::string& a : Lines(host, "probe answer mti=0610 "))
            if (a.find(" nsu=" + nsu + " ") != std::string::npos) out.push_back(a);
        return out;
    }
    void Play(const MarkRow& row)
    {
        SCOPED_TRACE(row.name);
        std::string out, host;
        treetest::ProgramRun run;
        run.program = GetParam().program;
        run.sale = false;
        // After each reversal's answer the host asks the module about the transaction it reversed.
        run.hostRules = {"0100 approve set=38:654321", "0420 approve probe=100"};
        // TERM0001's pre-authorisation (NID 10), approved: finished at its answer.
        run.steps = {"--nid", "10", "--code", "18", "--field", "0", "--field", kTrack, "--field", "", "--field",
                     "15000", "--field", "", "--field", "", "--send"};
        const auto preAuth = [this] { return FirstNsu("0100"); };
        // TERM0002 cancels it by its authorisation code, approved: the pre-authorisation marked.
        run.then.push_back({{" mti=0100 fields="},
                            [this, preAuth] { return StateToday(preAuth()) == kLogStateFinished; },
                            {"--terminal-id", "TERM0002", "--nid", "30", "--code", "18", "--field", "2", "--field",
                             kTrack, "--field", "", "--field", "15000", "--field", "", "--field", Today("%d%m"),
                             "--field", "654321", "--field", "", "--send"}});
        // TERM0001's word about its pre-authorisation, while the mark holds it.
        treetest::ProgramRun::CoreSession word;
        word.awaitHost = {" mti=0400 fields="};
        word.ready = [this, preAuth] { return StateToday(preAuth()) == kLogStateCancelled; };
        if (row.word == Word::kUndo)
            word.steps = {"--nid", "11", "--type", "2", "--code", "18", "--send"};
        else
            word.stepsNow = [this, preAuth] {
                return std::vector<std::string>{"--code", "18", "--last-z", Today("%m%d") + preAuth(), "--not-confirm"};
            };
        run.then.push_back(word);
        // TERM0002's cancellation ends reversed.
        treetest::ProgramRun::CoreSession end;
        if (row.end == End::kUndone)
            end.steps = {"--terminal-id", "TERM0002", "--nid", "31", "--type", "2", "--code", "18", "--send"};
        else
            end.stepsNow = [this] {
                return std::vector<std::string>{"--terminal-id", "TERM0002", "--code", "18", "--last-z",
                                                Today("%m%d") + FirstNsu("0400"), "--not-confirm"};
            };
        run.then.push_back(end);
        // Both reversals answered (and both transactions probed).
        run.done = [this, preAuth] {
            const std::string h = host_.Out();
            if (Lines(h, "sent mti=0430").size() < 2) return false;
            return !AnswersProbesAfterReversals(GetParam()) ||
                   (!ProbeAnswers(h, preAuth()).empty() && !ProbeAnswers(h, FirstNsu("0400")).empty());
        };
        ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &out, &host));

        const auto preAuths = treetest::Frames(host, "0100");
        const auto cancellations = treetest::Frames(host, "0400");
        ASSERT_EQ(preAuths.size(), 1u) << host;
        ASSERT_EQ(cancellations.size(), 1u) << out << host;
        const std::string preAuthNsu = treetest::FrameNsu(preAuths[0]);
        const std::string cancellationNsu = treetest::FrameNsu(cancellations[0]);
        // One reversal of each at the host.
        EXPECT_EQ(ReversalsOf(host, "0100", preAuthNsu), 1) << host;
        EXPECT_EQ(ReversalsOf(host, "0400", cancellationNsu), 1) << host;
        EXPECT_EQ(treetest::Frames(host, "0420").size(), 2u) << host;
        // The module says of each what the host holds: it does not stand.
        for (const std::string& nsu : {preAuthNsu, cancellationNsu}) {
            if (!AnswersProbesAfterReversals(GetParam())) break;
            const std::vector<std::string> answers = ProbeAnswers(host, nsu);
            ASSERT_FALSE(answers.empty()) << nsu << "\n" << host;
            for (const std::string& a : answers) EXPECT_NE(a.find(" code=86 "), std::string::npos) << a;
        }
        const int preAuthState = StateToday(preAuthNsu);
        EXPECT_TRUE(preAuthState == kLogStateUndone || preAuthState == kLogStateCreditUndone) << preAuthState;
        // TERM0001's undo was answered "done" (bare, result 0).
        if (row.word == Word::kUndo) {
            const std::vector<std::string> undo = Lines(out, "nid=11 ");
            ASSERT_FALSE(undo.empty()) << out;
            EXPECT_NE(undo.back().find("result=0 "), std::string::npos) << undo.back();
            EXPECT_NE(undo.back().find("variable-length=0"), std::string::npos) << undo.back();
        }
    }
};

TEST_P(PreAuthorisationUnderAnotherTerminalsCancellation, ItsUndoIsDoneOnceTheCancellationIsNotConfirmed)
{
    Play({"undo, cancellation not confirmed", Word::kUndo, End::kNotConfirmed});
}

TEST_P(PreAuthorisationUnderAnotherTerminalsCancellation, ItsNonConfirmationIsDoneOnceTheCancellationIsUndone)
{
    Play({"non-confirmation, cancellation undone", Word::kNotConfirmed, End::kUndone});
}

INSTANTIATE_TEST_SUITE_P(Layouts, PreAuthorisationUnderAnotherTerminalsCancellation,
                         ::testing::ValuesIn(treetest::BothLayouts()), treetest::LayoutName);


// ----- an undo after requests refused without a record ------------------------------------------

// TERM0001 sells (NID 1), confirms, cancels the sale by its reference (58, NID 2), approved, and
// confirms the refund; then sends requests the module refuses without a record or a send (a card
// of no table), the last under NID 2 again (its NIDs came round, or it re-used one); then undoes
// that last request (NID 3). Its undo acts on that request, which reached nothing: "Trn nao
// existe", nothing reversed; the refund and its sale's mark stand.
class UndoAfterRefusedRequests : public treetest::LayoutTreeTest {};

TEST_P(UndoAfterRefusedRequests, TheUndoOfARefusedRequestUndoesNothingOlderOfTheSameNid)
{
    std::string out, host;
    treetest::ProgramRun run;
    run.program = GetParam().program;
    run.steps = {"--nid", "1", "--credit", "--confirm", "--nid", "2", "--cancel", "--confirm"};
    run.then.push_back({{" mti=0400 fields="},
                        nullptr,
                        {"--card", "9999999999999999", "--expiry", "1230", "--amount", "000000001000", "--nid", "3",
                         "--credit", "--nid", "2", "--credit"}});
    run.then.push_back({{}, nullptr, {"--nid", "2", "--code", "48", "--undo"}});
    ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &out, &host));

    const auto sales = treetest::Frames(host, "0200");
    const auto cancellations = treetest::Frames(host, "0400");
    ASSERT_EQ(sales.size(), 1u) << "the refused requests never reach the host\n" << host;
    ASSERT_EQ(cancellations.size(), 1u) << host;
    const std::vector<std::string> replies = treetest::Replies(out);
    ASSERT_GE(replies.size(), 3u) << out;
    const size_t last = replies.size() - 1;
    for (size_t i = last - 2; i < last; ++i) EXPECT_NE(replies[i].find(" result=255 "), std::string::npos) << replies[i];
    // The undo's answer, and nothing reversed.
    EXPECT_NE(replies[last].find(" result=255 "), std::string::npos) << replies[last];
    EXPECT_NE(replies[last].find(" nid=3 "), std::string::npos) << replies[last];
    EXPECT_EQ(treetest::ItemData(replies[last], 'D'), "Trn nao existe") << replies[last];
    EXPECT_TRUE(treetest::Frames(host, "0420").empty()) << host;
    EXPECT_EQ(StateToday(treetest::FrameNsu(cancellations[0])), kLogStateFinished);
    EXPECT_EQ(StateToday(treetest::FrameNsu(sales[0])), kLogStateCancelled);
}

INSTANTIATE_TEST_SUITE_P(Layouts, UndoAfterRefusedRequests, ::testing::ValuesIn(treetest::BothLayouts()),
                         treetest::LayoutName);

// ----- the undo's reach across days -------------------------------------------------------------

// The module's clock (libfaketime preloaded into the programs, the monotonic clocks left alone)
// set from a file the test rewrites: whole days ahead of today, moved on while the module runs.
const char kFakeTimeLibrary[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// What the terminal leaves awaiting its word when it goes silent.
enum class Last { kSale, kCancellationByNsu, kPreAuthorisation };

class UndoAcrossDays : public treetest::LayoutTreeTest {
protected:
    void SetUp() override
    {
        LayoutTreeTest::SetUp();
        if (HasFatalFailure()) return;
        if (access(kFakeTimeLibrary, R_OK) != 0) GTEST_SKIP() << "libfaketime is not installed";
        clockFile_ = base_ + "/relogio.rc";
        SetClock(0);
    }
    void SetClock(int days)
    {
        days_ = days;
        testinst::WriteFile(clockFile_, "+" + std::to_string(days) + "d\n");
    }
    std::vector<std::string> ClockEnv() const
    {
        std::vector<std::string> env = env_;
        env.push_back(std::string("LD_PRELOAD=") + kFakeTimeLibrary);
        env.push_back("FAKETIME_TIMESTAMP_FILE=" + clockFile_);
        env.push_back("FAKETIME_NO_CACHE=1");
        env.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
        bool asan = false;
        for (std::string& v : env)
            if (v.rfind("ASAN_OPTIONS=", 0) == 0) {
                v += ":verify_asan_link_order=0";
                asan = true;
            }
        if (!asan) env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        return env;
    }
    // MMDD of the local day so many days after today.
    static std::string Day(int days)
    {
        const time_t t = time(nullptr) + time_t(days) * 24 * 3600;
        struct tm day;
        localtime_r(&t, &day);
        char mmdd[16];
        std::snprintf(mmdd, sizeof mmdd, "%02d%02d", (day.tm_mon + 1) % 100, day.tm_mday % 100);
        return mmdd;
    }
    // heldTick: the main loop's periodic pass held back for the run (it does not come round while
    // the test runs), as in the first second after a midnight before the pass has seen the day.
    // crashPoint: the run dies there.
    void StartModule(bool heldTick = false, const char* crashPoint = nullptr)
    {
        std::vector<std::string> env = ClockEnv();
        if (heldTick) env.push_back("NV_MAIN_LOOP_TICK_MS=600000");
        if (crashPoint) env.push_back(std::string(kCrashPointVariable) + "=" + crashPoint);
        ASSERT_TRUE(module_.Start(GetParam().program, {}, env, base_));
        firstSession_ = true;
    }
    void StopModule()
    {
        int code = -1;
        module_.Signal(SIGTERM);
        ASSERT_TRUE(module_.Wait(30, &code));
        EXPECT_EQ(code, 0) << module_.Err();
    }
    // One core session of the terminal (the first after a start waits for the module's 4096).
    void Session(const char* terminal, std::vector<std::string> steps, bool sale = false)
    {
        std::vector<std::string> args = CoreArgs(sale);
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--terminal-id") args[i + 1] = terminal;
        if (!firstSession_) args.push_back("--no-wait-open");
        firstSession_ = false;
        args.insert(args.end(), steps.begin(), steps.end());
        e2e::ChildProcess core;
        ASSERT_TRUE(core.Start(TARVO_CORE_SIM_PATH, args, ClockEnv(), base_));
        int code = -1;
        ASSERT_TRUE(core.Wait(120, &code)) << core.Out();
        ASSERT_EQ(code, 0) << core.Out() << core.Err() << module_.Err();
        coreOut_ += core.Out();
    }
    // Another terminal's sale, confirmed, dated the module's day.
    void OtherTerminalSells(int nid)
    {
        const size_t before = treetest::Frames(host_.Out(), "0202").size();
        ASSERT_NO_FATAL_FAILURE(Session("TERM0002", {"--nid", std::to_string(nid), "--credit", "--confirm"}, true));
        ASSERT_TRUE(nvtest::WaitUntil([&] { return treetest::Frames(host_.Out(), "0202").size() > before; }, 60000, 20))
            << host_.Out();
        const auto sales = treetest::Frames(host_.Out(), "0200");
        ASSERT_FALSE(sales.empty());
        EXPECT_EQ(RecordState(*GetParam().log, treetest::FrameNsu(sales.back()), Day(days_)), kLogStateFinished)
            << "the sale is dated the module's day " << Day(days_);
    }
    // TERM0001's transaction left awaiting its word (reply lost: the terminal went silent): its
    // request's MTI and NSU (the sale of a cancellation by NSU confirmed before it), the code and
    // NID of its undo.
    struct Silent {
        std::string mti, nsu, code, undoNid;
    };
    Silent LeaveAwaiting(Last last)
    {
        Silent s;
        switch (last) {
        case Last::kSale:
            Session("TERM0001", {"--nid", "10", "--credit"}, true);
            s = {"0200", FirstNsu("0200"), "48", "11"};
            break;
        case Last::kPreAuthorisation:
            Session("TERM0001", {"--nid", "10", "--preauth"}, true);
            s = {"0100", FirstNsu("0100"), "18", "11"};
            break;
        case Last::kCancellationByNsu: {
            Session("TERM0001", {"--nid", "10", "--credit", "--confirm"}, true);
            const std::string sale = FirstNsu("0200");
            EXPECT_TRUE(nvtest::WaitUntil([&] { return StateToday(sale) == kLogStateFinished; }, 60000, 20));
            Session("TERM0001", {"--nid", "11", "--code", "58", "--field", Day(0) + sale + "05", "--send"});
            s = {"0400", FirstNsu("0400"), "58", "12"};
            break;
        }
        }
        return s;
    }
    // TERM0001's undo on the running module: one 0420 for the transaction, answered, and the
    // module's answer to the host's probe about it: it does not stand. The undo answered "done".
    void ExpectUndone(const Silent& s)
    {
        ASSERT_NO_FATAL_FAILURE(
            Session("TERM0001", {"--nid", s.undoNid, "--type", "2", "--code", s.code, "--send"}));
        const std::vector<std::string> undo = Lines(coreOut_, "nid=" + s.undoNid + " ");
        ASSERT_FALSE(undo.empty()) << coreOut_;
        EXPECT_NE(undo.back().find("result=0 "), std::string::npos) << undo.back();
        EXPECT_NE(undo.back().find("variable-length=0"), std::string::npos) << undo.back();
        const auto settled = [&] {
            const std::string h = host_.Out();
            if (ReversalsOf(h, s.mti, s.nsu) == 0 || Lines(h, "sent mti=0430").size() < treetest::Frames(h, "0420").size()) return false;
            if (!AnswersProbesAfterReversals(GetParam())) return true;
            for (const std::string& a : Lines(h, "probe answer mti=0610 "))
                if (a.find(" nsu=" + s.nsu + " ") != std::string::npos) return true;
            return false;
        };
        EXPECT_TRUE(nvtest::WaitUntil(settled, 60000, 50)) << "no reversal of " << s.nsu << "\n" << host_.Out();
        StopModule();
        host_.Signal(SIGTERM);
        int code = -1;
        ASSERT_TRUE(host_.Wait(30, &code));
        const std::string host = host_.Out();
        EXPECT_EQ(ReversalsOf(host, s.mti, s.nsu), 1) << host;
        for (const std::string& a : Lines(host, "probe answer mti=0610 ")) {
            if (a.find(" nsu=" + s.nsu + " ") != std::string::npos) {
                EXPECT_NE(a.find(" code=86 "), std::string::npos) << a;
            }
        }
    }
    // The host simulator; newTables: its sign-on answers hand out the table file's tables; rules
    // answer before the standing ones.
    void StartHost(bool newTables = false, const std::vector<std::string>& rules = {})
    {
        std::vector<std::string> args = HostArgs(true, "600000");
        for (const std::string& r : rules) args.insert(args.end(), {"--rule", r});
        if (newTables) {
            testinst::WriteFile(base_ + "/host-tables.txt", loadtest::HostTableFile("V000000009"));
            args.insert(args.end(), {"--tables", base_ + "/host-tables.txt"});
        }
        args.insert(args.end(), {"--rule", "0100 approve set=38:654321", "--rule", "0420 approve probe=100"});
        ASSERT_TRUE(host_.Start(TARVO_HOST_SIM_PATH, args, env_, base_));
    }

    std::string clockFile_;
    int days_ = 0;
    bool firstSession_ = true;

    // The module runs across midnights (another terminal sells each day) while TERM0001's last
    // transaction awaits its word; then a stop and a start: TERM0001's undo still reaches it.
    void Midnights(Last last, int midnights)
    {
        ASSERT_NO_FATAL_FAILURE(StartModule());
        ASSERT_NO_FATAL_FAILURE(StartHost());
        const Silent silent = LeaveAwaiting(last);
        ASSERT_EQ(silent.nsu.size(), 6u) << host_.Out();
        ASSERT_NO_FATAL_FAILURE(OtherTerminalSells(20));
        for (int day = 1; day <= midnights; ++day) {
            SetClock(day);
            ASSERT_NO_FATAL_FAILURE(OtherTerminalSells(20 + day));
        }
        ASSERT_NO_FATAL_FAILURE(StopModule());
        ASSERT_NO_FATAL_FAILURE(StartModule());
        ASSERT_NO_FATAL_FAILURE(ExpectUndone(silent));
    }
};

using UndoAfterTheRunningModulesMidnights = UndoAcrossDays;

TEST_P(UndoAfterTheRunningModulesMidnights, ItsSaleTwoMidnights)
{
    Midnights(Last::kSale, 2);
}

TEST_P(UndoAfterTheRunningModulesMidnights, ItsCancellationByNsuThreeMidnights)
{
    Midnights(Last::kCancellationByNsu, 3);
}

TEST_P(UndoAfterTheRunningModulesMidnights, ItsPreAuthorisationTwoMidnights)
{
    Midnights(Last::kPreAuthorisation, 2);
}

// A stop of two days: TERM0001's pre-authorisation awaits its word; a first start, where another
// terminal sells; a stop and a second start: TERM0001's undo still reaches it.
TEST_P(UndoAcrossDays, APreAuthorisationsDayOutlivesAStopOfDaysAndTwoStarts)
{
    ASSERT_NO_FATAL_FAILURE(StartModule());
    ASSERT_NO_FATAL_FAILURE(StartHost());
    const Silent silent = LeaveAwaiting(Last::kPreAuthorisation);
    ASSERT_EQ(silent.nsu.size(), 6u) << host_.Out();
    ASSERT_NO_FATAL_FAILURE(StopModule());
    SetClock(2);
    ASSERT_NO_FATAL_FAILURE(StartModule());
    ASSERT_NO_FATAL_FAILURE(OtherTerminalSells(20));
    ASSERT_NO_FATAL_FAILURE(StopModule());
    ASSERT_NO_FATAL_FAILURE(StartModule());
    ASSERT_NO_FATAL_FAILURE(ExpectUndone(silent));
}

// ----- a stop or kill in a midnight's first second --------------------------------------------

// TERM0001's sale awaits its word on D0; another terminal sells on D+1 and at D+2, and the module
// is killed or stopped right after that sale, before its main loop's periodic pass has seen the
// new day (the pass held back). Started again on D+2, TERM0001's undo reverses its sale.
class UndoAfterAMidnightsFirstSecond : public UndoAcrossDays {
protected:
    void Play(bool kill)
    {
        if (!CrashPointsCompiledIn()) GTEST_SKIP() << "the main loop's pass cannot be held back in this build";
        ASSERT_NO_FATAL_FAILURE(StartModule(true));
        ASSERT_NO_FATAL_FAILURE(StartHost());
        const Silent silent = LeaveAwaiting(Last::kSale);
        ASSERT_EQ(silent.nsu.size(), 6u) << host_.Out();
        SetClock(1);
        ASSERT_NO_FATAL_FAILURE(OtherTerminalSells(20));
        SetClock(2);
        ASSERT_NO_FATAL_FAILURE(OtherTerminalSells(21));
        if (kill) {
            module_.Kill();
        } else {
            ASSERT_NO_FATAL_FAILURE(StopModule());
        }
        ASSERT_NO_FATAL_FAILURE(StartModule());
        ASSERT_NO_FATAL_FAILURE(ExpectUndone(silent));
    }
};

TEST_P(UndoAfterAMidnightsFirstSecond, AKill)
{
    Play(true);
}

// The same without holding anything back: another terminal's sale of D+1 goes unanswered; the
// clock moves to D+2 and the main loop's first pass of the day times it out, its reversal the new
// day's first record, and the module dies there (kill -9), before the same pass has looked at the
// day. Started again on D+2, TERM0001's undo reverses its sale of D0.
TEST_P(UndoAfterAMidnightsFirstSecond, AKillAtTheFirstPassOfTheDay)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points (NV_CRASH_POINTS)";
    ASSERT_NO_FATAL_FAILURE(StartModule(false, kKillTimeoutReversalRecorded));
    ASSERT_NO_FATAL_FAILURE(StartHost(false, {"0200 approve times=1", "0200 silent times=1"}));
    const Silent silent = LeaveAwaiting(Last::kSale);
    ASSERT_EQ(silent.nsu.size(), 6u) << host_.Out();
    SetClock(1);
    ASSERT_NO_FATAL_FAILURE(Session("TERM0002", {"--nid", "20", "--replies", "0", "--credit"}, true));
    ASSERT_TRUE(nvtest::WaitUntil([&] { return treetest::Frames(host_.Out(), "0200").size() == 2; }, 60000, 20))
        << host_.Out();
    const std::string unanswered = treetest::FrameNsu(treetest::Frames(host_.Out(), "0200").back());
    ASSERT_EQ(RecordState(*GetParam().log, unanswered, Day(1)), kLogStateSent);
    SetClock(2);
    int code = -1;
    ASSERT_TRUE(module_.Wait(60, &code)) << "the module did not time the sale out\n" << host_.Out();
    ASSERT_EQ(code, 128 + SIGKILL) << module_.Err();
    ASSERT_EQ(ReversalsOf(host_.Out(), "0200", unanswered), 1) << host_.Out();
    ASSERT_NO_FATAL_FAILURE(StartModule());
    ASSERT_NO_FATAL_FAILURE(ExpectUndone(silent));
}

TEST_P(UndoAfterAMidnightsFirstSecond, AStop)
{
    Play(false);
}

// TERM0001's sale confirmed (NID 9) in a first run; in a second its next sale (NID 10) kills the
// module at each step around the terminal table's write (its log record in, its request sent, its
// table entry written); started again, TERM0001's undo names the NID 10 sale: "done", and the one
// 0420 is that sale's.
TEST_P(UndoAcrossDays, AKillAroundTheTerminalTablesWriteLeavesTheUndoItsSale)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points (NV_CRASH_POINTS)";
    for (const char* point : {kKillSaleRecordInserted, kKillSaleRequestSent, kKillTerminalTrnRecorded}) {
        SCOPED_TRACE(point);
        coreOut_.clear();
        ASSERT_NO_FATAL_FAILURE(StartModule());
        ASSERT_NO_FATAL_FAILURE(StartHost());
        ASSERT_NO_FATAL_FAILURE(Session("TERM0001", {"--nid", "9", "--credit", "--confirm"}, true));
        const std::string confirmed = treetest::FrameNsu(treetest::Frames(host_.Out(), "0200").back());
        ASSERT_TRUE(nvtest::WaitUntil([&] { return StateToday(confirmed) == kLogStateFinished; }, 60000, 10));
        ASSERT_NO_FATAL_FAILURE(StopModule());
        const size_t reversalsBefore = treetest::Frames(host_.Out(), "0420").size();

        std::vector<std::string> env = ClockEnv();
        env.push_back(std::string(kCrashPointVariable) + "=" + point);
        ASSERT_TRUE(module_.Start(GetParam().program, {}, env, base_));
        std::vector<std::string> args = CoreArgs(true);
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--terminal-id") args[i + 1] = "TERM0001";
        args.insert(args.end(), {"--nid", "10", "--credit", "--replies", "0", "--listen", "0"});
        e2e::ChildProcess core;
        ASSERT_TRUE(core.Start(TARVO_CORE_SIM_PATH, args, ClockEnv(), base_));
        int code = -1;
        ASSERT_TRUE(module_.Wait(90, &code)) << "the module did not reach the crash point\n" << core.Out();
        EXPECT_EQ(code, 128 + SIGKILL) << module_.Err();
        core.Signal(SIGTERM);
        ASSERT_TRUE(core.Wait(30, nullptr));

        ASSERT_NO_FATAL_FAILURE(StartModule());
        ASSERT_NO_FATAL_FAILURE(Session("TERM0001", {"--nid", "11", "--type", "2", "--code", "48", "--send"}));
        const std::vector<std::string> undo = Lines(coreOut_, "nid=11 ");
        ASSERT_FALSE(undo.empty()) << coreOut_;
        EXPECT_NE(undo.back().find("result=0 "), std::string::npos) << undo.back();
        EXPECT_TRUE(nvtest::WaitUntil(
            [&] { return treetest::Frames(host_.Out(), "0420").size() > reversalsBefore; }, 60000, 20))
            << host_.Out();
        // Its answer on record before the stop: a 0420 still unanswered is the next run's to send
        // again, and the next round would count it.
        EXPECT_TRUE(nvtest::WaitUntil(
            [&] {
                const auto sent = treetest::Frames(host_.Out(), "0420");
                return !sent.empty() && StateToday(treetest::FrameNsu(sent.back())) == kLogStateFinished;
            },
            60000, 20))
            << host_.Out();
        ASSERT_NO_FATAL_FAILURE(StopModule());
        const auto reversals = treetest::Frames(host_.Out(), "0420");
        ASSERT_EQ(reversals.size(), reversalsBefore + 1) << host_.Out();
        EXPECT_NE(treetest::FrameField(reversals.back(), 90).substr(4, 6), confirmed) << "the NID 10 sale's";
        host_.Signal(SIGTERM);
        ASSERT_TRUE(host_.Wait(30, &code));
    }
}

// Forty terminals each leave a sale awaiting its word, each on its own day (the clock moved on
// between them, the module running); a stop and a start: each terminal's undo reverses its sale.
TEST_P(UndoAcrossDays, FortyTerminalsSalesOnFortyDaysAreEachUndoneAfterAStop)
{
    constexpr int kDays = 40;
    ASSERT_NO_FATAL_FAILURE(StartModule());
    ASSERT_TRUE(host_.Start(TARVO_HOST_SIM_PATH,
                            [&] {
                                std::vector<std::string> args = HostArgs(true, "600000");
                                args.insert(args.end(), {"--rule", "0420 approve"});
                                return args;
                            }(),
                            env_, base_));
    std::vector<std::string> nsus;
    char terminal[9];
    for (int day = 0; day < kDays; ++day) {
        SetClock(day);
        std::snprintf(terminal, sizeof terminal, "TERM%04u", unsigned(100 + day) % 10000u);
        ASSERT_NO_FATAL_FAILURE(Session(terminal, {"--nid", "10", "--credit"}, true));
        const auto sales = treetest::Frames(host_.Out(), "0200");
        ASSERT_EQ(sales.size(), size_t(day + 1)) << host_.Out();
        nsus.push_back(treetest::FrameNsu(sales.back()));
        ASSERT_TRUE(nvtest::WaitUntil(
            [&] { return RecordState(*GetParam().log, nsus.back(), Day(day)) == kLogStateAnswered; }, 60000, 10));
    }
    ASSERT_NO_FATAL_FAILURE(StopModule());
    ASSERT_NO_FATAL_FAILURE(StartModule());
    for (int day = 0; day < kDays; ++day) {
        std::snprintf(terminal, sizeof terminal, "TERM%04u", unsigned(100 + day) % 10000u);
        const size_t before = Lines(coreOut_, "nid=11 ").size();
        ASSERT_NO_FATAL_FAILURE(Session(terminal, {"--nid", "11", "--type", "2", "--code", "48", "--send"}));
        const std::vector<std::string> undo = Lines(coreOut_, "nid=11 ");
        ASSERT_EQ(undo.size(), before + 1) << coreOut_;
        EXPECT_NE(undo.back().find("result=0 "), std::string::npos) << terminal << ": " << undo.back();
    }
    EXPECT_TRUE(nvtest::WaitUntil([&] { return Lines(host_.Out(), "sent mti=0430").size() >= size_t(kDays); },
                                  60000, 20))
        << host_.Out();
    ASSERT_NO_FATAL_FAILURE(StopModule());
    EXPECT_EQ(treetest::Frames(host_.Out(), "0420").size(), size_t(kDays));
    for (int day = 0; day < kDays; ++day)
        EXPECT_EQ(RecordState(*GetParam().log, nsus[size_t(day)], Day(day)), kLogStateUndone) << "day " << day;
}

// ----- the company's table load before the undo ----------------------------------------------------

// TERM0001's sale approved, its reply lost; the module killed (or stopped) and started the same day;
// at the company's re-opening the host hands out new tables, whose block requests the log holds
// under the opening's terminal and NID; TERM0001 opens, then undoes its sale: one 0420 for the
// sale, the module's probe answer "it does not stand", the undo answered "done" once done.
class UndoAfterTheCompanysTableLoad : public UndoAcrossDays {
protected:
    void Play(bool kill, const char* openingNid)
    {
        ASSERT_NO_FATAL_FAILURE(StartModule());
        ASSERT_NO_FATAL_FAILURE(StartHost());
        const Silent silent = LeaveAwaiting(Last::kSale);
        ASSERT_EQ(silent.nsu.size(), 6u) << host_.Out();
        ASSERT_TRUE(nvtest::WaitUntil([&] { return StateToday(silent.nsu) == kLogStateAnswered; }, 60000, 20));
        if (kill) {
            module_.Kill();
        } else {
            ASSERT_NO_FATAL_FAILURE(StopModule());
        }
        host_.Signal(SIGTERM);
        int code = -1;
        ASSERT_TRUE(host_.Wait(30, &code));
        ASSERT_NO_FATAL_FAILURE(StartModule());
        ASSERT_NO_FATAL_FAILURE(StartHost(true));
        ASSERT_NO_FATAL_FAILURE(Session("TERM0001", {"--nid", openingNid, "--open-terminal"}));
        // The tables were loaded block by block at the re-opening.
        EXPECT_TRUE(nvtest::WaitUntil([&] { return Lines(host_.Out(), "answer mti=0810 code=00").size() >= 5; }, 30000, 50))
            << host_.Out() << module_.Err();
        ASSERT_NO_FATAL_FAILURE(ExpectUndone(silent));
    }
};

TEST_P(UndoAfterTheCompanysTableLoad, AKillAndAnOpeningWithNid1)
{
    Play(true, "1");
}

TEST_P(UndoAfterTheCompanysTableLoad, AStopAndAnOpeningWithNid10)
{
    Play(false, "10");
}

INSTANTIATE_TEST_SUITE_P(Layouts, UndoAfterTheCompanysTableLoad, ::testing::ValuesIn(treetest::BothLayouts()),
                         treetest::LayoutName);
INSTANTIATE_TEST_SUITE_P(Layouts, UndoAfterTheRunningModulesMidnights, ::testing::ValuesIn(treetest::BothLayouts()),
                         treetest::LayoutName);
INSTANTIATE_TEST_SUITE_P(Layouts, UndoAcrossDays, ::testing::ValuesIn(treetest::BothLayouts()),
                         treetest::LayoutName);
INSTANTIATE_TEST_SUITE_P(Layouts, UndoAfterAMidnightsFirstSecond, ::testing::ValuesIn(treetest::BothLayouts()),
                         treetest::LayoutName);

}  // namespace

#endif
