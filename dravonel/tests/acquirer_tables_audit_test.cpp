// A table that fails to install or to load into memory is reported in the audit trail, also with
// the debug output switched off (as in production).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "acquirer.h"
#include "company_opening.h"
#include "nv_inifile_cache.h"
#include "nv_memory.h"
#include "server_core.h"
#include "trn_test_support.h"

namespace {

class AcquirerTablesAudit : public trntest::TrnTree {
protected:
    bool Traced(const std::string& text)
    {
        for (const std::string& name : fwtest::ListDir("audit"))
            for (const auto& r : fwtest::ReadAuditFile("audit/" + name, constants_))
                if (r.data.find(text) != std::string::npos) return true;
        return false;
    }
    size_t AuditCount(const std::string& text) { return banktest::AuditRecordsHolding(text, constants_); }
    // The operator messages that hold the text (tmp/arq_*.msg).
    static size_t Messages(const std::string& text) { return banktest::OperatorMessagesHolding(text); }
    void Load(CompanyTableEntry& e)
    {
        NV_InifileCacheClear();
        ASSERT_EQ(CarregaInfoTabelasAtuais(&e), 1);
    }
};

TEST_F(AcquirerTablesAudit, FailedInstallAndEmptyTablesAreAudited)
{
    CompanyTableEntry& e = Bank().companies[0];
    // Table 062 is complete but its temporary file is gone; no installed file exists for any table.
    e.tableLoad.tables[kTableBins].status = kTableComplete;
    EXPECT_EQ(AtualizaTimeStampETabelas(&e), 1);
    EXPECT_TRUE(Traced("A tabela 062BINS da empresa EMP00001 nao foi atualizada"));
    EXPECT_FALSE(Traced("A tabela 063PARAMS da empresa EMP00001 nao foi atualizada")) << "only complete tables";
    for (const char* name : {"062BINS", "063PARAMS", "064MSG", "065BANDEIRA"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(Traced(std::string("A tabela ") + name + " da empresa EMP00001 nao foi carregada para a memoria"));
    }
    EXPECT_EQ(e.tables.bin_count, 5) << "the ranges in memory stay";
}

// The tables a sale needs (BINs, products) missing, and a table whose item is not text, are told
// once per file and state in the audit trail and to the operator, naming the file and the
// reason; a refused table leaves the one in memory; the optional tables say nothing missing.
TEST_F(AcquirerTablesAudit, RefusedTableFilesAreToldOncePerState)
{
    CompanyTableEntry& e = Bank().companies[0];
    const std::string dir = "config/dravonel/EMP00001/";
    for (int pass = 0; pass < 3; ++pass) ASSERT_NO_FATAL_FAILURE(Load(e));
    EXPECT_EQ(Messages(dir + "TAB062BINS.ini: Tabela 062BINS da empresa EMP00001 recusada: arquivo nao existe"), 1u);
    EXPECT_EQ(Messages(dir + "TAB063PARAMS.ini: Tabela 063PARAMS da empresa EMP00001 recusada: arquivo nao existe"), 1u);
    EXPECT_EQ(Messages("TAB064MSG"), 0u);
    EXPECT_EQ(Messages("TAB065BANDEIRA"), 0u);
    EXPECT_EQ(AuditCount("TAB062BINS.ini: Tabela 062BINS da empresa EMP00001 recusada: arquivo nao existe"), 1u);

    const uint16_t before = e.tables.bin_count;
    WriteConfig(dir + "TAB062BINS.ini", "[geral]\nNumeroBins=2\n[bins]\nitem_1=550000-559999CN010\n"
                                        "item_2=560000-569999C\x01" "010\n");
    for (int pass = 0; pass < 3; ++pass) ASSERT_NO_FATAL_FAILURE(Load(e));
    EXPECT_EQ(e.tables.bin_count, before) << "the ranges in memory stay";
    const std::string notText = dir + "TAB062BINS.ini: Tabela 062BINS da empresa EMP00001 recusada: [bins] item_2 nao e texto";
    EXPECT_EQ(Messages(notText), 1u);
    EXPECT_EQ(AuditCount(notText), 1u);

    // Accepted, then broken again: told again.
    WriteConfig(dir + "TAB062BINS.ini", "[geral]\nNumeroBins=1\n[bins]\nitem_1=550000-559999CN010\n");
    ASSERT_NO_FATAL_FAILURE(Load(e));
    EXPECT_EQ(e.tables.bin_count, 1);
    WriteConfig(dir + "TAB062BINS.ini", "[geral]\nNumeroBins=2\n[bins]\nitem_1=550000-559999CN010\n"
                                        "item_2=560000-569999C\x01" "010\n");
    ASSERT_NO_FATAL_FAILURE(Load(e));
    EXPECT_EQ(Messages(notText), 2u);
}

// Table files that are not what the load writes: random bytes, a count that is not a number, an
// item that is no BIN range. Each is told once per file and state, naming the file and the
// reason, whatever table it is; the table in memory stays. An explicit count of 0 is an empty
// table and says nothing.
TEST_F(AcquirerTablesAudit, TableFilesOfTheWrongFormAreToldOncePerState)
{
    CompanyTableEntry& e = Bank().companies[0];
    const std::string dir = "config/dravonel/EMP00001/";
    std::string junk(700, '\0');
    uint32_t seed = 3;
    for (char& c : junk) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 16);
    }
    const std::string goodBins = "[geral]\nNumeroBins=2\n[bins]\nitem_1=550000-559999CN010\n";
    struct Case {
        const char* file;
        std::string text;
        const char* told;  // after "<file>: Tabela <name> da empresa EMP00001 recusada: "; null: nothing
    } cases[] = {
        {"TAB062BINS.ini", junk, "sem [geral] NumeroBins"},
        {"TAB064MSG.ini", junk, "sem [geral] NumeroMsg"},
        {"TAB062BINS.ini", goodBins + "item_2=ZZZZ\n", "[bins] item_2 nao comeca por uma faixa de BIN NNNNNN-NNNNNN"},
        {"TAB062BINS.ini", goodBins + "item_2=55000-5599999CN010\n",
         "[bins] item_2 nao comeca por uma faixa de BIN NNNNNN-NNNNNN"},
        {"TAB063PARAMS.ini", "[geral]\nNumeroParams=dois\n[params]\nitem_1=010CN0200003000Credito\n",
         "[geral] NumeroParams nao e numero"},
        {"TAB065BANDEIRA.ini", "[geral]\nNumeroBandeira=0\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + (c.told ? c.told : "empty"));
        const uint16_t bins = e.tables.bin_count, messages = e.tables.message_count;
        const std::string name = std::string(c.file).substr(3, std::string(c.file).find('.') - 3);
        const std::string told = dir + c.file + ": Tabela " + name + " da empresa EMP00001 recusada: " + (c.told ? c.told : "");
        const size_t before = Messages(told);
        WriteConfig(dir + c.file, c.text);
        for (int pass = 0; pass < 3; ++pass) ASSERT_NO_FATAL_FAILURE(Load(e));
        EXPECT_EQ(e.tables.bin_count, bins) << "the ranges in memory stay";
        EXPECT_EQ(e.tables.message_count, messages);
        if (!c.told) {
            EXPECT_EQ(Messages(dir + c.file), 0u);
            continue;
        }
        EXPECT_EQ(Messages(told), before + 1);
        EXPECT_EQ(AuditCount(told), before + 1);
        // Accepted, then the same fault again: told again.
        if (std::string(c.file) == "TAB062BINS.ini") {
            WriteConfig(dir + c.file, goodBins);
            ASSERT_NO_FATAL_FAILURE(Load(e));
            WriteConfig(dir + c.file, c.text);
            ASSERT_NO_FATAL_FAILURE(Load(e));
            EXPECT_EQ(Messages(told), before + 2);
        }
    }
}

// A company record of 688 bytes that are not what the core writes is refused as a missing one,
// and told once with the file's name.
TEST_F(AcquirerTablesAudit, CompanyRecordOfJunkIsRefusedAndTold)
{
    std::string junk(kCompanyRecordSize, '\0');
    uint32_t seed = 7;
    for (char& c : junk) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 16);
    }
    junk[0] = char(0x10);
    junk[1] = char(0x01);
    WriteConfig("config/JUNK0001.cnf", junk);
    WriteConfig("config/CUT00001.cnf", junk.substr(0, 300));
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(load_company_cnf("config/JUNK0001.cnf"), nullptr);
        EXPECT_EQ(load_company_cnf("config/CUT00001.cnf"), nullptr);
    }
    EXPECT_EQ(Messages("config/JUNK0001.cnf: Conf. da empresa JUNK0001 recusada: "), 1u);
    EXPECT_EQ(Messages("config/CUT00001.cnf: Conf. da empresa CUT00001 recusada: 300 bytes em vez de 688"), 1u);
    EXPECT_EQ(AuditCount("config/JUNK0001.cnf: Conf. da empresa JUNK0001 recusada: "), 1u);
}

}  // namespace
