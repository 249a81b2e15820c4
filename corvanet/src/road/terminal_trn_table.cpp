// terminal_trn_table.cpp - the terminal transaction table, the cash-back table with its time-out
// scan, and the "TRAT:" token helpers.
#include "terminal_trn_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "audit.h"
#include "aux_routines.h"
#include "host_answer_hooks.h"
#include "kill_points.h"
#include "module_config.h"
#include "nbibllog.h"
#include "nv_file.h"
#include "nv_memory.h"
#include "pos_message.h"
#include "reversal_hooks.h"
#include "reversals.h"
#include "service_utilities.h"
#include "trace_routing.h"
#include "transaction_log_record.h"

namespace {

const char kAuditId[] = "corvanet/cashback";
constexpr size_t kLogOffsetCompany = 185;
constexpr size_t kLogOffsetCashBack = 213;
constexpr uint8_t kLogCodeDebitSale = 0x20;

TerminalTrnEntry g_terminals[kTerminalTrnCapacity];
int g_terminalCount = 0;
// Index of the used entries by terminal id and company code (16 characters).
std::unordered_map<std::string, int> g_terminalIndex;

std::string TerminalKey(const char* terminalId, const char* companyCode)
{
    std::string key(terminalId, 8);
    key.append(companyCode, 8);
    return key;
}
// The table's file (terminal_trn_table.h): its path (empty: memory only), its descriptor (-1 not
// open), the entries whose write failed, and whether the operator was told of a failure since the
// last write that went, and of a terminal that gave way in a full table.
std::string g_filePath;
int g_fileFd = -1;
std::set<int> g_owed;
bool g_toldWriteFailure = false;
bool g_toldFull = false;
const char kTableAuditId[] = "corvanet/terminais";

// The last request noted at its reception, with its terminal's entry as it was before, so that a
// request that turns out to be a service gives the entry back.
struct RequestNote {
    bool live = false;
    int index = -1;
    bool added = false;  // the note made the entry (the terminal had none)
    TerminalTrnEntry before = {};
    TerminalTrnEntry noted = {};
};
RequestNote g_note;

CashBackEntry g_cashBack[kCashBackCapacity];
int g_cashBackCount = 0;

void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kAuditId, function, __FILE__, line);
}

// An 8-character field of a table entry as a terminated text.
void FieldText(const char* field, size_t width, char* out)
{
    std::memcpy(out, field, width);
    out[width] = '\0';
}

// The check byte of a slot (1..255: a slot never written reads 0 there).
uint8_t SlotCheck(const TerminalTrnEntry& e)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&e);
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < sizeof e; ++i) sum += p[i];
    return uint8_t(sum % 255 + 1);
}

bool OpenTableFile()
{
    if (g_fileFd >= 0) return true;
    if (g_filePath.empty()) return false;
    const int fd = open(g_filePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // Owner-only, whatever mode an older copy was left with.
    struct stat st;
    if (fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) fchmod(fd, 0600);
    g_fileFd = fd;
    return true;
}

void TellWriteFailure(int index, int error)
{
    g_owed.insert(index);
    if (g_toldWriteFailure) return;
    g_toldWriteFailure = true;
    const TerminalTrnEntry& e = g_terminals[index];
    char text[NV_FILE_PATH_MAX + 160];
    std::snprintf(text, sizeof text,
                  "Erro %d ao gravar a tabela de terminais %s: ultima trn do terminal %.8s da empresa %.8s so em memoria",
                  error, g_filePath.c_str(), e.terminalId, e.companyCode);
    WriteAuditAndMessage(kTableAuditId, "RecordTerminalTrn", __FILE__, __LINE__, text);
}

// The entry's slot written in place (one positional write, no flush); a failure is kept.
bool WriteSlot(int index)
{
    if (g_filePath.empty()) return true;
    TerminalTrnEntry slot = g_terminals[index];
    slot.check = SlotCheck(slot);
    const off_t at = off_t(index) * off_t(sizeof slot);
    if (!OpenTableFile()) {
        TellWriteFailure(index, errno);
        return false;
    }
    const ssize_t n = pwrite(g_fileFd, &slot, sizeof slot, at);
    if (n != ssize_t(sizeof slot)) {
        TellWriteFailure(index, n < 0 ? errno : EIO);
        return false;
    }
    g_owed.erase(index);
    if (g_owed.empty()) g_toldWriteFailure = false;
    return true;
}

// The whole table written over the file (a load that dropped or moved slots).
void WriteWholeTable()
{
    if (!OpenTableFile()) return;
    if (ftruncate(g_fileFd, 0) != 0) {
        for (int i = 0; i < g_terminalCount; ++i) g_owed.insert(i);
        return;
    }
    for (int i = 0; i < g_terminalCount; ++i) WriteSlot(i);
}

// The entry of (terminal, company), or the one a new terminal takes (the next one free; in a full
// table the first entry of another NID or date, the last when none is): its index; *added when
// the table grew, *replaced when another terminal's entry gives way.
int EntryFor(const char* terminal, const char* company, int32_t nid, const char* mmdd, bool* added, bool* replaced)
{
    *added = *replaced = false;
    int at = FindTerminalTrn(terminal, company);
    if (at >= 0) return at;
    if (g_terminalCount < kTerminalTrnCapacity) {
        *added = true;
        return g_terminalCount++;
    }
    *replaced = true;
    at = kTerminalTrnCapacity - 1;
    for (int i = 0; i < g_terminalCount; ++i)
        if (g_terminals[i].nid != nid || std::memcmp(g_terminals[i].mmdd, mmdd, 4) != 0) return i;
    return at;
}

// Another terminal's entry gives way to this one's in a full table: the index moves, the operator
// is told (once, then the audit trail).
void GiveWay(TerminalTrnEntry& e, const char* terminal, const char* company)
{
    char evictedTerminal[9] = "", evictedCompany[9] = "";
    FieldText(e.terminalId, 8, evictedTerminal);
    FieldText(e.companyCode, 8, evictedCompany);
    g_terminalIndex.erase(TerminalKey(e.terminalId, e.companyCode));
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.terminalId, terminal, 8);
    std::memcpy(e.companyCode, company, 8);
    // Past its capacity the table forgets a terminal's last transaction: that terminal's undo
    // then searches the log's days as an unknown terminal's does.
    char text[160];
    std::snprintf(text, sizeof text, "Tabela de terminais cheia (%d): ultima trn do terminal %.8s da empresa %.8s esquecida",
                  kTerminalTrnCapacity, evictedTerminal, evictedCompany);
    if (!g_toldFull) WriteAuditAndMessage(kTableAuditId, "RecordTerminalTrn", __FILE__, __LINE__, text);
    else WriteAuditText('\0', text, kTableAuditId, "RecordTerminalTrn", __FILE__, __LINE__);
    g_toldFull = true;
}

}  // namespace

// ----- terminal transaction table -----------------------------------------------------------------

// Entries from the count on are always zero (a removal clears the place it leaves), so that a
// fresh table clears only the entries in use: a start-up touches none of the table's pages. The
// table's file is closed and let go (KeepTerminalTrnFile keeps one again).
void InitTerminalTrnTable()
{
    std::memset(g_terminals, 0, sizeof(TerminalTrnEntry) * size_t(g_terminalCount));
    g_terminalCount = 0;
    g_terminalIndex.clear();
    // The file goes with it: a cleared table writes nowhere until a file is kept again.
    if (g_fileFd >= 0) close(g_fileFd);
    g_fileFd = -1;
    g_filePath.clear();
    g_owed.clear();
    g_toldWriteFailure = false;
    g_toldFull = false;
    g_note = RequestNote();
}

void InitTerminalTables()
{
    InitTerminalTrnTable();
    InitCashBackTable();
}

int FindTerminalTrn(const char* terminalId, const char* companyCode)
{
    if (!terminalId || !companyCode) return -1;
    const auto it = g_terminalIndex.find(TerminalKey(terminalId, companyCode));
    return it == g_terminalIndex.end() ? -1 : it->second;
}

const char* RecordTerminalTrn(const uint8_t* logRecord, const int32_t* nid)
{
    const char* terminal = reinterpret_cast<const char*>(logRecord);
    const char* company = reinterpret_cast<const char*>(logRecord + kLogOffsetCompany);
    const char* mmdd = reinterpret_cast<const char*>(logRecord + kLogOffsetDate);
    const int32_t newNid = nid ? *nid : 0;
    bool added = false, replaced = false;
    const int at = EntryFor(terminal, company, newNid, mmdd, &added, &replaced);
    TerminalTrnEntry& e = g_terminals[at];
    // A request parked for its establishment's opening goes out after its terminal's later
    // request was refused without a record: that one stays the terminal's last. A refusal before
    // the parked request (its NID behind the parked one's; the terminal counts its NIDs up by one a
    // request, round after 255) is older: the parked request becomes the last.
    const uint8_t ahead = uint8_t(uint8_t(e.nid) - uint8_t(newNid));
    if (!added && !replaced && !TerminalTrnLogged(e) && ahead != 0 && ahead < 128) return e.nsu;
    if (replaced) GiveWay(e, terminal, company);
    g_terminalIndex[TerminalKey(terminal, company)] = at;
    std::memcpy(e.terminalId, terminal, 8);
    std::memcpy(e.companyCode, company, 8);
    e.nid = newNid;
    std::memcpy(e.mmdd, mmdd, 4);
    std::memcpy(e.nsu, logRecord + kLogOffsetNsu, 6);
    e.flag = logRecord[kLogOffsetCashBack];
    e.check = 0;
    WriteSlot(at);
    return e.nsu;
}

void NoteTerminalRequest(const char* terminalId, const char* companyCode, uint8_t nid)
{
    g_note = RequestNote();
    if (!terminalId || !companyCode) return;
    const int32_t noted = int32_t(nid) | kTerminalTrnUnlogged;
    const int known = FindTerminalTrn(terminalId, companyCode);
    // A new terminal has no request logged: its entry's date and NSU stay zero.
    static const char kNoDay[4] = {};
    bool added = false, replaced = false;
    const int at = EntryFor(terminalId, companyCode, noted, known >= 0 ? g_terminals[known].mmdd : kNoDay, &added,
                            &replaced);
    TerminalTrnEntry& e = g_terminals[at];
    g_note.before = e;
    if (replaced) GiveWay(e, terminalId, companyCode);
    if (added) {
        std::memcpy(e.terminalId, terminalId, 8);
        std::memcpy(e.companyCode, companyCode, 8);
    }
    g_terminalIndex[TerminalKey(terminalId, companyCode)] = at;
    e.nid = noted;
    e.check = 0;
    g_note.live = true;
    g_note.index = at;
    g_note.added = added;
    g_note.noted = e;
    WriteSlot(at);
}

void ForgetTerminalRequestNote()
{
    if (!g_note.live) return;
    g_note.live = false;
    const int at = g_note.index;
    if (at < 0 || at >= g_terminalCount || std::memcmp(&g_terminals[at], &g_note.noted, sizeof g_note.noted) != 0)
        return;
    TerminalTrnEntry& e = g_terminals[at];
    g_terminalIndex.erase(TerminalKey(e.terminalId, e.companyCode));
    if (g_note.added && at == g_terminalCount - 1) {
        // The entry the note made goes; so does its slot in the file.
        std::memset(&e, 0, sizeof e);
        --g_terminalCount;
        g_owed.erase(at);
        if (OpenTableFile() && ftruncate(g_fileFd, off_t(g_terminalCount) * off_t(sizeof e)) != 0) {
            // A zero slot instead: its check byte never matches, so the next load drops it.
            const TerminalTrnEntry zero = {};
            if (pwrite(g_fileFd, &zero, sizeof zero, off_t(at) * off_t(sizeof zero)) != ssize_t(sizeof zero))
                TellWriteFailure(at, errno);
        }
        return;
    }
    e = g_note.before;
    if (e.terminalId[0]) g_terminalIndex[TerminalKey(e.terminalId, e.companyCode)] = at;
    WriteSlot(at);
}

void DropTerminalRequestNote()
{
    g_note.live = false;
}

const TerminalTrnEntry& TerminalTrnAt(int index)
{
    static const TerminalTrnEntry kNone = {};
    return index >= 0 && index < g_terminalCount ? g_terminals[index] : kNone;
}

int TerminalTrnCount()
{
    return g_terminalCount;
}

bool KeepTerminalTrnFile(const char* path)
{
    InitTerminalTrnTable();
    g_filePath = path ? path : "";
    if (g_filePath.empty()) return true;
    if (!OpenTableFile()) {
        // A first start has logged nothing yet: no log directory, so no table to read. The first
        // record's insert makes the directory, and its entry's write opens the file then.
        if (errno == ENOENT) return true;
        char text[NV_FILE_PATH_MAX + 96];
        std::snprintf(text, sizeof text, "Erro %d ao abrir a tabela de terminais %s: ultimas trn so em memoria", errno,
                      g_filePath.c_str());
        WriteAuditAndMessage(kTableAuditId, "KeepTerminalTrnFile", __FILE__, __LINE__, text);
        g_toldWriteFailure = true;
        return false;
    }
    // The slots in their order; one that was never written whole is dropped.
    bool rewrite = false, readFailed = false;
    std::vector<TerminalTrnEntry> chunk(128);  // read a few pages at a time
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(g_fileFd, chunk.data(), chunk.size() * sizeof(TerminalTrnEntry), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readFailed = true;
        if (n <= 0) break;
        at += n;
        const size_t slots = size_t(n) / sizeof(TerminalTrnEntry);
        if (size_t(n) % sizeof(TerminalTrnEntry) != 0) rewrite = true;
        for (size_t i = 0; i < slots; ++i) {
            TerminalTrnEntry e = chunk[i];
            const bool whole = e.check == SlotCheck(e);
            e.check = 0;
            const std::string key = TerminalKey(e.terminalId, e.companyCode);
            if (!whole || g_terminalCount >= kTerminalTrnCapacity || g_terminalIndex.count(key)) {
                rewrite = true;
                continue;
            }
            g_terminalIndex[key] = g_terminalCount;
            g_terminals[g_terminalCount++] = e;
        }
        if (size_t(n) % sizeof(TerminalTrnEntry) != 0) break;
    }
    if (readFailed) {
        char text[NV_FILE_PATH_MAX + 96];
        std::snprintf(text, sizeof text, "Erro %d ao ler a tabela de terminais %s: lida em parte", errno,
                      g_filePath.c_str());
        WriteAuditAndMessage(kTableAuditId, "KeepTerminalTrnFile", __FILE__, __LINE__, text);
    }
    if (rewrite) {
        char text[NV_FILE_PATH_MAX + 96];
        std::snprintf(text, sizeof text, "Tabela de terminais %s regravada: %d trn lidas", g_filePath.c_str(),
                      g_terminalCount);
        WriteAuditText('\0', text, kTableAuditId, "KeepTerminalTrnFile", __FILE__, __LINE__);
        WriteWholeTable();
    }
    return !readFailed;
}

void RetryTerminalTrnWrites()
{
    if (g_owed.empty()) return;
    const std::vector<int> owed(g_owed.begin(), g_owed.end());
    for (int index : owed)
        if (index >= g_terminalCount) g_owed.erase(index);
        else if (!WriteSlot(index)) break;
}

int TerminalTrnWritesOwed()
{
    return int(g_owed.size());
}

// ----- cash-back table ----------------------------------------------------------------------------

void InitCashBackTable()
{
    for (int i = 0; i < g_cashBackCount; ++i) FreeWipedPtr(&g_cashBack[i].saved);
    std::memset(g_cashBack, 0, sizeof(CashBackEntry) * size_t(g_cashBackCount));
    g_cashBackCount = 0;
}

int AddCashBackEntry(const char* terminalId, const char* companyCode, const char* mmdd, const char* nsu,
                     int64_t created, const void* saved, size_t savedLength)
{
    if (g_cashBackCount >= kCashBackCapacity || !terminalId || !companyCode || !mmdd || !nsu) return 0;
    void* copy = nullptr;
    if (saved && savedLength > 0) {
        copy = NV_MemMalloc(savedLength);
        if (!copy) return 0;
        std::memcpy(copy, saved, savedLength);
    }
    CashBackEntry& e = g_cashBack[g_cashBackCount++];
    std::memcpy(e.terminalId, terminalId, 8);
    std::memcpy(e.companyCode, companyCode, 8);
    std::memcpy(e.mmdd, mmdd, 4);
    std::memcpy(e.nsu, nsu, 6);
    e.created = created;
    e.saved = copy;
    return 1;
}

void RemoveCashBackEntry(int index)
{
    if (index < 0 || index >= g_cashBackCount) return;
    FreeWipedPtr(&g_cashBack[index].saved);
    std::memmove(&g_cashBack[index], &g_cashBack[index + 1], sizeof(CashBackEntry) * size_t(g_cashBackCount - index - 1));
    --g_cashBackCount;
    std::memset(&g_cashBack[g_cashBackCount], 0, sizeof(CashBackEntry));
}

const CashBackEntry& CashBackAt(int index)
{
    static const CashBackEntry kNone = {};
    return index >= 0 && index < g_cashBackCount ? g_cashBack[index] : kNone;
}

int CashBackCount()
{
    return g_cashBackCount;
}

void TrataTimeoutCashBack()
{
    const int64_t now = NowSeconds();
    for (int i = 0; i < g_cashBackCount;) {
        if (now - g_cashBack[i].created <= kCashBackTimeoutSeconds) {
            ++i;
            continue;
        }
        char line[64];
        char terminal[9], nsu[7];
        FieldText(g_cashBack[i].terminalId, 8, terminal);
        FieldText(g_cashBack[i].nsu, 6, nsu);
        std::snprintf(line, sizeof line, "TrataTimeoutCashBack T:%s N:%s", terminal, nsu);
        Audit("TrataTimeoutCashBack", __LINE__, line);
        // An entry whose record the log could not read is kept for the next scan.
        if (DesfazTrnCaskBack(i)) RemoveCashBackEntry(i);
        else ++i;
    }
}

// The log is kept per company: the entry's company code is the key of the read (its terminal id
// names no log). The reversal goes on record before the withdrawal is rewritten as undone: a
// module stopped in between leaves the withdrawal waiting with its reversal in the log, which the
// start-up recovery marks undone.
bool DesfazTrnCaskBack(int index)
{
    if (index < 0 || index >= g_cashBackCount) return true;
    const CashBackEntry& e = g_cashBack[index];
    char company[9], nsu[7], mmdd[5];
    FieldText(e.companyCode, 8, company);
    FieldText(e.nsu, 6, nsu);
    FieldText(e.mmdd, 4, mmdd);
    uint8_t main[kLogRecordSize] = {};
    uint8_t complement[kLogComplementSize] = {};
    bool done = true;
    const int rc = ReadTerminalLog(company, main, complement, nsu, mmdd);
    if (rc != 0) {
        Audit("DesfazTrnCaskBack", __LINE__, "DesfazTrnCaskBack[1]");
        done = LogReadNotFound(rc);
    } else if (main[kLogOffsetCode] != kLogCodeDebitSale || main[kLogOffsetState] != kLogStateAnswered) {
        Audit("DesfazTrnCaskBack", __LINE__, "DesfazTrnCaskBack[2]");
    } else if (std::memcmp(main + 38, "87", 2) != 0) {
        Audit("DesfazTrnCaskBack", __LINE__, "DesfazTrnCaskBack[3]");
    } else {
        main[kLogOffsetState] = kLogStateUndone;
        const bool hasComplement = LogRecordHasComplement(main) != 0;
        Reversals().record(nsu, company, mmdd, main, hasComplement ? complement : nullptr);
        CrashPoint(kKillCashBackReversalRecorded);
        if (WriteTerminalLog(company, main, hasComplement ? complement : nullptr, nsu, mmdd) != 0) {
            Audit("DesfazTrnCaskBack", __LINE__, "Erro regrava nao-confirmacao");
            KeepUnwrittenUndo(company, nsu, mmdd);  // its reversal stands against a later confirmation
        }
        char time[7];
        FieldText(reinterpret_cast<const char*>(main + kLogOffsetTime), 6, time);
        AnswerHooks().statistics("0420", nsu, mmdd, time, '0');
    }
    NV_MemWipe(main, sizeof main);
    NV_MemWipe(complement, sizeof complement);
    return done;
}

// ----- "TRAT:" ----------------------------------------------------------------------------------------

size_t NextSemicolonToken(const char* text, char* out, size_t capacity)
{
    return TakeTokenUntilEither(text, out, capacity, ';', ';', nullptr);
}

size_t TakeTokenUntilEither(const char* text, char* out, size_t capacity, char separator1, char separator2,
                            char* met)
{
    if (met) *met = 0;
    if (!text) {
        if (out) out[0] = '\0';
        return 0;
    }
    size_t i = 0, n = 0;
    while (text[i] && text[i] != separator1 && text[i] != separator2) {
        if (out && n < capacity) out[n++] = text[i];
        ++i;
    }
    if (out) out[n] = '\0';
    if (text[i]) {
        if (met) *met = text[i];
        ++i;
    }
    return i;
}

int HasTratOption1(const uint8_t* request, size_t length)
{
    const char* value = FindRequestField(request, length, "TRAT:", kPosHeaderSize);
    if (!value) return 0;
    // The value ends at its NUL or at the end of the message, whichever comes first.
    const size_t room = length - size_t(reinterpret_cast<const uint8_t*>(value) - request);
    char copy[64];
    const size_t n = strnlen(value, room < sizeof copy - 1 ? room : sizeof copy - 1);
    std::memcpy(copy, value, n);
    copy[n] = '\0';
    for (const char* p = copy; *p;) {
        char token[3];
        p += NextSemicolonToken(p, token, 2);
        if (AtoiN(token, 2) == 1) return 1;
    }
    return 0;
}
