// transaction_life_model.cpp - the rows of transaction_life_model.h and the step they make: what
// each event must do to the walk's records, the host frames that must leave and the replies, from
// the table and the rules around it. Nothing here touches the module: the walks
// (transaction_life_model_test.cpp) drive the module's real code and compare each of its steps
// with Step().
//   - a new event: its name in EventName(), its rows in Table(), and what StepOf() does beside
//     the rows (faults in IsFault()/Applies(), restarts and days in StepOf()); the harness's
//     side is in transaction_life_model_plant.h;
//   - a new rule of the model: a row, or a case of StepOf().
#include "transaction_life_model.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace lifemodel {

const char* KindName(Kind k)
{
    switch (k) {
    case Kind::kCreditSale: return "credit sale";
    case Kind::kDebit: return "debit";
    case Kind::kPreAuthorisation: return "pre-authorisation";
    case Kind::kCancellation: return "cancellation C1 of a confirmed sale";
    case Kind::kCancellationOfYesterday: return "cancellation C1 of yesterday's confirmed sale";
    }
    return "?";
}

const char* StartName(Start s)
{
    switch (s) {
    case Start::kApproved: return "approved";
    case Start::kRefused: return "refused";
    case Start::kUnanswered: return "unanswered";
    }
    return "?";
}

const char* EventName(Event e)
{
    switch (e) {
    case Event::kApprove: return "host approves";
    case Event::kRefuse: return "host refuses";
    case Event::kOtherMti: return "answer of another MTI";
    case Event::kTimeout: return "time-out";
    case Event::kTimeoutAtExpiry: return "time-out at its expiry";
    case Event::k128: return "128";
    case Event::k129: return "129";
    case Event::k130: return "130";
    case Event::k131: return "131";
    case Event::k134: return "134";
    case Event::k135: return "135";
    case Event::kUndo: return "undo";
    case Event::kNewRequest: return "new request";
    case Event::kNidComesRound: return "TERM0001's NIDs come round: a request of its NID refused without a record";
    case Event::kOtherAsks: return "TERM0002 asks";
    case Event::kOtherApprove: return "host approves TERM0002's";
    case Event::kOtherRefuse: return "host refuses TERM0002's";
    case Event::kOther128: return "TERM0002's 128";
    case Event::kOther129: return "TERM0002's 129";
    case Event::kOtherUndo: return "TERM0002's undo";
    case Event::kProbe: return "probe";
    case Event::kPass: return "reversal pass";
    case Event::kReversalsAnswered: return "host answers the 0420s";
    case Event::kLinkRefuses: return "link refuses";
    case Event::kReadFails: return "log read fails";
    case Event::kWriteFails: return "disk full";
    case Event::kRestart: return "kill, restart";
    case Event::kNextDayRestart: return "next day's first sale, kill, restart";
    case Event::kNextDay: return "midnight passes";
    case Event::kStopDaysLater: return "stop, four days later start";
    case Event::kRewriteFails: return "log rewrites fail";
    case Event::kReversalsLost: return "host loses the 0420s";
    case Event::kRestartWhileOtherAsks:
        return "kill, restart; during the recovery midnight passes, TERM0002 asks and is answered";
    case Event::kInsertFails: return "log inserts fail";
    case Event::kTimeoutTableFull: return "time-out table full";
    case Event::kReversalsAnsweredAsSent: return "host answers each 0420 as it leaves";
    case Event::kInsertsLandFailing: return "log inserts land but report failure";
    case Event::kReceiptBatchRolledBack: return "the reprint store rolls the receipt batch back";
    case Event::kRestartWhileOtherAsksToday:
        return "kill, restart; during the recovery TERM0002 asks and is answered the same day";
    case Event::kStopOneDayLater: return "stop, a day later start";
    case Event::kStopTwoDaysLater: return "stop, two days later start";
    case Event::kStopDaysLaterStartKilled:
        return "stop, four days later a start serves TERM0004's sale and is killed before its walk";
    case Event::kStopDaysLaterStartStopped:
        return "stop, four days later a start serves TERM0004's sale and is stopped before its walk";
    case Event::kStopDaysLaterStartKilledAtOnce: return "stop, four days later a start killed before its walk";
    }
    return "?";
}

uint8_t ClassOf(Kind k)
{
    switch (k) {
    case Kind::kCreditSale:
    case Kind::kDebit: return kSaleClass;
    case Kind::kPreAuthorisation: return kPreAuthClass;
    case Kind::kCancellation:
    case Kind::kCancellationOfYesterday: return kCancelClass;
    }
    return 0;
}

// The table. First matching row wins; an event no row names leaves everything as it is and gets
// no reply and no frame. TERM0002's request is led by the same rows as TERM0001's.
const std::vector<Row>& Table()
{
    using A = Answer;
    using E = Event;
    static const std::vector<Row> rows = {
        // The host's answer to the waiting request (the exchange still in the timeout table; the
        // driver applies these rows only then). A 0210 leaves the sale waiting for the terminal's
        // confirmation; every 0110 and 0410 closes its record (4); an approving 0410 marks the
        // cancelled sale, unless another cancellation marks it already.
        {kSaleClass, 1, A::kAny, E::kApprove, 2, "", 0, Side::kNothing},
        {kPreAuthClass, 1, A::kAny, E::kApprove, 4, "", 0, Side::kNothing},
        {kCancelClass, 1, A::kAny, E::kApprove, 4, "", 0, Side::kMarkSale},
        {kAnyClass, 1, A::kAny, E::kRefuse, 4, "", kReplyOfAnswer, Side::kNothing},
        // The time-out: "Servico indisp." (131), the record failed (5) and its reversal sent.
        {kAnyClass, 1, A::kAny, E::kTimeout, 5, "0420", 131, Side::kNothing},
        // An exchange is expired only once its time is past: at the very second it is kept.
        {kAnyClass, 1, A::kAny, E::kTimeoutAtExpiry, kUnchanged, "", kNoReply, Side::kNothing},

        // Confirmations (never answered): only a record waiting for one (2) is confirmed by a 0202;
        // a pending confirmation (134) confirms as 132, also again.
        {kSaleClass, 2, A::kAny, E::k128, 4, "0202", kNoReply, Side::kNothing},
        {kSaleClass, 2, A::kAny, E::k130, 4, "0202", kNoReply, Side::kNothing},
        {kSaleClass, 2, A::kAny, E::k134, 132, "0202", kNoReply, Side::kNothing},
        {kSaleClass, 132, A::kAny, E::k134, 132, "0202", kNoReply, Side::kNothing},

        // Non-confirmations (never answered). Types 129 and 131 act alike: a 131 that reversed
        // nothing let the host keep an approved charge.
        {kSaleClass, 2, A::kAny, E::k129, 6, "0420", kNoReply, Side::kNothing},
        {kSaleClass, 2, A::kAny, E::k131, 6, "0420", kNoReply, Side::kNothing},
        // A repeated pending non-confirmation (already 134) records no second reversal.
        {kSaleClass, 2, A::kAny, E::k135, 134, "0420", kNoReply, Side::kNothing},
        // Credit and cancellation codes act in state 4; only what the host approved is reversed,
        // and the cancelled sale is put back only while this cancellation still marks it, read
        // on the sale's own day: a cancellation whose approval found the sale marked by another
        // touches it neither by its non-confirmation nor by its undo.
        {kCreditCodes, 4, A::kApproved, E::k129, 6, "0420", kNoReply, Side::kRestoreSale},
        {kCreditCodes, 4, A::kApproved, E::k131, 6, "0420", kNoReply, Side::kRestoreSale},
        {kCreditCodes, 4, A::kApproved, E::k135, 134, "0420", kNoReply, Side::kRestoreSale},
        // A refused credit code is marked 134 by the pending non-confirmation, with no reversal.
        {kCreditCodes, 4, A::kRefused, E::k135, 134, "", kNoReply, Side::kNothing},

        // The undo of the terminal's last transaction (NID + 1). Waiting for the host: no reply.
        {kAnyClass, 1, A::kAny, E::kUndo, kUnchanged, "", kNoReply, Side::kNothing},
        {kSaleClass, 2, A::kAny, E::kUndo, 6, "0420", 0, Side::kNothing},
        // A credit or cancellation the host approved, finished (4): reversed, its undo record
        // written, 137, the cancelled sale put back (while this cancellation marks it).
        {kCreditCodes, 4, A::kApproved, E::kUndo, 137, "0420", 0, Side::kUndoRecord},
        // Any other state - a refused credit code, a record a non-confirmation left undone (6) -
        // gets the bare reply and nothing changes.
        {kAnyClass, kAnyState, A::kAny, E::kUndo, kUnchanged, "", 0, Side::kNothing},
    };
    return rows;
}

std::string ProbeCode(const State& s)
{
    switch (s.t.state) {
    case 1: return "09";
    case 2: return "77";
    case 5:
    case 6:
    case 134:
    // A credit or cancellation the terminal undid was reversed: the probe does not call it standing.
    case 137: return "86";
    case 135: return "78";
    default: break;
    }
    return s.t.answer == Answer::kRefused ? "05" : "00";
}

std::string State::Key() const
{
    std::string k;
    for (const Tx* x : {&t, &u, &n})
        k += std::to_string(x->state) + "/" + std::to_string(int(x->answer)) + (x->pending ? "p" : "") +
             (x->undoRecord ? "u" : "") + (x->confirmed ? "c" : "") + (x->reversed ? "r" : "") +
             (x->inMemory ? "m" : "") + (x->owed ? "o" : "") + (x->stranded ? "s" : "") + (x->forgotten ? "f" : "") +
             (x->heldInsert ? "h" : "") + (x->lost ? "l" : "") + (x->unsent ? "x" : "") + "e" +
             std::to_string(x->owedEnd) +
             std::to_string(x->day) + "r" + std::to_string(x->reversalDay) + ";";
    for (int d : landed) k += "L" + std::to_string(d);
    for (int d : kept) k += "K" + std::to_string(d);
    for (int d : reach) k += "R" + std::to_string(d);
    return k + (newRequest ? "N" : "") + (refusedLast ? "Z" : "") + std::to_string(saleState) + saleMarkedBy + "k" + markKept +
           (markLost ? "X" : "") + "d" + std::to_string(day) + "w" + std::to_string(newestDay);
}

namespace {

const Row* Find(Kind kind, const Tx& t, Event e)
{
    const uint8_t cls = ClassOf(kind);
    for (const Row& r : Table()) {
        if (r.event != e || !(r.classes & cls)) continue;
        if (r.from != kAnyState && r.from != t.state) continue;
        if (r.answer == Answer::kApproved && t.answer != Answer::kApproved) continue;
        if (r.answer == Answer::kRefused && t.answer != Answer::kRefused) continue;
        return &r;
    }
    return nullptr;
}

bool IsOther(Event e)
{
    return e >= Event::kOtherAsks && e <= Event::kOtherUndo;
}

// TERM0002's events as the rows name them.
Event BaseOf(Event e)
{
    switch (e) {
    case Event::kOtherApprove: return Event::kApprove;
    case Event::kOtherRefuse: return Event::kRefuse;
    case Event::kOther128: return Event::k128;
    case Event::kOther129: return Event::k129;
    case Event::kOtherUndo: return Event::kUndo;
    default: return e;
    }
}

// One row applied to one transaction (whose: "T" or "U").
void Apply(const Row& r, Event base, Tx& tx, State& n, const char* whose, bool linkRefuses, Expected& x)
{
    if (r.to != kUnchanged) tx.state = r.to;
    if (base == Event::kApprove) {
        tx.answer = Answer::kApproved;
        tx.pending = false;
    } else if (base == Event::kRefuse) {
        tx.answer = Answer::kRefused;
        tx.pending = false;
    } else if (base == Event::kTimeout) {
        tx.pending = false;
    }
    if (std::strcmp(r.frames, "0202") == 0) tx.confirmed = true;
    // One reversal per transaction: one already on record is not sent again by a later step.
    const bool reversedBefore = tx.reversed;
    if (std::strcmp(r.frames, "0420") == 0) tx.reversed = true;
    if (r.frames[0] && !linkRefuses && !(reversedBefore && std::strcmp(r.frames, "0420") == 0))
        x.frames.push_back(std::string(r.frames) + ":" + whose);
    if (r.reply == kReplyOfAnswer) x.replies.push_back(5);
    else if (r.reply != kNoReply) x.replies.push_back(r.reply);
    const bool marks = n.saleMarkedBy == whose;
    switch (r.side) {
    case Side::kNothing: break;
    case Side::kMarkSale:
        if (n.saleMarkedBy.empty()) {
            n.saleState = 135;
            n.saleMarkedBy = whose;
        }
        break;
    case Side::kUndoRecord: tx.undoRecord = true; [[fallthrough]];
    case Side::kRestoreSale:
        if (marks) {
            n.saleState = 4;
            n.saleMarkedBy.clear();
        }
        // A mark it still kept for the pass is never made.
        if (n.markKept == whose) n.markKept.clear();
        break;
    }
}

}  // namespace

// The step as it goes without a fault, its frames and replies left to the invariants and each
// record allowed to stay as it was: a fault of the log met on the way.
Expected Faulted(const State& s, Event e)
{
    Expected x = Step(s, e, Event::kProbe);
    x.framesChecked = x.repliesChecked = false;
    x.faulted = true;
    return x;
}

bool IsFault(Event e)
{
    return e == Event::kLinkRefuses || e == Event::kReadFails || e == Event::kWriteFails || e == Event::kRewriteFails ||
           e == Event::kInsertFails || e == Event::kTimeoutTableFull || e == Event::kReversalsAnsweredAsSent ||
           e == Event::kInsertsLandFailing || e == Event::kReceiptBatchRolledBack;
}

// A start cut short before its walk read a record (the module stays down after it).
bool CutShortStart(Event e)
{
    return e == Event::kStopDaysLaterStartKilled || e == Event::kStopDaysLaterStartStopped ||
           e == Event::kStopDaysLaterStartKilledAtOnce;
}

bool Applies(Event fault, Event e)
{
    // The restart beside the other terminal is walked without a fault (the restart alone is
    // walked with each).
    if (IsFault(e) || e == Event::kRestartWhileOtherAsks || e == Event::kRestartWhileOtherAsksToday) return false;
    // A refusal at the intake reads and writes no log.
    if (e == Event::kNidComesRound) return false;
    // Nor the start cut short after it served the new day's first sale: that sale is none of the
    // walk's, and a fault under it leaves it unanswered or unconfirmed (its terminal never told it
    // approved), which the next start rightly reverses. The start killed before it served anything
    // takes each fault.
    if ((e == Event::kStopDaysLaterStartKilled || e == Event::kStopDaysLaterStartStopped) &&
        (fault == Event::kLinkRefuses || fault == Event::kReadFails || fault == Event::kRewriteFails ||
         fault == Event::kInsertFails || fault == Event::kInsertsLandFailing))
        return false;
    switch (fault) {
    case Event::kLinkRefuses: return e != Event::kNewRequest && e != Event::kOtherAsks;
    // Not on the next day's first sale either: that sale is none of the walk's (a read failing
    // under it leaves it unanswered, and the next restart reverses it).
    case Event::kReadFails: return e != Event::kNextDay && e != Event::kReversalsLost && e != Event::kNextDayRestart;
    case Event::kWriteFails:
        return e != Event::kProbe && e != Event::kTimeoutAtExpiry && e != Event::kNextDay && e != Event::kReversalsLost;
    case Event::kRewriteFails:
    case Event::kInsertFails:
    case Event::kInsertsLandFailing:
        // Not on the next day's first sale: that sale is none of the walk's.
        return e != Event::kProbe && e != Event::kTimeoutAtExpiry && e != Event::kNextDay &&
               e != Event::kReversalsLost && e != Event::kNextDayRestart;
    // What a full table refuses: a new exchange of a terminal.
    case Event::kTimeoutTableFull: return e == Event::kNewRequest || e == Event::kOtherAsks;
    case Event::kReversalsAnsweredAsSent: return true;
    // What has a receipt to store: the host's approval of a request.
    case Event::kReceiptBatchRolledBack: return e == Event::kApprove || e == Event::kOtherApprove;
    default: return false;
    }
}

namespace {
Expected StepOf(const State& s, Event e, Event givenFault);

// A request with no room for its exchange in the time-out table: "Servico indisp." (131), its
// record failed, nothing sent.
Expected RefusedForNoRoom(Expected& x, Tx& request)
{
    x.replies.push_back(131);
    request.state = 5;
    request.pending = false;
    request.unsent = true;
    return x;
}

// A request whose insert reports failure after its record reached the log, the taking back
// failing too: the terminal is refused ("Servico indisp.", 131) before the host, and the record
// reads 1 as the insert left it (State::landed).
// On a day whose file the log has still to make, making it fails first: nothing is on record.
Expected RefusedWithItsRecordLanded(Expected& x, const State& s)
{
    x.replies.push_back(131);
    if (s.newestDay == s.day) x.next.landed.push_back(s.day);
    return x;
}
}  // namespace

// The step, and what it writes besides the records' own states: a record inserted (a request, a
// reversal, an undo record) makes today's file the newest of this module.
Expected Step(const State& s, Event e, Event givenFault)
{
    Expected x = StepOf(s, e, givenFault);
    State& n = x.next;
    bool inserted = false;
    for (auto [was, now] : {std::pair<const Tx*, Tx*>{&s.t, &n.t}, {&s.u, &n.u}, {&s.n, &n.n}}) {
        if (now->reversed && !was->reversed) now->reversalDay = n.day;
        inserted = inserted || (now->reversed && !was->reversed) || (now->undoRecord && !was->undoRecord) ||
                   (now->state != 0 && was->state == 0);
    }
    if (inserted) n.newestDay = std::max(n.newestDay, n.day);
    return x;
}

namespace {

Expected StepOf(const State& s, Event e, Event givenFault)
{
    const Event fault = Applies(givenFault, e) ? givenFault : Event::kProbe;
    Expected x;
    x.next = s;
    State& n = x.next;
    const bool cancellation = ClassOf(s.kind) == kCancelClass;
    const bool linkRefuses = fault == Event::kLinkRefuses;
    const bool tableFull = fault == Event::kTimeoutTableFull;
    const bool readFails = fault == Event::kReadFails;
    const bool writeFails = fault == Event::kWriteFails || fault == Event::kRewriteFails ||
                            fault == Event::kInsertFails || fault == Event::kInsertsLandFailing;
    const bool other = IsOther(e);
    const Event base = BaseOf(e);
    const Kind kind = other ? s.otherKind : s.kind;
    const Tx& was = other ? s.u : s.t;
    Tx& tx = other ? n.u : n.t;
    const char* whose = other ? "U" : "T";

    switch (e) {
    case Event::kLinkRefuses:
    case Event::kReadFails:
    case Event::kWriteFails:
    case Event::kRewriteFails:
    case Event::kInsertFails:
    case Event::kTimeoutTableFull:
    case Event::kReversalsAnsweredAsSent:
    case Event::kInsertsLandFailing:
    case Event::kReceiptBatchRolledBack:
        return x;  // takes effect in the next event
    case Event::kReversalsLost:
        return x;  // the host's own loss: the module sends them again at its pace
    case Event::kNextDay:
        // The clock only: what waits goes on waiting, the terminals' entries stay.
        ++n.day;
        return x;
    case Event::kRestartWhileOtherAsks:
    case Event::kRestartWhileOtherAsksToday: {
        // The restart, TERM0002's request taken while the walk goes on, the host's answer to it.
        if (writeFails || readFails) return Faulted(s, e);
        Expected r = Step(s, Event::kRestart, Event::kProbe);
        if (e == Event::kRestartWhileOtherAsks) r.next = Step(r.next, Event::kNextDay, Event::kProbe).next;
        const Expected a = Step(r.next, Event::kOtherAsks, Event::kProbe);
        const Expected b = Step(a.next, Event::kOtherApprove, Event::kProbe);
        r.next = b.next;
        for (const Expected* y : {&a, &b}) {
            r.frames.insert(r.frames.end(), y->frames.begin(), y->frames.end());
            r.replies.insert(r.replies.end(), y->replies.begin(), y->replies.end());
        }
        if (linkRefuses) r.frames.clear();
        return r;
    }
    case Event::kPass:
        // The clock past every exchange's time: the time-out first; then the pass re-sends what
        // is owed and records a reversal a full disk held back, changing no transaction's record.
        // Its frames are judged by the invariants (one reversal each, none after its 0430).
        if (readFails || writeFails) return Faulted(s, e);
        x = Step(s, Event::kTimeout, fault);
        x.framesChecked = false;
        // A sale's mark kept for the pass is made while its cancellation still stands approved
        // (neither undone nor owed a reversal); a sale another cancellation marks keeps that mark.
        if (!x.next.markKept.empty()) {
            const Tx& holder = x.next.markKept == "T" ? x.next.t : x.next.u;
            const bool stands = (holder.state == 4 || holder.state == 132) && holder.answer == Answer::kApproved &&
                                !holder.reversed && !holder.owed && !holder.heldInsert;
            if (stands && x.next.saleMarkedBy.empty()) {
                x.next.saleState = 135;
                x.next.saleMarkedBy = x.next.markKept;
            }
            x.next.markKept.clear();
        }
        // What the module held in memory for the pass is written now.
        for (Tx* t : {&x.next.t, &x.next.u, &x.next.n}) {
            t->inMemory = t->owed = false;
            if (t->heldInsert) t->reversed = true;
            t->heldInsert = false;
        }
        return x;
    case Event::kReversalsAnswered:
        // The 0430 ends a reversal and changes no transaction's record.
        if (readFails || writeFails) x.faulted = true;
        return x;
    case Event::kProbe:
        // The 0610 names the record's state; a record that cannot be read gets no 0610.
        if (!readFails && !linkRefuses) x.frames.push_back("0610:" + ProbeCode(s));
        return x;
    case Event::kNidComesRound:
        // Refused at the intake before anything is logged or sent: the terminal's last request,
        // which its undo finds nothing of.
        x.replies.push_back(255);
        n.refusedLast = true;
        n.newRequest = false;
        return x;
    case Event::kNewRequest:
        n.refusedLast = false;
        if ((writeFails && fault != Event::kInsertsLandFailing) || readFails) return Faulted(s, e);
        // Whatever becomes of it, the new request is the terminal's last: its undo of the one
        // before is "Nid invalido".
        n.newRequest = true;
        // A terminal with an exchange in the timeout table is refused "Trn em andamento" (255).
        if (s.t.pending || s.n.pending) {
            x.replies.push_back(255);
            return x;
        }
        if (fault == Event::kInsertsLandFailing) return RefusedWithItsRecordLanded(x, s);
        n.n = Tx{1, Answer::kAny, true, false, false, false, s.day};
        if (tableFull) return RefusedForNoRoom(x, n.n);
        if (!linkRefuses) x.frames.push_back("0200:N");
        return x;
    case Event::kOtherAsks:
        if (s.u.state != 0) return x;  // TERM0002 asks once in a walk
        if (writeFails && fault != Event::kInsertsLandFailing) return Faulted(s, e);
        if (cancellation) {
            // One cancellation of a sale at a time: a sale already cancelled, or one another
            // cancellation still waits for the host about, is refused before the host with the
            // text of a sale already cancelled (255); so is a search of the log that fails.
            if (readFails || s.saleState == 135 || s.t.pending || !s.markKept.empty()) {
                x.replies.push_back(255);
                return x;
            }
        }
        if (readFails) return Faulted(s, e);
        if (fault == Event::kInsertsLandFailing) return RefusedWithItsRecordLanded(x, s);
        n.u = Tx{1, Answer::kAny, true, false, false, false, s.day};
        if (tableFull) return RefusedForNoRoom(x, n.u);
        x.frames.push_back(std::string(cancellation ? "0400" : "0200") + ":U");
        return x;
    case Event::kRestart:
    case Event::kNextDayRestart:
    case Event::kStopDaysLater:
    case Event::kStopOneDayLater:
    case Event::kStopTwoDaysLater:
    case Event::kStopDaysLaterStartKilled:
    case Event::kStopDaysLaterStartStopped:
    case Event::kStopDaysLaterStartKilledAtOnce: {
        if (writeFails || readFails) return Faulted(s, e);
        // A start cut short before its walk read a record: only what the start finishes before it
        // serves a request is done.
        const bool cutShort = e == Event::kStopDaysLaterStartKilled || e == Event::kStopDaysLaterStartStopped ||
                              e == Event::kStopDaysLaterStartKilledAtOnce;
        // A sale's mark kept in memory is gone with the module.
        if (!n.markKept.empty()) {
            n.markKept.clear();
            n.markLost = true;
        }
        // The day the module starts on; the day's first sale before the next day's restart is a
        // record of this module on that day.
        if (e == Event::kNextDayRestart) n.newestDay = ++n.day;
        if (e == Event::kStopDaysLater || cutShort) n.day += 4;
        if (e == Event::kStopOneDayLater) n.day += 1;
        if (e == Event::kStopTwoDaysLater) n.day += 2;
        // The recovery reaches the newest day file holding this module's records, the day
        // before it and today's, and the days a start cut short left; older files stay as they
        // are.
        auto kept = [&](int d) { return std::find(s.kept.begin(), s.kept.end(), d) != s.kept.end(); };
        // The days a start reaches are those it found before it served anything: the new day's
        // first sale a start cut short serves does not take the newest day's place.
        const int newestAtStart = n.newestDay;
        auto reached = [&](int d) { return d == newestAtStart || d == newestAtStart - 1 || d == n.day || kept(d); };
        // The undo searches them too - the start's own day and the day before it as well, which
        // a midnight later are no longer today's and yesterday's; a start that walks them through
        // leaves none for the next.
        n.reach.clear();
        n.kept.clear();
        for (int d : {n.newestDay, n.newestDay - 1, n.day})
            if (std::find(n.reach.begin(), n.reach.end(), d) == n.reach.end()) n.reach.push_back(d);
        for (int d : s.kept)
            if (std::find(n.reach.begin(), n.reach.end(), d) == n.reach.end()) n.reach.push_back(d);
        std::sort(n.reach.begin(), n.reach.end());
        if (cutShort) {
            for (int d : {n.newestDay, n.newestDay - 1, n.day}) n.kept.push_back(d);
            for (int d : s.kept) n.kept.push_back(d);
            std::sort(n.kept.begin(), n.kept.end());
            n.kept.erase(std::unique(n.kept.begin(), n.kept.end()), n.kept.end());
            // The day's sale the start served is a record of the module on the new day.
            if (e != Event::kStopDaysLaterStartKilledAtOnce) n.newestDay = n.day;
        }
        // The start-up recovery, in every day file the log keeps - not only today's (or
        // yesterday's when today has none): what is owed the host is found by a restart on any
        // day's log, and a request sent before midnight is as owed as one sent after. A record
        // the host never answered (1) is taken as approved, reversed and left undone (6); the
        // timeout and terminal tables are gone.
        for (auto [t, w] : {std::pair<Tx*, const char*>{&n.t, "T"}, {&n.u, "U"}, {&n.n, "N"}}) {
            // A state held in memory only is lost: the record reads 2 as written. So is a
            // reversal held for its insert (the double fault the README names).
            if (t->inMemory) t->state = 2;
            if (t->heldInsert && !t->reversed) t->lost = true;
            t->inMemory = t->owed = t->heldInsert = false;
            t->owedEnd = 0;  // the restart's own walk ends it where it reaches
            // A record that reads open - waiting for its confirmation (2), or a credit or
            // cancellation code the host approved (4) - with its reversal on record was cut short
            // between the two (or a full disk kept its own write back): it is undone (6), and a
            // cancellation sets its sale back while it marks it.
            const Kind k = t == &n.u ? s.otherKind : t == &n.n ? Kind::kCreditSale : s.kind;
            // So is a request still reading 1 whose cancellation's own write failed.
            const bool open = t->state == 2 || t->state == 1 ||
                              (t->state == 4 && (ClassOf(k) & kCreditCodes) && t->answer == Answer::kApproved);
            t->forgotten = true;
            if (open && t->reversed && reached(t->reversalDay)) {
                if (t->state == 1) t->answer = Answer::kApproved;
                t->state = 6;
                if (n.saleMarkedBy == w) {
                    n.saleState = 4;
                    n.saleMarkedBy.clear();
                }
            }
            if (t->state == 1 && !reached(t->day)) t->stranded = true;
            if (t->state == 1 && reached(t->day) && !cutShort) {
                t->state = 6;
                t->answer = Answer::kApproved;
                // A reversal already on record (a full disk held the record's own write back)
                // is not sent again.
                if (!linkRefuses && !t->reversed) x.frames.push_back(std::string("0420:") + w);
                t->reversed = true;
            }
            t->pending = false;
        }
        // (A terminal's last transaction keeps no day: the terminal table, kept in its file, is
        // what its undo reads after any start.)
        std::vector<int> stays;
        for (int d : n.landed) {
            if (!reached(d) || cutShort) stays.push_back(d);
            else if (!linkRefuses) x.frames.push_back("0420:L");
        }
        n.landed = stays;
        return x;
    }
    case Event::kTimeout: {
        if (writeFails || readFails) return Faulted(s, e);
        if (s.n.pending) {
            n.n.pending = false;
            n.n.state = 5;
            n.n.reversed = true;
            x.frames.push_back("0420:N");
            x.replies.push_back(131);
        }
        if (s.t.pending)
            if (const Row* r = Find(s.kind, s.t, e)) Apply(*r, e, n.t, n, "T", false, x);
        if (s.u.pending)
            if (const Row* r = Find(s.otherKind, s.u, e)) Apply(*r, e, n.u, n, "U", false, x);
        if (linkRefuses) x.frames.clear();
        return x;
    }
    case Event::kTimeoutAtExpiry:
        if (readFails) return Faulted(s, e);
        return x;  // its row: every exchange kept
    case Event::kApprove:
    case Event::kRefuse:
    case Event::kOtherMti:
    case Event::kOtherApprove:
    case Event::kOtherRefuse:
        // An answer is taken only while its exchange waits; an unknown MTI, or an approval whose
        // record cannot be read (the exchange stays for the time-out), changes nothing.
        if (!was.pending || e == Event::kOtherMti) return x;
        if (readFails && base == Event::kRefuse) {
            // A refusal whose record cannot be read leaves the time-out table (a refusal is never
            // reversed) and is kept for the pass, which finishes the record refused (4); the
            // terminal hears "Servico indisp." (131).
            tx.pending = false;
            tx.owedEnd = 4;
            x.replies.push_back(131);
            return x;
        }
        if (readFails) return x;
        if (writeFails) return Faulted(s, e);
        break;
    default:
        break;
    }

    // TERM0002's messages before it asked: nothing of it to act on (the walk sends none).
    if (other && was.state == 0) return x;
    // The terminal's messages on a record that cannot be read change nothing; an undo is then
    // refused (255, "Tente novamente").
    if (readFails) {
        if (base == Event::kUndo) x.replies.push_back(255);
        return x;
    }
    // The undo after any restart and any number of days reads the terminal's last transaction
    // from the terminal table, kept in its file: its day is never out of reach.
    // The undo after a new request names that one's NID + 2: "Nid invalido" (255).
    if (base == Event::kUndo && !other && s.newRequest) {
        x.replies.push_back(255);
        return x;
    }
    // The undo after a request refused without a record under the walked one's NID: that request
    // is the terminal's last, and nothing of it is to undo ("Trn nao existe", 255); the walked
    // one, whose NID it names too, is older and stays as it is.
    if (base == Event::kUndo && !other && s.refusedLast) {
        x.replies.push_back(255);
        return x;
    }

    // A record waiting for its confirmation (2) whose reversal a full disk held back in a retry
    // slot counts as undone, though it reads 2: the terminal's first word stands, as for a record
    // written undone (6), and its later 128, 130 or 134 changes nothing and sends no 0202.
    if ((was.owed || was.reversed) && was.state == 2 &&
        (base == Event::k128 || base == Event::k130 || base == Event::k134))
        return x;
    const Row* r = Find(kind, was, base);
    if (!r) return x;
    if (fault == Event::kWriteFails && base == Event::kUndo && r->to != kUnchanged) {
        // The undo that cannot be written: "Servico indisp." (131); the record as it was, the
        // reversal it may have sent or kept for the pass left to the invariants.
        x.replies.push_back(131);
        x.framesChecked = false;
        // The walk goes on from the module's records and tables: a reversal kept for the pass
        // makes the record count as undone.
        x.faulted = true;
        return x;
    }
    if (writeFails) return Faulted(s, e);
    Apply(*r, base, tx, n, whose, linkRefuses, x);
    return x;
}

}  // namespace

}  // namespace lifemodel
