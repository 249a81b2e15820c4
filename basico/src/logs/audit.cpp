// audit.cpp - the audit trail writer: files, switches, masking, enciphering, back-off, day
// change and periodic flush (see audit.h).
#include "audit.h"

#include <atomic>
#include <cstring>
#include <ctime>

#include "base_directory.h"
#include "module_identity.h"
#include "nv_sync.h"
#include "nv_file.h"
#include "nv_inifile.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_string.h"
#include "nv_syscall.h"
#include "trace_routing.h"

// Appends audit records to a file per module and day, each masked and then enciphered before it is
// written. The WriteAudit front ends wrap data and source position in a TraceAuditPart and pass it
// to LogTraceMessage; AuditFileTraceTarget takes such a part and, like AuditWriteFromHandler,
// calls GravacaoRegistro under g_lock. That function opens the file through CriaHandleAudit when
// none is open or the day has changed, and holds back new attempts for a while after a failure.
// The message field lists at the end are kept apart from this state, per thread or for the
// process, and reach a record only when a caller passes their fields in.
const char kTracePartAudit[] = "TRACE_GRAVAAUDIT";

namespace {

const char kAuditContext[] = "AUDIT";
const size_t kAuditDirMax = 259;

// Process-wide writer state, under g_lock.
NV_MUTEX_OBJ g_lock = {};
// Guards g_initDone. Where both locks are held together, this one is taken before g_lock; keep
// that order to avoid a deadlock.
NV_MUTEX_OBJ g_initLock = {};
bool g_initDone = false;
char g_dir[kAuditDirMax + 1] = "";
// The default directory the audit was started with (reopening after a failure or at a day
// change keeps to it); empty: the built-in one.
char g_defaultDir[kAuditDirMax + 1] = "";
// Null means no file is open; GravacaoRegistro then tries to open one, subject to the back-off.
NV_FILE* g_file = nullptr;
// The spare 32 bytes hold the slash, the eight digits of date and time, the dot, the module number
// and the NUL.
char g_filePath[kAuditDirMax + 32] = "";
// Month and day the open file was started on; a record with another date makes the writer start a
// new file.
char g_fileMmdd[5] = "";
bool g_haveOpenAttempt = false;
// Wall-clock second the back-off counts from. Closing the file on a turned-off switch or a failed
// truncation sets it too, not just an open.
int64_t g_lastOpenAttempt = 0;
int64_t g_lastFlush = 0;
int g_recordsSinceCheck = 0;
// Where the next record of g_file starts (the file's position, kept here so that a record
// costs one write and no seek to find it).
int64_t g_position = 0;

// Key material.
ScramblerConstants g_constants;
bool g_haveConstants = false;
// Set on the first load, whether it worked or not, so a failed load is not repeated for each
// record; its result is kept in g_constantsResult and returned again. SetAuditScramblers can still
// supply the constants later.
bool g_constantsTried = false;
NV_RESULT g_constantsResult = NV_ENOENT;
// The cipher schedules of the last record's time text: records of the same second reuse them.
AuditRecordKeys g_recordKeys = {};

thread_local MessageFieldList t_fieldLists[2];
MessageFieldList g_fieldLists[2];  // with MessageFieldScope::Process
std::atomic<bool> g_processWideFields{false};

// Indexes without a check, so callers must have made sure that kind is 0 or 1.
MessageFieldList& FieldList(int kind)
{
    return g_processWideFields.load(std::memory_order_relaxed) ? g_fieldLists[kind] : t_fieldLists[kind];
}

int64_t WallNow()
{
    struct timespec ts;
    if (nv_sys.clock_gettime(CLOCK_REALTIME, &ts) != 0) return int64_t(time(nullptr));
    return int64_t(ts.tv_sec);
}

void LocalTm(int64_t seconds, struct tm* out)
{
    time_t t = time_t(seconds);
    // A failed conversion gives all zeros rather than stray stack contents; the date text then
    // reads "0100".
    if (!localtime_r(&t, out)) std::memset(out, 0, sizeof *out);
}

void Trace(const char* text)
{
    LogTraceMessage(nullptr, 20, kAuditContext, nullptr, __FILE__, __LINE__, text);
}

// Needs g_lock. It also empties the path, so AuditCurrentFile gives an empty string while no file
// is open; the date and the back-off state stay as they are.
void CloseFile()
{
    if (g_file) {
        NV_FileClose(&g_file);
        g_file = nullptr;
    }
    g_filePath[0] = '\0';
}

NV_RESULT EnsureConstants()
{
    if (g_haveConstants) return NV_SUCCESS;
    if (!g_constantsTried) {
        g_constantsTried = true;
        char why[160];
        g_constantsResult = LoadScramblerConstants(ResolveBasePath(kScramblerConstantsPath), &g_constants, why,
                                                   sizeof why);
        if (g_constantsResult == NV_SUCCESS) {
            g_haveConstants = true;
        } else {
            LogTraceMessage(nullptr, 20, kAuditContext, nullptr, __FILE__, __LINE__, why);
        }
    }
    return g_haveConstants ? NV_SUCCESS : g_constantsResult;
}

bool IsDigit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

bool AllDigits(const uint8_t* p, size_t n, bool blanksToo)
{
    for (size_t i = 0; i < n; ++i)
        if (!IsDigit(p[i]) && !(blanksToo && p[i] == ' ')) return false;
    return true;
}

void Fill(uint8_t* body, size_t n, size_t from, size_t count, uint8_t c)
{
    for (size_t i = from; i < from + count && i < n; ++i) body[i] = c;
}

// The track heuristic of host requests, kept inside the n bytes of the body: the scan covers the
// positions 10 .. n - 5 (nothing for bodies shorter than 15 bytes) and every write is cut at n.
void MaskTracks(uint8_t* body, size_t n)
{
    if (n < 15) return;
    const size_t scanEnd = n - 4;
    for (size_t i = 10; i < scanEnd; ++i) {
        // Tests and masks the six bytes that start ten before the '='. With 16 digits at 0 to 15
        // and '=' at 16, bytes 6 to 11 become '*', leaving the first six and last four digits. The
        // second fill covers bytes 24 to 29, so seven bytes after the '=' stay readable. An '='
        // without digits there is passed over, and the search stops at the first match.
        if (body[i] == '=' && AllDigits(body + i - 10, 6, false)) {
            Fill(body, n, i - 10, 6, '*');
            Fill(body, n, i + 8, 6, '*');
            break;
        }
    }
    for (size_t j = 10; j < scanEnd; ++j) {
        // Here the six bytes right before the '^' are tested, blanks allowed, while the six masked
        // are again those starting ten before it.
        if (body[j] == '^' && AllDigits(body + j - 6, 6, true)) {
            Fill(body, n, j - 10, 6, '*');
            const void* second = std::memchr(body + j + 1, '^', n - j - 1);
            if (second) {
                const size_t m = size_t(static_cast<const uint8_t*>(second) - body);
                const size_t k = m - j - 1;
                // Masks the middle half of the k bytes between the two '^'. With k = 20 the fill
                // starts 15 before the second '^' and covers 10 bytes, so five stay readable at
                // each end.
                Fill(body, n, m - (k / 4) * 3, k / 2, 'n');
            }
            break;
        }
    }
}

// The context suffix of a text record (without the leading blank); returns its length.
size_t BuildSuffix(const NV_TRACE_PART* chain, char* out, size_t size)
{
    // Walks the chain from the newest context outwards and prints only what differs from the item
    // printed last. Two nodes with the same context and file but other functions give
    // "@c:X,s:x.cpp,f:A,l:10@f:B,l:20".
    size_t pos = 0;
    out[0] = '\0';
    const char* lastTag = nullptr;
    const char* lastFile = nullptr;
    const char* lastFunction = nullptr;
    int lastLine = 0;
    auto differs = [](const char* a, const char* b) { return !b || std::strcmp(a, b) != 0; };
    for (const NV_TRACE_PART* p = chain; p && pos != NV_STR_FORMAT_OVERFLOW; p = p->next) {
        // The chain may hold parts of other kinds; only one that passes this test may be cast to a
        // context.
        if (!NV_TracePartIs(p, NV_TRACEMSG_SRC_KIND)) continue;
        const NV_TRACE_CONTEXT* node = reinterpret_cast<const NV_TRACE_CONTEXT*>(p);
        bool first = true;
        // Each node's first printed item gets '@' and the later ones ','; a node with nothing new
        // to show adds no text at all.
        auto sep = [&first]() {
            const char* s = first ? "@" : ",";
            first = false;
            return s;
        };
        if (node->context && *node->context && differs(node->context, lastTag)) {
            pos = NV_StrFormatAt(pos, out, size, "%sc:%s", sep(), node->context);
            lastTag = node->context;
            // A new context makes file, function and line print again even if equal to the last
            // ones, since they now belong to another context. A new file or function does the same
            // for the levels below it.
            lastFile = lastFunction = nullptr;
            lastLine = 0;
        }
        if (node->file && *node->file && differs(node->file, lastFile)) {
            pos = NV_StrFormatAt(pos, out, size, "%ss:%s", sep(), node->file);
            lastFile = node->file;
            lastFunction = nullptr;
            lastLine = 0;
        }
        if (node->function && *node->function && differs(node->function, lastFunction)) {
            pos = NV_StrFormatAt(pos, out, size, "%sf:%s", sep(), node->function);
            lastFunction = node->function;
            lastLine = 0;
        }
        if (node->line != 0 && node->line != lastLine) {
            pos = NV_StrFormatAt(pos, out, size, "%sl:%d", sep(), int(node->line));
            lastLine = node->line;
        }
    }
    // A suffix that ran out of room keeps what fitted (the buffer holds it cut and terminated).
    return std::strlen(out);
}

}  // namespace

// ----- set-up and switches -------------------------------------------------------------------

void SetAuditScramblers(const ScramblerConstants& constants)
{
    MutexHold guard(&g_lock);
    // The cached schedules were made with the old constants. Left in place, they would still match
    // a record of the same second and be used with the new ones.
    WipeAuditRecordKeys(&g_recordKeys);
    g_constants = constants;
    g_haveConstants = true;
    g_constantsTried = true;
}

// The ini entry wins over defaultDir. The result sits in the shared g_dir, so the returned pointer
// shows whatever the next call puts there.
const char* GetAuditDir(const char* defaultDir)
{
    char value[kAuditDirMax + 1];
    NV_InifileGetString("Geral", "DiretorioAudit", "", value, sizeof value, ResolveBasePath(kAuditIniPath));
    if (value[0] == '\0') NV_StrCopy(value, sizeof value, defaultDir ? defaultDir : "");
    NV_StrCopy(g_dir, sizeof g_dir, value);
    return g_dir;
}

// Gives a result code, not a truth value: NV_SUCCESS means on, NV_EACCES off. Module 0 is always
// on. Others use the entry under their number, then EstadoPadraoAudit, then 1; module 12 without
// an entry of its own is off when EstadoPadraoAudit is 0.
NV_RESULT IsAuditEnabled()
{
    const int id = ModuleIdentityId();
    if (id == 0) return NV_SUCCESS;
    const char* path = ResolveBasePath(kAuditIniPath);
    const int def = NV_InifileGetInt("Geral", "EstadoPadraoAudit", 1, path);
    char key[16];
    NV_StrFormat(key, sizeof key, "%d", id);
    return NV_InifileGetInt("ControleAudit", key, def, path) == 0 ? NV_EACCES : NV_SUCCESS;
}

static const char* DefaultDir()
{
    return g_defaultDir[0] ? g_defaultDir : ResolveBasePath(kAuditDefaultDir);
}

void InitAudit()
{
    {
        MutexHold init(&g_initLock);
        if (g_initDone) return;
        // Set before the open is tried, so a failure is not repeated on each call from here;
        // GravacaoRegistro makes the later attempts, spaced by the back-off.
        g_initDone = true;
        GetAuditDir(DefaultDir());
    }
    MutexHold guard(&g_lock);
    CriaHandleAudit(DefaultDir());
}

// May be called again to move the audit to another directory; each call reopens the file. Null or
// an empty string returns to the built-in default.
NV_RESULT InitAuditInDir(const char* directory)
{
    {
        MutexHold init(&g_initLock);
        // Marks the set-up as done, so that the InitAudit call ahead of the next record does not
        // open the file a second time.
        g_initDone = true;
    }
    MutexHold guard(&g_lock);
    if (directory && *directory) {
        if (NV_StrCopy(g_defaultDir, sizeof g_defaultDir, directory) != NV_SUCCESS) {
            // A name cut short would point to some other directory, so the default is cleared and
            // nothing is opened.
            g_defaultDir[0] = '\0';
            return NV_ENAMETOOLONG;
        }
    } else {
        g_defaultDir[0] = '\0';
    }
    return CriaHandleAudit(DefaultDir());
}

// Needs g_lock. Closes the current file, reads directory and switch afresh, and opens the file
// named after the current minute and the module.
NV_RESULT CriaHandleAudit(const char* defaultDir)
{
    const int id = ModuleIdentityId();
    // The file extension has three digits for the module number.
    if (id < 0 || id > 999) return NV_EINVAL;
    CloseFile();
    GetAuditDir(defaultDir);
    const int64_t now = WallNow();
    // Noted before the checks below, so a switch that is off or missing key material starts the
    // back-off just as a failed open does.
    g_haveOpenAttempt = true;
    g_lastOpenAttempt = now;
    if (id != 0 && IsAuditEnabled() != NV_SUCCESS) return NV_EACCES;
    // Without key material no record could be written: no file either.
    NV_RESULT rc = EnsureConstants();
    if (rc != NV_SUCCESS) return rc;

    rc = NV_PathMkdir(g_dir, 1);
    struct tm tm;
    LocalTm(now, &tm);
    char mmdd[5];
    NV_StrFormat(mmdd, sizeof mmdd, "%02d%02d", tm.tm_mon + 1, tm.tm_mday);
    // Module 7 on 25 December at 14:30 gets "12251430.007" in the audit directory.
    if (rc == NV_SUCCESS &&
        NV_StrFormat(g_filePath, sizeof g_filePath, "%s/%s%02d%02d.%03d", g_dir, mmdd, tm.tm_hour, tm.tm_min, id) >=
            sizeof g_filePath)
        rc = NV_ENAMETOOLONG;
    // An existing file is opened as it is: a second open within the same minute continues that
    // file, which is why the seek to its end has to follow.
    if (rc == NV_SUCCESS) rc = NV_FileOpen(&g_file, g_filePath, NV_FILE_WRITE | NV_FILE_OPEN_ALWAYS, nullptr);
    if (rc != NV_SUCCESS) {
        g_file = nullptr;
        g_filePath[0] = '\0';
        Trace("Nao conseguiu criar arquivo de audit.");
        return rc;
    }
    rc = NV_FileSeek(&g_file, &g_position, 0, NV_FILE_END);
    if (rc != NV_SUCCESS) {
        CloseFile();
        Trace("Nao conseguiu reposicionar arquivo de audit.");
        return rc;
    }
    NV_StrCopy(g_fileMmdd, sizeof g_fileMmdd, mmdd);
    g_recordsSinceCheck = 0;
    g_lastFlush = now;
    return NV_SUCCESS;
}

// ----- writing ---------------------------------------------------------------------------------

NV_RESULT GravacaoRegistro(const AuditField* fields, const NV_TRACE_PART* chain, char kind, const void* data,
                           size_t length, int fieldCount)
{
    // Needs g_lock. The order matters: file and day are settled first, then the record is built,
    // masked, enciphered and written as one block. Null data is accepted only with length 0.
    if (!data && length) return NV_EINVAL;
    NV_RESULT rc = EnsureConstants();
    if (rc != NV_SUCCESS) return rc;
    const int id = ModuleIdentityId();
    int64_t now = WallNow();

    if (!g_file) {
        // A clock that went back counts as time passed.
        if (g_haveOpenAttempt && now >= g_lastOpenAttempt && now - g_lastOpenAttempt < kAuditRetrySeconds)
            return NV_ETIMEDOUT;
        rc = CriaHandleAudit(DefaultDir());
        if (rc != NV_SUCCESS) return rc;
    } else if (id != 0 && ++g_recordsSinceCheck >= kAuditSwitchCheckRecords) {
        g_recordsSinceCheck = 0;
        if (IsAuditEnabled() != NV_SUCCESS) {
            CloseFile();
            // Starts the back-off here, so the switch is read again only after the pause, when
            // CriaHandleAudit next runs.
            g_lastOpenAttempt = now;
            return NV_EACCES;
        }
    }

    struct tm tm;
    LocalTm(now, &tm);
    char mmdd[5];
    NV_StrFormat(mmdd, sizeof mmdd, "%02d%02d", tm.tm_mon + 1, tm.tm_mday);
    if (std::strcmp(mmdd, g_fileMmdd) != 0) {
        rc = CriaHandleAudit(DefaultDir());
        if (rc != NV_SUCCESS) return rc;
    }

    char suffix[kAuditSuffixMax + 1];
    size_t suffixLength = 0;
    // Only records of kind NUL carry the source context; for the others the chain is ignored.
    if (kind == '\0') suffixLength = BuildSuffix(chain, suffix, sizeof suffix);
    size_t bodyLength = length + (suffixLength ? 1 + suffixLength : 0);
    // The 16-bit length word counts the 8 bytes of time text, the kind byte and the body, so a
    // body can have 65526 bytes at most. The suffix is given up before the record is: 65000 bytes
    // of data with a 600-byte suffix are written without the suffix.
    if (9 + bodyLength > 0xFFFF) {
        suffixLength = 0;
        bodyLength = length;
        if (9 + bodyLength > 0xFFFF) return NV_EFBIG;
    }

    const size_t total = kAuditHeaderSize + bodyLength;
    uint8_t* record = static_cast<uint8_t*>(NV_MemMalloc(total));
    if (!record) {
        Trace("Sem memoria.");
        return NV_ENOMEM;
    }
    char timeText[9];
    NV_StrFormat(timeText, sizeof timeText, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The length word does not count its own two bytes; a body of 5 bytes gives 14.
    NV_StoreU16LE(record, uint16_t(9 + bodyLength));
    std::memcpy(record + 2, timeText, 8);
    record[10] = uint8_t(kind);
    uint8_t* body = record + kAuditHeaderSize;
    // Masking and enciphering work on this copy, so the caller's data stays unchanged.
    if (length) std::memcpy(body, data, length);
    // Gets the length of the data alone, so no field can reach into the suffix.
    if (fields) MaskFields(body, length, fields, fieldCount < kAuditMaxFields ? fieldCount : kAuditMaxFields);
    if (suffixLength) {
        body[length] = ' ';
        std::memcpy(body + length + 1, suffix, suffixLength);
    }
    // Has to run before the cipher, as it searches for separators and digits in clear text.
    if (kind == '3') MaskTracks(body, bodyLength);
    if (!AuditRecordKeysMatch(g_recordKeys, timeText)) PrepareAuditRecordKeys(g_constants, &g_recordKeys, timeText);
    // Only the body is enciphered. Length word, time text and kind stay readable, so records can
    // be stepped through without the keys.
    CipherAuditRecordWithKeys(g_constants, g_recordKeys, body, bodyLength);

    // A write cut short is taken back to where the record starts (the truncation leaves the
    // file's position there too), so that the records after it are still found by their length
    // words.
    size_t written = 0;
    rc = NV_FileWrite(&g_file, &written, record, total);
    // Moves on for complete records only. If 80 of 200 bytes are written at position 1000,
    // g_position is still 1000 and the truncation below cuts the file back to there.
    if (written == total) g_position += int64_t(total);
    if (written < total) {
        rc = NV_EFAULT;
        if (written > 0 && NV_FileTruncate(&g_file, g_position) != NV_SUCCESS) {
            // The part cannot be taken back: nothing more goes after it; the next open after
            // the back-off starts a file of its own.
            CloseFile();
            g_lastOpenAttempt = now;
            g_haveOpenAttempt = true;
            Trace("Nao conseguiu desfazer registro incompleto no arquivo de audit.");
        }
    } else {
        rc = NV_SUCCESS;
        // A clock that went back flushes at once; otherwise the next flush would wait until the
        // clock had caught up.
        if (now < g_lastFlush || now - g_lastFlush >= kAuditFlushSeconds) {
            NV_FileFlush(&g_file);
            g_lastFlush = now;
        }
    }
    NV_MemWipe(record, total);
    NV_MemFree(record);
    return rc;
}

// Takes both locks itself, one after the other. The chain handed on starts behind the audit part,
// at the context nodes.
NV_RESULT AuditFileTraceTarget(const TraceAuditPart* part)
{
    if (!part) return NV_EINVAL;
    InitAudit();
    MutexHold guard(&g_lock);
    return GravacaoRegistro(part->fields, part->part.next, part->kind, part->data, part->length, part->fieldCount);
}

// Goes straight to the writer instead of through LogTraceMessage, with no context chain and no
// fields to mask.
NV_RESULT AuditWriteFromHandler(char kind, const char* text, size_t length)
{
    InitAudit();
    MutexHold guard(&g_lock);
    return GravacaoRegistro(nullptr, nullptr, kind, text, length, 0);
}

// Does not end the audit: a later record opens a file again once the back-off since the last
// attempt is over.
void CloseAudit()
{
    MutexHold guard(&g_lock);
    CloseFile();
}

// Despite its name it expects no lock to be held, since the function it calls takes g_lock.
NV_RESULT WriteAuditRecordLocked(const TraceAuditPart* part)
{
    return AuditFileTraceTarget(part);
}

void CloseAuditFile()
{
    CloseAudit();
}

// A field that reaches past the data is skipped whole, not cut: with 10 bytes, offset 6 and length
// 4 masks bytes 6 to 9, while offset 8 and length 4 masks nothing.
NV_RESULT MaskFields(void* data, size_t length, const AuditField* fields, int count)
{
    if (!fields) return NV_EINVAL;
    if (!data) return length ? NV_EINVAL : NV_SUCCESS;
    uint8_t* p = static_cast<uint8_t*>(data);
    for (int i = 0; i < count; ++i) {
        const AuditField& f = fields[i];
        if (f.length != 0 && size_t(f.offset) + f.length <= length) std::memset(p + f.offset, '*', f.length);
    }
    return NV_SUCCESS;
}

// The variant for callers that do not hold g_lock; GravacaoRegistro holds it already and calls
// MaskFields directly.
NV_RESULT MaskFieldsLocked(void* data, size_t length, const AuditField* fields, int count)
{
    MutexHold guard(&g_lock);
    return MaskFields(data, length, fields, count);
}

// Points to the live buffer, whose text changes with the next open or close; copy it if it has to
// last.
const char* AuditCurrentFile()
{
    return g_filePath;
}

// ----- front ends ------------------------------------------------------------------------------

void WriteAuditEx(char kind, const void* data, uint16_t length, const AuditField* fields, int fieldCount,
                  const char* id, const char* function, const char* file, int line)
{
    NV_TRACE_CONTEXT node;
    NV_TraceContextInit(&node, id ? id : "", function, file ? file : "", line);
    // Puts this call's own source position ahead of the thread's open contexts, so it comes first
    // in the suffix. Part and node live on this stack frame and data is only pointed to, so the
    // chain is valid only until this function returns.
    node.part.next = reinterpret_cast<NV_TRACE_PART*>(NV_TraceContextTop());
    TraceAuditPart part;
    part.part.kind = kTracePartAudit;
    part.part.next = &node.part;
    part.data = data;
    part.length = length;
    part.kind = kind;
    part.fields = fields;
    part.fieldCount = fieldCount < 0 ? 0 : (fieldCount > kAuditMaxFields ? kAuditMaxFields : fieldCount);
    TraceWriterInitOnce();
    LogTraceMessage(&part.part, 20, id ? id : "", function, file, line, "");
}

void WriteAudit(char kind, const void* data, uint16_t length, const char* id, const char* function, const char* file,
                int line)
{
    WriteAuditEx(kind, data, length, nullptr, 0, id, function, file, line);
}

void WriteAuditText(char kind, const char* text, const char* id, const char* function, const char* file, int line)
{
    const size_t n = text ? std::strlen(text) : 0;
    // The cut comes before the narrowing to 16 bits; without it a text of 65536 bytes would be
    // passed on with length 0.
    WriteAudit(kind, text ? text : "", uint16_t(n > 0xFFFF ? 0xFFFF : n), id, function, file, line);
}

void WriteAuditData(char kind, const void* data, uint16_t length, const char* id, const char* function,
                    const char* file, int line)
{
    WriteAudit(kind, data, length, id, function, file, line);
}

void WriteAuditFormatV(const char* id, const char* function, const char* file, int line, char kind,
                       const char* format, va_list ap)
{
    // Text longer than kAuditFormatMax is cut, and a null format gives an empty record. The caller
    // keeps the duty to end ap.
    char text[kAuditFormatMax + 1] = "";
    if (format) NV_StrVFormat(text, sizeof text, format, ap);
    const size_t n = std::strlen(text);
    WriteAuditEx(kind, text, uint16_t(n), nullptr, 0, id, function, file, line);
}

void WriteAuditFormat(const char* id, const char* function, const char* file, int line, char kind,
                      const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    WriteAuditFormatV(id, function, file, line, kind, format, ap);
    va_end(ap);
}

void WriteAuditFormatNoSource(char kind, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    WriteAuditFormatV("", "", "", 0, kind, format, ap);
    va_end(ap);
}

// ----- field lists ---------------------------------------------------------------------------

void SetMessageFieldScope(MessageFieldScope scope)
{
    // Only selects which lists are used from now on; entries are not carried over between the
    // thread's lists and the shared ones.
    g_processWideFields.store(scope == MessageFieldScope::Process, std::memory_order_relaxed);
}

MessageFieldScope GetMessageFieldScope()
{
    return g_processWideFields.load(std::memory_order_relaxed) ? MessageFieldScope::Process
                                                               : MessageFieldScope::PerThread;
}

void ClearMessageFields(int kind)
{
    if (kind == 0 || kind == 1) std::memset(&FieldList(kind), 0, sizeof(MessageFieldList));
}

void AddMessageField(int kind, uint16_t offset, uint16_t length)
{
    if (kind != 0 && kind != 1) return;
    MessageFieldList& list = FieldList(kind);
    // Once the list is full, further fields are dropped without a sign to the caller.
    if (list.count >= kAuditMaxFields) return;
    list.fields[list.count].offset = offset;
    list.fields[list.count].length = length;
    ++list.count;
}

// Moves the fields along when delta bytes are put ahead of the message, packing the kept ones
// together. With delta 10, offset 5 becomes 15, while offset 65530 no longer fits 16 bits and its
// field is dropped.
void ShiftMessageFields(int kind, size_t delta)
{
    if ((kind != 0 && kind != 1) || delta == 0) return;
    MessageFieldList& list = FieldList(kind);
    int kept = 0;
    for (int i = 0; i < list.count && i < kAuditMaxFields; ++i) {
        const size_t moved = size_t(list.fields[i].offset) + delta;
        // delta is tested on its own too, because a huge one could wrap the sum back to a small
        // offset.
        if (delta > 0xFFFF || moved > 0xFFFF) continue;
        list.fields[kept].offset = uint16_t(moved);
        list.fields[kept].length = list.fields[i].length;
        ++kept;
    }
    // Clears the slots left free at the end; this needs the old count, so the new one is stored
    // afterwards.
    for (int i = kept; i < list.count && i < kAuditMaxFields; ++i) list.fields[i] = AuditField{};
    list.count = kept;
}

// Hands out a copy, so later changes to the list do not affect it. A kind other than 0 or 1 gives
// an empty list.
void GetMessageFieldList(int kind, MessageFieldList* out)
{
    if (!out) return;
    if (kind == 0 || kind == 1) {
        *out = FieldList(kind);
    } else {
        std::memset(out, 0, sizeof *out);
    }
}

// Puts the writer back to its state before the first call, key material wiped. Other threads' own
// field lists cannot be reached from here and keep their entries.
void ResetAuditForTest()
{
    MutexHold init(&g_initLock);
    MutexHold guard(&g_lock);
    CloseFile();
    g_initDone = false;
    g_dir[0] = '\0';
    g_defaultDir[0] = '\0';
    g_fileMmdd[0] = '\0';
    g_haveOpenAttempt = false;
    g_lastOpenAttempt = 0;
    g_lastFlush = 0;
    g_recordsSinceCheck = 0;
    NV_MemWipe(&g_constants, sizeof g_constants);
    WipeAuditRecordKeys(&g_recordKeys);
    g_haveConstants = false;
    g_constantsTried = false;
    g_constantsResult = NV_ENOENT;
    SetMessageFieldScope(MessageFieldScope::PerThread);
    std::memset(g_fieldLists, 0, sizeof g_fieldLists);
    std::memset(t_fieldLists, 0, sizeof t_fieldLists);  // the calling thread's lists
}
