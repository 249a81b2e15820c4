// What a terminal's undo acts on: the module's rule, and the terminal's last request as the
// start-up's survey of the log names it whatever its day, each against every row of the table
// (undo_reach_table.h), the row named on failure.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bank_test_support.h"
#include "context.h"
#include "last_requests.h"
#include "nbibllog.h"
#include "transaction_log.h"
#include "undo.h"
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
        BankTree::TearDown();
    }

    // The records of the row as the log would hold them (key byte 7 unless given, TERM0001).
    static void Build(const undoreach::Row& r, const std::string& company, uint8_t* main, uint8_t* complement,
                      uint8_t keyByte = 7)
    {
        std::memset(main, 0, kBankMainRecordSize);
        std::memset(complement, 0, kBankComplementSize);
        std::memcpy(main + kLogTerminalId, "TERM0001", 8);
        std::memcpy(main + kLogCompany, company.data(), 8);
        main[kLogTrnCode] = r.code;
        main[kLogModuleId] = kBankModuleId;
        main[kLogKeyByte] = keyByte;
        std::memcpy(main + kLogResponseCode, r.response, 2);
        std::snprintf(reinterpret_cast<char*>(main + kLogCard), 20, "%s", kCard);
        if (r.preAuthKind) complement[kCompPreAuthOperation] = uint8_t(r.preAuthKind);
        ASSERT_EQ(protect_card_for_insert(main, complement), 0);
        if (!r.cardCopy) drop_card_copy(complement);
        main[kLogState] = r.state;
        if (r.marked) std::memcpy(complement + kCompMarkedBy, "0000420102", 10);
    }
    // Inserts the row's record on the day; its NSU.
    static std::string Insert(const undoreach::Row& r, const std::string& company, const std::string& mmdd,
                              uint8_t keyByte = 7)
    {
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        Build(r, company, main, complement, keyByte);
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
    // A settled sale of another terminal of the company today: today is its directory's newest day.
    static void SettledToday(const std::string& company)
    {
        const undoreach::Row settled = {"settled", 48, 0, 4, "00", false, false, false, true, undoreach::Act::Nothing,
                                        false};
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        Build(settled, company, main, complement);
        std::memcpy(main + kLogTerminalId, "TERM0009", 8);
        main[kLogKeyByte] = 99;
        ASSERT_EQ(InsertTerminalLog(company.c_str(), main, complement, nullptr, kLogFieldNsu, main + kLogNsu, 0), 0);
    }
    // TERM0001's header under the key byte (type 2: its undo; type 1 code 54: a request), of the
    // company.
    static std::vector<uint8_t> Header(uint8_t type, uint8_t code, uint8_t keyByte, const char* company = "EMP00001")
    {
        std::vector<uint8_t> h(kReqHeaderSize, 0);
        h[kReqMessageType] = type;
        h[kReqTrnCode] = code;
        std::memcpy(h.data() + kReqTerminalId, "TERM0001", 8);
        std::memcpy(h.data() + kReqCompany, company, 8);
        h[kReqKeyByte] = keyByte;
        return h;
    }
    // What TERM0001's undo under key byte 8 (of the company) names: "MMDD NSU", or "" for nothing.
    static std::string UndoNames(const char* company = "EMP00001", uint8_t keyByte = 8)
    {
        char mmdd[5] = {}, nsu[7] = {}, logCompany[9] = {};
        if (!undo_target_of(Header(2, 48, keyByte, company).data(), mmdd, nsu, logCompany)) return "";
        return std::string(mmdd) + " " + nsu;
    }
    static void Start()
    {
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        recover_transaction_log(main, complement);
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

// The row's record written five days ago under key byte 7 (another terminal's settled sale today,
// the directory's newest day), the terminal's entry lost (a table of an older run, or none): the
// start's survey makes it the terminal's last request when the table says it counts as one, and
// the terminal's undo under key byte 8 names it, whatever its day. Then the terminal's next request
// under the same key byte is refused without a record: the undo names nothing, and a stop and a
// start change nothing (the older record never comes back as the last request).
class UndoReachRow : public UndoReach, public ::testing::WithParamInterface<undoreach::Row> {};

TEST_P(UndoReachRow, TheSurveyNamesTheTerminalsLastRequestWhateverItsDay)
{
    const undoreach::Row& r = GetParam();
    const std::string fiveAgo = DaysAgo(5);
    const std::string nsu = Insert(r, "EMP00001", fiveAgo);
    SettledToday("EMP00001");
    Start();
    EXPECT_EQ(UndoNames(), r.last ? fiveAgo + " " + nsu : "") << r.name << ": the start's survey";

    BankMutexHold hold;
    note_terminal_request(Header(1, 54, 7).data());
    EXPECT_EQ(UndoNames(), "") << r.name << ": its next request refused without a record";
    Start();
    EXPECT_EQ(UndoNames(), "") << r.name << ": the same after a start";
}

INSTANTIATE_TEST_SUITE_P(Rows, UndoReachRow, ::testing::ValuesIn(undoreach::kRows),
                         [](const ::testing::TestParamInfo<undoreach::Row>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name + "_" + std::to_string(info.index);
                         });

// A kill between a request's insert and its entry's note: the start's survey takes a record newer
// than the entry's request (a later day, or the same day and a higher NSU) as the terminal's last
// request, and never an older one.
TEST_F(UndoReach, TheStartTakesARecordNewerThanTheTablesEntry)
{
    const undoreach::Row awaiting = {"credit 48 approved", 48, 0, 2, "00", true, false, false, true,
                                     undoreach::Act::Reverse, true};
    const std::string threeAgo = DaysAgo(3), fourAgo = DaysAgo(4);
    const std::string older = Insert(awaiting, "EMP00001", fourAgo);
    SettledToday("EMP00001");
    Start();
    ASSERT_EQ(UndoNames(), fourAgo + " " + older);
    {
        // The terminal's next request noted (not logged), then inserted three days ago: its note
        // never came.
        BankMutexHold hold;
        note_terminal_request(Header(1, 48, 7).data());
    }
    ASSERT_EQ(UndoNames(), "");
    const std::string newer = Insert(awaiting, "EMP00001", threeAgo);
    Start();
    EXPECT_EQ(UndoNames(), threeAgo + " " + newer) << "the newer record wins";
    // A record of a day before the entry's (written late, or left by a stop) does not.
    Insert(awaiting, "EMP00001", DaysAgo(6));
    Start();
    EXPECT_EQ(UndoNames(), threeAgo + " " + newer) << "an older record never wins";
    // Nor the same day's record of a lower NSU: the entry's request noted logged under a higher one.
    {
        BankMutexHold hold;
        const std::vector<uint8_t> h = Header(1, 48, 7);
        note_request_logged(h.data(), threeAgo.c_str(), "999990");
    }
    Start();
    EXPECT_EQ(UndoNames(), threeAgo + " 999990");
}

// EMP00002's TERM0001 sends its requests under an extended warranty that maps it to EMP00001: its
// records lie under EMP00001 beside those of EMP00001's own TERM0001, and do not say which of the
// two sent them. The start's survey never makes one terminal's record the other's last request;
// it repairs the one entry a kill left (noted at the request's reception, the record inserted,
// the note of its logging lost), and one only.
TEST_F(UndoReach, ATerminalSharingItsIdUnderAWarrantyKeepsItsOwnLastRequest)
{
    const undoreach::Row sale = {"credit 48 approved", 48, 0, 2, "00", true, false, false, true,
                                 undoreach::Act::Reverse, true};
    const std::string today = DaysAgo(0);
    // The request's reception (under the warranty when sentCompany is EMP00002) and, with logged,
    // the note of its record.
    auto request = [](const char* sentCompany, uint8_t keyByte, const std::string* mmdd, const std::string* nsu) {
        BankMutexHold hold;
        const std::vector<uint8_t> h = Header(1, 48, keyByte);
        std::memset(Bank().savedCompany, 0, sizeof Bank().savedCompany);
        if (std::strcmp(sentCompany, "EMP00001") != 0) std::memcpy(Bank().savedCompany, sentCompany, 8);
        note_terminal_request(h.data());
        if (mmdd) note_request_logged(h.data(), mmdd->c_str(), nsu->c_str());
        std::memset(Bank().savedCompany, 0, sizeof Bank().savedCompany);
    };
    // EMP00001's TERM0001: X under key byte 1; EMP00002's TERM0001: W, newer, under key byte 1.
    const std::string x = Insert(sale, "EMP00001", today, 1);
    request("EMP00001", 1, &today, &x);
    const std::string w = Insert(sale, "EMP00001", today, 1);
    request("EMP00002", 1, &today, &w);
    Start();
    EXPECT_EQ(UndoNames("EMP00001", 2), today + " " + x) << "the company's own terminal, after a start";
    EXPECT_EQ(UndoNames("EMP00002", 2), today + " " + w) << "the warranty terminal, after a start";

    // The warranty terminal's next request (key byte 2) inserted, its note lost to a kill.
    request("EMP00002", 2, nullptr, nullptr);
    const std::string w2 = Insert(sale, "EMP00001", today, 2);
    Start();
    EXPECT_EQ(UndoNames("EMP00002", 3), today + " " + w2) << "the warranty terminal's entry repaired";
    EXPECT_EQ(UndoNames("EMP00001", 2), today + " " + x) << "the own terminal's left alone";

    // The own terminal's next request (key byte 2) the same.
    request("EMP00001", 2, nullptr, nullptr);
    const std::string x2 = Insert(sale, "EMP00001", today, 2);
    Start();
    EXPECT_EQ(UndoNames("EMP00001", 3), today + " " + x2) << "the own terminal's entry repaired";
    EXPECT_EQ(UndoNames("EMP00002", 3), today + " " + w2) << "the warranty terminal's left alone";

    // Both terminals' next requests noted under key byte 3, one record inserted: either may be its
    // sender, and neither takes it.
    request("EMP00001", 3, nullptr, nullptr);
    request("EMP00002", 3, nullptr, nullptr);
    Insert(sale, "EMP00001", today, 3);
    Start();
    EXPECT_EQ(UndoNames("EMP00001", 4), "");
    EXPECT_EQ(UndoNames("EMP00002", 4), "");
}

// A warranty terminal that has since sent a request of its own company, and a warranty request
// killed at its note: neither lets the start give one terminal's record to the other.
TEST_F(UndoReach, AWarrantyTerminalsRecordIsNeverTheOwnTerminalsAfterItsNativeRequestOrAKill)
{
    const undoreach::Row sale = {"credit 48 approved", 48, 0, 2, "00", true, false, false, true,
                                 undoreach::Act::Reverse, true};
    const std::string today = DaysAgo(0);
    // The request's reception and, with logged, the note of its record: handled under EMP00001 by
    // the warranty when sent by EMP00002 with mapped, under the company it sent otherwise.
    auto request = [](const char* sent, bool mapped, uint8_t keyByte, const std::string* mmdd, const std::string* nsu) {
        BankMutexHold hold;
        const std::vector<uint8_t> h = Header(1, 48, keyByte, mapped ? "EMP00001" : sent);
        std::memset(Bank().savedCompany, 0, sizeof Bank().savedCompany);
        if (mapped) std::memcpy(Bank().savedCompany, sent, 8);
        note_terminal_request(h.data());
        if (mmdd) note_request_logged(h.data(), mmdd->c_str(), nsu->c_str());
        std::memset(Bank().savedCompany, 0, sizeof Bank().savedCompany);
    };
    // EMP00001's TERM0001: X (key byte 1). EMP00002's TERM0001: W under the warranty (key byte 1),
    // then N of its own company (key byte 2).
    const std::string x = Insert(sale, "EMP00001", today, 1);
    request("EMP00001", false, 1, &today, &x);
    const std::string w = Insert(sale, "EMP00001", today, 1);
    request("EMP00002", true, 1, &today, &w);
    const std::string n = Insert(sale, "EMP00002", today, 2);
    request("EMP00002", false, 2, &today, &n);
    Start();
    EXPECT_EQ(UndoNames("EMP00001", 2), today + " " + x) << "W, the newer record, is not the own terminal's";
    EXPECT_EQ(UndoNames("EMP00002", 3), today + " " + n);

    // The warranty terminal's next request under the warranty (key byte 3), the module killed at its
    // note: nothing of it logged. The own terminal's X2 (key byte 3) was logged and noted before.
    const std::string x2 = Insert(sale, "EMP00001", today, 3);
    request("EMP00001", false, 3, &today, &x2);
    request("EMP00002", true, 3, nullptr, nullptr);
    Start();
    EXPECT_EQ(UndoNames("EMP00001", 4), today + " " + x2) << "X2 stays the own terminal's";
    EXPECT_EQ(UndoNames("EMP00002", 4), "") << "X2 is not the warranty terminal's";
}

// A slot of the table that does not read back at a start (a torn write, a damaged disk) is told to
// the audit trail and the operator once; the terminal's entry comes back from the log's survey.
TEST_F(UndoReach, ADamagedSlotOfTheTableIsToldAndItsEntryComesBackFromTheLog)
{
    const undoreach::Row awaiting = {"credit 48 approved", 48, 0, 2, "00", true, false, false, true,
                                     undoreach::Act::Reverse, true};
    const std::string twoAgo = DaysAgo(2);
    const std::string nsu = Insert(awaiting, "EMP00001", twoAgo);
    SettledToday("EMP00001");
    Start();
    ASSERT_EQ(UndoNames(), twoAgo + " " + nsu);
    const std::string told = "registro(s) danificado(s) em ultimos_pedidos_021.tab";
    ASSERT_EQ(banktest::AuditRecordsHolding(told, constants_), 0u);

    char path[512];
    LastRequestsPath(path, sizeof path);
    ForgetLastRequestsForTest();
    {
        // TERM0001's slot with one byte of its NSU changed; TERM0009's stays whole.
        FILE* f = std::fopen(path, "r+b");
        ASSERT_NE(f, nullptr);
        long at = -1;
        for (long slot = 0; at < 0; slot += long(kLastRequestSlotSize)) {
            char terminal[8];
            ASSERT_EQ(std::fseek(f, slot + 8, SEEK_SET), 0);
            ASSERT_EQ(std::fread(terminal, 1, sizeof terminal, f), sizeof terminal) << "no slot of TERM0001";
            if (std::memcmp(terminal, "TERM0001", 8) == 0) at = slot;
        }
        ASSERT_EQ(std::fseek(f, at + 24, SEEK_SET), 0);
        ASSERT_EQ(std::fputc(nsu[0] == '9' ? '8' : '9', f), nsu[0] == '9' ? '8' : '9');
        std::fclose(f);
    }
    last_requests_load();
    Start();
    EXPECT_EQ(banktest::AuditRecordsHolding("1 " + told, constants_), 1u);
    EXPECT_EQ(banktest::OperatorMessagesHolding("1 " + told), 1u);
    EXPECT_EQ(UndoNames(), twoAgo + " " + nsu) << "the survey brings the entry back";
}

}  // namespace
