// Bill-payment checks: check digits of bar codes and typed lines, the conversion of a typed line
// into its bar code, the due-date factor over both cycles and date texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bill_payment_checks.h"
#include "framework_test_support.h"

namespace {

// A bank slip (bank 001) and its typed line.
const char kSlipBar[] = "00199100000000123450000000000000000000000000";
const char kSlipLine[] = "00190000090000000000000000000000910000000012345";
// A bank slip whose modulo-11 remainder is 1: its digit is 1.
const char kRemainderOneBar[] = "34191100000000000091234567890123456789012345";
// A collection document with value identifier 6 (modulo 10) and its typed line.
const char kUtilityBar[] = "82652000000001234567890123456789012345678901";
const char kUtilityLine[] = "826520000009001234567897012345678903123456789015";
// A collection document with value identifier 8 (modulo 11; its modulo-10 digit would be 7).
const char kTaxBar[] = "83860000000050000001234567890123456789012345";
const char kTaxLine[] = "838600000000050000001232456789012341567890123457";

std::string WithDigit(std::string text, size_t at, char digit)
{
    text[at] = digit;
    return text;
}

TEST(BillPaymentChecks, Modulo10)
{
    struct Case {
        const char* digits;
        char check;
        int ok;
    };
    const Case cases[] = {
        {"001900000", '9', 1}, {"001900000", '8', 0}, {"0000000000", '0', 1},
        {"261533", '4', 1},    {"", '0', 1},          {"12a4", '0', 0},
        {"1234", 'x', 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckModulo10(c.digits, std::strlen(c.digits), c.check), c.ok) << c.digits << " " << c.check;
}

TEST(BillPaymentChecks, BarCodeGeneralDigit)
{
    struct Case {
        std::string bar;
        int ok;
    };
    const Case cases[] = {
        {kSlipBar, 1},
        {WithDigit(kSlipBar, 4, '2'), 0},
        {kRemainderOneBar, 1},
        {WithDigit(kRemainderOneBar, 4, '0'), 0},
        {kUtilityBar, 1},
        {WithDigit(kUtilityBar, 3, '3'), 0},
        {kTaxBar, 1},                           // identifier 8: modulo 11
        {WithDigit(kTaxBar, 3, '7'), 0},        // its modulo-10 digit is refused
        {std::string(kSlipBar).substr(0, 43), 0},
        {std::string(kSlipBar) + "0", 0},
        {WithDigit(kSlipBar, 30, 'A'), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(CheckBarCode(c.bar.c_str()), c.ok) << c.bar;
    EXPECT_EQ(CheckModulo11(kRemainderOneBar), 1);
    EXPECT_EQ(CheckBarCode(nullptr), 0);
}

TEST(BillPaymentChecks, TypedLineToBarCode)
{
    struct Case {
        std::string line;
        const char* bar;  // null: refused
    };
    const Case cases[] = {
        {kSlipLine, kSlipBar},
        {kUtilityLine, kUtilityBar},
        {kTaxLine, kTaxBar},
        {WithDigit(kSlipLine, 9, '0'), nullptr},   // field 1
        {WithDigit(kSlipLine, 20, '1'), nullptr},  // field 2
        {WithDigit(kSlipLine, 31, '1'), nullptr},  // field 3
        {WithDigit(kUtilityLine, 35, '0'), nullptr},
        {WithDigit(kTaxLine, 11, '5'), nullptr},   // modulo-10 block digit of an identifier 8
        {std::string(kSlipLine) + "0", nullptr},   // 48 digits are no bank slip
        {std::string(kUtilityLine).substr(0, 47), nullptr},
        {WithDigit(kSlipLine, 40, ' '), nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%s", c.line.c_str());
        EXPECT_EQ(TypedLineToBarCode(buffer, sizeof buffer), c.bar ? 1 : 0) << c.line;
        EXPECT_EQ(std::string(buffer), c.bar ? c.bar : c.line) << "a refused line stays as it was";
    }
}

TEST(BillPaymentChecks, ShortLinesAreWidenedFirst)
{
    // The value's leading zeros left out: 33 characters of fields, then "1" and "0".
    const std::string shortLine = std::string(kSlipLine, 33) + "10";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s", shortLine.c_str());
    FormatTo47Chars(buffer);
    EXPECT_EQ(std::string(buffer), std::string(kSlipLine, 33) + "00000000000010");
    std::snprintf(buffer, sizeof buffer, "%s", shortLine.c_str());
    ASSERT_EQ(TypedLineToBarCode(buffer, sizeof buffer), 1);
    EXPECT_EQ(std::string(buffer), "0019" "9" "00000000000010" "00000" "0000000000" "0000000000");

    char out[64];
    ASSERT_EQ(TypedLineToBarCodeCopy(kSlipLine, out, sizeof out), 1);
    EXPECT_STREQ(out, kSlipBar);
    EXPECT_EQ(TypedLineToBarCodeCopy(kSlipLine, out, 44), 0) << "no room for the terminator";
}

TEST(BillPaymentChecks, DueDateFromFactorReadsBothCycles)
{
    struct Case {
        int year, month, day;  // today
        const char* factor;
        const char* date;      // "" none
    };
    const Case cases[] = {
        {2001, 1, 1, "1000", "20000703"},
        {2025, 3, 1, "1000", "20250222"},
        {2025, 3, 1, "9999", "20250221"},
        {2025, 3, 1, "1001", "20250223"},
        {2010, 6, 15, "4000", "20080919"},
        {2025, 3, 1, "0000", "20220529"},  // 7 October 1997 is out of the window
        {2025, 3, 1, "12a4", ""},
        {2025, 3, 1, "123", ""},
    };
    for (const Case& c : cases) {
        char out[9] = "x";
        const int ok = DueDateFromFactorAt(fwtest::LocalSeconds(c.year, c.month, c.day, 23, 30, 0), c.factor, out);
        EXPECT_EQ(ok, *c.date ? 1 : 0) << c.factor << " on " << c.year << "-" << c.month;
        EXPECT_STREQ(out, c.date) << c.factor << " on " << c.year << "-" << c.month;
    }
}

TEST(BillPaymentChecks, DateTexts)
{
    struct Case {
        const char* text;
        int ok;
    };
    const Case cases[] = {
        {"20240229", 1}, {"20230229", 0}, {"241301", 0}, {"240131", 1}, {"20240431", 0}, {"20240430", 1},
        {"19000101", 0}, {"19010101", 1}, {"21000101", 0}, {"20241200", 0}, {"2024123", 0}, {"2024-1-1", 0},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(IsValidDateText(c.text), c.ok) << c.text;
}

}  // namespace
