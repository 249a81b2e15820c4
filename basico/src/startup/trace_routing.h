// trace_routing.h - the module's trace handler and the operator messages.
//
// Every diagnostic of a module goes through the runtime's trace dispatch (nv_trace.h). This unit
// registers, during static initialisation (before main), the module's handler, which routes each
// record to its sinks:
//   - a record whose first part is "TRACE_ESCREVEMENSAGEM" becomes an operator-message file, and
//     one whose first part is "TRACE_GRAVAAUDIT" an audit record (audit.h), whatever the level;
//   - any other record is rendered as one line, cut at 199 characters:
//       ctx:<context>,lvl:<level>[,msg:"<text>"][,file:<file>,line:<line>]<parts>
//     with the parts of the chain in order (",libc:%s:%d", ",w32:%s:%lu", ",winsock:%s:%d",
//     ",malloc(%zu)", ",realloc(%p,%zu)", ",win32exc:%s:%p"; other kinds add nothing), and goes
//     to standard error, to the audit trail (kind '0') and to an operator-message file, each
//     sink taking it when its threshold (10 for all three) is not below the record's level.
// Runs of 13 to 19 digits that pass the Luhn check (card numbers), and the discretionary data
// behind such a number in a track, are masked in every rendered line and operator message
// before they leave the process (first 6 and last 4 digits kept).
//
// Operator-message files: "tmp/arq_NNNN.msg" (0000-0099) under the base directory, 264 bytes:
// the module name (its first 8 characters, zero-padded) and the text (its first 256 characters,
// zero-padded). Each is written to a temporary "tmp/arq_XXXXXX.tmp" and renamed to the first free
// number without ever replacing a file, so threads and processes may write at the same time; the
// server core reads and removes them. With all 100 names taken the message is dropped and no
// temporary file is left.
//
// The module name of the messages is worked out once per process: the module's short name, with
// the module's acquirer name as default; without an acquirer name the module id as "%03d", or
// "Desconhecido" for ids above 999999999 (module_identity.h).
//
// Thread-safety: the handler and the front ends may be called from any thread; they hold no lock
// of their own (the audit writer takes the audit lock).
#pragma once

#include <cstddef>
#include <cstdint>

#include "aux_routines.h"
#include "nv_result.h"
#include "nv_trace.h"

struct sqlite3;

extern const char kTracePartOperatorMessage[];  // "TRACE_ESCREVEMENSAGEM"
extern const char kTracePartAudit[];            // "TRACE_GRAVAAUDIT"

// First part of a record for the operator-message files.
struct TraceOperatorMessagePart {
    NV_TRACE_PART part;  // kind kTracePartOperatorMessage
    const char* text;
};

// The module's handler record: thresholds (10 each to start with), an optional filter called
// before a record is rendered (0 drops the record), and the repeat filter's switch.
struct TraceRoutingHandler;
typedef int (*TraceRoutingFilter)(const NV_TRACE_MSG* msg, TraceRoutingHandler* handler, void* user);
struct TraceRoutingHandler {
    NV_TRACE_HANDLER base;
    int stderrLevel;
    int auditLevel;
    int messageLevel;
    TraceRoutingFilter filter;
    void* user;
    int repeatFilter;  // non-zero: drop a record equal in file, line and text to one this thread
                       // rendered less than 1000 ms before
};
TraceRoutingHandler* ModuleTraceHandler();

// The handler's installation (exception hook, registration, repeat filter off), once per
// process; it runs during static initialisation, so later calls give 301.
NV_RESULT TraceWriterInitOnce();
// TraceWriterInitOnce, then the three thresholds and the filter with its user data.
void TraceWriterSetLevels(int stderrLevel, int auditLevel, int messageLevel, TraceRoutingFilter filter,
                          void* user);
// TraceWriterInitOnce, then NV_TraceDispatch of the record; its result.
NV_RESULT TraceWriterDispatch(const NV_TRACE_MSG* msg);
// TraceWriterInitOnce, then the repeat filter's switch (0 off).
void TraceWriterSetRepeatFilter(int on);

// The position a trace front end reports: id (terminal or company id, or a context tag),
// function, source file and line.
struct TraceLocation {
    const char* id;
    const char* function;
    const char* file;
    int line;
};
TraceLocation TraceSetLocation(const char* id, const char* function, const char* file, int line);
#define TRACE_HERE(id) TraceSetLocation((id), __func__, __FILE__, __LINE__)

inline constexpr size_t kTraceLineMax = 199;
// Renders a record as described above into out (size > kTraceLineMax for the whole line);
// returns the length written.
size_t RenderTraceRecord(const NV_TRACE_MSG* msg, char* out, size_t size);

// Masks card numbers (13-19 digits passing the Luhn check: all but the first 6 and last 4) and
// the discretionary data of a track behind such a number ('=' or 'D' and digits: all from the
// 8th character on) with '*', in place.
void MaskCardNumbers(char* text);

// Writes one operator-message file with the text. 0; 17 when all 100 names were taken (dropped);
// else the error of the directory, temporary file, write or rename (dropped).
NV_RESULT WriteOperatorMessage(const char* text);
// The module name of the operator messages (worked out on first use).
const char* OperatorMessageModuleName();

// Sends a trace record (kind "NV_TRACEMSG", context id, text, file, line, level) to the
// dispatch. Without a first part, a context node of id, function, file and line (chained to the
// thread's current context) becomes the first part. Returns 0.
NV_RESULT LogTraceMessage(NV_TRACE_PART* first, int level, const char* id, const char* function,
                          const char* file, int line, const char* text);
NV_RESULT TraceText(NV_TRACE_PART* first, int level, const char* id, const char* function,
                    const char* file, int line, LogText text);
// TraceText at a location. Returns 0.
NV_RESULT TraceFormatted(NV_TRACE_PART* first, int level, TraceLocation where, LogText text);

// Operator message: a record at level 20 whose first part holds the text, chained to a context
// node of id, function, file and line.
void WriteFrontEndMessage(const char* id, const char* function, const char* file, int line,
                          const char* text);
void WriteFrontEndFormatted(const char* id, const char* function, const char* file, int line,
                            LogText text);
void WriteFrontEndFormatted(TraceLocation where, LogText text);
// An audit text record of the text at a location (WriteAuditText).
void WriteAuditFormatted(char kind, LogText text, TraceLocation where);
// An audit text record (kind zero byte) and then the operator message.
void WriteAuditAndMessage(const char* id, const char* function, const char* file, int line,
                          const char* text);

// The bank module's front ends (frontend_messages.cpp), source "basico\escrevemensagem_frontend":
// PrintMensagem formats at most kPrintMensagemMax characters and writes them as an operator
// message (empty id, function "PrintMensagem").
inline constexpr size_t kPrintMensagemMax = 256;
void PrintMensagem(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "Existe transacao %s pendente." (at most 383 characters) as an operator message, at most once
// every kPendingNoticeSeconds: the first call writes, later calls only when more than that many
// seconds have passed since the last notice. Threads calling at once write it once.
inline constexpr int64_t kPendingNoticeSeconds = 600;
void EscreveMsgTrnPendente(const char* transaction);
// The same at a given time (seconds); 1 when the notice was written.
int EscreveMsgTrnPendenteAt(const char* transaction, int64_t now);

// Traces "[label][<last error message>][<last error code>]" ("NULL" and 0 without a handle).
void TraceSqlError(const char* label, sqlite3* db, int level, const char* id, const char* function,
                   const char* file, int line);
void TraceSqlErrorText(LogText label, sqlite3* db, int level, const char* id, const char* function,
                       const char* file, int line);

// Tests only: the module name is worked out again at the next message, and the module's handler
// is registered again with its build-time settings (thresholds, no filter, repeat filter off and
// the calling thread's last record forgotten), in the place of whatever handler a test put under
// the default name; other named handlers stay.
void ResetTraceRoutingForTest();
// Tests only: the next pending-transaction notice is written whatever the time.
void ResetPendingNoticeForTest();
