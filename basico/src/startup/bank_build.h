// bank_build.h - the one place where a module program chooses the build of the shared layer it
// runs on: the runtime profile, the ini rules, the transaction-log library's traits, the products
// layer's traits, the mirror log's traits and the scope of the message field lists.
//
// The units are one code base for every module program; where the bank module (tvodrav4) relies
// on a detail that the others have differently, each unit reads it from a record its program
// selects once. SelectModuleLayer sets them all from one record of choices, in the order the
// units need them:
//   1. the runtime profile         before any file opens
//   2. the ini rules               before any ini read
//   3. the log library's traits    before the log is defined
//   4. the products traits         before InicializaProdutoTarvo
//   5. the mirror log's traits     before the first mirror record
//   6. the message field scope     before the threads that build messages exist
// A program's main calls it first, before ModuleStartUp: the bank module's main calls
// SelectBankModuleBuild(); the layout-L0502 build passes its own record. A null entry selects that
// unit's default (the layout-L0503 module's behaviour).
//
// Units without a switch: the POS queues, the audit files and the card-brand table are the same
// code in every build; the bank module reaches its behaviour through its own entry points, which
// its start-up calls in this order after the selector:
//   InitAudit();
//   DefineTransactionLog(...) then DefineNoLogAreas(n)      (nbibllog.h; the mirror's leading area)
//   StartPdvCommunication(moduleId, 1)                        (interpdv.h; module type 1)
//   StartHostCommunication(network, 3)                        (aux_routines.h; mode 3)
//   LoadBrandTable(1), LoadBrandTable(2)                      (brand_table.h)
//
// Thread-safety: call once, at start-up, before any other thread runs; the choices are read
// without a lock afterwards.
#pragma once

#include "audit.h"
#include "mirror_log.h"
#include "nbibllog.h"
#include "nv_inifile.h"
#include "nv_profile.h"
#include "prodtarvo.h"

struct ModuleLayerChoices {
    const char* name;
    const NV_RUNTIME_PROFILE* runtimeProfile;
    const NV_INIFILE_RULES* iniRules;
    const TransactionLogLibraryTraits* logTraits;
    const ProductsTraits* products;
    const MirrorLogTraits* mirrorLog;
    MessageFieldScope fieldScope;
};

// The bank module's record: NV_RuntimeProfileBank(), NV_InifileRulesBank,
// TransactionLogLibraryTraitsBank(), ProductsBankTraits(), MirrorLogBankTraits(),
// MessageFieldScope::Process.
const ModuleLayerChoices* BankModuleLayer();

// Selects every choice of the record in the order above: 0 done; 1 refused with nothing changed
// (a null record, or the log already defined or its establishment index holding entries, after
// which the log library's traits can no longer change).
int SelectModuleLayer(const ModuleLayerChoices* choices);

// SelectModuleLayer(BankModuleLayer()).
int SelectBankModuleBuild();
