// log_recovery.h - the start-up recovery of transactions a stopped module left unfinished in
// today's transaction log (or, when today's cannot be searched, yesterday's), and of undos and
// non-confirmations cut short after their reversal in any day file the log keeps.
//
// TrataLeTodoLog (start-up step) starts a search over all companies and hands it to the thread
// "LeTodoLog", which walks the day's records and, for each record of this module:
//   - a reversal (code 8) not in state 4 whose NSU and date the reversal retry table does not
//     hold is added to it, due at once;
//   - any other record in state 1 (the host never answered) gets response code "00" and state 6,
//     a reversal is recorded for it and the record is rewritten;
//   - any other record in state 36 (sent offline, no answer) goes back to state 35 and is
//     rewritten, so that the offline sender sends it again.
// Then the reversal records of every other day file the log keeps are read (a reversal not in
// state 4 is entered in the retry table as above, with the date of its file), and its records in
// state 1 are cancelled and reversed as above, except one whose exchange is in the time-out table
// (this run's request, sent before midnight while the walk went on). At the end, for
// every original whose reversal record the walks met, on whatever day, the steps that a stop may
// have cut short after a reversal went on record (the non-confirmation and the undo record the
// reversal before they rewrite the record):
//   - a record still open (state 2, or a credit or cancellation code in state 4) whose reversal
//     is in the log goes to state 6 and is rewritten ("LeTodoLog-desfeita com desfazimento
//     gravado"); no second reversal is recorded;
//   - an undone cancellation (6, 134, 137) with its reversal in the log sets the transaction it
//     cancelled back to state 4 when that is still marked cancelled by it.
// The thread pauses 100 ms after every 100 records, stops early when the module is stopping,
// and ends by itself at the end of the log. JoinLogRecovery waits for it (module exit).
//
// Thread-safety: the walk runs without the module mutex and takes it around each record it
// changes. TrataLeTodoLog and JoinLogRecovery are for the start-up and exit sequence.
#pragma once

#include <cstdint>

#include "nbibllog.h"

inline constexpr int kLogRecoveryBatch = 100;     // records between two pauses
inline constexpr int kLogRecoveryPauseMs = 100;
// Day files are named by month and day: a year of names holds every file the log keeps.
inline constexpr int kLogRecoveryDays = 366;

// The start-up step: search today's log (MMDD from the module's current date text "%m/%d/%y"),
// else yesterday's, and start the thread "LeTodoLog". Failures are audited ("Falta mem.
// LeTodoLog", "LeTodoLog-nao leu log") or reported as a thread that could not be created; the
// module goes on without recovery.
void TrataLeTodoLog();
// Waits until "LeTodoLog" has ended (nothing when it was not started).
void JoinLogRecovery();
// True from the start of the walk until the originals whose reversal it met are settled: until
// then a record may read answered (2) with its reversal in the log, left so by an earlier run,
// which the module knows of by no other means than the log. Cleared under the module mutex.
bool LogRecoveryUnsettled();

// The walk of the thread over an open search of the date MMDD, then over the reversal records and
// the unanswered requests of every other day file, as the thread does it (the caller ends the search). Returns the number of
// records read.
int64_t RecoverLogRecords(LogSearchHandle* search, const char* mmdd);

// The transaction (company, NSU, day MMDD) whose reversal is on record, made to agree with it
// (module mutex held): a record that still reads as open (2, or a credit or cancellation code the
// host approved in state 4) goes to state 6 and is rewritten ("<function>-desfeita com
// desfazimento gravado"), and an undone cancellation gives back the transaction it cancelled
// while that is still marked cancelled by it. A record that cannot be read is audited. One that
// could not be read or rewritten is kept among the unwritten undos (KeepUnwrittenUndo).
void SettleReversedOriginal(const char* company, const char* nsu, const char* mmdd, const char* function);

// From a date text "%m/%d/%y": MMDD (5 bytes) of that day and of the day before. False when the
// text is not such a date.
bool SearchDatesOf(const char* mmddyy, char today[5], char yesterday[5]);
