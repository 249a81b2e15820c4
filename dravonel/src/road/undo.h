// undo.h - a terminal's undo of its transaction (message type 2). A request the undo was sent for
// that still waits parked behind its company's sign-on (the key byte before the undo's) goes
// there and then, never sent: the terminal is answered "Desfaz. recebido" and, under the parked
// request's header, "Trn. desfeita" (as when an undone sale's approval comes).
// Otherwise the undo is for the terminal's last request (last_requests.h), known and kept across
// stops: it acts only when that request was sent under the key byte before the undo's and is in
// the log; a last request refused without a record, or sent under another key byte, leaves nothing
// to undo (the terminal hears "Desfaz. recebido" all the same), and no older request of the
// terminal is ever taken for it, whatever its day. Then the undo's header, with the day (MMDD) and
// NSU of the request it names (40 bytes), is first written to the module's journal
// (owed_journal.h), then the terminal is answered "Desfaz. recebido": a stop or a kill before the
// undo ends leaves it to the next start, whose passes do it as a kept request (kept_requests.h);
// the journal lets it go once the undo ended. A detached thread of its own, holding a copy of
// those 40 bytes, reads that record under the module mutex (the undo is done only when it is the
// terminal's request under that key byte) and undoes it:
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
// What it acts on is one rule (undo_act_on, transaction_log.h).
// A record that cannot be read under the mutex undoes nothing yet: the terminal, answered already,
// gets nothing more; the undo is kept and done at a later pass of the main loop (kept_requests.h),
// the audit trail and the operator told once.
//
// Thread-safety: the thread takes the module mutex for its whole work, reading the record there,
// since the answer or a confirmation may have changed it meanwhile. Several undo threads may run
// at once.
#pragma once

#include <cstddef>
#include <cstdint>

// Handler of message type 2 (module mutex held).
void TrataTrnDesfazimento();

// The undo as it is journaled and kept: its 30-byte header, the MMDD (4) and NSU (6) of the request
// it names and the company (8) that request is logged under (its terminal's own, or the one its
// extended warranty maps it to).
inline constexpr size_t kUndoSize = 48;
// The body of an undo: undo is the undo's header and, with length kUndoSize, the request it named
// when it came; a header alone (length 30) is undone as the terminal's last request says now.
// Takes the module mutex itself. An undo kept for a log that could not be read is done again
// through here.
void undo_thread(const uint8_t* undo, size_t length = 30);
// Module mutex held: the day (MMDD) and NSU of the request the undo (its header) names, the
// terminal's last request, when that one is in the log and was sent under the key byte before the
// undo's; false when there is nothing to undo. company: the company its record is logged under.
bool undo_target_of(const uint8_t* header, char mmdd[5], char nsu[7], char company[9]);

// Undo threads started and not yet ended.
int UndoThreadsRunning();
// Tests only: a step run by every undo thread before it takes the module mutex (null: none).
void SetUndoSearchedHookForTest(void (*hook)());
