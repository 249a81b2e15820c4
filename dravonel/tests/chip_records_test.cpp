// The chip records of the bank module's replies: "R21" by key mode, AID and BIN group with its
// host key masked in the audit copy, "R11" with and without field-55 data, the chip test of a
// track and the removal of the tags the module keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "audit.h"
#include "bank_test_support.h"
#include "chip_records.h"
#include "interpdv.h"
#include "nv_memory.h"
#include "tlv_walker.h"

namespace {

// Builds chip records into local buffers and compares them with literal text, so that their layout
// is pinned byte by byte. A built item opens with four bytes (1, 'X' and a 16-bit length, low byte
// first) and goes on as text. The fixture gives one company entry a code and a host key; a test
// that needs AID records hangs a table on that entry, and the teardown frees it. The track and tag
// tests work on plain strings and need no fixture.
const char kKey[] = "0123456789ABCDEF0123456789ABCDEF";

std::string Item(const uint8_t* out, size_t size)
{
    return std::string(reinterpret_cast<const char*>(out), size);
}

// An AID record: the AID's byte length at 8-9, its text from 10, the floor limit at 156.
std::string AidRecord(const char* aid, const char* floorLimit)
{
    std::string r(kAidRecordSize, '0');
    const size_t n = std::strlen(aid);
    // Two hex digits make one byte, so a 14-digit AID gives "07" here and a 10-digit one "05".
    // Whatever is not overwritten stays '0'.
    r[8] = char('0' + n / 2 / 10);
    r[9] = char('0' + n / 2 % 10);
    r.replace(10, n, aid);
    r.replace(kAidFloorLimitOffset, 8, floorLimit);
    return r;
}

class ChipRecords : public banktest::BankTree {
protected:
    void SetUp() override
    {
        BankTree::SetUp();
        std::memset(&company_, 0, sizeof company_);
        std::memcpy(company_.companyCode, "EMP00001", 8);
        // 33 bytes are the 32 hex digits and the terminator.
        std::memcpy(company_.signOnKey, kKey, 33);
    }
    void TearDown() override
    {
        // Goes before the base teardown, undoing SetUp in reverse order.
        FreeAcquirerTables(&company_.tables);
        BankTree::TearDown();
    }
    // Call it once per test at most: a second call would overwrite the pointer to the first block.
    // The count must equal the number of records joined in the string.
    void Aids(const std::string& records, uint16_t count)
    {
        company_.tables.aids = static_cast<char*>(NV_MemMalloc(records.size()));
        std::memcpy(company_.tables.aids, records.data(), records.size());
        company_.tables.aid_count = count;
    }
    CompanyTableEntry company_;
};

TEST_F(ChipRecords, R21ByKeyModeAndGroupWithoutAidTable)
{
    // This list is 102 characters long and the one for group "001" is 72. Both end in the same
    // twelve tags (40 characters), the ones that RemoveKeptChipTags takes out of the chip data.
    const std::string other =
        "9F269F279F109F379F36959A9C9F025F2A829F1A9F345F249F159F335F28845F20509B5F348E9F0E9F0D9FDF9F359F459F4C5A";
    const std::string group001 = "9F1A959C829F109F269F279F369F37845F20509B5F348E9F0E9F0D9FDF9F359F459F4C5A";
    struct Case {
        int32_t mk;
        const char* group;
        const char* head;
        const std::string& tags;
    } cases[] = {{2, "002", "001003", other}, {3, "002", "001110", other}, {1, "001", "001114", group001},
                 {0, "999", "001114", other}};
    for (const Case& c : cases) {
        company_.mkUsed = c.mk;
        uint8_t out[300];
        std::memset(out, 0xEE, sizeof out);
        const size_t n = BuildChipParamsR21(out, c.group, &company_, "A0000000031010", nullptr);
        // The fixed part is 4 header bytes and 71 characters of text (6+6+32+1+8+2+8+2+3+3), so a
        // 102-character list gives 177 bytes and a 72-character one 147.
        ASSERT_EQ(n, c.tags.size() + 75) << c.mk;
        EXPECT_EQ(out[0], 1);
        EXPECT_EQ(out[1], 'X');
        EXPECT_EQ(size_t(out[2] | out[3] << 8), c.tags.size() + 71) << "the length field counts code and body";
        const std::string length = c.tags.size() == 72 ? "072" : "102";
        const std::string expected = std::string("R21000") + c.head + kKey + "1" + "00000000" + "00" + "00000000" +
                                     "00" + "000" + length + c.tags;
        EXPECT_EQ(Item(out + 4, n - 4), expected) << c.mk << " " << c.group;
        EXPECT_EQ(out[n], 0xEE) << "nothing written past the item";
    }
}

TEST_F(ChipRecords, R21CarriesTheFloorLimitOfTheFirstMatchingAid)
{
    // Table order matters: "A0000000031010" fits both the second and the third record and must get
    // the second's limit, while "A0000000039999" differs from the 7-byte AID and falls through to
    // the 5-byte one.
    Aids(AidRecord("A0000000041010", "00005000") + AidRecord("A0000000031010", "00001000") +
             AidRecord("A000000003", "00009999"),
         3);
    struct Case {
        const char* aid;
        const char* floorLimit;
    } cases[] = {
        {"A0000000031010", "00001000"},
        {"A000000003101002", "00001000"},  // the record's AID is the start of the text
        {"A0000000039999", "00009999"},
        {"A00000000310", "00009999"},      // shorter than the 7-byte AID: only the 5-byte one fits
        {"B0000000031010", "00000000"},
        {"", "00000000"},
    };
    for (const Case& c : cases) {
        uint8_t out[300];
        const size_t n = BuildChipParamsR21(out, "002", &company_, c.aid, nullptr);
        ASSERT_GT(n, 50u);
        // The floor limit starts at byte 49 of the item, after the header, "R21", "000", the
        // six-digit head, the key and the "1".
        EXPECT_EQ(Item(out + 4 + 3 + 3 + 6 + 32 + 1, 8), c.floorLimit) << c.aid;
    }
    EXPECT_EQ(FindAidRecord(nullptr, "A0000000031010", 7), nullptr);
    const char* found = FindAidRecord(&company_, "A0000000031010", 7);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, company_.tables.aids + kAidRecordSize);
}

TEST_F(ChipRecords, R21HostKeyIsMarkedForTheAuditCopy)
{
    // The field list outlives a single build, so it is emptied first to make the count of 1 come
    // from this item alone, and again at the end for the tests that follow.
    ClearPdvReplyFields();
    uint8_t* reply = Bank().reply;
    // The last argument is the start of the whole reply: the recorded offset counts from there,
    // not from the item, hence the 40 added below.
    const size_t n = BuildChipParamsR21(reply + 40, "002", &company_, "A0000000031010", reply);
    ASSERT_GT(n, 0u);
    MessageFieldList list;
    GetMessageFieldList(0, &list);
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(list.fields[0].offset, 40 + kR21KeyOffset);
    EXPECT_EQ(list.fields[0].length, 32);
    EXPECT_EQ(Item(reply + list.fields[0].offset, 32), kKey);
    ClearPdvReplyFields();
}

// After two leading digits the body holds the response code, a three-digit length with the
// field-55 text, "000", and a three-digit length with the tag list. With 16 characters of data
// that reads "05", "016", the data, "000", "062"; without data the first length is "000" and
// nothing follows it. The tag lists are those of "R21" without their last 40 characters.
TEST_F(ChipRecords, R11WithAndWithoutHostChipData)
{
    struct Case {
        const char* field55;
        const char* code;
        char result;
        const char* group;
        std::string body;
    } cases[] = {
        {"9F2701809F360200", "05", '0', "002",
         "00050169F2701809F3602000000629F269F279F109F379F36959A9C9F025F2A829F1A9F345F249F159F335F2884"},
        {nullptr, "00", '1', "001", "11000000000329F1A959C829F109F269F279F369F3784"},
    };
    for (const Case& c : cases) {
        uint8_t out[300];
        std::memset(out, 0xEE, sizeof out);
        const size_t n =
            BuildChipTagsR11(out, c.field55, c.field55 ? std::strlen(c.field55) : 0, c.code, c.result, c.group);
        ASSERT_EQ(n, c.body.size() + 7);
        // The explicit size and the appended '\0' compare the high length byte too; it is zero
        // because both items are shorter than 256 bytes.
        EXPECT_EQ(Item(out, 4), std::string("\x01X", 2) + char(n - 4) + '\0');
        EXPECT_EQ(Item(out + 4, n - 4), "R11" + c.body);
        EXPECT_EQ(out[n], 0xEE);
    }
}

// The deciding digit is the fifth after '=', behind the four-digit expiry: 2 or 6 means a chip.
// "2812" ends before it and gives 0, "28122" just reaches it and gives 1. A 'D' separator is not
// accepted.
TEST(ChipTrack, ServiceCodeDecidesTheChip)
{
    struct Case {
        const char* track;
        int chip;
    } cases[] = {
        {";4111111111111111=28122011234", 1}, {"4111111111111111=28126011234", 1},
        {"4111111111111111=28121011234", 0},  {"4111111111111111=2812", 0},
        {"4111111111111111=28122", 1},        {"4111111111111111D28122011234", 0},
        {"", 0},                              {nullptr, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(CardHasChip(c.track), c.chip) << (c.track ? c.track : "null");
}

TEST(ChipTrack, KeptTagsLeaveTheChipData)
{
    const uint32_t kept[] = {0x50, 0x9B, 0x5F20, 0x5F34, 0x8E, 0x9F0E, 0x9F0D, 0x9FDF, 0x9F35, 0x9F45, 0x9F4C, 0x5A};
    std::string data = "9F2608AABBCCDDEEFF0011"
                       "5A0841111111111111115004564953419B0268005F200A4A4F414F2053494C56415F3401018E0400000000"
                       "9F0E0500000000009F0D0500000000009FDF01019F3501229F45020000"
                       "9F4C08112233445566778882021C00"
                       "5A084111111111111111";  // twice: every copy goes
    RemoveKeptChipTags(data.data());
    // The removal shortens the text in place and the string object still has its old size, so it
    // is cut at the new terminator before the comparison.
    data.resize(std::strlen(data.c_str()));
    for (uint32_t tag : kept) EXPECT_EQ(FindTlvTagHex(data.c_str(), tag, nullptr), nullptr) << std::hex << tag;
    EXPECT_EQ(data, "9F2608AABBCCDDEEFF001182021C00");
    RemoveKeptChipTags(nullptr);
}

}  // namespace
