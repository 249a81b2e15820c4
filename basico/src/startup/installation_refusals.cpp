// installation_refusals.cpp - refusals of installation files told once per file and state, and
// the company record's checks (see installation_refusals.h).
#include "installation_refusals.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "audit.h"
#include "server_core.h"
#include "trace_routing.h"

namespace {

std::mutex g_lock;
std::map<std::string, std::string>& Told()
{
    static std::map<std::string, std::string> told;
    return told;
}

// A relative name is kept under the directory it was meant in (the module's base directory).
std::string Key(const char* file)
{
    if (file[0] == '/') return file;
    char cwd[4096];
    return std::string(getcwd(cwd, sizeof cwd) ? cwd : "") + "/" + file;
}

// The file's state as far as a refusal cares: missing, or its identity, size and change time.
std::string FileState(const char* file)
{
    struct stat st;
    if (stat(file, &st) != 0) return "missing";
    char text[128];
    std::snprintf(text, sizeof text, "%llu:%llu:%lld:%lld.%09ld", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                  static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    return text;
}

// Latin-1 text a terminal or a receipt can show: printable ASCII or the upper half's letters.
bool IsTextByte(uint8_t c)
{
    return (c >= 0x20 && c < 0x7F) || c >= 0xA0;
}

bool AllBytes(const uint8_t* p, size_t n, uint8_t value)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != value) return false;
    return true;
}

bool Digits(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

bool Hex(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = p[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

int Refused(char* why, size_t size, const char* text)
{
    if (why && size) std::snprintf(why, size, "%s", text);
    return 0;
}

// Where the record's parts lie.
constexpr size_t kFlagsOffset = 18;
constexpr size_t kFlagsSize = 8;
constexpr size_t kHeaderCountOffset = 260;
constexpr size_t kHeaderLinesOffset = 262;
constexpr size_t kHeaderLineSize = 50;
constexpr size_t kHeaderLinesMax = (kCompanyRecordSize - kHeaderLinesOffset) / kHeaderLineSize;
constexpr int kHeaderCountSharedBy = int((kHeaderCountOffset - kCompanyRecordModuleBlocksOffset) / kCompanyRecordModuleBlockStride);

}  // namespace

int ReportInstallationRefusal(const char* file, const char* reason, const char* id, const char* function,
                              const char* sourceFile, int line)
{
    const char* name = file && file[0] ? file : "(sem nome)";
    const char* why = reason && reason[0] ? reason : "recusado";
    const std::string state = std::string(why) + "|" + FileState(name);
    {
        std::lock_guard<std::mutex> hold(g_lock);
        std::string& told = Told()[Key(name)];
        if (told == state) return 0;
        told = state;
    }
    char text[kOperatorMessageTextSize];
    std::snprintf(text, sizeof text, "%s: %s", name, why);
    WriteAuditText('\0', text, id ? id : "", function ? function : "", sourceFile ? sourceFile : "", line);
    WriteOperatorMessage(text);
    return 1;
}

void ClearInstallationRefusal(const char* file)
{
    if (!file) return;
    const std::string key = Key(file);
    std::lock_guard<std::mutex> hold(g_lock);
    Told().erase(key);
}

void ResetInstallationRefusalsForTest()
{
    std::lock_guard<std::mutex> hold(g_lock);
    Told().clear();
}

namespace {

// The pre-dated limit goes to the terminal as text: "DDD" and a zero byte, four digits "MMDD", or
// never written.
int CheckPreDatedLimit(const uint8_t* record, char* why, size_t whySize)
{
    const uint8_t* pre = record + kCompanyRecordPreDatedLimitOffset;
    if (!AllBytes(pre, kCompanyRecordPreDatedLimitSize, 0) && !(Digits(pre, 3) && pre[3] == 0) &&
        !Digits(pre, kCompanyRecordPreDatedLimitSize))
        return Refused(why, whySize, "limite de pre-datado nao e texto");
    return 1;
}

// The first count header lines are printed: each is text up to its end.
int CheckHeaderLines(const uint8_t* record, size_t count, char* why, size_t whySize)
{
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* l = record + kHeaderLinesOffset + i * kHeaderLineSize;
        for (size_t k = 0; k < kHeaderLineSize && l[k] != 0; ++k)
            if (!IsTextByte(l[k])) {
                char text[96];
                std::snprintf(text, sizeof text, "linha de cabecalho %zu nao e texto", i + 1);
                return Refused(why, whySize, text);
            }
    }
    return 1;
}

size_t HeaderLineCount(const uint8_t* record)
{
    return size_t(record[kHeaderCountOffset]) | size_t(record[kHeaderCountOffset + 1]) << 8;
}

int CheckVersion(const uint8_t* record, char* why, size_t whySize)
{
    const uint16_t version = CompanyRecordVersion(record);
    if (version >= kCompanyRecordMinVersion) return 1;
    char text[96];
    std::snprintf(text, sizeof text, "versao %u", unsigned(version));
    return Refused(why, whySize, text);
}

}  // namespace

int CheckCompanyRecord(const uint8_t* record, int moduleId, char* why, size_t whySize)
{
    if (!record) return Refused(why, whySize, "sem registro");
    if (!CheckVersion(record, why, whySize)) return 0;
    char text[96];
    const uint8_t* block = CompanyRecordModuleBlock(record, moduleId);
    if (!block || !IsUsableModuleBlock(block)) {
        std::snprintf(text, sizeof text, "sem dados do modulo %d", moduleId);
        return Refused(why, whySize, text);
    }
    for (size_t i = 0; i < kCompanyRecordModuleBlockSize; ++i)
        if (!IsTextByte(block[i])) {
            std::snprintf(text, sizeof text, "dados do modulo %d nao sao texto", moduleId);
            return Refused(why, whySize, text);
        }
    const uint8_t* flags = record + kFlagsOffset;
    if (!AllBytes(flags, kFlagsSize, 0) && !Hex(flags, kFlagsSize))
        return Refused(why, whySize, "colunas da impressora nao sao hexadecimais");
    if (!CheckPreDatedLimit(record, why, whySize)) return 0;
    const size_t count = HeaderLineCount(record);
    // The count shares its bytes with module 10's block: a record that holds that block has no
    // count of its own there (the receipts print the lines that fit), one that does not must
    // count what fits.
    const uint8_t* sharing = CompanyRecordModuleBlock(record, kHeaderCountSharedBy);
    if (sharing && IsUsableModuleBlock(sharing)) return 1;
    if (count > kHeaderLinesMax) {
        std::snprintf(text, sizeof text, "%zu linhas de cabecalho (no maximo %zu)", count, kHeaderLinesMax);
        return Refused(why, whySize, text);
    }
    return CheckHeaderLines(record, count, why, whySize);
}

int CheckCompanyRecordTexts(const uint8_t* record, char* why, size_t whySize)
{
    if (!record) return Refused(why, whySize, "sem registro");
    if (!CheckVersion(record, why, whySize) || !CheckPreDatedLimit(record, why, whySize)) return 0;
    const size_t count = HeaderLineCount(record);
    return CheckHeaderLines(record, count < kHeaderLinesMax ? count : kHeaderLinesMax, why, whySize);
}
