// parameter_tables.cpp - loading an establishment's parameter tables and what follows from them.
#include "parameter_tables.h"

#include <cstdio>
#include <cstring>

#include "audit.h"
#include "corvanet_module.h"
#include "installation_refusals.h"
#include "module_config.h"
#include "multi_brand.h"
#include "nv_inifile.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "prodtarvo.h"
#include "server_core.h"

namespace {

const char kAuditId[] = "corvanet/tabelas";
const char kRecords[] = "DadosDoEstabelecimento";
const char kGeneral[] = "Geral";
inline constexpr size_t kPathMax = 300;
inline constexpr int kMaxTwoDigitRecords = 99;
inline constexpr int kMaxThreeDigitRecords = 999;
inline constexpr size_t kScratchSize = size_t(kSpecialBinWidth) * kMaxThreeDigitRecords + 2;
inline constexpr size_t kStoredHashSize = 1000;  // HT: 999 characters

void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kAuditId, function, __FILE__, line);
}

const ModuleTraits& Traits()
{
    return Module().traits ? *Module().traits : CorvanetL0503Traits();
}

bool IsDigits(const char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// One table of the file.
struct TableSpec {
    const char* name;        // for audit lines
    const char* countKey;    // null: one record
    const char* keyFormat;   // record key, printf format of the record number (from 1)
    int width;
    char fill;        // the record buffer's fill before the value is copied in
    char storedFill;  // the table load's fill of a stored value; '\0': stored as it came
    bool required;
    int maxCount;
};

// The ini layer drops the trailing blanks of a value, so a blank-filled record comes back short:
// it is filled again to its stored form before it is folded into the hash and kept.
const TableSpec kTerminal = {"Terminal", nullptr, "Terminal", kTerminalRecordWidth, ' ', '0', false, 1};
const TableSpec kAcquirer = {"Acquirer", "NumeroAcquirer", "Acquirer_%02d", kAcquirerRecordWidth, ' ', ' ', true, kMaxTwoDigitRecords};
const TableSpec kCrypto = {"Tabela", "NumeroTabCripto", "Tabela_%02d", kCryptoRecordWidth, ' ', ' ', false, kMaxTwoDigitRecords};
const TableSpec kRange = {"Range", "NumeroRanges", "Range_%03d", kRangeRecordWidth, ' ', ' ', true, kMaxThreeDigitRecords};
const TableSpec kIssuer = {"Issuer", "NumeroIssuers", "Issuer_%02d", kIssuerRecordWidth, '0', '0', true, kMaxTwoDigitRecords};
const TableSpec kIcc = {"Icc", "NumeroIcc", "Icc_%03d", kIccRecordWidth, ' ', ' ', true, kMaxThreeDigitRecords};
const TableSpec kAid = {"Aid", "NumeroAid", "Aid_%03d", kAidRecordWidth, '0', '\0', true, kMaxThreeDigitRecords};
const TableSpec kCaKey = {"CaKey", "NumeroCaKey", "CaKey_%03u", kCaKeyRecordWidth, ' ', ' ', false, kMaxThreeDigitRecords};
const TableSpec kGroup = {"Grupo", "NumeroGrupo", "Grupo_%02d", kGroupRecordWidth, ' ', ' ', false, kMaxTwoDigitRecords};
const TableSpec kPrompt = {"Prompt", "NumeroPrompt", "Prompt_%02d", kPromptRecordWidth, ' ', ' ', false, kMaxTwoDigitRecords};

enum class Read { kOk, kMissing, kBad };

// Reads the tables of one file into a scratch set, folding everything into the hash.
class TableFileReader {
public:
    TableFileReader(const char* path, const char* company, uint8_t* hash, char* scratch)
        : path_(path), company_(company), hash_(hash), scratch_(scratch)
    {
    }

    // The count (folded as decimal text); -1 when it does not fit the record keys.
    int Count(const char* key, int max)
    {
        const int n = NV_InifileGetInt(kGeneral, key, 0, path_);
        char text[16];
        std::snprintf(text, sizeof text, "%d", n);
        AddTableHashEntry(hash_, kGeneral, key, text);
        return (n < 0 || n > max) ? -1 : n;
    }

    // One value of at most the table's width over a record pre-filled with its fill; folded in
    // its stored form.
    void Record(const TableSpec& layout, const char* key, char* record)
    {
        std::memset(record, layout.fill, size_t(layout.width));
        record[layout.width] = '\0';
        Value(kRecords, key, size_t(layout.width) + 1, layout.storedFill);
        std::memcpy(record, scratch_, std::strlen(scratch_));
    }

    // The value into the scratch buffer (at most size - 1 characters), filled with storedFill to
    // size - 1 characters when given; folded.
    const char* Value(const char* section, const char* key, size_t size, char storedFill = '\0')
    {
        scratch_[0] = '\0';
        NV_InifileGetString(section, key, "", scratch_, size, path_);
        scratch_[size - 1] = '\0';
        if (storedFill) {
            const size_t n = std::strlen(scratch_);
            std::memset(scratch_ + n, storedFill, size - 1 - n);
        }
        AddTableHashEntry(hash_, section, key, scratch_);
        return scratch_;
    }

    Read Table(const TableSpec& layout, char** table, int32_t* count)
    {
        *table = nullptr;
        *count = 0;
        int n = 1;
        if (layout.countKey) {
            n = Count(layout.countKey, layout.maxCount);
            if (n < 0) {
                Refuse(layout, "contagem invalida");
                return Read::kBad;
            }
        }
        if (n == 0) {
            if (layout.required) Refuse(layout, "ausente");
            return layout.required ? Read::kMissing : Read::kOk;
        }
        const size_t stride = size_t(layout.width) + 1;
        char* data = static_cast<char*>(NV_MemMalloc(stride * size_t(n)));
        if (!data) {
            Refuse(layout, "sem memoria");
            return Read::kBad;
        }
        for (int i = 0; i < n; ++i) {
            char key[32];
            std::snprintf(key, sizeof key, layout.keyFormat, i + 1);
            Record(layout, key, TableRecord(data, layout.width, i));
        }
        *table = data;
        *count = n;
        return Read::kOk;
    }

    // CA keys are only folded into the hash.
    Read CaKeys(int32_t* count)
    {
        *count = 0;
        const int n = Count(kCaKey.countKey, kCaKey.maxCount);
        if (n < 0) {
            Refuse(kCaKey, "contagem invalida");
            return Read::kBad;
        }
        for (int i = 0; i < n; ++i) {
            char key[32];
            std::snprintf(key, sizeof key, kCaKey.keyFormat, unsigned(i + 1));
            Value(kRecords, key, size_t(kCaKey.width) + 1, kCaKey.storedFill);
        }
        NV_MemWipe(scratch_, size_t(kCaKey.width) + 1);
        *count = n;
        return Read::kOk;
    }

    Read SpecialBins(char** table, int32_t* count)
    {
        *table = nullptr;
        *count = 0;
        const int n = Count("NumeroBinsEspeciais", kMaxThreeDigitRecords);
        if (n < 0) {
            Audit("CarregaTabelaControle", __LINE__, "Tabela BinsEspeciais: contagem invalida");
            return Read::kBad;
        }
        const size_t size = size_t(n) * kSpecialBinWidth + 1;
        char* data = static_cast<char*>(NV_MemMalloc(size));
        if (!data) return Read::kBad;
        std::memset(data, 0, size);
        // A load that carried no special BINs stored no key and folded nothing for it.
        if (HasKey(kRecords, "BinsEspeciais")) {
            Value(kRecords, "BinsEspeciais", size);
            std::memcpy(data, scratch_, std::strlen(scratch_));
        }
        *table = data;
        *count = n;
        return Read::kOk;
    }

private:
    bool HasKey(const char* section, const char* key)
    {
        char probe[2] = "";
        NV_InifileGetString(section, key, "\x01", probe, sizeof probe, path_);
        return probe[0] != '\x01';
    }

    void Refuse(const TableSpec& layout, const char* why)
    {
        char text[160];
        std::snprintf(text, sizeof text, "Tabela %s %s [Empr:%.8s]", layout.name, why, company_);
        Audit("CarregaTabelaControle", __LINE__, text);
    }

    const char* path_;
    const char* company_;
    uint8_t* hash_;
    char* scratch_;
};

char* CopyN(char* out, size_t size, const char* text, size_t n)
{
    const size_t k = n < size - 1 ? n : size - 1;
    std::memcpy(out, text, k);
    out[k] = '\0';
    return out;
}

void SendRegistrations(const CompanyTableEntry& entry)
{
    char code[9];
    EntryCompanyCode(entry, code);
    RegisterServicesWithServer();
    RegisterEstablishmentBinRanges(entry, code);
}

}  // namespace

const char* TableFilePath(char* out, size_t size, const char* companyCode, const char* base, const char* extension)
{
    if (!IsValidCompanyCode(companyCode) || !base || !extension) return nullptr;
    char dir[64], relative[kPathMax];
    std::snprintf(dir, sizeof dir, Traits().tableDirFormat, companyCode);
    const int n = std::snprintf(relative, sizeof relative, "%s/%s.%s", dir, base, extension);
    if (n < 0 || size_t(n) >= sizeof relative) return nullptr;
    return ConfigFilePath(out, size, relative);
}

void RotateTableFiles(const char* companyCode, const char* base)
{
    char from[kPathMax], to[kPathMax], ext[8];
    for (int i = 8; i >= 0; --i) {
        std::snprintf(ext, sizeof ext, "%03u", unsigned(i) % 1000u);
        const char* f = TableFilePath(from, sizeof from, companyCode, base, ext);
        std::snprintf(ext, sizeof ext, "%03u", unsigned(i + 1) % 1000u);
        const char* t = TableFilePath(to, sizeof to, companyCode, base, ext);
        if (f && t && NV_PathExists(f)) NV_PathRename(f, t, NV_PATH_RENAME_REPLACE);
    }
    const char* f = TableFilePath(from, sizeof from, companyCode, base, "ini");
    const char* t = TableFilePath(to, sizeof to, companyCode, base, "000");
    if (f && t && NV_PathExists(f)) {
        NV_InifileCacheFlushEx(f, 2);  // the cached copy belongs to the file set aside
        NV_PathRename(f, t, NV_PATH_RENAME_REPLACE);
    }
}

bool MoveAidTail(char* aid)
{
    if (!aid || !IsDigits(aid + 174, 3)) return false;
    const int e = AtoiN(aid + 174, 3);
    const int at = 177 + e;
    if (at + 3 > kAidRecordWidth || !IsDigits(aid + at, 3)) return false;
    const int length = AtoiN(aid + at, 3);
    if (length == 0) return true;
    if (at + 3 + length > kAidRecordWidth || 1179 + length > kAidRecordWidth) return false;
    char tail[3 + kAidRecordWidth];
    std::memcpy(tail, aid + at, size_t(length) + 3);
    std::memset(aid + at, 0, size_t(length) + 3);
    std::memcpy(aid + 1176, tail, 3);
    std::memcpy(aid + 1179, tail + 3, size_t(length));
    NV_MemWipe(tail, sizeof tail);
    return true;
}

void ApplyCryptoTable(CompanyTableEntry& entry)
{
    CryptoParameterSet& a = entry.cryptoA;
    CryptoParameterSet& b = entry.cryptoB;
    NV_MemWipe(&a, sizeof a);
    NV_MemWipe(&b, sizeof b);
    for (int i = 0; i < entry.tables.cryptoCount; ++i) {
        const char* r = TableRecord(entry.tables.crypto, kCryptoRecordWidth, i);
        const int length = IsDigits(r + 10, 2) ? AtoiN(r + 10, 2) : -1;
        const int mode = r[52] == '1' ? 1 : 2;
        if (r[2] == '1' && length == 32) {
            CopyN(b.identifier, sizeof b.identifier, r, 2);
            CopyN(b.key, sizeof b.key, r + 12, 32);
            b.mode = mode;
        } else if (r[6] == '1' && length == 16) {
            CopyN(b.secondIdentifier, sizeof b.secondIdentifier, r, 2);
            CopyN(b.secondKey, sizeof b.secondKey, r + 12, 16);
            b.mode = mode;
        } else if (r[5] == '1') {
            CopyN(a.identifier, sizeof a.identifier, r, 2);
            a.mode = mode;
        } else if (r[3] == '1' && length == 32) {
            CopyN(a.identifier, sizeof a.identifier, r, 2);
            CopyN(a.key, sizeof a.key, r + 12, 32);
            a.mode = mode;
        } else if (r[7] == '1' && length == 16) {
            CopyN(a.secondIdentifier, sizeof a.secondIdentifier, r, 2);
            CopyN(a.secondKey, sizeof a.secondKey, r + 12, 16);
            a.mode = mode;
        }
    }
}

const char* FindIssuerRecord(const CompanyTableEntry& entry, const char* issuerCode)
{
    if (!issuerCode || !entry.tables.issuers) return nullptr;
    for (int i = 0; i < entry.tables.issuerCount; ++i) {
        const char* r = TableRecord(entry.tables.issuers, kIssuerRecordWidth, i);
        if (r[0] == issuerCode[0] && r[1] == issuerCode[1]) return r;
    }
    return nullptr;
}

namespace {

bool OffersDebit(const char* issuer)
{
    return issuer[39] == '1' || issuer[40] == '1' || issuer[41] == '1' || issuer[42] == '1' || issuer[44] == '1';
}

}  // namespace

void AtualizaProdutosBin(const char* companyCode, int32_t entryIndex)
{
    EstablishmentTable& table = Establishments();
    if (entryIndex < 0 || entryIndex >= table.count) return;
    const CompanyTableEntry& entry = table.entries[entryIndex];
    char text[160];
    if (!ProdsBeginBinUpdate(companyCode)) {
        std::snprintf(text, sizeof text, "Prods: Falha IniciaAtualizacaoBins [Empr:%.8s]", companyCode);
        Audit("AtualizaProdutosBin", __LINE__, text);
        return;
    }
    for (int i = 0; i < entry.tables.rangeCount; ++i) {
        const char* range = TableRecord(entry.tables.ranges, kRangeRecordWidth, i);
        const char* issuer = FindIssuerRecord(entry, range + 32);
        if (!issuer) {
            std::snprintf(text, sizeof text, "Prods: Issuer nao encontrada [Issuer:%.2s][Empr:%.8s]", range + 32,
                          companyCode);
            Audit("AtualizaProdutosBin", __LINE__, text);
            continue;
        }
        char code[4], low[10], high[10], name[32];
        std::snprintf(code, sizeof code, "0%.2s", range + 32);
        std::snprintf(low, sizeof low, "%.6s000", range);
        std::snprintf(high, sizeof high, "%.6s999", range + 16);
        std::snprintf(name, sizeof name, "%.20s", issuer + 2);
        for (size_t n = std::strlen(name); n > 0 && name[n - 1] == ' '; --n) name[n - 1] = '\0';
        if (OffersDebit(issuer)) ProdsAddBin(low, high, code, 2, name);
        else if (issuer[43] == '1') ProdsAddBin(low, high, code, 1, name);
        if (issuer[45] == '1') {
            char fleet[40];
            std::snprintf(fleet, sizeof fleet, "%s FROTA", name);
            ProdsAddBin(low, high, code, 32, fleet);
        }
    }
    ProdsEndBinUpdate(1);
}

void RegisterEstablishmentBinRanges(const CompanyTableEntry& entry, const char* companyCode)
{
    // Room for one range more than a message holds, so that a list the message cuts is seen
    // (and audited by the registration) rather than cut here silently.
    static BinRangeEntry ranges[kPosRequestMax / kBinRangeItemSize + 1];
    const size_t n = BuildEstablishmentBinRanges(entry, ranges, sizeof ranges / sizeof ranges[0]);
    RegisterBinRangesWithServer(companyCode, ranges, n);
}

size_t BuildEstablishmentBinRanges(const CompanyTableEntry& entry, BinRangeEntry* out, size_t max)
{
    size_t n = 0;
    auto add = [&](char kind, const char* low, const char* high) {
        if (n >= max) return;
        out[n].kind = kind;
        std::memcpy(out[n].low, low, 9);
        std::memcpy(out[n].high, high, 9);
        ++n;
    };
    const bool conversion = Config().creditConversion != 0;
    for (int i = 0; i < entry.tables.rangeCount; ++i) {
        const char* range = TableRecord(entry.tables.ranges, kRangeRecordWidth, i);
        const char* issuer = FindIssuerRecord(entry, range + 32);
        if (!issuer || !IsIssuerUsable(entry, issuer)) continue;
        if (OffersDebit(issuer)) add('d', range, range + 16);
        // With credit conversion the private-label product (39) is sold as credit.
        if (issuer[43] == '1' || (conversion && issuer[39] == '1')) add('c', range, range + 16);
        if (issuer[45] == '1') add('f', range, range + 16);
    }
    if (FindIssuerRecord(entry, "09")) {
        for (int i = 0; i < entry.tables.privateLabelCount; ++i) {
            const char* range = TableRecord(entry.tables.privateLabelBins, kPrivateLabelRecordWidth, i);
            add('d', range, range + 16);
            if (conversion) add('c', range, range + 16);
        }
    }
    return n;
}

namespace {

// Reads every table of the file into t, folding what it reads into hash; false when a table is
// missing or its count is bad.
bool ReadTableSet(TableFileReader& reader, EstablishmentTables& t)
{
    int32_t one = 0;
    return reader.Table(kTerminal, &t.terminal, &one) == Read::kOk &&
           reader.Table(kAcquirer, &t.acquirers, &t.acquirerCount) == Read::kOk &&
           reader.Table(kCrypto, &t.crypto, &t.cryptoCount) == Read::kOk &&
           reader.Table(kRange, &t.ranges, &t.rangeCount) == Read::kOk &&
           reader.Table(kIssuer, &t.issuers, &t.issuerCount) == Read::kOk &&
           reader.Table(kIcc, &t.icc, &t.iccCount) == Read::kOk &&
           reader.Table(kAid, &t.aids, &t.aidCount) == Read::kOk && reader.CaKeys(&t.caKeyCount) == Read::kOk &&
           reader.SpecialBins(&t.specialBins, &t.specialBinCount) == Read::kOk &&
           reader.Table(kGroup, &t.groups, &t.groupCount) == Read::kOk &&
           reader.Table(kPrompt, &t.prompts, &t.promptCount) == Read::kOk;
}

struct FileStamps {
    int date, time;
    char version[kTableVersionSize];
};

// Folds the stamps and the version and compares the result with the stored HT: true when they
// match.
bool StampsAndHashMatch(TableFileReader& reader, const char* path, uint8_t* hash, FileStamps* stamps)
{
    char text[16];
    stamps->date = NV_InifileGetInt(kGeneral, "DataUltimaInicializacao", 0, path);
    stamps->time = NV_InifileGetInt(kGeneral, "HorarioUltimaInicializacao", 0, path);
    std::snprintf(text, sizeof text, "%d", stamps->date);
    AddTableHashEntry(hash, kGeneral, "DataUltimaInicializacao", text);
    std::snprintf(text, sizeof text, "%d", stamps->time);
    AddTableHashEntry(hash, kGeneral, "HorarioUltimaInicializacao", text);
    CopyN(stamps->version, sizeof stamps->version, reader.Value(kGeneral, "VersaoTabela", kTableVersionSize),
          kTableVersionSize - 1);
    char stored[kStoredHashSize];
    stored[0] = '\0';
    NV_InifileGetString(kGeneral, "HT", "", stored, sizeof stored, path);
    stored[sizeof stored - 1] = '\0';
    for (size_t n = std::strlen(stored); n > 0 && stored[n - 1] == ' '; --n) stored[n - 1] = '\0';
    return stored[0] != '\0' && CheckTableHash(hash, stored) == 0;
}

void ClearCipherSets(CompanyTableEntry& entry)
{
    NV_MemWipe(&entry.cryptoA, sizeof entry.cryptoA);
    NV_MemWipe(&entry.cryptoB, sizeof entry.cryptoB);
}

// The reader's scratch buffer, wiped and freed when its scope ends, whichever way the read went.
class ScratchBuffer {
public:
    ScratchBuffer() : data_(static_cast<char*>(NV_MemMalloc(kScratchSize))) {}
    ~ScratchBuffer()
    {
        if (!data_) return;
        NV_MemWipe(data_, kScratchSize);
        NV_MemFree(data_);
    }
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;

    char* get() const { return data_; }

private:
    char* data_;
};

enum class FileRead { kUnreadable, kHashMismatch, kGood };

// Reads the table file into t and checks it against its stored hash. Tables read stay in t
// whatever the outcome (the caller frees them); hash and stamps hold what the file gave.
FileRead ReadTableFile(const char* path, const char* companyCode, EstablishmentTables& t, uint8_t* hash,
                       FileStamps* stamps)
{
    ScratchBuffer scratch;
    if (!scratch.get()) return FileRead::kUnreadable;
    InitTableHash(hash);
    TableFileReader reader(path, companyCode, hash, scratch.get());
    if (!ReadTableSet(reader, t)) return FileRead::kUnreadable;
    return StampsAndHashMatch(reader, path, hash, stamps) ? FileRead::kGood : FileRead::kHashMismatch;
}

// The file of the company's tables: the module's current name, or its older one when only that
// exists (oldLayout set then). Null for a company code no file name can be made of.
const char* FindTableFile(const ModuleTraits& traits, const char* code, char* pathBuf, size_t size,
                          const char** base, uint8_t* oldLayout)
{
    *base = traits.tableFileBase;
    *oldLayout = 0;
    const char* path = TableFilePath(pathBuf, size, code, *base, "ini");
    if (!path) return nullptr;
    if (!NV_PathExists(path) && traits.olderTableFileBase) {
        *base = traits.olderTableFileBase;
        path = TableFilePath(pathBuf, size, code, *base, "ini");
        *oldLayout = 1;
    }
    return path;
}

// A file whose hash does not match: the entry keeps no tables (the next opening loads again) and
// the file is set aside.
void DropTablesOnHashMismatch(CompanyTableEntry& entry, const char* code, const char* base)
{
    FreeEstablishmentTables(entry);
    ClearCipherSets(entry);
    std::memset(entry.loadedTableVersion, ' ', kTableVersionSize - 1);
    entry.loadedTableVersion[kTableVersionSize - 1] = '\0';
    Audit("CarregaTabelaControle", __LINE__, "Hash da Tabela nao confere!");
    RotateTableFiles(code, base);
}

// "BloqueiaColetaCvv": the company's own setting, then the general one of the extra settings,
// then the module's.
int32_t CvvCollectionBlock(const ModuleTraits& traits, const char* code)
{
    char extraBuf[kPathMax];
    const char* extra = ConfigFilePath(extraBuf, sizeof extraBuf, traits.extraSettingsPath);
    int32_t cvvBlock = NV_InifileGetInt(code, "BloqueiaColetaCvv", -1, extra);
    if (cvvBlock == -1) cvvBlock = NV_InifileGetInt("Geral", "BloqueiaColetaCvv", -1, extra);
    if (cvvBlock == -1)
        cvvBlock = NV_InifileGetInt(traits.configSection, "BloqueiaColetaCvv", 0, ResolveBasePath(kModuleConfigPath));
    return cvvBlock;
}

// What the module changes in tables read before they are kept: the issuers' CVV collection
// when blocked, the AIDs' tails, and the private-label BINs of the company.
void AdjustReadTables(EstablishmentTables& t, const char* code, int32_t cvvBlock)
{
    if (cvvBlock == 1) {
        for (int i = 0; i < t.issuerCount; ++i) {
            char* r = TableRecord(t.issuers, kIssuerRecordWidth, i);
            r[46] = '0';
            r[48] = '0';
        }
    }
    for (int i = 0; i < t.aidCount; ++i) MoveAidTail(TableRecord(t.aids, kAidRecordWidth, i));
    t.privateLabelBins = LoadPrivateLabelBins(code, &t.privateLabelCount);
}

// The tables read replace the entry's, with the file's hash, version and stamps.
void InstallTables(CompanyTableEntry& entry, const EstablishmentTables& t, const uint8_t* hash,
                   const FileStamps& stamps, uint8_t oldLayout, int32_t cvvBlock)
{
    FreeEstablishmentTables(entry);
    entry.tables = t;
    std::memcpy(entry.tableHash, hash, sizeof entry.tableHash);
    std::memcpy(entry.loadedTableVersion, stamps.version, sizeof stamps.version);
    std::memcpy(entry.sentTableVersion, stamps.version, sizeof stamps.version);
    entry.lastLoadDate = stamps.date;
    entry.lastLoadTime = stamps.time;
    entry.oldLayout = oldLayout;
    entry.cvvCollectionBlock = cvvBlock;
}

// What follows from the new tables: the cipher sets, the product BINs, the multi-brand file, the
// registrations with the server and the company's acquirer settings.
void ApplyInstalledTables(CompanyTableEntry& entry, int32_t entryIndex, const ModuleTraits& traits, const char* code)
{
    // Cipher sets come from these tables only: a set of the tables replaced does not stay.
    ClearCipherSets(entry);
    if (entry.tables.cryptoCount > 0) ApplyCryptoTable(entry);
    if (traits.updatesProductBins) AtualizaProdutosBin(code, entryIndex);
    LoadCompanyBrandChoice(code, entry);
    SendRegistrations(entry);
    LoadCompanyAcquirerConfig(entry);
}

}  // namespace

int VerifyTableFile(const char* path, const char* companyCode)
{
    if (!path || !companyCode) return 0;
    uint8_t hash[kTableHashSize];
    CompanyTableEntry probe;
    std::memset(&probe, 0, sizeof probe);
    FileStamps stamps;
    const bool ok = ReadTableFile(path, companyCode, probe.tables, hash, &stamps) == FileRead::kGood;
    FreeEstablishmentTables(probe);
    return ok ? 1 : 0;
}

int CarregaTabelaControle(int32_t entryIndex)
{
    EstablishmentTable& all = Establishments();
    if (entryIndex < 0 || entryIndex >= all.count) return 0;
    CompanyTableEntry& entry = all.entries[entryIndex];
    const ModuleTraits& traits = Traits();
    char code[9];
    EntryCompanyCode(entry, code);

    char pathBuf[kPathMax];
    const char* base = nullptr;
    uint8_t oldLayout = 0;
    const char* path = FindTableFile(traits, code, pathBuf, sizeof pathBuf, &base, &oldLayout);
    if (!path) {
        Audit("CarregaTabelaControle", __LINE__, "Tabelas recusadas: codigo de empresa invalido");
        return 0;
    }

    uint8_t hash[kTableHashSize];
    CompanyTableEntry fresh;  // only its tables are used
    std::memset(&fresh, 0, sizeof fresh);
    std::memcpy(fresh.companyCode, entry.companyCode, sizeof fresh.companyCode);
    fresh.multiBrandFile = entry.multiBrandFile;
    fresh.directedBrands = entry.directedBrands;
    FileStamps stamps;
    const FileRead read = ReadTableFile(path, code, fresh.tables, hash, &stamps);
    if (read != FileRead::kGood) {
        FreeEstablishmentTables(fresh);
        // Told once per file and state (audit and operator), before a mismatching file is set aside.
        char reason[128];
        if (read == FileRead::kHashMismatch)
            std::snprintf(reason, sizeof reason, "Tabelas da empresa %s recusadas: hash da tabela nao confere", code);
        else if (!NV_PathExists(path))
            std::snprintf(reason, sizeof reason, "Tabelas da empresa %s: arquivo nao existe", code);
        else
            std::snprintf(reason, sizeof reason, "Tabelas da empresa %s recusadas: arquivo ilegivel ou registros invalidos",
                          code);
        ReportInstallationRefusal(path, reason, kAuditId, "CarregaTabelaControle", __FILE__, __LINE__);
        if (read == FileRead::kHashMismatch) DropTablesOnHashMismatch(entry, code, base);
        return 0;
    }
    ClearInstallationRefusal(path);

    const int32_t cvvBlock = CvvCollectionBlock(traits, code);
    AdjustReadTables(fresh.tables, code, cvvBlock);
    InstallTables(entry, fresh.tables, hash, stamps, oldLayout, cvvBlock);
    ApplyInstalledTables(entry, entryIndex, traits, code);
    return 1;
}
