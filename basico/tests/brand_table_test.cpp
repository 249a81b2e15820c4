// Tests of the card-brand table: the switch, the loading retried after a failure, the range rules
// of the keys, the narrowest range first, the credit and debit lists and the refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "brand_table.h"
#include "nv_inifile.h"
#include "nv_test_support.h"

namespace {

class BrandTableTest : public nvtest::ScratchDirTest {
protected:
    BrandTableTest() : ScratchDirTest("brandtable") {}
    void SetUp() override
    {
        ScratchDirTest::SetUp();
        // The table is kept between tests, so each one starts with nothing loaded.
        ResetBrandTableForTest();
    }
    void TearDown() override
    {
        ResetBrandTableForTest();
        // Drops the selected path before the scratch directory it points into is torn down.
        SetBrandTableFile(nullptr);
        NV_InifileCacheClear();
        ScratchDirTest::TearDown();
    }
    // Writes the table file (a new name each time, so no cached copy stands in) and selects it.
    std::string UseTable(const std::string& text)
    {
        // The counter gives bandeiras0.ini, bandeiras1.ini and so on within one test.
        const std::string path = Path("bandeiras" + std::to_string(files_++) + ".ini");
        EXPECT_TRUE(nvtest::WriteFile(path, text));
        EXPECT_EQ(SetBrandTableFile(path.c_str()), 0);
        // Forgets what was loaded from the previous file, so the next lookup reads the one just
        // selected. The path is returned for tests that change the file later.
        ResetBrandTableForTest();
        return path;
    }

    int files_ = 0;
};

// The ranges overlap on purpose: 4000-4000 lies inside 4-4, and the debit range 50-50 shares
// numbers with the credit range 5?1-5?1. Codes 3, 4, 5 and 12 have no name.
const char kTable[] =
    "[Geral]\n"
    "HabilitaBandeira=1\n"
    "[Credito]\n"
    "4-4=00001\n"
    "4000-4000=00002\n"
    "5?1-5?1=00003\n"
    "6011-=00004\n"
    "-65=00005\n"
    "[Debito]\n"
    "4-4=00011\n"
    "50-50=00012\n"
    "[NomeBandeira]\n"
    "00001=VISA\n"
    "00002=VISA ELECTRON\n"
    "00011=VISA DEBITO\n";

TEST_F(BrandTableTest, SwitchedOffUntilEnabledThenLoadsOnNextLookup)
{
    const std::string path = UseTable("[Geral]\nHabilitaBandeira=0\n[Credito]\n4-4=00001\n");
    EXPECT_EQ(IsBrandTableEnabled(), 0);
    // A failed load reports 1 and is not remembered as done.
    EXPECT_EQ(InitBrandTableOnce(), 1);
    EXPECT_EQ(FindBrandCode("4111111111111111", kBrandCredit), -1);
    BrandRange entry;
    // With the table off, FindBrand gives 1 where FindBrandCode gives -1.
    EXPECT_EQ(FindBrand("4111111111111111", &entry, kBrandCredit), 1);

    // The switch is changed in the file without a reset, so the match below proves that the lookup
    // itself tried the load again.
    ASSERT_EQ(NV_InifileWriteString("Geral", "HabilitaBandeira", "1", path.c_str()), 1);
    EXPECT_EQ(IsBrandTableEnabled(), 1);
    EXPECT_EQ(FindBrandCode("4111111111111111", kBrandCredit), 1);
    EXPECT_EQ(InitBrandTableOnce(), 0);
}

TEST_F(BrandTableTest, SwitchMustBeExactlyOne)
{
    // "1 x" and "11" begin with the right digit and still count as off: the whole value is
    // compared.
    for (const char* value : {"0", "2", "1 x", "11", "yes", ""}) {
        SCOPED_TRACE(value);
        UseTable(std::string("[Geral]\nHabilitaBandeira=") + value + "\n");
        EXPECT_EQ(IsBrandTableEnabled(), 0);
    }
    UseTable("[Credito]\n4-4=00001\n");  // no switch at all
    EXPECT_EQ(IsBrandTableEnabled(), 0);
    // Section and key names are found whatever their case.
    UseTable("[GERAL]\nhabilitabandeira=1\n");
    EXPECT_EQ(IsBrandTableEnabled(), 1);
}

TEST_F(BrandTableTest, NarrowestRangeWinsAndEntriesCarryTheirNames)
{
    UseTable(kTable);
    BrandRange entry;
    // The card lies in both 4-4 and 4000-4000. The second spans 100,000 numbers against 100
    // million, so code 2 wins although it comes later in the file.
    ASSERT_EQ(FindBrand("400012345", &entry, kBrandCredit), 0);
    EXPECT_EQ(entry.code, 2);
    EXPECT_EQ(entry.low, 400000000u);
    EXPECT_EQ(entry.high, 400099999u);
    EXPECT_STREQ(entry.name, "VISA ELECTRON");

    // Only the first nine digits, 412345678, take part in the comparison.
    ASSERT_EQ(FindBrand("4123456789012345", &entry, kBrandCredit), 0);
    EXPECT_EQ(entry.code, 1);
    EXPECT_EQ(entry.low, 400000000u);
    EXPECT_EQ(entry.high, 499999999u);
    EXPECT_STREQ(entry.name, "VISA");

    ASSERT_EQ(FindBrand("501000000", &entry, kBrandCredit), 0);
    EXPECT_EQ(entry.code, 3);
    EXPECT_STREQ(entry.name, "");  // no name given
}

TEST_F(BrandTableTest, RangeKeyRules)
{
    struct Case {
        const char* key;
        uint32_t low, high;
    };
    const Case cases[] = {
        {"4-4", 400000000u, 499999999u},
        {"5?1-5?1", 501000000u, 591999999u},
        {"6011-", 601100000u, 601199999u},       // empty end: the start's text
        {"-65", 650000000u, 659999999u},         // empty start: the end's text
        {"123456789-123456789", 123456789u, 123456789u},
        {" 36 - 38 ", 360000000u, 389999999u},    // blanks around the sides
        {"?-?", 0u, 999999999u},
        {"301", 301000000u, 301999999u},         // no '-': one prefix
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // Every key gets a table of its own, so no other range can answer for it.
        UseTable(std::string("[Geral]\nHabilitaBandeira=1\n[Debito]\n") + c.key + "=00042\n");
        char card[16];
        // Nine digits with leading zeros turn the low bound 0 into "000000000". Looking up the low
        // bound itself also shows that the start belongs to the range.
        std::snprintf(card, sizeof card, "%09u", c.low);
        BrandRange entry = {};
        ASSERT_EQ(FindBrand(card, &entry, kBrandDebit), 0);
        EXPECT_EQ(entry.code, 42);
        EXPECT_EQ(entry.low, c.low);
        EXPECT_EQ(entry.high, c.high);
    }
}

TEST_F(BrandTableTest, BadPairsAreLeftOutWithoutHarmingTheOthers)
{
    UseTable(
        "[Geral]\nHabilitaBandeira=1\n"
        "[Credito]\n"
        "4-4=0001\n"                      // 4-digit code
        "6-5=00002\n"                     // start above its end
        "1234567890-1234567890=00003\n"   // 10 digits
        "3A-3B=00004\n"                   // not digits
        "7-7=0000X\n"                     // code with a letter
        "8-8=000099\n"                    // 6-digit code
        "1234567-12345678901234=00005\n"  // key longer than 21 characters
        "-=00006\n"                       // neither side
        "9-9=00009\n");
    // The good pair stands last, so this match shows that the bad ones before it did not stop the
    // reading.
    EXPECT_EQ(FindBrandCode("900000000", kBrandCredit), 9);
    // One card for each bad pair, in the order of the lines, chosen from the range the pair would
    // cover if it were accepted. For 6-5 that is 550000000, between the two prefixes.
    for (const char* card : {"411111111", "550000000", "123456789", "300000000", "700000000",
                             "800000000", "123456700", "000000000"}) {
        SCOPED_TRACE(card);
        EXPECT_EQ(FindBrandCode(card, kBrandCredit), -2);
    }
}

TEST_F(BrandTableTest, ShortCardNumberIsFilledWithZeros)
{
    // The first range holds a single number, so only a card filled up to exactly 400012340 can
    // give code 7.
    UseTable("[Geral]\nHabilitaBandeira=1\n[Credito]\n400012340-400012340=00007\n4-4=00001\n");
    EXPECT_EQ(FindBrandCode("40001234", kBrandCredit), 7);   // 8 digits: 400012340
    EXPECT_EQ(FindBrandCode("400012341", kBrandCredit), 1);
    // One digit becomes 400000000, which only 4-4 contains.
    EXPECT_EQ(FindBrandCode("4", kBrandCredit), 1);
    EXPECT_EQ(FindBrandCode("", kBrandCredit), -2);          // 000000000
}

TEST_F(BrandTableTest, ListsSelectedByFlagsCreditFirst)
{
    UseTable(kTable);
    EXPECT_EQ(FindBrandCode("411111111", kBrandCredit), 1);
    EXPECT_EQ(FindBrandCode("411111111", kBrandDebit), 11);
    EXPECT_EQ(FindBrandCode("411111111", kBrandCredit | kBrandDebit), 1);
    EXPECT_EQ(FindBrandCode("501234567", kBrandDebit), 12);
    // The order of the lists counts before the width: debit 50-50 is the narrower range here, yet
    // the credit match is returned. The debit list is searched only when credit has none, as for
    // 500999999, just below 501000000.
    EXPECT_EQ(FindBrandCode("501234567", kBrandCredit | kBrandDebit), 3);
    EXPECT_EQ(FindBrandCode("500999999", kBrandCredit | kBrandDebit), 12);  // credit has no range for it
    // With no list selected the answer is the same as for no match.
    EXPECT_EQ(FindBrandCode("411111111", 0), -2);
}

TEST_F(BrandTableTest, RefusalsAndEmptyLists)
{
    UseTable("[Geral]\nHabilitaBandeira=1\n[Credito]\n4-4=00001\n");
    // Bad input gives -22, kept apart from -2 for a well-formed card without a brand.
    EXPECT_EQ(FindBrandCode("4111X1111", kBrandCredit), -22);  // a non-digit in the first 9
    EXPECT_EQ(FindBrandCode("41111111X", kBrandCredit), -22);
    EXPECT_EQ(FindBrandCode("411111111X", kBrandCredit), 1);   // beyond the 9th: not looked at
    EXPECT_EQ(FindBrandCode(nullptr, kBrandCredit), -22);
    // An empty debit list does not make the load fail; the card simply has no match.
    EXPECT_EQ(FindBrandCode("411111111", kBrandDebit), -2);     // no [Debito] section
}

}  // namespace
