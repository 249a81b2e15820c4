// The bank module's transaction log: the card number never on disk in clear, read back whole
// while the transaction is open, dropped once it is settled; the recovery at start-up.
#include <gtest/gtest.h>

#include <ftw.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "bank_test_support.h"
#include "nbibllog.h"
#include "timeout_table.h"
#include "../src/messages/field_builders.h"

namespace {

const char kCard[] = "4111111111111111";

class BankLog : public banktest::BankTree {
protected:
    void SetUp() override
    {
        BankTree::SetUp();
        SetTransactionLogScramblers(constants_);
        ASSERT_EQ(DefineBankLog(), 0);
    }

    struct Stored {
        char nsu[7];
        char mmdd[5];
    };
    // Inserts a record as the request handling does: protected first, then the library's insert.
    Stored Insert(uint8_t state, uint8_t code = 32, uint8_t moduleId = kBankModuleId, const char* card = kCard)
    {
        uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
        std::memcpy(main + kLogTerminalId, "TERM0001", 8);
        std::memcpy(main + kLogCompany, "EMP00001", 8);
        main[kLogState] = state;
        main[kLogTrnCode] = code;
        main[kLogModuleId] = moduleId;
        main[kLogKeyByte] = 7;
        std::memcpy(main + kLogResponseCode, "  ", 2);
        std::snprintf(reinterpret_cast<char*>(main + kLogCard), 20, "%s", card);
        EXPECT_EQ(protect_card_for_insert(main, complement), 0);
        Stored s = {};
        // The insert writes the NSU it allocates into the record, as the request handling asks.
        EXPECT_EQ(InsertTerminalLog("EMP00001", main, complement, nullptr, kLogFieldNsu, main + kLogNsu,
                                    kLogFieldMmddText, s.mmdd, 0),
                  0);
        std::memcpy(s.nsu, main + kLogNsu, 6);
        return s;
    }
    std::string CardOf(const uint8_t* main) { return reinterpret_cast<const char*>(main + kLogCard); }

    // Whether any file of the tree holds the text.
    bool TreeHolds(const std::string& text)
    {
        g_found = false;
        g_text = text;
        nftw(".", [](const char* p, const struct stat* st, int flag, struct FTW*) {
            if (flag == FTW_F && S_ISREG(st->st_mode) && fwtest::ReadFile(p).find(g_text) != std::string::npos)
                g_found = true;
            return 0;
        }, 16, FTW_PHYS);
        return g_found;
    }
    static inline bool g_found = false;
    static inline std::string g_text;
};

TEST_F(BankLog, NoDayFileHoldsTheCardInClearAndOpenStatesReadItBackWhole)
{
    for (uint8_t state : {kTrnSent, kTrnApproved, kTrnTimedOut}) {
        const Stored s = Insert(state);
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        ASSERT_EQ(read_log_record("EMP00001", main, complement, s.nsu, s.mmdd), 0) << int(state);
        EXPECT_EQ(CardOf(main), kCard) << int(state);
        EXPECT_EQ(complement[kCompCardMarker], '*');
    }
    EXPECT_FALSE(TreeHolds(kCard));
}

TEST_F(BankLog, SettledRewriteDropsTheEncipheredCopyAndReadsMasked)
{
    const Stored s = Insert(kTrnApproved);
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    ASSERT_EQ(read_log_record("EMP00001", main, complement, s.nsu, s.mmdd), 0);
    main[kLogState] = kTrnFinished;
    ASSERT_EQ(write_log_record("EMP00001", main, complement, s.nsu, s.mmdd), 0);
    EXPECT_EQ(CardOf(main), kCard) << "the caller's buffer keeps the clear number";

    ASSERT_EQ(read_log_record("EMP00001", main, complement, s.nsu, s.mmdd), 0);
    EXPECT_EQ(CardOf(main), "411111******1111");
    for (size_t i = kCompCard; i < kCompCard + kLogCardWidth; ++i) EXPECT_EQ(complement[i], 0) << i;
    EXPECT_FALSE(TreeHolds(kCard));
}

TEST_F(BankLog, ReadsThroughTheEstablishmentAndTheSearch)
{
    const Stored s = Insert(kTrnSent);
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    EXPECT_EQ(read_log_record_by_establishment("EST000000000001", main, complement, s.nsu, s.mmdd), 1);
    InsereEmpresaEstab("EMP00001", "EST000000000001");
    ASSERT_EQ(read_log_record_by_establishment("EST000000000001", main, complement, s.nsu, s.mmdd), 0);
    EXPECT_EQ(CardOf(main), kCard);

    LogSearchHandle* h = nullptr;
    ASSERT_EQ(IniciaProcuraRegistroLog(&h, s.mmdd, "EMP00001", 0), 0);
    ASSERT_EQ(read_next_found_record(h, main, complement), 0);
    EXPECT_EQ(CardOf(main), kCard);
    EXPECT_NE(read_next_found_record(h, main, complement), 0);
    FinalizaProcuraRegistroLog(&h);
}

TEST_F(BankLog, ShortCardTextsAreNotMasked)
{
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    std::memcpy(main + kLogCompany, "EMP00001", 8);
    std::memcpy(main + kLogCard, "1234567890", 10);
    main[kLogState] = kTrnFinished;
    protect_card_for_write(main, complement);
    EXPECT_EQ(CardOf(main), "1234567890");
}

TEST_F(BankLog, FilterKeepsOnlyThisModulesRecords)
{
    uint8_t main[kBankMainRecordSize] = {};
    main[kLogModuleId] = kBankModuleId;
    EXPECT_EQ(log_record_filter(main), 1);
    main[kLogModuleId] = 22;
    EXPECT_EQ(log_record_filter(main), 0);
}

TEST_F(BankLog, RecoveryCancelsUnansweredSalesAndListsThemForReversal)
{
    const Stored sale = Insert(kTrnSent, 32);
    const Stored signOn = Insert(kTrnSent, 1);
    const Stored approved = Insert(kTrnApproved, 32);
    const Stored other = Insert(kTrnSent, 32, 22);

    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    ASSERT_EQ(LeTodoLog(main, complement, 1, recover_log_record), 0);

    ASSERT_EQ(read_log_record("EMP00001", main, complement, sale.nsu, sale.mmdd), 0);
    EXPECT_EQ(main[kLogState], kTrnCancelled);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(main + kLogResponseCode), 2), "00");
    ASSERT_EQ(read_log_record("EMP00001", main, complement, signOn.nsu, signOn.mmdd), 0);
    EXPECT_EQ(main[kLogState], kTrnCancelled);
    ASSERT_EQ(read_log_record("EMP00001", main, complement, approved.nsu, approved.mmdd), 0);
    EXPECT_EQ(main[kLogState], kTrnApproved);
    EXPECT_EQ(CardOf(main), kCard);
    // Another module's record is not this module's to read, and stays as it was.
    LogSequentialHandle* h = nullptr;
    ASSERT_EQ(IniciaProcessamentoSequencialLog(&h, "EMP00001", nullptr, other.mmdd, 0), 0);
    int otherState = -1;
    while (LeRegistroSequencialLog(h, main, complement) == 0)
        if (std::memcmp(main + kLogNsu, other.nsu, 6) == 0) otherState = main[kLogState];
    FinalizaProcessamentoSequencialLog(&h);
    EXPECT_EQ(otherState, kTrnSent);

    ASSERT_EQ(PendingReversalCount(), 1) << "only the sale of this module";
    EXPECT_STREQ(PendingReversalAt(0)->company, "EMP00001");
    EXPECT_STREQ(PendingReversalAt(0)->nsu, sale.nsu);
    EXPECT_STREQ(PendingReversalAt(0)->mmdd, sale.mmdd);
}

// A reversal sent before the stop (states 5, 6 and 134 still keeping the card copy) had its next
// attempt in the time-out table, which the stop lost: the recovery lists it again, and leaves the
// record as it is. An answered reversal (copy dropped), a copy zeroed by a settled rewrite and a
// record that takes no 0420 are not listed.
TEST_F(BankLog, RecoveryListsReversalsStillUnansweredAtTheStop)
{
    struct Case {
        const char* what;
        uint8_t state;
        uint8_t code;
        enum { Kept, Dropped, Zeroed } copy;
        bool listed;
    };
    const Case cases[] = {
        {"timed-out sale", kTrnTimedOut, 48, Case::Kept, true},
        {"timed-out sale, reversal answered", kTrnTimedOut, 48, Case::Dropped, false},
        {"undone sale", kTrnCancelled, 32, Case::Kept, true},
        {"sale reversed on request", kTrnReversedOnRequest, 40, Case::Kept, true},
        {"undone sale, reversal answered", kTrnCancelled, 32, Case::Dropped, false},
        {"copy zeroed by an older rewrite", kTrnCancelled, 32, Case::Zeroed, false},
        {"sign-on", kTrnCancelled, 1, Case::Kept, false},
        {"finished sale", kTrnFinished, 32, Case::Kept, false},
    };
    std::vector<Stored> stored;
    for (const Case& c : cases) {
        const Stored s = Insert(kTrnApproved, c.code);
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        ASSERT_EQ(read_log_record("EMP00001", main, complement, s.nsu, s.mmdd), 0) << c.what;
        main[kLogState] = c.state;
        if (c.copy == Case::Dropped) drop_card_copy(complement);
        if (c.copy == Case::Zeroed) std::memset(complement + kCompCard, 0, kLogCardWidth);
        ASSERT_EQ(write_log_record("EMP00001", main, complement, s.nsu, s.mmdd), 0) << c.what;
        stored.push_back(s);
    }

    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    ASSERT_EQ(LeTodoLog(main, complement, 1, recover_log_record), 0);

    std::vector<std::string> listed;
    for (int i = 0; i < PendingReversalCount(); ++i) listed.push_back(PendingReversalAt(i)->nsu);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const bool isListed = std::find(listed.begin(), listed.end(), stored[i].nsu) != listed.end();
        EXPECT_EQ(isListed, cases[i].listed) << cases[i].what;
        ASSERT_EQ(read_log_record("EMP00001", main, complement, stored[i].nsu, stored[i].mmdd), 0);
        EXPECT_EQ(main[kLogState], cases[i].state) << cases[i].what;
        if (cases[i].listed) {
            EXPECT_EQ(CardOf(main), kCard) << cases[i].what << ": the 0420 carries the card";
        }
        if (cases[i].copy == Case::Dropped) {
            EXPECT_EQ(CardOf(main), "411111******1111") << cases[i].what << ": an answered reversal drops it";
        }
    }
    EXPECT_EQ(listed.size(), 3u);
}

// A rewrite that settles a transaction writes its main record before the complement that drops
// the card copy; a complement whose write failed after it leaves the copy under the settled
// state. The recovery drops such a copy (and rewrites nothing else); a state whose copy still has
// a use keeps it: a sale marked cancelled (135) keeps the copy its mark kept while the cancellation
// may still end reversed and give the sale back.
TEST_F(BankLog, RecoveryDropsACardCopyLeftUnderASettledState)
{
    struct Case {
        uint8_t state;
        bool dropped;
    };
    const Case cases[] = {
        {kTrnFinished, true},   {kTrnConfirmationResent, true}, {kTrnOriginalOfCancellation, false},
        {kTrnApproved, false},  {kTrnTimedOut, false},          {kTrnCancelled, false},
        {kTrnReversedOnRequest, false},
    };
    std::vector<Stored> stored;
    for (const Case& c : cases) {
        const Stored s = Insert(kTrnApproved, 48);
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize], kept[kBankComplementSize];
        ASSERT_EQ(read_log_record("EMP00001", main, complement, s.nsu, s.mmdd), 0);
        // The new main record beside the old complement, as the torn rewrite leaves them.
        std::memcpy(kept, complement, sizeof kept);
        main[kLogState] = c.state;
        protect_card_for_write(main, complement);
        ASSERT_EQ(WriteTerminalLog("EMP00001", main, kept, s.nsu, s.mmdd), 0);
        stored.push_back(s);
    }

    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    ASSERT_EQ(LeTodoLog(main, complement, 1, recover_log_record), 0);

    for (size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_EQ(LeLogTerminalEx(0, "EMP00001", nullptr, main, complement, stored[i].nsu, stored[i].mmdd), 0);
        const bool copy = complement[kCompCardMarker] == '*' &&
                          std::any_of(complement + kCompCard, complement + kCompCard + kLogCardWidth,
                                      [](uint8_t b) { return b != 0; });
        EXPECT_EQ(copy, !cases[i].dropped) << "state " << int(cases[i].state);
        EXPECT_EQ(main[kLogState], cases[i].state) << "the state stays";
    }
}

}  // namespace

// A record awaiting its answer in a day file the recovery walks is left alone only when this run's
// own exchange is it: the same NSU and establishment on the same day. Another day's record that
// shares the NSU (the counter went round) is one the stop left in flight: cancelled and reversed.
TEST_F(BankLog, TheRecoveryTellsThisRunsExchangeByItsDayToo)
{
    struct Case {
        const char* name;
        bool sameDay;
        uint8_t state;
    } const cases[] = {
        {"this run's exchange has the NSU on another day", false, kTrnCancelled},
        {"this run's exchange is the record", true, kTrnSent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetTimeoutTableForTest();
        ClearPendingReversalsForTest();
        const Stored sale = Insert(kTrnSent, 32);
        const char* exchangeDay = c.sameDay ? sale.mmdd : std::strcmp(sale.mmdd, "0101") == 0 ? "0102" : "0101";
        ASSERT_EQ(insert_timeout_entry("TERM0001", sale.nsu, 30, "EMP00001", 32, "", exchangeDay, "", "", "", "", 0, 0),
                  1);
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        recover_transaction_log(main, complement);
        ASSERT_EQ(read_log_record("EMP00001", main, complement, sale.nsu, sale.mmdd), 0);
        EXPECT_EQ(main[kLogState], c.state);
        EXPECT_EQ(FindPendingReversal("EMP00001", sale.nsu, sale.mmdd) >= 0, !c.sameDay);
    }
}

// An approved cancellation reads its original where the request found it (its NSU in the day file
// of its date) and takes that record only while it is still the original: this module's, no
// cancellation, of the original's date. A record at that place that is not (another module's, a
// cancellation, another date) is not taken by place: the day is searched instead.
TEST_F(BankLog, AnApprovedCancellationTakesTheRecordAtItsOriginalsPlaceOnlyWhileItIsTheOriginal)
{
    struct Case {
        const char* name;
        std::function<void(uint8_t* main)> change;
        LogFind find;
        bool byPlace;
    } const cases[] = {
        {"still the original", [](uint8_t*) {}, LogFind::Found, true},
        {"another module's record", [](uint8_t* m) { m[kLogModuleId] = 22; }, LogFind::NotFound, false},
        {"a cancellation", [](uint8_t* m) { m[kLogTrnCode] = 54; }, LogFind::NotFound, false},
        {"of another date", [](uint8_t* m) { std::memcpy(m + kLogDate, "0101", 4); }, LogFind::Found, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Stored sale = Insert(kTrnFinished, 32);
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        ASSERT_EQ(read_log_record("EMP00001", main, complement, sale.nsu, sale.mmdd), 0);
        // The sale's date (ddmmyyyy) is its day file's; the original's DDMM is what the
        // cancellation keeps.
        const char ddmm[5] = {sale.mmdd[2], sale.mmdd[3], sale.mmdd[0], sale.mmdd[1], 0};
        std::memcpy(main + kLogDate, ddmm, 4);
        std::memcpy(main + kLogDate + 4, "2026", 4);
        if (std::strcmp(ddmm, "0101") == 0) GTEST_SKIP() << "the other date is today's";
        c.change(main);
        ASSERT_EQ(write_log_record("EMP00001", main, complement, sale.nsu, sale.mmdd), 0);
        char nsu9[10];
        std::snprintf(nsu9, sizeof nsu9, "000%s", sale.nsu);
        bool byPlace = false;
        int cause = 0;
        EXPECT_EQ(FindCancelledOriginal("EMP00001", main, complement, nsu9, ddmm, &cause, &byPlace), c.find);
        EXPECT_EQ(byPlace, c.byPlace);
    }
}
