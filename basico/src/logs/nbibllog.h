// nbibllog.h - the transaction-log library: the module's business record of every transaction.
//
// One fixed-size main record per transaction and, optionally, one fixed-size complement record
// linked from it, in a pair of day files ("LOG_MMDD.<ext>" and "EXT_MMDD.<ext>") under the log
// directory, per company, network or terminal as the configured log kind says. Record 0 of each
// file is a header; transaction records start at 1. A record's number is its index in the file,
// and the transaction's NSU (6 digits, sent to the host and printed on receipts) follows from the
// record number and the file's day.
//
// The module describes its records once at start-up (DefineEstruturaLogTarvo, DefineLogAreas);
// the record layouts themselves are the module's. Then it inserts records (allocating record
// number and NSU), rewrites and reads them by NSU, and walks all records of a day.
//
// Integrity rules of this library:
//   - a record number is allocated only while holding the lock on byte 0 of the main file (an
//     open-file-description lock, so other processes and other descriptors of this process
//     wait), and the new record is written before the lock is released: two insertions, in one
//     process or in two, never get the same record number, hence never the same NSU;
//   - an insertion either leaves both records whole on disk or reports a failure: a write that
//     fails (half way, disk full) or a flush that fails is reported, and the files are cut back
//     to where they were, so the next insertion takes the same number again (its NSU was never
//     handed out). The complement is written before the main record, so a reader never sees a
//     main record whose complement is missing;
//   - a rewrite that fails puts the previous bytes back where it can, and reports the failure;
//   - the protected areas (the card number) are stored scrambled (ScrambleDigitText); without
//     the installation's scrambler constants nothing with a protected area is written or read;
//   - log files are created owner-only (0600), their directories 0700;
//   - company and terminal codes become part of paths: they must be exactly 8 letters or digits;
//   - the cache keeps the day files it opened until the day changes; when the process runs out
//     of descriptors the files used least recently are closed (and opened again when next used).
//
// Files are byte-exact: headers are written field by field; the complement link is a 4-byte
// little-endian number at the link offset of the main record.
//
// One library for every module program: where the bank module's program relies on a detail that
// the others have differently (the letters of the base-36 NSU, the bits of the read-back compare's
// message, how establishment codes compare), the detail comes from the traits record its main
// selects before it defines the log (SetTransactionLogLibraryTraits); the default traits are the library
// as every other program has it. The bank module also defines its log through a definition record
// (DefineEstruturaLogTarvo with a TransactionLogDefinitionRecord), whose flags control goes to
// IdentificaTipoLog and whose leading mirror area is set with the definition.
//
// Thread-safety: every operation runs under one process-wide mutex (the log mutex) that also
// guards the file cache and the company/establishment index. A search handle belongs to one
// thread at a time. The mirror hand-off and the read-back compare run after the log mutex has
// been released.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "nv_file.h"
#include "nv_result.h"
#include "scramblers.h"

// A main record's "has a complement" test (nonzero: yes), consulted when reading.
typedef int (*LogRecordFilter)(const void* mainRecord);

inline constexpr int kLogMaxMirrorAreas = 50;
inline constexpr int kLogProtectedAreaMax = 20;
inline constexpr size_t kLogDirectoryMax = 259;

// Log kind flags.
enum : uint32_t {
    kLogPerCompany = 0x1,
    kLogPerNetwork = 0x2,
    kLogPerTerminal = 0x10,
};

// Result codes of the library (besides 0, 1, 22 and the runtime's file and lock errors).
enum : int {
    kLogErrInsertUndefined = -1000,
    kLogErrNoTerminal = -1001,
    kLogErrNoNsu = -1010,
    kLogErrReadUndefined = -1020,
    kLogErrRewriteUndefined = -1030,
    kLogErrSearchDate = -1040,
    kLogErrSearchCount = -1050,
    kLogErrSearchNoCompany = -1051,
    kLogErrCacheLost = -1060,
    kLogErrCompareNoMemMain = -1070,
    kLogErrCompareNoMemComplement = -1071,
    kLogErrCompareDiffers = -1072,
    kLogErrSearchNoFile = -1080,
    kLogErrNoMemory = -12,
};

struct LogArea {
    int32_t offset;
    int32_t length;
};

// The process-wide definition, filled once by DefineEstruturaLogTarvo and read by every
// operation. Undefined while mainRecordSize is 0.
struct TransactionLogDefinition {
    char mainExtension[4];         // "dat" in this module
    int32_t mainRecordSize;        // 0: the log is not defined
    char complementExtension[4];   // empty: no complement files
    int32_t complementRecordSize;  // 0: no complement files
    int32_t linkOffset;            // 0 .. main size - 4
    LogRecordFilter recordFilter;
    int32_t moduleId;              // network number; numeric extension of per-network logs
    LogArea mainProtected;         // kept scrambled on disk (length at most 20)
    LogArea complementProtected;
    LogArea mirrorAreas[kLogMaxMirrorAreas];  // complement bytes copied to the mirror log
    int32_t mirrorAreaCount;
    uint32_t kindFlags;            // kLogPer*
    int32_t kind;                  // TipoLog 1..5
    char startDate[9];             // YYYYMMDD ("DataInicio", or "DataInicio500k" in 500k mode)
    char logDirectory[kLogDirectoryMax + 1];  // "PathLogsTarvo"
    int32_t compareAfterWrite;     // "ComparaRegistroGravado"
    int32_t gmtEnabled;            // "PermiteHorarioGMT" (switched off by a bad "TimeZone")
    int32_t gmtOffsetSeconds;      // "TimeZone" hours x 3600
    int32_t nsuOffsetEnabled;      // "HabilitaOffsetNsu"
    int32_t nsuOffset;             // "OffsetNsu"
    int32_t nsuOffset500k;         // "OffsetNsu500K"
    int32_t mode500k;              // SetLogMode500k
};

// The definition as it stands (read only).
const TransactionLogDefinition* GetTransactionLogDefinition();

// ---- traits of a module program ------------------------------------------------------------

struct TransactionLogLibraryTraits {
    const char* name;
    // The letter for digit value 10 of the NSU in base 36 (stamp ids 20 and 21, NsuToBase36):
    // 'A' (upper-case digits) or 'a' (lower-case digits).
    char base36Ten;
    // The bits of the read-back compare's "%c: %d/memcmp" message: main records differ,
    // complements differ.
    int32_t compareMainBit;
    int32_t compareComplementBit;
    // 1: establishment codes of the index compare byte by byte; 0: without regard to case.
    int32_t establishmentExactCase;
};

// The traits of every program but the bank module (upper-case base 36, bits 2 and 4, case-blind
// establishment codes).
const TransactionLogLibraryTraits* TransactionLogLibraryTraitsDefault();
// The bank module's (lower-case base 36, bits 1 and 2, byte-wise establishment codes).
const TransactionLogLibraryTraits* TransactionLogLibraryTraitsBank();
// The traits in force.
const TransactionLogLibraryTraits* GetTransactionLogLibraryTraits();
// Selects the traits (null: the default ones). Only before the log is defined and while the
// establishment index is empty (its order depends on them): 0 done, 1 refused.
int SetTransactionLogLibraryTraits(const TransactionLogLibraryTraits* traits);
// 1 once the log is defined or the establishment index holds entries (the traits can no longer
// change), else 0.
int TransactionLogLibraryInUse();

// ---- definition ---------------------------------------------------------------------------

// The bank module's definition record: thirteen words in this order. Its size is checked against
// sizeof of this record.
struct TransactionLogDefinitionRecord {
    uint32_t flagsControl;             // handed to IdentificaTipoLog: 0 normally, 7 in 500k mode
    const char* mainExtension;         // at most 3 characters
    int32_t mainRecordSize;            // > 0
    const char* complementExtension;   // at most 3 characters, or null: no complement files
    int32_t complementRecordSize;      // > 0 with a complement
    int32_t linkOffset;                // 0 .. main size - 4
    LogRecordFilter recordFilter;      // required with a complement
    int32_t moduleId;
    int32_t mainKeyOffset;             // protected (key) area of the main record
    int32_t mainKeyLength;             // above 19 taken as 20
    int32_t complementKeyOffset;
    int32_t complementKeyLength;       // above 19 taken as 20
    int32_t mirrorLeadingLength;       // complement bytes from offset 0 copied to the mirror (0: none)
};

// Room for the definition's error text (256 characters and a zero).
inline constexpr size_t kLogErrorTextSize = 257;

// Defines the log from a definition record: 0 done, 1 refused. A size other than sizeof the
// record writes "TamEstruturaLog invalido. Esperado %u, encontrado %u" into errorText (when
// given; errorSize bytes, at least kLogErrorTextSize by default); a refused log kind writes
// IdentificaTipoLog's reason there. The mirror areas become the record's leading area alone.
int DefineEstruturaLogTarvo(const TransactionLogDefinitionRecord* definition, size_t definitionSize,
                            char* errorText, size_t errorSize = kLogErrorTextSize);
// Builds a definition record (flags control 7 in 500k mode, else 0; no leading mirror area) and
// defines the log with it, without error text. The Basic form has no protected areas.
int DefineTransactionLog(const char* mainExtension, int mainSize, const char* complementExtension,
                         int complementSize, int linkOffset, LogRecordFilter recordFilter, int moduleId,
                         int mainKeyOffset, int mainKeyLength, int complementKeyOffset, int complementKeyLength);
int DefineTransactionLogBasic(const char* mainExtension, int mainSize, const char* complementExtension,
                              int complementSize, int linkOffset, LogRecordFilter recordFilter, int moduleId);

// Defines the log: 0 done, 1 refused (bad extension, size, link offset, filter, a protected area
// that does not lie inside its record, bad log kind or start date, or a log already defined).
// Reads conflog.ini, tarvocfg.ini and geral.001 under config/. A null complement extension means
// no complement files. An NSU offset ("OffsetNsu", "OffsetNsu500K") that would leave the first
// record of a new day file without an NSU is reported ("OffsetNsu invalido= %lld") and left off.
int DefineEstruturaLogTarvo(const char* mainExtension, int mainSize, const char* complementExtension,
                            int complementSize, int linkOffset, LogRecordFilter recordFilter, int moduleId,
                            int mainAreaOffset, int mainAreaLength, int complementAreaOffset,
                            int complementAreaLength);

// Mirror areas of the complement record: the first argument is the length of an area at offset
// 0 (ignored when not positive), then (offset, length) pairs ended by an offset of 0. A pair is
// kept when its length is positive and its offset lies inside the complement; at most 50; an
// area reaching past the complement is shortened. Returns the number of areas.
int DefineLogAreas(int firstLength, ...);
int DefineLogAreasV(int firstLength, va_list args);
// The short forms: a leading area of length bytes alone (cut to the complement), and the whole
// complement record.
int DefineNoLogAreas(int length);
int DefineLogWholeComplement();

// Selects the 500k NSU mode (nonzero) or the standard one; call before the definition.
void SetLogMode500k(int flag);

// Works out the log kind. flagsControl 0 reads "TipoLog" from the settings; a nonzero value
// below 32 chooses the kind itself (bit 4: 5, bits 0 and 1: 4, bit 0: 3, else 2); in 500k mode
// it must be 0 or 7. Returns 1 when settled (kind, flags and start date stored), 0 otherwise
// with the reason in errorText (when given).
int IdentificaTipoLog(uint32_t flagsControl, int moduleId, char* errorText, size_t errorSize);

// The NSU offset in force for main files: 0 unless "HabilitaOffsetNsu" is set; then "OffsetNsu",
// or in 500k mode "OffsetNsu500K" when that is nonzero.
int GetNsuOffset();

// ---- helpers offered to the module --------------------------------------------------------

// The 6-digit NSU as a number in base 36 (digits "0".."9" then the letters of the traits),
// right-aligned in 4 characters padded with "0", not terminated. A text that is not a number
// counts as 0.
void NsuToBase36(char out[4], const char* nsu);
// The reverse: 4 base-36 characters (either case) as 6 decimal digits padded with "0", not
// terminated. 0, or 1 (out set to "000000") when a character is no base-36 digit or the value
// has more than 6 digits.
int Base36ToNsu(char out[6], const char* base36);
// Adds n days (n may be negative) to a date DDMMYY, month by month, February having 29 days in
// years divisible by 4, and writes "DDMMYY" and a zero into out (7 bytes). 0, or 1 for a date
// that is not one (out left empty).
int AddDaysToDdmmyy(const char* ddmmyy, int days, char out[7]);
// The scrambling of a record's key area as the log files hold it, in place: only an area whose
// first byte is a decimal digit changes; Unscramble takes back only an area starting with 'a' to
// 'j'. The key material is the log's (SetTransactionLogScramblers or the installation's file).
// 0, or the error of loading the key material (the area is then left as it was).
int ScrambleLogKeyArea(void* area, size_t length);
int UnscrambleLogKeyArea(void* area, size_t length);

// ---- company/establishment index ----------------------------------------------------------

// Records or refreshes the company (8 characters) of an establishment (its first 15 characters).
// The index grows by 1000 entries; when it cannot, it keeps the most recently used half. 0.
int InsereEmpresaEstab(const char* company, const char* establishment);
// 1 with the company copied out (9 bytes: 8 characters and a zero), else 0 with out empty.
int ObtemEmpresaViaEstab(char* company, const char* establishment);

// ---- NSU rules (pure) ---------------------------------------------------------------------

// The NSU of record number n of a file of day-of-month day with NSU base (-1 none) into out
// (7 bytes). 0, or -1010 when the number has no NSU.
int FormatLogNsu(char out[7], uint32_t recordNumber, int day, int32_t nsuBase, int mode500k);
// The record number an NSU names (-1 for a text that is not 6 digits).
int64_t LogNsuToRecordNumber(const char* nsu, int32_t nsuBase, int mode500k);
// 1 when the NSU can belong to a file of that day (and base), else 0.
int LogNsuFitsDay(const char* nsu, int day, int32_t nsuBase, int mode500k);
// The NSU base of a 500k file of the date (YYYYMMDD): 500000 or 0.
int32_t LogNsuBase500k(const char* yyyymmdd);
// Builds the header of a day file of the date (YYYYMMDD) into out (at least 27 bytes, zeroed
// first); returns its length (14 standard, 27 in 500k mode). The 500k base and markers are
// written only when the date is on or after startDate.
size_t BuildLogHeader(uint8_t* out, const char* yyyymmdd, int mode500k, const char* startDate);
// The NSU base in the first 27 bytes of a main file, or -1.
int32_t ParseLogHeaderBase(const uint8_t* header, size_t length);

// ---- record operations --------------------------------------------------------------------

// Field identifiers of the insertion's out pairs.
enum : int {
    kLogFieldNsu = 1, kLogFieldNsuText = 2, kLogFieldMmdd = 3, kLogFieldMmddText = 4,
    kLogFieldYymmdd = 5, kLogFieldYymmddText = 6, kLogFieldYyyymmdd = 7, kLogFieldYyyymmddText = 8,
    kLogFieldHhmmss = 9, kLogFieldHhmmssText = 10, kLogFieldMmddhhmmss = 11, kLogFieldYyyyText = 12,
    kLogFieldGmtHhmmss = 13, kLogFieldGmtHhmmssText = 14, kLogFieldGmtMmddhhmmss = 15,
    kLogFieldNsuBcd = 16, kLogFieldMmddBcd = 17, kLogFieldHhmmssBcd = 18, kLogFieldMmddHhmmssBcd = 19,
    kLogFieldNsuBase36 = 20, kLogFieldNsuBase36Text = 21,
};

// Inserts a transaction: company code (8 characters), main record, complement or null, date
// MMDD or null (today), then (field id, out pointer) pairs ended by 0. 0, or an error code. The
// fields are filled before the records are written (they may point into the records); after a
// failure their values must not be used.
int InsertTerminalLog(const char* company, void* mainRecord, void* complement, const char* mmdd, ...);
// The same for a terminal's log (per-terminal logs need one).
int InsertTerminalLogEx(const char* company, const char* terminal, void* mainRecord, void* complement,
                        const char* mmdd, ...);
int vaInsereLogTerminal(const char* company, const char* terminal, void* mainRecord, void* complement,
                        const char* mmdd, va_list fields);

// Rewrites the record of an NSU (and its complement: link 0 means a new complement record).
int WriteTerminalLog(const char* company, void* mainRecord, void* complement, const char* nsu,
                     const char* mmdd);
int GravaLogTerminal(const char* company, const char* terminal, void* mainRecord, void* complement,
                     const char* nsu, const char* mmdd);
// The same, with the main record written before a complement the record has already: a failed
// main write leaves both records as they were, a failed complement write the new main record
// beside the old complement. (A complement the rewrite appends is still written first.) For a
// rewrite whose main record must be on disk before its complement loses something.
int WriteTerminalLogMainFirst(const char* company, void* mainRecord, void* complement, const char* nsu,
                              const char* mmdd);

// Reads the record of an NSU: 0, 1 when not found, or an error code. Flags bit 0: close the
// files afterwards unless they were already in the cache.
enum : unsigned { kLogReadCloseFiles = 0x1 };
int ReadTerminalLog(const char* company, void* mainBuffer, void* complementBuffer, const char* nsu,
                    const char* mmdd);
int LeLogTerminalEx(unsigned flags, const char* company, const char* terminal, void* mainBuffer,
                    void* complementBuffer, const char* nsu, const char* mmdd);
int ReadTerminalLogViaEstab(const char* establishment, void* mainBuffer, void* complementBuffer,
                            const char* nsu, const char* mmdd);
// The bank module's names: a terminal's record (LeLogTerminalEx with flags 0), and a record found
// through the establishment index (ReadTerminalLogViaEstab).
int ReadTerminalLogOfTerminal(const char* company, const char* terminal, void* mainBuffer, void* complementBuffer,
                              const char* nsu, const char* mmdd);
int ReadTerminalLogByEstablishment(const char* establishment, void* mainBuffer, void* complementBuffer,
                                   const char* nsu, const char* mmdd);

// Reads the record back and compares it with what was written; kind 'I' or 'G'. 0 when equal.
int ComparaGravacao(const char* company, const void* mainRecord, const void* complement, const char* nsu,
                    const char* mmdd, char kind);

// ---- sequential search ----------------------------------------------------------------------

struct LogSearchNode {
    LogSearchNode* next;
    int64_t lastRecord;
    char company[9];
};

struct LogSearchHandle {
    NV_FILE* mainFile;
    NV_FILE* complementFile;
    int32_t reserved;        // -1
    int32_t direction;       // 0 forward, nonzero backward
    int64_t current;
    int64_t lastRecord;
    int32_t nsuBase;         // of the open file
    char company[9];
    char date[9];            // YYYYMMDD
    LogSearchNode* pending;  // day files still to walk
};

int IniciaProcuraRegistroLog(LogSearchHandle** out, const char* mmdd, const char* company, int direction);
// A forward search of one company's file of the day that starts at the record of an NSU (not
// before the first record a forward search reads). As IniciaProcuraRegistroLog, and -1051 for a
// null company, -22 for an NSU that is not 6 digits.
int IniciaProcuraRegistroLogNsu(LogSearchHandle** out, const char* mmdd, const char* company, const char* nsu);
// 0 record read, 1 error, 2 no more records.
int LeProcuraRegistroLog(LogSearchHandle* handle, void* mainBuffer, void* complementBuffer);
// 0 rewritten, 1 error.
int RegravaProcuraRegistroLog(LogSearchHandle* handle, void* mainRecord, void* complement);
// 0, or 1 when there was no handle.
int FinalizaProcuraRegistroLog(LogSearchHandle** handle);

// ---- sequential processing of one file ------------------------------------------------------

// Walks every record of one day file (company or null, terminal or null), forwards from record
// 1 or backwards from the last; the NSU offset does not limit it. The files are the handle's
// own, opened without creation and closed by FinalizaProcessamentoSequencialLog.
struct LogSequentialHandle {
    NV_FILE* mainFile;
    NV_FILE* complementFile;
    char company[9];
    char date[9];         // YYYYMMDD
    int32_t nsuBase;
    int32_t direction;    // 0 forward, nonzero backward
    int64_t current;      // the record the next read returns
    int64_t lastRecord;
};

// 0; 1 no memory; -1040 undefined log or bad MMDD (handle null); a negative open error (the
// handle is set and must still be finished); -1050 record count unknown (handle null).
int IniciaProcessamentoSequencialLog(LogSequentialHandle** out, const char* company, const char* terminal,
                                     const char* mmdd, int direction);
// 0 record read, 1 error or nothing open, 2 no more records.
int LeRegistroSequencialLog(LogSequentialHandle* handle, void* mainBuffer, void* complementBuffer);
// Rewrites the record last read: 0, or 1.
int RegravaRegistroSequencialLog(LogSequentialHandle* handle, void* mainRecord, void* complement);
// Closes the files and frees the handle: 0, or 1 when there was none.
int FinalizaProcessamentoSequencialLog(LogSequentialHandle** handle);

// ---- whole-log scans --------------------------------------------------------------------------

// Called with every record of a scan and the day MMDD of its file. Bit 15 (0x8000) of the result
// rewrites the record in place (the callback changed the buffers); a result of at most 0xFFFF
// whose low 15 bits are 1 stops reading the current file. The callback runs without the log
// mutex and may call the library.
typedef int (*LogScanCallback)(void* mainRecord, void* complement, const char* mmdd);

// One file of a scan's list.
struct LogFileListNode {
    char path[kLogDirectoryMax + 1];
    char company[9];  // the company directory, or "xxxxxxxx" for the log directory itself
    int32_t orderKey; // MMDD of the name, less 10000 when after today's MMDD
    LogFileListNode* next;
};

// Told of a listed file that a scan could not read whole (its search did not start, or a read
// failed): the file's company ("xxxxxxxx" for the log directory itself), its day MMDD and the
// library's result. The scan goes on with the next file; the records read before the failure were
// handed to the callback.
typedef void (*LogScanFailure)(const char* company, const char* mmdd, int cause);

// Inside a scan's callback: the company directory of the file being read ("xxxxxxxx" for the log
// directory itself); "" outside a callback. Per thread.
const char* LogScanFileCompany();
// The newest files of every company directory (at most files each, oldest first), and those of
// the log directory while its days are recent; each read forwards. 0, or -1040 (no log). A file
// that cannot be read is told to failed, when given.
int LeTodoLog(void* mainBuffer, void* complementBuffer, int files, LogScanCallback callback,
              LogScanFailure failed = nullptr);
// The records of the last window minutes, newest first (the two newest files of each directory,
// read backwards). With codeOffset > 0 and codeValue > 0 only records whose byte at codeOffset is
// codeValue; with timeOffset > 0 and window > 0, a record whose 6 characters at timeOffset are
// "hhmmss" digits older than the window ends its company. 0, -1040 (no log), or -22 for an
// offset outside the main record.
int LeTodoLogHorario(void* mainBuffer, void* complementBuffer, int window, int timeOffset, int codeValue,
                     int codeOffset, LogScanCallback callback);
// The files of one day MMDD (every company), read in the given direction. 0 or -1040. A file that
// cannot be read is told to failed, when given.
int LeTodoLogEx(void* mainBuffer, void* complementBuffer, const char* mmdd, int direction, LogScanCallback callback,
                LogScanFailure failed = nullptr);

// ---- hooks ------------------------------------------------------------------------------------

// The mirror log's entry (its MirrorLogRecord): operation 0 insertion, 1 rewrite; 0; module id;
// date YYYYMMDD; company (may be null); NSU; main record; main size; complement or null; mirror
// areas. The records hold their protected areas scrambled during the call. Set by the mirror
// log unit when it is switched on; null (the default) hands nothing off. Returns the old hook.
typedef int (*TransactionLogMirrorFn)(int operation, int reserved, int moduleId, const char* date,
                                      const char* company, const char* nsu, const void* mainRecord,
                                      int mainSize, const void* complement, const int32_t* areaOffsets,
                                      const int32_t* areaLengths, int areaCount);
TransactionLogMirrorFn SetTransactionLogMirror(TransactionLogMirrorFn hook);

// Where the library's operator messages go (context "NBIBLLOG"); null restores the default
// (WriteFrontEndMessage). Returns the old writer.
typedef void (*TransactionLogMessageFn)(const char* id, const char* function, const char* file, int line,
                                        const char* text);
TransactionLogMessageFn SetTransactionLogMessageWriter(TransactionLogMessageFn writer);

// Key material of the protected areas (copied). Without it the library loads the installation's
// "etc/scramblers.key" on first need.
void SetTransactionLogScramblers(const ScramblerConstants& constants);

// Closes every cached file and forgets the definition, the index, the traits and the settings
// (tests).
void ResetTransactionLogForTest();
// Lets the establishment index grow (1, the default) or behaves as if memory ran out (tests).
void SetTransactionLogIndexGrowthForTest(int allow);
