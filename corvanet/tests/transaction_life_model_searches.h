// transaction_life_model_searches.h - a part of the life model's walks, included once, in order, by
// transaction_life_model_test.cpp into its one translation unit (no other file may include it).
// The searches: a walk played from its start, or resumed from a snapshot of the module and the
// model (Save(), Take(), Restore()), the tree of every sequence drawn from the alphabets of each
// step (WalkTree()), the kills at each crash point an event reaches (KillDuring()), the named
// walks' player (WalkNamed()) and the sweep of a fault at each place a step reads or writes the
// log (SweepPlaces()); then the exhaustive searches and the kills.
//   - a new search: a TEST_P here with the alphabet of each step; a new event in every search:
//     add it to kOwnEvents or to the search's own alphabet;
//   - a crash point an event reaches: kEventKills.

#pragma once

namespace {

TransactionLifeModel::Progress TransactionLifeModel::Save() const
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
void TransactionLifeModel::Load(const Progress& p)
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
std::shared_ptr<TransactionLifeModel::Snapshot> TransactionLifeModel::Take() const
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
void TransactionLifeModel::RestoreRetries(const std::vector<std::pair<int, ReversalRetrySlot>>& retries)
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
void TransactionLifeModel::Restore(const Snapshot& snap)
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
// A step played beside the model's events, failed at each place it reads or writes the log
// (an insert place also landing while it reports failure), each from its own walk: begin plays
// the walk up to the step (false: it failed), step plays it through the aim with a fault of the
// class given (kProbe: counting its places), after (or null) what follows it; then the walk's
// end is judged.
void TransactionLifeModel::FaultEachPlaceOf(const std::function<bool()>& begin, const std::function<void(Event)>& step,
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
// Runs the walk; false with a failure that names it at its first departure from the model.
bool TransactionLifeModel::Walk(Kind kind, Start start, const std::vector<Event>& events, bool keepGoing)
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
std::string TransactionLifeModel::Picture() const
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
void TransactionLifeModel::WalkTree(Kind kind, Start start, const std::vector<std::vector<Event>>& alphabets,
                                    size_t* walks, int* allFailures)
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
// The event in a child killed at the point; then - on the same day or the next - the restart
// (itself killed first at recoveryPoint when one is given, in a second child), the terminal's
// message again (for the terminal's events, the same day) and the probe, compared with the
// model; then the walk's end is settled and judged as every walk's.
TransactionLifeModel::KillResult TransactionLifeModel::KillDuring(Event e, const char* point, int* killed, bool nextDay,
                                                                  const char* recoveryPoint)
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
int TransactionLifeModel::WalkNamed(const NamedWalk* walks, size_t count)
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
// The walk with its faults of the log acting on one day file only (salesDay: the day of the
// sale a cancellation cancels; the other day files go), or beside another module's records
// (anotherModule); walked to its end, every departure reported.
bool TransactionLifeModel::WalkBesideOrOnOneDay(Kind kind, Start start, const std::vector<Event>& events, bool salesDay,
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
// The class of fault a place's call belongs to: its faulted rules.
Event TransactionLifeModel::ClassOfPlace(faultplaces::Op op)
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
bool TransactionLifeModel::AimedStep(Event e, Event cls, const std::string& text)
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
// The walk's step, played from the end of the events before it: counted, then - from that same
// point each time - failed at each place the count met, each run judged by the faulted rules
// of its class, then the events after the step, then settled and judged at its end as every
// walk. The runs' failures are kept back, to be told with their places' names (Judge). only: a
// part of the place's name (the places whose name holds it), else every place. The runs go to
// out; false when the walk fails before its step or without a fault.
bool TransactionLifeModel::SweepPlaces(const PlaceWalk& w, const std::string& only, std::vector<PlaceRun>* out)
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
int TransactionLifeModel::Judge(std::vector<PlaceRun>& runs,
                                bool (*known)(const std::string& walk, const std::string& place))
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

}  // namespace
