// The pending host exchanges: the 1999-entry limit, packed removal, the two search modes, and
// reversal entries that only their own answer finds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bank_test_support.h"
#include "nv_syscall.h"
#include "timeout_table.h"

namespace {

class TimeoutTableTest : public banktest::BankTree {
protected:
    void TearDown() override
    {
        NV_SyscallReset();
        BankTree::TearDown();
    }
    // An entry of terminal TERM000<t>, company EMP0000<c>, NSU 00000<n>.
    static int Insert(int t, int c, int n, uint8_t code, uint16_t timeout = 30)
    {
        char terminal[9], company[9], nsu[7];
        std::snprintf(terminal, sizeof terminal, "TERM%04u", unsigned(t) % 10000u);
        std::snprintf(company, sizeof company, "EMP%05d", c);
        std::snprintf(nsu, sizeof nsu, "%06u", unsigned(n) % 1000000u);
        return insert_timeout_entry(terminal, nsu, timeout, company, code, "123456789012345", "1214", nullptr,
                                    nullptr, nullptr, nullptr, 0, 0);
    }
    static std::string Nsus()
    {
        std::string s;
        for (int i = 0; i < PendingExchanges().count; ++i) s += std::string(PendingExchanges().entries[i].nsu, 6) + " ";
        return s;
    }
};

TEST_F(TimeoutTableTest, InsertFillsTheEntry)
{
    UseFakeClock(1700000000);
    ASSERT_EQ(insert_timeout_entry("TERM0001", "000123", 45, "EMP00001", 32, "123456789012345", "1214",
                                   std::string(150, 'T').c_str(), "GAR00001", "051", "1E0300", 1, 1),
              1);
    ASSERT_EQ(insert_timeout_entry("TERM0002", "000124", 45, "EMP00001", 32, "123456789012345", "1214", "", nullptr,
                                   "051", "1E0300", 1, 0),
              1);
    const TimeoutTableEntry& e = PendingExchanges().entries[0];
    EXPECT_EQ(e.expiry, 1700000045u);
    EXPECT_EQ(std::string(e.terminalId, 8), "TERM0001");
    EXPECT_EQ(std::string(e.nsu, 6), "000123");
    EXPECT_EQ(std::string(e.establishment, 15), "123456789012345");
    EXPECT_EQ(std::string(e.text), std::string(100, 'T')) << "the text is cut and terminated";
    EXPECT_STREQ(e.savedCompany, "GAR00001");
    EXPECT_STREQ(e.chipRecordCode, "051");
    EXPECT_STREQ(e.cvmResults, "1E0300");
    EXPECT_EQ(e.pinPresent, 1u);
    EXPECT_EQ(e.undoRequested, 0u);
    const TimeoutTableEntry& plain = PendingExchanges().entries[1];
    EXPECT_STREQ(plain.text, "");
    EXPECT_STREQ(plain.savedCompany, "");
    EXPECT_STREQ(plain.chipRecordCode, "") << "chip fields only with the flag";
    EXPECT_EQ(plain.pinPresent, 0u);
}

TEST_F(TimeoutTableTest, HoldsAtMost1999Entries)
{
    for (int i = 0; i < kTimeoutEntriesMax; ++i) ASSERT_EQ(Insert(i, 1, i, 32), 1) << i;
    EXPECT_EQ(timeout_table_has_room(), 0);
    EXPECT_EQ(Insert(5000, 1, 5000, 32), 0);
    EXPECT_EQ(PendingExchanges().count, kTimeoutEntriesMax);
    remove_timeout_entry(0);
    EXPECT_EQ(timeout_table_has_room(), 1);
    EXPECT_EQ(Insert(5000, 1, 5000, 32), 1);
}

// Reversals await their answers in a room of their own: 1999 requests waiting leave room for a
// reversal, and 1999 reversals waiting leave room for a request; each room frees as its entries go.
TEST_F(TimeoutTableTest, RequestsAndReversalsEachHaveTheirOwnRoom)
{
    const struct {
        const char* name;
        uint8_t fill;   // the kind that fills its room
        uint8_t other;  // the kind that still finds room
    } cases[] = {
        {"requests waiting", 32, kTimeoutReversal},
        {"sign-ons waiting", kTimeoutSignOn, kTimeoutReversal},
        {"reversals waiting", kTimeoutReversal, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetTimeoutTableForTest();
        for (int i = 0; i < 1999; ++i) ASSERT_EQ(Insert(i, 1, i, c.fill), 1) << i;
        EXPECT_EQ(Insert(5000, 1, 5000, c.fill), 0) << "its own room is full at 1999";
        EXPECT_EQ(Insert(5001, 1, 5001, c.other), 1) << "the other kind still goes";
        EXPECT_EQ(PendingExchanges().count, 2000);
        // The other kind's entry leaving frees nothing of the full room; one of the full room does.
        remove_timeout_entry(1999);
        EXPECT_EQ(Insert(5002, 1, 5002, c.fill), 0);
        remove_timeout_entry(7);
        EXPECT_EQ(Insert(5003, 1, 5003, c.fill), 1);
        EXPECT_EQ(Insert(5004, 1, 5004, c.fill), 0);
    }
}

TEST_F(TimeoutTableTest, RemovalKeepsTheOrderAndZeroesTheFreedSlot)
{
    for (int i = 1; i <= 4; ++i) Insert(i, 1, i, 32);
    remove_timeout_entry(1);
    EXPECT_EQ(Nsus(), "000001 000003 000004 ");
    const TimeoutTableEntry zero = {};
    EXPECT_EQ(std::memcmp(&PendingExchanges().entries[3], &zero, sizeof zero), 0);
    remove_timeout_entry(2);
    remove_timeout_entry(7);   // outside: nothing
    remove_timeout_entry(-1);
    EXPECT_EQ(Nsus(), "000001 000003 ");
}

TEST_F(TimeoutTableTest, SearchesPassOverReversals)
{
    Insert(1, 1, 10, kTimeoutReversal);  // the reversal of NSU 10 for terminal 1
    Insert(1, 1, 11, kTimeoutSignOn);
    Insert(1, 1, 12, 32);
    Insert(2, 2, 10, 32);
    struct Case {
        int mode;
        const char* key1;
        const char* key2;
        int found;
        int index;
    } cases[] = {
        {1, "TERM0001", "EMP00001", 1, 1},  // the reversal at 0 is passed over
        {1, "TERM0002", "EMP00002", 1, 3},
        {1, "TERM0002", "EMP00001", 0, -1},
        {2, "000010", "123456789012345", 1, 3},
        {2, "000012", "123456789012345", 1, 2},
        {2, "000012", "123456789012346", 0, -1},
        {3, "000012", "123456789012345", 0, -1},
    };
    for (const Case& c : cases) {
        int index = -1;
        EXPECT_EQ(find_timeout_entry(c.mode, c.key1, c.key2, &index), c.found) << c.mode << c.key1;
        EXPECT_EQ(index, c.index) << c.mode << c.key1;
    }
    int index = -1;
    EXPECT_EQ(find_reversal_entry("000010", "123456789012345", &index), 1);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(find_reversal_entry("000012", "123456789012345", &index), 0);
}

}  // namespace
