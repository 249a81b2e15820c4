// module_build.cpp - the bank module's choices in the layers it shares with the other module
// programs, in the order they must be made: the runtime profile before any file opens, the ini
// rules before any ini read, the log library's traits before the log is defined, the products
// traits before the products data start, the mirror-log traits before the first record, and one
// process-wide field list for the audit masks before the threads start.
#include "tvodravo.h"

#include "audit.h"
#include "mirror_log.h"
#include "nbibllog.h"
#include "nv_inifile.h"
#include "nv_profile.h"
#include "prodtarvo.h"

void SelectBankModuleBuild()
{
    NV_RuntimeSetProfile(NV_RuntimeProfileBank());
    NV_InifileSetRules(&NV_InifileRulesBank);
    SetTransactionLogLibraryTraits(TransactionLogLibraryTraitsBank());
    ProductsUseTraits(ProductsBankTraits());
    MirrorLogUseTraits(MirrorLogBankTraits());
    SetMessageFieldScope(MessageFieldScope::Process);
}
