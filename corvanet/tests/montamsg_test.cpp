// The host request builder with builders of the test's own: header and NII, MTI, primary and
// secondary bitmaps, field formats and length prefixes, request fields handed to the builders,
// the kept positions, the sensitive-field list, and the refusals (sizes, characters, a full
// buffer, a builder's refusal, a builder that breaks the bit-per-field rule).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audit.h"
#include "company_entry.h"
#include "framework_test_support.h"
#include "interpdv.h"
#include "montamsg.h"
#include "montamsg_tables.h"
#include "transaction_log_record.h"

namespace {

// ----- test builders ----------------------------------------------------------------------------
std::map<int, std::string> g_values;   // by bit: what the scripted builder writes
std::set<int> g_omit;                  // bits the scripted builder leaves out
std::vector<std::string> g_received;   // request fields handed to the request builder
std::string g_keptCard;

int BitOf(int fieldIndex)
{
    return ActiveHostTables().fields[fieldIndex].bit;
}

uint16_t Scripted(const char*, int fieldIndex)
{
    const int bit = BitOf(fieldIndex);
    if (g_omit.count(bit)) {
        OmitHostField(fieldIndex);
        return 0;
    }
    const std::string& v = g_values[bit];
    return FormatField(v.data(), v.size(), fieldIndex);
}

// Writes the field the request holds under the cursor.
uint16_t FromRequest(const char* value, int fieldIndex)
{
    g_received.push_back(value ? value : "<null>");
    return FormatField(value, value ? std::strlen(value) : 0, fieldIndex);
}

// Zeros now, the value after the build (NSU, time, date).
uint16_t KeptZeros(const char*, int fieldIndex)
{
    const IsoFieldDefinition& d = ActiveHostTables().fields[fieldIndex];
    KeepHostFieldPosition(d.bit);
    const std::string zeros(d.maxLength, '0');
    return FormatField(zeros.data(), zeros.size(), fieldIndex);
}

uint16_t ProcessingCode(const char*, int fieldIndex)
{
    const char* pc = CurrentHostBuild().processingCode;
    return FormatField(pc, std::strlen(pc), fieldIndex);
}

uint16_t RefuseMerchant(const char*, int)
{
    return kIsoRefuseNoMerchant;
}

// Breaks the rule: keeps its bit and writes nothing.
uint16_t WritesNothing(const char*, int)
{
    return 0;
}

// Breaks the rule the other way: writes its field and clears its bit.
uint16_t WritesAndClears(const char*, int fieldIndex)
{
    const uint16_t r = FormatField("12", 2, fieldIndex);
    OmitHostField(fieldIndex);
    return r;
}

// A builder without a value: FormatField takes a null value as empty.
uint16_t NullValue(const char*, int fieldIndex)
{
    return FormatField(nullptr, 5, fieldIndex);
}

void KeepCard(const char* pan, size_t n)
{
    g_keptCard.assign(pan, n);
}

// A slot; bit 1 gets the request builder's own builder.
IsoFieldBuilder S(int bit, IsoFieldBuilderFn fn = Scripted, uint8_t flag = kIsoNoValue)
{
    if (bit == 1 && fn == Scripted) fn = BuildBit1;
    return IsoFieldBuilder{uint8_t(bit), flag, fn};
}

IsoRequestDefinition Request(uint8_t code, const char* mti, const char* pc, std::vector<IsoFieldBuilder> slots)
{
    IsoRequestDefinition d{};
    d.code = code;
    d.mti = mti;
    d.processingCode = pc;
    d.fieldCount = uint8_t(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) d.fields[i] = slots[i];
    return d;
}

std::string Text(const uint8_t* p, size_t n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

class MontaMsg : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetHostBuildForTest();
        g_values.clear();
        g_omit.clear();
        g_received.clear();
        g_keptCard.clear();
        std::memset(out_, 0xEE, sizeof out_);
        std::memset(acquirer_, '0', sizeof acquirer_);
        requests_.clear();
        confirmations_.clear();
    }
    void TearDown() override
    {
        SetHostMessageTables(nullptr);
        ResetHostBuildForTest();
    }
    // Makes the test's definitions the active tables (request i is code 100 + i unless given).
    void Use()
    {
        tables_ = HostMessageTables{"TEST",
                                    IsoFieldDefinitions(),
                                    kIsoFieldCount,
                                    requests_.data(),
                                    int(requests_.size()),
                                    confirmations_.data(),
                                    int(confirmations_.size())};
        SetHostMessageTables(&tables_);
    }
    // A definition with bit 1 and one scripted field, built by MTI "0610" (no header); returns
    // the field text after MTI and bitmap, or the result as "#n".
    std::string OneField(int bit, const std::string& value, size_t outSize = sizeof(uint8_t[4096]))
    {
        requests_ = {Request(0, "0610", "", {S(1), S(bit)})};
        Use();
        g_values[bit] = value;
        const uint16_t r = monta_msg_host(1, "0610", out_, outSize, nullptr);
        if (r) return "#" + std::to_string(r);
        return Text(out_ + 36, HostMessageLength() - 36);
    }
    // A terminal request: header with the interface version, then the fields.
    void SetRequest(uint16_t version, const std::string& fields)
    {
        request_.assign(30, '\0');
        request_[0] = char(version & 0xFF);
        request_[1] = char(version >> 8);
        request_[28] = char(fields.size() & 0xFF);
        request_[29] = char(fields.size() >> 8);
        request_ += fields;
        HostBuildInputs& in = CurrentHostBuildInputs();
        in.request = reinterpret_cast<const uint8_t*>(request_.data());
        in.requestLength = request_.size();
    }
    void SetAcquirerNii(size_t offset, const char* nii)
    {
        std::memcpy(acquirer_ + offset, nii, 6);
        CurrentHostBuildInputs().acquirerRecord = acquirer_;
        CurrentHostBuildInputs().acquirerRecordSize = sizeof acquirer_;
    }

    uint8_t out_[4096];
    uint8_t acquirer_[200];
    std::string request_;
    std::vector<IsoRequestDefinition> requests_;
    std::vector<IsoConfirmationDefinition> confirmations_;
    HostMessageTables tables_{};
};

// ----- bitmaps ----------------------------------------------------------------------------------

TEST_F(MontaMsg, OnlyBitOneStillGivesBothBitmaps)
{
    requests_ = {Request(0, "0610", "", {S(1)})};
    Use();
    ASSERT_EQ(monta_msg_host(1, "0610", out_, sizeof out_, nullptr), 0);
    ASSERT_EQ(HostMessageLength(), 36);
    EXPECT_EQ(Text(out_, 36), "0610" "8000000000000000" "0000000000000000");
    EXPECT_EQ(out_[36], 0xEE) << "nothing written behind the message";
}

TEST_F(MontaMsg, BitmapBitsMostSignificantFirst)
{
    struct Case {
        std::vector<int> bits;
        std::string bitmap;
    };
    const Case cases[] = {
        {{1, 7, 11, 42, 48, 70, 123}, "8220000000410000" "0400000000000020"},
        {{1, 64, 66, 128}, "8000000000000001" "4000000000000001"},
        {{3, 64}, "2000000000000001"},  // without bit 1: the primary bitmap only
        {{2, 8, 9, 16, 17}, "4181800000000000"},
    };
    for (const Case& c : cases) {
        // Every bit's field gets a value that fits its definition.
        std::vector<IsoFieldBuilder> slots;
        for (int bit : c.bits) {
            slots.push_back(S(bit));
            const IsoFieldDefinition& d = IsoFieldDefinitions()[bit - 1];
            g_values[bit] = d.dataType == kIsoBinary ? std::string(d.maxLength / 8, '\x01') : std::string("1");
        }
        requests_ = {Request(0, "0610", "", slots)};
        Use();
        ASSERT_EQ(monta_msg_host(1, "0610", out_, sizeof out_, nullptr), 0);
        EXPECT_EQ(Text(out_ + 4, c.bitmap.size()), c.bitmap);
    }
}

TEST_F(MontaMsg, OmittedBitIsNotInTheBitmapNorOnTheWire)
{
    requests_ = {Request(0, "0610", "", {S(1), S(39), S(41), S(70)})};
    Use();
    g_values = {{39, "00"}, {41, "TERM0001"}, {70, "001"}};
    g_omit = {41};
    ASSERT_EQ(monta_msg_host(1, "0610", out_, sizeof out_, nullptr), 0);
    EXPECT_EQ(Text(out_, HostMessageLength()), "0610" "8000000002000000" "0400000000000000" "00" "001");
}

TEST(Bitmap, HelpersIgnoreBitsOutsideTheMap)
{
    uint8_t map[kBitmapBytes] = {};
    SetBitmapBit(map, 0);
    SetBitmapBit(map, 129);
    SetBitmapBit(map, -5);
    for (uint8_t b : map) EXPECT_EQ(b, 0);
    SetBitmapBit(map, 128);
    EXPECT_EQ(map[15], 0x01);
    EXPECT_TRUE(BitmapBitIsSet(map, 128));
    EXPECT_FALSE(BitmapBitIsSet(map, 129));
    ClearBitmapBit(map, 128);
    EXPECT_EQ(map[15], 0);
}

// ----- field formats ----------------------------------------------------------------------------

TEST_F(MontaMsg, FieldFormats)
{
    struct Case {
        int bit;
        std::string value;
        std::string wire;  // or "#result"
    };
    const Case cases[] = {
        {11, "123", "000123"},                        // n fixed: right-aligned, '0'-filled
        {11, "", "000000"},
        {4, "-1", "0000000000-1"},                    // n accepts the signs
        {41, "AB", "AB      "},                       // ans fixed: left-aligned, blank-filled
        {39, "", "  "},
        {61, "AB +-9", "006AB +-9"},                  // an LLLVAR
        {62, "HELLO", "005HELLO"},                    // ans LLLVAR
        {32, "123456", "06123456"},                   // n LLVAR keeps the value as given
        {2, "", "00"},
        {7, "1214103000", "1214103000"},              // MMDDhhmmss written as fixed
        {13, "7", "0007"},                            // MMDD written as fixed n
        {52, std::string("\x12\x34\x56\x78\x9a\xbc\xde\xf0", 8), "123456789ABCDEF0"},  // b: hex
        {52, std::string("\xab\xcd\xef", 3), "0000000000ABCDEF"},  // b: right-aligned in 16
        // Refusals.
        {11, "1234567", "#6"},                        // longer than the fixed length
        {11, "12A", "#5"},                            // a letter in n
        {41, "ABCDEFGHI", "#6"},
        {61, "A_B", "#5"},                            // '_' is not an
        {2, std::string(25, '1'), "#6"},              // LLVAR an of 24
        {52, std::string(9, '\x01'), "#6"},           // 9 bytes in a 64-bit field
        {63, std::string(1000, 'x'), "#6"},           // LLLVAR of 999
    };
    for (const Case& c : cases) {
        SetUp();
        std::string wire;
        {
            fwtest::FdCapture quiet(1);
            wire = OneField(c.bit, c.value);
        }
        EXPECT_EQ(wire, c.wire) << "bit " << c.bit << " value of " << c.value.size();
    }
}

TEST_F(MontaMsg, BinaryOfOneBitHoldsNoByte)
{
    // Bit 65 is b of 1 bit: no byte fits; an empty value writes no character, which leaves the
    // bit without a field and stops the build.
    fwtest::FdCapture quiet(1);
    EXPECT_EQ(OneField(65, std::string(1, '\x01')), "#6");
    EXPECT_EQ(OneField(65, std::string()), "#3");
}

TEST_F(MontaMsg, LengthPrefixesAtTheirLimits)
{
    EXPECT_EQ(OneField(2, std::string(24, '7')), "24" + std::string(24, '7'));
    EXPECT_EQ(OneField(63, std::string(999, 'x')), "999" + std::string(999, 'x'));
    EXPECT_EQ(OneField(104, std::string(100, 'y')), "100" + std::string(100, 'y'));
    fwtest::FdCapture quiet(1);
    EXPECT_EQ(OneField(104, std::string(101, 'y')), "#6");
}

// ----- the buffer -------------------------------------------------------------------------------

TEST_F(MontaMsg, NeverWritesPastTheCallersBuffer)
{
    fwtest::FdCapture quiet(1);
    // Header, MTI and 32 bitmap characters need 39 bytes; the field 3 + 10 more.
    for (size_t size : {0u, 2u, 3u, 6u, 22u, 23u, 38u, 39u, 40u, 51u}) {
        SetUp();
        requests_ = {Request(50, "0200", "", {S(1), S(62)})};
        Use();
        SetAcquirerNii(kNiiOffsetOther, "000123");
        g_values[62] = "0123456789";
        EXPECT_EQ(monta_msg_host(0, "\x32", out_, size, nullptr), kIsoWrongSize) << size;
        for (size_t i = size; i < sizeof out_; ++i) ASSERT_EQ(out_[i], 0xEE) << "size " << size << " byte " << i;
    }
    SetUp();
    requests_ = {Request(50, "0200", "", {S(1), S(62)})};
    Use();
    SetAcquirerNii(kNiiOffsetOther, "000123");
    g_values[62] = "0123456789";
    ASSERT_EQ(monta_msg_host(0, "\x32", out_, 52, nullptr), 0);
    EXPECT_EQ(HostMessageLength(), 52);
    EXPECT_EQ(out_[52], 0xEE);
}

TEST_F(MontaMsg, FieldRefusedWholeWhenItDoesNotFit)
{
    // The field is refused before any of it is written: the length stays at the bitmap's end.
    fwtest::FdCapture quiet(1);
    requests_ = {Request(0, "0610", "", {S(1), S(41), S(63)})};
    Use();
    g_values = {{41, "TERM0001"}, {63, std::string(500, 'z')}};
    EXPECT_EQ(monta_msg_host(1, "0610", out_, 36 + 8 + 100, nullptr), kIsoWrongSize);
    EXPECT_EQ(HostMessageLength(), 44);
}

// ----- whole messages ---------------------------------------------------------------------------

TEST_F(MontaMsg, SignOnMessage)
{
    // The shape of the opening 0800: no Acquirer record yet, so the default NII.
    requests_ = {Request(12, "0800", "", {S(1), S(7), S(11, KeptZeros), S(42), S(48), S(70), S(123)})};
    Use();
    CurrentHostBuildInputs().logTransactionCode = 12;
    g_values = {{7, "1214103000"}, {42, "000000001234567"}, {48, "002ABC"}, {70, "001"}, {123, "L0503NV"}};
    ASSERT_EQ(monta_msg_host(0, "\x0c", out_, sizeof out_, nullptr), 0);
    const std::string expected = std::string("\x00\x00\x50", 3) + "0800" + "8220000000410000" + "0400000000000020" +
                                 "1214103000" + "000000" + "000000001234567" + "006002ABC" + "001" + "007L0503NV";
    EXPECT_EQ(Text(out_, HostMessageLength()), expected);

    // The log insertion fills in the NSU afterwards.
    const size_t at = KeptHostFieldPosition(11);
    EXPECT_EQ(at, 3u + 4 + 32 + 10);
    EXPECT_EQ(FillKeptHostField(11, "004711", 6), 0);
    EXPECT_EQ(Text(out_ + at, 6), "004711");
    EXPECT_EQ(FillKeptHostField(11, "4711", 4), kIsoWrongSize);
    EXPECT_EQ(FillKeptHostField(11, "00471A", 6), kIsoDataInconsistent);
    EXPECT_EQ(FillKeptHostField(12, "101010", 6), kIsoUndefinedField) << "nothing kept for bit 12";
    EXPECT_EQ(Text(out_ + at, 6), "004711");
}

TEST_F(MontaMsg, SaleMessageWithRequestFieldsAndCardData)
{
    // The shape of a swiped 0200: processing code from the definition, request fields handed to
    // the builders in order, the track and the PIN block marked for the audit copy.
    requests_ = {Request(48, "0200", "003000",
                         {S(1), S(3, ProcessingCode), S(4), S(11, KeptZeros), S(35, FromRequest, kIsoValueFromRequest),
                          S(41, FromRequest, kIsoValueFromRequest), S(52), S(123)})};
    Use();
    HostBuildInputs& in = CurrentHostBuildInputs();
    in.logTransactionCode = 48;
    std::strcpy(in.logProcessingCode, "003000");
    in.keepCardNumber = KeepCard;
    SetAcquirerNii(kNiiOffsetOther, "0001A3");
    SetRequest(768, std::string(";4761739001010010=22122011143804400000?\0TERM0001\0OPR:7\0", 55));
    g_values = {{4, "000000001000"}, {52, std::string("\x12\x34\x56\x78\x9a\xbc\xde\xf0", 8)}, {123, "L0503NV"}};

    ASSERT_EQ(monta_msg_host(0, "\x30", out_, sizeof out_, nullptr), 0);
    const std::string track = "4761739001010010=22122011143804400000";
    const std::string expected = std::string("\x00\x01\xA3", 3) + "0200" + "B020000020801000" + "0000000000000020" +
                                 "003000" + "000000001000" + "000000" + std::to_string(track.size()) + track + "TERM0001" +
                                 "123456789ABCDEF0" + "007L0503NV";
    EXPECT_EQ(Text(out_, HostMessageLength()), expected);
    EXPECT_EQ(g_received, (std::vector<std::string>{";4761739001010010=22122011143804400000?", "TERM0001"}));
    EXPECT_EQ(g_keptCard, "4761739001010010");
    ASSERT_NE(CurrentHostBuild().oprValue, nullptr);
    EXPECT_STREQ(CurrentHostBuild().oprValue, "7");

    MessageFieldList list;
    GetMessageFieldList(1, &list);
    const size_t trackAt = 3 + 4 + 32 + 6 + 12 + 6 + 2;
    const size_t pinAt = trackAt + track.size() + 8;
    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(list.fields[0].offset, trackAt);
    EXPECT_EQ(list.fields[0].length, track.size());
    EXPECT_EQ(list.fields[1].offset, pinAt);
    EXPECT_EQ(list.fields[1].length, 16);
}

TEST_F(MontaMsg, ClearCardNumberKeepsFirstSixAndLastFourVisible)
{
    requests_ = {Request(0, "0610", "", {S(1), S(2)})};
    Use();
    g_values[2] = "4761739001010010";
    ASSERT_EQ(monta_msg_host(1, "0610", out_, sizeof out_, nullptr), 0);
    MessageFieldList list;
    GetMessageFieldList(1, &list);
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(list.fields[0].offset, 36 + 2 + 6);
    EXPECT_EQ(list.fields[0].length, 6);
    // An enciphered card number is masked whole.
    g_values[2] = "A1B2C3D4E5F6A7B8C9";
    ASSERT_EQ(monta_msg_host(1, "0610", out_, sizeof out_, nullptr), 0);
    GetMessageFieldList(1, &list);
    ASSERT_EQ(list.count, 1) << "the list starts empty for every message";
    EXPECT_EQ(list.fields[0].offset, 38);
    EXPECT_EQ(list.fields[0].length, 18);
}

// The chip data keeps the chip's answer readable in the audit copy; only the card number (5A), the
// track-equivalent data (57), track 1 (56) and its discretionary data (9F1F) are masked, also
// inside a template.
TEST_F(MontaMsg, ChipDataMasksOnlyTheCardNumberAndTrackTags)
{
    requests_ = {Request(0, "0610", "", {S(1), S(55)})};
    Use();
    const std::string cryptogram = "9F2608A1B2C3D4E5F60102";
    const std::string pan = "5A084761739001010010";
    const std::string track = "570C" "4761739001010010D2212201";
    const std::string inTemplate = "7009" "9F1F06" "313233343536";
    g_values[55] = cryptogram + pan + track + inTemplate + "9F2701" "80";
    ASSERT_EQ(monta_msg_host(1, "0610", out_, sizeof out_, nullptr), 0);
    MessageFieldList list;
    GetMessageFieldList(1, &list);
    const size_t at = 36 + 3;  // behind the length prefix
    ASSERT_EQ(list.count, 3);
    EXPECT_EQ(list.fields[0].offset, at + cryptogram.size() + 4);
    EXPECT_EQ(list.fields[0].length, 16);
    EXPECT_EQ(list.fields[1].offset, at + cryptogram.size() + pan.size() + 4);
    EXPECT_EQ(list.fields[1].length, 24);
    EXPECT_EQ(list.fields[2].offset, at + cryptogram.size() + pan.size() + track.size() + 10);
    EXPECT_EQ(list.fields[2].length, 12);
    // Chip data that is no TLV at all marks nothing and still goes out.
    g_values[55] = "ZZ";
    ASSERT_EQ(monta_msg_host(1, "0610", out_, sizeof out_, nullptr), 0);
    GetMessageFieldList(1, &list);
    EXPECT_EQ(list.count, 0);
}

TEST_F(MontaMsg, CardDataNeverDumpedInConsistencyMessages)
{
    fwtest::FdCapture out(1);
    OneField(2, std::string("4761739001010010123456789"));  // 25 characters: too long
    OneField(2, std::string("4761739001010010=2212"));      // '=' is not an
    OneField(35, ";" + std::string(40, '4') + "=2212?");   // longer than 37
    SetUp();
    OneField(45, std::string(85, '4'));
    const std::string text = out.Finish();
    EXPECT_NE(text.find("Erro Consistencia: TAMANHO ERRADO"), std::string::npos) << text;
    EXPECT_NE(text.find("Erro Consistencia: DADOS INCONSISTENTES"), std::string::npos) << text;
    EXPECT_EQ(text.find("34  37"), std::string::npos) << text;
    EXPECT_EQ(text.find("34  34"), std::string::npos) << text;
    // Other fields are dumped.
    fwtest::FdCapture again(1);
    OneField(11, "12A");
    EXPECT_NE(again.Finish().find("31  32  41"), std::string::npos);
}

// Bits 47 and 48 carry the card's security code, PIN blocks and key blocks among their texts, bit 55
// the chip's card number and track-2 equivalent: a text too long for the field is refused without
// its bytes on the console.
TEST_F(MontaMsg, PrivateBitsNeverDumpedInConsistencyMessages)
{
    for (int bit : {47, 48, 55}) {
        SCOPED_TRACE(bit);
        fwtest::FdCapture out(1);
        EXPECT_EQ(OneField(bit, std::string(994, 'A') + "030003987"), "#6");  // 1003 characters
        const std::string text = out.Finish();
        EXPECT_NE(text.find("Erro Consistencia: TAMANHO ERRADO"), std::string::npos) << text;
        EXPECT_EQ(text.find("39  38  37"), std::string::npos) << text;
        EXPECT_EQ(text.find("41  41  41"), std::string::npos) << text;
    }
}

// ----- request fields ---------------------------------------------------------------------------

TEST_F(MontaMsg, RequestFieldsRunOutOrLackTheirTerminator)
{
    requests_ = {Request(0, "0610", "", {S(1), S(41, FromRequest, kIsoValueFromRequest),
                                         S(42, FromRequest, kIsoValueFromRequest),
                                         S(43, FromRequest, kIsoValueFromRequest)})};
    Use();
    // The last field has no terminator inside the request: a terminated copy of it; after it
    // the builders get "".
    SetRequest(768, std::string("T1\0M2", 5));
    ASSERT_EQ(monta_msg_host(1, "0610", out_, sizeof out_, nullptr), 0);
    EXPECT_EQ(g_received, (std::vector<std::string>{"T1", "M2", ""}));

    // The length word claims more than was received: only the received bytes are read.
    g_received.clear();
    SetRequest(768, std::string("AB\0CD\0", 6));
    request_[28] = char(200);
    CurrentHostBuildInputs().request = reinterpret_cast<const uint8_t*>(request_.data());
    CurrentHostBuildInputs().requestLength = 30 + 4;  // "AB\0C"
    ASSERT_EQ(monta_msg_host(1, "0610", out_, sizeof out_, nullptr), 0);
    EXPECT_EQ(g_received, (std::vector<std::string>{"AB", "C", ""}));

    // No request at all.
    g_received.clear();
    CurrentHostBuildInputs().request = nullptr;
    CurrentHostBuildInputs().requestLength = 0;
    ASSERT_EQ(monta_msg_host(1, "0610", out_, sizeof out_, nullptr), 0);
    EXPECT_EQ(g_received, (std::vector<std::string>{"", "", ""}));
}

TEST_F(MontaMsg, OperatorSearchOnlyForCodeLookupsOfRecentTerminals)
{
    requests_ = {Request(48, "0200", "003000", {S(1)})};
    Use();
    SetAcquirerNii(kNiiOffsetOther, "000050");
    HostBuildInputs& in = CurrentHostBuildInputs();
    std::strcpy(in.logProcessingCode, "003000");
    struct Case {
        uint16_t version;
        int byMti;
        uint8_t logCode;
        const char* logPc;
        bool found;
    };
    const Case cases[] = {
        {518, 0, 48, "003000", true},  {517, 0, 48, "003000", false}, {768, 1, 48, "003000", false},
        {768, 0, 26, "003000", false}, {768, 0, 175, "003000", false}, {768, 0, 48, "383000", false},
        {768, 0, 48, "393000", false},
    };
    for (const Case& c : cases) {
        SetRequest(c.version, std::string("TRN:48\0OPR:12\0", 14));
        in.logTransactionCode = c.logCode;
        std::strcpy(in.logProcessingCode, c.logPc);
        ASSERT_EQ(monta_msg_host(uint16_t(c.byMti), c.byMti ? "0200" : "\x30", out_, sizeof out_, nullptr), 0);
        EXPECT_EQ(CurrentHostBuild().oprValue != nullptr, c.found) << c.version << " " << int(c.logCode);
    }
}

// ----- track data -------------------------------------------------------------------------------

int g_expiryAnswer = 1;
std::string g_expiryAsked;
int CheckExpiry(const char* yymm)
{
    g_expiryAsked.assign(yymm, 4);
    return g_expiryAnswer;
}

TEST_F(MontaMsg, TrackExpiryChecks)
{
    HostBuildInputs& in = CurrentHostBuildInputs();
    struct Case {
        std::string track;
        int expiryAnswer;
        uint8_t logCode;
        std::string wire;
    };
    const Case cases[] = {
        {";4761739001010010=22122011?", 1, 48, "254761739001010010=22122011"},
        {"4761739001010010D2212", 1, 48, "#37"},         // no '='
        {"4761739001010010=2213", 1, 48, "#35"},         // month 13
        {"4761739001010010=2200", 1, 48, "#35"},
        {"4761739001010010=221", 1, 48, "#35"},          // no month
        {"4761739001010010=2212", 0, 48, "#16"},         // expired
        {"4761739001010010=2213", 0, 130, "214761739001010010=2213"},  // offline advice: no check
    };
    for (const Case& c : cases) {
        SetUp();
        in.issuerChecksExpiry = true;
        in.checkCardExpiry = CheckExpiry;
        in.logTransactionCode = c.logCode;
        g_expiryAnswer = c.expiryAnswer;
        EXPECT_EQ(OneField(35, c.track), c.wire) << c.track;
    }
    SetUp();
    in.issuerChecksExpiry = true;
    in.checkCardExpiry = CheckExpiry;
    OneField(35, "4761739001010010=2212");
    EXPECT_EQ(g_expiryAsked, "2212");
}

TEST_F(MontaMsg, EncipheredTrackTakesThePlaceOfTheClearOne)
{
    HostBuildInputs& in = CurrentHostBuildInputs();
    in.keepCardNumber = KeepCard;
    in.encryptedTrack2 = "0123456789ABCDEF0D2212ABCDEF012F";
    EXPECT_EQ(OneField(35, ";4761739001010010=2212?"), "310123456789ABCDEF0=2212ABCDEF012");
    EXPECT_EQ(g_keptCard, "4761739001010010") << "the log keeps the clear card number";
    // A 'D' beyond character 21 stays.
    SetUp();
    in.encryptedTrack2 = "0123456789ABCDEF01234D";
    EXPECT_EQ(OneField(35, "4761739001010010=2212"), "220123456789ABCDEF01234D");
    SetUp();
    fwtest::FdCapture quiet(1);
    in.encryptedTrack2 = "0123456789ABCDEF0D2212ABCDEF0123456789ABCDEF";  // 44 > 37
    EXPECT_EQ(OneField(35, "4761739001010010=2212"), "#6");
}

// Bit 35 holds at most 37 characters: an enciphered track is measured without the 'F' that pads
// its hexadecimal text to whole bytes.
TEST_F(MontaMsg, EncipheredTrackIsMeasuredWithoutItsPad)
{
    HostBuildInputs& in = CurrentHostBuildInputs();
    const std::string track37 = "0123456789ABCDEFD22121234567890ABCDE9";  // 37 characters
    const std::string sent37 = "0123456789ABCDEF=22121234567890ABCDE9";
    ASSERT_EQ(track37.size(), 37u);
    struct Case {
        std::string enciphered;
        std::string wire;
    } const cases[] = {
        {track37 + "F", "37" + sent37},         // 38 with its pad: 37 sent
        {track37, "37" + sent37},               // 37 without a pad
        {track37 + "0F", "#6"},                 // 39 with its pad: 38
        {track37 + "0", "#6"},                  // 38 without a pad
        {track37.substr(0, 36) + "F", "36" + sent37.substr(0, 36)},
    };
    for (const Case& c : cases) {
        SetUp();
        fwtest::FdCapture quiet(1);
        in.encryptedTrack2 = c.enciphered.c_str();
        EXPECT_EQ(OneField(35, ";4761739001010010=2212?"), c.wire) << c.enciphered;
    }
}

// ----- refusals ---------------------------------------------------------------------------------

TEST_F(MontaMsg, UndefinedTransactionAndField)
{
    requests_ = {Request(48, "0200", "003000", {S(1)}), Request(49, "0200", "", {S(1), IsoFieldBuilder{200, 1, Scripted}})};
    Use();
    SetAcquirerNii(kNiiOffsetOther, "000050");
    fwtest::FdCapture out(1);
    EXPECT_EQ(monta_msg_host(0, "\x07", out_, sizeof out_, nullptr), kIsoUndefinedTransaction);
    EXPECT_EQ(monta_msg_host(1, "9999", out_, sizeof out_, nullptr), kIsoUndefinedTransaction);
    EXPECT_EQ(monta_msg_host(1, "02", out_, sizeof out_, nullptr), kIsoUndefinedTransaction);
    EXPECT_EQ(monta_msg_host(0, nullptr, out_, sizeof out_, nullptr), kIsoUndefinedTransaction);
    EXPECT_EQ(monta_msg_host(0, "\x31", out_, sizeof out_, nullptr), kIsoUndefinedField);
    const std::string text = out.Finish();
    EXPECT_NE(text.find("Erro Consistencia: TRN INDEFINIDA\n30  32  \n"), std::string::npos) << text;
    EXPECT_NE(text.find("Erro Consistencia: TRN INDEFINIDA\n07  \n"), std::string::npos) << text;
    EXPECT_NE(text.find("Erro Consistencia: TRN INDEFINIDA\n39  39  39  39  \n"), std::string::npos) << text;
    EXPECT_NE(text.find("Erro Consistencia: CAMPO INDEFINIDO\nc8  \n"), std::string::npos) << text;
}

TEST_F(MontaMsg, BuilderResultsAndBrokenBuilders)
{
    requests_ = {Request(1, "0610", "", {S(1), S(39), S(42, RefuseMerchant)}),
                 Request(2, "0610", "", {S(1), S(39, WritesNothing)}),
                 Request(3, "0610", "", {S(1), S(39, WritesAndClears)}),
                 Request(4, "0610", "", {S(1), S(11, NullValue), S(35, NullValue), S(39, NullValue)})};
    Use();
    g_values[39] = "00";
    fwtest::FdCapture quiet(1);
    EXPECT_EQ(monta_msg_host(0, "\x01", out_, sizeof out_, nullptr), kIsoRefuseNoMerchant);
    EXPECT_EQ(HostMessageLength(), 36 + 2) << "the build stops at the refusing builder";
    EXPECT_EQ(monta_msg_host(0, "\x02", out_, sizeof out_, nullptr), kIsoUndefinedField);
    EXPECT_EQ(monta_msg_host(0, "\x03", out_, sizeof out_, nullptr), kIsoUndefinedField);
    ASSERT_EQ(monta_msg_host(0, "\x04", out_, sizeof out_, nullptr), 0);
    EXPECT_EQ(Text(out_ + 36, HostMessageLength() - 36), "000000" "00" "  ");
}

// ----- header and NII ---------------------------------------------------------------------------

TEST_F(MontaMsg, NiiByMtiAndTransactionCode)
{
    struct Case {
        bool record;
        const char* mti;
        uint8_t logCode;
        int offset;  // -1 default "000050", -2 none
    };
    const Case cases[] = {
        {false, "0800", 48, -1},  {false, "0200", 48, -2}, {true, "0800", 1, 128},   {true, "0800", 12, 86},
        {true, "0800", 103, 110}, {true, "0800", 105, -1}, {true, "0800", 106, 116}, {true, "0800", 48, -2},
        {true, "9060", 99, 104},  {true, "9062", 99, 104}, {true, "9600", 107, 92},  {true, "0610", 0, -2},
        {true, "0420", 0, -2},    {true, "9300", 0, -2},   {true, "0200", 48, 80},   {true, "0202", 48, 80},
    };
    for (const Case& c : cases) {
        SetUp();
        for (size_t i = 0; i < sizeof acquirer_; ++i) acquirer_[i] = uint8_t("0123456789"[i % 10]);
        HostBuildInputs& in = CurrentHostBuildInputs();
        in.acquirerRecord = c.record ? acquirer_ : nullptr;
        in.acquirerRecordSize = c.record ? sizeof acquirer_ : 0;
        in.logTransactionCode = c.logCode;
        char nii[6] = {};
        const int found = ObtemNii(c.mti, nii);
        SCOPED_TRACE(std::string(c.mti) + " " + std::to_string(c.logCode));
        if (c.offset == -2) {
            EXPECT_EQ(found, 0);
        } else if (c.offset == -1) {
            ASSERT_EQ(found, 1);
            EXPECT_EQ(std::string(nii, 6), "000050");
        } else {
            ASSERT_EQ(found, 1);
            EXPECT_EQ(std::string(nii, 6), Text(acquirer_ + c.offset, 6));
        }
    }
    // A record too short for the offset gives no NII.
    SetUp();
    CurrentHostBuildInputs().acquirerRecord = acquirer_;
    CurrentHostBuildInputs().acquirerRecordSize = 86;
    char nii[6];
    EXPECT_EQ(ObtemNii("0200", nii), 1);
    EXPECT_EQ(ObtemNii("9600", nii), 0);
}

TEST_F(MontaMsg, HeaderFromCallerNiiOrNone)
{
    requests_ = {Request(48, "0200", "003000", {S(1)}), Request(0, "0420", "", {S(1)})};
    Use();
    // No NII for the MTI: nothing is built.
    EXPECT_EQ(monta_msg_host(0, "\x30", out_, sizeof out_, nullptr), kIsoNoNetworkId);
    // An NII that is no hexadecimal text is refused the same way.
    SetAcquirerNii(kNiiOffsetOther, "00 050");
    EXPECT_EQ(monta_msg_host(0, "\x30", out_, sizeof out_, nullptr), kIsoNoNetworkId);
    SetAcquirerNii(kNiiOffsetOther, "12ab5F");
    ASSERT_EQ(monta_msg_host(0, "\x30", out_, sizeof out_, nullptr), 0);
    EXPECT_EQ(Text(out_, 7), std::string("\x12\xab\x5f", 3) + "0200");
    // The reversal brings its own header; without it a 0420 has none to ask for.
    EXPECT_EQ(monta_msg_host(1, "0420", out_, sizeof out_, nullptr), kIsoNoNetworkId);
    const uint8_t header[3] = {0x00, 0x07, 0x77};
    ASSERT_EQ(monta_msg_host(1, "0420", out_, sizeof out_, header), 0);
    EXPECT_EQ(Text(out_, 7), std::string("\x00\x07\x77", 3) + "0420");
    EXPECT_EQ(HostMessageLength(), 39);
}

TEST_F(MontaMsg, InputsFromTheModulesRecords)
{
    requests_ = {Request(48, "0200", "003000", {S(1)})};
    IsoConfirmationDefinition c{};
    c.mti = "9202";
    c.fieldCount = 1;
    c.fields[0] = S(1);
    confirmations_ = {c};
    Use();
    std::string acquirers(kAcquirerRecordWidth + 1, '0');
    acquirers.replace(kNiiOffsetOther, 6, "000777");
    auto entry = std::make_unique<CompanyTableEntry>();
    entry->tables.acquirerCount = 1;
    entry->tables.acquirers = acquirers.data();
    TransactionLogRecord log{};
    log.code = 64;
    std::memcpy(log.processingCode, "900800", 6);
    log.billPayment = '1';
    SetRequest(768, std::string("TRN:64\0", 7));
    const std::string request = request_;
    PrepareHostBuildInputs(reinterpret_cast<const uint8_t*>(request.data()), request.size(), log, entry.get());
    const HostBuildInputs& in = CurrentHostBuildInputs();
    EXPECT_EQ(in.logTransactionCode, 64);
    EXPECT_STREQ(in.logProcessingCode, "900800");
    EXPECT_EQ(in.requestLength, request.size());
    ASSERT_EQ(monta_msg_host(0, "\x30", out_, sizeof out_, nullptr), 0);
    EXPECT_EQ(Text(out_, 3), std::string("\x00\x07\x77", 3));
    // The bill-payment marker of the log chooses the 9202 confirmation.
    ASSERT_EQ(monta_msg_confirmacao(64, out_, sizeof out_), 0);
    EXPECT_EQ(Text(out_ + 3, 4), "9202");
    // Without loaded tables there is no Acquirer record.
    entry->tables.acquirerCount = 0;
    PrepareHostBuildInputs(reinterpret_cast<const uint8_t*>(request.data()), request.size(), log, entry.get());
    EXPECT_EQ(CurrentHostBuildInputs().acquirerRecord, nullptr);
    EXPECT_EQ(monta_msg_host(0, "\x30", out_, sizeof out_, nullptr), kIsoNoNetworkId);
    entry->tables.acquirers = nullptr;
}

// ----- confirmations ----------------------------------------------------------------------------

TEST(Confirmation, MtiByTransactionCode)
{
    EXPECT_STREQ(ConfirmationMti(99, '0'), "9062");
    EXPECT_STREQ(ConfirmationMti(100, '0'), "9502");
    EXPECT_STREQ(ConfirmationMti(25, '0'), "0222");
    EXPECT_STREQ(ConfirmationMti(64, '1'), "9202");
    EXPECT_STREQ(ConfirmationMti(64, '0'), "0202");
    EXPECT_STREQ(ConfirmationMti(109, '1'), "9092");
    EXPECT_STREQ(ConfirmationMti(48, '1'), "0202");
}

TEST_F(MontaMsg, ConfirmationMessage)
{
    IsoConfirmationDefinition c{};
    c.mti = "0202";
    c.fieldCount = 3;
    c.fields[0] = S(1);
    c.fields[1] = S(39);
    c.fields[2] = S(127);
    confirmations_ = {c};
    Use();
    SetAcquirerNii(kNiiOffsetOther, "000123");
    g_values = {{39, "00"}, {127, "123456789"}};
    ASSERT_EQ(monta_msg_confirmacao(48, out_, sizeof out_), 0);
    EXPECT_EQ(Text(out_, HostMessageLength()),
              std::string("\x00\x01\x23", 3) + "0202" + "8000000002000000" + "0000000000000002" + "00" + "009123456789");
    // No definition for 9062 in this table.
    fwtest::FdCapture quiet(1);
    EXPECT_EQ(monta_msg_confirmacao(99, out_, sizeof out_), kIsoUndefinedConfirmation);
    // A builder's refusal passes through.
    g_values[39] = std::string("\x01", 1);
    EXPECT_EQ(monta_msg_confirmacao(48, out_, sizeof out_), kIsoDataInconsistent);
}

}  // namespace
