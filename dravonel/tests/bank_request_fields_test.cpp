// Field builders of the bank module's host messages that depend on the kind of exchange: the
// pre-authorisation's field 62, the fuel data of a fleet card's debit and the advice
// confirmation's field 127.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bank_field_build.h"
#include "transaction_log.h"
#include "bank_test_support.h"
#include "../src/messages/field_builders.h"
#include "host_templates.h"
#include "../src/messages/montamsg.h"

namespace {

using banktest::IndexOf;
using banktest::StartField;
using banktest::Written;

// Fixture for tests that call a field builder directly and compare the text it wrote. A test sets
// the builder's inputs in the shared Bank() state (request, context, log record), resets the
// output with StartField, calls the builder with the field's index and reads the result through
// Written.
class BankRequestFields : public banktest::BankTree {
protected:
    // Puts a request of type 1 with no fields into the bank state. The credit builder gets no
    // request argument, so the code can reach it only through this state.
    void SetRequestCode(uint8_t code)
    {
        const std::vector<uint8_t> r = banktest::Request({}, 1, code);
        std::memcpy(Bank().request, r.data(), r.size());
        Bank().requestLength = uint16_t(r.size());
    }
};

// The "SADQ:" block of a credit: one prefix character, then 117 characters of items.
TEST_F(BankRequestFields, CreditField62PrefixByPreAuthorisationKind)
{
    // 80 blanks and 37 zeros make the 117 characters; the prefix character brings the block to the
    // 118 announced by the length digits.
    const std::string items = std::string(80, ' ') + std::string(37, '0');
    // Only code 18 with kind 0 takes prefix "1". The same code with kind 3 falls back to "0", as
    // codes 48 and 56 do.
    struct Case {
        uint8_t requestCode;
        uint8_t preAuthKind;
        const char* prefix;
    } cases[] = {{48, 0, "0"}, {56, 0, "0"}, {18, 0, "1"}, {18, 3, "0"}};
    for (const Case& k : cases) {
        // Code and kind share one number in a failure's trace: 18 with kind 3 shows as 183.
        SCOPED_TRACE(int(k.requestCode) * 10 + k.preAuthKind);
        SetRequestCode(k.requestCode);
        std::strcpy(Bank().context.processingCode, "003000");
        Bank().requestLog.complement[kCompPreAuthOperation] = k.preAuthKind;
        StartField();
        ASSERT_EQ(bit62_credit(nullptr, IndexOf(62)), 0);
        EXPECT_EQ(Written(), "118" + std::string(k.prefix) + items);
    }
    // The private-label code leaves the field out.
    std::strcpy(Bank().context.processingCode, "903000");
    StartField();
    // Set beforehand so that the check below proves the builder itself clears the bit.
    iso_set_bit(62);
    ASSERT_EQ(bit62_credit(nullptr, IndexOf(62)), 0);
    EXPECT_FALSE(iso_bit_is_set(62));
    EXPECT_EQ(Written(), "");
}

// A fleet card's debit carries its fuel answers in field 62 and keeps them in the complement
// for the receipt; answers that cannot be sent whole end the build.
TEST_F(BankRequestFields, FuelDebitField62FromTheFuelAnswers)
{
    // Three outcomes: sent (0 and a text), left out (0 and null) when the product, odometer,
    // registration or plate is missing, and refused (10) when a value doesn't fit. The length
    // "040" is 7 odometer digits, 2 for the network, 11 for the driver, 12 for the quantity and 8
    // for the plate. Numbers are padded with zeros on the left, texts with blanks on the right.
    struct Case {
        const char* name;
        uint16_t count;
        const char* odometer;
        const char* driver;
        const char* plate;
        const char* network;
        uint16_t result;
        const char* written;  // null: the field is left out
    } cases[] = {
        {"one product", 1, "12345", "MAT123", "ABC1D23", "07", 0,
         "040" "0012345" "07" "MAT123     " "000000004050" "ABC1D23 "},
        {"limits of the places", 1, "1234567", "12345678901", "ABCDEFGH", "99", 0,
         "040" "1234567" "99" "12345678901" "000000004050" "ABCDEFGH"},
        {"no product", 0, "12345", "MAT123", "ABC1D23", "07", 0, nullptr},
        {"no odometer", 1, "", "MAT123", "ABC1D23", "07", 0, nullptr},
        {"no registration", 1, "12345", "", "ABC1D23", "07", 0, nullptr},
        {"no plate", 1, "12345", "MAT123", "", "07", 0, nullptr},
        {"two products", 2, "12345", "MAT123", "ABC1D23", "07", 10, nullptr},
        {"product 100", 1, "12345", "MAT123", "ABC1D23", "100", 10, nullptr},
        {"product not a number", 1, "12345", "MAT123", "ABC1D23", "-7", 10, nullptr},
        {"odometer of 8 digits", 1, "12345678", "MAT123", "ABC1D23", "07", 10, nullptr},
        {"registration of 12", 1, "12345", "123456789012", "ABC1D23", "07", 10, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SetRequestCode(32);
        RequestContext& c = Bank().context;
        // A fresh context keeps one case's answers from reaching the next.
        c = RequestContext{};
        std::strcpy(c.binGroup, "004");
        c.binFlag = 'B';
        std::strcpy(c.processingCode, "932000");
        std::strcpy(c.fuelOdometer, k.odometer);
        std::strcpy(c.fuelDriver, k.driver);
        std::strcpy(c.fuelPlate, k.plate);
        c.fuelProductCount = k.count;
        // Only the first product is filled, even when the count is 2, so that case differs from
        // "one product" by its count alone.
        FuelDebitProduct& p = c.fuelProducts[0];
        std::strcpy(p.code, "12");
        std::strcpy(p.tableNumber, k.network);
        std::strcpy(p.name, "DIESEL S10");
        std::strcpy(p.value1, "4050");
        std::strcpy(p.value2, "289");
        uint8_t* comp = Bank().requestLog.complement;
        // Zeroed for each case; otherwise texts kept by an earlier sent case could satisfy the
        // checks below.
        std::memset(comp, 0, kBankComplementSize);
        StartField();
        iso_set_bit(62);
        ASSERT_EQ(bit62_debit("", IndexOf(62)), k.result);
        // A refused build is judged by its result only; the bit, the text and the complement are
        // not checked.
        if (k.result != 0) continue;
        if (!k.written) {
            EXPECT_FALSE(iso_bit_is_set(62));
            EXPECT_EQ(Written(), "");
            continue;
        }
        EXPECT_TRUE(iso_bit_is_set(62));
        EXPECT_EQ(Written(), k.written);
        // Reads up to a zero byte or the width, so a plate filling all 8 places needs no
        // terminator.
        auto text = [&](size_t offset, size_t width = 21) {
            const char* at = reinterpret_cast<const char*>(comp + offset);
            return std::string(at, strnlen(at, width));
        };
        // The complement keeps the answers as typed: "12345" here, against "0012345" in the field.
        EXPECT_EQ(text(kCompOdometer), k.odometer);
        EXPECT_EQ(text(kCompDriver), k.driver);
        EXPECT_EQ(text(kCompPlate, 8), k.plate);
        // The count is two bytes, low byte first.
        EXPECT_EQ(comp[kCompFuelItemCount] | comp[kCompFuelItemCount + 1] << 8, 1);
        EXPECT_EQ(text(kCompFuelProductCode), "12");
        EXPECT_EQ(text(kCompService), "DIESEL S10");
        EXPECT_EQ(text(kCompQuantity), "4050");
        EXPECT_EQ(text(kCompFuelValue), "289");
    }
}

TEST_F(BankRequestFields, AdviceConfirmationCarriesTheMainRecordField127)
{
    SetRequestCode(240);
    // Static because the bank state keeps a pointer to it, which must not dangle once the test
    // body ends.
    static CompanyTableEntry company;
    company = CompanyTableEntry{};
    std::strcpy(company.establishment, "000001234567890");
    Bank().currentCompany = &company;
    uint8_t* rec = Bank().requestLog.main;
    rec[kLogTrnCode] = 240;
    std::strcpy(reinterpret_cast<char*>(rec + kLogNsu), "000123");
    std::strcpy(reinterpret_cast<char*>(rec + kLogTime), "101010");
    std::strcpy(reinterpret_cast<char*>(rec + kLogDate), "14122026");
    std::strcpy(reinterpret_cast<char*>(rec + kLogResponseCode), "00");
    std::strcpy(reinterpret_cast<char*>(rec + kLogTerminalId), "TERM0001");
    std::strcpy(reinterpret_cast<char*>(rec + kLogEstablishment), "000001234567890");
    // Exactly ten digits, copied without a terminator.
    std::memcpy(rec + kLogAdviceField127, "0000004321", 10);
    ASSERT_EQ(monta_msg_confirmacao(240, Bank().hostRequest, "000002"), 0);
    // The explicit length keeps a zero byte inside the message from cutting the string short.
    const std::string m(reinterpret_cast<const char*>(Bank().hostRequest), host_message_length());
    EXPECT_EQ(m.substr(0, 4), "9820");
    // ... 39, 41, 42, 70 "082", then 127.
    EXPECT_EQ(m.substr(m.size() - 3 - 13), "082" "010" "0000004321") << m;
}

}  // namespace
