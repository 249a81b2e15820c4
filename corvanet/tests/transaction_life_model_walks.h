// transaction_life_model_walks.h - a part of the life model's walks, included once, in order, by
// transaction_life_model_test.cpp into its one translation unit (no other file may include it).
// The named walks: the sequences of the faults found before, each walked to its end whatever it
// meets on the way and named by its fault when it comes back; the work a fault leaves owed, the
// full tables of kept work, the recovery across days, the starts cut short.
//   - a new named walk: a row of the table of its theme (kNamedWalks for a fault found, or the
//     table beside the test it belongs to); a walk that needs its own set-up: a TEST_P here.

#pragma once

namespace {

// The sequences of faults found in the module before, each walked to its end whatever it meets
// on the way (every departure from the model is reported, and the walk goes on from the module's
// records): they name the fault when it comes back.
const NamedWalk kNamedWalks[] = {
    {"two cancellations of one sale with a late approval and a 129", Kind::kCancellation, Start::kUnanswered,
     {Event::kOtherAsks, Event::kOtherApprove, Event::kOther128, Event::kApprove, Event::k129, Event::kOtherAsks}},
    {"two cancellations of one sale with a late approval and an undo", Kind::kCancellation, Start::kUnanswered,
     {Event::kOtherAsks, Event::kOtherApprove, Event::kOther128, Event::kApprove, Event::kUndo}},
    {"two cancellations of yesterday's sale with a late approval and a 129", Kind::kCancellationOfYesterday,
     Start::kUnanswered,
     {Event::kOtherAsks, Event::kOtherApprove, Event::kOther128, Event::kApprove, Event::k129}},
    {"undo on a full disk, repeated, then the pass", Kind::kPreAuthorisation, Start::kApproved,
     {Event::kWriteFails, Event::kUndo, Event::kUndo, Event::kPass, Event::kPass}},
    {"undo of a cancellation on a full disk, repeated, then the pass", Kind::kCancellation, Start::kApproved,
     {Event::kWriteFails, Event::kUndo, Event::kUndo, Event::kPass}},
    {"undo on a full disk, then the pass", Kind::kPreAuthorisation, Start::kApproved,
     {Event::kWriteFails, Event::kUndo, Event::kPass, Event::kPass}},
    {"129 on a full disk, repeated, then the pass", Kind::kPreAuthorisation, Start::kApproved,
     {Event::kWriteFails, Event::k129, Event::k129, Event::kPass}},
    {"time-out on a full disk, then the pass and a restart", Kind::kCreditSale, Start::kUnanswered,
     {Event::kWriteFails, Event::kTimeout, Event::kPass, Event::kRestart}},
    {"a time-out at its expiry, then the late approval", Kind::kCreditSale, Start::kUnanswered,
     {Event::kTimeoutAtExpiry, Event::kApprove, Event::k128}},
    {"the 0430 after a re-send, then the pass", Kind::kCreditSale, Start::kApproved,
     {Event::k129, Event::kPass, Event::kReversalsAnswered, Event::kPass, Event::kPass}},
    {"a reversal the host loses, sent again at its pace up to its limit, again after a restart",
     Kind::kCreditSale, Start::kApproved,
     {Event::k129, Event::kReversalsLost, Event::kPass, Event::kPass, Event::kPass, Event::kRestart, Event::kPass,
      Event::kPass}},
    {"a time-out's reversal the host loses across midnight", Kind::kPreAuthorisation, Start::kUnanswered,
     {Event::kTimeout, Event::kReversalsLost, Event::kNextDay, Event::kPass, Event::kPass}},
    {"a 129 whose reversal cannot be inserted, then the 128, the pass and a restart", Kind::kCreditSale,
     Start::kApproved, {Event::kInsertFails, Event::k129, Event::k128, Event::kPass, Event::kRestart}},
    {"an undo whose record cannot be inserted, repeated after midnight", Kind::kPreAuthorisation, Start::kApproved,
     {Event::kInsertFails, Event::kUndo, Event::kNextDay, Event::kUndo, Event::kPass}},
    // The double fault the README names: the reversal held in memory is lost with the kill; the
    // model holds the module to nothing worse (no second reversal, no confirmation).
    {"a 129 whose reversal cannot be inserted while its state write goes, then a restart", Kind::kCreditSale,
     Start::kApproved, {Event::kInsertFails, Event::k129, Event::kRestart}},
    // No room in the time-out table: the new request is refused before the host, its record
    // failed, while what the walk already has in the table goes on.
    {"a second terminal's sale on a full time-out table while the first waits", Kind::kCreditSale, Start::kUnanswered,
     {Event::kTimeoutTableFull, Event::kOtherAsks, Event::kApprove, Event::k128, Event::kPass}},
    {"a second cancellation on a full time-out table", Kind::kCancellation, Start::kRefused,
     {Event::kTimeoutTableFull, Event::kOtherAsks, Event::kPass, Event::kRestart}},
    {"a new sale on a full time-out table, then the time-out and a restart", Kind::kPreAuthorisation,
     Start::kApproved, {Event::kTimeoutTableFull, Event::kNewRequest, Event::kTimeout, Event::kRestart}},
    // The host's 0430 on the line while its 0420 is still being sent: it ends the reversal, and
    // no later pass or restart sends that 0420 again.
    {"a 129's reversal answered as it leaves, then the passes", Kind::kCreditSale, Start::kApproved,
     {Event::kReversalsAnsweredAsSent, Event::k129, Event::kPass, Event::kPass}},
    {"an undo's reversal answered as it leaves, then the pass", Kind::kPreAuthorisation, Start::kApproved,
     {Event::kReversalsAnsweredAsSent, Event::kUndo, Event::kPass}},
    {"the recovery's reversal answered as it leaves", Kind::kCancellation, Start::kUnanswered,
     {Event::kReversalsAnsweredAsSent, Event::kRestart, Event::kPass}},
    // The pass meets a reversal answered since it was last sent: the re-send the 0430 answered at
    // once is the last.
    {"a lost reversal's re-send answered as it leaves, then the passes", Kind::kDebit, Start::kApproved,
     {Event::k129, Event::kReversalsLost, Event::kReversalsAnsweredAsSent, Event::kPass, Event::kPass,
      Event::kRestart}},
    // The reversal is on record though its insert said it failed: the pass finds the record and
    // leaves it at one reversal, one 0420.
    {"a 129 whose reversal lands while its insert reports failure, then the pass", Kind::kCreditSale,
     Start::kApproved, {Event::kInsertsLandFailing, Event::k129, Event::kPass}},
    {"an undo whose reversal lands while its insert reports failure, then the pass", Kind::kPreAuthorisation,
     Start::kApproved, {Event::kInsertsLandFailing, Event::kUndo, Event::kPass}},
    // Two answers taken one after the other by the host link: their receipts go to the reprint
    // store in one transaction, which SQLite rolls back at the second row (the first is gone with
    // it): the first is stored again on its own, the second named in the audit.
    {"T and U approved in one receipt batch that SQLite rolls back at U's row", Kind::kCreditSale, Start::kApproved,
     {Event::kOtherAsks, Event::kReceiptBatchRolledBack, Event::kOtherApprove, Event::k128, Event::kOther128,
      Event::kPass}},
    {"U and T approved in one receipt batch that SQLite rolls back at T's row", Kind::kDebit, Start::kUnanswered,
     {Event::kOtherAsks, Event::kOtherApprove, Event::kReceiptBatchRolledBack, Event::kApprove, Event::k128,
      Event::kPass}},
    // The terminal's confirmation comes before the host link has stored the receipts it keeps:
    // taking the reprint store's order, it stores them first and finds its sale's row to mark.
    {"a confirmation while the host link keeps its sale's receipt", Kind::kCreditSale, Start::kApproved,
     {Event::k128, Event::kPass}},
    {"two sales' confirmations while the host link keeps both receipts", Kind::kCreditSale, Start::kUnanswered,
     {Event::kOtherAsks, Event::kApprove, Event::kOtherApprove, Event::kOther128, Event::k128, Event::kPass}},
    // A refusal whose record cannot be read leaves the time-out table with the refusal kept: its
    // time-outs, at their expiry and long after, reverse nothing and tell the terminal nothing more.
    {"a sale's refusal whose record cannot be read, then its time-outs", Kind::kCreditSale, Start::kUnanswered,
     {Event::kReadFails, Event::kRefuse, Event::kTimeoutAtExpiry, Event::kTimeout, Event::kPass}},
    {"a cancellation's refusal whose record cannot be read, then its time-out", Kind::kCancellation,
     Start::kUnanswered, {Event::kReadFails, Event::kRefuse, Event::kTimeout, Event::kPass, Event::kRestart}},
    {"TERM0002's refusal whose record cannot be read, then the time-out", Kind::kDebit, Start::kApproved,
     {Event::kOtherAsks, Event::kReadFails, Event::kOtherRefuse, Event::kTimeout, Event::kUndo, Event::kPass}},
    // The terminal's NIDs come round over requests refused without a record: its undo of the last
    // of them names the NID after its confirmed cancellation's (or its sale's, confirmed or
    // awaiting its word), and acts on that refused request alone, across a restart too.
    {"a confirmed cancellation, the terminal's NIDs round over refusals, its undo", Kind::kCancellation,
     Start::kApproved, {Event::k128, Event::kNidComesRound, Event::kUndo, Event::kPass}},
    {"a confirmed sale, the terminal's NIDs round over refusals, a restart, its undo", Kind::kCreditSale,
     Start::kApproved, {Event::k128, Event::kNidComesRound, Event::kRestart, Event::kUndo, Event::kPass}},
    {"a sale awaiting its word, the terminal's NIDs round over refusals, its undo, its 128", Kind::kDebit,
     Start::kApproved, {Event::kNidComesRound, Event::kUndo, Event::k128, Event::kPass}},
};

TEST_P(TransactionLifeModel, TheSequencesOfFaultsFoundBefore)
{
    EnableReprintStore();
    const int failures = WalkNamed(kNamedWalks, std::size(kNamedWalks));
    std::printf("%s: %zu named sequences, %d failed\n", Layout(), std::size(kNamedWalks), failures);
}

// A reversal recorded in the day's last second and built after midnight: the 129, the undo or the
// time-out that makes it meets 23:59:59 and the clock passes midnight at its first write to the
// log. Its record lies on the day it was made, and the 0420 (and every re-send of it) names that
// day and second; the walk then goes on into the new day.
struct MidnightWalk {
    const char* name;
    Kind kind;
    Start start;
    Event acrossMidnight;
    std::vector<Event> after;
};
const MidnightWalk kAcrossMidnightWalks[] = {
    {"a sale's 129 in the day's last second", Kind::kCreditSale, Start::kApproved, Event::k129,
     {Event::kReversalsLost, Event::kPass, Event::kRestart, Event::kPass}},
    {"a debit's undo in the day's last second", Kind::kDebit, Start::kApproved, Event::kUndo, {Event::kPass}},
    {"a pre-authorisation's undo in the day's last second", Kind::kPreAuthorisation, Start::kApproved,
     Event::kUndo, {Event::kNextDayRestart}},
    {"a cancellation's 129 in the day's last second", Kind::kCancellation, Start::kApproved, Event::k129,
     {Event::kPass}},
    {"a sale's time-out in the day's last second", Kind::kCreditSale, Start::kUnanswered, Event::kTimeout,
     {Event::kApprove, Event::kPass}},
};

TEST_P(TransactionLifeModel, AReversalRecordedInTheDaysLastSecondIsNamedByItsRecordsDate)
{
    for (const MidnightWalk& w : kAcrossMidnightWalks) {
        SCOPED_TRACE(w.name);
        if (!Begin(w.kind, w.start)) continue;
        progress_.name = std::string(w.name) + ": " + progress_.name;
        bool passed = StepAcrossMidnightAtItsFirstWrite(w.acrossMidnight);
        for (Event e : w.after) passed = Advance(e, false, true) && passed;
        if (!Advance(Event::kProbe, true) || !passed)
            ADD_FAILURE() << Layout() << ": \"" << w.name << "\" failed (the steps above)";
    }
}

// What one failed read or write leaves owed, each walk judged at its end after a day of passes
// with no restart (then a restart days later): a request waiting at a stop whose restart cannot
// read the log; the same after a stop of days, with new days and restarts after it; a time-out
// whose read fails; a reversal whose insert lands while it reports failure; a reversal whose
// record cannot be read at its re-sends; an answer, a 129 or an undo whose record cannot be
// written. And a reversal on record on the day after the transaction's, searched for again by a
// second 129 or undo while the transaction's own write keeps failing: one reversal, never two.
const NamedWalk kOwedWorkWalks[] = {
    {"a sale waiting at a stop, its restart's reads failing", Kind::kCreditSale, Start::kUnanswered,
     {Event::kReadFails, Event::kRestart}},
    {"a cancellation waiting at a stop, its restart's reads failing", Kind::kCancellation, Start::kUnanswered,
     {Event::kReadFails, Event::kRestart}},
    {"a sale waiting, stopped four days, the start's reads failing", Kind::kCreditSale, Start::kUnanswered,
     {Event::kReadFails, Event::kStopDaysLater}},
    {"a sale waiting, stopped four days, the start's reads failing, the pass, new days and restarts",
     Kind::kCreditSale, Start::kUnanswered,
     {Event::kReadFails, Event::kStopDaysLater, Event::kPass, Event::kNextDayRestart, Event::kNextDayRestart}},
    {"a sale's time-out whose read fails, the pass", Kind::kDebit, Start::kUnanswered,
     {Event::kReadFails, Event::kTimeout, Event::kPass}},
    {"a sale's time-out whose read fails", Kind::kCreditSale, Start::kUnanswered,
     {Event::kReadFails, Event::kTimeout}},
    {"a pre-authorisation's time-out whose read fails past midnight", Kind::kPreAuthorisation, Start::kUnanswered,
     {Event::kNextDay, Event::kReadFails, Event::kTimeout}},
    {"an undo whose reversal lands while its insert reports failure", Kind::kPreAuthorisation, Start::kApproved,
     {Event::kInsertsLandFailing, Event::kUndo}},
    {"a 129 whose reversal lands while its insert reports failure, the pass, the late 128", Kind::kCreditSale,
     Start::kApproved, {Event::kInsertsLandFailing, Event::k129, Event::kPass, Event::k128}},
    {"a lost reversal whose record cannot be read at its re-send", Kind::kCreditSale, Start::kApproved,
     {Event::k129, Event::kReversalsLost, Event::kReadFails, Event::kPass}},
    {"a cancellation undone while the log's rewrites fail", Kind::kCancellation, Start::kApproved,
     {Event::kRewriteFails, Event::kUndo}},
    {"a cancellation's 129 while the log's rewrites fail", Kind::kCancellation, Start::kApproved,
     {Event::kRewriteFails, Event::k129}},
    {"a sale's 129 while the log's rewrites fail, the late 128", Kind::kCreditSale, Start::kApproved,
     {Event::kRewriteFails, Event::k129, Event::k128}},
    {"a sale's approval on a full disk", Kind::kCreditSale, Start::kUnanswered, {Event::kWriteFails, Event::kApprove}},
    {"a sale's approval on a full disk, the pass", Kind::kCreditSale, Start::kUnanswered,
     {Event::kWriteFails, Event::kApprove, Event::kPass}},
    {"a cancellation's approval on a full disk", Kind::kCancellation, Start::kUnanswered,
     {Event::kWriteFails, Event::kApprove}},
    {"a cancellation's approval while the log's rewrites fail", Kind::kCancellation, Start::kUnanswered,
     {Event::kRewriteFails, Event::kApprove}},
    {"a cancellation undone while the log's inserts fail", Kind::kCancellation, Start::kApproved,
     {Event::kInsertFails, Event::kUndo}},
    {"a cancellation's refusal on a full disk", Kind::kCancellation, Start::kUnanswered,
     {Event::kWriteFails, Event::kRefuse}},
    {"a sale's time-out while the log's rewrites fail", Kind::kCreditSale, Start::kUnanswered,
     {Event::kRewriteFails, Event::kTimeout}},
    {"a sale waiting at a stop, its restart's rewrites failing", Kind::kCreditSale, Start::kUnanswered,
     {Event::kRewriteFails, Event::kRestart}},
    {"a sale's refusal whose record cannot be read", Kind::kCreditSale, Start::kUnanswered,
     {Event::kReadFails, Event::kRefuse}},
    {"an approved sale, midnight, rewrites failing, 129, then 129", Kind::kCreditSale, Start::kApproved,
     {Event::kNextDay, Event::kRewriteFails, Event::k129, Event::kRewriteFails, Event::k129}},
    {"an approved sale, midnight, rewrites failing, undo, then undo", Kind::kCreditSale, Start::kApproved,
     {Event::kNextDay, Event::kRewriteFails, Event::kUndo, Event::kRewriteFails, Event::kUndo}},
    {"an approved sale, midnight, rewrites failing, 129, then undo", Kind::kCreditSale, Start::kApproved,
     {Event::kNextDay, Event::kRewriteFails, Event::k129, Event::kRewriteFails, Event::kUndo}},
    {"an approved sale, midnight, rewrites failing, 129, the pass, then 129", Kind::kCreditSale, Start::kApproved,
     {Event::kNextDay, Event::kRewriteFails, Event::k129, Event::kRewriteFails, Event::kPass, Event::kRewriteFails,
      Event::k129}},
};

TEST_P(TransactionLifeModel, WhatAFaultLeavesOwedIsDoneByThePasses)
{
    EnableReprintStore();
    for (KnownOwedFault& k : g_knownOwedFaults) k.shown = 0;
    const int failures = WalkNamed(kOwedWorkWalks, std::size(kOwedWorkWalks));
    std::printf("%s: %zu named sequences of owed work, %d failed\n", Layout(), std::size(kOwedWorkWalks), failures);
    for (const KnownOwedFault& k : g_knownOwedFaults) {
        EXPECT_GT(k.shown, 0) << "the known fault \"" << k.what << "\" no longer shows: take it off the known faults";
    }
}

// Faults that outlast one step: a log that keeps failing across the passes that retry what it
// left (each pass meeting the same fault, then the log heals), at its reads, its rewrites and its
// inserts, over the work the module keeps for its passes (an answer, a time-out, a give-back, an
// undo, the start-up's walk); the sold sale's own day file failing while the others go; and the
// day files holding another module's records beside the walk's (never touched). Each walk is
// judged at its end after a day of passes with no restart, then a restart days later.
struct LastingFaultWalk {
    const char* name;
    Kind kind;
    Start start;
    std::vector<Event> events;
    bool salesDay = false;       // the faults act on the cancelled sale's day file only
    bool anotherModule = false;  // another module's records in the walk's day files
    bool rewritesLand = false;   // a failing rewrite reaches the file while it reports failure
};
const LastingFaultWalk kLastingFaultWalks[] = {
    {"a sale's approval while the rewrites fail through two passes", Kind::kCreditSale, Start::kUnanswered,
     {Event::kRewriteFails, Event::kApprove, Event::kRewriteFails, Event::kPass, Event::kRewriteFails, Event::kPass,
      Event::kPass}},
    {"a cancellation's approval while the rewrites fail through two passes", Kind::kCancellation, Start::kUnanswered,
     {Event::kRewriteFails, Event::kApprove, Event::kRewriteFails, Event::kPass, Event::kRewriteFails, Event::kPass,
      Event::kPass}},
    {"a refusal whose record cannot be read through two passes", Kind::kDebit, Start::kUnanswered,
     {Event::kReadFails, Event::kRefuse, Event::kReadFails, Event::kPass, Event::kReadFails, Event::kPass,
      Event::kPass}},
    {"a time-out whose record cannot be read through two passes", Kind::kCreditSale, Start::kUnanswered,
     {Event::kReadFails, Event::kTimeout, Event::kReadFails, Event::kPass, Event::kReadFails, Event::kPass,
      Event::kPass}},
    {"a 129 whose reversal cannot be inserted through two passes", Kind::kCreditSale, Start::kApproved,
     {Event::kInsertFails, Event::k129, Event::kInsertFails, Event::kPass, Event::kInsertFails, Event::kPass,
      Event::kPass}},
    {"an undo while the rewrites fail through two passes, the late 128", Kind::kPreAuthorisation, Start::kApproved,
     {Event::kRewriteFails, Event::kUndo, Event::kRewriteFails, Event::kPass, Event::kRewriteFails, Event::kPass,
      Event::k128, Event::kPass}},
    {"a cancellation undone while the rewrites fail through two passes", Kind::kCancellation, Start::kApproved,
     {Event::kRewriteFails, Event::kUndo, Event::kRewriteFails, Event::kPass, Event::kRewriteFails, Event::kPass,
      Event::kPass}},
    // The start-up's walk, retried by the passes, meets a request of this run whose refusal waits
    // in memory for a log that takes it: the request is not the walk's to reverse.
    {"a restart's reads failing, another terminal's refusal kept while the rewrites fail through the pass",
     Kind::kCreditSale, Start::kUnanswered,
     {Event::kReadFails, Event::kRestart, Event::kOtherAsks, Event::kRewriteFails, Event::kOtherRefuse,
      Event::kRewriteFails, Event::kPass, Event::kPass}},
    {"a restart's reads failing, another terminal's approval kept while the rewrites fail through the pass",
     Kind::kCreditSale, Start::kUnanswered,
     {Event::kReadFails, Event::kRestart, Event::kOtherAsks, Event::kRewriteFails, Event::kOtherApprove,
      Event::kRewriteFails, Event::kPass, Event::kPass}},
    // The give-back of yesterday's sale waits while its day file cannot take it, pass after pass.
    {"yesterday's sale given back by an undo while its day file's rewrites fail through the pass",
     Kind::kCancellationOfYesterday, Start::kApproved,
     {Event::kRewriteFails, Event::kUndo, Event::kRewriteFails, Event::kPass, Event::kPass}, true},
    {"yesterday's sale given back by a 129 while its day file's rewrites fail through two passes",
     Kind::kCancellationOfYesterday, Start::kApproved,
     {Event::kRewriteFails, Event::k129, Event::kRewriteFails, Event::kPass, Event::kRewriteFails, Event::kPass,
      Event::kPass}, true},
    {"a restart beside another module's records, a stop of days, midnight", Kind::kCreditSale, Start::kApproved,
     {Event::kRestart, Event::k129, Event::kStopDaysLater, Event::kNextDay, Event::kPass}, false, true},
    {"a cancellation waiting at a stop beside another module's records, the restart's reads failing, the pass",
     Kind::kCancellation, Start::kUnanswered, {Event::kReadFails, Event::kRestart, Event::kPass}, false, true},
    {"a pre-authorisation in flight across midnight beside another module's records, a start four days later",
     Kind::kPreAuthorisation, Start::kUnanswered, {Event::kNextDay, Event::kStopDaysLater, Event::kPass}, false, true},
    // The start after a stop of days cannot read its own day's file, where another module wrote:
    // the search for the newest day of this module's records stops there, and this run writes its
    // own records there in the start-up's very second; the pass resumes the search, which must
    // take them for this run's and go on back to the day the stopped run left its request on.
    {"a start days later whose reads fail beside another module's records, this run's sale in the start-up's "
     "second, the pass",
     Kind::kCreditSale, Start::kUnanswered,
     {Event::kReadFails, Event::kStopDaysLater, Event::kOtherAsks, Event::kOtherApprove, Event::kOther128,
      Event::kPass},
     false, true},
    {"a time-out whose read fails through the pass beside another module's records", Kind::kDebit,
     Start::kUnanswered, {Event::kReadFails, Event::kTimeout, Event::kReadFails, Event::kPass, Event::kPass}, false,
     true},
    // The approval's rewrite reaches the record while it reports failure: the terminal hears
    // "Servico indisp." while the record reads approved, and the approval kept for the pass meets
    // the record as the terminal's next word leaves it.
    {"a sale's approval whose rewrite lands while reporting failure, the 129, the pass", Kind::kCreditSale,
     Start::kUnanswered, {Event::kRewriteFails, Event::kApprove, Event::k129, Event::kPass}, false, false, true},
    {"a sale's approval whose rewrite lands while reporting failure, the 128, the pass", Kind::kCreditSale,
     Start::kUnanswered, {Event::kRewriteFails, Event::kApprove, Event::k128, Event::kPass}, false, false, true},
    {"a sale's approval whose rewrite lands while reporting failure, the undo, the pass", Kind::kDebit,
     Start::kUnanswered, {Event::kRewriteFails, Event::kApprove, Event::kUndo, Event::kPass}, false, false, true},
    {"a sale's approval whose rewrite lands while reporting failure, the pass", Kind::kCreditSale,
     Start::kUnanswered, {Event::kRewriteFails, Event::kApprove, Event::kPass}, false, false, true},
    {"a pre-authorisation's approval whose rewrite lands while reporting failure, the pass",
     Kind::kPreAuthorisation, Start::kUnanswered, {Event::kRewriteFails, Event::kApprove, Event::kPass}, false, false,
     true},
};

TEST_P(TransactionLifeModel, ALogThatKeepsFailingForAWhileThenHeals)
{
    EnableReprintStore();
    int failures = 0;
    for (const LastingFaultWalk& w : kLastingFaultWalks) {
        SCOPED_TRACE(w.name);
        g_rewritesLand = w.rewritesLand;
        const bool passed = WalkBesideOrOnOneDay(w.kind, w.start, w.events, w.salesDay, w.anotherModule);
        g_rewritesLand = false;
        if (passed) continue;
        ++failures;
        std::string sequence = std::to_string(int(w.kind)) + " " + std::to_string(int(w.start));
        for (Event e : w.events) sequence += " " + std::to_string(int(e));
        ADD_FAILURE() << Layout() << ": \"" << w.name << "\" failed (the steps above); replay: "
                      << (w.salesDay ? "CORVANET_LIFE_DAY=sale " : "")
                      << (w.anotherModule ? "CORVANET_LIFE_BESIDE=module " : "")
                      << (w.rewritesLand ? "CORVANET_LIFE_REWRITES=land " : "") << "CORVANET_LIFE_WALK=\"" << sequence
                      << "\"";
    }
    std::printf("%s: %zu sequences of lasting faults, %d failed\n", Layout(), std::size(kLastingFaultWalks), failures);
}

// Another module wrote on the day the module starts after a stop of days: the start cannot read
// that day's file, so its search for the newest day of this module's records stops there; this
// run then writes its own records on that day (a few seconds into the run) before the pass
// resumes the search, which must take them for this run's and go on back to the day the stopped
// run left its request on.
TEST_P(TransactionLifeModel, TheResumedSearchForTheNewestDaySkipsThisRunsOwnRecords)
{
    EnableReprintStore();
    anotherModules_.clear();
    ASSERT_TRUE(Begin(Kind::kCreditSale, Start::kUnanswered));
    PlantAnotherModulesRecords();
    bool passed = Advance(Event::kReadFails, false, true);
    passed = Advance(Event::kStopDaysLater, false, true) && passed;
    g_clock += 5;
    RefreshCurrentDate();
    progress_.name += " → 5 s on";
    for (Event e : {Event::kOtherAsks, Event::kOtherApprove, Event::kOther128, Event::kPass})
        passed = Advance(e, false, true) && passed;
    passed = Advance(Event::kProbe, true) && passed;
    const std::string why = AnotherModulesTouched();
    EXPECT_EQ(why, "");
    EXPECT_TRUE(passed) << "replay: this test";
}

// The kept answers' table filled to its end by other terminals' refusals the log could not take;
// the walk's sale is then approved while the log's rewrites still fail: with no room to keep it,
// the terminal must not hear the approval (its record still waits for the host, reversed by the
// next start). The pass writes the other sales' refusals.
TEST_P(TransactionLifeModel, AFullTableOfKeptAnswersTellsNoApproval)
{
    EnableReprintStore();
    for (Kind k : {Kind::kCreditSale, Kind::kCancellation}) {
        ASSERT_TRUE(Begin(k, Start::kUnanswered));
        KeepOtherTerminalsAnswers(kKeptAnswerSlots, false);
        if (HasFatalFailure()) return;
        progress_.name += " → the kept answers' table filled by other terminals' refusals";
        bool passed = true;
        for (Event e : {Event::kRewriteFails, Event::kApprove, Event::kPass, Event::kRestart})
            passed = Advance(e, false, true) && passed;
        EXPECT_TRUE(Advance(Event::kProbe, true) && passed) << "replay: this test (" << KindName(k) << ")";
    }
}

// A kill between two writes of the work the passes do for what the log could not take: the
// pass cancelling a kept approval, killed once its reversal is on record and before the record says
// undone; the pass writing an undo the log could not take, killed once the cancellation reads undone
// and before the sale it cancelled is given back. The start that follows finishes either (one
// reversal, the sale given back), then every walk's end.
TEST_P(TransactionLifeModel, AKillBetweenTheWritesOfWorkKeptForThePass)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points";
    EnableReprintStore();
    const struct Case {
        const char* what;
        Kind kind;
        Start start;
        std::vector<Event> before;  // the events that leave the work kept for the pass
        const char* point;
    } cases[] = {
        {"a sale's approval the log could not take", Kind::kCreditSale, Start::kUnanswered,
         {Event::kRewriteFails, Event::kApprove}, kKillKeptApprovalReversalRecorded},
        {"a pre-authorisation's approval the log could not take", Kind::kPreAuthorisation, Start::kUnanswered,
         {Event::kWriteFails, Event::kApprove}, kKillKeptApprovalReversalRecorded},
        {"a cancellation's undo the log could not take", Kind::kCancellation, Start::kApproved,
         {Event::kRewriteFails, Event::kUndo}, kKillSettledOriginalRewritten},
        {"a cancellation's 129 the log could not take", Kind::kCancellationOfYesterday, Start::kApproved,
         {Event::kRewriteFails, Event::k129}, kKillSettledOriginalRewritten},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Begin(c.kind, c.start));
        bool passed = true;
        for (Event e : c.before) passed = Advance(e, false, true) && passed;
        progress_.name += std::string(" → the pass killed at ") + c.point;
        ASSERT_TRUE(KilledAt(Event::kPass, c.point)) << progress_.name << ": the pass never reached " << c.point;
        // The start on what the child left (the model takes the records as they read then).
        progress_.name += " → restart";
        Restart();
        progress_.seen = Look();
        Resync(progress_.model, progress_.seen);
        EXPECT_TRUE(Advance(Event::kProbe, true) && passed) << "replay: this test (" << c.what << ")";
    }
}

// The table of time-outs kept for a log that cannot be read filled to its end by other
// terminals' time-outs; the walk's request then times out while the log still cannot be read, or
// while it cannot rewrite the request (its reversal on record, among the others' held ones), with
// no room to keep it. The passes, the host answering what they send, must still end it - reversed
// once - and the others with it.
TEST_P(TransactionLifeModel, AFullTableOfKeptTimeOutsLeavesNoRequestUnended)
{
    EnableReprintStore();
    const std::pair<Event, Kind> cases[] = {{Event::kReadFails, Kind::kCreditSale},
                                            {Event::kReadFails, Kind::kCancellation},
                                            {Event::kRewriteFails, Kind::kCreditSale},
                                            {Event::kRewriteFails, Kind::kCancellation}};
    for (const auto& [fault, k] : cases) {
        ASSERT_TRUE(Begin(k, Start::kUnanswered));
        KeepOtherTerminalsTimeouts(64);
        if (HasFatalFailure()) return;
        progress_.name += " → the kept time-outs' table filled by other terminals' time-outs";
        bool passed = Advance(fault, false, true);
        passed = Advance(Event::kTimeout, false, true) && passed;
        // The first pass answers the other terminals' time-outs, and ends the walk's request as
        // a start-up ends one the host never answered (6, its one reversal): the model takes the
        // records as they read then.
        const size_t before = g_frames.size();
        Pass(601);
        std::string why;
        FramesSince(before, &why);
        EXPECT_EQ(why, "");
        g_sent.clear();
        AnswerReversals();
        progress_.name += " → reversal pass";
        progress_.seen = Look();
        EXPECT_TRUE(ReversedState(progress_.seen.t.state) && progress_.seen.t.reversals == 1)
            << progress_.name << ": the request reads " << progress_.seen.t.state << " with "
            << progress_.seen.t.reversals << " reversal(s) on record";
        Resync(progress_.model, progress_.seen);
        for (int i = 0; i < 15; ++i)
            for (Event e : {Event::kPass, Event::kReversalsAnswered}) passed = Advance(e, false, true) && passed;
        EXPECT_TRUE(Advance(Event::kProbe, true) && passed)
            << "replay: this test (" << KindName(k) << ", " << EventName(fault) << ")";
    }
}

// The table of give-backs kept for a log that cannot take them filled to its end by other
// terminals' cancellations not confirmed while the day file of their sales cannot take rewrites;
// the walk's cancellation of yesterday's sale is then not confirmed, or undone, with no room to
// keep its give-back: once the day file heals, the passes must give the sale back all the same.
TEST_P(TransactionLifeModel, AFullTableOfKeptGiveBacksLeavesNoSaleMarked)
{
    EnableReprintStore();
    for (Event word : {Event::k129, Event::kUndo}) {
        ASSERT_TRUE(Begin(Kind::kCancellationOfYesterday, Start::kApproved));
        KeepOtherTerminalsGiveBacks(64);
        if (HasFatalFailure()) return;
        progress_.name += " → the kept give-backs' table filled by other terminals' cancellations";
        std::snprintf(logtest::g_failingDay, sizeof logtest::g_failingDay, "%s", sale_.mmdd.c_str());
        bool passed = Advance(Event::kRewriteFails, false, true);
        passed = Advance(word, false, true) && passed;
        logtest::g_failingDay[0] = '\0';
        for (Event e : {Event::kPass, Event::kPass}) passed = Advance(e, false, true) && passed;
        EXPECT_TRUE(Advance(Event::kProbe, true) && passed) << "replay: this test (" << EventName(word) << ")";
    }
}

// The table of cancellation marks kept for a log that cannot take them filled to its end by other
// terminals' cancellations approved while the day file of their sales cannot take rewrites; the
// walk's cancellation of yesterday's sale is then approved with no room to keep its mark: the sale
// must never stand active under the approved cancellation.
TEST_P(TransactionLifeModel, AFullTableOfKeptCancellationMarksLeavesNoSaleActive)
{
    EnableReprintStore();
    ASSERT_TRUE(Begin(Kind::kCancellationOfYesterday, Start::kUnanswered));
    KeepOtherTerminalsGiveBacks(kKeptCancelMarkSlots, true);
    if (HasFatalFailure()) return;
    progress_.name += " → the kept cancellation marks' table filled by other terminals' cancellations";
    // The host's approval while the sale's day file still cannot take rewrites: the cancellation
    // must not stand (reversed once, its terminal not told approved) and the sale stays active. The
    // model takes the records as they read then.
    progress_.name += " → the sale's day file's rewrites fail → host approves";
    const State before = progress_.model;
    const size_t frames = g_frames.size();
    g_sent.clear();
    std::snprintf(logtest::g_failingDay, sizeof logtest::g_failingDay, "%s", sale_.mmdd.c_str());
    {
        LogFaultHooks hooks(Event::kRewriteFails, false);
        answerTaken_ = true;
        Do(Event::kApprove);
    }
    logtest::g_failingDay[0] = '\0';
    NoteWords(Event::kApprove, before);
    std::string why;
    FramesSince(frames, &why);
    EXPECT_EQ(why, "") << progress_.name;
    progress_.seen = Look();
    const auto heard = progress_.heard.find(nsu_);
    EXPECT_TRUE(heard == progress_.heard.end() || heard->second != 'A') << progress_.name << ": told approved";
    EXPECT_TRUE(ReversedState(progress_.seen.t.state) && progress_.seen.t.reversals == 1)
        << progress_.name << ": the cancellation reads " << progress_.seen.t.state << " with "
        << progress_.seen.t.reversals << " reversal(s) on record";
    EXPECT_EQ(progress_.seen.saleState, 4) << progress_.name;
    Resync(progress_.model, progress_.seen);
    bool passed = true;
    for (Event e : {Event::k128, Event::kPass, Event::kPass}) passed = Advance(e, false, true) && passed;
    EXPECT_TRUE(Advance(Event::kProbe, true) && passed) << "replay: this test";
}

// A sale undone while its record's rewrite failed is kept as an unwritten undo; the table of
// them then fills while the log cannot be read, so that letting go of settled entries reads
// nothing; the sale's late 128 must still find it undone (no 0202 after its 0420).
TEST_P(TransactionLifeModel, AFullTableOfUnwrittenUndosLetsGoOfNoSaleItCannotRead)
{
    ASSERT_TRUE(Begin(Kind::kCreditSale, Start::kApproved));
    ASSERT_TRUE(Advance(Event::kRewriteFails));
    ASSERT_TRUE(Advance(Event::kUndo));
    bool kept = false;
    for (int i = 0; i < kUnwrittenUndoSlots; ++i)
        kept = kept || (UnwrittenUndoAt(i).used && nsu_ == UnwrittenUndoAt(i).nsu);
    ASSERT_TRUE(kept) << progress_.name << ": the undo whose write failed is not kept";
    progress_.name += " → the unwritten undos' table filled while the log's reads fail";
    const auto savedPread = nv_sys.pread;
    const auto savedRead = nv_sys.read;
    const auto savedSleep = nv_sys.nanosleep;
    nv_sys.pread = logtest::FailingLogRead;
    nv_sys.read = FailingLogReadPlain;
    nv_sys.nanosleep = NoSleep;
    {
        ModuleMutexHold hold;
        for (int i = 0; i < kUnwrittenUndoSlots; ++i) {
            char nsu[8];
            std::snprintf(nsu, sizeof nsu, "8%05u", unsigned(i) % 100000u);
            KeepUnwrittenUndo("EMP00001", nsu, mmdd_.c_str());
        }
    }
    nv_sys.pread = savedPread;
    nv_sys.read = savedRead;
    nv_sys.nanosleep = savedSleep;
    const bool passed = Advance(Event::k128, false, true) && Advance(Event::kPass, false, true);
    EXPECT_TRUE(Advance(Event::kProbe, true) && passed) << "replay: this test";
}

// The start-up recovery across days and beside the running module: a transaction reversed once
// whatever day its reversal went on record, a request of this run left alone while its answer
// comes between the walk's read and its act, a stop of days, what an older run left untouched, an
// undo cut short finished before the sale it gave back can be cancelled.
const NamedWalk kRecoveryWalks[] = {
    {"a sale waiting at midnight, its time-out's state write refused, a restart two days on", Kind::kCreditSale,
     Start::kUnanswered, {Event::kNextDay, Event::kRewriteFails, Event::kTimeout, Event::kNextDay, Event::kRestart}},
    {"the host's answer between the recovery's read of a record and its act", Kind::kCreditSale, Start::kApproved,
     {Event::kRestartWhileOtherAsks}},
    {"a second cancellation answered between the recovery's read and its act", Kind::kCancellation,
     Start::kRefused, {Event::kRestartWhileOtherAsks}},
    {"the host's answer between the recovery's read of today's record and its act", Kind::kCreditSale,
     Start::kApproved, {Event::kRestartWhileOtherAsksToday, Event::kOther128}},
    {"a second cancellation answered between the recovery's read of today's record and its act",
     Kind::kCancellation, Start::kRefused, {Event::kRestartWhileOtherAsksToday, Event::kOther128}},
    {"a waiting sale, the host's answer to another between the recovery's read and its act the same day",
     Kind::kDebit, Start::kUnanswered, {Event::kRestartWhileOtherAsksToday}},
    {"a stop with a sale in flight, a start four days later", Kind::kCreditSale, Start::kUnanswered,
     {Event::kStopDaysLater}},
    {"a stop with a pre-authorisation in flight across midnight, a start four days later",
     Kind::kPreAuthorisation, Start::kUnanswered, {Event::kNextDay, Event::kStopDaysLater, Event::kPass}},
    {"a restart beside the leftovers of three months ago", Kind::kCreditSale, Start::kApproved, {Event::kRestart}},
    {"two midnights with a restart on each side", Kind::kCreditSale, Start::kApproved,
     {Event::kRestart, Event::kNextDay, Event::k129, Event::kNextDay, Event::kRestart, Event::kPass}},
};

TEST_P(TransactionLifeModel, TheRecoveryAcrossDaysAndBesideTheRunningModule)
{
    int failures = WalkNamed(kRecoveryWalks, std::size(kRecoveryWalks));
    if (CrashPointsCompiledIn()) {
        if (!TimeoutKilledAfterMidnightThenStartedNextDay()) {
            ++failures;
            ADD_FAILURE() << Layout() << ": \"a time-out killed after midnight, a restart the next day\" failed";
        }
        if (!CutShortUndoThenCancelledAtOnce()) {
            ++failures;
            ADD_FAILURE() << Layout() << ": \"an undo cut short, the sale cancelled at the next day's start\" failed";
        }
        if (!CutShortNonConfirmationThenConfirmedDuringTheWalk()) {
            ++failures;
            ADD_FAILURE() << Layout() << ": \"a 129 cut short, its 128 while the recovery walks\" failed";
        }
    }
    std::printf("%s: %zu recovery sequences and three kills, %d failed\n", Layout(), std::size(kRecoveryWalks),
                failures);
}

// A stop of days, then a start cut short before its walk read a record - killed before it served
// anything, killed or stopped after it served the new day's first sale (a record of the module on
// the new day) - then starts the same day and days later: what the stop left in flight is ended
// once, what was owed the host goes again. And the terminal's words after a stop of one, two and
// four days, and after a start cut short: the undo finds its transaction wherever the start
// reached.
const NamedWalk kCutShortStartWalks[] = {
    {"a sale in flight at a stop, four days later a start killed before its walk, a start the same day",
     Kind::kCreditSale, Start::kUnanswered, {Event::kStopDaysLaterStartKilledAtOnce, Event::kRestart}},
    {"a sale in flight at a stop, four days later a start serves a sale and is killed, a start the same day",
     Kind::kCreditSale, Start::kUnanswered, {Event::kStopDaysLaterStartKilled, Event::kRestart, Event::kPass, Event::kProbe}},
    {"a sale in flight at a stop, four days later a start serves a sale and is stopped, a start the same day",
     Kind::kCreditSale, Start::kUnanswered, {Event::kStopDaysLaterStartStopped, Event::kRestart, Event::kPass, Event::kProbe}},
    {"a sale in flight at a stop, four days later a start serves a sale and is killed, a start the next day",
     Kind::kCreditSale, Start::kUnanswered, {Event::kStopDaysLaterStartKilled, Event::kStopOneDayLater, Event::kProbe}},
    {"a sale in flight at a stop, four days later a start serves a sale and is killed, a start five days on",
     Kind::kCreditSale, Start::kUnanswered,
     {Event::kStopDaysLaterStartKilled, Event::kNextDay, Event::kStopDaysLater}},
    {"a sale in flight at a stop, two starts in a row cut short days apart, a start the same day",
     Kind::kCreditSale, Start::kUnanswered,
     {Event::kStopDaysLaterStartKilled, Event::kStopDaysLaterStartStopped, Event::kRestart}},
    {"a pre-authorisation in flight across midnight at a stop, a start cut short, a start the same day",
     Kind::kPreAuthorisation, Start::kUnanswered,
     {Event::kNextDay, Event::kStopDaysLaterStartKilled, Event::kRestart}},
    {"a cancellation in flight at a stop, a start cut short, a start the next day", Kind::kCancellation,
     Start::kUnanswered, {Event::kStopDaysLaterStartStopped, Event::kStopOneDayLater}},
    {"a 129 whose 0420 the host lost, a stop, a start cut short, a start the same day, the passes",
     Kind::kCreditSale, Start::kApproved,
     {Event::k129, Event::kReversalsLost, Event::kStopDaysLaterStartKilled, Event::kRestart, Event::kPass,
      Event::kPass}},
    {"a sale answered, its reply lost, a stop of one day, undone", Kind::kCreditSale, Start::kApproved,
     {Event::kStopOneDayLater, Event::kUndo}},
    {"a sale answered, its reply lost, a stop of two days, undone", Kind::kCreditSale, Start::kApproved,
     {Event::kStopTwoDaysLater, Event::kUndo, Event::kProbe}},
    {"a sale answered, its reply lost, a stop of four days, undone", Kind::kCreditSale, Start::kApproved,
     {Event::kStopDaysLater, Event::kUndo, Event::kProbe}},
    {"a sale answered, its reply lost, a stop of two days, midnight, undone", Kind::kCreditSale, Start::kApproved,
     {Event::kStopTwoDaysLater, Event::kNextDay, Event::kUndo}},
    {"a sale answered, a stop, a start cut short, a start the same day, undone", Kind::kCreditSale,
     Start::kApproved, {Event::kStopDaysLaterStartKilled, Event::kRestart, Event::kUndo, Event::kProbe}},
    {"a pre-authorisation approved, a stop of two days, undone", Kind::kPreAuthorisation, Start::kApproved,
     {Event::kStopTwoDaysLater, Event::kUndo}},
    {"a cancellation approved, a stop of four days, undone", Kind::kCancellation, Start::kApproved,
     {Event::kStopDaysLater, Event::kUndo}},
};

TEST_P(TransactionLifeModel, AStartCutShortAfterAStopOfDaysAndTheTerminalsWordsAfterAStop)
{
    int failures = WalkNamed(kCutShortStartWalks, std::size(kCutShortStartWalks));
    // Each word of the terminal after a stop of one, two and four days, from each start.
    EnableReprintStore();
    size_t walks = 0;
    const std::vector<Event> stops = {Event::kStopOneDayLater, Event::kStopTwoDaysLater, Event::kStopDaysLater};
    const std::vector<Event> words = {Event::kUndo, Event::k129, Event::k135, Event::k128};
    for (Kind k : {Kind::kCreditSale, Kind::kPreAuthorisation, Kind::kCancellation})
        for (Start s : kStarts) WalkTree(k, s, {stops, words}, &walks, &failures);
    std::printf("%s: %zu sequences with a start cut short, %zu words after a stop of days, %d failed\n", Layout(),
                std::size(kCutShortStartWalks), walks, failures);
}

// Yesterday's undo cut short between its reversal and its state write; the restart today must
// finish it: the record undone (137 with its undo record, or 6), its one reversal, one 0420.
TEST_P(TransactionLifeModel, YesterdaysUndoCutShortIsFinishedToday)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points";
    int killed = 0;
    for (Kind k : {Kind::kPreAuthorisation, Kind::kCancellation}) {
        ASSERT_TRUE(Begin(k, Start::kApproved));
        EXPECT_NE(KillDuring(Event::kUndo, "undo-reversal-recorded", &killed, true), KillResult::kFailed)
            << Layout() << ": yesterday's undo cut short (" << KindName(k) << ")";
    }
    EXPECT_EQ(killed, 2);
}

// What the module owes the host and a restart must still find: a reversal a full disk kept from
// the log while its transaction timed out (the record must not read failed before its reversal is
// on record, or a restart never reverses what the host approved late), and a reversal on record
// that the link kept from the host while days passed (the day holding it stays in a start's reach
// after new days' sales, until the host answers it). Each judged after a day of passes.
const NamedWalk kOwedAcrossARestartWalks[] = {
    {"a time-out whose read fails at the pass, the late approval, its reversal's insert refused, a restart",
     Kind::kDebit, Start::kUnanswered,
     {Event::kReadFails, Event::kPass, Event::kApprove, Event::kInsertFails, Event::kPass, Event::kRestart}},
    {"the same, the restart on the next day's first sale, midnight, a time-out, rewrites failing",
     Kind::kDebit, Start::kUnanswered,
     {Event::kReadFails, Event::kPass, Event::kApprove, Event::kInsertFails, Event::kPass, Event::kNextDayRestart,
      Event::kNextDay, Event::kTimeout, Event::kRewriteFails}},
    {"a credit sale's time-out whose read fails at the pass, the late approval, inserts refused, a restart",
     Kind::kCreditSale, Start::kUnanswered,
     {Event::kReadFails, Event::kPass, Event::kApprove, Event::kInsertFails, Event::kPass, Event::kNextDayRestart}},
    {"a time-out whose reversal's insert is refused, the late approval, a restart", Kind::kDebit,
     Start::kUnanswered, {Event::kInsertFails, Event::kTimeout, Event::kApprove, Event::kRestart}},
    {"a time-out whose reversal's insert is refused, a restart, the late approval", Kind::kDebit,
     Start::kUnanswered, {Event::kInsertFails, Event::kTimeout, Event::kRestart, Event::kApprove}},
    {"an undo whose 0420 the link refused, a stop of four days, the link refusing, the next day's sale, a restart",
     Kind::kDebit, Start::kApproved,
     {Event::kLinkRefuses, Event::kUndo, Event::kStopDaysLater, Event::kLinkRefuses, Event::kNextDayRestart}},
    {"the same with the host's probe, two restarts while S2 asks, S2's undo", Kind::kDebit, Start::kApproved,
     {Event::kLinkRefuses, Event::kUndo, Event::kProbe, Event::kRestartWhileOtherAsksToday,
      Event::kRestartWhileOtherAsksToday, Event::kStopDaysLater, Event::kOtherUndo, Event::kLinkRefuses,
      Event::kNextDayRestart}},
    {"an undo whose 0420 the link refused, a stop of two days, the link refusing, the next day's sale, a restart",
     Kind::kDebit, Start::kApproved,
     {Event::kLinkRefuses, Event::kUndo, Event::kLinkRefuses, Event::kStopTwoDaysLater, Event::kLinkRefuses,
      Event::kNextDayRestart}},
    {"a 129 whose 0420 the link refused, a stop of one day, two days' sales with the link refusing, a restart",
     Kind::kCreditSale, Start::kApproved,
     {Event::kLinkRefuses, Event::k129, Event::kStopOneDayLater, Event::kLinkRefuses, Event::kNextDayRestart,
      Event::kLinkRefuses, Event::kNextDayRestart}},
};

TEST_P(TransactionLifeModel, WhatIsOwedTheHostIsFoundByARestart)
{
    EnableReprintStore();
    const int failures = WalkNamed(kOwedAcrossARestartWalks, std::size(kOwedAcrossARestartWalks));
    std::printf("%s: %zu named sequences owed across a restart, %d failed\n", Layout(),
                std::size(kOwedAcrossARestartWalks), failures);
}

// Faults and restarts around a start cut short, a stop of days or a midnight in the recovery: a
// fault of the log or the link under the other terminal's sale a cut-short start serves leaves
// that sale for the next start to reverse (none of the walk's); a restart under a fault of the log
// loses the reversal a full disk held back for the pass, as any restart does; a start finishes a
// request whose reversal is on record in the days it found before it served anything; the days
// it reached stay in the undo's reach after midnight.
const NamedWalk kAroundACutShortStartWalks[] = {
    {"an unanswered pre-authorisation, rewrites failing under a start cut short, a restart",
     Kind::kPreAuthorisation, Start::kUnanswered,
     {Event::kRewriteFails, Event::kStopDaysLaterStartStopped, Event::kRestart, Event::kNextDay, Event::k129}},
    {"a debit whose reads fail, the link refusing, rewrites failing under a start cut short, a restart",
     Kind::kDebit, Start::kUnanswered,
     {Event::kReadFails, Event::kLinkRefuses, Event::kRewriteFails, Event::kStopDaysLaterStartStopped,
      Event::kRestart, Event::kLinkRefuses}},
    {"a debit approved, a start cut short, a restart, rewrites failing under a second, a restart, S2",
     Kind::kDebit, Start::kApproved,
     {Event::kStopDaysLaterStartKilled, Event::kRestart, Event::kRewriteFails, Event::kStopDaysLaterStartKilled,
      Event::kRestart, Event::kPass, Event::kOtherAsks, Event::kOtherMti}},
    {"yesterday's cancellation refused, the link refusing under a start cut short, a restart while C2 asks",
     Kind::kCancellationOfYesterday, Start::kRefused,
     {Event::kLinkRefuses, Event::kStopDaysLaterStartStopped, Event::kRestartWhileOtherAsksToday}},
    {"a credit sale approved, the link refusing under a start cut short, a second cut short, a restart",
     Kind::kCreditSale, Start::kApproved,
     {Event::kLinkRefuses, Event::kStopDaysLaterStartKilled, Event::kStopDaysLaterStartStopped, Event::kRestart,
      Event::kStopDaysLater}},
    {"a credit sale's S2 undo, a start, reads failing under a start cut short, a restart", Kind::kCreditSale,
     Start::kUnanswered,
     {Event::kOtherUndo, Event::kInsertsLandFailing, Event::kRestartWhileOtherAsks,
      Event::kStopDaysLaterStartKilledAtOnce, Event::kRestart, Event::kReadFails, Event::kStopDaysLaterStartStopped,
      Event::kRestart}},
    {"a debit's 135 on a full disk, a restart with inserts failing", Kind::kDebit, Start::kApproved,
     {Event::kWriteFails, Event::k135, Event::kInsertFails, Event::kRestart}},
    {"a debit's 135 on a full disk, a stop of days with inserts failing, a refusal", Kind::kDebit, Start::kApproved,
     {Event::kPass, Event::kRestartWhileOtherAsks, Event::kWriteFails, Event::k135, Event::kInsertFails,
      Event::kStopDaysLater, Event::kRefuse, Event::kLinkRefuses}},
    {"a debit's 135 on a full disk, a restart with rewrites failing", Kind::kDebit, Start::kApproved,
     {Event::kWriteFails, Event::k135, Event::kRewriteFails, Event::kRestart}},
    {"a request unanswered, a stop of days with rewrites failing, a start cut short", Kind::kDebit,
     Start::kUnanswered, {Event::kRewriteFails, Event::kStopDaysLater, Event::kStopDaysLaterStartKilled}},
    {"a cancellation unanswered, a restart with rewrites failing, a start cut short, C2, starts", Kind::kCancellation,
     Start::kUnanswered,
     {Event::kRewriteFails, Event::kStopDaysLater, Event::kStopDaysLaterStartKilled,
      Event::kRestartWhileOtherAsksToday, Event::kOtherRefuse, Event::k131, Event::kOther129,
      Event::kStopDaysLaterStartStopped, Event::kStopDaysLaterStartKilledAtOnce, Event::kRestart}},
    {"a credit sale's 135, midnight, 134, a restart with inserts failing across midnight, its undo",
     Kind::kCreditSale, Start::kApproved,
     {Event::k135, Event::kNextDay, Event::k134, Event::kInsertFails, Event::kRestartWhileOtherAsks,
      Event::kReadFails, Event::k131, Event::kReversalsLost, Event::kUndo, Event::kReversalsLost}},
    {"yesterday's cancellation approved, the next day, a restart across midnight, 128, its undo",
     Kind::kCancellationOfYesterday, Start::kApproved,
     {Event::kNextDayRestart, Event::kOtherMti, Event::k131, Event::kRestartWhileOtherAsks, Event::k128,
      Event::kUndo, Event::kStopDaysLaterStartKilledAtOnce, Event::kRestart, Event::kStopDaysLaterStartKilled,
      Event::kRestart}},
    {"a credit sale approved, a restart across midnight, its undo", Kind::kCreditSale, Start::kApproved,
     {Event::kNextDay, Event::kRestartWhileOtherAsks, Event::kUndo}},
};

TEST_P(TransactionLifeModel, FaultsAndRestartsAroundACutShortStartOrAMidnight)
{
    EnableReprintStore();
    const int failures = WalkNamed(kAroundACutShortStartWalks, std::size(kAroundACutShortStartWalks));
    std::printf("%s: %zu named sequences around a cut-short start or a midnight, %d failed\n", Layout(),
                std::size(kAroundACutShortStartWalks), failures);
}

// One walk named in the environment, to rerun a failure on its own (not part of the suite's run):
// CORVANET_LIFE_WALK="KIND START EVENT..." with the numbers of Kind, Start and Event, and
// --gtest_also_run_disabled_tests --gtest_filter='*TheWalkNamedInTheEnvironment*'.
TEST_P(TransactionLifeModel, DISABLED_TheWalkNamedInTheEnvironment)
{
    EnableReprintStore();
    const char* named = std::getenv("CORVANET_LIFE_WALK");
    if (!named) GTEST_SKIP() << "CORVANET_LIFE_WALK not set";
    std::istringstream in(named);
    int kind = 0, start = 0, event = 0;
    in >> kind >> start;
    std::vector<Event> events;
    while (in >> event) events.push_back(Event(event));
    // CORVANET_LIFE_PLACE="read in ReadAgain" (and CORVANET_LIFE_STEP=n, the index of the event
    // faulted, else the last): that event is played with a fault at each place whose name holds
    // the text, one at a time, as the sweep of the places plays it.
    const char* place = std::getenv("CORVANET_LIFE_PLACE");
    const char* step = std::getenv("CORVANET_LIFE_STEP");
    const size_t at = step ? size_t(std::atoi(step)) : events.size() - 1;
    if (place && at < events.size()) {
        std::vector<PlaceRun> runs;
        const PlaceWalk w{"named in the environment", Kind(kind), Start(start),
                          {events.begin(), events.begin() + long(at)}, events[at],
                          {events.begin() + long(at) + 1, events.end()}};
        EXPECT_TRUE(SweepPlaces(w, place, &runs));
        EXPECT_EQ(Judge(runs, nullptr), 0);
        std::printf("%zu place(s) faulted\n", runs.size());
        return;
    }
    // CORVANET_LIFE_DAY=sale: the faults of the log act on the cancelled sale's day file only;
    // CORVANET_LIFE_BESIDE=module: another module's records lie in the walk's day files.
    const char* day = std::getenv("CORVANET_LIFE_DAY");
    const char* beside = std::getenv("CORVANET_LIFE_BESIDE");
    const bool salesDay = day && std::strcmp(day, "sale") == 0;
    const bool anotherModule = beside && std::strcmp(beside, "module") == 0;
    // CORVANET_LIFE_REWRITES=land: a failing rewrite reaches the file while it reports failure.
    const char* rewrites = std::getenv("CORVANET_LIFE_REWRITES");
    g_rewritesLand = rewrites && std::strcmp(rewrites, "land") == 0;
    if (salesDay || anotherModule || g_rewritesLand) {
        EXPECT_TRUE(WalkBesideOrOnOneDay(Kind(kind), Start(start), events, salesDay, anotherModule));
        g_rewritesLand = false;
        return;
    }
    EXPECT_TRUE(Walk(Kind(kind), Start(start), events, true));
}

}  // namespace
