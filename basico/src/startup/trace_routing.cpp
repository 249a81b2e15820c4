// trace_routing.cpp - the module's trace handler, its rendering and sinks, and the operator
// messages (see trace_routing.h).
#include "trace_routing.h"

#include <sqlite3.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "audit.h"
#include "module_identity.h"
#include "module_startup.h"
#include "nv_sync.h"
#include "nv_file.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_string.h"
#include "nv_thread_local.h"
#include "nv_time.h"
#include "server_core.h"

// Routes trace records to the standard error, the audit file and the operator-message files. A
// static object installs the one global handler before main; the front ends at the end of the code
// build records and emit them, and RouteHandler receives them. A record headed by an
// operator-message or audit part goes straight to its sink, while others pass the levels, the
// optional filter and the repeat filter before they are rendered and masked. The handler's
// settings are shared by the whole process, the module name is worked out once under a lock, and
// the repeat memory belongs to each thread.
const char kTracePartOperatorMessage[] = "TRACE_ESCREVEMENSAGEM";

namespace {

const char kUnknownName[] = "Desconhecido";

// The module name of the operator messages, worked out once (see OperatorMessageModuleName).
NV_MUTEX_OBJ g_nameLock = {};
bool g_nameDone = false;
char g_moduleName[64] = "Desconhecido";

// Appends formatted text, keeping what fits (the line is cut, never dropped).
struct LineBuilder {
    char* out;
    size_t size;
    // Length of the text so far without its terminator; Add keeps it at size - 1 or less.
    size_t pos;

    void Add(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (pos + 1 >= size) return;
        va_list ap;
        va_start(ap, format);
        int n = vsnprintf(out + pos, size - pos, format, ap);
        va_end(ap);
        // A failed conversion may leave partial output, so the text is closed again where it ended
        // before.
        if (n < 0) {
            out[pos] = '\0';
            return;
        }
        // vsnprintf returns the length it wanted, not what it wrote. With size 10 and pos 6, a
        // piece of 8 characters does not fit in the 4 bytes left, so pos becomes 9, where the
        // terminator stands.
        pos = size_t(n) < size - pos ? pos + size_t(n) : size - 1;
    }
};

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool LuhnValid(const char* digits, size_t n)
{
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) {
        // Digits are taken from the right and every second one is doubled, with 9 taken off a
        // two-digit result: 7 becomes 14, then 5. For "18" the sum is 8 + 2 = 10, which is valid.
        unsigned d = unsigned(digits[n - 1 - i] - '0');
        if (i % 2 == 1) {
            d *= 2;
            if (d > 9) d -= 9;
        }
        sum += d;
    }
    return sum % 10 == 0;
}

// The repeat filter's memory: the last record this thread rendered.
struct LastRecord {
    char file[260];
    char text[kLogTextSize];
    int line;
    // Time of the last rendered record; a tag other than NV_CLOCK_TAG means there is nothing to
    // compare with.
    NV_CLOCK when;
};
// One memory per thread needs no lock, but the same record coming from two threads is rendered by
// both.
thread_local LastRecord t_lastRecord = {};

// True when the record repeats the last one of this thread within 1000 ms; remembers it otherwise.
bool IsRepeat(const NV_TRACE_MSG* msg)
{
    const char* file = msg->file ? msg->file : "";
    const char* text = msg->text ? msg->text : "";
    LastRecord& last = t_lastRecord;
    // A suppressed repeat does not renew the stored time, so the window runs from the last
    // rendered record. A record repeated every 400 ms is shown at 0, held back at 400 and 800, and
    // shown again at 1200.
    if (last.when.tag == NV_CLOCK_TAG && last.line == msg->line && std::strncmp(last.file, file, sizeof last.file - 1) == 0 &&
        std::strncmp(last.text, text, sizeof last.text - 1) == 0 &&
        NV_ClockDiff(&last.when, nullptr, NV_CLOCK_MILLISECONDS) < 1000)
        return true;
    NV_StrCopy(last.file, sizeof last.file, file);
    NV_StrCopy(last.text, sizeof last.text, text);
    last.line = msg->line;
    // Without a valid time the memory counts as empty, so the next record is let through.
    if (NV_ClockNow(&last.when) != NV_SUCCESS) last.when.tag = 0;
    return false;
}

NV_RESULT RouteHandler(const NV_TRACE_MSG* msg, NV_TRACE_HANDLER* h)
{
    // The handler is registered through its base, the first member, so the same address is that of
    // the whole object.
    TraceRoutingHandler* self = reinterpret_cast<TraceRoutingHandler*>(h);
    if (!msg) return NV_SUCCESS;
    const NV_TRACE_PART* first = msg->first;
    // Only the first part is looked at, and before any level is compared: operator messages and
    // audit parts reach their sinks whatever the thresholds are.
    if (first && NV_TracePartIs(first, kTracePartOperatorMessage)) {
        WriteOperatorMessage(reinterpret_cast<const TraceOperatorMessagePart*>(first)->text);
        return NV_SUCCESS;
    }
    if (first && NV_TracePartIs(first, kTracePartAudit)) {
        AuditFileTraceTarget(reinterpret_cast<const TraceAuditPart*>(first));
        return NV_SUCCESS;
    }
    const int level = msg->level;
    // A sink takes records at or below its own level, so with all three at 10 a record of level 20
    // is dropped here, before any rendering work.
    if (level > self->stderrLevel && level > self->auditLevel && level > self->messageLevel) return NV_SUCCESS;
    // The filter runs before the repeat check, so a record it refuses does not replace the
    // thread's last record.
    if (self->filter && self->filter(msg, self, self->user) == 0) return NV_SUCCESS;
    if (self->repeatFilter && IsRepeat(msg)) return NV_SUCCESS;

    char line[kTraceLineMax + 1];
    const size_t length = RenderTraceRecord(msg, line, sizeof line);
    // Masking comes before all three sinks, so none of them gets the unmasked line. It replaces
    // characters one for one, which keeps the length measured above valid for the audit.
    MaskCardNumbers(line);
    if (self->stderrLevel >= level) {
        std::fprintf(stderr, "%s\n", line);
        std::fflush(stderr);
    }
    if (self->auditLevel >= level) AuditWriteFromHandler('0', line, length);
    if (self->messageLevel >= level) WriteOperatorMessage(line);
    return NV_SUCCESS;
}

// The starting settings: level 10 for each sink, no filter and no repeat suppression. Being a
// constant, it lets g_handler be ready before any constructor of a static object runs; the reset
// for tests copies it again.
constexpr TraceRoutingHandler kBuildHandler = {{RouteHandler}, 10, 10, 10, nullptr, nullptr, 0};
TraceRoutingHandler g_handler = kBuildHandler;
NV_ONCE g_installOnce = 0;

NV_RESULT InstallHandler()
{
    NV_TraceSetExceptionHook(15);
    NV_TraceInstallHandler(&g_handler.base);
    g_handler.repeatFilter = 0;
    return NV_SUCCESS;
}

// Installed during static initialisation, before main runs.
struct Installer {
    Installer() { TraceWriterInitOnce(); }
} g_installer;

}  // namespace

NV_RESULT TraceWriterInitOnce()
{
    // The once flag makes this callable from every entry point: whichever comes first installs the
    // handler, and later calls change nothing.
    return NV_CallOnce(InstallHandler, &g_installOnce);
}

void TraceWriterSetLevels(int stderrLevel, int auditLevel, int messageLevel, TraceRoutingFilter filter, void* user)
{
    TraceWriterInitOnce();
    g_handler.stderrLevel = stderrLevel;
    g_handler.auditLevel = auditLevel;
    g_handler.messageLevel = messageLevel;
    g_handler.filter = filter;
    g_handler.user = user;
}

NV_RESULT TraceWriterDispatch(const NV_TRACE_MSG* msg)
{
    TraceWriterInitOnce();
    return NV_TraceDispatch(msg);
}

void TraceWriterSetRepeatFilter(int on)
{
    // InstallHandler turns the repeat filter off, so it has to run before the assignment; a first
    // installation after it would undo the caller's choice.
    TraceWriterInitOnce();
    g_handler.repeatFilter = on;
}

TraceLocation TraceSetLocation(const char* id, const char* function, const char* file, int line)
{
    return TraceLocation{id, function, file, line};
}

TraceRoutingHandler* ModuleTraceHandler()
{
    return &g_handler;
}

// Builds one line from the record and returns its length without the terminator. Context, level
// and parts are separated by commas, and absent texts are left out or empty: no context, level 5
// and text "x" give ctx:,lvl:5,msg:"x".
size_t RenderTraceRecord(const NV_TRACE_MSG* msg, char* out, size_t size)
{
    if (!out || size == 0) return 0;
    out[0] = '\0';
    if (!msg) return 0;
    if (size > kTraceLineMax + 1) size = kTraceLineMax + 1;
    LineBuilder b{out, size, 0};
    b.Add("ctx:%s,lvl:%d", msg->context ? msg->context : "", int(msg->level));
    if (msg->text && *msg->text) b.Add(",msg:\"%s\"", msg->text);
    if (msg->line != 0 && msg->file && *msg->file) b.Add(",file:%s,line:%d", msg->file, int(msg->line));
    // The kind of each part tells which structure its address really heads, so the casts below
    // hold only after the matching test. Parts of other kinds, such as contexts, add nothing to
    // the line.
    for (const NV_TRACE_PART* p = msg->first; p; p = p->next) {
        if (NV_TracePartIs(p, NV_TRACEMSG_ALLOC_KIND)) {
            const NV_TRACE_ALLOC* a = reinterpret_cast<const NV_TRACE_ALLOC*>(p);
            // An old block tells a failed enlargement from a fresh allocation.
            if (a->oldBlock) {
                b.Add(",realloc(%p,%zu)", a->oldBlock, a->size);
            } else {
                b.Add(",malloc(%zu)", a->size);
            }
        } else if (NV_TracePartIs(p, NV_TRACEMSG_LIBC_KIND)) {
            const NV_TRACE_CALL_ERROR* e = reinterpret_cast<const NV_TRACE_CALL_ERROR*>(p);
            b.Add(",libc:%s:%d", e->call ? e->call : "", int(e->error));
        } else if (NV_TracePartIs(p, NV_TRACEMSG_WIN32_KIND)) {
            const NV_TRACE_CALL_ERROR* e = reinterpret_cast<const NV_TRACE_CALL_ERROR*>(p);
            // The code goes through 32 unsigned bits first, because long is 64 bits wide here: -1
            // prints as 4294967295 and not as a 20-digit number.
            b.Add(",w32:%s:%lu", e->call ? e->call : "", static_cast<unsigned long>(uint32_t(e->error)));
        } else if (NV_TracePartIs(p, NV_TRACEMSG_WINSOCK_KIND)) {
            const NV_TRACE_CALL_ERROR* e = reinterpret_cast<const NV_TRACE_CALL_ERROR*>(p);
            b.Add(",winsock:%s:%d", e->call ? e->call : "", int(e->error));
        } else if (NV_TracePartIs(p, NV_TRACEMSG_EXCEPTION_KIND)) {
            const NV_TRACE_EXCEPTION* x = reinterpret_cast<const NV_TRACE_EXCEPTION*>(p);
            b.Add(",win32exc:%s:%p", x->name ? x->name : "", x->address);
        }
    }
    return b.pos;
}

// Masks in place without changing the text's length. Each run of digits is judged as a whole, so a
// card number written with blanks or dashes between its groups is seen as several short runs and
// stays as it is.
void MaskCardNumbers(char* text)
{
    if (!text) return;
    size_t i = 0;
    while (text[i]) {
        if (!IsDigit(text[i])) {
            ++i;
            continue;
        }
        size_t start = i;
        while (IsDigit(text[i])) ++i;
        const size_t n = i - start;
        // Runs outside 13 to 19 digits, or with a wrong check digit, are taken for ordinary
        // numbers and left readable; i already stands behind the run.
        if (n < 13 || n > 19 || !LuhnValid(text + start, n)) continue;
        // The first six and last four digits stay: of 16 digits, those at positions 6 to 11 become
        // '*'.
        for (size_t k = start + 6; k < i - 4; ++k) text[k] = '*';
        // A track: separator, expiry and service code, then discretionary data (CVV and the like).
        if (text[i] == '=' || text[i] == 'D' || text[i] == 'd') {
            size_t j = i + 1;
            while (IsDigit(text[j])) {
                // The seven digits after the separator stay and the rest is masked: "=25121011234"
                // becomes "=2512101****".
                if (j - i > 7) text[j] = '*';
                ++j;
            }
            i = j;
        }
    }
}

const char* OperatorMessageModuleName()
{
    // Held during the whole lookup, so threads arriving meanwhile wait for the finished name
    // instead of seeing a half-written one.
    MutexHold guard(&g_nameLock);
    if (!g_nameDone) {
        char fallback[16];
        const char* acquirer = ModuleIdentityAcquirerName();
        const int id = ModuleIdentityId();
        // The fallback name is the acquirer's name if there is one, else the id with at least
        // three digits (5 gives "005"), else the unknown name for ids of ten digits.
        if (acquirer) {
            NV_StrCopy(g_moduleName, sizeof g_moduleName, acquirer);
        } else if (id > 999999999) {
            NV_StrCopy(g_moduleName, sizeof g_moduleName, kUnknownName);
        } else {
            NV_StrFormat(fallback, sizeof fallback, "%03d", id);
            NV_StrCopy(g_moduleName, sizeof g_moduleName, fallback);
        }
        char name[64];
        // ModuleShortName reads the fallback while it writes g_moduleName, so it gets a separate
        // copy; the same copy restores the name if the result is empty.
        NV_StrCopy(name, sizeof name, g_moduleName);
        ModuleShortName(id, name, g_moduleName, sizeof g_moduleName);
        if (g_moduleName[0] == '\0') NV_StrCopy(g_moduleName, sizeof g_moduleName, name);
        g_nameDone = true;
    }
    return g_moduleName;
}

NV_RESULT WriteOperatorMessage(const char* text)
{
    uint8_t record[kOperatorMessageRecordSize] = {};
    const char* name = OperatorMessageModuleName();
    // At most 8 characters are copied. A shorter name is padded by the zeros the record starts
    // with, and a full one has no terminator.
    std::memcpy(record + kOperatorMessageNameOffset, name, NV_StrLenN(name, kOperatorMessageNameSize));
    // Masked in a longer copy, so that a card number cut at the end is still recognised.
    char masked[kOperatorMessageTextSize + 32];
    NV_StrCopy(masked, sizeof masked, text ? text : "");
    MaskCardNumbers(masked);
    // A 16-digit card number starting at 244 ends at 259. Cut at 256 it would show only 12 digits
    // and escape the mask; here its digits from 250 on are already masked when the first 256
    // characters are taken.
    std::memcpy(record + kOperatorMessageTextOffset, masked, NV_StrLenN(masked, kOperatorMessageTextSize));
    NV_MemWipe(masked, sizeof masked);

    NV_RESULT rc = NV_PathMkdir(kOperatorMessageDir, 1);
    if (rc != NV_SUCCESS) return rc;
    char tempPath[NV_FILE_PATH_MAX + 1];
    NV_FILE* f = nullptr;
    // The record is written under a temporary name in the target directory and renamed when
    // complete, so a reader looking for .msg files does not meet a partial one.
    rc = NV_FileCreateTemp(&f, nullptr, tempPath, sizeof tempPath, kOperatorMessageDir, nullptr,
                           kOperatorMessageTempPrefix, 6, kOperatorMessageTempSuffix);
    if (rc != NV_SUCCESS) return rc;
    size_t written = 0;
    rc = NV_FileWrite(&f, &written, record, sizeof record);
    // The file is closed even after a failed write. The write's own error is reported first, then
    // a short write as NV_EIO, then an error from closing.
    NV_RESULT closeRc = NV_FileClose(&f);
    if (rc == NV_SUCCESS && written != sizeof record) rc = NV_EIO;
    if (rc == NV_SUCCESS) rc = closeRc;
    if (rc != NV_SUCCESS) {
        NV_PathRemove(tempPath);
        return rc;
    }
    char target[32];
    for (int n = 0; n < kOperatorMessageSlots; ++n) {
        NV_StrFormat(target, sizeof target, kOperatorMessagePathFormat, n);
        // The rename refuses an existing target, so a message still waiting to be read is not
        // overwritten; NV_EEXIST moves on to the next number and any other result ends the search.
        rc = NV_PathRename(tempPath, target, 0);
        if (rc != NV_EEXIST) break;
    }
    // With all 100 slots taken rc is still NV_EEXIST: the new message is discarded and the caller
    // gets that code.
    if (rc != NV_SUCCESS) NV_PathRemove(tempPath);
    return rc;
}

// ----- front ends ------------------------------------------------------------------------------

NV_RESULT LogTraceMessage(NV_TRACE_PART* first, int level, const char* id, const char* function, const char* file,
                          int line, const char* text)
{
    return NV_TraceMsgEmit(first, level, id, function, file, line, text);
}

NV_RESULT TraceText(NV_TRACE_PART* first, int level, const char* id, const char* function, const char* file,
                    int line, LogText text)
{
    // The text arrives by value, so closing it here touches only this copy and bounds a text that
    // fills the whole array.
    text.text[kLogTextSize - 1] = '\0';
    return LogTraceMessage(first, level, id, function, file, line, text.text);
}

NV_RESULT TraceFormatted(NV_TRACE_PART* first, int level, TraceLocation where, LogText text)
{
    return TraceText(first, level, where.id, where.function, where.file, where.line, text);
}

void WriteFrontEndMessage(const char* id, const char* function, const char* file, int line, const char* text)
{
    NV_TRACE_CONTEXT node;
    NV_TraceContextInit(&node, id ? id : "", function, file ? file : "", line);
    // The chain runs from the message part to this call's context and on to the contexts already
    // open. Its nodes live on this stack frame, so they are valid only until the emit returns.
    node.part.next = reinterpret_cast<NV_TRACE_PART*>(NV_TraceContextTop());
    TraceOperatorMessagePart part;
    part.part.kind = kTracePartOperatorMessage;
    part.part.next = &node.part;
    part.text = text ? text : "";
    // The message travels in the part, hence the empty text. The part must head the chain, because
    // RouteHandler tests only the first one; that test also comes before the levels, so 20 does
    // not hold the message back.
    LogTraceMessage(&part.part, 20, id, function, file, line, "");
}

void WriteFrontEndFormatted(const char* id, const char* function, const char* file, int line, LogText text)
{
    text.text[kLogTextSize - 1] = '\0';
    WriteFrontEndMessage(id, function, file, line, text.text);
}

void WriteFrontEndFormatted(TraceLocation where, LogText text)
{
    WriteFrontEndFormatted(where.id, where.function, where.file, where.line, text);
}

void WriteAuditFormatted(char kind, LogText text, TraceLocation where)
{
    text.text[kLogTextSize - 1] = '\0';
    WriteAuditText(kind, text.text, where.id, where.function, where.file, where.line);
}

void WriteAuditAndMessage(const char* id, const char* function, const char* file, int line, const char* text)
{
    WriteAuditText('\0', text, id, function, file, line);
    WriteFrontEndMessage(id, function, file, line, text);
}

void TraceSqlError(const char* label, sqlite3* db, int level, const char* id, const char* function, const char* file,
                   int line)
{
    LogText text;
    if (db) {
        // SQLite keeps the error of the latest call on the connection, so this has to run before
        // the connection is used again. Without a connection the line reads "[label][NULL][0]".
        FormatLogText(text, "[%s][%s][%d]", label ? label : "", sqlite3_errmsg(db), sqlite3_errcode(db));
    } else {
        FormatLogText(text, "[%s][%s][%d]", label ? label : "", "NULL", 0);
    }
    LogTraceMessage(nullptr, level, id, function, file, line, text.text);
}

void TraceSqlErrorText(LogText label, sqlite3* db, int level, const char* id, const char* function, const char* file,
                       int line)
{
    label.text[kLogTextSize - 1] = '\0';
    TraceSqlError(label.text, db, level, id, function, file, line);
}

void ResetTraceRoutingForTest()
{
    {
        MutexHold guard(&g_nameLock);
        g_nameDone = false;
        NV_StrCopy(g_moduleName, sizeof g_moduleName, kUnknownName);
    }
    g_handler = kBuildHandler;
    t_lastRecord = LastRecord{};  // the calling thread's repeat-filter memory
    // The once flag stays set, so TraceWriterInitOnce would do nothing here; the handler is
    // installed directly.
    NV_TraceInstallHandler(&g_handler.base);
}
