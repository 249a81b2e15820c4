// transaction_life_model.h - the life of a transaction as the module must lead it, written as a
// table: for each kind of transaction, the state of its record and each thing that may happen to
// it next (the host's answers, the terminal's messages, the time-out, the host's probe, the
// reversal pass, midnight, a restart the same day, the next or days later), the record's next
// state, the host frames
// that must leave, the reply the terminal gets and what is done to the sale a cancellation
// cancelled. A second terminal's request - a second cancellation of the same sale, or a sale of
// its own - is led by the same rows, event by event. The driver
// (transaction_life_model_test.cpp) walks the module's real code through sequences of these
// events and compares every step with this table; what must hold whatever the table says is
// judged there on the module's own records and frames. The rows and the step they make are in
// transaction_life_model.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lifemodel {

// The transaction walked (T): the request from terminal TERM0001 (NID 1) and what it is.
enum class Kind : uint8_t {
    kCreditSale,               // code 48, 0200/0210; approved it waits for the confirmation (2)
    kDebit,                    // code 32, 0200/0210; as the credit sale
    kPreAuthorisation,         // code 18 asked, logged 16 (a credit code), 0100/0110: ends 4
    kCancellation,             // code 54 of today's confirmed sale, 0400/0410: ends 4
    kCancellationOfYesterday,  // the same of yesterday's confirmed sale
};

// What happened to the request before the walk: its answer (or none yet).
enum class Start : uint8_t { kApproved, kRefused, kUnanswered };

// The other terminal (TERM0002, U) asks at a time of its own: for the cancellations a second
// cancellation C2 of the same sale, for the other kinds a credit sale of its own. Each of its
// steps is an event of its own, led by the same rows as the transaction's.
enum class Event : uint8_t {
    kApprove,            // the host's approval of the transaction's request
    kRefuse,             // the host's refusal ("05")
    kOtherMti,           // an answer of an MTI the module does not take
    kTimeout,            // the time-out scan far past every exchange's time
    kTimeoutAtExpiry,    // the time-out scan at the very second the first exchange expires
    k128, k129, k130, k131, k134, k135,
    kUndo,               // the terminal's undo with the transaction's NID + 1
    kNewRequest,         // a new credit sale from the same terminal (NID 3)
    kOtherAsks,          // TERM0002 sends its request (C2, or a sale of its own)
    kOtherApprove,       // the host approves it
    kOtherRefuse,        // the host refuses it ("05")
    kOther128,           // TERM0002 confirms it
    kOther129,           // TERM0002 does not confirm it
    kOtherUndo,          // TERM0002 undoes it
    kProbe,              // the host's 0600 about the transaction
    kPass,               // the main loop's reversal pass, the clock 601 s on (its retries due)
    kReversalsAnswered,  // the host answers every 0420 it got so far with its 0430
    kLinkRefuses,        // the host link refuses the sends of the next event
    kReadFails,          // the log's reads and searches fail during the next event
    kWriteFails,         // the log's writes fail during the next event (a full disk)
    kRestart,            // the module is killed and started again (start-up recovery)
    kNextDayRestart,     // the day changes, the day's first sale, the module killed and started again
    kNextDay,            // the clock passes midnight; the module runs on
    kStopDaysLater,      // the module is stopped, and started again four days later
    kRewriteFails,       // the log's rewrites of records fail during the next event (inserts go)
    kReversalsLost,      // the host loses every 0420 it got so far: it never answers them
    // The module is killed and started again late in the evening; while the recovery walks the
    // log midnight passes, TERM0002 asks, and the host answers it just after the walk has read
    // its record.
    kRestartWhileOtherAsks,
    kInsertFails,        // the log's inserts of new records fail during the next event (rewrites go)
    // The time-out table is full during the next event: every entry but the walk's own is taken
    // by other terminals' exchanges and reversals.
    kTimeoutTableFull,
    // The host answers each 0420 of the next event the moment it leaves: its 0430 is on the line
    // while the send is still going, and the host link's thread takes it as soon as it can.
    kReversalsAnsweredAsSent,
    // The log's inserts of the next event land in the day file and still report failure (an I/O
    // error returned after the data reached the file, and taking the record back fails too).
    kInsertsLandFailing,
    // The reprint store rolls back the receipt batch that holds the next event's receipt, as SQLite
    // does on a full disk: that receipt's row cannot be stored, and the batch's rows before it are
    // gone with the transaction. The host link finds nothing more waiting after that answer and
    // stores its batch (the receipts kept since the last store, that one last) at once.
    kReceiptBatchRolledBack,
    // The module is killed and started again; while the recovery walks today's log TERM0002 asks,
    // and the host answers it just after the walk has read its record.
    kRestartWhileOtherAsksToday,
    // The module is stopped and started again one day, or two days, later (no record in between).
    kStopOneDayLater,
    kStopTwoDaysLater,
    // The module is stopped; four days later a start serves TERM0004's sale (approved, confirmed)
    // and is cut short before its walk has read a record: killed (kill -9), or stopped (SIGTERM).
    // The module stays down: the next event is a start.
    kStopDaysLaterStartKilled,
    kStopDaysLaterStartStopped,
    // The same start killed before it served anything (nothing written on the new day).
    kStopDaysLaterStartKilledAtOnce,
    // TERM0001's NIDs come round: its next request, under the walked transaction's NID again, is
    // refused without a record or a send (as the requests before it in the round would be).
    kNidComesRound,
};
inline constexpr int kEventCount = int(Event::kNidComesRound) + 1;

const char* KindName(Kind k);
const char* StartName(Start s);
const char* EventName(Event e);

// Classes of kinds as the record's code puts them.
enum : uint8_t {
    kSaleClass = 1,      // codes 48 and 32: answered into state 2, confirmed by the 0202
    kPreAuthClass = 2,   // a credit code (16): the 0110 closes it (4)
    kCancelClass = 4,    // a cancellation code (54): the 0410 closes it (4) and marks the sale
    kCreditCodes = kPreAuthClass | kCancelClass,
    kAnyClass = 7,
};
uint8_t ClassOf(Kind k);

enum class Answer : uint8_t { kAny, kApproved, kRefused };

// What a row does beside the record's state.
enum class Side : uint8_t {
    kNothing,
    kMarkSale,        // the cancelled sale becomes 0x87, marked by this cancellation; a sale
                      // another cancellation marks keeps its mark (audited, the operator told)
    kRestoreSale,     // the cancelled sale goes back to 4, only while this cancellation marks it
    kUndoRecord,      // the electronic-undo record is written (and the sale restored as above)
};

inline constexpr int kAnyState = -1;
inline constexpr int kUnchanged = -1;
inline constexpr int kNoReply = -1;
inline constexpr int kReplyOfAnswer = -2;  // the answer's code as the result byte

struct Row {
    uint8_t classes;
    int from;        // the record's state, or kAnyState
    Answer answer;   // what the host answered the record
    Event event;
    int to;          // the record's next state, or kUnchanged
    const char* frames;  // the host frames that must leave, by MTI ("" none)
    int reply;       // the terminal's reply: its result byte, kNoReply or kReplyOfAnswer
    Side side;
};
const std::vector<Row>& Table();

// One transaction of the walk as the model holds it.
struct Tx {
    int state = 0;                 // its record (0: not asked)
    Answer answer = Answer::kAny;  // kAny: not answered yet
    bool pending = false;          // its exchange waits in the timeout table
    bool undoRecord = false;
    bool confirmed = false;        // the terminal's confirmation took effect (0202 sent)
    bool reversed = false;         // its reversal is on record
    int day = 0;                   // the day it was asked on (0 the walk's first)
    // Its state is held in the module's memory only, the record on disk still reading 2: a
    // confirmation whose write a full disk refused (4 until the pass writes it). A restart loses
    // it: the record reads 2 again.
    bool inMemory = false;
    // Read 2, its reversal held back in a retry slot by a full disk (a 129 or undo whose writes
    // failed): it counts as undone - the terminal's first word stands - and a later 128 or 130
    // changes nothing. The pass records the reversal (6); a restart loses the slot.
    bool owed = false;
    // Its day file lies beyond what a restart's recovery reaches: a request never answered stays
    // as the stop left it.
    bool stranded = false;
    // Its terminal's entry was lost by a restart since it was asked: its undo searches the log.
    bool forgotten = false;
    int reversalDay = 0;  // the day its reversal went on record (when reversed)
    // Written undone (6) while a full disk refused the insert of its reversal: the reversal waits
    // in a retry slot for the pass to record it (and counts as owed meanwhile). With reversed: the
    // insert landed though it said it failed, and the slot still waits; the pass finds the record.
    bool heldInsert = false;
    // A kill came while heldInsert: the reversal held only in memory is gone. This is a double
    // fault the module does not survive (the README says so): the record stays undone, no 0420.
    bool lost = false;
    // Refused before the host (no room in the time-out table): failed (5), nothing went to the
    // host and nothing is to be reversed.
    bool unsent = false;
    // Left unanswered (1) out of the time-out table by a fault of the log at a step that ends
    // such a record - a restart's walk that could not read it (6), a time-out whose read or
    // write failed (5): the next pass ends it so, its one reversal on record. 0: nothing owed.
    int owedEnd = 0;
};

// The model's picture of the walk after each step.
struct State {
    Kind kind = Kind::kCreditSale;
    Tx t{1, Answer::kAny, true, false, false, false, 0};  // the transaction walked
    Kind otherKind = Kind::kCreditSale;         // what TERM0002 asks (C2 for the cancellations)
    Tx u;                                        // TERM0002's request
    bool newRequest = false;       // TERM0001's last request is the new sale (NID 3)
    bool refusedLast = false;      // ... is a request of the walked one's NID refused without a record
    Tx n;                          // ... its record
    // Cancellations: the sale's record and who marks it cancelled ("" none, "T" C1, "U" C2).
    int saleState = 4;
    std::string saleMarkedBy;
    // An approved cancellation whose mark of the sale the log could not take ("T" C1, "U" C2):
    // the module keeps it for the pass, and refuses another cancellation of the sale meanwhile. A
    // restart loses it (markLost: the sale stays unmarked under its standing cancellation - a
    // failed write then a kill, a double fault the module does not survive).
    std::string markKept;
    bool markLost = false;
    int day = 0;  // the days changed in the walk
    // The newest day a record of this module was written on: the recovery walks that day's file,
    // the day before it and today's.
    int newestDay = 0;
    // The days of the records that requests refused before the host left reading 1 (their
    // inserts reached the log while reporting failure, and could not be taken back), not yet
    // reversed: a restart's recovery that reaches their day reverses them as any request left
    // unanswered.
    std::vector<int> landed;
    // The days a start cut short left unwalked: every later start walks them too, until one
    // walks them through.
    std::vector<int> kept;
    // The days, beyond today's and yesterday's, the last start reached: the undo searches them.
    std::vector<int> reach;
    std::string Key() const;  // the picture as text: walks that reach one picture again stop
};

// What one event must do, worked out from the table and the rules around it.
struct Expected {
    State next;
    std::vector<std::string> frames;  // "MTI:whose" (whose: T, N, U), or "0610:CODE"
    std::vector<int> replies;         // result bytes of the replies to the event, in order
    bool framesChecked = true;
    bool repliesChecked = true;
    // A fault of the log met on the way: each record may have stayed as it was; the walk goes on
    // from what the module's records and tables say.
    bool faulted = false;
};

// The probe's answer code for the record as the model holds it.
std::string ProbeCode(const State& s);

// Whether the event is a fault that acts on the next one.
bool IsFault(Event e);
// Whether a fault set by the previous event acts on this one (elsewhere it is dropped).
bool Applies(Event fault, Event e);
// The next step: the event under the fault the previous event set (kLinkRefuses, kReadFails,
// kWriteFails or none as kProbe).
Expected Step(const State& s, Event e, Event fault);
// The step as it goes without a fault, its frames and replies left to the invariants and each
// record allowed to stay as it was: a fault of the log met on the way.
Expected Faulted(const State& s, Event e);
// A start cut short before its walk read a record (the module stays down after it).
bool CutShortStart(Event e);

}  // namespace lifemodel
