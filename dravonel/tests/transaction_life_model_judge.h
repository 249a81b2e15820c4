// transaction_life_model_judge.h - a part of the bank life model's walks, included once, in order, by
// transaction_life_model_test.cpp into its one translation unit (no other file may include it).
// The judge: what the module did, read back from its frames (TakeFrames(), JudgeFrame()), its
// replies (TakeReplies(), HeardFrom()), its log records and time-out table, each step compared
// with the table's row (Match()), and what must hold whatever the table says: Rules() at every
// step, LastWord() and DayOfPasses() as a walk ends, Judge() and Settle() at the end of every walk.
//   - a new rule that holds at every step: Rules(); one of the frames: JudgeFrame(); one that
//     holds once the walk is over: Judge() (after the day of passes and after the restart);
//   - what the module may do in a step beside the row (a choice the records show): Match().

#pragma once

namespace {

// The frames sent since the last look, as "MTI whose" (sorted). What is seen is counted on the
// transactions, and the rules of the frames are judged in their order: nothing refused or
// confirmed is reversed, no 0420 after its 0430, a 0420 carries the card.
std::vector<std::string> TransactionLife::TakeFrames(std::string* broken)
{
    std::vector<std::string> out;
    for (const banktest::HostMessage& m : SentHostMessages()) {
        if (m.kind == kAnsweredMark) {
            const std::string* who = Whose(m.routing.substr(2, 6), DateOf(m.message));
            if (who && (*who)[0] == 'T') LiveOf(*who).answered = true;
            continue;
        }
        std::string mti = m.message.substr(0, 4);
        // The company's own exchanges (its opening, a table load) are not the walk's.
        if (mti == "0800") continue;
        std::string nsu;
        hostsim::IsoMessage iso;
        const bool parsed = banktest::ParseHostMessage(m.message, &iso);
        const std::string mmdd = parsed && iso.fields.count(13) ? iso.fields.at(13) : std::string();
        if (mti == "0420") {
            nsu = m.routing.substr(2, 6);
            reversalWire_[nsu + mmdd] = m.message;
        } else if (parsed && iso.fields.count(11)) {
            nsu = iso.fields.at(11);
            // A chip non-confirmation tells the host through a 0202 of its own.
            if (mti == "0202" && iso.fields.count(39) && iso.fields.at(39) == "01") mti = "0202N";
        }
        const std::string* who = Whose(nsu, mmdd);
        const std::string tag = who ? *who : "NSU " + nsu;
        out.push_back(mti + " " + tag);
        if (who) JudgeFrame(m, mti, tag, broken);
        if (tag == "original") {
            // Reversed only once its terminal gave it up, and never after its 0202.
            if (mti == "0420") {
                if (!originalGaveUp_ && broken->empty()) *broken = "the original sale was reversed";
                if (originalConfirmations_ > 0 && broken->empty())
                    *broken = "the original sale was confirmed (0202) and then reversed";
                if (m.message.find(banktest::kMadeSaleCard) == std::string::npos && broken->empty())
                    *broken = "the 0420 of the original went without the card";
                ++originalReversals_;
            }
            if (mti == "0202") {
                if (originalReversals_ > 0 && broken->empty())
                    *broken = "the original sale was reversed and then confirmed (0202)";
                ++originalConfirmations_;
            }
            continue;
        }
        if (!who || tag[0] != 'T') continue;
        Live& l = LiveOf(tag);
        if (mti == "0202N") {
            if (l.reversals > 0 && broken->empty()) *broken = tag + " was reversed and then not confirmed (0202)";
            ++l.nonConfirmations;
        }
        if (mti == "0420") {
            if (l.answered && broken->empty()) *broken = "a 0420 of " + tag + " went after its 0430";
            // A reversal goes again once its answer interval passed with no 0430, at a start, or
            // when its terminal asks for it again (135): never twice at once.
            if (l.lastReversalAt >= 0 && l.startsAtLastReversal == g_starts && !sendsAgainAnyway_ &&
                l.reversalAsks < 2 &&
                now_ - l.lastReversalAt < lifemodel::kAnswerTimeout && broken->empty())
                *broken = "a 0420 of " + tag + " went again " + std::to_string(now_ - l.lastReversalAt) +
                          " s after its last, within its answer interval and with no start between";
            l.lastReversalAt = now_;
            l.startsAtLastReversal = g_starts;
            if (l.hostSaid == lifemodel::Answer::Refused && !l.refusalUnrecorded && broken->empty())
                *broken = "the host refused " + tag + " and it was reversed";
            if (l.confirmations > 0 && broken->empty()) *broken = tag + " was confirmed (0202) and then reversed";
            if (l.confirmed && broken->empty())
                *broken = tag + " was approved and confirmed by its terminal, and then reversed";
            if (m.message.find(CardOf(tag)) == std::string::npos && !l.reversalWithoutCard) {
                l.reversalWithoutCard = true;
                if (broken->empty()) *broken = "the 0420 of " + tag + " went without the card";
            }
            ++l.reversals;
        }
        if (mti == "0420" && l.nonConfirmations > 0 && broken->empty())
            *broken = tag + " was not confirmed (0202) and then reversed";
        if (mti == "0202") {
            if (l.reversals > 0 && broken->empty()) *broken = tag + " was reversed and then confirmed (0202)";
            ++l.confirmations;
        }
    }
    SentHostMessages().clear();
    std::sort(out.begin(), out.end());
    return out;
}

Live& TransactionLife::LiveOf(const std::string& tag) { return live_[size_t(std::stoi(tag.substr(1)) - 1)]; }

// The date (bit 13, MMDD) a frame carries; empty when it has none.
std::string TransactionLife::DateOf(const std::string& message)
{
    hostsim::IsoMessage iso;
    return banktest::ParseHostMessage(message, &iso) && iso.fields.count(13) ? iso.fields.at(13) : std::string();
}

// The walk's transaction ("T1", "original") a frame's NSU names, the latest one given it; null
// when none. A day's NSUs come round again on that day of the next month: where two share one,
// the frame's date tells them apart.
const std::string* TransactionLife::Whose(const std::string& nsu, const std::string& mmdd)
{
    const std::string *last = nullptr, *dated = nullptr;
    const auto [from, to] = nsus_.equal_range(nsu);
    for (auto i = from; i != to; ++i) {
        if ((i->second[0] == 'T' ? LiveOf(i->second).mmdd : originalMmdd_) == mmdd) dated = &i->second;
        last = &i->second;
    }
    return dated ? dated : last;
}

// What a frame of a followed transaction carries: its transaction's amount (a 0420 its
// request's, a cancellation its sale's) and card; and a 0420's field 11 is not one a 0420 of
// the same day carried already (before a restart too).
void TransactionLife::JudgeFrame(const banktest::HostMessage& m, const std::string& mti, const std::string& tag, std::string* broken)
{
    hostsim::IsoMessage iso;
    std::string why;
    if (!hostsim::ParseIso(reinterpret_cast<const uint8_t*>(m.message.data()), m.message.size(), &iso, &why,
                           hostsim::Layout::Bank))
        return;
    const bool original = tag == "original";
    if (!original && tag[0] != 'T') return;
    const std::string amount = original ? std::string(banktest::kMadeSaleAmount) : LiveOf(tag).amount;
    const std::string card = original ? std::string(banktest::kMadeSaleCard) : CardOf(tag);
    if (iso.fields.count(4) && iso.fields.at(4) != amount && broken->empty())
        *broken = "the " + mti + " of " + tag + " carries the amount " + iso.fields.at(4) + ", not " + amount;
    // A transaction is of one day: the day file it lies in (where its NSU counts), which its
    // request's fields 13 and 7 and its 0202's and 0420's field 13 carry.
    const std::string itsDay = original ? originalMmdd_ : LiveOf(tag).mmdd;
    if (iso.fields.count(13) && iso.fields.at(13) != itsDay && broken->empty())
        *broken = "the " + mti + " of " + tag + " carries field 13 " + iso.fields.at(13) + ", its day " + itsDay;
    if ((mti == "0200" || mti == "0400") && iso.fields.count(7) && iso.fields.at(7).substr(0, 4) != itsDay &&
        broken->empty())
        *broken = "the " + mti + " of " + tag + " carries field 7 " + iso.fields.at(7) + ", its day " + itsDay;
    for (const int f : {2, 35})
        if (iso.fields.count(f) && iso.fields.at(f).find(card) == std::string::npos && broken->empty())
            *broken = "the " + mti + " of " + tag + " carries field " + std::to_string(f) + " " +
                      iso.fields.at(f).substr(0, 6) + "..., not its card";
    if (mti != "0420" || !iso.fields.count(11)) return;
    const int day = (startOfDay_ + now_) / lifemodel::kDaySeconds;
    if (!reversalNumbers_.insert({day, iso.fields.at(11)}).second && broken->empty())
        *broken = "the 0420 of " + tag + " repeats field 11 " + iso.fields.at(11) + " of a 0420 of the same day";
}

// The card of the transaction: the first is of the walk's kind, the newer ones credit sales
// (or cancellations, of the same card).
std::string TransactionLife::CardOf(const std::string& tag) const
{
    return kind_ == Kind::DebitSale && tag == "T1" ? kDebitCard : banktest::kMadeSaleCard;
}

std::vector<std::string> TransactionLife::TakeReplies()
{
    std::vector<std::string> out;
    replyTerminals_.clear();
    for (const auto& r : SentReplies()) {
        const coresim::DecodedReply d = banktest::Decode(r);
        std::string text = d.items.empty() ? "" : d.items[0].data;
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out.push_back(std::to_string(int(d.result)) + " " + text);
        replyTerminals_.push_back(d.terminalId);
    }
    SentReplies().clear();
    return out;
}

// What each terminal was first told of its transaction, from the step's replies: an approval or
// a refusal. Not an answer about one: the undo's receipt, a refused new request (no transaction
// made), the opening's and the load's own replies.
void TransactionLife::HeardFrom(const Event& e, const std::vector<std::string>& replies, size_t liveBefore)
{
    if (e.ev == Ev::Opening || e.ev == Ev::TableLoad) return;
    const bool asked = e.ev == Ev::NewRequest || e.ev == Ev::OtherTerminal || e.ev == Ev::OtherTerminalSale ||
                       e.ev == Ev::SaleAcrossMidnight ||
                       e.ev == Ev::UndoRacing ||
                       e.ev == Ev::Cancel54 || e.ev == Ev::Cancel58;
    if (asked && live_.size() == liveBefore) return;
    for (size_t k = 0; k < replies.size(); ++k) {
        const std::string& r = replies[k];
        if (r.find("Desfaz. recebido") != std::string::npos || r.find("Trn. desfeita") != std::string::npos ||
            r.find("Transacao em andamento") != std::string::npos)
            continue;
        for (int i = int(live_.size()) - 1; i >= 0; --i) {
            if (TerminalId(liveTerminal_[size_t(i)]) != replyTerminals_[k]) continue;
            if (live_[size_t(i)].heard == lifemodel::Answer::None)
                live_[size_t(i)].heard = r.rfind("0 ", 0) == 0 ? lifemodel::Answer::Approved : lifemodel::Answer::Refused;
            break;
        }
    }
}

// The 0610's field 39 for the host's probe of a transaction ("" when no 0610 went).
std::string TransactionLife::ProbeAnswer(const std::string& nsu, const std::string& mmdd)
{
    static uint32_t trace = 0;
    hostsim::ProbeTarget target;
    target.establishment = "000001234567890";
    target.nsu = nsu;
    target.mmdd = mmdd;
    hostsim::Answer probe = hostsim::BuildProbe(target, &trace);
    std::string wire, why;
    if (!hostsim::BuildIso(probe.message, &wire, &why, hostsim::Layout::Bank)) return "(no probe: " + why + ")";
    const size_t before = SentHostMessages().size();
    Deliver(wire);
    std::string code;
    if (SentHostMessages().size() == before + 1) {
        hostsim::IsoMessage answer;
        if (banktest::ParseHostMessage(SentHostMessages().back().message, &answer) && answer.mti == "0610")
            code = answer.fields.count(39) ? answer.fields.at(39) : "(no 39)";
    }
    SentHostMessages().resize(before);
    return code;
}

std::string TransactionLife::Join(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : ", ") + x;
    return "[" + s + "]";
}

// The transaction's exchange (not a reversal's) in the module's time-out table, by its NSU and
// its log date (a day's NSUs come round again on that day of the next month); null when none.
const TimeoutTableEntry* TransactionLife::InTable(const std::string& nsu, const std::string& mmdd)
{
    const TimeoutTable& t = PendingExchanges();
    for (int i = 0; i < t.count; ++i) {
        const TimeoutTableEntry& e = t.entries[i];
        if (e.internalCode != kTimeoutReversal && nsu.size() == 6 && mmdd.size() == 4 &&
            std::memcmp(e.nsu, nsu.data(), 6) == 0 &&
            std::memcmp(e.logDate, mmdd.data(), 4) == 0 && std::memcmp(e.establishment, "000001234567890", 15) == 0)
            return &e;
    }
    return nullptr;
}

// Whether the transaction's exchange waits in the module's time-out table.
bool TransactionLife::WaitsInTable(const std::string& nsu, const std::string& mmdd) { return InTable(nsu, mmdd) != nullptr; }

// Whether the transaction's waiting exchange is marked undone (its terminal's undo came).
bool TransactionLife::UndoAskedInTable(const std::string& nsu, const std::string& mmdd)
{
    const TimeoutTableEntry* e = InTable(nsu, mmdd);
    return e && e->undoRequested != 0;
}

// The day (ddmmyyyy) of a time of the walk, by the calendar (not by the module).
std::string TransactionLife::DateAt(int at) const
{
    const time_t t = time_t(start_ + at);
    struct tm tm;
    localtime_r(&t, &tm);
    char text[40];
    std::snprintf(text, sizeof text, "%02d%02d%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
    return text;
}

std::string TransactionLife::StateText(uint8_t state, bool card)
{
    return "state " + std::to_string(int(state)) + (card ? " with card copy" : " without card copy");
}

// Whether the step, as seen, is one of the ways the table allows; "" when it is (the world it
// leads to in *next), else what differs from the nearest way.
std::string TransactionLife::Match(const lifemodel::Expect& x, const Event& e, const std::vector<std::string>& frames,
                                   const std::vector<std::string>& replies, lifemodel::World* next)
{
    std::string first;
    for (const lifemodel::Alt& a : x.alts) {
        if (a.died != died_) continue;
        std::string why;
        // The frames: the required ones all, and nothing but them and the ones that may go.
        std::vector<std::string> rest = frames;
        for (const std::string& f : a.frames) {
            const auto it = std::find(rest.begin(), rest.end(), f);
            if (it == rest.end()) {
                why = "expected frames " + Join(a.frames) + (a.optional.empty() ? "" : " (may go: " + Join(a.optional) + ")") +
                      ", got " + Join(frames);
                break;
            }
            rest.erase(it);
        }
        if (why.empty())
            for (const std::string& f : rest)
                if (std::find(a.optional.begin(), a.optional.end(), f) == a.optional.end()) {
                    why = "expected frames " + Join(a.frames) +
                          (a.optional.empty() ? "" : " (may go: " + Join(a.optional) + ")") + ", got " + Join(frames);
                    break;
                }
        lifemodel::World w = a.next;
        if (why.empty()) {
            lifemodel::Model::Saw(w, frames);
            // A 0420 answered from inside its send is settled by its 0430.
            if (e.fault == Fault::AnswerInSend)
                for (size_t i = 0; i < w.txns.size(); ++i)
                    if (live_.size() > i && live_[i].answered && w.txns[i].sent) {
                        std::vector<std::string> none;
                        lifemodel::Model::Apply(w, int(i), Ev::ReversalAnswered, true, &none, &none, nullptr);
                        w.txns[i].sent = false;
                    }
        }
        // The records.
        if (why.empty() && w.txns.size() != live_.size())
            why = "expected " + std::to_string(w.txns.size()) + " transactions, the module has " +
                  std::to_string(live_.size());
        for (size_t i = 0; why.empty() && i < w.txns.size(); ++i) {
            const lifemodel::Txn& t = w.txns[i];
            const Seen s = Record(live_[i].nsu, live_[i].mmdd);
            if (!s.read) why = lifemodel::Tag(int(i)) + "'s record cannot be read";
            else if (s.state != t.state || s.card != t.card)
                why = lifemodel::Tag(int(i)) + ": expected " + StateText(t.state, t.card) + ", got " +
                      StateText(s.state, s.card);
            else if (WaitsInTable(live_[i].nsu, live_[i].mmdd) != t.exchange)
                why = lifemodel::Tag(int(i)) + (t.exchange ? ": expected its exchange waiting, it is gone"
                                                           : ": expected its exchange gone, it waits");
            else if (t.exchange && UndoAskedInTable(live_[i].nsu, live_[i].mmdd) != t.undoAsked)
                why = lifemodel::Tag(int(i)) + (t.undoAsked ? ": expected its exchange marked undone, it is not"
                                                            : ": expected its exchange not marked undone, it is");
            else if (s.date != DateAt(t.at) || live_[i].mmdd != DateAt(t.at).substr(2, 2) + DateAt(t.at).substr(0, 2))
                why = lifemodel::Tag(int(i)) + ": its request went on " + DateAt(t.at) + ", its record says " +
                      s.date + " and its request's log date " + live_[i].mmdd;
        }
        if (why.empty() && w.original != 0) {
            const Seen o = Record(originalNsu_, originalMmdd_);
            if (!o.read || o.state != w.original)
                why = "original: expected state " + std::to_string(int(w.original)) + ", got " +
                      (o.read ? std::to_string(int(o.state)) : "no record");
        }
        // The replies.
        if (why.empty()) {
            if (a.anyReply) {
            } else if (a.replyFree) {
                for (const std::string& r : replies)
                    if (r[0] == '0' && r[1] == ' ') why = "expected no approval, got " + Join(replies);
            } else if (replies != a.replies) {
                why = "expected replies " + Join(a.replies) + ", got " + Join(replies);
            }
        }
        if (why.empty()) {
            *next = w;
            return "";
        }
        if (first.find(why) == std::string::npos) first += (first.empty() ? "" : " | or: ") + why;
    }
    return first.empty() ? "no way for the step" : first;
}

// What must hold whatever the table says, judged on the module's records after the step.
std::string TransactionLife::Rules(const Event& e, bool pass, const std::vector<std::string>& replies, const lifemodel::World& w)
{
    // Once a restart and the answer time-out are past, nothing of the recovery's reach awaits
    // an answer without its exchange.
    if (restarted_ && e.ev == Ev::Timeout && e.fault == Fault::None)
        for (size_t i = 0; i < live_.size() && i < w.txns.size(); ++i) {
            const Seen r = Record(live_[i].nsu, live_[i].mmdd);
            if (r.read && r.state == 1 && !w.txns[i].exchange && w.InReach(w.txns[i]))
                return lifemodel::Tag(int(i)) + " still awaits its answer after a restart and a time-out";
        }
    if (pass && TheLink().waits > 1)
        return "one pass of the main loop waited " + std::to_string(TheLink().waits) + " times for the link's room";
    if (TheLink().waitsUnderMutex > 0)
        return std::to_string(TheLink().waitsUnderMutex) + " waits for the link's room with the module mutex held";
    const bool takesNoReply = e.ev == Ev::Confirm128 || e.ev == Ev::Confirm130 || e.ev == Ev::NotConfirm129 ||
                              e.ev == Ev::NotConfirm131 || e.ev == Ev::Resend134 || e.ev == Ev::Reverse135 ||
                              e.ev == Ev::ReversalAnswered;
    if (takesNoReply && !replies.empty()) return "a reply " + Join(replies) + " to a message that takes none";
    if ((e.ev == Ev::Undo || e.ev == Ev::UndoWrongNid || e.ev == Ev::NewRequest || e.ev == Ev::OtherTerminal ||
         e.ev == Ev::OtherTerminalSale || e.ev == Ev::SaleAcrossMidnight || e.ev == Ev::Cancel54 ||
         e.ev == Ev::Cancel58) &&
        replies.size() > 1)
        return "more than one reply to one request: " + Join(replies);
    // A 0202 goes only once its record says confirmed: none went for a record still awaiting its
    // confirmation (the frames of a step that died are judged too).
    for (size_t i = 0; i < live_.size(); ++i)
        if (live_[i].confirmations > 0) {
            const Seen c = Record(live_[i].nsu, live_[i].mmdd);
            if (c.read && c.state == 2)
                return "a 0202 of " + lifemodel::Tag(int(i)) + " went, and its record still awaits its confirmation";
        }
    if (!originalNsu_.empty() && originalConfirmations_ > 0) {
        const Seen o = Record(originalNsu_, originalMmdd_);
        if (o.read && o.state == 2) return "a 0202 of the original went, and its record still awaits its confirmation";
    }
    // An original that an approved cancellation not reversed holds reads cancelled.
    if (!originalNsu_.empty() && !originalGone_) {
        for (size_t i = 0; i < live_.size(); ++i) {
            if (i < w.txns.size() && !(lifemodel::ClassOf(w.txns[i].kind) & lifemodel::kMarks)) continue;
            const Seen c = Record(live_[i].nsu, live_[i].mmdd);
            if (!c.read || (c.state != 4 && c.state != 2 && c.state != 132) ||
                live_[i].hostSaid != lifemodel::Answer::Approved || live_[i].reversals)
                continue;
            const Seen o = Record(originalNsu_, originalMmdd_);
            if (o.read && o.state != 135)
                return "the original reads state " + std::to_string(int(o.state)) + " while " +
                       lifemodel::Tag(int(i)) + ", approved and not reversed, holds it";
        }
    }
    return "";
}

// The terminal's last word for what awaits it: a confirmation of what it was told approved (or
// never told of), none of what it was told failed. The original of a cancellation by reference
// awaiting its confirmation is confirmed by its terminal too.
// A terminal whose latest request had no reply (the module died or stopped before it, or it was
// lost) undoes that request at its next contact: a sale awaiting its word, or an approved
// cancellation (54), which takes no confirmation. UndoesUnheard: whether transaction i is such a
// request, its terminal's latest, that the undo acts on.
bool TransactionLife::UndoesUnheard(const lifemodel::World& w, size_t i)
{
    if (i >= w.txns.size() || i >= live_.size()) return false;
    const Seen s = Record(live_[i].nsu, live_[i].mmdd);
    const int terminal = liveTerminal_[i];
    // (A terminal whose last request was refused without a record cannot undo this one.)
    bool latest = !w.RefusedLast(terminal);
    for (size_t j = i + 1; j < live_.size(); ++j) latest = latest && liveTerminal_[j] != terminal;
    return s.read && latest && !w.txns[i].spoke && live_[i].heard == lifemodel::Answer::None &&
           w.undoneParkedTerminal != terminal && w.parkedTerminal != terminal &&
           lifemodel::Model::UndoReaches(w, w.txns[i]) &&
           lifemodel::Model::ActedOnByUndo(lifemodel::Model::UndoAct(w.txns[i]));
}

void TransactionLife::LastWord(const lifemodel::World& w)
{
    for (size_t i = 0; i < w.txns.size(); ++i) {
        const Seen s = Record(live_[i].nsu, live_[i].mmdd);
        const int terminal = liveTerminal_[i];
        if (UndoesUnheard(w, i)) {
            UndoRequest(true, terminal);
            live_[i].undoneUnheard = true;
            live_[i].gaveUp = true;
            continue;
        }
        if (s.read && s.state == 2 && !w.txns[i].spoke && live_[i].heard != lifemodel::Answer::Refused)
            Tell(kPdvConfirmation, int(i));
    }
    if (lifemodel::OriginalAwaits(kind_) && !w.originalSpoke) {
        const Seen o = Record(originalNsu_, originalMmdd_);
        if (o.read && o.state == 2) ConfirmOriginal();
    }
    SentReplies().clear();
}

// One pass at the clock given, the host answering every 0420 that went; the frames sent.
size_t TransactionLife::PassAt(int clock, std::string* broken)
{
    SetClock(clock);
    TheLink().waits = TheLink().waitsUnderMutex = 0;
    main_loop_pass();
    const size_t sent = TakeFrames(broken).size();
    TakeReplies();
    if (!broken->empty()) return sent;
    for (Live& l : live_)
        if (l.reversals > 0 && !l.answered) {
            AnswerReversal(reversalWire_[l.nsu + l.mmdd]);
            l.answered = true;
        }
    if (originalReversals_ > 0 && !originalAnswered_) {
        AnswerReversal(reversalWire_[originalNsu_ + originalMmdd_]);
        originalAnswered_ = true;
    }
    TakeFrames(broken);
    return sent;
}

// Whether the module holds nothing it owes or waits for: a pass then does nothing but look at
// the day (the other terminals' exchanges that never end aside).
bool TransactionLife::Idle()
{
    const TimeoutTable& t = PendingExchanges();
    for (int i = 0; i < t.count; ++i)
        if (t.entries[i].expiry != UINT32_MAX) return false;
    return PendingReversalCount() == 0 && KeptRequestCount() == 0 && KeptOutcomeCount() == 0 &&
           OwedConfirmationCount() == 0 && UnreadLogFileCount() == 0;
}

// A day of the module's passes with no restart, crossing midnight, the link and the log
// serving and the host answering every 0420. A pass is made every second while the module
// holds something; while it holds nothing the clock goes on to the next midnight (a pass there
// would do nothing but look at the day), then to the day's end.
std::string TransactionLife::DayOfPasses(int startOfDay)
{
    std::string broken;
    const int end = now_ + lifemodel::kDaySeconds + lifemodel::kTimeoutSeconds;
    int busy = 0;
    while (now_ < end) {
        const int midnight = ((startOfDay + now_) / lifemodel::kDaySeconds + 1) * lifemodel::kDaySeconds - startOfDay;
        int next = now_ + (busy > 600 ? 60 : lifemodel::kPassSeconds);
        if (Idle()) next = std::max(next, std::min(end, midnight - 1));
        PassAt(next, &broken);
        if (!broken.empty()) return broken;
        busy = Idle() ? 0 : busy + 1;
    }
    return "";
}

// The record read in the day file of MMDD (its request's field 13) is dated that day.
std::string TransactionLife::OfItsDay(const Seen& s, const std::string& mmdd)
{
    if (!s.read || mmdd.size() != 4) return "";
    if (s.date.size() == 8 && s.date.substr(0, 2) == mmdd.substr(2, 2) && s.date.substr(2, 2) == mmdd.substr(0, 2))
        return "";
    return "'s record, in the day file " + mmdd + ", is dated " + s.date;
}

// What must hold of each transaction once its terminal's last word and the module's own work
// are done.
std::string TransactionLife::Judge(const lifemodel::World& w)
{
    // Every reversal owed has gone and been answered, or was found no longer owed: nothing is
    // left on the paced sender's list to be tried (and the operator told it waits) for ever.
    if (PendingReversalCount() != 0) {
        std::string listed;
        for (int i = 0; i < PendingReversalCount(); ++i) {
            const PendingReversal* r = PendingReversalAt(i);
            listed += " " + std::string(r->nsu, 6) + " (state to write " + std::to_string(int(r->mark)) + ")";
        }
        return "the module still lists as owed:" + listed;
    }
    for (size_t i = 0; i < w.txns.size(); ++i) {
        const Live& l = live_[i];
        const Seen s = Record(l.nsu, l.mmdd);
        const std::string tag = lifemodel::Tag(int(i));
        if (!s.read) return tag + "'s record cannot be read at the end";
        if (const std::string why = OfItsDay(s, l.mmdd); !why.empty()) return tag + why;
        // What was kept for a later pass has been done by now: the record says what its rows
        // (in the order they came, or the recovery's first) leave.
        // (One still waiting for its answer, or approved and then confirmed here, is past what
        // the rows say.)
        const bool moved = w.txns[i].exchange || (w.txns[i].state == 2 && !w.txns[i].spoke);
        if (!w.txns[i].kept.empty() && !moved) {
            // In any order: a later word of the terminal may have been done before a kept one.
            std::vector<Event> order = w.txns[i].kept;
            std::sort(order.begin(), order.end(), [](const Event& a, const Event& b) { return a.ev < b.ev; });
            std::vector<lifemodel::Alt> ways(1);
            do {
                lifemodel::World only = w;
                for (size_t j = 0; j < only.txns.size(); ++j)
                    if (j != i) only.txns[j].kept.clear();
                only.txns[i].kept = order;
                std::vector<lifemodel::Alt> one(1);
                one[0].next = only;
                lifemodel::Model::AddPending(only, &one);
                ways.insert(ways.end(), one.begin() + 1, one.end());
            } while (std::next_permutation(order.begin(), order.end(),
                                           [](const Event& a, const Event& b) { return a.ev < b.ev; }));
            // A time-out kept for its record may meet the recovery's retry first: cancelled.
            bool agrees = s.state == 6 && std::any_of(w.txns[i].kept.begin(), w.txns[i].kept.end(),
                                                      [](const Event& k) { return k.ev == Ev::Timeout; });
            std::string states;
            for (size_t a = 1; a < ways.size(); ++a) {
                agrees = agrees || ways[a].next.txns[i].state == s.state;
                states += " " + std::to_string(int(ways[a].next.txns[i].state));
            }
            if (!agrees)
                return tag + " kept rows never done: expected state" + states + ", got " +
                       std::to_string(int(s.state));
        }
        // Left awaiting its answer in a day file older than the recovery's reach: as the rows say.
        if (w.txns[i].state == 1 && !w.txns[i].exchange && w.txns[i].kept.empty()) continue;
        const bool refused = l.hostSaid == lifemodel::Answer::Refused && !l.refusalUnrecorded;
        if (!(lifemodel::ClassOf(w.txns[i].kind) & lifemodel::kFinancial) || refused) {
            if (l.reversals > 0) return tag + " takes no reversal and was reversed";
            if (s.state == 1 && !refused) return tag + " still awaits its answer";
        } else {
            const bool confirmed = (s.state == 4 || s.state == 132) && l.reversals == 0 &&
                                   l.nonConfirmations == 0 && l.hostSaid == lifemodel::Answer::Approved;
            const bool reversed = (s.state == 5 || s.state == 6 || s.state == 134) && !s.card &&
                                  l.reversals + l.nonConfirmations > 0 &&
                                  (l.reversals == 0 || l.nonConfirmations == 0);
            if (confirmed == reversed)
                return tag + " ends neither confirmed nor reversed once: " + StateText(s.state, s.card) + ", " +
                       std::to_string(l.reversals) + " 0420, " + std::to_string(l.confirmations) + " 0202, " +
                       std::to_string(l.nonConfirmations) + " 0202 not confirming";
        }
        // What its terminal was told stands at the host: a refusal is not approved there (a
        // pre-authorisation that timed out takes no reversal), an approval not reversed unless
        // the terminal gave it up.
        const bool standing = l.hostSaid == lifemodel::Answer::Approved && l.reversals == 0 &&
                              l.nonConfirmations == 0 && s.state != 5 && s.state != 6 && s.state != 134;
        if (l.heard == lifemodel::Answer::Refused && standing && w.txns[i].kind != Kind::PreAuthorisation)
            return tag + ": its terminal was told it failed, and the host holds it approved (" +
                   StateText(s.state, s.card) + ")";
        if (l.heard == lifemodel::Answer::Approved && !l.gaveUp && (l.reversals > 0 || l.nonConfirmations > 0))
            return tag + ": its terminal was told it was approved and did not give it up, and it was reversed";
        // The undo its terminal was answered for is done.
        if (l.undoneUnheard && standing)
            return tag + ": its terminal, which never had its reply, undid it (\"Desfaz. recebido\"), and the host "
                         "holds it approved (" + StateText(s.state, s.card) + ")";
        // The host's view of it agrees with the module's answer to the host's probe.
        if (l.hostSaid == lifemodel::Answer::Approved && (lifemodel::ClassOf(w.txns[i].kind) & lifemodel::kFinancial)) {
            const bool atHost = l.reversals == 0 && l.nonConfirmations == 0;
            const std::string probe = ProbeAnswer(l.nsu, l.mmdd);
            if (atHost != (probe == "00"))
                return tag + ": the host holds it " + (atHost ? "approved" : "reversed") + ", its probe got \"" +
                       probe + "\"";
        }
    }
    // No cancellation stands over a sale the host reversed.
    if (!originalNsu_.empty() && originalReversals_ > 0)
        for (size_t i = 0; i < live_.size(); ++i)
            if (live_[i].hostSaid == lifemodel::Answer::Approved && live_[i].reversals == 0 &&
                (lifemodel::ClassOf(w.txns[i].kind) & lifemodel::kMarks))
                return lifemodel::Tag(int(i)) + ", a cancellation of the original, stands at the host, and the "
                                                "original was reversed there";
    // A sale is cancelled once at the host: no two cancellations of it stand there.
    if (!originalNsu_.empty()) {
        std::string standing;
        for (size_t i = 0; i < live_.size() && i < w.txns.size(); ++i)
            if (live_[i].hostSaid == lifemodel::Answer::Approved && live_[i].reversals == 0 &&
                (lifemodel::ClassOf(w.txns[i].kind) & lifemodel::kMarks))
                standing += (standing.empty() ? "" : " and ") + lifemodel::Tag(int(i));
        if (standing.find(" and ") != std::string::npos)
            return "two cancellations of the original stand at the host: " + standing;
    }
    if (!originalNsu_.empty() && !originalGone_)
        if (const std::string why = OfItsDay(Record(originalNsu_, originalMmdd_), originalMmdd_); !why.empty())
            return "the original" + why;
    // The host's view of the original agrees with the module's probe.
    if (!originalNsu_.empty() && !originalGone_) {
        const std::string probe = ProbeAnswer(originalNsu_, originalMmdd_);
        if ((originalReversals_ == 0) != (probe == "00"))
            return std::string("the host holds the original ") + (originalReversals_ ? "reversed" : "approved") +
                   ", its probe got \"" + probe + "\"";
    }
    // The original reads cancelled only while a cancellation that stands holds it; an original
    // awaiting its confirmation ends confirmed. (Its place holding another module's record, that
    // record is as it was.)
    if (w.original != 0 && originalGone_) {
        const Seen o = Record(originalNsu_, originalMmdd_);
        if (o.read && o.state != w.original)
            return "the record at the original's place, another module's, reads " + std::to_string(int(o.state));
    } else if (w.original != 0) {
        const Seen o = Record(originalNsu_, originalMmdd_);
        bool held = false, heldForGood = false;
        for (size_t i = 0; i < live_.size(); ++i) {
            const Seen c = Record(live_[i].nsu, live_[i].mmdd);
            // (A sale of another terminal in the walk holds nothing.)
            const bool stands = c.read && live_[i].hostSaid == lifemodel::Answer::Approved && live_[i].reversals == 0 &&
                                (lifemodel::ClassOf(w.txns[i].kind) & lifemodel::kMarks);
            held = held || (stands && (c.state == 2 || c.state == 4 || c.state == 132));
            // A 58 its terminal confirmed (a 54 may still be undone, its sale's copy kept).
            heldForGood = heldForGood || (stands && (c.state == 4 || c.state == 132) &&
                                          lifemodel::ClassOf(w.txns[i].kind) == lifemodel::kRefCancelClass);
        }
        if (o.read && o.state == 135 && !held) return "the original reads cancelled, and no cancellation of it stands";
        // Held for good by a confirmed cancellation by reference, it keeps no card copy for a give-back.
        if (o.read && o.state == 135 && heldForGood && o.card)
            return "the original, held by a confirmed cancellation, keeps its card copy";
        if (o.read && o.state != 135 && held) return "a cancellation stands, and the original reads " + std::to_string(int(o.state));
        // Given up by its terminal, it ends reversed once with its card, its 0430 come (or
        // cancelled); else confirmed once (4, or 132 by its pending confirmation).
        if (lifemodel::OriginalAwaits(kind_) && o.read && o.state != 135 && originalGaveUp_ &&
            !((o.state == 6 || o.state == 134) && !o.card && originalReversals_ > 0 && originalConfirmations_ == 0))
            return "the original, given up by its terminal, ends in " + StateText(o.state, o.card) + " with " +
                   std::to_string(originalReversals_) + " 0420 and " + std::to_string(originalConfirmations_) +
                   " 0202";
        // The host's probe of a sale its terminal gave up hears that it does not stand.
        if (lifemodel::OriginalAwaits(kind_) && o.read && o.state != 135 && originalGaveUp_) {
            const std::string probe = ProbeAnswer(originalNsu_, originalMmdd_);
            if (probe != "78") return "the host's probe of the original, given up by its terminal, got \"" + probe + "\"";
        }
        if (lifemodel::OriginalAwaits(kind_) && o.read && o.state != 135 && !originalGaveUp_ &&
            !((o.state == 4 && originalConfirmations_ == 1) || (o.state == 132 && originalConfirmations_ >= 1)))
            return "the original ends in state " + std::to_string(int(o.state)) + " with " +
                   std::to_string(originalConfirmations_) + " 0202";
    }
    return "";
}

// The end of the walk: after the terminal's last word and a day of passes with no restart (what
// the walk left owed is done by the passes alone); a walk that met a fault is judged again
// after an ordinary restart two days later and its passes.
std::string TransactionLife::Settle(const lifemodel::World& w, bool faulted)
{
    LastWord(w);
    std::string f = DayOfPasses(w.startOfDay);
    // An original given back during the passes is confirmed by its terminal, which had not
    // said its word about it.
    if (f.empty() && lifemodel::OriginalAwaits(kind_) && !w.originalSpoke &&
        Record(originalNsu_, originalMmdd_).state == 2) {
        ConfirmOriginal();
        SentReplies().clear();
        PassAt(now_ + lifemodel::kPassSeconds, &f);
    }
    if (f.empty()) f = Judge(w);
    if (!f.empty()) return "after a day of passes with no restart: " + f;
    if (!faulted) return "";
    SetClock(now_ + 2 * lifemodel::kDaySeconds);
    RestartModule();
    std::string broken;
    // Each pass a time-out apart (the pace of the owed sends); done once one after the first
    // sends nothing.
    for (int round = 0; round < 4; ++round) {
        const size_t sent = PassAt(now_ + lifemodel::kTimeoutSeconds, &broken);
        if (!broken.empty()) return "after a restart two days later: " + broken;
        if (round > 0 && sent == 0) break;
    }
    f = Judge(w);
    if (!f.empty()) return "after a restart two days later: " + f;
    return "";
}

}  // namespace
