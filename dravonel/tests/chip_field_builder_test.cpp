// The chip data of a bank-module request (field 55): what the complement record keeps of the
// card's answer, the tags that stay in the module, the audit copy, and the refusal of chip data
// that is not well-formed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "audit.h"
#include "bank_field_build.h"
#include "bank_test_support.h"
#include "../src/messages/field_builders.h"
#include "host_templates.h"
#include "interpdv.h"
#include "../src/messages/montamsg.h"

namespace {

uint16_t Index55()
{
    return banktest::IndexOf(55);
}

// The builder is called directly, so bit 55 is set by hand first. When the builder leaves the
// field out it has to clear the bit again, which is what the left-out cases check.
void StartField()
{
    banktest::StartField();
    ClearHostMessageFields();
    iso_set_bit(55);
}

// The LLLVAR form of a text.
std::string Lllvar(const std::string& text)
{
    char prefix[4];
    std::snprintf(prefix, sizeof prefix, "%03zu", text.size());
    return prefix + text;
}

using banktest::Written;

// A recorded field that fills its width has no terminator, so strnlen stops at the width, or at
// the first zero byte of a shorter value. An untouched, zeroed field reads as "".
std::string CompText(size_t offset, size_t width)
{
    const char* p = reinterpret_cast<const char*>(Bank().requestLog.complement + offset);
    return std::string(p, strnlen(p, width));
}

// The elements that leave the module in field 55, and those it keeps for itself.
const std::string kCryptogram = "9F2608" "1122334455667788";
const std::string kAtc = "9F3602" "0012";
const std::string kCvm = "9F3403" "1E0300";
// Length 0x10 is 16 bytes, so the value takes 32 hex digits; the masking check counts on this
// width.
const std::string kTrack2 = "5710" "4111111111111111D29122010000000F";
const std::string kTvr = "9505" "0000008000";
const std::string kAmount = "9F0206" "000000001000";
const std::string kLabel = "500C" "56495341204352454449544F";  // "VISA CREDITO"
const std::string kName = "5F200A" "53494C56412F4A4F414F";    // "SILVA/JOAO"
const std::string kPanSequence = "5F3401" "01";
const std::string kPan = "5A08" "4111111111111111";

// The kept elements stand between sent ones, so the builder has to close several gaps and keep the
// order of the rest. They take 28 + 26 + 8 + 20 = 82 of the 194 digits, which leaves 112 for
// kSent.
const std::string kChip = kCryptogram + kLabel + kAtc + kName + kCvm + kPanSequence + kPan + kTrack2 + kTvr + kAmount;
const std::string kSent = kCryptogram + kAtc + kCvm + kTrack2 + kTvr + kAmount;

class ChipFieldBuilder : public banktest::BankTree {
protected:
    void SetChip(const std::string& chip)
    {
        RequestContext& c = Bank().context;
        c.chipFlag = 1;
        // Strictly less, so that a zero byte remains after the text; the memset below then removes
        // what a longer earlier text left behind.
        ASSERT_LT(chip.size(), sizeof c.chipData);
        std::memset(c.chipData, 0, sizeof c.chipData);
        std::memcpy(c.chipData, chip.data(), chip.size());
    }
};

TEST_F(ChipFieldBuilder, SendsTheChipDataWithoutTheKeptTagsAndFillsTheComplement)
{
    SetChip(kChip);
    std::strcpy(Bank().context.panSequence, "01");
    StartField();
    ASSERT_EQ(bit55_chip_data(nullptr, Index55()), 0);
    std::string copy = Written();
    ASSERT_EQ(copy, Lllvar(kSent));
    EXPECT_TRUE(iso_bit_is_set(55));

    // The cryptogram and the counter are recorded as hex digits, but the label and the name as
    // characters: the label's 24 digits become the 12 characters of "VISA CREDITO".
    EXPECT_EQ(CompText(kCompCryptogram, 16), "1122334455667788");
    EXPECT_EQ(CompText(kCompApplicationLabel, 16), "VISA CREDITO");
    EXPECT_EQ(CompText(kCompAtc, 4), "0012");
    EXPECT_EQ(CompText(kCompCardholder, 30), "SILVA/JOAO");
    EXPECT_EQ(CompText(kCompPanSequence, 2), "01");
    EXPECT_STREQ(Bank().context.cvmResults, "1E0300");
    // The request's chip data stays whole for the steps after the build.
    EXPECT_EQ(std::string(Bank().context.chipData), kChip);

    // The audit copy hides the track-2 equivalent.
    MessageFieldList list{};
    GetMessageFieldList(1, &list);
    ASSERT_EQ(MaskFields(copy.data(), copy.size(), list.fields, list.count), 0);
    // The card number can only come from the track, since tag 5A is not sent. Tag 57 and its
    // length stay readable, and each of the 32 digits becomes one asterisk.
    EXPECT_EQ(copy.find("4111111111111111"), std::string::npos) << copy;
    EXPECT_NE(copy.find("5710" + std::string(32, '*')), std::string::npos) << copy;
}

// An absent field is no error: the result is 0, nothing is written and the bit is off.
TEST_F(ChipFieldBuilder, LeftOutWithoutChipOrChipData)
{
    SetChip(kChip);
    Bank().context.chipFlag = 0;
    StartField();
    EXPECT_EQ(bit55_chip_data(nullptr, Index55()), 0);
    EXPECT_FALSE(iso_bit_is_set(55));
    EXPECT_EQ(Bank().build.length, 0);

    SetChip("");
    StartField();
    EXPECT_EQ(bit55_chip_data(nullptr, Index55()), 0);
    EXPECT_FALSE(iso_bit_is_set(55));
    EXPECT_EQ(Bank().build.length, 0);
}

TEST_F(ChipFieldBuilder, AcceptsTemplatesAndLongLengthForms)
{
    // A template of two elements, and an element whose length takes the 0x81 form.
    const std::string chip = "700A" "9F2602AABB" "9503000000" "9F1081" "02" "CCDD" + kCvm;
    // Template 70 holds 0x0A = 10 bytes, two elements of five bytes each. In 9F10 the byte 81 says
    // that one length byte follows, 02. None of the tags is a kept one, so all 48 digits are sent.
    SetChip(chip);
    StartField();
    ASSERT_EQ(bit55_chip_data(nullptr, Index55()), 0);
    EXPECT_EQ(Written(), Lllvar(chip));
    // The cryptogram lies inside the template, so the search for recorded tags has to go down into
    // it.
    EXPECT_EQ(CompText(kCompCryptogram, 16), "AABB");
}

TEST_F(ChipFieldBuilder, RefusesChipDataThatIsNotWellFormed)
{
    struct Case {
        const char* what;
        std::string chip;
    };
    // Widths are checked in the recorded form: nine cryptogram bytes make 18 digits, over 16,
    // while 0x11 = 17 label bytes make 17 characters. The template cases put a five-byte element
    // in a template of 3 or 4 bytes. Form 0x83 is refused although its length, 2, fits the value.
    const Case cases[] = {
        {"odd number of digits", kCryptogram + "9"},
        {"not hexadecimal", "9F2602ZZZZ" + kTrack2},
        {"value beyond the end", kTrack2 + "9F2608112233"},
        {"tag cut at the end", kTrack2 + "9F"},
        {"length missing", kTrack2 + "9F26"},
        {"long length cut", kTrack2 + "9F2682" "01"},
        {"indefinite length", "9F2680" + kTrack2},
        {"length form 0x83", "9F2683000002AABB"},
        {"element beyond its template", "7003" "9F2602AABB"},
        {"template shorter than its elements", "7004" "9503000000" + kTvr},
        {"cryptogram wider than 16", "9F2609" "112233445566778899" + kTrack2},
        {"label wider than 16", "5011" + std::string(34, '4') + kTrack2},
        {"counter wider than 4", "9F3603" "001200" + kTrack2},
        {"cardholder name wider than 30", "5F201F" + std::string(62, '4') + kTrack2},
        {"CVM results wider than 20", "9F340B" + std::string(22, '0') + kTrack2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SetChip(k.chip);
        std::memset(Bank().requestLog.complement, 0, sizeof Bank().requestLog.complement);
        StartField();
        std::string dump;
        {
            fwtest::FdCapture capture(1);
            EXPECT_EQ(bit55_chip_data(nullptr, Index55()), kIsoDataInconsistent);
            dump = capture.Finish();
        }
        EXPECT_EQ(Bank().build.length, 0);
        // The first case starts with a complete cryptogram, so this shows that a refusal leaves no
        // part of the chip data in the record.
        EXPECT_EQ(CompText(kCompCryptogram, 16), "");
        // The refusal's dump never shows the card's track.
        EXPECT_EQ(dump.find("41"), std::string::npos) << dump;
    }

    // Chip data that fills its whole area, with no terminator, is read no further than the area.
    RequestContext& c = Bank().context;
    // Written directly, because SetChip insists on room for a terminator.
    c.chipFlag = 1;
    std::memset(c.chipData, '9', sizeof c.chipData);
    StartField();
    {
        fwtest::FdCapture capture(1);
        EXPECT_EQ(bit55_chip_data(nullptr, Index55()), kIsoDataInconsistent);
    }
    EXPECT_EQ(Bank().build.length, 0);
}

// A chip credit sale built from its template carries the chip data as its field 55.
TEST_F(ChipFieldBuilder, ChipCreditSaleCarriesField55)
{
    BankModule& b = Bank();
    // Static, because Bank() keeps its address in currentCompany after this test body has ended.
    static CompanyTableEntry company;
    company = CompanyTableEntry{};
    std::memcpy(company.companyCode, "EMP00001", 8);
    std::strcpy(company.establishment, "000001234567890");
    company.mkUsed = 2;
    b.currentCompany = &company;
    std::memcpy(b.currentCnf + 18, "0A0B0C0D", 8);
    b.versionText = "4.0.0.21";
    const std::vector<uint8_t> request = banktest::Request({"", "", "", ""}, 1, 48);
    std::memcpy(b.request, request.data(), request.size());
    b.requestLength = uint16_t(request.size());

    RequestContext& c = b.context;
    c.entryMode = '1';
    c.trnCode = 48;
    std::strcpy(c.processingCode, "003000");
    std::strcpy(c.cardData, "4111111111111111=29122010000000");
    std::strcpy(c.amount, "000000001000");
    std::strcpy(c.binGroup, "002");
    std::strcpy(c.chipEntryMode, "051");
    std::strcpy(c.pinBlock, "0123456789ABCDEF");
    SetChip(kChip);
    ASSERT_EQ(monta_msg_host(0, "\x30", b.hostRequest), 0);
    const std::string m(reinterpret_cast<const char*>(b.hostRequest), host_message_length());
    EXPECT_TRUE(iso_bit_is_set(55));
    // Field 23 is the card sequence number in ISO 8583; tag 5F34, which carries the same value, is
    // not sent in field 55.
    EXPECT_TRUE(iso_bit_is_set(23));
    EXPECT_NE(m.find(Lllvar(kSent)), std::string::npos) << m;
    EXPECT_EQ(CompText(kCompPanSequence, 2), "01");
    EXPECT_EQ(CompText(kCompApplicationLabel, 16), "VISA CREDITO");
}

}  // namespace
