// emv_files.cpp - generation of the EMV parameter files and its record helpers.
#include "emv_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "audit.h"
#include "aux_routines.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "module_config.h"
#include "multi_brand.h"
#include "nv_inifile.h"
#include "nv_path.h"
#include "routing_tables.h"
#include "server_core.h"
#include "table_files.h"

namespace {

// The folding of the EMV file lines into their hash: the module build's rule.
int LineHashRule()
{
    // Without module traits the L0503 rule applies. Generate clears the digest and folds its
    // records through this one function, so both steps follow the same rule.
    return Module().traits ? Module().traits->lineHashRule : kLineHashRuleL0503;
}

const char kAuditId[] = "corvanet/emv";
const char kRecords[] = "DadosDoEstabelecimento";
const char kGeneral[] = "Geral";
const char kAidSection[] = "Aid";
const char kDiscardedSection[] = "Aids_Descartados_Corvanet";
const char kCaKeySection[] = "CaKey";
const char kHashSection[] = "Hash";
inline constexpr size_t kPathMax = 300;
inline constexpr size_t kAidBuffer = 2179;
inline constexpr size_t kIccBuffer = 108;
inline constexpr size_t kIssuerBuffer = 75;
inline constexpr size_t kCaKeyBuffer = 564;
inline constexpr size_t kCryptoBuffer = 69;
// The AID value field spans positions 11 to 42 of the record; the next field starts at 43, so a
// larger limit would run into it.
inline constexpr int kAidValueMax = 32;
// The CA key value spans positions 33 to 528; position 529 already belongs to the next field.
inline constexpr int kModulusMax = 496;

// The company whose files are being built (for the issuer check).
CompanyTableEntry g_company = {};

void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kAuditId, function, __FILE__, line);
}

// A terminator counts as a non-digit, so a short text ends the scan. Callers that test from an
// offset check the length first, so that p lies inside the text.
bool IsDigits(const char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

int ModuleId()
{
    return Module().traits ? Module().traits->moduleId : 0;
}

// The key under [Hash] is the module id in four digits, 37 giving "0037". Generate writes the
// digest under this key and MatchesStoredHash reads it back, so both must build it here.
void ModuleHashKey(char out[16])
{
    std::snprintf(out, 16, "%04d", ModuleId() % 10000);
}

// A value read from the file: its characters, and '0' for positions it does not reach.
class Value {
public:
    // The buffer belongs to the caller and must outlive the object. Until Read succeeds the length
    // is 0 and At gives '0' for whatever offset is asked.
    Value(char* buffer, size_t size) : text_(buffer), size_(size) { text_[0] = '\0'; }
    bool Read(const char* path, const char* section, const char* key)
    {
        // A missing key yields the empty default, so Read returns false for it just as for an
        // empty value. The forced terminator below keeps strlen inside the buffer.
        NV_InifileGetString(section, key, "", text_, size_, path);
        text_[size_ - 1] = '\0';
        length_ = std::strlen(text_);
        return length_ > 0;
    }
    size_t Length() const { return length_; }
    const char* Text() const { return text_; }
    char At(size_t i) const { return i < length_ ? text_[i] : '0'; }
    // n characters from offset into out ('0' where the value ends).
    void Copy(char* out, size_t offset, size_t n) const
    {
        // No terminator is written: out is usually the middle of a record, where one would cut the
        // line. Callers that need a string, such as the one filling kind2, add it themselves.
        for (size_t i = 0; i < n; ++i) out[i] = At(offset + i);
    }

private:
    char* text_;
    size_t size_;
    size_t length_ = 0;
};

// Position p (1-based) of a record.
char* At(char* record, int p)
{
    return record + p - 1;
}

void Put(char* record, int p, const char* text)
{
    // Copies without the terminator, so the fields behind the text keep their contents.
    std::memcpy(At(record, p), text, std::strlen(text));
}

// The capability bytes of the AID record from the ICC record.
void CapabilityBytes(const Value& icc, char* record)
{
    struct Bit {
        int byte, mask, index;
    };
    // Each entry sets one mask in one of eight bytes when the ICC character at index is '1'. With
    // '1' at 2 and 4 and the other byte 0 flags off, byte 0 becomes 0x80 | 0x20, written as "A0".
    // An index past the end of the ICC text reads '0' and leaves its bit clear.
    static const Bit kBits[] = {
        {0, 0x80, 2},   {0, 0x40, 3},   {0, 0x20, 4},   {1, 0x80, 10},  {1, 0x40, 11},  {1, 0x20, 12},
        {1, 0x10, 13},  {2, 0x80, 18},  {2, 0x40, 19},  {2, 0x20, 20},  {2, 0x08, 22},  {3, 0x80, 67},
        {3, 0x40, 68},  {3, 0x20, 69},  {3, 0x10, 70},  {3, 0x08, 71},  {3, 0x04, 72},  {3, 0x02, 73},
        {3, 0x01, 74},  {4, 0x80, 75},  {5, 0x80, 83},  {5, 0x40, 84},  {5, 0x20, 85},  {5, 0x10, 86},
        {5, 0x02, 89},  {5, 0x01, 90},  {6, 0x80, 91},  {6, 0x40, 92},  {6, 0x20, 93},  {6, 0x10, 94},
        {7, 0x80, 99},  {7, 0x40, 100}, {7, 0x20, 101}, {7, 0x10, 102}, {7, 0x08, 103}, {7, 0x04, 104},
        {7, 0x02, 105}, {7, 0x01, 106},
    };
    int bytes[8] = {};
    for (const Bit& b : kBits)
        if (icc.At(size_t(b.index)) == '1') bytes[b.byte] |= b.mask;
    char hex[20];
    // Each snprintf also writes a terminator, which the next pair overwrites; the last one lands
    // at hex[16], inside the buffer.
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", unsigned(bytes[i]));
    // Bytes 0 to 2 fill positions 109 to 114 and bytes 3 to 7 fill 115 to 124, directly before the
    // ICC fields that start at 125.
    std::memcpy(At(record, 109), hex, 6);
    std::memcpy(At(record, 115), hex + 6, 10);
}

// The 284-character AID record (terminated).
void BuildAidRecord(const Value& aid, const Value& icc, const Value& terminal, int number, const char* establishment,
                    char record[kEmvAidRecordLength + 1])
{
    // Positions that no later step writes stay '0', so this fill has to come before all the
    // fields.
    std::memset(record, '0', kEmvAidRecordLength);
    record[kEmvAidRecordLength] = '\0';
    Put(record, 1, "2841");
    Put(record, 5, "02");
    // This is the number of the AID in the source file, not its place among the accepted ones. The
    // field has two characters, so only the last two digits of a longer number remain.
    PutNumberField('0', record, 7, 2, number);
    // Offsets 2 and 3 of the AID text give the length of the value in characters, and the value
    // starts at offset 4. With "14" the record gets "07" at position 9 and 14 characters from
    // position 11. Generate has already checked that these are digits and that the value lies
    // within the text.
    const int count = AtoiN(aid.Text() + 2, 2);
    PutNumberField('0', record, 9, 2, count / 2);
    // Of an overlong value the last 32 characters are kept: for 40, copying starts at offset 4 +
    // 40 - 32 = 12.
    const int take = count > kAidValueMax ? kAidValueMax : count;
    aid.Copy(At(record, 11), size_t(4 + count - take), size_t(take));
    aid.Copy(At(record, 43), 172, 2);
    aid.Copy(At(record, 45), 36, 16);
    Put(record, 61, "03");
    aid.Copy(At(record, 63), 64, 12);
    terminal.Copy(At(record, 75), 180, 3);
    terminal.Copy(At(record, 78), 176, 3);
    Put(record, 81, "2");
    // At most 15 characters go to positions 82 to 96; a shorter or empty code leaves the rest '0'.
    const size_t e = strnlen(establishment, 15);
    std::memcpy(At(record, 82), establishment, e);
    CapabilityBytes(icc, record);
    icc.Copy(At(record, 125), 26, 2);
    icc.Copy(At(record, 127), 56, 10);
    icc.Copy(At(record, 137), 36, 20);
    aid.Copy(At(record, 161), 60, 4);
    // Index 164 is position 165, the one between the four characters at 161 and the blanks that
    // start at 166.
    record[164] = icc.At(66);
    std::memset(At(record, 166), ' ', 31);
    aid.Copy(At(record, 197), 76, 40);
    ReplaceTrailingFF(record, 197, 40);
    aid.Copy(At(record, 237), 116, 40);
    ReplaceTrailingFF(record, 237, 40);
    // Sixteen hexadecimal characters become the eight bytes at positions 277 to 284. Where the AID
    // text ends early Copy supplies '0', which gives a zero byte, and the loop below then ends the
    // record there; a record without these values is 276 characters long.
    char hex[17];
    aid.Copy(hex, 156, 16);
    hex[16] = '\0';
    HexToBytesAt(277, hex, record, 8);
    // The packed values are bytes in a line of an ini file: the record ends at the first one a
    // line cannot hold, a line break as well as a zero byte, so the line is never refused whole.
    for (int p = 277; p <= int(kEmvAidRecordLength); ++p) {
        char& c = *At(record, p);
        if (c == '\0' || c == '\r' || c == '\n') {
            c = '\0';
            break;
        }
    }
}

// The 611-character CA key record (terminated).
void BuildCaKeyRecord(const Value& key, const char* cipher, char record[kEmvCaKeyRecordLength + 1])
{
    std::memset(record, '0', kEmvCaKeyRecordLength);
    record[kEmvCaKeyRecordLength] = '\0';
    Put(record, 1, "6112");
    Put(record, 5, "0201");
    key.Copy(At(record, 9), 501, 10);
    key.Copy(At(record, 19), 0, 2);
    Put(record, 21, "001");
    key.Copy(At(record, 24), 511, 2);
    // The value length takes three digits here, at offsets 2 to 4, and the value starts at offset
    // 5. For "256" the record gets "128" at position 30 and 256 characters from position 33;
    // beyond 496 the last 496 are kept.
    const int count = AtoiN(key.Text() + 2, 3);
    PutNumberField('0', record, 30, 3, count / 2);
    const int take = count > kModulusMax ? kModulusMax : count;
    key.Copy(At(record, 33), size_t(5 + count - take), size_t(take));
    char kind2[3];
    key.Copy(kind2, 513, 2);
    kind2[2] = '\0';
    // Only the last digit counts, so "13" gives 3, and text that is not two digits gives 0. The
    // result must stay a single digit because it is added to '0' below.
    const int kind = IsDigits(kind2, 2) ? AtoiN(kind2, 2) % 10 : 0;
    *At(record, 529) = char('0' + kind);
    key.Copy(At(record, 530), 515, 48);
    // GetCardCryptoTable leaves zero bytes in a slot that no entry filled. Copying them would end
    // the record early, so such a slot is skipped and positions 578 to 611 stay '0'.
    auto filled = [](const char* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (p[i] == '\0') return false;
        return true;
    };
    // Kind 3 takes the 32-character slot, which ends exactly at position 611. Kind 2 takes the
    // 16-character slot, aligned to the same end, so positions 580 to 595 remain '0'.
    if (kind == 3 && filled(cipher + 6, 32)) {
        std::memcpy(At(record, 578), cipher + 3, 2);
        std::memcpy(At(record, 580), cipher + 6, 32);
    } else if (kind == 2 && filled(cipher + 42, 16)) {
        std::memcpy(At(record, 578), cipher + 39, 2);
        std::memcpy(At(record, 596), cipher + 42, 16);
    }
}

// Batch writes of the file being built.
class BuiltFile {
public:
    // The path is kept as a pointer and must outlive the object. The write policy set here stays
    // on that path until End puts the other one back.
    explicit BuiltFile(const char* path) : path_(path) { NV_InifileConfigurePath(path_, NV_INIFILE_MODE_WRITE_POLICY, 2); }
    // A refused line is audited and spoils the file: Commit then writes nothing.
    bool Write(const char* section, const char* key, const char* value)
    {
        if (NV_InifileWriteString(section, key, value, path_)) return true;
        // The flag stays set until the end, so Generate can ignore the result of each Write and
        // rely on Commit.
        refused_ = true;
        char text[96];
        std::snprintf(text, sizeof text, "Registro recusado no arquivo EMV [%s] %s", section, key);
        Audit("BuildEmvParameterFiles", __LINE__, text);
        return false;
    }
    // Writes what is pending; false when a line was refused or the file could not be written.
    bool Commit()
    {
        if (refused_) {
            Drop();
            return false;
        }
        // End runs before the result is looked at, so the write policy is restored after a failed
        // flush too.
        const NV_RESULT rc = NV_InifileCacheFlushEx(path_, 1);
        End();
        return rc == NV_SUCCESS;
    }
    void Drop()
    {
        NV_InifileCacheFlushEx(path_, 2);
        End();
    }
    ~BuiltFile()
    {
        // Covers the early returns of Generate: an error or an unchanged digest leaves without
        // Commit, and the pending lines are discarded here.
        if (open_) Drop();
    }
    // A copy would drop the pending lines and reset the policy of the same path a second time.
    BuiltFile(const BuiltFile&) = delete;
    BuiltFile& operator=(const BuiltFile&) = delete;

private:
    void End()
    {
        if (!open_) return;
        NV_InifileConfigurePath(path_, NV_INIFILE_MODE_WRITE_POLICY, 1);
        open_ = false;
    }
    const char* path_;
    bool open_ = true;
    bool refused_ = false;
};

// "DDMMYYYY" and the next version of the day after the version in geral.emv.
void NextVersion(const char* geral, char out[11])
{
    std::time_t now = std::time_t(NowSeconds());
    struct tm t = {};
    localtime_r(&now, &t);
    char today[16];
    // The remainders bound each number to its width, so the date is exactly the eight characters
    // compared below.
    std::snprintf(today, sizeof today, "%02d%02d%04d", t.tm_mday % 100, (t.tm_mon + 1) % 100, (t.tm_year + 1900) % 10000);
    char old[32] = "";
    NV_InifileGetString(kGeneral, "VersaoTabela", "", old, sizeof old, geral);
    unsigned sequence = 1;
    // With "07" stored after today's date the next sequence is 8, and after "99" it wraps to "00".
    // A version of another day, or one of another form, restarts at "01".
    if (std::strlen(old) == 10 && std::memcmp(old, today, 8) == 0 && IsDigits(old + 8, 2))
        sequence = unsigned(AtoiN(old + 8, 2) + 1) % 100;
    std::snprintf(out, 11, "%.8s%02u", today, sequence);
}

const char* EmpresaPath(char* out, size_t size, const char* company, const char* name)
{
    char relative[kPathMax];
    // A null name gives the company's directory itself, without a trailing slash.
    std::snprintf(relative, sizeof relative, "config/empresas/%s%s%s", company, name ? "/" : "", name ? name : "");
    return ConfigFilePath(out, size, relative);
}

int Generate(const char* company, const char* establishment, const char* source, int keepAll)
{
    char builtBuf[kPathMax], targetBuf[kPathMax], geralBuf[kPathMax];
    const char* built = EmpresaPath(builtBuf, sizeof builtBuf, company, "corvanet.tmp");
    const char* target = EmpresaPath(targetBuf, sizeof targetBuf, company, "corvanet.emv");
    const char* geral = EmpresaPath(geralBuf, sizeof geralBuf, company, "geral.emv");
    if (!built || !target || !geral) return kEmvNoTerminal;
    // Pending lines and the file of an earlier run go first; otherwise records that the new run
    // does not rewrite could survive in it.
    NV_InifileCacheFlushEx(built, 2);
    if (NV_PathExists(built)) NV_PathRemove(built);
    uint8_t digest[kLineHashSize];
    ClearLineHashBy(LineHashRule(), digest);

    char terminalBuf[kTerminalRecordWidth + 1];
    Value terminal(terminalBuf, sizeof terminalBuf);
    if (!terminal.Read(source, kRecords, "Terminal")) return kEmvNoTerminal;
    char cipher[kCardCryptoRecordSize];
    GetCardCryptoTable(cipher, source);
    const int aids = NV_InifileGetInt(kGeneral, "NumeroAid", 0, source);
    if (aids <= 0) return kEmvNoAid;

    BuiltFile file(built);
    // Static, so calls share this buffer; the module mutex must be held for the whole generation.
    static char aidBuf[kAidBuffer];
    char iccBuf[kIccBuffer];
    // One buffer serves both kinds of record, so it has the size of the longer one, the CA key
    // record.
    char key[32], record[kEmvCaKeyRecordLength + 1];
    int accepted = 0;
    for (int i = 1; i <= aids && i <= 999; ++i) {
        Value aid(aidBuf, sizeof aidBuf);
        std::snprintf(key, sizeof key, "Aid_%03d", i);
        // The declared length must fit the text: "14" needs at least 4 + 14 = 18 characters. One
        // bad or missing entry ends the whole generation.
        if (!aid.Read(source, kRecords, key) || aid.Length() < 4 || !IsDigits(aid.Text() + 2, 2) ||
            4 + size_t(AtoiN(aid.Text() + 2, 2)) > aid.Length())
            return kEmvMissingAid;
        // Without keepAll an AID needs an enabled issuer and a value of more than 10 characters:
        // "10" is discarded, "14" can stay.
        const bool keep = keepAll || (HasEnabledIssuer(source, aid.Text()) && AtoiN(aid.Text() + 2, 2) > 10);
        std::snprintf(key, sizeof key, "%02d", i);
        if (!keep) {
            // A discarded AID is listed under its source number but neither counted nor folded
            // into the digest, so a change to its value alone does not cause a new version.
            file.Write(kDiscardedSection, key, aid.Text() + 4);
            continue;
        }
        ++accepted;
        Value icc(iccBuf, sizeof iccBuf);
        // Finds the ICC record whose first two digits equal the AID's number. The entries must be
        // numbered without gaps, because the first missing one ends the search with an error.
        for (int j = 1;; ++j) {
            char iccKey[16];
            std::snprintf(iccKey, sizeof iccKey, "Icc_%03d", j);
            if (j > 999 || !icc.Read(source, kRecords, iccKey)) return kEmvMissingIcc;
            if (IsDigits(icc.Text(), 2) && AtoiN(icc.Text(), 2) == i) break;
        }
        BuildAidRecord(aid, icc, terminal, i, establishment, record);
        // Accepted AIDs are numbered without gaps: if only Aid_003 is kept, its key is "01" while
        // its record still carries "03".
        std::snprintf(key, sizeof key, "%02d", accepted);
        file.Write(kAidSection, key, record);
        HashConfigLineBy(LineHashRule(), digest, record, 1);
    }
    std::snprintf(key, sizeof key, "%d", accepted);
    file.Write(kGeneral, "NumeroAid", key);

    const int keys = NV_InifileGetInt(kGeneral, "NumeroCaKey", 0, source);
    if (keys <= 0) return kEmvNoCaKey;
    char caBuf[kCaKeyBuffer];
    for (int i = 1; i <= keys && i <= 999; ++i) {
        Value ca(caBuf, sizeof caBuf);
        std::snprintf(key, sizeof key, "CaKey_%03d", i);
        if (!ca.Read(source, kRecords, key) || ca.Length() < 5 || !IsDigits(ca.Text() + 2, 3) ||
            5 + size_t(AtoiN(ca.Text() + 2, 3)) > ca.Length())
            return kEmvMissingCaKey;
        BuildCaKeyRecord(ca, cipher, record);
        std::snprintf(key, sizeof key, "%02d", i);
        file.Write(kCaKeySection, key, record);
        HashConfigLineBy(LineHashRule(), digest, record, 2);
    }
    std::snprintf(key, sizeof key, "%d", keys);
    file.Write(kGeneral, "NumeroCaKey", key);

    char hex[65];
    DigestToHex(digest, hex);
    // Nothing changed: the files stay. geral.emv is asked too, so that one whose write failed
    // after the EMV file went in place is written again by the next generation.
    if (MatchesStoredHash(target, hex) && MatchesStoredHash(geral, hex)) return 0;
    char version[11];
    // Asked only once the digest is known to differ, so an unchanged generation uses up no version
    // number.
    NextVersion(geral, version);
    char hashKey[16];
    ModuleHashKey(hashKey);
    file.Write(kHashSection, hashKey, hex);
    file.Write(kGeneral, "VersaoTabela", version);
    if (!file.Commit()) return kEmvRenameFailed;
    // What the ini cache holds for the old file is settled before the rename puts another file
    // under that path.
    NV_InifileCacheFlushEx(target, 1);
    if (NV_PathRename(built, target, NV_PATH_RENAME_REPLACE) != NV_SUCCESS) return kEmvRenameFailed;
    NV_FileClearAttributes(geral);
    // Both values go in with one rewrite, or neither does.
    BuiltFile companion(geral);
    companion.Write(kHashSection, hashKey, hex);
    companion.Write(kGeneral, "VersaoTabela", version);
    return companion.Commit() ? 0 : kEmvRenameFailed;
}

}  // namespace

int BuildEmvParameterFiles(const char* companyCode, const char* establishmentCode, int source, int keepAll)
{
    // The code becomes part of a directory path and eight characters of it are copied below, so it
    // is checked before either use.
    if (!IsValidCompanyCode(companyCode)) return kEmvNoTerminal;
    char dirBuf[kPathMax], sourceBuf[kPathMax];
    const char* dir = EmpresaPath(dirBuf, sizeof dirBuf, companyCode, nullptr);
    if (!dir || NV_PathMkdirEx(dir, 1, 0700) != NV_SUCCESS) return kEmvNoTerminal;
    const char* from = TableFileOf(sourceBuf, sizeof sourceBuf, companyCode, source == kEmvSourceIni ? "ini" : "tmp");
    if (!from) return kEmvNoTerminal;
    // HasEnabledIssuer judges issuers by this shared entry. It is cleared and loaded before
    // Generate so that nothing of the previous company remains.
    std::memset(&g_company, 0, sizeof g_company);
    std::memcpy(g_company.companyCode, companyCode, 8);
    LoadCompanyBrandChoice(companyCode, g_company);
    const int rc = Generate(companyCode, establishmentCode ? establishmentCode : "", from, keepAll);
    if (rc != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "Arquivos EMV nao gerados (%d)", rc);
        Audit("BuildEmvParameterFiles", __LINE__, text);
    }
    return rc;
}

int BuildEmvFilesOf(const CompanyTableEntry& entry)
{
    char company[9];
    EntryCompanyCode(entry, company);
    // Stays empty without a company record or module block. The block is copied at its full size,
    // hence the extra byte for the terminator.
    char establishment[kModuleBlockSize + 1] = "";
    if (entry.companyRecord) {
        if (const uint8_t* block = CompanyRecordModuleBlock(entry.companyRecord, ModuleId())) {
            std::memcpy(establishment, block, kModuleBlockSize);
            establishment[kModuleBlockSize] = '\0';
        }
    }
    return BuildEmvParameterFiles(company, establishment, kEmvSourceIni, entry.emvFallback.discardAidsDisabled);
}

void GetCardCryptoTable(char out[kCardCryptoRecordSize], const char* tableFile)
{
    // Zero bytes mark an unfilled slot, which is what BuildCaKeyRecord tests for.
    std::memset(out, 0, kCardCryptoRecordSize);
    if (!tableFile) return;
    const int n = NV_InifileGetInt(kGeneral, "NumeroTabCripto", 0, tableFile);
    char buffer[kCryptoBuffer];
    for (int i = 1; i <= n && i <= 99; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "Tabela_%02u", unsigned(i) % 100u);
        Value entry(buffer, sizeof buffer);
        // An absent or malformed entry is skipped and the search goes on; when several entries fit
        // the same slot, the last one wins.
        if (!entry.Read(tableFile, kRecords, key) || entry.Length() < 12 || !IsDigits(entry.Text() + 10, 2)) continue;
        const int length = AtoiN(entry.Text() + 10, 2);
        // The flag and the declared length must agree, and the text must hold 12 characters plus
        // the key: 28 for a 16-character key, 44 for a 32-character one.
        if (entry.At(6) == '1' && length == 16 && entry.Length() >= 28) {
            std::memcpy(out + 39, entry.Text(), 2);
            std::memcpy(out + 42, entry.Text() + 12, 16);
        } else if (entry.At(2) == '1' && length == 32 && entry.Length() >= 44) {
            std::memcpy(out + 3, entry.Text(), 2);
            std::memcpy(out + 6, entry.Text() + 12, 32);
        }
    }
}

int HasEnabledIssuer(const char* tableFile, const char* aidValue)
{
    if (!tableFile || !aidValue || std::strlen(aidValue) < 2) return 0;
    const int n = NV_InifileGetInt(kGeneral, "NumeroIssuers", 0, tableFile);
    char buffer[kIssuerBuffer];
    for (int i = 1; i <= n && i <= 99; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "Issuer_%02u", unsigned(i) % 100u);
        Value issuer(buffer, sizeof buffer);
        // Unlike the cipher entries, the issuers end at the first gap in their numbering.
        if (!issuer.Read(tableFile, kRecords, key)) break;
        // Offsets 72 and 73 name the issuer's AID; they are the last two characters that the
        // 75-byte buffer can hold beside its terminator.
        if (issuer.At(72) != aidValue[0] || issuer.At(73) != aidValue[1]) continue;
        const char code[3] = {issuer.At(0), issuer.At(1), '\0'};
        // Codes "10" and "35" count as enabled without asking the company's choice. For the others
        // the answer depends on g_company, so the company must be loaded first.
        if (std::strcmp(code, "10") == 0 || std::strcmp(code, "35") == 0 || IsIssuerUsable(g_company, issuer.Text()))
            return 1;
    }
    return 0;
}

int MatchesStoredHash(const char* file, const char* digest)
{
    if (!file || !digest || !NV_PathExists(file)) return 0;
    char key[16], stored[80] = "";
    ModuleHashKey(key);
    NV_InifileGetString(kHashSection, key, "", stored, sizeof stored, file);
    // An absent or empty stored value does not match, whatever the digest.
    return stored[0] && std::strcmp(stored, digest) == 0 ? 1 : 0;
}

void PutNumberField(int fill, char* record, int position, int width, long number)
{
    if (!record || width <= 0) return;
    char digits[32];
    const int n = std::snprintf(digits, sizeof digits, "%ld", number);
    const char f = char(fill < 0 ? -fill : fill);
    char* at = record + position - 1;
    std::memset(at, f, size_t(width));
    // With width 2 and fill '0', 7 becomes "07" and 123 becomes "23"; with fill -' ' and width 5,
    // 42 becomes "42" and three blanks.
    const int take = n > width ? width : n;
    const char* from = digits + (n - take);
    if (fill < 0) std::memcpy(at, from, size_t(take));
    else std::memcpy(at + width - take, from, size_t(take));
}

void HexToBytesAt(int position, const char* hex, char* record, int count)
{
    for (int i = 0; i < count; ++i) {
        uint8_t byte = 0;
        // A pair that cannot be converted is stored as a zero byte, and the conversion continues
        // with the next pair.
        if (AsciiToBcd(&byte, hex + 2 * i, 2) != NV_SUCCESS) byte = 0;
        record[position - 1 + i] = char(byte);
    }
}

void ReplaceTrailingFF(char* record, int start, int length)
{
    char* p = record + start - 1;
    // Walks back in pairs and stops at the first that is not "FF": "A0FFFF" becomes "A00000",
    // while "FFA0" stays. Lowercase "ff" is not replaced.
    for (int end = length; end >= 2; end -= 2) {
        if (p[end - 2] != 'F' || p[end - 1] != 'F') break;
        p[end - 2] = p[end - 1] = '0';
    }
}
