// undo.h - a terminal's undo of its transaction (message type 2). A request the undo was sent for
// that still waits parked behind its company's sign-on (the key byte before the undo's) goes
// there and then, never sent: the terminal is answered "Desfaz. recebido" and, under the parked
// request's header, "Trn. desfeita" (as when an undone sale's approval comes). Otherwise the undo's
// 30-byte header is first written to the module's journal (owed_journal.h), then the terminal is
// answered "Desfaz. recebido": a stop or a kill before the undo ends leaves it to the next start,
// whose passes do it as a kept request (kept_requests.h); the journal lets it go once the undo
// ended. A detached thread of its own, holding a copy of the header, then finds the transaction
// the undo was sent for in the log (today's, else the day before's, else the days the start-up
// reached: the previous run's last days and the days holding a request the undo still acts on,
// whether a start's survey or the running module's passing of midnight found them, transaction_log.h): the latest request of the terminal
// whose key byte is the one before the undo's, whatever the terminal or the module logged under
// the terminal since (its next request, the company's sign-on or table load after a restart). It
// undoes it:
//   - state 1 (the host's answer still awaited): the pending exchange of the terminal and company
//     is marked undo-requested, and the answer handler reverses the transaction when the approval
//     comes;
//   - state 2 (approved, not confirmed): the record becomes 6, with its card copy, whatever the
//     send gives, and the reversal goes to the host; one that cannot go now (or whose record could
//     not be written) is owed to the main loop's paced sender (and the recovery after a stop), and
//     the operator is told it waits;
//   - an approved cancellation finished at its answer (35, 54, 55) that still keeps its card copy
//     (its reply may never have reached the terminal): reversed as an approved sale is, its
//     original given back;
//   - a sale marked by a cancellation while it awaited its word: the word is kept and done when
//     that cancellation ends;
//   - any other state: nothing.
// What it acts on is one rule (undo_act_on, transaction_log.h), the one that keeps the days within
// the undo's reach.
// A log that cannot be searched, or a record that cannot be read again under the mutex, undoes
// nothing yet: the terminal, answered already, gets nothing more; the undo is kept and done at a later pass of the main loop (kept_requests.h), the audit
// trail and the operator told once.
// An undo whose key byte names no logged request of the terminal undoes nothing.
//
// Thread-safety: the search runs outside the module mutex (the log library locks itself) and
// uses records of its own. Once the thread holds the mutex it reads the record again and acts
// on that state, since the answer or a confirmation may have changed it meanwhile. Several undo
// threads may run at once.
#pragma once

#include <cstddef>
#include <cstdint>

// Handler of message type 2 (module mutex held).
void TrataTrnDesfazimento();

// The body of an undo: header is the request's 30-byte header. Takes the module mutex itself. An
// undo kept for a log that could not be searched or read is done again through here.
void undo_thread(const uint8_t* header);

// The terminal's latest request of the company with the key byte (main 150), today's or else the
// previous day's, or else of the days the start-up reached (newest first): 1 with the records and the log date (MMDD, 5 bytes) it was found under, 0 when
// no day holds one, -1 when a day's log could not be searched (*cause the library's result;
// nothing is to be done with the transaction then).
int find_terminal_transaction(const char* terminalId, const char* companyCode, uint8_t* main, uint8_t* complement,
                              char* mmdd, int* cause, uint8_t keyByte);
// One day of that search: the latest request of the day whose terminal id (main 0) and company
// code (main 189), 8 bytes each, and key byte match. 1 found, 0 not there, -1 the search failed
// (*cause).
int search_day_log(const char* terminalId, const char* companyCode, uint8_t* main, uint8_t* complement,
                   const char* mmdd, int* cause, uint8_t keyByte);

// Undo threads started and not yet ended.
int UndoThreadsRunning();
// Tests only: a step run by every undo between its search and the module mutex (null: none).
void SetUndoSearchedHookForTest(void (*hook)());
