// A request built before midnight and logged after: the module reads its clock once for the
// request, so the record's date and time, its day file (and NSU) and the dates its host messages
// carry are of one day; a cancellation of it then finds and marks it, and one that cannot mark its
// original does not stand. The module's clock is the test's (set_module_clock): it says 23:59:59
// while the log library's clock already says the next day, as when midnight passes between the
// build and the insert.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bank_sale_maker.h"
#include "bank_test_support.h"
#include "framework_test_support.h"
#include "kept_outcomes.h"
#include "pdv_reception.h"
#include "timeout_table.h"
#include "transaction_log.h"
#include "utilities.h"

namespace {

int64_t g_moduleNow = 0;
int64_t ModuleNow() { return g_moduleNow; }

std::string Approval() { return std::string("approve set=38:") + banktest::kMadeSaleAuthorisation; }

struct Day {
    int year, month, day;
    const char* mmdd;      // the day's MMDD
    const char* ddmmyyyy;  // the record's date
    const char* nextMmdd;  // the day after's MMDD
};

class RequestAcrossMidnight : public banktest::BankLinkTree {
protected:
    void TearDown() override
    {
        set_module_clock(nullptr);
        BankLinkTree::TearDown();
    }
    // The module's clock at the day's 23:59:59, the library's at the next day's 00:00:01.
    void Straddle(const Day& d)
    {
        g_moduleNow = fwtest::LocalSeconds(d.year, d.month, d.day, 23, 59, 59);
        set_module_clock(ModuleNow);
        UseFakeClock(g_moduleNow + 2);
    }
    // Both clocks at the next day, seconds after midnight.
    void After(const Day& d, int seconds)
    {
        g_moduleNow = fwtest::LocalSeconds(d.year, d.month, d.day, 23, 59, 59) + 1 + seconds;
        UseFakeClock(g_moduleNow);
    }
    void Ready()
    {
        // The card's BIN range and its product in the company's tables.
        WriteConfig("config/dravonel/EMP00001/TAB062BINS.ini",
                    "[geral]\nNumeroBins=1\n[bins]\nitem_1=550000-559999CN010\n");
        WriteConfig("config/dravonel/EMP00001/TAB063PARAMS.ini",
                    "[geral]\nNumeroParams=1\n[params]\nitem_1=010CN0200003000Credito a vista\n");
        NV_InifileCacheClear();
        const int32_t index = Open();
        Bank().companies[index].state = kCompanyReady;
    }
    // A 54 of the sale (its card, amount and NSU; no date: the module looks today and the day before)
    // from the terminal; the 0400 it sent, or none.
    static std::string Cancel54(const banktest::MadeSale& sale, const char* terminal, hostsim::IsoMessage* sent)
    {
        const size_t before = banktest::SentHostMessages().size();
        std::vector<uint8_t> r = banktest::Request(
            {std::string(banktest::kMadeSaleCard) + "=29121010000", banktest::kMadeSaleAmount, sale.nsu}, 1, 54);
        std::memcpy(&r[kReqTerminalId], terminal, 8);
        r[kReqKeyByte] = 1;
        Handle(r);
        if (banktest::SentHostMessages().size() == before) return "";
        EXPECT_TRUE(banktest::ParseHostMessage(banktest::SentHostMessages().back().message, sent));
        return sent->mti;
    }
    static uint8_t RecordState(const banktest::MadeSale& sale)
    {
        uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
        if (read_log_record("EMP00001", main, complement, sale.nsu.c_str(), sale.mmdd.c_str()) != 0) return 0;
        return main[kLogState];
    }
    static uint8_t LastResult()
    {
        return banktest::SentReplies().empty() ? 0xAA : banktest::SentReplies().back()[2];
    }
};

const Day kDays[] = {
    {2026, 12, 18, "1218", "18122026", "1219"},
    {2026, 12, 31, "1231", "31122026", "0101"},  // the year's last day: its file is last year's once logged
    {2028, 2, 28, "0228", "28022028", "0229"},
};

// The record, its day file, its NSU and the fields 7, 12 and 13 of its 0200 and its 0202 are of the
// day it was built on.
TEST_F(RequestAcrossMidnight, ASaleBuiltBeforeMidnightAndLoggedAfterIsOfOneDay)
{
    for (const Day& d : kDays) {
        SCOPED_TRACE(d.ddmmyyyy);
        Straddle(d);
        Ready();
        banktest::MadeSale sale;
        ASSERT_NO_FATAL_FAILURE(banktest::MakeSale(banktest::SaleCard::Swiped, banktest::SaleEnd::Awaited, &sale));
        EXPECT_EQ(sale.mmdd, d.mmdd);
        EXPECT_EQ(sale.request.fields.at(7), std::string(d.mmdd) + "235959");
        EXPECT_EQ(sale.request.fields.at(12), "235959");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(sale.main + kLogDate)), d.ddmmyyyy);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(sale.main + kLogTime)), "235959");
        // Nothing of it in the next day's file.
        uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
        EXPECT_NE(read_log_record("EMP00001", main, complement, sale.nsu.c_str(), d.nextMmdd), 0);
        // Its answer and its terminal's confirmation after midnight: its 0202 carries its day.
        After(d, 3);
        banktest::SentHostMessages().clear();
        banktest::DeliverHostAnswer(banktest::HostAnswerTo(sale.request, Approval()));
        EXPECT_EQ(RecordState(sale), kTrnApproved);
        std::vector<uint8_t> confirmation = banktest::Request({sale.mmdd + sale.nsu}, kPdvConfirmation, 48);
        std::memcpy(&confirmation[kReqTerminalId], "TERM0001", 8);
        Handle(confirmation);
        ASSERT_EQ(banktest::SentHostMessages().size(), 1u);
        hostsim::IsoMessage confirmed;
        ASSERT_TRUE(banktest::ParseHostMessage(banktest::SentHostMessages()[0].message, &confirmed));
        EXPECT_EQ(confirmed.mti, "0202");
        EXPECT_EQ(confirmed.fields.at(13), d.mmdd);
        EXPECT_EQ(confirmed.fields.at(11), sale.nsu);
        EXPECT_EQ(RecordState(sale), kTrnFinished);
        banktest::SentHostMessages().clear();
        banktest::SentReplies().clear();
        ResetTimeoutTableForTest();
    }
}

// Its 54 after midnight marks it; with the sale awaiting its word, the sale's 129 is kept under the
// mark (no 0420: the refund stands over a charged sale); with the sale confirmed, a second 54 is
// refused before it goes (one refund).
TEST_F(RequestAcrossMidnight, ItsCancellationMarksItOnceAndItsWordWaitsUnderTheMark)
{
    struct Case {
        banktest::SaleEnd end;
        const char* then;
    } const cases[] = {{banktest::SaleEnd::Approved, "129"}, {banktest::SaleEnd::Confirmed, "second 54"}};
    const Day& d = kDays[0];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.then);
        Straddle(d);
        Ready();
        banktest::MadeSale sale;
        {
            // The answer (and the confirmation) come after midnight.
            ASSERT_NO_FATAL_FAILURE(banktest::MakeSale(banktest::SaleCard::Swiped, banktest::SaleEnd::Awaited, &sale));
            After(d, 2);
            banktest::DeliverHostAnswer(banktest::HostAnswerTo(sale.request, Approval()));
            if (c.end == banktest::SaleEnd::Confirmed) {
                std::vector<uint8_t> confirmation = banktest::Request({sale.mmdd + sale.nsu}, kPdvConfirmation, 48);
                std::memcpy(&confirmation[kReqTerminalId], "TERM0001", 8);
                Handle(confirmation);
            }
        }
        const uint8_t saleState = c.end == banktest::SaleEnd::Confirmed ? kTrnFinished : kTrnApproved;
        ASSERT_EQ(RecordState(sale), saleState);
        banktest::SentHostMessages().clear();
        banktest::SentReplies().clear();

        After(d, 5);
        hostsim::IsoMessage cancellation;
        ASSERT_EQ(Cancel54(sale, "TERM0002", &cancellation), "0400");
        banktest::DeliverHostAnswer(banktest::HostAnswerTo(cancellation, "approve"));
        EXPECT_EQ(LastResult(), 0) << "the 54 is not approved";
        EXPECT_EQ(RecordState(sale), kTrnOriginalOfCancellation) << "the 54 stands and the sale is not marked";
        banktest::SentHostMessages().clear();
        banktest::SentReplies().clear();

        if (c.end == banktest::SaleEnd::Approved) {
            std::vector<uint8_t> word = banktest::Request({sale.mmdd + sale.nsu}, kPdvNonConfirmation, 48);
            std::memcpy(&word[kReqTerminalId], "TERM0001", 8);
            Handle(word);
            EXPECT_TRUE(banktest::SentHostMessages().empty()) << "the sale is reversed under its standing 54";
            EXPECT_EQ(RecordState(sale), kTrnOriginalOfCancellation);
        } else {
            hostsim::IsoMessage second;
            EXPECT_EQ(Cancel54(sale, "TERM0003", &second), "") << "a second 54 of the sale went to the host";
            EXPECT_EQ(LastResult(), 0xFF);
            EXPECT_EQ(RecordState(sale), kTrnOriginalOfCancellation);
        }
        banktest::SentHostMessages().clear();
        banktest::SentReplies().clear();
        ResetTimeoutTableForTest();
        ClearKeptOutcomesForTest();
    }
}

}  // namespace
