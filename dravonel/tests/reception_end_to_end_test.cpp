// The bank module program against the core simulator (its library in this process): terminal
// openings and closings answered through the real queues, refusals, and requests that are dropped
// without an answer while the next one is answered.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "context.h"
#include "bank_key_files.h"
#include "transaction_log.h"
#include "bank_program_fixture.h"
#include "base_directory.h"
#include "core_sim.h"
#include "installation_fixture.h"
#include "ipc_cipher.h"
#include "nbibllog.h"
#include "nv_crypto.h"
#include "nv_test_support.h"
#include "nv_wait.h"
#include "program_process.h"
#include "scramblers.h"

#if defined(DRAVONEL_PROGRAM) && defined(TARVO_CORE_SIM_PATH) && defined(TARVO_HOST_SIM_PATH)

namespace {

const char kProgram[] = DRAVONEL_PROGRAM;
const char kKeyVariable[] = "TVK_DRV_E2E";

class ReceptionEndToEnd : public banktest::BankProgramTest {
protected:
    ReceptionEndToEnd() : BankProgramTest(kKeyVariable) {}
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(BankProgramTest::SetUp());
        coresim::CompanyRecord r;
        r.code = "EMP00001";
        r.moduleId = 21;
        ASSERT_EQ(coresim::WriteCompanyRecord(r), NV_SUCCESS);
        testinst::WriteFile(inst_.base + "/config/dravonel.ini", "[geral]\nCodigoEstabelecimento=000001234567890\n");
    }
    void StartModule()
    {
        ASSERT_TRUE(module_.Start(kProgram, {}, env_, inst_.base));
        ASSERT_NO_FATAL_FAILURE(StartCore());
    }
};

using banktest::ProgramRequest;

TEST_F(ReceptionEndToEnd, OpeningsClosingsRefusalsAndDroppedRequests)
{
    StartModule();
    std::vector<uint8_t> longer = ProgramRequest("TERMLONG", 1, 2, "EMP00001", {"CARTAO:1"});
    longer[28] = uint8_t(longer[28] + 5);
    struct Case {
        const char* terminal;
        std::vector<uint8_t> request;
        bool answered;
        uint8_t result;
        const char* text;
        const char* code;  // null: the 'C' item of an opening
        size_t length;
    } cases[] = {
        {"TERMCLOS", ProgramRequest("TERMCLOS", 1, 2, "EMP00001"), true, 0, "Terminal Fechado", "00", 135},
        {"TERMSILE", ProgramRequest("TERMSILE", 1, 4, "EMP00001"), false, 0, nullptr, nullptr, 0},
        {"TERMOPEN", ProgramRequest("TERMOPEN", 1, 1, "EMP00001"), true, 0, "Terminal Aberto", nullptr, 130},
        {"TERMPATH", ProgramRequest("TERMPATH", 1, 1, "../../ab"), true, 0xFF, "Nao existe conf.", "S5", 135},
        {"TERMGARE", ProgramRequest("TERMGARE", 1, 1, "EMP00001", {"GAREST:1"}), true, 0xFF, "Transacao nao permitida",
         "FF", 142},
        {"TERMLONG", longer, false, 0, nullptr, nullptr, 0},
        {"TERM0132", ProgramRequest("TERM0132", 132, 1, "EMP00001", {"TRILHA2:5512345678901234=2912"}), false, 0,
         nullptr, nullptr, 0},
        {"TERM0133", ProgramRequest("TERM0133", 133, 1, "EMP00001"), false, 0, nullptr, nullptr, 0},
    };
    for (const Case& c : cases) Send(c.request);
    // The requests that get no answer are followed by one that does.
    Send(ProgramRequest("TERMLAST", 1, 2, "EMP00001"));
    for (const Case& c : cases) {
        if (!c.answered) continue;
        coresim::DecodedReply r;
        ASSERT_TRUE(Next(&r)) << c.terminal << module_.Err();
        EXPECT_EQ(r.terminalId, c.terminal);
        EXPECT_EQ(r.length, c.length) << c.terminal;
        EXPECT_EQ(r.result, c.result) << c.terminal;
        ASSERT_EQ(r.items.size(), 2u) << c.terminal;
        EXPECT_EQ(r.items[0].data, c.text) << c.terminal;
        if (c.code) {
            EXPECT_EQ(r.items[1].data, std::string(c.code) + std::string(83, '\0')) << c.terminal;
        } else {
            EXPECT_EQ(r.items[1].tag, 'C') << c.terminal;
        }
    }
    coresim::DecodedReply last;
    ASSERT_TRUE(Next(&last)) << module_.Err();
    EXPECT_EQ(last.terminalId, "TERMLAST");
    EXPECT_EQ(last.items[0].data, "Terminal Fechado");
}

TEST_F(ReceptionEndToEnd, AMappedRequestIsAnsweredUnderTheTerminalsOwnCompany)
{
    testinst::WriteFile(inst_.base + "/config/tarvocfg.ini", "[Dravonel]\nBloqueiaGarest=0\n");
    testinst::WriteFile(inst_.base + "/config/garantiaestendida.ini", "[GAR00001]\nGAREST=EMP00001\n");
    StartModule();
    Send(ProgramRequest("TERMGARE", 1, 1, "GAR00001", {"GAREST:1"}));
    coresim::DecodedReply r;
    ASSERT_TRUE(Next(&r)) << module_.Err();
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.company, "GAR00001");
    ASSERT_FALSE(r.items.empty());
    EXPECT_EQ(r.items[0].data, "Terminal Aberto");
}

// The value of a field as the host simulator printed it ("  field N \"value\""), or "" without it.
std::string PrintedField(const std::string& out, int bit)
{
    const std::string key = "  field " + std::to_string(bit) + " \"";
    const size_t at = out.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return out.substr(start, out.find("\"\n", start) - start);
}

// A terminal's opening signs the company on: the 0800 reaches the host (bank layout, no header)
// with the secondary bitmap, field 70 "001", fields 7 and 11 as the opening's log record holds
// them, the establishment in field 42 and the 36-character identification in field 63. The host
// stays silent: the record stays sent, the exchange pending.
TEST_F(ReceptionEndToEnd, TheOpeningsSignOnReachesTheHostAsLogged)
{
    e2e::ChildProcess host;
    ASSERT_TRUE(host.Start(TARVO_HOST_SIM_PATH,
                           {"--network", "21", "--base", inst_.base, "--layout", "bank", "--silent", "--verbose",
                            "--open-timeout", "60000", "--duration", "120000"},
                           env_, inst_.base));
    StartModule();
    Send(ProgramRequest("TERMOPEN", 1, 1, "EMP00001"));
    coresim::DecodedReply r;
    ASSERT_TRUE(Next(&r)) << module_.Err();
    ASSERT_FALSE(r.items.empty());
    EXPECT_EQ(r.items[0].data, "Terminal Aberto");
    ASSERT_TRUE(nvtest::WaitUntil([&] { return host.Out().find("  field 70 ") != std::string::npos; }, 60000, 50))
        << host.Out() << module_.Err();
    host.Signal(SIGTERM);
    ASSERT_TRUE(host.Wait(30, nullptr));
    const std::string out = host.Out();

    const size_t frame = out.find("mti=0800 fields=");
    ASSERT_NE(frame, std::string::npos) << out;
    EXPECT_EQ(out.substr(frame, out.find('\n', frame) - frame), "mti=0800 fields=7,11,42,63,70") << out;
    EXPECT_EQ(PrintedField(out, 70), "001");
    EXPECT_EQ(PrintedField(out, 42), "000001234567890");
    EXPECT_EQ(PrintedField(out, 63).size(), 36u) << PrintedField(out, 63);
    const std::string field7 = PrintedField(out, 7), field11 = PrintedField(out, 11);
    ASSERT_EQ(field7.size(), 10u) << out;
    ASSERT_EQ(field11.size(), 6u) << out;

    // The opening's record, read as the module wrote it.
    ScramblerConstants k;
    char why[256];
    ASSERT_EQ(LoadScramblerConstants((inst_.base + "/etc/scramblers.key").c_str(), &k, why, sizeof why), 0) << why;
    ASSERT_EQ(SetBaseDirectory(inst_.base.c_str()), NV_SUCCESS);
    ResetTransactionLogForTest();
    SetTransactionLogScramblers(k);
    ASSERT_EQ(DefineBankLog(), 0);
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    const int read = read_log_record("EMP00001", main, complement, field11.c_str(), field7.substr(0, 4).c_str());
    ResetTransactionLogForTest();
    ResetBaseDirectoryForTest();
    ASSERT_EQ(read, 0);
    // Found in the day file of field 7's month and day, with its NSU and its time.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(main + kLogNsu), 6), field11);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(complement + kCompNsuText), 6), field11);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(main + kLogTime), 6), field7.substr(4));
    EXPECT_EQ(main[kLogState], kTrnSent) << "the host never answered";
}

}  // namespace

#endif
