// kept_answers.h - the host's answers whose record the log could not take when they came, kept
// for the reversal pass (RetryKeptAnswers), which reads each record again and settles it while it
// still reads as it did when the answer came (awaiting its answer) - an approval to cancel also
// while the record reads as that approval's own write left it (open: a write that reached the log
// though it reported failure):
//   - kWrite: the record as the answer left it (a refusal, a 0430, a summary) is written whole;
//   - kRefusal: a refusal whose record could not even be read: the record is finished (4) with
//     the host's response code;
//   - kCancel: an approval whose record could not be written, its terminal told "Servico
//     indisp.": the record is cancelled as a start-up does with a request the host never answered
//     (response "00", state 6, its reversal recorded beside it), so the approval is reversed.
// While an answer is kept for it, the start-up walk (and its retries by the passes) leaves the
// record alone. A full table is told to the audit and the operator; the record then waits for a
// restart, as before.
//
// Thread-safety: every function is called under the module mutex.
#pragma once

#include <cstdint>

enum class KeptAnswerEnd : uint8_t { kWrite, kRefusal, kCancel };

inline constexpr int kKeptAnswerSlots = 64;

// Keeps the answer of the record (company, NSU, MMDD) that read awaited when the answer came.
// kWrite: main (and complement, or null) are the record as the answer left it; kRefusal:
// responseCode is the host's code (2 characters); the others may be null. False when the table is
// full (told).
bool KeepAnswer(const char* company, const char* nsu, const char* mmdd, uint8_t awaited, KeptAnswerEnd end,
                const uint8_t* main, const uint8_t* complement, const char* responseCode);
// Whether an answer waits for the pass for that record.
bool AnswerKeptFor(const char* company, const char* nsu, const char* mmdd);
// The reversal pass's part: each kept answer settled once its record reads again.
void RetryKeptAnswers();
// Empties the table (the module's start).
void InitKeptAnswers();
