// The bank module's company index: keys (cut and upper-cased), data created zeroed, walks and
// their results, removals through the release hooks, parked messages (replaced, taken once, bounded
// by the bytes given), and the last-use times; and the company table with the bank's entry size.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "company_index.h"
#include "company_table.h"
#include "framework_test_support.h"
#include "nv_memory.h"

namespace {

// Drives the company index through its calls: data blocks kept by company and by terminal, parked
// messages, and last-use times. The fixture starts the index with the sizes of CompanyData (24
// bytes) and int64_t, so the tests cast the returned pointers to these two types. The index
// belongs to the whole process and accepts one initialisation, hence the reset before and after
// each test. The last test works on the separate company table and needs no index.
struct CompanyData {
    int32_t counter;
    char name[20];
};

// The release hooks are plain function pointers without a user argument, so they record their
// calls here.
std::vector<std::string> g_released;

class CompanyIndexTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CompanyIndexResetForTest();
        g_released.clear();
        ASSERT_EQ(CompanyIndexInit(sizeof(CompanyData), sizeof(int64_t), 7), NV_SUCCESS);
    }
    void TearDown() override
    {
        // Puts back the real clock that a test may have replaced, so that no later test runs on
        // fake time.
        NV_SyscallReset();
        CompanyIndexResetForTest();
    }
};

// Builds a 30-byte header followed by the body: company at 4 to 11, terminal at 20 to 27, length
// at 28 and 29 with the low byte first. "primeira" gives length 8 and 38 bytes in all. Both codes
// must have at least 8 characters, and the body must stay below 256 bytes because the high length
// byte is fixed at 0.
std::vector<char> Message(const char* company, const char* terminal, const std::string& body)
{
    std::string m(30, ' ');
    std::memcpy(&m[4], company, 8);
    std::memcpy(&m[20], terminal, 8);
    m[28] = char(body.size());
    m[29] = 0;
    m += body;
    return std::vector<char>(m.begin(), m.end());
}

// Uses no fixture, since its SetUp would initialise the index.
TEST(CompanyIndexNotReady, RefusesEverything)
{
    CompanyIndexResetForTest();
    EXPECT_EQ(GetCompanyData("EMP"), nullptr);
    EXPECT_EQ(CompanyIndexSetReleaseHooks(nullptr, nullptr), NV_EINVAL);
    // A non-null start shows that the output is cleared even when the call is refused.
    void* m = reinterpret_cast<void*>(1);
    EXPECT_EQ(TakeParkedMessageByKey(&m, "X"), NV_EINVAL);
    EXPECT_EQ(m, nullptr);
}

TEST_F(CompanyIndexTest, CompanyDataIsCreatedZeroedAndFoundCaseBlind)
{
    auto* a = static_cast<CompanyData*>(GetCompanyData("emp00007"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->counter, 0);
    a->counter = 5;
    EXPECT_EQ(GetCompanyData("EMP00007"), a);
    EXPECT_EQ(GetCompanyData("EMP00007-and-more"), a);  // cut to 8 characters
    // The block is aligned for int64_t although CompanyData alone needs only 4 bytes.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(int64_t), 0u);
    EXPECT_EQ(CompanyIndexInit(4, 4, 0), NV_EINVAL);  // once
}

TEST_F(CompanyIndexTest, TerminalKeysAndTheWalkOfACompany)
{
    auto* t = static_cast<int64_t*>(GetTerminalData("emp00007", 42));
    ASSERT_NE(t, nullptr);
    *t = 99;
    // A terminal key is the upper-cased company followed by the number in eight digits: "emp00007"
    // and 42 give EMP0000700000042.
    EXPECT_EQ(GetTerminalDataByKey("EMP0000700000042"), t);
    GetTerminalData("EMP00007", 7);
    // A terminal of another company: the walk of EMP00007 must leave it out, while the walk over
    // all terminals counts it, giving 3.
    GetTerminalData("EMP00008", 1);

    struct Seen {
        std::vector<std::string> codes;
        std::vector<int32_t> numbers;
    } seen;
    ASSERT_EQ(ForEachTerminalOfCompany(
                  [](void*, const char* code, int32_t number, void* user) {
                      auto* s = static_cast<Seen*>(user);
                      s->codes.push_back(code);
                      s->numbers.push_back(number);
                      return 0;
                  },
                  "emp00007", &seen),
              NV_SUCCESS);
    EXPECT_EQ(seen.codes, (std::vector<std::string>{"EMP00007", "EMP00007"}));
    // The walk follows key order, not creation order: 00000007 comes before 00000042 although 42
    // was created first.
    EXPECT_EQ(seen.numbers, (std::vector<int32_t>{7, 42}));

    int count = 0;
    ASSERT_EQ(ForEachTerminal(
                  [](void*, void*, void* user) {
                      ++*static_cast<int*>(user);
                      return 0;
                  },
                  &count),
              NV_SUCCESS);
    EXPECT_EQ(count, 3);
    // The first non-zero visitor result ends the walk and is its result; 301 counts as 0.
    EXPECT_EQ(ForEachTerminal([](void*, void*, void*) { return 12; }, nullptr), 12);
    EXPECT_EQ(ForEachTerminal([](void*, void*, void*) { return int(NV_FINISHED); }, nullptr), NV_SUCCESS);
}

TEST_F(CompanyIndexTest, RemovalsCallTheHooksWithTheData)
{
    // The hooks read the name and the number, so the data must still be intact when they are
    // called.
    ASSERT_EQ(CompanyIndexSetReleaseHooks(
                  [](void* data) { g_released.push_back(std::string("C:") + static_cast<CompanyData*>(data)->name); },
                  [](void* data) { g_released.push_back("T:" + std::to_string(*static_cast<int64_t*>(data))); }),
              NV_SUCCESS);
    auto* c = static_cast<CompanyData*>(GetCompanyData("EMPA"));
    std::strcpy(c->name, "A");
    *static_cast<int64_t*>(GetTerminalData("EMPA", 1)) = 11;
    // Removing the company leaves its terminals alone: the next call still finds terminal 1, and
    // its hook runs second.
    EXPECT_EQ(RemoveCompany("empa"), NV_SUCCESS);
    EXPECT_EQ(RemoveTerminal("EMPA", 1), NV_SUCCESS);
    // A second removal finds nothing and calls no hook, so g_released keeps two entries.
    EXPECT_EQ(RemoveTerminal("EMPA", 1), NV_ENOENT);
    EXPECT_EQ(g_released, (std::vector<std::string>{"C:A", "T:11"}));
    int visits = 0;
    ForEachCompany(
        [](void*, void*, void* user) {
            ++*static_cast<int*>(user);
            return 0;
        },
        &visits);
    EXPECT_EQ(visits, 0);
}

TEST_F(CompanyIndexTest, ParkedMessagesAreReplacedAndTakenOnce)
{
    // Both messages have the same company, terminal and length, so they share one key and only the
    // body tells which one was kept.
    const auto first = Message("EMP00001", "TERM0001", "primeira");
    const auto second = Message("EMP00001", "TERM0001", "segunda!");
    ASSERT_EQ(ParkMessageByTerminal(first.data(), first.size()), NV_SUCCESS);
    ASSERT_EQ(ParkMessageByTerminal(second.data(), second.size()), NV_SUCCESS);
    EXPECT_EQ(HasParkedMessage("emp00001term0001"), NV_SUCCESS);
    EXPECT_EQ(HasParkedMessage("EMP00001"), NV_ENODATA);  // exact keys only

    void* got = nullptr;
    // NV_CONTINUE means that a message was handed over; NV_SUCCESS, as in the repeated call below,
    // means there was none.
    ASSERT_EQ(TakeParkedMessageByKey(&got, "EMP00001"), NV_CONTINUE);  // first key with the prefix
    ASSERT_NE(got, nullptr);
    // Reads one byte more than the message, because the copy handed over ends with an added zero.
    EXPECT_EQ(std::string(static_cast<char*>(got), second.size() + 1),
              std::string(second.begin(), second.end()) + std::string(1, '\0'));
    // The caller owns a message it has taken and has to free it.
    NV_MemFree(got);
    got = reinterpret_cast<void*>(1);
    EXPECT_EQ(TakeParkedMessageByKey(&got, "EMP00001"), NV_SUCCESS);
    EXPECT_EQ(got, nullptr);

    ASSERT_EQ(ParkMessageByTerminalAndNumber(first.data(), first.size(), 42), NV_SUCCESS);
    // The number stands between company and terminal in this key, again as eight digits.
    EXPECT_EQ(HasParkedMessage("EMP0000100000042TERM0001"), NV_SUCCESS);
    // The shorter key also begins with the company and number asked for next, so two messages
    // match and one take hands over only one of them.
    ASSERT_EQ(ParkMessage(first.data(), first.size(), "emp0000100000042"), NV_SUCCESS);
    ASSERT_EQ(TakeParkedMessage(&got, "EMP00001", 42), NV_CONTINUE);
    NV_MemFree(got);
    EXPECT_EQ(TouchParkedMessages(nullptr), NV_SUCCESS);
}

TEST_F(CompanyIndexTest, WhatIsParkedByTerminalIsTakenByCompany)
{
    const auto byTerminal = Message("EMP00002", "TERM0002", "um");
    const auto byNumber = Message("EMP00003", "TERM0003", "dois");
    ASSERT_EQ(ParkMessageByTerminal(byTerminal.data(), byTerminal.size()), NV_SUCCESS);
    ASSERT_EQ(ParkMessageByTerminalAndNumber(byNumber.data(), byNumber.size(), 7), NV_SUCCESS);
    void* got = nullptr;
    // Searches by company and number as a prefix, so the taker need not know the terminal that
    // ends the key.
    ASSERT_EQ(TakeParkedMessage(&got, "EMP00003", 7), NV_CONTINUE);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::memcmp(got, byNumber.data(), byNumber.size()), 0);
    NV_MemFree(got);
    got = nullptr;
    ASSERT_EQ(TakeParkedMessageByCode(&got, "emp00002"), NV_CONTINUE);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::memcmp(got, byTerminal.data(), byTerminal.size()), 0);
    NV_MemFree(got);
    EXPECT_EQ(TakeParkedMessageByCode(&got, "EMP00002"), NV_SUCCESS);  // taken once
    EXPECT_EQ(got, nullptr);
}

TEST_F(CompanyIndexTest, ParkingRefusesALengthWordPastTheBytesGiven)
{
    auto msg = Message("EMP00001", "TERM0001", "abc");
    // The length word now claims 200 bytes of body while only 3 follow the header.
    msg[28] = char(200);
    EXPECT_EQ(ParkMessage(msg.data(), msg.size(), "K"), NV_EINVAL);
    EXPECT_EQ(HasParkedMessage("K"), NV_ENODATA);
    // With 29 bytes the header itself is incomplete, as the length word takes bytes 28 and 29.
    EXPECT_EQ(ParkMessageByTerminal(msg.data(), 29), NV_EINVAL);
}

TEST_F(CompanyIndexTest, LookupsRefreshTheLastUse)
{
    fwtest::g_fakeNow = 1000;
    // With the fake clock the test sets the time itself and can compare last-use values exactly.
    nv_sys.clock_gettime = fwtest::FakeClock;
    void* data = GetCompanyData("EMPT");
    EXPECT_EQ(CompanyIndexLastUse(data), 1000);
    fwtest::g_fakeNow = 1500;
    // Being visited counts as use, even when the visitor does nothing with the data.
    ForEachCompany([](void*, void*, void*) { return 0; }, nullptr);
    EXPECT_EQ(CompanyIndexLastUse(data), 1500);
    fwtest::g_fakeNow = 1600;
    GetCompanyData("empt");
    EXPECT_EQ(CompanyIndexLastUse(data), 1600);
}

TEST(BankCompanyTable, CompactingWhenEveryEntryIsRefused)
{
    int32_t count = 0, limit = 0;
    void* table = InicializaTabEmpresas(&count, &limit, 336);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(limit, 2000);
    std::memset(table, 'x', 336 * 3);
    // The caller keeps the count, so the test sets it to match the three entries just filled.
    count = 3;
    CompactaTabEmpresas([](const void*) { return 0; }, nullptr, &count, table);
    EXPECT_EQ(count, 0);
    const auto* bytes = static_cast<const uint8_t*>(table);
    // All 1008 bytes of the three refused entries must be zero, not only the first byte of each.
    for (size_t i = 0; i < 336 * 3; ++i) ASSERT_EQ(bytes[i], 0) << i;
    NV_MemFree(table);
}

}  // namespace
