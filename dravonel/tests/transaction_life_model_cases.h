// transaction_life_model_cases.h - a part of the bank life model's walks, included once, in order, by
// transaction_life_model_test.cpp into its one translation unit (no other file may include it).
// The walks of one case each, with a set-up or checks of their own beside the judge's: owed
// reversals and their pace, restarts in one minute, a cancellation's amount, the log calls of a
// cancellation's answer, kept decisions and outcomes, a recovery owed to the passes, undos of
// parked sales, a marked sale and its cancellation on different days.
//   - a new walk of one case: a TEST_F at the end of this file.

#pragma once

namespace {

// A reversal whose re-send meets a log that cannot be read is tried again at the sender's pace, as
// one the link refused; a pending reversal (135) whose mark cannot be written is owed as it came,
// before an earlier word of its terminal kept for a record that could not be read.
TEST_F(TransactionLife, OwedReversalsKeepTheSendersPaceAndTheirPlaceBeforeUnreadWords)
{
    const Fault kill = Fault::Kill, read = Fault::LogReadFails, locked = Fault::LockedReadFails,
                write = Fault::LogWriteFails, link = Fault::LinkRefuses;
    PlayNamed({
        {"0430 lost, its re-send meets an unread record, then a pass", Kind::CreditSale,
         {E(Ev::Timeout), E(Ev::ReversalLost), E(Ev::Timeout, 0, locked), E(Ev::Pass)}},
        {"0430 lost, its re-send meets a log that cannot be read, a pass, then the sender's turn", Kind::CreditSale,
         {E(Ev::Timeout), E(Ev::ReversalLost), E(Ev::Timeout, 0, read), E(Ev::Pass), E(Ev::Timeout)}},
        {"restart, the recovery's 0420 unanswered, its re-send meets an unread record, then a pass",
         Kind::CreditSale, {E(Ev::Restart), E(Ev::Timeout, 0, locked), E(Ev::Pass)}},
        {"undo, next request refused, undo killed, 0430 killed, unread undo, refused 128, unread re-send, pass",
         Kind::CreditSale,
         {E(Ev::Undo), E(Ev::NewRequest), E(Ev::UndoKilled), E(Ev::ReversalAnswered, 0, kill, kCrashReversalAnswered),
          E(Ev::Undo, 0, locked), E(Ev::Confirm128, 0, link), E(Ev::Timeout, 0, locked), E(Ev::Pass)}},
        {"134 unread, then 135 whose write fails, pass", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Resend134, 0, read), E(Ev::Reverse135, 0, write), E(Ev::Pass)}},
        {"134 unread, then 135 whose write fails, restart", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Resend134, 0, read), E(Ev::Reverse135, 0, write), E(Ev::Restart)}},
        {"134 unread, another terminal's sale, 135 whose write fails, its time-out killed", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::Resend134, 0, read), E(Ev::OtherTerminal), E(Ev::Reverse135, 0, write),
          E(Ev::Timeout, 0, kill, kCrashSaleTimedOut)}},
    });
}

// Reversals sent, the module started again within the same minute, more reversals the same day:
// the frames' judgement finds a field 11 that a 0420 of the day carried already.
TEST_F(TransactionLife, ReversalsAfterARestartInTheSameMinuteRepeatNoField11)
{
    PlayNamed({
        {"129's 0420, restart in the same minute, its 0420 again, another sale's 129", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::NotConfirm129), E(Ev::Restart), E(Ev::OtherTerminal), E(Ev::Approve, 1),
          E(Ev::NotConfirm129, 1)}},
        {"time-out's 0420 answered, restart in the same minute, another time-out", Kind::CreditSale,
         {E(Ev::Timeout), E(Ev::ReversalAnswered), E(Ev::Restart), E(Ev::OtherTerminal), E(Ev::Timeout)}},
        {"debit sale's 0420, two restarts in the same minute", Kind::DebitSale,
         {E(Ev::Timeout), E(Ev::Restart), E(Ev::Restart), E(Ev::ReversalAnswered)}},
    });
}

// A cancellation (54) whose amount is not its sale's is refused ("Dados Invalidos"): nothing goes
// to the host and the sale stands as it was; one with its sale's amount goes.
TEST_F(TransactionLife, ACancellationWhoseAmountIsNotItsSalesIsRefused)
{
    struct Case {
        const char* amount;
        bool goes;
    };
    const Case cases[] = {{"000000002001", false}, {"000000001999", false}, {"000000020000", false},
                          {banktest::kMadeSaleAmount, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amount);
        End();
        Begin();
        std::fill(std::begin(keyByte_), std::end(keyByte_), uint8_t(0));
        std::string why;
        ASSERT_TRUE(MakeOriginal(&why)) << why;
        std::vector<uint8_t> r = banktest::Request(
            {std::string(banktest::kMadeSaleCard) + "=29121010000", c.amount, originalNsu_}, 1, 54);
        std::memcpy(&r[4], TerminalId(0).data(), 8);
        r[kReqKeyByte] = 1;
        Handle(r);
        int frames = 0;
        for (const banktest::HostMessage& m : SentHostMessages()) frames += m.message.substr(0, 4) == "0400" ? 1 : 0;
        ASSERT_EQ(SentReplies().size(), c.goes ? 0u : 1u);
        if (!c.goes) {
            const coresim::DecodedReply d = banktest::Decode(SentReplies()[0]);
            ASSERT_FALSE(d.items.empty());
            EXPECT_EQ(d.items[0].data.substr(0, 15), "Dados Invalidos");
        }
        EXPECT_EQ(frames, c.goes ? 1 : 0);
        EXPECT_EQ(Record(originalNsu_, originalMmdd_).state, 4);
    }
}

// The answer of an approved cancellation reads its original where the request found it: its log
// reads and locks are as many when a thousand records of the day lie before the original as when
// none does (the request's own search walks them; the answer does not walk them again).
long g_logCalls = 0;
decltype(nv_sys.pread) g_countedPread = nullptr;
decltype(nv_sys.fcntl) g_countedFcntl = nullptr;
ssize_t CountedPread(int fd, void* buffer, size_t size, off_t offset)
{
    ++g_logCalls;
    return g_countedPread(fd, buffer, size, offset);
}
int CountedFcntl(int fd, int command, void* argument)
{
    ++g_logCalls;
    return g_countedFcntl(fd, command, argument);
}

TEST_F(TransactionLife, AnApprovedCancellationsAnswerDoesNotWalkTheDaysLogAgain)
{
    long calls[2] = {};
    const int before[2] = {0, 1000};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(before[i]);
        End();
        Begin();
        std::fill(std::begin(keyByte_), std::end(keyByte_), uint8_t(0));
        // Other terminals' settled sales of the day, logged before the original.
        for (int n = 0; n < before[i]; ++n) {
            uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
            char text[32];
            std::snprintf(text, sizeof text, "O%07u", unsigned(n) % 10000000u);
            std::memcpy(main + kLogTerminalId, text, 8);
            std::snprintf(text, sizeof text, "9%05u", unsigned(n) % 100000u);
            std::memcpy(main + kLogNsu, text, 6);
            std::memcpy(main + kLogCompany, "EMP00001", 8);
            main[kLogModuleId] = kBankModuleId;
            main[kLogTrnCode] = 48;
            main[kLogState] = 4;
            ASSERT_EQ(InsertTerminalLog("EMP00001", main, complement, nullptr, 0), 0);
        }
        std::string why;
        ASSERT_TRUE(MakeOriginal(&why)) << why;
        nsus_.clear();
        live_.clear();
        liveTerminal_.clear();
        NewTransaction(Kind::Cancellation, 0);
        ASSERT_EQ(live_.size(), 1u);
        const std::string answer = banktest::HostAnswerTo(live_[0].request, "approve");
        g_logCalls = 0;
        g_countedPread = nv_sys.pread;
        g_countedFcntl = nv_sys.fcntl;
        nv_sys.pread = CountedPread;
        nv_sys.fcntl = CountedFcntl;
        Deliver(answer);
        nv_sys.pread = g_countedPread;
        nv_sys.fcntl = g_countedFcntl;
        calls[i] = g_logCalls;
        EXPECT_EQ(Record(originalNsu_, originalMmdd_).state, kTrnOriginalOfCancellation);
        EXPECT_EQ(Record(live_[0].nsu, live_[0].mmdd).state, 4);
    }
    EXPECT_LE(calls[1], calls[0] + 4) << "with none before the original: " << calls[0];
}

// A sale's first word counts: a decision owed to the host with its mark still to write (the log
// did not take it) is the sale's, and a later word of its terminal is judged against it, never
// sent on top of it.
TEST_F(TransactionLife, AWordAfterAnOwedDecisionOfItsSaleSeesTheDecision)
{
    const Fault link = Fault::LinkRefuses, write = Fault::LogWriteFails;
    const Kind credit = Kind::CreditSale;
    PlayNamed({
        {"a 135 whose mark cannot be written, then the chip's 129, a pass", credit,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::ChipNotConfirm129), E(Ev::Pass)}},
        {"a 135 whose mark cannot be written, then the chip's 129 the link refuses, a time-out", credit,
         {E(Ev::Approve), E(Ev::NewRequest), E(Ev::Reverse135, 0, write), E(Ev::ChipNotConfirm129, 0, link),
          E(Ev::Timeout)}},
        {"a 135 whose mark cannot be written, then the chip's 129, a restart", credit,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::ChipNotConfirm129), E(Ev::Restart)}},
        {"a 135 whose mark cannot be written, then 129, a pass", credit,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::NotConfirm129), E(Ev::Pass)}},
        {"a 135 whose mark cannot be written, then 134, a pass", credit,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::Resend134), E(Ev::Pass)}},
        {"an undo whose mark cannot be written, then 135, a pass", credit,
         {E(Ev::Approve), E(Ev::Undo, 0, write), E(Ev::Reverse135), E(Ev::Pass)}},
        {"an undo whose mark cannot be written, then a 135 kept for a log that cannot be read, passes", credit,
         {E(Ev::Approve), E(Ev::Undo, 0, write), E(Ev::Reverse135, 0, Fault::LogReadFails),
          E(Ev::Timeout, 0, Fault::LockedReadFails), E(Ev::Pass)}},
        {"an undo whose mark cannot be written, then the chip's 129, a pass", credit,
         {E(Ev::Approve), E(Ev::Undo, 0, write), E(Ev::ChipNotConfirm129), E(Ev::Pass)}},
        {"an undo whose mark cannot be written, then the chip's 129 the link refuses, a pass", credit,
         {E(Ev::Approve), E(Ev::Undo, 0, write), E(Ev::ChipNotConfirm129, 0, link), E(Ev::Pass)}},
        {"a 135 whose mark cannot be written, then the chip's 129 the link refuses, a pass", credit,
         {E(Ev::Approve), E(Ev::Reverse135, 0, write), E(Ev::ChipNotConfirm129, 0, link), E(Ev::Pass)}},
        {"a 135 whose mark cannot be written, then 129 the link refuses, a time-out", credit,
         {E(Ev::Approve), E(Ev::NewRequest), E(Ev::Reverse135, 0, write), E(Ev::NotConfirm129, 0, link),
          E(Ev::Timeout)}},
    });
}

// A cancellation answered approved whose record the log does not take still reads sent, its
// outcome kept for the passes: a cancellation of the same sale from another terminal meanwhile
// is refused, as while the first awaits its answer; after a pass that serves it goes.
TEST_F(TransactionLife, ACancellationWhoseOutcomeIsKeptForThePassesHoldsOffAnother)
{
    const Fault write = Fault::LogWriteFails, search = Fault::LogSearchFails, kill = Fault::Kill,
                inSend = Fault::AnswerInSend, torn = Fault::TornRecord;
    const Kind cancellation = Kind::Cancellation;
    PlayNamed({
        {"an approved cancellation the log does not take, then another terminal's", cancellation,
         {E(Ev::Approve, 0, write), E(Ev::OtherTerminal)}},
        {"an approved cancellation the log does not take, a 0430, then another terminal's", cancellation,
         {E(Ev::Approve, 0, write), E(Ev::ReversalAnswered), E(Ev::OtherTerminal)}},
        {"an approved cancellation the log does not take, a 135 it does not take, then another terminal's",
         cancellation, {E(Ev::Approve, 0, write), E(Ev::Reverse135, 0, write), E(Ev::OtherTerminal)}},
        {"an approved cancellation the log does not take, a table load, then another terminal's", cancellation,
         {E(Ev::Approve, 0, write), E(Ev::TableLoad), E(Ev::OtherTerminal)}},
        {"an approved cancellation the log does not take, its terminal's next request", cancellation,
         {E(Ev::Approve, 0, write), E(Ev::NewRequest)}},
        {"an approved cancellation the log does not take, a pass, then another terminal's", cancellation,
         {E(Ev::Approve, 0, write), E(Ev::Pass), E(Ev::OtherTerminal)}},
        // Its reversal is owed with its state still to write, whatever comes after.
        {"an approved cancellation the log does not take, its words, a restart whose search fails", cancellation,
         {E(Ev::Approve, 0, write), E(Ev::TableLoad), E(Ev::Resend134), E(Ev::Confirm130), E(Ev::NotConfirm129),
          E(Ev::Restart, 0, search)}},
        {"an approved cancellation the log does not take, a restart whose search fails", cancellation,
         {E(Ev::Approve, 0, write), E(Ev::Restart, 0, search)}},
        {"a second cancellation approved that the log does not take, at the end", cancellation,
         {E(Ev::Undo, 0, write), E(Ev::Timeout, 0, kill, kCrashSaleTimedOut), E(Ev::NotConfirm129, 0, inSend),
          E(Ev::Confirm128, 0, torn), E(Ev::Confirm128), E(Ev::NewRequest), E(Ev::NewRequest, 1),
          E(Ev::Approve, 1, write)}},
    });
}

// A pre-authorisation still awaiting its answer when the module stopped: the recovery that the
// log did not take is done again at the passes, whatever its terminal said meanwhile.
TEST_F(TransactionLife, APreAuthorisationsRecoveryTheLogDidNotTakeIsDoneAtThePasses)
{
    const Fault write = Fault::LogWriteFails;
    const Kind pre = Kind::PreAuthorisation;
    PlayNamed({
        {"pre-authorisation, restart the log does not take, a time-out", pre,
         {E(Ev::Restart, 0, write), E(Ev::Timeout)}},
        {"pre-authorisation, restart the log does not take, its undo, a time-out", pre,
         {E(Ev::Restart, 0, write), E(Ev::Undo), E(Ev::Timeout)}},
        {"pre-authorisation, restart the log does not take, its undo the log does not take, a time-out", pre,
         {E(Ev::Restart, 0, write), E(Ev::Undo, 0, write), E(Ev::Timeout)}},
        {"pre-authorisation, a 0430, restart the log does not take, its undo the log does not take, a time-out",
         pre, {E(Ev::ReversalAnswered), E(Ev::Restart, 0, write), E(Ev::Undo, 0, write), E(Ev::Timeout)}},
        {"credit sale, restart the log does not take, its undo the log does not take, a time-out",
         Kind::CreditSale, {E(Ev::Restart, 0, write), E(Ev::Undo, 0, write), E(Ev::Timeout)}},
    });
}

// A terminal's parked sale undone before it went is its latest request: a later undo names that
// sale (by its key byte), not the transaction before it, which stands.
TEST_F(TransactionLife, AnUndoAfterAParkedSaleWasUndoneLeavesTheTransactionBeforeIt)
{
    const Kind pre = Kind::PreAuthorisation;
    PlayNamed({
        {"pre-authorisation approved, a parked sale undone, the sign-on's answer, an undo", pre,
         {E(Ev::Approve), E(Ev::ParkedRequest), E(Ev::UndoParked), E(Ev::SignOnAnswered), E(Ev::Undo)}},
        {"pre-authorisation approved at a kill, a parked sale undone, the sign-on's answer, 135, an undo", pre,
         {E(Ev::Approve, 0, Fault::Kill, kCrashSaleApproved), E(Ev::ParkedRequest), E(Ev::UndoParked),
          E(Ev::SignOnAnswered), E(Ev::Reverse135), E(Ev::Later), E(Ev::Undo)}},
        {"credit sale approved, a parked sale undone, the sign-on's answer, an undo", Kind::CreditSale,
         {E(Ev::Approve), E(Ev::ParkedRequest), E(Ev::UndoParked), E(Ev::SignOnAnswered), E(Ev::Undo), E(Ev::Pass)}},
    });
}

// A sale awaiting its word on one day, marked by another terminal's 54 of a later day (the first
// 54 of it refused): the sale's day holds nothing else its terminal's undo acts on, its 54's day
// keeps the 54 in reach. Days later the sale's undo must still find the sale and keep its word
// under the mark, and the 54's undo then gives the sale back reversed, as the undo asked.
TEST_F(TransactionLife, AMarkedSaleAndItsCancellationOnDifferentDaysKeepTheSalesUndo)
{
    const Kind other54 = Kind::CancelOfAwaiting;
    PlayNamed({
        {"sale awaiting its word, a 54 refused, the next day another terminal's 54 approved, two days run "
         "through, the sale's undo, then the 54's",
         other54,
         {E(Ev::Refuse), E(Ev::NextDay), E(Ev::OtherTerminal), E(Ev::Approve, 1), E(Ev::TwoDaysLater), E(Ev::Pass),
          E(Ev::OriginalUndo), E(Ev::Undo, 1)}},
    });
}

}  // namespace
