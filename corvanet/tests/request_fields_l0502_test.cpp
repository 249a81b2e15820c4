// The layout-L0502 request fields: tag names compared whole in AID lists and chip data, the
// layout's request tables (the same rows with their own builders of bits 23, 39, 52, 55 and
// 123), the PAN sequence number taken from tag 5F34, field 55 without the tags the AID does not
// list, the PIN decided by the issuer's flag, the service code never "101", field 48's security
// code, the field-47 rules and buffers, and the "R11"/"R21" reply items asking for the tags.
// Each rule is checked against the layout-L0503 behaviour it replaces.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "aux_routines.h"
#include "builder_fixture.h"
#include "emv_reply_items.h"
#include "emv_tag_rules.h"
#include "module_config.h"
#include "module_traits.h"
#include "request_field_rules.h"

namespace {

using fbtest::Built;

// ----- tag names -----------------------------------------------------------------------------------

TEST(EmvTagRules, ListsNameWholeTagsOnly)
{
    // The list is tag names run together with no separator, so a boundary is known only by walking
    // from the start. In 9F335F24, 9F has its low five bits set and takes a second byte, which
    // gives 9F33, and the walk goes on at 5F24.
    struct Case {
        const char* list;
        const char* tag;
        bool named;
    };
    // In DF8101 the byte 81 has its high bit set, so a third byte belongs to the name. 8F has its
    // low five bits not all set and is a tag by itself, so 8F9F0B splits after one byte.
    const Case cases[] = {
        {"9F335F24", "5F24", true},
        {"9F335F24", "9F33", true},
        {"9F335F24", "9F0B", false},
        {"9F5F24", "5F24", false},    // the tags are 9F5F and 24
        {"9F5F24", "9F5F", true},
        {"9f335f24", "5F24", true},   // either case
        {"8F9F0B", "8F", true},
        {"9F0B8F", "8F", true},
        {"5F2", "5F24", false},       // cut off
        {"XX5F24", "5F24", false},    // the walk stops at what is no tag
        {"DF81015F24", "5F24", true}, // a three-byte tag first
        {"DF81015F24", "8101", false},
        {"", "5F24", false},
        {"5F24", "5F", false},        // not a whole tag name
    };
    // The length is passed apart from the text, so the walk is bounded by the argument and not by
    // a terminator.
    for (const Case& c : cases)
        EXPECT_EQ(EmvTagListNames(c.list, std::strlen(c.list), c.tag), c.named) << c.list << " " << c.tag;
    // The list length bounds the walk: the tag behind it is not named.
    EXPECT_FALSE(EmvTagListNames("9F335F24", 4, "5F24"));
}

// RemoveEmvDataObjects shortens the string in place and returns how many objects it took out. Chip
// data is tag, length in bytes and value, all written as hex, so a length of 03 spans six
// characters.
TEST(EmvTagRules, ChipDataObjectsAreRemovedWholeAndOnlyAtTagPositions)
{
    struct Case {
        const char* chip;
        const char* tag;
        int removed;
        const char* after;
    };
    // First row: 5F34 01 01 goes, and 9F27 01 80, 9F0B 03 414243 and 95 02 0000 close up behind
    // it. In the broken rows the wanted tag stands at or behind the broken place, so the count is
    // 0 and the text stays as it was.
    const Case cases[] = {
        {"5F3401019F2701809F0B0341424395020000", "5F34", 1, "9F2701809F0B0341424395020000"},
        {"5F3401019F0B03414243", "9F0B", 1, "5F340101"},
        // "9F0B" inside a value is no tag: the walk reads 9F10 with its four bytes.
        {"9F10049F0B00008A023030", "9F0B", 0, "9F10049F0B00008A023030"},
        {"9F0B0141" "9F0B0142" "8A023030", "9F0B", 2, "8A023030"},
        {"9f0b01418a023030", "9F0B", 1, "8a023030"},
        // Long-form lengths.
        {"9F0B81020102" "8A023030", "9F0B", 1, "8A023030"},
        {"9F0B8200020102" "8A023030", "9F0B", 1, "8A023030"},
        // A value past the end, or a length form the walk does not know, stops it: nothing after.
        {"8A0230309F0B05414243", "9F0B", 0, "8A0230309F0B05414243"},
        {"8A8330309F0B0141", "9F0B", 0, "8A8330309F0B0141"},
        {"8A02303G9F0B0141", "9F0B", 0, "8A02303G9F0B0141"},
        {"8A0230309F0B01", "9F0B", 0, "8A0230309F0B01"},
        {"", "9F0B", 0, ""},
    };
    for (const Case& c : cases) {
        // The removal writes into its argument, so each row is copied out of its literal first.
        // The buffer must stay longer than the longest row, or snprintf would cut the input.
        char chip[128];
        std::snprintf(chip, sizeof chip, "%s", c.chip);
        EXPECT_EQ(RemoveEmvDataObjects(chip, c.tag), c.removed) << c.chip;
        EXPECT_STREQ(chip, c.after) << c.chip;
    }
}

TEST(EmvTagRules, FindGivesTheValueOfTheFirstObject)
{
    EmvDataObject o;
    // The objects are 9F10 with four value bytes, 5F34 and 9F0B. The characters 9F0B at offset 6
    // lie inside the first value, and the real object starts at offset 22.
    const char chip[] = "9F10049F0B00005F3401029F0B0141";
    ASSERT_TRUE(FindEmvDataObject(chip, "5F34", &o));
    // The offsets and valueLength count hex characters, not bytes: 5F34 starts at 14, its value at
    // 20 with length 2, and end is 22, one past the last character.
    EXPECT_EQ(std::string(chip + o.valueStart, o.valueLength), "02");
    EXPECT_EQ(std::string(chip + o.start, o.end - o.start), "5F340102");
    ASSERT_TRUE(FindEmvDataObject(chip, "9F0B", &o));
    EXPECT_EQ(std::string(chip + o.valueStart, o.valueLength), "41");
    EXPECT_FALSE(FindEmvDataObject(chip, "5F24", &o));
    EXPECT_FALSE(FindEmvDataObject(nullptr, "5F24", &o));
}

TEST(EmvTagRules, AppendOnlyWhatTheListDoesNotName)
{
    char list[16] = "9F335F24";
    // The return value is the number of characters written, which a caller adds to its list
    // length. Zero stands both for a tag that is already named and for one that does not fit.
    EXPECT_EQ(AppendEmvTagIfMissing(list, 8, sizeof list, "9F33"), 0u);
    EXPECT_EQ(AppendEmvTagIfMissing(list, 8, sizeof list, "9F0B"), 4u);
    EXPECT_STREQ(list, "9F335F249F0B");
    // 12 characters and the 6 of DF8101 make 18, more than the 16 of the buffer. A partial tag
    // would change how the whole tail of the list is read, so it is all or nothing.
    EXPECT_EQ(AppendEmvTagIfMissing(list, 12, sizeof list, "DF8101"), 0u) << "no room: nothing written";
    EXPECT_STREQ(list, "9F335F249F0B");
    // A zero byte inside the list is no end: the tag goes behind the whole list.
    char odd[16] = {'9', 'F', '3', '3', '\0', '0', '5', 'F', '2', '4'};
    // The place to write comes from the length 10 and not from strlen, which would stop at 4 and
    // overwrite the second half. The comparison below also goes by length for that reason.
    EXPECT_EQ(AppendEmvTagIfMissing(odd, 10, sizeof odd, "9F0B"), 4u);
    EXPECT_EQ(std::string(odd, 14), std::string("9F33\0" "05F249F0B", 14));
}

// ----- the tables ------------------------------------------------------------------------------------

TEST(L0502HostTables, SameRowsWithTheLayoutsBuildersInTheirSlots)
{
    const HostMessageTables& l3 = CorvanetL0503HostTables();
    const HostMessageTables& l2 = CorvanetL0502HostTables();
    EXPECT_STREQ(l2.layout, "L0502");
    EXPECT_EQ(l2.fields, l3.fields);
    // These are assertions and not expectations because the loops below index both tables with the
    // L0503 counts. A shorter table would be read past its end.
    ASSERT_EQ(l2.requestCount, l3.requestCount);
    ASSERT_EQ(l2.confirmationCount, l3.confirmationCount);
    // One exception to the L0503 row: in the request with this code, this bit is built by this
    // function.
    struct Swap {
        uint8_t code;
        uint8_t bit;
        IsoFieldBuilderFn builder;
    };
    std::vector<Swap> swaps;
    // The code lists for bits 23 and 55 differ at the end: 130 takes its bit 55 from
    // MontaDadosChipOff, and 109 has an entry for bit 55 alone.
    for (uint8_t code : {48, 50, 56, 32, 34, 36, 18, 25, 64, 130}) swaps.push_back({code, 23, BuildBit23PanSequence});
    for (uint8_t code : {48, 50, 56, 32, 34, 36, 18, 25, 64, 109}) swaps.push_back({code, 55, MontaDadosChip});
    swaps.push_back({130, 55, MontaDadosChipOff});
    swaps.push_back({131, 39, BuildBit39a});
    // Ends at 22, from ten rows for bit 23, ten for bit 55 and the two single ones. A code or bit
    // missing from the tables would otherwise pass unnoticed, because its swap would just never be
    // compared.
    int swapped = 0;
    for (int i = 0; i < l3.requestCount; ++i) {
        const IsoRequestDefinition &a = l3.requests[i], &b = l2.requests[i];
        EXPECT_EQ(a.code, b.code);
        EXPECT_STREQ(a.mti, b.mti);
        EXPECT_STREQ(a.processingCode, b.processingCode);
        ASSERT_EQ(a.fieldCount, b.fieldCount) << i;
        for (int f = 0; f < a.fieldCount; ++f) {
            ASSERT_EQ(a.fields[f].bit, b.fields[f].bit);
            EXPECT_EQ(a.fields[f].valueFlag, b.fields[f].valueFlag);
            // The expectation starts as the L0503 builder. Bit 123 and the two PIN builders are
            // replaced wherever they occur, and the swap list comes last, so it wins for its code
            // and bit.
            IsoFieldBuilderFn expected = a.fields[f].builder;
            if (a.fields[f].bit == 123) expected = BuildBit123LayoutTag;
            if (a.fields[f].builder == BuildBit52a || a.fields[f].builder == BuildBit52c)
                expected = BuildBit52PinBlock;
            for (const Swap& s : swaps)
                if (s.code == a.code && s.bit == a.fields[f].bit) {
                    expected = s.builder;
                    ++swapped;
                }
            // The casts make code and bit print as numbers, since a uint8_t streams as a
            // character.
            EXPECT_EQ(b.fields[f].builder, expected) << "code " << int(a.code) << " bit " << int(a.fields[f].bit);
        }
    }
    EXPECT_EQ(swapped, int(swaps.size())) << "every named row has its bit";
    for (int i = 0; i < l3.confirmationCount; ++i) {
        const IsoConfirmationDefinition &a = l3.confirmations[i], &b = l2.confirmations[i];
        ASSERT_EQ(a.fieldCount, b.fieldCount);
        for (int f = 0; f < a.fieldCount; ++f)
            EXPECT_EQ(b.fields[f].builder, a.fields[f].bit == 123 ? BuildBit123LayoutTag : a.fields[f].builder);
    }
}

// Fixture that runs the builders under the L0502 traits. Tests compare with L0503 by calling
// UseLayout in the middle, and the change holds for everything built after it until the next call.
class L0502Fields : public fbtest::BuilderTest {
protected:
    void SetUp() override
    {
        BuilderTest::SetUp();
        UseLayout(CorvanetL0502Traits());
        aids_ = nullptr;
    }
    // The traits pointer lives in the module state and not in the fixture, so L0503 is put back
    // before the base class tears down.
    void TearDown() override
    {
        UseLayout(CorvanetL0503Traits());
        BuilderTest::TearDown();
    }
    // Only the address is stored, so the traits object must outlive its use by the module.
    void UseLayout(const ModuleTraits& traits) { Module().traits = &traits; }
    TransactionContext& C() { return Context(); }
    // Drops the three length digits in front of a variable field. A text shorter than that, such
    // as that of a field left out, gives an empty string instead of an exception from substr.
    static std::string Value(const Built& b) { return b.text.size() >= 3 ? b.text.substr(3) : ""; }

    // The issuer's AID entry with the tag list (its 3 length digits and the tags) at 174.
    void SetAidTagList(const std::string& list)
    {
        // The record is filled with the character '0', so positions not set below still read as
        // digits. For the list 9F335F24, position 174 gets 008 and the tags follow from 177.
        std::string aid(kAidRecordWidth, '0');
        aid.replace(0, 2, "01");
        char digits[8];
        std::snprintf(digits, sizeof digits, "%03zu", list.size());
        aid.replace(174, 3, digits);
        aid.replace(177, list.size(), list);
        aid.replace(1176, 3, "000");
        // The old buffer is freed only while the entry still points to it. If the entry has been
        // given another one, aids_ may be stale and must not be freed here.
        if (aids_ && entry_->tables.aids == aids_) NV_MemFree(aids_);
        aids_ = static_cast<char*>(NV_MemMallocZero(kAidRecordWidth + 1));
        std::memcpy(aids_, aid.data(), aid.size());
        entry_->tables.aids = aids_;
        entry_->tables.aidCount = 1;
        // The same 01 as at the start of the AID record, which ties the issuer to this entry.
        issuer_.replace(72, 2, "01");
        // The pointer is fetched again after the replace, because changing a std::string may
        // invalidate an earlier c_str().
        BuilderSources().issuer = issuer_.c_str();
    }
    void TraceTagEmv(int on)
    {
        // A failed assertion in a helper returns from the helper only. The test body goes on
        // without the flag set.
        ASSERT_NE(entry_->acquirerConfig, nullptr);
        entry_->acquirerConfig->traceTagEmv = on;
    }
    // The buffer last handed to entry_, kept so that the next SetAidTagList can tell its own
    // buffer from another.
    char* aids_ = nullptr;
};

TEST_F(L0502Fields, ActiveTablesFollowTheProgramsLayout)
{
    EXPECT_EQ(&ActiveHostTables(), &CorvanetL0502HostTables());
    UseLayout(CorvanetL0503Traits());
    EXPECT_EQ(&ActiveHostTables(), &CorvanetL0503HostTables());
    const HostMessageTables& chosen = CorvanetL0502HostTables();
    // The traits say L0503 at this point, so getting the L0502 tables back can only come from the
    // explicit choice.
    SetHostMessageTables(&chosen);
    EXPECT_EQ(&ActiveHostTables(), &chosen) << "a table set at start-up wins";
    // Null ends the explicit choice and lets the traits decide again. Without it the L0502 tables
    // could stay forced for tests that run later in the same process.
    SetHostMessageTables(nullptr);
}

// ----- bit 23 ------------------------------------------------------------------------------------------

TEST_F(L0502Fields, Bit23TakesThePanSequenceFromTag5F34)
{
    // The chip column goes into SecurityCodeWaived, the flag the builder reads. The last column
    // shows whether 5F34 was taken out, which must happen only when its value is used.
    struct Case {
        const char* name;
        uint8_t chip;
        const char* stored;
        const char* entryMode;
        const char* chipData;
        const char* field;      // null: left out
        const char* chipAfter;
    };
    // The tag's two characters go over the start of the stored value: 02 over 00 gives 02, which
    // is sent as 002. A stripe entry, an empty stored value and entry modes 801 and 791 leave both
    // the field and the chip data alone.
    const Case cases[] = {
        {"no 5F34, 000 goes", 1, "000", "051", "9F270180", "000", "9F270180"},
        {"no 5F34, 00 left out", 1, "00", "051", "9F270180", nullptr, "9F270180"},
        {"5F34 over 00", 1, "00", "051", "5F3401029F270180", "002", "9F270180"},
        {"stripe", 0, "000", "021", "5F340101", nullptr, "5F340101"},
        {"no stored value", 1, "", "051", "5F340101", nullptr, "5F340101"},
        {"fallback 801", 1, "000", "801", "5F340101", nullptr, "5F340101"},
        {"fallback 791", 1, "000", "791", "5F340101", nullptr, "5F340101"},
    };
    for (const Case& c : cases) {
        ClearTransactionContext();
        SetLog(c.entryMode);
        C().SecurityCodeWaived = c.chip;
        FBSET(C().ChipSequenceNumber, c.stored);
        FBSET(C().ChipData, c.chipData);
        const Built b = Field(BuildBit23PanSequence, 23);
        ASSERT_EQ(b.rc, 0) << c.name;
        // Leaving the field out is no refusal: rc stays 0 and only present tells the two cases
        // apart.
        EXPECT_EQ(b.present, c.field != nullptr) << c.name;
        if (c.field) {
            EXPECT_EQ(b.text, c.field) << c.name;
        }
        EXPECT_STREQ(C().ChipData, c.chipAfter) << c.name;
    }

    ClearTransactionContext();
    SetLog("051");
    C().SecurityCodeWaived = 1;
    FBSET(C().ChipSequenceNumber, "000");
    FBSET(C().ChipData, "9F2701805F3401019F3602000A");
    const Built b = Field(BuildBit23PanSequence, 23);
    ASSERT_EQ(b.rc, 0);
    // 01 goes over the first two characters of the stored 000 and the third stays, which gives 010
    // and not 001.
    EXPECT_EQ(b.text, "010");
    EXPECT_STREQ(C().ChipData, "9F2701809F3602000A") << "5F34 leaves the chip data";
    EXPECT_EQ(std::string(Complement().cardSequence, 3), "010");
    // The transaction keeps the tag's value: building its request again sends the same field.
    const Built again = Field(BuildBit23PanSequence, 23);
    // The first build has already removed 5F34, so this one cannot read it from the chip data
    // again.
    ASSERT_EQ(again.rc, 0);
    EXPECT_EQ(again.text, "010");
    // A one-character stored value takes the tag's two characters.
    FBSET(C().ChipSequenceNumber, "0");
    FBSET(C().ChipData, "5F3401029F270180");
    EXPECT_EQ(Field(BuildBit23PanSequence, 23).text, "002");
    // The first call consumed 5F34, so the equal result must come from the value kept in the
    // context.
    EXPECT_EQ(Field(BuildBit23PanSequence, 23).text, "002");

    // The layout-L0503 builder sends the stored value and leaves the chip data alone.
    UseLayout(CorvanetL0503Traits());
    FBSET(C().ChipSequenceNumber, "000");
    FBSET(C().ChipData, "5F3401019F270180");
    // Cleared so that nothing the L0502 builds left in the context can reach the L0503 result.
    C().PanSequenceNumber[0] = '\0';
    const Built l3 = Field(BuildBit23a, 23);
    EXPECT_EQ(l3.text, "000");
    EXPECT_STREQ(C().ChipData, "5F3401019F270180");
}

// ----- bit 55 ------------------------------------------------------------------------------------------

TEST_F(L0502Fields, Bit55KeepsOnlyTheTagsTheAidLists)
{
    const std::string k9F26 = "9F2608A1B2C3D4E5F60102";
    const std::string k9F33 = "9F3303E0F8C8", k5F24 = "5F2403301231", k9F0B = "9F0B03414243";
    const std::string k95 = "95050000000000";
    struct Case {
        const char* list;
        std::string expected;
    };
    // The list decides on 9F33, 5F24 and 9F0B here, while 9F26 and 95 go even with an empty list.
    // The order is that of the chip data: the last row lists 5F24 first, yet 9F33 is sent first.
    const Case cases[] = {
        {"9F335F24", k9F26 + k9F33 + k5F24 + k95},
        {"9F5F24", k9F26 + k95},                 // names neither 9F33 nor 5F24
        {"9F0B", k9F26 + k9F0B + k95},
        {"", k9F26 + k95},
        {"5F249F339F0B", k9F26 + k9F33 + k5F24 + k9F0B + k95},
    };
    for (const Case& c : cases) {
        ClearTransactionContext();
        SetAidTagList(c.list);
        C().SecurityCodeWaived = 1;
        FBSET(C().ChipData, k9F26 + k9F33 + k5F24 + k9F0B + k95);
        const Built b = Field(MontaDadosChip, 55);
        ASSERT_EQ(b.rc, 0) << c.list;
        EXPECT_EQ(Value(b), c.expected) << c.list;
        // The eight value bytes of 9F26 as sixteen hex characters, without tag and length, kept
        // beside the field for later use.
        EXPECT_STREQ(KeptBuilderValues().cryptogram, "A1B2C3D4E5F60102");
    }

    // Keyed, stripe or no chip data: no field 55.
    for (int variant = 0; variant < 3; ++variant) {
        ClearTransactionContext();
        // Each variant breaks one condition and keeps the other two met, so the missing field has
        // a single cause.
        SetLog(variant == 0 ? "012" : "051");
        C().SecurityCodeWaived = variant == 1 ? 0 : 1;
        if (variant != 2) FBSET(C().ChipData, k9F26);
        const Built b = Field(MontaDadosChip, 55);
        EXPECT_EQ(b.rc, 0);
        EXPECT_FALSE(b.present) << variant;
    }
}

TEST_F(L0502Fields, TraceTagEmvDumpsAndStripsTag8F)
{
    const std::string chip = "9F2701808F01059F360200A1";
    struct Case {
        int trace;
        const char* list;
        std::string expected;
    };
    // Tag 8F is taken out only when the trace is on and the AID list does not name it. With the
    // trace off it is sent even though the list lacks it.
    const Case cases[] = {
        {1, "9F33", "9F2701809F360200A1"},
        {1, "8F", "9F2701808F01059F360200A1"},
        {0, "9F33", chip},
    };
    for (const Case& c : cases) {
        ClearTransactionContext();
        SetAidTagList(c.list);
        TraceTagEmv(c.trace);
        C().SecurityCodeWaived = 1;
        FBSET(C().ChipData, chip);
        const Built b = Field(MontaDadosChip, 55);
        ASSERT_EQ(b.rc, 0);
        EXPECT_EQ(Value(b), c.expected) << c.trace << c.list;
    }
    int dumps = 0;
    for (const std::string& text : AuditTexts()) dumps += text.find("[DumpEmv] 8F: 05") != std::string::npos;
    // The second row counts too: the dump is written even where the list keeps 8F in the field.
    // The audit texts must therefore outlast the context being cleared between rows.
    EXPECT_EQ(dumps, 2) << "the two builds under TraceTagEmv";
}

TEST_F(L0502Fields, OfflineAdviceChipDataKeeps9F0BWithTheTransaction)
{
    SetAidTagList("9F33");
    // Neither the keyed-entry nor the chip-flag condition applies.
    SetLog("012");
    // 9F0B holds four bytes. The list names only 9F33, so 9F0B is dropped from the field, but its
    // value is still needed and moves to the context.
    FBSET(C().ChipData, "9F0B0441424344" "9F3303E0F8C8");
    Built b = Field(MontaDadosChipOff, 55);
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(Value(b), "9F3303E0F8C8");
    // The value is kept as its hex characters and not decoded to ABCD.
    EXPECT_STREQ(C().CardholderNameExtended, "41424344");

    ClearTransactionContext();
    b = Field(MontaDadosChipOff, 55);
    // MontaDadosChip leaves the field out with rc 0 on the same input; here the missing data
    // refuses the whole message.
    EXPECT_EQ(b.rc, kIsoRefuseInvalidData) << "no chip data: the advice is not built";
}

// ----- bit 52 ------------------------------------------------------------------------------------------

TEST_F(L0502Fields, Bit52FollowsTheIssuersPinFlagAlone)
{
    struct Case {
        char pinFlag;
        uint8_t chip;
        const char* pinBlock;
        uint16_t rc;
        bool present;
    };
    // A PIN block that is there is always sent, whatever the flag. Without one, a flag other than
    // '0' refuses the request when the chip flag is off, and with flag '2' on a chip the field is
    // just left out.
    const Case cases[] = {
        {'2', 1, "", 0, false},
        {'2', 0, "", kIsoRefusePinRequired, false},
        {'1', 0, "", kIsoRefusePinRequired, false},
        {'0', 0, "", 0, false},
        {'0', 0, "0123456789ABCDEF", 0, true},
        {'2', 1, "0123456789ABCDEF", 0, true},
    };
    for (const Case& c : cases) {
        ClearTransactionContext();
        issuer_[36] = c.pinFlag;
        issuer_[29] = '0';  // the layout-L0503 rule would never ask
        C().SecurityCodeWaived = c.chip;
        FBSET(C().CardData, "4000000000000002=25121010000000000000");
        FBSET(C().PinBlock, c.pinBlock);
        for (IsoFieldBuilderFn builder : {BuildBit52PinBlock, BuildBit52b}) {
            const Built b = Field(builder, 52);
            EXPECT_EQ(b.rc, c.rc) << c.pinFlag << int(c.chip) << c.pinBlock;
            EXPECT_EQ(b.present, c.present) << c.pinFlag << int(c.chip) << c.pinBlock;
            if (c.present) {
                // One region must stand after either builder, also after the second one in the
                // same context, so the regions do not pile up.
                EXPECT_EQ(SensitiveRegions().size(), 1u);
            }
        }
        EXPECT_EQ(IssuerRequiresPin(), c.pinFlag != '0');
    }
}

// ----- service code ------------------------------------------------------------------------------------

TEST_F(L0502Fields, ServiceCodeIsNeverReplacedBy101)
{
    struct Case {
        const char* track;
        const char* l0502;
        const char* l0503;
    };
    // The service code is the three characters behind '=' and the four of the expiry. L0502
    // returns as many as there are. L0503 gives 101 unless something follows the third, so even
    // the complete 2512201 becomes 101.
    const Case cases[] = {
        {"4000000000000002=2512", "", "101"},
        {"4000000000000002=25122", "2", "101"},
        {"4000000000000002=251220", "20", "101"},
        {"4000000000000002=2512201", "201", "101"},
        {"4000000000000002=25122011234567890", "201", "201"},
        {"4000000000000002", "", ""},
    };
    // The callers read the third character to decide on the PIN: behind a shorter code the
    // output holds zero bytes, never what the buffer held before.
    const auto serviceCode = [](const char* track) {
        // Filled with a digit that no expected code contains, so bytes the function did not write
        // show up in the comparison.
        char code[4] = {'7', '7', '7', '7'};
        GetServiceCode(track, '1', code);
        return std::string(code, sizeof code);
    };
    // Pads to the full four bytes. The text must not be longer than 4 characters, or the unsigned
    // subtraction would wrap.
    const auto padded = [](const char* text) { return std::string(text) + std::string(4 - std::strlen(text), '\0'); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.track);
        UseLayout(CorvanetL0502Traits());
        EXPECT_EQ(serviceCode(c.track), padded(c.l0502));
        UseLayout(CorvanetL0503Traits());
        EXPECT_EQ(serviceCode(c.track), padded(c.l0503));
    }
}

// ----- field 48 -----------------------------------------------------------------------------------------

TEST_F(L0502Fields, SecurityCodeAreaHoldsTheFirstThreeCharacters)
{
    struct Case {
        const char* code;
        char flag;
        const char* l0502;
        const char* l0503;
    };
    // L0502 cuts the code to three characters or pads it with blanks and ignores the flag. Under
    // L0503 flag '1' puts "3  " in place of any code that is not empty, so 1234 and 12 look the
    // same.
    const Case cases[] = {
        {"1234", '1', "123", "3  "}, {"1234", '0', "123", "123"}, {"12", '1', "12 ", "3  "}, {"", '1', "   ", "   "},
    };
    for (const Case& c : cases) {
        for (bool l0502 : {true, false}) {
            UseLayout(l0502 ? CorvanetL0502Traits() : CorvanetL0503Traits());
            ClearTransactionContext();
            issuer_[52] = c.flag;
            FBSET(C().SecurityCode, c.code);
            const char* expected = l0502 ? c.l0502 : c.l0503;
            Built b = Field(BuildBit48d, 48);
            ASSERT_EQ(b.rc, 0);
            // The value starts with R1 and the three-character area follows. In the advice below
            // the same area lies at offset 4.
            EXPECT_EQ(Value(b).substr(0, 5), std::string("R1") + expected) << c.code << c.flag << l0502;
            b = Field(BuildBit48h, 48);
            ASSERT_EQ(b.rc, 0);
            EXPECT_EQ(Value(b).substr(4, 3), expected) << "code-25 advice " << c.code << c.flag << l0502;
        }
    }
}

// ----- field 47 -----------------------------------------------------------------------------------------

class L0502Bit47 : public L0502Fields {
protected:
    // The pinpad version makes BuildBit47a send sub-field 003. It sits in the context, so a test
    // that clears the context must set it again.
    void SetUp() override
    {
        L0502Fields::SetUp();
        FBSET(C().PinpadVersion, "107");
    }
    // A sub-field is a three-digit number, a three-digit length and the content. 021 counts the C
    // with nine blanks, the colon and P107 with six blanks.
    static std::string Sub003() { return "003021C         :P107      "; }
    // Neither copy writes a terminator, so the builder depends on EmvResultLength. The length must
    // not exceed the size of EmvResult.
    void SetEmvResult(size_t length)
    {
        std::memcpy(C().EmvResultKey, "000000123456030524", 18);
        std::memset(C().EmvResult, 'A', length);
        C().EmvResultLength = int(length);
    }
    void SetResponseCode(const char* code)
    {
        // Changes a decoded copy and encodes it back into slot 0, so the other log fields keep
        // their values.
        TransactionLogRecord r = Log();
        std::memcpy(r.responseCode, code, 2);
        EncodeLogRecord(r, Module().logRecord[0]);
    }
};

TEST_F(L0502Bit47, NoSecurityCodeSubFieldAndTheBuildsVersion)
{
    // With this flag and code the L0503 build does send 030003123, as checked below. Its absence
    // under L0502 is thus due to the layout and not to the input.
    issuer_[52] = '1';
    C().TrnCode = 48;
    FBSET(C().SecurityCode, "123");
    terminal_[71] = '1';
    const std::string l0502 = Value(Field(BuildBit47a, 47));
    EXPECT_EQ(l0502.find("030003"), std::string::npos) << l0502;
    // 060 announces 60 characters, of which the first two version texts, 15 characters each with
    // blanks, are compared.
    EXPECT_NE(l0502.find("026060" + std::string("6.1.0.28       6.1.0.28       ")), std::string::npos) << l0502;
    UseLayout(CorvanetL0503Traits());
    const std::string l0503 = Value(Field(BuildBit47a, 47));
    EXPECT_NE(l0503.find("030003123"), std::string::npos) << l0503;
    EXPECT_NE(l0503.find("026060" + std::string("6.1.1.21       6.1.1.21       ")), std::string::npos) << l0503;
}

TEST_F(L0502Bit47, SecondGacPieceOnlyWithAnApproval)
{
    SetEmvResult(10);
    // The length 028 is the 18 characters of EmvResultKey and the 10 of EmvResult.
    const std::string piece = "010028" "000000123456030524" + std::string(10, 'A');
    EXPECT_EQ(Value(Field(BuildBit47a, 47)), Sub003()) << "no response code yet";
    SetResponseCode("05");
    EXPECT_EQ(Value(Field(BuildBit47a, 47)), Sub003());
    SetResponseCode("00");
    EXPECT_EQ(Value(Field(BuildBit47a, 47)), Sub003() + piece);
    // The declined code is put back before the layout changes, so the piece appearing again shows
    // that L0503 does not look at the response code.
    SetResponseCode("05");
    UseLayout(CorvanetL0503Traits());
    EXPECT_EQ(Value(Field(BuildBit47a, 47)), Sub003() + piece);
}

TEST_F(L0502Bit47, Voucher025CarriesTag9F0BOfTheChipData)
{
    C().SecurityCodeWaived = 1;
    C().TrnCode = 48;
    FBSET(C().ProcessingCode, "183000");
    FBSET(C().ChipData, "9F3403420300" "9F0B0341424395020000");
    std::string v = Value(Field(BuildBit47a, 47));
    // Here the value is decoded: 414243 becomes ABC, and 003 counts those three characters and not
    // the six hex digits.
    EXPECT_NE(v.find(std::string("025003") + "ABC"), std::string::npos) << v;

    FBSET(C().ChipData, "9F3403420300" "95020000");
    v = Value(Field(BuildBit47a, 47));
    // This searches the whole text, so no other input of the test may bring the characters 025
    // into the field.
    EXPECT_EQ(v.find("025"), std::string::npos) << "no 9F0B, no 025: " << v;
}

TEST_F(L0502Bit47, TextsOverTheirBuffersAreLeftOutWhole)
{
    // The 0420: a 010 sub-field of 6 + 18 + 476 = 500 characters does not fit the 500-byte piece.
    struct Case {
        size_t emv;
        bool l0502;
        bool present;
    };
    // 475 gives 6 + 18 + 475 = 499 and fits with one character to spare. No pinpad version is set
    // after the clear, so dropping the 010 sub-field leaves nothing to send. BuildBit47b also gets
    // no approval code here and still sends 010.
    const Case cases[] = {{475, true, true}, {476, true, false}, {476, false, true}, {600, false, true}};
    for (const Case& c : cases) {
        UseLayout(c.l0502 ? CorvanetL0502Traits() : CorvanetL0503Traits());
        ClearTransactionContext();
        SetEmvResult(c.emv);
        const Built b = Field(BuildBit47b, 47);
        ASSERT_EQ(b.rc, 0);
        EXPECT_EQ(b.present, c.present) << c.emv << c.l0502;
        if (c.present) {
            EXPECT_NE(b.text.find("010"), std::string::npos);
        }
    }
    // The other requests: 600-byte pieces in a 1000-byte text.
    const Case requests[] = {{575, true, true}, {576, true, false}, {600, false, true}};
    for (const Case& c : requests) {
        UseLayout(c.l0502 ? CorvanetL0502Traits() : CorvanetL0503Traits());
        ClearTransactionContext();
        FBSET(C().PinpadVersion, "107");
        // BuildBit47a sends 010 under L0502 only with an approval. Without this code the long
        // result would be skipped and the limit never reached.
        SetResponseCode("00");
        SetEmvResult(c.emv);
        const Built b = Field(BuildBit47a, 47);
        ASSERT_EQ(b.rc, 0);
        EXPECT_EQ(b.present, c.present) << c.emv << c.l0502;
    }
    // Dropping the field does not fail the request, so this audit text is the trace it leaves.
    EXPECT_TRUE(Holds(AuditTexts(), "Bit 47 maior que o buffer, campo nao enviado"));
}

// ----- reply items -------------------------------------------------------------------------------------

TEST_F(L0502Fields, R11AsksFor9F0BBehindTheAidsList)
{
    SetAidTagList("9F335F24");
    uint8_t out[512];
    size_t n = BuildR11Field(out, sizeof out, "9F2701", 6, "00", '0', entry_, issuer_.c_str());
    // Four header bytes, 13 fixed characters, the six of the data, three length digits and a list
    // of 12, which is the AID's 8 and the 4 of 9F0B. Bytes 2 and 3 hold the size behind the
    // header, low byte first.
    ASSERT_EQ(n, 4u + 13 + 6 + 3 + 12);
    EXPECT_EQ(LoadLe16(out + 2), n - 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 4, n - 4), "R1100000069F2701000" "012" "9F335F249F0B");

    SetAidTagList("9F0B9F33");
    n = BuildR11Field(out, sizeof out, "", 0, "05", '1', entry_, issuer_.c_str());
    // The list already names 9F0B, so it is sent with its own length 008 and its own order.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 4, n - 4), "R111005000000" "008" "9F0B9F33");

    // Without a list the item ends after "000".
    SetAidTagList("");
    n = BuildR11Field(out, sizeof out, "9F2701", 6, "00", '0', entry_, issuer_.c_str());
    // An empty list is not filled with 9F0B alone: both the list and its length are missing. A
    // null issuer below ends the item the same way.
    EXPECT_EQ(n, 4u + 6 + 13);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 4, n - 4), "R1100000069F2701000");
    n = BuildR11Field(out, sizeof out, "", 0, "TM", '1', entry_, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 4, n - 4), "R1110TM000000");
}

TEST_F(L0502Fields, R21AsksForTheStrippedTags)
{
    SetAidTagList("9F335F24");
    entry_->tables.crypto = static_cast<char*>(NV_MemMallocZero(kCryptoRecordWidth + 1));
    std::memset(entry_->tables.crypto, ' ', kCryptoRecordWidth);
    entry_->tables.cryptoCount = 1;
    struct Case {
        int trace;
        const char* list;
        const char* sent;
    };
    // 9F33, 5F24 and 9F0B are added in this order where missing, and 8F last when the trace is on.
    // For 8F9F0B that adds 9F33 and 5F24: 6 + 8 = 14. Unlike R11, an empty list still asks for the
    // three tags.
    const Case cases[] = {
        {0, "9F335F24", "0129F335F249F0B"},
        {1, "9F335F24", "0149F335F249F0B8F"},
        {1, "8F9F0B", "0148F9F0B9F335F24"},
        {0, "", "0129F335F249F0B"},
    };
    for (const Case& c : cases) {
        SetAidTagList(c.list);
        TraceTagEmv(c.trace);
        uint8_t out[512];
        const size_t n = BuildR21Field(out, sizeof out, issuer_.c_str(), entry_, "099");
        // Must be an assertion: the lengths below are unsigned, and a shorter item would make the
        // subtraction wrap.
        ASSERT_GT(n, 4u + 3 + kR21BlockSize);
        EXPECT_EQ(LoadLe16(out + 2), n - 4);
        const std::string lists(reinterpret_cast<char*>(out) + 4 + 3 + kR21BlockSize, n - 4 - 3 - kR21BlockSize);
        EXPECT_EQ(lists, std::string(c.sent) + "000") << c.trace << c.list;
    }
}

}  // namespace

namespace {

// ----- a whole chip sale with the layout's tables ---------------------------------------------------

TEST_F(L0502Fields, ChipSaleSendsThePanSequenceAndOnlyTheListedTags)
{
    SetAidTagList("9F335F24");
    SetRequest({"TRN:48", "VALOR:12345"});
    TransactionContext& ctx = C();
    ctx.TrnCode = 48;
    ctx.SecurityCodeWaived = 1;
    FBSET(ctx.ProcessingCode, "003000");
    FBSET(ctx.CardData, "4111111111111111=2812201123400000");
    FBSET(ctx.Amount, "000000012345");
    FBSET(ctx.EntryMode, "051");
    FBSET(ctx.ChipSequenceNumber, "000");
    FBSET(ctx.PinpadSerial, "PP123456");
    // Six objects, 78 characters. 5F34 feeds field 23, and 9F0B is the one the AID list does not
    // name out of those it decides on; 9F34 is not in the list either but is sent.
    const std::string chip = "9F2608A1B2C3D4E5F60102" "5F340101" "9F3303E0F8C8" "9F0B03414243" "5F2403281231"
                             "9F3403420300";
    FBSET(ctx.ChipData, chip);
    SetLog("051", 48);

    std::string built;
    ASSERT_EQ(BuildHostRequest(48, &built), 0);
    // Bits 22 and 23 side by side, then field 55 without 5F34 and 9F0B.
    EXPECT_NE(built.find("2812" "051" "010" "06411111"), std::string::npos) << built;
    const std::string b55 = "9F2608A1B2C3D4E5F60102" "9F3303E0F8C8" "5F2403281231" "9F3403420300";
    // The four objects make 22 + 12 + 12 + 12 = 58 characters. The size is searched without a
    // leading zero, so it matches the tail of a three-digit length.
    EXPECT_NE(built.find(std::to_string(b55.size()) + b55), std::string::npos) << built;
    EXPECT_EQ(built.find("5F3401"), std::string::npos);
    EXPECT_EQ(built.find("9F0B"), std::string::npos);
    // 007 counts the seven characters of L0502NV, which ties the message to the layout that built
    // it.
    EXPECT_NE(built.find("007L0502NV020PP123456"), std::string::npos) << built;
    EXPECT_EQ(std::string(Complement().cardSequence, 3), "010");

    // The layout-L0503 tables send the stored value and the chip data as it stands.
    UseLayout(CorvanetL0503Traits());
    // The L0502 build took 5F34 out of the chip data and kept its value in the context. All three
    // inputs are put back, or the L0503 build would start from changed data.
    FBSET(ctx.ChipData, chip);
    FBSET(ctx.ChipSequenceNumber, "000");
    FBSET(ctx.PanSequenceNumber, "");
    SetLog("051", 48);
    std::string l3;
    ASSERT_EQ(BuildHostRequest(48, &l3), 0);
    EXPECT_NE(l3.find("2812" "051" "000" "06411111"), std::string::npos) << l3;
    EXPECT_NE(l3.find(std::to_string(chip.size()) + chip), std::string::npos) << l3;
}

}  // namespace
