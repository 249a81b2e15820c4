// The 0400 cancellation: the original found in the log, checked and copied into the record, and
// field 90 built from it.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "bank_test_support.h"
#include "../src/messages/field_builders.h"
#include "../src/messages/montamsg.h"
#include "nbibllog.h"
#include "trn_test_support.h"

namespace {

const char kCard[] = "5512345678901234";

class CancellationBuild : public banktest::BankTree {
protected:
    void SetUp() override
    {
        BankTree::SetUp();
        SetTransactionLogScramblers(constants_);
        ASSERT_EQ(DefineBankLog(), 0);
        company_ = CompanyTableEntry{};
        std::memcpy(company_.companyCode, "EMP00001", 8);
        std::strcpy(company_.establishment, "000001234567890");
        Bank().currentCompany = &company_;
        std::memcpy(Bank().currentCnf + 18, "0A0B0C0D", 8);
        Bank().versionText = "4.0.0.21";
        const time_t now = time(nullptr);
        struct tm t;
        localtime_r(&now, &t);
        std::snprintf(today_, sizeof today_, "%02d%02d%04d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900);
    }

    // Inserts an original of the code and amount; returns its NSU.
    std::string Insert(uint8_t code, const char* amount)
    {
        return trntest::LogSettledOriginal(code, amount, kCard, "A12345", today_);
    }

    uint16_t Cancel(const std::string& nsu, const char* amount)
    {
        const std::vector<uint8_t> r = banktest::Request({"", ""}, 1, 35);
        std::memcpy(Bank().request, r.data(), r.size());
        RequestContext& c = Bank().context;
        c = RequestContext{};
        c.trnCode = 35;
        c.entryMode = '1';
        std::snprintf(c.cardData, sizeof c.cardData, "%s=2912", kCard);
        std::strcpy(c.amount, amount);
        std::snprintf(c.originalNsu, sizeof c.originalNsu, "%s", nsu.c_str());
        std::memcpy(c.originalDate, today_, 4);
        std::memset(Bank().requestLog.main, 0, kBankMainRecordSize);
        fwtest::FdCapture capture(1);
        return monta_msg_host(0, "\x23", Bank().hostRequest);
    }

    CompanyTableEntry company_{};
    char today_[32] = {};
};

TEST_F(CancellationBuild, OriginalFoundCheckedAndCopied)
{
    const std::string nsu = Insert(32, "000000001500");
    ASSERT_EQ(Cancel(nsu, "000000001500"), 0);
    const std::string m(reinterpret_cast<const char*>(Bank().hostRequest), host_message_length());
    EXPECT_EQ(m.substr(0, 4), "0400");
    const std::string mmdd = std::string(today_ + 2, 2) + std::string(today_, 2);
    EXPECT_EQ(m.substr(m.size() - 42), "020000" + nsu + mmdd + "101112" + std::string(20, '0'));
    EXPECT_NE(m.find("002000"), std::string::npos);      // the original's processing code
    EXPECT_NE(m.find("165512345678901234"), std::string::npos);
    EXPECT_NE(m.find(std::string(16, '0') + "020000" + nsu), std::string::npos);  // field 64 placeholder, then 90
    const uint8_t* rec = Bank().requestLog.main;
    EXPECT_STREQ(reinterpret_cast<const char*>(rec + kLogOriginalNsu), nsu.c_str());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec + kLogAuthorisation), 6), "A12345");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec + kLogSettlementDate), 4), "0000");
}

TEST_F(CancellationBuild, Refusals)
{
    const std::string sale = Insert(32, "000000001500");
    const std::string refund = Insert(63, "000000001500");
    const std::string cancellation = Insert(54, "000000001500");
    struct Case {
        std::string nsu;
        const char* amount;
        uint16_t result;
    } cases[] = {{sale, "000000001501", 10}, {"999999", "000000001500", 9}, {refund, "000000001500", 2},
                 {cancellation, "000000001500", 9}};
    for (const Case& k : cases) EXPECT_EQ(Cancel(k.nsu, k.amount), k.result) << k.nsu;
    company_.establishment[0] = 0;
    EXPECT_EQ(Cancel(sale, "000000001500"), 12);
}

}  // namespace
