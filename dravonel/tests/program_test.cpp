// The bank module program as a process: its banner and start-up refusals, and its start against
// the core and host simulators (queues, debug switch, an empty message, the stop on SIGTERM).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "nv_test_support.h"
#include "framework_test_support.h"
#include "installation_fixture.h"
#include "ipc_cipher.h"
#include "nv_crypto.h"
#include "program_process.h"
#include "scramblers.h"
#include "server_core.h"
#include "bank_key_files.h"
#include "nv_wait.h"

#if defined(DRAVONEL_PROGRAM) && defined(TARVO_CORE_SIM_PATH) && defined(TARVO_HOST_SIM_PATH)

namespace {

const char kProgram[] = DRAVONEL_PROGRAM;
const char kCoreSim[] = TARVO_CORE_SIM_PATH;
const char kHostSim[] = TARVO_HOST_SIM_PATH;
const char kKeyVariable[] = "TVK_DRV_KEY";
// Module 21 is "l" in base 36.
const char kInputQueueFile[] = "/tmp/ipc/mailslot.tarvo:queues:pdvwr.l";
const char kOutputQueueFile[] = "/tmp/ipc/mailslot.tarvo:queues:pdvrd.l";
const char kHostQueueFile[] = "/tmp/ipc/mailslot.tarvo:drivers:rx-l";

class BankProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        IpcCipherKeys keys = {};
        std::snprintf(keys.keyEnvName, sizeof keys.keyEnvName, "%s", kKeyVariable);
        NV_CryptoRandom(keys.keyMaterial, sizeof keys.keyMaterial);
        char text[512];
        ASSERT_EQ(FormatIpcCipherKeys(keys, text, sizeof text), 0);
        testinst::WriteFile(inst_.base + "/etc/ipccipher.key", text);
        WriteBankKeyFiles(inst_.base);
        uint8_t value[16];
        NV_CryptoRandom(value, sizeof value);
        env_ = {"TARVO_DIR=" + inst_.base, "PATH=/usr/bin:/bin", std::string(kKeyVariable) + "=" + nvtest::HexText(value, 16)};
        if (const char* asan = getenv("ASAN_OPTIONS")) env_.push_back(std::string("ASAN_OPTIONS=") + asan);
        if (const char* ubsan = getenv("UBSAN_OPTIONS")) env_.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
    }

    bool WaitForFile(const std::string& path, double seconds) { return WaitForFile(module_, path, seconds); }
    static bool WaitForFile(const e2e::ChildProcess& module, const std::string& path, double seconds)
    {
        // A module that ended will not make the file: no point waiting for it.
        return nvtest::WaitUntil([&] { return nvtest::Exists(path) || !module.Running(); }, int(seconds * 1000), 20) &&
               nvtest::Exists(path);
    }
    // Stops the module with SIGTERM: it ends with exit code 0 within 2 seconds.
    void StopModule() { StopModule(module_); }
    static void StopModule(e2e::ChildProcess& module)
    {
        const double start = e2e::NowSeconds();
        module.Signal(SIGTERM);
        int code = -1;
        ASSERT_TRUE(module.Wait(30, &code)) << "the module did not stop";
        EXPECT_LT(e2e::NowSeconds() - start, 2.0);
        EXPECT_EQ(code, 0) << module.Err();
    }
    std::vector<fwtest::AuditRecord> AuditRecords()
    {
        ScramblerConstants k;
        char why[256];
        std::vector<fwtest::AuditRecord> all;
        EXPECT_EQ(LoadScramblerConstants((inst_.base + "/etc/scramblers.key").c_str(), &k, why, sizeof why), 0);
        for (const std::string& name : fwtest::ListDir(inst_.base + "/audit"))
            for (auto& r : fwtest::ReadAuditFile(inst_.base + "/audit/" + name, k)) all.push_back(r);
        return all;
    }

    testinst::Installation inst_;
    std::vector<std::string> env_;
    e2e::ChildProcess module_, core_, host_;
};

TEST_F(BankProgram, VersionBannerAndExitCode0)
{
    for (const char* flag : {"-v", "--version"}) {
        e2e::ChildProcess p;
        ASSERT_TRUE(p.Start(kProgram, {flag}, env_, inst_.base));
        int code = -1;
        ASSERT_TRUE(p.Wait(30, &code)) << flag;
        EXPECT_EQ(code, 0) << flag;
        const std::string date = DRAVONEL_BUILD_DATE;
        const std::string out = p.Out();
        EXPECT_NE(out.find("Description: Modulo Tarvo - Dravonel ("), std::string::npos) << out;
        EXPECT_NE(out.find("ID:021)"), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("Version: ") + DRAVONEL_VERSION + " - " + date.substr(6, 2) + "/" +
                           date.substr(4, 2) + "/" + date.substr(0, 4) + "\n"),
                  std::string::npos)
            << out;
    }
}

// The usage names every key file the start needs, the bank module's own two among them.
TEST_F(BankProgram, UsageNamesEveryKeyFile)
{
    for (const char* flag : {"-h", "--help"}) {
        e2e::ChildProcess p;
        ASSERT_TRUE(p.Start(kProgram, {flag}, env_, inst_.base));
        int code = -1;
        ASSERT_TRUE(p.Wait(30, &code)) << flag;
        EXPECT_EQ(code, 0) << flag;
        const std::string out = p.Out();
        EXPECT_EQ(out.rfind("Usage: ", 0), 0u) << out;
        for (const char* file : {"etc/scramblers.key", "etc/protfile.key", "etc/recordkey.key", "etc/ipccipher.key",
                                 "etc/dravonel.key", "etc/block8.key"})
            EXPECT_NE(out.find(file), std::string::npos) << file << "\n" << out;
    }
}

TEST_F(BankProgram, StartUpRefusalsGiveExitCode1)
{
    struct Case {
        const char* what;
        std::string base;
        const char* removed;
    } cases[] = {
        {"base directory", inst_.base + "/missing", nullptr},
        {"scrambler key file", inst_.base, "/etc/scramblers.key"},
        {"record key file", inst_.base, "/etc/recordkey.key"},
        {"field-64 key file", inst_.base, "/etc/dravonel.key"},
        {"block cipher table", inst_.base, "/etc/block8.key"},
    };
    for (const Case& c : cases) {
        if (c.removed) {
            ASSERT_EQ(unlink((inst_.base + c.removed).c_str()), 0);
        }
        std::vector<std::string> env = env_;
        env[0] = "TARVO_DIR=" + c.base;
        e2e::ChildProcess p;
        ASSERT_TRUE(p.Start(kProgram, {}, env, inst_.base));
        int code = -1;
        ASSERT_TRUE(p.Wait(30, &code)) << c.what;
        EXPECT_EQ(code, 1) << c.what << ": " << p.Err();
    }
}

// The texts of the operator messages of the tree.
std::vector<std::string> OperatorMessageTextsOf(const std::string& base)
{
    std::vector<std::string> texts;
    for (const std::string& rel : testinst::ListTree(base)) {
        if (rel.rfind("tmp/arq_", 0) != 0) continue;
        const std::string rec = fwtest::ReadFile(base + "/" + rel);
        if (rec.size() != kOperatorMessageRecordSize) continue;
        const std::string text = rec.substr(kOperatorMessageTextOffset, kOperatorMessageTextSize);
        texts.push_back(text.substr(0, text.find('\0')));
    }
    return texts;
}

// A start that stops on the way (here: without the variable that keys the POS queues' payloads)
// is no activation: exit code 1, and neither the operator nor the audit trail reads "ativado
// corretamente".
TEST_F(BankProgram, AStartWithoutItsKeyVariableStopsWithExitCode1AndIsNotCalledActivated)
{
    std::vector<std::string> env = env_;
    env.erase(env.begin() + 2);  // the key variable
    e2e::ChildProcess p;
    ASSERT_TRUE(p.Start(kProgram, {}, env, inst_.base));
    int code = -1;
    ASSERT_TRUE(p.Wait(60, &code)) << "the module did not stop";
    EXPECT_EQ(code, 1) << p.Err();
    for (const std::string& text : OperatorMessageTextsOf(inst_.base))
        EXPECT_EQ(text.find("ativado corretamente"), std::string::npos) << text;
    for (const auto& r : AuditRecords()) EXPECT_EQ(r.data.find("ativado corretamente"), std::string::npos) << r.data;
}

// A second process of the module on the same installation says why on stderr, naming the running
// one and the tree, and stops with exit code 1: no assertion, no operator message. The first goes
// on waiting for the core.
TEST_F(BankProgram, ASecondModuleOnTheInstallationStopsWithExitCode1)
{
    ASSERT_TRUE(module_.Start(kProgram, {}, env_, inst_.base));
    ASSERT_TRUE(WaitForFile(inst_.base + kInputQueueFile, 60)) << module_.Err();
    const std::vector<std::string> told = OperatorMessageTextsOf(inst_.base);

    e2e::ChildProcess second;
    ASSERT_TRUE(second.Start(kProgram, {}, env_, inst_.base));
    int code = -1;
    ASSERT_TRUE(second.Wait(30, &code)) << "the second process did not stop";
    EXPECT_EQ(code, 1);
    const std::string err = second.Err();
    char real[4096];
    ASSERT_NE(realpath(inst_.base.c_str(), real), nullptr);
    const std::string named = "tvodrav4 (Modulo Tarvo - Dravonel, module 21, process " +
                              std::to_string(module_.Pid()) + ") is already running on the installation " + real +
                              "; this tvodrav4 stops";
    EXPECT_NE(err.find(named), std::string::npos) << err;
    EXPECT_EQ(err.find("Assertion"), std::string::npos) << err;
    EXPECT_EQ(OperatorMessageTextsOf(inst_.base), told) << "the second one tells the operator nothing";
    EXPECT_TRUE(module_.Running()) << module_.Err();
    StopModule();
}

// A stop (kill, Ctrl-C) while the module still waits for the core takes its POS queue's socket
// file with it: nothing is left under tmp/ipc/.
TEST_F(BankProgram, AStopWhileWaitingForTheCoreLeavesNoSocketFile)
{
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        e2e::ChildProcess module;
        ASSERT_TRUE(module.Start(kProgram, {}, env_, inst_.base));
        ASSERT_TRUE(WaitForFile(module, inst_.base + kInputQueueFile, 60)) << module.Err();
        module.Signal(sig);
        int code = -1;
        ASSERT_TRUE(module.Wait(30, &code));
        EXPECT_EQ(code, 0) << module.Err();
        EXPECT_TRUE(testinst::ListTree(inst_.base + "/tmp/ipc").empty()) << "a socket file stays after the stop";
    }
}

TEST_F(BankProgram, RefusedLogDefinitionGivesExitCode1)
{
    mkdir((inst_.base + "/config").c_str(), 0700);
    testinst::WriteFile(inst_.base + "/config/conflog.ini", "[Log]\nTipoLog=9\n");
    e2e::ChildProcess p;
    ASSERT_TRUE(p.Start(kProgram, {}, env_, inst_.base));
    int code = -1;
    ASSERT_TRUE(p.Wait(30, &code));
    EXPECT_EQ(code, 1) << p.Err();
    EXPECT_FALSE(nvtest::Exists(inst_.base + kInputQueueFile)) << "the queues open after the log is defined";
}

TEST_F(BankProgram, DebugSwitchFollowsTvtrace)
{
    struct Case {
        const char* value;  // null: unset
        bool on;
    } cases[] = {{"off", true}, {"0", true}, {nullptr, false}, {"OFF", false}};
    for (const Case& c : cases) {
        std::vector<std::string> env = env_;
        if (c.value) env.push_back(std::string("TVTRACE=") + c.value);
        e2e::ChildProcess module;
        ASSERT_TRUE(module.Start(kProgram, {}, env, inst_.base));
        // The queue is created after the switch is set; the module then waits for the core.
        ASSERT_TRUE(WaitForFile(module, inst_.base + kInputQueueFile, 60)) << module.Err();
        StopModule(module);
        const std::string out = module.Out();
        EXPECT_EQ(out.find("DEBUG ON\n") != std::string::npos, c.on) << (c.value ? c.value : "unset") << ": " << out;
        if (!c.on) {
            EXPECT_EQ(out.find("DEBUG"), std::string::npos) << out;
        }
        unlink((inst_.base + kInputQueueFile).c_str());
    }
}

TEST_F(BankProgram, RunsAgainstTheSimulatorsAndStopsOnSigterm)
{
    // The start-up trace on: the module says when it starts waiting for the core's queue.
    std::vector<std::string> env = env_;
    env.push_back("TVTRACE=ON");
    const double started = e2e::NowSeconds();
    ASSERT_TRUE(module_.Start(kProgram, {}, env, inst_.base));
    // Without the core it says so on its standard error within 10 s, naming the core's queue.
    const std::string waiting = "waiting for the core: its queue Tarvo/queues/pdvrd.l is not open yet";
    ASSERT_TRUE(nvtest::WaitUntil(
        [&] { return module_.Err().find(waiting) != std::string::npos || !module_.Running(); }, 10000, 20))
        << "no word of the wait within 10 s\n" << module_.Err();
    EXPECT_LE(e2e::NowSeconds() - started, 10.0);
    ASSERT_TRUE(WaitForFile(inst_.base + kInputQueueFile, 60)) << module_.Err();
    // The module waits for the core's queue before it opens the host link (the same thread
    // opens the link once the wait is over).
    ASSERT_TRUE(nvtest::WaitUntil(
        [&] { return module_.Out().find("Entrando loop DosOpenQueue RD") != std::string::npos || !module_.Running(); },
        60000, 20))
        << module_.Out();
    EXPECT_TRUE(module_.Running()) << module_.Err();
    EXPECT_FALSE(nvtest::Exists(inst_.base + kOutputQueueFile));
    EXPECT_FALSE(nvtest::Exists(inst_.base + kHostQueueFile));

    ASSERT_TRUE(host_.Start(kHostSim, {"--network", "21", "--base", inst_.base, "--open-timeout", "60000"}, env_,
                            inst_.base));
    int coreCode = -1;
    ASSERT_TRUE(core_.Start(kCoreSim,
                            {"--module", "21", "--base", inst_.base, "--open-timeout", "30000", "--replies", "0",
                             "--send-hex", "",
                             "--terminal-id", "TERM0042", "--terminal-number", "012", "--company", "EMP00001",
                             "--type", "1", "--code", "1", "--send", "--listen", "500"},
                            env_, inst_.base));
    ASSERT_TRUE(core_.Wait(120, &coreCode)) << "core simulator still running";
    EXPECT_EQ(coreCode, 0) << core_.Out() << core_.Err();
    EXPECT_NE(core_.Out().find("control 4096 received"), std::string::npos) << core_.Out();
    ASSERT_TRUE(WaitForFile(inst_.base + kHostQueueFile, 30)) << module_.Err();
    EXPECT_NE(module_.Err().find("the core's queue Tarvo/queues/pdvrd.l is open: going on"), std::string::npos)
        << module_.Err();

    StopModule();
    // The stop takes the module's POS queue with it: a core started later finds no queue file of
    // a module that is gone.
    EXPECT_FALSE(nvtest::Exists(inst_.base + kInputQueueFile)) << "the POS queue's socket stays after the stop";
    host_.Signal(SIGTERM);
    int hostCode = -1;
    EXPECT_TRUE(host_.Wait(30, &hostCode));

    bool allocation = false, version = false, empty = false, next = false;
    for (const auto& r : AuditRecords()) {
        allocation |= r.data.find("ALOCACAO DINAMICA DA TABELA DE EMPRESAS") != std::string::npos;
        version |= r.data.find(std::string("Versao ") + DRAVONEL_VERSION + " ativado corretamente...") !=
                   std::string::npos;
        if (r.data.find("Mensagem vazia na fila do PDV") != std::string::npos) empty = true;
        // The request after the empty message was read too.
        if (empty && r.data.find("TERM0042") != std::string::npos) next = true;
    }
    EXPECT_TRUE(allocation);
    EXPECT_TRUE(version);
    EXPECT_TRUE(empty);
    EXPECT_TRUE(next);
}

}  // namespace

#endif
