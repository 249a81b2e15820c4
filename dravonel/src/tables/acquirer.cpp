// acquirer.cpp - installed acquirer tables and their lookups (see acquirer.h).
#include "acquirer.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "audit.h"
#include "aux_fields.h"
#include "installation_refusals.h"
#include "context.h"
#include "emv_parameter_files.h"
#include "utilities.h"
#include "base_directory.h"
#include "nv_inifile.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_string.h"
#include "nv_syscall.h"
#include "company_opening.h"
#include "prodtarvo.h"
#include "server_core.h"
#include "trn_requests.h"

namespace {

struct TableKind {
    const char* name;       // "062BINS": the file is "TAB" + name
    const char* section;    // record section (none for 061)
    const char* countKey;
    size_t textWidth;       // characters of an item value kept in the entry
    size_t entryWidth;
};

const TableKind kKinds[kTableKinds] = {
    {"061EMV", nullptr, nullptr, 0, 0},
    {"062BINS", "bins", "NumeroBins", 18, sizeof(BinRangeEntry)},
    {"063PARAMS", "params", "NumeroParams", sizeof(BrandProductEntry), sizeof(BrandProductEntry)},
    {"064MSG", "mensagens", "NumeroMsg", sizeof(MessageEntry), sizeof(MessageEntry)},
    {"065BANDEIRA", "bandeiras", "NumeroBandeira", sizeof(BrandEntry), sizeof(BrandEntry)},
};

const char kStampSection[] = "geral";
const char kStampKey[] = "timestamp";
const char kNoStamp[] = "0000000000";
const char kTraceId[] = "tvodravo";

// A table that failed to install or to load goes to the audit trail, whatever the debug switch.
void TraceTable(const char* function, int line, const char* format, const char* table, const char* companyCode)
{
    char text[128];
    std::snprintf(text, sizeof text, format, table, companyCode);
    WriteAuditText('\0', text, kTraceId, function, __FILE__, line);
    DebugPrint("%s", text);
}

uint32_t LoadLe32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Leading decimal digits of exactly n characters (atoi-like over a fixed width).
uint32_t Digits(const char* text, size_t n)
{
    char buffer[16];
    if (n >= sizeof buffer) n = sizeof buffer - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return uint32_t(std::strtoul(buffer, nullptr, 10));
}

// Flushes the file's contents to disk: 1, or 0 when it cannot be opened or synced.
int FlushFile(const char* path)
{
    const int fd = nv_sys.open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return 0;
    const int ok = nv_sys.fsync(fd) == 0 || errno == EINVAL;
    nv_sys.close(fd);
    return ok;
}

// Reads the version stamp of an installed file into the table's load fields.
void ReadStamp(const char* path, TableLoadSlot* slot)
{
    char stamp[11];
    std::memcpy(stamp, kNoStamp, sizeof stamp);
    char value[11] = "";
    NV_InifileGetString(kStampSection, kStampKey, kNoStamp, value, sizeof value, path);
    std::memcpy(stamp, value, strnlen(value, 10));
    std::memcpy(slot->version_date, stamp, 8);
    std::memcpy(slot->version_seq, stamp + 8, 2);
}

void* TableArray(AcquirerTables* t, int table)
{
    switch (table) {
    case kTableBins: return t->bins;
    case kTableParams: return t->products;
    case kTableMessages: return t->messages;
    default: return t->brands;
    }
}

void InstallArray(AcquirerTables* t, int table, void* block, uint16_t count)
{
    if (void* old = TableArray(t, table)) NV_MemFree(old);
    switch (table) {
    case kTableBins:
        t->bins = static_cast<BinRangeEntry*>(block);
        t->bin_count = count;
        break;
    case kTableParams:
        t->products = static_cast<BrandProductEntry*>(block);
        t->product_count = count;
        break;
    case kTableMessages:
        t->messages = static_cast<MessageEntry*>(block);
        t->message_count = count;
        break;
    default:
        t->brands = static_cast<BrandEntry*>(block);
        t->brand_count = count;
        break;
    }
}

// A table file the installation lacks or that cannot be what it should be: told once per file
// and state (audit and operator). The BIN and product tables are the ones a sale needs: only
// their absence is told.
void RefuseTable(int table, const char* path, const char* companyCode, const char* why)
{
    if (!NV_PathExists(path) && table != kTableBins && table != kTableParams) return;
    char reason[160];
    std::snprintf(reason, sizeof reason, "Tabela %s da empresa %.8s recusada: %s", kKinds[table].name, companyCode,
                  NV_PathExists(path) ? why : "arquivo nao existe");
    ReportInstallationRefusal(path, reason, kTraceId, "CarregaInfoTabelasAtuais", __FILE__, __LINE__);
}

bool IsText(const char* value)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; ++p)
        if (!((*p >= 0x20 && *p < 0x7F) || *p >= 0xA0)) return false;
    return true;
}

// Why an item value cannot be an entry of the table, or null when it can. A BIN item must start
// with its bounds ("NNNNNN-NNNNNN"): the lookups read them as numbers and the card-range list
// hands them to the core as they stand. The other fields, and the other tables' items, are kept
// as they come.
const char* ItemFault(int table, const char* value)
{
    if (!IsText(value)) return "nao e texto";
    if (table == kTableBins &&
        (strnlen(value, 13) < 13 || !IsDigits(value, 6) || value[6] != '-' || !IsDigits(value + 7, 6)))
        return "nao comeca por uma faixa de BIN NNNNNN-NNNNNN";
    return nullptr;
}

// The count of the table's items, as the load writes it beside the stamp in section "geral": 1 and
// the count, or 0 with why the file holds none (a missing key or one that is not a number says the
// file is not a table file at all; an explicit 0 is an empty table, not a refused one: why empty).
int ReadCount(const TableKind& kind, const char* path, int* count, char* why, size_t whySize)
{
    *count = 0;
    why[0] = '\0';
    char text[24] = "";
    if (NV_InifileGetString(kStampSection, kind.countKey, "", text, sizeof text, path) <= 0 || !text[0]) {
        std::snprintf(why, whySize, "sem [%s] %s", kStampSection, kind.countKey);
        return 0;
    }
    // Read as every ini number is: what that reader does not take is not a number.
    const int value = NV_InifileGetInt(kStampSection, kind.countKey, INT_MIN, path);
    if (value == INT_MIN) {
        std::snprintf(why, whySize, "[%s] %s nao e numero", kStampSection, kind.countKey);
        return 0;
    }
    *count = value;
    if (value > 0xFFFF || value < 0) std::snprintf(why, whySize, "[%s] %s=%d", kStampSection, kind.countKey, value);
    return *count >= 1 && *count <= 0xFFFF;
}

void TraceNotLoaded(const TableKind& kind, const char* companyCode, int line)
{
    TraceTable("CarregaInfoTabelasAtuais", line, "A tabela %s da empresa %.8s nao foi carregada para a memoria",
               kind.name, companyCode);
}

// Loads one of the tables 062 to 065 from its installed file. A file that is not a table file, or
// whose items cannot be entries of the table, is refused as one without a count is: the table in
// memory stays.
void LoadTable(CompanyTableEntry* entry, int table, const char* path)
{
    const TableKind& kind = kKinds[table];
    ReadStamp(path, &entry->tableLoad.tables[table]);
    int count = 0;
    char why[96];
    uint8_t* block = nullptr;
    if (ReadCount(kind, path, &count, why, sizeof why))
        block = static_cast<uint8_t*>(NV_MemMallocZero(size_t(count) * kind.entryWidth + 1));
    if (!block) {
        TraceNotLoaded(kind, entry->companyCode, __LINE__);
        // An installed table of no items is an empty table, not a refused one.
        if (why[0] || count != 0 || !NV_PathExists(path)) {
            if (!why[0]) std::snprintf(why, sizeof why, "[%s] %s=%d", kStampSection, kind.countKey, count);
            RefuseTable(table, path, entry->companyCode, why);
        }
        return;
    }
    for (int i = 1; i <= count; ++i) {
        char key[16];
        char value[128] = "";
        std::snprintf(key, sizeof key, "item_%d", i);
        // The first missing item ends the items read: the entries after it match nothing.
        if (NV_InifileGetString(kind.section, key, "", value, sizeof value, path) <= 0 || !value[0]) break;
        if (const char* fault = ItemFault(table, value)) {
            NV_MemFree(block);
            TraceNotLoaded(kind, entry->companyCode, __LINE__);
            std::snprintf(why, sizeof why, "[%s] %s %s", kind.section, key, fault);
            RefuseTable(table, path, entry->companyCode, why);
            return;
        }
        uint8_t* at = block + size_t(i - 1) * kind.entryWidth;
        const size_t length = strnlen(value, kind.textWidth);
        std::memset(at, ' ', kind.textWidth);
        std::memcpy(at, value, length);
        if (table == kTableBins) SetBinRangeWeight(reinterpret_cast<BinRangeEntry*>(at));
    }
    ClearInstallationRefusal(path);
    InstallArray(&entry->tables, table, block, uint16_t(count));
    if (table == kTableBins) {
        std::qsort(entry->tables.bins, entry->tables.bin_count, sizeof(BinRangeEntry), [](const void* a, const void* b) {
            return CompareBinRanges(static_cast<const BinRangeEntry*>(a), static_cast<const BinRangeEntry*>(b));
        });
        PrintBinTable(entry->tables.bins, entry->tables.bin_count);
    }
}

// The first range in table order whose type (byType) or flag equals wanted and that holds the
// card's leading digits; null when none.
const BinRangeEntry* FindRange(const AcquirerTables& t, const char* card, char wanted, bool byType)
{
    if (!card) return nullptr;
    const size_t cardLength = strnlen(card, sizeof(BinRangeEntry::low));
    const uint32_t prefix = Digits(card, cardLength);
    for (uint16_t i = 0; i < t.bin_count; ++i) {
        const BinRangeEntry& r = t.bins[i];
        if ((byType ? r.type : r.flag) != wanted) continue;
        if (Digits(r.low, sizeof r.low) <= prefix && prefix <= Digits(r.high, sizeof r.high)) return &r;
    }
    return nullptr;
}

int FindBin(const CompanyTableEntry* entry, const char* card, char wanted, bool byType, char* out)
{
    if (!entry || !entry->tables.bins || entry->tables.bin_count == 0) return -1;
    const BinRangeEntry* r = FindRange(entry->tables, card, wanted, byType);
    if (!r) return 0;
    if (!out) return 1;
    std::memcpy(out, r->brand, 3);
    out[3] = r->type;
    out[4] = r->flag;
    return FindBrandEntries(entry, out);
}

size_t AppendRange(uint8_t* list, size_t at, char prefix, const BinRangeEntry& r)
{
    list[at] = 14;
    list[at + 1] = uint8_t(prefix);
    std::memcpy(list + at + 2, r.low, 6);
    list[at + 8] = '-';
    std::memcpy(list + at + 9, r.high, 6);
    return at + 15;
}

}  // namespace

int TableFilePath(const char* companyCode, int table, const char* extension, char* out, size_t size)
{
    if (size) out[0] = '\0';
    char code[9];
    if (!companyCode || table < 0 || table >= kTableKinds) return 0;
    std::memcpy(code, companyCode, 8);
    code[8] = '\0';
    if (!IsValidCompanyCode(code)) return 0;
    char builtIn[NV_FILE_PATH_MAX + 1];
    std::snprintf(builtIn, sizeof builtIn, "/tarvo/./config/dravonel/%.8s/TAB%s%s", code, kKinds[table].name, extension);
    const int n = std::snprintf(out, size, "%s", ResolveBasePath(builtIn));
    if (n < 0 || size_t(n) >= size) {
        if (size) out[0] = '\0';
        return 0;
    }
    return 1;
}

int ReplaceTableFile(const char* newPath, const char* installedPath)
{
    if (!newPath || !installedPath || !FlushFile(newPath)) return 0;
    return NV_PathRenameReplace(newPath, installedPath) == NV_SUCCESS ? 1 : 0;
}

int AtualizaTimeStampETabelas(CompanyTableEntry* entry)
{
    if (!entry) return 0;
    int failed = 0;
    for (int table = 0; table < kTableKinds; ++table) {
        const TableLoadSlot& slot = entry->tableLoad.tables[table];
        if (slot.status != kTableComplete) continue;
        char temp[NV_FILE_PATH_MAX + 1];
        char installed[NV_FILE_PATH_MAX + 1];
        bool done = false;
        if (TableFilePath(entry->companyCode, table, ".tmp", temp, sizeof temp) &&
            TableFilePath(entry->companyCode, table, ".ini", installed, sizeof installed) && file_exists(temp)) {
            char stamp[11];
            std::memcpy(stamp, slot.version_date, 8);
            std::memcpy(stamp + 8, slot.version_seq, 2);
            stamp[10] = '\0';
            done = NV_InifileWriteString(kStampSection, kStampKey, stamp, temp) == 1 &&
                   ReplaceTableFile(temp, installed) == 1;
        }
        if (done) {
            DebugPrint("A tabela %s da empresa %.8s foi atualizada", kKinds[table].name, entry->companyCode);
            if (table == kTableEmv) GenerateEmvFiles(entry);
        } else {
            ++failed;
            TraceTable("AtualizaTimeStampETabelas", __LINE__, "A tabela %s da empresa %.8s nao foi atualizada",
                       kKinds[table].name, entry->companyCode);
        }
    }
    CarregaInfoTabelasAtuais(entry);
    return failed;
}

int CarregaInfoTabelasAtuais(CompanyTableEntry* entry)
{
    if (!entry) return 0;
    char path[NV_FILE_PATH_MAX + 1];
    for (int table = 0; table < kTableKinds; ++table) {
        if (!TableFilePath(entry->companyCode, table, ".ini", path, sizeof path)) {
            // A code unfit for a path has no files: no version known, nothing in memory.
            std::memcpy(entry->tableLoad.tables[table].version_date, kNoStamp, 8);
            std::memcpy(entry->tableLoad.tables[table].version_seq, kNoStamp, 2);
            continue;
        }
        if (table == kTableEmv) ReadStamp(path, &entry->tableLoad.tables[table]);
        else LoadTable(entry, table, path);
    }
    const AcquirerTables& t = entry->tables;
    DebugPrint("TABELAS ITENS");
    DebugPrint("BINS=%d", t.bin_count);
    DebugPrint("PRM=%d", t.product_count);
    DebugPrint("MSG=%d", t.message_count);
    DebugPrint("BAN=%d", t.brand_count);
    send_bin_list_to_core(entry);
    return 1;
}

void FreeAcquirerTables(AcquirerTables* t)
{
    if (!t) return;
    for (void* block : {static_cast<void*>(t->aids), static_cast<void*>(t->cakeys), static_cast<void*>(t->brands),
                        static_cast<void*>(t->messages), static_cast<void*>(t->products), static_cast<void*>(t->bins)})
        if (block) NV_MemFree(block);
    std::memset(t, 0, sizeof *t);
}

int32_t SetBinRangeWeight(BinRangeEntry* entry)
{
    char text[10];
    std::memcpy(text, entry->high, 6);
    std::memcpy(text + 6, "999", 3);
    const uint32_t high = Digits(text, 9);
    std::memcpy(text, entry->low, 6);
    std::memcpy(text + 6, "000", 3);
    const uint32_t weight = high - Digits(text, 9);
    for (int i = 0; i < 4; ++i) entry->weight[i] = uint8_t(weight >> (8 * i));
    return int32_t(weight);
}

int CompareBinRanges(const BinRangeEntry* a, const BinRangeEntry* b)
{
    const uint32_t wa = LoadLe32(a->weight);
    const uint32_t wb = LoadLe32(b->weight);
    if (wa != wb) return wa < wb ? -1 : 1;
    return int(Digits(a->low, sizeof a->low)) - int(Digits(b->low, sizeof b->low));
}

void PrintBinTable(const BinRangeEntry* entries, int count)
{
    DebugPrint("Tabela Bins [qt:%d]", count);
    DebugPrint("BinInf-BinSup T BAN --> Peso");
    for (int i = 0; entries && i < count; ++i) {
        const BinRangeEntry& e = entries[i];
        DebugPrint("%.6s-%.6s %.1s %.3s --> %d", e.low, e.high, &e.type, e.brand, int32_t(LoadLe32(e.weight)));
    }
    DebugPrint("---");
}

int FindBrandName(const CompanyTableEntry* entry, const char* code, char* out)
{
    out[0] = '\0';
    if (!entry || !entry->tables.brands || !code) return 0;
    for (uint16_t i = 0; i < entry->tables.brand_count; ++i) {
        const BrandEntry& b = entry->tables.brands[i];
        if (std::memcmp(b.code, code, sizeof b.code) != 0) continue;
        std::memcpy(out, b.name, sizeof b.name);
        out[sizeof b.name] = '\0';
        NV_TrimSpaces(out);
        return 1;
    }
    return 0;
}

int FindMessageText(const CompanyTableEntry* entry, const char* code, char* out)
{
    if (!entry || !entry->tables.messages || !code) return 0;
    for (uint16_t i = 0; i < entry->tables.message_count; ++i) {
        const MessageEntry& m = entry->tables.messages[i];
        if (std::memcmp(m.code, code, sizeof m.code) != 0) continue;
        size_t n = sizeof m.text;
        while (n > 0 && m.text[n - 1] == ' ') --n;
        std::memcpy(out, m.text, n);
        out[n] = '\0';
        return 1;
    }
    return 0;
}

int FindBrandEntries(const CompanyTableEntry* entry, char* keyAndOut)
{
    if (!entry || !entry->tables.products || entry->tables.product_count == 0 || !keyAndOut) return -1;
    char key[5];
    std::memcpy(key, keyAndOut, sizeof key);
    int copied = 0;
    for (uint16_t i = 0; i < entry->tables.product_count && copied < kBrandEntriesMax; ++i) {
        const BrandProductEntry& p = entry->tables.products[i];
        if (std::memcmp(p.brand, key, 3) != 0 || (key[3] != '?' && p.type != key[3]) || p.flag != key[4]) continue;
        std::memcpy(keyAndOut + size_t(copied) * sizeof p, &p, sizeof p);
        ++copied;
    }
    return copied;
}

int FindBinByType(const CompanyTableEntry* entry, const char* card, char type, char* out)
{
    return FindBin(entry, card, type, true, out);
}

int FindBinByFlag(const CompanyTableEntry* entry, const char* card, char flag, char* out)
{
    return FindBin(entry, card, flag, false, out);
}

int IsBinBrandEnabled(const BinRangeEntry* range, const char* companyCode)
{
    char key[6];
    std::snprintf(key, sizeof key, "%.3s%.1s%.1s", range->brand, &range->type, &range->flag);
    return IsCardBrandAccepted(companyCode, key);
}

int BuildBinList(const CompanyTableEntry* entry, uint8_t** out)
{
    if (out) *out = nullptr;
    if (!entry || !out || !entry->tables.bins || entry->tables.bin_count == 0) return 0;
    const AcquirerTables& t = entry->tables;
    uint8_t* list = static_cast<uint8_t*>(NV_MemMalloc(size_t(t.bin_count) * 30 + 1));
    if (!list) return 0;
    *out = list;
    DebugPrint("Total de Bins:%d", t.bin_count);
    char company[9];
    std::memcpy(company, entry->companyCode, 8);
    company[8] = '\0';
    size_t at = 0;
    for (uint16_t i = 0; i < t.bin_count; ++i) {
        const BinRangeEntry& r = t.bins[i];
        if (r.type != 'C' && r.type != 'D') continue;
        if (!IsBinBrandEnabled(&r, company)) {
            DebugPrint("%3d BANDEIRA:%.3s%c %.6s-%.6s Excluido", i, r.brand, r.type, r.low, r.high);
            continue;
        }
        at = AppendRange(list, at, r.type == 'C' ? 'c' : 'd', r);
        DebugPrint("%3d BANDEIRA:%.3s%c %.6s-%.6s  Incluido", i, r.brand, r.type, r.low, r.high);
    }
    for (uint16_t i = 0; i < t.bin_count; ++i) {
        const BinRangeEntry& r = t.bins[i];
        if (r.flag != 'B' || !IsBinBrandEnabled(&r, company)) continue;
        at = AppendRange(list, at, 'f', r);
        DebugPrint("%3d BANDEIRA:%.3s%c %.6s-%.6s  Incluido", i, r.brand, r.type, r.low, r.high);
    }
    list[at] = 0;
    return int(at);
}
