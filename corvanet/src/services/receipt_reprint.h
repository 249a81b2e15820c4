// receipt_reprint.h - the pieces of the receipt reprint (TrataReimpressaoCupom, reprint_service.h)
// and the clean-up thread "ApagaLogReimpressao" that deletes old receipt copy files and old
// control files.
//
// The reprint finds the transaction in the log by its document (host reference) and date, and
// answers with its receipt marked "REIMPRESSO": bill payments (internal codes 99, 100, 107) from
// the day's receipt copy file "log/tck_<MMDD>.005" (the record at the position the complement
// keeps), any other transaction rebuilt from its log records. A copy record whose stored length
// passes 1500 bytes, or whose host reference differs, is not the transaction's: "Cupom
// inexistente"; nothing is read past the 1512-byte record.
//
// Dates given as MMDD or DDMM are completed with the nearest past year: the year that puts the
// date on or before today (local date of the module clock).
//
// The clean-up: control files "log/controles/<company>/rsf_<MMDD>.005" older than DiasArqEmv
// days are closed in the control-file cache (under the module mutex) and deleted; with the
// reprint switched on, receipt copy files "log/tck_<MMDD>.005" older than DiasReimpressao days
// are overwritten with zeros and deleted. Files of past days only: the request road no longer
// writes them.
//
// Thread-safety: the reprint runs under the module mutex; the clean-up thread takes it only
// around the control-file cache.
#pragma once

#include <cstddef>
#include <cstdint>

// The reprint mark line {39, 'I', "REIMPRESSO" centred in 38 columns}.
inline constexpr size_t kReprintMarkSize = 40;

// Copies the receipt lines (items {length, tag, text}) into out (outSize bytes) and inserts the
// reprint mark right after the n-th line of every run of at least n consecutive 'I' lines (a line
// with another tag starts the count again). A line that runs past length ends the copy; a line or
// mark that does not fit in out is left out. Returns the length written.
size_t MarkReceiptReprint(const uint8_t* lines, size_t length, int n, uint8_t* out, size_t outSize);

// 1 when the date DDMM, completed with the nearest past year, is not older than today minus days
// (module clock, or now in seconds since 1970); 0 otherwise or for a text that is not a date.
int IsWithinDays(int days, const char* ddmm);
int IsWithinDaysAt(int64_t now, int days, const char* ddmm);

// Overwrites the whole file with zero bytes, 4096 at a time with a 10 ms pause between blocks,
// then the rest; synced before it returns. 0, or -1 when the file cannot be opened or written.
int WipeFile(const char* path);

// One pass of "ApagaLogReimpressao" as the thread makes it (now: the module clock's seconds).
// Returns the number of files deleted.
int CleanUpReceiptFiles(int64_t now);
// Starts the thread "ApagaLogReimpressao" (one pass); a failure is reported, the module goes on.
void StartReceiptCleanUp();
// Waits for a running pass to end (tests, stop).
void JoinReceiptCleanUp();
