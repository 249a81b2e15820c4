// transaction_life_model_cancellation.h - a part of the life model's walks, included once, in order, by
// transaction_life_model_test.cpp into its one translation unit (no other file may include it).
// A sale's own terminal beside its cancellation, cancellations of ended sales, undos of parked
// requests: the fixture SaleBesideItsCancellation, its words and its walks.

#pragma once

namespace {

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

}  // namespace
