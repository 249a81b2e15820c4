// bank_bench_day.h - the bank benchmarks' day: the bank road's test set-up (installation tree,
// company, tables, captured links) with the company opened and ready, its BIN ranges and products
// installed, on which each bench then makes its own day of transactions in its own process.
#pragma once

#include <string>

#include "bank_link_fixture.h"

namespace bankbench {

class Day : public banktest::BankLinkTree {
public:
    void TestBody() override {}

protected:
    // The installation set up and the company opened and ready; false with why said otherwise.
    bool OpenCompany(std::string* why)
    {
        SetUp();
        if (::testing::Test::HasFailure()) return *why = "the installation could not be set up", false;
        WriteConfig("config/dravonel/EMP00001/TAB062BINS.ini",
                    "[geral]\nNumeroBins=2\n[bins]\nitem_1=550000-559999CN010\nitem_2=510000-519999DN001\n");
        WriteConfig("config/dravonel/EMP00001/TAB063PARAMS.ini",
                    "[geral]\nNumeroParams=2\n[params]\nitem_1=010CN0200003000Credito a vista\n"
                    "item_2=001DN0200002000Debito a vista\n");
        NV_InifileCacheClear();
        const int32_t index = Open();
        if (index < 0) return *why = "the company did not open", false;
        Bank().companies[index].state = kCompanyReady;
        return true;
    }
};

}  // namespace bankbench
