// transaction_life_model.h - what the bank module must do with its terminals' transactions, as a
// table: (kind, record state, host's answer, event) -> next state, card copy, frames to the host,
// reply to the terminal and what is then owed to the host. The model test
// (transaction_life_model_test.cpp) plays the same events on the module's own code and compares
// after every step; what must hold whatever the table says is judged there on the module's own
// log records and frames. Nothing here calls the module.
// The alphabet (the kinds, the events, the faults) is in transaction_life_model_events.h; here
// the table's rows' form, the world a walk leads and the Model that steps it; the rows themselves
// and the step are in transaction_life_model.cpp.
//   - a new event: its value in transaction_life_model_events.h, its rows in Table() and what
//     Model::Step() does beside the rows (transaction_life_model.cpp); a new rule of the model: a
//     row, or a case of Step().
//
// Up to three transactions are followed, each from its terminal (two sales, or two cancellations
// of one confirmed sale, from two terminals; or a newer request of the same terminal; or
// cancellations by reference of one sale awaiting its confirmation, from the sale's terminal). A
// cancellation's original is followed by its state; an approved cancellation that is reversed
// gives it back as it was before its mark.
//
// The clock is the walk's: it starts at a time of day (noon, or just before midnight) and goes on
// by passes, time-outs, a few seconds, a day, two or five; each transaction knows the day of its
// request, which is the day of its record and of the day file the start-up recovery looks at (the
// newest day holding the module's records and the day before it). A host may lose its 0430s, so
// a 0420 whose answer has not come within its interval must go again; other terminals may fill
// the time-out table (its requests' room, or its reversals': a first 0420 with no room for its
// entry stays owed).
//
// Where a step may be done now or at a later pass (a message kept for a log that could not be
// read, a reversal the link refused, a recovery that could not read its log), the table's row
// is kept pending on the transaction and the model accepts the record before or after it: the
// test picks the alternative the records show, and by the end of a walk (the terminal's last word,
// the paced sends done) every pending row must have been done.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "transaction_life_model_events.h"
#include "undo_reach_table.h"

namespace lifemodel {

// The point of a kept row whose give-back waits with it (an approved cancellation whose original
// could not be marked, its reversal owed with its state still to write).
inline constexpr char kGiveBackWaits[] = "give-back waits";

enum class Answer : uint8_t { None, Approved, Refused };
enum class Card : uint8_t { Same, Keep, Drop };
// Conditions on the transaction, all to hold.
enum : uint16_t {
    kApproved = 1,       // the host approved it (or the recovery took it as approved)
    kExchange = 2,       // its exchange waits in the time-out table
    kUndoAsked = 4,      // an undo came while its answer was awaited
    kCardKept = 8,       // the enciphered card copy is kept
    kSentUnanswered = 16,  // a 0420 of it went and its 0430 has not come
    kHostRefusedIt = 32,   // the host refused it
};
// Side effects.
enum : uint8_t {
    kNoSide = 0,
    kHostApproved = 1,
    kHostRefused = 2,
    kMarkOriginal = 4,   // an approved cancellation marks its original 135
    kAskUndo = 8,        // the exchange's undo-requested field set
    kEndExchange = 16,   // the exchange leaves the time-out table
    kTakenApproved = 32, // the record's response "00" (the recovery's cancellation)
};

inline constexpr int kAnyState = -1;
inline constexpr int kUnchanged = -1;
inline constexpr int kNoReply = -1;

struct Row {
    uint8_t classes;
    int from;           // record state, or kAnyState
    uint16_t when;      // conditions
    Ev event;
    int to;             // record state after, or kUnchanged
    Card card;
    const char* frame;  // "0420", "0202", "0420?" (may go again), "" nothing
    int reply;          // result byte of the terminal's reply, or kNoReply
    const char* text;   // its display text
    uint8_t side;
};

// The table. The first row that matches wins; an event no row names changes nothing, sends
// nothing and gets no reply.
//
// Where this system departs from the module it replaces, on purpose:
//   - the card copy is kept in states 5, 6 and 134 until the reversal's 0430 comes, so that an
//     unanswered reversal can go again after a restart; the 0430 drops it;
//   - a reversal is written in the log (the state that owes it, with the card copy) before it
//     goes, and one the link does not take stays owed and goes at a pace from the main loop;
//   - a terminal whose exchange is still in flight is refused a new one ("Transacao em
//     andamento") rather than its exchange cancelled under it;
//   - an undo on the answer's arrival leaves the transaction cancelled (6) with its card copy
//     and reverses it, rather than finishing it;
//   - the confirmation, non-confirmation and pending messages take the state 2 of an approved
//     transaction only.
const std::vector<Row>& Table();

// What the host's probe (0600) of a transaction hears in the module's 0610, field 39.
inline std::string ProbeAnswer(uint8_t state, Answer answer)
{
    switch (state) {
    case 1: return "09";
    case 2: return "77";
    case 5:
    case 6:
    case 134: return "78";
    default: return answer == Answer::Refused ? "51" : "00";
    }
}

inline constexpr int kAnswerTimeout = 30;  // the company's answer time-out, seconds
inline constexpr int kPassSeconds = 1;
inline constexpr int kTimeoutSeconds = kAnswerTimeout + 1;
inline constexpr int kDaySeconds = 86400;
inline constexpr int kLaterSeconds = 7;
inline constexpr int kNoon = 12 * 3600;

struct Txn {
    bool exists = false;
    Kind kind = Kind::CreditSale;
    int terminal = 0;          // 0, 1, 2: TERM0001 ...
    uint8_t state = 1;
    bool card = true;          // the enciphered card copy is kept
    Answer answer = Answer::None;
    bool exchange = true;
    int expiry = 0;
    bool undoAsked = false;
    bool owes = false;         // a 0420 is owed: written, not yet taken by the link
    bool sent = false;         // a 0420 went and its 0430 has not come
    bool owesN = false;        // a chip non-confirmation's 0202 is owed: the link did not take it
    bool spoke = false;        // the terminal had its last word about it
    int at = 0;                // when its request went (seconds from the walk's start)
    int sentAt = 0;            // when its last 0420 was seen
    std::vector<Event> kept;   // rows not yet done: the module may do them at a later step
};

struct World {
    Kind kind = Kind::CreditSale;
    int now = 0;
    int day = 0;
    std::vector<Txn> txns;     // in the order of their requests
    uint8_t original = 0;      // a cancellation's original: its state (0: none followed)
    uint8_t originalBefore = 0;  // its state before the standing cancellation marked it
    int markedBy = -1;         // the transaction whose approval marked it (-1: none)
    bool originalSpoke = false;  // the original's terminal had its word about it
    uint8_t originalWord = 0;   // the state its terminal's 129, 135 or undo asked for while a
                                // cancellation awaiting its own confirmation marked it (6, 134): done
                                // if that cancellation ends reversed
    bool originalGaveUp = false;  // its terminal gave it up: it ends reversed, or cancelled
    bool originalPlaceTaken = false;  // its place holds another module's record (OriginalPlaceTaken)
    bool originalOwes = false;  // its 0420 went (or is owed) and may go again until answered
    // The state its terminal's 129, 135 or undo asked for while it awaited its word, which the log
    // did not take (0: none): the word stands, owed with its reversal; the paced sender writes it
    // at a pass (or a start's), then sends the 0420.
    uint8_t originalOwed = 0;
    Ev originalSaid = Ev::Pass;  // the word its terminal said (each is its own way for the searches)
    bool giveBackKept = false;  // a give-back the log could not take: done at a later pass
    // A give-back that waited for its cancellation's owed state, which the last pass wrote: it is
    // done at the next pass, and until then it may hold off another cancellation of the original.
    bool giveBackLate = false;
    int startOfDay = kNoon;    // the walk's start, seconds after midnight
    bool full = false;         // other terminals' exchanges fill the room for requests
    int fullWith = 0;          // the walk's own exchanges waiting when it was filled
    bool reversalsFull = false;  // other terminals' 0420s fill the room for reversals
    int parkedTerminal = -1;   // the terminal whose request waits behind the company's sign-on
    bool parkedUndone = false;  // its terminal undid it while it waited
    // A terminal whose latest request is a parked sale it undid (never logged), and the number of
    // transactions before it: its undo names that sale, none of them.
    int undoneParkedTerminal = -1;
    size_t undoneParkedAfter = 0;
    // The terminals (a bit each) whose last request the module refused without a record: their undo
    // names that request and undoes nothing, none of their transactions before it.
    uint32_t refusedLast = 0;
    bool RefusedLast(int terminal) const { return terminal >= 0 && terminal < 32 && ((refusedLast >> terminal) & 1u); }
    // The newest day of the module's records the last start-up found (the previous run's last
    // day): the undo reaches it and the day before it besides today and yesterday.
    int reachDay = kNoReach;
    static constexpr int kNoReach = -1000;

    // The calendar day (from the walk's first) of a time of the walk.
    int DayOf(int t) const { return (startOfDay + t) / kDaySeconds; }
    // The day files the start-up recovery cancels in: the newest holding the module's records
    // (the walk's requests, and the day of the walk's start) and the day before it.
    bool InReach(const Txn& t) const
    {
        int newest = 0;
        for (const Txn& o : txns)
            if (o.exists) newest = std::max(newest, DayOf(o.at));
        return DayOf(t.at) >= newest - 1;
    }
    int Exchanges() const
    {
        int n = 0;
        for (const Txn& t : txns) n += t.exists && t.exchange ? 1 : 0;
        return n;
    }
};

inline std::string Tag(int who) { return "T" + std::to_string(who + 1); }

// One way the step may have gone.
struct Alt {
    World next;
    std::vector<std::string> frames;    // required, "0420 T1", "0202 T2", "0200 T3"
    std::vector<std::string> optional;  // may go, any number of times
    std::vector<std::string> replies;   // "<result> <text>", in order
    bool replyFree = false;             // instead of replies: none, or refusals (result not 0)
    bool anyReply = false;              // the replies are not the walk's transactions' (an opening's)
    bool died = false;                  // the module died in the step and started again
};

struct Expect {
    bool valid = true;            // the event applies
    bool pass = false;            // a main-loop pass (at most one wait for the link's room)
    std::vector<Alt> alts;
};

class Model {
public:
    explicit Model(World w) : w_(std::move(w)) {}
    const World& world() const { return w_; }
    World& world() { return w_; }

    // Defined in transaction_life_model.cpp: the step and the rules that make it.
    static const Row* Find(const Txn& t, Ev e);
    static bool Apply(World& w, int who, Ev e, bool linkTakes, std::vector<std::string>* frames,
                      std::vector<std::string>* optional, std::vector<std::string>* replies);

    // What a give-back puts the original back to: what it was before its mark; a sale whose
    // confirmation was sent again (132) is settled without its card copy, and goes back confirmed.
    static uint8_t GivenBack(uint8_t before) { return before == 132 ? 4 : before; }
    static bool MarkMayEnd(const World& w);
    static bool OriginalGone(const World& w);
    static void AddOriginalOwed(std::vector<Alt>* alts);
    static void AddPending(const World& base, std::vector<Alt>* alts);
    static void GiveBackWord(World& w, std::vector<std::string>* frames);
    static void AddGiveBack(const World& base, std::vector<Alt>* alts);
    static void AddOwed(std::vector<Alt>* alts);
    static const undoreach::Row* UndoRow(const Txn& t);
    static undoreach::Act UndoAct(const Txn& t);
    static bool ActedOnByUndo(undoreach::Act a);
    static bool UndoReaches(const World& w, const Txn& t);
    static bool GivenUp(const Txn& t);
    bool UndoesUndoneParked(const Event& e) const;
    int Latest(int terminal) const;
    Expect Step(const Event& e);
    static void Restart(World& n, Fault fault, Alt* a);
    static void Saw(World& w, const std::vector<std::string>& frames);
    std::string Key() const;

private:
    World w_;
};

}  // namespace lifemodel
