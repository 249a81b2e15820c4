// The start-up's configuration readers (establishment map, extended-warranty table) and the
// daily transition on a clock the test sets.
#include <gtest/gtest.h>

#include <string>

#include "bank_test_support.h"
#include "company_table.h"
#include "nbibllog.h"
#include "tvodravo.h"

namespace {

class BankStartUp : public banktest::BankTree {
protected:
    // The buffer holds an 8-character code and its terminator and starts empty, so a lookup that
    // writes nothing into it reads back as "".
    std::string CompanyOf(const char* establishment)
    {
        char company[9] = "";
        ObtemEmpresaViaEstab(company, establishment);
        return company;
    }
};

TEST_F(BankStartUp, MonocompanyRegistersOnlyTheGeneralEstablishment)
{
    // The general code has 18 digits and is looked up below by its first 15; the company's own 999
    // is there to show that it stays unregistered.
    WriteConfig("config/dravonel.ini", "[geral]\nCodigoEstabelecimento=123456789012345678\n");
    WriteConfig("config/empresas/EMP00001/dravonel.ini", "[geral]\nCodigoEstabelecimento=999\n");
    // An empty tarvocfg.ini and an explicit MONOEMPRESA must give the same map.
    for (const char* tarvocfg : {"", "[Config]\nTipoConfTarvo=MONOEMPRESA\n"}) {
        // The second pass has to start from a fresh state and read the rewritten tarvocfg.ini, not
        // what the first pass left behind.
        ResetTransactionLogForTest();
        NV_InifileCacheClear();
        WriteConfig("config/tarvocfg.ini", tarvocfg);
        load_establishment_map();
        EXPECT_EQ(CompanyOf("123456789012345"), "00000000") << tarvocfg;
        // Establishments are looked up at 15 characters, so 999 is padded with 12 spaces.
        EXPECT_EQ(CompanyOf("999            "), "") << tarvocfg;
    }
}

TEST_F(BankStartUp, MulticompanyRegistersEachCompanyWithAnEstablishment)
{
    // The value is in lower case here and still selects the multicompany map.
    WriteConfig("config/tarvocfg.ini", "[Config]\nTipoConfTarvo=multiempresa\n");
    WriteConfig("config/dravonel.ini", "[geral]\nCodigoEstabelecimento=111\n");
    WriteConfig("config/empresas/EMP00001/dravonel.ini", "[geral]\nCodigoEstabelecimento=222\nCodigoVevo=V1\n");
    WriteConfig("config/empresas/EMP00002/dravonel.ini", "[geral]\nOutro=1\n");
    // EMP.0003 has the right length but a dot in it; LONGNAME9 has 9 characters, one more than a
    // company code.
    WriteConfig("config/empresas/EMP.0003/dravonel.ini", "[geral]\nCodigoEstabelecimento=333\n");
    WriteConfig("config/empresas/LONGNAME9/dravonel.ini", "[geral]\nCodigoEstabelecimento=444\n");
    load_establishment_map();
    EXPECT_EQ(CompanyOf("222            "), "EMP00001");
    EXPECT_EQ(CompanyOf("111            "), "");
    EXPECT_EQ(CompanyOf("333            "), "") << "a name that is no company code";
    EXPECT_EQ(CompanyOf("444            "), "");

    // Ten characters for the network and 15 for the establishment, each with its terminator; the
    // establishment comes back padded to its full 15.
    char network[11] = "", establishment[16] = "";
    ASSERT_EQ(read_establishment_code("config/empresas/EMP00001/dravonel.ini", network, establishment), 1);
    EXPECT_STREQ(establishment, "222            ");
    EXPECT_STREQ(network, "V1");
    EXPECT_EQ(read_establishment_code("config/empresas/EMP00002/dravonel.ini", network, establishment), 0);
}

TEST_F(BankStartUp, GarestTableHoldsOnlySectionsWithAValue)
{
    // Four sections, of which SEMVALOR has no GAREST: three entries are expected.
    WriteConfig("config/garantiaestendida.ini",
                "[EMP00001]\nGAREST=EMP00009\n[SEMVALOR]\nOutro=1\n[Geral]\nGAREST=EMP00008\n"
                "[COMPRIDO99]\nGAREST=X\n");
    load_garest_table();
    ASSERT_EQ(Bank().garestCount, 3);
    // The section is EMP00001 and the key is in lower case: the search ignores case.
    EXPECT_STREQ(find_garest_entry("emp00001"), "EMP00009");
    EXPECT_STREQ(find_garest_entry("Geral"), "EMP00008");
    EXPECT_STREQ(find_garest_entry("COMPRIDO"), "X") << "the first 8 characters of the name";
    EXPECT_EQ(find_garest_entry("SEMVALOR"), nullptr);
    EXPECT_EQ(find_garest_entry("EMP00002"), nullptr);
}

TEST_F(BankStartUp, GarestTableAbsentWithoutEntries)
{
    load_garest_table();
    EXPECT_EQ(Bank().garest, nullptr);
    WriteConfig("config/garantiaestendida.ini", "[EMP00001]\nOutro=1\n");
    // The first load ran without the file, so the cache is cleared for the second to see the one
    // just written.
    NV_InifileCacheClear();
    load_garest_table();
    EXPECT_EQ(Bank().garest, nullptr);
    EXPECT_EQ(Bank().garestCount, 0);
}

TEST_F(BankStartUp, DailyTransitionRunsOnceAfterItsTime)
{
    BankModule& b = Bank();
    b.companies = static_cast<CompanyTableEntry*>(
        InicializaTabEmpresas(&b.companyCount, &b.companyLimit, int32_t(sizeof(CompanyTableEntry))));
    // The two entries are filled by hand, with no configuration read: one ready company and one
    // still awaiting its sign-on answer.
    b.companyCount = 2;
    b.companies[0].state = kCompanyReady;
    b.companies[1].state = kCompanySignOnSent;
    // Seven bytes: the six of HHMMSS and the terminator.
    std::memcpy(b.transitionTime, "080000", 7);

    // The steps run in order on one module state, each starting from what the one before left.
    // State 2 means the day's transition is behind, 1 that it is still to come: the new day at
    // 00:00:01 turns 2 into 1, 08:00:00 leaves it at 1, and 08:00:01 turns it to 2 and sends the
    // ready company back to sign on.
    struct Step {
        int day, hour, minute, second;
        uint8_t state, company0;
    } steps[] = {
        {1, 9, 0, 0, 2, kCompanyReady},     // started after the time: nothing that day
        {1, 23, 59, 59, 2, kCompanyReady},
        {2, 0, 0, 1, 1, kCompanyReady},     // before the time
        {2, 8, 0, 0, 1, kCompanyReady},     // exactly the time changes nothing
        {2, 8, 0, 1, 2, kCompanyNeedsSignOn},
        {2, 8, 0, 2, 2, kCompanyNeedsSignOn},
    };
    for (const Step& s : steps) {
        UseFakeClock(fwtest::LocalSeconds(2016, 3, s.day, s.hour, s.minute, s.second));
        check_day_transition();
        EXPECT_EQ(b.transitionState, s.state) << s.day << " " << s.hour << ":" << s.minute << ":" << s.second;
        EXPECT_EQ(b.companies[0].state, s.company0) << s.day << " " << s.hour << ":" << s.minute;
        EXPECT_EQ(b.companies[1].state, kCompanySignOnSent) << "a company still loading is not touched";
    }
    EXPECT_STREQ(b.today, "02/03/2016");
}

TEST_F(BankStartUp, ClearRequestWorkAreas)
{
    BankModule& b = Bank();
    // The areas are filled with a non-zero byte first, so that the zeros found afterwards can only
    // come from the clearing.
    std::memset(b.workText, 'x', sizeof b.workText);
    std::memset(b.chequeQuery, 'x', sizeof b.chequeQuery);
    std::memset(&b.context, 'x', sizeof b.context);
    // A marker outside the three areas: a clearing that reached further would lose the 7.
    b.requestLength = 7;
    clear_request_work_areas();
    const RequestContext zero = {};
    EXPECT_EQ(std::memcmp(&b.context, &zero, sizeof zero), 0);
    for (char c : b.workText) EXPECT_EQ(c, 0);
    for (uint8_t c : b.chequeQuery) EXPECT_EQ(c, 0);
    EXPECT_EQ(b.requestLength, 7) << "only the three areas";
}

}  // namespace
