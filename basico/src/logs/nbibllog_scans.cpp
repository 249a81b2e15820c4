// nbibllog_scans.cpp - the transaction-log library's whole-log scans: every record of the newest
// day files (the module rebuilds its state from them at start-up), the records of the last
// minutes, and the files of one day, each handed to a callback that may have it rewritten. A
// scan first lists the files it will read (per company directory, newest kept), then reads each
// with a search of the library (nbibllog_records.cpp), so the callback runs with no lock held.
// The list belongs to the scan call: scans in two threads do not share it. See nbibllog.h.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "nv_sync.h"
#include "nbibllog.h"
#include "nbibllog_internal.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_string.h"

using namespace nbibllog;

namespace {

constexpr char kBaseCompany[] = "xxxxxxxx";

// How a directory's files are collected.
enum : unsigned {
    kCollectNoOrder = 0x1,
    kCollectAscending = 0x2,
    kCollectDescending = 0x4,
    kCollectExactDay = 0x10,
};

bool FourDigits(const char* text)
{
    for (int i = 0; i < 4; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

int FourDigitsValue(const char* text)
{
    return (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
}

// Insertion sort of a short list by order key.
LogFileListNode* SortNodes(LogFileListNode* list, bool ascending)
{
    LogFileListNode* sorted = nullptr;
    while (list) {
        LogFileListNode* node = list;
        list = list->next;
        LogFileListNode** at = &sorted;
        while (*at && (ascending ? (*at)->orderKey <= node->orderKey : (*at)->orderKey >= node->orderKey))
            at = &(*at)->next;
        node->next = *at;
        *at = node;
    }
    return sorted;
}

// Adds the log files of one directory to the head of the list: at most `files` of them (one per
// day; the newest by order key are kept), ordered as the flags say. Called with the log mutex.
void CollectDirectory(LogFileListNode** list, const char* dir, const char* company, int files, int dayKey,
                      int todayKey, unsigned flags)
{
    if (files <= 0) return;
    char pattern[32];
    if (flags & kCollectExactDay)
        std::snprintf(pattern, sizeof pattern, "LOG_%04d.???", dayKey % 10000);
    else
        std::snprintf(pattern, sizeof pattern, "LOG_????.???");
    NV_DIR_ITERATOR* it = nullptr;
    if (NV_PathDirOpen(&it, dir) != NV_SUCCESS) return;
    NV_PathDirSetFilter(&it, NV_DIR_FILTER_WILDCARD | NV_DIR_FILTER_NOCASE, pattern);
    LogFileListNode* kept = nullptr;
    int count = 0;
    while (NV_PathDirRead(&it) == NV_SUCCESS) {
        const char* name = it->entryName;
        if (NV_StrLenN(name, 13) != 12 || !FourDigits(name + 4) || !ExtensionMatches(name + 9)) continue;
        int key = FourDigitsValue(name + 4);
        if (key > todayKey) key -= 10000;  // a day after today's is last year's
        // One file per day: the search opens a day's file by company and date, so a second name
        // of the same day would read the same records again.
        bool seen = false;
        for (LogFileListNode* n = kept; n && !seen; n = n->next) seen = n->orderKey == key;
        if (seen) continue;
        char path[kLogDirectoryMax + 1];
        int length = std::snprintf(path, sizeof path, "%s/%s", dir, name);
        if (length < 0 || size_t(length) >= sizeof path) continue;
        if (count < files) {
            LogFileListNode* node = static_cast<LogFileListNode*>(NV_MemMallocZero(sizeof(LogFileListNode)));
            if (!node) break;
            std::memcpy(node->path, path, size_t(length) + 1);
            CopyN(node->company, sizeof node->company, company, 8);
            node->orderKey = key;
            node->next = kept;
            kept = node;
            ++count;
            continue;
        }
        LogFileListNode* oldest = kept;
        for (LogFileListNode* n = kept; n; n = n->next)
            if (n->orderKey < oldest->orderKey) oldest = n;
        if (key > oldest->orderKey) {
            std::memcpy(oldest->path, path, size_t(length) + 1);
            oldest->orderKey = key;
        }
    }
    NV_PathDirClose(&it);
    if (!kept) return;
    if (!(flags & kCollectNoOrder) && count >= 2 && (flags & (kCollectAscending | kCollectDescending)))
        kept = SortNodes(kept, (flags & kCollectAscending) != 0);
    LogFileListNode* tail = kept;
    while (tail->next) tail = tail->next;
    tail->next = *list;
    *list = kept;
}

// Every company directory "empresas/<8 letters or digits>" under the log directory, in the
// order the file system lists them.
void CollectCompanies(LogFileListNode** list, int files, int dayKey, int todayKey, unsigned flags)
{
    char base[kLogDirectoryMax + 16];
    std::snprintf(base, sizeof base, "%s/empresas", g_def.logDirectory);
    NV_DIR_ITERATOR* it = nullptr;
    if (NV_PathDirOpen(&it, base) != NV_SUCCESS) return;
    while (NV_PathDirRead(&it) == NV_SUCCESS) {
        const char* name = it->entryName;
        if (NV_StrLenN(name, 9) != 8 || !ValidCode(name)) continue;
        char dir[sizeof base + 16];
        std::snprintf(dir, sizeof dir, "%s/%.8s", base, name);
        CollectDirectory(list, dir, name, files, dayKey, todayKey, flags);
    }
    NV_PathDirClose(&it);
}

// The newest files of every directory of the log, as LeTodoLog and LeTodoLogHorario read them.
void CollectNewest(LogFileListNode** list, int files, unsigned flags, const struct tm& today, int todayKey)
{
    char todayDate[9];
    FormatYyyymmdd(todayDate, today);
    if (!CompanyLayout(todayDate)) {
        CollectDirectory(list, g_def.logDirectory, kBaseCompany, files, todayKey, todayKey, flags);
        return;
    }
    CollectCompanies(list, files, todayKey, todayKey, flags);
    // The log directory still holds the files of the days before the company layout began.
    for (int back = 1; back <= 5; ++back) {
        struct tm day = today;
        day.tm_mday -= back;
        day.tm_hour = 12;
        day.tm_isdst = -1;
        time_t t = mktime(&day);
        struct tm normal;
        if (t == time_t(-1) || !localtime_r(&t, &normal)) break;
        char date[9];
        FormatYyyymmdd(date, normal);
        if (!CompanyLayout(date)) {
            CollectDirectory(list, g_def.logDirectory, kBaseCompany, files, todayKey, todayKey, flags);
            break;
        }
    }
}

// A record filter of the time-window scan.
struct WindowFilter {
    int codeOffset;   // 0: no code filter
    int codeValue;
    int timeOffset;   // 0: no time filter
    int dayOffset;    // 24 for today's file, else 0
    int limit;        // minutes
};

// The company directory of the file whose records the callback is given (this thread's scan).
thread_local const char* t_scanCompany = "";

// Reads one listed file with a search and hands every record to the callback. True when the
// time filter ended the file. A search that does not start or a read that fails ends the file and
// is told to failed (when given).
bool ScanFile(const LogFileListNode* node, int direction, void* mainBuffer, void* complementBuffer,
              const WindowFilter* filter, LogScanCallback callback, LogScanFailure failed = nullptr)
{
    // The day of the file: the four characters before its extension.
    char mmdd[5] = "0000";
    const size_t length = NV_StrLenN(node->path, sizeof node->path);
    if (length >= 8) std::memcpy(mmdd, node->path + length - 8, 4);
    LogSearchHandle* h = nullptr;
    const int start = IniciaProcuraRegistroLog(&h, mmdd, node->company, direction);
    if (start != 0) {
        if (failed) failed(node->company, mmdd, start);
        return false;
    }
    const uint8_t* record = static_cast<const uint8_t*>(mainBuffer);
    bool ended = false;
    int read = 0;
    while ((read = LeProcuraRegistroLog(h, mainBuffer, complementBuffer)) == 0) {
        if (filter) {
            if (filter->codeOffset > 0 && record[filter->codeOffset] != uint8_t(filter->codeValue)) continue;
            if (filter->timeOffset > 0) {
                const char* hhmmss = reinterpret_cast<const char*>(record + filter->timeOffset);
                bool digits = true;
                for (int i = 0; i < 6 && digits; ++i) digits = hhmmss[i] >= '0' && hhmmss[i] <= '9';
                if (digits) {
                    const int hours = (hhmmss[0] - '0') * 10 + (hhmmss[1] - '0');
                    const int minutes = (hhmmss[2] - '0') * 10 + (hhmmss[3] - '0');
                    if ((hours + filter->dayOffset) * 60 + minutes < filter->limit) {
                        ended = true;
                        break;
                    }
                }
            }
        }
        t_scanCompany = node->company;
        const int result = callback(mainBuffer, complementBuffer, mmdd);
        t_scanCompany = "";
        if (result & 0x8000) RegravaProcuraRegistroLog(h, mainBuffer, complementBuffer);
        if (result <= 0xFFFF && (result & 0x7FFF) == 1) break;
    }
    if (read == 1 && failed) failed(node->company, mmdd, read);
    FinalizaProcuraRegistroLog(&h);
    return ended;
}

int TodayKey(const struct tm& today)
{
    return (today.tm_mon + 1) * 100 + today.tm_mday;
}

}  // namespace

const char* LogScanFileCompany()
{
    return t_scanCompany;
}

int LeTodoLog(void* mainBuffer, void* complementBuffer, int files, LogScanCallback callback, LogScanFailure failed)
{
    LogFileListNode* list = nullptr;
    {
        MutexHold hold(&g_logMutex);
        if (!Defined()) return kLogErrSearchDate;
        if (!mainBuffer || !callback) return -NV_EINVAL;
        struct tm today;
        LocalTm(Now(), &today);
        CollectNewest(&list, files, kCollectAscending, today, TodayKey(today));
    }
    while (list) {
        LogFileListNode* node = list;
        list = node->next;
        ScanFile(node, 0, mainBuffer, complementBuffer, nullptr, callback, failed);
        NV_MemFree(node);
    }
    return 0;
}

int LeTodoLogHorario(void* mainBuffer, void* complementBuffer, int window, int timeOffset, int codeValue,
                     int codeOffset, LogScanCallback callback)
{
    LogFileListNode* list = nullptr;
    WindowFilter filter = {};
    int todayKey = 0;
    {
        MutexHold hold(&g_logMutex);
        if (!Defined()) return kLogErrSearchDate;
        if (!mainBuffer || !callback) return -NV_EINVAL;
        const bool byCode = codeOffset > 0 && codeValue > 0;
        const bool byTime = timeOffset > 0 && window > 0;
        // The fields the filters read must lie inside the main record.
        if ((byCode && codeOffset >= g_def.mainRecordSize) || (byTime && timeOffset > g_def.mainRecordSize - 6)) {
            Message("LeTodoLogHorario", __LINE__, "Offset fora do registro: hora %d, codigo %d", timeOffset,
                    codeOffset);
            return -NV_EINVAL;
        }
        filter.codeOffset = byCode ? codeOffset : 0;
        filter.codeValue = codeValue;
        filter.timeOffset = byTime ? timeOffset : 0;
        struct tm today;
        LocalTm(Now(), &today);
        todayKey = TodayKey(today);
        filter.limit = today.tm_hour * 60 + today.tm_min + 1440 - window;
        CollectNewest(&list, 2, kCollectDescending, today, todayKey);
    }
    char doneCompany[9] = "";
    while (list) {
        LogFileListNode* node = list;
        list = node->next;
        // A company whose newer file ended by the time limit has nothing recent in older ones.
        if (doneCompany[0] == '\0' || std::strcmp(doneCompany, node->company) != 0) {
            doneCompany[0] = '\0';
            const size_t length = NV_StrLenN(node->path, sizeof node->path);
            const int fileKey = length >= 8 && FourDigits(node->path + length - 8)
                                    ? FourDigitsValue(node->path + length - 8)
                                    : -1;
            filter.dayOffset = fileKey == todayKey ? 24 : 0;
            if (ScanFile(node, 1, mainBuffer, complementBuffer, &filter, callback))
                CopyN(doneCompany, sizeof doneCompany, node->company, 8);
        }
        NV_MemFree(node);
    }
    return 0;
}

int LeTodoLogEx(void* mainBuffer, void* complementBuffer, const char* mmdd, int direction, LogScanCallback callback,
                LogScanFailure failed)
{
    LogFileListNode* list = nullptr;
    {
        MutexHold hold(&g_logMutex);
        if (!Defined()) return kLogErrSearchDate;
        if (!mainBuffer || !callback) return -NV_EINVAL;
        char date[9];
        if (!SearchDate(mmdd, date)) return kLogErrSearchDate;
        struct tm today;
        LocalTm(Now(), &today);
        const int dayKey = FourDigitsValue(date + 4);
        const unsigned flags = kCollectExactDay | kCollectNoOrder;
        if (CompanyLayout(date))
            CollectCompanies(&list, 1, dayKey, TodayKey(today), flags);
        else
            CollectDirectory(&list, g_def.logDirectory, kBaseCompany, 1, dayKey, TodayKey(today), flags);
    }
    while (list) {
        LogFileListNode* node = list;
        list = node->next;
        ScanFile(node, direction, mainBuffer, complementBuffer, nullptr, callback, failed);
        NV_MemFree(node);
    }
    return 0;
}
