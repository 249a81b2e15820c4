// Field builders of the bank module's host messages that depend on the kind of exchange: the
// pre-authorisation's field 62 and the advice confirmation's field 127.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bank_field_build.h"
#include "bank_test_support.h"
#include "field_builders.h"
#include "host_templates.h"
#include "montamsg.h"

namespace {

using banktest::IndexOf;
using banktest::StartField;
using banktest::Written;

class BankRequestFields : public banktest::BankTree {
protected:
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
    const std::string items = std::string(80, ' ') + std::string(37, '0');
    struct Case {
        uint8_t requestCode;
        uint8_t preAuthKind;
        const char* prefix;
    } cases[] = {{48, 0, "0"}, {56, 0, "0"}, {18, 0, "1"}, {18, 3, "0"}};
    for (const Case& k : cases) {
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
    iso_set_bit(62);
    ASSERT_EQ(bit62_credit(nullptr, IndexOf(62)), 0);
    EXPECT_FALSE(iso_bit_is_set(62));
    EXPECT_EQ(Written(), "");
}

TEST_F(BankRequestFields, AdviceConfirmationCarriesTheMainRecordField127)
{
    SetRequestCode(240);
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
    std::memcpy(rec + kLogAdviceField127, "0000004321", 10);
    ASSERT_EQ(monta_msg_confirmacao(240, Bank().hostRequest, "000002"), 0);
    const std::string m(reinterpret_cast<const char*>(Bank().hostRequest), host_message_length());
    EXPECT_EQ(m.substr(0, 4), "9820");
    // ... 39, 41, 42, 70 "082", then 127.
    EXPECT_EQ(m.substr(m.size() - 3 - 13), "082" "010" "0000004321") << m;
}

}  // namespace
