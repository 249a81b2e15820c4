// request_field_rules.cpp - the layout-L0502 request-field rules and the running program's choice.
#include "request_field_rules.h"

#include "corvanet_module.h"
#include "field_builder_util.h"
#include "module_traits.h"
#include "montamsg_tables.h"

namespace {

const RequestFieldRules kL0503Rules = {};

}  // namespace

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
    return traits && traits->requestFields ? *traits->requestFields : kL0503Rules;
}

bool IssuerRequiresPin()
{
    return fb::IssuerByte(36) != '0';
}
