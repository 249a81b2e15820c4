// The layout-L0502 program end to end on a tree made by tarvo_install, with the host and core
// simulators: a chip sale (the reply's "R11" asks for the AID's tags and 9F0B, field 55 loses the
// tags the AID does not list, field 23 takes tag 5F34), a card-declined advice (sent once, with the
// NSU, time and date of its log record), a sale approved offline by the chip that the offline
// sender sends and the host answers, and the host's probes, answered only when they name the host
// NSU the module stored.
//
// The tables are those of the installation with the AID entry listing "9F33" and "5F24" (its
// first text, length 008) and an offline limit of 9999.00, and no PIN asked by the issuer.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crash_point.h"
#include "framework_test_support.h"
#include "installed_tree_fixture.h"
#include "layout_sale_fixture.h"
#include "nbibllog.h"
#include "nv_time.h"
#include "nv_wait.h"
#include "program_process.h"
#include "scramblers.h"
#include "transaction_log_record.h"

#if defined(CORVANET_L0502_PROGRAM) && defined(TARVO_CORE_SIM_PATH) && defined(TARVO_HOST_SIM_PATH) && \
    defined(TARVO_INSTALL_PATH)

namespace {

using treetest::ChangedTables;
using treetest::ItemData;
using treetest::Line;
using treetest::Lines;
using treetest::Replies;
using treetest::RequestFields;

// The chip data the terminal reads: 9F26, 9F33, 5F24, 9F0B, 5F34 (PAN sequence 01), 9F36, 82.
const char kChipData[] = "9F26081122334455667788" "9F3303E0F8C8" "5F2403301231" "9F0B024142" "5F340101"
                         "9F36020001" "82025800";
// What field 55 keeps of it: the AID lists 9F33 and 5F24; 9F0B goes, 5F34 goes to field 23.
const char kField55[] = "9F26081122334455667788" "9F3303E0F8C8" "5F2403301231" "9F36020001" "82025800";

// "DPCHIP:" with the chip data (item 01), the chip read (item 03: application kind 01, PAN
// sequence 00) and, when given, the chip's decision (item 04: '0' approved offline, '1' declined)
// with its two extra codes (the cardholder's verification: a first code '0' asks no signature, a
// second code '1' says the PIN was verified).
std::string Dpchip(const char* decision = nullptr, const char* extra = "AB")
{
    char head[16];
    std::snprintf(head, sizeof head, "01%03zu", std::strlen(kChipData));
    std::string field = std::string("DPCHIP:") + head + kChipData + ";03027" "030" "01" "0000" "00" + std::string(16, '0');
    if (decision) field += std::string(";04003") + decision + extra;
    return field;
}

// The value placed at offset of a record, as byte changes.
void Place(std::map<size_t, char>* changes, size_t offset, const std::string& value)
{
    for (size_t i = 0; i < value.size(); ++i) (*changes)[offset + i] = value[i];
}

struct SeenRecord {
    uint8_t code;
    uint8_t state;
    std::string nsu, hostNsu, date, time, response;
};

std::string Text(const char* p, size_t n)
{
    return std::string(p, strnlen(p, n));
}

class L0502EndToEnd : public treetest::InstalledTreeTest {
protected:
    void SetUp() override
    {
        InstalledTreeTest::SetUp();
        if (HasFatalFailure()) return;
        const std::string dir = base_ + "/config/corvanet/DEMO0001/";
        std::ifstream installed(dir + "corvanet0503.ini");
        std::stringstream text;
        text << installed.rdbuf();
        ASSERT_FALSE(text.str().empty());
        std::map<size_t, char> aid;
        Place(&aid, 60, "9999");                      // offline limit 9999.00
        Place(&aid, 174, "008" "9F335F24" "000");     // the tag list, then no second text
        const std::string tables = ChangedTables(text.str(), {{"Issuer_01", {{36, '0'}}}, {"Aid_001", aid}});
        std::ofstream out(dir + "corvanet0502.ini", std::ios::trunc);
        out << tables;
    }
    void TearDown() override
    {
        ResetTransactionLogForTest();
        InstalledTreeTest::TearDown();
    }

    // The module (with the extra environment), the host simulator (with the rules) and the core
    // simulator (the standard sale's card with the extra arguments).
    void Start(const std::vector<std::string>& hostRules, const std::vector<std::string>& coreSteps,
               const std::vector<std::string>& moduleEnv = {}, bool startHost = true)
    {
        std::vector<std::string> env = env_;
        env.insert(env.end(), moduleEnv.begin(), moduleEnv.end());
        ASSERT_TRUE(module_.Start(CORVANET_L0502_PROGRAM, {}, env, base_));
        if (startHost) {
            std::vector<std::string> args = HostArgs(true, "180000");
            for (const std::string& r : hostRules) args.insert(args.end(), {"--rule", r});
            ASSERT_TRUE(host_.Start(TARVO_HOST_SIM_PATH, args, env_, base_));
        }
        std::vector<std::string> core = CoreArgs(true);
        core.insert(core.end(), coreSteps.begin(), coreSteps.end());
        ASSERT_TRUE(core_.Start(TARVO_CORE_SIM_PATH, core, env_, base_));
    }
    // The core simulator's end (code 0), its output.
    std::string AwaitCore()
    {
        int code = -1;
        const bool done = core_.Wait(120, &code);
        const std::string out = core_.Out();
        EXPECT_TRUE(done) << "the core simulator did not end\n" << out;
        EXPECT_EQ(code, 0) << out << core_.Err() << module_.Err() << host_.Out();
        return out;
    }
    // True once the host simulator has printed a line holding part count times.
    bool AwaitHost(const std::string& part, size_t count = 1, int ms = 60000)
    {
        return nvtest::WaitUntil([&] { return Lines(host_.Out(), part).size() >= count; }, ms, 50);
    }
    void StopModule()
    {
        module_.Signal(SIGTERM);
        int code = -1;
        ASSERT_TRUE(module_.Wait(30, &code)) << "the module did not stop";
        EXPECT_EQ(code, 0) << module_.Err();
    }
    std::string StopHost()
    {
        host_.Signal(SIGTERM);
        EXPECT_TRUE(host_.Wait(30, nullptr)) << "the host simulator did not stop";
        return host_.Out();
    }

    // Today's records of the module's log (the module may still run).
    std::vector<SeenRecord> TodaysRecords()
    {
        std::vector<SeenRecord> seen;
        ScramblerConstants k;
        EXPECT_NO_FATAL_FAILURE(LoadTreeScramblers(&k));
        ResetTransactionLogForTest();
        SetTransactionLogScramblers(k);
        char today[8] = "";
        NV_TimeFormatNow(today, sizeof today, 0, "%m%d");
        LogSearchHandle* search = nullptr;
        if (DefineModuleLog(5, kL0502LogTraits) == 0 && IniciaProcuraRegistroLog(&search, today, nullptr, 0) == 0) {
            uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
            for (int guard = 0; guard < 1000; ++guard) {
                const int rc = LeProcuraRegistroLog(search, main, complement);
                if (rc == 2 || (rc != 0 && !search->mainFile && !search->pending)) break;
                if (rc != 0) continue;
                TransactionLogRecord r;
                DecodeLogRecord(main, &r);
                seen.push_back({r.code, r.state, Text(r.nsu, sizeof r.nsu), Text(r.hostNsu, sizeof r.hostNsu),
                                Text(r.date, sizeof r.date), Text(r.time, sizeof r.time),
                                Text(r.responseCode, sizeof r.responseCode)});
            }
            FinalizaProcuraRegistroLog(&search);
        }
        ResetTransactionLogForTest();
        return seen;
    }
    // The record of today with the NSU (code 0 and an empty NSU when there is none).
    SeenRecord RecordOf(const std::string& nsu)
    {
        for (const SeenRecord& r : TodaysRecords())
            if (r.nsu == nsu) return r;
        return {};
    }
    std::vector<std::string> TransmissionFiles() const
    {
        return fwtest::ListDir(base_ + "/tmp/corvanet/transmissao/DEMO0001");
    }
};

TEST_F(L0502EndToEnd, ChipSaleAsksForTheAidsTagsAndSendsTheListedOnes)
{
    ASSERT_NO_FATAL_FAILURE(Start({}, {"--field", Dpchip(), "--credit"}));
    const std::string core = AwaitCore();
    ASSERT_NO_FATAL_FAILURE(StopModule());
    const std::string host = StopHost();

    EXPECT_NE(Line(core, "result=0 code=48"), "") << core;
    // R11: indicator '0', '0', code "00", no host data, "000", then the AID's list (length 008
    // raised to 012) with 9F0B after it.
    const std::string r11 = Line(core, "item code=R11 ");
    ASSERT_FALSE(r11.empty()) << core;
    EXPECT_NE(r11.find("data=\"" "0" "0" "00" "000" "000" "012" "9F335F249F0B\""), std::string::npos) << r11;

    const std::map<int, std::string> sale = RequestFields(host, "0200");
    ASSERT_FALSE(sale.empty()) << host;
    ASSERT_EQ(sale.count(55), 1u) << host;
    // The simulator masks the chip data it prints: its length shows 9F0B (10 characters) and
    // 5F34 (8) gone and the rest kept.
    EXPECT_EQ(sale.at(55).size(), std::strlen(kField55)) << sale.at(55);
    // Field 23: the PAN sequence number 01 of tag 5F34 (the terminal's own read said 00).
    ASSERT_EQ(sale.count(23), 1u) << host;
    EXPECT_EQ(sale.at(23), "001");
    EXPECT_EQ(sale.at(123), "L0502NV");
}

// The advice of a card-declined chip transaction goes once (this build keeps no transmission
// record of it), so its one 0220 must carry the NSU, time and date of its log record.
TEST_F(L0502EndToEnd, CardDeclinedAdviceGoesOnceWithItsLoggedNsuTimeAndDate)
{
    ASSERT_NO_FATAL_FAILURE(Start({}, {"--field", Dpchip("1"), "--credit", "--open-terminal"}));
    const std::string core = AwaitCore();
    ASSERT_TRUE(AwaitHost(" mti=0220 ")) << host_.Out();
    ASSERT_NO_FATAL_FAILURE(StopModule());
    const std::string host = StopHost();

    EXPECT_NE(core.find("Transacao negada - ligue emissor"), std::string::npos) << core;
    EXPECT_EQ(Lines(host, " mti=0220 ").size(), 1u) << host;
    EXPECT_TRUE(TransmissionFiles().empty());
    SeenRecord advice = {};
    for (const SeenRecord& r : TodaysRecords())
        if (r.code == kLogCodeCardDeclinedAdvice) advice = r;
    ASSERT_EQ(advice.nsu.size(), 6u) << "no advice in the log";
    const std::map<int, std::string> sent = RequestFields(host, "0220");
    ASSERT_EQ(sent.count(11), 1u) << host;
    EXPECT_EQ(sent.at(11), advice.nsu);
    EXPECT_EQ(sent.count(12) ? sent.at(12) : "", advice.time);
    EXPECT_EQ(sent.count(13) ? sent.at(13) : "", advice.date);
}

// Approved offline by the chip and confirmed by the terminal, which sends it at once; the host
// stays silent. After a restart (the record put back for the sender, the offline list loaded from
// its files) the offline sender sends it again as a 0220 with bit 39 "00", the host approves, the
// transmission file goes and the record is finished with the host's code.
TEST_F(L0502EndToEnd, OfflineApprovedSaleIsSentByTheOfflineSenderAndAnswered)
{
    ASSERT_NO_FATAL_FAILURE(Start({"0220 silent times=1"}, {"--field", Dpchip("0"), "--credit", "--confirm"}));
    const std::string core = AwaitCore();
    EXPECT_NE(Line(core, "result=0 code=131"), "") << core;
    const std::string z = Line(core, "item tag=Z");
    ASSERT_GE(z.size(), 36u) << core;
    const std::string nsu = z.substr(z.find("data=\"") + 6 + 4, 6);
    ASSERT_TRUE(AwaitHost("routing=\"00" + nsu + "\"")) << host_.Out();
    ASSERT_NO_FATAL_FAILURE(StopModule());
    ASSERT_EQ(TransmissionFiles().size(), 1u);

    // Started again with a short pass: the terminal's opening opens the establishment.
    ASSERT_NO_FATAL_FAILURE(Start({}, {"--open-terminal"}, {std::string(kOfflinePassPeriodVariable) + "=1000"}, false));
    AwaitCore();
    EXPECT_TRUE(nvtest::WaitUntil([&] { return TransmissionFiles().empty(); }, 60000, 100))
        << "the offline transaction was not answered\n" << host_.Out();
    const SeenRecord record = RecordOf(nsu);
    ASSERT_NO_FATAL_FAILURE(StopModule());
    const std::string host = StopHost();

    const std::vector<std::string> frames = Lines(host, "routing=\"00" + nsu + "\"");
    ASSERT_EQ(frames.size(), 2u) << host;
    for (const std::string& frame : frames) EXPECT_NE(frame.find("mti=0220"), std::string::npos) << frame;
    const std::map<int, std::string> sent = RequestFields(host, "0220");
    EXPECT_EQ(sent.count(11) ? sent.at(11) : "", nsu);
    EXPECT_EQ(sent.count(39) ? sent.at(39) : "", "00");
    EXPECT_EQ(sent.count(123) ? sent.at(123) : "", "L0502NV");
    EXPECT_EQ(record.state, kLogStateFinished);
    EXPECT_EQ(record.response, "00");
}

// Three sales approved offline by the chip, each with its own cardholder verification: the reply's
// receipt ends with the signature block, the PIN line or the issuer's approval line, as the chip's
// extra codes ask, and the stored transaction sent on its confirmation carries the verification
// character of those codes in bit 47's sub-field 004 (first code '1': signature, second '1': PIN).
TEST_F(L0502EndToEnd, OfflineReceiptEndsWithTheVerificationTheChipAsked)
{
    struct Case {
        const char* extra;
        std::vector<std::string> tail;  // the last 'I' items of the receipt
        char verification;              // the character after "004007" in the 0220's bit 47
    } const cases[] = {
        {"10", {"TOT. APROVADO: <any>", " ", "ASSINATURA DO CLIENTE", " "}, '2'},
        {"01", {"TOT. APROVADO: <any>", "AUTORIZADA MEDIANTE SENHA PESSOAL", " "}, '1'},
        {"00", {"TOT. APROVADO: <any>", "TRANSACAO APROVADA PELO EMISSOR", " "}, '4'},
    };
    // Each sale from a terminal of its own: a terminal's offline sale still on its way to the host
    // holds that terminal's next one.
    std::vector<std::string> steps;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string n = std::to_string(i + 1);
        steps.insert(steps.end(), {"--terminal-id", "TERM000" + n, "--terminal-number", "00" + n});
        if (i > 0) steps.push_back("--open-terminal");
        steps.insert(steps.end(), {"--field", Dpchip("0", cases[i].extra), "--credit", "--confirm"});
    }
    ASSERT_NO_FATAL_FAILURE(Start({}, steps));
    const std::string core = AwaitCore();
    ASSERT_TRUE(AwaitHost("mti=0220", std::size(cases))) << host_.Out();
    ASSERT_NO_FATAL_FAILURE(StopModule());
    const std::string host = StopHost();

    // Bit 47 of each 0220, in the order of the sales.
    std::vector<std::string> bit47;
    {
        std::istringstream frames(host);
        std::string line;
        bool advice = false;
        while (std::getline(frames, line)) {
            if (line.rfind("frame ", 0) == 0) advice = line.find("mti=0220") != std::string::npos;
            else if (advice && line.rfind("  field 47 ", 0) == 0) bit47.push_back(line);
        }
    }
    ASSERT_EQ(bit47.size(), std::size(cases)) << host;

    // The replies to the sales, each as its 'I' items in order.
    std::vector<std::vector<std::string>> receipts;
    std::istringstream in(core);
    std::string line;
    bool inSale = false;
    while (std::getline(in, line)) {
        if (line.find(" header ") != std::string::npos) {
            inSale = line.find("result=0 code=131") != std::string::npos;
            if (inSale) receipts.emplace_back();
        }
        if (!inSale || line.find("item tag=I ") == std::string::npos) continue;
        const size_t start = line.find("data=\"") + 6;
        receipts.back().push_back(line.substr(start, line.rfind('"') - start));
    }
    ASSERT_EQ(receipts.size(), 3u) << core;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].extra);
        const std::vector<std::string>& r = receipts[i];
        ASSERT_GE(r.size(), cases[i].tail.size()) << core;
        std::vector<std::string> tail(r.end() - long(cases[i].tail.size()), r.end());
        EXPECT_EQ(tail[0].rfind("TOT. APROVADO: ", 0), 0u) << core;
        tail[0] = "TOT. APROVADO: <any>";
        EXPECT_EQ(tail, cases[i].tail) << core;
        EXPECT_NE(std::find(r.begin(), r.end(), "VENDA CREDITO OFFLINE SMART CARD"), r.end()) << core;
        const size_t sub004 = bit47[i].find("004007");
        ASSERT_NE(sub004, std::string::npos) << bit47[i];
        EXPECT_EQ(bit47[i][sub004 + 6], cases[i].verification) << bit47[i];
    }
}

// Two sales, each probed by the host after its approval: the first probe carries no bit 127 and
// gets no 0610 ("Sonda:nsu host diferente"), the second carries the host reference that approved
// the sale, which the module stored, and gets its 0610. The host handles the probes in order, so
// the second 0610 bounds the wait for the first.
TEST_F(L0502EndToEnd, ProbeIsAnsweredOnlyWhenItNamesTheStoredHostNsu)
{
    ASSERT_NO_FATAL_FAILURE(
        Start({"0200 approve probe=100 times=1", "0200 approve probe=100 probe-ref"}, {"--credit", "--credit"}));
    const std::string core = AwaitCore();
    ASSERT_TRUE(AwaitHost("probe answer mti=0610")) << host_.Out();
    ASSERT_NO_FATAL_FAILURE(StopModule());
    const std::string host = StopHost();

    const std::vector<std::string> zs = Lines(core, "item tag=Z");
    ASSERT_EQ(zs.size(), 2u) << core;
    std::string nsus[2];
    for (int i = 0; i < 2; ++i) nsus[i] = zs[size_t(i)].substr(zs[size_t(i)].find("data=\"") + 6 + 4, 6);
    const std::vector<std::string> probes = Lines(host, "probe mti=0600");
    ASSERT_EQ(probes.size(), 2u) << host;
    const std::vector<std::string> answers = Lines(host, "probe answer mti=0610");
    ASSERT_EQ(answers.size(), 1u) << host;
    EXPECT_NE(answers[0].find("nsu=" + nsus[1]), std::string::npos) << answers[0];

    // Both sales keep the host reference of their approval (bit 127 of the answer, 9 digits).
    for (const std::string& nsu : nsus) EXPECT_EQ(RecordOf(nsu).hostNsu.size(), 9u) << nsu;
}

// Card-BIN queries (code 21) of issuer 24's cards, with the establishment's default brands on:
// the service record's brand code follows the two digits after the expiry date and the service
// code in track 2.
TEST_F(L0502EndToEnd, Issuer24BrandCodeFollowsTheProductDigitsAfterTheServiceCode)
{
    const std::string dir = base_ + "/config/corvanet/DEMO0001/";
    std::ifstream installed(dir + "corvanet0502.ini");
    std::stringstream text;
    text << installed.rdbuf();
    std::ofstream(dir + "corvanet0502.ini", std::ios::trunc)
        << ChangedTables(text.str(), {{"Range_001", {{32, '2'}, {33, '4'}}}, {"Issuer_01", {{0, '2'}, {1, '4'}}}});
    std::ofstream(base_ + "/config/tarvocfg.ini", std::ios::app) << "[DEMO0001]\nBandeiraPadraoHabilitada=1\n";

    const struct {
        const char* digits;
        const char* brand;
    } cases[] = {{"19", "10051"}, {"20", "10071"}, {"80", "10075"}, {"33", "10006"}};
    treetest::ProgramRun run;
    run.program = CORVANET_L0502_PROGRAM;
    run.verbose = false;
    run.sale = false;
    run.steps = {"--version", "768", "--type", "1", "--code", "21"};
    for (const auto& c : cases) {
        const std::string track = std::string("4111111111111111=3012101") + c.digits + "00000000";
        for (const std::string& f : {std::string("0"), track, std::string(), std::string("1000"), std::string(),
                                     std::string(), std::string("1"), std::string("0"), std::string("VRSCLI:Cc110")})
            run.steps.insert(run.steps.end(), {"--field", f});
        run.steps.push_back("--send");
    }
    std::string core, host;
    ASSERT_NO_FATAL_FAILURE(RunModuleAndSimulators(run, &core, &host));
    const std::vector<std::string> replies = Replies(core);
    ASSERT_EQ(replies.size(), std::size(cases)) << core;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].digits);
        EXPECT_NE(replies[i].find("result=0 code=21"), std::string::npos) << replies[i];
        const std::string record = ItemData(replies[i], '1');
        ASSERT_GE(record.size(), 9u) << replies[i];
        EXPECT_EQ(record.substr(4, 5), cases[i].brand) << record;
    }
}

}  // namespace

#endif
