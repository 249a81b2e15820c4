// The request-road step of the card's issuer in each build: the layout-L0503 build keeps the chip
// tags 5F34 and 9F0B of the request in the context before the host message is built, the
// layout-L0502 build leaves the chip data and the context as the request gave them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "brand_table.h"
#include "card_tables_fixture.h"
#include "chip_data.h"
#include "credit_services.h"
#include "host_answer.h"
#include "host_answer_rules.h"
#include "montamsg_tables.h"
#include "nv_inifile.h"
#include "request_chip_steps.h"
#include "request_field_rules.h"
#include "service_rules.h"

namespace {

using cardtest::Issuer;

class IssuerStep : public cardtest::CardTables {
protected:
    void SetUp() override
    {
        CardTables::SetUp();
        SetIssuers({Issuer("07", {{43, '1'}})});
        SetCurrentIssuer(Entry().tables.issuers);
        ASSERT_NE(CurrentIssuer(), nullptr);
    }
};

TEST_F(IssuerStep, ChipTagsKeptInTheContextByTheLayoutL0503BuildOnly)
{
    const char kChipData[] = "5F3401019F0B03414243";
    struct Case {
        const ModuleTraits& (*traits)();
        const char* panSequence;
        const char* name9F0B;
    } const cases[] = {{CorvanetL0503Traits, "01", "414243"}, {CorvanetL0502Traits, "", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.traits().layout);
        Module().traits = &c.traits();
        ClearTransactionContext();
        std::memset(Module().logComplement, 0, sizeof Module().logComplement);
        std::snprintf(Context().ChipData, sizeof Context().ChipData, "%s", kChipData);
        // The card text waiting to be packed into the complement.
        std::memcpy(Module().logComplement[0] + kComplementCardText, "4111111111111111", 16);
        PrepareIssuerForRecords();
        EXPECT_STREQ(Context().PanSequenceNumber, c.panSequence);
        EXPECT_STREQ(Context().CardholderNameExtended, c.name9F0B);
        EXPECT_STREQ(Context().ChipData, kChipData);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(Module().logComplement[0]), 10), "EMISSOR 07");
        EXPECT_EQ(Module().logComplement[0][kComplementCardText], 0xFF) << "the card text is packed in both";
    }
}

TEST(ServiceRules, WithoutTraitsTheLayoutL0503Rules)
{
    const ModuleTraits* before = Module().traits;
    Module().traits = nullptr;
    EXPECT_EQ(&ModuleServiceRules(), &kL0503ServiceRules);
    Module().traits = &CorvanetL0502Traits();
    EXPECT_EQ(&ModuleServiceRules(), &kL0502ServiceRules);
    Module().traits = before;
}

// Each program's traits name the rule records of its own layout for the services, the request
// fields and tables, and the host answers; the readers hand those out, and the layout-L0503 ones
// when no traits are set.
TEST(ServiceRules, EachLayoutsTraitsNameItsOwnRuleRecords)
{
    struct Case {
        const char* what;
        const ModuleTraits* traits;
        const ServiceRules* services;
        const RequestFieldRules* requestFields;
        const HostAnswerRules* answers;
        const char* layout;
    } const cases[] = {
        {"no traits", nullptr, &kL0503ServiceRules, &kL0503RequestFieldRules, &kL0503AnswerRules, "L0503"},
        {"L0503", &CorvanetL0503Traits(), &kL0503ServiceRules, &kL0503RequestFieldRules, &kL0503AnswerRules, "L0503"},
        {"L0502", &CorvanetL0502Traits(), &kL0502ServiceRules, &kL0502RequestFieldRules, &kL0502AnswerRules, "L0502"},
    };
    const ModuleTraits* before = Module().traits;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Module().traits = c.traits;
        EXPECT_EQ(&ModuleServiceRules(), c.services);
        EXPECT_EQ(&LayoutRequestRules(), c.requestFields);
        EXPECT_EQ(&AnswerRules(), c.answers);
        EXPECT_STREQ(AnswerRules().layout, c.layout);
        EXPECT_STREQ(ActiveHostTables().layout, c.layout);
        EXPECT_STREQ(AnswerRules().responseTables().layout, c.layout);
    }
    Module().traits = before;
}

// The brand code that the services put into the log record's terminal-number field comes from
// each build's card-brand table. The layout-L0502 build reads the bank framework's table, which
// the start-up loaded and found enabled; that table takes the start's digits for a range end
// longer than 9 characters, where the layout-L0503 table leaves the pair out.
TEST(ServiceRules, LogRecordBrandCodeFromEachBuildsCardBrandTable)
{
    const std::string file = testing::TempDir() + "/service_rules_bandeiras.ini";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("[Geral]\nHabilitaBandeira=1\n[Credito]\n51-51=00077\n[Debito]\n41-4100000000=00042\n", f);
    std::fclose(f);
    ASSERT_EQ(SetBrandTableFile(file.c_str()), 0);
    const ModuleTraits* before = Module().traits;
    struct Restore {
        const ModuleTraits* traits;
        ~Restore()
        {
            ResetBankBrandTableForTest();
            ResetBrandTableForTest();
            SetBrandTableFile(nullptr);
            NV_InifileCacheClear();
            Module().traits = traits;
            Module().brandTableEnabled = 0;
            std::remove(file.c_str());
        }
        std::string file;
    } restore{before, file};
    NV_InifileCacheClear();
    ResetBrandTableForTest();
    ResetBankBrandTableForTest();
    ASSERT_EQ(LoadBrandTable(kBrandCredit), 1);
    ASSERT_EQ(LoadBrandTable(kBrandDebit), 1);

    struct Case {
        const char* what;
        const ModuleTraits& (*traits)();
        int enabledAtStart;  // the start-up's (L0503: or the last slow pass's) switch
        int list;
        const char* card;
        int brand;  // 0: the field is left as it was
    } const cases[] = {
        {"L0503 credit", CorvanetL0503Traits, 1, 1, "5111111111111111", 77},
        {"L0503 switch off at start or at the last slow pass", CorvanetL0503Traits, 0, 1, "5111111111111111", 0},
        {"L0502 credit", CorvanetL0502Traits, 1, 1, "5111111111111111", 77},
        {"L0503 debit, long range end", CorvanetL0503Traits, 1, 2, "4111111111111111", 0},
        {"L0502 debit, long range end", CorvanetL0502Traits, 1, 2, "4111111111111111", 42},
        {"L0502 table not enabled at start", CorvanetL0502Traits, 0, 1, "5111111111111111", 0},
        {"L0502 card not in the list", CorvanetL0502Traits, 1, 1, "4111111111111111", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Module().traits = &c.traits();
        Module().brandTableEnabled = c.enabledAtStart;
        char field[3] = {'0', '0', '1'};
        EXPECT_EQ(AppendBrandCode(c.list, field, c.card), c.brand ? 1 : 0);
        if (c.brand) {
            EXPECT_EQ(field[0], '#');
            EXPECT_EQ(uint8_t(field[1]) | uint8_t(field[2]) << 8, c.brand);
        } else {
            EXPECT_EQ(std::string(field, 3), "001");
        }
    }
}

}  // namespace
