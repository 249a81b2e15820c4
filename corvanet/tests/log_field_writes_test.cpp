// The builders write into the log records in preparation only the fields they keep: every other
// byte of the main record and of the complement (named or not) stays as it was. And the build
// inputs read from the main record's image are those of the decoded record.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "builder_fixture.h"

namespace {

class LogFieldWrites : public fbtest::BuilderTest {
protected:
    // Both records filled with a byte no builder writes.
    void Pattern()
    {
        std::memset(Module().logRecord[0], 0xA5, kLogRecordSize);
        std::memset(Module().logComplement[0], 0xA5, kLogComplementSize);
    }
    // The bytes of a record that differ from the pattern, as [offset, end) runs.
    static std::vector<std::pair<size_t, size_t>> Changed(const uint8_t* image, size_t size)
    {
        std::vector<std::pair<size_t, size_t>> runs;
        for (size_t i = 0; i < size; ++i) {
            if (image[i] == 0xA5) continue;
            if (!runs.empty() && runs.back().second == i)
                runs.back().second = i + 1;
            else
                runs.emplace_back(i, i + 1);
        }
        return runs;
    }
    static std::pair<size_t, size_t> Place(size_t member)
    {
        const LogFieldPosition p = LogComplementFieldOf(member);
        return {p.offset, p.offset + p.width};
    }
};

TEST_F(LogFieldWrites, BitsFortySevenAndFortyEightTouchOnlyTheComplementFieldsTheyKeep)
{
    TransactionContext& ctx = Context();
    ctx.SecurityCodeWaived = 1;  // read by chip: bit 47 keeps the chip's extra codes
    ctx.TrnCode = 48;
    std::memcpy(ctx.ChipExtraCodes, "07", 2);
    std::snprintf(ctx.PinpadVersion, sizeof ctx.PinpadVersion, "%s", "107");
    std::snprintf(ctx.SpecialData, sizeof ctx.SpecialData, "%s", "ESP1");
    std::snprintf(ctx.DeviceData4, sizeof ctx.DeviceData4, "%s", "ABCDEFGH");
    ctx.CipherFlags[0] = 1;
    std::memcpy(ctx.CipherKind, "51", 3);

    Pattern();
    // The log code stays the pattern's (not a cancellation): bit 47 takes the chip sub-field.
    ASSERT_EQ(Field(BuildBit47a, 47).rc, 0);
    EXPECT_TRUE(Changed(Module().logRecord[0], kLogRecordSize).empty());
    using Runs = std::vector<std::pair<size_t, size_t>>;
    const Runs expected47 = {Place(offsetof(TransactionLogComplement, deviceData4)),
                             Place(offsetof(TransactionLogComplement, bit47Sub003First)),
                             Place(offsetof(TransactionLogComplement, bit47Sub003Second)),
                             Place(offsetof(TransactionLogComplement, chipExtraCodes))};
    EXPECT_EQ(Changed(Module().logComplement[0], kLogComplementSize), expected47);
    const TransactionLogComplement c = Complement();
    EXPECT_EQ(std::string(c.deviceData4, 20), "ABCDEFGH            ");
    EXPECT_EQ(std::string(c.bit47Sub003First, 9), "ESP1     ");
    EXPECT_EQ(std::string(c.bit47Sub003Second, 9), "107      ");
    EXPECT_EQ(std::string(c.chipExtraCodes, 2), "07");

    Pattern();
    ASSERT_EQ(Field(BuildBit48g, 48).rc, 0);
    EXPECT_TRUE(Changed(Module().logRecord[0], kLogRecordSize).empty());
    const Runs expected48 = {Place(offsetof(TransactionLogComplement, chipExtraCodes)),
                             Place(offsetof(TransactionLogComplement, debitBlock))};
    EXPECT_EQ(Changed(Module().logComplement[0], kLogComplementSize), expected48);
    EXPECT_EQ(std::string(Complement().debitBlock, 2), "S5");
}

TEST_F(LogFieldWrites, BuildInputsFromTheImageAreThoseOfTheDecodedRecord)
{
    struct Case {
        uint8_t code;
        const char* processingCode;
        uint8_t billPayment;
    };
    const Case cases[] = {{48, "003000", '0'}, {64, "900800", '1'}, {0, "", 0}, {255, "ABCDEF", 0xFF}};
    for (const Case& c : cases) {
        TransactionLogRecord r = {};
        std::memset(r.image, 0x5A, sizeof r.image);
        r.code = c.code;
        std::memcpy(r.processingCode, c.processingCode, std::strlen(c.processingCode));
        r.billPayment = c.billPayment;
        uint8_t image[kLogRecordSize];
        EncodeLogRecord(r, image);
        PrepareHostBuildInputs(nullptr, 0, r, nullptr);
        const HostBuildInputs decoded = CurrentHostBuildInputs();
        std::memset(&CurrentHostBuildInputs(), 0, sizeof(HostBuildInputs));
        PrepareHostBuildInputsFromImage(nullptr, 0, image, nullptr);
        const HostBuildInputs& inPlace = CurrentHostBuildInputs();
        EXPECT_EQ(inPlace.logTransactionCode, decoded.logTransactionCode) << int(c.code);
        EXPECT_STREQ(inPlace.logProcessingCode, decoded.logProcessingCode) << int(c.code);
        EXPECT_EQ(inPlace.logBillPaymentMarker, decoded.logBillPaymentMarker) << int(c.code);
        EXPECT_EQ(inPlace.logTransactionCode, c.code);
        EXPECT_STREQ(inPlace.logProcessingCode, c.processingCode);
    }
}

}  // namespace
