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

// What TrataLeTodoLog hands the thread (freed by the thread).
struct LeTodoLogArgument {
    LogSearchHandle* search;
    char mmdd[5];
};

NV_THREAD g_thread = nullptr;
// From the start of the walk until what it found is settled (see LogRecoveryUnsettled).
std::atomic<bool> g_unsettled{false};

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

// What the walk learns for its end: the originals whose reversal record it met (company, NSU and
// date MMDD of each).
struct RecoveryNotes {
    std::set<std::string> reversed;
};

std::string KeyOf(const char* company, const char* nsu, const char* mmdd)
{
    return std::string(company) + "|" + nsu + "|" + mmdd;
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
        SettleReversedOriginal(company, nsu, mmdd, "LeTodoLog");
    }
}

// The original's key of a reversal record of this module met by a walk: noted; one not yet
// answered (not in state 4) is entered in the retry table when it is not there, due at once.
void NoteReversal(const TransactionLogRecord& r, const uint8_t* complement, const char* mmdd, RecoveryNotes& notes)
{
    char nsu[7], company[9], original[10], originalDate[5] = {};
    LogTextOf(r.nsu, sizeof r.nsu, nsu);
    LogTextOf(r.company, sizeof r.company, company);
    LogTextOf(r.authorisation, sizeof r.authorisation, original);
    std::memcpy(originalDate, complement + kComplementOffsetOriginalDate, 4);
    bool digits = std::strlen(original) == 6;
    for (int i = 0; i < 4; ++i) digits = digits && originalDate[i] >= '0' && originalDate[i] <= '9';
    if (digits) notes.reversed.insert(KeyOf(company, original, originalDate));
    if (r.state == kLogStateFinished) return;
    ModuleMutexHold hold;
    int index = -1;
    if (!Reversals().findRetry(nsu, mmdd, company, &index)) Reversals().addRetry(nsu, mmdd, company, 1);
}

// A request the host never answered (state 1, decoded into r): cancelled and its reversal owed
// to the host, recorded beside it in its own day's file. Module mutex held.
void CancelUnanswered(LogSearchHandle* search, const char* mmdd, uint8_t* main, uint8_t* complement,
                      TransactionLogRecord& r)
{
    char nsu[7], company[9];
    LogTextOf(r.nsu, sizeof r.nsu, nsu);
    LogTextOf(r.company, sizeof r.company, company);
    const bool hasComplement = LogRecordHasComplement(main) != 0;
    SetLogText(r.responseCode, sizeof r.responseCode, "00");
    r.state = kLogStateUndone;
    EncodeLogRecord(r, main);
    Reversals().record(nsu, company, mmdd, main, hasComplement ? complement : nullptr);
    if (RegravaProcuraRegistroLog(search, main, hasComplement ? complement : nullptr) != 0) {
        char text[96];
        std::snprintf(text, sizeof text, "LeTodoLog-erro ao regravar E:%s N:%s", company, nsu);
        Audit("LeTodoLog", __LINE__, text);
    }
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

// One record of the walk, decoded into r; main and complement hold it as read.
void RecoverRecord(LogSearchHandle* search, const char* mmdd, uint8_t* main, uint8_t* complement,
                   TransactionLogRecord& r, RecoveryNotes& notes)
{
    const int32_t moduleId = Module().traits ? Module().traits->moduleId : -1;
    DecodeLogRecord(main, &r);
    if (moduleId < 0 || r.moduleId != uint8_t(moduleId)) return;
    char nsu[7], company[9];
    LogTextOf(r.nsu, sizeof r.nsu, nsu);
    LogTextOf(r.company, sizeof r.company, company);
    const bool hasComplement = LogRecordHasComplement(main) != 0;

    if (r.code == kLogCodeReversal) {
        NoteReversal(r, complement, mmdd, notes);
        return;
    }
    if (r.state == kLogStateSent) {
        ModuleMutexHold hold;
        CancelUnanswered(search, mmdd, main, complement, r);
    } else if (r.state == kLogStateOfflineSent) {
        ModuleMutexHold hold;
        r.state = kLogStateOfflineToSend;
        EncodeLogRecord(r, main);
        if (RegravaProcuraRegistroLog(search, main, hasComplement ? complement : nullptr) != 0) {
            char text[96];
            std::snprintf(text, sizeof text, "LeTodoLog-erro ao regravar E:%s N:%s", company, nsu);
            Audit("LeTodoLog", __LINE__, text);
        } else {
            // An establishment opened before this record was reset holds its entry: released.
            ReturnToPendingOffline(company, nsu);
        }
    }
}

int32_t LeTodoLogThread(void* argument)
{
    LeTodoLogArgument* arg = static_cast<LeTodoLogArgument*>(argument);
    RecoverLogRecords(arg->search, arg->mmdd);
    FinalizaProcuraRegistroLog(&arg->search);
    NV_MemWipe(arg, sizeof *arg);
    NV_MemFree(arg);
    return 0;
}

// Walks one search to its end: every record of this module to recover (the walked day's), or the
// reversal records and the unanswered requests (another day's). The count of records read goes on in *count.
void WalkSearch(LogSearchHandle* search, const char* mmdd, bool walkedDay, RecoveryNotes& notes, int64_t* count)
{
    uint8_t main[kLogRecordSize];
    uint8_t complement[kLogComplementSize];
    const int32_t moduleId = Module().traits ? Module().traits->moduleId : -1;
    while (search && !IsStopRequested()) {
        // The library leaves the complement buffer as it was for a record without one.
        NV_MemWipe(complement, sizeof complement);
        const int rc = LeProcuraRegistroLog(search, main, complement);
        if (rc == 2) break;
        if (rc != 0) {
            if (SearchExhausted(search)) break;
            continue;  // a record that cannot be read is skipped
        }
        TransactionLogRecord record;
        if (walkedDay) {
            RecoverRecord(search, mmdd, main, complement, record, notes);
        } else if (moduleId >= 0 && main[kLogOffsetModuleId] == uint8_t(moduleId) &&
                   main[kLogOffsetCode] == kLogCodeReversal) {
            DecodeLogRecord(main, &record);
            NoteReversal(record, complement, mmdd, notes);
        } else if (moduleId >= 0 && main[kLogOffsetModuleId] == uint8_t(moduleId) &&
                   main[kLogOffsetState] == kLogStateSent) {
            // A request of an earlier day killed unanswered is cancelled as today's are.
            DecodeLogRecord(main, &record);
            char nsu[7], company[9];
            LogTextOf(record.nsu, sizeof record.nsu, nsu);
            LogTextOf(record.company, sizeof record.company, company);
            ModuleMutexHold hold;
            if (!WaitsForTheHost(company, nsu, mmdd)) CancelUnanswered(search, mmdd, main, complement, record);
        }
        NV_MemWipe(&record, sizeof record);
        if (++*count % kLogRecoveryBatch == 0) WaitStopSignal(kLogRecoveryPauseMs);
    }
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
}

// The reversal records of every other day file the log keeps (its files are named by month and
// day: a year of names back from the walked day). An undo or non-confirmation cut short after its
// reversal leaves that reversal in the file of its own day, which a restart on a later day does
// not walk, and the transaction it reverses may lie in an earlier file than the reversal.
void WalkOtherDays(const char* walked, RecoveryNotes& notes, int64_t* count)
{
    int yy = AtoiN(Module().currentDate + 6, 2), mm = AtoiN(walked, 2), dd = AtoiN(walked + 2, 2);
    for (int back = 1; back <= kLogRecoveryDays && !IsStopRequested(); ++back) {
        PreviousDay(&yy, &mm, &dd);
        char mmdd[8];
        std::snprintf(mmdd, sizeof mmdd, "%02d%02d", mm % 100, dd % 100);
        if (std::strcmp(mmdd, walked) == 0) continue;
        LogSearchHandle* search = nullptr;
        if (IniciaProcuraRegistroLog(&search, mmdd, nullptr, 0) != 0) continue;  // no file of that day
        WalkSearch(search, mmdd, false, notes, count);
        FinalizaProcuraRegistroLog(&search);
    }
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

void SettleReversedOriginal(const char* company, const char* nsu, const char* mmdd, const char* function)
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
    if (rc == 0 && ReadsAsOpen(state, code, main + kLogOffsetResponse)) {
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

int64_t RecoverLogRecords(LogSearchHandle* search, const char* mmdd)
{
    g_unsettled = true;
    int64_t count = 0;
    RecoveryNotes notes;
    WalkSearch(search, mmdd, true, notes, &count);
    if (mmdd && std::strlen(mmdd) == 4) WalkOtherDays(mmdd, notes, &count);
    SettleReversedOriginals(notes);
    {
        ModuleMutexHold hold;
        g_unsettled = false;
    }
    return count;
}

bool LogRecoveryUnsettled()
{
    return g_unsettled;
}

void TrataLeTodoLog()
{
    char today[5], yesterday[5];
    if (!SearchDatesOf(Module().currentDate, today, yesterday)) {
        Audit("TrataLeTodoLog", __LINE__, "LeTodoLog-nao leu log");
        return;
    }
    LeTodoLogArgument* arg = static_cast<LeTodoLogArgument*>(NV_MemMalloc(sizeof(LeTodoLogArgument)));
    if (!arg) {
        WriteAuditAndMessage(kTraceId, "TrataLeTodoLog", __FILE__, __LINE__, "Falta mem. LeTodoLog");
        return;
    }
    std::memset(arg, 0, sizeof *arg);
    std::memcpy(arg->mmdd, today, sizeof arg->mmdd);
    if (IniciaProcuraRegistroLog(&arg->search, today, nullptr, 0) != 0) {
        std::memcpy(arg->mmdd, yesterday, sizeof arg->mmdd);
        if (IniciaProcuraRegistroLog(&arg->search, yesterday, nullptr, 0) != 0) {
            Audit("TrataLeTodoLog", __LINE__, "LeTodoLog-nao leu log");
            NV_MemFree(arg);
            return;
        }
    }
    // Requests served before the thread's walk begins meet the recovery under way already.
    g_unsettled = true;
    const NV_RESULT rc = NV_ThreadInit(&g_thread, LeTodoLogThread, arg, nullptr);
    if (rc != NV_SUCCESS) {
        g_unsettled = false;
        g_thread = nullptr;
        erro_cria_thread("LeTodoLog", rc, 0);
        // The search holds open files: it ends here with its argument.
        FinalizaProcuraRegistroLog(&arg->search);
        NV_MemFree(arg);
    }
}

void JoinLogRecovery()
{
    if (g_thread) NV_ThreadJoin(&g_thread, nullptr);
    g_thread = nullptr;
}
