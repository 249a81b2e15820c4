// request_field_rules.cpp - the request-field rules of each layout and the running program's choice.
#include "request_field_rules.h"

#include "corvanet_module.h"
#include "field_builder_util.h"
#include "module_traits.h"
#include "montamsg_tables.h"

const RequestFieldRules kL0503RequestFieldRules = {
    /*tables*/ CorvanetL0503HostTables,
    /*chipTagRules*/ 0,
    /*pinByIssuerFlag*/ 0,
    /*keepsServiceCode*/ 0,
    /*plainSecurityArea*/ 0,
    /*approvedSecondGacOnly*/ 0,
    /*voucher025FromChip*/ 0,
    /*noSecurityCodeSubField*/ 0,
    /*reversalBit47*/ {0, 0},
    /*probeBit47*/ {0, 0},
    /*requestBit47*/ {0, 0},
};

const RequestFieldRules kL0502RequestFieldRules = {
    /*tables*/ CorvanetL0502HostTables,
    /*chipTagRules*/ 1,
    /*pinByIssuerFlag*/ 1,
    /*keepsServiceCode*/ 1,
    /*plainSecurityArea*/ 1,
    /*approvedSecondGacOnly*/ 1,
    /*voucher025FromChip*/ 1,
    /*noSecurityCodeSubField*/ 1,
    /*reversalBit47*/ {1000, 500},
    /*probeBit47*/ {1000, 600},
    /*requestBit47*/ {1000, 600},
};

const RequestFieldRules& LayoutRequestRules()
{
    const ModuleTraits* traits = Module().traits;
    return traits ? *traits->requestFields : kL0503RequestFieldRules;
}

bool IssuerRequiresPin()
{
    return fb::IssuerByte(36) != '0';
}
