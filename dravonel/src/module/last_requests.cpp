// last_requests.cpp - each terminal's last request (see last_requests.h).
#include "last_requests.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "audit.h"
#include "context.h"
#include "nbibllog.h"
#include "nv_file.h"
#include "nv_path.h"
#include "timeout_table.h"
#include "trace_routing.h"
#include "transaction_log.h"

namespace {

const char kTraceId[] = "tvodravo";

struct Slot {
    LastRequest entry;
    bool used;
};

std::vector<Slot> g_slots;
std::unordered_map<std::string, size_t> g_index;  // company (8) and terminal (8) -> slot
NV_FILE* g_file = nullptr;
bool g_toldUnwritable = false;
bool g_unread = false;  // the file could not be read at the start

std::string KeyOf(const char* company, const char* terminal)
{
    char key[16] = {};
    std::memcpy(key, company, strnlen(company, 8));
    std::memcpy(key + 8, terminal, strnlen(terminal, 8));
    return std::string(key, sizeof key);
}

uint32_t Fnv1a(const uint8_t* bytes, size_t size)
{
    uint32_t sum = 2166136261u;
    for (size_t i = 0; i < size; ++i) {
        sum ^= bytes[i];
        sum *= 16777619u;
    }
    return sum;
}

void Encode(const LastRequest& e, uint8_t slot[kLastRequestSlotSize])
{
    std::memset(slot, 0, kLastRequestSlotSize);
    std::memcpy(slot, e.company, strnlen(e.company, 8));
    std::memcpy(slot + 8, e.terminal, strnlen(e.terminal, 8));
    slot[16] = e.keyByte;
    slot[17] = e.trnCode;
    slot[18] = uint8_t((e.logged ? 1 : 0) | (e.mapped ? 2 : 0));
    std::memcpy(slot + 20, e.mmdd, strnlen(e.mmdd, 4));
    std::memcpy(slot + 24, e.nsu, strnlen(e.nsu, 6));
    std::memcpy(slot + 36, e.logCompany, strnlen(e.logCompany, 8));
    const uint32_t sum = Fnv1a(slot, 44);
    for (int i = 0; i < 4; ++i) slot[44 + i] = uint8_t(sum >> (8 * i));
}

bool Decode(const uint8_t slot[kLastRequestSlotSize], LastRequest* e)
{
    uint32_t sum = 0;
    for (int i = 0; i < 4; ++i) sum |= uint32_t(slot[44 + i]) << (8 * i);
    if (sum != Fnv1a(slot, 44) || slot[0] == 0 || slot[8] == 0 || slot[18] > 3) return false;
    std::memset(e, 0, sizeof *e);
    std::memcpy(e->company, slot, 8);
    std::memcpy(e->terminal, slot + 8, 8);
    e->keyByte = slot[16];
    e->trnCode = slot[17];
    e->logged = (slot[18] & 1) != 0;
    e->mapped = (slot[18] & 2) != 0;
    std::memcpy(e->mmdd, slot + 20, 4);
    std::memcpy(e->nsu, slot + 24, 6);
    std::memcpy(e->logCompany, slot + 36, 8);
    // A slot of a request refused before anything was logged may name no company: the terminal's own.
    if (!e->logCompany[0]) std::memcpy(e->logCompany, e->company, 8);
    return true;
}

void TellUnwritable(int rc)
{
    if (g_toldUnwritable) return;
    g_toldUnwritable = true;
    char text[176];
    std::snprintf(text, sizeof text,
                  "Erro %d ao gravar %s: ultimo pedido de cada PDV so em memoria; apos parada o desfazimento "
                  "de pedido recusado sem registro pode nao ser reconhecido",
                  rc, kLastRequestsFileName);
    WriteAuditAndMessage(kTraceId, "last_requests", __FILE__, __LINE__, text);
}

// Slots of the file that do not read back (a torn write, a damaged disk): their terminals' entries
// come back from the log's survey, a refusal without a record does not.
void TellDamaged(size_t count)
{
    char text[224];
    std::snprintf(text, sizeof text,
                  "%zu registro(s) danificado(s) em %s: ultimo pedido do PDV refeito do log; o desfazimento de "
                  "pedido recusado sem registro pode nao ser reconhecido",
                  count, kLastRequestsFileName);
    WriteAuditAndMessage(kTraceId, "last_requests", __FILE__, __LINE__, text);
}

NV_RESULT OpenTable()
{
    char path[NV_FILE_PATH_MAX + 1];
    LastRequestsPath(path, sizeof path);
    // A first start has logged nothing yet: the log's directory is made as its first insert would.
    const TransactionLogDefinition* def = GetTransactionLogDefinition();
    NV_PathMkdir(def && def->logDirectory[0] ? def->logDirectory : "log", 1);
    NV_FILE_ATTR* attr = nullptr;
    NV_RESULT rc = NV_FileAttrCreate(&attr);
    if (rc == NV_SUCCESS) rc = NV_FileAttrSetMode(&attr, NV_FILE_LAYER_NONE);
    if (rc == NV_SUCCESS) rc = NV_FileAttrSetPermissions(&attr, 0600);
    if (rc == NV_SUCCESS) rc = NV_FileOpen(&g_file, path, NV_FILE_READWRITE | NV_FILE_OPEN_ALWAYS, &attr);
    NV_FileAttrDestroy(&attr);
    if (rc != NV_SUCCESS) g_file = nullptr;
    return rc;
}

void WriteSlot(size_t index);
bool ReadTable();
Slot* SlotOf(const char* company, const char* terminal, size_t* index);

// A table whose file could not be opened at the start is opened at its next change, and written
// whole then.
bool TableOpen()
{
    if (g_file) return true;
    const NV_RESULT rc = OpenTable();
    if (rc != NV_SUCCESS) {
        TellUnwritable(int(rc));
        return false;
    }
    for (size_t i = 0; i < g_slots.size(); ++i) WriteSlot(i);
    return true;
}

// The file's slots into the table (false: a read failed, the table left as it was). The entries
// noted since a start that could not read it are newer than the file's: they stay, the file's
// others join them, and the file is written whole.
bool ReadTable()
{
    std::vector<Slot> read;
    size_t damaged = 0;  // slots written and not read back whole (never-used slots are all zeros)
    for (int64_t offset = 0;; offset += int64_t(kLastRequestSlotSize)) {
        uint8_t bytes[kLastRequestSlotSize];
        size_t got = 0;
        const NV_RESULT rc = NV_FileObjPread(g_file, &got, bytes, sizeof bytes, offset);
        if (rc != NV_SUCCESS) return false;
        if (got != sizeof bytes) break;
        Slot slot = {};
        slot.used = Decode(bytes, &slot.entry);
        if (!slot.used && std::any_of(bytes, bytes + sizeof bytes, [](uint8_t b) { return b != 0; })) ++damaged;
        read.push_back(slot);
    }
    if (damaged) TellDamaged(damaged);
    std::vector<Slot> noted;
    noted.swap(g_slots);
    g_index.clear();
    const bool merge = !noted.empty();
    for (const Slot& slot : read) {
        g_slots.push_back(Slot{});
        if (slot.used && g_index.emplace(KeyOf(slot.entry.company, slot.entry.terminal), g_slots.size() - 1).second)
            g_slots.back() = slot;
    }
    for (const Slot& slot : noted) {
        if (!slot.used) continue;
        size_t index = 0;
        if (Slot* s = SlotOf(slot.entry.company, slot.entry.terminal, &index)) s->entry = slot.entry;
    }
    if (merge)
        for (size_t i = 0; i < g_slots.size(); ++i) WriteSlot(i);
    return true;
}

// A table the start could not read is read at its next use (until then this run's entries stay in
// memory, never written over the file's).
bool TableRead()
{
    if (!g_unread || !g_file) return !g_unread;
    g_unread = false;
    if (!ReadTable()) g_unread = true;
    return !g_unread;
}

// One positioned write of the slot: the only system call a change costs.
void WriteSlot(size_t index)
{
    if (!TableOpen() || !TableRead()) return;
    uint8_t bytes[kLastRequestSlotSize];
    Encode(g_slots[index].entry, bytes);
    size_t written = 0;
    NV_RESULT rc = NV_FileObjPwrite(g_file, &written, bytes, sizeof bytes, int64_t(index * kLastRequestSlotSize));
    if (rc == NV_SUCCESS && written != sizeof bytes) rc = NV_EIO;
    if (rc != NV_SUCCESS) TellUnwritable(int(rc));
}

// The terminal's slot, made when it has none (nullptr only without memory).
Slot* SlotOf(const char* company, const char* terminal, size_t* index)
{
    const std::string key = KeyOf(company, terminal);
    const auto found = g_index.find(key);
    if (found != g_index.end()) {
        *index = found->second;
        return &g_slots[found->second];
    }
    size_t at = g_slots.size();
    for (size_t i = 0; i < g_slots.size(); ++i)
        if (!g_slots[i].used) {
            at = i;
            break;
        }
    try {
        if (at == g_slots.size()) g_slots.push_back(Slot{});
        g_index.emplace(key, at);
    } catch (...) {
        return nullptr;
    }
    Slot& s = g_slots[at];
    std::memset(&s, 0, sizeof s);
    s.used = true;
    std::memcpy(s.entry.company, company, strnlen(company, 8));
    std::memcpy(s.entry.terminal, terminal, strnlen(terminal, 8));
    *index = at;
    return &s;
}

// The day MMDD as a number that orders the days of the last twelve months (one after today's is
// last year's).
int DayKey(const char* mmdd)
{
    const time_t now = time_t(timeout_clock_now());
    struct tm today = {};
    localtime_r(&now, &today);
    int key = 0;
    for (int i = 0; i < 4; ++i) {
        if (mmdd[i] < '0' || mmdd[i] > '9') return -100000;
        key = key * 10 + (mmdd[i] - '0');
    }
    const int todayKey = (today.tm_mon + 1) * 100 + today.tm_mday;
    return key > todayKey ? key - 10000 : key;
}

// The company a request's terminal sent (before its extended warranty mapped it) and the one it
// is handled and logged under (the header's now).
void CompaniesOf(const uint8_t* header, char sent[9], char logged[9])
{
    std::memcpy(logged, header + kReqCompany, 8);
    logged[8] = '\0';
    const char* saved = Bank().savedCompany;
    std::memcpy(sent, saved[0] ? saved : logged, 8);
    sent[8] = '\0';
}

bool DayDigits(const char* mmdd)
{
    for (int i = 0; i < 4; ++i)
        if (mmdd[i] < '0' || mmdd[i] > '9') return false;
    return true;
}

// Whether the request of day MMDD and NSU came after the one of day known and NSU knownNsu.
bool Newer(const char* mmdd, const char* nsu, const char* known, const char* knownNsu)
{
    const int seen = DayKey(mmdd), was = DayKey(known);
    return seen > was || (seen == was && std::memcmp(nsu, knownNsu, 6) > 0);
}

// The start's survey: a terminal request record of this module, the newest of its company and
// terminal id, as the log holds it.
struct SeenRecord {
    char mmdd[5];
    char nsu[7];
    uint8_t keyByte;
    uint8_t trnCode;
};
std::unordered_map<std::string, SeenRecord> g_seen;  // record's company (8) and terminal (8) -> newest

// The record becomes the entry's last request, logged under its company.
void TakeRecord(Slot* s, size_t index, const char* company, const SeenRecord& r)
{
    std::memset(s->entry.logCompany, 0, sizeof s->entry.logCompany);
    std::memcpy(s->entry.logCompany, company, 8);
    s->entry.keyByte = r.keyByte;
    s->entry.trnCode = r.trnCode;
    s->entry.logged = true;
    std::memcpy(s->entry.mmdd, r.mmdd, 4);
    std::memcpy(s->entry.nsu, r.nsu, 6);
    WriteSlot(index);
}

}  // namespace

void LastRequestsPath(char* out, size_t size)
{
    const TransactionLogDefinition* def = GetTransactionLogDefinition();
    const char* dir = def && def->logDirectory[0] ? def->logDirectory : "log";
    std::snprintf(out, size, "%s/%s", dir, kLastRequestsFileName);
}

void last_requests_load()
{
    ForgetLastRequestsForTest();
    const NV_RESULT rc = OpenTable();
    if (rc != NV_SUCCESS) {
        TellUnwritable(int(rc));
        return;
    }
    g_unread = !ReadTable();
}

void note_terminal_request(const uint8_t* header)
{
    char company[9] = {}, logged[9] = {}, terminal[9] = {};
    CompaniesOf(header, company, logged);
    std::memcpy(terminal, header + kReqTerminalId, 8);
    if (!company[0] || !terminal[0]) return;
    size_t index = 0;
    Slot* s = SlotOf(company, terminal, &index);
    if (!s) return;
    std::memcpy(s->entry.logCompany, logged, sizeof logged);
    s->entry.keyByte = header[kReqKeyByte];
    s->entry.trnCode = header[kReqTrnCode];
    s->entry.logged = false;
    if (std::memcmp(company, logged, 8) != 0) s->entry.mapped = true;
    WriteSlot(index);
}

void note_request_logged(const uint8_t* header, const char* mmdd, const char* nsu)
{
    char company[9] = {}, logged[9] = {}, terminal[9] = {};
    CompaniesOf(header, company, logged);
    std::memcpy(terminal, header + kReqTerminalId, 8);
    if (!company[0] || !terminal[0]) return;
    const bool known = g_index.count(KeyOf(company, terminal)) != 0;
    size_t index = 0;
    Slot* s = SlotOf(company, terminal, &index);
    if (!s) return;
    // A parked request logged at its company's sign-on after its terminal sent another: that one
    // stays the last.
    if (known && !s->entry.logged && s->entry.keyByte != header[kReqKeyByte]) return;
    std::memcpy(s->entry.logCompany, logged, sizeof logged);
    s->entry.keyByte = header[kReqKeyByte];
    s->entry.trnCode = header[kReqTrnCode];
    s->entry.logged = true;
    std::memcpy(s->entry.mmdd, mmdd, 4);
    std::memcpy(s->entry.nsu, nsu, 6);
    WriteSlot(index);
}

bool last_request_of(const char* company, const char* terminal, LastRequest* out)
{
    TableRead();
    const auto found = g_index.find(KeyOf(company, terminal));
    if (found == g_index.end()) return false;
    *out = g_slots[found->second].entry;
    return true;
}

void last_request_seen_in_log(const uint8_t* main, const char* mmdd)
{
    // Without the table's own entries a record cannot be told newer: the table, read later, stands.
    if (g_unread) return;
    char company[9] = {}, terminal[9] = {};
    std::memcpy(company, main + kLogCompany, 8);
    std::memcpy(terminal, main + kLogTerminalId, 8);
    if (!company[0] || !terminal[0] || !DayDigits(mmdd)) return;
    SeenRecord r = {};
    std::memcpy(r.mmdd, mmdd, 4);
    std::memcpy(r.nsu, main + kLogNsu, 6);
    r.keyByte = main[kLogKeyByte];
    r.trnCode = main[kLogTrnCode];
    try {
        const auto [at, made] = g_seen.emplace(KeyOf(company, terminal), r);
        if (!made && Newer(r.mmdd, r.nsu, at->second.mmdd, at->second.nsu)) at->second = r;
    } catch (...) {
        // Without memory the record is not seen: its terminal's entry stays as the table has it.
    }
}

void last_requests_survey_done()
{
    std::unordered_map<std::string, SeenRecord> seen;
    seen.swap(g_seen);
    if (g_unread) return;
    // The entries of terminals whose extended warranty logs their requests under another company,
    // by that company and their id.
    std::unordered_map<std::string, std::vector<size_t>> mapped;
    // The ids of terminals handled under another company now or before, with their own companies:
    // a record of that id under any other company may be theirs.
    std::unordered_map<std::string, std::vector<std::string>> warrantyIds;
    try {
        for (size_t i = 0; i < g_slots.size(); ++i) {
            const LastRequest& e = g_slots[i].entry;
            if (!g_slots[i].used) continue;
            if (e.logCompany[0] && std::memcmp(e.company, e.logCompany, 8) != 0)
                mapped[KeyOf(e.logCompany, e.terminal)].push_back(i);
            if (e.mapped) warrantyIds[std::string(e.terminal, 8)].push_back(std::string(e.company, 8));
        }
    } catch (...) {
        return;  // without memory the entries stay as the table has them
    }
    for (const auto& seenEntry : seen) {
        const auto& key = seenEntry.first;
        const auto& r = seenEntry.second;
        char company[9] = {}, terminal[9] = {};
        std::memcpy(company, key.data(), 8);
        std::memcpy(terminal, key.data() + 8, 8);
        // The entries of other companies' terminals of this id whose extended warranty logs their
        // requests under this company: the record may be theirs as well as the company's own
        // terminal's, as the record does not say which sent it.
        const auto found = mapped.find(key);
        std::vector<size_t> claimants = found != mapped.end() ? found->second : std::vector<size_t>{};
        const auto own = g_index.find(key);
        if (own != g_index.end()) claimants.push_back(own->second);
        // A record an entry names as its logged request is that terminal's.
        if (std::any_of(claimants.begin(), claimants.end(), [&](size_t i) {
                const LastRequest& e = g_slots[i].entry;
                return e.logged && std::memcmp(e.logCompany, company, 8) == 0 && std::memcmp(e.mmdd, r.mmdd, 4) == 0 &&
                       std::memcmp(e.nsu, r.nsu, 6) == 0;
            }))
            continue;
        const auto ids = warrantyIds.find(std::string(terminal, 8));
        const bool shared =
            found != mapped.end() ||
            (ids != warrantyIds.end() && std::any_of(ids->second.begin(), ids->second.end(), [&](const std::string& c) {
                 return std::memcmp(c.data(), company, 8) != 0;
             }));
        if (!shared) {
            // The company's own terminal alone: a record newer than its entry's latest logged request
            // is a request whose insert went and whose note did not; a terminal with no entry (a
            // table lost, or one written by an older version) gets its newest record.
            if (own != g_index.end()) {
                const LastRequest& e = g_slots[own->second].entry;
                if (e.mmdd[0] && !Newer(r.mmdd, r.nsu, e.mmdd, e.nsu)) continue;
            }
            size_t index = 0;
            if (Slot* s = SlotOf(company, terminal, &index)) TakeRecord(s, index, company, r);
            continue;
        }
        // Shared with a warranty terminal (handled under this company now or before): only an
        // entry a kill can leave takes the record, one noted at its reception and not logged, under
        // the record's key byte and code, the record newer than its latest logged request; and only
        // when a single entry is so. The others stay as the table has them (a terminal never gets
        // another's request).
        size_t taker = g_slots.size(), takers = 0;
        for (size_t i : claimants) {
            const LastRequest& e = g_slots[i].entry;
            if (e.logged || e.keyByte != r.keyByte || e.trnCode != r.trnCode || std::memcmp(e.logCompany, company, 8) != 0)
                continue;
            if (e.mmdd[0] && !Newer(r.mmdd, r.nsu, e.mmdd, e.nsu)) continue;
            taker = i;
            ++takers;
        }
        if (takers == 1) TakeRecord(&g_slots[taker], taker, company, r);
    }
}

void ForgetLastRequestsForTest()
{
    if (g_file) NV_FileClose(&g_file);
    g_file = nullptr;
    g_slots.clear();
    g_index.clear();
    g_seen.clear();
    g_unread = false;
}
