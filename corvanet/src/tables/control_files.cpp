// control_files.cpp - per-day control files and the pending-EMV file.
#include "control_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "aux_routines.h"
#include "base_directory.h"
#include "company_entry.h"
#include "module_config.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_thread_local.h"
#include "server_core.h"

namespace {

inline constexpr size_t kPathMax = 300;
inline constexpr int kCreateAttempts = 5;
inline constexpr int kIoAttempts = 5;
inline constexpr uint32_t kIoRetryMs = 100;
inline constexpr uint32_t kCreateRetryMs = 1000;
inline constexpr int kTxEmvOpenRounds = 3;
inline constexpr int32_t kTxEmvCapacityStep = 100;
inline constexpr size_t kZeroBlock = 32768;
const char kControlDir[] = "/tarvo/./log/controles/";
const char kTxEmvName[] = "tabtxemv.005";

struct Settings {
    char extension[8];
    int32_t recordSize;
    int32_t moduleId;
};
Settings g_settings = {};

struct CacheEntry {
    char company[9];
    char date[9];  // YYYYMMDD
    NV_FILE* file;
    int64_t lastUse;
};
CacheEntry g_cache[kControlCacheSize];
int g_cacheCount = 0;

bool Before(const CacheEntry& a, const char* date, const char* company)
{
    const int d = std::strcmp(a.date, date);
    return d < 0 || (d == 0 && std::strcmp(a.company, company) < 0);
}

// Index of the entry, or -1; *at receives where it would go.
int FindCached(const char* company, const char* date, int* at)
{
    int lo = 0, hi = g_cacheCount;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (Before(g_cache[mid], date, company)) lo = mid + 1;
        else hi = mid;
    }
    if (at) *at = lo;
    if (lo < g_cacheCount && std::strcmp(g_cache[lo].date, date) == 0 && std::strcmp(g_cache[lo].company, company) == 0)
        return lo;
    return -1;
}

void SortCache()
{
    std::sort(g_cache, g_cache + g_cacheCount, [](const CacheEntry& a, const CacheEntry& b) {
        return Before(a, b.date, b.company);
    });
}

bool IsDigits(const char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

struct tm Today()
{
    std::time_t now = std::time_t(NowSeconds());
    struct tm t = {};
    localtime_r(&now, &t);
    return t;
}

// MMDD of the call (null: today) checked; false when it is not a date.
bool ControlDate(const char* mmdd, char out[5], char yyyymmdd[9])
{
    const struct tm t = Today();
    if (mmdd) {
        if (!IsDigits(mmdd, 4)) return false;
        std::memcpy(out, mmdd, 4);
    } else {
        char text[16];
        std::snprintf(text, sizeof text, "%02d%02d", (t.tm_mon + 1) % 100, t.tm_mday % 100);
        std::memcpy(out, text, 4);
    }
    out[4] = '\0';
    const int month = AtoiN(out, 2);
    const int day = AtoiN(out + 2, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    const int year = ControlFileYear(out, t.tm_year + 1900, t.tm_mon + 1);
    char text[24];
    std::snprintf(text, sizeof text, "%04d%02d%02d", year % 10000, month, day);
    std::memcpy(yyyymmdd, text, 9);
    return true;
}

// "log/controles/<company>/" made (owner-only); the path of name in it into out.
const char* CompanyControlPath(char* out, size_t size, const char* company, const char* name)
{
    if (!IsValidCompanyCode(company)) return nullptr;
    char dir[kPathMax];
    std::snprintf(dir, sizeof dir, "%s%s", kControlDir, company);
    const char* resolved = ResolveBasePath(dir);
    NV_PathMkdirEx(resolved, 1, 0700);
    const int n = std::snprintf(out, size, "%s/%s", resolved, name);
    return (n > 0 && size_t(n) < size) ? out : nullptr;
}

bool WriteAt(NV_FILE* f, const void* data, size_t length, int64_t offset)
{
    for (int i = 0; i < kIoAttempts; ++i) {
        size_t done = 0;
        if (NV_FileObjWriteAt(f, &done, data, length, offset) == NV_SUCCESS && done == length) {
            NV_FileObjFlush(f, 0);
            return true;
        }
        NV_Sleep(kIoRetryMs);
    }
    return false;
}

bool ReadAt(NV_FILE* f, void* data, size_t length, int64_t offset)
{
    for (int i = 0; i < kIoAttempts; ++i) {
        size_t done = 0;
        if (NV_FileObjReadAt(f, &done, data, length, offset) == NV_SUCCESS && done == length) return true;
        NV_Sleep(kIoRetryMs);
    }
    return false;
}

// A new control file: the header record of date yyyymmdd.
bool CreateControlFile(const char* path, const char* yyyymmdd)
{
    NV_FILE* f = nullptr;
    if (OpenOwnerOnly(&f, path, NV_FILE_READWRITE | NV_FILE_CREATE_NEW) != NV_SUCCESS) return false;
    const size_t size = size_t(g_settings.recordSize);
    uint8_t* header = static_cast<uint8_t*>(NV_MemMallocZero(size));
    bool ok = header != nullptr;
    if (ok) {
        char text[16];
        std::snprintf(text, sizeof text, "%.2s/%.2s/%.2s", yyyymmdd + 6, yyyymmdd + 4, yyyymmdd + 2);
        std::memcpy(header, text, 8);
        if (size >= 13) std::memcpy(header + 9, "0200", 4);
        ok = WriteAt(f, header, size, 0);
        NV_MemFree(header);
    }
    NV_FileClose(&f);
    return ok;
}

// The open control file of company and date, from the cache or opened (created when allowed).
NV_FILE* OpenControlFile(const char* company, const char* mmdd, const char* yyyymmdd, bool create)
{
    int at = 0;
    const int found = FindCached(company, yyyymmdd, &at);
    if (found >= 0) {
        g_cache[found].lastUse = NowSeconds();
        return g_cache[found].file;
    }
    char name[32], pathBuf[kPathMax];
    std::snprintf(name, sizeof name, "rsf_%s.%s", mmdd, g_settings.extension);
    const char* path = CompanyControlPath(pathBuf, sizeof pathBuf, company, name);
    if (!path) return nullptr;
    NV_FILE* f = nullptr;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        if (OpenOwnerOnly(&f, path, NV_FILE_READWRITE | NV_FILE_OPEN_EXISTING) == NV_SUCCESS) break;
        f = nullptr;
        if (!create) return nullptr;
        if (CreateControlFile(path, yyyymmdd)) continue;
        NV_Sleep(kCreateRetryMs);
    }
    if (!f) return nullptr;
    int slot = g_cacheCount;
    if (g_cacheCount >= kControlCacheSize) {
        NV_FileClose(&g_cache[0].file);
        slot = 0;
    } else {
        ++g_cacheCount;
    }
    CacheEntry& e = g_cache[slot];
    std::snprintf(e.company, sizeof e.company, "%s", company);
    std::memcpy(e.date, yyyymmdd, 9);
    e.file = f;
    e.lastUse = NowSeconds();
    SortCache();
    return f;
}

}  // namespace

void InitControlFiles(const char* extension, int32_t recordSize, int32_t moduleId)
{
    std::snprintf(g_settings.extension, sizeof g_settings.extension, "%s", extension ? extension : "");
    g_settings.recordSize = recordSize > 0 ? recordSize : 0;
    g_settings.moduleId = moduleId;
}

int ControlFileYear(const char* mmdd, int todayYear, int todayMonth)
{
    const int month = AtoiN(mmdd, 2);
    if (todayMonth == 12 && month == 1) return todayYear + 1;
    if (month > todayMonth) return todayYear - 1;
    return todayYear;
}

int SeekControlRecord(int32_t recordSize, int32_t* recordNumber, NV_FILE* file, int noExtend)
{
    if (recordSize <= 0 || !recordNumber || !file) return 0;
    int64_t size = 0;
    if (NV_FileObjGetSize(file, &size) != NV_SUCCESS) return 0;
    const int64_t rs = recordSize;
    static const uint8_t zeros[kZeroBlock] = {};
    auto fillTo = [&](int64_t end) {
        int64_t at = size;
        while (at < end) {
            const size_t n = size_t(std::min<int64_t>(end - at, int64_t(kZeroBlock)));
            if (!WriteAt(file, zeros, n, at)) return false;
            at += int64_t(n);
        }
        size = end;
        return true;
    };
    if (*recordNumber < 0) {
        if (size % rs == 0) {
            *recordNumber = int32_t(size / rs);
        } else {
            if (noExtend) return 0;
            *recordNumber = int32_t(size / rs + 1);
            if (!fillTo((size / rs + 1) * rs)) return 0;
        }
        return NV_FileObjSeek(file, nullptr, int64_t(*recordNumber) * rs, NV_FILE_BEGIN) == NV_SUCCESS ? 1 : 0;
    }
    const int64_t end = (int64_t(*recordNumber) + 1) * rs;
    if (size < end) {
        if (noExtend) return 0;
        if (!fillTo(end)) return 0;
    }
    return NV_FileObjSeek(file, nullptr, int64_t(*recordNumber) * rs, NV_FILE_BEGIN) == NV_SUCCESS ? 1 : 0;
}

int AppendEmvResultRecord(const char* companyCode, const uint8_t* record, const char* mmdd, int32_t* recordNumber)
{
    if (g_settings.recordSize <= 0) return kControlNoRecordSizeAppend;
    char day[5], date[9];
    if (!record || !ControlDate(mmdd, day, date)) return -1;
    NV_FILE* f = OpenControlFile(companyCode, day, date, true);
    if (!f) return -1;
    int32_t number = -1;
    if (!SeekControlRecord(g_settings.recordSize, &number, f, 0)) return -1;
    if (!WriteAt(f, record, size_t(g_settings.recordSize), int64_t(number) * g_settings.recordSize)) return -1;
    if (recordNumber) *recordNumber = number;
    return 0;
}

int ReadEmvResultRecord(const char* companyCode, uint8_t* buffer, int32_t recordNumber, const char* mmdd)
{
    if (g_settings.recordSize <= 0) return kControlNoRecordSizeRead;
    if (!buffer) return -1;
    std::memset(buffer, 0, size_t(g_settings.recordSize));
    char day[5], date[9];
    if (recordNumber < 0 || !ControlDate(mmdd, day, date)) return -1;
    NV_FILE* f = OpenControlFile(companyCode, day, date, false);
    if (!f) return -1;
    int32_t number = recordNumber;
    if (!SeekControlRecord(g_settings.recordSize, &number, f, 1)) return -1;
    return ReadAt(f, buffer, size_t(g_settings.recordSize), int64_t(number) * g_settings.recordSize) ? 0 : -1;
}

void CloseControlFile(const char* companyCode, const char* mmdd)
{
    char day[5], date[9];
    if (!companyCode || !ControlDate(mmdd, day, date)) return;
    const int i = FindCached(companyCode, date, nullptr);
    if (i < 0) return;
    NV_FileClose(&g_cache[i].file);
    std::memmove(&g_cache[i], &g_cache[i + 1], size_t(g_cacheCount - i - 1) * sizeof(CacheEntry));
    --g_cacheCount;
    std::memset(&g_cache[g_cacheCount], 0, sizeof(CacheEntry));
}

int OpenTxEmvControl(NV_FILE** file, const char* companyCode, int create)
{
    char pathBuf[kPathMax];
    const char* path = CompanyControlPath(pathBuf, sizeof pathBuf, companyCode, kTxEmvName);
    if (!file || !path) return NV_EINVAL;
    NV_RESULT rc = NV_SUCCESS;
    for (int round = 0; round < kTxEmvOpenRounds; ++round) {
        rc = OpenOwnerOnly(file, path, NV_FILE_READWRITE | NV_FILE_OPEN_EXISTING);
        if (rc == NV_SUCCESS || !create) return rc;
        NV_FILE* fresh = nullptr;
        if (OpenOwnerOnly(&fresh, path, NV_FILE_READWRITE | NV_FILE_OPEN_ALWAYS) == NV_SUCCESS) {
            NV_FileClose(&fresh);
            continue;
        }
        NV_Sleep(kCreateRetryMs);
    }
    return rc;
}

uint8_t* LoadTxEmvTable(const char* companyCode, size_t entrySize, NV_FILE** fileOut, int32_t* used, int32_t* capacity,
                        int32_t* count)
{
    if (used) *used = 0;
    if (capacity) *capacity = 0;
    if (count) *count = 0;
    if (fileOut) *fileOut = nullptr;
    if (entrySize == 0) return nullptr;
    NV_FILE* f = nullptr;
    if (OpenTxEmvControl(&f, companyCode, 0) != NV_SUCCESS) return nullptr;
    int64_t size = 0;
    uint8_t* buffer = nullptr;
    if (NV_FileObjGetSize(f, &size) == NV_SUCCESS && size % int64_t(entrySize) == 0) {
        const int32_t n = int32_t(size / int64_t(entrySize));
        const int32_t room = n / kTxEmvCapacityStep * kTxEmvCapacityStep + kTxEmvCapacityStep;
        buffer = static_cast<uint8_t*>(NV_MemMallocZero(size_t(room) * entrySize));
        if (buffer && (size == 0 || ReadAt(f, buffer, size_t(size), 0))) {
            int32_t leading = 0;
            while (leading < n && buffer[size_t(leading) * entrySize] != 0) ++leading;
            if (used) *used = leading;
            if (capacity) *capacity = room;
            if (count) *count = n;
        } else if (buffer) {
            NV_MemFree(buffer);
            buffer = nullptr;
        }
    }
    if (fileOut && buffer) *fileOut = f;
    else NV_FileClose(&f);
    return buffer;
}

int WriteTxEmvControl(const char* companyCode, const uint8_t* data, size_t length)
{
    NV_FILE* f = nullptr;
    if (OpenTxEmvControl(&f, companyCode, 1) != NV_SUCCESS) return -1;
    bool ok = length == 0 || (data && WriteAt(f, data, length, 0));
    // An older, longer list must not leave entries behind the new one.
    ok = ok && NV_FileObjTruncate(f, int64_t(length)) == NV_SUCCESS;
    NV_FileClose(&f);
    return ok ? 0 : -1;
}

void LoadPendingEmvFile(CompanyTableEntry& entry)
{
    char company[9];
    EntryCompanyCode(entry, company);
    int32_t used = 0, capacity = 0, count = 0;
    uint8_t* list = LoadTxEmvTable(company, kPendingEmvEntrySize, nullptr, &used, &capacity, &count);
    if (!list) return;
    for (int32_t i = 0; i < used; ++i) {
        uint8_t& state = list[size_t(i) * kPendingEmvEntrySize + 14];
        if (state == 2) state = 1;
    }
    if (entry.pendingEmv) NV_MemFree(entry.pendingEmv);
    entry.pendingEmv = static_cast<EmvPendingEntry*>(static_cast<void*>(list));
    entry.pendingEmvCount = used;
    entry.pendingEmvLimit = capacity;
}

void ResetControlFilesForTest()
{
    for (int i = 0; i < g_cacheCount; ++i) NV_FileClose(&g_cache[i].file);
    std::memset(g_cache, 0, sizeof g_cache);
    g_cacheCount = 0;
    g_settings = Settings{};
}

NV_RESULT OpenOwnerOnly(NV_FILE** out, const char* path, uint32_t flags)
{
    *out = nullptr;
    NV_FILE_ATTR* attr = nullptr;
    NV_RESULT rc = NV_FileAttrCreate(&attr);
    if (rc == NV_SUCCESS) rc = NV_FileAttrSetMode(&attr, NV_FILE_LAYER_NONE);
    if (rc == NV_SUCCESS) rc = NV_FileAttrSetPermissions(&attr, 0600);
    if (rc == NV_SUCCESS) rc = NV_FileOpen(out, path, flags, &attr);
    NV_FileAttrDestroy(&attr);
    return rc;
}
