// brand_table.h - the optional card-brand table: the first 9 digits of a card number give a
// 5-digit brand code and the brand's name, with one list for credit and one for debit cards.
//
// The table lives in "config/bandeiras.ini" of the installation (read through the ini interface):
//   [Geral]        "HabilitaBandeira"  "1" switches the table on; anything else (default "0") off
//   [Credito]      <start>-<end>       the 5-digit brand code
//   [Debito]       as [Credito]
//   [NomeBandeira] <5-digit code>      the brand's name (up to 31 characters)
// A range key is a start and an end of at most 9 digits each, split at the first '-'; '?' stands
// for '0' in the start and for '9' in the end; a start shorter than 9 digits is filled with '0'
// on the right, an end with '9'; an empty start takes the end's text and an empty end the
// start's ("4-4" covers 400000000 to 499999999, "5?1-5?1" 501000000 to 591999999). A pair that
// does not fit these rules, whose code is not exactly 5 digits, or whose end lies below its
// start, is left out without affecting the others.
//
// Each list is sorted by the width of its ranges (high - low) and, for equal widths, by the low
// bound (ranges equal in both keep the file's order), so the first range holding a number is the
// narrowest one.
//
// The table is loaded on first use under a run-once guard; a failed load is tried again by the
// next call. The bank module keeps its own brand table (another entry layout and lookup) and
// shares only the switch, IsBrandTableEnabled.
//
// Thread-safety: every function may be called from any thread; the lists are built once under
// the guard and only read afterwards. SetBrandTableFile and ResetBrandTableForTest are for set-up
// and tests, while no lookup runs.
#pragma once

#include <cstddef>
#include <cstdint>

// The table's file, as a built-in path (resolved against the base directory).
inline constexpr char kBrandTablePath[] = "/tarvo/./config/bandeiras.ini";
inline constexpr size_t kBrandNameSize = 32;
inline constexpr size_t kBrandDigits = 9;

struct BrandRange {
    int32_t code;
    uint32_t low;
    uint32_t high;
    char name[kBrandNameSize];  // this module's table only
    int32_t list;               // 0 credit, 1 debit
    uint32_t width;             // high - low
};

// Flags of FindBrand / FindBrandCode.
enum : int {
    kBrandCredit = 1,  // search the credit list
    kBrandDebit = 2,   // search the debit list (after the credit list when both are given)
};

// Results besides 0: 1 the table is switched off, 2 file missing or empty / no range holds the
// number, 12 no memory, 22 the card number's first 9 characters are not all digits.

// 1 when [Geral] "HabilitaBandeira" is exactly "1", else 0.
int IsBrandTableEnabled();
// Loads the table once: 0 when loaded (now or before), else the failure (tried again next time).
int InitBrandTableOnce();
// The card number's first 9 characters, filled to 9 with '0' on the right, looked up in the
// selected lists: 0 with *out filled (out may be null), 2 when no range holds it; the loading
// failure or 22 otherwise.
int FindBrand(const char* cardNumber, BrandRange* out, int flags);
// The brand code, or the negated result of FindBrand (-2 when not found).
int FindBrandCode(const char* cardNumber, int flags);

// ===== The bank module's table (brand_table_bank.cpp) ==========================================
// The same file and switch, another reading: lists are loaded explicitly, one per call, and the
// results are small negative codes. [Credito] / [Debito] keys "start-end" (or "start"), each side
// 1 to 9 digits or '?', laid over "000000000" (start) and "999999999" (end) from the left with
// '?' keeping the digit under it; an end that is empty or longer than 9 characters takes the
// start's text. The value must be exactly 5 characters (the brand code). A key whose start is
// empty or longer than 9 characters is skipped; a bad value, a side with other characters, or an
// end below the start counts as a bad line, and the 21st bad line ends the reading. A list holds
// at most 5000 ranges, narrowest first, then by start. Brand names: "NomeBandeira" of the section
// named by the code ("%05u").
//
// Default brands: "/tarvo/./config/bandpadraotarvo.ini", section "%05d" of the institution (IF)
// code (list 2, both kinds), or for IF code 125 "Credito-%05d" (list 0) and "Debito-%05d" (list
// 1); each key is a brand name (cut to 20 characters, each '?' a zero byte) whose value is the
// brand code; at most 1000 entries.
//
// Thread-safety: loaded by the start-up before the request threads run, then only read.
inline constexpr char kDefaultBrandTablePath[] = "/tarvo/./config/bandpadraotarvo.ini";
inline constexpr int32_t kBrandListMax = 5000;
inline constexpr int32_t kBrandBadLinesMax = 21;
inline constexpr size_t kBrandKeyListMax = 105000;
inline constexpr size_t kBrandValueMax = 8;
inline constexpr size_t kBrandCodeChars = 5;
inline constexpr size_t kBrandLongNameMax = 98;
inline constexpr int32_t kDefaultBrandMax = 1000;
inline constexpr size_t kDefaultBrandNameMax = 20;
inline constexpr size_t kDefaultBrandKeyListMax = 128000;
inline constexpr int kDefaultBrandSplitInstitution = 125;

enum : int {
    kBrandNoMemory = -1,
    kBrandLoaded = -2,        // list already loaded
    kBrandNotLoaded = -3,
    kBrandNoMatch = -4,       // also a card whose first 9 characters are not digits
    kBrandNothingValid = -5,
    kBrandDisabled = -6,
    kBrandBadFlags = -7,      // flags that do not select exactly one list
    kBrandNoName = -8,
    kBrandNoOutput = -1000,
};

struct DefaultBrandEntry {
    char name[24];  // at most 20 characters, zero-padded
    int32_t list;   // 0 credit, 1 debit, 2 both
    int32_t code;
};

// Kind of list from flags: both bits 2, credit 0, debit 1, neither -1.
int BrandListKind(int flags);
// Loads the list the flags select: the number of ranges, or -6, -7, -2, -5, -1.
int LoadBrandTable(int flags);
// Frees the list: 0, -3 when not loaded, -7.
int FreeBrandTable(int flags);
// The brand code of the card's first 9 digits in the list: >= 0, or -4, -7, -3.
int FindBrandCode(int flags, const char* cardNumber);
// The name of the card's brand (at most 98 characters) into out: its length, a negative code of
// FindBrandCode, -8 without a name, -1000 without out.
int GetBrandNameForCard(int flags, const char* cardNumber, char* out, size_t size);
// The same for a code (a negative code is returned as it is).
int GetBrandName(int code, char* out, size_t size);
// Reads the default list of the IF code: IsBrandTableEnabled(), or 0 when memory runs out.
int LoadDefaultBrandTable(int ifCode);
// The code of the first default entry named exactly name whose list is the kind or 2: >= 0, or
// -7, -3 (empty default list), -4.
int FindDefaultBrand(int flags, const char* name);
// Writes the code under the name in the IF code's section of the default-brand file ("Debito-"
// for IF 125 unless the flags select credit alone): the ini write's result.
int SetDefaultBrand(int ifCode, int flags, const char* name, int code);
// LoadDefaultBrandTable, then when it gave 1 LoadBrandTable(flags); else -6.
int LoadBrandTables(int flags, int ifCode);
// Tests only: both lists and the default list emptied.
void ResetBankBrandTableForTest();

// The file read instead of kBrandTablePath (copied; null or empty restores the built-in path).
// 0, or 36 when the path is too long (the setting is left as it was).
int SetBrandTableFile(const char* path);
// Tests only: free the lists and let the next call load again.
void ResetBrandTableForTest();
