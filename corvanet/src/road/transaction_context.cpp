// transaction_context.cpp - the module's per-request context and its clearing.
#include "transaction_context.h"

#include "corvanet_module.h"
#include "nv_memory.h"

TransactionContext& Context()
{
    return Module().context;
}

void ClearTransactionContext()
{
    NV_MemWipe(&Module().context, sizeof(TransactionContext));
}
