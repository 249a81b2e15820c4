// The chip results of a request: the registers of the "DPCHIP:" text and the "CSEG:" text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chip_results.h"
#include "bank_test_support.h"

namespace {

class ChipResults : public banktest::BankTree {
protected:
    int Read(const std::vector<std::string>& fields)
    {
        BankModule& b = Bank();
        const std::vector<uint8_t> r = banktest::Request(fields, kPdvChipMessageType, 32);
        std::memset(b.request, 0, sizeof b.request);
        std::memcpy(b.request, r.data(), r.size());
        std::memset(&b.context, 0, sizeof b.context);
        std::memset(b.requestLog.main, 0, sizeof b.requestLog.main);
        b.requestLog.main[kLogSignatureLine] = kUntouched;
        return read_chip_results(b.request, r.size());
    }
    static constexpr uint8_t kPdvChipMessageType = 129;
    static constexpr uint8_t kUntouched = 9;
};

TEST_F(ChipResults, RegistersGiveTheFlagTextReasonAndSignature)
{
    struct Case {
        const char* text;
        const char* flag;
        const char* reason;
        uint8_t signature;
        const char* panSequence;
        const char* prefix;
    } cases[] = {
        {"DPCHIP:04003211", "059?1?", "2", 1, "", ""},
        {"DPCHIP:04003200", "051?0?", "2", 0, "", ""},
        {"DPCHIP:04003110", "?1?", "1", 1, "", ""},
        // Register 04 shorter than the bytes it is read at.
        {"DPCHIP:040012", "051?0?", "2", kUntouched, "", ""},
        {"DPCHIP:04000", "?0?", "", kUntouched, "", ""},
        // Register 03: PAN sequence at 9-10, "801" when its third byte is 1 or 2; 05 decides last.
        {"DPCHIP:0301101200000007;05004x1x1", "059", "1", kUntouched, "07", "012"},
        {"DPCHIP:03003011", "801", "", kUntouched, "", "011"},
        {"DPCHIP:03003000", "", "", kUntouched, "", "000"},
        {"DPCHIP:05002x1", "051", "1", kUntouched, "", ""},
        {"DPCHIP:05004x2x1", "", "2", kUntouched, "", ""},
        // An unknown register is skipped; the walk goes on behind it.
        {"DPCHIP:09002zz;04003211", "059?1?", "2", 1, "", ""},
        // A register announcing more than is left ends the walk before it is read.
        {"DPCHIP:0400521", "", "", kUntouched, "", ""},
        {"DPCHIP:04003211;0500511", "059?1?", "2", 1, "", ""},
        // A header that is not digits ends the walk.
        {"DPCHIP:0x003211", "", "", kUntouched, "", ""},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Read({"12141234567", c.text}), 1) << c.text;
        const RequestContext& x = Bank().context;
        EXPECT_STREQ(x.chipEntryMode, c.flag) << c.text;
        EXPECT_STREQ(x.chipDecision, c.reason) << c.text;
        EXPECT_EQ(Bank().requestLog.main[kLogSignatureLine], c.signature) << c.text;
        EXPECT_STREQ(x.panSequence, c.panSequence) << c.text;
        EXPECT_STREQ(x.register03Prefix, c.prefix) << c.text;
        EXPECT_EQ(x.chipFlag, 1) << c.text;
        EXPECT_EQ(x.entryMode, '1') << c.text;
        EXPECT_EQ(Bank().requestLog.main[kLogChipFlag], 1) << c.text;
    }
}

TEST_F(ChipResults, RegistersOneAndTwoCarryTheChipData)
{
    ASSERT_EQ(Read({"DPCHIP:01004ABCD;0400521"}), 1);
    EXPECT_STREQ(Bank().context.chipData, "ABCD");
    EXPECT_STREQ(Bank().context.approver, "0");
    EXPECT_STREQ(Bank().context.register02, "");
    EXPECT_STREQ(Bank().context.chipEntryMode, "");

    ASSERT_EQ(Read({"DPCHIP:;02006A1B2C3;04003211"}), 1);
    EXPECT_STREQ(Bank().context.chipData, "A1B2C3");
    EXPECT_STREQ(Bank().context.register02, "A1B2C3");
    EXPECT_STREQ(Bank().context.approver, "1");
    EXPECT_STREQ(Bank().context.chipEntryMode, "059?1?");

    // The longest register fits its field whole.
    const std::string data(999, 'F');
    ASSERT_EQ(Read({"DPCHIP:01999" + data}), 1);
    EXPECT_EQ(std::string(Bank().context.chipData), data);
}

TEST_F(ChipResults, WithoutResultsNothingChanges)
{
    for (const std::vector<std::string>& fields :
         {std::vector<std::string>{"12141234567"}, {"12141234567", "DPCHIP:"}, {"XDPCHIP:04003211"}}) {
        EXPECT_EQ(Read(fields), 0);
        EXPECT_EQ(Bank().context.chipFlag, 0);
        EXPECT_EQ(Bank().requestLog.main[kLogChipFlag], 0);
        EXPECT_EQ(Bank().requestLog.main[kLogSignatureLine], kUntouched);
    }
}

TEST_F(ChipResults, TheSecurityCodeIsTakenUpToItsSemicolon)
{
    struct Case {
        const char* text;
        const char* code;
    } cases[] = {{"CSEG:123;4", "123"}, {"CSEG:12345678901234", "1234567890"}, {"CSEG:", ""}};
    for (const Case& c : cases) {
        EXPECT_EQ(Read({"12141234567", c.text}), 0);
        EXPECT_STREQ(Bank().context.securityCode, c.code) << c.text;
    }
}

// The last text of a request may end without its terminator at the buffer's end.
TEST_F(ChipResults, ATextAtTheEndOfTheRequestIsNotReadPast)
{
    const std::string text = "DPCHIP:04005" "21";
    std::vector<uint8_t> r = banktest::Request({text}, 129, 32);
    r.pop_back();  // no terminator
    const size_t n = r.size() - kReqHeaderSize;
    r[kReqVariableLength] = uint8_t(n);
    r[kReqVariableLength + 1] = uint8_t(n >> 8);
    EXPECT_EQ(ParamsEMV(r.data(), r.size()), 1);
    EXPECT_STREQ(Bank().context.chipEntryMode, "");
    EXPECT_STREQ(Bank().context.chipDecision, "");
}

}  // namespace
