// log_recovery.cpp - the start-up recovery of the transaction log: TrataLeTodoLog and the thread
// "LeTodoLog".
#include "log_recovery.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "audit.h"
#include "aux_routines.h"
#include "console_status.h"
#include "corvanet_module.h"
#include "nv_memory.h"
#include "offline_transmission.h"
#include "reversal_hooks.h"
#include "reversals.h"
#include "routing_tables.h"
#include "service_utilities.h"
#include "trace_routing.h"
#include "transaction_log_record.h"
#include "transaction_undo.h"

namespace {

const char kTraceId[] = "corvanet/letodolog";

// What TrataLeTodoLog hands the thread (freed by the thread): the days to walk.
struct LeTodoLogArgument {
    char days[kLogRecoveryMaxDays][5];
    int count;
};

NV_THREAD g_thread = nullptr;

void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kTraceId, function, __FILE__, line);
}

bool TwoDigits(const char* p, int* out)
{
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
    *out = (p[0] - '0') * 10 + (p[1] - '0');
    return true;
}

// The search ends when the library says so, or when it has neither files nor days left (a read
// error of the last record is not followed by more reads).
bool SearchExhausted(const LogSearchHandle* search)
{
    return !search->mainFile && !search->pending;
}

// The originals whose reversal record the walked days hold (company, NSU and date MMDD of each).
struct RecoveryNotes {
    std::set<std::string> reversed;
};

std::string KeyOf(const char* company, const char* nsu, const char* mmdd)
{
    return std::string(company) + "|" + nsu + "|" + mmdd;
}

int32_t ThisModule()
{
    return Module().traits ? Module().traits->moduleId : -1;
}

// An undone cancellation in this state sets the transaction it cancelled back: the
// non-confirmation does so for every cancellation code, the pending non-confirmation and the undo
// for 35, 54, 55 and 58.
bool RestoresCancelled(uint8_t state, uint8_t code)
{
    if (state == kLogStateUndone) return IsCancellationCode(code);
    return (state == kLogStatePendingNotConfirmed || state == kLogStateCreditUndone) &&
           IsCancellationRestoringOriginal(code);
}

// A record that reads as open: 2 waiting for the terminal, or a credit or cancellation code in 4
// that the host approved ("00"; one it refused is finished and never reversed).
bool ReadsAsOpen(uint8_t state, uint8_t code, const void* responseCode)
{
    return state == kLogStateAnswered || (IsCreditOrCancellationCode(code) && state == kLogStateFinished &&
                                          std::memcmp(responseCode, "00", 2) == 0);
}

// The reversal records the walk met, wherever they were: each original settled (module mutex
// taken for each).
void SettleReversedOriginals(const RecoveryNotes& notes)
{
    for (const std::string& key : notes.reversed) {
        char company[9] = {}, nsu[7] = {}, mmdd[5] = {};
        if (std::sscanf(key.c_str(), "%8[^|]|%6[^|]|%4s", company, nsu, mmdd) != 3) continue;
        ModuleMutexHold hold;
        SettleReversedOriginal(company, nsu, mmdd, "LeTodoLog", true);
    }
}

// The original's key of a reversal record of this module (decoded into r, its complement beside
// it), noted.
void NoteReversal(const TransactionLogRecord& r, const uint8_t* complement, RecoveryNotes& notes)
{
    char company[9], original[10], originalDate[5] = {};
    LogTextOf(r.company, sizeof r.company, company);
    LogTextOf(r.authorisation, sizeof r.authorisation, original);
    std::memcpy(originalDate, complement + kComplementOffsetOriginalDate, 4);
    bool digits = std::strlen(original) == 6;
    for (int i = 0; i < 4; ++i) digits = digits && originalDate[i] >= '0' && originalDate[i] <= '9';
    if (digits) notes.reversed.insert(KeyOf(company, original, originalDate));
}

// True when an exchange of the time-out table is the request of this company, NSU and day: it
// belongs to this run (sent before midnight while the walk went on), its answer or time-out ends
// it. Module mutex held.
bool WaitsForTheHost(const char* company, const char* nsu, const char* mmdd)
{
    const TimeoutTable& table = Timeouts();
    for (int i = 0; i < table.count && i < kTimeoutTableSize; ++i) {
        const TimeoutTableEntry& e = table.entries[i];
        if (std::strcmp(e.nsu, nsu) == 0 && std::strcmp(e.companyCode, company) == 0 &&
            std::strcmp(e.date, mmdd) == 0)
            return true;
    }
    return false;
}

// The record a walk met, read again (module mutex held): what the log holds now, not the copy
// the walk read before it had the mutex. False when it cannot be read (audited unless gone).
bool ReadAgain(const char* company, const char* nsu, const char* mmdd, uint8_t* main, uint8_t* complement)
{
    NV_MemWipe(complement, kLogComplementSize);
    const int rc = ReadTerminalLog(company, main, complement, nsu, mmdd);
    if (rc == 0) return true;
    if (LogReadFailed(rc)) {
        char text[96];
        std::snprintf(text, sizeof text, "LeTodoLog-erro na leitura E:%s N:%s rc=%d", company, nsu, rc);
        Audit("LeTodoLog", __LINE__, text);
    }
    return false;
}

// Rewrites the record read again; a failure is audited. True when written.
bool Rewrite(const char* company, const char* nsu, const char* mmdd, uint8_t* main, uint8_t* complement)
{
    const bool hasComplement = LogRecordHasComplement(main) != 0;
    if (WriteTerminalLog(company, main, hasComplement ? complement : nullptr, nsu, mmdd) == 0) return true;
    char text[96];
    std::snprintf(text, sizeof text, "LeTodoLog-erro ao regravar E:%s N:%s", company, nsu);
    Audit("LeTodoLog", __LINE__, text);
    return false;
}

// What the walk does with one record of this module (company, NSU and day; the state and code it
// read), on the record as the log holds it once the module mutex is taken:
//   - a reversal not yet answered (not in state 4) enters the retry table when it is not there,
//     due at once;
//   - a request the host never answered (state 1) is cancelled: response code "00", state 6, its
//     reversal recorded beside it in its own day's file, the record rewritten;
//   - an offline transaction sent and never answered (36) goes back to 35 for the offline sender.
// A request or an advice whose exchange waits in the time-out table is this run's: left alone.
void RecoverRecord(const char* company, const char* nsu, const char* mmdd, uint8_t code, uint8_t state)
{
    const bool reversal = code == kLogCodeReversal;
    if (reversal ? state == kLogStateFinished : state != kLogStateSent && state != kLogStateOfflineSent) return;
    uint8_t main[kLogRecordSize], complement[kLogComplementSize];
    ModuleMutexHold hold;
    if (!reversal && WaitsForTheHost(company, nsu, mmdd)) return;
    if (!ReadAgain(company, nsu, mmdd, main, complement)) return;
    const uint8_t now = main[kLogOffsetState];
    if (main[kLogOffsetCode] != code || main[kLogOffsetModuleId] != uint8_t(ThisModule())) {
        // Not the record the walk read (the search and the read name different files).
    } else if (reversal) {
        int index = -1;
        if (now != kLogStateFinished && !Reversals().findRetry(nsu, mmdd, company, &index))
            Reversals().addRetry(nsu, mmdd, company, 1);
    } else if (now == kLogStateSent && state == kLogStateSent) {
        const bool hasComplement = LogRecordHasComplement(main) != 0;
        TransactionLogRecord r;
        DecodeLogRecord(main, &r);
        SetLogText(r.responseCode, sizeof r.responseCode, "00");
        r.state = kLogStateUndone;
        EncodeLogRecord(r, main);
        NV_MemWipe(&r, sizeof r);
        Reversals().record(nsu, company, mmdd, main, hasComplement ? complement : nullptr);
        // A cancellation the host may have approved marked its transaction before its own record
        // was written: reversed now, it gives the transaction back (only while it marks it).
        if (Rewrite(company, nsu, mmdd, main, complement) && RestoresCancelled(kLogStateUndone, code))
            RestoreOriginalOfUndoneCancellation(main, hasComplement ? complement : nullptr);
    } else if (now == kLogStateOfflineSent && state == kLogStateOfflineSent) {
        main[kLogOffsetState] = kLogStateOfflineToSend;
        // An establishment opened before this record was reset holds its entry: released.
        if (Rewrite(company, nsu, mmdd, main, complement)) ReturnToPendingOffline(company, nsu);
    }
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
}

// Reads a search to its end, handing every record of this module to visit (decoded, with its
// complement); pauses after every batch of records when asked to. Returns the records read.
template <typename Visit>
int64_t ReadSearch(LogSearchHandle* search, bool pause, Visit visit, bool* unreadable = nullptr)
{
    uint8_t main[kLogRecordSize];
    uint8_t complement[kLogComplementSize];
    const int32_t moduleId = ThisModule();
    int64_t count = 0;
    while (search && !IsStopRequested()) {
        // The library leaves the complement buffer as it was for a record without one.
        NV_MemWipe(complement, sizeof complement);
        const int rc = LeProcuraRegistroLog(search, main, complement);
        if (rc == 2) break;
        if (rc != 0) {
            if (SearchExhausted(search)) break;
            if (unreadable) *unreadable = true;
            continue;  // a record that cannot be read is skipped
        }
        if (moduleId >= 0 && main[kLogOffsetModuleId] == uint8_t(moduleId)) {
            TransactionLogRecord record;
            DecodeLogRecord(main, &record);
            visit(record, complement);
            NV_MemWipe(&record, sizeof record);
        }
        if (++count % kLogRecoveryBatch == 0 && pause) WaitStopSignal(kLogRecoveryPauseMs);
    }
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
    return count;
}

// Whether the day file of mmdd (every company) holds a record of this module, read from its
// newest record back.
bool HoldsModuleRecords(const char* mmdd)
{
    const int32_t moduleId = ThisModule();
    LogSearchHandle* search = nullptr;
    if (moduleId < 0 || IniciaProcuraRegistroLog(&search, mmdd, nullptr, 1) != 0) return false;
    uint8_t main[kLogRecordSize];
    bool found = false;
    while (!found && !IsStopRequested()) {
        const int rc = LeProcuraRegistroLog(search, main, nullptr);
        if (rc == 2) break;
        if (rc != 0) {
            if (SearchExhausted(search)) break;
            continue;
        }
        found = main[kLogOffsetModuleId] == uint8_t(moduleId);
    }
    FinalizaProcuraRegistroLog(&search);
    NV_MemWipe(main, sizeof main);
    return found;
}

void AddDay(char days[kLogRecoveryMaxDays][5], int* count, const char* mmdd)
{
    for (int i = 0; i < *count; ++i)
        if (std::strcmp(days[i], mmdd) == 0) return;
    if (*count < kLogRecoveryMaxDays) std::snprintf(days[(*count)++], 5, "%s", mmdd);
}

int32_t LeTodoLogThread(void* argument)
{
    LeTodoLogArgument* arg = static_cast<LeTodoLogArgument*>(argument);
    for (int i = 0; i < arg->count && !IsStopRequested(); ++i) {
        LogSearchHandle* search = nullptr;
        if (IniciaProcuraRegistroLog(&search, arg->days[i], nullptr, 0) != 0) continue;
        RecoverLogRecords(search, arg->days[i]);
        FinalizaProcuraRegistroLog(&search);
    }
    NV_MemWipe(arg, sizeof *arg);
    NV_MemFree(arg);
    return 0;
}

}  // namespace

bool SearchDatesOf(const char* mmddyy, char today[5], char yesterday[5])
{
    int mm = 0, dd = 0, yy = 0;
    if (!mmddyy || std::strlen(mmddyy) != 8 || mmddyy[2] != '/' || mmddyy[5] != '/' || !TwoDigits(mmddyy, &mm) ||
        !TwoDigits(mmddyy + 3, &dd) || !TwoDigits(mmddyy + 6, &yy))
        return false;
    if (mm < 1 || mm > 12 || dd < 1 || dd > CalendarDaysInMonth(2000 + yy, mm)) return false;
    std::snprintf(today, 5, "%02d%02d", mm, dd);
    PreviousDay(&yy, &mm, &dd);
    std::snprintf(yesterday, 5, "%02d%02d", mm, dd);
    return true;
}

int RecoveryDays(const char* mmddyy, char days[kLogRecoveryMaxDays][5])
{
    char today[5], yesterday[5];
    if (!SearchDatesOf(mmddyy, today, yesterday)) return 0;
    int count = 0;
    AddDay(days, &count, today);
    int yy = AtoiN(mmddyy + 6, 2), mm = AtoiN(mmddyy, 2), dd = AtoiN(mmddyy + 3, 2);
    for (int back = 0; back < kLogRecoveryDays && !IsStopRequested(); ++back) {
        char mmdd[8];
        std::snprintf(mmdd, sizeof mmdd, "%02d%02d", mm % 100, dd % 100);
        PreviousDay(&yy, &mm, &dd);
        if (!HoldsModuleRecords(mmdd)) continue;
        // The newest day the last run wrote on, and the day before it (a run that crossed midnight).
        AddDay(days, &count, mmdd);
        std::snprintf(mmdd, sizeof mmdd, "%02d%02d", mm % 100, dd % 100);
        AddDay(days, &count, mmdd);
        break;
    }
    return count;
}

void SettleReversedOriginal(const char* company, const char* nsu, const char* mmdd, const char* function,
                            bool atStartUp)
{
    uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
    const int rc = ReadTerminalLog(company, main, complement, nsu, mmdd);
    if (LogReadFailed(rc)) {
        char text[96];
        std::snprintf(text, sizeof text, "%s-erro na leitura E:%s N:%s rc=%d", function, company, nsu, rc);
        Audit(function, __LINE__, text);
    }
    const uint8_t state = main[kLogOffsetState], code = main[kLogOffsetCode];
    const bool hasComplement = LogRecordHasComplement(main) != 0;
    bool written = true;
    // At start-up, a request still reading 1 with its reversal on record was cancelled (a
    // time-out, or an earlier recovery) while its own write failed: it is ended as the recovery
    // ends one the host never answered, whatever day file it lies in.
    const bool unanswered = atStartUp && state == kLogStateSent && code != kLogCodeReversal;
    if (rc == 0 && (unanswered || ReadsAsOpen(state, code, main + kLogOffsetResponse))) {
        if (unanswered) std::memcpy(main + kLogOffsetResponse, "00", 2);
        main[kLogOffsetState] = kLogStateUndone;
        char text[96];
        written = WriteTerminalLog(company, main, hasComplement ? complement : nullptr, nsu, mmdd) == 0;
        if (!written)
            std::snprintf(text, sizeof text, "%s-erro ao regravar E:%s N:%s", function, company, nsu);
        else
            std::snprintf(text, sizeof text, "%s-desfeita com desfazimento gravado E:%s N:%s", function, company, nsu);
        Audit(function, __LINE__, text);
    }
    // Still reading as it was, or not read at all: its later confirmation must find it undone.
    if (LogReadFailed(rc) || !written) KeepUnwrittenUndo(company, nsu, mmdd);
    if (rc == 0 && written && RestoresCancelled(main[kLogOffsetState], code))
        RestoreOriginalOfUndoneCancellation(main, hasComplement ? complement : nullptr);
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
}

void SettleCutShort(const char days[][5], int count)
{
    RecoveryNotes notes;
    bool unreadable = false;
    for (int i = 0; i < count && !IsStopRequested(); ++i) {
        LogSearchHandle* search = nullptr;
        if (IniciaProcuraRegistroLog(&search, days[i], nullptr, 0) != 0) continue;
        ReadSearch(
            search, false,
            [&](const TransactionLogRecord& r, const uint8_t* complement) {
                if (r.code == kLogCodeReversal) NoteReversal(r, complement, notes);
            },
            &unreadable);
        FinalizaProcuraRegistroLog(&search);
    }
    SettleReversedOriginals(notes);
    // A record it could not read may be a reversal whose original still reads open: its
    // confirmation must not go out as if nothing had been reversed.
    if (unreadable) AskTheLogForReversals("Recuperacao nao leu todos os registros da log");
}

int64_t RecoverLogRecords(LogSearchHandle* search, const char* mmdd)
{
    return ReadSearch(search, true, [&](const TransactionLogRecord& r, const uint8_t*) {
        char nsu[7], company[9];
        LogTextOf(r.nsu, sizeof r.nsu, nsu);
        LogTextOf(r.company, sizeof r.company, company);
        RecoverRecord(company, nsu, mmdd, r.code, r.state);
    });
}

void TrataLeTodoLog()
{
    LeTodoLogArgument* arg = static_cast<LeTodoLogArgument*>(NV_MemMalloc(sizeof(LeTodoLogArgument)));
    if (!arg) {
        WriteAuditAndMessage(kTraceId, "TrataLeTodoLog", __FILE__, __LINE__, "Falta mem. LeTodoLog");
        return;
    }
    std::memset(arg, 0, sizeof *arg);
    char days[kLogRecoveryMaxDays][5] = {};
    const int found = RecoveryDays(Module().currentDate, days);
    // Only the days whose log can be searched.
    for (int i = 0; i < found; ++i) {
        LogSearchHandle* search = nullptr;
        if (IniciaProcuraRegistroLog(&search, days[i], nullptr, 0) != 0) continue;
        FinalizaProcuraRegistroLog(&search);
        std::memcpy(arg->days[arg->count++], days[i], 5);
    }
    if (arg->count == 0) {
        Audit("TrataLeTodoLog", __LINE__, "LeTodoLog-nao leu log");
        NV_MemFree(arg);
        return;
    }
    // What a stop cut short after a reversal went on record is finished before the module serves
    // a request: a terminal must not find such a transaction still open.
    SettleCutShort(arg->days, arg->count);
    const NV_RESULT rc = NV_ThreadInit(&g_thread, LeTodoLogThread, arg, nullptr);
    if (rc != NV_SUCCESS) {
        g_thread = nullptr;
        erro_cria_thread("LeTodoLog", rc, 0);
        NV_MemFree(arg);
    }
}

void JoinLogRecovery()
{
    if (g_thread) NV_ThreadJoin(&g_thread, nullptr);
    g_thread = nullptr;
}
