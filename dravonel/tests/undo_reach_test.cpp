// What a terminal's undo acts on, and which days stay within its reach: the module's rule, the
// start-up's survey of the log and the running module's passing of midnight, each against every
// row of the table (undo_reach_table.h), the row named on failure.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bank_test_support.h"
#include "nbibllog.h"
#include "transaction_log.h"
#include "undo_reach_table.h"

namespace {

const char kCard[] = "4111111111111111";

// MMDD of the local day n days before today.
std::string DaysAgo(int n)
{
    const time_t t = time(nullptr) - time_t(n) * 86400;
    struct tm d = {};
    localtime_r(&t, &d);
    char out[8];
    std::snprintf(out, sizeof out, "%02d%02d", (d.tm_mon + 1) % 100, d.tm_mday % 100);
    return out;
}

UndoAct Expected(undoreach::Act a)
{
    switch (a) {
    case undoreach::Act::Nothing: return UndoAct::Nothing;
    case undoreach::Act::Flag: return UndoAct::FlagExchange;
    case undoreach::Act::Reverse:
    case undoreach::Act::ReverseGiveBack: return UndoAct::Reverse;
    case undoreach::Act::Cancel: return UndoAct::Cancel;
    case undoreach::Act::KeepWord: return UndoAct::KeepWord;
    }
    return UndoAct::Nothing;
}

const char* ActText(UndoAct a)
{
    switch (a) {
    case UndoAct::Nothing: return "nothing";
    case UndoAct::FlagExchange: return "flag the exchange";
    case UndoAct::Reverse: return "reversal";
    case UndoAct::Cancel: return "cancelled, nothing sent";
    case UndoAct::KeepWord: return "word kept under the mark";
    }
    return "?";
}

class UndoReach : public banktest::BankTree {
protected:
    void SetUp() override
    {
        BankTree::SetUp();
        SetTransactionLogScramblers(constants_);
        ASSERT_EQ(DefineBankLog(), 0);
        ClearPendingReversalsForTest();
        ClearUnreadLogFilesForTest();
    }
    void TearDown() override
    {
        ClearPendingReversalsForTest();
        ClearUnreadLogFilesForTest();
        SetUndoReachDayForTest(nullptr);
        BankTree::TearDown();
    }

    // The records of the row as the log would hold them (key byte 7, TERM0001).
    static void Build(const undoreach::Row& r, const std::string& company, uint8_t* main, uint8_t* complement)
    {
        std::memset(main, 0, kBankMainRecordSize);
        std::memset(complement, 0, kBankComplementSize);
        std::memcpy(main + kLogTerminalId, "TERM0001", 8);
        std::memcpy(main + kLogCompany, company.data(), 8);
        main[kLogTrnCode] = r.code;
        main[kLogModuleId] = kBankModuleId;
        main[kLogKeyByte] = 7;
        std::memcpy(main + kLogResponseCode, r.response, 2);
        std::snprintf(reinterpret_cast<char*>(main + kLogCard), 20, "%s", kCard);
        if (r.preAuthKind) complement[kCompPreAuthOperation] = uint8_t(r.preAuthKind);
        ASSERT_EQ(protect_card_for_insert(main, complement), 0);
        if (!r.cardCopy) drop_card_copy(complement);
        main[kLogState] = r.state;
        if (r.marked) std::memcpy(complement + kCompMarkedBy, "0000420102", 10);
    }
    // Inserts the row's record on the day; its NSU.
    static std::string Insert(const undoreach::Row& r, const std::string& company, const std::string& mmdd)
    {
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        Build(r, company, main, complement);
        char nsu[7] = {}, day[5] = {};
        // The insert writes the NSU it allocates into the record, as the request handling asks.
        EXPECT_EQ(InsertTerminalLog(company.c_str(), main, complement, mmdd.c_str(), kLogFieldNsu, main + kLogNsu,
                                    kLogFieldMmddText, day, 0),
                  0)
            << r.name;
        std::memcpy(nsu, main + kLogNsu, 6);
        EXPECT_EQ(std::string(day), mmdd) << r.name;
        // A word its terminal said and the log did not take: owed, with its state, on the list.
        if (r.wordOwed) OweReversalOf(company.c_str(), nsu, mmdd.c_str(), "TERM0001", kTrnCancelled);
        return nsu;
    }
    // A settled sale of the company today, under another key byte: today is its newest day.
    static void SettledToday(const std::string& company)
    {
        const undoreach::Row settled = {"settled", 48, 0, 4, "00", false, false, false, true, undoreach::Act::Nothing,
                                        false};
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        Build(settled, company, main, complement);
        main[kLogKeyByte] = 99;
        ASSERT_EQ(InsertTerminalLog(company.c_str(), main, complement, nullptr, kLogFieldNsu, main + kLogNsu, 0), 0);
    }
    static bool Reaches(const std::string& company, const std::string& mmdd)
    {
        char days[kUndoReachDaysMax][5];
        const int n = undo_reach_days(company.c_str(), days, kUndoReachDaysMax);
        for (int i = 0; i < n; ++i)
            if (mmdd == days[i]) return true;
        return false;
    }
};

// The module's one rule: whether the record counts as the terminal's request, what the undo does
// with it, and whether its day stays within the undo's reach.
TEST_F(UndoReach, TheRuleAgreesWithEveryRow)
{
    for (const undoreach::Row& r : undoreach::kRows) {
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        Build(r, "EMP00001", main, complement);
        EXPECT_EQ(is_terminal_request_record(main), r.last) << r.name;
        const UndoAct act = undo_act_on(main, complement, r.wordOwed);
        EXPECT_EQ(act, Expected(r.act)) << r.name << ": " << ActText(act) << ", the table says "
                                        << undoreach::ActName(r.act);
        EXPECT_EQ(keeps_undo_reach(main, complement, r.wordOwed), r.reach) << r.name;
    }
}

// The row's record written five days ago (today's settled sale the directory's newest day): a
// start's survey keeps that day within the undo's reach exactly when the table says. Then the running
// module passes two midnights since the row's record of two days ago was written: that day, and the
// one the survey kept, stay within reach exactly when the table says.
class UndoReachRow : public UndoReach, public ::testing::WithParamInterface<undoreach::Row> {};

TEST_P(UndoReachRow, TheSurveyAndTheDayChangeKeepTheDaysTheTableSays)
{
    const undoreach::Row& r = GetParam();
    const std::string fiveAgo = DaysAgo(5), twoAgo = DaysAgo(2);
    Insert(r, "EMP00001", fiveAgo);
    SettledToday("EMP00001");
    {
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        recover_transaction_log(main, complement);
    }
    EXPECT_EQ(Reaches("EMP00001", fiveAgo), r.reach) << r.name << ": the start's survey";

    // The module ran on the day two days ago and has passed two midnights since.
    Insert(r, "EMP00001", twoAgo);
    SetUndoReachDayForTest(twoAgo.c_str());
    EXPECT_TRUE(keep_undo_reach_across_midnight());
    EXPECT_EQ(Reaches("EMP00001", twoAgo), r.reach) << r.name << ": the day change";
    EXPECT_EQ(Reaches("EMP00001", fiveAgo), r.reach) << r.name << ": the day the start kept, after the change";
    // The same day again changes nothing.
    EXPECT_FALSE(keep_undo_reach_across_midnight());
}

INSTANTIATE_TEST_SUITE_P(Rows, UndoReachRow, ::testing::ValuesIn(undoreach::kRows),
                         [](const ::testing::TestParamInfo<undoreach::Row>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name + "_" + std::to_string(info.index);
                         });

// A day kept within reach leaves it at the next day change once it holds nothing the undo acts on
// (its request settled); a day that holds one stays however many midnights pass.
TEST_F(UndoReach, AKeptDayLeavesTheReachOnceItsRequestIsSettled)
{
    const undoreach::Row awaiting = {"credit 48 approved", 48, 0, 2, "00", true, false, false, true,
                                     undoreach::Act::Reverse, true};
    const std::string threeAgo = DaysAgo(3), fourAgo = DaysAgo(4);
    const std::string settledNsu = Insert(awaiting, "EMP00001", threeAgo);
    Insert(awaiting, "EMP00001", fourAgo);
    SettledToday("EMP00001");
    // The module ran on the day four days ago: four midnights since.
    SetUndoReachDayForTest(fourAgo.c_str());
    EXPECT_TRUE(keep_undo_reach_across_midnight());
    EXPECT_TRUE(Reaches("EMP00001", threeAgo));
    EXPECT_TRUE(Reaches("EMP00001", fourAgo));

    // Its terminal's word comes: settled.
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    ASSERT_EQ(read_log_record("EMP00001", main, complement, settledNsu.c_str(), threeAgo.c_str()), 0);
    main[kLogState] = kTrnFinished;
    ASSERT_EQ(write_log_record("EMP00001", main, complement, settledNsu.c_str(), threeAgo.c_str()), 0);
    SetUndoReachDayForTest(DaysAgo(1).c_str());
    EXPECT_TRUE(keep_undo_reach_across_midnight());
    EXPECT_FALSE(Reaches("EMP00001", threeAgo)) << "settled: its day leaves the reach";
    EXPECT_TRUE(Reaches("EMP00001", fourAgo)) << "still awaiting its word";
}

}  // namespace
