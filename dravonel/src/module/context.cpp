// context.cpp - the one instance of the module-wide areas, the module mutex guard and the
// per-request clearing.
#include "context.h"

#include <cstring>

#include "fuel_products.h"
#include "last_requests.h"
#include "nv_memory.h"
#include "timeout_table.h"

namespace {

BankModule g_bank;

}  // namespace

BankModule& Bank()
{
    return g_bank;
}

BankMutexHold::BankMutexHold()
{
    NV_MutexLock(&g_bank.mutex);
}

BankMutexHold::~BankMutexHold()
{
    NV_MutexUnlock(&g_bank.mutex);
}

void clear_request_work_areas()
{
    std::memset(g_bank.workText, 0, sizeof g_bank.workText);
    std::memset(g_bank.chequeQuery, 0, sizeof g_bank.chequeQuery);
    std::memset(&g_bank.context, 0, sizeof g_bank.context);
    // The request's date is read when its message is built (or, with none built, when it is logged).
    g_bank.build.moment = 0;
}

void ResetBankModuleForTest()
{
    ForgetLastRequestsForTest();
    NV_MUTEX mutex = g_bank.mutex;
    for (int32_t i = 0; g_bank.companies && i < g_bank.companyCount; ++i) {
        FreeAcquirerTables(&g_bank.companies[i].tables);
        if (g_bank.companies[i].cnf) NV_MemFree(g_bank.companies[i].cnf);
        FuelProductTable fuel = {g_bank.companies[i].fuelCount,
                                 static_cast<FuelProduct*>(g_bank.companies[i].fuelEntries)};
        if (fuel.entries) FuelTableFree(&fuel);
    }
    if (g_bank.companies) NV_MemFree(g_bank.companies);
    if (g_bank.garest) NV_MemFree(g_bank.garest);
    for (int32_t i = 0; i < g_bank.parkedCount && i < kParkedRequestSlots; ++i)
        if (g_bank.parked[i].request) NV_MemFree(g_bank.parked[i].request);
    NV_MemClearTouched(&g_bank, sizeof g_bank);
    g_bank.mutex = mutex;
    ResetTimeoutTableForTest();
    if (!g_bank.mutex) NV_MutexCreate(&g_bank.mutex, 0);
}
