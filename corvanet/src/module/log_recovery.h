// log_recovery.h - the start-up recovery of transactions a stopped module left unfinished in the
// transaction log.
//
// The days walked are the ones the previous run can have left work in: today's, the newest day
// file holding this module's records and the day before it (a run that crossed midnight). That is
// today's or yesterday's after an ordinary restart, and still the last run's days after a stop of
// several days. Older day files are left as they are.
//
// TrataLeTodoLog (start-up step) first finishes, before the module serves any request, what a stop
// cut short after a reversal went on record (the non-confirmation and the undo record the
// reversal before they rewrite the record): for every original whose reversal record the walked
// days hold, on whatever day the original lies,
//   - a record still open (state 2, or a credit or cancellation code in state 4), or still
//     reading 1 (a cancellation whose own write failed), goes to state 6 and is rewritten
//     ("LeTodoLog-desfeita com desfazimento gravado"); no second reversal is recorded;
//   - an undone cancellation (6, 134, 137) sets the transaction it cancelled back to state 4 when
//     that is still marked cancelled by it.
// Then the thread "LeTodoLog" walks the days' records and, for each record of this module, read
// again under the module mutex and acted on only while its state still calls for it:
//   - a reversal (code 8) not in state 4 whose NSU and date the reversal retry table does not
//     hold is added to it, due at once;
//   - any other record in state 1 (the host never answered) gets response code "00" and state 6,
//     a reversal is recorded for it and the record is rewritten;
//   - any other record in state 36 (sent offline, no answer) goes back to state 35 and is
//     rewritten, so that the offline sender sends it again.
// A request or advice whose exchange waits in the time-out table is this run's and left alone.
// The thread pauses 100 ms after every 100 records, stops early when the module is stopping,
// and ends by itself at the end of the last day. JoinLogRecovery waits for it (module exit).
// The days a start walks are kept on disk, from before it serves a request until each has been
// read through (by its walk, or by the passes after it): a start stopped or killed before then
// leaves them to the next start, which walks them beside its own days, whatever day it comes and
// however many starts were cut short before it (the file "dias_letodolog.<module id>" in the log
// directory: one MMDD a line, owner-only, replaced whole through a temporary file; no file when
// nothing is left; a day for every day name the log has, so none is ever turned away). A start
// that reads its days through leaves nothing. The newest-day search counts no record of the
// module's own (an opening, a table load).
// Each terminal's last transaction is the terminal transaction table's (terminal_trn_table.h),
// loaded from its file by TrataLeTodoLog before anything else: the terminal's undo reads that
// transaction by its day and NSU however many days and starts came between, with no walk of its
// day. The file is written after each request's log record; what a kill left between the two
// (the request lies in the newest day walked) is made right from the days the start-up reads
// before it serves a request: a terminal's later transaction there takes its place. The
// terminal's undo that the table cannot answer (a terminal it does not know) looks in today's and
// yesterday's logs, then in the days the start-up reached (newest first).
// What the start-up could not read is finished by the reversal passes (RetryRecoveryWalk) while
// the module runs (its day stays kept until then, for a start after a stop that came first): a day
// file it could not search or read through, a record it could not
// read again or rewrite (its day), and a newest-day search that met a day file it could not read
// (it stops there, and the passes resume it from that day: a record of the start-up's day counts
// only when no newer than the start-up). Once the start-up's walk has ended, each pass (at most one a
// minute while something stays unread) walks those days again with the same rules, on every
// record read again under the module mutex, until they read through.
//
// Thread-safety: the walk runs without the module mutex and takes it around each record it
// acts on. TrataLeTodoLog and JoinLogRecovery are for the start-up and exit sequence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nbibllog.h"

inline constexpr int kLogRecoveryBatch = 100;     // records between two pauses
inline constexpr int kLogRecoveryPauseMs = 100;
// How far back the newest day file holding this module's records is looked for (day files are
// named by month and day: a year of names holds every file the log keeps).
inline constexpr int kLogRecoveryDays = 366;
// Today's, the newest day of this module's records and the day before it.
inline constexpr int kLogRecoveryMaxDays = 3;
// The days kept for the next start: as many as the day names the log's files have (month and
// day), so a day to keep always has its place.
inline constexpr int kKeptDaysMax = kLogRecoveryDays;
// The file of the kept days, in the log directory: this prefix and the module id ("%03d").
inline constexpr char kKeptDaysPrefix[] = "dias_letodolog.";

// The start-up step: works out the days to walk (RecoveryDays on the module's current date text
// "%m/%d/%y"), finishes what a stop cut short after a reversal (SettleCutShort) and starts the
// thread "LeTodoLog" over those days. Failures are audited ("Falta mem. LeTodoLog", "LeTodoLog-nao
// leu log" when no day's log can be searched) or reported as a thread that could not be created;
// the module goes on without recovery.
void TrataLeTodoLog();
// Waits until "LeTodoLog" has ended (nothing when it was not started).
void JoinLogRecovery();
// The days (MMDD) the start-up reached, in the order walked: today's, the newest day of the
// module's records, the day before it and the days an earlier start left. Any thread.
std::vector<std::string> RecoveryReach();
// Tests only: the days the start-up reached, as a test's snapshot had them.
void SetRecoveryReachForTest(const std::vector<std::string>& days);
// Tests only: called on the start-up walk's thread after each record of this module it has acted
// on, with no lock held (neither the module mutex nor the log's): the record's day and code. A
// test holds the walk there between two records. Null: nothing is called.
void SetRecoveryRecordHookForTest(void (*hook)(const char* mmdd, uint8_t code));
// The reversal pass's part (module mutex held): once the start-up's walk has ended, what it could
// not read is walked again (see above); nothing when nothing is left.
void RetryRecoveryWalk();
// A day holding a record the running module could not finish and had no room to keep (module
// mutex held): walked again by the passes with the same rules, as a day the start-up could not
// read.
void WalkDayAgain(const char* mmdd);

// The day of a reversal the retry table holds (module mutex held): kept for the next start, which
// walks it and finds the reversal again however many days have passed. Let go when no reversal of
// that day is held any more, unless the day is kept for a walk not read through.
void KeepReversalDay(const char* mmdd);
void ReleaseReversalDay(const char* mmdd);

// The walk of the thread over an open search of the day MMDD (the caller ends the search).
// Returns the number of records read.
int64_t RecoverLogRecords(LogSearchHandle* search, const char* mmdd);

// A record that reads as open: 2 waiting for the terminal, or a credit or cancellation code in 4
// that the host approved ("00"; one it refused is finished and never reversed).
bool ReadsAsOpen(uint8_t state, uint8_t code, const void* responseCode);

// The transaction (company, NSU, day MMDD) whose reversal is on record, made to agree with it
// (module mutex held): a record that still reads as open (2, or a credit or cancellation code the
// host approved in state 4) goes to state 6 and is rewritten ("<function>-desfeita com
// desfazimento gravado"), and an undone cancellation gives back the transaction it cancelled
// while that is still marked cancelled by it. A record that cannot be read is audited. One that
// could not be read or rewritten is kept among the unwritten undos (KeepUnwrittenUndo). atStartUp
// (the recovery's settling): a request still reading 1 also goes to 6 with response code "00" (its
// cancellation's own write failed). False when the record could not be read or rewritten.
bool SettleReversedOriginal(const char* company, const char* nsu, const char* mmdd, const char* function,
                            bool atStartUp = false);

// Where a newest-day search stopped at a day file it could not read: that day (its year, month and
// day) and how many days it still had to look at from there.
struct NewestDaySearch {
    bool stopped;
    int yy, mm, dd;
    int daysLeft;
};
// The days to walk from a date text "%m/%d/%y": today's, then the newest day (today's or
// earlier, at most kLogRecoveryDays back) whose file holds a record of this module, and the day
// before it; each day once. A day file it cannot read ends the search there (its place out in
// stopped, may be null). Returns how many (0 when the text is not such a date).
int RecoveryDays(const char* mmddyy, char days[kLogRecoveryMaxDays][5], NewestDaySearch* stopped = nullptr);

// Finishes, for every original whose reversal record the days' files hold, what a stop cut short
// after the reversal (SettleReversedOriginal on each, module mutex taken for each).
void SettleCutShort(const char days[][5], int count);

// From a date text "%m/%d/%y": MMDD (5 bytes) of that day and of the day before. False when the
// text is not such a date.
bool SearchDatesOf(const char* mmddyy, char today[5], char yesterday[5]);
