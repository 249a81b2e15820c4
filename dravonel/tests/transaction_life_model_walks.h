// transaction_life_model_walks.h - a part of the bank life model's walks, included once, in order, by
// transaction_life_model_test.cpp into its one translation unit (no other file may include it).
// The named walks: the sequences of the faults found before, each played and judged to its end
// and named by its fault when it comes back; the undo's reach over days and the words of a marked
// sale and its cancellation; the rows of the undo against its table.
//   - a new named walk: a row of the table of its theme (NamedSequencesAgreeWithTheTable for a
//     fault found, or the table of the test it belongs to); a walk that needs its own set-up or
//     checks of its own: transaction_life_model_cases.h.

#pragma once

namespace {

// Shorthands of the named sequences.
constexpr int kJustBeforeMidnight = 23 * 3600 + 59 * 60 + 58;
Event E(Ev ev, int who = 0, Fault f = Fault::None, const char* point = nullptr) { return {ev, who, f, point}; }

TEST_F(TransactionLife, NamedSequencesAgreeWithTheTable)
{
    const Fault link = Fault::LinkRefuses, read = Fault::LogReadFails, write = Fault::LogWriteFails,
                search = Fault::LogSearchFails, inSend = Fault::AnswerInSend, kill = Fault::Kill,
                locked = Fault::LockedReadFails;
    PlayNamed({
        {"owed reversal on day D, sale on D+1, restart", Kind::CreditSale,
         {E(Ev::Timeout, 0, link), E(Ev::NextDay), E(Ev::OtherTerminal), E(Ev::Approve, 1), E(Ev::Restart)}},
        {"owed reversal on day D, restart on D+1", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Undo), E(Ev::Timeout, 0, link), E(Ev::NextDay), E(Ev::OtherTerminal), E(Ev::Restart)}},
        {"kept 129 + kill", Kind::CreditSale, {E(Ev::Approve), E(Ev::NotConfirm129, 0, read), E(Ev::Restart)}},
        {"kept 135 + kill", Kind::CreditSale, {E(Ev::Approve), E(Ev::Reverse135, 0, read), E(Ev::Restart)}},
        {"kept 128 + kill", Kind::CreditSale, {E(Ev::Approve), E(Ev::Confirm128, 0, read), E(Ev::Restart)}},
        {"kept undo + kill", Kind::CreditSale, {E(Ev::Approve), E(Ev::Undo, 0, search), E(Ev::Restart)}},
        {"kept undo, then the terminal's next request", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Undo, 0, search), E(Ev::NewRequest), E(Ev::Pass)}},
        {"undo whose write fails + kill", Kind::CreditSale, {E(Ev::Approve), E(Ev::Undo, 0, write), E(Ev::Restart)}},
        {"undo whose write fails, then 128", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Undo, 0, write), E(Ev::Confirm128), E(Ev::Pass)}},
        {"135 whose write fails", Kind::CreditSale, {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::Pass)}},
        {"0430 after a refused re-send", Kind::CreditSale,
         {E(Ev::Timeout), E(Ev::Timeout, 0, link), E(Ev::ReversalAnswered), E(Ev::Timeout)}},
        {"0430 after a restart", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::NotConfirm129), E(Ev::Restart), E(Ev::ReversalAnswered), E(Ev::Timeout)}},
        {"0430 inside the send of a 129's 0420", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::NotConfirm129, 0, inSend), E(Ev::Timeout), E(Ev::Timeout)}},
        {"0430 inside the send of a time-out's 0420", Kind::CreditSale,
         {E(Ev::Timeout, 0, inSend), E(Ev::Timeout), E(Ev::Restart)}},
        {"135 after its 0430", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Reverse135), E(Ev::ReversalAnswered), E(Ev::Reverse135)}},
        {"time-out whose read fails", Kind::CreditSale, {E(Ev::Timeout, 0, read), E(Ev::Pass), E(Ev::Timeout)}},
        {"time-out whose read fails, then restart", Kind::CreditSale,
         {E(Ev::Timeout, 0, read), E(Ev::ReversalAnswered), E(Ev::Restart)}},
        {"three kept requests with the link refusing", Kind::CreditSale,
         {E(Ev::OtherTerminal), E(Ev::OtherTerminal), E(Ev::Approve, 0), E(Ev::Approve, 1), E(Ev::Approve, 2),
          E(Ev::NotConfirm129, 0, read), E(Ev::NotConfirm129, 1, read), E(Ev::NotConfirm129, 2, read),
          E(Ev::Pass, 0, link)}},
        {"two owed reversals with the link refusing", Kind::CreditSale,
         {E(Ev::OtherTerminal), E(Ev::Timeout, 0, link), E(Ev::Pass, 0, link), E(Ev::Timeout, 0, link)}},
        {"a 129 with the link refusing", Kind::CreditSale, {E(Ev::Approve), E(Ev::NotConfirm129, 0, link)}},
        {"recovery over an unreadable log, then a pass", Kind::CreditSale,
         {E(Ev::Timeout, 0, link), E(Ev::Restart, 0, read), E(Ev::Pass), E(Ev::Timeout)}},
        {"kill during the start-up recovery", Kind::CreditSale,
         {E(Ev::Timeout, 0, link), E(Ev::Restart, 0, Fault::Kill, kCrashReversalSent)}},
        {"expiry equal to now, then a second later", Kind::CreditSale, {E(Ev::AtExpiry), E(Ev::Pass)}},
        {"two sales of two terminals, each timed out with the link refusing, then restart", Kind::CreditSale,
         {E(Ev::OtherTerminal), E(Ev::Timeout, 0, link), E(Ev::Restart)}},
        // The second cancellation of one sale is refused before the host: it has no answer to get.
        {"two cancellations of one sale, the second refused, a 129 of the first", Kind::Cancellation,
         {E(Ev::OtherTerminal), E(Ev::Approve, 0), E(Ev::NotConfirm129, 0)}},
        {"two cancellations of one sale, the second refused, the first undone on arrival", Kind::Cancellation,
         {E(Ev::OtherTerminal), E(Ev::Undo, 0), E(Ev::Approve, 0)}},
        {"two cancellations of one sale, the second refused, the first approved, then a time-out", Kind::Cancellation,
         {E(Ev::OtherTerminal), E(Ev::Approve, 0), E(Ev::Timeout)}},
        {"pass whose log read fails with a reversal owed", Kind::CreditSale,
         {E(Ev::Timeout, 0, link), E(Ev::Timeout, 0, read), E(Ev::Timeout)}},

        // The journal across the start-up: what it keeps is read before the recovery writes it.
        {"a 129 and an undo kept on a failing log, a third sale in flight, stop, restart", Kind::CreditSale,
         {E(Ev::OtherTerminal), E(Ev::OtherTerminal), E(Ev::Approve, 0), E(Ev::Approve, 1),
          E(Ev::NotConfirm129, 0, read), E(Ev::Undo, 1, write), E(Ev::Restart)}},
        {"a 129 and an undo kept on a failing log, a third sale in flight, kill, restart", Kind::CreditSale,
         {E(Ev::OtherTerminal), E(Ev::OtherTerminal), E(Ev::Approve, 0), E(Ev::Approve, 1),
          E(Ev::NotConfirm129, 0, read), E(Ev::Undo, 1, write), E(Ev::Approve, 2, kill, kCrashSaleAnswerArrived)}},
        // A sale in flight at midnight, another terminal's sale after it, then the module dies.
        {"sale in flight at 23:59:58, another terminal's sale at 00:00:05, kill, restart", Kind::CreditSale,
         {E(Ev::Later), E(Ev::OtherTerminal), E(Ev::Approve, 1, kill, kCrashSaleAnswerArrived)}, kJustBeforeMidnight},
        {"sale in flight at 23:59:58, another terminal's sale at 00:00:05, stop, restart", Kind::CreditSale,
         {E(Ev::Later), E(Ev::OtherTerminal), E(Ev::Restart)}, kJustBeforeMidnight},
        // Two midnights, a restart on each side, then a stop of several days.
        {"two midnights with a restart on each side", Kind::CreditSale,
         // (the other terminal's request, reversed by the restart, gets no late answer)
         {E(Ev::Later), E(Ev::OtherTerminal), E(Ev::Restart), E(Ev::NextDay), E(Ev::OtherTerminal), E(Ev::Restart),
          E(Ev::Timeout)},
         kJustBeforeMidnight},
        {"an owed reversal of D, a stop of five days, restart", Kind::CreditSale,
         {E(Ev::Timeout, 0, link), E(Ev::FiveDaysLater), E(Ev::Restart), E(Ev::Timeout)}},
        {"a time-out after midnight, its reversal on D+1, restart on D+2", Kind::CreditSale,
         {E(Ev::Later), E(Ev::Timeout), E(Ev::NextDay), E(Ev::Restart), E(Ev::Timeout)}, kJustBeforeMidnight},
        // The recovery's reach: a sale left awaiting its answer on D, the module's records since
        // on D+5 only.
        {"state 1 on D, a stop of five days, another terminal's sale, restart", Kind::CreditSale,
         {E(Ev::FiveDaysLater), E(Ev::OtherTerminal), E(Ev::Restart), E(Ev::Timeout)}},
        // The undo's record read again under the mutex.
        {"undo whose locked read fails once, then a pass", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Undo, 0, locked), E(Ev::Pass)}},
        {"undo whose locked read fails once while the answer is awaited, then the approval", Kind::CreditSale,
         {E(Ev::Undo, 0, locked), E(Ev::Approve), E(Ev::Pass)}},
        {"undo with the wrong key byte, then 128", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::UndoWrongNid), E(Ev::Confirm128)}},
        // The time-out table full: the requests refused before anything goes; the reversals keep
        // their own room.
        {"1,999 exchanges waiting, a new sale", Kind::CreditSale, {E(Ev::FillTable), E(Ev::OtherTerminal)}},
        {"the table full, a time-out whose reversal is armed, a new sale", Kind::CreditSale,
         {E(Ev::FillTable), E(Ev::Timeout), E(Ev::ReversalLost), E(Ev::Timeout), E(Ev::NewRequest)}},
        {"an owed reversal, then the table full", Kind::CreditSale,
         {E(Ev::Timeout, 0, link), E(Ev::FillTable), E(Ev::Timeout)}},
        {"the reversals' room full: a time-out's 0420 owed, another terminal's sale, the room freed, a pass",
         Kind::CreditSale,
         {E(Ev::FillReversals), E(Ev::Timeout), E(Ev::OtherTerminal), E(Ev::FreeReversals), E(Ev::Timeout)}},
        {"the reversals' room full: a 129's 0420 owed, another terminal's sale, restart", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::FillReversals), E(Ev::NotConfirm129), E(Ev::OtherTerminal), E(Ev::Restart)}},
        // A time-out whose record cannot be read, for a code that takes no reversal.
        {"pre-authorisation time-out whose record cannot be read, then a pass", Kind::PreAuthorisation,
         {E(Ev::Timeout, 0, read), E(Ev::Pass)}},
        // A settled pre-authorisation keeps no card copy.
        {"undo of an approved pre-authorisation", Kind::PreAuthorisation, {E(Ev::Approve), E(Ev::Undo)}},
        {"pre-authorisation in flight, restart", Kind::PreAuthorisation, {E(Ev::Restart)}},
        // A host that loses the 0430s: the 0420 goes again at its interval until answered.
        {"0430 lost twice, then answered", Kind::CreditSale,
         {E(Ev::Timeout), E(Ev::ReversalLost), E(Ev::Timeout), E(Ev::ReversalLost), E(Ev::Timeout),
          E(Ev::ReversalAnswered), E(Ev::Timeout)}},
        {"0430 lost after a 129, restart, then answered", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::NotConfirm129), E(Ev::ReversalLost), E(Ev::Timeout), E(Ev::Restart),
          E(Ev::ReversalAnswered), E(Ev::Timeout)}},
        // The paced sender meets a record settled or answered since it was listed.
        {"owed reversal answered inside its send, then a pass", Kind::CreditSale,
         {E(Ev::Timeout, 0, link), E(Ev::Pass, 0, inSend), E(Ev::Timeout)}},
        {"a re-send listed with the link refusing, then the first send's 0430, a pass", Kind::CreditSale,
         {E(Ev::Timeout), E(Ev::ReversalLost), E(Ev::Timeout, 0, link), E(Ev::ReversalAnswered), E(Ev::Timeout)}},
        {"owed reversal listed, restart, its 0430, a pass", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::NotConfirm129, 0, link), E(Ev::Restart), E(Ev::ReversalAnswered), E(Ev::Timeout)}},
        {"a 135 whose mark cannot be written, then 128, a pass", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::Confirm128), E(Ev::Pass)}},

        // An undo acts on the transaction it was sent for, whatever was logged under its terminal
        // since: the company's 0800 of an opening after a restart, a table load's, the next sale.
        {"approved sale, stop, restart, the terminal opens, then undoes the sale", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Restart), E(Ev::Opening), E(Ev::Undo)}},
        {"approved sale, kill, restart, the terminal opens, then undoes the sale", Kind::CreditSale,
         {E(Ev::Approve, 0, kill, kCrashSaleApproved), E(Ev::Opening), E(Ev::Undo)}},
        {"approved sale, a table load the terminal asked for, then its undo", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::TableLoad), E(Ev::Undo)}},
        {"approved sale, the terminal opens, a table load, restart, 128", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Opening), E(Ev::TableLoad), E(Ev::Restart), E(Ev::Confirm128)}},
        {"approved sale, restart, a table load the terminal asked for, then its undo", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Restart), E(Ev::TableLoad), E(Ev::Undo)}},
        {"approved sale, its undo, the next sale logged before the undo's search", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::UndoRacing), E(Ev::Approve, 1)}},
        // A cancellation by reference of a sale awaiting its 128: each way it ends, then the sale's
        // 128 or a new cancellation.
        {"58 approved, its 128, then the sale's 128", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::Confirm128), E(Ev::OriginalConfirm128)}},
        {"58 approved, its 129, then the sale's 128", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::NotConfirm129), E(Ev::OriginalConfirm128)}},
        // Its undo, and a new 58 of the same sale handled before the undo acts: the sale is still
        // marked by the 58 undone, so the new one is refused without a record (the terminal's last
        // request, its undo undoes nothing); the undone 58 is reversed, the sale given back.
        {"58 approved, its undo, a new 58 of the sale before the undo's search, the new one's undo",
         Kind::CancelByReference, {E(Ev::Approve), E(Ev::UndoRacing), E(Ev::Undo)}},
        {"58 killed as its answer came, restart, a new 58 approved killed, restart, its undo racing a third 58",
         Kind::CancelByReference,
         {E(Ev::Approve, 0, kill, kCrashSaleAnswerArrived), E(Ev::NewRequest), E(Ev::ReversalAnswered),
          E(Ev::Approve, 1, kill, kCrashSaleApproved), E(Ev::UndoRacing, 1), E(Ev::OriginalConfirm128)}},
        // Killed once the 58 is written confirmed, before its original is: after the restart the
        // sale stays cancelled and nothing more goes for it, whatever its terminal says.
        {"58 approved, its 128 killed once written, restart, then the sale's 128", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::Confirm128, 0, kill, kCrashConfirmationRecorded), E(Ev::OriginalConfirm128)}},
        {"58 approved, its 128 killed once written, restart, then the sale's 134", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::Confirm128, 0, kill, kCrashConfirmationRecorded), E(Ev::OriginalResend134)}},
        {"58 approved, its 128 killed once written, restart, then the sale's 129", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::Confirm128, 0, kill, kCrashConfirmationRecorded), E(Ev::OriginalNotConfirm129),
          E(Ev::Pass)}},
        {"58 approved, its 129 kept for a log that cannot be written, its 128 killed once written, then the "
         "sale's 128",
         Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::NotConfirm129, 0, write), E(Ev::Confirm128, 0, kill, kCrashConfirmationRecorded),
          E(Ev::OriginalConfirm128)}},
        // A pending reversal whose mark the log did not take, then a confirmation kept unread: the
        // reversal came first and stands; the confirmation done at a later pass finds it given up.
        {"58 approved, its 135 whose write fails, its 128 kept unread, then a time-out whose locked read fails",
         Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::Confirm128, 0, read), E(Ev::Timeout, 0, locked)}},
        {"58 approved, its 135 whose write fails, its 134 kept unread, then a time-out whose locked read fails",
         Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::Resend134, 0, read), E(Ev::Timeout, 0, locked)}},
        {"58 approved, its 135 whose write fails, its 134 kept unread, then a pass", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::Resend134, 0, read), E(Ev::Pass)}},
        {"58 approved, its 135 whose write fails, its 129 kept unread, then a time-out whose locked read fails",
         Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::NotConfirm129, 0, read), E(Ev::Timeout, 0, locked)}},
        {"58 approved, its 135 whose write fails, its undo kept unfound, then a time-out whose locked read fails",
         Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::Undo, 0, search), E(Ev::Timeout, 0, locked)}},
        // A reversal owed with its state in the journal, sent by a start that could not walk its day;
        // the pass that then walks the day finds it owed again: its 0420 is not sent again within its
        // answer interval (its entry sends it at its time-out).
        {"approved sale, its 135 whose write fails, a start whose search fails, a pass", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::Restart, 0, search), E(Ev::Pass)}},
        {"approved sale, its 135 whose write fails, a start whose search fails, a pass, its 0430 lost, a time-out",
         Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::Restart, 0, search), E(Ev::Pass), E(Ev::ReversalLost),
          E(Ev::Timeout)}},
        {"approved sale, its 135 whose write fails, its 128 kept unread, then a time-out whose locked read fails",
         Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::Confirm128, 0, read), E(Ev::Timeout, 0, locked)}},
        {"58 approved, its undo, then the sale's 128", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::Undo), E(Ev::OriginalConfirm128)}},
        {"58 approved, its 135, then the sale's 128", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::Reverse135), E(Ev::OriginalConfirm128)}},
        {"58 timed out, then the sale's 128", Kind::CancelByReference, {E(Ev::Timeout), E(Ev::OriginalConfirm128)}},
        {"58 undone while awaited, approved, then the sale's 128", Kind::CancelByReference,
         {E(Ev::Undo), E(Ev::Approve), E(Ev::OriginalConfirm128)}},
        {"58 approved, killed after its approval, its 129, then the sale's 128", Kind::CancelByReference,
         {E(Ev::Approve, 0, kill, kCrashSaleApproved), E(Ev::NotConfirm129), E(Ev::OriginalConfirm128)}},
        {"58 approved, killed at its answer, restart, then the sale's 128", Kind::CancelByReference,
         {E(Ev::Approve, 0, kill, kCrashSaleAnswerArrived), E(Ev::OriginalConfirm128)}},
        {"58 approved, its 129 kept for a log that cannot be read, the sale's 128, then a pass",
         Kind::CancelByReference, {E(Ev::Approve), E(Ev::NotConfirm129, 0, read), E(Ev::OriginalConfirm128), E(Ev::Pass)}},
        {"58 approved, its 129 kept for a log that cannot be read, a pass, then the sale's 128",
         Kind::CancelByReference, {E(Ev::Approve), E(Ev::NotConfirm129, 0, read), E(Ev::Pass), E(Ev::OriginalConfirm128)}},
        // The sale's own 128 while the 58 that marked it still awaits its confirmation: the sale's
        // 0202 goes, and however the 58 ends the sale ends confirmed or cancelled.
        {"58 approved, the sale's 128, then the 58's 129", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::OriginalConfirm128), E(Ev::NotConfirm129)}},
        {"58 approved, the sale's 128, then the 58's undo", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::OriginalConfirm128), E(Ev::Undo)}},
        {"58 approved, the sale's 128, then the 58's 128", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::OriginalConfirm128), E(Ev::Confirm128)}},
        {"58 approved, the sale's 128, restart, then the 58's 129", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::OriginalConfirm128), E(Ev::Restart), E(Ev::NotConfirm129)}},
        {"58 approved, its 129, then a new cancellation approved and confirmed", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::NotConfirm129), E(Ev::NewRequest), E(Ev::Approve, 1), E(Ev::Confirm128, 1)}},
        {"58 approved, its undo, then a new cancellation approved", Kind::CancelByReference,
         {E(Ev::Approve), E(Ev::Undo), E(Ev::NewRequest), E(Ev::Approve, 1)}},
        {"54 timed out, then a new cancellation approved", Kind::Cancellation,
         {E(Ev::Timeout), E(Ev::NewRequest), E(Ev::Approve, 1)}},
        {"54 undone while awaited and approved, then a new cancellation approved", Kind::Cancellation,
         {E(Ev::Undo), E(Ev::Approve), E(Ev::NewRequest), E(Ev::Approve, 1)}},
        {"54 killed at its approval, restart, then a new cancellation (refused: the sale is cancelled)",
         Kind::Cancellation, {E(Ev::Approve, 0, kill, kCrashCancellationApproved), E(Ev::NewRequest)}},
        {"54 timed out while its record cannot be read, a new 54 approved, restart", Kind::Cancellation,
         {E(Ev::Timeout, 0, read), E(Ev::NewRequest), E(Ev::Approve, 1), E(Ev::Restart)}},
        {"54 in flight, restart whose search fails, a new 54 approved, restart", Kind::Cancellation,
         {E(Ev::Restart, 0, search), E(Ev::NewRequest), E(Ev::Approve, 1), E(Ev::Restart)}},
        // A sale already cancelled is not cancelled again.
        {"54 approved, a second 54 of the same sale", Kind::Cancellation, {E(Ev::Approve), E(Ev::NewRequest)}},
        {"54 approved, a second 54 of the same sale from another terminal", Kind::Cancellation,
         {E(Ev::Approve), E(Ev::OtherTerminal)}},
        {"54 awaiting the host, a second 54 of the same sale from another terminal", Kind::Cancellation,
         {E(Ev::OtherTerminal), E(Ev::Approve)}},
        {"58 approved, a second 58 of the same sale", Kind::CancelByReference, {E(Ev::Approve), E(Ev::NewRequest)}},
        // A refusal the module died before recording: the restart may reverse it, nothing more.
        {"credit sale refused, killed before its record, restart", Kind::CreditSale,
         {E(Ev::Refuse, 0, kill, kCrashSaleAnswerArrived), E(Ev::Timeout)}},
        // Deaths part way through a write.
        {"128 killed between its record's two parts", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Confirm128, 0, Fault::TornRecord)}},
        {"0430 killed between its record's two parts", Kind::CreditSale,
         {E(Ev::Timeout), E(Ev::ReversalAnswered, 0, Fault::TornRecord)}},
        {"a 129 kept in the journal, another killed inside the journal's write", Kind::CreditSale,
         {E(Ev::OtherTerminal), E(Ev::Approve, 0), E(Ev::Approve, 1), E(Ev::NotConfirm129, 0, read),
          E(Ev::NotConfirm129, 1, Fault::JournalTorn)}},
        // The chip's refusal at the end, told by a 0202 the link may refuse.
        {"chip 129", Kind::CreditSale, {E(Ev::Approve), E(Ev::ChipNotConfirm129)}},
        {"chip 129 with the link refusing", Kind::CreditSale, {E(Ev::Approve), E(Ev::ChipNotConfirm129, 0, link)}},
        {"chip 129 with the link refusing, restart", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::ChipNotConfirm129, 0, link), E(Ev::Restart)}},
    });
}

// A day's NSUs come round again on that day of the next month. A sale left with the host on 10
// January, the module down until 10 February, a start that cannot read the 10th of January: the pass
// that reads it at last meets the sale while another terminal's sale of the day, of the same NSU and
// establishment, is with the host. The old sale is not taken for this run's exchange: it is reversed.
TEST_F(TransactionLife, ADayAMonthBackIsWalkedWhileThisRunsExchangeHasItsNsu)
{
    firstMonth_ = 1;
    firstDay_ = 10;
    const Event fiveDays = E(Ev::FiveDaysLater);
    PlayNamed({
        {"state 1 on 10 January, a stop to 10 February, a restart whose search fails, two other terminals' sales, a "
         "pass",
         Kind::CreditSale,
         {fiveDays, fiveDays, fiveDays, fiveDays, fiveDays, fiveDays, E(Ev::NextDay),
          E(Ev::Restart, 0, Fault::LogSearchFails), E(Ev::OtherTerminal), E(Ev::OtherTerminal), E(Ev::Pass)}},
    });
}

// The terminal's word where its transaction is not where the undo first looks: a sale parked behind
// the company's sign-on, an undo the module stopped or died under after answering it, and a sale
// of a day the module was down past.
TEST_F(TransactionLife, TheTerminalsWordReachesParkedSalesCutShortUndosAndDaysAfterAStop)
{
    const Fault kill = Fault::Kill, search = Fault::LogSearchFails, read = Fault::LogReadFails,
                write = Fault::LogWriteFails;
    const Event twoDays = E(Ev::TwoDaysLater);
    PlayNamed({
        // A sale parked behind the sign-on (its 0810 late), undone before the 0810.
        {"sale confirmed, a sale parked behind the sign-on, its undo, then the sign-on's answer", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Confirm128), E(Ev::ParkedRequest), E(Ev::UndoParked), E(Ev::SignOnAnswered),
          E(Ev::Pass)}},
        {"a parked sale undone, the sign-on's answer, then the terminal's next sale", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Confirm128), E(Ev::ParkedRequest), E(Ev::UndoParked), E(Ev::SignOnAnswered),
          E(Ev::NewRequest), E(Ev::Approve, 1), E(Ev::Confirm128, 1)}},
        {"a parked sale released by the sign-on's answer, undone while awaited, then approved", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Confirm128), E(Ev::ParkedRequest), E(Ev::SignOnAnswered), E(Ev::Undo, 1),
          E(Ev::Approve, 1)}},
        {"a parked sale released by the sign-on's answer, approved and confirmed", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Confirm128), E(Ev::ParkedRequest), E(Ev::SignOnAnswered), E(Ev::Approve, 1),
          E(Ev::Confirm128, 1)}},
        // The undo answered, then the module ends before the undo's search does.
        {"approved sale, its undo answered, stop before the search ends", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::UndoStopped), E(Ev::Pass)}},
        {"approved sale, its undo answered, kill before the search ends", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::UndoKilled), E(Ev::Pass)}},
        {"sale awaiting its answer, its undo answered, kill before the search ends", Kind::CreditSale,
         {E(Ev::UndoKilled), E(Ev::Pass)}},
        {"approved sale, its undo answered, stop before the search ends, then 128", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::UndoStopped), E(Ev::Confirm128), E(Ev::Pass)}},
        // The terminal's word after a stop of one, two and four days.
        {"approved sale, stop of one day, the terminal opens and undoes it", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::NextDay), E(Ev::Restart), E(Ev::Opening), E(Ev::Undo)}},
        {"approved sale, stop of two days, the terminal opens and undoes it", Kind::CreditSale,
         {E(Ev::Approve), twoDays, E(Ev::Restart), E(Ev::Opening), E(Ev::Undo)}},
        {"approved sale, stop of four days, the terminal opens and undoes it", Kind::CreditSale,
         {E(Ev::Approve), twoDays, twoDays, E(Ev::Restart), E(Ev::Opening), E(Ev::Undo)}},
        {"approved sale, kill, restart two days later, the terminal opens and undoes it", Kind::CreditSale,
         {E(Ev::Approve, 0, kill, kCrashSaleApproved), twoDays, E(Ev::Restart), E(Ev::Opening), E(Ev::Undo)}},
        {"approved sale, stop of two days, its 129", Kind::CreditSale,
         {E(Ev::Approve), twoDays, E(Ev::Restart), E(Ev::NotConfirm129)}},
        {"approved sale, stop of four days, its 135", Kind::CreditSale,
         {E(Ev::Approve), twoDays, twoDays, E(Ev::Restart), E(Ev::Reverse135)}},
        {"approved sale, stop of one day, its 129", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::NextDay), E(Ev::Restart), E(Ev::NotConfirm129)}},
        {"approved sale, stop of two days, its 135", Kind::CreditSale,
         {E(Ev::Approve), twoDays, E(Ev::Restart), E(Ev::Reverse135)}},
        // A start cut short after it logged the new day's sign-on: the next start reaches as far.
        {"approved sale, stop of two days, the terminal opens, restart, then its undo", Kind::CreditSale,
         {E(Ev::Approve), twoDays, E(Ev::Restart), E(Ev::Opening), E(Ev::Restart), E(Ev::Undo)}},
        {"approved sale, stop of two days, the terminal opens, kill, restart two days later, its undo",
         Kind::CreditSale,
         {E(Ev::Approve), twoDays, E(Ev::Restart), E(Ev::Opening), twoDays, E(Ev::Restart), E(Ev::Undo)}},
        {"approved sale, stop of two days, its undo answered and killed before its search", Kind::CreditSale,
         {E(Ev::Approve), twoDays, E(Ev::Restart), E(Ev::Opening), E(Ev::UndoKilled), E(Ev::Pass)}},
        // What the terminal may still undo on the day before the newest day of the log when a
        // stop of days comes, one start or two before the undo.
        {"approved 54, midnight, its terminal opens, midnight, restart, its undo", Kind::Cancellation,
         {E(Ev::Approve), E(Ev::NextDay), E(Ev::Opening), E(Ev::NextDay), E(Ev::Restart), E(Ev::Undo)}},
        // The 54 on the day before the newest day of the log (another terminal's sale of the next day),
        // its undo after a stop past both: the start's reach holds the day before its newest.
        {"approved 54, midnight, another terminal's sale, two midnights, restart, the 54's undo", Kind::Cancellation,
         {E(Ev::Approve), E(Ev::NextDay), E(Ev::OtherTerminalSale), E(Ev::Approve, 1), E(Ev::Confirm128, 1),
          E(Ev::NextDay), E(Ev::NextDay), E(Ev::Restart), E(Ev::Undo)}},
        {"approved 54, midnight, its terminal opens, midnight, restart, restart, its undo", Kind::Cancellation,
         {E(Ev::Approve), E(Ev::NextDay), E(Ev::Opening), E(Ev::NextDay), E(Ev::Restart), E(Ev::Restart),
          E(Ev::Undo)}},
        {"approved pre-authorisation, midnight, its terminal opens, midnight, restart, its undo",
         Kind::PreAuthorisation,
         {E(Ev::Approve), E(Ev::NextDay), E(Ev::Opening), E(Ev::NextDay), E(Ev::Restart), E(Ev::Undo)}},
        {"approved pre-authorisation, midnight, another terminal's sale, stop of two days, restart, its undo",
         Kind::PreAuthorisation,
         {E(Ev::Approve), E(Ev::NextDay), E(Ev::OtherTerminal), E(Ev::Approve, 1), E(Ev::Confirm128, 1), twoDays,
          E(Ev::Restart), E(Ev::Undo)}},
        {"approved sale, midnight, another terminal's sale, stop of two days, restart, the first one's undo",
         Kind::CreditSale,
         {E(Ev::Approve), E(Ev::NextDay), E(Ev::OtherTerminal), E(Ev::Approve, 1), E(Ev::Confirm128, 1), twoDays,
          E(Ev::Restart), E(Ev::Undo)}},
        // A start that could not read the days it must walk, ended after a newer request: the next
        // start walks them all the same.
        {"state 1 on D, a stop of five days, a restart whose search fails, another terminal's sale, kill, restart",
         Kind::CreditSale,
         {E(Ev::FiveDaysLater), E(Ev::Restart, 0, search), E(Ev::OtherTerminal),
          E(Ev::Approve, 1, kill, kCrashSaleAnswerArrived), E(Ev::Timeout)}},
        // A day the start could not read, its retry failing too: read at a later pass all the same.
        {"state 1 on D, a stop of five days, a restart whose search fails, a time-out whose search fails, a time-out",
         Kind::CreditSale,
         {E(Ev::FiveDaysLater), E(Ev::Restart, 0, search), E(Ev::Timeout, 0, search), E(Ev::Timeout)}},
        // ... and still by the next start once the run wrote a newer day: the failed retry keeps it.
        {"state 1 on D, a stop of five days, a restart whose search fails, a time-out whose search fails, another "
         "terminal's sale, restart",
         Kind::CreditSale,
         {E(Ev::FiveDaysLater), E(Ev::Restart, 0, search), E(Ev::Timeout, 0, search), E(Ev::OtherTerminal),
          E(Ev::Restart)}},
        {"approved sale, a stop of two days, a restart whose search fails, a time-out whose search fails, its undo",
         Kind::CreditSale,
         {E(Ev::Approve), twoDays, E(Ev::Restart, 0, search), E(Ev::Timeout, 0, search), E(Ev::Undo)}},
        // The undo of what takes no reversal, its write failing: kept like any undo.
        {"approved pre-authorisation, a restart whose log cannot be read, its undo whose write fails",
         Kind::PreAuthorisation, {E(Ev::Approve), E(Ev::Restart, 0, read), E(Ev::Undo, 0, write)}},
        {"approved pre-authorisation, its undo whose write fails", Kind::PreAuthorisation,
         {E(Ev::Approve), E(Ev::Undo, 0, write)}},
    });
}

// The model's rows for a terminal's undo do what the undo's table says of each record the walks
// leave (kind, state, card copy, the host's answer): reversed with its card (its 0420; a
// cancellation's original given back by the give-back rules), cancelled with nothing sent, its
// exchange flagged, or left as it is.
TEST(TransactionLifeTable, TheUndosRowsDoWhatTheUndoTableSays)
{
    using lifemodel::Answer;
    int checked = 0;
    for (const Kind kind : {Kind::CreditSale, Kind::DebitSale, Kind::PreAuthorisation, Kind::Cancellation,
                            Kind::CancelByReference, Kind::CancelOfAwaiting})
        for (const uint8_t state : {uint8_t(1), uint8_t(2), uint8_t(4), uint8_t(5), uint8_t(6), uint8_t(132),
                                    uint8_t(134)})
            for (const bool card : {false, true})
                for (const Answer answer : {Answer::None, Answer::Approved, Answer::Refused}) {
                    // An approved record or a settled one has had the host's answer.
                    if ((state == 2 && answer != Answer::Approved) || (state == 4 && answer == Answer::None)) continue;
                    lifemodel::Txn t;
                    t.exists = true;
                    t.kind = kind;
                    t.state = state;
                    t.card = card;
                    t.answer = answer;
                    t.exchange = state == 1;
                    const undoreach::Row* table = lifemodel::Model::UndoRow(t);
                    if (!table) continue;
                    ++checked;
                    SCOPED_TRACE(table->name);
                    const lifemodel::Row* row = lifemodel::Model::Find(t, Ev::Undo);
                    ASSERT_NE(row, nullptr);
                    const std::string frame = row->frame;
                    switch (table->act) {
                    case undoreach::Act::Reverse:
                    case undoreach::Act::ReverseGiveBack:
                        EXPECT_EQ(row->to, 6);
                        EXPECT_EQ(frame, "0420");
                        EXPECT_TRUE(row->card == lifemodel::Card::Keep);
                        break;
                    case undoreach::Act::Cancel:
                        EXPECT_EQ(row->to, 6);
                        EXPECT_EQ(frame, "");
                        EXPECT_TRUE(row->card == lifemodel::Card::Drop);
                        break;
                    case undoreach::Act::Flag:
                        EXPECT_EQ(row->to, lifemodel::kUnchanged);
                        EXPECT_TRUE(row->side & lifemodel::kAskUndo);
                        break;
                    case undoreach::Act::KeepWord:
                        ADD_FAILURE() << "a transaction of the walks is never marked";
                        break;
                    case undoreach::Act::Nothing:
                        EXPECT_EQ(row->to, lifemodel::kUnchanged);
                        EXPECT_EQ(frame, "");
                        break;
                    }
                    EXPECT_EQ(row->reply, 255);
                    EXPECT_STREQ(row->text, "Desfaz. recebido");
                }
    // Each kind of the walks meets the table in its sent, approved and ended states.
    EXPECT_GE(checked, 20);
}

// What a terminal's undo acts on (a request approved and awaiting its word, an approved 54 that
// keeps its card copy) stays within its reach across the midnights the running module passes, with
// the terminal silent and another terminal selling, then a stop or a kill and a start, or none: an
// undo days later reverses it once. And no field 11 goes twice in a day when the module dies at a
// step of a cancellation's approval or of its give-back after 0420s went that minute, and is
// started again at once.
TEST_F(TransactionLife, TheUndoReachesWhatItActsOnAcrossTheDaysTheRunningModulePasses)
{
    const Fault kill = Fault::Kill;
    const Kind c54 = Kind::Cancellation, other54 = Kind::CancelOfAwaiting, ref = Kind::CancelByReference,
               sale = Kind::CreditSale;
    // A midnight the running module passes: the clock goes on a day, then a pass (its day change).
    const Event day = E(Ev::NextDay), twoDays = E(Ev::TwoDaysLater), fiveDays = E(Ev::FiveDaysLater),
                pass = E(Ev::Pass);
    const std::vector<Event> otherSells = {E(Ev::OtherTerminalSale), E(Ev::Approve, 1), E(Ev::Confirm128, 1)};
    auto walk = [](std::initializer_list<std::vector<Event>> parts) {
        std::vector<Event> all;
        for (const std::vector<Event>& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    std::vector<Named> list = {
        // Two midnights passed running (another terminal sells on the second day), a midnight, a stop
        // and a start: the 54's day is neither today nor yesterday nor the start's newest two.
        {"sale confirmed, another terminal's 54 approved, its reply lost, two midnights run through (another "
         "terminal sells), a midnight, stop, start, the 54's terminal opens and undoes it",
         c54, walk({{E(Ev::Approve), day, pass, day, pass}, otherSells, {day, pass, E(Ev::Restart), E(Ev::Opening),
                                                                         E(Ev::Undo)}})},
        {"sale confirmed, another terminal's 54 approved, its reply lost, two midnights run through, another "
         "terminal's sale killed once approved, its undo",
         c54, walk({{E(Ev::Approve), day, pass, day, pass, E(Ev::OtherTerminalSale),
                     E(Ev::Approve, 1, kill, kCrashSaleApproved), E(Ev::Undo)}})},
        {"sale confirmed, another terminal's 54 approved, its reply lost, five days run through, another "
         "terminal sells, stop, start, its undo",
         c54, walk({{E(Ev::Approve), fiveDays, pass}, otherSells, {E(Ev::Restart), E(Ev::Undo)}})},
        {"sale confirmed, another terminal's 54 approved, its reply lost, a stop of two days, start, another "
         "terminal sells, stop, start, its undo",
         c54, walk({{E(Ev::Approve), twoDays, E(Ev::Restart)}, otherSells, {E(Ev::Restart), E(Ev::Undo)}})},
        // The same while the sale awaits its word (marked by the 54, its card copy kept under the mark).
        {"sale awaiting its word, another terminal's 54 approved, its reply lost, two midnights run through "
         "(another terminal sells), a midnight, stop, start, the 54's undo",
         other54, walk({{E(Ev::Approve), day, pass, day, pass}, otherSells, {day, pass, E(Ev::Restart), E(Ev::Undo)}})},
        {"sale awaiting its word, another terminal's 54 approved, its reply lost, a stop of two days, start, "
         "another terminal sells, stop, start, the 54's undo",
         other54, walk({{E(Ev::Approve), twoDays, E(Ev::Restart)}, otherSells, {E(Ev::Restart), E(Ev::Undo)}})},
        {"sale awaiting its word, another terminal's 54 approved, its reply lost, a stop of two days, start, "
         "another terminal sells, stop, start, the sale's undo, then the 54's",
         other54, walk({{E(Ev::Approve), twoDays, E(Ev::Restart)}, otherSells,
                        {E(Ev::Restart), E(Ev::OriginalUndo), E(Ev::Undo)}})},
        // A sale's own terminal: its sale, or its 58 of it, approved and its reply lost.
        {"approved sale, two midnights run through (another terminal sells), a midnight, stop, start, its undo",
         sale, walk({{E(Ev::Approve), day, pass, day, pass, E(Ev::OtherTerminal), E(Ev::Approve, 1),
                      E(Ev::Confirm128, 1), day, pass, E(Ev::Restart), E(Ev::Undo)}})},
        {"58 approved, its reply lost, two midnights run through (another terminal sells), a midnight, stop, "
         "start, its undo",
         ref, walk({{E(Ev::Approve), day, pass, day, pass}, otherSells, {day, pass, E(Ev::Restart), E(Ev::Undo)}})},
        // No stop: the running module's undo two, three and four days later.
        {"sale confirmed, another terminal's 54 approved, its reply lost, two midnights run through, its undo", c54,
         {E(Ev::Approve), day, pass, day, pass, E(Ev::Undo)}},
        {"sale confirmed, another terminal's 54 approved, its reply lost, two midnights run through (another "
         "terminal sells), its undo",
         c54, walk({{E(Ev::Approve), day, pass}, otherSells, {day, pass, E(Ev::Undo)}})},
        {"sale confirmed, another terminal's 54 approved, its reply lost, four days run through, its undo", c54,
         {E(Ev::Approve), twoDays, pass, twoDays, pass, E(Ev::Undo)}},
        {"sale awaiting its word, another terminal's 54 approved, its reply lost, three midnights run through, its "
         "undo",
         other54, {E(Ev::Approve), day, pass, day, pass, day, pass, E(Ev::Undo)}},
        {"sale awaiting its word, another terminal's 54 approved, its reply lost, two days run through, the sale's "
         "undo, then the 54's",
         other54, {E(Ev::Approve), twoDays, pass, E(Ev::OriginalUndo), E(Ev::Undo)}},
        {"approved sale, its reply lost, two midnights run through, its undo", sale,
         {E(Ev::Approve), day, pass, day, pass, E(Ev::Undo)}},
        {"approved sale, its reply lost, a midnight, another terminal sells, a midnight, its undo", sale,
         {E(Ev::Approve), day, pass, E(Ev::OtherTerminal), E(Ev::Approve, 1), E(Ev::Confirm128, 1), day, pass,
          E(Ev::Undo)}},
        {"approved sale, its reply lost, four days run through, its undo", sale,
         {E(Ev::Approve), twoDays, pass, twoDays, pass, E(Ev::Undo)}},
        {"approved pre-authorisation, its reply lost, two midnights run through, its undo", Kind::PreAuthorisation,
         {E(Ev::Approve), day, pass, day, pass, E(Ev::Undo)}},
        {"58 approved, its reply lost, two midnights run through, its undo", ref,
         {E(Ev::Approve), day, pass, day, pass, E(Ev::Undo)}},
        // Its terminal's key byte come round: its next request, under the same key byte, refused
        // without a record (a 54 of a sale the log does not hold), on the day or two days later; its
        // undo names that request and undoes nothing, the approved 54 before it least of all.
        {"sale confirmed, another terminal's 54 approved, that terminal's next request under the same key byte "
         "refused without a record, its undo",
         c54, {E(Ev::Approve), E(Ev::KeyByteRound), E(Ev::Undo)}},
        {"approved sale confirmed, two days later its terminal's next request under the same key byte refused "
         "without a record, stop, start, its undo",
         sale, {E(Ev::Approve), E(Ev::Confirm128), twoDays, pass, E(Ev::KeyByteRound), E(Ev::Restart), E(Ev::Undo)}},
        {"sale confirmed, another terminal's 54 approved, its reply lost, its next request under the same key byte "
         "refused without a record, two midnights run through",
         c54, {E(Ev::Approve), E(Ev::KeyByteRound), day, pass, day, pass}},
        // Running on: its terminal silent, the walk's end undoes it days later (the reply never came).
        {"sale confirmed, another terminal's 54 approved (killed before its reply), two midnights run through", c54,
         {E(Ev::Approve, 0, kill, kCrashCancellationApproved), day, pass, day, pass}},
    };
    // (Names made here are kept: the list holds pointers to them; room for all, so none moves.)
    static std::vector<std::string> names;
    names.clear();
    names.reserve(32);
    // The sale's terminal gives it up while a cancellation of it is with the host, the log not taking
    // the word's mark (owed with its reversal): the approval finds the sale not standing. (A 129
    // whose record cannot be written ends the module: the restart reverses the cancellation.)
    for (const Ev word : {Ev::OriginalUndo, Ev::OriginalReverse135}) {
        const char* said = word == Ev::OriginalUndo ? "undo" : "135";
        names.push_back(std::string("another terminal's 54 with the host, the sale's ") + said +
                        " whose write fails, then the approval");
        list.push_back({names.back().c_str(), other54, {E(word, 0, Fault::LogWriteFails), E(Ev::Approve), pass}});
        // (The sale's undo beside its own terminal's 58 names the 58: not the sale's word.)
        if (word == Ev::OriginalUndo) continue;
        names.push_back(std::string("58 with the host, the sale's ") + said +
                        " whose write fails, then the approval, the 58's 128");
        list.push_back({names.back().c_str(), ref,
                        {E(word, 0, Fault::LogWriteFails), E(Ev::Approve), E(Ev::Confirm128), pass}});
    }
    // A cancellation approved whose sale's mark the log did not take (reversed unmarked, its state
    // owed, its give-back waiting with it), another terminal's cancellation of the sale meanwhile.
    for (const Kind kind : {c54, other54}) {
        list.push_back({"a 54 approved whose records the log does not take, a pass, another terminal's 54, its "
                        "approval, a pass",
                        kind,
                        {E(Ev::Approve, 0, Fault::LogWriteFails), pass, E(Ev::OtherTerminal), E(Ev::Approve, 1),
                         pass}});
    }
    // Killed at each step of the 54's approval over a sale its terminal gave up meanwhile, or of the
    // give-back of the 54's undo with the sale's 129 kept under the mark, 0420s having gone that
    // minute; started again at once.
    for (const char* point : {kCrashCancellationKept, kCrashCancellationMarked, kCrashCancellationWritten,
                              kCrashCancellationApproved}) {
        names.push_back(std::string("another terminal sells, its 129; another terminal's 54 with the host, the sale's "
                                    "129, the 54's approval [killed at ") + point + "]");
        list.push_back({names.back().c_str(), other54,
                        {E(Ev::OtherTerminalSale), E(Ev::Approve, 1), E(Ev::NotConfirm129, 1),
                         E(Ev::OriginalNotConfirm129), E(Ev::Approve, 0, kill, point)}});
    }
    for (const char* point : {kCrashGiveBackWordKept, kCrashGiveBackKept, kCrashGiveBackDecisionWritten,
                              kCrashGiveBackOriginalWritten, kCrashUndoRecorded}) {
        names.push_back(std::string("another terminal sells, its 129; another terminal's 54 approved, the sale's 129, "
                                    "the 54's undo [killed at ") + point + "]");
        list.push_back({names.back().c_str(), other54,
                        {E(Ev::OtherTerminalSale), E(Ev::Approve, 1), E(Ev::NotConfirm129, 1), E(Ev::Approve),
                         E(Ev::OriginalNotConfirm129), E(Ev::Undo, 0, kill, point)}});
    }
    PlayNamed(list);
}

// The sale a cancellation by reference (58) marked while it awaited its 128: its terminal's other
// words under the mark, and kills between the durable steps of the mark and of its give-back.
TEST_F(TransactionLife, TheWordsOfAMarkedSaleAndKillsAroundItsMarkAgreeWithTheTable)
{
    const Fault kill = Fault::Kill, link = Fault::LinkRefuses;
    const Kind ref = Kind::CancelByReference;
    std::vector<Named> list = {
        // The sale's word while the 58 awaits its own confirmation, then the 58's end.
        // (No undo of the sale by its terminal once it sent its 58: the 58 is that terminal's last
        // request, the one its undo names.)
        {"58 approved, the sale's 135, then the 58's 129", ref,
         {E(Ev::Approve), E(Ev::OriginalReverse135), E(Ev::NotConfirm129)}},
        {"58 approved, the sale's 129, then the 58's 129", ref,
         {E(Ev::Approve), E(Ev::OriginalNotConfirm129), E(Ev::NotConfirm129)}},
        {"58 approved, the sale's 135, then the 58's undo", ref,
         {E(Ev::Approve), E(Ev::OriginalReverse135), E(Ev::Undo)}},
        {"58 approved, the sale's 129, then the 58's 135", ref,
         {E(Ev::Approve), E(Ev::OriginalNotConfirm129), E(Ev::Reverse135)}},
        {"58 approved, the sale's 135, then the 58's 128", ref,
         {E(Ev::Approve), E(Ev::OriginalReverse135), E(Ev::Confirm128)}},
        {"58 approved, the sale's 134, then the 58's 129", ref,
         {E(Ev::Approve), E(Ev::OriginalResend134), E(Ev::NotConfirm129)}},
        {"58 approved, the sale's 134, then the 58's 128", ref,
         {E(Ev::Approve), E(Ev::OriginalResend134), E(Ev::Confirm128)}},
        {"58 approved, the sale's 135, restart, then the 58's 129", ref,
         {E(Ev::Approve), E(Ev::OriginalReverse135), E(Ev::Restart), E(Ev::NotConfirm129)}},
        {"58 approved, the sale's 129, then the 58's 129 with the link refusing", ref,
         {E(Ev::Approve), E(Ev::OriginalNotConfirm129), E(Ev::NotConfirm129, 0, link), E(Ev::Timeout)}},
        // The sale's word with no mark standing.
        {"58 approved, its 129, then the sale's 135", ref,
         {E(Ev::Approve), E(Ev::NotConfirm129), E(Ev::OriginalReverse135)}},
        {"58 approved, its 128, then the sale's 129", ref,
         {E(Ev::Approve), E(Ev::Confirm128), E(Ev::OriginalNotConfirm129)}},
        {"58 refused, then the sale's 134", ref, {E(Ev::Refuse), E(Ev::OriginalResend134)}},
        // The sale's word repeated: under the mark, after the 58 ended either way, with no mark.
        {"58 approved, the sale's 135 twice, then the 58's 129", ref,
         {E(Ev::Approve), E(Ev::OriginalReverse135), E(Ev::OriginalRepeat), E(Ev::NotConfirm129)}},
        {"58 approved, the sale's 129, the 58's 129, then the sale's 129 again", ref,
         {E(Ev::Approve), E(Ev::OriginalNotConfirm129), E(Ev::NotConfirm129), E(Ev::OriginalRepeat)}},
        {"58 approved, the sale's 134 twice, then the 58's 129", ref,
         {E(Ev::Approve), E(Ev::OriginalResend134), E(Ev::OriginalRepeat), E(Ev::NotConfirm129)}},
        {"58 approved, its 129, the sale's 134 twice", ref,
         {E(Ev::Approve), E(Ev::NotConfirm129), E(Ev::OriginalResend134), E(Ev::OriginalRepeat)}},
        {"58 approved, its 129, the sale's 135 twice", ref,
         {E(Ev::Approve), E(Ev::NotConfirm129), E(Ev::OriginalReverse135), E(Ev::OriginalRepeat)}},
        {"58 approved, its 129, the sale's 135, its 0430, the sale's 135 again", ref,
         {E(Ev::Approve), E(Ev::NotConfirm129), E(Ev::OriginalReverse135), E(Ev::ReversalAnswered),
          E(Ev::OriginalRepeat)}},
        {"58 approved, the sale's 135, the 58's 129, its 0430, the sale's 135 again", ref,
         {E(Ev::Approve), E(Ev::OriginalReverse135), E(Ev::NotConfirm129), E(Ev::ReversalAnswered),
          E(Ev::OriginalRepeat)}},
        // Deaths in the give-back's writes, and after a confirmation's 0202 went (its frames judged).
        {"58 approved, its 129 killed between its record's two parts", ref,
         {E(Ev::Approve), E(Ev::NotConfirm129, 0, Fault::TornRecord)}},
        {"58 approved, the sale's 135, then the 58's undo killed between its record's two parts", ref,
         {E(Ev::Approve), E(Ev::OriginalReverse135), E(Ev::Undo, 0, Fault::TornRecord)}},
        {"credit sale approved, its 128 killed once its 0202 went", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Confirm128, 0, kill, kCrashConfirmationSent)}},
        {"58 approved, its 128 killed once its 0202 went", ref,
         {E(Ev::Approve), E(Ev::Confirm128, 0, kill, kCrashConfirmationSent), E(Ev::OriginalNotConfirm129)}},
    };
    // Killed at each step of the 58's approval (kept, the mark, its own record), then the 58's undo
    // and the sale's 129 or 128; killed at each step of the give-back, then the sale's word.
    for (const char* point : {kCrashCancellationKept, kCrashCancellationMarked, kCrashCancellationWritten,
                              kCrashSaleApproved}) {
        static std::vector<std::string> names;
        names.push_back(std::string("58 approved [killed at ") + point + "], its undo, then the sale's 129");
        list.push_back({names.back().c_str(), ref,
                        {E(Ev::Approve, 0, kill, point), E(Ev::Undo), E(Ev::OriginalNotConfirm129)}});
        names.push_back(std::string("58 approved [killed at ") + point + "], its undo, then the sale's 128");
        list.push_back({names.back().c_str(), ref,
                        {E(Ev::Approve, 0, kill, point), E(Ev::Undo), E(Ev::OriginalConfirm128)}});
        names.push_back(std::string("58 approved [killed at ") + point + "], its 129, then the sale's 129");
        list.push_back({names.back().c_str(), ref,
                        {E(Ev::Approve, 0, kill, point), E(Ev::NotConfirm129), E(Ev::OriginalNotConfirm129)}});
    }
    for (const char* point : {kCrashGiveBackKept, kCrashGiveBackDecisionWritten, kCrashGiveBackOriginalWritten,
                              kCrashUndoRecorded}) {
        static std::vector<std::string> names;
        names.push_back(std::string("58 approved, the sale's 135, then the 58's undo [killed at ") + point + "]");
        list.push_back({names.back().c_str(), ref,
                        {E(Ev::Approve), E(Ev::OriginalReverse135), E(Ev::Undo, 0, kill, point)}});
        names.push_back(std::string("58 approved, its undo [killed at ") + point + "], then the sale's 129");
        list.push_back({names.back().c_str(), ref,
                        {E(Ev::Approve), E(Ev::Undo, 0, kill, point), E(Ev::OriginalNotConfirm129)}});
        names.push_back(std::string("58 approved, its undo [killed at ") + point + "], then the sale's 128");
        list.push_back({names.back().c_str(), ref,
                        {E(Ev::Approve), E(Ev::Undo, 0, kill, point), E(Ev::OriginalConfirm128)}});
    }
    PlayNamed(list);
}

// A sale and its cancellation never end apart: the sale's own word while its 58 is with the host;
// a 54 whose reply never reached its terminal (a kill between the answer and the reply, or the
// reply lost), undone by that terminal; the 58's own word across a kill, which its terminal never
// repeats; the terminal's undo after a stop of days and more than one start that day.
TEST_F(TransactionLife, ASaleAndItsCancellationNeverEndApart)
{
    const Fault kill = Fault::Kill;
    const Kind ref = Kind::CancelByReference, c54 = Kind::Cancellation, sale = Kind::CreditSale;
    const Event twoDays = E(Ev::TwoDaysLater);
    std::vector<Named> list = {
        {"58 with the host, the sale's 129, then the approval, the 58's 128", ref,
         {E(Ev::OriginalNotConfirm129), E(Ev::Approve), E(Ev::Confirm128)}},
        {"58 with the host, the sale's 135, then the approval, the 58's 128", ref,
         {E(Ev::OriginalReverse135), E(Ev::Approve), E(Ev::Confirm128)}},
        {"58 with the host, the sale's 129, the approval, the 58's 129, another 58", ref,
         {E(Ev::OriginalNotConfirm129), E(Ev::Approve), E(Ev::NotConfirm129), E(Ev::NewRequest)}},
        {"58 with the host, the sale's 129, the approval, the 58's undo", ref,
         {E(Ev::OriginalNotConfirm129), E(Ev::Approve), E(Ev::Undo)}},
        {"58 with the host, the sale's 129, then the refusal", ref, {E(Ev::OriginalNotConfirm129), E(Ev::Refuse)}},
        {"58 with the host, the sale's 135, then the time-out", ref, {E(Ev::OriginalReverse135), E(Ev::Timeout)}},
        {"58 with the host, the sale's 128, then the approval, the 58's 128", ref,
         {E(Ev::OriginalConfirm128), E(Ev::Approve), E(Ev::Confirm128)}},
        {"58 with the host, the sale's 129 killed once its 0420 went (the start reverses the 58), the time-out", ref,
         {E(Ev::OriginalNotConfirm129, 0, kill, kCrashReversalSent), E(Ev::Timeout)}},
        {"58 with the host, the sale's 129, a restart, the time-out", ref,
         {E(Ev::OriginalNotConfirm129), E(Ev::Restart), E(Ev::Timeout)}},
        {"58 with the host, the sale's 135, its 58's undo, then the approval", ref,
         {E(Ev::OriginalReverse135), E(Ev::Undo), E(Ev::Approve)}},
        // Another terminal's 54 of the sale while the sale awaits its terminal's word.
        {"another terminal's 54 with the host, the sale's 129, then the approval", Kind::CancelOfAwaiting,
         {E(Ev::OriginalNotConfirm129), E(Ev::Approve)}},
        {"another terminal's 54 with the host, the sale's undo, then the approval", Kind::CancelOfAwaiting,
         {E(Ev::OriginalUndo), E(Ev::Approve)}},
        {"another terminal's 54 with the host, the sale's 135, then the approval", Kind::CancelOfAwaiting,
         {E(Ev::OriginalReverse135), E(Ev::Approve)}},
        {"another terminal's 54 approved, then the sale's 129", Kind::CancelOfAwaiting,
         {E(Ev::Approve), E(Ev::OriginalNotConfirm129)}},
        {"another terminal's 54 approved, its reply lost, its undo, then the sale's 129", Kind::CancelOfAwaiting,
         {E(Ev::Approve), E(Ev::Undo), E(Ev::OriginalNotConfirm129)}},
        // An undo answered, the module killed as its receipt left: the restart does it.
        {"approved sale, its undo, killed as its receipt left", sale, {E(Ev::Approve), E(Ev::UndoKilledAtReply), E(Ev::Pass)}},
        {"sale awaiting its answer, its undo, killed as its receipt left, then the time-out", sale,
         {E(Ev::UndoKilledAtReply), E(Ev::Timeout)}},
        {"54 approved, its reply lost, its undo, killed as its receipt left", c54,
         {E(Ev::Approve), E(Ev::UndoKilledAtReply), E(Ev::Pass)}},
        // A 134 of an approved 58 whose mark's write fails.
        {"58 approved, its 134 whose write fails, then a pass", ref,
         {E(Ev::Approve), E(Ev::Resend134, 0, Fault::LogWriteFails), E(Ev::Pass)}},
        {"58 approved, its 134 whose write fails, then a restart", ref,
         {E(Ev::Approve), E(Ev::Resend134, 0, Fault::LogWriteFails), E(Ev::Restart)}},
        // Its 134 or 128 whose mark of the sale (the card copy the mark kept dropped) the log does not
        // take, its own record written: the mark is settled by the passes, and the sale's 128 after
        // them sends nothing for a sale its confirmed cancellation holds.
        {"58 approved, its 134 whose writes of the sale fail, a pass, then the sale's 128", ref,
         {E(Ev::Approve), E(Ev::Resend134, 0, Fault::SaleWriteFails), E(Ev::Pass), E(Ev::OriginalConfirm128)}},
        {"58 approved, its 134 whose writes of the sale fail, a restart, then the sale's 128", ref,
         {E(Ev::Approve), E(Ev::Resend134, 0, Fault::SaleWriteFails), E(Ev::Restart), E(Ev::OriginalConfirm128)}},
        {"58 approved, its 128 whose writes of the sale fail, a pass, then the sale's 128", ref,
         {E(Ev::Approve), E(Ev::Confirm128, 0, Fault::SaleWriteFails), E(Ev::Pass), E(Ev::OriginalConfirm128)}},
        {"58 approved, its 134 and the next pass whose writes of the sale fail, a pass, then the sale's 128", ref,
         {E(Ev::Approve), E(Ev::Resend134, 0, Fault::SaleWriteFails), E(Ev::Pass, 0, Fault::SaleWriteFails),
          E(Ev::Pass), E(Ev::OriginalConfirm128)}},
        {"58 approved, its 134 whose writes of the sale fail, then the sale's 128", ref,
         {E(Ev::Approve), E(Ev::Resend134, 0, Fault::SaleWriteFails), E(Ev::OriginalConfirm128)}},
        // The original's place holding another module's record when the 54's answer comes: the
        // answer marks no record that is not the original (none is in the log: the 54 stands).
        {"54 with the host, another module's record at the original's place, the approval", c54,
         {E(Ev::OriginalPlaceTaken), E(Ev::Approve)}},
        // The same with the module killed once the approval was kept: the start's pass finds no
        // original either, and the 54, never told to its terminal, does not stand.
        {"54 with the host, another module's record at the original's place, the approval [killed once kept]", c54,
         {E(Ev::OriginalPlaceTaken), E(Ev::Approve, 0, kill, kCrashCancellationKept)}},
        // A 54 whose reply never reached its terminal.
        {"54 approved, its reply lost, its terminal's undo", c54, {E(Ev::Approve), E(Ev::Undo)}},
        {"54 approved, its reply lost, its terminal's undo, the 0430", c54,
         {E(Ev::Approve), E(Ev::Undo), E(Ev::ReversalAnswered)}},
        // The terminal's undo after a stop of days and more than one start that day.
        {"approved sale, stop of two days, another terminal sells, restart, its undo", sale,
         {E(Ev::Approve), twoDays, E(Ev::Restart), E(Ev::OtherTerminal), E(Ev::Restart), E(Ev::Undo)}},
        {"approved sale, stop of two days, another terminal's sale confirmed, two restarts, its undo", sale,
         {E(Ev::Approve), twoDays, E(Ev::Restart), E(Ev::OtherTerminal), E(Ev::Approve, 1), E(Ev::Confirm128, 1),
          E(Ev::Restart), E(Ev::Restart), E(Ev::Undo)}},
        {"approved sale, stop of four days, another terminal sells, kill, restart, its undo", sale,
         {E(Ev::Approve), twoDays, twoDays, E(Ev::Restart), E(Ev::OtherTerminal),
          E(Ev::Approve, 1, kill, kCrashSaleApproved), E(Ev::Undo)}},
        {"approved sale, stop of two days, another terminal sells, two restarts, its 129", sale,
         {E(Ev::Approve), twoDays, E(Ev::Restart), E(Ev::OtherTerminal), E(Ev::Restart), E(Ev::Restart),
          E(Ev::NotConfirm129)}},
    };
    static std::vector<std::string> names;
    names.reserve(64);
    for (const char* point : {kCrashSaleAnswerArrived, kCrashCancellationKept, kCrashCancellationMarked,
                              kCrashCancellationWritten, kCrashCancellationApproved}) {
        names.push_back(std::string("54 approved [killed at ") + point + "], restart, its terminal's undo");
        list.push_back({names.back().c_str(), c54, {E(Ev::Approve, 0, kill, point), E(Ev::Undo)}});
    }
    for (const char* point : {kCrashGiveBackWordKept, kCrashGiveBackKept, kCrashGiveBackDecisionWritten,
                              kCrashGiveBackOriginalWritten, kCrashUndoRecorded}) {
        names.push_back(std::string("54 approved, its reply lost, its terminal's undo [killed at ") + point + "]");
        list.push_back({names.back().c_str(), c54, {E(Ev::Approve), E(Ev::Undo, 0, kill, point)}});
    }
    for (const char* point : {kCrashGiveBackWordKept, kCrashGiveBackKept, kCrashGiveBackDecisionWritten,
                              kCrashGiveBackOriginalWritten, kCrashNonConfirmationRecorded}) {
        names.push_back(std::string("58 approved, its 129 [killed at ") + point + "], then the sale's 128");
        list.push_back({names.back().c_str(), ref,
                        {E(Ev::Approve), E(Ev::NotConfirm129, 0, kill, point), E(Ev::OriginalConfirm128)}});
        names.push_back(std::string("58 approved, its 129 [killed at ") + point + "], then the sale's 129");
        list.push_back({names.back().c_str(), ref,
                        {E(Ev::Approve), E(Ev::NotConfirm129, 0, kill, point), E(Ev::OriginalNotConfirm129)}});
        names.push_back(std::string("58 approved, its 135 [killed at ") + point + "], then the sale's 128");
        list.push_back({names.back().c_str(), ref,
                        {E(Ev::Approve), E(Ev::Reverse135, 0, kill, point), E(Ev::OriginalConfirm128)}});
    }
    PlayNamed(list);
}

// A cancellation (54 or 58) from the sale's own terminal, once the sale ended at the host (refused,
// timed out, not confirmed, reversed on request, undone; its 0420 answered or still awaiting its
// answer): refused "Cancelamento invalido", nothing logged or sent, the sale left as it was; its own
// life goes on (its 0430, the passes, a restart) and the walk ends as any other.
TEST_F(TransactionLife, ACancellationOfASaleThatEndedIsRefusedInEveryWalk)
{
    const Kind sale = Kind::CreditSale;
    std::vector<Named> list;
    struct End {
        const char* name;
        std::vector<Event> events;
    };
    const std::vector<End> ends = {
        {"refused by the host (51)", {E(Ev::Refuse)}},
        {"timed out, its 0420 answered", {E(Ev::Timeout), E(Ev::ReversalAnswered)}},
        {"not confirmed (129), its 0420 answered", {E(Ev::Approve), E(Ev::NotConfirm129), E(Ev::ReversalAnswered)}},
        {"not confirmed (129), its 0420 unanswered", {E(Ev::Approve), E(Ev::NotConfirm129)}},
        {"reversed on request (135), its 0420 answered",
         {E(Ev::Approve), E(Ev::Reverse135), E(Ev::ReversalAnswered)}},
        {"reversed on request (135), its 0420 unanswered", {E(Ev::Approve), E(Ev::Reverse135)}},
        {"undone, its 0420 answered", {E(Ev::Approve), E(Ev::Undo), E(Ev::ReversalAnswered)}},
        {"undone, its 0420 unanswered", {E(Ev::Approve), E(Ev::Undo)}},
    };
    // What follows the refused cancellation: the sale's 0430 if it has not come, a pass and a restart
    // (a 0420 still unanswered goes again), a second cancellation of the other kind after the restart.
    static std::vector<std::string> names;
    names.reserve(ends.size() * 2);
    for (const End& end : ends)
        for (const Ev first : {Ev::Cancel58, Ev::Cancel54}) {
            const Ev second = first == Ev::Cancel58 ? Ev::Cancel54 : Ev::Cancel58;
            const bool unanswered = end.events.back().ev != Ev::ReversalAnswered && end.events.back().ev != Ev::Refuse;
            std::vector<Event> events = end.events;
            events.push_back(E(first));
            if (unanswered) {
                events.push_back(E(Ev::Restart));
                events.push_back(E(second));
                events.push_back(E(Ev::ReversalAnswered));
            } else {
                events.push_back(E(Ev::Pass));
                events.push_back(E(Ev::Restart));
                events.push_back(E(second));
            }
            events.push_back(E(Ev::Pass));
            names.push_back(std::string("credit sale ") + end.name + ", then its " +
                            (first == Ev::Cancel58 ? "58" : "54") + " from its terminal");
            list.push_back({names.back().c_str(), sale, events});
        }
    // A 58 from the sale's terminal after its first 58 ended, the sale then ending by its own word
    // (129, 135; not its undo, which names the 58, its terminal's last request), its 0420 answered
    // or not when the second 58 comes.
    const Kind ref = Kind::CancelByReference;
    const std::vector<Named> byReference = {
        {"58 refused, the sale's 129, its 0430, then a second 58", ref,
         {E(Ev::Refuse), E(Ev::OriginalNotConfirm129), E(Ev::ReversalAnswered), E(Ev::NewRequest), E(Ev::Pass),
          E(Ev::Restart)}},
        {"58 refused, the sale's 129, then a second 58 before its 0430", ref,
         {E(Ev::Refuse), E(Ev::OriginalNotConfirm129), E(Ev::NewRequest), E(Ev::ReversalAnswered), E(Ev::Pass)}},
        {"58 refused, the sale's 135, then a second 58 before its 0430", ref,
         {E(Ev::Refuse), E(Ev::OriginalReverse135), E(Ev::NewRequest), E(Ev::Restart), E(Ev::ReversalAnswered)}},
        {"58 refused, the sale's 135, its 0430, then a second 58", ref,
         {E(Ev::Refuse), E(Ev::OriginalReverse135), E(Ev::ReversalAnswered), E(Ev::NewRequest), E(Ev::Restart)}},
        {"58 approved and not confirmed, the sale's 129, then a second 58 before its 0430", ref,
         {E(Ev::Approve), E(Ev::NotConfirm129), E(Ev::OriginalNotConfirm129), E(Ev::NewRequest),
          E(Ev::ReversalAnswered), E(Ev::Restart)}},
        {"58 approved, the sale's 135 under its mark, the 58's 129, then a second 58", ref,
         {E(Ev::Approve), E(Ev::OriginalReverse135), E(Ev::NotConfirm129), E(Ev::NewRequest), E(Ev::ReversalAnswered),
          E(Ev::Pass)}},
    };
    list.insert(list.end(), byReference.begin(), byReference.end());
    // Each step is one the table walks (a sequence the table has no step for would end unplayed), and
    // each cancellation of the ended sale is refused there, nothing sent.
    for (const Named& n : list) {
        lifemodel::Model m = Fresh(n.kind);
        int refusals = 0;
        for (const Event& e : n.events) {
            const lifemodel::Expect x = m.Step(e);
            ASSERT_TRUE(x.valid && !x.alts.empty()) << n.name << ": the table has no step " << Name(e);
            if (e.ev == Ev::Cancel54 || e.ev == Ev::Cancel58 || e.ev == Ev::NewRequest) {
                ASSERT_EQ(x.alts[0].replies, std::vector<std::string>{"255 Cancelamento invalido"}) << n.name;
                ASSERT_TRUE(x.alts[0].frames.empty()) << n.name;
                ++refusals;
            }
            lifemodel::World w = x.alts[0].next;
            lifemodel::Model::Saw(w, x.alts[0].frames);
            m.world() = w;
        }
        ASSERT_EQ(refusals, n.kind == ref ? 1 : 2) << n.name;
    }
    PlayNamed(list);
}

// A cancellation (54 or 58) of a sale that does not stand approved at the host, or whose reversal
// is on its way: refused as a second cancellation is, nothing logged or sent.
TEST_F(TransactionLife, ACancellationOfASaleRefusedOrReversedIsRefused)
{
    enum class SaleEnd { Refused, TimedOut, NotConfirmed, NotConfirmedAnswered, ReversedOnRequest };
    struct Case {
        const char* name;
        SaleEnd end;
        uint8_t state;  // the sale's record state once it ended so
    };
    const Case cases[] = {
        {"refused by the host (51)", SaleEnd::Refused, kTrnFinished},
        {"timed out, its 0420 unanswered", SaleEnd::TimedOut, kTrnTimedOut},
        {"not confirmed (129), its 0420 unanswered", SaleEnd::NotConfirmed, kTrnCancelled},
        {"not confirmed (129), its 0420 answered", SaleEnd::NotConfirmedAnswered, kTrnCancelled},
        {"reversed on request (135), its 0420 unanswered", SaleEnd::ReversedOnRequest, kTrnReversedOnRequest},
    };
    std::vector<std::string> failures;
    auto quiet = std::make_unique<QuietStdout>();
    for (const Case& c : cases)
        for (const Kind kind : {Kind::Cancellation, Kind::CancelByReference}) {
            const std::string name = std::string(kind == Kind::Cancellation ? "54" : "58") + " of a sale " + c.name;
            End();
            Begin();
            now_ = 0;
            std::fill(std::begin(keyByte_), std::end(keyByte_), uint8_t(0));
            SendRequest(Kind::CreditSale, 8);
            originalKey_ = keyByte_[8];
            hostsim::IsoMessage sale;
            if (SentHostMessages().size() != 1 || !banktest::ParseHostMessage(SentHostMessages()[0].message, &sale)) {
                failures.push_back(name + ": the sale did not reach the host");
                continue;
            }
            originalNsu_ = sale.fields.at(11);
            originalMmdd_ = sale.fields.at(13);
            if (c.end == SaleEnd::Refused) {
                Deliver(banktest::HostAnswerTo(sale, "decline 51"));
            } else if (c.end == SaleEnd::TimedOut) {
                SetClock(lifemodel::kTimeoutSeconds);
                main_loop_pass();
            } else {
                Deliver(banktest::HostAnswerTo(sale, std::string("approve set=38:") + banktest::kMadeSaleAuthorisation));
                TellOriginal(c.end == SaleEnd::ReversedOnRequest ? Ev::OriginalReverse135 : Ev::OriginalNotConfirm129);
            }
            if (c.end == SaleEnd::NotConfirmedAnswered)
                for (const banktest::HostMessage& m : SentHostMessages())
                    if (m.message.compare(0, 4, "0420") == 0) AnswerReversal(m.message);
            const Seen before = Record(originalNsu_, originalMmdd_);
            if (!before.read || before.state != c.state) {
                failures.push_back(name + ": the sale did not end in state " + std::to_string(int(c.state)));
                continue;
            }
            SentHostMessages().clear();
            SentReplies().clear();
            SendRequest(kind, kind == Kind::CancelByReference ? 8 : 0);
            std::string broken;
            const std::vector<std::string> frames = TakeFrames(&broken);
            const std::vector<std::string> replies = TakeReplies();
            if (!frames.empty()) failures.push_back(name + ": sent to the host " + Join(frames));
            if (replies.size() != 1 || replies[0].find("Cancelamento invalido") == std::string::npos)
                failures.push_back(name + ": expected the reply \"Cancelamento invalido\", got " + Join(replies));
            const Seen after = Record(originalNsu_, originalMmdd_);
            if (after.state != before.state || after.card != before.card)
                failures.push_back(name + ": the sale went from " + StateText(before.state, before.card) + " to " +
                                   StateText(after.state, after.card));
        }
    quiet.reset();
    for (const std::string& f : failures) ADD_FAILURE() << f;
}
}  // namespace
