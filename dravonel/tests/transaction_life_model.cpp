// transaction_life_model.cpp - the table of transaction_life_model.h and the step the Model makes
// with it: what each event must do to the walk's transactions, the host frames that must leave,
// the replies, and what is owed or kept for a later pass. Nothing here touches the module: the
// walks (transaction_life_model_test.cpp) drive the module's real code and compare each of its
// steps with Model::Step().
//   - a new event: its rows in Table() and what Step() does beside the rows; its value is in
//     transaction_life_model_events.h, the harness's side in transaction_life_model_plant.h;
//   - a new rule of the model: a row, or a case of Step().
#include "transaction_life_model.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace lifemodel {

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
const std::vector<Row>& Table()
{
    using E = Ev;
    static const std::vector<Row> rows = {
        // The host's answer to the waiting request. An undo that came meanwhile reverses the
        // approval at once ("Trn. desfeita"); a pre-authorisation takes no reversal and finishes.
        // (Departure: the undone record stays 6 with its card copy until the 0430, not finished,
        // so that a stop before the answer leaves the reversal to the recovery.)
        {kFinancial, 1, kExchange | kUndoAsked, E::Approve, 6, Card::Keep, "0420", 255, "Trn. desfeita",
         kHostApproved | kEndExchange},
        {kPreAuthClass, 1, kExchange | kUndoAsked, E::Approve, 4, Card::Drop, "", 255, "Trn. desfeita",
         kHostApproved | kEndExchange},
        // A cancellation by reference awaits its terminal's confirmation as a sale does; its original
        // is marked cancelled before the reply leaves.
        {kRefCancelClass, 1, kExchange, E::Approve, 2, Card::Keep, "", 0, "Transacao OK",
         kHostApproved | kEndExchange | kMarkOriginal},
        // A sale waits for its terminal's confirmation (2); a cancellation takes none: finished,
        // its original marked cancelled before the reply leaves.
        {kSaleClass | kPreAuthClass, 1, kExchange, E::Approve, 2, Card::Keep, "", 0, "Transacao OK",
         kHostApproved | kEndExchange},
        // (It keeps its card copy: its terminal may undo it, and its reversal carries the card.)
        {kCancelClass, 1, kExchange, E::Approve, 4, Card::Keep, "", 0, "Transacao OK",
         kHostApproved | kEndExchange | kMarkOriginal},
        {kSaleRoads | kPreAuthClass, 1, kExchange, E::Refuse, 4, Card::Drop, "", 51, "51 Excede Limite",
         kHostRefused | kEndExchange},
        {kCancelClass, 1, kExchange, E::Refuse, 4, Card::Drop, "", 255, "51 Excede Limite",
         kHostRefused | kEndExchange},

        // No answer before the expiry ("expiry < now"): "Servico indisp.", the record timed out
        // (5, card copy kept) and its reversal sent.
        {kFinancial, 1, kExchange, E::Timeout, 5, Card::Keep, "0420", 83, "Servico indisp.", kEndExchange},
        {kPreAuthClass, 1, kExchange, E::Timeout, 5, Card::Keep, "", 83, "Servico indisp.", kEndExchange},

        // The terminal's confirmation of an approved transaction: confirmed (4) and a 0202; a
        // pending confirmation (134) confirms as 132, again too.
        {kSaleRoads | kPreAuthClass, 2, kApproved, E::Confirm128, 4, Card::Drop, "0202", kNoReply, "", kNoSide},
        {kSaleRoads | kPreAuthClass, 2, kApproved, E::Confirm130, 4, Card::Drop, "0202", kNoReply, "", kNoSide},
        {kSaleRoads | kPreAuthClass, 2, kApproved, E::Resend134, 132, Card::Drop, "0202", kNoReply, "", kNoSide},
        {kSaleRoads | kPreAuthClass, 132, kApproved, E::Resend134, 132, Card::Drop, "0202", kNoReply, "", kNoSide},
        // Not confirmed: cancelled (6) and reversed; a pre-authorisation takes no reversal and
        // the handling ends there (nothing changes). (Departure: the mark is written with the
        // card copy before the 0420 goes, and stays whether or not the link took it: owed.)
        {kSaleRoads, 2, kApproved, E::NotConfirm129, 6, Card::Keep, "0420", kNoReply, "", kNoSide},
        {kSaleRoads, 2, kApproved, E::NotConfirm131, 6, Card::Keep, "0420", kNoReply, "", kNoSide},
        {kSaleRoads, 2, kApproved, E::Reverse135, 134, Card::Keep, "0420", kNoReply, "", kNoSide},
        // The chip refused at the end: cancelled, and the host told by a 0202 of its own (no
        // reversal); the card copy goes once it went. One the link does not take is owed, the
        // copy kept.
        {kSaleClass, 2, kApproved, E::ChipNotConfirm129, 6, Card::Drop, "0202N", kNoReply, "", kNoSide},
        // A pending reversal asked again while its 0430 has not come may send it again; once the
        // 0430 came (card copy gone) nothing goes.
        {kSaleRoads, 134, kCardKept, E::Reverse135, 134, Card::Same, "0420?", kNoReply, "", kNoSide},

        // The undo of the terminal's latest transaction, answered "Desfaz. recebido" at once:
        // awaiting its answer, the exchange is marked; approved and not confirmed, cancelled (6)
        // and reversed (a pre-authorisation, which takes no reversal, only marked: settled, its
        // card copy dropped).
        {kAnyClass, 1, kExchange, E::Undo, kUnchanged, Card::Same, "", 255, "Desfaz. recebido", kAskUndo},
        {kSaleRoads, 2, kApproved, E::Undo, 6, Card::Keep, "0420", 255, "Desfaz. recebido", kNoSide},
        // A cancellation (54) takes no confirmation: written finished at its answer, its reply may not
        // have reached its terminal, whose undo reverses it as an approved sale's does (its original
        // given back as it was before the mark).
        {kCancelClass, 4, kApproved, E::Undo, 6, Card::Keep, "0420", 255, "Desfaz. recebido", kNoSide},
        {kPreAuthClass, 2, kApproved, E::Undo, 6, Card::Drop, "", 255, "Desfaz. recebido", kNoSide},
        {kAnyClass, kAnyState, 0, E::Undo, kUnchanged, Card::Same, "", 255, "Desfaz. recebido", kNoSide},
        {kAnyClass, kAnyState, 0, E::UndoWrongNid, kUnchanged, Card::Same, "", 255, "Desfaz. recebido", kNoSide},

        // The reversal's answer: settled, the card copy dropped.
        {kFinancial, 5, kCardKept | kSentUnanswered, E::ReversalAnswered, 5, Card::Drop, "", kNoReply, "", kNoSide},
        {kFinancial, 6, kCardKept | kSentUnanswered, E::ReversalAnswered, 6, Card::Drop, "", kNoReply, "", kNoSide},
        {kFinancial, 134, kCardKept | kSentUnanswered, E::ReversalAnswered, 134, Card::Drop, "", kNoReply, "",
         kNoSide},

        // The start-up recovery: a record still awaiting its answer in the day files the previous
        // run can have left it in (the newest day file holding this module's records and the day
        // before it) is cancelled ("00", 6) and reversed; older ones are left as they are. A
        // timed-out, cancelled or reversed record that keeps its card copy, in any day file, has
        // had no answer to its reversal and sends it again. A transaction that takes no reversal
        // is settled: its card copy goes.
        // (Departure: the recovery cancels in the day before the newest file too and reads every
        // day file for what is owed, and sends the reversals it finds; the one it replaces only
        // cancelled the newest file's state 1.)
        {kFinancial, 1, 0, E::Restart, 6, Card::Keep, "0420", kNoReply, "", kTakenApproved | kEndExchange},
        {kPreAuthClass, 1, 0, E::Restart, 6, Card::Drop, "", kNoReply, "",
         kTakenApproved | kEndExchange},
        {kFinancial, 5, kCardKept, E::Restart, 5, Card::Keep, "0420", kNoReply, "", kEndExchange},
        {kFinancial, 6, kCardKept, E::Restart, 6, Card::Keep, "0420", kNoReply, "", kEndExchange},
        {kFinancial, 134, kCardKept, E::Restart, 134, Card::Keep, "0420", kNoReply, "", kEndExchange},

        // A cancellation of a sale that does not stand approved at the host (refused by it, timed
        // out, not confirmed, reversed on request, undone; its 0420 answered or not) is refused
        // before anything is logged or sent, and the sale is left as it is.
        {kSaleClass, 4, kHostRefusedIt, E::Cancel54, kUnchanged, Card::Same, "", 255, "Cancelamento invalido", kNoSide},
        {kSaleClass, 5, 0, E::Cancel54, kUnchanged, Card::Same, "", 255, "Cancelamento invalido", kNoSide},
        {kSaleClass, 6, 0, E::Cancel54, kUnchanged, Card::Same, "", 255, "Cancelamento invalido", kNoSide},
        {kSaleClass, 134, 0, E::Cancel54, kUnchanged, Card::Same, "", 255, "Cancelamento invalido", kNoSide},
        {kSaleClass, 4, kHostRefusedIt, E::Cancel58, kUnchanged, Card::Same, "", 255, "Cancelamento invalido", kNoSide},
        {kSaleClass, 5, 0, E::Cancel58, kUnchanged, Card::Same, "", 255, "Cancelamento invalido", kNoSide},
        {kSaleClass, 6, 0, E::Cancel58, kUnchanged, Card::Same, "", 255, "Cancelamento invalido", kNoSide},
        {kSaleClass, 134, 0, E::Cancel58, kUnchanged, Card::Same, "", 255, "Cancelamento invalido", kNoSide},
    };
    return rows;
}

const Row* Model::Find(const Txn& t, Ev e)
{
    const uint8_t cls = ClassOf(t.kind);
    for (const Row& r : Table()) {
        if (r.event != e || !(r.classes & cls)) continue;
        if (r.from != kAnyState && r.from != t.state) continue;
        if ((r.when & kApproved) && t.answer != Answer::Approved) continue;
        if ((r.when & kExchange) && !t.exchange) continue;
        if ((r.when & kUndoAsked) && !t.undoAsked) continue;
        if ((r.when & kCardKept) && !t.card) continue;
        if ((r.when & kSentUnanswered) && !t.sent) continue;
        if ((r.when & kHostRefusedIt) && t.answer != Answer::Refused) continue;
        // Whether the undo acts on the record is the undo's table's to say: a row that would act
        // on what it leaves alone is passed over.
        if (e == Ev::Undo && r.to != kUnchanged && !ActedOnByUndo(UndoAct(t))) continue;
        return &r;
    }
    return nullptr;
}

// Applies the row of the event to transaction who of w: its frame goes to frames (link
// taking) or is owed; its reply goes to replies. false: no row.
bool Model::Apply(World& w, int who, Ev e, bool linkTakes, std::vector<std::string>* frames,
                  std::vector<std::string>* optional, std::vector<std::string>* replies)
{
    Txn& t = w.txns[size_t(who)];
    const Row* r = Find(t, e);
    if (!r) return false;
    if (r->to != kUnchanged) t.state = uint8_t(r->to);
    if (r->card == Card::Keep) t.card = true;
    if (r->card == Card::Drop) {
        t.card = false;
        t.sent = false;
        t.owes = false;
    }
    if (r->side & kHostApproved) t.answer = Answer::Approved;
    if (r->side & kHostRefused) t.answer = Answer::Refused;
    // An approved cancellation whose original no longer stands (its terminal gave it up while the
    // cancellation was with the host), or is no longer in the log to be marked: reversed at once,
    // written cancelled with its card copy before its 0420; the original left as its terminal
    // said; its terminal told it was not done.
    if ((r->side & kMarkOriginal) && (OriginalGone(w) || w.originalPlaceTaken)) {
        t.state = 6;
        t.card = true;
        t.exchange = false;
        t.undoAsked = false;
        t.owes = true;
        (linkTakes && (!w.reversalsFull || t.sent) ? frames : optional)->push_back("0420 " + Tag(who));
        return true;
    }
    if (r->side & kTakenApproved) t.answer = Answer::Approved;
    if (r->side & kEndExchange) {
        t.exchange = false;
        t.undoAsked = false;
    }
    if (r->side & kAskUndo) t.undoAsked = true;
    if ((r->side & kMarkOriginal) && w.original != 135 && !w.originalPlaceTaken) {
        w.originalBefore = w.original;
        w.original = 135;
        w.markedBy = who;
    }
    const std::string f = r->frame;
    // A cancellation that marked its original and is then reversed gives the original back:
    // as if it had never been approved.
    if (f == "0420" && w.markedBy == who) {
        w.original = GivenBack(w.originalBefore);
        w.markedBy = -1;
        GiveBackWord(w, linkTakes ? frames : optional);
    }
    if (f == "0420") {
        // A first 0420 needs a room for its entry: with none left it stays owed and goes later.
        const bool room = !w.reversalsFull || t.sent;
        t.owes = true;  // until the 0420 is seen
        (linkTakes && room ? frames : optional)->push_back("0420 " + Tag(who));
    } else if (f == "0420?") {
        optional->push_back("0420 " + Tag(who));
    } else if (f == "0202N") {
        // Not taken: owed, the card copy kept (a restart finds the record owing its reversal).
        if (!linkTakes) {
            t.owesN = true;
            t.card = true;
        }
        (linkTakes ? frames : optional)->push_back("0202N " + Tag(who));
    } else if (f == "0202") {
        // A confirmation the link refuses is not owed: the host's probe hears it from the record.
        // One kept for a later pass may go there.
        (linkTakes ? frames : optional)->push_back("0202 " + Tag(who));
    }
    if (r->reply != kNoReply && replies) replies->push_back(std::to_string(r->reply) + " " + r->text);
    return true;
}

// The cancellation that marked the original may still end reversed: one awaiting its own
// confirmation (a 58), or an approved 54, which its terminal may undo. The sale keeps its card
// copy under such a mark, and its terminal's word there waits for the cancellation's end.
bool Model::MarkMayEnd(const World& w)
{
    if (w.markedBy < 0 || size_t(w.markedBy) >= w.txns.size()) return false;
    const Txn& c = w.txns[size_t(w.markedBy)];
    return c.state == 2 || (ClassOf(c.kind) == kCancelClass && c.state == 4 && c.answer == Answer::Approved);
}

// A cancellation's original that ended by its terminal's word (not confirmed, reversed, undone):
// no cancellation of it may stand.
bool Model::OriginalGone(const World& w)
{
    return w.original == 5 || w.original == 6 || w.original == 134 || w.originalOwed != 0;
}

// The original's word owed to the log, written by the paced sender in the step (a pass, a start):
// each way the step may go, with it written too.
void Model::AddOriginalOwed(std::vector<Alt>* alts)
{
    const size_t n = alts->size();
    for (size_t a = 0; a < n; ++a) {
        if (!(*alts)[a].next.originalOwed) continue;
        Alt done = (*alts)[a];
        done.next.original = done.next.originalOwed;
        done.next.originalOwed = 0;
        alts->push_back(done);
    }
}

// The transactions' pending rows and owed sends: each may be done in this step.
void Model::AddPending(const World& base, std::vector<Alt>* alts)
{
    for (size_t i = 0; i < base.txns.size(); ++i) {
        if (!base.txns[i].exists || base.txns[i].kept.empty()) continue;
        const size_t n = alts->size();
        for (size_t a = 0; a < n; ++a) {
            // What was kept before the step (what the step itself kept waits for a later one).
            const std::vector<Event>& now = (*alts)[a].next.txns[i].kept;
            const size_t before = std::min(now.size(), base.txns[i].kept.size());
            const std::vector<Event> earlier(now.begin(), now.begin() + long(before));
            const std::vector<Event> rest(now.begin() + long(before), now.end());
            // In the order they came, or the recovery's first (a pass reads the log files the
            // start-up could not read before it retries what was kept); an owed mark (a word
            // whose record read, kept with its fault) before the words kept unread.
            std::vector<Event> inOrder;
            for (const Event& k : earlier)
                if (k.fault == Fault::LogWriteFails) inOrder.push_back(k);
            for (const Event& k : earlier)
                if (k.fault != Fault::LogWriteFails) inOrder.push_back(k);
            std::vector<Event> recoveryFirst;
            for (const Event& k : inOrder)
                if (k.ev == Ev::Restart) recoveryFirst.push_back(k);
            for (const Event& k : inOrder)
                if (k.ev != Ev::Restart) recoveryFirst.push_back(k);
            std::vector<std::vector<Event>> orders = {inOrder};
            if (recoveryFirst != inOrder) orders.push_back(recoveryFirst);
            for (const std::vector<Event>& order : orders) {
                Alt done = (*alts)[a];
                done.next.txns[i].kept = rest;
                for (const Event& k : order) {
                    // A time-out or an answer kept for its record: its exchange already left the
                    // table.
                    const bool left = k.ev == Ev::Timeout || k.ev == Ev::Approve || k.ev == Ev::Refuse;
                    if (left) done.next.txns[i].exchange = true;
                    Apply(done.next, int(i), k.ev, false, &done.optional, &done.optional, nullptr);
                    if (left) done.next.txns[i].exchange = false;
                }
                alts->push_back(done);
            }
        }
    }
}

// An original given back awaiting its confirmation, whose terminal gave it up under the mark:
// its word is done now (written, then its 0420).
void Model::GiveBackWord(World& w, std::vector<std::string>* frames)
{
    if (w.originalWord && w.original == 2) {
        w.original = w.originalWord;
        w.originalOwes = true;
        frames->push_back("0420 original");
    }
    w.originalWord = 0;
}

// A give-back kept before the step may be done in it: the original as it was before its mark.
void Model::AddGiveBack(const World& base, std::vector<Alt>* alts)
{
    if (!base.giveBackKept) return;
    const size_t n = alts->size();
    for (size_t a = 0; a < n; ++a) {
        if (!(*alts)[a].next.giveBackKept) continue;
        Alt done = (*alts)[a];
        done.next.original = GivenBack(base.originalBefore);
        done.next.giveBackKept = false;
        done.next.markedBy = -1;
        GiveBackWord(done.next, &done.optional);
        alts->push_back(done);
    }
}

void Model::AddOwed(std::vector<Alt>* alts)
{
    for (Alt& a : *alts)
        for (size_t i = 0; i < a.next.txns.size(); ++i) {
            const Txn& t = a.next.txns[i];
            if (t.exists && (t.owes || (t.sent && t.card))) a.optional.push_back("0420 " + Tag(int(i)));
            if (t.exists && t.owesN) a.optional.push_back("0202N " + Tag(int(i)));
        }
    for (Alt& a : *alts)
        if (a.next.originalOwes) a.optional.push_back("0420 original");
}

// The row of the undo's table (undo_reach_table.h) for the transaction's record as the walk
// leaves it: its code (and a pre-authorisation's kind), state, response, card copy and whether
// its terminal's word on it is owed. Null when the table has none.
const undoreach::Row* Model::UndoRow(const Txn& t)
{
    uint8_t code = 48;
    char preAuthKind = 0;
    switch (t.kind) {
    case Kind::CreditSale: code = 48; break;
    case Kind::DebitSale: code = 32; break;
    case Kind::PreAuthorisation:
        code = 18;
        preAuthKind = '0';
        break;
    case Kind::Cancellation:
    case Kind::CancelOfAwaiting: code = 54; break;
    case Kind::CancelByReference: code = 58; break;
    }
    const bool refused = t.answer == Answer::Refused;
    const bool owed = GivenUp(t);
    for (const undoreach::Row& r : undoreach::kRows) {
        if (r.code != code || r.preAuthKind != preAuthKind || r.state != t.state || r.cardCopy != t.card ||
            r.marked || r.wordOwed != owed)
            continue;
        const bool rowRefused = r.response[0] != '0' || r.response[1] != '0';
        if (rowRefused == refused) return &r;
    }
    return nullptr;
}

// What its terminal's undo does with the transaction, as the undo's table says (nothing where
// the table has no row).
undoreach::Act Model::UndoAct(const Txn& t)
{
    const undoreach::Row* r = t.exists ? UndoRow(t) : nullptr;
    return r ? r->act : undoreach::Act::Nothing;
}

// An act of the undo's table that changes the record.
bool Model::ActedOnByUndo(undoreach::Act a)
{
    return a == undoreach::Act::Reverse || a == undoreach::Act::ReverseGiveBack || a == undoreach::Act::Cancel ||
           a == undoreach::Act::KeepWord;
}

// Whether the terminal's undo finds the transaction's record: today's or yesterday's, one of
// the days the last start-up reached, or any day the undo's table keeps within its reach (what
// the undo would act on: its day stays whatever the midnights the running module passed and the
// starts since, until its terminal's word comes or the record is settled).
bool Model::UndoReaches(const World& w, const Txn& t)
{
    const int day = w.DayOf(t.at);
    if (w.DayOf(w.now) - day <= 1) return true;
    const undoreach::Row* r = t.exists ? UndoRow(t) : nullptr;
    if (r && r->reach) return true;
    return w.reachDay != World::kNoReach && day <= w.reachDay && day >= w.reachDay - 1;
}

// The terminal gave the transaction up by a word acted on whose mark the log did not take (its
// reversal owed with it): that word stands, and a later one of the terminal changes nothing.
bool Model::GivenUp(const Txn& t)
{
    for (const Event& k : t.kept)
        if (k.fault == Fault::LogWriteFails) return true;
    return false;
}

// An undo sent after the terminal's parked sale was undone names that sale (its key byte),
// not the transaction before it.
bool Model::UndoesUndoneParked(const Event& e) const
{
    return e.ev != Ev::UndoWrongNid && w_.undoneParkedTerminal == w_.txns[size_t(e.who)].terminal &&
           size_t(e.who) < w_.undoneParkedAfter;
}

int Model::Latest(int terminal) const
{
    for (int i = int(w_.txns.size()) - 1; i >= 0; --i)
        if (w_.txns[size_t(i)].exists && w_.txns[size_t(i)].terminal == terminal) return i;
    return -1;
}

Expect Model::Step(const Event& e)
{
    Expect x;
    const bool linkTakes = e.fault != Fault::LinkRefuses;
    const bool logFails = e.fault == Fault::LogReadFails || e.fault == Fault::LogSearchFails ||
                          e.fault == Fault::LogWriteFails || e.fault == Fault::LockedReadFails ||
                          e.fault == Fault::JournalTorn;
    Alt a;
    a.next = w_;
    World& n = a.next;
    if (e.who >= int(w_.txns.size()) && e.ev != Ev::OtherTerminal) {
        x.valid = false;
        return x;
    }
    // While a request waits behind the sign-on only its undo and the sign-on's answer are walked.
    if (w_.parkedTerminal >= 0 && e.ev != Ev::UndoParked && e.ev != Ev::SignOnAnswered) {
        x.valid = false;
        return x;
    }
    switch (e.ev) {
    case Ev::Approve:
    case Ev::Refuse:
    case Ev::OtherMti: {
        const Txn& t = w_.txns[size_t(e.who)];
        if (!t.exchange) {
            x.valid = false;  // an answer to no exchange: nothing to walk
            return x;
        }
        if (e.ev == Ev::OtherMti) break;  // audited and left: the exchange waits for its own
        if (logFails) {
            // The record cannot be read or written: the answer may be lost (the exchange
            // waits for its time-out, or is gone and the recovery settles it); the terminal
            // gets no approval that is not written.
            Alt lost = a;
            lost.replyFree = true;
            Apply(a.next, e.who, e.ev, linkTakes, &a.optional, &a.optional, &a.replies);
            Alt gone = lost;
            gone.next.txns[size_t(e.who)].exchange = false;
            if (e.ev == Ev::Approve) gone.next.txns[size_t(e.who)].answer = Answer::Approved;
            // Or taken, its record's state kept to be written at a later pass (with the
            // reversal it owes, which may go before).
            Alt kept = gone;
            kept.next.txns[size_t(e.who)].answer = Answer::None;
            kept.next.txns[size_t(e.who)].kept.push_back({e.ev, e.who, Fault::None, nullptr});
            if (const Row* r = Find(w_.txns[size_t(e.who)], e.ev); r && std::string(r->frame) == "0420")
                kept.next.txns[size_t(e.who)].owes = true;
            x.alts.push_back(lost);
            x.alts.push_back(kept);
            x.alts.push_back(gone);
            if (e.ev == Ev::Approve && (ClassOf(w_.txns[size_t(e.who)].kind) & kMarks)) {
                // An approved cancellation whose original cannot be marked: its terminal told it
                // failed, it is reversed as not completed (written cancelled with its card copy
                // before its 0420, or its mark owed with the 0420 for the sender to write
                // first), its original left as it was.
                Alt undone = gone;
                Txn& u = undone.next.txns[size_t(e.who)];
                u.state = 6;
                u.card = true;
                u.owes = true;
                undone.optional.push_back("0420 " + Tag(e.who));
                Alt owed = undone;
                owed.next.txns[size_t(e.who)].state = 1;
                owed.next.txns[size_t(e.who)].kept.push_back({Ev::Restart, e.who, Fault::None, kGiveBackWaits});
                // These first: a record still reading sent is this one (its mark owed), not an
                // approval kept or lost, which the original's failed mark does not leave.
                x.alts.insert(x.alts.begin(), {undone, owed});
            }
            break;
        }
        // An approval of a cancellation whose original its terminal gave up meanwhile (or that is no
        // longer in the log to be marked): the terminal is told it was not done.
        if (e.ev == Ev::Approve && (ClassOf(w_.txns[size_t(e.who)].kind) & kMarks) &&
            (OriginalGone(w_) || w_.originalPlaceTaken))
            a.replyFree = true;
        Apply(n, e.who, e.ev, linkTakes, &a.frames, &a.optional, &a.replies);
        break;
    }
    case Ev::Timeout:
    case Ev::AtExpiry:
    case Ev::Pass: {
        x.pass = true;
        // A give-back waiting for its cancellation's owed state: the pass's sender writes that
        // state after the give-back was looked at.
        n.giveBackLate = false;
        for (const Txn& t : w_.txns)
            for (const Event& k : t.kept) n.giveBackLate = n.giveBackLate || k.point == kGiveBackWaits;
        if (e.ev == Ev::AtExpiry) {
            int at = -1;
            for (const Txn& t : w_.txns)
                if (t.exists && t.exchange && (at < 0 || t.expiry < at)) at = t.expiry;
            if (at < w_.now) {
                x.valid = false;
                return x;
            }
            n.now = at;
        } else {
            n.now += e.ev == Ev::Timeout ? kTimeoutSeconds : kPassSeconds;
        }
        // A 0420 whose answer has not come within its interval goes again (the link and the
        // log serving).
        for (size_t i = 0; i < n.txns.size(); ++i) {
            const Txn& t = n.txns[i];
            if (t.exists && t.sent && t.card && !t.owes && n.now - t.sentAt > kAnswerTimeout) {
                (linkTakes && !logFails ? a.frames : a.optional).push_back("0420 " + Tag(int(i)));
                // Not taken, or its record not read: owed, and sent at the sender's pace (each
                // owed reversal is tried at most once per answer time-out, whatever stopped it).
                if (!linkTakes || logFails) n.txns[i].owes = true;
            }
        }
        for (size_t i = 0; i < n.txns.size(); ++i) {
            Txn& t = n.txns[i];
            if (!t.exists || !t.exchange || !(t.expiry < n.now)) continue;
            if (logFails) {
                // The record cannot be read or written: the terminal is answered all the same,
                // and the time-out's row is done once the log serves.
                a.replies.push_back("83 Servico indisp.");
                t.exchange = false;
                t.undoAsked = false;
                t.kept.push_back({Ev::Timeout, int(i), Fault::None, nullptr});
                if (ClassOf(t.kind) & kFinancial) t.owes = true;
            } else {
                Apply(n, int(i), Ev::Timeout, linkTakes, &a.frames, &a.optional, &a.replies);
            }
        }
        break;
    }
    case Ev::ReversalAnswered:
        for (size_t i = 0; i < n.txns.size(); ++i) {
            Txn& t = n.txns[i];
            if (!t.exists || !t.sent) continue;
            if (logFails) t.kept.push_back({Ev::ReversalAnswered, int(i), Fault::None, nullptr});
            else Apply(n, int(i), Ev::ReversalAnswered, true, &a.frames, &a.optional, nullptr);
            t.sent = false;  // answered: the host got it
        }
        break;
    case Ev::Confirm128:
    case Ev::Confirm130:
    case Ev::NotConfirm129:
    case Ev::NotConfirm131:
    case Ev::ChipNotConfirm129:
    case Ev::Resend134:
    case Ev::Reverse135: {
        Txn& t = n.txns[size_t(e.who)];
        // The chip's refusal at the end is walked for a swiped or chip credit sale.
        if (!t.exists || t.exchange || (e.ev == Ev::ChipNotConfirm129 && t.kind != Kind::CreditSale)) {
            x.valid = false;
            return x;
        }
        t.spoke = true;
        // None of these takes a reply. A record that cannot be read or written keeps the
        // message to be done at a later pass, once the log serves.
        if (logFails) {
            // A reversal whose mark could not be written is owed with it: the journal keeps
            // both, and the 0420 may go before the mark is written. The word was acted on when
            // it came (its record read): its mark goes before any earlier word kept for a log
            // that could not be read, which then finds the sale reversed. (Done after it, a
            // kept 134 would confirm a sale whose 0420 may already be at the host.) Kept with
            // its fault to say so.
            const Row* r = Find(t, e.ev);
            const bool owed = e.fault == Fault::LogWriteFails && r && std::string(r->frame) == "0420";
            t.kept.push_back({e.ev, e.who, owed ? Fault::LogWriteFails : Fault::None, nullptr});
            if (owed) t.owes = true;
            // A cancellation reversed so gives its original back once its reversal is owed,
            // before its own state is written.
            if (owed && w_.markedBy == e.who) n.giveBackKept = true;
        } else if (!GivenUp(t)) {
            // An undo of it kept for a log that could not be read is its terminal's earlier
            // word: it may stand, and this one change nothing.
            const bool undoKept = std::any_of(t.kept.begin(), t.kept.end(), [](const Event& k) { return k.ev == Ev::Undo; });
            if (undoKept) {
                Alt stands = a;
                x.alts.push_back(stands);
            }
            Apply(n, e.who, e.ev, linkTakes, &a.frames, &a.optional, nullptr);
        }
        break;
    }
    case Ev::Undo:
    case Ev::UndoWrongNid: {
        const int latest = Latest(w_.txns[size_t(e.who)].terminal);
        // The undo looks for the terminal's latest transaction in today's and yesterday's log,
        // and in the days the last start-up reached.
        // One sent after its parked sale was undone names that sale: as one of another key.
        if (e.ev == Ev::Undo && latest == e.who && UndoesUndoneParked(e))
            return Step({Ev::UndoWrongNid, e.who, e.fault, e.point});
        if (latest != e.who || !UndoReaches(w_, w_.txns[size_t(e.who)])) {
            x.valid = false;
            return x;
        }
        // Its terminal's last request was refused without a record: nothing is undone.
        if (w_.RefusedLast(w_.txns[size_t(e.who)].terminal)) {
            a.replies.push_back("255 Desfaz. recebido");
            break;
        }
        Txn& t = n.txns[size_t(e.who)];
        if (e.ev == Ev::Undo) t.spoke = true;
        // The undo reads its terminal's last request by its day and NSU: a log whose searches
        // fail does not stop it.
        if (logFails && e.fault != Fault::LogSearchFails && e.ev == Ev::Undo) {
            a.replies.push_back("255 Desfaz. recebido");
            // Awaiting its answer, the undo only marks the exchange (no record written).
            // The record read again under the mutex failing, the undo is kept whatever it finds.
            if (t.exchange && t.state == 1 && e.fault != Fault::LogSearchFails &&
                e.fault != Fault::LockedReadFails) {
                Apply(n, e.who, e.ev, linkTakes, &a.frames, &a.optional, nullptr);
            } else {
                // A reversal whose mark could not be written is owed with it, as a 135's (of an
                // approved sale, or of an approved cancellation its terminal undid).
                const Row* r = Find(t, e.ev);
                const bool decides = t.state == 2 || (ClassOf(t.kind) == kCancelClass && t.state == 4);
                const bool owed = e.fault == Fault::LogWriteFails && decides && r &&
                                  std::string(r->frame) == "0420";
                t.kept.push_back({e.ev, e.who, owed ? Fault::LogWriteFails : Fault::None, nullptr});
                if (owed) t.owes = true;
                if (owed && w_.markedBy == e.who) n.giveBackKept = true;
            }
        } else if (e.ev == Ev::Undo && GivenUp(t)) {
            a.replies.push_back("255 Desfaz. recebido");
        } else {
            Apply(n, e.who, e.ev, linkTakes, &a.frames, &a.optional, &a.replies);
        }
        break;
    }
    case Ev::NewRequest:
    case Ev::OtherTerminal:
    case Ev::OtherTerminalSale:
    case Ev::SaleAcrossMidnight: {
        if (w_.txns.size() >= 3) {
            x.valid = false;
            return x;
        }
        // Built before the midnight the clock passed seconds ago, in the walk.
        const int timeOfDay = (w_.startOfDay + w_.now) % kDaySeconds;
        if (e.ev == Ev::SaleAcrossMidnight && (timeOfDay > kLaterSeconds || w_.now - timeOfDay - 1 < 0)) {
            x.valid = false;
            return x;
        }
        int terminal = 0;
        if (e.ev == Ev::NewRequest) {
            terminal = w_.txns[size_t(e.who)].terminal;
            if (Latest(terminal) != e.who) {
                x.valid = false;
                return x;
            }
            // A terminal whose exchange is in flight is refused before anything is sent.
            if (w_.txns[size_t(e.who)].exchange) {
                a.replies.push_back("255 Transacao em andamento");
                n.refusedLast |= 1u << terminal;
                break;
            }
        } else {
            // A cancellation by reference names a sale of its own terminal.
            if (w_.kind == Kind::CancelByReference && e.ev == Ev::OtherTerminal) {
                x.valid = false;
                return x;
            }
            for (const Txn& t : w_.txns) terminal = std::max(terminal, t.terminal + 1);
        }
        // A sale already cancelled, or one whose other cancellation still waits for the host,
        // is not cancelled again: refused before anything is logged or sent.
        const bool cancels = Cancels(w_.kind) && e.ev != Ev::OtherTerminalSale && e.ev != Ev::SaleAcrossMidnight;
        // The original is looked for in today's log and yesterday's: a cancellation of it days
        // later is not walked.
        if (cancels && w_.DayOf(w_.now) - w_.DayOf(0) > 1) {
            x.valid = false;
            return x;
        }
        bool another = false;
        for (const Txn& o : w_.txns) another = another || (o.exists && o.exchange);
        // Nor while one approved, whose original could not be marked, still reads sent: its
        // reversal owed with its state still to write, its give-back waits with it for a pass.
        for (const Txn& o : w_.txns)
            for (const Event& k : o.kept)
                another = another || (cancels && o.state == 1 && k.point == kGiveBackWaits);
        // One whose answer never came still reading sent, its end (the recovery's, its time-out's,
        // its undo's) kept for a later pass, may hold it off as well (refused before anything
        // goes), or not.
        bool endKept = cancels && w_.giveBackLate;
        for (const Txn& o : w_.txns)
            endKept = endKept || (cancels && o.exists && o.state == 1 && !o.exchange && !o.kept.empty());
        // Nor one the host refused, one reversed or whose reversal is owed, nor (by reference) one
        // settled, whose card the log no longer holds.
        const bool ended = OriginalGone(w_) || (w_.kind == Kind::CancelByReference && w_.original != 2);
        if (cancels && (w_.original == 135 || another || ended)) {
            // One of a sale that ended at the host (reversed, or its reversal owed), nothing else of
            // it in flight or kept: "Cancelamento invalido" (a log that fails the search tells its
            // own refusal).
            bool kept = w_.giveBackKept;
            for (const Txn& o : w_.txns) kept = kept || (o.exists && !o.kept.empty());
            const bool gone = w_.original == 5 || w_.original == 6 || w_.original == 134;
            if (gone && !another && !kept && (e.fault == Fault::None || e.fault == Fault::LinkRefuses))
                a.replies.push_back("255 Cancelamento invalido");
            else
                a.replyFree = true;
            n.refusedLast |= 1u << terminal;
            break;
        }
        // No room for its exchange: refused before anything is logged or sent.
        if (w_.full && w_.Exchanges() >= w_.fullWith) {
            a.replies.push_back("83 Servico indisp.");
            n.refusedLast |= 1u << terminal;
            break;
        }
        n.refusedLast &= ~(1u << terminal);
        Txn t;
        t.at = n.now;
        t.exists = true;
        t.kind = cancels ? w_.kind : Kind::CreditSale;
        t.terminal = terminal;
        t.expiry = n.now + kAnswerTimeout;
        if (e.ev == Ev::SaleAcrossMidnight) {
            // Of the day it was built on; its exchange awaited from then.
            t.at = w_.now - timeOfDay - 1;
            t.expiry = t.at + kAnswerTimeout;
        }
        n.txns.push_back(t);
        const std::string tag = Tag(int(n.txns.size()) - 1);
        a.frames.push_back((ClassOf(t.kind) == kCancelClass ? "0400 " : "0200 ") + tag);
        if (e.fault == Fault::LogWriteFails || endKept) {
            // Its record cannot be written: refused before its request goes.
            Alt refused;
            refused.next = w_;
            refused.next.refusedLast |= 1u << terminal;
            refused.replyFree = true;
            x.alts.push_back(refused);
        }
        break;
    }
    case Ev::NextDay:
    case Ev::TwoDaysLater:
    case Ev::FiveDaysLater: {
        // The module left running does what it kept at its next pass, within a second: days go
        // by with nothing kept. (A new cancellation of the walk's original is not walked once its
        // day is past the day before: the module looks for it no further back.)
        bool kept = false;
        for (const Txn& t : w_.txns) kept = kept || !t.kept.empty();
        if (kept) {
            x.valid = false;
            return x;
        }
        const int days = e.ev == Ev::NextDay ? 1 : e.ev == Ev::TwoDaysLater ? 2 : 5;
        n.now += days * kDaySeconds;
        n.day += days;
        break;
    }
    case Ev::Later:
        n.now += kLaterSeconds;
        break;
    case Ev::ReversalLost: {
        bool any = false;
        for (const Txn& t : w_.txns) any = any || (t.exists && t.sent && t.card);
        if (!any) {
            x.valid = false;
            return x;
        }
        break;  // nothing changes: the 0420 is still unanswered
    }
    case Ev::FillTable:
        if (w_.full) {
            x.valid = false;
            return x;
        }
        n.full = true;
        n.fullWith = w_.Exchanges();
        break;
    case Ev::FillReversals:
        // Only while none of the walk's own 0420s waits for its answer (each has its entry).
        for (const Txn& t : w_.txns) x.valid = x.valid && !(t.exists && t.sent);
        if (w_.reversalsFull || !x.valid) {
            x.valid = false;
            return x;
        }
        n.reversalsFull = true;
        break;
    case Ev::FreeReversals:
        if (!w_.reversalsFull) {
            x.valid = false;
            return x;
        }
        n.reversalsFull = false;
        break;
    case Ev::Restart:
        Restart(n, e.fault, &a);
        break;
    case Ev::KeyByteRound: {
        // The terminal's latest transaction, nothing of it in flight or kept: refused before
        // anything is logged or sent, the terminal's last request all the same.
        const int terminal = w_.txns[size_t(e.who)].terminal;
        bool kept = w_.giveBackKept;
        for (const Txn& o : w_.txns) kept = kept || (o.exists && !o.kept.empty());
        if (Latest(terminal) != e.who || w_.txns[size_t(e.who)].exchange || kept || w_.full ||
            e.fault != Fault::None || terminal >= 32) {
            x.valid = false;
            return x;
        }
        a.anyReply = true;
        n.refusedLast |= 1u << terminal;
        break;
    }
    case Ev::OriginalPlaceTaken:
        // Walked while the walk's first cancellation awaits its answer: what the place holds is
        // followed as the original was (read there), and no approval marks it: an approval finds
        // no original to mark, and the cancellation does not stand (reversed at once).
        if (w_.kind != Kind::Cancellation || w_.originalPlaceTaken || !w_.txns[0].exchange) {
            x.valid = false;
            return x;
        }
        n.originalPlaceTaken = true;
        break;
    case Ev::OriginalConfirm128:
        // The sale a cancellation by reference names, confirmed by its terminal: a 0202 while
        // no standing cancellation marks it. Marked while it awaited this confirmation, by a
        // cancellation that still awaits its own, or one reversed whose give-back is kept (a
        // start could not read the log): the sale's 0202 goes all the same and the sale, still
        // marked, counts as confirmed (a give-back puts it back to 4). Marked by a confirmed
        // cancellation, nothing.
        if (!OriginalAwaits(w_.kind) || w_.originalSpoke) {
            x.valid = false;
            return x;
        }
        n.originalSpoke = true;
        if (w_.original == 2) {
            n.original = 4;
            a.frames.push_back("0202 original");
        } else if (w_.original == 135 && w_.originalBefore == 2 &&
                   ((w_.markedBy >= 0 && MarkMayEnd(w_)) || w_.giveBackKept)) {
            n.originalBefore = 4;
            a.frames.push_back("0202 original");
        }
        break;
    case Ev::OriginalNotConfirm129:
    case Ev::OriginalReverse135:
    case Ev::OriginalUndo:
    case Ev::OriginalResend134: {
        // The sale's other words, each its terminal's last, nothing kept for a later pass. Awaiting
        // its confirmation (a cancellation of it with the host or not): done as a sale's. Marked by a cancellation that
        // awaits its own confirmation: a 134 confirms it as its 128 does; a 129, a 135 or an
        // undo is kept on the sale and done if that cancellation ends reversed (the sale reversed
        // once, with its card); once it is confirmed, the sale stays cancelled.
        bool waits = w_.giveBackKept;
        for (const Txn& t : w_.txns) waits = waits || (t.exists && !t.kept.empty());
        // A sale's undo once its own terminal sent a 58 of it: the 58 is that terminal's last
        // request, the one its undo names (the walk's own undo).
        const bool notLast = e.ev == Ev::OriginalUndo && w_.kind == Kind::CancelByReference;
        if (!OriginalAwaits(w_.kind) || w_.originalSpoke || waits || notLast) {
            x.valid = false;
            return x;
        }
        n.originalSpoke = true;
        n.originalSaid = e.ev;
        const bool confirms = e.ev == Ev::OriginalResend134;
        const uint8_t word = e.ev == Ev::OriginalReverse135 ? 134 : 6;
        if (e.ev == Ev::OriginalUndo) a.replies.push_back("255 Desfaz. recebido");
        if (w_.original == 2) {
            if (confirms) {
                n.original = 132;
                (linkTakes ? a.frames : a.optional).push_back("0202 original");
            } else if (e.fault == Fault::LogWriteFails) {
                // Its mark the log does not take: the word stands, owed with its reversal (both
                // kept where a start finds them); the sender writes the mark, then sends.
                n.originalOwed = word;
                n.originalGaveUp = true;
                n.originalOwes = true;
            } else {
                n.original = word;
                n.originalGaveUp = true;
                n.originalOwes = true;
                (linkTakes ? a.frames : a.optional).push_back("0420 original");
            }
        } else if (w_.original == 135 && w_.originalBefore == 2 && w_.markedBy >= 0 &&
                   MarkMayEnd(w_)) {
            if (confirms) {
                n.originalBefore = 4;
                (linkTakes ? a.frames : a.optional).push_back("0202 original");
            } else {
                n.originalWord = word;
                n.originalGaveUp = true;
            }
        }
        break;
    }
    case Ev::OriginalRepeat: {
        // The sale's last word again: its first stands. Only a pending confirmation of a sale
        // whose confirmation was sent again (132) sends its 0202 again; a pending reversal whose
        // 0430 has not come may send its 0420 again; nothing else goes or changes.
        const bool said = w_.originalSpoke && (w_.originalSaid == Ev::OriginalNotConfirm129 ||
                                               w_.originalSaid == Ev::OriginalReverse135 ||
                                               w_.originalSaid == Ev::OriginalUndo ||
                                               w_.originalSaid == Ev::OriginalResend134);
        bool waits = w_.giveBackKept;
        for (const Txn& t : w_.txns) waits = waits || (t.exists && (t.exchange || !t.kept.empty()));
        if (!OriginalAwaits(w_.kind) || !said || waits) {
            x.valid = false;
            return x;
        }
        if (w_.originalSaid == Ev::OriginalUndo) a.replies.push_back("255 Desfaz. recebido");
        if (w_.originalSaid == Ev::OriginalResend134 && w_.original == 132)
            (linkTakes ? a.frames : a.optional).push_back("0202 original");
        if (w_.originalSaid == Ev::OriginalReverse135 && w_.original == 134 && w_.originalOwes)
            a.optional.push_back("0420 original");
        break;
    }
    case Ev::Cancel54:
    case Ev::Cancel58: {
        // Walked for a credit sale that ended (a row of the table), nothing of the walk in flight
        // or kept for a later pass; what else a cancellation meets is the cancellation walks'.
        const Txn& t = w_.txns[size_t(e.who)];
        bool busy = w_.giveBackKept || w_.full;
        for (const Txn& o : w_.txns) busy = busy || (o.exists && (o.exchange || !o.kept.empty()));
        if (!t.exists || t.kind != Kind::CreditSale || busy || e.fault != Fault::None || !Find(t, e.ev)) {
            x.valid = false;
            return x;
        }
        Apply(n, e.who, e.ev, linkTakes, &a.frames, &a.optional, &a.replies);
        // Refused before it went: its terminal's last request, with no record.
        if (a.frames.empty() && a.optional.empty()) n.refusedLast |= 1u << t.terminal;
        break;
    }
    case Ev::Opening:
    case Ev::TableLoad: {
        // A record the module logs under the terminal for its own exchange with the host,
        // answered at once: the walk's transactions are untouched; the terminal's replies are
        // the opening's or the load's own.
        const int terminal = w_.txns[size_t(e.who)].terminal;
        if (Latest(terminal) != e.who || w_.txns[size_t(e.who)].exchange || w_.full) {
            x.valid = false;
            return x;
        }
        a.anyReply = true;
        break;
    }
    case Ev::ParkedRequest: {
        // A new credit sale of the terminal while the company's sign-on is unanswered: parked,
        // nothing logged or sent, no reply yet.
        const int terminal = w_.txns[size_t(e.who)].terminal;
        if (w_.txns.size() >= 3 || Latest(terminal) != e.who || w_.txns[size_t(e.who)].exchange || w_.full ||
            Cancels(w_.kind)) {
            x.valid = false;
            return x;
        }
        n.parkedTerminal = terminal;
        n.parkedUndone = false;
        break;
    }
    case Ev::UndoParked:
        // Undone before it went: it never goes. The terminal is answered as for any undo, and
        // told its sale undone as when an undone sale's approval comes.
        if (w_.parkedTerminal < 0 || w_.parkedUndone || w_.txns[size_t(e.who)].terminal != w_.parkedTerminal) {
            x.valid = false;
            return x;
        }
        n.parkedUndone = true;
        a.replies.push_back("255 Desfaz. recebido");
        a.replies.push_back("255 Trn. desfeita");
        break;
    case Ev::SignOnAnswered: {
        if (w_.parkedTerminal < 0) {
            x.valid = false;
            return x;
        }
        n.parkedTerminal = -1;
        n.parkedUndone = false;
        if (w_.parkedUndone) {
            // Nothing parked goes.
            n.undoneParkedTerminal = w_.parkedTerminal;
            n.undoneParkedAfter = w_.txns.size();
            break;
        }
        Txn t;
        t.at = n.now;
        t.exists = true;
        t.kind = Kind::CreditSale;
        t.terminal = w_.parkedTerminal;
        t.expiry = n.now + kAnswerTimeout;
        n.txns.push_back(t);
        a.frames.push_back("0200 " + Tag(int(n.txns.size()) - 1));
        break;
    }
    case Ev::UndoStopped:
    case Ev::UndoKilled:
    case Ev::UndoKilledAtReply: {
        // The terminal was answered "Desfaz. recebido" (its reply went with the dead process's
        // output): the undo is done all the same, by the restart's passes at the latest, on
        // the record as the restart leaves it.
        if (Latest(w_.txns[size_t(e.who)].terminal) != e.who || !UndoReaches(w_, w_.txns[size_t(e.who)]) ||
            UndoesUndoneParked(e)) {
            x.valid = false;
            return x;
        }
        n.txns[size_t(e.who)].spoke = true;
        Restart(n, Fault::None, &a);
        n.txns[size_t(e.who)].kept.push_back({Ev::Undo, e.who, Fault::None, nullptr});
        a.died = true;
        break;
    }
    case Ev::UndoRacing: {
        // The undo, then the terminal's next request logged before the undo looks for the
        // transaction it was sent for: the undo acts on the request it came for, the next
        // request is handled as the undo found things.
        const Txn& t = w_.txns[size_t(e.who)];
        if (t.exchange || w_.kind == Kind::Cancellation || w_.kind == Kind::CancelOfAwaiting) {
            x.valid = false;
            return x;
        }
        Model undo(w_);
        const Expect u = undo.Step({Ev::Undo, e.who, e.fault, nullptr});
        if (!u.valid || u.alts.size() != 1) {
            x.valid = false;
            return x;
        }
        // The request is handled before the undo acts: it meets the transaction as the undo
        // found it (a cancellation of the same sale finds the sale still marked by the one
        // undone, and is refused before anything is logged or sent). Refused so, it is the
        // terminal's last request all the same; the undo acts on the one it came for.
        Model before(w_);
        const Expect early = before.Step({Ev::NewRequest, e.who, Fault::None, nullptr});
        if (!early.valid || early.alts.empty()) {
            x.valid = false;
            return x;
        }
        bool refused = true;
        for (const Alt& b : early.alts) refused = refused && b.next.txns.size() == w_.txns.size();
        if (refused) {
            const int terminal = t.terminal;
            for (const Alt& b : early.alts) {
                Alt c = u.alts[0];
                c.replies.insert(c.replies.end(), b.replies.begin(), b.replies.end());
                c.replyFree = c.replyFree || b.replyFree;
                c.anyReply = c.anyReply || b.anyReply;
                if (b.next.RefusedLast(terminal)) c.next.refusedLast |= 1u << terminal;
                x.alts.push_back(c);
            }
            AddOwed(&x.alts);
            return x;
        }
        // Let through as the undo found things, it goes after the undo's act all the same.
        Model next(u.alts[0].next);
        const Expect r = next.Step({Ev::NewRequest, e.who, Fault::None, nullptr});
        if (!r.valid || r.alts.empty()) {
            x.valid = false;
            return x;
        }
        for (Alt b : r.alts) {
            b.frames.insert(b.frames.end(), u.alts[0].frames.begin(), u.alts[0].frames.end());
            b.optional.insert(b.optional.end(), u.alts[0].optional.begin(), u.alts[0].optional.end());
            b.replies.insert(b.replies.begin(), u.alts[0].replies.begin(), u.alts[0].replies.end());
            x.alts.push_back(b);
        }
        AddOwed(&x.alts);
        return x;
    }
    }
    x.alts.insert(x.alts.begin(), a);
    if (e.fault == Fault::Kill || e.fault == Fault::LogWriteFails || e.fault == Fault::TornRecord ||
        e.fault == Fault::JournalTorn) {
        // The dead process's frames and replies are not seen; the event's row may or may
        // not have been done; the restart follows. A record that cannot be written ends the
        // module where the write must hold (the host's answers, the time-out, the
        // confirmations): as a kill there.
        std::vector<Alt> out;
        if (e.fault == Fault::LogWriteFails) out = x.alts;
        // A terminal's word (a 128, 129, 135 or 134 takes no reply: its terminal never says it
        // again; an undo was answered before it is looked for) is kept before any of its effects:
        // a kill at any point the step passes leaves it to the restart to finish.
        const bool word = e.fault == Fault::Kill &&
                          (e.ev == Ev::Confirm128 || e.ev == Ev::Confirm130 || e.ev == Ev::NotConfirm129 ||
                           e.ev == Ev::NotConfirm131 || e.ev == Ev::Reverse135 || e.ev == Ev::Resend134 ||
                           e.ev == Ev::ChipNotConfirm129 || e.ev == Ev::Undo || e.ev == Ev::OriginalNotConfirm129 ||
                           e.ev == Ev::OriginalReverse135 || e.ev == Ev::OriginalUndo);
        // What was kept for a later pass may have been done in the step before it died.
        std::vector<Alt> ways = x.alts;
        if (e.fault == Fault::Kill) {
            AddPending(w_, &ways);
            AddGiveBack(w_, &ways);
        }
        for (const Alt& k : ways) {
            // Before the row, after it, or part way: the transactions before the kill's one
            // done (a pass works through them in order).
            std::vector<World> froms = {w_, k.next};
            if (word) froms = {k.next};
            else if (k.next.txns.size() == w_.txns.size())
                for (size_t cut = 1; cut < w_.txns.size(); ++cut) {
                    World part = w_;
                    for (size_t i = 0; i < cut; ++i) part.txns[i] = k.next.txns[i];
                    froms.push_back(part);
                }
            for (const World* from : [&] {
                     std::vector<const World*> p;
                     for (const World& f : froms) p.push_back(&f);
                     return p;
                 }()) {
                Alt r;
                r.died = true;
                r.next = *from;
                // What the dying step sent before it died is seen (and judged) all the same.
                r.optional = k.frames;
                r.optional.insert(r.optional.end(), k.optional.begin(), k.optional.end());
                // Its clock is the step's, whether or not the row was done.
                r.next.now = k.next.now;
                r.next.day = k.next.day;
                // What the dead process kept in memory for later went with it: a terminal's
                // word it had not taken is as never said.
                for (size_t i = 0; i < w_.txns.size(); ++i)
                    if (r.next.txns[i].kept.size() > w_.txns[i].kept.size()) {
                        r.next.txns[i].kept.resize(w_.txns[i].kept.size());
                        r.next.txns[i].spoke = w_.txns[i].spoke;
                    }
                Restart(r.next, Fault::None, &r);
                out.push_back(r);
                // An undo is on record before its terminal is answered: killed before it acted,
                // the restart's passes do it.
                if (word && e.ev == Ev::Undo && from == froms.data()) {
                    Alt kept;
                    kept.died = true;
                    kept.optional = k.frames;
                    kept.optional.insert(kept.optional.end(), k.optional.begin(), k.optional.end());
                    kept.next = w_;
                    kept.next.now = k.next.now;
                    kept.next.day = k.next.day;
                    Restart(kept.next, Fault::None, &kept);
                    kept.next.txns[size_t(e.who)].kept.push_back({Ev::Undo, e.who, Fault::None, nullptr});
                    kept.next.txns[size_t(e.who)].spoke = true;
                    // First: the records tell it from the others (the undo not yet done).
                    out.insert(out.begin(), kept);
                }
            }
        }
        x.alts = out;
    }
    // A step whose log serves (or only cannot open files anew) may do what was kept; the owed
    // 0420s may go at any step.
    const bool clockOnly = e.ev == Ev::NextDay || e.ev == Ev::TwoDaysLater || e.ev == Ev::FiveDaysLater ||
                           e.ev == Ev::Later || e.ev == Ev::ReversalLost || e.ev == Ev::FillTable ||
                           e.ev == Ev::FillReversals || e.ev == Ev::FreeReversals;
    // An undo kept for a search that failed, of a request still awaiting its answer, only marks
    // its exchange: a step whose log cannot be written may do it.
    bool marksOnly = e.fault == Fault::LogWriteFails;
    for (const Txn& t : w_.txns)
        for (const Event& k : t.kept) marksOnly = marksOnly && k.ev == Ev::Undo && t.exchange && t.state == 1;
    if ((!logFails || e.fault == Fault::LogSearchFails || e.fault == Fault::LockedReadFails || marksOnly) &&
        !clockOnly) {
        AddPending(w_, &x.alts);
        AddGiveBack(w_, &x.alts);
    }
    // The row done, and the give-back it owes the original kept for a later pass: the
    // original's read or rewrite failed.
    if (logFails && w_.markedBy >= 0 && e.fault != Fault::JournalTorn) {
        Model plain(w_);
        const Expect p = plain.Step({e.ev, e.who, Fault::None, nullptr});
        for (const Alt& d : p.alts)
            if (d.next.markedBy < 0 && d.next.original != 135) {
                Alt k = d;
                k.next.original = 135;
                k.next.giveBackKept = true;
                // The word its terminal said under the mark waits with the give-back.
                k.next.originalWord = w_.originalWord;
                k.next.originalOwes = w_.originalOwes;
                k.optional.insert(k.optional.end(), k.frames.begin(), k.frames.end());
                k.frames.clear();
                x.alts.push_back(k);
            }
    }
    // The original's word owed to the log: the paced sender writes it at a pass or a start.
    bool sender = x.pass || e.ev == Ev::Restart;
    for (const Alt& k : x.alts) sender = sender || k.died;
    if (sender && w_.originalOwed && !logFails) AddOriginalOwed(&x.alts);
    AddOwed(&x.alts);
    return x;
}

// The start-up: exchanges and the undo marks gone; the recovery's rows. A recovery whose log
// cannot be read (or written) is done again at later passes until it serves.
void Model::Restart(World& n, Fault fault, Alt* a)
{
    const bool logFails =
        fault == Fault::LogReadFails || fault == Fault::LogSearchFails || fault == Fault::LogWriteFails;
    const World before = n;
    // The undo's reach from now on: the newest day of the module's records and the day before.
    int newest = 0;
    for (const Txn& o : before.txns)
        if (o.exists) newest = std::max(newest, before.DayOf(o.at));
    n.reachDay = newest;
    // The other terminals' exchanges lived in memory too.
    n.full = false;
    n.fullWith = 0;
    n.reversalsFull = false;
    for (size_t i = 0; i < n.txns.size(); ++i) {
        Txn& t = n.txns[i];
        if (!t.exists) continue;
        t.exchange = false;
        t.undoAsked = false;
        t.owesN = false;  // the owed 0202 lived in memory: the record owes its reversal
        // Awaiting its answer in a day file older than the previous run's last two days: left.
        if (t.state == 1 && !before.InReach(before.txns[i])) continue;
        if (logFails) {
            // Its reversal may go before the record is written.
            if (const Row* r = Find(t, Ev::Restart)) {
                t.kept.push_back({Ev::Restart, int(i), Fault::None, nullptr});
                if (std::string(r->frame) == "0420") t.owes = true;
            }
            continue;
        }
        Apply(n, int(i), Ev::Restart, true, &a->frames, &a->optional, nullptr);
    }
}

// Takes what was seen: the 0420s that went settle what was owed.
void Model::Saw(World& w, const std::vector<std::string>& frames)
{
    for (size_t i = 0; i < w.txns.size(); ++i) {
        if (std::find(frames.begin(), frames.end(), "0420 " + Tag(int(i))) != frames.end()) {
            w.txns[i].owes = false;
            w.txns[i].sent = w.txns[i].card;
            w.txns[i].sentAt = w.now;
        }
        if (w.txns[i].owesN && std::find(frames.begin(), frames.end(), "0202N " + Tag(int(i))) != frames.end()) {
            w.txns[i].owesN = false;
            w.txns[i].card = false;
        }
    }
}

// The world as what may follow sees it (times counted from now).
std::string Model::Key() const
{
    std::string k = std::to_string(w_.day) + "o" + std::to_string(w_.original) + "m" +
                    std::to_string(w_.markedBy) + "b" + std::to_string(w_.originalBefore) + "w" +
                    std::to_string(w_.originalWord) + (w_.originalGaveUp ? "g" : "") +
                    (w_.originalOwes ? "O" : "") + (w_.originalOwed ? "W" + std::to_string(w_.originalOwed) : "") + (w_.originalSpoke ? "s" + std::to_string(int(w_.originalSaid)) : "") +
                    (w_.giveBackKept ? "G" : "") + (w_.originalPlaceTaken ? "T" : "") + (w_.giveBackLate ? "L" : "") + (w_.full ? "F" : "") +
                    std::to_string(w_.fullWith) + (w_.reversalsFull ? "R" : "") +
                    (w_.reachDay == World::kNoReach ? std::string() : "r" + std::to_string(w_.DayOf(w_.now) - w_.reachDay)) +
                    (w_.parkedTerminal >= 0 ? "p" + std::to_string(w_.parkedTerminal) + (w_.parkedUndone ? "u" : "") : "") +
                    (w_.undoneParkedTerminal >= 0 ? "P" + std::to_string(w_.undoneParkedTerminal) + "/" +
                                                        std::to_string(w_.undoneParkedAfter)
                                                  : "");
    for (const Txn& t : w_.txns) {
        k += "|" + std::to_string(int(t.kind)) + "t" + std::to_string(t.terminal) + "s" + std::to_string(t.state) +
             (t.card ? "c" : "") + "a" + std::to_string(int(t.answer)) +
             (t.exchange ? "x" + std::to_string(t.expiry - w_.now) : "") + (t.undoAsked ? "u" : "") +
             (t.owes ? "o" : "") + (t.owesN ? "n" : "") + (t.sent ? "s" + std::to_string(w_.now - t.sentAt > kAnswerTimeout) : "") +
             (t.spoke ? "S" : "") + "d" + std::to_string(w_.DayOf(w_.now) - w_.DayOf(t.at)) + "k";
        for (const Event& e : t.kept) k += std::to_string(int(e.ev)) + ",";
    }
    return k;
}

}  // namespace lifemodel
