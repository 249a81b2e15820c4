// transaction_life_model_events.h - the alphabet of the bank life model: the kinds of
// transaction a walk follows (Kind, and the classes a row of the table applies to), the events
// that may happen to them (Ev: the host's answers, the terminals' words and requests, the clock,
// the passes, restarts, stops and kills), the faults an event may meet (Fault) and the event a
// walk plays (Event). Included by transaction_life_model.h; nothing here calls the module.
//   - a new event: its value in Ev here, its rows in Table() and its step in Model::Step()
//     (transaction_life_model.cpp), its case in Act() and its name in Name()
//     (transaction_life_model_plant.h), and where the searches draw it, Candidates()
//     (transaction_life_model_searches.h);
//   - a new fault: its value in Fault here, its hooks in transaction_life_model_plant.h.
#pragma once

#include <cstdint>

namespace lifemodel {

enum class Kind : uint8_t {
    CreditSale,        // code 48, a swiped credit card
    PreAuthorisation,  // code 18: travels under its own code and takes no reversal
    DebitSale,         // code 32, a swiped debit card
    Cancellation,      // code 54 (0400) of a confirmed credit sale, its original
    CancelByReference, // code 58 (0200) of a credit sale still awaiting its 128, from the sale's own
                       // terminal: it awaits its own confirmation as a sale does
    CancelOfAwaiting,  // code 54 (0400) of a credit sale still awaiting its 128, from another terminal
};

// A walk of a cancellation whose original awaits its terminal's confirmation: the sale's terminal
// has its words about it.
inline bool OriginalAwaits(Kind k) { return k == Kind::CancelByReference || k == Kind::CancelOfAwaiting; }
inline bool Cancels(Kind k) { return k == Kind::Cancellation || k == Kind::CancelByReference || k == Kind::CancelOfAwaiting; }

// The classes a row applies to.
enum : uint8_t {
    kSaleClass = 1,     // credit and debit sales
    kPreAuthClass = 2,  // the pre-authorisation
    kCancelClass = 4,   // a cancellation (54)
    kRefCancelClass = 8,  // a cancellation by reference (58): a sale's roads, and it marks its original
    kFinancial = kSaleClass | kCancelClass | kRefCancelClass,  // codes 32 to 63: a reversal (0420) when not completed
    kAnyClass = 15,
    kSaleRoads = kSaleClass | kRefCancelClass,  // what awaits its terminal's confirmation
    kMarks = kCancelClass | kRefCancelClass,    // what marks an original cancelled
};

inline uint8_t ClassOf(Kind k)
{
    switch (k) {
    case Kind::CreditSale:
    case Kind::DebitSale: return kSaleClass;
    case Kind::PreAuthorisation: return kPreAuthClass;
    case Kind::Cancellation:
    case Kind::CancelOfAwaiting: return kCancelClass;
    case Kind::CancelByReference: return kRefCancelClass;
    }
    return 0;
}

enum class Ev : uint8_t {
    Approve,           // the host's answer "00" to the transaction's request
    Refuse,            // the host's answer "51"
    OtherMti,          // an answer with the request's fields under another MTI (9010)
    Timeout,           // the clock goes past the answer time-out, one main-loop pass
    AtExpiry,          // the clock set to the exact expiry of the oldest exchange, one pass
    Pass,              // one main-loop pass, a second later
    ReversalAnswered,  // the host answers every 0420 it got (0430)
    Confirm128,
    Confirm130,
    NotConfirm129,
    NotConfirm131,
    Resend134,
    Reverse135,
    Undo,              // type 2 with the next key byte, from the transaction's terminal
    UndoWrongNid,      // type 2 with a key byte that is not the next one
    NewRequest,        // a new request from the transaction's own terminal
    OtherTerminal,     // a request of the same kind from a terminal of its own
    NextDay,           // the clock goes on to the same time of the next day (no pass)
    Restart,           // the module stopped (or killed) and started again through its own start-up
    TwoDaysLater,      // the clock goes on two days (no pass)
    FiveDaysLater,     // the clock goes on five days (no pass): a stop of several days
    Later,             // the clock goes on kLaterSeconds, less than an answer time-out (no pass)
    ReversalLost,      // the host got every 0420 but its 0430 is lost on the way
    FillTable,         // other terminals' exchanges take every room left for requests
    FillReversals,     // other terminals' 0420s, unanswered, take every room for reversals
    FreeReversals,     // the host answers those other terminals' 0420s: their room is free again
    OriginalConfirm128,  // the 128 of the sale a cancellation by reference names, from its terminal
    Opening,           // the terminal opens its company anew (as after a restart): the company's
                       // 0800 is logged under the terminal, then answered
    TableLoad,         // the terminal asks for a table load: its 0800 is logged under the terminal,
                       // then the load ends
    UndoRacing,        // an undo, and the terminal's next request logged before the undo looks for
                       // the transaction it was sent for
    ChipNotConfirm129, // a 129 carrying the chip's refusal at the end: told to the host by a 0202 (39 "01")
    ParkedRequest,     // the company signs on again (its 0810 late) and a new request of the transaction's
                       // terminal arrives meanwhile: parked behind the sign-on, nothing sent
    SignOnAnswered,    // the 0810 comes: what is parked goes on as a fresh request
    UndoParked,        // the terminal undoes its request parked behind the sign-on
    UndoStopped,       // an undo answered "Desfaz. recebido", the module stopped before its search
                       // ends, and started again
    UndoKilled,        // the same, the module killed
    // The other words of the terminal of the sale a cancellation by reference names, about the sale:
    OriginalNotConfirm129,  // its 129
    OriginalReverse135,     // its pending reversal
    OriginalUndo,           // its undo (type 2 with the key byte after the sale's)
    OriginalResend134,      // its pending confirmation
    OriginalRepeat,         // the last of those words again (a terminal that heard nothing of it)
    // A cancellation of the transaction (a credit sale) from its own terminal, naming it: a 54 with
    // its card and amount, or a 58 by reference to it. Walked once the sale ended.
    Cancel54,
    Cancel58,
    UndoKilledAtReply,  // an undo, the module killed as soon as "Desfaz. recebido" left, and started again
    OtherTerminalSale,  // a credit sale from a terminal of its own, whatever the walk's kind (a walk of
                        // cancellations too): a request of that terminal logged on the day it comes
    KeyByteRound,       // the transaction's terminal, its key byte come round (after 256 requests), sends
                        // under the transaction's own key byte a 54 of a sale the log does not hold:
                        // refused without a record, its last request (its undo names it, nothing older)
    OriginalPlaceTaken, // while a cancellation of it is with the host, the original's place in its day file
                        // (where its NSU points) holds another module's record, the sale no longer in the
                        // log (the day file changed under the module): the approval finds no original to mark
    SaleAcrossMidnight, // a credit sale from a terminal of its own, built at the last second of the day the
                        // clock just left (the module's clock) and logged at the clock (the log's): walked in
                        // the first seconds of a day the walk reached; the sale is of the day it was built on
};

enum class Fault : uint8_t {
    None,
    LinkRefuses,     // the host link refuses every send of the step, each after its wait for room
    LogReadFails,    // no log record can be read during the step
    LogSearchFails,  // no log file can be opened during the step (searches and reads)
    LogWriteFails,   // no log record can be written during the step
    Kill,            // the module dies at a crash point of the step; a restart follows
    AnswerInSend,    // the host's 0430 comes while the module is still in the send of its 0420
    LockedReadFails, // the log reads made under the module mutex fail during the step (the undo's
                     // re-read of the record its search found)
    TornRecord,      // the module dies between the writes of one record's two parts; a restart follows
    JournalTorn,     // no log record can be read during the step, and the module dies part way through
                     // a write of its journal; a restart follows
    SaleWriteFails,  // no write of the record of a cancellation's original (the sale) reaches the log
                     // during the step, however often tried (a spot of the disk under it that takes
                     // none); the other records' writes do
};

struct Event {
    Ev ev = Ev::Pass;
    int who = 0;  // the transaction the event is about (its terminal for requests and undos)
    Fault fault = Fault::None;
    const char* point = nullptr;  // the crash point of a Kill
    bool operator==(const Event& o) const { return ev == o.ev && who == o.who && fault == o.fault; }
};

}  // namespace lifemodel
