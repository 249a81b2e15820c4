// The credit sale with the real programs: an installation made by tarvo_install, the module
// program, the host simulator and the core simulator as child processes. One approved code-48
// sale and its confirmation: the 0200 at the host ("003000"), the reply (result 0, "Transacao
// Aprov.", receipt lines with the masked card, 'H' starting "00", 'Z'), the 0202 (kind 1,
// routing "00" + NSU); after the module stopped, its log record in state 4 and the receipt's
// reprint row active.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <sqlite3.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <ctime>
#include <string>
#include <tuple>
#include <vector>

#include "config_fixture.h"
#include "crash_point.h"
#include "framework_test_support.h"
#include "installed_tree_fixture.h"
#include "kill_points.h"
#include "log_recovery.h"
#include "nbibllog.h"
#include "nv_time.h"
#include "program_process.h"
#include "scramblers.h"
#include "transaction_log_record.h"
#include "nv_test_support.h"
#include "nv_wait.h"

#if defined(CORVANET_L0503_PROGRAM) && defined(TARVO_CORE_SIM_PATH) && defined(TARVO_HOST_SIM_PATH) && \
    defined(TARVO_INSTALL_PATH)

namespace {

using treetest::Line;

using treetest::ClearForm;

// Today's date as MMDD, as the module writes bits 13 it fills at the build.
std::string Today()
{
    char today[8] = "";
    NV_TimeFormatNow(today, sizeof today, 0, "%m%d");
    return today;
}

// The original data elements (bit 90) a request about the sale of the 0200 frame must carry: the
// MTI, the sale's NSU, date and time as its 0200 had them, its issuer field (bit 32) left-aligned
// in eleven '0', and eleven '0' of forwarding field (the issuer did not change).
std::string OriginalOf(const std::string& sale)
{
    std::string issuer = treetest::FrameField(sale, 32);
    issuer.resize(11, '0');
    return "0200" + treetest::FrameField(sale, 11) + treetest::FrameField(sale, 13) + treetest::FrameField(sale, 12) +
           issuer + std::string(11, '0');
}

// True when text is count digits.
bool Digits(const std::string& text, size_t count)
{
    return text.size() == count && text.find_first_not_of("0123456789") == std::string::npos;
}

// The reversal (0420) of the sale of the 0200 frame, field by field: no card data, the sale's
// processing code and amount, its own NSU (bit 11 as its routing), the time and today's date of
// its build, and the sale as its original.
void ExpectReversalOf(const std::string& reversal, const std::string& sale)
{
    SCOPED_TRACE(reversal);
    using treetest::FrameField;
    EXPECT_EQ(FrameField(reversal, 2), "<none>");
    EXPECT_EQ(FrameField(reversal, 35), "<none>");
    EXPECT_EQ(FrameField(reversal, 3), FrameField(sale, 3));
    EXPECT_EQ(FrameField(reversal, 4), FrameField(sale, 4));
    EXPECT_EQ(FrameField(reversal, 11), treetest::FrameNsu(reversal));
    EXPECT_NE(FrameField(reversal, 11), FrameField(sale, 11));
    EXPECT_TRUE(Digits(FrameField(reversal, 12), 6));
    EXPECT_EQ(FrameField(reversal, 13), Today());
    EXPECT_EQ(FrameField(reversal, 90), OriginalOf(sale));
}

// The confirmation (0202) of the sale of the 0200 frame: its NSU (bit 11 and routing), processing
// code and amount, and no card data, date, time or original data elements.
void ExpectConfirmationOf(const std::string& confirmation, const std::string& sale)
{
    SCOPED_TRACE(confirmation);
    using treetest::FrameField;
    EXPECT_EQ(FrameField(confirmation, 11), FrameField(sale, 11));
    EXPECT_EQ(treetest::FrameNsu(confirmation), FrameField(sale, 11));
    EXPECT_EQ(FrameField(confirmation, 3), FrameField(sale, 3));
    EXPECT_EQ(FrameField(confirmation, 4), FrameField(sale, 4));
    for (int bit : {2, 12, 13, 35, 90}) EXPECT_EQ(FrameField(confirmation, bit), "<none>") << "bit " << bit;
}

// Every 0202 and 0420 of the host's output checked against the 0200 it names (by NSU; bit 90 of
// a reversal, bit 11 of a confirmation); each must name one.
void ExpectEachRequestNamesItsSale(const std::string& host)
{
    const std::vector<std::string> sales = treetest::Frames(host, "0200");
    auto saleOf = [&](const std::string& nsu) -> const std::string* {
        for (const std::string& sale : sales)
            if (treetest::FrameField(sale, 11) == nsu) return &sale;
        return nullptr;
    };
    for (const std::string& c : treetest::Frames(host, "0202")) {
        const std::string* sale = saleOf(treetest::FrameField(c, 11));
        ASSERT_NE(sale, nullptr) << "a 0202 of no sale\n" << c;
        ExpectConfirmationOf(c, *sale);
    }
    for (const std::string& r : treetest::Frames(host, "0420")) {
        const std::string original = treetest::FrameField(r, 90);
        const std::string* sale = original.size() == 42 ? saleOf(original.substr(4, 6)) : nullptr;
        ASSERT_NE(sale, nullptr) << "a 0420 of no sale\n" << r;
        ExpectReversalOf(r, *sale);
    }
}

// The 'Z' item's data of the core's last reply that carried one (MMDD + NSU), "" when none did.
std::string LastZ(const std::string& core)
{
    const std::vector<std::string> z = treetest::Lines(core, "item tag=Z");
    if (z.empty() || z.back().find("data=\"") == std::string::npos) return "";
    return z.back().substr(z.back().find("data=\"") + 6, 10);
}

class CreditEndToEnd : public treetest::InstalledTreeTest {
protected:
    // One approved code-48 sale through the module and both simulators, followed by the core's
    // confirmation step (--confirm or --not-confirm); everything stopped after it.
    void RunSale(const char* confirmation, std::string* out, std::string* host)
    {
        treetest::ProgramRun run;
        run.confirmation = confirmation;
        ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, out, host));
    }
};

TEST_F(CreditEndToEnd, ApprovedSaleAndItsConfirmation)
{
    std::string out, host;
    treetest::ProgramRun run;
    run.confirmation = "--confirm";
    // The 0202 reached the host and the confirmation finished the sale's record.
    run.awaitHost = {"silent mti=0202"};
    run.done = [&] {
        const std::string z = LastZ(core_.Out());
        return z.size() == 10 && RecordState(kL0503LogTraits, z.substr(4), z.substr(0, 4)) == kLogStateFinished;
    };
    // Bit 7 is the UTC time of the build: between the test's own readings before and after.
    const auto utcNow = [] {
        const time_t t = time(nullptr);
        struct tm tm;
        gmtime_r(&t, &tm);
        char text[16];
        strftime(text, sizeof text, "%m%d%H%M%S", &tm);
        return std::string(text);
    };
    const std::string before = utcNow();
    ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &out, &host));
    const std::string after = utcNow();

    const std::vector<std::string> sales = treetest::Frames(host, "0200");
    ASSERT_EQ(sales.size(), 1u) << host;
    const std::string& sale = sales[0];
    EXPECT_NE(sale.find("kind=0"), std::string::npos) << sale;
    EXPECT_EQ(treetest::FrameField(sale, 3), "003000") << sale;
    EXPECT_EQ(treetest::FrameField(sale, 4), "000000012345") << sale;
    EXPECT_EQ(treetest::FrameField(sale, 2), "<none>") << sale;
    // The track the core sent (card, '=', expiry YYMM, "101"), masked by the simulator.
    EXPECT_EQ(treetest::FrameField(sale, 35), std::string(std::string(treetest::kSaleCard).size() + 8, '*')) << sale;
    const std::string header = Line(out, "result=0 code=48");
    ASSERT_FALSE(header.empty()) << out;
    EXPECT_NE(header.find("terminal-number=\"001\""), std::string::npos) << header;
    EXPECT_NE(out.find("item tag=D length=17 data=\"Transacao Aprov.\""), std::string::npos) << out;
    EXPECT_NE(Line(out, "item tag=I").size(), 0u) << out;
    EXPECT_NE(out.find("411111******1111"), std::string::npos) << out;
    EXPECT_NE(out.find("item tag=H length=86 data=\"00"), std::string::npos) << out;
    const std::string z = Line(out, "item tag=Z");
    ASSERT_GE(z.size(), 36u) << out;
    const std::string zData = z.substr(z.find("data=\"") + 6, 10);
    const std::string mmdd = zData.substr(0, 4), nsu = zData.substr(4, 6);
    EXPECT_EQ(treetest::FrameField(sale, 11), nsu) << sale;
    EXPECT_EQ(treetest::FrameField(sale, 13), mmdd) << sale;
    EXPECT_TRUE(Digits(treetest::FrameField(sale, 12), 6)) << sale;
    const std::string bit7 = treetest::FrameField(sale, 7);
    if (before <= after) {  // not across a year's end
        EXPECT_LE(before, bit7) << sale;
        EXPECT_LE(bit7, after) << sale;
    }
    const std::vector<std::string> confirmations = treetest::Frames(host, "0202");
    ASSERT_EQ(confirmations.size(), 1u) << host;
    const std::string& confirmation = confirmations[0];
    EXPECT_NE(confirmation.find("kind=1"), std::string::npos) << confirmation;
    EXPECT_NE(confirmation.find("routing=\"00" + nsu + "\""), std::string::npos) << confirmation;
    // The confirmation names the sale by its NSU and amount, and carries no card data, no date
    // or time of its own and no original data elements.
    EXPECT_EQ(treetest::FrameField(confirmation, 3), "003000") << confirmation;
    EXPECT_EQ(treetest::FrameField(confirmation, 4), treetest::FrameField(sale, 4)) << confirmation;
    EXPECT_EQ(treetest::FrameField(confirmation, 11), nsu) << confirmation;
    for (int bit : {2, 12, 13, 35, 90})
        EXPECT_EQ(treetest::FrameField(confirmation, bit), "<none>") << "bit " << bit << "\n" << confirmation;
    EXPECT_NE(host.find("silent mti=0202"), std::string::npos) << host;
    ExpectEachRequestNamesItsSale(host);

    // The module's records, read here once it has stopped.
    ASSERT_NO_FATAL_FAILURE(OpenTreeLog(kL0503LogTraits));
    uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
    ASSERT_EQ(ReadTerminalLog("DEMO0001", main, complement, nsu.c_str(), mmdd.c_str()), 0);
    TransactionLogRecord r;
    DecodeLogRecord(main, &r);
    EXPECT_EQ(r.state, kLogStateFinished);
    char hostNsu[10];
    LogTextOf(r.hostNsu, sizeof r.hostNsu, hostNsu);
    ResetTransactionLogForTest();

    EXPECT_EQ(ReprintRowActive(hostNsu), 1);
}

TEST_F(CreditEndToEnd, ApprovedSaleNotConfirmedIsReversedAndThe0430EndsIt)
{
    std::string out, host;
    treetest::ProgramRun run;
    run.confirmation = "--not-confirm";
    // The 0430 left the host and ended the reversal's record.
    run.awaitHost = {"sent mti=0430"};
    run.done = [&] {
        const std::vector<std::string> reversals = treetest::Frames(host_.Out(), "0420");
        return !reversals.empty() &&
               RecordState(kL0503LogTraits, treetest::FrameNsu(reversals[0]), Today()) == kLogStateFinished;
    };
    ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &out, &host));

    const std::string z = Line(out, "item tag=Z");
    ASSERT_GE(z.size(), 36u) << out;
    const std::string zData = z.substr(z.find("data=\"") + 6, 10);
    const std::string mmdd = zData.substr(0, 4), nsu = zData.substr(4, 6);
    const std::vector<std::string> sales = treetest::Frames(host, "0200");
    ASSERT_EQ(sales.size(), 1u) << host;
    EXPECT_EQ(treetest::FrameField(sales[0], 11), nsu);
    const std::vector<std::string> reversals = treetest::Frames(host, "0420");
    ASSERT_EQ(reversals.size(), 1u) << host;
    const std::string& reversal = reversals[0];
    const std::string reversalNsu = treetest::FrameNsu(reversal);
    ASSERT_EQ(reversalNsu.size(), 6u) << reversal;
    EXPECT_NE(reversalNsu, nsu);
    EXPECT_EQ(treetest::FrameField(reversal, 39), "87") << reversal;
    ExpectReversalOf(reversal, sales[0]);
    EXPECT_EQ(treetest::Frames(host, "0202").size(), 0u) << host;

    ASSERT_NO_FATAL_FAILURE(OpenTreeLog(kL0503LogTraits));
    uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
    TransactionLogRecord r;
    ASSERT_EQ(ReadTerminalLog("DEMO0001", main, complement, nsu.c_str(), mmdd.c_str()), 0);
    DecodeLogRecord(main, &r);
    EXPECT_EQ(r.state, kLogStateUndone);
    ASSERT_EQ(ReadTerminalLog("DEMO0001", main, complement, reversalNsu.c_str(), mmdd.c_str()), 0);
    DecodeLogRecord(main, &r);
    EXPECT_EQ(r.code, kLogCodeReversal);
    EXPECT_EQ(r.state, kLogStateFinished);  // the 0430 ended it
    ResetTransactionLogForTest();
}

// After a confirmed sale with a PIN block, a declined sale and a sale the terminal did not confirm
// (its reversal), no file the module wrote holds the card number, the track or the PIN block in
// clear: the audit records deciphered, the log records read back unscrambled, every other file
// of the tree (mirror log, tmp/, the table file, the reprint database) as it lies on disk; nor
// does the module's standard output or error, nor an operator message it left for the console.
// Masked forms (first 6 and last 4 digits) may be there.
TEST_F(CreditEndToEnd, NoFileTheModuleWroteHoldsClearCardData)
{
    const std::string card = treetest::kSaleCard, pinBlock = "1A2B3C4D5E6F7081";
    {
        std::ofstream ini(base_ + "/config/tarvo.ini", std::ios::app);
        ini << "[EspelhoLog]\nGeraEspelhoLog=1\n";  // the mirror log on
    }
    treetest::ProgramRun run;
    run.hostRules = {"0200 approve times=1", "0200 decline 05 times=1"};
    run.steps = {"--pin-block", pinBlock, "--nid", "1", "--credit", "--confirm", "--pin-block", "", "--nid", "2",
                 "--credit", "--nid", "3", "--credit", "--not-confirm"};
    run.awaitHost = {"sent mti=0430"};  // the reversal's road ended
    std::string out, host;
    ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &out, &host));
    EXPECT_NE(host.find("answer mti=0210 code=05"), std::string::npos) << host;
    EXPECT_NE(host.find("mti=0420"), std::string::npos) << host;
    EXPECT_NE(out.find("411111******1111"), std::string::npos) << out;
    EXPECT_EQ(treetest::Frames(host, "0202").size(), 1u) << host;
    EXPECT_EQ(treetest::Frames(host, "0420").size(), 1u) << host;
    ExpectEachRequestNamesItsSale(host);

    const std::vector<std::string> secrets = {card, pinBlock};
    size_t auditRecords = 0;
    ASSERT_NO_FATAL_FAILURE(ExpectNoClearSecrets(secrets, out, &auditRecords));
    EXPECT_GT(auditRecords, 0u);

    // Every record the host saw a request of (sale, declined sale, reversal), read back through
    // the log library: the protected area unscrambled.
    ASSERT_NO_FATAL_FAILURE(OpenTreeLog(kL0503LogTraits));
    char today[8] = "";
    NV_TimeFormatNow(today, sizeof today, 0, "%m%d");
    size_t records = 0;
    for (size_t at = host.find("routing=\"00"); at != std::string::npos; at = host.find("routing=\"00", at + 1)) {
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        const std::string nsu = host.substr(at + 11, 6);
        if (ReadTerminalLog("DEMO0001", main, complement, nsu.c_str(), today) != 0) continue;
        ++records;
        const std::string bytes = std::string(reinterpret_cast<char*>(main), sizeof main) +
                                  std::string(reinterpret_cast<char*>(complement), sizeof complement);
        EXPECT_EQ(ClearForm(bytes, secrets), "") << "log record " << nsu;
    }
    EXPECT_GE(records, 4u);
    ResetTransactionLogForTest();
}

// The host's own probes: one about a transaction the module does not know ("80"), one right after
// approving a sale the terminal has not confirmed yet ("77", with the operator message), one about
// the original of the reversal that the non-confirmation sent ("86"). The 0600s carry no bit 127,
// so neither do the 0610s.
TEST_F(CreditEndToEnd, TheHostsProbesAreAnsweredWithTheTransactionsState)
{
    treetest::ProgramRun run;
    run.verbose = false;
    run.hostRules = {"0200 approve probe=100", "0420 approve probe=300"};
    run.hostArgs = {"--probe", "000000000000001:999999:0101"};
    // The terminal does not confirm before the host has the answer to the probe that finds the
    // sale unconfirmed; the operator message it raised comes to the core then; the third probe's
    // answer is awaited.
    run.steps = {"--credit"};
    run.then = {{{"probe answer mti=0610 code=77 "},
                 nullptr,
                 {"--operator-messages", "--code", "48", "--last-z", "{last-z}", "--not-confirm"}}};
    run.awaitHost = {"probe answer mti=0610 code=80 ", "probe answer mti=0610 code=86 "};
    std::string out, host;
    ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &out, &host));

    const std::string z = Line(out, "item tag=Z");
    ASSERT_GE(z.size(), 36u) << out;
    const std::string nsu = z.substr(z.find("data=\"") + 6 + 4, 6);
    EXPECT_NE(host.find("probe answer mti=0610 code=80 nsu=999999"), std::string::npos) << host;
    const std::string pending = Line(host, "probe answer mti=0610 code=77 nsu=" + nsu);
    EXPECT_FALSE(pending.empty()) << host;
    EXPECT_EQ(pending.find("127"), std::string::npos) << pending;
    EXPECT_NE(host.find("probe answer mti=0610 code=86 nsu=" + nsu), std::string::npos) << host;
    EXPECT_NE(out.find("Existe transacao CORVANET pendente."), std::string::npos) << out;
}

// The debit road with the real programs: the company's tables also hold a debit range. A debit
// sale ("002000"), another terminal's purchase with 40,00 of cash ("090000", bit 4 the total)
// and that terminal's undo with the NID + 1: a bare reply, the 0420 of the purchase at the host,
// and the purchase undone in the log.
TEST_F(CreditEndToEnd, DebitSaleCashBackSaleAndTheUndoOfTheLastOne)
{
    {
        std::ofstream tables(base_ + "/config/corvanet/DEMO0001/corvanet0503.ini", std::ios::trunc);
        tables << treetest::DebitTables();
    }

    const std::string track = "5899990000000001=29121010000000000000";
    treetest::ProgramRun run;
    run.sale = false;
    run.steps = {"--nid", "1", "--type", "1", "--code", "32", "--field", "2000", "--field", track, "--field", "",
                 "--field", "", "--send",
                 "--terminal-id", "TERM0002", "--field", "2000", "--field", track, "--field", "", "--field", "",
                 "--field", "T:4000", "--send",
                 "--type", "2", "--nid", "2", "--send"};
    // The undo's 0420 reached the host and its 0430 left.
    run.awaitHost = {" mti=0420 fields=", "sent mti=0430"};
    std::string out, host;
    ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &out, &host));

    const std::vector<std::string> sales = treetest::Frames(host, "0200");
    ASSERT_EQ(sales.size(), 2u) << host;
    EXPECT_EQ(treetest::FrameField(sales[0], 3), "002000") << sales[0];
    EXPECT_EQ(treetest::FrameField(sales[0], 4), "000000002000") << sales[0];
    EXPECT_EQ(treetest::FrameField(sales[1], 3), "090000") << sales[1];
    EXPECT_EQ(treetest::FrameField(sales[1], 4), "000000006000") << sales[1];
    // The undo's bare reply.
    const std::string undo = Line(out, "result=0 code=32 terminal-id=\"TERM0002\" terminal-number=\"001\" nid=2 ");
    EXPECT_NE(undo.find("variable-length=0"), std::string::npos) << out;
    // One reversal: of the purchase with cash, the total it sent as its amount.
    const std::vector<std::string> reversals = treetest::Frames(host, "0420");
    ASSERT_EQ(reversals.size(), 1u) << host;
    ExpectReversalOf(reversals[0], sales[1]);

    // The purchase with cash: the last 0200 the host saw; undone in the log.
    const size_t last = host.rfind("mti=0200");
    ASSERT_NE(last, std::string::npos);
    const size_t at = host.rfind("routing=\"00", last);
    ASSERT_NE(at, std::string::npos);
    const std::string nsu = host.substr(at + 11, 6);
    ASSERT_NO_FATAL_FAILURE(OpenTreeLog(kL0503LogTraits));
    char today[8] = "";
    NV_TimeFormatNow(today, sizeof today, 0, "%m%d");
    uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
    ASSERT_EQ(ReadTerminalLog("DEMO0001", main, complement, nsu.c_str(), today), 0);
    TransactionLogRecord r;
    DecodeLogRecord(main, &r);
    EXPECT_EQ(r.state, kLogStateUndone);
    EXPECT_EQ(std::string(r.processingCode, 6), "090000");
    ResetTransactionLogForTest();
}

#ifdef CORVANET_L0502_PROGRAM
// The debit road in each layout's program.
using DebitInEachLayout = treetest::LayoutTreeTest;

// A purchase of 10,00 with 5,00 of cash ("090000", bit 4 the total 15,00) whose withdrawal the
// host refuses ("87"), the Terminal record's switch at offset 59 on: the terminal is approved for
// the purchase alone ('Q' item "010" and the purchase), and its confirmation sends a 0202 of the
// purchase's 10,00.
TEST_P(DebitInEachLayout, WithdrawalRefusedPurchaseIsConfirmedForItsAmount)
{
    WriteTables(treetest::DebitTables({{59, '1'}}));
    treetest::ProgramRun run;
    run.program = GetParam().program;
    run.sale = false;
    run.hostRules = {"0200 decline 87"};
    run.steps = {"--code", "32", "--field", "1000", "--field", "5899990000000001=29121010000000000000", "--field", "",
                 "--field", "", "--field", "T:500", "--send", "--confirm"};
    run.awaitHost = {" mti=0202 fields="};
    std::string out, host;
    ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &out, &host));

    const std::vector<std::string> sales = treetest::Frames(host, "0200");
    ASSERT_EQ(sales.size(), 1u) << host;
    EXPECT_EQ(treetest::FrameField(sales[0], 3), "090000") << sales[0];
    EXPECT_EQ(treetest::FrameField(sales[0], 4), "000000001500") << sales[0];
    EXPECT_NE(out.find("item tag=D length=17 data=\"87 Saque negado \""), std::string::npos) << out;
    EXPECT_NE(out.find("item tag=Q length=16 data=\"010000000001000\""), std::string::npos) << out;
    const std::vector<std::string> confirmations = treetest::Frames(host, "0202");
    ASSERT_EQ(confirmations.size(), 1u) << host;
    EXPECT_EQ(treetest::FrameField(confirmations[0], 11), treetest::FrameNsu(sales[0])) << confirmations[0];
    EXPECT_EQ(treetest::FrameField(confirmations[0], 4), "000000001000") << confirmations[0];
}

INSTANTIATE_TEST_SUITE_P(Layouts, DebitInEachLayout,
                         ::testing::ValuesIn(treetest::BothLayouts()), treetest::LayoutName);

// The reprint database after a clean stop, in each layout's program.
using ReprintStoreInEachLayout = treetest::LayoutTreeTest;

// Three sales approved and confirmed, then SIGTERM: the module closes the reprint database on its
// way out. No write-ahead file (-wal) or shared-memory file (-shm) stays beside it, and a copy of
// the database file alone, as a backup takes it, lists every receipt, each active.
TEST_P(ReprintStoreInEachLayout, AStopLeavesEveryReceiptInTheDatabaseFileAlone)
{
    treetest::ProgramRun run;
    run.program = GetParam().program;
    run.steps = {"--nid", "1", "--credit", "--confirm", "--nid", "2", "--credit", "--confirm",
                 "--nid",  "3", "--credit", "--confirm"};
    // Each sale's confirmation handled (its record finished) before the stop.
    run.done = [&] {
        const std::vector<std::string> replies = treetest::Replies(core_.Out());
        int finished = 0;
        for (const std::string& reply : replies) {
            const std::string z = treetest::ItemData(reply, 'Z');
            if (z.size() >= 10 && StateToday(z.substr(4, 6)) == kLogStateFinished) ++finished;
        }
        return finished == 3;
    };
    std::string out, host;
    ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &out, &host));
    EXPECT_EQ(treetest::Frames(host, "0202").size(), 3u) << host;

    // The host references of the three sales, from their records.
    std::vector<std::string> references;
    for (const std::string& reply : treetest::Replies(out)) {
        const std::string z = treetest::ItemData(reply, 'Z');
        if (z.size() < 10) continue;
        const TransactionLogRecord r = RecordToday(z.substr(4, 6));
        char hostNsu[10];
        LogTextOf(r.hostNsu, sizeof r.hostNsu, hostNsu);
        references.push_back(hostNsu);
    }
    ASSERT_EQ(references.size(), 3u) << out;
    std::sort(references.begin(), references.end());

    const std::string db = base_ + "/log/basico/reimpr_c/reimpr_c.db";
    ASSERT_TRUE(nvtest::Exists(db));
    EXPECT_FALSE(nvtest::Exists(db + "-wal")) << "the write-ahead file stays after the stop";
    EXPECT_FALSE(nvtest::Exists(db + "-shm")) << "the shared-memory file stays after the stop";
    const std::string copy = dir_ + "/reimpr_copia.db";
    {
        std::ifstream in(db, std::ios::binary);
        std::ofstream to(copy, std::ios::binary | std::ios::trunc);
        to << in.rdbuf();
    }
    std::vector<std::string> listed;
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(c, "SELECT NsuHost, Ativo FROM CupomTrn ORDER BY NsuHost", -1, &st, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(c);
    while (sqlite3_step(st) == SQLITE_ROW) {
        listed.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        EXPECT_EQ(sqlite3_column_int(st, 1), 1) << listed.back();
    }
    sqlite3_finalize(st);
    sqlite3_close(c);
    EXPECT_EQ(listed, references);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ReprintStoreInEachLayout,
                         ::testing::ValuesIn(treetest::BothLayouts()), treetest::LayoutName);
#endif

// The module dies (kill -9) right after it stored the advice of a sale the card declined, before
// the advice left: started again, the recovery puts the record back for the sender and the next
// offline pass sends it; the host's answer ends it (its transmission file removed).
TEST_F(CreditEndToEnd, AnAdviceLeftInState36ByAKillIsSentByTheNextOfflinePass)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points (NV_CRASH_POINTS)";
    std::vector<std::string> sale = CoreArgs(true);
    sale.insert(sale.end(), {"--field", "DPCHIP:01022" "9F26081122334455667788;04003" "1AB", "--replies", "0",
                             "--credit", "--listen", "0"});
    std::vector<std::string> env = env_;
    env.push_back(std::string(kCrashPointVariable) + "=advice-stored");
    ASSERT_TRUE(module_.Start(CORVANET_L0503_PROGRAM, {}, env, base_));
    ASSERT_TRUE(host_.Start(TARVO_HOST_SIM_PATH, HostArgs(true, "120000"), env_, base_));
    ASSERT_TRUE(core_.Start(TARVO_CORE_SIM_PATH, sale, env_, base_));
    int code = -1;
    ASSERT_TRUE(module_.Wait(90, &code)) << "the module did not reach the crash point" << core_.Out();
    EXPECT_EQ(code, 128 + SIGKILL) << module_.Err();
    core_.Signal(SIGTERM);
    ASSERT_TRUE(core_.Wait(30, nullptr));
    const std::string files = fwtest::ListDir(base_ + "/tmp/corvanet/transmissao/DEMO0001").empty()
                                  ? ""
                                  : fwtest::ListDir(base_ + "/tmp/corvanet/transmissao/DEMO0001")[0];
    ASSERT_EQ(files.size(), 14u) << "no transmission file";
    const std::string nsu = files.substr(4, 6);

    // Started again with a short offline period; a terminal opening opens the establishment.
    env = env_;
    env.push_back(std::string(kOfflinePassPeriodVariable) + "=1000");
    ASSERT_TRUE(module_.Start(CORVANET_L0503_PROGRAM, {}, env, base_));
    // The core stays (listening) until the advice is answered.
    std::vector<std::string> opening = CoreArgs(false);
    opening.insert(opening.end(), {"--open-terminal", "--listen", "0"});
    ASSERT_TRUE(core_.Start(TARVO_CORE_SIM_PATH, opening, env_, base_));
    EXPECT_TRUE(nvtest::WaitUntil(
        [&] { return fwtest::ListDir(base_ + "/tmp/corvanet/transmissao/DEMO0001").empty(); }, 60000, 100))
        << "the advice was not answered";
    core_.Signal(SIGTERM);
    ASSERT_TRUE(core_.Wait(30, &code));
    EXPECT_NE(Line(core_.Out(), "result=0 code=1 ").size(), 0u) << "the terminal opening was not answered\n"
                                                                   << core_.Out();
    module_.Signal(SIGTERM);
    ASSERT_TRUE(module_.Wait(30, &code));
    EXPECT_EQ(code, 0) << module_.Err();
    host_.Signal(SIGTERM);
    ASSERT_TRUE(host_.Wait(30, &code));
    const std::string host = host_.Out();
    const std::string advice = Line(host, "routing=\"00" + nsu + "\"");
    ASSERT_FALSE(advice.empty()) << host;
    EXPECT_NE(advice.find("mti=0220"), std::string::npos) << advice;
    EXPECT_NE(host.find("field 11 \"" + nsu + "\""), std::string::npos) << host;
    EXPECT_NE(host.find("field 39 \"99\""), std::string::npos) << host;
}

// The PIN-pad serial number of bit 124 comes from the terminal's section of the company's
// terminal file whatever the terminal's id looks like: ids with blanks, hyphens or fewer than eight
// characters are sale terminals like any other.
TEST_F(CreditEndToEnd, TerminalIdsThatAreNotEightLettersOrDigitsSellAndSendTheirSerialNumber)
{
    struct Case {
        const char* terminal;
        const char* serial;  // in the terminal file, or null for none
    } const cases[] = {{"CAIXA 01", "SNCAIXA01"}, {"PDV-0001", "SNPDV0001"}, {"AB", nullptr}};
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.terminal);
        if (run++) {
            ASSERT_NO_FATAL_FAILURE(UseNewTree(dir_ + "/tarvo" + std::to_string(run)));
        }
        if (c.serial) {
            const std::string dir = base_ + "/config/empresas/DEMO0001";
            mkdir((base_ + "/config").c_str(), 0700);
            mkdir((base_ + "/config/empresas").c_str(), 0700);
            mkdir(dir.c_str(), 0700);
            std::ofstream(dir + "/terminais.ini") << "[" << c.terminal << "]\r\n NumeroSeriePinPad=" << c.serial
                                                  << "\r\n";
        }
        treetest::ProgramRun sale;
        sale.terminalId = c.terminal;
        std::string out, host;
        ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(sale, &out, &host));
        EXPECT_FALSE(Line(host, "mti=0200").empty()) << out << host;
        EXPECT_FALSE(Line(out, "result=0 code=48").empty()) << out;
        std::string serial = c.serial ? c.serial : "";
        serial.resize(20, ' ');
        EXPECT_NE(host.find("field 124 \"" + serial + "\""), std::string::npos) << host;
    }
}

// The records of today in the module's log, read through the log library's search (the
// module may still run: the library takes its locks).
struct SeenRecord {
    uint8_t code;
    uint8_t state;
    std::string nsu;
    std::string response;
    std::string main;        // the records as read
    std::string complement;
};

// (mmdd: the records of that day instead.)
std::vector<SeenRecord> TodaysRecords(const std::string& base, const TransactionLogTraits& traits = kL0503LogTraits,
                                      const char* mmdd = nullptr)
{
    std::vector<SeenRecord> seen;
    if (SetBaseDirectory(base.c_str()) != NV_SUCCESS) return seen;
    ScramblerConstants k;
    char why[256];
    if (LoadScramblerConstants("etc/scramblers.key", &k, why, sizeof why) != 0) return seen;
    ResetTransactionLogForTest();
    SetTransactionLogScramblers(k);
    char today[8] = "";
    if (mmdd) std::snprintf(today, sizeof today, "%.4s", mmdd);
    else NV_TimeFormatNow(today, sizeof today, 0, "%m%d");
    LogSearchHandle* search = nullptr;
    if (DefineModuleLog(5, traits) == 0 && IniciaProcuraRegistroLog(&search, today, nullptr, 0) == 0) {
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        for (int guard = 0; guard < 1000; ++guard) {
            std::memset(complement, 0, sizeof complement);  // a record without one leaves it as it was
            const int rc = LeProcuraRegistroLog(search, main, complement);
            if (rc == 2 || (rc != 0 && !search->mainFile && !search->pending)) break;
            if (rc != 0) continue;
            TransactionLogRecord r;
            DecodeLogRecord(main, &r);
            char nsu[7], response[3];
            LogTextOf(r.nsu, sizeof r.nsu, nsu);
            LogTextOf(r.responseCode, sizeof r.responseCode, response);
            seen.push_back({r.code, r.state, nsu, response, std::string(reinterpret_cast<char*>(main), sizeof main),
                            std::string(reinterpret_cast<char*>(complement), sizeof complement)});
        }
        FinalizaProcuraRegistroLog(&search);
    }
    ResetTransactionLogForTest();
    return seen;
}

// The fields the host simulator printed for the n-th frame of the MTI (by bit; empty when there
// is no such frame).
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::map<int, std::string> FrameFields(const std::string& host, const std::string& mti, size_t n = 0)
{
    std::map<int, std::string> fields;
    std::istringstream in(host);
    std::string line;
    size_t seen = 0;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("frame ", 0) == 0) {
            inside = line.find(" mti=" + mti + " ") != std::string::npos && seen++ == n;
            continue;
        }
        const size_t at = line.find_first_not_of(' ');
        if (!inside || at == std::string::npos || line.compare(at, 6, "field ") != 0) {
            inside = false;
            continue;
        }
        const int bit = std::atoi(line.c_str() + at + 6);
        const size_t open = line.find('"'), close = line.rfind('"');
        if (open != std::string::npos && close > open) fields[bit] = line.substr(open + 1, close - open - 1);
    }
    return fields;
}

// A chip request that the card declined goes to the host at once as an advice (0220) that carries
// the NSU, time and date its log record got: the host's answer, echoing bit 11, finds the advice,
// so it is sent once and its record leaves state 36 without waiting for a time-out (in layout
// L0502, which does not send an unanswered advice again, it would never be answered otherwise).
TEST_F(CreditEndToEnd, ACardDeclinedAdviceIsSentOnceWithItsRecordsNsuTimeAndDate)
{
    struct Case {
        const char* layout;
        const char* program;
        const TransactionLogTraits& traits;
        bool answerClosesRecord;  // layout L0502 only takes the exchange out of the timeout table
    } const cases[] = {{"L0503", CORVANET_L0503_PROGRAM, kL0503LogTraits, true},
#ifdef CORVANET_L0502_PROGRAM
                       {"L0502", CORVANET_L0502_PROGRAM, kL0502LogTraits, false},
#endif
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        if (run++) {
            ASSERT_NO_FATAL_FAILURE(UseNewTree(dir_ + "/advice" + std::to_string(run)));
        }
        // The installation's host tables, under the file name of the layout.
        const std::string tables = base_ + "/config/corvanet/DEMO0001/corvanet";
        if (std::string(c.layout) != "L0503") {
            std::ifstream in(tables + "0503.ini", std::ios::binary);
            std::ofstream(tables + "0502.ini", std::ios::binary) << in.rdbuf();
        }
        std::vector<std::string> sale = CoreArgs(true);
        sale.insert(sale.end(), {"--field", "DPCHIP:01022" "9F26081122334455667788;04003" "1AB", "--credit"});
        ASSERT_TRUE(module_.Start(c.program, {}, env_, base_));
        ASSERT_TRUE(host_.Start(TARVO_HOST_SIM_PATH, HostArgs(true, "120000"), env_, base_));
        ASSERT_TRUE(core_.Start(TARVO_CORE_SIM_PATH, sale, env_, base_));
        int code = -1;
        ASSERT_TRUE(core_.Wait(90, &code)) << core_.Out();
        ASSERT_EQ(code, 0) << core_.Out() << core_.Err() << module_.Err();
        EXPECT_NE(core_.Out().find("Transacao negada - ligue emissor"), std::string::npos) << core_.Out();

        // The advice's record, once the host's answer closed it (a lost answer leaves it in 36
        // until the exchange times out).
        SeenRecord advice = {};
        const bool answered = nvtest::WaitUntil(
            [&] {
                if (!c.answerClosesRecord && host_.Out().find("sent mti=0230") == std::string::npos) return false;
                for (const SeenRecord& r : TodaysRecords(base_, c.traits))
                    if (r.code == kLogCodeCardDeclinedAdvice) {
                        advice = r;
                        return !c.answerClosesRecord ||
                               (r.state != kLogStateOfflineSent && r.state != kLogStateOfflineToSend);
                    }
                return false;
            },
            30000, 200);
        module_.Signal(SIGTERM);
        ASSERT_TRUE(module_.Wait(30, &code));
        EXPECT_EQ(code, 0) << module_.Err();
        host_.Signal(SIGTERM);
        ASSERT_TRUE(host_.Wait(30, &code));
        const std::string host = host_.Out();
        ASSERT_EQ(advice.code, kLogCodeCardDeclinedAdvice) << "no advice record";
        EXPECT_TRUE(answered) << "the host's answer did not find the advice (state " << int(advice.state) << ")\n"
                              << host;

        EXPECT_EQ(Count(host, " mti=0220 "), 1u) << host;
        const std::map<int, std::string> fields = FrameFields(host, "0220");
        ASSERT_FALSE(fields.empty()) << host;
        const std::string time = advice.main.substr(50, 6), date = advice.main.substr(45, 4);
        ASSERT_EQ(advice.nsu.size(), 6u);
        EXPECT_NE(advice.nsu, "000000");
        EXPECT_EQ(fields.count(11) ? fields.at(11) : "<none>", advice.nsu) << host;
        EXPECT_EQ(fields.count(12) ? fields.at(12) : "<none>", time) << host;
        EXPECT_EQ(fields.count(13) ? fields.at(13) : "<none>", date) << host;
        // Bit 38 as the offline sender's copy of the advice sends it: the record's NSU.
        EXPECT_EQ(fields.count(38) ? fields.at(38) : "<none>", advice.nsu) << host;
        EXPECT_EQ(fields.count(39) ? fields.at(39) : "<none>", "99") << host;
        EXPECT_NE(Line(host, "routing=\"00" + advice.nsu + "\"").find("mti=0220"), std::string::npos) << host;
    }
}

// A receipt of bit 62 the host lays out itself ('F', lines ended by the separator 0x40) of the
// given length, with the card number for the module to fill in; the last line is filled with '.'
// up to the length.
std::string HostReceipt(size_t length)
{
    std::string r = "F   COMPROVANTE DO HOST\x40" "CARTAO: [CARTAO]\x40" "AUTORIZACAO: A54321\x40";
    std::string last = "   VIA DO CLIENTE";
    if (r.size() + last.size() + 1 < length) last.append(length - r.size() - last.size() - 1, '.');
    return r + last + "\x40";
}

// A rule value for the host simulator: blanks and separators as %HH escapes.
std::string RuleValue(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == ' ') out += "%20";
        else if (c == '\x40') out += "%40";
        else out += c;
    }
    return out;
}

// An approved 0210 must bring the host's receipt with at least 100 characters. One of exactly 100
// (four lines) is laid out into the reply. One of 99 (also four lines) makes the answer unusable:
// it is dropped with the audit line "Cupom incompleto", the exchange runs into the company's
// answer time-out, the terminal then gets "Servico indisp." and the approved sale is reversed
// (0420 naming it in bit 90, ended by the 0430); the sale's record is left failed, never pending.
TEST_F(CreditEndToEnd, AnApprovalWithAReceiptTooShortIsRefusedAtItsTimeOutAndReversed)
{
    const std::string full = HostReceipt(100), shortReceipt = HostReceipt(99);
    ASSERT_EQ(full.size(), 100u);
    ASSERT_EQ(shortReceipt.size(), 99u);
    std::vector<std::string> sales = CoreArgs(true);
    // The company's answer time-out cut to 2 seconds (the record as installed otherwise).
    sales.insert(sales.end(), {"--answer-timeout", "2", "--block", "000000000012345", "--write-company", "DEMO0001",
                               "--nid", "1", "--credit", "--confirm", "--nid", "2", "--credit"});
    ASSERT_TRUE(module_.Start(CORVANET_L0503_PROGRAM, {}, env_, base_));
    std::vector<std::string> hostArgs = HostArgs(true, "120000");
    hostArgs.insert(hostArgs.end(), {"--rule", "0200 approve times=1 set=62:" + RuleValue(full), "--rule",
                                     "0200 approve times=1 set=62:" + RuleValue(shortReceipt)});
    ASSERT_TRUE(host_.Start(TARVO_HOST_SIM_PATH, hostArgs, env_, base_));
    ASSERT_TRUE(core_.Start(TARVO_CORE_SIM_PATH, sales, env_, base_));
    int code = -1;
    ASSERT_TRUE(core_.Wait(90, &code)) << core_.Out();
    const std::string out = core_.Out();
    ASSERT_EQ(code, 0) << out << core_.Err() << module_.Err() << host_.Out();

    // The two sales at the host, in order: their NSUs.
    std::vector<std::string> nsus;
    for (const std::string& frame : treetest::Lines(host_.Out(), " mti=0200 ")) {
        const size_t at = frame.find("routing=\"00");
        if (at != std::string::npos) nsus.push_back(frame.substr(at + 11, 6));
    }
    ASSERT_EQ(nsus.size(), 2u) << host_.Out();

    // Until the refused sale's reversal has been answered.
    std::vector<SeenRecord> records;
    const bool reversed = nvtest::WaitUntil(
        [&] {
            records = TodaysRecords(base_);
            for (const SeenRecord& r : records)
                if (r.code == kLogCodeReversal && r.state == kLogStateFinished) return true;
            return false;
        },
        60000, 200);
    module_.Signal(SIGTERM);
    ASSERT_TRUE(module_.Wait(30, &code));
    EXPECT_EQ(code, 0) << module_.Err();
    host_.Signal(SIGTERM);
    ASSERT_TRUE(host_.Wait(30, &code));
    const std::string host = host_.Out();
    EXPECT_TRUE(reversed) << "no answered reversal\n" << host;

    // The receipt of 100 characters: approved, its lines in the reply with the card masked.
    const std::string approved = Line(out, "result=0 code=48 terminal-id=\"TERM0001\" terminal-number=\"001\" nid=1 ");
    EXPECT_FALSE(approved.empty()) << out;
    EXPECT_NE(out.find("data=\"CARTAO: 411111******1111\""), std::string::npos) << out;
    EXPECT_NE(out.find("data=\"" + std::string("   VIA DO CLIENTE").append(38 - 17, '.') + "\""), std::string::npos)
        << out;
    // The receipt of 99 characters: no approval reaches the terminal, the time-out's refusal does.
    EXPECT_EQ(Line(out, "result=0 code=48 terminal-id=\"TERM0001\" terminal-number=\"001\" nid=2 "), "") << out;
    std::string refusal;
    for (const std::string& reply : treetest::Replies(out))
        if (reply.find(" code=48 ") != std::string::npos && reply.find(" nid=2 ") != std::string::npos) refusal = reply;
    EXPECT_NE(refusal.find("result=131 "), std::string::npos) << out;
    EXPECT_EQ(treetest::ItemData(refusal, 'D'), "Servico indisp.") << out;

    // The reversal of the refused sale only.
    EXPECT_EQ(Count(host, " mti=0420 "), 1u) << host;
    const std::map<int, std::string> reversal = FrameFields(host, "0420");
    EXPECT_EQ(reversal.count(90) ? reversal.at(90).substr(0, 10) : "<none>", "0200" + nsus[1]) << host;
    for (const SeenRecord& r : records) {
        if (r.nsu == nsus[0]) {
            EXPECT_EQ(int(r.state), int(kLogStateFinished)) << "the confirmed sale";
        } else if (r.nsu == nsus[1]) {
            EXPECT_EQ(int(r.state), int(kLogStateFailed)) << "the refused sale";
        }
    }

    // The cause in the audit trail.
    ScramblerConstants k;
    ASSERT_NO_FATAL_FAILURE(LoadTreeScramblers(&k));
    size_t causes = 0;
    for (const std::string& name : fwtest::ListDir(base_ + "/audit"))
        for (const fwtest::AuditRecord& r : fwtest::ReadAuditFile(base_ + "/audit/" + name, k))
            causes += r.data.find("Cupom incompleto") != std::string::npos ? 1 : 0;
    EXPECT_EQ(causes, 1u);
}

// The offsets where two records of one size differ, skipping the bytes in allowed.
std::string Differences(const std::string& before, const std::string& after, std::initializer_list<size_t> allowed)
{
    std::string out;
    for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
        bool skip = false;
        for (size_t a : allowed) skip = skip || a == i;
        if (!skip && before[i] != after[i]) out += " " + std::to_string(i);
    }
    return out;
}

// The track of the kill tests' card (the standard sale's card and expiry).
const char kKillTrack[] = "4111111111111111=30121010000000000000";

// A kill case that says nothing of the sale's reprint row.
constexpr int kReprintRowUnchecked = -2;

// What is left to play after the restart.
enum class AfterRestart {
    kNothing,        // the start-up recovery and the reversal pass do the rest
    kConfirm,        // the terminal confirms the reply it had before the kill
    kNotConfirm,     // ... or does not confirm it
    kUndo,           // the terminal never had its reply: it undoes its last transaction (type 2, NID + 1)
};

struct KillCase {
    const char* point;       // the crash point named to the first run
    KillRoad road;           // what the first run plays
    AfterRestart rest;
    uint8_t saleState;       // the sale's record at the end
    int reversalsAtHost;     // 0420s of the one reversal record the host saw
    uint8_t cancellationState = 0;  // the cancellation's record at the end (cancellation roads)
    // The sale's row in the reprint database at the end: its Ativo flag, -1 for no row, and
    // kReprintRowUnchecked where the case does not say.
    int reprintRow = kReprintRowUnchecked;
};

// The transaction a road plays first: each family has its kill test.
enum class KillFamily { kSale, kCancellation, kPreAuth };

KillFamily FamilyOf(KillRoad road)
{
    switch (road) {
    case KillRoad::kCancellationUnreplied:
    case KillRoad::kCancellationConfirmed:
    case KillRoad::kCancellationNotConfirmed:
    case KillRoad::kCancellationPendingNotConfirmed:
        return KillFamily::kCancellation;
    case KillRoad::kPreAuthNotConfirmed:
        return KillFamily::kPreAuth;
    default:
        return KillFamily::kSale;
    }
}

// The cases of one point: what its road plays before the kill and what the sale and the host end
// with. Every sale the host approved and its terminal did not confirm ends with one reversal;
// every approved cancellation its terminal did not confirm ends with one reversal and its sale
// active again (state 4).
std::vector<KillCase> CasesOf(const KillPoint& p)
{
    switch (p.road) {
    case KillRoad::kUnanswered:
        return {{p.name, p.road, AfterRestart::kNothing, kLogStateUndone, 1}};
    case KillRoad::kApprovedUnreplied:
        // The approval is on record and the reply never left: the recovery leaves the sale
        // waiting for its terminal, whose undo reverses it.
        return {{p.name, p.road, AfterRestart::kUndo, kLogStateUndone, 1}};
    case KillRoad::kReplied: {
        // The reply left; its receipt went to the reprint database unless the kill came while the
        // answer thread kept it in memory: then that row alone is lost (the confirmation finds
        // none to activate), while the log record and the confirmation to the host are whole.
        const bool receiptLost = std::strcmp(p.name, kKillSaleReceiptKept) == 0;
        return {{p.name, p.road, AfterRestart::kConfirm, kLogStateFinished, 0, 0, receiptLost ? -1 : 1},
                {p.name, p.road, AfterRestart::kNotConfirm, kLogStateUndone, 1, 0, receiptLost ? -1 : 0}};
    }
    case KillRoad::kNotConfirmed:
    case KillRoad::kPendingNotConfirmed:
        // The reversal is on record (and its 0420 left) before the sale is rewritten: the
        // recovery finds the sale still waiting for its confirmation with its reversal, marks it
        // undone and sends the same reversal again.
        return {{p.name, p.road, AfterRestart::kNothing, kLogStateUndone, 2}};
    case KillRoad::kTimedOut:
        // The reversal is on record (and its 0420 left) before the sale is marked failed: the
        // recovery finds the sale unanswered with its reversal, records no second one, marks
        // the sale undone ("00") and sends the same reversal again.
        return {{p.name, p.road, AfterRestart::kNothing, kLogStateUndone, 2}};
    case KillRoad::kCancellationUnreplied:
        // The cancellation is approved in the log and its sale marked cancelled; the terminal never
        // had the reply and undoes the cancellation: reversed, its sale active again.
        return {{p.name, p.road, AfterRestart::kUndo, kLogStateFinished, 1, kLogStateCreditUndone}};
    case KillRoad::kCancellationConfirmed:
        return {{p.name, p.road, AfterRestart::kNothing, kLogStateCancelled, 0, kLogStateFinished}};
    case KillRoad::kCancellationNotConfirmed:
    case KillRoad::kCancellationPendingNotConfirmed: {
        // The reversal is on record (and its 0420 left): a cancellation still in state 4 is marked
        // undone by the recovery; one already rewritten keeps its state; either way the recovery
        // sets the sale back and sends the same reversal again.
        const bool rewritten = std::strcmp(p.name, kKillPendingRewritten) == 0;
        return {{p.name, p.road, AfterRestart::kNothing, kLogStateFinished, 2,
                 rewritten ? kLogStatePendingNotConfirmed : kLogStateUndone}};
    }
    case KillRoad::kPreAuthNotConfirmed:
        // As the sale's non-confirmation: the pre-authorisation, in state 4 with its reversal, is
        // marked undone by the recovery, which sends the same reversal again.
        return {{p.name, p.road, AfterRestart::kNothing, kLogStateUndone, 2}};
    }
    return {};
}

// The module program of each layout, with the traits its log is read with and its table file.
struct KillLayout {
    const char* name;
    const char* program;
    const TransactionLogTraits* traits;
    const char* tables;
};
const KillLayout kKillLayouts[] = {
    {"L0503", CORVANET_L0503_PROGRAM, &kL0503LogTraits, "corvanet0503.ini"},
#ifdef CORVANET_L0502_PROGRAM
    {"L0502", CORVANET_L0502_PROGRAM, &kL0502LogTraits, "corvanet0502.ini"},
#endif
};

// As the test names print them.
void PrintTo(const KillCase& c, std::ostream* os)
{
    *os << c.point;
}
void PrintTo(const KillLayout& l, std::ostream* os)
{
    *os << l.name;
}

using KillParam = std::tuple<KillCase, KillLayout>;

std::vector<KillCase> KillCases(KillFamily family)
{
    std::vector<KillCase> cases;
    for (const KillPoint& p : kKillPoints)
        for (const KillCase& c : CasesOf(p))
            if (FamilyOf(c.road) == family) cases.push_back(c);
    return cases;
}

// The cases of the family over both layouts.
auto KillParams(KillFamily family)
{
    return ::testing::Combine(::testing::ValuesIn(KillCases(family)), ::testing::ValuesIn(kKillLayouts));
}

std::string KillCaseName(const ::testing::TestParamInfo<KillParam>& info)
{
    const KillCase& c = std::get<0>(info.param);
    std::string name = std::string(std::get<1>(info.param).name) + "_" + c.point;
    if (FamilyOf(c.road) == KillFamily::kPreAuth) name += "-pre-authorisation";
    if (c.rest == AfterRestart::kConfirm) name += "-confirmed";
    if (c.rest == AfterRestart::kNotConfirm) name += "-not-confirmed";
    if (c.rest == AfterRestart::kUndo) name += "-undone";
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name;
}

TEST(KillPoints, EveryPointHasAKillCase)
{
    for (const KillPoint& p : kKillPoints) EXPECT_FALSE(CasesOf(p).empty()) << p.name;
}

// A kill test: the first run of the layout's module with the crash point named, the host
// simulator running on.
class KillTest : public CreditEndToEnd, public ::testing::WithParamInterface<KillParam> {
protected:
    void SetUp() override
    {
        CreditEndToEnd::SetUp();
        if (HasFatalFailure()) return;
        const std::string tables = base_ + "/config/corvanet/DEMO0001/";
        if (std::strcmp(Layout().tables, "corvanet0503.ini") != 0)
            testinst::WriteFile(tables + Layout().tables, fwtest::ReadFile(tables + "corvanet0503.ini"));
    }
    const KillCase& Case() const { return std::get<0>(GetParam()); }
    const KillLayout& Layout() const { return std::get<1>(GetParam()); }
    std::vector<SeenRecord> Records() const { return TodaysRecords(base_, *Layout().traits); }
    bool StartFirstRun(const std::vector<std::string>& hostRules)
    {
        std::vector<std::string> env = env_;
        env.push_back(std::string(kCrashPointVariable) + "=" + Case().point);
        if (!module_.Start(Layout().program, {}, env, base_)) return false;
        std::vector<std::string> hostArgs = HostArgs(true, "180000");
        for (const std::string& r : hostRules) hostArgs.insert(hostArgs.end(), {"--rule", r});
        return host_.Start(TARVO_HOST_SIM_PATH, hostArgs, env_, base_);
    }
    // The module reached its crash point and died of it.
    void ExpectKilled()
    {
        int code = -1;
        ASSERT_TRUE(module_.Wait(90, &code)) << "the module did not reach the crash point\n" << core_.Out();
        EXPECT_EQ(code, 128 + SIGKILL) << module_.Err();
    }
    // The terminal's word after the restart: its undo of the transaction of the NID, or its
    // confirmation or non-confirmation of the 'Z' item z, with the request's code.
    void PlayTheRest(const std::string& code, int nid, const std::string& z)
    {
        std::vector<std::string> rest = CoreArgs(false);
        if (Case().rest == AfterRestart::kUndo)
            rest.insert(rest.end(), {"--type", "2", "--code", code, "--nid", std::to_string(nid), "--send"});
        else
            rest.insert(rest.end(), {"--code", code, "--last-z", z,
                                     Case().rest == AfterRestart::kConfirm ? "--confirm" : "--not-confirm"});
        ASSERT_TRUE(core_.Start(TARVO_CORE_SIM_PATH, rest, env_, base_));
        int exit = -1;
        ASSERT_TRUE(core_.Wait(90, &exit));
        ASSERT_EQ(exit, 0) << core_.Out() << core_.Err();
    }
    // The restarted module, the core listening on: the core has its queue and the module's 4096.
    void ListenAfterRestart()
    {
        ASSERT_TRUE(core_.Start(TARVO_CORE_SIM_PATH, {"--base", base_, "--module", "5", "--listen", "60000"}, env_, base_));
        ASSERT_TRUE(nvtest::WaitUntil([&] { return core_.Out().find("control 4096 received") != std::string::npos; },
                                      60000, 20))
            << core_.Out() << core_.Err();
    }
    // The audit records of the tree that hold the text.
    size_t AuditCount(const std::string& text)
    {
        ScramblerConstants k;
        EXPECT_NO_FATAL_FAILURE(LoadTreeScramblers(&k));
        size_t n = 0;
        for (const std::string& name : fwtest::ListDir(base_ + "/audit"))
            for (const fwtest::AuditRecord& r : fwtest::ReadAuditFile(base_ + "/audit/" + name, k))
                n += r.data.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    // Stops the module (which must end well), the core and the host; the host's output.
    std::string StopAll()
    {
        int code = -1;
        module_.Signal(SIGTERM);
        EXPECT_TRUE(module_.Wait(30, &code));
        EXPECT_EQ(code, 0) << module_.Err();
        core_.Signal(SIGTERM);
        EXPECT_TRUE(core_.Wait(30, nullptr));
        host_.Signal(SIGTERM);
        EXPECT_TRUE(host_.Wait(30, &code));
        return host_.Out();
    }
};

// The records written before the kill read back as written: only their state and response code
// move on (the recovery, the terminal's word, the host's answers). No NSU is given twice.
void ExpectKeptAndUnique(const std::vector<SeenRecord>& before, const std::vector<SeenRecord>& records)
{
    for (const SeenRecord& r : records) {
        int sameNsu = 0;
        for (const SeenRecord& other : records) sameNsu += other.nsu == r.nsu ? 1 : 0;
        EXPECT_EQ(sameNsu, 1) << "NSU " << r.nsu << " given twice";
    }
    for (const SeenRecord& b : before) {
        const SeenRecord* a = nullptr;
        for (const SeenRecord& r : records)
            if (r.nsu == b.nsu) a = &r;
        ASSERT_NE(a, nullptr) << "record " << b.nsu << " lost";
        EXPECT_EQ(Differences(b.main, a->main, {kLogOffsetState, 38, 39}), "") << "main record " << b.nsu;
        EXPECT_EQ(Differences(b.complement, a->complement, {}), "") << "complement record " << b.nsu;
    }
}

// The reversal records among records, each ended by its 0430; the NSU of the last in nsu.
int EndedReversals(const std::vector<SeenRecord>& records, std::string* nsu)
{
    int reversals = 0;
    for (const SeenRecord& r : records) {
        if (r.code != kLogCodeReversal) continue;
        ++reversals;
        *nsu = r.nsu;
        EXPECT_EQ(r.state, kLogStateFinished) << "the 0430 did not end the reversal " << r.nsu;
    }
    return reversals;
}

using SaleKilled = KillTest;

// The module dies (kill -9) at one step of an approved credit sale and is started again on the same
// tree, the host simulator running on: a sale left unanswered is reversed by the recovery (state 6,
// "00", an 0420 with the reversal's own NSU, ended by the 0430) with no terminal saying a word - the
// reversal pass opens the establishment itself; a sale already replied to, or approved without its
// reply, waits for the terminal's word; a reversal already sent is sent again with the same NSU.
// Never two records with one NSU, never a second reversal record, and what was written before the
// kill reads back unchanged.
TEST_P(SaleKilled, TheRestartedModulePlaysTheRest)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points (NV_CRASH_POINTS)";
    const KillCase& c = Case();
    // A sale that times out is killed before its refusal leaves.
    const bool replyBeforeKill = c.road != KillRoad::kUnanswered && c.road != KillRoad::kTimedOut &&
                                 c.road != KillRoad::kApprovedUnreplied;
    // The host leaves the sale unanswered (its 0420 it answers).
    std::vector<std::string> hostRules;
    if (c.road == KillRoad::kTimedOut) hostRules.push_back("0200 silent times=1");
    ASSERT_TRUE(StartFirstRun(hostRules));
    std::vector<std::string> sale = CoreArgs(true);
    if (!replyBeforeKill) sale.insert(sale.end(), {"--replies", "0"});
    if (c.road == KillRoad::kTimedOut) sale.insert(sale.end(), {"--answer-timeout", "2", "--write-company", "DEMO0001"});
    sale.insert(sale.end(), {"--nid", "10", "--credit"});
    if (c.road == KillRoad::kNotConfirmed) sale.push_back("--not-confirm");
    if (c.road == KillRoad::kPendingNotConfirmed) sale.push_back("--pending-not-confirm");
    ASSERT_TRUE(core_.Start(TARVO_CORE_SIM_PATH, sale, env_, base_));
    ASSERT_NO_FATAL_FAILURE(ExpectKilled());
    int code = -1;
    ASSERT_TRUE(core_.Wait(60, &code));
    const std::string firstOut = core_.Out();
    std::string z;
    if (replyBeforeKill) {
        const std::string item = Line(firstOut, "item tag=Z");
        ASSERT_GE(item.size(), 36u) << firstOut;
        z = item.substr(item.find("data=\"") + 6, 10);
    }

    // What the first run wrote, as the restarted module will find it.
    const std::vector<SeenRecord> beforeRestart = Records();
    ASSERT_FALSE(beforeRestart.empty());

    ASSERT_TRUE(module_.Start(Layout().program, {}, env_, base_));
    if (c.rest == AfterRestart::kNothing) {
        // The core runs on, no terminal says a word.
        ASSERT_NO_FATAL_FAILURE(ListenAfterRestart());
    } else {
        ASSERT_NO_FATAL_FAILURE(PlayTheRest("48", 11, z));
    }
    // Until the sale and its reversal (if any) are done, and without a reversal, the host has the
    // sale's confirmation (the record is finished before its 0202 leaves).
    auto done = [&](const std::vector<SeenRecord>& records) {
        bool sale = false, reversal = c.reversalsAtHost == 0;
        for (const SeenRecord& r : records) {
            if (r.code == kLogCodeReversal) reversal = r.state == kLogStateFinished;
            else if (r.code != kLogCodeOpening && r.code != kLogCodeTableLoad) sale = r.state == c.saleState;
        }
        return sale && reversal &&
               (c.reversalsAtHost != 0 || host_.Out().find(" mti=0202 fields=") != std::string::npos);
    };
    nvtest::WaitUntil([&] { return done(Records()); }, 90000, 200);
    const std::string host = StopAll();

    const std::vector<SeenRecord> records = Records();
    std::string saleNsu, reversalNsu;
    int sales = 0;
    const int reversals = EndedReversals(records, &reversalNsu);
    for (const SeenRecord& r : records) {
        if (r.code != kLogCodeReversal && r.code != kLogCodeOpening && r.code != kLogCodeTableLoad) {
            ++sales;
            saleNsu = r.nsu;
            EXPECT_EQ(r.state, c.saleState);
            EXPECT_EQ(r.response, "00");
        }
    }
    ASSERT_EQ(sales, 1) << host;
    ExpectKeptAndUnique(beforeRestart, records);
    if (replyBeforeKill) {
        EXPECT_EQ(z.substr(4, 6), saleNsu);
    }
    if (c.reprintRow != kReprintRowUnchecked) {
        std::string hostReference;
        for (const SeenRecord& r : records)
            if (r.nsu == saleNsu) hostReference = r.main.substr(kLogOffsetHostNsu, 9).c_str();
        ASSERT_FALSE(hostReference.empty());
        EXPECT_EQ(ReprintRowActive(hostReference), c.reprintRow) << "the sale's reprint row " << hostReference;
        // A confirmation that finds no row to activate says so in the audit trail.
        const bool confirmedWithoutRow = c.reprintRow == -1 && c.rest == AfterRestart::kConfirm;
        EXPECT_EQ(AuditCount("Linha nao ativa [" + hostReference + "]"), confirmedWithoutRow ? 1u : 0u);
    }
    EXPECT_EQ(reversals, c.reversalsAtHost ? 1 : 0) << host;
    if (c.reversalsAtHost) {
        EXPECT_NE(reversalNsu, saleNsu);
        EXPECT_EQ(Count(host, "routing=\"00" + reversalNsu + "\""), size_t(c.reversalsAtHost)) << host;
        EXPECT_NE(Line(host, "routing=\"00" + reversalNsu + "\"").find("mti=0420"), std::string::npos) << host;
        EXPECT_NE(host.find("field 90 \"0200" + saleNsu), std::string::npos) << host;
    } else {
        EXPECT_EQ(Count(host, "mti=0420"), 0u) << host;
        const std::string confirmation = Line(host, "mti=0202");
        ASSERT_FALSE(confirmation.empty()) << host;
        EXPECT_NE(confirmation.find("routing=\"00" + saleNsu + "\""), std::string::npos) << confirmation;
    }
}

INSTANTIATE_TEST_SUITE_P(KillPoints, SaleKilled, KillParams(KillFamily::kSale), KillCaseName);

// The module's clock moved on by whole days (libfaketime preloaded into the program; the
// monotonic clocks left alone), or "" where the library is not installed.
const char kFakeTimeLibrary[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// MMDD of the local day so many days after today.
std::string DayAfter(int days)
{
    const time_t t = time(nullptr) + time_t(days) * 24 * 3600;
    struct tm day;
    localtime_r(&t, &day);
    char mmdd[16];
    std::snprintf(mmdd, sizeof mmdd, "%02d%02d", (day.tm_mon + 1) % 100, day.tm_mday % 100);
    return mmdd;
}

class CutShortStart : public CreditEndToEnd, public ::testing::WithParamInterface<KillLayout> {
protected:
    void SetUp() override
    {
        CreditEndToEnd::SetUp();
        if (HasFatalFailure()) return;
        const std::string tables = base_ + "/config/corvanet/DEMO0001/";
        if (std::strcmp(GetParam().tables, "corvanet0503.ini") != 0)
            testinst::WriteFile(tables + GetParam().tables, fwtest::ReadFile(tables + "corvanet0503.ini"));
    }
    // The children's environment with the module's clock days ahead.
    std::vector<std::string> DaysLater(int days) const
    {
        std::vector<std::string> env = env_;
        env.push_back(std::string("LD_PRELOAD=") + kFakeTimeLibrary);
        env.push_back("FAKETIME=+" + std::to_string(days) + "d");
        env.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
        // A sanitized program lets the library come first.
        bool asan = false;
        for (std::string& v : env)
            if (v.rfind("ASAN_OPTIONS=", 0) == 0) {
                v += ":verify_asan_link_order=0";
                asan = true;
            }
        if (!asan) env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        return env;
    }
    std::vector<SeenRecord> RecordsOf(const std::string& mmdd) const
    {
        return TodaysRecords(base_, *GetParam().traits, mmdd.c_str());
    }
    // The sale of the NSU on the day, and the reversal records of it on the other day.
    const SeenRecord* Find(const std::vector<SeenRecord>& records, const std::string& nsu) const
    {
        for (const SeenRecord& r : records)
            if (r.nsu == nsu) return &r;
        return nullptr;
    }
    static int ReversalsOf(const std::vector<SeenRecord>& records, const std::string& nsu)
    {
        int n = 0;
        for (const SeenRecord& r : records) {
            if (r.code != kLogCodeReversal) continue;
            TransactionLogRecord d;
            DecodeLogRecord(reinterpret_cast<const uint8_t*>(r.main.data()), &d);
            char original[10];
            LogTextOf(d.authorisation, sizeof d.authorisation, original);
            n += nsu == original ? 1 : 0;
        }
        return n;
    }
};

// Day D: two terminals' sales sent, the host never answers; the module is stopped. Day D+4: the
// first start's walk reverses the first sale and the module dies there (kill -9), its reversal
// record in the new day's file. A start the same day, its core running: the second sale is
// cancelled and reversed too, each sale has one reversal record and one 0420 at the host, whose
// probe about each sale hears that it does not stand ("86"), and nothing is left for a later start.
TEST_P(CutShortStart, AStartKilledAfterItsWalksFirstReversalLeavesTheRestToTheNextStart)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points (NV_CRASH_POINTS)";
    if (access(kFakeTimeLibrary, R_OK) != 0) GTEST_SKIP() << "libfaketime is not installed";
    const KillLayout& layout = GetParam();
    const std::string dayD = DayAfter(0), dayLater = DayAfter(4);

    // Day D: the two sales wait for the host when the module stops.
    ASSERT_TRUE(module_.Start(layout.program, {}, env_, base_));
    std::vector<std::string> hostArgs = HostArgs(true, "300000");
    hostArgs.insert(hostArgs.end(), {"--rule", "0200 silent", "--rule", "0420 approve probe=100"});
    ASSERT_TRUE(host_.Start(TARVO_HOST_SIM_PATH, hostArgs, env_, base_));
    for (const char* terminal : {"TERM0001", "TERM0002"}) {
        std::vector<std::string> sale = CoreArgs(true);
        for (size_t i = 0; i + 1 < sale.size(); ++i)
            if (sale[i] == "--terminal-id") sale[i + 1] = terminal;
        // (The second finds the module running: its 4096 went to the first.)
        if (std::strcmp(terminal, "TERM0002") == 0) sale.push_back("--no-wait-open");
        sale.insert(sale.end(), {"--replies", "0", "--nid", "10", "--credit"});
        const size_t before = Count(host_.Out(), " mti=0200 ");
        e2e::ChildProcess core;
        ASSERT_TRUE(core.Start(TARVO_CORE_SIM_PATH, sale, env_, base_));
        ASSERT_TRUE(nvtest::WaitUntil([&] { return Count(host_.Out(), " mti=0200 ") > before; }, 60000, 20))
            << host_.Out() << core.Out();
        core.Signal(SIGTERM);
        core.Wait(30, nullptr);
    }
    int code = -1;
    module_.Signal(SIGTERM);
    ASSERT_TRUE(module_.Wait(30, &code));
    EXPECT_EQ(code, 0) << module_.Err();
    std::vector<std::string> sales;
    for (const SeenRecord& r : RecordsOf(dayD))
        if (r.code != kLogCodeOpening && r.code != kLogCodeTableLoad && r.code != kLogCodeReversal) {
            EXPECT_EQ(r.state, kLogStateSent) << r.nsu;
            sales.push_back(r.nsu);
        }
    ASSERT_EQ(sales.size(), 2u);

    // Day D+4: the first start dies once its walk has reversed the first sale.
    std::vector<std::string> killed = DaysLater(4);
    killed.push_back(std::string(kCrashPointVariable) + "=" + kKillRecoveryRecordReversed);
    ASSERT_TRUE(module_.Start(layout.program, {}, killed, base_));
    ASSERT_TRUE(module_.Wait(90, &code)) << "the module did not reach the crash point";
    ASSERT_EQ(code, 128 + SIGKILL) << module_.Err();
    // (The walk meets the sales in their order in the day file.)
    const bool firstReversed = Find(RecordsOf(dayD), sales[0])->state == kLogStateUndone;
    if (!firstReversed) std::swap(sales[0], sales[1]);
    ASSERT_EQ(Find(RecordsOf(dayD), sales[0])->state, kLogStateUndone) << sales[0];
    ASSERT_EQ(Find(RecordsOf(dayD), sales[1])->state, kLogStateSent) << sales[1];
    ASSERT_EQ(ReversalsOf(RecordsOf(dayLater), sales[0]), 1);

    // A start the same day walks what the first left. The module opens its host link once its
    // core's queue is there: a core listens, and the host hears each sale's 0420 and, after its
    // 0430, the answer to its probe about the sale.
    ASSERT_TRUE(module_.Start(layout.program, {}, DaysLater(4), base_));
    ASSERT_TRUE(core_.Start(TARVO_CORE_SIM_PATH, {"--base", base_, "--module", "5", "--listen", "60000"}, env_, base_));
    auto done = [&] {
        const std::vector<SeenRecord> later = RecordsOf(dayLater);
        const std::vector<SeenRecord> onD = RecordsOf(dayD);
        const SeenRecord* second = Find(onD, sales[1]);
        // (The module's answer to the host's probe about each sale.)
        const std::vector<std::string> answers = treetest::Lines(host_.Out(), "probe answer mti=0610 ");
        bool probed = true;
        for (const std::string& nsu : sales) {
            bool answered = false;
            for (const std::string& a : answers) answered = answered || a.find(" nsu=" + nsu + " ") != std::string::npos;
            probed = probed && answered;
        }
        return second && second->state == kLogStateUndone && ReversalsOf(later, sales[1]) == 1 && probed;
    };
    EXPECT_TRUE(nvtest::WaitUntil(done, 90000, 200)) << "the second sale was never reversed\n" << host_.Out();
    module_.Signal(SIGTERM);
    ASSERT_TRUE(module_.Wait(30, &code));
    EXPECT_EQ(code, 0) << module_.Err();
    core_.Signal(SIGTERM);
    EXPECT_TRUE(core_.Wait(30, nullptr));
    host_.Signal(SIGTERM);
    ASSERT_TRUE(host_.Wait(30, &code));
    const std::string host = host_.Out();

    const std::vector<SeenRecord> onD = RecordsOf(dayD), later = RecordsOf(dayLater);
    for (const std::string& nsu : sales) {
        SCOPED_TRACE(nsu);
        ASSERT_NE(Find(onD, nsu), nullptr);
        EXPECT_EQ(Find(onD, nsu)->state, kLogStateUndone);
        EXPECT_EQ(Find(onD, nsu)->response, "00");
        EXPECT_EQ(ReversalsOf(later, nsu), 1);
        // One 0420 of the sale at the host, and its probe hears the sale does not stand.
        EXPECT_EQ(Count(host, "field 90 \"0200" + nsu), 1u) << host;
        const std::string probe = Line(host, "probe answer mti=0610 code=86 nsu=" + nsu + " ");
        EXPECT_NE(probe.find("it does not stand"), std::string::npos) << host;
    }
    for (const std::string& f : fwtest::ListDir(base_ + "/log"))
        EXPECT_NE(f.rfind(kKeptDaysPrefix, 0), 0u) << "days left for a later start: " << f;
}

INSTANTIATE_TEST_SUITE_P(Layouts, CutShortStart, ::testing::ValuesIn(kKillLayouts),
                         [](const ::testing::TestParamInfo<KillLayout>& i) { return std::string(i.param.name); });

// The real module of each layout and both simulators, the terminals acting as they may: a
// cancellation over a sale its terminal gives up meanwhile, and an undo after a stop of days and
// more starts that day.
class TerminalsWordsEndToEnd : public CutShortStart {
protected:
    // The core simulator's arguments for the terminal (the standard sale's card when sale is set).
    std::vector<std::string> Terminal(const char* terminal, bool sale) const
    {
        std::vector<std::string> args = CoreArgs(sale);
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--terminal-id") args[i + 1] = terminal;
        return args;
    }
    // Runs the core simulator with these arguments to its end; its output (an exit other than 0 fails).
    std::string RunCore(const std::vector<std::string>& args)
    {
        e2e::ChildProcess core;
        EXPECT_TRUE(core.Start(TARVO_CORE_SIM_PATH, args, env_, base_));
        int code = -1;
        EXPECT_TRUE(core.Wait(90, &code));
        EXPECT_EQ(code, 0) << core.Out() << core.Err();
        return core.Out();
    }
    // An approved credit sale of the terminal (NID nid); its 'Z' item (MMDD and NSU). confirm: its
    // 128 follows.
    std::string ApprovedSale(const char* terminal, int nid, bool confirm, bool moduleJustStarted = false)
    {
        std::vector<std::string> args = Terminal(terminal, true);
        if (!moduleJustStarted) args.push_back("--no-wait-open");
        args.insert(args.end(), {"--nid", std::to_string(nid), "--credit"});
        if (confirm) args.push_back("--confirm");
        const std::string out = RunCore(args);
        const std::string z = treetest::LastZItem(out);
        EXPECT_EQ(z.size(), 10u) << out;
        return z;
    }
    // The host's probe answer about the transaction: its code ("" none yet).
    static std::string ProbeCode(const std::string& host, const std::string& nsu)
    {
        for (const std::string& a : treetest::Lines(host, "probe answer mti=0610 ")) {
            if (a.find(" nsu=" + nsu + " ") == std::string::npos) continue;
            const size_t at = a.find("code=");
            return at == std::string::npos ? std::string("?") : a.substr(at + 5, 2);
        }
        return "";
    }
    // The 0420s the host has that reverse the original (MTI and NSU).
    static size_t ReversalsAtHost(const std::string& host, const std::string& original)
    {
        size_t n = 0;
        for (const std::string& f : treetest::Frames(host, "0420")) n += treetest::FrameField(f, 90).substr(0, 10) == original;
        return n;
    }
    const SeenRecord* RecordOf(const std::vector<SeenRecord>& records, const std::string& nsu) const
    {
        return Find(records, nsu);
    }
    void StopModule()
    {
        int code = -1;
        module_.Signal(SIGTERM);
        ASSERT_TRUE(module_.Wait(30, &code));
        EXPECT_EQ(code, 0) << module_.Err();
    }
    // A start of the module days later (0: today), its core's queue taken by a listening core
    // until the module has sent its 4096.
    void StartDaysLater(int days)
    {
        ASSERT_TRUE(module_.Start(GetParam().program, {}, days ? DaysLater(days) : env_, base_));
        e2e::ChildProcess listener;
        ASSERT_TRUE(listener.Start(TARVO_CORE_SIM_PATH, {"--base", base_, "--module", "5", "--listen", "60000"}, env_, base_));
        ASSERT_TRUE(nvtest::WaitUntil([&] { return listener.Out().find("control 4096 received") != std::string::npos; },
                                      60000, 20))
            << listener.Out() << listener.Err();
        listener.Signal(SIGTERM);
        listener.Wait(30, nullptr);
    }
    void UndoAfterStops(bool cancellation, int days, bool otherSells);
};
INSTANTIATE_TEST_SUITE_P(Layouts, TerminalsWordsEndToEnd, ::testing::ValuesIn(kKillLayouts),
                         [](const ::testing::TestParamInfo<KillLayout>& i) { return std::string(i.param.name); });

// A sale awaiting its word; its cancellation (a 54 from another terminal, or a 58) goes to the
// host, whose answer comes seconds later; meanwhile the sale's terminal sends its 129 (135, undo):
// the sale is reversed. The approval then comes: the cancellation is reversed at once and its
// terminal hears "Servico indisp." (131); its 128 changes nothing. The host never holds the sale
// reversed with its cancellation standing: one 0420 for each, and its probe of each hears that it
// does not stand (86), as the records say.
TEST_P(TerminalsWordsEndToEnd, ACancellationApprovedOverASaleItsTerminalGaveUpDoesNotStand)
{
    const struct Case {
        const char* name;
        const char* word;    // the sale's terminal's core step
        bool byCard;         // a 54 from another terminal, else a 58
        uint8_t saleState;
    } cases[] = {
        {"54, the sale's 129", "--not-confirm", true, kLogStateUndone},
        {"58, the sale's 135", "--pending-not-confirm", false, kLogStatePendingNotConfirmed},
        {"58, the sale's undo", "--undo", false, kLogStateUndone},
    };
    const std::string today = DayAfter(0);
    ASSERT_TRUE(module_.Start(GetParam().program, {}, env_, base_));
    std::vector<std::string> hostArgs = HostArgs(true, "300000");
    // (One host reference for every answer: the probe that follows each 0430 carries it, and the
    // layout that checks it finds it the reversed transaction's.)
    hostArgs.insert(hostArgs.end(), {"--rule", "0200 approve set=127:000004242", "--rule",
                                     "0400 late 6000 set=127:000004242", "--rule",
                                     "0420 approve probe=100 probe-ref set=127:000004242"});
    ASSERT_TRUE(host_.Start(TARVO_HOST_SIM_PATH, hostArgs, env_, base_));
    bool first = true;
    int nid = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nid += 10;
        const std::string saleZ = ApprovedSale("TERM0001", nid, false, first);
        first = false;
        ASSERT_EQ(saleZ.size(), 10u);
        const std::string saleNsu = saleZ.substr(4);
        // The cancellation, its answer late; meanwhile (the module takes the terminals' messages
        // in their order: the 0400 has gone) the sale's terminal gives the sale up; then the
        // cancellation's reply. (One core simulator holds the terminals' queue.)
        std::vector<std::string> steps = Terminal("TERM0002", false);
        steps.insert(steps.end(), {"--no-wait-open", "--replies", "0", "--nid", std::to_string(nid + 5)});
        if (c.byCard)
            steps.insert(steps.end(), {"--code", "54", "--field", kKillTrack, "--field", "12345", "--field", "4242",
                                       "--field", "", "--send"});
        else
            steps.insert(steps.end(), {"--code", "58", "--last-z", saleZ, "--cancel"});
        steps.insert(steps.end(), {"--terminal-id", "TERM0001", "--code", "48", "--replies", "1"});
        if (std::strcmp(c.word, "--undo") == 0)
            steps.insert(steps.end(), {"--type", "2", "--nid", std::to_string(nid + 1), "--send", "--type", "1"});
        else
            steps.insert(steps.end(), {"--last-z", saleZ, c.word});
        steps.push_back("--expect-reply");
        const std::string out = RunCore(steps);
        ASSERT_FALSE(treetest::Frames(host_.Out(), "0400").empty()) << host_.Out();
        const std::string cancelNsu = treetest::FrameNsu(treetest::Frames(host_.Out(), "0400").back());
        EXPECT_EQ(ReversalsAtHost(host_.Out(), "0200" + saleNsu), 1u) << host_.Out();
        // The approval came after the sale was given up: the cancellation's terminal heard it was
        // not done.
        const std::vector<std::string> replies = treetest::Replies(out);
        ASSERT_FALSE(replies.empty()) << out;
        EXPECT_NE(replies.back().find("result=131"), std::string::npos) << out;
        EXPECT_NE(replies.back().find("data=\"Servico indisp.\""), std::string::npos) << out;
        // Its terminal's 128 all the same.
        std::vector<std::string> confirm = Terminal("TERM0002", false);
        confirm.insert(confirm.end(), {"--no-wait-open", "--code", c.byCard ? "54" : "58", "--last-z", today + cancelNsu,
                                       "--confirm"});
        RunCore(confirm);
        auto settled = [&] {
            const std::string host = host_.Out();
            return ProbeCode(host, saleNsu) == "86" && ProbeCode(host, cancelNsu) == "86";
        };
        EXPECT_TRUE(nvtest::WaitUntil(settled, 60000, 50)) << host_.Out();
        const std::string host = host_.Out();
        EXPECT_EQ(ReversalsAtHost(host, "0200" + saleNsu), 1u) << host;
        EXPECT_EQ(ReversalsAtHost(host, "0400" + cancelNsu), 1u) << host;
        const std::vector<SeenRecord> records = RecordsOf(today);
        ASSERT_NE(RecordOf(records, saleNsu), nullptr);
        ASSERT_NE(RecordOf(records, cancelNsu), nullptr);
        EXPECT_EQ(RecordOf(records, saleNsu)->state, c.saleState);
        EXPECT_EQ(RecordOf(records, cancelNsu)->state, kLogStateUndone);
    }
    StopModule();
    host_.Signal(SIGTERM);
    int code = -1;
    EXPECT_TRUE(host_.Wait(30, &code));
}

// A transaction whose reply its terminal took as lost (a sale; or a cancellation, by NSU, of a
// confirmed sale); the module stopped; started two (four) days later, where another terminal
// sells (or only opens); stopped and started again that day; then the
// terminal's undo: one 0420 for the transaction, which the host's probe hears does not stand;
// an undone cancellation leaves its sale standing as before it.
void TerminalsWordsEndToEnd::UndoAfterStops(bool cancellation, int days, bool otherSells)
{
    const std::string dayD = DayAfter(0);
    ASSERT_TRUE(module_.Start(GetParam().program, {}, env_, base_));
    std::vector<std::string> hostArgs = HostArgs(true, "300000");
    // (One host reference for every answer: the probe that follows the 0430 carries it.)
    hostArgs.insert(hostArgs.end(), {"--rule", "0200 approve set=127:000004242", "--rule",
                                     "0400 approve set=127:000004242", "--rule",
                                     "0420 approve probe=100 probe-ref set=127:000004242"});
    ASSERT_TRUE(host_.Start(TARVO_HOST_SIM_PATH, hostArgs, env_, base_));
    const std::string saleZ = ApprovedSale("TERM0001", 10, cancellation, true);
    ASSERT_EQ(saleZ.size(), 10u);
    const std::string saleNsu = saleZ.substr(4);
    std::string undone = saleNsu, undoCode = "48", undoTerminal = "TERM0001";
    int undoNid = 11;
    if (cancellation) {
        std::vector<std::string> cancel = Terminal("TERM0002", false);
        cancel.insert(cancel.end(), {"--no-wait-open", "--nid", "20", "--last-z", saleZ, "--cancel"});
        const std::string out = RunCore(cancel);
        ASSERT_FALSE(Line(out, "result=0 code=58").empty()) << out;
        undone = treetest::FrameNsu(treetest::Frames(host_.Out(), "0400").back());
        undoCode = "58";
        undoTerminal = "TERM0002";
        undoNid = 21;
        const std::vector<SeenRecord> records = RecordsOf(dayD);
        const SeenRecord* sale = RecordOf(records, saleNsu);
        ASSERT_NE(sale, nullptr);
        ASSERT_EQ(sale->state, kLogStateCancelled);
    }
    ASSERT_NO_FATAL_FAILURE(StopModule());
    // Days later: another terminal sells (or the module only opens); a stop and a start that day.
    ASSERT_NO_FATAL_FAILURE(StartDaysLater(days));
    std::vector<std::string> args = Terminal("TERM0003", true);
    if (otherSells)
        args.insert(args.end(), {"--no-wait-open", "--nid", "30", "--credit", "--confirm"});
    else
        args.insert(args.end(), {"--no-wait-open", "--open-terminal"});
    RunCore(args);
    ASSERT_NO_FATAL_FAILURE(StopModule());
    ASSERT_NO_FATAL_FAILURE(StartDaysLater(days));
    // The terminal's undo.
    std::vector<std::string> undo = Terminal(undoTerminal.c_str(), false);
    undo.insert(undo.end(),
                {"--no-wait-open", "--type", "2", "--code", undoCode, "--nid", std::to_string(undoNid), "--send"});
    const std::string out = RunCore(undo);
    EXPECT_FALSE(Line(out, "result=0 ").empty()) << out;
    EXPECT_EQ(out.find("Trn nao existe"), std::string::npos) << out;
    const std::string original = (cancellation ? "0400" : "0200") + undone;
    EXPECT_TRUE(nvtest::WaitUntil([&] { return ProbeCode(host_.Out(), undone) == "86"; }, 60000, 50)) << host_.Out();
    ASSERT_NO_FATAL_FAILURE(StopModule());
    host_.Signal(SIGTERM);
    int code = -1;
    EXPECT_TRUE(host_.Wait(30, &code));
    const std::string host = host_.Out();
    EXPECT_EQ(ReversalsAtHost(host, original), 1u) << host;
    EXPECT_EQ(treetest::Frames(host, "0420").size(), 1u) << host;
    const std::vector<SeenRecord> onD = RecordsOf(dayD);
    ASSERT_NE(RecordOf(onD, undone), nullptr);
    EXPECT_EQ(RecordOf(onD, undone)->state, cancellation ? kLogStateCreditUndone : kLogStateUndone);
    if (cancellation) {
        ASSERT_NE(RecordOf(onD, saleNsu), nullptr);
        EXPECT_EQ(RecordOf(onD, saleNsu)->state, kLogStateFinished);
    }
}

TEST_P(TerminalsWordsEndToEnd, ASalesUndoAfterAStopOfTwoDaysAnotherTerminalsSaleAndAnotherStart)
{
    if (access(kFakeTimeLibrary, R_OK) != 0) GTEST_SKIP() << "libfaketime is not installed";
    UndoAfterStops(false, 2, true);
}

TEST_P(TerminalsWordsEndToEnd, ASalesUndoAfterAStopOfFourDaysATerminalsOpeningAndAnotherStart)
{
    if (access(kFakeTimeLibrary, R_OK) != 0) GTEST_SKIP() << "libfaketime is not installed";
    UndoAfterStops(false, 4, false);
}

TEST_P(TerminalsWordsEndToEnd, ACancellationsUndoAfterAStopOfTwoDaysAnotherTerminalsSaleAndAnotherStart)
{
    if (access(kFakeTimeLibrary, R_OK) != 0) GTEST_SKIP() << "libfaketime is not installed";
    UndoAfterStops(true, 2, true);
}

using CancellationKilled = KillTest;

// The module dies (kill -9) at one step of the cancellation (code 54) of an approved, confirmed
// credit sale and is started again on the same tree, the host simulator running on, the terminal
// acting as it must: the cancellation ends confirmed (its sale cancelled, nothing reversed) or
// reversed exactly once (its sale active again, state 4); a reversal already sent is sent again
// with the same NSU; never two records with one NSU, and what was written before the kill reads
// back unchanged but for the states.
TEST_P(CancellationKilled, TheRestartedModulePlaysTheRest)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points (NV_CRASH_POINTS)";
    const KillCase& c = Case();
    ASSERT_TRUE(StartFirstRun({"0200 approve set=127:000004242"}));
    // The sale, approved and confirmed.
    std::vector<std::string> sale = CoreArgs(true);
    sale.insert(sale.end(), {"--nid", "10", "--credit", "--confirm"});
    ASSERT_TRUE(core_.Start(TARVO_CORE_SIM_PATH, sale, env_, base_));
    int code = -1;
    ASSERT_TRUE(core_.Wait(90, &code));
    ASSERT_EQ(code, 0) << core_.Out() << core_.Err();
    const std::string saleZ = treetest::LastZItem(core_.Out());
    ASSERT_EQ(saleZ.size(), 10u) << core_.Out();
    const std::string saleNsu = saleZ.substr(4);
    // Its cancellation once the host has the sale's 0202 and the confirmation finished its record.
    ASSERT_TRUE(nvtest::WaitUntil(
        [&] {
            return host_.Out().find(" mti=0202 fields=") != std::string::npos &&
                   RecordState(*Layout().traits, saleNsu, saleZ.substr(0, 4)) == kLogStateFinished;
        },
        60000, 50))
        << host_.Out();
    std::vector<std::string> cancellation = CoreArgs(false);
    cancellation.insert(cancellation.end(), {"--no-wait-open", "--nid", "20", "--code", "54", "--field", kKillTrack,
                                             "--field", "12345", "--field", "4242", "--field", ""});
    if (c.road == KillRoad::kCancellationUnreplied) cancellation.insert(cancellation.end(), {"--replies", "0"});
    cancellation.push_back("--send");
    if (c.road == KillRoad::kCancellationConfirmed) cancellation.push_back("--confirm");
    if (c.road == KillRoad::kCancellationNotConfirmed) cancellation.push_back("--not-confirm");
    if (c.road == KillRoad::kCancellationPendingNotConfirmed) cancellation.push_back("--pending-not-confirm");
    ASSERT_TRUE(core_.Start(TARVO_CORE_SIM_PATH, cancellation, env_, base_));
    ASSERT_NO_FATAL_FAILURE(ExpectKilled());
    ASSERT_TRUE(core_.Wait(60, &code));
    const std::string z = treetest::LastZItem(core_.Out());

    const std::vector<SeenRecord> beforeRestart = Records();
    ASSERT_FALSE(beforeRestart.empty());

    ASSERT_TRUE(module_.Start(Layout().program, {}, env_, base_));
    if (c.rest == AfterRestart::kNothing)
        ASSERT_NO_FATAL_FAILURE(ListenAfterRestart());
    else
        ASSERT_NO_FATAL_FAILURE(PlayTheRest("54", 21, z));
    auto done = [&](const std::vector<SeenRecord>& records) {
        bool sale = false, cancelled = false, reversal = c.reversalsAtHost == 0;
        for (const SeenRecord& r : records) {
            if (r.code == kLogCodeReversal) reversal = r.state == kLogStateFinished;
            else if (r.nsu == saleNsu) sale = r.state == c.saleState;
            else if (r.code == 54) cancelled = r.state == c.cancellationState;
        }
        return sale && cancelled && reversal;
    };
    nvtest::WaitUntil([&] { return done(Records()); }, 90000, 200);
    const std::string host = StopAll();

    const std::vector<SeenRecord> records = Records();
    std::string cancellationNsu, reversalNsu;
    int cancellations = 0, undoRecords = 0;
    const int reversals = EndedReversals(records, &reversalNsu);
    for (const SeenRecord& r : records) {
        if (r.code == kLogCodeElectronicUndo) {
            ++undoRecords;
        } else if (r.nsu == saleNsu) {
            EXPECT_EQ(r.state, c.saleState) << "the sale";
        } else if (r.code == 54) {
            ++cancellations;
            cancellationNsu = r.nsu;
            EXPECT_EQ(r.state, c.cancellationState) << "the cancellation";
            EXPECT_EQ(r.response, "00");
        }
    }
    ASSERT_EQ(cancellations, 1) << host;
    ExpectKeptAndUnique(beforeRestart, records);
    EXPECT_EQ(undoRecords, c.rest == AfterRestart::kUndo ? 1 : 0);
    EXPECT_EQ(treetest::Frames(host, "0400").size(), 1u) << host;
    EXPECT_EQ(reversals, c.reversalsAtHost ? 1 : 0) << host;
    if (c.reversalsAtHost) {
        EXPECT_EQ(Count(host, "routing=\"00" + reversalNsu + "\""), size_t(c.reversalsAtHost)) << host;
        EXPECT_NE(Line(host, "routing=\"00" + reversalNsu + "\"").find("mti=0420"), std::string::npos) << host;
        // Every 0420 reverses the cancellation, none the sale.
        for (const std::string& reversal : treetest::Frames(host, "0420"))
            EXPECT_EQ(treetest::FrameField(reversal, 90).substr(0, 10), "0400" + cancellationNsu) << reversal;
    } else {
        EXPECT_EQ(Count(host, "mti=0420"), 0u) << host;
    }
}

INSTANTIATE_TEST_SUITE_P(KillPoints, CancellationKilled, KillParams(KillFamily::kCancellation), KillCaseName);

using PreAuthKilled = KillTest;

// The module dies (kill -9) at the non-confirmation of an approved pre-authorisation and is
// started again on the same tree: the pre-authorisation ends reversed exactly once (state 6), its
// 0420 naming the 0100, sent again with the same NSU.
TEST_P(PreAuthKilled, TheRestartedModulePlaysTheRest)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points (NV_CRASH_POINTS)";
    const KillCase& c = Case();
    ASSERT_TRUE(StartFirstRun({}));
    std::vector<std::string> preAuth = CoreArgs(false);
    preAuth.insert(preAuth.end(), {"--nid", "10", "--code", "18", "--field", "0", "--field", kKillTrack, "--field", "",
                                   "--field", "15000", "--field", "", "--field", "", "--send"});
    ASSERT_TRUE(core_.Start(TARVO_CORE_SIM_PATH, preAuth, env_, base_));
    int code = -1;
    ASSERT_TRUE(core_.Wait(90, &code));
    ASSERT_EQ(code, 0) << core_.Out() << core_.Err();
    std::string nsu;
    uint8_t logged = 0;
    for (const SeenRecord& r : Records())
        if (r.code != kLogCodeOpening && r.code != kLogCodeTableLoad) nsu = r.nsu, logged = r.code;
    ASSERT_EQ(nsu.size(), 6u);
    // Swiped: logged 16 (a credit code), so that its non-confirmation records a reversal.
    if (logged != 16) {
        StopAll();
        FAIL() << "the pre-authorisation is logged with code " << int(logged) << ", not 16 (swiped)";
    }
    std::vector<std::string> notConfirm = CoreArgs(false);
    notConfirm.insert(notConfirm.end(), {"--no-wait-open", "--code", "18", "--last-z", Today() + nsu, "--not-confirm"});
    ASSERT_TRUE(core_.Start(TARVO_CORE_SIM_PATH, notConfirm, env_, base_));
    ASSERT_NO_FATAL_FAILURE(ExpectKilled());
    ASSERT_TRUE(core_.Wait(60, &code));
    const std::vector<SeenRecord> beforeRestart = Records();

    ASSERT_TRUE(module_.Start(Layout().program, {}, env_, base_));
    ASSERT_NO_FATAL_FAILURE(ListenAfterRestart());
    auto done = [&](const std::vector<SeenRecord>& records) {
        bool preAuthDone = false, reversal = false;
        for (const SeenRecord& r : records) {
            if (r.code == kLogCodeReversal) reversal = r.state == kLogStateFinished;
            else if (r.nsu == nsu) preAuthDone = r.state == c.saleState;
        }
        return preAuthDone && reversal;
    };
    nvtest::WaitUntil([&] { return done(Records()); }, 90000, 200);
    const std::string host = StopAll();

    const std::vector<SeenRecord> records = Records();
    ExpectKeptAndUnique(beforeRestart, records);
    std::string reversalNsu;
    ASSERT_EQ(EndedReversals(records, &reversalNsu), 1) << host;
    for (const SeenRecord& r : records) {
        if (r.nsu == nsu) {
            EXPECT_EQ(r.state, c.saleState);
        }
    }
    EXPECT_EQ(Count(host, "routing=\"00" + reversalNsu + "\""), size_t(c.reversalsAtHost)) << host;
    EXPECT_NE(host.find("field 90 \"0100" + nsu), std::string::npos) << host;
}

INSTANTIATE_TEST_SUITE_P(KillPoints, PreAuthKilled, KillParams(KillFamily::kPreAuth), KillCaseName);

}  // namespace

#endif
