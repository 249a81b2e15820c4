// The host message tables as data: the field definitions, the 36 request definitions and the 6
// confirmation definitions of layout L0503 against the rows the layout declares, the rules every
// table keeps, and the lookups.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "montamsg.h"
#include "montamsg_tables.h"

namespace {

// The layout's field formats, runs of equal bits merged, as written in the layout document.
struct FieldRun {
    // A single bit or an inclusive range. The field test reads the start with std::stoi, which
    // stops at the dash, and the end from the text behind it: "4-6" gives 4 and 6.
    const char* bits;
    // Key into the map of KindOf; a spelling that is not in the map makes map::at throw, which
    // fails the test.
    const char* kind;
    const char* type;
    // For "b" rows the number counts bits, not characters: 64 stands for 8 bytes, which go out as
    // 16 hexadecimal characters.
    int maxLength;
};
// The rows must stay ascending, without gap or overlap, from bit 1 to bit 128, because the field
// test follows them with a running counter: after "4-6" the next row has to start at 7.
const FieldRun kFieldRuns[] = {
    {"1", "fixed", "b", 64},
    {"2", "LLVAR", "an", 24},
    {"3", "fixed", "n", 6},
    {"4-6", "fixed", "n", 12},
    {"7", "MMDDhhmmss", "n", 10},
    {"8-10", "fixed", "n", 8},
    {"11", "fixed", "n", 6},
    {"12", "hhmmss", "n", 6},
    {"13", "MMDD", "n", 4},
    {"14", "YYMM", "n", 4},
    {"15-17", "MMDD", "n", 4},
    {"18", "fixed", "n", 4},
    {"19-24", "fixed", "n", 3},
    {"25-26", "fixed", "n", 2},
    {"27", "fixed", "n", 1},
    {"28-31", "fixed", "an", 9},
    {"32-33", "LLVAR", "n", 11},
    {"34", "LLVAR", "ans", 28},
    {"35", "LLVAR", "z", 37},
    {"36", "LLLVAR", "z", 104},
    {"37", "fixed", "an", 12},
    {"38", "fixed", "an", 6},
    {"39", "fixed", "an", 2},
    {"40", "fixed", "an", 3},
    {"41", "fixed", "ans", 8},
    {"42", "fixed", "ans", 15},
    {"43", "fixed", "ans", 40},
    {"44", "LLVAR", "ans", 25},
    {"45", "LLVAR", "ans", 84},
    {"46-48", "LLLVAR", "ans", 999},
    {"49-51", "fixed", "n", 3},
    {"52", "fixed", "b", 64},
    {"53", "fixed", "n", 16},
    {"54", "LLVAR", "ans", 120},
    {"55-60", "LLLVAR", "ans", 999},
    {"61", "LLLVAR", "an", 999},
    {"62-63", "LLLVAR", "ans", 999},
    {"64", "fixed", "b", 64},
    {"65", "fixed", "b", 1},
    {"66", "fixed", "n", 1},
    {"67", "fixed", "n", 2},
    {"68-70", "fixed", "n", 3},
    {"71-72", "fixed", "n", 4},
    {"73", "fixed", "n", 6},
    {"74-81", "fixed", "n", 10},
    {"82-85", "fixed", "n", 12},
    {"86-89", "fixed", "n", 16},
    {"90", "fixed", "n", 42},
    {"91", "fixed", "an", 1},
    {"92", "fixed", "an", 2},
    {"93", "fixed", "an", 5},
    {"94", "fixed", "an", 7},
    {"95", "fixed", "an", 42},
    {"96", "fixed", "b", 64},
    {"97", "fixed", "an", 17},
    {"98", "fixed", "ans", 25},
    {"99-100", "LLVAR", "n", 11},
    {"101", "LLVAR", "ans", 17},
    {"102-103", "LLVAR", "ans", 28},
    {"104", "LLLVAR", "ans", 100},
    {"105-127", "LLLVAR", "ans", 999},
    {"128", "fixed", "b", 64},
};

// The request rows: index, code, MTI, processing code, bits (letter = builder variant, '*' = the
// slot takes the next request field).
struct RequestRow {
    // Position in the request table, which decides the definition this row is compared with. Use
    // each index once: the test looks only at the entries named here.
    int index;
    // Not a unique key: entries 14, 15, 16 and 29 have code 0. A lookup by code 0 stops at 14, so
    // the others are found by their MTI.
    int code;
    const char* mti;
    // Compared as text, so leading zeros count; "" means that the definition has no processing
    // code.
    const char* processingCode;
    // The order of the tokens is the order of the slots, since ExpectSlots compares them by
    // position.
    const char* bits;
};
// The order of the entries matters beyond this comparison: a lookup by MTI returns the first
// match, so "0200" leads to entry 4 although 5 to 10, 24 and 28 have it too. Entries 12 and 13
// have the same slots and differ only in their code, 54 and 55.
const RequestRow kRequestRows[] = {
    {0, 12, "0800", "", "1 7a 11a 42a 48a 70a 123"},
    {1, 105, "0800", "990000", "1 3a 7a 11a 42a 63a 70b"},
    {2, 106, "0800", "910000", "1 3a 7a 11a 41a 42b 48b 123 124a"},
    {3, 107, "9600", "", "1 7a 11a 41a 42b 47a 48c 123 124a"},
    {4, 48, "0200", "003000", "1 3a 4a 7a 11a 12a 13a 14a 22a 23a 32a 35a 41a 42b 45 47a 48d 49a 52a 55a 61a 63b 123 124b*"},
    {5, 50, "0200", "003000", "1 2a 3a 4a 7a 11a 12a 13a 14b 22a 23a 32a 41a 42b 47a 48d 49a 52a 55a 61a 123 124b*"},
    {6, 56, "0200", "003800", "1 2b 3b 4a 7a 11a 12a 13a 14a 22b 23a 32a 35b 41a 42b 45 47a 48d 49a 52b 55a 61a 63b 67a 123 124b*"},
    {7, 32, "0200", "002000", "1 3b 4b 7a 11a 12a 13a 14a 22a 23a 32a 35a 41a 42a 45 47a 48e 49a 52c 54a 55a 61a 63b 123 124b*"},
    {8, 34, "0200", "002900", "1 3a 4a 7a 11a 12a 13a 14a 15a 22a 23a 32a 35a 41a 42a 45 47a 48e 49a 52c 55a 61a 63b 123 124b*"},
    {9, 40, "0200", "173000", "1 3a 4a 7a 11a 12a 13a 14a 15b 22a 32a 35a 41a 42a 45 47a 48e 49a 52c 61a 63b 67b 123 124b*"},
    {10, 36, "0200", "002000", "1 3a 4a 7a 11a 12a 13a 14a 22a 23a 32a 35a 41a 42a 45 47a 48e 49a 52c 55a 61a 63b 67a 123 124b*"},
    {11, 35, "0400", "200020", "1 3b 4b 7a 11a 12a 13a 14c 22c 32a 39a 41a 42a 47a 49a 54b 61a 90a 123 124b*"},
    {12, 54, "0400", "200030", "1 3a 4a 7a 11a 12a 13a 14c 22c 32a 39a 41a 42c 47a 49a 61a 90a 123 124b*"},
    {13, 55, "0400", "200030", "1 3a 4a 7a 11a 12a 13a 14c 22c 32a 39a 41a 42c 47a 49a 61a 90a 123 124b*"},
    {14, 0, "0420", "", "1 3c 4c 7a 11b 12b 13b 14d 22d 32b 39b 41b 42d 47b 48f 49b 54c 61b 62a 90b 123 124c"},
    {15, 0, "9300", "", "1 3c 4c 7a 11b 12b 13b 22d 32b 39b 41b 42d 47c 49b 61b 90b 123 124c"},
    {16, 0, "0610", "", "1 7a 11c 12c 13c 39c 42e 47d 123 125 127a"},
    {17, 99, "9060", "", "1 7a 11a 41a 42a 61a 123 124b*"},
    {18, 58, "0400", "200030", "1 3a 4a 7a 11a 12a 13a 14c 22c 32a 39a 41a 42c 49a 61a 90c 123 124b* 127b"},
    {19, 39, "0100", "383000", "1 3a 4a 7a 11a 12a 13a 15b 22a 32a 35a 41a 42a 45 47a 48e 49a 52c 61a 63b 67b 123 124b*"},
    {20, 18, "0100", "003000", "1 2b 3a 4a 7a 11a 12a 13a 14a 22b 23a 32a 35b 41a 42a 45 47a 48d 49a 52d 55a 61a 63b 123 124b*"},
    {21, 26, "0400", "003000", "1 2a 3a 4a 7a 11a 12a 13a 14e 22b 32a 39a 41a 42a 47a 48g 49a 52d 61a 90d 123 124b*"},
    {22, 25, "0220", "003000", "1 2b 3a 4a 7a 11a 12a 13a 14f 22b 23a 32a 35b 41a 42a 45 47a 48h 49a 52d 55a 61a 63b 67a 123 124b*"},
    {23, 27, "0400", "003000", "1 2a 3a 4a 7a 11a 12a 13a 14g 22c 32a 39a 41a 42a 47a 48g 49a 52d 61a 90d 123 124b*"},
    {24, 160, "0200", "009000", "1 2b 3a 4a 7a 11a 12a 13a 14a 22e 32c 35b 41a 42a 45 47a 48i 49a 52d 61a 62b 63b 123 124b*"},
    {25, 175, "0400", "019000", "1 3b 4a 7a 11a 12a 13a 14c 22c 32a 39a 41a 42a 47a 49a 61a 62c 90e 123 124b*"},
    {26, 170, "0100", "399000", "1 2b 3a 4a 7a 11a 12a 13a 14a 22e 32c 35b 41a 42a 45 47a 48i 49a 52d 61a 62b 63b 123 124b*"},
    {27, 22, "0100", "393000", "1 2a 3a 4d 7a 11a 12a 13a 14b 22f 32a 41a 42a 47a 48j 49a 61a 123 124b*"},
    {28, 64, "0200", "002800", "1 3a 4a 7a 11a 12a 13a 22a 23a 32a 35c 41a 42a 47a 48k 49a 52c 55a 61a 63b 123 124b*"},
    {29, 0, "9200", "900800", "1 3a 4a 7a 11a 12a 13a 22a 41a 42a 47a 48l 49a 61a 123 124b*"},
    {30, 100, "9500", "", "1 7a 11a 41a 42a 61a 123"},
    {31, 65, "0400", "280020", "1 3a 4a 7a 11a 12a 13a 22a 32a 39a 41a 42a 47a 48m 49a 61a 90a 123 124b*"},
    {32, 130, "0220", "000000", "1 3d 4a 7a 11a 12a 13a 14a 22a 23a 32a 35d 38a 39d 41a 42a 47e 48n 49a 55b 60a 61d 67a 123 124b*"},
    {33, 131, "0220", "000000", "1 3e 4e 7b 11d 12d 13d 14h 22g 23b 32d 35e 38b 39e 41c 42f 47f 48o 49c 55c 60b 61c 67c 123 124d* 127c"},
    {34, 103, "0800", "940000", "1 3a 11a 41a 42b 47g 123 124b"},
    {35, 109, "9080", "", "1 3b 4d 7a 11a 12a 13a 14b 15a 22a 32a 35c 41a 42a 47a 48p 49a 52d 55a 61a 63b 123 124b*"},
};

// There is no transaction code here because confirmations are looked up by MTI alone, so the MTIs
// have to differ from row to row.
struct ConfirmationRow {
    int index;
    const char* mti;
    const char* bits;
};
// No token has a '*': every confirmation slot is expected with kIsoNoValue.
const ConfirmationRow kConfirmationRows[] = {
    {0, "0202", "1 3f 4f 7a 11e 15c 22h 32e 39f 41d 42g 47h 49a 62d 127d"},
    {1, "9062", "1 7a 11e 15c 39f 42g 123 127d"},
    {2, "0222", "1 3f 4f 7a 11e 15c 22h 32e 39f 41d 42g 47h 49a 127d"},
    {3, "9502", "1 7a 11e 15c 39f 42g 123 124e 127d"},
    {4, "9202", "1 3f 4f 7a 11e 15c 39f 41d 42g 49a 123 124e 127d"},
    {5, "9092", "1 3f 4d 7a 11e 15c 22h 32e 39f 41d 42g 47h 49a 127d"},
};
// Builder of each variant tag, from the builder list itself; "1" is the request builder's own,
// and entry 33's "38b" is its stored-NSU builder 11d.
const std::map<std::string, IsoFieldBuilderFn>& BuilderByTag()
{
    // Filled once, on the first call; later calls share the same map.
    static const std::map<std::string, IsoFieldBuilderFn> map = [] {
        std::map<std::string, IsoFieldBuilderFn> m;
// The two stringized arguments join into one key, while the token pasting names the function: 48
// and d give "48d" and BuildBit48d. An empty variant adds nothing to the key, which gives bare
// tags such as "45".
#define CORVANET_TAG_ENTRY(bit, variant) m[#bit #variant] = BuildBit##bit##variant;
        CORVANET_L0503_FIELD_BUILDERS(CORVANET_TAG_ENTRY)
#undef CORVANET_TAG_ENTRY
        m["1"] = BuildBit1;
        m["38b"] = BuildBit11d;
        return m;
    }();
    return map;
}

// One parsed token. "124b*" becomes bit 124, kIsoValueFromRequest and tag "124b"; "45" becomes bit
// 45, kIsoNoValue and tag "45".
struct ExpectedSlot {
    int bit;
    uint8_t valueFlag;
    std::string tag;
};

// Splits the text at blanks and keeps the order of the tokens.
std::vector<ExpectedSlot> ParseBits(const char* bits)
{
    std::vector<ExpectedSlot> out;
    std::istringstream in(bits);
    std::string token;
    while (in >> token) {
        ExpectedSlot s;
        s.valueFlag = kIsoNoValue;
        // The star has to come off before the tag is stored, as the keys of BuilderByTag have
        // none. The stream yields no empty token, so back() has a character to read.
        if (token.back() == '*') {
            s.valueFlag = kIsoValueFromRequest;
            token.pop_back();
        }
        s.tag = token;
        // std::stoi stops at the variant letter, so "48d" gives 48; a token that starts with a
        // letter would throw.
        s.bit = std::stoi(token);
        out.push_back(s);
    }
    return out;
}

// Compares slot by slot, so a wrong order fails as well as a wrong builder. A failed ASSERT leaves
// only this function: the calling test goes on with its next row.
void ExpectSlots(const IsoFieldBuilder* slots, int count, const char* bits, const std::string& what)
{
    const std::vector<ExpectedSlot> expected = ParseBits(bits);
    // Checked first, so that the loop reads no slot beyond the definition's count.
    ASSERT_EQ(size_t(count), expected.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(what + " slot " + expected[i].tag);
        EXPECT_EQ(slots[i].bit, expected[i].bit);
        EXPECT_EQ(slots[i].valueFlag, expected[i].valueFlag);
        auto it = BuilderByTag().find(expected[i].tag);
        // Stops at a tag that has no builder, before the iterator is dereferenced below.
        ASSERT_NE(it, BuilderByTag().end());
        // The function pointer is what tells variants apart: 42a and 42c agree in bit and flag.
        EXPECT_EQ(slots[i].builder, it->second);
    }
}

uint8_t KindOf(const std::string& k)
{
    static const std::map<std::string, uint8_t> m = {{"fixed", kIsoFixed},   {"LLVAR", kIsoLlvar},
                                                     {"LLLVAR", kIsoLllvar}, {"MMDD", kIsoMmdd},
                                                     {"hhmmss", kIsoHhmmss}, {"MMDDhhmmss", kIsoMmddhhmmss},
                                                     {"YYMM", kIsoYymm}};
    return m.at(k);
}

uint8_t TypeOf(const std::string& t)
{
    // Takes "a" as well, although no row of kFieldRuns uses it.
    static const std::map<std::string, uint8_t> m = {{"b", kIsoBinary},        {"n", kIsoNumeric},
                                                     {"a", kIsoAlpha},         {"an", kIsoAlphaNumeric},
                                                     {"ans", kIsoAnyPrintable}, {"z", kIsoTrack}};
    return m.at(t);
}

TEST(HostTables, FieldDefinitionsAreTheLayoutsFormats)
{
    const HostMessageTables& t = CorvanetL0503HostTables();
    ASSERT_EQ(t.fieldCount, kIsoFieldCount);
    // Compares addresses, not contents: the layout has to use the shared field array itself, not a
    // copy of it.
    ASSERT_EQ(t.fields, IsoFieldDefinitions());
    int next = 1;
    for (const FieldRun& run : kFieldRuns) {
        const std::string bits = run.bits;
        const size_t dash = bits.find('-');
        const int from = std::stoi(bits);
        // Without a dash the run is one bit long: "11" gives 11 to 11.
        const int to = dash == std::string::npos ? from : std::stoi(bits.substr(dash + 1));
        ASSERT_EQ(from, next) << "runs cover every bit once";
        for (int bit = from; bit <= to; ++bit, ++next) {
            SCOPED_TRACE("bit " + std::to_string(bit));
            // Bit n is at index n - 1, the position the loop checks through d.bit.
            const IsoFieldDefinition& d = t.fields[bit - 1];
            EXPECT_EQ(d.bit, bit);
            EXPECT_EQ(d.formatKind, KindOf(run.kind));
            EXPECT_EQ(d.dataType, TypeOf(run.type));
            EXPECT_EQ(d.maxLength, run.maxLength);
            EXPECT_EQ(d.reserved, 0);
        }
    }
    // Catches a list that ends too early: after bit 128 the counter stands at 129.
    EXPECT_EQ(next, kIsoFieldCount + 1);
}

TEST(HostTables, RequestDefinitionsAreTheLayoutsRows)
{
    const HostMessageTables& t = CorvanetL0503HostTables();
    ASSERT_EQ(t.requestCount, kL0503RequestCount);
    // A definition added to the layout fails here until it gets its own row, instead of going
    // unchecked.
    ASSERT_EQ(std::size(kRequestRows), size_t(kL0503RequestCount));
    for (const RequestRow& row : kRequestRows) {
        const std::string what = "request " + std::to_string(row.index);
        const IsoRequestDefinition& d = t.requests[row.index];
        EXPECT_EQ(d.code, row.code) << what;
        EXPECT_STREQ(d.mti, row.mti) << what;
        EXPECT_STREQ(d.processingCode, row.processingCode) << what;
        ExpectSlots(d.fields, d.fieldCount, row.bits, what);
    }
}

TEST(HostTables, ConfirmationDefinitionsAreTheLayoutsRows)
{
    const HostMessageTables& t = CorvanetL0503HostTables();
    ASSERT_EQ(t.confirmationCount, kL0503ConfirmationCount);
    ASSERT_EQ(std::size(kConfirmationRows), size_t(kL0503ConfirmationCount));
    for (const ConfirmationRow& row : kConfirmationRows) {
        const std::string what = "confirmation " + std::to_string(row.index);
        const IsoConfirmationDefinition& d = t.confirmations[row.index];
        EXPECT_STREQ(d.mti, row.mti) << what;
        ExpectSlots(d.fields, d.fieldCount, row.bits, what);
    }
}

// What the builder relies on: bit 1 first, bits strictly ascending (wire order), at most 32
// slots, every bit defined, 4-digit MTIs and empty or 6-digit processing codes.
void ExpectWellFormed(const IsoFieldBuilder* slots, int count, const char* mti, const std::string& what)
{
    SCOPED_TRACE(what);
    // Both limits are asserted before any slot is read: slots[0] needs at least one, and the loop
    // runs up to count.
    ASSERT_GE(count, 1);
    ASSERT_LE(count, kIsoMaxSlots);
    EXPECT_EQ(slots[0].bit, 1);
    for (int i = 0; i < count; ++i) {
        int index = -1;
        // Searches the tables passed in, so the result does not depend on which tables are active.
        EXPECT_EQ(FindFieldDefinitionIn(CorvanetL0503HostTables(), slots[i].bit, &index), 1);
        EXPECT_NE(slots[i].builder, nullptr);
        if (i > 0) {
            // Strictly greater also rules out a repeated bit: 41, 42 passes, 42, 42 does not.
            EXPECT_GT(slots[i].bit, slots[i - 1].bit);
        }
    }
    // The length is asserted first because the next loop reads four characters.
    ASSERT_EQ(std::strlen(mti), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(mti[i] >= '0' && mti[i] <= '9');
}

TEST(HostTables, EveryDefinitionIsWellFormed)
{
    const HostMessageTables& t = CorvanetL0503HostTables();
    // Walks the tables themselves, not the rows above, so the rules are checked for each entry by
    // the table's own count.
    for (int i = 0; i < t.requestCount; ++i) {
        const IsoRequestDefinition& d = t.requests[i];
        ExpectWellFormed(d.fields, d.fieldCount, d.mti, "request " + std::to_string(i));
        const size_t pc = std::strlen(d.processingCode);
        EXPECT_TRUE(pc == 0 || pc == 6) << i;
    }
    for (int i = 0; i < t.confirmationCount; ++i) {
        const IsoConfirmationDefinition& d = t.confirmations[i];
        ExpectWellFormed(d.fields, d.fieldCount, d.mti, "confirmation " + std::to_string(i));
    }
}

bool HasBit(const IsoConfirmationDefinition& d, int bit)
{
    // Looks only at the first fieldCount slots, the ones in use.
    for (int i = 0; i < d.fieldCount; ++i) {
        if (d.fields[i].bit == bit) return true;
    }
    return false;
}

TEST(HostTables, ConfirmationsDifferOnlyWhereTheLayoutSays)
{
    const HostMessageTables& t = CorvanetL0503HostTables();
    const IsoConfirmationDefinition& c0202 = t.confirmations[0];
    const IsoConfirmationDefinition& c0222 = t.confirmations[2];
    EXPECT_TRUE(HasBit(c0202, 62));
    EXPECT_FALSE(HasBit(c0202, 123));
    EXPECT_FALSE(HasBit(c0222, 62));
    // 0222 is 0202 without bit 62, slot for slot.
    int j = 0;
    // i walks the 0202 slots and j the 0222 slots; j stands still when bit 62 is skipped, so the
    // later slots still pair up, such as bit 127 at i = 14 with j = 13.
    for (int i = 0; i < c0202.fieldCount; ++i) {
        if (c0202.fields[i].bit == 62) continue;
        ASSERT_LT(j, c0222.fieldCount);
        EXPECT_EQ(c0202.fields[i].bit, c0222.fields[j].bit);
        EXPECT_EQ(c0202.fields[i].builder, c0222.fields[j].builder);
        ++j;
    }
    // Shows that 0222 has no extra slots at its end: 15 slots less bit 62 leave 14.
    EXPECT_EQ(j, c0222.fieldCount);
}

TEST(HostTables, OfflineAdviceUsesTheStoredNsuForBit38)
{
    const IsoRequestDefinition& d = CorvanetL0503HostTables().requests[33];
    IsoFieldBuilderFn bit11 = nullptr, bit38 = nullptr;
    for (int i = 0; i < d.fieldCount; ++i) {
        if (d.fields[i].bit == 11) bit11 = d.fields[i].builder;
        if (d.fields[i].bit == 38) bit38 = d.fields[i].builder;
    }
    // Needed before the comparison: if both bits were absent, two null pointers would compare
    // equal and the test would pass.
    ASSERT_NE(bit11, nullptr);
    EXPECT_EQ(bit38, bit11);
}

TEST(HostTables, RequestLookups)
{
    // The lookups below take no table argument and search the active tables; null selects the
    // built-in ones, whose indexes are expected here.
    SetHostMessageTables(nullptr);
    struct Case {
        // 1 when the key is an MTI text, 0 when its first byte is the transaction code.
        int byMti;
        // A std::string, because it can hold the single zero byte of code 0, which a plain literal
        // could not tell from an empty text.
        std::string key;
        int found;
        int index;
    };
    // The codes above 127 check that the lookup compares unsigned bytes: where char is signed,
    // char(131) is -125, yet entry 33 has to be found.
    const Case cases[] = {
        {1, "0200", 1, 4},          // the first 0200 wins
        {1, "0800", 1, 0},
        {1, "0610", 1, 16},         // entries of code 0 are reached by MTI
        {1, "0420", 1, 14},
        {1, "9300", 1, 15},
        {1, "9200", 1, 29},
        {1, "9610", 0, -1},
        {1, "02", 0, -1},           // shorter than an MTI
        {0, std::string(1, '\0'), 1, 14},  // code 0 finds the reversal
        {0, std::string(1, char(48)), 1, 4},
        {0, std::string(1, char(131)), 1, 33},
        {0, std::string(1, char(109)), 1, 35},
        {0, std::string(1, char(200)), 0, -1},
    };
    for (const Case& c : cases) {
        int index = -1;
        // The cast to uint8_t makes a failure print code 131 as 131, not as a negative number.
        EXPECT_EQ(FindRequestDefinition(c.byMti, c.key.c_str(), &index), c.found) << c.byMti << " " << int(uint8_t(c.key[0]));
        EXPECT_EQ(index, c.index) << c.key;
    }
}

TEST(HostTables, FieldAndConfirmationLookups)
{
    SetHostMessageTables(nullptr);
    for (int bit = 1; bit <= kIsoFieldCount; ++bit) {
        int index = -1;
        ASSERT_EQ(FindFieldDefinition(bit, &index), 1) << bit;
        EXPECT_EQ(IsoFieldDefinitions()[index].bit, bit);
    }
    // A value no lookup would return, so finding it unchanged after bits 0 and 129 shows that a
    // miss leaves the caller's index alone.
    int index = -7;
    EXPECT_EQ(FindFieldDefinition(0, &index), 0);
    EXPECT_EQ(FindFieldDefinition(129, &index), 0);
    EXPECT_EQ(index, -7);

    // The -1 rows are misses. "020" and "02020" show that the whole four-character MTI has to
    // match, not a prefix; "0200" is a request MTI without a confirmation.
    const std::pair<const char*, int> confirmations[] = {{"0202", 0}, {"9062", 1}, {"0222", 2},
                                                         {"9502", 3}, {"9202", 4}, {"9092", 5},
                                                         {"020", -1}, {"02020", -1}, {"0200", -1}};
    for (const auto& [mti, expected] : confirmations) {
        int i = -1;
        EXPECT_EQ(FindConfirmationDefinition(mti, &i), expected >= 0 ? 1 : 0) << mti;
        EXPECT_EQ(i, expected) << mti;
    }
}

}  // namespace
