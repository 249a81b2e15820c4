// mirror_log.cpp - the mirror log: its once-per-process set-up, the record builder and the
// append with its retries and failure reports.
#include "mirror_log.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "audit.h"
#include "base_directory.h"
#include "file_handle_cache.h"
#include "file_stream_cache.h"
#include "nv_sync.h"
#include "nv_filelock.h"
#include "nbibllog.h"
#include "nv_atomic.h"
#include "nv_inifile.h"
#include "nv_path.h"
#include "nv_syscall.h"
#include "nv_thread_local.h"
#include "run_once.h"
#include "trace_routing.h"

namespace {

// Stands in as the id in reports when the traits carry a null id; an empty id, as in the bank
// traits, is kept as it is.
constexpr char kContext[] = "ESPELHO";
constexpr char kAppendFunction[] = "InsereLogTransferencia";

// State of the once-only set-up. MirrorLogStop puts it back, so the next use runs SetUp again.
int32_t g_setupFlag = kRunOnceNotRun;
// Means something only after SetUp has succeeded, which is why it is read through
// MirrorLogEnabled.
volatile int32_t g_enabled = 0;
volatile int32_t g_retryPauseMs = kMirrorRetryPauseMs;
// Null stands for kModuleTraits. Only the pointer is kept, so a table given to MirrorLogUseTraits
// must outlive its use.
std::atomic<const MirrorLogTraits*> g_traits{nullptr};
// The mirror mutex: serialises the writers of the traits that ask for it, and the day check.
NV_MUTEX_OBJ g_mirrorMutex = {};
// Seconds since the epoch before which the day check does nothing; guarded by g_mirrorMutex. The 0
// makes the first check run at once.
int64_t g_nextDayCheck = 0;

// Declared ahead because SetUp needs the traits and their tables come further down.
const MirrorLogTraits& Traits();

// Run through RunOnce. "Switched off" counts as success, so a changed ini value is noticed only
// after MirrorLogStop.
NV_RESULT SetUp(void*)
{
    const char* ini = ResolveBasePath(kMirrorIniPath);
    if (NV_InifileGetInt(kMirrorIniSection, kMirrorIniKey, 0, ini) == 0) {
        NV_AtomicStore(&g_enabled, 0);
        return NV_SUCCESS;
    }
    NV_RESULT rc = NV_PathMkdirEx(ResolveBasePath(kMirrorDir), 0, 0700);
    // A directory left by an earlier run is as good as a new one.
    if (rc != NV_SUCCESS && rc != NV_EEXIST) return rc;
    // Only the cache of the traits current at this moment is started, so MirrorLogUseTraits
    // belongs before the first use of the log.
    rc = Traits().files->startCache ? Traits().files->startCache() : NV_SUCCESS;
    if (rc != NV_SUCCESS) return rc;  // off for now; the next use tries again
    NV_AtomicStore(&g_enabled, 1);
    return NV_SUCCESS;
}

// Keeps the low 16 bits, low byte first: 0x1234 becomes 34 12, and 70000 is stored as 4464.
void PutLe16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void PutLe32(uint8_t* p, int32_t value)
{
    // Shifting the unsigned value gives the two's complement bytes for negative numbers too: -1
    // becomes FF FF FF FF.
    const uint32_t v = static_cast<uint32_t>(value);
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// A text field: the default when null or empty, else the text cut or padded with blanks.
void PutField(uint8_t* p, size_t width, const char* text, char fill)
{
    if (!text || !*text) {
        std::memset(p, fill, width);
        return;
    }
    // No terminator is written or needed within width: "12345" in 8 bytes becomes "12345" and
    // three blanks, while a null text with fill '0' becomes "00000000".
    const size_t n = strnlen(text, width);
    std::memcpy(p, text, n);
    std::memset(p + n, ' ', width - n);
}

// localtime_r fills the caller's struct, so threads share no buffer; false means the time has no
// local representation.
bool LocalTime(int64_t time, struct tm* out)
{
    const time_t t = static_cast<time_t>(time);
    return localtime_r(&t, out) != nullptr;
}

// Whole seconds from the replaceable nv_sys clock, with the C library's time() as the fallback
// when that call fails.
int64_t Now()
{
    struct timespec ts;
    if (nv_sys.clock_gettime(CLOCK_REALTIME, &ts) != 0) return static_cast<int64_t>(::time(nullptr));
    return static_cast<int64_t>(ts.tv_sec);
}

// ---- this module's file access: the file-handle cache -----------------------------------------

NV_RESULT CacheOpen(void** file, const char* path)
{
    // The typed local is needed because a void** can't be passed as a FileCacheItem**. The
    // caller's pointer is set on failure as well.
    FileCacheItem* item = nullptr;
    NV_RESULT rc = FileCacheOpen(&item, path, NV_FILE_WRITE | NV_FILE_OPEN_ALWAYS, NV_FileHintRandom(), kMirrorIdleMs);
    *file = item;
    return rc;
}

// The single byte at offset 0 stands for the whole file: every append takes it first, whatever the
// position it then writes to.
NV_RESULT CacheLock(void* file)
{
    return FileCacheLock(static_cast<FileCacheItem*>(file), 0, 1);
}

NV_RESULT CacheUnlock(void* file)
{
    return FileCacheUnlock(static_cast<FileCacheItem*>(file), 0, 1);
}

// The distance 0 from the end makes the position handed back the offset at which the next record
// goes.
NV_RESULT CacheSeekEnd(void* file, int64_t* position)
{
    return FileCacheSeek(static_cast<FileCacheItem*>(file), position, 0, NV_FILE_END);
}

NV_RESULT CacheWriteAt(void* file, size_t* written, const void* data, size_t size, int64_t position)
{
    return FileCacheWrite(static_cast<FileCacheItem*>(file), written, data, size, position);
}

NV_RESULT CacheTruncate(void* file, int64_t size)
{
    return FileCacheTruncate(static_cast<FileCacheItem*>(file), size);
}

void CacheRelease(void** file)
{
    // The caller's pointer is cleared before the item is given back, so a second release does
    // nothing.
    auto* item = static_cast<FileCacheItem*>(*file);
    *file = nullptr;
    if (item) FileCacheRelease(&item);
}

// For an item whose unlock failed: it may still hold the byte lock, so it must not go back for
// ordinary reuse.
void CacheDiscard(void** file)
{
    auto* item = static_cast<FileCacheItem*>(*file);
    *file = nullptr;
    if (item) FileCacheDiscard(&item);
}

NV_RESULT CacheStart()
{
    return FileCacheStart(0);
}

// Filled by position, so the order must follow the members of MirrorFileOps. The null entry is
// flush, which the append then skips.
const MirrorFileOps kCacheFileOps = {CacheOpen,     CacheLock,    CacheUnlock,  CacheSeekEnd, CacheWriteAt,
                                     CacheTruncate, CacheRelease, CacheDiscard, nullptr,      CacheStart};

// Filled by position. Writers are not serialised by the mutex, failures are audited as plain text,
// and the two nulls select kContext and this source file's name for the reports. FailureText puts
// the error's name where "%s" stands.
const MirrorLogTraits kModuleTraits = {
    &kCacheFileOps,
    {"Erro %s na abertura de log exportacao", 'A'},
    {"Erro %s lock log exportacao", 'C'},
    {"Erro %s seek log exportacao", 'D'},
    {"Erro %s write log exportacao", 'E'},
    {"Erro %s unlock log exportacao", 'F'},
    0,
    {"Erro %s ao acionar area critica", 'A'},
    0,
    nullptr,
    nullptr,
};

// ---- the bank module's file access: duplicates from the shared open-file cache ----------------

NV_RESULT StreamOpen(void** file, const char* path)
{
    NV_FILE* f = nullptr;
    NV_RESULT rc = FileStreamCacheOpen(&f, path, NV_FILE_WRITE | NV_FILE_OPEN_ALWAYS, NV_FileHintRandom());
    *file = f;
    return rc;
}

// Gives the NV_FILE** that the file functions expect. The parameter must stay a reference: taken
// by value, the address returned would be that of a variable already gone.
NV_FILE** StreamHandle(void*& file)
{
    return reinterpret_cast<NV_FILE**>(&file);
}

NV_RESULT StreamLock(void* file)
{
    return NV_FileLock(StreamHandle(file), 0, 1);
}

NV_RESULT StreamUnlock(void* file)
{
    return NV_FileUnlock(StreamHandle(file), 0, 1);
}

NV_RESULT StreamSeekEnd(void* file, int64_t* position)
{
    return NV_FileSeek(StreamHandle(file), position, 0, NV_FILE_END);
}

NV_RESULT StreamWriteAt(void* file, size_t* written, const void* data, size_t size, int64_t position)
{
    return NV_FileWriteAt(StreamHandle(file), written, data, size, position);
}

NV_RESULT StreamTruncate(void* file, int64_t size)
{
    return NV_FileTruncate(StreamHandle(file), size);
}

// Works on the handle while it is still open, so the append calls it before the release.
NV_RESULT StreamFlush(void* file)
{
    return FileStreamCacheFlush(StreamHandle(file));
}

// The caller's duplicate goes back to the cache's request thread to be closed. After a failed
// unlock as well: the byte lock belongs to the open file the cache shares, and is dropped with it
// when the cache closes that file.
void StreamRelease(void** file)
{
    NV_FILE* f = static_cast<NV_FILE*>(*file);
    *file = nullptr;
    if (f) FileStreamCacheClose(&f);
}

NV_RESULT StreamStart()
{
    return FileStreamCacheStart(0);
}

// Release and discard are the same function here, and flush is present, unlike in kCacheFileOps.
const MirrorFileOps kStreamFileOps = {StreamOpen,     StreamLock,    StreamUnlock,  StreamSeekEnd, StreamWriteAt,
                                      StreamTruncate, StreamRelease, StreamRelease, StreamFlush,   StreamStart};

const char kBankSource[] = "basico\\espelho";

// The texts have no "%s"; the error travels as a number in the record of GravaErroAudit instead.
// Writers are serialised by the mutex, because the handles are duplicates of one shared open file
// and the byte lock belongs to that file. The id is empty but not null, so kContext does not
// replace it.
const MirrorLogTraits kBankTraits = {
    &kStreamFileOps,
    {"Erro open log exportacao", 'A'},
    {"Erro lock log exportacao", 'C'},
    {"Erro seek log exportacao", 'D'},
    {"Erro write log exportacao", 'E'},
    {"Erro unlock log exportacao", 'F'},
    1,
    {"Erro ao acionar area critica", 'A'},
    1,
    "",
    kBankSource,
};

const MirrorLogTraits& Traits()
{
    // The acquire pairs with the exchange in MirrorLogUseTraits, so a table filled before it was
    // installed is seen complete.
    const MirrorLogTraits* t = g_traits.load(std::memory_order_acquire);
    return t ? *t : kModuleTraits;
}

// The step's text with its "%s" replaced by the error's name (no format string from a table).
void FailureText(char* out, size_t size, const char* text, NV_RESULT rc)
{
    const char* name = NV_ErrorName(rc);
    const char* mark = text ? std::strstr(text, "%s") : nullptr;
    if (!text) text = "";
    if (!mark) {
        std::snprintf(out, size, "%s", text);
        return;
    }
    // Copies the text before the mark, the name, and the text after the two mark characters. In
    // "Erro %s seek log exportacao" the mark is at 5, giving "Erro ", the name, " seek log
    // exportacao". Only the first "%s" is replaced, and a long result is cut to size.
    std::snprintf(out, size, "%.*s%s%s", static_cast<int>(mark - text), text, name, mark + 2);
}

// Leaves three traces: the error text in the audit, the record that could not be logged under the
// step's own kind, and a front-end message. The append calls it after giving up its locks and
// file, so reporting does not hold up other writers.
void ReportFailure(const MirrorLogTraits& traits, const MirrorLogStep& step, NV_RESULT rc, const void* record,
                   size_t length)
{
    char text[160];
    FailureText(text, sizeof text, step.text, rc);
    const char* id = traits.id ? traits.id : kContext;
    const char* source = traits.source ? traits.source : __FILE__;
    if (traits.errorCodeRecord) GravaErroAudit(text, rc);
    else WriteAuditText('A', text, id, kAppendFunction, source, __LINE__);
    // The audit takes a 16-bit length. Capping keeps 70000 at 65535, where a bare cast would wrap
    // it to 4464.
    WriteAudit(step.auditKind, record, static_cast<uint16_t>(length > 0xFFFF ? 0xFFFF : length), id,
               kAppendFunction, source, __LINE__);
    WriteFrontEndMessage(id, kAppendFunction, source, __LINE__, text);
}

// The wait between two tries; a pause of zero or less means trying again at once.
void Pause()
{
    const int32_t ms = NV_AtomicLoad(&g_retryPauseMs);
    if (ms > 0) NV_Sleep(static_cast<uint32_t>(ms));
}

}  // namespace

const MirrorLogTraits* MirrorLogModuleTraits()
{
    return &kModuleTraits;
}

const MirrorLogTraits* MirrorLogBankTraits()
{
    return &kBankTraits;
}

// Installs the table and hands back the one in force before, never null, so a caller can restore
// it later. Passing null selects the module's own table.
const MirrorLogTraits* MirrorLogUseTraits(const MirrorLogTraits* traits)
{
    const MirrorLogTraits* old = g_traits.exchange(traits, std::memory_order_acq_rel);
    return old ? old : &kModuleTraits;
}

const MirrorLogTraits* MirrorLogCurrentTraits()
{
    return &Traits();
}

int MirrorLogIsEnabled(int force)
{
    // Asked before force is looked at, so that even a forced answer runs the set-up.
    const int enabled = MirrorLogEnabled();
    return force ? 1 : enabled;
}

// Builds a binary record: the code as 4 little-endian bytes, then the text without a terminator,
// cut at kMirrorErrorTextMax. Code 5 with "abc" gives 7 bytes, 05 00 00 00 61 62 63; a null text
// leaves the 4 code bytes alone.
void GravaErroAudit(const char* text, int32_t code)
{
    uint8_t data[4 + kMirrorErrorTextMax];
    PutLe32(data, code);
    const size_t n = text ? strnlen(text, kMirrorErrorTextMax) : 0;
    if (n) std::memcpy(data + 4, text, n);
    WriteAuditData('A', data, static_cast<uint16_t>(4 + n), "", "GravaErroAudit", kBankSource, __LINE__);
}

// Answers 0 both when the log is switched off and when the set-up failed; only the second case is
// tried again on the next call.
int MirrorLogEnabled()
{
    if (RunOnce(&g_setupFlag, SetUp, nullptr) != NV_SUCCESS) return 0;
    return NV_AtomicLoad(&g_enabled) ? 1 : 0;
}

// Three modules get a daily file of their own and the others share one: 112 gives "112", 7 gives
// "log". Without a buffer the result is the literal, so it can be used in either case.
const char* MirrorLogExtension(int32_t moduleId, char* out, size_t size)
{
    if (!out || size == 0) return "log";
    if (moduleId == 112 || moduleId == 125 || moduleId == 901) std::snprintf(out, size, "%03d", moduleId);
    else std::snprintf(out, size, "log");
    return out;
}

// Builds "<dir>/YYYYMMDD.<extension>" from the local day of the given time. Once the arguments are
// accepted, any failure leaves out as an empty string.
NV_RESULT MirrorFileName(char* out, size_t size, int64_t time, const char* extension)
{
    if (!out || size == 0 || !extension) return NV_EINVAL;
    out[0] = '\0';
    struct tm local;
    if (!LocalTime(time, &local)) return NV_EINVAL;
    // Roomy enough for three ints of 11 characters each, whatever the struct holds.
    char day[40];
    std::snprintf(day, sizeof day, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    const int n = std::snprintf(out, size, "%s/%s.%s", ResolveBasePath(kMirrorDir), day, extension);
    // snprintf returns the length it needed, so n >= size means a cut path. That could name a
    // different file, hence the emptied buffer and the error.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        out[0] = '\0';
        return NV_ERANGE;
    }
    return NV_SUCCESS;
}

// Works in two passes: the first adds up the data and checks it against the limits, the second
// copies. A refused record therefore leaves out untouched and *length at 0.
NV_RESULT MirrorLogBuildRecord(uint8_t* out, size_t size, size_t* length, int32_t operation, int32_t subCode,
                               int32_t moduleId, const struct tm& local, const char* date, const char* company,
                               const char* nsu, const void* main, size_t mainSize, const void* complement,
                               size_t complementSize, const int32_t* areaOffsets, const int32_t* areaLengths,
                               int32_t areaCount)
{
    if (length) *length = 0;
    if (!out || !length || (!main && mainSize > 0)) return NV_EINVAL;
    // The data part: the main record, then the complement's areas (cut at its end).
    size_t dataSize = mainSize;
    // If any piece of the area description is missing, the record holds the main data alone.
    const bool withAreas = complement && areaOffsets && areaLengths && areaCount > 0;
    if (withAreas) {
        for (int32_t i = 0; i < areaCount; ++i) {
            const int64_t off = areaOffsets[i], len = areaLengths[i];
            // Areas that are empty, negative or start at or past the end are skipped without an
            // error. With a complement of 100 bytes, offset 90 and length 20 add 10 bytes, and
            // offset 100 adds none.
            if (len <= 0 || off < 0 || static_cast<uint64_t>(off) >= complementSize) continue;
            dataSize += static_cast<size_t>(len) < complementSize - static_cast<size_t>(off)
                            ? static_cast<size_t>(len)
                            : complementSize - static_cast<size_t>(off);
            // Past the limit the exact sum no longer matters, as the check below refuses the
            // record.
            if (dataSize > kMirrorDataMax) break;
        }
    }
    // Too much data is refused, never cut.
    if (dataSize > kMirrorDataMax || size < kMirrorHeaderSize + dataSize) return NV_EINVAL;

    // The length leaves out its own two bytes: 100 data bytes give kMirrorHeaderSize + 98.
    PutLe16(out + 0, static_cast<uint32_t>(kMirrorHeaderSize - 2 + dataSize));
    PutLe16(out + 2, kMirrorSignature);
    // This and the next two numbers keep only their low 16 bits.
    PutLe16(out + 4, static_cast<uint32_t>(operation));
    PutLe16(out + 6, static_cast<uint32_t>(subCode));
    PutLe16(out + 8, static_cast<uint32_t>(moduleId));
    // Stored as struct tm counts them: months from 0, years from 1900.
    const int32_t fields[9] = {local.tm_sec,  local.tm_min,  local.tm_hour, local.tm_mday, local.tm_mon,
                               local.tm_year, local.tm_wday, local.tm_yday, local.tm_isdst};
    // Nine values of 4 bytes from offset 10 end at byte 45, so the date begins at 46.
    for (int i = 0; i < 9; ++i) PutLe32(out + 10 + 4 * i, fields[i]);
    // A missing date or nsu becomes zeros and a missing company asterisks, while short values are
    // padded with blanks. The last field ends at byte 67.
    PutField(out + 46, 8, date, '0');
    PutField(out + 54, 8, company, '*');
    PutField(out + 62, 6, nsu, '0');

    uint8_t* p = out + kMirrorHeaderSize;
    // memcpy must not be given a null pointer even for 0 bytes, and main may be null when mainSize
    // is 0.
    if (mainSize) std::memcpy(p, main, mainSize);
    p += mainSize;
    if (withAreas) {
        const auto* comp = static_cast<const uint8_t*>(complement);
        // Skipping and cutting must match the first pass exactly, because the size check rests on
        // its total.
        for (int32_t i = 0; i < areaCount; ++i) {
            const int64_t off = areaOffsets[i], len = areaLengths[i];
            if (len <= 0 || off < 0 || static_cast<uint64_t>(off) >= complementSize) continue;
            const size_t n = static_cast<size_t>(len) < complementSize - static_cast<size_t>(off)
                                 ? static_cast<size_t>(len)
                                 : complementSize - static_cast<size_t>(off);
            std::memcpy(p, comp + off, n);
            p += n;
        }
    }
    *length = kMirrorHeaderSize + dataSize;
    return NV_SUCCESS;
}

NV_RESULT MirrorLogRecord(int32_t operation, int32_t subCode, int32_t moduleId, const char* date,
                          const char* company, const char* nsu, const void* main, size_t mainSize,
                          const void* complement, size_t complementSize, const int32_t* areaOffsets,
                          const int32_t* areaLengths, int32_t areaCount)
{
    // A switched-off log is a success, so callers need not ask first.
    if (!MirrorLogEnabled()) return NV_SUCCESS;
    // One reading serves both the time in the record and the file name, so a record made around
    // midnight lands in the file of its own day.
    const int64_t now = Now();
    struct tm local;
    if (!LocalTime(now, &local)) return NV_EINVAL;
    uint8_t record[kMirrorRecordMax];
    size_t length = 0;
    NV_RESULT rc = MirrorLogBuildRecord(record, sizeof record, &length, operation, subCode, moduleId, local, date,
                                        company, nsu, main, mainSize, complement, complementSize, areaOffsets,
                                        areaLengths, areaCount);
    // Reported here because the append, which reports its own failures, is not reached.
    if (rc != NV_SUCCESS) {
        char text[96];
        std::snprintf(text, sizeof text, "Registro de espelho recusado (%zu bytes de dados)", mainSize);
        WriteAuditAndMessage(kContext, "MirrorLogRecord", __FILE__, __LINE__, text);
        return rc;
    }
    char extension[12];
    return InsereLogTransferencia(record, length, MirrorLogExtension(moduleId, extension, sizeof extension), now);
}

NV_RESULT MirrorLogMainOnly(int32_t operation, int32_t subCode, int32_t moduleId, const char* date,
                            const char* company, const char* nsu, const void* main, size_t mainSize)
{
    return MirrorLogRecord(operation, subCode, moduleId, date, company, nsu, main, mainSize, nullptr, 0, nullptr,
                           nullptr, 0);
}

NV_RESULT InsereLogTransferencia(const void* record, size_t length, const char* extension, int64_t time)
{
    return InsereLogTransferenciaWith(&Traits(), record, length, extension, time);
}

// Appends one record: open, mutex if asked for, byte lock, seek to the end, write, then unlock in
// reverse order. The time argument picks the day's file. Arguments are checked even when the log
// is off.
NV_RESULT InsereLogTransferenciaWith(const MirrorLogTraits* traits, const void* record, size_t length,
                                     const char* extension, int64_t time)
{
    if (!traits || !traits->files || !record || length == 0 || length > kMirrorRecordMax || !extension)
        return NV_EINVAL;
    if (!MirrorLogEnabled()) return NV_SUCCESS;
    const MirrorFileOps& ops = *traits->files;

    char path[NV_FILE_PATH_MAX + 1];
    NV_RESULT rc = MirrorFileName(path, sizeof path, time, extension);
    if (rc != NV_SUCCESS) {
        ReportFailure(*traits, traits->open, rc, record, length);
        return rc;
    }

    void* file = nullptr;
    for (int i = 0; i < kMirrorOpenTries; ++i) {
        // Pauses only between tries, not before the first.
        if (i) Pause();
        rc = ops.open(&file, path);
        if (rc == NV_SUCCESS) break;
    }
    if (rc != NV_SUCCESS) {
        ReportFailure(*traits, traits->open, rc, record, length);
        return rc;
    }

    // The mutex is taken before the byte lock and held through the pauses of the retries, so each
    // early return from here on must give it back.
    const bool serialise = traits->serialiseWriters != 0;
    if (serialise) {
        rc = NV_MutexObjLock(&g_mirrorMutex);
        if (rc != NV_SUCCESS) {
            ops.release(&file);
            ReportFailure(*traits, traits->mutex, rc, record, length);
            return rc;
        }
    }
    for (int i = 0; i < kMirrorLockTries; ++i) {
        if (i) Pause();
        rc = ops.lockFirstByte(file);
        if (rc == NV_SUCCESS) break;
    }
    if (rc != NV_SUCCESS) {
        if (serialise) NV_MutexObjUnlock(&g_mirrorMutex);
        ops.release(&file);
        ReportFailure(*traits, traits->lock, rc, record, length);
        return rc;
    }

    const MirrorLogStep* failed = nullptr;
    int64_t position = 0;
    // The end is valid as an append position only while the byte lock keeps other writers out.
    rc = ops.seekEnd(file, &position);
    if (rc != NV_SUCCESS) {
        failed = &traits->seek;
    } else {
        for (int i = 0; i < kMirrorWriteTries; ++i) {
            if (i) Pause();
            size_t written = 0;
            // Each try writes the whole record at the same position, covering what a partial try
            // left. With position 1000 and 120 of 300 bytes written, the next try starts at 1000
            // again, and if all fail the file is cut back to 1000.
            rc = ops.writeAt(file, &written, record, length, position);
            // A short write without an error counts as a failed try.
            if (rc == NV_SUCCESS && written != length) rc = NV_EBADF;
            if (rc == NV_SUCCESS) break;
        }
        if (rc != NV_SUCCESS) {
            failed = &traits->write;
            // Must come before the unlock: later, it could cut off a record another writer has
            // added. Its result is ignored so that the write's error is the one reported.
            ops.truncate(file, position);  // no partial record stays behind
        }
    }
    NV_RESULT unlockRc = ops.unlockFirstByte(file);
    if (serialise) NV_MutexObjUnlock(&g_mirrorMutex);
    // Done outside both locks so that other writers don't wait for it; its result does not change
    // the outcome.
    if (!failed && unlockRc == NV_SUCCESS && ops.flush) ops.flush(file);
    if (unlockRc == NV_SUCCESS) ops.release(&file);
    else ops.discard(&file);
    // An earlier failure takes precedence over a failed unlock. When only the unlock fails, the
    // error is returned although the record is already in the file, so repeating the call would
    // append it twice.
    if (!failed && unlockRc != NV_SUCCESS) {
        failed = &traits->unlock;
        rc = unlockRc;
    }
    if (failed) {
        ReportFailure(*traits, *failed, rc, record, length);
        return rc;
    }
    return NV_SUCCESS;
}

// Adapts the transaction log's call to MirrorLogRecord. The complement comes without a size, so it
// is taken from the transaction log definition; if that gives none, the complement is dropped and
// the main record is logged alone.
int MirrorLogTransactionHook(int operation, int reserved, int moduleId, const char* date, const char* company,
                             const char* nsu, const void* mainRecord, int mainSize, const void* complement,
                             const int32_t* areaOffsets, const int32_t* areaLengths, int areaCount)
{
    // Checked before the cast, which would turn -1 into a huge size.
    if (mainSize < 0) return NV_EINVAL;
    size_t complementSize = 0;
    if (complement) {
        const TransactionLogDefinition* d = GetTransactionLogDefinition();
        if (d && d->complementRecordSize > 0) complementSize = static_cast<size_t>(d->complementRecordSize);
    }
    return MirrorLogRecord(operation, reserved, moduleId, date, company, nsu, mainRecord,
                           static_cast<size_t>(mainSize), complementSize ? complement : nullptr, complementSize,
                           areaOffsets, areaLengths, areaCount);
}

void MirrorLogAttach()
{
    SetTransactionLogMirror(MirrorLogTransactionHook);
}

// Opens and releases the day's file, which creates it if needed, at most once until the next
// 04:00. Returns 1 when the log is off, success when no check is due, else the result of the
// attempt. A failure also moves the next check to the following day.
NV_RESULT VerificaMudancaDiaLogTransferenciaAt(int32_t moduleId, int64_t now)
{
    if (!MirrorLogEnabled()) return 1;
    const MirrorLogTraits& traits = Traits();
    // Covers both the test and the update of g_nextDayCheck, so two threads can't run the same
    // check.
    MutexHold hold(&g_mirrorMutex);
    if (now < g_nextDayCheck) return NV_SUCCESS;
    char extension[12];
    char path[NV_FILE_PATH_MAX + 1];
    NV_RESULT rc = MirrorFileName(path, sizeof path, now, MirrorLogExtension(moduleId, extension, sizeof extension));
    void* file = nullptr;
    if (rc == NV_SUCCESS) rc = traits.files->open(&file, path);
    if (rc == NV_SUCCESS) {
        traits.files->release(&file);
    } else {
        char text[96];
        std::snprintf(text, sizeof text, "Erro open log exp virada (%s)", NV_ErrorName(rc));
        const char* id = traits.id ? traits.id : kContext;
        const char* source = traits.source ? traits.source : __FILE__;
        WriteAuditText('A', text, id, "VerificaMudancaDiaLogTransferencia", source, __LINE__);
        WriteFrontEndMessage(id, "VerificaMudancaDiaLogTransferencia", source, __LINE__, text);
    }
    // 04:00 of the following day.
    struct tm local;
    if (LocalTime(now, &local)) {
        // mktime puts an overflowing day right: the 32nd becomes the 1st of the next month. A
        // check at 02:00 on the 5th makes the next one due at 04:00 on the 6th.
        local.tm_mday += 1;
        local.tm_hour = 4;
        local.tm_min = local.tm_sec = 0;
        // Lets mktime work out daylight saving for the new day, so the hour stays 04:00 when the
        // clocks change overnight.
        local.tm_isdst = -1;
        const time_t next = mktime(&local);
        // If the date can't be converted, 24 hours from now will do.
        g_nextDayCheck = next == time_t(-1) ? now + 86400 : int64_t(next);
    } else {
        g_nextDayCheck = now + 86400;
    }
    return rc;
}

NV_RESULT VerificaMudancaDiaLogTransferencia(int32_t moduleId)
{
    return VerificaMudancaDiaLogTransferenciaAt(moduleId, Now());
}

// Stops both caches whichever traits are in use. The log is not shut for good: the next use runs
// the set-up again.
void MirrorLogStop()
{
    FileCacheStop();        // the cache behind this module's file access
    FileStreamCacheStop();  // the bank module's
    // Cleared before the set-up flag: in the other order, a set-up starting in between could
    // switch the log on and have that overwritten here.
    NV_AtomicStore(&g_enabled, 0);
    NV_AtomicStore(&g_setupFlag, kRunOnceNotRun);
}

// Leaves the installed traits alone; a test that changed them restores them with
// MirrorLogUseTraits.
void ResetMirrorLogForTest()
{
    MirrorLogStop();
    {
        MutexHold hold(&g_mirrorMutex);
        g_nextDayCheck = 0;
    }
    NV_AtomicStore(&g_retryPauseMs, static_cast<int32_t>(kMirrorRetryPauseMs));
}

// With 0 the retries follow each other without waiting.
void SetMirrorLogRetryPauseForTest(uint32_t ms)
{
    NV_AtomicStore(&g_retryPauseMs, static_cast<int32_t>(ms));
}
