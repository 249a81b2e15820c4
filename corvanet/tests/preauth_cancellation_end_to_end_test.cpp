// Pre-authorisations and cancellations with the real programs: an installation made by
// tarvo_install, the module program, the host simulator and the core simulator as child
// processes. A pre-authorisation (0100, answered without confirmation) and its capture (the
// advice 0220, confirmed); a credit sale, its
// cancellation (the 0400 carries the sale's NSU in bit 90) and a second cancellation of the same
// sale, refused without a host request. In each layout's program: a pre-authorisation the
// terminal does not confirm (reversed once), one it confirms and then cancels by its
// authorisation code, and a chip one the card approves offline (its advice marked in field 61);
// the undo of a cancellation that was not confirmed and whose sale another cancellation holds
// since; the undo of what the host refused.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "framework_test_support.h"
#include "host_answer_reply.h"
#include "installed_tree_fixture.h"
#include "layout_sale_fixture.h"
#include "nv_time.h"
#include "program_process.h"
#include "transaction_log_record.h"

#if defined(CORVANET_L0503_PROGRAM) && defined(CORVANET_L0502_PROGRAM) && defined(TARVO_CORE_SIM_PATH) && defined(TARVO_HOST_SIM_PATH) && \
    defined(TARVO_INSTALL_PATH)

namespace {

using treetest::Lines;

const char kTrack[] = "4111111111111111=30121010000000000000";

class PreAuthAndCancellationEndToEnd : public treetest::InstalledTreeTest {
protected:
    // The state of the record in the tree's log of the NSU, dated today.
    int StateToday(const std::string& nsu) const
    {
        char today[8] = "";
        NV_TimeFormatNow(today, sizeof today, 0, "%m%d");
        return nsu.size() == 6 ? RecordState(kL0503LogTraits, nsu, today) : -1;
    }
    // The state of the record of the first frame of the MTI the host simulator got (-1 when none).
    int StateOfFirstFrame(const std::string& mti) const
    {
        const auto frames = treetest::Frames(host_.Out(), mti);
        return frames.empty() ? -1 : StateToday(treetest::FrameNsu(frames[0]));
    }
    // The state of the record of the last reply's 'Z' item in the core simulator's output.
    int StateOfLastZ() const
    {
        const std::string z = treetest::LastZItem(coreOut_);
        return z.size() == 10 ? RecordState(kL0503LogTraits, z.substr(4), z.substr(0, 4)) : -1;
    }
};

TEST_F(PreAuthAndCancellationEndToEnd, PreAuthorisationAndItsCapture)
{
    std::string out, host;
    treetest::ProgramRun run;
    run.sale = false;
    run.steps = {"--code", "18", "--field", "0", "--field", kTrack, "--field", "", "--field", "15000", "--field", "",
                 "--field", "", "--send"};
    // The capture once the pre-authorisation's record holds the host's answer.
    run.then.push_back({{" mti=0100 fields="}, [&] { return StateOfFirstFrame("0100") == kLogStateFinished; },
                        {"--code", "18", "--field", "3", "--field", kTrack, "--field", "", "--field", "15000", "--field", "",
                         "--field", "", "--field", "", "--field", "", "--field", "", "--field", "", "--field", "01",
                         "--send", "--confirm"}});
    // The capture's confirmation finished its record before the module is stopped.
    run.done = [&] { return StateOfLastZ() == kLogStateFinished; };
    ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &out, &host));
    const auto preAuth = Lines(host, "mti=0100");
    ASSERT_EQ(preAuth.size(), 1u) << host;
    const auto capture = Lines(host, "mti=0220");
    ASSERT_EQ(capture.size(), 1u) << host;
    EXPECT_NE(host.find("field 3 \"003000\""), std::string::npos) << host;
    EXPECT_NE(host.find("field 4 \"000000015000\""), std::string::npos) << host;
    // Both answered to the terminal with result 0: the pre-authorisation under its request's code,
    // the capture under the code it was logged with.
    EXPECT_EQ(Lines(out, "result=0 code=18 ").size(), 1u) << out;
    EXPECT_EQ(Lines(out, "result=0 code=25 ").size(), 1u) << out;
    EXPECT_EQ(Lines(out, "item tag=Z").size(), 1u) << out;
}

TEST_F(PreAuthAndCancellationEndToEnd, CreditSaleCancelledOnceAndRefusedTheSecondTime)
{
    std::string out, host;
    const std::vector<std::string> cancel = {"--code", "54", "--field", kTrack, "--field", "12345",
                                             "--field", "4242", "--field", "", "--send"};
    treetest::ProgramRun run;
    run.hostRules = {"0200 approve set=127:000004242"};
    run.sale = false;
    run.steps = {"--amount", "000000012345", "--card", "4111111111111111", "--expiry", "1230", "--credit",
                 "--confirm"};
    // The cancellation once the host has the sale's 0202 and the confirmation finished its record.
    std::vector<std::string> cancelAndConfirm = cancel;
    cancelAndConfirm.push_back("--confirm");
    run.then.push_back({{" mti=0202 fields="}, [&] { return StateOfLastZ() == kLogStateFinished; }, cancelAndConfirm});
    // The second cancellation once the first one's confirmation finished its record.
    run.then.push_back({{}, [&] { return StateOfFirstFrame("0400") == kLogStateFinished; }, cancel});
    ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &out, &host));

    const auto sale = treetest::Frames(host, "0200");
    ASSERT_EQ(sale.size(), 1u) << host;
    const auto cancellation = treetest::Frames(host, "0400");
    ASSERT_EQ(cancellation.size(), 1u) << "one 0400 only\n" << host;
    // The cancellation, field by field: no card data, its own processing code, amount, NSU (bit
    // 11 as its routing), time and today's date; bit 90 the sale as its 0200 had it: MTI, NSU,
    // date, time, its issuer field (bit 32) left-aligned in eleven '0', eleven '0' of forwarding.
    const std::string& c = cancellation[0];
    using treetest::FrameField;
    EXPECT_EQ(FrameField(c, 2), "<none>") << c;
    EXPECT_EQ(FrameField(c, 35), "<none>") << c;
    EXPECT_EQ(FrameField(c, 3), "200030") << c;
    EXPECT_EQ(FrameField(c, 4), "000000012345") << c;
    const std::string saleNsu = treetest::FrameNsu(sale[0]);
    ASSERT_EQ(saleNsu.size(), 6u) << sale[0];
    EXPECT_EQ(FrameField(sale[0], 11), saleNsu);
    EXPECT_EQ(FrameField(c, 11), treetest::FrameNsu(c)) << c;
    EXPECT_NE(FrameField(c, 11), saleNsu) << c;
    EXPECT_EQ(FrameField(c, 12).size(), 6u) << c;
    char today[8] = "";
    NV_TimeFormatNow(today, sizeof today, 0, "%m%d");
    EXPECT_EQ(FrameField(c, 13), today) << c;
    std::string issuer = FrameField(sale[0], 32);
    issuer.resize(11, '0');
    EXPECT_EQ(FrameField(c, 90), "0200" + saleNsu + FrameField(sale[0], 13) + FrameField(sale[0], 12) + issuer +
                                     std::string(11, '0'))
        << c;
    // The sale's confirmation: its NSU, processing code and amount; no card data, date, time or
    // original data elements.
    const auto confirmations = treetest::Frames(host, "0202");
    ASSERT_EQ(confirmations.size(), 1u) << host;
    const std::string& k = confirmations[0];
    EXPECT_EQ(FrameField(k, 11), saleNsu) << k;
    EXPECT_EQ(FrameField(k, 3), "003000") << k;
    EXPECT_EQ(FrameField(k, 4), FrameField(sale[0], 4)) << k;
    for (int bit : {2, 12, 13, 35, 90}) EXPECT_EQ(FrameField(k, bit), "<none>") << "bit " << bit << "\n" << k;
    // The cancellation approved, the second one refused by the module itself.
    EXPECT_EQ(Lines(out, "result=0 code=54 ").size(), 1u) << out;
    EXPECT_EQ(Lines(out, "result=255 code=54 ").size(), 1u) << out;
    EXPECT_NE(out.find("item tag=D length=22 data=\"Cancelamento invalido\""), std::string::npos) << out;
    EXPECT_NE(out.find("item tag=H length=86 data=\"S2"), std::string::npos) << out;
}

// ----- a pre-authorisation in either layout ---------------------------------------------------------

class PreAuthorisationInEachLayout : public treetest::LayoutTreeTest {
protected:
    // The layout's program sending a swiped pre-authorisation of 150,00 as the terminal does
    // (code 18, operation '0'), then, once the host's answer finished its record, the session of
    // the steps made then.
    treetest::ProgramRun PreAuthorisationThen(std::function<std::vector<std::string>()> steps) const
    {
        treetest::ProgramRun run;
        run.program = GetParam().program;
        run.sale = false;
        run.steps = {"--code", "18", "--field", "0", "--field", kTrack, "--field", "", "--field", "15000", "--field", "",
                     "--field", "", "--send"};
        treetest::ProgramRun::CoreSession next;
        next.awaitHost = {" mti=0100 fields="};
        next.ready = [this] { return StateToday(FirstNsu("0100")) == kLogStateFinished; };
        next.stepsNow = std::move(steps);
        run.then.push_back(next);
        return run;
    }
    // The terminal's confirmation (or non-confirmation) of the pre-authorisation: its reply
    // carries no 'Z' item, so the terminal names it by today's date and the NSU of its 0100.
    std::vector<std::string> ConfirmPreAuthorisation(const char* confirmation) const
    {
        return {"--code", "18", "--last-z", Today("%m%d") + FirstNsu("0100"), confirmation};
    }
};

// Approved by the host and not confirmed by the terminal: the 0100 marks a pre-authorisation in
// field 61, the log keeps it under its own code (16, swiped), the terminal's reply keeps the code
// it sent (18), and the non-confirmation reverses it once: one 0420 naming the 0100, answered.
TEST_P(PreAuthorisationInEachLayout, ApprovedNotConfirmedIsReversedOnce)
{
    std::string out, host;
    treetest::ProgramRun run = PreAuthorisationThen([this] { return ConfirmPreAuthorisation("--not-confirm"); });
    // The reversal answered and its record closed: nothing is left to send it again.
    run.awaitHost = {" mti=0420 fields=", "sent mti=0430"};
    run.done = [this] { return StateToday(FirstNsu("0420")) == kLogStateFinished; };
    ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &out, &host));

    const auto preAuth = treetest::Frames(host, "0100");
    ASSERT_EQ(preAuth.size(), 1u) << host;
    EXPECT_EQ(treetest::FrameField(preAuth[0], 61), "00000040008") << preAuth[0];
    const std::string nsu = treetest::FrameNsu(preAuth[0]);
    EXPECT_EQ(RecordToday(nsu).code, 16);
    EXPECT_EQ(Lines(out, "result=0 code=18 ").size(), 1u) << out;
    const auto reversals = treetest::Frames(host, "0420");
    ASSERT_EQ(reversals.size(), 1u) << host;
    EXPECT_EQ(treetest::FrameField(reversals[0], 90).substr(0, 10), "0100" + nsu) << reversals[0];
    EXPECT_EQ(Lines(host, "sent mti=0430").size(), 1u) << host;
    EXPECT_EQ(StateToday(nsu), kLogStateUndone);
}

// Approved and confirmed, then cancelled by its authorisation code (operation '2'): the
// cancellation finds it in the log, goes to the host naming it, and marks it cancelled.
TEST_P(PreAuthorisationInEachLayout, ConfirmedIsCancelledByItsAuthorisationCode)
{
    std::string out, host;
    treetest::ProgramRun run = PreAuthorisationThen([this] {
        std::vector<std::string> steps = ConfirmPreAuthorisation("--confirm");
        const std::vector<std::string> cancel = {"--field", "2", "--field", kTrack, "--field", "", "--field", "15000",
                                                 "--field", "", "--field", Today("%d%m"), "--field", "654321",
                                                 "--field", "", "--send"};
        steps.insert(steps.end(), cancel.begin(), cancel.end());
        return steps;
    });
    run.hostRules = {"0100 approve set=38:654321"};
    run.done = [this] { return StateToday(FirstNsu("0100")) == kLogStateCancelled; };
    ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &out, &host));

    const auto preAuth = treetest::Frames(host, "0100");
    ASSERT_EQ(preAuth.size(), 1u) << host;
    const std::string nsu = treetest::FrameNsu(preAuth[0]);
    const auto cancellations = treetest::Frames(host, "0400");
    ASSERT_EQ(cancellations.size(), 1u) << out << host;
    EXPECT_EQ(treetest::FrameField(cancellations[0], 90).substr(4, 6), nsu) << cancellations[0];
    EXPECT_EQ(Lines(out, "result=0 code=26 ").size(), 1u) << out;
    EXPECT_EQ(out.find("Cancelamento invalido"), std::string::npos) << out;
}

// A chip pre-authorisation the card approves offline, confirmed by the terminal: its advice (the
// 0220 the offline sender builds from the stored record) marks a pre-authorisation in field 61.
TEST_P(PreAuthorisationInEachLayout, ApprovedOfflineByTheCardItsAdviceCarriesThePreAuthorisationMark)
{
    // The installation's tables with an offline limit of 9999,00 in the AID entry.
    std::ifstream installed(base_ + "/config/corvanet/DEMO0001/corvanet0503.ini");
    std::stringstream text;
    text << installed.rdbuf();
    WriteTables(treetest::ChangedTables(text.str(), {{"Aid_001", {{60, '9'}, {61, '9'}, {62, '9'}, {63, '9'}}}}));
    std::string out, host;
    treetest::ProgramRun run;
    run.program = GetParam().program;
    run.sale = false;
    run.steps = {"--code", "18", "--field", "0", "--field", kTrack, "--field", "", "--field", "15000", "--field", "",
                 "--field", "", "--field", "DPCHIP:01022" "9F26081122334455667788;04003" "0AB", "--send", "--confirm"};
    run.awaitHost = {" mti=0220 fields="};
    ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &out, &host));

    EXPECT_NE(out.find("Transacao aceita"), std::string::npos) << out;
    const auto advices = treetest::Frames(host, "0220");
    ASSERT_EQ(advices.size(), 1u) << host;
    EXPECT_EQ(treetest::FrameField(advices[0], 61), "00000040008") << advices[0];
    EXPECT_TRUE(treetest::Frames(host, "0100").empty()) << host;
}

// ----- a credit sale's cancellation in either layout --------------------------------------------

using CancellationInEachLayout = treetest::LayoutTreeTest;

// A credit sale the host gives the reference 000000123, confirmed, then cancelled by its
// document "123": the cancellation's receipt names the sale by its whole reference and shows
// the masked card, and the sale's reprint entry (keyed by that reference) is deactivated.
TEST_P(CancellationInEachLayout, ReceiptAndReprintEntryTakeTheSalesWholeReference)
{
    std::string out, host;
    treetest::ProgramRun run;
    run.program = GetParam().program;
    run.hostRules = {"0200 approve set=127:000000123"};
    run.sale = false;
    run.steps = {"--amount", "000000012345", "--card", "4111111111111111", "--expiry", "1230", "--credit",
                 "--confirm"};
    // The cancellation once the sale's confirmation finished its record.
    run.then.push_back({{" mti=0202 fields="},
                        [this] { return StateToday(FirstNsu("0200")) == kLogStateFinished; },
                        {"--code", "54", "--field", kTrack, "--field", "12345", "--field", "123", "--field", "",
                         "--send"}});
    run.done = [this] { return StateToday(FirstNsu("0200")) == kLogStateCancelled; };
    ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &out, &host));

    ASSERT_EQ(treetest::Frames(host, "0400").size(), 1u) << out << host;
    EXPECT_EQ(Lines(out, "result=0 code=54 ").size(), 1u) << out;
    EXPECT_NE(out.find("DOC.CANCEL.: 000000123"), std::string::npos) << out;
    EXPECT_NE(out.find("N. CARTAO: ************1111"), std::string::npos) << out;
    EXPECT_EQ(ReprintRowActive("000000123"), 0);
}

// A sale confirmed; its cancellation C1 (terminal TERM0001) approved and not confirmed: reversed
// once, the sale given back; the sale cancelled again by C2 of terminal TERM0002, approved and
// confirmed; then TERM0001 undoes C1 (its NID + 1): the bare reply, and nothing changes: no
// second 0420, C1 stays as its non-confirmation left it, the sale stays cancelled by C2, and no
// undo record is written.
TEST_P(CancellationInEachLayout, TheUndoOfANonConfirmedCancellationLeavesTheSaleToTheOther)
{
    std::string out, host;
    treetest::ProgramRun run;
    run.program = GetParam().program;
    run.hostRules = {"0200 approve set=127:000000123"};
    run.sale = false;
    run.steps = {"--amount", "000000012345", "--card", "4111111111111111", "--expiry", "1230", "--nid", "10",
                 "--credit", "--confirm"};
    const std::vector<std::string> cancel = {"--code", "54", "--field", kTrack, "--field", "12345", "--field", "123",
                                             "--field", "", "--send"};
    std::vector<std::string> c1 = {"--nid", "20"};
    c1.insert(c1.end(), cancel.begin(), cancel.end());
    c1.push_back("--not-confirm");
    std::vector<std::string> c2 = {"--terminal-id", "TERM0002", "--nid", "30"};
    c2.insert(c2.end(), cancel.begin(), cancel.end());
    c2.push_back("--confirm");
    const auto saleIs = [this](int state) { return [this, state] { return StateToday(FirstNsu("0200")) == state; }; };
    // C1 once the sale's confirmation finished its record; C2 once C1's reversal was answered and
    // the sale given back; the undo of C1 once C2 marked the sale.
    run.then.push_back({{" mti=0202 fields="}, saleIs(kLogStateFinished), c1});
    run.then.push_back({{"sent mti=0430"}, saleIs(kLogStateFinished), c2});
    run.then.push_back({{}, saleIs(kLogStateCancelled), {"--nid", "21", "--type", "2", "--code", "54", "--send"}});
    ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &out, &host));

    const auto cancellations = treetest::Frames(host, "0400");
    ASSERT_EQ(cancellations.size(), 2u) << out << host;
    const std::string c1Nsu = treetest::FrameNsu(cancellations[0]), c2Nsu = treetest::FrameNsu(cancellations[1]);
    // The undo's reply: bare, result 0.
    const std::vector<std::string> undo = Lines(out, "nid=21 ");
    ASSERT_FALSE(undo.empty()) << out;
    EXPECT_NE(undo.back().find("result=0 code=54 terminal-id=\"TERM0001\""), std::string::npos) << undo.back();
    EXPECT_NE(undo.back().find("variable-length=0"), std::string::npos) << undo.back();
    // One reversal, C1's.
    const auto reversals = treetest::Frames(host, "0420");
    ASSERT_EQ(reversals.size(), 1u) << host;
    EXPECT_EQ(treetest::FrameField(reversals[0], 90).substr(0, 10), "0400" + c1Nsu) << reversals[0];
    EXPECT_EQ(StateToday(c1Nsu), kLogStateUndone);
    EXPECT_EQ(StateToday(c2Nsu), kLogStateFinished);
    const TransactionLogRecord sale = RecordToday(FirstNsu("0200"));
    EXPECT_EQ(sale.state, kLogStateCancelled);
    EXPECT_EQ(std::string(sale.referenceNsu, 6), c2Nsu);
    // No undo record: the NSU after the reversal's is not in the log.
    const int reversalNsu = std::stoi(treetest::FrameNsu(reversals[0]));
    for (int n = reversalNsu + 1; n <= reversalNsu + 3; ++n) {
        char nsu[16];
        std::snprintf(nsu, sizeof nsu, "%06d", n % 1000000);
        const TransactionLogRecord r = RecordToday(nsu);
        EXPECT_NE(r.code, kLogCodeElectronicUndo) << nsu;
    }
}

// ----- an undo of what the host refused, in either layout --------------------------------------------

using RefusedInEachLayout = treetest::LayoutTreeTest;

// A credit sale, a pre-authorisation and a cancellation of a confirmed sale, each refused by the
// host ("05"), then undone by their terminal (NID + 1): the bare reply of result 0, no 0420, and
// the record as the refusal left it (state 4, "05"); the cancelled sale stays active.
TEST_P(RefusedInEachLayout, AnUndoOfARefusedTransactionReversesNothing)
{
    const std::vector<std::string> sale = {"--amount", "000000012345", "--card", "4111111111111111", "--expiry", "1230",
                                           "--nid", "10", "--credit"};
    struct Case {
        const char* what;
        const char* terminal;
        std::vector<std::string> hostRules;
        std::vector<std::string> steps;     // the first run
        std::vector<std::string> before;    // a session before the refused one (none when empty)
        std::vector<std::string> refused;   // the refused request's session (none when empty)
        const char* mti;                    // of the refused request
        const char* undo;                   // its code, for the undo
        const char* undoNid;
    };
    std::vector<std::string> confirmedSale = sale;
    confirmedSale.push_back("--confirm");
    const Case cases[] = {
        {"credit sale", "TERR0001", {"0200 decline 05"}, sale, {}, {}, "0200", "48", "11"},
        {"pre-authorisation", "TERR0002", {"0100 decline 05"},
         {"--nid", "10", "--code", "18", "--field", "0", "--field", kTrack, "--field", "", "--field", "15000",
          "--field", "", "--field", "", "--send"},
         {}, {}, "0100", "18", "11"},
        {"cancellation", "TERR0003", {"0200 approve set=127:000000123", "0400 decline 05"}, confirmedSale, {},
         {"--nid", "20", "--code", "54", "--field", kTrack, "--field", "12345", "--field", "123", "--field", "",
          "--send"},
         "0400", "54", "21"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out, host;
        treetest::ProgramRun run;
        run.program = GetParam().program;
        run.terminalId = c.terminal;
        run.hostRules = c.hostRules;
        run.sale = false;
        run.steps = c.steps;
        if (!c.refused.empty())
            run.then.push_back({{" mti=0202 fields="},
                                [this] { return StateToday(FirstNsu("0200")) == kLogStateFinished; },
                                c.refused});
        const std::string mti = c.mti;
        run.then.push_back({{" mti=" + mti + " fields="},
                            [this, mti] { return StateToday(FirstNsu(mti)) == kLogStateFinished; },
                            {"--nid", c.undoNid, "--type", "2", "--code", c.undo, "--send"}});
        ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &out, &host));

        const auto refused = treetest::Frames(host, c.mti);
        ASSERT_EQ(refused.size(), 1u) << host;
        const std::string nsu = treetest::FrameNsu(refused[0]);
        const std::vector<std::string> undo = Lines(out, std::string("nid=") + c.undoNid + " ");
        ASSERT_FALSE(undo.empty()) << out;
        EXPECT_NE(undo.back().find(std::string("result=0 code=") + c.undo + " "), std::string::npos) << undo.back();
        EXPECT_NE(undo.back().find("variable-length=0"), std::string::npos) << undo.back();
        EXPECT_TRUE(treetest::Frames(host, "0420").empty()) << host;
        const TransactionLogRecord r = RecordToday(nsu);
        EXPECT_EQ(r.state, kLogStateFinished);
        EXPECT_EQ(std::string(r.responseCode, 2), "05");
        if (std::string(c.mti) == "0400") {
            EXPECT_EQ(StateToday(FirstNsu("0200")), kLogStateFinished) << "the sale";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, RefusedInEachLayout, ::testing::ValuesIn(treetest::BothLayouts()),
                         treetest::LayoutName);

INSTANTIATE_TEST_SUITE_P(Layouts, CancellationInEachLayout, ::testing::ValuesIn(treetest::BothLayouts()),
                         treetest::LayoutName);

INSTANTIATE_TEST_SUITE_P(Layouts, PreAuthorisationInEachLayout,
                         ::testing::ValuesIn(treetest::BothLayouts()), treetest::LayoutName);

}  // namespace

#endif
