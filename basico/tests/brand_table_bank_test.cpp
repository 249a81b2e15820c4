// The bank module's card-brand table: explicit loads with their refusals, the key rules with '?'
// and a missing end, bad lines and their limit, narrowest-first lookups, names, and the default
// brand list per institution.
#include <gtest/gtest.h>

#include <string>

#include "brand_table.h"
#include "framework_test_support.h"
#include "nv_inifile.h"

namespace {

class BankBrands : public fwtest::InstallTree {
protected:
    void SetUp() override
    {
        fwtest::InstallTree::SetUp();
        // The loaded tables and the ini cache outlive a single test, so both are cleared before
        // and after each one.
        ResetBankBrandTableForTest();
        NV_InifileCacheClear();
    }
    void TearDown() override
    {
        ResetBankBrandTableForTest();
        NV_InifileCacheClear();
        fwtest::InstallTree::TearDown();
    }
    // Writes the switch and then the body, so a body has to open its own section or its lines
    // would land in [Geral]. The file keeps its path, hence the cleared cache. Nothing is loaded
    // here; each test calls the load itself.
    void Table(const std::string& body, bool enabled = true)
    {
        NV_InifileCacheClear();
        ResetBankBrandTableForTest();
        WriteConfig("config/bandeiras.ini",
                    std::string("[Geral]\nHabilitaBandeira=") + (enabled ? "1" : "0") + "\n" + body);
    }
};

TEST_F(BankBrands, LoadRefusals)
{
    Table("[Credito]\n4-4=00001\n", false);
    EXPECT_EQ(LoadBrandTable(kBrandCredit), kBrandDisabled);
    Table("[Credito]\n4-4=00001\n");
    // A load takes exactly one kind: both together are refused just like none.
    EXPECT_EQ(LoadBrandTable(kBrandCredit | kBrandDebit), kBrandBadFlags);
    EXPECT_EQ(LoadBrandTable(0), kBrandBadFlags);
    // A lookup does not load the table by itself.
    EXPECT_EQ(FindBrandCode(kBrandCredit, "411111111"), kBrandNotLoaded);
    // The result is the number of ranges accepted. A second load is refused until the list has
    // been freed.
    EXPECT_EQ(LoadBrandTable(kBrandCredit), 1);
    EXPECT_EQ(LoadBrandTable(kBrandCredit), kBrandLoaded);
    EXPECT_EQ(LoadBrandTable(kBrandDebit), kBrandNothingValid);  // no [Debito]
    // The failed debit load left nothing behind, so there is nothing to free.
    EXPECT_EQ(FreeBrandTable(kBrandDebit), kBrandNotLoaded);
    EXPECT_EQ(FreeBrandTable(kBrandCredit), 0);
    EXPECT_EQ(FindBrandCode(kBrandCredit, "411111111"), kBrandNotLoaded);
    EXPECT_EQ(FreeBrandTable(3), kBrandBadFlags);
}

TEST_F(BankBrands, KeyRulesAndNarrowestFirst)
{
    // Starts are filled up with 0 and ends with 9 to nine digits, and '?' stands for 0 in a start
    // and 9 in an end. So 4?1-4?9 spans 99 million numbers and 40-49 spans 100 million, which is
    // why the first wins where both match.
    Table("[Credito]\n"
          "4?1-4?9=00001\n"
          "5067=00005\n"
          "40-49=00002\n"
          "401-401=00003\n"
          "41-=00004\n"
          "60-1234567890=00006\n");
    ASSERT_EQ(LoadBrandTable(kBrandCredit), 6);
    struct Case {
        const char* card;
        int code;
    } cases[] = {
        {"401000000", 3},   // 401 is narrower than 4?1-4?9 and 40-49
        {"402000000", 1},   // 4?1-4?9: 401000000 to 499999999, narrower than 40-49
        {"400999999", 2},   // below 4?1's start: only 40-49
        {"506712345", 5},   // no '-': 506700000 to 506799999
        {"506800000", kBrandNoMatch},
        {"413000000", 4},   // 41- covers 410000000-419999999, narrower than 4?1-4?9
        {"605000000", 6},   // an end longer than 9 characters takes the start's text
        {"40000000x", kBrandNoMatch},
        {"4000", kBrandNoMatch},
    };
    // The last two cards show that this lookup wants nine digits: a letter in ninth place or a
    // short number gives no match, not an error of its own.
    for (const Case& c : cases) EXPECT_EQ(FindBrandCode(kBrandCredit, c.card), c.code) << c.card;
    EXPECT_EQ(FindBrandCode(3, "401000000"), kBrandBadFlags);
}

TEST_F(BankBrands, EqualWidthsTakeTheLowerStart)
{
    // Both ranges are 20 million wide and contain 515555555. 50-51 starts at 500000000, below
    // 510000000, so its code 10 wins although it stands second in the file.
    Table("[Debito]\n51-52=00020\n50-51=00010\n");
    ASSERT_EQ(LoadBrandTable(kBrandDebit), 2);
    EXPECT_EQ(FindBrandCode(kBrandDebit, "515555555"), 10);
}

TEST_F(BankBrands, BadLinesAreCountedAndTheTwentyFirstEndsTheReading)
{
    std::string body = "[Credito]\n";
    body += "--1=00009\n";         // empty start: skipped, not counted
    body += "4-4=123\n";           // value not 5 characters: bad
    body += "5x-5=00002\n";        // not a digit: bad
    body += "9-1=00003\n";         // end below start: bad
    body += "6-6=00004\n";
    Table(body);
    // Three bad lines stay under the limit, so the good line after them is still read.
    ASSERT_EQ(LoadBrandTable(kBrandCredit), 1);
    EXPECT_EQ(FindBrandCode(kBrandCredit, "600000000"), 4);
    EXPECT_EQ(FindBrandCode(kBrandCredit, "400000000"), kBrandNoMatch);

    std::string many = "[Debito]\n";
    // Keys 1100 to 1120 all have a one-character value, which makes 21 bad lines. The valid 7-7
    // line after them is never reached, so the load finds nothing.
    for (int i = 0; i < 21; ++i) many += "1" + std::to_string(100 + i) + "=1\n";
    many += "7-7=00007\n";
    Table(many);
    EXPECT_EQ(LoadBrandTable(kBrandDebit), kBrandNothingValid);
}

TEST_F(BankBrands, NamesBySectionOfTheCode)
{
    Table("[Credito]\n4-4=00001\n5-5=00002\n[00001]\nNomeBandeira=VISA\n");
    ASSERT_EQ(LoadBrandTable(kBrandCredit), 2);
    char name[100];
    // Success returns the length of the name, 4 for VISA. Code 1 is looked up as section [00001].
    EXPECT_EQ(GetBrandNameForCard(kBrandCredit, "411111111", name, sizeof name), 4);
    EXPECT_STREQ(name, "VISA");
    // The card matches code 2, but no [00002] section exists, which is told apart from a card
    // without a brand.
    EXPECT_EQ(GetBrandNameForCard(kBrandCredit, "511111111", name, sizeof name), kBrandNoName);
    EXPECT_EQ(GetBrandNameForCard(kBrandCredit, "911111111", name, sizeof name), kBrandNoMatch);
    // A negative code comes back unchanged, so a failed lookup's result can be passed straight in.
    EXPECT_EQ(GetBrandName(-4, name, sizeof name), -4);
    EXPECT_EQ(GetBrandName(1, nullptr, 0), kBrandNoOutput);
}

TEST_F(BankBrands, DefaultListsPerInstitution)
{
    Table("");
    WriteConfig("config/bandpadraotarvo.ini",
                "[00077]\nMASTER=2\nVISA=1\n"
                "[Credito-00125]\nELO=30\nNOME?CURTO=31\n"
                "[Debito-00125]\nELO=40\n");
    EXPECT_EQ(FindDefaultBrand(kBrandCredit, "VISA"), kBrandNotLoaded);
    // Institution 77 is read from [00077], where the value selects the kinds; 125 has one section
    // per kind, and there the value is what a lookup returns.
    ASSERT_EQ(LoadDefaultBrandTable(77), 1);
    EXPECT_EQ(FindDefaultBrand(kBrandCredit, "VISA"), 1);
    EXPECT_EQ(FindDefaultBrand(kBrandDebit, "MASTER"), 2);  // list 2: both kinds
    // Brand names are compared with their case.
    EXPECT_EQ(FindDefaultBrand(kBrandDebit, "master"), kBrandNoMatch);
    EXPECT_EQ(FindDefaultBrand(3, "VISA"), kBrandBadFlags);

    ASSERT_EQ(LoadDefaultBrandTable(125), 1);
    EXPECT_EQ(FindDefaultBrand(kBrandCredit, "ELO"), 30);
    EXPECT_EQ(FindDefaultBrand(kBrandDebit, "ELO"), 40);
    EXPECT_EQ(FindDefaultBrand(kBrandCredit, "NOME"), 31);  // '?' ends the name
    // Loading 125 replaced the list of 77, so its VISA entry is gone.
    EXPECT_EQ(FindDefaultBrand(kBrandCredit, "VISA"), kBrandNoMatch);

    // The new entries are checked only after another load. Debit and credit keep separate values
    // for the same name, and 77 can be written while 125 is the one loaded.
    EXPECT_EQ(SetDefaultBrand(125, kBrandDebit, "HIPER", 55), 1);
    EXPECT_EQ(SetDefaultBrand(125, kBrandCredit, "HIPER", 56), 1);
    EXPECT_EQ(SetDefaultBrand(77, kBrandCredit, "HIPER", -5), 1);
    ASSERT_EQ(LoadDefaultBrandTable(125), 1);
    EXPECT_EQ(FindDefaultBrand(kBrandDebit, "HIPER"), 55);
    EXPECT_EQ(FindDefaultBrand(kBrandCredit, "HIPER"), 56);
    ASSERT_EQ(LoadDefaultBrandTable(77), 1);
    // A negative value is returned as stored.
    EXPECT_EQ(FindDefaultBrand(kBrandCredit, "HIPER"), -5);
}

TEST_F(BankBrands, LoadBothNeedsTheSwitch)
{
    Table("[Debito]\n4-4=00001\n", false);
    WriteConfig("config/bandpadraotarvo.ini", "[00005]\nX=1\n");
    // With the switch off the call is refused although the default list for institution 5 is
    // there.
    EXPECT_EQ(LoadBrandTables(kBrandDebit, 5), kBrandDisabled);
    Table("[Debito]\n4-4=00001\n");
    EXPECT_EQ(LoadBrandTables(kBrandDebit, 5), 1);
    // The card is the last number of 4-4, so the upper end belongs to the range.
    EXPECT_EQ(FindBrandCode(kBrandDebit, "499999999"), 1);
}

}  // namespace
