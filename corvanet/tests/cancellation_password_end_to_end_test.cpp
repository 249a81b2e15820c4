// The cancellation password of the layout-L0502 program with the real programs: an installation
// made by tarvo_install whose layout-L0502 table file has a debit issuer asking for the password
// (issuer position 30), the program, the host simulator and the core simulator. A debit sale is
// approved and confirmed; its cancellation without "SNH:" is refused by the module with "Cartao
// exige senha"/"S2", the one with a password of 16 hexadecimal characters reaches the host as the
// 0400 (and only it); no audit record holds the password.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base_directory.h"
#include "config_fixture.h"
#include "framework_test_support.h"
#include "installed_tree_fixture.h"
#include "nv_time.h"
#include "program_process.h"
#include "scramblers.h"

#if defined(CORVANET_L0502_PROGRAM) && defined(TARVO_CORE_SIM_PATH) && defined(TARVO_HOST_SIM_PATH) && \
    defined(TARVO_INSTALL_PATH)

namespace {

using treetest::Lines;

const char kTrack[] = "5187590000000001=30121010000000000000";
const char kPassword[] = "9A8B7C6D5E4F3A2B";

// Debit issuer "02" (track 2, debit, password for cancellations) for the cards 518759...; the
// Terminal allows debit sales and cancellations, any amount.
std::string DebitTables()
{
    cfgtest::TableFile t;
    std::string terminal(kTerminalRecordWidth, '0');
    terminal[41] = '1';
    terminal[49] = '1';
    for (size_t at = 211; at <= 355; at += 24) terminal.replace(at, 24, "000000000001999999999999");
    t.Record("Terminal", terminal);
    t.Count("NumeroAcquirer", 1);
    t.Record("Acquirer_01", cfgtest::Padded("ACQ", kAcquirerRecordWidth, '0'));
    t.Count("NumeroTabCripto", 0);
    t.Count("NumeroRanges", 1);
    t.Record("Range_001", cfgtest::Padded("5187590000000000518759999999999902", kRangeRecordWidth, '0'));
    std::string issuer(kIssuerRecordWidth, '0');
    issuer.replace(0, 2, "02");
    issuer.replace(2, 20, cfgtest::Padded("DEBITO", 20));
    for (int p : {26, 30, 44}) issuer[size_t(p)] = '1';
    t.Count("NumeroIssuers", 1);
    t.Record("Issuer_01", issuer);
    t.Count("NumeroIcc", 1);
    t.Record("Icc_001", cfgtest::Padded("01ICC", kIccRecordWidth, '0'));
    t.Count("NumeroAid", 1);
    t.Record("Aid_001", std::string(kAidRecordWidth, '0'));
    treetest::AddTableTail(t);
    return t.Text();
}

class CancellationPasswordEndToEnd : public treetest::InstalledTreeTest {
protected:
    void SetUp() override
    {
        InstalledTreeTest::SetUp();
        if (HasFatalFailure()) return;
        std::ofstream(base_ + "/config/corvanet/DEMO0001/corvanet0502.ini", std::ios::trunc) << DebitTables();
    }
};

TEST_F(CancellationPasswordEndToEnd, OnlyTheCancellationWithItsPasswordGoesToTheHost)
{
    treetest::ProgramRun run;
    run.program = CORVANET_L0502_PROGRAM;
    run.hostRules = {"0200 approve set=127:000004242"};
    run.sale = false;
    run.steps = {"--version", "768", "--type", "1", "--code", "32", "--field", "10000", "--field", kTrack,
                 "--field", "", "--field", "", "--send", "--confirm"};
    // The cancellations once the host has the sale's 0202 and the confirmation finished its record:
    // without the password, then with it.
    run.then.push_back(
        {{" mti=0202 fields="},
         [&] {
             const std::string z = treetest::LastZItem(coreOut_);
             return z.size() == 10 && RecordState(kL0502LogTraits, z.substr(4), z.substr(0, 4)) == kLogStateFinished;
         },
         {"--version", "768", "--type", "1", "--code", "35", "--field", kTrack, "--field", "10000", "--field", "4242",
          "--field", "", "--send", "--code", "35", "--field", kTrack, "--field", "10000", "--field", "4242",
          "--field", "", "--field", std::string("SNH:") + kPassword, "--send", "--confirm"}});
    // The cancellation's confirmation finished its record before the module is stopped.
    run.done = [&] {
        const auto cancellations = treetest::Frames(host_.Out(), "0400");
        char today[8] = "";
        NV_TimeFormatNow(today, sizeof today, 0, "%m%d");
        return cancellations.size() == 1 &&
               RecordState(kL0502LogTraits, treetest::FrameNsu(cancellations[0]), today) == kLogStateFinished;
    };
    std::string out, host;
    ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &out, &host));

    ASSERT_EQ(Lines(host, "mti=0200").size(), 1u) << host;
    EXPECT_EQ(Lines(host, "mti=0400").size(), 1u) << host;
    EXPECT_NE(host.find("field 3 \"200020\""), std::string::npos) << host;
    EXPECT_EQ(Lines(out, "result=0 code=32 ").size(), 1u) << out;
    EXPECT_EQ(Lines(out, "result=255 code=35 ").size(), 1u) << out;
    EXPECT_NE(out.find("item tag=D length=19 data=\"Cartao exige senha\""), std::string::npos) << out;
    EXPECT_NE(out.find("item tag=H length=86 data=\"S2"), std::string::npos) << out;
    EXPECT_EQ(Lines(out, "result=0 code=35 ").size(), 1u) << out;

    ScramblerConstants k;
    ASSERT_NO_FATAL_FAILURE(LoadTreeScramblers(&k));
    size_t records = 0;
    for (const std::string& name : fwtest::ListDir(base_ + "/audit")) {
        for (const fwtest::AuditRecord& r : fwtest::ReadAuditFile(base_ + "/audit/" + name, k)) {
            ++records;
            EXPECT_EQ(r.data.find(kPassword), std::string::npos) << name << ": " << r.data;
        }
    }
    EXPECT_GT(records, 0u);

    // Nor is the card, its track or the password left in clear by this build of the module:
    // the tree's files, its standard output and error, its operator messages.
    size_t audited = 0;
    ASSERT_NO_FATAL_FAILURE(ExpectNoClearSecrets({std::string(kTrack).substr(0, 16), kTrack, kPassword}, out, &audited));
    EXPECT_EQ(audited, records);
}

}  // namespace

#endif
