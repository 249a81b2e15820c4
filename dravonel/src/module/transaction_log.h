// transaction_log.h - the bank module's side of the transaction log: its definition, the layout of the
// main record (592 bytes, file extension "bsl") and the complement (411 bytes, extension "021")
// field by field, the transaction states, the protection of the card number inside the records,
// the read, rewrite and search helpers, the record filter and the recovery pass at start-up.
//
// Card-number protection: while a transaction is in state 1, 2 or 5 the complement holds its
// full card number enciphered at 224 (19 bytes, marker '*' at 223); the main record on disk only
// holds the first six and last four characters with '*' between them (when the text is longer
// than 10 characters). Once a transaction is settled the enciphered copy is dropped; a timed-out,
// cancelled or reversed one (states 5, 6 and 134) keeps it until its reversal is answered. The cipher
// (ProtectCardNumber) is keyed by the company code, the terminal id, the module id and the
// record's key byte. Callers keep the clear number in their own buffers: the helpers protect
// copies before they write and restore the number after every read.
//
// Recovery: at start-up every record of this module in state 1 (request sent, answer awaited) in
// the day files the previous run can have left it in becomes state 6 with response code "00":
// the newest day file of each directory of the log that holds a terminal's request of this module,
// and the calendar day before it (a run that crossed midnight); older day files are left as they
// are. The records the module logs for itself (a company's sign-on, a table load) do not count:
// a start cut short after its sign-on went leaves the next start reaching as far. The survey of
// every day file also brings each terminal's last request up to date (last_requests.h).
// Each record is read and rewritten under the module mutex. A sale among them
// (transaction codes 32 to 63) may have been approved by the host before the stop: it also goes
// on the pending-reversal list, which the paced sender works off once the host link is open (and
// the main loop's passes after that, for the ones that could not go). A sale in state 5, 6 or 134
// whose complement still keeps the card copy has its reversal unanswered (the answer drops the
// copy): it goes on the list too, from every day file the log keeps (a reversal owed before
// midnight is still owed after it), and stays in its state. A record awaiting its answer whose
// outcome the host gave and the log did not take is kept (kept_outcomes.h) is left alone: the pass
// that ends the start-up writes that outcome. A settled record (4, 132) whose complement still
// holds the card copy (its rewrite's complement failed after its main record) has the copy
// dropped; a sale marked cancelled (135) keeps one its mark kept (write_marked_keeping_card). A file that cannot be read is told
// to the audit trail and the operator and read again at the main loop's passes until it reads;
// one the recovery must walk is kept in the module's journal (owed_journal.h) until then, so that
// a start that ends before it reads leaves it to the next start, whatever that start finds newest.
//
// Thread-safety: under the module mutex (the undo thread's search uses records of its own); the
// log library has its own lock. The pending-reversal list is filled by the recovery before the
// threads start, and afterwards touched only under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "nbibllog.h"

// Main record fields: offset and width (a NUL position included where the text has one).
enum : size_t {
    kLogTerminalId = 0,          // 8 + NUL
    kLogTerminalNumber = 9,      // 3; or '#' and the brand code (u16 LE)
    kLogNsu = 12,                // 6 + NUL
    kLogHostNsu = 19,            // 9
    kLogState = 29,              // u8
    kLogTrnCode = 30,            // u8
    kLogProcessingCode = 31,     // 6 + NUL
    kLogResponseCode = 38,       // 2
    kLogAnswerDigits = 40,       // 4
    kLogDate = 45,               // 8 + NUL: ddmmyyyy
    kLogTime = 54,               // 6 + NUL: hhmmss
    kLogCard = 61,               // 19 + NUL
    kLogCardCleared = 80,        // bytes 80 and 81 are cleared by the protection
    kLogEcho = 90,               // 10
    kLogSignatureLine = 100,     // u8
    kLogAuthorisation = 106,     // 9
    kLogAmount = 116,            // 12 + NUL
    kLogExpiry = 129,            // 4
    kLogInstallments = 134,      // digits
    kLogBrandNsu = 137,          // 6
    kLogModuleId = 144,          // u8
    kLogSettlementDate = 145,    // 4
    kLogKeyByte = 150,           // u8
    kLogOriginalNsu = 151,       // 9
    kLogAcquirerId = 161,        // 8
    kLogEstablishment = 173,     // 15 + NUL
    kLogCompany = 189,           // 8 + NUL
    kLogEntryMode = 198,         // 3
    kLogOriginalDate = 201,      // 8
    kLogOriginalTime = 209,      // 6
    kLogSlot = 215,              // u16
    kLogCmc7 = 241,              // 30
    kLogCurrency = 573,          // 3
    kLogAdviceField127 = 577,    // 10
    kLogComplementLink = 587,    // u32, written by the log library
    kLogChipFlag = 591,          // u8
};

// Complement fields.
enum : size_t {
    kCompFuelFirst = 0,          // 20 + NUL: the fuel data of a fuel debit, header texts first
    kCompOdometer = 21,
    kCompDriver = 42,            // 20
    kCompPlate = 63,             // 8
    kCompFuelItemCount = 72,     // u16 LE
    kCompFuelProductCode = 74,   // 6 + NUL
    kCompService = 81,           // 20
    kCompQuantity = 102,         // 12
    kCompFuelValue = 115,        // 12 + NUL: the item's fourth text
    kCompApplicationLabel = 206, // 16
    kCompCardMarker = 223,       // '*'
    kCompCard = 224,             // 19 enciphered
    kCompPanSequence = 243,      // 2
    kCompAtc = 249,              // 4
    kCompCryptogram = 254,       // 16
    kCompCardholder = 271,       // 30
    kCompNsuText = 302,          // 6 + NUL
    kCompTransmission = 309,     // 10 + NUL
    kCompHostReference = 320,    // 11
    kCompPreAuthOperation = 332, // 1
    kCompPreAuthNsu = 349,       // host field 127
    kCompFirstInstallment = 361, // 8
    kCompProductCode = 370,      // 3
    kCompProductName = 374,      // 18
    kCompMarkedBy = 392,         // 10: NSU (6) and MMDD (4) of the cancellation that marked it 135
};

inline constexpr size_t kLogCardWidth = 19;

// Transaction states (main byte 29).
enum : uint8_t {
    kTrnSent = 1,               // request sent, answer awaited
    kTrnApproved = 2,           // approved, terminal confirmation awaited
    kTrnFinished = 4,           // confirmed, or refused by the host or the chip
    kTrnTimedOut = 5,           // no answer from the host
    kTrnCancelled = 6,          // superseded, undone, not confirmed, or unanswered at start-up
    kTrnConfirmationResent = 132,
    kTrnReversedOnRequest = 134,
    kTrnOriginalOfCancellation = 135,
};

// Defines the module's log ("bsl" 592, "021" 411, link 587, the filter, module 21, the card
// number 61/20 stored transformed) and mirrors the whole complement. 0, or the definition's
// refusal.
int DefineBankLog();

// The library's complement test: 1 when main byte 144 is the module id, else 0.
int log_record_filter(const void* mainRecord);
// The start-up callback over the records of the previous run's last two days (see Recovery above).
int recover_log_record(void* mainRecord, void* complement, const char* mmdd);
// The callback over every other day file: lists a sale whose reversal is still owed (state 5, 6
// or 134 with its card copy); changes nothing.
int list_owed_log_record(void* mainRecord, void* complement, const char* mmdd);
// The number of day files a company directory can hold (one per MMDD).
inline constexpr int kLogDayFilesMax = 366;
// The start-up recovery over the caller's buffers (see Recovery above). A file it cannot read
// whole is told to the audit trail and the operator and read again by retry_log_recovery; its
// records in flight are then cancelled unless it is older than the day before the newest day of
// its directory that could be read (with none read, they are).
void recover_transaction_log(uint8_t* main, uint8_t* complement);
// From the main loop, module mutex held: at most every 30 seconds, reads again the files the
// recovery could not read, as the recovery would have (a state 1 of the newest file whose
// exchange is in the time-out table was sent by this run and is left alone), stopping at the
// first that fails again (it goes to the end of the list); one that reads is told and leaves the
// list. An operator message that could not be written is tried again at every pass. Returns the
// files still unread.
int retry_log_recovery();
int UnreadLogFileCount();
// Start-up, from the journal (before recover_transaction_log): a day file an earlier start had to
// walk and could not read; this start walks it as one of the previous run's last days, and the
// journal lets it go once it reads.
void restore_recovery_day(const char* company, const char* mmdd);
// A record of a terminal's request handled by this module: not another module's, nor one the module
// logs for itself (a company's sign-on or table-load 0800).
bool is_terminal_request_record(const uint8_t* main);

// What a terminal's undo does with the record of the request it was sent for (its last request,
// last_requests.h), as the record reads now:
//   FlagExchange  state 1: the exchange is marked undo-requested (the answer handler reverses the
//                 approval when it comes);
//   Reverse       approved and awaiting its word (2) with a code that takes a reversal, or an
//                 approved cancellation finished at its answer (35, 54, 55 in 4 with "00") still
//                 keeping its card copy: written cancelled with its card, the reversal sent (a
//                 cancellation's gives its original back);
//   Cancel        approved and awaiting its word (2) with a code that takes no reversal: written
//                 cancelled, its card copy dropped, nothing sent;
//   KeepWord      a sale marked by a cancellation while it awaited its word (135 with its card copy,
//                 "00"): the word is kept and done when that cancellation ends;
//   Nothing       the module's own records, anything settled, and a record whose word is owed
//                 already (wordOwed: its terminal's word taken, the state the log did not take).
enum class UndoAct : uint8_t { Nothing, FlagExchange, Reverse, Cancel, KeepWord };
UndoAct undo_act_on(const uint8_t* main, const uint8_t* complement, bool wordOwed);
// The undo would still act on the record some day after its own, whatever the days and starts
// since (every act but FlagExchange and Nothing; a start turns state 1 into 6, and a running
// module's exchange expires within its time-out).
bool keeps_undo_reach(const uint8_t* main, const uint8_t* complement, bool wordOwed);
// Tests only: the list of unread files emptied.
void ClearUnreadLogFilesForTest();

// Before an insert: 0, or 22 when the cipher fails (the caller refuses the insert). The caller's
// main record keeps the masked text.
int protect_card_for_insert(uint8_t* main, uint8_t* complement);
// After every read: in states 1, 2 and 5, and in 6 and 134, while the copy is kept (marker '*'),
// the card number comes back from the complement.
void restore_card_number(uint8_t* main, const uint8_t* complement);
// Before every rewrite: masks the card text; outside states 1, 2 and 5 drops the enciphered copy,
// except in states 6 and 134, whose reversal may still have to be sent: there the copy stays (and
// reads back) until drop_card_copy. keepUnderMark: a record marked cancelled (135) keeps its copy.
void protect_card_for_write(uint8_t* main, uint8_t* complement, bool keepUnderMark = false);
// An approved cancellation written finished at its answer, with no confirmation step (codes 35,
// 54 and 55 in state 4 with "00"): its terminal, which may not have had the reply, may still undo
// it, so it keeps its card copy for the reversal (every rewrite keeps it, the start-up too).
bool finished_at_its_answer(const uint8_t* main);
// A cancellation code written finished at its answer (35, 54, 55).
bool ends_at_its_answer(uint8_t trnCode);
// The enciphered copy and its marker out of a complement (the reversal was answered, or the
// transaction was settled with no reversal to carry the card); the caller rewrites the record.
void drop_card_copy(uint8_t* complement);
// True while the complement keeps the enciphered card copy (its marker and a copy not zeroed).
bool card_copy_kept(const uint8_t* complement);

// Reads and restores: 0 when found, else the library's result.
int read_log_record(const char* company, uint8_t* main, uint8_t* complement, const char* nsu, const char* mmdd);
// True when a read's result says the record is not there: 1, or no file for its day. Any other
// result but 0 is a failed read (rights, lock, disk, keys): never to be taken for a missing record.
bool log_record_missing(int readResult);
// The same through the establishment index: 1 when the establishment is unknown.
int read_log_record_by_establishment(const char* establishment, uint8_t* main, uint8_t* complement,
                                     const char* nsu, const char* mmdd);
// LeProcuraRegistroLog and restore: 0 while records come.
int read_next_found_record(LogSearchHandle* handle, uint8_t* main, uint8_t* complement);
// What a search of the log tells: the record is there, it is not (the day has no file or no such
// record), or the log could not be searched (a failed start or read: rights, lock, disk, keys), which
// says nothing about the record.
enum class LogFind { Found, NotFound, Failed };
// Searches the company's log of the day (MMDD; direction 0 forwards, else backwards), handing every
// record read (restored) to take until it returns true. Found when take did, NotFound when the
// records ran out or the day has no file (or is no day), Failed with the library's result in
// *cause otherwise.
LogFind search_log_day(const char* company, const char* mmdd, int direction, uint8_t* main, uint8_t* complement,
                       const std::function<bool(const uint8_t* main, const uint8_t* complement)>& take,
                       int* cause);
// Rewrites protected copies; the caller's buffers keep the clear number (and get the complement
// link the library wrote). A rewrite that drops the card copy writes the main record before the
// complement; when only the complement's write failed, the state is on record (0, after one more
// try to drop the copy). 0 on success.
int write_log_record(const char* company, uint8_t* main, uint8_t* complement, const char* nsu, const char* mmdd);

// The same for the mark of a sale cancelled by an approved cancellation that may still end
// reversed: in state 135 the card copy a sale awaiting its confirmation keeps stays (not read
// back), so that the sale, given back, can still be reversed or cancelled by reference. The copy
// goes with the cancellation's confirmation (a plain rewrite of the mark).
int write_marked_keeping_card(const char* company, uint8_t* main, uint8_t* complement, const char* nsu,
                              const char* mmdd);

// The pending-reversal list: what the module owes the host. Each entry names a logged transaction
// whose record says the reversal is owed (state 5, 6 or 134 with its card copy); the record is the
// lasting part, the entry the index that the paced sender (send_owed_reversals) walks. The recovery
// fills it from the log; the time-out, the non-confirmation, the reversal on request, the undo and
// the superseded sale add to it when their reversal did not go. An entry whose record could not be
// given its state yet (a failed write or read) keeps that state in mark, for the sender to write
// before it sends; such a mark is also written to the module's journal (owed_journal.h), which a
// restart reads back, until the record has it. Each stays listed until it was sent once; from then on its time-out entry sends
// it again until its answer.
struct PendingReversal {
    char company[9];
    char nsu[7];
    char mmdd[5];
    char terminal[9];   // for the operator's messages; empty when not known
    uint8_t mark;       // the state still to write (0: the record has it)
    uint8_t reported;   // told it waits: 1 the operator message written, 2 audited only (tried again)
    uint32_t nextTry;   // seconds (timeout_clock_now): not tried again before
};
int PendingReversalCount();
const PendingReversal* PendingReversalAt(int index);
// Lists the reversal of the record (company code, NSU, log date MMDD); one that is listed already
// is not listed twice.
void OweReversal(const char* company, const char* nsu, const char* mmdd);
// The same with the terminal and the state still to write (0 none); an entry listed already takes
// a mark it lacked. 1 listed now, 0 listed already, -1 no memory.
int OweReversalOf(const char* company, const char* nsu, const char* mmdd, const char* terminal, uint8_t mark);
// The index of the listed reversal, or -1.
int FindPendingReversal(const char* company, const char* nsu, const char* mmdd);
// The state still to write of the record (company, NSU, MMDD) whose reversal is owed with it (a
// word of its terminal acted on, whose write the log did not take); 0 when none is owed.
uint8_t owed_mark_of(const char* company, const char* nsu, const char* mmdd);
// The entry at index, to update (null out of range).
PendingReversal* PendingReversalEntry(int index);
// Takes the entry at index off the list (and its mark, if any, out of the journal).
void RemovePendingReversal(int index);
// The entry's mark was written on its record: it leaves the entry and the journal. A mark the
// record could not take stays on both, and the reversal waits for it.
void PendingMarkDone(PendingReversal* r);
// Tests only: the list emptied.
void ClearPendingReversalsForTest();
// Tests only: every listed reversal due at the next pass, as once its answer time-out has passed.
void MakeOwedReversalsDueForTest();
// True when the record's reversal was answered (its card copy dropped): nothing is owed any more.
bool reversal_answered(const uint8_t* main, const uint8_t* complement);
