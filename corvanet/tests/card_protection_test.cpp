// Card-data protection: the indicator of every kind and flag, the settings without "TCRIP:" data
// and their audit text, the transaction block against an independent triple DES, its placeholder
// filled after the NSU is allocated, and the card-data helpers (expiry with its switch, track 1,
// track availability, service code and PIN, masks, copies, fee percentage, chip tags, prompts).
#include <gtest/gtest.h>
#include <mbedtls/des.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "aux_routines.h"
#include "builder_fixture.h"

namespace {

using fbtest::BuilderTest;

// Much of the tested code reads the shared transaction context, the issuer_ and terminal_ records
// or the log instead of arguments. A test therefore writes its settings there first and then
// calls. A loop over cases reuses the same state, so a row has to overwrite whatever the row
// before it left behind.
class CardProtection : public BuilderTest {
protected:
    // Settings of the context: known (present), and the three characters.
    void Settings(bool present, const char* chars)
    {
        TransactionContext& ctx = Context();
        ctx.CipherFlags[0] = present ? 1 : 0;
        std::memset(ctx.CipherKind, 0, sizeof ctx.CipherKind);
        std::memcpy(ctx.CipherKind, chars, strnlen(chars, 3));
    }
    std::string Indicator()
    {
        // CipherCardData fills exactly two characters with no terminator, so the string is built
        // with an explicit length.
        char out[2];
        CipherCardData(out);
        return std::string(out, 2);
    }
    // Counts over the audit texts gathered so far in the test, so a second call to Indicator()
    // adds to the earlier count.
    int NoDataTexts()
    {
        int n = 0;
        for (const std::string& t : AuditTexts())
            if (t.find(kNoCipherDataText) != std::string::npos) ++n;
        return n;
    }
};

TEST_F(CardProtection, IndicatorOfEveryKindAndFlag)
{
    struct Case {
        char kind, flag;
        const char* indicator;
    };
    // Flag '0' gives "0N" for the kinds tried with it. A flag outside the known ones falls back
    // per kind: '2' with '4' gives the same "S8" as '2' with '1', and '4' with '9' the same "S5"
    // as '4' with '1', but '0' with '4' gives "0N". The unknown kind '9' behaves like '0' for flag
    // '2'.
    const Case cases[] = {
        {'1', '0', "0N"}, {'1', '1', "S7"}, {'1', '2', "S7"}, {'1', '4', "S7"}, {'2', '0', "0N"}, {'2', '1', "S8"},
        {'2', '2', "S3"}, {'2', '4', "S8"}, {'4', '0', "0N"}, {'4', '1', "S5"}, {'4', '2', "S6"}, {'4', '9', "S5"},
        {'0', '0', "0N"}, {'0', '1', "S7"}, {'0', '2', "S3"}, {'0', '4', "0N"}, {'9', '2', "S3"},
    };
    for (const Case& c : cases) {
        char out[2];
        RetornaStringCripto(c.kind, c.flag, out);
        EXPECT_EQ(std::string(out, 2), c.indicator) << c.kind << c.flag;
    }
}

TEST_F(CardProtection, IndicatorFromTheRequestSettings)
{
    struct Case {
        bool present;
        char chars[4];
        bool pin;
        const char* indicator;
    };
    // The first character selects the kind and the second the flag, and the result then follows
    // the table of the previous test: "21" gives the "S8" of kind '2' with flag '1'. A second
    // character of '3' ends in "0N", with or without a PIN block.
    const Case cases[] = {
        {true, {0, '3'}, false, "0N"},  // no "TCRIP:" field: flag preset '3', kind '0' without PIN
        {true, {0, '3'}, true, "0N"},   // with a PIN block the kind reads '2'
        {false, "", false, "S3"},       // one-character "TCRIP:": no data
        {false, "", true, "S3"},
        {true, "52", false, "S6"},      // kind '4' with flag '2'
        {true, "21", false, "S8"},      // kind '2' with flag '1'
        {true, "411", false, "S7"},     // the first kind '4' does not decide: the second ('1') does
        {true, "43", false, "0N"},      // neither decides: no PIN gives '0'
        {true, "19", false, "S7"},      // an unknown flag reads '2'
        {true, "33", false, "0N"},
    };
    for (const Case& c : cases) {
        TransactionContext& ctx = Context();
        ctx.CipherFlags[0] = c.present ? 1 : 0;
        // The copy length is that of the destination, so chars in Case must not be shorter than
        // CipherKind. Short literals are padded with zeros, which also clears the characters of
        // the previous row.
        std::memcpy(ctx.CipherKind, c.chars, sizeof ctx.CipherKind);
        // The empty string matters as much as the block: it removes the PIN block left by an
        // earlier row.
        Set(ctx.PinBlock, sizeof ctx.PinBlock, c.pin ? "0123456789ABCDEF" : "");
        EXPECT_EQ(Indicator(), c.indicator) << c.chars << " pin " << c.pin;
    }
}

TEST_F(CardProtection, WithoutSettingsAndWithAPinBlockKindAndFlagBothSaySo)
{
    // This relies on the fixture starting with no cipher settings, since nothing here sets
    // CipherFlags.
    Set(Context().PinBlock, sizeof Context().PinBlock, "0123456789ABCDEF");
    EXPECT_EQ(Indicator(), "S3");
    // One text comes from the kind and one from the flag; the next test supplies the flag and the
    // count drops to one.
    EXPECT_EQ(NoDataTexts(), 2);
}

TEST_F(CardProtection, WithoutATcripFieldOnlyThePinBlockKindIsReported)
{
    TransactionContext& ctx = Context();
    ctx.CipherFlags[0] = 1;
    // With the flag present and the first character still zero, the kind is the one value left to
    // report.
    ctx.CipherKind[1] = '3';
    Set(ctx.PinBlock, sizeof ctx.PinBlock, "0123456789ABCDEF");
    EXPECT_EQ(Indicator(), "0N");
    EXPECT_EQ(NoDataTexts(), 1);
}

// The block: amount and NSU digits 3-6, E(K1) D(K2) E(K1), checked with mbed TLS's own 3DES.
TEST_F(CardProtection, TransactionBlockIsTwoKeyTripleDesOfAmountAndNsu)
{
    // 32 hex characters hold two 8-byte keys: K1 is 0123456789ABCDEF and K2 is FEDCBA9876543210.
    const char* key = "0123456789ABCDEFFEDCBA9876543210";
    char out[16];
    ASSERT_EQ(ComputeTransactionBlock("004567", "000000012345", key, out), 1);

    uint8_t keyBytes[16], in[8], expected[8];
    AsciiToBcd(keyBytes, key, 32);
    // The clear block is the 12 amount digits "000000012345" followed by "4567", the last four
    // digits of NSU "004567", packed two digits to a byte into 8 bytes.
    AsciiToBcd(in, "0000000123454567", 16);
    mbedtls_des3_context des;
    mbedtls_des3_init(&des);
    // The two-key schedule uses K1 again for the third step, which matches the E-D-E order
    // expected of the function.
    mbedtls_des3_set2key_enc(&des, keyBytes);
    mbedtls_des3_crypt_ecb(&des, in, expected);
    mbedtls_des3_free(&des);
    char hex[17] = {};
    BcdToAscii(hex, expected, 8);
    EXPECT_EQ(std::string(out, 16), hex);

    // Known answer: an all-zero key and block give DES's 8CA64DE9C1B123A7.
    ASSERT_EQ(ComputeTransactionBlock("000000", "000000000000", std::string(32, '0').c_str(), out), 1);
    EXPECT_EQ(std::string(out, 16), "8CA64DE9C1B123A7");

    // The amount as the terminal typed it is the 12 digits bit 4 sends.
    char typed[16];
    ASSERT_EQ(ComputeTransactionBlock("004567", "12345", key, typed), 1);
    EXPECT_EQ(std::string(typed, 16), hex);

    // Inputs that do not fit give nothing.
    EXPECT_EQ(ComputeTransactionBlock("4567", "000000012345", key, out), 0);
    // An empty amount is refused, although a short one such as "12345" is padded with zeros on the
    // left.
    EXPECT_EQ(ComputeTransactionBlock("004567", "", key, out), 0);
    // Thirteen digits are one more than the block has room for, and the amount is refused instead
    // of being cut.
    EXPECT_EQ(ComputeTransactionBlock("004567", "1000000000000", key, out), 0);
    // 'A' would pack as a valid half byte, so this row proves that the amount is checked for
    // decimal digits.
    EXPECT_EQ(ComputeTransactionBlock("004567", "00000001234A", key, out), 0);
    EXPECT_EQ(ComputeTransactionBlock("004567", "000000012345", "0123", out), 0);
    // The length is right here, so the refusal comes from 'G' not being a hex digit.
    EXPECT_EQ(ComputeTransactionBlock("004567", "000000012345", std::string(32, 'G').c_str(), out), 0);
}

TEST_F(CardProtection, ThePlaceholderOf015IsFilledWithTheAllocatedNsu)
{
    // The order matters: the key must be set before BuildBit4a, which raises Tag015Flag, and
    // BuildBit47a must follow to reserve the sub-field and record its position for
    // FillTransactionBlock.
    SetCipherKey("0123456789ABCDEFFEDCBA9876543210");
    TransactionContext& ctx = Context();
    FBSET(ctx.Amount, "12345");  // as the terminal typed it
    ASSERT_EQ(Field(BuildBit4a, 4).rc, 0);
    EXPECT_EQ(ctx.Tag015Flag, 1) << "a transaction key asks for sub-field 015";
    const fbtest::Built b = Field(BuildBit47a, 47);
    ASSERT_EQ(b.rc, 0);
    // The position is an offset from out_ to the first of the 16 placeholder characters. The 6
    // characters before it are the sub-field number "015" and the length "016", hence the 22
    // compared below.
    const size_t at = ctx.SubField015Position;
    ASSERT_GT(at, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out_) + at - 6, 22), "015016" + std::string(16, '0'));

    EXPECT_EQ(FillTransactionBlock(out_, HostMessageLength(), "004567"), 1);
    char block[16];
    // The expected block uses the padded 12-digit amount, although the context was given "12345".
    ComputeTransactionBlock("004567", "000000012345", entry_->cryptoA.key, block);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out_) + at, 16), std::string(block, 16));

    // No placeholder, or a message shorter than it: nothing is written.
    EXPECT_EQ(FillTransactionBlock(out_, at + 10, "004567"), 0);
    // Position zero stands for no placeholder, so the fill must leave the message alone and return
    // 0.
    ctx.SubField015Position = 0;
    EXPECT_EQ(FillTransactionBlock(out_, HostMessageLength(), "004567"), 0);
}

TEST_F(CardProtection, WithoutATransactionKeyNo015IsAsked)
{
    TransactionContext& ctx = Context();
    FBSET(ctx.Amount, "000000012345");
    ASSERT_EQ(Field(BuildBit4a, 4).rc, 0);
    EXPECT_EQ(ctx.Tag015Flag, 0);
    SetCipherKey("0123456789ABCDEF");  // not 32 characters: no key
    ASSERT_EQ(Field(BuildBit4a, 4).rc, 0);
    EXPECT_EQ(ctx.Tag015Flag, 0);
}

TEST_F(CardProtection, ExpiryAgainstTheClockAndItsSwitch)
{
    // The fake clock stands on 2024-03-05.
    struct Case {
        const char* yymm;
        int valid;
    };
    // A card stays valid through its expiry month: "2403" passes in March 2024 and "2402" does
    // not. "2312" shows that the year is compared before the month, and "9912" that year 99 is
    // taken as future. Letters, a short value and an empty one count as not valid.
    const Case cases[] = {{"2403", 1}, {"2402", 0}, {"2412", 1}, {"2501", 1}, {"2312", 0},
                          {"9912", 1}, {"24AB", 0}, {"24", 0},   {"", 0}};
    for (const Case& c : cases) EXPECT_EQ(CheckCardExpiry(c.yymm), c.valid) << c.yymm;
    // The switch takes effect between two calls, so the variable is read at the time of the check
    // and not kept from an earlier one.
    setenv("NAO_VALIDA_DATA_CARTAO_DE_CREDITO_LOCAL", "ativo", 1);
    EXPECT_EQ(CheckCardExpiry("2402"), 1);
    EXPECT_EQ(CheckCardExpiry("2312"), 1);
    setenv("NAO_VALIDA_DATA_CARTAO_DE_CREDITO_LOCAL", "ATIVO", 1);
    EXPECT_EQ(CheckCardExpiry("2402"), 0) << "only the exact value switches the check off";
}

TEST_F(CardProtection, Track1CheckKeepsTheCardNumberAndChecksTheExpiry)
{
    struct Case {
        const char* track1;
        char expiryCheck;
        uint16_t rc;
    };
    // The expiry is the four digits after the second '^'. Without that separator the track counts
    // as missing; month 13 or just "28" is an invalid expiry, and "2312" is a well-formed date
    // that has passed. The last row repeats that date with the check off and is accepted.
    const Case cases[] = {
        {"B4111111111111111^SILVA/JOAO^2812101", '1', 0},
        {"B4111111111111111^SILVA/JOAO^2812101", '0', 0},
        {"B4111111111111111^SILVA/JOAO", '1', kIsoRefuseTrackMissing},
        {"B4111111111111111^SILVA/JOAO^2813101", '1', kIsoRefuseInvalidExpiry},
        {"B4111111111111111^SILVA/JOAO^28", '1', kIsoRefuseInvalidExpiry},
        {"B4111111111111111^SILVA/JOAO^2312101", '1', kIsoRefuseExpiredCard},
        {"B4111111111111111^SILVA/JOAO^2312101", '0', 0},
    };
    for (const Case& c : cases) {
        // Position 34 of the issuer record turns the expiry check on with '1' and off with '0'.
        issuer_[34] = c.expiryCheck;
        SetLog("021");
        EXPECT_EQ(CheckTrack1(c.track1), c.rc) << c.track1;
        // The number is stored before the expiry is judged, so refused rows log it too. The log
        // gets the masked form, the first six and last four digits, while the work area holds the
        // full number.
        EXPECT_EQ(F(Log().cardNumber, 20), "411111******1111") << c.track1;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(Module().workArea)), "4111111111111111");
    }
}

TEST_F(CardProtection, TrackAvailability)
{
    struct Case {
        char capture1, capture2;
        int oneOnly;
        const char* track1;
        const char* card;
        uint16_t rc;
    };
    // With both captures '0' the request is refused even though both tracks are present. With both
    // '1', one track is enough: track 2 when the one-only flag is clear, track 1 when it is set.
    const Case cases[] = {
        {'0', '0', 0, "B41^X^2812", "41=2812", kIsoRefuseNoTrackAllowed},
        {'1', '0', 1, "", "41=2812", kIsoRefuseTrackMissing},
        {'1', '1', 0, "", "", kIsoRefuseTrackMissing},
        {'1', '1', 0, "", "41=2812", 0},
        {'1', '1', 1, "B41^X^2812", "", 0},
    };
    for (const Case& c : cases) {
        TransactionContext& ctx = Context();
        issuer_[25] = c.capture1;
        issuer_[26] = c.capture2;
        ctx.TrackOneOnlyFlag = c.oneOnly;
        FBSET(ctx.Track1, c.track1);
        FBSET(ctx.CardData, c.card);
        EXPECT_EQ(CheckTrackAvailability(), c.rc) << c.capture1 << c.capture2 << c.oneOnly << c.track1 << c.card;
    }
}

TEST_F(CardProtection, ServiceCodeAndPinDemand)
{
    struct Case {
        const char* track2;
        char option;
        const char* code;
    };
    // The code is the three digits after '=' and the four expiry digits: "28121011234" gives
    // "101". With option '1', no digits or nine digits after the expiry fall back to "101", while
    // ten digits are read and give "123". Without '=' or with a cut expiry the result is empty.
    const Case cases[] = {
        {"4111111111111111=28121011234", '0', "101"}, {"4111111111111111=28122061234", '0', "206"},
        {"4111111111111111=2812", '1', "101"},         {"4111111111111111=2812123456789", '1', "101"},
        {"4111111111111111=28121234567890", '1', "123"}, {"4111111111111111", '0', ""},
        {"4111111111111111=281", '0', ""},
    };
    for (const Case& c : cases) {
        char out[4];
        GetServiceCode(c.track2, c.option, out);
        EXPECT_STREQ(out, c.code) << c.track2;
    }

    struct Pin {
        char always, never;
        const char* card;
        bool service, required;
    };
    // The third digit of the service code decides: "120" and "126" ask for a PIN, "101" does not.
    // In never, '0' suppresses that demand and '1' lets it through. always set to '1' wins over
    // both, as the fifth row shows.
    const Pin pins[] = {
        {'0', '1', "4111111111111111=2812101", false, false}, {'0', '1', "4111111111111111=2812120", true, true},
        {'0', '1', "4111111111111111=2812126", true, true},   {'0', '0', "4111111111111111=2812120", true, false},
        {'1', '0', "4111111111111111=2812101", false, true},  {'0', '1', "4111111111111111", false, false},
    };
    for (const Pin& p : pins) {
        issuer_[36] = p.always;
        issuer_[29] = p.never;
        EXPECT_EQ(ServiceCodeAsksPin(p.card), p.service) << p.card;
        EXPECT_EQ(IssuerRequiresPin(p.card), p.required) << p.card << p.always << p.never;
    }
}

TEST_F(CardProtection, SmallTextHelpers)
{
    // '*' stands for one character, and the lengths must agree: the extra digit in the next check
    // makes it fail.
    EXPECT_TRUE(MatchesMask("41**11", "411111"));
    EXPECT_FALSE(MatchesMask("41**11", "4111112"));
    EXPECT_FALSE(MatchesMask("41**12", "411111"));

    char out[16];
    // Digits from separate parts are joined, "123" and "4" giving "1234". The size includes the
    // terminator, so room for 5 keeps 4 digits.
    EXPECT_EQ(KeepDigits("R. das Flores, 123 - ap 4", out, sizeof out), 4u);
    EXPECT_STREQ(out, "1234");
    EXPECT_EQ(KeepDigits("1234567890123456789", out, 5), 4u) << "bounded by the room";

    char track[41];
    // The leading ';' is dropped and '?' ends the copy: 16 digits, '=' and 4 digits make 21.
    EXPECT_EQ(CopyTrackData(";4111111111111111=2812?X", 40, track, sizeof track), 21u);
    EXPECT_STREQ(track, "4111111111111111=2812");
    // The byte 0x04 ends the copy as well. The literal is split because a hex escape would
    // otherwise swallow the "B41" that follows.
    EXPECT_EQ(CopyTrackData("41111\x04" "B41", 40, track, sizeof track), 5u);
    EXPECT_EQ(CopyTrackData("4111111111", 4, track, sizeof track), 4u);

    char eot[11];
    // A leading 0x04 is skipped and the next one ends the text. Two in a row leave nothing between
    // them and give -1.
    EXPECT_EQ(CopyUntilEot("\x04" "ABC\x04" "DEF", eot, 10), 3);
    EXPECT_STREQ(eot, "ABC");
    EXPECT_EQ(CopyUntilEot("\x04\x04" "DEF", eot, 10), -1);
    // Eleven characters without an ending 0x04 exceed the limit of 10, so the call fails and
    // empties the output; exactly ten are accepted below.
    EXPECT_EQ(CopyUntilEot("ABCDEFGHIJK", eot, 10), -1);
    EXPECT_STREQ(eot, "");
    EXPECT_EQ(CopyUntilEot("ABCDEFGHIJ", eot, 10), 10);

    char padded[8];
    RightAlignZeroFill("123", padded, 8);
    EXPECT_EQ(std::string(padded, 8), "00000123");
    // A value that is too long keeps its rightmost digits, so the leading "1" is lost.
    RightAlignZeroFill("123456789", padded, 8);
    EXPECT_EQ(std::string(padded, 8), "23456789");
}

TEST_F(CardProtection, SpecialBinsOfTheEstablishment)
{
    char* bins = static_cast<char*>(NV_MemMallocZero(2 * kSpecialBinWidth + 1));
    // The records lie back to back without separators, two of six digits in this table.
    std::memcpy(bins, "123456654321", 12);
    entry_->tables.specialBins = bins;
    entry_->tables.specialBinCount = 2;
    EXPECT_TRUE(IsSpecialBin("654321"));
    // A longer number is matched by its first six digits; five digits are too few to match.
    EXPECT_TRUE(IsSpecialBin("1234567890"));
    EXPECT_FALSE(IsSpecialBin("234565"));
    EXPECT_FALSE(IsSpecialBin("12345"));
}

TEST_F(CardProtection, FeeWithinThePercentageOfThePlan)
{
    std::memcpy(terminal_ + 557, "100520", 6);  // 10 % for '1'/'3', 5 % for ';'/'<', 20 % for '='/'>'
    struct Case {
        const char* plan;
        const char* fee;
        bool within;
    };
    // The limit itself is allowed: 10 % of 10000 is 1000, so 1000 passes and 1001 fails. Plan '7'
    // has no percentage, so even the largest fee passes.
    const Case cases[] = {
        {"1", "000000001000", true},  {"1", "000000001001", false}, {"3", "000000001000", true},
        {";", "000000000500", true},  {"<", "000000000501", false}, {"=", "000000002000", true},
        {">", "000000002001", false}, {"7", "999999999999", true},  {"1", "000000000000", true},
    };
    for (const Case& c : cases) {
        TransactionContext& ctx = Context();
        FBSET(ctx.Amount, "000000010000");
        FBSET(ctx.PlanCode, c.plan);
        FBSET(ctx.SecondAmount, c.fee);
        EXPECT_EQ(IsFeeWithinPercentage(), c.within) << c.plan << " " << c.fee;
    }
}

TEST_F(CardProtection, ChipTagsAreFoundInsideTemplatesAndBounded)
{
    char out[32];
    // The result counts hex characters, not bytes: length 03 gives 6. The walk has to step over
    // the 8-byte value of 9F26 to reach 9F34.
    EXPECT_EQ(ExtractEmvTags("9F2608A1B2C3D4E5F601029F3403420300", out, sizeof out, 0x9F34), 6u);
    EXPECT_STREQ(out, "420300");
    EXPECT_EQ(ExtractEmvTags("77129F2608A1B2C3D4E5F60102", out, sizeof out, 0x9F26), 16u);
    EXPECT_STREQ(out, "A1B2C3D4E5F60102");
    EXPECT_EQ(ExtractEmvTags("9F2608A1B2C3D4E5F60102", out, sizeof out, 0x9F34), 0u);
    EXPECT_EQ(ExtractEmvTags("", out, sizeof out, 0x9F34), 0u);
    // The tag stands at the very start, so the zero result comes from the length limit and not
    // from a failed search.
    const std::string big = "9F3403420300" + std::string(800, '0');
    EXPECT_EQ(ExtractEmvTags(big.c_str(), out, sizeof out, 0x9F34), 0u) << "800 characters or more";
    // The value needs 16 characters; with room for 10 nothing is returned instead of a cut value.
    EXPECT_EQ(ExtractEmvTags("9F2608A1B2C3D4E5F60102", out, 10, 0x9F26), 0u) << "does not fit";
    // Length 0x10 announces 16 bytes, but one follows.
    EXPECT_EQ(ExtractEmvTags("9F2610A1", out, sizeof out, 0x9F26), 0u) << "value beyond the data";
}

TEST_F(CardProtection, CollectedPromptsEncoding)
{
    TransactionContext& ctx = Context();
    ctx.CollectedPromptCount = 1;
    CollectedPrompt& p = ctx.CollectedPromptTable[0];
    p.pairCount = 2;
    // The lengths include the terminator, because code and value are read as text.
    std::memcpy(p.pairs[0].code, "12", 3);
    std::memcpy(p.pairs[0].value, "5", 2);
    std::memcpy(p.pairs[1].code, "300", 4);  // low byte kept: 300 = 0x12C
    std::memcpy(p.pairs[1].value, "99", 3);
    std::memcpy(p.text, "PLACA", 6);
    char out[256], length[2];
    const int n = EncodeCnfpData(out, sizeof out, length);
    // The pair count takes 2 characters, two pairs take 4 each, and the 16-byte label takes 32, 42
    // in total.
    ASSERT_EQ(n, 2 + 8 + 32);
    std::string label = "504C414341";
    for (int i = 0; i < 11; ++i) label += "20";
    // A pair is its code and value as one hex byte each: 12 and 5 become "0C05", 300 and 99 become
    // "2C63". "PLACA" is padded with 11 spaces to 16 bytes.
    EXPECT_EQ(std::string(out, size_t(n)), "02" "0C05" "2C63" + label);
    // "2A" is 42, so the length counts the hex characters written and not the bytes they
    // represent.
    EXPECT_EQ(std::string(length, 2), "2A");

    // Nineteen prompts of sixteen pairs do not fit one length byte: refused, not wrapped.
    ctx.CollectedPromptCount = 19;
    // A prompt of 16 pairs takes 2 + 64 + 32 = 98 characters, so 19 need 1862. That fits the
    // 4096-byte buffer but not a length byte, which ends at 255.
    for (int i = 0; i < 19; ++i) ctx.CollectedPromptTable[i].pairCount = 16;
    char big[4096];
    EXPECT_EQ(EncodeCnfpData(big, sizeof big, length), -1);
    ctx.CollectedPromptCount = 0;
    EXPECT_EQ(EncodeCnfpData(big, sizeof big, length), 0);
    EXPECT_EQ(std::string(length, 2), "00");
}

TEST_F(CardProtection, KeyedEntryFollowsTheServicesEntryMode)
{
    SetLog("011");
    EXPECT_TRUE(IsKeyedEntry());
    SetLog("021");
    EXPECT_FALSE(IsKeyedEntry());
    // Clearing the entry mode makes the answer depend on the card data in the context, where '='
    // marks track data.
    SetLog("");
    FBSET(Context().CardData, "4111111111111111");
    EXPECT_TRUE(IsKeyedEntry()) << "no entry mode yet: a card number without '=' was keyed";
    FBSET(Context().CardData, "4111111111111111=2812");
    EXPECT_FALSE(IsKeyedEntry());
}

}  // namespace
