// The request-road step of the card's issuer in each build: the layout-L0503 build keeps the chip
// tags 5F34 and 9F0B of the request in the context before the host message is built, the
// layout-L0502 build leaves the chip data and the context as the request gave them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "card_tables_fixture.h"
#include "chip_data.h"
#include "request_chip_steps.h"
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
    EXPECT_EQ(&ModuleServiceRules(), &kServiceRulesL0503);
    Module().traits = &CorvanetL0502Traits();
    EXPECT_EQ(&ModuleServiceRules(), &kServiceRulesL0502);
    Module().traits = before;
}

}  // namespace
