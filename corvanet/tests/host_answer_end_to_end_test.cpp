// The answer road end to end: the module's host link and its "RxHost" thread in this process,
// the host simulator (tarvo_host_sim) as a child process playing the driver and the host. An
// exchange is entered as the request road enters it (log record, timeout entry), its host request
// goes out through the host link, the simulator answers, and the answer comes back through
// RecebeMsgHostCfg to trata_msg_host: the record is updated, the exchange leaves the timeout
// table and the terminal gets its reply.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "console_status.h"
#include "host_answer.h"
#include "host_answer_hooks.h"
#include "intercom.h"
#include "ipc_cipher.h"
#include "libcomdrivers.h"
#include "nbibllog.h"
#include "nv_crypto.h"
#include "nv_time.h"
#include "request_routing.h"
#include "nv_wait.h"

#if defined(TARVO_HOST_SIM_PATH)

namespace {

using cfgtest::g_sent;

// Runs one credit sale through the real host link, with a forked simulator at the other end. SetUp
// writes the key files and resets the link, drivers and log; LaunchHost starts the child,
// StartReader opens the link and its thread, and Enter stores the log record whose NSU ties the
// exchange together. The test then adds the timeout entry, sends the request and waits for g_sent
// to fill. The reader thread shares g_sent and the timeout table with the test, so both are used
// under the module mutex until the thread has been joined.
const char kKeyVar[] = "TVLERESPKEY";
const char kKeyValue[] = "valor-da-chave-da-resposta-e2e";
const char kEstab[] = "123456789012345";

class AnswerRoad : public cfgtest::ConfigTree {
protected:
    void SetUp() override
    {
        ConfigTree::SetUp();
        mkdir("etc", 0700);
        IpcCipherKeys keys = {};
        std::snprintf(keys.keyEnvName, sizeof keys.keyEnvName, "%s", kKeyVar);
        // A fixed pattern, cut to one byte: 3, 10, 17 and so on.
        for (size_t i = 0; i < sizeof keys.keyMaterial; ++i) keys.keyMaterial[i] = uint8_t(i * 7 + 3);
        char text[512];
        ASSERT_EQ(FormatIpcCipherKeys(keys, text, sizeof text), 0);
        WriteConfig("etc/ipccipher.key", text);
        // The same constants go into the file and, below, straight into the transaction log, so
        // both agree.
        ASSERT_EQ(FormatScramblerConstants(constants_, text, sizeof text), 0);
        WriteConfig("etc/scramblers.key", text);
        chmod("etc/ipccipher.key", 0600);
        chmod("etc/scramblers.key", 0600);
        // The key file holds only the name of this variable. It is set before LaunchHost forks, so
        // the child inherits it.
        setenv(kKeyVar, kKeyValue, 1);
        CemResetForTest();
        ResetCommDriversForTest();
        ResetHostLinkForTest();
        ClearStopRequestForTest();
        ResetTransactionLogForTest();
        SetTransactionLogMirror(nullptr);
        SetTransactionLogScramblers(constants_);
        RefreshCurrentDate();
        ASSERT_EQ(DefineModuleLog(5, kL0503LogTraits), 0);
        WriteCompany("EMP00001", kEstab);
        ASSERT_NE(AddEntry("EMP00001"), nullptr);
        SetHostAnswerHooks(nullptr);
    }
    void TearDown() override
    {
        // The reader goes first because it uses the link and drivers that are reset below.
        StopReader();
        // pid_ stays -1 when no child was started, and kill(-1) would signal every process it may
        // reach.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // Collects the killed child so that no zombie is left.
            waitpid(pid_, nullptr, 0);
        }
        ResetCommDriversForTest();
        ResetHostLinkForTest();
        CemResetForTest();
        unsetenv(kKeyVar);
        ClearStopRequestForTest();
        ResetRoutingForTest();
        ResetTransactionLogForTest();
        ConfigTree::TearDown();
    }

    void LaunchHost(const std::vector<std::string>& rules)
    {
        std::vector<std::string> args = {"tarvo_host_sim", "--base", dir_, "--network", "5", "--duration", "120000"};  // killed when the test ends
        for (const auto& r : rules) {
            args.push_back("--rule");
            args.push_back(r);
        }
        // Built once args is complete, since the pointers lead into its strings and a later
        // push_back could move them. execv needs the null at the end.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Output still buffered at the fork would otherwise exist in both processes and could be
        // printed twice.
        std::fflush(nullptr);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            execv(TARVO_HOST_SIM_PATH, argv.data());
            // Reached only if execv fails. _exit leaves without running the exit handlers copied
            // from the test process.
            _exit(99);
        }
    }
    void StartReader()
    {
        // The link is opened before the thread that reads from it starts.
        ASSERT_GE(StartHostCommunication(5, kCommFlagModuleSide), 0);
        ASSERT_EQ(NV_ThreadInit(&Module().rxHost, RxHostThread, nullptr, nullptr), NV_SUCCESS);
    }
    void StopReader()
    {
        // The test stops the reader itself and TearDown calls this again, so a second call must do
        // nothing.
        if (!Module().rxHost) return;
        // The stop is requested before the link closes, so the thread can already see it when its
        // reading ends; only then is it joined.
        RequestStop();
        StopHostCommunication(5);
        NV_ThreadJoin(&Module().rxHost, nullptr);
        Module().rxHost = nullptr;
    }

    // The log record and the timeout entry of a credit sale sent to the host; returns the NSU.
    std::string Enter(char mmdd[5], char hhmmss[7])
    {
        TransactionLogRecord r = {};
        SetLogText(r.terminalId, sizeof r.terminalId, "TERM0001");
        SetLogText(r.terminalNumber, sizeof r.terminalNumber, "012");
        r.state = kLogStateSent;
        r.code = 16;
        SetLogText(r.processingCode, sizeof r.processingCode, "003000");
        SetLogCardNumber(&r, "4111111111111111", nullptr);
        SetLogText(r.amount, sizeof r.amount, "000000001000");
        r.moduleId = 5;
        r.nid = 9;
        SetLogText(r.establishment, sizeof r.establishment, kEstab);
        SetLogText(r.company, sizeof r.company, "EMP00001");
        r.interfaceVersion = 768;
        uint8_t main[kLogRecordSize], complement[kLogComplementSize] = {};
        EncodeLogRecord(r, main);
        char nsu[7] = "";
        // As the request road inserts: NSU, date and time also go into the record.
        EXPECT_EQ(InsertTerminalLog("EMP00001", main, complement, nullptr, kLogFieldNsuText, nsu, kLogFieldMmddText,
                                    mmdd, kLogFieldHhmmssText, hhmmss, kLogFieldNsu, main + kLogOffsetNsu,
                                    kLogFieldMmdd, main + kLogOffsetDate, kLogFieldHhmmss, main + kLogOffsetTime, 0),
                  0);
        // Stays empty if no NSU was assigned, which the caller's check for six digits catches.
        return nsu;
    }

    pid_t pid_ = -1;
};

TEST_F(AnswerRoad, HostAnswerReachesTheRecordAndTheTerminal)
{
    LaunchHost({"0200 approve"});
    StartReader();
    char mmdd[5] = "", hhmmss[7] = "";
    const std::string nsu = Enter(mmdd, hhmmss);
    ASSERT_EQ(nsu.size(), 6u);

    // The length is given because the text holds a zero byte, where a plain conversion would stop.
    const std::string header("\x60\x00\x01", 3);
    // 0200 with bits 3, 4, 11, 12, 13, 41, 42.
    const std::string request = header + "0200" + "3038000000C00000" + "003000" + "000000001000" + nsu + hhmmss +
                                mmdd + "TERM0001" + kEstab;
    {
        // Held over both steps, so that the timeout entry is in place before an answer can be
        // matched to it.
        ModuleMutexHold hold;
        TimeoutEntryInput in = {};
        in.terminalId = "TERM0001";
        in.nsu = nsu.c_str();
        in.seconds = 30;
        in.companyCode = "EMP00001";
        in.exchangeCode = 16;
        in.maskedCard = "411111******1111";
        in.message = reinterpret_cast<const uint8_t*>(request.data());
        in.messageLength = request.size();
        in.moduleBlock = reinterpret_cast<const uint8_t*>(kEstab);
        in.date = mmdd;
        in.time = hhmmss;
        in.origin = 16;
        ASSERT_EQ(InsertTimeoutEntry(in, NowSeconds()), 1);
        // "00" and the six digits of the NSU: 000123 becomes 00000123.
        const char routing[9] = {'0', '0', nsu[0], nsu[1], nsu[2], nsu[3], nsu[4], nsu[5], '\0'};
        envia_msg_host(0, routing, request.data(), request.size());
    }

    // Wait (generously) for the reply the answer produces.
    const bool replied = nvtest::WaitUntil(
        [] {
            ModuleMutexHold hold;
            return !g_sent.empty();
        },
        60000, 50);
    // Once the thread is joined, the checks below can read the shared data without the mutex.
    StopReader();
    ASSERT_TRUE(replied) << "no reply to the terminal";
    ASSERT_EQ(g_sent.size(), 1u);
    const auto& reply = g_sent[0];
    EXPECT_EQ(reply[2], 0);
    // The first item starts at byte 30 with its length, which counts the tag at 31. The text
    // starts at 32, and 17 - 1 gives its 16 characters.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[32]), reply[30] - 1), "Transacao Aprov.");
    EXPECT_EQ(Timeouts().count, 0);

    uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
    // Read back from the log by NSU and date, so the checks see what was stored.
    ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, nsu.c_str(), mmdd), 0);
    TransactionLogRecord r;
    DecodeLogRecord(main, &r);
    EXPECT_EQ(r.state, kLogStateAnswered);
    EXPECT_EQ(std::string(r.responseCode, 2), "00");
    // Enter leaves this field empty, so the number can only have come with the answer.
    EXPECT_EQ(std::string(r.hostNsu, 9), "000000001");
}

}  // namespace

#endif
