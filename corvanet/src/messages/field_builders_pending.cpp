// field_builders_pending.cpp - the field builders that the module does not have yet.
//
// Each builder named by the layout-L0503 tables starts here as a refusal: a message that needs
// it is not built (kIsoBuilderNotBuilt) instead of going out with a field missing or invented.
// A builder moves out of the pending list (field_builders.h) into its own unit as it is written.
#include "field_builders.h"

#define CORVANET_PENDING_FIELD_BUILDER(bit, variant)                    \
    uint16_t BuildBit##bit##variant(const char* /*value*/, int /*fieldIndex*/) \
    {                                                                   \
        return kIsoBuilderNotBuilt;                                     \
    }
CORVANET_L0503_PENDING_FIELD_BUILDERS(CORVANET_PENDING_FIELD_BUILDER)
#undef CORVANET_PENDING_FIELD_BUILDER
