// reversals.cpp - the reversal record, its 0420/9300 and the retry table (reversals.h).
#include "reversals.h"
#include "terminal_trn_table.h"

#include <cstdio>
#include <cstring>

#include "audit.h"
#include "cancel_marks.h"
#include "kept_answers.h"
#include "chip_data.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "crash_point.h"
#include "kill_points.h"
#include "libcomdrivers.h"
#include "log_recovery.h"
#include "host_answer_hooks.h"
#include "module_config.h"
#include "montamsg.h"
#include "nbibllog.h"
#include "aux_routines.h"
#include "nv_memory.h"
#include "service_utilities.h"
#include "request_routing.h"
#include "reversal_hooks.h"
#include "routing_tables.h"
#include "trace_routing.h"
#include "transaction_context.h"
#include "transaction_undo.h"

namespace {

const char kAuditId[] = "corvanet/reversals";

ReversalRetrySlot g_slots[kReversalRetrySlots];
int g_used = 0;
// Set once the start-up recovery has taken the kept days: from then on the days of the reversals
// held are kept for the next start.
bool g_keepDays = false;
// Where the next pass starts looking: after the last slot the previous pass handled, so that
// slots that stay due (their 0420 cannot be built) never keep the others from their turn.
int g_passCursor = 0;
ReversalWorkArea g_work;
UnwrittenConfirmation g_confirmations[kUnwrittenConfirmationSlots];
UnwrittenUndo g_undos[kUnwrittenUndoSlots];
// Set once an unwritten undo found no room: from then on the log answers whether a reversal is owed.
bool g_undosOverflowed = false;

bool ConfirmationMatches(const UnwrittenConfirmation& c, const char* company, const char* nsu, const char* mmdd)
{
    return c.used && company && nsu && mmdd && std::strncmp(c.company, company, 8) == 0 &&
           std::strncmp(c.nsu, nsu, 6) == 0 && std::strncmp(c.date, mmdd, 4) == 0;
}

void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kAuditId, function, __FILE__, line);
}

bool UndoMatches(const UnwrittenUndo& u, const char* company, const char* nsu, const char* mmdd)
{
    return u.used && company && nsu && mmdd && std::strncmp(u.company, company, 8) == 0 &&
           std::strncmp(u.nsu, nsu, 6) == 0 && std::strncmp(u.date, mmdd, 4) == 0;
}

// A full table of unwritten undos lets go of the transactions whose record no longer reads
// answered (written since, by a later step of the terminal) or is gone; a record that cannot be
// read now is kept. The first slot freed, or null.
UnwrittenUndo* ReclaimUnwrittenUndo()
{
    UnwrittenUndo* freed = nullptr;
    for (UnwrittenUndo& u : g_undos) {
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        const int rc = ReadTerminalLog(u.company, main, complement, u.nsu, u.date);
        const bool settled = rc == 0 ? main[kLogOffsetState] != kLogStateAnswered : !LogReadFailed(rc);
        NV_MemWipe(main, sizeof main);
        NV_MemWipe(complement, sizeof complement);
        if (!settled) continue;
        std::memset(&u, 0, sizeof u);
        if (!freed) freed = &u;
    }
    return freed;
}

void CopyKey(char* out, size_t width, const char* text)
{
    std::memset(out, 0, width + 1);
    if (text) std::memcpy(out, text, strnlen(text, width));
}

bool SlotMatches(const ReversalRetrySlot& s, const char* nsu, const char* mmdd, const char* company)
{
    if (s.free) return false;
    if (std::strncmp(s.nsu, nsu, 6) != 0 || std::strncmp(s.date, mmdd, 4) != 0) return false;
    return !company || std::strncmp(s.establishment, company, 8) == 0;
}

void FreeSlot(int index)
{
    char day[5];
    std::memcpy(day, g_slots[index].date, sizeof day);
    std::memset(&g_slots[index], 0, sizeof g_slots[index]);
    g_slots[index].free = 1;
    if (g_used > 0) --g_used;
    if (g_keepDays && !ReversalDayOwed(day)) ReleaseReversalDay(day);
}

// The retry limit of the company (LoopDesfazimento), 1 without its establishment.
int RetryLimit(const char* company)
{
    int32_t index = -1;
    if (!FindEstablishment(company, &index) || index < 0) return 1;
    const CompanyTableEntry* e = &Establishments().entries[index];
    return e->acquirerConfig ? e->acquirerConfig->undoLoop : 1;
}

// The original MTI of a transaction code (the reversal keeps it for bit 90): every cancellation,
// the bill payment's (65) with them, went as an 0400.
const char* OriginalMti(uint8_t code, uint8_t billPayment)
{
    switch (code) {
    case 16: case 17: return "0100";
    case 25: return "0220";
    case 26: case 27: case 35: case 54: case 55: case 58: case 65: case 175: return "0400";
    case 64: return billPayment == '1' ? "9200" : "0200";
    case 109: return "9080";
    default: return "0200";
    }
}

bool NothingToReverse(uint8_t code)
{
    return code == 22 || code == 39 || code == 41 || (code >= 170 && code <= 173);
}

bool Reversible(uint8_t code)
{
    return (code >= 16 && code <= 79) || (code >= 160 && code <= 175) || code == 109;
}

void WipeWork()
{
    NV_MemWipe(&g_work, sizeof g_work);
}

// The reversal record of the original into the work area.
void BuildReversalRecord(const uint8_t* original, const uint8_t* originalComplement)
{
    std::memset(&g_work, 0, sizeof g_work);
    std::memcpy(g_work.main, original, 212);
    g_work.main[212] = original[212];
    if (originalComplement) std::memcpy(g_work.complement, originalComplement, kLogComplementSize);
    TransactionLogRecord r;
    DecodeLogRecord(g_work.main, &r);
    const uint8_t originalCode = r.code;
    char originalNsu[7];
    LogTextOf(r.nsu, sizeof r.nsu, originalNsu);
    r.state = kLogStateSent;
    r.code = kLogCodeReversal;
    r.originalCode = originalCode;
    std::memcpy(r.originalMti, OriginalMti(originalCode, r.billPayment), 4);
    SetLogText(r.authorisation, sizeof r.authorisation, originalNsu);
    EncodeLogRecord(r, g_work.main);
    // The original's date and time for bit 90 (the insert gives the reversal its own).
    std::memcpy(g_work.complement + 22, r.date, 4);
    std::memcpy(g_work.complement + 26, r.time, 6);
    NV_MemWipe(&r, sizeof r);
}

// Inserts the reversal record of the work area. 0, or the library's error (audit and operator).
int InsertReversalRecord(const char* company)
{
    uint8_t* main = g_work.main;
    const int rc = InsertTerminalLog(company, main, g_work.complement, nullptr, kLogFieldNsu, main + kLogOffsetNsu,
                                     kLogFieldMmdd, main + kLogOffsetDate, kLogFieldHhmmss, main + kLogOffsetTime, 0);
    if (rc != 0)
        WriteAuditAndMessage(kAuditId, "GravaDesfazimento", __FILE__, __LINE__, "Erro na gravacao da Log [3]");
    return rc;
}

// Keeps the original's keys in the table, due at once, for the pass to record its reversal.
// A full table keeps nothing: that reversal is not recorded, and the audit says so.
void KeepPendingReversal(const char* company, const char* originalNsu, const char* originalDate)
{
    int index = -1;
    if (FindReversalRetry(originalNsu, originalDate, company, &index)) return;
    if (!AddReversalRetry(originalNsu, originalDate, company, 1)) {
        Audit("GravaDesfazimento", __LINE__, "Tabela de desfazimentos cheia");
        return;
    }
    if (FindReversalRetry(originalNsu, originalDate, company, &index)) g_slots[index].insertPending = 1;
}

// A read of the log that failed on a record that is there (a read or lock error of its day file):
// it may pass. Not found, a bad date or day files that cannot be opened do not.
bool ReadMayPass(int rc)
{
    return rc > 1 && rc != NV_EINVAL;
}

// The original's reversal is on record: a slot kept for its insert has nothing left to do (the
// pass would record a second reversal).
void DropPendingInserts(const char* company, const char* originalNsu, const char* originalDate)
{
    if (!originalNsu || !originalDate) return;
    for (int i = 0; i < kReversalRetrySlots; ++i)
        if (g_slots[i].insertPending && SlotMatches(g_slots[i], originalNsu, originalDate, company)) FreeSlot(i);
}

// The reversal of the original in the work area: inserted, sent and entered in the retry table.
// A failed insert keeps the original's keys in the table for the pass to try again.
void StartReversal(const char* company, const char* originalNsu, const char* originalDate)
{
    if (InsertReversalRecord(company) != 0) {
        KeepPendingReversal(company, originalNsu, originalDate);
        return;
    }
    DropPendingInserts(company, originalNsu, originalDate);
    char nsu[7], mmdd[5];
    LogTextOf(reinterpret_cast<const char*>(g_work.main) + kLogOffsetNsu, 6, nsu);
    LogTextOf(reinterpret_cast<const char*>(g_work.main) + kLogOffsetDate, 4, mmdd);
    const int sent = Monta0420EnviaHost(mmdd);
    if (!AddReversalRetry(nsu, mmdd, company, sent ? 0 : 1))
        Audit("GravaDesfazimento", __LINE__, "Tabela de desfazimentos cheia");
}

// A reversal found on record that the host has not answered (not in state 4) is sent from its own
// retry slot, due at once, when none holds it yet (an insert that landed while it reported a
// failure left it unsent), as the start-up walk enters the reversals it meets.
void ResendFromRecord(const char* company, const FoundReversal& found)
{
    if (!found.nsu[0] || found.state == kLogStateFinished) return;
    int index = -1;
    if (FindReversalRetry(found.nsu, found.date, company, &index)) return;
    if (!AddReversalRetry(found.nsu, found.date, company, 1))
        Audit("ResendFromRecord", __LINE__, "Tabela de desfazimentos cheia");
}

// A slot whose reversal record is not in the log yet: the insert again (the slot's keys are the
// original's), once: an original whose reversal is on record already (a repeated undo or
// non-confirmation recorded it meanwhile) frees the slot and gets no second one. Once its reversal
// is on record, an original that still reads as open (the step that asked for the reversal could
// not write its state either) is set to the state its reversal implies, as the start-up recovery
// does: the log never shows approved what the host is asked to reverse.
void RetryReversalInsert(int index)
{
    ReversalRetrySlot& s = g_slots[index];
    uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
    char company[9], nsu[7], mmdd[5];
    std::memcpy(company, s.establishment, sizeof company);
    std::memcpy(nsu, s.nsu, sizeof nsu);
    std::memcpy(mmdd, s.date, sizeof mmdd);
    const int rc = ReadTerminalLog(company, main, complement, nsu, mmdd);
    if (rc != 0) {
        // A read that may pass keeps the slot for the next pass; an original that is gone frees it.
        if (ReadMayPass(rc)) s.nextTry = NowSeconds();
        else FreeSlot(index);
        return;
    }
    const uint8_t code = main[kLogOffsetCode];
    if (code == kLogCodeReversal || NothingToReverse(code) || !Reversible(code)) {
        // The keys name a reversal record itself (sent from its slot from now on), or a
        // transaction with nothing to reverse.
        if (code == kLogCodeReversal) s.insertPending = 0;
        else FreeSlot(index);
        NV_MemWipe(main, sizeof main);
        NV_MemWipe(complement, sizeof complement);
        return;
    }
    FoundReversal found;
    const ReversalSearch onRecord = FindReversalRecord(company, nsu, mmdd, &found);
    if (onRecord == ReversalSearch::kUnknown) {
        // A record the search could not read may be its reversal: none is recorded blind, the
        // slot waits for a pass that reads the log.
        NV_MemWipe(main, sizeof main);
        NV_MemWipe(complement, sizeof complement);
        s.nextTry = NowSeconds();
        return;
    }
    if (onRecord == ReversalSearch::kFound) {
        NV_MemWipe(main, sizeof main);
        NV_MemWipe(complement, sizeof complement);
        FreeSlot(index);
        char text[96];
        std::snprintf(text, sizeof text, "Desfazimento ja gravado E:%.8s N:%.6s", company, nsu);
        Audit("RetryReversalInsert", __LINE__, text);
        SettleReversedOriginal(company, nsu, mmdd, "RetryReversalInsert");
        ResendFromRecord(company, found);
        return;
    }
    BuildReversalRecord(main, LogRecordHasComplement(main) ? complement : nullptr);
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
    if (InsertReversalRecord(company) != 0) {
        s.nextTry = NowSeconds();
        WipeWork();
        return;
    }
    FreeSlot(index);
    DropPendingInserts(company, nsu, mmdd);
    SettleReversedOriginal(company, nsu, mmdd, "RetryReversalInsert");
    char rnsu[7], rmmdd[5];
    LogTextOf(reinterpret_cast<const char*>(g_work.main) + kLogOffsetNsu, 6, rnsu);
    LogTextOf(reinterpret_cast<const char*>(g_work.main) + kLogOffsetDate, 4, rmmdd);
    const int sent = Monta0420EnviaHost(rmmdd);
    AddReversalRetry(rnsu, rmmdd, company, sent ? 0 : 1);
    WipeWork();
}

// The reversal record of the original in one search: code 8, its authorisation field the
// original's NSU and its complement the original's date. A record the search could not read is
// counted in unreadable: it may be that reversal. out (may be null) gets the keys and state of the
// reversal found.
bool ReversalRecordIn(LogSearchHandle* search, const char* nsu, const char* mmdd, bool* unreadable,
                      FoundReversal* out)
{
    uint8_t main[kLogRecordSize], complement[kLogComplementSize];
    bool found = false;
    while (!found) {
        std::memset(complement, 0, sizeof complement);
        const int rc = LeProcuraRegistroLog(search, main, complement);
        if (rc == 2) break;
        if (rc != 0) {
            if (!search->mainFile && !search->pending) break;
            *unreadable = true;
            continue;
        }
        if (main[kLogOffsetCode] != kLogCodeReversal) continue;
        TransactionLogRecord r;
        DecodeLogRecord(main, &r);
        char original[10];
        LogTextOf(r.authorisation, sizeof r.authorisation, original);
        NV_MemWipe(&r, sizeof r);
        found = std::strcmp(original, nsu) == 0 && std::memcmp(complement + 22, mmdd, 4) == 0;
        if (found && out) {
            LogTextOf(reinterpret_cast<const char*>(main) + kLogOffsetNsu, 6, out->nsu);
            LogTextOf(reinterpret_cast<const char*>(main) + kLogOffsetDate, 4, out->date);
            out->state = main[kLogOffsetState];
        }
    }
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
    return found;
}

// The 3-byte header of the establishment's first Acquirer record (its reversal NII); false
// when there is none or it is not hexadecimal.
bool ReversalHeader(const CompanyTableEntry& e, uint8_t header[kHostHeaderSize])
{
    if (!e.tables.acquirers || e.tables.acquirerCount <= 0) return false;
    const char* nii = e.tables.acquirers + 98;
    for (size_t i = 0; i < kNiiChars; ++i) {
        const char c = nii[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
    }
    return AsciiToBcd(header, nii, kNiiChars) == 0;
}

const ReversalHooks kHooks = {
    GravaDesfazimento,
    [](const char* nsu, const char* mmdd, const char* company, int* index) {
        return FindReversalRetry(nsu, mmdd, company, index);
    },
    AddReversalRetry,
};

}  // namespace

ReversalWorkArea& ReversalWork()
{
    return g_work;
}

void InitReversalRetryTable()
{
    InitCancelMarks();
    InitKeptAnswers();
    InitKeptTimeouts();
    InitKeptGiveBacks();
    NV_MemClearTouched(g_confirmations, sizeof g_confirmations);
    NV_MemClearTouched(g_undos, sizeof g_undos);
    g_undosOverflowed = false;
    g_used = 0;
    g_keepDays = false;
    g_passCursor = 0;
    // Written only where a slot differs from a free one: a start-up after a quiet run touches none.
    ReversalRetrySlot freeSlot;
    std::memset(&freeSlot, 0, sizeof freeSlot);
    freeSlot.free = 1;
    for (ReversalRetrySlot& s : g_slots)
        if (std::memcmp(&s, &freeSlot, sizeof s) != 0) std::memcpy(&s, &freeSlot, sizeof s);
}

int AddReversalRetry(const char* nsu, const char* mmdd, const char* establishment, int dueNow)
{
    if (g_used >= kReversalRetrySlots) return 0;
    for (int i = 0; i < kReversalRetrySlots; ++i) {
        ReversalRetrySlot& s = g_slots[i];
        if (!s.free) continue;
        std::memset(&s, 0, sizeof s);
        CopyKey(s.nsu, 6, nsu);
        CopyKey(s.date, 4, mmdd);
        CopyKey(s.establishment, 8, establishment);
        s.interval = kReversalFirstInterval;
        s.nextTry = NowSeconds() + (dueNow ? 0 : kReversalFirstInterval);
        s.tries = 1;
        ++g_used;
        return 1;
    }
    return 0;
}

int RemoveReversalRetry(const char* nsu, const char* mmdd, const char* company)
{
    int index = -1;
    if (!FindReversalRetry(nsu, mmdd, company, &index)) return 0;
    FreeSlot(index);
    return 1;
}

int FindReversalRetry(const char* nsu, const char* mmdd, const char* company, int* index)
{
    if (!nsu || !mmdd) return 0;
    for (int i = 0; i < kReversalRetrySlots; ++i) {
        if (SlotMatches(g_slots[i], nsu, mmdd, company)) {
            if (index) *index = i;
            return 1;
        }
    }
    return 0;
}

int AdvanceReversalRetry(int index)
{
    if (index < 0 || index >= kReversalRetrySlots || g_slots[index].free) return 0;
    ReversalRetrySlot& s = g_slots[index];
    if (RetryLimit(s.establishment) < s.tries) {
        FreeSlot(index);
        return 1;
    }
    s.nextTry += s.interval;
    ++s.tries;
    if (s.interval < kReversalIntervalMax) s.interval += kReversalIntervalStep;
    return 1;
}

int NextDueReversal(int* cursor, char nsu[7], char mmdd[5], char establishment[9])
{
    const int64_t now = NowSeconds();
    int at = (*cursor >= 0 && *cursor < kReversalRetrySlots) ? *cursor : 0;
    for (int n = 0; n < kReversalRetrySlots; ++n, at = (at + 1) % kReversalRetrySlots) {
        const ReversalRetrySlot& s = g_slots[at];
        if (s.free || s.nextTry >= now) continue;
        *cursor = at;
        std::memcpy(nsu, s.nsu, 7);
        std::memcpy(mmdd, s.date, 5);
        std::memcpy(establishment, s.establishment, 9);
        return 1;
    }
    return 0;
}

const ReversalRetrySlot& ReversalRetrySlotAt(int index)
{
    return g_slots[index];
}

int ReversalRetryCount()
{
    return g_used;
}

int GravaDesfazimento(const char* nsu, const char* company, const char* mmdd, const uint8_t* originalMain,
                      const uint8_t* originalComplement)
{
    uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
    bool withComplement = false;
    if (originalMain) {
        std::memcpy(main, originalMain, sizeof main);
        if (originalComplement) {
            std::memcpy(complement, originalComplement, sizeof complement);
            withComplement = true;
        }
    } else {
        const int rc = ReadTerminalLog(company, main, complement, nsu, mmdd);
        if (rc != 0) {
            // The original is there but could not be read now: the retry pass reads it again and
            // records its reversal then, so that the reversal is not lost.
            if (ReadMayPass(rc)) KeepPendingReversal(company, nsu, mmdd);
            return rc;
        }
        withComplement = LogRecordHasComplement(main) != 0;
    }
    const uint8_t code = main[kLogOffsetCode];
    const bool reversible = code != kLogCodeReversal && !NothingToReverse(code) && Reversible(code);
    FoundReversal found;
    const ReversalSearch onRecord =
        reversible ? FindReversalRecord(company, nsu, mmdd, &found) : ReversalSearch::kAbsent;
    if (onRecord == ReversalSearch::kUnknown) {
        // The search met a record it could not read, which may be this reversal: it is not
        // recorded a second time blind; the retry pass looks again and records it if it is not.
        NV_MemWipe(main, sizeof main);
        NV_MemWipe(complement, sizeof complement);
        KeepPendingReversal(company, nsu, mmdd);
        return NV_EIO;
    }
    if (code == kLogCodeReversal) {
        int index = -1;
        if (FindReversalRetry(nsu, mmdd, company, &index)) AdvanceReversalRetry(index);
        else AddReversalRetry(nsu, mmdd, company, 0);
    } else if (reversible && onRecord == ReversalSearch::kFound) {
        // Recorded before a stop (the reversal goes on record before the original is rewritten):
        // its own record in the log carries it to the host.
        char text[96];
        std::snprintf(text, sizeof text, "Desfazimento ja gravado E:%.8s N:%.6s", company ? company : "",
                      nsu ? nsu : "");
        Audit("GravaDesfazimento", __LINE__, text);
        DropPendingInserts(company, nsu, mmdd);
        ResendFromRecord(company, found);
    } else if (reversible) {
        BuildReversalRecord(main, withComplement ? complement : nullptr);
        StartReversal(company, nsu, mmdd);
        WipeWork();
    }
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
    return 0;
}

ReversalSearch FindReversalRecord(const char* company, const char* nsu, const char* mmdd, FoundReversal* out)
{
    if (!company || !nsu || !mmdd || std::strlen(nsu) != 6 || std::strlen(mmdd) != 4) return ReversalSearch::kAbsent;
    // A reversal comes after its original in the original's day file: the search starts there.
    LogSearchHandle* search = nullptr;
    bool found = false, unreadable = false;
    if (IniciaProcuraRegistroLogNsu(&search, mmdd, company, nsu) == 0) {
        found = ReversalRecordIn(search, nsu, mmdd, &unreadable, out);
        FinalizaProcuraRegistroLog(&search);
    }
    // Then every later day file, newest first, down to the original's day: a reversal goes on
    // record on the day it is made (a time-out after midnight, an undo of yesterday's sale, a
    // reversal kept for a pass that came days later).
    for (int back = 0; !found && back < kReversalSearchDays; ++back) {
        char date[9] = "", day[5] = "";
        DateDaysAgo(back, date);
        std::memcpy(day, date + 4, 4);
        if (std::strcmp(day, mmdd) == 0) break;
        if (IniciaProcuraRegistroLog(&search, day, company, 1) != 0) continue;
        found = ReversalRecordIn(search, nsu, mmdd, &unreadable, out);
        FinalizaProcuraRegistroLog(&search);
    }
    return found ? ReversalSearch::kFound : unreadable ? ReversalSearch::kUnknown : ReversalSearch::kAbsent;
}

int Monta0420EnviaHost(const char* mmdd)
{
    CorvanetModule& m = Module();
    TransactionLogRecord r;
    DecodeLogRecord(g_work.main, &r);
    char company[9], nsu[7], terminal[9], hhmmss[7];
    LogTextOf(r.company, sizeof r.company, company);
    LogTextOf(r.nsu, sizeof r.nsu, nsu);
    LogTextOf(r.terminalId, sizeof r.terminalId, terminal);
    LogTextOf(r.time, sizeof r.time, hhmmss);
    const uint8_t partial = r.partialVoucher;
    NV_MemWipe(&r, sizeof r);

    int32_t index = -1;
    if (!FindEstablishment(company, &index) || index < 0) {
        Audit("Monta0420EnviaHost", __LINE__, "Erro monta 0420 - empresa inexist");
        return 0;
    }
    CompanyTableEntry& entry = Establishments().entries[index];
    uint8_t header[kHostHeaderSize];
    if (!ReversalHeader(entry, header)) {
        Audit("Monta0420EnviaHost", __LINE__, "Nao tem Nii Desfazimento");
        return 0;
    }

    // The build runs with the reversal's establishment current and its own records in the log
    // areas the builders write; the request in progress gets both back afterwards.
    const int32_t previous = CurrentRouting().current;
    uint8_t savedMain[kLogRecordSize], savedComplement[kLogComplementSize];
    std::memcpy(savedMain, m.logRecord[0], sizeof savedMain);
    std::memcpy(savedComplement, m.logComplement[0], sizeof savedComplement);
    SetCurrentEstablishment(index);
    std::memcpy(m.logRecord[0], g_work.main, kLogRecordSize);
    std::memcpy(m.logComplement[0], g_work.complement, kLogComplementSize);
    ClearTransactionContext();
    // The original's chip results still waiting in the control file go with the reversal (bit 47).
    {
        TransactionLogRecord original;
        DecodeLogRecord(g_work.main, &original);
        char originalNsu[7];
        LogTextOf(original.authorisation, 6, originalNsu);
        NV_MemWipe(&original, sizeof original);
        const char originalDate[5] = {char(g_work.complement[22]), char(g_work.complement[23]),
                                      char(g_work.complement[24]), char(g_work.complement[25]), '\0'};
        LoadEmvResultOf(entry, originalNsu, originalDate);
    }

    const char* mti = "0420";
    g_work.sameDay = false;
    if (partial == 1) {
        char today[9];
        DateDaysAgo(0, today);
        if (std::strncmp(today + 4, mmdd, 4) == 0) {
            mti = "9300";
            g_work.sameDay = true;
        } else {
            char text[96];
            std::snprintf(text, sizeof text, "Desfazimento 9300 de outro dia enviado como 0420 E:%s N:%s", company, nsu);
            WriteAuditAndMessage(kAuditId, "Monta0420EnviaHost", __FILE__, __LINE__, text);
        }
    }
    TransactionLogRecord log;
    DecodeLogRecord(g_work.main, &log);
    PrepareHostBuildInputs(nullptr, 0, log, &entry);
    NV_MemWipe(&log, sizeof log);
    HostBuildInputs& in = CurrentHostBuildInputs();
    in.clearMessageBuildState = ClearMessageBuildState;
    in.consoleTrace = m.traceFlag != 0;
    static uint8_t message[kHostRequestMax];
    const uint16_t rc = monta_msg_host(1, mti, message, sizeof message, header);
    int sent = 0;
    if (rc != 0) {
        Audit("Monta0420EnviaHost", __LINE__, g_work.sameDay ? "Erro monta 9300" : "Erro monta 0420");
    } else {
        const uint16_t length = HostMessageLength();
        TimeoutEntryInput t = {};
        t.terminalId = terminal;
        t.nsu = nsu;
        t.seconds = kReversalAnswerSeconds;
        t.companyCode = company;
        t.exchangeCode = kLogCodeReversal;
        t.message = message;
        t.messageLength = length;
        t.moduleBlock = reinterpret_cast<const uint8_t*>(g_work.main) + 169;
        t.date = mmdd;
        t.time = hhmmss;
        t.origin = kLogCodeReversal;
        if (!InsertTimeoutEntry(t, NowSeconds())) {
            Audit("Monta0420EnviaHost", __LINE__, "Overflow tab.timeout [8]");
        } else {
            const char routing[8] = {'0', '0', nsu[0], nsu[1], nsu[2], nsu[3], nsu[4], nsu[5]};
            SendHostMessage(0, routing, message, length);
            CrashPointOnceSent(kKillReversalSent);
            sent = 1;
        }
    }
    NV_MemWipe(message, sizeof message);
    std::memcpy(m.logRecord[0], savedMain, sizeof savedMain);
    std::memcpy(m.logComplement[0], savedComplement, sizeof savedComplement);
    NV_MemWipe(savedMain, sizeof savedMain);
    NV_MemWipe(savedComplement, sizeof savedComplement);
    SetCurrentEstablishment(previous);
    return sent;
}

int KeepUnwrittenConfirmation(const char* company, const char* nsu, const char* mmdd, uint8_t state,
                              const char* responseCode)
{
    UnwrittenConfirmation* slot = nullptr;
    for (UnwrittenConfirmation& c : g_confirmations)
        if (ConfirmationMatches(c, company, nsu, mmdd)) slot = &c;
    for (int i = 0; !slot && i < kUnwrittenConfirmationSlots; ++i)
        if (!g_confirmations[i].used) slot = &g_confirmations[i];
    char text[128];
    if (!slot) {
        std::snprintf(text, sizeof text, "Tabela de confirmacoes nao gravadas cheia E:%.8s N:%.6s D:%.4s",
                      company ? company : "", nsu ? nsu : "", mmdd ? mmdd : "");
        WriteAuditAndMessage(kAuditId, "KeepUnwrittenConfirmation", __FILE__, __LINE__, text);
        return 0;
    }
    std::memset(slot, 0, sizeof *slot);
    slot->used = 1;
    CopyKey(slot->company, 8, company);
    CopyKey(slot->nsu, 6, nsu);
    CopyKey(slot->date, 4, mmdd);
    slot->state = state;
    CopyKey(slot->responseCode, 2, responseCode);
    std::snprintf(text, sizeof text, "Confirmacao nao gravada, guardada para regravar E:%.8s N:%.6s D:%.4s",
                  slot->company, slot->nsu, slot->date);
    Audit("KeepUnwrittenConfirmation", __LINE__, text);
    return 1;
}

const UnwrittenConfirmation* FindUnwrittenConfirmation(const char* company, const char* nsu, const char* mmdd)
{
    for (const UnwrittenConfirmation& c : g_confirmations)
        if (ConfirmationMatches(c, company, nsu, mmdd)) return &c;
    return nullptr;
}

bool ApplyUnwrittenConfirmation(const char* company, const char* nsu, const char* mmdd, uint8_t* main)
{
    const UnwrittenConfirmation* c = FindUnwrittenConfirmation(company, nsu, mmdd);
    if (!c || !main || main[kLogOffsetState] != kLogStateAnswered) return false;
    main[kLogOffsetState] = c->state;
    std::memcpy(main + kLogOffsetResponse, c->responseCode, 2);
    return true;
}

const UnwrittenConfirmation& UnwrittenConfirmationAt(int index)
{
    return g_confirmations[index];
}

void RetryUnwrittenConfirmations()
{
    for (UnwrittenConfirmation& c : g_confirmations) {
        if (!c.used) continue;
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        const int rc = ReadTerminalLog(c.company, main, complement, c.nsu, c.date);
        char text[128];
        if (rc != 0) {
            if (!ReadMayPass(rc)) std::memset(&c, 0, sizeof c);  // gone: nothing left to write
            continue;
        }
        if (main[kLogOffsetState] == kLogStateAnswered) {
            main[kLogOffsetState] = c.state;
            std::memcpy(main + kLogOffsetResponse, c.responseCode, 2);
            const bool withComplement = LogRecordHasComplement(main) != 0;
            if (WriteTerminalLog(c.company, main, withComplement ? complement : nullptr, c.nsu, c.date) != 0) {
                NV_MemWipe(main, sizeof main);
                NV_MemWipe(complement, sizeof complement);
                continue;
            }
            std::snprintf(text, sizeof text, "Confirmacao regravada E:%.8s N:%.6s D:%.4s", c.company, c.nsu, c.date);
            Audit("RetryUnwrittenConfirmations", __LINE__, text);
        }
        NV_MemWipe(main, sizeof main);
        NV_MemWipe(complement, sizeof complement);
        std::memset(&c, 0, sizeof c);
    }
}

void KeepUnwrittenUndo(const char* company, const char* nsu, const char* mmdd)
{
    // Once the table overflowed the log answers for every transaction.
    if (!company || !nsu || !mmdd || g_undosOverflowed) return;
    UnwrittenUndo* slot = nullptr;
    for (UnwrittenUndo& u : g_undos) {
        if (UndoMatches(u, company, nsu, mmdd)) return;
        if (!slot && !u.used) slot = &u;
    }
    if (!slot) slot = ReclaimUnwrittenUndo();
    char text[128];
    if (!slot) {
        g_undosOverflowed = true;
        std::snprintf(text, sizeof text, "Tabela de desfeitas nao gravadas cheia, a log sera consultada E:%.8s N:%.6s D:%.4s",
                      company, nsu, mmdd);
        WriteAuditAndMessage(kAuditId, "KeepUnwrittenUndo", __FILE__, __LINE__, text);
        return;
    }
    std::memset(slot, 0, sizeof *slot);
    slot->used = 1;
    CopyKey(slot->company, 8, company);
    CopyKey(slot->nsu, 6, nsu);
    CopyKey(slot->date, 4, mmdd);
    std::snprintf(text, sizeof text, "Desfeita nao gravada, guardada E:%.8s N:%.6s D:%.4s", slot->company, slot->nsu,
                  slot->date);
    Audit("KeepUnwrittenUndo", __LINE__, text);
}

void RetryUnwrittenUndos()
{
    for (UnwrittenUndo& u : g_undos) {
        if (!u.used) continue;
        // A reversal still waiting for its insert: its slot settles the record once it is in.
        bool insertWaits = false;
        for (const ReversalRetrySlot& s : g_slots)
            insertWaits = insertWaits || (s.insertPending && SlotMatches(s, u.nsu, u.date, u.company));
        if (insertWaits) continue;
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        const int rc = ReadTerminalLog(u.company, main, complement, u.nsu, u.date);
        const bool open = rc == 0 && ReadsAsOpen(main[kLogOffsetState], main[kLogOffsetCode], main + kLogOffsetResponse);
        const bool unanswered = rc == 0 && main[kLogOffsetState] == kLogStateSent;
        NV_MemWipe(main, sizeof main);
        NV_MemWipe(complement, sizeof complement);
        // Read again at the next pass; a request still unanswered is ended by the recovery's walk.
        if (LogReadFailed(rc) || unanswered) continue;
        const ReversalSearch onRecord = open ? FindReversalRecord(u.company, u.nsu, u.date) : ReversalSearch::kAbsent;
        // Open with no reversal found on record: nothing to settle it against; kept as it stands.
        if (onRecord == ReversalSearch::kUnknown || (open && onRecord == ReversalSearch::kAbsent)) continue;
        if (onRecord == ReversalSearch::kFound && !SettleReversedOriginal(u.company, u.nsu, u.date, "RetryUnwrittenUndos"))
            continue;
        char text[128];
        std::snprintf(text, sizeof text, "Desfeita guardada %s E:%.8s N:%.6s D:%.4s", open ? "regravada" : "liberada",
                      u.company, u.nsu, u.date);
        Audit("RetryUnwrittenUndos", __LINE__, text);
        std::memset(&u, 0, sizeof u);
    }
}

void AskTheLogForReversals(const char* why)
{
    if (g_undosOverflowed) return;
    g_undosOverflowed = true;
    char text[128];
    std::snprintf(text, sizeof text, "%s, a log sera consultada nas confirmacoes", why);
    WriteAuditAndMessage(kAuditId, "AskTheLogForReversals", __FILE__, __LINE__, text);
}

const UnwrittenUndo& UnwrittenUndoAt(int index)
{
    return g_undos[index];
}

bool ReversalDayOwed(const char* mmdd)
{
    if (g_used == 0) return false;
    char date[9] = "";
    DateDaysAgo(0, date);
    if (std::strncmp(date + 4, mmdd, 4) == 0) return false;
    for (const ReversalRetrySlot& s : g_slots)
        if (!s.free && std::strncmp(s.date, mmdd, 4) == 0) return true;
    return false;
}

void KeepReversalDays()
{
    g_keepDays = true;
}

// The days of the reversals still held that are no longer today's: kept for the next start, which
// walks only today's day file, the newest one of this module and the day before it.
static void KeepDaysOfHeldReversals()
{
    if (!g_keepDays || g_used == 0) return;
    char date[9] = "";
    DateDaysAgo(0, date);
    for (const ReversalRetrySlot& s : g_slots)
        if (!s.free && std::strncmp(s.date, date + 4, 4) != 0) KeepReversalDay(s.date);
}

bool ReversalInsertPending(const char* company, const char* nsu, const char* mmdd)
{
    for (const ReversalRetrySlot& s : g_slots)
        if (s.insertPending && SlotMatches(s, nsu, mmdd, company)) return true;
    return false;
}

bool ReversalOwed(const char* company, const char* nsu, const char* mmdd)
{
    for (int i = 0; i < kReversalRetrySlots; ++i)
        if (g_slots[i].insertPending && SlotMatches(g_slots[i], nsu, mmdd, company)) return true;
    for (const UnwrittenUndo& u : g_undos)
        if (UndoMatches(u, company, nsu, mmdd)) return true;
    // A search that cannot read the whole log takes the reversal as there: a sale is never
    // confirmed after its reversal went, and the operator has been told the log is asked.
    if (g_undosOverflowed) return FindReversalRecord(company, nsu, mmdd) != ReversalSearch::kAbsent;
    return false;
}

void ReversalRetryPass()
{
    KeepDaysOfHeldReversals();
    RetryKeptAnswers();
    RetryRecoveryWalk();
    RetryUnwrittenConfirmations();
    RetryUnwrittenUndos();
    RetryKeptCancelMarks();
    RetryKeptGiveBacks();
    RetryTerminalTrnWrites();
    int cursor = g_passCursor;
    int handled[kReversalsPerPass];
    for (int n = 0; n < kReversalsPerPass; ++n) {
        char nsu[7], mmdd[5], company[9];
        if (!NextDueReversal(&cursor, nsu, mmdd, company)) break;
        // A slot left due by this pass comes round again: the pass ends there.
        bool again = false;
        for (int k = 0; k < n; ++k) again = again || handled[k] == cursor;
        if (again) break;
        handled[n] = cursor;
        const int at = cursor;
        // The search goes on after this slot: one still due once advanced (long overdue) would
        // otherwise end the pass before the others had their turn.
        cursor = (cursor + 1) % kReversalRetrySlots;
        g_passCursor = cursor;
        if (g_slots[at].insertPending) {
            RetryReversalInsert(at);
            continue;
        }
        const int tries = g_slots[at].tries;
        int32_t index = -1;
        FindOrOpenEstablishment(company, &index);
        const int rc = ReadTerminalLog(company, g_work.main, g_work.complement, nsu, mmdd);
        if (LogReadFailed(rc)) {
            // A record that cannot be read now says nothing about the reversal: it keeps its try
            // and its slot, and is read again at the next pass.
            WipeWork();
            g_slots[at].nextTry = NowSeconds();
            continue;
        }
        AdvanceReversalRetry(at);
        const bool dropped = g_slots[at].free != 0;
        int sent = 0;
        if (rc != 0) {
            if (Module().traceFlag) {
                std::printf("desfazimento nao encontrado no log\n");
                std::fflush(stdout);
            }
            sent = 1;  // gone from the log: nothing to send, the try counts
        } else if (g_work.main[kLogOffsetCode] == kLogCodeReversal) {
            sent = Monta0420EnviaHost(mmdd);
        } else {
            sent = 1;
        }
        WipeWork();
        if (!sent) {
            // Not built or not sent (the cause is audited above): the try is used, the slot keeps
            // its schedule and its retry limit. Said once per try, and the operator is told
            // when the limit ends it unsent.
            char text[128];
            std::snprintf(text, sizeof text, "Desfazimento nao enviado E:%s N:%s D:%s tentativa %d%s", company, nsu,
                          mmdd, tries, dropped ? " - limite de tentativas, abandonado" : "");
            if (dropped) WriteAuditAndMessage(kAuditId, "ReversalRetryPass", __FILE__, __LINE__, text);
            else Audit("ReversalRetryPass", __LINE__, text);
        }
    }
    // After the reversals' inserts: a time-out whose reversal went on record above is written now.
    RetryKeptTimeouts();
}

void InstallReversalHooks()
{
    SetReversalHooks(&kHooks);
    HostAnswerHooks hooks = AnswerHooks();
    hooks.removeReversalRetry = [](const char* nsu, const char* mmdd) {
        const CompanyTableEntry* e = CurrentEstablishment();
        char company[9] = {};
        if (e) std::memcpy(company, e->companyCode, 8);
        RemoveReversalRetry(nsu, mmdd, e ? company : nullptr);
    };
    SetHostAnswerHooks(&hooks);
}
