// The table load end to end: the module program, the host simulator (tarvo_host_sim, with a table
// file) and the core simulator's library in this process, in a throw-away installation without
// table files. A terminal's table-load request (240, sub-code 31) of a new company waits while the
// opening loads the tables block by block; then the core gets the card ranges, the terminal "Carga
// ok!", the EMV parameter files exist, and the table file is accepted again after a restart.
#include <gtest/gtest.h>

#include <signal.h>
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
const char kHostSim[] = TARVO_HOST_SIM_PATH;
const char kKeyVariable[] = "TVK_LOAD_E2";  // 11 characters, named by the key file
const char kTables[] = "/config/corvanet/EMP00001/corvanet0503.ini";

class TableLoadEndToEnd : public treetest::CoreLibraryTreeTest {
protected:
    TableLoadEndToEnd() : CoreLibraryTreeTest(kKeyVariable) {}

    void SetUp() override
    {
        CoreLibraryTreeTest::SetUp();
        if (HasFatalFailure()) return;
        IpcCipherKeys keys = {};
        std::snprintf(keys.keyEnvName, sizeof keys.keyEnvName, "%s", kKeyVariable);
        NV_CryptoRandom(keys.keyMaterial, sizeof keys.keyMaterial);
        char text[512];
        ASSERT_EQ(FormatIpcCipherKeys(keys, text, sizeof text), 0);
        testinst::WriteFile(inst_.base + "/etc/ipccipher.key", text);
        uint8_t value[16];
        NV_CryptoRandom(value, sizeof value);
        keyValue_ = nvtest::HexText(value, sizeof value);
        SetKey(keyValue_);
        env_ = {"TARVO_DIR=" + inst_.base, "PATH=/usr/bin:/bin", std::string(kKeyVariable) + "=" + keyValue_};
        if (const char* asan = getenv("ASAN_OPTIONS")) env_.push_back(std::string("ASAN_OPTIONS=") + asan);
        if (const char* ubsan = getenv("UBSAN_OPTIONS")) env_.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
        ASSERT_NO_FATAL_FAILURE(EnterTree());
        coresim::CompanyRecord r;
        r.code = "EMP00001";
        r.moduleId = 5;
        r.moduleBlock = "123456789012345";
        ASSERT_EQ(coresim::WriteCompanyRecord(r), NV_OK);
    }
    // The module and a host simulator that hands out the tables ('S', or 'N' without new tables).
    void StartModuleAndHost(bool newTables)
    {
        ASSERT_TRUE(module_.Start(kProgram, {}, env_, inst_.base));
        std::vector<std::string> args = {"--base", inst_.base, "--network", "5", "--duration", "120000",
                                         "--tables", inst_.base + "/host-tables.txt", "--approve"};
        if (!newTables) args.push_back("--no-new-tables");
        ASSERT_TRUE(host_.Start(kHostSim, args, env_, inst_.base));
        ASSERT_NO_FATAL_FAILURE(StartCore());
    }
    void StopModule()
    {
        core_.reset();
        module_.Signal(SIGTERM);
        int code = -1;
        ASSERT_TRUE(module_.Wait(30, &code)) << "the module did not stop";
        EXPECT_EQ(code, 0) << module_.Err();
        host_.Signal(SIGTERM);
        ASSERT_TRUE(host_.Wait(30, &code));
    }
    void Send(uint8_t code, const std::string& terminal, const std::vector<std::string>& fields)
    {
        SendRequest(code, terminal, "EMP00001", fields);
    }
    // Replies until one of the transaction code comes (registrations on the way kept in seen_).
    bool AwaitReply(uint8_t code, coresim::DecodedReply* out, double seconds = 60)
    {
        const double end = e2e::NowSeconds() + seconds;
        while (e2e::NowSeconds() < end) {
            coresim::DecodedReply r;
            if (core_->ReceiveReply(&r, 200, nullptr) != NV_OK) continue;
            seen_.push_back(r);
            if (r.code == code) {
                *out = r;
                return true;
            }
        }
        return false;
    }
    static std::string Item(const coresim::DecodedReply& r, char tag)
    {
        for (const auto& i : r.items)
            if (i.tag == tag) return i.data;
        return "<none>";
    }

    std::string keyValue_;
};

TEST_F(TableLoadEndToEnd, ARequestOfANewCompanyWaitsForTheLoadAndIsAnsweredWithTheTablesIn)
{
    StartModuleAndHost(true);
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
    StopModule();

    // A restart accepts the file as it is: the opening loads it (the core gets the card ranges
    // again), nothing is set aside, and a sign-on without new tables leaves it alone.
    const std::string installed = fwtest::ReadFile(inst_.base + kTables);
    seen_.clear();
    StartModuleAndHost(false);
    Send(1, "TERM0001", {});
    ASSERT_TRUE(AwaitReply(1, &reply)) << module_.Err();
    EXPECT_EQ(Item(reply, 'D'), "Terminal Aberto");
    ranges = false;
    for (const auto& r : seen_)
        for (const auto& i : r.items) ranges |= r.code == 254 && i.data.find("411111000-411111999") != std::string::npos;
    EXPECT_TRUE(ranges);
    StopModule();
    EXPECT_FALSE(nvtest::Exists(inst_.base + "/config/corvanet/EMP00001/corvanet0503.000"));
    EXPECT_EQ(fwtest::ReadFile(inst_.base + kTables), installed);
}

}  // namespace

#endif
