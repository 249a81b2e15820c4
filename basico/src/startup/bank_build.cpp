// bank_build.cpp - the build selector of the module programs (see the header).
#include "bank_build.h"

namespace {

ModuleLayerChoices MakeBankLayer()
{
    return {"tvodrav4",          NV_RuntimeProfileBank(), &NV_InifileRulesBank, TransactionLogLibraryTraitsBank(),
            ProductsBankTraits(), MirrorLogBankTraits(),  MessageFieldScope::Process};
}

}  // namespace

const ModuleLayerChoices* BankModuleLayer()
{
    static const ModuleLayerChoices layer = MakeBankLayer();
    return &layer;
}

int SelectModuleLayer(const ModuleLayerChoices* choices)
{
    if (!choices || TransactionLogLibraryInUse()) return 1;
    const NV_RUNTIME_PROFILE* oldProfile = NV_RuntimeSetProfile(choices->runtimeProfile);
    const NV_INIFILE_RULES* oldRules = NV_InifileCurrentRules();
    NV_InifileSetRules(choices->iniRules);
    if (SetTransactionLogLibraryTraits(choices->logTraits) != 0) {
        // The log was defined meanwhile by another thread: put back what changed.
        NV_InifileSetRules(oldRules);
        NV_RuntimeSetProfile(oldProfile);
        return 1;
    }
    ProductsUseTraits(choices->products);
    MirrorLogUseTraits(choices->mirrorLog);
    SetMessageFieldScope(choices->fieldScope);
    return 0;
}

int SelectBankModuleBuild()
{
    return SelectModuleLayer(BankModuleLayer());
}
