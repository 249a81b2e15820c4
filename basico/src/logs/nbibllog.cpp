// nbibllog.cpp - the transaction-log library, first half: the definition and its settings, the
// log kind, the NSU rules, the day files (names, headers, creation) and their cache, and the
// company/establishment index. The record operations are in nbibllog_records.cpp. See nbibllog.h.
#include "nbibllog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base_directory.h"
#include "nv_sync.h"
#include "nbibllog_internal.h"
#include "nv_filelock.h"
#include "nv_inifile.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_string.h"
#include "nv_syscall.h"
#include "nv_thread_local.h"
#include "trace_routing.h"

namespace nbibllog {

// Shared definition of the open log. A main record size above 0 is what counts as defined, so
// DefineFromRecord assigns the full structure here only after its last check has passed.
TransactionLogDefinition g_def = {};
NV_MUTEX_OBJ g_logMutex = {};
TransactionLogMirrorFn g_mirror = nullptr;

// The character is the letter that stands for the base-36 digit ten in NsuToBase36: the default
// set writes capitals, the bank set small letters. Base36ToNsu reads both, whichever set is in
// force.
const TransactionLogLibraryTraits kDefaultTraits = {"default", 'A', 2, 4, 0};
const TransactionLogLibraryTraits kBankTraits = {"bank", 'a', 1, 2, 1};
const TransactionLogLibraryTraits* g_traits = &kDefaultTraits;

}  // namespace nbibllog

using namespace nbibllog;

namespace {

constexpr char kConflogPath[] = "/tarvo/./config/conflog.ini";
constexpr char kTarvocfgPath[] = "/tarvo/./config/tarvocfg.ini";
constexpr char kGeralPath[] = "/tarvo/./config/geral.001";
constexpr char kDefaultLogDir[] = "/tarvo/./log";
constexpr char kDefaultStartDate[] = "01012002";
constexpr char kNoCompany[] = "00000000";
constexpr int kCacheStep = 1000;
constexpr int kIndexStep = 1000;
// Rounds of OpenDayFiles. A one-second pause comes before each round except the first, so a caller
// that creates files can wait about 14 seconds before the failure is returned.
constexpr int kCreateRounds = 15;
constexpr size_t kZeroChunk = 32768;

int g_mode500k = 0;
TransactionLogMessageFn g_messageWriter = nullptr;

ScramblerConstants g_constants = {};
bool g_haveConstants = false;
// Set before the first load, whatever its outcome: a failed load is not repeated on each record,
// and g_constantsResult keeps the error that later callers get.
bool g_constantsTried = false;
NV_RESULT g_constantsResult = NV_ENOENT;

// The file cache: sorted by date, then company, then terminal.
LogFileCacheEntry* g_cache = nullptr;
// GetDayFiles and PurgeOnDayChange change the cache without taking g_logMutex themselves, so their
// callers have to keep other threads out.
int g_cacheCount = 0;
int g_cacheCapacity = 0;
// Day on which PurgeOnDayChange last did its work. Empty at the start, so the first call from
// 01:00 onwards purges.
char g_rememberedDay[9] = "";

// The company/establishment index: sorted by establishment code without regard to case.
struct CompanyEstabEntry {
    // Holds 15 characters and the terminator. Longer codes are cut to 15 on both insertion and
    // lookup, so two codes that agree in their first 15 characters share one entry.
    char establishment[16];
    char company[9];
    // Time of the last insertion or update, in seconds. It decides which half of the entries
    // survives when the index is full and cannot grow; lookups do not renew it.
    int64_t refreshed;
};
CompanyEstabEntry* g_index = nullptr;
int g_indexCount = 0;
int g_indexCapacity = 0;
bool g_indexMayGrow = true;

const uint8_t kZeros[kZeroChunk] = {};

void DefaultMessageWriter(const char* id, const char* function, const char* file, int line, const char* text)
{
    WriteFrontEndMessage(id, function, file, line, text);
}

// Dates are YYYYMMDD, so the plain text order is also the order in time. FindEntry and the sort
// through EntryLess both rest on this comparison; if the two orders differed, the binary search
// would miss entries that exist.
int CompareEntry(const LogFileCacheEntry& e, const char* date, const char* company, const char* terminal)
{
    int c = std::strcmp(e.date, date);
    if (c == 0) c = std::strcmp(e.company, company);
    if (c == 0) c = std::strcmp(e.terminal, terminal);
    return c;
}

bool EntryLess(const LogFileCacheEntry& a, const LogFileCacheEntry& b)
{
    return CompareEntry(a, b.date, b.company, b.terminal) < 0;
}

// Binary search; the index of the entry, or -1.
int FindEntry(const char* date, const char* company, const char* terminal)
{
    int lo = 0;
    int hi = g_cacheCount - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int c = CompareEntry(g_cache[mid], date, company, terminal);
        if (c == 0) return mid;
        if (c < 0) lo = mid + 1; else hi = mid - 1;
    }
    return -1;
}

bool IsDigitText(const char* text, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Does no checking: the text must hold n digits, which callers establish with IsDigitText where
// the input comes from outside. The longest number read in this library has six digits, far from
// the limit of an int.
int DigitsValue(const char* text, size_t n)
{
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (text[i] - '0');
    return v;
}

// A start date DDMMYYYY checked and turned into YYYYMMDD; false when it is no real date after
// 2001 (February 29 is accepted in any year).
bool ConvertStartDate(const char* ddmmyyyy, char out[9])
{
    static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The length is looked for in at most nine bytes, so a text that is too long is refused
    // without being read to its end.
    if (NV_StrLenN(ddmmyyyy, 9) != 8 || !IsDigitText(ddmmyyyy, 8)) return false;
    int day = DigitsValue(ddmmyyyy, 2);
    int month = DigitsValue(ddmmyyyy + 2, 2);
    int year = DigitsValue(ddmmyyyy + 4, 4);
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || year <= 2001) return false;
    char text[40];
    // For example "15032004" gives day 15, month 3 and year 2004, and so "20040315". The checks
    // above bound every field to its width, so the nine bytes copied next are exactly eight digits
    // and the terminator.
    std::snprintf(text, sizeof text, "%04d%02d%02d", year, month, day);
    std::memcpy(out, text, 9);
    return true;
}

void SetError(char* errorText, size_t errorSize, const char* text)
{
    if (errorText && errorSize) NV_StrCopy(errorText, errorSize, text);
}

// Gives back the descriptors of the cached day files used least recently (opened again when next
// used). False when the cache holds none.
bool CloseLeastRecentlyUsed()
{
    if (g_cacheCount <= 0) return false;
    // A plain scan, because the cache is ordered by key and not by use. With equal times the entry
    // with the lower index goes.
    int oldest = 0;
    for (int i = 1; i < g_cacheCount; ++i)
        if (g_cache[i].lastUse < g_cache[oldest].lastUse) oldest = i;
    nbibllog::CloseEntryFiles(&g_cache[oldest]);
    // Closing the gap by moving the tail down keeps the key order, so FindEntry works without
    // another sort. Entries behind the gap change their address, which matters to anyone still
    // holding a pointer into the cache.
    std::memmove(g_cache + oldest, g_cache + oldest + 1,
                 sizeof(LogFileCacheEntry) * size_t(g_cacheCount - oldest - 1));
    --g_cacheCount;
    return true;
}

NV_RESULT OpenLogFileOnce(const char* path, uint32_t disposition, NV_FILE** out)
{
    *out = nullptr;
    NV_FILE_ATTR* attr = nullptr;
    // Each step runs only if the one before it succeeded, and the attributes are released on every
    // path, so the first error is the one returned and nothing is left allocated.
    NV_RESULT rc = NV_FileAttrCreate(&attr);
    if (rc == NV_SUCCESS) rc = NV_FileAttrSetMode(&attr, NV_FILE_LAYER_NONE);
    if (rc == NV_SUCCESS) rc = NV_FileAttrSetHint(&attr, NV_FileHintRandom());
    if (rc == NV_SUCCESS) rc = NV_FileAttrSetPermissions(&attr, 0600);
    if (rc == NV_SUCCESS) rc = NV_FileOpen(out, path, NV_FILE_READWRITE | disposition, &attr);
    NV_FileAttrDestroy(&attr);
    return rc;
}

// Opens a log file read/write, without a buffering layer, owner-only when created. The cache keeps
// every day file it has opened until the day changes: when the process runs out of descriptors
// (many companies or terminals in one day), the files used least recently give theirs back.
NV_RESULT OpenLogFile(const char* path, uint32_t disposition, NV_FILE** out)
{
    // The loop ends because each repeat has taken one entry out of the cache. Once the cache is
    // empty there is nothing more to give back, and the descriptor error goes to the caller.
    for (;;) {
        const NV_RESULT rc = OpenLogFileOnce(path, disposition, out);
        if ((rc != NV_EMFILE && rc != NV_ENFILE) || !CloseLeastRecentlyUsed()) return rc;
    }
}

// Sets a day file up under its lock: a file shorter than one record gets the header and zero
// bytes through the end of record offsetRecords. A failure cuts the file back to nothing, so
// the next opening sets it up again.
NV_RESULT InitDayFile(NV_FILE* f, size_t recordSize, const char* date, int64_t offsetRecords)
{
    // The lock comes before the size is read: when two processes open the same new file, the
    // second waits, then finds at least one record's length and leaves the contents alone.
    NV_RESULT rc = LockFirstByte(f);
    if (rc != NV_SUCCESS) return rc;
    int64_t size = 0;
    rc = FileSize(f, &size);
    // A file of at least one record counts as set up. With records of 500 bytes and no offset, the
    // header is followed by zeros up to byte 500, so the next record is number 1. With an offset
    // of 15000 the zeros run to byte 7,500,500 and the next record is number 15001.
    if (rc == NV_SUCCESS && size < int64_t(recordSize)) {
        uint8_t header[32];
        size_t length = BuildLogHeader(header, date, g_def.mode500k, g_def.startDate);
        rc = WriteFully(f, header, length, 0);
        if (rc == NV_SUCCESS) rc = Flush(f);
        if (rc == NV_SUCCESS)
            rc = WriteZeros(f, int64_t(length), (offsetRecords + 1) * int64_t(recordSize));
        if (rc != NV_SUCCESS) NV_FileObjTruncate(f, 0);
    }
    UnlockFirstByte(f);
    return rc;
}

// Builds the directory of a day file, creating it (and its parents) only when files may be
// created: a lookup never leaves an empty company or terminal directory behind.
NV_RESULT DayDirectory(const char* company, const char* terminal, const char* date, bool create, char* dir,
                       size_t size)
{
    int n;
    // The layout follows the date of the file, not today's settings alone. With both layouts in
    // force the path is the log directory, "empresas", the company and then the terminal; with
    // neither, files lie directly in the log directory. The codes are limited to eight characters
    // in the format, so they need no terminator.
    if (CompanyLayout(date)) {
        if (TerminalLayout(date))
            n = std::snprintf(dir, size, "%s/empresas/%.8s/%.8s", g_def.logDirectory, company, terminal);
        else
            n = std::snprintf(dir, size, "%s/empresas/%.8s", g_def.logDirectory, company);
    } else if (TerminalLayout(date)) {
        n = std::snprintf(dir, size, "%s/%.8s", g_def.logDirectory, terminal);
    } else {
        n = std::snprintf(dir, size, "%s", g_def.logDirectory);
    }
    // A path that was cut is refused, since using it would name a different directory.
    if (n < 0 || size_t(n) >= size) return NV_ENAMETOOLONG;
    return create ? NV_PathMkdir(dir, 1) : NV_SUCCESS;
}

// An open or create failure that can pass by waiting: the file created by another process
// meanwhile, a file another process holds, or a descriptor, memory or disk space that is short
// for now. Other failures (rights, names, a read-only disk) stay.
bool OpenMayPass(NV_RESULT rc)
{
    switch (rc) {
    case NV_EEXIST:
    case NV_ERROR_SHARING_VIOLATION:
    case NV_EMFILE:
    case NV_ENFILE:
    case NV_ENOMEM:
    case NV_ENOSPC:
    case NV_EDQUOT:
    case NV_EAGAIN:
    case NV_EBUSY:
    case NV_EINTR:
    case NV_EIO:
        return true;
    default:
        return false;
    }
}

// The name takes month and day only: prefix "LOG_", date "20240315" and extension "dat" give
// "LOG_0315.dat". A name that does not fit is refused instead of being cut.
NV_RESULT FilePath(char* out, size_t size, const char* dir, const char* prefix, const char* date,
                   const char* ext)
{
    int n = std::snprintf(out, size, "%s/%s%.4s.%s", dir, prefix, date + 4, ext);
    return (n < 0 || size_t(n) >= size) ? NV_ENAMETOOLONG : NV_SUCCESS;
}

}  // namespace

// ---- shared helpers -----------------------------------------------------------------------

namespace nbibllog {

int64_t Now()
{
    struct timespec ts;
    if (nv_sys.clock_gettime(CLOCK_REALTIME, &ts) != 0) return int64_t(time(nullptr));
    return int64_t(ts.tv_sec);
}

// If the conversion fails the structure is all zeros, so callers work with defined values instead
// of whatever was on the stack.
void LocalTm(int64_t seconds, struct tm* out)
{
    time_t t = time_t(seconds);
    if (!localtime_r(&t, out)) std::memset(out, 0, sizeof *out);
}

// The remainders hold each part to its width, so the text has eight digits, for example "20240315"
// for year 124, month 2 and day 15 of the structure.
void FormatYyyymmdd(char out[9], const struct tm& tm)
{
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02d%02d", (tm.tm_year + 1900) % 10000, (tm.tm_mon + 1) % 100,
                  tm.tm_mday % 100);
    std::memcpy(out, text, 8);
    out[8] = '\0';
}

// The text is cut at 383 characters. It goes to the writer installed with
// SetTransactionLogMessageWriter, or to the front-end messages when none is installed.
void Message(const char* function, int line, const char* format, ...)
{
    char text[384];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    TransactionLogMessageFn writer = g_messageWriter ? g_messageWriter : DefaultMessageWriter;
    writer(kContext, function, kSourceName, line, text);
}

bool Defined()
{
    return g_def.mainRecordSize > 0;
}

bool HasComplementFiles()
{
    return g_def.complementRecordSize > 0 && g_def.complementExtension[0] != '\0';
}

// Looks at exactly eight characters and stops at the first that is no letter or digit, which
// includes the terminator of a shorter text. These codes become directory names, so separators and
// dots must not get through. Anything after the eighth character is not examined.
bool ValidCode(const char* code)
{
    if (!code) return false;
    for (int i = 0; i < 8; ++i) {
        char c = code[i];
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!ok) return false;
    }
    return true;
}

// The source need not be terminated and may be null, which gives an empty text. The result is cut
// to the destination and terminated, except that a destination of size 0 is left untouched.
void CopyN(char* dst, size_t size, const char* src, size_t n)
{
    if (size == 0) return;
    size_t len = src ? NV_StrLenN(src, n) : 0;
    if (len > size - 1) len = size - 1;
    if (len) std::memcpy(dst, src, len);
    dst[len] = '\0';
}

// With the 500k mode every date has company directories. Otherwise the split starts at the start
// date: with "20020101", a file of 20011231 is still looked for in the common directory, so files
// written before the change of layout can be found.
bool CompanyLayout(const char* date)
{
    if (g_def.mode500k) return true;
    return (g_def.kindFlags & kLogPerCompany) && std::strcmp(date, g_def.startDate) >= 0;
}

// Outside the 500k mode the terminal split holds for all dates. In that mode it can hold only for
// days before the start date, as for the per-network rule below.
bool TerminalLayout(const char* date)
{
    if (!(g_def.kindFlags & kLogPerTerminal)) return false;
    return !g_def.mode500k || std::strcmp(date, g_def.startDate) < 0;
}

// This rule has no effect on the directory; OpenDayFiles uses it to choose the extension of the
// main file.
bool NetworkLayout(const char* date)
{
    if (!(g_def.kindFlags & kLogPerNetwork)) return false;
    return !g_def.mode500k || std::strcmp(date, g_def.startDate) < 0;
}

// Number of zero records placed ahead of the first real one in a new day file. In the 500k mode
// its own setting takes precedence unless it is 0, when the general one is used. A negative value
// counts as no offset.
int64_t NsuOffset()
{
    if (!g_def.nsuOffsetEnabled) return 0;
    int64_t offset = g_def.nsuOffset;
    if (g_def.mode500k && g_def.nsuOffset500k != 0) offset = g_def.nsuOffset500k;
    return offset > 0 ? offset : 0;
}

// Loads the scrambler keys at the first need and reports a failure once. The caller's rc is
// written only when null is returned, so it must be preset if it is read after a success. It takes
// no lock, so callers must already hold off other threads.
const ScramblerConstants* Constants(NV_RESULT* rc)
{
    if (!g_haveConstants && !g_constantsTried) {
        g_constantsTried = true;
        char why[160] = "";
        g_constantsResult =
            LoadScramblerConstants(ResolveBasePath(kScramblerConstantsPath), &g_constants, why, sizeof why);
        if (g_constantsResult == NV_SUCCESS)
            g_haveConstants = true;
        else
            Message("Constants", __LINE__, "Chaves do log indisponiveis: %s", why);
    }
    if (g_haveConstants) return &g_constants;
    if (rc) *rc = g_constantsResult;
    return nullptr;
}

// Folds the two codes for refused access into one, so that callers have a single value to test.
NV_RESULT FileFailure(NV_RESULT rc)
{
    return rc == NV_EPERM ? NV_EACCES : rc;
}

NV_RESULT LockFirstByte(NV_FILE* f)
{
    NV_RESULT rc = NV_EACCES;
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        rc = NV_FileLockEx(f, 0, 1, 0);
        // Only NV_EACCES is read as a lock held by someone else and worth waiting for. Success and
        // other errors end the loop at once; after the last attempt the caller gets NV_EACCES and
        // does not own the lock.
        if (rc != NV_EACCES) return FileFailure(rc);
        NV_Sleep(kLockRetryMs);
    }
    return rc;
}

void UnlockFirstByte(NV_FILE* f)
{
    NV_FileUnlockEx(f, 0, 1);
}

NV_RESULT FileSize(NV_FILE* f, int64_t* size)
{
    return FileFailure(NV_FileObjGetSize(f, size));
}

// Goes on from where a partial write stopped, so bytes already written are not sent again.
// Failures are counted over the whole call and are not reset by progress, which bounds the number
// of retries. On an error the file may hold the first part of the data.
NV_RESULT WriteFully(NV_FILE* f, const void* data, size_t size, int64_t offset)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    int failures = 0;
    NV_RESULT last = NV_SUCCESS;
    while (done < size) {
        size_t count = 0;
        NV_RESULT rc = NV_FileObjPwrite(f, &count, p + done, size - done, offset + int64_t(done));
        done += count;
        // A write that reports success but moves no byte is turned into an error. Without this the
        // loop could run for ever, as neither the progress nor the failure count would change.
        if (rc == NV_SUCCESS && count == 0) rc = NV_EIO;
        if (rc != NV_SUCCESS) {
            last = FileFailure(rc);
            if (++failures >= kWriteAttempts) return last;
        }
    }
    return NV_SUCCESS;
}

NV_RESULT ReadFully(NV_FILE* f, void* data, size_t size, int64_t offset)
{
    // The plain value 1 means that there is no such data: the position is negative or the file
    // ends before the last byte wanted. Read errors come back as library codes, so callers can
    // tell the two apart.
    if (offset < 0) return 1;
    uint8_t* p = static_cast<uint8_t*>(data);
    size_t done = 0;
    NV_RESULT rc = NV_SUCCESS;
    // A new attempt continues after the bytes already read. There is a pause between attempts but
    // none after the last.
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        while (done < size) {
            size_t count = 0;
            rc = NV_FileObjPread(f, &count, p + done, size - done, offset + int64_t(done));
            if (rc != NV_SUCCESS) break;
            // A read of a regular file comes back short only at its end.
            if (count == 0) return 1;
            done += count;
        }
        if (done == size) return NV_SUCCESS;
        if (attempt + 1 < kReadAttempts) NV_Sleep(kReadRetryMs);
    }
    return FileFailure(rc);
}

NV_RESULT Flush(NV_FILE* f)
{
    return FileFailure(NV_FileObjFlush(f, 0));
}

// Writes and flushes in steps of at most 32768 bytes: 100000 bytes take three full steps and one
// of 1696. Nothing is written when the range is empty. On a failure the steps already done stay in
// the file, and the caller decides whether to cut it back.
NV_RESULT WriteZeros(NV_FILE* f, int64_t from, int64_t to)
{
    while (from < to) {
        size_t n = size_t(std::min<int64_t>(to - from, int64_t(kZeroChunk)));
        NV_RESULT rc = WriteFully(f, kZeros, n, from);
        if (rc == NV_SUCCESS) rc = Flush(f);
        if (rc != NV_SUCCESS) return rc;
        from += int64_t(n);
    }
    return NV_SUCCESS;
}

// Gives the number of the next record, counted from 0 with the header in record 0. The caller must
// hold the file's lock until the record is written, or two writers could read the same size and
// take the same number.
NV_RESULT AppendPosition(NV_FILE* f, size_t recordSize, int64_t* number)
{
    int64_t size = 0;
    NV_RESULT rc = FileSize(f, &size);
    if (rc != NV_SUCCESS) return rc;
    const int64_t s = int64_t(recordSize);
    int64_t n = size / s;
    // The file ends inside a record, so the rest is filled with zeros to keep later records on
    // their boundaries. With records of 100 bytes and a size of 250, bytes 250 to 299 are filled
    // and the next number is 3.
    if (size % s != 0) {
        ++n;
        rc = WriteZeros(f, size, n * s);
        if (rc != NV_SUCCESS) return rc;
    }
    *number = n;
    return NV_SUCCESS;
}

// Works in place on the caller's record. A length of 0 means that the record has no protected
// area; the bounds were checked when the log was defined, so they are not checked again.
void ScrambleArea(const ScramblerConstants& k, uint8_t* record, const LogArea& area)
{
    if (area.length > 0) ScrambleDigitText(k, record + area.offset, size_t(area.length));
}

void UnscrambleArea(const ScramblerConstants& k, uint8_t* record, const LogArea& area)
{
    if (area.length > 0) UnscrambleDigitText(k, record + area.offset, size_t(area.length));
}

NV_RESULT WriteRecord(NV_FILE* f, int64_t number, size_t recordSize, uint8_t* record, const LogArea& area)
{
    const ScramblerConstants* k = nullptr;
    // Large enough because DefineFromRecord limits the length of both protected areas to
    // kLogProtectedAreaMax. Raising that limit in one place only would overrun this buffer.
    uint8_t saved[kLogProtectedAreaMax];
    if (area.length > 0) {
        NV_RESULT rc = NV_SUCCESS;
        k = Constants(&rc);
        // Without the keys nothing is written, so a protected area does not reach the file in the
        // clear.
        if (!k) return FileFailure(rc);
        std::memcpy(saved, record + area.offset, size_t(area.length));
        ScrambleArea(*k, record, area);
    }
    NV_RESULT rc = WriteFully(f, record, recordSize, number * int64_t(recordSize));
    // The caller's record is put back whether or not the write succeeded, so a retry or a later
    // use sees the plain bytes and does not scramble them twice. The copy held those plain bytes,
    // hence the wipe.
    if (k) {
        std::memcpy(record + area.offset, saved, size_t(area.length));
        NV_MemWipe(saved, sizeof saved);
    }
    if (rc == NV_SUCCESS) rc = Flush(f);
    return rc;
}

// The keys are fetched before the read, so if they are unavailable the record is left untouched.
// The area is unscrambled only after a complete read; after a failed one the buffer may hold part
// of the scrambled record and must not be used.
NV_RESULT ReadRecord(NV_FILE* f, int64_t number, size_t recordSize, uint8_t* record, const LogArea& area)
{
    const ScramblerConstants* k = nullptr;
    if (area.length > 0) {
        NV_RESULT rc = NV_SUCCESS;
        k = Constants(&rc);
        if (!k) return FileFailure(rc);
    }
    NV_RESULT rc = ReadFully(f, record, recordSize, number * int64_t(recordSize));
    if (rc == NV_SUCCESS && k) UnscrambleArea(*k, record, area);
    return rc;
}

// The handles are set to null, so a second call on the same entry does nothing.
void CloseEntryFiles(LogFileCacheEntry* entry)
{
    if (entry->mainFile) NV_FileClose(&entry->mainFile);
    if (entry->complementFile) NV_FileClose(&entry->complementFile);
    entry->mainFile = nullptr;
    entry->complementFile = nullptr;
}

// Returns 0, kLogErrNoTerminal, or a library error with its sign reversed. The entry receives its
// handles and key only on success; on failure all files opened here are closed again. It does not
// touch the order or the contents of the cache, except that OpenLogFile may evict entries to free
// descriptors.
int OpenDayFiles(const char* company, const char* terminal, const char* date, bool create, LogFileCacheEntry* out)
{
    std::memset(out, 0, sizeof *out);
    // The value -1 means that the file has no 500k base, and the NSU rules then fall back on the
    // prefix made from the day.
    out->nsuBase = -1;
    const bool companyLayout = CompanyLayout(date);
    const bool terminalLayout = TerminalLayout(date);
    if (terminalLayout && !terminal) return kLogErrNoTerminal;
    if (companyLayout && !ValidCode(company)) return -NV_EINVAL;
    if (terminalLayout && !ValidCode(terminal)) return -NV_EINVAL;

    char dir[kLogDirectoryMax + 1];
    char path[kLogDirectoryMax + 1];
    NV_RESULT rc = DayDirectory(company, terminal, date, create, dir, sizeof dir);
    if (rc != NV_SUCCESS) return -rc;

    // Per-network logs: an existing "dat" file is still used; else the module id names the file.
    char numeric[12];
    std::snprintf(numeric, sizeof numeric, "%03u", unsigned(g_def.moduleId));
    // Only logs whose extension is "dat" get the module id as a replacement. Module 7 first looks
    // for "LOG_0315.dat", then for "LOG_0315.007", and creates the second when neither exists.
    const bool network = NetworkLayout(date) && NV_StrCaseCompare(g_def.mainExtension, "dat") == 0;
    const char* newExt = network ? numeric : g_def.mainExtension;

    // A round opens the file, or creates it when it is missing; a round that fails in a way a
    // wait can clear (created by another process meanwhile, held by one, no descriptor or room
    // left for now) is tried again a second later.
    NV_FILE* mainFile = nullptr;
    for (int round = 0; round < kCreateRounds; ++round) {
        if (round > 0) NV_Sleep(1000);
        rc = FilePath(path, sizeof path, dir, "LOG_", date, g_def.mainExtension);
        if (rc == NV_SUCCESS) rc = OpenLogFile(path, NV_FILE_OPEN_EXISTING, &mainFile);
        if (rc == NV_ENOENT && network) {
            rc = FilePath(path, sizeof path, dir, "LOG_", date, numeric);
            if (rc == NV_SUCCESS) rc = OpenLogFile(path, NV_FILE_OPEN_EXISTING, &mainFile);
        }
        if (rc == NV_SUCCESS) break;
        // A lookup gives up at the first failure and does not go through the waiting rounds, so a
        // missing day is answered at once.
        if (!create) return -rc;
        if (rc == NV_ENOENT) {
            rc = FilePath(path, sizeof path, dir, "LOG_", date, newExt);
            // Creation insists on a new file. If another process got there first, the result is
            // NV_EEXIST, which OpenMayPass accepts, and the next round opens that process's file.
            if (rc == NV_SUCCESS) rc = OpenLogFile(path, NV_FILE_CREATE_NEW, &mainFile);
            if (rc == NV_SUCCESS) break;
        }
        if (!OpenMayPass(rc)) return -rc;
    }
    if (rc != NV_SUCCESS) return -rc;

    rc = InitDayFile(mainFile, size_t(g_def.mainRecordSize), date, NsuOffset());
    NV_FILE* complementFile = nullptr;
    if (rc == NV_SUCCESS && HasComplementFiles()) {
        rc = FilePath(path, sizeof path, dir, "EXT_", date, g_def.complementExtension);
        if (rc == NV_SUCCESS) {
            rc = OpenLogFile(path, NV_FILE_OPEN_EXISTING, &complementFile);
            if (rc == NV_ENOENT && create) {
                rc = OpenLogFile(path, NV_FILE_CREATE_NEW, &complementFile);
                if (rc == NV_EEXIST) rc = OpenLogFile(path, NV_FILE_OPEN_EXISTING, &complementFile);
            }
        }
        // The complement file has no lock of its own: it is set up under its main file's lock.
        if (rc == NV_SUCCESS) {
            // InitDayFile has already released the main file's lock, so it is taken again here.
            // The call below then locks the first byte of the complement file too; keep this
            // order, main file before complement, so that two processes cannot wait for each
            // other.
            rc = LockFirstByte(mainFile);
            if (rc == NV_SUCCESS) {
                rc = InitDayFile(complementFile, size_t(g_def.complementRecordSize), date, 0);
                UnlockFirstByte(mainFile);
            }
        }
    }
    if (rc == NV_SUCCESS && g_def.mode500k) {
        uint8_t header[27] = {};
        // A header that cannot be read does not fail the opening. The base stays at -1, just as
        // for a file whose header has no base.
        if (ReadFully(mainFile, header, sizeof header, 0) == NV_SUCCESS)
            out->nsuBase = ParseLogHeaderBase(header, sizeof header);
    }
    if (rc != NV_SUCCESS) {
        if (complementFile) NV_FileClose(&complementFile);
        NV_FileClose(&mainFile);
        return -rc;
    }
    // This key must come out the same as the one GetDayFiles builds for its search: eight
    // characters of company, or the zeros when the layout has no companies. Otherwise the new
    // entry would not be found after the sort.
    NV_StrCopy(out->company, sizeof out->company, companyLayout ? company : kNoCompany);
    if (companyLayout) out->company[8] = '\0';
    if (terminalLayout) CopyN(out->terminal, sizeof out->terminal, terminal, 8);
    NV_StrCopy(out->date, sizeof out->date, date);
    out->mainFile = mainFile;
    out->complementFile = complementFile;
    return 0;
}

// On success the entry points either into the cache or, when caching is off and the files were not
// cached yet, to temp with owned set; the caller then closes it with CloseEntryFiles. A pointer
// into the cache holds only until the next opening or purge, since entries can move or the block
// can be reallocated.
int GetDayFiles(const char* company, const char* terminal, const char* date, bool create, bool cache,
                LogFileCacheEntry* temp, LogFileCacheEntry** entry, bool* owned)
{
    *entry = nullptr;
    *owned = false;
    const bool companyLayout = CompanyLayout(date);
    const bool terminalLayout = TerminalLayout(date);
    if (terminalLayout && !terminal) return kLogErrNoTerminal;
    if ((companyLayout && !ValidCode(company)) || (terminalLayout && !ValidCode(terminal))) return -NV_EINVAL;
    char keyCompany[9];
    char keyTerminal[9] = "";
    // Without company directories all companies map to the key "00000000" and so share one entry
    // and one pair of handles.
    CopyN(keyCompany, sizeof keyCompany, companyLayout ? company : kNoCompany, 8);
    if (terminalLayout) CopyN(keyTerminal, sizeof keyTerminal, terminal, 8);

    const int64_t now = Now();
    int index = FindEntry(date, keyCompany, keyTerminal);
    if (index >= 0) {
        g_cache[index].lastUse = now;
        *entry = &g_cache[index];
        return 0;
    }
    LogFileCacheEntry opened;
    // Opening can evict entries when descriptors run out, so no index or count taken before this
    // call may be used after it.
    int rc = OpenDayFiles(company, terminal, date, create, &opened);
    if (rc != 0) return rc;
    opened.lastUse = now;
    if (!cache) {
        *temp = opened;
        *entry = temp;
        *owned = true;
        return 0;
    }
    // The old block stays valid when growing fails, so the pointer and the capacity change only on
    // success.
    if (g_cacheCount == g_cacheCapacity) {
        void* grown = NV_MemRealloc(g_cache, sizeof(LogFileCacheEntry) * size_t(g_cacheCapacity + kCacheStep));
        if (grown) {
            g_cache = static_cast<LogFileCacheEntry*>(grown);
            g_cacheCapacity += kCacheStep;
        }
    }
    if (g_cacheCount < g_cacheCapacity) {
        g_cache[g_cacheCount++] = opened;
    } else if (g_cacheCount > 0) {
        // No room and no memory for more: the first entry gives way. By the sort order that is one
        // with the earliest date in the cache.
        CloseEntryFiles(&g_cache[0]);
        g_cache[0] = opened;
    } else {
        CloseEntryFiles(&opened);
        return kLogErrCacheLost;
    }
    std::sort(g_cache, g_cache + g_cacheCount, EntryLess);
    // The sort may have moved the new entry, so its place is looked up again before a pointer is
    // given out.
    index = FindEntry(date, keyCompany, keyTerminal);
    if (index < 0) return kLogErrCacheLost;
    *entry = &g_cache[index];
    return 0;
}

void PurgeOnDayChange(int64_t now)
{
    struct tm tm;
    LocalTm(now, &tm);
    char today[9];
    FormatYyyymmdd(today, tm);
    // Once a day, from 01:00: every file of a day before today goes, also the days on which no
    // insert came (opened by reads and rewrites) and those opened before the first insert.
    if (std::strcmp(g_rememberedDay, today) == 0 || tm.tm_hour < 1) return;
    // Compacts the array in place. Entries that stay keep their relative order, so no sort is
    // needed. Files of today or of a later date are kept.
    int kept = 0;
    for (int i = 0; i < g_cacheCount; ++i) {
        if (std::strcmp(g_cache[i].date, today) < 0)
            CloseEntryFiles(&g_cache[i]);
        else
            g_cache[kept++] = g_cache[i];
    }
    g_cacheCount = kept;
    NV_StrCopy(g_rememberedDay, sizeof g_rememberedDay, today);
}

// Warns when the NSUs of a day file run low: from record 490000 in the 500k mode, otherwise from
// 28000. Records up to 29999 have NSUs with a day prefix and those from 30000 to 89999 form the
// emergency area, so 29500 is reported as 500 left before that area and 89000 as 1000 left in all.
void MensagemEsgotamento(LogFileCacheEntry* entry, int64_t n, int64_t now)
{
    const bool perCompany = CompanyLayout(entry->date);
    const bool use500k = g_def.mode500k && entry->nsuBase >= 0;
    if (use500k ? n < 490000 : n < 28000) return;
    // At most one warning an hour for each entry. The time is kept in the cache entry, so it
    // starts afresh when the files are closed and opened again.
    if (entry->lastWarning != 0 && now - entry->lastWarning <= 3600) return;
    entry->lastWarning = now;
    if (use500k) {
        Message("MensagemEsgotamento", __LINE__,
                "WARNING: Restam apenas %d NSUs no arquivo da empresa %.8s ate o esgotamento COMPLETO",
                int(500000 - n), entry->company);
    } else if (n < 30000) {
        if (perCompany)
            Message("MensagemEsgotamento", __LINE__,
                    "WARNING: Restam apenas %d NSUs no arquivo da empresa %.8s para inicio do uso da area de "
                    "emergencia",
                    int(30000 - n), entry->company);
        else
            Message("MensagemEsgotamento", __LINE__,
                    "WARNING: Restam apenas %d NSUs no arquivo unico a TODAS as empresas para inicio do uso da "
                    "area de emergencia",
                    int(30000 - n));
    } else {
        if (perCompany)
            Message("MensagemEsgotamento", __LINE__,
                    "WARNING: Restam %d NSUs no arquivo da empresa %.8s ate o esgotamento COMPLETO", int(90000 - n),
                    entry->company);
        else
            Message("MensagemEsgotamento", __LINE__,
                    "WARNING: Restam %d NSUs no arquivo unico a TODAS as empresas ate o esgotamento COMPLETO",
                    int(90000 - n));
    }
}

// Without a date the answer is today in local time. With one, today is passed along as the
// reference, because MMDD carries no year.
NV_RESULT RecordDate(const char* mmdd, int64_t now, struct tm* out)
{
    struct tm today;
    LocalTm(now, &today);
    if (!mmdd) {
        *out = today;
        return NV_SUCCESS;
    }
    return MmddToTm(out, mmdd, &today);
}

// Returns 0 with the date, 1 when the NSU does not tell it, or the error of a bad MMDD. When a
// date is given the NSU is not looked at.
int NsuDate(const char* nsu, const char* mmdd, int64_t now, char out[9])
{
    out[0] = '\0';
    if (mmdd) {
        struct tm tm;
        NV_RESULT rc = RecordDate(mmdd, now, &tm);
        if (rc != NV_SUCCESS) return rc;
        FormatYyyymmdd(out, tm);
        return 0;
    }
    if (g_def.mode500k || !nsu || NV_StrLenN(nsu, 7) != 6 || !IsDigitText(nsu, 6)) return 1;
    int prefix = DigitsValue(nsu, 2);
    // Prefixes from 94 belong to the emergency area and carry no day, so the date cannot be worked
    // out from them.
    if (prefix > 93) return 1;
    // Undoes the prefix rule of FormatLogNsu, which adds 31 for each block of 10000 records:
    // prefixes 5, 36 and 67 all give day 5, and 31, 62 and 93 give day 31.
    int day = (prefix + 30) % 31 + 1;
    struct tm today;
    LocalTm(now, &today);
    int year = today.tm_year + 1900;
    int month = today.tm_mon + 1;
    // A day later than today's cannot be in this month, so the month before is taken. On 5 January
    // 2024 the prefix 20 gives "20231220".
    if (day > today.tm_mday) {
        if (--month == 0) {
            month = 12;
            --year;
        }
    }
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02d%02d", year % 10000, month, day);
    std::memcpy(out, text, 8);
    out[8] = '\0';
    return 0;
}

}  // namespace nbibllog

// ---- definition ---------------------------------------------------------------------------

const TransactionLogDefinition* GetTransactionLogDefinition()
{
    return &g_def;
}

// Takes effect at the next definition, which copies the flag into g_def. A log already defined
// keeps the mode it was defined with, so this must be called first.
void SetLogMode500k(int flag)
{
    g_mode500k = flag ? 1 : 0;
}

// Returns 1 on success and 0 on failure, the reverse of the DefineEstruturaLogTarvo functions. It
// reads the log directory from g_def and stores the kind, flags and start date there, so the
// directory has to be in place beforehand.
int IdentificaTipoLog(uint32_t flagsControl, int moduleId, char* errorText, size_t errorSize)
{
    SetError(errorText, errorSize, "");
    const char* conflog = ResolveBasePath(kConflogPath);
    char section[32];
    std::snprintf(section, sizeof section, "LogVevo_%03d", moduleId);
    char start[16] = "";
    int kind = -1;
    if (g_mode500k) {
        // The 500k mode fixes the kind at 4, so it accepts only flags that ask for nothing (0) or
        // the value 7 that DefineTransactionLog passes in this mode.
        if (flagsControl != 0 && flagsControl != 7) {
            char text[80];
            std::snprintf(text, sizeof text, "FlagsControle invalido. Encontrado %08x", flagsControl);
            SetError(errorText, errorSize, text);
            Message("IdentificaTipoLog", __LINE__, "%s", text);
            return 0;
        }
        kind = 4;
        NV_InifileGetString(section, "DataInicio500k", kDefaultStartDate, start, sizeof start, conflog);
    } else if (flagsControl != 0) {
        if (flagsControl >= 32) {
            char text[80];
            std::snprintf(text, sizeof text, "FlagsControle invalido. Encontrado %08x", flagsControl);
            SetError(errorText, errorSize, text);
            Message("IdentificaTipoLog", __LINE__, "%s", text);
            return 0;
        }
        // Bit 0x10 wins over the others; then bits 1 and 2 together give kind 4, bit 1 alone kind
        // 3, and all remaining values kind 2. So 7 gives 4, 1 gives 3, 17 gives 5 and 4 gives 2.
        kind = (flagsControl & 0x10) ? 5 : (flagsControl & 3) == 3 ? 4 : (flagsControl & 1) ? 3 : 2;
        NV_StrCopy(start, sizeof start, kDefaultStartDate);
    } else {
        const char* startSection = section;
        // Looks in the module's own section first, then in "Log", and last in the general file,
        // where only kinds 1 and 2 are accepted and 1 is the default. The start date is read from
        // the section that settled the kind, or from "Log" when the general file did.
        kind = NV_InifileGetInt(section, "TipoLog", -1, conflog);
        if (kind == -1) {
            startSection = "Log";
            kind = NV_InifileGetInt("Log", "TipoLog", -1, conflog);
            if (kind == -1) {
                int geral = NV_InifileGetInt("Log", "TipoLog", 1, ResolveBasePath(kGeralPath));
                kind = (geral == 1 || geral == 2) ? geral : -1;
            }
        }
        NV_InifileGetString(startSection, "DataInicio", kDefaultStartDate, start, sizeof start, conflog);
    }

    uint32_t flags = 0;
    switch (kind) {
    case 1: break;
    case 2: flags = kLogPerNetwork; Message("IdentificaTipoLog", __LINE__, "Log por vevo"); break;
    case 3: flags = kLogPerCompany; Message("IdentificaTipoLog", __LINE__, "Log por empresa"); break;
    case 4:
        flags = kLogPerCompany | kLogPerNetwork;
        Message("IdentificaTipoLog", __LINE__, "Log por empresa/vevo");
        break;
    case 5:
        flags = kLogPerCompany | kLogPerNetwork | kLogPerTerminal;
        Message("IdentificaTipoLog", __LINE__, "Log por terminal");
        break;
    default:
        SetError(errorText, errorSize, "TipoLog invalido");
        Message("IdentificaTipoLog", __LINE__, "TipoLog invalido");
        return 0;
    }
    // Every kind that keeps company files compares the start date with file dates (YYYYMMDD), so
    // the start date of each of them is checked and converted.
    char converted[9] = "";
    if (flags & kLogPerCompany) {
        if (!ConvertStartDate(start, converted)) {
            SetError(errorText, errorSize, "Data config log invalida");
            Message("IdentificaTipoLog", __LINE__, "Data config log invalida");
            return 0;
        }
        char dir[kLogDirectoryMax + 16];
        std::snprintf(dir, sizeof dir, "%s/empresas", g_def.logDirectory);
        // A failure is not reported here, because DayDirectory creates the full path again when a
        // day file is to be created and returns the error then.
        NV_PathMkdir(dir, 1);
    }
    g_def.kind = kind;
    g_def.kindFlags = flags;
    NV_StrCopy(g_def.startDate, sizeof g_def.startDate, converted);
    return 1;
}

namespace {

// Defines the log from a record; the one definition path of every form.
int DefineFromRecord(const TransactionLogDefinitionRecord& r, char* errorText, size_t errorSize)
{
    MutexHold hold(&g_logMutex);
    // A log can be defined once in a process. A second definition is refused and leaves the one in
    // force unchanged.
    if (Defined()) {
        Message("DefineEstruturaLogTarvo", __LINE__, "Log ja definida");
        return 1;
    }
    TransactionLogDefinition d = {};
    d.mode500k = g_mode500k;
    // The length is capped because WriteRecord keeps the plain bytes in a buffer of that fixed
    // size.
    d.mainProtected = {r.mainKeyOffset, std::min(r.mainKeyLength, int32_t(kLogProtectedAreaMax))};
    d.complementProtected = {r.complementKeyOffset, std::min(r.complementKeyLength, int32_t(kLogProtectedAreaMax))};

    const char* conflog = ResolveBasePath(kConflogPath);
    const char* tarvocfg = ResolveBasePath(kTarvocfgPath);
    d.compareAfterWrite = NV_InifileGetInt("Geral", "ComparaRegistroGravado", 0, conflog);
    d.gmtEnabled = NV_InifileGetInt("HorarioGMT", "PermiteHorarioGMT", 0, tarvocfg);
    if (d.gmtEnabled) {
        int zone = NV_InifileGetInt("HorarioGMT", "TimeZone", 0, tarvocfg);
        // A zone outside the range turns the feature off but does not stop the definition. A valid
        // zone is kept in seconds: -3 becomes -10800.
        if (zone < -12 || zone > 12) {
            Message("DefineEstruturaLogTarvo", __LINE__, "TimeZone errado= %d", zone);
            d.gmtEnabled = 0;
        } else {
            Message("DefineEstruturaLogTarvo", __LINE__, "TimeZone= %d", zone);
            d.gmtOffsetSeconds = zone * 3600;
        }
    }
    NV_InifileGetString("Log", "PathLogsTarvo", ResolveBasePath(kDefaultLogDir), d.logDirectory,
                        sizeof d.logDirectory, conflog);
    if (d.logDirectory[0] == '\0') NV_StrCopy(d.logDirectory, sizeof d.logDirectory, ResolveBasePath(kDefaultLogDir));
    d.moduleId = r.moduleId;

    // The kind is worked out against the log directory just read.
    g_def = d;
    // g_def serves as a scratch area for this call. The main record size is still 0 in it, so the
    // log does not count as defined meanwhile.
    if (!IdentificaTipoLog(r.flagsControl, r.moduleId, errorText, errorText ? errorSize : 0)) {
        g_def = TransactionLogDefinition{};
        return 1;
    }
    d.kind = g_def.kind;
    d.kindFlags = g_def.kindFlags;
    std::memcpy(d.startDate, g_def.startDate, sizeof d.startDate);
    // Emptied again once the results are copied, so that each later return with 1 leaves the log
    // undefined.
    g_def = TransactionLogDefinition{};

    d.nsuOffsetEnabled = NV_InifileGetInt("Log", "HabilitaOffsetNsu", 0, conflog);
    if (d.nsuOffsetEnabled) {
        d.nsuOffset = NV_InifileGetInt("Log", "OffsetNsu", 15000, conflog);
        d.nsuOffset500k = NV_InifileGetInt("Log", "OffsetNsu500K", 15000, conflog);
        // The first record of a new day file follows the offset: an offset that leaves it no NSU
        // would refuse every insertion (after zero-filling that many records). Reported, and the
        // offset is left off.
        const int64_t inForce = d.mode500k && d.nsuOffset500k != 0 ? d.nsuOffset500k : d.nsuOffset;
        // Last record number that FormatLogNsu can turn into an NSU in each mode. The offset must
        // stay below it: with 89999 the first record would be number 90000, which is block 9 and
        // has no prefix.
        const int64_t lastWithNsu = d.mode500k ? 499999 : 89999;
        if (inForce >= lastWithNsu) {
            Message("DefineEstruturaLogTarvo", __LINE__, "OffsetNsu invalido= %lld", (long long)inForce);
            d.nsuOffsetEnabled = 0;
        }
    }

    const int mainSize = r.mainRecordSize;
    if (!r.mainExtension || NV_StrLenN(r.mainExtension, 4) > 3 || mainSize <= 0) return 1;
    // A protected area must lie inside its record, or scrambling it would run past the record.
    auto areaFits = [](const LogArea& a, int size) {
        // A length of 0 or less means no area, and its offset then does not matter.
        return a.length <= 0 || (a.offset >= 0 && a.offset + a.length <= size);
    };
    if (!areaFits(d.mainProtected, mainSize)) return 1;
    NV_StrCopy(d.mainExtension, sizeof d.mainExtension, r.mainExtension);
    d.mainRecordSize = mainSize;
    if (r.complementExtension) {
        // A complement needs a filter and a link of four bytes that lies wholly inside the main
        // record, hence the limit of the main size less 4.
        const int complementSize = r.complementRecordSize;
        if (NV_StrLenN(r.complementExtension, 4) > 3 || complementSize <= 0 || r.linkOffset < 0 ||
            r.linkOffset > mainSize - 4 || !r.recordFilter || !areaFits(d.complementProtected, complementSize))
            return 1;
        NV_StrCopy(d.complementExtension, sizeof d.complementExtension, r.complementExtension);
        d.complementRecordSize = complementSize;
        d.linkOffset = r.linkOffset;
        d.recordFilter = r.recordFilter;
        // The mirror areas start as the record's leading area alone.
        if (r.mirrorLeadingLength > 0)
            d.mirrorAreas[d.mirrorAreaCount++] = {0, std::min(r.mirrorLeadingLength, int32_t(complementSize))};
    } else {
        // Without a complement file an area given for it is dropped.
        d.complementProtected = {0, 0};
    }
    // The single point where the log becomes defined, reached with every field already checked.
    g_def = d;
    return 0;
}

}  // namespace

// This form has no control flags or leading mirror length, so both stay 0: the kind comes from the
// settings, and mirror areas have to be set afterwards with the DefineLogAreas functions.
int DefineEstruturaLogTarvo(const char* mainExtension, int mainSize, const char* complementExtension,
                            int complementSize, int linkOffset, LogRecordFilter recordFilter, int moduleId,
                            int mainAreaOffset, int mainAreaLength, int complementAreaOffset,
                            int complementAreaLength)
{
    TransactionLogDefinitionRecord r = {};
    r.mainExtension = mainExtension;
    r.mainRecordSize = mainSize;
    r.complementExtension = complementExtension;
    r.complementRecordSize = complementSize;
    r.linkOffset = linkOffset;
    r.recordFilter = recordFilter;
    r.moduleId = moduleId;
    r.mainKeyOffset = mainAreaOffset;
    r.mainKeyLength = mainAreaLength;
    r.complementKeyOffset = complementAreaOffset;
    r.complementKeyLength = complementAreaLength;
    return DefineFromRecord(r, nullptr, 0);
}

int DefineEstruturaLogTarvo(const TransactionLogDefinitionRecord* definition, size_t definitionSize,
                            char* errorText, size_t errorSize)
{
    SetError(errorText, errorSize, "");
    // The size is compared exactly, so a caller built with another layout of the record is refused
    // before any of its fields is read.
    if (!definition || definitionSize != sizeof(TransactionLogDefinitionRecord)) {
        char text[96];
        std::snprintf(text, sizeof text, "TamEstruturaLog invalido. Esperado %u, encontrado %u",
                      unsigned(sizeof(TransactionLogDefinitionRecord)), unsigned(definitionSize));
        SetError(errorText, errorSize, text);
        return 1;
    }
    return DefineFromRecord(*definition, errorText, errorSize);
}

int DefineTransactionLog(const char* mainExtension, int mainSize, const char* complementExtension,
                         int complementSize, int linkOffset, LogRecordFilter recordFilter, int moduleId,
                         int mainKeyOffset, int mainKeyLength, int complementKeyOffset, int complementKeyLength)
{
    TransactionLogDefinitionRecord r = {};
    r.flagsControl = g_mode500k ? 7u : 0u;
    r.mainExtension = mainExtension;
    r.mainRecordSize = mainSize;
    r.complementExtension = complementExtension;
    r.complementRecordSize = complementSize;
    r.linkOffset = linkOffset;
    r.recordFilter = recordFilter;
    r.moduleId = moduleId;
    r.mainKeyOffset = mainKeyOffset;
    r.mainKeyLength = mainKeyLength;
    r.complementKeyOffset = complementKeyOffset;
    r.complementKeyLength = complementKeyLength;
    return DefineEstruturaLogTarvo(&r, sizeof r, nullptr, 0);
}

// Gives all key areas a length of 0, so both records are written without scrambling.
int DefineTransactionLogBasic(const char* mainExtension, int mainSize, const char* complementExtension,
                              int complementSize, int linkOffset, LogRecordFilter recordFilter, int moduleId)
{
    return DefineTransactionLog(mainExtension, mainSize, complementExtension, complementSize, linkOffset,
                                recordFilter, moduleId, 0, 0, 0, 0);
}

int GetNsuOffset()
{
    MutexHold hold(&g_logMutex);
    return int(NsuOffset());
}

// ---- traits ---------------------------------------------------------------------------------

const TransactionLogLibraryTraits* TransactionLogLibraryTraitsDefault()
{
    return &kDefaultTraits;
}

const TransactionLogLibraryTraits* TransactionLogLibraryTraitsBank()
{
    return &kBankTraits;
}

const TransactionLogLibraryTraits* GetTransactionLogLibraryTraits()
{
    return g_traits;
}

int TransactionLogLibraryInUse()
{
    MutexHold hold(&g_logMutex);
    return Defined() || g_indexCount > 0 ? 1 : 0;
}

// Returns 1 and changes nothing once the log is defined or the index has entries. The index is
// sorted with the comparison the traits choose; switching it under existing entries would break
// the binary search.
int SetTransactionLogLibraryTraits(const TransactionLogLibraryTraits* traits)
{
    MutexHold hold(&g_logMutex);
    if (Defined() || g_indexCount > 0) return 1;
    g_traits = traits ? traits : &kDefaultTraits;
    return 0;
}

// ---- helpers offered to the module ----------------------------------------------------------

void NsuToBase36(char out[4], const char* nsu)
{
    // Four digits are enough, as 36 to the fourth power is 1679616 and an NSU is at most 999999.
    // For example "001295" is 35 * 36 + 35 and gives "00ZZ" with the default traits. A null or
    // unreadable NSU gives "0000". The four characters are not terminated.
    uint32_t value = 0;
    if (!nsu || NV_StrToUInt32(&value, nsu, 6, 10) != NV_SUCCESS) value = 0;
    for (int i = 3; i >= 0; --i) {
        const uint32_t digit = value % 36;
        out[i] = digit < 10 ? char('0' + digit) : char(g_traits->base36Ten + (digit - 10));
        value /= 36;
    }
}

int Base36ToNsu(char out[6], const char* base36)
{
    uint32_t value = 0;
    bool ok = base36 != nullptr;
    for (int i = 0; ok && i < 4; ++i) {
        const char c = base36[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = uint32_t(c - '0');
        else if (c >= 'a' && c <= 'z') digit = uint32_t(c - 'a') + 10;
        else if (c >= 'A' && c <= 'Z') digit = uint32_t(c - 'A') + 10;
        else { ok = false; break; }
        value = value * 36 + digit;
    }
    // Four digits can reach 1679615, more than six decimal places hold, so larger values are
    // refused. The caller then gets "000000" and the result 1; in both cases no terminator is
    // written.
    if (!ok || value > 999999) {
        std::memcpy(out, "000000", 6);
        return 1;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%06u", unsigned(value));
    std::memcpy(out, text, 6);
    return 0;
}

int AddDaysToDdmmyy(const char* ddmmyy, int days, char out[7])
{
    if (out) out[0] = '\0';
    if (!ddmmyy || !out || NV_StrLenN(ddmmyy, 7) < 6 || !IsDigitText(ddmmyy, 6)) return 1;
    auto monthLength = [](int month, int year) {
        static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        return month == 2 && year % 4 == 0 ? 29 : kDays[month - 1];
    };
    int day = DigitsValue(ddmmyy, 2);
    int month = DigitsValue(ddmmyy + 2, 2);
    int year = DigitsValue(ddmmyy + 4, 2);  // two digits: the rule of 4 holds for 2000 to 2099
    if (month < 1 || month > 12 || day < 1 || day > monthLength(month, year)) return 1;
    // Held in 64 bits so that changing the sign below cannot overflow, even for the smallest int.
    int64_t left = days;
    // Moves forward one month at a time. From "300124" with 3 days there is room for 1, so 2 days
    // are used to reach 1 February, the last one fits, and the result is "020224". After year 99
    // comes 00.
    while (left > 0) {
        const int room = monthLength(month, year) - day;  // days left in this month
        if (left <= room) {
            day += int(left);
            left = 0;
        } else {
            left -= room + 1;
            day = 1;
            if (++month > 12) {
                month = 1;
                year = (year + 1) % 100;
            }
        }
    }
    // The same backwards. From "020324" less 3 days, 2 days lead to 29 February and the last one
    // to "280224". Before year 00 comes 99.
    while (left < 0) {
        if (-left < day) {
            day += int(left);
            left = 0;
        } else {
            left += day;
            if (--month < 1) {
                month = 12;
                year = (year + 99) % 100;
            }
            day = monthLength(month, year);
        }
    }
    char text[16];
    std::snprintf(text, sizeof text, "%02u%02u%02u", unsigned(day), unsigned(month), unsigned(year));
    std::memcpy(out, text, 7);
    return 0;
}

int ScrambleLogKeyArea(void* area, size_t length)
{
    MutexHold hold(&g_logMutex);
    NV_RESULT rc = NV_SUCCESS;
    const ScramblerConstants* k = Constants(&rc);
    // When the keys cannot be loaded the area is left as it was and the loader's error is
    // returned.
    if (!k) return rc;
    ScrambleDigitText(*k, area, length);
    return 0;
}

int UnscrambleLogKeyArea(void* area, size_t length)
{
    MutexHold hold(&g_logMutex);
    NV_RESULT rc = NV_SUCCESS;
    const ScramblerConstants* k = Constants(&rc);
    if (!k) return rc;
    UnscrambleDigitText(*k, area, length);
    return 0;
}

namespace {

// The mirror areas: a leading area of firstLength bytes, then the (offset, length) pairs of args
// ended by an offset of 0 (none when args is null).
int SetMirrorAreas(int firstLength, va_list* args)
{
    MutexHold hold(&g_logMutex);
    const int size = g_def.complementRecordSize;
    int count = 0;
    // Areas that are empty, start outside the complement or exceed the table are dropped without
    // an error; one that runs past the end is cut. With a complement of 200 bytes, offset 150 and
    // length 100 leave 50 bytes. Before the definition the size is 0, so nothing is accepted:
    // define the log first.
    auto add = [&](int offset, int length) {
        if (length <= 0 || offset < 0 || offset >= size || count >= kLogMaxMirrorAreas) return;
        if (offset + length > size) length = size - offset;
        g_def.mirrorAreas[count++] = {offset, length};
    };
    add(0, firstLength);
    while (args) {
        int offset = va_arg(*args, int);
        // A single 0 ends the list, with no length after it. An area that starts at offset 0 can
        // therefore be given only through firstLength.
        if (offset == 0) break;
        int length = va_arg(*args, int);
        add(offset, length);
    }
    // The new list replaces the previous one, including the leading area set by the definition.
    g_def.mirrorAreaCount = count;
    return count;
}

}  // namespace

int DefineLogAreasV(int firstLength, va_list args)
{
    va_list copy;
    // A va_list parameter may be an array turned into a pointer, whose address has the wrong type
    // to pass on. The local copy gives a proper one and leaves the caller's list where it was.
    va_copy(copy, args);
    int n = SetMirrorAreas(firstLength, &copy);
    va_end(copy);
    return n;
}

int DefineLogAreas(int firstLength, ...)
{
    va_list ap;
    va_start(ap, firstLength);
    int n = DefineLogAreasV(firstLength, ap);
    va_end(ap);
    return n;
}

int DefineNoLogAreas(int length)
{
    return SetMirrorAreas(length, nullptr);
}

int DefineLogWholeComplement()
{
    int size;
    {
        // The inner block releases the mutex before SetMirrorAreas takes it for itself.
        MutexHold hold(&g_logMutex);
        size = g_def.complementRecordSize;
    }
    return SetMirrorAreas(size, nullptr);
}

// ---- NSU rules ------------------------------------------------------------------------------

int FormatLogNsu(char out[7], uint32_t recordNumber, int day, int32_t nsuBase, int mode500k)
{
    out[0] = '\0';
    // The NSU is the base plus the record number: base 500000 and record 123 give "500123". Each
    // day file has 500000 numbers, and record 499999 is the last.
    if (mode500k && nsuBase >= 0) {
        if (recordNumber >= 500000 || uint32_t(nsuBase) + recordNumber > 999999) return kLogErrNoNsu;
        char text[16];
        std::snprintf(text, sizeof text, "%06u", unsigned(uint32_t(nsuBase) + recordNumber) % 1000000u);
        std::memcpy(out, text, 7);
        return 0;
    }
    // Otherwise two digits of prefix come before the last four of the record number. On day 5,
    // record 12345 is in block 1, so the prefix is 5 + 31 = 36 and the NSU "362345". Blocks 3 to 8
    // use 94 to 99 without the day: record 30000 is "940000". From 90000 there is no NSU.
    uint32_t block = recordNumber / 10000;
    uint32_t prefix;
    if (block <= 2)
        prefix = uint32_t(day) + 31 * block;
    else if (block <= 8)
        prefix = 91 + block;
    else
        return kLogErrNoNsu;
    if (prefix > 99) return kLogErrNoNsu;
    char text[16];
    std::snprintf(text, sizeof text, "%02u%04u", unsigned(prefix), unsigned(recordNumber % 10000));
    std::memcpy(out, text, 7);
    return 0;
}

int64_t LogNsuToRecordNumber(const char* nsu, int32_t nsuBase, int mode500k)
{
    // An NSU that is too short or not numeric gives -1, a value that no record has.
    if (!nsu || NV_StrLenN(nsu, 7) < 6 || !IsDigitText(nsu, 6)) return -1;
    if (mode500k && nsuBase >= 0) {
        int64_t value = DigitsValue(nsu, 6);
        return value > nsuBase ? value - nsuBase : value;
    }
    int prefix = DigitsValue(nsu, 2);
    // Reverses FormatLogNsu: the prefix 36 lies in 32 to 62 and so in block 1, which turns
    // "362345" back into 12345; 94 gives block 3. The day itself is not checked here, which is the
    // task of LogNsuFitsDay.
    int block = prefix <= 31 ? 0 : prefix <= 62 ? 1 : prefix <= 93 ? 2 : prefix - 91;
    return int64_t(block) * 10000 + DigitsValue(nsu + 2, 4);
}

int LogNsuFitsDay(const char* nsu, int day, int32_t nsuBase, int mode500k)
{
    if (!nsu || NV_StrLenN(nsu, 7) < 6 || !IsDigitText(nsu, 6)) return 0;
    int prefix = DigitsValue(nsu, 2);
    if (mode500k) {
        // Without a base in the file's header the half cannot be judged, so the NSU is accepted.
        if (nsuBase < 0) return 1;
        if (nsuBase == 500000) return prefix >= 50;
        return prefix < 50;
    }
    // Emergency NSUs hold no day and are accepted for each one.
    if (prefix > 93) return 1;
    // No day gives the prefix 00: such an NSU would name a record of the 31st under another NSU.
    if (prefix == 0) return 0;
    // The prefixes of the 31st are 31, 62 and 93, which all leave the remainder 0, so they need a
    // test of their own. Other days compare directly: 36 leaves 5.
    if (day == 31 && prefix % 31 == 0) return 1;
    return day == prefix % 31;
}

int32_t LogNsuBase500k(const char* yyyymmdd)
{
    struct tm tm = {};
    tm.tm_year = DigitsValue(yyyymmdd, 4) - 1900;
    tm.tm_mon = DigitsValue(yyyymmdd + 4, 2) - 1;
    tm.tm_mday = DigitsValue(yyyymmdd + 6, 2);
    // Noon keeps the moment away from clock changes, which usually come at night, and -1 lets the
    // library decide on daylight saving. The parity of the day number then picks the half: in UTC,
    // 1 January 1970 is day 0 with base 0, and the next day has base 500000.
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    int64_t seconds = int64_t(mktime(&tm));
    return ((seconds / 86400) & 1) ? 500000 : 0;
}

size_t BuildLogHeader(uint8_t* out, const char* yyyymmdd, int mode500k, const char* startDate)
{
    // The caller's buffer must hold 27 bytes even when the short header is built, as all of them
    // are cleared first. The return value is the length to write, 14 or 27.
    std::memset(out, 0, 27);
    const char* yy = yyyymmdd + 2;
    const char* mm = yyyymmdd + 4;
    const char* dd = yyyymmdd + 6;
    if (!mode500k) {
        // "DD/MM/YY", zero, "0200", zero
        std::memcpy(out, dd, 2);
        out[2] = '/';
        std::memcpy(out + 3, mm, 2);
        out[5] = '/';
        std::memcpy(out + 6, yy, 2);
        std::memcpy(out + 9, "0200", 4);
        return 14;
    }
    std::memcpy(out, dd, 2);
    std::memcpy(out + 3, mm, 2);
    std::memcpy(out + 6, yy, 2);
    std::memcpy(out + 9, "0200", 4);
    // Days before the start date get the same 27 bytes without the marks, so ParseLogHeaderBase
    // gives -1 and their NSUs follow the day prefix. From that date on, the six digits of the base
    // are at offset 17 between two "###" marks at 14 and 24.
    if (startDate && std::strcmp(yyyymmdd, startDate) >= 0) {
        char base[8];
        std::snprintf(base, sizeof base, "%06u", unsigned(LogNsuBase500k(yyyymmdd)));
        std::memcpy(out + 14, "###", 3);
        std::memcpy(out + 17, base, 6);
        std::memcpy(out + 24, "###", 3);
    }
    return 27;
}

int32_t ParseLogHeaderBase(const uint8_t* header, size_t length)
{
    // The base counts only when both marks and six digits are present; anything else is treated as
    // a file without a base, not as an error.
    if (length < 27) return -1;
    if (std::memcmp(header + 14, "###", 3) != 0 || std::memcmp(header + 24, "###", 3) != 0) return -1;
    const char* digits = reinterpret_cast<const char*>(header + 17);
    if (!IsDigitText(digits, 6)) return -1;
    return DigitsValue(digits, 6);
}

// ---- company/establishment index --------------------------------------------------------------

namespace {

// The one order of the index, shared by the search and the sort. It depends on the traits, which
// is why they cannot be changed while the index has entries.
int CompareEstab(const char* a, const char* b)
{
    return g_traits->establishmentExactCase ? std::strcmp(a, b) : NV_StrCaseCompare(a, b);
}

// Without a match the result is the place where the code belongs, so the caller can insert there
// and keep the order.
int FindEstab(const char* establishment, bool* found)
{
    int lo = 0;
    int hi = g_indexCount - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int c = CompareEstab(g_index[mid].establishment, establishment);
        if (c == 0) {
            *found = true;
            return mid;
        }
        if (c < 0) lo = mid + 1; else hi = mid - 1;
    }
    *found = false;
    return lo;
}

}  // namespace

// Returns 0 in every case, also when the pair could not be kept. An establishment already known
// gets the new company and a new time.
int InsereEmpresaEstab(const char* company, const char* establishment)
{
    if (!company || !establishment) return 0;
    MutexHold hold(&g_logMutex);
    char estab[16];
    CopyN(estab, sizeof estab, establishment, 15);
    bool found = false;
    int at = FindEstab(estab, &found);
    if (!found) {
        if (g_indexCount == g_indexCapacity) {
            void* grown = g_indexMayGrow ? NV_MemRealloc(g_index, sizeof(CompanyEstabEntry) *
                                                                      size_t(g_indexCapacity + kIndexStep))
                                         : nullptr;
            if (grown) {
                g_index = static_cast<CompanyEstabEntry*>(grown);
                g_indexCapacity += kIndexStep;
            } else if (g_indexCount > 0) {
                // Full: keep the most recently refreshed half.
                std::sort(g_index, g_index + g_indexCount,
                          [](const CompanyEstabEntry& a, const CompanyEstabEntry& b) { return a.refreshed > b.refreshed; });
                // With a capacity of 1000, the 500 entries refreshed last stay. The second sort
                // brings them back into code order, without which the next search would fail.
                g_indexCount = g_indexCapacity / 2;
                std::sort(g_index, g_index + g_indexCount, [](const CompanyEstabEntry& a, const CompanyEstabEntry& b) {
                    return CompareEstab(a.establishment, b.establishment) < 0;
                });
            } else {
                return 0;
            }
            // The entries have changed places or become fewer, so the insertion point found
            // earlier no longer holds.
            at = FindEstab(estab, &found);
        }
        std::memmove(g_index + at + 1, g_index + at, sizeof(CompanyEstabEntry) * size_t(g_indexCount - at));
        ++g_indexCount;
        std::memset(&g_index[at], 0, sizeof g_index[at]);
        NV_StrCopy(g_index[at].establishment, sizeof g_index[at].establishment, estab);
    }
    CopyN(g_index[at].company, sizeof g_index[at].company, company, 8);
    g_index[at].refreshed = Now();
    return 0;
}

// The company buffer must hold nine bytes. It is emptied first, so a result of 0 comes with an
// empty text.
int ObtemEmpresaViaEstab(char* company, const char* establishment)
{
    if (company) company[0] = '\0';
    if (!company || !establishment) return 0;
    MutexHold hold(&g_logMutex);
    char estab[16];
    CopyN(estab, sizeof estab, establishment, 15);
    bool found = false;
    int at = FindEstab(estab, &found);
    if (!found) return 0;
    NV_StrCopy(company, 9, g_index[at].company);
    return 1;
}

// ---- hooks ------------------------------------------------------------------------------------

TransactionLogMirrorFn SetTransactionLogMirror(TransactionLogMirrorFn hook)
{
    MutexHold hold(&g_logMutex);
    TransactionLogMirrorFn old = g_mirror;
    g_mirror = hook;
    return old;
}

TransactionLogMessageFn SetTransactionLogMessageWriter(TransactionLogMessageFn writer)
{
    TransactionLogMessageFn old = g_messageWriter;
    g_messageWriter = writer;
    return old;
}

// Keys set here count as loaded, so Constants does not read the key file afterwards.
void SetTransactionLogScramblers(const ScramblerConstants& constants)
{
    MutexHold hold(&g_logMutex);
    g_constants = constants;
    g_haveConstants = true;
    g_constantsTried = true;
}

void ResetTransactionLogForTest()
{
    MutexHold hold(&g_logMutex);
    // The two blocks hold file names, handles and establishment codes, nothing secret: freed
    // without the wipe, which would touch every page of their reserve (thousands of resets a run).
    for (int i = 0; i < g_cacheCount; ++i) CloseEntryFiles(&g_cache[i]);
    NV_MemFreeEx(g_cache, NV_MEM_PLAIN, 0);
    g_cache = nullptr;
    g_cacheCount = g_cacheCapacity = 0;
    NV_MemFreeEx(g_index, NV_MEM_PLAIN, 0);
    g_index = nullptr;
    g_indexCount = g_indexCapacity = 0;
    g_indexMayGrow = true;
    g_traits = &kDefaultTraits;
    g_rememberedDay[0] = '\0';
    g_def = TransactionLogDefinition{};
    g_mode500k = 0;
    g_mirror = nullptr;
    g_messageWriter = nullptr;
    // The keys are wiped and the tried flag is cleared, so the next use loads them afresh.
    NV_MemWipe(&g_constants, sizeof g_constants);
    g_haveConstants = false;
    g_constantsTried = false;
    g_constantsResult = NV_ENOENT;
}

void SetTransactionLogIndexGrowthForTest(int allow)
{
    MutexHold hold(&g_logMutex);
    g_indexMayGrow = allow != 0;
}
