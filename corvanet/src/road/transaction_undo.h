// transaction_undo.h - undo requests of the terminals (message type 2): the undo queue, its
// consumer thread "ConsomeFilaDesfaz", the search of the transaction to undo, and the
// electronic-undo record.
//
// An undo is handled once the establishment of its company is found or opened with its tables
// loaded (otherwise it is dropped without a reply). When the terminal transaction table
// (terminal_trn_table.h) knows the terminal's last transaction:
//   - the undo's NID is not the stored NID + 1: result 255 "Nid invalido"/"FF" (audited);
//   - the record of the stored NSU and date cannot be read: result 255 "Trn nao existe"/"FF"
//     (audited "Trn nao existe [1]");
//   - the record waits for the host (state 1): audit "Estado pend_host", no reply;
//   - the record is the terminal's, of this module, and the undo's NID is its NID + 1: handled as
//     a found record below (reversal, electronic-undo record, state 6 or 137, reply);
//   - any other record: result 255 "Trn nao existe"/"FF".
// An undo whose transaction the terminal transaction table does not know is queued (its 30-byte
// header, without waiting; a full queue of 2000 is audited as "Estouro da fila de desfazimentos
// limitada a 2000 itens" and the undo is dropped without a reply). The consumer takes the headers
// in order and for each searches the log of the header's company, newest record first, today and
// then yesterday (then the days the start-up reached), for the terminal's last transaction
// (terminal id and company code of the header, a transaction of the terminal: undo_reach.h, not an
// opening, a table-load block, a reversal or an undo record), then under the module mutex:
//   - none: short reply, result 255, "Trn nao existe" (audited "Trn nao existe [1]");
//   - the header's NID is the record's NID + 1 and the record is this module's:
//       state 2, or a credit/cancellation code in state 4 that the host approved ("00"): a
//       reversal is recorded; credit and cancellation codes get the electronic-undo record
//       (unless the log already holds it); the record becomes state 6 (137 for credit and
//       cancellation codes) and is rewritten; only then does the bare reply of result 0 go out.
//       A failed insert or rewrite is answered 131 "Servico indisp."/"S0" instead, and the
//       terminal's next undo finishes;
//       marked cancelled while it still awaited its word (a sale or capture in 2, a
//       pre-authorisation approved): the undo is kept on it and done should the cancellation end
//       reversed; a bare reply of result 0 once kept;
//       a credit/cancellation code in state 137: a bare reply of result 0, after writing the
//       electronic-undo record when the log does not hold it;
//       state 1: no reply (the host's answer is still to come);
//       any other state: a bare reply of result 0, nothing changed. So a credit or
//       cancellation the host refused is never reversed, and a record in state 6 is left as the
//       non-confirmation or the start-up recovery (after an undo stopped past its reversal)
//       wrote it: its reversal is on record once;
//   - otherwise: short reply, result 255, "Trn dado inv".
//
// The newest record first: an undo is about the terminal's last transaction, and a walk from the
// start of the day would find its first one instead (and, the NID wrapping at 256, could even
// match it). Once the mutex is held the found record is read again by its NSU, so that a
// confirmation or answer handled while the consumer waited for the mutex is not undone from a
// stale copy.
//
// Everything an undo changes is on disk before the terminal hears "done", so that a module that
// dies half way leaves a state that the terminal's repeated undo completes, with exactly one
// electronic-undo record. The kill tests stop the module at the crash points
// "undo-reversal-recorded", "undo-record-inserted" and "undo-original-rewritten".
//
// Thread-safety: TrataTrnDesfazimento runs on "RxPdv" under the module mutex; the consumer
// searches the log without the mutex and takes it for the rest of each item; the queue has its
// own lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bounded_queue.h"
#include "pos_message.h"

inline constexpr char kUndoOverflowFormat[] = "Estouro da fila de desfazimentos limitada a %d itens";
inline constexpr char kTextTrnNotFound[] = "Trn nao existe";
// The refusal of an undo whose transaction could not be read from the log (the terminal tries again).
inline constexpr char kTextUndoReadFailed[] = "Tente novamente";

// The two first steps of the undo road (tests put their own in place).
struct UndoIntakeHooks {
    // Finds or opens the establishment of the header's company with its tables loaded (request
    // routing); false stops the undo without a reply.
    bool (*establishmentReady)(const PosMessageHeader& header);
    // Handles the undo when the terminal transaction table knows the terminal's last transaction
    // and returns true; false when it does not (the undo is then queued).
    bool (*handleKnownTransaction)(const PosMessageHeader& header);
};
// By default: the establishment found or opened with its tables loaded (and made current), and the
// terminal transaction table's road above.
const UndoIntakeHooks& UndoIntake();
// Null members keep the defaults; null puts the defaults back.
void SetUndoIntakeHooks(const UndoIntakeHooks* hooks);

// Puts the 30-byte header on the queue without waiting; audits the overflow. 0 or the queue's
// result.
NV_RESULT QueueUndoRequest(BoundedQueue* queue, const uint8_t header[kPosHeaderSize]);

// Body of "ConsomeFilaDesfaz" (argument: the undo queue): takes items without a time limit until
// the stop flag is set or the queue is closed. Returns 0.
int32_t ConsomeFilaDesfaz(void* queue);
// Starts "ConsomeFilaDesfaz" on the module's undo queue (a failure is reported, the module goes
// on).
void StartUndoConsumer();

// The terminal's last transaction as the search of a queued undo finds it (the header's terminal
// id and company, newest record first, today then yesterday): true with its records in main and
// complement (wiped when none).
bool FindTerminalLastTransaction(const PosMessageHeader& header, uint8_t* main, uint8_t* complement);

// Handles one queued undo (its 30-byte header).
void ProcuraTrnDesfazimento(const uint8_t item[kPosHeaderSize]);

// Writes the electronic-undo record of the undone transaction mainRecord (214 bytes; the caller
// holds the module mutex): a copy with code 0x81, state 4 and the undone NSU at offset 147,
// inserted without complement under a new NSU, date and time. Failure: audit "Erro na gravacao
// da Log [9] - Erro: %d" and the reply 131 "Servico indisp."/"S0" built from replyHeader. After
// the undo of a cancellation (any cancellation code) the cancelled transaction goes back to
// state 4 as RestoreOriginalOfUndoneCancellation sets it. mainRecord is left as it was given. 0 or
// the insert's error.
int InsereLogDesfazimentoEletronico(uint8_t* mainRecord, const uint8_t replyHeader[kPosHeaderSize],
                                    const uint8_t* complement = nullptr);

// The cancellation cancellationMain (214 bytes, with its complement or null) is undone or not
// confirmed: the transaction it cancelled (its reference NSU, read on the original's day that the
// cancellation kept in its complement at offset 22; complement null or no date there: the
// cancellation's own day) goes back to state 4 when it is still marked cancelled by it (state
// 0x87 with the cancellation's NSU as its reference); any other state is left alone. A failed
// read or rewrite is audited and the give-back kept in memory (64 of them; a full table is told to
// the operator, and the passes walk the cancellation's day again instead) for the reversal pass,
// which does it while the transaction is still marked by that cancellation (RetryKeptGiveBacks).
// A sale's word the mark kept (complement byte 21) is let go only after the sale's new state is
// written: a rewrite that fails leaves the mark and its word for the give-back done again. The one
// restore of the non-confirmations, the undo and the start-up recovery; the caller holds the
// module mutex.
void RestoreOriginalOfUndoneCancellation(const uint8_t* cancellationMain, const uint8_t* complement);
// The reversal pass's part: each kept give-back the log now takes is done (or found no longer
// called for) and dropped; one the log still cannot take stays.
void RetryKeptGiveBacks();
// Empties the kept give-backs (the module's start).
void InitKeptGiveBacks();
