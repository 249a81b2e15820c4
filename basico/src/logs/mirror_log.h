// mirror_log.h - the mirror log: an export copy of every transaction-log record the module
// writes, appended to daily files that other programs of the installation import.
//
// Switch: "config/tarvo.ini" [EspelhoLog] "GeraEspelhoLog" (default 0; any other value turns it
// on), read once per process at the first use, together with the creation of the directory
// "espelho.log" under the base directory (owner-only, 0700) and the start of the traits' file
// cache: with this module's traits the file-handle cache (file_handle_cache.h) and its two
// threads, with the bank traits the shared open-file cache (file_stream_cache.h) and its one
// worker thread. With the switch off nothing is created, started or written, and every writer
// returns 0. MirrorLogStop ends the cache's thread or threads and closes the files; the module
// calls it when it ends.
//
// Files: "%s/%s.%s" with the directory, the local date of the write as YYYYMMDD and an extension:
// the module id as "%03d" for the ids 112, 125 and 901, else "log". New files are owner-only
// (0600); files are shared by every module process of the installation.
//
// Record (all numbers 16/32-bit little-endian, appended as it stands):
//   0   2  length of the rest (66 + n)          2   2  4096
//   4   2  operation: 0 insertion, 1 rewrite    6   2  sub-code (0 from the transaction log)
//   8   2  module id
//  10  36  local time of the write: second, minute, hour, day of month, month (0-11), years
//          since 1900, day of week, day of year, daylight-saving flag (nine 32-bit numbers)
//  46   8  transaction date YYYYMMDD, "00000000" when none
//  54   8  company code, "********" when none
//  62   6  NSU, "000000" when none
//  68   n  the main record, then the bytes of each mirror area of the complement record in the
//          order given; n is at most 2048 (a larger record is refused with 22).
// The caller (the transaction-log library) hands the records with their protected areas already
// scrambled, so the files never hold those bytes in the clear.
//
// Appending takes the file from the cache (10 tries 50 ms apart), locks its byte 0 (300 tries),
// seeks to its end and writes the record at that position (100 tries; a short write counts as
// 9), then unlocks and hands the file back. The lock on byte 0 keeps records of every thread and
// process whole and in sequence; a write that fails for good is cut off the file again before
// the unlock, so no part of a record is left for the importers to stumble on; a file whose
// unlock failed is closed rather than kept in the cache, so its lock cannot shut out the others. A failure is reported with context "ESPELHO" as an audit text
// of kind 'A' ("Erro <error name> ... log exportacao"), an audit record holding the mirror record
// with the kind of the failed step ('A' open, 'C' lock, 'D' seek, 'E' write, 'F' unlock) and an
// operator message with the text; the transaction itself is not affected.
//
// Thread-safety: any thread may write; the set-up runs once (run_once.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "nv_result.h"

inline constexpr char kMirrorIniPath[] = "/tarvo/./config/tarvo.ini";
inline constexpr char kMirrorIniSection[] = "EspelhoLog";
inline constexpr char kMirrorIniKey[] = "GeraEspelhoLog";
inline constexpr char kMirrorDir[] = "/tarvo/./espelho.log";

inline constexpr size_t kMirrorHeaderSize = 68;
inline constexpr size_t kMirrorDataMax = 2048;
inline constexpr size_t kMirrorRecordMax = kMirrorHeaderSize + kMirrorDataMax;
inline constexpr uint16_t kMirrorSignature = 4096;
inline constexpr int32_t kMirrorIdleMs = 30000;

enum : int32_t {
    kMirrorInsert = 0,
    kMirrorRewrite = 1,
};

// Retry counts of the append steps (pause kMirrorRetryPauseMs between tries).
inline constexpr int kMirrorOpenTries = 10;
inline constexpr int kMirrorLockTries = 300;
inline constexpr int kMirrorWriteTries = 100;
inline constexpr uint32_t kMirrorRetryPauseMs = 50;

// ---- The builds' variation point ------------------------------------------------------------
// How a build reaches the day's file and words its failures. This module's table writes through
// the file-handle cache; another build can plug in its own file access and texts.
struct MirrorFileOps {
    // Opens the path for writing, creating it when missing; *file is the build's handle.
    NV_RESULT (*open)(void** file, const char* path);
    NV_RESULT (*lockFirstByte)(void* file);
    NV_RESULT (*unlockFirstByte)(void* file);
    NV_RESULT (*seekEnd)(void* file, int64_t* position);
    NV_RESULT (*writeAt)(void* file, size_t* written, const void* data, size_t size, int64_t position);
    // Cuts the file back to size (drops what a failed write left behind).
    NV_RESULT (*truncate)(void* file, int64_t size);
    void (*release)(void** file);
    // Hands the file back and closes it: after a failed unlock, so that no byte lock outlives it.
    void (*discard)(void** file);
    // Flushes the file after a successful append; null: the file is not flushed by the writer.
    NV_RESULT (*flush)(void* file);
    // Starts the build's open-file cache at the set-up (0 or its error: the mirror log stays off).
    NV_RESULT (*startCache)();
};

struct MirrorLogStep {
    const char* text;  // failure text; one "%s" takes the error's name
    char auditKind;    // kind of the audit record that holds the mirror record
};

struct MirrorLogTraits {
    const MirrorFileOps* files;
    MirrorLogStep open, lock, seek, write, unlock;
    // 1: the process's writers are serialised by the mirror mutex from the open to the unlock
    // (needed when the build's files are duplicates sharing one open file, whose byte lock does not
    // keep two threads apart); its failure is reported with the mutex step.
    int serialiseWriters;
    MirrorLogStep mutex;
    // 1: a failure's text goes to the audit trail as GravaErroAudit's record (the error code and
    // the text); 0: as an audit text of kind 'A'.
    int errorCodeRecord;
    // Id and source-file label of the audit records and operator messages (null: "ESPELHO" and
    // this file).
    const char* id;
    const char* source;
};

// This module's: the file-handle cache, "Erro %s na abertura de log exportacao" and the rest.
const MirrorLogTraits* MirrorLogModuleTraits();
// The bank module's: files through the shared open-file cache's duplicates (file_stream_cache.h)
// under the mirror mutex, flushed after each append; texts "Erro open log exportacao", "Erro ao
// acionar area critica", "Erro lock log exportacao", "Erro seek log exportacao", "Erro write log
// exportacao", "Erro unlock log exportacao" with the kinds 'A', 'A', 'C', 'D', 'E', 'F';
// failures as GravaErroAudit records; empty id, source "basico\espelho".
const MirrorLogTraits* MirrorLogBankTraits();
// Selects the traits of the process's writers (null: this module's). The bank module's start-up
// calls it once, before the first record. Returns the traits that were in place.
const MirrorLogTraits* MirrorLogUseTraits(const MirrorLogTraits* traits);
const MirrorLogTraits* MirrorLogCurrentTraits();

// ---- Interface ------------------------------------------------------------------------------

// Runs the once-per-process set-up; 1 when the mirror log is on.
int MirrorLogEnabled();
// The set-up, then 1 when forced, else MirrorLogEnabled's switch.
int MirrorLogIsEnabled(int force);

// Audit record of kind 'A' (65): the code as 4-byte little-endian followed by at most 124
// characters of the text (empty id, function "GravaErroAudit", source "basico\espelho").
inline constexpr size_t kMirrorErrorTextMax = 124;
void GravaErroAudit(const char* text, int32_t code);

// Opens (creating it) today's file of the module's extension ahead of the first record, once a
// day: 1 when the mirror log is off; 0 before the time of the next check; otherwise the open's
// result, and the next check is set to 04:00 of the following day (local time). A failed open is
// reported as "Erro open log exp virada (<error name>)" (audit text 'A' and operator message).
NV_RESULT VerificaMudancaDiaLogTransferencia(int32_t moduleId);
NV_RESULT VerificaMudancaDiaLogTransferenciaAt(int32_t moduleId, int64_t now);

// Called by the transaction-log library after each successful insertion or rewrite: builds the
// record from the main record and the complement's mirror areas (areaOffsets/areaLengths, count
// pairs; areas with a length of 0 or less are skipped and an area is cut at the complement's
// end) and appends it to today's file under the module id's extension. date, company and nsu may
// be null or empty (the defaults above); longer texts are cut to their fields, shorter ones
// padded with blanks. Does nothing (0) when the switch is off.
NV_RESULT MirrorLogRecord(int32_t operation, int32_t subCode, int32_t moduleId, const char* date,
                          const char* company, const char* nsu, const void* main, size_t mainSize,
                          const void* complement, size_t complementSize, const int32_t* areaOffsets,
                          const int32_t* areaLengths, int32_t areaCount);
// The same with the main record alone.
NV_RESULT MirrorLogMainOnly(int32_t operation, int32_t subCode, int32_t moduleId, const char* date,
                            const char* company, const char* nsu, const void* main, size_t mainSize);

// Builds a record into out (size at least kMirrorRecordMax, or the record's size) with the given
// local time; *length gets its size. 22 for bad arguments or data over kMirrorDataMax bytes.
NV_RESULT MirrorLogBuildRecord(uint8_t* out, size_t size, size_t* length, int32_t operation,
                               int32_t subCode, int32_t moduleId, const struct tm& local, const char* date,
                               const char* company, const char* nsu, const void* main, size_t mainSize,
                               const void* complement, size_t complementSize, const int32_t* areaOffsets,
                               const int32_t* areaLengths, int32_t areaCount);

// Appends one finished record to the file of the day of time (seconds since 1970, local date)
// with the extension; 0 or the error of the failed step. 0 without writing when the switch is off.
NV_RESULT InsereLogTransferencia(const void* record, size_t length, const char* extension, int64_t time);
NV_RESULT InsereLogTransferenciaWith(const MirrorLogTraits* traits, const void* record, size_t length,
                                     const char* extension, int64_t time);

// "<dir>/YYYYMMDD.<extension>" for the local date of time; 0, 22 bad arguments, 34 too long.
NV_RESULT MirrorFileName(char* out, size_t size, int64_t time, const char* extension);
// "log", or the id as "%03d" for 112, 125 and 901 (out holds at least 12 bytes).
const char* MirrorLogExtension(int32_t moduleId, char* out, size_t size);

// The transaction-log library's mirror hook (nbibllog.h, TransactionLogMirrorFn): MirrorLogRecord
// with the complement's size taken from the log definition.
int MirrorLogTransactionHook(int operation, int reserved, int moduleId, const char* date, const char* company,
                             const char* nsu, const void* mainRecord, int mainSize, const void* complement,
                             const int32_t* areaOffsets, const int32_t* areaLengths, int areaCount);
// Hands the transaction-log library the hook above (module start-up). Nothing is read, created or
// started until the first record comes.
void MirrorLogAttach();

// Ends the file-handle cache's threads and closes the mirror files (module end). No thread may
// be writing then; a later write runs the set-up again.
void MirrorLogStop();

// Tests only: forget the set-up and the time of the next day check (the cache stopped, the switch read again at the next use) and
// set the pause between retries (kMirrorRetryPauseMs outside tests).
void ResetMirrorLogForTest();
void SetMirrorLogRetryPauseForTest(uint32_t ms);
