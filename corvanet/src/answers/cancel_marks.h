// cancel_marks.h - the mark an approved cancellation leaves on the transaction it cancelled (state
// "cancelada", its reference the cancellation's NSU), and the marks the log could not take at the
// approval: kept in memory, refused to any other cancellation of the same transaction meanwhile,
// and made by the reversal pass once the log reads and writes again.
//
// Thread-safety: every function is called under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

// A transaction marked while it still awaited its terminal's word (a sale or a capture answered,
// 2; a pre-authorisation approved, 4: undo_reach.h) keeps, in its complement's byte 21 (a
// cancellation's own field, unused in theirs), what the give-back makes of it should its
// cancellation end reversed: kHeldAwaitsWord, back to 2 (a pre-authorisation to 4) and still
// waiting; or the state its terminal's word asked for while the mark held it (4 or 132 confirmed;
// 6 or 134 reversed, its reversal recorded at the give-back; a pre-authorisation keeps only its
// undo or non-confirmation). 0: marked once nothing was awaited (or by an older run), back to 4.
inline constexpr size_t kComplementHeldWord = 21;
inline constexpr uint8_t kHeldAwaitsWord = 2;
// Whether the record (main and complement, null: none) is a transaction marked cancelled that
// still awaits its terminal's word.
bool MarkedSaleAwaitsWord(const uint8_t* main, const uint8_t* complement);
// The same from the record's state and code (complement null: none).
bool SaleMarkAwaitsWord(uint8_t state, uint8_t code, const uint8_t* complement);

// What MarkCancelled made of the mark.
enum class CancelMark : uint8_t {
    kDone,       // marked (or left under another cancellation's mark, or not in the log)
    kNotMade,    // the log could not be read or written: the mark is still to be made
    kSaleEnded,  // the transaction was reversed or undone meanwhile: the cancellation must not stand
};

// Marks the transaction (company, NSU, MMDD) cancelled by the cancellation cancelNsu of the
// terminal. A transaction another cancellation marks already keeps that mark: the audit and the
// operator are told (the host approved a second cancellation of it). One reversed or undone
// meanwhile (5, 6, 134, 137, or its reversal owed the log) stays as it is, told likewise, and
// answers kSaleEnded: its cancellation is to be reversed. A transaction the log does not hold is
// told in the audit and counts as done.
// heldWord: what the transaction's complement keeps should it still await its terminal's word
// (kHeldAwaitsWord, or the word a kept mark held for it meanwhile).
CancelMark MarkCancelled(const char* company, const char* nsu, const char* mmdd, const char* cancelNsu,
                         const char* terminal, uint8_t heldWord = kHeldAwaitsWord);

// Keeps a mark MarkCancelled could not make, for the reversal pass; a full table is told to the
// audit and the operator, and keeps nothing (false).
inline constexpr int kKeptCancelMarkSlots = 64;
struct KeptCancelMark {
    bool used;
    char company[9];
    char nsu[7];          // the cancelled transaction
    char date[5];
    char cancelNsu[7];    // the cancellation
    char cancelDate[5];
    char terminal[9];
    uint8_t heldWord;     // the transaction's word while the mark waited (0 none; as kComplementHeldWord)
    bool ended;           // its cancellation was undone or not confirmed: the mark is never made
};
const KeptCancelMark& KeptCancelMarkAt(int index);
bool KeepCancelMark(const char* company, const char* nsu, const char* mmdd, const char* cancelNsu,
                    const char* cancelDate, const char* terminal);
// Whether a kept mark waits for the transaction (company, NSU, MMDD).
bool CancelMarkKept(const char* company, const char* nsu, const char* mmdd);
// The NSU of the cancellation whose mark waits for the transaction ("" none).
const char* KeptCancelMarkBy(const char* company, const char* nsu, const char* mmdd);
// The cancellation cancelNsu of the company was undone: its kept mark, if any, is never made. A
// word the mark held for its transaction is done on it now (kept for the pass when the log does
// not take it).
void DropCancelMark(const char* company, const char* cancelNsu);
// The terminal's word for a transaction a kept mark waits for: the mark is made now if the log
// takes it (the pass's steps for that one mark, the cancellation read again). True while the mark
// still waits: its cancellation may stand approved at its terminal, and the word must not act on
// the transaction (HoldWordOnKeptMark). False: the transaction is marked now, or the mark was
// dropped (its cancellation no longer stands); its record is to be read again.
bool KeptCancelMarkStillWaits(const char* company, const char* nsu, const char* mmdd);
// Keeps on the kept mark of the transaction the state its terminal's word asks (4 or 132
// confirmed, 6 or 134 reversed; the first word counts): written in its complement when the mark is
// made, as on a marked transaction, or done on the transaction itself when the mark is dropped.
// False when no kept mark waits for it.
bool HoldWordOnKeptMark(const char* company, const char* nsu, const char* mmdd, uint8_t asks);
// Makes the kept marks the log now takes (the reversal pass): each while its cancellation still
// reads approved and standing (read again here); one whose cancellation was undone, or reversed, or
// is gone from the log is dropped. One whose transaction was reversed or undone meanwhile has its
// cancellation reversed (its record undone, its reversal on record), as at the approval.
void RetryKeptCancelMarks();
// Empties the table (the module's start).
void InitCancelMarks();
