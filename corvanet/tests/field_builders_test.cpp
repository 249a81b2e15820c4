// The field builders of the layout-L0503 requests and confirmations, each run inside a build:
// inputs of the context, the log record, the request and the establishment against the field
// text written (or the bit left out) and what is copied into the log records; the refusals; the
// IATA and expiry-check switches; the communication-test and terminal files.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "builder_fixture.h"
#include "framework_test_support.h"
#include "interpdv.h"
#include "offline_transmission.h"
#include "reversals.h"

namespace {

using fbtest::Built;

// Fixture for the whole file. A test calls Fresh, describes a card with Chip, Swiped or Keyed,
// adjusts single fields of the log record or its complement, and then runs one builder through
// Field. State survives from one Field call to the next until Fresh runs again, and several tests
// rely on that to check what an earlier build left behind.
class FieldBuilders : public fbtest::BuilderTest {
protected:
    // Everything the builders read back to the fixture's start.
    void Fresh()
    {
        // GoogleTest makes a new fixture object for each test, so savedRecord_ starts empty and
        // the first Fresh takes the copy. Later calls put that copy back, because the bit 42 cases
        // overwrite parts of the company record. A test must therefore call Fresh before it
        // changes the record, or the changed bytes become the saved start.
        if (savedRecord_.empty()) savedRecord_.assign(entry_->companyRecord, entry_->companyRecord + kCompanyRecordSize);
        std::memcpy(entry_->companyRecord, savedRecord_.data(), savedRecord_.size());
        ClearTransactionContext();
        ResetFieldBuilderSourcesForTest();
        // The issuer record starts as all '0', and a case switches a rule on by setting one
        // character. Positions 25 and 26 start at '1' so that both tracks are accepted: the track
        // cases put 25 back to '0' to stop track 1 and 26 to stop track 2.
        issuer_ = std::string(kIssuerRecordWidth, '0');
        issuer_.replace(0, 2, "07");
        issuer_[25] = '1';
        issuer_[26] = '1';
        // The builders read the record through this raw pointer. The assignment above may replace
        // the string's buffer, so the pointer has to be set again in each Fresh. Cases may write
        // single characters of issuer_ afterwards, since that changes the buffer in place, but
        // they must not make the string longer.
        BuilderSources().issuer = issuer_.c_str();
        std::memset(terminal_, '0', kTerminalRecordWidth);
        std::memset(&entry_->cryptoA, 0, sizeof entry_->cryptoA);
        entry_->acquirerConfig->internetPurchase = 0;
        entry_->acquirerConfig->typedTerminalKind = '0';
        SetRequest({"TRN:48"});
        SetLog("021");
        std::memset(CurrentRouting().tableLoadCode, 0, sizeof CurrentRouting().tableLoadCode);
        // Environment variables belong to the process, not to the fixture, so a switch set by one
        // case would still be on in the next test. It also means that a test has to call setenv
        // after Fresh, not before.
        unsetenv("IATA");
        unsetenv("NAO_VALIDA_DATA_CARTAO_DE_CREDITO_LOCAL");
    }
    TransactionContext& C() { return Context(); }
    std::vector<uint8_t> savedRecord_;
    // Sets up the context only. The log record keeps the entry mode "021" that Fresh gave it, so a
    // case whose builder looks at the logged mode, such as 23a, has to call SetLog("051") as well.
    void Chip(const char* card = "4111111111111111=2812101")
    {
        C().SecurityCodeWaived = 1;
        FBSET(C().CardData, card);
        FBSET(C().EntryMode, "051");
    }
    // Context and log record both say "021" here. In the default track the four digits after '='
    // are the expiry 2812, the next three are the service code 101, and the rest is further track
    // data.
    void Swiped(const char* card = "4111111111111111=2812101123")
    {
        FBSET(C().CardData, card);
        FBSET(C().EntryMode, "021");
        SetLog("021");
    }
    // The card data is the bare number without '=', so the expiry has to come from the context.
    // Only the log record is given the keyed mode "011"; the context's EntryMode stays as it was.
    void Keyed(const char* card = "4111111111111111", const char* expiry = "2605")
    {
        FBSET(C().CardData, card);
        FBSET(C().Expiry, expiry);
        SetLog("011");
    }
    // The log record is held in encoded form, so a change means decoding it, altering the struct
    // and encoding it back. Fields that the callback does not touch keep their values, which lets
    // a case combine this with an earlier SetLog.
    void SetLogField(const std::function<void(TransactionLogRecord&)>& change)
    {
        TransactionLogRecord r = Log();
        change(r);
        EncodeLogRecord(r, Module().logRecord[0]);
    }
    // The reversal work area holds a reversal of an original sent with mti.
    void ReversalOfMti(const char* mti)
    {
        // Starts from a zeroed record, so the original MTI is the only thing a builder can find in
        // the reversal work area. The four bytes are copied without a terminator.
        TransactionLogRecord r{};
        std::memcpy(r.originalMti, mti, 4);
        EncodeLogRecord(r, ReversalWork().main);
    }
    // The offline work area holds a stored transaction whose service code was code.
    void StoredOfflineOf(uint8_t code)
    {
        TransactionLogComplement c{};
        c.offlineOriginalCode = code;
        EncodeLogComplement(c, OfflineWork().complement);
    }
    void SetComplementField(const std::function<void(TransactionLogComplement&)>& change)
    {
        TransactionLogComplement c = Complement();
        change(c);
        EncodeLogComplement(c, Module().logComplement[0]);
    }
};

// One row of a table. RUN_CASES calls Fresh, then the row's setup, then the builder, so rows do
// not depend on their order and a setup may override whatever Fresh established.
struct Case {
    const char* name;
    IsoFieldBuilderFn builder;
    int bit;
    // May be null, in which case the builder runs on the bare state of Fresh. The lambdas run long
    // after the table is built, so whatever they capture by reference has to live until RUN_CASES
    // is done.
    std::function<void()> setup;
    // For a value other than 0 the result code is all that RUN_CASES compares. The text of a
    // refusal row is not looked at and is written as null.
    uint16_t rc;
    const char* text;  // null: the bit is left out
};

// Runs the cases: each from a fresh state, its result and its field (or none).
#define RUN_CASES(cases)                                                                 \
    for (const Case& c : cases) {                                                        \
        Fresh();                                                                         \
        if (c.setup) c.setup();                                                          \
        const Built b = Field(c.builder, c.bit);                                         \
        EXPECT_EQ(b.rc, c.rc) << c.name;                                                 \
        if (c.rc == 0 && c.text) {                                                       \
            EXPECT_TRUE(b.present) << c.name;                                            \
            EXPECT_EQ(b.text, c.text) << c.name;                                         \
        } else if (c.rc == 0) {                                                          \
            EXPECT_FALSE(b.present) << c.name;                                           \
            EXPECT_EQ(b.text, "") << c.name;                                             \
        }                                                                                \
    }

TEST_F(FieldBuilders, CardNumberProcessingCodeAndAmounts)
{
    // Expected texts of variable-length fields begin with their length: "16" before a 16-digit
    // card number, "24" before the 24 characters of an enciphered one. Bit 2b differs from 2a in
    // leaving the number out when the card was swiped. Short amounts are filled with zeros on the
    // left to 12 digits, so "12345" goes out as "000000012345", while "12,34" is refused.
    const Case cases[] = {
        {"2a keyed", BuildBit2a, 2, [&] { Keyed(); }, 0, "164111111111111111"},
        {"2a from the track", BuildBit2a, 2, [&] { Swiped(); }, 0, "164111111111111111"},
        {"2a enciphered", BuildBit2a, 2, [&] { Keyed(); FBSET(C().EncryptedPan, "A1B2C3D4E5F60718293A4B5C"); }, 0,
         "24A1B2C3D4E5F60718293A4B5C"},
        {"2b swiped", BuildBit2b, 2, [&] { Swiped(); }, 0, nullptr},
        {"2b keyed", BuildBit2b, 2, [&] { Keyed("5500000000000004"); }, 0, "165500000000000004"},
        {"3a", BuildBit3a, 3, nullptr, 0, "003000"},
        {"3b", BuildBit3b, 3, [&] { FBSET(C().ProcessingCode, "003800"); C().TrnCode = 56; }, 0, "003800"},
        {"3d", BuildBit3d, 3, [&] { FBSET(C().ProcessingCode, "000000"); }, 0, "000000"},
        {"3f", BuildBit3f, 3, [&] { SetLogField([](TransactionLogRecord& r) { std::memcpy(r.processingCode, "002000", 6); }); },
         0, "002000"},
        {"4a", BuildBit4a, 4, [&] { FBSET(C().Amount, "000000012345"); }, 0, "000000012345"},
        {"4a short", BuildBit4a, 4, [&] { FBSET(C().Amount, "12345"); }, 0, "000000012345"},
        {"4b purchase", BuildBit4b, 4, [&] { FBSET(C().Amount, "000000010000"); }, 0, "000000010000"},
        {"4b cash back", BuildBit4b, 4,
         [&] {
             // With the cash back flag set, 4b sends the total 15000 instead of the purchase
             // amount 10000. Both are given different values so that the case shows which one was
             // taken.
             FBSET(C().Amount, "000000010000");
             FBSET(C().TotalAmount, "000000015000");
             C().CashBackFlag = 1;
         },
         0, "000000015000"},
        {"4d", BuildBit4d, 4, nullptr, 0, "000000000000"},
        {"4f", BuildBit4f, 4, [&] { SetComplementField([](TransactionLogComplement& c) { std::memcpy(c.hostAmount, "000000000777", 12); }); },
         0, "000000000777"},
        {"4a not a number", BuildBit4a, 4, [&] { FBSET(C().Amount, "12,34"); }, kIsoDataInconsistent, nullptr},
    };
    RUN_CASES(cases);

    // What the log records keep.
    Fresh();
    // The tables compare the field sent; these builds look at what stays behind. The log record
    // holds the number masked, first six and last four digits with six asterisks between, while
    // the module's work area holds it in clear as a zero-terminated string.
    Keyed();
    ASSERT_EQ(Field(BuildBit2a, 2).rc, 0);
    EXPECT_EQ(F(Log().cardNumber, 20), "411111******1111");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(Module().workArea)), "4111111111111111") << "the clear copy";
    Fresh();
    FBSET(C().Amount, "000000010000");
    FBSET(C().TotalAmount, "000000015000");
    C().CashBackFlag = 1;
    ASSERT_EQ(Field(BuildBit4b, 4).rc, 0);
    // The two records disagree on purpose with cash back: the log record keeps the purchase amount
    // 10000 and the complement keeps 15000, the amount that was sent to the host.
    EXPECT_EQ(F(Log().amount, 12), "000000010000");
    EXPECT_EQ(F(Complement().hostAmount, 12), "000000015000");
    Fresh();
    FBSET(C().ProcessingCode, "003800");
    C().TrnCode = 56;
    ASSERT_EQ(Field(BuildBit3b, 3).rc, 0);
    EXPECT_EQ(Log().code, 56);
    EXPECT_EQ(F(Log().processingCode, 6), "003800");
}

TEST_F(FieldBuilders, TheCardNumberIsMaskedInTheAuditCopy)
{
    Fresh();
    Keyed();
    ASSERT_EQ(Field(BuildBit2a, 2).rc, 0);
    const std::vector<std::string> regions = SensitiveRegions();
    // An ASSERT, because the next line indexes the vector and must not run when no region was
    // marked. For a 16-digit number one region of 16 - 6 - 4 = 6 digits is expected, starting at
    // the seventh digit.
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0], "111111") << "the digits between the first six and the last four";
}

TEST_F(FieldBuilders, TheCipherConfigurationMustAllowTheCardData)
{
    // Terminal byte 52: the card data must be enciphered.
    Fresh();
    Keyed();
    // No Fresh follows in this test, so each step builds on the one before. At this point the
    // terminal demands ciphering and set A has no identifier, which gives the refusal; the printed
    // message must be there, but without the card number.
    terminal_[52] = '1';
    Built b = Field(BuildBit2a, 2);
    EXPECT_EQ(b.rc, kIsoRefuseCipherConfig);
    EXPECT_NE(b.printed.find("Erro Criptograf."), std::string::npos);
    EXPECT_EQ(b.printed.find("4111111111111111"), std::string::npos);

    // Three bytes are copied so that the terminator comes along with "01". An identifier alone is
    // not enough: the number is still in clear and the terminal kind is still '0'.
    std::memcpy(entry_->cryptoA.identifier, "01", 3);
    EXPECT_EQ(Field(BuildBit2a, 2).rc, kIsoRefuseCipherConfig) << "no enciphered card number, typed kind '0'";
    FBSET(C().EncryptedPan, "A1B2C3D4E5F60718293A4B5C");
    EXPECT_EQ(Field(BuildBit2a, 2).rc, 0);
    // Writing a terminator into the first character empties the enciphered number. The builds
    // after it therefore pass on account of terminal kind '1', not because ciphered data is
    // present.
    C().EncryptedPan[0] = '\0';
    entry_->acquirerConfig->typedTerminalKind = '1';
    EXPECT_EQ(Field(BuildBit2a, 2).rc, 0) << "an internet terminal may send the clear number";
    std::memset(&entry_->cryptoA, 0, sizeof entry_->cryptoA);
    std::memcpy(entry_->cryptoA.secondIdentifier, "02", 3);
    EXPECT_EQ(Field(BuildBit2a, 2).rc, 0) << "either identifier of set A will do";
    // Both identifiers are gone again while terminal kind '1' is still set, so the refusal shows
    // that the kind does not replace a configured identifier. It also shows that 2b applies the
    // same rule as 2a.
    std::memset(&entry_->cryptoA, 0, sizeof entry_->cryptoA);
    EXPECT_EQ(Field(BuildBit2b, 2).rc, kIsoRefuseCipherConfig);
}

TEST_F(FieldBuilders, TheIataSwitchTurnsTheCreditSaleIntoTheAirlineCode)
{
    Fresh();
    setenv("IATA", "TAM", 1);
    // The third argument is the processing code the builder starts from. The switch turns 003000
    // into 003009, and the log record must carry the changed code too, so that it agrees with what
    // was sent.
    Built b = Field(BuildBit3a, 3, "003000");
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(b.text, "003009");
    EXPECT_EQ(F(Log().processingCode, 6), "003009");
    b = Field(BuildBit3a, 3, "002000");
    EXPECT_EQ(b.text, "002000") << "only the credit sale's code changes";
    // A different value leaves 003000 alone, so the builder depends on what the variable says and
    // not just on its being set. The log record is checked again because the earlier build had
    // left 003009 in it.
    setenv("IATA", "GOL", 1);
    b = Field(BuildBit3a, 3, "003000");
    EXPECT_EQ(b.text, "003000");
    EXPECT_EQ(F(Log().processingCode, 6), "003000");
}

TEST_F(FieldBuilders, TimesDatesAndKeptPositions)
{
    Fresh();
    // This has to be the same moment the build takes as its clock, otherwise bit 7 does not match.
    // The moment is given in local time and formatted in UTC as month, day, hour, minute and
    // second, so the expected text is right in whatever time zone the test runs.
    const int64_t now = fwtest::LocalSeconds(2024, 3, 5, 10, 0, 0);
    const time_t t = time_t(now);
    struct tm utc;
    gmtime_r(&t, &utc);
    char expected[16];
    strftime(expected, sizeof expected, "%m%d%H%M%S", &utc);
    EXPECT_EQ(Field(BuildBit7a, 7).text, expected);
    // The reversal's local time and date are its record's, whatever the clock says now.
    TransactionLogRecord reversal = Log();
    // Date and time are chosen to differ from the clock's 5 March 10:00, so a builder that read
    // the clock instead of the record would fail here.
    std::memcpy(reversal.date, "0304", 4);
    std::memcpy(reversal.time, "235959", 6);
    EncodeLogRecord(reversal, Module().logRecord[0]);
    EXPECT_EQ(Field(BuildBit12b, 12).text, "235959");
    EXPECT_EQ(Field(BuildBit13b, 13).text, "0304");
    SetLog("021");

    // Builders that write only zeros and remember where in the message they wrote them. Both
    // halves are checked: the number of zeros, four for the date in bit 13 and six for the others,
    // and that the remembered position is the offset at which the field was placed.
    struct Kept {
        IsoFieldBuilderFn builder;
        int bit;
        const char* zeros;
    };
    for (const Kept& k : {Kept{BuildBit11a, 11, "000000"}, Kept{BuildBit12a, 12, "000000"},
                          Kept{BuildBit13a, 13, "0000"}, Kept{BuildBit38a, 38, "000000"}}) {
        const Built b = Field(k.builder, k.bit);
        EXPECT_EQ(b.text, k.zeros) << k.bit;
        EXPECT_EQ(KeptHostFieldPosition(k.bit), kFieldOffset) << k.bit;
    }
    // Each source field gets its own value, so that a builder reading the wrong one shows up: 11e
    // takes the nsu, 15c the date and 127d the host's nsu behind its length "009". Bit 127b writes
    // nine zeros even though the record now has a host nsu.
    SetLogField([](TransactionLogRecord& r) {
        std::memcpy(r.nsu, "004567", 6);
        std::memcpy(r.date, "0304", 4);
        std::memcpy(r.hostNsu, "123456789", 9);
    });
    EXPECT_EQ(Field(BuildBit11e, 11).text, "004567");
    EXPECT_EQ(Field(BuildBit15c, 15).text, "0304");
    EXPECT_EQ(Field(BuildBit127d, 127).text, "009123456789");
    EXPECT_EQ(Field(BuildBit127b, 127).text, "009000000000");
}

TEST_F(FieldBuilders, Expiry)
{
    // The builders take the expiry from different places. For a chip card 14a reads it behind the
    // '=' of the card data, while 14e uses the context's Expiry and requires the client's value as
    // well. Against a clock in March 2024, 2402 is past and 2605 is not, but the past date is
    // refused only when issuer position 34 is '1'. Month 13 is refused by 14b as invalid data and
    // by 14a and 14f as an invalid expiry.
    const Case cases[] = {
        {"14a chip", BuildBit14a, 14, [&] { Chip(); }, 0, "2812"},
        {"14a chip, bad month", BuildBit14a, 14, [&] { Chip("4111111111111111=2813101"); }, kIsoRefuseInvalidExpiry, nullptr},
        {"14a chip without expiry", BuildBit14a, 14, [&] { Chip("4111111111111111"); }, kIsoRefuseInvalidExpiry, nullptr},
        {"14a chip, client's expiry differs", BuildBit14a, 14,
         [&] {
             Chip();
             // The client's expiry takes part in 14a's check once clientInterface is set: 2811
             // against the track's 2812 is refused. The plain chip case above leaves the flag off
             // and passes without a client value.
             BuilderSources().clientInterface = 1;
             std::memcpy(C().ChipClientValueA, "2811", 4);
         },
         kIsoRefuseInvalidExpiry, nullptr},
        {"14a chip, client's expiry equal", BuildBit14a, 14,
         [&] {
             Chip();
             BuilderSources().clientInterface = 1;
             std::memcpy(C().ChipClientValueA, "2812", 4);
         },
         0, "2812"},
        {"14a keyed", BuildBit14a, 14, [&] { Keyed(); }, 0, "2605"},
        {"14a swiped", BuildBit14a, 14, [&] { Swiped(); }, 0, nullptr},
        {"14a keyed, expired, issuer checks", BuildBit14a, 14, [&] { Keyed("4111111111111111", "2402"); issuer_[34] = '1'; },
         kIsoRefuseExpiredCard, nullptr},
        {"14a keyed, expired, issuer does not check", BuildBit14a, 14, [&] { Keyed("4111111111111111", "2402"); }, 0, "2402"},
        {"14b", BuildBit14b, 14, [&] { Keyed(); }, 0, "2605"},
        {"14b month 13", BuildBit14b, 14, [&] { Keyed("4111111111111111", "2613"); }, kIsoRefuseInvalidData, nullptr},
        {"14b month 00", BuildBit14b, 14, [&] { Keyed("4111111111111111", "2600"); }, kIsoRefuseInvalidData, nullptr},
        {"14e chip", BuildBit14e, 14,
         [&] {
             // Unlike 14a, 14e compares with the client's value without clientInterface being set.
             // The case after this one omits the value and is refused.
             Chip();
             FBSET(C().Expiry, "2812");
             std::memcpy(C().ChipClientValueA, "2812", 4);
         },
         0, "2812"},
        {"14e chip without the client's expiry", BuildBit14e, 14, [&] { Chip(); FBSET(C().Expiry, "2812"); },
         kIsoRefuseInvalidExpiry, nullptr},
        {"14e swiped", BuildBit14e, 14, [&] { Swiped(); }, 0, nullptr},
        {"14f keyed", BuildBit14f, 14, [&] { Keyed(); }, 0, "2605"},
        {"14f keyed month 13", BuildBit14f, 14, [&] { Keyed("4111111111111111", "2613"); }, kIsoRefuseInvalidExpiry, nullptr},
        {"14f swiped", BuildBit14f, 14, [&] { Swiped(); FBSET(C().Expiry, "2812"); }, 0, nullptr},
        {"15a", BuildBit15a, 15, [&] { FBSET(C().PreDatedDate, "240410"); }, 0, "0410"},
        {"15a short", BuildBit15a, 15, [&] { FBSET(C().PreDatedDate, "2404"); }, kIsoWrongSize, nullptr},
        {"15b", BuildBit15b, 15, [&] { FBSET(C().SettlementDate, "0415"); }, 0, "0415"},
    };
    RUN_CASES(cases);

    Fresh();
    Swiped();
    FBSET(C().Expiry, "2812");
    ASSERT_EQ(Field(BuildBit14f, 14).rc, 0);
    EXPECT_EQ(F(Log().expiry, 4), "2812") << "14f keeps the expiry even when it leaves the bit out";
    Fresh();
    // Chip does not fill the context's Expiry, so the 2812 found there after the build was put
    // there by 14a from the track. Builders that run later can then read it from the context.
    Chip();
    ASSERT_EQ(Field(BuildBit14a, 14).rc, 0);
    EXPECT_EQ(std::string(C().Expiry), "2812");
    EXPECT_EQ(F(Log().expiry, 4), "2812");
    Fresh();
    FBSET(C().PreDatedDate, "240410");
    ASSERT_EQ(Field(BuildBit15a, 15).rc, 0);
    // A pre-dated date of 240410 is year, month and day. Bit 15a drops the year, and the log
    // record keeps the same four digits 0410.
    EXPECT_EQ(F(Log().preDated, 4), "0410");
}

TEST_F(FieldBuilders, TheExpirySwitchLetsAnExpiredCardThrough)
{
    Fresh();
    // The same state is built twice, with only the environment variable changed between the
    // builds, so nothing else can explain the move from refusal to success.
    Keyed("4111111111111111", "2402");
    issuer_[34] = '1';
    EXPECT_EQ(Field(BuildBit14a, 14).rc, kIsoRefuseExpiredCard);
    setenv("NAO_VALIDA_DATA_CARTAO_DE_CREDITO_LOCAL", "ativo", 1);
    const Built b = Field(BuildBit14a, 14);
    EXPECT_EQ(b.rc, 0);
    EXPECT_EQ(b.text, "2402");
    // The track formatter's check of bit 35 follows the same switch.
    Fresh();
    // The Fresh above has cleared the switch, so this part begins with the check active again. The
    // track's 2312 is December 2023, already past on the test's clock.
    Chip("4111111111111111=2312101");
    issuer_[34] = '1';
    EXPECT_EQ(Field(BuildBit35a, 35).rc, kIsoRefuseExpiredCard);
    setenv("NAO_VALIDA_DATA_CARTAO_DE_CREDITO_LOCAL", "ativo", 1);
    EXPECT_EQ(Field(BuildBit35a, 35).rc, 0);
}

TEST_F(FieldBuilders, EntryModeSequenceAndIssuerIdentification)
{
    // Bit 23a widens the two-digit sequence to three, "01" to "001", and treats "00" as no
    // sequence. The bit 32 builders send the length "06" and the first six digits of the card: 32a
    // from the card data, 32c from card data that begins with ';', which it skips, and 32e from
    // the log record.
    const Case cases[] = {
        {"22a chip", BuildBit22a, 22, [&] { Chip(); }, 0, "051"},
        {"22a internet", BuildBit22a, 22, [&] { Chip(); entry_->acquirerConfig->internetPurchase = 1; }, 0, "810"},
        {"22a swiped", BuildBit22a, 22, [&] { Swiped(); }, 0, "021"},
        {"22a keyed", BuildBit22a, 22, [&] { Keyed(); }, 0, "011"},
        {"22a fallback of a chip card", BuildBit22a, 22,
         [&] {
             // After the expiry 2812 comes the service code 201, and its first digit 2 marks a
             // card with a chip. The fallback mode 801 is therefore kept.
             Swiped("4111111111111111=2812201123");
             FBSET(C().EntryMode, "801");
             SetLog("801");
         },
         0, "801"},
        {"22a fallback of a magnetic card", BuildBit22a, 22,
         [&] {
             // The same card with service code 101: the first digit 1 means there is no chip to
             // fall back from, so the 801 is sent as an ordinary swipe, 021.
             Swiped("4111111111111111=2812101123");
             FBSET(C().EntryMode, "801");
             SetLog("801");
         },
         0, "021"},
        {"22b fallback, issuer without chip rule", BuildBit22b, 22,
         [&] {
             // The card is the chip card for which 22a keeps 801. Bit 22b also looks at issuer
             // position 50, which Fresh leaves at '0', and so sends 021; the next case sets it to
             // '2' and gets 801.
             Swiped("4111111111111111=2812201123");
             FBSET(C().EntryMode, "801");
             SetLog("801");
         },
         0, "021"},
        {"22b fallback, issuer chip rule", BuildBit22b, 22,
         [&] {
             Swiped("4111111111111111=2812201123");
             FBSET(C().EntryMode, "801");
             SetLog("801");
             issuer_[50] = '2';
         },
         0, "801"},
        {"22e chip", BuildBit22e, 22, [&] { Chip(); }, 0, "051"},
        {"22e swiped", BuildBit22e, 22, [&] { Swiped(); }, 0, "021"},
        {"22f", BuildBit22f, 22, nullptr, 0, "011"},
        {"22f internet", BuildBit22f, 22, [&] { entry_->acquirerConfig->internetPurchase = 1; }, 0, "810"},
        {"22h", BuildBit22h, 22, [&] { SetLog("051"); }, 0, "051"},
        {"23a chip", BuildBit23a, 23, [&] { Chip(); FBSET(C().ChipSequenceNumber, "01"); SetLog("051"); }, 0, "001"},
        {"23a sequence 00", BuildBit23a, 23, [&] { Chip(); FBSET(C().ChipSequenceNumber, "00"); SetLog("051"); }, 0, nullptr},
        {"23a tag 5F34", BuildBit23a, 23,
         [&] {
             // A chip sequence of "00" does not end the search: the builder goes on to
             // PanSequenceNumber and sends its "02" as "002".
             Chip();
             FBSET(C().ChipSequenceNumber, "00");
             FBSET(C().PanSequenceNumber, "02");
             SetLog("051");
         },
         0, "002"},
        {"23a fallback", BuildBit23a, 23, [&] { Chip(); FBSET(C().ChipSequenceNumber, "01"); SetLog("801"); }, 0, nullptr},
        {"23a swiped", BuildBit23a, 23, [&] { Swiped(); FBSET(C().ChipSequenceNumber, "01"); }, 0, nullptr},
        {"32a", BuildBit32a, 32, [&] { Swiped(); }, 0, "06411111"},
        {"32c", BuildBit32c, 32, [&] { Swiped(";4111111111111111=2812101123"); }, 0, "06411111"},
        {"32e", BuildBit32e, 32, [&] { SetLogField([](TransactionLogRecord& r) { std::memcpy(r.firstSix, "550000", 6); }); },
         0, "06550000"},
    };
    RUN_CASES(cases);

    Fresh();
    Chip();
    // The internet setting outranks the chip's own mode, 810 instead of 051, and the log record
    // has to be changed along with it.
    entry_->acquirerConfig->internetPurchase = 1;
    ASSERT_EQ(Field(BuildBit22a, 22).rc, 0);
    EXPECT_EQ(F(Log().entryMode, 3), "810");
    Fresh();
    Chip();
    FBSET(C().ChipSequenceNumber, "01");
    SetLog("051");
    ASSERT_EQ(Field(BuildBit23a, 23).rc, 0);
    EXPECT_EQ(F(Complement().cardSequence, 3), "01");
    Fresh();
    Swiped();
    ASSERT_EQ(Field(BuildBit32a, 32).rc, 0);
    EXPECT_EQ(F(Log().firstSix, 6), "411111");
}

TEST_F(FieldBuilders, TracksAndTheirRefusals)
{
    const std::string track1 = "B4111111111111111^SILVA/JOAO^2812101000000?";
    // Track 1 goes out without its closing '?'. The 43 characters of the input become 42, so bit45
    // begins with "42". The string has to stay alive beside the table, because the rows hold only
    // its c_str pointer.
    const std::string sent1 = track1.substr(0, track1.size() - 1);
    const std::string bit45 = std::to_string(sent1.size()) + sent1;
    // Whether bit 35 is sent, left out or refused depends on the tracks present and on issuer
    // positions 25 and 26. If track 1 can stand in for track 2, 35a leaves the bit out without an
    // error; if no usable track is there, it refuses. Bit 35c sends the track even with both
    // positions at '0'. The lengths count the '=': 16 + 1 + 7 = 24 for the chip's track.
    const Case cases[] = {
        {"35a chip", BuildBit35a, 35, [&] { Chip(); }, 0, "244111111111111111=2812101"},
        {"35a swiped", BuildBit35a, 35, [&] { Swiped(); }, 0, "274111111111111111=2812101123"},
        {"35a no track allowed", BuildBit35a, 35, [&] { Swiped(); issuer_[25] = '0'; issuer_[26] = '0'; },
         kIsoRefuseNoTrackAllowed, nullptr},
        {"35a track-1-only without track 1", BuildBit35a, 35, [&] { Swiped(); C().TrackOneOnlyFlag = 1; },
         kIsoRefuseTrackMissing, nullptr},
        {"35a no card data", BuildBit35a, 35, nullptr, kIsoRefuseTrackMissing, nullptr},
        {"35a track-1-only", BuildBit35a, 35,
         [&] {
             Swiped();
             C().TrackOneOnlyFlag = 1;
             FBSET(C().Track1, track1);
         },
         0, nullptr},
        {"35a track 1, issuer takes no track 2", BuildBit35a, 35,
         [&] {
             Swiped();
             FBSET(C().Track1, track1);
             issuer_[26] = '0';
         },
         0, nullptr},
        {"35a no '=' with the expiry check", BuildBit35a, 35, [&] { Swiped("4111111111111111"); SetLog("021"); issuer_[34] = '1'; },
         kIsoRefuseTrackMissing, nullptr},
        {"35a month 13 with the expiry check", BuildBit35a, 35, [&] { Swiped("4111111111111111=2813101"); issuer_[34] = '1'; },
         kIsoRefuseInvalidExpiry, nullptr},
        {"35b keyed", BuildBit35b, 35, [&] { Keyed(); }, 0, nullptr},
        {"35b swiped", BuildBit35b, 35, [&] { Swiped(); }, 0, "274111111111111111=2812101123"},
        {"35c", BuildBit35c, 35, [&] { Swiped(); issuer_[25] = '0'; issuer_[26] = '0'; }, 0, "274111111111111111=2812101123"},
        {"35d", BuildBit35d, 35, [&] { Swiped(); }, 0, "274111111111111111=2812101123"},
        {"35a enciphered track 2", BuildBit35a, 35,
         [&] {
             Swiped();
             // The input has 33 characters and three letters D. Only the one after the first 17
             // characters is the separator and becomes '='; the other two are cipher data and
             // stay. The F at the end is dropped, which leaves 17 + 1 + 4 + 10 = 32.
             FBSET(C().EncryptedTrack2, "0123456789ABCDEF0D2812ABCDEF0123F");
         },
         0, "320123456789ABCDEF0=2812ABCDEF0123"},
        {"45 swiped", BuildBit45, 45, [&] { Swiped(); FBSET(C().Track1, track1); }, 0, bit45.c_str()},
        {"45 enciphered", BuildBit45, 45,
         [&] {
             // Clear and enciphered track 1 are both present, to show that the enciphered one is
             // sent and the clear one is not.
             Swiped();
             FBSET(C().Track1, track1);
             FBSET(C().EncryptedTrack1, "ABCDEF0123456789");
         },
         0, "16ABCDEF0123456789"},
        {"45 chip", BuildBit45, 45, [&] { Chip(); FBSET(C().Track1, track1); }, 0, nullptr},
        {"45 no track 1", BuildBit45, 45, [&] { Swiped(); }, 0, nullptr},
        {"45 issuer takes no track 1", BuildBit45, 45, [&] { Swiped(); FBSET(C().Track1, track1); issuer_[25] = '0'; }, 0,
         nullptr},
        {"45 track-1-only", BuildBit45, 45,
         [&] {
             // Issuer position 25 at '0' would normally leave bit 45 out, as in the case before
             // this one. The track-1-only flag overrides it.
             Swiped();
             FBSET(C().Track1, track1);
             C().TrackOneOnlyFlag = 1;
             issuer_[25] = '0';
         },
         0, bit45.c_str()},
        {"45 track 1 expired", BuildBit45, 45,
         [&] {
             // Track 2 from Swiped is good until 2812, so the refusal can only come from the 2312
             // behind the second '^' of track 1.
             Swiped();
             FBSET(C().Track1, "B4111111111111111^SILVA/JOAO^2312101000000");
             issuer_[34] = '1';
         },
         kIsoRefuseExpiredCard, nullptr},
    };
    RUN_CASES(cases);

    // The clear track never reaches the audit copy: bits 35 and 45 are marked whole.
    Fresh();
    Swiped();
    FBSET(C().Track1, track1);
    ASSERT_EQ(Field(BuildBit45, 45).rc, 0);
    std::vector<std::string> regions = SensitiveRegions();
    ASSERT_EQ(regions.size(), 1u);
    // The marked region is the track as sent, without the length in front of it. Bit 35 follows
    // the same rule below: the region has the 27 characters but not the "27".
    EXPECT_EQ(regions[0], sent1);
    EXPECT_EQ(F(Log().cardNumber, 20), "411111******1111") << "the track-1 check keeps the masked number";
    Fresh();
    Swiped();
    ASSERT_EQ(Field(BuildBit35a, 35).rc, 0);
    regions = SensitiveRegions();
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0], "4111111111111111=2812101123");
}

TEST_F(FieldBuilders, ResponseTerminalMerchantAndCurrency)
{
    // Builders for the same bit differ in their source: 41a and 42a use the terminal and the
    // company record, while 41d and 42g repeat what the log record holds. In 42a a block of
    // fifteen '0' characters at 100 + 16 * 5 = 180 counts as no merchant and is refused.
    const Case cases[] = {
        {"39a", BuildBit39a, 39, nullptr, 0, "00"},
        {"39d advice", BuildBit39d, 39, [&] { C().ChipDecision = '1'; }, 0, "99"},
        {"39d", BuildBit39d, 39, [&] { C().ChipDecision = '2'; }, 0, "00"},
        {"39f", BuildBit39f, 39,
         [&] {
             SetLogField([](TransactionLogRecord& r) {
                 r.state = kLogStateAnswered;
                 std::memcpy(r.responseCode, "05", 2);
             });
         },
         0, "05"},
        {"39f undone", BuildBit39f, 39,
         [&] {
             // The state outranks the stored answer: the record holds response code "00", yet 86
             // is sent because the transaction was undone. An answered record sends its own code.
             SetLogField([](TransactionLogRecord& r) {
                 r.state = kLogStateUndone;
                 std::memcpy(r.responseCode, "00", 2);
             });
         },
         0, "86"},
        {"39f pending", BuildBit39f, 39, [&] { SetLogField([](TransactionLogRecord& r) { r.state = kLogStatePendingNotConfirmed; }); },
         0, "86"},
        {"41a", BuildBit41a, 41, nullptr, 0, "TERM0001"},
        {"41d", BuildBit41d, 41, [&] { SetLog("021", 48, "TERM0099"); }, 0, "TERM0099"},
        {"42a", BuildBit42a, 42, nullptr, 0, "123456789012345"},
        {"42b", BuildBit42b, 42, nullptr, 0, "123456789012345"},
        {"42a second merchant of TRN:58", BuildBit42a, 42,
         [&] {
             // With the TRN:58 flag the merchant comes from offset 341 of the company record
             // instead of the usual block. The value is 15 bytes wide including its trailing
             // blank, and the blank is sent too.
             std::memcpy(entry_->companyRecord + 341, "SEGUNDO0000001 ", 15);
             C().DebitTrn58Flag = 1;
         },
         0, "SEGUNDO0000001 "},
        {"42a TRN:58 without a second merchant", BuildBit42a, 42,
         [&] {
             // A blank second merchant is refused. The builder does not fall back to the first
             // merchant, which is still present in the record.
             std::memset(entry_->companyRecord + 341, ' ', 15);
             C().DebitTrn58Flag = 1;
         },
         kIsoRefuseNoMerchant, nullptr},
        {"42a empty block", BuildBit42a, 42,
         [&] { std::memset(entry_->companyRecord + 100 + 16 * 5, '0', 15); }, kIsoRefuseNoMerchant, nullptr},
        {"42g", BuildBit42g, 42,
         [&] { SetLogField([](TransactionLogRecord& r) { std::memcpy(r.establishment, "999999999999999", 15); }); }, 0,
         "999999999999999"},
        {"49a", BuildBit49a, 49, nullptr, 0, "076"},
    };
    RUN_CASES(cases);

    Fresh();
    ASSERT_EQ(Field(BuildBit41a, 41).rc, 0);
    ASSERT_EQ(Field(BuildBit42a, 42).rc, 0);
    ASSERT_EQ(Field(BuildBit49a, 49).rc, 0);
    EXPECT_EQ(F(Log().terminalId, 8), "TERM0001");
    EXPECT_EQ(F(Log().establishment, 15), "123456789012345");
    EXPECT_EQ(F(Complement().currency, 3), "076");
}

TEST_F(FieldBuilders, PinBlockAndItsDemand)
{
    // The last digit of the service code decides the demand: 120 asks for a PIN, 101 does not. Bit
    // 52a refuses a swiped card that asks but has no block, and leaves the bit out for a chip
    // card. Bit 52c follows the issuer record instead: '1' at position 36 demands a PIN even for
    // 101, and the 120 card that 52a refuses passes there. Bit 52d makes no demand. Bit 63b is
    // sent only along with a block, as length "001" and the value "0".
    const Case cases[] = {
        {"52a", BuildBit52a, 52, [&] { Swiped(); FBSET(C().PinBlock, "0123456789ABCDEF"); }, 0, "0123456789ABCDEF"},
        {"52a lower-case", BuildBit52a, 52, [&] { Swiped(); FBSET(C().PinBlock, "0123456789abcdef"); }, 0, "0123456789ABCDEF"},
        {"52a service code asks", BuildBit52a, 52, [&] { Swiped("4111111111111111=2812120"); }, kIsoRefusePinRequired, nullptr},
        {"52a service code asks, chip", BuildBit52a, 52, [&] { Chip("4111111111111111=2812120"); }, 0, nullptr},
        {"52a no demand", BuildBit52a, 52, [&] { Swiped(); }, 0, nullptr},
        {"52a short block", BuildBit52a, 52, [&] { Swiped(); FBSET(C().PinBlock, "0123456789ABCD"); }, kIsoWrongSize, nullptr},
        {"52a not hexadecimal", BuildBit52a, 52, [&] { Swiped(); FBSET(C().PinBlock, "0123456789ABCDEG"); },
         kIsoDataInconsistent, nullptr},
        {"52b keyed", BuildBit52b, 52, [&] { Keyed(); FBSET(C().PinBlock, "0123456789ABCDEF"); }, 0, nullptr},
        {"52c issuer always asks", BuildBit52c, 52, [&] { Swiped(); issuer_[36] = '1'; }, kIsoRefusePinRequired, nullptr},
        {"52c issuer never asks", BuildBit52c, 52, [&] { Swiped("4111111111111111=2812120"); issuer_[29] = '0'; }, 0, nullptr},
        {"52d without block", BuildBit52d, 52, [&] { Swiped("4111111111111111=2812120"); }, 0, nullptr},
        {"52d", BuildBit52d, 52, [&] { FBSET(C().PinBlock, "FFFFFFFFFFFFFFFF"); }, 0, "FFFFFFFFFFFFFFFF"},
        {"63b", BuildBit63b, 63, [&] { FBSET(C().PinBlock, "FFFFFFFFFFFFFFFF"); }, 0, "0010"},
        {"63b without block", BuildBit63b, 63, nullptr, 0, nullptr},
    };
    RUN_CASES(cases);

    Fresh();
    FBSET(C().PinBlock, "0123456789ABCDEF");
    ASSERT_EQ(Field(BuildBit52d, 52).rc, 0);
    const std::vector<std::string> regions = SensitiveRegions();
    // The whole PIN block has to be marked as one region, unlike the card number, of which ten
    // digits stay readable.
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0], "0123456789ABCDEF");
}

TEST_F(FieldBuilders, CashChipDataAndPosData)
{
    // Chip data lengths count hexadecimal characters, not bytes: "022" for 22 characters. Bit 55a
    // leaves the bit out when the card was swiped or the log says keyed, while 55b refuses empty
    // data. The bit 61 builders write the same text and differ in where they look for a
    // pre-authorisation: 61a in the record's code, 61b in the reversal's original MTI, 61c in the
    // stored offline code and 61d in the complement.
    const Case cases[] = {
        {"54a", BuildBit54a, 54,
         [&] {
             // Bit 54a is sent for processing code 090000; with 002000 it is left out. Its 20
             // characters include the three taken from offset 176 of the terminal record and the
             // amount 5000 filled to 12 digits.
             FBSET(C().ProcessingCode, "090000");
             FBSET(C().CashAmount, "5000");
             std::memcpy(terminal_ + 176, "123", 3);
         },
         0, "200040123D000000005000"},
        {"54a other code", BuildBit54a, 54, [&] { FBSET(C().ProcessingCode, "002000"); }, 0, nullptr},
        {"55a", BuildBit55a, 55, [&] { Chip(); FBSET(C().ChipData, "9F2608A1B2C3D4E5F60102"); }, 0,
         "0229F2608A1B2C3D4E5F60102"},
        {"55a swiped", BuildBit55a, 55, [&] { Swiped(); FBSET(C().ChipData, "9F2608A1B2C3D4E5F60102"); }, 0, nullptr},
        {"55a keyed chip", BuildBit55a, 55, [&] { Chip(); SetLog("011"); FBSET(C().ChipData, "9F26"); }, 0, nullptr},
        {"55b empty", BuildBit55b, 55, nullptr, kIsoRefuseInvalidData, nullptr},
        {"55b", BuildBit55b, 55, [&] { FBSET(C().ChipData, "9F2701"); }, 0, "0069F2701"},
        {"60a", BuildBit60a, 60, [&] { std::memcpy(C().ChipResultCode, "0009", 4); }, 0, "0072010009"},
        // Bit 61: a pre-authorisation has the status '4' in the seventh character.
        {"61a", BuildBit61a, 61, nullptr, 0, "01100000000008"},
        {"61a code 16", BuildBit61a, 61, [&] { SetLog("021", 16); }, 0, "01100000040008"},
        {"61a code 26", BuildBit61a, 61, [&] { SetLog("021", 26); }, 0, "01100000040008"},
        {"61b original 0100", BuildBit61b, 61, [&] { ReversalOfMti("0100"); }, 0, "01100000040008"},
        {"61b original 0200", BuildBit61b, 61, [&] { ReversalOfMti("0200"); }, 0, "01100000000008"},
        {"61c original 17", BuildBit61c, 61, [&] { StoredOfflineOf(17); }, 0, "01100000040008"},
        {"61c original 48", BuildBit61c, 61, [&] { StoredOfflineOf(48); }, 0, "01100000000008"},
        // 61d: an advice logged under 0x82 reads the service's code its complement keeps.
        {"61d advice of 16", BuildBit61d, 61,
         [&] { SetLog("051", 0x82); SetComplementField([](TransactionLogComplement& c) { c.offlineOriginalCode = 16; }); },
         0, "01100000040008"},
        {"61d advice of 48", BuildBit61d, 61,
         [&] { SetLog("051", 0x82); SetComplementField([](TransactionLogComplement& c) { c.offlineOriginalCode = 48; }); },
         0, "01100000000008"},
        {"61d record code 16 only", BuildBit61d, 61, [&] { SetLog("021", 16); }, 0, "01100000000008"},
    };
    RUN_CASES(cases);

    Fresh();
    FBSET(C().ProcessingCode, "090000");
    FBSET(C().CashAmount, "5000");
    std::memcpy(terminal_ + 176, "123", 3);
    ASSERT_EQ(Field(BuildBit54a, 54).rc, 0);
    EXPECT_EQ(F(Log().cashAmount, 12), "000000005000");
    // The complement keeps the field without its length "20", while the log record keeps just the
    // 12-digit amount.
    EXPECT_EQ(F(Complement().cashBit54, 20), "0040123D000000005000");
    Fresh();
    Chip();
    FBSET(C().ChipData, "9F2608A1B2C3D4E5F60102");
    ASSERT_EQ(Field(BuildBit55a, 55).rc, 0);
    // The cryptogram is cut out of the chip data: tag 9F26, length 08, then 8 bytes, which are the
    // 16 characters compared here.
    EXPECT_STREQ(KeptBuilderValues().cryptogram, "A1B2C3D4E5F60102");
    Fresh();
    std::memcpy(C().ChipResultCode, "0009", 4);
    ASSERT_EQ(Field(BuildBit60a, 60).rc, 0);
    EXPECT_EQ(F(Complement().chipResult, 4), "0009");
}

TEST_F(FieldBuilders, InstallmentsAndPrivateLabelPlans)
{
    auto plan = [&](uint8_t code, const char* inst, const char* item = "12345", const char* planNo = "3",
                    const char* due = "02") {
        // The returned lambda runs after plan has returned, so the arguments have to be captured
        // by value; references to them would dangle. The pointers themselves stay good because the
        // callers pass string literals.
        return [=, this] {
            C().TrnCode = code;
            FBSET(C().Installments, inst);
            FBSET(C().ConsumerCreditItemValue, item);
            FBSET(C().PlanCode, planNo);
            FBSET(C().ConsumerCreditDueDates, due);
        };
    };
    // In 62b the service code picks the form. Codes 160 and 164 send a two-digit type and the item
    // value in 17 digits. Codes 161, 162, 166 and 170 send type, instalments, plan, due date and
    // an 11-digit value, again 2 + 2 + 2 + 2 + 11 = 19; 161 sends 00 instalments although 05 were
    // given. Codes 168 and 169 send "40" and the instalments, 172 and 173 "41" and the
    // instalments. Zero instalments are refused for 162, 171 and 173.
    const Case cases[] = {
        {"67a one", BuildBit67a, 67, [&] { FBSET(C().Installments, "01"); }, 0, nullptr},
        {"67a none", BuildBit67a, 67, nullptr, 0, nullptr},
        {"67a twelve", BuildBit67a, 67, [&] { FBSET(C().Installments, "12"); }, 0, "12"},
        {"67b one", BuildBit67b, 67, [&] { FBSET(C().Installments, "1"); }, 0, "01"},
        {"67b not a number", BuildBit67b, 67, [&] { FBSET(C().Installments, "1a"); }, kIsoRefuseInvalidData, nullptr},
        {"62b 160", BuildBit62b, 62, plan(160, "05"), 0, "01930" "00000000000012345"},
        {"62b 161", BuildBit62b, 62, plan(161, "05", "999"), 0, "019" "30" "00" "03" "02" "00000000999"},
        {"62b 162", BuildBit62b, 62, plan(162, "05", "999"), 0, "019" "30" "05" "03" "02" "00000000999"},
        {"62b 162 no installments", BuildBit62b, 62, plan(162, "00"), kIsoRefuseInvalidData, nullptr},
        {"62b 164", BuildBit62b, 62, plan(164, "01"), 0, "01935" "00000000000012345"},
        {"62b 166", BuildBit62b, 62, plan(166, "10", "1"), 0, "019" "35" "10" "03" "02" "00000000001"},
        {"62b 168", BuildBit62b, 62, plan(168, "01"), 0, "0044001"},
        {"62b 169", BuildBit62b, 62, plan(169, "03"), 0, "0044003"},
        {"62b 170", BuildBit62b, 62, plan(170, "04", "50"), 0, "019" "31" "04" "03" "02" "00000000050"},
        {"62b 171 no installments", BuildBit62b, 62, plan(171, "00"), kIsoRefuseInvalidData, nullptr},
        {"62b 172", BuildBit62b, 62, plan(172, "01"), 0, "0044101"},
        {"62b 173", BuildBit62b, 62, plan(173, "12"), 0, "0044112"},
        {"62b 173 no installments", BuildBit62b, 62, plan(173, "00"), kIsoRefuseInvalidData, nullptr},
        {"62b other", BuildBit62b, 62, plan(174, "01"), kIsoRefuseInvalidData, nullptr},
        {"62d", BuildBit62d, 62,
         [&] {
             // Bit 62d needs two things from the stored records: a processing code that carries a
             // plan, such as 009000, and the plan data itself. The cases below take away one of
             // them at a time, and each time the bit is left out.
             SetLogField([](TransactionLogRecord& r) { std::memcpy(r.processingCode, "009000", 6); });
             SetComplementField([](TransactionLogComplement& c) { std::memcpy(c.planData, "3005", 4); });
         },
         0, "0043005"},
        {"62d other code", BuildBit62d, 62,
         [&] {
             SetLogField([](TransactionLogRecord& r) { std::memcpy(r.processingCode, "003000", 6); });
             SetComplementField([](TransactionLogComplement& c) { std::memcpy(c.planData, "3005", 4); });
         },
         0, nullptr},
        {"62d no plan", BuildBit62d, 62,
         [&] { SetLogField([](TransactionLogRecord& r) { std::memcpy(r.processingCode, "019000", 6); }); }, 0, nullptr},
    };
    RUN_CASES(cases);

    Fresh();
    FBSET(C().Installments, "12");
    ASSERT_EQ(Field(BuildBit67a, 67).rc, 0);
    EXPECT_EQ(F(Log().instalments, 2), "12");
    Fresh();
    // plan only returns the setup; the second pair of parentheses runs it. For code 160 the log
    // record then says one instalment although 05 were requested, and the complement keeps the
    // plan text without its length "019".
    plan(160, "05")();
    ASSERT_EQ(Field(BuildBit62b, 62).rc, 0);
    EXPECT_EQ(F(Log().instalments, 2), "01");
    EXPECT_EQ(F(Complement().planData, 20), "3000000000000012345");
}

TEST_F(FieldBuilders, NetworkFieldsAndTheLayoutName)
{
    Fresh();
    // Four bytes, so that the terminator follows the three digits. Bit 70a sends this code, while
    // 70b sends 000 even with the code set.
    std::memcpy(CurrentRouting().tableLoadCode, "001", 4);
    EXPECT_EQ(Field(BuildBit70a, 70).text, "001");
    EXPECT_EQ(Field(BuildBit70b, 70).text, "000");
    EXPECT_EQ(Field(BuildBit123, 123).text, "007L0503NV");
}

TEST_F(FieldBuilders, LayoutNameOfTheL0502Build)
{
    Fresh();
    const ModuleTraits* before = Module().traits;
    Module().traits = &CorvanetL0502Traits();
    EXPECT_EQ(Field(BuildBit123, 123).text, "007L0502NV");
    // Fresh does not reset the traits, so the test has to put the pointer back itself. The check
    // above is an EXPECT for the same reason: an ASSERT would return on failure and skip this
    // line.
    Module().traits = before;
}

TEST_F(FieldBuilders, TheCommunicationTestAddress)
{
    Fresh();
    // Runs before the file is written, since afterwards the default could no longer be seen. The
    // field is the length "008" and each part of the address as two hexadecimal digits, so 127
    // becomes 7f.
    Built b = Field(BuildBit63a, 63);
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(b.text, "0087f000001") << "without the file: 127.0.0.1";

    WriteConfig("config/corvanet/testedecomunicacao.ini", "[Geral]\nIP=10.1.2.254\n");
    // The file is written again within one process, so the cache has to be emptied after each
    // write, or a build could still get the earlier contents. The new address gives 10, 1, 2, 254
    // as 0a, 01, 02, fe.
    NV_InifileCacheClear();
    b = Field(BuildBit63a, 63);
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(b.text, "0080a0102fe");

    // Too few parts, too many, a part above 255, a letter, an empty value and a four-digit part
    // are all refused. A present but empty IP is thus an error, whereas a missing file gives the
    // default.
    for (const char* bad : {"10.1.2", "10.1.2.256", "10.1.2.3.4", "10.a.2.3", "", "1000.1.2.3"}) {
        WriteConfig("config/corvanet/testedecomunicacao.ini", std::string("[Geral]\nIP=") + bad + "\n");
        NV_InifileCacheClear();
        EXPECT_EQ(Field(BuildBit63a, 63).rc, kIsoDataInconsistent) << bad;
    }
}

// The terminal id only names the section of the terminal file: any id the terminal uses finds
// its entry (or the default), and only the characters that would change the file's structure, or
// bytes behind the id's end, are refused.
TEST_F(FieldBuilders, ThePinpadSerialNumberOfAnyTerminalId)
{
    WriteConfig("config/empresas/EMP00001/terminais.ini",
                "[CAIXA 01]\n NumeroSeriePinPad=SNCAIXA\n[PDV-0001]\n NumeroSeriePinPad=SNPDV\n"
                "[AB]\n NumeroSeriePinPad=SNAB\n[TERM0001]\n NumeroSeriePinPad=SN0099\n");
    NV_InifileCacheClear();
    // Hides the file's outer Case, as these rows need an id that can contain zero bytes. Such ids
    // are built with an explicit length of 8, because a plain literal would end at its first zero.
    struct Case {
        std::string terminal;  // the 8 bytes of the log record's terminal id
        uint16_t rc;
        const char* serial;
    } const cases[] = {
        {"CAIXA 01", 0, "SNCAIXA"},
        {"PDV-0001", 0, "SNPDV"},
        {std::string("AB\0\0\0\0\0\0", 8), 0, "SNAB"},
        {"TERM0001", 0, "SN0099"},
        {"CX.02/#1", 0, " "},
        {std::string("Z\0\0\0\0\0\0\0", 8), 0, " "},
        {"T]M\n0001", kIsoDataInconsistent, nullptr},
        {"T[RM0001", kIsoDataInconsistent, nullptr},
        {"TERM=001", kIsoDataInconsistent, nullptr},
        {"TERM\r001", kIsoDataInconsistent, nullptr},
        {"TERM\n001", kIsoDataInconsistent, nullptr},
        {std::string("AB\0CD\0\0\0", 8), kIsoDataInconsistent, nullptr},
        {std::string(8, '\0'), kIsoDataInconsistent, nullptr},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.terminal.size(), 8u);
        Fresh();
        SetLog("021", 48, "TERM0001");
        // The terminal id is the first eight bytes of the encoded record and is overwritten there
        // directly, so zero bytes inside it, as in AB, zero, CD, reach the builder unchanged. The
        // size check above keeps the copy within the string.
        std::memcpy(Module().logRecord[0], c.terminal.data(), 8);
        fwtest::FdCapture quiet(1);
        const Built b = Field(BuildBit124b, 124);
        // Cuts the id at its first zero for the failure message. Without a zero, find returns npos
        // and substr gives the whole id.
        const std::string shown = c.terminal.substr(0, c.terminal.find('\0'));
        ASSERT_EQ(b.rc, c.rc) << shown;
        if (c.serial) {
            std::string expected = c.serial;
            // The serial is sent in a fixed width of 20, filled with blanks: SNCAIXA has 7
            // characters and gets 13 of them. The default, a single blank, becomes 20 blanks in
            // the same way.
            expected.resize(20, ' ');
            EXPECT_EQ(b.text, "020" + expected) << shown;
        }
    }
}

TEST_F(FieldBuilders, ThePinpadSerialNumber)
{
    // From the request's "DPIN:" token.
    Fresh();
    FBSET(C().PinpadSerial, "PP123456");
    Built b = Field(BuildBit124b, 124);
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(b.text, "020PP123456            ");
    EXPECT_EQ(F(Complement().pinpadSerial, 20), "PP123456            ");
    // Depends on the 124b build just above, which stored the serial in the complement. A Fresh in
    // between would take away what 124e is meant to repeat.
    EXPECT_EQ(Field(BuildBit124e, 124).text, "020PP123456            ") << "kept for the confirmation";

    // From the terminal's entry of the company's terminal file.
    Fresh();
    WriteConfig("config/empresas/EMP00001/terminais.ini", "[TERM0001]\n NumeroSeriePinPad=SN0099\n");
    NV_InifileCacheClear();
    b = Field(BuildBit124b, 124);
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(b.text, "020SN0099              ");

    // Without an entry: the default, one blank.
    Fresh();
    // The terminal file of the previous step is still in place, but it has no section for
    // TERM0002. This tests a missing entry, not a missing file.
    SetLog("021", 48, "TERM0002");
    b = Field(BuildBit124b, 124);
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(b.text, "020" + std::string(20, ' '));

    // A terminal id that would change the file's structure is refused before it is used.
    Fresh();
    SetLog("021", 48, "T]M\n0001");
    EXPECT_EQ(Field(BuildBit124b, 124).rc, kIsoDataInconsistent);

    // The administrative request's serial number.
    Fresh();
    SetRequest({"38", "SERIALADMIN000000000999"});
    // The reference is an offset into the request and must hit the first byte of the serial: 30
    // bytes come before the fields, and the 3 covers "38" and one separator. The serial has 23
    // characters, so the last three, 999, are cut off.
    C().AdminFieldRefs[kAdminRefPinpadSerial] = 30 + 3;
    b = Field(BuildBit124a, 124);
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(b.text, "020SERIALADMIN000000000") << "at most 20 characters";
    C().AdminFieldRefs[kAdminRefPinpadSerial] = 4000;  // beyond the request: nothing
    EXPECT_EQ(Field(BuildBit124a, 124).text, "020" + std::string(20, ' '));
}

}  // namespace
