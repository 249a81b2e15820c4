// timeout_table.cpp - the pending host exchanges (see timeout_table.h).
#include "timeout_table.h"

#include <cstring>
#include <ctime>

#include "nv_memory.h"
#include "utilities.h"

namespace {

// Entries 0 to count - 1 are in use. The room checks depend on both counters, so each insert and
// removal must keep reversals equal to the number of entries with code 8.
TimeoutTable g_table;

// Copies up to size characters of a terminated or fixed-width text; the rest stays zero.
void CopyField(char* out, size_t size, const char* text)
{
    // Writes no padding and no terminator: the slot must be zeroed first, and callers pass size -
    // 1 for a field that is read as a string.
    if (text) std::memcpy(out, text, strnlen(text, size));
}

// The keys are compared over their fixed widths, so they must hold 8 and 8 bytes (mode 1) or 6 and
// 15 (mode 2). The lowest index wins, which is the oldest match; without a match *index is left
// alone.
int Find(int mode, const char* key1, const char* key2, bool reversals, int* index)
{
    if (!key1 || !key2 || (mode != 1 && mode != 2)) return 0;
    for (int i = 0; i < g_table.count; ++i) {
        const TimeoutTableEntry& e = g_table.entries[i];
        if ((e.internalCode == kTimeoutReversal) != reversals) continue;
        const bool match = mode == 1 ? std::memcmp(e.terminalId, key1, 8) == 0 && std::memcmp(e.companyCode, key2, 8) == 0
                                     : std::memcmp(e.nsu, key1, 6) == 0 && std::memcmp(e.establishment, key2, 15) == 0;
        if (!match) continue;
        if (index) *index = i;
        return 1;
    }
    return 0;
}

}  // namespace

TimeoutTable& PendingExchanges()
{
    return g_table;
}

uint32_t timeout_clock_now()
{
    return uint32_t(module_clock_now());
}

int timeout_table_has_room()
{
    // With 2500 entries of which 600 are reversals, 1900 requests are waiting, so there is still
    // room below 1999.
    return g_table.count - g_table.reversals < kTimeoutEntriesMax ? 1 : 0;
}

int reversal_entry_has_room()
{
    return g_table.reversals < kReversalEntriesMax ? 1 : 0;
}

int insert_timeout_entry(const char* terminalId, const char* nsu, uint16_t timeout, const char* companyCode,
                         uint8_t internalCode, const char* establishment, const char* logDate, const char* text,
                         const char* savedCompany, const char* chipRecordCode, const char* cvmResults,
                         uint32_t pinPresent, uint32_t chipInfo)
{
    // The two limits add up to the size of the array, so passing the check of its own kind also
    // keeps the new index inside it.
    if (!(internalCode == kTimeoutReversal ? reversal_entry_has_room() : timeout_table_has_room())) return 0;
    TimeoutTableEntry& e = g_table.entries[g_table.count];
    std::memset(&e, 0, sizeof e);
    e.expiry = timeout_clock_now() + timeout;
    // The NSU and log date may be null as well: handle_trn_pdv reserves the entry before logging
    // and fills them in afterwards.
    CopyField(e.terminalId, sizeof e.terminalId, terminalId);
    CopyField(e.nsu, sizeof e.nsu, nsu);
    CopyField(e.companyCode, sizeof e.companyCode, companyCode);
    e.internalCode = internalCode;
    CopyField(e.logDate, sizeof e.logDate, logDate);
    CopyField(e.savedCompany, sizeof e.savedCompany - 1, savedCompany);
    CopyField(e.establishment, sizeof e.establishment, establishment);
    CopyField(e.text, sizeof e.text - 1, text);
    e.chipInfo = chipInfo;
    if (chipInfo) {
        CopyField(e.chipRecordCode, sizeof e.chipRecordCode - 1, chipRecordCode);
        CopyField(e.cvmResults, sizeof e.cvmResults - 1, cvmResults);
        e.pinPresent = pinPresent;
    }
    // The new entry is the last one; handle_trn_pdv relies on this when it takes count - 1 as its
    // index.
    ++g_table.count;
    if (internalCode == kTimeoutReversal) ++g_table.reversals;
    return 1;
}

void remove_timeout_entry(int index)
{
    if (index < 0 || index >= g_table.count) return;
    // The code must be read before the move below overwrites the entry.
    if (g_table.entries[index].internalCode == kTimeoutReversal && g_table.reversals > 0) --g_table.reversals;
    // With 5 entries, removing index 1 moves entries 2 to 4 down and clears slot 4. Indexes and
    // references held to later entries no longer fit afterwards.
    std::memmove(&g_table.entries[index], &g_table.entries[index + 1],
                 sizeof(TimeoutTableEntry) * size_t(g_table.count - index - 1));
    --g_table.count;
    std::memset(&g_table.entries[g_table.count], 0, sizeof(TimeoutTableEntry));
}

int find_timeout_entry(int mode, const char* key1, const char* key2, int* index)
{
    return Find(mode, key1, key2, false, index);
}

int find_reversal_entry(const char* nsu, const char* establishment, int* index)
{
    return Find(2, nsu, establishment, true, index);
}

int cancellation_awaits_answer(const char* companyCode, const char* nsu, const char* ddmm)
{
    for (int i = 0; i < g_table.count; ++i) {
        const TimeoutTableEntry& e = g_table.entries[i];
        // The first byte tells cancellations from other requests, whose field is zero. Expiry is
        // not looked at: the original stays blocked until the entry is removed.
        if (e.internalCode != kTimeoutReversal && e.cancelledNsu[0] && std::memcmp(e.companyCode, companyCode, 8) == 0 &&
            std::memcmp(e.cancelledNsu, nsu, 6) == 0 && std::memcmp(e.cancelledDate, ddmm, 4) == 0)
            return 1;
    }
    return 0;
}

void ResetTimeoutTableForTest()
{
    NV_MemClearTouched(&g_table, sizeof g_table);
}
