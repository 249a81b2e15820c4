// reversal_sequence.h - where the reversals' field 11 (the 98xxxx counter) starts, and the note
// that keeps the last value the module gave it today.
//
// The counter starts at 980000 + hour x 60 + minute of the start and grows by one per 0420; after
// 999999 it goes on at 980000. A module started again the same day may start at a value it has
// already sent that day, and a host that takes field 11 as unique within the day would drop the
// second reversal as a repeat. So each value taken is noted before its 0420 leaves, and a start
// that finds today's note begins after the last value noted (unless its own start value is past
// it and the counter has not gone round today).
//
// The note is one small file beside the transaction log, "desfazimentos_021.seq" in the log's
// directory, owner-only: the 18 bytes "DDMMYYYY NNNNNN W\n" (the day, the last value taken that
// day, and 'V' once the counter went round that day, else '-'), rewritten in place. A note that
// cannot be written is told to the audit trail and the operator once (until one is written again);
// the reversal goes all the same. A note of another day, or one that does not read as above,
// leaves the start value as it is; a note the start could not read is read again before the first
// value is taken (one that still cannot be read is told to the audit trail and written over).
//
// Thread-safety: next_reversal_value runs under the module mutex; the start at start-up, before
// the threads run.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char kReversalSequenceFileName[] = "desfazimentos_021.seq";
inline constexpr uint32_t kReversalSequenceFirst = 980000;
inline constexpr uint32_t kReversalSequenceLast = 999999;
inline constexpr size_t kReversalSequenceNoteSize = 18;

// The counter's start for a start at hours:minutes today (day, month, four-digit year), after
// what today's note says was taken.
uint32_t reversal_sequence_start(int hour, int minute, int day, int month, int year);
// The counter's value for the next 0420, the counter advanced and the value noted.
uint32_t next_reversal_value();
// The note's path (log directory and name) into out.
void ReversalSequencePath(char* out, size_t size);
// Tests only: what this run remembers of its last note forgotten (as by a restart).
void ForgetReversalSequenceForTest();
