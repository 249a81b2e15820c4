// A table that fails to install or to load into memory is reported in the audit trail, also with
// the debug output switched off (as in production).
#include <gtest/gtest.h>

#include <string>

#include "acquirer.h"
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

}  // namespace
