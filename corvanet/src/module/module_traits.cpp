// module_traits.cpp - the identity records of the module programs.
#include "module_traits.h"

#include <cstring>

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
};

}  // namespace

const ModuleTraits& CorvanetL0503Traits()
{
    return kCorvanetL0503;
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
