// offline_transmission.cpp - transmission files, pending-offline lists and the sends of stored
// offline transactions and advices.
#include "offline_transmission.h"

#include <cstdio>
#include <cstring>

#include "audit.h"
#include "aux_routines.h"
#include "base_directory.h"
#include "cancellation_services.h"
#include "company_entry.h"
#include "console_status.h"
#include "control_files.h"
#include "corvanet_module.h"
#include "emv_reply_items.h"
#include "field_builder_sources.h"
#include "host_answer_hooks.h"
#include "module_config.h"
#include "montamsg.h"
#include "nbibllog.h"
#include "nv_file.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_sync.h"
#include "pos_confirmation.h"
#include "record_cipher.h"
#include "request_chip_steps.h"
#include "request_routing.h"
#include "server_core.h"
#include "trace_routing.h"
#include "transaction_context.h"

namespace {

const char kAuditId[] = "corvanet/offline";
const char kDefaultTransmissionDir[] = "/tarvo/./tmp/corvanet/transmissao/";
constexpr size_t kPathMax = 512;
constexpr size_t kLogOffsetNid = 146;
constexpr size_t kLogOffsetMerchant = 169;

// One work area serves both the sender's pass and the immediate send: the log records and
// deciphered track are placed here, MontaOffLineEnviaHost builds from them, and WipeWork clears
// them afterwards. Two sends must therefore not overlap, which is why the pass works under the
// module mutex.
OfflineWorkArea g_work;
// Entries are chained through their own next field, the same one the pending lists use, so an
// entry is either in a list or in the pool.
PendingOfflineEntry* g_pool = nullptr;  // freed entries, reused before new memory
int g_pauseMs = kOfflinePauseMs;
void (*g_pauseHook)() = nullptr;        // tests: runs in place of the pause
bool g_sendReleased = false;            // the last MontaOffLineEnviaHost gave its entry back unsent
bool g_pickCounted = false;             // the entry being sent was picked by the pass (its count raised)

void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kAuditId, function, __FILE__, line);
}

void Report(const char* function, int line, const char* format, const char* company, const char* nsu)
{
    char text[128];
    std::snprintf(text, sizeof text, format, company, nsu);
    WriteAuditAndMessage(kAuditId, function, __FILE__, line, text);
}

void AuditFormatted(const char* function, int line, const char* format, const char* company, const char* nsu)
{
    char text[128];
    std::snprintf(text, sizeof text, format, company, nsu);
    Audit(function, line, text);
}

// Exactly six digits and then the terminator. Since the NSU becomes part of a file name, this
// check also keeps separators and wildcards out of the path.
bool IsSixDigits(const char* nsu)
{
    if (!nsu) return false;
    for (int i = 0; i < 6; ++i)
        if (nsu[i] < '0' || nsu[i] > '9') return false;
    return nsu[6] == '\0';
}

const char* TransmissionDir()
{
    const CorvanetModule& m = Module();
    return m.traits && m.traits->transmissionDir ? m.traits->transmissionDir : kDefaultTransmissionDir;
}

// The directory of the company's files, with its trailing '/'.
bool DirectoryOf(const char* company, char* out, size_t size)
{
    // The company code is checked before it enters the path. A path cut by either snprintf counts
    // as a failure, so no caller works with a shortened directory.
    if (!IsValidCompanyCode(company)) return false;
    char builtIn[kPathMax];
    const int n = std::snprintf(builtIn, sizeof builtIn, "%s%s/", TransmissionDir(), company);
    if (n <= 0 || size_t(n) >= sizeof builtIn) return false;
    const int m = std::snprintf(out, size, "%s", ResolveBasePath(builtIn));
    return m > 0 && size_t(m) < size;
}

// Reads next before the wipe, which clears the link together with the transaction data.
void FreeChain(PendingOfflineEntry* e)
{
    while (e) {
        PendingOfflineEntry* next = e->next;
        NV_MemWipe(e, sizeof *e);
        NV_MemFree(e);
        e = next;
    }
}

// The wipe comes before the link is set, otherwise it would clear the link too. The memory is not
// released, so AppendOfflineEntry can take it again without an allocation.
void ToPool(PendingOfflineEntry* e)
{
    NV_MemWipe(e, sizeof *e);
    e->next = g_pool;
    g_pool = e;
}

// Compares six characters from the head on and returns the first match. The predecessor is handed
// out for unlinking and is null when the match is the head; *previous is left untouched when
// nothing is found.
PendingOfflineEntry* FindEntry(PendingOfflineList* list, const char* nsu, PendingOfflineEntry** previous)
{
    PendingOfflineEntry* before = nullptr;
    for (PendingOfflineEntry* e = list->head; e; before = e, e = e->next) {
        if (std::strncmp(e->nsu, nsu, 6) == 0) {
            if (previous) *previous = before;
            return e;
        }
    }
    return nullptr;
}

// The reload rule of the lookups: an empty list with files left on disk reads its directory again.
void ReloadWhenEmpty(PendingOfflineList* list, const char* company)
{
    // Files beyond the load limit are only counted, so an empty list can still have work on disk.
    // With count 0 and files 3 the directory is read again; with noReload set, or with files and
    // secondCounter both 0, it is not.
    if (list->count != 0 || list->noReload || (list->files == 0 && list->secondCounter == 0)) return;
    // LoadOfflineFile counts each file again, so the old figure must go first or the files would
    // be counted twice.
    list->files = 0;
    LoadOfflineDirectory(list, company);
}

// The log state of the NSU's record (0 when it cannot be read).
uint8_t LoggedState(const char* company, const char* nsu)
{
    uint8_t main[kLogRecordSize] = {};
    uint8_t complement[kLogComplementSize] = {};
    const int rc = ReadTerminalLog(company, main, complement, nsu, nullptr);
    const uint8_t state = rc == 0 ? main[kLogOffsetState] : 0;
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
    return state;
}

// Reads a two-digit parameter of the terminal record: "05" gives 5. A missing table or a non-digit
// gives 0, which the callers take as "use the default".
int32_t TerminalDigits(const CompanyTableEntry& e, size_t offset)
{
    if (!e.tables.terminal) return 0;
    const char* t = e.tables.terminal + offset;
    if (t[0] < '0' || t[0] > '9' || t[1] < '0' || t[1] > '9') return 0;
    return AtoiN(t, 2);
}

// Deciphers the entry's data into the work area: false when the key cannot be had (the data
// is then not used: it would otherwise be sent as track bytes).
bool DecipherInto(const PendingOfflineEntry& e, const char* company, const char* nsu, uint8_t nid)
{
    static uint8_t clear[kOfflineEntryDataMax];
    // The old track is wiped before the attempt, so a failed decipher cannot leave another
    // transaction's data to be sent.
    NV_MemWipe(g_work.data, sizeof g_work.data);
    const CorvanetModule& m = Module();
    const uint32_t moduleId = uint32_t(m.traits ? m.traits->moduleId : 0);
    // An entry with no data counts as a failure. The company, NSU, module id and nid passed here
    // belong to this record and have to be the ones it was enciphered with.
    const bool ok = e.length > 0 && CryptStoredRecord(clear, e.data, e.length, company, nsu, moduleId, nid) == 0;
    if (ok) std::memcpy(g_work.data, clear, e.length < sizeof g_work.data ? e.length : sizeof g_work.data);
    NV_MemWipe(clear, sizeof clear);
    return ok;
}

// Copies the track up to its first zero byte, at most kOfflineTrackSize characters. It must run
// after ClearTransactionContext and before the message is built.
void PlaceTrack()
{
    TransactionContext& ctx = Context();
    NV_MemWipe(ctx.EncryptedTrack2, sizeof ctx.EncryptedTrack2);
    const size_t n = strnlen(reinterpret_cast<const char*>(g_work.data), kOfflineTrackSize);
    std::memcpy(ctx.EncryptedTrack2, g_work.data, n);
}

void WipeWork()
{
    NV_MemWipe(&g_work, sizeof g_work);
}

void Lock()
{
    NV_MutexLock(&Module().mutex);
}
void Unlock()
{
    NV_MutexUnlock(&Module().mutex);
}

// The layout-L0502 module counts the sender's interval from the establishment's first pending
// store: once it has passed, every pass serves the establishment.
bool CountsFromFirstPending()
{
    const ModuleTraits* traits = Module().traits;
    return traits && traits->offlineFirstPendingTime;
}

// Looks the entry up by its company code rather than by its address; -1 when the table does not
// hold it.
int32_t IndexOf(const CompanyTableEntry& entry)
{
    int32_t index = -1;
    FindEstablishment(entry.companyCode, &index);
    return index;
}

// Nothing went to the host: the entry is ready again for a later pass, and a pick that raised its
// send count gets the try back.
PendingOfflineEntry* ReleaseUnsent(PendingOfflineList* list, const char* company, const char* nsu, bool counted)
{
    // Remove is 0 here, so only the held mark is cleared and the file stays. A pick that raised
    // the send count from 2 to 3 leaves it at 2 again, so local failures do not use up the retry
    // limit.
    PendingOfflineEntry* pending = TakeOfflineEntry(list, company, nsu, 0);
    if (pending && counted && pending->sendCount > 0) --pending->sendCount;
    return pending;
}

// The entry moves behind the others, so that one that keeps failing never holds them up.
void MoveToTail(PendingOfflineList* list, PendingOfflineEntry* entry)
{
    if (!list || !entry || list->tail == entry) return;
    PendingOfflineEntry* previous = nullptr;
    // The search supplies the predecessor and also confirms that this very entry is in the list;
    // otherwise the links stay as they are.
    if (FindEntry(list, entry->nsu, &previous) != entry) return;
    if (previous) previous->next = entry->next;
    else list->head = entry->next;
    entry->next = nullptr;
    // The tail is not this entry, as checked at the start, so it is still linked here. Moving A in
    // A, B, C gives B, C, A.
    list->tail->next = entry;
    list->tail = entry;
}

}  // namespace

OfflineWorkArea& OfflineWork()
{
    return g_work;
}

// ----- files -------------------------------------------------------------------------------------

bool BuildOfflineFilePath(char* out, size_t size, const char* company, const char* nsu, const char* extension)
{
    // With an NSU the result is one file, such as "off-000123." plus the extension; with a null
    // NSU it is the "*." pattern of the directory. On failure out holds an empty string whenever
    // it has room for one.
    if (!out || size == 0) return false;
    out[0] = '\0';
    char dir[kPathMax];
    if (!DirectoryOf(company, dir, sizeof dir) || !extension) return false;
    if (nsu && !IsSixDigits(nsu)) return false;
    const int n = nsu ? std::snprintf(out, size, "%soff-%s.%s", dir, nsu, extension)
                      : std::snprintf(out, size, "%s*.%s", dir, extension);
    if (n <= 0 || size_t(n) >= size) {
        out[0] = '\0';
        return false;
    }
    return true;
}

int ParseOfflineFileName(const char* name, char nsu[7])
{
    nsu[0] = '\0';
    // Fourteen characters are "off-" (4), the NSU (6), the dot and a three-character extension.
    // The limit of 15 tells a longer name apart without reading all of it. The extension itself is
    // not compared, as the directory filter has already chosen by it.
    if (!name || strnlen(name, 15) != 14) return -1;
    if (std::strncmp(name, "off-", 4) != 0) return -2;
    for (int i = 4; i < 10; ++i)
        if (name[i] < '0' || name[i] > '9') return -4;
    std::memcpy(nsu, name + 4, 6);
    nsu[6] = '\0';
    return 0;
}

int WriteOfflineFile(const char* company, const uint8_t* data, PendingOfflineList* list, const char* nsu,
                     size_t length)
{
    char path[kPathMax];
    if (!BuildOfflineFilePath(path, sizeof path, company, nsu, kOfflineFileExtension)) {
        Report("WriteOfflineFile", __LINE__, "Erro gravacao offline E:%s N:%s", company ? company : "", nsu ? nsu : "");
        return 0;
    }
    NV_FILE* file = nullptr;
    // An existing file of the same NSU is opened and overwritten, not refused.
    NV_RESULT rc = OpenOwnerOnly(&file, path, NV_FILE_READWRITE | NV_FILE_OPEN_ALWAYS);
    size_t written = 0;
    if (rc == NV_SUCCESS) rc = NV_FileWriteAt(&file, &written, data, length, 0);
    // The truncate drops the tail of a longer earlier file, which would otherwise be read back as
    // part of this record. The flush follows so that success is reported only after the data was
    // handed to the disk.
    if (rc == NV_SUCCESS && written == length) rc = NV_FileTruncate(&file, int64_t(length));
    if (rc == NV_SUCCESS && written == length) rc = NV_FileFlush(&file);
    if (file) NV_FileClose(&file);
    if (rc != NV_SUCCESS || written != length) {
        // A partly written file must not stay: the next directory load would take it for a
        // complete transaction.
        NV_PathRemove(path);
        Report("WriteOfflineFile", __LINE__, "Erro gravacao offline E:%s N:%s", company, nsu);
        return 0;
    }
    if (list) ++list->files;
    return 1;
}

void WipeOfflineFile(const char* path)
{
    NV_FILE* file = nullptr;
    if (NV_FileOpen(&file, path, NV_FILE_READWRITE | NV_FILE_OPEN_EXISTING, nullptr) != NV_SUCCESS) return;
    int64_t size = 0;
    NV_FileGetSize(&file, &size);
    static const uint8_t kZeros[kOfflineWipeBytes] = {};
    // Zeros go over the file's own length when it is shorter than kOfflineWipeBytes, otherwise
    // over that many bytes from the start. An unknown or zero size also takes the full amount.
    const size_t n = size > 0 && size < int64_t(kOfflineWipeBytes) ? size_t(size) : kOfflineWipeBytes;
    size_t written = 0;
    NV_FileWriteAt(&file, &written, kZeros, n, 0);
    NV_FileFlush(&file);
    NV_FileClose(&file);
}

void RemoveOfflineFile(const char* company, const char* nsu)
{
    char path[kPathMax];
    if (!BuildOfflineFilePath(path, sizeof path, company, nsu, kOfflineFileExtension)) return;
    // The content is overwritten before the name is removed, since the file can no longer be
    // opened by its path afterwards.
    WipeOfflineFile(path);
    NV_PathRemove(path);
}

// ----- the list ----------------------------------------------------------------------------------

size_t OfflineEntryDataLimit()
{
    const ModuleTraits* traits = Module().traits;
    const size_t limit = traits && traits->offlineEntryDataMax > 0 ? size_t(traits->offlineEntryDataMax) : 0;
    // The module's own limit counts only when it is positive and below kOfflineEntryDataMax, the
    // size that also bounds the decipher buffer; so the result never exceeds that buffer.
    return limit && limit < kOfflineEntryDataMax ? limit : kOfflineEntryDataMax;
}

PendingOfflineEntry* AppendOfflineEntry(size_t length, PendingOfflineList* list, const char* nsu, const uint8_t* data)
{
    // Data over the limit is refused, not cut, because a shortened record could not be deciphered
    // into the original track.
    if (!list || !nsu || length > OfflineEntryDataLimit()) return nullptr;
    PendingOfflineEntry* e = g_pool;
    if (e) {
        g_pool = e->next;
    } else {
        e = static_cast<PendingOfflineEntry*>(NV_MemMalloc(sizeof *e));
        if (!e) return nullptr;
    }
    // A pooled entry still carries its pool link, so the whole entry is cleared. The zeros also
    // terminate the NSU, of which at most six characters are copied.
    std::memset(e, 0, sizeof *e);
    std::memcpy(e->nsu, nsu, strnlen(nsu, 6));
    // New entries start held, so the sender's pass skips them until a TakeOfflineEntry with remove
    // 0 releases them.
    e->held = 1;
    e->length = uint16_t(length);
    if (length) std::memcpy(e->data, data, length);
    if (list->tail) list->tail->next = e;
    else list->head = e;
    list->tail = e;
    ++list->count;
    return e;
}

int StoreOfflineTransaction(PendingOfflineList* list, const char* company, const char* nsu, const uint8_t* data,
                            size_t length)
{
    if (!list) return -1;
    // The file comes first: once it is written the transaction survives a restart, and a failure
    // here returns -1 with nothing added to the list.
    if (!WriteOfflineFile(company, data, list, nsu, length)) return -1;
    // Without memory the file is kept: the list reads it back once it runs empty.
    if (!AppendOfflineEntry(length, list, nsu, data))
        AuditFormatted("StoreOfflineTransaction", __LINE__, "Offline sem memoria E:%s N:%s", company, nsu);
    return 0;
}

PendingOfflineEntry* TakeOfflineEntry(PendingOfflineList* list, const char* company, const char* nsu, int remove)
{
    if (!list || !nsu) return nullptr;
    // The file is removed and its count lowered even when the entry is not in memory, as happens
    // with files beyond the load limit.
    if (remove) {
        RemoveOfflineFile(company, nsu);
        if (list->files > 0) --list->files;
    }
    PendingOfflineEntry* previous = nullptr;
    PendingOfflineEntry* e = FindEntry(list, nsu, &previous);
    if (!e) return nullptr;
    // Without remove the call only makes the entry ready for the next pass; its place, data and
    // send count stay.
    if (!remove) {
        e->held = 0;
        return e;
    }
    if (previous) previous->next = e->next;
    else list->head = e->next;
    // When the last entry goes, the tail steps back to its predecessor, or to null when the list
    // is now empty; AppendOfflineEntry relies on that null to set the head.
    if (list->tail == e) list->tail = previous;
    if (list->count > 0) --list->count;
    // After a removal the returned pointer only tells that the entry was found: its content is
    // wiped and it belongs to the pool, so callers must not use its fields.
    ToPool(e);
    return e;
}

void LoadOfflineFile(PendingOfflineList* list, const char* company, const char* directory, const char* name)
{
    char path[kPathMax];
    const int n = std::snprintf(path, sizeof path, "%s%s", directory, name);
    if (n <= 0 || size_t(n) >= sizeof path) return;
    char nsu[7];
    // A file with the right extension but a name of another form is deleted, as no NSU can be
    // taken from it.
    if (ParseOfflineFileName(name, nsu) != 0) {
        NV_PathRemove(path);
        return;
    }
    NV_FILE* file = nullptr;
    if (NV_FileOpen(&file, path, NV_FILE_READ | NV_FILE_OPEN_EXISTING, nullptr) != NV_SUCCESS) return;
    static uint8_t data[kOfflineFileReadMax];
    size_t got = 0;
    const NV_RESULT rc = NV_FileReadAt(&file, &got, data, sizeof data, 0);
    NV_FileClose(&file);
    if (rc != NV_SUCCESS) {
        NV_MemWipe(data, sizeof data);
        return;
    }
    // An empty file holds no transaction and is deleted without being counted. A file that cannot
    // be read, by contrast, is left on disk.
    if (got == 0) {
        NV_PathRemove(path);
        return;
    }
    // Counted before the load limit is applied: files over the limit stay known to the list and
    // make ReloadWhenEmpty read the directory again later.
    ++list->files;
    if (list->count < kOfflineLoadLimit) {
        PendingOfflineEntry* e = AppendOfflineEntry(got, list, nsu, data);
        // A record waiting for the sender is sent by it: loaded ready.
        if (e && LoggedState(company, nsu) == kLogStateOfflineToSend) e->held = 0;
    }
    NV_MemWipe(data, sizeof data);
}

// Appends without looking for NSUs already in the list, so it must run on an empty list; otherwise
// an entry would appear twice.
void LoadOfflineDirectory(PendingOfflineList* list, const char* company)
{
    char dir[kPathMax];
    if (!list || !DirectoryOf(company, dir, sizeof dir)) return;
    NV_DIR_ITERATOR* it = nullptr;
    if (NV_PathDirOpen(&it, dir) != NV_SUCCESS) return;
    char pattern[8];
    std::snprintf(pattern, sizeof pattern, "*.%s", kOfflineFileExtension);
    NV_PathDirSetFilter(&it, NV_DIR_FILTER_WILDCARD, pattern);
    while (NV_PathDirRead(&it) == NV_SUCCESS) {
        const char* name = it->entryName;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        LoadOfflineFile(list, company, dir, name);
    }
    NV_PathDirClose(&it);
}

PendingOfflineList* CreateOfflineList(const char* company)
{
    char dir[kPathMax];
    if (!DirectoryOf(company, dir, sizeof dir)) return nullptr;
    NV_DIR_ITERATOR* it = nullptr;
    // Incoming files are renamed before the load below, which looks only for
    // kOfflineFileExtension, so they enter the list in the same run.
    if (NV_PathDirOpen(&it, dir) == NV_SUCCESS) {
        char pattern[8];
        std::snprintf(pattern, sizeof pattern, "*.%s", kOfflineIncomingExtension);
        NV_PathDirSetFilter(&it, NV_DIR_FILTER_WILDCARD, pattern);
        while (NV_PathDirRead(&it) == NV_SUCCESS) {
            const char* name = it->entryName;
            const size_t n = strnlen(name, sizeof it->entryName);
            char from[kPathMax], to[kPathMax];
            if (n < 3 || std::snprintf(from, sizeof from, "%s%s", dir, name) >= int(sizeof from)) continue;
            // The last three characters of the name are dropped, then the dot and the final
            // extension are written anew. A path that does not fit leaves the file under its
            // incoming name.
            if (std::snprintf(to, sizeof to, "%s%.*s.%s", dir, int(n - 3), name, kOfflineFileExtension) >=
                int(sizeof to))
                continue;
            NV_PathRenameReplace(from, to);
        }
        NV_PathDirClose(&it);
    }
    auto* list = static_cast<PendingOfflineList*>(NV_MemMalloc(sizeof(PendingOfflineList)));
    if (!list) return nullptr;
    std::memset(list, 0, sizeof *list);
    LoadOfflineDirectory(list, company);
    return list;
}

void FreeOfflineList(PendingOfflineList** list)
{
    if (!list || !*list) return;
    FreeChain((*list)->head);
    FreeChain((*list)->secondChain);
    NV_MemFree(*list);
    *list = nullptr;
}

// Returns -1 without a list, 0 when the NSU is not there and 1 when found. The entry found becomes
// held, so the pass will not pick it while the caller works on it; the caller has to release it if
// it stays pending.
int GetOfflineEntry(PendingOfflineList* list, const char* company, const char* nsu, PendingOfflineEntry** out)
{
    if (out) *out = nullptr;
    if (!list) return -1;
    ReloadWhenEmpty(list, company);
    PendingOfflineEntry* e = nsu ? FindEntry(list, nsu, nullptr) : nullptr;
    if (!e) return 0;
    e->held = 1;
    if (out) *out = e;
    return 1;
}

int TakeNextOfflineEntry(PendingOfflineList* list, const char* company, PendingOfflineEntry** out)
{
    if (out) *out = nullptr;
    if (!list) return -1;
    ReloadWhenEmpty(list, company);
    for (PendingOfflineEntry* e = list->head; e; e = e->next) {
        // Held entries are waiting for a confirmation, an answer or a release. Marking the pick
        // held as well stops the same pass from choosing it twice.
        if (e->held) continue;
        // The count is raised before the send, so HandlePick sees the number of this try. With a
        // limit of 3, the picks counted 1, 2 and 3 go on and the fourth is removed.
        ++e->sendCount;
        e->held = 1;
        if (out) *out = e;
        return 1;
    }
    return 0;
}

// ----- sends -------------------------------------------------------------------------------------

int MontaOffLineEnviaHost()
{
    CorvanetModule& m = Module();
    g_sendReleased = false;
    TransactionLogRecord r;
    DecodeLogRecord(g_work.main, &r);
    char company[9], nsu[7], mmdd[5], hhmmss[7], terminal[9], card[21];
    LogTextOf(r.company, sizeof r.company, company);
    LogTextOf(r.nsu, sizeof r.nsu, nsu);
    LogTextOf(r.date, sizeof r.date, mmdd);
    LogTextOf(r.time, sizeof r.time, hhmmss);
    LogTextOf(r.terminalId, sizeof r.terminalId, terminal);
    LogTextOf(r.cardNumber, sizeof r.cardNumber, card);
    const uint8_t code = r.code;
    // The decoded record holds card data and is wiped as soon as its texts are copied.
    NV_MemWipe(&r, sizeof r);

    // The build reads the stored records; the log areas of a request in progress get theirs back.
    uint8_t savedMain[kLogRecordSize], savedComplement[kLogComplementSize];
    std::memcpy(savedMain, m.logRecord[0], sizeof savedMain);
    std::memcpy(savedComplement, m.logComplement[0], sizeof savedComplement);
    std::memcpy(m.logRecord[0], g_work.main, kLogRecordSize);
    std::memcpy(m.logComplement[0], g_work.complement, kLogComplementSize);
    // The context is cleared before the track is placed, as the other order would erase the track.
    ClearTransactionContext();
    PlaceTrack();
    TransactionLogRecord log;
    DecodeLogRecord(g_work.main, &log);
    PrepareHostBuildInputs(nullptr, 0, log, CurrentEstablishment());
    NV_MemWipe(&log, sizeof log);
    HostBuildInputs& in = CurrentHostBuildInputs();
    PrepareCardDataInputs(in);
    in.keepCardNumber = nullptr;  // the stored record keeps its masked card number
    in.clearMessageBuildState = ClearMessageBuildState;
    in.consoleTrace = m.traceFlag != 0;
    static uint8_t message[kHostRequestMax];
    const char key[2] = {char(kOfflineAdviceCode), '\0'};
    const uint16_t rc = monta_msg_host(0, key, message, sizeof message, nullptr);
    const uint16_t length = rc == 0 ? HostMessageLength() : 0;
    // The request's own log areas come back right after the build and before the result is
    // examined, so that every outcome below finds them restored.
    std::memcpy(m.logRecord[0], savedMain, sizeof savedMain);
    std::memcpy(m.logComplement[0], savedComplement, sizeof savedComplement);
    NV_MemWipe(savedMain, sizeof savedMain);
    NV_MemWipe(savedComplement, sizeof savedComplement);

    int sent = 0;
    if (rc != 0 || length == 0) {
        AuditFormatted("MontaOffLineEnviaHost", __LINE__, "Erro monta offline E:%s N:%s", company, nsu);
        ClearTransactionContext();
    } else {
        // The sent state is stored before the message leaves. If the log cannot be written,
        // nothing is sent, so no transaction goes out while its record still asks to be sent.
        g_work.main[kLogOffsetState] = kLogStateOfflineSent;
        const bool withComplement = LogRecordHasComplement(g_work.main) != 0;
        if (WriteTerminalLog(company, g_work.main, withComplement ? g_work.complement : nullptr, nsu, mmdd) != 0) {
            AuditFormatted("MontaOffLineEnviaHost", __LINE__, "Erro regrava offline E:%s N:%s", company, nsu);
            // The record keeps its state 35 on disk: a later pass sends it.
            g_sendReleased = true;
            if (CompanyTableEntry* e = CurrentEstablishment())
                ReleaseUnsent(e->pendingOffline, company, nsu, g_pickCounted);
            ClearTransactionContext();
        } else {
            int index = -1;
            const char* merchant = reinterpret_cast<const char*>(g_work.main) + kLogOffsetMerchant;
            // A re-sent transaction may still have its earlier timeout entry; it is removed so
            // that one NSU and merchant do not leave two waits running.
            if (procura_tab_timeout(kTimeoutByNsu, nsu, merchant, &index)) RemoveTimeoutEntry(index);
            TimeoutEntryInput t = {};
            t.terminalId = terminal;
            t.nsu = nsu;
            t.seconds = kOfflineAnswerSeconds;
            t.companyCode = company;
            // The layout-L0502 module enters every re-sent offline transaction under one kind.
            const ModuleTraits* traits = m.traits;
            t.exchangeCode = traits && traits->offlineTimeoutKind ? uint8_t(traits->offlineTimeoutKind) : code;
            t.maskedCard = card;
            t.message = message;
            t.messageLength = length;
            t.moduleBlock = reinterpret_cast<const uint8_t*>(merchant);
            t.date = mmdd;
            t.time = hhmmss;
            t.origin = code;
            // The wait is entered before the send, so an answer that comes back at once already
            // has its entry.
            if (InsertTimeoutEntry(t, NowSeconds())) {
                // The eight characters are "00" and the NSU: 000123 becomes "00000123". There is
                // no terminator.
                const char routing[8] = {'0', '0', nsu[0], nsu[1], nsu[2], nsu[3], nsu[4], nsu[5]};
                SendHostMessage(0, routing, message, length);
                sent = 1;
            } else {
                // Back to the sender: state 33 would never be sent again.
                g_sendReleased = true;
                g_work.main[kLogOffsetState] = kLogStateOfflineToSend;
                WriteTerminalLog(company, g_work.main, withComplement ? g_work.complement : nullptr, nsu, mmdd);
                AuditFormatted("MontaOffLineEnviaHost", __LINE__, "Erro insere timeout offline E:%s N:%s", company,
                               nsu);
                if (CompanyTableEntry* e = CurrentEstablishment())
                    ReleaseUnsent(e->pendingOffline, company, nsu, g_pickCounted);
                ClearTransactionContext();
            }
        }
    }
    NV_MemWipe(message, sizeof message);
    NV_MemWipe(card, sizeof card);
    return sent;
}

int SendOfflineNow(CompanyTableEntry& entry, const uint8_t main[kLogRecordSize],
                   const uint8_t complement[kLogComplementSize])
{
    char company[9], nsu[7];
    EntryCompanyCode(entry, company);
    LogTextOf(reinterpret_cast<const char*>(main) + kLogOffsetNsu, 6, nsu);
    PendingOfflineEntry* e = nullptr;
    // Looking the entry up also holds it, which keeps the sender's pass from picking the same
    // transaction.
    if (GetOfflineEntry(entry.pendingOffline, company, nsu, &e) <= 0 || !e) return 0;
    int sent = 0;
    if (!DecipherInto(*e, company, nsu, main[kLogOffsetNid])) {
        Report("SendOfflineNow", __LINE__, "Erro decifra offline E:%s N:%s", company, nsu);
    } else {
        std::memcpy(g_work.main, main, kLogRecordSize);
        std::memcpy(g_work.complement, complement, kLogComplementSize);
        // The current establishment is switched for the build and put back afterwards, since this
        // may run inside another request's processing.
        const int32_t previous = CurrentRouting().current;
        SetCurrentEstablishment(IndexOf(entry));
        sent = MontaOffLineEnviaHost();
        // The terminal confirmed the sale but it did not leave, and its record may still say
        // "waiting for the confirmation" (33): the mark lets the pass send it all the same.
        if (g_sendReleased && main[kLogOffsetState] == kLogStateOfflineStored) {
            PendingOfflineEntry* pending = nullptr;
            if (GetOfflineEntry(entry.pendingOffline, company, nsu, &pending) == 1 && pending) {
                pending->confirmedUnsent = 1;
                // The lookup just above has held the entry again, so it must be released here for
                // the pass to find it.
                pending->held = 0;
            }
        }
        SetCurrentEstablishment(previous);
    }
    WipeWork();
    return sent;
}

namespace {

// What the pass does with one picked entry. kStop ends the establishment's pass.
enum class PickResult { kNext, kSent, kStop };

PickResult HandlePick(CompanyTableEntry& e, PendingOfflineEntry& pending, int limit)
{
    CorvanetModule& m = Module();
    char company[9], nsu[7];
    EntryCompanyCode(e, company);
    // The NSU is copied because a removal below wipes the entry that pending refers to.
    std::memcpy(nsu, pending.nsu, 7);
    if (pending.sendCount > limit) {
        // The console shows every removal, traced or not.
        std::printf("retirada offline do envio - retry\n");
        std::fflush(stdout);
        AuditFormatted("EnviaTrnOffLine", __LINE__, "retirada offline do envio -  E:%s N:%s", company, nsu);
        // Removes the file as well as the entry, so a restart does not bring the transaction back
        // to the sender.
        TakeOfflineEntry(e.pendingOffline, company, nsu, 1);
        return m.traits && m.traits->offlineLimitEndsPass ? PickResult::kStop : PickResult::kNext;
    }
    const int rc = ReadTerminalLog(company, g_work.main, g_work.complement, nsu, nullptr);
    if (rc == 1) {
        if (m.traceFlag) {
            std::printf("off-line nao encontrada na log\n");
            std::fflush(stdout);
        }
        Report("EnviaTrnOffLine", __LINE__, "off-line nao encontrada na log E:%s N:%s", company, nsu);
        TakeOfflineEntry(e.pendingOffline, company, nsu, 1);
        return PickResult::kStop;
    }
    if (rc != 0) {
        // A log that cannot be read now (a lock or an I/O failure) does not say the record is
        // gone: the entry waits, ready and behind the others, for the next pass.
        char text[96];
        std::snprintf(text, sizeof text, "Erro leitura offline E:%s N:%s (%d)", company, nsu, rc);
        Audit("EnviaTrnOffLine", __LINE__, text);
        MoveToTail(e.pendingOffline, ReleaseUnsent(e.pendingOffline, company, nsu, true));
        return PickResult::kStop;
    }
    const uint8_t state = g_work.main[kLogOffsetState];
    // Any other state means the record is not due. The entry stays held, so the pass goes on to
    // the next one instead of meeting it again.
    if (state != kLogStateOfflineToSend && !(state == kLogStateOfflineStored && pending.confirmedUnsent))
        return PickResult::kNext;
    if (!DecipherInto(pending, company, nsu, g_work.main[kLogOffsetNid])) {
        // Held: the pass does not pick it again, and the file stays for a later start.
        Report("EnviaTrnOffLine", __LINE__, "Erro decifra offline E:%s N:%s", company, nsu);
        return PickResult::kNext;
    }
    // Set only around this call: an immediate send raises no count, so its release must not lower
    // one.
    g_pickCounted = true;
    MontaOffLineEnviaHost();
    g_pickCounted = false;
    return g_sendReleased ? PickResult::kStop : PickResult::kSent;
}

// The pass of one establishment (the mutex held on entry and on return). Returns the index the
// establishment has at the end, -1 when it is gone.
int32_t EstablishmentPass(int32_t index, int64_t now)
{
    CompanyTableEntry* e = &Establishments().entries[index];
    char company[9];
    EntryCompanyCode(*e, company);
    SetCurrentEstablishment(index);
    // The interval runs from the start of the pass. In the other mode StoreHook sets this time,
    // and it is left alone here.
    if (!CountsFromFirstPending()) e->lastOfflinePass = now;
    const int32_t retries = TerminalDigits(*e, kTerminalOfflineRetries);
    const int limit = retries > 0 ? retries : kOfflineDefaultRetries;
    for (int pick = 0; pick < kOfflinePicksPerPass; ++pick) {
        PendingOfflineEntry* pending = nullptr;
        if (TakeNextOfflineEntry(e->pendingOffline, company, &pending) != 1 || !pending) break;
        const PickResult r = HandlePick(*e, *pending, limit);
        // Clear card data must be gone before the mutex is released for the pause.
        WipeWork();
        if (r == PickResult::kStop) break;
        if (r != PickResult::kSent) continue;
        // The pause gives requests and answers their turn; the table may move meanwhile.
        Unlock();
        if (g_pauseHook) g_pauseHook();
        else WaitStopSignal(g_pauseMs);
        Lock();
        if (IsStopRequested()) return -1;
        index = -1;
        // After the pause the old index and pointer may be stale, so the establishment is found
        // again by its code, and its state and tables are checked before the next pick.
        if (FindEstablishment(company, &index) != kEstabOpen || index < 0) return index;
        e = &Establishments().entries[index];
        if (!TablesLoaded(*e)) return index;
        SetCurrentEstablishment(index);
    }
    return index;
}

}  // namespace

void EnviaTrnOffLine()
{
    const int64_t now = NowSeconds();
    // The mutex is taken anew for each establishment, so requests get their turn between them; the
    // table and its count are therefore read again in every round.
    for (int32_t i = 0;; ++i) {
        Lock();
        EstablishmentTable& t = Establishments();
        if (!t.entries || i >= t.count || IsStopRequested()) {
            Unlock();
            break;
        }
        CompanyTableEntry& e = t.entries[i];
        if (e.state == kEstabOpen && TablesLoaded(e)) {
            const int32_t minutes = TerminalDigits(e, kTerminalOfflineInterval);
            const int64_t interval = minutes > 0 ? int64_t(minutes) * 60 : kOfflineDefaultIntervalSeconds;
            // Strictly greater: with "05" in the table the pass is due after 301 seconds, not at
            // 300. A last pass of 0 is due at once.
            if (now - e.lastOfflinePass > interval) {
                const int32_t at = EstablishmentPass(i, now);
                // The establishment may have moved during a pause. If it went from 4 to 3, the
                // loop continues at 4, the one now behind it; -1 keeps the old position.
                if (at >= 0) i = at;
                SetCurrentEstablishment(-1);
            }
        }
        WipeWork();
        Unlock();
    }
}

// ----- the establishment's list ------------------------------------------------------------------

void LoadPendingOfflineList(CompanyTableEntry& entry)
{
    char company[9];
    EntryCompanyCode(entry, company);
    // The old list is freed first, entries included, so pointers taken from it end here. If the
    // new one cannot be built the entry holds null, which the list functions accept.
    FreeOfflineList(&entry.pendingOffline);
    entry.pendingOffline = CreateOfflineList(company);
}

void FreePendingOfflineList(CompanyTableEntry& entry)
{
    FreeOfflineList(&entry.pendingOffline);
}

// Gives an entry that was already picked back to the sender. Its send count stays raised, so the
// try counts toward the limit.
void ReturnToPendingOffline(const char* company, const char* nsu)
{
    int32_t index = -1;
    if (!FindEstablishment(company, &index) || index < 0) return;
    CompanyTableEntry& e = Establishments().entries[index];
    TakeOfflineEntry(e.pendingOffline, company, nsu, 0);
}

// ----- hooks -------------------------------------------------------------------------------------

namespace {

const char* AidOfIssuer(const CompanyTableEntry& entry, const char* issuer)
{
    return FindAidEntry(&entry, issuer, nullptr);
}

int StoreHook(CompanyTableEntry& entry, const char* nsu, const uint8_t* record, size_t length)
{
    char company[9];
    EntryCompanyCode(entry, company);
    const int stored = StoreOfflineTransaction(entry.pendingOffline, company, nsu, record, length) == 0 ? 1 : 0;
    // Only the first store after a zero time starts the interval; later ones do not push it back.
    if (stored && CountsFromFirstPending() && entry.lastOfflinePass == 0) entry.lastOfflinePass = NowSeconds();
    return stored;
}

void RemoveHook(CompanyTableEntry* entry, const char* nsu)
{
    if (!entry) return;
    char company[9];
    EntryCompanyCode(*entry, company);
    TakeOfflineEntry(entry->pendingOffline, company, nsu, 1);
}

void ReleaseHook(CompanyTableEntry* entry, const char* nsu)
{
    if (!entry) return;
    char company[9];
    EntryCompanyCode(*entry, company);
    TakeOfflineEntry(entry->pendingOffline, company, nsu, 0);
}

// A cancellation of an offline sale not sent yet sends it first (its records in hand).
int CancellationSendNowHook(CompanyTableEntry* entry, const uint8_t* main, const uint8_t* complement)
{
    return entry && main && complement ? SendOfflineNow(*entry, main, complement) : 0;
}

void SendNowHook(CompanyTableEntry* entry, const char* nsu, const char* mmdd)
{
    if (!entry) return;
    char company[9];
    EntryCompanyCode(*entry, company);
    uint8_t main[kLogRecordSize] = {};
    uint8_t complement[kLogComplementSize] = {};
    // The records come from the log of the given date; if they cannot be read, nothing is sent and
    // the entry keeps its state.
    if (ReadTerminalLog(company, main, complement, nsu, mmdd) == 0) SendOfflineNow(*entry, main, complement);
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
}

}  // namespace

void InstallOfflineHooks()
{
    // Each hook table is copied, changed in the fields served here and stored back, so hooks set
    // earlier by other modules stay in place.
    OfflineRoadHooks road = OfflineRoad();
    road.findAidEntry = AidOfIssuer;
    road.storeOfflineTransaction = StoreHook;
    SetOfflineRoadHooks(&road);
    HostAnswerHooks answers = AnswerHooks();
    answers.removePendingOffline = RemoveHook;
    SetHostAnswerHooks(&answers);
    ConfirmationHooks confirmations = Confirmations();
    confirmations.sendOfflineNow = SendNowHook;
    confirmations.releasePendingOffline = ReleaseHook;
    SetConfirmationHooks(&confirmations);
    CancellationHooks cancellations = Cancellations();
    cancellations.sendOfflineNow = CancellationSendNowHook;
    SetCancellationHooks(&cancellations);
}

void SetOfflinePauseForTest(int ms)
{
    g_pauseMs = ms;
}

void SetOfflinePauseHookForTest(void (*hook)())
{
    g_pauseHook = hook;
}

void ResetOfflineForTest()
{
    g_pauseHook = nullptr;
    // Only pooled entries are freed here; those still in a list belong to that list and go with
    // FreeOfflineList.
    FreeChain(g_pool);
    g_pool = nullptr;
    g_pauseMs = kOfflinePauseMs;
    WipeWork();
}
