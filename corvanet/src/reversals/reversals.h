// reversals.h - reversals of approved transactions: the reversal record written to the log, the
// 0420 (or the same-day 9300) that carries it to the host, and the in-memory retry table that
// re-sends it at growing intervals until the host's 0430 arrives or the company's retry limit
// (LoopDesfazimento) is passed.
//
// Schedule of one reversal: sent at once, then when 600 s have passed, then after further 600,
// 1200, 1800 s and every 2400 s; with the limit L the slot is freed in the pass after the
// (L + 1)th re-send was scheduled (limit 1: sends at 0, +600 and +1200 s). The retry pass
// ("desfazimento" thread, every 5 s) handles at most kReversalsPerPass due slots, starting after
// the last slot the previous pass handled.
//
// A reversal whose 0420 could not be built or sent (no establishment, no Acquirer record, build
// failure, timeout table full) uses its try and keeps its schedule and limit, audited once per
// try ("Desfazimento nao enviado"); the limit ends it with an operator message. A failed first
// send is due at once. A reversal whose log insert failed sends nothing (its record would still carry the
// original's NSU): its slot keeps the original's keys and the pass retries the insert. So does an
// original that is in the log but could not be read when its reversal was asked for (a read or
// lock error): the pass reads it again; one that is gone frees the slot. One reversal per
// original, whatever the retries: a reversal recorded frees every such slot kept for its
// original, and a slot whose original has its reversal on record already is freed without an
// insert. Once the pass has the reversal on record, an original that still reads as open (the
// step that asked for it could not write its state either) is set to state 6, as the start-up
// recovery does (SettleReversedOriginal, log_recovery.h).
//
// Thread-safety: every function runs under the module mutex.
#pragma once

#include <cstdint>

#include "transaction_log_record.h"

inline constexpr int kReversalRetrySlots = 1000;
// How many day files back from today a search for a transaction's reversal reaches (day files
// are named by month and day: a year of names holds every file the log keeps).
inline constexpr int kReversalSearchDays = 366;
inline constexpr int kReversalFirstInterval = 600;
inline constexpr int kReversalIntervalStep = 600;
inline constexpr int kReversalIntervalMax = 2400;
inline constexpr int kReversalsPerPass = 5;
inline constexpr int kReversalAnswerSeconds = 30;

struct ReversalRetrySlot {
    uint8_t free;             // 1 free, 0 used
    char nsu[7];              // NSU of the reversal record
    char date[5];             // MMDD of the reversal record
    int64_t nextTry;          // wall-clock seconds of the next re-send
    int32_t interval;         // seconds
    int32_t tries;            // sends so far
    char establishment[9];    // company code
    uint8_t insertPending;    // the keys are the original's: the reversal record is not in the log yet
};

// The reversal being built: its main record and complement (read by the 0420/9300 field
// builders) and whether it goes out as the same-day reversal 9300.
struct ReversalWorkArea {
    uint8_t main[kLogRecordSize];
    uint8_t complement[kLogComplementSize];
    bool sameDay;
};
ReversalWorkArea& ReversalWork();

// Empties the retry table, the kept confirmations, the kept unwritten undos, cancellation marks and
// time-outs.
void InitReversalRetryTable();
// 1 added, 0 table full. Next try now + 600 s, or now when dueNow is set.
int AddReversalRetry(const char* nsu, const char* mmdd, const char* establishment, int dueNow);
// Frees the used slot of NSU, date and company (company null: any company). 1 freed, 0 none.
int RemoveReversalRetry(const char* nsu, const char* mmdd, const char* company);
// 1 with *index set when a used slot holds NSU, date and company (company null: any company).
int FindReversalRetry(const char* nsu, const char* mmdd, const char* company, int* index);
// 0 for a free slot; else the slot is advanced (or freed once the tries pass the limit), 1.
int AdvanceReversalRetry(int index);
// From *cursor onwards (wrapping) the first used slot due before now: 1 with its keys, the cursor
// on it; 0 after a full round.
int NextDueReversal(int* cursor, char nsu[7], char mmdd[5], char establishment[9]);
const ReversalRetrySlot& ReversalRetrySlotAt(int index);
int ReversalRetryCount();

// Records the reversal of the transaction (original records given, or read from the log by
// company, NSU and date). 0, or the log read error. An original whose reversal record is in the
// log already gets no second one (a step repeated after a stop).
int GravaDesfazimento(const char* nsu, const char* company, const char* mmdd, const uint8_t* originalMain,
                      const uint8_t* originalComplement);
// Builds and sends the reversal in the work area (its record's date mmdd). 1 sent, 0 not.
int Monta0420EnviaHost(const char* mmdd);
// Whether the log holds the reversal record of the original (company, NSU and date MMDD): in the
// original's day file after it, or in any later day file up to today's (at most
// kReversalSearchDays back). kUnknown: not found, and the search met a record it could not read
// (which may be that reversal).
// out (may be null) gets the keys and state of the reversal record found.
enum class ReversalSearch { kAbsent, kFound, kUnknown };
struct FoundReversal {
    char nsu[7] = "";
    char date[5] = "";
    uint8_t state = 0;
};
ReversalSearch FindReversalRecord(const char* company, const char* nsu, const char* mmdd,
                                  FoundReversal* out = nullptr);
// One pass of the "desfazimento" thread: the kept confirmations' writes, unwritten undos,
// cancellation marks and time-outs, then the due reversals.
void ReversalRetryPass();
// ----- confirmations whose state write failed ---------------------------------------------
// A confirmation of an approved transaction whose advice went to the host but whose record could
// not be rewritten (a full disk): its keys and what it gives the record (state and response
// code), kept in memory beside the retry slots until the pass writes them. While kept, the
// terminal's later messages read the record as confirmed: its non-confirmation or undo reverses
// nothing. Lost with the process, as the retry slots are.
inline constexpr int kUnwrittenConfirmationSlots = 200;
struct UnwrittenConfirmation {
    uint8_t used;
    char company[9];
    char nsu[7];
    char date[5];
    uint8_t state;          // the state the confirmation gave the record
    char responseCode[3];   // its response code as confirmed
};
// 1 kept (a slot of the same keys takes the new state), 0 table full (audited with the keys).
int KeepUnwrittenConfirmation(const char* company, const char* nsu, const char* mmdd, uint8_t state,
                              const char* responseCode);
// The kept confirmation of the keys: its slot, or null.
const UnwrittenConfirmation* FindUnwrittenConfirmation(const char* company, const char* nsu, const char* mmdd);
// Gives the record (main record buffer, read by company, NSU and date) the state and response code
// of its kept confirmation, if any. True when it had one.
bool ApplyUnwrittenConfirmation(const char* company, const char* nsu, const char* mmdd, uint8_t* main);
const UnwrittenConfirmation& UnwrittenConfirmationAt(int index);
// The pass's part: each kept confirmation whose record still reads answered (2) is written; once
// written, or when the record moved on or is gone, the slot is freed; a failed read or write keeps
// it for the next pass.
void RetryUnwrittenConfirmations();
// ----- undone transactions whose state write failed -----------------------------------------
// A transaction whose reversal went on record (or was kept for the pass) while its own record
// still reads as it was: the step that undid it (a non-confirmation, an undo, a cash-back
// time-out, the pass that recorded a reversal held back, the start-up recovery settling what a
// stop cut short, an undo whose undo record could not be inserted) could not write its state, or
// could not read it. Its keys are kept in memory so that a later confirmation learns that its
// reversal is owed without searching the log, and the pass settles the record. Lost with the
// process: the start-up recovery finds such a record again by its reversal record. A full
// table first lets go of the transactions whose record no longer reads answered (2); still full,
// the module tells the operator and, for the rest of its run, asks the log instead.
inline constexpr int kUnwrittenUndoSlots = 200;
struct UnwrittenUndo {
    uint8_t used;
    char company[9];
    char nsu[7];
    char date[5];
};
// Keeps the keys of the transaction (a slot already holding them is kept as it is).
void KeepUnwrittenUndo(const char* company, const char* nsu, const char* mmdd);
const UnwrittenUndo& UnwrittenUndoAt(int index);
// The pass's part (module mutex held): each kept transaction whose record, read again, still reads
// open while its reversal is on record is settled as the start-up settles one
// (SettleReversedOriginal: undone, a cancellation's transaction given back), and let go; so is one
// whose record moved on or is gone. A record or a reversal search the log cannot read, a reversal still waiting for its
// insert, a request still unanswered (1) and an open record with no reversal found keep the slot.
void RetryUnwrittenUndos();
// A reversal is owed for the transaction: a retry slot keeps its insert, or its reversal went on
// record while its state write failed (this run's steps or the start-up recovery). Its terminal's
// first word stands: a later confirmation finds it undone. What an earlier run left so is settled
// by the start-up recovery before the module serves requests. Nothing here reads the log, except
// after the kept keys outgrew their table or the start-up could not read every record: then the
// log's reversal records answer (a search that meets a record it cannot read counts as owed).
bool ReversalOwed(const char* company, const char* nsu, const char* mmdd);
// Whether a retry slot holds a reversal of the day MMDD (its record's day, or the original's while
// its insert waits) and that day is not today's, which every start walks: that day's file is kept
// for the next start until the host has answered it.
bool ReversalDayOwed(const char* mmdd);
// From now on for the run (the start-up recovery has taken the kept days), each day a retry slot
// holds is kept for the next start once it is no longer today (at the passes), and let go when its
// last slot is freed.
void KeepReversalDays();
// Whether a retry slot keeps the insert of the transaction's reversal: the reversal is owed and
// not on record yet (module mutex held; memory only).
bool ReversalInsertPending(const char* company, const char* nsu, const char* mmdd);
// From now on for the run, ReversalOwed asks the log (as after the table above overflowed): what
// the module's memory holds is not all that is owed. The operator is told why, once.
void AskTheLogForReversals(const char* why);

// Puts the reversal unit behind the reversal hooks and the 0430's removal from the retry table.
void InstallReversalHooks();
