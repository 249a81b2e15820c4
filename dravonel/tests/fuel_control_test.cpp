// The bank module's fuel control: the product tables from the fuel-control files, the lookup,
// the product-query pages and the "PRODC:" products of a sale.
#include <gtest/gtest.h>

#include <string>

#include "bank_test_support.h"
#include "fuel_products.h"

namespace {

// Writes small config trees and checks what the fuel code makes of them. A load joins the files
// into a table that the lookup then searches, while the query pages take only a company and a
// start position. Each test begins with an empty table and the same settings, and the teardown
// frees what a test loaded. The sale parser needs no files and works on request fields alone.
class FuelControl : public banktest::BankTree {
protected:
    void SetUp() override
    {
        BankTree::SetUp();
        // 21 selects the [vevo_21] section of the network files and "Lumo" the section of the
        // second-generation ones, so a test's sections must match these.
        SetFuelControlSettings(21, "Lumo", 50);
    }
    void TearDown() override
    {
        FuelTableFree(&table_);
        BankTree::TearDown();
    }
    void NetworkFiles(const std::string& fuelCtrl)
    {
        // A product code leads to a mnemonic, which then gives the network code in [vevo_21] and
        // the text in [Produtos]. ALC has a text but an empty network code.
        WriteConfig("config/fuel-ctrl.ini", fuelCtrl + "[vevo_21]\nGAS=07\nDIE=08\nALC=\n[Produtos]\nGAS=Gasolina\n"
                                                       "DIE=Diesel\nALC=Alcool\n");
    }
    FuelProductTable table_ = {};
};

TEST_F(FuelControl, NetworkZeroLoadsNothing)
{
    NetworkFiles("[FUEL-CTRL]\n12=GAS\n");
    // The files are in place, so the zero results come from the network number alone.
    SetFuelControlSettings(0, "Lumo", 50);
    EXPECT_EQ(LoadFuelProductTable("EMP00001", &table_), 0);
    EXPECT_EQ(table_.entries, nullptr);
    int start = 0;
    ProductListEntry items[5];
    EXPECT_EQ(GetFuelProductPage("EMP00001", &start, items, 5), 0);
}

TEST_F(FuelControl, NetworkFilesGiveTheMatchedProducts)
{
    // The key is stored trimmed and without leading zeros, so " 0012 " is found as "12"; the code
    // asked for is not reduced, so "012" misses.
    NetworkFiles("[FUEL-CTRL]\n 0012 =GAS\n13=DIESEL7\n14=DIE\n15=ALC\n");
    ASSERT_EQ(LoadFuelProductTable("EMP00001", &table_), 1);
    ASSERT_EQ(table_.count, 2) << "a 7-character value and a product without network code are left out";
    char network[21], text[21];
    struct Case {
        const char* code;
        int found;
        const char* network;
        const char* text;
    } cases[] = {{"12", 1, "07", "Gasolina"}, {"14", 1, "08", "Diesel"}, {"13", 0, "", ""}, {"012", 0, "", ""},
                 {"15", 0, "", ""}};
    for (const Case& c : cases) {
        // Cleared for each row, or a miss would show the previous row's values.
        network[0] = text[0] = '\0';
        EXPECT_EQ(FindFuelProduct(&table_, c.code, network, text), c.found) << c.code;
        EXPECT_STREQ(network, c.network) << c.code;
        EXPECT_STREQ(text, c.text) << c.code;
    }
    EXPECT_EQ(LoadFuelProductTable("EMP00001", &table_), 1) << "already loaded";
}

TEST_F(FuelControl, CompanySecondGenerationFilesMeanFuelCtrlIsNotRead)
{
    NetworkFiles("[FUEL-CTRL]\n12=GAS\n");
    WriteConfig("config/empresas/EMP00001/combustivel/fuel-ctrl2.ini", "[Lumo]\n21=G1\n22=G2\n23=G3\n");
    WriteConfig("config/combustivel/basefuelctrl.ini", "[Lumo]\nG1=Gasolina comum\nG2=Etanol\n");
    // Only 21 passes: 22 has an empty value here, and 23 leads to G3, which has no text in
    // basefuelctrl.ini.
    WriteConfig("config/combustivel/prodcomb.ini", "[Geral]\n21=1\n22=\n23=1\n");
    ASSERT_EQ(LoadFuelProductTable("EMP00001", &table_), 1);
    ASSERT_EQ(table_.count, 1);
    char network[21], text[21];
    EXPECT_EQ(FindFuelProduct(&table_, "21", network, text), 1);
    EXPECT_STREQ(network, "G1");
    EXPECT_STREQ(text, "Gasolina comum");
    EXPECT_EQ(FindFuelProduct(&table_, "12", network, text), 0);

    // Another company without its own files reads the network files.
    FuelProductTable other = {};
    ASSERT_EQ(LoadFuelProductTable("EMP00002", &other), 1);
    EXPECT_EQ(FindFuelProduct(&other, "12", network, text), 1);
    // The teardown frees only table_, so this local table is freed here.
    FuelTableFree(&other);
}

TEST_F(FuelControl, MissingFilesLoadNothing)
{
    EXPECT_EQ(LoadFuelProductTable("EMP00001", &table_), 0);
    EXPECT_EQ(LoadFuelProductTable("../../x", &table_), 0);
}

TEST_F(FuelControl, ProductQueryPages)
{
    // The seven-character key is skipped, but 14 is listed although ALC has no network code,
    // unlike in the loaded table.
    NetworkFiles("[FUEL-CTRL]\n12=GAS\n13=DIE\n1234567=GAS\n14=ALC\n");
    ProductListEntry items[5];
    int start = 0;
    ASSERT_EQ(GetFuelProductPage("EMP00001", &start, items, 2), 2);
    EXPECT_STREQ(items[0].number, "12");
    EXPECT_STREQ(items[0].name, "Gasolina");
    EXPECT_STREQ(items[1].number, "13");
    EXPECT_STREQ(items[1].name, "Diesel");
    // The position grows by the products returned: 0 + 2 = 2, then 2 + 1 = 3.
    EXPECT_EQ(start, 2);
    ASSERT_EQ(GetFuelProductPage("EMP00001", &start, items, 2), 1);
    EXPECT_STREQ(items[0].number, "14");
    EXPECT_EQ(start, 3);

    start = 4;  // the number of keys
    EXPECT_EQ(GetFuelProductPage("EMP00001", &start, items, 2), 0);
    EXPECT_EQ(start, 0);
    start = 9;  // beyond: from the first key
    EXPECT_EQ(GetFuelProductPage("EMP00001", &start, items, 5), 3);
    EXPECT_STREQ(items[0].number, "12");
    EXPECT_EQ(start, 3);
}

TEST_F(FuelControl, ProductsOfASale)
{
    FuelSaleItem items[3];
    // A product needs four comma-separated parts; the closing semicolon may be missing, and the
    // count stops at the array's three places.
    struct Case {
        std::vector<std::string> fields;
        int count;
    } cases[] = {
        {{"PRODC: 0012 ,Gas,100,200;13,Diesel,1,2;"}, 2},
        {{"PRODC:12,Gas,100,200"}, 1},
        {{"PRODC:12,Gas,100;"}, 0},
        {{"PRODC:12,Gas"}, 0},
        {{"OUTRO:1"}, 0},
        {{"PRODC:1,a,1,1;2,b,2,2;3,c,3,3;4,d,4,4;"}, 3},
    };
    for (const Case& c : cases) {
        const auto r = banktest::Request(c.fields);
        EXPECT_EQ(ReadProductList(r.data(), r.size(), items, 3), c.count) << c.fields[0];
    }
    const auto r = banktest::Request({"PRODC: 0012 ,Gasolina aditivada longa,1234567890123,7;"});
    ASSERT_EQ(ReadProductList(r.data(), r.size(), items, 3), 1);
    EXPECT_STREQ(items[0].code, "12");
    // Text is cut to 20 characters, and the 13-digit value below to 12.
    EXPECT_STREQ(items[0].text, "Gasolina aditivada l");
    EXPECT_STREQ(items[0].value1, "123456789012");
    EXPECT_STREQ(items[0].value2, "7");
}

}  // namespace
