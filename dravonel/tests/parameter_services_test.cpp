// The request parameter services: what each transaction code reads from the request, what it
// refuses, and the processing code and record code it chooses.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audit.h"
#include "trn_parameters.h"
#include "trn_test_support.h"
#include "bank_sale_maker.h"
#include "../src/messages/field_builders.h"

namespace {

using trntest::kCredit;
using trntest::kCreditL;
using trntest::kDebit;
using trntest::kDebitA;
using trntest::kDebitB;

// Builds the text after a swiped card's number: 2912 is the expiry that the tests expect back, 101
// the service code whose third digit asks for a signature, and the zeros fill up. A 16-digit card
// gives 28 characters. A bare card number without this tail stands for a typed card.
std::string Track(const char* card) { return std::string(card) + "=29121010000"; }

// Thirty digits, the length that the cheque service takes; dropping one with substr(1) gives the
// 29-digit case refused with 25. The parts expected further down agree with offsets 0-2 for the
// bank, 3-6 for the agency, 11-16 for the cheque number and 19-28 for the account.
const std::string kCmc7 = "001234567890123456789012345678";

// Drives GetTrnParameters over a request built from plain strings, then exposes the three places
// where its work shows: the request context, the log record and the audit files. A test calls Run
// first and reads the others afterwards, because they look at live state that the next Run may
// change.
class Services : public trntest::TrnTree {
protected:
    // Returns the service's result, where 0 means accepted and other values are refusals. The
    // order of the fields matters, since each code gives its own meaning to a position; tagged
    // texts such as "CSEG:" follow the positional ones.
    uint16_t Run(uint8_t code, const std::vector<std::string>& fields, uint8_t* out)
    {
        SetRequest(banktest::Request(fields, 1, code));
        // Cleared before each call so that Recorded() and the complement checks see what this
        // request wrote, not the codes left by the previous one in a loop.
        Bank().requestLog = LogRecordPair{};
        // The size passed is that of the whole buffer, not of the request. Where the values end is
        // decided by the length inside the request itself, which ValuesEndWithTheVariablePart
        // relies on.
        return GetTrnParameters(Bank().request, sizeof Bank().request, out);
    }
    const RequestContext& Ctx() { return Bank().context; }
    uint8_t Recorded() { return Bank().requestLog.main[kLogTrnCode]; }
    // Reads the files in the audit directory back from disk and keeps the text of the kind 65
    // records, so other kinds written during a test do not disturb the count.
    std::vector<std::string> AuditTexts()
    {
        std::vector<std::string> out;
        for (const std::string& name : fwtest::ListDir("audit"))
            for (const auto& r : fwtest::ReadAuditFile("audit/" + name, constants_))
                if (r.kind == 65) out.push_back(r.data);
        return out;
    }
};

// Runs one request per row against the same fixture. Most refusal rows differ from an accepted one
// by a single field, so the expected number points at the check that caught it.
TEST_F(Services, ResultsProcessingCodesAndRecordedCodes)
{
    // Twelve digits is the longest amount taken. Putting a "0" in front makes 13 without changing
    // the value, so those rows fail on length alone: 6 for code 48, 22 for code 112.
    const std::string amount = "000000010000";
    // Field order depends on the code. 48 starts with amount and card; 56 has the plan second, the
    // card third, the amount fourth and the instalment count fifth; 34 puts the date between
    // amount and card. For 112, "1" before a document means CNPJ and "2" means CPF, and kind 1
    // takes one cheque whose amount equals the total.
    struct Case {
        const char* what;
        uint8_t code;
        std::vector<std::string> fields;
        uint16_t result;
        // The first two digits follow the card: a one-instalment sale gives 003000 for the plain
        // credit card and 903000 for card 'L', and a debit gives 002000 or, for card 'A', 912000.
        // The later digits follow the operation, as in 002000 for code 32 and 002800 for code 36.
        const char* pc;        // checked when the result is 0
        // The recorded code can differ from the requested one. Code 56 with 3 instalments stays 56
        // under plan 1 but is recorded as 48 under plan 2, and as 48 again with a single
        // instalment.
        uint8_t recorded;      // 0: not checked
        // An empty string is a real expectation, unlike null: for cards 'L' and 'A' the expiry
        // must stay blank although the track carries 2912.
        const char* expiry;    // null: not checked
    } cases[] = {
        {"code 50", 50, {amount, Track(kCredit)}, 23, nullptr, 0, nullptr},
        {"unknown code", 99, {amount}, 2, nullptr, 0, nullptr},
        {"credit", 48, {amount, Track(kCredit)}, 0, "003000", 48, "2912"},
        {"credit, 13-digit amount", 48, {"0" + amount, Track(kCredit)}, 6, nullptr, 0, nullptr},
        {"credit, zero amount", 48, {"000000000000", Track(kCredit)}, 22, nullptr, 0, nullptr},
        {"credit, card 'L'", 48, {amount, Track(kCreditL)}, 23, nullptr, 0, nullptr},
        {"credit, debit-only card", 48, {amount, Track(kDebit)}, 23, nullptr, 0, nullptr},
        {"credit, track of 41", 48, {amount, std::string(41, '5')}, 10, nullptr, 0, nullptr},
        {"56, 3 inst., plan 2", 56, {"1", "2", Track(kCredit), amount, "3", "", "", "", "", ""}, 0, "003100", 48, nullptr},
        {"56, 3 inst., plan 1", 56, {"1", "1", Track(kCredit), amount, "3", "", "", "", "", ""}, 0, "003800", 56, nullptr},
        {"56, 1 inst.", 56, {"1", "2", Track(kCredit), amount, "1", "", "", "", "", ""}, 0, "003000", 48, nullptr},
        {"56, plan X", 56, {"1", "X", Track(kCredit), amount, "3", "", "", "", "", ""}, 10, nullptr, 0, nullptr},
        {"56, typed card", 56, {"2", "1", kCredit, amount, "1"}, 23, nullptr, 0, nullptr},
        {"56, count of 3 digits", 56, {"1", "1", Track(kCredit), amount, "003"}, 10, nullptr, 0, nullptr},
        {"56, card 'L'", 56, {"1", "2", Track(kCreditL), amount, "1", "", "", "", "", ""}, 0, "903000", 48, ""},
        {"debit", 32, {amount, Track(kDebit), ""}, 0, "002000", 32, "2912"},
        {"debit, card 'A'", 32, {amount, Track(kDebitA), ""}, 0, "912000", 32, ""},
        {"debit 36, card 'A'", 36, {amount, Track(kDebitA), "", "1"}, 23, nullptr, 0, nullptr},
        {"debit, card 'B' without fuel", 32, {amount, Track(kDebitB), ""}, 23, nullptr, 0, nullptr},
        {"debit 36, FUELCTRL:1", 36, {amount, Track(kDebit), "", "1", "FUELCTRL:1"}, 23, nullptr, 0, nullptr},
        {"debit, FUELCTRL:0", 32, {amount, Track(kDebit), "", "FUELCTRL:0"}, 0, "002000", 32, nullptr},
        {"debit, FUELCTRL:2", 32, {amount, Track(kDebit), "", "FUELCTRL:2"}, 23, nullptr, 0, nullptr},
        {"debit 36", 36, {amount, Track(kDebit), "", "1"}, 0, "002800", 36, nullptr},
        {"debit 36 without plan", 36, {amount, Track(kDebit), ""}, 10, nullptr, 0, nullptr},
        {"debit 38", 38, {amount, Track(kDebit), "", "1"}, 0, "002890", 38, nullptr},
        {"debit 37", 37, {amount, Track(kDebit), "", "03", "TCARTAO:4"}, 0, "002899", 37, nullptr},
        {"debit 37 without TCARTAO", 37, {amount, Track(kDebit), "", "03"}, 2, nullptr, 0, nullptr},
        {"debit 37, count of 3", 37, {amount, Track(kDebit), "", "003", "TCARTAO:4"}, 10, nullptr, 0, nullptr},
        {"debit, PIN of 39", 32, {amount, Track(kDebit), std::string(39, 'A')}, 6, nullptr, 0, nullptr},
        {"post-dated", 34, {amount, "20261231", Track(kDebit), ""}, 0, "002900", 34, "2912"},
        {"post-dated without date", 34, {amount, "", Track(kDebit), ""}, 27, nullptr, 0, nullptr},
        {"post-dated, date of 9", 34, {amount, "202612310", Track(kDebit), ""}, 6, nullptr, 0, nullptr},
        {"balance", 41, {Track(kDebit), ""}, 0, "922000", 41, nullptr},
        {"cheque, CPF", 112, {"", "1", amount, "2", "52998224725", "1", "", amount, "1", kCmc7}, 0, "382900", 112, nullptr},
        {"cheque, CNPJ", 112, {"", "9", amount, "1", "11222333000181", "3", "", "", "1", kCmc7}, 0, "382900", 112, nullptr},
        {"cheque, CPF digit", 112, {"", "1", amount, "2", "52998224724", "1", "", amount, "1", kCmc7}, 13, nullptr, 0, nullptr},
        {"cheque, document type 3", 112, {"", "1", amount, "3", "52998224725"}, 24, nullptr, 0, nullptr},
        {"cheque, kind 2", 112, {"", "2", amount}, 10, nullptr, 0, nullptr},
        {"cheque, amount of 13", 112, {"", "1", "0" + amount}, 22, nullptr, 0, nullptr},
        {"cheque, kind 1 with 2", 112, {"", "1", amount, "2", "52998224725", "2", "", amount, "1", kCmc7}, 10, nullptr, 0, nullptr},
        {"cheque, total differs", 112, {"", "1", amount, "2", "52998224725", "1", "", "1", "1", kCmc7}, 22, nullptr, 0, nullptr},
        {"cheque, CMC-7 of 29", 112, {"", "1", amount, "2", "52998224725", "1", "", amount, "1", kCmc7.substr(1)}, 25, nullptr, 0, nullptr},
        {"pre-authorisation kind 1", 18, {"1", Track(kCredit), "", amount, ""}, 10, nullptr, 0, nullptr},
        {"pre-authorisation, short track", 18, {"0", "5500000000=2912", "", amount, ""}, 10, nullptr, 0, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Bank().requestLog = LogRecordPair{};
        uint8_t out = 0;
        uint16_t result;
        {
            // Descriptor 1 is standard output, where gtest also prints its failures. The inner
            // block ends the capture before the EXPECT lines run, which is why result is declared
            // outside it.
            fwtest::FdCapture capture(1);
            result = Run(k.code, k.fields, &out);
        }
        EXPECT_EQ(result, k.result);
        if (k.result != 0) continue;
        // A row with result 0 must name a processing code, because EXPECT_STREQ against a null
        // pointer fails.
        EXPECT_STREQ(Ctx().processingCode, k.pc);
        if (k.recorded) {
            EXPECT_EQ(Recorded(), k.recorded);
        }
        if (k.expiry) {
            EXPECT_STREQ(Ctx().expiry, k.expiry);
        }
    }
}

// The amount and the track are ones that code 48 accepts, so they would show up in the context had
// they been read. Their absence proves that the code is refused before its fields are looked at.
TEST_F(Services, Code50IsRefusedUnread)
{
    uint8_t out = 0;
    EXPECT_EQ(Run(50, {"000000001000", Track(kCredit), "CSEG:123"}, &out), 23);
    EXPECT_STREQ(Ctx().amount, "");
    EXPECT_STREQ(Ctx().cardData, "");
}

TEST_F(Services, WhatTheServicesKeep)
{
    uint8_t out = 0;
    // Track 1 after 0x04, the PIN block after "TDES:", the security code up to ';'.
    ASSERT_EQ(Run(48, {"000000001000", ";" + Track(kCredit) + "?\x04" "B5500^NOME/TESTE^2912", "TDES:0123456789ABCDEF",
                       "CSEG:123;4"},
                  &out),
              0);
    // The start ';' and the end '?' around track 2 are dropped, and what follows the 0x04 goes to
    // track1 instead.
    EXPECT_STREQ(Ctx().cardData, "5500000000000004=29121010000");
    EXPECT_STREQ(Ctx().track1, "B5500^NOME/TESTE^2912");
    EXPECT_STREQ(Ctx().securityCode, "123");
    // Code 48 has no instalment field, so the count is set to "01" by the service.
    EXPECT_STREQ(Ctx().installments, "01");
    EXPECT_STREQ(Ctx().binGroup, "010");
    // The same group is written to the log record. It is compared over exactly 3 bytes, so the
    // check does not depend on a terminator there.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Bank().requestLog.complement + kCompProductCode), 3), "010");
    EXPECT_EQ(Bank().requestLog.main[kLogSignatureLine], 1) << "service code 101: the third digit asks a signature";

    ASSERT_EQ(Run(32, {"000000001000", Track(kDebit), "TDES:0123456789ABCDEF", "SADQ:0005ABCDE0503123"}, &out), 0);
    EXPECT_STREQ(Ctx().pinBlock, "0123456789ABCDEF");
    EXPECT_EQ(Bank().requestLog.main[kLogSignatureLine], 0) << "a PIN block: no signature";
    // The block is a chain of items, each a 2-digit number, a 2-digit length and the value: "00"
    // "05" "ABCDE", then "05" "03" "123". Item 00 lands in sadq1, padded with spaces to 22, and
    // item 05 in sadq6, filled with zeros on the left to 8.
    EXPECT_EQ(std::string(Ctx().sadq1), "ABCDE" + std::string(17, ' '));
    EXPECT_STREQ(Ctx().sadq6, "00000123");

    // Cancellations: an NSU of 11 keeps its last 8; a date after 0x04, else today.
    ASSERT_EQ(Run(35, {Track(kDebit), "000000001000", "12345678901"}, &out), 0);
    EXPECT_STREQ(Ctx().originalNsu, "45678901");
    EXPECT_EQ(std::string(Ctx().originalDate), std::string(today_, 4));
    EXPECT_EQ(Ctx().entryMode, '1');
    // The literal is cut after \x04 because a hex escape takes as many hex digits as follow;
    // joined, "1312" would become part of the escape. The bare card number makes this a typed
    // entry, hence mode '2' below instead of '1'.
    ASSERT_EQ(Run(55, {kDebit, "000000001000", std::string("123456\x04" "1312")}, &out), 0);
    EXPECT_STREQ(Ctx().originalNsu, "123456");
    EXPECT_STREQ(Ctx().originalDate, "1312");
    EXPECT_EQ(Ctx().entryMode, '2');

    // Amounts may be shorter than 12 digits: "10000" is accepted as both the total and the
    // cheque's own amount, and the two must agree.
    ASSERT_EQ(Run(112, {"", "1", "10000", "2", "52998224725", "1", "", "10000", "1", kCmc7}, &out), 0);
    const ChequeQueryData& q = ChequeQuery();
    EXPECT_STREQ(q.cmc7, kCmc7.c_str());
    EXPECT_STREQ(q.bank, "001");
    EXPECT_STREQ(q.agency, "2345");
    EXPECT_STREQ(q.chequeNumber, "012345");
    EXPECT_STREQ(q.account, "8901234567");
    EXPECT_EQ(Ctx().chequeCount, 1);
}

// The block sits at a different index in each request, third for 48 and eleventh for 56, after the
// empty positional fields. Both must give the same padded items.
TEST_F(Services, CreditSalesKeepTheSadqItems)
{
    // The credit 0200 carries the "SADQ:" block in field 62: both credit codes take its items.
    const std::string sadq = "SADQ:0005ABCDE0503123";
    struct Case {
        uint8_t code;
        std::vector<std::string> fields;
    } cases[] = {
        {48, {"000000001000", Track(kCredit), sadq}},
        {56, {"1", "2", Track(kCredit), "000000001000", "1", "", "", "", "", "", sadq}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(int(k.code));
        uint8_t out = 0;
        ASSERT_EQ(Run(k.code, k.fields, &out), 0);
        EXPECT_EQ(std::string(Ctx().sadq1), "ABCDE" + std::string(17, ' '));
        EXPECT_STREQ(Ctx().sadq6, "00000123");
    }
}

TEST_F(Services, FuelDebitOfAFleetCard)
{
    // Product 12 resolves in two steps: [FUEL-CTRL] turns 12 into GAS, and GAS in [vevo_21] gives
    // 07, the table number checked below. The 21 in the section name matches the first argument of
    // SetFuelControlSettings.
    WriteConfig("config/fuel-ctrl.ini", "[FUEL-CTRL]\n12=GAS\n[vevo_21]\nGAS=07\n[Produtos]\nGAS=Gasolina\n");
    // The file has just been written, so cached ini contents must go before anything looks it up.
    NV_InifileCacheClear();
    SetFuelControlSettings(21, "Lumo", 50);
    const std::vector<std::string> fuel = {"FUELCTRL:1", "PERG:01,12345,0;", "PRODC:12,Gas,100,200;"};
    // Takes the head by value and appends the three fuel texts, so every caller gets its own list
    // with the tagged fields after the positional ones.
    auto fields = [&](std::vector<std::string> head) {
        head.insert(head.end(), fuel.begin(), fuel.end());
        return head;
    };
    uint8_t out = 0;
    ASSERT_EQ(Run(32, fields({"000000001000", Track(kDebitB), ""}), &out), 0);
    EXPECT_STREQ(Ctx().processingCode, "932000");
    EXPECT_STREQ(Ctx().fuelOdometer, "12345");
    EXPECT_EQ(Ctx().fuelProductCount, 1);
    EXPECT_STREQ(Ctx().fuelProducts[0].tableNumber, "07");
    EXPECT_EQ(Recorded(), 32);

    // Each row departs from the accepted sale in one respect: the card, a product number that the
    // ini does not list, or the transaction code.
    struct Case {
        const char* what;
        uint8_t code;
        std::vector<std::string> fields;
    } refused[] = {
        {"a card without flag B", 32, fields({"000000001000", Track(kDebit), ""})},
        {"an unknown product", 32, {"000000001000", Track(kDebitB), "", "FUELCTRL:1", "PERG:01,1,0;", "PRODC:99,x,1,2;"}},
        {"code 38", 38, fields({"000000001000", Track(kDebitB), "", "1"})},
    };
    for (const Case& k : refused) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(Run(k.code, k.fields, &out), 23);
    }
    // With the fuel control off there is no table: refused too.
    SetFuelControlSettings(0, "Lumo", 50);
    // FuelTableFree works on a table, so one is assembled from the company's count and pointer.
    // The company keeps its own copies of both, which is why they are reset right after; otherwise
    // it would go on pointing at freed entries.
    FuelProductTable loaded = {Bank().companies[0].fuelCount, static_cast<FuelProduct*>(Bank().companies[0].fuelEntries)};
    FuelTableFree(&loaded);
    Bank().companies[0].fuelEntries = nullptr;
    Bank().companies[0].fuelCount = 0;
    EXPECT_EQ(Run(32, fields({"000000001000", Track(kDebitB), ""}), &out), 23);
}

TEST_F(Services, ValuesEndWithTheVariablePart)
{
    // The card data lies beyond the variable length: it is missing, so the card has no BIN entry.
    std::vector<uint8_t> request = banktest::Request({"000000001000", Track(kCredit)}, 1, 48);
    // Bytes 28 and 29 hold the variable length, low byte first. Thirteen covers the 12 digits of
    // the amount and one byte more, so the track is still in the buffer but outside the declared
    // part.
    request[28] = 13;
    request[29] = 0;
    SetRequest(request);
    uint8_t out = 0;
    // Called directly because Run would build a fresh request and undo the shortened length.
    EXPECT_EQ(GetTrnParameters(Bank().request, sizeof Bank().request, &out), 23);
    EXPECT_STREQ(Ctx().amount, "000000001000");
    EXPECT_STREQ(Ctx().cardData, "");
}

TEST_F(Services, InconsistentDataIsAuditedWithKind65)
{
    uint8_t out = 0;
    fwtest::FdCapture capture(1);
    ASSERT_EQ(Run(48, {"000000001000", std::string(41, '5')}, &out), 10);
    const std::vector<std::string> texts = AuditTexts();
    // Has to be an ASSERT, since the next line indexes texts[0]. There, rfind with position 0
    // equal to 0 means "starts with".
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("Erro!! --> tvodravo : ", 0), 0u) << texts[0];
}

// Kind 0 opens a pre-authorisation; kinds 2, 3 and 4 refer to an earlier one, which must be found
// in the log with the same card, amount, authorisation code and NSU. The originals are therefore
// made first. The out value tells the outcomes apart: 56 for kinds 0 and 3, 54 for kinds 2 and 4.
TEST_F(Services, PreAuthorisationKindsAndTheirOriginal)
{
    const std::string amount = "000000002000";
    uint8_t out = 0;
    ASSERT_EQ(Run(18, {"0", Track(kCredit), "", amount, ""}, &out), 0);
    EXPECT_EQ(out, 56);
    EXPECT_STREQ(Ctx().expiry, "2912");

    // The original: a pre-authorisation of 20.00 made through the module's road, approved with
    // the host's code "A1B2C3" and confirmed.
    banktest::MadeSale preAuthorisation;
    banktest::SaleOptions options;
    options.kind = banktest::SaleKind::PreAuthorisation;
    // A fatal assertion inside a helper only leaves the helper. This wrapper stops the test too,
    // so the searches below do not run without an original.
    ASSERT_NO_FATAL_FAILURE(banktest::MakeSaleOnCapturedLink(banktest::SaleCard::Swiped, banktest::SaleEnd::Confirmed,
                                                             &preAuthorisation, options));
    ASSERT_EQ(preAuthorisation.main[kLogTrnCode], 18);
    EXPECT_EQ(preAuthorisation.main[kLogState], kTrnFinished);
    const std::string nsu = preAuthorisation.nsu;
    // Another one, whose host code is "123": the record's authorisation text holds "000123".
    banktest::MadeSale shortCode;
    // The same options object is reused, so the second sale is still a pre-authorisation and
    // differs only in the host's answer.
    options.answerOptions = "set=38:123";
    ASSERT_NO_FATAL_FAILURE(banktest::MakeSaleOnCapturedLink(banktest::SaleCard::Swiped, banktest::SaleEnd::Confirmed,
                                                             &shortCode, options));
    const std::string shortCodeNsu = shortCode.nsu;
    // After the kind come the card, the amount in fourth place, then date, authorisation code and
    // NSU. Kind 4 finds its original with an empty date. A mismatch gives 10, as with the amount
    // 2001 against 2000, while an unreadable log gives its own error.
    struct Case {
        const char* what;
        std::vector<std::string> fields;
        uint16_t result;
        uint8_t out;
        bool searchFails = false;  // the log cannot be searched: never taken for "no original"
    } cases[] = {
        {"kind 2, the log cannot be searched", {"2", Track(kCredit), "", amount, "", today_, "A1B2C3", nsu, ""},
         kIsoErrorLogUnreadable, 0, true},
        {"kind 2", {"2", Track(kCredit), "", amount, "", today_, "A1B2C3", nsu, ""}, 0, 54},
        {"kind 4", {"4", Track(kCredit), "", amount, "", "", "A1B2C3", nsu, ""}, 0, 54},
        {"kind 2, a short code as the record keeps it, behind \"000\"",
         {"2", Track(kCredit), "", amount, "", today_, "000123", shortCodeNsu, ""}, 0, 54},
        {"kind 3", {"3", Track(kCredit), "", amount, "", today_, "A1B2C3", nsu, "", "1"}, 0, 56},
        {"kind 3 without 1", {"3", Track(kCredit), "", amount, "", today_, "A1B2C3", nsu, "", "0"}, 10, 0},
        {"other amount", {"2", Track(kCredit), "", "000000002001", "", today_, "A1B2C3", nsu, ""}, 10, 0},
        {"other authorisation", {"2", Track(kCredit), "", amount, "", today_, "B12345", nsu, ""}, 10, 0},
        {"other card", {"2", Track("5500000000000012"), "", amount, "", today_, "A1B2C3", nsu, ""}, 10, 0},
        {"unknown NSU", {"2", Track(kCredit), "", amount, "", today_, "A1B2C3", "999999", ""}, 10, 0},
        {"kind 5", {"5", Track(kCredit), "", amount, ""}, 10, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Reset for each row, so a 54 or 56 left by the row before cannot pass for this one's
        // answer.
        out = 0;
        uint16_t result;
        {
            std::unique_ptr<banktest::LogFault> fault;
            // Held by pointer because only some rows need the fault. It is destroyed with the
            // block, so the log can be opened again for the next row.
            if (k.searchFails) fault = std::make_unique<banktest::LogFault>(banktest::LogFault::Opens);
            fwtest::FdCapture capture(1);
            result = Run(18, k.fields, &out);
        }
        EXPECT_EQ(result, k.result);
        if (k.result == 0) {
            EXPECT_EQ(out, k.out);
        }
    }
    // The fields of the first row again, this time without the fault: they are accepted, which
    // shows that the earlier error came from the log and not from the request.
    ASSERT_EQ(Run(18, cases[0].fields, &out), 0);
    EXPECT_STREQ(Ctx().originalNsu, nsu.c_str());
    EXPECT_EQ(std::string(Ctx().originalDate), std::string(today_, 4));
    EXPECT_EQ(Bank().requestLog.complement[kCompPreAuthOperation], 2);
}

// "DPCHIP:" items have a 2-digit number, a 3-digit length and a value, separated by ';': "01"
// "004" "ABCD" supplies chipData. The two requests differ in item 05, x2x1 against x1x1, and that
// one digit changes the recorded code while the result stays 0.
TEST_F(Services, ChipResultsReachTheCreditService)
{
    uint8_t out = 0;
    ASSERT_EQ(Run(48, {"000000001000", Track(kCredit), "CSEG:123;9", "DPCHIP:01004ABCD;05004x2x1"}, &out), 0);
    EXPECT_EQ(Ctx().chipFlag, 1);
    EXPECT_STREQ(Ctx().chipData, "ABCD");
    EXPECT_STREQ(Ctx().securityCode, "123");
    EXPECT_EQ(Recorded(), 48);
    // A card that refused at the end (reason 1) is recorded as refused by the chip.
    ASSERT_EQ(Run(48, {"000000001000", Track(kCredit), "DPCHIP:01004ABCD;05004x1x1"}, &out), 0);
    EXPECT_STREQ(Ctx().chipEntryMode, "059");
    EXPECT_EQ(Recorded(), kTrnChipRefused);
}

// The last two digits are modulo 11 check digits. For CPF 529982247 the weights 10 to 2 sum to
// 295, remainder 9, so the first is 11 - 9 = 2; weights 11 to 2 over ten digits sum to 347,
// remainder 6, giving 5. Hence ...25 passes and ...24 fails.
TEST(DocumentDigits, CpfAndCnpj)
{
    EXPECT_TRUE(cpf_is_valid("52998224725"));
    EXPECT_FALSE(cpf_is_valid("52998224724"));
    // One digit short, then a letter in the last place: length and character set are checked as
    // well as the arithmetic.
    EXPECT_FALSE(cpf_is_valid("5299822472"));
    EXPECT_FALSE(cpf_is_valid("5299822472X"));
    EXPECT_TRUE(cnpj_is_valid("11222333000181"));
    EXPECT_FALSE(cnpj_is_valid("11222333000182"));
    // A valid CPF is still no CNPJ, which needs 14 digits.
    EXPECT_FALSE(cnpj_is_valid("52998224725"));
}

}  // namespace
