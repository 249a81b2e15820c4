// Card-data checks against an establishment's issuer, range and special-BIN tables: tracks and
// their agreement, service code, security code, PIN and chip rules, range selection by kind, the
// kept selection, and the tagged fields (enciphered card data, CTAH, peripheral, key serials,
// prompt answers).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "card_tables_fixture.h"

namespace {

using cardtest::Issuer;
using cardtest::Range;
using cardtest::Request;

// The samples share this card number, expiry 2512 and service code 101, so the two tracks agree
// unless a case changes one of them. Several tables below spell the number out, so changing it
// here means changing them too.
const std::string kPan = "4111111111111111";
const std::string kTrack2 = ";" + kPan + "=25121010000012300000?";
// The name is padded with blanks to 26 characters, the longest name TakeCardholderName keeps, and
// the padding counts as part of the expected name.
const std::string kTrack1 = "B" + kPan + "^SILVA/JOAO                ^2512101000000123000000";

class CardChecks : public cardtest::CardTables {};

// ----- tracks ---------------------------------------------------------------------------------------

struct TrackCase {
    const char* name;
    std::string field;
    int result;
    // Expected Context().CardData: track 2 without its ';' and '?' sentinels and without the
    // "CMT:" prefix. It is empty when the field is refused.
    const char* cardData;
    bool track1Kept;
    // Expected TrackOneOnlyFlag. In this table the "CMT:" prefix is what sets it; a plain card
    // number followed by a track 1 leaves it 0.
    int trackOneOnly;
};

// The field is track 2, the byte 0x04, then track 1. One leading 0x04 is skipped, so with two of
// them the second ends an empty track 2: the parse returns 0 and does not keep the track 1 behind
// it.
TEST_F(CardChecks, ParseCardTracksSplitsTrack2AndTrack1)
{
    const std::string t1of20 = "B1234567890^NOME^251";
    // The sample must sit exactly on the limit: 20 characters of track 1 are kept, while the
    // substr(0, 19) case is ignored without failing the parse. Editing the text without keeping
    // its length would make both cases prove something else.
    ASSERT_EQ(t1of20.size(), 20u);
    // Lengths are probed on both sides: 40 characters of track 2 pass and 41 refuse the whole
    // field, whereas a track 1 of 19 or 100 is merely dropped. Keep "\x04" as a literal of its
    // own: a hexadecimal escape takes in following characters such as 'B' or '4'.
    const TrackCase cases[] = {
        {"both tracks", kTrack2 + "\x04" + kTrack1, 1, "4111111111111111=25121010000012300000", true, 0},
        {"track 2 alone", kTrack2, 1, "4111111111111111=25121010000012300000", false, 0},
        {"CMT prefix", "CMT:" + kPan + "\x04" + kTrack1, 1, "4111111111111111", true, 1},
        {"leading 0x04 skipped", "\x04" + kPan, 1, "4111111111111111", false, 0},
        {"empty", "", 0, "", false, 0},
        {"only separators", "\x04\x04" + kTrack1, 0, "", false, 0},
        {"track 2 of 40", std::string(40, '5'), 1, "5555555555555555555555555555555555555555", false, 0},
        {"track 2 of 41", std::string(41, '5'), 0, "", false, 0},
        {"track 1 of 20 kept", kPan + "\x04" + t1of20, 1, "4111111111111111", true, 0},
        {"track 1 of 19 ignored", kPan + "\x04" + t1of20.substr(0, 19), 1, "4111111111111111", false, 0},
        {"track 1 of 100 ignored", kPan + "\x04" + std::string(100, 'A'), 1, "4111111111111111", false, 0},
        {"sentinels only", ";?", 0, "", false, 0},
    };
    for (const TrackCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A Track1 or TrackOneOnlyFlag left by the previous case would otherwise be able to decide
        // this one.
        ClearTransactionContext();
        // The size counts the terminator here; the next test passes sizes without it, and both
        // forms must parse alike.
        EXPECT_EQ(ParseCardTracks(c.field.c_str(), c.field.size() + 1), c.result);
        const TransactionContext& ctx = Context();
        EXPECT_STREQ(ctx.CardData, c.cardData);
        EXPECT_EQ(ctx.Track1[0] != '\0', c.track1Kept);
        EXPECT_EQ(ctx.TrackOneOnlyFlag, c.trackOneOnly);
    }
}

// The size argument, not a terminator, bounds the parse. The test also shows that ParseCardTracks
// fills CardholderName from track 1, blanks included.
TEST_F(CardChecks, ParseCardTracksTakesTheNameAndStaysInsideTheField)
{
    const std::string field = kTrack2 + "\x04" + kTrack1;
    ASSERT_EQ(ParseCardTracks(field.c_str(), field.size()), 1);
    EXPECT_STREQ(Context().CardholderName, "SILVA/JOAO                ");

    // A field whose bytes end before its terminator: nothing behind them is read.
    ClearTransactionContext();
    const std::string cut = kPan + "=2512";
    std::vector<char> bytes(cut.begin(), cut.end());  // no terminator at all
    // The 21 bytes of the card number plus "=2512" are announced as 19, so the result must be 16
    // digits, '=' and "25". Reading on to the real end of the vector would give "=2512".
    ASSERT_EQ(ParseCardTracks(bytes.data(), bytes.size() - 2), 1);
    EXPECT_STREQ(Context().CardData, (kPan + "=25").c_str());
}

TEST_F(CardChecks, TakeCardholderNameKeepsAtMost26Characters)
{
    // Room for the 26 characters kept and the terminator.
    char name[27];
    const std::string t1 = "B" + kPan + "^" + std::string(30, 'N') + "^2512101";
    // The return value is the offset of the second '^', not the length of the name. With 'B' and
    // 16 digits the first '^' is at 17 and the second at 48, and 48 is returned although the name
    // is cut from 30 to 26 characters.
    EXPECT_EQ(TakeCardholderName(t1.c_str(), name), t1.find('^', t1.find('^') + 1));
    EXPECT_EQ(std::string(name), std::string(26, 'N'));
    // With a single '^' there is no end of name, so the result is 0. The buffer still holds the 26
    // letters of the previous call, which makes the next check prove that the name is cleared.
    EXPECT_EQ(TakeCardholderName(("B" + kPan + "^SO UM SEPARADOR").c_str(), name), 0u);
    EXPECT_STREQ(name, "");
}

struct AgreementCase {
    const char* name;
    std::string track1, track2;
    const char* audit;  // null: agree
};

// Agreement returns 1 and audits nothing; a disagreement returns 0 with exactly one 'C' record
// naming its reason.
TEST_F(CardChecks, TracksMustAgreeOnCardNumberExpiryAndServiceCode)
{
    const std::string t2 = kPan + "=25121010000012300000";
    // Seven characters are needed behind the separator, four of expiry and three of service code,
    // so "251210" with six counts as having no expiry. Two empty card numbers are equal but must
    // not pass as agreement: they are reported as differing. A leading ';' on track 2 is not part
    // of the card number.
    const AgreementCase cases[] = {
        {"agree", kTrack1, t2, nullptr},
        {"agree with sentinel", kTrack1, ";" + t2, nullptr},
        {"track 2 without =", kTrack1, kPan + "25121010000", kAuditTrack2NoSeparator},
        {"track 2 short after =", kTrack1, kPan + "=251210", kAuditTrackNoExpiry},
        {"track 1 without ^", "B" + kPan + "SILVA2512101", t2, kAuditTrack1NoSeparator},
        {"track 1 with one ^", "B" + kPan + "^SILVA2512101000", t2, kAuditTrack1NoSeparator},
        {"track 1 short after second ^", "B" + kPan + "^SILVA^251210", t2, kAuditTrackNoExpiry},
        {"card numbers differ", "B4111111111111112^SILVA^2512101000", t2, kAuditPanDiffers},
        {"card number lengths differ", "B411111111111111^SILVA^2512101000", t2, kAuditPanDiffers},
        {"empty card numbers", "B^SILVA^2512101000", "=25121010000", kAuditPanDiffers},
        {"expiry differs in one digit", "B" + kPan + "^SILVA^2511101000", t2, kAuditExpiryDiffers},
        {"service code differs", "B" + kPan + "^SILVA^2512201000", t2, kAuditServiceCodeDiffers},
    };
    for (const AgreementCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The records caught so far are dropped, since each case expects exactly one or none of
        // its own.
        cardtest::g_caught.clear();
        EXPECT_EQ(ConsisteTrilha_Pan_Venc_ServCode(c.track1.c_str(), c.track2.c_str()), c.audit ? 0 : 1);
        const std::vector<std::string> audited = Audited('C');
        if (c.audit) {
            ASSERT_EQ(audited.size(), 1u);
            EXPECT_EQ(audited[0], c.audit);
        } else {
            EXPECT_TRUE(audited.empty());
        }
        // The digits of the card number after the first six must not appear in anything caught,
        // whichever reason was audited.
        EXPECT_FALSE(AnythingCaughtHolds(kPan.substr(6)));
    }
}

// The tracks are compared when the issuer captures both, a track 1 is present and the card is not
// marked track-1-only. If one of these does not hold, the same differing expiry, 2511 against
// 2512, is let through. An issuer that captures neither track refuses the card before any
// agreement matters.
TEST_F(CardChecks, CheckTrackParametersFollowsTheIssuersCaptureFlags)
{
    struct Case {
        const char* name;
        char capture1, capture2;
        bool trackOneOnly;
        std::string track1;
        const char* refusal;
    } const cases[] = {
        {"captures neither track", '0', '0', false, kTrack1, kTextTrackParameters},
        {"both, tracks agree", '1', '1', false, kTrack1, nullptr},
        {"both, tracks disagree", '1', '1', false, "B" + kPan + "^SILVA^2511101000", kTextTrackReadError},
        {"both, track-1-only card", '1', '1', true, "B" + kPan + "^SILVA^2511101000", nullptr},
        {"both, no track 1", '1', '1', false, "", nullptr},
        {"track 2 only, tracks disagree", '0', '1', false, "B" + kPan + "^SILVA^2511101000", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseIssuer({{kIssuerCaptureTrack1, c.capture1}, {kIssuerCaptureTrack2, c.capture2}});
        ClearTransactionContext();
        TransactionContext& ctx = Context();
        // The context is filled directly instead of through ParseCardTracks, so that the
        // track-1-only flag and the track contents can be combined freely. CardData is therefore
        // written as the parser would leave it, without sentinels.
        std::snprintf(ctx.CardData, sizeof ctx.CardData, "%s=25121010000012300000", kPan.c_str());
        std::snprintf(ctx.Track1, sizeof ctx.Track1, "%s", c.track1.c_str());
        ctx.TrackOneOnlyFlag = c.trackOneOnly;
        char text[kRefusalTextSize] = "", code[3] = "";
        EXPECT_EQ(CheckTrackParameters(text, code), c.refusal ? 0 : 1);
        if (c.refusal) {
            EXPECT_STREQ(text, c.refusal);
            // Both refusals carry the same code; the text alone tells a missing capture flag from
            // disagreeing tracks.
            EXPECT_STREQ(code, "FF");
        }
    }
}

TEST_F(CardChecks, WithoutAnIssuerTheTrackRuleRefuses)
{
    char text[kRefusalTextSize] = "", code[3] = "";
    // No issuer has been selected here. The rule must fail closed, with the same text as for an
    // issuer that captures neither track.
    EXPECT_EQ(CheckTrackParameters(text, code), 0);
    EXPECT_STREQ(text, kTextTrackParameters);
}

// The month is valid from 01 to 12 and is read from the two digits after the year. Option '0'
// returns what stands behind the expiry, up to three characters, even if incomplete. Option '1'
// answers "101" when fewer than 14 characters follow '='. For example "251220" gives "20" with '0'
// and "101" with '1'; without any '=' both give an empty code.
TEST_F(CardChecks, Track2MonthAndServiceCode)
{
    struct Case {
        const char* track2;
        int monthValid;
        const char* serviceCode;       // option '0'
        const char* serviceCodeShort;  // option '1'
    } const cases[] = {
        {"4111111111111111=25121010000012300000", 1, "101", "101"},
        {"4111111111111111=2501201000001230", 1, "201", "201"},
        {"4111111111111111=2512", 1, "", "101"},               // ends right after the expiry
        {"4111111111111111=2512626123456", 1, "626", "101"},    // 13 after '='
        {"4111111111111111=25126261234567", 1, "626", "626"},   // 14 after '='
        {"4111111111111111=251220", 1, "20", "101"},
        {"4111111111111111=2500201", 0, "201", "101"},
        {"4111111111111111=2513201", 0, "201", "101"},
        {"4111111111111111=25", 0, "", "101"},
        {"4111111111111111", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.track2);
        EXPECT_EQ(IsTrack2MonthValid(c.track2), c.monthValid);
        // Left uninitialised, so GetServiceCode has to write a terminator even when it finds no
        // service code.
        char sc[4];
        GetServiceCode(c.track2, '0', sc);
        EXPECT_STREQ(sc, c.serviceCode);
        GetServiceCode(c.track2, '1', sc);
        EXPECT_STREQ(sc, c.serviceCodeShort);
    }
}

// ----- security code ------------------------------------------------------------------------------

TEST_F(CardChecks, SecurityCodeFromCvvOrCseg)
{
    struct Case {
        std::vector<std::string> fields;
        const char* code;
    } const cases[] = {
        {{"CVV:123"}, "123"},
        {{"CVV:N", "CSEG:999"}, ""},   // an indicator gives nothing, CSEG is not looked at
        {{"CVV:1"}, ""},
        {{"CVV:0"}, ""},
        {{"CVV:I"}, ""},
        {{"CVV:X"}, "X"},
        {{"CVV:1234567"}, "12345"},
        {{"CSEG:ABCDEFG"}, "ABCDE"},
        {{"CSEG:N"}, "N"},             // no indicator rule for CSEG
        {{"TRN:1"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields[0]);
        PutRequest(Request(16, c.fields));
        // Filled beforehand so that the cases expecting an empty code prove that the function
        // clears the buffer.
        char out[6] = "zzzzz";
        GetCardSecurityCode(kPosHeaderSize, out);
        EXPECT_STREQ(out, c.code);
    }
}

TEST_F(CardChecks, AdjustCvvIndicatorByIssuer)
{
    struct Case {
        const char* name;
        // 1 is a swiped card, governed by ask48, and 2 a keyed one, governed by ask46. Each row
        // gives the two flags opposite values, so reading the wrong one changes the result.
        int kind;
        char ask46, ask48, indicator47;
        const char* in;
        int result;
        // The code is rewritten in place: emptied when the issuer does not ask for it, and an
        // indicator raised by one ("0" to "1", "1" to "2") when indicator47 is '1'. A refused code
        // keeps its text.
        const char* out;
    } const cases[] = {
        {"keyed, not asked: cleared", 2, '0', '1', '1', "123", 1, ""},
        {"swiped, not asked: cleared", 1, '1', '0', '1', "123", 1, ""},
        {"keyed, asked, full code", 2, '1', '0', '0', "123", 1, "123"},
        {"swiped, asked, empty", 1, '0', '1', '1', "", 0, ""},
        {"indicator 1 turns 2", 2, '1', '0', '1', "1", 1, "2"},
        {"indicator 0 turns 1", 1, '0', '1', '1', "0", 1, "1"},
        {"other indicator refused", 1, '0', '1', '1', "9", 0, "9"},
        {"indicator without handling", 2, '1', '0', '0', "1", 0, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseIssuer({{kIssuerCvvKeyed, c.ask46}, {kIssuerCvvSwiped, c.ask48}, {kIssuerCvvIndicator, c.indicator47}});
        char code[7];
        std::snprintf(code, sizeof code, "%s", c.in);
        EXPECT_EQ(AdjustCvvIndicator(code, c.kind), c.result);
        EXPECT_STREQ(code, c.out);
    }
}

// ----- PIN and chip -------------------------------------------------------------------------------

TEST_F(CardChecks, PinRule)
{
    struct Case {
        char always36, serviceCode29;
        const char* track2;
        int pin;
    } const cases[] = {
        {'1', '0', "4111111111111111=2512101", 1},
        {'0', '0', "4111111111111111=2512120", 0},
        {'0', '1', "4111111111111111=2512120", 1},
        {'0', '1', "4111111111111111=2512105", 1},
        {'0', '1', "4111111111111111=2512206", 1},
        {'0', '1', "4111111111111111=2512107", 1},
        {'0', '1', "4111111111111111=2512101", 0},
        {'0', '1', "4111111111111111=2512", 0},
        {'0', '1', "4111111111111111", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.track2);
        UseIssuer({{kIssuerAlwaysPin, c.always36}, {kIssuerServiceCodePin, c.serviceCode29}});
        EXPECT_EQ(RequiresPin(c.track2), c.pin);
    }
}

// IsChipCard tells whether the card counts as a chip card; IsChipRequired starts from the same
// rules but lets special BINs and impossible expiry months off. The last two rows are where the
// answers part: 1 and 0.
TEST_F(CardChecks, ChipRules)
{
    SetSpecialBins("411111");
    struct Case {
        const char* name;
        // Mode '0' means never and '1' always, both whatever the service code; '2' follows a
        // service code starting with 2 or 6, provided byServiceCode28 is '1'. With shortTrack30
        // on, a track ending after the expiry counts as 101, hence no chip.
        char mode50, byServiceCode28, shortTrack30;
        const char* track2;
        char fallback;
        int chipCard, chipRequired;
    } const cases[] = {
        {"chip never", '0', '1', '0', "5500000000000004=2512201", '1', 0, 0},
        {"service code ignored, chip always", '1', '0', '0', "5500000000000004=2512101", '1', 1, 1},
        {"service code ignored, by code", '2', '0', '0', "5500000000000004=2512201", '1', 0, 0},
        {"service code 2xx", '2', '1', '0', "5500000000000004=2512201", '1', 1, 1},
        {"service code 6xx", '2', '1', '0', "5500000000000004=2512601", '1', 1, 1},
        {"service code 1xx", '2', '1', '0', "5500000000000004=2512101", '1', 0, 0},
        {"short track is 101: no chip", '2', '1', '1', "5500000000000004=2512", '1', 0, 0},
        {"special BIN exempt", '2', '1', '0', "4111111111111111=2512201", '1', 1, 0},
        {"bad month exempt", '2', '1', '0', "5500000000000004=2513201", '1', 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseIssuer({{kIssuerChipMode, c.mode50}, {kIssuerServiceCodeChip, c.byServiceCode28},
                   {kIssuerShortTrack101, c.shortTrack30}});
        EXPECT_EQ(IsChipCard(c.track2, c.fallback), c.chipCard);
        EXPECT_EQ(IsChipRequired(c.track2, c.fallback), c.chipRequired);
    }
}

// A refusal needs a swipe, no chip read and a card that counts as a chip card. Entry mode "021" is
// the swipe and "011" the keyed entry, which passes with the very same track.
TEST_F(CardChecks, SwipedChipCardIsRefused)
{
    SetSpecialBins("411111");
    struct Case {
        const char* name;
        bool chipRead;
        const char* entryMode;
        // Kind '1' grants the exemptions for special BINs and bad months; kind '0' does not, so
        // the same special BIN card is refused with '0' and allowed with '1'.
        char kind, mode50, byServiceCode28;
        const char* track2;
        int allowed;
    } const cases[] = {
        {"chip service code swiped", false, "021", '0', '2', '1', "5500000000000004=2512201", 0},
        {"chip read", true, "021", '0', '2', '1', "5500000000000004=2512201", 1},
        {"keyed entry", false, "011", '0', '2', '1', "5500000000000004=2512201", 1},
        {"magnetic service code", false, "021", '0', '2', '1', "5500000000000004=2512101", 1},
        {"chip never", false, "021", '0', '0', '1', "5500000000000004=2512201", 1},
        {"chip always regardless of code", false, "021", '0', '1', '0', "5500000000000004=2512101", 0},
        {"by code ignored, not always", false, "021", '0', '2', '0', "5500000000000004=2512201", 1},
        {"special BIN, kind 0", false, "021", '0', '2', '1', "4111111111111111=2512201", 0},
        {"special BIN, kind 1", false, "021", '1', '2', '1', "4111111111111111=2512201", 1},
        {"bad month, kind 1", false, "021", '1', '2', '1', "5500000000000004=2513201", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseIssuer({{kIssuerChipMode, c.mode50}, {kIssuerServiceCodeChip, c.byServiceCode28}});
        // The context is not cleared between cases, so the chip flag, the entry mode and the card
        // data must each be set anew in every round.
        SetChipReadFlag(c.chipRead);
        SetEntryMode(c.entryMode);
        std::snprintf(Context().CardData, sizeof Context().CardData, "%s", c.track2);
        char text[kRefusalTextSize] = "", code[3] = "";
        EXPECT_EQ(RejectSwipedChipCard(text, code, c.kind), c.allowed);
        if (!c.allowed) {
            EXPECT_STREQ(text, kTextCardNeedsChip);
            EXPECT_STREQ(code, "FF");
        }
    }
}

// ----- ranges and issuers -------------------------------------------------------------------------

TEST_F(CardChecks, FindCardRangeByKind)
{
    // Each issuer has one product flag, and pairs of issuers share the same limits below. The kind
    // asked for must therefore choose by the issuer's flag, not by the first range that contains
    // the card.
    SetIssuers({Issuer("10", {{kIssuerCredit, '1'}}), Issuer("20", {{kIssuerDebit, '1'}}),
                Issuer("30", {{kIssuerVoucher, '1'}}), Issuer("40", {{kIssuerRangeKind6, '1'}}),
                Issuer("50", {{kIssuerFleet, '1'}}), Issuer("60", {{kIssuerPrivateLabel, '1'}})});
    SetRanges({Range("4000000000000000", "4999999999999999", "10"),
               Range("4000000000000000", "4999999999999999", "20"),
               Range("5000000000000000", "5099999999999999", "30"),
               Range("5000000000000000", "5099999999999999", "40"),
               Range("6000000000000000", "6099999999999999", "50"),
               Range("7000000000000000", "7099999999999999", "99")});  // no such issuer
    // This range lies inside the 4000... range of issuer "10", so a card starting with 4511 shows
    // which table is searched first.
    SetPrivateLabel({Range("4500000000000000", "4599999999999999", "60")});
    // A range record is 16 digits of lower limit, 16 of upper limit, then the issuer's two digits
    // at offset 32. A null result becomes "--" so that the cases can compare plain text.
    const auto issuerOf = [](const char* range) { return range ? std::string(range + 32, 2) : std::string("--"); };
    struct Case {
        char kind;
        const char* card;
        const char* issuer;
    } const cases[] = {
        {'0', "4111111111111111=2512", "10"},
        {'4', "4111111111111111", "10"},
        {'0', "4511111111111111", "60"},  // the private-label table first
        {'1', "4111111111111111", "20"},
        {'3', "5011111111111111", "30"},
        {'5', "4111111111111111", "20"},  // "10" is a credit issuer: position 43 not '0'
        {'5', "5011111111111111", "30"},
        {'5', "6011111111111111", "50"},  // position 43 '0' qualifies
        {'6', "5011111111111111", "40"},
        {'1', "6011111111111111", "--"},
        {'0', "7011111111111111", "--"},  // the range's issuer is not in the table
        {'2', "4111111111111111", "--"},  // no such kind
        {'0', "3999999999999999", "--"},
        {'0', "", "--"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.kind) + " " + c.card);
        EXPECT_EQ(issuerOf(FindCardRange(c.kind, c.card)), c.issuer);
    }
    // This lookup takes no kind. It finds the fleet issuer's range but returns nothing for
    // 4111..., although two ranges contain that number.
    EXPECT_EQ(issuerOf(FindRangeEntry("6011111111111111")), "50");
    EXPECT_EQ(issuerOf(FindRangeEntry("4111111111111111")), "--");
}

TEST_F(CardChecks, ShortKeyedNumberComparesOnlyItsOwnLength)
{
    SetIssuers({Issuer("10", {{kIssuerCredit, '1'}})});
    // A 13-digit number is above this range's limits over 16 digits, inside over 13.
    SetRanges({Range("4222222222222500", "4222222222222599", "10")});
    // Cut to 13 digits, both limits become 4222222222222, so this number is inside and the next
    // one, ending in 3, is already above. The 16-digit number is compared in full: its ending 400
    // is below the lower limit's 500.
    EXPECT_NE(FindCardRange('0', "4222222222222"), nullptr);
    EXPECT_EQ(FindCardRange('0', "4222222222223"), nullptr);
    EXPECT_EQ(FindCardRange('0', "4222222222222400"), nullptr);
}

// A kept selection is valid only while it points to the start of a record in the table now loaded.
// The getters check this when they are called, so callers get null instead of a stale record.
TEST_F(CardChecks, SelectionReadsAsNoneOnceItsTablesAreGone)
{
    SetIssuers({Issuer("10", {{kIssuerCredit, '1'}}), Issuer("20")});
    SetRanges({Range("4000000000000000", "4999999999999999", "10")});
    const char* range = FindCardRange('0', "4111111111111111");
    SetCurrentCardRange(range);
    // The issuer is selected separately from the range: the range belongs to "10", yet "20" stays
    // current because it was set explicitly.
    SetCurrentIssuer(FindIssuerEntry("20"));
    EXPECT_EQ(CurrentCardRange(), range);
    ASSERT_NE(CurrentIssuer(), nullptr);
    EXPECT_EQ(std::string(CurrentIssuer(), 2), "20");

    SetCurrentIssuer(FindIssuerEntry("20") + 1);  // not the start of a record
    EXPECT_EQ(CurrentIssuer(), nullptr);

    SetCurrentIssuer(FindIssuerEntry("10"));
    SetIssuers({Issuer("10")});  // reloaded: a new table
    // The new table also has an issuer "10", but the selection is not carried over to it; the
    // issuer must be selected again after a reload.
    EXPECT_EQ(CurrentIssuer(), nullptr);
    // Without a current issuer a position reads '0', the same as a flag that is off, so callers
    // need no null check of their own.
    EXPECT_EQ(IssuerPosition(kIssuerCredit), '0');

    // With no establishment there are no tables to search, so the range selected at the start
    // reads as none and lookups fail as well.
    SetCurrentEstablishment(-1);
    EXPECT_EQ(CurrentCardRange(), nullptr);
    EXPECT_EQ(FindIssuerEntry("10"), nullptr);
}

TEST_F(CardChecks, SpecialBinsAndIssuer24ProductDigits)
{
    // The list is six-digit BINs joined without separators, here 123456 and 654321. A number
    // shorter than six digits matches nothing.
    SetSpecialBins("123456654321");
    EXPECT_EQ(IsSpecialBin("6543210000000000"), 1);
    EXPECT_EQ(IsSpecialBin("1234560000"), 1);
    EXPECT_EQ(IsSpecialBin("1234570000"), 0);
    EXPECT_EQ(IsSpecialBin("12345"), 0);

    const std::string i24 = Issuer("24"), i25 = Issuer("25");
    const std::string pan = "6000000000000000=";
    // The product is the 15th and 16th characters after '=', and at least 17 must follow it. Here
    // they are "07", giving 7; in the next line "42". The 16-character track also ends in "42" but
    // is too short and gives 0, as do a non-digit in the pair and an issuer other than "24".
    EXPECT_EQ(GetIssuer24ProductDigits(i24.c_str(), (pan + "25121010000000079").c_str()), 7);  // 17 after '='
    EXPECT_EQ(GetIssuer24ProductDigits(i24.c_str(), (pan + "251210100000004299").c_str()), 42);
    EXPECT_EQ(GetIssuer24ProductDigits(i24.c_str(), (pan + "2512101000000042").c_str()), 0);  // 16 after '='
    EXPECT_EQ(GetIssuer24ProductDigits(i24.c_str(), (pan + "251210100000004A9").c_str()), 0);
    EXPECT_EQ(GetIssuer24ProductDigits(i25.c_str(), (pan + "25121010000000429").c_str()), 0);
}

// ----- tagged fields ------------------------------------------------------------------------------

TEST_F(CardChecks, EncipheredCardData)
{
    struct Case {
        const char* name;
        char terminal52;
        std::vector<std::string> fields;
        // The second setting is '3' whenever terminal52 is '0': TCRIP:125 becomes "135", and
        // without TCRIP the other two stay zero bytes. The literal is split as "\0" "3\0" because
        // "\03" would be read as one octal character, and the explicit length keeps the zero
        // bytes.
        std::string kind;  // CipherKind's three settings
        int present;
        // Tells that an enciphered field arrived, not that it was stored: with ciphering off
        // NUMCRP sets it although EncryptedPan stays empty. A TCRIP of one character is unusable
        // and leaves everything at zero.
        int seen;
        const char* pan;
    } const cases[] = {
        {"no TCRIP, no ciphering", '0', {"NUMCRP:ABC"}, std::string("\0" "3\0", 3), 1, 1, ""},
        {"TCRIP, ciphering asked", '1', {"TCRIP:125", "NUMCRP:ABCDEF"}, "125", 1, 1, "ABCDEF"},
        {"TCRIP, ciphering asked, no data", '1', {"TCRIP:125"}, "125", 1, 0, ""},
        {"TCRIP of one character", '1', {"TCRIP:1"}, std::string("\0\0\0", 3), 0, 0, ""},
        {"TCRIP, no ciphering: kind 3", '0', {"TCRIP:125", "NUMCRP:ABC"}, "135", 1, 1, ""},
        {"long values are cut", '1', {"TCRIP:12", "NUMCRP:" + std::string(30, 'F')}, std::string("12\0", 3), 1, 1,
         "FFFFFFFFFFFFFFFFFFFFFFFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearTransactionContext();
        SetTerminal(c.terminal52);
        PutRequest(Request(16, c.fields));
        BuscaParametroTrilhaCriptografada(kPosHeaderSize);
        const TransactionContext& ctx = Context();
        // Compared as three raw bytes, since a setting may be a zero byte and would end a C string
        // early.
        EXPECT_EQ(std::string(ctx.CipherKind, 3), c.kind);
        EXPECT_EQ(ctx.CipherFlags[kCipherPresentFlag], c.present);
        EXPECT_EQ(ctx.CipherFieldsSeen, c.seen);
        EXPECT_STREQ(ctx.EncryptedPan, c.pan);
    }
}

TEST_F(CardChecks, OfflineChipDecisionTakesEncipheredTracks)
{
    SetTerminal('0');
    PutRequest(Request(16, {"TR2CRP:" + std::string(44, 'A'), "TR1CRP:BBBB"}));
    // The terminal does not ask for ciphering, yet with this decision set the enciphered tracks
    // are taken. It must be in the context before the call; the 44 characters of track 2 are then
    // cut to 40.
    Context().ChipDecision = '0';
    BuscaParametroTrilhaCriptografada(kPosHeaderSize);
    EXPECT_EQ(std::string(Context().EncryptedTrack2), std::string(40, 'A'));
    EXPECT_STREQ(Context().EncryptedTrack1, "BBBB");
    EXPECT_EQ(Context().CipherFieldsSeen, 1);
}

// CTAH is cut to 11 characters and a key serial to 20. The number before '=' chooses the slot, so
// the order in the field does not matter: 6 comes before 3 here. Slot 7 does not exist and reads
// as null.
TEST_F(CardChecks, CtahPeripheralAndKeySerials)
{
    PutRequest(Request(16, {"CTAH:123456789012345", "PERIFERICO:06", "KSNKC:1=AAA,6=" + std::string(25, 'F') + ",3=CCC"}));
    TakeCtahValue(kPosHeaderSize);
    EXPECT_STREQ(Context().CtahValue, "12345678901");
    EXPECT_EQ(TakePeripheralCode(kPosHeaderSize), 1);
    EXPECT_STREQ(Context().PeripheralCode, "2");
    TakeKeySerialNumbers(kPosHeaderSize);
    EXPECT_STREQ(KeySerialSlot(1), "AAA");
    EXPECT_EQ(std::string(KeySerialSlot(6)), std::string(20, 'F'));
    EXPECT_STREQ(KeySerialSlot(3), "CCC");
    EXPECT_EQ(KeySerialSlot(7), nullptr);

    ClearTransactionContext();
    PutRequest(Request(16, {"KSNKC:2=BB,7=XX,4=DD"}));
    TakeKeySerialNumbers(kPosHeaderSize);
    EXPECT_STREQ(KeySerialSlot(2), "BB");
    EXPECT_STREQ(KeySerialSlot(4), "");  // the parse ended at n = 7

    // Without the field the result is 1 with an empty code, so its absence is no error. Codes 01
    // and 02 both become "0", 04 becomes "1" and 06 becomes "2"; 03 and values not two digits long
    // are refused.
    struct Case {
        const char* field;  // null: none
        int result;
        const char* code;
    } const peripherals[] = {
        {nullptr, 1, ""}, {"PERIFERICO:04", 1, "1"}, {"PERIFERICO:01", 1, "0"}, {"PERIFERICO:02", 1, "0"},
        {"PERIFERICO:03", 0, ""}, {"PERIFERICO:4", 0, ""}, {"PERIFERICO:044", 0, ""},
    };
    for (const Case& c : peripherals) {
        SCOPED_TRACE(c.field ? c.field : "none");
        ClearTransactionContext();
        // A request without PERIFERICO still carries another field, so the search has something to
        // pass over.
        PutRequest(Request(16, c.field ? std::vector<std::string>{c.field} : std::vector<std::string>{"TRN:1"}));
        EXPECT_EQ(TakePeripheralCode(kPosHeaderSize), c.result);
        EXPECT_STREQ(Context().PeripheralCode, c.code);
    }
}

// A field is a three-digit prompt number, code and value pairs separated by commas, ';', a text
// and a closing ';'. A first part without pairs is itself the text, and the tag is also accepted
// in lower case.
TEST_F(CardChecks, PromptAnswers)
{
    std::string many = "CNFP002:";
    // Builds 18 pairs from C10,V0 to C27,V7, two more than one prompt holds. The sixteenth is C25,
    // and what is left, "C26,V6,C27,V7,", must turn up in the text instead of being lost.
    for (int i = 0; i < 18; ++i) many += "C" + std::to_string(10 + i) + ",V" + std::to_string(i % 10) + ",";
    many += ";";
    PutRequest(Request(16, {"TRN:16", "CNFP001:01,AB,02,CD;Texto do prompt;", many, "cnfp003:;So texto;",
                            "CNFP004:Sem pares;"}));
    // Four, since TRN is not a prompt. This is an assertion because the checks below index the
    // table by that count.
    ASSERT_EQ(ParseCnfpFields(kPosHeaderSize), 4);
    const CollectedPrompt* t = Context().CollectedPromptTable;
    EXPECT_STREQ(t[0].promptId, "001");
    ASSERT_EQ(t[0].pairCount, 2);
    EXPECT_STREQ(t[0].pairs[0].code, "01");
    EXPECT_STREQ(t[0].pairs[0].value, "AB");
    EXPECT_STREQ(t[0].pairs[1].code, "02");
    EXPECT_STREQ(t[0].pairs[1].value, "CD");
    EXPECT_STREQ(t[0].text, "Texto do prompt");

    EXPECT_EQ(t[1].pairCount, 16);  // the rest up to ';' is the text
    EXPECT_STREQ(t[1].pairs[15].code, "C25");
    EXPECT_STREQ(t[1].text, "C26,V6,C27,V7,");

    EXPECT_EQ(t[2].pairCount, 0);
    EXPECT_STREQ(t[2].text, "So texto");
    EXPECT_EQ(t[3].pairCount, 0);
    EXPECT_STREQ(t[3].text, "Sem pares");
}

TEST_F(CardChecks, PromptAnswersBeyondTheTableAreIgnored)
{
    std::vector<std::string> fields;
    for (int i = 0; i < 25; ++i) fields.push_back("CNFP" + std::to_string(100 + i) + ":01,AB;T;");
    PutRequest(Request(16, fields));
    // The 25 prompts are numbered from 100 in order, and the last one kept is 118, at index 18:
    // the table holds 19. The surplus is dropped and the entries already stored stay as they were.
    EXPECT_EQ(ParseCnfpFields(kPosHeaderSize), kCollectedPromptMax);
    EXPECT_STREQ(Context().CollectedPromptTable[kCollectedPromptMax - 1].promptId, "118");
}

TEST_F(CardChecks, FieldsAreSearchedWithinTheBytesReceived)
{
    // The length word claims more than arrived; the last value has no terminator.
    std::vector<uint8_t> m = Request(16, {"CVV:12345"});
    m.pop_back();              // no terminator
    const size_t received = m.size() - 2;  // "CVV:123" arrived
    // The rest of the value, "45", also still lies behind the received bytes. A search trusting
    // the length word would return "12345".
    m.resize(2500, 'X');       // bytes behind the request hold something else
    CorvanetModule& mod = Module();
    // The copy is larger than the request itself, so the module's request buffer must hold at
    // least these 2500 bytes.
    std::memcpy(mod.exchange.request, m.data(), m.size());
    // This count, not the length word inside the message, is the limit that the field search has
    // to respect.
    mod.exchange.requestLength = received;
    char out[6];
    GetCardSecurityCode(kPosHeaderSize, out);
    EXPECT_STREQ(out, "123");
}

}  // namespace
