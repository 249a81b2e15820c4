// The module program against the core simulator, both as child processes in a throw-away
// installation tree: queue set-up and registration, terminal closing, the GAREST refusal, an
// unknown message type, malformed messages, a terminal opening, the audit trail and the stop on
// SIGTERM. (The busy refusal "Trn em andamento" needs an exchange sent to the host, which takes
// the service dispatcher and the host request builder; its end-to-end case comes with them.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "nv_test_support.h"
#include "base_directory.h"
#include "config_fixture.h"
#include "crash_point.h"
#include "framework_test_support.h"
#include "installation_fixture.h"
#include "ipc_cipher.h"
#include "log_test_support.h"
#include "nv_ipc.h"
#include "nv_time.h"
#include "nv_crypto.h"
#include "program_process.h"
#include "scramblers.h"
#include "nv_wait.h"

#if defined(CORVANET_L0503_PROGRAM) && defined(TARVO_CORE_SIM_PATH)

namespace {

const char kProgram[] = CORVANET_L0503_PROGRAM;
const char kSimulator[] = TARVO_CORE_SIM_PATH;
const char kKeyVariable[] = "TVK_E2E_KEY";  // 11 characters, named by the test's key file
const char kInputQueueFile[] = "/tmp/ipc/mailslot.tarvo:queues:pdvwr.5";
const char kOutputQueueFile[] = "/tmp/ipc/mailslot.tarvo:queues:pdvrd.5";

// One reply block of the simulator's output: its lines.
std::vector<std::string> ReplyBlocks(const std::string& out)
{
    std::vector<std::string> blocks;
    std::istringstream in(out);
    std::string line;
    bool inReply = false;  // the lines of an unmatched reply belong to no block
    while (std::getline(in, line)) {
        if (line.rfind("reply ", 0) == 0) blocks.push_back(line + "\n");
        else if (line.rfind("  ", 0) == 0 && inReply) blocks.back() += line + "\n";
        if (line.rfind("  ", 0) != 0) inReply = line.rfind("reply ", 0) == 0;
    }
    return blocks;
}

// The log fixture's record helpers, for a child process that works on a module's tree.
struct LogAccess : logtest::LogFixture {
    using LogFixture::AllRecords;
    using LogFixture::Insert;
    void TestBody() override {}
};

class ModuleEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_ = e2e::ProgramEnvironment(inst_.base, kKeyVariable);
    }
    // Processes are killed by their destructors when a test ends early.

    bool WaitForFile(const std::string& path, double seconds)
    {
        // A module that ended will not make the file: no point waiting for it.
        return nvtest::WaitUntil([&] { return nvtest::Exists(path) || !module_.Running(); }, int(seconds * 1000), 20) &&
               nvtest::Exists(path);
    }
    std::string RunSimulator(const std::vector<std::string>& steps, int* code)
    {
        std::vector<std::string> args = {"--module", "5", "--base", inst_.base, "--timeout", "60000",
                                         "--open-timeout", "30000"};
        args.insert(args.end(), steps.begin(), steps.end());
        EXPECT_TRUE(sim_.Start(kSimulator, args, env_, inst_.base));
        EXPECT_TRUE(sim_.Wait(120, code)) << "simulator still running";
        return sim_.Out();
    }
    // Starts the simulator with the steps and returns at once.
    void StartSimulator(const std::vector<std::string>& steps)
    {
        std::vector<std::string> args = {"--module", "5", "--base", inst_.base, "--timeout", "60000",
                                         "--open-timeout", "30000"};
        args.insert(args.end(), steps.begin(), steps.end());
        ASSERT_TRUE(sim_.Start(kSimulator, args, env_, inst_.base));
    }
    // Runs body in a child process inside the installation tree with the module's transaction
    // log defined, as the module defines it; returns what the child printed.
    std::string InLog(const std::function<void()>& body)
    {
        const std::string base = inst_.base;
        const testinst::ChildResult r = testinst::RunChild([&] {
            if (SetBaseDirectory(base.c_str()) != NV_SUCCESS) _exit(3);
            mkdir("log", 0700);
            if (DefineModuleLog(5, CorvanetL0503LogTraits()) != 0) _exit(4);
            body();
            std::fflush(stdout);
            _exit(0);
        });
        EXPECT_TRUE(r.exited && r.code == 0) << r.code << r.err;
        return r.out;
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

    // The company's parameter tables (an undo is handled only for an establishment whose tables
    // are loaded); the simulator's "--write-company" writes its record.
    void WriteCompanyTables(const std::string& company)
    {
        std::string path = inst_.base;
        for (const std::string& dir : {std::string("config"), std::string("corvanet"), company}) {
            path += "/" + dir;
            mkdir(path.c_str(), 0700);
        }
        std::ofstream out(path + "/corvanet0503.ini", std::ios::trunc);
        out << cfgtest::MinimalTables().Text();
    }

    testinst::Installation inst_;
    std::vector<std::string> env_;
    e2e::ChildProcess module_, sim_;
};

TEST_F(ModuleEndToEnd, AnswersTheCoreAndStopsOnSigterm)
{
    // The start-up trace on: the module says when it starts waiting for the core's queue.
    std::vector<std::string> env = env_;
    env.push_back("TVTRACE=ON");
    ASSERT_TRUE(module_.Start(kProgram, {}, env, inst_.base));
    ASSERT_TRUE(WaitForFile(inst_.base + kInputQueueFile, 60)) << module_.Err();
    // The module waits for the core's queue, and has made nothing of the core's side meanwhile.
    ASSERT_TRUE(nvtest::WaitUntil(
        [&] { return module_.Out().find("Entrando loop DosOpenQueue RD") != std::string::npos || !module_.Running(); },
        60000, 20))
        << module_.Out();
    EXPECT_TRUE(module_.Running()) << module_.Err();
    EXPECT_FALSE(nvtest::Exists(inst_.base + kOutputQueueFile));

    // A header that claims 50 bytes of variable part and brings none.
    std::vector<uint8_t> overlong(30, 0);
    overlong[2] = 1;
    overlong[3] = 2;
    overlong[28] = 50;
    int simCode = -1;
    const std::string out = RunSimulator(
        {"--expect-reply",  // the module registration
         "--terminal-id", "TERM0001", "--terminal-number", "012", "--company", "EMP00001", "--nid", "1",
         "--close-terminal",
         "--type", "1", "--code", "48", "--field", "GAREST:1", "--send",
         "--type", "3", "--replies", "0", "--field", "TRK2:4111111111111111=2512", "--send",
         "--send-hex", "", "--send-hex", "000301", "--send-hex", e2e::Hex(overlong),
         "--replies", "1", "--close-terminal",
         "--listen", "500"},
        &simCode);
    EXPECT_EQ(simCode, 0) << out << sim_.Err();
    EXPECT_NE(out.find("control 4096 received"), std::string::npos) << out;

    const std::vector<std::string> replies = ReplyBlocks(out);
    ASSERT_EQ(replies.size(), 4u) << out;
    const std::string zeros83(83, '0');
    // Registration: 36 bytes, code 254, any company, one item 'y' of length 5.
    EXPECT_NE(replies[0].find("reply prefix=0 length=36\n"), std::string::npos) << replies[0];
    EXPECT_NE(replies[0].find("result=0 code=254 "), std::string::npos) << replies[0];
    EXPECT_NE(replies[0].find("company=\"********\" variable-length=6\n"), std::string::npos) << replies[0];
    EXPECT_NE(replies[0].find("item tag=y length=5 data=\"1;3;\""), std::string::npos) << replies[0];
    // Terminal closing.
    for (size_t i : {size_t(1), size_t(3)}) {
        EXPECT_NE(replies[i].find("reply prefix=12 "), std::string::npos) << replies[i];
        EXPECT_NE(replies[i].find("result=0 code=2 terminal-id=\"TERM0001\""), std::string::npos) << replies[i];
        EXPECT_NE(replies[i].find("item tag=D length=17 data=\"Terminal Fechado\""), std::string::npos) << replies[i];
        EXPECT_NE(replies[i].find("item tag=H length=86 data=\"00" + zeros83 + "\""), std::string::npos) << replies[i];
    }
    // GAREST:1.
    EXPECT_NE(replies[2].find("result=255 code=48 "), std::string::npos) << replies[2];
    EXPECT_NE(replies[2].find("item tag=D length=24 data=\"Transacao nao permitida\""), std::string::npos)
        << replies[2];
    EXPECT_NE(replies[2].find("item tag=H length=86 data=\"FF" + zeros83 + "\""), std::string::npos) << replies[2];

    // Stop.
    const double start = e2e::NowSeconds();
    module_.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(module_.Wait(30, &code)) << "the module did not stop";
    EXPECT_LT(e2e::NowSeconds() - start, 2.0);
    EXPECT_EQ(code, 0) << module_.Err();

    const std::string moduleOut = module_.Out();
    EXPECT_NE(moduleOut.find("MSG PDV ERRADO"), std::string::npos) << moduleOut;
    EXPECT_EQ(moduleOut.find("54  52  4b  32"), std::string::npos) << "variable part dumped: " << moduleOut;

    bool version = false, empty = false, shortHeader = false, overlongSeen = false;
    for (const auto& r : AuditRecords()) {
        version |= r.data.find("Versao 6.1.1.21/L0503") != std::string::npos;
        empty |= r.data.find("Mensagem PDV recusada: vazia") != std::string::npos;
        shortHeader |= r.data.find("Mensagem PDV recusada: menor que o cabecalho (3 bytes)") != std::string::npos;
        overlongSeen |= r.data.find("Mensagem PDV recusada: parte variavel maior que o recebido") != std::string::npos;
    }
    EXPECT_TRUE(version);
    EXPECT_TRUE(empty);
    EXPECT_TRUE(shortHeader);
    EXPECT_TRUE(overlongSeen);
}

TEST_F(ModuleEndToEnd, SigtermWhileWaitingForTheCoreEndsWithExitCode0)
{
    ASSERT_TRUE(module_.Start(kProgram, {}, env_, inst_.base));
    ASSERT_TRUE(WaitForFile(inst_.base + kInputQueueFile, 60)) << module_.Err();
    module_.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(module_.Wait(30, &code));
    EXPECT_EQ(code, 0) << module_.Err();
}

TEST_F(ModuleEndToEnd, AnUndoOfAnUnknownTransactionIsQueuedAndAnsweredByTheConsumer)
{
    WriteCompanyTables("EMP00001");
    ASSERT_TRUE(module_.Start(kProgram, {}, env_, inst_.base));
    ASSERT_TRUE(WaitForFile(inst_.base + kInputQueueFile, 60)) << module_.Err();
    int simCode = -1;
    const std::string out = RunSimulator({"--write-company", "EMP00001", "--expect-reply",  // the module registration
                                          "--terminal-id", "TERM0001", "--terminal-number", "012", "--company",
                                          "EMP00001", "--nid", "8", "--type", "2", "--code", "17", "--send"},
                                         &simCode);
    EXPECT_EQ(simCode, 0) << out << sim_.Err();
    const std::vector<std::string> replies = ReplyBlocks(out);
    ASSERT_EQ(replies.size(), 2u) << out;
    EXPECT_NE(replies[1].find("result=255 code=17 terminal-id=\"TERM0001\" terminal-number=\"012\" nid=8 "),
              std::string::npos)
        << replies[1];
    EXPECT_NE(replies[1].find("item tag=D length=15 data=\"Trn nao existe\""), std::string::npos) << replies[1];

    module_.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(module_.Wait(30, &code)) << "the module did not stop";
    EXPECT_EQ(code, 0) << module_.Err();
    bool notFound = false, noLog = false;
    for (const auto& r : AuditRecords()) {
        notFound |= r.data.find("Trn nao existe [1]") != std::string::npos;
        noLog |= r.data.find("LeTodoLog-nao leu log") != std::string::npos;
    }
    EXPECT_TRUE(notFound);
    EXPECT_TRUE(noLog);  // a new installation has no log to recover
}

TEST_F(ModuleEndToEnd, ATerminalOfAConfiguredCompanyIsOpened)
{
    ASSERT_TRUE(module_.Start(kProgram, {}, env_, inst_.base));
    ASSERT_TRUE(WaitForFile(inst_.base + kInputQueueFile, 60)) << module_.Err();
    int simCode = -1;
    const std::string out = RunSimulator({"--write-company", "EMP00001", "--expect-reply",
                                          "--terminal-id", "TERM0001", "--terminal-number", "012", "--company",
                                          "EMP00001", "--nid", "1", "--reference", "4660", "--open-terminal",
                                          "--company", "EMP00009", "--open-terminal"},
                                         &simCode);
    EXPECT_EQ(simCode, 0) << out << sim_.Err();
    const std::vector<std::string> replies = ReplyBlocks(out);
    ASSERT_EQ(replies.size(), 3u) << out;
    EXPECT_NE(replies[1].find("result=0 code=1 terminal-id=\"TERM0001\""), std::string::npos) << replies[1];
    EXPECT_NE(replies[1].find("variable-length=100"), std::string::npos) << replies[1];
    EXPECT_NE(replies[1].find("item tag=D length=16 data=\"Terminal Aberto\""), std::string::npos) << replies[1];
    EXPECT_NE(replies[1].find("item tag=C length=82 "), std::string::npos) << replies[1];
    // A company without a record is refused.
    EXPECT_NE(replies[2].find("result=255 code=1 "), std::string::npos) << replies[2];
    EXPECT_NE(replies[2].find("item tag=D length=17 data=\"Nao existe conf.\""), std::string::npos) << replies[2];

    module_.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(module_.Wait(30, &code)) << "the module did not stop";
    EXPECT_EQ(code, 0) << module_.Err();
}

// The sale's state in today's log ("" when it cannot be read).
std::string SaleStateLine(const std::string& nsu)
{
    char today[8] = "";
    NV_TimeFormatNow(today, sizeof today, 0, "%m%d");
    std::string out;
    for (const TransactionLogRecord& r : LogAccess::AllRecords(today))
        if (LOGTEXT(r.nsu) == nsu) out = "sale state=" + std::to_string(r.state) + "\n";
    return out;
}

// The module dies (kill -9) at each step of the undo of a confirmed credit sale, after the
// reversal, after the electronic-undo record, after the rewrite of the sale, and is started again
// on the same tree; the terminal's repeated undo gets one "done" reply. The reversal is on record
// once. A sale the kill left confirmed with its reversal in the log is marked undone (6) by the
// start-up recovery, and the repeated undo leaves it so, with the electronic-undo record when the
// kill came after it (without it, the record cannot be told from a non-confirmed sale, which an
// undo never turns into an undone one); a sale already undone (137) keeps its one undo record.
TEST_F(ModuleEndToEnd, AnUndoInterruptedByAKillIsCompletedByTheRepeatedUndo)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points (NV_CRASH_POINTS)";
    const struct {
        const char* point;
        const char* log;  // the sale and its undo records at the end
    } cases[] = {
        {"undo-reversal-recorded", "sale state=6\n"},
        {"undo-record-inserted", "sale state=6\nundo record\n"},
        {"undo-original-rewritten", "sale state=137\nundo record\n"},
    };
    for (const auto& c : cases) {
        const char* point = c.point;
        SCOPED_TRACE(point);
        // Today's log holds a confirmed credit sale of the terminal, NID 20.
        const std::string nsu = InLog([] {
            logtest::Rec sale;
            sale.terminal = "TERK0001";
            sale.state = kLogStateFinished;
            sale.nid = 20;
            sale.response = "00";
            std::printf("%s", LogAccess::Insert(sale).c_str());
        });
        ASSERT_EQ(nsu.size(), 6u) << nsu;

        std::vector<std::string> env = env_;
        env.push_back(std::string(kCrashPointVariable) + "=" + point);
        ASSERT_TRUE(module_.Start(kProgram, {}, env, inst_.base));
        ASSERT_TRUE(WaitForFile(inst_.base + kInputQueueFile, 60)) << module_.Err();
        WriteCompanyTables("EMP00001");
        StartSimulator({"--write-company", "EMP00001", "--expect-reply", "--terminal-id", "TERK0001", "--terminal-number", "012", "--company",
                        "EMP00001", "--nid", "21", "--type", "2", "--code", "17", "--replies", "0", "--send",
                        "--listen", "0"});
        int code = -1;
        ASSERT_TRUE(module_.Wait(60, &code)) << "the module did not reach the crash point";
        EXPECT_EQ(code, 128 + SIGKILL) << module_.Err();
        sim_.Signal(SIGTERM);
        ASSERT_TRUE(sim_.Wait(30, nullptr));

        // Started again, the terminal repeats its undo once the start-up recovery has been over
        // the log (the sale no longer reads as confirmed), then closes.
        ASSERT_TRUE(module_.Start(kProgram, {}, env_, inst_.base));
        ASSERT_TRUE(WaitForFile(inst_.base + kInputQueueFile, 60)) << module_.Err();
        EXPECT_TRUE(nvtest::WaitUntil(
            [&] { return InLog([nsu] { std::printf("%s", SaleStateLine(nsu).c_str()); }) != "sale state=4\n"; },
            60000, 50))
            << "the recovery never marked the sale";
        int simCode = -1;
        const std::string out = RunSimulator({"--expect-reply", "--terminal-id", "TERK0001", "--terminal-number", "012",
                                              "--company", "EMP00001", "--nid", "21", "--type", "2", "--code", "17",
                                              "--send", "--nid", "22", "--close-terminal"},
                                             &simCode);
        EXPECT_EQ(simCode, 0) << out << sim_.Err();
        const std::vector<std::string> replies = ReplyBlocks(out);
        ASSERT_EQ(replies.size(), 3u) << out;
        // The undo's one reply: bare, result 0. The next reply is the closing's: no second one.
        EXPECT_NE(replies[1].find("result=0 code=17 terminal-id=\"TERK0001\" terminal-number=\"012\" nid=21 "),
                  std::string::npos)
            << replies[1];
        EXPECT_NE(replies[1].find("variable-length=0\n"), std::string::npos) << replies[1];
        EXPECT_NE(replies[2].find("item tag=D length=17 data=\"Terminal Fechado\""), std::string::npos) << replies[2];
        module_.Signal(SIGTERM);
        ASSERT_TRUE(module_.Wait(30, &code));
        EXPECT_EQ(code, 0) << module_.Err();

        // The sale is undone and has exactly one electronic-undo record.
        const std::string log = InLog([nsu] {
            char today[8] = "";
            NV_TimeFormatNow(today, sizeof today, 0, "%m%d");
            for (const TransactionLogRecord& r : LogAccess::AllRecords(today)) {
                if (LOGTEXT(r.nsu) == nsu)
                    std::printf("sale state=%d\n", r.state);
                else if (r.code == kLogCodeElectronicUndo && LOGTEXT(r.authorisation) == nsu)
                    std::printf("undo record\n");
            }
        });
        EXPECT_EQ(log, c.log);
    }
}

// Unfinished multi-part messages from another sender poison nothing: after a lone continuation
// part of 40 bytes, and after 100 of them, the terminal's next requests are answered.
TEST_F(ModuleEndToEnd, UnfinishedPartsOfAnotherSenderLeaveTheNextRequestsWhole)
{
    ASSERT_TRUE(module_.Start(kProgram, {}, env_, inst_.base));
    ASSERT_TRUE(WaitForFile(inst_.base + kInputQueueFile, 60)) << module_.Err();
    ASSERT_EQ(NV_IpcSetEndpointDir((inst_.base + "/tmp/ipc").c_str()), 0);
    NV_MAILSLOT raw;
    const int opened = NV_MailslotOpen(&raw, "Tarvo/queues/pdvwr.5", 0);
    NV_IpcSetEndpointDir(nullptr);
    ASSERT_EQ(opened, 0);
    std::vector<uint8_t> part = {0xFE, 0xFF, 0xFD, 0xFB};
    part.resize(44, 0x41);
    ASSERT_EQ(NV_MailslotWrite(&raw, part.data(), part.size()), 44);
    int simCode = -1;
    std::string out = RunSimulator({"--expect-reply", "--terminal-id", "TERM0001", "--terminal-number", "012",
                                    "--company", "EMP00001", "--nid", "1", "--close-terminal"},
                                   &simCode);
    EXPECT_EQ(simCode, 0) << out << sim_.Err();
    std::vector<std::string> replies = ReplyBlocks(out);
    ASSERT_EQ(replies.size(), 2u) << out;
    EXPECT_NE(replies[1].find("item tag=D length=17 data=\"Terminal Fechado\""), std::string::npos) << replies[1];

    for (int i = 0; i < 100; ++i) ASSERT_EQ(NV_MailslotWrite(&raw, part.data(), part.size()), 44) << i;
    NV_MailslotClose(&raw);
    out = RunSimulator({"--no-wait-open", "--terminal-id", "TERM0001", "--terminal-number", "012", "--company",
                        "EMP00001", "--nid", "2", "--close-terminal"},
                       &simCode);
    EXPECT_EQ(simCode, 0) << out << sim_.Err();
    replies = ReplyBlocks(out);
    ASSERT_EQ(replies.size(), 1u) << out;
    EXPECT_NE(replies[0].find("item tag=D length=17 data=\"Terminal Fechado\""), std::string::npos) << replies[0];

    module_.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(module_.Wait(30, &code)) << "the module did not stop";
    EXPECT_EQ(code, 0) << module_.Err();
    for (const auto& r : AuditRecords())
        EXPECT_EQ(r.data.find("NV_MsgQueueRead retornou"), std::string::npos) << r.data;
}

}  // namespace

#endif
