// The bank module's host message engine: the field formatter, the table searches and the
// request and confirmation builds over the templates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "audit.h"
#include "bank_test_support.h"
#include "../src/messages/field_builders.h"
#include "host_templates.h"
#include "interpdv.h"
#include "../src/messages/montamsg.h"
#include "nv_block8.h"
#include "bank_field_build.h"
#include "bank_sale_maker.h"
#include "trn_test_support.h"

namespace {

using banktest::IndexOf;
using banktest::StartField;
using banktest::Written;

// Copies the built message out of the module's buffer by its length, not up to a NUL, so the text
// a test holds stays as it was when a later build reuses the same buffer.
std::string Message()
{
    return std::string(reinterpret_cast<const char*>(Bank().hostRequest), host_message_length());
}

class MontaMsg : public banktest::BankTree {
protected:
    // The keys and amount of an approved credit sale (NSU 000123, 14/12/2026 10:10:10, R$ 10,00)
    // in a main log record, as a confirmation reads them.
    static void FillApprovedSale(uint8_t* rec)
    {
        // The record keeps each of these values as NUL-terminated text at a fixed offset, so
        // strcpy writes the terminator too. The date is day first with a four-digit year:
        // "14122026" must come out as "1214" (month, day) in a confirmation.
        std::strcpy(reinterpret_cast<char*>(rec + kLogNsu), "000123");
        std::strcpy(reinterpret_cast<char*>(rec + kLogTime), "101010");
        std::strcpy(reinterpret_cast<char*>(rec + kLogDate), "14122026");
        std::strcpy(reinterpret_cast<char*>(rec + kLogProcessingCode), "003000");
        std::strcpy(reinterpret_cast<char*>(rec + kLogAmount), "000000001000");
        std::strcpy(reinterpret_cast<char*>(rec + kLogResponseCode), "00");
    }
};

// Walks the table with the bit number it should hold next. Since bits 5 and 6 are left out, from
// bit 7 on the index is the bit minus 3: bit 7 sits at index 4 and bit 128 at index 125. Any
// inserted or dropped entry shifts all that follow and shows here.
TEST(FieldDefinitions, HoldsBitsOneTo128WithoutFiveAndSixThenTheEndEntry)
{
    int expected = 1;
    for (size_t i = 0; i < kIsoFieldDefinitionCount; ++i) {
        if (expected == 5) expected = 7;
        EXPECT_EQ(kIsoFieldDefinitions[i].bit, expected) << i;
        ++expected;
    }
    // The counter has gone one past bit 128. A table that ended early would pass each comparison
    // in the loop and fail only here.
    EXPECT_EQ(expected, 129);
    const IsoFieldDefinition& end = kIsoFieldDefinitions[kIsoFieldDefinitionCount];
    // ORing the members gives 0 only if each of them is 0. This entry lies just after the counted
    // ones, so the array has to be one longer than kIsoFieldDefinitionCount.
    EXPECT_EQ(end.bit | end.lengthKind | end.dataKind | end.maxLength, 0);
    uint16_t index = 0;
    EXPECT_EQ(find_field_def(5, &index), 0);
    EXPECT_EQ(find_field_def(6, &index), 0);
    ASSERT_EQ(find_field_def(128, &index), 1);
    EXPECT_EQ(index, 125);
    // Spot checks against the wire formats of the host.
    struct Case {
        uint8_t bit, lengthKind, dataKind;
        uint16_t max;
    } cases[] = {{2, kIsoLlvar, kIsoNumeric, 19}, {7, kIsoMmddhhmmss, kIsoNumeric, 10}, {35, kIsoLlvar, kIsoTrack, 37},
                 {52, kIsoFixed, kIsoBinary, 64}, {61, kIsoLllvar, kIsoBinary, 32}, {90, kIsoFixed, kIsoNumeric, 42},
                 {127, kIsoLllvar, kIsoNumeric, 11}, {124, kIsoLllvar, kIsoAnyText, 16}};
    for (const Case& c : cases) {
        const IsoFieldDefinition& d = kIsoFieldDefinitions[IndexOf(c.bit)];
        EXPECT_EQ(d.lengthKind, c.lengthKind) << int(c.bit);
        EXPECT_EQ(d.dataKind, c.dataKind) << int(c.bit);
        EXPECT_EQ(d.maxLength, c.max) << int(c.bit);
    }
}

// Holds each template to what the engine relies on: at most 32 fields, a known definition and a
// builder for each one, and strictly rising bits. ISO 8583 sends the fields in the order of their
// bitmap bits, so an entry out of order would be read by the host as another field; the strict
// comparison also rules out a bit listed twice.
TEST(Templates, EveryBitHasADefinitionAndComesInAscendingOrder)
{
    for (const IsoRequestDefinition& t : kIsoRequestTemplates) {
        // ASSERT rather than EXPECT, so that a bad count ends the test before the loop below
        // indexes the fields with it.
        ASSERT_LE(t.fieldCount, 32);
        for (int32_t e = 0; e < t.fieldCount; ++e) {
            uint16_t index = 0;
            EXPECT_EQ(find_field_def(t.fields[e].bit, &index), 1) << t.mti << " " << int(t.fields[e].bit);
            EXPECT_NE(t.fields[e].build, nullptr);
            if (e > 0) {
                EXPECT_LT(t.fields[e - 1].bit, t.fields[e].bit) << t.mti;
            }
        }
    }
    // The first argument picks the search key. With 0 the text's first byte is the transaction
    // code itself, so "\x38" means 56; with 1 the text is compared as a four-character MTI. The
    // return value is 1 when a template was found and 0 when not.
    uint16_t index = 0;
    EXPECT_EQ(find_msg_template(0, "\x38", &index), 1);  // code 56
    EXPECT_EQ(index, 10);
    EXPECT_EQ(find_msg_template(0, "\xff", &index), 1);  // code 255
    EXPECT_EQ(index, 11);
    EXPECT_EQ(find_msg_template(1, "0420", &index), 1);
    EXPECT_EQ(index, 17);
    EXPECT_EQ(find_msg_template(1, "9610", &index), 0);
    EXPECT_EQ(find_msg_template(0, "\x12", &index), 0);  // code 18 has no template of its own
}

// Drives the formatter by definition kind. Fixed numeric values are filled with zeros on the left,
// text with blanks on the right, variable fields get a two or three digit length, and binary bytes
// become hexadecimal. Bit 61 shows that the length counts the hexadecimal digits: four bytes give
// "008" and "0102ABCD". Result 6 is a value over the maximum, 5 a character the data kind does not
// take, and 26 a bad track.
TEST_F(MontaMsg, MontaCampoFormatsAndRefusesByDefinition)
{
    struct Case {
        uint8_t bit;
        std::string value;
        uint16_t result;
        std::string written;
    } cases[] = {
        {3, "123", 0, "000123"},
        {41, "AB", 0, "AB      "},
        {2, "4111111111111111", 0, "164111111111111111"},
        {64, std::string(1, '\0'), 0, "0000000000000000"},
        {64, std::string(9, '\x11'), 6, ""},
        {61, "\x01\x02\xab\xcd", 0, "0080102ABCD"},
        {35, ";4111111111111111=2512?", 0, "214111111111111111=2512"},
        {35, ";41111111A1111111=2512?", 26, ""},
        {35, std::string(38, '1'), 6, ""},
        {3, "12A", 5, ""},
        {3, "1234567", 6, ""},
        {4, "1234567890123", 6, ""},
        {39, "0-", 0, "0-"},
        {39, "0*", 5, ""},
        {43, "Loja \xe7", 0, "Loja \xe7" + std::string(34, ' ')},
        {13, "1214", 0, "1214"},
        {62, "", 0, "000"},
    };
    for (const Case& c : cases) {
        // Puts the write position back to the start of the message buffer, so each case sees only
        // its own output.
        StartField();
        std::string out;
        uint16_t r;
        {
            // Refusals print a consistency dump on standard output. The inner block ends the
            // capture before the checks run, so that gtest's own failure text is not swallowed.
            fwtest::FdCapture capture(1);
            r = monta_campo(c.value.data(), uint16_t(c.value.size()), IndexOf(c.bit));
            out = capture.Finish();
        }
        EXPECT_EQ(r, c.result) << int(c.bit) << " " << c.value;
        EXPECT_EQ(Written(), c.written) << int(c.bit) << " " << c.value;
        // The cursor has to move by exactly the bytes written. For a refused value that is zero,
        // so a refusal leaves no partial field in the message.
        EXPECT_EQ(Bank().build.cursor - Bank().hostRequest, ptrdiff_t(c.written.size()));
    }
    StartField();
    // Formatting the track also keeps its card number apart: the digits after the ';' and before
    // the '='.
    ASSERT_EQ(monta_campo(";5500000000000004=2912?", 23, IndexOf(35)), 0);
    EXPECT_STREQ(montamsg_track_card_number(), "5500000000000004");
}

// Each value is one or more characters over its field's maximum, such as 20 digits for bit 2 (at
// most 19) or 9 bytes for bit 52 (64 bits are 8 bytes). That forces result 6 and with it a dump of
// the refused value, which must not show card, track, PIN or chip data.
TEST_F(MontaMsg, ConsistencyDumpsOfCardFieldsAreMasked)
{
    struct Case {
        uint8_t bit;
        std::string value;
        bool masked;
    } cases[] = {{2, "41111111111111112222", true},  {35, std::string(40, '4'), true}, {45, std::string(80, 'B'), true},
                 {52, std::string(9, '\x12'), true}, {122, std::string(1000, '1'), true}, {4, "4111111111111", false},
                 {55, "5710" + std::string(996, '4'), true}};
    for (const Case& c : cases) {
        StartField();
        std::string out;
        {
            fwtest::FdCapture capture(1);
            EXPECT_EQ(monta_campo(c.value.data(), uint16_t(c.value.size()), IndexOf(c.bit)), 6) << int(c.bit);
            out = capture.Finish();
        }
        EXPECT_NE(out.find("Erro Consistencia: TAMANHO ERRADO"), std::string::npos) << out;
        // The dump prints each byte as two characters and two blanks. A hidden byte appears as
        // "**", while the amount of bit 4 stays readable as "34" and "31", the hexadecimal codes
        // of its digits '4' and '1'.
        EXPECT_EQ(out.find("**  ") != std::string::npos, c.masked) << int(c.bit);
        EXPECT_EQ(out.find("31  ") != std::string::npos || out.find("34  ") != std::string::npos ||
                      out.find("42  ") != std::string::npos || out.find("12  ") != std::string::npos,
                  !c.masked)
            << int(c.bit) << out;
    }
}

// The chip data of bit 55 travels as hexadecimal TLV text: its audit copy hides the values of the
// card-number and track tags (also inside a template) and keeps the rest of the chip data readable.
TEST_F(MontaMsg, ChipDataCardTagsAreMaskedInTheAuditCopy)
{
    // Each line is a tag, a length in bytes and the value, all in hexadecimal text, so a value
    // takes twice as many characters as its length says: "5710" is tag 57 with 0x10 = 16 bytes, or
    // 32 characters. Tag 70 is a template whose five bytes hold tag 56 with three bytes of its
    // own. The lines add up to 120 characters, the length prefix checked below.
    const std::string chip = "9F2608" "1122334455667788"
                             "5710" "4111111111111111D29122010000000F"
                             "5A08" "4111111111111111"
                             "9F1F04" "31323334"
                             "7005" "5603414243"
                             "9505" "0000008000";
    StartField();
    // Drops the spans marked by earlier messages, so the list read back holds only what this field
    // marked.
    ClearHostMessageFields();
    ASSERT_EQ(monta_campo(chip.data(), uint16_t(chip.size()), IndexOf(55)), 0);
    std::string copy = Written();
    ASSERT_EQ(copy, "120" + chip);
    MessageFieldList list{};
    GetMessageFieldList(1, &list);
    // The spans are offsets from the start of the message buffer. They fit this copy because the
    // field was written at that start. Tags and lengths are kept, so the masked text can still be
    // split into its elements.
    ASSERT_EQ(MaskFields(copy.data(), copy.size(), list.fields, list.count), 0);
    EXPECT_EQ(copy, "120" "9F2608" "1122334455667788"
                    "5710" + std::string(32, '*') +
                    "5A08" + std::string(16, '*') +
                    "9F1F04" + std::string(8, '*') +
                    "7005" "5603" + std::string(6, '*') +
                    "9505" "0000008000");

    // Chip data without card tags leaves nothing marked.
    StartField();
    ClearHostMessageFields();
    // The value ends in the header of tag 95, which announces five bytes that do not follow. The
    // field is still written and no span is marked.
    ASSERT_EQ(monta_campo("9F02060000000010009505", 22, IndexOf(55)), 0);
    GetMessageFieldList(1, &list);
    EXPECT_EQ(list.count, 0);
}

// A field builder that writes nothing and returns a number of its own, so the test can tell that
// the engine hands a builder's result on unchanged.
uint16_t Fails(const char*, uint16_t) { return 77; }

TEST_F(MontaMsg, EngineRefusals)
{
    // A template naming bit 5 stops before anything of that field is written.
    IsoRequestDefinition bad{};
    bad.code = 200;
    // Five bytes, to copy the terminating NUL along with the four digits.
    std::memcpy(bad.mti, "0200", 5);
    bad.fieldCount = 2;
    bad.fields[0] = {1, kIsoNoValue, {0, 0}, bit1_secondary_bitmap};
    bad.fields[1] = {5, kIsoNoValue, {0, 0}, bit70_082};
    std::string out;
    {
        fwtest::FdCapture capture(1);
        // "\xc8" is 200, the code given to this template.
        EXPECT_EQ(build_request_from_template(bad, "\xc8", Bank().hostRequest), kIsoUndefinedField);
        out = capture.Finish();
    }
    EXPECT_NE(out.find("Erro Consistencia: CAMPO INDEFINIDO\n05  "), std::string::npos) << out;
    // The MTI (4) and the two bitmaps of 16 hexadecimal digits each are already in the buffer when
    // the undefined field is met; nothing was added after them.
    EXPECT_EQ(host_message_length(), 4 + 16 + 16);

    // A builder's refusal is the build's result.
    bad.fields[1] = {70, kIsoNoValue, {0, 0}, Fails};
    EXPECT_EQ(build_request_from_template(bad, "\xc8", Bank().hostRequest), 77);

    {
        fwtest::FdCapture capture(1);
        EXPECT_EQ(monta_msg_host(1, "9610", Bank().hostRequest), kIsoNoTemplate);
        out = capture.Finish();
    }
    // The dump shows the key that was looked for: 39 36 31 30 are the character codes of "9610".
    EXPECT_NE(out.find("Erro Consistencia: TRN INDEFINIDA\n39  36  31  30  "), std::string::npos) << out;
}

// A company ready for building: establishment, sign-on text, configuration record.
void SetUpCompany(int32_t loadState = 0)
{
    BankModule& b = Bank();
    // Static because the module keeps a pointer to the entry after this function returns. It is
    // reset on each call, so a change made by one test, such as another establishment, does not
    // reach the next.
    static CompanyTableEntry company;
    company = CompanyTableEntry{};
    std::memcpy(company.companyCode, "EMP00001", 8);
    std::strcpy(company.establishment, "000001234567890");
    std::strcpy(company.networkCode, "REDE01");
    company.mkUsed = 2;
    company.tableLoadState = loadState;
    b.currentCompany = &company;
    // These eight characters from the configuration record are the second part of the key for
    // field 64; the expected value in the field 64 test depends on them.
    std::memcpy(b.currentCnf + 4, "K1234567", 8);
    std::memcpy(b.currentCnf + 18, "0A0B0C0D", 8);
    b.versionText = "4.0.0.21";
}

void SetRequest(const std::vector<uint8_t>& request)
{
    std::memcpy(Bank().request, request.data(), request.size());
    Bank().requestLength = uint16_t(request.size());
}

// Skips the four MTI digits and takes both bitmaps, 16 hexadecimal digits each. Only right for
// messages that carry a secondary bitmap, that is, with bit 1 set.
std::string Bitmap(const std::string& message) { return message.substr(4, 32); }

// Builds the expected bitmap text independently of the engine. Bit 1 is the highest bit of the
// first byte: bit 70 gives byte 69 / 8 = 8 and mask 0x80 >> 5 = 0x04. Bit 1 has to be listed by
// the caller as well, since it is not added for bits over 64.
std::string BitmapOf(std::initializer_list<int> bits)
{
    uint8_t map[16] = {};
    for (int bit : bits) map[(bit - 1) / 8] |= uint8_t(0x80 >> ((bit - 1) % 8));
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02X", map[i]);
    return std::string(hex, 32);
}

// Field 63 as SetUpCompany's values make it: the length 036, then 2 + 2 + 3 + 5 + 20 + 4
// characters. The version text is filled with blanks to 20, so a new version in SetUpCompany has
// to be changed here too.
const std::string kIdentification = "036" "02" "40" "001" "00003" "4.0.0.21            " "0001";

TEST_F(MontaMsg, SignOnByCodeZeroGivesThe0800)
{
    SetUpCompany(10);
    SetRequest(banktest::Request({}, 1, 0));
    ASSERT_EQ(monta_msg_host(0, "", Bank().hostRequest), 0);  // code text "" is code 0
    const std::string m = Message();
    // Bits 1, 7, 11, 42, 63, 70 (62 left out during a sign-on).
    EXPECT_EQ(m.substr(0, 4), "0800");
    EXPECT_EQ(Bitmap(m), BitmapOf({1, 7, 11, 42, 63, 70}));
    // After the 36 characters of MTI and bitmaps come fields 7 and 11, still zeros, then 42, 63
    // and 70.
    EXPECT_EQ(m.substr(36), "0000000000" "000000" "000001234567890" + kIdentification + "001");
    // The build remembers where fields 7 and 11 lie in the buffer. Field 7 takes 10 characters, so
    // field 11 starts at 36 + 10 = 46.
    EXPECT_EQ(Bank().build.field7, Bank().hostRequest + 36);
    EXPECT_EQ(Bank().build.field11, Bank().hostRequest + 46);
}

TEST_F(MontaMsg, CreditSaleWithoutPinGoesAs0200Entry028AndNoField52)
{
    SetUpCompany();
    SetRequest(banktest::Request({"", "", "", "", ""}, 1, 48));
    RequestContext& c = Bank().context;
    c.entryMode = '1';
    // The same code as the "\x30" passed to the build below: 0x30 is 48.
    c.trnCode = 48;
    std::strcpy(c.processingCode, "003000");
    std::strcpy(c.cardData, "5500000000000004=2912");
    std::strcpy(c.amount, "000000001000");
    ASSERT_EQ(monta_msg_host(0, "\x30", Bank().hostRequest), 0);
    const std::string m = Message();
    EXPECT_EQ(m.substr(0, 4), "0200");
    EXPECT_EQ(Bitmap(m), BitmapOf({1, 3, 4, 7, 11, 12, 13, 22, 32, 35, 41, 42, 49, 62, 63}));
    size_t at = 36;
    // Cuts the next n characters off the message, so the checks have to follow the order of the
    // bits. A field of the wrong width makes every later check fail, so the first failure is the
    // one to look at.
    auto next = [&](size_t n) {
        std::string s = m.substr(at, n);
        at += n;
        return s;
    };
    EXPECT_EQ(next(6), "003000");
    EXPECT_EQ(next(12), "000000001000");
    EXPECT_EQ(next(10), "0000000000");
    EXPECT_EQ(next(6), "000000");
    EXPECT_EQ(next(6), "000000");
    EXPECT_EQ(next(4), "0000");
    // Without a PIN block the entry mode sent is 028; the debit sale with a PIN block below keeps
    // 021.
    EXPECT_EQ(next(3), "028");
    // Length 08 and the first eight digits of the card number.
    EXPECT_EQ(next(10), "0855000000");
    EXPECT_EQ(next(23), "215500000000000004=2912");
    EXPECT_EQ(next(8), "TERM0001");
    EXPECT_EQ(next(15), "000001234567890");
    EXPECT_EQ(next(3), "986");
    // 118 characters: one '0' as there are no installments, 80 blanks and 37 zeros.
    EXPECT_EQ(next(3 + 118), "118" "0" + std::string(80, ' ') + std::string(37, '0'));
    EXPECT_EQ(next(39), kIdentification);
    EXPECT_EQ(at, m.size());
    // The build also fills the main log record with what it sent, and later confirmations and
    // reversals read their values from there. The date is kept there with all eight digits, while
    // field 13 has only four.
    const uint8_t* rec = Bank().requestLog.main;
    EXPECT_STREQ(reinterpret_cast<const char*>(rec + kLogProcessingCode), "003000");
    EXPECT_STREQ(reinterpret_cast<const char*>(rec + kLogEntryMode), "028");
    EXPECT_STREQ(reinterpret_cast<const char*>(rec + kLogTerminalId), "TERM0001");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec + kLogDate)).size(), 8u);
    // Template 48 has no field 2: the track's card number is the transaction's.
    EXPECT_STREQ(reinterpret_cast<const char*>(rec + kLogCard), "5500000000000004");
}

// The track's card number goes into the record's card field: a leading ';' and the end sentinel
// dropped, at most 19 digits; a number that field 2 wrote already stays.
TEST_F(MontaMsg, TheTracksCardNumberIsKeptAsTheRecordsCard)
{
    struct Case {
        const char* track;
        const char* written;  // the record's card field before the build
        const char* kept;
    } cases[] = {
        {";4539871234567891=29121010000?", "", "4539871234567891"},
        {"1234567890123456789=2912", "", "1234567890123456789"},
        {"4539871234567891=2912", "4539870000000000", "4539870000000000"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.track);
        SetUpCompany();
        SetRequest(banktest::Request({"", "", "", "", ""}, 1, 48));
        RequestContext& c = Bank().context;
        c.entryMode = '1';
        c.trnCode = 48;
        std::strcpy(c.processingCode, "003000");
        std::strcpy(c.cardData, k.track);
        std::strcpy(c.amount, "000000001000");
        uint8_t* rec = Bank().requestLog.main;
        // The record outlives each round of the loop. Without clearing the whole field and its
        // terminator, the number kept by one case would count as already written in the next.
        std::memset(rec + kLogCard, 0, kLogCardWidth + 1);
        std::strcpy(reinterpret_cast<char*>(rec + kLogCard), k.written);
        ASSERT_EQ(monta_msg_host(0, "\x30", Bank().hostRequest), 0);
        EXPECT_STREQ(reinterpret_cast<const char*>(rec + kLogCard), k.kept);
    }
}

TEST_F(MontaMsg, DebitWithPinBlockCarriesField52)
{
    SetUpCompany();
    SetRequest(banktest::Request({"", "", "", "", "", ""}, 1, 32));
    RequestContext& c = Bank().context;
    c.entryMode = '1';
    c.trnCode = 32;
    std::strcpy(c.binGroup, "001");
    std::strcpy(c.processingCode, "002000");
    std::strcpy(c.cardData, "5512345678901234=2912");
    std::strcpy(c.amount, "000000002000");
    std::strcpy(c.pinBlock, "0123456789ABCDEF");
    ASSERT_EQ(monta_msg_host(0, "\x20", Bank().hostRequest), 0);
    const std::string m = Message();
    EXPECT_NE(m.find("0123456789ABCDEF"), std::string::npos);
    // The build sets this flag in the context when it finds a PIN block.
    EXPECT_EQ(c.pinPresent, 1u);
    EXPECT_NE(m.find("021"), std::string::npos);  // entry mode stays 021 with a PIN block

    // The audit copy masks the whole PIN block and the card's digits after its first 8.
    std::string copy = m;
    MessageFieldList list{};
    GetMessageFieldList(1, &list);
    ASSERT_EQ(MaskFields(copy.data(), copy.size(), list.fields, list.count), 0);
    EXPECT_EQ(copy.find("0123456789ABCDEF"), std::string::npos) << copy;
    EXPECT_NE(copy.find(std::string(16, '*')), std::string::npos) << copy;
    EXPECT_EQ(copy.find("78901234"), std::string::npos) << copy;
    // The length 21 stays readable, then the first eight digits; "78901234=" becomes nine
    // asterisks and the last four characters of the track are kept: 8 + 9 + 4 = 21.
    EXPECT_NE(copy.find("2155123456*********2912"), std::string::npos) << copy;

    // 'G' is not a hexadecimal digit, so the same request is now refused as a whole.
    c.pinBlock[3] = 'G';
    {
        fwtest::FdCapture capture(1);
        EXPECT_EQ(monta_msg_host(0, "\x20", Bank().hostRequest), kIsoDataInconsistent);
    }
}

// Each case breaks one value and keeps the other valid, so the result tells which check refused:
// 22 for an empty or zero amount, 12 for an establishment that is empty, blank or all zeros.
TEST_F(MontaMsg, AmountAndEstablishmentRefusals)
{
    struct Case {
        const char* amount;
        const char* establishment;
        uint16_t result;
    } cases[] = {{"", "000001234567890", 22},   {"0", "000001234567890", 22},
                 {"000000000100", "000000000000000", 12}, {"000000000100", "               ", 12},
                 {"000000000100", "", 12}};
    for (const Case& k : cases) {
        SetUpCompany();
        std::strcpy(Bank().currentCompany->establishment, k.establishment);
        SetRequest(banktest::Request({"", "", "", "", ""}, 1, 48));
        RequestContext& c = Bank().context;
        c = RequestContext{};
        c.entryMode = '1';
        std::strcpy(c.processingCode, "003000");
        std::strcpy(c.cardData, "5500000000000004=2912");
        std::strcpy(c.amount, k.amount);
        fwtest::FdCapture capture(1);
        EXPECT_EQ(monta_msg_host(0, "\x30", Bank().hostRequest), k.result) << k.amount << "/" << k.establishment;
    }
}

// The function returns the present value and then moves on, so 999999 is still used once. The wrap
// goes to 980000, not to 0, which keeps the counter at six digits, the width of field 11.
TEST_F(MontaMsg, ReversalCounterWraps)
{
    SetUpCompany();
    SetRequest(banktest::Request({}, 1, 0));
    Bank().reversalSequence = 999999;
    EXPECT_EQ(next_reversal_counter(), 999999u);
    EXPECT_EQ(next_reversal_counter(), 980000u);
    EXPECT_EQ(next_reversal_counter(), 980001u);
}

// The reversal of a sale made through the module's own road (request, host message, log) and left
// unanswered: the 0420 that its time-out sends, built from the record the module wrote.
class MadeSaleReversal : public trntest::TrnTree {
protected:
    // Puts functions in place of the link that store replies and host messages in lists. The lists
    // are shared between tests and so are emptied here. The table is static because the module
    // goes on using the pointer after SetUp returns.
    void SetUp() override
    {
        TrnTree::SetUp();
        static const BankLinkOps kCapture = {banktest::CaptureReply, banktest::CaptureHost};
        SetBankLinkOps(&kCapture);
        banktest::SentReplies().clear();
        banktest::SentHostMessages().clear();
    }
    // Undone in the reverse order: the capturing link goes before the base class takes its tree
    // down.
    void TearDown() override
    {
        SetBankLinkOps(nullptr);
        TrnTree::TearDown();
    }
};

// The counter at its last value: the reversal takes it (field 11), then the counter wraps to
// 980000; the 0420 carries the sale's track card with '=' and '0' to 37 characters, and field 90
// names the sale (its MTI, NSU and MMDD).
TEST_F(MadeSaleReversal, TheReversalTakesTheCounterAndThe0420CarriesField90)
{
    Bank().reversalSequence = 999999;
    banktest::MadeSale sale;
    ASSERT_NO_FATAL_FAILURE(banktest::MakeSale(banktest::SaleCard::Swiped, banktest::SaleEnd::Unanswered, &sale));
    // The first message is the sale, the second the 0420 sent when no answer came.
    ASSERT_EQ(banktest::SentHostMessages().size(), 2u);
    const std::string& m = banktest::SentHostMessages()[1].message;
    EXPECT_EQ(m.substr(0, 4), "0420");
    EXPECT_NE(m.find("999999"), std::string::npos);
    // Length 37, then the 16 digits, '=' and 20 zeros: 16 + 1 + 20 = 37.
    EXPECT_NE(m.find("375500000000000004=00000000000000000000"), std::string::npos);
    // Field 90 is the last field, so it is the message's final 42 characters: 4 of MTI, 6 of NSU,
    // 4 of date and 28 zeros.
    EXPECT_EQ(m.substr(m.size() - 42), "0200" + sale.nsu + sale.mmdd + std::string(28, '0'));
    hostsim::IsoMessage reversal;
    ASSERT_TRUE(banktest::ParseHostMessage(m, &reversal));
    EXPECT_EQ(reversal.fields.at(11), "999999");
    EXPECT_EQ(reversal.fields.at(4), "000000002000");
    EXPECT_EQ(Bank().reversalSequence, 980000u);
}

// The confirmation's MTI follows from the code of the original transaction and, for code 240, also
// from its processing code: "000002" gives 9820 and "003000" gives 9202.
TEST_F(MontaMsg, ConfirmationMtiByOriginalCode)
{
    struct Case {
        uint8_t code;
        const char* pc;
        const char* mti;
    } cases[] = {{240, "000002", "9820"}, {240, "003000", "9202"}, {112, "", "9002"},
                 {73, "", "9202"},        {48, "003000", "0202"}, {32, "002000", "0202"}};
    for (const Case& c : cases) EXPECT_STREQ(confirmation_mti(c.code, c.pc), c.mti) << int(c.code);

    SetUpCompany();
    SetRequest(banktest::Request({"", ""}, 128, 48));
    uint8_t* rec = Bank().requestLog.main;
    rec[kLogTrnCode] = 48;
    FillApprovedSale(rec);
    ASSERT_EQ(monta_msg_confirmacao(48, Bank().hostRequest, "003000"), 0);
    const std::string m = Message();
    EXPECT_EQ(m.substr(0, 4), "0202");
    // NSU, time and date of the original sale stand next to each other; the date is turned round
    // from the record's "14122026".
    EXPECT_NE(m.find("000123101010" "1214"), std::string::npos) << m;
}

// Confirmations of chip sales carry the card number; many of them in a row (no request build in
// between) each get an audit copy with that number hidden, and the hidden spans are the
// confirmation's own, not those of an earlier message.
TEST_F(MontaMsg, EveryConfirmationOfAChipSaleHidesItsCardNumber)
{
    SetUpCompany();
    SetRequest(banktest::Request({"", ""}, 128, 48));
    uint8_t* rec = Bank().requestLog.main;
    rec[kLogTrnCode] = 48;
    rec[kLogChipFlag] = 1;
    std::strcpy(reinterpret_cast<char*>(rec + kLogCard), "4111111111111111");
    FillApprovedSale(rec);
    // A span of an earlier, longer message lies beyond the confirmation's card number.
    ClearHostMessageFields();
    // Marks 20 bytes at offset 300. If a confirmation kept this span, the bounds check in the loop
    // would fail.
    MarkHostMessageField(Bank().hostRequest, Bank().hostRequest + 300, 20);
    // Twenty rounds would show spans piling up from one confirmation to the next. The last two use
    // a 19-digit card, so a span still sized for 16 digits would leave digits readable.
    for (int round = 0; round < 20; ++round) {
        // The same card many times, then a longer one.
        const std::string pan = round < 18 ? "4111111111111111" : "6500001234567891234";
        std::strcpy(reinterpret_cast<char*>(rec + kLogCard), pan.c_str());
        ASSERT_EQ(monta_msg_confirmacao(48, Bank().hostRequest, "003000"), 0);
        std::string copy = Message();
        const std::string field = std::to_string(pan.size()) + pan;
        const size_t card = copy.find(field);
        ASSERT_NE(card, std::string::npos) << copy;
        MessageFieldList list{};
        GetMessageFieldList(1, &list);
        for (int i = 0; i < list.count; ++i) EXPECT_LE(size_t(list.fields[i].offset) + list.fields[i].length, copy.size());
        ASSERT_EQ(MaskFields(copy.data(), copy.size(), list.fields, list.count), 0);
        // The first 8 and the last 4 digits stay readable.
        EXPECT_EQ(copy.substr(card, field.size()),
                  field.substr(0, 10) + std::string(pan.size() - 12, '*') + pan.substr(pan.size() - 4))
            << "confirmation " << round;
    }
}

TEST_F(MontaMsg, Field64ValueMatchesAnIndependentComputation)
{
    uint8_t table[256];
    // 167 is odd, so i * 167 + 13 modulo 256 takes each byte value exactly once (13, 180, 91 and
    // so on): the table is a permutation.
    for (int i = 0; i < 256; ++i) table[i] = uint8_t((i * 167 + 13) & 0xff);
    Block8InstallTable(table);
    SetUpCompany();
    StartField();
    uint16_t index = IndexOf(64);
    // The field is first written as 16 zeros; its value is put over them afterwards, at the place
    // kept in build.field64.
    ASSERT_EQ(bit64_placeholder(nullptr, index), 0);
    ASSERT_EQ(Written(), std::string(16, '0'));
    ASSERT_EQ(write_field64_value("ABCDEFG", "004321", "101112"), 0);

    // The block "32111200" (the NSU's last 3, the time's last 3, "00") enciphered under the key
    // "ABCDEFG" + "K1234567" with the table above, computed once outside the module by a separate
    // implementation of the block cipher's rounds (a python3 script: nine A and eight B
    // half-rounds, key bytes in order; its decipher rounds gave the block back).
    EXPECT_EQ(Written(), "C6C9D8AB01B89610");

    // A key part that is too short and a missing table both give 22. The last call still has no
    // table but returns kIsoBuilderUnavailable, so the missing field 64 is noticed first.
    EXPECT_EQ(write_field64_value("ABC", "004321", "101112"), 22);
    Block8InstallTable(nullptr);
    EXPECT_EQ(write_field64_value("ABCDEFG", "004321", "101112"), 22);
    Bank().build.field64 = nullptr;
    EXPECT_EQ(write_field64_value("ABCDEFG", "004321", "101112"), kIsoBuilderUnavailable);
}

TEST_F(MontaMsg, InstallmentScheduleByPlan)
{
    SetUpCompany();
    const uint16_t index = IndexOf(62);
    struct Case {
        std::string plan;
        // The plan's parts are separated by the byte 4. The literals are split after "\x04"
        // because a hexadecimal escape takes in all hexadecimal digits that follow it: "\x0410"
        // would be read as one character.
        uint16_t result;
    } refusals[] = {{"2\x04" "10\x04" "100\x04" "1", 10}, {"2\x04" "0\x04" "2\x04" "1", 10}, {"2\x04" "10\x04" "2", 10},
                    {"3", 10}, {"X", 10}, {"4\x04" "0", 10}, {"", 10}};
    for (const Case& k : refusals) {
        Bank().context = RequestContext{};
        std::strcpy(Bank().context.amount, "000000001000");
        std::strcpy(Bank().context.installmentPlan, k.plan.c_str());
        StartField();
        EXPECT_EQ(monta_datas_parcelas(nullptr, index), k.result) << k.plan;
        // A refused plan leaves the length at 0, so no part of a schedule gets into the message.
        EXPECT_EQ(Bank().build.length, 0) << k.plan;
    }

    // Plan 4: the given first date, monthly, the day clamped to the month's end (29 in 2024).
    RequestContext& c = Bank().context;
    c = RequestContext{};
    c.trnCode = 38;
    std::strcpy(c.amount, "000000001000");
    std::strcpy(c.installmentPlan, "4\x04" "3");
    std::strcpy(c.firstInstallmentDate, "31012024");
    StartField();
    ASSERT_EQ(monta_datas_parcelas(nullptr, index), 0);
    // Each installment is a 12-digit amount and a date as year, month, day: 3 * 20 + 80 + 37 =
    // 177. 1000 / 3 leaves 1, which goes on the first amount: 334 + 333 + 333. March is back on
    // the 31st, so each date is counted from the first one and not from the shortened 29 February.
    EXPECT_EQ(Written(), "177" "00000000033420240131" "00000000033320240229" "00000000033320240331" +
                             std::string(80, ' ') + std::string(37, '0'));
    EXPECT_STREQ(c.installments, "03");
    EXPECT_STREQ(reinterpret_cast<const char*>(Bank().requestLog.main + kLogInstallments), "03");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Bank().requestLog.main + kLogSettlementDate), 5), "00000");

    // Plan 1 from the configuration record: 2 installments every 40 days from today.
    uint8_t* cnf = Bank().currentCnf;
    cnf[512] = 2;
    cnf[514] = 40;
    cnf[517] = 0;
    c = RequestContext{};
    c.trnCode = 36;
    std::strcpy(c.amount, "000000000101");
    std::strcpy(c.installmentPlan, "1");
    StartField();
    ASSERT_EQ(monta_datas_parcelas(nullptr, index), 0);
    const time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char today[32];
    std::snprintf(today, sizeof today, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    const std::string w = Written();
    // Two installments make 2 * 20 + 80 + 37 = 157. The odd centavo of 101 goes on the first, 51
    // and 50; the second entry starts at 3 + 20 = 23.
    EXPECT_EQ(w.substr(0, 3 + 20), std::string("157") + "000000000051" + today);
    EXPECT_EQ(w.substr(23, 12), "000000000050");
}

}  // namespace
