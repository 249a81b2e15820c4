// The products layer with the bank module's traits: its institution codes, the brand-code mapping
// without 74, the product text and record, the service code with an optional output, the
// multi-brand code of a card, and the options word of the brand acceptance.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "framework_test_support.h"
#include "nv_inifile.h"
#include "prods/lib_tvoprods.h"
#include "prods_fixture.h"
#include "prodtarvo.h"

namespace {

class BankProducts : public fwtest::InstallTree {
protected:
    void SetUp() override
    {
        InstallTree::SetUp();
        ResetProdutoTarvoForTest();
        ProductsUseTraits(ProductsBankTraits());
        NV_InifileCacheClear();
    }
    void TearDown() override
    {
        ResetProdutoTarvoForTest();
        ProductsUseTraits(nullptr);
        NV_InifileCacheClear();
        InstallTree::TearDown();
    }
    void WithDatabase() { ASSERT_TRUE(prodstest::MakeProductsDatabase(dir_)); }
};

TEST_F(BankProducts, InstitutionCodesOfTheBankBuild)
{
    EXPECT_EQ(SelectProductTables(22), kNoProductTables);  // the other build knows 22
    EXPECT_EQ(SelectProductTables(309), 0);
    ProductsUseTraits(nullptr);
    EXPECT_EQ(SelectProductTables(22), 0);
    ProductsUseTraits(ProductsBankTraits());

    InicializaProdutoTarvo(22);  // no tables: the code is not stored
    char code[5];
    EXPECT_EQ(GetCardServiceCode(code, "009"), 0);
    EXPECT_EQ(GetCardMultiBrandCode(nullptr, "009"), -1);
}

TEST_F(BankProducts, ServiceCodeBeforeTheStartAndWithoutOutput)
{
    char code[6] = "xxxxx";
    EXPECT_EQ(GetCardServiceCode(code, "010"), 0);
    EXPECT_EQ(std::string(code, 5), "00000");
    InicializaProdutoTarvo(5);
    EXPECT_EQ(GetCardServiceCode(nullptr, "010"), 1);
    EXPECT_EQ(GetCardServiceCode(code, "010"), 1);
    EXPECT_EQ(std::string(code, 5), "00002");
}

TEST_F(BankProducts, ProductTextAndRecord)
{
    char text[kProductTextSize];
    std::memset(text, 'x', sizeof text);
    GetProductText(text, "010");
    EXPECT_EQ(std::string(text, sizeof text), std::string(kProductTextSize, '\0'));  // database closed
    WithDatabase();
    InicializaProdutoTarvo(5);
    GetProductText(text, "077");
    EXPECT_EQ(std::string(text), "001840020030403");  // created by a user: flags 03; private label: type 4
    GetProductText(text, "555");
    EXPECT_EQ(std::string(text, sizeof text), std::string(kProductTextSize, '\0'));
    uint8_t rec[kCardProductInfoSize];
    GetProductRecord10(rec, "077");
    const uint8_t want[] = {184, 0, 0, 0, 20, 0, 3, 4, 3, 0};
    EXPECT_EQ(0, std::memcmp(rec, want, sizeof want));
}

TEST_F(BankProducts, BrandCode74IsNotTranslated)
{
    WriteConfig("config/multibandeira.ini", "[Bandeiras]\na=74;x;3;9\n");
    NV_InifileCacheClear();
    ProductTableRow row = {"010", 190, 3, 0};
    int32_t brand = 0;
    EXPECT_EQ(13, FindMultiBrandCode(&brand, &row, nullptr));
    row.brand = 74;
    EXPECT_EQ(0, FindMultiBrandCode(&brand, &row, nullptr));
    EXPECT_EQ(9, brand);
}

TEST_F(BankProducts, MultiBrandCodeOfACardAndTheOptionsWord)
{
    EXPECT_EQ(GetCardMultiBrandCode(nullptr, "010"), -1);  // not started
    InicializaProdutoTarvo(5);
    EXPECT_EQ(GetCardMultiBrandCode(nullptr, "010"), -1);  // no file
    WriteConfig("config/multibandeira.ini", "[Bandeiras]\na=2;x;1;7\n");
    NV_InifileCacheClear();
    EXPECT_EQ(GetCardMultiBrandCode(nullptr, "010"), 7);
    EXPECT_EQ(GetCardMultiBrandCode(nullptr, "777"), -1);

    // The entry gives 7, the module is 5: refused; a file without an entry for the card gives
    // brand 0, accepted only with bit 0 of the options.
    EXPECT_EQ(IsCardBrandAccepted(nullptr, "010"), 0);
    WriteConfig("config/multibandeira.ini", "[Bandeiras]\na=3;x;1;7\n");
    NV_InifileCacheClear();
    EXPECT_EQ(IsCardBrandAccepted(nullptr, "010"), 0);
    SetProductOptions(1);
    EXPECT_EQ(IsCardBrandAccepted(nullptr, "010"), 1);
    SetProductOptions(0);
    EXPECT_EQ(IsCardBrandAccepted(nullptr, "010"), 0);
}

}  // namespace
