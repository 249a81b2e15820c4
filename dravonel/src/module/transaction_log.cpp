// transaction_log.cpp - definition, card protection, helpers and recovery of the bank module's
// transaction log (see transaction_log.h).
#include "transaction_log.h"

#include <algorithm>
#include <mutex>

#include <cstring>

#include <cstdio>
#include <ctime>

#include "audit.h"
#include "context.h"
#include "exchange_expiry.h"
#include "host_load.h"
#include "kept_outcomes.h"
#include "last_requests.h"
#include "nv_memory.h"
#include "owed_journal.h"
#include "record_cipher.h"
#include "timeout_table.h"
#include "trace_routing.h"
#include "utilities.h"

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

// The journal entry of a listed reversal whose record still lacks its state.
void JournalMark(const PendingReversal& r)
{
    uint8_t entry[kJournalMarkSize] = {};
    std::memcpy(entry, r.company, 8);
    std::memcpy(entry + 8, r.nsu, 6);
    std::memcpy(entry + 14, r.mmdd, 4);
    std::memcpy(entry + 18, r.terminal, strnlen(r.terminal, 8));
    entry[26] = r.mark;
    journal_add(kJournalMark, entry, sizeof entry, kJournalMarkKey);
}

void ForgetMark(const PendingReversal& r)
{
    uint8_t key[kJournalMarkKey] = {};
    std::memcpy(key, r.company, 8);
    std::memcpy(key + 8, r.nsu, 6);
    std::memcpy(key + 14, r.mmdd, 4);
    journal_remove(kJournalMark, key, sizeof key);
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

uint8_t owed_mark_of(const char* company, const char* nsu, const char* mmdd)
{
    const int at = FindPendingReversal(company, nsu, mmdd);
    return at >= 0 ? g_pending[at].mark : 0;
}

int OweReversalOf(const char* company, const char* nsu, const char* mmdd, const char* terminal, uint8_t mark)
{
    const int listed = FindPendingReversal(company, nsu, mmdd);
    if (listed >= 0) {
        if (mark && !g_pending[listed].mark) {
            g_pending[listed].mark = mark;
            JournalMark(g_pending[listed]);
        }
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
    // A state the record could not take lives only here: journaled, for a restart to find.
    if (mark) JournalMark(r);
    return 1;
}

void PendingMarkDone(PendingReversal* r)
{
    if (!r || !r->mark) return;
    ForgetMark(*r);
    r->mark = 0;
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
    // Off the list with its state still to write: nothing owes it any more.
    if (g_pending[index].mark) ForgetMark(g_pending[index]);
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

namespace {

bool IsSale(const uint8_t* main)
{
    return main[kLogTrnCode] >= 32 && main[kLogTrnCode] <= 63;
}

}  // namespace

int list_owed_log_record(void* mainRecord, void* complement, const char* mmdd)
{
    const auto* main = static_cast<const uint8_t*>(mainRecord);
    if (main[kLogModuleId] != kBankModuleId) return 0;
    // A timed-out, cancelled or reversed sale that still keeps its card copy has had no answer to
    // its reversal: the time-out table that sent it again is gone with the stop, so it is sent
    // again from here. The record stays as it is.
    const uint8_t state = main[kLogState];
    if (IsSale(main) && (state == kTrnTimedOut || ReversalMayFollow(state)) && complement &&
        CardCopyKept(static_cast<const uint8_t*>(complement)))
        AddPendingReversal(main, mmdd);
    return 0;
}

int recover_log_record(void* mainRecord, void* complement, const char* mmdd)
{
    auto* main = static_cast<uint8_t*>(mainRecord);
    if (main[kLogModuleId] != kBankModuleId) return 0;
    const uint8_t state = main[kLogState];
    // A sale marked cancelled while it awaited its confirmation keeps its copy under the mark, for
    // the give-back of a cancellation that ends reversed.
    // So does an approved cancellation finished at its answer, which its terminal may still undo.
    if (complement && !CardKeptInComplement(state) && !ReversalMayFollow(state) && state != kTrnOriginalOfCancellation &&
        !finished_at_its_answer(main) && CardCopyKept(static_cast<const uint8_t*>(complement))) {
        // Settled with its card copy still there: a rewrite whose complement's write failed after
        // its main record's. The copy goes now.
        drop_card_copy(static_cast<uint8_t*>(complement));
        return 0x8000;
    }
    if (state != kTrnSent) return list_owed_log_record(mainRecord, complement, mmdd);
    // What the host decided is kept for it (a refusal, an approved cancellation): written by the
    // pass that ends the start-up, never taken for a sale that may owe its reversal.
    if (outcome_kept_for(main, mmdd)) return 0;
    std::memcpy(main + kLogResponseCode, "00", 2);
    main[kLogState] = kTrnCancelled;
    // Listed with its new state as the state to write: a rewrite that failed leaves the record
    // sent, and the sender writes it before the reversal goes.
    if (IsSale(main)) AddPendingReversal(main, mmdd, kTrnCancelled);
    // A cancellation found unanswered gives nothing back: its approval is kept (journaled) before
    // it marks its original, and none is kept for it (outcome_kept_for above), so it marked
    // nothing. The original's mark, if any, is another cancellation's, sent once this one's
    // exchange was gone (a time-out whose record could not be read, a restart whose search failed).
    // Settled without a reversal to carry it, the card copy goes.
    if (complement && !reversal_owed(main)) drop_card_copy(static_cast<uint8_t*>(complement));
    return 0x8000;
}

// ----- the start-up recovery and the files it could not read -------------------------------------

namespace {

const char kTraceId[] = "tvodravo";

// A day file of the log that the recovery could not read whole.
struct UnreadLogFile {
    char company[9];  // the company directory, "xxxxxxxx" for the log directory itself
    char mmdd[5];
    int cause;
    uint8_t newest;   // one of the previous run's last two days (or may be): its state 1 is cancelled
    uint8_t audited;
    uint8_t told;     // the operator message was written
};

UnreadLogFile* g_unread = nullptr;
int g_unreadCount = 0;
int g_unreadRoom = 0;
// The reads running note their files as one of the previous run's last two days.
bool g_scanningNewest = false;
// The unread files are tried again no sooner than this (timeout_clock_now seconds).
uint32_t g_nextUnreadTry = 0;
constexpr uint32_t kUnreadRetrySeconds = 30;

// "E:<company> dia <MMDD>", or "todas as empresas, dia <MMDD>" for a file of the log directory.
void DayFileName(const char* company, const char* mmdd, char* out, size_t size)
{
    if (std::strncmp(company, "xxxxxxxx", 8) == 0) std::snprintf(out, size, "todas as empresas, dia %.4s", mmdd);
    else std::snprintf(out, size, "E:%.8s dia %.4s", company, mmdd);
}

void FileName(const UnreadLogFile& f, char* out, size_t size)
{
    DayFileName(f.company, f.mmdd, out, size);
}

// The audit trail once, and the operator until the message was written.
void TellUnread(UnreadLogFile& f)
{
    char name[48];
    FileName(f, name, sizeof name);
    char text[176];
    std::snprintf(text, sizeof text,
                  "Erro %d na leitura da LOG (%s): desfazimentos devidos nao recuperados; nova tentativa a seguir",
                  f.cause, name);
    if (!f.audited) {
        WriteAuditText('\0', text, kTraceId, "recover_transaction_log", __FILE__, __LINE__);
        f.audited = 1;
    }
    if (!f.told) f.told = WriteOperatorMessage(text) == NV_SUCCESS;
}

int FindUnread(const char* company, const char* mmdd)
{
    for (int i = 0; i < g_unreadCount; ++i)
        if (std::memcmp(g_unread[i].company, company, 8) == 0 && std::memcmp(g_unread[i].mmdd, mmdd, 4) == 0)
            return i;
    return -1;
}

void NoteUnreadFile(const char* company, const char* mmdd, int cause)
{
    if (cause == -NV_ENOENT) return;  // gone since it was listed: nothing to read
    const int found = FindUnread(company, mmdd);
    if (found >= 0) {
        if (g_scanningNewest) g_unread[found].newest = 1;
        return;
    }
    if (g_unreadCount == g_unreadRoom) {
        const int grown = g_unreadRoom ? g_unreadRoom * 2 : 16;
        auto* bigger = static_cast<UnreadLogFile*>(NV_MemRealloc(g_unread, size_t(grown) * sizeof(UnreadLogFile)));
        if (!bigger) {
            char name[48];
            DayFileName(company, mmdd, name, sizeof name);
            char text[160];
            std::snprintf(text, sizeof text, "Erro %d na leitura da LOG (%s): sem memoria para nova tentativa", cause,
                          name);
            WriteAuditAndMessage(kTraceId, "recover_transaction_log", __FILE__, __LINE__, text);
            return;
        }
        g_unread = bigger;
        g_unreadRoom = grown;
    }
    UnreadLogFile& f = g_unread[g_unreadCount++];
    std::memset(&f, 0, sizeof f);
    std::memcpy(f.company, company, strnlen(company, 8));
    std::memcpy(f.mmdd, mmdd, strnlen(mmdd, 4));
    f.cause = cause;
    f.newest = g_scanningNewest ? 1 : 0;
    TellUnread(f);
}

// The journal's key of a day file: its directory (8) and MMDD (4).
void RecoveryDayKey(const char* company, const char* mmdd, uint8_t key[kJournalRecoveryDaySize])
{
    std::memset(key, 0, kJournalRecoveryDaySize);
    std::memcpy(key, company, strnlen(company, 8));
    std::memcpy(key + 8, mmdd, strnlen(mmdd, 4));
}

// A day file the recovery must walk was read: the journal lets it go.
void ForgetRecoveryDay(const char* company, const char* mmdd)
{
    uint8_t key[kJournalRecoveryDaySize];
    RecoveryDayKey(company, mmdd, key);
    journal_remove(kJournalRecoveryDay, key, sizeof key);
}

// The day files an earlier start had to walk and could not read (from the journal): this start
// walks them too.
struct KeptDay {
    char company[9];
    char mmdd[5];
};
KeptDay* g_keptDays = nullptr;
int g_keptDayCount = 0;

void RemoveUnread(int index)
{
    for (int i = index; i + 1 < g_unreadCount; ++i) g_unread[i] = g_unread[i + 1];
    --g_unreadCount;
}

// A record in state 1 of the day file MMDD whose exchange is in the time-out table was sent by
// this run: not one the stop left in flight. The day counts: another day's record may carry the
// same NSU once the counter went round.
bool ExchangeOfThisRun(const uint8_t* main, const char* mmdd)
{
    const TimeoutTable& t = PendingExchanges();
    for (int i = 0; i < t.count; ++i) {
        const TimeoutTableEntry& e = t.entries[i];
        if (std::memcmp(e.nsu, main + kLogNsu, 6) == 0 && std::memcmp(e.establishment, main + kLogEstablishment, 15) == 0 &&
            std::memcmp(e.logDate, mmdd, 4) == 0)
            return true;
    }
    return false;
}

// Reads an unread file again as the recovery would have: true when it read whole (or is gone),
// else the cause.
bool ReadUnreadFile(const UnreadLogFile& f, uint8_t* main, uint8_t* complement, int* cause)
{
    LogSearchHandle* h = nullptr;
    const int start = IniciaProcuraRegistroLog(&h, f.mmdd, f.company, 0);
    if (start != 0) {
        *cause = start;
        return start == -NV_ENOENT;
    }
    int read = 0;
    while ((read = LeProcuraRegistroLog(h, main, complement)) == 0) {
        if (!f.newest || main[kLogModuleId] != kBankModuleId) {
            list_owed_log_record(main, complement, f.mmdd);
            continue;
        }
        if (main[kLogState] == kTrnSent && ExchangeOfThisRun(main, f.mmdd)) continue;
        // A rewrite that fails leaves the state to the sender: recover_log_record listed the sale
        // with it, and one that takes no reversal (a pre-authorisation) is listed here, for the
        // sender to write it at its passes.
        const bool sent = main[kLogState] == kTrnSent;
        if ((recover_log_record(main, complement, f.mmdd) & 0x8000) &&
            RegravaProcuraRegistroLog(h, main, complement) != 0 && sent && main[kLogState] == kTrnCancelled)
            AddPendingReversal(main, f.mmdd, kTrnCancelled);
    }
    FinalizaProcuraRegistroLog(&h);
    if (read == 1) {
        *cause = read;
        return false;
    }
    return true;
}

}  // namespace

namespace {

// The newest day file of a directory of the log that holds a record of this module: the last day
// the previous run wrote there.
struct NewestDay {
    char company[9];  // the company directory, "xxxxxxxx" for the log directory itself
    char mmdd[5];
    int key;
};

NewestDay* g_newest = nullptr;
int g_newestCount = 0;
int g_newestRoom = 0;

// The day MMDD as a number that orders the days of the last twelve months: a day after today's
// is last year's.
int DayKey(const char* mmdd, const struct tm& today)
{
    int key = 0;
    for (int i = 0; i < 4; ++i) key = key * 10 + (mmdd[i] - '0');
    const int todayKey = (today.tm_mon + 1) * 100 + today.tm_mday;
    return key > todayKey ? key - 10000 : key;
}

struct tm Today()
{
    const time_t now = time_t(timeout_clock_now());
    struct tm today = {};
    localtime_r(&now, &today);
    return today;
}

// The calendar day before MMDD (of this year, or of the last when MMDD is after today).
void DayBefore(const char* mmdd, const struct tm& today, char out[5])
{
    const auto month = uint16_t((mmdd[0] - '0') * 10 + (mmdd[1] - '0'));
    auto day = uint16_t((mmdd[2] - '0') * 10 + (mmdd[3] - '0'));
    auto m = month;
    auto year = uint16_t(today.tm_year + 1900 - (month > today.tm_mon + 1 ? 1 : 0));
    previous_day(&day, &m, &year);
    std::snprintf(out, 5, "%02u%02u", unsigned(m % 100), unsigned(day % 100));
}

bool DayDigits(const char* mmdd)
{
    for (int i = 0; i < 4; ++i)
        if (mmdd[i] < '0' || mmdd[i] > '9') return false;
    return true;
}

int FindNewest(const char* company)
{
    for (int i = 0; i < g_newestCount; ++i)
        if (std::memcmp(g_newest[i].company, company, 8) == 0) return i;
    return -1;
}

// A day of a directory added at the end of a growing list (false: no memory for it).
bool AppendDay(NewestDay*& days, int& count, int& room, const char* company, const char* mmdd, int key)
{
    if (count == room) {
        const int grown = room ? room * 2 : 16;
        auto* bigger = static_cast<NewestDay*>(NV_MemRealloc(days, size_t(grown) * sizeof(NewestDay)));
        if (!bigger) return false;
        days = bigger;
        room = grown;
    }
    NewestDay& d = days[count++];
    std::memset(&d, 0, sizeof d);
    std::memcpy(d.company, company, strnlen(company, 8));
    std::memcpy(d.mmdd, mmdd, 4);
    d.key = key;
    return true;
}

void NoteNewestDay(const char* company, const char* mmdd)
{
    if (!company[0] || !DayDigits(mmdd)) return;
    const int key = DayKey(mmdd, Today());
    const int found = FindNewest(company);
    if (found >= 0) {
        if (key > g_newest[found].key) {
            std::memcpy(g_newest[found].mmdd, mmdd, 4);
            g_newest[found].key = key;
        }
        return;
    }
    // Without memory, that directory's files are read again as unread ones would be.
    AppendDay(g_newest, g_newestCount, g_newestRoom, company, mmdd, key);
}

// Every day file: the reversals still owed, the newest day of each directory with a record of
// this module, and each terminal's last request.
int survey_log_record(void* mainRecord, void* complement, const char* mmdd)
{
    const auto* main = static_cast<const uint8_t*>(mainRecord);
    if (main[kLogModuleId] != kBankModuleId) return 0;
    if (is_terminal_request_record(main)) {
        NoteNewestDay(LogScanFileCompany(), mmdd);
        // A request whose record went in and whose terminal's entry was not noted (a kill between
        // the two) becomes its terminal's last request.
        last_request_seen_in_log(main, mmdd);
    }
    return list_owed_log_record(mainRecord, complement, mmdd);
}

// One of the previous run's last two days of a directory: what it left in flight is cancelled,
// under the module mutex, each record as read there. A file that cannot be read joins the unread
// files, to be read so at the main loop's passes; one already there that reads now leaves them.
void RecoverDay(const char* company, const char* mmdd, uint8_t* main, uint8_t* complement)
{
    UnreadLogFile f = {};
    std::memcpy(f.company, company, strnlen(company, 8));
    std::memcpy(f.mmdd, mmdd, 4);
    f.newest = 1;
    int cause = 0;
    BankMutexHold hold;
    if (ReadUnreadFile(f, main, complement, &cause)) {
        const int listed = FindUnread(f.company, f.mmdd);
        if (listed >= 0) RemoveUnread(listed);
        ForgetRecoveryDay(f.company, f.mmdd);
        return;
    }
    g_scanningNewest = true;
    NoteUnreadFile(f.company, f.mmdd, cause);
    g_scanningNewest = false;
}

}  // namespace

void restore_recovery_day(const char* company, const char* mmdd)
{
    auto* bigger = static_cast<KeptDay*>(NV_MemRealloc(g_keptDays, size_t(g_keptDayCount + 1) * sizeof(KeptDay)));
    if (!bigger) return;  // the entry stays in the journal for the next start
    g_keptDays = bigger;
    KeptDay& d = g_keptDays[g_keptDayCount++];
    std::memset(&d, 0, sizeof d);
    std::memcpy(d.company, company, strnlen(company, 8));
    std::memcpy(d.mmdd, mmdd, strnlen(mmdd, 4));
}

bool is_terminal_request_record(const uint8_t* main)
{
    const uint8_t code = main[kLogTrnCode];
    return main[kLogModuleId] == kBankModuleId && code != kTimeoutSignOn && code != kTableLoadTrnCode;
}

UndoAct undo_act_on(const uint8_t* main, const uint8_t* complement, bool wordOwed)
{
    if (!is_terminal_request_record(main)) return UndoAct::Nothing;
    const uint8_t state = main[kLogState];
    if (state == kTrnSent) return UndoAct::FlagExchange;
    // Given up already by its terminal (its reversal owed with the state the log did not take):
    // that word stands.
    if (state == kTrnApproved) return wordOwed ? UndoAct::Nothing : reversal_owed(main) ? UndoAct::Reverse : UndoAct::Cancel;
    // An approved cancellation with no confirmation step: its reply may never have reached its
    // terminal, which undoes it.
    if (finished_at_its_answer(main) && CardCopyKept(complement)) return wordOwed ? UndoAct::Nothing : UndoAct::Reverse;
    // Marked by a cancellation while it awaited its confirmation: the word waits for that one's end.
    if (state == kTrnOriginalOfCancellation && CardCopyKept(complement) &&
        std::memcmp(main + kLogResponseCode, "00", 2) == 0)
        return UndoAct::KeepWord;
    return UndoAct::Nothing;
}

bool keeps_undo_reach(const uint8_t* main, const uint8_t* complement, bool wordOwed)
{
    const UndoAct act = undo_act_on(main, complement, wordOwed);
    return act != UndoAct::Nothing && act != UndoAct::FlagExchange;
}

void recover_transaction_log(uint8_t* main, uint8_t* complement)
{
    g_newestCount = 0;
    // Every day file the log keeps: the reversals still owed, on whatever day they were written.
    LeTodoLog(main, complement, kLogDayFilesMax, survey_log_record, NoteUnreadFile);
    last_requests_survey_done();
    // What was in flight at the stop: in the newest day file of each directory that holds this
    // module's records, and in the day before it (a run that crossed midnight). Older days are
    // left as they are.
    const struct tm today = Today();
    for (int i = 0; i < g_newestCount; ++i) {
        const NewestDay n = g_newest[i];
        char before[5];
        DayBefore(n.mmdd, today, before);
        RecoverDay(n.company, n.mmdd, main, complement);
        RecoverDay(n.company, before, main, complement);
    }
    // The days an earlier start had to walk and could not read, wherever the newest days are now:
    // that start may have written newer records since (a sign-on, a request) before it ended.
    for (int i = 0; i < g_keptDayCount; ++i) {
        const KeptDay d = g_keptDays[i];
        bool walked = false;
        for (int j = 0; j < g_newestCount && !walked; ++j) {
            char before[5];
            DayBefore(g_newest[j].mmdd, today, before);
            walked = std::strncmp(g_newest[j].company, d.company, 8) == 0 &&
                     (std::memcmp(g_newest[j].mmdd, d.mmdd, 4) == 0 || std::memcmp(before, d.mmdd, 4) == 0);
        }
        if (!walked) RecoverDay(d.company, d.mmdd, main, complement);
    }
    NV_MemFree(g_keptDays);
    g_keptDays = nullptr;
    g_keptDayCount = 0;
    // A file that could not be read may be one of those days: read again later, its records in
    // flight are cancelled unless it is older than the day before its directory's newest day.
    for (int i = 0; i < g_unreadCount; ++i) {
        UnreadLogFile& f = g_unread[i];
        const int n = FindNewest(f.company);
        if (n < 0 || !DayDigits(f.mmdd)) {
            f.newest = 1;
            continue;
        }
        char before[5];
        DayBefore(g_newest[n].mmdd, today, before);
        if (DayKey(f.mmdd, today) >= DayKey(before, today)) f.newest = 1;
    }
    // What this start must walk and could not read is kept where the next start finds it, should
    // this one end before its passes read it.
    for (int i = 0; i < g_unreadCount; ++i) {
        if (!g_unread[i].newest) continue;
        uint8_t key[kJournalRecoveryDaySize];
        RecoveryDayKey(g_unread[i].company, g_unread[i].mmdd, key);
        journal_add(kJournalRecoveryDay, key, sizeof key, sizeof key);
    }
    NV_MemFree(g_newest);
    g_newest = nullptr;
    g_newestCount = g_newestRoom = 0;
}

int retry_log_recovery()
{
    if (g_unreadCount == 0) return 0;
    for (int i = 0; i < g_unreadCount; ++i) TellUnread(g_unread[i]);  // a message not written yet
    // A read that fails costs the library's retries, with the module mutex held: the files are
    // tried at a pace, and a try stops at the first file that fails again (the log still fails).
    const uint32_t now = timeout_clock_now();
    if (now < g_nextUnreadTry) return g_unreadCount;
    g_nextUnreadTry = now + kUnreadRetrySeconds;
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    while (g_unreadCount > 0) {
        UnreadLogFile f = g_unread[0];
        int cause = 0;
        if (!ReadUnreadFile(f, main, complement, &cause)) {
            // To the end of the list: a file that never reads does not keep the others waiting.
            f.cause = cause;
            RemoveUnread(0);
            g_unread[g_unreadCount++] = f;
            break;
        }
        RemoveUnread(0);
        if (f.newest) ForgetRecoveryDay(f.company, f.mmdd);
        char name[48];
        FileName(f, name, sizeof name);
        char text[128];
        std::snprintf(text, sizeof text, "LOG lida (%s): desfazimentos devidos recuperados", name);
        WriteAuditAndMessage(kTraceId, "retry_log_recovery", __FILE__, __LINE__, text);
    }
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
    return g_unreadCount;
}

int UnreadLogFileCount()
{
    return g_unreadCount;
}

void ClearUnreadLogFilesForTest()
{
    NV_MemFree(g_unread);
    g_unread = nullptr;
    g_unreadCount = g_unreadRoom = 0;
    g_nextUnreadTry = 0;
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

bool ends_at_its_answer(uint8_t trnCode)
{
    return trnCode == 35 || trnCode == 54 || trnCode == 55;
}

bool finished_at_its_answer(const uint8_t* main)
{
    return main[kLogState] == kTrnFinished && std::memcmp(main + kLogResponseCode, "00", 2) == 0 &&
           ends_at_its_answer(main[kLogTrnCode]);
}

void protect_card_for_write(uint8_t* main, uint8_t* complement, bool keepUnderMark)
{
    if (main[kLogCard] == 0) return;
    main[kLogCardCleared] = 0;
    main[kLogCardCleared + 1] = 0;
    MaskCardText(main);
    const uint8_t state = main[kLogState];
    if (keepUnderMark && state == kTrnOriginalOfCancellation) return;
    // Its terminal may still undo it (its reply may not have reached it): the reversal needs the card.
    if (finished_at_its_answer(main)) return;
    if (!CardKeptInComplement(state) && !ReversalMayFollow(state)) std::memset(complement + kCompCard, 0, kLogCardWidth);
}

bool card_copy_kept(const uint8_t* complement)
{
    return CardCopyKept(complement);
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

namespace {

// True when the main record on disk reads as written (its state and response code).
bool MainRecordWritten(const char* company, const uint8_t* written, const char* nsu, const char* mmdd)
{
    LogRecordPair now;
    const bool same = LeLogTerminalEx(0, company, nullptr, now.main, now.complement, nsu, mmdd) == 0 &&
                      now.main[kLogState] == written[kLogState] &&
                      std::memcmp(now.main + kLogResponseCode, written + kLogResponseCode, 2) == 0;
    NV_MemWipe(&now, sizeof now);
    return same;
}

}  // namespace

namespace {

int WriteRecord(const char* company, uint8_t* main, uint8_t* complement, const char* nsu, const char* mmdd,
                bool keepUnderMark)
{
    uint8_t mainCopy[kBankMainRecordSize];
    uint8_t complementCopy[kBankComplementSize];
    std::memcpy(mainCopy, main, sizeof mainCopy);
    std::memcpy(complementCopy, complement, sizeof complementCopy);
    protect_card_for_write(mainCopy, complementCopy, keepUnderMark);
    // A rewrite that drops the card copy writes the main record first: the copy never goes before
    // the state that settles the transaction is on disk (with the complement first, a failed main
    // write would leave a sale awaiting its answer or its confirmation without the card its
    // reversal carries).
    const bool dropsCopy = CardCopyKept(complement) && !CardCopyKept(complementCopy);
    int rc = dropsCopy ? WriteTerminalLogMainFirst(company, mainCopy, complementCopy, nsu, mmdd)
                       : GravaLogTerminal(company, nullptr, mainCopy, complementCopy, nsu, mmdd);
    if (rc != 0 && dropsCopy && MainRecordWritten(company, mainCopy, nsu, mmdd)) {
        // The state went and the complement did not: the transaction is settled on record, its
        // card copy left under it. One more try drops the copy; one that lingers is dropped by
        // the start-up's recovery.
        WriteTerminalLogMainFirst(company, mainCopy, complementCopy, nsu, mmdd);
        rc = 0;
    }
    // A rewrite may have given the record its first complement: the caller keeps the link.
    std::memcpy(main + kLogComplementLink, mainCopy + kLogComplementLink, 4);
    NV_MemWipe(mainCopy, sizeof mainCopy);
    NV_MemWipe(complementCopy, sizeof complementCopy);
    return rc;
}

}  // namespace

int write_log_record(const char* company, uint8_t* main, uint8_t* complement, const char* nsu, const char* mmdd)
{
    return WriteRecord(company, main, complement, nsu, mmdd, false);
}

int write_marked_keeping_card(const char* company, uint8_t* main, uint8_t* complement, const char* nsu,
                              const char* mmdd)
{
    return WriteRecord(company, main, complement, nsu, mmdd, true);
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
