// The products library with the bank module's rules and calls, against the small database of
// prods_fixture.h: lookups by issuer code alone, the unknown issuer (6, zeroed record, "IR[...]"),
// the BIN update with its inserts and a refused COMMIT, the group switches with and without their
// tables, and the open's error text.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "nv_trace.h"
#include "prods/lib_tvoprods.h"
#include "prods_fixture.h"

namespace {

// Drives the products library under the bank rules on a scratch database that SetUp builds, and
// checks the return codes together with the trace records the calls leave. Catch puts each record
// that starts with a context node into the shared g_caught, and Open empties that list after
// opening, so a test counts just the records of its own calls. Exec and Query work on the database
// file by directory, apart from the library's handle, so they can change the data before or after
// the open and see what an update has committed.
struct Caught {
    std::string context, function, text;
    int level;
};
// File scope, because the handler is a plain function and cannot reach the fixture. The list
// outlives a test, so SetUp has to empty it.
std::vector<Caught> g_caught;

// Copies the record into strings, with null members turned into empty ones, since a std::string
// cannot be built from null.
NV_RESULT Catch(const NV_TRACE_MSG* msg, NV_TRACE_HANDLER*)
{
    // The library's records start with their context node; others (failed calls) are not kept.
    if (!msg->first || !NV_TracePartIs(msg->first, NV_TRACEMSG_SRC_KIND)) return NV_SUCCESS;
    // The cast holds only because the kind of the first node was checked above.
    const auto* where = reinterpret_cast<const NV_TRACE_CONTEXT*>(msg->first);
    g_caught.push_back({msg->context ? msg->context : "", where && where->function ? where->function : "",
                        msg->text ? msg->text : "", msg->level});
    return NV_SUCCESS;
}
// Installed by address, so it has static storage and outlives every test.
NV_TRACE_HANDLER g_catcher = {&Catch};

// Runs one or more statements on a connection of its own. A missing file makes it return false, as
// the open flags do not include CREATE.
bool Exec(const std::string& base, const char* sql)
{
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2((base + "/config/prods/prods.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
                  SQLITE_OK &&
              sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    // SQLite may hand out a connection even when the open fails, so it is closed on both paths;
    // closing null does nothing.
    sqlite3_close(db);
    return ok;
}

class BankProds : public nvtest::ScratchDirTest {
protected:
    BankProds() : ScratchDirTest("prodsbank") {}
    void SetUp() override
    {
        ScratchDirTest::SetUp();
        ASSERT_TRUE(prodstest::MakeProductsDatabase(dir_));
        g_caught.clear();
        // In place before any open, because the failed-open test reads the record that the open
        // itself writes.
        NV_TraceInstallHandler(&g_catcher);
    }
    void TearDown() override
    {
        // The database is closed before the base class's TearDown runs. A test that never got a
        // handle passes null here.
        BT_ProdsFinaliza(h_);
        NV_TraceSetHandler(nullptr, nullptr, NV_TRACE_CMD_RESET);
        ScratchDirTest::TearDown();
    }
    // Applies the changes before the library opens the base, so that a dropped table is already
    // gone at the open. The 5 is the institution code, which selects the issuer rows.
    void Open(const char* changes = nullptr)
    {
        if (changes) {
            ASSERT_TRUE(Exec(dir_, changes)) << changes;
        }
        ASSERT_EQ(BT_ProdsInicializaTvoEx(&h_, 5, dir_.c_str(), &kProdsRulesBank), PRODS_OK);
        g_caught.clear();
    }
    std::string Query(const char* sql) { return prodstest::Query(dir_, sql); }

    ProdsDb* h_ = nullptr;
};

TEST_F(BankProds, UnknownIssuerFailsEveryLookupWithItsDetail)
{
    Open("INSERT INTO GRUPO_IF_HAB VALUES(5, 1);");
    ProductInfo info;
    // Filled with a non-zero byte, so that the comparison with a zeroed record below proves that
    // the failed lookup cleared it.
    std::memset(&info, 0x5a, sizeof info);
    int32_t code = 77, flag = 77;
    // A braced list is evaluated from left to right, so the calls run in table order and
    // g_caught[i] belongs to cases[i].
    struct Case {
        const char* function;
        int result;
        int level;
    } cases[] = {
        {"BT_ProdsRetornaProduto", BT_ProdsRetornaProduto(h_, "555", &info), 20},
        {"BT_ProdsRetornaCodigoServico1", BT_ProdsRetornaCodigoServico1(h_, "555", &code), 30},
        {"BT_ProdsBandeiraTrabalhaComGrupo", BT_ProdsBandeiraTrabalhaComGrupo(h_, "555", &flag), 30},
        {"BT_ProdsAdicionaBin", BT_ProdsAdicionaBin(h_, "4", "4", "555"), 20},
    };
    // Fatal on a mismatch, since the loop indexes four records.
    ASSERT_EQ(g_caught.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(cases[i].result, PRODS_FAILED) << cases[i].function;
        EXPECT_EQ(g_caught[i].function, cases[i].function);
        EXPECT_EQ(g_caught[i].context, "vezudered") << cases[i].function;
        EXPECT_EQ(g_caught[i].level, cases[i].level) << cases[i].function;
        // With position 0, rfind can match only at the start, so this tests the prefix and leaves
        // the rest of the text open.
        EXPECT_EQ(g_caught[i].text.rfind("[IR[555]][", 0), 0u) << g_caught[i].text;
    }
    ProductInfo zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
    // Unlike the product record, the service code keeps its old value on failure.
    EXPECT_EQ(code, 77);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM BIN"), "0;");
}

TEST_F(BankProds, ProductRecordServiceCodeAndKnownIssuer)
{
    Open();
    ProductInfo info;
    ASSERT_EQ(BT_ProdsRetornaProduto(h_, "010", &info), PRODS_OK);
    EXPECT_EQ(info.brandId, 2);
    EXPECT_EQ(info.productId, 10);
    EXPECT_EQ(info.type, 1);
    EXPECT_EQ(info.reserved, 0);
    EXPECT_STREQ(info.name, "Credito Dois");
    // Private label: type 4 whatever tipo says.
    ASSERT_EQ(BT_ProdsRetornaProduto(h_, "077", &info), PRODS_OK);
    EXPECT_EQ(info.type, 4);
    EXPECT_EQ(info.subtype, 3);
    EXPECT_EQ(info.privateLabel, 1);
    EXPECT_EQ(info.createdByUser, 1);
    EXPECT_EQ(info.temporary, 1);
    EXPECT_EQ(info.brandCreatedByUser, 1);
    // An issuer whose product has no Produto row.
    EXPECT_EQ(BT_ProdsRetornaProduto(h_, "099", &info), PRODS_FAILED);
    ASSERT_FALSE(g_caught.empty());
    // In this detail P carries the brand and B the product: issuer 099 leads to brand 2 and
    // product 99.
    EXPECT_EQ(g_caught.back().text.rfind("[IR[099]P[2]B[99]][", 0), 0u) << g_caught.back().text;

    int32_t code = 0;
    EXPECT_EQ(BT_ProdsRetornaCodigoServico1(h_, "010", &code), PRODS_OK);
    EXPECT_EQ(code, 2);
    g_caught.clear();
    // The bank call fails for a product without a service code, where
    // BT_ProdsRetornaCodigoServico1v2 returns 0 for the same issuer; both leave the output alone.
    code = 55;
    EXPECT_EQ(BT_ProdsRetornaCodigoServico1(h_, "077", &code), PRODS_FAILED);  // no CODPROD_SERVICO1 row
    EXPECT_EQ(code, 55);
    ASSERT_EQ(g_caught.size(), 1u);
    EXPECT_EQ(g_caught[0].level, 30);
    EXPECT_EQ(g_caught[0].text.rfind("[IR[077]P[184]B[20]][", 0), 0u) << g_caught[0].text;

    int32_t flag = 7;
    EXPECT_EQ(BT_ProdsIssuerConhecido(h_, "010", &flag), PRODS_OK);
    EXPECT_EQ(flag, 1);
    // An unknown issuer is a valid answer here, OK with flag 0, and not a failure as in the
    // lookups.
    EXPECT_EQ(BT_ProdsIssuerConhecido(h_, "555", &flag), PRODS_OK);
    EXPECT_EQ(flag, 0);
    // The flag held 0 before, so the 1 shows that the call sets it even while it fails.
    EXPECT_EQ(BT_ProdsIssuerConhecido(nullptr, "010", &flag), PRODS_FAILED);
    EXPECT_EQ(flag, 1);
    flag = 7;
    EXPECT_EQ(BT_ProdsSemBin(h_, "whatever", &flag), PRODS_OK);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(BT_ProdsSemBin(nullptr, nullptr, &flag), PRODS_FAILED);
    EXPECT_EQ(BT_ProdsRetornaProduto(nullptr, "010", &info), PRODS_FAILED);
    EXPECT_EQ(info.brandId, 0);
}

TEST_F(BankProds, BinUpdateInsertsAndTheirFailures)
{
    // Seeds the exact range that \"4\" to \"4\" becomes: the lower bound is filled with 0 and the
    // upper with 9 up to 9 digits, giving 400000000 to 499999999.
    Open("INSERT INTO BIN VALUES(2, 10, '400000000', '499999999');"
         "INSERT INTO IF_BIN VALUES(2, 10, '400000000', '499999999', 5);");
    ASSERT_EQ(BT_ProdsComecaAtualizacaoBins(h_, "EMP00001"), PRODS_OK);
    // BIN and IF_BIN hold the range already: EMPRESA_IF_BIN gets it.
    EXPECT_EQ(BT_ProdsAdicionaBin(h_, "4", "4", "010"), PRODS_OK);
    // Bounds longer than 9 digits are cut.
    EXPECT_EQ(BT_ProdsAdicionaBin(h_, "50670012345", "5067", "010"), PRODS_OK);
    g_caught.clear();
    // The same range again: the EMPRESA_IF_BIN insert fails.
    EXPECT_EQ(BT_ProdsAdicionaBin(h_, "4", "4", "010"), PRODS_FAILED);
    ASSERT_EQ(g_caught.size(), 1u);
    EXPECT_EQ(g_caught[0].level, 20);
    EXPECT_EQ(g_caught[0].function, "BT_ProdsAdicionaBin");
    EXPECT_EQ(g_caught[0].text.rfind("[IR[010]P[2]B[10]][", 0), 0u) << g_caught[0].text;
    // The failed insert did not end the transaction, so this still commits the two ranges accepted
    // before it.
    EXPECT_EQ(BT_ProdsFinishBinUpdate(h_, 1), PRODS_OK);
    // 50670012345 is cut to 506700123 and 5067 is filled to 506799999. The 5 is the institution
    // code of the handle.
    EXPECT_EQ(Query("SELECT Bin_inferior, Bin_superior, IF_Tarvo, Cod_Empresa FROM EMPRESA_IF_BIN ORDER BY 1"),
              "400000000,499999999,5,EMP00001;506700123,506799999,5,EMP00001;");
    // One seeded row plus the 5067 range; the range already there was not added twice.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM BIN"), "2;");
    EXPECT_EQ(BT_ProdsFinishBinUpdate(nullptr, 1), PRODS_OK);  // nothing for a null handle
}

TEST_F(BankProds, RefusedCommitIsRolledBackAndFails)
{
    // A deferred foreign key that every EMPRESA_IF_BIN insert breaks: COMMIT refuses.
    Open("INSERT INTO EMPRESA_IF_BIN VALUES(2, 10, '111111111', '111111119', 5, 'EMP00001');"
         "CREATE TABLE Vigia(Id_Bandeira INTEGER REFERENCES Bandeira(Id_Bandeira) DEFERRABLE INITIALLY DEFERRED);"
         "CREATE TRIGGER Quebra AFTER INSERT ON EMPRESA_IF_BIN BEGIN INSERT INTO Vigia VALUES(999); END;");
    // Holds a row of EMP00001, the company updated next. Beginning its update removes its old
    // ranges, so equality at the end proves that the removal was undone too.
    const std::string before = Query("SELECT * FROM EMPRESA_IF_BIN");
    ASSERT_EQ(BT_ProdsComecaAtualizacaoBins(h_, "EMP00001"), PRODS_OK);
    // Succeeds although the trigger adds a row pointing to a missing brand 999: a deferred key is
    // checked only at COMMIT.
    ASSERT_EQ(BT_ProdsAdicionaBin(h_, "4", "4", "010"), PRODS_OK);
    g_caught.clear();
    EXPECT_EQ(BT_ProdsFinishBinUpdate(h_, 1), PRODS_FAILED);
    ASSERT_EQ(g_caught.size(), 1u);
    EXPECT_EQ(g_caught[0].text.rfind("[COMMIT][", 0), 0u) << g_caught[0].text;
    EXPECT_EQ(Query("SELECT * FROM EMPRESA_IF_BIN"), before);
    // The connection is out of the transaction: a new update begins.
    EXPECT_EQ(BT_ProdsComecaAtualizacaoBins(h_, "EMP00002"), PRODS_OK);
    EXPECT_EQ(BT_ProdsFinishBinUpdate(h_, 0), PRODS_OK);
}

TEST_F(BankProds, GroupSwitches)
{
    // The first table is keyed by institution: 5 is on and 21 is off. In the second, brand 2
    // (issuer 010) has 1 and brand 184 (issuer 077) has 0.
    Open("INSERT INTO GRUPO_IF_HAB VALUES(5, 1), (21, 0);"
         "INSERT INTO BANDEIRA_TRABALHA_GRUPO VALUES(2, 5, 1), (184, 5, 0);");
    int32_t flag = 7;
    EXPECT_EQ(BT_ProdsHabilitaPorBandeira(h_, &flag), PRODS_OK);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(BT_ProdsBandeiraTrabalhaComGrupo(h_, "010", &flag), PRODS_OK);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(BT_ProdsBandeiraTrabalhaComGrupo(h_, "077", &flag), PRODS_OK);
    EXPECT_EQ(flag, 0);
    // Deleted while the handle is open; the 0 below shows that the switch is read at the call and
    // not kept from the open.
    ASSERT_TRUE(Exec(dir_, "DELETE FROM GRUPO_IF_HAB;"));
    flag = 7;
    EXPECT_EQ(BT_ProdsHabilitaPorBandeira(h_, &flag), PRODS_OK);  // no row: 0
    EXPECT_EQ(flag, 0);
}

TEST_F(BankProds, WithoutTheGroupTablesTheHandleOpensAndTheGroupLookupsAreNotAvailable)
{
    Open("DROP TABLE GRUPO_IF_HAB; DROP TABLE BANDEIRA_TRABALHA_GRUPO;");
    int32_t flag = 7;
    EXPECT_EQ(BT_ProdsHabilitaPorBandeira(h_, &flag), PRODS_NOT_AVAILABLE);
    EXPECT_EQ(BT_ProdsBandeiraTrabalhaComGrupo(h_, "010", &flag), PRODS_NOT_AVAILABLE);
    ProductInfo info;
    // The product lookup does not depend on the group tables and goes on working.
    EXPECT_EQ(BT_ProdsRetornaProduto(h_, "010", &info), PRODS_OK);
}

TEST_F(BankProds, FailedOpenGivesTheTracedTextToTheCaller)
{
    std::string other = nvtest::MakeScratchDir("prodsbank-none");
    char error[500] = "stale";
    // Any non-null value will do, as it is never dereferenced; it makes the clearing visible.
    ProdsDb* h = reinterpret_cast<ProdsDb*>(&other);
    EXPECT_EQ(BT_ProdsInicializaTvoEx(&h, 5, other.c_str(), &kProdsRulesBank, error, sizeof error), PRODS_FAILED);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(std::string(error).rfind("[prods.rc[", 0), 0u) << error;
    // The searched text has 10 characters, so a match at size - 10 means that the message ends
    // with it.
    EXPECT_EQ(std::string(error).find("][NULL][0]"), std::string(error).size() - 10) << error;
    ASSERT_EQ(g_caught.size(), 1u);
    EXPECT_EQ(g_caught[0].text, error);
    EXPECT_EQ(g_caught[0].context, "vezudered");
    nvtest::RemoveTree(other);

    // A success clears the text.
    EXPECT_EQ(BT_ProdsInicializaTvo(&h_, 5, dir_.c_str(), error, sizeof error), PRODS_OK);
    // The buffer still held the text of the failed open, so the success must have written the
    // empty string.
    EXPECT_STREQ(error, "");
}

}  // namespace
