// Transaction requests and their parking: the road of a request to the host (log, time-out
// entry, host message and its audit copy, field 64), the refusals, and the parked requests of a
// company whose sign-on is unanswered.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "advice_report.h"
#include "block8_table.h"
#include "transaction_log.h"
#include "../src/messages/field_builders.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_block8.h"
#include "trn_parameters.h"
#include "record_cipher.h"
#include "timeout_table.h"
#include "trn_requests.h"
#include "trn_test_support.h"
#include "bank_sale_maker.h"

namespace {

using trntest::kCredit;
using trntest::kDebit;

std::string Track(const char* card) { return std::string(card) + "=29121010000"; }

struct Reply {
    uint8_t result = 0;
    std::string terminal;
    std::string text;  // the 'D' item
    std::string code;  // the first 2 bytes of the 'H' item
    std::string company;
};

class TrnRequests : public trntest::TrnTree {
protected:
    void SetUp() override
    {
        TrnTree::SetUp();
        for (int i = 0; i < 256; ++i) table_[i] = uint8_t((i * 167 + 13) & 0xff);
        Block8InstallTable(table_);
        std::memcpy(Bank().field64KeyPrefix, "ABCDEFG", 8);
    }
    void TearDown() override
    {
        Block8InstallTable(nullptr);
        TrnTree::TearDown();
    }
    CompanyTableEntry& Company() { return Bank().companies[0]; }

    // Handles the request (its terminal id given) as the reception hands it over.
    void Handle(uint8_t code, const std::vector<std::string>& fields, const char* terminal = "TERM0001")
    {
        std::vector<uint8_t> request = banktest::Request(fields, 1, code);
        std::memcpy(&request[4], terminal, 8);
        SetRequest(request);
        clear_request_work_areas();
        fwtest::FdCapture capture(1);
        handle_trn_pdv();
    }
    // The one reply the request got, and nothing logged nor sent to the host.
    void ExpectRefusedBeforeTheLog(uint8_t result, const char* text, const char* code)
    {
        const std::vector<Reply> replies = Replies();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].result, result);
        EXPECT_EQ(replies[0].text, text);
        EXPECT_EQ(replies[0].code, code);
        EXPECT_TRUE(Audited('3').empty()) << "nothing sent";
        EXPECT_EQ(Bank().requestLog.main[kLogNsu], 0) << "nothing logged";
    }
    std::vector<Reply> Replies()
    {
        std::vector<Reply> out;
        for (const std::string& data : Audited('1')) {
            Reply r;
            if (data.size() < 30) continue;
            r.result = uint8_t(data[2]);
            r.terminal = data.substr(4, 8);
            r.company = data.substr(20, 8);
            for (size_t at = 30; at + 1 < data.size();) {
                const size_t n = uint8_t(data[at]);
                if (n == 0 || at + 1 + n > data.size()) break;
                if (data[at + 1] == 'D') r.text = data.substr(at + 2, n - 1);
                if (data[at + 1] == 'H') r.code = data.substr(at + 2, 2);
                at += 1 + n;
            }
            out.push_back(r);
        }
        return out;
    }
    int ParkedCount() { return Bank().parkedCount; }

    uint8_t table_[256];
};

TEST_F(TrnRequests, DebitWithPinIsLoggedEnteredAndSentWithField52Masked)
{
    Company().infoCvmPdv = 1;
    Handle(32, {"000000002000", Track("5198765432101234"), "TDES:0123456789ABCDEF"});
    EXPECT_TRUE(Replies().empty()) << "the terminal is answered with the host's answer";
    const std::vector<std::string> sent = Audited('3');
    ASSERT_EQ(sent.size(), 1u);
    const std::string& m = sent[0];
    EXPECT_EQ(m.substr(0, 4), "0200");
    // Bit 52 in the bitmap; none of its characters nor the card's middle digits in the copy.
    const int bitmap52 = std::stoi(m.substr(4 + 12, 1), nullptr, 16);
    EXPECT_TRUE(bitmap52 & 0x1) << m.substr(4, 32);
    EXPECT_EQ(m.find("0123456789ABCDEF"), std::string::npos) << m;
    EXPECT_EQ(m.find("32101234"), std::string::npos) << m;
    EXPECT_NE(m.find("2851987654****"), std::string::npos) << m;

    // The log record and the pending exchange carry the NSU that the message carries.
    const uint8_t* main = Bank().requestLog.main;
    const std::string nsu(reinterpret_cast<const char*>(main + kLogNsu), 6);
    EXPECT_EQ(main[kLogState], kTrnSent);
    EXPECT_EQ(main[kLogTrnCode], 32);
    EXPECT_STREQ(reinterpret_cast<const char*>(main + kLogTerminalId), "TERM0001");
    ASSERT_EQ(PendingExchanges().count, 1);
    const TimeoutTableEntry& e = PendingExchanges().entries[0];
    EXPECT_EQ(std::string(e.nsu, 6), nsu);
    EXPECT_EQ(std::string(e.terminalId, 8), "TERM0001");
    EXPECT_EQ(e.pinPresent, 1u);
    EXPECT_NE(m.find(std::string(reinterpret_cast<const char*>(main + kLogTime), 6)), std::string::npos);
    uint8_t readMain[kBankMainRecordSize], readComplement[kBankComplementSize];
    char mmdd[5] = {today_[2], today_[3], today_[0], today_[1], 0};
    ASSERT_EQ(read_log_record("EMP00001", readMain, readComplement, nsu.c_str(), mmdd), 0);
    EXPECT_EQ(readMain[kLogState], kTrnSent);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(readComplement + kCompNsuText), 6), nsu);
}

TEST_F(TrnRequests, CancellationCarriesTheField64ValueOfItsNsuAndTime)
{
    // The original: a credit sale of 20.00 made and confirmed through the module's road.
    banktest::MadeSale sale;
    ASSERT_NO_FATAL_FAILURE(banktest::MakeSaleOnCapturedLink(banktest::SaleCard::Swiped, banktest::SaleEnd::Confirmed, &sale));
    ForgetAudited();
    const std::string& original = sale.nsu;
    Handle(54, {Track(kCredit), "000000002000", original});
    const std::vector<std::string> sent = Audited('3');
    ASSERT_EQ(sent.size(), 1u) << (Replies().empty() ? "" : Replies()[0].text);
    const std::string& m = sent[0];
    EXPECT_EQ(m.substr(0, 4), "0400");
    const uint8_t* main = Bank().requestLog.main;
    const std::string nsu(reinterpret_cast<const char*>(main + kLogNsu), 6);
    const std::string time(reinterpret_cast<const char*>(main + kLogTime), 6);

    uint8_t key[15];
    std::memcpy(key, "ABCDEFGK1234567", 15);
    uint8_t block[8] = {uint8_t(nsu[3]), uint8_t(nsu[4]), uint8_t(nsu[5]), uint8_t(time[3]),
                        uint8_t(time[4]), uint8_t(time[5]), '0', '0'};
    ASSERT_EQ(Block8Transform(block, key, 0, 1, 0), 0);
    char hex[17] = {};
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", block[i]);
    // Field 64 is followed only by field 90 (42 characters).
    ASSERT_GT(m.size(), 58u);
    EXPECT_EQ(m.substr(m.size() - 58, 16), hex);
    EXPECT_EQ(m.substr(m.size() - 42, 4), "0200");
}

TEST_F(TrnRequests, RefusalsAnswerTheTerminalAndSendNothing)
{
    struct Case {
        const char* what;
        uint8_t code;
        std::vector<std::string> fields;
        uint8_t result;
        const char* text;
        const char* replyCode;
    } cases[] = {
        {"zero amount", 48, {"000000000000", Track(kCredit)}, 0xFF, "Valor invalido", "S4"},
        {"amount of 13", 48, {"0000000000001", Track(kCredit)}, 0xFF, "Tamanho Invalido", "S6"},
        {"code 50", 50, {"000000001000", Track(kCredit)}, 0xFF, "Modo Entrada Inv", "S4"},
        {"code 99", 99, {}, 0xFF, "Trn. Indefinida", "S2"},
        // Only a first text of 31 asks for a table load; any other is an ordinary request.
        {"code 240 with 30", 240, {"30"}, 0xFF, "Trn. Indefinida", "S2"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Handle(k.code, k.fields);
        const std::vector<Reply> replies = Replies();
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ(replies.back().result, k.result);
        EXPECT_EQ(replies.back().text, k.text);
        EXPECT_EQ(replies.back().code, k.replyCode);
    }
    EXPECT_TRUE(Audited('3').empty());
    EXPECT_EQ(PendingExchanges().count, 0);
    EXPECT_EQ(Company().terminalWaitsLoad, 0);
}

TEST_F(TrnRequests, FullTimeoutTableRefusesBeforeTheLogAndTheSend)
{
    PendingExchanges().count = kTimeoutEntriesMax;
    Handle(48, {"000000001000", Track(kCredit)});
    ExpectRefusedBeforeTheLog(83, "Servico indisp.", "S0");
}

// A sale takes its time-out entry before it is logged or sent. With 1999 requests waiting the
// table holds no room for it: refused "Servico indisp.", nothing logged, no 0200 at the host. The
// reversals await their answers beside the requests: 1999 of them waiting do not refuse the sale,
// which leaves with its entry.
TEST_F(TrnRequests, ASaleLeavesOnlyWithItsTimeoutEntryAndReversalsDoNotTakeItsRoom)
{
    const struct {
        const char* name;
        uint8_t waiting;  // the internal code of the 1999 exchanges waiting
        bool sent;
    } cases[] = {
        {"1999 requests waiting", 32, false},
        {"1999 reversals waiting", kTimeoutReversal, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetTimeoutTableForTest();
        for (int i = 0; i < 1999; ++i) {
            char nsu[7];
            std::snprintf(nsu, sizeof nsu, "%06u", unsigned(i) % 1000000u);
            ASSERT_EQ(insert_timeout_entry("OTHER001", nsu, 600, "EMP00002", c.waiting, "", "0101", nullptr, nullptr,
                                           nullptr, nullptr, 0, 0),
                      1);
        }
        ForgetAudited();
        Handle(48, {"000000001000", Track(kCredit)});
        if (!c.sent) {
            ExpectRefusedBeforeTheLog(83, "Servico indisp.", "S0");
            EXPECT_EQ(PendingExchanges().count, 1999);
            continue;
        }
        EXPECT_TRUE(Replies().empty()) << "the terminal awaits the answer";
        const std::vector<std::string> sent = Audited('3');
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].substr(0, 4), "0200");
        ASSERT_EQ(PendingExchanges().count, 2000);
        const TimeoutTableEntry& e = PendingExchanges().entries[1999];
        EXPECT_EQ(std::string(e.terminalId, 8), "TERM0001");
        EXPECT_EQ(std::string(e.nsu, 6), std::string(reinterpret_cast<const char*>(Bank().requestLog.main + kLogNsu), 6));
        EXPECT_NE(e.nsu[0], 0);
        EXPECT_EQ(e.internalCode, 48);
    }
}

// A sale whose card number cannot be enciphered (the record key cannot be had) is refused
// "Falha interna": nothing logged, nothing sent, and the time-out entry it had taken is given back.
TEST_F(TrnRequests, ASaleWhoseCardCannotBeEncipheredGivesItsTimeoutEntryBack)
{
    ForgetRecordKeyForTest();
    ASSERT_EQ(chmod(kRecordKeySecretFile, 0644), 0);
    {
        fwtest::FdCapture quiet(2);
        Handle(48, {"000000001000", Track(kCredit)});
    }
    ASSERT_EQ(chmod(kRecordKeySecretFile, 0600), 0);
    ForgetRecordKeyForTest();
    ExpectRefusedBeforeTheLog(0xFF, "Falha interna", "FF");
    EXPECT_EQ(PendingExchanges().count, 0);
}

TEST_F(TrnRequests, UnknownCompanyThatCannotBeOpenedIsRefused)
{
    std::vector<uint8_t> request = banktest::Request({"000000001000", Track(kCredit)}, 1, 48, "EMP00009");
    SetRequest(request);
    {
        fwtest::FdCapture capture(1);
        handle_trn_pdv();
    }
    const std::vector<Reply> replies = Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].result, 0xFF);
    EXPECT_EQ(replies[0].text, "Nao existe conf.");
    EXPECT_EQ(replies[0].code, "S5");
}

TEST_F(TrnRequests, ParkingDuringTheSignOnKeepsOneRequestPerTerminal)
{
    Company().state = kCompanySignOnSent;
    Handle(48, {"000000001000", Track(kCredit)});
    Handle(48, {"000000002000", Track(kCredit)});
    Handle(48, {"000000003000", Track(kCredit)}, "TERM0002");
    ASSERT_EQ(ParkedCount(), 2);
    EXPECT_TRUE(Replies().empty());
    EXPECT_TRUE(Audited('3').empty());
    int32_t index = -1;
    ASSERT_EQ(find_parked_request("EMP00001", "TERM0001", &index), 1);
    const ParkedRequest& slot = Bank().parked[index];
    const std::string copy(reinterpret_cast<const char*>(slot.request), slot.length);
    EXPECT_NE(copy.find("000000002000"), std::string::npos) << "only the second stays";
    EXPECT_EQ(copy.find("000000001000"), std::string::npos);

    // A company that needs a new sign-on parks too, and waits for it.
    Company().state = kCompanyNeedsSignOn;
    Handle(48, {"000000004000", Track(kCredit)}, "TERM0003");
    EXPECT_EQ(Company().state, kCompanySignOnSent);
    EXPECT_EQ(ParkedCount(), 3);
}

TEST_F(TrnRequests, FullParkingTableRefusesTheNextTerminal)
{
    Company().state = kCompanySignOnSent;
    BankModule& b = Bank();
    for (int i = 0; i < kParkedRequestsMax; ++i) {
        ParkedRequest& slot = b.parked[i];
        std::memcpy(slot.companyCode, "EMP00001", 8);
        char terminal[16];
        std::snprintf(terminal, sizeof terminal, "T%07d", i);
        std::memcpy(slot.terminalId, terminal, 8);
        slot.request = static_cast<uint8_t*>(NV_MemMallocZero(30));
        slot.length = 30;
    }
    b.parkedCount = kParkedRequestsMax;
    Handle(48, {"000000001000", Track(kCredit)}, "TERMNEW1");
    const std::vector<Reply> replies = Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].result, 83);
    EXPECT_EQ(replies[0].text, "Servico indisp.");
    EXPECT_EQ(replies[0].code, "S0");
    EXPECT_EQ(ParkedCount(), kParkedRequestsMax);
    // A terminal already parked still replaces its copy.
    Handle(48, {"000000001000", Track(kCredit)}, "T0000005");
    EXPECT_EQ(Replies().size(), 1u);
    EXPECT_EQ(Bank().parked[5].length, banktest::Request({"000000001000", Track(kCredit)}).size());
}

TEST_F(TrnRequests, FailedSignOnAnswersEachParkedRequestOfTheCompany)
{
    BankModule& b = Bank();
    b.companyCount = 2;
    CompanyTableEntry& other = b.companies[1];
    other = b.companies[0];
    other.cnf = nullptr;
    other.tables = AcquirerTables{};
    std::memcpy(other.companyCode, "EMP00002", 8);
    Company().state = kCompanySignOnSent;
    other.state = kCompanySignOnSent;
    Handle(48, {"000000001000", Track(kCredit)}, "TERM0001");
    SetRequest(banktest::Request({"000000001000", Track(kCredit)}, 1, 48, "EMP00002"));
    {
        fwtest::FdCapture capture(1);
        handle_trn_pdv();
    }
    Handle(48, {"000000001000", Track(kCredit)}, "TERM0002");
    ASSERT_EQ(ParkedCount(), 3);

    fail_company_load(0);
    EXPECT_EQ(Company().state, kCompanyNeedsSignOn);
    const std::vector<Reply> replies = Replies();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].terminal, "TERM0001");
    EXPECT_EQ(replies[1].terminal, "TERM0002");
    for (const Reply& r : replies) {
        EXPECT_EQ(r.result, 83);
        EXPECT_EQ(r.text, "Servico indisp.");
        EXPECT_EQ(r.code, "S0");
    }
    ASSERT_EQ(ParkedCount(), 1);
    EXPECT_EQ(std::string(b.parked[0].companyCode, 8), "EMP00002");
}

TEST_F(TrnRequests, AnsweredSignOnReplaysTheParkedRequests)
{
    Company().state = kCompanySignOnSent;
    Handle(48, {"000000001000", Track(kCredit)}, "TERM0001");
    Handle(32, {"000000002000", Track(kDebit), ""}, "TERM0002");
    ASSERT_EQ(ParkedCount(), 2);
    {
        fwtest::FdCapture capture(1);
        release_parked_requests(0);
    }
    EXPECT_EQ(Company().state, kCompanyReady);
    EXPECT_EQ(ParkedCount(), 0);
    const std::vector<std::string> sent = Audited('3');
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].find("003000"), std::string::npos);
    EXPECT_NE(sent[1].find("002000"), std::string::npos);
    EXPECT_EQ(PendingExchanges().count, 2);
    EXPECT_TRUE(Replies().empty());
}

// A request that the extended-warranty mapping moved to the company keeps the terminal's own
// company code while it is parked: its answer, now or after the replay, goes out under that code,
// and a request that was not mapped never borrows another one's code.
TEST_F(TrnRequests, AParkedRequestIsAnsweredUnderTheCompanyCodeItsTerminalSent)
{
    BankModule& b = Bank();
    auto park = [&](const char* terminal, const char* saved) {
        std::vector<uint8_t> request = banktest::Request({"000000001000", Track(kCredit)}, 1, 48);
        std::memcpy(&request[4], terminal, 8);
        SetRequest(request);
        clear_request_work_areas();
        std::memset(b.savedCompany, 0, sizeof b.savedCompany);
        std::memcpy(b.savedCompany, saved, std::strlen(saved));
        handle_trn_pdv();
    };
    Company().state = kCompanySignOnSent;
    park("TERM0001", "GAR00001");
    park("TERM0002", "");
    ASSERT_EQ(ParkedCount(), 2);
    // The sign-on's failure comes with another terminal's code in hand.
    std::memcpy(b.savedCompany, "GAR00009", 9);
    fail_company_load(0);
    std::vector<Reply> replies = Replies();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].terminal, "TERM0001");
    EXPECT_EQ(replies[0].company, "GAR00001");
    EXPECT_EQ(replies[1].terminal, "TERM0002");
    EXPECT_EQ(replies[1].company, "EMP00001");
    EXPECT_STREQ(b.savedCompany, "GAR00009") << "the caller's code is left as it was";

    // Replayed: the exchange keeps the terminal's own code for the host's answer.
    Company().state = kCompanySignOnSent;
    park("TERM0003", "GAR00003");
    park("TERM0004", "");
    {
        fwtest::FdCapture capture(1);
        release_parked_requests(0);
    }
    const TimeoutTable& t = PendingExchanges();
    ASSERT_EQ(t.count, 2);
    EXPECT_EQ(std::string(t.entries[0].terminalId, 8), "TERM0003");
    EXPECT_STREQ(t.entries[0].savedCompany, "GAR00003");
    EXPECT_EQ(std::string(t.entries[1].terminalId, 8), "TERM0004");
    EXPECT_STREQ(t.entries[1].savedCompany, "");
}

TEST_F(TrnRequests, EchoIsPackedIntoTheRecord)
{
    Handle(48, {"000000001000", Track(kCredit), "ECHO:XXXXXX0123456789ABCDEF0123"});
    const uint8_t expected[10] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
    EXPECT_EQ(std::memcmp(Bank().requestLog.main + kLogEcho, expected, 10), 0);
}

// A chip sale that the card itself refused (its chip results give decision 0) never reaches the
// host: it is logged as finished with "28", reported in the company's advice report, and the
// terminal reads "Trans negada pelo Cartao" with "S4".
TEST_F(TrnRequests, AChipSaleTheCardRefusedIsLoggedReportedAndNeverSent)
{
    std::string aid(kAidRecordSize, '0');
    aid.replace(8, 16, "07A0000000041010");
    CompanyTableEntry& company = Company();
    company.tables.aids = static_cast<char*>(NV_MemMalloc(aid.size()));
    std::memcpy(company.tables.aids, aid.data(), aid.size());
    company.tables.aid_count = 1;
    const std::string chip = "8407A0000000041010" "9505" "0000008000" "9F270100";
    char length[4];
    std::snprintf(length, sizeof length, "%03zu", chip.size());
    const std::string results = "DPCHIP:01" + std::string(length) + chip + "04003011";

    Handle(32, {"000000002000", Track("5198765432101234"), "TDES:0123456789ABCDEF", results});
    EXPECT_TRUE(Audited('3').empty()) << "nothing goes to the host";
    const std::vector<Reply> replies = Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].text.substr(0, 24), "Trans negada pelo Cartao");
    EXPECT_EQ(replies[0].code, "S4");
    const uint8_t* main = Bank().requestLog.main;
    const std::string nsu(reinterpret_cast<const char*>(main + kLogNsu), 6);
    uint8_t readMain[kBankMainRecordSize], readComplement[kBankComplementSize];
    char mmdd[5] = {today_[2], today_[3], today_[0], today_[1], 0};
    ASSERT_EQ(read_log_record("EMP00001", readMain, readComplement, nsu.c_str(), mmdd), 0);
    EXPECT_EQ(readMain[kLogState], kTrnFinished);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(readMain + kLogResponseCode), 2), "28");
    char path[256];
    ASSERT_EQ(AdviceReportPath("EMP00001", 1, path, sizeof path), 1);
    EXPECT_EQ(NV_PathExists(path), 1) << path;
}

}  // namespace

namespace {

class TrnFlows : public TrnRequests {};

TEST_F(TrnFlows, ChequeQueryGoesAs9000WithAmountAndCmc7)
{
    const std::string cmc7 = "001234567890123456789012345678";
    Handle(112, {"", "1", "10000", "2", "52998224725", "1", "", "10000", "1", cmc7});
    const std::vector<std::string> sent = Audited('3');
    ASSERT_EQ(sent.size(), 1u) << (Replies().empty() ? "" : Replies()[0].text);
    const std::string& m = sent[0];
    EXPECT_EQ(m.substr(0, 4), "9000");
    EXPECT_NE(m.find("382900" "000000010000"), std::string::npos) << m;
    EXPECT_NE(m.find("030" + cmc7), std::string::npos) << m;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Bank().requestLog.main + kLogCmc7), 30), cmc7);
    EXPECT_STREQ(reinterpret_cast<const char*>(Bank().requestLog.main + kLogAmount), "10000");
}

TEST_F(TrnFlows, PreAuthorisationCancellationGoesAs0400OnTemplate54)
{
    // The original: a pre-authorisation of 20.00 made through the module's road, approved with
    // the host's code "A1B2C3" and confirmed.
    banktest::MadeSale preAuthorisation;
    banktest::SaleOptions options;
    options.kind = banktest::SaleKind::PreAuthorisation;
    ASSERT_NO_FATAL_FAILURE(banktest::MakeSaleOnCapturedLink(banktest::SaleCard::Swiped, banktest::SaleEnd::Confirmed,
                                                             &preAuthorisation, options));
    ASSERT_EQ(preAuthorisation.main[kLogTrnCode], 18);
    EXPECT_EQ(preAuthorisation.main[kLogState], kTrnFinished);
    ForgetAudited();
    const std::string& original = preAuthorisation.nsu;
    Handle(18, {"2", Track(kCredit), "", "000000002000", "", today_, "A1B2C3", original, ""});
    const std::vector<std::string> sent = Audited('3');
    ASSERT_EQ(sent.size(), 1u) << (Replies().empty() ? "" : Replies()[0].text);
    EXPECT_EQ(sent[0].substr(0, 4), "0400");
    EXPECT_EQ(sent[0].substr(sent[0].size() - 42, 4), "0200");
    EXPECT_EQ(Bank().requestLog.main[kLogTrnCode], 18) << "the record keeps the pre-authorisation's code";
}

}  // namespace

namespace {

class ChipRefused : public TrnRequests {
protected:
    bool Read(const std::string& nsu, uint8_t* main)
    {
        uint8_t complement[kBankComplementSize];
        const char mmdd[5] = {today_[2], today_[3], today_[0], today_[1], 0};
        return read_log_record("EMP00001", main, complement, nsu.c_str(), mmdd) == 0;
    }
};

TEST_F(ChipRefused, KnownAidRewritesTheRecordRefused28)
{
    std::string record(kAidRecordSize, '0');
    record.replace(8, 2, "07");
    record.replace(10, 14, "A0000000041010");
    CompanyTableEntry& company = Company();
    company.tables.aids = static_cast<char*>(NV_MemMalloc(record.size()));
    std::memcpy(company.tables.aids, record.data(), record.size());
    company.tables.aid_count = 1;
    RequestContext& c = Bank().context;
    std::strcpy(c.chipData, "5F340101" "8407A0000000041010" "9F2701");
    std::strcpy(c.cardData, "5500000000000004=2912");
    std::strcpy(c.amount, "000000001000");

    const std::string nsu = LogChipRefused();
    fwtest::FdCapture capture(1);
    EXPECT_EQ(report_chip_refused(Bank().request, Bank().workText), 28);
    uint8_t main[kBankMainRecordSize];
    ASSERT_TRUE(Read(nsu, main));
    EXPECT_EQ(main[kLogState], kTrnFinished);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(main + kLogResponseCode), 2), "28");
    EXPECT_STREQ(reinterpret_cast<const char*>(main + kLogAmount), "000000001000");
    EXPECT_STREQ(reinterpret_cast<const char*>(main + kLogDate), today_);
    EXPECT_STREQ(reinterpret_cast<const char*>(main + kLogCard), "550000******0004") << "a settled record is masked";
    EXPECT_STREQ(reinterpret_cast<const char*>(main + kLogEstablishment), "000001234567890");
}

TEST_F(ChipRefused, WithoutAKnownAidTheRecordIsSettledRefusedWithoutAReport)
{
    RequestContext& c = Bank().context;
    std::strcpy(c.cardData, "5500000000000004=2912");
    std::strcpy(c.amount, "000000001000");
    for (const char* chip : {"5F340101", "8407A0000000041010"}) {
        SCOPED_TRACE(chip);
        std::strcpy(c.chipData, chip);
        Bank().requestLog = LogRecordPair{};
        const std::string nsu = LogChipRefused();
        fwtest::FdCapture capture(1);
        EXPECT_EQ(report_chip_refused(Bank().request, Bank().workText), 28);
        uint8_t main[kBankMainRecordSize];
        ASSERT_TRUE(Read(nsu, main));
        EXPECT_EQ(main[kLogState], kTrnFinished);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(main + kLogResponseCode), 2), "28");
        EXPECT_STREQ(reinterpret_cast<const char*>(main + kLogCard), "550000******0004");
        char path[256];
        ASSERT_EQ(AdviceReportPath("EMP00001", 1, path, sizeof path), 1);
        EXPECT_EQ(NV_PathExists(path), 0) << "no application record, no advice report";
    }
}

}  // namespace
