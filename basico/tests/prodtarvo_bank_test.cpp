// The products layer with the bank module's traits: its institution codes, the brand-code mapping
// without 74, the product text and record, the service code with an optional output, the
// multi-brand code of a card, and the options word of the brand acceptance.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework_test_support.h"
#include "nv_inifile.h"
#include "prods/lib_tvoprods.h"
#include "prods_fixture.h"
#include "prodtarvo.h"

namespace {

struct Caught {
    std::string function, text;
};
std::vector<Caught> g_caught;

NV_RESULT Catch(const NV_TRACE_MSG* msg, NV_TRACE_HANDLER*)
{
    // The library's records start with their context node; others (failed calls) are not kept.
    if (!msg->first || !NV_TracePartIs(msg->first, NV_TRACEMSG_SRC_KIND)) return NV_SUCCESS;
    const auto* where = reinterpret_cast<const NV_TRACE_CONTEXT*>(msg->first);
    g_caught.push_back({where && where->function ? where->function : "", msg->text ? msg->text : ""});
    return NV_SUCCESS;
}
NV_TRACE_HANDLER g_catcher = {&Catch};

bool HasTrace(const char* function, const std::string& part)
{
    for (const Caught& c : g_caught) {
        if (c.function == function && c.text.find(part) != std::string::npos) return true;
    }
    return false;
}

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
    void AddIssuer(const char* row)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir_ + "/config/prods/prods.db").c_str(), &db), SQLITE_OK);
        const std::string sql = std::string("INSERT INTO IF_ISSUER_COD_PROD VALUES") + row;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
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

class BankProductsStart : public BankProducts {
protected:
    void SetUp() override
    {
        BankProducts::SetUp();
        g_caught.clear();
        NV_TraceInstallHandler(&g_catcher);
    }
    void TearDown() override
    {
        NV_TraceSetHandler(nullptr, nullptr, NV_TRACE_CMD_RESET);
        BankProducts::TearDown();
    }
};

TEST_F(BankProductsStart, CodeWithoutTablesOpensTheDatabaseAndFails)
{
    WithDatabase();
    AddIssuer("(22, '010', 2, 10)");
    InicializaProdutoTarvo(22);
    EXPECT_TRUE(HasTrace("InicializaProdutoTarvo", "Falha ao carregar as tabelas"));
    // The database opened: its answers still come; the built-in lookups find nothing.
    char text[kProductTextSize];
    GetProductText(text, "010");
    EXPECT_EQ(std::string(text), "000020010000100");
    EXPECT_EQ(GetCardMultiBrandCode(nullptr, "010"), -1);
}

TEST_F(BankProductsStart, MissingDatabaseTracesTheLibrarysText)
{
    InicializaProdutoTarvo(5);
    EXPECT_TRUE(HasTrace("InicializaBaseProds", "[prods.rc[")) << (g_caught.empty() ? "" : g_caught[0].text);
    char code[5];
    EXPECT_EQ(GetCardServiceCode(code, "010"), 1);  // the built-in tables answer
    EXPECT_EQ(std::string(code, 5), "00002");
}

TEST_F(BankProductsStart, ProductWithoutServiceCodeAnswersFromTheBuiltInTables)
{
    WithDatabase();
    // Issuer "009": product 11 of brand 2 in the database, no service-1 code; the built-in row
    // of "009" (type 4) leads to "00007".
    AddIssuer("(5, '009', 2, 11)");
    InicializaProdutoTarvo(5);
    char code[5];
    EXPECT_EQ(GetCardServiceCode(code, "009"), 1);
    EXPECT_EQ(std::string(code, 5), "00007");
    EXPECT_TRUE(HasTrace("BT_ProdsRetornaCodigoServico1", "IR[009]P[2]B[11]"));
    EXPECT_EQ(GetCardServiceCode(code, "010"), 1);  // the database's code
    EXPECT_EQ(std::string(code, 5), "00002");
}

TEST_F(BankProductsStart, BrandListTakesTheDatabaseProductOfInstitution5)
{
    WithDatabase();
    InicializaProdutoTarvo(5);
    const int32_t brands[] = {9};
    EXPECT_EQ(IsCardBrandInList(nullptr, "077", nullptr, nullptr, brands, 1), 1);  // private label
    EXPECT_EQ(IsCardBrandInList(nullptr, "010", nullptr, nullptr, brands, 1), 0);
    WriteConfig("config/multibandeira.ini", "[Bandeiras]\na=2;x;1;9\n");
    NV_InifileCacheClear();
    EXPECT_EQ(IsCardBrandInList(nullptr, "010", nullptr, nullptr, brands, 1), 1);
    EXPECT_EQ(IsCardBrandInList(nullptr, "555", nullptr, nullptr, brands, 1), 0);  // no row anywhere
}

}  // namespace
