// The same magnetic-stripe credit sale with a security code through each module program: one
// installation made by tarvo_install whose parameter tables (the same for corvanet0503.ini and
// corvanet0502.ini) ask for the security code in field 47 (issuer byte 52 '1') and the versions
// sub-field (Terminal byte 71 '1'), no PIN (issuer byte 36 '0'). The host simulator approves and
// prints every field; the two 0200s differ only in the clock bits 7, 12 and 13, bit 123
// ("L0502NV" / "L0503NV"), bit 47 (the build's version in "026", and no "030" in layout L0502)
// and the security-code area of bit 48's "R1" block ("123" / "3  "). Each terminal gets its
// approval, and the sale's log record is in state 2 until the terminal confirms it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "company_entry.h"
#include "framework_test_support.h"
#include "installed_tree_fixture.h"
#include "layout_sale_fixture.h"
#include "nbibllog.h"
#include "program_process.h"
#include "scramblers.h"
#include "table_hash.h"
#include "transaction_log_record.h"

#if defined(CORVANET_L0503_PROGRAM) && defined(CORVANET_L0502_PROGRAM) && defined(TARVO_CORE_SIM_PATH) && \
    defined(TARVO_HOST_SIM_PATH) && defined(TARVO_INSTALL_PATH)

namespace {

using treetest::ChangedTables;
using treetest::Line;
using treetest::RequestFields;

class LayoutSaleEndToEnd : public treetest::InstalledTreeTest {
protected:
    // The sale through the program on the test's tree, its tables changed and given under both
    // file names; the host simulator's and the core simulator's output, and the sale's log record
    // once the program has stopped (no confirmation is sent).
    void RunSale(const char* program, const TransactionLogTraits& logTraits, std::string* host, std::string* core,
                 TransactionLogRecord* record)
    {
        const std::string dir = base_ + "/config/corvanet/DEMO0001/";
        std::ifstream installed(dir + "corvanet0503.ini");
        std::stringstream text;
        text << installed.rdbuf();
        ASSERT_FALSE(text.str().empty());
        // Issuer: security code swiped (48) and sent (52), no PIN (36); Terminal: versions (71).
        const std::string tables =
            ChangedTables(text.str(), {{"Issuer_01", {{36, '0'}, {48, '1'}, {52, '1'}}}, {"Terminal", {{71, '1'}}}});
        for (const char* name : {"corvanet0503.ini", "corvanet0502.ini"}) {
            std::ofstream out(dir + name, std::ios::trunc);
            out << tables;
        }

        treetest::ProgramRun run;
        run.program = program;
        run.fields = {"CVV:123"};
        ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, core, host));

        const std::string z = Line(*core, "item tag=Z");
        ASSERT_GE(z.size(), 36u) << *core;
        const std::string zData = z.substr(z.find("data=\"") + 6, 10);
        ASSERT_NO_FATAL_FAILURE(OpenTreeLog(logTraits));
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        const int read = ReadTerminalLog("DEMO0001", main, complement, zData.substr(4, 6).c_str(),
                                         zData.substr(0, 4).c_str());
        ResetTransactionLogForTest();
        ASSERT_EQ(read, 0);
        DecodeLogRecord(main, record);
    }
};

TEST_F(LayoutSaleEndToEnd, BothLayoutsSendTheSameSaleButForTheirOwnFields)
{
    std::string host3, core3, host2, core2;
    TransactionLogRecord r3 = {}, r2 = {};
    // Each program on a tree of its own (each starts with an empty log).
    ASSERT_NO_FATAL_FAILURE(RunSale(CORVANET_L0503_PROGRAM, kL0503LogTraits, &host3, &core3, &r3));
    ASSERT_NO_FATAL_FAILURE(UseNewTree(dir_ + "/l0502"));
    ASSERT_NO_FATAL_FAILURE(RunSale(CORVANET_L0502_PROGRAM, kL0502LogTraits, &host2, &core2, &r2));

    // Each layout shows the approval in its own response text.
    const std::pair<const std::string*, const char*> approvals[] = {{&core3, "Transacao Aprov."},
                                                                    {&core2, "Transacao OK    "}};
    for (const auto& [core, text] : approvals) {
        EXPECT_NE(Line(*core, "result=0 code=48"), "") << *core;
        EXPECT_NE(core->find(std::string("item tag=D length=17 data=\"") + text + "\""), std::string::npos) << *core;
    }
    EXPECT_EQ(r3.state, kLogStateAnswered);
    EXPECT_EQ(r2.state, kLogStateAnswered);

    std::map<int, std::string> l3 = RequestFields(host3, "0200"), l2 = RequestFields(host2, "0200");
    ASSERT_FALSE(l3.empty()) << host3;
    ASSERT_FALSE(l2.empty()) << host2;
    EXPECT_EQ(l3[123], "L0503NV");
    EXPECT_EQ(l2[123], "L0502NV");
    EXPECT_EQ(l3[48].substr(0, 5), "R13  ") << l3[48];
    EXPECT_EQ(l2[48].substr(0, 5), "R1123") << l2[48];
    EXPECT_EQ(l3[48].substr(5), l2[48].substr(5));

    // Field 47: the same sub-fields but for the version and the security code.
    std::string expected47 = l3[47];
    const size_t sub030 = expected47.find("030003123");
    ASSERT_NE(sub030, std::string::npos) << expected47;
    expected47.erase(sub030, 9);
    for (size_t at; (at = expected47.find("6.1.1.21")) != std::string::npos;) expected47.replace(at, 8, "6.1.0.28");
    EXPECT_NE(l2[47].find("026060" "6.1.0.28       6.1.0.28       "), std::string::npos) << l2[47];
    EXPECT_EQ(l2[47], expected47);

    for (int bit : {7, 12, 13, 47, 48, 123}) {
        l3.erase(bit);
        l2.erase(bit);
    }
    EXPECT_EQ(l3, l2) << host3 << "\n" << host2;
}

}  // namespace

#endif
