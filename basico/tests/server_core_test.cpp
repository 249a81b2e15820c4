// Server-core contract: queue names, company-record paths and fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server_core.h"

TEST(PosQueueName, ModuleIdInBase36)
{
    // Ids are written in base 36 with small letters and no padding: 35 is "z", 40 = 1 * 36 + 4 is
    // "14", and the largest id, 36^4 - 1 = 1679615, is "zzzz".
    struct Case { PosQueue which; int id; const char* name; } cases[] = {
        {PosQueue::Input, 5, "Tarvo/queues/pdvwr.5"},
        {PosQueue::Output, 5, "Tarvo/queues/pdvrd.5"},
        {PosQueue::Input, 0, "Tarvo/queues/pdvwr.0"},
        {PosQueue::Input, 35, "Tarvo/queues/pdvwr.z"},
        {PosQueue::Output, 40, "Tarvo/queues/pdvrd.14"},
        {PosQueue::Input, kPosQueueMaxModuleId, "Tarvo/queues/pdvwr.zzzz"},
    };
    for (const auto& c : cases) {
        char name[kPosQueueNameMax];
        ASSERT_EQ(BuildPosQueueName(c.which, c.id, name, sizeof name), 0) << c.id;
        EXPECT_STREQ(name, c.name);
    }
}

TEST(PosQueueName, RefusesIdsOutOfRangeAndSmallBuffers)
{
    // Starts non-empty so that the check for "" shows the refusal clearing it.
    char name[kPosQueueNameMax] = "x";
    EXPECT_EQ(BuildPosQueueName(PosQueue::Input, -1, name, sizeof name), NV_EINVAL);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(BuildPosQueueName(PosQueue::Input, kPosQueueMaxModuleId + 1, name, sizeof name), NV_EINVAL);
    char small[20];  // room for the prefix but not the id and terminator
    EXPECT_EQ(BuildPosQueueName(PosQueue::Input, 5, small, sizeof small), NV_ERANGE);
    EXPECT_STREQ(small, "");
    // With size 0 not even the terminator may be written.
    EXPECT_EQ(BuildPosQueueName(PosQueue::Input, 5, nullptr, 0), NV_ERANGE);
}

TEST(CompanyRecordPath, OnlyEightLettersOrDigitsMakeAPath)
{
    char path[64];
    ASSERT_EQ(BuildCompanyRecordPath("ABCD1234", path, sizeof path), 0);
    EXPECT_STREQ(path, "config/ABCD1234.cnf");

    // Besides wrong lengths, the list has path characters that could lead out of config/, a blank,
    // and a byte above 127, which is negative where char is signed.
    for (const char* bad : {"ABC", "ABCD12345", "../x1234", "AB/D1234", "ABCD 234", "", "ABCD123\xe9"}) {
        // Refilled for each case, otherwise the empty string left by the previous refusal would
        // pass the check.
        std::strcpy(path, "unchanged");
        EXPECT_EQ(BuildCompanyRecordPath(bad, path, sizeof path), NV_EINVAL) << bad;
        EXPECT_STREQ(path, "") << bad;
    }
    EXPECT_EQ(BuildCompanyRecordPath(nullptr, path, sizeof path), NV_EINVAL);
    char small[19];  // "config/ABCD1234.cnf" needs 20
    EXPECT_EQ(BuildCompanyRecordPath("ABCD1234", small, sizeof small), NV_ERANGE);
}

TEST(CompanyRecord, FieldsAreReadLittleEndianAtTheirOffsets)
{
    uint8_t rec[kCompanyRecordSize] = {};
    rec[0] = 0x10;  // 272
    rec[1] = 0x01;
    rec[16] = 0x2C;  // 300 seconds
    rec[17] = 0x01;
    // Low byte first: 0x10 + 0x01 * 256 = 272, and 0x2C + 0x01 * 256 = 300.
    EXPECT_EQ(CompanyRecordVersion(rec), 272);
    EXPECT_EQ(CompanyRecordAnswerTimeout(rec), 300);

    // Block n starts at 100 + 16 * n and uses 15 bytes. Block 35 ends at 675; block 36 would start
    // at 676 and end at 691.
    EXPECT_EQ(CompanyRecordModuleBlock(rec, 0), rec + 100);
    EXPECT_EQ(CompanyRecordModuleBlock(rec, 5), rec + 180);
    EXPECT_EQ(CompanyRecordModuleBlock(rec, 35), rec + 660);
    EXPECT_EQ(CompanyRecordModuleBlock(rec, 36), nullptr) << "its 15 bytes would end past 688";
    // Offset 84 would still be inside the record, so a negative index has to be refused by itself.
    EXPECT_EQ(CompanyRecordModuleBlock(rec, -1), nullptr);
    EXPECT_EQ(CompanyRecordModuleBlock(rec, 1000000), nullptr);
}

TEST(CompanyRecord, UsableModuleBlocks)
{
    // Fifteen zeros or fifteen blanks mean an unused block, while a mix of the two counts as
    // usable. The literal with the zero byte is split so that the digits after it are not read as
    // part of the octal escape.
    struct Case { const char* block; bool usable; } cases[] = {
        {"ESTAB0000000001", true},
        {"000000000000000", false},
        {"               ", false},
        {"0000000 0000000", true},
        {"ESTAB\0" "000000001", false},  // a zero byte inside
    };
    for (const auto& c : cases) {
        uint8_t block[16] = {};
        // Copies by count because one case holds a zero byte, where a string copy would stop.
        std::memcpy(block, c.block, 15);
        EXPECT_EQ(IsUsableModuleBlock(block), c.usable) << c.block;
    }
}
