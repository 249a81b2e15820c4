// The 0400 cancellation: the original found in the log, checked and copied into the record, and
// field 90 built from it.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "bank_sale_maker.h"
#include "bank_test_support.h"
#include "../src/messages/field_builders.h"
#include "../src/messages/montamsg.h"
#include "nbibllog.h"
#include "trn_test_support.h"

namespace {

// The original of a cancellation is a settled sale made through the module's own road (request,
// host message, log, the host's approval, the terminal's confirmation): a swiped credit sale of
// 20.00 of card 5500000000000004, the host's code "A1B2C3".
class CancellationBuild : public trntest::TrnTree {
protected:
    void SetUp() override
    {
        TrnTree::SetUp();
        static const BankLinkOps kCapture = {banktest::CaptureReply, banktest::CaptureHost};
        SetBankLinkOps(&kCapture);
        banktest::SentReplies().clear();
        banktest::SentHostMessages().clear();
        Bank().versionText = "4.0.0.21";
    }
    void TearDown() override
    {
        SetBankLinkOps(nullptr);
        TrnTree::TearDown();
    }
    CompanyTableEntry& Company() { return Bank().companies[0]; }

    // A settled sale made through the module's road.
    banktest::MadeSale SettledSale()
    {
        banktest::MadeSale sale;
        [&] { ASSERT_NO_FATAL_FAILURE(banktest::MakeSale(banktest::SaleCard::Swiped, banktest::SaleEnd::Confirmed, &sale)); }();
        EXPECT_EQ(sale.main[kLogState], kTrnFinished);
        Bank().currentCompany = &Company();
        return sale;
    }

    // A logged original of a kind the sale's road does not make (a refund, a cancellation): the
    // refusal is about the stored kind.
    std::string Insert(uint8_t code, const char* amount)
    {
        return trntest::LogSettledOriginal(code, amount, banktest::kMadeSaleCard, "A12345", today_);
    }

    uint16_t Cancel(const std::string& nsu, const char* amount)
    {
        const std::vector<uint8_t> r = banktest::Request({"", ""}, 1, 35);
        std::memset(Bank().request, 0, sizeof Bank().request);
        std::memcpy(Bank().request, r.data(), r.size());
        RequestContext& c = Bank().context;
        c = RequestContext{};
        c.trnCode = 35;
        c.entryMode = '1';
        std::snprintf(c.cardData, sizeof c.cardData, "%s=2912", banktest::kMadeSaleCard);
        std::strcpy(c.amount, amount);
        std::snprintf(c.originalNsu, sizeof c.originalNsu, "%s", nsu.c_str());
        std::memcpy(c.originalDate, today_, 4);
        std::memset(Bank().requestLog.main, 0, kBankMainRecordSize);
        fwtest::FdCapture capture(1);
        return monta_msg_host(0, "\x23", Bank().hostRequest);
    }
};

TEST_F(CancellationBuild, OriginalFoundCheckedAndCopied)
{
    const banktest::MadeSale sale = SettledSale();
    const std::string& nsu = sale.nsu;
    ASSERT_EQ(Cancel(nsu, "000000002000"), 0);
    const std::string m(reinterpret_cast<const char*>(Bank().hostRequest), host_message_length());
    EXPECT_EQ(m.substr(0, 4), "0400");
    const std::string mmdd = std::string(today_ + 2, 2) + std::string(today_, 2);
    ASSERT_EQ(sale.mmdd, mmdd);
    // The sale's time is the one its own message carried (field 12).
    EXPECT_EQ(m.substr(m.size() - 42), "020000" + nsu + mmdd + sale.request.fields.at(12) + std::string(20, '0'));
    EXPECT_NE(m.find("003000"), std::string::npos);      // the original's processing code
    EXPECT_NE(m.find("165500000000000004"), std::string::npos);
    EXPECT_NE(m.find(std::string(16, '0') + "020000" + nsu), std::string::npos);  // field 64 placeholder, then 90
    const uint8_t* rec = Bank().requestLog.main;
    EXPECT_STREQ(reinterpret_cast<const char*>(rec + kLogOriginalNsu), nsu.c_str());
    // The host's code as the approval left it in the sale: "000" and field 38.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec + kLogAuthorisation), 9), "000A1B2C3");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec + kLogSettlementDate), 4), "0000");
}

TEST_F(CancellationBuild, Refusals)
{
    const std::string sale = SettledSale().nsu;
    const std::string refund = Insert(63, "000000002000");
    const std::string cancellation = Insert(54, "000000002000");
    // A log that cannot be searched says nothing of the original: the terminal is asked to try
    // again (29), never told the original is not there.
    struct Case {
        std::string nsu;
        const char* amount;
        uint16_t result;
        bool searchFails = false;
    } cases[] = {{sale, "000000002001", 10}, {"999999", "000000002000", 9}, {refund, "000000002000", 2},
                 {cancellation, "000000002000", 9}, {sale, "000000002000", 29, true}};
    for (const Case& k : cases) {
        std::unique_ptr<banktest::LogFault> fault;
        if (k.searchFails) fault = std::make_unique<banktest::LogFault>(banktest::LogFault::Opens);
        EXPECT_EQ(Cancel(k.nsu, k.amount), k.result) << k.nsu;
    }
    char text[kPdvTextSize], code[3];
    MapErrorToPdvText(29, text, code);
    EXPECT_STREQ(text, "Tente novamente");
    EXPECT_STREQ(code, "S4");
    Company().establishment[0] = 0;
    EXPECT_EQ(Cancel(sale, "000000002000"), 12);
}

// A cancellation by reference (code 58) finds its original by the terminal, the log date and the
// NSU the reference names: a log that cannot be searched says nothing of the original, and the
// terminal is asked to try again (29), never told the original is not there (9).
TEST_F(CancellationBuild, ACancellationByReferenceTellsAFailedSearchFromAMissingOriginal)
{
    const banktest::MadeSale sale = SettledSale();
    struct Case {
        const char* name;
        std::string reference;  // log date, NSU, module number
        bool searchFails;
        uint16_t result;
    } cases[] = {
        {"the log cannot be searched", sale.mmdd + sale.nsu + "21", true, kIsoErrorLogUnreadable},
        {"no such original", sale.mmdd + "999999" + "21", false, kIsoErrorOriginalNotFound},
        // Found: a settled original keeps only the masked number, so the cancellation is not built.
        {"a settled original", sale.mmdd + sale.nsu + "21", false, kIsoBadTrack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(Bank().request, 0, sizeof Bank().request);
        std::memcpy(Bank().request + kReqTerminalId, "TERM0001", 8);
        Bank().currentCompany = &Company();
        uint16_t result = 0;
        {
            std::unique_ptr<banktest::LogFault> fault;
            if (c.searchFails) fault = std::make_unique<banktest::LogFault>(banktest::LogFault::Opens);
            fwtest::FdCapture capture(1);
            result = bit1_cancel_by_reference(c.reference.c_str(), 0);
        }
        EXPECT_EQ(result, c.result);
    }
}

}  // namespace
