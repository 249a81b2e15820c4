// A cancellation given up by its terminal gives back the transaction it marked, with the real
// programs and the simulators, in each layout's program: a pre-authorisation cancelled by another
// terminal's 26 and a capture by another terminal's 27, each 0400 then given up by its terminal's
// pending non-confirmation (135), then the original's own word (undo, 129 or 135), with and without
// a stop of the module between; a bill paid by debit card (64), confirmed, and its cancellation
// (65), and a consumer-credit sale (160), confirmed, and its cancellation (175), each cancellation
// undone, not confirmed or not confirmed as pending. Each given-up transaction is reversed at the
// host once, and the module's answer to the host's probe says it does not stand.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "crash_point.h"
#include "framework_test_support.h"
#include "installed_tree_fixture.h"
#include "kill_points.h"
#include "layout_sale_fixture.h"
#include "nv_time.h"
#include "program_process.h"
#include "transaction_log_record.h"

#if defined(CORVANET_L0503_PROGRAM) && defined(CORVANET_L0502_PROGRAM) && defined(TARVO_CORE_SIM_PATH) && \
    defined(TARVO_HOST_SIM_PATH) && defined(TARVO_INSTALL_PATH)

namespace {

using treetest::Lines;

const char kTrack[] = "4111111111111111=30121010000000000000";
const char kDebitTrack[] = "5111110000000001=30121010000000000000";
const char kSlipBar[] = "00199100000000123450000000000000000000000000";

// The original's own word once its cancellation was given up.
enum class Word { kUndo, kNotConfirmed, kPendingNotConfirmed };
// The cancellation's own ending.
enum class End { kUndo, kNotConfirmed, kPendingNotConfirmed, kConfirmed };

class CancellationEndsEndToEnd : public treetest::LayoutTreeTest {
protected:
    // The module started (crashPoint: to die there).
    void StartModule(const std::string& crashPoint = "")
    {
        std::vector<std::string> env = env_;
        if (!crashPoint.empty()) env.push_back(std::string(kCrashPointVariable) + "=" + crashPoint);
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
    // The host simulator: after each reversal's answer it probes the transaction reversed (unless
    // probeReversals_ is false).
    void StartHost(std::vector<std::string> rules)
    {
        std::vector<std::string> args = HostArgs(true, "600000");
        rules.push_back(probeReversals_ ? "0420 approve probe=100" : "0420 approve");
        for (const std::string& r : rules) args.insert(args.end(), {"--rule", r});
        ASSERT_TRUE(host_.Start(TARVO_HOST_SIM_PATH, args, env_, base_));
    }
    // One core session of the terminal (the first after a start waits for the module's 4096).
    void Session(const char* terminal, const std::vector<std::string>& steps)
    {
        std::vector<std::string> args = CoreArgs(false);
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--terminal-id") args[i + 1] = terminal;
        if (!firstSession_) args.push_back("--no-wait-open");
        firstSession_ = false;
        args.insert(args.end(), steps.begin(), steps.end());
        e2e::ChildProcess core;
        ASSERT_TRUE(core.Start(TARVO_CORE_SIM_PATH, args, env_, base_));
        int code = -1;
        ASSERT_TRUE(core.Wait(120, &code)) << core.Out();
        ASSERT_EQ(code, 0) << core.Out() << core.Err() << module_.Err();
        coreOut_ += core.Out();
    }
    void Await(const std::function<bool()>& ready, const std::string& what)
    {
        ASSERT_TRUE(nvtest::WaitUntil(ready, 60000, 20)) << what << "\n" << host_.Out() << coreOut_ << module_.Err();
    }
    // The host's 0420s naming the original (its MTI and NSU) in bit 90.
    static int ReversalsOf(const std::string& host, const std::string& mti, const std::string& nsu)
    {
        int n = 0;
        for (const std::string& r : treetest::Frames(host, "0420"))
            n += treetest::FrameField(r, 90).substr(0, 10) == mti + nsu ? 1 : 0;
        return n;
    }
    // The layout-L0502 module answers the host's probe only when it carries the transaction's host
    // reference, which the simulator's probe after a reversal's answer does not: probes are looked
    // at in layout L0503.
    bool Probes() const { return GetParam().log == &kL0503LogTraits; }
    std::vector<std::string> ProbeAnswers(const std::string& host, const std::string& nsu) const
    {
        std::vector<std::string> out;
        for (const std::string& a : Lines(host, "probe answer mti=0610 "))
            if (a.find(" nsu=" + nsu + " ") != std::string::npos) out.push_back(a);
        return out;
    }
    // Whether the original (MTI, NSU) has been reversed, its 0420 answered and (L0503) probed.
    bool Reversed(const std::string& mti, const std::string& nsu) const
    {
        const std::string h = host_.Out();
        if (ReversalsOf(h, mti, nsu) == 0) return false;
        if (Lines(h, "sent mti=0430").size() < treetest::Frames(h, "0420").size()) return false;
        return !Probes() || !ProbeAnswers(h, nsu).empty();
    }
    // The terminal's word about its transaction (NSU of today; code as the terminal names it):
    // its undo carries the NID after the transaction's.
    void Say(const char* terminal, Word word, const std::string& code, const std::string& nsu, const std::string& nid)
    {
        switch (word) {
        case Word::kUndo:
            Session(terminal, {"--nid", nid, "--type", "2", "--code", code, "--send"});
            break;
        case Word::kNotConfirmed:
            Session(terminal, {"--code", code, "--last-z", Today("%m%d") + nsu, "--not-confirm"});
            break;
        case Word::kPendingNotConfirmed:
            Session(terminal, {"--code", code, "--last-z", Today("%m%d") + nsu, "--pending-not-confirm"});
            break;
        }
    }
    // The 0420s naming the original (MTI, NSU) in bit 90, by their own NSU: a reversal sent again
    // after a start goes under the NSU it was recorded with.
    static std::set<std::string> ReversalRecordsOf(const std::string& host, const std::string& mti,
                                                   const std::string& nsu)
    {
        std::set<std::string> out;
        for (const std::string& r : treetest::Frames(host, "0420"))
            if (treetest::FrameField(r, 90).substr(0, 10) == mti + nsu) out.insert(treetest::FrameNsu(r));
        return out;
    }
    // Everything done: the module stopped, then the host simulator; the host's output back.
    std::string Finish()
    {
        StopModule();
        host_.Signal(SIGTERM);
        int code = -1;
        EXPECT_TRUE(host_.Wait(30, &code));
        return host_.Out();
    }
    // The module's answers about the transaction: each says it does not stand.
    void ExpectDoesNotStand(const std::string& host, const std::string& nsu)
    {
        if (!Probes()) return;
        const std::vector<std::string> answers = ProbeAnswers(host, nsu);
        ASSERT_FALSE(answers.empty()) << nsu << "\n" << host;
        for (const std::string& a : answers) EXPECT_NE(a.find(" code=86 "), std::string::npos) << a;
    }

    // TERM0002 gives up its approved cancellation (NSU) by its 135: reversed, then (stop) a stop
    // and a start of the module.
    void CancellationGivenUp(const std::string& cancellation, bool stop)
    {
        ASSERT_NO_FATAL_FAILURE(Say("TERM0002", Word::kPendingNotConfirmed, "18", cancellation, ""));
        Await([&] { return StateToday(cancellation) == kLogStatePendingNotConfirmed && Reversed("0400", cancellation); },
              "the cancellation given up");
        if (stop) {
            ASSERT_NO_FATAL_FAILURE(StopModule());
            ASSERT_NO_FATAL_FAILURE(StartModule());
        }
    }

    // The module and the host simulator started; TERM0001's pre-authorisation p (NID 10),
    // approved; TERM0002's 26 of it c (NID 30), approved, p marked.
    void PreAuthorisationAndItsCancellation(std::string* p, std::string* c)
    {
        ASSERT_NO_FATAL_FAILURE(StartModule());
        ASSERT_NO_FATAL_FAILURE(StartHost({"0100 approve set=38:654321"}));
        ASSERT_NO_FATAL_FAILURE(Session("TERM0001", {"--nid", "10", "--code", "18", "--field", "0", "--field", kTrack,
                                                     "--field", "", "--field", "15000", "--field", "", "--field", "",
                                                     "--send"}));
        *p = FirstNsu("0100");
        Await([&] { return StateToday(*p) == kLogStateFinished; }, "the pre-authorisation approved");
        ASSERT_NO_FATAL_FAILURE(Session("TERM0002", {"--nid", "30", "--code", "18", "--field", "2", "--field", kTrack,
                                                     "--field", "", "--field", "15000", "--field", "", "--field",
                                                     Today("%d%m"), "--field", "654321", "--field", "", "--send"}));
        *c = FirstNsu("0400");
        Await([&] { return StateToday(*c) == kLogStateFinished && StateToday(*p) == kLogStateCancelled; },
              "the pre-authorisation marked by its cancellation");
    }
    // The module and the host simulator started; TERM0001 pays a bill by debit card (NID 10) and
    // confirms; it cancels it (NID 11: c, a 65), approved, the payment marked.
    void BillPaymentAndItsCancellation(std::string* payment, std::string* c)
    {
        ASSERT_NO_FATAL_FAILURE(StartModule());
        ASSERT_NO_FATAL_FAILURE(StartHost({"0200 approve set=127:000004242"}));
        ASSERT_NO_FATAL_FAILURE(Session("TERM0001", {"--nid", "10", "--code", "242", "--field", "X", "--field", "18",
                                                     "--field", "", "--field", "5000", "--field", "", "--field", "",
                                                     "--field", "", "--field", "0", "--field", kSlipBar, "--field", "",
                                                     "--field", "32", "--field", "", "--field", kDebitTrack, "--field",
                                                     "0123456789ABCDEF", "--send", "--confirm"}));
        *payment = FirstNsu("0200");
        Await([&] { return StateToday(*payment) == kLogStateFinished; }, "the payment confirmed");
        ASSERT_NO_FATAL_FAILURE(Session("TERM0001", {"--nid", "11", "--code", "242", "--field", "X", "--field", "50",
                                                     "--field", "", "--field", "5000", "--field", "", "--field", "",
                                                     "--field", "", "--field", "", "--field", "", "--field", "",
                                                     "--field", "", "--field", "35", "--field", kDebitTrack, "--field",
                                                     "5000", "--field", "000004242", "--send"}));
        *c = FirstNsu("0400");
        Await([&] { return StateToday(*c) == kLogStateFinished && StateToday(*payment) == kLogStateCancelled; },
              "the payment marked by its cancellation");
        EXPECT_EQ(RecordToday(*c).code, 65);
    }
    // The installed card's issuer made a private-label one, so that the card sells on consumer
    // credit; the module and the host simulator started. TERM0001's consumer-credit sale
    // (administrative request, menu 10, plan 1 kind 1: code 160, NID 10), approved and confirmed;
    // its cancellation c (menu 10, operation 5: code 175, NID 11), approved, the sale marked.
    void ConsumerCreditSaleAndItsCancellation(std::string* sale, std::string* c)
    {
        std::ifstream installed(base_ + "/config/corvanet/DEMO0001/corvanet0503.ini");
        std::stringstream text;
        text << installed.rdbuf();
        WriteTables(treetest::ChangedTables(text.str(), {{"Issuer_01", {{39, '1'}}}}));
        ASSERT_NO_FATAL_FAILURE(StartModule());
        ASSERT_NO_FATAL_FAILURE(StartHost({"0200 approve set=127:000001600"}));
        ASSERT_NO_FATAL_FAILURE(Session("TERM0001", {"--nid", "10", "--code", "240", "--field", "1", "--field", "10",
                                                     "--field", "1", "--field", "1", "--field", kTrack, "--field",
                                                     "8000", "--field", "", "--field", "", "--field", "", "--field",
                                                     "", "--field", "", "--field", "", "--send", "--confirm"}));
        *sale = FirstNsu("0200");
        Await([&] { return StateToday(*sale) == kLogStateFinished; }, "the consumer-credit sale confirmed");
        EXPECT_EQ(RecordToday(*sale).code, 160);
        ASSERT_NO_FATAL_FAILURE(Session("TERM0001", {"--nid", "11", "--code", "240", "--field", "1", "--field", "10",
                                                     "--field", "5", "--field", kTrack, "--field", "8000", "--field",
                                                     Today("%d%m"), "--field", "000001600", "--send"}));
        *c = FirstNsu("0400");
        Await([&] { return StateToday(*c) == kLogStateFinished && StateToday(*sale) == kLogStateCancelled; },
              "the consumer-credit sale marked by its cancellation");
        EXPECT_EQ(RecordToday(*c).code, 175);
    }

    // P's pre-authorisation and TERM0002's 26 of it; the 26 given up; then P's own word: one 0420
    // of P, P does not stand.
    void PreAuthorisation(Word word, bool stop)
    {
        std::string p, c;
        ASSERT_NO_FATAL_FAILURE(PreAuthorisationAndItsCancellation(&p, &c));
        ASSERT_NO_FATAL_FAILURE(CancellationGivenUp(c, stop));
        ASSERT_NO_FATAL_FAILURE(Say("TERM0001", word, "18", p, "11"));
        EXPECT_TRUE(nvtest::WaitUntil([&] { return Reversed("0100", p); }, 20000, 20))
            << "no reversal of the pre-authorisation " << p << "\n" << host_.Out();
        const std::string host = Finish();
        EXPECT_EQ(ReversalsOf(host, "0100", p), 1) << host;
        EXPECT_EQ(ReversalsOf(host, "0400", c), 1) << host;
        EXPECT_EQ(treetest::Frames(host, "0420").size(), 2u) << host;
        ExpectDoesNotStand(host, p);
        ExpectDoesNotStand(host, c);
        if (word == Word::kUndo) {
            const std::vector<std::string> undo = Lines(coreOut_, "nid=11 ");
            ASSERT_FALSE(undo.empty()) << coreOut_;
            EXPECT_NE(undo.back().find("result=0 "), std::string::npos) << undo.back();
        }
    }

    bool firstSession_ = true;
    bool probeReversals_ = true;
};

// ----- a pre-authorisation and its cancellation by authorisation code (26) --------------------------

using PreAuthorisationWhoseCancellationIsGivenUp = CancellationEndsEndToEnd;

TEST_P(PreAuthorisationWhoseCancellationIsGivenUp, ItsUndoReversesIt)
{
    PreAuthorisation(Word::kUndo, false);
}

TEST_P(PreAuthorisationWhoseCancellationIsGivenUp, ItsUndoReversesItAfterAStop)
{
    PreAuthorisation(Word::kUndo, true);
}

TEST_P(PreAuthorisationWhoseCancellationIsGivenUp, ItsNonConfirmationReversesItAfterAStop)
{
    PreAuthorisation(Word::kNotConfirmed, true);
}

TEST_P(PreAuthorisationWhoseCancellationIsGivenUp, ItsPendingNonConfirmationReversesIt)
{
    PreAuthorisation(Word::kPendingNotConfirmed, false);
}

// ----- a capture awaiting its word and its cancellation (27) -----------------------------------------

using CaptureWhoseCancellationIsGivenUp = CancellationEndsEndToEnd;

// TERM0001's pre-authorisation and its capture K (0220, NID 11), approved and not confirmed yet;
// TERM0002's 27 of K approved, then given up; K's undo: one 0420 of K, K does not stand.
TEST_P(CaptureWhoseCancellationIsGivenUp, ItsUndoAfterAStopReversesIt)
{
    ASSERT_NO_FATAL_FAILURE(StartModule());
    ASSERT_NO_FATAL_FAILURE(StartHost({"0100 approve set=38:654321", "0220 approve set=38:777777 set=127:000005555"}));
    ASSERT_NO_FATAL_FAILURE(Session("TERM0001", {"--nid", "10", "--code", "18", "--field", "0", "--field", kTrack,
                                                 "--field", "", "--field", "15000", "--field", "", "--field", "",
                                                 "--send"}));
    const std::string p = FirstNsu("0100");
    Await([&] { return StateToday(p) == kLogStateFinished; }, "the pre-authorisation approved");
    ASSERT_NO_FATAL_FAILURE(Session("TERM0001", {"--nid", "11", "--code", "18", "--field", "3", "--field", kTrack,
                                                 "--field", "", "--field", "15000", "--field", "", "--field", "",
                                                 "--field", "", "--field", "", "--field", "", "--field", "",
                                                 "--field", "01", "--send"}));
    const std::string k = FirstNsu("0220");
    Await([&] { return StateToday(k) == kLogStateAnswered; }, "the capture answered");
    const TransactionLogRecord capture = RecordToday(k);
    char authorisation[10] = "", document[10] = "";
    LogTextOf(capture.authorisation, sizeof capture.authorisation, authorisation);
    LogTextOf(capture.hostNsu, sizeof capture.hostNsu, document);
    ASSERT_NO_FATAL_FAILURE(Session("TERM0002", {"--nid", "30", "--code", "18", "--field", "4", "--field", kTrack,
                                                 "--field", "", "--field", "15000", "--field", "", "--field",
                                                 Today("%d%m"), "--field", authorisation, "--field", document,
                                                 "--send"}));
    const std::string c = FirstNsu("0400");
    Await([&] { return StateToday(c) == kLogStateFinished && StateToday(k) == kLogStateCancelled; },
          "the capture marked by its cancellation");
    ASSERT_NO_FATAL_FAILURE(CancellationGivenUp(c, true));
    ASSERT_NO_FATAL_FAILURE(Say("TERM0001", Word::kUndo, "18", k, "12"));
    EXPECT_TRUE(nvtest::WaitUntil([&] { return Reversed("0220", k); }, 20000, 20))
        << "no reversal of the capture " << k << "\n" << host_.Out();
    const std::string host = Finish();
    EXPECT_EQ(ReversalsOf(host, "0220", k), 1) << host;
    EXPECT_EQ(ReversalsOf(host, "0400", c), 1) << host;
    EXPECT_EQ(ReversalsOf(host, "0100", p), 0) << host;
    EXPECT_EQ(treetest::Frames(host, "0420").size(), 2u) << host;
    ExpectDoesNotStand(host, k);
    ExpectDoesNotStand(host, c);
}

// ----- a cancellation that ends by its own terminal's word ------------------------------------------

class CancellationEndsByItsWord : public CancellationEndsEndToEnd {
protected:
    // TERM0001's cancellation c (the terminal's code), approved and marking the original; then
    // (stop) a stop and a start, and c's own ending (NID 12): one 0420 of c (an 0400 in bit 90), the
    // original given back, c does not stand.
    void EndIt(End end, bool stop, const std::string& terminalCode, const std::string& original,
               const std::string& c)
    {
        if (stop) {
            ASSERT_NO_FATAL_FAILURE(StopModule());
            ASSERT_NO_FATAL_FAILURE(StartModule());
        }
        const Word word = end == End::kUndo ? Word::kUndo
                          : end == End::kNotConfirmed ? Word::kNotConfirmed
                                                      : Word::kPendingNotConfirmed;
        ASSERT_NO_FATAL_FAILURE(Say("TERM0001", word, terminalCode, c, "12"));
        EXPECT_TRUE(nvtest::WaitUntil([&] { return Reversed("0400", c); }, 20000, 20))
            << "no reversal of the cancellation " << c << "\n" << host_.Out();
        EXPECT_TRUE(nvtest::WaitUntil([&] { return StateToday(original) == kLogStateFinished; }, 20000, 20))
            << "the original not given back: " << StateToday(original);
        const std::string host = Finish();
        EXPECT_EQ(ReversalsOf(host, "0400", c), 1) << host;
        EXPECT_EQ(treetest::Frames(host, "0420").size(), 1u) << host;
        EXPECT_EQ(RecordState(*GetParam().log, original, Today("%m%d")), kLogStateFinished);
        ExpectDoesNotStand(host, c);
        if (end == End::kUndo) {
            const std::vector<std::string> undo = Lines(coreOut_, "nid=12 ");
            ASSERT_FALSE(undo.empty()) << coreOut_;
            EXPECT_NE(undo.back().find("result=0 "), std::string::npos) << undo.back();
        }
    }
};

// ----- a bill paid by debit card and its cancellation (65) ------------------------------------------

class BillPaymentWhoseCancellationEnds : public CancellationEndsByItsWord {
protected:
    // The payment and its cancellation (65), then the cancellation's own ending.
    void Play(End end, bool stop)
    {
        std::string payment, c;
        ASSERT_NO_FATAL_FAILURE(BillPaymentAndItsCancellation(&payment, &c));
        EndIt(end, stop, "242", payment, c);
    }
};

TEST_P(BillPaymentWhoseCancellationEnds, ItsUndoReversesIt)
{
    Play(End::kUndo, false);
}

TEST_P(BillPaymentWhoseCancellationEnds, ItsNonConfirmationReversesItAfterAStop)
{
    Play(End::kNotConfirmed, true);
}

TEST_P(BillPaymentWhoseCancellationEnds, ItsPendingNonConfirmationReversesIt)
{
    Play(End::kPendingNotConfirmed, false);
}

// ----- a consumer-credit sale and its cancellation (175) --------------------------------------------

class ConsumerCreditSaleWhoseCancellationEnds : public CancellationEndsByItsWord {
protected:
    // The consumer-credit sale and its cancellation (175), then the cancellation's own ending.
    void Play(End end, bool stop)
    {
        std::string sale, c;
        ASSERT_NO_FATAL_FAILURE(ConsumerCreditSaleAndItsCancellation(&sale, &c));
        EndIt(end, stop, "240", sale, c);
    }
};

TEST_P(ConsumerCreditSaleWhoseCancellationEnds, ItsUndoReversesIt)
{
    Play(End::kUndo, false);
}

TEST_P(ConsumerCreditSaleWhoseCancellationEnds, ItsNonConfirmationReversesIt)
{
    Play(End::kNotConfirmed, false);
}

TEST_P(ConsumerCreditSaleWhoseCancellationEnds, ItsPendingNonConfirmationReversesItAfterAStop)
{
    Play(End::kPendingNotConfirmed, true);
}

// ----- a kill at each step of a cancellation's ending ------------------------------------------------

// The cancellation a kill row plays, with its original.
enum class Kind { kPreAuthorisation26, kBillPayment65, kConsumerCredit175 };

struct KillRow {
    const char* name;
    Kind kind;
    End end;              // the cancellation's ending, played by the run that dies
    const char* point;    // where that run dies
    const char* next;     // where the start after it dies in turn ("": it does not)
    bool sayAgain;        // the terminal says its word again after the start (it had no answer)
};

// Each ending's steps: the reversal on record, the cancellation rewritten, the undo record; and
// the start's give-back of the original after a kill. Only the confirmed cancellation keeps its
// mark.
const KillRow kKillRows[] = {
    {"UndoAtUndoReversalRecorded", Kind::kBillPayment65, End::kUndo, "undo-reversal-recorded", "", true},
    {"UndoAtUndoRecordInserted", Kind::kBillPayment65, End::kUndo, "undo-record-inserted", "", true},
    {"UndoAtUndoOriginalRewritten", Kind::kConsumerCredit175, End::kUndo, "undo-original-rewritten", "", true},
    {"NonConfirmationAtReversalRecorded", Kind::kConsumerCredit175, End::kNotConfirmed,
     kKillNotConfirmedReversalRecorded, "", false},
    {"NonConfirmationAtReversalSent", Kind::kConsumerCredit175, End::kNotConfirmed, kKillReversalSent, "", false},
    {"NonConfirmationAtRecordRewritten", Kind::kBillPayment65, End::kNotConfirmed, kKillNotConfirmedRewritten, "",
     false},
    {"NonConfirmationThenTheStartAtTheGiveBack", Kind::kPreAuthorisation26, End::kNotConfirmed,
     kKillNotConfirmedReversalRecorded, kKillSettledOriginalRewritten, false},
    {"PendingNonConfirmationAtReversalRecorded", Kind::kPreAuthorisation26, End::kPendingNotConfirmed,
     kKillPendingReversalRecorded, "", false},
    {"PendingNonConfirmationAtRecordRewritten", Kind::kPreAuthorisation26, End::kPendingNotConfirmed,
     kKillPendingRewritten, "", false},
    {"PendingNonConfirmationThenTheStartAtTheGiveBack", Kind::kBillPayment65, End::kPendingNotConfirmed,
     kKillPendingReversalRecorded, kKillSettledOriginalRewritten, false},
    {"ConfirmationAtItsStep", Kind::kConsumerCredit175, End::kConfirmed, kKillCancellationConfirmed, "", true},
};

class CancellationEndingKilled : public CancellationEndsEndToEnd {
protected:
    // A probe after a reversal's answer may find the module dead, and the simulator's send to it
    // then holds the simulator up: the log, not the probe, says what stands here.
    CancellationEndingKilled() { probeReversals_ = false; }
    // The run that must die at the crash point has died there.
    void ExpectKilled(const char* point)
    {
        int code = -1;
        ASSERT_TRUE(module_.Wait(60, &code)) << "the module did not reach " << point << "\n" << coreOut_;
        ASSERT_EQ(code, 128 + SIGKILL) << point << "\n" << module_.Err();
    }
    void Play(const std::string& row);
};

// The module dies (kill -9) at one step of an approved cancellation's ending (the row of the
// name), then starts again (once more dying where the row says first); the terminal says its word
// again when it had no answer. The cancellation ends undone with one reversal (sent again after
// the start under its own NSU, never a second record), the original given back (state 4) and
// never reversed, the cancellation's record undone; a confirmed cancellation keeps its original
// marked, nothing reversed.
void CancellationEndingKilled::Play(const std::string& name)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points (NV_CRASH_POINTS)";
    const KillRow* found = nullptr;
    for (const KillRow& r : kKillRows)
        if (name == r.name) found = &r;
    ASSERT_NE(found, nullptr) << name;
    const KillRow& row = *found;
    std::string original, c, terminal = "TERM0001", code, nid = "12";
    switch (row.kind) {
    case Kind::kPreAuthorisation26:
        ASSERT_NO_FATAL_FAILURE(PreAuthorisationAndItsCancellation(&original, &c));
        terminal = "TERM0002", code = "18", nid = "31";
        break;
    case Kind::kBillPayment65:
        ASSERT_NO_FATAL_FAILURE(BillPaymentAndItsCancellation(&original, &c));
        code = "242";
        break;
    case Kind::kConsumerCredit175:
        ASSERT_NO_FATAL_FAILURE(ConsumerCreditSaleAndItsCancellation(&original, &c));
        code = "240";
        break;
    }
    const std::string originalMti = row.kind == Kind::kPreAuthorisation26 ? "0100" : "0200";
    const std::string z = Today("%m%d") + c;
    const std::vector<std::string> word =
        row.end == End::kUndo ? std::vector<std::string>{"--nid", nid, "--type", "2", "--code", code, "--replies", "0",
                                                         "--send"}
        : row.end == End::kNotConfirmed ? std::vector<std::string>{"--code", code, "--last-z", z, "--not-confirm"}
        : row.end == End::kPendingNotConfirmed
            ? std::vector<std::string>{"--code", code, "--last-z", z, "--pending-not-confirm"}
            : std::vector<std::string>{"--code", code, "--last-z", z, "--confirm"};

    ASSERT_NO_FATAL_FAILURE(StopModule());
    ASSERT_NO_FATAL_FAILURE(StartModule(row.point));
    ASSERT_NO_FATAL_FAILURE(Session(terminal.c_str(), word));
    ASSERT_NO_FATAL_FAILURE(ExpectKilled(row.point));
    if (*row.next) {
        ASSERT_NO_FATAL_FAILURE(StartModule(row.next));
        ASSERT_NO_FATAL_FAILURE(ExpectKilled(row.next));
    }
    ASSERT_NO_FATAL_FAILURE(StartModule());
    if (row.sayAgain) {
        std::vector<std::string> again = word;
        if (row.end == End::kUndo) again.erase(again.end() - 3, again.end() - 1);  // its answer awaited now
        ASSERT_NO_FATAL_FAILURE(Session(terminal.c_str(), again));
    } else {
        // The core runs beside the module, as it does in service: a started module does nothing
        // until the core's queue is there.
        ASSERT_NO_FATAL_FAILURE(Session(terminal.c_str(), {"--listen", "1"}));
    }
    const bool undone = row.end != End::kConfirmed;
    if (undone) {
        // Each 0420 answered as its record says: a 0430 the host sent while the module was dead
        // is lost (the simulator discards it), and the started module sends that reversal again.
        Await(
            [&] {
                const std::set<std::string> reversals = ReversalRecordsOf(host_.Out(), "0400", c);
                if (reversals.empty()) return false;
                for (const std::string& r : reversals)
                    if (StateToday(r) != kLogStateFinished) return false;
                return StateToday(original) == kLogStateFinished;
            },
            "the cancellation reversed, its reversal answered, and its original given back");
    } else {
        // The confirmation again after the start: the module opened (its walk done) and took it.
        Await([&] { return StateToday(c) == kLogStateFinished; }, "the cancellation confirmed");
    }
    const std::string host = Finish();
    EXPECT_EQ(ReversalRecordsOf(host, "0400", c).size(), undone ? 1u : 0u) << host;
    EXPECT_EQ(ReversalsOf(host, originalMti, original), 0) << host;
    for (const std::string& r : treetest::Frames(host, "0420"))
        EXPECT_EQ(treetest::FrameField(r, 90).substr(0, 10), "0400" + c) << r;
    EXPECT_EQ(StateToday(original), undone ? kLogStateFinished : kLogStateCancelled);
    const TransactionLogRecord cancellation = RecordToday(c);
    EXPECT_EQ(GivesOriginalBack(cancellation.state, cancellation.code), undone) << int(cancellation.state);
    if (row.end == End::kUndo) {
        const std::vector<std::string> undo = Lines(coreOut_, "nid=" + nid + " ");
        ASSERT_FALSE(undo.empty()) << coreOut_;
        EXPECT_NE(undo.back().find("result=0 "), std::string::npos) << undo.back();
    }
}

#define KILL_ROW(row)                                  \
    TEST_P(CancellationEndingKilled, row)              \
    {                                                  \
        Play(#row);                                    \
    }
KILL_ROW(UndoAtUndoReversalRecorded)
KILL_ROW(UndoAtUndoRecordInserted)
KILL_ROW(UndoAtUndoOriginalRewritten)
KILL_ROW(NonConfirmationAtReversalRecorded)
KILL_ROW(NonConfirmationAtReversalSent)
KILL_ROW(NonConfirmationAtRecordRewritten)
KILL_ROW(NonConfirmationThenTheStartAtTheGiveBack)
KILL_ROW(PendingNonConfirmationAtReversalRecorded)
KILL_ROW(PendingNonConfirmationAtRecordRewritten)
KILL_ROW(PendingNonConfirmationThenTheStartAtTheGiveBack)
KILL_ROW(ConfirmationAtItsStep)
#undef KILL_ROW

INSTANTIATE_TEST_SUITE_P(Layouts, PreAuthorisationWhoseCancellationIsGivenUp,
                         ::testing::ValuesIn(treetest::BothLayouts()), treetest::LayoutName);
INSTANTIATE_TEST_SUITE_P(Layouts, CaptureWhoseCancellationIsGivenUp, ::testing::ValuesIn(treetest::BothLayouts()),
                         treetest::LayoutName);
INSTANTIATE_TEST_SUITE_P(Layouts, BillPaymentWhoseCancellationEnds, ::testing::ValuesIn(treetest::BothLayouts()),
                         treetest::LayoutName);
INSTANTIATE_TEST_SUITE_P(Layouts, ConsumerCreditSaleWhoseCancellationEnds,
                         ::testing::ValuesIn(treetest::BothLayouts()), treetest::LayoutName);
INSTANTIATE_TEST_SUITE_P(Layouts, CancellationEndingKilled, ::testing::ValuesIn(treetest::BothLayouts()),
                         treetest::LayoutName);

}  // namespace

#endif
