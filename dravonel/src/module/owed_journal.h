// owed_journal.h - the module's own small journal of what it owes and holds only in memory: the
// terminal requests kept for a log that could not be searched or read (kept_requests.h), an undo
// from the moment its terminal is answered until it ends (undo.h), the
// states still to write on a record whose reversal is owed (the mark of a PendingReversal), and
// the host's refusals and originals' marks the log did not take (kept_outcomes.h), and the day
// files a start-up recovery must walk and could not read yet (transaction_log.h). The
// log itself keeps the rest of what is owed (a record in state 5, 6 or 134 with its card copy is
// found by the start-up recovery); these two are what a kill during a log outage would lose.
//
// The journal is one file beside the transaction log, "pendentes_021.jnl" in the log's directory,
// owner-only (0600). It is written whole on every change (a temporary file, flushed, renamed over
// the old one), so a kill leaves the old or the new journal, never a mix. Layout: the 8 bytes
// "DRVPEND3" and a 17-byte random nonce drawn at each write (16 bytes in 0x80-0xBF, 6 random bits
// each, then one random byte: 104 random bits); then, enciphered with the record key
// (record_cipher.h: the nonce's first 8 bytes and its next 8 as identifiers, the module id as key
// index, its last byte as extra byte), each entry as its kind (one byte), its key length (u16, low
// byte first), its length (u16) and its bytes, and a 32-bit FNV-1a sum (low byte first) of
// everything before it in the clear. A kept request is a terminal request whole, tagged texts and
// all: never in the clear. A journal of the earlier layout ("DRVPEND2", an 8-character nonce of
// hexadecimal digits, "pendente" and that nonce as identifiers, extra byte 0) is still read; the
// next write replaces it with the current layout.
//
// An entry is written before its owner takes it as kept. When the file cannot be written the
// entry still stands in memory (this run keeps working on it) and the audit trail and the operator
// are told once, until a write succeeds again. At start-up, before the log recovery (which adds
// its own entries beside them), the journal is read back and every entry handed to its owner again
// (journal_replay); an entry leaves the journal when its owner is done with it.
//
// One fault is ridden out, two are not: the log keeps what the journal cannot, and the journal
// what the log cannot. A disk that fails both (one disk under both), followed by a stop or a
// kill, loses what neither took (the operator was told that the journal could not be written);
// the entries of a journal set aside as unreadable are not done.
//
// Thread-safety: under the module mutex (or at start-up, before the threads run).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char kJournalFileName[] = "pendentes_021.jnl";
// Kinds of entries.
inline constexpr uint8_t kJournalKeptRequest = 'K';  // a kept request, whole (its key: all of it)
inline constexpr uint8_t kJournalMark = 'M';         // company 8, NSU 6, MMDD 4 (the key), terminal 8, state 1
inline constexpr size_t kJournalMarkKey = 18;
inline constexpr size_t kJournalMarkSize = 27;
inline constexpr uint8_t kJournalOutcome = 'O';  // a kept outcome (kept_outcomes.h: its layout)
// A day file the start-up recovery must walk and could not read yet (transaction_log.h): its
// directory (8, "xxxxxxxx" for the log directory itself) and MMDD (4), all of it the key.
inline constexpr uint8_t kJournalRecoveryDay = 'D';
inline constexpr size_t kJournalRecoveryDaySize = 12;

// Adds the entry unless one of its kind with the same key (the first keyLength bytes) is there,
// and writes the journal. True when the file holds the entry.
bool journal_add(uint8_t kind, const uint8_t* bytes, size_t length, size_t keyLength);
// Takes the entry of the kind with that key out and writes the journal (nothing when there is none).
void journal_remove(uint8_t kind, const uint8_t* key, size_t keyLength);
// Start-up: reads the journal left by the last run and hands each entry to its owner (the kept
// requests, the pending-reversal list). A journal that cannot be read or is damaged is told to the
// audit trail and the operator and left in place, renamed with the suffix ".ilegivel". Returns the
// number of entries handed over.
int journal_replay();
int JournalEntryCount();
// The journal's path (log directory and name) into out.
void JournalPath(char* out, size_t size);
// Tests only: the journal forgotten in memory, as by a kill (the file stays).
void ForgetJournalForTest();
