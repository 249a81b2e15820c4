// transaction_life_model_random_walks.h - a part of the life model's walks, included once, in order, by
// transaction_life_model_test.cpp into its one translation unit (no other file may include it).
// The seeded random walks of the whole alphabet and a fault at each place of each step (the walks
// of kPlaceWalks), with the faults of the module they are known to meet.
//   - an event the random walks must not draw, or draw only after another: the draw below;
//   - a new walk for the sweep of places: a row of kPlaceWalks.

#pragma once

namespace {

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

}  // namespace
