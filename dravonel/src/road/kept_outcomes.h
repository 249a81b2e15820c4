// kept_outcomes.h - what the host decided on a transaction while the log could not take it, kept
// until it does:
//   - a refusal: the host refused the request, and its record could not be read when the answer
//     came, or its rewrite failed (the module then ends). The record is still "sent, answer
//     awaited" (state 1) on disk, which the time-out and the start-up recovery would take for a
//     sale the host may have approved, and reverse. What the host refused is never reversed: the
//     refusal is kept here, and the record gets state 4 with the host's response code (its card
//     copy dropped) once the log takes it.
//   - the give-back of a cancellation's original: a cancellation that the host approved (its
//     approval marked its original 135) ends reversed (not confirmed, undone, reversed on
//     request, or its mark failed at the answer): its original goes back to what it was before
//     the mark, while it still holds it. A give-back whose search, read or write the log did not
//     take is kept and done by the passes. The mark it undoes is its own cancellation's: from the
//     cancellation's request to its give-back done, no other cancellation of the original goes
//     (its exchange, then its kept approval, then its kept give-back refuse one), and a
//     cancellation the start-up finds unanswered, its approval not kept, marked nothing and
//     gives nothing back.
//   - an approved cancellation: its original is marked (135) before its own record says it is
//     approved, and the approval is kept here from the start, so that a stop, or a log that
//     cannot write the cancellation, leaves the approval known: the original is marked and the
//     cancellation written approved once the log takes them. It leaves the list once both are on
//     record. One whose original the log cannot search, read or write (at the answer, or at the
//     pass after a stop that came before its reply) is not told approved to its terminal: it is
//     reversed as not completed instead (reverse_unmarked_cancellation).
//   - the word of a sale's terminal (129, 135, undo) while a cancellation awaiting its own
//     confirmation marks the sale (keep_word_of_marked_sale): done when that cancellation ends.
// The start-up recovery leaves a record awaiting its answer alone while an outcome is kept for
// it (it would cancel it and owe its reversal): the pass that ends the start-up writes it.
// Each is written to the module's journal (owed_journal.h) before it counts as kept, so that a
// stop does not lose it, and leaves it once done. The main loop's passes do them; one that the
// log does not take yet stays for the next pass.
//
// Thread-safety: under the module mutex (or at start-up, before the threads run).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kKeptOutcomesMax = 256;
// Journal entry: kind 1, company 8, NSU 6, MMDD 4 (the key), terminal 8, response code 2, state
// 1, original's host NSU 9, original's DDMM 4.
inline constexpr size_t kKeptOutcomeKey = 19;
inline constexpr size_t kKeptOutcomeSize = 43;

// The sale (company, NSU, MMDD; its records in hand) marked cancelled with its card copy, by a
// cancellation that awaits its own confirmation: its terminal's 129, 135 or undo (mark: the state
// it asks for, 6 or 134) is kept on it (journaled) and done if that cancellation ends reversed
// (the sale given back is written with the mark and reversed once, with its card); once the
// cancellation is confirmed the sale stays cancelled and nothing more goes. The first word kept
// stands. False (nothing kept) for a record not so marked.
bool keep_word_of_marked_sale(const char* company, const char* nsu, const char* mmdd, const uint8_t* main,
                              const uint8_t* complement, uint8_t mark);
// True when a word of its terminal is kept on the sale (company, NSU, MMDD).
bool word_kept_for(const char* company, const char* nsu, const char* mmdd);
// The host refused the logged transaction (company, NSU, MMDD) with code (2 characters).
void keep_refusal(const char* company, const char* nsu, const char* mmdd, const char* terminal, const char* code);
// The approved cancellation (company, NSU, MMDD), to be written with state (2 or 4) and "00", and
// its original (host NSU, 9 digits, and DDMM) to mark; or one awaiting its confirmation, written
// confirmed (4, or 132 for a confirmation sent again), whose original's mark is to be settled.
void keep_approved_cancellation(const char* company, const char* nsu, const char* mmdd, const char* terminal,
                                uint8_t state, const char* originalNsu9, const char* originalDdmm);
// The kept outcome of the record (company, NSU, MMDD) is on record: it leaves the list.
void forget_kept_outcome(const char* company, const char* nsu, const char* mmdd);
// True when an outcome is kept for the record (company, NSU and MMDD).
bool outcome_kept_for(const uint8_t* main, const char* mmdd);
// The cancellation (its NSU, 6, and its log's MMDD) that marks the original whose complement is
// given: written with the mark, so that a give-back puts back only a mark of its own cancellation.
void note_marked_by(uint8_t* complement, const char* nsu, const char* mmdd);
// What marking an original gave.
// NotFound: no such original in the log where its cancellation's request found it (nor on its
// day's search); the cancellation must not stand unmarked over it.
// Ended: found, read again under the module mutex, and no longer standing approved at the host
// (given up by its terminal meanwhile: 5, 6, 134 or its reversal owed; refused): not marked.
enum class OriginalMark { Marked, NotFound, Failed, Ended };
// Marks the original (company, host NSU 9, DDMM) of an approved cancellation with state 135, read
// where the cancellation's request found it (FindCancelledOriginal: the day's log is searched only
// when it is no longer there); Failed when the log could not be searched, read or written (the
// audit trail told). keepCard: the
// cancellation may still end reversed (it awaits its own confirmation, or it was finished at its
// answer and its terminal may still undo it): an original awaiting its confirmation keeps its card
// copy under the mark, and its terminal's word meanwhile is kept on it (keep_word_of_marked_sale).
// The mark names its cancellation (cancellationNsu, cancellationMmdd); an original marked already by
// another cancellation does not stand for this one (Ended).
OriginalMark mark_original(const char* company, const char* nsu9, const char* ddmm, const char* function,
                           bool keepCard, const char* cancellationNsu, const char* cancellationMmdd);
// The original a cancellation's record names (transaction codes 35, 54, 55, 58): its host NSU
// (9 digits, right-aligned) and date DDMM. False for any other record.
bool cancelled_original_of(const uint8_t* main, char nsu9[10], char ddmm[5]);
// The give-back of a cancellation (its main record, logged under MMDD) that ends reversed after
// the host approved it, kept (journaled) before the decision is written: a stop between the two
// leaves it for the next start-up, which gives the original back only when the cancellation's
// record says it ended reversed (one whose state is owed still to write waits for the sender to
// write it: until then the cancellation stands). Nothing for a
// record that is no cancellation.
void keep_give_back(const uint8_t* cancellation, const char* mmdd);
// The decision could not be written and is not owed either: nothing is given back.
void forget_give_back(const uint8_t* cancellation, const char* mmdd);
// The decision is on record (or owed): the original, while still marked (135), goes back to
// awaiting its confirmation (2) when the mark kept its card copy, else to 4. A give-back the log
// does not take now stays kept for the passes. Module mutex held.
void give_back_original(const uint8_t* cancellation, const char* mmdd);
// The approved cancellation (company, NSU, MMDD; its records in hand, still awaiting the answer on
// record) whose original the log could not mark: the terminal is not told it approved, so it does
// not stand at the host either. It is reversed as not completed (written cancelled, its reversal
// sent or owed; an original its mark reached after all is given back) and its kept approval goes.
void reverse_unmarked_cancellation(const char* company, const char* nsu, const char* mmdd, uint8_t* main,
                                   uint8_t* complement, const char* function);
// True when an approved cancellation of the original (company, host NSU 9, DDMM), or the give-back
// of one, is kept.
bool cancellation_kept_for(const char* company, const char* nsu9, const char* ddmm);
// From the main loop, module mutex held: each kept outcome the log now takes is done and goes.
void write_kept_outcomes();
// Start-up: an entry the journal kept in the last run, kept again.
void restore_kept_outcome(const uint8_t* entry, size_t length);
int KeptOutcomeCount();
// Tests only: every kept outcome dropped.
void ClearKeptOutcomesForTest();
