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
    char name[kBrandNameSize];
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

// The file read instead of kBrandTablePath (copied; null or empty restores the built-in path).
// 0, or 36 when the path is too long (the setting is left as it was).
int SetBrandTableFile(const char* path);
// Tests only: free the lists and let the next call load again.
void ResetBrandTableForTest();
