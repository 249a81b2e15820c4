// transaction_life_model_approval.h - a part of the life model's walks, included once, in order, by
// transaction_life_model_test.cpp into its one translation unit (no other file may include it).
// The walks rooted at the sale's approval: the fixture FromTheSalesApproval, with its alphabet
// (Ev and its moves, what each enables), its harness (ActOn(), Play(), the kills), its judge
// (FinishAndJudge() at the end of every walk) and its searches (Search(), RandomWalks()).
//   - a new event: a value of Ev (before kMidnight to have the searches draw it), its name in
//     EvName(), what it enables in Enabled()/AdvancePic(), and its case in ActOn();
//   - a new rule: FinishAndJudge();
//   - a new named walk: transaction_life_model_approval_walks.h; a new search or random walk:
//     transaction_life_model_approval_searches.h.

#pragma once

namespace {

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

}  // namespace
