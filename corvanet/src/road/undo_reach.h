// undo_reach.h - the one rule of what a terminal's undo names and what it does with it, which the
// undo's search of the log, the terminal transaction table, the start-up's map of each terminal's
// last transaction, the keeping of days (at a start and as the running module passes midnight)
// and the mark a cancellation leaves all read.
//
// The undo names its terminal's last transaction: the newest record of its terminal id and company
// that is a transaction of the terminal. The module's own records are not, though an opening and
// the table-load blocks it asks for carry the terminal's id and NID: an establishment's opening
// (1), a table-load block (12), a reversal (8), an electronic-undo record (0x81).
//
// What the undo does with the transaction, by its state (a pre-authorisation, 16 or 17, and every
// cancellation are finished at their answer, 4, and still undone by their terminal; a sale waits
// for its terminal's word in 2):
//   - 1, sent: no reply, the host's answer is still to come;
//   - 2, or a credit or cancellation code the host approved in 4: reversed (a reversal on record,
//     the record undone: 6, or 137 with the electronic-undo record for credit and cancellation
//     codes), then "done";
//   - 0x87, marked cancelled while it still awaited its terminal's word: the undo is kept on the
//     record ("done"), and done should the cancellation end reversed;
//   - 137, a credit or cancellation undone before: "done" again;
//   - any other state: "done", nothing changed.
// A record the undo still reverses or keeps its word on awaits its terminal's word: while it is
// its terminal's last transaction, its day stays reachable for the undo.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <cstdint>

// Whether a record of the code is a transaction of its terminal, one its undo can name.
bool IsTerminalsTransaction(uint8_t code);

enum class UndoAction : uint8_t {
    kNotTerminals,  // the module's own record: the undo looks past it
    kAwaitsHost,    // sent, no answer: no reply
    kReverse,       // reversed, then "done"
    kHoldWord,      // marked while awaiting its word: the undo kept on it, "done"
    kDoneAgain,     // a credit or cancellation undone before: "done" again
    kNothing,       // settled: "done", nothing changed
};

// What the undo does with a record of the state and code, the host's response code (2 characters)
// and its complement (null: none; byte 21 of a marked record holds its terminal's word).
UndoAction UndoActionOf(uint8_t state, uint8_t code, const void* responseCode, const uint8_t* complement);

// Whether the record still awaits its terminal's word, its undo reversing it or keeping its word
// on it: its day stays reachable while it is its terminal's last transaction.
bool AwaitsTerminalsWord(uint8_t state, uint8_t code, const void* responseCode, const uint8_t* complement);

// Whether an approved cancellation's mark keeps its terminal's word on a transaction of the code:
// every kind a cancellation can mark (a sale, a capture, a pre-authorisation), none of which is a
// cancellation itself.
bool MarkKeepsWord(uint8_t code);
// Whether a transaction a cancellation marks now still awaits its terminal's word: a sale (or a
// capture) answered and not confirmed (2), or a pre-authorisation approved (4, "00").
bool AwaitsWordWhenMarked(uint8_t state, uint8_t code, const void* responseCode);
// Whether the code is a pre-authorisation's (16 swiped, 17 keyed): finished at its answer, its
// word is only ever its undo or non-confirmation.
bool IsPreauthorisationCode(uint8_t code);
