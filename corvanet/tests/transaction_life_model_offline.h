// transaction_life_model_offline.h - a part of the life model's walks, included once, in order, by
// transaction_life_model_test.cpp into its one translation unit (no other file may include it).
// The offline sale and the cash withdrawal: fixtures on TransactionLifeModel with the events of
// their own passes (the "trn offline" pass, the cash-back table's scan) and their walks.

#pragma once

namespace {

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

}  // namespace
