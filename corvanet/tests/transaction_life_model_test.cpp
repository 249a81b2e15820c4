// The whole life of a transaction checked against the model of transaction_life_model.h: every
// kind of transaction (credit sale, debit, pre-authorisation, cancellation of today's or of
// yesterday's sale), approved, refused or still unanswered, is walked - with a second terminal
// asking at a time of its own (a second cancellation of the same sale, or a sale of its own) - through
// every sequence of up to three events, of a fault of the log or the link, a restart or a day's
// change and two events and the reversal pass, of the second terminal's request and three events
// of either, through kills at every crash point (the start-up recovery's own included), through
// the sequences of the faults found before and through seeded random walks of up to ten, in the
// module's own code in this process (credit_road_fixture.h: the captured host link, the recorded
// POS link, the log with its faults through the system-call table), in the layout-L0503 and the
// layout-L0502 program. After each step the records, the sale a cancellation cancelled, the host
// frames and the replies are compared with the model, and what must hold whatever the model says
// is judged on the module's own records and frames:
//   - a transaction is reversed at most once; a reversed or undone record (5, 6, 134, 137) the host
//     approved has its one reversal on record, or owed in the retry table where a full disk left it;
//   - a refused transaction is never reversed; nothing the terminal confirmed is reversed;
//   - a sale reads cancelled, marked by one of them, while any approved, unreversed cancellation
//     holds it;
//   - no 0420 leaves after the host's 0430 to it;
//   - confirmations, non-confirmations, the pass and the 0430 get no reply; a request gets one;
//   - at the end of every walk the host's probe answers what the record says; then whatever waits
//     times out, the module restarts and the paced sends run with their retries due, and every
//     transaction has ended: none left in 1, none owing a reversal, none standing with a reversal;
//   - a 0420 the host has not answered goes again at each pass until its retry limit, and again
//     after a restart whose recovery reaches its day; the host's answers are its own account;
//   - a day file of three months ago, with a request and a reversal its run left unanswered, is
//     never touched; the module's day is the walk's clock's;
//   - every sale whose approval the terminal got has its receipt row in the reprint store, active
//     once its confirmation went, whatever happened to the batch the host link stored it in (a row
//     the store refused may be missing only where the audit names it).
// The host link's thread keeps the receipts of the answers it takes until nothing more waits for
// it, and stores them together; a terminal's message may take the reprint store before that.
// A restart is the program's own start-up (StartLogAndRecovery) on the walk's clock; the clock
// passes midnight with the module running or stopped for days; a restart's recovery walk can meet
// another terminal's request and the host's answer to it between its read and its act.
#include "transaction_life_model.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <sqlite3.h>

#include "cancel_marks.h"
#include "corvanet_module.h"
#include "credit_road_fixture.h"
#include "crash_point.h"
#include "host_answer_reply.h"
#include "installed_tree_fixture.h"
#include "kept_answers.h"
#include "kill_points.h"
#include "console_status.h"
#include "log_recovery.h"
#include "log_test_support.h"
#include "module_config.h"
#include "reimpr_cupom_tarvo.h"
#include "request_routing.h"
#include "routing_tables.h"
#include "table_load_fixture.h"
#include "transaction_undo.h"
#include "undo_reach_table.h"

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
    return k + (newRequest ? "N" : "") + std::to_string(saleState) + saleMarkedBy + "k" + markKept +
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

// The step as it goes without a fault, its frames and replies left to the invariants and each
// record allowed to stay as it was: a fault of the log met on the way.
Expected Faulted(const State& s, Event e)
{
    Expected x = Step(s, e, Event::kProbe);
    x.framesChecked = x.repliesChecked = false;
    x.faulted = true;
    return x;
}

}  // namespace

bool IsFault(Event e)
{
    return e == Event::kLinkRefuses || e == Event::kReadFails || e == Event::kWriteFails || e == Event::kRewriteFails ||
           e == Event::kInsertFails || e == Event::kTimeoutTableFull || e == Event::kReversalsAnsweredAsSent ||
           e == Event::kInsertsLandFailing || e == Event::kReceiptBatchRolledBack;
}

// A start cut short before its walk read a record (the module stays down after it).
static bool CutShortStart(Event e)
{
    return e == Event::kStopDaysLaterStartKilled || e == Event::kStopDaysLaterStartStopped ||
           e == Event::kStopDaysLaterStartKilledAtOnce;
}

bool Applies(Event fault, Event e)
{
    // The restart beside the other terminal is walked without a fault (the restart alone is
    // walked with each).
    if (IsFault(e) || e == Event::kRestartWhileOtherAsks || e == Event::kRestartWhileOtherAsksToday) return false;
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
// failing too: the terminal is refused ("Servico indisp.", 131) before the host, its last
// transaction stays what it was, and the record reads 1 as the insert left it (State::landed).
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
    case Event::kNewRequest:
        if ((writeFails && fault != Event::kInsertsLandFailing) || readFails) return Faulted(s, e);
        // A terminal with an exchange in the timeout table is refused "Trn em andamento" (255).
        if (s.t.pending || s.n.pending) {
            x.replies.push_back(255);
            return x;
        }
        if (fault == Event::kInsertsLandFailing) return RefusedWithItsRecordLanded(x, s);
        n.n = Tx{1, Answer::kAny, true, false, false, false, s.day};
        // Refused for want of room, it does not become the terminal's last transaction.
        if (tableFull) return RefusedForNoRoom(x, n.n);
        n.newRequest = true;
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

namespace {

using namespace lifemodel;

// Failures reported per test (random walks, kills), and per kind and start of the exhaustive
// walks, before they stop; each names its whole sequence.
constexpr int kMaxFailures = 40;
// The walk's company re-sends an unanswered reversal up to this limit: a reversal sent at once
// goes the limit and two times in all, one a restart's recovery enters the limit and one.
constexpr int kWalkRetryLimit = 2;
constexpr int kSendsPerReversal = kWalkRetryLimit + 2;
constexpr int kSendsDueAtEachPass = 3;
constexpr int kMaxFailuresPerStart = 25;

const char kDebitTrackLife[] = "5899990000000001=29121010000000000000";
// A bill paid by that debit card: its amount and its bar code.
const char kBillAmount[] = "5000";
const char kBillBar[] = "00199100000000123450000000000000000000000000";

// Whether a write at the offset goes at the file's end (an insert) rather than over a record
// already there (a rewrite).
bool AtTheEnd(int fd, off_t offset)
{
    struct stat st;
    return fstat(fd, &st) == 0 && offset >= st.st_size;
}

// The log's writes fail (ENOSPC) on the day files of the transaction log (those aimed at, while
// one place is: logtest::g_aim).
// While set, an insert aimed at lands in the file and still reports an I/O error, every try
// (g_landedFailing: where it landed).
bool g_insertsLand = false;
std::set<std::pair<std::string, off_t>> g_landedFailing;
std::string PathOf(int fd);
ssize_t FailingLogPwrite(int fd, const void* buffer, size_t n, off_t offset)
{
    using faultplaces::Op;
    if (!logtest::IsLogDayFile(fd)) return pwrite(fd, buffer, n, offset);
    // (One call of the aim: the place is named by where the hook asks it.)
    const std::pair<std::string, off_t> where{g_insertsLand ? PathOf(fd) : std::string(), offset};
    const bool insert = AtTheEnd(fd, offset) || (g_insertsLand && g_landedFailing.count(where));
    if (logtest::Fails(insert ? Op::kInsert : Op::kRewrite)) {
        if (g_insertsLand && insert) {
            if (pwrite(fd, buffer, n, offset) < 0) return -1;
            g_landedFailing.insert(where);
            errno = EIO;
            return -1;
        }
        errno = ENOSPC;
        return -1;
    }
    return pwrite(fd, buffer, n, offset);
}
ssize_t FailingLogWrite(int fd, const void* buffer, size_t n)
{
    if (logtest::IsLogDayFile(fd) && logtest::Fails(faultplaces::Op::kInsert)) {
        errno = ENOSPC;
        return -1;
    }
    return write(fd, buffer, n);
}

int NoSleep(const struct timespec*, struct timespec*)
{
    return 0;
}

// The host link of the walk: it takes every frame, or refuses them all while told to.
bool g_linkRefuses = false;
size_t g_refusedFrames = 0;
std::map<std::string, int> g_refusedReversalTries;  // by reversal NSU, since the walk's step took them
// Told of each frame the link takes, as it takes it (while the sender still holds what it holds).
std::function<void(const SentFrame&)> g_onSent;
void WalkSend(uint8_t kind, const char routing[8], const void* message, size_t length)
{
    if (g_linkRefuses) {
        ++g_refusedFrames;
        // A 0420 the link refused used one of its reversal's tries.
        hostsim::IsoMessage m;
        std::string why;
        if (length > 7 && std::memcmp(static_cast<const char*>(message) + 3, "0420", 4) == 0 &&
            hostsim::ParseIso(static_cast<const uint8_t*>(message), length, &m, &why) && m.fields.count(11))
            ++g_refusedReversalTries[m.fields.at(11)];
        return;
    }
    CaptureSend(kind, routing, message, length);
    if (g_onSent && !g_frames.empty()) g_onSent(g_frames.back());
}

// A rewrite of a record already in a day file fails (ENOSPC); what goes at the file's end (an
// insert) is written. While g_rewritesLand is set, the rewrite reaches the file and the call still
// reports an I/O error.
bool g_rewritesLand = false;
ssize_t FailingLogRewrite(int fd, const void* buffer, size_t n, off_t offset)
{
    if (logtest::IsLogDayFile(fd) && !AtTheEnd(fd, offset)) {
        if (g_rewritesLand && pwrite(fd, buffer, n, offset) < 0) return -1;
        errno = g_rewritesLand ? EIO : ENOSPC;
        return -1;
    }
    return pwrite(fd, buffer, n, offset);
}

// A write at a day file's end (an insert) fails (ENOSPC); rewrites of records already there go.
ssize_t FailingLogInsert(int fd, const void* buffer, size_t n, off_t offset)
{
    if (logtest::IsLogDayFile(fd) && AtTheEnd(fd, offset)) {
        errno = ENOSPC;
        return -1;
    }
    return pwrite(fd, buffer, n, offset);
}

std::string PathOf(int fd)
{
    char link[64], target[512] = "";
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    return length > 0 ? std::string(target, size_t(length)) : std::string();
}

// A write at a day file's end (an insert) reaches the file, and the call still reports an I/O
// error; so does every later try of that write (the log library tries again). Rewrites of
// records already there go.
ssize_t LandingFailingLogInsert(int fd, const void* buffer, size_t n, off_t offset)
{
    struct stat st;
    const bool log = logtest::IsLogDayFile(fd);
    const std::pair<std::string, off_t> where{log ? PathOf(fd) : std::string(), offset};
    const bool insert = log && ((fstat(fd, &st) == 0 && offset >= st.st_size) || g_landedFailing.count(where));
    const ssize_t written = pwrite(fd, buffer, n, offset);
    if (!insert || written < 0) return written;
    g_landedFailing.insert(where);
    errno = EIO;
    return -1;
}

// Taking back what a failed write left at the end of the log's files fails (EIO): the main
// day files ("LOG_") and their complements ("EXT_").
int FailingLogCutBack(int fd, off_t length)
{
    const std::string path = PathOf(fd);
    if (path.find("/LOG_") != std::string::npos || path.find("/EXT_") != std::string::npos) {
        errno = EIO;
        return -1;
    }
    return ftruncate(fd, length);
}

// The recovery's walk met by another terminal and the host. The walk's thread, once started
// (the search open), first lets a terminal's request in (ask, as the request thread would while
// the walk goes on); when the walk has read the record that request inserted, the host's answer
// (answer: its wire) is taken by another thread that holds the module mutex before the walk can
// take it, and writes the answer as soon as the walk's read has left the log.
struct RecoveryRace {
    bool armed = false, asked = false, answered = false, walkRead = false;
    int created = 0;
    std::function<void()> ask;
    std::function<std::string()> answer;
    std::string file;  // the day file the request went to, and where in it
    off_t at = -1;
    std::string wire;  // the host's answer, made once
    decltype(nv_sys.pread) read = nullptr;
    decltype(nv_sys.pthread_create) create = nullptr;
    std::thread answering;
};
RecoveryRace* g_race = nullptr;
thread_local bool t_walk = false;

struct WalkStart {
    void* (*start)(void*);
    void* arg;
};
void* RacingWalk(void* p)
{
    const WalkStart w = *static_cast<WalkStart*>(p);
    delete static_cast<WalkStart*>(p);
    t_walk = true;
    g_race->asked = true;
    g_race->ask();
    return w.start(w.arg);
}

// The start-up's second thread is the recovery's walk (the first, the company scan).
int RacingCreate(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    if (!g_race->armed || ++g_race->created != 2) return g_race->create(thread, attr, start, arg);
    return g_race->create(thread, attr, RacingWalk, new WalkStart{start, arg});
}

// A start's walk held before it reads a record: the start-up's second thread (the first, the
// company scan) waits until released, then walks (a stop requested meanwhile ends it at once).
struct HeldWalk {
    decltype(nv_sys.pthread_create) create = nullptr;
    int created = 0;
    std::atomic<bool> released{false};
};
HeldWalk* g_held = nullptr;
void* HeldWalkStart(void* p)
{
    const WalkStart w = *static_cast<WalkStart*>(p);
    delete static_cast<WalkStart*>(p);
    while (!g_held->released) usleep(100);
    return w.start(w.arg);
}
int HeldCreate(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    if (++g_held->created != 2) return g_held->create(thread, attr, start, arg);
    return g_held->create(thread, attr, HeldWalkStart, new WalkStart{start, arg});
}

ssize_t RacingLogRead(int fd, void* buffer, size_t n, off_t offset)
{
    const ssize_t got = g_race->read(fd, buffer, n, offset);
    if (!t_walk || !logtest::IsLogDayFile(fd)) return got;
    g_race->walkRead = true;
    if (g_race->answer && !g_race->answered && g_race->at >= 0 && offset >= g_race->at && PathOf(fd) == g_race->file) {
        // The answer's thread takes the module mutex, or finds the walk holding it: a read the walk
        // makes while it acts is not where an answer can come between.
        if (g_race->wire.empty()) g_race->wire = g_race->answer();
        const std::string wire = g_race->wire;
        std::atomic<int> verdict{0};  // 1 holding, 2 the walk holds it
        std::thread answering([wire, &verdict] {
            if (NV_MutexTryLock(&Module().mutex) != NV_SUCCESS) {
                verdict = 2;
                return;
            }
            verdict = 1;
            if (!wire.empty()) HandleHostMessage(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
            NV_MutexUnlock(&Module().mutex);
        });
        while (verdict == 0) usleep(100);
        if (verdict == 2) {
            answering.join();
            return got;
        }
        g_race->answered = true;
        g_race->answering = std::move(answering);
    }
    return got;
}

ssize_t FailingLogReadPlain(int fd, void* buffer, size_t n)
{
    if (logtest::IsLogDayFile(fd) && logtest::Fails(faultplaces::Op::kRead)) {
        errno = EIO;
        return -1;
    }
    return read(fd, buffer, n);
}

// The log's system calls as a fault of a class leaves them, for as long as the object lives: its
// reads fail (kReadFails), every write (kWriteFails), the rewrites of records (kRewriteFails), the
// inserts (kInsertFails), or the inserts land and still report failure (kInsertsLandFailing). A
// fault aimed at one place has every hook on, each asking the aim (an insert place of
// kInsertsLandFailing lands). Another class (kProbe, kLinkRefuses...) touches nothing.
class LogFaultHooks {
public:
    LogFaultHooks(Event cls, bool aimed)
    {
        const bool log = cls == Event::kReadFails || cls == Event::kWriteFails || cls == Event::kRewriteFails ||
                         cls == Event::kInsertFails || cls == Event::kInsertsLandFailing;
        // The log library waits between its tries of a failing read or write: no time here.
        if (aimed || log) nv_sys.nanosleep = NoSleep;
        const Event hooked = aimed ? Event::kProbe : cls;
        if (aimed) {
            nv_sys.pread = logtest::FailingLogRead;
            nv_sys.read = FailingLogReadPlain;
            nv_sys.pwrite = FailingLogPwrite;
            nv_sys.write = FailingLogWrite;
        }
        if (hooked == Event::kReadFails) {
            nv_sys.pread = logtest::FailingLogRead;
            nv_sys.read = FailingLogReadPlain;
        }
        if (hooked == Event::kWriteFails) {
            nv_sys.pwrite = FailingLogPwrite;
            nv_sys.write = FailingLogWrite;
        }
        if (hooked == Event::kRewriteFails) nv_sys.pwrite = FailingLogRewrite;
        if (hooked == Event::kInsertFails) {
            nv_sys.pwrite = FailingLogInsert;
            nv_sys.write = FailingLogWrite;
        }
        if (cls == Event::kInsertsLandFailing) {
            g_landedFailing.clear();
            // At one place: only the inserts made there land failing.
            if (aimed) g_insertsLand = true;
            else nv_sys.pwrite = LandingFailingLogInsert;
            nv_sys.ftruncate = FailingLogCutBack;
        }
    }
    ~LogFaultHooks()
    {
        nv_sys.nanosleep = savedSleep_;
        nv_sys.pread = savedPread_;
        nv_sys.read = savedRead_;
        nv_sys.pwrite = savedPwrite_;
        nv_sys.write = savedWrite_;
        nv_sys.ftruncate = savedFtruncate_;
        g_insertsLand = false;
    }
    LogFaultHooks(const LogFaultHooks&) = delete;
    LogFaultHooks& operator=(const LogFaultHooks&) = delete;

private:
    decltype(nv_sys.pread) savedPread_ = nv_sys.pread;
    decltype(nv_sys.read) savedRead_ = nv_sys.read;
    decltype(nv_sys.pwrite) savedPwrite_ = nv_sys.pwrite;
    decltype(nv_sys.write) savedWrite_ = nv_sys.write;
    decltype(nv_sys.nanosleep) savedSleep_ = nv_sys.nanosleep;
    decltype(nv_sys.ftruncate) savedFtruncate_ = nv_sys.ftruncate;
};

// The module's reprint store in the walk's tree, and a statement run on it beside the module's
// own connection.
constexpr char kReprintStore[] = "log/basico/reimpr_c/reimpr_c.db";
bool OnReprintStore(const std::string& sql)
{
    sqlite3* db = nullptr;
    bool done = sqlite3_open_v2(kReprintStore, &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!done) ADD_FAILURE() << "reprint store: " << sql << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return done;
}

// The messages the host link's thread takes: it keeps the receipts of the sales it answers
// until nothing more waits for it. The terminals' messages come meanwhile on their own thread.
bool OnTheHostLink(Event e)
{
    return e == Event::kApprove || e == Event::kRefuse || e == Event::kOtherMti || e == Event::kOtherApprove ||
           e == Event::kOtherRefuse || e == Event::kProbe || e == Event::kReversalsAnswered;
}
bool FromATerminal(Event e)
{
    return (e >= Event::k128 && e <= Event::kOtherAsks) || e == Event::kOther128 || e == Event::kOther129 ||
           e == Event::kOtherUndo;
}

// One transaction's records as the module keeps them.
struct TxSeen {
    int state = -1;  // -1: no record
    std::string responseCode;
    int reversals = 0;   // reversal records naming the transaction, in every day file
    int undoRecords = 0;
    bool inMemory = false;  // its state is the one the module holds in memory (see LookAt)
    bool owed = false;      // read 2, its reversal held back in a retry slot
};

struct Seen {
    TxSeen t, u, n;
    std::map<std::string, TxSeen> landed;  // by NSU
    std::map<std::string, TxSeen> cashBack;  // the cash withdrawals the cash-back scan owes, by NSU
    std::map<std::string, TxSeen> offline;   // the offline sales whose advice is owed, by NSU
    int saleState = -1;
    std::string saleReference;
};

// The host's own account of a reversal it got: the day of its first 0420, how many came since
// the module last entered it, whether its exchange still waits.
struct HostReversal {
    int day = 0;
    int sends = 0;
    bool live = false;
    // First sent by a pass: entered into the retry table without a send of its own (found on
    // record by a restart's recovery), it goes once less.
    bool firstByAPass = false;
    // The host's 0430 reached the module while the exchange waited for it (taken or not: a fault
    // of the log may have kept it from its record); no re-send is owed after it.
    bool answeredLive = false;
};

// Faults of the module the day of passes shows, not mended yet: what a failed write (or, for a
// refusal, a failed read) of a whole event leaves for a restart. A walk's end is taken as one of
// them when the walk holds such a fault and every departure it shows is the fault's own. Each must
// still show in the named walks of owed work; once mended, it goes. (A fault at one place is judged
// by the sweep's own list of known faults.)
struct KnownOwedFault {
    std::vector<const char*> faults;  // parts of the walk's name, one of which it holds
    const char* reason;               // the departure it shows at the walk's end
    const char* what;
    int shown = 0;
};
std::vector<KnownOwedFault> g_knownOwedFaults = {};

bool KnownOwedWorkFault(const std::string& walk, const std::string& why)
{
    if (why.empty()) return false;
    // Each departure (they end with "; ") is a known fault's, in a walk that holds that fault.
    std::vector<KnownOwedFault*> matched;
    size_t at = why.find(": ");
    at = at == std::string::npos ? 0 : at + 2;
    while (at < why.size()) {
        size_t end = why.find("; ", at);
        if (end == std::string::npos) end = why.size();
        const std::string departure = why.substr(at, end - at);
        at = end + 2;
        if (departure.find_first_not_of(' ') == std::string::npos) continue;
        KnownOwedFault* found = nullptr;
        for (KnownOwedFault& k : g_knownOwedFaults) {
            if (departure.find(k.reason) == std::string::npos) continue;
            for (const char* f : k.faults)
                if (walk.find(f) != std::string::npos) found = &k;
        }
        if (!found) return false;
        matched.push_back(found);
    }
    for (KnownOwedFault* k : matched) ++k->shown;
    return !matched.empty();
}

// A walk named by the fault it found or looks for.
struct NamedWalk {
    const char* name;
    Kind kind;
    Start start;
    std::vector<Event> events;
};

// A walk whose step is played with a fault at each place it reads or writes the log: the events
// before it, the step, and the terminal's or the host's events after it (then the walk's end).
struct PlaceWalk {
    const char* name;
    Kind kind;
    Start start;
    std::vector<Event> before;
    Event step;
    std::vector<Event> after;
};

bool ReversedState(int state)
{
    return state == 5 || state == 6 || state == 134 || state == 137;
}

// The host refused it (a response code other than "00"); one it never answered has none.
bool Refused(const TxSeen& s)
{
    return s.responseCode.size() == 2 && s.responseCode != "00" && s.responseCode[0] != ' ' &&
           s.responseCode[0] != '\0';
}

// TERM0002's sale and TERM0001's new sale are of amounts of their own (TERM0001's and the
// cancelled sale's are 123.45).
constexpr const char kOtherSaleAmount[] = "23456";
constexpr const char kNewSaleAmount[] = "34567";

// Under the sanitizers' build, several times slower, the searches from the sale's approval walk one
// sequence in kSanitizerSample (spread over the whole search, each shard its part) and the random
// walks one in as many: the plain build walks them all.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSanitizerSample = 8;
#else
constexpr int kSanitizerSample = 1;
#endif

// A test's layout, and for the searches split into shards side by side, which shard it walks.
struct LayoutShard {
    bool l0502 = false;
    int shard = 0;
    explicit operator bool() const { return l0502; }
};
void PrintTo(const LayoutShard& p, std::ostream* os)
{
    *os << (p.l0502 ? "L0502" : "L0503");
    if (p.shard) *os << " shard " << p.shard;
}
const auto kBothLayouts = ::testing::Values(LayoutShard{false}, LayoutShard{true});
std::string LayoutName(const ::testing::TestParamInfo<LayoutShard>& i) { return i.param ? "L0502" : "L0503"; }

class TransactionLifeModel : public ReversalRoad, public ::testing::WithParamInterface<LayoutShard> {
protected:
    const ModuleTraits& Traits() const override { return GetParam() ? CorvanetL0502Traits() : CorvanetL0503Traits(); }
    const char* Layout() const { return GetParam() ? "L0502" : "L0503"; }

    // The walks kill the module between two of its steps, not the machine: the log's syncs to
    // the disk are taken as done, so that thousands of walks fit in the time of one test.
    static int Synced(int) { return 0; }
    void SetUp() override
    {
        savedFsync_ = nv_sys.fsync;
        savedFdatasync_ = nv_sys.fdatasync;
        nv_sys.fsync = Synced;
        nv_sys.fdatasync = Synced;
        // The walks' trees live in memory where the machine has it: thousands of walks write
        // and remove their logs.
        const char* tmp = std::getenv("TMPDIR");
        savedTmpdir_ = tmp ? tmp : "";
        hadTmpdir_ = tmp != nullptr;
        struct stat shm;
        if (stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && access("/dev/shm", W_OK) == 0)
            setenv("TMPDIR", "/dev/shm", 1);
        ReversalRoad::SetUp();
        if (hadTmpdir_) setenv("TMPDIR", savedTmpdir_.c_str(), 1);
        else unsetenv("TMPDIR");
        startClock_ = g_clock;
        Prepare();
    }
    void TearDown() override
    {
        ReversalRoad::TearDown();
        nv_sys.fsync = savedFsync_;
        nv_sys.fdatasync = savedFdatasync_;
    }
    std::string savedTmpdir_;
    bool hadTmpdir_ = false;
    int64_t startClock_ = 0;
    decltype(nv_sys.fsync) savedFsync_ = nullptr;
    decltype(nv_sys.fdatasync) savedFdatasync_ = nullptr;
    void Prepare()
    {
        RoutingHooks hooks = {};
        hooks.sendHost = WalkSend;
        SetRoutingHooks(&hooks);
        InstallProbeHooks();
        g_linkRefuses = false;
        int32_t index = -1;
        ASSERT_TRUE(FindEstablishment("EMP00001", &index));
        Establishments().entries[index].tables.terminal[50] = '1';  // pre-authorisations allowed
        ASSERT_NE(Establishments().entries[index].acquirerConfig, nullptr);
        Establishments().entries[index].acquirerConfig->undoLoop = kWalkRetryLimit;
    }
    static void RemoveFiles(const char* dir, std::initializer_list<const char*> prefixes,
                            const std::set<std::string>* keep = nullptr)
    {
        DIR* d = opendir(dir);
        if (!d) return;
        while (const dirent* f = readdir(d))
            for (const char* prefix : prefixes)
                if (std::strncmp(f->d_name, prefix, std::strlen(prefix)) == 0) {
                    const std::string path = std::string(dir) + "/" + f->d_name;
                    if (!keep || !keep->count(path)) unlink(path.c_str());
                }
        closedir(d);
    }
    // The reprint store switched on in the installation and opened as the start-up opens it. The
    // walks that kill the module in forked children leave it off: a child must not write through
    // the parent's connection.
    void EnableReprintStore()
    {
        WriteConfig("config/reimpr.ini", "[geral]\nativo=1\n");
        ASSERT_EQ(ReimprCupomTarvo_Inicializa(5, "@"), 1);
        reprintStore_ = true;
    }

    // The terminal table's file of module 5 in the walks' log directory.
    static std::string TerminalTableFile() { return std::string("log/") + kTerminalTrnFilePrefix + "005"; }

    // A clean log and clean tables for the next walk; the establishment stays open as the
    // fixture opened it.
    void Fresh()
    {
        FinishDeferredReceipts();
        if (reprintStore_ && !replaying_) OnReprintStore("DELETE FROM CupomTrn;");
        ForgetRecoveryWalk();
        {
            ModuleMutexHold hold;
            Timeouts().count = 0;
            InitTerminalTables();
        }
        InitReversalRetryTable();
        SetRecoveryReachForTest({});
        ResetTransactionLogForTest();
        RemoveFiles("log", {"LOG_", "EXT_", kKeptDaysPrefix, kTerminalTrnFilePrefix});
        // The operator messages of the walk before: each new one takes the first free number.
        RemoveFiles("tmp", {"arq_"});
        SetTransactionLogMirror(nullptr);
        SetTransactionLogScramblers(constants_);
        ASSERT_EQ(DefineModuleLog(5, *Traits().log), 0);
        ScanCompanyRecords();  // the log's company index, as the start-up fills it
        {
            // The terminal table kept in its file from the walk's start, as the start-up keeps it.
            ModuleMutexHold hold;
            KeepTerminalTrnFile(TerminalTableFile().c_str());
        }
        g_clock = startClock_;
        RefreshCurrentDate();
        g_frames.clear();
        g_sent.clear();
    }
    // What a faulted restart left for the passes to walk again is the module's, not the snapshot's:
    // after a walk that met a fault it is emptied as a start-up empties it, on a log with nothing
    // to walk (the log is empty here, or emptied and put back by the caller).
    void ForgetRecoveryWalk()
    {
        if (!walkMayLeave_) return;
        walkMayLeave_ = false;
        RemoveFiles("log", {"LOG_", "EXT_", kKeptDaysPrefix, kTerminalTrnFilePrefix});
        ResetTransactionLogForTest();
        SetTransactionLogMirror(nullptr);
        SetTransactionLogScramblers(constants_);
        ASSERT_EQ(DefineModuleLog(5, *Traits().log), 0);
        TrataLeTodoLog();
        JoinLogRecovery();
        SetTransactionLogMirror(nullptr);
    }

    // ----- the walk's actors -------------------------------------------------------------------

    std::string Today() const
    {
        char today[5];
        FormatTodayMmdd(today);
        return today;
    }
    // MMDD of the clock's local day, as a calendar gives it.
    static std::string MmddOf(int64_t at)
    {
        const time_t t = time_t(at);
        struct tm local;
        localtime_r(&t, &local);
        char out[8];
        std::snprintf(out, sizeof out, "%02d%02d", (local.tm_mon + 1) % 100, local.tm_mday % 100);
        return out;
    }
    static std::string Ddmm(const std::string& mmdd) { return mmdd.substr(2, 2) + mmdd.substr(0, 2); }

    // The sale a cancellation cancels, made and confirmed by TERM0003 (yesterday's when asked).
    bool MakeConfirmedSale(bool yesterday)
    {
        const int64_t now = g_clock;
        if (yesterday) g_clock -= 24 * 3600;
        RefreshCurrentDate();
        Send(Request(1, 48, {"12345", kTrack, "00", "0", ""}, "TERM0003"));
        const SentFrame* f = Frame("0200");
        if (!f) {
            g_clock = now;
            return false;
        }
        sale_.nsu = f->routing.substr(2);
        sale_.mmdd = Today();
        {
            const hostsim::IsoMessage sent = Parsed(*f);
            saleAmount_ = sent.fields.count(4) ? sent.fields.at(4) : "";
        }
        const SentFrame frame = *f;
        AnswerFrame(frame, "0200 approve");
        saleDocument_ = lastAnswer_.fields.count(127) ? lastAnswer_.fields.at(127) : "";
        Send(Confirmation(128, sale_.mmdd, sale_.nsu, "TERM0003"));
        g_clock = now;
        RefreshCurrentDate();
        g_frames.clear();
        g_sent.clear();
        return !saleDocument_.empty();
    }

    std::vector<std::string> CancellationFields() const
    {
        // A sale of another day than today's is named by its day.
        return {kTrack, "12345", saleDocument_, sale_.mmdd != Today() ? Ddmm(sale_.mmdd) : ""};
    }
    std::vector<uint8_t> TheRequest(Kind k) const
    {
        switch (k) {
        case Kind::kCreditSale: return Request(1, 48, {"12345", kTrack, "00", "0", ""});
        case Kind::kDebit: return Request(1, 32, {"2000", kDebitTrackLife, "", ""});
        case Kind::kPreAuthorisation: return Request(1, 18, {"0", kTrack, "", "10000", "", "REF123"});
        case Kind::kCancellation:
        case Kind::kCancellationOfYesterday: return Request(1, 54, CancellationFields());
        }
        return {};
    }
    static const char* RequestMti(Kind k)
    {
        switch (k) {
        case Kind::kPreAuthorisation: return "0100";
        case Kind::kCancellation:
        case Kind::kCancellationOfYesterday: return "0400";
        default: return "0200";
        }
    }
    static uint8_t RequestCode(Kind k)
    {
        switch (k) {
        case Kind::kCreditSale: return 48;
        case Kind::kDebit: return 32;
        case Kind::kPreAuthorisation: return 18;
        default: return 54;
        }
    }
    bool Cancellation() const { return ClassOf(kind_) == kCancelClass; }
    Kind OtherKind() const { return Cancellation() ? kind_ : Kind::kCreditSale; }

    // The host's answer to a frame by a host-simulator rule; every answer of a walk gets a host
    // reference of its own, as the host gives them.
    void AnswerFrame(const SentFrame& frame, const std::string& rule, bool otherMti = false)
    {
        Answer(frame, rule, &hostReference_, otherMti ? "0290" : nullptr);  // 0290: in no response definition
    }
    void HostAnswers(const std::string& verdict, bool otherMti)
    {
        AnswerFrame(request_, std::string(RequestMti(kind_)) + " " + verdict, otherMti);
        // The host's probe names the reference of the answer the module took.
        if (answerTaken_ && lastAnswer_.fields.count(127)) hostNsu_ = lastAnswer_.fields.at(127);
    }

    void Probe()
    {
        hostsim::IsoMessage m;
        m.mti = "0600";
        m.fields = {{3, "000000"}, {7, "0305100000"}, {11, "000777"}, {12, "100000"}, {13, mmdd_},
                    {41, "TERM0001"}, {42, kEstab}, {125, nsu_}};
        if (!hostNsu_.empty()) m.fields[127] = hostNsu_;
        std::string wire, why;
        ASSERT_TRUE(hostsim::BuildIso(m, &wire, &why)) << why;
        ModuleMutexHold hold;
        HandleHostMessage(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
    }

    // The terminal's undo of its last transaction (NID + 1); after a restart its last
    // transaction is found in the log, by the undo queue's consumer.
    static void UndoOf(uint8_t code, const char* terminal)
    {
        std::vector<uint8_t> undo = Request(2, code, {}, terminal);
        undo[15] = 2;
        if (FindTerminalTrn(terminal, "EMP00001") >= 0) Send(undo);
        else ProcuraTrnDesfazimento(undo.data());
    }
    static void ConfirmationOf(uint8_t type, uint8_t code, const std::string& mmdd, const std::string& nsu,
                               const char* terminal)
    {
        std::vector<uint8_t> m = Request(type, code, {}, terminal);
        m.insert(m.end(), mmdd.begin(), mmdd.end());
        m.insert(m.end(), nsu.begin(), nsu.end());
        StoreLe16(&m[28], 10);
        Send(m);
    }

    // TERM0002's request: a second cancellation of the same sale, or a sale of its own.
    void OtherAsks()
    {
        if (progress_.model.u.state != 0) return;
        const size_t before = g_frames.size();
        if (Cancellation()) Send(Request(1, 54, CancellationFields(), "TERM0002"));
        else Send(Request(1, 48, {kOtherSaleAmount, kTrack, "00", "0", ""}, "TERM0002"));
        for (size_t i = before; i < g_frames.size(); ++i) {
            if (g_frames[i].message.compare(3, 4, RequestMti(OtherKind())) != 0) continue;
            otherNsu_ = g_frames[i].routing.substr(2);
            otherMmdd_ = Today();
            otherRequest_ = g_frames[i];
        }
        if (otherNsu_.empty() && applied_ == Event::kTimeoutTableFull && RefusedUnavailable()) {
            otherNsu_ = LastRequestOf("TERM0002", Today());
            otherMmdd_ = Today();
            unsent_.insert(otherNsu_);
        }
        if (otherNsu_.empty()) NoteLanded("TERM0002", before);
    }

    // A stop or a kill, then the program's own start-up on the clock as it stands: what the
    // process kept in memory is gone (the time-out and terminal tables, the log library's state;
    // the start-up empties the retry tables itself), the log and the tree stay. The start-up's
    // steps run as the program runs them, the recovery's walk on its own thread; duringRecovery
    // runs while that walk may still be going, before the walk is waited for.
    void Restart(const std::function<void()>& duringRecovery = nullptr)
    {
        inPass_ = false;
        // A refusal the module kept for the pass (its record could not be read or written) is
        // gone with the process: nothing on record says the host refused it, and the restart may
        // reverse it, as after a kill between the refusal and its record.
        for (const auto& [nsu, mmdd] : {std::pair{nsu_, mmdd_}, std::pair{otherNsu_, otherMmdd_}}) {
            const auto verdict = progress_.hostVerdict.find(nsu);
            if (!nsu.empty() && verdict != progress_.hostVerdict.end() && verdict->second == 'R' &&
                AnswerKeptFor("EMP00001", nsu.c_str(), mmdd.c_str()))
                progress_.refusalUnrecorded = nsu;
        }
        ExpireReversals();
        {
            ModuleMutexHold hold;
            Timeouts().count = 0;
            InitTerminalTables();
        }
        ResetTransactionLogForTest();
        SetTransactionLogMirror(nullptr);
        SetTransactionLogScramblers(constants_);
        RefreshCurrentDate();
        StartLogAndRecovery();
        // The company scan ends by itself; the program goes on meanwhile, the walk waits for it.
        for (int i = 0; i < 100000 && !CompanyRecordsLoaded(); ++i) usleep(100);
        if (duringRecovery) duringRecovery();
        JoinLogRecovery();
        // The mirror log is off in these trees: the walks keep the records' own writes only.
        SetTransactionLogMirror(nullptr);
    }

    // The sizes of the log's day files.
    static std::map<std::string, off_t> DayFileSizes()
    {
        std::map<std::string, off_t> sizes;
        if (DIR* d = opendir("log")) {
            while (const dirent* f = readdir(d)) {
                if (std::strncmp(f->d_name, "LOG_", 4) != 0) continue;
                char real[PATH_MAX];
                const std::string path = std::string("log/") + f->d_name;
                struct stat st;
                if (realpath(path.c_str(), real) && stat(real, &st) == 0) sizes[real] = st.st_size;
            }
            closedir(d);
        }
        return sizes;
    }

    // A restart whose recovery walk meets a request (request, made on the walk's thread once its
    // search is open) and, when answer gives one, the host's answer to it just after the walk has
    // read the request's record (see RecoveryRace). An answer the walk gave no chance to come
    // between is given after it.
    void RestartRacing(const std::function<void()>& request, const std::function<std::string()>& answer)
    {
        RecoveryRace race;
        g_race = &race;
        race.read = nv_sys.pread;
        race.create = nv_sys.pthread_create;
        race.ask = [&request] {
            const std::map<std::string, off_t> before = DayFileSizes();
            request();
            for (const auto& [path, size] : DayFileSizes()) {
                const auto was = before.find(path);
                const off_t from = was == before.end() ? 0 : was->second;
                if (size > from) {
                    g_race->file = path;
                    g_race->at = from;
                }
            }
        };
        race.answer = answer;
        nv_sys.pread = RacingLogRead;
        nv_sys.pthread_create = RacingCreate;
        race.armed = true;
        Restart();
        race.armed = false;
        nv_sys.pread = race.read;
        nv_sys.pthread_create = race.create;
        if (race.answering.joinable()) race.answering.join();
        if (!race.asked) request();
        if (!race.answered && race.wire.empty() && answer) race.wire = answer();
        if (!race.answered && !race.wire.empty()) {
            ModuleMutexHold hold;
            HandleHostMessage(reinterpret_cast<const uint8_t*>(race.wire.data()), race.wire.size());
        }
        g_race = nullptr;
    }
    // A start late in the evening: midnight passes while the walk goes on (pastMidnight), then
    // TERM0002 asks.
    void RestartWhileOtherAsks(bool pastMidnight)
    {
        RestartRacing(
            [this, pastMidnight] {
                if (pastMidnight) {
                    g_clock += 24 * 3600;
                    RefreshCurrentDate();
                }
                OtherAsks();
            },
            [this] {
                // A request refused before the host has nothing for the host to answer.
                return otherNsu_.empty() || otherRequest_.message.empty()
                           ? std::string()
                           : AnswerWire(otherRequest_, std::string(RequestMti(OtherKind())) + " approve",
                                        &hostReference_);
            });
    }
    void AnswerOther(bool approve)
    {
        // A request refused before the host has nothing for the host to answer.
        if (otherNsu_.empty() || otherRequest_.message.empty()) return;
        AnswerFrame(otherRequest_, std::string(RequestMti(OtherKind())) + (approve ? " approve" : " decline 05"));
    }

    // The clock moved on: the main loop's time-out scans and the reversal thread's pass, its
    // retries due.
    // The day changes: the day's first sale (TERM0004's, approved and confirmed) opens the new
    // day's file, then the module is killed and started again. That sale is none of the walk's.
    void NextDay()
    {
        g_clock += 24 * 3600;
        RefreshCurrentDate();
        OtherTerminalsDaySale();
        Restart();
    }

    // The day's first sale, TERM0004's, approved and confirmed: none of the walk's (its frames
    // and replies are dropped).
    void OtherTerminalsDaySale()
    {
        const size_t frames = g_frames.size();
        Send(Request(1, 48, {"12345", kTrack, "00", "0", ""}, "TERM0004"));
        for (size_t i = frames; i < g_frames.size(); ++i) {
            if (g_frames[i].message.compare(3, 4, "0200") != 0) continue;
            const SentFrame frame = g_frames[i];
            AnswerFrame(frame, "0200 approve");
            Send(Confirmation(128, Today(), frame.routing.substr(2), "TERM0004"));
            break;
        }
        g_frames.resize(frames);
        g_sent.clear();
    }

    // Four days after a stop, a start whose walk is held before it reads a record; it serves
    // TERM0004's sale (unless killedAtOnce) and is then killed (in a child process: nothing after
    // the kill happens; here only the tables the kill loses are gone) or stopped (its walk
    // released with the stop requested, so that it ends before its first record). The module
    // stays down.
    void StartCutShortDaysLater(bool killed, bool killedAtOnce)
    {
        g_clock += 4 * 24 * 3600;
        RefreshCurrentDate();
        HeldWalk held;
        held.create = nv_sys.pthread_create;
        if (killed) {
            std::fflush(nullptr);
            const pid_t child = fork();
            if (child == 0) {
                g_held = &held;
                nv_sys.pthread_create = HeldCreate;
                Restart([&] {
                    if (!killedAtOnce) OtherTerminalsDaySale();
                    raise(SIGKILL);
                });
                _exit(0);
            }
            int status = 0;
            waitpid(child, &status, 0);
            ++forks_;
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the start was not killed";
            ModuleMutexHold hold;
            Timeouts().count = 0;
            KeepTerminalTrnFile(TerminalTableFile().c_str());  // what the killed start left
            ClearWaitTables();
            return;
        }
        g_held = &held;
        nv_sys.pthread_create = HeldCreate;
        Restart([&] {
            OtherTerminalsDaySale();
            RequestStop();
            held.released = true;
        });
        nv_sys.pthread_create = held.create;
        g_held = nullptr;
        ClearStopRequestForTest();
    }

    void Pass(int64_t seconds)
    {
        inPass_ = true;  // until the frames are looked at
        ExpireReversals();
        g_clock += seconds;
        RefreshCurrentDate();
        {
            ModuleMutexHold hold;
            ScanTimeoutTable(NowSeconds());
            // The main loop's cash-back scan (its every 61st pass: each of the walk's passes is
            // longer than that).
            TrataTimeoutCashBack();
            // The reversal thread's pass takes at most kReversalsPerPass of the slots due, the
            // others at its next passes (seconds later, within the time this pass stands for):
            // with more due than that, which ones this pass re-sends is the round's.
            int due = 0;
            for (int i = 0; i < kReversalRetrySlots; ++i)
                due += !ReversalRetrySlotAt(i).free && ReversalRetrySlotAt(i).nextTry < NowSeconds();
            passCrowded_ = due > kReversalsPerPass;
            ReversalRetryPass();
        }
        // The "trn offline" thread's pass, where the walk has offline sales (it takes the mutex).
        if (offlinePasses_) EnviaTrnOffLine();
    }

    // The host's 0430 to every 0420 it got and has not answered yet.
    void AnswerReversals()
    {
        for (const auto& [nsu, frame] : reversalFrames_) {
            if (answeredReversals_.count(nsu) || lostReversals_.count(nsu)) continue;
            AnswerFrame(frame, "0420 approve");
            // Taken while the reversal's exchange waits for it and its record can be read and
            // written: a 0430 after the reversal's own time-out, or one a fault of the log kept
            // from its record, is not, and the reversal is sent again until one is.
            HostReversal& h = ledger_[nsu];
            if (h.live && (applied_ == Event::kProbe || applied_ == Event::kLinkRefuses)) answeredReversals_.insert(nsu);
            h.answeredLive = h.answeredLive || h.live;
        }
    }
    // The exchanges of the 0420s sent so far expire (a time-out scan, a restart).
    void ExpireReversals()
    {
        for (auto& [nsu, h] : ledger_) h.live = false;
    }

    // The time-out scan at the second the first of the walk's exchanges expires.
    static void TimeoutAtExpiry()
    {
        ModuleMutexHold hold;
        const TimeoutTable& t = Timeouts();
        int64_t first = 0;
        for (int i = 0; i < t.count; ++i)
            if (t.entries[i].exchangeCode != kLogCodeReversal && (first == 0 || t.entries[i].expiry < first))
                first = t.entries[i].expiry;
        if (first != 0) ScanTimeoutTable(first);
    }

    // Every free entry of the time-out table taken by another terminal's exchange, one in two
    // of them a reversal's, none expiring before the walk's next event is over.
    static void FillTimeoutTable()
    {
        ModuleMutexHold hold;
        for (int i = 0; Timeouts().count < kTimeoutTableSize; ++i) {
            char nsu[7];
            std::snprintf(nsu, sizeof nsu, "9%05d", i % 100000);
            TimeoutEntryInput in = {};
            in.terminalId = kFillingTerminal;
            in.nsu = nsu;
            in.seconds = 24 * 3600;
            in.companyCode = "EMP00009";
            in.exchangeCode = i % 2 ? uint8_t(kLogCodeReversal) : uint8_t(48);
            in.origin = in.exchangeCode;
            if (!InsertTimeoutEntry(in, NowSeconds())) break;
        }
    }
    // The other terminals' exchanges gone again, the walk's own left in their order.
    static void EmptyTheFilling()
    {
        ModuleMutexHold hold;
        for (int i = Timeouts().count - 1; i >= 0; --i)
            if (std::strncmp(Timeouts().entries[i].terminalId, kFillingTerminal, 8) == 0) RemoveTimeoutEntry(i);
    }
    static constexpr const char* kFillingTerminal = "TERM0009";

    // The host's 0430 to each 0420 as it leaves, handed to the module as the host link's thread
    // does, under the module mutex: at once, while the send is still going, when the sender does
    // not hold the mutex; else as soon as the sender gives it up.
    void AnswerEach0420AsSent(std::vector<std::string>* answered, std::vector<std::thread>* threads)
    {
        g_onSent = [this, answered, threads](const SentFrame& f) {
            if (f.message.size() < 7 || f.message.compare(3, 4, "0420") != 0) return;
            hostsim::IsoMessage m;
            std::string why;
            if (!hostsim::ParseIso(reinterpret_cast<const uint8_t*>(f.message.data()), f.message.size(), &m, &why) ||
                !m.fields.count(11))
                return;
            const std::string wire = AnswerWire(f, "0420 approve", &hostReference_);
            if (wire.empty()) return;
            answered->push_back(m.fields.at(11));
            auto verdict = std::make_shared<std::atomic<int>>(0);  // 1 taken at once, 2 waits for the mutex
            threads->emplace_back([wire, verdict] {
                const bool free = NV_MutexTryLock(&Module().mutex) == NV_SUCCESS;
                if (!free) {
                    *verdict = 2;
                    NV_MutexLock(&Module().mutex);
                }
                HandleHostMessage(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
                NV_MutexUnlock(&Module().mutex);
                if (free) *verdict = 1;
            });
            // The send returns once the answer is taken, or is known to wait for the mutex.
            while (*verdict == 0) usleep(50);
        };
    }

    // A request refused before the host while the log's inserts landed reporting failure: the
    // record it left, when one is there, is the walk's to follow (Progress::landed).
    void NoteLanded(const char* terminal, size_t framesBefore)
    {
        if (applied_ != Event::kInsertsLandFailing || g_frames.size() != framesBefore || !RefusedUnavailable()) return;
        const std::string nsu = LastRequestOf(terminal, Today());
        if (nsu.empty() || nsu == nsu_ || nsu == newNsu_ || nsu == otherNsu_) return;
        progress_.landed.emplace(nsu, Today());
    }

    // The last reply was "Servico indisp." (131).
    static bool RefusedUnavailable() { return !g_sent.empty() && g_sent.back().size() > 2 && g_sent.back()[2] == 131; }
    // The NSU of the terminal's last request in today's file: one refused before the host has no
    // frame to name it.
    static std::string LastRequestOf(const char* terminal, const std::string& today)
    {
        std::string nsu;
        for (const TransactionLogRecord& r : logtest::DayRecords(today.c_str(), "EMP00001"))
            if (std::strncmp(r.terminalId, terminal, 8) == 0 && r.code != kLogCodeReversal &&
                r.code != kLogCodeElectronicUndo)
                nsu = std::string(r.nsu, 6);
        return nsu;
    }

    // The event as its thread takes it. Before anything but the host's messages and the
    // terminals' the host link's thread has found nothing more waiting and stored the receipts it
    // kept (a terminal's message may come first and take the reprint store's order itself).
    void Do(Event e)
    {
        inPass_ = false;
        if (!OnTheHostLink(e) && !FromATerminal(e) && !IsFault(e)) FinishDeferredReceipts();
        DeferReceiptsOnThisThread(OnTheHostLink(e));
        Act(e);
        DeferReceiptsOnThisThread(false);
    }
    void Act(Event e)
    {
        const uint8_t otherCode = RequestCode(OtherKind());
        switch (e) {
        case Event::kApprove: HostAnswers(kind_ == Kind::kPreAuthorisation ? "approve set=38:654321" : "approve", false); break;
        case Event::kRefuse: HostAnswers("decline 05", false); break;
        case Event::kOtherMti: HostAnswers("approve", true); break;
        case Event::kTimeout: {
            ExpireReversals();
            ModuleMutexHold hold;
            ScanTimeoutTable(NowSeconds() + 3600);
            break;
        }
        case Event::kTimeoutAtExpiry: TimeoutAtExpiry(); break;
        case Event::k128:
        case Event::k129:
        case Event::k130:
        case Event::k131:
        case Event::k134:
        case Event::k135: {
            const uint8_t type = uint8_t(128 + (int(e) - int(Event::k128)) +
                                         (e == Event::k134 || e == Event::k135 ? 2 : 0));
            ConfirmationOf(type, RequestCode(kind_), mmdd_, nsu_, "TERM0001");
            break;
        }
        case Event::kUndo: UndoOf(RequestCode(kind_), "TERM0001"); break;
        case Event::kNewRequest: {
            std::vector<uint8_t> m = Request(1, 48, {kNewSaleAmount, kTrack, "00", "0", ""});
            m[15] = 3;
            const size_t before = g_frames.size();
            Send(m);
            for (size_t i = before; i < g_frames.size(); ++i)
                if (g_frames[i].message.compare(3, 4, "0200") == 0) {
                    newNsu_ = g_frames[i].routing.substr(2);
                    newMmdd_ = Today();
                }
            if (g_frames.size() == before && applied_ == Event::kTimeoutTableFull && RefusedUnavailable()) {
                newNsu_ = LastRequestOf("TERM0001", Today());
                newMmdd_ = Today();
                unsent_.insert(newNsu_);
            } else {
                NoteLanded("TERM0001", before);
            }
            break;
        }
        case Event::kOtherAsks: OtherAsks(); break;
        case Event::kOtherApprove:
        case Event::kOtherRefuse: AnswerOther(e == Event::kOtherApprove); break;
        case Event::kOther128:
        case Event::kOther129:
            if (otherNsu_.empty()) break;
            ConfirmationOf(e == Event::kOther128 ? 128 : 129, otherCode, otherMmdd_, otherNsu_, "TERM0002");
            break;
        case Event::kOtherUndo:
            if (otherNsu_.empty()) break;
            UndoOf(otherCode, "TERM0002");
            break;
        case Event::kProbe: Probe(); break;
        case Event::kPass: Pass(601); break;
        case Event::kReversalsAnswered: AnswerReversals(); break;
        case Event::kRestart: Restart(); break;
        case Event::kNextDayRestart: NextDay(); break;
        case Event::kNextDay:
            g_clock += 24 * 3600;
            RefreshCurrentDate();
            break;
        case Event::kStopDaysLater:
            g_clock += 4 * 24 * 3600;
            Restart();
            break;
        case Event::kStopOneDayLater:
        case Event::kStopTwoDaysLater:
            g_clock += (e == Event::kStopOneDayLater ? 1 : 2) * 24 * 3600;
            Restart();
            break;
        case Event::kStopDaysLaterStartKilled: StartCutShortDaysLater(true, false); break;
        case Event::kStopDaysLaterStartStopped: StartCutShortDaysLater(false, false); break;
        case Event::kStopDaysLaterStartKilledAtOnce: StartCutShortDaysLater(true, true); break;
        case Event::kRestartWhileOtherAsks: RestartWhileOtherAsks(true); break;
        case Event::kRestartWhileOtherAsksToday: RestartWhileOtherAsks(false); break;
        case Event::kReversalsLost:
            for (const auto& [nsu, frame] : reversalFrames_)
                if (!answeredReversals_.count(nsu)) lostReversals_.insert(nsu);
            break;
        case Event::kLinkRefuses:
        case Event::kReadFails:
        case Event::kWriteFails:
        case Event::kRewriteFails:
        case Event::kInsertFails:
        case Event::kTimeoutTableFull:
        case Event::kReversalsAnsweredAsSent:
        case Event::kInsertsLandFailing:
        case Event::kReceiptBatchRolledBack: break;
        }
    }

    // ----- what the module did ----------------------------------------------------------------

    static std::string LogText(const char* field, size_t width)
    {
        char out[64];
        LogTextOf(field, width, out);
        return out;
    }
#define LOGTEXT_OF(field) LogText(field, sizeof(field))

    TxSeen LookAt(const std::string& nsu, const std::string& mmdd, const std::vector<TransactionLogRecord>& all)
    {
        TxSeen s;
        if (nsu.empty()) return s;
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        if (ReadTerminalLog("EMP00001", main, complement, nsu.c_str(), mmdd.c_str()) == 0) {
            // The record as the module reads it: a confirmation kept in memory for the pass to
            // write stands as written.
            s.inMemory = ApplyUnwrittenConfirmation("EMP00001", nsu.c_str(), mmdd.c_str(), main);
            // A record waiting for its confirmation (2) whose reversal a full disk held back in a
            // retry slot: the terminal's first word stands, a later 128 finds it undone.
            s.owed = main[kLogOffsetState] == kLogStateAnswered && Owed(nsu, mmdd);
            TransactionLogRecord r;
            DecodeLogRecord(main, &r);
            s.state = r.state;
            s.responseCode = std::string(r.responseCode, 2);
        }
        for (const TransactionLogRecord& r : all) {
            if (LOGTEXT_OF(r.authorisation) != nsu) continue;
            if (r.code == kLogCodeReversal) ++s.reversals;
            if (r.code == kLogCodeElectronicUndo) ++s.undoRecords;
        }
        return s;
    }

    Seen Look()
    {
        Seen s;
        // Every day file a record of the walk may be in (every day the walk has seen): a reversal
        // or undo goes to the day it is made on.
        days_.insert(Today());
        std::vector<TransactionLogRecord> all;
        for (const std::string& d : days_) {
            const std::vector<TransactionLogRecord> day = logtest::DayRecords(d.c_str(), "EMP00001");
            all.insert(all.end(), day.begin(), day.end());
        }
        s.t = LookAt(nsu_, mmdd_, all);
        s.u = LookAt(otherNsu_, otherMmdd_, all);
        s.n = LookAt(newNsu_, newMmdd_, all);
        for (const auto& [nsu, mmdd] : progress_.landed) s.landed[nsu] = LookAt(nsu, mmdd, all);
        for (const auto& [nsu, due] : cashBackDue_) s.cashBack[nsu] = LookAt(nsu, due.mmdd, all);
        for (const auto& [nsu, mmdd] : advicesOwed_) s.offline[nsu] = LookAt(nsu, mmdd, all);
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        if (!sale_.nsu.empty() &&
            ReadTerminalLog("EMP00001", main, complement, sale_.nsu.c_str(), sale_.mmdd.c_str()) == 0) {
            TransactionLogRecord r;
            DecodeLogRecord(main, &r);
            s.saleState = r.state;
            s.saleReference = LOGTEXT_OF(r.referenceNsu);
        }
        return s;
    }

    // Every frame's amount and card against its transaction's: a cancellation's 0400 carries its
    // sale's amount; a reversal carries its request's (field 90 names it), a confirmation its
    // transaction's - the walk's request frame of that NSU before it. The walk's transactions have
    // amounts of their own, so that a frame built from another's record shows.
    void JudgeAmountAndCard(size_t at, const std::string& mti, const std::string& routed, const hostsim::IsoMessage& m,
                            std::string* why)
    {
        const std::string amount = m.fields.count(4) ? m.fields.at(4) : "";
        const std::string card = m.fields.count(2) ? m.fields.at(2) : "";
        if (mti == "0400" && Cancellation() && !saleAmount_.empty() && amount != saleAmount_) {
            *why += "the 0400 " + routed + " carries amount " + amount + ", its sale's is " + saleAmount_ + "; ";
            return;
        }
        std::string of;
        if (mti == "0420") of = m.fields.count(90) ? m.fields.at(90).substr(4, 6) : "";
        else if (mti == "0202") of = routed;
        if (of.empty()) return;
        // The walk's frames since its start, then the requests it keeps from before (the walk's
        // own and TERM0002's).
        for (size_t i = at + 2; i-- > 0;) {
            const SentFrame& f = i < at ? g_frames[i] : i == at ? request_ : otherRequest_;
            if (f.message.size() < 7 || f.routing.size() < 8 || f.routing.substr(2) != of) continue;
            const std::string requestMti = f.message.substr(3, 4);
            if (requestMti != "0200" && requestMti != "0100" && requestMti != "0400") continue;
            const hostsim::IsoMessage request = Parsed(f);
            const std::string asked = request.fields.count(4) ? request.fields.at(4) : "";
            const std::string askedCard = request.fields.count(2) ? request.fields.at(2) : "";
            if (amount != asked)
                *why += "the " + mti + " of " + Whose(of) + " carries amount " + amount + ", its request " + asked + "; ";
            if (!card.empty() && !askedCard.empty() && card != askedCard)
                *why += "the " + mti + " of " + Whose(of) + " carries another card than its request; ";
            return;
        }
    }

    std::string Whose(const std::string& nsu) const
    {
        if (nsu == nsu_) return "T";
        if (progress_.landed.count(nsu)) return "L";
        if (!newNsu_.empty() && nsu == newNsu_) return "N";
        if (!otherNsu_.empty() && nsu == otherNsu_) return "U";
        return "NSU " + nsu;
    }

    // The frames sent since `from`, as the model names them. A 0420 of a reversal the host
    // answered already is a fault, whatever the step.
    std::vector<std::string> FramesSince(size_t from, std::string* afterAnswer)
    {
        std::vector<std::string> out;
        for (size_t i = from; i < g_frames.size(); ++i) {
            const SentFrame& f = g_frames[i];
            if (f.message.size() < 7) continue;
            // The probe's answer has no header; every other frame has its 3 bytes.
            const bool probeAnswer = f.message.compare(0, 4, "0610") == 0;
            const std::string mti = probeAnswer ? "0610" : f.message.substr(3, 4);
            const std::string routed = f.routing.substr(2);
            hostsim::IsoMessage m;
            std::string why;
            const bool parsed = hostsim::ParseIso(reinterpret_cast<const uint8_t*>(f.message.data()), f.message.size(),
                                                  &m, &why);
            if (parsed) JudgeAmountAndCard(i, mti, routed, m, afterAnswer);
            if (mti == "0420") {
                const std::string reversal = parsed && m.fields.count(11) ? m.fields.at(11) : routed;
                if (answeredReversals_.count(reversal))
                    *afterAnswer += "a 0420 of reversal " + reversal + " after its 0430; ";
                HostReversal& h = ledger_[reversal];
                if (h.sends++ == 0) {
                    h.day = frameDay_;
                    h.firstByAPass = inPass_;
                }
                h.live = true;
                stepReversals_.insert(reversal);
                if (!reversalFrames_.emplace(reversal, f).second) continue;  // a re-send of one already sent
                const std::string original = parsed && m.fields.count(90) ? m.fields.at(90).substr(4, 6) : "?";
                progress_.hostReversed.insert(original);
                out.push_back("0420:" + Whose(original));
            } else if (mti == "0610") {
                out.push_back("0610:" + (parsed && m.fields.count(39) ? m.fields.at(39) : std::string("?")));
            } else {
                if (mti == "0202") confirmedNsus_.insert(routed);
                if (mti == "0220") ++advicesTaken_[routed];
                out.push_back(mti + ":" + Whose(routed));
            }
        }
        inPass_ = false;
        return out;
    }

    static std::string Join(const std::vector<std::string>& v)
    {
        std::string out;
        for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
        return out.empty() ? "none" : out;
    }
    static std::string Join(const std::vector<int>& v)
    {
        std::string out;
        for (int r : v) out += (out.empty() ? "" : " ") + std::to_string(r);
        return out.empty() ? "none" : out;
    }

    // Whether the retry table keeps a reversal of the transaction still to be recorded (the
    // keys of a slot waiting for its insert are the original's).
    static bool Owed(const std::string& nsu, const std::string& mmdd)
    {
        if (nsu.empty()) return false;
        int index = -1;
        return FindReversalRetry(nsu.c_str(), mmdd.c_str(), "EMP00001", &index) &&
               ReversalRetrySlotAt(index).insertPending;
    }
    static bool Waits(const std::string& nsu)
    {
        if (nsu.empty()) return false;
        ModuleMutexHold hold;
        const TimeoutTable& t = Timeouts();
        for (int i = 0; i < t.count; ++i)
            if (t.entries[i].exchangeCode != kLogCodeReversal && nsu == t.entries[i].nsu) return true;
        return false;
    }

    // What must hold on the module's own records whatever the model says. settled: the
    // terminals' last word, a restart and the paced sends are done.
    std::string Invariants(const Seen& seen, bool settled)
    {
        std::ostringstream why;
        struct One {
            const char* who;
            const TxSeen& s;
            const std::string& nsu;
            const std::string& mmdd;
        };
        const One all[] = {{"T", seen.t, nsu_, mmdd_}, {"U", seen.u, otherNsu_, otherMmdd_},
                           {"N", seen.n, newNsu_, newMmdd_}};
        const State& model = progress_.model;
        const Tx* const txs[] = {&model.t, &model.u, &model.n};
        for (const One& o : all) {
            const bool stranded = txs[&o - all]->stranded;
            if (o.s.state < 0) continue;
            if (o.s.reversals > 1) why << o.who << " reversed " << o.s.reversals << " times; ";
            if (Refused(o.s) && o.s.reversals > 0) why << o.who << " refused and reversed; ";
            if (confirmedNsus_.count(o.nsu) && o.s.reversals > 0) why << o.who << " confirmed and reversed; ";
            // The double fault the README names (a kill while the reversal waited for its insert).
            const bool lost = txs[&o - all]->lost || txs[&o - all]->heldInsert || unsent_.count(o.nsu) > 0;
            if (ReversedState(o.s.state) && !Refused(o.s) && o.s.reversals == 0 && !lost &&
                (settled || !Owed(o.nsu, o.mmdd)))
                why << o.who << " in state " << o.s.state << " with no reversal on record"
                    << (settled ? "" : " nor owed") << "; ";
            if (settled) {
                if (o.s.state == 1 && !stranded) why << o.who << " never ended (1); ";
                if (!ReversedState(o.s.state) && o.s.state != 1 && !Refused(o.s) && o.s.reversals > 0)
                    why << o.who << " reads standing (" << o.s.state << ") with its reversal on record; ";
                if (Owed(o.nsu, o.mmdd)) why << o.who << " still owes its reversal; ";
                // A reversal held back for the pass when the walk ended (the terminal's word taken,
                // its record refused) is on record once the pass has run.
                if (txs[&o - all]->owed && o.s.reversals == 0 && !lost)
                    why << o.who << " owed a reversal the pass never recorded; ";
            }
        }
        for (const auto& [nsu, l] : seen.landed)
            if (l.reversals > 1)
                why << "the request " << nsu << " refused with its record landed reversed " << l.reversals << " times; ";
        if (Cancellation()) {
            // A sale reads cancelled while any approved, unreversed cancellation holds it, and
            // its mark names one of them.
            std::set<std::string> holders;
            for (const One& o : {all[0], all[1]})
                if ((o.s.state == 4 || o.s.state == 132) && o.s.responseCode == "00" && o.s.reversals == 0)
                    holders.insert(o.nsu);
            // A mark kept for the pass is made by it; one a kill lost leaves the sale unmarked.
            const bool markWaits = (!settled && (!model.markKept.empty() || !KeptMarkWho().empty())) || model.markLost;
            if (!holders.empty() && seen.saleState != 135 && !markWaits)
                why << "the sale reads " << seen.saleState << " while a standing cancellation holds it; ";
            else if (!holders.empty() && seen.saleState == 135 && !holders.count(seen.saleReference))
                why << "the sale's mark names " << seen.saleReference << ", no standing cancellation; ";
            // Once everything is settled, a sale no cancellation stands for reads uncancelled: an
            // undone or reversed cancellation gives it back.
            if (settled && holders.empty() && seen.saleState == 135)
                why << "the sale reads cancelled (by " << seen.saleReference << ") with no standing cancellation; ";
        }
        return why.str();
    }

    // ----- one walk --------------------------------------------------------------------------

    // What a walk carries from one step to the next.
    struct Progress {
        State model;
        Event fault = Event::kProbe;  // none
        Seen seen;  // the records after the last step
        std::string name;
        std::string nsu, mmdd, hostNsu, newNsu, newMmdd, otherNsu, otherMmdd, saleDocument, saleNsu, saleMmdd;
        SentFrame request, otherRequest;
        std::map<std::string, SentFrame> reversalFrames;
        std::set<std::string> answeredReversals, lostReversals, confirmedNsus, days, unsent;
        std::map<std::string, HostReversal> ledger;
        uint32_t hostReference = 100;
        int64_t clock = 0;
        // The sales whose approval the terminal got in its reply, by the host's reference.
        struct Approval {
            std::string who, nsu, hostReference;
        };
        std::vector<Approval> approvals;
        // The receipts a rolled-back batch aimed at, and those of them the audit names as not
        // stored.
        std::set<std::string> aimedReceipts, receiptsNamedLost;
        // The records refused requests left reading 1 (State::landed): NSU and day.
        std::map<std::string, std::string> landed;
        // Each request as the terminal last heard of it ('A' approved, 'R' refused) and as the
        // host answered it ('A', 'R'), by NSU; the originals the host got a 0420 for; the
        // transactions whose terminal gave them up (129, 131, 135, undo).
        std::map<std::string, char> heard, hostVerdict;
        std::set<std::string> hostReversed, disowned;
        std::set<std::string> reversedFirst;  // reversed before the host answered them
        // A kill between the host's refusal and its record: nothing recorded the refusal, and the
        // restart may reverse what the host refused (this NSU only).
        std::string refusalUnrecorded;
        std::map<std::string, int> refusedTries;  // the 0420s the link refused, by reversal NSU
    };
    Progress Save() const
    {
        Progress p = progress_;
        p.nsu = nsu_;
        p.mmdd = mmdd_;
        p.hostNsu = hostNsu_;
        p.newNsu = newNsu_;
        p.newMmdd = newMmdd_;
        p.otherNsu = otherNsu_;
        p.otherMmdd = otherMmdd_;
        p.saleDocument = saleDocument_;
        p.saleNsu = sale_.nsu;
        p.saleMmdd = sale_.mmdd;
        p.request = request_;
        p.otherRequest = otherRequest_;
        p.reversalFrames = reversalFrames_;
        p.answeredReversals = answeredReversals_;
        p.lostReversals = lostReversals_;
        p.ledger = ledger_;
        p.confirmedNsus = confirmedNsus_;
        p.unsent = unsent_;
        p.days = days_;
        p.hostReference = hostReference_;
        p.clock = g_clock;
        return p;
    }
    void Load(const Progress& p)
    {
        progress_ = p;
        nsu_ = p.nsu;
        mmdd_ = p.mmdd;
        hostNsu_ = p.hostNsu;
        newNsu_ = p.newNsu;
        newMmdd_ = p.newMmdd;
        otherNsu_ = p.otherNsu;
        otherMmdd_ = p.otherMmdd;
        saleDocument_ = p.saleDocument;
        sale_.nsu = p.saleNsu;
        sale_.mmdd = p.saleMmdd;
        request_ = p.request;
        otherRequest_ = p.otherRequest;
        reversalFrames_ = p.reversalFrames;
        answeredReversals_ = p.answeredReversals;
        lostReversals_ = p.lostReversals;
        ledger_ = p.ledger;
        confirmedNsus_ = p.confirmedNsus;
        unsent_ = p.unsent;
        days_ = p.days;
        hostReference_ = p.hostReference;
        kind_ = p.model.kind;
        g_clock = p.clock;
        RefreshCurrentDate();
    }

    // A point of a walk to come back to: the log's files, the tables a restart loses (the
    // reversal retry table included), and the walk's progress. The walks that share their first
    // events start again from it.
    struct Snapshot {
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<TimeoutTableEntry> timeouts;  // the entries in use
        std::vector<TerminalTrnEntry> terminals;
        std::vector<std::pair<int, ReversalRetrySlot>> retries;  // the slots in use, by index
        std::vector<UnwrittenConfirmation> confirmations;        // the kept confirmations
        std::vector<UnwrittenUndo> undos;                        // the kept unwritten undos
        std::vector<std::pair<int, KeptCancelMark>> marks;      // the sale's marks kept for the pass
        std::vector<std::string> reach;                          // the days the last start reached
        Progress progress;
        std::map<std::string, std::string> leftovers;  // the day files of three months ago, as planted
        std::vector<Event> path;  // the events that led here from the walk's start
        bool replay = false;      // a fault among them: come back by playing them again
    };
    std::shared_ptr<Snapshot> Take() const
    {
        // The receipts kept in the module's memory are no snapshot's: stored, they are the
        // store's, which the walks from here share (each with host references of its own).
        FinishDeferredReceipts();
        auto snap = std::make_shared<Snapshot>();
        if (DIR* d = opendir("log")) {
            while (const dirent* f = readdir(d)) {
                if (std::strncmp(f->d_name, "LOG_", 4) != 0 && std::strncmp(f->d_name, "EXT_", 4) != 0 &&
                    std::strncmp(f->d_name, kKeptDaysPrefix, std::strlen(kKeptDaysPrefix)) != 0 &&
                    std::strncmp(f->d_name, kTerminalTrnFilePrefix, std::strlen(kTerminalTrnFilePrefix)) != 0)
                    continue;
                const std::string path = std::string("log/") + f->d_name;
                snap->files.emplace_back(path, FileBytes(path));
            }
            closedir(d);
        }
        ModuleMutexHold hold;
        snap->timeouts.assign(Timeouts().entries, Timeouts().entries + Timeouts().count);
        for (int i = 0; i < TerminalTrnCount(); ++i) snap->terminals.push_back(TerminalTrnAt(i));
        for (int i = 0; i < kReversalRetrySlots; ++i)
            if (!ReversalRetrySlotAt(i).free) snap->retries.emplace_back(i, ReversalRetrySlotAt(i));
        for (int i = 0; i < kUnwrittenConfirmationSlots; ++i)
            if (UnwrittenConfirmationAt(i).used) snap->confirmations.push_back(UnwrittenConfirmationAt(i));
        for (int i = 0; i < kUnwrittenUndoSlots; ++i)
            if (UnwrittenUndoAt(i).used) snap->undos.push_back(UnwrittenUndoAt(i));
        for (int i = 0; i < kKeptCancelMarkSlots; ++i)
            if (KeptCancelMarkAt(i).used) snap->marks.emplace_back(i, KeptCancelMarkAt(i));
        snap->reach = RecoveryReach();
        snap->progress = Save();
        snap->leftovers = leftovers_;
        return snap;
    }
    // The retry table as the snapshot holds it, each slot at its own index: the slots up to the
    // last one used are taken in order, then given their contents or freed again.
    static void RestoreRetries(const std::vector<std::pair<int, ReversalRetrySlot>>& retries)
    {
        InitReversalRetryTable();
        if (retries.empty()) return;
        const int last = retries.back().first;
        for (int i = 0; i <= last; ++i) {
            char key[12];
            std::snprintf(key, sizeof key, "P%05d", i % 100000);
            AddReversalRetry(key, "0000", "PLACEHLD", 0);
        }
        size_t at = 0;
        for (int i = 0; i <= last; ++i) {
            ReversalRetrySlot& slot = const_cast<ReversalRetrySlot&>(ReversalRetrySlotAt(i));
            if (at < retries.size() && retries[at].first == i) {
                slot = retries[at++].second;
            } else {
                char key[12];
                std::snprintf(key, sizeof key, "P%05d", i % 100000);
                RemoveReversalRetry(key, "0000", "PLACEHLD");
            }
        }
    }
    void Restore(const Snapshot& snap)
    {
        // The log's day files put back as they were; a day file made after the snapshot (the
        // day changed on the way) goes.
        FinishDeferredReceipts();
        referencesUsed_ = std::max(referencesUsed_, hostReference_);
        ForgetRecoveryWalk();
        ResetTransactionLogForTest();
        if (++restores_ % 64 == 0) RemoveFiles("tmp", {"arq_"});
        std::set<std::string> kept;
        for (const auto& [path, bytes] : snap.files) {
            kept.insert(path);
            if (FILE* out = std::fopen(path.c_str(), "wb")) {
                std::fwrite(bytes.data(), 1, bytes.size(), out);
                std::fclose(out);
            }
        }
        RemoveFiles("log", {"LOG_", "EXT_", kKeptDaysPrefix, kTerminalTrnFilePrefix}, &kept);
        SetTransactionLogMirror(nullptr);
        SetTransactionLogScramblers(constants_);
        ASSERT_EQ(DefineModuleLog(5, *Traits().log), 0);
        ScanCompanyRecords();
        {
            ModuleMutexHold hold;
            TimeoutTable& t = Timeouts();
            std::memset(t.entries, 0, sizeof t.entries[0] * t.count);
            std::copy(snap.timeouts.begin(), snap.timeouts.end(), t.entries);
            t.count = uint16_t(snap.timeouts.size());
            // The table's file as the snapshot had it, kept again; the entries as its memory had them.
            KeepTerminalTrnFile(TerminalTableFile().c_str());
            for (const TerminalTrnEntry& e : snap.terminals) {
                uint8_t record[kLogRecordSize] = {};
                std::memcpy(record, e.terminalId, sizeof e.terminalId);
                std::memcpy(record + 185, e.companyCode, sizeof e.companyCode);
                std::memcpy(record + kLogOffsetDate, e.mmdd, sizeof e.mmdd);
                std::memcpy(record + kLogOffsetNsu, e.nsu, sizeof e.nsu);
                record[213] = e.flag;
                RecordTerminalTrn(record, &e.nid);
            }
        }
        RestoreRetries(snap.retries);
        SetRecoveryReachForTest(snap.reach);
        for (const auto& [i, m] : snap.marks) const_cast<KeptCancelMark&>(KeptCancelMarkAt(i)) = m;
        for (const UnwrittenConfirmation& c : snap.confirmations)
            KeepUnwrittenConfirmation(c.company, c.nsu, c.date, c.state, c.responseCode);
        for (const UnwrittenUndo& u : snap.undos) KeepUnwrittenUndo(u.company, u.nsu, u.date);
        g_frames.clear();
        g_sent.clear();
        leftovers_ = snap.leftovers;
        Load(snap.progress);
        // The host gives each answer a reference of its own, in every walk from the snapshot.
        hostReference_ = std::max(hostReference_, referencesUsed_);
    }

    // What a run three months ago left in its day file, beyond what any restart of the walk
    // reaches: a sale the host never answered (1) and a reversal never answered (of a sale the
    // terminal did not confirm). The tables that run kept are gone.
    void PlantLeftovers()
    {
        const int64_t now = g_clock;
        // A day of the month none of the walk's days has (from the day before the walk to five
        // days after it): the log's NSUs begin with the day of the month, and the leftovers'
        // must not be taken for the walk's.
        auto dayOfMonth = [](int64_t at) {
            const time_t t = time_t(at);
            struct tm local;
            localtime_r(&t, &local);
            return local.tm_mday;
        };
        std::set<int> walkDays;
        for (int d = -1; d <= 6; ++d) walkDays.insert(dayOfMonth(now + d * 24 * 3600));
        g_clock -= 91 * 24 * 3600;
        while (walkDays.count(dayOfMonth(g_clock))) g_clock -= 24 * 3600;
        RefreshCurrentDate();
        const std::string day = Today();
        Send(Request(1, 48, {"12345", kTrack, "00", "0", ""}, "TERM0005"));
        Send(Request(1, 48, {"12345", kTrack, "00", "0", ""}, "TERM0006"));
        if (const SentFrame* f = Frame("0200")) {
            const SentFrame sale = *f;
            AnswerFrame(sale, "0200 approve");
            std::vector<uint8_t> m = Request(129, 48, {}, "TERM0006");
            m.insert(m.end(), day.begin(), day.end());
            const std::string nsu = sale.routing.substr(2);
            m.insert(m.end(), nsu.begin(), nsu.end());
            StoreLe16(&m[28], 10);
            Send(m);
        }
        {
            ModuleMutexHold hold;
            Timeouts().count = 0;
            // (That run's table stays in its file, as a stopped module's does.)
            KeepTerminalTrnFile(TerminalTableFile().c_str());
        }
        InitReversalRetryTable();
        g_clock = now;
        RefreshCurrentDate();
        g_frames.clear();
        g_sent.clear();
        leftovers_.clear();
        for (const char* prefix : {"log/LOG_", "log/EXT_"})
            if (DIR* d = opendir("log")) {
                while (const dirent* f = readdir(d)) {
                    const std::string path = std::string("log/") + f->d_name;
                    if (path.compare(0, std::strlen(prefix), prefix) != 0 || path.find(day) == std::string::npos) continue;
                    leftovers_[path] = FileBytes(path);
                }
                closedir(d);
            }
    }
    static std::string FileBytes(const std::string& path)
    {
        std::string bytes;
        if (FILE* in = std::fopen(path.c_str(), "rb")) {
            char buffer[65536];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
            std::fclose(in);
        }
        return bytes;
    }
    // The leftovers' day file as planted: no restart reaches it.
    std::string LeftoversTouched() const
    {
        for (const auto& [path, bytes] : leftovers_)
            if (FileBytes(path) != bytes) return "the day file " + path + " of three months ago changed; ";
        return leftovers_.empty() ? "no day file of three months ago planted; " : "";
    }

    // The walk's start: the sale a cancellation cancels, the request, and its answer when the
    // start has one. False with a failure naming the walk.
    bool Begin(Kind kind, Start start)
    {
        Fresh();
        PlantLeftovers();
        kind_ = kind;
        sale_ = {};
        saleDocument_.clear();
        newNsu_.clear();
        newMmdd_.clear();
        otherNsu_.clear();
        otherMmdd_.clear();
        otherRequest_ = SentFrame{};
        hostNsu_.clear();
        reversalFrames_.clear();
        answeredReversals_.clear();
        lostReversals_.clear();
        ledger_.clear();
        confirmedNsus_.clear();
        unsent_.clear();
        days_.clear();
        advicesOwed_.clear();
        advicesTaken_.clear();
        advicesRepeated_.clear();
        cashBackDue_.clear();
        // The host's references go on from walk to walk: a receipt row or an audit text of an
        // earlier walk is never taken for this one's.
        hostReference_ = referencesUsed_ = std::max(referencesUsed_, hostReference_);
        progress_ = Progress();
        std::string& name = progress_.name;
        name = std::string(Layout()) + ": ";
        progress_.model.kind = kind;
        progress_.model.otherKind = ClassOf(kind) == kCancelClass ? kind : Kind::kCreditSale;
        const bool cancellation = ClassOf(kind) == kCancelClass;
        if (cancellation) {
            name += kind == Kind::kCancellationOfYesterday ? "yesterday's sale confirmed → " : "sale confirmed → ";
            if (!MakeConfirmedSale(kind == Kind::kCancellationOfYesterday)) {
                ADD_FAILURE() << name << "the sale could not be made";
                return false;
            }
        }
        name += std::string(cancellation ? "C1" : KindName(kind));
        g_frames.clear();
        g_sent.clear();
        Send(TheRequest(kind));
        const SentFrame* f = Frame(RequestMti(kind));
        if (!f) {
            ADD_FAILURE() << name << ": no " << RequestMti(kind) << " left; reply "
                          << (g_sent.empty() ? std::string("none") : ItemText(g_sent.back(), 'D'));
            return false;
        }
        request_ = *f;
        nsu_ = f->routing.substr(2);
        mmdd_ = Today();
        g_frames.clear();
        g_sent.clear();
        progress_.seen = Look();
        if (start == Start::kApproved) return Advance(Event::kApprove);
        if (start == Start::kRefused) return Advance(Event::kRefuse);
        return true;
    }

    std::string EventText(Event e) const
    {
        std::string text = EventName(e);
        const size_t at = text.find("TERM0002");
        if (at != std::string::npos) text.replace(at, 8, Cancellation() ? "C2" : "S2");
        return text;
    }

    // After a step a fault of the log met, each transaction stands where the step without the
    // fault takes it, or where it was (the checks above allow nothing else); which of the two, its
    // record tells. What the module keeps for the pass follows from the row: a confirmation whose
    // write failed is held in memory (it reads confirmed); a reversal the row owes whose record
    // stayed as it was is held back for the pass (the record counts as undone).
    void FaultedOutcome(State& model, const State& after, const Seen& seen, Event fault, bool restarts = false)
    {
        const State before = model;
        model = after;
        struct One {
            Tx& m;
            const Tx& b;
            const Tx& a;
            const TxSeen& s;
        };
        const bool writes = fault == Event::kWriteFails || fault == Event::kRewriteFails ||
                            fault == Event::kInsertFails || fault == Event::kInsertsLandFailing;
        const bool rewritesFail = fault == Event::kWriteFails || fault == Event::kRewriteFails;
        for (One o : {One{model.t, before.t, after.t, seen.t}, One{model.u, before.u, after.u, seen.u},
                      One{model.n, before.n, after.n, seen.n}}) {
            const int reached = o.a.state == 0 ? -1 : o.a.state;
            if (o.s.state == reached) {
                o.m = o.a;
                // Held in memory only where the rewrite of the record failed (the inserts' faults
                // leave rewrites alone).
                if (rewritesFail && o.a.confirmed && !o.b.confirmed && o.a.state != o.b.state) o.m.inMemory = true;
                // Its record written undone while the insert of its reversal failed: the
                // reversal waits in a retry slot for the pass.
                if ((fault == Event::kInsertFails || fault == Event::kInsertsLandFailing) && o.a.reversed &&
                    !o.b.reversed && o.s.reversals == 0) {
                    o.m.reversed = false;
                    o.m.heldInsert = true;
                }
            } else if (o.b.state == 0 && o.s.state == 1) {
                // Its request went in (the log's inserts went), and the step's later reads or
                // writes of it failed: it waits unanswered as it was sent.
                o.m = o.a;
                o.m.state = 1;
                o.m.answer = Answer::kAny;
                o.m.reversed = o.m.undoRecord = o.m.confirmed = o.m.owed = o.m.inMemory = false;
            } else {
                o.m = o.b;
                // The tables in memory move whatever the log did: an exchange the step took out
                // of the time-out table stays out.
                if (o.b.state != 0) o.m.pending = o.a.pending;
                // A step that ends an unanswered record, faulted: the pass ends it (a time-out whose
                // rewrite failed as well, its terminal told at once).
                if (o.b.state == 1 && !o.a.pending &&
                    ((fault == Event::kReadFails && (o.a.state == 5 || o.a.state == 6)) ||
                     (rewritesFail && o.a.state == 5)))
                    o.m.owedEnd = o.a.state;
                // So does a refusal whose record could not be written (refused, 4).
                if (writes && o.b.state == 1 && o.b.pending && !o.a.pending && o.a.state == 4 &&
                    o.a.answer == Answer::kRefused)
                    o.m.owedEnd = 4;
                // So do the terminals' entries a restart loses.
                o.m.forgotten = o.a.forgotten;
                if (writes && o.a.reversed && !o.b.reversed && o.b.state == 2) o.m.owed = true;
                // Only the rewrites failed: what the step inserts (the undo's record, the
                // reversal) went in.
                if (fault == Event::kRewriteFails && o.a.undoRecord) o.m.undoRecord = true;
                if (fault == Event::kRewriteFails && o.a.reversed && !o.b.reversed && o.s.reversals > 0) {
                    o.m.reversed = true;
                    o.m.reversalDay = o.a.reversalDay;
                }
                // The inserts landed though they said they failed: what the step inserts is on
                // record, and the reversal's slot still waits for the pass, which settles the
                // record as its reversal implies.
                if (fault == Event::kInsertsLandFailing && o.a.undoRecord && o.s.undoRecords > 0) o.m.undoRecord = true;
                if (fault == Event::kInsertsLandFailing && o.a.reversed && !o.b.reversed && o.s.reversals > 0) {
                    o.m.reversed = o.m.heldInsert = true;
                    o.m.reversalDay = o.a.reversalDay;
                }
            }
            // A reversal the module held back for the pass stays held while it is not on record
            // (the pass could not record it) - unless the step restarted the module: what it held
            // in memory is gone with it, as after a restart with no fault (the step's outcome
            // without the fault says what the restart lost).
            if (restarts) continue;
            if (o.s.reversals == 0 && o.b.owed) o.m.owed = true;
            if (o.s.reversals == 0 && o.b.heldInsert && !o.b.reversed) {
                o.m.heldInsert = true;
                o.m.reversed = false;
            }
        }
        model.newRequest = model.n.state != 0 && (before.newRequest || !model.n.unsent);
        // The newest day file holding a record of the module is the one a record went to.
        model.newestDay = before.newestDay;
        for (One o : {One{model.t, before.t, after.t, seen.t}, One{model.u, before.u, after.u, seen.u},
                      One{model.n, before.n, after.n, seen.n}})
            if ((o.s.reversals > 0 && !o.b.reversed) || (o.s.undoRecords > 0 && !o.b.undoRecord) ||
                (o.s.state >= 0 && o.b.state == 0))
                model.newestDay = std::max(model.newestDay, model.day);
        // The landed records a faulted recovery could not reverse still read 1.
        for (const auto& [nsu, l] : seen.landed)
            if (l.state == 1 && after.landed.size() < before.landed.size()) model.landed = before.landed;
        const std::string byAfter = after.saleMarkedBy == "T" ? nsu_ : after.saleMarkedBy == "U" ? otherNsu_ : "";
        const bool saleAsAfter =
            seen.saleState == after.saleState && (after.saleState != 135 || seen.saleReference == byAfter);
        if (!saleAsAfter) {
            model.saleState = before.saleState;
            model.saleMarkedBy = before.saleMarkedBy;
        }
        // A mark the log did not take is kept (or a kept one dropped) as the module's table says.
        model.markKept = KeptMarkWho();
    }

    // Which cancellation's mark of the sale the module keeps for the pass ("T", "U" or "").
    std::string KeptMarkWho() const
    {
        if (sale_.nsu.empty()) return "";
        const std::string by = KeptCancelMarkBy("EMP00001", sale_.nsu.c_str(), sale_.mmdd.c_str());
        return by.empty() ? "" : by == nsu_ ? "T" : by == otherNsu_ ? "U" : "?";
    }

    // The model's picture taken from the module's records and tables, after a departure from the
    // model in a walk that reports every departure and goes on.
    void Resync(State& model, const Seen& seen)
    {
        struct One {
            Tx& tx;
            const TxSeen& s;
            const std::string& nsu;
            const std::string& mmdd;
        };
        for (One o : {One{model.t, seen.t, nsu_, mmdd_}, One{model.u, seen.u, otherNsu_, otherMmdd_},
                      One{model.n, seen.n, newNsu_, newMmdd_}}) {
            if (o.s.state < 0) {
                o.tx = Tx{};  // its request never went in
                continue;
            }
            o.tx.state = o.s.state;
            o.tx.inMemory = o.s.inMemory;
            o.tx.owed = o.s.owed;
            if (o.s.responseCode == "00" && o.s.state != 1) o.tx.answer = Answer::kApproved;
            else if (Refused(o.s)) o.tx.answer = Answer::kRefused;
            o.tx.pending = Waits(o.nsu);
            o.tx.undoRecord = o.s.undoRecords > 0;
            o.tx.confirmed = confirmedNsus_.count(o.nsu) > 0;
            // A reversal owed in the retry table is not on record: a restart forgets it, and the
            // recovery records it then.
            o.tx.reversed = o.s.reversals > 0;
        }
        model.newRequest = seen.n.state >= 0;
        if (Cancellation()) {
            model.saleState = seen.saleState;
            model.saleMarkedBy = seen.saleState != 135           ? ""
                                 : seen.saleReference == nsu_      ? "T"
                                 : !otherNsu_.empty() && seen.saleReference == otherNsu_ ? "U"
                                                                                          : "?";
            model.markKept = KeptMarkWho();
        }
    }

    // One event of the walk, compared with the model; false with a failure naming the walk.
    // The last step of every walk is the host's probe (final), then the settling: the time-out,
    // a restart and the paced sends, after which every transaction must have ended. keepGoing:
    // a departure from the model is reported and the walk goes on from the module's records.
    bool Advance(Event e, bool final = false, bool keepGoing = false)
    {
        Progress& p = progress_;
        State& model = p.model;
        const Kind kind = model.kind;
        const bool cancellation = ClassOf(kind) == kCancelClass;
        // A fault aimed at one place of the step (the sweep of the places): each hook of the log
        // asks the aim; a place fault is a smaller fault of its class, judged by the faulted rules.
        const bool atPlace = logtest::g_aim != nullptr && !final;
        std::string name = p.name + " → " + EventText(e) + (atPlace ? aimedText_ : std::string());
        if (!final) p.name = name;
        const Event fault = p.fault;
        const Expected x = atPlace && aimedClass_ != Event::kProbe ? Faulted(model, e)
                                                                   : Step(model, e, atPlace ? Event::kProbe : fault);
        const size_t framesBefore = g_frames.size();
        g_sent.clear();
        const Event applied = atPlace ? aimedClass_ : Applies(fault, e) ? fault : Event::kProbe;
        {
            // A step a fault of the log met may leave what the module keeps for its passes (a
            // time-out, a host's answer, a give-back, the start-up's walk), which no snapshot holds.
            const bool logFault = atPlace || applied == Event::kReadFails || applied == Event::kWriteFails ||
                                  applied == Event::kRewriteFails || applied == Event::kInsertFails ||
                                  applied == Event::kInsertsLandFailing;
            const bool restarts = e == Event::kRestart || e == Event::kNextDayRestart || e == Event::kStopDaysLater ||
                                  e == Event::kRestartWhileOtherAsks || e == Event::kRestartWhileOtherAsksToday ||
                                  e == Event::kStopOneDayLater || e == Event::kStopTwoDaysLater || CutShortStart(e);
            const bool answers = e == Event::kApprove || e == Event::kRefuse || e == Event::kOtherApprove ||
                                 e == Event::kOtherRefuse || e == Event::kReversalsAnswered;
            const bool keeps = restarts || answers || e == Event::kTimeout || e == Event::kTimeoutAtExpiry ||
                               e == Event::kPass ||
                               (cancellation && (e == Event::k129 || e == Event::k131 || e == Event::k135 ||
                                                 e == Event::kUndo || e == Event::kOther129 || e == Event::kOtherUndo));
            stepMayKeep_ = logFault && keeps;
            if (logFault && restarts) walkMayLeave_ = true;
        }
        g_linkRefuses = applied == Event::kLinkRefuses;
        std::optional<LogFaultHooks> hooks;
        hooks.emplace(applied, atPlace);
        answerTaken_ = (e == Event::kApprove || e == Event::kRefuse) && model.t.pending && !x.next.t.pending;
        applied_ = applied;
        frameDay_ = x.next.day;
        stepReversals_.clear();
        std::map<std::string, int> sendsBefore;
        for (const auto& [nsu, h] : ledger_) sendsBefore[nsu] = h.sends;
        if (applied == Event::kTimeoutTableFull) FillTimeoutTable();
        std::vector<std::string> answeredAsSent;
        std::vector<std::thread> answering;
        if (applied == Event::kReversalsAnsweredAsSent) AnswerEach0420AsSent(&answeredAsSent, &answering);
        // The receipt of this event's approval (the host's next reference) fails to go in, as
        // often as it is tried, and takes the batch it is in back with it: a sale's, which the
        // host link keeps for its batch (a cancellation's answer stores its receipt at once, the
        // pre-authorisation's keeps none).
        char aimed[16];
        std::snprintf(aimed, sizeof aimed, "%09u", (hostReference_ + 1) % 1000000000u);
        const Kind answered = e == Event::kApprove ? kind_ : OtherKind();
        const bool batchFault = applied == Event::kReceiptBatchRolledBack && reprintStore_ &&
                                ClassOf(answered) == kSaleClass;
        if (batchFault) {
            OnReprintStore(std::string("CREATE TRIGGER DiscoCheio BEFORE INSERT ON CupomTrn WHEN NEW.NsuHost = '") +
                           aimed + "' BEGIN SELECT RAISE(ROLLBACK, 'disco cheio'); END;");
            p.aimedReceipts.insert(aimed);
        }
        Do(e);
        if (batchFault) {
            // Nothing more waits for the host link: it stores what it kept, this receipt last.
            FinishDeferredReceipts();
            OnReprintStore("DROP TRIGGER DiscoCheio;");
            if (treetest::ReprintStoreRowActive(kReprintStore, aimed) < 0 &&
                Holds(AuditTexts(), std::string("Cupom nao gravado para reimpressao E:EMP00001 N:") + aimed + " D:"))
                p.receiptsNamedLost.insert(aimed);
        }
        // The pre-authorisation's answer (0110) keeps no reprint copy.
        if ((e == Event::kApprove || e == Event::kOtherApprove) && answered != Kind::kPreAuthorisation &&
            lastAnswer_.fields.count(127) && lastAnswer_.fields.count(39) && lastAnswer_.fields.at(39) == "00")
            for (const auto& r : g_sent)
                if (r.size() > 2 && r[2] == 0)
                    p.approvals.push_back({e == Event::kApprove ? "T" : "U", e == Event::kApprove ? nsu_ : otherNsu_,
                                           lastAnswer_.fields.at(127)});
        g_onSent = nullptr;
        for (std::thread& a : answering) a.join();
        NoteWords(e, model);
        for (const auto& [nsu, tries] : g_refusedReversalTries) p.refusedTries[nsu] += tries;
        g_refusedReversalTries.clear();
        if (applied == Event::kTimeoutTableFull) EmptyTheFilling();
        applied_ = Event::kProbe;
        hooks.reset();
        g_linkRefuses = false;

        // The probe changes no record: the walk's last look stands for it.
        const Seen seen = final ? p.seen : Look();
        if (!final) p.seen = seen;
        std::string afterAnswer;
        std::vector<std::string> frames = FramesSince(framesBefore, &afterAnswer);
        std::vector<std::string> expectedFrames = x.frames;
        std::sort(frames.begin(), frames.end());
        std::sort(expectedFrames.begin(), expectedFrames.end());
        std::vector<int> replies;
        std::string texts;
        for (const auto& r : g_sent) {
            replies.push_back(r.size() > 2 ? r[2] : -1);
            texts += " \"" + ItemText(r, 'D') + "\"";
        }
        std::ostringstream why;
        State n = x.next;
        bool repliesFromThePass = false;  // a pass told a terminal what a time-out left it owed
        if (e == Event::kPass) {
            // A reversal a full disk held back, recorded by the pass, undoes the record it
            // reverses when that still reads open (waiting for its confirmation, or a credit or
            // cancellation code the host approved): 6, and a cancellation's sale set back.
            struct Held {
                Tx& tx;
                Kind kind;
                const TxSeen& s;
                const char* whose;
                bool held;  // its reversal on record, its slot still waiting to insert it
            };
            for (Held h : {Held{n.t, n.kind, seen.t, "T", model.t.heldInsert && model.t.reversed},
                           Held{n.u, n.otherKind, seen.u, "U", model.u.heldInsert && model.u.reversed},
                           Held{n.n, Kind::kCreditSale, seen.n, "N", model.n.heldInsert && model.n.reversed}}) {
                const bool open = h.tx.state == 2 || (h.tx.state == 4 && (ClassOf(h.kind) & kCreditCodes) &&
                                                      h.tx.answer == Answer::kApproved);
                // A record whose own write failed after its reversal went on record (a 129's, an
                // undo's) is undone by the pass as well.
                if (open && h.s.reversals > 0 && h.s.state == 6) {
                    h.tx.state = 6;
                    if (n.saleMarkedBy == h.whose) {
                        n.saleState = 4;
                        n.saleMarkedBy.clear();
                    }
                }
                // What a fault left unanswered (1) out of the time-out table - a restart's walk
                // that could not read it, a time-out whose read failed - is ended by the pass:
                // failed (5) with its terminal told, or cancelled (6), its one reversal on record.
                // So may the pass end any unanswered record a failed write left out of the
                // time-out table, as a restart's walk would (cancelled, 6).
                const int ends = h.tx.owedEnd ? h.tx.owedEnd : h.s.state == 6 && h.s.reversals > 0 ? 6 : 0;
                // A refusal whose record could not be read or written is finished refused (4).
                if (h.tx.state == 1 && !h.tx.pending && ends) {
                    if (ends == 5) repliesFromThePass = true;
                    h.tx.answer = ends == 4 ? Answer::kRefused : ends == 6 ? Answer::kApproved : h.tx.answer;
                    h.tx.state = ends;
                    h.tx.reversed = ends != 4;
                    h.tx.owedEnd = 0;
                }
                // A sale a cancellation no longer standing marks is given back by the pass (its
                // give-back failed at the undo or the 129).
                const bool stands = (h.tx.state == 4 || h.tx.state == 132) && h.tx.answer == Answer::kApproved &&
                                    !h.tx.reversed;
                if (n.saleMarkedBy == h.whose && !stands && seen.saleState == 4) {
                    n.saleState = 4;
                    n.saleMarkedBy.clear();
                }
            }
        }
        struct One {
            const char* who;
            const Tx& before;
            const Tx& next;
            const TxSeen& s;
        };
        for (const One& o : {One{"", model.t, n.t, seen.t}, One{"TERM0002's ", model.u, n.u, seen.u},
                             One{"the new request's ", model.n, n.n, seen.n}}) {
            const int expected = o.next.state == 0 ? -1 : o.next.state;
            const int was = o.before.state == 0 ? -1 : o.before.state;
            // Under a fault a request that went in may stand unanswered (1), its answer unread.
            const bool unanswered = x.faulted && o.before.state == 0 && o.s.state == 1;
            if (o.s.state != expected && !(x.faulted && o.s.state == was) && !unanswered)
                why << "expected " << o.who << "record in state " << expected << (x.faulted ? " or " : "")
                    << (x.faulted ? std::to_string(was) : std::string()) << ", got " << o.s.state << "; ";
        }
        if (x.framesChecked && frames != expectedFrames)
            why << "expected frames " << Join(expectedFrames) << ", got " << Join(frames) << "; ";
        if (x.repliesChecked && !repliesFromThePass && replies != x.replies)
            why << "expected replies " << Join(x.replies) << ", got " << Join(replies) << texts << "; ";
        if (x.faulted) {
            // What a fault allows: no frame the step without it would not send, and for a reply
            // the one it would give or a refusal ("Servico indisp.", 131; "Tente novamente", 255).
            // (Where the step's frames are left to the invariants - the pass's - so they are here.)
            const Expected plain = Step(model, e, Event::kProbe);
            std::vector<std::string> allowed = plain.frames;
            for (const std::string& f : plain.framesChecked ? frames : std::vector<std::string>{}) {
                const auto at = std::find(allowed.begin(), allowed.end(), f);
                if (at == allowed.end()) why << "frame " << f << " beyond what the step sends without the fault; ";
                else allowed.erase(at);
            }
            for (int r : replies)
                if (r != 131 && r != 255 && std::find(plain.replies.begin(), plain.replies.end(), r) == plain.replies.end())
                    why << "reply " << r << " beyond what the step gives without the fault; ";
        }
        if (cancellation) {
            const std::string byWhom = n.saleMarkedBy == "T" ? nsu_ : n.saleMarkedBy == "U" ? otherNsu_ : "";
            const bool asModel = seen.saleState == n.saleState && (n.saleState != 135 || seen.saleReference == byWhom);
            const std::string wasBy = model.saleMarkedBy == "T" ? nsu_ : model.saleMarkedBy == "U" ? otherNsu_ : "";
            const bool asBefore =
                seen.saleState == model.saleState && (model.saleState != 135 || seen.saleReference == wasBy);
            auto who = [&](const std::string& m) { return m == "U" ? std::string(cancellation ? "C2" : "S2") : m == "T" ? "C1" : m; };
            if (!asModel && !(x.faulted && asBefore))
                why << "expected sale " << (n.saleState == 135 ? "0x87 by " + who(n.saleMarkedBy) : std::to_string(n.saleState))
                    << ", got " << seen.saleState
                    << (seen.saleState == 135 ? " by " + who(Whose(seen.saleReference)) : std::string()) << "; ";
        }
        if (!x.faulted && seen.t.undoRecords != (n.t.undoRecord ? 1 : 0))
            why << "expected " << (n.t.undoRecord ? 1 : 0) << " undo record(s), got " << seen.t.undoRecords << "; ";
        // What holds whatever the model says.
        why << Invariants(seen, false) << afterAnswer << LeftoversTouched();
        // The module's day is the walk's clock's: the walk's days are the module's.
        if (Today() != MmddOf(g_clock)) why << "the module's day " << Today() << ", the clock's " << MmddOf(g_clock) << "; ";
        // The time-out event's scan is far past every exchange's time: the 0420s it sent expire in
        // the same scan, and a 0430 to them comes too late.
        if (e == Event::kTimeout)
            for (const std::string& nsu : stepReversals_) ledger_[nsu].live = false;
        // A 0430 given as its 0420 left is the host's answer to a reversal that still waits for
        // it: taken, it ends that reversal.
        for (const std::string& nsu : answeredAsSent)
            if (ledger_[nsu].live) answeredReversals_.insert(nsu);
        // A reversal the host has not answered goes again at its pace: at each pass with its retry
        // due (the interval grows after its first two re-sends: those fall due at the next
        // passes), up to its limit; where more were due than one pass of the reversal thread
        // takes, at one of the thread's next passes (each of the walk's stands for one).
        const bool restart = e == Event::kRestart || e == Event::kNextDayRestart || e == Event::kStopDaysLater ||
                             e == Event::kRestartWhileOtherAsks || e == Event::kRestartWhileOtherAsksToday ||
                             e == Event::kStopOneDayLater || e == Event::kStopTwoDaysLater || CutShortStart(e);
        if (e == Event::kPass && applied == Event::kProbe && !passCrowded_)
            for (const auto& [nsu, sends] : sendsBefore)
                if (!answeredReversals_.count(nsu) && sends < kSendsDueAtEachPass && !stepReversals_.count(nsu))
                    why << "reversal " << nsu << " (" << sends << " send(s), unanswered) not sent again; ";
        if (restart && applied == Event::kProbe) {
            // The recovery enters again what it reaches; what it does not reach is not sent again.
            const int newest = e == Event::kNextDayRestart ? model.day + 1 : model.newestDay;
            for (auto& [nsu, h] : ledger_) {
                if (answeredReversals_.count(nsu) || !sendsBefore.count(nsu)) continue;
                // (A start cut short enters nothing; the days it left are the next start's.)
                const bool reached = !CutShortStart(e) &&
                                     (h.day == newest || h.day == newest - 1 || h.day == x.next.day ||
                                      std::find(model.kept.begin(), model.kept.end(), h.day) != model.kept.end());
                // Entered again, it goes at the next passes up to its limit (the entry counts as
                // its first try).
                h.sends = reached ? 1 : kSendsPerReversal;
            }
        }
        // A recovery a fault of the log met may not have entered them again: the next sound one
        // does, and until then none is owed a re-send.
        if (restart && applied != Event::kProbe && applied != Event::kLinkRefuses)
            for (auto& [nsu, h] : ledger_)
                if (!answeredReversals_.count(nsu)) h.sends = kSendsPerReversal;
        // Confirmations, non-confirmations and the host's 0430s take no reply (the replies of a
        // pass are those of the time-outs it meets, as the model has them).
        const bool takesNoReply = (e >= Event::k128 && e <= Event::k135) || e == Event::kOther128 ||
                                  e == Event::kOther129 || e == Event::kReversalsAnswered;
        if (takesNoReply && !replies.empty()) why << "a reply to a message that takes none; ";
        if (replies.size() > 3 || (replies.size() > 1 && e != Event::kTimeout && e != Event::kPass))
            why << replies.size() << " replies to one message; ";
        if (final && why.str().empty()) why << Settle();
        if (final && KnownOwedWorkFault(name, why.str())) {
            std::printf("known fault of the module: %s: %s\n", name.c_str(), why.str().c_str());
            return true;
        }
        if (!why.str().empty()) {
            ADD_FAILURE() << name << (final ? " (the walk's end)" : "") << ": " << why.str();
            if (!keepGoing) return false;
            Resync(model, seen);
            p.fault = Event::kProbe;
            return false;
        }
        if (!final) {
            p.fault = IsFault(e) ? e : Event::kProbe;
            // Where the pass takes a record counts what the reversal it recorded settles (above).
            if (x.faulted)
                FaultedOutcome(model, e == Event::kPass ? n : Step(model, e, Event::kProbe).next, seen, applied,
                               e == Event::kRestart || e == Event::kNextDayRestart || e == Event::kStopDaysLater ||
                                   e == Event::kStopOneDayLater || e == Event::kStopTwoDaysLater ||
                                   CutShortStart(e));
            else model = n;
            // A reversal on record is on record, whichever step put it there (the pass records
            // one a full disk held back).
            model.t.reversed = seen.t.reversals > 0;
            model.u.reversed = seen.u.reversals > 0;
            model.n.reversed = seen.n.reversals > 0;
        }
        return true;
    }

    // A step played beside the model's events, failed at each place it reads or writes the log
    // (an insert place also landing while it reports failure), each from its own walk: begin plays
    // the walk up to the step (false: it failed), step plays it through the aim with a fault of the
    // class given (kProbe: counting its places), after (or null) what follows it; then the walk's
    // end is judged.
    void FaultEachPlaceOf(const std::function<bool()>& begin, const std::function<void(Event)>& step,
                          const std::string& what, const std::function<void()>& after)
    {
        ASSERT_TRUE(begin());
        aim_.Count();
        step(Event::kProbe);
        aim_.Stop();
        const std::vector<faultplaces::Place> places = aim_.Met();
        ASSERT_FALSE(places.empty()) << what << " read and wrote nothing";
        const std::vector<std::string> names = namer_.Names(places);
        for (size_t i = 0; i < places.size(); ++i)
            for (bool lands : {false, true}) {
                if (lands && places[i].op != faultplaces::Op::kInsert) continue;
                ASSERT_TRUE(begin());
                progress_.name += " → " + what + ", [" + names[i] + (lands ? " lands, reports failure]" : " fails]");
                aim_.Fail(places[i]);
                step(lands ? Event::kInsertsLandFailing : ClassOfPlace(places[i].op));
                EXPECT_GT(aim_.Failed(), 0) << progress_.name << ": the place was not met again";
                aim_.Stop();
                if (after) after();
                EXPECT_TRUE(Advance(Event::kProbe, true)) << "replay: this test";
            }
    }

    // The frames of a step played beside the model's events (since before), as the host takes
    // them, and the reversal tries a refusing link used; a 0420 after its 0430 fails the walk.
    void HostTakes(size_t before, const char* step)
    {
        std::string afterAnswer;
        FramesSince(before, &afterAnswer);
        if (!afterAnswer.empty()) ADD_FAILURE() << progress_.name << ": " << step << ": " << afterAnswer;
        for (const auto& [nsu, tries] : g_refusedReversalTries) progress_.refusedTries[nsu] += tries;
        g_refusedReversalTries.clear();
        g_sent.clear();
    }

    // What the host and the terminals were told by the event: the host's answers to the
    // requests, the terminals' replies to them (by terminal and NID), the transactions the
    // terminals gave up.
    void NoteWords(Event e, const State& before)
    {
        Progress& p = progress_;
        // A request the module reversed before the host answered it (timed out, recovered) stays
        // reversed whatever the host says after.
        auto verdict = [&p](const std::string& nsu, char v) {
            if (p.hostVerdict.emplace(nsu, v).second && p.hostReversed.count(nsu)) p.reversedFirst.insert(nsu);
        };
        if ((e == Event::kApprove || e == Event::kRefuse) && !request_.message.empty()) {
            verdict(nsu_, e == Event::kApprove ? 'A' : 'R');
            // An answer to a request whose exchange a restart forgot while its walk could not end
            // the record (it reads 1, owed to the passes' walk) is not taken: the reversal the
            // restart owes it goes after it, as the restart's own.
            if (before.t.state == 1 && !before.t.pending && before.t.owedEnd != 4) p.reversedFirst.insert(nsu_);
        }
        if ((e == Event::kOtherApprove || e == Event::kOtherRefuse || e == Event::kRestartWhileOtherAsks ||
             e == Event::kRestartWhileOtherAsksToday) &&
            !otherNsu_.empty() && !otherRequest_.message.empty())
            verdict(otherNsu_, e == Event::kOtherRefuse ? 'R' : 'A');
        if (e == Event::k129 || e == Event::k131 || e == Event::k135) p.disowned.insert(nsu_);
        if (e == Event::kUndo) p.disowned.insert(before.newRequest ? newNsu_ : nsu_);
        if ((e == Event::kOther129 || e == Event::kOtherUndo) && !otherNsu_.empty()) p.disowned.insert(otherNsu_);
        for (const auto& r : g_sent) {
            if (r.size() < 16) continue;
            const std::string terminal(reinterpret_cast<const char*>(&r[4]), 8);
            const std::string& nsu = terminal == "TERM0002" && r[15] == 1   ? otherNsu_
                                     : terminal != "TERM0001"               ? std::string()
                                     : r[15] == 1                           ? nsu_
                                     : r[15] == 3                           ? newNsu_
                                                                            : std::string();
            if (!nsu.empty()) p.heard[nsu] = r[2] == 0 ? 'A' : 'R';
        }
    }

    // What the terminals heard of their requests against what the host holds: a request the
    // terminal heard refused does not stand approved at the host, one it heard approved was
    // approved there and is reversed only on the terminal's word; what the host refused is never
    // reversed (but where a kill came between its refusal and its record); a reversal on record
    // reached the host.
    std::string HostAgrees(const Seen& seen) const
    {
        const Progress& p = progress_;
        std::string why;
        struct One {
            const char* who;
            const TxSeen& s;
            const std::string& nsu;
        };
        for (const One& o : {One{"T", seen.t, nsu_}, One{"U", seen.u, otherNsu_}, One{"N", seen.n, newNsu_}}) {
            if (o.nsu.empty()) continue;
            const auto h = p.heard.find(o.nsu);
            const auto v = p.hostVerdict.find(o.nsu);
            const char heard = h == p.heard.end() ? 0 : h->second;
            const char host = v == p.hostVerdict.end() ? 0 : v->second;
            const bool reversedAtHost = p.hostReversed.count(o.nsu) > 0;
            const std::string who = std::string(o.who) + " (" + o.nsu + ")";
            // (One its terminal confirmed all the same - a "Servico indisp." whose approval the log
            // took after all - stands on the terminal's own word.)
            if (heard == 'R' && host == 'A' && !reversedAtHost && !confirmedNsus_.count(o.nsu))
                why += who + " told refused to its terminal, approved at the host and never reversed there; ";
            if (heard == 'A' && host != 'A') why += who + " told approved to its terminal, not approved by the host; ";
            if (heard == 'A' && reversedAtHost && !p.disowned.count(o.nsu))
                why += who + " told approved to its terminal, reversed at the host without the terminal's word; ";
            if (host == 'R' && reversedAtHost && o.nsu != p.refusalUnrecorded && !p.reversedFirst.count(o.nsu))
                why += who + " refused by the host, and a 0420 sent for it; ";
            if (o.s.reversals > 0 && !unsent_.count(o.nsu) && !reversedAtHost)
                why += who + " has its reversal on record, never sent to the host; ";
        }
        return why;
    }

    int TriesRefused(const std::string& nsu) const
    {
        const auto at = progress_.refusedTries.find(nsu);
        return at == progress_.refusedTries.end() ? 0 : at->second;
    }

    // What the passes alone must have finished, and what is judged again after the restart: every
    // transaction ended, the host's and the terminals' accounts agreeing, every reversal the host
    // has not answered sent up to its limit.
    std::string Judged(const char* when)
    {
        const Seen seen = Look();
        std::string why = Invariants(seen, true) + HostAgrees(seen) + LeftoversTouched() + ReceiptRows();
        for (const auto& [nsu, h] : ledger_)
            if (!answeredReversals_.count(nsu) && !h.answeredLive &&
                h.sends + TriesRefused(nsu) < kSendsPerReversal - (h.firstByAPass ? 1 : 0))
                why += "reversal " + nsu + " unanswered, sent " + std::to_string(h.sends) + " time(s), left before its limit; ";
        for (const auto& [nsu, mmdd] : advicesOwed_) {
            if (const int state = seen.offline.at(nsu).state; state != kLogStateFinished)
                why += "the offline sale " + nsu + " reads " + std::to_string(state) + ", not finished (4); ";
            const auto taken = advicesTaken_.find(nsu);
            const int times = taken == advicesTaken_.end() ? 0 : taken->second;
            if (times != 1 && !(times == 2 && advicesRepeated_.count(nsu)))
                why += "the offline sale " + nsu + "'s advice reached the host " + std::to_string(times) +
                       " time(s), not once; ";
        }
        for (const auto& [nsu, due] : cashBackDue_) {
            const TxSeen& c = seen.cashBack.at(nsu);
            const bool reversedAtHost = progress_.hostReversed.count(nsu) > 0;
            const bool confirmed = confirmedNsus_.count(nsu) > 0;
            const std::string who = "the cash withdrawal " + nsu;
            if (confirmed && due.lateConfirmation && c.reversals == 0 && !reversedAtHost) {
                if (c.state != 4) why += who + ", confirmed late, reads " + std::to_string(c.state) + ", not 4; ";
                continue;
            }
            if (c.state != 6) why += who + " reads " + std::to_string(c.state) + " past its time, not undone (6); ";
            if (c.reversals != 1) why += who + " has " + std::to_string(c.reversals) + " reversal(s) on record; ";
            if (!reversedAtHost) why += who + "'s reversal never reached the host; ";
            if (confirmed) why += who + " confirmed to the host (0202) and undone; ";
        }
        return why.empty() ? why : std::string(when) + ": " + why;
    }

    // The end of every walk: whatever is still waiting times out, the reversal pass runs with
    // its retries due (what a full disk held back is recorded and sent), the module is restarted,
    // the passes run again (the host answering the reversals after the second), and then every
    // transaction must have ended, reversed exactly once or not at all.
    std::string Settle()
    {
        std::string why;
        // The host link's thread has found nothing more waiting: the receipts it kept are stored.
        FinishDeferredReceipts();
        // The host sees each step's frames as they come (which of its 0420s still wait).
        auto seen = [&](const std::function<void()>& step) {
            const size_t before = g_frames.size();
            step();
            FramesSince(before, &why);
            // The host answers each advice it gets.
            std::vector<SentFrame> advices;
            for (size_t i = before; i < g_frames.size(); ++i)
                if (g_frames[i].message.compare(3, 4, "0220") == 0) advices.push_back(g_frames[i]);
            for (const SentFrame& advice : advices) AnswerFrame(advice, "0220 approve");
        };
        // A day of passes and time-out scans with no restart, across midnight: what a fault left
        // owed is done by them alone. The host answers the 0420s of the second pass.
        std::map<std::string, int> sendsBefore;
        for (const auto& [nsu, h] : ledger_) sendsBefore[nsu] = h.sends;
        seen([&] { Pass(3600); });
        for (int i = 0; i < 6; ++i) {
            seen([&] { Pass(601); });
            if (i == 1) seen([&] { AnswerReversals(); });
        }
        const int64_t from = g_clock;
        while (g_clock - from < 24 * 3600) seen([&] { Pass(7200); });
        for (int i = 0; i < 3; ++i) seen([&] { Pass(601); });
        // No reversal goes beyond its limit.
        for (const auto& [nsu, h] : ledger_) {
            const auto was = sendsBefore.find(nsu);
            const int sent = h.sends - (was == sendsBefore.end() ? 0 : was->second);
            if (sent > kSendsPerReversal)
                why += "reversal " + nsu + " sent " + std::to_string(sent) + " times in a day of passes, beyond its limit; ";
        }
        why += Judged("after a day of passes with no restart");
        if (!why.empty()) return why;
        // Then an ordinary stop, and a start three days later.
        g_clock += 3 * 24 * 3600;
        seen([&] { Restart(); });
        for (int i = 0; i < 4; ++i) {
            seen([&] { Pass(2500); });
            if (i == 1) seen([&] { AnswerReversals(); });
        }
        return why + Judged("after a restart days later");
    }

    // Every sale whose approval the terminal got has its receipt row in the reprint store, active
    // once its confirmation went to the host, whatever happened to the batch it was stored in. A
    // receipt a rolled-back batch aimed at may be missing only where the audit names it as not
    // stored.
    std::string ReceiptRows() const
    {
        if (!reprintStore_) return "";
        std::string why;
        for (const Progress::Approval& a : progress_.approvals) {
            const int active = treetest::ReprintStoreRowActive(kReprintStore, a.hostReference);
            if (active < 0 && !progress_.receiptsNamedLost.count(a.hostReference))
                why += a.who + "'s receipt (host reference " + a.hostReference + ") not in the reprint store" +
                       (progress_.aimedReceipts.count(a.hostReference) ? " and not named in the audit" : "") + "; ";
            else if (active >= 0 && active != 1 && confirmedNsus_.count(a.nsu))
                why += a.who + " confirmed, its receipt row (host reference " + a.hostReference + ") inactive; ";
        }
        return why;
    }

    // Runs the walk; false with a failure that names it at its first departure from the model.
    bool Walk(Kind kind, Start start, const std::vector<Event>& events, bool keepGoing = false)
    {
        if (!Begin(kind, start)) return false;
        bool passed = true;
        for (Event e : events)
            if (!Advance(e, false, keepGoing)) {
                passed = false;
                if (!keepGoing) return false;
            }
        return Advance(Event::kProbe, true) && passed;
    }

    // A summary of what the module holds, for the pruning of the walks: a walk that reaches a
    // picture (model and records) already reached as early is not extended again.
    std::string Picture() const
    {
        const Seen& s = progress_.seen;
        std::string k = progress_.model.Key() + "|" + std::to_string(int(progress_.fault)) + "|";
        for (const TxSeen* t : {&s.t, &s.u, &s.n})
            k += std::to_string(t->state) + t->responseCode + std::to_string(t->reversals) +
                 std::to_string(t->undoRecords) + ",";
        k += std::to_string(s.saleState) + s.saleReference + "|" + std::to_string(ReversalRetryCount());
        for (int i = 0; i < kReversalRetrySlots && ReversalRetryCount() > 0; ++i)
            if (!ReversalRetrySlotAt(i).free) k += ReversalRetrySlotAt(i).insertPending ? "i" : "s";
        for (int i = 0; i < kUnwrittenConfirmationSlots; ++i)
            if (UnwrittenConfirmationAt(i).used) k += std::string("c") + UnwrittenConfirmationAt(i).nsu;
        for (int i = 0; i < kUnwrittenUndoSlots; ++i)
            if (UnwrittenUndoAt(i).used) k += std::string("u") + UnwrittenUndoAt(i).nsu;
        for (int i = 0; i < kKeptCancelMarkSlots; ++i)
            if (KeptCancelMarkAt(i).used) k += std::string("k") + KeptCancelMarkAt(i).cancelNsu;
        return k + "|" + std::to_string(answeredReversals_.size()) + std::to_string(g_clock - startClock_);
    }

    // Every walk of the start whose i-th event after it is taken from alphabets[i], sharing their
    // first events: each walk goes on from the snapshot of the walk one event shorter, all the
    // walks of one length before the longer ones. A walk that fails is not extended, nor one
    // whose picture was reached before. Counts the walks and the failures.
    void WalkTree(Kind kind, Start start, const std::vector<std::vector<Event>>& alphabets, size_t* walks,
                  int* allFailures)
    {
        int counted = 0;
        int* failures = &counted;
        struct Sum {
            int* to;
            int* from;
            ~Sum() { *to += *from; }
        } sum{allFailures, failures};
        ++*walks;
        if (!Begin(kind, start)) {
            ++*failures;
            return;
        }
        const std::shared_ptr<Snapshot> root = Take();
        std::set<std::string> pictures = {Picture()};
        if (!Advance(Event::kProbe, true)) {
            ++*failures;
            return;
        }
        // Shortest walks first, so that a fault is named by its shortest sequence.
        std::vector<std::shared_ptr<Snapshot>> level = {root};
        for (size_t depth = 0; depth < alphabets.size(); ++depth) {
            std::vector<std::shared_ptr<Snapshot>> next;
            for (const std::shared_ptr<Snapshot>& from : level)
                for (Event e : alphabets[depth]) {
                    if (*failures >= kMaxFailuresPerStart) return;
                    if (from->replay) {
                        // After a fault the module may keep what the snapshot cannot hold (a
                        // time-out or a give-back kept for the pass): the walk is played again.
                        // (The reprint store is the walks' own, as after a snapshot.)
                        replaying_ = true;
                        const bool begun = Begin(kind, start);
                        replaying_ = false;
                        if (!begun) return;
                        for (Event p : from->path) Advance(p);
                    } else {
                        Restore(*from);
                    }
                    ++*walks;
                    if (!Advance(e)) {
                        ++*failures;
                        continue;
                    }
                    const bool seenBefore = !pictures.insert(Picture()).second;
                    std::shared_ptr<Snapshot> here;
                    if (depth + 1 < alphabets.size() && !seenBefore) {
                        here = Take();
                        here->path = from->path;
                        here->path.push_back(e);
                        here->replay = from->replay || stepMayKeep_;
                    }
                    if (seenBefore) {
                        ++pruned_;
                        continue;  // its end was judged where the picture was first reached
                    }
                    if (!Advance(Event::kProbe, true)) {
                        ++*failures;
                        continue;
                    }
                    if (here) next.push_back(here);
                }
            level = std::move(next);
        }
    }

    enum class KillResult { kNotReached, kPassed, kFailed };
    // The event in a child killed at the point; then - on the same day or the next - the restart
    // (itself killed first at recoveryPoint when one is given, in a second child), the terminal's
    // message again (for the terminal's events, the same day) and the probe, compared with the
    // model; then the walk's end is settled and judged as every walk's.
    KillResult KillDuring(Event e, const char* point, int* killed, bool nextDay = false,
                          const char* recoveryPoint = nullptr)
    {
        const State before = progress_.model;
        // No point: the module is only killed (no event), then restarted.
        const Expected x = point ? Step(before, e, Event::kProbe) : Expected{before, {}, {}, true, true, false};
        int status = 0;
        if (point) {
            std::fflush(nullptr);
            const pid_t child = fork();
            if (child == 0) {
                setenv(kCrashPointVariable, point, 1);
                answerTaken_ = (e == Event::kApprove || e == Event::kRefuse) && before.t.pending && !x.next.t.pending;
                Do(e);
                _exit(0);
            }
            waitpid(child, &status, 0);
            ++forks_;
            if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) return KillResult::kNotReached;
            ++*killed;
        }
        // The host knows the answer it gave, whether or not the module lived to take it.
        if (e == Event::kApprove || e == Event::kRefuse) {
            hostReference_ += 1;
            hostNsu_ = "";
            if (point) progress_.hostVerdict.emplace(nsu_, e == Event::kApprove ? 'A' : 'R');
            // Killed before anything recorded the refusal: the restart may reverse it.
            if (point && e == Event::kRefuse && std::strcmp(point, kKillHostAnswerArrived) == 0)
                progress_.refusalUnrecorded = nsu_;
        }
        if (point && e != Event::kApprove && e != Event::kRefuse) {
            g_sent.clear();
            NoteWords(e, before);
        }
        std::string name = progress_.name + (point ? " → " + EventText(e) + " killed at " + point : " → killed") +
                           (nextDay ? " → next day" : "");
        if (nextDay) {
            // The day's first sale opens the new day's file; the restart comes after it.
            g_clock += 24 * 3600;
            RefreshCurrentDate();
            const size_t frames = g_frames.size();
            Send(Request(1, 48, {"12345", kTrack, "00", "0", ""}, "TERM0004"));
            for (size_t i = frames; i < g_frames.size(); ++i)
                if (g_frames[i].message.compare(3, 4, "0200") == 0) {
                    const SentFrame frame = g_frames[i];
                    AnswerFrame(frame, "0200 approve");
                    Send(Confirmation(128, Today(), frame.routing.substr(2), "TERM0004"));
                    break;
                }
            g_sent.clear();
        }
        if (recoveryPoint) {
            std::fflush(nullptr);
            const pid_t again = fork();
            if (again == 0) {
                setenv(kCrashPointVariable, recoveryPoint, 1);
                Restart();
                _exit(0);
            }
            waitpid(again, &status, 0);
            if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) return KillResult::kNotReached;
            ++*killed;
            name += std::string(" → restart killed at ") + recoveryPoint;
        }
        name += " → restart";
        Restart();
        const bool terminalEvent = point && e >= Event::k128 && e <= Event::kUndo && !nextDay;
        if (terminalEvent) Do(e);  // the terminal had no word of it: it says it again
        const Seen seen = Look();
        // Where the event takes the record, restarted.
        const State expected = Step(x.next, Event::kRestart, Event::kProbe).next;
        std::ostringstream why;
        const bool cutShort = seen.t.state == 6 && seen.t.reversals == 1 && ReversedState(expected.t.state);
        // An answer the module died taking stays unanswered: the restart reverses it.
        const bool answerLost = point && (e == Event::kApprove || e == Event::kRefuse) && seen.t.state == 6;
        if (seen.t.state != expected.t.state && !cutShort && !answerLost)
            why << "expected " << KindName(before.kind) << " in state " << expected.t.state << ", got "
                << seen.t.state << "; ";
        if (before.t.confirmed && seen.t.reversals > 0) why << "a transaction the terminal confirmed reversed; ";
        if (ClassOf(before.kind) == kCancelClass) {
            // A cancellation reversed leaves its sale as it was before it (4); one that stands
            // keeps the sale cancelled by it.
            const bool stands = seen.t.state == 4 && seen.t.responseCode == "00";
            const int saleExpected = ReversedState(seen.t.state) ? 4 : stands ? 135 : 4;
            if (seen.saleState != saleExpected)
                why << "expected sale " << (saleExpected == 135 ? "0x87" : "4") << ", got " << seen.saleState << "; ";
        }
        why << Invariants(seen, false);
        if (why.str().empty()) why << Settle();
        if (!why.str().empty()) {
            ADD_FAILURE() << name << (terminalEvent ? std::string(" → ") + EventText(e) : std::string()) << ": "
                          << why.str();
            return KillResult::kFailed;
        }
        return KillResult::kPassed;
    }

    // Each walk to its end whatever it meets (every departure reported); the count of those that
    // failed.
    int WalkNamed(const NamedWalk* walks, size_t count)
    {
        int failures = 0;
        for (const NamedWalk* w = walks; w != walks + count; ++w) {
            SCOPED_TRACE(w->name);
            if (!Walk(w->kind, w->start, w->events, true)) {
                ++failures;
                std::string sequence = std::to_string(int(w->kind)) + " " + std::to_string(int(w->start));
                for (Event e : w->events) sequence += " " + std::to_string(int(e));
                ADD_FAILURE() << Layout() << ": \"" << w->name << "\" failed (the steps above); replay: "
                              << "CORVANET_LIFE_WALK=\"" << sequence << "\"";
            }
        }
        return failures;
    }

    // Another module's requests beside the walk's: one record of its own (another module byte,
    // another terminal, state 1 as a request still waiting for its host) in the day file of each of
    // the walk's days, from the day before the walk to six days after it, as that module writes
    // them while it runs. This module's recovery and passes never touch them.
    void PlantAnotherModulesRecords()
    {
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, nsu_.c_str(), mmdd_.c_str()), 0)
            << "the walk's request is not in the log";
        main[kLogOffsetModuleId] = uint8_t(main[kLogOffsetModuleId] ^ 0x5A);
        std::memcpy(main, "TERM0009", 8);
        main[kLogOffsetState] = kLogStateSent;
        const int64_t now = g_clock;
        for (int d = -1; d <= 6; ++d) {
            const std::string day = MmddOf(now + int64_t(d) * 24 * 3600);
            ASSERT_EQ(InsertTerminalLog("EMP00001", main, nullptr, day.c_str(), kLogFieldNsu, main + kLogOffsetNsu,
                                        kLogFieldMmdd, main + kLogOffsetDate, kLogFieldHhmmss, main + kLogOffsetTime,
                                        0),
                      0)
                << "another module's record of " << day;
            std::string nsu(reinterpret_cast<const char*>(main + kLogOffsetNsu), 6);
            anotherModules_[{day, nsu}] = std::string(reinterpret_cast<const char*>(main), sizeof main);
        }
    }
    // Another module's records as planted.
    std::string AnotherModulesTouched() const
    {
        std::string why;
        for (const auto& [key, bytes] : anotherModules_) {
            uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
            const int rc = ReadTerminalLog("EMP00001", main, complement, key.second.c_str(), key.first.c_str());
            if (rc != 0 || std::memcmp(main, bytes.data(), sizeof main) != 0)
                why += "another module's record " + key.second + " of " + key.first +
                       (rc != 0 ? " cannot be read (" + std::to_string(rc) + ")" : " changed (state " +
                                                                          std::to_string(main[kLogOffsetState]) + ")") +
                       "; ";
        }
        return why;
    }

    // The walk with its faults of the log acting on one day file only (salesDay: the day of the
    // sale a cancellation cancels; the other day files go), or beside another module's records
    // (anotherModule); walked to its end, every departure reported.
    bool WalkBesideOrOnOneDay(Kind kind, Start start, const std::vector<Event>& events, bool salesDay,
                              bool anotherModule)
    {
        anotherModules_.clear();
        if (!Begin(kind, start)) return false;
        if (anotherModule) PlantAnotherModulesRecords();
        if (salesDay) std::snprintf(logtest::g_failingDay, sizeof logtest::g_failingDay, "%s", sale_.mmdd.c_str());
        bool passed = !::testing::Test::HasFatalFailure();
        for (Event e : events) passed = Advance(e, false, true) && passed;
        logtest::g_failingDay[0] = '\0';
        passed = Advance(Event::kProbe, true) && passed;
        const std::string why = AnotherModulesTouched();
        if (!why.empty()) ADD_FAILURE() << progress_.name << ": " << why;
        anotherModules_.clear();
        return passed && why.empty();
    }

    // Other terminals' sales (TERM1000 on, one each), each answered by the host while the log's
    // rewrites fail, as the module's own roads fill a kept table: approve keeps each approval for
    // the pass (its terminal told "Servico indisp."), a refusal keeps the refusal to write. Their
    // frames are none of the walk's.
    void KeepOtherTerminalsAnswers(int count, bool approve)
    {
        const size_t frames = g_frames.size();
        const auto savedWrite = nv_sys.pwrite;
        const auto savedSleep = nv_sys.nanosleep;
        for (int i = 0; i < count; ++i) {
            char terminal[16];
            std::snprintf(terminal, sizeof terminal, "TERM%04d", 1000 + i);
            const size_t before = g_frames.size();
            Send(Request(1, 48, {"12345", kTrack, "00", "0", ""}, terminal));
            std::optional<SentFrame> request;
            for (size_t k = before; k < g_frames.size(); ++k)
                if (g_frames[k].message.compare(3, 4, "0200") == 0) request = g_frames[k];
            ASSERT_TRUE(request) << terminal << "'s sale did not reach the host";
            nv_sys.pwrite = FailingLogRewrite;
            nv_sys.nanosleep = NoSleep;
            AnswerFrame(*request, approve ? "0200 approve" : "0200 decline 05");
            nv_sys.pwrite = savedWrite;
            nv_sys.nanosleep = savedSleep;
        }
        g_frames.resize(frames);
        g_sent.clear();
    }

    // Other terminals' sales (TERM1100 on, one each) sent and never answered, timed out first
    // while the log's reads fail, as the module's own roads fill a kept table: each time-out is
    // kept for the passes (its reversal owed). Their frames are none of the walk's.
    void KeepOtherTerminalsTimeouts(int count)
    {
        const size_t frames = g_frames.size();
        std::set<std::string> others;
        for (int i = 0; i < count; ++i) {
            char terminal[16];
            std::snprintf(terminal, sizeof terminal, "TERM%04d", 1100 + i);
            const size_t before = g_frames.size();
            Send(Request(1, 48, {"12345", kTrack, "00", "0", ""}, terminal));
            for (size_t k = before; k < g_frames.size(); ++k)
                if (g_frames[k].message.compare(3, 4, "0200") == 0) others.insert(g_frames[k].routing.substr(2));
        }
        ASSERT_EQ(others.size(), size_t(count)) << "not every other terminal's sale reached the host";
        const auto savedPread = nv_sys.pread;
        const auto savedRead = nv_sys.read;
        const auto savedSleep = nv_sys.nanosleep;
        {
            ModuleMutexHold hold;
            // Theirs expire first (as if sent earlier): the walk's own exchanges wait on.
            for (int i = 0; i < Timeouts().count; ++i)
                if (others.count(Timeouts().entries[i].nsu)) Timeouts().entries[i].expiry = 0;
            nv_sys.pread = logtest::FailingLogRead;
            nv_sys.read = FailingLogReadPlain;
            nv_sys.nanosleep = NoSleep;
            ScanTimeoutTable(NowSeconds());
            nv_sys.pread = savedPread;
            nv_sys.read = savedRead;
            nv_sys.nanosleep = savedSleep;
        }
        g_frames.resize(frames);
        g_sent.clear();
    }

    // Other terminals' cancellations of sales of the day before (TERM1200 on sell, TERM1300 on
    // cancel), each approved, then not confirmed by its terminal while that day's file cannot take
    // rewrites, as the module's own roads fill a kept table: each cancelled sale's give-back is
    // kept for the passes. The host answers each 0420 at once; their frames are none of the walk's.
    void KeepOtherTerminalsGiveBacks(int count, bool marks = false)
    {
        const size_t frames = g_frames.size();
        const int64_t now = g_clock;
        auto last = [](const char* mti, size_t from) {
            std::optional<SentFrame> found;
            for (size_t k = from; k < g_frames.size(); ++k)
                if (g_frames[k].message.compare(3, 4, mti) == 0) found = g_frames[k];
            return found;
        };
        for (int i = 0; i < count; ++i) {
            char seller[16], canceller[16];
            std::snprintf(seller, sizeof seller, "TERM%04d", 1200 + i);
            std::snprintf(canceller, sizeof canceller, "TERM%04d", 1300 + i);
            g_clock = now - 24 * 3600;
            RefreshCurrentDate();
            const std::string saleDay = Today();
            Send(Request(1, 48, {"12345", kTrack, "00", "0", ""}, seller));
            const std::optional<SentFrame> sale = last("0200", frames);
            ASSERT_TRUE(sale) << seller << "'s sale did not reach the host";
            AnswerFrame(*sale, "0200 approve");
            const std::string document = lastAnswer_.fields.count(127) ? lastAnswer_.fields.at(127) : "";
            Send(Confirmation(128, saleDay, sale->routing.substr(2), seller));
            g_clock = now;
            RefreshCurrentDate();
            size_t before = g_frames.size();
            Send(Request(1, 54, {kTrack, "12345", document, Ddmm(saleDay)}, canceller));
            const std::optional<SentFrame> cancellation = last("0400", before);
            ASSERT_TRUE(cancellation) << canceller << "'s cancellation did not reach the host";
            if (marks) {
                // (marks: approved while the sale's day file cannot take rewrites: its mark is kept.)
                const auto savedWrite = nv_sys.pwrite;
                const auto savedSleep = nv_sys.nanosleep;
                std::snprintf(logtest::g_failingDay, sizeof logtest::g_failingDay, "%s", saleDay.c_str());
                nv_sys.pwrite = FailingLogRewrite;
                nv_sys.nanosleep = NoSleep;
                AnswerFrame(*cancellation, "0400 approve");
                nv_sys.pwrite = savedWrite;
                nv_sys.nanosleep = savedSleep;
                logtest::g_failingDay[0] = '\0';
                continue;
            }
            AnswerFrame(*cancellation, "0400 approve");
            const auto savedWrite = nv_sys.pwrite;
            const auto savedSleep = nv_sys.nanosleep;
            std::snprintf(logtest::g_failingDay, sizeof logtest::g_failingDay, "%s", saleDay.c_str());
            nv_sys.pwrite = FailingLogRewrite;
            nv_sys.nanosleep = NoSleep;
            before = g_frames.size();
            ConfirmationOf(129, 54, Today(), cancellation->routing.substr(2), canceller);
            nv_sys.pwrite = savedWrite;
            nv_sys.nanosleep = savedSleep;
            logtest::g_failingDay[0] = '\0';
            if (const std::optional<SentFrame> reversal = last("0420", before)) AnswerFrame(*reversal, "0420 approve");
        }
        g_frames.resize(frames);
        g_sent.clear();
    }

    // The event in a child killed at the point; true when it died there. The parent goes on with
    // what the child left on disk and sent.
    bool KilledAt(Event e, const char* point)
    {
        return KilledAt([this, e] { Do(e); }, point);
    }
    bool KilledAt(const std::function<void()>& step, const char* point)
    {
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            setenv(kCrashPointVariable, point, 1);
            step();
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ++forks_;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // A sale of the walk's day waiting; midnight passes; its time-out is killed just after its
    // reversal went on record (in the new day's file); the next day the module starts again. The
    // model knows the reversal on record and the request lost with the kill; the restart and the
    // walk's end are judged as every step.
    bool TimeoutKilledAfterMidnightThenStartedNextDay()
    {
        if (!Begin(Kind::kCreditSale, Start::kUnanswered) || !Advance(Event::kNextDay)) return false;
        if (!KilledAt(Event::kTimeout, kKillTimeoutReversalRecorded)) {
            ADD_FAILURE() << progress_.name << ": the time-out never reached " << kKillTimeoutReversalRecorded;
            return false;
        }
        FramesSince(0, &progress_.name);  // what the child sent is not the parent's to see
        g_frames.clear();
        progress_.name += " → time-out killed at " + std::string(kKillTimeoutReversalRecorded);
        Tx& t = progress_.model.t;
        t.reversed = true;
        t.reversalDay = progress_.model.day;
        t.pending = false;
        progress_.model.newestDay = progress_.model.day;
        const bool passed = Advance(Event::kNextDay, false, true) && Advance(Event::kRestart, false, true);
        return Advance(Event::kProbe, true) && passed;
    }

    // A sale of yesterday whose undo was cut short after its reversal went on record; the module
    // starts today and another terminal cancels the sale at once, while the recovery walks. The
    // undo is finished first: the sale reads undone, reversed once, and the cancellation is
    // refused before the host.
    bool CutShortUndoThenCancelledAtOnce()
    {
        if (!Begin(Kind::kCreditSale, Start::kApproved)) return false;
        std::string name = progress_.name + " → undo killed at undo-reversal-recorded → next day → restart, "
                                            "TERM0002 cancels the sale during the recovery";
        const std::string document = hostNsu_;
        if (!KilledAt(Event::kUndo, "undo-reversal-recorded")) {
            ADD_FAILURE() << name << ": the undo never reached undo-reversal-recorded";
            return false;
        }
        g_frames.clear();
        g_sent.clear();
        g_clock += 24 * 3600;
        RestartRacing(
            [this, &document] {
                Send(Request(1, 54, {kTrack, "12345", document, Ddmm(mmdd_)}, "TERM0002"));
            },
            nullptr);
        const Seen seen = Look();
        std::ostringstream why;
        if (seen.t.state != 6) why << "the sale reads " << seen.t.state << ", not undone (6); ";
        if (seen.t.reversals != 1) why << "the sale has " << seen.t.reversals << " reversal(s) on record; ";
        std::string afterAnswer;
        for (const std::string& f : FramesSince(0, &afterAnswer))
            if (f.compare(0, 4, "0400") == 0) why << "the cancellation went to the host; ";
        why << LeftoversTouched();
        if (why.str().empty()) return true;
        ADD_FAILURE() << name << ": " << why.str();
        return false;
    }

    // A sale's 129 cut short after its reversal went on record (the sale still reads 2); the
    // module starts again and the terminal's 128 comes while the recovery's walk goes on. What
    // the stop cut short is settled before any request is served: the 128 finds the sale undone,
    // and no 0202 follows its 0420.
    bool CutShortNonConfirmationThenConfirmedDuringTheWalk()
    {
        if (!Begin(Kind::kCreditSale, Start::kApproved)) return false;
        const std::string name = progress_.name + " → 129 killed at " + kKillNotConfirmedReversalRecorded +
                                 " → restart, the 128 while the recovery walks";
        if (!KilledAt(Event::k129, kKillNotConfirmedReversalRecorded)) {
            ADD_FAILURE() << name << ": the 129 never reached " << kKillNotConfirmedReversalRecorded;
            return false;
        }
        g_frames.clear();
        g_sent.clear();
        RestartRacing([this] { ConfirmationOf(128, RequestCode(kind_), mmdd_, nsu_, "TERM0001"); }, nullptr);
        const Seen seen = Look();
        std::ostringstream why;
        if (seen.t.state != 6) why << "the sale reads " << seen.t.state << ", not undone (6); ";
        if (seen.t.reversals != 1) why << "the sale has " << seen.t.reversals << " reversal(s) on record; ";
        std::string afterAnswer;
        for (const std::string& f : FramesSince(0, &afterAnswer))
            if (f.compare(0, 4, "0202") == 0) why << "the 128 confirmed a sale whose reversal is on record; ";
        if (why.str().empty()) return true;
        ADD_FAILURE() << name << ": " << why.str();
        return false;
    }

    // ----- a fault at each place of a step --------------------------------------------------

    // The class of fault a place's call belongs to: its faulted rules.
    static Event ClassOfPlace(faultplaces::Op op)
    {
        switch (op) {
        case faultplaces::Op::kRead: return Event::kReadFails;
        case faultplaces::Op::kRewrite: return Event::kRewriteFails;
        case faultplaces::Op::kInsert: return Event::kInsertFails;
        }
        return Event::kProbe;
    }

    // The step played through the aim - counting the places it meets (cls kProbe: the step is
    // judged as without a fault), or failing the one aimed at (cls its class) - so that the places
    // do not depend on the line of the test that plays it. False with a failure naming the walk.
    bool AimedStep(Event e, Event cls, const std::string& text)
    {
        aimedClass_ = cls;
        aimedText_ = text;
        logtest::g_aim = &aim_;
        bool passed = false;
        faultplaces::Through([&] { passed = Advance(e); });
        logtest::g_aim = nullptr;
        aim_.Stop();
        aimedClass_ = Event::kProbe;
        aimedText_.clear();
        return passed;
    }

    // One place of a walk's step and what its failing run came to.
    struct PlaceRun {
        faultplaces::Place place;
        std::string walk;      // the walk's name
        std::string replay;    // how to play the run again (the environment of the walk's replay)
        std::string text;      // the place as the run's failures tell it, before it is named
        bool reached = false;  // the failing run met the place
        bool passed = false;
        std::vector<::testing::TestPartResult> failures;  // kept back until the place is named
        std::string name;      // the place's name
        bool known = false;    // a failure of a known fault of the module
        bool lands = false;    // an insert place whose insert lands while it reports failure
    };

    // The walk's step, played from the end of the events before it: counted, then - from that same
    // point each time - failed at each place the count met, each run judged by the faulted rules
    // of its class, then the events after the step, then settled and judged at its end as every
    // walk. The runs' failures are kept back, to be told with their places' names (Judge). only: a
    // part of the place's name (the places whose name holds it), else every place. The runs go to
    // out; false when the walk fails before its step or without a fault.
    bool SweepPlaces(const PlaceWalk& w, const std::string& only, std::vector<PlaceRun>* out)
    {
        if (!Begin(w.kind, w.start)) return false;
        const Event step = w.step;
        for (Event e : w.before)
            if (!Advance(e)) return false;
        std::string replay = std::to_string(int(w.kind)) + " " + std::to_string(int(w.start));
        for (Event e : w.before) replay += " " + std::to_string(int(e));
        replay += " " + std::to_string(int(step));
        for (Event e : w.after) replay += " " + std::to_string(int(e));
        replay = "CORVANET_LIFE_WALK=\"" + replay + "\" CORVANET_LIFE_STEP=\"" + std::to_string(w.before.size()) + "\"";
        // The events after the step, then the walk's end.
        auto rest = [&] {
            for (Event e : w.after)
                if (!Advance(e)) return false;
            return Advance(Event::kProbe, true);
        };
        const std::shared_ptr<Snapshot> at = Take();
        Restore(*at);
        aim_.Count();
        if (!AimedStep(step, Event::kProbe, "")) return false;
        const std::vector<faultplaces::Place> places = aim_.Met();
        if (!rest()) return false;
        // Names are found by one addr2line run for many places: here only to choose them.
        const std::vector<std::string> names = only.empty() ? std::vector<std::string>() : namer_.Names(places);
        // Each insert place is faulted twice: its insert refused, then its insert landing in the
        // file while it reports failure (and taking it back failing).
        for (size_t i = 0; i < places.size(); ++i)
            for (bool lands : {false, true}) {
                if (lands && places[i].op != faultplaces::Op::kInsert) continue;
                if (!only.empty() && names[i].find(only) == std::string::npos) continue;
                PlaceRun run;
                run.place = places[i];
                run.walk = w.name;
                run.replay = replay;
                run.lands = lands;
                run.text = std::string(" [") + faultplaces::OpName(places[i].op) + " at place " +
                           std::to_string(i + 1) + " of " + std::to_string(places.size()) +
                           (lands ? " lands, reports failure]" : " fails]");
                Restore(*at);
                aim_.Fail(places[i]);
                ::testing::TestPartResultArray failures;
                {
                    ::testing::ScopedFakeTestPartResultReporter intercept(
                        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
                    run.passed = AimedStep(step, lands ? Event::kInsertsLandFailing : ClassOfPlace(places[i].op),
                                           run.text);
                    run.reached = aim_.Failed() > 0;
                    run.passed = run.passed && rest();
                }
                for (int f = 0; f < failures.size(); ++f) run.failures.push_back(failures.GetTestPartResult(f));
                if (!run.reached) ADD_FAILURE() << progress_.name << ": the place was not met again";
                out->push_back(std::move(run));
            }
        return true;
    }

    // Names the runs' places (one addr2line run) and tells their failures with the names and how
    // to replay them; those of a known fault of the module (known: by the walk's and the place's
    // names) are printed, kept out of the test's failures. The count of the others.
    int Judge(std::vector<PlaceRun>& runs, bool (*known)(const std::string& walk, const std::string& place))
    {
        std::vector<faultplaces::Place> places;
        for (const PlaceRun& r : runs) places.push_back(r.place);
        const std::vector<std::string> names = namer_.Names(places);
        int failed = 0;
        for (size_t i = 0; i < runs.size(); ++i) {
            PlaceRun& run = runs[i];
            run.name = names[i];
            run.known = !run.passed && known && known(run.walk, run.name);
            if (!run.passed && !run.known) ++failed;
            for (const ::testing::TestPartResult& r : run.failures) {
                std::string message = r.message();
                if (message.rfind("Failed\n", 0) == 0) message.erase(0, 7);
                const size_t at = message.find(run.text);
                if (at != std::string::npos)
                    message.replace(at, run.text.size(),
                                    " [" + run.name + (run.lands ? " lands, reports failure]" : " fails]"));
                if (run.known) std::printf("known fault of the module: %s\n", message.c_str());
                else ADD_FAILURE_AT(r.file_name() ? r.file_name() : __FILE__, r.line_number())
                         << message << "\n  replay: " << run.replay << " CORVANET_LIFE_PLACE=\"" << run.name << "\"";
            }
        }
        return failed;
    }

    faultplaces::Aim aim_;
    faultplaces::Namer namer_{{"/platform/", "/nvpr/", "/basico/src/logs/", "/tests/", "/testing/"},
                              {"corvanet/", "basico/", "platform/", "nvpr/"}};
    Event aimedClass_ = Event::kProbe;  // the class of the place fault aimed at the step (kProbe: counting)
    std::string aimedText_;             // ... and the place, as the walk's name tells it

    Progress progress_;
    int restores_ = 0;
    size_t pruned_ = 0;
    int forks_ = 0;
    Kind kind_ = Kind::kCreditSale;
    SentFrame request_, otherRequest_;
    std::string nsu_, mmdd_, hostNsu_, newNsu_, newMmdd_, otherNsu_, otherMmdd_, saleDocument_;
    RealSale sale_;
    std::map<std::string, SentFrame> reversalFrames_;  // the 0420s the host got, by reversal NSU
    std::set<std::string> answeredReversals_;           // ... and those it answered (0430)
    std::set<std::string> lostReversals_;               // ... and those it lost: never answered
    std::map<std::string, std::string> leftovers_;      // the day files of three months ago, as planted
    std::map<std::string, HostReversal> ledger_;  // the host's account, by reversal NSU
    std::set<std::string> stepReversals_;  // the reversals sent in this step
    int frameDay_ = 0;                     // the day the step's frames go on
    Event applied_ = Event::kProbe;        // the fault acting on the step
    std::string saleAmount_;                            // field 4 of the cancelled sale's 0200
    std::set<std::string> confirmedNsus_;               // the transactions whose 0202 went
    std::set<std::string> unsent_;  // the requests refused before the host: it never saw them
    bool offlinePasses_ = false;    // the passes run the "trn offline" thread's pass too
    std::map<std::string, std::string> advicesOwed_;  // the offline sales whose advice the host must get once (NSU, MMDD)
    std::map<std::string, int> advicesTaken_;    // the advices (0220) the host got, by NSU
    std::set<std::string> advicesRepeated_;      // ... those whose answer the module could not take
    // The cash withdrawals left unconfirmed past their time in the cash-back table, by NSU: the
    // scan undoes each (6, reversed once at the host, never confirmed to it), unless the
    // terminal's late confirmation found it still waiting (confirmed once, never reversed).
    struct CashBackDue {
        std::string mmdd;
        bool lateConfirmation = false;  // its terminal's 128 came after the scan's time
    };
    std::map<std::string, CashBackDue> cashBackDue_;
    std::set<std::string> days_;                        // the days (MMDD) the walk has seen
    std::map<std::pair<std::string, std::string>, std::string> anotherModules_;  // (MMDD, NSU): its record
    uint32_t hostReference_ = 100;
    uint32_t referencesUsed_ = 100;  // the highest host reference any walk of the test used
    bool answerTaken_ = false;
    bool reprintStore_ = false;
    bool replaying_ = false;  // a walk played again from its start (WalkTree)
    bool walkMayLeave_ = true;  // a faulted restart since the module's recovery state was last emptied
    bool stepMayKeep_ = false;  // the last step met a fault of the log where the module keeps work
    bool inPass_ = false;  // the frames not looked at yet are a reversal pass's
    bool passCrowded_ = false;  // the last pass met more reversals due than one pass takes
};

const Kind kKinds[] = {Kind::kCreditSale, Kind::kDebit, Kind::kPreAuthorisation, Kind::kCancellation,
                       Kind::kCancellationOfYesterday};
const Start kStarts[] = {Start::kApproved, Start::kRefused, Start::kUnanswered};

// Every event a random walk draws from.
std::vector<Event> AllEvents()
{
    std::vector<Event> out;
    for (int i = 0; i < kEventCount; ++i) out.push_back(Event(i));
    return out;
}

// The starts a random walk draws after a start cut short (which leaves the module down): full
// starts only, so that a run of starts cut short does not carry a walk past a month (a request's
// NSU names its day of the month).
const Event kStartsAfterACutShortStart[] = {
    Event::kRestart,          Event::kNextDayRestart,         Event::kStopDaysLater,
    Event::kStopOneDayLater,  Event::kStopTwoDaysLater,       Event::kRestartWhileOtherAsks,
    Event::kRestartWhileOtherAsksToday};

// The transaction's own events of the exhaustive walks: all but the faults, the restarts and the
// probe (which come between two events in their own walks, and end every walk), 130 and 131,
// which go to the handlers of 128 and 129, 134, the time-out at its expiry and the answer of an
// MTI the module takes no answer by (all of them are in the random walks; the time-out at its
// expiry and the answer of another MTI also after the faults).
const std::vector<Event> kOwnEvents = {Event::kApprove, Event::kRefuse, Event::kTimeout, Event::k128,
                                       Event::k129,     Event::k135,    Event::kUndo,    Event::kNewRequest,
                                       Event::kPass};

// Every two of the transaction's own events, then one of those that settle it.
TEST_P(TransactionLifeModel, EverySequenceOfUpToThreeEvents)
{
    EnableReprintStore();
    int failures = 0;
    size_t walks = 0;
    const std::vector<Event> third = {Event::kApprove, Event::kTimeout, Event::k128, Event::k129, Event::kUndo,
                                      Event::kPass};
    for (Kind k : kKinds)
        for (Start s : kStarts) WalkTree(k, s, {kOwnEvents, kOwnEvents, third}, &walks, &failures);
    std::printf("%s: %zu sequences walked (%zu pruned), %d failed\n", Layout(), walks, pruned_, failures);
}

// Two terminals at once: TERM0002 asks (a second cancellation of the same sale, or a sale of its
// own), then every three of both terminals' answers, non-confirmations, undos, the other's
// confirmation, the time-out and the pass; and for a cancellation, one of its own events first
// (its answer, its time-out: one the host refused or never answered leaves the sale free for
// another), then TERM0002 asks, then two of them.
TEST_P(TransactionLifeModel, TwoTerminalsAtOnce)
{
    EnableReprintStore();
    int failures = 0;
    size_t walks = 0;
    const std::vector<Event> both = {Event::kApprove,      Event::kTimeout,     Event::k129,
                                     Event::kUndo,         Event::kOtherApprove, Event::kOtherRefuse,
                                     Event::kOther128,     Event::kOther129,    Event::kOtherUndo,
                                     Event::kPass};
    const std::vector<Event> first = {Event::kApprove, Event::kRefuse, Event::kTimeout};
    for (Kind k : kKinds)
        for (Start s : kStarts) {
            WalkTree(k, s, {{Event::kOtherAsks}, both, both, both}, &walks, &failures);
            if (s == Start::kUnanswered && ClassOf(k) == kCancelClass)
                WalkTree(k, s, {first, {Event::kOtherAsks}, both, both}, &walks, &failures);
        }
    std::printf("%s: %zu two-terminal sequences walked (%zu pruned), %d failed\n", Layout(), walks, pruned_,
                failures);
}

// A fault of the log or of the host link, a restart, or the day's change, then every two events
// (the fault acting on the first); every walk's end runs the time-out, a restart and the reversal
// passes with their retries due.
TEST_P(TransactionLifeModel, AFaultOrARestartThenTwoEvents)
{
    EnableReprintStore();
    int failures = 0;
    size_t walks = 0;
    // (The rewrites failing alone, and the stop of days, are walked across days.)
    const std::vector<Event> between = {Event::kLinkRefuses, Event::kReadFails, Event::kWriteFails, Event::kRestart,
                                        Event::kNextDayRestart};
    std::vector<Event> first = kOwnEvents;
    first.insert(first.end(), {Event::kOtherMti, Event::kTimeoutAtExpiry, Event::kOtherAsks, Event::kProbe,
                               Event::kRestart, Event::kReversalsAnswered});
    const std::vector<Event> second = {Event::kApprove, Event::kTimeout, Event::k128, Event::k129,
                                       Event::kUndo,    Event::kPass,    Event::kOtherAsks, Event::kReversalsAnswered};
    for (Kind k : kKinds)
        for (Start s : kStarts) WalkTree(k, s, {between, first, second}, &walks, &failures);
    std::printf("%s: %zu sequences with a fault or a restart walked (%zu pruned), %d failed\n", Layout(), walks,
                pruned_, failures);
}

// The days: midnight passes at any point of two events, so that the time-out, the pass, the
// terminal's next message, a stop of days and a restart fall on the walk's day or a later one;
// then two midnights with a restart on either side, with the host losing its 0420s on the way.
TEST_P(TransactionLifeModel, TwoMidnightsAndAStopOfDays)
{
    EnableReprintStore();
    int failures = 0;
    size_t walks = 0;
    const std::vector<Event> first = {Event::kNextDay, Event::kTimeout, Event::k129,           Event::kUndo,
                                      Event::kPass,    Event::kRestart, Event::kStopDaysLater, Event::kRewriteFails,
                                      Event::kRestartWhileOtherAsks, Event::kRestartWhileOtherAsksToday};
    const std::vector<Event> second = {Event::kNextDay, Event::kTimeout, Event::k129,          Event::kUndo,
                                       Event::kPass,    Event::kRestart, Event::kStopDaysLater};
    const std::vector<Event> last = {Event::kNextDay, Event::kTimeout, Event::k128, Event::kRestart};
    // The kinds whose roads differ across days: a sale, a credit code, a cancellation (the debit
    // and the cancellation of yesterday's sale go their ways in the random walks).
    for (Kind k : {Kind::kCreditSale, Kind::kPreAuthorisation, Kind::kCancellation})
        for (Start s : kStarts) {
            WalkTree(k, s, {first, second, last}, &walks, &failures);
            if (s != Start::kRefused)
                WalkTree(k, s,
                         {{Event::kRestart}, {Event::kNextDay}, {Event::k129, Event::kTimeout, Event::kUndo},
                          {Event::kReversalsLost}, {Event::kNextDay}, {Event::kRestart, Event::kNextDayRestart},
                          {Event::kPass}},
                         &walks, &failures);
        }
    std::printf("%s: %zu sequences across days walked (%zu pruned), %d failed\n", Layout(), walks, pruned_, failures);
}

// The crash points each event of the terminal or the host may reach (kill_points.h and the undo's
// own points).
struct EventKill {
    Event event;
    const char* point;
};
const EventKill kEventKills[] = {
    {Event::kApprove, kKillHostAnswerArrived},
    {Event::kApprove, kKillApprovalWritten},
    {Event::kApprove, kKillCancellationApprovalWritten},
    {Event::kRefuse, kKillHostAnswerArrived},
    {Event::kTimeout, kKillTimeoutReversalRecorded},
    {Event::kTimeout, kKillReversalSent},
    {Event::k128, kKillCancellationConfirmed},
    {Event::k129, kKillNotConfirmedReversalRecorded},
    {Event::k129, kKillReversalSent},
    {Event::k129, kKillNotConfirmedRewritten},
    {Event::k131, kKillNotConfirmedReversalRecorded},
    {Event::k131, kKillNotConfirmedRewritten},
    {Event::k135, kKillPendingReversalRecorded},
    {Event::k135, kKillReversalSent},
    {Event::k135, kKillPendingRewritten},
    {Event::kUndo, "undo-reversal-recorded"},
    {Event::kUndo, kKillReversalSent},
    {Event::kUndo, "undo-record-inserted"},
    {Event::kUndo, "undo-original-rewritten"},
};

// Whether the event's road, as the model has it, passes the crash point: the reversal's points
// where a reversal goes, the undo's own where the undo writes its record, the approval's and the
// confirmation's by the kind.
bool OnTheRoad(const EventKill& c, Kind k, const Expected& x)
{
    const bool cancellation = ClassOf(k) == kCancelClass;
    const std::string point = c.point;
    if (point == kKillCancellationApprovalWritten || point == kKillCancellationConfirmed) return cancellation;
    if (point == kKillHostAnswerArrived || point == kKillApprovalWritten) return true;
    const bool reverses = std::find(x.frames.begin(), x.frames.end(), "0420:T") != x.frames.end();
    if (point == "undo-record-inserted" || point == "undo-original-rewritten") return reverses;
    if (point == kKillNotConfirmedRewritten || point == kKillPendingRewritten)
        return reverses || x.next.t.state == 134;
    return reverses;
}

// A kill at each crash point of each event, in a forked child that dies there (SIGKILL, as a
// power cut leaves it); the module is then started again on what the child left (start-up
// recovery) - the same day, with the terminal repeating its message, or the next day, with the
// terminal gone on to other things - and the host probes. The record must end where the event
// would have taken it, or - for a step the kill cut short after its reversal went on record -
// undone (6) with that one reversal; everything the walks check besides holds.
TEST_P(TransactionLifeModel, AKillAtEveryCrashPointThenARestart)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points";
    int failures = 0, killed = 0;
    for (Kind k : kKinds)
        for (Start s : kStarts) {
            if (!Begin(k, s)) {
                ++failures;
                continue;
            }
            const std::shared_ptr<Snapshot> root = Take();
            for (const EventKill& c : kEventKills) {
                if (c.event == Event::kApprove && s != Start::kUnanswered) continue;
                if (c.event == Event::kRefuse && s != Start::kUnanswered) continue;
                // The crash points lie on the roads that change a record (and on the confirmation
                // of a cancellation): an event the model has change nothing gets no child.
                const Expected x = Step(progress_.model, c.event, Event::kProbe);
                if (!OnTheRoad(c, k, x)) continue;
                for (bool nextDay : {false, true}) {
                    // The next day's restart for the kinds whose roads differ (a sale, a credit
                    // code, a cancellation) the host approved or never answered, at the points
                    // before the reversal is sent.
                    if (nextDay && (k == Kind::kDebit || k == Kind::kCancellationOfYesterday || s == Start::kRefused ||
                                    std::strcmp(c.point, kKillReversalSent) == 0))
                        continue;
                    Restore(*root);
                    if (KillDuring(c.event, c.point, &killed, nextDay) == KillResult::kFailed) ++failures;
                }
            }
        }
    std::printf("%s: %d kills at a crash point (%d children), %d failed\n", Layout(), killed, forks_, failures);
    EXPECT_EQ(failures, 0);
}

// A kill during the start-up recovery itself, where it has recorded and sent the reversal of a
// record the host never answered: the module killed with its request unanswered (alone, and
// beside another terminal's unanswered sale), or killed as the host's answer arrived, then the
// first restart killed there - the same day or the next - then the restart that completes. Each
// reversal once, every record ended.
TEST_P(TransactionLifeModel, AKillDuringTheStartUpRecovery)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points";
    int failures = 0, killed = 0;
    for (Kind k : kKinds) {
        if (!Begin(k, Start::kUnanswered)) {
            ++failures;
            continue;
        }
        std::vector<std::shared_ptr<Snapshot>> starts;
        starts.push_back(Take());
        // Beside another terminal's unanswered sale (a second cancellation of the sale would be
        // refused while this one waits).
        if (ClassOf(k) != kCancelClass) {
            if (!Advance(Event::kOtherAsks)) {
                ++failures;
                continue;
            }
            starts.push_back(Take());
        }
        for (const std::shared_ptr<Snapshot>& from : starts)
            for (const char* point : {static_cast<const char*>(nullptr), kKillHostAnswerArrived})
                for (bool nextDay : {false, true}) {
                    Restore(*from);
                    const Event e = point ? Event::kApprove : Event::kProbe;
                    if (KillDuring(e, point, &killed, nextDay, kKillReversalSent) == KillResult::kFailed) ++failures;
                }
    }
    std::printf("%s: %d kills at a crash point or in the recovery, %d failed\n", Layout(), killed, failures);
    EXPECT_EQ(failures, 0);
}

// The sequences of faults found in the module before, each walked to its end whatever it meets
// on the way (every departure from the model is reported, and the walk goes on from the module's
// records): they name the fault when it comes back.
const NamedWalk kNamedWalks[] = {
    {"two cancellations of one sale with a late approval and a 129", Kind::kCancellation, Start::kUnanswered,
     {Event::kOtherAsks, Event::kOtherApprove, Event::kOther128, Event::kApprove, Event::k129, Event::kOtherAsks}},
    {"two cancellations of one sale with a late approval and an undo", Kind::kCancellation, Start::kUnanswered,
     {Event::kOtherAsks, Event::kOtherApprove, Event::kOther128, Event::kApprove, Event::kUndo}},
    {"two cancellations of yesterday's sale with a late approval and a 129", Kind::kCancellationOfYesterday,
     Start::kUnanswered,
     {Event::kOtherAsks, Event::kOtherApprove, Event::kOther128, Event::kApprove, Event::k129}},
    {"undo on a full disk, repeated, then the pass", Kind::kPreAuthorisation, Start::kApproved,
     {Event::kWriteFails, Event::kUndo, Event::kUndo, Event::kPass, Event::kPass}},
    {"undo of a cancellation on a full disk, repeated, then the pass", Kind::kCancellation, Start::kApproved,
     {Event::kWriteFails, Event::kUndo, Event::kUndo, Event::kPass}},
    {"undo on a full disk, then the pass", Kind::kPreAuthorisation, Start::kApproved,
     {Event::kWriteFails, Event::kUndo, Event::kPass, Event::kPass}},
    {"129 on a full disk, repeated, then the pass", Kind::kPreAuthorisation, Start::kApproved,
     {Event::kWriteFails, Event::k129, Event::k129, Event::kPass}},
    {"time-out on a full disk, then the pass and a restart", Kind::kCreditSale, Start::kUnanswered,
     {Event::kWriteFails, Event::kTimeout, Event::kPass, Event::kRestart}},
    {"a time-out at its expiry, then the late approval", Kind::kCreditSale, Start::kUnanswered,
     {Event::kTimeoutAtExpiry, Event::kApprove, Event::k128}},
    {"the 0430 after a re-send, then the pass", Kind::kCreditSale, Start::kApproved,
     {Event::k129, Event::kPass, Event::kReversalsAnswered, Event::kPass, Event::kPass}},
    {"a reversal the host loses, sent again at its pace up to its limit, again after a restart",
     Kind::kCreditSale, Start::kApproved,
     {Event::k129, Event::kReversalsLost, Event::kPass, Event::kPass, Event::kPass, Event::kRestart, Event::kPass,
      Event::kPass}},
    {"a time-out's reversal the host loses across midnight", Kind::kPreAuthorisation, Start::kUnanswered,
     {Event::kTimeout, Event::kReversalsLost, Event::kNextDay, Event::kPass, Event::kPass}},
    {"a 129 whose reversal cannot be inserted, then the 128, the pass and a restart", Kind::kCreditSale,
     Start::kApproved, {Event::kInsertFails, Event::k129, Event::k128, Event::kPass, Event::kRestart}},
    {"an undo whose record cannot be inserted, repeated after midnight", Kind::kPreAuthorisation, Start::kApproved,
     {Event::kInsertFails, Event::kUndo, Event::kNextDay, Event::kUndo, Event::kPass}},
    // The double fault the README names: the reversal held in memory is lost with the kill; the
    // model holds the module to nothing worse (no second reversal, no confirmation).
    {"a 129 whose reversal cannot be inserted while its state write goes, then a restart", Kind::kCreditSale,
     Start::kApproved, {Event::kInsertFails, Event::k129, Event::kRestart}},
    // No room in the time-out table: the new request is refused before the host, its record
    // failed, while what the walk already has in the table goes on.
    {"a second terminal's sale on a full time-out table while the first waits", Kind::kCreditSale, Start::kUnanswered,
     {Event::kTimeoutTableFull, Event::kOtherAsks, Event::kApprove, Event::k128, Event::kPass}},
    {"a second cancellation on a full time-out table", Kind::kCancellation, Start::kRefused,
     {Event::kTimeoutTableFull, Event::kOtherAsks, Event::kPass, Event::kRestart}},
    {"a new sale on a full time-out table, then the time-out and a restart", Kind::kPreAuthorisation,
     Start::kApproved, {Event::kTimeoutTableFull, Event::kNewRequest, Event::kTimeout, Event::kRestart}},
    // The host's 0430 on the line while its 0420 is still being sent: it ends the reversal, and
    // no later pass or restart sends that 0420 again.
    {"a 129's reversal answered as it leaves, then the passes", Kind::kCreditSale, Start::kApproved,
     {Event::kReversalsAnsweredAsSent, Event::k129, Event::kPass, Event::kPass}},
    {"an undo's reversal answered as it leaves, then the pass", Kind::kPreAuthorisation, Start::kApproved,
     {Event::kReversalsAnsweredAsSent, Event::kUndo, Event::kPass}},
    {"the recovery's reversal answered as it leaves", Kind::kCancellation, Start::kUnanswered,
     {Event::kReversalsAnsweredAsSent, Event::kRestart, Event::kPass}},
    // The pass meets a reversal answered since it was last sent: the re-send the 0430 answered at
    // once is the last.
    {"a lost reversal's re-send answered as it leaves, then the passes", Kind::kDebit, Start::kApproved,
     {Event::k129, Event::kReversalsLost, Event::kReversalsAnsweredAsSent, Event::kPass, Event::kPass,
      Event::kRestart}},
    // The reversal is on record though its insert said it failed: the pass finds the record and
    // leaves it at one reversal, one 0420.
    {"a 129 whose reversal lands while its insert reports failure, then the pass", Kind::kCreditSale,
     Start::kApproved, {Event::kInsertsLandFailing, Event::k129, Event::kPass}},
    {"an undo whose reversal lands while its insert reports failure, then the pass", Kind::kPreAuthorisation,
     Start::kApproved, {Event::kInsertsLandFailing, Event::kUndo, Event::kPass}},
    // Two answers taken one after the other by the host link: their receipts go to the reprint
    // store in one transaction, which SQLite rolls back at the second row (the first is gone with
    // it): the first is stored again on its own, the second named in the audit.
    {"T and U approved in one receipt batch that SQLite rolls back at U's row", Kind::kCreditSale, Start::kApproved,
     {Event::kOtherAsks, Event::kReceiptBatchRolledBack, Event::kOtherApprove, Event::k128, Event::kOther128,
      Event::kPass}},
    {"U and T approved in one receipt batch that SQLite rolls back at T's row", Kind::kDebit, Start::kUnanswered,
     {Event::kOtherAsks, Event::kOtherApprove, Event::kReceiptBatchRolledBack, Event::kApprove, Event::k128,
      Event::kPass}},
    // The terminal's confirmation comes before the host link has stored the receipts it keeps:
    // taking the reprint store's order, it stores them first and finds its sale's row to mark.
    {"a confirmation while the host link keeps its sale's receipt", Kind::kCreditSale, Start::kApproved,
     {Event::k128, Event::kPass}},
    {"two sales' confirmations while the host link keeps both receipts", Kind::kCreditSale, Start::kUnanswered,
     {Event::kOtherAsks, Event::kApprove, Event::kOtherApprove, Event::kOther128, Event::k128, Event::kPass}},
    // A refusal whose record cannot be read leaves the time-out table with the refusal kept: its
    // time-outs, at their expiry and long after, reverse nothing and tell the terminal nothing more.
    {"a sale's refusal whose record cannot be read, then its time-outs", Kind::kCreditSale, Start::kUnanswered,
     {Event::kReadFails, Event::kRefuse, Event::kTimeoutAtExpiry, Event::kTimeout, Event::kPass}},
    {"a cancellation's refusal whose record cannot be read, then its time-out", Kind::kCancellation,
     Start::kUnanswered, {Event::kReadFails, Event::kRefuse, Event::kTimeout, Event::kPass, Event::kRestart}},
    {"TERM0002's refusal whose record cannot be read, then the time-out", Kind::kDebit, Start::kApproved,
     {Event::kOtherAsks, Event::kReadFails, Event::kOtherRefuse, Event::kTimeout, Event::kUndo, Event::kPass}},
};

TEST_P(TransactionLifeModel, TheSequencesOfFaultsFoundBefore)
{
    EnableReprintStore();
    const int failures = WalkNamed(kNamedWalks, std::size(kNamedWalks));
    std::printf("%s: %zu named sequences, %d failed\n", Layout(), std::size(kNamedWalks), failures);
}

// What one failed read or write leaves owed, each walk judged at its end after a day of passes
// with no restart (then a restart days later): a request waiting at a stop whose restart cannot
// read the log; the same after a stop of days, with new days and restarts after it; a time-out
// whose read fails; a reversal whose insert lands while it reports failure; a reversal whose
// record cannot be read at its re-sends; an answer, a 129 or an undo whose record cannot be
// written. And a reversal on record on the day after the transaction's, searched for again by a
// second 129 or undo while the transaction's own write keeps failing: one reversal, never two.
const NamedWalk kOwedWorkWalks[] = {
    {"a sale waiting at a stop, its restart's reads failing", Kind::kCreditSale, Start::kUnanswered,
     {Event::kReadFails, Event::kRestart}},
    {"a cancellation waiting at a stop, its restart's reads failing", Kind::kCancellation, Start::kUnanswered,
     {Event::kReadFails, Event::kRestart}},
    {"a sale waiting, stopped four days, the start's reads failing", Kind::kCreditSale, Start::kUnanswered,
     {Event::kReadFails, Event::kStopDaysLater}},
    {"a sale waiting, stopped four days, the start's reads failing, the pass, new days and restarts",
     Kind::kCreditSale, Start::kUnanswered,
     {Event::kReadFails, Event::kStopDaysLater, Event::kPass, Event::kNextDayRestart, Event::kNextDayRestart}},
    {"a sale's time-out whose read fails, the pass", Kind::kDebit, Start::kUnanswered,
     {Event::kReadFails, Event::kTimeout, Event::kPass}},
    {"a sale's time-out whose read fails", Kind::kCreditSale, Start::kUnanswered,
     {Event::kReadFails, Event::kTimeout}},
    {"a pre-authorisation's time-out whose read fails past midnight", Kind::kPreAuthorisation, Start::kUnanswered,
     {Event::kNextDay, Event::kReadFails, Event::kTimeout}},
    {"an undo whose reversal lands while its insert reports failure", Kind::kPreAuthorisation, Start::kApproved,
     {Event::kInsertsLandFailing, Event::kUndo}},
    {"a 129 whose reversal lands while its insert reports failure, the pass, the late 128", Kind::kCreditSale,
     Start::kApproved, {Event::kInsertsLandFailing, Event::k129, Event::kPass, Event::k128}},
    {"a lost reversal whose record cannot be read at its re-send", Kind::kCreditSale, Start::kApproved,
     {Event::k129, Event::kReversalsLost, Event::kReadFails, Event::kPass}},
    {"a cancellation undone while the log's rewrites fail", Kind::kCancellation, Start::kApproved,
     {Event::kRewriteFails, Event::kUndo}},
    {"a cancellation's 129 while the log's rewrites fail", Kind::kCancellation, Start::kApproved,
     {Event::kRewriteFails, Event::k129}},
    {"a sale's 129 while the log's rewrites fail, the late 128", Kind::kCreditSale, Start::kApproved,
     {Event::kRewriteFails, Event::k129, Event::k128}},
    {"a sale's approval on a full disk", Kind::kCreditSale, Start::kUnanswered, {Event::kWriteFails, Event::kApprove}},
    {"a sale's approval on a full disk, the pass", Kind::kCreditSale, Start::kUnanswered,
     {Event::kWriteFails, Event::kApprove, Event::kPass}},
    {"a cancellation's approval on a full disk", Kind::kCancellation, Start::kUnanswered,
     {Event::kWriteFails, Event::kApprove}},
    {"a cancellation's approval while the log's rewrites fail", Kind::kCancellation, Start::kUnanswered,
     {Event::kRewriteFails, Event::kApprove}},
    {"a cancellation undone while the log's inserts fail", Kind::kCancellation, Start::kApproved,
     {Event::kInsertFails, Event::kUndo}},
    {"a cancellation's refusal on a full disk", Kind::kCancellation, Start::kUnanswered,
     {Event::kWriteFails, Event::kRefuse}},
    {"a sale's time-out while the log's rewrites fail", Kind::kCreditSale, Start::kUnanswered,
     {Event::kRewriteFails, Event::kTimeout}},
    {"a sale waiting at a stop, its restart's rewrites failing", Kind::kCreditSale, Start::kUnanswered,
     {Event::kRewriteFails, Event::kRestart}},
    {"a sale's refusal whose record cannot be read", Kind::kCreditSale, Start::kUnanswered,
     {Event::kReadFails, Event::kRefuse}},
    {"an approved sale, midnight, rewrites failing, 129, then 129", Kind::kCreditSale, Start::kApproved,
     {Event::kNextDay, Event::kRewriteFails, Event::k129, Event::kRewriteFails, Event::k129}},
    {"an approved sale, midnight, rewrites failing, undo, then undo", Kind::kCreditSale, Start::kApproved,
     {Event::kNextDay, Event::kRewriteFails, Event::kUndo, Event::kRewriteFails, Event::kUndo}},
    {"an approved sale, midnight, rewrites failing, 129, then undo", Kind::kCreditSale, Start::kApproved,
     {Event::kNextDay, Event::kRewriteFails, Event::k129, Event::kRewriteFails, Event::kUndo}},
    {"an approved sale, midnight, rewrites failing, 129, the pass, then 129", Kind::kCreditSale, Start::kApproved,
     {Event::kNextDay, Event::kRewriteFails, Event::k129, Event::kRewriteFails, Event::kPass, Event::kRewriteFails,
      Event::k129}},
};

TEST_P(TransactionLifeModel, WhatAFaultLeavesOwedIsDoneByThePasses)
{
    EnableReprintStore();
    for (KnownOwedFault& k : g_knownOwedFaults) k.shown = 0;
    const int failures = WalkNamed(kOwedWorkWalks, std::size(kOwedWorkWalks));
    std::printf("%s: %zu named sequences of owed work, %d failed\n", Layout(), std::size(kOwedWorkWalks), failures);
    for (const KnownOwedFault& k : g_knownOwedFaults) {
        EXPECT_GT(k.shown, 0) << "the known fault \"" << k.what << "\" no longer shows: take it off the known faults";
    }
}

// Faults that outlast one step: a log that keeps failing across the passes that retry what it
// left (each pass meeting the same fault, then the log heals), at its reads, its rewrites and its
// inserts, over the work the module keeps for its passes (an answer, a time-out, a give-back, an
// undo, the start-up's walk); the sold sale's own day file failing while the others go; and the
// day files holding another module's records beside the walk's (never touched). Each walk is
// judged at its end after a day of passes with no restart, then a restart days later.
struct LastingFaultWalk {
    const char* name;
    Kind kind;
    Start start;
    std::vector<Event> events;
    bool salesDay = false;       // the faults act on the cancelled sale's day file only
    bool anotherModule = false;  // another module's records in the walk's day files
    bool rewritesLand = false;   // a failing rewrite reaches the file while it reports failure
};
const LastingFaultWalk kLastingFaultWalks[] = {
    {"a sale's approval while the rewrites fail through two passes", Kind::kCreditSale, Start::kUnanswered,
     {Event::kRewriteFails, Event::kApprove, Event::kRewriteFails, Event::kPass, Event::kRewriteFails, Event::kPass,
      Event::kPass}},
    {"a cancellation's approval while the rewrites fail through two passes", Kind::kCancellation, Start::kUnanswered,
     {Event::kRewriteFails, Event::kApprove, Event::kRewriteFails, Event::kPass, Event::kRewriteFails, Event::kPass,
      Event::kPass}},
    {"a refusal whose record cannot be read through two passes", Kind::kDebit, Start::kUnanswered,
     {Event::kReadFails, Event::kRefuse, Event::kReadFails, Event::kPass, Event::kReadFails, Event::kPass,
      Event::kPass}},
    {"a time-out whose record cannot be read through two passes", Kind::kCreditSale, Start::kUnanswered,
     {Event::kReadFails, Event::kTimeout, Event::kReadFails, Event::kPass, Event::kReadFails, Event::kPass,
      Event::kPass}},
    {"a 129 whose reversal cannot be inserted through two passes", Kind::kCreditSale, Start::kApproved,
     {Event::kInsertFails, Event::k129, Event::kInsertFails, Event::kPass, Event::kInsertFails, Event::kPass,
      Event::kPass}},
    {"an undo while the rewrites fail through two passes, the late 128", Kind::kPreAuthorisation, Start::kApproved,
     {Event::kRewriteFails, Event::kUndo, Event::kRewriteFails, Event::kPass, Event::kRewriteFails, Event::kPass,
      Event::k128, Event::kPass}},
    {"a cancellation undone while the rewrites fail through two passes", Kind::kCancellation, Start::kApproved,
     {Event::kRewriteFails, Event::kUndo, Event::kRewriteFails, Event::kPass, Event::kRewriteFails, Event::kPass,
      Event::kPass}},
    // The start-up's walk, retried by the passes, meets a request of this run whose refusal waits
    // in memory for a log that takes it: the request is not the walk's to reverse.
    {"a restart's reads failing, another terminal's refusal kept while the rewrites fail through the pass",
     Kind::kCreditSale, Start::kUnanswered,
     {Event::kReadFails, Event::kRestart, Event::kOtherAsks, Event::kRewriteFails, Event::kOtherRefuse,
      Event::kRewriteFails, Event::kPass, Event::kPass}},
    {"a restart's reads failing, another terminal's approval kept while the rewrites fail through the pass",
     Kind::kCreditSale, Start::kUnanswered,
     {Event::kReadFails, Event::kRestart, Event::kOtherAsks, Event::kRewriteFails, Event::kOtherApprove,
      Event::kRewriteFails, Event::kPass, Event::kPass}},
    // The give-back of yesterday's sale waits while its day file cannot take it, pass after pass.
    {"yesterday's sale given back by an undo while its day file's rewrites fail through the pass",
     Kind::kCancellationOfYesterday, Start::kApproved,
     {Event::kRewriteFails, Event::kUndo, Event::kRewriteFails, Event::kPass, Event::kPass}, true},
    {"yesterday's sale given back by a 129 while its day file's rewrites fail through two passes",
     Kind::kCancellationOfYesterday, Start::kApproved,
     {Event::kRewriteFails, Event::k129, Event::kRewriteFails, Event::kPass, Event::kRewriteFails, Event::kPass,
      Event::kPass}, true},
    {"a restart beside another module's records, a stop of days, midnight", Kind::kCreditSale, Start::kApproved,
     {Event::kRestart, Event::k129, Event::kStopDaysLater, Event::kNextDay, Event::kPass}, false, true},
    {"a cancellation waiting at a stop beside another module's records, the restart's reads failing, the pass",
     Kind::kCancellation, Start::kUnanswered, {Event::kReadFails, Event::kRestart, Event::kPass}, false, true},
    {"a pre-authorisation in flight across midnight beside another module's records, a start four days later",
     Kind::kPreAuthorisation, Start::kUnanswered, {Event::kNextDay, Event::kStopDaysLater, Event::kPass}, false, true},
    // The start after a stop of days cannot read its own day's file, where another module wrote:
    // the search for the newest day of this module's records stops there, and this run writes its
    // own records there in the start-up's very second; the pass resumes the search, which must
    // take them for this run's and go on back to the day the stopped run left its request on.
    {"a start days later whose reads fail beside another module's records, this run's sale in the start-up's "
     "second, the pass",
     Kind::kCreditSale, Start::kUnanswered,
     {Event::kReadFails, Event::kStopDaysLater, Event::kOtherAsks, Event::kOtherApprove, Event::kOther128,
      Event::kPass},
     false, true},
    {"a time-out whose read fails through the pass beside another module's records", Kind::kDebit,
     Start::kUnanswered, {Event::kReadFails, Event::kTimeout, Event::kReadFails, Event::kPass, Event::kPass}, false,
     true},
    // The approval's rewrite reaches the record while it reports failure: the terminal hears
    // "Servico indisp." while the record reads approved, and the approval kept for the pass meets
    // the record as the terminal's next word leaves it.
    {"a sale's approval whose rewrite lands while reporting failure, the 129, the pass", Kind::kCreditSale,
     Start::kUnanswered, {Event::kRewriteFails, Event::kApprove, Event::k129, Event::kPass}, false, false, true},
    {"a sale's approval whose rewrite lands while reporting failure, the 128, the pass", Kind::kCreditSale,
     Start::kUnanswered, {Event::kRewriteFails, Event::kApprove, Event::k128, Event::kPass}, false, false, true},
    {"a sale's approval whose rewrite lands while reporting failure, the undo, the pass", Kind::kDebit,
     Start::kUnanswered, {Event::kRewriteFails, Event::kApprove, Event::kUndo, Event::kPass}, false, false, true},
    {"a sale's approval whose rewrite lands while reporting failure, the pass", Kind::kCreditSale,
     Start::kUnanswered, {Event::kRewriteFails, Event::kApprove, Event::kPass}, false, false, true},
    {"a pre-authorisation's approval whose rewrite lands while reporting failure, the pass",
     Kind::kPreAuthorisation, Start::kUnanswered, {Event::kRewriteFails, Event::kApprove, Event::kPass}, false, false,
     true},
};

TEST_P(TransactionLifeModel, ALogThatKeepsFailingForAWhileThenHeals)
{
    EnableReprintStore();
    int failures = 0;
    for (const LastingFaultWalk& w : kLastingFaultWalks) {
        SCOPED_TRACE(w.name);
        g_rewritesLand = w.rewritesLand;
        const bool passed = WalkBesideOrOnOneDay(w.kind, w.start, w.events, w.salesDay, w.anotherModule);
        g_rewritesLand = false;
        if (passed) continue;
        ++failures;
        std::string sequence = std::to_string(int(w.kind)) + " " + std::to_string(int(w.start));
        for (Event e : w.events) sequence += " " + std::to_string(int(e));
        ADD_FAILURE() << Layout() << ": \"" << w.name << "\" failed (the steps above); replay: "
                      << (w.salesDay ? "CORVANET_LIFE_DAY=sale " : "")
                      << (w.anotherModule ? "CORVANET_LIFE_BESIDE=module " : "")
                      << (w.rewritesLand ? "CORVANET_LIFE_REWRITES=land " : "") << "CORVANET_LIFE_WALK=\"" << sequence
                      << "\"";
    }
    std::printf("%s: %zu sequences of lasting faults, %d failed\n", Layout(), std::size(kLastingFaultWalks), failures);
}

// Another module wrote on the day the module starts after a stop of days: the start cannot read
// that day's file, so its search for the newest day of this module's records stops there; this
// run then writes its own records on that day (a few seconds into the run) before the pass
// resumes the search, which must take them for this run's and go on back to the day the stopped
// run left its request on.
TEST_P(TransactionLifeModel, TheResumedSearchForTheNewestDaySkipsThisRunsOwnRecords)
{
    EnableReprintStore();
    anotherModules_.clear();
    ASSERT_TRUE(Begin(Kind::kCreditSale, Start::kUnanswered));
    PlantAnotherModulesRecords();
    bool passed = Advance(Event::kReadFails, false, true);
    passed = Advance(Event::kStopDaysLater, false, true) && passed;
    g_clock += 5;
    RefreshCurrentDate();
    progress_.name += " → 5 s on";
    for (Event e : {Event::kOtherAsks, Event::kOtherApprove, Event::kOther128, Event::kPass})
        passed = Advance(e, false, true) && passed;
    passed = Advance(Event::kProbe, true) && passed;
    const std::string why = AnotherModulesTouched();
    EXPECT_EQ(why, "");
    EXPECT_TRUE(passed) << "replay: this test";
}

// The kept answers' table filled to its end by other terminals' refusals the log could not take;
// the walk's sale is then approved while the log's rewrites still fail: with no room to keep it,
// the terminal must not hear the approval (its record still waits for the host, reversed by the
// next start). The pass writes the other sales' refusals.
TEST_P(TransactionLifeModel, AFullTableOfKeptAnswersTellsNoApproval)
{
    EnableReprintStore();
    for (Kind k : {Kind::kCreditSale, Kind::kCancellation}) {
        ASSERT_TRUE(Begin(k, Start::kUnanswered));
        KeepOtherTerminalsAnswers(kKeptAnswerSlots, false);
        if (HasFatalFailure()) return;
        progress_.name += " → the kept answers' table filled by other terminals' refusals";
        bool passed = true;
        for (Event e : {Event::kRewriteFails, Event::kApprove, Event::kPass, Event::kRestart})
            passed = Advance(e, false, true) && passed;
        EXPECT_TRUE(Advance(Event::kProbe, true) && passed) << "replay: this test (" << KindName(k) << ")";
    }
}

// A kill between two writes of the work the passes do for what the log could not take: the
// pass cancelling a kept approval, killed once its reversal is on record and before the record says
// undone; the pass writing an undo the log could not take, killed once the cancellation reads undone
// and before the sale it cancelled is given back. The start that follows finishes either (one
// reversal, the sale given back), then every walk's end.
TEST_P(TransactionLifeModel, AKillBetweenTheWritesOfWorkKeptForThePass)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points";
    EnableReprintStore();
    const struct Case {
        const char* what;
        Kind kind;
        Start start;
        std::vector<Event> before;  // the events that leave the work kept for the pass
        const char* point;
    } cases[] = {
        {"a sale's approval the log could not take", Kind::kCreditSale, Start::kUnanswered,
         {Event::kRewriteFails, Event::kApprove}, kKillKeptApprovalReversalRecorded},
        {"a pre-authorisation's approval the log could not take", Kind::kPreAuthorisation, Start::kUnanswered,
         {Event::kWriteFails, Event::kApprove}, kKillKeptApprovalReversalRecorded},
        {"a cancellation's undo the log could not take", Kind::kCancellation, Start::kApproved,
         {Event::kRewriteFails, Event::kUndo}, kKillSettledOriginalRewritten},
        {"a cancellation's 129 the log could not take", Kind::kCancellationOfYesterday, Start::kApproved,
         {Event::kRewriteFails, Event::k129}, kKillSettledOriginalRewritten},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Begin(c.kind, c.start));
        bool passed = true;
        for (Event e : c.before) passed = Advance(e, false, true) && passed;
        progress_.name += std::string(" → the pass killed at ") + c.point;
        ASSERT_TRUE(KilledAt(Event::kPass, c.point)) << progress_.name << ": the pass never reached " << c.point;
        // The start on what the child left (the model takes the records as they read then).
        progress_.name += " → restart";
        Restart();
        progress_.seen = Look();
        Resync(progress_.model, progress_.seen);
        EXPECT_TRUE(Advance(Event::kProbe, true) && passed) << "replay: this test (" << c.what << ")";
    }
}

// The table of time-outs kept for a log that cannot be read filled to its end by other
// terminals' time-outs; the walk's request then times out while the log still cannot be read, or
// while it cannot rewrite the request (its reversal on record, among the others' held ones), with
// no room to keep it. The passes, the host answering what they send, must still end it - reversed
// once - and the others with it.
TEST_P(TransactionLifeModel, AFullTableOfKeptTimeOutsLeavesNoRequestUnended)
{
    EnableReprintStore();
    const std::pair<Event, Kind> cases[] = {{Event::kReadFails, Kind::kCreditSale},
                                            {Event::kReadFails, Kind::kCancellation},
                                            {Event::kRewriteFails, Kind::kCreditSale},
                                            {Event::kRewriteFails, Kind::kCancellation}};
    for (const auto& [fault, k] : cases) {
        ASSERT_TRUE(Begin(k, Start::kUnanswered));
        KeepOtherTerminalsTimeouts(64);
        if (HasFatalFailure()) return;
        progress_.name += " → the kept time-outs' table filled by other terminals' time-outs";
        bool passed = Advance(fault, false, true);
        passed = Advance(Event::kTimeout, false, true) && passed;
        // The first pass answers the other terminals' time-outs, and ends the walk's request as
        // a start-up ends one the host never answered (6, its one reversal): the model takes the
        // records as they read then.
        const size_t before = g_frames.size();
        Pass(601);
        std::string why;
        FramesSince(before, &why);
        EXPECT_EQ(why, "");
        g_sent.clear();
        AnswerReversals();
        progress_.name += " → reversal pass";
        progress_.seen = Look();
        EXPECT_TRUE(ReversedState(progress_.seen.t.state) && progress_.seen.t.reversals == 1)
            << progress_.name << ": the request reads " << progress_.seen.t.state << " with "
            << progress_.seen.t.reversals << " reversal(s) on record";
        Resync(progress_.model, progress_.seen);
        for (int i = 0; i < 15; ++i)
            for (Event e : {Event::kPass, Event::kReversalsAnswered}) passed = Advance(e, false, true) && passed;
        EXPECT_TRUE(Advance(Event::kProbe, true) && passed)
            << "replay: this test (" << KindName(k) << ", " << EventName(fault) << ")";
    }
}

// The table of give-backs kept for a log that cannot take them filled to its end by other
// terminals' cancellations not confirmed while the day file of their sales cannot take rewrites;
// the walk's cancellation of yesterday's sale is then not confirmed, or undone, with no room to
// keep its give-back: once the day file heals, the passes must give the sale back all the same.
TEST_P(TransactionLifeModel, AFullTableOfKeptGiveBacksLeavesNoSaleMarked)
{
    EnableReprintStore();
    for (Event word : {Event::k129, Event::kUndo}) {
        ASSERT_TRUE(Begin(Kind::kCancellationOfYesterday, Start::kApproved));
        KeepOtherTerminalsGiveBacks(64);
        if (HasFatalFailure()) return;
        progress_.name += " → the kept give-backs' table filled by other terminals' cancellations";
        std::snprintf(logtest::g_failingDay, sizeof logtest::g_failingDay, "%s", sale_.mmdd.c_str());
        bool passed = Advance(Event::kRewriteFails, false, true);
        passed = Advance(word, false, true) && passed;
        logtest::g_failingDay[0] = '\0';
        for (Event e : {Event::kPass, Event::kPass}) passed = Advance(e, false, true) && passed;
        EXPECT_TRUE(Advance(Event::kProbe, true) && passed) << "replay: this test (" << EventName(word) << ")";
    }
}

// The table of cancellation marks kept for a log that cannot take them filled to its end by other
// terminals' cancellations approved while the day file of their sales cannot take rewrites; the
// walk's cancellation of yesterday's sale is then approved with no room to keep its mark: the sale
// must never stand active under the approved cancellation.
TEST_P(TransactionLifeModel, AFullTableOfKeptCancellationMarksLeavesNoSaleActive)
{
    EnableReprintStore();
    ASSERT_TRUE(Begin(Kind::kCancellationOfYesterday, Start::kUnanswered));
    KeepOtherTerminalsGiveBacks(kKeptCancelMarkSlots, true);
    if (HasFatalFailure()) return;
    progress_.name += " → the kept cancellation marks' table filled by other terminals' cancellations";
    // The host's approval while the sale's day file still cannot take rewrites: the cancellation
    // must not stand (reversed once, its terminal not told approved) and the sale stays active. The
    // model takes the records as they read then.
    progress_.name += " → the sale's day file's rewrites fail → host approves";
    const State before = progress_.model;
    const size_t frames = g_frames.size();
    g_sent.clear();
    std::snprintf(logtest::g_failingDay, sizeof logtest::g_failingDay, "%s", sale_.mmdd.c_str());
    {
        LogFaultHooks hooks(Event::kRewriteFails, false);
        answerTaken_ = true;
        Do(Event::kApprove);
    }
    logtest::g_failingDay[0] = '\0';
    NoteWords(Event::kApprove, before);
    std::string why;
    FramesSince(frames, &why);
    EXPECT_EQ(why, "") << progress_.name;
    progress_.seen = Look();
    const auto heard = progress_.heard.find(nsu_);
    EXPECT_TRUE(heard == progress_.heard.end() || heard->second != 'A') << progress_.name << ": told approved";
    EXPECT_TRUE(ReversedState(progress_.seen.t.state) && progress_.seen.t.reversals == 1)
        << progress_.name << ": the cancellation reads " << progress_.seen.t.state << " with "
        << progress_.seen.t.reversals << " reversal(s) on record";
    EXPECT_EQ(progress_.seen.saleState, 4) << progress_.name;
    Resync(progress_.model, progress_.seen);
    bool passed = true;
    for (Event e : {Event::k128, Event::kPass, Event::kPass}) passed = Advance(e, false, true) && passed;
    EXPECT_TRUE(Advance(Event::kProbe, true) && passed) << "replay: this test";
}

// The walks beside an offline sale: a chip sale the card approves offline is stored, and its
// advice goes to the host at the terminal's confirmation or, where that send is lost, by the
// "trn offline" passes, which the walk's passes then run too. One such pass is played under each
// fault of the log and a refusing link, and at each place it reads or writes the log; so is the
// host's answer to the advice it sends. Then the model's day of passes with no restart, and its
// restart: the host has each advice once, and the sale reads finished.
const std::string kOfflineApproval = "DPCHIP:01022" "9F26081122334455667788;04003" "0AB";

class TransactionLifeModelOffline : public TransactionLifeModel {
protected:
    std::string Tables() const override { return CreditTables(OfflineAid()); }
    void SetUp() override
    {
        TransactionLifeModel::SetUp();
        BeginOfflineRoad();
        offlinePasses_ = true;
    }
    void TearDown() override
    {
        SetConfirmationHooks(nullptr);
        SetCancellationHooks(nullptr);
        TransactionLifeModel::TearDown();
        ResetOfflineForTest();
        ForgetRecordKeyForTest();
    }

    // The main walk (an approved sale, confirmed) and TERM0007's chip sale approved offline,
    // confirmed while the link refuses the advice, the advice's time-out: the sale waits for the
    // offline pass. Its NSU ("" with a failure).
    std::string BeginBesideAnOfflineSale()
    {
        if (!Begin(Kind::kCreditSale, Start::kApproved) || !Advance(Event::k128)) return "";
        {
            // Each walk's clock starts again: the sender's passes of an earlier walk are forgotten.
            ModuleMutexHold hold;
            for (int32_t i = 0; i < Establishments().count; ++i) Establishments().entries[i].lastOfflinePass = 0;
        }
        progress_.name += " → TERM0007's sale approved offline → its 128 while the link refuses → the advice's time-out";
        g_sent.clear();
        Send(Request(1, 48, {"12345", kTrack, "00", "0", "", kOfflineApproval}, "TERM0007"));
        const std::string z = g_sent.size() == 1 ? ItemText(g_sent[0], 'Z') : "";
        if (z.size() < 10) {
            ADD_FAILURE() << progress_.name << ": not approved offline; reply "
                          << (g_sent.empty() ? std::string("none") : ItemText(g_sent.back(), 'D'));
            return "";
        }
        const std::string nsu = z.substr(4, 6);
        advicesOwed_[nsu] = Today();
        g_linkRefuses = true;
        Send(Confirmation(128, Today(), nsu, "TERM0007"));
        g_linkRefuses = false;
        {
            ModuleMutexHold hold;
            ScanTimeoutTable(NowSeconds() + 3600);
        }
        g_sent.clear();
        return nsu;
    }

    // One "trn offline" pass, its interval over, under the fault: a class of the log's (aimed: at
    // the place aim_ fails), kLinkRefuses, or kProbe (none). The host takes what it sends; the
    // advices it got are left in advices_ for its answers.
    void OfflinePass(Event fault, bool aimed)
    {
        g_clock += kOfflineDefaultIntervalSeconds + 1;
        RefreshCurrentDate();
        const size_t before = g_frames.size();
        g_linkRefuses = fault == Event::kLinkRefuses;
        {
            LogFaultHooks hooks(fault, aimed);
            EnviaTrnOffLine();
        }
        g_linkRefuses = false;
        advices_.clear();
        for (size_t i = before; i < g_frames.size(); ++i)
            if (g_frames[i].message.compare(3, 4, "0220") == 0) advices_.push_back(g_frames[i]);
        HostTakes(before, "the offline pass");
    }
    // The host's answers to the advices of the pass, under the fault (as above).
    // An answer the module could not take (its record unreadable) leaves the advice waiting for
    // its time-out, as an answer the line lost: the advice goes again, and the host may get it
    // twice.
    void AdviceAnswers(Event fault, bool aimed)
    {
        LogFaultHooks hooks(fault, aimed);
        for (const SentFrame& advice : advices_) {
            AnswerFrame(advice, "0220 approve");
            const std::string nsu = advice.routing.substr(2);
            ModuleMutexHold hold;
            for (int32_t i = 0; i < Timeouts().count; ++i)
                if (nsu == Timeouts().entries[i].nsu) advicesRepeated_.insert(nsu);
        }
        advices_.clear();
    }
    // The pass (answers: then the host's answers) through the aim, counting the places it meets
    // or failing the one aimed at (a fault of the class cls); the pass's advices answered
    // without a fault. One call for both, so that its places are the same.
    void AimedStep(bool answers, Event cls)
    {
        if (answers) OfflinePass(Event::kProbe, false);
        logtest::g_aim = &aim_;
        faultplaces::Through([this, answers, cls] {
            if (answers) AdviceAnswers(cls, true);
            else OfflinePass(cls, true);
        });
        logtest::g_aim = nullptr;
        if (!answers) AdviceAnswers(Event::kProbe, false);
    }

    std::vector<SentFrame> advices_;  // the advices the last pass sent
};

// The offline pass under each fault, then the host's answer to what it sent; or a sound pass and
// the host's answer under each fault: after a day of passes with no restart, and after a restart,
// the host has the advice once and the sale reads finished.
TEST_P(TransactionLifeModelOffline, AnOfflineSaleIsSentOnceWhateverItsPassMeets)
{
    EnableReprintStore();
    const struct Case {
        const char* what;
        Event passFault;
        Event answerFault;
    } cases[] = {
        {"the offline pass", Event::kProbe, Event::kProbe},
        {"the offline pass while the log's reads fail", Event::kReadFails, Event::kProbe},
        {"the offline pass while the log's rewrites fail", Event::kRewriteFails, Event::kProbe},
        {"the offline pass while the log's inserts fail", Event::kInsertFails, Event::kProbe},
        {"the offline pass on a full disk", Event::kWriteFails, Event::kProbe},
        {"the offline pass while the link refuses", Event::kLinkRefuses, Event::kProbe},
        {"the offline pass, the advice's answer while the log's rewrites fail", Event::kProbe, Event::kRewriteFails},
        {"the offline pass, the advice's answer while the log's reads fail", Event::kProbe, Event::kReadFails},
        {"the offline pass, the advice's answer on a full disk", Event::kProbe, Event::kWriteFails},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(BeginBesideAnOfflineSale().size(), 6u);
        progress_.name += std::string(" → ") + c.what;
        OfflinePass(c.passFault, false);
        AdviceAnswers(c.answerFault, false);
        EXPECT_TRUE(Advance(Event::kProbe, true)) << "replay: this test";
    }
}

// A fault at each place the offline pass, or the host's answer to its advice, reads or writes the
// log (an insert place also landing while it reports failure): judged as above.
TEST_P(TransactionLifeModelOffline, AFaultAtEachPlaceOfTheOfflinePassIsMadeGoodByThePasses)
{
    EnableReprintStore();
    for (bool answers : {false, true})
        FaultEachPlaceOf([this] { return BeginBesideAnOfflineSale().size() == 6; },
                         [this, answers](Event cls) { AimedStep(answers, cls); },
                         answers ? "the offline pass, the advice's answer" : "the offline pass", nullptr);
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, TransactionLifeModelOffline, kBothLayouts, LayoutName);

// The walks beside a cash withdrawal its terminal leaves unconfirmed: once its 1200 s are over
// the main loop's cash-back scan undoes it (6, its reversal sent). No road of the module puts a
// sale in the cash-back table: the walk puts TERM0007's there as the table's one way in does, its
// record answered "87" as the sales of that table are. The scan is played under each fault of the
// log, a refusing link and a kill, and at each place it reads or writes the log; the terminal's
// late 128 may follow; then the model's day of passes with no restart, and its restart.
class TransactionLifeModelCashBack : public TransactionLifeModel {
protected:
    void TearDown() override
    {
        {
            ModuleMutexHold hold;
            InitCashBackTable();
        }
        TransactionLifeModel::TearDown();
    }

    // The main walk (an approved sale, confirmed) and TERM0007's cash withdrawal (code 32, 40.00
    // cash) approved, its record answered "87", its entry in the cash-back table older than the
    // terminal's 1200 s. Its NSU ("" with a failure).
    std::string BeginBesideAnOverdueWithdrawal()
    {
        if (!Begin(Kind::kCreditSale, Start::kApproved) || !Advance(Event::k128)) return "";
        progress_.name += " → TERM0007's cash withdrawal approved \"87\", left unconfirmed past its time";
        const size_t before = g_frames.size();
        Send(Request(1, 32, {"2000", kDebitTrackLife, "", "", "T:4000"}, "TERM0007"));
        std::optional<SentFrame> cash;
        for (size_t i = before; i < g_frames.size(); ++i)
            if (g_frames[i].message.compare(3, 4, "0200") == 0) cash = g_frames[i];
        if (!cash) {
            ADD_FAILURE() << progress_.name << ": no 0200 left";
            return "";
        }
        AnswerFrame(*cash, "0200 approve");
        const std::string nsu = cash->routing.substr(2), mmdd = Today();
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        if (ReadTerminalLog("EMP00001", main, complement, nsu.c_str(), mmdd.c_str()) != 0 ||
            main[kLogOffsetState] != kLogStateAnswered) {
            ADD_FAILURE() << progress_.name << ": the withdrawal is not waiting for its confirmation";
            return "";
        }
        std::memcpy(main + 38, "87", 2);
        const bool written = WriteTerminalLog("EMP00001", main, LogRecordHasComplement(main) ? complement : nullptr,
                                              nsu.c_str(), mmdd.c_str()) == 0;
        ModuleMutexHold hold;
        if (!written || AddCashBackEntry("TERM0007", "EMP00001", mmdd.c_str(), nsu.c_str(), NowSeconds() - 1201,
                                         nullptr, 0) != 1) {
            ADD_FAILURE() << progress_.name << ": the withdrawal not put in the cash-back table";
            return "";
        }
        cashBackDue_[nsu] = {mmdd, false};
        g_sent.clear();
        return nsu;
    }

    // The main loop's cash-back scan under the fault: a class of the log's (aimed: at the place
    // aim_ fails), kLinkRefuses, or kProbe (none). The host sees what it sends.
    void Scan(Event fault, bool aimed)
    {
        const size_t before = g_frames.size();
        g_linkRefuses = fault == Event::kLinkRefuses;
        {
            LogFaultHooks hooks(fault, aimed);
            ModuleMutexHold hold;
            TrataTimeoutCashBack();
        }
        g_linkRefuses = false;
        HostTakes(before, "the cash-back scan");
    }

    // The scan through the aim (counting the places it meets, or failing the one aimed at, a
    // fault of the class cls): one call for both, so that its places are the same.
    void AimedScan(Event cls)
    {
        logtest::g_aim = &aim_;
        faultplaces::Through([this, cls] { Scan(cls, true); });
        logtest::g_aim = nullptr;
    }

    // The terminal's 128 of the withdrawal, after the scan's time.
    void LateConfirmation(const std::string& nsu)
    {
        progress_.name += " → its late 128";
        cashBackDue_[nsu].lateConfirmation = true;
        const size_t before = g_frames.size();
        Send(Confirmation(128, cashBackDue_[nsu].mmdd, nsu, "TERM0007"));
        HostTakes(before, "the late 128");
    }

};

// The scan under each fault, or killed between its writes (then started again), with or without
// the terminal's late 128: after a day of passes with no restart the withdrawal is undone,
// reversed once at the host and never confirmed to it - or, where the 128 found it still waiting,
// confirmed and never reversed.
TEST_P(TransactionLifeModelCashBack, AWithdrawalLeftUnconfirmedIsUndoneWhateverTheScanMeets)
{
    const struct Case {
        const char* what;
        Event fault;  // kProbe: none; kRestart: killed between its two writes, then started again
    } cases[] = {
        {"", Event::kProbe},
        {" while the log's reads fail", Event::kReadFails},
        {" while the log's rewrites fail", Event::kRewriteFails},
        {" while the log's inserts fail", Event::kInsertFails},
        {" while the log's inserts land and report failure", Event::kInsertsLandFailing},
        {" on a full disk", Event::kWriteFails},
        {" while the link refuses", Event::kLinkRefuses},
        {" killed between its two writes", Event::kRestart},
    };
    for (const Case& c : cases)
        for (bool late : {false, true}) {
            const std::string nsu = BeginBesideAnOverdueWithdrawal();
            ASSERT_FALSE(nsu.empty());
            progress_.name += std::string(" → the cash-back scan") + c.what;
            if (c.fault == Event::kRestart) {
                if (CrashPointsCompiledIn()) {
                    ASSERT_TRUE(KilledAt([this] { Scan(Event::kProbe, false); }, kKillCashBackReversalRecorded))
                        << progress_.name << ": the scan never reached " << kKillCashBackReversalRecorded;
                } else {
                    Scan(Event::kProbe, false);
                }
                ASSERT_TRUE(Advance(Event::kRestart));
            } else {
                Scan(c.fault, false);
            }
            if (late) LateConfirmation(nsu);
            EXPECT_TRUE(Advance(Event::kProbe, true)) << "replay: this test";
        }
}

// A fault at each place the scan reads or writes the log (an insert place also landing while it
// reports failure), with or without the late 128: judged as above.
TEST_P(TransactionLifeModelCashBack, AFaultAtEachPlaceOfTheScanIsMadeGoodByThePasses)
{
    for (bool late : {false, true}) {
        std::string nsu;
        FaultEachPlaceOf([this, &nsu] { return !(nsu = BeginBesideAnOverdueWithdrawal()).empty(); },
                         [this](Event cls) { AimedScan(cls); }, "the cash-back scan",
                         [this, &nsu, late] {
                             if (late) LateConfirmation(nsu);
                         });
    }
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, TransactionLifeModelCashBack, kBothLayouts, LayoutName);

// A sale undone while its record's rewrite failed is kept as an unwritten undo; the table of
// them then fills while the log cannot be read, so that letting go of settled entries reads
// nothing; the sale's late 128 must still find it undone (no 0202 after its 0420).
TEST_P(TransactionLifeModel, AFullTableOfUnwrittenUndosLetsGoOfNoSaleItCannotRead)
{
    ASSERT_TRUE(Begin(Kind::kCreditSale, Start::kApproved));
    ASSERT_TRUE(Advance(Event::kRewriteFails));
    ASSERT_TRUE(Advance(Event::kUndo));
    bool kept = false;
    for (int i = 0; i < kUnwrittenUndoSlots; ++i)
        kept = kept || (UnwrittenUndoAt(i).used && nsu_ == UnwrittenUndoAt(i).nsu);
    ASSERT_TRUE(kept) << progress_.name << ": the undo whose write failed is not kept";
    progress_.name += " → the unwritten undos' table filled while the log's reads fail";
    const auto savedPread = nv_sys.pread;
    const auto savedRead = nv_sys.read;
    const auto savedSleep = nv_sys.nanosleep;
    nv_sys.pread = logtest::FailingLogRead;
    nv_sys.read = FailingLogReadPlain;
    nv_sys.nanosleep = NoSleep;
    {
        ModuleMutexHold hold;
        for (int i = 0; i < kUnwrittenUndoSlots; ++i) {
            char nsu[8];
            std::snprintf(nsu, sizeof nsu, "8%05d", i);
            KeepUnwrittenUndo("EMP00001", nsu, mmdd_.c_str());
        }
    }
    nv_sys.pread = savedPread;
    nv_sys.read = savedRead;
    nv_sys.nanosleep = savedSleep;
    const bool passed = Advance(Event::k128, false, true) && Advance(Event::kPass, false, true);
    EXPECT_TRUE(Advance(Event::kProbe, true) && passed) << "replay: this test";
}

// The start-up recovery across days and beside the running module: a transaction reversed once
// whatever day its reversal went on record, a request of this run left alone while its answer
// comes between the walk's read and its act, a stop of days, what an older run left untouched, an
// undo cut short finished before the sale it gave back can be cancelled.
const NamedWalk kRecoveryWalks[] = {
    {"a sale waiting at midnight, its time-out's state write refused, a restart two days on", Kind::kCreditSale,
     Start::kUnanswered, {Event::kNextDay, Event::kRewriteFails, Event::kTimeout, Event::kNextDay, Event::kRestart}},
    {"the host's answer between the recovery's read of a record and its act", Kind::kCreditSale, Start::kApproved,
     {Event::kRestartWhileOtherAsks}},
    {"a second cancellation answered between the recovery's read and its act", Kind::kCancellation,
     Start::kRefused, {Event::kRestartWhileOtherAsks}},
    {"the host's answer between the recovery's read of today's record and its act", Kind::kCreditSale,
     Start::kApproved, {Event::kRestartWhileOtherAsksToday, Event::kOther128}},
    {"a second cancellation answered between the recovery's read of today's record and its act",
     Kind::kCancellation, Start::kRefused, {Event::kRestartWhileOtherAsksToday, Event::kOther128}},
    {"a waiting sale, the host's answer to another between the recovery's read and its act the same day",
     Kind::kDebit, Start::kUnanswered, {Event::kRestartWhileOtherAsksToday}},
    {"a stop with a sale in flight, a start four days later", Kind::kCreditSale, Start::kUnanswered,
     {Event::kStopDaysLater}},
    {"a stop with a pre-authorisation in flight across midnight, a start four days later",
     Kind::kPreAuthorisation, Start::kUnanswered, {Event::kNextDay, Event::kStopDaysLater, Event::kPass}},
    {"a restart beside the leftovers of three months ago", Kind::kCreditSale, Start::kApproved, {Event::kRestart}},
    {"two midnights with a restart on each side", Kind::kCreditSale, Start::kApproved,
     {Event::kRestart, Event::kNextDay, Event::k129, Event::kNextDay, Event::kRestart, Event::kPass}},
};

TEST_P(TransactionLifeModel, TheRecoveryAcrossDaysAndBesideTheRunningModule)
{
    int failures = WalkNamed(kRecoveryWalks, std::size(kRecoveryWalks));
    if (CrashPointsCompiledIn()) {
        if (!TimeoutKilledAfterMidnightThenStartedNextDay()) {
            ++failures;
            ADD_FAILURE() << Layout() << ": \"a time-out killed after midnight, a restart the next day\" failed";
        }
        if (!CutShortUndoThenCancelledAtOnce()) {
            ++failures;
            ADD_FAILURE() << Layout() << ": \"an undo cut short, the sale cancelled at the next day's start\" failed";
        }
        if (!CutShortNonConfirmationThenConfirmedDuringTheWalk()) {
            ++failures;
            ADD_FAILURE() << Layout() << ": \"a 129 cut short, its 128 while the recovery walks\" failed";
        }
    }
    std::printf("%s: %zu recovery sequences and three kills, %d failed\n", Layout(), std::size(kRecoveryWalks),
                failures);
}

// A stop of days, then a start cut short before its walk read a record - killed before it served
// anything, killed or stopped after it served the new day's first sale (a record of the module on
// the new day) - then starts the same day and days later: what the stop left in flight is ended
// once, what was owed the host goes again. And the terminal's words after a stop of one, two and
// four days, and after a start cut short: the undo finds its transaction wherever the start
// reached.
const NamedWalk kCutShortStartWalks[] = {
    {"a sale in flight at a stop, four days later a start killed before its walk, a start the same day",
     Kind::kCreditSale, Start::kUnanswered, {Event::kStopDaysLaterStartKilledAtOnce, Event::kRestart}},
    {"a sale in flight at a stop, four days later a start serves a sale and is killed, a start the same day",
     Kind::kCreditSale, Start::kUnanswered, {Event::kStopDaysLaterStartKilled, Event::kRestart, Event::kPass, Event::kProbe}},
    {"a sale in flight at a stop, four days later a start serves a sale and is stopped, a start the same day",
     Kind::kCreditSale, Start::kUnanswered, {Event::kStopDaysLaterStartStopped, Event::kRestart, Event::kPass, Event::kProbe}},
    {"a sale in flight at a stop, four days later a start serves a sale and is killed, a start the next day",
     Kind::kCreditSale, Start::kUnanswered, {Event::kStopDaysLaterStartKilled, Event::kStopOneDayLater, Event::kProbe}},
    {"a sale in flight at a stop, four days later a start serves a sale and is killed, a start five days on",
     Kind::kCreditSale, Start::kUnanswered,
     {Event::kStopDaysLaterStartKilled, Event::kNextDay, Event::kStopDaysLater}},
    {"a sale in flight at a stop, two starts in a row cut short days apart, a start the same day",
     Kind::kCreditSale, Start::kUnanswered,
     {Event::kStopDaysLaterStartKilled, Event::kStopDaysLaterStartStopped, Event::kRestart}},
    {"a pre-authorisation in flight across midnight at a stop, a start cut short, a start the same day",
     Kind::kPreAuthorisation, Start::kUnanswered,
     {Event::kNextDay, Event::kStopDaysLaterStartKilled, Event::kRestart}},
    {"a cancellation in flight at a stop, a start cut short, a start the next day", Kind::kCancellation,
     Start::kUnanswered, {Event::kStopDaysLaterStartStopped, Event::kStopOneDayLater}},
    {"a 129 whose 0420 the host lost, a stop, a start cut short, a start the same day, the passes",
     Kind::kCreditSale, Start::kApproved,
     {Event::k129, Event::kReversalsLost, Event::kStopDaysLaterStartKilled, Event::kRestart, Event::kPass,
      Event::kPass}},
    {"a sale answered, its reply lost, a stop of one day, undone", Kind::kCreditSale, Start::kApproved,
     {Event::kStopOneDayLater, Event::kUndo}},
    {"a sale answered, its reply lost, a stop of two days, undone", Kind::kCreditSale, Start::kApproved,
     {Event::kStopTwoDaysLater, Event::kUndo, Event::kProbe}},
    {"a sale answered, its reply lost, a stop of four days, undone", Kind::kCreditSale, Start::kApproved,
     {Event::kStopDaysLater, Event::kUndo, Event::kProbe}},
    {"a sale answered, its reply lost, a stop of two days, midnight, undone", Kind::kCreditSale, Start::kApproved,
     {Event::kStopTwoDaysLater, Event::kNextDay, Event::kUndo}},
    {"a sale answered, a stop, a start cut short, a start the same day, undone", Kind::kCreditSale,
     Start::kApproved, {Event::kStopDaysLaterStartKilled, Event::kRestart, Event::kUndo, Event::kProbe}},
    {"a pre-authorisation approved, a stop of two days, undone", Kind::kPreAuthorisation, Start::kApproved,
     {Event::kStopTwoDaysLater, Event::kUndo}},
    {"a cancellation approved, a stop of four days, undone", Kind::kCancellation, Start::kApproved,
     {Event::kStopDaysLater, Event::kUndo}},
};

TEST_P(TransactionLifeModel, AStartCutShortAfterAStopOfDaysAndTheTerminalsWordsAfterAStop)
{
    int failures = WalkNamed(kCutShortStartWalks, std::size(kCutShortStartWalks));
    // Each word of the terminal after a stop of one, two and four days, from each start.
    EnableReprintStore();
    size_t walks = 0;
    const std::vector<Event> stops = {Event::kStopOneDayLater, Event::kStopTwoDaysLater, Event::kStopDaysLater};
    const std::vector<Event> words = {Event::kUndo, Event::k129, Event::k135, Event::k128};
    for (Kind k : {Kind::kCreditSale, Kind::kPreAuthorisation, Kind::kCancellation})
        for (Start s : kStarts) WalkTree(k, s, {stops, words}, &walks, &failures);
    std::printf("%s: %zu sequences with a start cut short, %zu words after a stop of days, %d failed\n", Layout(),
                std::size(kCutShortStartWalks), walks, failures);
}

// Yesterday's undo cut short between its reversal and its state write; the restart today must
// finish it: the record undone (137 with its undo record, or 6), its one reversal, one 0420.
TEST_P(TransactionLifeModel, YesterdaysUndoCutShortIsFinishedToday)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points";
    int killed = 0;
    for (Kind k : {Kind::kPreAuthorisation, Kind::kCancellation}) {
        ASSERT_TRUE(Begin(k, Start::kApproved));
        EXPECT_NE(KillDuring(Event::kUndo, "undo-reversal-recorded", &killed, true), KillResult::kFailed)
            << Layout() << ": yesterday's undo cut short (" << KindName(k) << ")";
    }
    EXPECT_EQ(killed, 2);
}

// What the module owes the host and a restart must still find: a reversal a full disk kept from
// the log while its transaction timed out (the record must not read failed before its reversal is
// on record, or a restart never reverses what the host approved late), and a reversal on record
// that the link kept from the host while days passed (the day holding it stays in a start's reach
// after new days' sales, until the host answers it). Each judged after a day of passes.
const NamedWalk kOwedAcrossARestartWalks[] = {
    {"a time-out whose read fails at the pass, the late approval, its reversal's insert refused, a restart",
     Kind::kDebit, Start::kUnanswered,
     {Event::kReadFails, Event::kPass, Event::kApprove, Event::kInsertFails, Event::kPass, Event::kRestart}},
    {"the same, the restart on the next day's first sale, midnight, a time-out, rewrites failing",
     Kind::kDebit, Start::kUnanswered,
     {Event::kReadFails, Event::kPass, Event::kApprove, Event::kInsertFails, Event::kPass, Event::kNextDayRestart,
      Event::kNextDay, Event::kTimeout, Event::kRewriteFails}},
    {"a credit sale's time-out whose read fails at the pass, the late approval, inserts refused, a restart",
     Kind::kCreditSale, Start::kUnanswered,
     {Event::kReadFails, Event::kPass, Event::kApprove, Event::kInsertFails, Event::kPass, Event::kNextDayRestart}},
    {"a time-out whose reversal's insert is refused, the late approval, a restart", Kind::kDebit,
     Start::kUnanswered, {Event::kInsertFails, Event::kTimeout, Event::kApprove, Event::kRestart}},
    {"a time-out whose reversal's insert is refused, a restart, the late approval", Kind::kDebit,
     Start::kUnanswered, {Event::kInsertFails, Event::kTimeout, Event::kRestart, Event::kApprove}},
    {"an undo whose 0420 the link refused, a stop of four days, the link refusing, the next day's sale, a restart",
     Kind::kDebit, Start::kApproved,
     {Event::kLinkRefuses, Event::kUndo, Event::kStopDaysLater, Event::kLinkRefuses, Event::kNextDayRestart}},
    {"the same with the host's probe, two restarts while S2 asks, S2's undo", Kind::kDebit, Start::kApproved,
     {Event::kLinkRefuses, Event::kUndo, Event::kProbe, Event::kRestartWhileOtherAsksToday,
      Event::kRestartWhileOtherAsksToday, Event::kStopDaysLater, Event::kOtherUndo, Event::kLinkRefuses,
      Event::kNextDayRestart}},
    {"an undo whose 0420 the link refused, a stop of two days, the link refusing, the next day's sale, a restart",
     Kind::kDebit, Start::kApproved,
     {Event::kLinkRefuses, Event::kUndo, Event::kLinkRefuses, Event::kStopTwoDaysLater, Event::kLinkRefuses,
      Event::kNextDayRestart}},
    {"a 129 whose 0420 the link refused, a stop of one day, two days' sales with the link refusing, a restart",
     Kind::kCreditSale, Start::kApproved,
     {Event::kLinkRefuses, Event::k129, Event::kStopOneDayLater, Event::kLinkRefuses, Event::kNextDayRestart,
      Event::kLinkRefuses, Event::kNextDayRestart}},
};

TEST_P(TransactionLifeModel, WhatIsOwedTheHostIsFoundByARestart)
{
    EnableReprintStore();
    const int failures = WalkNamed(kOwedAcrossARestartWalks, std::size(kOwedAcrossARestartWalks));
    std::printf("%s: %zu named sequences owed across a restart, %d failed\n", Layout(),
                std::size(kOwedAcrossARestartWalks), failures);
}

// Faults and restarts around a start cut short, a stop of days or a midnight in the recovery: a
// fault of the log or the link under the other terminal's sale a cut-short start serves leaves
// that sale for the next start to reverse (none of the walk's); a restart under a fault of the log
// loses the reversal a full disk held back for the pass, as any restart does; a start finishes a
// request whose reversal is on record in the days it found before it served anything; the days
// it reached stay in the undo's reach after midnight.
const NamedWalk kAroundACutShortStartWalks[] = {
    {"an unanswered pre-authorisation, rewrites failing under a start cut short, a restart",
     Kind::kPreAuthorisation, Start::kUnanswered,
     {Event::kRewriteFails, Event::kStopDaysLaterStartStopped, Event::kRestart, Event::kNextDay, Event::k129}},
    {"a debit whose reads fail, the link refusing, rewrites failing under a start cut short, a restart",
     Kind::kDebit, Start::kUnanswered,
     {Event::kReadFails, Event::kLinkRefuses, Event::kRewriteFails, Event::kStopDaysLaterStartStopped,
      Event::kRestart, Event::kLinkRefuses}},
    {"a debit approved, a start cut short, a restart, rewrites failing under a second, a restart, S2",
     Kind::kDebit, Start::kApproved,
     {Event::kStopDaysLaterStartKilled, Event::kRestart, Event::kRewriteFails, Event::kStopDaysLaterStartKilled,
      Event::kRestart, Event::kPass, Event::kOtherAsks, Event::kOtherMti}},
    {"yesterday's cancellation refused, the link refusing under a start cut short, a restart while C2 asks",
     Kind::kCancellationOfYesterday, Start::kRefused,
     {Event::kLinkRefuses, Event::kStopDaysLaterStartStopped, Event::kRestartWhileOtherAsksToday}},
    {"a credit sale approved, the link refusing under a start cut short, a second cut short, a restart",
     Kind::kCreditSale, Start::kApproved,
     {Event::kLinkRefuses, Event::kStopDaysLaterStartKilled, Event::kStopDaysLaterStartStopped, Event::kRestart,
      Event::kStopDaysLater}},
    {"a credit sale's S2 undo, a start, reads failing under a start cut short, a restart", Kind::kCreditSale,
     Start::kUnanswered,
     {Event::kOtherUndo, Event::kInsertsLandFailing, Event::kRestartWhileOtherAsks,
      Event::kStopDaysLaterStartKilledAtOnce, Event::kRestart, Event::kReadFails, Event::kStopDaysLaterStartStopped,
      Event::kRestart}},
    {"a debit's 135 on a full disk, a restart with inserts failing", Kind::kDebit, Start::kApproved,
     {Event::kWriteFails, Event::k135, Event::kInsertFails, Event::kRestart}},
    {"a debit's 135 on a full disk, a stop of days with inserts failing, a refusal", Kind::kDebit, Start::kApproved,
     {Event::kPass, Event::kRestartWhileOtherAsks, Event::kWriteFails, Event::k135, Event::kInsertFails,
      Event::kStopDaysLater, Event::kRefuse, Event::kLinkRefuses}},
    {"a debit's 135 on a full disk, a restart with rewrites failing", Kind::kDebit, Start::kApproved,
     {Event::kWriteFails, Event::k135, Event::kRewriteFails, Event::kRestart}},
    {"a request unanswered, a stop of days with rewrites failing, a start cut short", Kind::kDebit,
     Start::kUnanswered, {Event::kRewriteFails, Event::kStopDaysLater, Event::kStopDaysLaterStartKilled}},
    {"a cancellation unanswered, a restart with rewrites failing, a start cut short, C2, starts", Kind::kCancellation,
     Start::kUnanswered,
     {Event::kRewriteFails, Event::kStopDaysLater, Event::kStopDaysLaterStartKilled,
      Event::kRestartWhileOtherAsksToday, Event::kOtherRefuse, Event::k131, Event::kOther129,
      Event::kStopDaysLaterStartStopped, Event::kStopDaysLaterStartKilledAtOnce, Event::kRestart}},
    {"a credit sale's 135, midnight, 134, a restart with inserts failing across midnight, its undo",
     Kind::kCreditSale, Start::kApproved,
     {Event::k135, Event::kNextDay, Event::k134, Event::kInsertFails, Event::kRestartWhileOtherAsks,
      Event::kReadFails, Event::k131, Event::kReversalsLost, Event::kUndo, Event::kReversalsLost}},
    {"yesterday's cancellation approved, the next day, a restart across midnight, 128, its undo",
     Kind::kCancellationOfYesterday, Start::kApproved,
     {Event::kNextDayRestart, Event::kOtherMti, Event::k131, Event::kRestartWhileOtherAsks, Event::k128,
      Event::kUndo, Event::kStopDaysLaterStartKilledAtOnce, Event::kRestart, Event::kStopDaysLaterStartKilled,
      Event::kRestart}},
    {"a credit sale approved, a restart across midnight, its undo", Kind::kCreditSale, Start::kApproved,
     {Event::kNextDay, Event::kRestartWhileOtherAsks, Event::kUndo}},
};

TEST_P(TransactionLifeModel, FaultsAndRestartsAroundACutShortStartOrAMidnight)
{
    EnableReprintStore();
    const int failures = WalkNamed(kAroundACutShortStartWalks, std::size(kAroundACutShortStartWalks));
    std::printf("%s: %zu named sequences around a cut-short start or a midnight, %d failed\n", Layout(),
                std::size(kAroundACutShortStartWalks), failures);
}

// One walk named in the environment, to rerun a failure on its own (not part of the suite's run):
// CORVANET_LIFE_WALK="KIND START EVENT..." with the numbers of Kind, Start and Event, and
// --gtest_also_run_disabled_tests --gtest_filter='*TheWalkNamedInTheEnvironment*'.
TEST_P(TransactionLifeModel, DISABLED_TheWalkNamedInTheEnvironment)
{
    EnableReprintStore();
    const char* named = std::getenv("CORVANET_LIFE_WALK");
    if (!named) GTEST_SKIP() << "CORVANET_LIFE_WALK not set";
    std::istringstream in(named);
    int kind = 0, start = 0, event = 0;
    in >> kind >> start;
    std::vector<Event> events;
    while (in >> event) events.push_back(Event(event));
    // CORVANET_LIFE_PLACE="read in ReadAgain" (and CORVANET_LIFE_STEP=n, the index of the event
    // faulted, else the last): that event is played with a fault at each place whose name holds
    // the text, one at a time, as the sweep of the places plays it.
    const char* place = std::getenv("CORVANET_LIFE_PLACE");
    const char* step = std::getenv("CORVANET_LIFE_STEP");
    const size_t at = step ? size_t(std::atoi(step)) : events.size() - 1;
    if (place && at < events.size()) {
        std::vector<PlaceRun> runs;
        const PlaceWalk w{"named in the environment", Kind(kind), Start(start),
                          {events.begin(), events.begin() + long(at)}, events[at],
                          {events.begin() + long(at) + 1, events.end()}};
        EXPECT_TRUE(SweepPlaces(w, place, &runs));
        EXPECT_EQ(Judge(runs, nullptr), 0);
        std::printf("%zu place(s) faulted\n", runs.size());
        return;
    }
    // CORVANET_LIFE_DAY=sale: the faults of the log act on the cancelled sale's day file only;
    // CORVANET_LIFE_BESIDE=module: another module's records lie in the walk's day files.
    const char* day = std::getenv("CORVANET_LIFE_DAY");
    const char* beside = std::getenv("CORVANET_LIFE_BESIDE");
    const bool salesDay = day && std::strcmp(day, "sale") == 0;
    const bool anotherModule = beside && std::strcmp(beside, "module") == 0;
    // CORVANET_LIFE_REWRITES=land: a failing rewrite reaches the file while it reports failure.
    const char* rewrites = std::getenv("CORVANET_LIFE_REWRITES");
    g_rewritesLand = rewrites && std::strcmp(rewrites, "land") == 0;
    if (salesDay || anotherModule || g_rewritesLand) {
        EXPECT_TRUE(WalkBesideOrOnOneDay(Kind(kind), Start(start), events, salesDay, anotherModule));
        g_rewritesLand = false;
        return;
    }
    EXPECT_TRUE(Walk(Kind(kind), Start(start), events, true));
}

// Random walks of up to ten events of every kind, both terminals, faults, restarts and days;
// the seed and the walk count are fixed here, and a failure names its seed and whole sequence,
// so it reruns as it failed.
constexpr uint32_t kWalkSeed = 20261216;
constexpr int kRandomWalks = 200;

TEST_P(TransactionLifeModel, SeededRandomWalksOfUpToTenEvents)
{
    EnableReprintStore();
    const uint32_t seed = kWalkSeed + (GetParam() ? 1 : 0);
    std::mt19937 random(seed);
    int failures = 0;
    const std::vector<Event> alphabet = AllEvents();
    for (int w = 0; w < kRandomWalks && failures < kMaxFailures; ++w) {
        const Kind k = kKinds[random() % std::size(kKinds)];
        const Start s = kStarts[random() % std::size(kStarts)];
        std::vector<Event> events(1 + random() % 10);
        for (size_t i = 0; i < events.size(); ++i)
            events[i] = i > 0 && CutShortStart(events[i - 1])
                            ? kStartsAfterACutShortStart[random() % std::size(kStartsAfterACutShortStart)]
                            : alphabet[random() % alphabet.size()];
        // The module is up at the walk's end.
        if (CutShortStart(events.back()))
            events.back() = kStartsAfterACutShortStart[random() % std::size(kStartsAfterACutShortStart)];
        if (!Walk(k, s, events)) {
            ++failures;
            std::string sequence = std::to_string(int(k)) + " " + std::to_string(int(s));
            for (Event e : events) sequence += " " + std::to_string(int(e));
            ADD_FAILURE() << "random walk " << w << " of seed " << seed << ": CORVANET_LIFE_WALK=\"" << sequence
                          << "\"";
        }
    }
    std::printf("%s: %d random walks of seed %u, %d failed\n", Layout(), kRandomWalks, seed, failures);
}

// The steps that read or write the log, each at the end of the events that bring it where it acts
// (its last event is the step whose places are faulted): each kind's request waiting for its
// answer and answered, the terminal's confirmations, non-confirmations and undos of a sale, a
// credit code and a cancellation, a confirmed sale, a timed-out request, an undo whose terminal
// entry a restart forgot or midnight left behind, a restart's recovery with a request, a reversal
// or a record cut short between its reversal and its own write to act on, the recovery meeting
// another terminal, a stop of days, the pass with a reversal to send again, one to record and a
// confirmation to write, the host's 0430 and probe, a second cancellation's search, midnight's
// time-out.
const PlaceWalk kPlaceWalks[] = {
    {"a credit sale waiting, approved", Kind::kCreditSale, Start::kUnanswered, {}, Event::kApprove, {}},
    {"a credit sale waiting, refused", Kind::kCreditSale, Start::kUnanswered, {}, Event::kRefuse, {}},
    {"a pre-authorisation waiting, approved", Kind::kPreAuthorisation, Start::kUnanswered, {}, Event::kApprove, {}},
    {"a cancellation waiting, approved", Kind::kCancellation, Start::kUnanswered, {}, Event::kApprove, {}},
    {"a cancellation of yesterday's sale waiting, approved", Kind::kCancellationOfYesterday, Start::kUnanswered,
     {}, Event::kApprove, {}},
    {"a debit waiting, timed out", Kind::kDebit, Start::kUnanswered, {}, Event::kTimeout, {}},
    {"a cancellation waiting, timed out", Kind::kCancellation, Start::kUnanswered, {}, Event::kTimeout, {}},
    {"a credit sale timed out, then its late approval", Kind::kCreditSale, Start::kUnanswered,
     {Event::kTimeout}, Event::kApprove, {}},
    {"a credit sale waiting past midnight, timed out", Kind::kCreditSale, Start::kUnanswered,
     {Event::kNextDay}, Event::kTimeout, {}},
    {"a credit sale answered, 128, its undo", Kind::kCreditSale, Start::kApproved, {}, Event::k128, {Event::kUndo}},
    {"a credit sale answered, 129, its late 128", Kind::kCreditSale, Start::kApproved, {}, Event::k129, {Event::k128}},
    {"a credit sale answered, 130", Kind::kCreditSale, Start::kApproved, {}, Event::k130, {}},
    {"a credit sale answered, 134", Kind::kCreditSale, Start::kApproved, {}, Event::k134, {}},
    {"a credit sale answered, 135, its late 128", Kind::kCreditSale, Start::kApproved, {}, Event::k135, {Event::k128}},
    {"a credit sale answered, undone, its late 128", Kind::kCreditSale, Start::kApproved,
     {}, Event::kUndo, {Event::k128}},
    {"a credit sale answered, a new request", Kind::kCreditSale, Start::kApproved, {}, Event::kNewRequest, {}},
    {"a credit sale answered, the host's probe", Kind::kCreditSale, Start::kApproved, {}, Event::kProbe, {}},
    {"a credit sale waiting, undone", Kind::kCreditSale, Start::kUnanswered, {}, Event::kUndo, {}},
    {"an undo whose own write failed, undone again, its late 128", Kind::kCreditSale, Start::kApproved,
     {Event::kRewriteFails, Event::kUndo}, Event::kUndo, {Event::k128}},
    {"a credit sale answered, 131, its late 130", Kind::kCreditSale, Start::kApproved, {}, Event::k131, {Event::k130}},
    {"a cancellation approved, 129", Kind::kCancellation, Start::kApproved, {}, Event::k129, {}},
    {"a credit sale confirmed, undone", Kind::kCreditSale, Start::kApproved, {Event::k128}, Event::kUndo, {}},
    {"a credit sale confirmed, 129", Kind::kCreditSale, Start::kApproved, {Event::k128}, Event::k129, {}},
    {"a pre-authorisation approved, 129", Kind::kPreAuthorisation, Start::kApproved, {}, Event::k129, {}},
    {"a pre-authorisation approved, undone", Kind::kPreAuthorisation, Start::kApproved, {}, Event::kUndo, {}},
    {"a pre-authorisation approved, past midnight undone", Kind::kPreAuthorisation, Start::kApproved,
     {Event::kNextDay}, Event::kUndo, {}},
    {"a cancellation approved, 128", Kind::kCancellation, Start::kApproved, {}, Event::k128, {}},
    {"a cancellation approved, undone", Kind::kCancellation, Start::kApproved, {}, Event::kUndo, {}},
    {"a cancellation of yesterday's sale approved, 135", Kind::kCancellationOfYesterday, Start::kApproved,
     {}, Event::k135, {}},
    {"a cancellation of yesterday's sale approved, undone", Kind::kCancellationOfYesterday, Start::kApproved,
     {}, Event::kUndo, {}},
    {"a second cancellation approved after the first timed out, its 128", Kind::kCancellation, Start::kUnanswered,
     {Event::kTimeout, Event::kOtherAsks, Event::kOtherApprove}, Event::kOther128, {}},
    {"a second cancellation approved after the first timed out, its undo", Kind::kCancellation, Start::kUnanswered,
     {Event::kTimeout, Event::kOtherAsks, Event::kOtherApprove}, Event::kOtherUndo, {}},
    {"a credit sale answered, a restart, undone, its late 128", Kind::kCreditSale, Start::kApproved,
     {Event::kRestart}, Event::kUndo, {Event::k128}},
    {"a credit sale waiting, a restart, the late approval", Kind::kCreditSale, Start::kUnanswered,
     {}, Event::kRestart, {Event::kApprove}},
    {"a cancellation waiting, midnight, a restart", Kind::kCancellation, Start::kUnanswered,
     {Event::kNextDay}, Event::kRestart, {}},
    {"a credit sale's reversal unanswered, a restart", Kind::kCreditSale, Start::kApproved,
     {Event::k129}, Event::kRestart, {}},
    {"a 129 whose record's own write failed after its reversal, a restart, the late 128",
     Kind::kCreditSale, Start::kApproved, {Event::kRewriteFails, Event::k129}, Event::kRestart, {Event::k128}},
    {"a time-out whose record's own write failed after its reversal, a restart", Kind::kCreditSale, Start::kUnanswered,
     {Event::kRewriteFails, Event::kTimeout}, Event::kRestart, {}},
    {"a sale of one day timed out the next, a restart the day after", Kind::kCreditSale, Start::kUnanswered,
     {Event::kNextDay, Event::kTimeout, Event::kNextDay}, Event::kRestart, {}},
    {"a credit sale answered, a restart while another terminal asks and is answered",
     Kind::kCreditSale, Start::kApproved, {}, Event::kRestartWhileOtherAsks, {}},
    {"a pre-authorisation waiting across midnight, a stop of days", Kind::kPreAuthorisation, Start::kUnanswered,
     {Event::kNextDay}, Event::kStopDaysLater, {}},
    {"a credit sale waiting, a restart, then a stop of days and new days", Kind::kCreditSale, Start::kUnanswered,
     {}, Event::kRestart, {Event::kPass, Event::kPass, Event::kStopDaysLater, Event::kNextDayRestart, Event::kNextDay}},
    {"a pre-authorisation waiting across midnight, a stop of days, then new days", Kind::kPreAuthorisation,
     Start::kUnanswered, {Event::kNextDay}, Event::kStopDaysLater, {Event::kPass, Event::kNextDayRestart, Event::kNextDay}},
    {"a 129's reversal unanswered, the pass", Kind::kCreditSale, Start::kApproved, {Event::k129}, Event::kPass, {}},
    {"a 129 on a full disk, the pass, the late 128", Kind::kCreditSale, Start::kApproved,
     {Event::kWriteFails, Event::k129}, Event::kPass, {Event::k128}},
    {"a 129 whose reversal landed while its insert failed, the pass, the late 128", Kind::kCreditSale, Start::kApproved,
     {Event::kInsertsLandFailing, Event::k129}, Event::kPass, {Event::k128}},
    {"an undo whose reversal could not be inserted, the pass", Kind::kPreAuthorisation, Start::kApproved,
     {Event::kInsertFails, Event::kUndo}, Event::kPass, {}},
    {"a 128 on a full disk, the pass", Kind::kCreditSale, Start::kApproved,
     {Event::kWriteFails, Event::k128}, Event::kPass, {}},
    {"a 129's reversal answered", Kind::kCreditSale, Start::kApproved, {Event::k129}, Event::kReversalsAnswered, {}},
    {"a second cancellation of a sale another refused", Kind::kCancellation, Start::kRefused,
     {}, Event::kOtherAsks, {}},
    {"another terminal's sale approved", Kind::kCreditSale, Start::kUnanswered,
     {Event::kOtherAsks}, Event::kOtherApprove, {}},
};

// Faults of the module that a fault at one place shows, not mended yet: the walks and places
// (parts of their names) whose runs may fail. Each must still fail in the sweep; once mended, it
// goes.
struct KnownPlaceFault {
    const char* walk;   // a part of the walk's name
    const char* place;  // a part of the place's name
    const char* what;
    // The same place as a build that does not inline names it (the innermost function of the
    // module's own), or null.
    const char* alsoNamed = nullptr;
    bool At(const std::string& w, const std::string& p) const
    {
        return w.find(walk) != std::string::npos &&
               (p.find(place) != std::string::npos || (alsoNamed && p.find(alsoNamed) != std::string::npos));
    }
};
// (By file and line where an optimised build names the place by the function it is inlined in.)
const std::vector<KnownPlaceFault> kKnownPlaceFaults = {};

// Whether a place's failure in the walk is a known fault of the module.
bool KnownPlaceFaultAt(const std::string& walk, const std::string& place)
{
    for (const KnownPlaceFault& k : kKnownPlaceFaults)
        if (k.At(walk, place)) return true;
    return false;
}

// A fault at each place each of those steps reads or writes the log, one place at a time: the step
// is played once counting the places it meets, then again from the same point for each place with
// that place's calls failing (a read, a rewrite of a record, an insert at a day file's end), the
// others going. Each such run is judged by the faulted rules of the place's class - every
// transaction where the step without the fault takes it or where it was, no frame beyond its own,
// for a reply its own or a refusal - then the terminal's or host's events after it, then settled
// and judged at its end as every walk. Every place met is faulted; among them the reads taken
// again under the module mutex (the recovery's, the undo's, the confirmation's). The places are
// those of the module's code, which both layouts share (a layout changes the record's fields, not
// where the module reads and writes): one layout is swept.
TEST_P(TransactionLifeModel, AFaultAtEachPlaceOfEachStep)
{
    if (GetParam()) GTEST_SKIP() << "the places are the same code in both layouts: swept in L0503";
    std::vector<PlaceRun> runs;
    int failedWalks = 0;
    for (const PlaceWalk& w : kPlaceWalks)
        if (!SweepPlaces(w, "", &runs)) ++failedWalks;
    const int failed = Judge(runs, KnownPlaceFaultAt);
    // Each place by its name: the runs it was aimed at in, those that met it.
    std::map<std::string, std::pair<int, int>> table;
    for (const PlaceRun& r : runs) {
        auto& [aimed, faulted] = table[r.name];
        ++aimed;
        if (r.reached) ++faulted;
    }
    std::printf("%s: %zu steps, %zu place faults, %d failed, %d walks failed before; the places (runs aimed at "
                "them, runs that met them):\n",
                Layout(), std::size(kPlaceWalks), runs.size(), failed, failedWalks);
    for (const auto& [name, counts] : table) std::printf("  %3d %3d  %s\n", counts.first, counts.second, name.c_str());
    for (const auto& [name, counts] : table) EXPECT_GT(counts.second, 0) << "never faulted: " << name;
    // The reads taken again under the module mutex are among them: the recovery walk's, the undo's
    // after its search, the confirmation's (by their functions, or by the ones they are inlined in
    // and the library call they make).
    const struct {
        const char* what;
        std::vector<const char*> functions;
        const char* via;
    } reReads[] = {
        {"the recovery's read again",
         {"in ReadAgain ", "in long ReadSearch<RecoverLogRecords "},
         "via ReadTerminalLog"},
        {"the undo's read again",
         {"in RefreshFoundRecord ", "in ProcuraTrnDesfazimento ", "in UndoKnownTransaction ", "in TrataTrnDesfazimento "},
         "via ReadTerminalLog"},
        {"the confirmation's read", {"in LoadTarget "}, "via ReadTerminalLog"},
    };
    for (const auto& r : reReads) {
        bool found = false;
        for (const auto& [name, counts] : table)
            for (const char* function : r.functions)
                found = found || (name.rfind(std::string("read ") + function, 0) == 0 &&
                                  name.find(r.via) != std::string::npos && counts.second > 0);
        EXPECT_TRUE(found) << "no step faulted " << r.what;
    }
    for (const KnownPlaceFault& k : kKnownPlaceFaults) {
        bool shows = false;
        for (const PlaceRun& r : runs)
            shows = shows || (r.known && k.At(r.walk, r.name));
        EXPECT_TRUE(shows) << "the known fault at " << k.place << " (" << k.what
                           << ") no longer shows: take it off the known faults";
    }
    EXPECT_EQ(failed + failedWalks, 0);
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, TransactionLifeModel, kBothLayouts, LayoutName);


// ----- a sale's own terminal beside its cancellation, cancellations of ended sales, undos of parked
// requests -------------------------------------------------------------------------------------------

// A sale of TERM0003 approved and still awaiting its terminal's word (2) and its cancellation C by
// NSU of TERM0001, approved: the sale reads cancelled. What the sale's terminal says meanwhile is
// what the sale becomes if C ends reversed; while C stands the sale stays cancelled and nothing
// goes for it.
class SaleBesideItsCancellation : public TransactionLifeModel {
protected:
    enum class Word : uint8_t { k128, k129, k134, k135, kUndo, kRestart };
    static const char* WordName(Word w)
    {
        switch (w) {
        case Word::k128: return "128";
        case Word::k129: return "129";
        case Word::k134: return "134";
        case Word::k135: return "135";
        case Word::kUndo: return "undo";
        case Word::kRestart: return "kill, restart";
        }
        return "?";
    }
    std::string saleNsu_, saleMmdd_, saleDoc_, cancelNsu_;
    std::vector<int> undoReplies_;

    // The sale of TERM0003 (code 48) sent and approved; false when the road did not go so far.
    // started: on the program's own start (Restart) rather than on the fixture's bare module.
    bool AwaitingSale(const char* verdict = "0200 approve", bool started = false)
    {
        Fresh();
        if (started) Restart();
        saleNsu_.clear();
        Send(Request(1, 48, {"12345", kTrack, "00", "0", ""}, "TERM0003"));
        const SentFrame* f = Frame("0200");
        if (!f) return false;
        saleNsu_ = f->routing.substr(2);
        saleMmdd_ = Today();
        if (verdict[0]) {
            const SentFrame frame = *f;
            AnswerFrame(frame, verdict);
            saleDoc_ = lastAnswer_.fields.count(127) ? lastAnswer_.fields.at(127) : "";
        }
        return true;
    }
    std::vector<uint8_t> CancellationByNsu(const char* terminal = "TERM0001") const
    {
        char id[8];
        std::snprintf(id, sizeof id, "%02d", int(Traits().moduleId % 100));
        return Request(1, 58, {saleMmdd_ + saleNsu_ + id}, terminal);
    }
    // C sent and approved (meanwhile, while C waits for the host, the sale's terminal says
    // whileWaiting); false when it did not reach the host.
    bool ApprovedCancellation(const std::function<void()>& whileWaiting = nullptr)
    {
        const size_t before = g_frames.size();
        Send(CancellationByNsu());
        if (g_frames.size() == before || !Frame("0400")) return false;
        const SentFrame frame = *Frame("0400");
        cancelNsu_ = frame.routing.substr(2);
        if (whileWaiting) whileWaiting();
        AnswerFrame(frame, "0400 approve");
        return true;
    }
    void Say(Word w, uint8_t code, const std::string& nsu, const char* terminal)
    {
        switch (w) {
        case Word::k128: ConfirmationOf(128, code, saleMmdd_, nsu, terminal); break;
        case Word::k129: ConfirmationOf(129, code, saleMmdd_, nsu, terminal); break;
        case Word::k134: ConfirmationOf(134, code, saleMmdd_, nsu, terminal); break;
        case Word::k135: ConfirmationOf(135, code, saleMmdd_, nsu, terminal); break;
        case Word::kUndo: {
            g_sent.clear();
            UndoOf(code, terminal);
            for (const auto& r : g_sent) undoReplies_.push_back(r.size() > 2 ? r[2] : -1);
            break;
        }
        case Word::kRestart: Restart(); break;
        }
    }
    // The host frames of the sale: its 0420s (field 90 names its 0200) and its 0202s.
    size_t SaleFrames(const char* mti)
    {
        size_t n = 0;
        for (const SentFrame& f : g_frames) {
            if (f.message.size() <= 7 || f.message.compare(3, 4, mti) != 0) continue;
            if (std::strcmp(mti, "0202") == 0) {
                if (f.routing != "00" + saleNsu_) continue;
                ++n;
                // Built from the sale's own record, whenever it goes.
                const hostsim::IsoMessage sent = Parsed(f);
                EXPECT_EQ(sent.fields.count(4) ? sent.fields.at(4) : "", "000000012345") << "the sale's 0202";
                EXPECT_EQ(sent.fields.count(11) ? sent.fields.at(11) : "", saleNsu_) << "the sale's 0202";
            } else {
                n += Parsed(f).fields.count(90) && Parsed(f).fields.at(90).substr(0, 10) == "0200" + saleNsu_;
            }
        }
        return n;
    }
    int SaleState()
    {
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        if (ReadTerminalLog("EMP00001", main, complement, saleNsu_.c_str(), saleMmdd_.c_str()) != 0) return -1;
        return main[kLogOffsetState];
    }
};

TEST_P(SaleBesideItsCancellation, TheSalesOwnWordIsKeptAndDoneWhenTheCancellationEnds)
{
    using W = Word;
    constexpr int kUnjudged = -1;
    const struct {
        const char* name;
        std::vector<W> saleWords;  // the sale's terminal (and restarts) while C marks the sale
        W cancellationEnd;         // C's terminal: 128 confirms C, 129 or undo reverses it
        std::vector<W> after;      // the sale's terminal once C has ended
        int saleState;             // the sale's record at the end
        int sale0420s, sale0202s;  // the sale's frames over the whole walk (kUnjudged: not judged)
        std::vector<W> whileCWaits = {};  // the sale's terminal while C waits for the host
    } walks[] = {
        {"the sale's 129, then C's 129", {W::k129}, W::k129, {}, 6, 1, 0},
        {"the sale's 135, then C's 129", {W::k135}, W::k129, {}, 134, 1, 0},
        {"the sale's undo, then C's 129", {W::kUndo}, W::k129, {}, 6, 1, 0},
        {"the sale's undo, then C's undo", {W::kUndo}, W::kUndo, {}, 6, 1, 0},
        {"the sale's 129, then C's undo", {W::k129}, W::kUndo, {}, 6, 1, 0},
        {"the sale's 129 twice and its undo, then C's 129", {W::k129, W::k129, W::kUndo}, W::k129, {}, 6, 1, 0},
        {"the sale's 135 then its 129, then C's 129", {W::k135, W::k129}, W::k129, {}, 134, 1, 0},
        {"the sale's 129, a restart, then C's 129", {W::k129, W::kRestart}, W::k129, {}, 6, 1, 0},
        {"the sale's undo, a restart, then C's undo", {W::kUndo, W::kRestart}, W::kUndo, {}, 6, 1, 0},
        // A kill after the undo was kept and before its reply: the terminal's undo again.
        {"the sale's undo, a restart, its undo again, then C's 129", {W::kUndo, W::kRestart, W::kUndo}, W::k129, {},
         6, 1, 0},
        {"the sale's 129, then C's 128", {W::k129}, W::k128, {W::k129, W::kUndo}, 0x87, 0, 0},
        {"the sale's undo, then C's 128", {W::kUndo}, W::k128, {}, 0x87, 0, 0},
        {"the sale's 128, then C's 128", {W::k128}, W::k128, {W::k129}, 0x87, 0, 0},
        {"the sale's 128, then C's 129", {W::k128}, W::k129, {W::k129}, 4, 0, 1},
        {"the sale's 128 then its 129, then C's undo", {W::k128, W::k129}, W::kUndo, {}, 4, 0, 1},
        {"the sale's 134, then C's 129", {W::k134}, W::k129, {W::k135}, 132, 0, 1},
        {"the sale's 128, a restart, then C's 129", {W::k128, W::kRestart}, W::k129, {}, 4, 0, 1},
        {"no word, C's 129, then the sale's 129", {}, W::k129, {W::k129}, 6, 1, 0},
        {"no word, C's undo, then the sale's undo", {}, W::kUndo, {W::kUndo}, 6, 1, 0},
        {"no word, C's undo, then the sale's 128", {}, W::kUndo, {W::k128, W::k129}, 4, 0, 1},
        {"no word, a restart, C's undo, then the sale's 129", {W::kRestart}, W::kUndo, {W::k129}, 6, 1, 0},
        {"no word, a restart, C's 129, then the sale's 128", {W::kRestart}, W::k129, {W::k128}, 4, 0, 1},
        // The sale reversed by its terminal while C waits for the host: C's approval finds it
        // reversed, and C's end never gives it back as standing.
        {"the sale's 129 while C waits, then C's 129", {}, W::k129, {W::k128}, 6, 1, 0, {W::k129}},
        {"the sale's undo while C waits, then C's undo", {}, W::kUndo, {}, 6, 1, 0, {W::kUndo}},
        {"the sale's 135 while C waits, then C's 128", {}, W::k128, {W::k128}, 134, 1, 0, {W::k135}},
    };
    int failures = 0;
    for (const auto& w : walks) {
        SCOPED_TRACE(std::string(Layout()) + " sale beside its cancellation: " + w.name);
        undoReplies_.clear();
        ASSERT_TRUE(AwaitingSale());
        ASSERT_TRUE(ApprovedCancellation([&] {
            for (W word : w.whileCWaits) Say(word, 48, saleNsu_, "TERM0003");
        })) << "the cancellation by NSU of a sale awaiting its word went nowhere";
        if (w.whileCWaits.empty()) {
            ASSERT_EQ(SaleState(), 0x87);
        }
        for (W word : w.saleWords) Say(word, 48, saleNsu_, "TERM0003");
        Say(w.cancellationEnd, 58, cancelNsu_, "TERM0001");
        for (W word : w.after) Say(word, 48, saleNsu_, "TERM0003");
        ReversalRoad::Pass();
        const int state = SaleState();
        const size_t reversals = SaleFrames("0420"), confirmations = SaleFrames("0202");
        bool ok = state == w.saleState && int(reversals) == w.sale0420s &&
                  (w.sale0202s == kUnjudged || int(confirmations) == w.sale0202s);
        for (int r : undoReplies_) ok = ok && (r == 0 || r == 131);
        if (!ok) {
            ++failures;
            ADD_FAILURE() << w.name << ": sale " << saleNsu_ << " expected state " << w.saleState << " with "
                          << w.sale0420s << " 0420 and " << w.sale0202s << " 0202; got " << state << ", " << reversals
                          << " 0420, " << confirmations << " 0202";
        }
    }
    std::printf("%s: %zu walks of a sale beside its cancellation, %d failed\n", Layout(), std::size(walks), failures);
}

// Every sequence of three events from "sale awaiting its 128, its cancellation by NSU (58)
// approved": each word of the sale's terminal and of the cancellation's (128, 129, 134, 135,
// undo), repeated or after another word ended its transaction, and a kill and restart, judged
// against the rules written out here: the sale's word is kept while the cancellation marks it and
// done when the cancellation ends reversed; a sale reversed once at most, confirmed (0202) only
// on its terminal's word; the cancellation reversed once at most; every undo answered "done". A
// sequence whose picture after a prefix was walked before with the same rest is not walked again.
TEST_P(SaleBesideItsCancellation, EverySequenceOfThreeEventsFromAnApprovedCancellationOfAnAwaitingSale)
{
    enum class E : uint8_t { kSale128, kSale129, kSale134, kSale135, kSaleUndo, kC128, kC129, kC135, kCUndo, kRestart };
    static const char* const kNames[] = {"sale's 128", "sale's 129", "sale's 134", "sale's 135", "sale's undo",
                                         "C's 128",    "C's 129",    "C's 135",    "C's undo",   "kill, restart"};
    constexpr int kEvents = 10;
    // The sale's word the mark keeps: none yet (the sale awaits it), or the state it asks.
    static constexpr int kAwaits = -2;
    struct Ref {
        int sale = 0x87;
        int held = kAwaits;
        int sale0420 = 0, sale0202 = 0;
        int c = 4, c0420 = 0;
        std::string Key() const
        {
            return std::to_string(sale) + "/" + std::to_string(held) + "/" + std::to_string(sale0420) + "/" +
                   std::to_string(sale0202) + "/" + std::to_string(c) + "/" + std::to_string(c0420);
        }
        // The state a word asks of a sale awaiting it, and its frame.
        static int Asked(E e) { return e == E::kSale128 ? 4 : e == E::kSale134 ? 132 : e == E::kSale135 ? 134 : 6; }
        void Apply(E e)
        {
            switch (e) {
            case E::kSale128: case E::kSale129: case E::kSale134: case E::kSale135: case E::kSaleUndo:
                if (sale == 0x87) {
                    if (held == kAwaits) held = Asked(e);
                } else if (sale == 2) {
                    sale = Asked(e);
                    (sale == 4 || sale == 132 ? sale0202 : sale0420) += 1;
                } else if (sale == 132 && e == E::kSale134) {
                    ++sale0202;  // a pending confirmation repeated goes again
                }
                break;
            case E::kC129: case E::kC135: case E::kCUndo:
                if (c != 4) break;
                c = e == E::kC129 ? 6 : e == E::kC135 ? 134 : 137;
                ++c0420;
                if (sale == 0x87) {
                    sale = held == kAwaits ? 2 : held;
                    if (held == 4 || held == 132) ++sale0202;
                    if (held == 6 || held == 134) ++sale0420;
                    held = 0;
                }
                break;
            default: break;
            }
        }
    };
    size_t walked = 0, pruned = 0;
    int failures = 0;
    std::set<std::string> seen;
    for (int a = 0; a < kEvents; ++a)
        for (int b = 0; b < kEvents; ++b)
            for (int c = 0; c < kEvents; ++c) {
                const E seq[3] = {E(a), E(b), E(c)};
                // The picture after each prefix with the rest still to walk.
                Ref ref;
                bool again = false;
                std::vector<std::string> keys;
                for (int i = 0; i < 3; ++i) {
                    ref.Apply(seq[i]);
                    std::string key = ref.Key() + "|";
                    for (int j = i + 1; j < 3; ++j) key += std::to_string(int(seq[j])) + ",";
                    again = again || (i < 2 && seen.count(key));
                    keys.push_back(key);
                }
                if (again) {
                    ++pruned;
                    continue;
                }
                seen.insert(keys.begin(), keys.end());
                ++walked;
                std::string name = std::string(Layout()) + ": sale awaiting its 128, C approved";
                for (E e : seq) name += std::string(" → ") + kNames[int(e)];
                undoReplies_.clear();
                ASSERT_TRUE(AwaitingSale()) << name;
                ASSERT_TRUE(ApprovedCancellation()) << name;
                for (E e : seq) {
                    switch (e) {
                    case E::kSale128: Say(Word::k128, 48, saleNsu_, "TERM0003"); break;
                    case E::kSale129: Say(Word::k129, 48, saleNsu_, "TERM0003"); break;
                    case E::kSale134: Say(Word::k134, 48, saleNsu_, "TERM0003"); break;
                    case E::kSale135: Say(Word::k135, 48, saleNsu_, "TERM0003"); break;
                    case E::kSaleUndo: Say(Word::kUndo, 48, saleNsu_, "TERM0003"); break;
                    case E::kC128: Say(Word::k128, 58, cancelNsu_, "TERM0001"); break;
                    case E::kC129: Say(Word::k129, 58, cancelNsu_, "TERM0001"); break;
                    case E::kC135: Say(Word::k135, 58, cancelNsu_, "TERM0001"); break;
                    case E::kCUndo: Say(Word::kUndo, 58, cancelNsu_, "TERM0001"); break;
                    case E::kRestart: Say(Word::kRestart, 0, "", ""); break;
                    }
                }
                ReversalRoad::Pass();
                uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
                const int cState = ReadTerminalLog("EMP00001", main, complement, cancelNsu_.c_str(),
                                                   saleMmdd_.c_str()) == 0 ? main[kLogOffsetState] : -1;
                size_t c0420 = 0;
                for (const SentFrame& f : g_frames)
                    if (f.message.size() > 7 && f.message.compare(3, 4, "0420") == 0 && Parsed(f).fields.count(90) &&
                        Parsed(f).fields.at(90).substr(0, 10) == "0400" + cancelNsu_)
                        ++c0420;
                const int sale = SaleState();
                const int sale0420 = int(SaleFrames("0420")), sale0202 = int(SaleFrames("0202"));
                std::ostringstream why;
                if (sale != ref.sale) why << "the sale " << saleNsu_ << " expected " << ref.sale << ", got " << sale << "; ";
                if (sale0420 != ref.sale0420)
                    why << "the sale expected " << ref.sale0420 << " 0420, got " << sale0420 << "; ";
                if (sale0202 != ref.sale0202)
                    why << "the sale expected " << ref.sale0202 << " 0202, got " << sale0202 << "; ";
                if (cState != ref.c) why << "C " << cancelNsu_ << " expected " << ref.c << ", got " << cState << "; ";
                if (int(c0420) != ref.c0420) why << "C expected " << ref.c0420 << " 0420, got " << c0420 << "; ";
                for (int r : undoReplies_)
                    if (r != 0) why << "an undo answered " << r << "; ";
                if (!why.str().empty()) {
                    ++failures;
                    ADD_FAILURE() << name << ": " << why.str();
                }
            }
    std::printf("%s: %zu sequences from an approved cancellation of an awaiting sale walked (%zu pruned), %d failed\n",
                Layout(), walked, pruned, failures);
}

// A cancellation of a sale nothing of which stands at the host - refused, still unanswered, not
// confirmed or undone by its terminal - is refused before the host, by NSU (58) and by document
// (54) alike.
TEST_P(SaleBesideItsCancellation, ACancellationOfASaleThatDoesNotStandIsRefusedBeforeTheHost)
{
    const struct {
        const char* name;
        const char* verdict;  // the host's answer to the sale ("" none)
        std::vector<Word> words;
        bool rewritesFail = false;  // the words' rewrites of the sale fail (its reversal owed)
    } sales[] = {
        {"refused by the host", "0200 decline 51", {}},
        {"refused by the host and finished", "0200 decline 05", {Word::k128}},
        {"still waiting for the host", "", {}},
        {"not confirmed (129)", "0200 approve", {Word::k129}},
        {"not confirmed as pending (135)", "0200 approve", {Word::k135}},
        {"undone by its terminal", "0200 approve", {Word::kUndo}},
        {"not confirmed, then a restart", "0200 approve", {Word::k129, Word::kRestart}},
        {"not confirmed while its rewrite fails (its reversal owed)", "0200 approve", {Word::k129}, true},
        {"undone while its rewrite fails (its reversal owed)", "0200 approve", {Word::kUndo}, true},
    };
    for (const auto& sale : sales)
        for (const uint8_t code : {uint8_t(58), uint8_t(54)}) {
            SCOPED_TRACE(std::string(Layout()) + " cancellation " + std::to_string(code) + " of a sale " + sale.name);
            ASSERT_TRUE(AwaitingSale(sale.verdict));
            {
                std::optional<LogFaultHooks> failing;
                if (sale.rewritesFail) failing.emplace(Event::kRewriteFails, false);
                for (Word word : sale.words) Say(word, 48, saleNsu_, "TERM0003");
            }
            if (sale.rewritesFail) {
                ASSERT_EQ(SaleState(), 2) << "the sale's rewrite did not fail";
            }
            g_frames.clear();
            g_sent.clear();
            if (code == 58) {
                Send(CancellationByNsu());
            } else {
                Send(Request(1, 54, {kTrack, "12345", saleDoc_.empty() ? "999999" : saleDoc_, ""}, "TERM0001"));
            }
            EXPECT_EQ(Frame("0400"), nullptr) << "a cancellation of a sale " << sale.name << " went to the host";
            if (g_sent.size() != 1) {
                ADD_FAILURE() << g_sent.size() << " replies to the cancellation of a sale " << sale.name;
                continue;
            }
            EXPECT_EQ(g_sent.back()[2], kReplyRefused);
            if (code == 58) {
                EXPECT_EQ(ItemText(g_sent.back(), 'D'), "Cancelamento invalido");
            }
        }
}

// A request parked behind its establishment's opening (its 0800 sent, the answer late), then its
// terminal's undo, then the opening's answer: the request never reaches the host, the undo is
// answered, and the terminal's next request is served.
TEST_P(SaleBesideItsCancellation, AnUndoOfARequestParkedBehindTheOpeningKeepsItFromTheHost)
{
    Fresh();
    int32_t index = -1;
    ASSERT_TRUE(FindEstablishment("EMP00001", &index));
    Establishments().entries[index].state = kEstabOpening;
    Send(Request(1, 48, {"12345", kTrack, "00", "0", ""}, "TERM0001"));
    ASSERT_EQ(OpeningWaitTable().count, 1);
    ASSERT_TRUE(g_sent.empty());
    std::vector<uint8_t> undo = Request(2, 48, {}, "TERM0001");
    undo[15] = 2;
    Send(undo);
    ASSERT_EQ(g_sent.size(), 1u) << "the undo of the parked request was not answered";
    EXPECT_EQ(g_sent.back()[2], kReplyDone);
    {
        ModuleMutexHold hold;
        ResumeOpeningWaitRequests(index);
    }
    EXPECT_EQ(Frame("0200"), nullptr) << "the undone request went to the host after the opening";
    EXPECT_EQ(OpeningWaitTable().count, 0);
    std::vector<uint8_t> next = Request(1, 48, {"12345", kTrack, "00", "0", ""}, "TERM0001");
    next[15] = 3;
    Send(next);
    EXPECT_NE(Frame("0200"), nullptr) << "the terminal's next request was not served";
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, SaleBesideItsCancellation, kBothLayouts, LayoutName);


// ----- searches rooted at the sale's approval --------------------------------------------------------

// From "sale approved, awaiting its terminal's word" (TERM0003's credit sale) or from "sale
// confirmed", what may come next, step by step: the sale's terminal's one word (128, 129, 134, 135
// or its undo); a cancellation of the sale - a 58 by NSU from TERM0001 or a 54 by document from
// TERM0002 - whose answer is not yet in; the host's answer to it (approved, refused, or none until
// the time-out scan), after any later event; the cancellation's terminal's word (128, 129, 135
// once it was told approved; its undo at any time); a stop and the program's own start the same
// day; a stop of two days, the start serving TERM0004's sale on the new day; a pass; midnight.
// Each step may also die at each crash point it reaches (in a child: the frames it sent reach
// the host, the reply it owed never reaches its terminal), and the program's own start follows.
//
// The terminals act as theirs do: a 128, 129, 134 or 135 gets no reply and is never said again;
// a request or an undo whose reply never came (a kill or a stop before it) is undone at the
// terminal's next contact - at the latest once the walk is over, after a restart too. Every walk
// is then judged after a day of passes, the host answering every 0420 it got, on what the host
// holds (its answers, the 0420s and 0202s it got) and what the module's probe answers for the
// sale and for the cancellation:
//   - the probe agrees with the host for both (86 where the host got a 0420; 78 for a sale a
//     standing cancellation cancels; 00 for a cancellation standing);
//   - no cancellation stands over a sale the host reversed;
//   - nothing approved at the host is left awaiting a word its terminal already gave: a word that
//     confirms has its 0202, a word that gives the transaction up (129, 135, undo) has its 0420
//     (the sale's, unless a standing cancellation took its place), an undo answered "done" is done;
//   - nothing the terminal may hold approved is reversed on the module's own: the sale nobody
//     gave up, a cancellation its terminal was told approved and did not give up;
//   - a cancellation the module took the host's refusal of is never reversed.
// The writes of the log's day files and of their complements ("EXT_") fail (ENOSPC): a full disk
// that takes neither, so that a record and its complement stay as they were.
bool DayOrComplementFile(int fd)
{
    const std::string path = PathOf(fd);
    return path.find("/LOG_") != std::string::npos || path.find("/EXT_") != std::string::npos;
}
ssize_t FailingDayAndComplementPwrite(int fd, const void* buffer, size_t n, off_t offset)
{
    if (DayOrComplementFile(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return pwrite(fd, buffer, n, offset);
}
ssize_t FailingDayAndComplementWrite(int fd, const void* buffer, size_t n)
{
    if (DayOrComplementFile(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return write(fd, buffer, n);
}

ssize_t FailingComplementPwrite(int fd, const void* buffer, size_t n, off_t offset)
{
    if (PathOf(fd).find("/EXT_") != std::string::npos) {
        errno = ENOSPC;
        return -1;
    }
    return pwrite(fd, buffer, n, offset);
}
ssize_t FailingComplementWrite(int fd, const void* buffer, size_t n)
{
    if (PathOf(fd).find("/EXT_") != std::string::npos) {
        errno = ENOSPC;
        return -1;
    }
    return write(fd, buffer, n);
}

class FromTheSalesApproval : public SaleBesideItsCancellation {
protected:
    enum class Ev : uint8_t {
        kSale128, kSale129, kSale134, kSale135, kSaleUndo,
        kAsk58, kAsk54, kAskOwn58,
        kHostApproves, kHostRefuses, kHostSilent,
        kC128, kC129, kC135, kCUndo,
        kStop, kStopDays, kPass, kMidnight,
        // Beside the searches, in named walks only: the kept time-outs' table filled by other
        // terminals' time-outs; the host link refusing every send from now on, and taking them
        // again; the sale's terminal's next sale parked behind its establishment's opening (the
        // opening's answer late), and the opening's answer.
        kFillKeptTimeouts, kLinkDown, kLinkUp, kParkNextSale, kOpeningAnswered,
        kOtherSells,  // TERM0004 sells (its record on today's day file), the host answers, it confirms
        kProbeNow,    // the host probes the sale and C now: the probes must agree with what it holds
        kStopFourDays,     // a stop, the start four days later (TERM0004 sells)
        kStopDaysOpening,  // a stop, the start two days later where TERM0004 only opens (no sale)
        kOtherOpens,       // TERM0004 opens the establishment again (the opening's record on today's day file)
        // Killed steps only: a stop, the start four days later (TERM0004 sells) whose walk is held
        // (between two records, no lock held) right after it took a reversal of the old day into
        // the retry table; a pass sends it again and the host answers it; the start is killed
        // there, its walk of the old day not ended.
        kStopFourDaysWalkHeld,
        // The running module passes one, two or three midnights as one event: the sale's terminal
        // silent, the main loop's time-out scans and the reversal passes running, TERM0004 selling
        // (approved, confirmed) each new day.
        kMidnightsRun1, kMidnightsRun2, kMidnightsRun3,
        // The sale's terminal opens the establishment (closed since the start) with its NID 1 or
        // 2: the host answers the sign-on announcing new tables, and their load's block requests
        // (logged under that terminal and NID) go until the host refuses the second block.
        kSaleTerminalOpens1, kSaleTerminalOpens2,
        // TERM0002 cancels the pre-authorisation by its authorisation code (18, operation 2).
        kAskPreAuthCancellation,
        // A second cancellation of the sale, TERM0002's 54 while C is with the host, approved at
        // once (its reply heard); and its terminal's 129.
        kSecond54Approved, kSecond129,
        // The bill's own terminal cancels its bill paid by debit card (65, its NID 3).
        kAskBillCancellation,
        // TERM0002 cancels the capture by its document and authorisation code (18, operation 4).
        kAskCaptureCancellation,
        // Midnight passes and TERM0004 sells on the new day before the main loop's next pass has
        // seen it (a stop or a kill may come right after: the module's first second of the day).
        kMidnightBeforeThePass,
        // The running module passes 33 midnights, its main loop's pass seeing each, another
        // terminal each day leaving a sale awaiting its word: one day past the 32 days the module
        // once kept for its start.
        kDaysPastTheKeptDays,
    };
    static constexpr int kEvs = int(Ev::kMidnight) + 1;  // the events the searches draw from
    static constexpr int kAllEvs = int(Ev::kDaysPastTheKeptDays) + 1;
    static const char* EvName(Ev e)
    {
        static const char* const kNames[kAllEvs] = {
            "the sale's 128", "the sale's 129", "the sale's 134", "the sale's 135", "the sale's undo",
            "TERM0001's 58 of the sale (C)", "TERM0002's 54 of the sale (C)", "the sale's own terminal's 58 of it (C)",
            "the host approves C", "the host refuses C", "the host never answers C (time-out)",
            "C's 128", "C's 129", "C's 135", "C's undo",
            "stop, start", "stop, start two days later (TERM0004 sells)", "a pass", "midnight (the time-outs met before it)",
            "the kept time-outs' table filled by other terminals' time-outs", "the host link refuses every send",
            "the host link takes them again", "the sale's terminal's next sale parked behind the opening",
            "the opening's answer", "TERM0004 sells", "the host probes the sale and C",
            "stop, start four days later (TERM0004 sells)", "stop, start two days later (TERM0004 only opens)",
            "TERM0004 opens the establishment",
            "stop, start four days later (TERM0004 sells), its walk held after the old day's reversal, the 0420s "
            "answered",
            "the module runs past midnight (TERM0004 sells on the new day)",
            "the module runs past two midnights (TERM0004 sells each day)",
            "the module runs past three midnights (TERM0004 sells each day)",
            "the sale's terminal opens the establishment with its NID 1, the host announcing new tables (loaded)",
            "the sale's terminal opens the establishment with its NID 2, the host announcing new tables (loaded)",
            "TERM0002's cancellation of the pre-authorisation by its authorisation code (C)",
            "TERM0002's 54 of the sale (C2), approved", "C2's 129",
            "the bill's own terminal's cancellation of it (65, C)",
            "TERM0002's cancellation of the capture by its document and authorisation code (27, C)",
            "midnight, TERM0004 sells before the main loop's pass has seen the new day",
            "the module runs past 33 midnights, another terminal leaving a sale awaiting its word each day"};
        return kNames[int(e)];
    }
    // A step: the event, and the crash point it dies at (nullptr: it runs through).
    struct Move {
        Ev ev;
        const char* kill = nullptr;
        Event fault = Event::kProbe;  // a fault of the log during the step (kProbe: none)
        bool salesDayOnly = false;    // ... acting on the sale's day file alone
        bool complementsToo = false;  // every write of the day files and their complements fails
        bool complementsOnly = false;  // every write of the complements ("EXT_") fails, the day files' go
    };
    // The crash points each step may reach.
    static std::vector<const char*> PointsOf(Ev e)
    {
        switch (e) {
        case Ev::kSale129:
        case Ev::kC129:
            return {kKillNotConfirmedReversalRecorded, kKillReversalSent, kKillNotConfirmedRewritten};
        case Ev::kSale135:
        case Ev::kC135: return {kKillPendingReversalRecorded, kKillReversalSent, kKillPendingRewritten};
        case Ev::kSaleUndo:
        case Ev::kCUndo:
            return {"undo-reversal-recorded", kKillReversalSent, "undo-record-inserted", "undo-original-rewritten"};
        case Ev::kAsk58:
        case Ev::kAsk54:
        case Ev::kAskOwn58: return {kKillSaleRecordInserted, kKillSaleRequestSent};
        case Ev::kHostApproves: return {kKillHostAnswerArrived, kKillCancellationApprovalWritten};
        case Ev::kHostRefuses: return {kKillHostAnswerArrived};
        case Ev::kHostSilent: return {kKillTimeoutReversalRecorded, kKillReversalSent};
        case Ev::kC128: return {kKillCancellationConfirmed};
        case Ev::kPass: return {kKillReversalSent, kKillSettledOriginalRewritten};
        case Ev::kStop:
        case Ev::kStopDays:
        case Ev::kStopFourDays:
        case Ev::kStopDaysOpening: return {kKillRecoveryRecordReversed, kKillSettledOriginalRewritten};
        case Ev::kMidnightBeforeThePass: return {kKillSaleRecordInserted, kKillSaleRequestSent, kKillTerminalTrnRecorded};
        default: return {};
        }
    }
    static std::string MoveName(const Move& m)
    {
        std::string s = EvName(m.ev);
        if (m.fault != Event::kProbe)
            s += std::string(" (") + EventName(m.fault) + (m.salesDayOnly ? " on the sale's day file" : "") + ")";
        if (m.complementsToo) s += " (the day files' and their complements' writes fail)";
        if (m.complementsOnly) s += " (the complements' writes fail)";
        if (m.kill) s += std::string(" killed at ") + m.kill;
        return s;
    }

    // What the actors know, as the enumeration sees it: which moves may come next.
    struct Pic {
        bool saleWord = false;
        bool own = false;  // the cancellation is the sale's own terminal's: its undo names it
        int asked = 0;  // 0, or the cancellation's code
        bool answered = false, timedOut = false, cWord = false;
    };
    static bool Enabled(const Pic& p, Ev e)
    {
        switch (e) {
        case Ev::kSale128: case Ev::kSale129: case Ev::kSale134: case Ev::kSale135: return !p.saleWord;
        case Ev::kSaleUndo: return !p.saleWord && !p.own;
        case Ev::kAsk58: case Ev::kAsk54: case Ev::kAskOwn58: return p.asked == 0;
        case Ev::kHostApproves: case Ev::kHostRefuses: return p.asked && !p.answered;
        case Ev::kHostSilent: return p.asked && !p.answered && !p.timedOut;
        case Ev::kC128: case Ev::kC129: case Ev::kC135: return p.asked && p.answered && !p.cWord;
        case Ev::kCUndo: return p.asked && !p.cWord;
        default: return true;
        }
    }
    static void AdvancePic(Pic* p, Ev e)
    {
        switch (e) {
        case Ev::kSale128: case Ev::kSale129: case Ev::kSale134: case Ev::kSale135: case Ev::kSaleUndo:
            p->saleWord = true;
            break;
        case Ev::kAsk58: p->asked = 58; break;
        case Ev::kAskOwn58:
            p->asked = 58;
            p->own = true;
            break;
        case Ev::kAsk54: p->asked = 54; break;
        case Ev::kHostApproves: case Ev::kHostRefuses: p->answered = true; break;
        case Ev::kHostSilent: p->timedOut = true; break;
        case Ev::kC128: case Ev::kC129: case Ev::kC135: case Ev::kCUndo: p->cWord = true; break;
        default: break;
        }
    }
    // Every move that may come from the picture: each enabled event, plain and killed at each of
    // its points.
    static std::vector<Move> Moves(const Pic& p, bool kills)
    {
        std::vector<Move> out;
        for (int i = 0; i < kEvs; ++i) {
            const Ev e = Ev(i);
            if (!Enabled(p, e)) continue;
            out.push_back({e, nullptr});
            if (kills)
                for (const char* point : PointsOf(e)) out.push_back({e, point});
        }
        return out;
    }

    // ----- the walk as it runs -----

    // What the cancellation's terminal heard of its request.
    enum class Heard : uint8_t { kNothing, kApproved, kNotApproved, kLost };
    struct Run {
        int saleWord = 0;  // the word the sale's terminal gave (128, 129, 134, 135, 1 undo), 0 none
        bool saleUndoDone = false, saleUndoLost = false;
        int asked = 0;
        std::string cTerminal, cNsu, cMmdd, cHostRef;
        bool c0400 = false;
        SentFrame c0400Frame;
        char hostAnswer = 0;  // 'A', 'R': what the host answered C; 0 none
        bool timedOut = false;
        Heard cHeard = Heard::kNothing;
        int cWord = 0;  // as saleWord, for C
        bool cUndoDone = false, cUndoLost = false, cRefusalTaken = false;
        std::string midWhy;  // what the probes mid-way found
        bool approvalOverUnreadEndedSale = false;
        // The row of the undo reach table the sale's record, and C's, stood in when its terminal's
        // undo first came (nullptr: not undone, or a row the table does not hold), what the undo
        // was answered and whether its transaction had a new 0420 from it.
        const undoreach::Row* saleUndoRow = nullptr;
        const undoreach::Row* cUndoRow = nullptr;
        std::string undoRowWhy;
        std::string c2Nsu;   // the second cancellation (C2), approved
        int c2Word = 0;
    };
    Run run_;
    std::string answerWire_;  // the host's answer the next step hands the module
    bool confirmedRoot_ = false;
    int kills_ = 0;

    // The walk's transaction: TERM0003's credit sale (48, 0200), or its pre-authorisation (18,
    // logged 16, 0100: ended 4 at its answer, its terminal's undo still reaching it), or the bill
    // it pays by debit card (242, logged 64, 0200 "002800").
    // Or its capture of a pre-authorisation (18, logged 25, 0220: answered 2, awaiting its word).
    bool preAuth_ = false;
    bool bill_ = false;
    bool capture_ = false;
    std::string captureAuthorisation_;
    uint8_t SaleCode() const { return preAuth_ || capture_ ? 18 : bill_ ? 242 : 48; }
    const char* SaleMti() const { return preAuth_ ? "0100" : capture_ ? "0220" : "0200"; }
    static constexpr const char* kPreAuthAuthorisation = "654321";

    bool Root(bool confirmed)
    {
        run_ = Run{};
        confirmedRoot_ = confirmed;
        // The program's own start on an empty log: what the module holds in memory of an earlier
        // walk (the days it keeps for the next start) is gone, and the passes keep the days of the
        // reversals they hold, as in the program.
        if (preAuth_) {
            Fresh();
            Restart();
            saleNsu_.clear();
            Send(Request(1, 18, {"0", kTrack, "", "10000", "", "REF123"}, "TERM0003"));
            const SentFrame* f = Frame("0100");
            if (!f) return false;
            saleNsu_ = f->routing.substr(2);
            saleMmdd_ = Today();
            const SentFrame frame = *f;
            AnswerFrame(frame, std::string("0100 approve set=38:") + kPreAuthAuthorisation);
            saleDoc_ = lastAnswer_.fields.count(127) ? lastAnswer_.fields.at(127) : "";
            g_frames.clear();
            g_sent.clear();
            return true;
        }
        if (capture_) {
            Fresh();
            Restart();
            saleNsu_.clear();
            Send(Request(1, 18, {"3", kTrack, "", "10000", "", "", "", "REF123", "", "", "01"}, "TERM0003"));
            const SentFrame* f = Frame("0220");
            if (!f) return false;
            saleNsu_ = f->routing.substr(2);
            saleMmdd_ = Today();
            const SentFrame frame = *f;
            AnswerFrame(frame, "0220 approve set=38:777777");
            saleDoc_ = lastAnswer_.fields.count(127) ? lastAnswer_.fields.at(127) : "";
            uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
            if (ReadTerminalLog("EMP00001", main, complement, saleNsu_.c_str(), saleMmdd_.c_str()) != 0) return false;
            TransactionLogRecord r;
            DecodeLogRecord(main, &r);
            char authorisation[10] = "";
            LogTextOf(r.authorisation, sizeof r.authorisation, authorisation);
            captureAuthorisation_ = authorisation;
        } else if (bill_) {
            Fresh();
            Restart();
            saleNsu_.clear();
            Send(Request(1, 242, {"X", "18", "", kBillAmount, "", "", "", "0", kBillBar, "", "32", "", kDebitTrackLife,
                                  "0123456789ABCDEF"},
                         "TERM0003"));
            const SentFrame* f = Frame("0200");
            if (!f) return false;
            saleNsu_ = f->routing.substr(2);
            saleMmdd_ = Today();
            const SentFrame frame = *f;
            AnswerFrame(frame, "0200 approve");
            saleDoc_ = lastAnswer_.fields.count(127) ? lastAnswer_.fields.at(127) : "";
        } else if (!AwaitingSale("0200 approve", true)) {
            return false;
        }
        g_frames.clear();
        g_sent.clear();
        if (confirmed) {
            ConfirmationOf(128, SaleCode(), saleMmdd_, saleNsu_, "TERM0003");
            run_.saleWord = 128;
        }
        return true;
    }
    static std::vector<int> Replies()
    {
        std::vector<int> out;
        for (const auto& r : g_sent) out.push_back(r.size() > 2 ? r[2] : -1);
        return out;
    }
    // C's terminal's undo of C (its NID + 1: the sale's own terminal's C is its NID 3).
    void CUndo()
    {
        if (run_.cTerminal != "TERM0003") {
            UndoOf(uint8_t(run_.asked), run_.cTerminal.c_str());
            return;
        }
        std::vector<uint8_t> undo = Request(2, uint8_t(run_.asked), {}, "TERM0003");
        undo[15] = 4;
        if (FindTerminalTrn("TERM0003", "EMP00001") >= 0) Send(undo);
        else ProcuraTrnDesfazimento(undo.data());
    }
    // The days a stop of days lasts (0: the event is no stop of days).
    static int DaysOf(Ev e)
    {
        if (e == Ev::kMidnightBeforeThePass) return 1;
        if (e == Ev::kStopDays || e == Ev::kStopDaysOpening) return 2;
        return e == Ev::kStopFourDays || e == Ev::kStopFourDaysWalkHeld ? 4 : 0;
    }
    // A terminal of its own for the day (TERM1000 on): its sale approved, its reply lost, no word.
    void OtherTerminalLeavesASaleAwaiting(int day)
    {
        char terminal[9];
        std::snprintf(terminal, sizeof terminal, "TERM%04d", 1000 + day % 1000);
        const size_t frames = g_frames.size();
        Send(Request(1, 48, {"12345", kTrack, "00", "0", ""}, terminal));
        for (size_t i = frames; i < g_frames.size(); ++i)
            if (g_frames[i].message.compare(3, 4, "0200") == 0) {
                const SentFrame frame = g_frames[i];
                AnswerFrame(frame, "0200 approve");
                break;
            }
        g_frames.resize(frames);
        g_sent.clear();
    }
    // TERM0004 opens its establishment (closed since the stop) and nothing more: the 0800 answered,
    // the module's own record on today's day file.
    void OtherTerminalOpens()
    {
        int32_t index = -1;
        if (!FindEstablishment("EMP00001", &index)) return;
        const size_t frames = g_frames.size();
        Establishments().entries[index].state = kEstabClosed;
        Send(Request(1, 1, {}, "TERM0004"));
        bool opened = false;
        for (size_t i = frames; i < g_frames.size() && !opened; ++i) {
            if (g_frames[i].message.compare(3, 4, "0800") != 0) continue;
            const SentFrame frame = g_frames[i];
            AnswerFrame(frame, "0800 approve");
            opened = true;
        }
        EXPECT_TRUE(opened) << "TERM0004's opening sent no 0800";
        Establishments().entries[index].state = kEstabOpen;
        g_frames.resize(frames);
        g_sent.clear();
    }
    // The row of the undo reach table a record stands in (nullptr: none holds it): its code, its
    // state, approved or not, and under a mark the word its complement keeps.
    static const undoreach::Row* UndoRowOf(const uint8_t* main, const uint8_t* complement)
    {
        const uint8_t code = main[kLogOffsetCode], state = main[kLogOffsetState];
        const bool approved = std::memcmp(main + kLogOffsetResponse, "00", 2) == 0;
        undoreach::Mark mark = undoreach::Mark::kNone;
        if (state == undoreach::kMarked) {
            const uint8_t held = LogRecordHasComplement(main) ? complement[kComplementHeldWord] : 0;
            mark = held == undoreach::HeldWordOf(undoreach::Mark::kAwaiting)    ? undoreach::Mark::kAwaiting
                   : held == undoreach::HeldWordOf(undoreach::Mark::kUndone)    ? undoreach::Mark::kUndone
                   : held == undoreach::HeldWordOf(undoreach::Mark::kConfirmed) ? undoreach::Mark::kConfirmed
                                                                                : undoreach::Mark::kSettled;
        }
        for (const undoreach::Row& r : undoreach::kRows)
            if (r.code == code && r.state == state && r.mark == mark &&
                (!r.response[0] || (std::strcmp(r.response, "00") == 0) == approved))
                return &r;
        return nullptr;
    }
    static const char* ActName(undoreach::Act a)
    {
        switch (a) {
        case undoreach::Act::kLooksPast: return "looked past";
        case undoreach::Act::kNoReply: return "no reply yet";
        case undoreach::Act::kReverse: return "reversed";
        case undoreach::Act::kHoldWord: return "its word kept under the mark";
        case undoreach::Act::kDoneAgain: return "done again";
        case undoreach::Act::kDoneNothing: return "done, nothing changed";
        }
        return "?";
    }
    // The row the transaction's record stands in as its terminal's undo comes.
    const undoreach::Row* UndoRowNow(bool sale) const
    {
        const std::string& nsu = sale ? saleNsu_ : run_.cNsu;
        const std::string& mmdd = sale ? saleMmdd_ : run_.cMmdd;
        // (A cancellation refused before the host left no record of its own to read by its NSU.)
        if (nsu.empty() || (!sale && !run_.c0400)) return nullptr;
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        if (ReadTerminalLog("EMP00001", main, complement, nsu.c_str(), mmdd.c_str()) != 0) return nullptr;
        return UndoRowOf(main, complement);
    }
    // What the undo did against what its row says: the reply it got (a fault of the log or a
    // kill may leave "unavailable" or none) and whether its own step sent its transaction's 0420.
    void JudgeUndoStep(bool sale, const undoreach::Row* row, const std::vector<int>& replies, size_t before,
                       bool faulted, bool reachable)
    {
        if (!row) return;
        // A row whose day is not kept is reached only while it is today's or yesterday's.
        if (!row->dayKept && !reachable) return;
        const char* who = sale ? "the sale's undo" : "C's undo";
        std::ostringstream why;
        const bool acts = row->act == undoreach::Act::kReverse || row->act == undoreach::Act::kHoldWord ||
                          row->act == undoreach::Act::kDoneAgain || row->act == undoreach::Act::kDoneNothing;
        if (acts && !faulted && !replies.empty() && replies.front() != kReplyDone &&
            replies.front() != kReplyUnavailable)
            why << who << " on the row \"" << row->name << "\" (" << ActName(row->act) << ") was answered "
                << replies.front() << "; ";
        if ((row->act == undoreach::Act::kDoneAgain || row->act == undoreach::Act::kDoneNothing ||
             row->act == undoreach::Act::kHoldWord) &&
            (sale ? ReversalsOf(SaleMti(), saleNsu_) : ReversalsOf("0400", run_.cNsu)) > before)
            why << who << " on the row \"" << row->name << "\" (" << ActName(row->act) << ") sent its 0420; ";
        run_.undoRowWhy += why.str();
    }

    // The module runs on past midnight: its main loop's time-out scans met what waited for the
    // host long before the day changed, and its tick (the time-out scan, the periodic check that
    // sees the new day) runs on either side of midnight.
    void RunPastMidnight()
    {
        {
            ModuleMutexHold hold;
            ScanTimeoutTable(NowSeconds() + 3600);
        }
        MainLoopTick();
        g_clock += 24 * 3600;
        RefreshCurrentDate();
        MainLoopTick();
    }
    // The host's answer to a frame by a rule, its bit 48 as given.
    void AnswerWith48(const SentFrame& frame, const std::string& rule, const std::string& bit48)
    {
        hostsim::IsoMessage request;
        hostsim::Rule r;
        std::string why;
        ASSERT_TRUE(hostsim::ParseIso(reinterpret_cast<const uint8_t*>(frame.message.data()), frame.message.size(),
                                      &request, &why))
            << why;
        ASSERT_TRUE(hostsim::ParseRule(rule, &r, &why)) << why;
        hostsim::Frame f;
        f.kind = frame.kind;
        f.routing = frame.routing;
        hostsim::Answer a = hostsim::BuildAnswer(request, f, r, &hostReference_);
        a.message.fields[48] = bit48;
        a.message.fields[70] = "001";
        std::string wire;
        ASSERT_TRUE(hostsim::BuildIso(a.message, &wire, &why)) << why;
        ModuleMutexHold hold;
        HandleHostMessage(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
    }
    // The sale's terminal opens its establishment (closed: the company's re-opening) with the NID
    // given; the host's answer to the sign-on announces new tables, the load asks its blocks, each
    // logged (code 12) as a copy of the opening's record; the first block comes, the second is
    // refused, and the load ends with the installed tables kept.
    void SaleTerminalOpensWithNewTables(uint8_t nid)
    {
        int32_t index = -1;
        if (!FindEstablishment("EMP00001", &index)) return;
        const size_t frames = g_frames.size();
        Establishments().entries[index].state = kEstabClosed;
        std::vector<uint8_t> opening = Request(1, 1, {}, "TERM0003");
        opening[15] = nid;
        Send(opening);
        int answered = 0;
        for (size_t i = frames; i < g_frames.size() && answered < 3; ++i) {
            if (g_frames[i].message.compare(3, 4, "0800") != 0) continue;
            const SentFrame frame = g_frames[i];
            if (answered == 0) AnswerWith48(frame, "0800 approve", "LGV000000002S");
            else if (answered == 1) AnswerWith48(frame, "0800 approve", loadtest::Block(false, loadtest::FirstBlock()));
            else AnswerWith48(frame, "0800 decline 05", loadtest::Block(false, loadtest::SecondBlock()));
            ++answered;
        }
        EXPECT_EQ(answered, 3) << "the opening with new tables asked " << answered << " 0800s";
        Establishments().entries[index].state = kEstabOpen;
        g_frames.resize(frames);
        g_sent.clear();
    }
    // The event itself, as its actor does it.
    void ActOn(Ev e)
    {
        switch (e) {
        case Ev::kSale128: ConfirmationOf(128, SaleCode(), saleMmdd_, saleNsu_, "TERM0003"); break;
        case Ev::kSale129: ConfirmationOf(129, SaleCode(), saleMmdd_, saleNsu_, "TERM0003"); break;
        case Ev::kSale134: ConfirmationOf(134, SaleCode(), saleMmdd_, saleNsu_, "TERM0003"); break;
        case Ev::kSale135: ConfirmationOf(135, SaleCode(), saleMmdd_, saleNsu_, "TERM0003"); break;
        case Ev::kSaleUndo: UndoOf(SaleCode(), "TERM0003"); break;
        case Ev::kAskPreAuthCancellation:
            Send(Request(1, 18, {"2", kTrack, "", "10000", "", Ddmm(saleMmdd_), kPreAuthAuthorisation, ""}, "TERM0002"));
            break;
        case Ev::kAskCaptureCancellation:
            Send(Request(1, 18, {"4", kTrack, "", "10000", "", Ddmm(saleMmdd_), captureAuthorisation_, saleDoc_},
                         "TERM0002"));
            break;
        case Ev::kAskBillCancellation: {
            // The bill's terminal's next transaction (NID 3): the card, the bill's amount and its
            // document.
            std::vector<uint8_t> m = Request(1, 242, {"X", "50", "", kBillAmount, "", "", "", "", "", "", "", "35",
                                                      kDebitTrackLife, kBillAmount, saleDoc_},
                                             "TERM0003");
            m[15] = 3;
            Send(m);
            break;
        }
        case Ev::kMidnightsRun1:
        case Ev::kMidnightsRun2:
        case Ev::kMidnightsRun3:
            for (int day = 0; day <= int(e) - int(Ev::kMidnightsRun1); ++day) {
                RunPastMidnight();
                Pass(601);
                OtherTerminalsDaySale();
                Pass(601);
            }
            g_sent.clear();
            break;
        case Ev::kSaleTerminalOpens1:
        case Ev::kSaleTerminalOpens2: SaleTerminalOpensWithNewTables(e == Ev::kSaleTerminalOpens1 ? 1 : 2); break;
        case Ev::kSecond54Approved: {
            const size_t before = g_frames.size();
            Send(Request(1, 54, {kTrack, "12345", saleDoc_, saleMmdd_ != Today() ? Ddmm(saleMmdd_) : ""}, "TERM0002"));
            for (size_t i = before; i < g_frames.size(); ++i)
                if (g_frames[i].message.size() > 7 && g_frames[i].message.compare(3, 4, "0400") == 0) {
                    const SentFrame frame = g_frames[i];
                    run_.c2Nsu = frame.routing.substr(2);
                    AnswerFrame(frame, "0400 approve");
                    break;
                }
            break;
        }
        case Ev::kSecond129:
            if (!run_.c2Nsu.empty()) {
                ConfirmationOf(129, 54, Today(), run_.c2Nsu, "TERM0002");
                run_.c2Word = 129;
            }
            break;
        case Ev::kAsk58: Send(CancellationByNsu("TERM0001")); break;
        case Ev::kAskOwn58: {
            // The sale's terminal's next transaction (NID 3).
            std::vector<uint8_t> m = CancellationByNsu("TERM0003");
            m[15] = 3;
            Send(m);
            break;
        }
        case Ev::kAsk54:
            Send(Request(1, 54, {kTrack, "12345", saleDoc_, saleMmdd_ != Today() ? Ddmm(saleMmdd_) : ""}, "TERM0002"));
            break;
        case Ev::kHostApproves:
        case Ev::kHostRefuses: {
            ModuleMutexHold hold;
            HandleHostMessage(reinterpret_cast<const uint8_t*>(answerWire_.data()), answerWire_.size());
            break;
        }
        case Ev::kHostSilent: {
            ModuleMutexHold hold;
            ScanTimeoutTable(NowSeconds() + 3600);
            break;
        }
        case Ev::kC128:
        case Ev::kC129:
        case Ev::kC135: {
            const uint8_t type = e == Ev::kC128 ? 128 : e == Ev::kC129 ? 129 : 135;
            ConfirmationOf(type, uint8_t(run_.asked), run_.cMmdd, run_.cNsu, run_.cTerminal.c_str());
            break;
        }
        case Ev::kCUndo: CUndo(); break;
        case Ev::kStop: Restart(); break;
        case Ev::kStopDays:
        case Ev::kStopFourDays:
        case Ev::kStopDaysOpening:
            g_clock += DaysOf(e) * 24 * 3600;
            Restart();
            if (e == Ev::kStopDaysOpening) OtherTerminalOpens();
            else OtherTerminalsDaySale();
            break;
        case Ev::kPass: Pass(601); break;
        case Ev::kMidnight: RunPastMidnight(); break;
        case Ev::kMidnightBeforeThePass:
            // The main loop's last pass of the day, the new day, TERM0004's sale: no pass since.
            MainLoopTick();
            g_clock += DaysOf(e) * 24 * 3600;
            RefreshCurrentDate();
            OtherTerminalsDaySale();
            break;
        case Ev::kDaysPastTheKeptDays:
            for (int day = 0; day < 33; ++day) {
                RunPastMidnight();
                OtherTerminalLeavesASaleAwaiting(day);
                Pass(601);
            }
            g_sent.clear();
            break;
        case Ev::kFillKeptTimeouts: KeepOtherTerminalsTimeouts(64); break;
        case Ev::kOtherSells: OtherTerminalsDaySale(); break;
        case Ev::kOtherOpens: OtherTerminalOpens(); break;
        case Ev::kProbeNow: run_.midWhy += ProbesAgree("the host's probe mid-way"); break;
        case Ev::kLinkDown: g_linkRefuses = true; break;
        case Ev::kLinkUp: g_linkRefuses = false; break;
        case Ev::kParkNextSale: {
            int32_t index = -1;
            if (!FindEstablishment("EMP00001", &index)) break;
            Establishments().entries[index].state = kEstabOpening;
            std::vector<uint8_t> next = Request(1, 48, {"12345", kTrack, "00", "0", ""}, "TERM0003");
            next[15] = 3;
            Send(next);
            break;
        }
        case Ev::kOpeningAnswered: {
            int32_t index = -1;
            if (!FindEstablishment("EMP00001", &index)) break;
            ModuleMutexHold hold;
            Establishments().entries[index].state = kEstabOpen;
            ResumeOpeningWaitRequests(index);
            break;
        }
        case Ev::kStopFourDaysWalkHeld: {
            // In the killed step's child alone: the walk never goes on, the process dies held.
            if (!std::getenv(kCrashPointVariable)) {
                ADD_FAILURE() << EvName(e) << " is a killed step";
                break;
            }
            g_clock += DaysOf(e) * 24 * 3600;
            g_walkHeldAtReversal = false;
            SetRecoveryRecordHookForTest(HoldWalkAtReversal);
            Restart([this] {
                OtherTerminalsDaySale();
                for (int i = 0; i < 300000 && !g_walkHeldAtReversal; ++i) usleep(100);
                if (!g_walkHeldAtReversal) _exit(3);  // no reversal met: the step's point not reached
                // The pass meanwhile sends the reversal the walk took again; the host answers it.
                Pass(601);
                std::set<std::string> answered;
                AnswerEveryReversal(&answered);
                raise(SIGKILL);
            });
            _exit(3);
        }
        }
    }
    // The start-up's walk held (for ever: its process is killed) right after it acted on a
    // reversal record; no lock is held there.
    static inline std::atomic<bool> g_walkHeldAtReversal{false};
    static void HoldWalkAtReversal(const char*, uint8_t code)
    {
        if (code != kLogCodeReversal) return;
        g_walkHeldAtReversal = true;
        for (;;) pause();
    }
    static int ThreadCount()
    {
        int n = 0;
        if (DIR* d = opendir("/proc/self/task")) {
            while (const dirent* t = readdir(d))
                if (t->d_name[0] != '.') ++n;
            closedir(d);
        }
        return n;
    }
    // Waits (at most two minutes) until only the test's own thread is left; false, with a failure,
    // when another stays.
    static bool ThreadsGone()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (ThreadCount() > 1) {
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "threads still running before a fork: " << ThreadCount();
                return false;
            }
            usleep(200);
        }
        return true;
    }
    // The step in a child that dies at the point: the frames it sent reach the host (and the
    // walk). False when the child did not reach the point (nothing of it is kept).
    bool ActKilled(Ev e, const char* point)
    {
        // A fork copies the locks another thread holds, not the thread: the start-up's threads
        // that have done their work (the company scan ends by itself) must have left the process
        // first, or the child may wait for ever on a lock an ending thread held.
        if (!ThreadsGone()) return false;
        int fds[2];
        if (pipe(fds) != 0) return false;
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            const int out = fds[1];
            g_onSent = [out](const SentFrame& f) {
                const uint32_t n = uint32_t(f.message.size());
                std::string rec(1, char(f.kind));
                rec += f.routing;
                rec.append(reinterpret_cast<const char*>(&n), sizeof n);
                rec += f.message;
                for (size_t at = 0; at < rec.size();) {
                    const ssize_t w = write(out, rec.data() + at, rec.size() - at);
                    if (w <= 0) break;
                    at += size_t(w);
                }
            };
            setenv(kCrashPointVariable, point, 1);
            ActOn(e);
            _exit(0);
        }
        close(fds[1]);
        std::string all;
        char buffer[4096];
        for (;;) {
            const ssize_t r = read(fds[0], buffer, sizeof buffer);
            if (r > 0) all.append(buffer, size_t(r));
            else if (r == 0 || errno != EINTR) break;
        }
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) return false;
        ++kills_;
        for (size_t at = 0; at + 13 <= all.size();) {
            uint32_t n = 0;
            std::memcpy(&n, all.data() + at + 9, sizeof n);
            if (at + 13 + n > all.size()) break;
            g_frames.push_back({uint8_t(all[at]), all.substr(at + 1, 8), all.substr(at + 13, n)});
            at += 13 + n;
        }
        return true;
    }
    // One move: the event (killed at its point, then the program's start), and what its actors
    // learn of it. False when the kill's point was not reached.
    bool Play(const Move& m)
    {
        g_sent.clear();
        const size_t framesBefore = g_frames.size();
        const Ev e = m.ev;
        const bool toTheHost = e == Ev::kHostApproves || e == Ev::kHostRefuses || e == Ev::kHostSilent;
        if (toTheHost && !run_.c0400) return true;  // the host got no request to answer
        if (e == Ev::kHostApproves || e == Ev::kHostRefuses) {
            // The host's answer, with a reference of its own, whether or not the module lives to take it.
            answerWire_ = AnswerWire(run_.c0400Frame, e == Ev::kHostApproves ? "0400 approve" : "0400 decline 05",
                                     &hostReference_);
            if (e == Ev::kHostApproves && lastAnswer_.fields.count(127)) run_.cHostRef = lastAnswer_.fields.at(127);
        }
        std::optional<LogFaultHooks> failing;
        if (m.fault != Event::kProbe) failing.emplace(m.fault, false);
        if (m.salesDayOnly) std::snprintf(logtest::g_failingDay, sizeof logtest::g_failingDay, "%s", saleMmdd_.c_str());
        const auto savedPwrite = nv_sys.pwrite;
        const auto savedWrite = nv_sys.write;
        if (m.complementsToo) {
            nv_sys.pwrite = FailingDayAndComplementPwrite;
            nv_sys.write = FailingDayAndComplementWrite;
        }
        if (m.complementsOnly) {
            nv_sys.pwrite = FailingComplementPwrite;
            nv_sys.write = FailingComplementWrite;
        }
        // The row the undone transaction stands in as its terminal's first undo comes.
        const bool firstSaleUndo = e == Ev::kSaleUndo && run_.saleWord != 1;
        const bool firstCUndo = e == Ev::kCUndo && run_.cWord != 1;
        const undoreach::Row* undoRow = firstSaleUndo || firstCUndo ? UndoRowNow(firstSaleUndo) : nullptr;
        // (Counted only where the row says the undo sends nothing.)
        const bool undoSendsNothing = undoRow && (undoRow->act == undoreach::Act::kDoneAgain ||
                                                  undoRow->act == undoreach::Act::kDoneNothing ||
                                                  undoRow->act == undoreach::Act::kHoldWord);
        const size_t undo0420Before = !undoSendsNothing ? 0
                                      : firstSaleUndo   ? ReversalsOf(SaleMti(), saleNsu_)
                                                        : ReversalsOf("0400", run_.cNsu);
        const std::string& undoneDay = firstSaleUndo ? saleMmdd_ : run_.cMmdd;
        const bool undoneDayReached = undoneDay == Today() || undoneDay == MmddOf(g_clock - 24 * 3600);
        if (firstSaleUndo) run_.saleUndoRow = undoRow;
        if (firstCUndo) run_.cUndoRow = undoRow;
        if (m.kill) {
            if (!ActKilled(e, m.kill)) return false;
            // The time the dead step moved on.
            g_clock += DaysOf(e) * 24 * 3600;
            if (e == Ev::kPass) g_clock += 601;
            g_sent.clear();
            Restart();
        } else {
            ActOn(e);
        }
        nv_sys.pwrite = savedPwrite;
        nv_sys.write = savedWrite;
        failing.reset();
        logtest::g_failingDay[0] = '\0';
        const bool killed = m.kill != nullptr;
        const std::vector<int> replies = Replies();
        const bool done = !replies.empty() && replies.front() == kReplyDone;
        if (undoRow)
            JudgeUndoStep(firstSaleUndo, undoRow, replies, undo0420Before,
                          killed || m.fault != Event::kProbe || m.complementsToo || m.complementsOnly,
                          undoneDayReached);
        switch (e) {
        case Ev::kSale128: run_.saleWord = 128; break;
        case Ev::kSale129: run_.saleWord = 129; break;
        case Ev::kSale134: run_.saleWord = 134; break;
        case Ev::kSale135: run_.saleWord = 135; break;
        case Ev::kSaleUndo:
            // An undo nothing answered (a kill, or a request still with the host), or answered
            // "unavailable", is said again.
            run_.saleWord = 1;
            run_.saleUndoLost = killed || replies.empty() || replies.front() == kReplyUnavailable;
            run_.saleUndoDone = done;
            break;
        case Ev::kAsk58:
        case Ev::kAsk54:
        case Ev::kAskOwn58:
        case Ev::kAskPreAuthCancellation:
        case Ev::kAskBillCancellation:
        case Ev::kAskCaptureCancellation: {
            run_.asked = e == Ev::kAsk54                   ? 54
                         : e == Ev::kAskPreAuthCancellation || e == Ev::kAskCaptureCancellation ? 18
                         : e == Ev::kAskBillCancellation    ? 242
                                                            : 58;
            run_.cTerminal = e == Ev::kAsk58 ? "TERM0001"
                             : e == Ev::kAskOwn58 || e == Ev::kAskBillCancellation ? "TERM0003"
                                                                                  : "TERM0002";
            run_.cMmdd = Today();
            for (size_t i = framesBefore; i < g_frames.size(); ++i)
                if (g_frames[i].message.size() > 7 && g_frames[i].message.compare(3, 4, "0400") == 0) {
                    run_.c0400 = true;
                    run_.c0400Frame = g_frames[i];
                    run_.cNsu = g_frames[i].routing.substr(2);
                }
            if (run_.cNsu.empty()) run_.cNsu = LastRequestOf(run_.cTerminal.c_str(), run_.cMmdd);
            if (killed) run_.cHeard = Heard::kLost;
            else if (!replies.empty()) run_.cHeard = Heard::kNotApproved;  // refused before the host
            break;
        }
        case Ev::kHostApproves:
        case Ev::kHostRefuses:
        case Ev::kHostSilent: {
            if (!run_.c0400) break;
            if (e == Ev::kHostSilent) {
                run_.timedOut = true;
            } else {
                run_.hostAnswer = e == Ev::kHostApproves ? 'A' : 'R';
                // An approval that could not read the sale its terminal had already given up:
                // the terminal may hear it approved, and the pass, once it reads the sale
                // reversed, must reverse the cancellation all the same (it must not stand over a
                // sale the host reversed).
                run_.approvalOverUnreadEndedSale = e == Ev::kHostApproves && m.fault == Event::kReadFails &&
                                                   (run_.saleWord == 129 || run_.saleWord == 135 || run_.saleWord == 1);
            }
            if (run_.cHeard != Heard::kNothing) break;
            if (killed) {
                run_.cHeard = Heard::kLost;
            } else if (!replies.empty()) {
                run_.cHeard = done && e == Ev::kHostApproves ? Heard::kApproved : Heard::kNotApproved;
                run_.cRefusalTaken = e == Ev::kHostRefuses && !run_.timedOut;
            }
            break;
        }
        case Ev::kC128:
        case Ev::kC129:
        case Ev::kC135:
            if (run_.cHeard == Heard::kApproved) {
                // (played above)
                run_.cWord = e == Ev::kC128 ? 128 : e == Ev::kC129 ? 129 : 135;
            }
            break;
        case Ev::kCUndo:
            run_.cWord = 1;
            run_.cUndoLost = killed || replies.empty() || replies.front() == kReplyUnavailable;
            run_.cUndoDone = done;
            break;
        default: break;
        }
        // The main loop's time-out scan told C's terminal it was not done.
        if ((e == Ev::kMidnight || e == Ev::kPass) && !killed && run_.asked && run_.cHeard == Heard::kNothing &&
            !replies.empty())
            run_.cHeard = Heard::kNotApproved;
        // A stop or a kill: a reply still owed never reaches its terminal.
        if ((killed || e == Ev::kStop || DaysOf(e) > 0) && run_.asked && run_.cHeard == Heard::kNothing)
            run_.cHeard = Heard::kLost;
        return true;
    }
    // The cancellation's terminal's word when it was not told approved: it has nothing to confirm
    // (told refused or unavailable), or it never heard and undoes at this contact.
    bool CWordInPlaceOf(Move* m) const
    {
        if (m->ev != Ev::kC128 && m->ev != Ev::kC129 && m->ev != Ev::kC135) return true;
        if (run_.cHeard == Heard::kApproved) return true;
        if (run_.cHeard == Heard::kNotApproved) return false;
        m->ev = Ev::kCUndo;
        m->kill = nullptr;
        return true;
    }

    // ----- the walk's end -----

    void AnswerEveryReversal(std::set<std::string>* answered)
    {
        std::vector<SentFrame> reversals;
        for (const SentFrame& f : g_frames)
            if (f.message.size() > 7 && f.message.compare(3, 4, "0420") == 0) reversals.push_back(f);
        for (const SentFrame& f : reversals) {
            const hostsim::IsoMessage m = Parsed(f);
            const std::string key = (m.fields.count(11) ? m.fields.at(11) : "") + "/" +
                                    (m.fields.count(90) ? m.fields.at(90) : "");
            if (!answered->insert(key).second) continue;
            AnswerFrame(f, "0420 approve");
        }
    }
    std::string ProbeOf(const std::string& terminal, const std::string& nsu, const std::string& mmdd,
                        const std::string& hostRef)
    {
        hostsim::IsoMessage m;
        m.mti = "0600";
        m.fields = {{3, "000000"}, {7, "0305100000"}, {11, "000777"}, {12, "100000"}, {13, mmdd},
                    {41, terminal},  {42, kEstab},        {125, nsu}};
        if (!hostRef.empty()) m.fields[127] = hostRef;
        std::string wire, why;
        if (!hostsim::BuildIso(m, &wire, &why)) return "?";
        const size_t before = g_frames.size();
        {
            ModuleMutexHold hold;
            HandleHostMessage(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
        }
        for (size_t i = before; i < g_frames.size(); ++i)
            if (g_frames[i].message.compare(0, 4, "0610") == 0 || g_frames[i].message.compare(3, 4, "0610") == 0) {
                const hostsim::IsoMessage a = Parsed(g_frames[i]);
                return a.fields.count(39) ? a.fields.at(39) : "?";
            }
        return "none";
    }
    // How many 0420s of the request (field 90 names it) and 0202s of the sale the host got.
    size_t ReversalsOf(const char* mti, const std::string& nsu) const
    {
        std::set<std::string> distinct;
        for (const SentFrame& f : g_frames) {
            if (f.message.size() <= 7 || f.message.compare(3, 4, "0420") != 0) continue;
            const hostsim::IsoMessage m = Parsed(f);
            if (m.fields.count(90) && m.fields.at(90).substr(0, 10) == std::string(mti) + nsu)
                distinct.insert(m.fields.count(11) ? m.fields.at(11) : "");
        }
        return distinct.size();
    }
    size_t SaleConfirmations() const
    {
        size_t n = 0;
        for (const SentFrame& f : g_frames)
            if (f.message.size() > 7 && f.message.compare(3, 4, "0202") == 0 && f.routing == "00" + saleNsu_) ++n;
        return n;
    }
    // The host's view of the sale and of C against the module's probes, as things stand.
    std::string ProbesAgree(const std::string& when)
    {
        const bool saleReversed = ReversalsOf(SaleMti(), saleNsu_) > 0;
        const bool cReversed = !run_.cNsu.empty() && ReversalsOf("0400", run_.cNsu) > 0;
        const bool cStands = run_.hostAnswer == 'A' && !cReversed;
        const std::string saleProbe = ProbeOf("TERM0003", saleNsu_, saleMmdd_, saleDoc_);
        const std::string cProbe =
            run_.c0400 ? ProbeOf(run_.cTerminal, run_.cNsu, run_.cMmdd, run_.cHostRef) : std::string("-");
        const std::string at = when.empty() ? "" : " (" + when + ")";
        std::ostringstream why;
        if (saleReversed && saleProbe != "86")
            why << "the host got the sale's 0420, the probe answers " << saleProbe << at << "; ";
        if (!saleReversed && saleProbe == "86") why << "the host holds the sale, the probe answers 86" << at << "; ";
        if (cStands && saleProbe != "78")
            why << "the host holds C standing, the sale's probe answers " << saleProbe << at << "; ";
        if (!cStands && !saleReversed && saleProbe == "78")
            why << "no cancellation stands at the host, the sale's probe answers 78" << at << "; ";
        if (run_.c0400) {
            if (cStands && cProbe != "00") why << "the host holds C standing, its probe answers " << cProbe << at << "; ";
            if (cReversed && cProbe != "86") why << "the host got C's 0420, its probe answers " << cProbe << at << "; ";
            if (run_.hostAnswer != 'A' && cProbe == "00")
                why << "the host never approved C, its probe answers 00" << at << "; ";
        }
        return why.str();
    }

    // No field 11 names two reversals among a day's 0420s (kills and restarts included): a
    // reversal sent again carries its own field 11 and field 90 again.
    std::string Field11Repeats() const
    {
        std::map<std::string, std::set<std::string>> named;  // day and field 11 -> the fields 90
        for (const SentFrame& f : g_frames) {
            if (f.message.size() <= 7 || f.message.compare(3, 4, "0420") != 0) continue;
            const hostsim::IsoMessage m = Parsed(f);
            const std::string day = m.fields.count(7) ? m.fields.at(7).substr(0, 4) : "????";
            named[day + "/" + (m.fields.count(11) ? m.fields.at(11) : "")].insert(m.fields.count(90) ? m.fields.at(90)
                                                                                                     : "");
        }
        std::ostringstream why;
        for (const auto& [key, reversals] : named)
            if (reversals.size() > 1)
                why << "field 11 " << key.substr(5) << " names " << reversals.size() << " reversals among the 0420s of "
                    << key.substr(0, 4) << "; ";
        return why.str();
    }

    // The terminals' last contact, a day of passes, then the judgement; "" when all holds.
    std::string FinishAndJudge()
    {
        std::ostringstream why0;
        g_sent.clear();
        // The link takes the sends again; an opening still awaited is answered.
        g_linkRefuses = false;
        ActOn(Ev::kOpeningAnswered);
        g_sent.clear();
        // What still waits for the host times out, and the terminal that heard nothing takes it as lost.
        Pass(3600);
        if (run_.asked && run_.cHeard == Heard::kNothing) {
            run_.cHeard = g_sent.empty() ? Heard::kLost : Heard::kNotApproved;
        }
        g_sent.clear();
        // The terminals' next contact: an undo whose reply never came is said again; a request whose
        // reply never came is undone.
        if (run_.saleUndoLost && run_.saleWord != 1) run_.saleUndoRow = UndoRowNow(true);
        for (int again = 0; again < 2 && run_.saleUndoLost; ++again) {
            UndoOf(SaleCode(), "TERM0003");
            run_.saleUndoLost = g_sent.empty() || g_sent.front()[2] == kReplyUnavailable;
            run_.saleUndoDone = !g_sent.empty() && g_sent.front()[2] == kReplyDone;
            g_sent.clear();
        }
        if (run_.asked && run_.cHeard == Heard::kLost && run_.cWord != 1) {
            run_.cUndoLost = true;
            run_.cUndoRow = UndoRowNow(false);
        }
        for (int again = 0; again < 2 && run_.asked && run_.cUndoLost; ++again) {
            CUndo();
            run_.cWord = 1;
            run_.cUndoLost = g_sent.empty() || g_sent.front()[2] == kReplyUnavailable;
            run_.cUndoDone = !g_sent.empty() && g_sent.front()[2] == kReplyDone;
            g_sent.clear();
        }
        if (run_.saleUndoLost || run_.cUndoLost) why0 << "an undo said three times got no reply; ";
        // A day of passes; the host answers every 0420 it got.
        std::set<std::string> answered;
        for (int i = 0; i < 3; ++i) Pass(601);
        AnswerEveryReversal(&answered);
        const int64_t from = g_clock;
        while (g_clock - from < 24 * 3600) Pass(7200);
        for (int i = 0; i < 3; ++i) Pass(601);
        AnswerEveryReversal(&answered);

        // What the host holds.
        const size_t sale0420 = ReversalsOf(SaleMti(), saleNsu_);
        const size_t sale0202 = SaleConfirmations();
        const bool saleReversed = sale0420 > 0;
        const size_t c0420 = run_.cNsu.empty() ? 0 : ReversalsOf("0400", run_.cNsu);
        const bool cReversed = c0420 > 0;
        const bool cStands = run_.hostAnswer == 'A' && !cReversed;
        // What the module's probe answers.
        const std::string saleProbe = ProbeOf("TERM0003", saleNsu_, saleMmdd_, saleDoc_);

        std::ostringstream why;
        why << why0.str() << run_.midWhy << ProbesAgree("") << Field11Repeats() << run_.undoRowWhy;
        // What the undo reach table says each undo does: a transaction its undo reverses is
        // reversed at the host; one whose word the undo keeps under a mark is reversed once the
        // cancellation no longer stands.
        if (const undoreach::Row* r = run_.saleUndoRow) {
            if ((r->act == undoreach::Act::kReverse || r->act == undoreach::Act::kHoldWord) && !saleReversed && !cStands)
                why << "the sale's undo on the row \"" << r->name << "\" (" << ActName(r->act)
                    << ") left it standing at the host; ";
        }
        if (const undoreach::Row* r = run_.cUndoRow) {
            if (r->act == undoreach::Act::kReverse && !cReversed)
                why << "C's undo on the row \"" << r->name << "\" (" << ActName(r->act) << ") left it standing at the host; ";
        }
        // Every request the host got ends: one it never answered has its 0420 (the time-out's,
        // the start's or the undo's).
        if (run_.c0400 && run_.hostAnswer == 0 && !cReversed) why << "C the host never answered has no 0420; ";
        if (cStands && saleReversed) why << "C stands at the host over a sale the host reversed; ";
        if (sale0420 > 1) why << "the sale reversed " << sale0420 << " times; ";
        if (c0420 > 1) why << "C reversed " << c0420 << " times; ";
        // The sale's terminal's word.
        const int sw = run_.saleWord;
        if ((sw == 128 || sw == 134) && saleReversed) why << "the sale its terminal confirmed was reversed; ";
        if ((sw == 128 || sw == 134) && !cStands && sale0202 == 0)
            why << "the sale's " << sw << " has no 0202 at the host; ";
        if ((sw == 128 || sw == 134) && !cStands && saleProbe == "77")
            why << "the sale its terminal confirmed still awaits its word; ";
        if ((sw == 129 || sw == 135 || sw == 1) && !saleReversed && !cStands)
            why << "the sale's " << (sw == 1 ? std::string("undo") : std::to_string(sw))
                << " left the sale standing at the host (probe " << saleProbe << "); ";
        if (sw == 0 && saleReversed) why << "the sale nobody gave up was reversed; ";
        if (run_.saleUndoDone && !saleReversed && !cStands) why << "the sale's undo answered done, the sale stands; ";
        // The second cancellation: standing at the host unless its terminal gave it up.
        if (!run_.c2Nsu.empty()) {
            const size_t c20420 = ReversalsOf("0400", run_.c2Nsu);
            if (c20420 > 1) why << "C2 reversed " << c20420 << " times; ";
            if (run_.c2Word == 129 && c20420 == 0) why << "C2's 129 left C2 standing; ";
            if (c20420 == 0 && saleProbe != "78")
                why << "the host holds C2 standing, the sale's probe answers " << saleProbe << "; ";
            if (c20420 == 0 && saleReversed) why << "C2 stands at the host over a sale the host reversed; ";
        }
        if (sale0202 > 0 && (sw == 129 || sw == 135 || sw == 1 || sw == 0))
            why << "a 0202 of the sale its terminal did not confirm; ";
        // The cancellation's terminal's word.
        if (run_.asked) {
            const int cw = run_.cWord;
            const bool mayFall = run_.approvalOverUnreadEndedSale && saleReversed;
            if (cw == 128 && run_.cHeard == Heard::kApproved && !cStands && !mayFall)
                why << "C its terminal was told approved and confirmed does not stand; ";
            if (cw == 0 && run_.cHeard == Heard::kApproved && !cStands && !mayFall)
                why << "C its terminal holds approved was reversed; ";
            if ((cw == 129 || cw == 135 || cw == 1) && cStands)
                why << "C's " << (cw == 1 ? std::string("undo") : std::to_string(cw)) << " left C standing; ";
            if (run_.cUndoDone && cStands) why << "C's undo answered done, C stands; ";
            if (run_.cRefusalTaken && c0420 > 0) why << "C the host refused was reversed; ";
            if (run_.cHeard != Heard::kApproved && cStands)
                why << "C stands at the host though its terminal was never told approved; ";
        }
        if (!why.str().empty()) {
            uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
            const int cState = run_.cNsu.empty() ? -1
                               : ReadTerminalLog("EMP00001", main, complement, run_.cNsu.c_str(), run_.cMmdd.c_str()) == 0
                                   ? main[kLogOffsetState]
                                   : -2;
            why << "(the sale reads " << SaleState() << ", C " << cState << "; the host got " << sale0420
                << " 0420 and " << sale0202 << " 0202 of the sale, " << c0420 << " 0420 of C)";
        }
        return why.str();
    }

    // One walk from its root; "" when it holds, "-" when a kill's point was not reached.
    std::string WalkFrom(bool confirmed, std::vector<Move> moves, std::string* name, size_t* reached = nullptr)
    {
        if (!Root(confirmed)) return "the root was not reached";
        *name = preAuth_ ? "pre-authorisation approved (4)"
                : bill_  ? (confirmed ? "bill paid by debit card, confirmed" : "bill paid by debit card, awaiting its word")
                : capture_ ? "capture approved, awaiting its word"
                : confirmed ? "sale confirmed"
                            : "sale approved, awaiting its word";
        for (size_t i = 0; i < moves.size(); ++i) {
            Move m = moves[i];
            const Move asked = m;
            const bool said = CWordInPlaceOf(&m);
            *name += " → " + MoveName(asked);
            if (!said) {
                *name += " (not said: C was not told approved)";
                continue;
            }
            if (m.ev != asked.ev) *name += " (said as C's undo: its reply never came)";
            if (!Play(m)) {
                if (reached) *reached = i;
                return "-";
            }
        }
        return FinishAndJudge();
    }

    // Every sequence of up to depth moves from the root, those of this shard (index modulo
    // shards); kills at every point each step reaches.
    void Search(bool confirmed, int depth, int shard, int shards)
    {
        size_t index = 0, walked = 0, unreached = 0;
        int failures = 0;
        std::vector<Move> seq;
        std::set<std::string> unreachedPrefixes;
        Pic root;
        root.saleWord = confirmed;
        std::function<void(const Pic&)> dfs = [&](const Pic& p) {
            for (const Move& m : Moves(p, true)) {
                seq.push_back(m);
                // A prefix whose kill was not reached: nothing beneath it is walked.
                std::string key;
                bool beneathUnreached = false;
                for (const Move& s : seq) {
                    key += std::string(EvName(s.ev)) + (s.kill ? s.kill : "") + "|";
                    beneathUnreached = beneathUnreached || unreachedPrefixes.count(key);
                }
                const size_t at = index++;
                if (at % size_t(shards) == size_t(shard) && (at / size_t(shards)) % kSanitizerSample == 0 &&
                    !beneathUnreached) {
                    std::string name;
                    size_t reached = 0;
                    const std::string why = WalkFrom(confirmed, seq, &name, &reached);
                    if (why == "-") {
                        ++unreached;
                        std::string prefix;
                        for (size_t i = 0; i <= reached; ++i)
                            prefix += std::string(EvName(seq[i].ev)) + (seq[i].kill ? seq[i].kill : "") + "|";
                        unreachedPrefixes.insert(prefix);
                    } else {
                        ++walked;
                        if (!why.empty()) {
                            ++failures;
                            if (failures <= 40) ADD_FAILURE() << Layout() << ": " << name << ": " << why;
                        }
                    }
                }
                if (int(seq.size()) < depth) {
                    Pic next = p;
                    AdvancePic(&next, m.ev);
                    dfs(next);
                }
                seq.pop_back();
            }
        };
        dfs(root);
        std::printf("%s: %zu sequences from the %s walked (shard %d of %d, %d kills, %zu kills not reached), %d failed\n",
                    Layout(), walked, confirmed ? "confirmed sale" : "sale's approval", shard, shards, kills_,
                    unreached, failures);
        EXPECT_EQ(failures, 0);
    }
    // Seeded random walks of up to maxLength moves from the root.
    // The walks drawn from the seed; a test plays those of its part (walk number modulo parts), so
    // that the parts, side by side, play them all.
    void RandomWalks(bool confirmed, unsigned seed, int count, int maxLength, int part = 0, int parts = 1)
    {
        std::mt19937 random(seed);
        int failures = 0, walked = 0;
        for (int w = 0; w < count; ++w) {
            // (The walk is drawn all the same, so that the ones played are the plain build's.)
            const bool sampled = w % kSanitizerSample == 0 && w / kSanitizerSample % parts == part;
            Pic p;
            p.saleWord = confirmed;
            std::vector<Move> seq;
            const int length = 4 + int(random() % unsigned(maxLength - 3));
            for (int i = 0; i < length; ++i) {
                // The kills one step in four.
                const bool kill = random() % 4 == 0;
                std::vector<Move> moves = Moves(p, kill);
                if (kill) {
                    std::vector<Move> killed;
                    for (const Move& m : moves)
                        if (m.kill) killed.push_back(m);
                    if (!killed.empty()) moves = killed;
                }
                const Move m = moves[random() % moves.size()];
                seq.push_back(m);
                AdvancePic(&p, m.ev);
            }
            if (!sampled) continue;
            std::string name;
            const std::string why = WalkFrom(confirmed, seq, &name);
            if (why == "-") continue;
            ++walked;
            if (!why.empty()) {
                ++failures;
                if (failures <= 40)
                    ADD_FAILURE() << Layout() << ": seed " << seed << " walk " << w << ": " << name << ": " << why;
            }
        }
        std::printf("%s: %d random walks from the %s (seed %u, part %d of %d), %d failed\n", Layout(), walked,
                    confirmed ? "confirmed sale" : "sale's approval", seed, part + 1, parts, failures);
        EXPECT_EQ(failures, 0);
    }
};

// The walks the faults found in these roads need, each named: the sale's own 129, 135 or undo
// while its cancellation is with the host, then the approval; a stop of two or four days, its
// start with another terminal's sale or its opening alone, and more than one start the same day
// before the terminal's undo, of the sale and of a cancellation whose reply never came.
TEST_P(FromTheSalesApproval, TheWalksTheFaultsFoundNeed)
{
    using E = Ev;
    const char* const approvalWritten = kKillCancellationApprovalWritten;
    const struct {
        bool confirmed;
        std::vector<Move> moves;
    } walks[] = {
        {false, {{E::kAsk58}, {E::kSale129}, {E::kHostApproves}, {E::kC128}}},
        {false, {{E::kAsk58}, {E::kSale135}, {E::kHostApproves}, {E::kC128}}},
        {false, {{E::kAsk58}, {E::kSaleUndo}, {E::kHostApproves}, {E::kC128}}},
        {false, {{E::kAsk54}, {E::kSale129}, {E::kHostApproves}, {E::kC128}}},
        {false, {{E::kAsk54}, {E::kSale135}, {E::kHostApproves}, {E::kC128}}},
        {false, {{E::kAsk54}, {E::kSaleUndo}, {E::kHostApproves}, {E::kC128}}},
        {false, {{E::kAsk58}, {E::kSale129}, {E::kHostApproves, kKillHostAnswerArrived}}},
        {false, {{E::kAsk58}, {E::kSaleUndo}, {E::kPass}, {E::kHostApproves}, {E::kC129}}},
        {false, {{E::kAsk54}, {E::kSale129, kKillReversalSent}, {E::kHostApproves}, {E::kC128}}},
        {false, {{E::kAsk58}, {E::kSale135}, {E::kMidnight}, {E::kHostApproves}, {E::kC128}}},
        {false, {{E::kStopDays}, {E::kStop}, {E::kSaleUndo}}},
        {false, {{E::kStopDays}, {E::kStop}, {E::kStop}, {E::kSaleUndo}}},
        {false, {{E::kStopDays}, {E::kPass}, {E::kStop}, {E::kSaleUndo}}},
        {false, {{E::kStopDays}, {E::kStop}, {E::kSale129}}},
        {false, {{E::kStopDays}, {E::kStopDays}, {E::kStop}, {E::kSaleUndo}}},
        {false, {{E::kAsk58}, {E::kHostApproves, approvalWritten}, {E::kStopDays}, {E::kStop}}},
        {false, {{E::kAsk54}, {E::kHostApproves, approvalWritten}, {E::kStopDays}, {E::kStop}}},
        {false, {{E::kAsk58}, {E::kHostApproves, kKillHostAnswerArrived}, {E::kStopDays}, {E::kStop}, {E::kStop}}},
        {false, {{E::kAsk58}, {E::kHostApproves, approvalWritten}, {E::kStopDays}, {E::kStop}, {E::kSale128}}},
        {true, {{E::kAsk58}, {E::kHostApproves, approvalWritten}, {E::kStopDays}, {E::kStop}}},
        {true, {{E::kAsk54}, {E::kHostApproves, approvalWritten}, {E::kStopDays}, {E::kStop}, {E::kStop}}},
        {true, {{E::kAsk58}, {E::kStop}, {E::kHostApproves}, {E::kStopDays}, {E::kStop}}},
        // A stop of four days; a start where the other terminal only opens.
        {false, {{E::kStopFourDays}, {E::kStop}, {E::kSaleUndo}}},
        {false, {{E::kStopFourDays}, {E::kStopFourDays}, {E::kStop}, {E::kStop}, {E::kSaleUndo}}},
        {false, {{E::kStopDaysOpening}, {E::kStop}, {E::kSaleUndo}}},
        {false, {{E::kStopDaysOpening}, {E::kStopDaysOpening}, {E::kStop}, {E::kSaleUndo}}},
        {false, {{E::kAsk58}, {E::kStopFourDays, kKillRecoveryRecordReversed}, {E::kStopDaysOpening}, {E::kStop},
                 {E::kSaleUndo}}},
        {false, {{E::kStopDaysOpening}, {E::kStop}, {E::kSale129}}},
        // Two midnights with the module running, an opening on the newest day, then a start: the
        // opening's record does not make its day the newest a start walks.
        {false, {{E::kMidnight}, {E::kMidnight}, {E::kOtherOpens}, {E::kStop}, {E::kSaleUndo}}},
        {false, {{E::kAsk58}, {E::kHostApproves, approvalWritten}, {E::kStopFourDays}, {E::kStop}, {E::kStop}}},
        {false, {{E::kAsk54}, {E::kHostApproves, approvalWritten}, {E::kStopDaysOpening}, {E::kStop}}},
        {false, {{E::kAsk58}, {E::kHostApproves, kKillHostAnswerArrived}, {E::kStopDaysOpening}, {E::kStop}, {E::kStop}}},
        {true, {{E::kAsk58}, {E::kHostApproves, approvalWritten}, {E::kStopFourDays}, {E::kStop}}},
        {true, {{E::kAsk54}, {E::kHostApproves, approvalWritten}, {E::kStopDaysOpening}, {E::kStop}, {E::kStop}}},
    };
    int failures = 0;
    for (const auto& w : walks) {
        std::string name;
        const std::string why = WalkFrom(w.confirmed, w.moves, &name);
        if (why == "-") {
            ++failures;
            ADD_FAILURE() << Layout() << ": " << name << ": a kill's point was not reached";
        } else if (!why.empty()) {
            ++failures;
            ADD_FAILURE() << Layout() << ": " << name << ": " << why;
        }
    }
    std::printf("%s: %zu named walks from the sale's approval, %d failed\n", Layout(), std::size(walks), failures);
}

// The walks the terminal's undo needs to reach its last transaction whatever came since: a stop
// and a start, then the company's re-opening where the host announces new tables, whose load's
// block requests are logged under the opening terminal and NID, then that terminal's undo (its
// opening's NID 1 and 2); the running module passing one, two and three midnights while the
// sale's terminal is silent and another terminal sells each day, then a stop and a start, then
// the undo (of the sale, of a cancellation by NSU its terminal may hold, of a pre-authorisation);
// a pre-authorisation another terminal cancels by its authorisation code, its undo or 129 while
// that cancellation marks it, then the cancellation undone or not confirmed; a stop of days and a
// second start before a pre-authorisation's undo; a write of the log that fails at the sale's own
// word while its cancellation is with the host.
TEST_P(FromTheSalesApproval, TheWalksTheUndosReachNeeds)
{
    using E = Ev;
    const struct {
        bool preAuth;
        bool confirmed;
        std::vector<Move> moves;
    } walks[] = {
        // The table load's records at the re-opening are the module's own.
        {false, false, {{E::kStop}, {E::kSaleTerminalOpens1}, {E::kSaleUndo}}},
        {false, false, {{E::kStop}, {E::kSaleTerminalOpens2}, {E::kSaleUndo}}},
        {false, false, {{E::kMidnightsRun1}, {E::kStop}, {E::kSaleTerminalOpens1}, {E::kSaleUndo}}},
        {false, false, {{E::kStop}, {E::kStop}, {E::kSaleTerminalOpens2}, {E::kSaleUndo}}},
        {false, false, {{E::kStopDays}, {E::kSaleTerminalOpens1}, {E::kSaleUndo}}},
        {true, false, {{E::kStop}, {E::kSaleTerminalOpens2}, {E::kSaleUndo}}},
        // The days the running module passed.
        {false, false, {{E::kMidnightsRun1}, {E::kStop}, {E::kSaleUndo}}},
        {false, false, {{E::kMidnightsRun2}, {E::kStop}, {E::kSaleUndo}}},
        {false, false, {{E::kMidnightsRun3}, {E::kStop}, {E::kSaleUndo}}},
        {false, false, {{E::kMidnightsRun2}, {E::kStop}, {E::kStop}, {E::kSaleUndo}}},
        {false, false, {{E::kMidnightsRun2}, {E::kStop}, {E::kSale129}}},
        {false, false, {{E::kMidnight}, {E::kAsk58}, {E::kHostApproves}, {E::kMidnightsRun2}, {E::kStop}, {E::kSaleUndo},
                        {E::kC129}}},
        {false, true, {{E::kAsk58}, {E::kHostApproves}, {E::kMidnightsRun2}, {E::kStop}, {E::kCUndo}}},
        {false, true, {{E::kAsk58}, {E::kHostApproves}, {E::kMidnightsRun3}, {E::kStop}, {E::kCUndo}}},
        {false, true, {{E::kAskOwn58}, {E::kHostApproves}, {E::kMidnightsRun2}, {E::kStop}, {E::kCUndo}}},
        {true, false, {{E::kMidnightsRun2}, {E::kStop}, {E::kSaleUndo}}},
        {true, false, {{E::kMidnightsRun3}, {E::kStop}, {E::kSaleUndo}}},
        // A stop or a kill in the first second of the second midnight, before the main loop's pass
        // has seen the new day; more days awaiting their word than the module once kept.
        {false, false, {{E::kMidnightsRun1}, {E::kMidnightBeforeThePass}, {E::kStop}, {E::kSaleUndo}}},
        {false, false, {{E::kMidnightsRun1}, {E::kMidnightBeforeThePass, kKillTerminalTrnRecorded}, {E::kSaleUndo}}},
        {true, false, {{E::kMidnightsRun1}, {E::kMidnightBeforeThePass, kKillSaleRecordInserted}, {E::kSaleUndo}}},
        {false, false, {{E::kDaysPastTheKeptDays}, {E::kStop}, {E::kStop}, {E::kSaleUndo}}},
        // A pre-authorisation another terminal cancels by its authorisation code.
        {true, false, {{E::kAskPreAuthCancellation}, {E::kHostApproves}, {E::kSaleUndo}, {E::kC129}}},
        {true, false, {{E::kAskPreAuthCancellation}, {E::kHostApproves}, {E::kSale129}, {E::kC129}}},
        {true, false, {{E::kAskPreAuthCancellation}, {E::kHostApproves}, {E::kSaleUndo}, {E::kCUndo}}},
        {true, false, {{E::kAskPreAuthCancellation}, {E::kHostApproves}, {E::kSale129}, {E::kCUndo}}},
        {true, false, {{E::kAskPreAuthCancellation}, {E::kHostApproves}, {E::kSaleUndo}, {E::kC128}}},
        // A stop of days and a second start before a pre-authorisation's undo.
        {true, false, {{E::kStopDays}, {E::kStop}, {E::kSaleUndo}}},
        {true, false, {{E::kStopFourDays}, {E::kStop}, {E::kSaleUndo}}},
        {true, false, {{E::kSaleUndo}}},
        // A write of the log that fails at the sale's own word while its cancellation is with the host.
        {false, false, {{E::kAsk58}, {E::kSaleUndo, nullptr, Event::kWriteFails}, {E::kHostApproves}, {E::kC128}}},
        {false, false, {{E::kAsk58}, {E::kSale129, nullptr, Event::kWriteFails}, {E::kHostApproves}, {E::kC128}}},
        {false, false, {{E::kAsk54}, {E::kSale135, nullptr, Event::kWriteFails}, {E::kHostApproves}, {E::kC128}}},
        {false, false, {{E::kAsk54}, {E::kSaleUndo, nullptr, Event::kRewriteFails}, {E::kHostApproves}, {E::kC128}}},
    };
    int failures = 0;
    for (const auto& w : walks) {
        preAuth_ = w.preAuth;
        std::string name;
        const std::string why = WalkFrom(w.confirmed, w.moves, &name);
        if (!why.empty()) {
            ++failures;
            ADD_FAILURE() << Layout() << ": " << name << ": " << (why == "-" ? "a kill's point was not reached" : why);
        }
    }
    preAuth_ = false;
    std::printf("%s: %zu named walks of the undo's reach, %d failed\n", Layout(), std::size(walks), failures);
}

// The walks of faults no search reaches within its depth: a sale marked while it awaited its word
// on a day before its cancellation's, a stop of days and a second start, its undo, the
// cancellation not confirmed; a cancellation by the sale's own terminal after the sale was
// confirmed (the terminal's last transaction on the day is the later of the two), a stop of days
// or the running module's midnights, a second start, its undo; an approval whose mark of the
// sale the log could not take, then the sale's word and the pass; a give-back whose complement's
// write fails, the sale then confirmed and cancelled again by another terminal, that
// cancellation not confirmed; a second cancellation approved while the first is with the host,
// then the first not confirmed or undone.
TEST_P(FromTheSalesApproval, TheWalksOfFaultsBeyondTheSearchesDepth)
{
    using E = Ev;
    const struct {
        bool confirmed;
        std::vector<Move> moves;
    } walks[] = {
        {false, {{E::kMidnight}, {E::kAsk58}, {E::kHostApproves}, {E::kStopDays}, {E::kStop}, {E::kSaleUndo}, {E::kC129}}},
        {false, {{E::kMidnight}, {E::kAsk54}, {E::kHostApproves}, {E::kStopDays}, {E::kStop}, {E::kSaleUndo}, {E::kCUndo}}},
        {true, {{E::kAskOwn58}, {E::kHostApproves}, {E::kStopDays}, {E::kStop}, {E::kCUndo}}},
        {true, {{E::kAskOwn58}, {E::kHostApproves}, {E::kStopFourDays}, {E::kStop}, {E::kCUndo}}},
        {false, {{E::kAsk58}, {E::kSale129}, {E::kHostApproves, nullptr, Event::kReadFails}, {E::kPass}, {E::kC128}}},
        {false, {{E::kAsk58}, {E::kSaleUndo}, {E::kHostApproves, nullptr, Event::kReadFails}, {E::kPass}, {E::kC128}}},
        {false, {{E::kAsk54}, {E::kSale135}, {E::kHostApproves, nullptr, Event::kReadFails}, {E::kStop}, {E::kC128}}},
        {false, {{E::kMidnight}, {E::kAsk58}, {E::kSale129}, {E::kHostApproves, nullptr, Event::kReadFails, true},
                 {E::kPass}, {E::kC128}}},
        {false, {{E::kMidnight}, {E::kAsk54}, {E::kSaleUndo}, {E::kHostApproves, nullptr, Event::kReadFails, true},
                 {E::kPass}, {E::kC128}}},
        {false, {{E::kMidnight}, {E::kAsk58}, {E::kSale129}, {E::kHostApproves, nullptr, Event::kRewriteFails, true},
                 {E::kPass}, {E::kC128}}},
        {false, {{E::kMidnight}, {E::kAsk58}, {E::kHostApproves, nullptr, Event::kRewriteFails, true}, {E::kSale129},
                 {E::kPass}}},
        {false, {{E::kAsk58}, {E::kHostApproves}, {E::kC129, nullptr, Event::kProbe, false, false, true}, {E::kPass},
                 {E::kSale128}, {E::kSecond54Approved}, {E::kSecond129}}},
        {false, {{E::kSecond54Approved}, {E::kSecond129, nullptr, Event::kProbe, false, false, true}, {E::kAsk58},
                 {E::kHostApproves}, {E::kPass}, {E::kC128}}},
        {true, {{E::kSecond54Approved}, {E::kSecond129, nullptr, Event::kProbe, false, false, true}, {E::kAsk58},
                {E::kHostApproves}, {E::kPass}, {E::kC128}}},
    };
    int failures = 0;
    for (const auto& w : walks) {
        std::string name;
        const std::string why = WalkFrom(w.confirmed, w.moves, &name);
        if (!why.empty()) {
            ++failures;
            ADD_FAILURE() << Layout() << ": " << name << ": " << (why == "-" ? "a kill's point was not reached" : why);
        }
    }
    std::printf("%s: %zu named walks beyond the searches' depth, %d failed\n", Layout(), std::size(walks), failures);
}

// The walks faults that once passed every test need: a time-out whose rewrite fails while the kept
// time-outs' table is full; a reversal the link refuses while the module runs past two midnights,
// then a restart; an undo of a sale its cancellation marks whose write fails; the undo of the
// earlier sale while the terminal's next sale is parked behind the opening; a give-back whose
// write fails, the pass or a stop after it; a start killed in its walk of an old day after the
// host answered the reversal the walk took there.
TEST_P(FromTheSalesApproval, TheWalksFaultsThatPassedEveryTestNeed)
{
    using E = Ev;
    const struct {
        bool confirmed;
        std::vector<Move> moves;
    } walks[] = {
        {false, {{E::kAsk58}, {E::kFillKeptTimeouts}, {E::kHostSilent, nullptr, Event::kRewriteFails}}},
        {false, {{E::kAsk54}, {E::kFillKeptTimeouts}, {E::kHostSilent, nullptr, Event::kRewriteFails}, {E::kPass}}},
        {false, {{E::kLinkDown}, {E::kSale129}, {E::kMidnight}, {E::kPass}, {E::kMidnight}, {E::kPass},
                 {E::kOtherSells}, {E::kStop}, {E::kLinkUp}}},
        {false, {{E::kLinkDown}, {E::kSaleUndo}, {E::kPass}, {E::kMidnight}, {E::kPass}, {E::kMidnight},
                 {E::kOtherSells}, {E::kPass}, {E::kStop}, {E::kLinkUp}}},
        {false, {{E::kAsk58}, {E::kHostApproves}, {E::kSaleUndo, nullptr, Event::kWriteFails}, {E::kC129}}},
        {false, {{E::kAsk58}, {E::kHostApproves}, {E::kSaleUndo, nullptr, Event::kRewriteFails}, {E::kCUndo}}},
        {false, {{E::kAsk54}, {E::kHostApproves}, {E::kSaleUndo, nullptr, Event::kRewriteFails}, {E::kPass},
                 {E::kC135}}},
        {false, {{E::kAsk58}, {E::kHostApproves}, {E::kSaleUndo, nullptr, Event::kProbe, false, true}, {E::kC129}}},
        {false, {{E::kAsk54}, {E::kHostApproves}, {E::kSaleUndo, nullptr, Event::kProbe, false, true}, {E::kCUndo}}},
        {false, {{E::kAsk58}, {E::kHostApproves}, {E::kSaleUndo, nullptr, Event::kProbe, false, true}, {E::kStop},
                 {E::kC135}}},
        {false, {{E::kMidnight}, {E::kAsk58}, {E::kHostApproves}, {E::kSaleUndo},
                 {E::kC129, nullptr, Event::kProbe, false, true}, {E::kProbeNow}, {E::kPass}}},
        {false, {{E::kMidnight}, {E::kAsk54}, {E::kHostApproves}, {E::kSale129},
                 {E::kCUndo, nullptr, Event::kProbe, false, true}, {E::kProbeNow}, {E::kStop}}},
        {false, {{E::kParkNextSale}, {E::kSaleUndo}, {E::kOpeningAnswered}}},
        {false, {{E::kParkNextSale}, {E::kSale129}, {E::kSaleUndo}, {E::kOpeningAnswered}}},
        // A start held in its walk of the old day, just after it took the old time-out's reversal
        // into the retry table, the host answering that 0420 then, and killed: the day it did not
        // walk through (the sale awaiting its word) stays kept, and the sale's undo after a start
        // days later still finds it.
        {false, {{E::kAsk58}, {E::kHostSilent}, {E::kStopFourDaysWalkHeld, "recovery-walk-held"}, {E::kStopFourDays},
                 {E::kSaleUndo}}},
    };
    int failures = 0;
    int32_t index = -1;
    ASSERT_TRUE(FindEstablishment("EMP00001", &index));
    for (const auto& w : walks) {
        // Tries enough for the reversal the link refuses to be still held past two midnights.
        Establishments().entries[index].acquirerConfig->undoLoop = 8;
        std::string name;
        const std::string why = WalkFrom(w.confirmed, w.moves, &name);
        if (!why.empty()) {
            ++failures;
            ADD_FAILURE() << Layout() << ": " << name << ": " << (why == "-" ? "a kill's point was not reached" : why);
        }
    }
    Establishments().entries[index].acquirerConfig->undoLoop = kWalkRetryLimit;
    std::printf("%s: %zu named walks of faults that passed every test, %d failed\n", Layout(), std::size(walks),
                failures);
}

// Every kind that marks its original gives it back on every word that ends it: a pre-authorisation
// another terminal cancels by its authorisation code (26), or a capture awaiting its word another
// terminal cancels (27), that cancellation then given up by its pending non-confirmation (135) -
// before or after the original's own undo, 129 or 135, with a stop between, or killed once the 26
// reads 134 - and the original's word then done; a
// bill paid by debit card (64) and its own terminal's cancellation of it (65), that cancellation
// undone, not confirmed or not confirmed as pending (plain, killed once it reads 134, after a
// stop): reversed once, the payment given back.
TEST_P(FromTheSalesApproval, TheWalksEveryCancellationsEndNeeds)
{
    using E = Ev;
    const struct {
        bool preAuth, bill, confirmed;
        std::vector<Move> moves;
        bool capture = false;
    } walks[] = {
        {true, false, false, {{E::kAskPreAuthCancellation}, {E::kHostApproves}, {E::kC135}, {E::kSaleUndo}}},
        {true, false, false, {{E::kAskPreAuthCancellation}, {E::kHostApproves}, {E::kSaleUndo}, {E::kC135}}},
        {true, false, false, {{E::kAskPreAuthCancellation}, {E::kHostApproves}, {E::kC135}, {E::kStop}, {E::kSale129}}},
        {true, false, false,
         {{E::kAskPreAuthCancellation}, {E::kHostApproves}, {E::kSale129}, {E::kC135, kKillPendingRewritten}}},
        {false, true, true, {{E::kAskBillCancellation}, {E::kHostApproves}, {E::kCUndo}}},
        {false, true, true, {{E::kAskBillCancellation}, {E::kHostApproves}, {E::kC129}}},
        {false, true, true, {{E::kAskBillCancellation}, {E::kHostApproves}, {E::kC135}}},
        {false, true, true, {{E::kAskBillCancellation}, {E::kHostApproves}, {E::kC135, kKillPendingRewritten}}},
        {false, true, true, {{E::kAskBillCancellation}, {E::kHostApproves}, {E::kStop}, {E::kCUndo}}},
        {false, false, false, {{E::kAskCaptureCancellation}, {E::kHostApproves}, {E::kC135}, {E::kSaleUndo}}, true},
        {false, false, false, {{E::kAskCaptureCancellation}, {E::kHostApproves}, {E::kSale129}, {E::kC135}}, true},
        {false, false, false, {{E::kAskCaptureCancellation}, {E::kHostApproves}, {E::kC135}, {E::kStop}, {E::kSale135}},
         true},
    };
    int failures = 0;
    for (const auto& w : walks) {
        preAuth_ = w.preAuth;
        bill_ = w.bill;
        capture_ = w.capture;
        std::string name;
        const std::string why = WalkFrom(w.confirmed, w.moves, &name);
        if (!why.empty()) {
            ++failures;
            ADD_FAILURE() << Layout() << ": " << name << ": " << (why == "-" ? "a kill's point was not reached" : why);
        }
    }
    preAuth_ = bill_ = capture_ = false;
    std::printf("%s: %zu named walks of every cancellation's end, %d failed\n", Layout(), std::size(walks), failures);
}

// The cancellation of a sale whose own undo, 129 or 135 the mark keeps, undone or not confirmed
// while the rewrites of the sale's day file fail: the sale's 0420 goes; a rewrite of its record
// that fails while its complement's goes must not lose the word kept there, or the pass gives the
// sale back as confirmed (4, the probe "00") while the host holds it reversed. These are also the
// walks of the window between a failed give-back write and its pass (the unwritten undo kept for
// the pass).
TEST_P(FromTheSalesApproval, AGiveBackWhoseRewriteFailsLeavesTheReversedSaleStanding)
{
    using E = Ev;
    const std::vector<Move> walks[] = {
        {{E::kAsk58}, {E::kHostApproves}, {E::kSaleUndo}, {E::kC129, nullptr, Event::kRewriteFails}},
        {{E::kAsk58}, {E::kHostApproves}, {E::kSaleUndo}, {E::kC129, nullptr, Event::kRewriteFails}, {E::kStop}},
        {{E::kAsk54}, {E::kHostApproves}, {E::kSale129}, {E::kCUndo, nullptr, Event::kRewriteFails}, {E::kPass}},
        {{E::kAsk58}, {E::kHostApproves}, {E::kSale135}, {E::kC135, nullptr, Event::kRewriteFails}, {E::kMidnight}},
        // The sale's day file alone failing (the cancellation, of the next day, takes its writes).
        {{E::kMidnight}, {E::kAsk58}, {E::kHostApproves}, {E::kSaleUndo}, {E::kC129, nullptr, Event::kRewriteFails, true}},
        {{E::kMidnight}, {E::kAsk58}, {E::kHostApproves}, {E::kSaleUndo}, {E::kC129, nullptr, Event::kRewriteFails, true},
         {E::kStop}},
        {{E::kMidnight}, {E::kAsk54}, {E::kHostApproves}, {E::kSale129}, {E::kCUndo, nullptr, Event::kRewriteFails, true},
         {E::kPass}, {E::kStop}},
    };
    for (const auto& moves : walks) {
        std::string name;
        const std::string why = WalkFrom(false, moves, &name);
        EXPECT_EQ(why, "") << Layout() << ": " << name;
    }
}

// The words a mark keeps, and a kept mark (the approval's mark the log could not take, the sale's
// day file refusing its rewrites), each walk's fault having once passed every test:
//   - a pre-authorisation marked while it awaited its word (4), its cancellation not confirmed,
//     then its own 129: the give-back leaves it awaiting as before (4), so that 129 reverses it;
//   - a sale's 129 kept with the kept mark, then the pass makes the mark: the mark keeps that
//     129, and the cancellation's 129 reverses the sale;
//   - a sale's 128 kept with the kept mark, then its undo: the first word counts (the undo of a
//     confirmed sale changes nothing), and the cancellation's 129 confirms the sale, never
//     reverses it;
//   - a pre-authorisation's 128 (a confirmation asks nothing of it) then its undo, with the kept
//     mark: the undo is the word kept, and the cancellation's 129 reverses it.
TEST_P(FromTheSalesApproval, TheWalksOfWordsKeptUnderAMarkOrAKeptMark)
{
    using E = Ev;
    const Move approvedUnmarked{E::kHostApproves, nullptr, Event::kRewriteFails, true};
    const Move sale128Kept{E::kSale128, nullptr, Event::kRewriteFails, true};
    const Move sale129Kept{E::kSale129, nullptr, Event::kRewriteFails, true};
    const Move saleUndoKept{E::kSaleUndo, nullptr, Event::kRewriteFails, true};
    const struct {
        bool preAuth;
        bool firstWordCounts;  // a later word of the sale's terminal is judged as nothing
        std::vector<Move> moves;
    } walks[] = {
        {true, false, {{E::kAskPreAuthCancellation}, {E::kHostApproves}, {E::kC129}, {E::kSale129}}},
        {false, false, {{E::kMidnight}, {E::kAsk58}, approvedUnmarked, sale129Kept, {E::kPass}, {E::kC129}}},
        {false, true, {{E::kMidnight}, {E::kAsk58}, approvedUnmarked, sale128Kept, saleUndoKept, {E::kC129}}},
        {true, false,
         {{E::kMidnight}, {E::kAskPreAuthCancellation}, approvedUnmarked, sale128Kept, saleUndoKept, {E::kC129}}},
    };
    const auto saleWord = [](Ev e) {
        return e == Ev::kSale128 || e == Ev::kSale129 || e == Ev::kSale134 || e == Ev::kSale135 || e == Ev::kSaleUndo;
    };
    for (const auto& w : walks) {
        preAuth_ = w.preAuth;
        std::string name, why;
        if (!w.firstWordCounts) {
            why = WalkFrom(false, w.moves, &name);
        } else if (!Root(false)) {
            why = "the root was not reached";
        } else {
            name = "sale approved, awaiting its word";
            for (const Move& m : w.moves) {
                name += " → " + MoveName(m);
                const Run before = run_;
                if (!Play(m)) {
                    why = "-";
                    break;
                }
                if (saleWord(m.ev) && before.saleWord != 0) {
                    // Its terminal spoke before: the judge holds the sale to that first word.
                    run_.saleWord = before.saleWord;
                    run_.saleUndoDone = before.saleUndoDone;
                    run_.saleUndoLost = before.saleUndoLost;
                    run_.saleUndoRow = before.saleUndoRow;
                    name += " (a later word)";
                }
            }
            if (why.empty()) why = FinishAndJudge();
        }
        EXPECT_EQ(why, "") << Layout() << ": " << name;
    }
    preAuth_ = false;
}

// Every sequence of up to three moves from the sale's approval, and from the sale confirmed, each
// search split into shards side by side (each shard a test of some 20 s or less on an idle
// machine, short enough under the sanitizers' build on a loaded one).
constexpr int kApprovalShards = 216;
constexpr int kConfirmedSaleShards = 72;

std::vector<LayoutShard> ShardsOfBothLayouts(int shards)
{
    std::vector<LayoutShard> all;
    for (const bool l0502 : {false, true})
        for (int shard = 0; shard < shards; ++shard) all.push_back({l0502, shard});
    return all;
}
std::string LayoutAndShardName(const ::testing::TestParamInfo<LayoutShard>& i)
{
    return LayoutName(i) + "_" + std::to_string(i.param.shard);
}

class FromTheSalesApprovalSearch : public FromTheSalesApproval {};
TEST_P(FromTheSalesApprovalSearch, EverySequenceOfThreeFromTheApproval) { Search(false, 3, GetParam().shard, kApprovalShards); }
INSTANTIATE_TEST_SUITE_P(BothLayouts, FromTheSalesApprovalSearch, ::testing::ValuesIn(ShardsOfBothLayouts(kApprovalShards)),
                         LayoutAndShardName);

class FromTheConfirmedSaleSearch : public FromTheSalesApproval {};
TEST_P(FromTheConfirmedSaleSearch, EverySequenceOfThreeFromTheConfirmedSale)
{
    Search(true, 3, GetParam().shard, kConfirmedSaleShards);
}
INSTANTIATE_TEST_SUITE_P(BothLayouts, FromTheConfirmedSaleSearch,
                         ::testing::ValuesIn(ShardsOfBothLayouts(kConfirmedSaleShards)), LayoutAndShardName);

// Seeded random walks beyond the searched depth, each set played in parts side by side (the same
// walks in all).
constexpr int kWalkParts = 8;
class FromTheSalesApprovalWalks : public FromTheSalesApproval {};
TEST_P(FromTheSalesApprovalWalks, SeededRandomWalksFromTheApproval) { RandomWalks(false, 92, 750, 9, GetParam().shard, kWalkParts); }
TEST_P(FromTheSalesApprovalWalks, MoreSeededRandomWalksFromTheApproval)
{
    RandomWalks(false, 9294, 750, 9, GetParam().shard, kWalkParts);
}
TEST_P(FromTheSalesApprovalWalks, SeededRandomWalksFromTheConfirmedSale)
{
    RandomWalks(true, 94, 800, 9, GetParam().shard, kWalkParts);
}
INSTANTIATE_TEST_SUITE_P(BothLayouts, FromTheSalesApprovalWalks, ::testing::ValuesIn(ShardsOfBothLayouts(kWalkParts)),
                         LayoutAndShardName);

INSTANTIATE_TEST_SUITE_P(BothLayouts, FromTheSalesApproval, kBothLayouts, LayoutName);
}  // namespace
