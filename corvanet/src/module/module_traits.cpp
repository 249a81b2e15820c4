// module_traits.cpp - the identity records of the module programs.
#include "module_traits.h"

#include <cstring>

#include "aux_routines.h"
#include "bank_build.h"
#include "service_rules.h"
#include "request_field_rules.h"
#include "host_answer_rules.h"
#include "transaction_log_record.h"

namespace {

// Company and legal texts of the build; the same for every module program of this code base.
const char kCompanyName[] = "Tarvo Sistemas";
const char kLegalNotice[] = "Copyright (C) Tarvo Sistemas";

const ModuleTraits kCorvanetL0503 = {
    /*layout*/ "L0503",
    /*version*/ "6.1.1.21",
    /*description*/ "Modulo Tarvo - Corvanet L0503",
    /*buildKind*/ "producao",
    /*buildDate*/ "20180309",
    /*companyName*/ kCompanyName,
    /*legalNotice*/ kLegalNotice,
    /*moduleType*/ 1,
    /*moduleId*/ 5,
    /*acquirerName*/ "Corvanet",
    /*versionText*/ "Versao 6.1.1.21/L0503",
    /*activatedText*/ "Versao 6.1.1.21/L0503 ativado corretamente...",
    /*configSection*/ "Corvanet",
    /*controlFileExtension*/ "005",
    /*controlFileRecordSize*/ 529,
    /*workDir*/ "/tarvo/./tmp/corvanet/",
    /*transmissionDir*/ "/tarvo/./tmp/corvanet/transmissao/",
    /*log*/ &kL0503LogTraits,
    /*acquirerFileName*/ "corvanet.ini",
    /*privateLabelFileName*/ "privatecorvanet.ini",
    /*extraSettingsPath*/ "config/extracorvanet.ini",
    /*blockSettingsPath*/ "config/BloqueioCorvanet.ini",
    /*cashBackSettingsPath*/ "config/CorvanetCashBack.ini",
    /*tableDirFormat*/ "config/corvanet/%.8s",
    /*tableFileBase*/ "corvanet0503",
    /*olderTableFileBase*/ "corvanet0502",
    /*updatesProductBins*/ 1,
    /*readsEmvFallbackOptions*/ 1,
    /*layer*/ nullptr,
    /*transitionSection*/ nullptr,
    /*transitionKey*/ nullptr,
    /*directedBrands*/ 0,
    /*bankFrameworkStart*/ 0,
    /*bit48BinsPath*/ nullptr,
    /*adviceTimeoutRetries*/ 1,
    /*offlineEntryDataMax*/ 4548,
    /*lineHashRule*/ kLineHashRuleL0503,
    /*readsTraceTagEmv*/ 0,
    /*auditsLocalConfig*/ 0,
    /*services*/ &kL0503ServiceRules,
    /*requestFields*/ &kL0503RequestFieldRules,
    /*answers*/ &kL0503AnswerRules,
    /*offlineTimeoutKind*/ 0,
    /*offlineFirstPendingTime*/ 0,
    /*offlineLimitEndsPass*/ 0,
    /*fleetRecordByIssuer*/ 0,
    /*cashBackListChars*/ 2047,
};

// The shared layer of the layout-L0502 program: the bank module's file, ini, mirror-log and
// field-list choices, its own result names, reprint masking and open-file cache store; the
// transaction log and products as the layout-L0503 module has them.
ModuleLayerChoices MakeL0502Layer()
{
    return {"tvocorvanetl0502",
            NV_RuntimeProfileL0502(),
            &NV_InifileRulesBank,
            nullptr,
            nullptr,
            MirrorLogBankTraits(),
            MessageFieldScope::Process,
            &kReprintRulesL0502,
            FileStreamCacheLockedStore()};
}

const ModuleLayerChoices* L0502Layer()
{
    static const ModuleLayerChoices layer = MakeL0502Layer();
    return &layer;
}

const ModuleTraits kCorvanetL0502 = {
    /*layout*/ "L0502",
    /*version*/ "6.1.0.28",
    /*description*/ "Modulo Tarvo - Corvanet L0502",
    /*buildKind*/ "producao",
    /*buildDate*/ "20180111",
    /*companyName*/ kCompanyName,
    /*legalNotice*/ kLegalNotice,
    /*moduleType*/ 1,
    /*moduleId*/ 5,
    /*acquirerName*/ "Corvanet",
    /*versionText*/ "Versao 6.1.0.28/L0502",
    /*activatedText*/ "Versao 6.1.0.28/L0502 ativado corretamente...",
    /*configSection*/ "Corvanet",
    /*controlFileExtension*/ "005",
    /*controlFileRecordSize*/ 529,
    /*workDir*/ "/tarvo/./tmp/corvanet/",
    /*transmissionDir*/ "/tarvo/./tmp/corvanet/transmissao/",
    /*log*/ &kL0502LogTraits,
    /*acquirerFileName*/ "corvanet.ini",
    /*privateLabelFileName*/ "privatecorvanet.ini",
    /*extraSettingsPath*/ "config/extracorvanet.ini",
    /*blockSettingsPath*/ "config/bloqueiocorvanet.ini",
    /*cashBackSettingsPath*/ "config/corvanetcashback.ini",
    /*tableDirFormat*/ "config/corvanet/%.8s",
    /*tableFileBase*/ "corvanet0502",
    /*olderTableFileBase*/ nullptr,
    /*updatesProductBins*/ 0,
    /*readsEmvFallbackOptions*/ 0,
    /*layer*/ L0502Layer,
    /*transitionSection*/ "HoraTransicao",
    /*transitionKey*/ "Corvanet",
    /*directedBrands*/ 1,
    /*bankFrameworkStart*/ 1,
    /*bit48BinsPath*/ "config/corvanet.ini",
    /*adviceTimeoutRetries*/ 0,
    /*offlineEntryDataMax*/ 3539,
    // The EMV parameter files only: the table file keeps the entry hash (table_hash.h says why).
    /*lineHashRule*/ kLineHashRuleL0502,
    /*readsTraceTagEmv*/ 1,
    /*auditsLocalConfig*/ 1,
    /*services*/ &kL0502ServiceRules,
    /*requestFields*/ &kL0502RequestFieldRules,
    /*answers*/ &kL0502AnswerRules,
    /*offlineTimeoutKind*/ 0x83,
    /*offlineFirstPendingTime*/ 1,
    /*offlineLimitEndsPass*/ 1,
    /*fleetRecordByIssuer*/ 1,
    /*cashBackListChars*/ 1000,
};

}  // namespace

const ModuleTraits& CorvanetL0503Traits()
{
    return kCorvanetL0503;
}

const ModuleTraits& CorvanetL0502Traits()
{
    return kCorvanetL0502;
}

void FillModuleMeta(const ModuleTraits& traits, int argc, char** argv, int* traceFlag, NV_BASICO_META* meta)
{
    std::memset(meta, 0, sizeof *meta);
    meta->version = traits.version;
    meta->description = traits.description;
    meta->buildKind = traits.buildKind;
    meta->buildId = kModuleBuildId;
    meta->buildDate = traits.buildDate;
    meta->architecture = kModuleArchitecture;
    meta->platform = kModulePlatform;
    meta->toolchain = kModuleToolchain;
    meta->companyName = traits.companyName;
    meta->legalNotice = traits.legalNotice;
    meta->trademark = traits.companyName;
    meta->moduleType = traits.moduleType;
    meta->reserved = 0;
    meta->argc = argc;
    meta->moduleId = traits.moduleId;
    meta->argv = argv;
    meta->traceFlag = traceFlag;
}

void FillPosQueueMeta(const ModuleTraits& traits, NV_BASICO_META* meta)
{
    FillModuleMeta(traits, 0, nullptr, nullptr, meta);
}
