// Tests of the module's products layer: built-in tables, the products database when present,
// the card product information and the multi-brand acceptance.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "framework_test_support.h"
#include "nv_inifile.h"
#include "prods/lib_tvoprods.h"
#include "prods_fixture.h"
#include "prodtarvo.h"

namespace {

class ProdTarvo : public fwtest::InstallTree {
protected:
    void SetUp() override
    {
        InstallTree::SetUp();
        ResetProdutoTarvoForTest();
        NV_InifileCacheClear();
    }
    void TearDown() override
    {
        ResetProdutoTarvoForTest();
        NV_InifileCacheClear();
        InstallTree::TearDown();
    }
    void WithDatabase() { ASSERT_TRUE(prodstest::MakeProductsDatabase(dir_)); }
    void MultiBrand(const std::string& relPath, const std::string& text)
    {
        WriteConfig(relPath, text);
        NV_InifileCacheClear();
    }
    static std::string Code(const char* issuer, const char* binLow = nullptr, int* found = nullptr)
    {
        char out[6] = "xxxxx";
        int f = GetCardProductCodeEx(out, issuer, binLow, nullptr);
        if (found) *found = f;
        return std::string(out, 5) + (f ? "+" : "-");
    }
};

TEST_F(ProdTarvo, BuiltInTablesWithoutTheDatabase)
{
    InicializaProdutoTarvo(5);
    EXPECT_EQ("00002+", Code("010"));      // brand 2, type 1
    EXPECT_EQ("00007+", Code("009"));      // brand 0, type 4: the default row of type 4
    EXPECT_EQ("00000-", Code("777"));      // unknown to both
    EXPECT_EQ("00000-", Code("010 "));     // compared exactly
    EXPECT_EQ("00000-", Code(nullptr));
    char out[6] = {};
    EXPECT_EQ(1, GetCardProductCode(out, "010"));
    EXPECT_STREQ("00002", out);
    uint8_t info[10];
    std::memset(info, 0xAA, sizeof info);
    GetCardProductInfo(info, "010");
    EXPECT_EQ(std::string(10, '\0'), std::string(reinterpret_cast<char*>(info), 10));
}

TEST_F(ProdTarvo, InstitutionCodeWithoutTables)
{
    InicializaProdutoTarvo(0);
    EXPECT_EQ("00000-", Code("010"));
    InicializaProdutoTarvo(4);  // no built-in table for 4
    EXPECT_EQ("00000-", Code("010"));
    EXPECT_EQ(0, IsCardBrandAccepted("EMP00001", "009"));
}

TEST_F(ProdTarvo, ProductCodeFromTheDatabase)
{
    WithDatabase();
    InicializaProdutoTarvo(5);
    EXPECT_EQ("00002+", Code("010"));
    EXPECT_EQ("10122+", Code("010", "123456"));
    EXPECT_EQ("00000+", Code("077"));  // a product without a service-1 code
    EXPECT_EQ("00007+", Code("009"));  // unknown to the database: the built-in tables answer
    EXPECT_EQ("00000-", Code("555"));
}

// A service-1 code in the base that does not fit five digits is not cut into another code: the
// built-in tables answer for the card.
TEST_F(ProdTarvo, ProductCodeOutsideFiveDigitsIsNotUsed)
{
    WithDatabase();
    for (const char* code : {"123456", "-1"}) {
        SCOPED_TRACE(code);
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open_v2((dir_ + "/config/prods/prods.db").c_str(), &db, SQLITE_OPEN_READWRITE,
                                             nullptr));
        const std::string sql =
            std::string("UPDATE CODPROD_SERVICO1 SET Cod_Produto_Servico1 = ") + code + " WHERE Id_bandeira = 2";
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
        sqlite3_close(db);
        ResetProdutoTarvoForTest();
        InicializaProdutoTarvo(5);
        EXPECT_EQ("00002+", Code("010"));            // built-in row: brand 2, type 1
        EXPECT_EQ("00002+", Code("010", "123456"));  // the base's product 12 has no usable code either
    }
}

TEST_F(ProdTarvo, CardProductInformation)
{
    WithDatabase();
    InicializaProdutoTarvo(5);
    struct Case {
        const char* issuer;
        uint8_t bytes[10];
    } cases[] = {
        {"010", {2, 0, 0, 0, 10, 0, 0, 1, 0, 0}},
        {"077", {184, 0, 0, 0, 20, 0, 3, 4, 3, 0}},  // product created by a user; private label
        {"999", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"099", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        uint8_t info[10];
        std::memset(info, 0xAA, sizeof info);
        GetCardProductInfo(info, c.issuer);
        EXPECT_EQ(0, std::memcmp(info, c.bytes, sizeof info)) << c.issuer;
    }
}

TEST_F(ProdTarvo, BinUpdateGoesToTheDatabase)
{
    InicializaProdutoTarvo(5);
    EXPECT_EQ(0, ProdsBeginBinUpdate("EMP00001"));  // no database
    EXPECT_EQ(PRODS_FAILED, ProdsAddBin("123456", nullptr, "010", 1, "x"));
    WithDatabase();
    InicializaBaseProds(5);
    ASSERT_EQ(1, ProdsBeginBinUpdate("EMP00001"));
    EXPECT_EQ(PRODS_OK, ProdsAddBin("123456", nullptr, "010", 1, "Credito"));
    EXPECT_EQ(PRODS_UNKNOWN_CARD, ProdsAddBin("400000", nullptr, "555", 1, "Credito"));
    ProdsEndBinUpdate(1);
    EXPECT_EQ("123456000,123456999,EMP00001;",
              prodstest::Query(dir_, "SELECT Bin_inferior, Bin_superior, Cod_Empresa FROM EMPRESA_IF_BIN"));
}

TEST_F(ProdTarvo, NoMultiBrandFileAcceptsOnlyPrivateLabel)
{
    InicializaProdutoTarvo(5);
    EXPECT_EQ(0, IsCardBrandAccepted("EMP00001", "010"));
    EXPECT_EQ(1, IsCardBrandAccepted("EMP00001", "009"));  // type 4
    EXPECT_EQ(0, IsCardBrandAccepted(nullptr, "777"));     // no row at all
    int32_t zero = 0;
    EXPECT_EQ(1, IsCardBrandInList("EMP00001", "010", nullptr, nullptr, &zero, 1));
}

TEST_F(ProdTarvo, MultiBrandEntries)
{
    struct Case {
        const char* bandeiras;
        ProductTableRow row;
        int result;
        int32_t brand;
    } cases[] = {
        {"a=2;x;1;5\n", {"010", 2, 1, 0}, 0, 5},
        {"a=2;x;1\n", {"010", 2, 1, 0}, 13, 0},                 // two ';': ignored
        {"a=2;x;1\nb=2;x;1;7\n", {"010", 2, 1, 0}, 0, 7},       // first usable entry
        {"a=61;x;1;5\n", {"010", 5, 1, 0}, 0, 5},               // 61 is brand 5
        {"a=74;x;3;9;extra\n", {"010", 190, 3, 0}, 0, 9},
        {"a=2;x;1;0\n", {"010", 2, 1, 0}, 0, -1},               // no brand number
        {"a=2;x;1;5\n", {"010", 3, 1, 0}, 13, 0},               // other brand
        {"a=2;x;2;5\n", {"010", 2, 1, 0}, 13, 0},               // other type
        {"a=2;x;1;5\n", {"010", 2, 5, 0}, 0, 5},                // type 5 takes entries of type 1
        {"a=2;x;3;5\n", {"010", 2, 6, 0}, 0, 5},                // type 6 takes 2 and 3
        {"a=2;x;0;5\n", {"010", 2, 1, 0}, 0, 5},                // 0 fits any type but 5 and 6
        {"a=2;x;0;5\n", {"010", 2, 5, 0}, 13, 0},
        {"a=2;x;0;5\n", {"010", 2, 6, 0}, 13, 0},
        {"a=dois;x;1;5\nb=2;x;1;6\n", {"010", 2, 1, 0}, 0, 6},  // not a number: skipped
        {"", {"010", 2, 1, 0}, 13, 0},                          // empty section
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bandeiras);
        MultiBrand("config/multibandeira.ini", std::string("[Outra]\nz=2;x;1;8\n[Bandeiras]\n") + c.bandeiras);
        int32_t brand = 0;
        EXPECT_EQ(c.result, FindMultiBrandCode(&brand, &c.row, nullptr));
        EXPECT_EQ(c.brand, brand);
    }
}

TEST_F(ProdTarvo, CompanyFileComesFirst)
{
    ProductTableRow row = {"010", 2, 1, 0};
    int32_t brand = 0;
    EXPECT_EQ(13, FindMultiBrandCode(&brand, &row, "EMP00001"));
    MultiBrand("config/multibandeira.ini", "[Bandeiras]\na=2;x;1;5\n");
    MultiBrand("config/empresas/EMP00001/multibandeira.ini", "[Bandeiras]\na=2;x;1;7\n");
    EXPECT_EQ(0, FindMultiBrandCode(&brand, &row, "EMP00001"));
    EXPECT_EQ(7, brand);
    EXPECT_EQ(0, FindMultiBrandCode(&brand, &row, "EMP00002"));  // no file of its own
    EXPECT_EQ(5, brand);
    EXPECT_EQ(0, FindMultiBrandCode(&brand, &row, nullptr));
    EXPECT_EQ(5, brand);
    // A company code that is not 8 letters or digits never becomes part of a path.
    for (const char* bad : {"../EMP001", "EMP0001", "EMP000011", "EMP/0001"}) {
        brand = 0;
        EXPECT_EQ(13, FindMultiBrandCode(&brand, &row, bad)) << bad;
    }

    InicializaProdutoTarvo(5);
    EXPECT_EQ(0, IsCardBrandAccepted("EMP00001", "010"));  // entry gives 7, module is 5
    EXPECT_EQ(1, IsCardBrandAccepted("EMP00002", "010"));
    int32_t list[] = {3, 7};
    EXPECT_EQ(1, IsCardBrandInList("EMP00001", "010", nullptr, nullptr, list, 2));
}

TEST_F(ProdTarvo, OversizedMultiBrandFileCountsAsMissing)
{
    ProductTableRow row = {"010", 2, 1, 0};
    MultiBrand("config/multibandeira.ini", "[Bandeiras]\na=2;x;1;5\n");
    int32_t brand = 0;
    ASSERT_EQ(0, FindMultiBrandCode(&brand, &row, nullptr));
    ASSERT_EQ(0, truncate("config/multibandeira.ini", 10485760));
    NV_InifileCacheClear();
    EXPECT_EQ(13, FindMultiBrandCode(&brand, &row, nullptr));
}

// With the database (institution 5) the card's product decides, BINs included.
TEST_F(ProdTarvo, BrandAcceptanceFromTheDatabase)
{
    WithDatabase();
    MultiBrand("config/multibandeira.ini", "[Bandeiras]\na=2;x;1;5\n");
    InicializaProdutoTarvo(5);
    EXPECT_EQ(1, IsCardBrandAccepted("EMP00001", "010"));
    EXPECT_EQ(1, IsCardBrandAccepted("EMP00001", "077"));  // private label in the database
    int32_t five = 5;
    EXPECT_EQ(1, IsCardBrandInList("EMP00001", "010", "123456", nullptr, &five, 1));
    EXPECT_EQ(0, IsCardBrandAccepted("EMP00001", "555"));
}

}  // namespace
