// The table load end to end: the module program, the host simulator (tarvo_host_sim, with a table
// file) and the core simulator's library in this process, in a throw-away installation without
// table files. A terminal's table-load request (240, sub-code 31) of a new company waits while the
// opening loads the tables block by block; then the core gets the card ranges, the terminal "Carga
// ok!", the EMV parameter files exist, and the table file is accepted again after a restart.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "nv_test_support.h"
#include "core_sim.h"
#include "framework_test_support.h"
#include "installation_fixture.h"
#include "installed_tree_fixture.h"
#include "ipc_cipher.h"
#include "nv_crypto.h"
#include "program_process.h"
#include "table_load_fixture.h"

#if defined(CORVANET_L0503_PROGRAM) && defined(TARVO_HOST_SIM_PATH)

namespace {

const char kProgram[] = CORVANET_L0503_PROGRAM;
const char kKeyVariable[] = "TVK_LOAD_E2";  // 11 characters, named by the key file
const char kTables[] = "/config/corvanet/EMP00001/corvanet0503.ini";

class TableLoadEndToEnd : public treetest::CoreLibraryTreeTest {
protected:
    TableLoadEndToEnd() : CoreLibraryTreeTest(kKeyVariable) {}

    void SetUp() override
    {
        CoreLibraryTreeTest::SetUp();
        if (HasFatalFailure()) return;
        coresim::CompanyRecord r;
        r.code = "EMP00001";
        r.moduleId = 5;
        r.moduleBlock = "123456789012345";
        ASSERT_EQ(coresim::WriteCompanyRecord(r), NV_OK);
    }
    void Send(uint8_t code, const std::string& terminal, const std::vector<std::string>& fields)
    {
        SendRequest(code, terminal, "EMP00001", fields);
    }
    static std::string Item(const coresim::DecodedReply& r, char tag)
    {
        for (const auto& i : r.items)
            if (i.tag == tag) return i.data;
        return "<none>";
    }
};

TEST_F(TableLoadEndToEnd, ARequestOfANewCompanyWaitsForTheLoadAndIsAnsweredWithTheTablesIn)
{
    ASSERT_NO_FATAL_FAILURE(StartModuleAndHost(kProgram, true));
    Send(240, "TERM0001", {"31"});
    coresim::DecodedReply reply;
    ASSERT_TRUE(AwaitReply(240, &reply)) << module_.Err() << host_.Out();
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(Item(reply, 'D'), "Carga ok!");
    EXPECT_EQ(Item(reply, 'H'), "00" + std::string(83, '0'));
    // The core got the card ranges of the loaded tables before the answer.
    bool ranges = false;
    for (const auto& r : seen_)
        for (const auto& i : r.items) ranges |= r.code == 254 && i.data.find("411111000-411111999") != std::string::npos;
    EXPECT_TRUE(ranges);
    EXPECT_TRUE(nvtest::Exists(inst_.base + kTables));
    EXPECT_TRUE(nvtest::Exists(inst_.base + "/config/empresas/EMP00001/corvanet.emv"));
    EXPECT_TRUE(nvtest::Exists(inst_.base + "/config/empresas/EMP00001/geral.emv"));
    // The sign-on and the four block requests.
    const std::string hostOut = host_.Out();
    size_t requests = 0;
    for (size_t at = 0; (at = hostOut.find("answer mti=0810 code=00", at)) != std::string::npos; ++at) ++requests;
    EXPECT_EQ(requests, 5u) << hostOut;
    ASSERT_NO_FATAL_FAILURE(StopModuleAndHost());

    // A restart accepts the file as it is: the opening loads it (the core gets the card ranges
    // again), nothing is set aside, and a sign-on without new tables leaves it alone.
    const std::string installed = fwtest::ReadFile(inst_.base + kTables);
    seen_.clear();
    ASSERT_NO_FATAL_FAILURE(StartModuleAndHost(kProgram, false));
    Send(1, "TERM0001", {});
    ASSERT_TRUE(AwaitReply(1, &reply)) << module_.Err();
    EXPECT_EQ(Item(reply, 'D'), "Terminal Aberto");
    ranges = false;
    for (const auto& r : seen_)
        for (const auto& i : r.items) ranges |= r.code == 254 && i.data.find("411111000-411111999") != std::string::npos;
    EXPECT_TRUE(ranges);
    ASSERT_NO_FATAL_FAILURE(StopModuleAndHost());
    EXPECT_FALSE(nvtest::Exists(inst_.base + "/config/corvanet/EMP00001/corvanet0503.000"));
    EXPECT_EQ(fwtest::ReadFile(inst_.base + kTables), installed);
}

}  // namespace

#endif
