// company_entry.cpp - the establishment table and the release of what an entry owns.
#include "company_entry.h"

#include <cstring>

#include "company_table.h"
#include "fleet_services.h"
#include "module_config.h"
#include "nv_memory.h"
#include "offline_transmission.h"
#include "server_core.h"

namespace {

// Holds the one array of company entries and handles looking up, adding and releasing them.
// InitEstablishmentTable must run first, since lookup and adding give up while the array is null.
// A new company is prepared in the slot just past the counted ones and becomes visible to
// FindEstablishment only when the caller raises the count. Release frees what an entry owns but
// leaves its slot, code, state and the table's count alone.
EstablishmentTable g_table;

// The wipe length comes from the count, so the count must still match the allocation here: 3
// ranges of width 44 wipe 3 * 45 = 135 bytes. A count of 0 or less wipes one record. Clearing
// pointer and count makes a repeated call harmless.
void FreeTable(char*& table, int32_t& count, int width)
{
    if (table) {
        NV_MemWipe(table, size_t(count > 0 ? count : 1) * size_t(width + 1));
        NV_MemFree(table);
    }
    table = nullptr;
    count = 0;
}

}  // namespace

EstablishmentTable& Establishments()
{
    return g_table;
}

void InitEstablishmentTable()
{
    g_table.entries = static_cast<CompanyTableEntry*>(
        InicializaTabEmpresas(&g_table.count, &g_table.limit, int32_t(sizeof(CompanyTableEntry))));
}

int FindEstablishment(const char* companyCode, int32_t* index)
{
    // *index stays untouched when nothing is found, and an entry whose state is still 0 returns
    // the same value as an absent one.
    if (!companyCode || !g_table.entries) return kEstabNone;
    for (int32_t i = 0; i < g_table.count; ++i) {
        if (std::memcmp(g_table.entries[i].companyCode, companyCode, sizeof g_table.entries[i].companyCode) == 0) {
            if (index) *index = i;
            return g_table.entries[i].state;
        }
    }
    return kEstabNone;
}

CompanyTableEntry* PrepareNewEstablishment(const char* companyCode)
{
    if (!g_table.entries || !companyCode) return nullptr;
    void* array = g_table.entries;
    // Growing may replace the array, so entry pointers and references taken earlier must not be
    // used after this call.
    if (!AumentaMemTabEmpresaSeNecessario(g_table.count, &g_table.limit, &array)) return nullptr;
    g_table.entries = static_cast<CompanyTableEntry*>(array);
    // Until the caller counts this slot, another call returns the same one and zeroes it again.
    CompanyTableEntry& e = g_table.entries[g_table.count];
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.companyCode, companyCode, sizeof e.companyCode);
    return &e;
}

void FreeEstablishmentTables(CompanyTableEntry& entry)
{
    EstablishmentTables& t = entry.tables;
    // The Terminal table is a single record without a count field, so a local stands in.
    int32_t one = 1;
    FreeTable(t.terminal, one, kTerminalRecordWidth);
    FreeTable(t.acquirers, t.acquirerCount, kAcquirerRecordWidth);
    FreeTable(t.ranges, t.rangeCount, kRangeRecordWidth);
    FreeTable(t.issuers, t.issuerCount, kIssuerRecordWidth);
    // Special BINs: one text of 6 characters per BIN and a terminator.
    if (t.specialBins) {
        // BINs share one terminator, so FreeTable's sizing would not fit: 5 BINs take 5 * 6 + 1 =
        // 31 bytes, not 35.
        NV_MemWipe(t.specialBins, size_t(t.specialBinCount > 0 ? t.specialBinCount : 0) * kSpecialBinWidth + 1);
        NV_MemFree(t.specialBins);
    }
    t.specialBins = nullptr;
    t.specialBinCount = 0;
    FreeTable(t.privateLabelBins, t.privateLabelCount, kPrivateLabelRecordWidth);
    FreeTable(t.icc, t.iccCount, kIccRecordWidth);
    FreeTable(t.groups, t.groupCount, kGroupRecordWidth);
    FreeTable(t.prompts, t.promptCount, kPromptRecordWidth);
    FreeTable(t.aids, t.aidCount, kAidRecordWidth);
    FreeTable(t.crypto, t.cryptoCount, kCryptoRecordWidth);
    t.caKeyCount = 0;
}

void ReleaseCompanyEntry(CompanyTableEntry& entry)
{
    FreeEstablishmentTables(entry);
    if (entry.companyRecord) {
        NV_MemWipe(entry.companyRecord, kCompanyRecordSize);
        NV_MemFree(entry.companyRecord);
        entry.companyRecord = nullptr;
    }
    if (entry.acquirerConfig) {
        NV_MemWipe(entry.acquirerConfig, sizeof(AcquirerConfig));
        NV_MemFree(entry.acquirerConfig);
        entry.acquirerConfig = nullptr;
    }
    if (entry.pendingEmv) {
        NV_MemFree(entry.pendingEmv);
        entry.pendingEmv = nullptr;
        entry.pendingEmvCount = entry.pendingEmvLimit = 0;
    }
    FreeFuelProducts(entry);
    FreeOfflineList(&entry.pendingOffline);
    NV_MemWipe(&entry.cryptoA, sizeof entry.cryptoA);
    NV_MemWipe(&entry.cryptoB, sizeof entry.cryptoB);
}

void EntryCompanyCode(const CompanyTableEntry& entry, char out[9])
{
    std::memcpy(out, entry.companyCode, 8);
    out[8] = '\0';
}

void ResetEstablishmentsForTest()
{
    if (g_table.entries) {
        // Entries go first, because the pointers to their heap parts live inside the array.
        for (int32_t i = 0; i < g_table.count; ++i) ReleaseCompanyEntry(g_table.entries[i]);
        NV_MemFree(g_table.entries);
    }
    g_table = EstablishmentTable{};
}
