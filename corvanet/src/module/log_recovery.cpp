// log_recovery.cpp - the start-up recovery of the transaction log: TrataLeTodoLog and the thread
// "LeTodoLog".
#include "log_recovery.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audit.h"
#include "aux_routines.h"
#include "cancel_marks.h"
#include "console_status.h"
#include "corvanet_module.h"
#include "crash_point.h"
#include "kill_points.h"
#include "kept_answers.h"
#include "module_config.h"
#include "nv_file.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "offline_transmission.h"
#include "reversal_hooks.h"
#include "request_routing.h"
#include "reversals.h"
#include "routing_tables.h"
#include "service_utilities.h"
#include "trace_routing.h"
#include "transaction_log_record.h"
#include "terminal_trn_table.h"
#include "transaction_undo.h"
#include "undo_reach.h"

namespace {

const char kTraceId[] = "corvanet/letodolog";

// The days one start walks: its own and those an earlier start left.
inline constexpr int kWalkDaysMax = kLogRecoveryMaxDays + kKeptDaysMax;

// What TrataLeTodoLog hands the thread (freed by the thread): the days to walk.
struct LeTodoLogArgument {
    char days[kWalkDaysMax][5];
    int count;
};

NV_THREAD g_thread = nullptr;

// What the start-up walk could not read (a day file, a record in it, or the newest-day search),
// walked again by the reversal passes until it reads; module mutex held for every access.
inline constexpr int kPendingDays = kWalkDaysMax + 2;
inline constexpr int kPendingWalkSeconds = 60;  // between two walks of what is still pending
struct PendingWalk {
    NewestDaySearch search;  // stopped at a day it could not read: resumed there
    char startDay[5];        // MMDD and hhmmss of the start-up: a record of that day after that
    char startTime[7];       // time is this run's own
    char days[kPendingDays][5];
    int count;
    int64_t nextWalk;
};
PendingWalk g_pending;
// The start day's files as the start-up found them, each company's last record (module mutex
// held): a record further on in its file, or in a file not there then, is this run's. known:
// the start-up could list them.
struct StartDayFiles {
    bool known = false;
    std::map<std::string, int64_t> lastRecord;
};
StartDayFiles g_startFiles;
// Set while the start-up walk goes on: the passes leave what it noted until it has ended.
std::atomic<bool> g_walking{false};
// Set once this start's walk has read its days (or found none to read): from then on a day kept
// for a reversal alone is let go when the reversal is.
std::atomic<bool> g_walked{false};

// The days not read through yet, as the kept-days file holds them (module mutex held).
struct KeptDays {
    char days[kKeptDaysMax][5];
    int count;
    bool toldUnwritable;
};
KeptDays g_kept;

// The start's day (year, month, day), from which the days walked are counted back.
int g_anchorYy = 0, g_anchorMm = 0, g_anchorDd = 0;

// Tests only: called by the start-up's walk after each record it acted on (see the header).
std::atomic<void (*)(const char*, uint8_t)> g_recordHook{nullptr};

// The days the start-up reached, for the undo's search (its own lock: the undo searches without
// the module mutex).
std::mutex g_reachLock;
std::vector<std::string> g_reach;

void AddReach(const char* mmdd)
{
    std::lock_guard<std::mutex> lock(g_reachLock);
    for (const std::string& d : g_reach)
        if (d == mmdd) return;
    g_reach.emplace_back(mmdd);
}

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

// The originals whose reversal record the walked days hold (company, NSU and date MMDD of each),
// with the day the reversal record lies in.
struct RecoveryNotes {
    std::map<std::string, std::string> reversed;
};

int32_t ThisModule();

bool ValidMmdd(const char* p)
{
    int mm = 0, dd = 0;
    return TwoDigits(p, &mm) && TwoDigits(p + 2, &dd) && mm >= 1 && mm <= 12 && dd >= 1 && dd <= 31;
}

void KeptDaysPath(char* out, size_t size)
{
    const TransactionLogDefinition* def = GetTransactionLogDefinition();
    const char* dir = def && def->logDirectory[0] ? def->logDirectory : "log";
    const int n = std::snprintf(out, size, "%s/%s%03d", dir, kKeptDaysPrefix, int(ThisModule()) % 1000);
    if (n < 0 || size_t(n) >= size) out[0] = '\0';  // no such path: nothing is read or written
}

void TerminalTrnPath(char* out, size_t size)
{
    const TransactionLogDefinition* def = GetTransactionLogDefinition();
    const char* dir = def && def->logDirectory[0] ? def->logDirectory : "log";
    const int n = std::snprintf(out, size, "%s/%s%03d", dir, kTerminalTrnFilePrefix, int(ThisModule()) % 1000);
    if (n < 0 || size_t(n) >= size) out[0] = '\0';
}

// The days the kept-days file holds (a line that is not a date is skipped); none when there is
// no file.
int LoadKeptDays(char days[kKeptDaysMax][5])
{
    char path[NV_FILE_PATH_MAX + 1];
    KeptDaysPath(path, sizeof path);
    NV_FILE* f = nullptr;
    if (!path[0] || NV_FileOpen(&f, path, NV_FILE_READ | NV_FILE_OPEN_EXISTING, nullptr) != NV_SUCCESS) return 0;
    char text[kKeptDaysMax * 5 + 1] = {};
    size_t got = 0;
    if (NV_FileRead(&f, &got, text, sizeof text - 1) != NV_SUCCESS) got = 0;
    NV_FileClose(&f);
    text[got] = '\0';
    int count = 0;
    for (const char* line = text; *line && count < kKeptDaysMax;) {
        const char* end = std::strchr(line, '\n');
        const size_t length = end ? size_t(end - line) : std::strlen(line);
        if (length == 4 && ValidMmdd(line)) std::snprintf(days[count++], 5, "%.4s", line);
        if (!end) break;
        line = end + 1;
    }
    return count;
}

// The kept days written whole (module mutex held): a temporary file renamed over the kept-days
// file, or the file removed when none is left. A failure is audited once until a write goes.
void SaveKeptDays()
{
    char path[NV_FILE_PATH_MAX + 1], temp[NV_FILE_PATH_MAX + 8];
    KeptDaysPath(path, sizeof path);
    NV_RESULT rc = NV_SUCCESS;
    if (g_kept.count == 0) {
        rc = NV_PathRemove(path);
        if (rc == NV_ENOENT) rc = NV_SUCCESS;
    } else {
        char text[kKeptDaysMax * 5 + 1];
        size_t length = 0;
        for (int i = 0; i < g_kept.count; ++i) length += size_t(std::snprintf(text + length, 6, "%s\n", g_kept.days[i]));
        std::snprintf(temp, sizeof temp, "%s.tmp", path);
        NV_FILE* f = nullptr;
        rc = NV_FileOpen(&f, temp, NV_FILE_WRITE | NV_FILE_CREATE_ALWAYS, nullptr);
        if (rc == NV_SUCCESS) {
            size_t written = 0;
            rc = NV_FileWrite(&f, &written, text, length);
            if (rc == NV_SUCCESS && written != length) rc = NV_EIO;
            if (rc == NV_SUCCESS) rc = NV_FileFlush(&f);
            const NV_RESULT closed = NV_FileClose(&f);
            if (rc == NV_SUCCESS) rc = closed;
            if (rc == NV_SUCCESS) rc = NV_PathRenameReplace(temp, path);
            if (rc != NV_SUCCESS) NV_PathRemove(temp);
        }
    }
    if (rc == NV_SUCCESS) {
        g_kept.toldUnwritable = false;
        return;
    }
    if (g_kept.toldUnwritable) return;
    g_kept.toldUnwritable = true;
    char text[NV_FILE_PATH_MAX + 96];
    std::snprintf(text, sizeof text, "LeTodoLog-erro %d ao gravar %s: dias a ler so em memoria", int(rc), path);
    Audit("LeTodoLog", __LINE__, text);
}

bool IsKept(const char* mmdd)
{
    for (int i = 0; i < g_kept.count; ++i)
        if (std::strcmp(g_kept.days[i], mmdd) == 0) return true;
    return false;
}

// A day kept for the next start (module mutex held); written at once.
void KeepDay(const char* mmdd)
{
    if (IsKept(mmdd)) return;
    if (g_kept.count >= kKeptDaysMax) {
        char text[96];
        std::snprintf(text, sizeof text, "LeTodoLog-dias a ler cheios, %s nao guardado", mmdd);
        Audit("LeTodoLog", __LINE__, text);
        return;
    }
    std::snprintf(g_kept.days[g_kept.count++], 5, "%s", mmdd);
    SaveKeptDays();
}

bool IsPending(const char* mmdd)
{
    for (int i = 0; i < g_pending.count; ++i)
        if (std::strcmp(g_pending.days[i], mmdd) == 0) return true;
    return false;
}

// A day read through (module mutex held): no longer kept, unless something in it is still to be
// read again or a reversal of it is still owed the host.
void ReleaseDayHeld(const char* mmdd)
{
    if (IsPending(mmdd) || !IsKept(mmdd) || ReversalDayOwed(mmdd)) return;
    int at = 0;
    for (int i = 0; i < g_kept.count; ++i)
        if (std::strcmp(g_kept.days[i], mmdd) != 0) std::memcpy(g_kept.days[at++], g_kept.days[i], 5);
    g_kept.count = at;
    SaveKeptDays();
}

// A day the walk must read again (module mutex held); told once. It stays kept for the next start
// until it is read through.
void NotePendingDay(const char* mmdd)
{
    KeepDay(mmdd);
    AddReach(mmdd);
    for (int i = 0; i < g_pending.count; ++i)
        if (std::strcmp(g_pending.days[i], mmdd) == 0) return;
    if (g_pending.count >= kPendingDays) return;
    std::snprintf(g_pending.days[g_pending.count++], 5, "%s", mmdd);
    char text[96];
    std::snprintf(text, sizeof text, "LeTodoLog-log de %s nao lida por inteiro, sera lida de novo", mmdd);
    Audit("LeTodoLog", __LINE__, text);
}

// Opens a search of every company's file of the day (forwards, or from the newest record back):
// 0 open, 1 no such day file (nothing to walk), -1 the log could not be searched.
int OpenDay(const char* mmdd, LogSearchHandle** search, int direction = 0)
{
    const int rc = IniciaProcuraRegistroLog(search, mmdd, nullptr, direction);
    if (rc == 0) return 0;
    return rc == kLogErrSearchNoFile || rc == kLogErrSearchDate ? 1 : -1;
}

std::string KeyOf(const char* company, const char* nsu, const char* mmdd)
{
    return std::string(company) + "|" + nsu + "|" + mmdd;
}

int32_t ThisModule()
{
    return Module().traits ? Module().traits->moduleId : -1;
}

// An undone cancellation in this state sets the transaction it cancelled back, as the word or the
// event that ended it does (not confirmed, pending not confirmed, undone).
bool RestoresCancelled(uint8_t state, uint8_t code)
{
    return GivesOriginalBack(state, code);
}

bool WaitsForTheHost(const char* company, const char* nsu, const char* mmdd);

// The reversal records the walk met, wherever they were: each original settled (module mutex
// taken for each); one that could not be has the reversal's day walked again. A request whose
// exchange waits in the time-out table is this run's: left alone.
void SettleReversedOriginals(const RecoveryNotes& notes)
{
    for (const auto& [key, day] : notes.reversed) {
        char company[9] = {}, nsu[7] = {}, mmdd[5] = {};
        if (std::sscanf(key.c_str(), "%8[^|]|%6[^|]|%4s", company, nsu, mmdd) != 3) continue;
        ModuleMutexHold hold;
        if (WaitsForTheHost(company, nsu, mmdd)) continue;
        if (!SettleReversedOriginal(company, nsu, mmdd, "LeTodoLog", true)) NotePendingDay(day.c_str());
    }
}

// The original's key of a reversal record of this module (decoded into r, its complement beside
// it, found in the day file of day), noted.
void NoteReversal(const TransactionLogRecord& r, const uint8_t* complement, const char* day, RecoveryNotes& notes)
{
    char company[9], original[10], originalDate[5] = {};
    LogTextOf(r.company, sizeof r.company, company);
    LogTextOf(r.authorisation, sizeof r.authorisation, original);
    std::memcpy(originalDate, complement + kComplementOffsetOriginalDate, 4);
    bool digits = std::strlen(original) == 6;
    for (int i = 0; i < 4; ++i) digits = digits && originalDate[i] >= '0' && originalDate[i] <= '9';
    if (digits) notes.reversed.emplace(KeyOf(company, original, originalDate), day);
}

// True when an exchange of the time-out table is the request of this company, NSU and day: it
// belongs to this run (sent before midnight while the walk went on), its answer or time-out ends
// it; so does a time-out or a host's answer kept for the pass. Module mutex held.
bool WaitsForTheHost(const char* company, const char* nsu, const char* mmdd)
{
    if (TimeoutKeptFor(company, nsu, mmdd) || AnswerKeptFor(company, nsu, mmdd)) return true;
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
// the walk read before it had the mutex. False when it cannot be read (audited unless gone, and
// *unreadable set).
bool ReadAgain(const char* company, const char* nsu, const char* mmdd, uint8_t* main, uint8_t* complement,
               bool* unreadable)
{
    NV_MemWipe(complement, kLogComplementSize);
    const int rc = ReadTerminalLog(company, main, complement, nsu, mmdd);
    if (rc == 0) return true;
    if (LogReadFailed(rc)) {
        *unreadable = true;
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
// A record that cannot be read again, or rewritten, has its day walked again by the passes.
void RecoverRecord(const char* company, const char* nsu, const char* mmdd, uint8_t code, uint8_t state)
{
    const bool reversal = code == kLogCodeReversal;
    if (reversal ? state == kLogStateFinished : state != kLogStateSent && state != kLogStateOfflineSent) return;
    uint8_t main[kLogRecordSize], complement[kLogComplementSize];
    ModuleMutexHold hold;
    if (!reversal && WaitsForTheHost(company, nsu, mmdd)) return;
    bool unreadable = false;
    if (!ReadAgain(company, nsu, mmdd, main, complement, &unreadable)) {
        if (unreadable) NotePendingDay(mmdd);
        return;
    }
    const uint8_t now = main[kLogOffsetState];
    if (main[kLogOffsetCode] != code || main[kLogOffsetModuleId] != uint8_t(ThisModule())) {
        // Not the record the walk read (the search and the read name different files).
    } else if (reversal) {
        int index = -1;
        if (now != kLogStateFinished && !Reversals().findRetry(nsu, mmdd, company, &index))
            Reversals().addRetry(nsu, mmdd, company, 1);
    } else if (now == kLogStateSent && state == kLogStateSent) {
        const bool hasComplement = LogRecordHasComplement(main) != 0;
        TakeAsApprovedAndUndone(main);
        Reversals().record(nsu, company, mmdd, main, hasComplement ? complement : nullptr);
        // A cancellation the host may have approved marked its transaction before its own record
        // was written: reversed now, it gives the transaction back (only while it marks it).
        if (!Rewrite(company, nsu, mmdd, main, complement)) NotePendingDay(mmdd);
        else if (RestoresCancelled(kLogStateUndone, code))
            RestoreOriginalOfUndoneCancellation(main, hasComplement ? complement : nullptr);
        // (An opening or a table load has no reversal.)
        if (code != kLogCodeOpening && code != kLogCodeTableLoad) CrashPoint(kKillRecoveryRecordReversed);
    } else if (now == kLogStateOfflineSent && state == kLogStateOfflineSent) {
        main[kLogOffsetState] = kLogStateOfflineToSend;
        // An establishment opened before this record was reset holds its entry: released.
        if (Rewrite(company, nsu, mmdd, main, complement)) ReturnToPendingOffline(company, nsu);
        else NotePendingDay(mmdd);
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

// Whether the record a backward search has just read was in its file when the start-up listed
// the start day's files.
bool ThereAtStart(const LogSearchHandle* search, const StartDayFiles& start)
{
    const auto it = start.lastRecord.find(std::string(search->company, ::strnlen(search->company, 8)));
    return it != start.lastRecord.end() && search->current + 1 <= it->second;
}

// The module's own records (an establishment's opening, a table load): they hold nothing a
// terminal waits for, and do not move the days a start reaches.
bool IsModulesOwnRecord(uint8_t code)
{
    return code == kLogCodeOpening || code == kLogCodeTableLoad;
}

// Whether the day file of mmdd (every company) holds a record of this module other than its own,
// read from its newest record back; before (hhmmss, may be null): only a record of that time or
// earlier counts; start (may be null): only a record there when the start-up listed the day's
// files.
// kUnknown when none was found and the log could not be searched or a record could not be read.
enum class DayHolds { kNo, kYes, kUnknown };
DayHolds HoldsModuleRecords(const char* mmdd, const char* before = nullptr, const StartDayFiles* start = nullptr)
{
    const int32_t moduleId = ThisModule();
    if (moduleId < 0) return DayHolds::kNo;
    LogSearchHandle* search = nullptr;
    const int opened = OpenDay(mmdd, &search, 1);
    if (opened != 0) return opened > 0 ? DayHolds::kNo : DayHolds::kUnknown;
    uint8_t main[kLogRecordSize];
    bool found = false, unreadable = false;
    while (!found && !IsStopRequested()) {
        const int rc = LeProcuraRegistroLog(search, main, nullptr);
        if (rc == 2) break;
        if (rc != 0) {
            if (SearchExhausted(search)) break;
            unreadable = true;
            continue;
        }
        found = main[kLogOffsetModuleId] == uint8_t(moduleId) && !IsModulesOwnRecord(main[kLogOffsetCode]) &&
                (!before || std::memcmp(main + kLogOffsetTime, before, 6) <= 0) &&
                (!start || ThereAtStart(search, *start));
    }
    FinalizaProcuraRegistroLog(&search);
    NV_MemWipe(main, sizeof main);
    return found ? DayHolds::kYes : unreadable ? DayHolds::kUnknown : DayHolds::kNo;
}

void AddDay(char days[kLogRecoveryMaxDays][5], int* count, const char* mmdd)
{
    for (int i = 0; i < *count; ++i)
        if (std::strcmp(days[i], mmdd) == 0) return;
    if (*count < kLogRecoveryMaxDays) std::snprintf(days[(*count)++], 5, "%s", mmdd);
}

// The terminal (its id and company) of a record.
std::string TerminalKey(const TransactionLogRecord& r)
{
    return std::string(r.terminalId, ::strnlen(r.terminalId, sizeof r.terminalId)) + "|" +
           std::string(r.company, ::strnlen(r.company, sizeof r.company));
}

// How many days before the start's day the day MMDD is (-1: after it, or not a day).
int DaysBack(const char* mmdd)
{
    int yy = g_anchorYy, mm = g_anchorMm, dd = g_anchorDd;
    for (int back = 0; back < kLogRecoveryDays; ++back) {
        char day[8];
        std::snprintf(day, sizeof day, "%02d%02d", mm % 100, dd % 100);
        if (std::strcmp(day, mmdd) == 0) return back;
        PreviousDay(&yy, &mm, &dd);
    }
    return -1;
}

// The walk of one day's records (search open): each record of this module recovered (module mutex
// taken for each), pausing between batches when asked to; a record the search could not read has
// the day walked again.
int64_t RecoverLogRecords(LogSearchHandle* search, const char* mmdd, bool pause)
{
    bool unreadable = false;
    const int64_t count = ReadSearch(
        search, pause,
        [&](const TransactionLogRecord& r, const uint8_t*) {
            char nsu[7], company[9];
            LogTextOf(r.nsu, sizeof r.nsu, nsu);
            LogTextOf(r.company, sizeof r.company, company);
            RecoverRecord(company, nsu, mmdd, r.code, r.state);
            // (The start-up's thread only: a pass walks with the module mutex held.)
            if (void (*hook)(const char*, uint8_t) = g_recordHook.load(); hook && pause) hook(mmdd, r.code);
        },
        &unreadable);
    ModuleMutexHold hold;
    if (unreadable) NotePendingDay(mmdd);
    // Read through (not cut short by the stop): the next start need not walk it again.
    if (!IsStopRequested()) ReleaseDayHeld(mmdd);
    return count;
}

// The days' walk: each day searched and walked; a day the log could not search is walked again.
void WalkDays(const char days[][5], int count, bool pause)
{
    for (int i = 0; i < count && !IsStopRequested(); ++i) {
        LogSearchHandle* search = nullptr;
        const int opened = OpenDay(days[i], &search);
        if (opened < 0) {
            ModuleMutexHold hold;
            NotePendingDay(days[i]);
        }
        if (opened != 0) continue;
        RecoverLogRecords(search, days[i], pause);
        FinalizaProcuraRegistroLog(&search);
    }
}

// What the start-up's reading of its days finds of each terminal's last transaction (module mutex
// not needed: the start-up serves no request yet). The terminal transaction table comes from its
// file, written at each request's reception ("nothing logged") and after its log record: a kill
// between the record and the entry's second write leaves the file one request behind, and that
// request lies in the newest day the start walks, under the NID the entry names. Per terminal
// (its id and company), in the newest day walked holding a transaction of it (as the undo's search
// of the log takes them): the last such record after the table's own one (none when the table's is
// the last), with its day as days back from the start.
struct TableRepair {
    struct Found {
        int back = -1;
        bool newer = false;
        uint8_t record[kLogRecordSize] = {};
    };
    std::map<std::string, Found> found;
};

// The transactions the terminal's undo names (as its search of the log takes them).
bool GoesInTheTable(const TransactionLogRecord& r)
{
    return IsTerminalsTransaction(r.code);
}

int DaysBack(const char* mmdd);

void NoteForTable(TableRepair& repair, const TransactionLogRecord& r, const char* mmdd)
{
    if (!GoesInTheTable(r)) return;
    const int back = DaysBack(mmdd);
    if (back < 0) return;
    TableRepair::Found& f = repair.found[TerminalKey(r)];
    if (f.back >= 0 && f.back != back) return;  // a newer day holds one
    f.back = back;
    const int at = FindTerminalTrn(r.terminalId, r.company);
    const TerminalTrnEntry& e = TerminalTrnAt(at);
    if (at >= 0 && std::memcmp(e.mmdd, mmdd, 4) == 0 && std::memcmp(e.nsu, r.nsu, sizeof r.nsu) == 0) {
        f.newer = false;  // the table's own: only a later one is newer
        return;
    }
    f.newer = true;
    EncodeLogRecord(r, f.record);
}

// Each terminal whose table entry is older than what the days hold takes that record.
void RepairTerminalTable(const TableRepair& repair)
{
    for (const auto& [terminal, f] : repair.found) {
        if (!f.newer) continue;
        const int at = FindTerminalTrn(reinterpret_cast<const char*>(f.record),
                                       reinterpret_cast<const char*>(f.record) + 185);
        if (at >= 0) {
            char day[5];
            std::snprintf(day, sizeof day, "%.4s", TerminalTrnAt(at).mmdd);
            const int back = ValidMmdd(day) ? DaysBack(day) : -1;
            // A table entry newer than every day walked holding this terminal's transactions stays.
            if (back >= 0 && back < f.back) continue;
            // A request refused without a record is newer than every record of its terminal but
            // its own (logged, then the module stopped before its entry was written).
            const TerminalTrnEntry& e = TerminalTrnAt(at);
            if (!TerminalTrnLogged(e) && uint8_t(e.nid) != f.record[146]) continue;
        }
        const int32_t nid = f.record[146];
        RecordTerminalTrn(f.record, &nid);
        char text[96];
        std::snprintf(text, sizeof text, "LeTodoLog-tabela de terminais: T:%.8s E:%.8s N:%.6s de %.4s", f.record,
                      f.record + 185, f.record + kLogOffsetNsu, f.record + kLogOffsetDate);
        Audit("TrataLeTodoLog", __LINE__, text);
    }
}

// Finishes what a stop cut short after a reversal over the days: the reversal records they hold
// noted, then each original settled. A day that could not be searched or read through is walked
// again; whether one was, out in unreadable. repair (the start-up, days newest first): each
// terminal's last transaction the days hold noted beside.
void SettleDays(const char days[][5], int count, bool* unreadable, TableRepair* repair = nullptr)
{
    RecoveryNotes notes;
    for (int i = 0; i < count && !IsStopRequested(); ++i) {
        LogSearchHandle* search = nullptr;
        const int opened = OpenDay(days[i], &search);
        bool unread = opened < 0;
        if (opened == 0) {
            ReadSearch(
                search, false,
                [&](const TransactionLogRecord& r, const uint8_t* complement) {
                    if (r.code == kLogCodeReversal) NoteReversal(r, complement, days[i], notes);
                    if (repair) NoteForTable(*repair, r, days[i]);
                },
                &unread);
            FinalizaProcuraRegistroLog(&search);
        }
        if (unread) {
            ModuleMutexHold hold;
            NotePendingDay(days[i]);
            *unreadable = true;
        }
    }
    if (repair) {
        ModuleMutexHold hold;
        RepairTerminalTable(*repair);
    }
    SettleReversedOriginals(notes);
}

// Lists the start day's files as they are before this run writes on it (module mutex held).
void NoteStartDayFiles(const char* mmdd)
{
    g_startFiles = StartDayFiles{};
    if (!ValidMmdd(mmdd)) return;
    LogSearchHandle* search = nullptr;
    const int opened = OpenDay(mmdd, &search, 1);
    g_startFiles.known = opened >= 0;
    for (const LogSearchNode* n = search ? search->pending : nullptr; n; n = n->next)
        g_startFiles.lastRecord[std::string(n->company, ::strnlen(n->company, 8))] = n->lastRecord;
    if (search) FinalizaProcuraRegistroLog(&search);
}

// Resumes the newest-day search where the start-up's stopped (module mutex held): a day holding a
// record of this module from before the start-up, and the day before it, are walked.
void ResumeNewestDaySearch()
{
    NewestDaySearch& s = g_pending.search;
    while (s.stopped && s.daysLeft > 0 && !IsStopRequested()) {
        char mmdd[8];
        std::snprintf(mmdd, sizeof mmdd, "%02d%02d", s.mm % 100, s.dd % 100);
        // On the start day, this run's records are not counted: by their place in the files as
        // the start-up found them, or (the start-up could not list them) by their time.
        const bool startDay = std::strcmp(mmdd, g_pending.startDay) == 0;
        const bool byPlace = startDay && g_startFiles.known;
        const DayHolds holds = HoldsModuleRecords(mmdd, startDay && !byPlace ? g_pending.startTime : nullptr,
                                                  byPlace ? &g_startFiles : nullptr);
        if (holds == DayHolds::kUnknown) return;
        PreviousDay(&s.yy, &s.mm, &s.dd);
        --s.daysLeft;
        if (holds == DayHolds::kYes) {
            NotePendingDay(mmdd);
            std::snprintf(mmdd, sizeof mmdd, "%02d%02d", s.mm % 100, s.dd % 100);
            NotePendingDay(mmdd);
            break;
        }
    }
    s.stopped = false;
}

int32_t LeTodoLogThread(void* argument)
{
    LeTodoLogArgument* arg = static_cast<LeTodoLogArgument*>(argument);
    WalkDays(arg->days, arg->count, true);
    NV_MemWipe(arg, sizeof *arg);
    NV_MemFree(arg);
    g_walked = true;
    g_walking = false;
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

int RecoveryDays(const char* mmddyy, char days[kLogRecoveryMaxDays][5], NewestDaySearch* stopped)
{
    char today[5], yesterday[5];
    if (!SearchDatesOf(mmddyy, today, yesterday)) return 0;
    int count = 0;
    AddDay(days, &count, today);
    int yy = AtoiN(mmddyy + 6, 2), mm = AtoiN(mmddyy, 2), dd = AtoiN(mmddyy + 3, 2);
    for (int back = 0; back < kLogRecoveryDays && !IsStopRequested(); ++back) {
        char mmdd[8];
        std::snprintf(mmdd, sizeof mmdd, "%02d%02d", mm % 100, dd % 100);
        const DayHolds holds = HoldsModuleRecords(mmdd);
        if (holds == DayHolds::kUnknown) {
            // A day that could not be read may be the newest: the search stops there, to be
            // resumed from that day.
            if (stopped) *stopped = {true, yy, mm, dd, kLogRecoveryDays - back};
            break;
        }
        PreviousDay(&yy, &mm, &dd);
        if (holds == DayHolds::kNo) continue;
        // The newest day the last run wrote on, and the day before it (a run that crossed midnight).
        AddDay(days, &count, mmdd);
        std::snprintf(mmdd, sizeof mmdd, "%02d%02d", mm % 100, dd % 100);
        AddDay(days, &count, mmdd);
        break;
    }
    return count;
}

bool ReadsAsOpen(uint8_t state, uint8_t code, const void* responseCode)
{
    return state == kLogStateAnswered || (IsCreditOrCancellationCode(code) && state == kLogStateFinished &&
                                          std::memcmp(responseCode, "00", 2) == 0);
}

bool SettleReversedOriginal(const char* company, const char* nsu, const char* mmdd, const char* function,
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
    if (rc == 0 && written && RestoresCancelled(main[kLogOffsetState], code)) {
        CrashPoint(kKillSettledOriginalRewritten);
        RestoreOriginalOfUndoneCancellation(main, hasComplement ? complement : nullptr);
    }
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
    return !LogReadFailed(rc) && written;
}

void SettleCutShort(const char days[][5], int count)
{
    bool unreadable = false;
    TableRepair repair;
    SettleDays(days, count, &unreadable, &repair);
    // A record it could not read may be a reversal whose original still reads open: its
    // confirmation must not go out as if nothing had been reversed.
    if (unreadable) AskTheLogForReversals("Recuperacao nao leu todos os registros da log");
}

int64_t RecoverLogRecords(LogSearchHandle* search, const char* mmdd)
{
    return RecoverLogRecords(search, mmdd, true);
}

void RetryRecoveryWalk()
{
    if (g_walking || (!g_pending.search.stopped && g_pending.count == 0) || NowSeconds() < g_pending.nextWalk)
        return;
    ResumeNewestDaySearch();
    char days[kPendingDays][5];
    const int count = g_pending.count;
    std::memcpy(days, g_pending.days, sizeof days);
    g_pending.count = 0;
    // The same rules as the start-up's, on the records read again here: what a stop cut short
    // after a reversal first, then the records left unfinished.
    bool unreadable = false;
    SettleDays(days, count, &unreadable);
    WalkDays(days, count, false);
    char text[96];
    for (int i = 0; i < count; ++i) {
        bool still = false;
        for (int k = 0; k < g_pending.count; ++k) still = still || std::strcmp(g_pending.days[k], days[i]) == 0;
        if (still) continue;
        std::snprintf(text, sizeof text, "LeTodoLog-log de %.4s lida de novo por inteiro", days[i]);
        Audit("RetryRecoveryWalk", __LINE__, text);
    }
    if (g_pending.search.stopped || g_pending.count > 0) g_pending.nextWalk = NowSeconds() + kPendingWalkSeconds;
}

void KeepReversalDay(const char* mmdd)
{
    if (ValidMmdd(mmdd)) KeepDay(mmdd);
}

void ReleaseReversalDay(const char* mmdd)
{
    // A walk not yet through, or one a stop cut short, keeps its days until they are read through.
    if (g_walked && !IsStopRequested()) ReleaseDayHeld(mmdd);
}

void WalkDayAgain(const char* mmdd)
{
    NotePendingDay(mmdd);
}

void TrataLeTodoLog()
{
    {
        ModuleMutexHold hold;
        g_walked = false;
        std::memset(&g_pending, 0, sizeof g_pending);
        char today[5], yesterday[5];
        g_anchorYy = g_anchorMm = g_anchorDd = 0;
        if (SearchDatesOf(Module().currentDate, today, yesterday)) {
            std::memcpy(g_pending.startDay, today, 5);
            g_anchorMm = AtoiN(Module().currentDate, 2);
            g_anchorDd = AtoiN(Module().currentDate + 3, 2);
            g_anchorYy = AtoiN(Module().currentDate + 6, 2);
        }
        FormatNowHhmmss(g_pending.startTime);
        NoteStartDayFiles(g_pending.startDay);
        // Each terminal's last transaction as the last run left it (made right below from the
        // days walked, before a request is served).
        char path[NV_FILE_PATH_MAX + 1];
        TerminalTrnPath(path, sizeof path);
        KeepTerminalTrnFile(path[0] ? path : nullptr);
    }
    LeTodoLogArgument* arg = static_cast<LeTodoLogArgument*>(NV_MemMalloc(sizeof(LeTodoLogArgument)));
    if (!arg) {
        WriteAuditAndMessage(kTraceId, "TrataLeTodoLog", __FILE__, __LINE__, "Falta mem. LeTodoLog");
        return;
    }
    std::memset(arg, 0, sizeof *arg);
    char days[kWalkDaysMax][5] = {};
    NewestDaySearch stopped = {};
    int found = RecoveryDays(Module().currentDate, days, &stopped);
    // Beside its own days, those an earlier start left unread.
    char left[kKeptDaysMax][5] = {};
    const int leftCount = LoadKeptDays(left);
    for (int i = 0; i < leftCount; ++i) {
        bool known = false;
        for (int k = 0; k < found; ++k) known = known || std::strcmp(days[k], left[i]) == 0;
        if (!known && found < kWalkDaysMax) std::memcpy(days[found++], left[i], 5);
    }
    {
        ModuleMutexHold hold;
        g_pending.search = stopped;
        if (stopped.stopped)
            Audit("TrataLeTodoLog", __LINE__, "LeTodoLog-busca do ultimo dia nao leu a log, sera retomada");
        std::memset(&g_kept, 0, sizeof g_kept);
        std::lock_guard<std::mutex> lock(g_reachLock);
        g_reach.clear();
    }
    // Newest first: a terminal's later transaction is met before an older one awaiting its word.
    {
        ModuleMutexHold hold;
        std::vector<std::pair<unsigned, std::string>> order;
        for (int i = 0; i < found; ++i) order.emplace_back(unsigned(DaysBack(days[i])), days[i]);
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (int i = 0; i < found; ++i) std::snprintf(days[i], 5, "%s", order[size_t(i)].second.c_str());
    }
    // The days whose log can be searched; one that could not be is walked again by the passes.
    // Both are kept until read through, before anything of this run goes into today's file.
    for (int i = 0; i < found; ++i) {
        LogSearchHandle* search = nullptr;
        const int opened = OpenDay(days[i], &search);
        if (opened < 0) {
            ModuleMutexHold hold;
            NotePendingDay(days[i]);
        }
        if (opened != 0) continue;
        FinalizaProcuraRegistroLog(&search);
        std::memcpy(arg->days[arg->count++], days[i], 5);
    }
    {
        ModuleMutexHold hold;
        for (int i = 0; i < arg->count; ++i) {
            AddReach(arg->days[i]);
            if (IsKept(arg->days[i])) continue;
            if (g_kept.count < kKeptDaysMax) {
                std::memcpy(g_kept.days[g_kept.count++], arg->days[i], 5);
                continue;
            }
            char text[96];
            std::snprintf(text, sizeof text, "LeTodoLog-dias a ler cheios, %.4s nao guardado", arg->days[i]);
            Audit("TrataLeTodoLog", __LINE__, text);
        }
        SaveKeptDays();
        KeepReversalDays();
    }
    if (arg->count == 0) {
        Audit("TrataLeTodoLog", __LINE__, "LeTodoLog-nao leu log");
        NV_MemFree(arg);
        g_walked = true;
        return;
    }
    // What a stop cut short after a reversal went on record is finished before the module serves
    // a request: a terminal must not find such a transaction still open.
    SettleCutShort(arg->days, arg->count);
    g_walking = true;
    const NV_RESULT rc = NV_ThreadInit(&g_thread, LeTodoLogThread, arg, nullptr);
    if (rc != NV_SUCCESS) {
        g_thread = nullptr;
        g_walking = false;
        g_walked = true;
        erro_cria_thread("LeTodoLog", rc, 0);
        NV_MemFree(arg);
    }
}

std::vector<std::string> RecoveryReach()
{
    std::lock_guard<std::mutex> lock(g_reachLock);
    return g_reach;
}

void SetRecoveryReachForTest(const std::vector<std::string>& days)
{
    std::lock_guard<std::mutex> lock(g_reachLock);
    g_reach = days;
}

void SetRecoveryRecordHookForTest(void (*hook)(const char* mmdd, uint8_t code))
{
    g_recordHook = hook;
}

void JoinLogRecovery()
{
    if (g_thread) NV_ThreadJoin(&g_thread, nullptr);
    g_thread = nullptr;
}
