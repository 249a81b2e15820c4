// transaction_log.cpp - definition, card protection, helpers and recovery of the bank module's
// transaction log (see transaction_log.h).
#include "transaction_log.h"

#include <cstring>

#include "context.h"
#include "nv_memory.h"
#include "record_cipher.h"

namespace {

PendingReversal* g_pending = nullptr;
int g_pendingCount = 0;
int g_pendingRoom = 0;

bool CardKeptInComplement(uint8_t state)
{
    return state == kTrnSent || state == kTrnApproved || state == kTrnTimedOut;
}

// A cancelled or reversed transaction may still have its reversal to send (again): after a
// restart, after a non-confirmation, at the reversal's own time-out. The 0420 carries the card
// number, so the enciphered copy stays until the reversal is answered (drop_card_copy).
bool ReversalMayFollow(uint8_t state)
{
    return state == kTrnCancelled || state == kTrnReversedOnRequest;
}

// A copy dropped once its reversal was answered (marker gone) is not read back, in state 5 either.
bool CardReadable(uint8_t state, const uint8_t* complement)
{
    return (CardKeptInComplement(state) || ReversalMayFollow(state)) && complement[kCompCardMarker] == '*';
}

// The marker and an enciphered copy that was not zeroed: the reversal is not answered yet.
bool CardCopyKept(const uint8_t* complement)
{
    if (complement[kCompCardMarker] != '*') return false;
    for (size_t i = 0; i < kLogCardWidth; ++i)
        if (complement[kCompCard + i]) return true;
    return false;
}

// The record's own texts, terminated, for the cipher's identifiers.
struct CipherIds {
    char company[9];
    char terminal[9];
};
CipherIds IdsOf(const uint8_t* main)
{
    CipherIds ids;
    std::memcpy(ids.company, main + kLogCompany, 8);
    ids.company[8] = '\0';
    std::memcpy(ids.terminal, main + kLogTerminalId, 8);
    ids.terminal[8] = '\0';
    return ids;
}

int CryptCard(uint8_t* out, const uint8_t* in, const uint8_t* main)
{
    const CipherIds ids = IdsOf(main);
    return ProtectCardNumber(out, in, kLogCardWidth, ids.company, ids.terminal, uint32_t(kBankModuleId),
                             main[kLogKeyByte]);
}

// The card text's characters from the 7th up to the 5th-last become '*' when it is longer than 10.
void MaskCardText(uint8_t* main)
{
    char* card = reinterpret_cast<char*>(main + kLogCard);
    size_t n = 0;
    while (n < kLogCardWidth && card[n]) ++n;
    if (n <= 10) return;
    for (size_t i = 6; i < n - 4; ++i) card[i] = '*';
}

void AddPendingReversal(const uint8_t* main, const char* mmdd, uint8_t mark = 0)
{
    OweReversalOf(reinterpret_cast<const char*>(main + kLogCompany), reinterpret_cast<const char*>(main + kLogNsu), mmdd,
                  reinterpret_cast<const char*>(main + kLogTerminalId), mark);
}

}  // namespace

int FindPendingReversal(const char* company, const char* nsu, const char* mmdd)
{
    for (int i = 0; i < g_pendingCount; ++i) {
        const PendingReversal& r = g_pending[i];
        if (std::memcmp(r.company, company, 8) == 0 && std::memcmp(r.nsu, nsu, 6) == 0 &&
            (!mmdd || std::memcmp(r.mmdd, mmdd, 4) == 0))
            return i;
    }
    return -1;
}

int OweReversalOf(const char* company, const char* nsu, const char* mmdd, const char* terminal, uint8_t mark)
{
    const int listed = FindPendingReversal(company, nsu, mmdd);
    if (listed >= 0) {
        if (mark && !g_pending[listed].mark) g_pending[listed].mark = mark;
        return 0;
    }
    if (g_pendingCount == g_pendingRoom) {
        const int grown = g_pendingRoom ? g_pendingRoom * 2 : 32;
        auto* bigger = static_cast<PendingReversal*>(NV_MemRealloc(g_pending, size_t(grown) * sizeof(PendingReversal)));
        if (!bigger) return -1;
        g_pending = bigger;
        g_pendingRoom = grown;
    }
    PendingReversal& r = g_pending[g_pendingCount++];
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.company, company, 8);
    std::memcpy(r.nsu, nsu, 6);
    if (mmdd) std::memcpy(r.mmdd, mmdd, 4);
    if (terminal) std::memcpy(r.terminal, terminal, strnlen(terminal, 8));
    r.mark = mark;
    return 1;
}

void OweReversal(const char* company, const char* nsu, const char* mmdd)
{
    OweReversalOf(company, nsu, mmdd, nullptr, 0);
}

PendingReversal* PendingReversalEntry(int index)
{
    return index >= 0 && index < g_pendingCount ? &g_pending[index] : nullptr;
}

void MakeOwedReversalsDueForTest()
{
    for (int i = 0; i < g_pendingCount; ++i) g_pending[i].nextTry = 0;
}

bool reversal_answered(const uint8_t* main, const uint8_t* complement)
{
    const uint8_t state = main[kLogState];
    return (state == kTrnTimedOut || ReversalMayFollow(state)) && main[kLogCard] != 0 && !CardCopyKept(complement);
}

void RemovePendingReversal(int index)
{
    if (index < 0 || index >= g_pendingCount) return;
    for (int i = index; i + 1 < g_pendingCount; ++i) g_pending[i] = g_pending[i + 1];
    --g_pendingCount;
    std::memset(&g_pending[g_pendingCount], 0, sizeof(PendingReversal));
}

int DefineBankLog()
{
    const int rc = DefineTransactionLog("bsl", int(kBankMainRecordSize), kBankModuleIdText, int(kBankComplementSize),
                                        int(kLogComplementLink), log_record_filter, kBankModuleId, int(kLogCard), 20,
                                        0, 0);
    if (rc != 0) return rc;
    // The whole complement is mirrored.
    DefineNoLogAreas(int(kBankComplementSize));
    return 0;
}

int log_record_filter(const void* mainRecord)
{
    return static_cast<const uint8_t*>(mainRecord)[kLogModuleId] == kBankModuleId ? 1 : 0;
}

int recover_log_record(void* mainRecord, void* complement, const char* mmdd)
{
    auto* main = static_cast<uint8_t*>(mainRecord);
    if (main[kLogModuleId] != kBankModuleId) return 0;
    const bool sale = main[kLogTrnCode] >= 32 && main[kLogTrnCode] <= 63;
    if (main[kLogState] != kTrnSent) {
        // A timed-out, cancelled or reversed sale that still keeps its card copy has had no answer
        // to its reversal: the time-out table that sent it again is gone with the stop, so it is
        // sent again from here. The record stays as it is.
        const uint8_t state = main[kLogState];
        if (sale && (state == kTrnTimedOut || ReversalMayFollow(state)) && complement &&
            CardCopyKept(static_cast<const uint8_t*>(complement)))
            AddPendingReversal(main, mmdd);
        return 0;
    }
    std::memcpy(main + kLogResponseCode, "00", 2);
    main[kLogState] = kTrnCancelled;
    // Listed with its new state as the state to write: a rewrite that failed leaves the record
    // sent, and the sender writes it before the reversal goes.
    if (sale) AddPendingReversal(main, mmdd, kTrnCancelled);
    return 0x8000;
}

int protect_card_for_insert(uint8_t* main, uint8_t* complement)
{
    if (main[kLogCard] == 0) return 0;
    main[kLogCardCleared] = 0;
    main[kLogCardCleared + 1] = 0;
    complement[kCompCardMarker] = '*';
    if (CryptCard(complement + kCompCard, main + kLogCard, main) != 0) return 22;
    MaskCardText(main);
    return 0;
}

void restore_card_number(uint8_t* main, const uint8_t* complement)
{
    if (main[kLogCard] == 0 || !CardReadable(main[kLogState], complement)) return;
    if (CryptCard(main + kLogCard, complement + kCompCard, main) != 0) return;
    main[kLogCardCleared] = 0;
    main[kLogCardCleared + 1] = 0;
}

void protect_card_for_write(uint8_t* main, uint8_t* complement)
{
    if (main[kLogCard] == 0) return;
    main[kLogCardCleared] = 0;
    main[kLogCardCleared + 1] = 0;
    MaskCardText(main);
    if (!CardKeptInComplement(main[kLogState]) && !ReversalMayFollow(main[kLogState]))
        std::memset(complement + kCompCard, 0, kLogCardWidth);
}

void drop_card_copy(uint8_t* complement)
{
    std::memset(complement + kCompCardMarker, 0, 1 + kLogCardWidth);
}

int read_log_record(const char* company, uint8_t* main, uint8_t* complement, const char* nsu, const char* mmdd)
{
    const int rc = LeLogTerminalEx(0, company, nullptr, main, complement, nsu, mmdd);
    if (rc == 0) restore_card_number(main, complement);
    return rc;
}

bool log_record_missing(int readResult)
{
    return readResult == 1 || readResult == -NV_ENOENT;
}

int read_log_record_by_establishment(const char* establishment, uint8_t* main, uint8_t* complement,
                                     const char* nsu, const char* mmdd)
{
    char company[9];
    if (!ObtemEmpresaViaEstab(company, establishment)) return 1;
    return read_log_record(company, main, complement, nsu, mmdd);
}

int read_next_found_record(LogSearchHandle* handle, uint8_t* main, uint8_t* complement)
{
    const int rc = LeProcuraRegistroLog(handle, main, complement);
    if (rc == 0) restore_card_number(main, complement);
    return rc;
}

LogFind search_log_day(const char* company, const char* mmdd, int direction, uint8_t* main, uint8_t* complement,
                       const std::function<bool(const uint8_t* main, const uint8_t* complement)>& take,
                       int* cause)
{
    if (cause) *cause = 0;
    LogSearchHandle* search = nullptr;
    const int start = IniciaProcuraRegistroLog(&search, mmdd, company, direction);
    if (start != 0) {
        if (log_record_missing(start) || start == kLogErrSearchDate || start == kLogErrSearchNoFile)
            return LogFind::NotFound;
        if (cause) *cause = start;
        return LogFind::Failed;
    }
    LogFind outcome = LogFind::NotFound;
    for (;;) {
        const int read = read_next_found_record(search, main, complement);
        if (read == 2) break;  // no more records
        if (read != 0) {
            if (cause) *cause = read;
            outcome = LogFind::Failed;
            break;
        }
        if (take(main, complement)) {
            outcome = LogFind::Found;
            break;
        }
    }
    FinalizaProcuraRegistroLog(&search);
    return outcome;
}

int write_log_record(const char* company, uint8_t* main, uint8_t* complement, const char* nsu, const char* mmdd)
{
    uint8_t mainCopy[kBankMainRecordSize];
    uint8_t complementCopy[kBankComplementSize];
    std::memcpy(mainCopy, main, sizeof mainCopy);
    std::memcpy(complementCopy, complement, sizeof complementCopy);
    protect_card_for_write(mainCopy, complementCopy);
    const int rc = GravaLogTerminal(company, nullptr, mainCopy, complementCopy, nsu, mmdd);
    // A rewrite may have given the record its first complement: the caller keeps the link.
    std::memcpy(main + kLogComplementLink, mainCopy + kLogComplementLink, 4);
    NV_MemWipe(mainCopy, sizeof mainCopy);
    NV_MemWipe(complementCopy, sizeof complementCopy);
    return rc;
}

int PendingReversalCount()
{
    return g_pendingCount;
}

const PendingReversal* PendingReversalAt(int index)
{
    return index >= 0 && index < g_pendingCount ? &g_pending[index] : nullptr;
}

void ClearPendingReversalsForTest()
{
    NV_MemFree(g_pending);
    g_pending = nullptr;
    g_pendingCount = g_pendingRoom = 0;
}
