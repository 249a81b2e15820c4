// transaction_life_model_searches.h - a part of the bank life model's walks, included once, in order, by
// transaction_life_model_test.cpp into its one translation unit (no other file may include it).
// The searches: the events that may follow in the model's world (Candidates(), Reaches()), the
// tree of every sequence up to a depth (Exhaust(), ExhaustQuietly(), split into shards by their
// first events), the seeded random walks (Walk()), the named walks' player (PlayNamed()) and the
// sweep of a fault at each place a step reads or writes the log (SweepPlaces()); then the tests of
// the searches, their shards, the place sweep and the random walks.
//   - a new event in every search: Candidates() (and Reaches() where it needs a state);
//   - a new search: a TEST_P on a ShardedLifeSearch of the shard count it needs (each shard some
//     20 s or less idle), or a TEST_F for a small one; a row of the place sweep: its table below.

#pragma once

namespace {

// The events that may follow in the model's world, each with the faults that matter there.
// A walk (walking) also takes the days and the clock's small steps at any point: the searches
// of every sequence reach them through their first events and the named sequences.
std::vector<Event> TransactionLife::Candidates(const lifemodel::Model& m, bool wide, bool walking)
{
    std::vector<Event> out;
    const bool kills = CrashPointsCompiledIn() && m.world().kind != Kind::DebitSale;
    auto add = [&](Ev ev, int who, std::initializer_list<Fault> faults, std::initializer_list<const char*> points) {
        out.push_back({ev, who, Fault::None, nullptr});
        for (Fault f : faults) out.push_back({ev, who, f, nullptr});
        if (kills)
            for (const char* p : points) out.push_back({ev, who, Fault::Kill, p});
    };
    const int n = int(m.world().txns.size());
    for (int who = 0; who < n; ++who) {
        add(Ev::Approve, who, {Fault::LinkRefuses, Fault::LogReadFails, Fault::LogWriteFails, Fault::AnswerInSend},
            {kCrashSaleAnswerArrived, kCrashSaleApproved, kCrashUndoOnArrivalRecorded, kCrashCancellationApproved});
        add(Ev::Refuse, who, {}, {kCrashSaleAnswerArrived});
        add(Ev::Confirm128, who, {Fault::LinkRefuses, Fault::LogReadFails, Fault::LogWriteFails},
            {kCrashConfirmationRecorded});
        if (walking) {
            // The module's own records under the terminal, the undo racing the next request, the
            // chip's refusal at the end, and deaths part way through a write.
            add(Ev::Opening, who, {}, {});
            add(Ev::TableLoad, who, {}, {});
            add(Ev::UndoRacing, who, {}, {});
            add(Ev::ChipNotConfirm129, who, {Fault::LinkRefuses}, {});
            add(Ev::Confirm128, who, {Fault::TornRecord}, {});
            add(Ev::NotConfirm129, who, {Fault::JournalTorn}, {});
            // A sale parked behind the sign-on and its undo; an undo cut short by a stop or a kill.
            add(Ev::ParkedRequest, who, {}, {});
            add(Ev::UndoParked, who, {}, {});
            add(Ev::UndoStopped, who, {}, {});
            add(Ev::UndoKilled, who, {}, {});
            add(Ev::UndoKilledAtReply, who, {}, {});
        }
        if (!walking) add(Ev::UndoKilledAtReply, who, {}, {});
        add(Ev::NotConfirm129, who,
            {Fault::LinkRefuses, Fault::LogReadFails, Fault::LogWriteFails, Fault::AnswerInSend},
            {kCrashNonConfirmationRecorded, kCrashReversalSent});
        add(Ev::Reverse135, who, {Fault::LinkRefuses, Fault::LogReadFails, Fault::LogWriteFails},
            {kCrashPendingReversalRecorded});
        add(Ev::Undo, who,
            {Fault::LinkRefuses, Fault::LogSearchFails, Fault::LogWriteFails, Fault::AnswerInSend,
             Fault::LockedReadFails},
            {kCrashUndoAnswered, kCrashUndoRecorded});
        if (!walking) {
            // The steps of a cancellation's mark and of its give-back (the searches; the walks keep
            // their seeds' events).
            for (const char* p : {kCrashCancellationKept, kCrashCancellationMarked, kCrashCancellationWritten})
                if (kills) out.push_back({Ev::Approve, who, Fault::Kill, p});
            for (const Ev ev : {Ev::NotConfirm129, Ev::Reverse135, Ev::Undo})
                for (const char* p : {kCrashGiveBackWordKept, kCrashGiveBackKept, kCrashGiveBackDecisionWritten,
                                      kCrashGiveBackOriginalWritten})
                    if (kills) out.push_back({ev, who, Fault::Kill, p});
        }
        if (who == 0 && wide) {
            add(Ev::OtherMti, who, {}, {});
            add(Ev::Confirm130, who, {}, {});
            add(Ev::NotConfirm131, who, {}, {});
            add(Ev::Resend134, who, {Fault::LogReadFails, Fault::LogWriteFails}, {});
            add(Ev::UndoWrongNid, who, {}, {});
        }
        add(Ev::NewRequest, who, {}, {});
    }
    add(Ev::Timeout, 0,
        {Fault::LinkRefuses, Fault::LogReadFails, Fault::LogWriteFails, Fault::AnswerInSend, Fault::LockedReadFails},
        {kCrashSaleTimedOut, kCrashReversalSent});
    add(Ev::AtExpiry, 0, {}, {});
    add(Ev::Pass, 0, {Fault::LinkRefuses, Fault::LogReadFails, Fault::LogWriteFails}, {});
    add(Ev::ReversalAnswered, 0, {Fault::LogWriteFails}, {kCrashReversalAnswered});
    if (walking) {
        add(Ev::ReversalAnswered, 0, {Fault::TornRecord}, {});
        add(Ev::OriginalConfirm128, 0, {}, {});
        add(Ev::SignOnAnswered, 0, {}, {});
    }
    // The words of the terminal of the sale a cancellation by reference names, in the searches.
    if ((!walking || saleWords_) && lifemodel::OriginalAwaits(m.world().kind)) {
        for (const Ev ev : {Ev::OriginalConfirm128, Ev::OriginalResend134}) add(ev, 0, {}, {});
        add(Ev::OriginalNotConfirm129, 0, {}, {kCrashNonConfirmationRecorded, kCrashReversalSent});
        add(Ev::OriginalReverse135, 0, {}, {kCrashPendingReversalRecorded, kCrashReversalSent});
        add(Ev::OriginalUndo, 0, {}, {kCrashUndoRecorded, kCrashReversalSent});
    }
    add(Ev::ReversalLost, 0, {}, {});
    add(Ev::OtherTerminal, 0, {}, {});
    add(Ev::NextDay, 0, {}, {});
    if (searchDays_ && !walking) {
        // Stops of days and the terminal's opening after them (the starts are the restarts).
        add(Ev::TwoDaysLater, 0, {}, {});
        for (int who = 0; who < n; ++who) add(Ev::Opening, who, {}, {});
    }
    if (walking) {
        add(Ev::TwoDaysLater, 0, {}, {});
        add(Ev::FiveDaysLater, 0, {}, {});
        add(Ev::Later, 0, {}, {});
        add(Ev::FillTable, 0, {}, {});
    }
    add(Ev::Restart, 0, {Fault::LogReadFails, Fault::LogSearchFails, Fault::LogWriteFails}, {kCrashReversalSent});
    // Keep the events the table has, and of a fault only where it changes the outcome.
    std::vector<Event> kept;
    for (const Event& e : out) {
        if (e.fault == Fault::Kill && !Reaches(m, e)) continue;
        if (e.fault == Fault::LogWriteFails && UndoKeptToReverse(m)) continue;
        lifemodel::Model copy = m;
        const lifemodel::Expect x = copy.Step(e);
        if (!x.valid || x.alts.empty()) continue;
        if (e.fault == Fault::LinkRefuses || e.fault == Fault::AnswerInSend) {
            lifemodel::Model plain = m;
            const lifemodel::Expect p = plain.Step({e.ev, e.who, Fault::None, nullptr});
            bool sends = false;
            for (const std::string& f : p.alts[0].frames) sends = sends || f.rfind(e.fault == Fault::AnswerInSend ? "0420" : "0", 0) == 0;
            for (const std::string& f : p.alts[0].optional) sends = sends || f.rfind("0420", 0) == 0;
            if (!sends) continue;
        }
        if (e.fault == Fault::LogReadFails || e.fault == Fault::LogSearchFails || e.fault == Fault::LogWriteFails) {
            lifemodel::Model plain = m;
            const lifemodel::Expect p = plain.Step({e.ev, e.who, Fault::None, nullptr});
            if (lifemodel::Model(p.alts[0].next).Key() == m.Key() && m.world().txns.size() == p.alts[0].next.txns.size())
                continue;  // the step changes nothing: nothing to read or write
        }
        kept.push_back(e);
    }
    return kept;
}

// A terminal's word whose decision the log cannot write (owed to the paced sender) while an
// earlier word of the same terminal about the same transaction is kept for the log: the owed
// decision goes before the kept word is retried (the later word wins). Left as it is for now;
// the searches that reach it say so and leave it out.
bool TransactionLife::OvertakesAKeptWord(const lifemodel::Model& m, const Event& e)
{
    const bool word = e.ev == Ev::NotConfirm129 || e.ev == Ev::Reverse135 || e.ev == Ev::Undo ||
                      e.ev == Ev::Confirm128 || e.ev == Ev::Resend134;
    return word && e.fault == Fault::LogWriteFails && size_t(e.who) < m.world().txns.size() &&
           !m.world().txns[size_t(e.who)].kept.empty();
}

// An undo kept for a later pass that would reverse its transaction: a step whose writes fail
// may retry it (its reversal then owed with its state still to write) or not, and the records
// do not tell which; such steps are left out of the walks.
bool TransactionLife::UndoKeptToReverse(const lifemodel::Model& m)
{
    for (const lifemodel::Txn& t : m.world().txns)
        for (const Event& k : t.kept) {
            if (k.ev != Ev::Undo || k.fault != Fault::None) continue;
            const lifemodel::Row* r = lifemodel::Model::Find(t, Ev::Undo);
            if (r && std::string(r->frame) == "0420") return true;
        }
    return false;
}

// Whether the step, as the table has it, passes the crash point of its kill.
bool TransactionLife::Reaches(const lifemodel::Model& m, const Event& e)
{
    const lifemodel::World& w = m.world();
    lifemodel::Model plain = m;
    const lifemodel::Expect p = plain.Step({e.ev, e.who, Fault::None, nullptr});
    if (!p.valid || p.alts.empty()) return false;
    const std::string point = e.point;
    if (point == kCrashReversalSent) {
        for (const std::string& f : p.alts[0].frames)
            if (f.rfind("0420", 0) == 0) return true;
        return false;
    }
    if (point == kCrashSaleTimedOut) {
        for (const lifemodel::Txn& t : w.txns)
            if (t.exchange && t.expiry < p.alts[0].next.now) return true;
        return false;
    }
    if (point == kCrashReversalAnswered) {
        for (const lifemodel::Txn& t : w.txns)
            if (t.sent && t.card) return true;
        return false;
    }
    // The sale's own word, done at once: its decision written, then its 0420.
    if (e.ev == Ev::OriginalNotConfirm129 || e.ev == Ev::OriginalReverse135 || e.ev == Ev::OriginalUndo) {
        bool reverses = false;
        for (const std::string& f : p.alts[0].frames) reverses = reverses || f == "0420 original";
        for (const std::string& f : p.alts[0].optional) reverses = reverses || f == "0420 original";
        return reverses;
    }
    if (size_t(e.who) >= w.txns.size()) return false;
    // Every undo is answered before it is looked for.
    if (point == kCrashUndoAnswered) return e.ev == Ev::Undo;
    const lifemodel::Txn& t = w.txns[size_t(e.who)];
    const lifemodel::Row* r = lifemodel::Model::Find(t, e.ev);
    if (!r) return false;
    const uint8_t cls = lifemodel::ClassOf(t.kind);
    if (point == kCrashSaleAnswerArrived) return e.ev == Ev::Approve || (e.ev == Ev::Refuse && cls != lifemodel::kCancelClass);
    if (point == kCrashUndoOnArrivalRecorded) return e.ev == Ev::Approve && t.undoAsked && (cls & lifemodel::kFinancial);
    if (point == kCrashSaleApproved) return e.ev == Ev::Approve && !t.undoAsked && r->to == 2;
    if (point == kCrashCancellationApproved)
        return e.ev == Ev::Approve && !t.undoAsked && cls == lifemodel::kCancelClass;
    if (point == kCrashConfirmationRecorded) return r->to == 4 && std::string(r->frame) == "0202";
    // A decision written before its reversal: of an approved transaction awaiting its terminal's
    // word, or of an approved cancellation (54) its terminal undid.
    const bool decides = t.state == 2 || (cls == lifemodel::kCancelClass && t.state == 4 && e.ev == Ev::Undo);
    if (point == kCrashNonConfirmationRecorded || point == kCrashPendingReversalRecorded ||
        point == kCrashUndoRecorded)
        return std::string(r->frame) == "0420" && decides;
    // The approval of a cancellation that marks its original: kept, the mark, its own record.
    if (point == kCrashCancellationKept || point == kCrashCancellationMarked || point == kCrashCancellationWritten)
        return e.ev == Ev::Approve && !t.undoAsked && (r->side & lifemodel::kMarkOriginal) && w.original != 135;
    // The reversal of a cancellation whose approval marked its original: its give-back.
    if (point == kCrashGiveBackWordKept || point == kCrashGiveBackKept || point == kCrashGiveBackDecisionWritten ||
        point == kCrashGiveBackOriginalWritten)
        return std::string(r->frame) == "0420" && decides && w.markedBy == e.who &&
               (point != kCrashGiveBackOriginalWritten || w.original == 135);
    return false;
}

// Every sequence up to the depth: each step is checked; a world already gone on from, as far
// or further, is not gone on from again.
void TransactionLife::Exhaust(Kind kind, const lifemodel::Model& m, std::vector<Event>* prefix, int depth, int* run,
                              std::vector<std::string>* failures, bool wide)
{
    if (depth == 0) return;
    const std::vector<Event> offered = Candidates(m, wide);
    for (const Event& e : offered) {
        if (!overtakes_ && OvertakesAKeptWord(m, e)) continue;
        // A search split by its first event (each part its own test, run side by side).
        if (firstOf_ && prefix->size() == firstAt_ && !firstOf_(e)) continue;
        // And into shards by its first two events' places among the events offered there (the
        // offer depends on the model's world alone, so that each pair falls in one shard).
        const size_t place = size_t(&e - offered.data());
        if (prefix->size() == firstAt_) firstPlace_ = place;
        if (shards_ > 1 && prefix->size() == firstAt_ + 1 && (firstPlace_ * 7919 + place) % shards_ != shard_)
            continue;
        lifemodel::Model next = m;
        const lifemodel::Expect x = next.Step(e);
        next.world() = x.alts[0].next;
        lifemodel::Model::Saw(next.world(), x.alts[0].frames);
        prefix->push_back(e);
        const std::string key = next.Key();
        // An event that leaves the model's picture as it was is played all the same (the
        // module's may change), and not gone on from: what follows it is what follows its
        // parent.
        const bool unchanged = key == m.Key();
        int& explored = (*explored_)[key];
        const bool fresh = !unchanged && explored < depth;
        if (fresh || unchanged) {
            if (fresh) explored = depth;
            const bool sampled = considered_++ % kSanitizerSample == 0;
            if (sampled) ++*run;
            const std::string failure = sampled ? Play(kind, *prefix, m.world().startOfDay) : std::string();
            // BANK_MODEL_LIST=1 lists every sequence a search plays (its replay text).
            if (sampled && std::getenv("BANK_MODEL_LIST")) std::fprintf(stderr, "PLAY %s\n", ReplayText(kind, m.world().startOfDay, *prefix).c_str());
            // 130 and 131 are handled as 128 and 129, an undo of the wrong NID and an answer
            // of another MTI change nothing: what follows them is what follows the others.
            const bool twin = e.ev == Ev::Confirm130 || e.ev == Ev::NotConfirm131 ||
                              e.ev == Ev::UndoWrongNid || e.ev == Ev::OtherMti;
            if (!failure.empty())
                failures->push_back(failure + "\n   replay: BANK_MODEL_REPLAY=\"" +
                                    ReplayText(kind, m.world().startOfDay, *prefix) +
                                    "\" (with BANK_MODEL_TRACE=1, step by step)");
            else if (!twin && fresh) Exhaust(kind, next, prefix, depth - 1, run, failures, wide);
        }
        prefix->pop_back();
    }
}

// A sequence of a search as text, for BANK_MODEL_REPLAY: "kind:start of day:" then each event as
// "event.who.fault" (and ".crash point" for a kill), comma separated, the enums by number.
std::string TransactionLife::ReplayText(Kind kind, int startOfDay, const std::vector<Event>& events)
{
    std::string s = std::to_string(int(kind)) + ":" + std::to_string(startOfDay) + ":";
    for (size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        if (i) s += ",";
        s += std::to_string(int(e.ev)) + "." + std::to_string(e.who) + "." + std::to_string(int(e.fault));
        if (e.point) s += std::string(".") + e.point;
    }
    return s;
}

// The text of ReplayText back (false when it does not read); a crash point is the module's own.
bool TransactionLife::ReadReplay(const std::string& text, Kind* kind, int* startOfDay, std::vector<Event>* events)
{
    int k = 0, start = 0, used = 0;
    if (std::sscanf(text.c_str(), "%d:%d:%n", &k, &start, &used) != 2) return false;
    *kind = Kind(k);
    *startOfDay = start;
    events->clear();
    std::string rest = text.substr(size_t(used));
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string one = rest.substr(0, comma);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        int ev = 0, who = 0, fault = 0, n = 0;
        if (std::sscanf(one.c_str(), "%d.%d.%d%n", &ev, &who, &fault, &n) != 3) return false;
        Event e{Ev(ev), who, Fault(fault), nullptr};
        if (size_t(n) < one.size()) {
            const std::string point = one.substr(size_t(n) + 1);
            for (const char* p : kBankCrashPoints)
                if (point == p) e.point = p;
            if (!e.point) return false;
        }
        events->push_back(e);
    }
    return true;
}

void TransactionLife::ExhaustQuietly(Kind kind, int depth, const char* what, const std::vector<Event>& first,
                                     bool wide, int startOfDay)
{
    std::vector<std::string> failures;
    int run = 0;
    // BANK_MODEL_REPLAY=text (a search failure's replay line) plays that sequence alone.
    if (const char* replay = std::getenv("BANK_MODEL_REPLAY")) {
        Kind k = kind;
        int start = startOfDay;
        std::vector<Event> events;
        if (!ReadReplay(replay, &k, &start, &events)) {
            ADD_FAILURE() << "BANK_MODEL_REPLAY does not read: " << replay;
            return;
        }
        const std::string f = Play(k, events, start);
        if (!f.empty()) failures.push_back(f);
        Report("replayed sequence", 1, failures);
        return;
    }
    {
        QuietStdout quiet;
        std::map<std::string, int> explored;
        explored_ = &explored;
        std::vector<Event> prefix = first;
        lifemodel::Model m = Fresh(kind, startOfDay);
        for (const Event& e : first) {
            const lifemodel::Expect x = m.Step(e);
            m.world() = x.alts[0].next;
            lifemodel::Model::Saw(m.world(), x.alts[0].frames);
        }
        if (!first.empty()) {
            ++run;
            const std::string f = Play(kind, first, startOfDay);
            if (!f.empty())
                failures.push_back(f + "\n   replay: BANK_MODEL_REPLAY=\"" + ReplayText(kind, startOfDay, first) +
                                   "\" (with BANK_MODEL_TRACE=1, step by step)");
        }
        explored[m.Key()] = depth + 1;
        Exhaust(kind, m, &prefix, depth, &run, &failures, wide);
        explored_ = nullptr;
    }
    Report(what, run, failures);
}

void TransactionLife::Report(const char* what, int run, const std::vector<std::string>& failures)
{
    size_t known = 0;
    for (const std::string& f : failures)
        for (const KnownFault& k : kKnownFaults)
            if (f.find(k.sequence) != std::string::npos && f.find(k.outcome) != std::string::npos) {
                std::printf("known: %s\n", f.c_str());
                ++known;
                break;
            }
    std::printf("%s: %d sequences, %zu failed, %zu of them known\n", what, run, failures.size(), known);
    for (const std::string& f : failures)
        if (std::none_of(std::begin(kKnownFaults), std::end(kKnownFaults), [&](const KnownFault& k) {
                return f.find(k.sequence) != std::string::npos && f.find(k.outcome) != std::string::npos;
            }))
            ADD_FAILURE() << f;
}

// count seeded random walks of up to kWalkLength events, the kind of each chosen by its number;
// a failure names its walk and the seed, so that it reruns.
template <typename KindOf>
void TransactionLife::Walk(int count, KindOf kindOf, const char* what, bool terminalsFirst)
{
    // Each shard of a split walk test draws its own walks.
    const uint32_t seed = kWalkSeed + uint32_t(shard_) * 7919u;
    std::mt19937 random(seed);
    std::vector<std::string> failures;
    int run = 0;
    // BANK_MODEL_WALK=n replays walk n alone (with BANK_MODEL_TRACE=1, step by step).
    const char* only = std::getenv("BANK_MODEL_WALK");
    for (int walk = 0; walk < count; ++walk) {
        const Kind kind = kindOf(walk);
        lifemodel::Model m = Fresh(kind);
        std::vector<Event> events;
        for (int i = 0; i < kWalkLength; ++i) {
            std::vector<Event> c = Candidates(m, true, true);
            // Walks of several terminals bring the second and third in early.
            if (terminalsFirst && m.world().txns.size() < 3 && i % 3 == 0) {
                std::vector<Event> others;
                for (const Event& e : c)
                    if (e.ev == Ev::OtherTerminal) others.push_back(e);
                if (!others.empty()) c = others;
            }
            if (c.empty()) break;
            const Event e = c[random() % c.size()];
            const lifemodel::Expect x = m.Step(e);
            m.world() = x.alts[0].next;
            lifemodel::Model::Saw(m.world(), x.alts[0].frames);
            events.push_back(e);
        }
        if (only && std::atoi(only) != walk) continue;
        if (!only && walk % kSanitizerSample != 0) continue;
        ++run;
        std::string failure;
        {
            QuietStdout quiet;
            failure = Play(kind, events);
        }
        if (!failure.empty())
            failures.push_back("walk " + std::to_string(walk) + " of seed " + std::to_string(seed) + ": " +
                               failure + "\n   replay: BANK_MODEL_WALK=" + std::to_string(walk));
    }
    Report(what, run, failures);
}

void TransactionLife::PlayNamed(const std::vector<Named>& list)
{
    std::vector<std::string> failures;
    {
        QuietStdout quiet;
        // BANK_MODEL_NAMED=text plays only the named sequences whose name holds the text.
        const char* only = std::getenv("BANK_MODEL_NAMED");
        for (const Named& n : list) {
            if (only && !std::strstr(n.name, only)) continue;
            const auto t0 = std::chrono::steady_clock::now();
            namedSteps_ = true;
            const std::string f = Play(n.kind, n.events, n.startOfDay);
            namedSteps_ = false;
            if (std::getenv("BANK_MODEL_TIMES"))
                std::fprintf(stderr, "%6lld ms %s\n", (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(), n.name);
            if (!f.empty())
                failures.push_back(std::string(n.name) + ": " + f + "\n   replay: BANK_MODEL_NAMED=\"" + n.name +
                                   "\" (with BANK_MODEL_TRACE=1, step by step)");
        }
    }
    Report("named sequences", int(list.size()), failures);
}

// The classes of faults a fault at the place is a smaller one of: a read fails as the reads
// of the log fail (all of them, those under the mutex, or the searches'); a write as the log's
// writes fail; a journal that cannot be written changes nothing the run does.
std::vector<Fault> TransactionLife::PlaceClass(const PlaceStep& p)
{
    if (p.journal) return {Fault::None};
    if (p.place.op == faultplaces::Op::kRead)
        return {Fault::LockedReadFails, Fault::LogReadFails, Fault::LogSearchFails};
    return {Fault::LogWriteFails};
}

// The ways the step may go with the place failing: the ways of its class's faults, the
// fault-free step's (a read or a write the step could do without), and part way: each
// transaction where the one or the other leaves it (a read of one record failing, the next
// one's serving), its frames any that either may send (a 0420 not sent stays owed) and the
// terminal's reply a refusal at most.
lifemodel::Expect TransactionLife::PlaceExpect(const lifemodel::Model& m, const Event& e, const PlaceStep& p)
{
    lifemodel::Model plain = m;
    lifemodel::Expect x = plain.Step(e);
    if (!x.valid) return x;
    if (p.dieAfter) {
        // Killed once the write landed (or not at all, the write not made): the ways of a kill.
        lifemodel::Model c = m;
        const lifemodel::Expect k = c.Step({e.ev, e.who, Fault::Kill, nullptr});
        if (k.valid) x.alts.insert(x.alts.end(), k.alts.begin(), k.alts.end());
        return x;
    }
    std::vector<lifemodel::Alt> faulted;
    for (Fault f : PlaceClass(p)) {
        if (f == Fault::None) continue;
        lifemodel::Model c = m;
        const lifemodel::Expect y = c.Step({e.ev, e.who, f, nullptr});
        if (y.valid) faulted.insert(faulted.end(), y.alts.begin(), y.alts.end());
    }
    std::vector<lifemodel::Alt> alts = faulted;
    alts.insert(alts.end(), x.alts.begin(), x.alts.end());
    if (!p.journal && p.place.op != faultplaces::Op::kRead) {
        // A write that ends the module may have landed, as a kill after it.
        lifemodel::Model c = m;
        const lifemodel::Expect k = c.Step({e.ev, e.who, Fault::Kill, nullptr});
        if (k.valid) alts.insert(alts.end(), k.alts.begin(), k.alts.end());
    }
    if (!p.journal)
        for (const lifemodel::Alt& f : faulted)
            for (const lifemodel::Alt& d : x.alts) {
                const size_t n = f.next.txns.size();
                if (f.died || d.died || d.next.txns.size() != n) continue;
                for (unsigned mask = 0; mask < (1u << n); ++mask) {
                    const bool whole = mask == (1u << n) - 1;
                    lifemodel::Alt mix = whole ? d : f;
                    for (size_t i = 0; i < n; ++i)
                        if (mask & (1u << i)) mix.next.txns[i] = d.next.txns[i];
                    mix.frames.clear();
                    mix.optional = f.frames;
                    for (const auto* list : {&f.optional, &d.frames, &d.optional})
                        mix.optional.insert(mix.optional.end(), list->begin(), list->end());
                    if (mask != 0 && !whole) {
                        mix.replies.clear();
                        mix.replyFree = true;
                    }
                    alts.push_back(mix);
                }
            }
    x.alts = alts;
    return x;
}

void TransactionLife::SweepPlaces(const std::vector<SweepRow>& rows, const std::vector<Known>& known)
{
    using Key = std::pair<bool, faultplaces::Place>;  // (journal, place)
    struct Failure {
        std::string text;
        Key key;
        size_t row;
        bool landed = false;  // the place's write landed and the module was killed after it
    };
    std::vector<Failure> failures;
    std::vector<Failure> unread;     // rewrites under the mutex of what the step did not read there
    std::vector<std::string> plain;  // failures of the counting runs
    std::vector<Key> met;            // in the order first met
    std::map<Key, int> faulted;      // steps the place failed in
    int run = 0;
    // BANK_MODEL_SWEEP=n sweeps row n alone, BANK_MODEL_PLACE=k only its place k (with
    // BANK_MODEL_TRACE=1, step by step).
    const char* only = std::getenv("BANK_MODEL_SWEEP");
    const char* onlyPlace = only ? std::getenv("BANK_MODEL_PLACE") : nullptr;
    {
        QuietStdout quiet;
        for (size_t r = 0; r < rows.size(); ++r) {
            if (only && size_t(std::atoi(only)) != r) continue;
            const SweepRow& row = rows[r];
            std::vector<Event> events = row.prefix;
            events.push_back(row.step);
            events.insert(events.end(), row.tail.begin(), row.tail.end());
            PlaceStep count;
            count.at = row.prefix.size();
            count.counting = true;
            placeStep_ = &count;
            ++run;
            const std::string f = Play(row.kind, events, row.startOfDay);
            placeStep_ = nullptr;
            if (!f.empty()) {
                plain.push_back("row " + std::to_string(r) + " (" + row.name + "), nothing failing: " + f);
                continue;
            }
            for (const faultplaces::Place& p : count.unreadRewrites) {
                const Key k{false, p};
                unread.push_back({"row " + std::to_string(r) + " (" + row.name + "): a record rewritten under the " +
                                      "module mutex that the step did not read under it: " + kPlaceMark,
                                  k, r});
            }
            std::vector<Key> places;
            for (const faultplaces::Place& p : count.met) places.push_back({false, p});
            for (const faultplaces::Place& p : count.journalMet) places.push_back({true, p});
            if (places.empty())
                plain.push_back("row " + std::to_string(r) + " (" + row.name + "): the step reads and writes nothing");
            for (size_t i = 0; i < places.size(); ++i) {
                if (onlyPlace && size_t(std::atoi(onlyPlace)) != i) continue;
                const Key& k = places[i];
                if (!faulted.count(k)) met.push_back(k);
                int& n = faulted[k];
                PlaceStep aim;
                aim.at = row.prefix.size();
                aim.journal = k.first;
                aim.place = k.second;
                placeStep_ = &aim;
                ++run;
                const std::string failure = Play(row.kind, events, row.startOfDay);
                placeStep_ = nullptr;
                if (aim.hit) ++n;
                if (!failure.empty())
                    failures.push_back(
                        {"row " + std::to_string(r) + " place " + std::to_string(i) + ": " + failure +
                             "\n   replay: BANK_MODEL_SWEEP=" + std::to_string(r) +
                             " BANK_MODEL_PLACE=" + std::to_string(i),
                         k, r});
                // A rewrite of the log that lands, the module killed right after it. (A new record
                // inserted and killed before its request went is the kill at its crash point.)
                if (k.first || k.second.op != faultplaces::Op::kRewrite) continue;
                PlaceStep landed = aim;
                landed.hit = false;
                landed.dieAfter = true;
                placeStep_ = &landed;
                ++run;
                const std::string killed = Play(row.kind, events, row.startOfDay);
                placeStep_ = nullptr;
                if (!killed.empty())
                    failures.push_back(
                        {"row " + std::to_string(r) + " place " + std::to_string(i) + " (killed once it landed): " +
                             killed + "\n   replay: BANK_MODEL_SWEEP=" + std::to_string(r) +
                             " BANK_MODEL_PLACE=" + std::to_string(i),
                         k, r, true});
            }
        }
    }
    // The places named, all in one go.
    std::vector<faultplaces::Place> all;
    for (const Key& k : met) all.push_back(k.second);
    for (const Failure& f : unread) all.push_back(f.key.second);
    faultplaces::Namer namer({"/platform/", "/nvpr/", "/basico/src/logs/", "/tests/", "/testing/", "/usr/",
                              "/owed_journal.cpp"},
                             {"dravonel/", "basico/", "nvpr/", "platform/"},
                             {"read_log_record", "write_log_record", "read_next_found_record",
                              "read_log_record_by_establishment", "search_log_day", "JournalMark", "ForgetMark"});
    const std::vector<std::string> names = namer.Names(all);
    std::map<Key, std::string> nameOf;
    for (size_t i = 0; i < met.size(); ++i)
        nameOf[met[i]] = (met[i].first ? "journal: " : "") + names[i];
    for (size_t i = 0; i < unread.size(); ++i) nameOf[unread[i].key] = names[met.size() + i];
    // The table: each place by its name (a record's main part and its complement, or one call
    // reached from two callers, share one), the places of that name and the steps they failed in.
    std::vector<std::string> order;
    std::map<std::string, std::pair<int, int>> byName;  // name -> (places, steps)
    for (const Key& k : met) {
        auto [it, fresh] = byName.insert({nameOf[k], {0, 0}});
        if (fresh) order.push_back(nameOf[k]);
        ++it->second.first;
        it->second.second += faulted[k];
    }
    std::printf("the places of the log and the journal the sweep met: places, steps failed in, name\n");
    for (const std::string& n : order)
        std::printf("  %2d %3d  %s\n", byName[n].first, byName[n].second, n.c_str());
    Report("place sweep", run, plain);
    std::set<std::string> told;  // a record's main part and its complement share the name
    for (const Failure& f : unread) {
        std::string text = f.text;
        text.replace(text.find(kPlaceMark), std::strlen(kPlaceMark), nameOf[f.key]);
        if (told.insert(text).second) ADD_FAILURE() << text;
    }
    std::vector<int> shown(known.size(), 0);
    size_t failed = 0;
    for (const Failure& f : failures) {
        std::string text = f.text;
        const size_t at = text.find(kPlaceMark);
        if (at != std::string::npos)
            text.replace(at, std::strlen(kPlaceMark), nameOf[f.key] + (f.landed ? " landed" : " fails"));
        size_t k = 0;
        while (k < known.size() &&
               !(rows[f.row].name == std::string(known[k].row) && nameOf[f.key].rfind(known[k].op, 0) == 0 &&
                 nameOf[f.key].find(known[k].where) != std::string::npos))
            ++k;
        if (k < known.size()) {
            ++shown[k];
            std::printf("known: %s\n   %s\n", known[k].what, text.c_str());
            continue;
        }
        ++failed;
        ADD_FAILURE() << text;
    }
    std::printf("place sweep: %zu places, %zu failed sequences, %zu of them known\n", met.size(), failures.size(),
                failures.size() - failed);
    for (size_t k = 0; k < known.size(); ++k) {
        const bool swept = std::any_of(rows.begin(), rows.end(), [&](const SweepRow& row) {
            return row.name == std::string(known[k].row) &&
                   (!only || std::string(rows[size_t(std::atoi(only))].name) == known[k].row);
        });
        if (swept && !onlyPlace && shown[k] == 0)
            ADD_FAILURE() << "no longer shown (take it off the list): " << known[k].row << ", " << known[k].op << " " << known[k].where;
    }
    // Every place the counting runs met has failed in at least one step.
    for (const Key& k : met)
        if (faulted[k] == 0) ADD_FAILURE() << "the sweep never made " << nameOf[k] << " fail";
}

// Every sequence of three events from a sale awaiting its 128 whose 58 the host approved, and two
// from a confirmed sale whose 54 the host approved: the sale's words among them.
// The search after an approved 58 is split by its first event: the 58's 129 (131), the 58's other
// words, the sale's words, and the rest (the clock, the passes, a restart).
bool The58NotConfirmed(const Event& e) { return e.ev == Ev::NotConfirm129 || e.ev == Ev::NotConfirm131; }
bool The58sOtherWord(const Event& e)
{
    return e.ev == Ev::Reverse135 || e.ev == Ev::Confirm128 || e.ev == Ev::Confirm130 || e.ev == Ev::Resend134 ||
           e.ev == Ev::Undo || e.ev == Ev::UndoWrongNid;
}
bool TheSalesWord(const Event& e)
{
    return e.ev == Ev::OriginalConfirm128 || e.ev == Ev::OriginalNotConfirm129 || e.ev == Ev::OriginalReverse135 ||
           e.ev == Ev::OriginalUndo || e.ev == Ev::OriginalResend134;
}
bool NoWord(const Event& e) { return !The58NotConfirmed(e) && !The58sOtherWord(e) && !TheSalesWord(e); }

// The searches below are split into shards by their first two events (each shard its own test, run
// side by side), the wider ones in more: each shard some 20 s or less on an idle machine, within the
// suite's time on a loaded one.
template <int Shards>
class ShardedLifeSearch : public TransactionLife, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        TransactionLife::SetUp();
        shards_ = Shards;
        shard_ = size_t(GetParam());
    }
};
class TransactionLifeSearch : public ShardedLifeSearch<8> {};
INSTANTIATE_TEST_SUITE_P(TransactionLife, TransactionLifeSearch, ::testing::Range(0, 8));
class TransactionLifeSearchIn16 : public ShardedLifeSearch<16> {};
INSTANTIATE_TEST_SUITE_P(TransactionLife, TransactionLifeSearchIn16, ::testing::Range(0, 16));
class TransactionLifeSearchIn32 : public ShardedLifeSearch<32> {};
INSTANTIATE_TEST_SUITE_P(TransactionLife, TransactionLifeSearchIn32, ::testing::Range(0, 32));
class TransactionLifeSearchIn64 : public ShardedLifeSearch<64> {};
INSTANTIATE_TEST_SUITE_P(TransactionLife, TransactionLifeSearchIn64, ::testing::Range(0, 64));
// The searches from a cancellation with the host, the widest.
class TransactionLifeRootSearch : public ShardedLifeSearch<96> {};
INSTANTIATE_TEST_SUITE_P(TransactionLife, TransactionLifeRootSearch, ::testing::Range(0, 96));

TEST_P(TransactionLifeSearchIn16, EverySequenceOfThreeEventsAfterAnApproved58AgreesWithTheTable)
{
    overtakes_ = false;
    firstOf_ = NoWord;
    firstAt_ = 1;
    ExhaustQuietly(Kind::CancelByReference, 3, "58 approved, then the clock, a pass or a restart", {E(Ev::Approve)},
                   false);
}

TEST_P(TransactionLifeSearchIn32, EverySequenceOfThreeEventsAfterAnApproved58AndTheSalesWordAgreesWithTheTable)
{
    overtakes_ = false;
    firstOf_ = TheSalesWord;
    firstAt_ = 1;
    ExhaustQuietly(Kind::CancelByReference, 3, "58 approved, then the sale's word", {E(Ev::Approve)}, false);
}

TEST_P(TransactionLifeSearchIn16, EverySequenceOfThreeEventsAfterAnApproved58NotConfirmedAgreesWithTheTable)
{
    overtakes_ = false;
    firstOf_ = The58NotConfirmed;
    firstAt_ = 1;
    ExhaustQuietly(Kind::CancelByReference, 3, "58 approved, then its 129", {E(Ev::Approve)}, false);
}

TEST_P(TransactionLifeSearchIn64, EverySequenceOfThreeEventsAfterAnApproved58AndItsOtherWordAgreesWithTheTable)
{
    overtakes_ = false;
    firstOf_ = The58sOtherWord;
    firstAt_ = 1;
    ExhaustQuietly(Kind::CancelByReference, 3, "58 approved, then its other word", {E(Ev::Approve)}, false);
}

TEST_P(TransactionLifeSearchIn16, EverySequenceOfThreeEventsAfterAnApproved54AgreesWithTheTable)
{
    overtakes_ = false;
    firstAt_ = 1;
    ExhaustQuietly(Kind::Cancellation, 3, "54 approved", {E(Ev::Approve)}, false);
}

TEST_P(TransactionLifeSearchIn64, EverySequenceOfThreeEventsAfterACreditSaleAgreesWithTheTable)
{
    ExhaustQuietly(Kind::CreditSale, kExhaustiveDepth, "credit sale");
}

// Searches rooted at the sale's approval: the sale approved and awaiting its terminal's word, with
// a cancellation by reference (58) of it from its terminal sent and its answer not yet in (the
// window while the cancellation is with the host: the sale's own 128, 129, 135, 134 and undo, the
// host's answer or none until the time-out, the cancellation's own words, kills at every crash
// point the step reaches, stops and starts, a pass, midnight); the sale confirmed, with another
// terminal's 54 of it sent; and the sale approved, its terminal's word after stops of days and
// more than one start.
TEST_P(TransactionLifeRootSearch, EverySequenceOfThreeEventsFromASaleAndIts58WithTheHostAgreesWithTheTable)
{
    overtakes_ = false;
    ExhaustQuietly(Kind::CancelByReference, 3, "sale approved, its 58 with the host", {}, true);
}

TEST_P(TransactionLifeRootSearch, EverySequenceOfThreeEventsFromASaleAndAnotherTerminals54WithTheHostAgreesWithTheTable)
{
    overtakes_ = false;
    ExhaustQuietly(Kind::CancelOfAwaiting, 3, "sale approved, another terminal's 54 of it with the host", {}, true);
}

TEST_P(TransactionLifeSearchIn64, EverySequenceOfThreeEventsFromAConfirmedSaleAndA54WithTheHostAgreesWithTheTable)
{
    overtakes_ = false;
    ExhaustQuietly(Kind::Cancellation, 3, "sale confirmed, a 54 of it with the host", {}, true);
}

TEST_P(TransactionLifeSearchIn64, EverySequenceOfThreeEventsAfterAnApprovedSaleWithStopsOfDaysAgreesWithTheTable)
{
    searchDays_ = true;
    firstAt_ = 1;
    ExhaustQuietly(Kind::CreditSale, 3, "sale approved, stops of days", {E(Ev::Approve)}, false);
}

TEST_P(TransactionLifeSearchIn64, EverySequenceOfThreeEventsAfterAStopOfDaysAndAStartAgreesWithTheTable)
{
    searchDays_ = true;
    firstAt_ = 3;
    ExhaustQuietly(Kind::CreditSale, 3, "sale approved, a stop of two days, a start",
                   {E(Ev::Approve), E(Ev::TwoDaysLater), E(Ev::Restart)}, false);
}

// Seeded random walks from a sale approved and its 58 with the host, beyond the searches' depth.
TEST_P(TransactionLifeSearch, SeededRandomWalksFromASaleAndIts58WithTheHostAgreeWithTheTable)
{
    saleWords_ = true;
    Walk(kRootWalkCount, [](int walk) { return walk % 3 == 2 ? Kind::CancelOfAwaiting : Kind::CancelByReference; },
         "random walks from a 58 or another terminal's 54 with the host");
}

TEST_F(TransactionLife, EverySequenceOfTwoEventsAfterAPreAuthorisationAgreesWithTheTable)
{
    ExhaustQuietly(Kind::PreAuthorisation, 2, "pre-authorisation");
}

TEST_F(TransactionLife, EverySequenceOfTwoEventsAfterADebitSaleAgreesWithTheTable)
{
    ExhaustQuietly(Kind::DebitSale, 2, "debit sale");
}

// Two cancellations of one confirmed sale from two terminals: every two events after both left.
TEST_F(TransactionLife, EverySequenceOfTwoEventsAfterTwoCancellationsOfOneSaleAgreesWithTheTable)
{
    ExhaustQuietly(Kind::Cancellation, 2, "two cancellations", {E(Ev::OtherTerminal)}, false);
}

// Two sales of two terminals: every two events after both left.
TEST_F(TransactionLife, EverySequenceOfTwoEventsAfterTwoSalesOfTwoTerminalsAgreesWithTheTable)
{
    ExhaustQuietly(Kind::CreditSale, 2, "two sales", {E(Ev::OtherTerminal)}, false);
}

// A reversal owed after a time-out the link refused: every two events after it (its late answer,
// the passes and their log faults, a restart, a day change, another terminal).
TEST_F(TransactionLife, EverySequenceOfTwoEventsAfterAnOwedReversalAgreesWithTheTable)
{
    ExhaustQuietly(Kind::CreditSale, 2, "owed reversal", {E(Ev::Timeout, 0, Fault::LinkRefuses)}, false);
}

// A sale in flight at midnight and another terminal's sale after it: every two events after them
// (the kills, the restarts, the time-outs and the answers that fall on D+1).
TEST_F(TransactionLife, EverySequenceOfTwoEventsAfterASaleInFlightAtMidnightAgreesWithTheTable)
{
    ExhaustQuietly(Kind::CreditSale, 2, "sale in flight at midnight", {E(Ev::Later), E(Ev::OtherTerminal)}, false,
                   kJustBeforeMidnight);
}

// A sale built in the last second of a day and logged seconds after its midnight: its record, its
// day file and its messages' dates are of the day it was built on, whatever then ends it (its
// confirmation, its non-confirmation, its time-out after a start).
TEST_F(TransactionLife, ASaleBuiltBeforeMidnightAndLoggedAfterIsOfOneDay)
{
    const Event across = E(Ev::SaleAcrossMidnight);
    PlayNamed({
        {"a sale built before midnight and logged after, approved, confirmed", Kind::CreditSale,
         {E(Ev::Later), across, E(Ev::Approve, 1), E(Ev::Confirm128, 1)}, kJustBeforeMidnight},
        {"a sale built before midnight and logged after, approved, not confirmed, its 0430", Kind::CreditSale,
         {E(Ev::Later), across, E(Ev::Approve, 1), E(Ev::NotConfirm129, 1), E(Ev::ReversalAnswered)},
         kJustBeforeMidnight},
        {"a sale built before midnight and logged after, a restart before its answer", Kind::CreditSale,
         {E(Ev::Later), across, E(Ev::Restart), E(Ev::ReversalAnswered)}, kJustBeforeMidnight},
    });
}

// A fault at each read and write of the log (and each write of the journal) that a step makes,
// one place at a time, for steps chosen by what they reach: each is judged by the rules of its
// class, then the walk's end and its rules.
TEST_F(TransactionLife, AFaultAtEachPlaceOfEachStepAgreesWithTheTable)
{
    const Fault link = Fault::LinkRefuses, read = Fault::LogReadFails;
    const Kind credit = Kind::CreditSale;
    SweepPlaces({
        // Awaiting the host's answer.
        {"credit sale answered", credit, {}, E(Ev::Approve)},
        {"credit sale refused", credit, {}, E(Ev::Refuse)},
        {"credit sale timed out", credit, {}, E(Ev::Timeout)},
        {"credit sale undone while its answer is awaited", credit, {}, E(Ev::Undo)},
        {"undo asked, then the answer", credit, {E(Ev::Undo)}, E(Ev::Approve)},
        {"pre-authorisation answered", Kind::PreAuthorisation, {}, E(Ev::Approve)},
        {"pre-authorisation timed out", Kind::PreAuthorisation, {}, E(Ev::Timeout)},
        {"cancellation answered", Kind::Cancellation, {}, E(Ev::Approve)},
        {"cancellation by reference answered", Kind::CancelByReference, {}, E(Ev::Approve)},
        {"undo after the terminal's opening", credit, {E(Ev::Approve), E(Ev::Restart), E(Ev::Opening)}, E(Ev::Undo)},
        // The give-back of the sale an approved cancellation by reference marked.
        {"129 of an approved cancellation by reference", Kind::CancelByReference, {E(Ev::Approve)},
         E(Ev::NotConfirm129)},
        {"undo of an approved cancellation by reference", Kind::CancelByReference, {E(Ev::Approve)}, E(Ev::Undo)},
        // Its confirmation, sent again or not: the cancellation's write, then its original's mark.
        // Then the sale's own 128: nothing goes for a sale a standing cancellation holds.
        {"134 of an approved cancellation by reference", Kind::CancelByReference, {E(Ev::Approve)}, E(Ev::Resend134),
         {E(Ev::OriginalConfirm128)}},
        {"128 of an approved cancellation by reference", Kind::CancelByReference, {E(Ev::Approve)}, E(Ev::Confirm128),
         {E(Ev::OriginalConfirm128)}},
        // The same with the sale's terminal saying nothing more: a mark the log did not take stays
        // kept until the passes write it, its card copy dropped.
        {"134 of an approved cancellation by reference, its sale silent", Kind::CancelByReference, {E(Ev::Approve)},
         E(Ev::Resend134)},
        // The undo of an approved cancellation (54) whose reply never reached its terminal.
        {"undo of an approved cancellation", Kind::Cancellation, {E(Ev::Approve)}, E(Ev::Undo)},
        // Answered, the terminal's word.
        {"128", credit, {E(Ev::Approve)}, E(Ev::Confirm128)},
        {"129", credit, {E(Ev::Approve)}, E(Ev::NotConfirm129)},
        {"135", credit, {E(Ev::Approve)}, E(Ev::Reverse135)},
        {"134", credit, {E(Ev::Approve)}, E(Ev::Resend134)},
        {"undo of an approved sale", credit, {E(Ev::Approve)}, E(Ev::Undo)},
        {"new request after a confirmed sale", credit, {E(Ev::Approve), E(Ev::Confirm128)}, E(Ev::NewRequest)},
        {"undo of a confirmed sale", credit, {E(Ev::Approve), E(Ev::Confirm128)}, E(Ev::Undo), {E(Ev::Timeout)}},
        // A reversal awaiting its answer: the 0430, the re-send at its interval.
        {"0430 of a time-out's reversal", credit, {E(Ev::Timeout)}, E(Ev::ReversalAnswered)},
        {"0430 of a 129's reversal", credit, {E(Ev::Approve), E(Ev::NotConfirm129)}, E(Ev::ReversalAnswered)},
        {"0430 lost, the re-send", credit, {E(Ev::Timeout), E(Ev::ReversalLost)}, E(Ev::Timeout)},
        // The paced sender and the kept requests.
        {"pass with an owed reversal", credit, {E(Ev::Timeout, 0, link)}, E(Ev::Timeout)},
        {"pass with a kept 129", credit, {E(Ev::Approve), E(Ev::NotConfirm129, 0, read)}, E(Ev::Pass)},
        {"pass with a kept undo", credit, {E(Ev::Approve), E(Ev::Undo, 0, read)}, E(Ev::Pass)},
        {"pass with a kept time-out", credit, {E(Ev::Timeout, 0, read)}, E(Ev::Timeout)},
        // The start-up's recovery with records to walk, and the journal it replays.
        {"restart, a sale awaiting its answer", credit, {}, E(Ev::Restart), {E(Ev::Timeout)}},
        {"restart, a sale awaiting its confirmation", credit, {E(Ev::Approve)}, E(Ev::Restart), {E(Ev::Timeout)}},
        {"restart, an owed reversal", credit, {E(Ev::Timeout, 0, link)}, E(Ev::Restart), {E(Ev::Timeout)}},
        {"restart, a 129 reversed and unanswered", credit, {E(Ev::Approve), E(Ev::NotConfirm129)}, E(Ev::Restart),
         {E(Ev::Timeout)}},
        {"restart, a kept 129 in the journal", credit, {E(Ev::Approve), E(Ev::NotConfirm129, 0, read)},
         E(Ev::Restart), {E(Ev::Timeout)}},
        {"restart, two sales of two terminals on two days", credit,
         {E(Ev::Later), E(Ev::OtherTerminal)}, E(Ev::Restart), {E(Ev::Timeout)}, kJustBeforeMidnight},
        // A day change: the time-out of a sale of D on D+1, an owed reversal of D sent on D+1.
        {"time-out after midnight", credit, {E(Ev::Later)}, E(Ev::Timeout), {}, kJustBeforeMidnight},
        {"owed reversal of D, pass on D+1", credit, {E(Ev::Timeout, 0, link), E(Ev::NextDay)}, E(Ev::Timeout)},
    },
    {});
}

TEST_F(TransactionLife, SeededRandomWalksOfEightEventsAgreeWithTheTable)
{
    Walk(kWalkCount, [](int walk) { return walk % 4 == 3 ? Kind::PreAuthorisation : Kind::CreditSale; },
         "random walks");
}

TEST_F(TransactionLife, SeededRandomWalksOfSeveralTerminalsAgreeWithTheTable)
{
    Walk(kTerminalWalkCount, [](int walk) { return walk % 2 ? Kind::Cancellation : Kind::CreditSale; },
         "random walks of several terminals", true);
}

TEST_F(TransactionLife, SeededRandomWalksOfADebitSaleOrACancellationAgreeWithTheTable)
{
    Walk(kCancellationWalkCount,
         [](int walk) {
             return walk % 4 == 2 ? Kind::DebitSale : walk % 2 ? Kind::CancelByReference : Kind::Cancellation;
         },
         "random walks of a debit sale or a cancellation");
}

}  // namespace
