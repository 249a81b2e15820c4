// emv_parameter_files.cpp - the EMV parameter files of a company (see emv_parameter_files.h).
#include "emv_parameter_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "context.h"
#include "utilities.h"
#include "base_directory.h"
#include "installation_refusals.h"
#include "nv_inifile.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_string.h"
#include "trn_parameters.h"
#include "server_core.h"
#include "tvodravo.h"

namespace {

// Builds a company's EMV table and version files from its table 061, with a built-in ini file
// filling the gaps, and keeps the finished records in the company's AcquirerTables.
// GenerateEmvFiles drives the work: one pass per record kind reads, pads and completes a record,
// then sends it to the work file, the running hash and memory. Afterwards the work file is
// compared with the installed table, and a difference leads to a new version stamp and a rename.
// The field setters write into fixed-width records that Pad must already have filled to full
// width.
const char kSourceSection[] = "DadosDoEstabelecimento";
const char kGeneral[] = "Geral";
const char kAidSection[] = "Aid";
const char kCaKeySection[] = "CaKey";
const char kHashSection[] = "Hash";
const char kBuiltInSection[] = "Padrao";
const char kNetwork[] = "04";
constexpr int kCountMax = 65535;  // the in-memory counts are 16-bit

// The arrays hold the record width plus a terminator, the same size as the record buffers in
// GenerateEmvFiles, so a whole array can be copied there with its terminator.
struct BuiltInRecords {
    char aid[kAidRecordSize + 1];
    char cakey[2][kCaKeyRecordSize + 1];
};

// Has no failure result: a missing file is reported to the operator and the generation goes on
// with empty records, which Pad later turns into rows of '0'.
void ReadBuiltIns(BuiltInRecords* r)
{
    const char* path = ResolveBasePath(kEmvBuiltInPath);
    // Without the file the built-in records are padding: the operator is told (once per state).
    if (!NV_PathExists(path))
        ReportInstallationRefusal(path, "arquivo nao existe: AID e chaves padrao vazios", "tvodravo", "GeraArquivosEmv",
                                  __FILE__, __LINE__);
    else
        ClearInstallationRefusal(path);
    NV_InifileGetString(kBuiltInSection, "Aid", "", r->aid, sizeof r->aid, path);
    NV_InifileGetString(kBuiltInSection, "CaKey_01", "", r->cakey[0], sizeof r->cakey[0], path);
    NV_InifileGetString(kBuiltInSection, "CaKey_02", "", r->cakey[1], sizeof r->cakey[1], path);
}

// Pads the terminated record with '0' to its width.
void Pad(char* record, size_t width)
{
    // The record buffer needs width + 1 bytes. A 280-character text in a 284-wide record gets four
    // '0' at its end; an empty one becomes 284 of them.
    const size_t n = strnlen(record, width);
    std::memset(record + n, '0', width - n);
    record[width] = '\0';
}

// The tables own the buffer. Pointer and count are cleared together, so a reader cannot find a
// count without records behind it.
void ClearAids(AcquirerTables& t)
{
    if (t.aids) NV_MemFree(t.aids);
    t.aids = nullptr;
    t.aid_count = 0;
}

void ClearCaKeys(AcquirerTables& t)
{
    if (t.cakeys) NV_MemFree(t.cakeys);
    t.cakeys = nullptr;
    t.cakey_count = 0;
}

// Used on the failure exits after the AID pass, so the company is not left with fresh AID records
// beside old or half-filled keys.
void ClearBoth(AcquirerTables& t)
{
    ClearAids(t);
    ClearCaKeys(t);
}

// The count of a table file (0 when missing, not a number or out of range).
int Count(const char* key, const char* path)
{
    // Returning 0 for an unusable count makes SameEmvTables report a difference, so a missing or
    // damaged installed table is replaced. A count of 65536 is over the limit and gives 0 too.
    const int n = NV_InifileGetInt(kGeneral, key, 0, path);
    return n > 0 && n <= kCountMax ? n : 0;
}

// The width is a minimum: 7 gives "07" and 123 gives "123". The modulo bounds the length for the
// 16-byte buffer and leaves the numbers up to kCountMax unchanged.
void RecordKey(int number, char key[16])
{
    std::snprintf(key, 16, "%02d", number % 100000);
}

// The records of a section of a table file, keys 01 to count.
std::vector<std::string> ReadRecords(const char* path, const char* section, int count, size_t width)
{
    std::vector<std::string> records;
    // Room for one character beyond the width, besides the terminator, lets an overlong stored
    // value still differ from a record of the right width.
    std::vector<char> value(width + 2);
    for (int i = 1; i <= count; ++i) {
        char key[16];
        RecordKey(i, key);
        NV_InifileGetString(section, key, "", value.data(), value.size(), path);
        records.emplace_back(value.data());
    }
    return records;
}

// Looks in one direction and ignores order. An empty fresh list gives true, which is why
// SameEmvTables turns away zero counts before calling it.
bool AllFound(const std::vector<std::string>& installed, const std::vector<std::string>& fresh)
{
    for (const std::string& record : fresh) {
        bool found = false;
        for (const std::string& other : installed) {
            if (other == record) {
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

// The version of this generation: today and the day's next sequence after the version file's.
void NextVersion(const char* versionPath, char out[11])
{
    char today[9];
    today_ddmmyyyy(today);
    char current[32] = "";
    NV_InifileGetString(kGeneral, "VersaoTabela", "", current, sizeof current, versionPath);
    int sequence = 1;
    // The sequence goes on only when the stored version has the full ten characters and starts
    // with today's date; otherwise the day starts at 01. Today's version ending in 07 gives 08,
    // and 99 gives (99 + 1) % 100, so 00.
    if (std::strlen(current) == 10 && std::memcmp(current, today, 8) == 0) {
        const int last = (current[8] >= '0' && current[8] <= '9' ? current[8] - '0' : 0) * 10 +
                         (current[9] >= '0' && current[9] <= '9' ? current[9] - '0' : 0);
        sequence = (last + 1) % 100;
    }
    std::snprintf(out, 11, "%.8s%02u", today, unsigned(sequence) % 100u);
}

}  // namespace

int EmvFilePath(const char* companyCode, const char* name, char* out, size_t size)
{
    // Emptying the path first covers the early returns, so a caller that ignores the result does
    // not open a stale path.
    if (size) out[0] = '\0';
    char code[9] = {};
    if (!companyCode || !name) return 0;
    // A company code may fill its 8 bytes without a terminator; copying at most 8 into the zeroed
    // 9-byte array supplies one.
    std::memcpy(code, companyCode, strnlen(companyCode, 8));
    if (!IsValidCompanyCode(code)) return 0;
    const int n = std::snprintf(out, size, "%s/%s/%s", ResolveBasePath(kBankCompaniesDir), code, name);
    // A cut path could name a different file, so truncation counts as failure. An empty name is
    // accepted and gives the directory itself, which GenerateEmvFiles uses for its mkdir.
    if (n < 0 || size_t(n) >= size) {
        if (size) out[0] = '\0';
        return 0;
    }
    return 1;
}

// The caller must ensure that the record reaches position + width - 1; no terminator is written,
// so the neighbouring fields stay as they are. With width 2 and fill '0', "7" becomes "07" and
// "123" becomes "23"; with width 4 and fill -' ', "AB" is followed by two blanks.
void SetFieldText(char* record, int position, int width, int fill, const char* text, size_t length)
{
    if (!record || position < 1 || width <= 0) return;
    char* field = record + position - 1;
    // The sign of fill carries only the alignment, so the character written is its absolute value.
    // A null text leaves the field filled with it.
    std::memset(field, std::abs(fill), size_t(width));
    if (!text) return;
    if (length > size_t(width)) {
        text += length - size_t(width);
        length = size_t(width);
    }
    std::memcpy(fill > 0 ? field + (size_t(width) - length) : field, text, length);
}

void SetFieldString(char* record, int position, int width, int fill, const char* text)
{
    SetFieldText(record, position, width, fill, text, text ? std::strlen(text) : 0);
}

// A minus sign counts as ordinary text: -5 in a field of width 4 filled with '0' becomes "00-5".
void SetFieldNumber(char* record, int position, int width, int fill, long number)
{
    char text[32];
    std::snprintf(text, sizeof text, "%ld", number);
    SetFieldString(record, position, width, fill, text);
}

int EmvFileExists(const CompanyTableEntry* entry)
{
    char path[NV_FILE_PATH_MAX + 1];
    if (!entry || !EmvFilePath(entry->companyCode, kEmvTableFileName, path, sizeof path)) return 0;
    return NV_PathExists(path);
}

int SameEmvTables(const char* installedPath, const char* newPath)
{
    if (!installedPath || !newPath) return 0;
    const int aids = Count("NumeroAid", installedPath);
    const int cakeys = Count("NumeroCaKey", installedPath);
    // The counts are compared before any record is read. Zero has to fail here, since two empty
    // lists would otherwise pass as equal and a first table would not be installed.
    if (aids == 0 || cakeys == 0 || aids != Count("NumeroAid", newPath) || cakeys != Count("NumeroCaKey", newPath))
        return 0;
    if (!AllFound(ReadRecords(installedPath, kAidSection, aids, kAidRecordSize),
                  ReadRecords(newPath, kAidSection, aids, kAidRecordSize)))
        return 0;
    return AllFound(ReadRecords(installedPath, kCaKeySection, cakeys, kCaKeyRecordSize),
                    ReadRecords(newPath, kCaKeySection, cakeys, kCaKeyRecordSize))
               ? 1
               : 0;
}

// Replaces the in-memory tables while the files are being built, before the outcome is known. A
// failure in the AID pass drops the AID records; a later one drops both kinds. When the content
// proves unchanged, the new buffers stay in memory and just the work file goes.
int GenerateEmvFiles(CompanyTableEntry* entry)
{
    if (!entry) return kEmvNoMemory;
    char work[NV_FILE_PATH_MAX + 1], table[NV_FILE_PATH_MAX + 1], version[NV_FILE_PATH_MAX + 1];
    char source[NV_FILE_PATH_MAX + 1], directory[NV_FILE_PATH_MAX + 1];
    // The paths are resolved before anything is touched, so an invalid company code leaves files
    // and memory as they were.
    if (!EmvFilePath(entry->companyCode, kEmvWorkFileName, work, sizeof work) ||
        !EmvFilePath(entry->companyCode, kEmvTableFileName, table, sizeof table) ||
        !EmvFilePath(entry->companyCode, kEmvVersionFileName, version, sizeof version) ||
        !EmvFilePath(entry->companyCode, "", directory, sizeof directory) ||
        !TableFilePath(entry->companyCode, kTableEmv, ".ini", source, sizeof source))
        return kEmvMoveFailed;
    NV_PathMkdir(ResolveBasePath(kBankCompaniesDir), 1);
    NV_PathMkdir(directory, 1);
    // Ini writes add to an existing file. Records left by a run that stopped at a missing AID or
    // key would otherwise mix with the new ones.
    NV_PathRemove(work);

    BuiltInRecords builtIn;
    ReadBuiltIns(&builtIn);
    AcquirerTables& t = entry->tables;
    // Once a write fails this stays false, and the && in the later steps skips the remaining
    // writes to the work file.
    bool written = true;

    // AID records.
    int n = NV_InifileGetInt(kGeneral, "NumeroAid", 0, source);
    // Without a count, one record is made; the default in the read below then supplies the
    // built-in application.
    if (n <= 0) n = 1;
    char* aids = n <= kCountMax ? static_cast<char*>(NV_MemMalloc(size_t(n) * kAidRecordSize)) : nullptr;
    if (!aids) {
        ClearAids(t);
        return kEmvNoMemory;
    }
    // From here the table owns the new buffer, so the failure exits below release it through
    // ClearAids.
    ClearAids(t);
    t.aids = aids;
    t.aid_count = uint16_t(n);
    uint8_t hash[32] = {};
    for (int i = 1; i <= n; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "Aid_%02d", i);
        char record[kAidRecordSize + 1];
        NV_InifileGetString(kSourceSection, key, builtIn.aid, record, sizeof record, source);
        // The built-in record is the default of the read, so finding it among several records is
        // taken as a missing key. With a count of 1 it is the intended fallback.
        if (n > 1 && std::strcmp(record, builtIn.aid) == 0) {
            DebugPrint("Empresa %.8s: registro AID %02d ausente", entry->companyCode, i);
            ClearAids(t);
            return kEmvAidMissing;
        }
        Pad(record, kAidRecordSize);
        // The padding had to come first, so that these positions exist even in a short record. The
        // network goes to positions 5-6 and the record's number to 7-8, where record 3 gets "03".
        SetFieldText(record, 5, 2, '0', kNetwork, 2);
        SetFieldNumber(record, 7, 2, '0', i);
        // Positions 82 to 96 take the establishment, left-aligned and blank-filled; the length is
        // bounded at 15 because the field may lack a terminator.
        SetFieldText(record, 82, 15, -' ', entry->establishment, strnlen(entry->establishment, 15));
        RecordKey(i, key);
        written = written && NV_InifileWriteString(kAidSection, key, record, work) == 1;
        NV_XorWithTextDigest(1, record, hash);
        // In memory the records lie back to back without terminators: record 3 starts at 2 * 284 =
        // 568.
        std::memcpy(aids + size_t(i - 1) * kAidRecordSize, record, kAidRecordSize);
    }
    written = written && NV_InifileWriteInt(kGeneral, "NumeroAid", n, work) == 1;

    // CA key records.
    int m = NV_InifileGetInt(kGeneral, "NumeroCaKey", 0, source);
    // Two is the number of built-in keys, so a table without a count gets exactly those.
    if (m <= 0) m = 2;
    char* cakeys = m <= kCountMax ? static_cast<char*>(NV_MemMalloc(size_t(m) * kCaKeyRecordSize)) : nullptr;
    if (!cakeys) {
        ClearBoth(t);
        return kEmvNoMemory;
    }
    ClearCaKeys(t);
    t.cakeys = cakeys;
    t.cakey_count = uint16_t(m);
    for (int i = 1; i <= m; ++i) {
        char key[24];
        std::snprintf(key, sizeof key, "CaKey_%02d", i);
        char record[kCaKeyRecordSize + 1];
        NV_InifileGetString(kSourceSection, key, "", record, sizeof record, source);
        if (!record[0]) {
            // Up to two records can fall back on the built-in keys. Refusing larger counts also
            // keeps i - 1 within the two entries of builtIn.cakey.
            if (m > 2) {
                DebugPrint("Empresa %.8s: chave CA %02d ausente", entry->companyCode, i);
                ClearBoth(t);
                return kEmvCaKeyMissing;
            }
            std::memcpy(record, builtIn.cakey[i - 1], sizeof record);
        }
        Pad(record, kCaKeyRecordSize);
        SetFieldText(record, 5, 2, '0', kNetwork, 2);
        SetFieldNumber(record, 7, 2, '0', i);
        RecordKey(i, key);
        written = written && NV_InifileWriteString(kCaKeySection, key, record, work) == 1;
        NV_XorWithTextDigest(0, record, hash);
        std::memcpy(cakeys + size_t(i - 1) * kCaKeyRecordSize, record, kCaKeyRecordSize);
    }
    written = written && NV_InifileWriteInt(kGeneral, "NumeroCaKey", m, work) == 1;

    // A work file that could not be written whole never takes the installed table's place.
    if (!written) {
        DebugPrint("Empresa %.8s: arquivo %s incompleto", entry->companyCode, kEmvWorkFileName);
        NV_PathRemove(work);
        ClearBoth(t);
        return kEmvMoveFailed;
    }
    // Compared before a version is taken, so that unchanged content does not use up a sequence
    // number or announce a table the terminals already have.
    if (SameEmvTables(table, work) == 1) {
        NV_PathRemove(work);
        return kEmvOk;
    }

    char versionText[11];
    NextVersion(version, versionText);
    char hashKey[8];
    std::snprintf(hashKey, sizeof hashKey, "%04d", int(kBankModuleId));
    char hashText[65];
    NV_BinToHex32(hashText, hash);
    // The terminals learn of a new table from the version file: a table put in place without its
    // announcement would stay unannounced, since the next generation finds it unchanged.
    written = NV_InifileWriteString(kGeneral, "VersaoTabela", versionText, version) == 1 &&
              NV_InifileWriteString(kHashSection, hashKey, hashText, version) == 1 &&
              NV_InifileWriteString(kGeneral, "VersaoTabela", versionText, work) == 1 &&
              NV_InifileWriteString(kHashSection, hashKey, hashText, work) == 1;

    // One rename puts the flushed work file in place: a failure leaves the installed table as it
    // was, and the next generation completes the change.
    if (!written || ReplaceTableFile(work, table) != 1) {
        // The version file may already hold the new stamp here. The installed table still differs,
        // so the next generation takes the following sequence, for example 04 after an 03 whose
        // rename failed.
        NV_PathRemove(work);
        DebugPrint("Empresa %.8s: %s nao substituido", entry->companyCode, kEmvTableFileName);
        ClearBoth(t);
        return kEmvMoveFailed;
    }
    DebugPrint("Empresa %.8s: %s versao %s", entry->companyCode, kEmvTableFileName, versionText);
    return kEmvOk;
}
