// transaction_life_model.h - what the bank module must do with one terminal's transaction, step by
// step, written as a table of the transaction's states and the events that may reach it; the model
// test (transaction_life_model_test.cpp) walks the module's own code through the same events and
// compares. Nothing here calls the module: the model is the module's rules, not its code.
//
// One transaction (the sale) is followed from the moment its request left for the host, with at
// most one newer request of the same terminal beside it; for a cancellation, its original (a sale
// the terminal confirmed) is followed too, and the newer request is a second cancellation of it.
// For each step the model gives the states the log must hold (with or without the card copy kept
// for a reversal), the host frames that leave (MTI and whose), the terminal's replies (result byte
// and display text) and, through ProbeAnswer, what the host's probe of the sale hears afterwards.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "crash_points.h"

namespace lifemodel {

// The request that starts the transaction.
enum class Kind : uint8_t {
    CreditSale,        // code 48, a swiped credit card
    PreAuthorisation,  // code 18
    DebitSale,         // code 32, a swiped debit card
    Cancellation,      // code 54 (0400) of a confirmed credit sale, its original; the newer request
                       // of its terminal is a second cancellation of the same original
};

enum class Ev : uint8_t {
    Approve,           // the host's answer "00"
    Refuse,            // the host's answer "51"
    OtherMti,          // an answer with the sale's fields under another MTI (9010)
    Timeout,           // no answer: the clock goes past the answer time-out, one main-loop pass
    Pass,              // one main-loop pass, a second later
    ReversalAnswered,  // the host answers every 0420 it got (0430)
    Confirm128,
    Confirm130,
    NotConfirm129,
    NotConfirm131,
    Resend134,
    Reverse135,
    Undo,              // type 2 with the next key byte
    UndoWrongNid,      // type 2 with a key byte that is not the next one
    NewRequest,        // a new sale from the same terminal
    Restart,           // the module stopped and started again (start-up recovery)
};

enum class Fault : uint8_t {
    None,
    LinkRefuses,     // the host link refuses every send of the step, each after its wait for room
    LogReadFails,    // no log record can be read during the step
    LogSearchFails,  // no log search can start during the step
    LogWriteFails,   // no log record can be written during the step
    Kill,            // the module dies at a crash point of the step; a restart follows
};

struct Event {
    Ev ev = Ev::Pass;
    Fault fault = Fault::None;
    const char* point = nullptr;  // the crash point of a Kill
};

inline const char* Name(Ev e)
{
    switch (e) {
    case Ev::Approve: return "approve";
    case Ev::Refuse: return "refuse 51";
    case Ev::OtherMti: return "answer 9010";
    case Ev::Timeout: return "time-out";
    case Ev::Pass: return "pass";
    case Ev::ReversalAnswered: return "0430";
    case Ev::Confirm128: return "128";
    case Ev::Confirm130: return "130";
    case Ev::NotConfirm129: return "129";
    case Ev::NotConfirm131: return "131";
    case Ev::Resend134: return "134";
    case Ev::Reverse135: return "135";
    case Ev::Undo: return "undo";
    case Ev::UndoWrongNid: return "undo (wrong NID)";
    case Ev::NewRequest: return "new request";
    case Ev::Restart: return "restart";
    }
    return "?";
}

inline std::string Name(const Event& e)
{
    std::string s = Name(e.ev);
    switch (e.fault) {
    case Fault::None: break;
    case Fault::LinkRefuses: s += " [link refuses]"; break;
    case Fault::LogReadFails: s += " [log read fails]"; break;
    case Fault::LogSearchFails: s += " [log search fails]"; break;
    case Fault::LogWriteFails: s += " [log write fails]"; break;
    case Fault::Kill: s += std::string(" [killed at ") + e.point + "] + restart"; break;
    }
    return s;
}

inline constexpr int kAnswerTimeout = 30;  // the company's answer time-out, seconds
inline constexpr int kPassSeconds = 1;
inline constexpr int kTimeoutSeconds = kAnswerTimeout + 1;

// Where the reversal of a transaction stands.
enum class Rev : uint8_t {
    None,
    Owed,      // owed and not sent: kept, tried again at nextTry
    Awaiting,  // sent, its 0430 awaited (sent again at revExpiry)
    Answered,  // the 0430 came: the card copy is gone
};

struct Txn {
    bool exists = false;
    uint8_t state = 1;
    bool card = true;        // the enciphered card copy is kept
    std::string response;    // the record's response code as the module knows it
    bool exchange = false;   // its exchange waits in the time-out table
    int expiry = 0;          // the exchange's expiry
    bool undoRequested = false;
    Rev rev = Rev::None;
    int nextTry = 0;         // an owed reversal is not tried again before
    int revExpiry = 0;       // a sent reversal is sent again after
    bool told = false;       // the operator was told that its reversal waits
    uint8_t pendingMark = 0; // the state still to write before the owed reversal goes
    bool approved = false;   // the host approved it
    bool confirmedByTerminal = false;
    std::vector<uint8_t> kept;      // its terminal's messages kept for a log that could not be read
    bool keptUndo = false;          // an undo kept for a log that could not be searched
};

struct World {
    Kind kind = Kind::CreditSale;
    int now = 0;
    Txn sale;
    Txn newer;  // a newer request of the same terminal, when there was one
    uint8_t original = 0;  // a cancellation's original: its state (0: no original followed)
    int holders = 0;       // the approved cancellations that hold the original (state 135)
};

struct Outcome {
    bool valid = true;                 // the event applies (a kill: the step passes the point)
    bool changes = true;               // anything changed or left (false: a step with no effect)
    std::vector<std::string> frames;   // "0420 sale", "0202 sale", "0200 newer" ...
    std::vector<std::string> replies;  // "<result> <display text>"
    int passWaitsMax = -1;             // a pass: waits for room allowed (-1: not a pass)
    bool senderRefused = false;        // a pass whose paced sender met the link's refusal
};

// The financial requests (codes 32 to 63) take a reversal (0420) when they are not completed; the
// pre-authorisation travels under its own code (18) and takes none.
inline bool TakesReversal(Kind k) { return k != Kind::PreAuthorisation; }

inline std::string Tag(const World& w, const Txn& t) { return &t == &w.newer ? "newer" : "sale"; }

// What the host's probe (0600) about the transaction hears in the module's 0610, field 39.
inline std::string ProbeAnswer(const Txn& t)
{
    switch (t.state) {
    case 1: return "09";
    case 2: return "77";
    case 5:
    case 6:
    case 134: return "78";
    default: return t.response;
    }
}

// ----- the steps ---------------------------------------------------------------------------------

class Model {
public:
    explicit Model(World w) : w_(w) {}
    const World& world() const { return w_; }

    // Applies the event; returns what must be seen.
    Outcome Step(const Event& e)
    {
        o_ = Outcome{};
        link_ = e.fault != Fault::LinkRefuses;
        kill_ = e.fault == Fault::Kill ? e.point : nullptr;
        killed_ = false;
        const World before = w_;
        switch (e.ev) {
        case Ev::Approve: Answer(true); break;
        case Ev::Refuse: Answer(false); break;
        case Ev::OtherMti: break;  // audited and left alone: the exchange waits for its own answer
        case Ev::Timeout: Pass(kTimeoutSeconds); break;
        case Ev::Pass: Pass(kPassSeconds); break;
        case Ev::ReversalAnswered: ReversalAnswered(); break;
        case Ev::Confirm128:
        case Ev::Confirm130: Confirmation(e.ev == Ev::Confirm128 ? 128 : 130, e.fault); break;
        case Ev::NotConfirm129:
        case Ev::NotConfirm131:
            if (!Kept(e, e.ev == Ev::NotConfirm129 ? 129 : 131)) NonConfirmation();
            break;
        case Ev::Resend134:
            if (!Kept(e, 134)) Resend();
            break;
        case Ev::Reverse135:
            if (!Kept(e, 135)) ReverseOnRequest();
            break;
        case Ev::Undo: Undo(e.fault); break;
        case Ev::UndoWrongNid: Reply(255, "Desfaz. recebido"); break;
        case Ev::NewRequest: NewRequest(); break;
        case Ev::Restart: Restart(); break;
        }
        if (e.fault == Fault::Kill) {
            // The event never reached the point: no such sequence.
            if (!killed_) o_.valid = false;
            o_.passWaitsMax = -1;
            return o_;
        }
        // A reply alone (a refusal, the undo's receipt) leaves the world as it was.
        o_.changes = !o_.frames.empty() || !Same(before, w_);
        return o_;
    }

    // Whatever the model says: a host-approved transaction whose terminal has had its last word
    // ends confirmed or reversed (or its reversal kept where a restart finds it), not both.
    static bool Settled(const Txn& t, Kind kind)
    {
        if (!TakesReversal(kind) || !t.approved || t.state == 2) return true;
        const bool confirmed = t.state == 4 || t.state == 132 || t.state == 135;
        const bool reversed = (t.state == 5 || t.state == 6 || t.state == 134) &&
                              (t.rev != Rev::None || t.card);
        return confirmed != reversed;
    }

    // The world as what may follow sees it (times counted from now).
    std::string Key() const
    {
        std::string k;
        for (const Txn* t : {&w_.sale, &w_.newer}) {
            if (!t->exists) {
                k += "-|";
                continue;
            }
            const int rel[] = {t->expiry - w_.now, t->nextTry - w_.now, t->revExpiry - w_.now};
            k += std::to_string(t->state) + (t->card ? "c" : "") + (t->exchange ? "x" + std::to_string(rel[0]) : "") +
                 (t->undoRequested ? "u" : "") + "r" + std::to_string(int(t->rev)) +
                 (t->rev == Rev::Owed ? "@" + std::to_string(rel[1] > 0 ? rel[1] : 0) : "") +
                 (t->rev == Rev::Awaiting ? "@" + std::to_string(rel[2]) : "") + (t->told ? "t" : "") + "m" +
                 std::to_string(t->pendingMark) + (t->approved ? "a" : "") + (t->confirmedByTerminal ? "C" : "") +
                 "k" + std::to_string(t->kept.size()) + (t->kept.empty() ? "" : std::to_string(t->kept.back())) +
                 (t->keptUndo ? "K" : "") + t->response + "|";
        }
        return k + "o" + std::to_string(w_.original) + "h" + std::to_string(w_.holders);
    }

private:
    static bool Same(const World& a, const World& b)
    {
        auto same = [](const Txn& x, const Txn& y) {
            return x.exists == y.exists && x.state == y.state && x.card == y.card && x.exchange == y.exchange &&
                   x.undoRequested == y.undoRequested && x.rev == y.rev && x.kept == y.kept &&
                   x.keptUndo == y.keptUndo && x.pendingMark == y.pendingMark && x.nextTry == y.nextTry &&
                   x.revExpiry == y.revExpiry;
        };
        return same(a.sale, b.sale) && same(a.newer, b.newer) && a.original == b.original;
    }

    void Reply(int result, const std::string& text)
    {
        if (!killed_) o_.replies.push_back(std::to_string(result) + " " + text);
    }
    void Frame(const char* mti, const Txn& t)
    {
        if (!killed_) o_.frames.push_back(std::string(mti) + " " + Tag(w_, t));
    }
    // Dies here when the kill names this point; what follows is not done.
    bool Dies(const char* point)
    {
        if (killed_) return true;
        if (kill_ && std::string(kill_) == point) {
            // What went before the kill went from the dead process: only the restart is seen.
            kill_ = nullptr;
            o_.frames.clear();
            o_.replies.clear();
            killed_ = true;
            Restart();
            return true;
        }
        return false;
    }
    Txn& Latest() { return w_.newer.exists ? w_.newer : w_.sale; }
    // The newer request: a credit sale, or after a cancellation a second one of the same original.
    Kind NewerKind() const { return w_.kind == Kind::Cancellation ? Kind::Cancellation : Kind::CreditSale; }

    // One try of the transaction's reversal now. Refused by the link: owed, not tried again
    // before an answer time-out has passed, and the operator is told once.
    void TrySend(Txn& t)
    {
        if (killed_) return;
        if (link_) {
            Frame("0420", t);
            if (Dies(kCrashReversalSent)) return;
            t.rev = Rev::Awaiting;
            t.revExpiry = w_.now + kAnswerTimeout;
            t.pendingMark = 0;
            return;
        }
        t.rev = Rev::Owed;
        t.nextTry = w_.now + kAnswerTimeout;
        t.told = true;
    }
    // The terminal's decision written (the mark, the card copy kept), then the reversal tried:
    // one that cannot go stays owed with the mark; the terminal gets no reply and asks no more.
    void MarkThenReverse(Txn& t, uint8_t mark, const char* point)
    {
        t.state = mark;
        t.card = true;
        if (Dies(point)) return;
        TrySend(t);
    }

    void Answer(bool approve)
    {
        if (w_.kind == Kind::Cancellation) {
            CancellationAnswer(approve);
            return;
        }
        Txn& t = w_.sale;
        if (!t.exchange) return;  // a late answer finds no exchange: dropped
        if (Dies(kCrashSaleAnswerArrived)) return;
        t.exchange = false;
        if (approve && t.undoRequested) {
            // Undone while the answer was awaited: the approval is reversed at once, and the sale
            // stays cancelled with its card copy (not finished) until the reversal is answered.
            t.approved = true;
            t.response = "00";
            if (TakesReversal(w_.kind)) {
                MarkThenReverse(t, 6, kCrashUndoOnArrivalRecorded);
            } else {
                t.state = 4;
                t.card = false;
            }
            Reply(255, "Trn. desfeita");
            return;
        }
        if (Dies(kCrashSaleReplyReady)) return;
        if (approve) {
            t.state = 2;
            t.response = "00";
            t.approved = true;
            if (Dies(kCrashSaleApproved)) return;
            Reply(0, "Transacao OK");
        } else {
            t.state = 4;
            t.card = false;
            t.response = "51";
            Reply(51, "51 Excede Limite");
        }
    }

    // The answer (0410) to the cancellation that awaits it, the first or, once that one is
    // answered or timed out, the second of the same original. Approved or not, the cancellation is
    // finished at once (it takes no confirmation, so the terminal's 128 to 135 find nothing to do)
    // and a refusal is answered 255 with the answer's text. An approved one marks its original
    // (state 135); this module marks it before the reply leaves, not after (a stop in between must
    // not leave the terminal holding a cancellation whose original still reads as a live sale).
    // Undone while the answer was awaited: as for the sale above, this module keeps it cancelled
    // (6) with its card copy and reverses it, rather than finishing it, and its original is left
    // as it was. Nothing of the module ever gives an original back its earlier state: one that an
    // approved cancellation marked stays marked whatever a second cancellation of it goes through.
    void CancellationAnswer(bool approve)
    {
        Txn& t = w_.sale.exchange ? w_.sale : w_.newer;
        if (!t.exists || !t.exchange) return;  // a late answer finds no exchange: dropped
        t.exchange = false;
        if (approve && t.undoRequested) {
            t.approved = true;
            t.response = "00";
            MarkThenReverse(t, 6, kCrashUndoOnArrivalRecorded);
            Reply(255, "Trn. desfeita");
            return;
        }
        t.state = 4;
        t.card = false;
        t.response = approve ? "00" : "51";
        if (approve) {
            t.approved = true;
            w_.original = 135;
            ++w_.holders;
            if (Dies(kCrashCancellationApproved)) return;
            Reply(0, "Transacao OK");
        } else {
            Reply(255, "51 Excede Limite");
        }
    }

    // The main loop's pass, after the clock moved on: expired exchanges answered "Servico
    // indisp." and their reversals handed to the paced sender; expired reversals sent again; the
    // sender tries what is due, stopping at the link's first refusal; then the requests kept for
    // a log that could not be read are handled again.
    void Pass(int seconds)
    {
        w_.now += seconds;
        o_.passWaitsMax = 1;
        std::vector<Txn*> due;
        for (Txn* t : {&w_.sale, &w_.newer}) {
            if (!t->exists) continue;
            if (t->exchange && t->expiry < w_.now) {
                t->exchange = false;
                t->state = 5;
                if (Dies(kCrashSaleTimedOut)) return;
                Reply(83, "Servico indisp.");
                if (TakesReversal(t == &w_.newer ? NewerKind() : w_.kind)) {
                    t->rev = Rev::Owed;
                    t->nextTry = w_.now;
                }
            }
        }
        for (Txn* t : {&w_.sale, &w_.newer})
            if (t->exists && t->rev == Rev::Awaiting && t->revExpiry < w_.now) {
                t->rev = Rev::Owed;
                t->nextTry = w_.now;
            }
        for (Txn* t : {&w_.sale, &w_.newer})
            if (t->exists && t->rev == Rev::Owed && t->nextTry <= w_.now) due.push_back(t);
        for (Txn* t : due) {
            if (t->pendingMark) {
                t->state = t->pendingMark;
                t->card = true;
            }
            TrySend(*t);
            if (!link_ || killed_) break;  // the link is down: the others would wait too
        }
        if (killed_) return;
        // Met the link down: the kept requests wait for a later pass (their sends would wait too).
        if (!due.empty() && !link_) {
            o_.senderRefused = true;
            return;
        }
        Txn& s = w_.sale;
        const std::vector<uint8_t> kept = s.kept;
        s.kept.clear();
        for (uint8_t type : kept) {
            if (killed_) return;
            switch (type) {
            case 128:
            case 130: Confirmation(type, Fault::None); break;
            case 129:
            case 131: NonConfirmation(); break;
            case 134: Resend(); break;
            case 135: ReverseOnRequest(); break;
            }
        }
        if (Latest().keptUndo) {
            Latest().keptUndo = false;
            UndoSearched();
        }
    }

    void ReversalAnswered()
    {
        for (Txn* t : {&w_.sale, &w_.newer}) {
            if (!t->exists || t->rev != Rev::Awaiting) continue;
            if (Dies(kCrashReversalAnswered)) return;
            t->rev = Rev::Answered;
            t->card = false;
        }
    }

    void Confirmation(uint8_t type, Fault fault)
    {
        Txn& t = w_.sale;
        if (fault == Fault::LogReadFails) {
            Kept({Ev::Confirm128, fault, nullptr}, type);
            return;
        }
        // A confirmation of a sale reversed or cancelled meanwhile sends nothing (the operator is
        // told); only an approved sale is confirmed.
        if (t.state != 2 || t.response != "00") return;
        t.state = 4;
        t.card = false;
        t.confirmedByTerminal = true;
        if (Dies(kCrashConfirmationRecorded)) return;
        // A 0202 the link refuses is not kept: the host's probe then hears "00" from the record.
        if (link_) Frame("0202", t);
        if (Dies(kCrashConfirmationSent)) return;
    }

    // A terminal's message about the sale whose record cannot be read: nothing is answered (none
    // of these takes a reply) and nothing is lost: it is kept and done at a later pass, the
    // operator told once.
    bool Kept(const Event& e, uint8_t type)
    {
        if (e.fault != Fault::LogReadFails) return false;
        w_.sale.kept.push_back(type);
        return true;
    }

    void NonConfirmation()
    {
        Txn& t = w_.sale;
        if (t.state != 2) return;
        if (t.response != "00") {
            t.state = 4;
            t.card = false;
            return;
        }
        // A transaction that takes no reversal stays as it is (the handling ends at the reversal).
        if (!TakesReversal(w_.kind)) return;
        // A non-confirmation whose reversal the link refuses keeps its mark and owes the reversal.
        MarkThenReverse(t, 6, kCrashNonConfirmationRecorded);
    }

    void Resend()
    {
        Txn& t = w_.sale;
        if (t.state != 2 && t.state != 132) return;
        t.state = 132;
        t.card = false;
        t.confirmedByTerminal = true;
        if (link_) Frame("0202", t);
    }

    void ReverseOnRequest()
    {
        Txn& t = w_.sale;
        if (t.state != 2 && t.state != 134) return;
        if (!TakesReversal(w_.kind)) return;
        // A pending reversal whose send the link refuses keeps its mark and owes the reversal.
        if (t.state == 2) {
            MarkThenReverse(t, 134, kCrashPendingReversalRecorded);
            return;
        }
        if (Dies(kCrashPendingReversalRecorded)) return;
        if (t.rev == Rev::Owed && !link_) return;  // owed already: the operator was told
        TrySend(t);
    }

    void Undo(Fault fault)
    {
        Reply(255, "Desfaz. recebido");
        if (fault == Fault::LogSearchFails) {
            // Answered once already: no second reply; kept and done at a later pass.
            Latest().keptUndo = true;
            return;
        }
        if (fault == Fault::LogWriteFails) {
            Txn& t = Latest();
            if (t.state != 2) {
                UndoSearched();
                return;
            }
            if (!TakesReversal(&t == &w_.newer ? NewerKind() : w_.kind)) return;  // not written
            // The cancelled state cannot be written: the reversal is owed all the same, the mark
            // written by the sender before it sends; the operator is told.
            t.rev = Rev::Owed;
            t.nextTry = w_.now;
            t.pendingMark = 6;
            t.told = true;
            return;
        }
        UndoSearched();
    }
    void UndoSearched()
    {
        Txn& t = Latest();
        if (t.state == 1) {
            if (t.exchange) t.undoRequested = true;
            return;
        }
        if (t.state != 2) return;
        if (!TakesReversal(&t == &w_.newer ? NewerKind() : w_.kind)) {
            t.state = 6;  // only marked undone, its card copy kept as for any undone record
            return;
        }
        MarkThenReverse(t, 6, kCrashUndoRecorded);
    }

    void NewRequest()
    {
        // A terminal whose exchange is still in progress is refused before anything is sent.
        if ((w_.sale.exists && w_.sale.exchange) || (w_.newer.exists && w_.newer.exchange)) {
            Reply(255, "Transacao em andamento");
            return;
        }
        if (w_.newer.exists) {
            o_.valid = false;  // the model follows two requests of the terminal, not three
            return;
        }
        Txn& n = w_.newer;
        n = Txn{};
        n.exists = true;
        n.exchange = true;
        n.expiry = w_.now + kAnswerTimeout;
        Frame(w_.kind == Kind::Cancellation ? "0400" : "0200", n);
    }

    // Start-up recovery: the time-out table and the lists are gone with the stop; a record still
    // awaiting its answer is cancelled ("00", state 6) and reversed; a cancelled, timed-out or
    // reversed record that keeps its card copy has had no answer to its reversal and sends it
    // again. The recovery sends them before the module takes requests.
    void Restart()
    {
        const bool wasKilled = killed_;
        killed_ = false;  // what the restart sends is seen
        link_ = true;
        for (Txn* t : {&w_.sale, &w_.newer}) {
            if (!t->exists) continue;
            t->exchange = false;
            t->undoRequested = false;
            t->kept.clear();
            t->keptUndo = false;
            t->pendingMark = 0;
            const bool reversal = TakesReversal(&w_.newer == t ? NewerKind() : w_.kind);
            if (t->state == 1) {
                t->state = 6;
                t->response = "00";
                if (reversal) t->rev = Rev::Owed;
            } else if ((t->state == 5 || t->state == 6 || t->state == 134) && t->card && reversal) {
                t->rev = Rev::Owed;
            } else if (t->rev == Rev::Owed || t->rev == Rev::Awaiting) {
                t->rev = Rev::None;  // an owed reversal without its record's mark is lost
            }
        }
        for (Txn* t : {&w_.sale, &w_.newer})
            if (t->exists && t->rev == Rev::Owed) TrySend(*t);
        killed_ = wasKilled;
    }

    World w_;
    Outcome o_;
    bool link_ = true;
    const char* kill_ = nullptr;
    bool killed_ = false;
};

}  // namespace lifemodel
