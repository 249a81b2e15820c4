// transaction_life_model_judge.h - a part of the life model's walks, included once, in order, by
// transaction_life_model_test.cpp into its one translation unit (no other file may include it).
// The judge: what the module did, read back from its own records, tables and frames (Look(),
// FramesSince()), each step compared with the model's (Advance(): the event played, the model's
// Step() worked out, the records, frames and replies compared, a fault's outcome taken from what
// the module kept), and what must hold whatever the model says (Invariants() at every step,
// HostAgrees(), Judged() and Settle() at the end of every walk).
//   - a new rule that holds at every step: Invariants(); one that holds once the walk is
//     settled: Settle() or Judged();
//   - a new event's frames or replies that the model cannot tell: Advance().

#pragma once

namespace {

std::string TransactionLifeModel::LogText(const char* field, size_t width)
{
    char out[64];
    LogTextOf(field, width, out);
    return out;
}
TxSeen TransactionLifeModel::LookAt(const std::string& nsu, const std::string& mmdd,
                                    const std::vector<TransactionLogRecord>& all)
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
Seen TransactionLifeModel::Look()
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
void TransactionLifeModel::JudgeAmountAndCard(size_t at, const std::string& mti, const std::string& routed,
                                              const hostsim::IsoMessage& m, std::string* why)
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
std::string TransactionLifeModel::Whose(const std::string& nsu) const
{
    if (nsu == nsu_) return "T";
    if (progress_.landed.count(nsu)) return "L";
    if (!newNsu_.empty() && nsu == newNsu_) return "N";
    if (!otherNsu_.empty() && nsu == otherNsu_) return "U";
    return "NSU " + nsu;
}
// A request, advice or reversal the host got: kept to be judged against its record (a re-send
// alike is judged once).
void TransactionLifeModel::NoteDated(const std::string& mti, const hostsim::IsoMessage& m)
{
    if (mti != "0100" && mti != "0200" && mti != "0220" && mti != "0400" && mti != "0420") return;
    const auto field = [&m](int bit) { return m.fields.count(bit) ? m.fields.at(bit) : std::string(); };
    DatedFrame dated{mti, field(11), field(13), field(12)};
    std::vector<DatedFrame>& frames = progress_.datedFrames;
    if (std::find(frames.begin(), frames.end(), dated) == frames.end()) frames.push_back(std::move(dated));
}
// The frames sent since `from`, as the model names them. A 0420 of a reversal the host
// answered already is a fault, whatever the step.
std::vector<std::string> TransactionLifeModel::FramesSince(size_t from, std::string* afterAnswer)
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
        // The frames that name their record by its NSU, local date and time: judged against the
        // records once the walk has settled (a reversal a full disk held back is recorded by then).
        if (parsed) NoteDated(mti, m);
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
std::string TransactionLifeModel::Join(const std::vector<std::string>& v)
{
    std::string out;
    for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
    return out.empty() ? "none" : out;
}
std::string TransactionLifeModel::Join(const std::vector<int>& v)
{
    std::string out;
    for (int r : v) out += (out.empty() ? "" : " ") + std::to_string(r);
    return out.empty() ? "none" : out;
}
// Whether the retry table keeps a reversal of the transaction still to be recorded (the
// keys of a slot waiting for its insert are the original's).
bool TransactionLifeModel::Owed(const std::string& nsu, const std::string& mmdd)
{
    if (nsu.empty()) return false;
    int index = -1;
    return FindReversalRetry(nsu.c_str(), mmdd.c_str(), "EMP00001", &index) &&
           ReversalRetrySlotAt(index).insertPending;
}
bool TransactionLifeModel::Waits(const std::string& nsu)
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
std::string TransactionLifeModel::Invariants(const Seen& seen, bool settled)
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
// The leftovers' day file as planted: no restart reaches it.
std::string TransactionLifeModel::LeftoversTouched() const
{
    for (const auto& [path, bytes] : leftovers_)
        if (FileBytes(path) != bytes) return "the day file " + path + " of three months ago changed; ";
    return leftovers_.empty() ? "no day file of three months ago planted; " : "";
}
// After a step a fault of the log met, each transaction stands where the step without the
// fault takes it, or where it was (the checks above allow nothing else); which of the two, its
// record tells. What the module keeps for the pass follows from the row: a confirmation whose
// write failed is held in memory (it reads confirmed); a reversal the row owes whose record
// stayed as it was is held back for the pass (the record counts as undone).
void TransactionLifeModel::FaultedOutcome(State& model, const State& after, const Seen& seen, Event fault,
                                          bool restarts)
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
    // The new request is the terminal's last once it was sent, refused with a record or without.
    model.newRequest = after.newRequest;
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
std::string TransactionLifeModel::KeptMarkWho() const
{
    if (sale_.nsu.empty()) return "";
    const std::string by = KeptCancelMarkBy("EMP00001", sale_.nsu.c_str(), sale_.mmdd.c_str());
    return by.empty() ? "" : by == nsu_ ? "T" : by == otherNsu_ ? "U" : "?";
}
// The model's picture taken from the module's records and tables, after a departure from the
// model in a walk that reports every departure and goes on.
void TransactionLifeModel::Resync(State& model, const Seen& seen)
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
    model.newRequest = model.newRequest || seen.n.state >= 0;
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
bool TransactionLifeModel::Advance(Event e, bool final, bool keepGoing)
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
// The frames of a step played beside the model's events (since before), as the host takes
// them, and the reversal tries a refusing link used; a 0420 after its 0430 fails the walk.
void TransactionLifeModel::HostTakes(size_t before, const char* step)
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
void TransactionLifeModel::NoteWords(Event e, const State& before)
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
    if (e == Event::kUndo && !before.refusedLast) p.disowned.insert(before.newRequest ? newNsu_ : nsu_);
    if ((e == Event::kOther129 || e == Event::kOtherUndo) && !otherNsu_.empty()) p.disowned.insert(otherNsu_);
    for (const auto& r : g_sent) {
        if (r.size() < 16) continue;
        // The refusal of a request of the walked one's NID is that request's, not the walked one's.
        if (e == Event::kNidComesRound) continue;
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
std::string TransactionLifeModel::HostAgrees(const Seen& seen) const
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
int TransactionLifeModel::TriesRefused(const std::string& nsu) const
{
    const auto at = progress_.refusedTries.find(nsu);
    return at == progress_.refusedTries.end() ? 0 : at->second;
}
// What the passes alone must have finished, and what is judged again after the restart: every
// transaction ended, the host's and the terminals' accounts agreeing, every reversal the host
// has not answered sent up to its limit.
std::string TransactionLifeModel::Judged(const char* when)
{
    const Seen seen = Look();
    std::string why = Invariants(seen, true) + HostAgrees(seen) + LeftoversTouched() + ReceiptRows() + DatesAgree();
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
std::string TransactionLifeModel::Settle()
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
std::string TransactionLifeModel::ReceiptRows() const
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
// Every record of the walk lies in the day file of its own date, and every request, advice and
// reversal the host got names its record by that date and time (fields 13 and 12), however the
// clock moved between the record's insert and the frame's build.
std::string TransactionLifeModel::DatesAgree()
{
    std::string why;
    std::map<std::string, std::vector<TransactionLogRecord>> byDay;
    for (const std::string& d : days_) {
        byDay[d] = logtest::DayRecords(d.c_str(), "EMP00001");
        for (const TransactionLogRecord& r : byDay[d]) {
            const std::string date(r.date, sizeof r.date);
            if (date != d && !anotherModules_.count({d, LOGTEXT_OF(r.nsu)}))
                why += "the record " + LOGTEXT_OF(r.nsu) + " dated " + date + " lies in the day file of " + d + "; ";
        }
    }
    for (const DatedFrame& f : progress_.datedFrames) {
        const std::string what = "the " + f.mti + " " + f.nsu + " dated " + f.mmdd + " " + f.hhmmss;
        const auto day = byDay.find(f.mmdd);
        const TransactionLogRecord* record = nullptr;
        if (day != byDay.end())
            for (const TransactionLogRecord& r : day->second)
                if (LOGTEXT_OF(r.nsu) == f.nsu) record = &r;
        if (record != nullptr) {
            if (std::string(record->time, sizeof record->time) != f.hhmmss)
                why += what + " at the host, its record's time is " +
                       std::string(record->time, sizeof record->time) + "; ";
            continue;
        }
        std::string elsewhere;
        for (const auto& [d, records] : byDay)
            for (const TransactionLogRecord& r : records)
                if (LOGTEXT_OF(r.nsu) == f.nsu)
                    elsewhere += " " + std::string(r.date, sizeof r.date) + " " +
                                 std::string(r.time, sizeof r.time) + " in the day file of " + d;
        why += what + " at the host has no record of that date" +
               (elsewhere.empty() ? std::string(" in any day file of the walk") : ", its record is" + elsewhere) +
               "; ";
    }
    return why;
}
// Another module's records as planted.
std::string TransactionLifeModel::AnotherModulesTouched() const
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

}  // namespace
