// transaction_life_model_approval_walks.h - a part of the life model's walks, included once, in order, by
// transaction_life_model_test.cpp into its one translation unit (no other file may include it).
// The named walks rooted at the sale's approval, each a sequence of moves of FromTheSalesApproval
// and named by the fault it found.
//   - a new named walk: a row of the table of its theme, or a TEST_P here for a new theme.

#pragma once

namespace {

// The walks the faults found in these roads need, each named: the sale's own 129, 135 or undo
// while its cancellation is with the host, then the approval; a stop of two or four days, its
// start with another terminal's sale or its opening alone, and more than one start the same day
// before the terminal's undo, of the sale and of a cancellation whose reply never came.
TEST_P(FromTheSalesApproval, TheWalksTheFaultsFoundNeed)
{
    using E = Ev;
    const char* const approvalWritten = kKillCancellationApprovalWritten;
    const struct {
        bool confirmed;
        std::vector<Move> moves;
    } walks[] = {
        {false, {{E::kAsk58}, {E::kSale129}, {E::kHostApproves}, {E::kC128}}},
        {false, {{E::kAsk58}, {E::kSale135}, {E::kHostApproves}, {E::kC128}}},
        {false, {{E::kAsk58}, {E::kSaleUndo}, {E::kHostApproves}, {E::kC128}}},
        {false, {{E::kAsk54}, {E::kSale129}, {E::kHostApproves}, {E::kC128}}},
        {false, {{E::kAsk54}, {E::kSale135}, {E::kHostApproves}, {E::kC128}}},
        {false, {{E::kAsk54}, {E::kSaleUndo}, {E::kHostApproves}, {E::kC128}}},
        {false, {{E::kAsk58}, {E::kSale129}, {E::kHostApproves, kKillHostAnswerArrived}}},
        {false, {{E::kAsk58}, {E::kSaleUndo}, {E::kPass}, {E::kHostApproves}, {E::kC129}}},
        {false, {{E::kAsk54}, {E::kSale129, kKillReversalSent}, {E::kHostApproves}, {E::kC128}}},
        {false, {{E::kAsk58}, {E::kSale135}, {E::kMidnight}, {E::kHostApproves}, {E::kC128}}},
        {false, {{E::kStopDays}, {E::kStop}, {E::kSaleUndo}}},
        {false, {{E::kStopDays}, {E::kStop}, {E::kStop}, {E::kSaleUndo}}},
        {false, {{E::kStopDays}, {E::kPass}, {E::kStop}, {E::kSaleUndo}}},
        {false, {{E::kStopDays}, {E::kStop}, {E::kSale129}}},
        {false, {{E::kStopDays}, {E::kStopDays}, {E::kStop}, {E::kSaleUndo}}},
        {false, {{E::kAsk58}, {E::kHostApproves, approvalWritten}, {E::kStopDays}, {E::kStop}}},
        {false, {{E::kAsk54}, {E::kHostApproves, approvalWritten}, {E::kStopDays}, {E::kStop}}},
        {false, {{E::kAsk58}, {E::kHostApproves, kKillHostAnswerArrived}, {E::kStopDays}, {E::kStop}, {E::kStop}}},
        {false, {{E::kAsk58}, {E::kHostApproves, approvalWritten}, {E::kStopDays}, {E::kStop}, {E::kSale128}}},
        {true, {{E::kAsk58}, {E::kHostApproves, approvalWritten}, {E::kStopDays}, {E::kStop}}},
        {true, {{E::kAsk54}, {E::kHostApproves, approvalWritten}, {E::kStopDays}, {E::kStop}, {E::kStop}}},
        {true, {{E::kAsk58}, {E::kStop}, {E::kHostApproves}, {E::kStopDays}, {E::kStop}}},
        // A stop of four days; a start where the other terminal only opens.
        {false, {{E::kStopFourDays}, {E::kStop}, {E::kSaleUndo}}},
        {false, {{E::kStopFourDays}, {E::kStopFourDays}, {E::kStop}, {E::kStop}, {E::kSaleUndo}}},
        {false, {{E::kStopDaysOpening}, {E::kStop}, {E::kSaleUndo}}},
        {false, {{E::kStopDaysOpening}, {E::kStopDaysOpening}, {E::kStop}, {E::kSaleUndo}}},
        {false, {{E::kAsk58}, {E::kStopFourDays, kKillRecoveryRecordReversed}, {E::kStopDaysOpening}, {E::kStop},
                 {E::kSaleUndo}}},
        {false, {{E::kStopDaysOpening}, {E::kStop}, {E::kSale129}}},
        // Two midnights with the module running, an opening on the newest day, then a start: the
        // opening's record does not make its day the newest a start walks.
        {false, {{E::kMidnight}, {E::kMidnight}, {E::kOtherOpens}, {E::kStop}, {E::kSaleUndo}}},
        {false, {{E::kAsk58}, {E::kHostApproves, approvalWritten}, {E::kStopFourDays}, {E::kStop}, {E::kStop}}},
        {false, {{E::kAsk54}, {E::kHostApproves, approvalWritten}, {E::kStopDaysOpening}, {E::kStop}}},
        {false, {{E::kAsk58}, {E::kHostApproves, kKillHostAnswerArrived}, {E::kStopDaysOpening}, {E::kStop}, {E::kStop}}},
        {true, {{E::kAsk58}, {E::kHostApproves, approvalWritten}, {E::kStopFourDays}, {E::kStop}}},
        {true, {{E::kAsk54}, {E::kHostApproves, approvalWritten}, {E::kStopDaysOpening}, {E::kStop}, {E::kStop}}},
    };
    int failures = 0;
    for (const auto& w : walks) {
        std::string name;
        const std::string why = WalkFrom(w.confirmed, w.moves, &name);
        if (why == "-") {
            ++failures;
            ADD_FAILURE() << Layout() << ": " << name << ": a kill's point was not reached";
        } else if (!why.empty()) {
            ++failures;
            ADD_FAILURE() << Layout() << ": " << name << ": " << why;
        }
    }
    std::printf("%s: %zu named walks from the sale's approval, %d failed\n", Layout(), std::size(walks), failures);
}

// The walks the terminal's undo needs to reach its last transaction whatever came since: a stop
// and a start, then the company's re-opening where the host announces new tables, whose load's
// block requests are logged under the opening terminal and NID, then that terminal's undo (its
// opening's NID 1 and 2); the running module passing one, two and three midnights while the
// sale's terminal is silent and another terminal sells each day, then a stop and a start, then
// the undo (of the sale, of a cancellation by NSU its terminal may hold, of a pre-authorisation);
// a pre-authorisation another terminal cancels by its authorisation code, its undo or 129 while
// that cancellation marks it, then the cancellation undone or not confirmed; a stop of days and a
// second start before a pre-authorisation's undo; a write of the log that fails at the sale's own
// word while its cancellation is with the host.
TEST_P(FromTheSalesApproval, TheWalksTheUndosReachNeeds)
{
    using E = Ev;
    const struct {
        bool preAuth;
        bool confirmed;
        std::vector<Move> moves;
    } walks[] = {
        // The table load's records at the re-opening are the module's own.
        {false, false, {{E::kStop}, {E::kSaleTerminalOpens1}, {E::kSaleUndo}}},
        {false, false, {{E::kStop}, {E::kSaleTerminalOpens2}, {E::kSaleUndo}}},
        {false, false, {{E::kMidnightsRun1}, {E::kStop}, {E::kSaleTerminalOpens1}, {E::kSaleUndo}}},
        {false, false, {{E::kStop}, {E::kStop}, {E::kSaleTerminalOpens2}, {E::kSaleUndo}}},
        {false, false, {{E::kStopDays}, {E::kSaleTerminalOpens1}, {E::kSaleUndo}}},
        {true, false, {{E::kStop}, {E::kSaleTerminalOpens2}, {E::kSaleUndo}}},
        // The days the running module passed.
        {false, false, {{E::kMidnightsRun1}, {E::kStop}, {E::kSaleUndo}}},
        {false, false, {{E::kMidnightsRun2}, {E::kStop}, {E::kSaleUndo}}},
        {false, false, {{E::kMidnightsRun3}, {E::kStop}, {E::kSaleUndo}}},
        {false, false, {{E::kMidnightsRun2}, {E::kStop}, {E::kStop}, {E::kSaleUndo}}},
        {false, false, {{E::kMidnightsRun2}, {E::kStop}, {E::kSale129}}},
        {false, false, {{E::kMidnight}, {E::kAsk58}, {E::kHostApproves}, {E::kMidnightsRun2}, {E::kStop}, {E::kSaleUndo},
                        {E::kC129}}},
        {false, true, {{E::kAsk58}, {E::kHostApproves}, {E::kMidnightsRun2}, {E::kStop}, {E::kCUndo}}},
        {false, true, {{E::kAsk58}, {E::kHostApproves}, {E::kMidnightsRun3}, {E::kStop}, {E::kCUndo}}},
        {false, true, {{E::kAskOwn58}, {E::kHostApproves}, {E::kMidnightsRun2}, {E::kStop}, {E::kCUndo}}},
        {true, false, {{E::kMidnightsRun2}, {E::kStop}, {E::kSaleUndo}}},
        {true, false, {{E::kMidnightsRun3}, {E::kStop}, {E::kSaleUndo}}},
        // A stop or a kill in the first second of the second midnight, before the main loop's pass
        // has seen the new day; more days awaiting their word than the module once kept.
        {false, false, {{E::kMidnightsRun1}, {E::kMidnightBeforeThePass}, {E::kStop}, {E::kSaleUndo}}},
        {false, false, {{E::kMidnightsRun1}, {E::kMidnightBeforeThePass, kKillTerminalTrnRecorded}, {E::kSaleUndo}}},
        {true, false, {{E::kMidnightsRun1}, {E::kMidnightBeforeThePass, kKillSaleRecordInserted}, {E::kSaleUndo}}},
        {false, false, {{E::kDaysPastTheKeptDays}, {E::kStop}, {E::kStop}, {E::kSaleUndo}}},
        // A pre-authorisation another terminal cancels by its authorisation code.
        {true, false, {{E::kAskPreAuthCancellation}, {E::kHostApproves}, {E::kSaleUndo}, {E::kC129}}},
        {true, false, {{E::kAskPreAuthCancellation}, {E::kHostApproves}, {E::kSale129}, {E::kC129}}},
        {true, false, {{E::kAskPreAuthCancellation}, {E::kHostApproves}, {E::kSaleUndo}, {E::kCUndo}}},
        {true, false, {{E::kAskPreAuthCancellation}, {E::kHostApproves}, {E::kSale129}, {E::kCUndo}}},
        {true, false, {{E::kAskPreAuthCancellation}, {E::kHostApproves}, {E::kSaleUndo}, {E::kC128}}},
        // A stop of days and a second start before a pre-authorisation's undo.
        {true, false, {{E::kStopDays}, {E::kStop}, {E::kSaleUndo}}},
        {true, false, {{E::kStopFourDays}, {E::kStop}, {E::kSaleUndo}}},
        {true, false, {{E::kSaleUndo}}},
        // A write of the log that fails at the sale's own word while its cancellation is with the host.
        {false, false, {{E::kAsk58}, {E::kSaleUndo, nullptr, Event::kWriteFails}, {E::kHostApproves}, {E::kC128}}},
        {false, false, {{E::kAsk58}, {E::kSale129, nullptr, Event::kWriteFails}, {E::kHostApproves}, {E::kC128}}},
        {false, false, {{E::kAsk54}, {E::kSale135, nullptr, Event::kWriteFails}, {E::kHostApproves}, {E::kC128}}},
        {false, false, {{E::kAsk54}, {E::kSaleUndo, nullptr, Event::kRewriteFails}, {E::kHostApproves}, {E::kC128}}},
    };
    int failures = 0;
    for (const auto& w : walks) {
        preAuth_ = w.preAuth;
        std::string name;
        const std::string why = WalkFrom(w.confirmed, w.moves, &name);
        if (!why.empty()) {
            ++failures;
            ADD_FAILURE() << Layout() << ": " << name << ": " << (why == "-" ? "a kill's point was not reached" : why);
        }
    }
    preAuth_ = false;
    std::printf("%s: %zu named walks of the undo's reach, %d failed\n", Layout(), std::size(walks), failures);
}

// The walks of faults no search reaches within its depth: a sale marked while it awaited its word
// on a day before its cancellation's, a stop of days and a second start, its undo, the
// cancellation not confirmed; a cancellation by the sale's own terminal after the sale was
// confirmed (the terminal's last transaction on the day is the later of the two), a stop of days
// or the running module's midnights, a second start, its undo; an approval whose mark of the
// sale the log could not take, then the sale's word and the pass; a give-back whose complement's
// write fails, the sale then confirmed and cancelled again by another terminal, that
// cancellation not confirmed; a second cancellation approved while the first is with the host,
// then the first not confirmed or undone.
TEST_P(FromTheSalesApproval, TheWalksOfFaultsBeyondTheSearchesDepth)
{
    using E = Ev;
    const struct {
        bool confirmed;
        std::vector<Move> moves;
    } walks[] = {
        {false, {{E::kMidnight}, {E::kAsk58}, {E::kHostApproves}, {E::kStopDays}, {E::kStop}, {E::kSaleUndo}, {E::kC129}}},
        {false, {{E::kMidnight}, {E::kAsk54}, {E::kHostApproves}, {E::kStopDays}, {E::kStop}, {E::kSaleUndo}, {E::kCUndo}}},
        {true, {{E::kAskOwn58}, {E::kHostApproves}, {E::kStopDays}, {E::kStop}, {E::kCUndo}}},
        {true, {{E::kAskOwn58}, {E::kHostApproves}, {E::kStopFourDays}, {E::kStop}, {E::kCUndo}}},
        {false, {{E::kAsk58}, {E::kSale129}, {E::kHostApproves, nullptr, Event::kReadFails}, {E::kPass}, {E::kC128}}},
        {false, {{E::kAsk58}, {E::kSaleUndo}, {E::kHostApproves, nullptr, Event::kReadFails}, {E::kPass}, {E::kC128}}},
        {false, {{E::kAsk54}, {E::kSale135}, {E::kHostApproves, nullptr, Event::kReadFails}, {E::kStop}, {E::kC128}}},
        {false, {{E::kMidnight}, {E::kAsk58}, {E::kSale129}, {E::kHostApproves, nullptr, Event::kReadFails, true},
                 {E::kPass}, {E::kC128}}},
        {false, {{E::kMidnight}, {E::kAsk54}, {E::kSaleUndo}, {E::kHostApproves, nullptr, Event::kReadFails, true},
                 {E::kPass}, {E::kC128}}},
        {false, {{E::kMidnight}, {E::kAsk58}, {E::kSale129}, {E::kHostApproves, nullptr, Event::kRewriteFails, true},
                 {E::kPass}, {E::kC128}}},
        {false, {{E::kMidnight}, {E::kAsk58}, {E::kHostApproves, nullptr, Event::kRewriteFails, true}, {E::kSale129},
                 {E::kPass}}},
        {false, {{E::kAsk58}, {E::kHostApproves}, {E::kC129, nullptr, Event::kProbe, false, false, true}, {E::kPass},
                 {E::kSale128}, {E::kSecond54Approved}, {E::kSecond129}}},
        {false, {{E::kSecond54Approved}, {E::kSecond129, nullptr, Event::kProbe, false, false, true}, {E::kAsk58},
                 {E::kHostApproves}, {E::kPass}, {E::kC128}}},
        {true, {{E::kSecond54Approved}, {E::kSecond129, nullptr, Event::kProbe, false, false, true}, {E::kAsk58},
                {E::kHostApproves}, {E::kPass}, {E::kC128}}},
    };
    int failures = 0;
    for (const auto& w : walks) {
        std::string name;
        const std::string why = WalkFrom(w.confirmed, w.moves, &name);
        if (!why.empty()) {
            ++failures;
            ADD_FAILURE() << Layout() << ": " << name << ": " << (why == "-" ? "a kill's point was not reached" : why);
        }
    }
    std::printf("%s: %zu named walks beyond the searches' depth, %d failed\n", Layout(), std::size(walks), failures);
}

// The walks faults that once passed every test need: a time-out whose rewrite fails while the kept
// time-outs' table is full; a reversal the link refuses while the module runs past two midnights,
// then a restart; an undo of a sale its cancellation marks whose write fails; the undo of the
// earlier sale while the terminal's next sale is parked behind the opening; a give-back whose
// write fails, the pass or a stop after it; a start killed in its walk of an old day after the
// host answered the reversal the walk took there.
TEST_P(FromTheSalesApproval, TheWalksFaultsThatPassedEveryTestNeed)
{
    using E = Ev;
    const struct {
        bool confirmed;
        std::vector<Move> moves;
    } walks[] = {
        {false, {{E::kAsk58}, {E::kFillKeptTimeouts}, {E::kHostSilent, nullptr, Event::kRewriteFails}}},
        {false, {{E::kAsk54}, {E::kFillKeptTimeouts}, {E::kHostSilent, nullptr, Event::kRewriteFails}, {E::kPass}}},
        {false, {{E::kLinkDown}, {E::kSale129}, {E::kMidnight}, {E::kPass}, {E::kMidnight}, {E::kPass},
                 {E::kOtherSells}, {E::kStop}, {E::kLinkUp}}},
        {false, {{E::kLinkDown}, {E::kSaleUndo}, {E::kPass}, {E::kMidnight}, {E::kPass}, {E::kMidnight},
                 {E::kOtherSells}, {E::kPass}, {E::kStop}, {E::kLinkUp}}},
        {false, {{E::kAsk58}, {E::kHostApproves}, {E::kSaleUndo, nullptr, Event::kWriteFails}, {E::kC129}}},
        {false, {{E::kAsk58}, {E::kHostApproves}, {E::kSaleUndo, nullptr, Event::kRewriteFails}, {E::kCUndo}}},
        {false, {{E::kAsk54}, {E::kHostApproves}, {E::kSaleUndo, nullptr, Event::kRewriteFails}, {E::kPass},
                 {E::kC135}}},
        {false, {{E::kAsk58}, {E::kHostApproves}, {E::kSaleUndo, nullptr, Event::kProbe, false, true}, {E::kC129}}},
        {false, {{E::kAsk54}, {E::kHostApproves}, {E::kSaleUndo, nullptr, Event::kProbe, false, true}, {E::kCUndo}}},
        {false, {{E::kAsk58}, {E::kHostApproves}, {E::kSaleUndo, nullptr, Event::kProbe, false, true}, {E::kStop},
                 {E::kC135}}},
        {false, {{E::kMidnight}, {E::kAsk58}, {E::kHostApproves}, {E::kSaleUndo},
                 {E::kC129, nullptr, Event::kProbe, false, true}, {E::kProbeNow}, {E::kPass}}},
        {false, {{E::kMidnight}, {E::kAsk54}, {E::kHostApproves}, {E::kSale129},
                 {E::kCUndo, nullptr, Event::kProbe, false, true}, {E::kProbeNow}, {E::kStop}}},
        {false, {{E::kParkNextSale}, {E::kSaleUndo}, {E::kOpeningAnswered}}},
        {false, {{E::kParkNextSale}, {E::kSale129}, {E::kSaleUndo}, {E::kOpeningAnswered}}},
        // A start held in its walk of the old day, just after it took the old time-out's reversal
        // into the retry table, the host answering that 0420 then, and killed: the day it did not
        // walk through (the sale awaiting its word) stays kept, and the sale's undo after a start
        // days later still finds it.
        {false, {{E::kAsk58}, {E::kHostSilent}, {E::kStopFourDaysWalkHeld, "recovery-walk-held"}, {E::kStopFourDays},
                 {E::kSaleUndo}}},
    };
    int failures = 0;
    int32_t index = -1;
    ASSERT_TRUE(FindEstablishment("EMP00001", &index));
    for (const auto& w : walks) {
        // Tries enough for the reversal the link refuses to be still held past two midnights.
        Establishments().entries[index].acquirerConfig->undoLoop = 8;
        std::string name;
        const std::string why = WalkFrom(w.confirmed, w.moves, &name);
        if (!why.empty()) {
            ++failures;
            ADD_FAILURE() << Layout() << ": " << name << ": " << (why == "-" ? "a kill's point was not reached" : why);
        }
    }
    Establishments().entries[index].acquirerConfig->undoLoop = kWalkRetryLimit;
    std::printf("%s: %zu named walks of faults that passed every test, %d failed\n", Layout(), std::size(walks),
                failures);
}

// Every kind that marks its original gives it back on every word that ends it: a pre-authorisation
// another terminal cancels by its authorisation code (26), or a capture awaiting its word another
// terminal cancels (27), that cancellation then given up by its pending non-confirmation (135) -
// before or after the original's own undo, 129 or 135, with a stop between, or killed once the 26
// reads 134 - and the original's word then done; a
// bill paid by debit card (64) and its own terminal's cancellation of it (65), that cancellation
// undone, not confirmed or not confirmed as pending (plain, killed once it reads 134, after a
// stop): reversed once, the payment given back.
TEST_P(FromTheSalesApproval, TheWalksEveryCancellationsEndNeeds)
{
    using E = Ev;
    const struct {
        bool preAuth, bill, confirmed;
        std::vector<Move> moves;
        bool capture = false;
    } walks[] = {
        {true, false, false, {{E::kAskPreAuthCancellation}, {E::kHostApproves}, {E::kC135}, {E::kSaleUndo}}},
        {true, false, false, {{E::kAskPreAuthCancellation}, {E::kHostApproves}, {E::kSaleUndo}, {E::kC135}}},
        {true, false, false, {{E::kAskPreAuthCancellation}, {E::kHostApproves}, {E::kC135}, {E::kStop}, {E::kSale129}}},
        {true, false, false,
         {{E::kAskPreAuthCancellation}, {E::kHostApproves}, {E::kSale129}, {E::kC135, kKillPendingRewritten}}},
        {false, true, true, {{E::kAskBillCancellation}, {E::kHostApproves}, {E::kCUndo}}},
        {false, true, true, {{E::kAskBillCancellation}, {E::kHostApproves}, {E::kC129}}},
        {false, true, true, {{E::kAskBillCancellation}, {E::kHostApproves}, {E::kC135}}},
        {false, true, true, {{E::kAskBillCancellation}, {E::kHostApproves}, {E::kC135, kKillPendingRewritten}}},
        {false, true, true, {{E::kAskBillCancellation}, {E::kHostApproves}, {E::kStop}, {E::kCUndo}}},
        {false, false, false, {{E::kAskCaptureCancellation}, {E::kHostApproves}, {E::kC135}, {E::kSaleUndo}}, true},
        {false, false, false, {{E::kAskCaptureCancellation}, {E::kHostApproves}, {E::kSale129}, {E::kC135}}, true},
        {false, false, false, {{E::kAskCaptureCancellation}, {E::kHostApproves}, {E::kC135}, {E::kStop}, {E::kSale135}},
         true},
    };
    int failures = 0;
    for (const auto& w : walks) {
        preAuth_ = w.preAuth;
        bill_ = w.bill;
        capture_ = w.capture;
        std::string name;
        const std::string why = WalkFrom(w.confirmed, w.moves, &name);
        if (!why.empty()) {
            ++failures;
            ADD_FAILURE() << Layout() << ": " << name << ": " << (why == "-" ? "a kill's point was not reached" : why);
        }
    }
    preAuth_ = bill_ = capture_ = false;
    std::printf("%s: %zu named walks of every cancellation's end, %d failed\n", Layout(), std::size(walks), failures);
}

// The cancellation of a sale whose own undo, 129 or 135 the mark keeps, undone or not confirmed
// while the rewrites of the sale's day file fail: the sale's 0420 goes; a rewrite of its record
// that fails while its complement's goes must not lose the word kept there, or the pass gives the
// sale back as confirmed (4, the probe "00") while the host holds it reversed. These are also the
// walks of the window between a failed give-back write and its pass (the unwritten undo kept for
// the pass).
TEST_P(FromTheSalesApproval, AGiveBackWhoseRewriteFailsLeavesTheReversedSaleStanding)
{
    using E = Ev;
    const std::vector<Move> walks[] = {
        {{E::kAsk58}, {E::kHostApproves}, {E::kSaleUndo}, {E::kC129, nullptr, Event::kRewriteFails}},
        {{E::kAsk58}, {E::kHostApproves}, {E::kSaleUndo}, {E::kC129, nullptr, Event::kRewriteFails}, {E::kStop}},
        {{E::kAsk54}, {E::kHostApproves}, {E::kSale129}, {E::kCUndo, nullptr, Event::kRewriteFails}, {E::kPass}},
        {{E::kAsk58}, {E::kHostApproves}, {E::kSale135}, {E::kC135, nullptr, Event::kRewriteFails}, {E::kMidnight}},
        // The sale's day file alone failing (the cancellation, of the next day, takes its writes).
        {{E::kMidnight}, {E::kAsk58}, {E::kHostApproves}, {E::kSaleUndo}, {E::kC129, nullptr, Event::kRewriteFails, true}},
        {{E::kMidnight}, {E::kAsk58}, {E::kHostApproves}, {E::kSaleUndo}, {E::kC129, nullptr, Event::kRewriteFails, true},
         {E::kStop}},
        {{E::kMidnight}, {E::kAsk54}, {E::kHostApproves}, {E::kSale129}, {E::kCUndo, nullptr, Event::kRewriteFails, true},
         {E::kPass}, {E::kStop}},
    };
    for (const auto& moves : walks) {
        std::string name;
        const std::string why = WalkFrom(false, moves, &name);
        EXPECT_EQ(why, "") << Layout() << ": " << name;
    }
}

// The words a mark keeps, and a kept mark (the approval's mark the log could not take, the sale's
// day file refusing its rewrites), each walk's fault having once passed every test:
//   - a pre-authorisation marked while it awaited its word (4), its cancellation not confirmed,
//     then its own 129: the give-back leaves it awaiting as before (4), so that 129 reverses it;
//   - a sale's 129 kept with the kept mark, then the pass makes the mark: the mark keeps that
//     129, and the cancellation's 129 reverses the sale;
//   - a sale's 128 kept with the kept mark, then its undo: the first word counts (the undo of a
//     confirmed sale changes nothing), and the cancellation's 129 confirms the sale, never
//     reverses it;
//   - a pre-authorisation's 128 (a confirmation asks nothing of it) then its undo, with the kept
//     mark: the undo is the word kept, and the cancellation's 129 reverses it.
TEST_P(FromTheSalesApproval, TheWalksOfWordsKeptUnderAMarkOrAKeptMark)
{
    using E = Ev;
    const Move approvedUnmarked{E::kHostApproves, nullptr, Event::kRewriteFails, true};
    const Move sale128Kept{E::kSale128, nullptr, Event::kRewriteFails, true};
    const Move sale129Kept{E::kSale129, nullptr, Event::kRewriteFails, true};
    const Move saleUndoKept{E::kSaleUndo, nullptr, Event::kRewriteFails, true};
    const struct {
        bool preAuth;
        bool firstWordCounts;  // a later word of the sale's terminal is judged as nothing
        std::vector<Move> moves;
    } walks[] = {
        {true, false, {{E::kAskPreAuthCancellation}, {E::kHostApproves}, {E::kC129}, {E::kSale129}}},
        {false, false, {{E::kMidnight}, {E::kAsk58}, approvedUnmarked, sale129Kept, {E::kPass}, {E::kC129}}},
        {false, true, {{E::kMidnight}, {E::kAsk58}, approvedUnmarked, sale128Kept, saleUndoKept, {E::kC129}}},
        {true, false,
         {{E::kMidnight}, {E::kAskPreAuthCancellation}, approvedUnmarked, sale128Kept, saleUndoKept, {E::kC129}}},
    };
    const auto saleWord = [](Ev e) {
        return e == Ev::kSale128 || e == Ev::kSale129 || e == Ev::kSale134 || e == Ev::kSale135 || e == Ev::kSaleUndo;
    };
    for (const auto& w : walks) {
        preAuth_ = w.preAuth;
        std::string name, why;
        if (!w.firstWordCounts) {
            why = WalkFrom(false, w.moves, &name);
        } else if (!Root(false)) {
            why = "the root was not reached";
        } else {
            name = "sale approved, awaiting its word";
            for (const Move& m : w.moves) {
                name += " → " + MoveName(m);
                const Run before = run_;
                if (!Play(m)) {
                    why = "-";
                    break;
                }
                if (saleWord(m.ev) && before.saleWord != 0) {
                    // Its terminal spoke before: the judge holds the sale to that first word.
                    run_.saleWord = before.saleWord;
                    run_.saleUndoDone = before.saleUndoDone;
                    run_.saleUndoLost = before.saleUndoLost;
                    run_.saleUndoRow = before.saleUndoRow;
                    name += " (a later word)";
                }
            }
            if (why.empty()) why = FinishAndJudge();
        }
        EXPECT_EQ(why, "") << Layout() << ": " << name;
    }
    preAuth_ = false;
}

}  // namespace
