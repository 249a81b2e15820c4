// routing_tables.cpp - the opening and offline wait tables and the timeout table.
#include "routing_tables.h"

#include <cstring>

#include "corvanet_module.h"
#include "nv_memory.h"
#include "pos_message.h"
#include "transaction_log_record.h"

namespace {

// These statics start zeroed, which is already the empty state: counts of 0 and null request
// pointers, so no set-up call is needed before the first use.
WaitTable g_opening;
WaitTable g_offline;
TimeoutTable g_timeouts;

// Gives up the slot's heap copy but leaves its company and terminal keys and its place in the
// table. The wipe relies on length being the size allocated, so the two fields must change
// together. A slot without a copy passes through unharmed.
void FreeCopy(WaitTableSlot& slot)
{
    if (slot.request) {
        NV_MemWipe(slot.request, slot.length);
        NV_MemFree(slot.request);
    }
    slot.request = nullptr;
    slot.length = 0;
}

void ClearTable(WaitTable& table)
{
    // The copies have to go before the memset, which would otherwise erase the only pointers to
    // them. Slots past the count hold null, so visiting them frees nothing.
    for (WaitTableSlot& slot : table.slots) FreeCopy(slot);
    std::memset(&table, 0, sizeof table);
}

// A text into a field of room bytes: at most room - 1 characters, zero-filled.
void CopyText(char* field, size_t room, const char* text, size_t max)
{
    std::memset(field, 0, room);
    if (!text) return;
    // Stopping at n + 1 < room keeps a terminating zero: an NSU field of 7 bytes takes at most 6
    // characters. The source needs no terminator if it has max readable characters.
    size_t n = 0;
    while (n < max && n + 1 < room && text[n]) ++n;
    std::memcpy(field, text, n);
}

}  // namespace

WaitTable& OpeningWaitTable()
{
    return g_opening;
}

WaitTable& OfflineWaitTable()
{
    return g_offline;
}

void ClearWaitTables()
{
    ClearTable(g_opening);
    ClearTable(g_offline);
}

int FindWaitRequest(const WaitTable& table, const char* companyCode, const char* terminalId, int* index)
{
    if (!companyCode || !terminalId) return 0;
    for (int i = 0; i < table.count && i < kWaitTableSlots; ++i) {
        const WaitTableSlot& s = table.slots[i];
        if (std::memcmp(s.companyCode, companyCode, sizeof s.companyCode) == 0 &&
            std::memcmp(s.terminalId, terminalId, sizeof s.terminalId) == 0) {
            // On a miss *index is left as it was, so callers must go by the return value.
            if (index) *index = i;
            return 1;
        }
    }
    return 0;
}

int FindOpeningWaitRequest(const char* companyCode, const char* terminalId, int* index)
{
    return FindWaitRequest(g_opening, companyCode, terminalId, index);
}

int FindOfflineWaitRequest(const char* companyCode, const char* terminalId, int* index)
{
    return FindWaitRequest(g_offline, companyCode, terminalId, index);
}

int ParkRequest(WaitTable& table, const char* companyCode, const char* terminalId, const uint8_t* request,
                size_t length)
{
    if (!companyCode || !terminalId || !request || length == 0 || length > kPosRequestMax) return 0;
    int index = -1;
    const bool reuse = FindWaitRequest(table, companyCode, terminalId, &index) != 0;
    // Only a new slot is refused here. With 198 in use a new terminal takes index 198 and the
    // count becomes 199; the next new terminal gets 0, while one already in the table can still
    // replace its copy.
    if (!reuse && table.count >= kWaitTableUsable) return 0;
    // Allocated before the table is touched, so that running out of memory leaves the count and
    // any older copy as they were.
    uint8_t* copy = static_cast<uint8_t*>(NV_MemMalloc(length));
    if (!copy) return 0;
    std::memcpy(copy, request, length);
    if (!reuse) {
        index = table.count++;
        WaitTableSlot& s = table.slots[index];
        std::memset(&s, 0, sizeof s);
        std::memcpy(s.companyCode, companyCode, sizeof s.companyCode);
        std::memcpy(s.terminalId, terminalId, sizeof s.terminalId);
    }
    WaitTableSlot& s = table.slots[index];
    // Drops the copy being replaced, now that the new one is in hand. A new slot was zeroed just
    // above, so nothing is freed for it.
    FreeCopy(s);
    s.request = copy;
    s.length = uint32_t(length);
    return 1;
}

void RemoveWaitSlot(WaitTable& table, int index)
{
    if (index < 0 || index >= table.count) return;
    FreeCopy(table.slots[index]);
    // Slots are copied whole, so ownership of each copy moves down with its pointer. Removing
    // index 0 of 3 puts slots 1 and 2 at 0 and 1; any index held for a later slot is then one too
    // high.
    for (int i = index; i + 1 < table.count; ++i) table.slots[i] = table.slots[i + 1];
    // The last place still repeats a pointer that now belongs to the slot before it, or one
    // already freed, so it is cleared without freeing.
    std::memset(&table.slots[table.count - 1], 0, sizeof(WaitTableSlot));
    --table.count;
}

int TakeWaitRequest(WaitTable& table, int index, uint8_t* out, size_t size, size_t* length)
{
    if (length) *length = 0;
    if (index < 0 || index >= table.count) return 0;
    WaitTableSlot& s = table.slots[index];
    int taken = 0;
    // A copy larger than size is not cut short: the result is 0, and the slot is removed with its
    // copy.
    if (s.request && out && s.length <= size) {
        std::memcpy(out, s.request, s.length);
        if (length) *length = s.length;
        taken = 1;
    }
    // Must come after the last use of s, since the removal frees the copy and moves the next slot
    // into this place.
    RemoveWaitSlot(table, index);
    return taken;
}

int ParkRequestForOffline(const char* companyCode, const char* terminalId)
{
    // Takes whatever the module's request buffer holds now, so it must be called before another
    // request is received or loaded there.
    const CorvanetModule& m = Module();
    return ParkRequest(g_offline, companyCode, terminalId, m.exchange.request, m.exchange.requestLength);
}

void RemoveOfflineWaitRequest(int index)
{
    RemoveWaitSlot(g_offline, index);
}

// ----- timeout table ----------------------------------------------------------------------

TimeoutTable& Timeouts()
{
    return g_timeouts;
}

int InsertTimeoutEntry(const TimeoutEntryInput& in, int64_t now)
{
    if (g_timeouts.count >= kTimeoutTableSize) return 0;
    // The entry is filled in just past the ones in use and joins the table only when the count is
    // raised at the end.
    TimeoutTableEntry& e = g_timeouts.entries[g_timeouts.count];
    std::memset(&e, 0, sizeof e);
    // A now of 1000 with 30 seconds gives an expiry of 1030.
    e.expiry = now + in.seconds;
    CopyText(e.terminalId, sizeof e.terminalId, in.terminalId, 8);
    CopyText(e.nsu, sizeof e.nsu, in.nsu, 6);
    // Three raw bytes; the fourth stays zero from the memset and ends the text.
    if (in.terminalNumber) std::memcpy(e.terminalNumber, in.terminalNumber, 3);
    CopyText(e.companyCode, sizeof e.companyCode, in.companyCode, 8);
    e.exchangeCode = in.exchangeCode;
    CopyText(e.maskedCard, sizeof e.maskedCard, in.maskedCard, sizeof e.maskedCard - 1);
    CopyText(e.date, sizeof e.date, in.date, 4);
    CopyText(e.time, sizeof e.time, in.time, 6);
    if (in.message) {
        // "0610" goes without the 3-byte header; every other message has it.
        if (in.messageLength >= 4 && std::memcmp(in.message, "0610", 4) == 0)
            CopyText(e.mti, sizeof e.mti, reinterpret_cast<const char*>(in.message), 4);
        else if (in.messageLength >= 7)
            CopyText(e.mti, sizeof e.mti, reinterpret_cast<const char*>(in.message) + 3, 4);
    }
    if (in.moduleBlock) std::memcpy(e.moduleBlock, in.moduleBlock, sizeof e.moduleBlock);
    e.origin = in.origin;
    e.r11 = in.r11;
    if (in.emvKey) std::memcpy(e.emvKey, in.emvKey, sizeof e.emvKey);
    // Both keys or neither: with one of them null the entry does not count as a cancellation in
    // CancellationWaitingFor.
    if (in.cancelledNsu && in.cancelledDate) {
        CopyText(e.cancelledNsu, sizeof e.cancelledNsu, in.cancelledNsu, 6);
        CopyText(e.cancelledDate, sizeof e.cancelledDate, in.cancelledDate, 4);
    }
    ++g_timeouts.count;
    return 1;
}

void RemoveTimeoutEntry(int index)
{
    if (index < 0 || index >= g_timeouts.count) return;
    // The entry after the removed one takes its index, so a loop that removes while scanning must
    // look at the same index again.
    for (int i = index; i + 1 < g_timeouts.count; ++i) g_timeouts.entries[i] = g_timeouts.entries[i + 1];
    std::memset(&g_timeouts.entries[g_timeouts.count - 1], 0, sizeof(TimeoutTableEntry));
    --g_timeouts.count;
}

int procura_tab_timeout(int kind, const char* key1, const char* key2, int* index)
{
    if (!key1 || !key2) return 0;
    for (int i = 0; i < g_timeouts.count; ++i) {
        const TimeoutTableEntry& e = g_timeouts.entries[i];
        bool match = false;
        // Keys are compared as raw bytes of fixed width, so they must have that many readable
        // bytes even when the text is shorter. A kind other than the two matches nothing.
        if (kind == kTimeoutByTerminal)
            match = std::memcmp(e.terminalId, key1, 8) == 0 && std::memcmp(e.companyCode, key2, 8) == 0;
        else if (kind == kTimeoutByNsu)
            match = std::memcmp(e.nsu, key1, 6) == 0 && std::memcmp(e.moduleBlock, key2, kModuleBlockSize) == 0;
        if (match) {
            if (index) *index = i;
            return 1;
        }
    }
    return 0;
}

int TerminalExchangeInProgress(const char* terminalId, const char* companyCode)
{
    if (!terminalId || !companyCode) return 0;
    for (int i = 0; i < g_timeouts.count; ++i) {
        const TimeoutTableEntry& e = g_timeouts.entries[i];
        if (std::memcmp(e.terminalId, terminalId, 8) != 0 || std::memcmp(e.companyCode, companyCode, 8) != 0)
            continue;
        const uint8_t code = e.exchangeCode;
        if (code == kLogCodeOpening || code == kLogCodeReversal || code == kLogCodeCardDeclinedAdvice) continue;
        // A table load counts as busy unless its origin is 1, the value kept for openings; one the
        // terminal asked for itself holds back its next request.
        if (code == kLogCodeTableLoad && e.origin == 1) continue;
        return 1;
    }
    return 0;
}

int CancellationWaitingFor(const char* companyCode, const char* nsu, const char* mmdd)
{
    if (!companyCode || !nsu || !mmdd || !nsu[0]) return 0;
    for (int i = 0; i < g_timeouts.count; ++i) {
        const TimeoutTableEntry& e = g_timeouts.entries[i];
        // An empty cancelledNsu marks an exchange that cancels nothing, so it is ruled out before
        // the keys are compared.
        if (e.cancelledNsu[0] && std::memcmp(e.companyCode, companyCode, 8) == 0 &&
            std::strncmp(e.cancelledNsu, nsu, 6) == 0 && std::strncmp(e.cancelledDate, mmdd, 4) == 0)
            return 1;
    }
    return 0;
}

void ResetRoutingTablesForTest()
{
    ClearWaitTables();
    // Timeout entries hold their data inline and own no heap memory, so zeroing is enough here,
    // unlike for the wait tables.
    std::memset(&g_timeouts, 0, sizeof g_timeouts);
}
