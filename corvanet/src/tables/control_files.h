// control_files.h - per-establishment, per-day control files of fixed-size records (the EMV
// results of transactions kept until they reach the host) and the establishment's pending-EMV
// file "tabtxemv.005".
//
// Control file: "log/controles/<company>/rsf_<MMDD>.<ext>", created on first use with a header
// record (record 0: "DD/MM/YY", 0, "0200", 0, zeros to the record size); records numbered from 1.
// The year of a control date MMDD: next year when today is in December and the month is 1; the
// previous year when the month lies after the current month; else this year. Open files are kept
// in a cache of at most kControlCacheSize entries sorted by date and company; a full cache closes
// the file of its first entry.
//
// Pending-EMV file: "log/controles/<company>/tabtxemv.005", whole entries of a fixed size,
// rewritten from offset 0 and cut to what was written.
//
// The company code is checked (8 letters or digits) before it becomes part of a path; the MMDD
// must be four digits of a real month. Directories are created owner-only.
//
// Thread-safety: under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_file.h"

struct CompanyTableEntry;

inline constexpr int kControlCacheSize = 500;
inline constexpr int kControlNoRecordSizeAppend = -1000;
inline constexpr int kControlNoRecordSizeRead = -1020;
inline constexpr size_t kPendingEmvEntrySize = 16;

// The settings of the control files: extension ("005"), record size (529), module id.
void InitControlFiles(const char* extension, int32_t recordSize, int32_t moduleId);

// Appends record (record size bytes) to the day's control file (mmdd null: today): 0 with
// *recordNumber, -1 when the file cannot be opened or written, -1000 without a record size.
int AppendEmvResultRecord(const char* companyCode, const uint8_t* record, const char* mmdd, int32_t* recordNumber);
// Reads record recordNumber (>= 0) into buffer (record size bytes, zeroed first): 0, -1 (no file,
// a record beyond the end), -1020 without a record size. Never extends the file.
int ReadEmvResultRecord(const char* companyCode, uint8_t* buffer, int32_t recordNumber, const char* mmdd);
// Opens path with flags as an owner-only file (0600 when created), without a buffering layer.
NV_RESULT OpenOwnerOnly(NV_FILE** out, const char* path, uint32_t flags);
// Closes the file and drops it from the cache.
void CloseControlFile(const char* companyCode, const char* mmdd);
// Positions at record *recordNumber (below 0: append, the number is set); with noExtend a file
// too short is refused instead of filled with zeros. 1 positioned, 0 not.
int SeekControlRecord(int32_t recordSize, int32_t* recordNumber, NV_FILE* file, int noExtend);
// The year a control date MMDD belongs to, for today's year, month and day (month 1-12).
int ControlFileYear(const char* mmdd, int todayYear, int todayMonth);

// Pending-EMV file. OpenTxEmvControl: the file opened for reading and writing (with create:
// created when missing); 0 or the runtime's error.
int OpenTxEmvControl(NV_FILE** file, const char* companyCode, int create);
// The whole file in a new zeroed buffer (capacity entries: the count rounded down to a multiple
// of 100, plus 100; *used the leading entries whose first byte is not zero); null when the file
// is missing, unreadable or not a whole number of entries. The file stays open in *file when
// file is not null (the caller closes it).
uint8_t* LoadTxEmvTable(const char* companyCode, size_t entrySize, NV_FILE** file, int32_t* used, int32_t* capacity,
                        int32_t* count);
// Rewrites the file with length bytes of data (cut to that length); 0 or -1.
int WriteTxEmvControl(const char* companyCode, const uint8_t* data, size_t length);
// The establishment's pending-EMV list from its file; entries in progress (state 2) go back to
// pending (state 1).
void LoadPendingEmvFile(CompanyTableEntry& entry);

// Tests only: every cached file closed, settings cleared.
void ResetControlFilesForTest();
