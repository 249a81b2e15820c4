// The layout-L0502 module's start-up configuration and table files, each beside the layout-L0503
// module's rule: which table file the table reads take, when the credit-conversion option is
// read, how much of the cash-back BIN list counts, and what a full establishment table keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config_fixture.h"
#include "request_routing.h"
#include "routing_tables.h"
#include "table_files.h"

namespace {

using cfgtest::ConfigTree;

const ModuleTraits& TraitsOf(bool l0502)
{
    return l0502 ? CorvanetL0502Traits() : CorvanetL0503Traits();
}

}  // namespace

// Both table files of a company exist; each build's own form reads its own file, and the
// layout-L0503 module's flag picks the other one.
TEST_F(ConfigTree, TableReadsTakeTheModulesOwnFile)
{
    WriteConfig("config/corvanet/EMP00001/corvanet0503.ini", "[Geral]\nNumeroAid=3\nVersaoTabela=V3\n");
    WriteConfig("config/corvanet/EMP00001/corvanet0502.ini", "[Geral]\nNumeroAid=2\nVersaoTabela=V2\n");
    struct Case {
        bool l0502;
        int flag;  // -1: the form without a file flag
        int count;
        const char* version;
    } cases[] = {
        {true, -1, 2, "V2"},  {false, -1, 3, "V3"}, {false, 0, 3, "V3"},
        {false, 1, 2, "V2"},  {true, 0, 2, "V2"},   {true, 1, 2, "V2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.l0502 ? "L0502" : "L0503") + " flag " + std::to_string(c.flag));
        ResetModuleForTest(TraitsOf(c.l0502));
        char text[16] = "?";
        if (c.flag < 0) {
            EXPECT_EQ(GetTableIniInt("EMP00001", "Geral", "NumeroAid", -1), c.count);
            EXPECT_EQ(GetTableIniString("EMP00001", "Geral", "VersaoTabela", "", text, sizeof text), 2);
        } else {
            EXPECT_EQ(GetTableIniInt("EMP00001", "Geral", "NumeroAid", -1, c.flag), c.count);
            GetTableIniString("EMP00001", "Geral", "VersaoTabela", "", text, sizeof text, c.flag);
        }
        EXPECT_STREQ(text, c.version);
    }
}

// A company whose only table file is the other layout's has no tables for the layout-L0502
// module; a company code that cannot be part of a path reads the default.
TEST_F(ConfigTree, L0502TableReadsFindNothingInTheOtherLayoutsFile)
{
    ResetModuleForTest(CorvanetL0502Traits());
    WriteConfig("config/corvanet/EMP00001/corvanet0503.ini", "[Geral]\nNumeroAid=3\nVersaoTabela=V3\n");
    EXPECT_EQ(GetTableIniInt("EMP00001", "Geral", "NumeroAid", -1), -1);
    char text[16];
    EXPECT_EQ(GetTableIniString("EMP00001", "Geral", "VersaoTabela", "none", text, sizeof text), 4);
    EXPECT_STREQ(text, "none");
    WriteConfig("config/corvanet/EMP00001/corvanet0502.ini", "[Geral]\nNumeroAid=2\n");
    NV_InifileCacheClear();
    EXPECT_EQ(GetTableIniInt("EMP00001", "Geral", "NumeroAid", -1), 2);
    for (const char* bad : {"EMP/0001", "../EMP01", "EMP0001"}) {
        EXPECT_EQ(GetTableIniInt(bad, "Geral", "NumeroAid", -7), -7) << bad;
        EXPECT_EQ(GetTableIniString(bad, "Geral", "VersaoTabela", "d", text, sizeof text), 1) << bad;
        EXPECT_STREQ(text, "d");
    }
}

// The layout-L0503 configuration loader reads the credit-conversion option itself; the
// layout-L0502 loader leaves it to its own later start-up step.
TEST_F(ConfigTree, CreditConversionOptionIsAStartUpStepOfItsOwnInL0502)
{
    WriteConfig("config/tarvocfg.ini", "[Corvanet]\nConverteCreditoEmFininvest=1\n");
    struct Case {
        bool l0502;
        int32_t afterLoader;
    } cases[] = {{false, 1}, {true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.l0502 ? "L0502" : "L0503");
        ResetModuleForTest(TraitsOf(c.l0502));
        ResetModuleConfigForTest();
        ASSERT_EQ(CarregaConfigGeral(), 1);
        EXPECT_EQ(Config().creditConversion, c.afterLoader);
        LoadFininvestOption();
        EXPECT_EQ(Config().creditConversion, 1);
    }
    WriteConfig("config/tarvocfg.ini", "[Corvanet]\nHabilitaReimpressao=0\n");
    NV_InifileCacheClear();
    LoadFininvestOption();
    EXPECT_EQ(Config().creditConversion, 0) << "default";
}

// The cash-back BIN list counts up to 1000 characters in the layout-L0502 module: a pattern that
// runs past them is cut where they end.
TEST_F(ConfigTree, CashBackListIsCutAfterTheBuildsCharacters)
{
    // 62 patterns of 15 characters and ';' fill 992 characters; the 63rd crosses character 1000.
    std::string list;
    for (int i = 10; i <= 72; ++i) list += std::to_string(i) + "00000-" + std::to_string(i) + "99999;";
    list.pop_back();
    ASSERT_EQ(list.size(), 63u * 16 - 1);
    WriteConfig("config/corvanetcashback.ini", "[CashBack]\nBinsEspeciais=" + list + "\n");
    WriteConfig("config/CorvanetCashBack.ini", "[CashBack]\nBinsEspeciais=" + list + "\n");
    struct Case {
        bool l0502;
        const char* last;
    } cases[] = {{true, "7200000-"}, {false, "7200000-7299999"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.l0502 ? "L0502" : "L0503");
        ResetModuleForTest(TraitsOf(c.l0502));
        NV_InifileCacheClear();
        CarregaConfigGeral();
        ASSERT_EQ(Config().cashBackPatternCount, 63);
        EXPECT_STREQ(Config().cashBackPatterns[0], "1000000-1099999");
        EXPECT_STREQ(Config().cashBackPatterns[61], "7100000-7199999");
        EXPECT_STREQ(Config().cashBackPatterns[62], c.last);
    }
    // Without the file, the built-in list.
    ResetModuleForTest(CorvanetL0502Traits());
    ASSERT_EQ(unlink((dir_ + "/config/corvanetcashback.ini").c_str()), 0);
    NV_InifileCacheClear();
    CarregaConfigGeral();
    ASSERT_EQ(Config().cashBackPatternCount, 14);
    EXPECT_STREQ(Config().cashBackPatterns[0], "518759");
    EXPECT_STREQ(Config().cashBackPatterns[13], "589916");
}

namespace {

// A full establishment table that cannot grow: abre_pdv compacts it before it refuses.
class FullEstablishmentTable : public ConfigTree {
protected:
    void TearDown() override
    {
        Establishments().limit = savedLimit_;
        Timeouts().count = 0;
        ConfigTree::TearDown();
    }
    static void Waiting(const char* company, const char* nsu)
    {
        TimeoutEntryInput in = {};
        in.terminalId = "TERM0001";
        in.nsu = nsu;
        in.seconds = 30;
        in.companyCode = company;
        in.exchangeCode = 48;
        in.date = "0305";
        in.time = "101010";
        ASSERT_EQ(InsertTimeoutEntry(in, NowSeconds()), 1);
    }
    int32_t savedLimit_ = 0;
};

}  // namespace

// Every establishment with an exchange waiting for the host stays (moved down in its order, what
// it owns kept); the others are released; every slot past the new end is all zero bytes.
TEST_F(FullEstablishmentTable, CompactionKeepsTheEstablishmentsWithAWaitingExchange)
{
    const char* const codes[] = {"EMP00001", "EMP00002", "EMP00003", "EMP00004", "EMP00005"};
    for (bool l0502 : {true, false}) {
        SCOPED_TRACE(l0502 ? "L0502" : "L0503");
        ResetModuleForTest(TraitsOf(l0502));
        ResetEstablishmentsForTest();
        InitEstablishmentTable();
        savedLimit_ = Establishments().limit;
        Timeouts().count = 0;
        for (const char* code : codes) {
            WriteCompany(code);
            ASSERT_NE(AddEntry(code), nullptr) << code;
        }
        Waiting("EMP00002", "000101");
        Waiting("EMP00005", "000102");
        Waiting("EMP00002", "000103");
        const uint8_t* record2 = Establishments().entries[1].companyRecord;
        const uint8_t* record5 = Establishments().entries[4].companyRecord;
        ASSERT_NE(record2, nullptr);
        ASSERT_NE(record5, nullptr);

        Establishments().limit = -1;  // no room, and none to be had
        int32_t index = 7;
        EXPECT_EQ(abre_pdv("EMP00006", &index), 0) << "still full: refused";
        EXPECT_EQ(index, 7);

        const EstablishmentTable& t = Establishments();
        ASSERT_EQ(t.count, 2);
        EXPECT_EQ(std::string(t.entries[0].companyCode, 8), "EMP00002");
        EXPECT_EQ(std::string(t.entries[1].companyCode, 8), "EMP00005");
        EXPECT_EQ(t.entries[0].companyRecord, record2);
        EXPECT_EQ(t.entries[1].companyRecord, record5);
        EXPECT_NE(t.entries[0].acquirerConfig, nullptr);
        for (int32_t slot = 2; slot < 5; ++slot) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(&t.entries[slot]);
            size_t nonZero = 0;
            for (size_t i = 0; i < sizeof(CompanyTableEntry); ++i) nonZero += bytes[i] != 0;
            EXPECT_EQ(nonZero, 0u) << "slot " << slot;
        }
        EXPECT_EQ(FindEstablishment("EMP00001", nullptr), kEstabNone);
        EXPECT_EQ(FindEstablishment("EMP00006", nullptr), kEstabNone);
        Establishments().limit = savedLimit_;
    }
}

// With no exchange waiting, every entry goes and the count becomes 0.
TEST_F(FullEstablishmentTable, CompactionWithNothingWaitingEmptiesTheTable)
{
    ResetModuleForTest(CorvanetL0502Traits());
    savedLimit_ = Establishments().limit;
    Timeouts().count = 0;
    for (const char* code : {"EMP00001", "EMP00002"}) {
        WriteCompany(code);
        ASSERT_NE(AddEntry(code), nullptr) << code;
    }
    Establishments().limit = -1;
    EXPECT_EQ(abre_pdv("EMP00003", nullptr), 0);
    EXPECT_EQ(Establishments().count, 0);
    EXPECT_EQ(Establishments().entries[0].companyRecord, nullptr);
    EXPECT_EQ(Establishments().entries[1].companyRecord, nullptr);
}

// The layout-L0502 module audits "Config local habilitado" each time it applies a company's local
// configuration; the layout-L0503 module applies it without the text.
TEST_F(ConfigTree, LocalConfigurationIsAuditedEachTimeInL0502)
{
    WriteConfig("config/tarvocfg.ini", "[Corvanet]\nHabilitaConfigLocal=1\n");
    WriteConfig("config/empresas/EMP00001/corvanet.ini", "[Credito]\nCreditoVista=Sim\n");
    WriteCompany("EMP00001");
    for (bool l0502 : {false, true}) {
        SCOPED_TRACE(l0502 ? "L0502" : "L0503");
        ResetModuleForTest(TraitsOf(l0502));
        ResetEstablishmentsForTest();
        InitEstablishmentTable();
        CarregaConfigGeral();
        CompanyTableEntry* e = AddEntry("EMP00001");
        ASSERT_NE(e, nullptr);
        for (int i = 0; i < 2; ++i) {
            e->acquirerConfig->credit[0] = 'X';
            LoadCompanyAcquirerConfig(*e);
            EXPECT_EQ(e->acquirerConfig->credit[0], '1') << "applied";
        }
    }
    size_t texts = 0;
    for (const std::string& t : AuditTexts()) texts += t.find("Config local habilitado") != std::string::npos;
    EXPECT_EQ(texts, 2u) << "the two of the layout-L0502 module";
}
