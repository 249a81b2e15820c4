// audit.h - the audit trail: an enciphered copy of every message the module receives or sends
// and of selected texts.
//
// Files: one per module and day (and per restart) in the audit directory, named
// "<dir>/MMDDHHMM.NNN" (local date and time of the opening, module id "%03d"), owner-only (0600;
// the directory 0700). Records are appended:
//   offset 0  2  length of the rest (9 + n), 16-bit little-endian
//          2  8  local time "HH:MM:SS"
//         10  1  kind: 0 (a zero byte) texts with their context suffix, '1' sent to the
//                terminal, '2' received from the terminal, '3' host request, '4' host answer,
//                '0' texts of the trace handler; the module adds 'C', 'E', 'H', 'S'
//         11  n  data, masked and then enciphered with CipherAuditRecord keyed by the time text
// Masking: the bytes named by the record's field list become '*'; in a host request ('3') a
// track 2 keeps only the first 6 and last 4 digits of its card number and loses its 8th to 13th
// characters after '=', and a track 1 likewise (the card holder's name half overwritten with
// 'n'). The heuristic never looks or writes outside the record.
//
// Text records (kind zero byte) get, after a blank, the context of the writer: from its own
// context node outward, each "NV_TRACEMSG_SRC" node adds "@" and the elements that changed
// ("c:" tag, "s:" file, "f:" function, "l:" line, separated by ","), 254 characters at most.
//
// Switches in "config/audit.ini": [Geral] DiretorioAudit (default "./audit" under the base
// directory), EstadoPadraoAudit (default 1) and [ControleAudit] "<module id>" (default the
// former); 0 is off. Module id 0 always audits; ids above 999 have no audit file.
// After a failed or refused opening the next attempt waits 300 s (records meanwhile are dropped
// with 110); the switch is read again every 1000 records; the first record of a new day opens a
// new file; the file is flushed at most every 10 s. Times come from the real-time clock through
// nv_sys.clock_gettime.
//
// Key material: the scrambler constants (scramblers.h) given with SetAuditScramblers, or else read
// once from "etc/scramblers.key" of the installation. Without them no record is written (never
// in the clear).
//
// Thread-safety: one process-wide audit lock serialises opening and writing. The field lists are
// per thread, unless the program chose one process-wide pair at start-up
// (SetMessageFieldScope): its users then hold the module mutex, the lists have no lock of their
// own. Callers ignore the results; they are there for tests.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "nv_result.h"
#include "nv_trace.h"
#include "scramblers.h"

inline constexpr int kAuditMaxFields = 16;
struct AuditField {
    uint16_t offset;
    uint16_t length;
};

// First part of a record for the audit trail.
struct TraceAuditPart {
    NV_TRACE_PART part;  // kind "TRACE_GRAVAAUDIT"
    const void* data;
    uint16_t length;
    char kind;
    const AuditField* fields;
    int fieldCount;
};

inline constexpr char kAuditIniPath[] = "/tarvo/./config/audit.ini";
inline constexpr char kAuditDefaultDir[] = "/tarvo/./audit";
inline constexpr int kAuditRetrySeconds = 300;
inline constexpr int kAuditFlushSeconds = 10;
inline constexpr int kAuditSwitchCheckRecords = 1000;
inline constexpr size_t kAuditSuffixMax = 254;
inline constexpr size_t kAuditHeaderSize = 11;

// The front ends: send a level-20 trace record whose first part carries the data to the audit
// writer (through the module's trace handler).
void WriteAuditEx(char kind, const void* data, uint16_t length, const AuditField* fields, int fieldCount,
                  const char* id, const char* function, const char* file, int line);
void WriteAudit(char kind, const void* data, uint16_t length, const char* id, const char* function,
                const char* file, int line);
void WriteAuditText(char kind, const char* text, const char* id, const char* function, const char* file,
                    int line);

// WriteAudit under a second name, for an untyped data pointer.
void WriteAuditData(char kind, const void* data, uint16_t length, const char* id, const char* function,
                    const char* file, int line);
// A formatted text record: at most 512 characters (cut), then WriteAuditEx without fields.
void WriteAuditFormatV(const char* id, const char* function, const char* file, int line, char kind,
                       const char* format, va_list ap) __attribute__((format(printf, 6, 0)));
void WriteAuditFormat(const char* id, const char* function, const char* file, int line, char kind,
                      const char* format, ...) __attribute__((format(printf, 6, 7)));
// WriteAuditFormatV with id, function and file "" and line 0.
void WriteAuditFormatNoSource(char kind, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline constexpr size_t kAuditFormatMax = 512;

// Key material of the records (copied). Call before the first record.
void SetAuditScramblers(const ScramblerConstants& constants);

// Once per process: set up and open the audit file (called at module start-up).
void InitAudit();
// The bank module's start: the audit in the given default directory (null or empty: the
// built-in one), kept for every later reopening (after a failure, at a day change); opens the
// file now under the audit lock: CriaHandleAudit's result, or 36 for a directory too long.
NV_RESULT InitAuditInDir(const char* directory);
// "DiretorioAudit" of [Geral], or the default when empty; kept as the audit directory.
const char* GetAuditDir(const char* defaultDir);
// 0 when the module audits, 13 when not.
NV_RESULT IsAuditEnabled();
// Opens (or re-opens) the audit file: 0, 22 for a module id above 999, 13 when off, or the
// error of the directory or file.
NV_RESULT CriaHandleAudit(const char* defaultDir);
// Writes one record (the caller holds the audit lock, or uses AuditFileTraceTarget). chain is
// the writer's context chain for text records (may be null).
NV_RESULT GravacaoRegistro(const AuditField* fields, const NV_TRACE_PART* chain, char kind, const void* data,
                           size_t length, int fieldCount);
// The trace handler's entry: once-initialisation, audit lock, GravacaoRegistro.
NV_RESULT AuditFileTraceTarget(const TraceAuditPart* part);
// Writes a record from the trace handler itself (a rendered line, kind '0') under the lock.
NV_RESULT AuditWriteFromHandler(char kind, const char* text, size_t length);
// Flushes and closes the audit file (module end).
void CloseAudit();
// The bank module's names: the trace target's locked write of a record, and the close (nothing
// when no file is open; the next record opens one again).
NV_RESULT WriteAuditRecordLocked(const TraceAuditPart* part);
void CloseAuditFile();
// Every {offset, length} field of the list with a length that lies wholly within the data becomes
// '*'; the others are left alone. 0; 22 for a null list (or null data with a length).
NV_RESULT MaskFields(void* data, size_t length, const AuditField* fields, int count);
// MaskFields under the audit lock.
NV_RESULT MaskFieldsLocked(void* data, size_t length, const AuditField* fields, int count);
// The path of the open audit file ("" when none).
const char* AuditCurrentFile();

// Field lists of the message being built: kind 1 host, 0 terminal.
struct MessageFieldList {
    AuditField fields[kAuditMaxFields];
    int count;
};
// Where the lists live: one pair per thread (the default), or one pair for the whole process
// (the bank module's build, whose builders all hold the module mutex). Chosen once at start-up,
// before the threads that build messages exist.
enum class MessageFieldScope { PerThread, Process };
void SetMessageFieldScope(MessageFieldScope scope);
MessageFieldScope GetMessageFieldScope();
void ClearMessageFields(int kind);
// Adds a field (ignored when the list is full or the kind unknown).
void AddMessageField(int kind, uint16_t offset, uint16_t length);
// Adds delta to the offset of every field of the list; a field that would then lie beyond
// 65535 bytes is dropped (it cannot be inside the message any more).
void ShiftMessageFields(int kind, size_t delta);
// A copy of the list; empty for an unknown kind.
void GetMessageFieldList(int kind, MessageFieldList* out);

// Tests only: forget everything (file closed, once-initialisation and constants undone, field
// lists back to per thread, the process-wide ones and the calling thread's emptied).
void ResetAuditForTest();
