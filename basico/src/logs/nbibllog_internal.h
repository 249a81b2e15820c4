// nbibllog_internal.h - what the two halves of the transaction-log library share: the
// process-wide state, the file cache, the day-file functions and the record I/O helpers.
// Only nbibllog.cpp (definition, files, NSU) and nbibllog_records.cpp (record operations)
// include it. Everything here is called with the log mutex held unless it says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "nbibllog.h"
#include "nv_file.h"
#include "nv_sync.h"

// One open pair of day files.
struct LogFileCacheEntry {
    char company[9];    // the company code, or "00000000" when the company layout does not apply
    char terminal[9];   // the terminal code, or empty
    char date[9];       // YYYYMMDD of the two files
    int32_t nsuBase;    // from the header, -1 when none
    NV_FILE* mainFile;
    NV_FILE* complementFile;  // null without complement files
    int64_t lastUse;
    int64_t lastWarning;  // time of the last NSU-exhaustion warning, 0 at first
};

namespace nbibllog {

inline constexpr char kContext[] = "NBIBLLOG";
// The source name the library's operator messages carry.
inline constexpr char kSourceName[] = "basico\\nbibllog";
inline constexpr int kWriteAttempts = 5;
inline constexpr int kReadAttempts = 5;
inline constexpr uint32_t kReadRetryMs = 100;
inline constexpr int kLockAttempts = 300;
inline constexpr uint32_t kLockRetryMs = 50;

extern TransactionLogDefinition g_def;
extern NV_MUTEX_OBJ g_logMutex;
extern TransactionLogMirrorFn g_mirror;
extern const TransactionLogLibraryTraits* g_traits;  // never null

// Wall-clock seconds (through nv_sys.clock_gettime, so tests can move the clock).
int64_t Now();
void LocalTm(int64_t seconds, struct tm* out);
void FormatYyyymmdd(char out[9], const struct tm& tm);

// An operator message of context "NBIBLLOG".
void Message(const char* function, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));

bool Defined();
bool HasComplementFiles();
// Exactly 8 letters or digits (the text may be longer; only its first 8 bytes are read).
bool ValidCode(const char* code);
// Copies at most n characters of src (up to its terminator) into dst, terminated.
void CopyN(char* dst, size_t size, const char* src, size_t n);
// The layouts that apply to a day file of the date (YYYYMMDD).
bool CompanyLayout(const char* date);
bool TerminalLayout(const char* date);
bool NetworkLayout(const char* date);
// The NSU offset in force for main files (0 when disabled).
int64_t NsuOffset();

// Key material of the protected areas; null with *rc set when it cannot be had.
const ScramblerConstants* Constants(NV_RESULT* rc);

// Result 1 of the record operations means "not found", and NV_EPERM is 1 as well: every file,
// lock or key-material error that the library passes on goes through this, which gives a
// permission failure as NV_EACCES, so that no caller takes it for a missing record.
NV_RESULT FileFailure(NV_RESULT rc);

// Takes the lock on byte 0 (300 tries 50 ms apart) or returns the lock error; releases it.
NV_RESULT LockFirstByte(NV_FILE* f);
void UnlockFirstByte(NV_FILE* f);

// Record I/O on whole files (no buffering layer).
NV_RESULT FileSize(NV_FILE* f, int64_t* size);
// Writes all bytes at offset: a short write is continued; at most 5 failed calls.
NV_RESULT WriteFully(NV_FILE* f, const void* data, size_t size, int64_t offset);
// Reads all bytes at offset (5 tries 100 ms apart after a failed read); 1 when the bytes are not
// all in the file: a read that comes back short has met its end, so no size is asked first.
NV_RESULT ReadFully(NV_FILE* f, void* data, size_t size, int64_t offset);
// Zero bytes from..to in chunks of 32768, each flushed.
NV_RESULT WriteZeros(NV_FILE* f, int64_t from, int64_t to);
NV_RESULT Flush(NV_FILE* f);
// Completes a partial last record with zeros and gives the number of the next record.
NV_RESULT AppendPosition(NV_FILE* f, size_t recordSize, int64_t* number);

// Writes a record with its protected area scrambled (the caller's bytes come back in clear),
// then flushes. 0 or the first error.
NV_RESULT WriteRecord(NV_FILE* f, int64_t number, size_t recordSize, uint8_t* record, const LogArea& area);
// Reads a whole record and unscrambles its protected area: 0, 1 when it is not wholly in the
// file, or the error.
NV_RESULT ReadRecord(NV_FILE* f, int64_t number, size_t recordSize, uint8_t* record, const LogArea& area);
// Scrambles / unscrambles an area in place (nothing for an empty area).
void ScrambleArea(const ScramblerConstants& k, uint8_t* record, const LogArea& area);
void UnscrambleArea(const ScramblerConstants& k, uint8_t* record, const LogArea& area);

// The day files of (company, terminal, date YYYYMMDD), through the cache. create: make missing
// files. cache: keep newly opened files in the cache; without it a miss opens them into *temp
// and *owned tells the caller to close them. 0, -1001, -1060 or a negated file error.
int GetDayFiles(const char* company, const char* terminal, const char* date, bool create, bool cache,
                LogFileCacheEntry* temp, LogFileCacheEntry** entry, bool* owned);
// Opens the day files outside the cache (the search's own descriptors).
int OpenDayFiles(const char* company, const char* terminal, const char* date, bool create,
                 LogFileCacheEntry* out);
void CloseEntryFiles(LogFileCacheEntry* entry);

// Closes the cache entries of past days once a new day has begun (after 01:00).
void PurgeOnDayChange(int64_t now);
// The NSU-exhaustion warning for record n of the entry's files.
void MensagemEsgotamento(LogFileCacheEntry* entry, int64_t n, int64_t now);

// The record date of an MMDD in the year nearest to now (22 for a bad MMDD), or today.
NV_RESULT RecordDate(const char* mmdd, int64_t now, struct tm* out);
// The date of an NSU's record: the given MMDD, or the day the NSU tells (standard mode).
// 0, 22 (bad MMDD) or 1 (undatable).
int NsuDate(const char* nsu, const char* mmdd, int64_t now, char out[9]);

// ---- walking the records of a file (searches, sequential processing, scans) ----
// These take neither the file lock nor the log mutex unless they say so.

// The day of the month of a YYYYMMDD date.
int DayOf(const char* yyyymmdd);
// The date of an MMDD for searches and scans: the current year, or the previous one when the
// month lies after the current month. False for a text that is not MMDD.
bool SearchDate(const char* mmdd, char out[9]);
// The highest record number of a main file of the given size (0 without records).
int64_t LastRecordOf(int64_t size);
// Reads record n of a walked file and, when the filter says so, its complement: 0, or 1 for any
// failure (a complement announced but missing included). Takes the log mutex.
int ReadWalked(NV_FILE* mainFile, NV_FILE* complementFile, int64_t n, uint8_t* mainBuffer,
               uint8_t* complementBuffer);
// Rewrites walked record n (1 .. lastRecord) and the complement its link names under the log
// mutex and the file lock, then hands it to the mirror as a rewrite of (date, company). 0, or 1.
int RewriteWalked(NV_FILE* mainFile, NV_FILE* complementFile, int64_t n, int64_t lastRecord, const char* date,
                  const char* company, int32_t nsuBase, uint8_t* mainRecord, uint8_t* complement);
// A main file's extension (3 characters) belongs to the log: the main extension, or the module
// id as "%03u" when the main extension is "dat".
bool ExtensionMatches(const char* ext);

}  // namespace nbibllog
