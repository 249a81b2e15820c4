// Tests of the products database library against a small database built in a scratch
// installation tree (prods_fixture.h).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "prods/lib_tvoprods.h"
#include "prods_fixture.h"

namespace {

// Checks the lookups and the BIN update of the products library through a handle opened for
// institution 5 on a freshly built database. Lookups take an issuer code and an optional BIN range
// and fill a product record or a service code. An update is a transaction on the handle: begun for
// one company, fed with ranges, then ended with 1 to commit or 0 to roll back. Query reads the
// tables back by directory as text, with commas between columns and a semicolon after each row, so
// the tests compare whole results as strings.
class ProdsTest : public nvtest::ScratchDirTest {
protected:
    ProdsTest() : ScratchDirTest("prods") {}
    void SetUp() override
    {
        ScratchDirTest::SetUp();
        ASSERT_TRUE(prodstest::MakeProductsDatabase(dir_));
        ASSERT_EQ(PRODS_OK, BT_ProdsInicializaTvo(&h_, 5, dir_.c_str()));
        ASSERT_NE(nullptr, h_);
    }
    void TearDown() override
    {
        BT_ProdsFinaliza(h_);
        ScratchDirTest::TearDown();
    }
    std::string Query(const char* sql) { return prodstest::Query(dir_, sql); }

    ProdsDb* h_ = nullptr;
};

// A plain TEST, because the fixture's SetUp would build the very database that has to be missing.
TEST(ProdsOpen, MissingDatabaseGivesNoHandle)
{
    std::string dir = nvtest::MakeScratchDir("prods-missing");
    ProdsDb* h = reinterpret_cast<ProdsDb*>(&dir);  // must be cleared
    EXPECT_EQ(PRODS_FAILED, BT_ProdsInicializaTvo(&h, 5, dir.c_str()));
    EXPECT_EQ(nullptr, h);
    EXPECT_FALSE(nvtest::Exists(dir + "/config/prods/prods.db"));  // never created
    nvtest::RemoveTree(dir);
}

TEST_F(ProdsTest, SchemaVersionCheck)
{
    // The fixture's schema is at version 2 and the minimum is inclusive: 2 still opens and 3 is
    // refused.
    struct Case {
        int minimum;
        int result;
    } cases[] = {{-1, 0}, {0, 0}, {1, 0}, {2, 0}, {3, PRODS_NOT_AVAILABLE}};
    for (const Case& c : cases) {
        // Starts as a non-null junk address, so a refused open has to clear it to pass the check
        // below.
        sqlite3* db = reinterpret_cast<sqlite3*>(this);
        EXPECT_EQ(c.result, OpenProductsDatabase(dir_.c_str(), &db, c.minimum)) << c.minimum;
        EXPECT_EQ(c.result == 0, db != nullptr) << c.minimum;
        // Null after a refused open, which sqlite3_close accepts.
        sqlite3_close(db);
    }
    // More than one row is no usable version either.
    sqlite3* db = nullptr;
    ASSERT_EQ(0, OpenProductsDatabase(dir_.c_str(), &db, -1));
    // Commits a second row beside the one with version 2.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "INSERT INTO PATCH VALUES(9)", nullptr, nullptr, nullptr));
    sqlite3_close(db);
    // Minimum 1 was met in the loop above, so the refusal comes from the extra row alone.
    EXPECT_EQ(PRODS_NOT_AVAILABLE, OpenProductsDatabase(dir_.c_str(), &db, 1));
    // Before the call db still held the address of the closed connection; the failed open must not
    // leave it there.
    EXPECT_EQ(nullptr, db);
}

TEST_F(ProdsTest, ProductRecordOfACard)
{
    // The zeros and the empty name in the failing rows are expectations: the record is cleared on
    // failure. Issuer 999 has no row at all and gives PRODS_UNKNOWN_CARD, while 099 is known but
    // its product is missing and gives PRODS_FAILED. The issuer with quotes finds nothing, which
    // shows that the code is matched as a value and not read as SQL.
    struct Case {
        const char* issuer;
        const char* binLow;
        const char* binHigh;
        int result;
        int brand, product, type, subtype, temporary, createdByUser, brandCreatedByUser, privateLabel;
        const char* name;
    } cases[] = {
        {"010", nullptr, nullptr, 0, 2, 10, 1, 0, 0, 0, 0, 0, "Credito Dois"},
        // Known BIN range of a product of the issuer's type: that product.
        {"010", "123456", nullptr, 0, 2, 12, 1, 0, 0, 0, 0, 0, "Credito Premium"},
        {"010", "123456", "123456", 0, 2, 12, 1, 0, 0, 0, 0, 0, "Credito Premium"},
        // Known range of another type, and an unknown range: the issuer code decides.
        {"010", "654321", nullptr, 0, 2, 10, 1, 0, 0, 0, 0, 0, "Credito Dois"},
        {"010", "999999", nullptr, 0, 2, 10, 1, 0, 0, 0, 0, 0, "Credito Dois"},
        // Private label: type 4 whatever its Id_Tipo.
        {"077", nullptr, nullptr, 0, 184, 20, 4, 3, 1, 1, 1, 1, "Cartao da Loja"},
        {"999", nullptr, nullptr, PRODS_UNKNOWN_CARD, 0, 0, 0, 0, 0, 0, 0, 0, ""},
        {"010' OR '1'='1", nullptr, nullptr, PRODS_UNKNOWN_CARD, 0, 0, 0, 0, 0, 0, 0, 0, ""},
        {"", nullptr, nullptr, PRODS_UNKNOWN_CARD, 0, 0, 0, 0, 0, 0, 0, 0, ""},
        {"099", nullptr, nullptr, PRODS_FAILED, 0, 0, 0, 0, 0, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        // Names the failing row in the output. A null lower bound is shown as \"-\", since a
        // std::string cannot take a null pointer.
        SCOPED_TRACE(std::string(c.issuer) + "/" + (c.binLow ? c.binLow : "-"));
        ProdsProduct p;
        // Fields that the call does not write would show up as 0x5A bytes.
        std::memset(&p, 0x5A, sizeof p);
        EXPECT_EQ(c.result, BT_ProdsRetornaProdutov2(h_, c.issuer, c.binLow, c.binHigh, &p));
        EXPECT_EQ(c.brand, p.brandId);
        EXPECT_EQ(c.product, p.productId);
        EXPECT_EQ(c.type, p.type);
        EXPECT_EQ(c.subtype, p.subtype);
        EXPECT_EQ(c.temporary, p.temporary);
        EXPECT_EQ(c.createdByUser, p.createdByUser);
        EXPECT_EQ(c.brandCreatedByUser, p.brandCreatedByUser);
        EXPECT_EQ(c.privateLabel, p.privateLabel);
        EXPECT_STREQ(c.name, p.name);
    }
}

TEST_F(ProdsTest, InstitutionCodeSelectsTheIssuerRows)
{
    // A second handle on the same file, for institution 21. There issuer 010 belongs to brand 184
    // instead of brand 2, and issuer 077 does not exist.
    ProdsDb* other = nullptr;
    ASSERT_EQ(PRODS_OK, BT_ProdsInicializaTvo(&other, 21, dir_.c_str()));
    ProdsProduct p;
    EXPECT_EQ(PRODS_OK, BT_ProdsRetornaProdutov2(other, "010", nullptr, nullptr, &p));
    EXPECT_EQ(184, p.brandId);
    EXPECT_EQ(PRODS_UNKNOWN_CARD, BT_ProdsRetornaProdutov2(other, "077", nullptr, nullptr, &p));
    BT_ProdsFinaliza(other);
}

TEST_F(ProdsTest, ServiceCodeOfACard)
{
    // The range changes the answer: issuer 010 alone leads to product 10 with code 2, while BIN
    // 123456 leads to product 12 with code 10122.
    struct Case {
        const char* issuer;
        const char* binLow;
        int result;
        int32_t code;  // starts at 777
    } cases[] = {
        {"010", nullptr, 0, 2},
        {"010", "123456", 0, 10122},
        {"077", nullptr, 0, 777},  // product without a service code: left as it was
        {"999", nullptr, PRODS_UNKNOWN_CARD, 777},
    };
    for (const Case& c : cases) {
        // Set anew in each pass, so that a code written by an earlier row cannot pass for this
        // one.
        int32_t code = 777;
        EXPECT_EQ(c.result, BT_ProdsRetornaCodigoServico1v2(h_, c.issuer, c.binLow, nullptr, &code)) << c.issuer;
        EXPECT_EQ(c.code, code) << c.issuer;
    }
}

TEST_F(ProdsTest, BinUpdateRecordsTheCompanyRanges)
{
    // A range already in BIN and IF_BIN is still recorded for the company.
    ASSERT_EQ("", Query("SELECT * FROM BIN"));
    ASSERT_EQ(PRODS_OK, BT_ProdsComecaAtualizacaoBins(h_, "EMP00001"));
    // With no upper bound the lower one serves for both: 123456 becomes 123456000 to 123456999.
    // The range belongs to product 12, and that product is recorded instead of the issuer's own
    // product 10.
    EXPECT_EQ(PRODS_OK, BT_ProdsAdicionaBin(h_, "123456", nullptr, "010"));
    EXPECT_EQ(PRODS_OK, BT_ProdsAdicionaBin(h_, "5067", "5068", "010"));
    // A refused range does not spoil the update; the two before it are still committed below.
    EXPECT_EQ(PRODS_UNKNOWN_CARD, BT_ProdsAdicionaBin(h_, "400000", nullptr, "999"));
    EXPECT_EQ(PRODS_OK, BT_ProdsFinalizaAtualizacaoBins(h_, 1));
    // The range 5067 to 5068 matches no known product, so it is stored under product 10 of the
    // issuer, as 506700000 to 506899999.
    EXPECT_EQ("2,12,123456000,123456999;2,10,506700000,506899999;",
              Query("SELECT Id_Bandeira, Id_Produto, Bin_inferior, Bin_superior FROM BIN ORDER BY rowid"));
    EXPECT_EQ("2,12,123456000,123456999,5;2,10,506700000,506899999,5;", Query("SELECT * FROM IF_BIN ORDER BY rowid"));
    EXPECT_EQ("123456000,EMP00001;506700000,EMP00001;",
              Query("SELECT Bin_inferior, Cod_Empresa FROM EMPRESA_IF_BIN ORDER BY rowid"));

    // Another company loads one of the same ranges: BIN and IF_BIN keep their rows.
    ASSERT_EQ(PRODS_OK, BT_ProdsComecaAtualizacaoBins(h_, "EMP00002"));
    EXPECT_EQ(PRODS_OK, BT_ProdsAdicionaBin(h_, "123456", nullptr, "010"));
    EXPECT_EQ(PRODS_OK, BT_ProdsFinalizaAtualizacaoBins(h_, 1));
    // Still the two rows of the first load: a range already present is skipped here, and just the
    // company's table grows.
    EXPECT_EQ("2;", Query("SELECT count(*) FROM BIN"));
    EXPECT_EQ("123456000,EMP00001;506700000,EMP00001;123456000,EMP00002;",
              Query("SELECT Bin_inferior, Cod_Empresa FROM EMPRESA_IF_BIN ORDER BY rowid"));

    // A new load of the first company replaces its ranges; rolled back, nothing changes.
    ASSERT_EQ(PRODS_OK, BT_ProdsComecaAtualizacaoBins(h_, "EMP00001"));
    EXPECT_EQ(PRODS_OK, BT_ProdsAdicionaBin(h_, "654321", nullptr, "010"));
    EXPECT_EQ(PRODS_OK, BT_ProdsFinalizaAtualizacaoBins(h_, 0));
    // Beginning the update had removed the two rows of EMP00001, and the rollback brought them
    // back beside the one of EMP00002.
    EXPECT_EQ("3;", Query("SELECT count(*) FROM EMPRESA_IF_BIN"));
    ASSERT_EQ(PRODS_OK, BT_ProdsComecaAtualizacaoBins(h_, "EMP00001"));
    EXPECT_EQ(PRODS_OK, BT_ProdsAdicionaBin(h_, "654321", nullptr, "010"));
    EXPECT_EQ(PRODS_OK, BT_ProdsFinalizaAtualizacaoBins(h_, 1));
    // Now committed, the one new range stands in place of both old ones of EMP00001, and the row
    // of EMP00002 is untouched. The descending order puts EMP00002 first.
    EXPECT_EQ("123456000,EMP00002;654321000,EMP00001;",
              Query("SELECT Bin_inferior, Cod_Empresa FROM EMPRESA_IF_BIN ORDER BY Cod_Empresa DESC"));
}

TEST_F(ProdsTest, BinBoundsArePaddedAndCut)
{
    ASSERT_EQ(PRODS_OK, BT_ProdsComecaAtualizacaoBins(h_, "EMP00001"));
    // Bounds are cut to 9 digits, so these two different values both become 123456789.
    EXPECT_EQ(PRODS_OK, BT_ProdsAdicionaBin(h_, "1234567890123", "12345678901234", "010"));
    // An empty upper bound counts as none: 4 gives 400000000 to 499999999.
    EXPECT_EQ(PRODS_OK, BT_ProdsAdicionaBin(h_, "4", "", "010"));
    EXPECT_EQ(PRODS_OK, BT_ProdsFinalizaAtualizacaoBins(h_, 1));
    EXPECT_EQ("123456789,123456789;400000000,499999999;",
              Query("SELECT Bin_inferior, Bin_superior FROM BIN ORDER BY rowid"));
}

// A second BEGIN on a connection already inside an update is refused; ending it works again.
TEST_F(ProdsTest, BeginInsideAnUpdateFails)
{
    ASSERT_EQ(PRODS_OK, BT_ProdsComecaAtualizacaoBins(h_, "EMP00001"));
    // SQLite does not nest transactions, so a BEGIN inside an open one is an error.
    EXPECT_EQ(PRODS_FAILED, BT_ProdsComecaAtualizacaoBins(h_, "EMP00001"));
    EXPECT_EQ(PRODS_OK, BT_ProdsFinalizaAtualizacaoBins(h_, 0));
    EXPECT_EQ(PRODS_OK, BT_ProdsComecaAtualizacaoBins(h_, "EMP00001"));
    EXPECT_EQ(PRODS_OK, BT_ProdsFinalizaAtualizacaoBins(h_, 1));
}

// Another process holds the base's write lock: the company's old ranges cannot be removed, so the
// update is refused and no transaction stays open to block the next one.
TEST_F(ProdsTest, BeginRefusedWhileAnotherWriterHoldsTheBase)
{
    // Leaves a committed range of EMP00001, so that the refused begin below has a row to remove
    // and needs the write lock.
    ASSERT_EQ(PRODS_OK, BT_ProdsComecaAtualizacaoBins(h_, "EMP00001"));
    ASSERT_EQ(PRODS_OK, BT_ProdsAdicionaBin(h_, "123456", nullptr, "010"));
    ASSERT_EQ(PRODS_OK, BT_ProdsFinalizaAtualizacaoBins(h_, 1));

    sqlite3* other = nullptr;
    const std::string path = dir_ + "/config/prods/prods.db";
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr));
    // IMMEDIATE takes the write lock at once; a plain BEGIN would wait until its first write and
    // would not block the library here.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    EXPECT_EQ(PRODS_FAILED, BT_ProdsComecaAtualizacaoBins(h_, "EMP00001"));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr));
    sqlite3_close_v2(other);

    // Works on the same handle once the lock is gone, which it could not if the refused begin had
    // left its transaction open.
    ASSERT_EQ(PRODS_OK, BT_ProdsComecaAtualizacaoBins(h_, "EMP00001"));
    EXPECT_EQ(PRODS_OK, BT_ProdsAdicionaBin(h_, "654321", nullptr, "010"));
    EXPECT_EQ(PRODS_OK, BT_ProdsFinalizaAtualizacaoBins(h_, 1));
    // The old range 123456 was replaced by the update that succeeded, not lost in the refused one.
    EXPECT_EQ("654321000,EMP00001;", Query("SELECT Bin_inferior, Cod_Empresa FROM EMPRESA_IF_BIN"));
}

TEST_F(ProdsTest, MissingHandleIsRefused)
{
    ProdsProduct p;
    int32_t code = 1;
    EXPECT_EQ(PRODS_FAILED, BT_ProdsComecaAtualizacaoBins(nullptr, "EMP00001"));
    EXPECT_EQ(PRODS_FAILED, BT_ProdsAdicionaBin(nullptr, "1", "2", "010"));
    // Differs from BT_ProdsFinishBinUpdate, which returns PRODS_OK for a null handle.
    EXPECT_EQ(PRODS_FAILED, BT_ProdsFinalizaAtualizacaoBins(nullptr, 1));
    EXPECT_EQ(PRODS_FAILED, BT_ProdsRetornaCodigoServico1v2(nullptr, "010", nullptr, nullptr, &code));
    EXPECT_EQ(PRODS_FAILED, BT_ProdsRetornaProdutov2(nullptr, "010", nullptr, nullptr, &p));
    // The record was never initialised here, so the lookup is expected to clear it even without a
    // handle.
    EXPECT_EQ(0, p.brandId);
    BT_ProdsFinaliza(nullptr);
}

// Lookups from several threads share the prepared statements safely.
TEST_F(ProdsTest, ConcurrentLookups)
{
    // Counted atomically by the threads and checked once after the joins, for 4 x 200 = 800
    // lookups in all.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                ProdsProduct p;
                // Shifted by the thread number, so that at the same i neighbouring threads ask for
                // different cards; an answer mixed up between threads then shows as the wrong
                // product.
                const bool privateCard = (i + t) % 2 == 0;
                int rc = BT_ProdsRetornaProdutov2(h_, privateCard ? "077" : "010", privateCard ? nullptr : "123456",
                                                  nullptr, &p);
                // Issuer 077 is product 20, and issuer 010 with BIN 123456 is product 12.
                if (rc != 0 || p.productId != (privateCard ? 20 : 12)) ++wrong;
            }
        });
    }
    // All threads must end before the counter is read and before TearDown closes the handle they
    // share.
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, wrong.load());
}

}  // namespace
