// The tables of requests on their way to the host: wait-table slots (find, park, replace, the
// 199-slot limit, removal and taking a copy back), the timeout table (fields, the 1999-entry
// limit, removal, both searches) and the busy rule of a terminal; the transaction context
// cleared by a host send.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "corvanet_module.h"
#include "nv_memory.h"
#include "request_routing.h"
#include "routing_tables.h"
#include "transaction_context.h"

namespace {

// Exercises the module's wait tables and timeout table through their own functions, then looks
// into the slots and entries to see what was kept. The tables belong to the module and outlive a
// test, so SetUp resets the module and TearDown the routing state. The helpers build requests with
// a fixed 30-byte header, so a test only has to choose a terminal and a body.
class RoutingTables : public ::testing::Test {
protected:
    void SetUp() override { ResetModuleForTest(CorvanetL0503Traits()); }
    void TearDown() override { ResetRoutingForTest(); }

    // Puts the terminal at bytes 4 to 11 and the company at 20 to 27, leaves the other header
    // bytes zero and starts the body at byte 30. The terminal must have at least 8 characters,
    // because 8 are copied whatever its length.
    static std::vector<uint8_t> Request(const std::string& terminal, const std::string& body)
    {
        std::vector<uint8_t> m(30, 0);
        std::memcpy(&m[4], terminal.data(), 8);
        std::memcpy(&m[20], "EMP00001", 8);
        m.insert(m.end(), body.begin(), body.end());
        return m;
    }
    static std::string Terminal(int i)
    {
        // Room for T, seven digits and the ending zero; the modulo keeps the number within seven
        // digits. 5 becomes T0000005.
        char t[9];
        std::snprintf(t, sizeof t, "T%07u", unsigned(i) % 10000000u);
        return t;
    }
    // The company is the same for each call, so the terminal alone decides whether a request gets
    // a new slot or replaces a parked one.
    static int Park(WaitTable& t, const std::string& terminal, const std::string& body)
    {
        const auto m = Request(terminal, body);
        return ParkRequest(t, "EMP00001", terminal.c_str(), m.data(), m.size());
    }
    // Needs a slot of at least 30 bytes: the length is unsigned, and a shorter one would wrap
    // round to a huge size.
    static std::string Body(const WaitTableSlot& s)
    {
        return std::string(reinterpret_cast<const char*>(s.request) + 30, s.length - 30);
    }
};

TEST_F(RoutingTables, ASecondRequestOfTheSameTerminalReplacesItsCopy)
{
    WaitTable& t = OpeningWaitTable();
    ASSERT_EQ(Park(t, "TERM0001", "first"), 1);
    ASSERT_EQ(Park(t, "TERM0002", "other"), 1);
    // The new body is longer than the first, 10 characters against 5, so the stored length has to
    // change with the copy. The count stays at 2 and the terminal keeps slot 0.
    ASSERT_EQ(Park(t, "TERM0001", "second one"), 1);
    ASSERT_EQ(t.count, 2);
    int index = -1;
    ASSERT_EQ(FindOpeningWaitRequest("EMP00001", "TERM0001", &index), 1);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(Body(t.slots[0]), "second one");
    EXPECT_EQ(t.slots[0].reserved, 0);
    // The same pair in the other table, or another company, is not there.
    EXPECT_EQ(FindOfflineWaitRequest("EMP00001", "TERM0001", &index), 0);
    EXPECT_EQ(FindOpeningWaitRequest("EMP00002", "TERM0001", &index), 0);
}

TEST_F(RoutingTables, The200thSlotIsRefusedButAParkedTerminalStillReplacesItsCopy)
{
    WaitTable& t = OpeningWaitTable();
    // Fills slots 0 to 198, each with a different terminal, since a repeated one would replace its
    // copy and not raise the count.
    for (int i = 0; i < kWaitTableUsable; ++i) ASSERT_EQ(Park(t, Terminal(i), "x"), 1) << i;
    EXPECT_EQ(Park(t, Terminal(kWaitTableUsable), "x"), 0);
    EXPECT_EQ(t.count, kWaitTableUsable);
    EXPECT_EQ(t.slots[kWaitTableUsable].request, nullptr);
    // A replacement needs no new slot, so the search for the parked pair has to come before the
    // check for a full table.
    EXPECT_EQ(Park(t, Terminal(5), "newer"), 1);
    EXPECT_EQ(Body(t.slots[5]), "newer");
    EXPECT_EQ(t.count, kWaitTableUsable);
}

TEST_F(RoutingTables, BadRequestsAreNotParked)
{
    WaitTable& t = OfflineWaitTable();
    const auto m = Request("TERM0001", "x");
    EXPECT_EQ(ParkRequest(t, "EMP00001", "TERM0001", m.data(), 0), 0);
    EXPECT_EQ(ParkRequest(t, "EMP00001", "TERM0001", nullptr, 10), 0);
    // One byte above the largest request accepted.
    std::vector<uint8_t> huge(kPosRequestMax + 1, 'A');
    EXPECT_EQ(ParkRequest(t, "EMP00001", "TERM0001", huge.data(), huge.size()), 0);
    EXPECT_EQ(t.count, 0);
}

TEST_F(RoutingTables, RemovingAndTakingShiftTheLaterSlotsDown)
{
    WaitTable& t = OfflineWaitTable();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(Park(t, Terminal(i), "body" + std::to_string(i)), 1);
    // Terminals 0, 1, 2, 3 become 0, 2, 3. The vacated last slot must be cleared, or two slots
    // would point to the same copy.
    RemoveOfflineWaitRequest(1);
    ASSERT_EQ(t.count, 3);
    EXPECT_EQ(std::string(t.slots[1].terminalId, 8), Terminal(2));
    EXPECT_EQ(t.slots[3].request, nullptr);
    EXPECT_EQ(t.slots[3].terminalId[0], 0);

    uint8_t out[kPosRequestMax];
    size_t length = 0;
    ASSERT_EQ(TakeWaitRequest(t, 0, out, sizeof out, &length), 1);
    // The 30-byte header plus the 5 characters of body0.
    EXPECT_EQ(length, 35u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 30, 5), "body0");
    // Taking a copy back also removes its slot, so terminals 2 and 3 are left and an index found
    // earlier no longer fits.
    ASSERT_EQ(t.count, 2);
    EXPECT_EQ(std::string(t.slots[0].terminalId, 8), Terminal(2));

    // Outside the slots in use: nothing changes.
    EXPECT_EQ(TakeWaitRequest(t, 2, out, sizeof out, &length), 0);
    RemoveOfflineWaitRequest(-1);
    RemoveOfflineWaitRequest(7);
    EXPECT_EQ(t.count, 2);
    // A slot whose copy is gone is only removed.
    NV_MemFree(t.slots[0].request);
    // The pointer is cleared because the slot would otherwise still refer to freed memory.
    t.slots[0].request = nullptr;
    // Returns 0 although the count drops from 2 to 1, so a caller must not read 0 as an unchanged
    // table.
    EXPECT_EQ(TakeWaitRequest(t, 0, out, sizeof out, &length), 0);
    EXPECT_EQ(t.count, 1);
}

TEST_F(RoutingTables, ParkingForOfflineCopiesTheCurrentRequestAsReceived)
{
    CorvanetModule& m = Module();
    const auto r = Request("TERM0009", "TRN:35");
    // This function takes no message argument: it reads the module's current exchange, so both the
    // bytes and the length must be in place before the call.
    std::memcpy(m.exchange.request, r.data(), r.size());
    m.exchange.requestLength = r.size();
    ASSERT_EQ(ParkRequestForOffline("EMP00001", "TERM0009"), 1);
    const WaitTableSlot& s = OfflineWaitTable().slots[0];
    ASSERT_EQ(s.length, r.size());
    EXPECT_EQ(std::memcmp(s.request, r.data(), r.size()), 0);
}

// The result only points to the caller's strings, which must live until InsertTimeoutEntry has
// run.
TimeoutEntryInput Entry(const char* terminal, const char* company, uint8_t code, uint8_t origin,
                        const char* nsu = "000001")
{
    // Leaves the card, message, block, date, time and key pointers null; the tests below insert
    // such entries and expect them to be taken.
    TimeoutEntryInput in = {};
    in.terminalId = terminal;
    in.companyCode = company;
    in.nsu = nsu;
    in.exchangeCode = code;
    in.origin = origin;
    in.seconds = 30;
    return in;
}

TEST_F(RoutingTables, TimeoutEntryKeepsItsFields)
{
    // Three header bytes come before the MTI, so 0200 is read from the fourth byte on.
    static const uint8_t message[] = {0x00, 0x00, 0x50, '0', '2', '0', '0', 'F', 'F'};
    static const uint8_t block[kModuleBlockSize] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2', '3', '4', '5'};
    static const uint8_t key[kEmvKeySize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    // The identifiers are longer than their fields on purpose. Terminal and company are cut to 8
    // characters and the NSU to 6, so 0000421234 is kept as 000042.
    TimeoutEntryInput in = Entry("TERM0001XX", "EMP00001YY", 16, 16, "0000421234");
    in.maskedCard = "411111******1111";
    in.message = message;
    in.messageLength = sizeof message;
    in.moduleBlock = block;
    in.date = "0305";
    in.time = "100000";
    in.r11 = 1;
    in.emvKey = key;
    ASSERT_EQ(InsertTimeoutEntry(in, 1000), 1);
    const TimeoutTableEntry& e = Timeouts().entries[0];
    // The time passed in plus the seconds of the entry: 1000 + 30.
    EXPECT_EQ(e.expiry, 1030);
    EXPECT_STREQ(e.terminalId, "TERM0001");
    EXPECT_STREQ(e.companyCode, "EMP00001");
    EXPECT_STREQ(e.nsu, "000042");
    EXPECT_STREQ(e.maskedCard, "411111******1111");
    EXPECT_STREQ(e.mti, "0200");
    EXPECT_STREQ(e.date, "0305");
    EXPECT_STREQ(e.time, "100000");
    EXPECT_EQ(std::memcmp(e.moduleBlock, block, sizeof block), 0);
    EXPECT_EQ(std::memcmp(e.emvKey, key, sizeof key), 0);
    EXPECT_EQ(e.exchangeCode, 16);
    EXPECT_EQ(e.origin, 16);
    EXPECT_EQ(e.r11, 1);

    // "0610" has no header; a message too short for an MTI leaves it empty.
    static const uint8_t m0610[] = {'0', '6', '1', '0', 'A'};
    in.message = m0610;
    in.messageLength = sizeof m0610;
    ASSERT_EQ(InsertTimeoutEntry(in, 0), 1);
    EXPECT_STREQ(Timeouts().entries[1].mti, "0610");
    // Only the header bytes are left within this length, so no MTI can be read, yet the entry is
    // still taken.
    in.messageLength = 3;
    in.message = message;
    ASSERT_EQ(InsertTimeoutEntry(in, 0), 1);
    EXPECT_STREQ(Timeouts().entries[2].mti, "");
}

TEST_F(RoutingTables, The1999thEntryIsTheLastOneTaken)
{
    // The same terminal goes in 1998 times and each call adds an entry. Unlike the wait tables,
    // this one does not replace an earlier entry of the same pair.
    for (int i = 0; i < kTimeoutTableSize - 1; ++i)
        ASSERT_EQ(InsertTimeoutEntry(Entry("TERM0001", "EMP00001", 16, 16), i), 1) << i;
    // Another terminal marks the last free place, so the check after the refused insert shows that
    // nothing was overwritten.
    ASSERT_EQ(InsertTimeoutEntry(Entry("TERM0002", "EMP00001", 16, 16), 0), 1);
    EXPECT_EQ(Timeouts().count, kTimeoutTableSize);
    EXPECT_EQ(InsertTimeoutEntry(Entry("TERM0003", "EMP00001", 16, 16), 0), 0);
    EXPECT_EQ(Timeouts().count, kTimeoutTableSize);
    EXPECT_STREQ(Timeouts().entries[kTimeoutTableSize - 1].terminalId, "TERM0002");
}

TEST_F(RoutingTables, RemovalKeepsTheOrderAndSearchesFindTheFirstMatch)
{
    static const uint8_t blockA[kModuleBlockSize] = {'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A', 'A'};
    static const uint8_t blockB[kModuleBlockSize] = {'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B'};
    TimeoutEntryInput a = Entry("TERM0001", "EMP00001", 1, 1, "000001");
    a.moduleBlock = blockA;
    TimeoutEntryInput b = Entry("TERM0002", "EMP00001", 16, 16, "000001");
    b.moduleBlock = blockB;
    // The three entries overlap on purpose: the first and third share terminal and block, the
    // first and second share the NSU. Each search thus has a near match it must pass over or rank
    // by order.
    TimeoutEntryInput c = Entry("TERM0001", "EMP00001", 17, 17, "000003");
    c.moduleBlock = blockA;
    ASSERT_EQ(InsertTimeoutEntry(a, 0), 1);
    ASSERT_EQ(InsertTimeoutEntry(b, 0), 1);
    ASSERT_EQ(InsertTimeoutEntry(c, 0), 1);

    int index = -1;
    ASSERT_EQ(procura_tab_timeout(kTimeoutByTerminal, "TERM0001", "EMP00001", &index), 1);
    EXPECT_EQ(index, 0);
    // The third argument depends on the kind of search: the company for a terminal, the module
    // block for an NSU. The NSU 000001 is in entries 0 and 1, and the block picks 1.
    ASSERT_EQ(procura_tab_timeout(kTimeoutByNsu, "000001", reinterpret_cast<const char*>(blockB), &index), 1);
    EXPECT_EQ(index, 1);
    // The NSU 000003 is in the table but with the other block, so both parts have to match.
    EXPECT_EQ(procura_tab_timeout(kTimeoutByNsu, "000003", reinterpret_cast<const char*>(blockB), &index), 0);
    EXPECT_EQ(procura_tab_timeout(kTimeoutByTerminal, "TERM0001", "EMP00002", &index), 0);
    // The pair is in the table, so the 0 comes from the unknown kind of search alone.
    EXPECT_EQ(procura_tab_timeout(3, "TERM0001", "EMP00001", &index), 0);

    RemoveTimeoutEntry(0);
    ASSERT_EQ(Timeouts().count, 2);
    EXPECT_STREQ(Timeouts().entries[0].terminalId, "TERM0002");
    EXPECT_STREQ(Timeouts().entries[1].nsu, "000003");
    // The entry behind the last one in use is cleared after the shift.
    EXPECT_EQ(Timeouts().entries[2].terminalId[0], 0);
    ASSERT_EQ(procura_tab_timeout(kTimeoutByTerminal, "TERM0001", "EMP00001", &index), 1);
    // The third entry has moved from 2 to 1 and is now the first match for its terminal, so
    // indexes found before a removal cannot be kept.
    EXPECT_EQ(index, 1);
    RemoveTimeoutEntry(5);
    EXPECT_EQ(Timeouts().count, 2);
}

TEST_F(RoutingTables, BusyRuleByExchangeCodeAndOrigin)
{
    struct Case {
        uint8_t code, origin;
        bool busy;
    } cases[] = {
        {1, 1, false},      // opening
        {8, 16, false},     // reversal
        {0x82, 16, false},  // advice of a card-declined transaction
        {12, 1, false},     // table load of an opening
        {12, 240, true},    // table load asked by the terminal
        {16, 16, true},
        {0x83, 16, true},
    };
    // Code 12 appears with both answers, so the code alone does not decide: origin 1 leaves the
    // terminal free and origin 240 makes it busy.
    for (const Case& c : cases) {
        // Without this, entries of earlier cases for the same terminal would still count and could
        // make a free case look busy.
        ResetRoutingTablesForTest();
        ASSERT_EQ(InsertTimeoutEntry(Entry("TERM0001", "EMP00001", c.code, c.origin), 0), 1);
        EXPECT_EQ(TerminalExchangeInProgress("TERM0001", "EMP00001"), c.busy ? 1 : 0) << int(c.code);
        EXPECT_EQ(TerminalExchangeInProgress("TERM0002", "EMP00001"), 0);
        EXPECT_EQ(TerminalExchangeInProgress("TERM0001", "EMP00002"), 0);
    }
    // An opening entered first does not hide the terminal's own exchange behind it.
    ResetRoutingTablesForTest();
    ASSERT_EQ(InsertTimeoutEntry(Entry("TERM0001", "EMP00001", 1, 1), 0), 1);
    ASSERT_EQ(InsertTimeoutEntry(Entry("TERM0001", "EMP00001", 16, 16), 0), 1);
    // The rule has to go on past an entry that does not count as busy; stopping at the first match
    // for the terminal would give 0 here.
    EXPECT_EQ(TerminalExchangeInProgress("TERM0001", "EMP00001"), 1);
}

// Swallows the frame, so the send needs no connection.
void DropFrame(uint8_t, const char*, const void*, size_t) {}

TEST_F(RoutingTables, AHostSendClearsTheWholeContext)
{
    const RoutingHooks hooks = {nullptr, nullptr, nullptr, DropFrame};
    SetRoutingHooks(&hooks);
    TransactionContext& c = Context();
    // Fills the context with a non-zero pattern, so a byte that the send does not clear is seen.
    std::memset(&c, 0xA5, sizeof c);
    SendHostMessage(0, "00000001", "x", 1);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&c);
    // Compares raw bytes and not fields, so a member added later is covered as well; the index in
    // the message tells where clearing stopped.
    for (size_t i = 0; i < sizeof c; ++i) ASSERT_EQ(p[i], 0) << i;
}

}  // namespace
