// The BIN query (21) with the real programs: an installation made by tarvo_install whose table
// file gives a chip issuer (chip mode '1') and an issuer whose chip function is off, the module
// program, the host simulator (for the establishment's opening) and the core simulator sending
// requests of interface version 768. The module answers each query itself: a swiped card inserted
// in the chip reader gets capture-record position 42 '1' and no MAPACAP item; the card of the
// issuer with chip mode '0' is refused; an old client version and a keyed expiry month 13 too.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "framework_test_support.h"
#include "installed_tree_fixture.h"
#include "program_process.h"

#if defined(CORVANET_L0503_PROGRAM) && defined(TARVO_CORE_SIM_PATH) && defined(TARVO_HOST_SIM_PATH) && \
    defined(TARVO_INSTALL_PATH)

namespace {

using treetest::ItemData;
using treetest::Replies;

// The table file: credit issuers "07" (chip mode '1') and "09" (chip mode '0') for the cards
// 411111... and 422222..., and the fleet issuer "03" for the cards 600000... to 699999....
// checkExpiry: issuer "07" checks the card's expiry date (position 34).
std::string ChipTables(bool checkExpiry = false)
{
    cfgtest::TableFile t;
    std::string terminal(kTerminalRecordWidth, '0');
    terminal[44] = '1';
    terminal[42] = '1';  // voucher and fleet
    for (size_t at = 211; at < 355; at += 24) terminal.replace(at, 24, "000000000001999999999999");
    terminal.replace(427, 24, "000000000001999999999999");
    t.Record("Terminal", terminal);
    t.Count("NumeroAcquirer", 1);
    t.Record("Acquirer_01", cfgtest::Padded("ACQ", kAcquirerRecordWidth, '0'));
    t.Count("NumeroTabCripto", 0);
    t.Count("NumeroRanges", 3);
    t.Record("Range_001", cfgtest::Padded("4111110000000000411111999999999907", kRangeRecordWidth, '0'));
    t.Record("Range_002", cfgtest::Padded("4222220000000000422222999999999909", kRangeRecordWidth, '0'));
    t.Record("Range_003", cfgtest::Padded("6000000000000000699999999999999903", kRangeRecordWidth, '0'));
    auto issuer = [](const char* code, char chipMode) {
        std::string r(kIssuerRecordWidth, '0');
        r.replace(0, 2, code);
        r.replace(2, 20, cfgtest::Padded("EMISSOR CHIP", 20));
        for (int p : {26, 27, 43}) r[size_t(p)] = '1';
        r[50] = chipMode;
        r.replace(72, 2, "A1");
        return r;
    };
    std::string fleet = issuer("03", '0');
    fleet[43] = '0';
    fleet[45] = '1';
    t.Count("NumeroIssuers", 3);
    std::string chip = issuer("07", '1');
    if (checkExpiry) chip[34] = '1';
    t.Record("Issuer_01", chip);
    t.Record("Issuer_02", issuer("09", '0'));
    t.Record("Issuer_03", fleet);
    t.Count("NumeroIcc", 1);
    t.Record("Icc_001", cfgtest::Padded("01ICC", kIccRecordWidth, '0'));
    std::string aid(kAidRecordWidth, '0');
    aid.replace(0, 2, "A1");
    aid.replace(4, 14, "A0000000031010");
    t.Count("NumeroAid", 1);
    t.Record("Aid_001", aid);
    treetest::AddTableTail(t);
    return t.Text();
}

// The core simulator's steps for requests of interface version 768 and the code: each one's
// fields, then "--send".
std::vector<std::string> RequestSteps(const char* code, const std::vector<std::vector<std::string>>& requests)
{
    std::vector<std::string> steps = {"--version", "768", "--type", "1", "--code", code};
    for (const auto& fields : requests) {
        for (const std::string& f : fields) steps.insert(steps.end(), {"--field", f});
        steps.push_back("--send");
    }
    return steps;
}

class BinQueryEndToEnd : public treetest::InstalledTreeTest {
protected:
    void SetUp() override
    {
        InstalledTreeTest::SetUp();
        if (HasFatalFailure()) return;
        std::ofstream(base_ + "/config/corvanet/DEMO0001/corvanet0503.ini", std::ios::trunc) << ChipTables();
        std::ofstream(base_ + "/config/fuel-ctrl.ini", std::ios::trunc)
            << "[FUEL-CTRL]\n007=GAS\n[vevo_5]\nGAS=0101\n[Produtos]\nGAS=Gasolina\n";
    }
};

TEST_F(BinQueryEndToEnd, ChipCardsClientVersionAndKeyedExpiry)
{
    const std::string inserted = "=30122010000000000000";
    const std::vector<std::vector<std::string>> requests = {
        {"0", "4111111111111111" + inserted, "", "1000", "A0000000031010", "", "3", "0", "EMV:1", "VRSCLI:Cc110"},
        {"0", "4222221111111111" + inserted, "", "1000", "A0000000031010", "", "3", "0", "EMV:1", "VRSCLI:Cc110"},
        {"0", "4111111111111111", "1230", "1000", "VRSCLI:Cc092"},
        {"0", "4111111111111111", "1399", "1000", "VRSCLI:Cc110"},
    };
    treetest::ProgramRun run;
    run.verbose = false;
    run.sale = false;
    run.steps = RequestSteps("21", requests);
    std::string out, host;
    ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &out, &host));

    const std::vector<std::string> replies = Replies(out);
    ASSERT_EQ(replies.size(), 4u) << out;
    const std::string record = ItemData(replies[0], '1');
    ASSERT_EQ(record.size(), 43u) << replies[0];
    EXPECT_EQ(record[42], '1') << replies[0];
    EXPECT_EQ(ItemData(replies[0], 'Q'), "<none>") << replies[0];
    EXPECT_NE(replies[0].find("result=0 code=21"), std::string::npos) << replies[0];

    EXPECT_EQ(ItemData(replies[1], 'D'), "Func.chip inativa.Passe o cartao") << replies[1];
    EXPECT_EQ(ItemData(replies[1], 'H').substr(0, 2), "FF") << replies[1];
    EXPECT_EQ(ItemData(replies[2], 'D'), "Exige versao minima") << replies[2];
    EXPECT_EQ(ItemData(replies[2], 'H').substr(0, 2), "S4") << replies[2];
    EXPECT_EQ(ItemData(replies[3], 'D'), "Data invalida") << replies[3];
    EXPECT_EQ(ItemData(replies[3], 'H').substr(0, 2), "V6") << replies[3];
}

TEST_F(BinQueryEndToEnd, FleetSaleCarriesTheFleetBlock)
{
    treetest::ProgramRun run;
    run.sale = false;
    run.steps = RequestSteps("32", {{"1000", "6000001234567890=30121010000000000000", "", "",
                                     "PRODX:Id=7,d=Gasolina,q=45,Res[0].id=1111,Res[0]=ABC123,Res[1].id=1112,"
                                     "Res[1]=98765<#>",
                                     "FUELCTRL:1", "CVV:123"}});
    std::string out, host;
    ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &out, &host));

    EXPECT_NE(host.find("field 3 \"182000\""), std::string::npos) << host;
    const size_t sale = host.find("mti=0200");
    ASSERT_NE(sale, std::string::npos) << host << out << module_.Err();
    const size_t at = host.find("field 48 \"", sale);
    ASSERT_NE(at, std::string::npos) << host << out;
    const std::string field48 = host.substr(at + 10, host.find('"', at + 10) - at - 10);
    const size_t vf = field48.find("VF");
    ASSERT_NE(vf, std::string::npos) << field48;
    ASSERT_GE(field48.size() - vf, 61u) << field48;
    const std::string block = field48.substr(vf, 61);
    EXPECT_EQ(block.substr(23), "N" "00ABC123" "00000000" "0101" "0000045" "0000098765") << block;
}

// The same keyed card past its expiry date, of an issuer that checks it, queried from each
// program: the layout-L0503 program answers "Data cartao exp.", the layout-L0502 program "Cartao
// vencido  "; both with "V6". The swiped card of the same issuer gets its service record.
TEST_F(BinQueryEndToEnd, ExpiredCardTextOfEachProgram)
{
    struct Program {
        const char* path;
        const char* tableFile;
        const char* expired;
    } const programs[] = {
        {CORVANET_L0503_PROGRAM, "corvanet0503.ini", "Data cartao exp."},
#if defined(CORVANET_L0502_PROGRAM)
        {CORVANET_L0502_PROGRAM, "corvanet0502.ini", "Cartao vencido  "},
#endif
    };
    const std::string tables = ChipTables(true);
    for (const Program& p : programs) {
        SCOPED_TRACE(p.path);
        std::ofstream(base_ + "/config/corvanet/DEMO0001/" + p.tableFile, std::ios::trunc) << tables;
        treetest::ProgramRun run;
        run.program = p.path;
        run.verbose = false;
        run.sale = false;
        run.steps = RequestSteps("21", {
                                           {"0", "4111111111111111", "0120", "1000", "VRSCLI:Cc110"},
                                           {"0", "4111111111111111=30121010000000000000", "", "1000", "", "", "1",
                                            "0", "VRSCLI:Cc110"},
                                       });
        std::string out, host;
        ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &out, &host));

        const std::vector<std::string> replies = Replies(out);
        ASSERT_EQ(replies.size(), 2u) << out;
        EXPECT_EQ(ItemData(replies[0], 'D'), p.expired) << replies[0];
        EXPECT_EQ(ItemData(replies[0], 'H').substr(0, 2), "V6") << replies[0];
        EXPECT_EQ(ItemData(replies[1], '1').size(), 43u) << replies[1];
        EXPECT_NE(replies[1].find("result=0 code=21"), std::string::npos) << replies[1];
    }
}

}  // namespace

#endif
