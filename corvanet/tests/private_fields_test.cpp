// Bits 47 and 48: the sub-fields of bit 47 with their conditions, sizes and sensitive parts, the
// blocks of bit 48 by transaction kind with the protection indicator, the airline variant's
// refusals, and a whole 0200 credit sale built from a request, its context, log record and
// establishment, checked field by field against a message written by hand.
#include <gtest/gtest.h>
#include <mbedtls/des.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "aux_routines.h"
#include "builder_fixture.h"
#include "nv_inifile.h"
#include "offline_transmission.h"

namespace {

using fbtest::Built;

// Each test loads the context, log records, and issuer_ and terminal_ bytes, runs one builder
// through Field() and compares the resulting text, with or without its "LLL". Values stay in place
// from one Field() call to the next within a test, so a later case either relies on them or calls
// ClearTransactionContext() first. Bytes of issuer_ and terminal_ are set back by hand.
class PrivateFields : public fbtest::BuilderTest {
protected:
    TransactionContext& C() { return Context(); }
    // Indicator "S5": kind setting '5', flag setting '1'.
    void KnownSettings()
    {
        C().CipherFlags[0] = 1;
        // Three bytes are copied so that the terminating null goes in with the two settings.
        std::memcpy(C().CipherKind, "51", 3);
    }
    static std::string Blanks(size_t n) { return std::string(n, ' '); }
    // Works in both directions: n blanks are added before the cut, so a short text is filled up
    // and a long one loses its end. The sum has at least n characters, which keeps substr() in
    // range.
    static std::string Pad(const std::string& s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }
    // The value of a bit-47 or bit-48 field without its "LLL".
    static std::string Value(const Built& b) { return b.text.size() >= 3 ? b.text.substr(3) : ""; }
    // Number "003", length "021", then "C" with 9 characters and ":P" with 9: 1 + 9 + 2 + 9 = 21.
    // The whole sub-field takes 27 characters, the figure other tests use to step over it.
    std::string Sub003(const std::string& c = "", const std::string& p = "107")
    {
        return "003021C" + Pad(c, 9) + ":P" + Pad(p, 9);
    }
    bool AuditHolds(const std::string& what) { return Holds(AuditTexts(), what); }
};

// ----- bit 47 -------------------------------------------------------------------------------------

TEST_F(PrivateFields, Bit47AlwaysCarriesTheSpecialDataAndPinpadVersion)
{
    FBSET(C().PinpadVersion, "107");
    FBSET(C().SpecialData, "ESP1");
    C().TrnCode = 48;
    Built b = Field(BuildBit47a, 47);
    ASSERT_EQ(b.rc, 0);
    // No other condition is met, so 003 stands alone and the "LLL" is its own size: 3 of number, 3
    // of length and 21 of content.
    EXPECT_EQ(b.text, "027" + Sub003("ESP1"));
    // Building the bit also writes to the log complement. The two 9-character halves of 003 are
    // kept there blank-filled, and device data that was not given is stored as 20 blanks, not as
    // nulls.
    const TransactionLogComplement c = Complement();
    EXPECT_EQ(std::string(c.bit47Sub003First, 9), Pad("ESP1", 9));
    EXPECT_EQ(std::string(c.bit47Sub003Second, 9), Pad("107", 9));
    EXPECT_EQ(std::string(c.deviceData4, 20), Blanks(20));

    // The registration 9600 (code 107) sends no PIN-pad version and 20 blanks of device data.
    C().TrnCode = 107;
    // PinpadVersion still holds "107" from the first half of the test, so the blank half after
    // ":P" comes from the transaction code and not from a missing value.
    b = Field(BuildBit47a, 47);
    EXPECT_EQ(Value(b), Sub003("ESP1", "") + "020020" + Blanks(20));
}

TEST_F(PrivateFields, Bit47ChipVerificationCharacter)
{
    struct Case {
        uint8_t logCode;
        const char* extra;
        bool pin;
        const char* sub004;  // null: no sub-field
    };
    // The first digit of 004 joins the two extra codes with the PIN block. A second code of '1' or
    // a PIN block gives 1, or 3 when the first code is also '1'; the first code alone gives 2 and
    // neither gives 4. So "10" with a PIN gives 3 and without one 2. The six characters after it
    // are the value of tag 9F34, except for code 25, which sends 2 and zeros.
    const Case cases[] = {
        {48, "11", false, "3420300"}, {48, "01", false, "1420300"}, {48, "00", true, "1420300"},
        {48, "10", true, "3420300"},  {48, "10", false, "2420300"}, {48, "00", false, "4420300"},
        {25, "11", false, "2000000"}, {35, "11", false, nullptr},   {175, "00", false, nullptr},
    };
    for (const Case& c : cases) {
        // Without this the PIN block of one row would still be set in the next and turn, for
        // example, the expected 2 of "10" into a 3.
        ClearTransactionContext();
        SetLog("051", c.logCode);
        C().SecurityCodeWaived = 1;
        C().TrnCode = c.logCode;
        FBSET(C().PinpadVersion, "107");
        // Two tags in sequence: 9F26 with 8 bytes, then 9F34 with length 03 and value 420300. The
        // builder has to get past the first to reach the value it copies.
        FBSET(C().ChipData, "9F2608A1B2C3D4E5F601029F3403420300");
        std::memcpy(C().ChipExtraCodes, c.extra, 2);
        if (c.pin) FBSET(C().PinBlock, "0123456789ABCDEF");
        const Built b = Field(BuildBit47a, 47);
        ASSERT_EQ(b.rc, 0) << int(c.logCode);
        const std::string expected = Sub003() + (c.sub004 ? std::string("004007") + c.sub004 : "");
        // Compares the front of the field, as long as the expected text, so sub-fields placed
        // after 004 do not disturb the case.
        EXPECT_EQ(Value(b).substr(0, expected.size()), expected) << int(c.logCode) << c.extra << c.pin;
        if (c.sub004) {
            EXPECT_EQ(std::string(Complement().chipExtraCodes, 2), c.extra);
        }
    }
    // The chip data without tag 9F34.
    ClearTransactionContext();
    SetLog("051");
    C().SecurityCodeWaived = 1;
    FBSET(C().PinpadVersion, "107");
    FBSET(C().ChipData, "9F2608A1B2C3D4E5F60102");
    std::memcpy(C().ChipExtraCodes, "00", 2);
    // With no value to copy, six zeros take its place and the sub-field keeps its 7 characters.
    // Extra codes "00" without a PIN block still give the 4.
    EXPECT_EQ(Value(Field(BuildBit47a, 47)), Sub003() + "004007" "4000000");
}

TEST_F(PrivateFields, Bit47DeviceData4SubField)
{
    struct Case {
        uint8_t code;
        const char* dd4;
        const char* logMode;
        int prompts;
        const char* sub020;  // null: none
    };
    // Sub-field 020 is the 20-character device text rotated by four: characters 5 to 20 first,
    // then 1 to 4. "ABCDEFGH" is blank-filled to 20 and becomes "EFGH", 12 blanks and "ABCD".
    // Three characters are too few and send nothing. Code 22 and keyed entry "011" without prompts
    // send 20 blanks instead, and code 107 sends blanks even though a text is set.
    const Case cases[] = {
        {48, "ABCDEFGHIJKLMNOPQRST", "021", 0, "EFGHIJKLMNOPQRSTABCD"},
        {48, "ABCDEFGH", "021", 0, "EFGH            ABCD"},
        {48, "ABC", "021", 0, nullptr},
        {48, "", "021", 0, nullptr},
        {48, "", "011", 0, "                    "},  // keyed without prompts
        {48, "", "011", 1, nullptr},
        {22, "", "021", 0, "                    "},
        {107, "ABCDEFGH", "021", 0, "                    "},
    };
    for (const Case& c : cases) {
        ClearTransactionContext();
        SetLog(c.logMode, c.code);
        C().TrnCode = c.code;
        FBSET(C().PinpadVersion, "107");
        FBSET(C().DeviceData4, c.dd4);
        C().CollectedPromptCount = c.prompts;
        const Built b = Field(BuildBit47a, 47);
        ASSERT_EQ(b.rc, 0);
        // Steps over the 27 characters of 003, leaving 020 or an empty text.
        const std::string tail = Value(b).substr(27);
        EXPECT_EQ(tail, c.sub020 ? std::string("020020") + c.sub020 : "") << c.dd4 << " " << int(c.code);
    }
    ClearTransactionContext();
    FBSET(C().DeviceData4, "ABCDEFGH");
    ASSERT_EQ(Field(BuildBit47a, 47).rc, 0);
    // The log complement keeps the text in its original order, only blank-filled. The rotation
    // belongs to the writing of 020, so a builder that works from the complement, such as the
    // confirmation's, has to rotate it itself.
    EXPECT_EQ(std::string(Complement().deviceData4, 20), Pad("ABCDEFGH", 20));
}

TEST_F(PrivateFields, Bit47EmvResultsAreSentWithinTheirLimits)
{
    // The same 18 characters open both 010 and 011, so their lengths are 18 more than the data:
    // 618 for 600 characters and 118 for 100.
    const std::string key = "000000123456030524";
    std::memcpy(C().EmvResultKey, key.data(), 18);
    const std::string emv(600, 'A');
    std::memcpy(C().EmvResult, emv.data(), emv.size());
    C().EmvResultLength = 600;
    const std::string isr(101, 'B');
    std::memcpy(C().IssuerScript, isr.data(), isr.size());
    C().IssuerScriptLength = 101;
    FBSET(C().PinpadVersion, "107");
    Built b = Field(BuildBit47a, 47);
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(Value(b), Sub003() + "010618" + key + emv) << "011 of 101 characters is left out";

    // The two lengths change sides: the script is now exactly at its limit and the EMV result one
    // above. Each limit is applied alone, so the sub-field that is too long disappears while the
    // other is still sent and the builder returns 0.
    C().IssuerScriptLength = 100;
    C().EmvResultLength = 601;
    std::memset(C().EmvResult, 'A', 601);
    b = Field(BuildBit47a, 47);
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(Value(b), Sub003() + "011118" + key + isr.substr(0, 100));

    // Read once after both builds, so the texts of the two refused sub-fields are expected
    // together.
    const std::vector<std::string> texts = AuditTexts();
    EXPECT_TRUE(Holds(texts, "Tam isr 2ndGac=101 > 100, nao enviou tag11"));
    EXPECT_TRUE(Holds(texts, "Tam emv 2ndGac=601 > 600, nao enviou tag10"));
}

TEST_F(PrivateFields, Bit47KeySerialNumbersCtahAndPeripheral)
{
    FBSET(C().PinpadVersion, "107");
    FBSET(C().CtahValue, "12345");
    FBSET(C().PeripheralCode, "1");
    FBSET(C().KeySerialNumbers1[0], "KSN1VALUE");
    FBSET(C().KeySerialNumbers1[2], "KSN3VALUE");
    FBSET(C().KeySerialNumbers2[0], "KSN4VALUE");
    C().TrnCode = 48;
    Built b = Field(BuildBit47a, 47);
    // The serial numbers are already set at this point, yet neither 016 nor 017 appears. Values
    // shorter than their sub-field are blank-filled: "12345" to 11 characters.
    EXPECT_EQ(Value(b), Sub003() + "005011" + Pad("12345", 11) + "006001" "1") << "016 only with a PIN block";

    FBSET(C().PinBlock, "0123456789ABCDEF");
    C().CollectedPromptCount = 1;
    b = Field(BuildBit47a, 47);
    // With a PIN block and a collected prompt, 016 takes entry 0 of KeySerialNumbers1 and 017
    // takes entry 2, each blank-filled to 20 characters.
    EXPECT_EQ(Value(b), Sub003() + "005011" + Pad("12345", 11) + "006001" "1" "016020" + Pad("KSN1VALUE", 20) +
                            "017020" + Pad("KSN3VALUE", 20));
    // Code 109, the PIN change, reads its serial number from the second table: KSN4VALUE replaces
    // KSN1VALUE in 016 although the first table is still filled. With the prompt count back at 0,
    // 017 is gone.
    C().TrnCode = 109;
    C().CollectedPromptCount = 0;
    // A null in the first character makes the text empty, which is enough to drop 006.
    C().PeripheralCode[0] = '\0';
    b = Field(BuildBit47a, 47);
    EXPECT_EQ(Value(b), Sub003() + "005011" + Pad("12345", 11) + "016020" + Pad("KSN4VALUE", 20));
}

TEST_F(PrivateFields, Bit47PinChangeBlocksAndSecurityCodeAreMasked)
{
    FBSET(C().PinpadVersion, "107");
    C().TrnCode = 109;
    FBSET(C().KeySerialNumbers2[1], "K5");
    FBSET(C().KeySerialNumbers2[2], "K6");
    FBSET(C().NewPinBlock, "1111222233334444");
    FBSET(C().NewPinConfirmation, "5555666677778888");
    Built b = Field(BuildBit47a, 47);
    ASSERT_EQ(b.rc, 0);
    // Each sub-field holds the key serial number as given, without filling, followed by the
    // 16-character block: 2 + 16 = 18.
    EXPECT_EQ(Value(b), Sub003() + "023018K51111222233334444" "024018K65555666677778888");
    std::vector<std::string> regions = SensitiveRegions();
    ASSERT_EQ(regions.size(), 2u);
    // The masked region covers the 16 characters of the block only; the "K5" and "K6" before them
    // stay readable in the audit copy.
    EXPECT_EQ(regions[0], "1111222233334444");
    EXPECT_EQ(regions[1], "5555666677778888");

    // Security code: issuer byte 52 and a credit code; one character travels as "005".
    ClearTransactionContext();
    FBSET(C().PinpadVersion, "107");
    issuer_[52] = '1';
    C().TrnCode = 48;
    FBSET(C().SecurityCode, "7");
    b = Field(BuildBit47a, 47);
    EXPECT_EQ(Value(b), Sub003() + "030005" "7    ");
    regions = SensitiveRegions();
    ASSERT_EQ(regions.size(), 1u);
    // The blanks added to reach five characters belong to the masked region, so the audit copy
    // does not show how short the code was.
    EXPECT_EQ(regions[0], "7    ");
    FBSET(C().SecurityCode, "1234");
    // Four characters go out as they are with length "004"; the filling to five seen above does
    // not apply to them.
    EXPECT_EQ(Value(Field(BuildBit47a, 47)), Sub003() + "030004" "1234");
    C().TrnCode = 32;  // debit: no 030
    EXPECT_EQ(Value(Field(BuildBit47a, 47)), Sub003());
    // The other half of the condition: a credit code again, but with the issuer byte off.
    // Sub-field 030 needs both.
    issuer_[52] = '0';
    C().TrnCode = 48;
    EXPECT_EQ(Value(Field(BuildBit47a, 47)), Sub003());
}

TEST_F(PrivateFields, Bit47VersionsDeviceDataAndVoucherChip)
{
    FBSET(C().PinpadVersion, "107");
    // Terminal byte 71 is set for the part that expects 026 and 027, and set back to '0' for the
    // voucher part below.
    terminal_[71] = '1';
    C().TrnCode = 48;
    FBSET(C().ClientVersion, "Cc107");
    FBSET(C().ClientVersionDetail, "X1");
    FBSET(C().DeviceData1, "D1");
    FBSET(C().DeviceData2, "D2");
    FBSET(C().DeviceData4, "ABCDEFGH");
    // The digits count the positions modulo ten, which makes the pieces picked out of this
    // 40-character value recognizable in the expected text.
    std::memcpy(C().DeviceData3, "0123456789012345678901234567890123456789", 40);
    const Built b = Field(BuildBit47a, 47);
    ASSERT_EQ(b.rc, 0);
    // The fixed front of 027: 20 + 19 + 16 = 55 characters. Its last part is the device text
    // without its first four characters, so "ABCDEFGH" contributes "EFGH" and 12 blanks.
    std::string area = Pad("D1", 20) + Pad("D2", 19) + Pad("EFGH", 16);
    ASSERT_EQ(area.size(), 55u);
    // 026 is four texts of 15 characters, 60 in all. 027 is the 55-character area plus 32 of the
    // 40 characters of DeviceData3, 87 in all: taken in order, positions 0 to 12, 18 to 29 and 33
    // to 39 (13 + 12 + 7), leaving out the five and the three between them.
    const std::string expected = Sub003() + "020020" "EFGH            ABCD" + "026060" + Pad("6.1.1.21", 15) +
                                 Pad("6.1.1.21", 15) + Pad("Cc107", 15) + Pad("X1", 15) + "027087" + area +
                                 "0123456789012" "890123456789" "3456789";
    EXPECT_EQ(Value(b), expected);

    // A voucher chip read (processing code 183000) carries the chip data after its first 6
    // characters packed into bytes.
    ClearTransactionContext();
    terminal_[71] = '0';
    FBSET(C().PinpadVersion, "107");
    C().SecurityCodeWaived = 1;
    FBSET(C().ProcessingCode, "183000");
    FBSET(C().ChipData, "0000004F07A0000000031010");
    std::memcpy(C().ChipExtraCodes, "00", 2);
    const Built v = Field(BuildBit47a, 47);
    ASSERT_EQ(v.rc, 0);
    // The explicit size is needed because the packed data contains zero bytes, at which a plain
    // string literal would end.
    const std::string packed("\x4F\x07\xA0\x00\x00\x00\x03\x10\x10", 9);
    // The length of 025 counts packed bytes, not hexadecimal characters: 24 characters less the
    // first 6 leave 18, which pack into 9 bytes.
    EXPECT_EQ(Value(v), Sub003() + "004007" "4000000" "025009" + packed);
    EXPECT_TRUE(SensitiveRegions().empty());

    // The packed chip data carries the card number and the track-2 equivalent of the card: their
    // values are masked in the audit copy, the rest of the chip data stays readable.
    FBSET(C().ChipData, "000000" "5A085412345678901234" "57095412345678901234D2" "9F3403420300");
    // The new chip data holds tag 5A with 8 bytes, tag 57 with 9 and tag 9F34 with 3. With tags
    // and lengths that makes 10 + 11 + 6 = 27 bytes, hence "025027".
    const Built card = Field(BuildBit47a, 47);
    ASSERT_EQ(card.rc, 0);
    const std::string pan("\x54\x12\x34\x56\x78\x90\x12\x34", 8);
    const std::string track("\x54\x12\x34\x56\x78\x90\x12\x34\xD2", 9);
    EXPECT_EQ(Value(card), Sub003() + "004007" "4000000" "025027" "\x5A\x08" + pan + "\x57\x09" + track +
                               std::string("\x9F\x34\x03\x42\x03\x00", 6));
    const std::vector<std::string> regions = SensitiveRegions();
    ASSERT_EQ(regions.size(), 2u);
    // The regions start after the tag and length bytes, so 5A 08 and 57 09 themselves are not
    // masked.
    EXPECT_EQ(regions[0], pan);
    EXPECT_EQ(regions[1], track);
}

TEST_F(PrivateFields, Bit47KeyInjectorBlockAndConfirmations)
{
    // The block has three parts: 3 characters that are not sent, a 4-character index for 019 and
    // 256 characters for 018. Their sum, 263, is the size the builder accepts.
    std::string block(263, 'K');
    block.replace(3, 4, "IDX1");
    SetRequest({"51", block});
    // References into the request count from its start: the first field begins at 30, and "51"
    // with its separator takes 3 more.
    C().KeyInjectorBlockRef = 30 + 3;
    Built b = Field(BuildBit47g, 47);
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(Value(b), "019004IDX1" "018256" + block.substr(7));
    const std::vector<std::string> regions = SensitiveRegions();
    ASSERT_EQ(regions.size(), 2u) << "the key block never reaches the audit in the clear";
    EXPECT_EQ(regions[1], block.substr(7));
    // One character short is refused with an error code rather than sent as a shorter 018.
    SetRequest({"51", block.substr(0, 262)});
    EXPECT_EQ(Field(BuildBit47g, 47).rc, kIsoWrongSize);

    // Confirmation: nothing to send leaves the bit out.
    ClearTransactionContext();
    b = Field(BuildBit47h, 47);
    EXPECT_EQ(b.rc, 0);
    EXPECT_FALSE(b.present);
    // With the transaction key: the block of the logged NSU and the amount kept for it.
    SetCipherKey("0123456789ABCDEFFEDCBA9876543210");
    TransactionLogRecord r = Log();
    std::memcpy(r.nsu, "004567", 6);
    EncodeLogRecord(r, Module().logRecord[0]);
    TransactionLogComplement c = Complement();
    std::memcpy(c.hostAmount, "000000012345", 12);
    std::memcpy(c.deviceData4, "ABCDEFGHIJKLMNOPQRST", 20);
    EncodeLogComplement(c, Module().logComplement[0]);
    // Exactly 16 characters without room for a terminating null, which is why the string below is
    // made with an explicit length.
    char expected[16];
    // The block depends on the logged NSU, the amount kept in the complement and the transaction
    // key. The whole-sale test below works out such a block independently with triple DES.
    ASSERT_EQ(ComputeTransactionBlock("004567", "000000012345", entry_->cryptoA.key, expected), 1);
    EXPECT_EQ(Value(Field(BuildBit47h, 47)), "015016" + std::string(expected, 16));
    // The PIN change confirms with its device data instead.
    SetLog("021", 109);
    // Stored again after SetLog(), so that the builder surely finds these device data. They are
    // kept unrotated and come out as 020, with their first four characters moved to the end.
    EncodeLogComplement(c, Module().logComplement[0]);
    EXPECT_EQ(Value(Field(BuildBit47h, 47)), "020020EFGHIJKLMNOPQRSTABCD");
}

TEST_F(PrivateFields, Bit47OfTheAdvice)
{
    FBSET(C().PinpadVersion, "107");
    C().TrnCode = 48;
    C().SecurityCodeWaived = 1;
    std::memcpy(C().ChipExtraCodes, "10", 2);
    FBSET(C().ChipData, "9F3403420300");
    // Makes the advice carry 015 as 16 zeros, a reserved place of fixed size for the transaction
    // block.
    C().Tag015Flag = 1;
    FBSET(C().DeviceData4, "ABCDEFGH");
    const Built b = Field(BuildBit47e, 47);
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(Value(b), Sub003() + "004007" "2420300" "015016" + std::string(16, '0') + "020020EFGH            ABCD");
    // The position points at the first of the 16 zeros. It adds the "LLL" (3), sub-field 003 (27),
    // sub-field 004 (6 + 7 = 13) and the number and length of 015 itself (6). A sub-field inserted
    // before 015 would have to move it.
    EXPECT_EQ(C().SubField015Position, kFieldOffset + 3 + 27 + 13 + 6);
}

// The advice keeps the chip's two extra codes in the complement in preparation, as the request's
// bit 47 does: the stored offline transaction re-sends its 004 from them and its receipt reads
// the cardholder's verification from them.
TEST_F(PrivateFields, Bit47OfTheAdviceKeepsTheChipsExtraCodes)
{
    for (const char* extra : {"10", "01", "00"}) {
        SCOPED_TRACE(extra);
        // Starts each round from an empty complement, so the codes found afterwards can only come
        // from this build and not from the round before.
        EncodeLogComplement(TransactionLogComplement{}, Module().logComplement[0]);
        C().TrnCode = 48;
        std::memcpy(C().ChipExtraCodes, extra, 2);
        ASSERT_EQ(Field(BuildBit47e, 47).rc, 0);
        EXPECT_EQ(std::string(Complement().chipExtraCodes, 2), extra);
    }
}

// ----- bit 48 -------------------------------------------------------------------------------------

TEST_F(PrivateFields, Bit48SignOnByTableLoadState)
{
    // Eleven bytes: ten characters and the null.
    std::memcpy(entry_->sentTableVersion, "1230000456", 11);
    struct Case {
        uint8_t state;
        const char* text;
    };
    // "LG" takes the last six characters of the table version and five blanks, 13 in all. "INA"
    // takes its first three, its last six and four blanks, 16 in all, so one of the ten stored
    // characters is not sent. State 1 sends a bare length of "000".
    const Case cases[] = {{0, "013LG000456     "}, {2, "016INA123000456    "}, {3, "016INA123000456    "}, {1, "000"}};
    for (const Case& c : cases) {
        entry_->tableLoadState = c.state;
        const Built b = Field(BuildBit48a, 48);
        ASSERT_EQ(b.rc, 0);
        EXPECT_EQ(b.text, c.text) << int(c.state);
        EXPECT_TRUE(b.present) << "an empty field is still sent";
    }
}

TEST_F(PrivateFields, Bit48StatisticsAndRegistration)
{
    std::string stats(250, 'x');
    // A running alphabet instead of a single repeated letter, so that a piece copied from the
    // wrong offset is noticed.
    for (size_t i = 0; i < stats.size(); ++i) stats[i] = char('a' + i % 26);
    SetRequest({"39", stats, "DPIN:PP01;107;CORVANETABCDEFGHIJKLMN"});
    C().AdminFieldRefs[kAdminRefPinpadSerial] = 30 + 3 + 20;  // the text from its 21st character
    C().AdminFieldRefs[kAdminRefStatistics] = 30 + 3;
    Built b = Field(BuildBit48b, 48);
    ASSERT_EQ(b.rc, 0);
    // 278 = 26 for sub-field 002 (6 + 20) + 6 for the head of 084 + 246 characters of statistics.
    ASSERT_EQ(b.text.size(), 3u + 278);
    EXPECT_EQ(b.text.substr(0, 3), "278");
    const std::string v = Value(b);
    EXPECT_EQ(v.substr(0, 26), "002020" + stats.substr(20, 20));
    EXPECT_EQ(v.substr(26, 6), "084246");
    // Only 246 of the 250 characters are sent, and two stretches are overwritten at fixed offsets:
    // 20 characters at 120 with the version, and 12 at 216 with part of the third "DPIN" piece,
    // after its first eight characters.
    std::string expectedStats = stats.substr(0, 246);
    expectedStats.replace(120, 20, Pad("6.1.1.21", 20));
    expectedStats.replace(216, 12, "ABCDEFGHIJKL");
    EXPECT_EQ(v.substr(32), expectedStats);

    // The registration 9600: the length text reads 157 for the 131 characters that follow.
    std::memcpy(entry_->companyRecord + 257, "LOJA CENTRAL\0", 13);
    // The three company texts start 21 bytes apart (257, 278, 299), which leaves 20 characters and
    // a null for each. They are sent blank-filled to 20.
    std::memcpy(entry_->companyRecord + 278, "RUA A 1\0", 8);
    std::memcpy(entry_->companyRecord + 299, "SAO PAULO\0", 10);
    SetRequest({"40", "SER40", "F4ABCDEFGH", "F5", "F6", "F7", "F8"});
    uint32_t at = 30 + 3;
    C().AdminFieldRefs[kAdminRefPinpadSerial] = at;
    const char* fields[] = {"SER40", "F4ABCDEFGH", "F5", "F6", "F7", "F8"};
    // Walks the request field by field: each start is the previous one plus the field's length
    // plus one separator. "SER40" is at 33, so the next field is at 39, and after its 10
    // characters "F5" is at 50. The last field needs no step of its own, hence five rounds for six
    // fields.
    for (int i = 0; i < 5; ++i) {
        at += uint32_t(std::strlen(fields[i]) + 1);
        C().AdminFieldRefs[kAdminRefRegistration + i] = at;
    }
    b = Field(BuildBit48c, 48);
    ASSERT_EQ(b.rc, 0);
    // Each field has a fixed width, reached by cutting as well as by filling: "F4ABCDEFGH" loses
    // its last two characters to fit 8, while "F5" gains three blanks.
    const std::string expected = "002020" + Pad("SER40", 20) + "080157" + "F4ABCDEF" + Pad("F5", 5) +
                                 Pad("LOJA CENTRAL", 20) + Pad("RUA A 1", 20) + Pad("SAO PAULO", 20) + "050324" +
                                 "1000" + Pad("F6", 20) + Pad("F7", 8) + Pad("F8", 20);
    EXPECT_EQ(b.text, "163" + expected);
}

TEST_F(PrivateFields, Bit48CreditBlock)
{
    KnownSettings();
    struct Case {
        const char* name;
        bool chip;
        const char* extra;
        bool pin;
        const char* cvv;
        char issuer52;
        char terminal68;
        const char* text;
    };
    // The block is "R1", three places for the security code, the indicator, 14 blanks and four
    // closing characters, 25 in all. A longer code is cut ("1234" gives "123") and a missing one
    // leaves blanks. The next letter is N with a PIN block or a first extra code '0', and S
    // otherwise. When the issuer asks for the code in 030, a '3' and two blanks stand here in
    // place of its digits.
    const Case cases[] = {
        {"swiped", false, "", false, "123", '0', '0', "R1123S5              SN03"},
        {"swiped with PIN", false, "", true, "", '0', '1', "R1   S5              NS03"},
        {"chip, extra 0", true, "0", false, "1234", '0', '0', "R1123S5              NN03"},
        {"chip, extra 1", true, "1", false, "", '0', '0', "R1   S5              SN03"},
        {"issuer asks the code", false, "", false, "9876", '1', '0', "R13  S5              SN03"},
    };
    for (const Case& c : cases) {
        ClearTransactionContext();
        // Needed inside the loop because clearing the context also wipes the cipher settings from
        // which "S5" is made.
        KnownSettings();
        C().SecurityCodeWaived = c.chip ? 1 : 0;
        std::memcpy(C().ChipExtraCodes, c.extra, std::strlen(c.extra));
        if (c.pin) FBSET(C().PinBlock, "0123456789ABCDEF");
        FBSET(C().SecurityCode, c.cvv);
        issuer_[52] = c.issuer52;
        terminal_[68] = c.terminal68;
        const Built b = Field(BuildBit48d, 48);
        ASSERT_EQ(b.rc, 0) << c.name;
        EXPECT_EQ(Value(b), c.text) << c.name;
        const std::vector<std::string> regions = SensitiveRegions();
        ASSERT_EQ(regions.size(), 1u) << c.name;
        // The region is present in every row, also when the three places hold only blanks.
        EXPECT_EQ(regions[0], Value(b).substr(2, 3)) << "the security-code area is masked";
    }

    // With collected prompts: "R2" and the encoded prompts.
    ClearTransactionContext();
    KnownSettings();
    C().CollectedPromptCount = 1;
    C().CollectedPromptTable[0].pairCount = 0;
    std::memcpy(C().CollectedPromptTable[0].text, "KM", 3);
    const Built b = Field(BuildBit48d, 48);
    ASSERT_EQ(b.rc, 0);
    // The label goes out as hexadecimal text: 'K' is 4B, 'M' is 4D, and 14 blanks as 20 fill it to
    // 16 characters, which makes 32 digits.
    std::string label = "4B4D";
    for (int i = 0; i < 14; ++i) label += "20";
    EXPECT_EQ(Value(b), "R2   S5              S" "50" "22" "00" + label);
}

TEST_F(PrivateFields, Bit48AirlineVariant)
{
    KnownSettings();
    TransactionLogRecord r = Log();
    std::memcpy(r.processingCode, "003009", 6);
    EncodeLogRecord(r, Module().logRecord[0]);
    FBSET(C().Amount, "000000010000");
    // One unit above the amount, the smallest difference that has to be refused.
    FBSET(C().InstallmentValue, "000000010001");
    EXPECT_EQ(Field(BuildBit48d, 48).rc, kIsoRefuseInvalidData) << "installment above the amount";

    FBSET(C().InstallmentValue, "000000005000");
    // With a limit of 10 % and an amount of 10000 the largest fee is 1000, so 1001 is just above
    // it.
    FBSET(C().SecondAmount, "000000001001");
    FBSET(C().PlanCode, "1");
    std::memcpy(terminal_ + 557, "10", 2);
    entry_->acquirerConfig->boardingFeeLimitCheck = 1;
    EXPECT_EQ(Field(BuildBit48d, 48).rc, kIsoRefuseRate) << "fee above 10 %";
    // With the check off even a fee far above the amount is accepted, which allows a value long
    // enough to show the cut in the log. The block itself looks like that of an ordinary credit
    // sale.
    entry_->acquirerConfig->boardingFeeLimitCheck = 0;
    FBSET(C().SecondAmount, "000001234567");
    const Built b = Field(BuildBit48d, 48);
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(Value(b), "R1   S5              SN03");
    EXPECT_EQ(F(Log().fee, 9), "001234567") << "the fee's last 9 characters";
}

TEST_F(PrivateFields, Bit48DebitVoucherAndFleetBlocks)
{
    KnownSettings();
    // These builders choose their block by the processing code in the log record, not by the one
    // in the context, so each case rewrites the record.
    auto withCode = [&](const char* pc) {
        TransactionLogRecord r = Log();
        std::memcpy(r.processingCode, pc, 6);
        EncodeLogRecord(r, Module().logRecord[0]);
    };
    withCode("002000");
    FBSET(C().SecurityCode, "1234567");
    issuer_[37] = '1';
    Built b = Field(BuildBit48e, 48);
    // The area for the security code is 19 characters wide but takes at most five digits, so
    // "1234567" becomes "12345" and 14 blanks. Issuer byte 37 set to '1' shows as the 'S' after
    // it.
    EXPECT_EQ(Value(b), "CPS5" + Pad("12345", 19) + "S00N");
    // Replaces the source of the prompt count; the 3 it returns appears as the two digits "03"
    // where "00" stood.
    BuilderSources().countGroupPrompts = [] { return 3; };
    C().SecurityCodeWaived = 1;  // chip: byte 31 decides
    b = Field(BuildBit48e, 48);
    EXPECT_EQ(Value(b), "CPS5" + Pad("12345", 19) + "N03N");
    C().SecurityCodeWaived = 0;
    withCode("090000");
    terminal_[59] = '7';
    b = Field(BuildBit48e, 48);
    // Processing code 090000 appends a further group to the debit block, and the '7' within it is
    // terminal byte 59.
    EXPECT_EQ(Value(b), "CPS5" + Pad("12345", 19) + "S03N" "0610050" "7" "000");

    // Voucher: partial approval by the terminal, Terminal byte 60 and the issuer's block key.
    withCode("183000");
    C().PartialApprovalCapability = '1';
    terminal_[60] = '1';
    b = Field(BuildBit48e, 48);
    EXPECT_EQ(Value(b), "VOS5" + Pad("12345", 19) + "S");
    WriteConfig("config/tarvocfg.ini", "[07]\nBloqueioLocalAprovaParcialIssuerVoucher=1\n");
    // The builds above may already have loaded the settings, so the cache is emptied to make the
    // next one read the file just written.
    NV_InifileCacheClear();
    b = Field(BuildBit48e, 48);
    EXPECT_EQ(Value(b), "VOS5" + Pad("12345", 19) + "N");
    EXPECT_EQ(C().PartialApprovalCapability, '0') << "a set block clears the partial-approval option";

    // Fleet: the 61-character "VF" block; the security code is masked; a product network code
    // that is not 4 characters refuses the message.
    withCode("182000");
    FBSET(C().ProductNetworkCode, "010");
    EXPECT_EQ(Field(BuildBit48e, 48).rc, kIsoRefuseInvalidData);
    FBSET(C().ProductNetworkCode, "0101");
    FBSET(C().VehicleCode, "123");
    FBSET(C().DriverCode, "45");
    FBSET(C().Quantity, "50");
    FBSET(C().Odometer, "123456");
    b = Field(BuildBit48e, 48);
    ASSERT_EQ(b.rc, 0);
    // Numbers are filled with zeros on the left, each to its own width: vehicle and driver 8,
    // quantity 7, odometer 10. With "VF", the indicator, the 19-character code area, one letter
    // and the 4-character network code that is 2 + 2 + 19 + 1 + 8 + 8 + 4 + 7 + 10 = 61.
    EXPECT_EQ(Value(b), "VFS5" + Pad("12345", 19) + "N" "00000123" "00000045" "0101" "0000050" "0000123456");
    EXPECT_EQ(Value(b).size(), 61u);
    const std::vector<std::string> regions = SensitiveRegions();
    ASSERT_EQ(regions.size(), 1u);
    // The whole 19-character area is masked, not just the five digits in it.
    EXPECT_EQ(regions[0], Pad("12345", 19));
}

TEST_F(PrivateFields, Bit48OtherBlocks)
{
    KnownSettings();
    FBSET(C().SecurityCode, "987");
    C().ChipExtraCodes[0] = '0';
    C().ChipExtraCodes[1] = '7';
    Built b = Field(BuildBit48g, 48);
    EXPECT_EQ(b.text, "004PAS5");
    EXPECT_EQ(std::string(Complement().chipExtraCodes, 2), "07");  // kept for the confirmation
    EXPECT_EQ(std::string(Complement().debitBlock, 2), "S5");
    b = Field(BuildBit48h, 48);
    // This builder gives the security code 17 places and the next one 19, so the same "987" is
    // followed by 14 and by 16 blanks.
    EXPECT_EQ(b.text, "021PAS5987" + Blanks(14));
    b = Field(BuildBit48i, 48);
    EXPECT_EQ(b.text, "023ADS5987" + Blanks(16));
    TransactionLogRecord r = Log();
    std::memcpy(r.processingCode, "383000", 6);
    EncodeLogRecord(r, Module().logRecord[0]);
    // Processing code 383000 in the log record changes the opening "AD" to "CP"; everything after
    // it stays the same.
    EXPECT_EQ(Field(BuildBit48i, 48).text, "023CPS5987" + Blanks(16));
    b = Field(BuildBit48p, 48);
    EXPECT_EQ(b.text, "008TS9500S5");

    FBSET(C().PostalCode, "01310100");
    FBSET(C().AddressDigits, "1578");
    FBSET(C().TaxpayerNumber, "1234567890");
    b = Field(BuildBit48j, 48);
    // The taxpayer number is filled with a zero on the left from 10 to 11 digits. The address part
    // takes 17 characters, with five blanks between "01310100" and "1578".
    EXPECT_EQ(b.text, "034AVS" "01310100     1578" "C" "01234567890" "S5");
}

TEST_F(PrivateFields, Bit48BillPayment)
{
    KnownSettings();
    const std::string bar(44, '8');
    C().BarCodeKind = '0';
    FBSET(C().BarCode, bar);
    Built b = Field(BuildBit48l, 48);
    // After "PC" come the kind of bar code and a two-digit length: '0' and "44".
    EXPECT_EQ(Value(b), "PC044" + bar);
    FBSET(C().SecurityCode, "12");
    issuer_[37] = '7';
    b = Field(BuildBit48k, 48);
    // Here the bill block follows a debit-style block in the same field. Issuer byte 37 is copied
    // as it stands, so its '7' appears right after the 19-character code area.
    EXPECT_EQ(Value(b), "CPS5" + Pad("12", 19) + "700N5000" "PC044" + bar);

    // A typed line shorter than 44 characters is turned into its bar code first.
    C().BarCodeKind = '1';
    FBSET(C().BarCode, "001900000900000000000000000000009" "10");
    // "0019" opens the bar code, followed by the check digit 9 that stands before the final "10"
    // in the typed line. That "10" is the amount, filled with zeros to 14 digits, and 25 zeros
    // complete the 44 characters.
    EXPECT_EQ(Value(Field(BuildBit48l, 48)), "PC144" "00199" "00000000000010" + std::string(25, '0'));
    FBSET(C().BarCode, "12345");
    EXPECT_EQ(Field(BuildBit48l, 48).rc, kIsoDataInconsistent) << "not a typed line";
    // With its own conversion in place the test shows that the builder sends whatever text comes
    // back and measures that text: "BAR12345" has 8 characters, hence "08". The return value
    // decides as well, as the next replacement shows: 0 refuses the message.
    BuilderSources().typedLineToBarCode = [](const char* line, char* out, size_t size) {
        std::snprintf(out, size, "BAR%s", line);
        return 1;
    };
    EXPECT_EQ(Value(Field(BuildBit48l, 48)), "PC108BAR12345");
    BuilderSources().typedLineToBarCode = [](const char*, char*, size_t) { return 0; };
    EXPECT_EQ(Field(BuildBit48l, 48).rc, kIsoDataInconsistent);
}

TEST_F(PrivateFields, Bit48AdviceKinds)
{
    KnownSettings();
    struct Case {
        uint8_t code;
        const char* inst;
        const char* pc;
        const char* kind;
    };
    // The transaction code and the number of installments choose the four digits: 48 gives 0350
    // with one installment and 0352 with two, 25 gives 0354 with one and 0355 with three.
    // Processing code 183000 goes before both, so 32 and 48 alike give 0306.
    const Case cases[] = {
        {16, "01", "003000", "0020"}, {18, "01", "003000", "0020"}, {25, "01", "003000", "0354"},
        {25, "03", "003000", "0355"}, {48, "01", "003000", "0350"}, {48, "02", "003000", "0352"},
        {50, "06", "003000", "0352"}, {56, "02", "003800", "0351"}, {57, "01", "003800", "0350"},
        {32, "01", "002000", "0301"}, {34, "01", "002900", "0303"}, {42, "01", "002000", "0308"},
        {47, "01", "002000", "0301"}, {12, "01", "000000", "0350"}, {60, "01", "003000", "0350"},
        {32, "01", "183000", "0306"}, {48, "02", "183000", "0306"},
    };
    // The context is not cleared between rows, since every row sets all three values the choice
    // depends on.
    for (const Case& c : cases) {
        C().TrnCode = c.code;
        FBSET(C().Installments, c.inst);
        TransactionLogRecord r = Log();
        std::memcpy(r.processingCode, c.pc, 6);
        EncodeLogRecord(r, Module().logRecord[0]);
        const Built b = Field(BuildBit48n, 48);
        EXPECT_EQ(b.text, std::string("008NE") + c.kind + "S5") << int(c.code) << " " << c.inst;
    }
    // The indicator is also kept outside the message, in the builder's kept values, as text ending
    // in a null.
    EXPECT_STREQ(KeptBuilderValues().adviceIndicator, "S5");
}

// ----- a whole credit sale ------------------------------------------------------------------------

TEST_F(PrivateFields, ASwipedCreditSaleIsBuiltFieldByField)
{
    // The establishment: NII 000123, a transaction key; the issuer checks the expiry and asks
    // for the security code.
    SetCipherKey("0123456789ABCDEFFEDCBA9876543210");
    issuer_[34] = '1';
    issuer_[52] = '1';
    // The request and what the services took from it.
    SetRequest({"TRN:48", "CARTAO:;4111111111111111=2812101123400000?", "VALOR:12345", "CVV:123",
                "DPIN:PP123456;107", "TCRIP:510"});
    TransactionContext& ctx = C();
    ctx.TrnCode = 48;
    FBSET(ctx.ProcessingCode, "003000");
    FBSET(ctx.CardData, "4111111111111111=2812101123400000");
    FBSET(ctx.Amount, "000000012345");
    FBSET(ctx.Installments, "01");
    FBSET(ctx.EntryMode, "021");
    FBSET(ctx.SecurityCode, "123");
    FBSET(ctx.PinpadSerial, "PP123456");
    FBSET(ctx.PinpadVersion, "107");
    ctx.CipherFlags[0] = 1;
    std::memcpy(ctx.CipherKind, "510", 3);
    SetLog("021", 48);

    std::string built;
    ASSERT_EQ(BuildHostRequest(48, &built), 0);

    // UTC time of the fake clock for bit 7.
    const time_t t = time_t(fwtest::LocalSeconds(2024, 3, 5, 10, 0, 0));
    // Bit 7 carries UTC while bits 12 and 13 are local. Converting here at run time keeps the
    // expected text right in whatever time zone the test runs.
    struct tm utc;
    gmtime_r(&t, &utc);
    char bit7[11];
    strftime(bit7, sizeof bit7, "%m%d%H%M%S", &utc);

    // Bits 1 3 4 7 11 12 13 22 32 35 41 42 47 48 49 61 123 124.
    const std::string expected = std::string("\x00\x01\x23", 3) + "0200" + "B238040120C38008" + "0000000000000030" +
                                 "003000" +                       // 3
                                 "000000012345" +                 // 4
                                 bit7 +                           // 7
                                 "000000" + "000000" + "0000" +   // 11, 12, 13: filled after the insertion
                                 "021" +                          // 22
                                 "06411111" +                     // 32
                                 "334111111111111111=2812101123400000" +  // 35
                                 "TERM0001" +                     // 41
                                 "123456789012345" +              // 42
                                 "058" "003021C" + Blanks(9) + ":P107" + Blanks(6) + "015016" + std::string(16, '0') +
                                 "030003123" +                    // 47
                                 "025R13  S5" + Blanks(14) + "SN03" +  // 48
                                 "076" +                          // 49
                                 "01100000000008" +               // 61
                                 "007L0503NV" +                   // 123
                                 "020PP123456" + Blanks(12);      // 124
    // The expected text opens with the NII packed into three bytes, "0200" and a bitmap in
    // hexadecimal: its first digit B is 1011, that is bits 1, 3 and 4. The length of bit 47 is 27
    // for 003, 22 for 015 and 9 for 030, together 058.
    EXPECT_EQ(built.size(), expected.size());
    // Stops at the first difference and shows 20 characters from there, because one missing or
    // extra character shifts everything after it.
    for (size_t i = 0; i < expected.size() && i < built.size(); ++i) {
        if (built[i] != expected[i]) {
            ADD_FAILURE() << "first difference at " << i << ": built \"" << built.substr(i, 20) << "\" expected \""
                          << expected.substr(i, 20) << "\"";
            break;
        }
    }

    // The log records hold what went to the host.
    const TransactionLogRecord log = Log();
    EXPECT_EQ(F(log.processingCode, 6), "003000");
    EXPECT_EQ(F(log.amount, 12), "000000012345");
    // The log record holds only the first six and last four digits. The full number is expected in
    // the work area, checked below, without the track data that follows it.
    EXPECT_EQ(F(log.cardNumber, 20), "411111******1111");
    EXPECT_EQ(F(log.firstSix, 6), "411111");
    EXPECT_EQ(F(log.terminalId, 8), "TERM0001");
    EXPECT_EQ(F(log.establishment, 15), "123456789012345");
    EXPECT_EQ(F(log.entryMode, 3), "021");
    const TransactionLogComplement comp = Complement();
    EXPECT_EQ(F(comp.currency, 3), "076");
    EXPECT_EQ(F(comp.hostAmount, 12), "000000012345");
    EXPECT_EQ(F(comp.pinpadSerial, 20), Pad("PP123456", 20));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(Module().workArea)), "4111111111111111");

    // Card data, security code and its area never reach the audit copy in the clear.
    const std::vector<std::string> regions = [&] {
        MessageFieldList list;
        // The offsets of the list count from the start of the message including the three NII
        // bytes, so they apply to the built text without correction.
        GetMessageFieldList(1, &list);
        std::vector<std::string> out;
        for (int i = 0; i < list.count; ++i)
            out.emplace_back(built.substr(list.fields[i].offset, list.fields[i].length));
        return out;
    }();
    // In message order: the card data of bit 35 without its length, the code in 030 of bit 47, and
    // the three places in bit 48. The last is masked too, although it holds only "3  ".
    ASSERT_EQ(regions.size(), 3u);
    EXPECT_EQ(regions[0], "4111111111111111=2812101123400000");
    EXPECT_EQ(regions[1], "123");
    EXPECT_EQ(regions[2], "3  ");

    // After the log insertion: NSU, time, date and the transaction block.
    const uint16_t length = uint16_t(built.size());
    // The NSU exists only once the record has been inserted, so bits 11, 12 and 13 go out of the
    // builder as zeros and are overwritten in place. The arguments are NSU, date and time, whereas
    // the message carries the time before the date.
    Routing().fillAllocatedFields(out_, length, "004567", "0305", "100000");
    // Has to wait for the NSU as well, since the block is computed from it. The 16 zeros of 015
    // are replaced by 16 characters, so the length of the message does not change.
    ASSERT_EQ(FillTransactionBlock(out_, length, "004567"), 1);
    const std::string filled(reinterpret_cast<char*>(out_), length);
    // Start of bit 11: NII (3), message type (4), bitmap (32), then bits 3 (6), 4 (12) and 7 (10),
    // which gives 67.
    const size_t at11 = 3 + 4 + 32 + 6 + 12 + 10;
    EXPECT_EQ(filled.substr(at11, 16), "004567" "100000" "0305");
    uint8_t keyBytes[16], in[8], enc[8];
    AsciiToBcd(keyBytes, "0123456789ABCDEFFEDCBA9876543210", 32);
    // The clear block is the 12-digit amount followed by the last four digits of the NSU:
    // 000000012345 and 4567, 16 digits packed into 8 bytes.
    AsciiToBcd(in, "0000000123454567", 16);
    mbedtls_des3_context des;
    mbedtls_des3_init(&des);
    // Two-key triple DES: the 32 hexadecimal digits are a 16-byte key. One 8-byte block is
    // enciphered, giving the 16 characters expected in 015.
    mbedtls_des3_set2key_enc(&des, keyBytes);
    mbedtls_des3_crypt_ecb(&des, in, enc);
    mbedtls_des3_free(&des);
    char block[17] = {};
    BcdToAscii(block, enc, 8);
    EXPECT_NE(filled.find(std::string("015016") + block), std::string::npos);
}

TEST_F(PrivateFields, TheAirlineSwitchMakesTheSameSaleAnAirlineSale)
{
    // The environment variable alone turns the sale into an airline one: the test sets no
    // processing code, yet 003009 is expected below.
    setenv("IATA", "TAM", 1);
    SetRequest({"TRN:48"});
    TransactionContext& ctx = C();
    ctx.TrnCode = 48;
    FBSET(ctx.CardData, "4111111111111111=2812101123400000");
    FBSET(ctx.Amount, "000000010000");
    // Twice the amount. An ordinary credit sale has no such check in these tests, so the refusal
    // shows that the airline block was chosen.
    FBSET(ctx.InstallmentValue, "000000020000");
    FBSET(ctx.PinpadVersion, "107");
    SetLog("021", 48);
    std::string built;
    EXPECT_EQ(BuildHostRequest(48, &built), kIsoRefuseInvalidData)
        << "the airline block refuses an installment above the amount";
    FBSET(ctx.InstallmentValue, "000000005000");
    ASSERT_EQ(BuildHostRequest(48, &built), 0);
    // Bit 3 is the first field after the NII, message type and bitmap. The log record must hold
    // the same changed code as the message.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out_) + 3 + 4 + 32, 6), "003009");
    EXPECT_EQ(F(Log().processingCode, 6), "003009");
}

// ----- the stored offline transaction (request entry 33) ------------------------------------------

// The stored records and deciphered data of the offline sender's work area.
void StoreOffline(const char* processingCode, const char* extraCodes, const std::string& chip)
{
    OfflineWorkArea& w = OfflineWork();
    // Everything not written below stays null, so the short texts copied without a terminator
    // still end where they should.
    std::memset(&w, 0, sizeof w);
    TransactionLogRecord r = {};
    SetLogText(r.processingCode, sizeof r.processingCode, processingCode);
    SetLogText(r.nsu, sizeof r.nsu, "000123");
    EncodeLogRecord(r, w.main);
    TransactionLogComplement c = {};
    std::memcpy(c.bit47Sub003First, "ESP1     ", 9);
    std::memcpy(c.bit47Sub003Second, "107      ", 9);
    std::memcpy(c.chipExtraCodes, extraCodes, 2);
    std::memcpy(c.deviceData4, "ABCDEFGH            ", 20);
    std::memcpy(c.debitBlock, "S5", 2);
    EncodeLogComplement(c, w.complement);
    std::memcpy(w.data, "4111111111111111=2912101", 24);
    std::memcpy(w.data + 40, chip.data(), chip.size());
    // From here the texts lie at fixed places as wide as in the message: 15 characters for each of
    // the two versions, then 20 for the first device text.
    std::memcpy(w.data + 1129, "Cc107", 5);
    std::memcpy(w.data + 1144, "X1", 2);
    std::memcpy(w.data + 1159, "D1", 2);
    std::memcpy(w.data + 1179, "D2", 2);
    std::memcpy(w.data + 1214, "01234567890123456789012345678901", 32);
}

TEST_F(PrivateFields, TheStoredOfflineTransactionsBit47ComesFromItsRecords)
{
    terminal_[71] = '1';
    StoreOffline("183000", "10", "0000009F3403420300");
    // The context is left unfilled: the extra codes, the two halves of 003 and the device text
    // come from the stored complement, the chip data and versions from the work area. Extra codes
    // "10" without a PIN give the same 2 as in the online request.
    const Built b = Field(BuildBit47f, 47);
    ASSERT_EQ(b.rc, 0);
    const std::string packed("\x9F\x34\x03\x42\x03\x00", 6);
    const std::string area = Pad("D1", 20) + Pad("D2", 19) + Pad("EFGH", 16);
    EXPECT_EQ(Value(b), Sub003("ESP1") + "004007" "2420300" "020020" "EFGH            ABCD" "025006" + packed +
                            "026060" + Pad("6.1.1.21", 15) + Pad("6.1.1.21", 15) + Pad("Cc107", 15) + Pad("X1", 15) +
                            "027087" + area + "01234567890123456789012345678901");
    // Another processing code has no 025; without tag 9F34 the six characters are zeros.
    terminal_[71] = '0';
    StoreOffline("003000", "01", "9F2608A1B2C3D4E5F60102");
    EXPECT_EQ(Value(Field(BuildBit47f, 47)), Sub003("ESP1") + "004007" "1000000" "020020" "EFGH            ABCD");
    // The work area is shared, so it is emptied for whatever runs next.
    OfflineWork() = OfflineWorkArea{};
}

TEST_F(PrivateFields, TheStoredOfflineTransactionsBit48ByProcessingCode)
{
    struct Case {
        const char* processingCode;
        std::string block;
    } const cases[] = {
        {"002000", "DO0458S5" + Blanks(19) + "N00N"},
        {"183000", "V10456S5" + Blanks(23)},
        {"003000", "CO0457" + Blanks(3) + "S5" + Blanks(14) + "N"},
    };
    // The processing code of the stored record chooses the opening characters and the layout. The
    // indicator "S5" comes from the stored complement, as this test sets no cipher values, and the
    // places of the security code are blank.
    for (const Case& c : cases) {
        StoreOffline(c.processingCode, "00", "");
        const Built b = Field(BuildBit48o, 48);
        ASSERT_EQ(b.rc, 0) << c.processingCode;
        EXPECT_EQ(Value(b), c.block) << c.processingCode;
    }
    OfflineWork() = OfflineWorkArea{};
}

}  // namespace
