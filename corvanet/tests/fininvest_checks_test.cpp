// The private-label (Fininvest) conversion of credit transactions: the option, the issuer kind,
// the amount and instalment limits of the establishment's credit block, the plan codes and the
// cancellation code.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "card_data_checks.h"
#include "config_fixture.h"
#include "fininvest_checks.h"
#include "nv_memory.h"
#include "transaction_context.h"

namespace {

// Calls ConvertCreditToFininvest on a company entry whose issuer record and acquirer credit block
// are written byte by byte. SetUp leaves the option on, the issuer private-label and the limits
// known; each test then changes a byte or the option and calls Convert again. Convert loads the
// shared transaction context anew, so several calls can follow one another in a test. The results
// are read from the return value, the refusal text and code, the internal code and the context.
class FininvestTest : public cfgtest::ConfigTree {
protected:
    void SetUp() override
    {
        ConfigTree::SetUp();
        WriteCompany("EMP00001");
        int32_t index = -1;
        e_ = AddEntry("EMP00001", &index);
        ASSERT_NE(e_, nullptr);
        ASSERT_NE(e_->acquirerConfig, nullptr);
        std::string issuer(kIssuerRecordWidth, '0');
        issuer.replace(0, 2, "09");
        issuer[39] = '1';
        e_->tables.issuers = static_cast<char*>(NV_MemMallocZero(kIssuerRecordWidth + 1));
        std::memcpy(e_->tables.issuers, issuer.data(), issuer.size());
        e_->tables.issuerCount = 1;
        uint8_t* credit = e_->acquirerConfig->credit;
        // The block holds the instalment limit at 88 and the twelve-digit amount limit at 91, each
        // with its final NUL: 88 + 3 = 91 and 91 + 13 = 104. From 104 the plan codes start; left
        // zeroed, they make the conversion use its own "01" and "02".
        std::memcpy(credit + 88, "04", 3);
        std::memcpy(credit + 91, "000000050000", 13);
        std::memset(credit + 104, 0, 6);
        SetCurrentEstablishment(index);
        SetCurrentIssuer(e_->tables.issuers);
        ClearTransactionContext();
        MutableConfig().creditConversion = 1;
    }
    void TearDown() override
    {
        ClearCardSelection();
        ConfigTree::TearDown();
    }
    int Convert(uint8_t trn, const char* amount, const char* instalments)
    {
        TransactionContext& ctx = Context();
        ctx.TrnCode = trn;
        std::snprintf(ctx.Amount, sizeof ctx.Amount, "%s", amount);
        std::snprintf(ctx.Installments, sizeof ctx.Installments, "%s", instalments);
        // Both copies of the code start equal because the conversion may set them to different
        // values.
        internal_ = trn;
        text_[0] = code_[0] = '\0';
        return ConvertCreditToFininvest(&internal_, text_, code_);
    }

    CompanyTableEntry* e_ = nullptr;
    uint8_t internal_ = 0;
    char text_[kRefusalTextSize] = "";
    char code_[3] = "";
};

TEST_F(FininvestTest, OptionOffRefusesPrivateLabelIssuersOnly)
{
    MutableConfig().creditConversion = 0;
    EXPECT_EQ(Convert(48, "1000", "01"), 0);
    EXPECT_STREQ(text_, "Oper nao permitida");
    EXPECT_STREQ(code_, "S4");
    e_->tables.issuers[39] = '0';
    EXPECT_EQ(Convert(48, "1000", "01"), 1);
    EXPECT_EQ(internal_, 48);
}

TEST_F(FininvestTest, SalesOfAPrivateLabelIssuerAreConverted)
{
    // The amount limit is inclusive: 50001 is refused and 50000 passes.
    EXPECT_EQ(Convert(48, "50001", "01"), 0);
    EXPECT_STREQ(text_, "Valor fora do limite");
    EXPECT_EQ(Convert(48, "50000", "01"), 1);
    EXPECT_EQ(internal_, kFininvestSingle);
    EXPECT_EQ(Context().TrnCode, kFininvestSingle);
    EXPECT_EQ(Convert(50, "1000", "05"), 0);
    EXPECT_STREQ(text_, "Excede parcela");
    EXPECT_STREQ(code_, "S4");
    EXPECT_EQ(Convert(50, "1000", "04"), 1);
    // An instalment sale keeps the single-sale internal code; only TrnCode in the context tells
    // the two apart.
    EXPECT_EQ(internal_, kFininvestSingle);
    EXPECT_EQ(Context().TrnCode, kFininvestInstalments);
    EXPECT_STREQ(Context().PlanCode, "01");
    EXPECT_EQ(Convert(56, "1000", "03"), 1);
    EXPECT_STREQ(Context().PlanCode, "02");
    std::memcpy(e_->acquirerConfig->credit + 104, "07", 3);
    EXPECT_EQ(Convert(57, "1000", "03"), 1);
    EXPECT_STREQ(Context().PlanCode, "07");
    // Another issuer goes on unchanged.
    e_->tables.issuers[39] = '0';
    // Amount is far above the limit, yet the limits bind private-label issuers only.
    EXPECT_EQ(Convert(48, "99999999", "03"), 1);
    EXPECT_EQ(internal_, 48);
}

TEST_F(FininvestTest, CancellationsOfAPrivateLabelIssuerGetTheirOwnCode)
{
    EXPECT_EQ(Convert(54, "1000", ""), 1);
    EXPECT_EQ(internal_, kFininvestCancel);
    EXPECT_STREQ(Context().ProcessingCode, "009000");
    e_->tables.issuers[39] = '0';
    EXPECT_EQ(Convert(55, "1000", ""), 1);
    EXPECT_EQ(internal_, 55);
}

TEST(FininvestLimits, AmountsCompareRightAligned)
{
    // Compared as plain text, "999" would come after "1000".
    EXPECT_EQ(IsAmountWithinLimit("999", "1000"), 1);
    EXPECT_EQ(IsAmountWithinLimit("1001", "1000"), 0);
    EXPECT_EQ(IsAmountWithinLimit("000000001000", "1000"), 1);
    // An empty limit means no limit.
    EXPECT_EQ(IsAmountWithinLimit("5", ""), 1);
}

}  // namespace
